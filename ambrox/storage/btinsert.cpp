// B-tree insertion, replacement and removal: the public update calls and
// the driver that applies one change at the leaf and carries its
// consequences up the path level by level.
#include "ambrox/storage/btree.h"
#include "ambrox/storage/upperlayers.h"

namespace {

// btBuildEntry with the driver's argument types.
RCODE buildEntry(TKUINT uiType, TKBYTE ucFlags, const TKBYTE *pucKey, TKUINT uiKeyLen,
                 const TKBYTE *pucData, TKUINT uiDataLen, TKUINT uiOADataLen,
                 TKUINT32 ui32ChildAddr, TKUINT uiCounts, TKBYTE *pucBuf, TKUINT uiBufSize,
                 TKUINT *puiStored) {
  return btBuildEntry(uiType, ucFlags, pucKey, uiKeyLen, pucData, uiDataLen, uiOADataLen,
                      ui32ChildAddr, static_cast<TKUINT32>(uiCounts), pucBuf, uiBufSize, puiStored);
}

} // namespace

RCODE F_Btree::checkUpdateTrans() {
  if (m_bTempDb || m_pDb->getTransType() == AMBX_UPDATE_TRANS) {
    return TK_OK;
  }
  return m_pDb->getTransType() == AMBX_READ_TRANS ? DB_ERR_READ_TRANS_UPDATE
                                                  : DB_ERR_NO_TRANS_ACTIVE;
}

RCODE F_Btree::checkKey(const TKBYTE *pucKey, TKUINT uiKeyLen) {
  if (!uiKeyLen || !pucKey) {
    return TK_ERR_ILLEGAL_OP;
  }
  // The search refuses such keys only on a last call; a streamed first
  // call would otherwise write the key into a chain block it overruns.
  if (uiKeyLen > BT_MAX_KEY_SIZE) {
    return TK_ERR_KEY_TOO_LARGE;
  }
  return TK_OK;
}

RCODE F_Btree::writableStackBlk(F_BTSK *pStack) {
  if (!pStack->pSCache) {
    return TK_ERR_BTREE_ERROR;
  }
  RCODE rc = m_pDb->getDatabase()->logPhysBlk(m_pDb, &pStack->pSCache);
  pStack->pucBlk = pStack->pSCache->getBlockPtr();
  pStack->pucOffsetArray = pStack->pucBlk + btArrayStart(pStack->pucBlk);
  return rc;
}

RCODE F_Btree::logBlk(F_CachedBlock **ppSCache) {
  return m_pDb->getDatabase()->logPhysBlk(m_pDb, ppSCache);
}

// A block of this tree for changing: a B-tree block of the logical file.
RCODE F_Btree::getUpdBlock(TKUINT32 ui32BlkAddr, F_CachedBlock **ppSCache) {
  RCODE rc = getTreeBlock(ui32BlkAddr, ppSCache);
  if (rc != TK_OK) {
    return rc;
  }
  if (btLfNum((*ppSCache)->getBlockPtr()) != m_pLFile->uiLfNum) {
    ScaReleaseCache(*ppSCache, false);
    *ppSCache = nullptr;
    return TK_ERR_BTREE_ERROR;
  }
  return TK_OK;
}

// A full search from the root that leaves the path for an update.
RCODE F_Btree::searchForUpdate(const TKBYTE *pucKey, TKUINT uiKeyLen, TKUINT uiMatch) {
  RCODE rc = findEntry(pucKey, uiKeyLen, uiMatch, nullptr, nullptr, nullptr);
  if (rc == TK_OK && uiMatch == MATCH_EXACT && !m_bStackSetup) {
    rc = TK_ERR_BTREE_ERROR;
  }
  return rc;
}

void F_Btree::noteStatistic(bool bCombine) {
  AMBX_LFILE_STATS *pStats = m_pDb->getLFileStatPtr(m_pLFile);
  if (pStats) {
    pStats->bHaveStats = 1;
    (bCombine ? pStats->ui64BlockCombines : pStats->ui64BlockSplits)++;
  }
}

// ---------------------------------------------------------------------------
// Public calls
// ---------------------------------------------------------------------------

