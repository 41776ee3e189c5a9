// The roll-forward log's files: names, the file header, creating, opening,
// rolling over, finishing and truncating the current file.
#include "ambrox/storage/rfl.h"

#include "ambrox/storage/fileset.h"
#include "ambrox/storage/storagesystem.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

// The lowest byte comes first whatever the host's byte order, so the bytes 2C 01 00 00 give 300.
TKUINT32 getLE32(const TKBYTE *puc) {
  return static_cast<TKUINT32>(puc[0]) | (static_cast<TKUINT32>(puc[1]) << 8) |
         (static_cast<TKUINT32>(puc[2]) << 16) | (static_cast<TKUINT32>(puc[3]) << 24);
}

// Relies on the sector size being a power of two. With 512-byte sectors, 1300 becomes 1536; an
// exact multiple, zero included, stays as it is.
TKUINT roundUpToSector(TKUINT uiSize) {
  return (uiSize + RFL_SECTOR_SIZE - 1) & ~(RFL_SECTOR_SIZE - 1);
}

// Two statuses count as "not there". Callers treat absence as a normal case and pass every other
// failure on, so adding a status here would make them carry on after it.
bool isMissing(RCODE rc) {
  return rc == TK_ERR_PATH_NOT_FOUND || rc == TK_ERR_INVALID_PATH;
}

// The system's file flags; the toolkit's defaults when no system object has
// set them (tests of the log alone). Log files are written without O_DSYNC:
// every write that must be durable is followed by the file's flush (the
// group commit, header writes), so a commit waits for the device once, not
// once for the write and again for the flush.
TKUINT openFlags() {
  return (gv_AmbxSysData.uiFileOpenFlags ? gv_AmbxSysData.uiFileOpenFlags
                                         : (TK_OPEN_READ_WRITE | TK_OPEN_SHARED_USE)) |
         TK_OPEN_SYNC_ON_FLUSH;
}

// The two sync flags are added outside the choice, so they hold for the system's own flags as well
// as for the defaults.
TKUINT createFlags() {
  return (gv_AmbxSysData.uiFileCreateFlags
              ? gv_AmbxSysData.uiFileCreateFlags
              : (TK_OPEN_READ_WRITE | TK_OPEN_EXCLUSIVE | TK_OPEN_MAKE_DIRS | TK_OPEN_SHARED_USE)) |
         TK_OPEN_SYNC_DIR | TK_OPEN_SYNC_ON_FLUSH;
}

} // namespace

// ---------------------------------------------------------------------------
// Names
// ---------------------------------------------------------------------------

RCODE rflGetDirAndPrefix(const char *pszDbFileName, const char *pszRflDir, char *pszRflDirOut) {
  char szBase[RFL_PATH_SIZE];
  char szDir[RFL_PATH_SIZE];
  char szName[RFL_PATH_SIZE];
  RCODE rc;
  IF_FileSystem *pFs = f_getFileSysPtr();

  if (!pszDbFileName || !*pszDbFileName) {
    return TK_ERR_INVALID_PARM;
  }
  // The copies below are unbounded, so both inputs must fit a path buffer with their terminator.
  // The output buffer gets no size check at all: callers must supply RFL_PATH_SIZE bytes.
  if (strlen(pszDbFileName) >= RFL_PATH_SIZE || (pszRflDir && strlen(pszRflDir) >= RFL_PATH_SIZE)) {
    return TK_ERR_PATH_TOO_LONG;
  }
  ambGetDbBasePath(szBase, pszDbFileName, nullptr);
  if (RC_BAD(rc = pFs->pathReduce(szBase, szDir, szName))) {
    return rc;
  }
  // Four characters for the suffix; with >= there is still room for the terminator after strcat.
  if (strlen(szName) + 4 >= RFL_PATH_SIZE) {
    return TK_ERR_PATH_TOO_LONG;
  }
  strcat(szName, ".rfl");
  // A given log directory replaces the database's own. With the name reduced to "/data" and
  // "shop", no log directory gives "/data/shop.rfl", and "/logs" gives "/logs/shop.rfl".
  strcpy(pszRflDirOut, (pszRflDir && *pszRflDir) ? pszRflDir : szDir);
  // A database name without a directory leaves nothing to append to, so the result is the bare
  // relative name.
  if (!*pszRflDirOut) {
    strcpy(pszRflDirOut, szName);
    return TK_OK;
  }
  return pFs->pathAppend(pszRflDirOut, szName);
}

