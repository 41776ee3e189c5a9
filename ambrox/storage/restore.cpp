// Restore: F_StorageSystem::dbRestore, the restore of one backup file and the
// restore client over files on disk.
//
// A backup is outside input. Nothing is created at the database path
// before the backup's two header blocks have checked out, so a wrong
// backup never costs an existing database there; and a restored control
// file gets its header only after every block of the file was written and
// flushed, so a restore cut short leaves nothing that opens as a database.
#include "ambrox/storage/backup.h"
#include "ambrox/storage/block.h"
#include "ambrox/storage/dbhdr.h"
#include "ambrox/storage/fileset.h"
#include "ambrox/storage/rfl.h"
#include "ambrox/storage/storagesystem.h"

#include <cstdio>

namespace {

TKUINT32 getLE32(const TKBYTE *puc) {
  return static_cast<TKUINT32>(puc[0]) | (static_cast<TKUINT32>(puc[1]) << 8) |
         (static_cast<TKUINT32>(puc[2]) << 16) | (static_cast<TKUINT32>(puc[3]) << 24);
}

bool isMissing(RCODE rc) {
  return rc == TK_ERR_PATH_NOT_FOUND || rc == TK_ERR_INVALID_PATH;
}

TKUINT64 addrBytes(TKUINT32 ui32Addr, TKUINT uiMaxFileSize) {
  const TKUINT uiFile = ambFileNumber(ui32Addr);
  return static_cast<TKUINT64>(ambFileOffset(ui32Addr)) +
         (uiFile ? static_cast<TKUINT64>(uiFile - 1) * uiMaxFileSize : 0);
}

// Exactly uiLen bytes of the stream.
RCODE readExact(F_BackerStream *pStream, TKUINT uiLen, void *pvBuf) {
  TKUINT uiRead = 0;
  RCODE rc = pStream->read(uiLen, pvBuf, &uiRead);
  if (RC_OK(rc) && uiRead != uiLen) {
    rc = DB_ERR_INCONSISTENT_BACKUP;
  }
  return rc;
}

// A progress report; RESTORE_STOP inside a file ends the restore.
RCODE reportProgress(IF_RestoreStatus *pStatus, eRestoreAction *peAction, TKUINT64 ui64Total,
                     TKUINT64 ui64Done, bool bStopIsAbort) {
  if (!pStatus) {
    return TK_OK;
  }
  *peAction = RESTORE_CONTINUE;
  RCODE rc = pStatus->reportProgress(peAction, ui64Total, ui64Done);
  if (RC_OK(rc) && bStopIsAbort && *peAction == RESTORE_STOP) {
    rc = DB_ERR_CALLBACK_ABORT;
  }
  return rc;
}

bool fileExists(F_SuperFileHdl *pSFileHdl, TKUINT uiFile) {
  TKUINT64 ui64Size = 0;
  return RC_OK(pSFileHdl->getFileSize(uiFile, &ui64Size));
}

// The header blocks of a backup file, checked. Nothing is written.
struct BackupHeader {
  TKUINT uiBlockSize = 0;
  TKUINT uiMaxFileSize = 0;
  TKUINT uiDbVersion = 0;
  TKBYTE ucSerialNum[AMB_SERIAL_NUM_SIZE] = {};
  AMBX_DB_HDR dbHdr = {};
};

RCODE readHeaderBlocks(F_BackerStream *pStream, bool bIncremental, TKBYTE *pucBuf,
                       BackupHeader *pHdr) {
  RCODE rc;
  if (RC_BAD(rc = readExact(pStream, BACKUP_HEADER_READ, pucBuf))) {
    return rc;
  }
  if (memcmp(pucBuf + BK_SIGNATURE_POS, BACKUP_SIGNATURE, BACKUP_SIGNATURE_LEN) != 0 ||
      getLE32(pucBuf + BK_VERSION_POS) != BACKUP_FORMAT_VERSION) {
    return DB_ERR_UNSUPPORTED_VERSION;
  }
  const TKUINT uiB = getLE32(pucBuf + BK_BLOCK_SIZE_POS) & 0xFFFF;
  const TKUINT uiMaxFileSize = getLE32(pucBuf + BK_MAX_FILE_SIZE_POS);
  // Only the block sizes that exist, and a file size that the header
  // reader would take: anything else would break the address arithmetic.
  if ((uiB != AMB_MIN_BLOCK_SIZE && uiB != AMB_MAX_BLOCK_SIZE) ||
      getLE32(pucBuf + BK_BUFFER_SIZE_POS) != BACKUP_BUFFER_SIZE || !uiMaxFileSize ||
      uiMaxFileSize % uiB || uiMaxFileSize > AMB_MAX_FILE_OFFSET) {
    return DB_ERR_INCONSISTENT_BACKUP;
  }
  if (getLE32(pucBuf + BK_TYPE_POS) != (bIncremental ? 1u : 0u)) {
    return TK_ERR_ILLEGAL_OP;
  }
  pHdr->uiBlockSize = uiB;
  pHdr->uiMaxFileSize = uiMaxFileSize;
  pHdr->uiDbVersion = getLE32(pucBuf + BK_DB_VERSION_POS);
  memcpy(pHdr->ucSerialNum, pucBuf + BK_SERIAL_NUM_POS, AMB_SERIAL_NUM_SIZE);
  if (uiB > BACKUP_HEADER_READ &&
      RC_BAD(rc = readExact(pStream, uiB - BACKUP_HEADER_READ, pucBuf))) {
    return rc;
  }
  if (RC_BAD(rc = readExact(pStream, uiB, pucBuf))) {
    return rc;
  }
  AMBX_DB_HDR *pDbHdr = &pHdr->dbHdr;
  memcpy(pDbHdr, pucBuf, sizeof(AMBX_DB_HDR));
  const TKUINT32 ui32Calc = ambCalcDbHdrChecksum(pDbHdr);
  if (pDbHdr->ui8ByteOrder != 1) {
    convertDbHdr(pDbHdr);
  }
  if (ui32Calc != pDbHdr->ui32HdrCRC) {
    return DB_ERR_HDR_CHECKSUM;
  }
  if (pDbHdr->ui16BlockSize != uiB || pDbHdr->ui32DbVersion != pHdr->uiDbVersion ||
      pDbHdr->ui32MaxFileSize != uiMaxFileSize) {
    return DB_ERR_INCONSISTENT_BACKUP;
  }
  // The restored database opens with this header: one the open would
  // refuse is refused before anything is written.
  return ambCheckHdrFields(pDbHdr, nullptr);
}

} // namespace

