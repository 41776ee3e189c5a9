// Background index builds: the build threads and their records, the start
// and stop of builds after a commit, the restart at open, and the index
// status, listing, suspend and resume operations of the handle.
#include "ambrox/query/bgindex.h"
#include "ambrox/query/ixbuild.h"

#include "ambrox/dom/dict.h"
#include "ambrox/query/indexdb.h"
#include "ambrox/storage/rfl.h"
#include "ambrox/storage/storagesystem.h"

#include <cstring>

namespace {

// As a last indexed document this marks an index as online, with nothing left to build. It also
// serves as the open upper end of the document range given to indexSetOfDocuments.
constexpr TKUINT64 kAllOnes = ~static_cast<TKUINT64>(0);
constexpr TKUINT kBuildStackSize = 24000;
constexpr TKUINT kStopPollMillis = 50;
constexpr TKUINT kRetryMillis = 500;

// The dictionary's own indexes (name and number look-ups) have no
// definition document: their state never changes.
inline bool dictionaryIndex(TKUINT uiIndexNum) {
  return uiIndexNum == AMBX_DICT_NUMBER_INDEX || uiIndexNum == AMBX_DICT_NAME_INDEX;
}

// Raises the log's logging-off count for a scope.
class LoggingOff {
public:
  // Without a database or a log the pointer stays null, and both the constructor and end() do
  // nothing.
  explicit LoggingOff(F_IndexDb *pDb)
      : m_pRfl(pDb->m_pDatabase ? pDb->m_pDatabase->m_pRfl : nullptr) {
    if (m_pRfl) {
      m_pRfl->disableLogging();
    }
  }
  ~LoggingOff() { end(); }
  // Clearing the pointer makes a second call harmless, so logging can be turned on again early and
  // the destructor will not lower the count twice.
  void end() {
    if (m_pRfl) {
      m_pRfl->enableLogging();
      m_pRfl = nullptr;
    }
  }
  LoggingOff(const LoggingOff &) = delete;
  LoggingOff &operator=(const LoggingOff &) = delete;

private:
  F_Rfl *m_pRfl;
};

// Conditions that can clear up while the build thread sleeps. With these codes
// ambBackgroundIndexBuildThrd tries again; with other errors it logs a final failure and ends.
bool retryable(RCODE rc) {
  return rc == TK_ERR_MEM || rc == TK_ERR_DISK_FULL || rc == DB_ERR_RFL_DEVICE_FAILED;
}

// The transaction frame of indexStatus and indexGetNext: a read
// transaction of the call's own when none runs.
class ReadFrame {
public:
  explicit ReadFrame(F_IndexDb *pDb) : m_pDb(pDb) {}
  ~ReadFrame() {
    // A transaction that was already running belongs to the caller and stays open. The frame's own
    // one only read, so aborting it loses nothing.
    if (m_bOwn) {
      (void)m_pDb->abortOwnTrans();
    }
  }
  RCODE begin() {
    if (m_pDb->m_pDatabase->mustClose()) {
      m_pDb->m_pDatabase->logMustCloseReason(__FILE__, __LINE__);
      return DB_ERR_MUST_CLOSE_DB;
    }
    if (m_pDb->getTransType() == AMBX_NO_TRANS) {
      RCODE rc = m_pDb->beginOwnTrans(AMBX_READ_TRANS);
      // Ownership is recorded only when the begin succeeded; otherwise the destructor would abort
      // a transaction that never started.
      m_bOwn = rc == TK_OK;
      return rc;
    }
    // An update transaction that already carries an abort code accepts no further work, not even
    // reads. A read transaction, or an update transaction without such a code, is simply joined.
    if (m_pDb->getTransType() == AMBX_UPDATE_TRANS && m_pDb->getAbortRC() != TK_OK) {
      return DB_ERR_ABORT_TRANS;
    }
    return TK_OK;
  }
  ReadFrame(const ReadFrame &) = delete;
  ReadFrame &operator=(const ReadFrame &) = delete;

private:
  F_IndexDb *m_pDb;
  bool m_bOwn = false;
};

// The transaction frame of indexSuspend and indexResume: an update
// transaction of the call's own when none runs, committed on success and
// aborted on failure; a failure in the caller's transaction once changes
// began makes it must-abort.
class UpdateFrame {
public:
  // This frame has no destructor to close the transaction, so every path after a successful
  // begin() has to return through end().
  explicit UpdateFrame(F_IndexDb *pDb) : m_pDb(pDb) {}
  RCODE begin() {
    if (m_pDb->m_pDatabase->mustClose()) {
      m_pDb->m_pDatabase->logMustCloseReason(__FILE__, __LINE__);
      return DB_ERR_MUST_CLOSE_DB;
    }
    switch (m_pDb->getTransType()) {
    case AMBX_NO_TRANS: {
      RCODE rc = m_pDb->beginOwnTrans(AMBX_UPDATE_TRANS);
      m_bOwn = rc == TK_OK;
      return rc;
    }
    case AMBX_READ_TRANS:
      // A read transaction of the caller is not upgraded; the call is refused before anything is
      // touched.
      return DB_ERR_READ_TRANS_UPDATE;
    default:
      return m_pDb->getAbortRC() != TK_OK ? DB_ERR_ABORT_TRANS : TK_OK;
    }
  }
  // Takes the operation's result and returns the final one: for an own transaction that succeeded,
  // this is the result of the commit, so a failed commit reaches the caller.
  RCODE end(RCODE rc, bool bChanging) {
    if (m_bOwn) {
      m_bOwn = false;
      if (rc == TK_OK) {
        return m_pDb->commitOwnTrans();
      }
      (void)m_pDb->abortOwnTrans();
      return rc;
    }
    // Before changes begin, a failure leaves the caller's transaction usable. Afterwards its
    // changes may be half done, so it can only be aborted.
    if (rc != TK_OK && bChanging) {
      m_pDb->setMustAbortTrans(rc);
    }
    return rc;
  }
  UpdateFrame(const UpdateFrame &) = delete;
  UpdateFrame &operator=(const UpdateFrame &) = delete;

private:
  F_IndexDb *m_pDb;
  bool m_bOwn = false;
};

// The live status fields a build thread writes while readers copy them.
void storeStatus(AMBX_INDEX_STATUS *pTo, const AMBX_INDEX_STATUS &from) {
  // Each field is stored whole, but relaxed order ties no two fields together: a reader may see a
  // new count beside an older document number. Where the set has to match, the share mutex is held
  // as well.
  __atomic_store_n(&pTo->ui64IndexNum, from.ui64IndexNum, __ATOMIC_RELAXED);
  __atomic_store_n(&pTo->ui32State, from.ui32State, __ATOMIC_RELAXED);
  __atomic_store_n(&pTo->ui64StartTime, from.ui64StartTime, __ATOMIC_RELAXED);
  __atomic_store_n(&pTo->ui64LastDocumentIndexed, from.ui64LastDocumentIndexed, __ATOMIC_RELAXED);
  __atomic_store_n(&pTo->ui64Reserved, from.ui64Reserved, __ATOMIC_RELAXED);
  __atomic_store_n(&pTo->ui64DocumentsIndexed, from.ui64DocumentsIndexed, __ATOMIC_RELAXED);
  __atomic_store_n(&pTo->ui64TransactionsCommitted, from.ui64TransactionsCommitted,
                   __ATOMIC_RELAXED);
}

AMBX_INDEX_STATUS loadStatus(const AMBX_INDEX_STATUS *pFrom) {
  AMBX_INDEX_STATUS s;
  // Clears whatever the field-by-field loads below do not set, so the returned copy has no
  // indeterminate bytes.
  memset(&s, 0, sizeof(s));
  s.ui64IndexNum = __atomic_load_n(&pFrom->ui64IndexNum, __ATOMIC_RELAXED);
  s.ui32State = __atomic_load_n(&pFrom->ui32State, __ATOMIC_RELAXED);
  s.ui64StartTime = __atomic_load_n(&pFrom->ui64StartTime, __ATOMIC_RELAXED);
  s.ui64LastDocumentIndexed = __atomic_load_n(&pFrom->ui64LastDocumentIndexed, __ATOMIC_RELAXED);
  s.ui64Reserved = __atomic_load_n(&pFrom->ui64Reserved, __ATOMIC_RELAXED);
  s.ui64DocumentsIndexed = __atomic_load_n(&pFrom->ui64DocumentsIndexed, __ATOMIC_RELAXED);
  s.ui64TransactionsCommitted =
      __atomic_load_n(&pFrom->ui64TransactionsCommitted, __ATOMIC_RELAXED);
  return s;
}

void logBuildFailure(RCODE rc, TKUINT uiIndexNum, bool bFinal, TKINT iLine) {
  char szText[128];
  f_snprintf(szText, sizeof(szText),
             bFinal ? "Background indexing thread %u (index %u) -- unrecoverable error."
                    : "Background indexing thread %u (index %u)",
             static_cast<unsigned>(f_threadId()), static_cast<unsigned>(uiIndexNum));
  ambLogError(rc, szText, __FILE__, iLine);
}

} // namespace

