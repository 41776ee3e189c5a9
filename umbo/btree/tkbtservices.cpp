// Toolkit B-tree whole-block services: moving a block to another address,
// finding each level's first block, freeing a level's chain and deleting a
// tree.
#include "umbo/btree/tkbtree.h"

namespace {

// Copies a block's contents into a move's target: links, bytes available,
// flags, type and everything after the 32-byte block header. The target's
// own address and bytes 12-27 stay.
void copyBlockInto(const TKBYTE *pucFrom, TKBYTE *pucTo, TKUINT uiBlkSize) {
  // One 8-byte copy carries both links, so it relies on the 4-byte next link directly following
  // the previous link.
  memcpy(pucTo + BLK_PREV_OFFSET, pucFrom + BLK_PREV_OFFSET, 8);
  memcpy(pucTo + BLK_BYTES_AVAIL_OFFSET, pucFrom + BLK_BYTES_AVAIL_OFFSET, 2);
  pucTo[BLK_FLAGS_OFFSET] = pucFrom[BLK_FLAGS_OFFSET];
  pucTo[BLK_TYPE_OFFSET] = pucFrom[BLK_TYPE_OFFSET];
  memcpy(pucTo + AMB_BLK_HDR_SIZE, pucFrom + AMB_BLK_HDR_SIZE, uiBlkSize - AMB_BLK_HDR_SIZE);
}

} // namespace

// Points a neighbour of a moved block at its new address.
RCODE F_ToolkitBtree::relinkNeighbour(TKUINT32 ui32Neighbour, bool bItsNext, TKUINT32 ui32From,
                                      TKUINT32 ui32To) {
  // Address 0 marks an end of the chain: there is no neighbour to change.
  if (!ui32Neighbour) {
    return TK_OK;
  }
  BlkRef nb;
  RCODE rc = getBlk(ui32Neighbour, &nb);
  if (rc != TK_OK) {
    return rc;
  }
  // The field is the neighbour's own: the block before the moved one has its next link changed,
  // the block after it has its previous link changed.
  TKUINT uiOffset = bItsNext ? BLK_NEXT_OFFSET : BLK_PREV_OFFSET;
  // A neighbour that does not point back at the old address shows a broken chain, so it is
  // reported before anything is written to it.
  if (btGetU32(nb.pucBlk + uiOffset) != ui32From) {
    releaseBlk(&nb);
    return BT_DAMAGE(ui32Neighbour);
  }
  // The link is written through nb.pucBlk as it stands after prepBlk, not through a pointer taken
  // before it.
  if ((rc = prepBlk(&nb)) == TK_OK) {
    btSetU32(nb.pucBlk + uiOffset, ui32To);
  }
  releaseBlk(&nb);
  return rc;
}

// The target of a move: a free block, made writable.
RCODE F_ToolkitBtree::getFreeTarget(TKUINT32 ui32To, BlkRef *pRef) {
  RCODE rc = getBlk(ui32To, pRef);
  if (rc != TK_OK) {
    return rc;
  }
  // The type check keeps a move from overwriting a block in use. On every failure here the
  // reference is given back, so the caller releases the target only after TK_OK.
  if (btBlkType(pRef->pucBlk) != BLK_TYPE_FREE) {
    releaseBlk(pRef);
    return BT_DAMAGE(ui32To);
  }
  if ((rc = prepBlk(pRef)) != TK_OK) {
    releaseBlk(pRef);
  }
  return rc;
}

