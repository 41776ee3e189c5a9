// Per-database settings: the roll-forward log settings, backup counters and
// size figures that the header keeps, read and changed through the handle.
#include "ambrox/storage/database.h"
#include "ambrox/storage/dbsettings_seam.h"
#include "ambrox/storage/fileset.h"
#include "ambrox/storage/rfl.h"
#include "ambrox/storage/storagesystem.h"

#include <atomic>
#include <cstring>

namespace {

std::atomic<AMBX_KEEP_FLAG_HOOK> gv_pfnKeepFlagHook{nullptr};

bool missing(RCODE rc) {
  return rc == TK_ERR_PATH_NOT_FOUND || rc == TK_ERR_INVALID_PATH;
}

// The must-close mark is set by whichever thread meets the failure; it is
// read under the mutex that guards it.
RCODE mustCloseCheck(F_Database *pDatabase) {
  f_mutexLock(gv_AmbxSysData.hShareMutex);
  const bool bMustClose = pDatabase->mustClose();
  f_mutexUnlock(gv_AmbxSysData.hShareMutex);
  if (bMustClose) {
    pDatabase->logMustCloseReason(__FILE__, __LINE__);
    return DB_ERR_MUST_CLOSE_DB;
  }
  return TK_OK;
}

// What every setter checks first.
RCODE setterCheck(F_StorageDb *pDb) {
  RCODE rc = mustCloseCheck(pDb->m_pDatabase);
  if (RC_OK(rc) && pDb->m_eTransType != AMBX_NO_TRANS) {
    rc = DB_ERR_TRANS_ACTIVE;
  }
  if (RC_OK(rc) && !pDb->m_pDatabase->m_pRfl) {
    // A temporary database has no roll-forward log to set.
    rc = TK_ERR_ILLEGAL_OP;
  }
  return rc;
}

RCODE backupCheck(F_Database *pDatabase) {
  f_mutexLock(pDatabase->m_hMutex);
  const bool bBackupActive = pDatabase->m_bBackupActive;
  f_mutexUnlock(pDatabase->m_hMutex);
  return bBackupActive ? DB_ERR_BACKUP_ACTIVE : TK_OK;
}

// The database lock for the setters that checkpoint and switch log files,
// unless the handle holds it already. *pbTook tells whether it was taken
// here.
RCODE takeDbLock(F_StorageDb *pDb, bool *pbTook) {
  *pbTook = false;
  if (pDb->m_uiFlags & DBF_HAS_DB_LOCK) {
    return TK_OK;
  }
  RCODE rc = pDb->m_pDatabase->m_pDatabaseLockObj->lock(pDb->m_hWaitSem, true,
                                                        AMB_LOCK_WAIT_FOREVER, 0, nullptr);
  if (RC_OK(rc)) {
    pDb->m_uiFlags |= DBF_HAS_DB_LOCK;
    *pbTook = true;
  }
  return rc;
}

void dropDbLock(F_StorageDb *pDb, bool bTook) {
  if (bTook) {
    pDb->m_pDatabase->m_pDatabaseLockObj->unlock(nullptr);
    pDb->m_uiFlags &= ~(DBF_HAS_DB_LOCK | DBF_DB_LOCK_SHARED);
  }
}

// The getters' read rule: fn sees the uncommitted header inside this
// handle's update transaction, or inside one of its own that is aborted
// afterwards. The uncommitted header belongs to the write-lock holder, which
// the handle is then.
template <class Fn> RCODE readUncommitted(F_StorageDb *pDb, Fn fn) {
  if (pDb->m_eTransType == AMBX_READ_TRANS) {
    return DB_ERR_READ_TRANS_UPDATE;
  }
  if (pDb->m_eTransType == AMBX_UPDATE_TRANS) {
    if (RC_BAD(pDb->m_AbortRc)) {
      return DB_ERR_ABORT_TRANS;
    }
    return fn(pDb->m_pDatabase->m_uncommittedDbHdr);
  }
  RCODE rc = pDb->transBegin(AMBX_UPDATE_TRANS, AMB_LOCK_WAIT_FOREVER, 0, nullptr);
  if (RC_BAD(rc)) {
    return rc;
  }
  rc = fn(pDb->m_pDatabase->m_uncommittedDbHdr);
  const RCODE rcAbort = pDb->abortTrans(true);
  return RC_OK(rc) ? rcAbort : rc;
}

// A setter's header change, made by an update transaction of its own that
// commits the new header.
template <class Fn> RCODE changeHeader(F_StorageDb *pDb, Fn fn) {
  RCODE rc = setterCheck(pDb);
  if (RC_BAD(rc)) {
    return rc;
  }
  if (RC_BAD(rc = pDb->transBegin(AMBX_UPDATE_TRANS, AMB_LOCK_WAIT_FOREVER, 0, nullptr))) {
    return rc;
  }
  f_mutexLock(pDb->m_pDatabase->m_hMutex);
  fn(pDb->m_pDatabase->m_uncommittedDbHdr);
  f_mutexUnlock(pDb->m_pDatabase->m_hMutex);
  // Without a change the commit would throw the transaction away, header
  // and all.
  pDb->m_bHadUpdOper = true;
  return pDb->transCommit(nullptr);
}

// Size of one file of the set through the handle's super file handle: a
// missing file counts 0 unless bMustExist.
RCODE setFileSize(F_SuperFileHdl *pSFileHdl, TKUINT uiFileNum, bool bMustExist,
                  TKUINT64 *pui64Size) {
  RCODE rc = pSFileHdl->getFileSize(uiFileNum, pui64Size);
  if (missing(rc) && !bMustExist) {
    *pui64Size = 0;
    rc = TK_OK;
  }
  return rc;
}

// Bytes of the log files in the log directory; other names are not the
// log's.
RCODE logBytes(const char *pszRflDir, TKUINT64 *pui64Bytes) {
  IF_FileSystem *pFS = f_getFileSysPtr();
  *pui64Bytes = 0;
  if (!*pszRflDir || !pFS->isDir(pszRflDir)) {
    return TK_OK;
  }
  IF_DirHdl *pDir = nullptr;
  RCODE rc = pFS->openDir(pszRflDir, "*", &pDir);
  if (RC_BAD(rc)) {
    return rc;
  }
  char szPath[AMB_PATH_BUF_SIZE];
  while (RC_OK(rc = pDir->next())) {
    TKUINT uiFileNum = 0;
    if (pDir->currentItemIsDir() || !rflGetFileNum(pDir->currentItemName(), &uiFileNum)) {
      continue;
    }
    pDir->currentItemPath(szPath);
    TKUINT64 ui64Size = 0;
    RCODE rcSize = pFS->getFileSize(szPath, &ui64Size);
    if (missing(rcSize)) {
      continue;
    }
    if (RC_BAD(rcSize)) {
      rc = rcSize;
      break;
    }
    *pui64Bytes += ui64Size;
  }
  pDir->Release();
  return rc == TK_ERR_NO_MORE_FILES ? TK_OK : rc;
}

} // namespace

