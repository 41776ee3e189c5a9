// Size reduction: blocks at the end of the database files move into free
// blocks nearer the start, and a truncating checkpoint cuts the files at
// the new logical end.
//
// The block moved from is never freed: it lies at or beyond the new end and
// the checkpoint cuts it off. Freed, it would go to the head of the avail
// list, and the next move would copy a live block into the area about to be
// cut.
#include "ambrox/storage/btpool.h"
#include "ambrox/storage/btree.h"
#include "ambrox/storage/database.h"
#include "ambrox/storage/fileset.h"
#include "ambrox/storage/lfiledir.h"
#include "ambrox/storage/rfl.h"
#include "ambrox/storage/storagesystem.h"

#include <cstring>

namespace {

// The handle's dictionary's logical file of a collection or an index (with
// the index's definition and tree shape). The dictionary's statuses; a
// number it knows without a logical file counts as unknown, and the entry
// is then empty.
RCODE lookupLFile(F_StorageDb *pDb, TKUINT uiLfNum, eLFileType eLfType, AMB_LFILE_ENTRY *pEntry) {
  *pEntry = AMB_LFILE_ENTRY{};
  const bool bIndex = eLfType != AMB_LF_COLLECTION;
  const RCODE rcUnknown = bIndex ? DB_ERR_BAD_INDEX : DB_ERR_BAD_COLLECTION;
  if (!pDb->m_pDict) {
    return rcUnknown;
  }
  RCODE rc = ambGetUpperLayers()->lfileDirectory()->lookup(pDb->m_pDict, bIndex, uiLfNum, pEntry);
  if (RC_BAD(rc)) {
    return rc;
  }
  // A logical file deleted in this transaction is no longer there.
  if (!pEntry->pLFile || pEntry->pLFile->eLfType == AMB_LF_INVALID) {
    *pEntry = AMB_LFILE_ENTRY{};
    return rcUnknown;
  }
  return TK_OK;
}

// The transaction's private dictionary copy, made when it has none yet:
// logical files change, and readers of older transactions must keep
// seeing the ones they started with.
RCODE ownDictionary(F_StorageDb *pDb) {
  if (pDb->m_uiFlags & DBF_DICT_UPDATED) {
    return TK_OK;
  }
  return ambGetUpperLayers()->lfileDirectory()->ownCopy(pDb);
}

// Points a header block's chain neighbour at the block's new address.
RCODE relinkHeaderBlock(F_Database *pDatabase, F_StorageDb *pDb, TKUINT32 ui32Neighbour,
                        bool bItsNext, TKUINT32 ui32From, TKUINT32 ui32To) {
  if (!ui32Neighbour) {
    return TK_OK;
  }
  F_CachedBlock *pSCache = nullptr;
  RCODE rc = pDatabase->getBlock(pDb, nullptr, ui32Neighbour, nullptr, &pSCache);
  if (RC_BAD(rc)) {
    return rc;
  }
  AmbBlockHdrTag *pHdr = pSCache->blockHeader();
  TKUINT32 *pui32Link = bItsNext ? &pHdr->ui32NextBlkInChain : &pHdr->ui32PrevBlkInChain;
  if (pHdr->ui8BlkType != BLK_TYPE_LFH || *pui32Link != ui32From) {
    rc = TK_ERR_DATA_ERROR;
  } else if (RC_OK(rc = pDatabase->logPhysBlk(pDb, &pSCache))) {
    pHdr = pSCache->blockHeader();
    (bItsNext ? pHdr->ui32NextBlkInChain : pHdr->ui32PrevBlkInChain) = ui32To;
  }
  ScaReleaseCache(pSCache, false);
  return rc;
}

// The tree flags and key comparer (one reference, or null) of a logical
// file, for opening its B-tree.
RCODE treeSetup(F_StorageDb *pDb, eLFileType eLfType, const AMB_LFILE_ENTRY &entry, bool *pbCounts,
                bool *pbData, IF_ResultSetCompare **ppCompare) {
  *pbCounts = false;
  *pbData = true;
  *ppCompare = nullptr;
  if (eLfType == AMB_LF_COLLECTION) {
    return TK_OK;
  }
  *pbCounts = entry.bCounts;
  *pbData = entry.bData;
  return ambGetUpperLayers()->lfileDirectory()->allocKeyCompare(pDb, entry.pIxd, ppCompare);
}

// Whether a tree's root is a leaf that holds nothing but the end marker.
RCODE treeIsEmpty(F_StorageDb *pDb, TKUINT32 ui32Root, bool *pbEmpty) {
  F_CachedBlock *pSCache = nullptr;
  RCODE rc = pDb->m_pDatabase->getBlock(pDb, nullptr, ui32Root, nullptr, &pSCache);
  if (RC_OK(rc)) {
    const TKBYTE *pucBlk = pSCache->getBlockPtr();
    const TKUINT uiType = btBlkType(pucBlk);
    const TKBYTE *pucEntry = nullptr;
    *pbEmpty = btIsLeafType(uiType) &&
               (!btKeyCount(pucBlk) || (btKeyCount(pucBlk) == 1 &&
                                        btGetCheckedEntry(pucBlk, pDb->m_pDatabase->getBlockSize(),
                                                          0, &pucEntry) == TK_OK &&
                                        !btEntryKeyLength(pucEntry, uiType, nullptr)));
    ScaReleaseCache(pSCache, false);
  }
  return rc;
}

// Whether the tree of a logical file (a copy of the dictionary's) has a
// leaf entry for the key that is data-only and names the chain at
// ui32ChainAddr. A tree without data or without entries owns nothing, and
// its key comparer is not asked for. Search failures other than an absent
// key are returned.
RCODE treeOwnsChain(F_StorageDb *pDb, const AMB_LFILE_ENTRY &entry, eLFileType eLfType,
                    const TKBYTE *pucKey, TKUINT uiKeyLen, TKUINT32 ui32ChainAddr, bool *pbOwner) {
  const LFILE *pDictLFile = entry.pLFile;
  *pbOwner = false;
  if (pDictLFile->eLfType == AMB_LF_INVALID || !pDictLFile->ui32RootBlkAddr) {
    return TK_OK; // deleted in this transaction, or never made
  }
  bool bCounts = false;
  bool bData = true;
  if (eLfType != AMB_LF_COLLECTION) {
    bCounts = entry.bCounts;
    bData = entry.bData;
  }
  if (!bData) {
    return TK_OK;
  }
  bool bEmpty = false;
  RCODE rc = treeIsEmpty(pDb, pDictLFile->ui32RootBlkAddr, &bEmpty);
  if (RC_BAD(rc) || bEmpty) {
    return rc;
  }
  IF_ResultSetCompare *pCompare = nullptr;
  if (RC_BAD(rc = treeSetup(pDb, eLfType, entry, &bCounts, &bData, &pCompare))) {
    return rc;
  }
  LFILE lf = *pDictLFile;
  F_Btree *pBtree = nullptr;
  TKBYTE ucKey[BT_MAX_KEY_SIZE];
  memcpy(ucKey, pucKey, uiKeyLen);
  TKUINT32 ui32LeafAddr = 0;
  TKUINT uiIndex = 0;
  if (RC_OK(rc = gv_AmbxSysData.pBtPool->btpReserveBtree(&pBtree)) &&
      RC_OK(rc = pBtree->btOpen(pDb, &lf, bCounts, bData, pCompare))) {
    TKUINT uiLen = uiKeyLen;
    rc = pBtree->btLocateEntry(ucKey, sizeof(ucKey), &uiLen, MATCH_EXACT, nullptr, nullptr,
                               &ui32LeafAddr, &uiIndex);
  }
  gv_AmbxSysData.pBtPool->btpReturnBtree(&pBtree);
  if (pCompare) {
    pCompare->Release();
  }
  if (rc == TK_ERR_NOT_FOUND || rc == TK_ERR_EOF) {
    return TK_OK;
  }
  if (RC_BAD(rc)) {
    return rc;
  }
  F_CachedBlock *pSCache = nullptr;
  if (RC_BAD(rc = pDb->m_pDatabase->getBlock(pDb, nullptr, ui32LeafAddr, nullptr, &pSCache))) {
    return rc;
  }
  const TKBYTE *pucBlk = pSCache->getBlockPtr();
  const TKBYTE *pucEntry = nullptr;
  if (btBlkType(pucBlk) == BLK_TYPE_BT_LEAF_DATA &&
      btGetCheckedEntry(pucBlk, pDb->m_pDatabase->getBlockSize(), uiIndex, &pucEntry) == TK_OK) {
    const TKBYTE *pucData = nullptr;
    bool bDataOnly = false;
    *pbOwner = btGetEntryDataLength(pucEntry, &pucData, nullptr, &bDataOnly) == 4 && bDataOnly &&
               btGetU32(pucData) == ui32ChainAddr;
  }
  ScaReleaseCache(pSCache, false);
  return TK_OK;
}

// The logical file whose tree owns the data-only chain that starts at
// ui32BlkAddr: the block's key is looked up in every collection and every
// index with data. TK_ERR_DATA_ERROR when no tree owns it.
RCODE findChainOwner(F_StorageDb *pDb, TKUINT32 ui32BlkAddr, TKUINT *puiLfNum,
                     eLFileType *peLfType) {
  F_Database *pDatabase = pDb->m_pDatabase;
  const TKUINT uiBlkSize = pDatabase->getBlockSize();
  TKBYTE ucKey[BT_MAX_KEY_SIZE];
  TKUINT uiKeyLen = 0;
  F_CachedBlock *pSCache = nullptr;
  RCODE rc = pDatabase->getBlock(pDb, nullptr, ui32BlkAddr, nullptr, &pSCache);
  if (RC_BAD(rc)) {
    return rc;
  }
  {
    const TKBYTE *pucBlk = pSCache->getBlockPtr();
    if (btCheckDataOnlyBlk(pucBlk, uiBlkSize, true, nullptr, nullptr) != TK_OK) {
      rc = TK_ERR_BTREE_ERROR;
    } else {
      const TKUINT uiHdr = btDataOnlyHdrSize(pucBlk);
      uiKeyLen = btGetU16(pucBlk + uiHdr);
      if (!uiKeyLen || uiKeyLen > BT_MAX_KEY_SIZE) {
        rc = TK_ERR_BTREE_ERROR;
      } else {
        memcpy(ucKey, pucBlk + uiHdr + 2, uiKeyLen);
      }
    }
  }
  ScaReleaseCache(pSCache, false);
  if (RC_BAD(rc) || !pDb->m_pDict) {
    return RC_BAD(rc) ? rc : TK_ERR_DATA_ERROR;
  }
  bool bOwner = false;
  // Collections first, then indexes, each in number order.
  for (const eLFileType eLfType : {AMB_LF_COLLECTION, AMB_LF_INDEX}) {
    const bool bIndex = eLfType == AMB_LF_INDEX;
    AMB_LFILE_ENTRY entry;
    TKUINT uiNum = 0;
    while (ambGetUpperLayers()->lfileDirectory()->next(pDb->m_pDict, bIndex, uiNum, &entry)) {
      uiNum = entry.pLFile->uiLfNum;
      if (RC_BAD(rc = treeOwnsChain(pDb, entry, eLfType, ucKey, uiKeyLen, ui32BlkAddr, &bOwner))) {
        return rc;
      }
      if (bOwner) {
        *puiLfNum = uiNum;
        *peLfType = eLfType;
        return TK_OK;
      }
    }
  }
  return TK_ERR_DATA_ERROR;
}

// Takes the head of the avail list as a move's target; its address.
RCODE takeFreeBlock(F_Database *pDatabase, F_StorageDb *pDb, TKUINT32 *pui32Addr) {
  F_CachedBlock *pSCache = nullptr;
  RCODE rc = pDatabase->blockUseNextAvail(pDb, &pSCache);
  if (RC_OK(rc)) {
    *pui32Addr = pSCache->getBlockAddress();
    ScaReleaseCache(pSCache, false);
  }
  return rc;
}

// Moves the data-only block at the candidate address: a later block of a
// chain by the chain's links alone, a first block through its owner.
RCODE moveDataOnlyBlk(F_Database *pDatabase, F_StorageDb *pDb, TKUINT32 ui32BlkAddr,
                      const TKBYTE *pucHdr) {
  RCODE rc;
  if (btPrevBlk(pucHdr)) {
    TKUINT32 ui32To = 0;
    if (RC_OK(rc = takeFreeBlock(pDatabase, pDb, &ui32To))) {
      rc = btMoveDataOnlyBlock(pDb, ui32BlkAddr, ui32To);
    }
    pDb->setMustAbortTrans(rc);
    return rc;
  }
  TKUINT uiLfNum = 0;
  eLFileType eLfType = AMB_LF_INVALID;
  if (RC_BAD(rc = findChainOwner(pDb, ui32BlkAddr, &uiLfNum, &eLfType))) {
    pDb->setMustAbortTrans(rc);
    return rc;
  }
  return pDatabase->moveBtreeBlk(pDb, ui32BlkAddr, uiLfNum, eLfType);
}

// The reduction's loop in the handle's update transaction: from the logical
// EOF down, each last block is freed from the avail list or moved, until
// the list is empty or the count asked for (0: none) is reached. When the
// position meets the start of a data file it continues at the end of the
// previous one, which the block allocator fills to the maximum file size
// before it starts a file: the size on disk may lag behind (blocks made
// since the last checkpoint may exist only in the cache).
RCODE reduceLoop(F_Database *pDatabase, F_StorageDb *pDb, TKUINT uiCount, TKUINT32 *pui32NewEOF,
                 TKUINT *puiDone) {
  const TKUINT uiBlkSize = pDatabase->getBlockSize();
  const TKUINT uiMaxFileSize = pDatabase->getMaxFileSize();
  TKUINT32 ui32Pos = pDb->m_ui32LogicalEOF;
  TKUINT uiDone = 0;
  RCODE rc = TK_OK;
  if (uiMaxFileSize < uiBlkSize || uiMaxFileSize % uiBlkSize) {
    return TK_ERR_DATA_ERROR;
  }
  while (pDb->m_ui32FirstAvailBlkAddr && (!uiCount || uiDone < uiCount)) {
    if (!ambFileOffset(ui32Pos)) {
      if (ambFileNumber(ui32Pos) <= 1) {
        break;
      }
      ui32Pos = ambBlockAddress(ambFileNumber(ui32Pos) - 1, uiMaxFileSize);
    }
    const TKUINT32 ui32Candidate = ui32Pos - uiBlkSize;
    TKBYTE ucHdr[AMB_BTREE_BLK_HDR_SIZE];
    TKBYTE ucType = 0;
    if (RC_BAD(rc = pDb->readBlkHdr(ui32Candidate, ucHdr, &ucType))) {
      break;
    }
    switch (ucType) {
    case BLK_TYPE_FREE:
      rc = pDatabase->freeAvailBlk(pDb, ui32Candidate);
      break;
    case BLK_TYPE_LFH:
      rc = pDatabase->moveLFHBlk(pDb, ui32Candidate);
      break;
    case BLK_TYPE_BT_LEAF:
    case BLK_TYPE_BT_NON_LEAF:
    case BLK_TYPE_BT_NON_LEAF_COUNTS:
    case BLK_TYPE_BT_LEAF_DATA:
      rc = pDatabase->moveBtreeBlk(pDb, ui32Candidate, btLfNum(ucHdr),
                                   (btTreeFlags(ucHdr) & BT_FLAG_INDEX) ? AMB_LF_INDEX
                                                                        : AMB_LF_COLLECTION);
      break;
    case BLK_TYPE_DATA_ONLY:
      rc = moveDataOnlyBlk(pDatabase, pDb, ui32Candidate, ucHdr);
      break;
    default:
      rc = TK_ERR_BTREE_ERROR;
      break;
    }
    if (RC_BAD(rc)) {
      break;
    }
    uiDone++;
    ui32Pos = ui32Candidate;
  }
  *pui32NewEOF = ui32Pos;
  *puiDone = uiDone;
  return rc;
}

} // namespace

