// Whole-block services of the B-tree: moving a block to another address,
// finding each level's first block, freeing a level's chain and deleting a
// tree.
#include "ambrox/storage/btree.h"
#include "ambrox/storage/lfiledir.h"
#include "ambrox/storage/upperlayers.h"

namespace {

// A read transaction and no transaction at all give different errors, so a caller can tell a wrong
// kind of transaction from one never begun.
RCODE needUpdateTrans(F_StorageDb *pDb) {
  if (pDb->getTransType() == AMBX_UPDATE_TRANS) {
    return TK_OK;
  }
  return pDb->getTransType() == AMBX_READ_TRANS ? DB_ERR_READ_TRANS_UPDATE : DB_ERR_NO_TRANS_ACTIVE;
}

// Points a neighbour of a moved block at its new address.
RCODE relinkNeighbour(F_StorageDb *pDb, LFILE *pLFile, TKUINT32 ui32Neighbour, bool bItsNext,
                      TKUINT32 ui32From, TKUINT32 ui32To) {
  // Address 0 marks the end of a chain, so the callers pass both links of the moved block without
  // testing whether it was the first or the last.
  if (!ui32Neighbour) {
    return TK_OK;
  }
  F_Database *pDatabase = pDb->getDatabase();
  F_CachedBlock *pNb = nullptr;
  RCODE rc = pDatabase->getBlock(pDb, pLFile, ui32Neighbour, nullptr, &pNb);
  if (rc != TK_OK) {
    return rc;
  }
  // bItsNext picks the neighbour's field, not the moved block's. Moving block 40 to 12 with
  // previous block 39: the call for 39 passes true, expects 40 in its next link and writes 12
  // there.
  TKUINT uiOffset = bItsNext ? BLK_NEXT_OFFSET : BLK_PREV_OFFSET;
  // The link is compared before it is overwritten: a neighbour that does not name the moved block
  // belongs to a broken chain and stays unchanged.
  if (btGetU32(pNb->getBlockPtr() + uiOffset) != ui32From) {
    ScaReleaseCache(pNb, false);
    return BT_DB_DAMAGE(pDb, pLFile, ui32Neighbour);
  }
  // The call gets the address of pNb, so the image is fetched from pNb again afterwards and not
  // kept from before.
  if ((rc = pDatabase->logPhysBlk(pDb, &pNb)) == TK_OK) {
    btSetU32(pNb->getBlockPtr() + uiOffset, ui32To);
  }
  ScaReleaseCache(pNb, false);
  return rc;
}

// The target of a move: a free block, made writable.
RCODE getFreeTarget(F_StorageDb *pDb, LFILE *pLFile, TKUINT32 ui32To, F_CachedBlock **ppSCache) {
  // On success the caller holds the block and must release it. On every failure *ppSCache is null,
  // so the callers' exit code has nothing to release.
  F_Database *pDatabase = pDb->getDatabase();
  RCODE rc = pDatabase->getBlock(pDb, pLFile, ui32To, nullptr, ppSCache);
  if (rc != TK_OK) {
    *ppSCache = nullptr;
    return rc;
  }
  // A block in use must not become a target, since the copy would overwrite its contents.
  if (btBlkType((*ppSCache)->getBlockPtr()) != BLK_TYPE_FREE) {
    ScaReleaseCache(*ppSCache, false);
    *ppSCache = nullptr;
    return BT_DB_DAMAGE(pDb, pLFile, ui32To);
  }
  if ((rc = pDatabase->logPhysBlk(pDb, ppSCache)) != TK_OK) {
    ScaReleaseCache(*ppSCache, false);
    *ppSCache = nullptr;
  }
  return rc;
}

// Copies a block's contents into the target: links, bytes available, type,
// flags and everything after the 32-byte block header.
void copyBlockInto(const TKBYTE *pucFrom, TKBYTE *pucTo, TKUINT uiBlkSize) {
  // The eight bytes are both links, four each. Header fields not copied here keep the target's own
  // values.
  memcpy(pucTo + BLK_PREV_OFFSET, pucFrom + BLK_PREV_OFFSET, 8);
  memcpy(pucTo + BLK_BYTES_AVAIL_OFFSET, pucFrom + BLK_BYTES_AVAIL_OFFSET, 2);
  pucTo[BLK_FLAGS_OFFSET] = pucFrom[BLK_FLAGS_OFFSET];
  pucTo[BLK_TYPE_OFFSET] = pucFrom[BLK_TYPE_OFFSET];
  memcpy(pucTo + AMB_BLK_HDR_SIZE, pucFrom + AMB_BLK_HDR_SIZE, uiBlkSize - AMB_BLK_HDR_SIZE);
}

// The in-memory logical file the handle's dictionary keeps for a tree's
// logical file (with the collection for a collection), or null when the
// dictionary does not know it.
LFILE *dictLFileOf(F_StorageDb *pDb, const LFILE *pLFile, F_COLLECTION **ppCollection) {
  *ppCollection = nullptr;
  // Null is no error for writeRootAddress: it then works from the tree's own LFILE alone. A failed
  // lookup below ends the same way, whatever its status.
  if (!pDb->m_pDict) {
    return nullptr;
  }
  AMB_LFILE_ENTRY entry;
  if (ambGetUpperLayers()->lfileDirectory()->lookup(
          pDb->m_pDict, pLFile->eLfType != AMB_LF_COLLECTION, pLFile->uiLfNum, &entry) != TK_OK) {
    return nullptr;
  }
  *ppCollection = entry.pCollection;
  return entry.pLFile;
}

} // namespace

