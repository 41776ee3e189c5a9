// The database system object: the singleton, its initialisation and
// clean-up, and the engine-wide log, event, statistics and settings helpers.
#include "ambrox/storage/storagesystem.h"

#include "ambrox/storage/btpool.h"
#include "ambrox/storage/cachemgr.h"
#include "ambrox/storage/database.h"
#include "ambrox/storage/stats.h"
#include "ambrox/storage/storagesystem_seam.h"

#include <new>

// The one record the whole engine shares. init fills it and cleanup empties it, both under the
// spin lock when reached through ambAcquireDbSystem; in between, its parts are guarded by the
// mutexes stored in the record itself.
AMBX_SYS_DATA gv_AmbxSysData;
// Set only after init has succeeded, and cleared before cleanup starts, so under the spin lock a
// non-null value means a complete system.
F_StorageSystem *gv_pAmbxDbSystem = nullptr;
// 0 is free, 1 is held.
TKINT32 gv_ambSysSpinLock = 0;
// Tells cleanup whether there is anything to undo. It must be true before init runs, or a failed
// init would leave its partial work standing.
bool gv_bToolkitStarted = false;
// Counts one lock for each live system object and one for each AddRef not yet released.
TKINT32 gv_lockCount = 0;

namespace {
// init numbers its steps from 1, so 0 matches none of them and init runs normally.
TKUINT gv_uiInitFailStep = 0;
RCODE gv_initFailRc = TK_OK;

// Writes *pRc only on a match. In init it stands first in each || chain, so a chosen step fails
// before that step's own work begins.
bool initStepFails(TKUINT uiStep, RCODE *pRc) {
  if (gv_uiInitFailStep == uiStep) {
    *pRc = gv_initFailRc;
    return true;
  }
  return false;
}
} // namespace

// With step 8 chosen, init completes steps 1 to 7, fails with rc and lets cleanup undo them. The
// rc must not be TK_OK, because init would then skip the remaining steps and still report success.
// The setting stays in force for later calls of init until step 0 is given.
void ambInitFailAtStep(TKUINT uiStep, RCODE rc) {
  gv_uiInitFailStep = uiStep;
  gv_initFailRc = rc;
}

// Not re-entrant: a thread that already holds the lock would wait here forever. Code that runs
// under it must therefore use AddRef(true) and must not call Release.
void ambSysLock() {
  // An old value of 1 means somebody else holds the lock, and writing 1 over it changes nothing.
  // An old value of 0 means this call has just taken it.
  while (f_atomicExchange(&gv_ambSysSpinLock, 1) == 1) {
    f_sleep(10);
  }
}

void ambSysUnlock() {
  f_atomicExchange(&gv_ambSysSpinLock, 0);
}

// ---------------------------------------------------------------------------
// Module entries
// ---------------------------------------------------------------------------

extern "C" {
RCODE DllCanUnloadNow() {
  // One caller's reference to the system makes two module locks, one from the constructor and one
  // from AddRef, so a count below 2 means that no caller holds a system.
  return __atomic_load_n(&gv_lockCount, __ATOMIC_SEQ_CST) < 2 ? TK_OK : TK_ERR_FAILURE;
}
RCODE DllStart() {
  return TK_OK;
}
RCODE DllStop() {
  return TK_OK;
}
RCODE DllRegisterServer() {
  return TK_OK;
}
RCODE DllUnregisterServer() {
  return TK_OK;
}
TKINT32 LockModule() {
  return f_atomicInc(&gv_lockCount);
}
TKINT32 UnlockModule() {
  return f_atomicDec(&gv_lockCount);
}
}

// ---------------------------------------------------------------------------
// The singleton
// ---------------------------------------------------------------------------

RCODE ambAcquireDbSystem(F_StorageSystem *(*pfnNewSystem)(), IF_DbSystem **ppDbSystem) {
  // The spin lock is held from the test for the singleton until the caller's reference is counted.
  // Concurrent first callers thus build one system between them, and a Release elsewhere cannot
  // tear it down before it is handed out. The price is that others wait for the whole of init.
  RCODE rc = TK_OK;
  *ppDbSystem = nullptr;
  ambSysLock();
  if (!gv_pAmbxDbSystem) {
    if ((rc = umboStartup()) != TK_OK) {
      ambSysUnlock();
      return rc;
    }
    // Must precede init, whose cleanup on failure returns at once while this flag is false.
    gv_bToolkitStarted = true;
    F_StorageSystem *pSys = pfnNewSystem();
    if (!pSys) {
      // Nothing else was built: stop the toolkit again so that a failed
      // call keeps nothing.
      umboShutdown();
      gv_bToolkitStarted = false;
      ambSysUnlock();
      return TK_ERR_MEM;
    }
    // The singleton pointer is still null here, so a system that fails to initialise is never
    // visible to another caller.
    if ((rc = pSys->init()) != TK_OK) {
      // init has cleaned up (and stopped the toolkit). The object is
      // destroyed here, under the lock already held: Release would take
      // the spin lock a second time.
      delete pSys;
      // Gives back the lock taken by the constructor, which the destructor does not do.
      UnlockModule();
      ambSysUnlock();
      return rc;
    }
    gv_pAmbxDbSystem = pSys;
  }
  // The lock is already held, hence true. For the first caller the count goes from 1 to 2: the
  // singleton's own reference and the caller's.
  gv_pAmbxDbSystem->AddRef(true);
  *ppDbSystem = gv_pAmbxDbSystem;
  ambSysUnlock();
  return TK_OK;
}

// The object starts with one reference of its own, which no caller owns. Release takes a count of
// 1 on the singleton as the sign that the last caller has gone.
F_StorageSystem::F_StorageSystem() : m_iOwnRefCnt(1) {
  LockModule();
}