// Needs no F_Rfl object: the path is built in place in pszFileName, first the log directory, then
// the file's base name. The buffer has no size parameter and must hold RFL_PATH_SIZE bytes.
RCODE rflGetFileName(const char *pszDbFileName, const char *pszRflDir, TKUINT uiFileNum,
                     char *pszFileName) {
  RCODE rc;
  char szBaseName[RFL_BASE_NAME_LEN + 1];
  TKUINT uiSize = sizeof(szBaseName);

  if (RC_BAD(rc = rflGetDirAndPrefix(pszDbFileName, pszRflDir, pszFileName))) {
    return rc;
  }
  rflGetBaseFileName(uiFileNum, szBaseName, &uiSize, nullptr);
  return f_getFileSysPtr()->pathAppend(pszFileName, szBaseName);
}

// ---------------------------------------------------------------------------
// F_Rfl: set-up and files
// ---------------------------------------------------------------------------

F_Rfl::F_Rfl()
    : m_pDatabase(nullptr), m_hBufMutex(F_MUTEX_NULL), m_pCommitBuf(nullptr),
      m_pCurrentBuf(&m_Buf1), m_uiRflBufSize(RFL_BUFFER_SIZE), m_bKeepRflFiles(false),
      m_uiRflMinFileSize(0), m_uiRflMaxFileSize(0), m_pFileHdl(nullptr), m_uiLastRecoverFileNum(0),
      m_uiTransStartFile(0), m_uiTransStartAddr(0), m_ui64CurrTransID(0), m_ui64LastTransID(0),
      m_ui64LastLoggedCommitTransID(0), m_uiOperCount(0), m_uiRflReadOffset(0),
      m_uiPacketAddress(0), m_uiFileEOF(0), m_pRestore(nullptr), m_pRestoreStatus(nullptr),
      m_bRflDirSameAsDb(true), m_bCreateRflDir(true), m_bRflVolumeOk(true), m_bRflVolumeFull(false),
      m_uiDisableCount(0), m_bFileLimitsSet(false), m_ui64WrittenAhead(0), m_ui32TransCheck(0),
      m_uiUncheckedBytes(0) {
  // Zeroed buffers have null pointers, which the destructor tests; it can therefore run after a
  // setup that failed half way or never ran.
  memset(&m_Buf1, 0, sizeof(m_Buf1));
  memset(&m_Buf2, 0, sizeof(m_Buf2));
  memset(m_ucCurrSerialNum, 0, sizeof(m_ucCurrSerialNum));
  memset(m_ucNextSerialNum, 0, sizeof(m_ucNextSerialNum));
  m_szRflDir[0] = 0;
}

// Waits for no commit write and flushes nothing, so running writes must be over before the object
// goes: their buffers and file handle are released here.
F_Rfl::~F_Rfl() {
  if (m_pFileHdl) {
    m_pFileHdl->closeFile();
    m_pFileHdl->Release();
    m_pFileHdl = nullptr;
  }
  for (RFL_BUFFER *pBuf : {&m_Buf1, &m_Buf2}) {
    if (pBuf->pIOBuffer) {
      pBuf->pIOBuffer->Release();
      pBuf->pIOBuffer = nullptr;
    }
    if (pBuf->pBufferMgr) {
      pBuf->pBufferMgr->Release();
      pBuf->pBufferMgr = nullptr;
    }
  }
  f_mutexDestroy(&m_hBufMutex);
}

