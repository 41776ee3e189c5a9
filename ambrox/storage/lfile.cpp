// Logical-file header records: reading, writing, creating and deleting
// them, and the handle operation that raises a collection's next node id.
#include "ambrox/storage/block.h"
#include "ambrox/storage/btpool.h"
#include "ambrox/storage/btree.h"
#include "ambrox/storage/database.h"
#include "ambrox/storage/lfiledir.h"
#include "ambrox/storage/rfl.h"
#include "ambrox/storage/storagesystem.h"

#include <string.h>

namespace {

// Keeps the on-disk records of collections and indexes in step with their LFILE and F_COLLECTION
// forms. lFileCreate finds or adds a slot in the chain of header blocks, has a B-tree made and
// then stores the record through lFileWrite, which lFileDelete also uses to blank it. Reads and
// writes first check that the record's offset lies inside the block, and changes to a header block
// are made after logPhysBlk has been called for it. A collection's node and document counters
// travel in the same record, and setNextNodeId raises one of them in memory, leaving the record to
// be written at commit.
bool recordInBlock(const LFILE *pLFile, TKUINT uiBlockSize) {
  return pLFile->uiOffsetInBlk >= AMB_LFH_FIRST_RECORD &&
         pLFile->uiOffsetInBlk + AMB_LFH_RECORD_SIZE <= uiBlockSize;
}

} // namespace

RCODE F_Database::lFileRead(F_StorageDb *pDb, LFILE *pLFile, F_COLLECTION *pCollection) {
  if (!recordInBlock(pLFile, m_uiBlockSize)) {
    return TK_ERR_DATA_ERROR;
  }
  F_CachedBlock *pSCache = nullptr;
  RCODE rc = getBlock(pDb, pLFile, pLFile->ui32BlkAddress, nullptr, &pSCache);
  if (RC_BAD(rc)) {
    return rc;
  }
  // The record is copied out so that the cached block can be released before the fields are used.
  AmbLfHdrTag rec;
  memcpy(&rec, pSCache->getBlockPtr() + pLFile->uiOffsetInBlk, sizeof(rec));
  ScaReleaseCache(pSCache, false);

  pLFile->eLfType = static_cast<eLFileType>(rec.ui32LfType);
  // For an invalid record only the type is taken over; the number, root and counters keep the
  // values the caller passed in.
  if (rec.ui32LfType != AMB_LF_INVALID) {
    pLFile->uiLfNum = rec.ui32LfNumber;
    pLFile->ui32RootBlkAddr = rec.ui32RootBlkAddr;
    pLFile->uiEncDefId = rec.ui32EncDefId;
    if (pCollection) {
      pCollection->ui64NextNodeId = rec.ui64NextNodeId;
      pCollection->ui64FirstDocId = rec.ui64FirstDocId;
      pCollection->ui64LastDocId = rec.ui64LastDocId;
      pCollection->bNeedToUpdateNodes = false;
    }
  }
  return TK_OK;
}

RCODE F_Database::lFileWrite(F_StorageDb *pDb, F_COLLECTION *pCollection, LFILE *pLFile) {
  if (!recordInBlock(pLFile, m_uiBlockSize)) {
    return TK_ERR_DATA_ERROR;
  }
  F_CachedBlock *pSCache = nullptr;
  RCODE rc = getBlock(pDb, pLFile, pLFile->ui32BlkAddress, nullptr, &pSCache);
  if (RC_BAD(rc)) {
    return rc;
  }
  // logPhysBlk gets the address of pSCache, so the block pointer is fetched only after it and
  // before any byte is changed.
  if (RC_BAD(rc = logPhysBlk(pDb, &pSCache))) {
    ScaReleaseCache(pSCache, false);
    return rc;
  }
  AmbLfHdrTag rec;
  memset(&rec, 0, sizeof(rec));
  // A deleted file's record is written as all zeros, and its number in memory is cleared to match.
  if (pLFile->eLfType == AMB_LF_INVALID) {
    pLFile->uiLfNum = 0;
  } else {
    rec.ui32LfNumber = static_cast<TKUINT32>(pLFile->uiLfNum);
    rec.ui32LfType = static_cast<TKUINT32>(pLFile->eLfType);
    rec.ui32RootBlkAddr = pLFile->ui32RootBlkAddr;
    rec.ui32EncDefId = static_cast<TKUINT32>(pLFile->uiEncDefId);
    // Without a pCollection the counters are stored as zero, so a caller writing a collection's
    // record must pass one or lose them.
    if (pCollection) {
      rec.ui64NextNodeId = pCollection->ui64NextNodeId;
      rec.ui64FirstDocId = pCollection->ui64FirstDocId;
      rec.ui64LastDocId = pCollection->ui64LastDocId;
      pCollection->bNeedToUpdateNodes = false;
    }
  }
  memcpy(pSCache->getBlockPtr() + pLFile->uiOffsetInBlk, &rec, sizeof(rec));
  ScaReleaseCache(pSCache, false);
  return TK_OK;
}

