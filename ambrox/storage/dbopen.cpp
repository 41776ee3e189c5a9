// Opening a database: the table of open databases, the shared object's
// set-up, the lock file, the header read and the linking of handles.
#include "ambrox/storage/cryptor.h"
#include "ambrox/storage/database.h"
#include "ambrox/storage/dblayers.h"
#include "ambrox/storage/fileset.h"
#include "ambrox/storage/rfl.h"
#include "ambrox/storage/storagesystem.h"

#include <cstring>

namespace {
constexpr TKUINT kPathSize = 256;

F_BUCKET *dbTable() {
  return gv_AmbxSysData.pDatabaseHashTbl;
}
} // namespace

// ---------------------------------------------------------------------------
// Lock file
// ---------------------------------------------------------------------------

RCODE ambLckFileName(const char *pszDbPath, char *pszLockPath) {
  IF_FileSystem *pFS = f_getFileSysPtr();
  char szStorage[kPathSize];
  char szName[kPathSize];
  RCODE rc;
  if ((rc = pFS->pathToStorageString(pszDbPath, szStorage)) != TK_OK ||
      (rc = pFS->pathReduce(szStorage, pszLockPath, szName)) != TK_OK) {
    return rc;
  }
  // The name up to its first "." (nothing of a name that starts with one).
  char *pszDot = strchr(szName, '.');
  if (pszDot) {
    *pszDot = 0;
  }
  if (strlen(szName) + 5 > sizeof(szName)) {
    return TK_ERR_PATH_TOO_LONG;
  }
  strcat(szName, ".lck");
  return pFS->pathAppend(pszLockPath, szName);
}

RCODE ambCreateLckFile(const char *pszDbPath, IF_FileHdl **ppLockFileHdl) {
  *ppLockFileHdl = nullptr;
  char szLock[kPathSize];
  RCODE rc = ambLckFileName(pszDbPath, szLock);
  if (rc != TK_OK) {
    return rc;
  }
  IF_FileHdl *pHdl = nullptr;
  if ((rc = f_getFileSysPtr()->createLockFile(szLock, &pHdl)) != TK_OK) {
    if (pHdl) {
      pHdl->closeFile();
      pHdl->Release();
    }
    return rc;
  }
  *ppLockFileHdl = pHdl;
  return TK_OK;
}

// The lock of a read-only open: the lock file opened read-only and locked
// shared, which keeps a writer of another process out and lets other
// readers in. A missing lock file is no failure (*ppLockFileHdl stays
// null): nothing can be made here, and no writer holds one.
static RCODE openLckFileShared(const char *pszDbPath, IF_FileHdl **ppLockFileHdl) {
  *ppLockFileHdl = nullptr;
  char szLock[kPathSize];
  RCODE rc = ambLckFileName(pszDbPath, szLock);
  if (rc != TK_OK) {
    return rc;
  }
  IF_FileHdl *pHdl = nullptr;
  rc = f_getFileSysPtr()->openFile(szLock, TK_OPEN_READ_ONLY | TK_OPEN_SHARED_USE, &pHdl);
  if (rc == TK_ERR_PATH_NOT_FOUND) {
    return TK_OK;
  }
  if (rc == TK_OK && (rc = pHdl->lock()) != TK_OK) {
    pHdl->closeFile();
    pHdl->Release();
    pHdl = nullptr;
  }
  if (rc != TK_OK) {
    return rc == TK_ERR_MEM ? TK_ERR_MEM : TK_ERR_ACCESS_DENIED;
  }
  *ppLockFileHdl = pHdl;
  return TK_OK;
}

RCODE F_Database::getExclAccess(const char *pszDbPath) {
  if (m_pLockFileHdl) {
    return TK_OK;
  }
  RCODE rc = TK_OK;
  f_mutexLock(m_hMutex);
  if (m_pLockFileHdl) {
    // Taken while we waited for the mutex.
  } else if (m_bBeingLocked) {
    rc = f_notifyWait(m_hMutex, F_SEM_NULL, nullptr, &m_pLockFileNotifies);
  } else {
    m_bBeingLocked = true;
    f_mutexUnlock(m_hMutex);
    IF_FileHdl *pHdl = nullptr;
    rc = m_bReadOnly ? openLckFileShared(pszDbPath, &pHdl) : ambCreateLckFile(pszDbPath, &pHdl);
    f_mutexLock(m_hMutex);
    m_pLockFileHdl = pHdl;
    f_notifySignal(m_pLockFileNotifies, rc);
    m_pLockFileNotifies = nullptr;
    m_bBeingLocked = false;
  }
  f_mutexUnlock(m_hMutex);
  return rc;
}