void F_StorageSystem::freeSavedQueries() {}

// Teardown happens in Release (or in AmbAllocDbSystem after a failed init),
// under the spin lock; the destructor only gives the memory back.
F_StorageSystem::~F_StorageSystem() {}

TKINT F_StorageSystem::AddRef() {
  return AddRef(false);
}

// bLocked says that the caller already holds the spin lock. The count is a plain integer protected
// by that lock, so passing true without holding it would race with other threads.
TKINT F_StorageSystem::AddRef(bool bLocked) {
  if (!bLocked) {
    ambSysLock();
  }
  TKINT iCount = ++m_iOwnRefCnt;
  if (!bLocked) {
    ambSysUnlock();
  }
  LockModule();
  return iCount;
}

// With one caller the count drops from 2 to 1, the system is torn down and the result is 0. With
// two callers it drops from 3 to 2 and the result is 2, since a nonzero result includes the
// singleton's own reference.
TKINT F_StorageSystem::Release() {
  ambSysLock();
  TKINT iCount = --m_iOwnRefCnt;
  if (iCount <= 1 && gv_pAmbxDbSystem == this) {
    // Only the singleton's own reference is left. The globals are torn
    // down in the same hold of the spin lock that clears the singleton, so
    // a concurrent AmbAllocDbSystem either finds the old system whole or
    // builds a new one after the old one is gone.
    m_iOwnRefCnt = 0;
    gv_pAmbxDbSystem = nullptr;
    cleanup();
    ambSysUnlock();
    // From here on no member may be touched; iCount is a local and UnlockModule works on a global.
    delete this;
    UnlockModule(); // the object's own lock
    iCount = 0;
  } else if (iCount == 0) {
    ambSysUnlock();
    delete this;
    UnlockModule();
  } else {
    ambSysUnlock();
  }
  UnlockModule(); // the caller's reference's lock
  return iCount;
}

// Reads the count without the spin lock, so the value may be out of date at once. It includes the
// singleton's own reference.
TKINT F_StorageSystem::getRefCount() {
  return m_iOwnRefCnt;
}

// ---------------------------------------------------------------------------
// Initialisation and clean-up
// ---------------------------------------------------------------------------

