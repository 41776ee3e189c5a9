// Renaming a database within its directory: every file of its set and its
// log directory, undone as a whole when any step fails.
#include "ambrox/storage/dbcopy.h"

#include "ambrox/storage/database.h"
#include "ambrox/storage/rfl.h"
#include "ambrox/storage/storagesystem.h"

#include <cstring>
#include <initializer_list>

namespace {

bool missing(RCODE rc) {
  return rc == TK_ERR_PATH_NOT_FOUND || rc == TK_ERR_INVALID_PATH;
}

// Renames the files uiFirst.. of one set to the same numbers of the other,
// stopping after the first number that has no file.
RCODE renameSeries(F_SuperFileClient *pOld, F_SuperFileClient *pNew, TKUINT uiFirst, TKUINT uiLast,
                   DBRenameInfoTag **ppList, IF_DbRenameStatus *pStatus) {
  char szOld[AMB_PATH_BUF_SIZE];
  char szNew[AMB_PATH_BUF_SIZE];
  for (TKUINT uiFile = uiFirst; uiFile <= uiLast; uiFile++) {
    pOld->getFilePath(uiFile, szOld);
    pNew->getFilePath(uiFile, szNew);
    bool bRenamed = false;
    RCODE rc = ambRenameFile(szOld, szNew, false, true, ppList, &bRenamed, pStatus);
    if (RC_BAD(rc)) {
      return rc;
    }
    if (!bRenamed) {
      break;
    }
  }
  return TK_OK;
}

// The lock files of both names, held across the renames. Another process
// that has either database open holds its lock file; renaming under it
// would take its files away.
struct RenameLocks {
  IF_FileHdl *pOldHdl = nullptr;
  IF_FileHdl *pNewHdl = nullptr;
  char szOld[AMB_PATH_BUF_SIZE] = "";
  char szNew[AMB_PATH_BUF_SIZE] = "";
  bool bSame = false;    // both names share one lock file
  bool bMadeOld = false; // made by this call
  bool bMadeNew = false;
};

RCODE takeLocks(const char *pszOldPath, const char *pszNewPath, RenameLocks *pLocks) {
  IF_FileSystem *pFS = f_getFileSysPtr();
  RCODE rc;
  if (RC_BAD(rc = ambLckFileName(pszOldPath, pLocks->szOld)) ||
      RC_BAD(rc = ambLckFileName(pszNewPath, pLocks->szNew))) {
    return rc;
  }
  pLocks->bSame = f_pathsNameSameFile(pLocks->szOld, pLocks->szNew);
  pLocks->bMadeOld = pFS->doesFileExist(pLocks->szOld) != TK_OK;
  if (RC_BAD(rc = ambCreateLckFile(pszOldPath, &pLocks->pOldHdl))) {
    // A file that a holder elsewhere keeps was not made here.
    pLocks->bMadeOld = false;
    return rc;
  }
  if (pLocks->bSame) {
    return TK_OK;
  }
  pLocks->bMadeNew = pFS->doesFileExist(pLocks->szNew) != TK_OK;
  if (RC_BAD(rc = ambCreateLckFile(pszNewPath, &pLocks->pNewHdl))) {
    pLocks->bMadeNew = false;
  }
  return rc;
}

// Deletes, while they are still held, the lock files that no database uses
// now: after a rename the old name's, after a failure those this call made.
// Then lets both go.
void releaseLocks(RenameLocks *pLocks, bool bRenamed) {
  IF_FileSystem *pFS = f_getFileSysPtr();
  if (!pLocks->bSame) {
    if (bRenamed ? pLocks->pOldHdl != nullptr : pLocks->bMadeOld) {
      (void)pFS->deleteFile(pLocks->szOld);
    }
    if (!bRenamed && pLocks->bMadeNew) {
      (void)pFS->deleteFile(pLocks->szNew);
    }
  }
  for (IF_FileHdl *pHdl : {pLocks->pOldHdl, pLocks->pNewHdl}) {
    if (pHdl) {
      pHdl->closeFile();
      pHdl->Release();
    }
  }
  pLocks->pOldHdl = pLocks->pNewHdl = nullptr;
}

// The renames in order; the caller undoes what the list records when this
// fails.
// The data files take their names from the data directory when one is
// given (F_SuperFileClient), the rollback-log files from the control file.
RCODE renameAll(const char *pszOldPath, const char *pszNewPath, const char *pszDataDir,
                const char *pszRflDir, bool bOverwriteDestOk, DBRenameInfoTag **ppList,
                IF_DbRenameStatus *pStatus) {
  F_SuperFileClient *pOld = new F_SuperFileClient;
  F_SuperFileClient *pNew = new F_SuperFileClient;
  char szOldRfl[AMB_PATH_BUF_SIZE];
  char szNewRfl[AMB_PATH_BUF_SIZE];
  bool bRenamed = false;
  RCODE rc = TK_OK;

  if (!pOld || !pNew) {
    rc = TK_ERR_MEM;
  } else if (RC_OK(rc = pOld->setup(pszOldPath, pszDataDir, 0)) &&
             RC_OK(rc = pNew->setup(pszNewPath, pszDataDir, 0)) &&
             RC_OK(rc = ambRenameFile(pszOldPath, pszNewPath, bOverwriteDestOk, false, ppList,
                                      &bRenamed, pStatus)) &&
             RC_OK(rc = renameSeries(pOld, pNew, 1, AMB_MAX_DATA_FILE_NUM, ppList, pStatus)) &&
             RC_OK(rc = renameSeries(pOld, pNew, AMB_FIRST_LOG_FILE_NUM, AMB_MAX_LOG_FILE_NUM,
                                     ppList, pStatus)) &&
             RC_OK(rc = rflGetDirAndPrefix(pszOldPath, pszRflDir, szOldRfl)) &&
             RC_OK(rc = rflGetDirAndPrefix(pszNewPath, pszRflDir, szNewRfl))) {
    rc = ambRenameFile(szOldRfl, szNewRfl, false, true, ppList, &bRenamed, pStatus);
  }
  for (F_SuperFileClient *pClient : {pOld, pNew}) {
    if (pClient) {
      pClient->Release();
    }
  }
  return rc;
}

} // namespace

