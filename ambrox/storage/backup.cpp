// Online backup: F_StorageDb::backupBegin, the backup object and its default
// sink.
//
// The backup reads every block of its view through the block cache, so
// blocks that other handles change meanwhile come back in the version the
// view sees (older ones rebuilt from the rollback log). Its transaction
// cannot be killed; checkpoints that would need to cut the rollback log
// wait for it (see the checkpoint code).
#include "ambrox/storage/backup.h"
#include "ambrox/storage/blockcache.h"
#include "ambrox/storage/dbhdr.h"
#include "ambrox/storage/fileset.h"

#include <algorithm>

namespace {

// Writes the low byte first whatever the machine's byte order: 0x01020304 becomes 04 03 02 01.
void putLE32(TKBYTE *puc, TKUINT32 ui32) {
  puc[0] = static_cast<TKBYTE>(ui32);
  puc[1] = static_cast<TKBYTE>(ui32 >> 8);
  puc[2] = static_cast<TKBYTE>(ui32 >> 16);
  puc[3] = static_cast<TKBYTE>(ui32 >> 24);
}

// A block address as a byte count over the data files (file 1 first).
TKUINT64 addrBytes(TKUINT32 ui32Addr, TKUINT uiMaxFileSize) {
  // With a maximum file size of M, offset 4096 in file 2 gives M + 4096. File 0 is handled apart
  // because uiFile - 1 would wrap; it adds nothing to the offset.
  const TKUINT uiFile = ambFileNumber(ui32Addr);
  return static_cast<TKUINT64>(ambFileOffset(ui32Addr)) +
         (uiFile ? static_cast<TKUINT64>(uiFile - 1) * uiMaxFileSize : 0);
}

// Either status means there was no old set to delete, which WriteData does not treat as a failure.
bool isMissing(RCODE rc) {
  return rc == TK_ERR_PATH_NOT_FOUND || rc == TK_ERR_INVALID_PATH;
}

void setBackupActive(F_Database *pDatabase, bool bActive) {
  f_mutexLock(pDatabase->m_hMutex);
  pDatabase->m_bBackupActive = bActive;
  f_mutexUnlock(pDatabase->m_hMutex);
}

} // namespace

// ---------------------------------------------------------------------------
// F_DefaultBackupClient
// ---------------------------------------------------------------------------

F_DefaultBackupClient::F_DefaultBackupClient(const char *pszBackupPath) {
  // A constructor cannot return a status, so a path that does not fit with its terminator is only
  // noted here; the first WriteData reports it as TK_ERR_PATH_TOO_LONG. A null path is kept as an
  // empty one.
  const size_t uiLen = pszBackupPath ? strlen(pszBackupPath) : 0;
  if (uiLen >= sizeof(m_szPath)) {
    m_bPathTooLong = true;
    m_szPath[0] = 0;
  } else {
    memcpy(m_szPath, pszBackupPath ? pszBackupPath : "", uiLen + 1);
  }
}

F_DefaultBackupClient::~F_DefaultBackupClient() {
  if (m_pMultiFileHdl) {
    (void)m_pMultiFileHdl->closeFile(false);
    m_pMultiFileHdl->Release();
  }
}