// Called after each batch that succeeded and before its commit. An error returned from it is
// treated like an indexing error: the batch is aborted and the error goes up to the thread's retry
// logic.
RCODE (*gv_pfnBgIndexBatchHook)(TKUINT uiIndexNum) = nullptr;

// ---------------------------------------------------------------------------
// Build records and threads
// ---------------------------------------------------------------------------

void ambIndexStatusAdd(AMBX_INDEX_STATUS *pStatus, TKUINT64 ui64LastDoc) {
  __atomic_store_n(&pStatus->ui64LastDocumentIndexed, ui64LastDoc, __ATOMIC_RELAXED);
  // A separate load and store, not one atomic increment, so the count is exact only while a single
  // thread writes the record.
  __atomic_store_n(&pStatus->ui64DocumentsIndexed,
                   __atomic_load_n(&pStatus->ui64DocumentsIndexed, __ATOMIC_RELAXED) + 1,
                   __ATOMIC_RELAXED);
}

F_BKGND_IX *ambBackgroundIndexGet(F_Database *pDatabase, TKUINT uiIndexNum, bool bMutexLocked,
                                  F_THREAD_ID *puiThreadId) {
  // Finds a build by walking the indexing thread group and comparing the record each thread
  // carries as parameter 1. The build thread frees that record after detaching it under the share
  // mutex, so a caller that wants to read the record must hold the mutex and pass bMutexLocked as
  // true. Without that, the result is good only as a yes or no.
  F_BKGND_IX *pFound = nullptr;
  IF_ThreadMgr *pThreadMgr = gv_AmbxSysData.pThreadMgr;
  if (!pThreadMgr) {
    return nullptr;
  }
  if (!bMutexLocked) {
    f_mutexLock(gv_AmbxSysData.hShareMutex);
  }
  F_THREAD_ID uiId = 0;
  IF_Thread *pThread = nullptr;
  while (!pFound && pThreadMgr->getNextGroupThread(&pThread, gv_AmbxSysData.uiIndexingThreadGroup,
                                                   &uiId) == TK_OK) {
    // A finishing build sets its application id to 0 before it gives up its record, so such a
    // thread no longer counts as a running build.
    if (pThread->getThreadAppId()) {
      F_BKGND_IX *pRec = static_cast<F_BKGND_IX *>(pThread->getParm1());
      if (pRec && pRec->pDatabase == pDatabase &&
          pRec->indexStatus.ui64IndexNum == static_cast<TKUINT64>(uiIndexNum)) {
        pFound = pRec;
        if (puiThreadId) {
          *puiThreadId = pThread->getThreadId();
        }
      }
    }
    // The thread's reference is given back on each turn, for the match too; only the record
    // pointer and the copied thread id outlast the loop.
    pThread->Release();
    pThread = nullptr;
  }
  if (!bMutexLocked) {
    f_mutexUnlock(gv_AmbxSysData.hShareMutex);
  }
  return pFound;
}

