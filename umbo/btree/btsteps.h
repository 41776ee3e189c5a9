// The steps the toolkit B-tree (F_ToolkitBtree, umbo/btree/btree.h) and the
// database B-tree (F_Btree, ambrox/storage/btree.h) take the same way on the
// same block format: key order, reading an entry's key along the search
// path, positioning by counts inside a block, passing a block's last key to
// its parent, removing an entry with what follows from it (merging a thin
// block, deleting an empty one), replacing by remove-and-insert, freeing a
// removed value's data-only chain, sizing a move of entries to a
// neighbour, and writing a value over the pieces of an old one (dropping
// the pieces past its end).
//
// The two trees differ in how they reach blocks (the toolkit's through its
// block manager, the database's through the block cache under a
// transaction, logging before-images) and in their update bookkeeping, so
// each step calls back into the tree for those: stackEntry, remove,
// updateCounts, insertEntry, mergeBlocks, deleteEmptyBlock, removeDOBlocks,
// writableStackBlk (a path block made ready for changing), searchForUpdate
// and nextPieceOfValue (a step along a value's pieces, watched by a
// F_BtChainGuard), and reads the tree's m_pStack, m_Stack, m_uiRootLevel,
// m_bCounts, m_uiBlockSize, m_pCompare and m_ucUpdKey. The tree derives from BtSharedSteps<itself>
// and befriends it; the calls are resolved at compile time, so no step costs a virtual call.
#ifndef UMBO_BTREE_BTSTEPS_H
#define UMBO_BTREE_BTSTEPS_H

#include <string.h>

#include "umbo/btree/btformat.h"
#include "umbo/btree/resultset.h"

template <class Tree> class BtSharedSteps {
protected:
  // Key order: the comparator's when there is one, else bytes.
  RCODE compareKeys(const TKBYTE *pucKey1, TKUINT uiKeyLen1, const TKBYTE *pucKey2,
                    TKUINT uiKeyLen2, TKINT *piCompare);
  // The key of entry i of a path level (checked as stackEntry checks).
  template <class Level>
  RCODE stackEntryKey(Level *pStack, TKUINT uiIndex, const TKBYTE **ppucKey, TKUINT *puiKeyLen);
  // Positions a path level on the entry that holds ordinal uiPosition,
  // *puiPrevCounts being the keys before the block; adds the keys of the
  // entries passed over to it. TK_ERR_BTREE_ERROR when the block does not
  // hold the position.
  template <class Level> RCODE searchBlock(Level *pStack, TKUINT *puiPrevCounts, TKUINT uiPosition);
  RCODE passUpLastKey(TKUINT *puiKeyLen, TKUINT32 *pui32ChildAddr, TKUINT *puiCounts);
  RCODE replaceByInsert(TKUINT *puiKeyLen, const TKBYTE *pucData, TKUINT uiDataLen,
                        TKUINT uiOADataLen, TKBYTE ucFlags, TKUINT32 *pui32ChildAddr,
                        TKUINT *puiCounts, const TKBYTE **ppucRemaining, TKUINT *puiRemaining,
                        F_ELM_UPD_ACTION *peAction);
  // Removes the path's entry at the current level and says what the level
  // above has to do (*peAction); *pbMoreToRemove when a leaf entry was not
  // the value's last piece.
  RCODE removeEntry(TKUINT *puiKeyLen, TKUINT32 *pui32ChildAddr, TKUINT *puiCounts,
                    bool *pbMoreToRemove, F_ELM_UPD_ACTION *peAction);
  RCODE removeValueChain(const TKBYTE *pucBlk, const TKBYTE *pucEntry);
  template <class Level>
  RCODE entriesThatFit(Level *pStack, TKUINT uiFirst, bool bForward, TKUINT uiRoom,
                       TKUINT *puiTotal, TKUINT *puiCount);
  // Writes a new value over the pieces of the old one from the path's
  // entry on: what the old pieces cannot take is left in *ppucRemaining /
  // *puiRemaining for a new last piece; pieces past the new value's end go.
  RCODE replaceMultiples(const TKBYTE *pucKey, TKUINT uiKeyLen, const TKBYTE *pucData,
                         TKUINT uiDataLen, const TKBYTE **ppucRemaining, TKUINT *puiRemaining,
                         F_ELM_UPD_ACTION *peAction);
  // Writes a value no longer than the old one over its first bytes;
  // lengths and flags stay.
  RCODE replaceMultiNoTruncate(const TKBYTE *pucKey, TKUINT uiKeyLen, const TKBYTE *pucData,
                               TKUINT uiDataLen, F_ELM_UPD_ACTION *peAction);
  RCODE removeRemainingEntries(const TKBYTE *pucKey, TKUINT uiKeyLen);

private:
  Tree &self() { return static_cast<Tree &>(*this); }
};

