// Toolkit B-tree insertion, replacement and removal: the public update
// calls and the driver that applies one change at the leaf and carries its
// consequences up the path level by level.
#include "umbo/btree/tkbtree.h"

// ---------------------------------------------------------------------------
// The frame of an update call
// ---------------------------------------------------------------------------

// Scratch for one update call, from the pool: an entry image, a block copy
// and two blocks' worth for joined pieces. Given back by endUpdate.
RCODE F_ToolkitBtree::beginUpdate() {
  RCODE rc;
  m_pvPoolMark = m_pool.poolMark();
  m_uiReplaceLevels = 0;
  m_pReplaceInfo = nullptr;
  m_bChangeMarked = false;
  if ((rc = m_pool.poolAlloc(m_uiBlockSize, &m_pucTempBlk)) != TK_OK ||
      (rc = m_pool.poolAlloc(m_uiBlockSize, &m_pucTempDefragBlk)) != TK_OK ||
      (rc = m_pool.poolAlloc(2 * m_uiBlockSize, &m_pucBuffer)) != TK_OK) {
    endUpdate();
    return rc;
  }
  return TK_OK;
}

// From here on the call changes blocks that the tree reaches.
void F_ToolkitBtree::markTreeUpdate() {
  if (!m_bChangeMarked) {
    m_uiChangeMark = m_uiTreeChanges;
    m_bChangeMarked = true;
  }
}

// A failure after the call changed the tree leaves it without undo: the
// object refuses to go on. A root that cannot grow has always split the
// levels below.
void F_ToolkitBtree::noteFailure(RCODE rc) {
  if (rc == TK_OK) {
    return;
  }
  if (rc == TK_ERR_BTREE_FULL || (m_bChangeMarked && m_uiTreeChanges != m_uiChangeMark)) {
    m_bDamaged = true;
  }
}

// No updating call leaves a block held or a parent replacement pending for
// the next call to find.
void F_ToolkitBtree::endUpdate() {
  m_uiReplaceLevels = 0;
  m_pReplaceInfo = nullptr;
  m_bChangeMarked = false;
  releaseBlocks(true);
  releaseCurrBlock();
  releaseBlk(&m_doBlk);
  if (m_pvPoolMark) {
    m_pool.freeToMark(m_pvPoolMark);
  }
  m_pvPoolMark = nullptr;
  m_pucTempBlk = m_pucTempDefragBlk = m_pucBuffer = nullptr;
}

// bStored: the key is about to be stored. A streamed first call writes the
// key's length and bytes at the start of a chain block, so a key must fit
// there besides being at most 1024 bytes; and an entry holding it (a
// non-leaf entry, or a leaf entry with one data byte, at most key + 12
// bytes with its slot) must fit an empty block with the longer header, or
// no split could ever place it.
RCODE F_ToolkitBtree::checkKey(const TKBYTE *pucKey, TKUINT uiKeyLen, bool bStored) {
  if (!uiKeyLen || !pucKey) {
    return TK_ERR_ILLEGAL_OP;
  }
  if (uiKeyLen > BT_MAX_KEY_SIZE ||
      (bStored && (2 + uiKeyLen > m_uiBlockSize - AMB_BLK_HDR_SIZE ||
                   uiKeyLen + 12 > m_uiBlockSize - AMB_ENC_BLK_HDR_SIZE))) {
    return TK_ERR_KEY_TOO_LARGE;
  }
  return TK_OK;
}

// A full search from the root that leaves the path for an update. A
// TK_ERR_NOT_FOUND with an invalid path came from the block manager.
RCODE F_ToolkitBtree::searchForUpdate(const TKBYTE *pucKey, TKUINT uiKeyLen, TKUINT uiMatch) {
  RCODE rc = findEntry(pucKey, uiKeyLen, uiMatch, nullptr, nullptr, nullptr);
  if ((rc == TK_OK || rc == TK_ERR_EOF) && !m_bStackSetup) {
    rc = BT_DAMAGE(m_ui32RootBlkAddr);
  }
  return rc;
}

