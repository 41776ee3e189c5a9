// B-tree check: walks every level of an open tree and reports the first
// structural finding in a fixed record.
#include "ambrox/storage/btree.h"

namespace {

// Holds one block of the cache for the length of a scope.
class BlockHold {
public:
  BlockHold() : m_pSCache(nullptr) {}
  ~BlockHold() { reset(nullptr); }
  BlockHold(const BlockHold &) = delete;
  BlockHold &operator=(const BlockHold &) = delete;
  void reset(F_CachedBlock *pSCache) {
    if (m_pSCache) {
      ScaReleaseCache(m_pSCache, false);
    }
    m_pSCache = pSCache;
  }
  F_CachedBlock *get() const { return m_pSCache; }
  // Gives the held use to the caller.
  F_CachedBlock *take() {
    F_CachedBlock *pSCache = m_pSCache;
    m_pSCache = nullptr;
    return pSCache;
  }
  TKBYTE *blk() const { return m_pSCache->getBlockPtr(); }

private:
  F_CachedBlock *m_pSCache;
};

RCODE finding(BTREE_ERR_STRUCT *pErr, TKUINT32 ui32Type, TKUINT64 ui64BlkAddr, RCODE rc) {
  pErr->ui32Type = ui32Type;
  pErr->ui64BlkAddr = ui64BlkAddr;
  return rc;
}

RCODE blockDamage(BTREE_ERR_STRUCT *pErr, TKUINT32 ui32BlkAddr) {
  f_snprintf(pErr->szMsg, sizeof(pErr->szMsg), BT_CHECK_MSG_BLOCK_DAMAGE, ui32BlkAddr);
  return finding(pErr, BT_CHECK_BLOCK_DAMAGE, ui32BlkAddr, TK_ERR_BTREE_ERROR);
}

RCODE readFailed(BTREE_ERR_STRUCT *pErr, TKUINT32 ui32BlkAddr, RCODE rc) {
  f_snprintf(pErr->szMsg, sizeof(pErr->szMsg), BT_CHECK_MSG_READ_FAILED, ui32BlkAddr);
  return finding(pErr, BT_CHECK_READ_FAILED, ui32BlkAddr, rc);
}

} // namespace

RCODE F_Btree::verifyDOBlkChain(TKUINT32 ui32DOAddr, TKUINT uiDataLength,
                                BTREE_ERR_STRUCT *pErrStruct) {
  BTREE_LEVEL_STATS &stats = pErrStruct->LevelStats[pErrStruct->ui64NumLevels - 1];
  TKUINT32 ui32Addr = ui32DOAddr;
  TKUINT32 ui32Prev = 0;
  TKUINT64 ui64Total = 0;
  BlockHold hold;
  while (ui32Addr) {
    F_CachedBlock *pSCache = nullptr;
    RCODE rc;
    stats.ui64DOBlkCount++;
    if ((rc = m_pDb->getDatabase()->getBlock(m_pDb, m_pLFile, ui32Addr, nullptr, &pSCache)) !=
        TK_OK) {
      return readFailed(pErrStruct, ui32Addr, rc);
    }
    hold.reset(pSCache);
    TKBYTE *pucBlk = hold.blk();
    if (btBlkType(pucBlk) != BLK_TYPE_DATA_ONLY) {
      f_snprintf(pErrStruct->szMsg, sizeof(pErrStruct->szMsg), BT_CHECK_MSG_DO_CHAIN, ui32DOAddr);
      return finding(pErrStruct, BT_CHECK_DO_BLK_TYPE, ui32Addr, TK_ERR_BTREE_ERROR);
    }
    TKUINT uiValueBytes;
    if (btCheckDataOnlyBlk(pucBlk, m_uiBlockSize, !ui32Prev, &uiValueBytes, nullptr) != TK_OK ||
        btPrevBlk(pucBlk) != ui32Prev) {
      return blockDamage(pErrStruct, ui32Addr);
    }
    stats.ui64DOBytesUsed += m_uiBlockSize - btBytesAvail(pucBlk);
    ui64Total += uiValueBytes;
    // A chain longer than its value, or a block that adds nothing before
    // the end, is broken; stopping here also ends a chain that loops.
    if (ui64Total > uiDataLength || (!uiValueBytes && btNextBlk(pucBlk))) {
      break;
    }
    ui32Prev = ui32Addr;
    ui32Addr = btNextBlk(pucBlk);
  }
  if (ui64Total != uiDataLength) {
    f_snprintf(pErrStruct->szMsg, sizeof(pErrStruct->szMsg), BT_CHECK_MSG_DO_CHAIN, ui32DOAddr);
    return finding(pErrStruct, BT_CHECK_DO_CHAIN_LEN, ui32DOAddr, TK_ERR_BTREE_ERROR);
  }
  return TK_OK;
}