// ---------------------------------------------------------------------------
// Block moves
// ---------------------------------------------------------------------------

RCODE F_Database::moveLFHBlk(F_StorageDb *pDb, TKUINT32 ui32BlkAddr) {
  RCODE rc;
  F_CachedBlock *pOld = nullptr;
  F_CachedBlock *pNew = nullptr;
  TKUINT32 ui32Prev = 0;
  TKUINT32 ui32Next = 0;
  TKUINT32 ui32NewAddr = 0;
  TKUINT uiUsed = 0;

  if (RC_BAD(rc = getBlock(pDb, nullptr, ui32BlkAddr, nullptr, &pOld))) {
    goto Exit;
  }
  {
    const AmbBlockHdrTag *pHdr = pOld->blockHeader();
    ui32Prev = pHdr->ui32PrevBlkInChain;
    ui32Next = pHdr->ui32NextBlkInChain;
    // The first header block is named by the header and is never moved:
    // nothing lies below it.
    if (pHdr->ui8BlkType != BLK_TYPE_LFH || !ui32Prev ||
        pHdr->ui16BlkBytesAvail > m_uiBlockSize - AMB_BLK_HDR_SIZE) {
      rc = TK_ERR_DATA_ERROR;
      goto Exit;
    }
    uiUsed = m_uiBlockSize - pHdr->ui16BlkBytesAvail;
  }
  if (RC_BAD(rc = blockUseNextAvail(pDb, &pNew))) {
    goto Exit;
  }
  ui32NewAddr = pNew->getBlockAddress();
  {
    // The new block keeps its own address, version and rollback-log link.
    const TKBYTE *pucFrom = pOld->getBlockPtr();
    TKBYTE *pucTo = pNew->getBlockPtr();
    memcpy(pucTo + BLK_PREV_OFFSET, pucFrom + BLK_PREV_OFFSET, 8);
    memcpy(pucTo + BLK_BYTES_AVAIL_OFFSET, pucFrom + BLK_BYTES_AVAIL_OFFSET, 2);
    pucTo[BLK_FLAGS_OFFSET] = pucFrom[BLK_FLAGS_OFFSET];
    pucTo[BLK_TYPE_OFFSET] = pucFrom[BLK_TYPE_OFFSET];
    memcpy(pucTo + AMB_BLK_HDR_SIZE, pucFrom + AMB_BLK_HDR_SIZE, m_uiBlockSize - AMB_BLK_HDR_SIZE);
  }
  if (RC_BAD(rc = ownDictionary(pDb))) {
    goto Exit;
  }
  for (TKUINT uiOffset = AMB_LFH_FIRST_RECORD; uiOffset + AMB_LFH_RECORD_SIZE <= uiUsed;
       uiOffset += AMB_LFH_RECORD_SIZE) {
    AmbLfHdrTag rec;
    memcpy(&rec, pOld->getBlockPtr() + uiOffset, sizeof(rec));
    if (rec.ui32LfType == AMB_LF_INVALID) {
      continue;
    }
    AMB_LFILE_ENTRY entry;
    if (RC_BAD(lookupLFile(pDb, rec.ui32LfNumber,
                           rec.ui32LfType == AMB_LF_COLLECTION ? AMB_LF_COLLECTION : AMB_LF_INDEX,
                           &entry)) ||
        entry.pLFile->ui32BlkAddress != ui32BlkAddr || entry.pLFile->uiOffsetInBlk != uiOffset) {
      rc = TK_ERR_DATA_ERROR;
      goto Exit;
    }
    entry.pLFile->ui32BlkAddress = ui32NewAddr;
  }
  ScaReleaseCache(pOld, false);
  pOld = nullptr;
  ScaReleaseCache(pNew, false);
  pNew = nullptr;
  if (RC_OK(rc = relinkHeaderBlock(this, pDb, ui32Prev, true, ui32BlkAddr, ui32NewAddr))) {
    rc = relinkHeaderBlock(this, pDb, ui32Next, false, ui32BlkAddr, ui32NewAddr);
  }
Exit:
  if (pOld) {
    ScaReleaseCache(pOld, false);
  }
  if (pNew) {
    ScaReleaseCache(pNew, false);
  }
  pDb->setMustAbortTrans(rc);
  return rc;
}