RCODE F_StorageSystem::init() {
  RCODE rc = TK_OK;
  // Function-level variables with initialisers belong up here, because C++ does not allow a goto
  // to Exit to jump over one. Each step relies on those before it, and a failure at any step runs
  // cleanup over whatever has been built so far.
  AMBX_SYS_DATA &sd = gv_AmbxSysData;

  // 1. Zero the record.
  if (initStepFails(1, &rc)) {
    goto Exit;
  }
  // Destroying and rebuilding the record in place gives its members their initial values while its
  // address stays the same, so references to the global remain usable. Anything the record still
  // owned would be lost here, so cleanup must have run after an earlier init.
  sd.~AMBX_SYS_DATA();
  new (&sd) AMBX_SYS_DATA();
  sd.ui64MaxFileSize = f_getMaxFileSize();

  // 2. Thread manager and file system.
  if (initStepFails(2, &rc) || (rc = AmbGetThreadMgr(&sd.pThreadMgr)) != TK_OK ||
      (rc = AmbGetFileSystem(&sd.pFileSystem)) != TK_OK) {
    goto Exit;
  }
  // 3. File handle cache: 100 idle handles, 900 s.
  if (initStepFails(3, &rc) ||
      (rc = sd.pFileSystem->allocFileHandleCache(100, 900, &sd.pFileHdlCache)) != TK_OK) {
    goto Exit;
  }
  // 4. Thread groups.
  if (initStepFails(4, &rc)) {
    goto Exit;
  }
  // The thread manager from step 2 hands out the group numbers, so this cannot move ahead of it.
  sd.uiIndexingThreadGroup = sd.pThreadMgr->allocGroupId();
  sd.uiDbThreadGroup = sd.pThreadMgr->allocGroupId();
  sd.uiCheckpointThreadGroup = sd.pThreadMgr->allocGroupId();
  // 5. Defaults.
  if (initStepFails(5, &rc)) {
    goto Exit;
  }
  sd.uiFileOpenFlags = TK_OPEN_READ_WRITE | TK_OPEN_SHARED_USE;
  sd.uiFileCreateFlags =
      TK_OPEN_READ_WRITE | TK_OPEN_EXCLUSIVE | TK_OPEN_MAKE_DIRS | TK_OPEN_SHARED_USE;
  sd.uiMaxUnusedTime = AMB_SECS_TO_TIMER_UNITS(120);
  sd.uiMaxCPInterval = AMB_SECS_TO_TIMER_UNITS(180);
  sd.uiRehashAfterFailureBackoffTime = AMB_SECS_TO_TIMER_UNITS(60);
  // 6. Global cache manager.
  if (initStepFails(6, &rc)) {
    goto Exit;
  }
  // Stored in the record before setup runs, so that cleanup releases the manager even when setup
  // fails.
  if ((sd.pGlobalCacheMgr = f_new F_GlobalCacheMgr) == nullptr) {
    rc = TK_ERR_MEM;
    goto Exit;
  }
  if ((rc = sd.pGlobalCacheMgr->setup()) != TK_OK) {
    goto Exit;
  }
  // 7. Block-cache and database-table mutexes.
  if (initStepFails(7, &rc) || (rc = f_mutexCreate(&sd.hBlockCacheMutex)) != TK_OK ||
      (rc = f_mutexCreate(&sd.hShareMutex)) != TK_OK) {
    goto Exit;
  }
  // 8. Block cache manager.
  if (initStepFails(8, &rc)) {
    goto Exit;
  }
  if ((sd.pBlockCacheMgr = new F_BlockCacheMgr) == nullptr) {
    rc = TK_ERR_MEM;
    goto Exit;
  }
  if ((rc = sd.pBlockCacheMgr->initCache()) != TK_OK) {
    goto Exit;
  }
  // 9. Node cache manager.
  if (initStepFails(9, &rc) ||
      (rc = ambGetUpperLayers()->cacheBudgetClient()->startCache()) != TK_OK) {
    goto Exit;
  }
  // 10. Ini-file and statistics mutexes; statistics block.
  if (initStepFails(10, &rc) || (rc = f_mutexCreate(&sd.hIniMutex)) != TK_OK ||
      (rc = f_mutexCreate(&sd.hStatsMutex)) != TK_OK) {
    goto Exit;
  }
  // Leaves collecting switched off, with no records, until startStorageStats is called.
  f_memset(&sd.Stats, 0, sizeof(sd.Stats));
  // Set only once the mutex exists, because cleanup takes that mutex whenever this flag is true.
  sd.bStatsInitialized = true;
  // 11. Logger mutex.
  if (initStepFails(11, &rc) || (rc = f_mutexCreate(&sd.hLoggerMutex)) != TK_OK) {
    goto Exit;
  }
  // 12. Database table.
  if (initStepFails(12, &rc) ||
      (rc = f_allocHashTable(AMBX_FILE_HASH_ENTRIES, &sd.pDatabaseHashTbl)) != TK_OK) {
    goto Exit;
  }
  // 13. Event category mutexes.
  if (initStepFails(13, &rc)) {
    goto Exit;
  }
  // A failure part of the way leaves the later mutexes null, and cleanup passes over those
  // categories.
  for (TKUINT uiLoop = 0; uiLoop < AMBX_NUM_EVENT_CATEGORIES; uiLoop++) {
    if ((rc = f_mutexCreate(&sd.EventHdrs[uiLoop].hMutex)) != TK_OK) {
      goto Exit;
    }
  }
  // 14. The two process-wide threads.
  if (initStepFails(14, &rc) ||
      (rc = sd.pThreadMgr->createThread(&sd.pMonitorThrd, monitorThrd, "DB Monitor",
                                        F_NO_THREAD_GROUP, 0, nullptr, nullptr, 0x4000)) != TK_OK ||
      (rc = sd.pThreadMgr->createThread(&sd.pCacheCleanupThrd, cacheCleanupThrd,
                                        "Cache Cleanup Thread", F_NO_THREAD_GROUP, 0, nullptr,
                                        nullptr, 0x4000)) != TK_OK) {
    goto Exit;
  }
  // 15. B-tree pool.
  if (initStepFails(15, &rc)) {
    goto Exit;
  }
  if ((sd.pBtPool = f_new F_BtPool) == nullptr) {
    rc = TK_ERR_MEM;
    goto Exit;
  }
  if ((rc = sd.pBtPool->btpInit()) != TK_OK) {
    goto Exit;
  }
  // 16. Node pool.
  if (initStepFails(16, &rc) ||
      (rc = ambGetUpperLayers()->cacheBudgetClient()->startPool()) != TK_OK) {
    goto Exit;
  }
  // 17. XML object.
  if (initStepFails(17, &rc) || (rc = AmbGetXMLObject(&sd.pXml)) != TK_OK) {
    goto Exit;
  }
  // 18. The ini file; a missing or unreadable one is no failure.
  if (initStepFails(18, &rc)) {
    goto Exit;
  }
  (void)readIniFile(this);

Exit:
  // Success leaves everything in place; a failure at any step returns with the toolkit stopped, so
  // the caller has only the object itself to delete.
  if (rc != TK_OK) {
    cleanup();
  }
  return rc;
}

