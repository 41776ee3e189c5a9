// Copying a database: every file of its set and its log directory, from a
// checkpointed source that is held still, to a destination kept from other
// users by its lock file or, when it is open in this process, by its locks.
#include "ambrox/storage/dbcopy.h"

#include "ambrox/storage/database.h"
#include "ambrox/storage/rfl.h"
#include "ambrox/storage/storagesystem.h"

#include <cstring>
#include <initializer_list>

namespace {

constexpr TKUINT kCopyPieceSize = 32768;
constexpr TKUINT64 kMaxCopyOffset = 0xFFFFFFFF;

bool missing(RCODE rc) {
  return rc == TK_ERR_PATH_NOT_FOUND || rc == TK_ERR_INVALID_PATH;
}

// A super file handle over a database's files, for sizes and paths only.
RCODE openSet(const char *pszDbPath, const char *pszDataDir, F_SuperFileClient **ppClient,
              F_SuperFileHdl **ppSFileHdl) {
  *ppClient = new F_SuperFileClient;
  *ppSFileHdl = new F_SuperFileHdl;
  if (!*ppClient || !*ppSFileHdl) {
    return TK_ERR_MEM;
  }
  RCODE rc = (*ppClient)->setup(pszDbPath, pszDataDir, 0);
  if (RC_OK(rc)) {
    rc = (*ppSFileHdl)
             ->setup(*ppClient, gv_AmbxSysData.pFileHdlCache, gv_AmbxSysData.uiFileOpenFlags,
                     gv_AmbxSysData.uiFileCreateFlags);
  }
  return rc;
}

// Adds the sizes of files uiFirst.. of the set until the first one that is
// missing or empty; *puiHighest becomes the last one with a size (0 when
// none had one). A missing control file is an error.
RCODE measureSeries(F_SuperFileHdl *pSFileHdl, TKUINT uiFirst, TKUINT uiLast, TKUINT *puiHighest,
                    TKUINT64 *pui64Bytes) {
  *puiHighest = 0;
  for (TKUINT uiFile = uiFirst; uiFile <= uiLast; uiFile++) {
    TKUINT64 ui64Size = 0;
    RCODE rc = pSFileHdl->getFileSize(uiFile, &ui64Size);
    if (missing(rc) && uiFile != 0) {
      break;
    }
    if (RC_BAD(rc)) {
      return rc;
    }
    if (!ui64Size) {
      break;
    }
    *pui64Bytes += ui64Size;
    *puiHighest = uiFile;
  }
  return TK_OK;
}

// Walks the log files of a log directory (names rflGetFileNum accepts).
template <class Fn> RCODE forEachLogFile(const char *pszRflDir, Fn fn) {
  IF_DirHdl *pDir = nullptr;
  RCODE rc = f_getFileSysPtr()->openDir(pszRflDir, "*", &pDir);
  if (RC_BAD(rc)) {
    return rc;
  }
  while (RC_OK(rc = pDir->next())) {
    TKUINT uiFileNum = 0;
    if (rflGetFileNum(pDir->currentItemName(), &uiFileNum) &&
        RC_BAD(rc = fn(uiFileNum, pDir->currentItemSize()))) {
      break;
    }
  }
  pDir->Release();
  return rc == TK_ERR_NO_MORE_FILES ? TK_OK : rc;
}

// The destination, open in this process: its use count raised and its
// database lock and write lock held for the copy.
struct DestGuard {
  F_Database *pDatabase = nullptr;
  IF_LockObject *pDbLock = nullptr; // one reference each while held here
  IF_LockObject *pWriteLock = nullptr;
  IF_FileHdl *pLockFileHdl = nullptr; // the destination's lock file otherwise
  char szLockFile[AMB_PATH_BUF_SIZE] = "";
  bool bMadeLockFile = false; // the lock file did not exist before the copy
};

// Takes one lock of the destination exclusively, unless this thread holds it
// so already.
RCODE takeDestLock(IF_LockObject *pLock, F_SEM hSem, IF_LockObject **ppHeld) {
  eLockType eType = AMB_LOCK_NONE;
  F_THREAD_ID uiHolder = 0;
  (void)pLock->getLockInfo(0, &eType, &uiHolder, nullptr, nullptr, nullptr, nullptr);
  if (eType == AMB_LOCK_EXCLUSIVE && uiHolder == f_threadId()) {
    return TK_OK;
  }
  pLock->AddRef();
  RCODE rc = pLock->lock(hSem, true, AMB_LOCK_WAIT_FOREVER, 0, nullptr);
  if (RC_BAD(rc)) {
    pLock->Release();
    return rc;
  }
  *ppHeld = pLock;
  return TK_OK;
}

RCODE guardDestination(const char *pszDbPath, const char *pszDataDir, F_SEM hSem,
                       DestGuard *pGuard) {
  RCODE rc;
  F_Database *pDatabase = nullptr;
  f_mutexLock(gv_AmbxSysData.hShareMutex);
  for (;;) {
    if (RC_BAD(rc = F_StorageSystem::findDatabase(pszDbPath, pszDataDir, &pDatabase)) ||
        !pDatabase) {
      break;
    }
    bool bWaited = false;
    if (RC_BAD(rc = pDatabase->verifyOkToUse(&bWaited))) {
      break;
    }
    if (!bWaited) {
      break;
    }
  }
  if (RC_BAD(rc)) {
    f_mutexUnlock(gv_AmbxSysData.hShareMutex);
    return rc;
  }
  if (!pDatabase) {
    f_mutexUnlock(gv_AmbxSysData.hShareMutex);
    // Kept open until the copy ends: other processes cannot open the
    // destination meanwhile.
    if (ambLckFileName(pszDbPath, pGuard->szLockFile) == TK_OK) {
      pGuard->bMadeLockFile = f_getFileSysPtr()->doesFileExist(pGuard->szLockFile) != TK_OK;
    }
    rc = ambCreateLckFile(pszDbPath, &pGuard->pLockFileHdl);
    if (RC_BAD(rc)) {
      pGuard->bMadeLockFile = false;
    }
    return rc;
  }
  pDatabase->m_uiOpenIFDbCount++;
  pGuard->pDatabase = pDatabase;
  f_mutexUnlock(gv_AmbxSysData.hShareMutex);
  if (RC_OK(rc = takeDestLock(pDatabase->m_pDatabaseLockObj, hSem, &pGuard->pDbLock))) {
    rc = takeDestLock(pDatabase->m_pWriteLockObj, hSem, &pGuard->pWriteLock);
  }
  return rc;
}

// Lets the destination go. After a failed copy the lock file goes too when
// the copy made it: no database stands behind it.
RCODE releaseDestination(DestGuard *pGuard, bool bFailed) {
  if (pGuard->pDatabase) {
    f_mutexLock(gv_AmbxSysData.hShareMutex);
    if (--pGuard->pDatabase->m_uiOpenIFDbCount == 0) {
      pGuard->pDatabase->freeDatabase();
    }
    f_mutexUnlock(gv_AmbxSysData.hShareMutex);
  }
  if (pGuard->pWriteLock) {
    pGuard->pWriteLock->unlock(nullptr);
  }
  RCODE rc = TK_OK;
  if (pGuard->pDbLock) {
    rc = pGuard->pDbLock->unlock(nullptr);
  }
  for (IF_LockObject *pLock : {pGuard->pWriteLock, pGuard->pDbLock}) {
    if (pLock) {
      pLock->Release();
    }
  }
  if (pGuard->pLockFileHdl) {
    if (bFailed && pGuard->bMadeLockFile) {
      // Deleted while still held, as a removal does.
      (void)f_getFileSysPtr()->deleteFile(pGuard->szLockFile);
    }
    pGuard->pLockFileHdl->closeFile();
    pGuard->pLockFileHdl->Release();
  }
  *pGuard = DestGuard();
  return rc;
}

} // namespace

