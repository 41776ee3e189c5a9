// Transactions of a handle: begin, commit and abort in their exact order,
// the database lock of dbLock, and background transactions.
#include "ambrox/storage/database.h"
#include "ambrox/storage/dbsystem.h"
#include "ambrox/storage/lfiledir.h"
#include "ambrox/storage/rfl.h"
#include "ambrox/storage/stats.h"

#include <string.h>

namespace {

// The must-close mark is set by whichever thread meets the failure; it is
// read under the mutex that guards it.
bool mustCloseNow(F_Database *pDatabase) {
  f_mutexLock(gv_AmbxSysData.hShareMutex);
  const bool bMustClose = pDatabase->mustClose();
  f_mutexUnlock(gv_AmbxSysData.hShareMutex);
  return bMustClose;
}

void sendEvent(F_StorageDb *pDb, eEventType eEvent, TKUINT64 ui64TransId, RCODE rc) {
  ambDoEventCallback(AMBX_EVENT_UPDATES, eEvent, pDb, f_threadId(), ui64TransId, 0, 0, rc);
}

// Read-transaction list links (database mutex held).
void unlinkReader(F_Database *pDatabase, F_StorageDb *pDb) {
  if (pDb->m_uiKilledTime) {
    if (pDb->m_pPrevReadTrans) {
      pDb->m_pPrevReadTrans->m_pNextReadTrans = pDb->m_pNextReadTrans;
    } else if (pDatabase->m_pFirstKilledTrans == pDb) {
      pDatabase->m_pFirstKilledTrans = pDb->m_pNextReadTrans;
    }
    if (pDb->m_pNextReadTrans) {
      pDb->m_pNextReadTrans->m_pPrevReadTrans = pDb->m_pPrevReadTrans;
    }
    pDb->m_uiKilledTime = 0;
  } else if (pDb->m_pPrevReadTrans || pDb->m_pNextReadTrans ||
             pDatabase->m_pFirstReadTrans == pDb) {
    if (pDb->m_pPrevReadTrans) {
      pDb->m_pPrevReadTrans->m_pNextReadTrans = pDb->m_pNextReadTrans;
    } else {
      pDatabase->m_pFirstReadTrans = pDb->m_pNextReadTrans;
    }
    if (pDb->m_pNextReadTrans) {
      pDb->m_pNextReadTrans->m_pPrevReadTrans = pDb->m_pPrevReadTrans;
    } else {
      pDatabase->m_pLastReadTrans = pDb->m_pPrevReadTrans;
    }
  }
  pDb->m_pPrevReadTrans = pDb->m_pNextReadTrans = nullptr;
}

void linkReaderAfter(F_Database *pDatabase, F_StorageDb *pDb, F_StorageDb *pAfter) {
  pDb->m_pPrevReadTrans = pAfter;
  pDb->m_pNextReadTrans = pAfter ? pAfter->m_pNextReadTrans : nullptr;
  if (pAfter) {
    pAfter->m_pNextReadTrans = pDb;
  } else {
    pDb->m_pNextReadTrans = pDatabase->m_pFirstReadTrans;
    pDatabase->m_pFirstReadTrans = pDb;
  }
  if (pDb->m_pNextReadTrans) {
    pDb->m_pNextReadTrans->m_pPrevReadTrans = pDb;
  } else {
    pDatabase->m_pLastReadTrans = pDb;
  }
}

// Drops the handle's use of a dictionary; an unused one that is no longer
// the database's current dictionary leaves the database. Database mutex
// held.
void dropDict(F_Database *pDatabase, F_StorageDb *pDb) {
  if (!pDb->m_pDict) {
    return;
  }
  F_Dict *pDict = pDb->m_pDict;
  pDb->m_pDict = nullptr;
  ambGetUpperLayers()->dictDecrUseCount(pDict);
  if (ambGetUpperLayers()->dictGetUseCount(pDict) == 0 &&
      (pDatabase->m_pDictList != pDict || !ambGetUpperLayers()->dictGetDatabase(pDict))) {
    ambGetUpperLayers()->dictUnlinkFromDatabase(pDict);
  }
}

// Stores into a shared collection record only the fields that differ from
// the record read back, so that a field nobody changed is never written.
template <class T> void storeIfDiffers(T *pField, const T &value) {
  if (!(*pField == value)) {
    *pField = value;
  }
}

void storeChanged(F_COLLECTION *pColl, const F_COLLECTION &rec) {
  storeIfDiffers(&pColl->lfInfo.ui32RootBlkAddr, rec.lfInfo.ui32RootBlkAddr);
  storeIfDiffers(&pColl->lfInfo.ui32BlkAddress, rec.lfInfo.ui32BlkAddress);
  storeIfDiffers(&pColl->lfInfo.uiOffsetInBlk, rec.lfInfo.uiOffsetInBlk);
  storeIfDiffers(&pColl->lfInfo.uiLfNum, rec.lfInfo.uiLfNum);
  storeIfDiffers(&pColl->lfInfo.eLfType, rec.lfInfo.eLfType);
  storeIfDiffers(&pColl->lfInfo.uiEncDefId, rec.lfInfo.uiEncDefId);
  storeIfDiffers(&pColl->bNeedToUpdateNodes, rec.bNeedToUpdateNodes);
  storeIfDiffers(&pColl->ui64NextNodeId, rec.ui64NextNodeId);
  storeIfDiffers(&pColl->ui64FirstDocId, rec.ui64FirstDocId);
  storeIfDiffers(&pColl->ui64LastDocId, rec.ui64LastDocId);
}

} // namespace