RCODE ambBackgroundIndexBuildThrd(IF_Thread *pThread) {
  // Each pass opens a fresh database handle, runs the build on it and releases it. A retry
  // therefore starts with no handle or transaction left over from the failed attempt.
  F_BKGND_IX *pRec = static_cast<F_BKGND_IX *>(pThread->getParm1());
  F_StorageSystem *pSystem = static_cast<F_StorageSystem *>(pThread->getParm2());
  F_Database *pDatabase = pRec->pDatabase;
  const TKUINT uiIndexNum = static_cast<TKUINT>(pRec->indexStatus.ui64IndexNum);
  RCODE rc = TK_OK;
  pThread->setThreadStatus(F_THREAD_STATUS_INITIALIZING);
  for (;;) {
    if (pThread->getShutdownFlag()) {
      rc = TK_OK;
      break;
    }
    IF_Db *pIfDb = nullptr;
    // Holds the line of the call about to be made, so a logged failure points there and not at the
    // logging code. backgroundIndexBuild moves it on as it advances.
    TKINT iLine = __LINE__ + 1;
    rc = pSystem->openDatabase(pDatabase, nullptr, nullptr, nullptr, nullptr, 0, true, nullptr,
                               nullptr, nullptr, &pIfDb);
    if (rc == TK_ERR_ACCESS_DENIED) {
      // The database is being closed: nothing to report.
      rc = TK_OK;
      break;
    }
    if (rc == TK_OK) {
      bool bShutdown = false;
      rc = static_cast<F_IndexDb *>(pIfDb)->backgroundIndexBuild(pThread, &bShutdown, &iLine);
      pThread->setThreadStatus(F_THREAD_STATUS_TERMINATING);
      pIfDb->Release();
      // A requested stop counts as success even if the build came back with an error, so it is
      // neither logged nor retried.
      if (rc == TK_OK || bShutdown) {
        rc = TK_OK;
        break;
      }
    }
    if (!retryable(rc)) {
      logBuildFailure(rc, uiIndexNum, true, iLine);
      break;
    }
    logBuildFailure(rc, uiIndexNum, false, iLine);
    pThread->sleep(kRetryMillis);
  }
  // The order matters. The zero id hides the thread from new searches, and taking the mutex waits
  // for anyone still copying the record. Only after parameter 1 is null can the record be freed.
  pThread->setThreadAppId(0);
  f_mutexLock(gv_AmbxSysData.hShareMutex);
  pThread->setParm1(nullptr);
  f_mutexUnlock(gv_AmbxSysData.hShareMutex);
  f_free(&pRec);
  return rc;
}