RCODE F_Database::moveBtreeBlk(F_StorageDb *pDb, TKUINT32 ui32BlkAddr, TKUINT uiLfNum,
                               eLFileType eLfType) {
  RCODE rc;
  AMB_LFILE_ENTRY entry;
  LFILE *pDictLFile = nullptr;
  bool bCounts = false;
  bool bData = true;
  IF_ResultSetCompare *pCompare = nullptr;
  F_Btree *pBtree = nullptr;
  TKUINT32 ui32To = 0;
  LFILE lf{};

  if (RC_BAD(rc = lookupLFile(pDb, uiLfNum, eLfType, &entry)) ||
      RC_BAD(rc = treeSetup(pDb, eLfType, entry, &bCounts, &bData, &pCompare))) {
    goto Exit;
  }
  pDictLFile = entry.pLFile;
  // The tree works on a copy refreshed from the record; a root move puts
  // the new address into the transaction's own dictionary copy
  // (F_Btree::btMoveBlock), made here first.
  lf = *pDictLFile;
  if (RC_BAD(rc = lFileRead(pDb, &lf, nullptr))) {
    goto Exit;
  }
  if (lf.ui32RootBlkAddr == ui32BlkAddr && RC_BAD(rc = ownDictionary(pDb))) {
    goto Exit;
  }
  if (RC_BAD(rc = gv_AmbxSysData.pBtPool->btpReserveBtree(&pBtree)) ||
      RC_BAD(rc = pBtree->btOpen(pDb, &lf, bCounts, bData, pCompare)) ||
      RC_BAD(rc = takeFreeBlock(this, pDb, &ui32To))) {
    goto Exit;
  }
  rc = pBtree->btMoveBlock(ui32BlkAddr, ui32To);
Exit:
  if (pBtree) {
    gv_AmbxSysData.pBtPool->btpReturnBtree(&pBtree);
  }
  if (pCompare) {
    pCompare->Release();
  }
  pDb->setMustAbortTrans(rc);
  return rc;
}