// ---------------------------------------------------------------------------
// Begin
// ---------------------------------------------------------------------------

void F_StorageDb::linkToDict(F_Dict *pDict) {
  if (pDict == m_pDict) {
    return;
  }
  if (m_pDict) {
    dropDict(m_pDatabase, this);
  }
  if ((m_pDict = pDict) != nullptr) {
    ambGetUpperLayers()->dictIncrUseCount(pDict);
  }
}

RCODE F_StorageDb::readDictionary() {
  RCODE rc = ambGetUpperLayers()->dictOpen(this);
  if (RC_OK(rc) && m_pDict) {
    f_mutexLock(m_pDatabase->m_hMutex);
    if (!ambGetUpperLayers()->dictGetDatabase(m_pDict)) {
      ambGetUpperLayers()->dictLinkToDatabase(m_pDict, m_pDatabase);
    }
    f_mutexUnlock(m_pDatabase->m_hMutex);
  }
  return rc;
}

RCODE F_StorageDb::transBegin(eDbTransType eTransType, TKUINT uiMaxLockWait, TKUINT uiFlags,
                              AMBX_DB_HDR *pDbHeader) {
  if (eTransType != AMBX_READ_TRANS && eTransType != AMBX_UPDATE_TRANS) {
    return DB_ERR_BAD_TRANS_TYPE;
  }
  if ((uiFlags & TRANS_FLAG_NOT_KILLABLE) && eTransType == AMBX_UPDATE_TRANS) {
    return DB_ERR_BAD_TRANS_TYPE;
  }
  if (eTransType == AMBX_UPDATE_TRANS && (m_uiFlags & DBF_DB_LOCK_SHARED)) {
    return DB_ERR_SHARED_LOCK_HELD;
  }
  if (m_eTransType != AMBX_NO_TRANS) {
    return DB_ERR_TRANS_ACTIVE;
  }
  RCODE rc = beginTrans(eTransType, uiMaxLockWait, uiFlags, pDbHeader);
  if (RC_OK(rc)) {
    m_bHadUpdOper = false;
  }
  return rc;
}

RCODE F_StorageDb::transBegin(F_StorageDb *pDb) {
  if (m_eTransType != AMBX_NO_TRANS) {
    return DB_ERR_TRANS_ACTIVE;
  }
  if (!pDb || pDb->m_eTransType != AMBX_READ_TRANS) {
    return DB_ERR_BAD_TRANS_TYPE;
  }
  RCODE rc = beginTrans(pDb);
  if (RC_OK(rc)) {
    m_bHadUpdOper = false;
  }
  return rc;
}

