// Toolkit B-tree check: walks every level of the tree and reports the
// first structural finding in a fixed record.
#include "umbo/base/log.h"
#include "umbo/btree/btree.h"

namespace {

// Records where and what, and passes rc through so that a caller can record and return in one
// statement. The message text is separate: callers that have one format it into szMsg first.
RCODE finding(BTREE_ERR_STRUCT *pErr, TKUINT32 ui32Type, TKUINT64 ui64BlkAddr, RCODE rc) {
  pErr->ui32Type = ui32Type;
  pErr->ui64BlkAddr = ui64BlkAddr;
  return rc;
}

RCODE blockDamage(BTREE_ERR_STRUCT *pErr, TKUINT32 ui32BlkAddr) {
  f_snprintf(pErr->szMsg, sizeof(pErr->szMsg), BT_CHECK_MSG_BLOCK_DAMAGE, ui32BlkAddr);
  return finding(pErr, BT_CHECK_BLOCK_DAMAGE, ui32BlkAddr, TK_ERR_BTREE_ERROR);
}

// Unlike blockDamage, this keeps the status of the failed read, so the caller of the check can
// tell an unreadable block from a malformed one.
RCODE readFailed(BTREE_ERR_STRUCT *pErr, TKUINT32 ui32BlkAddr, RCODE rc) {
  f_snprintf(pErr->szMsg, sizeof(pErr->szMsg), BT_CHECK_MSG_READ_FAILED, ui32BlkAddr);
  return finding(pErr, BT_CHECK_READ_FAILED, ui32BlkAddr, rc);
}

} // namespace

// Follows the chain of data-only blocks that holds one value and compares the sum of their value
// bytes with the overall length stored in the leaf entry. A value of 250 bytes held as 100, 100
// and 50 passes; if the chain ends after 200 it is reported under its first block's address.
RCODE F_ToolkitBtree::verifyDOBlkChain(TKUINT32 ui32DOAddr, TKUINT uiDataLength,
                                       BTREE_ERR_STRUCT *pErr) {
  // The blocks are charged to the level being walked. This needs btCheck to have raised
  // ui64NumLevels before checkLevel runs, as the index would otherwise be off by one, or wrap at
  // zero.
  BTREE_LEVEL_STATS &stats = pErr->LevelStats[pErr->ui64NumLevels - 1];
  TKUINT32 ui32Addr = ui32DOAddr;
  TKUINT32 ui32Prev = 0;
  TKUINT64 ui64Total = 0;
  F_BtChainGuard guard;
  while (ui32Addr) {
    BlkRef ref;
    RCODE rc;
    if (guard.visit(ui32Addr)) {
      return blockDamage(pErr, ui32Addr);
    }
    // Counted before the read, so a block that cannot be read is still in the count.
    stats.ui64DOBlkCount++;
    if ((rc = getBlk(ui32Addr, &ref)) != TK_OK) {
      // Named by the chain's first block; the check cannot vouch for the
      // tree past a block it could not read.
      return readFailed(pErr, ui32DOAddr, rc);
    }
    const TKBYTE *pucBlk = ref.pucBlk;
    if (btBlkType(pucBlk) != BLK_TYPE_DATA_ONLY) {
      releaseBlk(&ref);
      f_snprintf(pErr->szMsg, sizeof(pErr->szMsg), BT_CHECK_MSG_DO_CHAIN, ui32DOAddr);
      return finding(pErr, BT_CHECK_DO_BLK_TYPE, ui32DOAddr, TK_ERR_BTREE_ERROR);
    }
    TKUINT uiValueBytes;
    // A zero ui32Prev marks the first block of the chain, which the block check is told about and
    // whose back link must be 0. Every later block must link back to the one just left.
    if (btCheckDataOnlyBlk(pucBlk, m_uiBlockSize, !ui32Prev, &uiValueBytes, nullptr) != TK_OK ||
        btPrevBlk(pucBlk) != ui32Prev) {
      releaseBlk(&ref);
      return blockDamage(pErr, ui32Addr);
    }
    stats.ui64DOBytesUsed += m_uiBlockSize - btBytesAvail(pucBlk);
    ui64Total += uiValueBytes;
    // The link is taken out before the release, since the buffer is only sure to live while the
    // reference is held.
    TKUINT32 ui32Next = btNextBlk(pucBlk);
    releaseBlk(&ref);
    // A chain longer than its value, or a block that adds nothing before
    // the end, is broken; stopping here also ends a chain that loops.
    if (ui64Total > uiDataLength || (!uiValueBytes && ui32Next)) {
      break;
    }
    ui32Prev = ui32Addr;
    ui32Addr = ui32Next;
  }
  if (ui64Total != uiDataLength) {
    f_snprintf(pErr->szMsg, sizeof(pErr->szMsg), BT_CHECK_MSG_DO_CHAIN, ui32DOAddr);
    return finding(pErr, BT_CHECK_DO_CHAIN_LEN, ui32DOAddr, TK_ERR_BTREE_ERROR);
  }
  return TK_OK;
}

