// Creating a database: a new file set with its header, first logical-file
// header block and dictionary, returned open.
#include "ambrox/storage/block.h"
#include "ambrox/storage/database.h"
#include "ambrox/storage/dblayers.h"
#include "ambrox/storage/fileset.h"
#include "ambrox/storage/rfl.h"
#include "ambrox/storage/storagesystem.h"

#include <cstring>

RCODE F_StorageSystem::dbCreate(const char *pszFilePath, const char *pszDataDir,
                                const char *pszRflDir, const char *pszDictFileName,
                                const char *pszDictBuf, AMBX_CREATE_OPTS *pCreateOpts,
                                IF_Db **ppDb) {
  return dbCreate(pszFilePath, pszDataDir, pszRflDir, pszDictFileName, pszDictBuf, pCreateOpts,
                  false, ppDb);
}

RCODE F_StorageSystem::dbCreate(const char *pszFilePath, const char *pszDataDir,
                                const char *pszRflDir, const char *pszDictFileName,
                                const char *pszDictBuf, AMBX_CREATE_OPTS *pCreateOpts, bool bTempDb,
                                IF_Db **ppDb) {
  *ppDb = nullptr;
  if (!pszFilePath || !*pszFilePath) {
    return TK_ERR_INVALID_PATH;
  }
  IF_FileSystem *pFS = f_getFileSysPtr();
  F_StorageDb *pDb = nullptr;
  F_Database *pDatabase = nullptr;
  bool bMadeControlFile = false;
  bool bMadeLockFile = false;
  bool bOwnsTempFiles = false;
  bool bRflDirExisted = true;
  bool bRflDisabled = false;
  char szLock[256];
  char szRflDir[256];
  RCODE rc;

  // Creating in a missing directory makes it (the create flags say so);
  // the table key needs the directory to resolve.
  {
    char szDir[256];
    if (pFS->pathReduce(pszFilePath, szDir, nullptr) == TK_OK && szDir[0] && !pFS->isDir(szDir)) {
      (void)pFS->createDir(szDir);
    }
  }
  if ((rc = allocDb(&pDb, false)) != TK_OK) {
    return rc;
  }
  f_mutexLock(gv_AmbxSysData.hShareMutex);
  for (;;) {
    if ((rc = findDatabase(pszFilePath, pszDataDir, &pDatabase)) != TK_OK) {
      break;
    }
    if (!pDatabase) {
      break;
    }
    if (pDatabase->m_uiOpenIFDbCount || (pDatabase->m_uiFlags & DBF_BEING_OPENED)) {
      rc = TK_ERR_ACCESS_DENIED;
      break;
    }
    pDatabase->freeDatabase();
    pDatabase = nullptr;
  }
  if (rc == TK_OK) {
    if ((rc = allocDatabase(pszFilePath, pszDataDir, bTempDb, &pDatabase)) == TK_OK) {
      pDatabase->m_uiMaxFileSize = static_cast<TKUINT>(gv_AmbxSysData.ui64MaxFileSize);
      rc = pDb->linkToDatabase(pDatabase);
    }
  }
  f_mutexUnlock(gv_AmbxSysData.hShareMutex);
  if (rc != TK_OK) {
    if (pDb->isLinked()) {
      pDb->completeOpenOrCreate(rc, true);
    } else {
      pDb->Release();
    }
    return rc;
  }

  if (pFS->doesFileExist(pDatabase->m_pszDbPath) == TK_OK) {
    rc = DB_ERR_FILE_EXISTS;
    goto Exit;
  }
  // From here on a temporary database's files are its own.
  bOwnsTempFiles = bTempDb;
  if (!bTempDb) {
    // The lock file comes before any file of the set, so that a create
    // elsewhere never loses files to this one.
    if ((rc = ambLckFileName(pDatabase->m_pszDbPath, szLock)) != TK_OK) {
      goto Exit;
    }
    bMadeLockFile = pFS->doesFileExist(szLock) != TK_OK;
    if ((rc = pDatabase->getExclAccess(pDatabase->m_pszDbPath)) != TK_OK) {
      if (bMadeLockFile && pFS->doesFileExist(szLock) == TK_OK) {
        // Made by this call but not taken: it holds nothing.
        bMadeLockFile = true;
      } else {
        bMadeLockFile = false;
      }
      goto Exit;
    }
    if (rflGetDirAndPrefix(pDatabase->m_pszDbPath, pszRflDir, szRflDir) == TK_OK) {
      bRflDirExisted = pFS->isDir(szRflDir);
    }
    // File 0 exclusively: an existing one is never truncated.
    IF_FileHdl *pHdl = nullptr;
    if ((rc = pFS->createFile(pDatabase->m_pszDbPath,
                              gv_AmbxSysData.uiFileCreateFlags | TK_OPEN_EXCLUSIVE, &pHdl)) !=
        TK_OK) {
      if (pFS->doesFileExist(pDatabase->m_pszDbPath) == TK_OK) {
        rc = DB_ERR_FILE_EXISTS;
      }
      goto Exit;
    }
    bMadeControlFile = true;
    pHdl->closeFile();
    pHdl->Release();
  }

  // Every write of the create, and of the handle afterwards, grows data
  // files by the database's extend size.
  pDatabase->setSFileLimits(pDb->m_pSFileHdl);
  pDb->bindStats(false);
  if ((rc = pDb->initDbFiles(pszRflDir, pszDictFileName, pszDictBuf, pCreateOpts)) != TK_OK) {
    goto Exit;
  }
  if (pDatabase->m_pRfl) {
    pDatabase->m_pRfl->disableLogging();
    bRflDisabled = true;
  }
  pDatabase->m_rblState.ui32FirstCPImageAddr = 0;
  pDatabase->m_uiLastCheckpointTime = AMB_GET_TIMER();
  if (!bTempDb && (rc = pDatabase->startCPThread()) == TK_OK) {
    rc = pDatabase->startMaintThread();
  }

Exit:
  if (rc != TK_OK) {
    // Only what this call made goes, and before the lock is given up.
    if (pDb->m_pSFileHdl) {
      (void)pDb->m_pSFileHdl->releaseFiles();
    }
    if (bMadeControlFile || bOwnsTempFiles) {
      (void)ambRemoveFileSet(pDatabase->m_pszDbPath, pDatabase->m_pszDataDir, pszRflDir,
                             !bRflDirExisted);
    }
    if (bMadeLockFile) {
      (void)pFS->deleteFile(szLock);
    }
  }
  if (bRflDisabled && rc != TK_OK) {
    pDatabase->m_pRfl->enableLogging();
    bRflDisabled = false;
  }
  pDb->completeOpenOrCreate(rc, true);
  if (rc == TK_OK) {
    *ppDb = pDb;
  }
  if (bRflDisabled) {
    pDatabase->m_pRfl->enableLogging();
  }
  return rc;
}