// ---------------------------------------------------------------------------
// The database table
// ---------------------------------------------------------------------------

// The control path and the data directory (when one is given) in the
// storage form the database table is keyed on.
static RCODE storagePaths(const char *pszDbPath, const char *pszDataDir, char *pszPath,
                          char *pszDataDirOut, bool *pbDataDir) {
  IF_FileSystem *pFS = f_getFileSysPtr();
  RCODE rc;
  if ((rc = pFS->pathToStorageString(pszDbPath, pszPath)) != TK_OK) {
    return rc;
  }
  *pbDataDir = pszDataDir && *pszDataDir;
  if (*pbDataDir && (rc = pFS->pathToStorageString(pszDataDir, pszDataDirOut)) != TK_OK) {
    return rc;
  }
  return TK_OK;
}

RCODE F_StorageSystem::findDatabase(const char *pszDbPath, const char *pszDataDir,
                                    F_Database **ppDatabase) {
  *ppDatabase = nullptr;
  char szPath[kPathSize];
  char szDataDir[kPathSize];
  bool bDataDir = false;
  RCODE rc;
  if ((rc = storagePaths(pszDbPath, pszDataDir, szPath, szDataDir, &bDataDir)) != TK_OK) {
    return rc;
  }
  const TKUINT uiBucket = f_strHashBucket(szPath, dbTable(), AMBX_FILE_HASH_ENTRIES);
  for (;;) {
    F_Database *pDatabase = static_cast<F_Database *>(dbTable()[uiBucket].pFirstInBucket);
    while (pDatabase && strcmp(pDatabase->m_pszDbPath, szPath) != 0) {
      pDatabase = pDatabase->m_pNext;
    }
    if (!pDatabase) {
      return TK_OK;
    }
    if (bDataDir ? (!pDatabase->m_pszDataDir || strcmp(pDatabase->m_pszDataDir, szDataDir) != 0)
                 : pDatabase->m_pszDataDir != nullptr) {
      return DB_ERR_DATA_DIR_MISMATCH;
    }
    if (!(pDatabase->m_uiFlags & DBF_BEING_CLOSED)) {
      *ppDatabase = pDatabase;
      return TK_OK;
    }
    // Being destroyed: wait for it to go and look again.
    (void)f_notifyWait(gv_AmbxSysData.hShareMutex, F_SEM_NULL, nullptr,
                       &pDatabase->m_pCloseNotifies);
  }
}

RCODE F_StorageSystem::checkDatabaseClosed(const char *pszDbPath, const char *pszDataDir) {
  F_Database *pDatabase = nullptr;
  f_mutexLock(gv_AmbxSysData.hShareMutex);
  RCODE rc = findDatabase(pszDbPath, pszDataDir, &pDatabase);
  f_mutexUnlock(gv_AmbxSysData.hShareMutex);
  if (rc == TK_OK && pDatabase) {
    rc = DB_ERR_DATABASE_OPEN;
  }
  return rc;
}

RCODE F_StorageSystem::allocDatabase(const char *pszDbPath, const char *pszDataDir, bool bTempDb,
                                     F_Database **ppDatabase) {
  *ppDatabase = nullptr;
  F_Database *pDatabase = new F_Database(bTempDb);
  if (!pDatabase) {
    return TK_ERR_MEM;
  }
  RCODE rc = pDatabase->setupDatabase(pszDbPath, pszDataDir);
  if (rc != TK_OK) {
    pDatabase->freeDatabase();
    return rc;
  }
  *ppDatabase = pDatabase;
  return TK_OK;
}