// ---------------------------------------------------------------------------
// One file
// ---------------------------------------------------------------------------

RCODE ambCopyFile(DB_COPY_INFO *pCopyInfo, COPIED_NAME **ppCopiedList, bool bTruncate,
                  IF_DbCopyStatus *pStatus) {
  IF_FileSystem *pFS = f_getFileSysPtr();
  IF_FileHdl *pSrcHdl = nullptr;
  IF_FileHdl *pDestHdl = nullptr;
  TKBYTE *pucBuf = nullptr;
  bool bCreated = false;
  TKUINT64 ui64Offset = 0;
  RCODE rc;

  if (RC_BAD(
          rc = pFS->openFile(pCopyInfo->szSrcFileName, gv_AmbxSysData.uiFileOpenFlags, &pSrcHdl))) {
    goto Exit;
  }
  rc = pFS->openFile(pCopyInfo->szDestFileName, gv_AmbxSysData.uiFileOpenFlags, &pDestHdl);
  if (missing(rc)) {
    rc = pFS->createFile(pCopyInfo->szDestFileName, gv_AmbxSysData.uiFileCreateFlags, &pDestHdl);
    bCreated = true;
  }
  if (RC_BAD(rc) || RC_BAD(rc = f_alloc(kCopyPieceSize, &pucBuf))) {
    goto Exit;
  }
  for (;;) {
    // Offsets of a file of the set stay below 4 GiB; a longer file is
    // copied up to there.
    TKUINT uiLength = kCopyPieceSize;
    if (kMaxCopyOffset - ui64Offset < uiLength) {
      uiLength = static_cast<TKUINT>(kMaxCopyOffset - ui64Offset);
    }
    TKUINT uiRead = 0;
    rc = pSrcHdl->read(ui64Offset, uiLength, pucBuf, &uiRead);
    if (rc == TK_ERR_FILE_EOF) {
      if (!uiRead) {
        rc = TK_OK;
        break;
      }
      rc = TK_OK;
    } else if (RC_BAD(rc)) {
      goto Exit;
    }
    TKUINT uiWritten = 0;
    if (RC_BAD(rc = pDestHdl->write(ui64Offset, uiRead, pucBuf, &uiWritten))) {
      goto Exit;
    }
    if (pStatus) {
      pCopyInfo->ui64BytesCopied += uiWritten;
      if (RC_BAD(rc = pStatus->reportProgress(
                     pCopyInfo->ui64BytesToCopy, pCopyInfo->ui64BytesCopied, pCopyInfo->bNewSrcFile,
                     pCopyInfo->szSrcFileName, pCopyInfo->szDestFileName))) {
        goto Exit;
      }
      pCopyInfo->bNewSrcFile = false;
    }
    if (ui64Offset + uiWritten >= kMaxCopyOffset) {
      ui64Offset = kMaxCopyOffset;
      break;
    }
    ui64Offset += uiWritten;
    if (uiRead < uiLength) {
      break;
    }
  }
  if (!bCreated && bTruncate && RC_BAD(rc = pDestHdl->truncateFile(ui64Offset))) {
    goto Exit;
  }
  if (ppCopiedList) {
    COPIED_NAME *pName = nullptr;
    if (RC_BAD(rc = f_calloc(sizeof(COPIED_NAME), &pName))) {
      goto Exit;
    }
    strcpy(pName->szPath, pCopyInfo->szDestFileName);
    pName->pNext = *ppCopiedList;
    *ppCopiedList = pName;
  }

Exit:
  f_free(&pucBuf);
  if (pSrcHdl) {
    pSrcHdl->closeFile();
    pSrcHdl->Release();
  }
  if (pDestHdl) {
    pDestHdl->closeFile();
    pDestHdl->Release();
  }
  if (RC_BAD(rc)) {
    (void)pFS->deleteFile(pCopyInfo->szDestFileName);
  }
  return rc;
}

