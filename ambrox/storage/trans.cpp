// Transactions of a handle: storage's steps of begin, commit, abort and end
// (storage/transsteps.h), storage's own doors that run them alone, the
// interface slots' checks, the database lock of dbLock, and background
// transactions. The handle on top runs the same steps with the layers'
// work between them (ambrox/db/dbtrans.cpp); the order of the steps is the
// one durability and recovery depend on.
#include "ambrox/storage/database.h"
#include "ambrox/storage/lfiledir.h"
#include "ambrox/storage/rfl.h"
#include "ambrox/storage/stats.h"
#include "ambrox/storage/storagesystem.h"
#include "ambrox/storage/transsteps.h"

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
// The interface slots' checks
// ---------------------------------------------------------------------------

RCODE F_StorageDb::transBeginCheck(eDbTransType eTransType, TKUINT uiFlags) {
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
  return TK_OK;
}

RCODE F_StorageDb::transBeginCheck(F_StorageDb *pDb) {
  if (m_eTransType != AMBX_NO_TRANS) {
    return DB_ERR_TRANS_ACTIVE;
  }
  if (!pDb || pDb->m_eTransType != AMBX_READ_TRANS) {
    return DB_ERR_BAD_TRANS_TYPE;
  }
  return TK_OK;
}

RCODE F_StorageDb::transCommitCheck(bool *pbEmpty) {
  if (m_eTransType == AMBX_NO_TRANS) {
    return DB_ERR_NO_TRANS_ACTIVE;
  }
  if (RC_BAD(m_AbortRc)) {
    return DB_ERR_ABORT_TRANS;
  }
  if (pbEmpty) {
    *pbEmpty = false;
  }
  return TK_OK;
}

RCODE F_StorageDb::transAfterCheck(RCODE rc) {
  if (RC_OK(rc) && mustCloseNow(m_pDatabase)) {
    m_pDatabase->logMustCloseReason(__FILE__, __LINE__);
    rc = DB_ERR_MUST_CLOSE_DB;
  }
  return rc;
}

// The slots enter through the doors, which the handle on top overrides.
RCODE F_StorageDb::transBegin(eDbTransType eTransType, TKUINT uiMaxLockWait, TKUINT uiFlags,
                              AMBX_DB_HDR *pDbHeader) {
  RCODE rc = transBeginCheck(eTransType, uiFlags);
  if (RC_OK(rc)) {
    rc = beginTrans(eTransType, uiMaxLockWait, uiFlags, pDbHeader);
  }
  if (RC_OK(rc)) {
    m_bHadUpdOper = false;
  }
  return rc;
}

RCODE F_StorageDb::transBegin(F_StorageDb *pDb) {
  RCODE rc = transBeginCheck(pDb);
  if (RC_OK(rc)) {
    rc = beginTrans(pDb);
  }
  if (RC_OK(rc)) {
    m_bHadUpdOper = false;
  }
  return rc;
}

RCODE F_StorageDb::transCommit(bool *pbEmpty) {
  RCODE rc = transCommitCheck(pbEmpty);
  if (RC_BAD(rc)) {
    return rc;
  }
  return transAfterCheck(commitTrans(0, false, pbEmpty));
}

RCODE F_StorageDb::transAbort() {
  if (m_eTransType == AMBX_NO_TRANS) {
    return DB_ERR_NO_TRANS_ACTIVE;
  }
  return transAfterCheck(abortTrans(true));
}

// ---------------------------------------------------------------------------
// Storage's own doors: its steps alone
// ---------------------------------------------------------------------------

RCODE F_StorageDb::beginTrans(eDbTransType eTransType, TKUINT uiMaxLockWait, TKUINT uiFlags,
                              AMBX_DB_HDR *pDbHdr) {
  RCODE rc = beginCheck();
  if (RC_BAD(rc)) {
    return rc;
  }
  if (RC_OK(rc = beginTake(eTransType, uiMaxLockWait, uiFlags, pDbHdr, nullptr))) {
    rc = beginLog(eTransType);
  }
  if (RC_BAD(rc)) {
    beginFailed();
  }
  return rc;
}

RCODE F_StorageDb::beginTrans(F_StorageDb *pDb) {
  RCODE rc = beginCheck();
  if (RC_OK(rc)) {
    beginShare(pDb, nullptr);
  }
  return rc;
}