RCODE F_StorageSystem::allocDb(F_StorageDb **ppDb, bool bInternalOpen) {
  *ppDb = nullptr;
  F_StorageDb *pDb = newHandle();
  if (!pDb) {
    return TK_ERR_MEM;
  }
  if (bInternalOpen) {
    pDb->m_uiFlags |= DBF_INTERNAL;
  }
  RCODE rc = pDb->setup();
  if (rc != TK_OK) {
    pDb->Release();
    return rc;
  }
  *ppDb = pDb;
  return TK_OK;
}

RCODE F_Database::setupDatabase(const char *pszDbPath, const char *pszDataDir) {
  char szPath[kPathSize];
  char szDataDir[kPathSize];
  bool bDataDir = false;
  RCODE rc;
  if ((rc = storagePaths(pszDbPath, pszDataDir, szPath, szDataDir, &bDataDir)) != TK_OK) {
    return rc;
  }
  if ((rc = setup()) != TK_OK) {
    return rc;
  }
  const size_t uiPathLen = strlen(szPath);
  const size_t uiDirLen = bDataDir ? strlen(szDataDir) : 0;
  if ((rc = f_alloc(uiPathLen + uiDirLen + 2, &m_pszDbPath)) != TK_OK) {
    return rc;
  }
  if (!m_bTempDb && (rc = f_allocAlignedBuffer(8192, &m_pucWriteHdrBuf)) != TK_OK) {
    return rc;
  }
  // Buffers are kept for the next write: a run of blocks takes up to a
  // MiB, which is mapped afresh (and faulted in page by page) when made.
  if (!m_pBufferMgr && (rc = AmbAllocIOBufferMgr(1024, 0x400000, true, &m_pBufferMgr)) != TK_OK) {
    return rc;
  }
  m_uiFlags |= DBF_BEING_OPENED;
  memcpy(m_pszDbPath, szPath, uiPathLen + 1);
  if (bDataDir) {
    m_pszDataDir = m_pszDbPath + uiPathLen + 1;
    memcpy(m_pszDataDir, szDataDir, uiDirLen + 1);
  }
  linkToBucket();
  if ((rc = AmbAllocLockObject(&m_pWriteLockObj)) != TK_OK ||
      (rc = AmbAllocLockObject(&m_pDatabaseLockObj)) != TK_OK) {
    return rc;
  }
  // The layers' own per-database state; the teardown releases it.
  return ambDatabaseLayers()->setupDatabase(this);
}

RCODE F_Database::linkToBucket() {
  F_BUCKET *pBucket = dbTable();
  const TKUINT uiBucket = f_strHashBucket(m_pszDbPath, pBucket, AMBX_FILE_HASH_ENTRIES);
  F_Database *pFirst = static_cast<F_Database *>(pBucket[uiBucket].pFirstInBucket);
  m_pPrev = nullptr;
  m_pNext = pFirst;
  if (pFirst) {
    pFirst->m_pPrev = this;
  }
  pBucket[uiBucket].pFirstInBucket = this;
  m_uiBucket = uiBucket;
  return TK_OK;
}

RCODE F_Database::verifyOkToUse(bool *pbWaited) {
  if (m_uiFlags & DBF_BEING_CLOSED) {
    return TK_ERR_ACCESS_DENIED;
  }
  if (m_uiFlags & DBF_BEING_OPENED) {
    *pbWaited = true;
    return f_notifyWait(gv_AmbxSysData.hShareMutex, F_SEM_NULL, nullptr, &m_pOpenNotifies);
  }
  *pbWaited = false;
  return TK_OK;
}

void F_Database::newDatabaseFinish(RCODE rc) {
  f_notifySignal(m_pOpenNotifies, rc);
  m_pOpenNotifies = nullptr;
  m_uiFlags &= ~DBF_BEING_OPENED;
}

AMBX_DB_STATS *F_Database::getDbStats(F_StorageDb *pDb) {
  return pDb ? pDb->m_pDbStats : nullptr;
}

// ---------------------------------------------------------------------------
// Header and physical open
// ---------------------------------------------------------------------------

TKUINT F_Database::fileOpenFlags() const {
  const TKUINT uiFlags = gv_AmbxSysData.uiFileOpenFlags;
  return m_bReadOnly ? (uiFlags & ~TK_OPEN_READ_WRITE) | TK_OPEN_READ_ONLY : uiFlags;
}

