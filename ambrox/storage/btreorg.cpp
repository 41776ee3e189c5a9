// B-tree block reorganisation: defragmenting, shifting entries to a
// neighbour, joining pieces that meet, splitting, growing a level, merging
// thin blocks and deleting empty ones.
#include "ambrox/storage/btree.h"

namespace {

void setKeyCount(TKBYTE *pucBlk, TKUINT uiCount) {
  btSetU16(pucBlk + BT_KEY_COUNT_OFFSET, uiCount);
}
void setHeap(TKBYTE *pucBlk, TKUINT uiHeap) {
  btSetU16(pucBlk + BT_HEAP_SIZE_OFFSET, uiHeap);
}
void setAvail(TKBYTE *pucBlk, TKUINT uiAvail) {
  btSetU16(pucBlk + BLK_BYTES_AVAIL_OFFSET, uiAvail);
}
void setPrev(TKBYTE *pucBlk, TKUINT32 ui32Addr) {
  btSetU32(pucBlk + BLK_PREV_OFFSET, ui32Addr);
}
void setNext(TKBYTE *pucBlk, TKUINT32 ui32Addr) {
  btSetU32(pucBlk + BLK_NEXT_OFFSET, ui32Addr);
}

} // namespace

RCODE F_Btree::defragmentBlock(F_CachedBlock **ppSCache) {
  RCODE rc;
  if ((rc = logBlk(ppSCache)) != TK_OK) {
    return rc;
  }
  TKBYTE *pucBlk = (*ppSCache)->getBlockPtr();
  if ((rc = btCheckEntries(pucBlk, m_uiBlockSize)) != TK_OK) {
    return rc;
  }
  btPackImage(pucBlk, m_pucTempDefragBlk, m_uiBlockSize);
  return TK_OK;
}

RCODE F_Btree::defragStack(F_BTSK *pStack) {
  RCODE rc;
  if ((rc = writableStackBlk(pStack)) != TK_OK) {
    return rc;
  }
  if ((rc = btCheckEntries(pStack->pucBlk, m_uiBlockSize)) != TK_OK) {
    return rc;
  }
  btPackImage(pStack->pucBlk, m_pucTempDefragBlk, m_uiBlockSize);
  return TK_OK;
}

// Puts a built entry at slot i of a writable block, below the lowest
// entry; packs the block first when only its holes have the room.
RCODE F_Btree::imgInsert(TKBYTE *pucBlk, TKUINT uiIndex, const TKBYTE *pucEntry, TKUINT uiSize) {
  return btImgInsert(pucBlk, m_uiBlockSize, uiIndex, pucEntry, uiSize, m_pucTempDefragBlk);
}

RCODE F_Btree::removeRange(TKBYTE *pucBlk, TKUINT uiFirst, TKUINT uiLast, bool bFreeDataOnly) {
  RCODE rc;
  TKUINT uiKeyCount = btKeyCount(pucBlk);
  if (!uiKeyCount || uiFirst > uiLast || uiLast >= uiKeyCount) {
    return TK_ERR_BTREE_ERROR;
  }
  for (TKUINT uiLoop = uiFirst; bFreeDataOnly && uiLoop <= uiLast; uiLoop++) {
    const TKBYTE *pucEntry;
    if ((rc = btGetCheckedEntry(pucBlk, m_uiBlockSize, uiLoop, &pucEntry)) != TK_OK ||
        (rc = removeValueChain(pucBlk, pucEntry)) != TK_OK) {
      return rc;
    }
  }
  return btImgRemoveRange(pucBlk, m_uiBlockSize, uiFirst, uiLast);
}

// Two pieces of one value that meet become one entry (in the entry
// buffer). bSrcFirst: the source's data comes first in the value.
RCODE F_Btree::combineEntries(const TKBYTE *pucSrcBlk, TKUINT uiSrcIndex, const TKBYTE *pucDstBlk,
                              TKUINT uiDstIndex, bool bSrcFirst, bool *pbCombined,
                              TKUINT *puiCombinedSize) {
  return btCombineEntries(pucSrcBlk, uiSrcIndex, pucDstBlk, uiDstIndex, m_uiBlockSize, bSrcFirst,
                          m_pucBuffer, m_uiBufferSize, m_pucTempBlk, m_uiBlockSize, pbCombined,
                          puiCombinedSize);
}

