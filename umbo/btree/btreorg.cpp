// Toolkit B-tree block reorganisation: packing, shifting entries to a
// neighbour, joining pieces that meet, splitting, growing a level, merging
// thin blocks and deleting empty ones.
#include "umbo/btree/btree.h"

namespace {

// The heap size is the free space in one piece, while the available count also takes in holes
// between entries. The two are equal in an empty or freshly packed block, and the code below
// compares them to see whether packing is needed.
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

// A path level lends its block (and its reference) to an operation on
// block references; returnStackBlk takes back what the operation left,
// which may be another handle and buffer.
F_ToolkitBtree::BlkRef F_ToolkitBtree::lendStackBlk(SearchLevel *pStack) {
  // Ownership moves to the returned reference, so the level's pointers are cleared and it must not
  // be used until returnStackBlk. Its address, level number and current offset stay as they were.
  BlkRef ref;
  ref.pBlock = pStack->pBlock;
  ref.pucBlk = pStack->pucBlk;
  ref.ui32Addr = pStack->ui32BlkAddr;
  pStack->pBlock = nullptr;
  pStack->pucBlk = nullptr;
  pStack->pucOffsetArray = nullptr;
  return ref;
}

// The level's address is not written back, so the reference must still be for the block that was
// lent. The offset array pointer is worked out again because the buffer may have changed. Clearing
// the reference keeps the block from being released twice.
void F_ToolkitBtree::returnStackBlk(SearchLevel *pStack, BlkRef *pRef) {
  pStack->pBlock = pRef->pBlock;
  pStack->pucBlk = pRef->pucBlk;
  pStack->pucOffsetArray = pStack->pucBlk ? pStack->pucBlk + btArrayStart(pStack->pucBlk) : nullptr;
  *pRef = BlkRef();
}

// prepBlk comes first because it may put another buffer into the reference. The entries are
// checked before packing, so a damaged block ends in an error instead of being rearranged.
RCODE F_ToolkitBtree::defragBlk(BlkRef *pRef) {
  RCODE rc;
  if ((rc = prepBlk(pRef)) != TK_OK) {
    return rc;
  }
  if ((rc = btCheckEntries(pRef->pucBlk, m_uiBlockSize)) != TK_OK) {
    return rc;
  }
  btPackImage(pRef->pucBlk, m_pucTempDefragBlk, m_uiBlockSize);
  return TK_OK;
}

// Does the work of defragBlk on a block that a path level holds, without lending it out first.
RCODE F_ToolkitBtree::defragStack(SearchLevel *pStack) {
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

// Moves entries uiFirst..uiLast (uiFirst = 0) of the source to the end of
// its previous block, joining two pieces of one value that meet.
RCODE F_ToolkitBtree::moveToPrev(TKUINT uiFirst, TKUINT uiLast, BlkRef *pSrc, BlkRef *pPrev) {
  RCODE rc;
  // Both blocks are made writable before any buffer pointer is taken, since a pointer read earlier
  // could refer to a replaced buffer.
  if ((rc = prepBlk(pPrev)) != TK_OK || (rc = prepBlk(pSrc)) != TK_OK) {
    return rc;
  }
  TKBYTE *pucSrc = pSrc->pucBlk;
  TKBYTE *pucPrev = pPrev->pucBlk;
  if (btBlkType(pucSrc) != btBlkType(pucPrev)) {
    return TK_ERR_BTREE_ERROR;
  }
  // Tells btCombineEntries which piece of a split value comes first in the chain. It is worked out
  // from the links and not from the name of the parameter.
  bool bSrcFirst = btNextBlk(pucSrc) == pPrev->ui32Addr;
  // Entries are copied in rising order, each to the end of the destination, so their order is
  // kept. They leave the source only after the loop, which keeps the indexes valid while it runs.
  for (TKUINT uiLoop = uiFirst; uiLoop <= uiLast; uiLoop++) {
    const TKBYTE *pucEntry;
    if ((rc = btGetCheckedEntry(pucSrc, m_uiBlockSize, uiLoop, &pucEntry)) != TK_OK) {
      return rc;
    }
    // The count is read again on each pass because the last pass added an entry or replaced the
    // last one by a joined one.
    TKUINT uiPrevCount = btKeyCount(pucPrev);
    bool bCombined = false;
    TKUINT uiSize = 0;
    if (uiPrevCount &&
        (rc = btCombineEntries(pucSrc, uiLoop, pucPrev, uiPrevCount - 1, m_uiBlockSize, bSrcFirst,
                               m_pucBuffer, 2 * m_uiBlockSize, m_pucTempBlk, m_uiBlockSize,
                               &bCombined, &uiSize)) != TK_OK) {
      return rc;
    }
    if (bCombined) {
      // The joined entry takes the place of the destination's last one. It waits in m_pucTempBlk,
      // while packing and inserting use m_pucTempDefragBlk as scratch space, so the two buffers
      // must stay separate.
      if ((rc = btImgRemoveRange(pucPrev, m_uiBlockSize, uiPrevCount - 1, uiPrevCount - 1)) !=
          TK_OK) {
        return rc;
      }
      // Removing an entry can leave a hole. Packing turns it into usable heap before the joined
      // entry, which is larger than a single piece, goes in.
      if (btHeapSize(pucPrev) != btBytesAvail(pucPrev)) {
        btPackImage(pucPrev, m_pucTempDefragBlk, m_uiBlockSize);
      }
      rc = btImgInsert(pucPrev, m_uiBlockSize, btKeyCount(pucPrev), m_pucTempBlk, uiSize,
                       m_pucTempDefragBlk);
    } else {
      rc = btImgInsert(pucPrev, m_uiBlockSize, uiPrevCount, pucEntry,
                       btStoredEntrySize(pucEntry, btBlkType(pucSrc)), m_pucTempDefragBlk);
    }
    if (rc != TK_OK) {
      return rc;
    }
  }
  return btImgRemoveRange(pucSrc, m_uiBlockSize, uiFirst, uiLast);
}

// Moves entries uiLast down to uiFirst of the source to the front of its
// next block, joining two pieces of one value that meet.
RCODE F_ToolkitBtree::moveToNext(TKUINT uiLast, TKUINT uiFirst, BlkRef *pSrc, BlkRef *pNext) {
  RCODE rc;
  if ((rc = prepBlk(pNext)) != TK_OK || (rc = prepBlk(pSrc)) != TK_OK) {
    return rc;
  }
  TKBYTE *pucSrc = pSrc->pucBlk;
  TKBYTE *pucNext = pNext->pucBlk;
  if (btBlkType(pucSrc) != btBlkType(pucNext)) {
    return TK_ERR_BTREE_ERROR;
  }
  bool bSrcFirst = btNextBlk(pucSrc) == pNext->ui32Addr;
  // Counts down safely with an unsigned index, because the test comes before the decrement. With
  // uiLast 2 and uiFirst 0 the body sees 2, 1 and 0, then the test 0 > 0 ends the loop. Going
  // backwards matters: each entry is inserted at position 0, so the first one must go in last.
  for (TKUINT uiLoop = uiLast + 1; uiLoop-- > uiFirst;) {
    const TKBYTE *pucEntry;
    if ((rc = btGetCheckedEntry(pucSrc, m_uiBlockSize, uiLoop, &pucEntry)) != TK_OK) {
      return rc;
    }
    bool bCombined = false;
    TKUINT uiSize = 0;
    if (btKeyCount(pucNext) &&
        (rc = btCombineEntries(pucSrc, uiLoop, pucNext, 0, m_uiBlockSize, bSrcFirst, m_pucBuffer,
                               2 * m_uiBlockSize, m_pucTempBlk, m_uiBlockSize, &bCombined,
                               &uiSize)) != TK_OK) {
      return rc;
    }
    // Here the piece to replace is entry 0 of the destination, since the source's entries go in
    // front of it.
    if (bCombined) {
      if ((rc = btImgRemoveRange(pucNext, m_uiBlockSize, 0, 0)) != TK_OK) {
        return rc;
      }
      if (btHeapSize(pucNext) != btBytesAvail(pucNext)) {
        btPackImage(pucNext, m_pucTempDefragBlk, m_uiBlockSize);
      }
      rc = btImgInsert(pucNext, m_uiBlockSize, 0, m_pucTempBlk, uiSize, m_pucTempDefragBlk);
    } else {
      rc = btImgInsert(pucNext, m_uiBlockSize, 0, pucEntry,
                       btStoredEntrySize(pucEntry, btBlkType(pucSrc)), m_pucTempDefragBlk);
    }
    if (rc != TK_OK) {
      return rc;
    }
  }
  return btImgRemoveRange(pucSrc, m_uiBlockSize, uiFirst, uiLast);
}

// A neighbour of the path's block. One at another level or of another
// type, or not linking back to the path's block, means the tree is
// damaged.
RCODE F_ToolkitBtree::getNeighbourBlock(SearchLevel *pStack, TKUINT32 ui32Addr, bool bPrev,
                                        BlkRef *pRef) {
  RCODE rc;
  // A block that links to itself is refused before a second reference to it is taken.
  if (ui32Addr == pStack->ui32BlkAddr) {
    return TK_ERR_BTREE_ERROR;
  }
  if ((rc = getTreeBlock(ui32Addr, pRef)) != TK_OK) {
    return rc;
  }
  const TKBYTE *pucBlk = pRef->pucBlk;
  // The link back is the one on the opposite side: a previous block must name this one as its
  // next, and a next block as its previous. On failure the reference is released here, so the
  // caller has nothing to let go.
  if (btLevel(pucBlk) != pStack->uiLevel || btBlkType(pucBlk) != btBlkType(pStack->pucBlk) ||
      (bPrev ? btNextBlk(pucBlk) : btPrevBlk(pucBlk)) != pStack->ui32BlkAddr) {
    releaseBlk(pRef);
    return TK_ERR_BTREE_ERROR;
  }
  return TK_OK;
}

// Tries to make room for a new entry by moving entries from the front of the current block to the
// previous one. TK_OK with *pbMoved false means that nothing was changed. When it is true, the
// reference to the previous block passes to the caller through pPrevRef and must be released
// there.
RCODE F_ToolkitBtree::moveEntriesToPrevBlk(TKUINT uiEntrySize, BlkRef *pPrevRef, bool *pbMoved) {
  RCODE rc;
  SearchLevel *pStack = m_pStack;
  *pbMoved = false;
  TKUINT32 ui32Prev = btPrevBlk(pStack->pucBlk);
  // Only entries before the insert position are candidates, so offset 0 leaves nothing to move.
  if (!pStack->uiCurOffset || !ui32Prev) {
    return TK_OK;
  }
  BlkRef prev;
  if ((rc = getNeighbourBlock(pStack, ui32Prev, true, &prev)) != TK_OK) {
    return rc;
  }
  TKUINT uiPrevAvail = btBytesAvail(prev.pucBlk);
  TKUINT uiCurAvail = btBytesAvail(pStack->pucBlk);
  // A cheap test first: if the free bytes of both blocks together are too few, no move can help.
  // With 250 free in the previous block and 100 here, an entry of 300 passes, as 300 <= 350.
  if (uiEntrySize <= uiPrevAvail + uiCurAvail) {
    TKUINT uiTotal;
    TKUINT uiCount;
    if ((rc = entriesThatFit(pStack, 0, true, uiPrevAvail, &uiTotal, &uiCount)) != TK_OK) {
      releaseBlk(&prev);
      return rc;
    }
    // Now the real sizes count. Continuing with 100 free here and an entry of 300, moving 220
    // bytes gives 320 and is enough, while moving 180 gives 280 and nothing is moved.
    if (uiCount && uiEntrySize <= uiCurAvail + uiTotal) {
      // The previous block may have enough free bytes but not in one piece, so it is packed before
      // the move.
      if (btHeapSize(prev.pucBlk) < uiTotal && (rc = defragBlk(&prev)) != TK_OK) {
        releaseBlk(&prev);
        return rc;
      }
      BlkRef cur = lendStackBlk(pStack);
      rc = moveToPrev(0, uiCount - 1, &cur, &prev);
      returnStackBlk(pStack, &cur);
      if (rc != TK_OK) {
        releaseBlk(&prev);
        return rc;
      }
      // The insert position slides down with the entries that left: offset 5 with 3 entries moved
      // becomes 2. This relies on uiCount not being greater than the offset.
      pStack->uiCurOffset -= uiCount;
      if (m_bCounts && (rc = updateCounts(pStack)) != TK_OK) {
        releaseBlk(&prev);
        return rc;
      }
      *pPrevRef = prev;
      *pbMoved = true;
      return TK_OK;
    }
  }
  releaseBlk(&prev);
  return TK_OK;
}

// Counts of the next block's side after entries moved into it: its parent
// entry is the one after the path's, or entry 0 of the parent's next
// block, and so on upward until both sides share a parent block; then the
// path's own entries are recomputed up to the root.
RCODE F_ToolkitBtree::updateNextSideCounts(SearchLevel *pStack, TKUINT32 ui32NextAddr,
                                           const TKBYTE *pucNextBlk) {
  RCODE rc = TK_OK;
  TKUINT32 ui32Child = ui32NextAddr;
  const TKBYTE *pucChild = pucNextBlk;
  BlkRef held;
  // Each pass stores the child's key count in the parent entry that leads to it. If the path's
  // parent entry is not the last in its block, the entry after it is the right one and the walk
  // ends. Otherwise entry 0 of the parent's next block is used, and that block becomes the child
  // one level higher.
  for (SearchLevel *pParent = pStack + 1;
       pParent < m_Stack + BT_MAX_LEVELS && pParent->uiLevel <= m_uiRootLevel && pParent->pBlock;
       pParent++) {
    TKUINT uiCount;
    if ((rc = btCountKeys(pucChild, m_uiBlockSize, &uiCount)) != TK_OK) {
      break;
    }
    const TKBYTE *pucEntry;
    if (pParent->uiCurOffset + 1 < btKeyCount(pParent->pucBlk)) {
      if ((rc = writableStackBlk(pParent)) != TK_OK ||
          (rc = stackEntry(pParent, pParent->uiCurOffset + 1, &pucEntry)) != TK_OK) {
        break;
      }
      // The entry must lead to the expected child before its count is overwritten, otherwise the
      // count would land on another subtree.
      if (btChildBlkAddr(pucEntry) != ui32Child) {
        rc = TK_ERR_BTREE_ERROR;
        break;
      }
      // In a non-leaf entry with counts, the count is stored four bytes from the start of the
      // entry.
      btSetU32(const_cast<TKBYTE *>(pucEntry) + 4, static_cast<TKUINT32>(uiCount));
      releaseBlk(&held);
      return updateCounts(pStack);
    }
    TKUINT32 ui32Q = btNextBlk(pParent->pucBlk);
    if (!ui32Q) {
      rc = TK_ERR_BTREE_ERROR;
      break;
    }
    BlkRef q;
    if ((rc = getNeighbourBlock(pParent, ui32Q, false, &q)) != TK_OK) {
      break;
    }
    if ((rc = prepBlk(&q)) != TK_OK ||
        (rc = btGetCheckedEntry(q.pucBlk, m_uiBlockSize, 0, &pucEntry)) != TK_OK ||
        btChildBlkAddr(pucEntry) != ui32Child) {
      releaseBlk(&q);
      rc = rc != TK_OK ? rc : TK_ERR_BTREE_ERROR;
      break;
    }
    btSetU32(const_cast<TKBYTE *>(pucEntry) + 4, static_cast<TKUINT32>(uiCount));
    // pucChild still points into the old held block until this pass is over. The new block is then
    // held in its place, because the next pass counts its keys, including the count just written.
    releaseBlk(&held);
    held = q;
    ui32Child = ui32Q;
    pucChild = held.pucBlk;
  }
  releaseBlk(&held);
  // Leaving the loop without an error also means failure: the two sides never met in a shared
  // parent block, which a sound tree must have.
  return rc != TK_OK ? rc : TK_ERR_BTREE_ERROR;
}

// The mirror of moveEntriesToPrevBlk, taking entries from the end of the block. The next block is
// released here on every path, so the caller receives only the flag.
RCODE F_ToolkitBtree::moveEntriesToNextBlk(TKUINT uiEntrySize, bool *pbMoved) {
  RCODE rc;
  SearchLevel *pStack = m_pStack;
  *pbMoved = false;
  TKUINT32 ui32Next = btNextBlk(pStack->pucBlk);
  TKUINT uiKeyCount = btKeyCount(pStack->pucBlk);
  // Something must stand after the current offset, otherwise there is nothing to move.
  if (!ui32Next || pStack->uiCurOffset + 1 >= uiKeyCount) {
    return TK_OK;
  }
  BlkRef next;
  if ((rc = getNeighbourBlock(pStack, ui32Next, false, &next)) != TK_OK) {
    return rc;
  }
  TKUINT uiNextAvail = btBytesAvail(next.pucBlk);
  TKUINT uiCurAvail = btBytesAvail(pStack->pucBlk);
  if (uiEntrySize <= uiNextAvail + uiCurAvail) {
    TKUINT uiTotal;
    TKUINT uiCount;
    if ((rc = entriesThatFit(pStack, uiKeyCount - 1, false, uiNextAvail, &uiTotal, &uiCount)) !=
        TK_OK) {
      releaseBlk(&next);
      return rc;
    }
    if (uiCount && uiEntrySize <= uiCurAvail + uiTotal) {
      if (btHeapSize(next.pucBlk) < uiTotal && (rc = defragBlk(&next)) != TK_OK) {
        releaseBlk(&next);
        return rc;
      }
      BlkRef cur = lendStackBlk(pStack);
      // With 10 entries of which 3 fit, entries 9 down to 7 move. They come from the end, so the
      // path's offset is not adjusted.
      rc = moveToNext(uiKeyCount - 1, uiKeyCount - uiCount, &cur, &next);
      returnStackBlk(pStack, &cur);
      if (rc == TK_OK && m_bCounts) {
        // The next block is still held here because its keys are counted for the parent entries.
        // This call also brings the path's own counts up to date.
        rc = updateNextSideCounts(pStack, ui32Next, next.pucBlk);
      }
      releaseBlk(&next);
      if (rc != TK_OK) {
        return rc;
      }
      *pbMoved = true;
      return TK_OK;
    }
  }
  releaseBlk(&next);
  return TK_OK;
}

// A new empty block like another of the tree: same level, type, logical
// file and header size; not root.
RCODE F_ToolkitBtree::newTreeBlock(const TKBYTE *pucLike, BlkRef *pRef) {
  RCODE rc;
  if ((rc = createBlk(pRef, true)) != TK_OK) {
    return rc;
  }
  TKBYTE *pucBlk = pRef->pucBlk;
  pucBlk[BLK_TYPE_OFFSET] = btBlkType(pucLike);
  // Only the encryption flag is taken over; other block flags of the model do not apply to a new
  // block.
  pucBlk[BLK_FLAGS_OFFSET] = static_cast<TKBYTE>(pucLike[BLK_FLAGS_OFFSET] & BLK_FLAG_ENCRYPTED);
  btSetU16(pucBlk + BT_LF_NUM_OFFSET, btLfNum(pucLike));
  btSetU16(pucBlk + BT_KEY_COUNT_OFFSET, 0);
  pucBlk[BT_LEVEL_OFFSET] = static_cast<TKBYTE>(btLevel(pucLike));
  pucBlk[BT_FLAGS_OFFSET] = 0;
  // The free space is computed after the header fields are set, since btArrayStart works from the
  // block itself.
  TKUINT uiFree = m_uiBlockSize - btArrayStart(pucBlk);
  setHeap(pucBlk, uiFree);
  setAvail(pucBlk, uiFree);
  return TK_OK;
}

// Grows the tree by moving the root's contents down into a new block, so the root keeps its
// address. The path then has the new block at the old level and the root one level above it.
RCODE F_ToolkitBtree::createNewLevel() {
  RCODE rc;
  SearchLevel *pStack = m_pStack;
  TKUINT uiLevel = pStack->uiLevel;
  // The root moves into the next slot of m_Stack, so that slot must exist. If BT_MAX_LEVELS were
  // 8, a root at level 6 could still grow to 7, but one at level 7 could not.
  if (uiLevel >= BT_MAX_LEVELS - 1) {
    // The levels below have split already and their new blocks have no
    // parent entry: the caller marks the tree damaged.
    return TK_ERR_BTREE_FULL;
  }
  BlkRef fresh;
  if ((rc = newTreeBlock(pStack->pucBlk, &fresh)) != TK_OK) {
    return rc;
  }
  if ((rc = writableStackBlk(pStack)) != TK_OK) {
    releaseBlk(&fresh);
    return rc;
  }
  TKBYTE *pucRoot = pStack->pucBlk;
  TKBYTE *pucNew = fresh.pucBlk;
  TKUINT uiArrayStart = btArrayStart(pucRoot);
  // The new block takes the root's contents.
  memcpy(pucNew + BT_KEY_COUNT_OFFSET, pucRoot + BT_KEY_COUNT_OFFSET, 2);
  memcpy(pucNew + BT_HEAP_SIZE_OFFSET, pucRoot + BT_HEAP_SIZE_OFFSET, 2);
  memcpy(pucNew + BLK_BYTES_AVAIL_OFFSET, pucRoot + BLK_BYTES_AVAIL_OFFSET, 2);
  // The whole area after the header is copied as it stands. Both blocks have the same array start,
  // so the entry offsets stay valid and no packing is needed.
  memcpy(pucNew + uiArrayStart, pucRoot + uiArrayStart, m_uiBlockSize - uiArrayStart);
  // The root becomes an empty non-leaf one level higher.
  btSetU16(pucRoot + BT_KEY_COUNT_OFFSET, 0);
  setHeap(pucRoot, m_uiBlockSize - uiArrayStart);
  setAvail(pucRoot, m_uiBlockSize - uiArrayStart);
  memset(pucRoot + uiArrayStart, 0, m_uiBlockSize - uiArrayStart);
  if (btIsLeafType(btBlkType(pucRoot))) {
    pucRoot[BLK_TYPE_OFFSET] = m_bCounts ? BLK_TYPE_BT_NON_LEAF_COUNTS : BLK_TYPE_BT_NON_LEAF;
  }
  pucRoot[BT_LEVEL_OFFSET] = static_cast<TKBYTE>(uiLevel + 1);

  SearchLevel *pRootStack = &m_Stack[uiLevel + 1];
  // The slot above may still hold a block from an earlier path. It is released before the
  // structure copy overwrites its pointer.
  if (pRootStack->pBlock) {
    pRootStack->pBlock->Release();
  }
  *pRootStack = *pStack;
  pRootStack->uiLevel = uiLevel + 1;
  pRootStack->uiCurOffset = 0;
  // The copy above handed the root's reference to the upper level. Clearing it here keeps
  // takeStackBlk from treating the root as this level's old block. The current offset is still
  // right, as the entries kept their indexes.
  pStack->pBlock = nullptr;
  takeStackBlk(pStack, &fresh);

  // The root's only entry: the end marker leading to the new block.
  TKUINT uiCount = 0;
  if (m_bCounts && (rc = btCountKeys(pStack->pucBlk, m_uiBlockSize, &uiCount)) != TK_OK) {
    return rc;
  }
  TKUINT uiSize = 0;
  if ((rc = btBuildEntry(btBlkType(pucRoot), 0, nullptr, 0, nullptr, 0, 0, pStack->ui32BlkAddr,
                         static_cast<TKUINT32>(uiCount), m_pucTempBlk, m_uiBlockSize, &uiSize)) !=
      TK_OK) {
    return rc;
  }
  if ((rc = btImgInsert(pucRoot, m_uiBlockSize, 0, m_pucTempBlk, uiSize, m_pucTempDefragBlk)) !=
      TK_OK) {
    return rc;
  }
  // The depth and root level change only after the root's entry is in place.
  m_uiStackLevels++;
  m_uiRootLevel++;
  return TK_OK;
}

// Puts a new block before the current one, moves the entries below the insert position into it,
// then stores the new entry in whichever block can take it. On success after a split, the path
// level holds the new block at its last entry, and *pbNewBlock tells the caller that it needs a
// parent entry. Data that did not fit is reported through ppucRemaining and puiRemaining.
RCODE F_ToolkitBtree::splitBlock(const TKBYTE *pucKey, TKUINT uiKeyLen, const TKBYTE *pucData,
                                 TKUINT uiDataLen, TKBYTE ucFlags, TKUINT uiOADataLen,
                                 TKUINT32 ui32ChildAddr, TKUINT uiCounts,
                                 const TKBYTE **ppucRemaining, TKUINT *puiRemaining,
                                 bool *pbNewBlock) {
  RCODE rc;
  *pbNewBlock = false;
  // A root cannot get a sibling, so its contents first move down a level, and the split then
  // applies to that lower block.
  if (btTreeFlags(m_pStack->pucBlk) & BT_FLAG_ROOT) {
    if ((rc = createNewLevel()) != TK_OK) {
      return rc;
    }
  }
  SearchLevel *pStack = m_pStack;
  bool bLeaf = pStack->uiLevel == 0;
  // An empty leaf has nothing to divide, so the entry, or as much of it as fits, is stored
  // directly and no new block is made.
  if (bLeaf && !btKeyCount(pStack->pucBlk)) {
    return storePartialEntry(pucKey, uiKeyLen, pucData, uiDataLen, ucFlags, uiOADataLen,
                             ui32ChildAddr, uiCounts, ppucRemaining, puiRemaining, false);
  }

  BlkRef fresh;
  if ((rc = newTreeBlock(pStack->pucBlk, &fresh)) != TK_OK) {
    return rc;
  }
  *pbNewBlock = true;
  TKUINT32 ui32New = fresh.ui32Addr;
  bool bSaved = false;
  bool bToNew = true;
  if ((rc = writableStackBlk(pStack)) != TK_OK) {
    goto Exit;
  }
  {
    // Links the new block in between: with blocks 10 and 20 and new block 35, the chain becomes
    // 10, 35, 20. The inner scope is needed because a goto in C++ may not jump past an initialised
    // variable that is still in scope at its target.
    TKUINT32 ui32Prev = btPrevBlk(pStack->pucBlk);
    if (ui32Prev) {
      BlkRef prev;
      if ((rc = getNeighbourBlock(pStack, ui32Prev, true, &prev)) != TK_OK) {
        goto Exit;
      }
      if ((rc = prepBlk(&prev)) != TK_OK) {
        releaseBlk(&prev);
        goto Exit;
      }
      setNext(prev.pucBlk, ui32New);
      releaseBlk(&prev);
    }
    setPrev(fresh.pucBlk, ui32Prev);
    setNext(fresh.pucBlk, pStack->ui32BlkAddr);
    setPrev(pStack->pucBlk, ui32New);
  }
  if (pStack->uiCurOffset > 0) {
    BlkRef cur = lendStackBlk(pStack);
    rc = moveToPrev(0, pStack->uiCurOffset - 1, &cur, &fresh);
    returnStackBlk(pStack, &cur);
    if (rc != TK_OK) {
      goto Exit;
    }
    // The entries before the insert position are gone, so the new entry now belongs at the front
    // of this block.
    pStack->uiCurOffset = 0;
    if (!btKeyCount(pStack->pucBlk)) {
      // The new entry will be the block's only and last one.
      if ((rc = saveReplaceInfo(pucKey, uiKeyLen)) != TK_OK) {
        goto Exit;
      }
      bSaved = true;
    }
  }

  // Try to store the entry whole first. Only a leaf that the move has emptied skips this and goes
  // straight to storePartialEntry.
  if (!bLeaf || btKeyCount(pStack->pucBlk)) {
    TKUINT uiEntrySize;
    bool bHaveRoom;
    bool bDefrag;
    if ((rc = btCalcNewEntrySize(pStack->pucBlk, m_uiBlockSize, uiKeyLen, uiDataLen, &uiEntrySize,
                                 &bHaveRoom, &bDefrag)) != TK_OK) {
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
      // A new last entry changes the key by which the parent knows this block. bSaved avoids
      // saving the same key twice.
      if (bLast && !bSaved && (rc = saveReplaceInfo(pucKey, uiKeyLen)) != TK_OK) {
        goto Exit;
      }
    } else if (btBytesAvail(fresh.pucBlk) >= uiEntrySize) {
      bToNew = false;
      // The old block's counts must be settled while the path still holds it, because takeStackBlk
      // puts the new block in its place. The entry then goes at the end of the new block, after
      // those moved there.
      if ((rc = updateCounts(pStack)) != TK_OK) {
        goto Exit;
      }
      takeStackBlk(pStack, &fresh);
      pStack->uiCurOffset = btKeyCount(pStack->pucBlk);
      if ((rc = storeEntry(pStack, pucKey, uiKeyLen, pucData, uiDataLen, ucFlags, uiOADataLen,
                           ui32ChildAddr, uiCounts, nullptr)) != TK_OK) {
        goto Exit;
      }
    } else {
      TKUINT uiMinSize;
      bool bRoom2;
      bool bDefrag2;
      // Neither block can take the whole entry, so the size is worked out again with one byte of
      // data, the least a useful piece needs.
      if ((rc = btCalcNewEntrySize(pStack->pucBlk, m_uiBlockSize, uiKeyLen, 1, &uiMinSize, &bRoom2,
                                   &bDefrag2)) != TK_OK) {
        goto Exit;
      }
      // With a least size of 40 and 30 bytes free in the new block, a piece goes into the old
      // block if that has 40 free. If neither has, nothing is stored and the full data length is
      // returned as remaining.
      if (btBytesAvail(fresh.pucBlk) < uiMinSize) {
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
        bToNew = false;
        if ((rc = updateCounts(pStack)) != TK_OK) {
          goto Exit;
        }
        takeStackBlk(pStack, &fresh);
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

  // The old block is still on the path here, so its counts are updated before the new block
  // replaces it. The branches that stored into the new block have done this already.
  if (bToNew) {
    if ((rc = updateCounts(pStack)) != TK_OK) {
      goto Exit;
    }
    takeStackBlk(pStack, &fresh);
  }
  // A split at offset 0 moves no entries, so the new block has content only if the entry went
  // there. An empty one is an error, and the subtraction below would wrap around.
  if (!btKeyCount(pStack->pucBlk)) {
    rc = TK_ERR_BTREE_ERROR;
    goto Exit;
  }
  pStack->uiCurOffset = btKeyCount(pStack->pucBlk) - 1;
Exit:
  releaseBlk(&fresh);
  return rc;
}

// Moves every entry of the source to the front of the destination, so the source must be the
// earlier block in the chain. The caller must have checked that they fit; packing first makes all
// the free bytes usable.
RCODE F_ToolkitBtree::merge(BlkRef *pSrc, BlkRef *pDst) {
  RCODE rc;
  if ((rc = prepBlk(pDst)) != TK_OK) {
    return rc;
  }
  if (btHeapSize(pDst->pucBlk) != btBytesAvail(pDst->pucBlk) && (rc = defragBlk(pDst)) != TK_OK) {
    return rc;
  }
  TKUINT uiCount = btKeyCount(pSrc->pucBlk);
  // Without this test uiCount - 1 would wrap around for an empty source.
  if (!uiCount) {
    return TK_ERR_BTREE_ERROR;
  }
  return moveToNext(uiCount - 1, 0, pSrc, pDst);
}

// Frees a block and links its neighbours to each other; each neighbour
// must name the block back.
RCODE F_ToolkitBtree::unlinkAndFree(BlkRef *pRef) {
  RCODE rc = TK_OK;
  const TKBYTE *pucBlk = pRef->pucBlk;
  TKUINT32 ui32Addr = pRef->ui32Addr;
  TKUINT32 ui32Prev = btPrevBlk(pucBlk);
  TKUINT32 ui32Next = btNextBlk(pucBlk);
  for (int iSide = 0; iSide < 2 && rc == TK_OK; iSide++) {
    TKUINT32 ui32Neighbour = iSide == 0 ? ui32Prev : ui32Next;
    if (!ui32Neighbour) {
      continue;
    }
    if (ui32Neighbour == ui32Addr) {
      rc = TK_ERR_BTREE_ERROR;
      break;
    }
    BlkRef nb;
    if ((rc = getBlk(ui32Neighbour, &nb)) != TK_OK) {
      break;
    }
    TKUINT32 ui32Back = iSide == 0 ? btNextBlk(nb.pucBlk) : btPrevBlk(nb.pucBlk);
    if (ui32Back != ui32Addr) {
      releaseBlk(&nb);
      rc = TK_ERR_BTREE_ERROR;
      break;
    }
    // Each neighbour takes over the link on the far side. Freeing 7 from the chain 4, 7, 9 writes
    // 9 as the next of 4 and 4 as the previous of 9.
    if ((rc = prepBlk(&nb)) == TK_OK) {
      btSetU32(nb.pucBlk + (iSide == 0 ? BLK_NEXT_OFFSET : BLK_PREV_OFFSET),
               iSide == 0 ? ui32Next : ui32Prev);
    }
    releaseBlk(&nb);
  }
  if (rc != TK_OK) {
    releaseBlk(pRef);
    return rc;
  }
  return freeBlk(pRef);
}

// The level is left without a block. Whether the block is empty is not checked here, so its
// entries must have been moved out before.
RCODE F_ToolkitBtree::deleteEmptyBlock(SearchLevel *pStack) {
  BlkRef ref = lendStackBlk(pStack);
  if (!ref.pBlock) {
    return TK_ERR_BTREE_ERROR;
  }
  return unlinkAndFree(&ref);
}

// Joins the current block with a neighbour when both fit in one, trying the previous block first.
// After a merge the path stands one level up, on the parent entry of the block that was freed, and
// UPD_REMOVE asks for that entry to be removed. If neither fits, both flags stay false and
// *peAction is left alone.
RCODE F_ToolkitBtree::mergeBlocks(bool bLastEntry, bool *pbMergedWithPrev, bool *pbMergedWithNext,
                                  F_ELM_UPD_ACTION *peAction) {
  RCODE rc;
  SearchLevel *pStack = m_pStack;
  *pbMergedWithPrev = *pbMergedWithNext = false;
  TKUINT uiRoom = m_uiBlockSize - btArrayStart(pStack->pucBlk);
  TKUINT32 ui32Prev = btPrevBlk(pStack->pucBlk);
  if (ui32Prev) {
    BlkRef prev;
    if ((rc = getNeighbourBlock(pStack, ui32Prev, true, &prev)) != TK_OK) {
      return rc;
    }
    // Equal to asking whether the used bytes of both fit in one block. With room for 4000 and 2500
    // and 1600 free, the used parts are 1500 and 2400, together 3900, so they fit.
    if (btBytesAvail(pStack->pucBlk) + btBytesAvail(prev.pucBlk) >= uiRoom) {
      // The previous block's entries go to the front of this one.
      BlkRef cur = lendStackBlk(pStack);
      rc = merge(&prev, &cur);
      returnStackBlk(pStack, &cur);
      if (rc == TK_OK) {
        rc = updateCounts(pStack);
      }
      // Entries added at the front do not alter the last key. It is saved for the parent only when
      // the caller says that the last entry had changed.
      if (rc == TK_OK && bLastEntry) {
        const TKBYTE *pucKey;
        TKUINT uiKeyLen;
        if ((rc = stackEntryKey(pStack, btKeyCount(pStack->pucBlk) - 1, &pucKey, &uiKeyLen)) ==
            TK_OK) {
          rc = saveReplaceInfo(pucKey, uiKeyLen);
        }
      }
      if (rc == TK_OK) {
        rc = unlinkAndFree(&prev);
      }
      releaseBlk(&prev);
      if (rc != TK_OK) {
        return rc;
      }
      // The parent's entry for the deleted block comes just before this
      // block's.
      m_pStack = pStack + 1;
      // The previous block existed, so its parent entry must too. Reaching the beginning of the
      // tree here means damage and not a normal end.
      if ((rc = moveStackToPrev(nullptr)) != TK_OK) {
        return rc == TK_ERR_BOF ? TK_ERR_BTREE_ERROR : rc;
      }
      *pbMergedWithPrev = true;
      *peAction = UPD_REMOVE;
      return TK_OK;
    }
    releaseBlk(&prev);
  }
  TKUINT32 ui32Next = btNextBlk(pStack->pucBlk);
  if (ui32Next) {
    BlkRef next;
    if ((rc = getNeighbourBlock(pStack, ui32Next, false, &next)) != TK_OK) {
      return rc;
    }
    if (btBytesAvail(pStack->pucBlk) + btBytesAvail(next.pucBlk) >= uiRoom) {
      // This block's entries go to the front of the next one.
      BlkRef cur = lendStackBlk(pStack);
      rc = merge(&cur, &next);
      returnStackBlk(pStack, &cur);
      if (rc == TK_OK && m_bCounts) {
        // This must come before deleteEmptyBlock, because the counts of the path are recomputed
        // from the block that the level still holds.
        rc = updateNextSideCounts(pStack, ui32Next, next.pucBlk);
      }
      releaseBlk(&next);
      if (rc == TK_OK) {
        rc = deleteEmptyBlock(pStack);
      }
      if (rc != TK_OK) {
        return rc;
      }
      // The parent level already stands on the entry of the freed block, so no step back is
      // needed. The next block keeps its last key, and bLastEntry plays no part here.
      m_pStack = pStack + 1;
      *pbMergedWithNext = true;
      *peAction = UPD_REMOVE;
      return TK_OK;
    }
    releaseBlk(&next);
  }
  return TK_OK;
}