// The root address lives in up to three places: the tree's LFILE, the dictionary's LFILE and the
// stored record. All are set here, and the dictionary's copy is made first because the tree may be
// using the shared LFILE itself.
RCODE F_Btree::writeRootAddress(TKUINT32 ui32NewRoot) {
  F_Database *pDatabase = m_pDb->getDatabase();
  F_COLLECTION *pCollection = nullptr;
  LFILE *pDictLFile = dictLFileOf(m_pDb, m_pLFile, &pCollection);
  // No copy is made for a temporary database, or when DBF_DICT_UPDATED says that this transaction
  // has changed its dictionary already.
  if (pDictLFile && !m_bTempDb && !(m_pDb->m_uiFlags & DBF_DICT_UPDATED)) {
    // Readers of older transactions share the dictionary this transaction
    // started with and take their root addresses from it: the new address
    // goes only into the transaction's own copy, which the commit makes
    // current.
    const bool bShared = m_pLFile == pDictLFile;
    RCODE rc = ambGetUpperLayers()->lfileDirectory()->ownCopy(m_pDb);
    if (rc != TK_OK) {
      return rc;
    }
    // Both pointers from the first lookup lead into the dictionary as it was before ownCopy, so
    // LFILE and collection are looked up again in the handle's present one.
    if ((pDictLFile = dictLFileOf(m_pDb, m_pLFile, &pCollection)) == nullptr) {
      return TK_ERR_DATA_ERROR;
    }
    // A tree that worked on the dictionary's LFILE follows it to the copy. Otherwise the
    // assignment below would change the root address under the readers.
    if (bShared) {
      m_pLFile = pDictLFile;
    }
  }
  m_pLFile->ui32RootBlkAddr = ui32NewRoot;
  // The tree may hold an LFILE of its own, apart from the dictionary's; both must then name the
  // same root.
  if (pDictLFile) {
    pDictLFile->ui32RootBlkAddr = ui32NewRoot;
  }
  if (m_pLFile->eLfType == AMB_LF_COLLECTION) {
    // The collection's counters are written with the record: take them
    // from the dictionary when it knows the collection, else from the
    // record itself, so that none is lost.
    if (pCollection) {
      return pDatabase->lFileWrite(m_pDb, pCollection, m_pLFile);
    }
    F_COLLECTION coll{};
    coll.lfInfo = *m_pLFile;
    RCODE rc = pDatabase->lFileRead(m_pDb, &coll.lfInfo, &coll);
    if (rc != TK_OK) {
      return rc;
    }
    // Set after the read, so that the old address from the stored record cannot be written back.
    coll.lfInfo.ui32RootBlkAddr = ui32NewRoot;
    return pDatabase->lFileWrite(m_pDb, &coll, m_pLFile);
  }
  return pDatabase->lFileWrite(m_pDb, nullptr, m_pLFile);
}