LfhUsedPart lfhUsedPart(const AmbBlockHdrTag *pHdr, TKUINT uiBlockSize) {
  const TKUINT uiAvail = pHdr->ui16BlkBytesAvail;
  // This test keeps the subtraction below from wrapping when the field is damaged, for example
  // 5000 bytes available in a 4096-byte block.
  if (uiAvail > uiBlockSize - AMB_BLK_HDR_SIZE) {
    return {AMB_LFH_FIRST_RECORD, false};
  }
  const TKUINT uiUsed = uiBlockSize - uiAvail;
  // In a 4096-byte block, 4000 bytes available means 96 used, one whole record, so another may
  // follow; 3968 available means 128 used, which ends in mid-record and rules out appending.
  return {uiUsed, (uiUsed - AMB_LFH_FIRST_RECORD) % AMB_LFH_RECORD_SIZE == 0};
}

RCODE F_Database::lFileCreate(F_StorageDb *pDb, LFILE *pLFile, F_COLLECTION *pCollection,
                              TKUINT uiLfNum, eLFileType eLfType, bool bCounts, bool bHaveData,
                              TKUINT uiEncDefId) {
  if (eLfType != AMB_LF_COLLECTION && eLfType != AMB_LF_INDEX) {
    return TK_ERR_INVALID_PARM;
  }
  // A temporary database needs no update transaction.
  if (!m_bTempDb && pDb->m_eTransType != AMBX_UPDATE_TRANS) {
    return pDb->m_eTransType == AMBX_READ_TRANS ? DB_ERR_READ_TRANS_UPDATE : DB_ERR_NO_TRANS_ACTIVE;
  }
  // The tree shape of a collection is fixed whatever the caller passed; lFileDelete opens it with
  // the same two values.
  if (eLfType == AMB_LF_COLLECTION) {
    bCounts = false;
    bHaveData = true;
  }

  // One walk over the whole chain: a record of the same number and type
  // anywhere refuses the create, so the first free slot is only remembered.
  // A chain that comes back to a block it has passed is damage.
  TKUINT32 ui32BlkAddr = m_uncommittedDbHdr.ui32FirstLFBlkAddr;
  // The chain must already have a first block, because new blocks are only ever linked behind an
  // existing one.
  if (!ui32BlkAddr) {
    return TK_ERR_DATA_ERROR;
  }
  TKUINT32 ui32FreeBlk = 0;
  TKUINT uiFreeOffset = 0;
  TKUINT32 ui32LastBlk = 0;
  LfhUsedPart lastUsed = {0, false};
  AmbChainLoopCheck loopCheck;
  RCODE rc;
  while (ui32BlkAddr) {
    // For a chain A, B, A the first visit marks A, the second passes B and the third meets the
    // mark and fails.
    if (!loopCheck.visit(ui32BlkAddr)) {
      return TK_ERR_DATA_ERROR;
    }
    F_CachedBlock *pSCache = nullptr;
    if (RC_BAD(rc = getBlock(pDb, nullptr, ui32BlkAddr, nullptr, &pSCache))) {
      return rc;
    }
    const TKBYTE *pucBlk = pSCache->getBlockPtr();
    const AmbBlockHdrTag *pHdr = reinterpret_cast<const AmbBlockHdrTag *>(pucBlk);
    if (pHdr->ui8BlkType != BLK_TYPE_LFH) {
      ScaReleaseCache(pSCache, false);
      return TK_ERR_DATA_ERROR;
    }
    const LfhUsedPart used = lfhUsedPart(pHdr, m_uiBlockSize);
    for (TKUINT uiOffset = AMB_LFH_FIRST_RECORD; uiOffset + AMB_LFH_RECORD_SIZE <= used.uiUsed;
         uiOffset += AMB_LFH_RECORD_SIZE) {
      AmbLfHdrTag rec;
      memcpy(&rec, pucBlk + uiOffset, sizeof(rec));
      if (rec.ui32LfType == static_cast<TKUINT32>(eLfType) && rec.ui32LfNumber == uiLfNum) {
        ScaReleaseCache(pSCache, false);
        return TK_ERR_EXISTS;
      }
      if (rec.ui32LfType == AMB_LF_INVALID && !ui32FreeBlk) {
        ui32FreeBlk = ui32BlkAddr;
        uiFreeOffset = uiOffset;
      }
    }
    ui32LastBlk = ui32BlkAddr;
    lastUsed = used;
    // The link is read before the release because pHdr points into the cached block.
    ui32BlkAddr = pHdr->ui32NextBlkInChain;
    ScaReleaseCache(pSCache, false);
  }

  // Take the slot: a free one keeps the block's used part; one added at
  // the end of the last block, or the first of a new block, extends it.
  F_CachedBlock *pSCache = nullptr;
  TKUINT32 ui32RecBlk;
  TKUINT uiRecOffset;
  // A 4096-byte block takes its last record at 4000 (4000 + 64 = 4064); with 4064 used the sum is
  // 4128, so a new block is needed.
  if (ui32FreeBlk ||
      (lastUsed.bAppendable && lastUsed.uiUsed + AMB_LFH_RECORD_SIZE < m_uiBlockSize)) {
    ui32RecBlk = ui32FreeBlk ? ui32FreeBlk : ui32LastBlk;
    uiRecOffset = ui32FreeBlk ? uiFreeOffset : lastUsed.uiUsed;
    if (RC_BAD(rc = getBlock(pDb, nullptr, ui32RecBlk, nullptr, &pSCache))) {
      return rc;
    }
    if (RC_BAD(rc = logPhysBlk(pDb, &pSCache))) {
      ScaReleaseCache(pSCache, false);
      return rc;
    }
    // A reused slot already lies inside the used part, so only an appended record shrinks the
    // available bytes: with 96 used, 4096 - 96 - 64 leaves 3936.
    if (!ui32FreeBlk) {
      AmbBlockHdrTag *pHdr = reinterpret_cast<AmbBlockHdrTag *>(pSCache->getBlockPtr());
      pHdr->ui16BlkBytesAvail =
          static_cast<TKUINT16>(m_uiBlockSize - lastUsed.uiUsed - AMB_LFH_RECORD_SIZE);
    }
  } else {
    F_CachedBlock *pLastSCache = nullptr;
    if (RC_BAD(rc = getBlock(pDb, nullptr, ui32LastBlk, nullptr, &pLastSCache))) {
      return rc;
    }
    // The last block is prepared before the new one is created, but its link is set only once the
    // new block is complete, so a failure in between leaves the chain as it was.
    if (RC_BAD(rc = logPhysBlk(pDb, &pLastSCache))) {
      ScaReleaseCache(pLastSCache, false);
      return rc;
    }
    if (RC_BAD(rc = createBlock(pDb, &pSCache))) {
      ScaReleaseCache(pLastSCache, false);
      return rc;
    }
    // A block from the avail list comes as it was: everything after the
    // header is made new.
    TKBYTE *pucNew = pSCache->getBlockPtr();
    memset(pucNew + AMB_BLK_HDR_SIZE, 0, m_uiBlockSize - AMB_BLK_HDR_SIZE);
    AmbBlockHdrTag *pNewHdr = reinterpret_cast<AmbBlockHdrTag *>(pucNew);
    pNewHdr->ui32PrevBlkInChain = ui32LastBlk;
    pNewHdr->ui32NextBlkInChain = 0;
    pNewHdr->ui8BlkType = BLK_TYPE_LFH;
    pNewHdr->ui8BlkFlags &= static_cast<TKBYTE>(~BLK_FLAG_ENCRYPTED);
    // For 4096 bytes this gives 4000, which lfhUsedPart reads back as 96 used: the block header
    // and one record.
    pNewHdr->ui16BlkBytesAvail =
        static_cast<TKUINT16>(m_uiBlockSize - AMB_LFH_FIRST_RECORD - AMB_LFH_RECORD_SIZE);
    ui32RecBlk = pSCache->getBlockAddress();
    uiRecOffset = AMB_LFH_FIRST_RECORD;
    reinterpret_cast<AmbBlockHdrTag *>(pLastSCache->getBlockPtr())->ui32NextBlkInChain = ui32RecBlk;
    ScaReleaseCache(pLastSCache, false);
  }
  // The slot stays blank until lFileWrite fills it at the end, when the root address is known.
  memset(pSCache->getBlockPtr() + uiRecOffset, 0, AMB_LFH_RECORD_SIZE);
  ScaReleaseCache(pSCache, false);

  pLFile->ui32RootBlkAddr = 0;
  pLFile->ui32BlkAddress = ui32RecBlk;
  pLFile->uiOffsetInBlk = uiRecOffset;
  pLFile->uiLfNum = uiLfNum;
  pLFile->eLfType = eLfType;
  pLFile->uiEncDefId = uiEncDefId;
  // A collection's record always carries its counters; without a caller's
  // collection they are written from a local one.
  F_COLLECTION localCollection = {};
  F_COLLECTION *pCounters = pCollection;
  if (eLfType == AMB_LF_COLLECTION) {
    if (!pCounters) {
      pCounters = &localCollection;
    }
    pCounters->ui64NextNodeId = 1;
    pCounters->ui64FirstDocId = 0;
    pCounters->ui64LastDocId = 0;
    pCounters->bNeedToUpdateNodes = true;
  }
  // The caller's collection may hold its own LFILE or be the owner of pLFile; only a separate one
  // needs the copy, and it gets the root again after btCreate.
  if (pCollection && &pCollection->lfInfo != pLFile) {
    pCollection->lfInfo = *pLFile;
  }

  F_Btree *pBtree = nullptr;
  if (RC_BAD(rc = gv_AmbxSysData.pBtPool->btpReserveBtree(&pBtree))) {
    return rc;
  }
  rc = pBtree->btCreate(pDb, pLFile, bCounts, bHaveData);
  // The B-tree goes back to the pool whether or not btCreate succeeded.
  gv_AmbxSysData.pBtPool->btpReturnBtree(&pBtree);
  if (RC_BAD(rc)) {
    return rc;
  }
  if (pCollection && &pCollection->lfInfo != pLFile) {
    pCollection->lfInfo.ui32RootBlkAddr = pLFile->ui32RootBlkAddr;
  }
  // Writing last puts the new root into the record and clears the bNeedToUpdateNodes flag set
  // above.
  return lFileWrite(pDb, pCounters, pLFile);
}