template <class Tree>
RCODE BtSharedSteps<Tree>::compareKeys(const TKBYTE *pucKey1, TKUINT uiKeyLen1,
                                       const TKBYTE *pucKey2, TKUINT uiKeyLen2, TKINT *piCompare) {
  if (self().m_pCompare) {
    return self().m_pCompare->compare(pucKey1, uiKeyLen1, pucKey2, uiKeyLen2, piCompare);
  }
  *piCompare = btCompareBytes(pucKey1, uiKeyLen1, pucKey2, uiKeyLen2);
  return TK_OK;
}

template <class Tree>
template <class Level>
RCODE BtSharedSteps<Tree>::stackEntryKey(Level *pStack, TKUINT uiIndex, const TKBYTE **ppucKey,
                                         TKUINT *puiKeyLen) {
  const TKBYTE *pucEntry;
  RCODE rc = self().stackEntry(pStack, uiIndex, &pucEntry);
  if (rc == TK_OK) {
    *puiKeyLen = btEntryKeyLength(pucEntry, btBlkType(pStack->pucBlk), ppucKey);
  }
  return rc;
}

template <class Tree>
template <class Level>
RCODE BtSharedSteps<Tree>::searchBlock(Level *pStack, TKUINT *puiPrevCounts, TKUINT uiPosition) {
  TKBYTE *pucBlk = pStack->pucBlk;
  TKUINT uiKeyCount = btKeyCount(pucBlk);
  if (btIsLeafType(btBlkType(pucBlk))) {
    if (uiPosition - *puiPrevCounts >= uiKeyCount) {
      return TK_ERR_BTREE_ERROR;
    }
    pStack->uiCurOffset = uiPosition - *puiPrevCounts;
    return TK_OK;
  }
  if (btBlkType(pucBlk) != BLK_TYPE_BT_NON_LEAF_COUNTS) {
    return TK_ERR_BTREE_ERROR;
  }
  for (TKUINT uiLoop = 0; uiLoop < uiKeyCount; uiLoop++) {
    const TKBYTE *pucEntry;
    RCODE rc = self().stackEntry(pStack, uiLoop, &pucEntry);
    if (rc != TK_OK) {
      return rc;
    }
    TKUINT uiCount = btEntryCount(pucEntry);
    if (*puiPrevCounts + uiCount > uiPosition) {
      pStack->uiCurOffset = uiLoop;
      return TK_OK;
    }
    *puiPrevCounts += uiCount;
  }
  return TK_ERR_BTREE_ERROR;
}

// The current level's block as the entry its parent needs: last key,
// address and (counts trees) count.
template <class Tree>
RCODE BtSharedSteps<Tree>::passUpLastKey(TKUINT *puiKeyLen, TKUINT32 *pui32ChildAddr,
                                         TKUINT *puiCounts) {
  auto *pStack = self().m_pStack;
  TKUINT uiKeyCount = btKeyCount(pStack->pucBlk);
  if (!uiKeyCount) {
    return TK_ERR_BTREE_ERROR;
  }
  const TKBYTE *pucKey;
  TKUINT uiKeyLen;
  RCODE rc = stackEntryKey(pStack, uiKeyCount - 1, &pucKey, &uiKeyLen);
  if (rc != TK_OK) {
    return rc;
  }
  if (uiKeyLen > BT_MAX_KEY_SIZE) {
    return TK_ERR_BTREE_ERROR;
  }
  if (uiKeyLen) {
    memmove(self().m_ucUpdKey, pucKey, uiKeyLen);
  }
  *puiKeyLen = uiKeyLen;
  *pui32ChildAddr = pStack->ui32BlkAddr;
  *puiCounts = 0;
  if (self().m_bCounts) {
    rc = btCountKeys(pStack->pucBlk, self().m_uiBlockSize, puiCounts);
  }
  return rc;
}