// The block's last key serves to find it again from the root, because only a search fills the
// stack with the parent whose entry must change. The copy is made next, then the neighbours are
// relinked, and last the parent entry or the root address is switched.
RCODE F_Btree::moveBtreeBlock(TKUINT32 ui32FromAddr, TKUINT32 ui32ToAddr) {
  RCODE rc;
  TKBYTE *pucKey = nullptr;
  TKUINT uiKeyLen = 0;
  TKUINT uiLevel;
  TKUINT32 ui32Prev;
  TKUINT32 ui32Next;
  bool bRoot;
  F_CachedBlock *pFrom = nullptr;
  F_CachedBlock *pTo = nullptr;
  F_BTSK *pStack;

  if ((rc = getUpdBlock(ui32FromAddr, &pFrom)) != TK_OK) {
    return rc;
  }
  {
    TKBYTE *pucBlk = pFrom->getBlockPtr();
    TKUINT uiKeyCount = btKeyCount(pucBlk);
    // Without an entry there is no last key to search by, and uiKeyCount - 1 would wrap round.
    if (!uiKeyCount) {
      rc = BT_DAMAGE(ui32FromAddr);
      goto Exit;
    }
    const TKBYTE *pucLastKey = nullptr;
    if ((rc = BT_CHECKED(btGetCheckedEntry(pucBlk, m_uiBlockSize, uiKeyCount - 1, &pucLastKey),
                         btBlkAddr(pucBlk))) != TK_OK) {
      goto Exit;
    }
    // pucLastKey goes in as the entry and comes out as the start of its key.
    uiKeyLen = btEntryKeyLength(pucLastKey, btBlkType(pucBlk), &pucLastKey);
    if (uiKeyLen > BT_MAX_KEY_SIZE) {
      rc = BT_DAMAGE(ui32FromAddr);
      goto Exit;
    }
    // The extra byte keeps the allocation above zero for an empty key, as the end marker in a
    // level's last block has.
    if ((rc = f_calloc(uiKeyLen + 1, &pucKey)) != TK_OK) {
      goto Exit;
    }
    // The key is copied because the block is released before the search uses it.
    memcpy(pucKey, pucLastKey, uiKeyLen);
    uiLevel = btLevel(pucBlk);
    ui32Prev = btPrevBlk(pucBlk);
    ui32Next = btNextBlk(pucBlk);
    bRoot = (btTreeFlags(pucBlk) & BT_FLAG_ROOT) != 0;
  }
  ScaReleaseCache(pFrom, false);
  pFrom = nullptr;

  // The path down to the block's level, and along it to the block (the
  // block's last key may also end blocks before it).
  {
    TKUINT32 ui32Root = m_pLFile->ui32RootBlkAddr;
    F_CachedBlock *pRoot = nullptr;
    if ((rc = getUpdBlock(ui32Root, &pRoot)) != TK_OK) {
      goto Exit;
    }
    TKUINT uiRootLevel = btLevel(pRoot->getBlockPtr());
    ScaReleaseCache(pRoot, false);
    // A level above the root's would make the unsigned subtraction below wrap round.
    if (uiLevel > uiRootLevel) {
      rc = BT_DAMAGE(ui32FromAddr);
      goto Exit;
    }
    TKUINT uiSavedLimit = m_uiSearchLevel;
    // The limit counts from the root: with the root at level 3 and the block at level 1 it is 2.
    // The saved value goes back before the status is looked at, so a failed search does not leave
    // later ones cut short.
    m_uiSearchLevel = uiRootLevel - uiLevel;
    rc = findEntry(pucKey, uiKeyLen, MATCH_EXACT, nullptr, nullptr, nullptr);
    m_uiSearchLevel = uiSavedLimit;
    // Not found and end of file are accepted, since the search is only wanted for the stack it
    // leaves; whether that stack stands at the right level is tested next.
    if (rc != TK_OK && rc != TK_ERR_NOT_FOUND && rc != TK_ERR_EOF) {
      goto Exit;
    }
    rc = TK_OK;
    if (!m_bStackSetup || m_pStack->uiLevel != uiLevel) {
      rc = BT_DAMAGE(ui32FromAddr);
      goto Exit;
    }
    pStack = m_pStack;
    // Blocks of middle pieces share their last key: the block is found by
    // walking the level, which must not go round a loop.
    F_BtChainGuard guard;
    // With blocks A, B and C all ending in key K, the search may stop at A while C is to be moved;
    // the loop then steps over A and B.
    while (pStack->ui32BlkAddr != ui32FromAddr) {
      if (guard.at(pStack->ui32BlkAddr)) {
        rc = walkStopped("the look for a moved block", pStack->ui32BlkAddr);
        goto Exit;
      }
      const TKBYTE *pucEntryKey;
      TKUINT uiEntryKeyLen;
      if ((rc = stackEntryKey(pStack, btKeyCount(pStack->pucBlk) - 1, &pucEntryKey,
                              &uiEntryKeyLen)) != TK_OK) {
        goto Exit;
      }
      // A block with another last key ends the run of equal ones, so the block sought cannot lie
      // further along it.
      if (uiEntryKeyLen != uiKeyLen || memcmp(pucEntryKey, pucKey, uiKeyLen)) {
        rc = BT_DAMAGE(ui32FromAddr);
        goto Exit;
      }
      // Standing on the last entry makes the next step leave this block.
      pStack->uiCurOffset = btKeyCount(pStack->pucBlk) - 1;
      if ((rc = moveStackToNext(nullptr)) != TK_OK) {
        // The level ended without the block turning up, so its chain does not contain it.
        rc = rc == TK_ERR_EOF ? BT_DAMAGE(ui32FromAddr) : rc;
        goto Exit;
      }
    }
  }

  // The target is fetched only after the source has been found in the tree, so damage met on the
  // way leaves the target unwritten.
  if ((rc = getFreeTarget(m_pDb, m_pLFile, ui32ToAddr, &pTo)) != TK_OK) {
    goto Exit;
  }
  // The source keeps its contents and is not freed in this method.
  copyBlockInto(pStack->pucBlk, pTo->getBlockPtr(), m_uiBlockSize);
  ScaReleaseCache(pTo, false);
  pTo = nullptr;
  if ((rc = relinkNeighbour(m_pDb, m_pLFile, ui32Prev, true, ui32FromAddr, ui32ToAddr)) != TK_OK ||
      (rc = relinkNeighbour(m_pDb, m_pLFile, ui32Next, false, ui32FromAddr, ui32ToAddr)) != TK_OK) {
    goto Exit;
  }
  if (bRoot) {
    rc = writeRootAddress(ui32ToAddr);
  } else {
    // The stack is indexed by level, so the parent is the next element up. A block without the
    // root flag must have one.
    F_BTSK *pParent = pStack + 1;
    const TKBYTE *pucEntry;
    if (!pParent->pSCache || (rc = writableStackBlk(pParent)) != TK_OK ||
        (rc = stackEntry(pParent, pParent->uiCurOffset, &pucEntry)) != TK_OK) {
      rc = rc != TK_OK ? rc : BT_DAMAGE(ui32FromAddr);
      goto Exit;
    }
    // The parent's current entry has to lead to the old address; otherwise the change would
    // redirect another child.
    if (btChildBlkAddr(pucEntry) != ui32FromAddr) {
      rc = BT_DAMAGE(ui32FromAddr);
      goto Exit;
    }
    // A non-leaf entry begins with its child address. Four bytes are replaced in place, so the
    // entry keeps its size and no block can need a split. The cast is allowed because
    // writableStackBlk made the block writable above.
    btSetU32(const_cast<TKBYTE *>(pucEntry), ui32ToAddr);
  }
// Each pointer is set to null as soon as its block is released, so this frees only what is still
// held.
Exit:
  if (pFrom) {
    ScaReleaseCache(pFrom, false);
  }
  if (pTo) {
    ScaReleaseCache(pTo, false);
  }
  if (pucKey) {
    f_free(&pucKey);
  }
  return rc;
}

