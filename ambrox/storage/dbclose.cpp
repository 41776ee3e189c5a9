// Closing handles and databases: the handle's close, the shared object's
// destruction, waiting for a close, and deactivation of open databases.
#include "ambrox/storage/btpool.h"
#include "ambrox/storage/cryptor.h"
#include "ambrox/storage/database.h"
#include "ambrox/storage/dblayers.h"
#include "ambrox/storage/rfl.h"
#include "ambrox/storage/storagesystem.h"

#include <cstring>
#include <initializer_list>

// ---------------------------------------------------------------------------
// Handles
// ---------------------------------------------------------------------------

void F_StorageDb::closeHandle() {
  if (!m_bLinked) {
    return;
  }
  if (m_eTransType != AMBX_NO_TRANS) {
    // Close never fails: an abort error has nobody to go to.
    (void)transAbort();
  }
  if (m_pSFileHdl) {
    m_pSFileHdl->Release();
    m_pSFileHdl = nullptr;
  }
  for (F_Object **ppHeld :
       {reinterpret_cast<F_Object **>(&m_pIxClient), reinterpret_cast<F_Object **>(&m_pIxStatus),
        reinterpret_cast<F_Object **>(&m_pDeleteStatus),
        reinterpret_cast<F_Object **>(&m_pCommitClient)}) {
    if (*ppHeld) {
      (*ppHeld)->Release();
      *ppHeld = nullptr;
    }
  }
  releaseKrefMemory();
  F_Database *pDatabase = m_pDatabase;
  f_mutexLock(pDatabase->m_hMutex);
  ambDatabaseLayers()->closeHandle(this);
  f_mutexUnlock(pDatabase->m_hMutex);
  f_mutexLock(gv_AmbxSysData.hShareMutex);
  unlinkFromDatabase();
  f_mutexUnlock(gv_AmbxSysData.hShareMutex);
}

void F_StorageDb::unlinkFromDatabase() {
  F_Database *pDatabase = m_pDatabase;
  if (m_pPrevForDatabase) {
    m_pPrevForDatabase->m_pNextForDatabase = m_pNextForDatabase;
  } else {
    pDatabase->m_pFirstDb = m_pNextForDatabase;
  }
  if (m_pNextForDatabase) {
    m_pNextForDatabase->m_pPrevForDatabase = m_pPrevForDatabase;
  }
  m_pPrevForDatabase = m_pNextForDatabase = nullptr;
  m_bLinked = false;
  if (!(m_uiFlags & DBF_INTERNAL)) {
    if (--pDatabase->m_uiOpenIFDbCount == 0) {
      pDatabase->freeDatabase();
    }
  }
  m_pDatabase = nullptr;
}

// ---------------------------------------------------------------------------
// The shared object
// ---------------------------------------------------------------------------

void F_Database::freeDatabase() {
  if (m_uiFlags & DBF_BEING_CLOSED) {
    return;
  }
  m_uiFlags |= DBF_BEING_CLOSED;
  Release();
}

void F_Database::shutdownDatabaseThreads() {
  IF_ThreadMgr *pThreadMgr = gv_AmbxSysData.pThreadMgr;
  if (pThreadMgr) {
    for (;;) {
      TKUINT uiCount = 0;
      F_THREAD_ID uiId = 0;
      IF_Thread *pThread = nullptr;
      while (pThreadMgr->getNextGroupThread(&pThread, gv_AmbxSysData.uiIndexingThreadGroup,
                                            &uiId) == TK_OK) {
        F_Database **ppFirst = static_cast<F_Database **>(pThread->getParm1());
        if (ppFirst && *ppFirst == this) {
          pThread->setShutdownFlag();
          uiCount++;
        }
        pThread->Release();
      }
      uiId = 0;
      while (pThreadMgr->getNextGroupThread(&pThread, gv_AmbxSysData.uiDbThreadGroup, &uiId) ==
             TK_OK) {
        F_StorageDb *pDb = static_cast<F_StorageDb *>(pThread->getParm2());
        if (pDb && pDb->m_pDatabase == this) {
          pThread->setShutdownFlag();
          uiCount++;
        }
        pThread->Release();
      }
      if (!uiCount) {
        break;
      }
      f_mutexUnlock(gv_AmbxSysData.hShareMutex);
      f_sleep(50);
      f_mutexLock(gv_AmbxSysData.hShareMutex);
    }
  }
  if (m_pMaintThrd) {
    m_pMaintThrd->setShutdownFlag();
    f_semSignal(m_hMaintSem);
    f_mutexUnlock(gv_AmbxSysData.hShareMutex);
    m_pMaintThrd->stopThread();
    f_mutexLock(gv_AmbxSysData.hShareMutex);
    m_pMaintThrd->Release();
    m_pMaintThrd = nullptr;
    f_semDestroy(&m_hMaintSem);
  }
}