RCODE F_StorageDb::beginTrans(eDbTransType eTransType, TKUINT uiMaxLockWait, TKUINT uiFlags,
                              AMBX_DB_HDR *pDbHdr) {
  RCODE rc = TK_OK;
  F_Database *pDatabase = m_pDatabase;
  F_Rfl *pRfl = pDatabase->m_pRfl;

  if (mustCloseNow(pDatabase)) {
    pDatabase->logMustCloseReason(__FILE__, __LINE__);
    return DB_ERR_MUST_CLOSE_DB;
  }
  m_AbortRc = TK_OK;
  m_eTransType = eTransType;
  m_uiThreadId = static_cast<TKUINT>(f_threadId());
  m_uiTransCount++;
  // Bound before the locks, so that their waits count in this
  // transaction's record.
  bindStats(true);

  f_mutexLock(pDatabase->m_hMutex);
  if (pDatabase->m_pDictList && pDatabase->m_pDictList != m_pDict) {
    linkToDict(pDatabase->m_pDictList);
  }
  if (eTransType == AMBX_READ_TRANS) {
    const AMBX_DB_HDR &hdr = pDatabase->m_lastCommittedDbHdr;
    m_ui64CurrTransID = hdr.ui64CurrTransID;
    m_ui32LogicalEOF = hdr.ui32LogicalEOF;
    m_ui32FirstAvailBlkAddr = hdr.ui32FirstAvailBlkAddr;
    m_uiKilledTime = 0;
    linkReaderAfter(pDatabase, this, pDatabase->m_pLastReadTrans);
    m_uiInactiveTime = 0;
    if (uiFlags & TRANS_FLAG_NOT_KILLABLE) {
      m_uiFlags |= DBF_DONT_KILL_TRANS;
    } else {
      m_uiFlags &= ~DBF_DONT_KILL_TRANS;
    }
    if (pDbHdr) {
      memcpy(pDbHdr, &hdr, sizeof(AMBX_DB_HDR));
    }
  }
  f_mutexUnlock(pDatabase->m_hMutex);

  if (uiFlags & TRANS_FLAG_KEEP_CACHE_ORDER) {
    m_uiFlags |= DBF_KEEP_CACHE_ORDER;
  }

  if (eTransType == AMBX_UPDATE_TRANS) {
    m_bHadUpdOper = true;
    m_uiDirtyBlkCount = 0;
    if (RC_BAD(rc = lockExclusive(uiMaxLockWait))) {
      goto Exit;
    }
    if ((pRfl && !pRfl->isLogHealthy()) || RC_BAD(pDatabase->m_CheckpointRc)) {
      rc = DB_ERR_RFL_DEVICE_FAILED;
      goto Exit;
    }
    pDatabase->m_rblState.ui32FirstTransLogAddr = 0;
    f_mutexLock(pDatabase->m_hMutex);
    pDatabase->m_uncommittedDbHdr = pDatabase->m_lastCommittedDbHdr;
    const AMBX_DB_HDR &hdr = pDatabase->m_lastCommittedDbHdr;
    m_ui64CurrTransID =
        (m_uiFlags & DBF_REPLAYING_RFL) && pRfl ? pRfl->getCurrTransID() : hdr.ui64CurrTransID + 1;
    m_ui32LogicalEOF = hdr.ui32LogicalEOF;
    m_ui32FirstAvailBlkAddr = hdr.ui32FirstAvailBlkAddr;
    if (pDatabase->m_pDictList && pDatabase->m_pDictList != m_pDict) {
      linkToDict(pDatabase->m_pDictList);
    }
    m_ui32TransEOF = m_ui32LogicalEOF;
    pDatabase->m_uncommittedDbHdr.ui64CurrTransID = m_ui64CurrTransID;
    if (pDbHdr) {
      memcpy(pDbHdr, &pDatabase->m_uncommittedDbHdr, sizeof(AMBX_DB_HDR));
    }
    f_mutexUnlock(pDatabase->m_hMutex);
  }

  if (!m_pDict) {
    const bool bSuppress = eTransType == AMBX_UPDATE_TRANS && pRfl;
    if (bSuppress) {
      pRfl->disableLogging();
    }
    rc = readDictionary();
    if (bSuppress) {
      pRfl->enableLogging();
    }
    if (RC_BAD(rc)) {
      goto Exit;
    }
  }

  if (eTransType == AMBX_UPDATE_TRANS) {
    if (pRfl) {
      rc = pRfl->logBeginTransaction(this);
    }
    sendEvent(this, AMBX_EVENT_BEGIN_TRANS, RC_OK(rc) ? m_ui64CurrTransID : 0, rc);
  }

Exit:
  if (RC_BAD(rc)) {
    unlinkFromTransList(false);
    if (m_pDbStats) {
      (void)ambStatUpdate(&m_Stats);
    }
  }
  return rc;
}

RCODE F_StorageDb::beginTrans(F_StorageDb *pDb) {
  F_Database *pDatabase = m_pDatabase;
  if (mustCloseNow(pDatabase)) {
    pDatabase->logMustCloseReason(__FILE__, __LINE__);
    return DB_ERR_MUST_CLOSE_DB;
  }
  m_AbortRc = TK_OK;
  m_eTransType = AMBX_READ_TRANS;
  m_uiThreadId = static_cast<TKUINT>(f_threadId());
  m_uiTransCount++;
  bindStats(true);
  f_mutexLock(pDatabase->m_hMutex);
  m_ui64CurrTransID = pDb->m_ui64CurrTransID;
  m_ui32LogicalEOF = pDb->m_ui32LogicalEOF;
  m_ui32FirstAvailBlkAddr = pDb->m_ui32FirstAvailBlkAddr;
  linkToDict(pDb->m_pDict);
  m_uiKilledTime = 0;
  m_uiInactiveTime = 0;
  if (pDb->m_uiKilledTime) {
    // Sharing a killed view gives a killed view.
    m_uiKilledTime = pDb->m_uiKilledTime;
    m_pPrevReadTrans = nullptr;
    m_pNextReadTrans = pDatabase->m_pFirstKilledTrans;
    if (m_pNextReadTrans) {
      m_pNextReadTrans->m_pPrevReadTrans = this;
    }
    pDatabase->m_pFirstKilledTrans = this;
  } else {
    linkReaderAfter(pDatabase, this, pDb);
  }
  m_uiFlags = (m_uiFlags & ~(DBF_DONT_KILL_TRANS | DBF_KEEP_CACHE_ORDER)) |
              (pDb->m_uiFlags & (DBF_DONT_KILL_TRANS | DBF_KEEP_CACHE_ORDER));
  f_mutexUnlock(pDatabase->m_hMutex);
  return TK_OK;
}