RCODE F_StorageDb::commitTrans(TKUINT32 ui32NewLogicalEOF, bool bForceCheckpoint, bool *pbEmpty) {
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
  AmbCommitState s(ui32NewLogicalEOF, bForceCheckpoint);
  commitPrepare(s);
  RCODE rc = commitCollections();
  if (RC_BAD(rc)) {
    commitUndo(s);
    (void)abortTrans(true);
    return rc;
  }
  if (!m_bHadUpdOper) {
    rc = commitEmptyLog(s);
    if (pbEmpty) {
      *pbEmpty = true;
    }
    if (RC_BAD(rc)) {
      commitUndo(s);
      (void)abortTrans(false);
      return rc;
    }
    if (!s.bForceCheckpoint) {
      return commitEmptyEnd(s);
    }
  } else {
    if (RC_BAD(rc = commitLogged(s))) {
      commitUndo(s);
      (void)abortTrans(false);
      return rc;
    }
    commitPublish(s, nullptr);
  }
  bool bEnded = false;
  rc = commitWrites(s, false, &bEnded);
  if (!bEnded) {
    unlinkFromTransList(true);
  }
  commitEnd();
  return rc;
}

RCODE F_StorageDb::abortTrans(bool bOkToLogAbort) {
  if (m_eTransType == AMBX_NO_TRANS) {
    return TK_OK;
  }
  AmbAbortState s;
  abortPrepare(s);
  abortLog(s, bOkToLogAbort);
  abortRollback(s);
  abortWrites(s);
  abortCollections(s);
  unlinkFromTransList(false);
  return abortEnd(s);
}

void F_StorageDb::unlinkFromTransList(bool bCommitting) {
  if (m_eTransType == AMBX_NO_TRANS) {
    return;
  }
  endLocks(bCommitting);
  endLists(nullptr);
  endReset();
}

// ---------------------------------------------------------------------------
// Begin
// ---------------------------------------------------------------------------

RCODE F_StorageDb::beginCheck() {
  if (mustCloseNow(m_pDatabase)) {
    m_pDatabase->logMustCloseReason(__FILE__, __LINE__);
    return DB_ERR_MUST_CLOSE_DB;
  }
  return TK_OK;
}

RCODE F_StorageDb::beginTake(eDbTransType eTransType, TKUINT uiMaxLockWait, TKUINT uiFlags,
                             AMBX_DB_HDR *pDbHdr, IF_TransVersionWork *pWork) {
  RCODE rc = TK_OK;
  F_Database *pDatabase = m_pDatabase;
  F_Rfl *pRfl = pDatabase->m_pRfl;

  m_AbortRc = TK_OK;
  m_eTransType = eTransType;
  m_uiThreadId = static_cast<TKUINT>(f_threadId());
  m_uiTransCount++;
  // Bound before the locks, so that their waits count in this
  // transaction's record.
  bindStats(true);

  f_mutexLock(pDatabase->m_hMutex);
  if (pWork) {
    pWork->take(this, nullptr);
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
    if (pDatabase->readOnly()) {
      return DB_ERR_OPENED_READ_ONLY;
    }
    if (RC_BAD(rc = lockExclusive(uiMaxLockWait))) {
      return rc;
    }
    if ((pRfl && !pRfl->isLogHealthy()) || RC_BAD(pDatabase->m_CheckpointRc)) {
      return DB_ERR_RFL_DEVICE_FAILED;
    }
    pDatabase->m_rblState.ui32FirstTransLogAddr = 0;
    f_mutexLock(pDatabase->m_hMutex);
    pDatabase->m_uncommittedDbHdr = pDatabase->m_lastCommittedDbHdr;
    const AMBX_DB_HDR &hdr = pDatabase->m_lastCommittedDbHdr;
    m_ui64CurrTransID =
        (m_uiFlags & DBF_REPLAYING_RFL) && pRfl ? pRfl->getCurrTransID() : hdr.ui64CurrTransID + 1;
    m_ui32LogicalEOF = hdr.ui32LogicalEOF;
    m_ui32FirstAvailBlkAddr = hdr.ui32FirstAvailBlkAddr;
    if (pWork) {
      pWork->take(this, nullptr);
    }
    m_ui32TransEOF = m_ui32LogicalEOF;
    pDatabase->m_uncommittedDbHdr.ui64CurrTransID = m_ui64CurrTransID;
    if (pDbHdr) {
      memcpy(pDbHdr, &pDatabase->m_uncommittedDbHdr, sizeof(AMBX_DB_HDR));
    }
    f_mutexUnlock(pDatabase->m_hMutex);
  }
  return TK_OK;
}