// A block inside the chain is known only to its neighbours, but the first is also named by a leaf
// entry. For that one the key stored in the block is saved, and the entry is found and rewritten
// after the copy.
RCODE F_Btree::moveDOBlock(TKUINT32 ui32FromAddr, TKUINT32 ui32ToAddr) {
  RCODE rc;
  F_Database *pDatabase = m_pDb->getDatabase();
  F_CachedBlock *pFrom = nullptr;
  F_CachedBlock *pTo = nullptr;
  TKBYTE ucKey[BT_MAX_KEY_SIZE];
  TKUINT uiKeyLen = 0;
  TKUINT32 ui32Prev;
  TKUINT32 ui32Next;
  if ((rc = pDatabase->getBlock(m_pDb, m_pLFile, ui32FromAddr, nullptr, &pFrom)) != TK_OK) {
    return rc;
  }
  TKBYTE *pucFrom = pFrom->getBlockPtr();
  ui32Prev = btPrevBlk(pucFrom);
  ui32Next = btNextBlk(pucFrom);
  // A block without a previous one is checked as a first block, which also carries the key.
  if ((rc = BT_CHECKED(btCheckDataOnlyBlk(pucFrom, m_uiBlockSize, !ui32Prev, nullptr, nullptr),
                       btBlkAddr(pucFrom))) != TK_OK) {
    goto Exit;
  }
  if (!ui32Prev) {
    TKUINT uiHdr = btDataOnlyHdrSize(pucFrom);
    // The key follows the data-only header as a two-byte length and then its bytes.
    uiKeyLen = btGetU16(pucFrom + uiHdr);
    if (!uiKeyLen || uiKeyLen > BT_MAX_KEY_SIZE) {
      rc = BT_DAMAGE(ui32FromAddr);
      goto Exit;
    }
    memcpy(ucKey, pucFrom + uiHdr + 2, uiKeyLen);
  }
  if ((rc = getFreeTarget(m_pDb, m_pLFile, ui32ToAddr, &pTo)) != TK_OK) {
    goto Exit;
  }
  // The copy must come before the source is released, since pucFrom points into it.
  copyBlockInto(pucFrom, pTo->getBlockPtr(), m_uiBlockSize);
  ScaReleaseCache(pTo, false);
  pTo = nullptr;
  ScaReleaseCache(pFrom, false);
  pFrom = nullptr;
  if ((rc = relinkNeighbour(m_pDb, m_pLFile, ui32Prev, true, ui32FromAddr, ui32ToAddr)) != TK_OK ||
      (rc = relinkNeighbour(m_pDb, m_pLFile, ui32Next, false, ui32FromAddr, ui32ToAddr)) != TK_OK) {
    goto Exit;
  }
  if (!ui32Prev) {
    // The leaf entry names the chain's first block.
    if ((rc = searchForUpdate(ucKey, uiKeyLen, MATCH_EXACT)) != TK_OK) {
      rc = rc == TK_ERR_NOT_FOUND ? BT_DAMAGE(ui32FromAddr) : rc;
      goto Exit;
    }
    const TKBYTE *pucEntry;
    if ((rc = stackEntry(m_pStack, m_pStack->uiCurOffset, &pucEntry)) != TK_OK) {
      goto Exit;
    }
    const TKBYTE *pucAddr;
    TKUINT uiOverall = 0;
    bool bDO = false;
    // The entry must be the one that names this chain: a data-only value of exactly four bytes
    // holding the old address.
    if (btBlkType(m_pStack->pucBlk) != BLK_TYPE_BT_LEAF_DATA ||
        btGetEntryDataLength(pucEntry, &pucAddr, &uiOverall, &bDO) != 4 || !bDO ||
        btGetU32(pucAddr) != ui32FromAddr) {
      rc = BT_DAMAGE(ui32FromAddr);
      goto Exit;
    }
    TKBYTE ucAddr[4];
    btSetU32(ucAddr, ui32ToAddr);
    // The data passed is just the new address, while uiOverall hands back the value's overall
    // length as read from the entry, so that length stays as it was.
    rc = updateEntry(ucKey, uiKeyLen, ucAddr, uiOverall, UPD_REPLACE_DATA_ONLY, true);
  }
Exit:
  if (pFrom) {
    ScaReleaseCache(pFrom, false);
  }
  if (pTo) {
    ScaReleaseCache(pTo, false);
  }
  return rc;
}