RCODE F_ToolkitBtree::outputFirstPiece(const TKBYTE *pucKey, TKUINT uiKeyLen,
                                       TKUINT32 *pui32BlkAddr, TKUINT *puiOffsetIndex) {
  if (!pui32BlkAddr && !puiOffsetIndex) {
    return TK_OK;
  }
  // Later pieces may have shifted the first one: look where it is now.
  RCODE rc = searchForUpdate(pucKey, uiKeyLen, MATCH_EXACT);
  if (rc == TK_ERR_NOT_FOUND) {
    rc = BT_DAMAGE(m_ui32RootBlkAddr);
  }
  if (rc != TK_OK) {
    return rc;
  }
  if (pui32BlkAddr) {
    *pui32BlkAddr = m_pStack->ui32BlkAddr;
  }
  if (puiOffsetIndex) {
    *puiOffsetIndex = m_pStack->uiCurOffset;
  }
  return TK_OK;
}

// ---------------------------------------------------------------------------
// Public calls
// ---------------------------------------------------------------------------

RCODE F_ToolkitBtree::btInsertEntry(const TKBYTE *pucKey, TKUINT uiKeyBufSize, TKUINT uiKeyLen,
                                    const TKBYTE *pucData, TKUINT uiDataLen, TKUINT bFirst,
                                    TKUINT bLast, TKUINT32 *pui32BlkAddr, TKUINT *puiOffsetIndex) {
  (void)uiKeyBufSize;
  RCODE rc = checkOpen();
  if (rc != TK_OK) {
    return rc;
  }
  if (m_bSetupForRead || m_bSetupForReplace || (bFirst && m_bSetupForWrite) ||
      (!bFirst && !m_bSetupForWrite)) {
    return TK_ERR_BTREE_BAD_STATE;
  }
  if (!pucData) {
    uiDataLen = 0;
  }
  if ((rc = checkKey(pucKey, uiKeyLen, true)) != TK_OK || (rc = beginUpdate()) != TK_OK) {
    goto Exit;
  }
  if (bFirst) {
    m_bDataOnlyBlock = false;
    m_bDOChainLinked = false;
    m_ui32DOFirstBlk = 0;
  }
  if (bLast) {
    rc = searchForUpdate(pucKey, uiKeyLen, MATCH_EXACT);
    if (rc == TK_OK) {
      rc = TK_ERR_NOT_UNIQUE;
      goto Exit;
    }
    if (rc != TK_ERR_NOT_FOUND || !m_bStackSetup) {
      goto Exit;
    }
    rc = TK_OK;
  }
  if (bFirst && !bLast) {
    m_bSetupForWrite = true;
  }
  // A tree without data keeps keys only: no chain would ever be reached.
  if (bFirst && m_bData && (!bLast || uiKeyLen + uiDataLen > m_uiOverflowThreshold)) {
    if ((rc = startDataOnlyChain()) != TK_OK) {
      goto Exit;
    }
    m_bDataOnlyBlock = true;
  }
  if (m_bDataOnlyBlock) {
    if ((rc = storeDataOnlyBlocks(pucKey, uiKeyLen, bFirst != 0, pucData, uiDataLen)) != TK_OK) {
      goto Exit;
    }
  }
  if (bLast) {
    markTreeUpdate();
    if (m_bDataOnlyBlock) {
      TKBYTE ucAddr[4];
      btSetU32(ucAddr, m_ui32DOFirstBlk);
      m_bDOChainLinked = true;
      rc = updateEntry(pucKey, uiKeyLen, ucAddr, m_uiDOTotal, UPD_INSERT_DATA_ONLY, true);
    } else {
      rc = updateEntry(pucKey, uiKeyLen, pucData, uiDataLen, UPD_INSERT, true);
    }
    if (rc == TK_OK) {
      rc = outputFirstPiece(pucKey, uiKeyLen, pui32BlkAddr, puiOffsetIndex);
    }
    m_bSetupForWrite = false;
    m_bDataOnlyBlock = false;
  }
Exit:
  if (rc != TK_OK) {
    noteFailure(rc);
    if (!m_bDamaged) {
      // The value never reached the tree: its chain goes, and the streamed
      // insert ends.
      m_bDOChainLinked = false;
      dropUnlinkedChain();
    }
    m_bSetupForWrite = false;
    m_bDataOnlyBlock = false;
  }
  endUpdate();
  return rc;
}