RCODE F_StorageDb::beginLog(eDbTransType eTransType) {
  RCODE rc = TK_OK;
  if (eTransType == AMBX_UPDATE_TRANS) {
    F_Rfl *pRfl = m_pDatabase->m_pRfl;
    if (pRfl) {
      rc = pRfl->logBeginTransaction(this);
    }
    sendEvent(this, AMBX_EVENT_BEGIN_TRANS, RC_OK(rc) ? m_ui64CurrTransID : 0, rc);
  }
  return rc;
}

void F_StorageDb::beginFailed() {
  unlinkFromTransList(false);
  if (m_pDbStats) {
    (void)ambStatUpdate(&m_Stats);
  }
}

void F_StorageDb::beginShare(F_StorageDb *pDb, IF_TransVersionWork *pWork) {
  F_Database *pDatabase = m_pDatabase;
  m_AbortRc = TK_OK;
  m_eTransType = AMBX_READ_TRANS;
  m_uiThreadId = static_cast<TKUINT>(f_threadId());
  m_uiTransCount++;
  bindStats(true);
  f_mutexLock(pDatabase->m_hMutex);
  m_ui64CurrTransID = pDb->m_ui64CurrTransID;
  m_ui32LogicalEOF = pDb->m_ui32LogicalEOF;
  m_ui32FirstAvailBlkAddr = pDb->m_ui32FirstAvailBlkAddr;
  if (pWork) {
    pWork->take(this, pDb);
  }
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
}

// ---------------------------------------------------------------------------
// Commit
// ---------------------------------------------------------------------------

void F_StorageDb::commitPrepare(AmbCommitState &s) {
  // What the layers above write next (documents, nodes, records, keys) goes
  // through the ordinary change paths; none of it is a logged change.
  F_Rfl *pRfl = m_pDatabase->m_pRfl;
  if (pRfl) {
    pRfl->disableLogging();
    s.bLoggingOff = true;
    pRfl->clearBufHdrs(&s.savedHdrs);
  }
  s.ui64TransId = m_ui64CurrTransID;
}

RCODE F_StorageDb::commitCollections() {
  if (!m_pDict) {
    return TK_OK;
  }
  // A collection the dictionary knows without a header entry (a reserved
  // one before the create made it, or in a file set without it) has no
  // record to write.
  RCODE rc = TK_OK;
  IF_LFileDirectory *pDir = ambGetUpperLayers()->lfileDirectory();
  AMB_LFILE_ENTRY entry;
  for (TKUINT uiNum = 0; pDir->next(m_pDict, false, uiNum, &entry); uiNum = entry.pLFile->uiLfNum) {
    F_COLLECTION *pColl = entry.pCollection;
    if (pColl->bNeedToUpdateNodes && pColl->lfInfo.ui32BlkAddress &&
        RC_BAD(rc = m_pDatabase->lFileWrite(this, pColl, &pColl->lfInfo))) {
      return rc;
    }
  }
  return TK_OK;
}

RCODE F_StorageDb::commitEmptyLog(AmbCommitState &s) {
  RCODE rc = TK_OK;
  F_Rfl *pRfl = m_pDatabase->m_pRfl;
  if (s.bLoggingOff) {
    pRfl->enableLogging();
    s.bLoggingOff = false;
    rc = pRfl->logEndTransaction(this, RFL_TRANS_COMMIT_PACKET, true, nullptr);
  }
  // Nothing to commit gives no images of its own: an earlier committer
  // still waiting for the buffer's write gets back the ones that make its
  // commit reachable by recovery.
  if (pRfl) {
    pRfl->putBackBufHdrs(&s.savedHdrs);
  }
  return rc;
}

RCODE F_StorageDb::commitEmptyEnd(AmbCommitState &s) {
  F_Rfl *pRfl = m_pDatabase->m_pRfl;
  sendEvent(this, AMBX_EVENT_COMMIT_TRANS, s.ui64TransId, TK_OK);
  RCODE rcWrite = pRfl ? pRfl->completeTransWrites(this, true, true) : TK_OK;
  if (!pRfl) {
    unlinkFromTransList(true);
  }
  endTransStats(AMBX_UPDATE_TRANS, true);
  return rcWrite;
}