// Works in two phases. The first reads the block, finds the path to it and checks root flag, level
// and parent entry without writing. The second copies the block, repoints both neighbours, then
// changes the one reference from above: the root address or the parent's child address. The source
// block is not freed here.
RCODE F_ToolkitBtree::moveBtreeBlock(TKUINT32 ui32FromAddr, TKUINT32 ui32ToAddr) {
  RCODE rc;
  TKBYTE ucKey[BT_MAX_KEY_SIZE];
  TKUINT uiKeyLen = 0;
  TKUINT uiLevel;
  TKUINT32 ui32Prev;
  TKUINT32 ui32Next;
  bool bRoot;
  BlkRef from;
  BlkRef to;
  SearchLevel *pStack;

  if ((rc = getTreeBlock(ui32FromAddr, &from)) != TK_OK) {
    return rc;
  }
  {
    const TKBYTE *pucBlk = from.pucBlk;
    TKUINT uiKeyCount = btKeyCount(pucBlk);
    const TKBYTE *pucLast;
    // The last key is what the search below uses to find the block, so an empty block cannot be
    // moved. Testing the count first also keeps uiKeyCount - 1 from wrapping.
    if (!uiKeyCount ||
        (rc = btGetCheckedEntry(pucBlk, m_uiBlockSize, uiKeyCount - 1, &pucLast)) != TK_OK) {
      releaseBlk(&from);
      return BT_DAMAGE(ui32FromAddr);
    }
    const TKBYTE *pucLastKey;
    uiKeyLen = btEntryKeyLength(pucLast, btBlkType(pucBlk), &pucLastKey);
    if (uiKeyLen > BT_MAX_KEY_SIZE) {
      releaseBlk(&from);
      return BT_DAMAGE(ui32FromAddr);
    }
    // The key is copied out because the block is released before the search that uses it.
    memcpy(ucKey, pucLastKey, uiKeyLen);
    uiLevel = btLevel(pucBlk);
    ui32Prev = btPrevBlk(pucBlk);
    ui32Next = btNextBlk(pucBlk);
    bRoot = (btTreeFlags(pucBlk) & BT_FLAG_ROOT) != 0;
  }
  releaseBlk(&from);
  // The root flag and the tree's root address must agree both ways: a flagged block elsewhere is
  // damage, and so is an unflagged one at the root address.
  if (bRoot != (ui32FromAddr == m_ui32RootBlkAddr)) {
    return BT_DAMAGE(ui32FromAddr);
  }

  // The path down to the block's level, and along it to the block: a block
  // holding only later pieces of a value ends with the same key as the
  // blocks before it.
  {
    BlkRef root;
    if ((rc = getTreeBlock(m_ui32RootBlkAddr, &root)) != TK_OK) {
      return rc;
    }
    TKUINT uiRootLevel = btLevel(root.pucBlk);
    releaseBlk(&root);
    if (uiLevel > uiRootLevel) {
      return BT_DAMAGE(ui32FromAddr);
    }
    TKUINT uiSavedLimit = m_uiSearchLevel;
    // The limit counts levels down from the root: with the root at level 3 and the block at level
    // 1 it is 2. It is put back before rc is looked at, so no return below leaves later searches
    // cut short.
    m_uiSearchLevel = uiRootLevel - uiLevel;
    // An empty last key belongs to the end marker, which is looked up with MATCH_INCL instead of
    // an exact match.
    rc = findEntry(ucKey, uiKeyLen, uiKeyLen ? MATCH_EXACT : MATCH_INCL, nullptr, nullptr, nullptr);
    m_uiSearchLevel = uiSavedLimit;
    if (rc != TK_OK && rc != TK_ERR_NOT_FOUND && rc != TK_ERR_EOF) {
      return rc;
    }
    if (!m_bStackSetup || m_pStack->uiLevel != uiLevel) {
      return BT_DAMAGE(ui32FromAddr);
    }
    pStack = m_pStack;
    F_BtChainGuard guard;
    // If blocks A, B and C all end with key K, the search may stop at A, and reaching C then takes
    // two steps. A block on the way that ends with another key means the run is over without the
    // block being found.
    while (pStack->ui32BlkAddr != ui32FromAddr) {
      const TKBYTE *pucEntryKey;
      TKUINT uiEntryKeyLen;
      if ((rc = stackEntryKey(pStack, btKeyCount(pStack->pucBlk) - 1, &pucEntryKey,
                              &uiEntryKeyLen)) != TK_OK) {
        return rc;
      }
      if (uiEntryKeyLen != uiKeyLen || memcmp(pucEntryKey, ucKey, uiKeyLen)) {
        return BT_DAMAGE(ui32FromAddr);
      }
      // Standing on the last entry makes the next step cross into the following block instead of
      // visiting the remaining entries one by one.
      pStack->uiCurOffset = btKeyCount(pStack->pucBlk) - 1;
      if ((rc = stepPath(true, &guard)) != TK_OK) {
        return rc == TK_ERR_EOF ? BT_DAMAGE(ui32FromAddr) : rc;
      }
    }
    // The walk must have kept the parent level in step: its current entry has to name this block,
    // since that entry is the one rewritten at the end.
    if (!bRoot) {
      SearchLevel *pParent = pStack + 1;
      const TKBYTE *pucEntry;
      if (pParent >= m_Stack + BT_MAX_LEVELS || !pParent->pBlock ||
          (rc = stackEntry(pParent, pParent->uiCurOffset, &pucEntry)) != TK_OK ||
          btChildBlkAddr(pucEntry) != ui32FromAddr) {
        return rc != TK_OK ? rc : BT_DAMAGE(ui32FromAddr);
      }
    }
  }

  // Nothing has changed so far: the target decides whether the move goes
  // ahead.
  if ((rc = getFreeTarget(ui32ToAddr, &to)) != TK_OK) {
    return rc;
  }
  // The mark is taken after the target was prepared and before the first change to blocks the tree
  // reaches. noteFailure compares the change counter with it to decide whether a failed move
  // leaves the tree damaged.
  markTreeUpdate();
  copyBlockInto(pStack->pucBlk, to.pucBlk, m_uiBlockSize);
  releaseBlk(&to);
  if ((rc = relinkNeighbour(ui32Prev, true, ui32FromAddr, ui32ToAddr)) != TK_OK ||
      (rc = relinkNeighbour(ui32Next, false, ui32FromAddr, ui32ToAddr)) != TK_OK) {
    return rc;
  }
  // No parent entry names the root, so the address held by the object is all that has to follow
  // it.
  if (bRoot) {
    m_ui32RootBlkAddr = ui32ToAddr;
    return TK_OK;
  }
  SearchLevel *pParent = pStack + 1;
  const TKBYTE *pucEntry;
  // The block is made writable before the entry is looked up, so that pucEntry points into the
  // buffer that will be changed.
  if ((rc = writableStackBlk(pParent)) != TK_OK ||
      (rc = stackEntry(pParent, pParent->uiCurOffset, &pucEntry)) != TK_OK) {
    return rc;
  }
  // A non-leaf entry starts with its child's address. Overwriting those four bytes leaves key,
  // count and entry size alone, so nothing has to be split or repacked.
  btSetU32(const_cast<TKBYTE *>(pucEntry), ui32ToAddr);
  return TK_OK;
}