void F_StorageSystem::cleanup() {
  // Makes a second call harmless: the first one clears the flag at its end. The rest must cope
  // with a record that init filled only in part, which is why most releases test their pointer
  // first.
  if (!gv_bToolkitStarted) {
    return;
  }
  AMBX_SYS_DATA &sd = gv_AmbxSysData;

  // 1. Saved queries (the layers above keep them).
  freeSavedQueries();
  // 2. Threads.
  f_threadDestroy(&sd.pMonitorThrd);
  // Both threads go before the structures in the record are dismantled, while everything init had
  // built is still there.
  f_threadDestroy(&sd.pCacheCleanupThrd);
  // 3. Database table: every database still open is freed first.
  ambFreeDatabaseTable();
  if (sd.pDatabaseHashTbl) {
    f_free(&sd.pDatabaseHashTbl);
  }
  // 4. Statistics.
  if (sd.bStatsInitialized) {
    f_mutexLock(sd.hStatsMutex);
    // Cleared before the reset, since a block that is still collecting would be given a new start
    // time.
    sd.Stats.bCollectingStats = 0;
    ambStatReset(&sd.Stats, true);
    f_mutexUnlock(sd.hStatsMutex);
    sd.bStatsInitialized = false;
  }
  f_mutexDestroy(&sd.hStatsMutex);
  // 5. Node cache.
  ambGetUpperLayers()->cacheBudgetClient()->stopCache();
  // 6. Block cache manager.
  if (sd.pBlockCacheMgr) {
    // Non-null implies that the mutex exists, because init creates it one step earlier. For the
    // same reason the mutex is destroyed only near the end of this method.
    f_mutexLock(sd.hBlockCacheMutex);
    sd.pBlockCacheMgr->Release();
    sd.pBlockCacheMgr = nullptr;
    f_mutexUnlock(sd.hBlockCacheMutex);
  }
  // 7. Events.
  for (TKUINT uiLoop = 0; uiLoop < AMBX_NUM_EVENT_CATEGORIES; uiLoop++) {
    AMBX_EVENT_HDR &hdr = sd.EventHdrs[uiLoop];
    if (hdr.hMutex) {
      while (hdr.pEventCBList) {
        F_Event *pEvent = hdr.pEventCBList;
        // The list moves on before the entry is freed, because its pNext is gone afterwards.
        hdr.pEventCBList = pEvent->pNext;
        ambFreeEvent(pEvent);
      }
      f_mutexDestroy(&hdr.hMutex);
    }
  }
  // 8. Thread manager, file handle cache, file system, logger.
  if (sd.pThreadMgr) {
    sd.pThreadMgr->Release();
    sd.pThreadMgr = nullptr;
  }
  if (sd.pFileHdlCache) {
    sd.pFileHdlCache->Release();
    sd.pFileHdlCache = nullptr;
  }
  if (sd.pFileSystem) {
    sd.pFileSystem->Release();
    sd.pFileSystem = nullptr;
  }
  if (sd.pLogger) {
    sd.pLogger->Release();
    sd.pLogger = nullptr;
  }
  f_mutexDestroy(&sd.hLoggerMutex);
  // 9. B-tree pool, node pool, XML object, cache manager.
  if (sd.pBtPool) {
    sd.pBtPool->Release();
    sd.pBtPool = nullptr;
  }
  // Called whatever step init reached, as is stopCache above, so both have to accept a pool or
  // cache that was never started.
  ambGetUpperLayers()->cacheBudgetClient()->stopPool();
  if (sd.pXml) {
    sd.pXml->Release();
    sd.pXml = nullptr;
  }
  if (sd.pGlobalCacheMgr) {
    // Released after the block cache, the node cache and both pools have been shut down.
    sd.pGlobalCacheMgr->Release();
    sd.pGlobalCacheMgr = nullptr;
  }
  // 10. The remaining mutexes.
  f_mutexDestroy(&sd.hBlockCacheMutex);
  f_mutexDestroy(&sd.hShareMutex);
  f_mutexDestroy(&sd.hIniMutex);
  // 11. The toolkit.
  umboShutdown();
  gv_bToolkitStarted = false;
}

// Tells damage in the database's files from other failures. Codes that are not listed, TK_ERR_MEM
// for one, give false, so a new corruption code has to be added here to be recognised.
bool F_StorageSystem::errorIsFileCorrupt(RCODE rc) {
  switch (rc) {
  case TK_ERR_BTREE_ERROR:
  case TK_ERR_DATA_ERROR:
  case DB_ERR_ROLLBACK_LOG_INCOMPLETE:
  case DB_ERR_NOT_DB_FILE:
  case DB_ERR_BLOCK_CHECKSUM:
  case DB_ERR_HDR_CHECKSUM:
  case DB_ERR_BAD_HDR_FIELD:
    return true;
  default:
    return false;
  }
}

// ---------------------------------------------------------------------------
// Logging and events
// ---------------------------------------------------------------------------

IF_LogMessageClient *ambBeginLogMessage(eLogMessageType eMsgType) {
  IF_LogMessageClient *pMsg = nullptr;
  // Without the mutex there is no logger to ask, so the message is dropped and the caller gets
  // null, just as when no logger is set.
  if (!gv_AmbxSysData.hLoggerMutex) {
    return nullptr;
  }
  f_mutexLock(gv_AmbxSysData.hLoggerMutex);
  if (gv_AmbxSysData.pLogger) {
    pMsg = gv_AmbxSysData.pLogger->beginMessage(eMsgType, 4);
    if (pMsg) {
      // Counted in the same hold of the mutex that began the message, so setLogger cannot miss it.
      // The message is then written without the mutex, and each non-null result must be passed to
      // ambEndLogMessage exactly once.
      gv_AmbxSysData.uiPendingLogMessages++;
    }
  }
  f_mutexUnlock(gv_AmbxSysData.hLoggerMutex);
  return pMsg;
}

void ambEndLogMessage(IF_LogMessageClient **ppLogMessage) {
  if (!*ppLogMessage) {
    return;
  }
  f_mutexLock(gv_AmbxSysData.hLoggerMutex);
  (*ppLogMessage)->endMessage();
  (*ppLogMessage)->Release();
  *ppLogMessage = nullptr;
  // Lowered only after the message has been ended and released, because setLogger takes a count of
  // 0 as leave to let the old logger go.
  gv_AmbxSysData.uiPendingLogMessages--;
  f_mutexUnlock(gv_AmbxSysData.hLoggerMutex);
}

void ambLogError(RCODE rc, const char *pszDoing, const char *pszFileName, TKINT iLineNumber) {
  IF_LogMessageClient *pMsg = ambBeginLogMessage(AMBX_GENERAL_MESSAGE);
  if (!pMsg) {
    return;
  }
  pMsg->changeColor(AMB_YELLOW, AMB_BLACK);
  if (pszFileName) {
    // The line number is cast because a variadic call does not convert an argument to the type its
    // format expects.
    f_logPrintf(pMsg, "Error %s: %e, File=%s, Line=%d.", pszDoing, rc, pszFileName,
                static_cast<int>(iLineNumber));
  } else {
    f_logPrintf(pMsg, "Error %s: %e.", pszDoing, rc);
  }
  ambEndLogMessage(&pMsg);
}