bool F_Database::needsRecovery() const {
  // The same tests recovery makes before it reads anything: images to put
  // back (ambRblPhysRollback), a log position past the checkpoint's
  // (F_Rfl::recover), and the mark that commits may follow the recorded
  // end (F_Rfl::settleLogEnd).
  const AMBX_DB_HDR &hdr = m_lastCommittedDbHdr;
  if (m_bLogMarkAtOpen) {
    return true;
  }
  if (hdr.ui32RblFirstCPBlkAddr != 0 && hdr.ui32RblEOF != m_uiBlockSize) {
    return true;
  }
  const TKUINT32 ui32End = hdr.ui32RflLastTransOffset ? hdr.ui32RflLastTransOffset : RFL_HDR_SIZE;
  return hdr.ui32RflLastCPFileNum != hdr.ui32RflCurrFileNum || hdr.ui32RflLastCPOffset != ui32End;
}

RCODE F_Database::readDbHdr(const char *pszDbPath, AMBX_DB_STATS *pDbStats, const char *pszPassword,
                            bool bAllowLimited) {
  IF_FileHdl *pCFileHdl = nullptr;
  RCODE rc = f_getFileSysPtr()->openFile(pszDbPath, fileOpenFlags(), &pCFileHdl);
  if (rc != TK_OK) {
    return rc;
  }
  AMB_HDR_FINDING finding;
  rc = ambReadAndVerifyHdrInfo(pDbStats, pCFileHdl, &m_lastCommittedDbHdr, nullptr, &finding);
  if (rc == DB_ERR_BAD_HDR_FIELD) {
    rc = logHeaderDamage(finding.szField);
  }
  if (rc == TK_OK) {
    {
      // What the disk holds, for the header writes to come; the mark is
      // recovery's to act on and stays out of the header copies.
      std::lock_guard<std::mutex> guard(m_hdrWriteMutex);
      m_diskDbHdr = m_lastCommittedDbHdr;
      m_bDiskHdrKnown = true;
      m_bLogMarkOnDisk = ambHdrLogMarkIsSet(&m_lastCommittedDbHdr, &m_ui64LogMarkTransAtOpen);
      m_bLogMarkAtOpen = m_bLogMarkOnDisk;
      m_ui32DurableLogEnd = m_lastCommittedDbHdr.ui32RflLastTransOffset;
      ambHdrSetLogMark(&m_lastCommittedDbHdr, false, 0);
    }
    setBlockSize(m_lastCommittedDbHdr.ui16BlockSize);
    m_uiDefaultLanguage = m_lastCommittedDbHdr.ui8DefaultLanguage;
    m_uiMaxFileSize = m_lastCommittedDbHdr.ui32MaxFileSize;
    m_bAllowLimitedMode = bAllowLimited;
    if (pszPassword && *pszPassword) {
      if (m_pszDbPasswd) {
        f_free(&m_pszDbPasswd);
      }
      const size_t uiLen = strlen(pszPassword);
      if ((rc = f_alloc(uiLen + 1, &m_pszDbPasswd)) == TK_OK) {
        memcpy(m_pszDbPasswd, pszPassword, uiLen + 1);
      }
    }
  }
  if (rc == TK_OK) {
    if (m_pWrappingKey) {
      m_pWrappingKey->Release();
    }
    if ((m_pWrappingKey = new F_Cryptor) == nullptr) {
      rc = TK_ERR_MEM;
    } else {
      RCODE rcKey = m_pWrappingKey->init(true, AMBX_ENC_AES);
      if (rcKey == TK_OK) {
        rcKey = m_pWrappingKey->setKeyFromStore(m_lastCommittedDbHdr.DbKey, m_pszDbPasswd, nullptr);
      }
      if (rcKey == DB_ERR_ENCRYPTION_UNAVAILABLE || (rcKey != TK_OK && m_bAllowLimitedMode)) {
        m_bInLimitedMode = true;
        m_rcLimitedCode = DB_ERR_DB_NOT_ENCRYPTED;
      } else if (rcKey != TK_OK) {
        rc = rcKey;
      }
    }
  }
  pCFileHdl->closeFile();
  pCFileHdl->Release();
  return rc;
}