// Runs on the stream's thread. The files are created at the first call, so an older set at the
// path stays until data arrives. The first error is kept in m_rc and returned by each later call,
// and the file handle is given up, so nothing is appended after a gap.
RCODE F_DefaultBackupClient::WriteData(const void *pvData, TKUINT uiDataLen) {
  RCODE rc = m_rc;
  if (RC_BAD(rc)) {
    return rc;
  }
  if (!m_pMultiFileHdl) {
    if (m_bPathTooLong) {
      rc = TK_ERR_PATH_TOO_LONG;
      goto Exit;
    }
    if (RC_BAD(rc = AmbAllocMultiFileHdl(&m_pMultiFileHdl))) {
      m_pMultiFileHdl = nullptr;
      goto Exit;
    }
    // The caller chose this path: whatever set is there goes.
    if (RC_BAD(rc = m_pMultiFileHdl->deleteMultiFile(m_szPath)) && !isMissing(rc)) {
      goto Exit;
    }
    if (RC_BAD(rc = m_pMultiFileHdl->createFile(m_szPath))) {
      goto Exit;
    }
  }
  {
    // The block limits the scope of uiWritten: C++ does not let the gotos above jump past its
    // initialization.
    TKUINT uiWritten = 0;
    rc = m_pMultiFileHdl->write(m_ui64Offset, uiDataLen, pvData, &uiWritten);
    m_ui64Offset += uiWritten;
  }
Exit:
  if (RC_BAD(rc)) {
    m_rc = rc;
    if (m_pMultiFileHdl) {
      (void)m_pMultiFileHdl->closeFile(false);
      m_pMultiFileHdl->Release();
      m_pMultiFileHdl = nullptr;
    }
  }
  return rc;
}

// ---------------------------------------------------------------------------
// F_StorageDb::backupBegin
// ---------------------------------------------------------------------------

RCODE F_StorageDb::backupBegin(eDbBackupType eBackupType, eDbTransType eTransType,
                               TKUINT uiMaxLockWait, IF_Backup **ppBackup) {
  RCODE rc;
  F_Backup *pBackup = nullptr;
  F_Database *pDatabase = m_pDatabase;

  if (!ppBackup) {
    return TK_ERR_INVALID_PARM;
  }
  *ppBackup = nullptr;
  if (m_eTransType != AMBX_NO_TRANS) {
    return DB_ERR_TRANS_ACTIVE;
  }
  if (eTransType != AMBX_READ_TRANS && eTransType != AMBX_UPDATE_TRANS) {
    return TK_ERR_UNSUPPORTED;
  }
  if (eBackupType != AMBX_FULL_BACKUP && eBackupType != AMBX_INCREMENTAL_BACKUP) {
    return TK_ERR_INVALID_PARM;
  }
  // The test and the setting share one lock, so two handles cannot both start a backup of the same
  // database.
  f_mutexLock(pDatabase->m_hMutex);
  if (pDatabase->m_bBackupActive) {
    f_mutexUnlock(pDatabase->m_hMutex);
    return DB_ERR_BACKUP_ACTIVE;
  }
  pDatabase->m_bBackupActive = true;
  f_mutexUnlock(pDatabase->m_hMutex);

  if ((pBackup = new F_Backup) == nullptr) {
    rc = TK_ERR_MEM;
    goto Exit;
  }
  // The header is copied into m_dbHdr as the transaction's view sees it; the rest of the backup
  // works from that copy.
  if (RC_BAD(rc = beginTrans(eTransType, uiMaxLockWait,
                             TRANS_FLAG_NOT_KILLABLE | TRANS_FLAG_KEEP_CACHE_ORDER,
                             &pBackup->m_dbHdr))) {
    goto Exit;
  }
  // Set only once the transaction runs, because endBackup takes a null m_pDb to mean that there is
  // nothing to end. The handle is stored without an AddRef here, so it must stay alive until
  // endBackup has run.
  pBackup->m_pDb = this;
  pBackup->m_bTransActive = true;
  if (eBackupType == AMBX_INCREMENTAL_BACKUP && !pBackup->m_dbHdr.ui64LastBackupTransID) {
    // No full backup to build on.
    rc = TK_ERR_ILLEGAL_OP;
    goto Exit;
  }
  if (RC_BAD(rc = f_createSerialNumber(pBackup->m_ucSerialNum))) {
    goto Exit;
  }
  pBackup->m_eTransType = eTransType;
  // endBackup records this ID in the database header, and the next incremental backup reads it
  // from there as its ui64LastBackupTransID.
  pBackup->m_ui64TransId = getTransID();
  pBackup->m_ui64LastBackupTransId = pBackup->m_dbHdr.ui64LastBackupTransID;
  // From the view's copy: the committed header changes under other
  // handles' commits.
  pBackup->m_uiDbVersion = pBackup->m_dbHdr.ui32DbVersion;
  // Kept so that endBackup can take off only the changes that this backup covers.
  pBackup->m_uiBlkChgSinceLastBackup = pBackup->m_dbHdr.ui32BlksChangedSinceBackup;
  pBackup->m_uiBlockSize = getBlockSize();
  pBackup->m_ui32LogicalEOF = pBackup->m_dbHdr.ui32LogicalEOF;
  pBackup->m_uiIncSeqNum = pBackup->m_dbHdr.ui32IncBackupSeqNum;
  pBackup->m_eBackupType = eBackupType;
  if (RC_BAD(
          rc = getDbControlFileName(pBackup->m_szControlFile, sizeof(pBackup->m_szControlFile)))) {
    goto Exit;
  }
  *ppBackup = pBackup;
  pBackup = nullptr;

Exit:
  if (pBackup) {
    // endBackup (from the release) aborts the transaction and clears the
    // flag; without a handle the flag is cleared here.
    if (!pBackup->m_pDb) {
      setBackupActive(pDatabase, false);
    }
    pBackup->Release();
  }
  return rc;
}