void ambDoEventCallback(eEventCategory eCategory, eEventType eEvent, IF_Db *pDb,
                        TKUINT64 ui64ThreadId, TKUINT64 ui64TransId, TKUINT uiIndexOrCollection,
                        TKUINT64 ui64NodeId, RCODE rc) {
  // The cast to an unsigned type lets one comparison reject negative values as well as those
  // beyond the last category.
  if (static_cast<TKUINT>(eCategory) >= AMBX_NUM_EVENT_CATEGORIES) {
    return;
  }
  AMBX_EVENT_HDR &hdr = gv_AmbxSysData.EventHdrs[eCategory];
  // Held for the whole walk, so the list cannot change underneath it. Clients run inside this
  // hold: a slow one delays other threads that raise, register or deregister events in the same
  // category.
  f_mutexLock(hdr.hMutex);
  for (F_Event *pEvent = hdr.pEventCBList; pEvent; pEvent = pEvent->pNext) {
    pEvent->pEventClient->catchEvent(eEvent, pDb, ui64ThreadId, ui64TransId, uiIndexOrCollection,
                                     ui64NodeId, rc);
  }
  f_mutexUnlock(hdr.hMutex);
}

void ambFreeEvent(F_Event *pEvent) {
  // Drops the reference that registerForEvent took. The entry must already be off its list, as
  // nothing here unlinks it.
  pEvent->pEventClient->Release();
  f_free(&pEvent);
}

// Puts the new entry at the head of its category's list, so the latest client is called first.
// Registering the same client twice makes two entries, and the client is then called twice for
// each event.
RCODE F_StorageSystem::registerForEvent(eEventCategory eCategory, IF_EventClient *ifpEventClient) {
  if (static_cast<TKUINT>(eCategory) >= AMBX_NUM_EVENT_CATEGORIES) {
    return TK_ERR_UNSUPPORTED;
  }
  F_Event *pEvent = nullptr;
  // The entry comes back zeroed, which gives it the null pPrev that marks the head of the list.
  RCODE rc = f_calloc(sizeof(F_Event), &pEvent);
  if (rc != TK_OK) {
    return rc;
  }
  pEvent->pEventClient = ifpEventClient;
  // The list keeps its own reference, so the caller may release the client after registering it.
  ifpEventClient->AddRef();
  AMBX_EVENT_HDR &hdr = gv_AmbxSysData.EventHdrs[eCategory];
  f_mutexLock(hdr.hMutex);
  pEvent->pNext = hdr.pEventCBList;
  if (hdr.pEventCBList) {
    hdr.pEventCBList->pPrev = pEvent;
  }
  hdr.pEventCBList = pEvent;
  f_mutexUnlock(hdr.hMutex);
  return TK_OK;
}

void F_StorageSystem::deregisterForEvent(eEventCategory eCategory, IF_EventClient *ifpEventClient) {
  if (static_cast<TKUINT>(eCategory) >= AMBX_NUM_EVENT_CATEGORIES) {
    return;
  }
  AMBX_EVENT_HDR &hdr = gv_AmbxSysData.EventHdrs[eCategory];
  F_Event *pFound = nullptr;
  f_mutexLock(hdr.hMutex);
  // Stops at the first match, the most recent registration. A client registered twice therefore
  // needs two calls, and one that is not registered changes nothing.
  for (F_Event *pEvent = hdr.pEventCBList; pEvent; pEvent = pEvent->pNext) {
    if (pEvent->pEventClient == ifpEventClient) {
      // No pPrev means the entry is the head, so the list's own pointer has to move instead of a
      // neighbour's.
      if (pEvent->pPrev) {
        pEvent->pPrev->pNext = pEvent->pNext;
      } else {
        hdr.pEventCBList = pEvent->pNext;
      }
      if (pEvent->pNext) {
        pEvent->pNext->pPrev = pEvent->pPrev;
      }
      pFound = pEvent;
      break;
    }
  }
  f_mutexUnlock(hdr.hMutex);
  if (pFound) {
    // Freed after the mutex is given up, so the client's Release does not run inside it. Callbacks
    // on other threads hold the mutex for their whole walk, so none of them can still be using the
    // unlinked entry.
    ambFreeEvent(pFound);
  }
}

// Replaces the logger once every message begun on the old one has ended. A thread must not call
// this with a message of its own still open, as it would wait forever for the count to fall.
void F_StorageSystem::setLogger(IF_LoggerClient *pLogger) {
  AMBX_SYS_DATA &sd = gv_AmbxSysData;
  f_mutexLock(sd.hLoggerMutex);
  IF_LoggerClient *pOld = sd.pLogger;
  // With no logger in place, ambBeginLogMessage starts nothing new, so the pending count can only
  // go down.
  sd.pLogger = nullptr;
  while (sd.uiPendingLogMessages > 0) {
    // The mutex is given up during the sleep because ambEndLogMessage needs it to lower the count.
    f_mutexUnlock(sd.hLoggerMutex);
    f_sleep(100);
    f_mutexLock(sd.hLoggerMutex);
    // Another setLogger call may have installed its logger during the sleep. That one is taken out
    // as well and becomes the one to release, so the call that finishes last wins and no reference
    // is lost.
    if (sd.pLogger) {
      if (pOld) {
        pOld->Release();
      }
      pOld = sd.pLogger;
      sd.pLogger = nullptr;
    }
  }
  if (pOld) {
    // The old logger is released before the new one gains its reference, so setting the same
    // logger again relies on the caller's own reference to keep it alive.
    pOld->Release();
  }
  sd.pLogger = pLogger;
  if (pLogger) {
    pLogger->AddRef();
  }
  f_mutexUnlock(sd.hLoggerMutex);
}

// ---------------------------------------------------------------------------
// Statistics and saved queries
// ---------------------------------------------------------------------------