// Moves one block of a data-only chain. In a chain A, B, C, moving B changes only the links in A
// and C; moving A changes B's link and also the leaf entry, because that entry names the first
// block. A previous link of 0 is what tells the two cases apart.
RCODE F_ToolkitBtree::moveDOBlock(TKUINT32 ui32FromAddr, TKUINT32 ui32ToAddr) {
  RCODE rc;
  BlkRef from;
  BlkRef to;
  TKBYTE ucKey[BT_MAX_KEY_SIZE];
  TKUINT uiKeyLen = 0;
  TKUINT uiOverall = 0;
  if ((rc = getBlk(ui32FromAddr, &from)) != TK_OK) {
    return rc;
  }
  TKUINT32 ui32Prev = btPrevBlk(from.pucBlk);
  TKUINT32 ui32Next = btNextBlk(from.pucBlk);
  if ((rc = BT_CHECKED(btCheckDataOnlyBlk(from.pucBlk, m_uiBlockSize, !ui32Prev, nullptr, nullptr),
                       btBlkAddr(from.pucBlk))) != TK_OK) {
    releaseBlk(&from);
    return rc;
  }
  if (!ui32Prev) {
    TKUINT uiHdr = btDataOnlyHdrSize(from.pucBlk);
    // The first block of a chain holds a two-byte key length and the key right after its header,
    // ahead of the value: with a 10-byte key the value starts 12 bytes past the header.
    uiKeyLen = btGetU16(from.pucBlk + uiHdr);
    if (!uiKeyLen || uiKeyLen > BT_MAX_KEY_SIZE) {
      releaseBlk(&from);
      return BT_DAMAGE(ui32FromAddr);
    }
    memcpy(ucKey, from.pucBlk + uiHdr + 2, uiKeyLen);
    // The leaf entry must name this block: found before anything changes.
    if ((rc = searchForUpdate(ucKey, uiKeyLen, MATCH_EXACT)) != TK_OK) {
      releaseBlk(&from);
      return rc == TK_ERR_NOT_FOUND ? BT_DAMAGE(ui32FromAddr) : rc;
    }
    const TKBYTE *pucEntry;
    const TKBYTE *pucAddr;
    bool bDO = false;
    // The entry must be a data-only one whose four data bytes are this block's address. The block
    // type is tested before the entry is read as leaf data. uiOverall keeps the value's full
    // length for rewriting the entry later.
    if ((rc = stackEntry(m_pStack, m_pStack->uiCurOffset, &pucEntry)) != TK_OK ||
        btBlkType(m_pStack->pucBlk) != BLK_TYPE_BT_LEAF_DATA ||
        btGetEntryDataLength(pucEntry, &pucAddr, &uiOverall, &bDO) != 4 || !bDO ||
        btGetU32(pucAddr) != ui32FromAddr) {
      releaseBlk(&from);
      return rc != TK_OK ? rc : BT_DAMAGE(ui32FromAddr);
    }
    // The path is given up here and searched for again once the chain has been relinked.
    releaseBlocks(true);
  }
  if ((rc = getFreeTarget(ui32ToAddr, &to)) != TK_OK) {
    releaseBlk(&from);
    return rc;
  }
  markTreeUpdate();
  copyBlockInto(from.pucBlk, to.pucBlk, m_uiBlockSize);
  releaseBlk(&to);
  releaseBlk(&from);
  if ((rc = relinkNeighbour(ui32Prev, true, ui32FromAddr, ui32ToAddr)) != TK_OK ||
      (rc = relinkNeighbour(ui32Next, false, ui32FromAddr, ui32ToAddr)) != TK_OK) {
    return rc;
  }
  if (!ui32Prev) {
    // The leaf entry names the chain's first block.
    if ((rc = searchForUpdate(ucKey, uiKeyLen, MATCH_EXACT)) != TK_OK) {
      return rc == TK_ERR_NOT_FOUND ? BT_DAMAGE(ui32FromAddr) : rc;
    }
    TKBYTE ucAddr[4];
    btSetU32(ucAddr, ui32ToAddr);
    // Only the address changes: the value's overall length goes back in as it was read, so a
    // 10000-byte value is still recorded as 10000 bytes.
    rc = updateEntry(ucKey, uiKeyLen, ucAddr, uiOverall, UPD_REPLACE_DATA_ONLY, true);
  }
  return rc;
}