// ---------------------------------------------------------------------------
// F_Backup
// ---------------------------------------------------------------------------

F_Backup::F_Backup() {}

F_Backup::~F_Backup() {
  (void)endBackup();
}

// Fills the first two blocks of pucBuf, which must have room for both: the backup's own header,
// then a database header adjusted for a restored database. The adjustments go into a local copy,
// so m_dbHdr keeps the values of the view.
RCODE F_Backup::buildHeaderBlocks(TKBYTE *pucBuf) {
  const TKUINT uiB = m_uiBlockSize;
  TKBYTE *pucHdrBlk = pucBuf;
  TKBYTE *pucDbHdrBlk = pucBuf + uiB;
  RCODE rc;

  memset(pucBuf, 0, 2 * uiB);
  memcpy(pucHdrBlk + BK_SIGNATURE_POS, BACKUP_SIGNATURE, BACKUP_SIGNATURE_LEN);
  putLE32(pucHdrBlk + BK_VERSION_POS, BACKUP_FORMAT_VERSION);
  putLE32(pucHdrBlk + BK_BLOCK_SIZE_POS, uiB);
  putLE32(pucHdrBlk + BK_MAX_FILE_SIZE_POS, m_dbHdr.ui32MaxFileSize);
  putLE32(pucHdrBlk + BK_BUFFER_SIZE_POS, BACKUP_BUFFER_SIZE);
  TKUINT uiSeconds = 0;
  f_timeGetSeconds(&uiSeconds);
  putLE32(pucHdrBlk + BK_TIME_POS, uiSeconds);
  putLE32(pucHdrBlk + BK_RESERVED_POS, 0);
  putLE32(pucHdrBlk + BK_TYPE_POS, m_eBackupType == AMBX_INCREMENTAL_BACKUP ? 1 : 0);
  memcpy(pucHdrBlk + BK_SERIAL_NUM_POS, m_ucSerialNum, AMB_SERIAL_NUM_SIZE);
  putLE32(pucHdrBlk + BK_DB_VERSION_POS, m_uiDbVersion);

  AMBX_DB_HDR hdr = m_dbHdr;
  if (!hdr.ui8RflKeepFiles) {
    // Nothing to replay after a restore: the log starts afresh.
    hdr.ui32RflLastTransOffset = 0;
    if (RC_BAD(rc = f_createSerialNumber(hdr.ucLastTransRflSerialNum)) ||
        RC_BAD(rc = f_createSerialNumber(hdr.ucNextRflSerialNum))) {
      return rc;
    }
  }
  // The checkpoint moves to the end of the view's last commit, and the
  // rollback log holds nothing to undo.
  hdr.ui32RflLastCPFileNum = hdr.ui32RflCurrFileNum;
  hdr.ui64RflLastCPTransID = hdr.ui64CurrTransID;
  // An offset of 7000 is kept as it is; 0, which is also what the branch above sets, becomes 512.
  hdr.ui32RflLastCPOffset =
      hdr.ui32RflLastTransOffset ? hdr.ui32RflLastTransOffset : static_cast<TKUINT32>(512);
  hdr.ui32RblEOF = uiB;
  hdr.ui32RblFirstCPBlkAddr = 0;
  // The checksum comes last, over the finished header and with its own field zero. A field changed
  // after this point would no longer match it.
  hdr.ui32HdrCRC = 0;
  hdr.ui32HdrCRC = ambCalcDbHdrChecksum(&hdr);
  memcpy(pucDbHdrBlk, &hdr, sizeof(hdr));
  return TK_OK;
}