// On failure it returns with whatever it had already obtained still held; the destructor releases
// that. The database pointer has to be set first, because setRflDir reads the database path
// through it.
RCODE F_Rfl::setup(F_Database *pDatabase, const char *pszRflDir) {
  RCODE rc;

  m_pDatabase = pDatabase;
  m_uiRflBufSize = RFL_BUFFER_SIZE;
  if (RC_BAD(rc = f_mutexCreate(&m_hBufMutex))) {
    return rc;
  }
  for (RFL_BUFFER *pBuf : {&m_Buf1, &m_Buf2}) {
    if (RC_BAD(rc = AmbAllocIOBufferMgr(1, m_uiRflBufSize, true, &pBuf->pBufferMgr))) {
      return rc;
    }
    if (RC_BAD(rc = pBuf->pBufferMgr->getBuffer(m_uiRflBufSize, &pBuf->pIOBuffer))) {
      return rc;
    }
  }
  m_pCurrentBuf = &m_Buf1;
  m_pCurrentBuf->uiRflBufBytes = 0;
  m_pCurrentBuf->uiRflFileOffset = 0;
  return setRflDir(pszRflDir);
}

// Null or empty puts the logs beside the database. The stored path already includes the ".rfl"
// directory name, and raising the create flag makes the next createFile check for that directory
// again. A file that is already open is not touched.
RCODE F_Rfl::setRflDir(const char *pszRflDir) {
  m_bRflDirSameAsDb = (!pszRflDir || !*pszRflDir);
  m_bCreateRflDir = true;
  return rflGetDirAndPrefix(m_pDatabase->m_pszDbPath, pszRflDir, m_szRflDir);
}

// The size goes in as the buffer's bytes, terminator included, and comes back as the length
// without it. A cut name is still terminated. For the directory "/db/a.rfl" (9 characters), a
// buffer of 9 gets the first 8, and a buffer of 10 gets the whole directory but no slash; both
// report truncation.
void F_Rfl::getFullRflFileName(TKUINT uiFileNum, char *pszFileName, TKUINT *puiFileNameBufSize,
                               bool *pbNameTruncated) {
  const TKUINT uiBufSize = *puiFileNameBufSize;
  TKUINT uiLen = 0;
  bool bTruncated = false;

  if (!uiBufSize) {
    if (pbNameTruncated) {
      *pbNameTruncated = true;
    }
    return;
  }
  const TKUINT uiDirLen = static_cast<TKUINT>(strlen(m_szRflDir));
  if (uiDirLen >= uiBufSize) {
    uiLen = uiBufSize - 1;
    memcpy(pszFileName, m_szRflDir, uiLen);
    pszFileName[uiLen] = 0;
    bTruncated = true;
  } else {
    memcpy(pszFileName, m_szRflDir, uiDirLen);
    uiLen = uiDirLen;
    pszFileName[uiLen] = 0;
    if (uiDirLen && m_szRflDir[uiDirLen - 1] != '/') {
      // The slash needs a byte for the terminator behind it as well.
      if (uiLen + 1 < uiBufSize) {
        pszFileName[uiLen++] = '/';
        pszFileName[uiLen] = 0;
      } else {
        bTruncated = true;
      }
    }
    if (!bTruncated) {
      TKUINT uiRest = uiBufSize - uiLen;
      // uiRest goes in as the space left and comes back as the length added, so the sum below is
      // the whole name's length.
      rflGetBaseFileName(uiFileNum, pszFileName + uiLen, &uiRest, &bTruncated);
      uiLen += uiRest;
    }
  }
  *puiFileNameBufSize = uiLen;
  if (pbNameTruncated) {
    *pbNameTruncated = bTruncated;
  }
}

RCODE F_Rfl::makeSerialNum(TKBYTE *pucSerialNum) {
  return f_createSerialNumber(pucSerialNum);
}

// Every failed log write goes through here to mark the volume bad. A full disk is also remembered
// separately and gets the log's own status, so callers must return this result and not the one
// they passed in.
RCODE F_Rfl::writeFailed(RCODE rc) {
  if (rc == TK_ERR_DISK_FULL) {
    m_bRflVolumeFull = true;
    rc = DB_ERR_RFL_DISK_FULL;
  }
  m_bRflVolumeOk = false;
  return rc;
}