template <class Tree>
RCODE BtSharedSteps<Tree>::replaceByInsert(TKUINT *puiKeyLen, const TKBYTE *pucData,
                                           TKUINT uiDataLen, TKUINT uiOADataLen, TKBYTE ucFlags,
                                           TKUINT32 *pui32ChildAddr, TKUINT *puiCounts,
                                           const TKBYTE **ppucRemaining, TKUINT *puiRemaining,
                                           F_ELM_UPD_ACTION *peAction) {
  RCODE rc;
  *peAction = *peAction == UPD_REPLACE_DATA_ONLY ? UPD_INSERT_DATA_ONLY : UPD_INSERT;
  if ((rc = self().remove(self().m_pStack, false)) != TK_OK) {
    return rc;
  }
  // The new entry may end up in another block: this one's count first.
  if (self().m_bCounts && !(btTreeFlags(self().m_pStack->pucBlk) & BT_FLAG_ROOT) &&
      (rc = self().updateCounts(self().m_pStack)) != TK_OK) {
    return rc;
  }
  return self().insertEntry(puiKeyLen, pucData, uiDataLen, uiOADataLen, ucFlags, pui32ChildAddr,
                            puiCounts, ppucRemaining, puiRemaining, peAction);
}

template <class Tree>
RCODE BtSharedSteps<Tree>::removeEntry(TKUINT *puiKeyLen, TKUINT32 *pui32ChildAddr,
                                       TKUINT *puiCounts, bool *pbMoreToRemove,
                                       F_ELM_UPD_ACTION *peAction) {
  RCODE rc;
  auto *pStack = self().m_pStack;
  // A damaged tree whose root lacks its root flag sends the removal of its
  // emptied root to a level above the path, which holds no block.
  if (!pStack->pucBlk) {
    return TK_ERR_BTREE_ERROR;
  }
  TKUINT uiKeyCount = btKeyCount(pStack->pucBlk);
  if (!uiKeyCount || pStack->uiCurOffset >= uiKeyCount) {
    return TK_ERR_BTREE_ERROR;
  }
  if (pStack->uiLevel == 0 && btBlkType(pStack->pucBlk) == BLK_TYPE_BT_LEAF_DATA) {
    const TKBYTE *pucEntry;
    if ((rc = self().stackEntry(pStack, pStack->uiCurOffset, &pucEntry)) != TK_OK) {
      return rc;
    }
    if (!(pucEntry[0] & BTE_LAST)) {
      *pbMoreToRemove = true;
    }
  }
  bool bLastEntry = pStack->uiCurOffset + 1 == uiKeyCount;
  if ((rc = self().remove(pStack, true)) != TK_OK) {
    return rc;
  }
  bool bRoot = (btTreeFlags(pStack->pucBlk) & BT_FLAG_ROOT) != 0;
  uiKeyCount = btKeyCount(pStack->pucBlk);
  if (uiKeyCount) {
    if (!bRoot && btBytesAvail(pStack->pucBlk) * 100 / self().m_uiBlockSize > 64) {
      bool bMergedPrev = false;
      bool bMergedNext = false;
      if ((rc = self().mergeBlocks(bLastEntry, &bMergedPrev, &bMergedNext, peAction)) != TK_OK) {
        return rc;
      }
      if (bMergedPrev || bMergedNext) {
        return TK_OK;
      }
    }
    if (bRoot) {
      *peAction = UPD_LEVEL_DONE;
    } else if (bLastEntry) {
      pStack->uiCurOffset = uiKeyCount - 1;
      if ((rc = passUpLastKey(puiKeyLen, pui32ChildAddr, puiCounts)) != TK_OK) {
        return rc;
      }
      self().m_pStack++;
      *peAction = UPD_REPLACE;
    } else {
      if (pStack->uiCurOffset >= uiKeyCount) {
        pStack->uiCurOffset = uiKeyCount - 1;
      }
      if (self().m_bCounts && (rc = self().updateCounts(pStack)) != TK_OK) {
        return rc;
      }
      *peAction = UPD_LEVEL_DONE;
    }
    return TK_OK;
  }
  if (bRoot) {
    // The root keeps its level even when it holds nothing.
    *peAction = UPD_LEVEL_DONE;
    return TK_OK;
  }
  if ((rc = self().deleteEmptyBlock(pStack)) != TK_OK) {
    return rc;
  }
  self().m_pStack++;
  *peAction = UPD_REMOVE;
  return TK_OK;
}

// An entry whose value lives in a data-only chain must not leave the
// chain's blocks behind, unreachable.
template <class Tree>
RCODE BtSharedSteps<Tree>::removeValueChain(const TKBYTE *pucBlk, const TKBYTE *pucEntry) {
  if (btBlkType(pucBlk) != BLK_TYPE_BT_LEAF_DATA || !(pucEntry[0] & BTE_DATA_ONLY)) {
    return TK_OK;
  }
  const TKBYTE *pucAddr;
  if (btGetEntryDataLength(pucEntry, &pucAddr, nullptr, nullptr) != 4) {
    return TK_ERR_BTREE_ERROR;
  }
  return self().removeDOBlocks(btGetU32(pucAddr));
}