// A database built by hand (tests) is not in the table and was not freed
// through freeDatabase; its destruction skips the table's steps.
void F_Database::beginDestroy() {
  m_bDestroyLocked = (m_uiFlags & DBF_BEING_CLOSED) != 0;
  if (m_bDestroyLocked) {
    shutdownDatabaseThreads();
    f_mutexUnlock(gv_AmbxSysData.hShareMutex);
  }
  // The checkpoint thread goes first, with its final checkpoint: a running
  // checkpoint may use the log's file, and the final one writes to it.
  if (m_pCPThrd) {
    f_threadDestroy(&m_pCPThrd);
  }
  if (m_pRfl) {
    m_pRfl->closeFile();
  }
  // Dictionary versions, queries and cached nodes of the layers above, also
  // for a database built by hand (tests): a version left behind would name
  // a freed database.
  ambDatabaseLayers()->releaseDatabase(this, m_bDestroyLocked);
  if (m_pRfl) {
    m_pRfl->Release();
    m_pRfl = nullptr;
  }
  m_pOpenNotifies = nullptr;
}

void F_Database::endDestroy() {
  for (IF_LockObject **ppLock : {&m_pWriteLockObj, &m_pDatabaseLockObj}) {
    if (*ppLock) {
      (*ppLock)->Release();
      *ppLock = nullptr;
    }
  }
  if (m_pLockFileHdl) {
    // From here another process can open the database.
    m_pLockFileHdl->closeFile();
    m_pLockFileHdl->Release();
    m_pLockFileHdl = nullptr;
  }
  if (m_ppBlocksArray) {
    // The block cache's working array of the checkpoint writer.
    f_free(&m_ppBlocksArray);
    m_uiBlocksArrayCap = 0;
  }
  if (m_pPool) {
    m_pPool->Release();
    m_pPool = nullptr;
  }
  // The object leaves the table only once its lock file is closed: an
  // opener that found it there waits for this signal, and one that did not
  // find it takes the lock file, which must be free by then.
  if (m_uiBucket != 0xFFFF || m_pCloseNotifies) {
    f_mutexLock(gv_AmbxSysData.hShareMutex);
    if (m_uiBucket != 0xFFFF) {
      if (m_pPrev) {
        m_pPrev->m_pNext = m_pNext;
      } else {
        gv_AmbxSysData.pDatabaseHashTbl[m_uiBucket].pFirstInBucket = m_pNext;
      }
      if (m_pNext) {
        m_pNext->m_pPrev = m_pPrev;
      }
      m_pNext = m_pPrev = nullptr;
      m_uiBucket = 0xFFFF;
    }
    if (m_pCloseNotifies) {
      f_notifySignal(m_pCloseNotifies, TK_OK);
      m_pCloseNotifies = nullptr;
    }
    f_mutexUnlock(gv_AmbxSysData.hShareMutex);
  }
  if (m_bDestroyLocked) {
    f_free(&m_pszDbPath);
    m_pszDataDir = nullptr;
  }
  if (m_pszDbPasswd) {
    f_free(&m_pszDbPasswd);
  }
  if (m_pWrappingKey) {
    m_pWrappingKey->Release();
    m_pWrappingKey = nullptr;
  }
}