namespace {
bool isMissingFile(RCODE rc) {
  return rc == TK_ERR_PATH_NOT_FOUND || rc == TK_ERR_INVALID_PATH;
}
} // namespace

RCODE F_Database::checkDataFiles(F_StorageDb *pDb) {
  // Blocks below the logical end of file were written to their files
  // before the header that names the end went out (or the file was made
  // with its first block): a file missing below it is damage, not a
  // database that is not there. A logical end at a file's start names no
  // block of that file.
  const TKUINT32 ui32EOF = m_lastCommittedDbHdr.ui32LogicalEOF;
  TKUINT uiLastFile = ambFileNumber(ui32EOF);
  if (!ambFileOffset(ui32EOF)) {
    uiLastFile--;
  }
  for (TKUINT uiFile = 1; uiFile <= uiLastFile; uiFile++) {
    IF_FileHdl *pFileHdl = nullptr;
    RCODE rc = pDb->m_pSFileHdl->getFileHdl(uiFile, false, &pFileHdl);
    if (rc == TK_OK) {
      pFileHdl->Release();
      continue;
    }
    if (!isMissingFile(rc)) {
      return rc;
    }
    char szPath[kPathSize];
    char szField[kPathSize + 96];
    if (pDb->m_pSFileHdl->getFilePath(uiFile, szPath) != TK_OK) {
      szPath[0] = 0;
    }
    f_snprintf(szField, sizeof(szField),
               "logical end of file (offset 96) 0x%X names data file %s, which is missing",
               static_cast<unsigned>(ui32EOF), szPath);
    return logHeaderDamage(szField);
  }
  return TK_OK;
}

RCODE F_Database::physOpen(F_StorageDb *pDb, const char *pszFilePath, const char *pszRflDir,
                           const char *pszPassword, TKUINT uiOpenFlags, bool bNewDatabase,
                           IF_RestoreClient *pRestoreObj, IF_RestoreStatus *pRestoreStatus) {
  RCODE rc = TK_OK;
  if (bNewDatabase) {
    if ((rc = readDbHdr(pszFilePath, getDbStats(pDb), pszPassword,
                        (uiOpenFlags & AMBX_ALLOW_LIMITED_MODE) != 0)) != TK_OK) {
      goto Exit;
    }
    // The header just read describes the last checkpoint; commits write
    // their header with its file state, also when no recovery runs.
    m_checkpointDbHdr = m_lastCommittedDbHdr;
    if ((m_pRfl = new F_Rfl) == nullptr) {
      rc = TK_ERR_MEM;
      goto Exit;
    }
    if ((rc = m_pRfl->setup(this, pszRflDir)) != TK_OK) {
      goto Exit;
    }
  }
  if (!m_pLockFileHdl && (rc = getExclAccess(pszFilePath)) != TK_OK) {
    goto Exit;
  }
  if (bNewDatabase && (rc = checkDataFiles(pDb)) != TK_OK) {
    goto Exit;
  }
  if (bNewDatabase && m_bReadOnly) {
    // Asked after the lock: a live writer's header always reads as one
    // that needs recovery, and "in use" is the answer then.
    if (needsRecovery()) {
      rc = DB_ERR_NEEDS_RECOVERY;
      goto Exit;
    }
    // What a recovery with nothing to do leaves, without its writes.
    f_mutexLock(m_hMutex);
    m_checkpointDbHdr = m_lastCommittedDbHdr;
    m_rblState.ui32FirstCPImageAddr = 0;
    m_uiLastCheckpointTime = AMB_GET_TIMER();
    f_mutexUnlock(m_hMutex);
  } else if (bNewDatabase && !(uiOpenFlags & AMBX_DONT_RECOVER)) {
    rc = doRecover(pDb, pRestoreObj, pRestoreStatus);
  }
Exit:
  if (rc != TK_OK && pDb->m_pSFileHdl) {
    (void)pDb->m_pSFileHdl->releaseFiles();
  }
  return rc;
}

// ---------------------------------------------------------------------------
// Handles
// ---------------------------------------------------------------------------