// A split at the right edge of a tree moves every entry but the end marker
// into a new, empty block: an entry at a time that was a sixtieth of an
// import. Into an empty block the run goes as one copy of the source's
// image, the entries after it removed again; done (*pbDone) only when no
// two neighbours of the run share a key, since those would have been
// joined on the way. Every entry of the run is checked as the entry-wise
// move checks it.
RCODE F_Btree::moveFrontToEmpty(TKUINT uiFirst, TKUINT uiLast, TKBYTE *pucSrc, TKBYTE *pucPrev,
                                bool *pbDone) {
  *pbDone = false;
  const TKUINT uiCount = btKeyCount(pucSrc);
  const TKUINT uiStart = btArrayStart(pucSrc);
  if (uiFirst || btKeyCount(pucPrev) || uiLast + 1 >= uiCount || btArrayStart(pucPrev) != uiStart ||
      btBlkType(pucPrev) != btBlkType(pucSrc) || btHeapSize(pucPrev) != btBytesAvail(pucPrev)) {
    return TK_OK;
  }
  const TKUINT uiType = btBlkType(pucSrc);
  const TKBYTE *pucLastKey = nullptr;
  TKUINT uiLastKeyLen = 0;
  for (TKUINT uiLoop = 0; uiLoop <= uiLast; uiLoop++) {
    const TKBYTE *pucEntry;
    RCODE rc = btGetCheckedEntry(pucSrc, m_uiBlockSize, uiLoop, &pucEntry);
    if (rc != TK_OK) {
      return rc;
    }
    const TKBYTE *pucKey;
    const TKUINT uiKeyLen = btEntryKeyLength(pucEntry, uiType, &pucKey);
    if (uiLoop && uiKeyLen && uiKeyLen == uiLastKeyLen && !memcmp(pucKey, pucLastKey, uiKeyLen)) {
      return TK_OK;
    }
    pucLastKey = pucKey;
    uiLastKeyLen = uiKeyLen;
  }
  memcpy(pucPrev + uiStart, pucSrc + uiStart, m_uiBlockSize - uiStart);
  setKeyCount(pucPrev, uiCount);
  setHeap(pucPrev, btHeapSize(pucSrc));
  setAvail(pucPrev, btBytesAvail(pucSrc));
  RCODE rc = btImgRemoveRange(pucPrev, m_uiBlockSize, uiLast + 1, uiCount - 1);
  if (rc == TK_OK) {
    rc = removeRange(pucSrc, uiFirst, uiLast, false);
  }
  *pbDone = true;
  return rc;
}

RCODE F_Btree::moveToPrev(TKUINT uiFirst, TKUINT uiLast, F_CachedBlock **ppSrc,
                          F_CachedBlock **ppPrev) {
  RCODE rc;
  if ((rc = logBlk(ppPrev)) != TK_OK || (rc = logBlk(ppSrc)) != TK_OK) {
    return rc;
  }
  TKBYTE *pucSrc = (*ppSrc)->getBlockPtr();
  TKBYTE *pucPrev = (*ppPrev)->getBlockPtr();
  bool bSrcFirst = btNextBlk(pucSrc) == (*ppPrev)->getBlockAddress();
  bool bWhole = false;
  if ((rc = moveFrontToEmpty(uiFirst, uiLast, pucSrc, pucPrev, &bWhole)) != TK_OK || bWhole) {
    return rc;
  }
  for (TKUINT uiLoop = uiFirst; uiLoop <= uiLast; uiLoop++) {
    const TKBYTE *pucEntry;
    if ((rc = btGetCheckedEntry(pucSrc, m_uiBlockSize, uiLoop, &pucEntry)) != TK_OK) {
      return rc;
    }
    TKUINT uiPrevCount = btKeyCount(pucPrev);
    bool bCombined = false;
    TKUINT uiSize = 0;
    if (uiPrevCount && (rc = combineEntries(pucSrc, uiLoop, pucPrev, uiPrevCount - 1, bSrcFirst,
                                            &bCombined, &uiSize)) != TK_OK) {
      return rc;
    }
    if (bCombined) {
      if ((rc = removeRange(pucPrev, uiPrevCount - 1, uiPrevCount - 1, false)) != TK_OK) {
        return rc;
      }
      if (btHeapSize(pucPrev) != btBytesAvail(pucPrev)) {
        btPackImage(pucPrev, m_pucTempDefragBlk, m_uiBlockSize);
      }
      rc = imgInsert(pucPrev, btKeyCount(pucPrev), m_pucTempBlk, uiSize);
    } else {
      rc =
          imgInsert(pucPrev, uiPrevCount, pucEntry, btStoredEntrySize(pucEntry, btBlkType(pucSrc)));
    }
    if (rc != TK_OK) {
      return rc;
    }
  }
  return removeRange(pucSrc, uiFirst, uiLast, false);
}