// ---------------------------------------------------------------------------
// One backup file
// ---------------------------------------------------------------------------

RCODE ambRestoreFile(IF_RestoreClient *pClient, IF_RestoreStatus *pStatus,
                     F_SuperFileHdl *pSFileHdl, bool bIncremental, TKUINT *puiDbVersion,
                     TKUINT *puiNextIncSeqNum, bool *pbRflFilesKept, eRestoreAction *peAction,
                     bool *pbOkToRetry) {
  F_BackerStream *pStream = nullptr;
  TKBYTE *pucBuf = nullptr;
  // Images of consecutive blocks of one file, written together: the set's
  // files write synchronously, so one write per block would be slow.
  TKBYTE *pucRun = nullptr;
  TKUINT uiRunLen = 0;
  TKUINT32 ui32RunStart = 0;
  BackupHeader bh;
  AMBX_DB_HDR &hdr = bh.dbHdr;
  RCODE rc;

  *pbOkToRetry = true;
  if ((pStream = new F_BackerStream) == nullptr) {
    return TK_ERR_MEM;
  }
  if (RC_BAD(rc = pStream->setup(BACKUP_BUFFER_SIZE, pClient)) ||
      RC_BAD(rc = f_allocAlignedBuffer(AMB_MAX_BLOCK_SIZE, &pucBuf)) ||
      RC_BAD(rc = f_allocAlignedBuffer(BACKUP_BUFFER_SIZE, &pucRun)) ||
      RC_BAD(rc = readHeaderBlocks(pStream, bIncremental, pucBuf, &bh))) {
    goto Exit;
  }
  *puiDbVersion = bh.uiDbVersion;
  *pbRflFilesKept = hdr.ui8RflKeepFiles != 0;

  if (bIncremental) {
    // The restored database must be the one this incremental follows.
    AMBX_DB_HDR restored;
    TKUINT uiRead = 0;
    if (RC_BAD(rc = pSFileHdl->readBlock(0, sizeof(restored), &restored, &uiRead))) {
      goto Exit;
    }
    if (restored.ui8ByteOrder != 1) {
      convertDbHdr(&restored);
    }
    *puiNextIncSeqNum = hdr.ui32IncBackupSeqNum + 1;
    if (restored.ui32IncBackupSeqNum != hdr.ui32IncBackupSeqNum) {
      rc = DB_ERR_INCREMENTAL_OUT_OF_SEQUENCE;
      goto Exit;
    }
    if (memcmp(restored.ucIncBackupSerialNum, hdr.ucIncBackupSerialNum, AMB_SERIAL_NUM_SIZE)) {
      rc = DB_ERR_BACKUP_SERIAL_MISMATCH;
      goto Exit;
    }
    hdr.ui32IncBackupSeqNum++;
  } else {
    *puiNextIncSeqNum = hdr.ui32IncBackupSeqNum;
  }
  memcpy(hdr.ucIncBackupSerialNum, bh.ucSerialNum, AMB_SERIAL_NUM_SIZE);
  hdr.ui32HdrCRC = 0;
  hdr.ui32HdrCRC = ambCalcDbHdrChecksum(&hdr);

  // From here on the set is touched. Until the new header is written the
  // control file has none, so no open takes the set as a database.
  *pbOkToRetry = false;
  memset(pucBuf, 0, AMB_MAX_BLOCK_SIZE);
  if (!bIncremental && RC_BAD(rc = pSFileHdl->createFile(0, nullptr))) {
    goto Exit;
  }
  {
    TKUINT uiWritten = 0;
    if (RC_BAD(rc = pSFileHdl->writeBlock(0, AMB_DB_HDR_SIZE, pucBuf, &uiWritten)) ||
        RC_BAD(rc = pSFileHdl->flush())) {
      goto Exit;
    }
  }

  {
    const TKUINT uiB = bh.uiBlockSize;
    const TKUINT64 ui64Total = addrBytes(hdr.ui32LogicalEOF, bh.uiMaxFileSize);
    const TKUINT uiEOFFile = ambFileNumber(hdr.ui32LogicalEOF);
    const TKUINT uiEOFOffset = ambFileOffset(hdr.ui32LogicalEOF);
    TKUINT uiPrevFile = 0;
    TKUINT uiPrevOffset = 0;
    TKUINT uiHighestFile = 0;
    TKUINT uiCount = 0;
    AmbBlockHdrTag *pBlk = reinterpret_cast<AmbBlockHdrTag *>(pucBuf);
    for (;;) {
      TKBYTE ucAddr[4];
      if (RC_BAD(rc = readExact(pStream, sizeof(ucAddr), ucAddr))) {
        goto Exit;
      }
      const TKUINT32 ui32Addr = getLE32(ucAddr);
      if (ui32Addr == BACKUP_END_MARKER) {
        break;
      }
      const TKUINT uiFile = ambFileNumber(ui32Addr);
      const TKUINT uiOffset = ambFileOffset(ui32Addr);
      // A data file, on a block boundary inside it, below the logical end
      // of file and above the record before.
      if (uiFile < 1 || uiFile > 2047 || uiOffset % uiB || uiOffset >= bh.uiMaxFileSize ||
          !(uiFile < uiEOFFile || (uiFile == uiEOFFile && uiOffset < uiEOFOffset)) ||
          !(uiFile > uiPrevFile || (uiFile == uiPrevFile && uiOffset > uiPrevOffset) ||
            !uiPrevFile)) {
        rc = DB_ERR_INCONSISTENT_BACKUP;
        goto Exit;
      }
      if (RC_BAD(rc = readExact(pStream, uiB, pucBuf))) {
        goto Exit;
      }
      if (RC_BAD(rc = ambPrepareBlockForUse(uiB, pBlk))) {
        if (rc == DB_ERR_BLOCK_CHECKSUM) {
          rc = DB_ERR_INCONSISTENT_BACKUP;
        }
        goto Exit;
      }
      if (pBlk->ui32BlkAddr != ui32Addr) {
        rc = DB_ERR_INCONSISTENT_BACKUP;
        goto Exit;
      }
      if (RC_BAD(rc = ambPrepareBlockToWrite(uiB, pBlk))) {
        goto Exit;
      }
      if (uiRunLen &&
          (uiRunLen + uiB > BACKUP_BUFFER_SIZE || uiFile != ambFileNumber(ui32RunStart) ||
           uiOffset != ambFileOffset(ui32RunStart) + uiRunLen)) {
        TKUINT uiWritten = 0;
        if (RC_BAD(rc = pSFileHdl->writeBlock(ui32RunStart, uiRunLen, pucRun, &uiWritten))) {
          goto Exit;
        }
        uiRunLen = 0;
      }
      if (uiFile > uiHighestFile) {
        // Data files come in sequence. A full restore makes each one
        // afresh; an incremental one writes into the files there, or
        // makes the next one of the series.
        const bool bExists = bIncremental && fileExists(pSFileHdl, uiFile);
        if (!bExists) {
          const bool bNext = bIncremental ? uiFile == 1 || uiFile == uiHighestFile + 1 ||
                                                fileExists(pSFileHdl, uiFile - 1)
                                          : uiFile == uiHighestFile + 1;
          if (!bNext) {
            rc = DB_ERR_INCONSISTENT_BACKUP;
            goto Exit;
          }
          if (RC_BAD(rc = pSFileHdl->createFile(uiFile, nullptr))) {
            goto Exit;
          }
        }
        uiHighestFile = uiFile;
      }
      if (!uiRunLen) {
        ui32RunStart = ui32Addr;
      }
      memcpy(pucRun + uiRunLen, pucBuf, uiB);
      uiRunLen += uiB;
      uiPrevFile = uiFile;
      uiPrevOffset = uiOffset;
      if (++uiCount % 128 == 127 &&
          RC_BAD(rc = reportProgress(pStatus, peAction, ui64Total,
                                     addrBytes(ui32Addr, bh.uiMaxFileSize), true))) {
        goto Exit;
      }
    }
    TKUINT uiWritten = 0;
    if (uiRunLen &&
        RC_BAD(rc = pSFileHdl->writeBlock(ui32RunStart, uiRunLen, pucRun, &uiWritten))) {
      goto Exit;
    }
    // Every block is on disk: now the header makes the file a database.
    memset(pucBuf, 0, uiB);
    memcpy(pucBuf, &hdr, sizeof(hdr));
    if (RC_BAD(rc = pSFileHdl->flush()) ||
        RC_BAD(rc = pSFileHdl->writeBlock(0, uiB, pucBuf, &uiWritten)) ||
        RC_BAD(rc = pSFileHdl->flush())) {
      goto Exit;
    }
    rc = reportProgress(pStatus, peAction, ui64Total, ui64Total, false);
  }
Exit:
  pStream->Release();
  f_freeAlignedBuffer(&pucBuf);
  f_freeAlignedBuffer(&pucRun);
  return rc;
}