// A truncated path could name some other file, so nothing is deleted then. A failed delete is not
// reported.
void F_Rfl::deleteFile(TKUINT uiFileNum) {
  char szPath[RFL_PATH_SIZE];
  TKUINT uiSize = sizeof(szPath);
  bool bTruncated;
  getFullRflFileName(uiFileNum, szPath, &uiSize, &bTruncated);
  if (!bTruncated) {
    (void)f_getFileSysPtr()->deleteFile(szPath);
  }
}

// The serial numbers and the end offset are taken over after the image has passed, so a rejected
// header leaves the members as they were.
RCODE F_Rfl::verifyHeader(const TKBYTE *pucHeader, TKUINT uiFileNum, const TKBYTE *pucSerialNum) {
  RCODE rc = rflVerifyHeaderImage(pucHeader, uiFileNum,
                                  m_pDatabase->m_lastCommittedDbHdr.ucDbSerialNum, pucSerialNum);
  if (RC_OK(rc)) {
    memcpy(m_ucCurrSerialNum, pucHeader + RFL_SERIAL_NUM_POS, AMB_SERIAL_NUM_SIZE);
    memcpy(m_ucNextSerialNum, pucHeader + RFL_NEXT_FILE_SERIAL_NUM_POS, AMB_SERIAL_NUM_SIZE);
    m_uiFileEOF = getLE32(pucHeader + RFL_EOF_POS);
  }
  return rc;
}

RCODE F_Rfl::openFile(F_SEM hWaitSem, TKUINT uiFileNum, const TKBYTE *pucSerialNum) {
  RCODE rc;
  char szPath[RFL_PATH_SIZE];
  TKUINT uiSize = sizeof(szPath);
  bool bTruncated;
  TKBYTE ucHdr[RFL_HDR_SIZE];
  TKUINT uiBytesRead = 0;

  if (m_pFileHdl) {
    // The file already open is recognised by its number alone; its header is not read again and
    // pucSerialNum is not compared.
    if (m_pCurrentBuf->uiCurrFileNum == uiFileNum) {
      return TK_OK;
    }
    (void)waitForCommit(hWaitSem);
    closeFile();
  }
  getFullRflFileName(uiFileNum, szPath, &uiSize, &bTruncated);
  if (bTruncated) {
    return TK_ERR_PATH_TOO_LONG;
  }
  if (RC_BAD(rc = f_getFileSysPtr()->openFile(szPath, openFlags(), &m_pFileHdl))) {
    m_pFileHdl = nullptr;
    return rc;
  }
  rc = m_pFileHdl->read(0, RFL_HDR_SIZE, ucHdr, &uiBytesRead);
  // A file too short for a header is reported as not being a log file, which keeps it apart from a
  // failing device.
  if (rc == TK_ERR_FILE_EOF || (RC_OK(rc) && uiBytesRead < RFL_HDR_SIZE)) {
    rc = DB_ERR_NOT_RFL_FILE;
  } else if (RC_BAD(rc)) {
    rc = ioFailed(rc);
  } else if (RC_OK(rc = verifyHeader(ucHdr, uiFileNum, pucSerialNum))) {
    // Offset 0 is where the header lies, so opening does not position the buffer for appending;
    // that has to be done before packets are added.
    m_pCurrentBuf->uiCurrFileNum = uiFileNum;
    m_pCurrentBuf->uiRflBufBytes = 0;
    m_pCurrentBuf->uiRflFileOffset = 0;
  }
  if (RC_BAD(rc)) {
    (void)waitForCommit(hWaitSem);
    // Also resets the current file number; otherwise the next call for this number could take the
    // early return above.
    closeFile();
  }
  return rc;
}

// The file must be open. The flush makes the header durable before success is returned. An end of
// 0 is what a newly created file gets; the true end is written when the file is finished.
RCODE F_Rfl::writeHeader(TKUINT uiFileNum, TKUINT uiEof, const TKBYTE *pucSerialNum,
                         const TKBYTE *pucNextSerialNum, bool bKeepSignature) {
  RCODE rc;
  TKBYTE ucHdr[RFL_HDR_SIZE];
  TKUINT uiWritten = 0;

  rflBuildHeader(ucHdr, uiFileNum, uiEof, m_pDatabase->m_lastCommittedDbHdr.ucDbSerialNum,
                 pucSerialNum, pucNextSerialNum, bKeepSignature);
  if (RC_BAD(rc = m_pFileHdl->write(0, RFL_HDR_SIZE, ucHdr, &uiWritten)) ||
      RC_BAD(rc = m_pFileHdl->flush())) {
    return writeFailed(rc);
  }
  return TK_OK;
}