// ---------------------------------------------------------------------------
// Commit
// ---------------------------------------------------------------------------

RCODE F_StorageDb::transCommit(bool *pbEmpty) {
  if (m_eTransType == AMBX_NO_TRANS) {
    return DB_ERR_NO_TRANS_ACTIVE;
  }
  if (RC_BAD(m_AbortRc)) {
    return DB_ERR_ABORT_TRANS;
  }
  if (pbEmpty) {
    *pbEmpty = false;
  }
  RCODE rc = commitTrans(0, false, pbEmpty);
  if (RC_OK(rc) && mustCloseNow(m_pDatabase)) {
    m_pDatabase->logMustCloseReason(__FILE__, __LINE__);
    rc = DB_ERR_MUST_CLOSE_DB;
  }
  return rc;
}

RCODE F_StorageDb::commitTrans(TKUINT32 ui32NewLogicalEOF, bool bForceCheckpoint, bool *pbEmpty) {
  RCODE rc = TK_OK;
  F_Database *pDatabase = m_pDatabase;
  F_Rfl *pRfl = pDatabase->m_pRfl;
  bool bLoggingOff = false;
  bool bLogged = false;
  F_Rfl::SavedBufHdrs savedHdrs;
  TKUINT32 ui32CPFileNum = 0;
  TKUINT32 ui32CPOffset = 0;
  TKUINT64 ui64TransId;
  bool bIndexing = false;

  if (m_eTransType == AMBX_NO_TRANS) {
    return TK_OK;
  }
  if (m_eTransType == AMBX_READ_TRANS) {
    unlinkFromTransList(false);
    endTransStats(AMBX_READ_TRANS, true);
    return TK_OK;
  }
  if (RC_BAD(m_AbortRc)) {
    (void)abortTrans(true);
    return DB_ERR_ABORT_TRANS;
  }

  // Steps 3-8 write documents, nodes, records and keys through the
  // ordinary change paths; none of them is a logged change.
  if (pRfl) {
    pRfl->disableLogging();
    bLoggingOff = true;
    pRfl->clearBufHdrs(&savedHdrs);
  }
  ui64TransId = m_ui64CurrTransID;

  if (ambGetUpperLayers()->hasPendingInput(pDatabase)) {
    rc = DB_ERR_INPUT_PENDING;
    goto AbortIt;
  }
  while (ambGetUpperLayers()->changedDocCount(pDatabase->m_pChangedDocList)) {
    TKUINT uiCollection = 0;
    TKUINT64 ui64DocId = 0;
    ambGetUpperLayers()->changedDocFirst(pDatabase->m_pChangedDocList, &uiCollection, &ui64DocId);
    if (RC_BAD(rc = ambGetUpperLayers()->documentDone(this, uiCollection, ui64DocId))) {
      goto AbortIt;
    }
  }
  if (RC_BAD(rc = commitNodeWrites())) {
    goto AbortIt;
  }
  if (m_pDict) {
    // A collection the dictionary knows without a header entry (a reserved
    // one before the create made it, or in a file set without it) has no
    // record to write.
    IF_LFileDirectory *pDir = ambGetUpperLayers()->lfileDirectory();
    AMB_LFILE_ENTRY entry;
    for (TKUINT uiNum = 0; pDir->next(m_pDict, false, uiNum, &entry);
         uiNum = entry.pLFile->uiLfNum) {
      F_COLLECTION *pColl = entry.pCollection;
      if (pColl->bNeedToUpdateNodes && pColl->lfInfo.ui32BlkAddress &&
          RC_BAD(rc = pDatabase->lFileWrite(this, pColl, &pColl->lfInfo))) {
        goto AbortIt;
      }
    }
  }
  if (RC_BAD(rc = commitIndexWrites())) {
    goto AbortIt;
  }

  if (!m_bHadUpdOper) {
    if (bLoggingOff) {
      pRfl->enableLogging();
      bLoggingOff = false;
      rc = pRfl->logEndTransaction(this, RFL_TRANS_COMMIT_PACKET, true, nullptr);
    }
    // Nothing to commit gives no images of its own: an earlier committer
    // still waiting for the buffer's write gets back the ones that make its
    // commit reachable by recovery.
    if (pRfl) {
      pRfl->putBackBufHdrs(&savedHdrs);
    }
    dropKeyRefs();
    if (pbEmpty) {
      *pbEmpty = true;
    }
    ambGetUpperLayers()->freeModifiedNodes(pDatabase, this, ui64TransId - 1);
    if (RC_BAD(rc)) {
      goto AbortNoLog;
    }
    if (!bForceCheckpoint) {
      sendEvent(this, AMBX_EVENT_COMMIT_TRANS, ui64TransId, TK_OK);
      RCODE rcWrite = pRfl ? pRfl->completeTransWrites(this, true, true) : TK_OK;
      if (!pRfl) {
        unlinkFromTransList(true);
      }
      endTransStats(AMBX_UPDATE_TRANS, true);
      return rcWrite;
    }
  } else {
    if (bLoggingOff) {
      pRfl->enableLogging();
      bLoggingOff = false;
      if (RC_BAD(rc = pRfl->logEndTransaction(this, RFL_TRANS_COMMIT_PACKET, false, &bLogged))) {
        goto AbortNoLog;
      }
    }
    if ((m_uiFlags & DBF_REPLAYING_RFL) && pRfl) {
      // The replay forces a checkpoint at the reader's position when one
      // is due: the end of this commit's packets, never beyond, so that a
      // crash during the replay resumes with the next transaction.
      f_mutexLock(gv_AmbxSysData.hShareMutex);
      const TKUINT uiInterval = gv_AmbxSysData.uiMaxCPInterval.load();
      const TKUINT uiLastCheckpoint = pDatabase->m_uiLastCheckpointTime.load();
      const bool bIntervalPassed =
          !uiInterval || AMB_ELAPSED_TIME(AMB_GET_TIMER(), uiLastCheckpoint) >= uiInterval;
      f_mutexUnlock(gv_AmbxSysData.hShareMutex);
      f_mutexLock(gv_AmbxSysData.hBlockCacheMutex);
      const TKUINT64 ui64Max = gv_AmbxSysData.pBlockCacheMgr->m_ui64MaxDirtyBytes;
      const bool bTooDirty = ui64Max && pDatabase->dirtyCacheBytes() > ui64Max;
      f_mutexUnlock(gv_AmbxSysData.hBlockCacheMutex);
      if (bForceCheckpoint || bIntervalPassed || bTooDirty || pRfl->atEndOfLog()) {
        bForceCheckpoint = true;
        ui32CPFileNum = pRfl->getCurrFileNum();
        ui32CPOffset = pRfl->getCurrReadPosition();
      }
    }

    f_mutexLock(pDatabase->m_hMutex);
    AMBX_DB_HDR &unc = pDatabase->m_uncommittedDbHdr;
    if (ui32NewLogicalEOF) {
      m_ui32LogicalEOF = ui32NewLogicalEOF;
    }
    unc.ui32LogicalEOF = m_ui32LogicalEOF;
    unc.ui64TransCommitCnt++;
    if (bLogged || (m_uiFlags & DBF_REPLAYING_RFL)) {
      unc.ui64LastRflCommitID = ui64TransId;
    }
    if (pRfl) {
      pRfl->setBufHdrs(&unc, &pDatabase->m_checkpointDbHdr);
    }
    f_mutexUnlock(pDatabase->m_hMutex);

    ambGetUpperLayers()->commitNodeCache(pDatabase);

    f_mutexLock(pDatabase->m_hMutex);
    pDatabase->m_lastCommittedDbHdr = pDatabase->m_uncommittedDbHdr;
    if ((m_uiFlags & DBF_DICT_UPDATED) && m_pDict && pDatabase->m_pDictList != m_pDict) {
      // The copy goes in front of the old version first, so that its
      // sequence follows the old one's; an old version nobody uses then
      // leaves.
      F_Dict *pOld = pDatabase->m_pDictList;
      ambGetUpperLayers()->dictLinkToDatabase(m_pDict, pDatabase);
      if (pOld && ambGetUpperLayers()->dictGetUseCount(pOld) == 0) {
        ambGetUpperLayers()->dictUnlinkFromDatabase(pOld);
      }
    }
    f_mutexUnlock(pDatabase->m_hMutex);
    pDatabase->releaseLogBlocks();
    sendEvent(this, AMBX_EVENT_COMMIT_TRANS, ui64TransId, TK_OK);
  }

  // Step 11: background builds to start or stop keep the write lock
  // through the writes, so that no other update slips in before the
  // builds have been stopped and started.
  bIndexing = buildsNoted();

  // Step 12: the durable writes. From here the transaction is committed in
  // memory, so a failure of its writes can only close the database.
  if (bForceCheckpoint) {
    RCODE rcWrite = pRfl ? pRfl->completeTransWrites(this, true, false) : TK_OK;
    if (RC_BAD(rcWrite)) {
      if (m_bHadUpdOper) {
        pDatabase->setMustCloseFlags(rcWrite, false);
      }
      rc = rcWrite;
    } else {
      rc = pDatabase->doCheckpoint(m_hWaitSem, m_pDbStats, m_pSFileHdl,
                                   (m_uiFlags & DBF_TRUNCATE_AT_EOF) != 0, true, CP_REASON_INTERVAL,
                                   ui32CPFileNum, ui32CPOffset);
    }
    if (bIndexing) {
      buildsAfterCommit();
    }
    unlinkFromTransList(true);
  } else if (pRfl && bIndexing) {
    if (RC_BAD(rc = pRfl->completeTransWrites(this, true, false))) {
      pDatabase->setMustCloseFlags(rc, false);
    }
    buildsAfterCommit();
    unlinkFromTransList(true);
  } else if (pRfl) {
    if (RC_BAD(rc = pRfl->completeTransWrites(this, true, true))) {
      pDatabase->setMustCloseFlags(rc, false);
    }
  } else {
    if (bIndexing) {
      buildsAfterCommit();
    }
    unlinkFromTransList(true);
  }
  // Committed in memory, whatever its writes did.
  endTransStats(AMBX_UPDATE_TRANS, true);
  return rc;

AbortIt:
  if (bLoggingOff) {
    pRfl->enableLogging();
  }
  if (pRfl) {
    pRfl->putBackBufHdrs(&savedHdrs);
  }
  (void)abortTrans(true);
  return rc;

AbortNoLog:
  if (pRfl) {
    pRfl->putBackBufHdrs(&savedHdrs);
  }
  (void)abortTrans(false);
  return rc;
}