// ---------------------------------------------------------------------------
// The copy
// ---------------------------------------------------------------------------

RCODE F_StorageSystem::dbCopy(const char *pszSrcDbName, const char *pszSrcDataDir,
                              const char *pszSrcRflDir, const char *pszDestDbName,
                              const char *pszDestDataDir, const char *pszDestRflDir,
                              IF_DbCopyStatus *ifpStatus) {
  RCODE rc;
  if (!pszSrcDbName || !*pszSrcDbName || !pszDestDbName || !*pszDestDbName) {
    return TK_ERR_INVALID_PATH;
  }
  // Before anything is opened, made or removed: a destination that is the
  // source itself needs nothing, and a destination whose log directory or
  // data files are the source's would lose them: the copy replaces the log
  // directory, and a failed copy deletes the files it wrote.
  if (f_pathsNameSameFile(pszSrcDbName, pszDestDbName)) {
    return TK_OK;
  }
  {
    char szSrc[AMB_PATH_BUF_SIZE];
    char szDest[AMB_PATH_BUF_SIZE];
    if (RC_BAD(rc = rflGetDirAndPrefix(pszSrcDbName, pszSrcRflDir, szSrc)) ||
        RC_BAD(rc = rflGetDirAndPrefix(pszDestDbName, pszDestRflDir, szDest))) {
      return rc;
    }
    if (f_pathsNameSameFile(szSrc, szDest)) {
      return TK_ERR_INVALID_PARM;
    }
    F_SuperFileClient srcSet;
    F_SuperFileClient destSet;
    if (RC_BAD(rc = srcSet.setup(pszSrcDbName, pszSrcDataDir, 0)) ||
        RC_BAD(rc = destSet.setup(pszDestDbName, pszDestDataDir, 0))) {
      return rc;
    }
    (void)srcSet.getFilePath(1, szSrc);
    (void)destSet.getFilePath(1, szDest);
    if (f_pathsNameSameFile(szSrc, szDest)) {
      return TK_ERR_INVALID_PARM;
    }
  }
  if (RC_BAD(rc = checkDatabaseClosed(pszDestDbName, pszDestDataDir))) {
    return rc;
  }

  IF_Db *pIfDb = nullptr;
  if (RC_BAD(rc = openDb(pszSrcDbName, pszSrcDataDir, pszSrcRflDir, nullptr, 0, &pIfDb))) {
    return rc;
  }
  F_StorageDb *pDb = static_cast<F_StorageDb *>(pIfDb);
  bool bLocked = false;
  bool bWriteLocked = false;
  if (RC_OK(rc = pDb->dbLock(AMB_LOCK_EXCLUSIVE, 0, AMB_LOCK_WAIT_FOREVER))) {
    bLocked = true;
    // The checkpoint puts every committed change into the data files. The
    // database lock keeps updaters out; the write lock keeps out the
    // checkpoint thread, which would otherwise rewrite the header and cut
    // the log file while they are being read.
    if (RC_OK(rc = pDb->doCheckpoint(AMB_LOCK_WAIT_FOREVER)) &&
        RC_OK(rc = pDb->lockExclusive(AMB_LOCK_WAIT_FOREVER))) {
      bWriteLocked = true;
      rc = copyDb(pszSrcDbName, pszSrcDataDir, pszSrcRflDir, pszDestDbName, pszDestDataDir,
                  pszDestRflDir, ifpStatus);
    }
  }
  if (bWriteLocked) {
    pDb->unlockExclusive();
  }
  if (bLocked) {
    RCODE rcUnlock = pDb->dbUnlock();
    if (RC_OK(rc)) {
      rc = rcUnlock;
    }
  }
  pIfDb->Release();
  return rc;
}