// Wraps a move in the frame of an update call, whose scratch blocks the leaf update may need, and
// chooses the mover by the block's type.
RCODE F_ToolkitBtree::btMoveBlock(TKUINT32 ui32FromAddr, TKUINT32 ui32ToAddr) {
  RCODE rc = checkOpen();
  if (rc != TK_OK) {
    return rc;
  }
  // A streamed insert or replacement remembers chain block addresses between calls, and endUpdate
  // releases the path and the current block, so a move is refused while any such operation is
  // open.
  if (m_bSetupForRead || m_bSetupForWrite || m_bSetupForReplace) {
    return TK_ERR_BTREE_BAD_STATE;
  }
  // Refused as a bad parameter here; further down, the block in use would fail the free-target
  // test and be reported as damage.
  if (ui32FromAddr == ui32ToAddr) {
    return TK_ERR_INVALID_PARM;
  }
  if ((rc = beginUpdate()) != TK_OK) {
    return rc;
  }
  BlkRef from;
  if ((rc = getBlk(ui32FromAddr, &from)) == TK_OK) {
    TKUINT uiType = btBlkType(from.pucBlk);
    releaseBlk(&from);
    if (uiType == BLK_TYPE_DATA_ONLY) {
      rc = moveDOBlock(ui32FromAddr, ui32ToAddr);
    } else if (btIsTreeType(uiType)) {
      rc = moveBtreeBlock(ui32FromAddr, ui32ToAddr);
    } else {
      // A free block or one of no tree, where the caller found this tree's.
      rc = BT_DAMAGE(ui32FromAddr);
    }
  }
  // Must come before endUpdate, which clears the change mark that noteFailure reads.
  noteFailure(rc);
  endUpdate();
  return rc;
}