// ---------------------------------------------------------------------------
// Abort
// ---------------------------------------------------------------------------

RCODE F_StorageDb::transAbort() {
  if (m_eTransType == AMBX_NO_TRANS) {
    return DB_ERR_NO_TRANS_ACTIVE;
  }
  RCODE rc = abortTrans(true);
  if (RC_OK(rc) && mustCloseNow(m_pDatabase)) {
    m_pDatabase->logMustCloseReason(__FILE__, __LINE__);
    rc = DB_ERR_MUST_CLOSE_DB;
  }
  return rc;
}

RCODE F_StorageDb::abortTrans(bool bOkToLogAbort) {
  RCODE rc = TK_OK;
  F_Database *pDatabase = m_pDatabase;
  F_Rfl *pRfl = pDatabase->m_pRfl;

  if (m_eTransType == AMBX_NO_TRANS) {
    return TK_OK;
  }
  const eDbTransType eTransType = m_eTransType;
  if (m_eTransType == AMBX_UPDATE_TRANS) {
    const TKUINT64 ui64TransId = m_ui64CurrTransID;
    const bool bHadChanges = m_bHadUpdOper;
    F_Rfl::SavedBufHdrs savedHdrs;
    if (pRfl) {
      pRfl->clearBufHdrs(&savedHdrs);
    }
    abortUpperWork(bHadChanges);
    if (bOkToLogAbort && pRfl) {
      const bool bLogIt = bHadChanges && pRfl->isLogHealthy() &&
                          pDatabase->m_uncommittedDbHdr.ui8RflKeepAbortedTrans;
      rc = pRfl->logEndTransaction(this, RFL_TRANS_ABORT_PACKET, !bLogIt, nullptr);
    }
    // The rollback runs whether or not the abort could be logged: blocks
    // that cache reduction wrote to the data files must go back, and the
    // aborted id must never be handed out again.
    ambGetUpperLayers()->freeModifiedNodes(pDatabase, this, ui64TransId - 1);
    if (bHadChanges) {
      pDatabase->freeModifiedBlocks(ui64TransId);
    }
    f_mutexLock(pDatabase->m_hMutex);
    m_ui64CurrTransID = pDatabase->m_lastCommittedDbHdr.ui64CurrTransID;
    m_ui32LogicalEOF = pDatabase->m_lastCommittedDbHdr.ui32LogicalEOF;
    m_ui32FirstAvailBlkAddr = pDatabase->m_lastCommittedDbHdr.ui32FirstAvailBlkAddr;
    f_mutexUnlock(pDatabase->m_hMutex);
    RCODE rcRollback = physRollback(pDatabase->m_uncommittedDbHdr.ui32RblEOF,
                                    pDatabase->m_rblState.ui32FirstTransLogAddr, false, 0);
    if (RC_OK(rcRollback)) {
      f_mutexLock(pDatabase->m_hMutex);
      AMBX_DB_HDR &com = pDatabase->m_lastCommittedDbHdr;
      const AMBX_DB_HDR &unc = pDatabase->m_uncommittedDbHdr;
      com.ui64CurrTransID = ui64TransId;
      com.ui32RflCurrFileNum = unc.ui32RflCurrFileNum;
      com.ui32RflLastTransOffset = unc.ui32RflLastTransOffset;
      com.ui32RblEOF = unc.ui32RblEOF;
      com.ui32RblFirstCPBlkAddr = unc.ui32RblFirstCPBlkAddr;
      memcpy(com.ucLastTransRflSerialNum, unc.ucLastTransRflSerialNum, 16);
      memcpy(com.ucNextRflSerialNum, unc.ucNextRflSerialNum, 16);
      if (pRfl) {
        pRfl->setBufHdrs(&com, &pDatabase->m_checkpointDbHdr);
      }
      f_mutexUnlock(pDatabase->m_hMutex);
    } else {
      // The data files may still hold blocks of the aborted transaction;
      // the next open's recovery puts the checkpoint back. A committer
      // still waiting for the buffer gets back the header images that make
      // its commit reachable by that recovery.
      if (pRfl) {
        pRfl->putBackBufHdrs(&savedHdrs);
      }
      pDatabase->setMustCloseFlags(rcRollback, false);
      if (RC_OK(rc)) {
        rc = rcRollback;
      }
    }
    dropBuildPositions();
    sendEvent(this, AMBX_EVENT_ABORT_TRANS, ui64TransId, rc);
  }

  if ((m_uiFlags & DBF_HAS_WRITE_LOCK) && pRfl) {
    RCODE rcWrite = pRfl->completeTransWrites(this, false, false);
    if (RC_OK(rc)) {
      rc = rcWrite;
    }
  }
  if (m_eTransType == AMBX_UPDATE_TRANS && (m_uiFlags & DBF_DICT_UPDATED)) {
    f_mutexLock(pDatabase->m_hMutex);
    dropDict(pDatabase, this);
    linkToDict(pDatabase->m_pDictList);
    f_mutexUnlock(pDatabase->m_hMutex);
  }
  if (m_eTransType == AMBX_UPDATE_TRANS && m_pDict) {
    // The records in memory go back to what the rolled-back blocks say. The
    // handle's version is now the database's current one, which handles of
    // other threads read without a lock: each record is read into a copy
    // and only what differs (what the aborted transaction changed in place,
    // which those readers do not read) is stored. A collection without a
    // header entry has no record to read.
    IF_LFileDirectory *pDir = ambGetUpperLayers()->lfileDirectory();
    AMB_LFILE_ENTRY entry;
    for (TKUINT uiNum = 0; pDir->next(m_pDict, false, uiNum, &entry);
         uiNum = entry.pLFile->uiLfNum) {
      F_COLLECTION *pColl = entry.pCollection;
      if (!pColl->lfInfo.ui32BlkAddress) {
        continue;
      }
      F_COLLECTION rec = *pColl;
      RCODE rcRead = pDatabase->lFileRead(this, &rec.lfInfo, &rec);
      if (RC_OK(rcRead)) {
        storeChanged(pColl, rec);
      } else if (RC_OK(rc)) {
        rc = rcRead;
      }
    }
  }
  unlinkFromTransList(false);
  m_AbortRc = TK_OK;
  endTransStats(eTransType, false);
  return rc;
}