// The stream is the two header blocks, then one record for each block (a 4-byte address and the
// block itself), the end marker and zero padding. F_BackerStream::write copies its input, so the
// single buffer pucBuf serves for every piece in turn.
RCODE F_Backup::writeStream(IF_BackupClient *pClient, IF_BackupStatus *pStatus) {
  F_BackerStream *pStream = nullptr;
  TKBYTE *pucBuf = nullptr;
  const TKUINT uiB = m_uiBlockSize;
  const TKUINT uiMaxFileSize = m_dbHdr.ui32MaxFileSize;
  const TKUINT64 ui64Total = addrBytes(m_ui32LogicalEOF, uiMaxFileSize);
  F_Database *pDatabase = m_pDb->m_pDatabase;
  RCODE rc;

  if ((pStream = new F_BackerStream) == nullptr) {
    return TK_ERR_MEM;
  }
  // The order matters: buildHeaderBlocks needs the allocated buffer, and the first failing step
  // leaves its status in rc and skips the rest.
  if (RC_BAD(rc = pStream->setup(BACKUP_BUFFER_SIZE, pClient)) ||
      RC_BAD(rc = f_allocAlignedBuffer(BACKUP_BUFFER_SIZE, &pucBuf)) ||
      RC_BAD(rc = buildHeaderBlocks(pucBuf)) ||
      RC_BAD(rc = pStream->write(2 * uiB, pucBuf, nullptr))) {
    goto Exit;
  }
  {
    TKUINT uiFile = 1;
    TKUINT uiOffset = 0;
    TKUINT uiSinceReport = 0;
    const TKUINT uiEOFFile = ambFileNumber(m_ui32LogicalEOF);
    const TKUINT uiEOFOffset = ambFileOffset(m_ui32LogicalEOF);
    // Walks the files in order and stops before the logical end. With an end at file 2, offset 2 *
    // uiB, it takes all of file 1 and then offsets 0 and uiB of file 2.
    while (uiFile < uiEOFFile || (uiFile == uiEOFFile && uiOffset < uiEOFOffset)) {
      const TKUINT32 ui32Addr = ambBlockAddress(uiFile, uiOffset);
      F_CachedBlock *pSCache = nullptr;
      if (RC_BAD(rc = pDatabase->getBlock(m_pDb, nullptr, ui32Addr, nullptr, &pSCache))) {
        goto Exit;
      }
      const AmbBlockHdrTag *pCached = reinterpret_cast<AmbBlockHdrTag *>(pSCache->getBlockPtr());
      // If the last backup's ID is 40, a block stamped 40 is skipped and one stamped 41 is
      // written. The stamp is in the block, so an incremental backup still fetches every block.
      const bool bSkip = m_eBackupType == AMBX_INCREMENTAL_BACKUP &&
                         pCached->ui64TransID <= m_ui64LastBackupTransId;
      if (!bSkip) {
        // Encryption and the preparation for writing change the block in place, so they work on
        // this copy and leave the cached block as it is. The first 4 bytes are left for the
        // address.
        memcpy(pucBuf + 4, pCached, uiB);
      }
      ScaReleaseCache(pSCache, false);
      if (!bSkip) {
        AmbBlockHdrTag *pBlk = reinterpret_cast<AmbBlockHdrTag *>(pucBuf + 4);
        // A block cannot have more free bytes than it has room after its header. Such a block ends
        // the backup with an error before anything of it is written.
        if (pBlk->ui16BlkBytesAvail > uiB - ambBlkHdrSize(pBlk)) {
          rc = TK_ERR_DATA_ERROR;
          goto Exit;
        }
        putLE32(pucBuf, ui32Addr);
        // Encryption comes first, so that ambPrepareBlockToWrite works on the bytes that will be
        // stored.
        if (RC_BAD(rc = pDatabase->encryptBlock(m_pDb->m_pDict, pucBuf + 4)) ||
            RC_BAD(rc = ambPrepareBlockToWrite(uiB, pBlk)) ||
            RC_BAD(rc = pStream->write(4 + uiB, pucBuf, nullptr))) {
          goto Exit;
        }
        // Only written blocks count, so the first report comes with the 101st. The position is
        // taken from the block's address and therefore moves on over skipped blocks too. A bad
        // status from the callback ends the backup.
        if (++uiSinceReport > 100 && pStatus) {
          uiSinceReport = 0;
          if (RC_BAD(rc = pStatus->backupStatus(ui64Total, addrBytes(ui32Addr, uiMaxFileSize)))) {
            goto Exit;
          }
        }
      }
      uiOffset += uiB;
      if (uiOffset >= uiMaxFileSize) {
        uiFile++;
        uiOffset = 0;
      }
    }
  }
  {
    // The end marker, then zeros to the next buffer boundary and one whole
    // buffer more.
    putLE32(pucBuf, BACKUP_END_MARKER);
    if (RC_BAD(rc = pStream->write(4, pucBuf, nullptr))) {
      goto Exit;
    }
    memset(pucBuf, 0, BACKUP_BUFFER_SIZE);
    // Taken after the marker is written, so the count includes it. With a buffer size of S, 10
    // bytes past a boundary give a padding of S - 10; exactly on a boundary the outer remainder
    // turns S into 0.
    const TKUINT uiPad = static_cast<TKUINT>(
        (BACKUP_BUFFER_SIZE - pStream->getByteCount() % BACKUP_BUFFER_SIZE) % BACKUP_BUFFER_SIZE);
    if ((uiPad && RC_BAD(rc = pStream->write(uiPad, pucBuf, nullptr))) ||
        RC_BAD(rc = pStream->write(BACKUP_BUFFER_SIZE, pucBuf, nullptr)) ||
        RC_BAD(rc = pStream->flush())) {
      goto Exit;
    }
  }
  if (pStatus) {
    rc = pStatus->backupStatus(ui64Total, ui64Total);
  }
Exit:
  pStream->Release();
  f_freeAlignedBuffer(&pucBuf);
  return rc;
}