void F_StorageSystem::startStorageStats() {
  AMBX_SYS_DATA &sd = gv_AmbxSysData;
  f_mutexLock(sd.hStatsMutex);
  // Set before the reset, because ambStatReset gives a start time only to a block that is
  // collecting. Records from an earlier run are freed, not continued.
  sd.Stats.bCollectingStats = 1;
  ambStatReset(&sd.Stats, true);
  f_mutexUnlock(sd.hStatsMutex);
}

void F_StorageSystem::stopStorageStats() {
  AMBX_SYS_DATA &sd = gv_AmbxSysData;
  f_mutexLock(sd.hStatsMutex);
  // A second stop changes nothing, so the first stop time stands. The records remain available to
  // getStats until the next start or reset.
  if (sd.Stats.bCollectingStats) {
    sd.Stats.bCollectingStats = 0;
    sd.Stats.ui64StopTime = f_timeGetSeconds(nullptr);
  }
  f_mutexUnlock(sd.hStatsMutex);
}

// Clears the block cache's counters, the node cache's and the statistics records in turn. The two
// mutexes are taken one after the other, never nested, so a reader in between can see some parts
// cleared and others not.
void F_StorageSystem::resetStorageStats() {
  AMBX_SYS_DATA &sd = gv_AmbxSysData;
  f_mutexLock(sd.hBlockCacheMutex);
  sd.pBlockCacheMgr->m_ui64CacheHits = 0;
  sd.pBlockCacheMgr->m_ui64HitProbes = 0;
  sd.pBlockCacheMgr->m_ui64CacheFaults = 0;
  sd.pBlockCacheMgr->m_ui64FaultProbes = 0;
  sd.pBlockCacheMgr->m_ui64NotifyWaits = 0;
  f_mutexUnlock(sd.hBlockCacheMutex);
  ambGetUpperLayers()->cacheBudgetClient()->resetCounters();
  f_mutexLock(sd.hStatsMutex);
  // If collecting is on, it goes on with a new start time. Counts from handles whose blocks
  // started earlier are then left out by ambStatUpdate.
  ambStatReset(&sd.Stats, true);
  f_mutexUnlock(sd.hStatsMutex);
}

RCODE F_StorageSystem::getStats(AMBX_STATS *pDbStats) {
  f_mutexLock(gv_AmbxSysData.hStatsMutex);
  // The copy belongs to the caller and stays valid after the mutex is released. Reusing the same
  // block for another call without freeStats in between would leak its records.
  RCODE rc = ambStatCopy(pDbStats, &gv_AmbxSysData.Stats);
  f_mutexUnlock(gv_AmbxSysData.hStatsMutex);
  return rc;
}

void F_StorageSystem::freeStats(AMBX_STATS *pDbStats) {
  // A block copied while the system was collecting carries the flag with it; clearing it first
  // leaves the freed block without a new start time.
  pDbStats->bCollectingStats = 0;
  ambStatReset(pDbStats, true);
}

// ---------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------

RCODE F_StorageSystem::setTempDir(const char *pszPath) {
  AMBX_SYS_DATA &sd = gv_AmbxSysData;
  f_mutexLock(sd.hShareMutex);
  RCODE rc = sd.pFileSystem->doesFileExist(pszPath);
  // A path that fails the check leaves the previous setting in force, and the caller gets the file
  // system's error code.
  if (rc == TK_OK) {
    f_strncpy(sd.szTempDir, pszPath, sizeof(sd.szTempDir) - 1);
    // f_strncpy, like strncpy, may leave the end unmarked when the path fills the buffer. Longer
    // paths are cut to fit.
    sd.szTempDir[sizeof(sd.szTempDir) - 1] = '\0';
    sd.bTempDirSet = true;
  }
  f_mutexUnlock(sd.hShareMutex);
  return rc;
}

RCODE F_StorageSystem::getTempDir(char *pszPath) {
  AMBX_SYS_DATA &sd = gv_AmbxSysData;
  RCODE rc = TK_OK;
  f_mutexLock(sd.hShareMutex);
  if (sd.bTempDirSet) {
    // The copy is unbounded, so the caller's buffer must be as large as szTempDir.
    f_strcpy(pszPath, sd.szTempDir);
  } else {
    *pszPath = '\0';
    rc = TK_ERR_PATH_NOT_FOUND;
  }
  f_mutexUnlock(sd.hShareMutex);
  return rc;
}

RCODE F_StorageSystem::closeUnusedFiles(TKUINT uiSeconds) {
  // Before the cache exists there is nothing to close, which also counts as success.
  if (gv_AmbxSysData.pFileHdlCache) {
    gv_AmbxSysData.pFileHdlCache->closeUnusedFiles(uiSeconds);
  }
  return TK_OK;
}