// ---------------------------------------------------------------------------
// setNextNodeId
// ---------------------------------------------------------------------------

RCODE F_StorageDb::setNextNodeId(TKUINT uiCollection, TKUINT64 ui64NextNodeId) {
  // A transaction that has already failed reports its stored error before anything else is
  // checked.
  if (m_eTransType != AMBX_NO_TRANS && RC_BAD(m_AbortRc)) {
    return m_AbortRc;
  }
  if (m_eTransType == AMBX_READ_TRANS) {
    return DB_ERR_READ_TRANS_UPDATE;
  }
  RCODE rc;
  bool bStartedTrans = false;
  // Without an open transaction the method runs in one of its own, which it must also end.
  if (m_eTransType == AMBX_NO_TRANS) {
    if (RC_BAD(rc = transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr))) {
      return rc;
    }
    bStartedTrans = true;
  }
  F_Rfl *pRfl = m_pDatabase->m_pRfl;
  // Logging is off during the lookup and the change; nothing returns before it is switched on
  // again, and the operation is then logged once as a whole.
  if (pRfl) {
    pRfl->disableLogging();
  }
  AMB_LFILE_ENTRY entry;
  rc = ambGetUpperLayers()->lfileDirectory()->lookup(m_pDict, false, uiCollection, &entry);
  F_COLLECTION *pCollection = entry.pCollection;
  if (RC_OK(rc) && (!pCollection || !pCollection->lfInfo.ui32BlkAddress)) {
    // Known by number but without a logical file: nothing to raise.
    rc = DB_ERR_BAD_COLLECTION;
  }
  // The value only ever rises: with 50 stored, a request for 40 changes nothing, though the call
  // is still logged below.
  if (RC_OK(rc) && pCollection->ui64NextNodeId < ui64NextNodeId) {
    pCollection->ui64NextNodeId = ui64NextNodeId;
    pCollection->bNeedToUpdateNodes = true;
  }
  if (pRfl) {
    pRfl->enableLogging();
  }
  if (RC_OK(rc) && pRfl) {
    rc = pRfl->logSetNextNodeId(this, uiCollection, ui64NextNodeId);
  }
  // This also marks a transaction the caller opened, which stays open here and is left for the
  // caller to end.
  if (RC_BAD(rc)) {
    setMustAbortTrans(rc);
  }
  if (bStartedTrans) {
    if (RC_OK(rc)) {
      rc = transCommit();
    } else {
      (void)transAbort();
    }
  }
  return rc;
}