RCODE F_Btree::checkLevel(TKUINT32 ui32FirstBlk, TKUINT uiLevelIndex, BTREE_ERR_STRUCT *pErr,
                          TKUINT32 *pui32NextLevelBlk) {
  BTREE_LEVEL_STATS &stats = pErr->LevelStats[uiLevelIndex];
  BlockHold prevHold; // the previous block, whose last key the next block compares with
  BlockHold hold;
  TKUINT32 ui32Addr = ui32FirstBlk;
  TKUINT32 ui32PrevAddr = 0;
  TKUINT uiLevel = 0;
  *pui32NextLevelBlk = 0;
  while (ui32Addr) {
    F_CachedBlock *pSCache = nullptr;
    RCODE rc;
    if ((rc = m_pDb->getDatabase()->getBlock(m_pDb, m_pLFile, ui32Addr, nullptr, &pSCache)) !=
        TK_OK) {
      return readFailed(pErr, ui32Addr, rc);
    }
    hold.reset(pSCache);
    TKBYTE *pucBlk = hold.blk();
    TKUINT uiKeyCount = btKeyCount(pucBlk);
    if (btCheckEntries(pucBlk, m_uiBlockSize) != TK_OK || btPrevBlk(pucBlk) != ui32PrevAddr ||
        !uiKeyCount || (ui32PrevAddr && btLevel(pucBlk) != uiLevel)) {
      return blockDamage(pErr, ui32Addr);
    }
    uiLevel = btLevel(pucBlk);
    TKUINT uiType = btBlkType(pucBlk);
    TKUINT uiAvail = btBytesAvail(pucBlk);
    bool bLastBlk = !btNextBlk(pucBlk);

    pErr->ui64AvgFreeSpace =
        pErr->ui64NumBlocks * pErr->ui64AvgFreeSpace / (pErr->ui64NumBlocks + 1) +
        uiAvail / (pErr->ui64NumBlocks + 1);
    pErr->ui64NumBlocks++;
    pErr->ui64FreeSpace += uiAvail;
    stats.ui64BlkCount++;
    stats.ui64BytesUsed += m_uiBlockSize - uiAvail;

    const TKBYTE *pucPrevKey = nullptr;
    TKUINT uiPrevKeyLen = 0;
    if (prevHold.get()) {
      TKBYTE *pucPrevBlk = prevHold.blk();
      uiPrevKeyLen = btEntryKeyLength(btEntryPtr(pucPrevBlk, btKeyCount(pucPrevBlk) - 1),
                                      btBlkType(pucPrevBlk), &pucPrevKey);
    }
    for (TKUINT uiLoop = 0; uiLoop < uiKeyCount; uiLoop++) {
      const TKBYTE *pucEntry = btEntryPtr(pucBlk, uiLoop);
      const TKBYTE *pucKey;
      TKUINT uiKeyLen = btEntryKeyLength(pucEntry, uiType, &pucKey);
      if (uiType != BLK_TYPE_BT_LEAF_DATA || (pucEntry[0] & BTE_FIRST)) {
        stats.ui64FirstKeyCount++;
      }
      if (bLastBlk && uiLoop == uiKeyCount - 1) {
        if (!btIsEndMarker(pucEntry, uiType)) {
          f_snprintf(pErr->szMsg, sizeof(pErr->szMsg), BT_CHECK_MSG_END_MARKER,
                     static_cast<unsigned>(uiLoop));
          return finding(pErr, BT_CHECK_END_MARKER, ui32Addr, TK_ERR_BTREE_ERROR);
        }
      } else if (pucPrevKey) {
        TKINT iCmp;
        if ((rc = compareKeys(pucPrevKey, uiPrevKeyLen, pucKey, uiKeyLen, &iCmp)) != TK_OK) {
          return finding(pErr, 0, ui32Addr, rc);
        }
        if (iCmp > 0) {
          f_snprintf(pErr->szMsg, sizeof(pErr->szMsg), BT_CHECK_MSG_KEY_ORDER,
                     static_cast<unsigned>(uiLoop));
          return finding(pErr, BT_CHECK_KEY_ORDER, ui32Addr, TK_ERR_BTREE_ERROR);
        }
      }
      pucPrevKey = pucKey;
      uiPrevKeyLen = uiKeyLen;
    }
    pErr->ui64NumKeys += uiKeyCount;
    stats.ui64KeyCount += uiKeyCount;

    if (uiType == BLK_TYPE_BT_LEAF_DATA) {
      for (TKUINT uiLoop = 0; uiLoop < uiKeyCount; uiLoop++) {
        const TKBYTE *pucEntry = btEntryPtr(pucBlk, uiLoop);
        if (!(pucEntry[0] & BTE_DATA_ONLY)) {
          continue;
        }
        TKBYTE ucAddr[4];
        TKUINT uiLen;
        if ((rc = btGetEntryData(pucEntry, ucAddr, sizeof(ucAddr), &uiLen)) != TK_OK ||
            uiLen != sizeof(ucAddr)) {
          f_snprintf(pErr->szMsg, sizeof(pErr->szMsg), BT_CHECK_MSG_DO_ADDR);
          return finding(pErr, BT_CHECK_DO_ADDR, ui32Addr, rc != TK_OK ? rc : TK_ERR_BTREE_ERROR);
        }
        if (!(pucEntry[0] & BTE_OVERALL_LEN)) {
          f_snprintf(pErr->szMsg, sizeof(pErr->szMsg), BT_CHECK_MSG_NO_OVERALL_LEN);
          return finding(pErr, BT_CHECK_NO_OVERALL_LEN, ui32Addr, TK_ERR_BTREE_ERROR);
        }
        TKUINT uiOverall;
        btGetEntryDataLength(pucEntry, nullptr, &uiOverall, nullptr);
        if ((rc = verifyDOBlkChain(btGetU32(ucAddr), uiOverall, pErr)) != TK_OK) {
          return rc;
        }
      }
    } else if (!btIsLeafType(uiType)) {
      for (TKUINT uiLoop = 0; uiLoop < uiKeyCount; uiLoop++) {
        TKUINT32 ui32Child = btChildBlkAddr(btEntryPtr(pucBlk, uiLoop));
        F_CachedBlock *pChild = nullptr;
        if ((rc = m_pDb->getDatabase()->getBlock(m_pDb, m_pLFile, ui32Child, nullptr, &pChild)) !=
            TK_OK) {
          return readFailed(pErr, ui32Child, rc);
        }
        bool bLevelOk = btIsTreeType(btBlkType(pChild->getBlockPtr())) &&
                        btLevel(pChild->getBlockPtr()) + 1 == uiLevel;
        ScaReleaseCache(pChild, false);
        if (!bLevelOk) {
          return blockDamage(pErr, ui32Child);
        }
        if (ui32PrevAddr == 0 && uiLoop == 0) {
          *pui32NextLevelBlk = ui32Child;
        }
      }
    }
    ui32PrevAddr = ui32Addr;
    ui32Addr = btNextBlk(pucBlk);
    if (ui32Addr == ui32PrevAddr) {
      return blockDamage(pErr, ui32Addr);
    }
    prevHold.reset(hold.take());
  }
  return TK_OK;
}