// Both neighbours take entries the same way: those from uiFirst toward the
// path's own entry, which stays, as long as they and their slots take less
// than the neighbour's uiRoom bytes.
template <class Tree>
template <class Level>
RCODE BtSharedSteps<Tree>::entriesThatFit(Level *pStack, TKUINT uiFirst, bool bForward,
                                          TKUINT uiRoom, TKUINT *puiTotal, TKUINT *puiCount) {
  RCODE rc;
  TKUINT uiTotal = 0;
  TKUINT uiCount = 0;
  for (TKUINT uiLoop = uiFirst;
       bForward ? uiLoop < pStack->uiCurOffset : uiLoop > pStack->uiCurOffset;
       bForward ? uiLoop++ : uiLoop--) {
    const TKBYTE *pucEntry;
    if ((rc = self().stackEntry(pStack, uiLoop, &pucEntry)) != TK_OK) {
      return rc;
    }
    TKUINT uiSize = btStoredEntrySize(pucEntry, btBlkType(pStack->pucBlk)) + 2;
    if (uiTotal + uiSize >= uiRoom) {
      break;
    }
    uiTotal += uiSize;
    uiCount++;
  }
  *puiTotal = uiTotal;
  *puiCount = uiCount;
  return TK_OK;
}

template <class Tree>
RCODE BtSharedSteps<Tree>::replaceMultiples(const TKBYTE *pucKey, TKUINT uiKeyLen,
                                            const TKBYTE *pucData, TKUINT uiDataLen,
                                            const TKBYTE **ppucRemaining, TKUINT *puiRemaining,
                                            F_ELM_UPD_ACTION *peAction) {
  RCODE rc;
  F_BtChainGuard guard;
  TKUINT uiLeft = uiDataLen;
  *ppucRemaining = nullptr;
  *puiRemaining = 0;
  *peAction = UPD_LEVEL_DONE;
  for (;;) {
    auto *pStack = self().m_pStack;
    if ((rc = self().writableStackBlk(pStack)) != TK_OK) {
      return rc;
    }
    TKBYTE *pucBlk = pStack->pucBlk;
    const TKBYTE *pucConst;
    if ((rc = self().stackEntry(pStack, pStack->uiCurOffset, &pucConst)) != TK_OK) {
      return rc;
    }
    TKBYTE *pucEntry = const_cast<TKBYTE *>(pucConst);
    const TKBYTE *pucOld;
    TKUINT uiOverall;
    TKUINT uiPiece = btGetEntryDataLength(pucEntry, &pucOld, &uiOverall, nullptr);
    TKBYTE *pucDst = const_cast<TKBYTE *>(pucOld);
    if (uiLeft < uiPiece) {
      memcpy(pucDst, pucData, uiLeft);
      btSetEntryDataLength(pucEntry, uiLeft);
      // The bytes the piece no longer uses become a hole.
      btSetU16(pucBlk + BLK_BYTES_AVAIL_OFFSET, btBytesAvail(pucBlk) + uiPiece - uiLeft);
      pucData += uiLeft;
      uiLeft = 0;
    } else {
      memcpy(pucDst, pucData, uiPiece);
      pucData += uiPiece;
      uiLeft -= uiPiece;
    }
    if ((pucEntry[0] & BTE_FIRST) && uiOverall != uiDataLen) {
      btSetEntryOverallLength(pucEntry, static_cast<TKUINT32>(uiDataLen));
    }
    if (!uiLeft) {
      if (!(pucEntry[0] & BTE_LAST)) {
        pucEntry[0] |= BTE_LAST;
        return removeRemainingEntries(pucKey, uiKeyLen);
      }
      return TK_OK;
    }
    if (pucEntry[0] & BTE_LAST) {
      // The old value ends before the new one: the rest becomes a new last
      // piece.
      pucEntry[0] = static_cast<TKBYTE>(pucEntry[0] & ~BTE_LAST);
      *ppucRemaining = pucData;
      *puiRemaining = uiLeft;
      return TK_OK;
    }
    bool bLast;
    if ((rc = self().nextPieceOfValue(pucKey, uiKeyLen, &bLast, &guard)) != TK_OK) {
      return rc;
    }
  }
}