// ---------------------------------------------------------------------------
// F_FSRestore
// ---------------------------------------------------------------------------

namespace {

RCODE copyPath(char *pszDest, const char *pszSrc) {
  const size_t uiLen = pszSrc ? strlen(pszSrc) : 0;
  if (uiLen >= 256) {
    return TK_ERR_PATH_TOO_LONG;
  }
  memcpy(pszDest, pszSrc ? pszSrc : "", uiLen + 1);
  return TK_OK;
}

} // namespace

F_FSRestore::F_FSRestore() {}

F_FSRestore::~F_FSRestore() {
  (void)close();
}

RCODE F_FSRestore::setup(const char *pszDbPath, const char *pszBackupPath, const char *pszRflDir) {
  RCODE rc;
  if (RC_BAD(rc = copyPath(m_szDbPath, pszDbPath)) ||
      RC_BAD(rc = copyPath(m_szBackupSetPath, pszBackupPath)) ||
      RC_BAD(rc = copyPath(m_szRflDir, pszRflDir))) {
    return rc;
  }
  m_bSetup = true;
  return TK_OK;
}

RCODE F_FSRestore::openSet(const char *pszPath) {
  RCODE rc;
  if (m_bOpen) {
    return TK_ERR_ILLEGAL_OP;
  }
  if (RC_BAD(rc = AmbAllocMultiFileHdl(&m_pMultiFileHdl))) {
    m_pMultiFileHdl = nullptr;
    return rc;
  }
  if (RC_BAD(rc = m_pMultiFileHdl->openFile(pszPath))) {
    m_pMultiFileHdl->Release();
    m_pMultiFileHdl = nullptr;
    return rc;
  }
  m_ui64Offset = 0;
  m_bOpen = true;
  return TK_OK;
}