RCODE F_Btree::btMoveBlock(TKUINT32 ui32FromAddr, TKUINT32 ui32ToAddr) {
  RCODE rc;
  // A move rearranges blocks under any position the tree holds, so it is refused while a read,
  // write or replace is set up.
  if (!m_bOpened || m_bSetupForRead || m_bSetupForWrite || m_bSetupForReplace) {
    return TK_ERR_BTREE_BAD_STATE;
  }
  if (ui32FromAddr == ui32ToAddr) {
    return TK_ERR_INVALID_PARM;
  }
  if ((rc = checkUpdateTrans()) != TK_OK) {
    return rc;
  }
  // Blocks still held from earlier calls are let go first, so the move starts from a fresh search.
  releaseBlocks(true);
  releaseCurrBlock();
  F_CachedBlock *pFrom = nullptr;
  if ((rc = m_pDb->getDatabase()->getBlock(m_pDb, m_pLFile, ui32FromAddr, nullptr, &pFrom)) !=
      TK_OK) {
    return rc;
  }
  TKUINT uiType = btBlkType(pFrom->getBlockPtr());
  ScaReleaseCache(pFrom, false);
  if (uiType == BLK_TYPE_DATA_ONLY) {
    rc = moveDOBlock(ui32FromAddr, ui32ToAddr);
  } else if (btIsTreeType(uiType)) {
    rc = moveBtreeBlock(ui32FromAddr, ui32ToAddr);
  } else {
    // A free block or one of no tree, where the caller found this tree's.
    rc = BT_DAMAGE(ui32FromAddr);
  }
  // Runs after a failed move too.
  endUpdateCall();
  return rc;
}