RCODE F_StorageDb::commitLogged(AmbCommitState &s) {
  RCODE rc;
  F_Database *pDatabase = m_pDatabase;
  F_Rfl *pRfl = pDatabase->m_pRfl;
  if (s.bLoggingOff) {
    pRfl->enableLogging();
    s.bLoggingOff = false;
    if (RC_BAD(rc = pRfl->logEndTransaction(this, RFL_TRANS_COMMIT_PACKET, false, &s.bLogged))) {
      return rc;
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
    if (s.bForceCheckpoint || bIntervalPassed || bTooDirty || pRfl->atEndOfLog()) {
      s.bForceCheckpoint = true;
      s.ui32CPFileNum = pRfl->getCurrFileNum();
      s.ui32CPOffset = pRfl->getCurrReadPosition();
    }
  }

  f_mutexLock(pDatabase->m_hMutex);
  AMBX_DB_HDR &unc = pDatabase->m_uncommittedDbHdr;
  if (s.ui32NewLogicalEOF) {
    m_ui32LogicalEOF = s.ui32NewLogicalEOF;
  }
  unc.ui32LogicalEOF = m_ui32LogicalEOF;
  unc.ui64TransCommitCnt++;
  if (s.bLogged || (m_uiFlags & DBF_REPLAYING_RFL)) {
    unc.ui64LastRflCommitID = s.ui64TransId;
  }
  if (pRfl) {
    pRfl->setBufHdrs(&unc, &pDatabase->m_checkpointDbHdr);
  }
  f_mutexUnlock(pDatabase->m_hMutex);
  return TK_OK;
}

void F_StorageDb::commitPublish(AmbCommitState &s, IF_TransVersionWork *pWork) {
  F_Database *pDatabase = m_pDatabase;
  f_mutexLock(pDatabase->m_hMutex);
  pDatabase->m_lastCommittedDbHdr = pDatabase->m_uncommittedDbHdr;
  if (pWork) {
    pWork->publish(this);
  }
  f_mutexUnlock(pDatabase->m_hMutex);
  pDatabase->releaseLogBlocks();
  sendEvent(this, AMBX_EVENT_COMMIT_TRANS, s.ui64TransId, TK_OK);
}

RCODE F_StorageDb::commitWrites(AmbCommitState &s, bool bKeepLock, bool *pbEnded) {
  // From here the transaction is committed in memory, so a failure of its
  // writes can only close the database. With bKeepLock (background builds
  // to start or stop) the write lock is kept through the writes, so that no
  // other update slips in before the caller has stopped and started them.
  RCODE rc = TK_OK;
  F_Database *pDatabase = m_pDatabase;
  F_Rfl *pRfl = pDatabase->m_pRfl;
  *pbEnded = false;
  if (s.bForceCheckpoint) {
    RCODE rcWrite = pRfl ? pRfl->completeTransWrites(this, true, false) : TK_OK;
    if (RC_BAD(rcWrite)) {
      if (m_bHadUpdOper) {
        pDatabase->setMustCloseFlags(rcWrite, false);
      }
      rc = rcWrite;
    } else {
      rc = pDatabase->doCheckpoint(m_hWaitSem, m_pDbStats, m_pSFileHdl,
                                   (m_uiFlags & DBF_TRUNCATE_AT_EOF) != 0, true, CP_REASON_INTERVAL,
                                   s.ui32CPFileNum, s.ui32CPOffset);
    }
  } else if (pRfl && bKeepLock) {
    if (RC_BAD(rc = pRfl->completeTransWrites(this, true, false))) {
      pDatabase->setMustCloseFlags(rc, false);
    }
  } else if (pRfl) {
    if (RC_BAD(rc = pRfl->completeTransWrites(this, true, true))) {
      pDatabase->setMustCloseFlags(rc, false);
    }
    *pbEnded = true;
  }
  return rc;
}

void F_StorageDb::commitEnd() {
  endTransStats(AMBX_UPDATE_TRANS, true);
}

void F_StorageDb::commitUndo(AmbCommitState &s) {
  F_Rfl *pRfl = m_pDatabase->m_pRfl;
  if (s.bLoggingOff) {
    pRfl->enableLogging();
    s.bLoggingOff = false;
  }
  if (pRfl) {
    pRfl->putBackBufHdrs(&s.savedHdrs);
  }
}

// ---------------------------------------------------------------------------
// Abort
// ---------------------------------------------------------------------------

void F_StorageDb::abortPrepare(AmbAbortState &s) {
  s.eTransType = m_eTransType;
  if (m_eTransType == AMBX_UPDATE_TRANS) {
    s.ui64TransId = m_ui64CurrTransID;
    s.bHadChanges = m_bHadUpdOper;
    F_Rfl *pRfl = m_pDatabase->m_pRfl;
    if (pRfl) {
      pRfl->clearBufHdrs(&s.savedHdrs);
    }
  }
}

void F_StorageDb::abortLog(AmbAbortState &s, bool bOkToLogAbort) {
  F_Rfl *pRfl = m_pDatabase->m_pRfl;
  if (s.eTransType == AMBX_UPDATE_TRANS && bOkToLogAbort && pRfl) {
    const bool bLogIt = s.bHadChanges && pRfl->isLogHealthy() &&
                        m_pDatabase->m_uncommittedDbHdr.ui8RflKeepAbortedTrans;
    s.rc = pRfl->logEndTransaction(this, RFL_TRANS_ABORT_PACKET, !bLogIt, nullptr);
  }
}

void F_StorageDb::abortRollback(AmbAbortState &s) {
  if (s.eTransType != AMBX_UPDATE_TRANS) {
    return;
  }
  F_Database *pDatabase = m_pDatabase;
  F_Rfl *pRfl = pDatabase->m_pRfl;
  // The rollback runs whether or not the abort could be logged: blocks
  // that cache reduction wrote to the data files must go back, and the
  // aborted id must never be handed out again.
  if (s.bHadChanges) {
    pDatabase->freeModifiedBlocks(s.ui64TransId);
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
    com.ui64CurrTransID = s.ui64TransId;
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
      pRfl->putBackBufHdrs(&s.savedHdrs);
    }
    pDatabase->setMustCloseFlags(rcRollback, false);
    if (RC_OK(s.rc)) {
      s.rc = rcRollback;
    }
  }
}