template <class Tree>
RCODE BtSharedSteps<Tree>::replaceMultiNoTruncate(const TKBYTE *pucKey, TKUINT uiKeyLen,
                                                  const TKBYTE *pucData, TKUINT uiDataLen,
                                                  F_ELM_UPD_ACTION *peAction) {
  RCODE rc;
  F_BtChainGuard guard;
  *peAction = UPD_LEVEL_DONE;
  while (uiDataLen) {
    auto *pStack = self().m_pStack;
    if ((rc = self().writableStackBlk(pStack)) != TK_OK) {
      return rc;
    }
    const TKBYTE *pucEntry;
    if ((rc = self().stackEntry(pStack, pStack->uiCurOffset, &pucEntry)) != TK_OK) {
      return rc;
    }
    const TKBYTE *pucOld;
    TKUINT uiPiece = btGetEntryDataLength(pucEntry, &pucOld, nullptr, nullptr);
    TKUINT uiCopy = uiDataLen < uiPiece ? uiDataLen : uiPiece;
    memcpy(const_cast<TKBYTE *>(pucOld), pucData, uiCopy);
    pucData += uiCopy;
    uiDataLen -= uiCopy;
    if (!uiDataLen) {
      break;
    }
    if (pucEntry[0] & BTE_LAST) {
      // Never longer than the old value on this path.
      return TK_ERR_BTREE_ERROR;
    }
    bool bLast;
    if ((rc = self().nextPieceOfValue(pucKey, uiKeyLen, &bLast, &guard)) != TK_OK) {
      return rc;
    }
  }
  return TK_OK;
}

// Removes the pieces of the old value that follow the new value's last
// piece (the first entry of the key with BTE_LAST), one at a time; a block
// left empty is deleted together with its parent entry, and so on up.
template <class Tree>
RCODE BtSharedSteps<Tree>::removeRemainingEntries(const TKBYTE *pucKey, TKUINT uiKeyLen) {
  RCODE rc;
  TKBYTE ucKey[BT_MAX_KEY_SIZE];
  if (uiKeyLen > BT_MAX_KEY_SIZE) {
    return TK_ERR_BTREE_ERROR;
  }
  memcpy(ucKey, pucKey, uiKeyLen);
  for (;;) {
    if ((rc = self().searchForUpdate(ucKey, uiKeyLen, MATCH_EXACT)) != TK_OK) {
      return rc == TK_ERR_NOT_FOUND ? TK_ERR_BTREE_ERROR : rc;
    }
    F_BtChainGuard guard;
    for (;;) {
      const TKBYTE *pucEntry;
      if ((rc = self().stackEntry(self().m_pStack, self().m_pStack->uiCurOffset, &pucEntry)) !=
          TK_OK) {
        return rc;
      }
      if (btBlkType(self().m_pStack->pucBlk) != BLK_TYPE_BT_LEAF_DATA) {
        return TK_ERR_BTREE_ERROR;
      }
      if (pucEntry[0] & BTE_LAST) {
        break;
      }
      bool bDummy;
      if ((rc = self().nextPieceOfValue(ucKey, uiKeyLen, &bDummy, &guard)) != TK_OK) {
        return rc;
      }
    }
    bool bLast = false;
    if ((rc = self().nextPieceOfValue(ucKey, uiKeyLen, &bLast, &guard)) != TK_OK) {
      return rc;
    }
    auto *pStack = self().m_pStack;
    if ((rc = self().remove(pStack, false)) != TK_OK) {
      return rc;
    }
    while (!btKeyCount(pStack->pucBlk) && !(btTreeFlags(pStack->pucBlk) & BT_FLAG_ROOT)) {
      if ((rc = self().deleteEmptyBlock(pStack)) != TK_OK) {
        return rc;
      }
      pStack++;
      if (pStack >= self().m_Stack + BT_MAX_LEVELS || pStack->uiLevel > self().m_uiRootLevel ||
          !pStack->pucBlk) {
        return TK_ERR_BTREE_ERROR;
      }
      if ((rc = self().remove(pStack, false)) != TK_OK) {
        return rc;
      }
    }
    if (self().m_bCounts && !(btTreeFlags(pStack->pucBlk) & BT_FLAG_ROOT) &&
        (rc = self().updateCounts(pStack)) != TK_OK) {
      return rc;
    }
    if (bLast) {
      return TK_OK;
    }
  }
}

#endif // UMBO_BTREE_BTSTEPS_H