RCODE F_Btree::moveToNext(TKUINT uiLast, TKUINT uiFirst, F_CachedBlock **ppSrc,
                          F_CachedBlock **ppNext) {
  RCODE rc;
  if ((rc = logBlk(ppNext)) != TK_OK || (rc = logBlk(ppSrc)) != TK_OK) {
    return rc;
  }
  TKBYTE *pucSrc = (*ppSrc)->getBlockPtr();
  TKBYTE *pucNext = (*ppNext)->getBlockPtr();
  bool bSrcFirst = btNextBlk(pucSrc) == (*ppNext)->getBlockAddress();
  for (TKUINT uiLoop = uiLast + 1; uiLoop-- > uiFirst;) {
    // The next block's slots, with the new ones in front, must fit the
    // offset-array buffer.
    if (2 * (btKeyCount(pucNext) + 1) > m_uiBufferSize) {
      return TK_ERR_BTREE_ERROR;
    }
    const TKBYTE *pucEntry;
    if ((rc = btGetCheckedEntry(pucSrc, m_uiBlockSize, uiLoop, &pucEntry)) != TK_OK) {
      return rc;
    }
    bool bCombined = false;
    TKUINT uiSize = 0;
    if (btKeyCount(pucNext) && (rc = combineEntries(pucSrc, uiLoop, pucNext, 0, bSrcFirst,
                                                    &bCombined, &uiSize)) != TK_OK) {
      return rc;
    }
    if (bCombined) {
      if ((rc = removeRange(pucNext, 0, 0, false)) != TK_OK) {
        return rc;
      }
      if (btHeapSize(pucNext) != btBytesAvail(pucNext)) {
        btPackImage(pucNext, m_pucTempDefragBlk, m_uiBlockSize);
      }
      rc = imgInsert(pucNext, 0, m_pucTempBlk, uiSize);
    } else {
      rc = imgInsert(pucNext, 0, pucEntry, btStoredEntrySize(pucEntry, btBlkType(pucSrc)));
    }
    if (rc != TK_OK) {
      return rc;
    }
  }
  return removeRange(pucSrc, uiFirst, uiLast, false);
}

// A neighbour of the path's block, held for update. One at another level
// or not linking back to the path's block means the tree is damaged.
RCODE F_Btree::getNeighbourBlock(F_BTSK *pStack, TKUINT32 ui32Addr, bool bPrev,
                                 F_CachedBlock **ppSCache) {
  RCODE rc;
  F_CachedBlock *pSCache = nullptr;
  if ((rc = getUpdBlock(ui32Addr, &pSCache)) != TK_OK) {
    return rc;
  }
  const TKBYTE *pucBlk = pSCache->getBlockPtr();
  if (btLevel(pucBlk) != pStack->uiLevel ||
      (bPrev ? btNextBlk(pucBlk) : btPrevBlk(pucBlk)) != pStack->ui32BlkAddr) {
    ScaReleaseCache(pSCache, false);
    return TK_ERR_BTREE_ERROR;
  }
  *ppSCache = pSCache;
  return TK_OK;
}

RCODE F_Btree::moveEntriesToPrevBlk(TKUINT uiEntrySize, F_CachedBlock **ppPrevSCache,
                                    bool *pbMoved) {
  RCODE rc;
  F_BTSK *pStack = m_pStack;
  *pbMoved = false;
  *ppPrevSCache = nullptr;
  TKUINT32 ui32Prev = btPrevBlk(pStack->pucBlk);
  if (!pStack->uiCurOffset || !ui32Prev) {
    return TK_OK;
  }
  F_CachedBlock *pPrev = nullptr;
  if ((rc = getNeighbourBlock(pStack, ui32Prev, true, &pPrev)) != TK_OK) {
    return rc;
  }
  TKBYTE *pucPrev = pPrev->getBlockPtr();
  TKUINT uiPrevAvail = btBytesAvail(pucPrev);
  TKUINT uiCurAvail = btBytesAvail(pStack->pucBlk);
  if (uiEntrySize <= uiPrevAvail + uiCurAvail) {
    TKUINT uiTotal;
    TKUINT uiCount;
    if ((rc = entriesThatFit(pStack, 0, true, uiPrevAvail, &uiTotal, &uiCount)) != TK_OK) {
      ScaReleaseCache(pPrev, false);
      return rc;
    }
    if (uiCount && uiEntrySize <= uiCurAvail + uiTotal) {
      if (btHeapSize(pucPrev) < uiTotal && (rc = defragmentBlock(&pPrev)) != TK_OK) {
        ScaReleaseCache(pPrev, false);
        return rc;
      }
      rc = moveToPrev(0, uiCount - 1, &pStack->pSCache, &pPrev);
      pStack->pucBlk = pStack->pSCache->getBlockPtr();
      pStack->pucOffsetArray = pStack->pucBlk + btArrayStart(pStack->pucBlk);
      if (rc != TK_OK) {
        ScaReleaseCache(pPrev, false);
        return rc;
      }
      pStack->uiCurOffset -= uiCount;
      if (m_bCounts && (rc = updateCounts(pStack)) != TK_OK) {
        ScaReleaseCache(pPrev, false);
        return rc;
      }
      *ppPrevSCache = pPrev;
      *pbMoved = true;
      return TK_OK;
    }
  }
  ScaReleaseCache(pPrev, false);
  return TK_OK;
}