RCODE F_ToolkitBtree::btReplaceEntry(const TKBYTE *pucKey, TKUINT uiKeyBufSize, TKUINT uiKeyLen,
                                     const TKBYTE *pucData, TKUINT uiDataLen, TKUINT bFirst,
                                     TKUINT bLast, TKUINT bTruncate, TKUINT32 *pui32BlkAddr,
                                     TKUINT *puiOffsetIndex) {
  (void)uiKeyBufSize;
  bool bWriteKey = false;
  RCODE rc = checkOpen();
  if (rc != TK_OK) {
    return rc;
  }
  if (m_bSetupForRead || m_bSetupForWrite || (bFirst && m_bSetupForReplace) ||
      (!bFirst && !m_bSetupForReplace)) {
    return TK_ERR_BTREE_BAD_STATE;
  }
  if (!pucData) {
    uiDataLen = 0;
  }
  if ((rc = checkKey(pucKey, uiKeyLen, true)) != TK_OK || (rc = beginUpdate()) != TK_OK) {
    goto Exit;
  }
  if (bFirst) {
    m_bDataOnlyBlock = false;
    m_bOrigInDOBlocks = false;
    m_bCopiedOld = false;
    m_bDOChainLinked = false;
    m_ui32DOFirstBlk = 0;
  }
  if (bFirst || bLast) {
    if ((rc = searchForUpdate(pucKey, uiKeyLen, MATCH_EXACT)) != TK_OK) {
      goto Exit;
    }
    if (bFirst) {
      const TKBYTE *pucEntry;
      if ((rc = stackEntry(m_pStack, m_pStack->uiCurOffset, &pucEntry)) != TK_OK) {
        goto Exit;
      }
      m_uiOrigOADataLen = 0;
      bool bOldDO = false;
      TKUINT32 ui32OldChain = 0;
      if (btBlkType(m_pStack->pucBlk) == BLK_TYPE_BT_LEAF_DATA) {
        const TKBYTE *pucOld;
        TKUINT uiLen = btGetEntryDataLength(pucEntry, &pucOld, &m_uiOrigOADataLen, &bOldDO);
        if (bOldDO) {
          if (uiLen != 4) {
            rc = BT_DAMAGE(m_pStack->ui32BlkAddr);
            goto Exit;
          }
          ui32OldChain = btGetU32(pucOld);
        }
      }
      if (!bLast) {
        m_bSetupForReplace = true;
      }
      if (m_bData &&
          (!bLast || (!bTruncate && bOldDO) || uiKeyLen + uiDataLen > m_uiOverflowThreshold)) {
        if (bOldDO) {
          // The old chain is written over; its key prefix stays.
          m_ui32DOFirstBlk = m_ui32DOCurBlk = ui32OldChain;
          m_uiDOTotal = 0;
          BlkRef first;
          if ((rc = getBlk(ui32OldChain, &first)) != TK_OK) {
            goto Exit;
          }
          TKUINT uiValueBytes;
          if ((rc = BT_CHECKED(
                   btCheckDataOnlyBlk(first.pucBlk, m_uiBlockSize, true, &uiValueBytes, nullptr),
                   btBlkAddr(first.pucBlk))) != TK_OK ||
              btGetU16(first.pucBlk + btDataOnlyHdrSize(first.pucBlk)) != uiKeyLen) {
            releaseBlk(&first);
            rc = rc != TK_OK ? rc : BT_DAMAGE(m_pStack->ui32BlkAddr);
            goto Exit;
          }
          m_uiDOSpaceLeft = m_uiBlockSize - btDataOnlyHdrSize(first.pucBlk) - 2 - uiKeyLen;
          m_doBlk = first;
          m_bOrigInDOBlocks = true;
          m_bDOChainLinked = true;
        } else {
          if ((rc = startDataOnlyChain()) != TK_OK) {
            goto Exit;
          }
          bWriteKey = true;
          if (!bTruncate && m_uiOrigOADataLen) {
            // The bytes the new value does not reach stay: the new chain
            // starts as a copy of the old value.
            if ((rc = copyOldValueToChain(pucKey, uiKeyLen)) != TK_OK) {
              goto Exit;
            }
            bWriteKey = false;
            m_bOrigInDOBlocks = true;
            m_bCopiedOld = true;
          }
        }
        m_bDataOnlyBlock = true;
      }
    }
  }
  if (m_bDataOnlyBlock) {
    if (m_bDOChainLinked) {
      markTreeUpdate();
    }
    bool bTruncChain = bTruncate || !m_bOrigInDOBlocks;
    if ((rc = replaceDataOnlyBlocks(pucKey, uiKeyLen, bWriteKey, pucData, uiDataLen, bLast != 0,
                                    bTruncChain)) != TK_OK) {
      goto Exit;
    }
    if (m_bOrigInDOBlocks && !m_bCopiedOld && !bTruncate &&
        (!bLast || m_uiDOTotal < m_uiOrigOADataLen)) {
      // The old value is only written over: the leaf entry stays.
      if (bLast) {
        rc = outputFirstPiece(pucKey, uiKeyLen, pui32BlkAddr, puiOffsetIndex);
      }
      goto Exit;
    }
  }
  if (bLast) {
    markTreeUpdate();
    if (m_bDataOnlyBlock) {
      TKBYTE ucAddr[4];
      btSetU32(ucAddr, m_ui32DOFirstBlk);
      TKUINT uiOverall = m_uiDOTotal;
      if (m_bCopiedOld && !bTruncate && m_uiOrigOADataLen > uiOverall) {
        uiOverall = m_uiOrigOADataLen;
      }
      m_bDOChainLinked = true;
      rc = updateEntry(pucKey, uiKeyLen, ucAddr, uiOverall, UPD_REPLACE_DATA_ONLY, true);
    } else {
      rc = updateEntry(pucKey, uiKeyLen, pucData, uiDataLen, UPD_REPLACE, bTruncate != 0);
    }
    if (rc == TK_OK) {
      rc = outputFirstPiece(pucKey, uiKeyLen, pui32BlkAddr, puiOffsetIndex);
    }
  }
Exit:
  if (rc != TK_OK) {
    noteFailure(rc);
    if (!m_bDamaged && !m_bDOChainLinked) {
      dropUnlinkedChain();
    }
  }
  if (bLast || rc != TK_OK) {
    m_bSetupForReplace = false;
    m_bDataOnlyBlock = false;
    m_bOrigInDOBlocks = false;
    m_bCopiedOld = false;
    m_bDOChainLinked = false;
  }
  endUpdate();
  return rc;
}