RCODE F_Btree::verifyCounts(BTREE_ERR_STRUCT *pErrStruct) {
  TKUINT32 ui32LevelBlk = m_pLFile->ui32RootBlkAddr;
  BlockHold hold;
  for (TKUINT uiDepth = 0; ui32LevelBlk && uiDepth < BT_MAX_LEVELS; uiDepth++) {
    TKUINT32 ui32Addr = ui32LevelBlk;
    ui32LevelBlk = 0;
    while (ui32Addr) {
      F_CachedBlock *pSCache = nullptr;
      RCODE rc;
      if ((rc = getTreeBlock(ui32Addr, &pSCache)) != TK_OK) {
        return rc == TK_ERR_BTREE_ERROR ? blockDamage(pErrStruct, ui32Addr)
                                        : readFailed(pErrStruct, ui32Addr, rc);
      }
      hold.reset(pSCache);
      TKBYTE *pucBlk = hold.blk();
      if (btBlkType(pucBlk) != BLK_TYPE_BT_NON_LEAF_COUNTS) {
        return TK_OK;
      }
      for (TKUINT uiLoop = 0; uiLoop < btKeyCount(pucBlk); uiLoop++) {
        const TKBYTE *pucEntry;
        if (btGetCheckedEntry(pucBlk, m_uiBlockSize, uiLoop, &pucEntry) != TK_OK) {
          return blockDamage(pErrStruct, ui32Addr);
        }
        TKUINT32 ui32Child = btChildBlkAddr(pucEntry);
        if (!ui32LevelBlk) {
          ui32LevelBlk = ui32Child;
        }
        F_CachedBlock *pChild = nullptr;
        if ((rc = getTreeBlock(ui32Child, &pChild)) != TK_OK) {
          return rc == TK_ERR_BTREE_ERROR ? blockDamage(pErrStruct, ui32Child)
                                          : readFailed(pErrStruct, ui32Child, rc);
        }
        TKUINT uiCounted = 0;
        rc = countKeys(pChild->getBlockPtr(), &uiCounted);
        ScaReleaseCache(pChild, false);
        if (rc != TK_OK) {
          return blockDamage(pErrStruct, ui32Child);
        }
        if (uiCounted != btEntryCount(pucEntry)) {
          f_snprintf(pErrStruct->szMsg, sizeof(pErrStruct->szMsg), BT_CHECK_MSG_COUNTS,
                     static_cast<int>(btEntryCount(pucEntry)), static_cast<int>(uiCounted));
          return finding(pErrStruct, BT_CHECK_COUNTS, ui32Child, TK_ERR_BTREE_ERROR);
        }
      }
      TKUINT32 ui32Next = btNextBlk(pucBlk);
      if (ui32Next == ui32Addr) {
        return blockDamage(pErrStruct, ui32Addr);
      }
      ui32Addr = ui32Next;
    }
  }
  return TK_OK;
}