RCODE F_StorageDb::initDbFiles(const char *pszRflDir, const char *pszDictFileName,
                               const char *pszDictBuf, AMBX_CREATE_OPTS *pCreateOpts) {
  F_Database *pDatabase = m_pDatabase;
  TKBYTE *pucBuf = nullptr;
  F_CachedBlock *pSCache = nullptr;
  bool bLoggingOff = false;
  RCODE rc;
  AMBX_DB_HDR *pHdr = &pDatabase->m_lastCommittedDbHdr;

  const TKUINT uiBlockSize = ambAdjustBlkSize(pCreateOpts ? pCreateOpts->uiBlockSize : 4096);
  if ((rc = f_allocAlignedBuffer(uiBlockSize, &pucBuf)) != TK_OK) {
    return rc;
  }
  memset(pucBuf, 0, uiBlockSize);
  ambInitDbHdr(pCreateOpts, true, pDatabase->m_bTempDb, pHdr);
  pDatabase->setBlockSize(pHdr->ui16BlockSize);
  pDatabase->m_uiDefaultLanguage = pHdr->ui8DefaultLanguage;
  pDatabase->m_uiMaxFileSize = pHdr->ui32MaxFileSize;

  if (!pDatabase->m_bTempDb && (rc = m_pSFileHdl->createFile(1, nullptr)) != TK_OK) {
    goto Exit;
  }
  pDatabase->m_bInLimitedMode = true;
  pDatabase->m_rcLimitedCode = DB_ERR_DB_NOT_ENCRYPTED;
  pDatabase->m_bHaveEncKey = false;
  if ((rc = pDatabase->writeDbHdr(m_pDbStats, m_pSFileHdl, pHdr, nullptr, true,
                                  F_Database::HDR_MARK_CLEAR)) != TK_OK) {
    goto Exit;
  }

  if (pDatabase->m_bTempDb) {
    // The first logical-file header block is made in cache.
    m_ui64CurrTransID = pHdr->ui64CurrTransID;
    m_ui32LogicalEOF = pHdr->ui32LogicalEOF;
    m_ui32FirstAvailBlkAddr = pHdr->ui32FirstAvailBlkAddr;
    if ((rc = pDatabase->createBlock(this, &pSCache)) != TK_OK) {
      goto Exit;
    }
    {
      // Formatted as the on-disk set's first header block is: a zeroed
      // block would be a free block in the chain, and logical files could
      // not be made in it.
      AmbBlockHdrTag *pBlk = reinterpret_cast<AmbBlockHdrTag *>(pSCache->getBlockPtr());
      pBlk->ui8BlkType = BLK_TYPE_LFH;
      pBlk->ui16BlkBytesAvail = static_cast<TKUINT16>(uiBlockSize - AMB_BLK_HDR_SIZE);
    }
    pHdr->ui32FirstLFBlkAddr = pSCache->getBlockAddress();
    pHdr->ui32LogicalEOF = m_ui32LogicalEOF;
    pDatabase->m_uncommittedDbHdr = *pHdr;
    pDatabase->m_checkpointDbHdr = *pHdr;
  } else {
    pDatabase->m_checkpointDbHdr = *pHdr;
    AmbBlockHdrTag *pBlk = reinterpret_cast<AmbBlockHdrTag *>(pucBuf);
    pBlk->ui32BlkAddr = pHdr->ui32FirstLFBlkAddr;
    pBlk->ui32PriorBlkImgAddr = 0;
    pBlk->ui8BlkType = BLK_TYPE_LFH;
    pBlk->ui16BlkBytesAvail = static_cast<TKUINT16>(uiBlockSize - AMB_BLK_HDR_SIZE);
    pBlk->ui8BlkFlags = BLK_FLAG_NATIVE_ORDER;
    if ((rc = ambPrepareBlockToWrite(uiBlockSize, pBlk)) != TK_OK) {
      goto Exit;
    }
    TKUINT uiWritten = 0;
    if ((rc = m_pSFileHdl->writeBlock(pHdr->ui32FirstLFBlkAddr, uiBlockSize, pucBuf, &uiWritten)) !=
            TK_OK ||
        (rc = m_pSFileHdl->flush()) != TK_OK) {
      goto Exit;
    }
  }

  if (!pDatabase->m_bTempDb) {
    if ((pDatabase->m_pRfl = new F_Rfl) == nullptr) {
      rc = TK_ERR_MEM;
      goto Exit;
    }
    if ((rc = pDatabase->m_pRfl->setup(pDatabase, pszRflDir)) != TK_OK) {
      goto Exit;
    }
    // Nothing of the creation goes to the log.
    pDatabase->m_pRfl->disableLogging();
    bLoggingOff = true;
    pDatabase->m_uncommittedDbHdr = *pHdr;
    if ((rc = transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr)) != TK_OK) {
      goto Exit;
    }
    if ((rc = ambDatabaseLayers()->createDictionary(this, pszDictFileName, pszDictBuf)) != TK_OK) {
      (void)transAbort();
      goto Exit;
    }
    rc = commitTrans(0, true, nullptr);
  }
Exit:
  if (bLoggingOff) {
    pDatabase->m_pRfl->enableLogging();
  }
  if (pSCache) {
    ScaReleaseCache(pSCache, false);
  }
  f_freeAlignedBuffer(&pucBuf);
  return rc;
}