// ---------------------------------------------------------------------------
// End of a transaction
// ---------------------------------------------------------------------------

void F_StorageDb::unlinkFromTransList(bool bCommitting) {
  if (m_eTransType == AMBX_NO_TRANS) {
    return;
  }
  if (m_uiFlags & DBF_HAS_WRITE_LOCK) {
    if (bCommitting && m_pCommitClient) {
      m_pCommitClient->commit(this);
    }
    unlockExclusive();
  }
  f_mutexLock(m_pDatabase->m_hMutex);
  // The handle's use of its version ends with the transaction: an old
  // version nobody uses any more leaves the database and is freed now, not
  // at this handle's next transaction.
  dropDict(m_pDatabase, this);
  if (m_eTransType == AMBX_READ_TRANS) {
    unlinkReader(m_pDatabase, this);
  }
  f_mutexUnlock(m_pDatabase->m_hMutex);
  if (m_eTransType == AMBX_UPDATE_TRANS) {
    buildsAfterAbort();
  }
  // An open tree keeps its current block referenced, which would pin block
  // versions past the transaction that read them.
  releaseCachedBTree(false);
  m_eTransType = AMBX_NO_TRANS;
  m_uiFlags &=
      ~(DBF_DICT_UPDATED | DBF_DONT_KILL_TRANS | DBF_KEEP_CACHE_ORDER | DBF_DOC_TRANS_FLAG);
}