RCODE F_Btree::btCheck(BTREE_ERR_STRUCT *pErrStruct) {
  if (!m_bOpened) {
    return TK_ERR_BTREE_BAD_STATE;
  }
  if (!m_bTempDb && m_pDb->getTransType() == AMBX_NO_TRANS) {
    return DB_ERR_NO_TRANS_ACTIVE;
  }
  BTREE_ERR_STRUCT err;
  memset(&err, 0, sizeof(err));
  err.ui64BlockSize = m_uiBlockSize;
  RCODE rc = TK_OK;
  TKUINT32 ui32LevelBlk = m_pLFile->ui32RootBlkAddr;
  TKUINT uiLevelIndex = 0;
  while (ui32LevelBlk) {
    if (uiLevelIndex >= BT_MAX_LEVELS) {
      rc = blockDamage(&err, ui32LevelBlk);
      break;
    }
    err.ui64NumLevels++;
    TKUINT32 ui32Next;
    if ((rc = checkLevel(ui32LevelBlk, uiLevelIndex, &err, &ui32Next)) != TK_OK) {
      break;
    }
    ui32LevelBlk = ui32Next;
    uiLevelIndex++;
  }
  if (rc == TK_OK && m_bCounts) {
    rc = verifyCounts(&err);
  }
  releaseBlocks(false);
  *pErrStruct = err;
  return rc;
}

RCODE F_Btree::checkDownLinksBlk(TKUINT32 ui32BlkAddr, TKUINT uiParentLevel, TKUINT uiDepth) {
  F_CachedBlock *pSCache;
  RCODE rc = getTreeBlock(ui32BlkAddr, &pSCache);
  if (rc != TK_OK) {
    return rc;
  }
  BlockHold hold;
  hold.reset(pSCache);
  TKBYTE *pucBlk = hold.blk();
  TKUINT uiType = btBlkType(pucBlk);
  if (uiDepth && btLevel(pucBlk) + 1 != uiParentLevel) {
    return TK_ERR_BTREE_ERROR;
  }
  if (btIsLeafType(uiType)) {
    return TK_OK;
  }
  for (TKUINT uiLoop = 0; uiLoop < btKeyCount(pucBlk); uiLoop++) {
    const TKBYTE *pucEntry;
    const TKBYTE *pucKey;
    if ((rc = btGetCheckedEntry(pucBlk, m_uiBlockSize, uiLoop, &pucEntry)) != TK_OK) {
      return rc;
    }
    TKUINT uiKeyLen = btEntryKeyLength(pucEntry, uiType, &pucKey);
    F_CachedBlock *pChild;
    TKUINT32 ui32Child = btChildBlkAddr(pucEntry);
    if ((rc = getTreeBlock(ui32Child, &pChild)) != TK_OK) {
      return rc;
    }
    TKBYTE *pucChild = pChild->getBlockPtr();
    TKUINT uiChildCount = btKeyCount(pucChild);
    const TKBYTE *pucChildEntry;
    const TKBYTE *pucChildKey = nullptr;
    TKUINT uiChildKeyLen = 0;
    if (!uiChildCount || btLevel(pucChild) + 1 != btLevel(pucBlk) ||
        (rc = btGetCheckedEntry(pucChild, m_uiBlockSize, uiChildCount - 1, &pucChildEntry)) !=
            TK_OK) {
      ScaReleaseCache(pChild, false);
      return TK_ERR_BTREE_ERROR;
    }
    uiChildKeyLen = btEntryKeyLength(pucChildEntry, btBlkType(pucChild), &pucChildKey);
    bool bSame = uiChildKeyLen == uiKeyLen && (!uiKeyLen || !memcmp(pucChildKey, pucKey, uiKeyLen));
    bool bRecurse = !btIsLeafType(btBlkType(pucChild));
    ScaReleaseCache(pChild, false);
    if (!bSame) {
      return TK_ERR_BTREE_ERROR;
    }
    if (bRecurse && (rc = checkDownLinksBlk(ui32Child, btLevel(pucBlk), uiDepth + 1)) != TK_OK) {
      return rc;
    }
  }
  return TK_OK;
}

RCODE F_Btree::checkDownLinks() {
  if (!m_bOpened) {
    return TK_ERR_BTREE_BAD_STATE;
  }
  return checkDownLinksBlk(m_pLFile->ui32RootBlkAddr, 0, 0);
}