// Counts of the next block's side after entries moved into it: its parent
// entry is the one after the path's, or entry 0 of the parent's next
// block, and so on upward until both sides share a parent block; then the
// path's own entries are recomputed up to the root.
RCODE F_Btree::updateNextSideCounts(F_BTSK *pStack, TKUINT32 ui32NextAddr,
                                    const TKBYTE *pucNextBlk) {
  RCODE rc = TK_OK;
  TKUINT32 ui32Child = ui32NextAddr;
  const TKBYTE *pucChild = pucNextBlk;
  F_CachedBlock *pHeld = nullptr;
  for (F_BTSK *pParent = pStack + 1; pParent->uiLevel <= m_uiRootLevel && pParent->pSCache;
       pParent++) {
    TKUINT uiCount;
    if ((rc = countKeys(pucChild, &uiCount)) != TK_OK) {
      break;
    }
    const TKBYTE *pucEntry;
    if (pParent->uiCurOffset + 1 < btKeyCount(pParent->pucBlk)) {
      if ((rc = writableStackBlk(pParent)) != TK_OK ||
          (rc = stackEntry(pParent, pParent->uiCurOffset + 1, &pucEntry)) != TK_OK) {
        break;
      }
      if (btChildBlkAddr(pucEntry) != ui32Child) {
        rc = TK_ERR_BTREE_ERROR;
        break;
      }
      btSetU32(const_cast<TKBYTE *>(pucEntry) + 4, static_cast<TKUINT32>(uiCount));
      if (pHeld) {
        ScaReleaseCache(pHeld, false);
        pHeld = nullptr;
      }
      return updateCounts(pStack);
    }
    TKUINT32 ui32Q = btNextBlk(pParent->pucBlk);
    F_CachedBlock *pQ = nullptr;
    if (!ui32Q) {
      rc = TK_ERR_BTREE_ERROR;
      break;
    }
    if ((rc = getUpdBlock(ui32Q, &pQ)) != TK_OK) {
      break;
    }
    if ((rc = logBlk(&pQ)) != TK_OK ||
        (rc = btGetCheckedEntry(pQ->getBlockPtr(), m_uiBlockSize, 0, &pucEntry)) != TK_OK ||
        btChildBlkAddr(pucEntry) != ui32Child) {
      ScaReleaseCache(pQ, false);
      rc = rc != TK_OK ? rc : TK_ERR_BTREE_ERROR;
      break;
    }
    btSetU32(const_cast<TKBYTE *>(pucEntry) + 4, static_cast<TKUINT32>(uiCount));
    if (pHeld) {
      ScaReleaseCache(pHeld, false);
    }
    pHeld = pQ;
    ui32Child = ui32Q;
    pucChild = pQ->getBlockPtr();
  }
  if (pHeld) {
    ScaReleaseCache(pHeld, false);
  }
  return rc != TK_OK ? rc : TK_ERR_BTREE_ERROR;
}

RCODE F_Btree::moveEntriesToNextBlk(TKUINT uiEntrySize, bool *pbMoved) {
  RCODE rc;
  F_BTSK *pStack = m_pStack;
  *pbMoved = false;
  TKUINT32 ui32Next = btNextBlk(pStack->pucBlk);
  TKUINT uiKeyCount = btKeyCount(pStack->pucBlk);
  if (!ui32Next || pStack->uiCurOffset + 1 >= uiKeyCount) {
    return TK_OK;
  }
  F_CachedBlock *pNext = nullptr;
  if ((rc = getNeighbourBlock(pStack, ui32Next, false, &pNext)) != TK_OK) {
    return rc;
  }
  TKBYTE *pucNext = pNext->getBlockPtr();
  TKUINT uiNextAvail = btBytesAvail(pucNext);
  TKUINT uiCurAvail = btBytesAvail(pStack->pucBlk);
  if (uiEntrySize <= uiNextAvail + uiCurAvail) {
    TKUINT uiTotal;
    TKUINT uiCount;
    if ((rc = entriesThatFit(pStack, uiKeyCount - 1, false, uiNextAvail, &uiTotal, &uiCount)) !=
        TK_OK) {
      ScaReleaseCache(pNext, false);
      return rc;
    }
    if (uiCount && uiEntrySize <= uiCurAvail + uiTotal) {
      if (btHeapSize(pucNext) < uiTotal && (rc = defragmentBlock(&pNext)) != TK_OK) {
        ScaReleaseCache(pNext, false);
        return rc;
      }
      rc = moveToNext(uiKeyCount - 1, uiKeyCount - uiCount, &pStack->pSCache, &pNext);
      pStack->pucBlk = pStack->pSCache->getBlockPtr();
      pStack->pucOffsetArray = pStack->pucBlk + btArrayStart(pStack->pucBlk);
      if (rc == TK_OK && m_bCounts) {
        rc = updateNextSideCounts(pStack, ui32Next, pNext->getBlockPtr());
      }
      ScaReleaseCache(pNext, false);
      if (rc != TK_OK) {
        return rc;
      }
      *pbMoved = true;
      return TK_OK;
    }
  }
  ScaReleaseCache(pNext, false);
  return TK_OK;
}

// A new block of the database with nothing past its header: whatever a
// freed block held before must not show through.
RCODE F_Btree::newClearBlock(F_CachedBlock **ppSCache) {
  RCODE rc;
  F_CachedBlock *pNew = nullptr;
  if ((rc = m_pDb->getDatabase()->createBlock(m_pDb, &pNew)) != TK_OK) {
    return rc;
  }
  memset(pNew->getBlockPtr() + AMB_BLK_HDR_SIZE, 0, m_uiBlockSize - AMB_BLK_HDR_SIZE);
  *ppSCache = pNew;
  return TK_OK;
}