// Walks one level from left to right along the next links, checking each block, the key order
// within and across blocks, and what the entries refer to: data-only chains from leaves, child
// blocks from non-leaf entries. It adds to the statistics as it goes and stops at the first
// finding. The address of the level below comes back in *pui32NextLevelBlk, or 0 when this is a
// leaf level.
RCODE F_ToolkitBtree::checkLevel(TKUINT32 ui32FirstBlk, TKUINT uiLevelIndex, BTREE_ERR_STRUCT *pErr,
                                 TKUINT32 *pui32NextLevelBlk) {
  BTREE_LEVEL_STATS &stats = pErr->LevelStats[uiLevelIndex];
  BlkRef prevRef; // the previous block, whose last key the next block compares with
  BlkRef ref;
  TKUINT32 ui32Addr = ui32FirstBlk;
  TKUINT32 ui32PrevAddr = 0;
  TKUINT uiLevel = 0;
  RCODE rc = TK_OK;
  F_BtChainGuard guard;
  *pui32NextLevelBlk = 0;
  while (ui32Addr) {
    if (guard.visit(ui32Addr)) {
      rc = blockDamage(pErr, ui32Addr);
      goto Exit;
    }
    if ((rc = getBlk(ui32Addr, &ref)) != TK_OK) {
      rc = readFailed(pErr, ui32Addr, rc);
      goto Exit;
    }
    const TKBYTE *pucBlk = ref.pucBlk;
    TKUINT uiKeyCount = btKeyCount(pucBlk);
    // The first block sets the level number and the others must match it. An empty block counts as
    // damage, which also keeps the "key count - 1" used on the previous block from wrapping below
    // zero.
    if (btCheckEntries(pucBlk, m_uiBlockSize) != TK_OK || btPrevBlk(pucBlk) != ui32PrevAddr ||
        !uiKeyCount || (ui32PrevAddr && btLevel(pucBlk) != uiLevel)) {
      rc = blockDamage(pErr, ui32Addr);
      goto Exit;
    }
    uiLevel = btLevel(pucBlk);
    TKUINT uiType = btBlkType(pucBlk);
    TKUINT uiAvail = btBytesAvail(pucBlk);
    bool bLastBlk = !btNextBlk(pucBlk);

    // Running mean, computed before ui64NumBlocks is raised. Both divisions round down: blocks
    // with 100 and then 201 free bytes give 100, then 50 + 100 = 150.
    pErr->ui64AvgFreeSpace =
        pErr->ui64NumBlocks * pErr->ui64AvgFreeSpace / (pErr->ui64NumBlocks + 1) +
        uiAvail / (pErr->ui64NumBlocks + 1);
    pErr->ui64NumBlocks++;
    pErr->ui64FreeSpace += uiAvail;
    stats.ui64BlkCount++;
    stats.ui64BytesUsed += m_uiBlockSize - uiAvail;

    const TKBYTE *pucPrevKey = nullptr;
    TKUINT uiPrevKeyLen = 0;
    // The comparison carries on across the block boundary, starting from the last key of the
    // previous block. prevRef holds its reference until this block is done, so the key's bytes
    // stay in memory.
    if (prevRef.pBlock) {
      const TKBYTE *pucPrevBlk = prevRef.pucBlk;
      uiPrevKeyLen = btEntryKeyLength(btEntryPtr(pucPrevBlk, btKeyCount(pucPrevBlk) - 1),
                                      btBlkType(pucPrevBlk), &pucPrevKey);
    }
    for (TKUINT uiLoop = 0; uiLoop < uiKeyCount; uiLoop++) {
      const TKBYTE *pucEntry = btEntryPtr(pucBlk, uiLoop);
      const TKBYTE *pucKey;
      TKUINT uiKeyLen = btEntryKeyLength(pucEntry, uiType, &pucKey);
      // In a leaf with data, a key's value may be spread over several entries, and only the one
      // flagged BTE_FIRST counts as a key here. In the other block types each entry counts.
      if (uiType != BLK_TYPE_BT_LEAF_DATA || (pucEntry[0] & BTE_FIRST)) {
        stats.ui64FirstKeyCount++;
      }
      // The very last entry of the level must be the end marker. It is tested for that instead of
      // being compared with the key before it.
      if (bLastBlk && uiLoop == uiKeyCount - 1) {
        if (!btIsEndMarker(pucEntry, uiType)) {
          f_snprintf(pErr->szMsg, sizeof(pErr->szMsg), BT_CHECK_MSG_END_MARKER,
                     static_cast<unsigned>(uiLoop));
          rc = finding(pErr, BT_CHECK_END_MARKER, ui32Addr, TK_ERR_BTREE_ERROR);
          goto Exit;
        }
      } else if (pucPrevKey) {
        TKINT iCmp;
        if ((rc = compareKeys(pucPrevKey, uiPrevKeyLen, pucKey, uiKeyLen, &iCmp)) != TK_OK) {
          // A failed comparison is no structural finding: it is recorded with type 0 and no
          // message, and keeps its own status.
          rc = finding(pErr, 0, ui32Addr, rc);
          goto Exit;
        }
        // Equal neighbours pass; only a previous key that sorts after this one is an error.
        if (iCmp > 0) {
          f_snprintf(pErr->szMsg, sizeof(pErr->szMsg), BT_CHECK_MSG_KEY_ORDER,
                     static_cast<unsigned>(uiLoop));
          rc = finding(pErr, BT_CHECK_KEY_ORDER, ui32Addr, TK_ERR_BTREE_ERROR);
          goto Exit;
        }
      }
      pucPrevKey = pucKey;
      uiPrevKeyLen = uiKeyLen;
    }
    pErr->ui64NumKeys += uiKeyCount;
    stats.ui64KeyCount += uiKeyCount;

    // Entry data is followed only after the whole block has passed the order check, so a key-order
    // finding is reported ahead of a broken chain in the same block.
    if (uiType == BLK_TYPE_BT_LEAF_DATA) {
      for (TKUINT uiLoop = 0; uiLoop < uiKeyCount; uiLoop++) {
        const TKBYTE *pucEntry = btEntryPtr(pucBlk, uiLoop);
        if (!(pucEntry[0] & BTE_DATA_ONLY)) {
          continue;
        }
        TKBYTE ucAddr[4];
        TKUINT uiLen;
        // A data-only entry must hold exactly a 4-byte block address. A wrong length that came
        // with a good status is turned into TK_ERR_BTREE_ERROR below, while a failed fetch keeps
        // its status.
        if ((rc = btGetEntryData(pucEntry, ucAddr, sizeof(ucAddr), &uiLen)) != TK_OK ||
            uiLen != sizeof(ucAddr)) {
          f_snprintf(pErr->szMsg, sizeof(pErr->szMsg), BT_CHECK_MSG_DO_ADDR);
          rc = finding(pErr, BT_CHECK_DO_ADDR, ui32Addr, rc != TK_OK ? rc : TK_ERR_BTREE_ERROR);
          goto Exit;
        }
        // Without the stored overall length there would be nothing to measure the chain against.
        if (!(pucEntry[0] & BTE_OVERALL_LEN)) {
          f_snprintf(pErr->szMsg, sizeof(pErr->szMsg), BT_CHECK_MSG_NO_OVERALL_LEN);
          rc = finding(pErr, BT_CHECK_NO_OVERALL_LEN, ui32Addr, TK_ERR_BTREE_ERROR);
          goto Exit;
        }
        TKUINT uiOverall;
        btGetEntryDataLength(pucEntry, nullptr, &uiOverall, nullptr);
        // The chain walk has already filled in the finding, so it is passed on as it is.
        if ((rc = verifyDOBlkChain(btGetU32(ucAddr), uiOverall, pErr)) != TK_OK) {
          goto Exit;
        }
      }
    } else if (!btIsLeafType(uiType)) {
      for (TKUINT uiLoop = 0; uiLoop < uiKeyCount; uiLoop++) {
        TKUINT32 ui32Child = btChildBlkAddr(btEntryPtr(pucBlk, uiLoop));
        BlkRef child;
        if ((rc = getBlk(ui32Child, &child)) != TK_OK) {
          rc = readFailed(pErr, ui32Child, rc);
          goto Exit;
        }
        // A child must be a tree block exactly one level lower: an entry in a level 2 block has to
        // lead to a level 1 block.
        bool bLevelOk =
            btIsTreeType(btBlkType(child.pucBlk)) && btLevel(child.pucBlk) + 1 == uiLevel;
        releaseBlk(&child);
        if (!bLevelOk) {
          rc = blockDamage(pErr, ui32Child);
          goto Exit;
        }
        // Only the first entry of the level's first block names the leftmost block below, where
        // the next checkLevel call starts.
        if (ui32PrevAddr == 0 && uiLoop == 0) {
          *pui32NextLevelBlk = ui32Child;
        }
      }
    }
    ui32PrevAddr = ui32Addr;
    ui32Addr = btNextBlk(pucBlk);
    // A block that names itself as its successor is caught here at once, before it can be counted
    // a second time.
    if (ui32Addr == ui32PrevAddr) {
      rc = blockDamage(pErr, ui32Addr);
      goto Exit;
    }
    releaseBlk(&prevRef);
    // The reference moves to prevRef. Clearing ref keeps the exit path from releasing the same
    // block twice.
    prevRef = ref;
    ref = BlkRef();
  }
Exit:
  // Each path ends here, with either reference possibly empty, so an error exit must come through
  // Exit and not return directly.
  releaseBlk(&ref);
  releaseBlk(&prevRef);
  return rc;
}