// ---------------------------------------------------------------------------
// Checkpoint, database lock
// ---------------------------------------------------------------------------

RCODE F_StorageDb::doCheckpoint(TKUINT uiMaxLockWait) {
  if (mustCloseNow(m_pDatabase)) {
    m_pDatabase->logMustCloseReason(__FILE__, __LINE__);
    return DB_ERR_MUST_CLOSE_DB;
  }
  if (m_eTransType != AMBX_NO_TRANS) {
    return DB_ERR_TRANS_ACTIVE;
  }
  RCODE rc = beginTrans(AMBX_UPDATE_TRANS, uiMaxLockWait, 0, nullptr);
  if (RC_BAD(rc)) {
    return rc;
  }
  m_bHadUpdOper = false;
  return commitTrans(0, true, nullptr);
}

RCODE F_StorageDb::dbLock(eLockType eLockType, TKINT iPriority, TKUINT uiMaxLockWait) {
  if ((eLockType != AMB_LOCK_EXCLUSIVE && eLockType != AMB_LOCK_SHARED) ||
      (m_uiFlags & DBF_HAS_DB_LOCK)) {
    return TK_ERR_ILLEGAL_OP;
  }
  if (mustCloseNow(m_pDatabase)) {
    m_pDatabase->logMustCloseReason(__FILE__, __LINE__);
    return DB_ERR_MUST_CLOSE_DB;
  }
  RCODE rc = m_pDatabase->m_pDatabaseLockObj->lock(m_hWaitSem, eLockType == AMB_LOCK_EXCLUSIVE,
                                                   uiMaxLockWait, iPriority, nullptr);
  if (RC_OK(rc)) {
    m_uiFlags |= DBF_HAS_DB_LOCK;
    if (eLockType == AMB_LOCK_SHARED) {
      m_uiFlags |= DBF_DB_LOCK_SHARED;
    }
  }
  return rc;
}