RCODE F_IndexDb::startIndexBuild(TKUINT uiIndexNum) {
  TKUINT uiNow = 0;
  f_timeGetSeconds(&uiNow);
  // At most one build per index and database: a second one is refused. The pointer is only tested
  // here, because the mutex is not held after the call.
  if (ambBackgroundIndexGet(m_pDatabase, uiIndexNum, false, nullptr)) {
    return TK_ERR_FAILURE;
  }
  IXD *pIxd = nullptr;
  RCODE rc = m_pDict->getIndex(uiIndexNum, nullptr, &pIxd, true);
  if (rc != TK_OK) {
    return rc;
  }
  F_BKGND_IX *pRec = nullptr;
  if ((rc = f_calloc(sizeof(F_BKGND_IX), &pRec)) != TK_OK) {
    return rc;
  }
  // The record is filled in before the thread exists, because the thread reads it at once and
  // ambBackgroundIndexGet matches on its database and index number.
  pRec->pDatabase = m_pDatabase;
  pRec->indexStatus.ui64IndexNum = uiIndexNum;
  pRec->indexStatus.ui32State = 1;
  pRec->indexStatus.ui64StartTime = uiNow;
  pRec->indexStatus.ui64LastDocumentIndexed = pIxd->lastDocIndexed;
  char szDir[RFL_PATH_SIZE];
  char szName[RFL_PATH_SIZE];
  szName[0] = 0;
  if (gv_AmbxSysData.pFileSystem &&
      gv_AmbxSysData.pFileSystem->pathReduce(m_pDatabase->m_pszDbPath, szDir, szName) != TK_OK) {
    szName[0] = 0;
  }
  char szThreadName[RFL_PATH_SIZE + 32];
  // The name is for display: index 7 of a database file named x.db gives "BldIX 7 (x.db)". If the
  // path cannot be split, the parentheses stay empty.
  f_snprintf(szThreadName, sizeof(szThreadName), "BldIX %u (%s)", static_cast<unsigned>(uiIndexNum),
             szName);
  // Parameter 2: the system object the thread reopens its handle through
  // (the global pointer is cleared at shutdown before the databases are).
  rc = gv_AmbxSysData.pThreadMgr->createThread(nullptr, ambBackgroundIndexBuildThrd, szThreadName,
                                               gv_AmbxSysData.uiIndexingThreadGroup, uiIndexNum,
                                               pRec, gv_pAmbxDbSystem, kBuildStackSize);
  // Once created, the thread owns the record and frees it on exit. Only when creation fails does
  // it still belong here.
  if (rc != TK_OK) {
    f_free(&pRec);
  }
  return rc;
}