// Can succeed once for each backupBegin. A failure inside the attempt, a refused password
// included, is stored and returned by later calls until endBackup clears it. When a client is
// given, the path is not used.
RCODE F_Backup::backup(const char *pszBackupPath, const char *pszPassword, IF_BackupClient *pClient,
                       IF_BackupStatus *pStatus, TKUINT *puiIncSeqNum) {
  F_DefaultBackupClient *pDefault = nullptr;
  RCODE rc;

  if (m_bCompleted) {
    return TK_ERR_FAILURE;
  }
  // A failed attempt may have left part of a stream with the client, so it is not started again on
  // the same object.
  if (RC_BAD(m_rcStored)) {
    return m_rcStored;
  }
  if (!m_pDb) {
    return TK_ERR_ILLEGAL_OP;
  }
  if (puiIncSeqNum) {
    *puiIncSeqNum = m_eBackupType == AMBX_INCREMENTAL_BACKUP ? m_uiIncSeqNum : 0;
  }
  if (pszPassword && *pszPassword) {
    // There is no cipher to wrap the key with.
    rc = DB_ERR_ENCRYPTION_UNAVAILABLE;
    goto Exit;
  }
  if (!pClient) {
    if (!pszBackupPath || !*pszBackupPath) {
      rc = TK_ERR_INVALID_PARM;
      goto Exit;
    }
    if ((pDefault = new F_DefaultBackupClient(pszBackupPath)) == nullptr) {
      rc = TK_ERR_MEM;
      goto Exit;
    }
    pClient = pDefault;
  }
  if (RC_OK(rc = writeStream(pClient, pStatus))) {
    // This flag makes endBackup record the backup in the database header; without it endBackup
    // only aborts the transaction.
    m_bCompleted = true;
  }
Exit:
  if (pDefault) {
    pDefault->Release();
  }
  if (RC_BAD(rc)) {
    m_rcStored = rc;
  }
  return rc;
}