RCODE F_StorageDb::dbUnlock() {
  if ((m_uiFlags & (DBF_HAS_DB_LOCK | DBF_DB_LOCK_IMPLICIT)) != DBF_HAS_DB_LOCK ||
      m_eTransType == AMBX_UPDATE_TRANS) {
    return TK_ERR_ILLEGAL_OP;
  }
  m_pDatabase->m_pDatabaseLockObj->unlock(nullptr);
  m_uiFlags &= ~(DBF_HAS_DB_LOCK | DBF_DB_LOCK_SHARED);
  if (mustCloseNow(m_pDatabase)) {
    m_pDatabase->logMustCloseReason(__FILE__, __LINE__);
    return DB_ERR_MUST_CLOSE_DB;
  }
  return TK_OK;
}

RCODE F_StorageDb::getLockType(eLockType *peLockType, bool *pbImplicit) {
  if (peLockType) {
    *peLockType = AMB_LOCK_NONE;
  }
  if (pbImplicit) {
    *pbImplicit = false;
  }
  if (mustCloseNow(m_pDatabase)) {
    m_pDatabase->logMustCloseReason(__FILE__, __LINE__);
    return DB_ERR_MUST_CLOSE_DB;
  }
  if (m_uiFlags & DBF_HAS_DB_LOCK) {
    if (peLockType) {
      *peLockType = (m_uiFlags & DBF_DB_LOCK_SHARED) ? AMB_LOCK_SHARED : AMB_LOCK_EXCLUSIVE;
    }
    if (pbImplicit) {
      *pbImplicit = (m_uiFlags & DBF_DB_LOCK_IMPLICIT) != 0;
    }
  }
  return TK_OK;
}

RCODE F_StorageDb::getLockInfo(TKINT iPriority, eLockType *peLockType, F_THREAD_ID *puiThreadId,
                               TKUINT *puiLockHeldTime, TKUINT *puiNumExclQueued,
                               TKUINT *puiNumSharedQueued, TKUINT *puiPriorityCount) {
  if (mustCloseNow(m_pDatabase)) {
    m_pDatabase->logMustCloseReason(__FILE__, __LINE__);
    return DB_ERR_MUST_CLOSE_DB;
  }
  (void)m_pDatabase->m_pDatabaseLockObj->getLockInfo(iPriority, peLockType, puiThreadId,
                                                     puiLockHeldTime, puiNumExclQueued,
                                                     puiNumSharedQueued, puiPriorityCount);
  return TK_OK;
}

RCODE F_StorageDb::beginBackgroundTrans(IF_Thread *pThread) {
  RCODE rc;
  IF_LockObject *pLock = m_pDatabase->m_pDatabaseLockObj;
  for (;;) {
    if (RC_BAD(rc = pLock->lock(m_hWaitSem, true, AMB_LOCK_WAIT_FOREVER, -100, nullptr))) {
      return rc;
    }
    m_uiFlags |= DBF_HAS_DB_LOCK | DBF_DB_LOCK_IMPLICIT;
    if (pLock->haveHigherPriorityWaiter(-100) && !(pThread && pThread->getShutdownFlag())) {
      // Give way, then queue again behind the waiter.
      pLock->unlock(nullptr);
      m_uiFlags &= ~(DBF_HAS_DB_LOCK | DBF_DB_LOCK_IMPLICIT);
      f_yieldCPU();
      continue;
    }
    break;
  }
  if (pThread && pThread->getShutdownFlag()) {
    rc = DB_ERR_LOCK_NOT_OBTAINED;
  } else {
    rc = beginTrans(AMBX_UPDATE_TRANS, AMB_LOCK_WAIT_FOREVER, TRANS_FLAG_KEEP_CACHE_ORDER, nullptr);
  }
  if (RC_BAD(rc) && (m_uiFlags & DBF_HAS_DB_LOCK)) {
    pLock->unlock(nullptr);
    m_uiFlags &= ~(DBF_HAS_DB_LOCK | DBF_DB_LOCK_IMPLICIT);
  }
  return rc;
}

RCODE F_StorageDb::getCheckpointInfo(AMBX_CHECKPOINT_INFO *pCheckpointInfo) {
  // The dirty count is the cache's: its mutex comes first.
  f_mutexLock(gv_AmbxSysData.hBlockCacheMutex);
  f_mutexLock(m_pDatabase->m_hMutex);
  m_pDatabase->getCPInfo(pCheckpointInfo);
  f_mutexUnlock(m_pDatabase->m_hMutex);
  f_mutexUnlock(gv_AmbxSysData.hBlockCacheMutex);
  return TK_OK;
}