RCODE F_IndexDb::backgroundIndexBuild(IF_Thread *pThread, bool *pbShutdown, TKINT *piLine) {
  // Builds in batches, one transaction each: begin, read the index definition, index some
  // documents, commit. What is committed survives a stop or an error, and a later attempt goes on
  // from the position in the definition. A return of TK_OK means finished, or stopped when
  // *pbShutdown is true.
  F_BKGND_IX *pRec = static_cast<F_BKGND_IX *>(pThread->getParm1());
  const TKUINT uiIndexNum = static_cast<TKUINT>(pRec->indexStatus.ui64IndexNum);
  RCODE rc;
  *pbShutdown = false;
  if (m_pDatabase->mustClose()) {
    *piLine = __LINE__;
    m_pDatabase->logMustCloseReason(__FILE__, *piLine);
    return DB_ERR_MUST_CLOSE_DB;
  }
  m_uiFlags |= DBF_BACKGROUND_INDEXING;
  for (;;) {
    pThread->setThreadStatus(F_THREAD_STATUS_RUNNING);
    if (pThread->getShutdownFlag()) {
      *pbShutdown = true;
      return TK_OK;
    }
    *piLine = __LINE__ + 1;
    if ((rc = beginBackgroundTrans(pThread)) != TK_OK) {
      // A stop times the thread's lock wait out: that is a stop too.
      if (rc == DB_ERR_LOCK_NOT_OBTAINED || pThread->getShutdownFlag()) {
        *pbShutdown = true;
        return TK_OK;
      }
      return rc;
    }
    IXD *pIxd = nullptr;
    *piLine = __LINE__ + 1;
    // The definition is read anew in every transaction, since the position it holds moves with
    // each batch and the index may have changed between two of them.
    if ((rc = m_pDict->getIndex(uiIndexNum, nullptr, &pIxd, true)) != TK_OK) {
      (void)abortOwnTrans();
      return rc;
    }
    __atomic_store_n(&pRec->indexStatus.ui32State, 1u, __ATOMIC_RELAXED);
    // The index is already online. This test also protects the sums below, where all ones plus 1
    // would wrap to document 0 and start the build over.
    if (pIxd->lastDocIndexed == kAllOnes) {
      (void)abortOwnTrans();
      return TK_OK;
    }
    pThread->setThreadStatus("Indexing %u:%I64u", static_cast<unsigned>(pIxd->collectionNum),
                             pIxd->lastDocIndexed + 1);
    // The batch updates the live record as it goes, so its earlier values are kept for the case
    // that the batch is aborted.
    const AMBX_INDEX_STATUS saved = loadStatus(&pRec->indexStatus);
    bool bHitEnd = false;
    *piLine = __LINE__ + 1;
    // Starts one past the recorded position: with document 41 indexed last, the batch begins at
    // 42. bHitEnd tells whether it reached the end of the range or stopped earlier.
    rc = indexSetOfDocuments(uiIndexNum, pIxd->lastDocIndexed + 1, kAllOnes, nullptr, nullptr,
                             &pRec->indexStatus, &bHitEnd, pThread);
    if (rc == TK_OK && gv_pfnBgIndexBatchHook) {
      rc = gv_pfnBgIndexBatchHook(uiIndexNum);
    }
    if (rc != TK_OK) {
      // Puts the progress back to match the aborted transaction. indexStatusOf copies the record
      // under this mutex, so it never sees a half restored one.
      f_mutexLock(gv_AmbxSysData.hShareMutex);
      storeStatus(&pRec->indexStatus, saved);
      f_mutexUnlock(gv_AmbxSysData.hShareMutex);
      (void)abortOwnTrans();
      return rc;
    }
    *piLine = __LINE__ + 1;
    if ((rc = commitOwnTrans()) != TK_OK) {
      return rc;
    }
    // Counted only after the commit succeeded, unlike the document counters, which run ahead
    // during the batch.
    __atomic_store_n(
        &pRec->indexStatus.ui64TransactionsCommitted,
        __atomic_load_n(&pRec->indexStatus.ui64TransactionsCommitted, __ATOMIC_RELAXED) + 1,
        __ATOMIC_RELAXED);
    if (bHitEnd) {
      return TK_OK;
    }
  }
}