// A new empty block like another of the tree: same level, type, logical
// file and encryption; not root.
RCODE F_Btree::newTreeBlock(const TKBYTE *pucLike, F_CachedBlock **ppSCache) {
  RCODE rc;
  F_CachedBlock *pNew = nullptr;
  if ((rc = newClearBlock(&pNew)) != TK_OK) {
    return rc;
  }
  TKBYTE *pucBlk = pNew->getBlockPtr();
  setPrev(pucBlk, 0);
  setNext(pucBlk, 0);
  pucBlk[BLK_TYPE_OFFSET] = btBlkType(pucLike);
  pucBlk[BLK_FLAGS_OFFSET] = static_cast<TKBYTE>((pucBlk[BLK_FLAGS_OFFSET] & ~BLK_FLAG_ENCRYPTED) |
                                                 (pucLike[BLK_FLAGS_OFFSET] & BLK_FLAG_ENCRYPTED));
  btSetU16(pucBlk + BT_LF_NUM_OFFSET, m_pLFile->uiLfNum);
  pucBlk[BT_LEVEL_OFFSET] = static_cast<TKBYTE>(btLevel(pucLike));
  pucBlk[BT_FLAGS_OFFSET] = m_pLFile->eLfType != AMB_LF_COLLECTION ? BT_FLAG_INDEX : 0;
  TKUINT uiFree = m_uiBlockSize - btArrayStart(pucBlk);
  setHeap(pucBlk, uiFree);
  setAvail(pucBlk, uiFree);
  *ppSCache = pNew;
  return TK_OK;
}

RCODE F_Btree::createNewLevel() {
  RCODE rc;
  F_BTSK *pStack = m_pStack;
  TKUINT uiLevel = pStack->uiLevel;
  if (uiLevel >= BT_MAX_LEVELS - 1) {
    // The levels below have split already and their new blocks have no
    // parent entry: the tree is whole again only after an abort.
    m_pDb->setMustAbortTrans(TK_ERR_BTREE_FULL);
    return TK_ERR_BTREE_FULL;
  }
  F_CachedBlock *pNew = nullptr;
  if ((rc = newTreeBlock(pStack->pucBlk, &pNew)) != TK_OK) {
    return rc;
  }
  if ((rc = writableStackBlk(pStack)) != TK_OK) {
    ScaReleaseCache(pNew, false);
    return rc;
  }
  TKBYTE *pucRoot = pStack->pucBlk;
  TKBYTE *pucNew = pNew->getBlockPtr();
  TKUINT uiArrayStart = btArrayStart(pucRoot);
  // The new block takes the root's contents.
  memcpy(pucNew + BT_KEY_COUNT_OFFSET, pucRoot + BT_KEY_COUNT_OFFSET, 2);
  memcpy(pucNew + BT_HEAP_SIZE_OFFSET, pucRoot + BT_HEAP_SIZE_OFFSET, 2);
  memcpy(pucNew + BLK_BYTES_AVAIL_OFFSET, pucRoot + BLK_BYTES_AVAIL_OFFSET, 2);
  memcpy(pucNew + uiArrayStart, pucRoot + uiArrayStart, m_uiBlockSize - uiArrayStart);
  // The root becomes an empty non-leaf one level higher.
  setKeyCount(pucRoot, 0);
  setHeap(pucRoot, m_uiBlockSize - uiArrayStart);
  setAvail(pucRoot, m_uiBlockSize - uiArrayStart);
  memset(pucRoot + uiArrayStart, 0, m_uiBlockSize - uiArrayStart);
  if (btIsLeafType(btBlkType(pucRoot))) {
    pucRoot[BLK_TYPE_OFFSET] = m_bCounts ? BLK_TYPE_BT_NON_LEAF_COUNTS : BLK_TYPE_BT_NON_LEAF;
  }
  pucRoot[BT_LEVEL_OFFSET] = static_cast<TKBYTE>(uiLevel + 1);

  F_BTSK *pRootStack = &m_Stack[uiLevel + 1];
  *pRootStack = *pStack;
  pRootStack->uiLevel = uiLevel + 1;
  pRootStack->uiCurOffset = 0;
  pStack->pSCache = pNew;
  pStack->pucBlk = pucNew;
  pStack->pucOffsetArray = pucNew + uiArrayStart;
  pStack->ui32BlkAddr = pNew->getBlockAddress();

  // The root's only entry: the end marker leading to the new block.
  TKUINT uiCount = 0;
  if (m_bCounts && (rc = countKeys(pucNew, &uiCount)) != TK_OK) {
    return rc;
  }
  TKUINT uiSize = 0;
  if ((rc = btBuildEntry(btBlkType(pucRoot), 0, nullptr, 0, nullptr, 0, 0, pNew->getBlockAddress(),
                         static_cast<TKUINT32>(uiCount), m_pucTempBlk, m_uiBlockSize, &uiSize)) !=
      TK_OK) {
    return rc;
  }
  if ((rc = imgInsert(pucRoot, 0, m_pucTempBlk, uiSize)) != TK_OK) {
    return rc;
  }
  m_uiStackLevels++;
  m_uiRootLevel++;
  return TK_OK;
}