// Neither waits nor flushes: bytes still in the current buffer are dropped, so callers write them
// out and wait for a running commit first. Calling it with no file open is fine. The serial
// numbers survive, and seeIfNeedNewFile depends on that when it names the next file.
void F_Rfl::closeFile() {
  if (m_pFileHdl) {
    m_pFileHdl->closeFile();
    m_pFileHdl->Release();
    m_pFileHdl = nullptr;
  }
  m_bFileLimitsSet = false;
  m_ui64WrittenAhead.store(0, std::memory_order_relaxed);
  m_pCurrentBuf->uiCurrFileNum = 0;
  m_pCurrentBuf->uiRflBufBytes = 0;
  m_pCurrentBuf->uiRflFileOffset = 0;
}

// Replaces any file of the same name and leaves the new one open, holding just its header. The
// serial numbers are not stored in the members; that is left to the caller once this has
// succeeded.
RCODE F_Rfl::createFile(F_StorageDb *pDb, TKUINT uiFileNum, const TKBYTE *pucSerialNum,
                        const TKBYTE *pucNextSerialNum, bool bKeepSignature) {
  RCODE rc;
  char szPath[RFL_PATH_SIZE];
  TKUINT uiSize = sizeof(szPath);
  bool bTruncated;
  IF_FileSystem *pFs = f_getFileSysPtr();

  (void)waitForCommit(pDb->m_hWaitSem);
  closeFile();
  getFullRflFileName(uiFileNum, szPath, &uiSize, &bTruncated);
  if (bTruncated) {
    return TK_ERR_PATH_TOO_LONG;
  }
  (void)pFs->deleteFile(szPath);

  // The directory is checked once per setRflDir. The flag is cleared after the directory is known
  // to exist and its parent is synced, so a failed attempt is repeated next time.
  if (m_bCreateRflDir) {
    rc = pFs->doesFileExist(m_szRflDir);
    if (isMissing(rc)) {
      if (RC_BAD(rc = pFs->createDir(m_szRflDir))) {
        return rc;
      }
      // The new directory's own entry must survive a power cut too.
      char szParent[RFL_PATH_SIZE];
      if (RC_OK(pFs->pathReduce(m_szRflDir, szParent, nullptr)) &&
          RC_BAD(rc = pFs->syncDir(szParent))) {
        return rc;
      }
    } else if (RC_BAD(rc)) {
      return rc;
    }
    m_bCreateRflDir = false;
  }

  if (RC_OK(rc = pFs->createFile(szPath, createFlags(), &m_pFileHdl))) {
    rc = writeHeader(uiFileNum, 0, pucSerialNum, pucNextSerialNum, bKeepSignature);
  } else {
    m_pFileHdl = nullptr;
    // No room for the file is the log's full disk, as a failed write is.
    if (rc == TK_ERR_DISK_FULL) {
      rc = writeFailed(rc);
    }
  }
  if (RC_BAD(rc)) {
    // A file without a complete header must not stay behind, so it is closed and removed; the
    // first error is the one returned.
    closeFile();
    (void)pFs->deleteFile(szPath);
    return rc;
  }
  m_pCurrentBuf->uiRflBufBytes = 0;
  // The first packet goes directly after the header.
  m_pCurrentBuf->uiRflFileOffset = RFL_HDR_SIZE;
  m_pCurrentBuf->uiCurrFileNum = uiFileNum;
  return TK_OK;
}