void ambSetKeepFlagHook(AMBX_KEEP_FLAG_HOOK pfnHook) {
  gv_pfnKeepFlagHook.store(pfnHook);
}

// ---------------------------------------------------------------------------
// Getters
// ---------------------------------------------------------------------------

RCODE F_StorageDb::getRflKeepFlag(bool *pbKeep) {
  return readUncommitted(this, [&](const AMBX_DB_HDR &hdr) {
    *pbKeep = hdr.ui8RflKeepFiles != 0;
    return TK_OK;
  });
}

RCODE F_StorageDb::getAutoTurnOffKeepRflFlag(bool *pbAutoTurnOff) {
  return readUncommitted(this, [&](const AMBX_DB_HDR &hdr) {
    *pbAutoTurnOff = hdr.ui8RflAutoTurnOffKeep != 0;
    return TK_OK;
  });
}

RCODE F_StorageDb::getKeepAbortedTransInRflFlag(bool *pbKeep) {
  return readUncommitted(this, [&](const AMBX_DB_HDR &hdr) {
    *pbKeep = hdr.ui8RflKeepAbortedTrans != 0;
    return TK_OK;
  });
}

RCODE F_StorageDb::getRflFileSizeLimits(TKUINT *puiRflMinFileSize, TKUINT *puiRflMaxFileSize) {
  return readUncommitted(this, [&](const AMBX_DB_HDR &hdr) {
    if (puiRflMinFileSize) {
      *puiRflMinFileSize = hdr.ui32RflMinFileSize;
    }
    if (puiRflMaxFileSize) {
      *puiRflMaxFileSize = hdr.ui32RflMaxFileSize;
    }
    return TK_OK;
  });
}