// Works without a tree, hence the null logical file in every call below, and so handles only
// blocks that no leaf entry names.
RCODE btMoveDataOnlyBlock(F_StorageDb *pDb, TKUINT32 ui32FromAddr, TKUINT32 ui32ToAddr) {
  RCODE rc;
  if (ui32FromAddr == ui32ToAddr) {
    return TK_ERR_INVALID_PARM;
  }
  if ((rc = needUpdateTrans(pDb)) != TK_OK) {
    return rc;
  }
  F_Database *pDatabase = pDb->getDatabase();
  const TKUINT uiBlkSize = pDatabase->getBlockSize();
  F_CachedBlock *pFrom = nullptr;
  F_CachedBlock *pTo = nullptr;
  if ((rc = pDatabase->getBlock(pDb, nullptr, ui32FromAddr, nullptr, &pFrom)) != TK_OK) {
    return rc;
  }
  const TKBYTE *pucFrom = pFrom->getBlockPtr();
  const TKUINT32 ui32Prev = btPrevBlk(pucFrom);
  const TKUINT32 ui32Next = btNextBlk(pucFrom);
  // A first block holds the key its leaf entry is found by; it can only
  // move through its tree (F_Btree::btMoveBlock).
  if (btBlkType(pucFrom) != BLK_TYPE_DATA_ONLY || !ui32Prev ||
      btCheckDataOnlyBlk(pucFrom, uiBlkSize, false, nullptr, nullptr) != TK_OK) {
    ScaReleaseCache(pFrom, false);
    return BT_DB_DAMAGE(pDb, nullptr, ui32FromAddr);
  }
  if ((rc = getFreeTarget(pDb, nullptr, ui32ToAddr, &pTo)) == TK_OK) {
    copyBlockInto(pucFrom, pTo->getBlockPtr(), uiBlkSize);
    ScaReleaseCache(pTo, false);
  }
  ScaReleaseCache(pFrom, false);
  // The neighbours are changed only once the target holds the copy; otherwise the chain would lead
  // to a free block.
  if (rc == TK_OK &&
      (rc = relinkNeighbour(pDb, nullptr, ui32Prev, true, ui32FromAddr, ui32ToAddr)) == TK_OK) {
    rc = relinkNeighbour(pDb, nullptr, ui32Next, false, ui32FromAddr, ui32ToAddr);
  }
  return rc;
}