RCODE F_ToolkitBtree::btRemoveEntry(const TKBYTE *pucKey, TKUINT uiKeyBufSize, TKUINT uiKeyLen) {
  (void)uiKeyBufSize;
  RCODE rc = checkOpen();
  if (rc != TK_OK) {
    return rc;
  }
  // An empty key would land on the end marker, which must stay.
  if ((rc = checkKey(pucKey, uiKeyLen, false)) != TK_OK) {
    return rc;
  }
  btResetBtree();
  if ((rc = beginUpdate()) != TK_OK) {
    return rc;
  }
  if ((rc = searchForUpdate(pucKey, uiKeyLen, MATCH_EXACT)) == TK_OK) {
    markTreeUpdate();
    rc = updateEntry(pucKey, uiKeyLen, nullptr, 0, UPD_REMOVE, true);
  }
  noteFailure(rc);
  endUpdate();
  return rc;
}

// Removes the entry at the path's index; with bFreeDataOnly a data-only
// entry's chain is freed too.
RCODE F_ToolkitBtree::remove(SearchLevel *pStack, bool bFreeDataOnly) {
  RCODE rc;
  if ((rc = writableStackBlk(pStack)) != TK_OK) {
    return rc;
  }
  TKBYTE *pucBlk = pStack->pucBlk;
  TKUINT uiKeyCount = btKeyCount(pucBlk);
  TKUINT uiIndex = pStack->uiCurOffset;
  if (!uiKeyCount || uiIndex >= uiKeyCount) {
    return BT_DAMAGE(pStack->ui32BlkAddr);
  }
  const TKBYTE *pucEntry;
  if ((rc = stackEntry(pStack, uiIndex, &pucEntry)) != TK_OK) {
    return rc;
  }
  if (bFreeDataOnly && (rc = removeValueChain(pucBlk, pucEntry)) != TK_OK) {
    return rc;
  }
  return BT_CHECKED(btImgRemoveRange(pucBlk, m_uiBlockSize, uiIndex, uiIndex), btBlkAddr(pucBlk));
}