// Rolls over when the packet would bring the file to the maximum size, or when a transaction
// begins in a file that has reached the minimum. With limits 100 and 1000, a file of 150 rolls at
// a transaction's begin but takes another 50-byte packet; a file of 950 rolls for that packet,
// since 1000 is not below 1000. When files are not kept, it never rolls.
RCODE F_Rfl::seeIfNeedNewFile(F_StorageDb *pDb, TKUINT uiPacketLen, bool bTransBegin) {
  RCODE rc;

  if (!m_bKeepRflFiles) {
    return TK_OK;
  }
  const TKUINT uiCurrSize = m_pCurrentBuf->uiRflFileOffset + m_pCurrentBuf->uiRflBufBytes;
  // The sum is made in 64 bits so that it cannot wrap and pass for a small size.
  if (!(bTransBegin && uiCurrSize >= m_uiRflMinFileSize) &&
      static_cast<TKUINT64>(uiCurrSize) + uiPacketLen <
          m_uiRflMaxFileSize.load(std::memory_order_relaxed)) {
    return TK_OK;
  }

  // Kept in a local because closeFile zeroes the buffer's file number before the next file is
  // created.
  const TKUINT uiFileNum = m_pCurrentBuf->uiCurrFileNum;
  TKBYTE ucNewNext[AMB_SERIAL_NUM_SIZE];
  TKBYTE ucNewCurr[AMB_SERIAL_NUM_SIZE];

  if (RC_BAD(rc = shiftPacketsDown(pDb, uiPacketLen, true))) {
    return rc;
  }
  // An empty buffer is not written, and so did not wait: the file is
  // about to be finished and closed under any running commit write.
  (void)waitForCommit(pDb->m_hWaitSem);
  // Records the real end in place of the 0 from creation. The packets have to be written before
  // this, or the header would name an end the file does not reach.
  if (RC_BAD(rc = writeHeader(uiFileNum, uiCurrSize, m_ucCurrSerialNum, m_ucNextSerialNum, true))) {
    return rc;
  }
  if (RC_BAD(rc = cutToSector(uiCurrSize))) {
    return rc;
  }
  closeFile();
  if (RC_BAD(rc = makeSerialNum(ucNewNext))) {
    return rc;
  }
  // The new file's serial number is the one the finished file announced as its successor's, which
  // links the two. The members move on after the new file exists.
  memcpy(ucNewCurr, m_ucNextSerialNum, AMB_SERIAL_NUM_SIZE);
  if (RC_BAD(rc = createFile(pDb, uiFileNum + 1, ucNewCurr, ucNewNext, true))) {
    return rc;
  }
  memcpy(m_ucCurrSerialNum, ucNewCurr, AMB_SERIAL_NUM_SIZE);
  memcpy(m_ucNextSerialNum, ucNewNext, AMB_SERIAL_NUM_SIZE);
  return TK_OK;
}

// Leaves the file ending exactly on a sector boundary at or after uiEnd. With 512-byte sectors and
// an end of 1300, a longer file is cut to 1536 and one of 1300 is extended to 1536.
RCODE F_Rfl::cutToSector(TKUINT uiEnd) {
  RCODE rc;
  TKUINT64 ui64Size = 0;
  const TKUINT uiSize = roundUpToSector(uiEnd);

  // Writes stop at the last packet, so the file may end inside its last
  // sector: it is completed with zeros as well as cut.
  m_ui64WrittenAhead.store(0, std::memory_order_relaxed);
  if (RC_BAD(rc = m_pFileHdl->truncateFile(uiSize)) || RC_BAD(rc = m_pFileHdl->size(&ui64Size))) {
    return ioFailed(rc);
  }
  // Growing can run out of space, so this failure counts as a failed log write, unlike those of
  // the cut above.
  if (ui64Size < uiSize && RC_BAD(rc = m_pFileHdl->extendFile(uiSize))) {
    return writeFailed(rc);
  }
  return TK_OK;
}