// Follows the first child from the root down. The caller's array needs room for BT_MAX_LEVELS
// addresses, the root's first: a tree of three levels gives the root, the first block of level 1,
// the first leaf and a count of 3. After a failure the count is 0, even if some addresses were
// stored.
RCODE F_Btree::btGetBlockChains(TKUINT32 *pui32BlkChains, TKUINT *puiNumLevels) {
  RCODE rc;
  *puiNumLevels = 0;
  if (!m_bOpened) {
    return TK_ERR_BTREE_BAD_STATE;
  }
  if ((rc = checkUpdateTrans()) != TK_OK) {
    return rc;
  }
  TKUINT32 ui32Addr = m_pLFile->ui32RootBlkAddr;
  TKUINT uiLevels = 0;
  // BT_MAX_LEVELS stands for no level seen yet, so the root is not compared with a parent.
  TKUINT uiPrevLevel = BT_MAX_LEVELS;
  while (ui32Addr) {
    if (uiLevels >= BT_MAX_LEVELS) {
      return BT_DAMAGE(ui32Addr);
    }
    F_CachedBlock *pSCache = nullptr;
    if ((rc = getUpdBlock(ui32Addr, &pSCache)) != TK_OK) {
      return rc;
    }
    TKBYTE *pucBlk = pSCache->getBlockPtr();
    // Each step must go down exactly one level: below a block of level 2 only level 1 is accepted.
    if (uiPrevLevel != BT_MAX_LEVELS && btLevel(pucBlk) + 1 != uiPrevLevel) {
      ScaReleaseCache(pSCache, false);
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
        ScaReleaseCache(pSCache, false);
        return rc;
      }
      ui32Addr = btChildBlkAddr(pucEntry);
    }
    ScaReleaseCache(pSCache, false);
  }
  *puiNumLevels = uiLevels;
  return TK_OK;
}

// All the levels' first addresses are gathered before anything is freed, because they are found
// through parent blocks that the first rounds of freeing destroy. Levels then go from the root
// down to the leaves.
RCODE F_Btree::btDeleteTree(IF_DeleteStatus *pDeleteStatus) {
  RCODE rc;
  TKUINT32 ui32Chains[BT_MAX_LEVELS];
  TKUINT uiLevels = 0;
  if (!m_bOpened) {
    return TK_ERR_BTREE_BAD_STATE;
  }
  if ((rc = needUpdateTrans(m_pDb)) != TK_OK) {
    return rc;
  }
  releaseBlocks(true);
  releaseCurrBlock();
  if ((rc = btGetBlockChains(ui32Chains, &uiLevels)) != TK_OK) {
    return rc;
  }
  for (TKUINT uiLoop = 0; uiLoop < uiLevels; uiLoop++) {
    // A limit of 0 frees the whole chain in one call.
    if ((rc = btFreeBlockChain(m_pDb, m_pLFile, ui32Chains[uiLoop], 0, nullptr, nullptr,
                               pDeleteStatus)) != TK_OK) {
      return rc;
    }
  }
  // Reached only when every level is gone: no set-up read, write or replace can go on, but the
  // tree object stays open.
  m_bSetupForRead = m_bSetupForWrite = m_bSetupForReplace = false;
  return TK_OK;
}