void F_StorageSystem::setCheckpointInterval(TKUINT uiSeconds) {
  // Callers deal in seconds while the record holds timer units, so each setter here converts on
  // the way in and its getter converts back. The field is atomic, which is why no mutex is taken.
  gv_AmbxSysData.uiMaxCPInterval = AMB_SECS_TO_TIMER_UNITS(uiSeconds);
}
TKUINT F_StorageSystem::getCheckpointInterval() {
  return AMB_TIMER_UNITS_TO_SECS(gv_AmbxSysData.uiMaxCPInterval.load());
}
void F_StorageSystem::setCacheAdjustInterval(TKUINT uiSeconds) {
  // This interval lives in the cache manager, not in the record, so it can be set only after step
  // 6 of init.
  gv_AmbxSysData.pGlobalCacheMgr->m_uiCacheAdjustInterval = AMB_SECS_TO_TIMER_UNITS(uiSeconds);
}
TKUINT F_StorageSystem::getCacheAdjustInterval() {
  return AMB_TIMER_UNITS_TO_SECS(gv_AmbxSysData.pGlobalCacheMgr->m_uiCacheAdjustInterval.load());
}
void F_StorageSystem::setCacheCleanupInterval(TKUINT uiSeconds) {
  gv_AmbxSysData.pGlobalCacheMgr->m_uiCacheCleanupInterval = AMB_SECS_TO_TIMER_UNITS(uiSeconds);
}
TKUINT F_StorageSystem::getCacheCleanupInterval() {
  return AMB_TIMER_UNITS_TO_SECS(gv_AmbxSysData.pGlobalCacheMgr->m_uiCacheCleanupInterval.load());
}
void F_StorageSystem::setUnusedCleanupInterval(TKUINT uiSeconds) {
  gv_AmbxSysData.pGlobalCacheMgr->m_uiUnusedCleanupInterval = AMB_SECS_TO_TIMER_UNITS(uiSeconds);
}
TKUINT F_StorageSystem::getUnusedCleanupInterval() {
  return AMB_TIMER_UNITS_TO_SECS(gv_AmbxSysData.pGlobalCacheMgr->m_uiUnusedCleanupInterval.load());
}
void F_StorageSystem::setMaxUnusedTime(TKUINT uiSeconds) {
  gv_AmbxSysData.uiMaxUnusedTime = AMB_SECS_TO_TIMER_UNITS(uiSeconds);
}
TKUINT F_StorageSystem::getMaxUnusedTime() {
  return AMB_TIMER_UNITS_TO_SECS(gv_AmbxSysData.uiMaxUnusedTime.load());
}
void F_StorageSystem::enableExtendedServerMemory(bool bEnable) {
  gv_AmbxSysData.bExtendedServerMemory = bEnable;
}
bool F_StorageSystem::extendedServerMemoryEnabled() {
  return gv_AmbxSysData.bExtendedServerMemory;
}
void F_StorageSystem::enableCacheDebug(bool) {}
bool F_StorageSystem::cacheDebugEnabled() {
  return false;
}
bool F_StorageSystem::getDynamicCacheSupported() {
  return false;
}

void F_StorageSystem::setDirtyCacheLimits(TKUINT64 ui64MaxDirty, TKUINT64 ui64LowDirty) {
  F_BlockCacheMgr *pMgr = gv_AmbxSysData.pBlockCacheMgr;
  f_mutexLock(gv_AmbxSysData.hBlockCacheMutex);
  // A maximum of 0 hands the limits back to automatic control and ignores ui64LowDirty. Otherwise
  // the low mark is held at or below the maximum: a maximum of 1000 with a low mark of 5000 stores
  // 1000 for both.
  if (ui64MaxDirty) {
    pMgr->m_bAutoDirtyLimits = false;
    pMgr->m_ui64MaxDirtyBytes = ui64MaxDirty;
    pMgr->m_ui64LowDirtyBytes = ui64LowDirty > ui64MaxDirty ? ui64MaxDirty : ui64LowDirty;
  } else {
    pMgr->m_bAutoDirtyLimits = true;
    pMgr->m_ui64MaxDirtyBytes = 0;
    pMgr->m_ui64LowDirtyBytes = 0;
  }
  f_mutexUnlock(gv_AmbxSysData.hBlockCacheMutex);
}
void F_StorageSystem::getDirtyCacheLimits(TKUINT64 *pui64MaxDirty, TKUINT64 *pui64LowDirty) {
  F_BlockCacheMgr *pMgr = gv_AmbxSysData.pBlockCacheMgr;
  // Both values are read in one hold, so they belong to the same setting. Either pointer may be
  // null when the caller does not want that value.
  f_mutexLock(gv_AmbxSysData.hBlockCacheMutex);
  if (pui64MaxDirty) {
    *pui64MaxDirty = pMgr->m_ui64MaxDirtyBytes;
  }
  if (pui64LowDirty) {
    *pui64LowDirty = pMgr->m_ui64LowDirtyBytes;
  }
  f_mutexUnlock(gv_AmbxSysData.hBlockCacheMutex);
}

RCODE F_StorageSystem::setDynamicMemoryLimit(TKUINT uiCacheAdjustPercent,
                                             TKUINT64 ui64CacheAdjustMin,
                                             TKUINT64 ui64CacheAdjustMax,
                                             TKUINT64 ui64CacheAdjustMinToLeave) {
  return gv_AmbxSysData.pGlobalCacheMgr->setDynamicMemoryLimit(
      uiCacheAdjustPercent, ui64CacheAdjustMin, ui64CacheAdjustMax, ui64CacheAdjustMinToLeave);
}
RCODE F_StorageSystem::setHardMemoryLimit(TKUINT uiPercent, bool bPercentOfAvail, TKUINT64 ui64Min,
                                          TKUINT64 ui64Max, TKUINT64 ui64MinToLeave,
                                          bool bPreallocate) {
  return gv_AmbxSysData.pGlobalCacheMgr->setHardMemoryLimit(uiPercent, bPercentOfAvail, ui64Min,
                                                            ui64Max, ui64MinToLeave, bPreallocate);
}
RCODE F_StorageSystem::getCacheInfo(AMBX_CACHE_INFO *pCacheInfo) {
  gv_AmbxSysData.pGlobalCacheMgr->getCacheInfo(pCacheInfo);
  return TK_OK;
}
RCODE F_StorageSystem::clearCache(IF_Db *pDb) {
  return gv_AmbxSysData.pGlobalCacheMgr->clearCache(pDb);
}