// Ends the backup's transaction and, after a completed backup, records it in a second, short
// update transaction. The flag and the fields are reset even if that fails, with the status
// returned. The destructor calls this too but drops the status, so a caller who must know whether
// the backup was recorded calls it directly.
RCODE F_Backup::endBackup() {
  RCODE rc = TK_OK;
  F_StorageDb *pDb = m_pDb;
  if (!pDb) {
    return TK_OK;
  }
  F_Database *pDatabase = pDb->m_pDatabase;
  if (m_bCompleted) {
    (void)pDb->abortTrans(true);
    // Keeps the abort further down from running a second time for the same transaction.
    m_bTransActive = false;
    // The lock wait is unlimited, so ending a completed backup can block while another handle is
    // updating.
    if (RC_OK(rc = pDb->beginTrans(AMBX_UPDATE_TRANS, AMB_LOCK_WAIT_FOREVER, 0, nullptr))) {
      f_mutexLock(pDatabase->m_hMutex);
      AMBX_DB_HDR &hdr = pDatabase->m_uncommittedDbHdr;
      hdr.ui64LastBackupTransID = m_ui64TransId;
      // Changes made while the backup ran must stay counted: with 50 at the start and 65 now, 15
      // remain. If the count is now no higher than at the start, the result is 0, since an
      // unsigned subtraction would wrap.
      hdr.ui32BlksChangedSinceBackup =
          hdr.ui32BlksChangedSinceBackup > m_uiBlkChgSinceLastBackup
              ? hdr.ui32BlksChangedSinceBackup - m_uiBlkChgSinceLastBackup
              : 0;
      if (m_eBackupType == AMBX_INCREMENTAL_BACKUP) {
        hdr.ui32IncBackupSeqNum++;
      }
      memcpy(hdr.ucIncBackupSerialNum, m_ucSerialNum, AMB_SERIAL_NUM_SIZE);
      f_mutexUnlock(pDatabase->m_hMutex);
      // Without a change the commit would throw the header away.
      pDb->m_bHadUpdOper = true;
      rc = pDb->commitTrans(0, true, nullptr);
      if (RC_BAD(rc)) {
        (void)pDb->abortTrans(true);
      }
    }
  }
  setBackupActive(pDatabase, false);
  if (m_bTransActive) {
    (void)pDb->abortTrans(true);
  }
  // A null handle marks the backup as ended: another endBackup does nothing, and backup returns
  // TK_ERR_ILLEGAL_OP.
  m_pDb = nullptr;
  m_eTransType = AMBX_NO_TRANS;
  m_ui64TransId = 0;
  m_ui64LastBackupTransId = 0;
  m_bTransActive = false;
  m_bCompleted = false;
  m_rcStored = TK_OK;
  return rc;
}