RCODE F_Btree::outputFirstPiece(const TKBYTE *pucKey, TKUINT uiKeyLen, TKUINT32 *pui32BlkAddr,
                                TKUINT *puiOffsetIndex) {
  if (!pui32BlkAddr && !puiOffsetIndex) {
    return TK_OK;
  }
  // Later pieces and splits may have moved the first one: look where it is
  // now. The leaf the change was applied to is where it nearly always is,
  // and a key is unique, so finding it there is enough; anywhere else the
  // search starts again at the root. Every node a document import writes
  // came here, and a second descent was a seventh of the import.
  TKUINT32 ui32Leaf = 0;
  TKUINT uiLeafIndex = 0;
  if (m_uiStackLevels && !m_Stack[0].uiLevel) {
    ui32Leaf = m_Stack[0].ui32BlkAddr;
    uiLeafIndex = m_Stack[0].uiCurOffset;
  }
  RCODE rc = findEntry(pucKey, uiKeyLen, MATCH_EXACT, nullptr, &ui32Leaf, &uiLeafIndex);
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

// A run of ascending inserts (the nodes of a document import) lands at the
// right edge of the tree, just before the end marker of its rightmost leaf:
// a descent from the root per insert was most of what each one cost. The
// leaf is taken at its word only when it still is what the last insert
// left: a leaf of this tree at level 0, not freed, with no block after it
// (so every key of the tree is at most its last one) and the end marker
// last. Everything else (no room, a split, a key not past the last one)
// goes the whole way from the root.
RCODE F_Btree::appendAtRightEdge(const TKBYTE *pucKey, TKUINT uiKeyLen, const TKBYTE *pucData,
                                 TKUINT uiDataLen, bool *pbDone) {
  *pbDone = false;
  const TKUINT32 ui32Leaf = m_ui32AppendLeaf;
  m_ui32AppendLeaf = 0;
  if (!ui32Leaf || m_bTempDb || m_bCounts || m_ui64AppendTrans != m_pDb->getTransID() ||
      m_uiSearchLevel != BT_MAX_LEVELS) {
    return TK_OK;
  }
  F_CachedBlock *pSCache;
  if (getTreeBlock(ui32Leaf, &pSCache) != TK_OK) {
    // The search from the root meets whatever is wrong and says so.
    return TK_OK;
  }
  TKBYTE *pucBlk = pSCache->getBlockPtr();
  const TKUINT uiKeyCount = btKeyCount(pucBlk);
  const bool bIndexTree = m_pLFile->eLfType != AMB_LF_COLLECTION;
  if (btLfNum(pucBlk) != m_pLFile->uiLfNum || btLevel(pucBlk) != 0 ||
      !btIsLeafType(btBlkType(pucBlk)) || btNextBlk(pucBlk) || uiKeyCount < 2 ||
      (!bIndexTree && (btTreeFlags(pucBlk) & BT_FLAG_INDEX))) {
    ScaReleaseCache(pSCache, false);
    return TK_OK;
  }
  F_BTSK *pStack = &m_Stack[0];
  pStack->pSCache = pSCache;
  pStack->pucBlk = pucBlk;
  pStack->ui32BlkAddr = ui32Leaf;
  pStack->uiLevel = 0;
  pStack->pucKeyBuf = pucKey;
  pStack->uiKeyLen = uiKeyLen;
  pStack->pucOffsetArray = pucBlk + btArrayStart(pucBlk);
  pStack->uiCurOffset = uiKeyCount - 1;
  m_uiStackLevels = 1;
  m_uiRootLevel = 0;
  m_pStack = pStack;
  RCODE rc;
  const TKBYTE *pucLastKey;
  TKUINT uiLastKeyLen;
  TKINT iCmp;
  if ((rc = stackEntryKey(pStack, uiKeyCount - 1, &pucLastKey, &uiLastKeyLen)) != TK_OK ||
      uiLastKeyLen ||
      (rc = stackEntryKey(pStack, uiKeyCount - 2, &pucLastKey, &uiLastKeyLen)) != TK_OK ||
      !uiLastKeyLen ||
      (rc = compareBlkKeys(pucLastKey, uiLastKeyLen, pucKey, uiKeyLen, &iCmp)) != TK_OK ||
      iCmp >= 0) {
    releaseBlocks(true);
    return TK_OK;
  }
  TKUINT uiEntrySize;
  bool bHaveRoom;
  bool bDefrag;
  if ((rc = calcNewEntrySize(uiKeyLen, uiDataLen, &uiEntrySize, &bHaveRoom, &bDefrag)) != TK_OK ||
      !bHaveRoom) {
    releaseBlocks(true);
    return TK_OK;
  }
  // From here on the block changes: a failure is the caller's to abort.
  if (bDefrag && (rc = defragStack(pStack)) != TK_OK) {
    return rc;
  }
  if ((rc = storeEntry(pStack, pucKey, uiKeyLen, pucData, uiDataLen, BTE_FIRST | BTE_LAST, 0, 0, 0,
                       nullptr)) != TK_OK) {
    return rc;
  }
  *pbDone = true;
  return TK_OK;
}

void F_Btree::noteAppend(const TKBYTE *pucKey, TKUINT uiKeyLen) {
  m_ui32AppendLeaf = 0;
  const F_BTSK *pStack = &m_Stack[0];
  if (m_bTempDb || m_bCounts || !pStack->pucBlk || btLevel(pStack->pucBlk) != 0 ||
      btNextBlk(pStack->pucBlk)) {
    return;
  }
  const TKUINT uiKeyCount = btKeyCount(pStack->pucBlk);
  const TKBYTE *pucEntryKey;
  TKUINT uiEntryKeyLen;
  if (uiKeyCount < 2 || pStack->uiCurOffset + 2 != uiKeyCount ||
      stackEntryKey(const_cast<F_BTSK *>(pStack), uiKeyCount - 1, &pucEntryKey, &uiEntryKeyLen) !=
          TK_OK ||
      uiEntryKeyLen ||
      stackEntryKey(const_cast<F_BTSK *>(pStack), uiKeyCount - 2, &pucEntryKey, &uiEntryKeyLen) !=
          TK_OK ||
      uiEntryKeyLen != uiKeyLen || memcmp(pucEntryKey, pucKey, uiKeyLen) != 0) {
    return;
  }
  m_ui32AppendLeaf = pStack->ui32BlkAddr;
  m_ui64AppendTrans = m_pDb->getTransID();
}

// The kept leaf was made writable by this transaction (logPhysBlk, which
// marks it dirty and held for update) just before it was kept, and its use
// has been held since. While the transaction runs it therefore stays the
// transaction's own dirty current version: no newer version is made of a
// block whose header carries the running transaction's id, the writers
// that run during a transaction pass over blocks held for update (only a
// checkpoint takes them, and it waits for the update lock), and the cache
// neither evicts nor moves a block in use. So it is written without
// logPhysBlk; the change is still counted for positioned readers, and the
// leaf's place as the newest dirty block is given back when it is let go.
// Every change of a block in the transaction is counted there too, so a
// count that moved since the last append means another tree object changed
// something (it may have split, emptied or moved the leaf): the insert then
// goes the usual way. An unmoved count means the leaf is as the last
// append left it, with that append's key (kept here) its last key before
// the end marker; its header and key count are checked besides.
RCODE F_Btree::appendToHeldLeaf(const TKBYTE *pucKey, TKUINT uiKeyLen, const TKBYTE *pucData,
                                TKUINT uiDataLen, TKUINT *puiIndex, bool *pbDone) {
  *pbDone = false;
  F_CachedBlock *pSCache = m_pHeldLeaf;
  TKBYTE *pucBlk = pSCache->getBlockPtr();
  const TKUINT64 ui64TransId = m_pDb->getTransID();
  const TKUINT32 ui32Leaf = m_ui32AppendLeaf;
  m_ui32AppendLeaf = 0;
  const TKUINT uiKeyCount = btKeyCount(pucBlk);
  const TKUINT uiType = btBlkType(pucBlk);
  const bool bIndexTree = m_pLFile->eLfType != AMB_LF_COLLECTION;
  if (!ui32Leaf || m_ui64AppendTrans != ui64TransId ||
      m_pDb->m_uiLogPhysBlkCount != m_uiHeldChangeCount || m_uiSearchLevel != BT_MAX_LEVELS ||
      pSCache->getLowTransID() != ui64TransId || !pSCache->isCurrentVersion() ||
      pSCache->getBlockAddress() != ui32Leaf || btLfNum(pucBlk) != m_pLFile->uiLfNum ||
      btLevel(pucBlk) != 0 || !btIsLeafType(uiType) || btNextBlk(pucBlk) ||
      uiKeyCount != m_uiHeldKeyCount || (!bIndexTree && (btTreeFlags(pucBlk) & BT_FLAG_INDEX))) {
    return TK_OK;
  }
  TKINT iCmp;
  if (compareBlkKeys(m_ucHeldKey, m_uiHeldKeyLen, pucKey, uiKeyLen, &iCmp) != TK_OK || iCmp >= 0) {
    return TK_OK;
  }
  TKUINT uiEntrySize;
  bool bHaveRoom;
  bool bDefrag;
  if (btCalcNewEntrySize(pucBlk, m_uiBlockSize, uiKeyLen, uiDataLen, &uiEntrySize, &bHaveRoom,
                         &bDefrag) != TK_OK ||
      !bHaveRoom) {
    return TK_OK;
  }
  // From here on the block changes: a failure is the caller's to abort.
  m_uiHeldChangeCount = ++m_pDb->m_uiLogPhysBlkCount;
  m_uiHeldAppends++;
  RCODE rc;
  if (bDefrag) {
    if ((rc = btCheckEntries(pucBlk, m_uiBlockSize)) != TK_OK) {
      return rc;
    }
    btPackImage(pucBlk, m_pucTempDefragBlk, m_uiBlockSize);
  }
  const TKUINT uiIndex = uiKeyCount - 1;
  TKUINT uiStored = 0;
  if ((rc = buildEntry(uiType, BTE_FIRST | BTE_LAST, pucKey, uiKeyLen, pucData, uiDataLen, 0, 0, 0,
                       m_pucTempBlk, m_uiBlockSize, &uiStored)) != TK_OK ||
      (rc = imgInsert(pucBlk, uiIndex, m_pucTempBlk, uiStored)) != TK_OK) {
    return rc;
  }
  if (uiType == BLK_TYPE_BT_LEAF_DATA) {
    m_ui32PrimaryBlkAddr = ui32Leaf;
    m_uiPrimaryOffset = uiIndex;
  }
  m_ui32AppendLeaf = ui32Leaf;
  m_uiHeldKeyCount = uiKeyCount + 1;
  memcpy(m_ucHeldKey, pucKey, uiKeyLen);
  m_uiHeldKeyLen = uiKeyLen;
  *puiIndex = uiIndex;
  *pbDone = true;
  return TK_OK;
}

F_CachedBlock *F_Btree::takeAppendLeaf() {
  F_BTSK *pStack = &m_Stack[0];
  F_CachedBlock *pSCache = pStack->pSCache;
  if (!pSCache || !m_ui32AppendLeaf || pStack->ui32BlkAddr != m_ui32AppendLeaf ||
      pSCache->getBlockPtr() != pStack->pucBlk || pSCache->getLowTransID() != m_pDb->getTransID() ||
      !pSCache->isCurrentVersion()) {
    return nullptr;
  }
  // Once more through logPhysBlk, whatever the path did to the block's use
  // meanwhile: from here it stays marked held for update until let go.
  if (writableStackBlk(pStack) != TK_OK || pStack->pSCache != pSCache) {
    return nullptr;
  }
  pStack->pSCache = nullptr;
  return pSCache;
}

void F_Btree::releaseHeldLeaf() {
  F_CachedBlock *pSCache = m_pHeldLeaf;
  m_pHeldLeaf = nullptr;
  if (m_uiHeldAppends && m_pDb->getTransType() == AMBX_UPDATE_TRANS &&
      pSCache->getLowTransID() == m_pDb->getTransID() && pSCache->isCurrentVersion()) {
    // Only moves it to the end of the dirty blocks and the head of the
    // cache, where the skipped calls would have left it.
    (void)logBlk(&pSCache);
  }
  m_uiHeldAppends = 0;
  ScaReleaseCache(pSCache, false);
}

void F_Btree::btKeepAppendLeaf(bool bKeep) {
  if (!bKeep && m_pHeldLeaf) {
    releaseHeldLeaf();
  }
  m_bKeepAppendLeaf = bKeep && m_bOpened;
}

RCODE F_Btree::btInsertEntry(const TKBYTE *pucKey, TKUINT uiKeyLen, const TKBYTE *pucData,
                             TKUINT uiDataLen, bool bFirst, bool bLast, TKUINT32 *pui32BlkAddr,
                             TKUINT *puiOffsetIndex) {
  RCODE rc;
  // This call appended at the right edge, with pucKey now the leaf's last
  // key (an earlier call's note may be stale).
  bool bAppended = false;
  if (!m_bOpened || m_bSetupForRead || m_bSetupForReplace || (bFirst && m_bSetupForWrite) ||
      (!bFirst && !m_bSetupForWrite)) {
    return TK_ERR_BTREE_BAD_STATE;
  }
  if ((rc = checkKey(pucKey, uiKeyLen)) != TK_OK) {
    return rc;
  }
  if ((rc = checkUpdateTrans()) != TK_OK) {
    return rc;
  }
  if (bFirst) {
    m_bDataOnlyBlock = false;
  }
  if (m_pHeldLeaf && bFirst && bLast && uiKeyLen + uiDataLen <= m_uiOverflowThreshold) {
    bool bDone = false;
    TKUINT uiIndex = 0;
    if ((rc = appendToHeldLeaf(pucKey, uiKeyLen, pucData, uiDataLen, &uiIndex, &bDone)) != TK_OK) {
      goto Exit;
    }
    if (bDone) {
      if (pui32BlkAddr) {
        *pui32BlkAddr = m_ui32AppendLeaf;
      }
      if (puiOffsetIndex) {
        *puiOffsetIndex = uiIndex;
      }
      return TK_OK;
    }
  }
  releaseBlocks(true, true);
  if (bFirst && bLast && uiKeyLen + uiDataLen <= m_uiOverflowThreshold) {
    bool bDone = false;
    if ((rc = appendAtRightEdge(pucKey, uiKeyLen, pucData, uiDataLen, &bDone)) != TK_OK) {
      goto Exit;
    }
    if (bDone) {
      if (pui32BlkAddr) {
        *pui32BlkAddr = m_Stack[0].ui32BlkAddr;
      }
      if (puiOffsetIndex) {
        *puiOffsetIndex = m_Stack[0].uiCurOffset;
      }
      // Still the right edge: the entry went in just before the end marker.
      m_ui32AppendLeaf = m_Stack[0].ui32BlkAddr;
      bAppended = true;
      goto Exit;
    }
  }
  if (bLast) {
    rc = searchForUpdate(pucKey, uiKeyLen, MATCH_EXACT);
    if (rc == TK_OK) {
      rc = TK_ERR_NOT_UNIQUE;
      if (!bFirst && m_bDataOnlyBlock && m_ui32DOFirstBlk) {
        // The chain the earlier calls wrote belongs to no entry: a caller
        // that takes the refusal and commits would keep it allocated for
        // good. When it cannot be freed the transaction can only abort.
        releaseBlocks(true);
        RCODE rcFree = removeDOBlocks(m_ui32DOFirstBlk);
        m_pDb->setMustAbortTrans(rcFree);
      }
      goto Exit;
    }
    if (rc != TK_ERR_NOT_FOUND) {
      goto Exit;
    }
    rc = TK_OK;
  }
  if (bFirst && (!bLast || uiKeyLen + uiDataLen > m_uiOverflowThreshold)) {
    if ((rc = startDataOnlyChain(&m_pDOSCache)) != TK_OK) {
      goto Exit;
    }
    m_bDataOnlyBlock = true;
    m_bSetupForWrite = true;
  }
  if (m_bDataOnlyBlock) {
    if ((rc = storeDataOnlyBlocks(pucKey, uiKeyLen, bFirst, pucData, uiDataLen)) != TK_OK) {
      goto Exit;
    }
  }
  if (bLast) {
    if (m_bDataOnlyBlock) {
      TKBYTE ucAddr[4];
      btSetU32(ucAddr, m_ui32DOFirstBlk);
      rc = updateEntry(pucKey, uiKeyLen, ucAddr, m_uiDOTotal, UPD_INSERT_DATA_ONLY, true);
    } else {
      rc = updateEntry(pucKey, uiKeyLen, pucData, uiDataLen, UPD_INSERT, true);
    }
    if (rc == TK_OK) {
      rc = outputFirstPiece(pucKey, uiKeyLen, pui32BlkAddr, puiOffsetIndex);
    }
    if (rc == TK_OK && bFirst && !m_bDataOnlyBlock) {
      noteAppend(pucKey, uiKeyLen);
      bAppended = m_ui32AppendLeaf != 0;
    }
    m_bSetupForWrite = false;
  }
Exit:
  if (rc != TK_OK) {
    // The transaction is to be aborted; the streamed insert is over.
    m_bSetupForWrite = false;
    m_bDataOnlyBlock = false;
  }
  if (m_pDOSCache) {
    ScaReleaseCache(m_pDOSCache, false);
    m_pDOSCache = nullptr;
  }
  {
    F_CachedBlock *pKeep =
        rc == TK_OK && bAppended && m_bKeepAppendLeaf ? takeAppendLeaf() : nullptr;
    endUpdateCall();
    if (pKeep) {
      // The key just inserted is the leaf's last: noteAppend, or the append
      // at the right edge, made sure of it.
      m_pHeldLeaf = pKeep;
      m_uiHeldAppends = 0;
      m_uiHeldChangeCount = m_pDb->m_uiLogPhysBlkCount;
      m_uiHeldKeyCount = btKeyCount(pKeep->getBlockPtr());
      memcpy(m_ucHeldKey, pucKey, uiKeyLen);
      m_uiHeldKeyLen = uiKeyLen;
    }
  }
  return rc;
}

RCODE F_Btree::btReplaceEntry(const TKBYTE *pucKey, TKUINT uiKeyLen, const TKBYTE *pucData,
                              TKUINT uiDataLen, bool bFirst, bool bLast, bool bTruncate,
                              TKUINT32 *pui32BlkAddr, TKUINT *puiOffsetIndex) {
  RCODE rc;
  bool bWriteKey = false;
  if (!m_bOpened || m_bSetupForRead || m_bSetupForWrite || (bFirst && m_bSetupForReplace) ||
      (!bFirst && !m_bSetupForReplace)) {
    return TK_ERR_BTREE_BAD_STATE;
  }
  if ((rc = checkKey(pucKey, uiKeyLen)) != TK_OK || (rc = checkUpdateTrans()) != TK_OK) {
    if (bLast) {
      // A last call ends the streamed replace, whatever its outcome.
      m_bSetupForReplace = m_bDataOnlyBlock = m_bOrigInDOBlocks = m_bCopiedOld = false;
    }
    return rc;
  }
  releaseBlocks(true, true);
  if (bFirst) {
    m_bDataOnlyBlock = false;
    m_bOrigInDOBlocks = false;
    m_bCopiedOld = false;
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
            rc = TK_ERR_BTREE_ERROR;
            goto Exit;
          }
          ui32OldChain = btGetU32(pucOld);
        }
      }
      if (!bLast || (!bTruncate && bOldDO) || uiKeyLen + uiDataLen > m_uiOverflowThreshold) {
        if (bOldDO) {
          // The old chain is written over; its key prefix stays.
          m_ui32DOFirstBlk = m_ui32DOCurBlk = ui32OldChain;
          m_uiDOTotal = 0;
          F_CachedBlock *pFirst = nullptr;
          if ((rc = m_pDb->getDatabase()->getBlock(m_pDb, m_pLFile, ui32OldChain, nullptr,
                                                   &pFirst)) != TK_OK) {
            goto Exit;
          }
          TKBYTE *pucBlk = pFirst->getBlockPtr();
          if ((rc = btCheckDataOnlyBlk(pucBlk, m_uiBlockSize, true, nullptr, nullptr)) != TK_OK) {
            ScaReleaseCache(pFirst, false);
            goto Exit;
          }
          m_uiDOSpaceLeft = m_uiBlockSize - btDataOnlyHdrSize(pucBlk) - 2 - uiKeyLen;
          m_pDOSCache = pFirst;
          m_bOrigInDOBlocks = true;
        } else {
          if ((rc = startDataOnlyChain(&m_pDOSCache)) != TK_OK) {
            goto Exit;
          }
          bWriteKey = true;
          if (!bTruncate && m_uiOrigOADataLen) {
            if ((rc = copyOldValueToChain(pucKey, uiKeyLen)) != TK_OK) {
              goto Exit;
            }
            bWriteKey = false;
            m_bOrigInDOBlocks = true;
            m_bCopiedOld = true;
          }
        }
        m_bDataOnlyBlock = true;
        m_bSetupForReplace = true;
      }
    }
  }
  if (m_bDataOnlyBlock) {
    bool bTruncChain = bTruncate || !m_bOrigInDOBlocks;
    if ((rc = replaceDataOnlyBlocks(pucKey, uiKeyLen, bWriteKey, pucData, uiDataLen, bLast,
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
    if (m_bDataOnlyBlock) {
      TKBYTE ucAddr[4];
      btSetU32(ucAddr, m_ui32DOFirstBlk);
      TKUINT uiOverall = m_uiDOTotal;
      if (m_bCopiedOld && !bTruncate && m_uiOrigOADataLen > uiOverall) {
        uiOverall = m_uiOrigOADataLen;
      }
      rc = updateEntry(pucKey, uiKeyLen, ucAddr, uiOverall, UPD_REPLACE_DATA_ONLY, true);
    } else {
      rc = updateEntry(pucKey, uiKeyLen, pucData, uiDataLen, UPD_REPLACE, bTruncate);
    }
    if (rc == TK_OK) {
      rc = outputFirstPiece(pucKey, uiKeyLen, pui32BlkAddr, puiOffsetIndex);
    }
  }
Exit:
  if (bLast || rc != TK_OK) {
    m_bSetupForReplace = false;
    m_bDataOnlyBlock = false;
    m_bOrigInDOBlocks = false;
    m_bCopiedOld = false;
  }
  if (m_pDOSCache) {
    ScaReleaseCache(m_pDOSCache, false);
    m_pDOSCache = nullptr;
  }
  endUpdateCall();
  return rc;
}

RCODE F_Btree::btRemoveEntry(const TKBYTE *pucKey, TKUINT uiKeyLen) {
  RCODE rc;
  if (!m_bOpened) {
    return TK_ERR_BTREE_BAD_STATE;
  }
  // An empty key would land on the end marker, which must stay.
  if ((rc = checkKey(pucKey, uiKeyLen)) != TK_OK) {
    return rc;
  }
  if ((rc = checkUpdateTrans()) != TK_OK) {
    return rc;
  }
  m_bSetupForRead = m_bSetupForWrite = m_bSetupForReplace = false;
  m_bDataOnlyBlock = m_bOrigInDOBlocks = false;
  if (m_pDOSCache) {
    ScaReleaseCache(m_pDOSCache, false);
    m_pDOSCache = nullptr;
  }
  releaseBlocks(true, true);
  if ((rc = searchForUpdate(pucKey, uiKeyLen, MATCH_EXACT)) == TK_OK) {
    rc = updateEntry(pucKey, uiKeyLen, nullptr, 0, UPD_REMOVE, true);
  }
  endUpdateCall();
  return rc;
}

// No updating call may leave a block held in the cache or a parent
// replacement pending for the next call to find.
void F_Btree::endUpdateCall() {
  m_uiReplaceLevels = 0;
  m_pReplaceInfo = nullptr;
  releaseBlocks(true, true);
}

// ---------------------------------------------------------------------------
// The driver
// ---------------------------------------------------------------------------

// Applies one change at the leaf the search left in the path and carries
// it upward. For the data-only actions pucData is the 4-byte address of the
// chain's first block and uiDataLen the value's overall length.
RCODE F_Btree::updateEntry(const TKBYTE *pucKey, TKUINT uiKeyLen, const TKBYTE *pucData,
                           TKUINT uiDataLen, F_ELM_UPD_ACTION eAction, bool bTruncate) {
  RCODE rc = TK_OK;
  TKUINT uiCurKeyLen = uiKeyLen;
  const TKBYTE *pucCurData = pucData;
  TKUINT uiCurDataLen = uiDataLen;
  TKUINT uiOADataLen = 0;
  TKBYTE ucFlags = BTE_FIRST | BTE_LAST;
  TKUINT32 ui32ChildAddr = 0;
  TKUINT uiCounts = 0;
  const TKBYTE *pucRemaining = nullptr;
  TKUINT uiRemaining = 0;
  bool bMoreToRemove = false;
  bool bCurTruncate = bTruncate;
  TKBYTE ucAddr[4] = {0, 0, 0, 0};

  if (uiKeyLen > BT_MAX_KEY_SIZE || !m_pStack) {
    return TK_ERR_BTREE_ERROR;
  }
  memcpy(m_ucUpdKey, pucKey, uiKeyLen);
  m_uiReplaceLevels = 0;
  m_pReplaceInfo = nullptr;
  if (eAction == UPD_INSERT_DATA_ONLY || eAction == UPD_REPLACE_DATA_ONLY) {
    memcpy(ucAddr, pucData, 4);
    pucCurData = ucAddr;
    uiCurDataLen = 4;
    uiOADataLen = uiDataLen;
  }

  for (;;) {
    switch (eAction) {
    case UPD_INSERT_DATA_ONLY:
      rc = insertEntry(&uiCurKeyLen, pucCurData, 4, uiOADataLen,
                       BTE_OVERALL_LEN | BTE_DATA_ONLY | BTE_FIRST | BTE_LAST, &ui32ChildAddr,
                       &uiCounts, &pucRemaining, &uiRemaining, &eAction);
      pucCurData = nullptr;
      uiCurDataLen = uiOADataLen = 0;
      break;
    case UPD_INSERT:
      rc = insertEntry(&uiCurKeyLen, pucCurData, uiCurDataLen, 0, ucFlags, &ui32ChildAddr,
                       &uiCounts, &pucRemaining, &uiRemaining, &eAction);
      pucCurData = nullptr;
      uiCurDataLen = 0;
      break;
    case UPD_REPLACE_DATA_ONLY:
      rc = replaceEntry(&uiCurKeyLen, pucCurData, 4, uiOADataLen,
                        BTE_OVERALL_LEN | BTE_DATA_ONLY | BTE_FIRST | BTE_LAST, &ui32ChildAddr,
                        &uiCounts, &pucRemaining, &uiRemaining, &eAction, true);
      pucCurData = nullptr;
      uiCurDataLen = uiOADataLen = 0;
      bCurTruncate = true;
      break;
    case UPD_REPLACE:
      rc = replaceEntry(&uiCurKeyLen, pucCurData, uiCurDataLen, 0, ucFlags, &ui32ChildAddr,
                        &uiCounts, &pucRemaining, &uiRemaining, &eAction, bCurTruncate);
      pucCurData = nullptr;
      uiCurDataLen = 0;
      bCurTruncate = true;
      break;
    case UPD_REMOVE:
      rc = removeEntry(&uiCurKeyLen, &ui32ChildAddr, &uiCounts, &bMoreToRemove, &eAction);
      break;
    case UPD_LEVEL_DONE:
      if (m_uiReplaceLevels) {
        rc = restoreReplaceInfo(&uiCurKeyLen, &ui32ChildAddr, &uiCounts);
        eAction = UPD_REPLACE;
        bCurTruncate = bTruncate;
      } else if (bMoreToRemove) {
        // The next remaining piece of the value.
        bMoreToRemove = false;
        if ((rc = searchForUpdate(pucKey, uiKeyLen, MATCH_EXACT)) == TK_OK) {
          memcpy(m_ucUpdKey, pucKey, uiKeyLen);
          uiCurKeyLen = uiKeyLen;
          eAction = UPD_REMOVE;
        }
      } else if (uiRemaining) {
        // What did not fit goes in after the value's last stored piece.
        rc = searchForUpdate(pucKey, uiKeyLen, MATCH_EXCL);
        if (rc == TK_OK || rc == TK_ERR_EOF || rc == TK_ERR_NOT_FOUND) {
          rc = m_bStackSetup ? TK_OK : TK_ERR_BTREE_ERROR;
        }
        if (rc == TK_OK) {
          memcpy(m_ucUpdKey, pucKey, uiKeyLen);
          uiCurKeyLen = uiKeyLen;
          ucFlags = uiRemaining == uiDataLen ? (BTE_FIRST | BTE_LAST) : BTE_LAST;
          pucCurData = pucRemaining;
          uiCurDataLen = uiRemaining;
          pucRemaining = nullptr;
          uiRemaining = 0;
          ui32ChildAddr = 0;
          uiCounts = 0;
          eAction = UPD_INSERT;
        }
      } else {
        return TK_OK;
      }
      break;
    default:
      rc = TK_ERR_BTREE_ERROR;
      break;
    }
    if (rc != TK_OK) {
      return rc;
    }
    if (m_pStack < m_Stack || m_pStack >= m_Stack + BT_MAX_LEVELS) {
      return TK_ERR_BTREE_ERROR;
    }
  }
}

// ---------------------------------------------------------------------------
// Level operations
// ---------------------------------------------------------------------------

RCODE F_Btree::storeEntry(F_BTSK *pStack, const TKBYTE *pucKey, TKUINT uiKeyLen,
                          const TKBYTE *pucData, TKUINT uiDataLen, TKBYTE ucFlags,
                          TKUINT uiOADataLen, TKUINT32 ui32ChildAddr, TKUINT uiCounts,
                          bool *pbLastEntry) {
  RCODE rc;
  TKUINT uiStored = 0;
  if ((rc = writableStackBlk(pStack)) != TK_OK) {
    return rc;
  }
  TKUINT uiType = btBlkType(pStack->pucBlk);
  if ((rc = buildEntry(uiType, ucFlags, pucKey, uiKeyLen, pucData, uiDataLen, uiOADataLen,
                       ui32ChildAddr, uiCounts, m_pucTempBlk, m_uiBlockSize, &uiStored)) != TK_OK) {
    return rc;
  }
  if ((rc = imgInsert(pStack->pucBlk, pStack->uiCurOffset, m_pucTempBlk, uiStored)) != TK_OK) {
    return rc;
  }
  if (pbLastEntry) {
    *pbLastEntry = pStack->uiCurOffset + 1 == btKeyCount(pStack->pucBlk);
  }
  if (uiType == BLK_TYPE_BT_LEAF_DATA && (ucFlags & BTE_FIRST)) {
    m_ui32PrimaryBlkAddr = pStack->ui32BlkAddr;
    m_uiPrimaryOffset = pStack->uiCurOffset;
  }
  return TK_OK;
}

RCODE F_Btree::insertEntry(TKUINT *puiKeyLen, const TKBYTE *pucData, TKUINT uiDataLen,
                           TKUINT uiOADataLen, TKBYTE ucFlags, TKUINT32 *pui32ChildAddr,
                           TKUINT *puiCounts, const TKBYTE **ppucRemaining, TKUINT *puiRemaining,
                           F_ELM_UPD_ACTION *peAction) {
  RCODE rc;
  bool bTriedPrev = false;
  bool bLastEntry = false;
  F_BTSK *pStack = m_pStack;
  if (pStack->uiLevel == 0) {
    *ppucRemaining = nullptr;
    *puiRemaining = 0;
  }
  for (;;) {
    pStack = m_pStack;
    TKUINT uiEntrySize;
    bool bHaveRoom;
    bool bDefrag;
    if ((rc = calcNewEntrySize(*puiKeyLen, uiDataLen, &uiEntrySize, &bHaveRoom, &bDefrag)) !=
        TK_OK) {
      return rc;
    }
    if (bHaveRoom) {
      if (bDefrag && (rc = defragStack(pStack)) != TK_OK) {
        return rc;
      }
      if ((rc = storeEntry(pStack, m_ucUpdKey, *puiKeyLen, pucData, uiDataLen, ucFlags, uiOADataLen,
                           *pui32ChildAddr, *puiCounts, &bLastEntry)) != TK_OK) {
        return rc;
      }
      break;
    }

    // Entries before the insertion point into the previous block.
    F_CachedBlock *pPrev = nullptr;
    bool bMoved = false;
    if ((rc = moveEntriesToPrevBlk(uiEntrySize, &pPrev, &bMoved)) != TK_OK) {
      return rc;
    }
    if (bMoved) {
      if (btHeapSize(pStack->pucBlk) < uiEntrySize && (rc = defragStack(pStack)) != TK_OK) {
        ScaReleaseCache(pPrev, false);
        return rc;
      }
      if ((rc = storeEntry(pStack, m_ucUpdKey, *puiKeyLen, pucData, uiDataLen, ucFlags, uiOADataLen,
                           *pui32ChildAddr, *puiCounts, &bLastEntry)) != TK_OK) {
        ScaReleaseCache(pPrev, false);
        return rc;
      }
      if (bLastEntry && (rc = saveReplaceInfo(m_ucUpdKey, *puiKeyLen)) != TK_OK) {
        ScaReleaseCache(pPrev, false);
        return rc;
      }
      if (m_bCounts && (rc = updateCounts(pStack)) != TK_OK) {
        ScaReleaseCache(pPrev, false);
        return rc;
      }
      if ((rc = moveStackToPrev(pPrev)) != TK_OK) {
        ScaReleaseCache(pPrev, false);
        return rc;
      }
      if ((rc = passUpLastKey(puiKeyLen, pui32ChildAddr, puiCounts)) != TK_OK) {
        return rc;
      }
      m_pStack++;
      *peAction = UPD_REPLACE;
      return TK_OK;
    }

    // Entries after it into the next block.
    if ((rc = moveEntriesToNextBlk(uiEntrySize, &bMoved)) != TK_OK) {
      return rc;
    }
    if (bMoved) {
      if (btHeapSize(pStack->pucBlk) < uiEntrySize && (rc = defragStack(pStack)) != TK_OK) {
        return rc;
      }
      if ((rc = storeEntry(pStack, m_ucUpdKey, *puiKeyLen, pucData, uiDataLen, ucFlags, uiOADataLen,
                           *pui32ChildAddr, *puiCounts, &bLastEntry)) != TK_OK) {
        return rc;
      }
      if (m_bCounts && (rc = updateCounts(pStack)) != TK_OK) {
        return rc;
      }
      if ((rc = passUpLastKey(puiKeyLen, pui32ChildAddr, puiCounts)) != TK_OK) {
        return rc;
      }
      m_pStack++;
      *peAction = UPD_REPLACE;
      return TK_OK;
    }

    // At the front of a block: try the end of the previous one instead.
    // (Not from a block a replacement just emptied, which must not be left
    // empty.)
    if (!bTriedPrev && pStack->uiCurOffset == 0 && btPrevBlk(pStack->pucBlk) &&
        btKeyCount(pStack->pucBlk)) {
      bTriedPrev = true;
      F_CachedBlock *pPrevBlk = nullptr;
      if ((rc = getUpdBlock(btPrevBlk(pStack->pucBlk), &pPrevBlk)) != TK_OK) {
        return rc;
      }
      if ((rc = moveStackToPrev(pPrevBlk)) != TK_OK) {
        ScaReleaseCache(pPrevBlk, false);
        return rc;
      }
      pStack->uiCurOffset = btKeyCount(pStack->pucBlk);
      continue;
    }

    bool bNewBlock = false;
    if ((rc = splitBlock(m_ucUpdKey, *puiKeyLen, pucData, uiDataLen, ucFlags, uiOADataLen,
                         *pui32ChildAddr, *puiCounts, ppucRemaining, puiRemaining, &bNewBlock)) !=
        TK_OK) {
      return rc;
    }
    if (!bNewBlock) {
      *peAction = UPD_LEVEL_DONE;
      return TK_OK;
    }
    if ((rc = passUpLastKey(puiKeyLen, pui32ChildAddr, puiCounts)) != TK_OK) {
      return rc;
    }
    m_pStack++;
    *peAction = UPD_INSERT;
    return TK_OK;
  }

  // Stored in place.
  bool bRoot = (btTreeFlags(pStack->pucBlk) & BT_FLAG_ROOT) != 0;
  if (bRoot || (!bLastEntry && !m_bCounts)) {
    *peAction = UPD_LEVEL_DONE;
  } else if (bLastEntry) {
    if ((rc = passUpLastKey(puiKeyLen, pui32ChildAddr, puiCounts)) != TK_OK) {
      return rc;
    }
    m_pStack++;
    *peAction = UPD_REPLACE;
  } else {
    if ((rc = updateCounts(pStack)) != TK_OK) {
      return rc;
    }
    *peAction = UPD_LEVEL_DONE;
  }
  return TK_OK;
}

RCODE F_Btree::replaceEntry(TKUINT *puiKeyLen, const TKBYTE *pucData, TKUINT uiDataLen,
                            TKUINT uiOADataLen, TKBYTE ucFlags, TKUINT32 *pui32ChildAddr,
                            TKUINT *puiCounts, const TKBYTE **ppucRemaining, TKUINT *puiRemaining,
                            F_ELM_UPD_ACTION *peAction, bool bTruncate) {
  RCODE rc;
  TKUINT32 ui32OldChain = 0;
  bool bLeaf = m_pStack->uiLevel == 0;
  bool bNewDO = *peAction == UPD_REPLACE_DATA_ONLY;
  if (bLeaf) {
    *ppucRemaining = nullptr;
    *puiRemaining = 0;
    if (btBlkType(m_pStack->pucBlk) == BLK_TYPE_BT_LEAF_DATA) {
      const TKBYTE *pucEntry;
      if ((rc = stackEntry(m_pStack, m_pStack->uiCurOffset, &pucEntry)) != TK_OK) {
        return rc;
      }
      const TKBYTE *pucOld;
      bool bDO = false;
      TKUINT uiLen = btGetEntryDataLength(pucEntry, &pucOld, nullptr, &bDO);
      if (bDO && uiLen == 4) {
        ui32OldChain = btGetU32(pucOld);
      }
    }
  }
  if ((rc = replaceOldEntry(puiKeyLen, pucData, uiDataLen, uiOADataLen, ucFlags, pui32ChildAddr,
                            puiCounts, ppucRemaining, puiRemaining, peAction, bTruncate)) !=
      TK_OK) {
    return rc;
  }
  if (bLeaf && ui32OldChain && !bNewDO) {
    rc = removeDOBlocks(ui32OldChain);
  }
  return rc;
}

RCODE F_Btree::replaceOldEntry(TKUINT *puiKeyLen, const TKBYTE *pucData, TKUINT uiDataLen,
                               TKUINT uiOADataLen, TKBYTE ucFlags, TKUINT32 *pui32ChildAddr,
                               TKUINT *puiCounts, const TKBYTE **ppucRemaining,
                               TKUINT *puiRemaining, F_ELM_UPD_ACTION *peAction, bool bTruncate) {
  RCODE rc;
  F_BTSK *pStack = m_pStack;
  const TKBYTE *pucEntry;
  if ((rc = stackEntry(pStack, pStack->uiCurOffset, &pucEntry)) != TK_OK) {
    return rc;
  }
  TKUINT uiType = btBlkType(pStack->pucBlk);
  TKUINT uiOldSize = btStoredEntrySize(pucEntry, uiType);
  bool bLeafData = pStack->uiLevel == 0 && uiType == BLK_TYPE_BT_LEAF_DATA;
  bool bOldLast = true;
  if (!bLeafData) {
    bTruncate = true;
  } else {
    const TKBYTE *pucOldData;
    TKUINT uiOverall;
    TKUINT uiPiece = btGetEntryDataLength(pucEntry, &pucOldData, &uiOverall, nullptr);
    bOldLast = (pucEntry[0] & BTE_LAST) != 0;
    if (uiOverall < uiDataLen || *peAction == UPD_REPLACE_DATA_ONLY ||
        (pucEntry[0] & BTE_DATA_ONLY)) {
      bTruncate = true;
    }
    if (!bTruncate) {
      // Written over from the start; lengths and flags stay.
      if (bOldLast) {
        if (uiDataLen > uiPiece) {
          return TK_ERR_BTREE_ERROR;
        }
        if ((rc = writableStackBlk(pStack)) != TK_OK) {
          return rc;
        }
        TKBYTE *pucNew = pStack->pucBlk + btEntryOffset(pStack->pucBlk, pStack->uiCurOffset);
        const TKBYTE *pucDst;
        btGetEntryDataLength(pucNew, &pucDst, nullptr, nullptr);
        if (uiDataLen) {
          memcpy(const_cast<TKBYTE *>(pucDst), pucData, uiDataLen);
        }
        *peAction = UPD_LEVEL_DONE;
        return TK_OK;
      }
      return replaceMultiNoTruncate(m_ucUpdKey, *puiKeyLen, pucData, uiDataLen, peAction);
    }
  }

  // The new entry, built as it will be stored.
  TKUINT uiNewSize = 0;
  if ((rc = buildEntry(uiType, ucFlags, m_ucUpdKey, *puiKeyLen, pucData, uiDataLen, uiOADataLen,
                       *pui32ChildAddr, *puiCounts, m_pucTempBlk, m_uiBlockSize, &uiNewSize)) !=
      TK_OK) {
    if (rc != TK_ERR_BUFFER_OVERFLOW) {
      return rc;
    }
    // Larger than any block: it cannot go in place.
    uiNewSize = m_uiBlockSize;
  }
  if (uiNewSize > uiOldSize) {
    if (uiOldSize + btBytesAvail(pStack->pucBlk) < uiNewSize) {
      if (bOldLast) {
        return replaceByInsert(puiKeyLen, pucData, uiDataLen, uiOADataLen, ucFlags, pui32ChildAddr,
                               puiCounts, ppucRemaining, puiRemaining, peAction);
      }
      return replaceMultiples(m_ucUpdKey, *puiKeyLen, pucData, uiDataLen, ppucRemaining,
                              puiRemaining, peAction);
    }
    if ((rc = remove(pStack, false)) != TK_OK) {
      return rc;
    }
    if (btHeapSize(pStack->pucBlk) != btBytesAvail(pStack->pucBlk) &&
        btHeapSize(pStack->pucBlk) < uiNewSize + 2 && (rc = defragStack(pStack)) != TK_OK) {
      return rc;
    }
    // The entry buffer still holds the new entry (defragmenting uses the
    // copy buffer).
    if ((rc = imgInsert(pStack->pucBlk, pStack->uiCurOffset, m_pucTempBlk, uiNewSize)) != TK_OK) {
      return rc;
    }
  } else {
    if ((rc = replace(pStack, m_pucTempBlk, uiNewSize)) != TK_OK) {
      return rc;
    }
  }
  if (bLeafData && (ucFlags & BTE_FIRST)) {
    m_ui32PrimaryBlkAddr = pStack->ui32BlkAddr;
    m_uiPrimaryOffset = pStack->uiCurOffset;
  }
  if (!bOldLast) {
    *peAction = UPD_LEVEL_DONE;
    return removeRemainingEntries(m_ucUpdKey, *puiKeyLen);
  }

  bool bRoot = (btTreeFlags(pStack->pucBlk) & BT_FLAG_ROOT) != 0;
  if (pStack->uiLevel > 0 && !bRoot) {
    if (pStack->uiCurOffset + 1 == btKeyCount(pStack->pucBlk)) {
      if ((rc = passUpLastKey(puiKeyLen, pui32ChildAddr, puiCounts)) != TK_OK) {
        return rc;
      }
      m_pStack++;
      *peAction = UPD_REPLACE;
      return TK_OK;
    }
    if (m_bCounts && (rc = updateCounts(pStack)) != TK_OK) {
      return rc;
    }
  }
  *peAction = UPD_LEVEL_DONE;
  return TK_OK;
}

RCODE F_Btree::replace(F_BTSK *pStack, const TKBYTE *pucEntry, TKUINT uiStoredSize) {
  RCODE rc;
  if ((rc = writableStackBlk(pStack)) != TK_OK) {
    return rc;
  }
  return btImgReplace(pStack->pucBlk, m_uiBlockSize, pStack->uiCurOffset, pucEntry, uiStoredSize);
}

// Removes the entry at the path's index; with bFreeDataOnly a data-only
// entry's chain is freed too.
RCODE F_Btree::remove(F_BTSK *pStack, bool bFreeDataOnly) {
  RCODE rc;
  if ((rc = writableStackBlk(pStack)) != TK_OK) {
    return rc;
  }
  TKBYTE *pucBlk = pStack->pucBlk;
  TKUINT uiKeyCount = btKeyCount(pucBlk);
  TKUINT uiIndex = pStack->uiCurOffset;
  if (!uiKeyCount || uiIndex >= uiKeyCount) {
    return TK_ERR_BTREE_ERROR;
  }
  const TKBYTE *pucEntry;
  if ((rc = stackEntry(pStack, uiIndex, &pucEntry)) != TK_OK) {
    return rc;
  }
  if (bFreeDataOnly && (rc = removeValueChain(pucBlk, pucEntry)) != TK_OK) {
    return rc;
  }
  return removeRange(pucBlk, uiIndex, uiIndex, false);
}

// ---------------------------------------------------------------------------
// Counts and deferred replacements
// ---------------------------------------------------------------------------

RCODE F_Btree::updateParentCounts(const TKBYTE *pucChildBlk, F_BTSK *pParent) {
  RCODE rc;
  if (!pParent->pSCache || btBlkType(pParent->pucBlk) != BLK_TYPE_BT_NON_LEAF_COUNTS) {
    return TK_OK;
  }
  TKUINT uiCount;
  if ((rc = countKeys(pucChildBlk, &uiCount)) != TK_OK) {
    return rc;
  }
  if ((rc = writableStackBlk(pParent)) != TK_OK) {
    return rc;
  }
  const TKBYTE *pucEntry;
  if ((rc = stackEntry(pParent, pParent->uiCurOffset, &pucEntry)) != TK_OK) {
    return rc;
  }
  btSetU32(const_cast<TKBYTE *>(pucEntry) + 4, static_cast<TKUINT32>(uiCount));
  return TK_OK;
}

// Counts along the path from a level up to the root: every parent entry
// gets its child's count, recomputed from the child block.
RCODE F_Btree::updateCounts(F_BTSK *pStack) {
  if (!m_bCounts) {
    return TK_OK;
  }
  for (; pStack->uiLevel < m_uiRootLevel; pStack++) {
    F_BTSK *pParent = pStack + 1;
    if (!pParent->ui32BlkAddr || !pStack->pucBlk) {
      break;
    }
    if (!pParent->pSCache) {
      F_CachedBlock *pBlk;
      RCODE rc = getTreeBlock(pParent->ui32BlkAddr, &pBlk);
      if (rc != TK_OK) {
        return rc;
      }
      pParent->pSCache = pBlk;
      pParent->pucBlk = pBlk->getBlockPtr();
      pParent->pucOffsetArray = pParent->pucBlk + btArrayStart(pParent->pucBlk);
    }
    RCODE rc = updateParentCounts(pStack->pucBlk, pParent);
    if (rc != TK_OK) {
      return rc;
    }
  }
  return TK_OK;
}

RCODE F_Btree::saveReplaceInfo(const TKBYTE *pucNewKey, TKUINT uiNewKeyLen) {
  RCODE rc;
  F_BTSK *pStack = m_pStack;
  F_BTSK *pParent = pStack + 1;
  if (m_uiReplaceLevels + 1 >= BT_MAX_REPLACE_RECORDS || !m_pReplaceStruct ||
      pStack->uiLevel >= m_uiRootLevel || !pParent->pucBlk || uiNewKeyLen > BT_MAX_KEY_SIZE) {
    return TK_ERR_BTREE_ERROR;
  }
  const TKBYTE *pucEntry;
  if ((rc = stackEntry(pParent, pParent->uiCurOffset, &pucEntry)) != TK_OK) {
    return rc;
  }
  const TKBYTE *pucKey;
  TKUINT uiKeyLen = btEntryKeyLength(pucEntry, btBlkType(pParent->pucBlk), &pucKey);
  if (uiKeyLen > BT_MAX_KEY_SIZE) {
    return TK_ERR_BTREE_ERROR;
  }
  BTREE_REPLACE_STRUCT *pRec = &m_pReplaceStruct[m_uiReplaceLevels];
  pRec->uiParentLevel = pParent->uiLevel;
  pRec->uiParentKeyLen = uiKeyLen;
  if (uiKeyLen) {
    memcpy(pRec->pucParentKey, pucKey, uiKeyLen);
  }
  pRec->ui32ParentChildBlkAddr = btChildBlkAddr(pucEntry);
  pRec->uiNewKeyLen = uiNewKeyLen;
  if (uiNewKeyLen) {
    memmove(pRec->pucNewKey, pucNewKey, uiNewKeyLen);
  }
  pRec->ui32ChildBlkAddr = pStack->ui32BlkAddr;
  pRec->uiCounts = 0;
  if (m_bCounts && (rc = countKeys(pStack->pucBlk, &pRec->uiCounts)) != TK_OK) {
    return rc;
  }
  pRec->pPrev = m_pReplaceInfo;
  m_pReplaceInfo = pRec;
  m_uiReplaceLevels++;
  return TK_OK;
}

RCODE F_Btree::restoreReplaceInfo(TKUINT *puiKeyLen, TKUINT32 *pui32ChildAddr, TKUINT *puiCounts) {
  RCODE rc;
  BTREE_REPLACE_STRUCT *pRec = m_pReplaceInfo;
  if (!pRec || pRec->uiParentLevel > m_uiRootLevel) {
    return TK_ERR_BTREE_ERROR;
  }
  // Down to the record's parent level only.
  TKUINT uiSavedLimit = m_uiSearchLevel;
  m_uiSearchLevel = m_uiRootLevel - pRec->uiParentLevel;
  rc = findEntry(pRec->pucParentKey, pRec->uiParentKeyLen, MATCH_EXACT, nullptr, nullptr, nullptr);
  m_uiSearchLevel = uiSavedLimit;
  if (rc != TK_OK && rc != TK_ERR_NOT_FOUND && rc != TK_ERR_EOF) {
    return rc;
  }
  if (!m_bStackSetup || m_pStack->uiLevel != pRec->uiParentLevel) {
    return TK_ERR_BTREE_ERROR;
  }
  // Entries keyed like the parent may run on into later blocks of the
  // level; blocks that link in a loop would keep the look going.
  F_BtChainGuard guard;
  for (;;) {
    if (guard.at(m_pStack->ui32BlkAddr)) {
      return walkStopped("the look for a parent entry", m_pStack->ui32BlkAddr);
    }
    const TKBYTE *pucEntry;
    if ((rc = stackEntry(m_pStack, m_pStack->uiCurOffset, &pucEntry)) != TK_OK) {
      return rc;
    }
    const TKBYTE *pucKey;
    TKUINT uiKeyLen = btEntryKeyLength(pucEntry, btBlkType(m_pStack->pucBlk), &pucKey);
    if (uiKeyLen != pRec->uiParentKeyLen ||
        (uiKeyLen && memcmp(pucKey, pRec->pucParentKey, uiKeyLen))) {
      return TK_ERR_BTREE_ERROR;
    }
    if (btChildBlkAddr(pucEntry) == pRec->ui32ParentChildBlkAddr) {
      break;
    }
    if ((rc = moveStackToNext(nullptr)) != TK_OK) {
      return rc == TK_ERR_EOF ? TK_ERR_BTREE_ERROR : rc;
    }
  }
  if (pRec->uiNewKeyLen) {
    memcpy(m_ucUpdKey, pRec->pucNewKey, pRec->uiNewKeyLen);
  }
  *puiKeyLen = pRec->uiNewKeyLen;
  *pui32ChildAddr = pRec->ui32ChildBlkAddr;
  *puiCounts = 0;
  if (m_bCounts) {
    // From the child as it is now, not as it was when the record was made.
    F_CachedBlock *pChild;
    if ((rc = getTreeBlock(pRec->ui32ChildBlkAddr, &pChild)) != TK_OK) {
      return rc;
    }
    rc = countKeys(pChild->getBlockPtr(), puiCounts);
    ScaReleaseCache(pChild, false);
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