// Works on the file named by the last committed database header. If that file does not exist there
// is nothing to cut, and the call succeeds. The size is used as given, without rounding to a
// sector, and the file stays open.
RCODE F_Rfl::truncate(F_SEM hWaitSem, TKUINT uiTruncateSize) {
  RCODE rc;
  AMBX_DB_HDR *pCommitted = &m_pDatabase->m_lastCommittedDbHdr;

  rc = openFile(hWaitSem, pCommitted->ui32RflCurrFileNum, pCommitted->ucLastTransRflSerialNum);
  if (isMissing(rc)) {
    return TK_OK;
  }
  if (RC_BAD(rc)) {
    return rc;
  }
  m_ui64WrittenAhead.store(0, std::memory_order_relaxed);
  if (RC_BAD(rc = m_pFileHdl->truncateFile(uiTruncateSize))) {
    return ioFailed(rc);
  }
  return TK_OK;
}

RCODE F_Rfl::finishCurrFile(F_StorageDb *pDb, bool bNewKeepState) {
  RCODE rc;
  F_Database *pDatabase = m_pDatabase;

  if (pDb->m_eTransType != AMBX_NO_TRANS) {
    return DB_ERR_TRANS_ACTIVE;
  }
  // The backup flag belongs to the shared database object, so it is read under that object's
  // mutex.
  f_mutexLock(pDatabase->m_hMutex);
  const bool bBackupActive = pDatabase->m_bBackupActive;
  f_mutexUnlock(pDatabase->m_hMutex);
  if (bBackupActive) {
    return DB_ERR_BACKUP_ACTIVE;
  }
  // The headers and the log file are changed under the exclusive lock, which is given back whether
  // or not the work succeeds.
  if (RC_BAD(rc = pDb->lockExclusive(255))) {
    return rc;
  }
  rc = finishCurrFileLocked(pDb, bNewKeepState);
  pDb->unlockExclusive();
  return rc;
}