RCODE F_StorageDb::linkToDatabase(F_Database *pDatabase) {
  m_pPrevForDatabase = nullptr;
  m_pNextForDatabase = pDatabase->m_pFirstDb;
  if (pDatabase->m_pFirstDb) {
    pDatabase->m_pFirstDb->m_pPrevForDatabase = this;
  }
  pDatabase->m_pFirstDb = this;
  m_pDatabase = pDatabase;
  m_bLinked = true;
  if (!(m_uiFlags & DBF_INTERNAL)) {
    pDatabase->m_uiOpenIFDbCount++;
  }
  if (m_pSFileHdl) {
    return TK_OK;
  }
  RCODE rc = TK_OK;
  F_SuperFileClient *pClient = nullptr;
  if ((m_pSFileHdl = new F_SuperFileHdl) == nullptr ||
      (pClient = new F_SuperFileClient) == nullptr) {
    rc = TK_ERR_MEM;
    goto Exit;
  }
  if (!pDatabase->m_uiMaxFileSize) {
    IF_FileHdl *pCFileHdl = nullptr;
    AMBX_DB_HDR hdr;
    if ((rc = f_getFileSysPtr()->openFile(pDatabase->m_pszDbPath, pDatabase->fileOpenFlags(),
                                          &pCFileHdl)) != TK_OK) {
      goto Exit;
    }
    AMB_HDR_FINDING finding;
    rc = ambReadAndVerifyHdrInfo(nullptr, pCFileHdl, &hdr, nullptr, &finding);
    pCFileHdl->closeFile();
    pCFileHdl->Release();
    if (rc == DB_ERR_BAD_HDR_FIELD) {
      rc = pDatabase->logHeaderDamage(finding.szField);
    }
    if (rc != TK_OK) {
      goto Exit;
    }
    pDatabase->m_uiMaxFileSize = hdr.ui32MaxFileSize;
  }
  if ((rc = pClient->setup(pDatabase->m_pszDbPath, pDatabase->m_pszDataDir,
                           pDatabase->m_uiMaxFileSize)) != TK_OK ||
      (rc = m_pSFileHdl->setup(pClient, gv_AmbxSysData.pFileHdlCache, pDatabase->fileOpenFlags(),
                               gv_AmbxSysData.uiFileCreateFlags)) != TK_OK) {
    goto Exit;
  }
Exit:
  if (pClient) {
    pClient->Release();
  }
  return rc;
}

void F_StorageDb::completeOpenOrCreate(RCODE rc, bool bNewDatabase) {
  F_Database *pDatabase = m_pDatabase;
  if (rc == TK_OK) {
    if (bNewDatabase) {
      f_mutexLock(gv_AmbxSysData.hShareMutex);
      pDatabase->newDatabaseFinish(TK_OK);
      f_mutexUnlock(gv_AmbxSysData.hShareMutex);
    }
    return;
  }
  if (!bNewDatabase || !pDatabase) {
    Release();
    return;
  }
  // The extra count keeps the handle's release from destroying the object
  // before its waiters have their status.
  f_mutexLock(gv_AmbxSysData.hShareMutex);
  pDatabase->m_uiOpenIFDbCount++;
  f_mutexUnlock(gv_AmbxSysData.hShareMutex);
  Release();
  f_mutexLock(gv_AmbxSysData.hShareMutex);
  pDatabase->m_uiOpenIFDbCount--;
  pDatabase->newDatabaseFinish(rc);
  pDatabase->freeDatabase();
  f_mutexUnlock(gv_AmbxSysData.hShareMutex);
}

// ---------------------------------------------------------------------------
// Recovery
// ---------------------------------------------------------------------------