RCODE F_StorageDb::getRflFileNum(TKUINT *puiRflFileNum) {
  return readUncommitted(this, [&](const AMBX_DB_HDR &hdr) {
    *puiRflFileNum = hdr.ui32RflCurrFileNum > hdr.ui32RflLastCPFileNum ? hdr.ui32RflCurrFileNum
                                                                       : hdr.ui32RflLastCPFileNum;
    return TK_OK;
  });
}

RCODE F_StorageDb::getHighestNotUsedRflFileNum(TKUINT *puiHighestNotUsedRflFileNum) {
  return readUncommitted(this, [&](const AMBX_DB_HDR &hdr) {
    const TKUINT32 ui32Lower = hdr.ui32RflCurrFileNum < hdr.ui32RflLastCPFileNum
                                   ? hdr.ui32RflCurrFileNum
                                   : hdr.ui32RflLastCPFileNum;
    *puiHighestNotUsedRflFileNum = ui32Lower ? ui32Lower - 1 : 0;
    return TK_OK;
  });
}

RCODE F_StorageDb::getLastBackupTransID(TKUINT64 *pui64LastBackupTransID) {
  return readUncommitted(this, [&](const AMBX_DB_HDR &hdr) {
    *pui64LastBackupTransID = hdr.ui64LastBackupTransID;
    return TK_OK;
  });
}

RCODE F_StorageDb::getNextIncBackupSequenceNum(TKUINT *puiNextIncBackupSequenceNum) {
  return readUncommitted(this, [&](const AMBX_DB_HDR &hdr) {
    *puiNextIncBackupSequenceNum = hdr.ui32IncBackupSeqNum;
    return TK_OK;
  });
}

RCODE F_StorageDb::getBlocksChangedSinceBackup(TKUINT *puiBlocksChangedSinceBackup) {
  return readUncommitted(this, [&](const AMBX_DB_HDR &hdr) {
    *puiBlocksChangedSinceBackup = hdr.ui32BlksChangedSinceBackup;
    return TK_OK;
  });
}

