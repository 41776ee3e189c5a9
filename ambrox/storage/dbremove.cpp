// Removal of a database's files.
#include "ambrox/storage/database.h"
#include "ambrox/storage/fileset.h"
#include "ambrox/storage/rfl.h"
#include "ambrox/storage/storagesystem.h"

#include <cstring>

namespace {

bool goneOk(RCODE rc) {
  return rc == TK_OK || rc == TK_ERR_PATH_NOT_FOUND || rc == TK_ERR_INVALID_PATH;
}

// Deletes files first..last of the set until one is missing.
RCODE deleteSeries(F_SuperFileClient *pClient, TKUINT uiFirst, TKUINT uiLast) {
  IF_FileSystem *pFS = f_getFileSysPtr();
  char szPath[256 + 8];
  for (TKUINT uiFile = uiFirst; uiFile <= uiLast; uiFile++) {
    pClient->getFilePath(uiFile, szPath);
    RCODE rc = pFS->deleteFile(szPath);
    if (rc == TK_ERR_PATH_NOT_FOUND || rc == TK_ERR_INVALID_PATH) {
      break;
    }
    if (rc != TK_OK) {
      return rc;
    }
  }
  return TK_OK;
}

// Log files of the log directory; the directory itself goes when it held
// nothing else.
RCODE removeRflFiles(const char *pszDbName, const char *pszRflDir) {
  IF_FileSystem *pFS = f_getFileSysPtr();
  char szDir[256];
  char szItem[256];
  RCODE rc = rflGetDirAndPrefix(pszDbName, pszRflDir, szDir);
  if (rc != TK_OK) {
    return rc;
  }
  if (!pFS->isDir(szDir)) {
    return TK_OK;
  }
  IF_DirHdl *pDir = nullptr;
  if ((rc = pFS->openDir(szDir, "*", &pDir)) != TK_OK) {
    return rc;
  }
  bool bOther = false;
  while ((rc = pDir->next()) == TK_OK) {
    pDir->currentItemPath(szItem);
    TKUINT uiFileNum = 0;
    if (pDir->currentItemIsDir() || !rflGetFileNum(szItem, &uiFileNum)) {
      bOther = true;
      continue;
    }
    RCODE rcDel = pFS->deleteFile(szItem);
    if (!goneOk(rcDel)) {
      pDir->Release();
      return rcDel;
    }
  }
  pDir->Release();
  if (rc != TK_ERR_NO_MORE_FILES) {
    return rc;
  }
  rc = TK_OK;
  if (!bOther) {
    rc = pFS->removeDir(szDir, false);
    if (goneOk(rc)) {
      rc = TK_OK;
    }
  }
  return rc;
}

} // namespace

RCODE ambRemoveFileSet(const char *pszDbName, const char *pszDataDir, const char *pszRflDir,
                       bool bRemoveRflFiles) {
  IF_FileSystem *pFS = f_getFileSysPtr();
  RCODE rc = TK_OK;
  F_SuperFileClient *pClient = new F_SuperFileClient;
  if (!pClient) {
    rc = TK_ERR_MEM;
    goto Exit;
  }
  if ((rc = pClient->setup(pszDbName, pszDataDir, 0)) != TK_OK) {
    goto Exit;
  }
  if (gv_AmbxSysData.pFileHdlCache) {
    (void)gv_AmbxSysData.pFileHdlCache->closeUnusedFiles(0);
  }
  {
    char szPath[256 + 8];
    pClient->getFilePath(0, szPath);
    if (!goneOk(rc = pFS->deleteFile(szPath))) {
      goto Exit;
    }
  }
  if ((rc = deleteSeries(pClient, 1, 2047)) != TK_OK ||
      (rc = deleteSeries(pClient, 2048, 4095)) != TK_OK) {
    goto Exit;
  }
  if (bRemoveRflFiles && (rc = removeRflFiles(pszDbName, pszRflDir)) != TK_OK) {
    goto Exit;
  }
  rc = TK_OK;
Exit:
  if (pClient) {
    pClient->Release();
  }
  return rc;
}

RCODE F_StorageSystem::dbRemove(const char *pszDbName, const char *pszDataDir,
                                const char *pszRflDir, bool bRemoveRflFiles) {
  if (!pszDbName || !*pszDbName) {
    return TK_ERR_INVALID_PATH;
  }
  RCODE rc = checkDatabaseClosed(pszDbName, pszDataDir);
  if (rc == TK_ERR_PATH_NOT_FOUND || rc == TK_ERR_PATH_RESOLVE_FAILED) {
    // A path that does not resolve cannot be open; its files are gone.
    return TK_OK;
  }
  if (rc != TK_OK) {
    return rc;
  }
  IF_FileSystem *pFS = f_getFileSysPtr();

  // The lock file keeps a process that has the database open from losing
  // its files; its holder refuses the removal before anything goes. A
  // missing directory has nothing left to guard.
  IF_FileHdl *pLockHdl = nullptr;
  char szLock[256];
  if ((rc = ambLckFileName(pszDbName, szLock)) != TK_OK) {
    // The directory cannot be resolved: nothing of the set can be there.
    return goneOk(rc) || rc == TK_ERR_PATH_RESOLVE_FAILED ? TK_OK : rc;
  }
  if ((rc = ambCreateLckFile(pszDbName, &pLockHdl)) != TK_OK) {
    char szDir[256];
    if (pFS->pathReduce(szLock, szDir, nullptr) == TK_OK && !pFS->isDir(szDir)) {
      // No directory, no files of the set.
      return TK_OK;
    }
    return rc;
  }

  rc = ambRemoveFileSet(pszDbName, pszDataDir, pszRflDir, bRemoveRflFiles);
  // The lock file goes last, while still held.
  {
    RCODE rcLock = pFS->deleteFile(szLock);
    if (rc == TK_OK && !goneOk(rcLock)) {
      rc = rcLock;
    }
  }
  pLockHdl->closeFile();
  pLockHdl->Release();
  return rc;
}