// ---------------------------------------------------------------------------
// reduceSize
// ---------------------------------------------------------------------------

RCODE F_StorageDb::reduceSize(TKUINT uiCount, TKUINT *puiCount) {
  F_Database *pDatabase = m_pDatabase;
  RCODE rc;
  bool bLocked = false;
  bool bSuppressed = false;
  TKUINT uiDone = 0;
  TKUINT32 ui32NewEOF = 0;
  F_Rfl *pRfl = pDatabase->m_pRfl;

  if (puiCount) {
    *puiCount = 0;
  }
  f_mutexLock(gv_AmbxSysData.hShareMutex);
  const bool bMustClose = pDatabase->mustClose();
  f_mutexUnlock(gv_AmbxSysData.hShareMutex);
  if (bMustClose) {
    pDatabase->logMustCloseReason(__FILE__, __LINE__);
    return DB_ERR_MUST_CLOSE_DB;
  }
  if (m_eTransType != AMBX_NO_TRANS) {
    return DB_ERR_TRANS_ACTIVE;
  }
  if (m_uiFlags & DBF_DB_LOCK_SHARED) {
    return DB_ERR_SHARED_LOCK_HELD;
  }
  if (!(m_uiFlags & DBF_HAS_DB_LOCK)) {
    if (RC_BAD(rc = dbLock(AMB_LOCK_EXCLUSIVE, 0, 255))) {
      return rc;
    }
    bLocked = true;
  }
  // The moves are no logged changes: one reduce packet stands for them,
  // and its replay runs the same loop on the same state.
  if (pRfl) {
    pRfl->disableLogging();
    bSuppressed = true;
  }
  if (RC_BAD(rc = beginTrans(AMBX_UPDATE_TRANS, 255, TRANS_FLAG_KEEP_CACHE_ORDER, nullptr))) {
    goto Exit;
  }
  m_bHadUpdOper = true;
  rc = reduceLoop(pDatabase, this, uiCount, &ui32NewEOF, &uiDone);
  if (RC_OK(rc) && pRfl) {
    pRfl->enableLogging();
    rc = pRfl->logReduce(this, uiCount);
    pRfl->disableLogging();
  }
  if (RC_BAD(rc)) {
    (void)abortTrans(true);
    uiDone = 0;
    goto Exit;
  }
  {
    const bool bSetTruncate = !(m_uiFlags & DBF_TRUNCATE_AT_EOF);
    m_uiFlags |= DBF_TRUNCATE_AT_EOF;
    rc = commitTrans(ui32NewEOF, true, nullptr);
    if (bSetTruncate) {
      m_uiFlags &= ~DBF_TRUNCATE_AT_EOF;
    }
  }
  if (RC_BAD(rc)) {
    uiDone = 0;
  }
Exit:
  if (bSuppressed) {
    pRfl->enableLogging();
  }
  if (bLocked) {
    (void)dbUnlock();
  }
  if (puiCount) {
    *puiCount = uiDone;
  }
  return rc;
}