// ---------------------------------------------------------------------------
// System operations
// ---------------------------------------------------------------------------

RCODE F_StorageSystem::waitToClose(const char *pszDbPath) {
  char szPath[256];
  F_SEM hSem = F_SEM_NULL;
  RCODE rc = f_semCreate(&hSem);
  if (rc != TK_OK) {
    return rc;
  }
  if ((rc = f_getFileSysPtr()->pathToStorageString(pszDbPath, szPath)) != TK_OK) {
    f_semDestroy(&hSem);
    return rc;
  }
  f_mutexLock(gv_AmbxSysData.hShareMutex);
  const TKUINT uiBucket =
      f_strHashBucket(szPath, gv_AmbxSysData.pDatabaseHashTbl, AMBX_FILE_HASH_ENTRIES);
  for (;;) {
    F_Database *pDatabase =
        static_cast<F_Database *>(gv_AmbxSysData.pDatabaseHashTbl[uiBucket].pFirstInBucket);
    while (pDatabase && strcmp(pDatabase->m_pszDbPath, szPath) != 0) {
      pDatabase = pDatabase->m_pNext;
    }
    if (!pDatabase) {
      rc = TK_OK;
      break;
    }
    if (pDatabase->m_uiFlags & DBF_BEING_OPENED) {
      (void)f_notifyWait(gv_AmbxSysData.hShareMutex, hSem, nullptr, &pDatabase->m_pOpenNotifies);
      continue;
    }
    rc = f_notifyWait(gv_AmbxSysData.hShareMutex, hSem, nullptr, &pDatabase->m_pCloseNotifies);
    break;
  }
  f_mutexUnlock(gv_AmbxSysData.hShareMutex);
  f_semDestroy(&hSem);
  return rc;
}

void F_StorageSystem::deactivateOpenDb(const char *pszDbPath, const char *pszDataDir) {
  f_mutexLock(gv_AmbxSysData.hShareMutex);
  if (pszDbPath) {
    F_Database *pDatabase = nullptr;
    if (findDatabase(pszDbPath, pszDataDir, &pDatabase) == TK_OK && pDatabase) {
      pDatabase->setMustCloseFlags(TK_OK, true);
    }
  } else {
    for (TKUINT uiBucket = 0; uiBucket < AMBX_FILE_HASH_ENTRIES; uiBucket++) {
      for (F_Database *pDatabase =
               static_cast<F_Database *>(gv_AmbxSysData.pDatabaseHashTbl[uiBucket].pFirstInBucket);
           pDatabase; pDatabase = pDatabase->m_pNext) {
        pDatabase->setMustCloseFlags(TK_OK, true);
      }
    }
  }
  f_mutexUnlock(gv_AmbxSysData.hShareMutex);
}

void ambFreeDatabaseTable() {
  AMBX_SYS_DATA &sd = gv_AmbxSysData;
  if (!sd.pDatabaseHashTbl) {
    return;
  }
  f_mutexLock(sd.hShareMutex);
  for (TKUINT uiBucket = 0; uiBucket < AMBX_FILE_HASH_ENTRIES; uiBucket++) {
    F_Database *pDatabase;
    while ((pDatabase = static_cast<F_Database *>(sd.pDatabaseHashTbl[uiBucket].pFirstInBucket)) !=
           nullptr) {
      if (pDatabase->m_uiFlags & DBF_BEING_CLOSED) {
        // Another thread is destroying it; it leaves the chain itself.
        f_mutexUnlock(sd.hShareMutex);
        f_sleep(10);
        f_mutexLock(sd.hShareMutex);
        continue;
      }
      pDatabase->freeDatabase();
    }
  }
  f_mutexUnlock(sd.hShareMutex);
}
