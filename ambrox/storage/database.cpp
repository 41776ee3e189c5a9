// Construction of the database object and the handle, and the must-abort and
// must-close marks that every layer sets.
#include "ambrox/storage/database.h"

#include "ambrox/storage/stats.h"
#include "ambrox/storage/storagesystem.h"

#include <cstring>

// Builds and tears down the shared database object and the storage part of a handle, and keeps
// their two failure marks. A must-abort status belongs to one handle's transaction; a must-close
// status belongs to the database and is flagged on every handle in its list. Constructors cannot
// return a status, so the mutex and the semaphore are left to the setup methods. Must-close state
// passes between threads under the share mutex, and the code goes without locking while that mutex
// does not exist. The damage loggers return a status that their callers can pass on.
F_Database::F_Database(bool bTempDb, TKUINT uiBlockSize)
    : m_pNext(nullptr), m_pPrev(nullptr), m_pFirstQuery(nullptr), m_uiBlockSize(0),
      m_uiDefaultLanguage(0), m_uiMaxFileSize(0), m_uiOpenIFDbCount(0), m_bTempDb(bTempDb),
      m_pFirstDb(nullptr), m_pszDbPath(nullptr), m_pszDataDir(nullptr), m_pSCacheList(nullptr),
      m_pLastDirtyBlk(nullptr), m_pPendingWriteList(nullptr), m_pFirstInLogList(nullptr),
      m_pLastInLogList(nullptr), m_uiLogListCount(0), m_pFirstInNewList(nullptr),
      m_pLastInNewList(nullptr), m_uiNewCount(0), m_pTransLogList(nullptr), m_uiDirtyCacheCount(0),
      m_uiLogCacheCount(0), m_pOpenNotifies(nullptr), m_pCloseNotifies(nullptr),
      m_pDictList(nullptr), m_bMustClose(false), m_rcMustClose(TK_OK), m_bStopCheckpoints(false),
      m_pPool(nullptr), m_uiBlockSizeShift(0), m_uiFileExtendSize(bTempDb ? 0x10000 : 0x800000),
      m_pRfl(nullptr), m_pBufferMgr(nullptr), m_pucWriteHdrBuf(nullptr), m_pucBlockBuf(nullptr),
      m_uiBlockBufSize(0), m_pDatabaseLockObj(nullptr), m_pWriteLockObj(nullptr),
      m_pLockFileHdl(nullptr), m_pLockFileNotifies(nullptr), m_bBeingLocked(false),
      m_pFirstReadTrans(nullptr), m_pLastReadTrans(nullptr), m_pFirstKilledTrans(nullptr),
      m_uiLastCheckpointTime(0), m_pCPThrd(nullptr), m_pCPInfo(nullptr), m_bForceCheckpoint(false),
      m_uiFlags(0), m_uiBucket(0xFFFF), m_bBackupActive(false), m_pMaintThrd(nullptr),
      m_hMaintSem(F_SEM_NULL), m_pszDbPasswd(nullptr), m_pWrappingKey(nullptr),
      m_bHaveEncKey(false), m_bAllowLimitedMode(true), m_bInLimitedMode(true),
      m_rcLimitedCode(DB_ERR_DB_NOT_ENCRYPTED), m_hMutex(F_MUTEX_NULL) {
  // The initialiser list does not cover these structures, so without the clearing they would hold
  // indeterminate bytes until a header is read or created.
  memset(&m_lastCommittedDbHdr, 0, sizeof(m_lastCommittedDbHdr));
  memset(&m_checkpointDbHdr, 0, sizeof(m_checkpointDbHdr));
  memset(&m_uncommittedDbHdr, 0, sizeof(m_uncommittedDbHdr));
  if (uiBlockSize) {
    setBlockSize(uiBlockSize);
  }
}

// Blocks and rollback buffers are freed between the two destroy halves, and m_hMutex is destroyed
// only after both. With m_bDestroyLocked set, the destructor returns holding the share mutex, as
// its caller expects.
F_Database::~F_Database() {
  beginDestroy();
  if (gv_AmbxSysData.pBlockCacheMgr) {
    freeBlockCache();
  }
  freeRollbackState();
  f_free(&m_pucBtWorkArea);
  endDestroy();
  f_mutexDestroy(&m_hMutex);
  if (m_bDestroyLocked) {
    f_mutexLock(gv_AmbxSysData.hShareMutex);
  }
}

// A second call keeps the existing mutex, since replacing it would leak the old one and break
// exclusion for threads already using it.
RCODE F_Database::setup() {
  if (m_hMutex) {
    return TK_OK;
  }
  return f_mutexCreate(&m_hMutex);
}