RCODE F_Btree::splitBlock(const TKBYTE *pucKey, TKUINT uiKeyLen, const TKBYTE *pucData,
                          TKUINT uiDataLen, TKBYTE ucFlags, TKUINT uiOADataLen,
                          TKUINT32 ui32ChildAddr, TKUINT uiCounts, const TKBYTE **ppucRemaining,
                          TKUINT *puiRemaining, bool *pbNewBlock) {
  RCODE rc;
  *pbNewBlock = false;
  if (btTreeFlags(m_pStack->pucBlk) & BT_FLAG_ROOT) {
    if ((rc = createNewLevel()) != TK_OK) {
      return rc;
    }
  }
  F_BTSK *pStack = m_pStack;
  bool bLeaf = pStack->uiLevel == 0;
  if (bLeaf && !btKeyCount(pStack->pucBlk)) {
    return storePartialEntry(pucKey, uiKeyLen, pucData, uiDataLen, ucFlags, uiOADataLen,
                             ui32ChildAddr, uiCounts, ppucRemaining, puiRemaining, false);
  }

  F_CachedBlock *pNew = nullptr;
  if ((rc = newTreeBlock(pStack->pucBlk, &pNew)) != TK_OK) {
    return rc;
  }
  *pbNewBlock = true;
  noteStatistic(false);
  TKUINT32 ui32New = pNew->getBlockAddress();
  bool bSaved = false;
  bool bToC = true;
  if ((rc = writableStackBlk(pStack)) != TK_OK) {
    goto Exit;
  }
  {
    TKUINT32 ui32Prev = btPrevBlk(pStack->pucBlk);
    if (ui32Prev) {
      F_CachedBlock *pPrev = nullptr;
      if ((rc = getUpdBlock(ui32Prev, &pPrev)) != TK_OK) {
        goto Exit;
      }
      if ((rc = logBlk(&pPrev)) != TK_OK) {
        ScaReleaseCache(pPrev, false);
        goto Exit;
      }
      setNext(pPrev->getBlockPtr(), ui32New);
      ScaReleaseCache(pPrev, false);
    }
    setPrev(pNew->getBlockPtr(), ui32Prev);
    setNext(pNew->getBlockPtr(), pStack->ui32BlkAddr);
    setPrev(pStack->pucBlk, ui32New);
  }
  if (pStack->uiCurOffset > 0) {
    rc = moveToPrev(0, pStack->uiCurOffset - 1, &pStack->pSCache, &pNew);
    pStack->pucBlk = pStack->pSCache->getBlockPtr();
    pStack->pucOffsetArray = pStack->pucBlk + btArrayStart(pStack->pucBlk);
    if (rc != TK_OK) {
      goto Exit;
    }
    pStack->uiCurOffset = 0;
    if (!btKeyCount(pStack->pucBlk)) {
      // The new entry will be the block's only and last one.
      if ((rc = saveReplaceInfo(pucKey, uiKeyLen)) != TK_OK) {
        goto Exit;
      }
      bSaved = true;
    }
  }

  if (!bLeaf || btKeyCount(pStack->pucBlk)) {
    TKUINT uiEntrySize;
    bool bHaveRoom;
    bool bDefrag;
    TKBYTE *pucNew = pNew->getBlockPtr();
    if ((rc = calcNewEntrySize(uiKeyLen, uiDataLen, &uiEntrySize, &bHaveRoom, &bDefrag)) != TK_OK) {
      goto Exit;
    }
    if (bHaveRoom) {
      bool bLast = false;
      if (bDefrag && (rc = defragStack(pStack)) != TK_OK) {
        goto Exit;
      }
      if ((rc = storeEntry(pStack, pucKey, uiKeyLen, pucData, uiDataLen, ucFlags, uiOADataLen,
                           ui32ChildAddr, uiCounts, &bLast)) != TK_OK) {
        goto Exit;
      }
      if (bLast && !bSaved && (rc = saveReplaceInfo(pucKey, uiKeyLen)) != TK_OK) {
        goto Exit;
      }
    } else if (btBytesAvail(pucNew) >= uiEntrySize) {
      bToC = false;
      if ((rc = updateCounts(pStack)) != TK_OK) {
        goto Exit;
      }
      ScaReleaseCache(pStack->pSCache, false);
      pStack->pSCache = pNew;
      pNew = nullptr;
      pStack->pucBlk = pStack->pSCache->getBlockPtr();
      pStack->pucOffsetArray = pStack->pucBlk + btArrayStart(pStack->pucBlk);
      pStack->ui32BlkAddr = ui32New;
      pStack->uiCurOffset = btKeyCount(pStack->pucBlk);
      if ((rc = storeEntry(pStack, pucKey, uiKeyLen, pucData, uiDataLen, ucFlags, uiOADataLen,
                           ui32ChildAddr, uiCounts, nullptr)) != TK_OK) {
        goto Exit;
      }
    } else {
      TKUINT uiMinSize;
      bool bRoom2;
      bool bDefrag2;
      if ((rc = calcNewEntrySize(uiKeyLen, 1, &uiMinSize, &bRoom2, &bDefrag2)) != TK_OK) {
        goto Exit;
      }
      if (btBytesAvail(pucNew) < uiMinSize) {
        if (btBytesAvail(pStack->pucBlk) >= uiMinSize) {
          if ((rc = storePartialEntry(pucKey, uiKeyLen, pucData, uiDataLen, ucFlags, uiOADataLen,
                                      ui32ChildAddr, uiCounts, ppucRemaining, puiRemaining,
                                      true)) != TK_OK) {
            goto Exit;
          }
        } else {
          *ppucRemaining = pucData;
          *puiRemaining = uiDataLen;
        }
      } else {
        bToC = false;
        if ((rc = updateCounts(pStack)) != TK_OK) {
          goto Exit;
        }
        ScaReleaseCache(pStack->pSCache, false);
        pStack->pSCache = pNew;
        pNew = nullptr;
        pStack->pucBlk = pStack->pSCache->getBlockPtr();
        pStack->pucOffsetArray = pStack->pucBlk + btArrayStart(pStack->pucBlk);
        pStack->ui32BlkAddr = ui32New;
        pStack->uiCurOffset = btKeyCount(pStack->pucBlk);
        if ((rc = storePartialEntry(pucKey, uiKeyLen, pucData, uiDataLen, ucFlags, uiOADataLen,
                                    ui32ChildAddr, uiCounts, ppucRemaining, puiRemaining, true)) !=
            TK_OK) {
          goto Exit;
        }
      }
    }
  } else {
    if ((rc = storePartialEntry(pucKey, uiKeyLen, pucData, uiDataLen, ucFlags, uiOADataLen,
                                ui32ChildAddr, uiCounts, ppucRemaining, puiRemaining, true)) !=
        TK_OK) {
      goto Exit;
    }
  }

  if (bToC) {
    if ((rc = updateCounts(pStack)) != TK_OK) {
      goto Exit;
    }
    ScaReleaseCache(pStack->pSCache, false);
    pStack->pSCache = pNew;
    pNew = nullptr;
    pStack->pucBlk = pStack->pSCache->getBlockPtr();
    pStack->pucOffsetArray = pStack->pucBlk + btArrayStart(pStack->pucBlk);
    pStack->ui32BlkAddr = ui32New;
  }
  if (!btKeyCount(pStack->pucBlk)) {
    rc = TK_ERR_BTREE_ERROR;
    goto Exit;
  }
  pStack->uiCurOffset = btKeyCount(pStack->pucBlk) - 1;
Exit:
  if (pNew) {
    ScaReleaseCache(pNew, false);
  }
  return rc;
}