RCODE F_StorageDb::getDiskSpaceUsage(TKUINT64 *pui64DataSize, TKUINT64 *pui64RollbackSize,
                                     TKUINT64 *pui64RflSize) {
  return readUncommitted(this, [&](const AMBX_DB_HDR &hdr) {
    RCODE rc;
    const TKUINT64 ui64MaxFileSize = m_pDatabase->m_uiMaxFileSize;
    if (pui64DataSize) {
      // Full files before the one the logical end of file lies in.
      const TKUINT uiFileNum = ambFileNumber(hdr.ui32LogicalEOF);
      const TKUINT uiOffset = ambFileOffset(hdr.ui32LogicalEOF);
      TKUINT64 ui64Size = 0;
      if (RC_BAD(rc = setFileSize(m_pSFileHdl, uiFileNum, uiFileNum <= 1, &ui64Size))) {
        return rc;
      }
      if (ui64Size < uiOffset) {
        ui64Size = uiOffset;
      }
      *pui64DataSize = uiFileNum <= 1 ? ui64Size : (uiFileNum - 1) * ui64MaxFileSize + ui64Size;
    }
    if (pui64RollbackSize) {
      // The rollback log fills file 0 after the header, then 2048 and up.
      const TKUINT uiFileNum = ambFileNumber(hdr.ui32RblEOF);
      const TKUINT uiOffset = ambFileOffset(hdr.ui32RblEOF);
      TKUINT64 ui64Size = 0;
      if (RC_BAD(rc = setFileSize(m_pSFileHdl, uiFileNum, uiFileNum == 0, &ui64Size))) {
        return rc;
      }
      if (ui64Size < uiOffset) {
        ui64Size = uiOffset;
      }
      *pui64RollbackSize =
          uiFileNum == 0 ? ui64Size
                         : (uiFileNum - (AMB_FIRST_LOG_FILE_NUM - 1)) * ui64MaxFileSize + ui64Size;
    }
    if (pui64RflSize) {
      char szRflDir[RFL_PATH_SIZE] = "";
      if (m_pDatabase->m_pRfl) {
        f_mutexLock(m_pDatabase->m_hMutex);
        strcpy(szRflDir, m_pDatabase->m_pRfl->getRflDirPtr());
        f_mutexUnlock(m_pDatabase->m_hMutex);
      }
      if (RC_BAD(rc = logBytes(szRflDir, pui64RflSize))) {
        return rc;
      }
    }
    return TK_OK;
  });
}

void F_StorageDb::getSerialNumber(char *pucSerialNumber) {
  f_mutexLock(m_pDatabase->m_hMutex);
  memcpy(pucSerialNumber, m_pDatabase->m_lastCommittedDbHdr.ucDbSerialNum, AMB_SERIAL_NUM_SIZE);
  f_mutexUnlock(m_pDatabase->m_hMutex);
}

void F_StorageDb::getRflDir(char *pszRflDir) {
  *pszRflDir = 0;
  f_mutexLock(m_pDatabase->m_hMutex);
  if (m_pDatabase->m_pRfl) {
    strcpy(pszRflDir, m_pDatabase->m_pRfl->getRflDirPtr());
  }
  f_mutexUnlock(m_pDatabase->m_hMutex);
}

RCODE F_StorageDb::getLockWaiters(IF_LockInfoClient *pLockInfo) {
  if (!m_pDatabase->m_pDatabaseLockObj) {
    pLockInfo->setLockCount(0);
    return TK_OK;
  }
  return m_pDatabase->m_pDatabaseLockObj->getLockInfo(pLockInfo);
}

// ---------------------------------------------------------------------------
// Setters
// ---------------------------------------------------------------------------

RCODE F_StorageDb::setAutoTurnOffKeepRflFlag(bool bAutoTurnOff) {
  return changeHeader(this,
                      [&](AMBX_DB_HDR &hdr) { hdr.ui8RflAutoTurnOffKeep = bAutoTurnOff ? 1 : 0; });
}

RCODE F_StorageDb::setKeepAbortedTransInRflFlag(bool bKeep) {
  return changeHeader(this, [&](AMBX_DB_HDR &hdr) { hdr.ui8RflKeepAbortedTrans = bKeep ? 1 : 0; });
}

RCODE F_StorageDb::setRflFileSizeLimits(TKUINT uiMinRflSize, TKUINT uiMaxRflSize) {
  TKUINT64 ui64SysMax = gv_AmbxSysData.ui64MaxFileSize;
  if (!ui64SysMax || ui64SysMax > AMB_DEFAULT_MAX_RFL_SIZE) {
    ui64SysMax = AMB_DEFAULT_MAX_RFL_SIZE;
  }
  TKUINT64 ui64Max = uiMaxRflSize;
  if (ui64Max < AMB_LOWEST_MAX_RFL_SIZE) {
    ui64Max = AMB_LOWEST_MAX_RFL_SIZE;
  } else if (ui64Max > ui64SysMax) {
    ui64Max = ui64SysMax;
  }
  const TKUINT64 ui64Min = uiMinRflSize > ui64Max ? ui64Max : uiMinRflSize;
  return changeHeader(this, [&](AMBX_DB_HDR &hdr) {
    hdr.ui32RflMinFileSize = static_cast<TKUINT32>(ui64Min);
    hdr.ui32RflMaxFileSize = static_cast<TKUINT32>(ui64Max);
  });
}