namespace {

// What one copy holds from its start to its end.
struct CopyState {
  const char *pszSrcDbName;
  const char *pszSrcRflDir;
  const char *pszDestDbName;
  const char *pszDestRflDir;
  IF_DbCopyStatus *pStatus;
  F_SuperFileHdl *pSrcSFile;
  F_SuperFileHdl *pDestSFile;
  DB_COPY_INFO *pInfo;
  char *pszSrcRfl; // the two log directories
  char *pszDestRfl;
  COPIED_NAME *pCopied;
  bool bRflDirCreated;
};

RCODE copySetFile(CopyState *pState, TKUINT uiFileNum) {
  DB_COPY_INFO *pInfo = pState->pInfo;
  pState->pSrcSFile->getFilePath(uiFileNum, pInfo->szSrcFileName);
  pState->pDestSFile->getFilePath(uiFileNum, pInfo->szDestFileName);
  pInfo->bNewSrcFile = true;
  return ambCopyFile(pInfo, &pState->pCopied, true, pState->pStatus);
}

RCODE copyLogFile(CopyState *pState, TKUINT uiFileNum) {
  DB_COPY_INFO *pInfo = pState->pInfo;
  RCODE rc;
  if (RC_BAD(rc = rflGetFileName(pState->pszSrcDbName, pState->pszSrcRflDir, uiFileNum,
                                 pInfo->szSrcFileName)) ||
      RC_BAD(rc = rflGetFileName(pState->pszDestDbName, pState->pszDestRflDir, uiFileNum,
                                 pInfo->szDestFileName))) {
    return rc;
  }
  pInfo->bNewSrcFile = true;
  return ambCopyFile(pInfo, &pState->pCopied, true, pState->pStatus);
}

RCODE copyFiles(CopyState *pState) {
  IF_FileSystem *pFS = f_getFileSysPtr();
  TKUINT uiHighData = 0;
  TKUINT uiHighRbl = 0;
  RCODE rc;

  // The total comes first, so that every report carries the same one.
  TKUINT64 *pui64Total = &pState->pInfo->ui64BytesToCopy;
  if (RC_BAD(rc = measureSeries(pState->pSrcSFile, 0, AMB_MAX_DATA_FILE_NUM, &uiHighData,
                                pui64Total)) ||
      RC_BAD(rc = measureSeries(pState->pSrcSFile, AMB_FIRST_LOG_FILE_NUM, AMB_MAX_LOG_FILE_NUM,
                                &uiHighRbl, pui64Total)) ||
      RC_BAD(
          rc = rflGetDirAndPrefix(pState->pszSrcDbName, pState->pszSrcRflDir, pState->pszSrcRfl)) ||
      RC_BAD(rc = forEachLogFile(pState->pszSrcRfl, [&](TKUINT, TKUINT64 ui64Size) {
               *pui64Total += ui64Size;
               return TK_OK;
             }))) {
    return rc;
  }
  (void)pState->pSrcSFile->releaseFiles();
  (void)pState->pDestSFile->releaseFiles();

  for (TKUINT uiFile = 0; uiFile <= uiHighData; uiFile++) {
    if (RC_BAD(rc = copySetFile(pState, uiFile))) {
      return rc;
    }
  }
  for (TKUINT uiFile = AMB_FIRST_LOG_FILE_NUM; uiHighRbl && uiFile <= uiHighRbl; uiFile++) {
    if (RC_BAD(rc = copySetFile(pState, uiFile))) {
      return rc;
    }
  }

  // The destination's log directory is replaced as a whole.
  if (RC_BAD(rc = rflGetDirAndPrefix(pState->pszDestDbName, pState->pszDestRflDir,
                                     pState->pszDestRfl))) {
    return rc;
  }
  if (pFS->doesFileExist(pState->pszDestRfl) == TK_OK) {
    if (pFS->isDir(pState->pszDestRfl)) {
      (void)pFS->removeDir(pState->pszDestRfl, true);
    } else {
      (void)pFS->deleteFile(pState->pszDestRfl);
    }
  }
  // A directory that could not be made shows as the failure to make its
  // first file.
  (void)pFS->createDir(pState->pszDestRfl);
  pState->bRflDirCreated = true;
  return forEachLogFile(pState->pszSrcRfl,
                        [&](TKUINT uiFileNum, TKUINT64) { return copyLogFile(pState, uiFileNum); });
}

} // namespace