void F_IndexDb::stopBackgroundIndexThread(TKUINT uiIndexNum, bool bWait, bool *pbStopped) {
  *pbStopped = false;
  for (;;) {
    // *pbStopped becomes true only when a search finds no build. Without bWait there is one
    // request and an immediate return, so a build just told to stop still reports false and the
    // caller has to ask again.
    F_THREAD_ID uiThreadId = 0;
    // Held from the search through the setting of the flag, so the build cannot detach its record
    // between the two steps.
    f_mutexLock(gv_AmbxSysData.hShareMutex);
    if (!ambBackgroundIndexGet(m_pDatabase, uiIndexNum, true, &uiThreadId)) {
      *pbStopped = true;
      f_mutexUnlock(gv_AmbxSysData.hShareMutex);
      return;
    }
    gv_AmbxSysData.pThreadMgr->setThreadShutdownFlag(uiThreadId);
    f_mutexUnlock(gv_AmbxSysData.hShareMutex);
    // A thread waiting for a lock notices at once.
    m_pDatabase->m_pDatabaseLockObj->timeoutLockWaiter(uiThreadId);
    m_pDatabase->m_pWriteLockObj->timeoutLockWaiter(uiThreadId);
    if (!bWait) {
      return;
    }
    f_sleep(kStopPollMillis);
  }
}

bool F_IndexDb::indexingNoted() {
  return m_pIxStartList || m_pIxStopList;
}

void F_IndexDb::indexingAfterCommit() {
  // Every stopped build must be gone before a new one may start: a
  // suspend and resume in one transaction restarts the build.
  for (;;) {
    bool bRunning = false;
    // Each round asks all noted builds to stop without waiting for any one of them, so they wind
    // down side by side. Rounds repeat until one finds none running. The caller must not hold the
    // share mutex, which the builds need in order to finish.
    for (IxListItem *pItem = m_pIxStopList; pItem; pItem = pItem->pNext) {
      bool bStopped = false;
      stopBackgroundIndexThread(pItem->uiIndexNum, false, &bStopped);
      bRunning = bRunning || !bStopped;
    }
    if (!bRunning) {
      break;
    }
    f_sleep(kStopPollMillis);
  }
  // The list is freed only now because every round above walks it from the start.
  while (IxListItem *pItem = m_pIxStopList) {
    m_pIxStopList = pItem->pNext;
    f_free(&pItem);
  }
  IxListItem *pStart = m_pIxStartList;
  // The list is detached first, leaving the handle with no noted starts while the builds are
  // created.
  m_pIxStartList = nullptr;
  while (IxListItem *pItem = pStart) {
    // The successor is read before the item is freed. A build that fails to start does not keep
    // the remaining ones from being tried.
    pStart = pItem->pNext;
    (void)startIndexBuild(pItem->uiIndexNum);
    f_free(&pItem);
  }
}