// Compares the count stored in each non-leaf entry with the keys counted in the child it names,
// one level at a time from the root. If an entry says 12 and its child holds 11, the finding names
// the child and the message gives both numbers. btCheck calls this only after the structural walk
// has succeeded.
RCODE F_ToolkitBtree::verifyCounts(BTREE_ERR_STRUCT *pErr) {
  TKUINT32 ui32LevelBlk = m_ui32RootBlkAddr;
  for (TKUINT uiDepth = 0; ui32LevelBlk && uiDepth < BT_MAX_LEVELS; uiDepth++) {
    TKUINT32 ui32Addr = ui32LevelBlk;
    F_BtChainGuard guard;
    ui32LevelBlk = 0;
    while (ui32Addr) {
      BlkRef ref;
      RCODE rc;
      if (guard.visit(ui32Addr)) {
        return blockDamage(pErr, ui32Addr);
      }
      if ((rc = getTreeBlock(ui32Addr, &ref)) != TK_OK) {
        // Damage seen by getTreeBlock becomes a block finding; other statuses are reported as
        // failed reads and kept.
        return rc == TK_ERR_BTREE_ERROR ? blockDamage(pErr, ui32Addr)
                                        : readFailed(pErr, ui32Addr, rc);
      }
      const TKBYTE *pucBlk = ref.pucBlk;
      // Only blocks of the counting type carry counts in their entries, so the first block of
      // another type, normally a leaf, ends the check with success.
      if (btBlkType(pucBlk) != BLK_TYPE_BT_NON_LEAF_COUNTS) {
        releaseBlk(&ref);
        return TK_OK;
      }
      for (TKUINT uiLoop = 0; uiLoop < btKeyCount(pucBlk); uiLoop++) {
        const TKBYTE *pucEntry;
        if (btGetCheckedEntry(pucBlk, m_uiBlockSize, uiLoop, &pucEntry) != TK_OK) {
          releaseBlk(&ref);
          return blockDamage(pErr, ui32Addr);
        }
        TKUINT32 ui32Child = btChildBlkAddr(pucEntry);
        // The first child met on this level is where the walk of the next level begins.
        if (!ui32LevelBlk) {
          ui32LevelBlk = ui32Child;
        }
        BlkRef child;
        if ((rc = getTreeBlock(ui32Child, &child)) != TK_OK) {
          releaseBlk(&ref);
          return rc == TK_ERR_BTREE_ERROR ? blockDamage(pErr, ui32Child)
                                          : readFailed(pErr, ui32Child, rc);
        }
        TKUINT uiCounted = 0;
        rc = btCountKeys(child.pucBlk, m_uiBlockSize, &uiCounted);
        releaseBlk(&child);
        // Both references must be given back on each way out of this loop; the child's is already
        // released before the status is looked at.
        if (rc != TK_OK) {
          releaseBlk(&ref);
          return blockDamage(pErr, ui32Child);
        }
        if (uiCounted != btEntryCount(pucEntry)) {
          f_snprintf(pErr->szMsg, sizeof(pErr->szMsg), BT_CHECK_MSG_COUNTS,
                     static_cast<int>(btEntryCount(pucEntry)), static_cast<int>(uiCounted));
          releaseBlk(&ref);
          return finding(pErr, BT_CHECK_COUNTS, ui32Child, TK_ERR_BTREE_ERROR);
        }
      }
      TKUINT32 ui32Next = btNextBlk(pucBlk);
      releaseBlk(&ref);
      if (ui32Next == ui32Addr) {
        return blockDamage(pErr, ui32Addr);
      }
      ui32Addr = ui32Next;
    }
  }
  return TK_OK;
}