RCODE F_StorageDb::setRflKeepFilesFlag(bool bKeep) {
  RCODE rc = setterCheck(this);
  bool bTookLock = false;
  if (RC_BAD(rc) || RC_BAD(rc = backupCheck(m_pDatabase)) ||
      RC_BAD(rc = takeDbLock(this, &bTookLock))) {
    return rc;
  }
  f_mutexLock(m_pDatabase->m_hMutex);
  const bool bSame = (m_pDatabase->m_lastCommittedDbHdr.ui8RflKeepFiles != 0) == bKeep;
  f_mutexUnlock(m_pDatabase->m_hMutex);
  if (!bSame && RC_OK(rc = doCheckpoint(AMB_LOCK_WAIT_FOREVER))) {
    // The uncommitted header belongs to the write-lock holder, and the
    // checkpoint thread needs only the write lock: holding it from this copy
    // through the header write keeps a checkpoint from changing the
    // committed header in between, which the copy would then undo.
    if (RC_OK(rc = lockExclusive(AMB_LOCK_WAIT_FOREVER))) {
      f_mutexLock(m_pDatabase->m_hMutex);
      m_pDatabase->m_uncommittedDbHdr = m_pDatabase->m_lastCommittedDbHdr;
      m_pDatabase->m_uncommittedDbHdr.ui8RflKeepFiles = bKeep ? 1 : 0;
      f_mutexUnlock(m_pDatabase->m_hMutex);
      if (AMBX_KEEP_FLAG_HOOK pfnHook = gv_pfnKeepFlagHook.load()) {
        pfnHook();
      }
      rc = m_pDatabase->m_pRfl->finishCurrFileLocked(this, true);
      unlockExclusive();
    }
  }
  dropDbLock(this, bTookLock);
  return rc;
}

RCODE F_StorageDb::setRflDir(const char *pszNewRflDir) {
  RCODE rc = setterCheck(this);
  bool bTookLock = false;
  if (RC_BAD(rc) || RC_BAD(rc = backupCheck(m_pDatabase))) {
    return rc;
  }
  if (pszNewRflDir && *pszNewRflDir && !f_getFileSysPtr()->isDir(pszNewRflDir)) {
    return TK_ERR_INVALID_PATH;
  }
  if (RC_BAD(rc = takeDbLock(this, &bTookLock))) {
    return rc;
  }
  if (RC_OK(rc = doCheckpoint(AMB_LOCK_WAIT_FOREVER)) &&
      RC_OK(rc = m_pDatabase->m_pRfl->finishCurrFile(this, false)) &&
      RC_OK(rc = lockExclusive(AMB_LOCK_WAIT_FOREVER))) {
    // A log that does not keep its files leaves the current one open; the
    // next transaction must find (or make) its file in the new directory,
    // where recovery will look for it.
    F_Rfl *pRfl = m_pDatabase->m_pRfl;
    (void)pRfl->waitForCommit(m_hWaitSem);
    pRfl->closeFile();
    f_mutexLock(m_pDatabase->m_hMutex);
    rc = pRfl->setRflDir(pszNewRflDir);
    f_mutexUnlock(m_pDatabase->m_hMutex);
    unlockExclusive();
  }
  dropDbLock(this, bTookLock);
  return rc;
}

RCODE F_StorageDb::rflRollToNextFile() {
  RCODE rc = mustCloseCheck(m_pDatabase);
  if (RC_OK(rc)) {
    rc = m_pDatabase->m_pRfl ? m_pDatabase->m_pRfl->finishCurrFile(this, false) : TK_ERR_ILLEGAL_OP;
  }
  return rc;
}