RCODE F_FSRestore::openBackupSet() {
  return openSet(m_szBackupSetPath);
}

RCODE F_FSRestore::openIncFile(TKUINT uiFileNum) {
  char szPath[256];
  char szName[16];
  RCODE rc;
  if (RC_BAD(rc = f_pathReduce(m_szBackupSetPath, szPath, nullptr))) {
    return rc;
  }
  snprintf(szName, sizeof(szName), "%08X.INC", static_cast<unsigned>(uiFileNum));
  if (RC_BAD(rc = f_pathAppend(szPath, szName))) {
    return rc;
  }
  return openSet(szPath);
}

RCODE F_FSRestore::openRflFile(TKUINT uiFileNum) {
  IF_FileSystem *pFS = f_getFileSysPtr();
  RCODE rc;
  if (m_bOpen) {
    return TK_ERR_ILLEGAL_OP;
  }
  if (!m_uiDbVersion) {
    // The restored database must be whole before its log is read.
    IF_FileHdl *pCFile = nullptr;
    AMBX_DB_HDR hdr;
    if (RC_BAD(rc = pFS->openFile(m_szDbPath, gv_AmbxSysData.uiFileOpenFlags, &pCFile))) {
      return rc;
    }
    rc = ambReadAndVerifyHdrInfo(nullptr, pCFile, &hdr, nullptr);
    pCFile->closeFile();
    pCFile->Release();
    if (RC_BAD(rc)) {
      return rc;
    }
    m_uiDbVersion = hdr.ui32DbVersion;
  }
  char szPath[256];
  if (RC_BAD(rc = rflGetFileName(m_szDbPath, m_szRflDir[0] ? m_szRflDir : nullptr, uiFileNum,
                                 szPath))) {
    return rc;
  }
  if (RC_BAD(rc = pFS->openFile(szPath, gv_AmbxSysData.uiFileOpenFlags, &m_pFileHdl))) {
    m_pFileHdl = nullptr;
    return rc;
  }
  m_ui64Offset = 0;
  m_bOpen = true;
  return TK_OK;
}