// Gathers everything in a local record and copies it out at the end, on failure too, so the caller
// sees the statistics up to the point where the walk stopped. A tree that is not open gives
// success with only the block size filled in.
RCODE F_ToolkitBtree::btCheck(BTREE_ERR_STRUCT *pErrStruct) {
  BTREE_ERR_STRUCT err;
  memset(&err, 0, sizeof(err));
  err.ui64BlockSize = m_bOpened ? m_uiBlockSize : m_pBlockMgr->getBlockSize();
  RCODE rc = TK_OK;
  TKUINT32 ui32LevelBlk = m_bOpened ? m_ui32RootBlkAddr : 0;
  TKUINT uiLevelIndex = 0;
  while (ui32LevelBlk) {
    // Keeps the index within the per-level statistics, and ends a descent that never reaches a
    // leaf level.
    if (uiLevelIndex >= BT_MAX_LEVELS) {
      rc = blockDamage(&err, ui32LevelBlk);
      break;
    }
    // Raised before the call, because verifyDOBlkChain finds its statistics slot from this count.
    err.ui64NumLevels++;
    TKUINT32 ui32Next;
    if ((rc = checkLevel(ui32LevelBlk, uiLevelIndex, &err, &ui32Next)) != TK_OK) {
      break;
    }
    ui32LevelBlk = ui32Next;
    uiLevelIndex++;
  }
  // The count check relies on links and levels that checkLevel has found sound, so it is skipped
  // after a finding.
  if (rc == TK_OK && m_bCounts && m_bOpened) {
    rc = verifyCounts(&err);
  }
  *pErrStruct = err;
  return rc;
}

