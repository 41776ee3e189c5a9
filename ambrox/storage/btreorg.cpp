// B-tree block reorganisation, the database tree's side of it: its blocks
// as the shared steps (umbo/btree/btsteps.h) reach them, packing a path
// block, the one-copy move of a run into an empty block, growing a level.
// Splitting a block, shifting entries to a neighbour, merging thin blocks
// and deleting empty ones are the shared steps'.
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

RCODE F_Btree::freeBlk(F_CachedBlock **ppSCache) {
  F_CachedBlock *pSCache = *ppSCache;
  *ppSCache = nullptr;
  return m_pDb->getDatabase()->blockFree(m_pDb, pSCache);
}

RCODE F_Btree::defragStack(F_BTSK *pStack) {
  RCODE rc;
  if ((rc = writableStackBlk(pStack)) != TK_OK) {
    return rc;
  }
  if ((rc = BT_CHECKED(btCheckEntries(pStack->pucBlk, m_uiBlockSize), btBlkAddr(pStack->pucBlk))) !=
      TK_OK) {
    return rc;
  }
  btPackImage(pStack->pucBlk, m_pucTempDefragBlk, m_uiBlockSize);
  return TK_OK;
}

// Puts a built entry at slot i of a writable block, below the lowest
// entry; packs the block first when only its holes have the room.
RCODE F_Btree::imgInsert(TKBYTE *pucBlk, TKUINT uiIndex, const TKBYTE *pucEntry, TKUINT uiSize) {
  return BT_CHECKED(
      btImgInsert(pucBlk, m_uiBlockSize, uiIndex, pucEntry, uiSize, m_pucTempDefragBlk),
      btBlkAddr(pucBlk));
}

RCODE F_Btree::removeRange(TKBYTE *pucBlk, TKUINT uiFirst, TKUINT uiLast, bool bFreeDataOnly) {
  RCODE rc;
  TKUINT uiKeyCount = btKeyCount(pucBlk);
  if (!uiKeyCount || uiFirst > uiLast || uiLast >= uiKeyCount) {
    return BT_DAMAGE(btBlkAddr(pucBlk));
  }
  for (TKUINT uiLoop = uiFirst; bFreeDataOnly && uiLoop <= uiLast; uiLoop++) {
    const TKBYTE *pucEntry = nullptr;
    if ((rc = BT_CHECKED(btGetCheckedEntry(pucBlk, m_uiBlockSize, uiLoop, &pucEntry),
                         btBlkAddr(pucBlk))) != TK_OK ||
        (rc = removeValueChain(pucBlk, pucEntry)) != TK_OK) {
      return rc;
    }
  }
  return BT_CHECKED(btImgRemoveRange(pucBlk, m_uiBlockSize, uiFirst, uiLast), btBlkAddr(pucBlk));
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
    const TKBYTE *pucEntry = nullptr;
    RCODE rc =
        BT_CHECKED(btGetCheckedEntry(pucSrc, m_uiBlockSize, uiLoop, &pucEntry), btBlkAddr(pucSrc));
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
  RCODE rc = BT_CHECKED(btImgRemoveRange(pucPrev, m_uiBlockSize, uiLast + 1, uiCount - 1),
                        btBlkAddr(pucPrev));
  if (rc == TK_OK) {
    rc = removeRange(pucSrc, uiFirst, uiLast, false);
  }
  *pbDone = true;
  return rc;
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