RCODE F_IndexDb::startBackgroundIndexing() {
  if (m_pDatabase->mustClose()) {
    m_pDatabase->logMustCloseReason(__FILE__, __LINE__);
    return DB_ERR_MUST_CLOSE_DB;
  }
  bool bOwn = false;
  RCODE rc = TK_OK;
  // Works inside the caller's transaction when there is one, unless that must be aborted;
  // otherwise a read transaction is opened just to look through the dictionary.
  if (m_eTransType == AMBX_UPDATE_TRANS) {
    if (m_AbortRc != TK_OK) {
      return DB_ERR_ABORT_TRANS;
    }
  } else if (m_eTransType == AMBX_NO_TRANS) {
    if ((rc = beginOwnTrans(AMBX_READ_TRANS)) != TK_OK) {
      return rc;
    }
    bOwn = true;
  }
  // Each index number leads to the next index. The first build that cannot be started ends the
  // walk, and its error is returned.
  for (IXD *pIxd = m_pDict->getNextIndex(0, false); pIxd && rc == TK_OK;
       pIxd = m_pDict->getNextIndex(pIxd->indexNum, false)) {
    // The whole state must equal offline. A suspended index also has the offline bit set, but it
    // has to wait for an explicit resume.
    if ((pIxd->ixdFlags & IXD_STATE_MASK) == IXD_STATE_OFFLINE) {
      rc = startIndexBuild(pIxd->indexNum);
    }
  }
  if (bOwn) {
    (void)abortOwnTrans();
  }
  return rc;
}

// ---------------------------------------------------------------------------
// Status, listing, suspend and resume
// ---------------------------------------------------------------------------

RCODE F_IndexDb::indexStatusOf(TKUINT uiIndexNum, AMBX_INDEX_STATUS *pIndexStatus) {
  ReadFrame frame(this);
  RCODE rc = frame.begin();
  if (rc != TK_OK) {
    return rc;
  }
  // A running build is asked first, because its record is ahead of the definition, which changes
  // by batch. The mutex stays held until the copy is done, as the thread may free the record right
  // after.
  f_mutexLock(gv_AmbxSysData.hShareMutex);
  F_BKGND_IX *pRec = ambBackgroundIndexGet(m_pDatabase, uiIndexNum, true, nullptr);
  if (pRec) {
    *pIndexStatus = loadStatus(&pRec->indexStatus);
    f_mutexUnlock(gv_AmbxSysData.hShareMutex);
    return TK_OK;
  }
  f_mutexUnlock(gv_AmbxSysData.hShareMutex);
  // These defaults describe an online index: state 0 and a last document of all ones. Dictionary
  // indexes always return them when no build record is found.
  memset(pIndexStatus, 0, sizeof(*pIndexStatus));
  pIndexStatus->ui64IndexNum = uiIndexNum;
  pIndexStatus->ui64LastDocumentIndexed = kAllOnes;
  if (dictionaryIndex(uiIndexNum)) {
    return TK_OK;
  }
  IXD *pIxd = nullptr;
  if ((rc = m_pDict->getIndex(uiIndexNum, nullptr, &pIxd, true)) != TK_OK) {
    return rc;
  }
  const TKUINT uiState = pIxd->ixdFlags & IXD_STATE_MASK;
  if (uiState & IXD_STATE_OFFLINE) {
    pIndexStatus->ui64LastDocumentIndexed = pIxd->lastDocIndexed;
    // State 2 is suspended, 1 is offline and due to be built. An offline index last at document 41
    // thus reports state 1 and 41.
    pIndexStatus->ui32State = uiState == IXD_STATE_SUSPENDED ? 2 : 1;
  }
  return TK_OK;
}

RCODE F_IndexDb::indexGetNextOf(TKUINT *puiIndexNum) {
  ReadFrame frame(this);
  RCODE rc = frame.begin();
  if (rc != TK_OK) {
    return rc;
  }
  // Handing each returned number back in walks through the indexes. At the end the caller's number
  // is left as it was.
  IXD *pIxd = m_pDict->getNextIndex(*puiIndexNum, false);
  if (!pIxd) {
    return TK_ERR_EOF;
  }
  *puiIndexNum = pIxd->indexNum;
  return TK_OK;
}