// Closes the current log file for good and points the database header at the next number without
// creating that file. If file 7 ends at 5000 and the keep state is unchanged, file 7 gets 5000 as
// its end, and the header then names file 8 with offset 0, file 7's announced serial number, and a
// new one for the file after it. The caller holds the exclusive lock.
RCODE F_Rfl::finishCurrFileLocked(F_StorageDb *pDb, bool bNewKeepState) {
  RCODE rc = TK_OK;
  F_Database *pDatabase = m_pDatabase;
  AMBX_DB_HDR *pUncommitted = &pDatabase->m_uncommittedDbHdr;
  AMBX_DB_HDR *pCommitted = &pDatabase->m_lastCommittedDbHdr;
  AMBX_DB_HDR cpHdr;
  TKBYTE ucCurrSerial[AMB_SERIAL_NUM_SIZE];
  TKBYTE ucNextSerial[AMB_SERIAL_NUM_SIZE];

  (void)seeIfRflWritesDone(pDb->m_hWaitSem, true);

  // With an unchanged keep state, the working header is copied from the committed one here. On a
  // change it is used as it stands, so the caller must have filled it in beforehand. If files are
  // not kept and that does not change, there is nothing to finish.
  if (!bNewKeepState) {
    memcpy(pUncommitted, pCommitted, sizeof(AMBX_DB_HDR));
    if (!pUncommitted->ui8RflKeepFiles) {
      goto Exit;
    }
  }

  memcpy(ucCurrSerial, pUncommitted->ucLastTransRflSerialNum, AMB_SERIAL_NUM_SIZE);
  memcpy(ucNextSerial, pUncommitted->ucNextRflSerialNum, AMB_SERIAL_NUM_SIZE);
  {
    const TKUINT uiFileNum = pUncommitted->ui32RflCurrFileNum;
    const TKUINT uiEnd = pUncommitted->ui32RflLastTransOffset;
    bool bNewSerial = true;

    // An offset of 0 means the header records no logged transaction in this file, so none is
    // opened or finished.
    if (uiEnd) {
      rc = openFile(pDb->m_hWaitSem, uiFileNum, ucCurrSerial);
      if (RC_OK(rc)) {
        // The signature follows the committed keep state, the one in force while this file was
        // written, even if the state is now changing.
        if (RC_BAD(rc = writeHeader(uiFileNum, uiEnd, ucCurrSerial, ucNextSerial,
                                    pCommitted->ui8RflKeepFiles != 0))) {
          goto Exit;
        }
        if (RC_BAD(rc = cutToSector(uiEnd))) {
          goto Exit;
        }
        closeFile();
        pUncommitted->ui32RflCurrFileNum = static_cast<TKUINT32>(uiFileNum + 1);
        // An unchanged state continues the serial chain: the next file takes the number this one
        // announced. A change leaves bNewSerial set, so the chain starts afresh.
        if (!bNewKeepState) {
          memcpy(ucCurrSerial, ucNextSerial, AMB_SERIAL_NUM_SIZE);
          bNewSerial = false;
        }
      } else if (isMissing(rc)) {
        // A missing file is no error. With the state unchanged nothing is altered; on a change the
        // same file number is kept and gets new serial numbers.
        rc = TK_OK;
        if (!bNewKeepState) {
          goto Exit;
        }
      } else {
        goto Exit;
      }
    } else if (!bNewKeepState) {
      goto Exit;
    }
    if (bNewSerial && RC_BAD(rc = makeSerialNum(ucCurrSerial))) {
      goto Exit;
    }
  }
  if (RC_BAD(rc = makeSerialNum(ucNextSerial))) {
    goto Exit;
  }
  pUncommitted->ui32RflLastTransOffset = 0;
  memcpy(pUncommitted->ucLastTransRflSerialNum, ucCurrSerial, AMB_SERIAL_NUM_SIZE);
  memcpy(pUncommitted->ucNextRflSerialNum, ucNextSerial, AMB_SERIAL_NUM_SIZE);

  if (bNewKeepState) {
    // Turning away from the state without kept files requires that no committed transaction lies
    // beyond the log header. Otherwise the call ends here, before any database header is written.
    if (!pCommitted->ui8RflKeepFiles && pCommitted->ui32RflLastTransOffset > RFL_HDR_SIZE) {
      rc = TK_ERR_DATA_ERROR;
      goto Exit;
    }
    // The last checkpoint's log position moves to the start of the next file along with the
    // change. It is altered in a copy, so the checkpoint header in memory stays valid if the write
    // below fails.
    memcpy(&cpHdr, &pDatabase->m_checkpointDbHdr, sizeof(cpHdr));
    cpHdr.ui32RflLastCPFileNum = pUncommitted->ui32RflCurrFileNum;
    cpHdr.ui32RflLastCPOffset = RFL_HDR_SIZE;
    pUncommitted->ui32RflLastCPFileNum = pUncommitted->ui32RflCurrFileNum;
    pUncommitted->ui32RflLastCPOffset = RFL_HDR_SIZE;
  } else {
    memcpy(&cpHdr, &pDatabase->m_checkpointDbHdr, sizeof(cpHdr));
  }
  if (RC_BAD(rc = writeDbHdrs(pDb, pUncommitted, &cpHdr))) {
    goto Exit;
  }
  // The headers in memory follow after the disk write has succeeded, and under the mutex, so that
  // a thread holding it never sees one half copied.
  f_mutexLock(pDatabase->m_hMutex);
  memcpy(pCommitted, pUncommitted, sizeof(AMBX_DB_HDR));
  if (bNewKeepState) {
    memcpy(&pDatabase->m_checkpointDbHdr, &cpHdr, sizeof(cpHdr));
  }
  f_mutexUnlock(pDatabase->m_hMutex);

Exit:
  return rc;
}

// ---------------------------------------------------------------------------
// F_StorageDb operations of the log
// ---------------------------------------------------------------------------

RCODE F_StorageDb::getRflFileName(TKUINT uiFileNum, bool bBaseOnly, char *pszFileName,
                                  TKUINT *puiFileNameBufSize, bool *pbNameTruncated) {
  // Returns TK_OK even when the name did not fit; pbNameTruncated is the sole sign of that, so
  // callers with small buffers should pass it.
  if (bBaseOnly) {
    rflGetBaseFileName(uiFileNum, pszFileName, puiFileNameBufSize, pbNameTruncated);
  } else {
    m_pDatabase->m_pRfl->getFullRflFileName(uiFileNum, pszFileName, puiFileNameBufSize,
                                            pbNameTruncated);
  }
  return TK_OK;
}