// Level by level: each non-leaf entry's child is the next block of the
// level below, in order, one level lower, ending with the key of the
// entry. A walk over the levels' links, linear in the number of blocks.
RCODE F_ToolkitBtree::checkDownLinks() {
  RCODE rc = checkOpen();
  if (rc != TK_OK) {
    return rc;
  }
  TKUINT32 ui32LevelFirst = m_ui32RootBlkAddr;
  for (TKUINT uiDepth = 0; ui32LevelFirst; uiDepth++) {
    if (uiDepth >= BT_MAX_LEVELS) {
      return TK_ERR_BTREE_ERROR;
    }
    BlkRef ref;
    TKUINT32 ui32Addr = ui32LevelFirst;
    // The child that the next entry has to name. It carries over from block to block of the level:
    // if the children are linked 5, 6, 7, the entries must name 5, 6, 7 in that order, wherever
    // the parent blocks divide them.
    TKUINT32 ui32ExpectChild = 0;
    F_BtChainGuard guard;
    ui32LevelFirst = 0;
    while (ui32Addr) {
      if (guard.visit(ui32Addr)) {
        return TK_ERR_BTREE_ERROR;
      }
      if ((rc = getTreeBlock(ui32Addr, &ref)) != TK_OK) {
        return rc;
      }
      const TKBYTE *pucBlk = ref.pucBlk;
      TKUINT uiType = btBlkType(pucBlk);
      // Leaves have no children, so reaching them means that each level above has passed. A tree
      // whose root is a leaf passes straight away.
      if (btIsLeafType(uiType)) {
        releaseBlk(&ref);
        return TK_OK;
      }
      for (TKUINT uiLoop = 0; uiLoop < btKeyCount(pucBlk) && rc == TK_OK; uiLoop++) {
        const TKBYTE *pucEntry;
        const TKBYTE *pucKey;
        if ((rc = btGetCheckedEntry(pucBlk, m_uiBlockSize, uiLoop, &pucEntry)) != TK_OK) {
          break;
        }
        TKUINT uiKeyLen = btEntryKeyLength(pucEntry, uiType, &pucKey);
        TKUINT32 ui32Child = btChildBlkAddr(pucEntry);
        if (!ui32LevelFirst) {
          ui32LevelFirst = ui32ExpectChild = ui32Child;
        }
        BlkRef child;
        // The order test comes first and leaves rc at TK_OK when it fails, which the next line
        // turns into TK_ERR_BTREE_ERROR. A failed read keeps its own status.
        if (ui32Child != ui32ExpectChild || (rc = getTreeBlock(ui32Child, &child)) != TK_OK) {
          rc = rc != TK_OK ? rc : TK_ERR_BTREE_ERROR;
          break;
        }
        const TKBYTE *pucChild = child.pucBlk;
        TKUINT uiChildCount = btKeyCount(pucChild);
        const TKBYTE *pucChildEntry;
        const TKBYTE *pucChildKey = nullptr;
        if (!uiChildCount || btLevel(pucChild) + 1 != btLevel(pucBlk) ||
            btGetCheckedEntry(pucChild, m_uiBlockSize, uiChildCount - 1, &pucChildEntry) != TK_OK) {
          releaseBlk(&child);
          rc = TK_ERR_BTREE_ERROR;
          break;
        }
        TKUINT uiChildKeyLen = btEntryKeyLength(pucChildEntry, btBlkType(pucChild), &pucChildKey);
        // Keys must match byte for byte, without compareKeys. A mismatch does not break out, so
        // the child is still released below and the loop condition then ends the loop.
        if (uiChildKeyLen != uiKeyLen || (uiKeyLen && memcmp(pucChildKey, pucKey, uiKeyLen))) {
          rc = TK_ERR_BTREE_ERROR;
        }
        ui32ExpectChild = btNextBlk(pucChild);
        releaseBlk(&child);
      }
      ui32Addr = btNextBlk(pucBlk);
      releaseBlk(&ref);
      if (rc != TK_OK) {
        return rc;
      }
    }
    // The level below ends with the last block named.
    if (ui32ExpectChild) {
      return TK_ERR_BTREE_ERROR;
    }
  }
  return TK_OK;
}