RCODE F_FSRestore::read(TKUINT uiLength, void *pvBuffer, TKUINT *puiBytesRead) {
  TKUINT uiRead = 0;
  RCODE rc;
  if (m_pMultiFileHdl) {
    rc = m_pMultiFileHdl->read(m_ui64Offset, uiLength, pvBuffer, &uiRead);
  } else if (m_pFileHdl) {
    rc = m_pFileHdl->read(m_ui64Offset, uiLength, pvBuffer, &uiRead);
  } else {
    rc = TK_ERR_ILLEGAL_OP;
  }
  m_ui64Offset += uiRead;
  if (puiBytesRead) {
    *puiBytesRead = uiRead;
  }
  return rc;
}

RCODE F_FSRestore::close() {
  if (m_pMultiFileHdl) {
    (void)m_pMultiFileHdl->closeFile(false);
    m_pMultiFileHdl->Release();
    m_pMultiFileHdl = nullptr;
  }
  if (m_pFileHdl) {
    m_pFileHdl->closeFile();
    m_pFileHdl->Release();
    m_pFileHdl = nullptr;
  }
  m_bOpen = false;
  m_ui64Offset = 0;
  return TK_OK;
}

RCODE F_FSRestore::abortFile() {
  return close();
}

// ---------------------------------------------------------------------------
// F_StorageSystem::dbRestore
// ---------------------------------------------------------------------------