RCODE F_Database::doRecover(F_StorageDb *pDb, IF_RestoreClient *pRestoreObj,
                            IF_RestoreStatus *pRestoreStatus) {
  m_checkpointDbHdr = m_lastCommittedDbHdr;
  RCODE rc =
      pDb->physRollback(m_lastCommittedDbHdr.ui32RblEOF, m_lastCommittedDbHdr.ui32RblFirstCPBlkAddr,
                        true, m_lastCommittedDbHdr.ui64RflLastCPTransID);
  if (isMissingFile(rc)) {
    char szField[128];
    f_snprintf(szField, sizeof(szField),
               "rollback log from its first image (offset 84) 0x%X to its end (offset 80) 0x%X "
               "names a file that is missing",
               static_cast<unsigned>(m_lastCommittedDbHdr.ui32RblFirstCPBlkAddr),
               static_cast<unsigned>(m_lastCommittedDbHdr.ui32RblEOF));
    return logHeaderDamage(szField);
  }
  if (rc != TK_OK) {
    return rc;
  }
  // The rollback log is empty from here on, on disk too, before any replay.
  m_lastCommittedDbHdr.ui32RblFirstCPBlkAddr = 0;
  m_lastCommittedDbHdr.ui32RblEOF = m_uiBlockSize;
  if ((rc = writeDbHdr(pDb->m_pDbStats, pDb->m_pSFileHdl, &m_lastCommittedDbHdr, &m_checkpointDbHdr,
                       true)) != TK_OK) {
    return rc;
  }
  m_rblState.ui32FirstCPImageAddr = 0;
  m_checkpointDbHdr = m_lastCommittedDbHdr;
  return m_pRfl->recover(pDb, pRestoreObj, pRestoreStatus);
}

// ---------------------------------------------------------------------------
// Open
// ---------------------------------------------------------------------------

RCODE F_StorageSystem::openDb(const char *pszDbPath, const char *pszDataDir, const char *pszRflDir,
                              const char *pszPassword, TKUINT uiOpenFlags, IF_Db **ppDb) {
  *ppDb = nullptr;
  if (!pszDbPath || !*pszDbPath) {
    return TK_ERR_INVALID_PATH;
  }
  return openDatabase(nullptr, pszDbPath, pszDataDir, pszRflDir, pszPassword, uiOpenFlags, false,
                      nullptr, nullptr, nullptr, ppDb);
}