// The extend size starts at 0x10000 (64 KiB) for a temporary database and 0x800000 (8 MiB)
// otherwise. A relaxed load is enough because no other data is published through this value.
void F_Database::setSFileLimits(F_SuperFileHdl *pSFileHdl) {
  pSFileHdl->setExtendSize(m_uiFileExtendSize.load(std::memory_order_relaxed));
  pSFileHdl->setMaxFileSize(m_uiMaxFileSize ? m_uiMaxFileSize : gv_AmbxSysData.ui64MaxFileSize);
}

// The shift is the smallest one whose power of two reaches the size: 4096 gives 12 and 8192 gives
// 13. It must change together with the size, because block addresses are hashed with it.
void F_Database::setBlockSize(TKUINT uiBlockSize) {
  m_uiBlockSize = uiBlockSize;
  m_uiBlockSizeShift = 0;
  while ((static_cast<TKUINT>(1) << m_uiBlockSizeShift) < uiBlockSize) {
    m_uiBlockSizeShift++;
  }
}

// bMutexLocked must be true when the caller already holds the share mutex; the call then neither
// takes nor releases it.
void F_Database::setMustCloseFlags(RCODE rcMustClose, bool bMutexLocked) {
  bool bLocked = false;
  if (!bMutexLocked && gv_AmbxSysData.hShareMutex) {
    f_mutexLock(gv_AmbxSysData.hShareMutex);
    bLocked = true;
  }
  // Stands outside the first-call test below on purpose: if the first call brought TK_OK and a
  // later one a failure, the kept status stays TK_OK but checkpoints still stop.
  if (RC_BAD(rcMustClose)) {
    m_bStopCheckpoints = true;
  }
  if (!m_bMustClose) {
    // The status is stored before the atomic mark, so a thread that sees the mark without the
    // mutex also finds the status in place.
    m_rcMustClose = rcMustClose;
    m_bMustClose = true;
    // The handle list is walked under the share mutex, which keeps handles from being linked or
    // unlinked meanwhile.
    for (F_StorageDb *pDb = m_pFirstDb; pDb; pDb = pDb->m_pNextForDatabase) {
      pDb->m_bMustClose = true;
    }
    logMustCloseReason("database.cpp", __LINE__);
  }
  if (bLocked) {
    f_mutexUnlock(gv_AmbxSysData.hShareMutex);
  }
}

// m_bStopCheckpoints is a plain bool, so it is copied under the mutex and the copy is returned
// after the release.
bool F_Database::checkpointsStopped() {
  if (!gv_AmbxSysData.hShareMutex) {
    return m_bStopCheckpoints;
  }
  f_mutexLock(gv_AmbxSysData.hShareMutex);
  const bool bStopped = m_bStopCheckpoints;
  f_mutexUnlock(gv_AmbxSysData.hShareMutex);
  return bStopped;
}

// Reads m_rcMustClose, so it must run after the status is stored; setMustCloseFlags calls it with
// the share mutex held.
void F_Database::logMustCloseReason(const char *pszFileName, TKINT iLineNumber) {
  IF_LogMessageClient *pMsg = ambBeginLogMessage(AMBX_GENERAL_MESSAGE);
  if (!pMsg) {
    return;
  }
  char szMsg[768];
  f_snprintf(szMsg, sizeof(szMsg),
             "Database (%s) must be closed because of a 0x%04X error, File=%s, Line=%d.",
             m_pszDbPath ? m_pszDbPath : "", static_cast<unsigned>(m_rcMustClose),
             pszFileName ? pszFileName : "", static_cast<int>(iLineNumber));
  pMsg->changeColor(AMB_YELLOW, AMB_BLACK);
  pMsg->appendString(szMsg);
  ambEndLogMessage(&pMsg);
}

// bNodeId picks how the same ui64Place is printed: 4096 appears as node 4096 or as block 0x1000.
// rc comes back unchanged with or without a logger, so logging cannot hide the damage.
RCODE F_Database::logWalkStopped(RCODE rc, const char *pszWalk, TKUINT uiLfNum, TKUINT64 ui64Place,
                                 bool bNodeId) {
  IF_LogMessageClient *pMsg = ambBeginLogMessage(AMBX_GENERAL_MESSAGE);
  if (!pMsg) {
    return rc;
  }
  pMsg->changeColor(AMB_YELLOW, AMB_BLACK);
  f_logPrintf(
      pMsg,
      bNodeId ? "Database (%s) is damaged: %s of logical file %u stopped at node %lu: %e."
              : "Database (%s) is damaged: %s of logical file %u stopped at block 0x%lX: %e.",
      m_pszDbPath ? m_pszDbPath : "", pszWalk, static_cast<unsigned>(uiLfNum), ui64Place, rc);
  ambEndLogMessage(&pMsg);
  return rc;
}