RCODE F_Btree::merge(F_CachedBlock **ppSrc, F_CachedBlock **ppDst) {
  RCODE rc;
  if ((rc = logBlk(ppDst)) != TK_OK) {
    return rc;
  }
  TKBYTE *pucDst = (*ppDst)->getBlockPtr();
  if (btHeapSize(pucDst) != btBytesAvail(pucDst) && (rc = defragmentBlock(ppDst)) != TK_OK) {
    return rc;
  }
  TKUINT uiCount = btKeyCount((*ppSrc)->getBlockPtr());
  if (!uiCount) {
    return TK_ERR_BTREE_ERROR;
  }
  return moveToNext(uiCount - 1, 0, ppSrc, ppDst);
}

// Frees a block and links its neighbours to each other.
static RCODE unlinkAndFree(F_StorageDb *pDb, LFILE *pLFile, F_CachedBlock *pSCache) {
  RCODE rc = TK_OK;
  F_Database *pDatabase = pDb->getDatabase();
  TKBYTE *pucBlk = pSCache->getBlockPtr();
  TKUINT32 ui32Addr = pSCache->getBlockAddress();
  TKUINT32 ui32Prev = btPrevBlk(pucBlk);
  TKUINT32 ui32Next = btNextBlk(pucBlk);
  for (int iSide = 0; iSide < 2 && rc == TK_OK; iSide++) {
    TKUINT32 ui32Neighbour = iSide == 0 ? ui32Prev : ui32Next;
    if (!ui32Neighbour) {
      continue;
    }
    F_CachedBlock *pNb = nullptr;
    if ((rc = pDatabase->getBlock(pDb, pLFile, ui32Neighbour, nullptr, &pNb)) != TK_OK) {
      break;
    }
    TKUINT32 ui32Back = iSide == 0 ? btNextBlk(pNb->getBlockPtr()) : btPrevBlk(pNb->getBlockPtr());
    if (ui32Back != ui32Addr) {
      ScaReleaseCache(pNb, false);
      rc = TK_ERR_BTREE_ERROR;
      break;
    }
    if ((rc = pDatabase->logPhysBlk(pDb, &pNb)) == TK_OK) {
      btSetU32(pNb->getBlockPtr() + (iSide == 0 ? BLK_NEXT_OFFSET : BLK_PREV_OFFSET),
               iSide == 0 ? ui32Next : ui32Prev);
    }
    ScaReleaseCache(pNb, false);
  }
  if (rc != TK_OK) {
    ScaReleaseCache(pSCache, false);
    return rc;
  }
  return pDatabase->blockFree(pDb, pSCache);
}