// ---------------------------------------------------------------------------
// lFileDelete
// ---------------------------------------------------------------------------

namespace {

// The checks every deletion of a logical file starts with.
RCODE lFileDeleteAllowed(const F_Database *pDatabase, const F_StorageDb *pDb, const LFILE *pLFile) {
  if (!pDatabase->m_bTempDb && pDb->m_eTransType != AMBX_UPDATE_TRANS) {
    return pDb->m_eTransType == AMBX_READ_TRANS ? DB_ERR_READ_TRANS_UPDATE : DB_ERR_NO_TRANS_ACTIVE;
  }
  // A file that was already deleted has type AMB_LF_INVALID and is refused here, so a second
  // deletion fails.
  if (pLFile->eLfType != AMB_LF_COLLECTION && pLFile->eLfType != AMB_LF_INDEX) {
    return TK_ERR_INVALID_PARM;
  }
  return TK_OK;
}

} // namespace

// Reports the block chains of an index tree without freeing them. It has to run before
// lFileDelete, which clears the root and the type this method depends on. On failure the level
// count is 0, and pui32Chains should not be used.
RCODE F_Database::lFileBlockChains(F_StorageDb *pDb, LFILE *pLFile, bool bCounts, bool bData,
                                   TKUINT32 *pui32Chains, TKUINT *puiLevels) {
  *puiLevels = 0;
  RCODE rc = lFileDeleteAllowed(this, pDb, pLFile);
  if (RC_BAD(rc)) {
    return rc;
  }
  if (pLFile->eLfType != AMB_LF_INDEX) {
    return TK_ERR_INVALID_PARM;
  }
  F_Btree *pBtree = nullptr;
  if (RC_BAD(rc = gv_AmbxSysData.pBtPool->btpReserveBtree(&pBtree))) {
    return rc;
  }
  // btClose is paired with a successful btOpen only, while the return to the pool below happens in
  // both cases.
  if (RC_OK(rc = pBtree->btOpen(pDb, pLFile, bCounts, bData))) {
    rc = pBtree->btGetBlockChains(pui32Chains, puiLevels);
    pBtree->btClose();
  }
  gv_AmbxSysData.pBtPool->btpReturnBtree(&pBtree);
  if (RC_BAD(rc)) {
    *puiLevels = 0;
    pDb->setMustAbortTrans(rc);
  }
  return rc;
}