// ---------------------------------------------------------------------------
// Counts and deferred replacements
// ---------------------------------------------------------------------------

// Counts along the path from a level up to the root: every parent entry
// gets its child's count, recomputed from the child block.
RCODE F_ToolkitBtree::updateCounts(SearchLevel *pStack) {
  if (!m_bCounts) {
    return TK_OK;
  }
  RCODE rc;
  for (; pStack->uiLevel < m_uiRootLevel; pStack++) {
    SearchLevel *pParent = pStack + 1;
    if (!pParent->ui32BlkAddr || !pStack->pucBlk) {
      break;
    }
    if (!pParent->pBlock) {
      BlkRef ref;
      if ((rc = getTreeBlock(pParent->ui32BlkAddr, &ref)) != TK_OK) {
        return rc;
      }
      takeStackBlk(pParent, &ref);
    }
    if (btBlkType(pParent->pucBlk) != BLK_TYPE_BT_NON_LEAF_COUNTS) {
      continue;
    }
    TKUINT uiCount;
    if ((rc = BT_CHECKED(btCountKeys(pStack->pucBlk, m_uiBlockSize, &uiCount),
                         btBlkAddr(pStack->pucBlk))) != TK_OK ||
        (rc = writableStackBlk(pParent)) != TK_OK) {
      return rc;
    }
    const TKBYTE *pucEntry;
    if ((rc = stackEntry(pParent, pParent->uiCurOffset, &pucEntry)) != TK_OK) {
      return rc;
    }
    if (btChildBlkAddr(pucEntry) != pStack->ui32BlkAddr) {
      return BT_DAMAGE(pStack->ui32BlkAddr);
    }
    btSetU32(const_cast<TKBYTE *>(pucEntry) + 4, static_cast<TKUINT32>(uiCount));
  }
  return TK_OK;
}

RCODE F_ToolkitBtree::saveReplaceInfo(const TKBYTE *pucNewKey, TKUINT uiNewKeyLen) {
  RCODE rc;
  SearchLevel *pStack = m_pStack;
  SearchLevel *pParent = pStack + 1;
  if (m_uiReplaceLevels >= BT_MAX_LEVELS || !m_pReplaceStruct || pStack->uiLevel >= m_uiRootLevel ||
      !pParent->pucBlk || uiNewKeyLen > BT_MAX_KEY_SIZE) {
    return BT_DAMAGE(pStack->ui32BlkAddr);
  }
  const TKBYTE *pucEntry;
  if ((rc = stackEntry(pParent, pParent->uiCurOffset, &pucEntry)) != TK_OK) {
    return rc;
  }
  const TKBYTE *pucKey;
  TKUINT uiKeyLen = btEntryKeyLength(pucEntry, btBlkType(pParent->pucBlk), &pucKey);
  if (uiKeyLen > BT_MAX_KEY_SIZE) {
    return BT_DAMAGE(pStack->ui32BlkAddr);
  }
  ReplaceRecord *pRec = &m_pReplaceStruct[m_uiReplaceLevels];
  pRec->uiParentLevel = pParent->uiLevel;
  pRec->uiParentKeyLen = uiKeyLen;
  if (uiKeyLen) {
    memcpy(pRec->ucParentKey, pucKey, uiKeyLen);
  }
  pRec->ui32ParentChildBlkAddr = btChildBlkAddr(pucEntry);
  pRec->uiNewKeyLen = uiNewKeyLen;
  if (uiNewKeyLen) {
    memmove(pRec->ucNewKey, pucNewKey, uiNewKeyLen);
  }
  pRec->ui32ChildBlkAddr = pStack->ui32BlkAddr;
  pRec->uiCounts = 0;
  if (m_bCounts && (rc = BT_CHECKED(btCountKeys(pStack->pucBlk, m_uiBlockSize, &pRec->uiCounts),
                                    btBlkAddr(pStack->pucBlk))) != TK_OK) {
    return rc;
  }
  pRec->pPrev = m_pReplaceInfo;
  m_pReplaceInfo = pRec;
  m_uiReplaceLevels++;
  return TK_OK;
}