// Follows the first entry of each non-leaf block down from the root, which leads to the first
// block of every level. For a root at level 2 the array becomes root, first level-1 block, first
// leaf, and the count is 3. The caller's array needs room for BT_MAX_LEVELS addresses; the count
// is written only on success.
RCODE F_ToolkitBtree::btGetBlockChains(TKUINT32 *pui32BlkChains, TKUINT *puiNumLevels) {
  RCODE rc = checkOpen();
  if (rc != TK_OK) {
    return rc;
  }
  TKUINT32 ui32Addr = m_ui32RootBlkAddr;
  TKUINT uiLevels = 0;
  // BT_MAX_LEVELS stands for "no level seen yet", so the root is not compared with anything.
  TKUINT uiPrevLevel = BT_MAX_LEVELS;
  while (ui32Addr) {
    if (uiLevels >= BT_MAX_LEVELS) {
      return BT_DAMAGE(ui32Addr);
    }
    BlkRef ref;
    if ((rc = getTreeBlock(ui32Addr, &ref)) != TK_OK) {
      return rc;
    }
    const TKBYTE *pucBlk = ref.pucBlk;
    // Each step down must lower the level by exactly one, which catches a child address leading
    // sideways or back up.
    if (uiPrevLevel != BT_MAX_LEVELS && btLevel(pucBlk) + 1 != uiPrevLevel) {
      releaseBlk(&ref);
      return BT_DAMAGE(ui32Addr);
    }
    uiPrevLevel = btLevel(pucBlk);
    pui32BlkChains[uiLevels++] = ui32Addr;
    // Stays 0 for a leaf, which ends the loop.
    ui32Addr = 0;
    if (!btIsLeafType(btBlkType(pucBlk))) {
      const TKBYTE *pucEntry = nullptr;
      if ((rc = BT_CHECKED(btGetCheckedEntry(pucBlk, m_uiBlockSize, 0, &pucEntry),
                           btBlkAddr(pucBlk))) != TK_OK) {
        releaseBlk(&ref);
        return rc;
      }
      ui32Addr = btChildBlkAddr(pucEntry);
    }
    releaseBlk(&ref);
  }
  *puiNumLevels = uiLevels;
  return TK_OK;
}

RCODE F_ToolkitBtree::btDeleteTree(IF_DeleteStatus *pDeleteStatus) {
  TKUINT32 ui32Chains[BT_MAX_LEVELS];
  TKUINT uiLevels = 0;
  TKUINT uiLfNum;
  RCODE rc = checkOpen();
  if (rc != TK_OK) {
    return rc;
  }
  if (m_bSetupForWrite || m_bSetupForReplace) {
    return TK_ERR_BTREE_BAD_STATE;
  }
  // Everything needed from the tree is read before the first block is freed: the root's level goes
  // first, and with it the entries leading down and the block the logical-file number comes from.
  if ((rc = btGetBlockChains(ui32Chains, &uiLevels)) != TK_OK ||
      (rc = treeLfNum(&uiLfNum)) != TK_OK) {
    return rc;
  }
  btResetBtree();
  // A maximum of 0 means no limit. The counts given to pDeleteStatus start again at each level,
  // since freeLevelChain keeps them in local variables.
  for (TKUINT uiLoop = 0; uiLoop < uiLevels; uiLoop++) {
    if ((rc = freeLevelChain(uiLfNum, ui32Chains[uiLoop], 0, nullptr, nullptr, pDeleteStatus)) !=
        TK_OK) {
      return rc;
    }
  }
  return TK_OK;
}

// The tree's logical-file number, which every block of its levels carries.
RCODE F_ToolkitBtree::treeLfNum(TKUINT *puiLfNum) {
  BlkRef root;
  RCODE rc = getTreeBlock(m_ui32RootBlkAddr, &root);
  if (rc != TK_OK) {
    return rc;
  }
  *puiLfNum = btLfNum(root.pucBlk);
  releaseBlk(&root);
  return TK_OK;
}

// Frees a chain in portions. With 10 blocks and a maximum of 4, the first call frees 4 and returns
// the fifth block's address to continue from; the third call frees the last 2 and returns 0. A
// refusal before the freeing starts reports 0 blocks and the address passed in.
RCODE F_ToolkitBtree::btFreeBlockChain(TKUINT32 ui32FirstBlkAddr, TKUINT uiMaxBlocks,
                                       TKUINT *puiBlocksFreed, TKUINT32 *pui32StopBlkAddr,
                                       IF_DeleteStatus *pDeleteStatus) {
  TKUINT uiLfNum;
  if (puiBlocksFreed) {
    *puiBlocksFreed = 0;
  }
  if (pui32StopBlkAddr) {
    *pui32StopBlkAddr = ui32FirstBlkAddr;
  }
  RCODE rc = checkOpen();
  if (rc != TK_OK) {
    return rc;
  }
  if (m_bSetupForWrite || m_bSetupForReplace) {
    return TK_ERR_BTREE_BAD_STATE;
  }
  // The number is read from the root at each call, so the root block must still exist when a
  // portion is freed.
  if ((rc = treeLfNum(&uiLfNum)) != TK_OK) {
    return rc;
  }
  btResetBtree();
  return freeLevelChain(uiLfNum, ui32FirstBlkAddr, uiMaxBlocks, puiBlocksFreed, pui32StopBlkAddr,
                        pDeleteStatus);
}