RCODE F_StorageSystem::copyDb(const char *pszSrcDbName, const char *pszSrcDataDir,
                              const char *pszSrcRflDir, const char *pszDestDbName,
                              const char *pszDestDataDir, const char *pszDestRflDir,
                              IF_DbCopyStatus *ifpStatus) {
  IF_FileSystem *pFS = f_getFileSysPtr();
  F_SEM hSem = F_SEM_NULL;
  char *pszRflDirs = nullptr;
  F_SuperFileClient *pSrcClient = nullptr;
  F_SuperFileClient *pDestClient = nullptr;
  CopyState state = {pszSrcDbName, pszSrcRflDir, pszDestDbName, pszDestRflDir, ifpStatus, nullptr,
                     nullptr,      nullptr,      nullptr,       nullptr,       nullptr,   false};
  DestGuard guard;
  bool bGuarded = false;
  RCODE rc;

  if (RC_OK(rc = f_semCreate(&hSem)) && RC_OK(rc = f_calloc(2 * AMB_PATH_BUF_SIZE, &pszRflDirs)) &&
      RC_OK(rc = f_calloc(sizeof(DB_COPY_INFO), &state.pInfo)) &&
      RC_OK(rc = openSet(pszSrcDbName, pszSrcDataDir, &pSrcClient, &state.pSrcSFile))) {
    state.pszSrcRfl = pszRflDirs;
    state.pszDestRfl = pszRflDirs + AMB_PATH_BUF_SIZE;
    if (gv_AmbxSysData.pFileHdlCache) {
      (void)gv_AmbxSysData.pFileHdlCache->closeUnusedFiles(0);
    }
    bGuarded = true;
    if (RC_OK(rc = guardDestination(pszDestDbName, pszDestDataDir, hSem, &guard)) &&
        RC_OK(rc = openSet(pszDestDbName, pszDestDataDir, &pDestClient, &state.pDestSFile))) {
      rc = copyFiles(&state);
    }
  }

  if (bGuarded) {
    RCODE rcRelease = releaseDestination(&guard, RC_BAD(rc));
    if (RC_OK(rc)) {
      rc = rcRelease;
    }
  }
  while (state.pCopied) {
    COPIED_NAME *pNext = state.pCopied->pNext;
    if (RC_BAD(rc)) {
      (void)pFS->deleteFile(state.pCopied->szPath);
    }
    f_free(&state.pCopied);
    state.pCopied = pNext;
  }
  if (RC_BAD(rc) && state.bRflDirCreated) {
    // Only an emptied directory goes.
    (void)pFS->removeDir(state.pszDestRfl, false);
  }
  f_free(&state.pInfo);
  f_free(&pszRflDirs);
  if (hSem != F_SEM_NULL) {
    f_semDestroy(&hSem);
  }
  for (F_SuperFileHdl *pHdl : {state.pSrcSFile, state.pDestSFile}) {
    if (pHdl) {
      pHdl->Release();
    }
  }
  for (F_SuperFileClient *pClient : {pSrcClient, pDestClient}) {
    if (pClient) {
      pClient->Release();
    }
  }
  return rc;
}