RCODE ambRenameFile(const char *pszSrcFileName, const char *pszDstFileName, bool bOverwriteDestOk,
                    bool bPathNotFoundOk, DBRenameInfoTag **ppRenameList, bool *pbRenamed,
                    IF_DbRenameStatus *pStatus) {
  IF_FileSystem *pFS = f_getFileSysPtr();
  RCODE rc;
  *pbRenamed = false;
  // Two spellings of one file (Linux names differ by case): nothing to do.
  if (f_pathsNameSameFile(pszSrcFileName, pszDstFileName)) {
    *pbRenamed = pFS->doesFileExist(pszSrcFileName) == TK_OK;
    return TK_OK;
  }
  DBRenameInfoTag *pInfo = nullptr;
  if (RC_BAD(rc = f_calloc(sizeof(DBRenameInfoTag), &pInfo))) {
    return rc;
  }
  if (bOverwriteDestOk) {
    if (pFS->isDir(pszDstFileName)) {
      rc = pFS->removeDir(pszDstFileName, true);
    } else if (missing(rc = pFS->deleteFile(pszDstFileName))) {
      rc = TK_OK;
    }
    if (RC_BAD(rc)) {
      f_free(&pInfo);
      return rc;
    }
  }
  if (RC_BAD(rc = pFS->renameFile(pszSrcFileName, pszDstFileName))) {
    f_free(&pInfo);
    return missing(rc) && bPathNotFoundOk ? TK_OK : rc;
  }
  *pbRenamed = true;
  strcpy(pInfo->szSrcFileName, pszSrcFileName);
  strcpy(pInfo->szDstFileName, pszDstFileName);
  pInfo->pNext = *ppRenameList;
  *ppRenameList = pInfo;
  return pStatus ? pStatus->reportRename(pszSrcFileName, pszDstFileName) : TK_OK;
}

RCODE F_StorageSystem::dbRename(const char *pszDbName, const char *pszDataDir,
                                const char *pszRflDir, const char *pszNewDbName,
                                bool bOverwriteDestOk, IF_DbRenameStatus *ifpStatus) {
  IF_FileSystem *pFS = f_getFileSysPtr();
  char *pszWork = nullptr;
  DBRenameInfoTag *pList = nullptr;
  RenameLocks locks;
  RCODE rc;

  if (!pszDbName || !*pszDbName || !pszNewDbName || !*pszNewDbName) {
    return TK_ERR_INVALID_PATH;
  }
  if (RC_BAD(rc = f_calloc(5 * AMB_PATH_BUF_SIZE, &pszWork))) {
    return rc;
  }
  char *pszDir = pszWork;
  char *pszNewDir = pszWork + AMB_PATH_BUF_SIZE;
  char *pszNewPath = pszWork + 2 * AMB_PATH_BUF_SIZE;
  char *pszName = pszWork + 3 * AMB_PATH_BUF_SIZE;
  char *pszNewName = pszWork + 4 * AMB_PATH_BUF_SIZE;

  if (RC_BAD(rc = pFS->pathReduce(pszDbName, pszDir, pszName)) ||
      RC_BAD(rc = pFS->pathReduce(pszNewDbName, pszNewDir, pszNewName))) {
    goto Exit;
  }
  // The new name stays in the database's directory: a directory part must
  // name that directory (Linux names differ by case, so /D is not /d).
  if (*pszNewDir && !f_pathsNameSameFile(*pszDir ? pszDir : ".", *pszNewDir ? pszNewDir : ".")) {
    rc = TK_ERR_INVALID_PARM;
    goto Exit;
  }
  strcpy(pszNewPath, pszDir);
  if (RC_BAD(rc = pFS->pathAppend(pszNewPath, pszNewName))) {
    goto Exit;
  }
  if (RC_BAD(rc = checkDatabaseClosed(pszDbName, pszDataDir)) ||
      RC_BAD(rc = checkDatabaseClosed(pszNewPath, pszDataDir))) {
    goto Exit;
  }
  if (gv_AmbxSysData.pFileHdlCache) {
    (void)gv_AmbxSysData.pFileHdlCache->closeUnusedFiles(0);
  }
  if (RC_BAD(rc = takeLocks(pszDbName, pszNewPath, &locks))) {
    goto Exit;
  }
  rc = renameAll(pszDbName, pszNewPath, pszDataDir, pszRflDir, bOverwriteDestOk, &pList, ifpStatus);

Exit:
  while (pList) {
    DBRenameInfoTag *pNext = pList->pNext;
    if (RC_BAD(rc)) {
      (void)pFS->renameFile(pList->szDstFileName, pList->szSrcFileName);
    }
    f_free(&pList);
    pList = pNext;
  }
  releaseLocks(&locks, RC_OK(rc));
  f_free(&pszWork);
  return rc;
}