RCODE F_StorageSystem::openDatabase(F_Database *pDatabase, const char *pszDbPath,
                                    const char *pszDataDir, const char *pszRflDir,
                                    const char *pszPassword, TKUINT uiOpenFlags, bool bInternalOpen,
                                    IF_RestoreClient *pRestoreObj, IF_RestoreStatus *pRestoreStatus,
                                    IF_FileHdl *pLockFileHdl, IF_Db **ppDb) {
  *ppDb = nullptr;
  F_StorageDb *pDb = nullptr;
  bool bNewDatabase = false;
  bool bNeedPhysOpen = false;
  bool bCompleted = false;
  RCODE rc = allocDb(&pDb, bInternalOpen);
  if (rc != TK_OK) {
    return rc;
  }
  const bool bLookUp = pDatabase == nullptr;
  f_mutexLock(gv_AmbxSysData.hShareMutex);
LookUp:
  if (!pDatabase) {
    if ((rc = findDatabase(pszDbPath, pszDataDir, &pDatabase)) != TK_OK) {
      f_mutexUnlock(gv_AmbxSysData.hShareMutex);
      goto Exit;
    }
    if (!pDatabase) {
      if ((rc = allocDatabase(pszDbPath, pszDataDir, false, &pDatabase)) != TK_OK) {
        f_mutexUnlock(gv_AmbxSysData.hShareMutex);
        goto Exit;
      }
      pDatabase->m_bReadOnly = (uiOpenFlags & AMBX_OPEN_READ_ONLY) != 0;
      bNewDatabase = true;
    } else if (pDatabase->m_bReadOnly != ((uiOpenFlags & AMBX_OPEN_READ_ONLY) != 0)) {
      // A handle of the other kind would write where the caller said
      // nothing may be written, or could not write where it expects to.
      rc = pDatabase->m_bReadOnly ? DB_ERR_OPENED_READ_ONLY : DB_ERR_DATABASE_OPEN;
      f_mutexUnlock(gv_AmbxSysData.hShareMutex);
      goto Exit;
    }
    bNeedPhysOpen = true;
  }
  if (pDatabase->m_bMustClose) {
    pDatabase->logMustCloseReason(__FILE__, __LINE__);
    rc = DB_ERR_MUST_CLOSE_DB;
    if (bNewDatabase) {
      // Not reachable for a fresh object; kept for symmetry of the paths.
      pDatabase->newDatabaseFinish(rc);
      pDatabase->freeDatabase();
    }
    f_mutexUnlock(gv_AmbxSysData.hShareMutex);
    goto Exit;
  }
  if (pLockFileHdl) {
    pDatabase->m_pLockFileHdl = pLockFileHdl;
    pLockFileHdl = nullptr;
    bNewDatabase = true;
    bNeedPhysOpen = true;
  } else if (!bNewDatabase) {
    bool bWaited = false;
    if ((rc = pDatabase->verifyOkToUse(&bWaited)) != TK_OK) {
      f_mutexUnlock(gv_AmbxSysData.hShareMutex);
      goto Exit;
    }
    if (bWaited && bLookUp) {
      // The first opener may have opened and closed again while this one
      // waited without a count on the object: it may be gone or being
      // destroyed, so it is looked up afresh and not touched.
      pDatabase = nullptr;
      bNewDatabase = false;
      goto LookUp;
    }
    if (bWaited) {
      bNeedPhysOpen = false;
    }
  }
  rc = pDb->linkToDatabase(pDatabase);
  f_mutexUnlock(gv_AmbxSysData.hShareMutex);
  if (rc != TK_OK) {
    goto Finish;
  }
  // The header read and the recovery count in the handle's record.
  pDb->bindStats(false);
  if (bNeedPhysOpen &&
      (rc = pDatabase->physOpen(pDb, pszDbPath, pszRflDir, pszPassword, uiOpenFlags, bNewDatabase,
                                pRestoreObj, pRestoreStatus)) != TK_OK) {
    goto Finish;
  }
  if (bNewDatabase && !(uiOpenFlags & AMBX_DONT_RECOVER) && !pDatabase->m_bReadOnly) {
    if ((rc = pDatabase->startCPThread()) != TK_OK) {
      goto Finish;
    }
    if (!(uiOpenFlags & AMBX_ONLY_CP_THREAD) &&
        (rc = ambDatabaseLayers()->startDatabaseWork(pDb)) == TK_OK) {
      rc = pDatabase->startMaintThread();
    }
  }
Finish:
  if (pLockFileHdl) {
    pLockFileHdl->closeFile();
    pLockFileHdl->Release();
    pLockFileHdl = nullptr;
  }
  // A failed first open hands its status to its waiters and frees the
  // object; a failed later open releases the handle.
  pDb->completeOpenOrCreate(rc, bNewDatabase);
  bCompleted = true;
  if (rc == TK_OK) {
    *ppDb = pDb;
  }
  pDb = nullptr;
Exit:
  if (pDb && !bCompleted) {
    // Nothing was linked: the handle just goes.
    pDb->Release();
  }
  if (pLockFileHdl) {
    pLockFileHdl->closeFile();
    pLockFileHdl->Release();
  }
  if (rc != TK_OK && bNewDatabase && !bCompleted && pDatabase) {
    // Already handled above for every path that reaches here with a new
    // object (allocDatabase frees its own failures).
  }
  return rc;
}

RCODE F_StorageSystem::dbOpen(const char *pszFilePath, const char *pszDataDir,
                              const char *pszRflDir, const char *pszPassword, bool bAllowLimited,
                              IF_Db **ppDb) {
  return openDb(pszFilePath, pszDataDir, pszRflDir, pszPassword,
                bAllowLimited ? AMBX_ALLOW_LIMITED_MODE : 0, ppDb);
}

RCODE F_StorageSystem::dbOpenReadOnly(const char *pszFilePath, const char *pszDataDir,
                                      const char *pszRflDir, const char *pszPassword,
                                      IF_Db **ppDb) {
  return openDb(pszFilePath, pszDataDir, pszRflDir, pszPassword, AMBX_OPEN_READ_ONLY, ppDb);
}

RCODE F_StorageSystem::dbDup(IF_Db *ifpDbToDup, IF_Db **ppDb) {
  *ppDb = nullptr;
  if (!ifpDbToDup) {
    return TK_ERR_INVALID_PARM;
  }
  F_StorageDb *pDbToDup = static_cast<F_StorageDb *>(ifpDbToDup);
  return openDatabase(pDbToDup->m_pDatabase, nullptr, nullptr, nullptr, nullptr, 0, false, nullptr,
                      nullptr, nullptr, ppDb);
}