// A long chain can be freed in portions. With ten blocks and a limit of 4, the call frees four and
// returns the fifth's address, from which the next call goes on; 0 means the chain is finished.
// Blocks of data-only chains count neither towards the limit nor in *puiBlocksFreed.
RCODE btFreeBlockChain(F_StorageDb *pDb, LFILE *pLFile, TKUINT32 ui32FirstBlkAddr,
                       TKUINT uiMaxBlocks, TKUINT *puiBlocksFreed, TKUINT32 *pui32NextBlkAddr,
                       IF_DeleteStatus *pDeleteStatus) {
  RCODE rc;
  if (puiBlocksFreed) {
    *puiBlocksFreed = 0;
  }
  if (pui32NextBlkAddr) {
    *pui32NextBlkAddr = 0;
  }
  if ((rc = needUpdateTrans(pDb)) != TK_OK) {
    return rc;
  }
  F_Database *pDatabase = pDb->getDatabase();
  TKUINT uiBlkSize = pDatabase->getBlockSize();
  TKUINT uiChainFreed = 0;
  TKUINT uiDOFreed = 0;
  // The first block sets the level that all later ones must have.
  TKUINT uiLevel = BT_MAX_LEVELS;
  TKUINT32 ui32Addr = ui32FirstBlkAddr;
  while (ui32Addr && (!uiMaxBlocks || uiChainFreed < uiMaxBlocks)) {
    F_CachedBlock *pSCache = nullptr;
    if ((rc = pDatabase->getBlock(pDb, pLFile, ui32Addr, nullptr, &pSCache)) != TK_OK) {
      break;
    }
    TKBYTE *pucBlk = pSCache->getBlockPtr();
    // Only a block of this chain is freed: a freed block has type 0, so a
    // chain that loops stops at its second visit.
    if (btCheckBlkHdr(pucBlk, uiBlkSize) != TK_OK ||
        (pLFile && btLfNum(pucBlk) != pLFile->uiLfNum) ||
        (uiLevel != BT_MAX_LEVELS && btLevel(pucBlk) != uiLevel)) {
      ScaReleaseCache(pSCache, false);
      rc = BT_DB_DAMAGE(pDb, pLFile, ui32Addr);
      break;
    }
    uiLevel = btLevel(pucBlk);
    // Read now, because the block is given up before the loop moves on.
    TKUINT32 ui32Next = btNextBlk(pucBlk);
    if (btBlkType(pucBlk) == BLK_TYPE_BT_LEAF_DATA) {
      // The data-only chains go before their leaf, whose entries hold the only addresses used here
      // to reach them.
      for (TKUINT uiLoop = 0; rc == TK_OK && uiLoop < btKeyCount(pucBlk); uiLoop++) {
        const TKBYTE *pucEntry;
        if ((rc = btGetCheckedEntry(pucBlk, uiBlkSize, uiLoop, &pucEntry)) != TK_OK) {
          rc = rc == TK_ERR_BTREE_ERROR ? BT_DB_DAMAGE(pDb, pLFile, ui32Addr) : rc;
          break;
        }
        if (!(pucEntry[0] & BTE_DATA_ONLY)) {
          continue;
        }
        const TKBYTE *pucAddr;
        if (btGetEntryDataLength(pucEntry, &pucAddr, nullptr, nullptr) != 4) {
          rc = BT_DB_DAMAGE(pDb, pLFile, ui32Addr);
          break;
        }
        rc = btFreeDataOnlyChain(pDb, pLFile, btGetU32(pucAddr), &uiDOFreed);
      }
      if (rc != TK_OK) {
        ScaReleaseCache(pSCache, false);
        break;
      }
    }
    // blockFree takes over the hold on the block, so it is not released here on success or on
    // failure.
    if ((rc = pDatabase->blockFree(pDb, pSCache)) != TK_OK) {
      break;
    }
    // The count restarts with each call: the first report comes at the 25th block, and a call
    // limited to fewer makes none.
    if (pDeleteStatus && pLFile && (uiChainFreed + 1) % 25 == 0 &&
        (rc = pDeleteStatus->reportDelete(uiDOFreed + uiChainFreed, uiBlkSize)) != TK_OK) {
      // The block is already freed when the report stops the run, so count and address advance
      // first; otherwise the caller would resume at a freed block.
      uiChainFreed++;
      ui32Addr = ui32Next;
      break;
    }
    uiChainFreed++;
    ui32Addr = ui32Next;
  }
  if (puiBlocksFreed) {
    *puiBlocksFreed = uiChainFreed;
  }
  // Set after a failure as well: it then names the block the walk stopped at, or the one after it
  // if the report stopped it.
  if (pui32NextBlkAddr) {
    *pui32NextBlkAddr = ui32Addr;
  }
  return rc;
}