// ---------------------------------------------------------------------------
// Forwards to the toolkit
// ---------------------------------------------------------------------------

RCODE F_StorageSystem::getFileSystem(IF_FileSystem **ppFileSystem) {
  // The record's own file system pointer comes from this same toolkit call and is released in
  // cleanup; a caller likewise has to release the one it gets here.
  return AmbGetFileSystem(ppFileSystem);
}
RCODE F_StorageSystem::openBufferIStream(const char *pucBuffer, TKUINT uiLength,
                                         IF_PosIStream **ppIStream) {
  return AmbOpenBufferIStream(pucBuffer, uiLength, ppIStream);
}
RCODE F_StorageSystem::openFileIStream(const char *pszPath, IF_PosIStream **ppIStream) {
  return AmbOpenFileIStream(pszPath, ppIStream);
}
RCODE F_StorageSystem::openMultiFileIStream(const char *pszDirectory, const char *pszBaseName,
                                            IF_IStream **ppIStream) {
  return AmbOpenMultiFileIStream(pszDirectory, pszBaseName, ppIStream);
}
RCODE F_StorageSystem::openBufferedIStream(IF_IStream *pIStream, TKUINT uiBufferSize,
                                           IF_IStream **ppIStream) {
  return AmbOpenBufferedIStream(pIStream, uiBufferSize, ppIStream);
}
RCODE F_StorageSystem::openUncompressingIStream(IF_IStream *pIStream, IF_IStream **ppIStream) {
  return AmbOpenUncompressingIStream(pIStream, ppIStream);
}
RCODE F_StorageSystem::openFileOStream(const char *pszFileName, bool bTruncateIfExists,
                                       IF_OStream **ppOStream) {
  return AmbOpenFileOStream(pszFileName, bTruncateIfExists, ppOStream);
}
RCODE F_StorageSystem::openMultiFileOStream(const char *pszDirectory, const char *pszBaseName,
                                            TKUINT uiMaxFileSize, bool bOkToOverwrite,
                                            IF_OStream **ppStream) {
  return AmbOpenMultiFileOStream(pszDirectory, pszBaseName, uiMaxFileSize, bOkToOverwrite,
                                 ppStream);
}
RCODE F_StorageSystem::removeMultiFileStream(const char *pszDirectory, const char *pszBaseName) {
  return AmbRemoveMultiFileStream(pszDirectory, pszBaseName);
}
RCODE F_StorageSystem::openBufferedOStream(IF_OStream *pOStream, TKUINT uiBufferSize,
                                           IF_OStream **ppOStream) {
  return AmbOpenBufferedOStream(pOStream, uiBufferSize, ppOStream);
}
RCODE F_StorageSystem::openCompressingOStream(IF_OStream *pOStream, IF_OStream **ppOStream) {
  return AmbOpenCompressingOStream(pOStream, ppOStream);
}
RCODE F_StorageSystem::writeToOStream(IF_IStream *pIStream, IF_OStream *pOStream) {
  return AmbWriteToOStream(pIStream, pOStream);
}
RCODE F_StorageSystem::openBase64Encoder(IF_IStream *pInputStream, bool bInsertLineBreaks,
                                         IF_IStream **ppEncodedStream) {
  return AmbOpenBase64EncoderIStream(pInputStream, bInsertLineBreaks, ppEncodedStream);
}
RCODE F_StorageSystem::openBase64Decoder(IF_IStream *pInputStream, IF_IStream **ppDecodedStream) {
  return AmbOpenBase64DecoderIStream(pInputStream, ppDecodedStream);
}
RCODE F_StorageSystem::createIFResultSet(IF_ResultSet **ifppResultSet) {
  return AmbAllocResultSet(ifppResultSet);
}
void F_StorageSystem::freeMem(void **ppMem) {
  // Takes the address of the caller's pointer, not the pointer itself.
  f_freeImp(ppMem, false);
}
RCODE F_StorageSystem::getThreadInfo(IF_ThreadInfo **ifppThreadInfo) {
  return AmbGetThreadInfo(ifppThreadInfo);
}
RCODE F_StorageSystem::getNextMetaphone(IF_IStream *ifpIStream, TKUINT *puiMetaphone,
                                        TKUINT *puiAltMetaphone) {
  return f_getNextMetaphone(ifpIStream, puiMetaphone, puiAltMetaphone);
}
bool F_StorageSystem::uniIsUpper(TKUINT16 uzChar) {
  // One 16-bit unit is all these character calls accept, so a code point above U+FFFF cannot be
  // tested in a single call.
  return f_uniIsUpper(uzChar);
}
bool F_StorageSystem::uniIsLower(TKUINT16 uzChar) {
  return f_uniIsLower(uzChar);
}
bool F_StorageSystem::uniIsAlpha(TKUINT16 uzChar) {
  return f_uniIsAlpha(uzChar);
}
bool F_StorageSystem::uniIsDecimalDigit(TKUINT16 uzChar) {
  return f_uniIsDecimalDigit(uzChar);
}
TKUINT16 F_StorageSystem::uniToLower(TKUINT16 uzChar) {
  return f_uniToLower(uzChar);
}
RCODE F_StorageSystem::nextUCS2Char(const TKBYTE **ppszUTF8, const TKBYTE *pszEndOfUTF8String,
                                    TKUINT16 *puzChar) {
  return f_nextUCS2Char(ppszUTF8, pszEndOfUTF8String, puzChar);
}
RCODE F_StorageSystem::numUCS2Chars(const TKBYTE *pszUTF8, TKUINT *puiNumChars) {
  // No length is passed, so the text itself has to mark its end.
  return f_numUCS2Chars(pszUTF8, puiNumChars);
}