RCODE F_Btree::deleteEmptyBlock(F_BTSK *pStack) {
  F_CachedBlock *pSCache = pStack->pSCache;
  pStack->pSCache = nullptr;
  pStack->pucBlk = nullptr;
  pStack->pucOffsetArray = nullptr;
  if (!pSCache) {
    return TK_ERR_BTREE_ERROR;
  }
  return unlinkAndFree(m_pDb, m_pLFile, pSCache);
}

RCODE F_Btree::mergeBlocks(bool bLastEntry, bool *pbMergedWithPrev, bool *pbMergedWithNext,
                           F_ELM_UPD_ACTION *peAction) {
  RCODE rc;
  F_BTSK *pStack = m_pStack;
  *pbMergedWithPrev = *pbMergedWithNext = false;
  TKUINT uiRoom = m_uiBlockSize - btArrayStart(pStack->pucBlk);
  TKUINT32 ui32Prev = btPrevBlk(pStack->pucBlk);
  if (ui32Prev) {
    F_CachedBlock *pPrev = nullptr;
    if ((rc = getNeighbourBlock(pStack, ui32Prev, true, &pPrev)) != TK_OK) {
      return rc;
    }
    if (btBytesAvail(pStack->pucBlk) + btBytesAvail(pPrev->getBlockPtr()) >= uiRoom) {
      // The previous block's entries go to the front of this one.
      rc = merge(&pPrev, &pStack->pSCache);
      pStack->pucBlk = pStack->pSCache->getBlockPtr();
      pStack->pucOffsetArray = pStack->pucBlk + btArrayStart(pStack->pucBlk);
      if (rc == TK_OK) {
        rc = updateCounts(pStack);
      }
      if (rc == TK_OK && bLastEntry) {
        const TKBYTE *pucKey;
        TKUINT uiKeyLen;
        if ((rc = stackEntryKey(pStack, btKeyCount(pStack->pucBlk) - 1, &pucKey, &uiKeyLen)) ==
            TK_OK) {
          rc = saveReplaceInfo(pucKey, uiKeyLen);
        }
      }
      if (rc == TK_OK) {
        // Logs the previous block's neighbour (this block) again: it is
        // already this transaction's version, so the path stays valid.
        rc = unlinkAndFree(m_pDb, m_pLFile, pPrev);
        pPrev = nullptr;
      }
      if (pPrev) {
        ScaReleaseCache(pPrev, false);
      }
      if (rc != TK_OK) {
        return rc;
      }
      pStack->pucBlk = pStack->pSCache->getBlockPtr();
      pStack->pucOffsetArray = pStack->pucBlk + btArrayStart(pStack->pucBlk);
      // The parent's entry for the deleted block comes just before this
      // block's.
      m_pStack = pStack + 1;
      if ((rc = moveStackToPrev(nullptr)) != TK_OK) {
        return rc == TK_ERR_BOF ? TK_ERR_BTREE_ERROR : rc;
      }
      noteStatistic(true);
      *pbMergedWithPrev = true;
      *peAction = UPD_REMOVE;
      return TK_OK;
    }
    ScaReleaseCache(pPrev, false);
  }
  TKUINT32 ui32Next = btNextBlk(pStack->pucBlk);
  if (ui32Next) {
    F_CachedBlock *pNext = nullptr;
    if ((rc = getNeighbourBlock(pStack, ui32Next, false, &pNext)) != TK_OK) {
      return rc;
    }
    if (btBytesAvail(pStack->pucBlk) + btBytesAvail(pNext->getBlockPtr()) >= uiRoom) {
      // This block's entries go to the front of the next one.
      rc = merge(&pStack->pSCache, &pNext);
      pStack->pucBlk = pStack->pSCache->getBlockPtr();
      pStack->pucOffsetArray = pStack->pucBlk + btArrayStart(pStack->pucBlk);
      if (rc == TK_OK && m_bCounts) {
        rc = updateNextSideCounts(pStack, ui32Next, pNext->getBlockPtr());
      }
      ScaReleaseCache(pNext, false);
      if (rc == TK_OK) {
        rc = deleteEmptyBlock(pStack);
      }
      if (rc != TK_OK) {
        return rc;
      }
      m_pStack = pStack + 1;
      noteStatistic(true);
      *pbMergedWithNext = true;
      *peAction = UPD_REMOVE;
      return TK_OK;
    }
    ScaReleaseCache(pNext, false);
  }
  return TK_OK;
}