RCODE F_StorageSystem::dbRestore(const char *pszDbPath, const char *pszDataDir,
                                 const char *pszRflDir, const char *pszBackupPath,
                                 const char *pszPassword, IF_RestoreClient *pRestoreObj,
                                 IF_RestoreStatus *pRestoreStatus) {
  IF_FileSystem *pFS = f_getFileSysPtr();
  F_FSRestore *pFSRestore = nullptr;
  IF_RestoreClient *pClient = pRestoreObj;
  F_Database *pDatabase = nullptr;
  IF_FileHdl *pLockHdl = nullptr;
  F_SuperFileClient *pSFileClient = nullptr;
  F_SuperFileHdl *pSFileHdl = nullptr;
  bool bMadeLock = false;
  bool bTouched = false;
  bool bOpenTried = false;
  bool bFileOpen = false;
  char szDbPath[256] = {};
  char szLock[256] = {};
  TKUINT uiDbVersion = 0;
  TKUINT uiSeq = 0;
  bool bKept = false;
  bool bOkToRetry = true;
  eRestoreAction eAction = RESTORE_CONTINUE;
  RCODE rc;

  if (!pClient && (!pszBackupPath || !*pszBackupPath)) {
    return TK_ERR_INVALID_PARM;
  }
  if (pszPassword && *pszPassword) {
    // There is no cipher to unwrap a password-wrapped key with.
    return DB_ERR_ENCRYPTION_UNAVAILABLE;
  }
  if (!pszDbPath || !*pszDbPath) {
    return TK_ERR_INVALID_PATH;
  }
  if (!pClient) {
    if ((pFSRestore = new F_FSRestore) == nullptr) {
      return TK_ERR_MEM;
    }
    if (RC_BAD(rc = pFSRestore->setup(pszDbPath, pszBackupPath, pszRflDir))) {
      pFSRestore->Release();
      return rc;
    }
    pClient = pFSRestore;
  }

  // The registered object keeps opens in this process waiting; the lock
  // file keeps other processes out.
  f_mutexLock(gv_AmbxSysData.hShareMutex);
  if (RC_OK(rc = findDatabase(pszDbPath, pszDataDir, &pDatabase))) {
    if (pDatabase) {
      pDatabase = nullptr;
      rc = DB_ERR_DATABASE_OPEN;
    } else {
      rc = allocDatabase(pszDbPath, pszDataDir, false, &pDatabase);
    }
  }
  f_mutexUnlock(gv_AmbxSysData.hShareMutex);
  if (RC_BAD(rc)) {
    pDatabase = nullptr;
    goto Exit;
  }
  strcpy(szDbPath, pDatabase->m_pszDbPath);

  if (RC_BAD(rc = ambLckFileName(szDbPath, szLock))) {
    goto Exit;
  }
  bMadeLock = pFS->doesFileExist(szLock) != TK_OK;
  if (RC_BAD(rc = ambCreateLckFile(szDbPath, &pLockHdl))) {
    pLockHdl = nullptr;
    goto Exit;
  }

  if ((pSFileClient = new F_SuperFileClient) == nullptr ||
      (pSFileHdl = new F_SuperFileHdl) == nullptr) {
    rc = TK_ERR_MEM;
    goto Exit;
  }
  if (RC_BAD(rc = pSFileClient->setup(szDbPath, pDatabase->m_pszDataDir, 0)) ||
      RC_BAD(rc = pSFileHdl->setup(pSFileClient, gv_AmbxSysData.pFileHdlCache,
                                   gv_AmbxSysData.uiFileOpenFlags,
                                   gv_AmbxSysData.uiFileCreateFlags))) {
    goto Exit;
  }

  if (RC_BAD(rc = pClient->openBackupSet())) {
    goto Exit;
  }
  bFileOpen = true;
  rc = ambRestoreFile(pClient, pRestoreStatus, pSFileHdl, false, &uiDbVersion, &uiSeq, &bKept,
                      &eAction, &bOkToRetry);
  bTouched = bTouched || !bOkToRetry;
  if (RC_BAD(rc)) {
    goto Exit;
  }
  if (eAction == RESTORE_STOP) {
    // The files hold the full backup; nothing more is applied.
    goto Exit;
  }
  (void)pClient->close();
  bFileOpen = false;

  while (uiSeq) {
    if (RC_BAD(rc = pClient->openIncFile(uiSeq))) {
      if (isMissing(rc)) {
        rc = TK_OK;
        break;
      }
      goto Exit;
    }
    bFileOpen = true;
    eAction = RESTORE_CONTINUE;
    TKUINT uiNextSeq = uiSeq;
    rc = ambRestoreFile(pClient, pRestoreStatus, pSFileHdl, true, &uiDbVersion, &uiNextSeq, &bKept,
                        &eAction, &bOkToRetry);
    bTouched = bTouched || !bOkToRetry;
    if (RC_OK(rc)) {
      if (eAction == RESTORE_STOP) {
        goto Exit;
      }
      (void)pClient->close();
      bFileOpen = false;
      uiSeq = uiNextSeq;
      continue;
    }
    if (!bOkToRetry) {
      goto Exit;
    }
    if (pRestoreStatus) {
      eAction = RESTORE_CONTINUE;
      const RCODE rcReport = pRestoreStatus->reportError(&eAction, rc);
      if (RC_BAD(rcReport)) {
        rc = rcReport;
        goto Exit;
      }
    }
    if (eAction == RESTORE_STOP || static_cast<int>(eAction) == 2) {
      goto Exit;
    }
    (void)pClient->abortFile();
    bFileOpen = false;
    if (eAction != RESTORE_RETRY) {
      // The remaining incremental files are not applied.
      rc = TK_OK;
      break;
    }
  }

  // Opening: recovery replays the kept log files through the client.
  if (RC_BAD(rc = pSFileHdl->releaseFiles())) {
    goto Exit;
  }
  pSFileHdl->Release();
  pSFileHdl = nullptr;
  {
    IF_Db *pDb = nullptr;
    F_Database *pOpening = pDatabase;
    IF_FileHdl *pHandOver = pLockHdl;
    // The open takes both over, and on failure frees them.
    pDatabase = nullptr;
    pLockHdl = nullptr;
    bOpenTried = true;
    rc = openDatabase(pOpening, szDbPath, pszDataDir, pszRflDir, nullptr, AMBX_ONLY_CP_THREAD, true,
                      bKept ? pClient : nullptr, bKept ? pRestoreStatus : nullptr, pHandOver, &pDb);
    if (pDb) {
      // An internal handle does not count as a user of its database, so
      // its release would leave the database open: it is counted while
      // it goes, and the database closes unless someone else opened it
      // meanwhile.
      F_Database *pOpened = static_cast<F_StorageDb *>(pDb)->m_pDatabase;
      f_mutexLock(gv_AmbxSysData.hShareMutex);
      pOpened->m_uiOpenIFDbCount++;
      f_mutexUnlock(gv_AmbxSysData.hShareMutex);
      pDb->Release();
      f_mutexLock(gv_AmbxSysData.hShareMutex);
      if (--pOpened->m_uiOpenIFDbCount == 0) {
        pOpened->freeDatabase();
      }
      f_mutexUnlock(gv_AmbxSysData.hShareMutex);
    }
  }

Exit:
  if (bFileOpen) {
    (void)(RC_BAD(rc) ? pClient->abortFile() : pClient->close());
  }
  if (pSFileHdl) {
    (void)pSFileHdl->releaseFiles();
    pSFileHdl->Release();
  }
  if (pSFileClient) {
    pSFileClient->Release();
  }
  if (pDatabase) {
    // Never opened: waiters hear that the object went away, and the object
    // goes before the files so that the in-process open check passes.
    f_mutexLock(gv_AmbxSysData.hShareMutex);
    pDatabase->newDatabaseFinish(RC_BAD(rc) ? rc : TK_ERR_ACCESS_DENIED);
    pDatabase->freeDatabase();
    f_mutexUnlock(gv_AmbxSysData.hShareMutex);
  }
  if (RC_BAD(rc) && bTouched && !bOpenTried) {
    // Removed under the lock this call still holds.
    (void)ambRemoveFileSet(szDbPath, pszDataDir, pszRflDir, false);
  }
  if (pLockHdl) {
    if (RC_BAD(rc) && (bMadeLock || bTouched)) {
      (void)pFS->deleteFile(szLock);
    }
    pLockHdl->closeFile();
    pLockHdl->Release();
  }
  if (RC_BAD(rc) && bOpenTried) {
    // The lock went with the database object: the removal takes it anew.
    (void)dbRemove(szDbPath, pszDataDir, pszRflDir, false);
  }
  if (pFSRestore) {
    pFSRestore->Release();
  }
  return rc;
}