RCODE F_Database::logBlockDamage(RCODE rc, TKUINT uiLfNum, TKUINT32 ui32BlkAddr,
                                 const char *pszFile, TKINT iLine) {
  IF_LogMessageClient *pMsg = ambBeginLogMessage(AMBX_GENERAL_MESSAGE);
  if (!pMsg) {
    return rc;
  }
  pMsg->changeColor(AMB_YELLOW, AMB_BLACK);
  f_logPrintf(pMsg,
              "Database (%s) is damaged: block 0x%X of logical file %u, found at File=%s, "
              "Line=%d: %e.",
              m_pszDbPath ? m_pszDbPath : "", static_cast<unsigned>(ui32BlkAddr),
              static_cast<unsigned>(uiLfNum), pszFile ? pszFile : "", static_cast<int>(iLine), rc);
  ambEndLogMessage(&pMsg);
  return rc;
}

// Takes no status because a damaged header field has just one, returned on both paths.
RCODE F_Database::logHeaderDamage(const char *pszField) {
  IF_LogMessageClient *pMsg = ambBeginLogMessage(AMBX_GENERAL_MESSAGE);
  if (!pMsg) {
    return DB_ERR_BAD_HDR_FIELD;
  }
  pMsg->changeColor(AMB_YELLOW, AMB_BLACK);
  f_logPrintf(pMsg, "Database (%s) is damaged: in its header, the %s: %e.",
              m_pszDbPath ? m_pszDbPath : "", pszField ? pszField : "", DB_ERR_BAD_HDR_FIELD);
  ambEndLogMessage(&pMsg);
  return DB_ERR_BAD_HDR_FIELD;
}

F_StorageDb::F_StorageDb(F_Database *pDatabase)
    : m_pDatabase(pDatabase), m_pDict(nullptr), m_pNextForDatabase(nullptr),
      m_pPrevForDatabase(nullptr), m_pvAppData(nullptr), m_bMustClose(false), m_pSFileHdl(nullptr),
      m_uiFlags(0), m_uiTransCount(0), m_eTransType(AMBX_NO_TRANS), m_AbortRc(TK_OK),
      m_ui64CurrTransID(0), m_ui32FirstAvailBlkAddr(0), m_ui32LogicalEOF(0), m_ui32TransEOF(0),
      m_bHadUpdOper(false), m_uiThreadId(0), m_uiInactiveTime(0), m_uiKilledTime(0),
      m_pNextReadTrans(nullptr), m_pPrevReadTrans(nullptr), m_ui64TransStartTime(0),
      m_hWaitSem(F_SEM_NULL) {}

// Derived parts are already destroyed here, so virtual calls made from closeHandle reach this
// class's versions and not the upper layers' overrides.
F_StorageDb::~F_StorageDb() {
  // A full handle was closed by its top class already; a plain storage
  // handle closes here.
  closeHandle();
  if (m_pSFileHdl) {
    m_pSFileHdl->Release();
    m_pSFileHdl = nullptr;
  }
  // m_bStatsInitialized starts true, so this runs even if nothing was counted. The two entry
  // pointers refer into the block being reset and are cleared so that they do not dangle.
  if (m_bStatsInitialized) {
    m_Stats.bCollectingStats = 0;
    ambStatReset(&m_Stats, true);
    m_bStatsInitialized = false;
    m_pDbStats = nullptr;
    m_pLFileStats = nullptr;
  }
  f_semDestroy(&m_hWaitSem);
}

RCODE F_StorageDb::setup() {
  if (m_hWaitSem) {
    return TK_OK;
  }
  return f_semCreate(&m_hWaitSem);
}

// The first failure wins: DB_ERR_DB_FULL followed by TK_ERR_MEM leaves DB_ERR_DB_FULL, the cause
// and not its consequence. No lock is taken, as only the handle's own thread uses this field.
void F_StorageDb::setMustAbortTrans(RCODE rc) {
  if (rc != TK_OK && m_AbortRc == TK_OK) {
    m_AbortRc = rc;
  }
}

// Reads the database's status, not the handle's own flag; a handle without a database reports
// TK_OK.
RCODE F_StorageDb::getMustCloseRC() {
  if (!m_pDatabase) {
    return TK_OK;
  }
  // Set by whichever thread meets the failure, under the share mutex.
  if (!gv_AmbxSysData.hShareMutex) {
    return m_pDatabase->m_rcMustClose;
  }
  f_mutexLock(gv_AmbxSysData.hShareMutex);
  const RCODE rc = m_pDatabase->m_rcMustClose;
  f_mutexUnlock(gv_AmbxSysData.hShareMutex);
  return rc;
}
