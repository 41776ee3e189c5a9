// The maintenance thread: it frees the block chains of deleted indexes and
// runs the dictionary sweep, both asked for by documents of collection
// 0xFFFD. Storage keeps the thread (its start, sleep, wake-up, restart and
// stop); each walk over the documents is the layers' above
// (IF_MaintenanceWalk, storage/dblayers.h), which free the chains through
// the B-tree code and log them here.
#include "ambrox/storage/database.h"
#include "ambrox/storage/dblayers.h"
#include "ambrox/storage/storagesystem.h"

// ---------------------------------------------------------------------------
// The maintenance thread
// ---------------------------------------------------------------------------

RCODE F_Database::startMaintThread() {
  char szDir[256];
  char szName[256];
  char szThreadName[256 + 16];
  if (RC_BAD(f_getFileSysPtr()->pathReduce(m_pszDbPath, szDir, szName))) {
    szName[0] = 0;
  }
  f_snprintf(szThreadName, sizeof(szThreadName), "Maintenance (%s)", szName);
  RCODE rc = f_semCreate(&m_hMaintSem);
  if (RC_BAD(rc)) {
    return rc;
  }
  // The thread reopens its handle through the system object that started
  // it: the global pointer is cleared when the system shuts down, before
  // the databases (and their threads) are, while the object lives on until
  // they are gone.
  if (RC_BAD(rc = gv_AmbxSysData.pThreadMgr->createThread(&m_pMaintThrd, maintenanceThread,
                                                          szThreadName, 0, 0, this,
                                                          gv_pAmbxDbSystem, 32000))) {
    m_pMaintThrd = nullptr;
    f_semDestroy(&m_hMaintSem);
    return rc;
  }
  // The first pass runs at once.
  f_semSignal(m_hMaintSem);
  return TK_OK;
}

namespace {

// The thread's walks on its handle, until it is told to stop (*pbStop) or
// a failure ends them (returned). A walk that worked on a document is
// followed by another at once: a "Delete" document with blocks left must
// not wait for the next wake-up.
RCODE runMaintenance(F_StorageDb *pDb, IF_Thread *pThread, bool *pbStop) {
  F_Database *pDatabase = pDb->m_pDatabase;
  for (;;) {
    if (pThread->getShutdownFlag()) {
      *pbStop = true;
      return TK_OK;
    }
    bool bWorked = false;
    // Without a walk registered (storage alone) there is nothing to do.
    IF_MaintenanceWalk *pWalk = ambMaintenanceWalk();
    const RCODE rc = pWalk ? pWalk->walk(pDb, pThread, &bWorked) : TK_OK;
    if (RC_BAD(rc)) {
      return rc;
    }
    if (!bWorked) {
      pThread->setThreadStatus(F_THREAD_STATUS_SLEEPING);
      (void)f_semWait(pDatabase->m_hMaintSem, F_WAITFOREVER);
      pThread->setThreadStatus(F_THREAD_STATUS_RUNNING);
    }
  }
}

} // namespace

RCODE F_Database::maintenanceThread(IF_Thread *pThread) {
  F_Database *pDatabase = static_cast<F_Database *>(pThread->getParm1());
  F_StorageSystem *pSystem = static_cast<F_StorageSystem *>(pThread->getParm2());
  for (;;) {
    pThread->setThreadStatus(F_THREAD_STATUS_INITIALIZING);
    IF_Db *pIfDb = nullptr;
    RCODE rc = pSystem->openDatabase(pDatabase, nullptr, nullptr, nullptr, nullptr, 0, true,
                                     nullptr, nullptr, nullptr, &pIfDb);
    if (rc == TK_ERR_ACCESS_DENIED) {
      // The database is being closed.
      break;
    }
    if (RC_OK(rc)) {
      pThread->setThreadStatus(F_THREAD_STATUS_RUNNING);
      bool bStop = false;
      rc = runMaintenance(static_cast<F_StorageDb *>(pIfDb), pThread, &bStop);
      pIfDb->Release();
      if (bStop) {
        break;
      }
    }
    pThread->setThreadStatus(F_THREAD_STATUS_TERMINATING);
    pThread->sleep(250);
    if (pThread->getShutdownFlag()) {
      break;
    }
    f_semSignal(pDatabase->m_hMaintSem);
  }
  pThread->setThreadStatus(F_THREAD_STATUS_TERMINATING);
  return TK_OK;
}