// Frees one level's blocks from left to right, along with the data-only chains its leaf entries
// own. uiMaxBlocks limits the level's own blocks; data-only blocks are counted apart and do not
// use it up.
RCODE F_ToolkitBtree::freeLevelChain(TKUINT uiLfNum, TKUINT32 ui32FirstBlkAddr, TKUINT uiMaxBlocks,
                                     TKUINT *puiBlocksFreed, TKUINT32 *pui32StopBlkAddr,
                                     IF_DeleteStatus *pDeleteStatus) {
  RCODE rc = TK_OK;
  TKUINT uiChainFreed = 0;
  TKUINT uiDOFreed = 0;
  TKUINT uiLevel = BT_MAX_LEVELS;
  TKUINT32 ui32Addr = ui32FirstBlkAddr;
  // Freeing runs outside beginUpdate, so the flag is cleared here to make markTreeUpdate take a
  // fresh mark.
  m_bChangeMarked = false;
  markTreeUpdate();
  while (ui32Addr && (!uiMaxBlocks || uiChainFreed < uiMaxBlocks)) {
    BlkRef ref;
    if ((rc = getBlk(ui32Addr, &ref)) != TK_OK) {
      break;
    }
    const TKBYTE *pucBlk = ref.pucBlk;
    // Only a block of this chain is freed: a freed block has type 0, so a
    // chain that loops stops at its second visit.
    if (btCheckBlkHdr(pucBlk, m_uiBlockSize) != TK_OK || btLfNum(pucBlk) != uiLfNum ||
        (uiLevel != BT_MAX_LEVELS && btLevel(pucBlk) != uiLevel)) {
      releaseBlk(&ref);
      rc = BT_DAMAGE(ui32Addr);
      break;
    }
    // The first block sets the level that the rest of the chain must share.
    uiLevel = btLevel(pucBlk);
    // Read now, because the block is gone after freeBlk.
    TKUINT32 ui32Next = btNextBlk(pucBlk);
    if (btBlkType(pucBlk) == BLK_TYPE_BT_LEAF_DATA) {
      // A data-only chain is reached through its leaf entry, so it has to go before the leaf does.
      // Values held inside the entry need no work of their own.
      for (TKUINT uiLoop = 0; rc == TK_OK && uiLoop < btKeyCount(pucBlk); uiLoop++) {
        const TKBYTE *pucEntry = nullptr;
        if ((rc = BT_CHECKED(btGetCheckedEntry(pucBlk, m_uiBlockSize, uiLoop, &pucEntry),
                             btBlkAddr(pucBlk))) != TK_OK) {
          break;
        }
        if (!(pucEntry[0] & BTE_DATA_ONLY)) {
          continue;
        }
        const TKBYTE *pucAddr;
        if (btGetEntryDataLength(pucEntry, &pucAddr, nullptr, nullptr) != 4) {
          rc = BT_DAMAGE(ui32Addr);
          break;
        }
        rc = removeDOBlocks(btGetU32(pucAddr), &uiDOFreed);
      }
      if (rc != TK_OK) {
        releaseBlk(&ref);
        break;
      }
    }
    if ((rc = freeBlk(&ref)) != TK_OK) {
      break;
    }
    uiChainFreed++;
    // Advanced before progress is reported, so a stop by the receiver returns the first block not
    // yet freed.
    ui32Addr = ui32Next;
    // Reports at every 25th block of the level: if 40 data-only blocks are gone by the 25th, the
    // receiver gets 40 + 25 - 1 = 64. Any result but TK_OK ends the loop.
    if (pDeleteStatus && uiChainFreed % 25 == 0 &&
        (rc = pDeleteStatus->reportDelete(uiDOFreed + uiChainFreed - 1, m_uiBlockSize)) != TK_OK) {
      break;
    }
  }
  // Both outputs are set after a failure too; the stop address is then that of the block being
  // worked on.
  if (puiBlocksFreed) {
    *puiBlocksFreed = uiChainFreed;
  }
  if (pui32StopBlkAddr) {
    *pui32StopBlkAddr = ui32Addr;
  }
  // A stop asked for by the progress receiver leaves the tree freed as far
  // as it got, as does any other failure.
  noteFailure(rc);
  // Cleared once noteFailure has used it, so that no later failure is judged against this mark.
  m_bChangeMarked = false;
  return rc;
}