RCODE F_ToolkitBtree::restoreReplaceInfo(TKUINT *puiKeyLen, TKUINT32 *pui32ChildAddr,
                                         TKUINT *puiCounts) {
  RCODE rc;
  ReplaceRecord *pRec = m_pReplaceInfo;
  if (!pRec) {
    return BT_DAMAGE(m_pStack->ui32BlkAddr);
  }
  // The root level may have grown since the record was made.
  BlkRef root;
  if ((rc = getTreeBlock(m_ui32RootBlkAddr, &root)) != TK_OK) {
    return rc;
  }
  TKUINT uiRootLevel = btLevel(root.pucBlk);
  releaseBlk(&root);
  if (pRec->uiParentLevel > uiRootLevel) {
    return BT_DAMAGE(m_ui32RootBlkAddr);
  }
  // Down to the record's parent level only.
  TKUINT uiSavedLimit = m_uiSearchLevel;
  m_uiSearchLevel = uiRootLevel - pRec->uiParentLevel;
  rc = findEntry(pRec->ucParentKey, pRec->uiParentKeyLen, MATCH_EXACT, nullptr, nullptr, nullptr);
  m_uiSearchLevel = uiSavedLimit;
  if (rc != TK_OK && rc != TK_ERR_NOT_FOUND && rc != TK_ERR_EOF) {
    return rc;
  }
  if (!m_bStackSetup || m_pStack->uiLevel != pRec->uiParentLevel) {
    return BT_DAMAGE(m_pStack->ui32BlkAddr);
  }
  F_BtChainGuard guard;
  for (;;) {
    const TKBYTE *pucEntry;
    if ((rc = stackEntry(m_pStack, m_pStack->uiCurOffset, &pucEntry)) != TK_OK) {
      return rc;
    }
    const TKBYTE *pucKey;
    TKUINT uiKeyLen = btEntryKeyLength(pucEntry, btBlkType(m_pStack->pucBlk), &pucKey);
    if (uiKeyLen != pRec->uiParentKeyLen ||
        (uiKeyLen && memcmp(pucKey, pRec->ucParentKey, uiKeyLen))) {
      return BT_DAMAGE(m_pStack->ui32BlkAddr);
    }
    if (btChildBlkAddr(pucEntry) == pRec->ui32ParentChildBlkAddr) {
      break;
    }
    if ((rc = stepPath(true, &guard)) != TK_OK) {
      return rc == TK_ERR_EOF ? BT_DAMAGE(m_pStack->ui32BlkAddr) : rc;
    }
  }
  if (pRec->uiNewKeyLen) {
    memcpy(m_ucUpdKey, pRec->ucNewKey, pRec->uiNewKeyLen);
  }
  *puiKeyLen = pRec->uiNewKeyLen;
  *pui32ChildAddr = pRec->ui32ChildBlkAddr;
  *puiCounts = 0;
  if (m_bCounts) {
    // From the child as it is now, not as it was when the record was made.
    BlkRef child;
    if ((rc = getTreeBlock(pRec->ui32ChildBlkAddr, &child)) != TK_OK) {
      return rc;
    }
    rc = BT_CHECKED(btCountKeys(child.pucBlk, m_uiBlockSize, puiCounts), btBlkAddr(child.pucBlk));
    releaseBlk(&child);
    if (rc != TK_OK) {
      return rc;
    }
  }
  for (TKUINT uiLevel = 0; uiLevel < BT_MAX_LEVELS; uiLevel++) {
    m_Stack[uiLevel].pucKeyBuf = m_ucUpdKey;
    m_Stack[uiLevel].uiKeyLen = *puiKeyLen;
  }
  m_pReplaceInfo = pRec->pPrev;
  m_uiReplaceLevels--;
  return TK_OK;
}