RCODE F_IndexDb::indexSuspendOf(TKUINT uiIndexNum) {
  if (dictionaryIndex(uiIndexNum)) {
    return TK_ERR_ILLEGAL_OP;
  }
  UpdateFrame frame(this);
  RCODE rc = frame.begin();
  if (rc != TK_OK) {
    return rc;
  }
  IXD *pIxd = nullptr;
  if ((rc = m_pDict->getIndex(uiIndexNum, nullptr, &pIxd, true)) != TK_OK) {
    return frame.end(rc, false);
  }
  const TKUINT uiState = pIxd->ixdFlags & IXD_STATE_MASK;
  // Already suspended, so success is reported without a change or a log packet.
  if (uiState == IXD_STATE_SUSPENDED) {
    return frame.end(TK_OK, false);
  }
  // Prefers a position recorded earlier in this same transaction over the one in the definition,
  // which may not show it yet.
  TKUINT64 ui64LastDoc = ixPendingLastDoc(uiIndexNum, pIxd->lastDocIndexed);
  // An online index covers its whole collection, so its position becomes the collection's last
  // document. If that is 120, a later resume indexes from 121 instead of rebuilding everything.
  if (!(uiState & IXD_STATE_OFFLINE)) {
    F_COLLECTION *pColl = nullptr;
    if ((rc = m_pDict->getCollection(pIxd->collectionNum, &pColl)) != TK_OK) {
      return frame.end(rc, false);
    }
    ui64LastDoc = pColl->ui64LastDocId;
  }
  {
    // Keeps the definition changes out of the log, which gets one suspend packet instead. The
    // block ends before that packet is written, so that logging is on again by then.
    LoggingOff off(this);
    // While the log is being replayed only the state changes; no build thread is noted for
    // stopping.
    if (!(m_uiFlags & DBF_REPLAYING_RFL)) {
      rc = addToStopList(uiIndexNum);
    }
    if (rc == TK_OK) {
      rc = setIxStateInfo(uiIndexNum, ui64LastDoc, 0x08);
    }
  }
  if (rc == TK_OK && m_pDatabase->m_pRfl) {
    rc = m_pDatabase->m_pRfl->logIndexSuspendOrResume(this, uiIndexNum, RFL_INDEX_SUSPEND_PACKET);
  }
  // Changes have begun, so a failure from here on makes a caller's transaction must-abort.
  return frame.end(rc, true);
}

RCODE F_IndexDb::indexResumeOf(TKUINT uiIndexNum) {
  if (dictionaryIndex(uiIndexNum)) {
    return TK_ERR_ILLEGAL_OP;
  }
  UpdateFrame frame(this);
  RCODE rc = frame.begin();
  if (rc != TK_OK) {
    return rc;
  }
  IXD *pIxd = nullptr;
  if ((rc = m_pDict->getIndex(uiIndexNum, nullptr, &pIxd, true)) != TK_OK) {
    return frame.end(rc, false);
  }
  // Only a suspended index can be resumed. For one that is online or already waiting for its
  // build, the call succeeds and does nothing.
  if ((pIxd->ixdFlags & IXD_STATE_MASK) != IXD_STATE_SUSPENDED) {
    return frame.end(TK_OK, false);
  }
  {
    // The position this transaction recorded, when it did: a suspend of an
    // online index earlier in it recorded its collection's last document,
    // while the definition still says all ones (online) until the commit,
    // and a build that starts at all ones would end at once, leaving the
    // index offline for good.
    const TKUINT64 ui64LastDoc = ixPendingLastDoc(uiIndexNum, pIxd->lastDocIndexed);
    LoggingOff off(this);
    rc = setIxStateInfo(uiIndexNum, ui64LastDoc, IXD_STATE_OFFLINE);
    if (rc == TK_OK && !(m_uiFlags & DBF_REPLAYING_RFL)) {
      // The build is only noted here. Its thread starts in indexingAfterCommit, once the offline
      // state is committed and any old build of the index has gone.
      rc = addToStartList(uiIndexNum);
    }
  }
  // Logged outside the block above, where logging is on again, so a replay repeats the resume from
  // this one packet.
  if (rc == TK_OK && m_pDatabase->m_pRfl) {
    rc = m_pDatabase->m_pRfl->logIndexSuspendOrResume(this, uiIndexNum, RFL_INDEX_RESUME_PACKET);
  }
  return frame.end(rc, true);
}

// ---------------------------------------------------------------------------
// The seam's calls
// ---------------------------------------------------------------------------

bool F_IndexDb::buildsNoted() {
  return indexingNoted();
}

void F_IndexDb::buildsAfterCommit() {
  // May block for as long as stopped builds need to end, since it returns only after they are gone
  // and the noted ones have been started.
  indexingAfterCommit();
}