void F_StorageDb::abortWrites(AmbAbortState &s) {
  F_Rfl *pRfl = m_pDatabase->m_pRfl;
  if (s.eTransType == AMBX_UPDATE_TRANS) {
    sendEvent(this, AMBX_EVENT_ABORT_TRANS, s.ui64TransId, s.rc);
  }
  if ((m_uiFlags & DBF_HAS_WRITE_LOCK) && pRfl) {
    RCODE rcWrite = pRfl->completeTransWrites(this, false, false);
    if (RC_OK(s.rc)) {
      s.rc = rcWrite;
    }
  }
}

void F_StorageDb::abortCollections(AmbAbortState &s) {
  if (m_eTransType != AMBX_UPDATE_TRANS || !m_pDict) {
    return;
  }
  // The records in memory go back to what the rolled-back blocks say. The
  // handle's version is now the database's current one, which handles of
  // other threads read without a lock: each record is read into a copy
  // and only what differs (what the aborted transaction changed in place,
  // which those readers do not read) is stored. A collection without a
  // header entry has no record to read.
  IF_LFileDirectory *pDir = ambGetUpperLayers()->lfileDirectory();
  AMB_LFILE_ENTRY entry;
  for (TKUINT uiNum = 0; pDir->next(m_pDict, false, uiNum, &entry); uiNum = entry.pLFile->uiLfNum) {
    F_COLLECTION *pColl = entry.pCollection;
    if (!pColl->lfInfo.ui32BlkAddress) {
      continue;
    }
    F_COLLECTION rec = *pColl;
    RCODE rcRead = m_pDatabase->lFileRead(this, &rec.lfInfo, &rec);
    if (RC_OK(rcRead)) {
      storeChanged(pColl, rec);
    } else if (RC_OK(s.rc)) {
      s.rc = rcRead;
    }
  }
}

RCODE F_StorageDb::abortEnd(AmbAbortState &s) {
  m_AbortRc = TK_OK;
  endTransStats(s.eTransType, false);
  return s.rc;
}

// ---------------------------------------------------------------------------
// End of a transaction
// ---------------------------------------------------------------------------

void F_StorageDb::endLocks(bool bCommitting) {
  if (m_uiFlags & DBF_HAS_WRITE_LOCK) {
    if (bCommitting && m_pCommitClient) {
      m_pCommitClient->commit(this);
    }
    unlockExclusive();
  }
}

void F_StorageDb::endLists(IF_TransVersionWork *pWork) {
  f_mutexLock(m_pDatabase->m_hMutex);
  // The handle's use of its version ends with the transaction: an old
  // version nobody uses any more leaves the database and is freed now, not
  // at this handle's next transaction.
  if (pWork) {
    pWork->drop(this);
  }
  if (m_eTransType == AMBX_READ_TRANS) {
    unlinkReader(m_pDatabase, this);
  }
  f_mutexUnlock(m_pDatabase->m_hMutex);
}

void F_StorageDb::endReset() {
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