// Deletes a collection's tree at once, but for an index only blanks the record; the index's blocks
// are left to the maintenance thread, which is woken at the end.
RCODE F_Database::lFileDelete(F_StorageDb *pDb, F_COLLECTION *pCollection, LFILE *pLFile,
                              bool bCounts, bool bData) {
  (void)bCounts;
  (void)bData;
  RCODE rc = lFileDeleteAllowed(this, pDb, pLFile);
  if (RC_BAD(rc)) {
    return rc;
  }
  // The type is remembered because it is overwritten before the last test needs it.
  const bool bCollection = pLFile->eLfType == AMB_LF_COLLECTION;
  if (bCollection) {
    F_Btree *pBtree = nullptr;
    if (RC_BAD(rc = gv_AmbxSysData.pBtPool->btpReserveBtree(&pBtree))) {
      return rc;
    }
    if (RC_OK(rc = pBtree->btOpen(pDb, pLFile, false, true))) {
      rc = pBtree->btDeleteTree(pDb->m_pDeleteStatus);
      pBtree->btClose();
    }
    gv_AmbxSysData.pBtPool->btpReturnBtree(&pBtree);
  }
  // If deleting the tree failed, the record is left alone and still points to the root.
  if (RC_OK(rc)) {
    pLFile->ui32RootBlkAddr = 0;
    pLFile->eLfType = AMB_LF_INVALID;
    rc = lFileWrite(pDb, pCollection, pLFile);
  }
  // The semaphore is signalled only after the record was written, and only if one exists.
  if (RC_OK(rc) && !bCollection && m_hMaintSem != F_SEM_NULL) {
    f_semSignal(m_hMaintSem);
  }
  pDb->setMustAbortTrans(rc);
  return rc;
}
