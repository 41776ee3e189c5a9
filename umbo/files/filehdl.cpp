// File handles: open and create, raw transfers, extension, truncation,
// flushing, positioning and the one-byte lock.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "umbo/files/file_imp.h"
#include "umbo/files/file_seam.h"
#include "umbo/files/iobuf_imp.h"

// Implements file handles on top of the replaceable system-call table. openOrCreate turns the
// caller's options into open flags, falls back when the system refuses some of them, and fills in
// the state that closeFile later resets, so a handle can be opened again. Plain handles transfer
// through lowLevelRead and lowLevelWrite, direct ones enter through directRead and directWrite,
// and asyncTransfer carries the asynchronous requests. Transfers share m_ui64CurrentPos without a
// lock, so one user at a time may drive a handle. Size changes set m_bFlushRequired, which flush
// consults and clears after a successful sync.
TKINT32 gv_openFiles = 0;

namespace {

// The zeros every extension writes come from one buffer that is never
// written, so its pages stay the kernel's shared zero page: a buffer
// allocated and cleared per extension was faulted in anew each time (the
// log grows by 64 KiB every hundred-odd commits, and on a virtual machine
// sixteen page faults cost more than the commit's own log write).
const TKUINT kZeroBufSize = 256 * 1024;
// Static storage starts out as zeros, so no code has to clear it. The 4096-byte alignment lets
// direct writes use it as their source.
alignas(4096) TKBYTE gv_zeroBuf[kZeroBufSize];

// A write that failed for want of space must read as a full disk, whatever
// the operation's own default: the roll-forward log keys its disk-full
// handling on TK_ERR_DISK_FULL.
RCODE mapWriteError(int iErr) {
  if (iErr == ENOSPC || iErr == EDQUOT) {
    return TK_ERR_DISK_FULL;
  }
  return f_mapPlatformError(iErr, TK_ERR_WRITE_FAILED);
}

// Direct I/O needs a kernel above 2.6.4.
bool kernelDoesDirectIO(void) {
  TKUINT uiMajor;
  TKUINT uiMinor;
  TKUINT uiRevision;
  f_getLinuxKernelVersion(&uiMajor, &uiMinor, &uiRevision);
  // 2.6.5, 2.7.0 and 3.0 pass; 2.6.4 and 2.4.37 do not.
  return uiMajor > 2 || (uiMajor == 2 && uiMinor > 6) ||
         (uiMajor == 2 && uiMinor == 6 && uiRevision > 4);
}

// A record lock on byte 0 that belongs to the open file description, so that
// neither a second handle in this process nor the close of another
// descriptor of the file can slip past it. Kernels without such locks answer
// EINVAL; they get the process-owned kind.
int setByteZeroLock(int fd, short type) {
  struct flock lk;
  // Clearing also sets l_pid to 0, which Linux demands for the open-file-description commands.
  memset(&lk, 0, sizeof(lk));
  lk.l_type = type;
  lk.l_whence = SEEK_SET;
  lk.l_start = 0;
  lk.l_len = 1;
  if (gv_fileSysCalls.fcntlLock(fd, F_OFD_SETLK, &lk) == 0) {
    return 0;
  }
  // A conflict with another holder ends here. Neither command waits, so the caller learns at once
  // that the lock is taken.
  if (errno != EINVAL) {
    return -1;
  }
  memset(&lk, 0, sizeof(lk));
  lk.l_type = type;
  lk.l_whence = SEEK_SET;
  lk.l_start = 0;
  lk.l_len = 1;
  return gv_fileSysCalls.fcntlLock(fd, F_SETLK, &lk);
}

} // namespace

RCODE f_allocFileHdl(IF_FileHdl **ppFileHdl) {
  F_FileHdl *pFileHdl = f_new F_FileHdl;
  if (!pFileHdl) {
    return TK_ERR_MEM;
  }
  *ppFileHdl = pFileHdl;
  return TK_OK;
}

F_FileHdl::F_FileHdl() {
  initCommonData();
}

F_FileHdl::~F_FileHdl() {
  if (m_bFileOpened || m_fd != -1) {
    closeFile();
  }
  freeCommonData();
}

void F_FileHdl::initCommonData(void) {
  m_pszFileName = nullptr;
  m_ui64SectorSize = 0;
  m_ui64NotOnSectorBoundMask = 0;
  m_ui64GetSectorBoundMask = 0;
  m_ui64ExtendSize = 0;
  m_ui64MaxAutoExtendSize = 0;
  m_pucAlignedBuff = nullptr;
  m_ui64AlignedBuffSize = 0;
  m_ui64CurrentPos = 0;
  m_bFileOpened = false;
  m_bDeleteOnRelease = false;
  m_bOpenedReadOnly = false;
  m_bDoDirectIO = false;
  m_bCanDoAsync = false;
  m_bRequireAlignedIO = false;
  m_numAsyncPending = 0;
  // -1 marks "no descriptor", because 0 is a valid one.
  m_fd = -1;
  m_bFlushRequired = false;
  m_bSyncOnFlush = false;
}

// Runs in closeFile and again in the destructor, so both pointers have to read null after the
// first pass or the memory would be freed twice.
void F_FileHdl::freeCommonData(void) {
  if (m_pucAlignedBuff) {
    f_freeAlignedBuffer(&m_pucAlignedBuff);
  }
  m_ui64AlignedBuffSize = 0;
  if (m_pszFileName) {
    f_free(&m_pszFileName);
  }
}

// The buffer is allocated on first need and kept until the close. The size comes from
// openOrCreate, so the handle must be open.
RCODE F_FileHdl::needBounceBuffer(void) {
  if (m_pucAlignedBuff) {
    return TK_OK;
  }
  return f_allocAlignedBuffer(static_cast<TKUINT>(m_ui64AlignedBuffSize), &m_pucAlignedBuff);
}

RCODE F_FileHdl::createFile(const char *pszFileName, TKUINT uiIoFlags) {
  return openOrCreate(pszFileName, uiIoFlags, true);
}

RCODE F_FileHdl::openFile(const char *pszFileName, TKUINT uiIoFlags) {
  return openOrCreate(pszFileName, uiIoFlags, false);
}

// pszDirName is both input and output: on success it receives the full path of the new file, so
// its buffer must have room for the directory, a slash and twelve name characters. A null or empty
// directory means the working directory.
RCODE F_FileHdl::createUniqueFile(char *pszDirName, const char *pszFileExtension,
                                  TKUINT uiIoFlags) {
  char szDir[TK_PATH_BUF_SIZE];
  char szName[13];
  char szPath[TK_PATH_BUF_SIZE];
  TKUINT64 ui64Count = 0;
  RCODE rc = TK_ERR_CREATE_FAILED;

  if (pszDirName && *pszDirName) {
    if (f_pathTooLong(pszDirName)) {
      return TK_ERR_PATH_TOO_LONG;
    }
    strcpy(szDir, pszDirName);
  } else {
    strcpy(szDir, "./");
  }

  TKUINT uiLen = strlen(szDir);
  // "logs " becomes "logs" and then "logs/", while "logs/ " becomes "logs/" and gets no second
  // slash.
  while (uiLen && szDir[uiLen - 1] == ' ') {
    szDir[--uiLen] = 0;
  }
  if (!uiLen || szDir[uiLen - 1] != '/') {
    if (uiLen + 1 >= TK_PATH_BUF_SIZE) {
      return TK_ERR_PATH_TOO_LONG;
    }
    szDir[uiLen++] = '/';
    szDir[uiLen] = 0;
  }

  // Twelve name characters must fit behind the directory.
  if (uiLen + 12 >= TK_PATH_BUF_SIZE) {
    return TK_ERR_PATH_TOO_LONG;
  }

  const bool bModext = !pszFileExtension || strlen(pszFileExtension) <= 2;
  for (TKUINT uiTry = 0; uiTry < 11; uiTry++) {
    f_pathCreateUniqueNameImp(&ui64Count, szName, pszFileExtension, bModext);
    strcpy(szPath, szDir);
    strcpy(szPath + uiLen, szName);
    // The exclusive flag makes an existing name fail instead of being emptied. A failed attempt
    // closes the handle again, so the next one passes the already-open check. Whatever the
    // attempts failed with, the caller gets TK_ERR_CREATE_FAILED after the eleventh.
    rc = openOrCreate(szPath, uiIoFlags | TK_OPEN_EXCLUSIVE, true);
    if (rc == TK_OK) {
      if (pszDirName) {
        strcpy(pszDirName, szPath);
      }
      return TK_OK;
    }
  }
  return TK_ERR_CREATE_FAILED;
}

RCODE F_FileHdl::openOrCreate(const char *pszFileName, TKUINT uiAccess, bool bCreateFlag) {
  RCODE rc = TK_OK;
  int iOpenFlags;
  int fd = -1;
  bool bMakeDirs = (uiAccess & TK_OPEN_MAKE_DIRS) ? true : false;
  bool bNoAtimeRetried = false;

  if (!pszFileName) {
    return TK_ERR_INVALID_PARM;
  }
  if (f_pathTooLong(pszFileName)) {
    return TK_ERR_PATH_TOO_LONG;
  }
  // Returns directly instead of through Exit, whose closeFile would close the file that this
  // handle already has open.
  if (m_bFileOpened || m_fd != -1) {
    return TK_ERR_ILLEGAL_OP;
  }

  if (RC_BAD(rc = f_alloc(TK_PATH_BUF_SIZE, &m_pszFileName))) {
    closeFile();
    return rc;
  }
  strcpy(m_pszFileName, pszFileName);

  // With O_DSYNC each write returns after its data has reached the device. With
  // TK_OPEN_SYNC_ON_FLUSH that cost is put off until flush.
  iOpenFlags = (uiAccess & TK_OPEN_SYNC_ON_FLUSH) ? 0 : O_DSYNC;
  m_bSyncOnFlush = (uiAccess & TK_OPEN_SYNC_ON_FLUSH) != 0;
  if (bCreateFlag) {
    // An exclusive create refuses an existing file; an ordinary one empties it.
    iOpenFlags |= O_CREAT | ((uiAccess & TK_OPEN_EXCLUSIVE) ? O_EXCL : O_TRUNC);
  }
  // Read-only needs no flag of its own, since O_RDONLY is 0 on Linux.
  if (!(uiAccess & TK_OPEN_READ_ONLY)) {
    iOpenFlags |= O_RDWR;
  }

  m_bDoDirectIO = false;
  m_bCanDoAsync = false;
  if (uiAccess & TK_OPEN_DIRECT) {
    iOpenFlags |= O_NOATIME;
    if (kernelDoesDirectIO()) {
      iOpenFlags |= O_DIRECT;
      m_bDoDirectIO = true;
      m_bCanDoAsync = true;
    }
  }

  // Each retry gives up one thing for good: direct I/O, the making of directories, or O_NOATIME.
  // No retry can therefore repeat, and the loop ends.
  for (;;) {
    fd = gv_fileSysCalls.open(pszFileName, iOpenFlags, 0600);
    if (fd >= 0) {
      // A device whose direct-I/O offset alignment exceeds our 512-byte
      // sector would refuse every transfer: use it without O_DIRECT.
      unsigned uiAlign = 0;
      // An alignment of 4096 leads to a reopen without O_DIRECT, while 512, 0 (not reported) or a
      // failed query keeps it.
      if ((iOpenFlags & O_DIRECT) && gv_fileSysCalls.dioOffsetAlign(fd, &uiAlign) == 0 &&
          uiAlign > TK_SECTOR_SIZE) {
        gv_fileSysCalls.close(fd);
        fd = -1;
        iOpenFlags &= ~O_DIRECT;
        m_bDoDirectIO = false;
        m_bCanDoAsync = false;
        // The file exists now; a second exclusive create would refuse it.
        iOpenFlags &= ~(O_CREAT | O_EXCL | O_TRUNC);
        continue;
      }
      break;
    }

    // Saved at once, because later calls may overwrite errno.
    const int iErr = errno;
    // Tried once: if the open still reports ENOENT after the directories were made, the error goes
    // to the caller.
    if (iErr == ENOENT && bMakeDirs) {
      char szDir[TK_PATH_BUF_SIZE];
      if (RC_BAD(f_pathReduceImp(pszFileName, szDir, nullptr))) {
        rc = TK_ERR_PATH_NOT_FOUND;
        goto Exit;
      }
      if (RC_BAD(rc = f_createDirImp(szDir))) {
        goto Exit;
      }
      bMakeDirs = false;
      continue;
    }
    // File systems that do not support O_DIRECT refuse the open with EINVAL, so go on through the
    // page cache.
    if (iErr == EINVAL && (iOpenFlags & O_DIRECT)) {
      iOpenFlags &= ~O_DIRECT;
      m_bDoDirectIO = false;
      m_bCanDoAsync = false;
      continue;
    }
    // O_NOATIME is only allowed on files the process owns; a daemon reading
    // another user's file must still get in.
    if (iErr == EPERM && (iOpenFlags & O_NOATIME) && !bNoAtimeRetried) {
      iOpenFlags &= ~O_NOATIME;
      bNoAtimeRetried = true;
      continue;
    }
    // No room for a new entry or inode is a full disk, as for writes: the
    // roll-forward log's next file is made here.
    rc = iErr == ENOSPC || iErr == EDQUOT ? TK_ERR_DISK_FULL
                                          : f_mapPlatformError(iErr, TK_ERR_OPEN_FAILED);
    goto Exit;
  }

  // Syncing the directory makes the new entry itself survive a crash. On failure the descriptor is
  // closed by hand, because m_fd does not hold it yet and closeFile would miss it.
  if (bCreateFlag && (uiAccess & TK_OPEN_SYNC_DIR)) {
    char szDir[TK_PATH_BUF_SIZE];
    if (RC_BAD(rc = f_pathReduceImp(pszFileName, szDir, nullptr)) ||
        RC_BAD(rc = f_syncDirImp(szDir))) {
      gv_fileSysCalls.close(fd);
      goto Exit;
    }
  }

  m_fd = fd;
  // Set after the last step that can fail, so the closeFile behind a failed open never deletes a
  // file.
  m_bDeleteOnRelease = (uiAccess & TK_OPEN_DELETE_ON_CLOSE) ? true : false;
  m_ui64SectorSize = TK_SECTOR_SIZE;
  // The masks split an offset at a sector boundary and need a power of two. With 512, offset 1300
  // gives 1300 & 511 = 276 bytes into the sector and 1300 & ~511 = 1024 as its start.
  m_ui64NotOnSectorBoundMask = m_ui64SectorSize - 1;
  m_ui64GetSectorBoundMask = ~m_ui64NotOnSectorBoundMask;

  m_ui64AlignedBuffSize = TK_BOUNCE_BUF_SIZE;
  m_bRequireAlignedIO = (m_bDoDirectIO && (uiAccess & TK_OPEN_ALIGNED_ONLY)) ? true : false;
  m_bFileOpened = true;
  m_ui64CurrentPos = 0;
  m_bOpenedReadOnly = (uiAccess & TK_OPEN_READ_ONLY) ? true : false;
  f_atomicInc(&gv_openFiles);

Exit:
  if (RC_BAD(rc)) {
    closeFile();
  }
  return rc;
}

// Also cleans up after a failed open, so each step checks what is really there. The open-file
// count drops just for a handle that had been counted, which m_bFileOpened tells. The result is
// TK_OK in every case.
RCODE F_FileHdl::closeFile(void) {
  const bool bWasOpen = m_bFileOpened;

  if (m_fd != -1) {
    gv_fileSysCalls.close(m_fd);
    m_fd = -1;
  }
  // Must come before freeCommonData, which frees the name that the delete needs.
  if (m_bDeleteOnRelease) {
    if (m_pszFileName) {
      (void)f_deleteFileImp(m_pszFileName);
    }
    m_bDeleteOnRelease = false;
  }
  if (bWasOpen) {
    f_atomicDec(&gv_openFiles);
  }
  freeCommonData();
  m_bFileOpened = false;
  m_ui64CurrentPos = 0;
  m_bOpenedReadOnly = false;
  m_bDoDirectIO = false;
  m_bCanDoAsync = false;
  m_bRequireAlignedIO = false;
  m_bFlushRequired = false;
  m_bSyncOnFlush = false;
  return TK_OK;
}

RCODE F_FileHdl::lowLevelRead(TKUINT64 ui64ReadOffset, TKUINT uiBytesToRead, void *pvBuffer,
                              IF_IOBuffer *pIOBuffer, TKUINT *puiBytesRead) {
  RCODE rc = TK_OK;
  TKUINT uiBytesRead = 0;

  if (pIOBuffer && pvBuffer && pvBuffer != (void *)pIOBuffer->getBufferPtr()) {
    rc = TK_ERR_ILLEGAL_OP;
    goto EarlyExit;
  }
  if (!pvBuffer) {
    if (!pIOBuffer) {
      rc = TK_ERR_ILLEGAL_OP;
      goto EarlyExit;
    }
    pvBuffer = pIOBuffer->getBufferPtr();
  }

  // An explicit offset also becomes the current position, even when the read then fails.
  if (ui64ReadOffset == TK_IO_CURRENT_POS) {
    ui64ReadOffset = m_ui64CurrentPos;
  } else {
    m_ui64CurrentPos = ui64ReadOffset;
  }

  if (pIOBuffer && m_bCanDoAsync) {
    return asyncTransfer(false, ui64ReadOffset, uiBytesToRead, pvBuffer, pIOBuffer, puiBytesRead);
  }

  // Synchronous path.
  if (pIOBuffer) {
    pIOBuffer->setPending();
  }
  {
    ssize_t iRead;
    // A signal may interrupt the call before anything has moved; then it is simply repeated.
    do {
      iRead = gv_fileSysCalls.pread(m_fd, pvBuffer, uiBytesToRead, (off64_t)ui64ReadOffset);
    } while (iRead < 0 && errno == EINTR);
    if (iRead < 0) {
      rc = f_mapPlatformError(errno, TK_ERR_READ_FAILED);
    } else {
      uiBytesRead = (TKUINT)iRead;
    }
  }
  if (pIOBuffer) {
    pIOBuffer->notifyComplete(rc);
  }
  if (RC_OK(rc)) {
    m_ui64CurrentPos += uiBytesRead;
    // The count and position still cover what arrived. Asking for 4096 bytes with 1000 left moves
    // the position by 1000, reports 1000 and returns TK_ERR_FILE_EOF.
    if (uiBytesRead < uiBytesToRead) {
      rc = TK_ERR_FILE_EOF;
    }
  }
  if (puiBytesRead) {
    *puiBytesRead = uiBytesRead;
  }
  return rc;

EarlyExit:
  // Nothing was started, so a buffer that is not pending is completed here with the error;
  // otherwise its waiter would learn nothing.
  if (pIOBuffer && !pIOBuffer->isPending()) {
    pIOBuffer->notifyComplete(rc);
  }
  if (puiBytesRead) {
    *puiBytesRead = 0;
  }
  return rc;
}

RCODE F_FileHdl::lowLevelWrite(TKUINT64 ui64WriteOffset, TKUINT uiBytesToWrite,
                               const void *pvBuffer, IF_IOBuffer *pIOBuffer,
                               TKUINT *puiBytesWritten) {
  RCODE rc = TK_OK;
  TKUINT uiBytesWritten = 0;

  if (pIOBuffer && pvBuffer && pvBuffer != (const void *)pIOBuffer->getBufferPtr()) {
    rc = TK_ERR_ILLEGAL_OP;
    goto EarlyExit;
  }
  if (!pvBuffer) {
    if (!pIOBuffer) {
      rc = TK_ERR_ILLEGAL_OP;
      goto EarlyExit;
    }
    pvBuffer = pIOBuffer->getBufferPtr();
  }

  if (ui64WriteOffset == TK_IO_CURRENT_POS) {
    ui64WriteOffset = m_ui64CurrentPos;
  } else {
    m_ui64CurrentPos = ui64WriteOffset;
  }

  // Growing the file ahead of the write must not overlap pending asynchronous writes: extendFile
  // writes zeros from the end it measures, and these could land on data such a write has just put
  // there.
  if (m_bDoDirectIO && !__atomic_load_n(&m_numAsyncPending, __ATOMIC_SEQ_CST) && m_ui64ExtendSize) {
    TKUINT64 ui64CurrSize;
    TKUINT64 ui64ToAdd;
    if (RC_BAD(rc = getPreWriteExtendSize(ui64WriteOffset, uiBytesToWrite, &ui64CurrSize,
                                          &ui64ToAdd))) {
      goto EarlyExit;
    }
    if (ui64ToAdd) {
      if (RC_BAD(rc = extendFile(ui64CurrSize + ui64ToAdd))) {
        goto EarlyExit;
      }
    }
  }

  // Unlike reads, writes take this path even without an I/O buffer; asyncTransfer then waits for
  // the end itself.
  if (m_bCanDoAsync) {
    return asyncTransfer(true, ui64WriteOffset, uiBytesToWrite, const_cast<void *>(pvBuffer),
                         pIOBuffer, puiBytesWritten);
  }

  // Synchronous path.
  if (pIOBuffer) {
    pIOBuffer->setPending();
  }
  {
    ssize_t iWritten;
    do {
      iWritten = gv_fileSysCalls.pwrite(m_fd, pvBuffer, uiBytesToWrite, (off64_t)ui64WriteOffset);
    } while (iWritten < 0 && errno == EINTR);
    if (iWritten < 0) {
      rc = mapWriteError(errno);
    } else {
      uiBytesWritten = (TKUINT)iWritten;
    }
  }
  if (pIOBuffer) {
    pIOBuffer->notifyComplete(rc);
  }
  if (RC_OK(rc)) {
    m_ui64CurrentPos += uiBytesWritten;
    // The system accepted fewer bytes without an error, which is treated as running out of space.
    // The position covers the part that was written.
    if (uiBytesWritten < uiBytesToWrite) {
      rc = TK_ERR_DISK_FULL;
    }
  }
  if (puiBytesWritten) {
    *puiBytesWritten = uiBytesWritten;
  }
  return rc;

EarlyExit:
  if (pIOBuffer && !pIOBuffer->isPending()) {
    pIOBuffer->notifyComplete(rc);
  }
  if (puiBytesWritten) {
    *puiBytesWritten = 0;
  }
  return rc;
}

// Ends in one of three ways: a refused submission is done synchronously or fails, a request with
// an I/O buffer returns while still running, and one without a buffer is waited for here. The
// client object carries the control block and the completion in all three.
RCODE F_FileHdl::asyncTransfer(bool bWrite, TKUINT64 ui64Offset, TKUINT uiLength, void *pvBuffer,
                               IF_IOBuffer *pIOBuffer, TKUINT *puiBytesDone) {
  RCODE rc;
  TKUINT uiBytesDone = 0;
  F_FileAsyncClient *pAsyncClient = nullptr;
  struct aiocb *pAio;

  if (RC_BAD(rc = allocFileAsyncClient(&pAsyncClient))) {
    goto EarlyExit;
  }
  if (RC_BAD(rc = pAsyncClient->prepareForAsync(pIOBuffer))) {
    goto EarlyExit;
  }

  pAio = pAsyncClient->getControlBlock();
  pAio->aio_fildes = m_fd;
  pAio->aio_offset = (off_t)ui64Offset;
  pAio->aio_nbytes = uiLength;
  pAio->aio_buf = pvBuffer;
  pAio->aio_lio_opcode = bWrite ? LIO_WRITE : LIO_READ;
  // No signal or callback announces the end, so someone has to wait for the request.
  pAio->aio_sigevent.sigev_notify = SIGEV_NONE;
  pAsyncClient->m_uiBytesToDo = uiLength;

  if ((bWrite ? gv_fileSysCalls.aioWrite(pAio) : gv_fileSysCalls.aioRead(pAio)) != 0) {
    const int iErr = errno;
    if (iErr == EAGAIN || iErr == ENOSYS) {
      // No room for another request: do the transfer here and now.
      ssize_t iDone;
      do {
        iDone = bWrite ? gv_fileSysCalls.pwrite(m_fd, pvBuffer, uiLength, (off64_t)ui64Offset)
                       : gv_fileSysCalls.pread(m_fd, pvBuffer, uiLength, (off64_t)ui64Offset);
      } while (iDone < 0 && errno == EINTR);
      if (iDone < 0) {
        rc = bWrite ? mapWriteError(errno) : f_mapPlatformError(errno, TK_ERR_READ_FAILED);
      } else {
        uiBytesDone = (TKUINT)iDone;
        m_ui64CurrentPos += uiBytesDone;
        if (uiBytesDone < uiLength) {
          rc = bWrite ? TK_ERR_DISK_FULL : TK_ERR_FILE_EOF;
        }
      }
    } else {
      rc = bWrite ? mapWriteError(iErr) : f_mapPlatformError(iErr, TK_ERR_READ_FAILED);
    }
    pAsyncClient->notifyComplete(rc, uiBytesDone);
  } else if (pIOBuffer) {
    // The full length is reported and added to the position before the transfer has finished. A
    // later error or short transfer shows up through the buffer, and the memory must stay valid
    // until then.
    pAsyncClient->setSubmitted();
    // Completion reaches the buffer later, on the thread that waits for it.
    uiBytesDone = uiLength;
    m_ui64CurrentPos += uiLength;
  } else {
    pAsyncClient->setSubmitted();
    rc = pAsyncClient->waitToComplete();
    uiBytesDone = pAsyncClient->getBytesDone();
    m_ui64CurrentPos += uiBytesDone;
    if (RC_OK(rc) && uiBytesDone < uiLength) {
      rc = bWrite ? TK_ERR_DISK_FULL : TK_ERR_FILE_EOF;
    }
  }
  // Drops this call's own reference. While a request is running the client has to live on, because
  // POSIX requires its control block to stay valid until completion.
  pAsyncClient->Release();
  // Full and short transfers report their bytes; other errors report 0, even if the client had
  // counted some.
  if (puiBytesDone) {
    *puiBytesDone = RC_OK(rc) || rc == TK_ERR_DISK_FULL || rc == TK_ERR_FILE_EOF ? uiBytesDone : 0;
  }
  return rc;

EarlyExit:
  if (pAsyncClient) {
    pAsyncClient->Release();
  }
  if (pIOBuffer && !pIOBuffer->isPending()) {
    pIOBuffer->notifyComplete(rc);
  }
  if (puiBytesDone) {
    *puiBytesDone = 0;
  }
  return rc;
}

RCODE F_FileHdl::read(TKUINT64 ui64Offset, TKUINT uiLength, void *pvBuffer, TKUINT *puiBytesRead) {
  if (m_bDoDirectIO) {
    return directRead(ui64Offset, uiLength, pvBuffer, nullptr, puiBytesRead);
  }
  return lowLevelRead(ui64Offset, uiLength, pvBuffer, nullptr, puiBytesRead);
}

RCODE F_FileHdl::read(TKUINT64 ui64Offset, TKUINT uiLength, IF_IOBuffer *pIOBuffer) {
  return directRead(ui64Offset, uiLength, nullptr, pIOBuffer, nullptr);
}

RCODE F_FileHdl::write(TKUINT64 ui64Offset, TKUINT uiLength, const void *pvData,
                       TKUINT *puiBytesWritten) {
  if (m_bDoDirectIO) {
    return directWrite(ui64Offset, uiLength, pvData, nullptr, puiBytesWritten);
  }
  return lowLevelWrite(ui64Offset, uiLength, pvData, nullptr, puiBytesWritten);
}

RCODE F_FileHdl::write(TKUINT64 ui64Offset, TKUINT uiLength, IF_IOBuffer *pIOBuffer) {
  if (m_bDoDirectIO) {
    return directWrite(ui64Offset, uiLength, nullptr, pIOBuffer, nullptr);
  }
  pIOBuffer->setPending();
  // Passes the bare pointer and not the buffer object, so lowLevelWrite leaves the buffer's state
  // alone. It is marked and completed once, here, with the final result, including
  // TK_ERR_DISK_FULL for a short write.
  const RCODE rc = lowLevelWrite(ui64Offset, uiLength, pIOBuffer->getBufferPtr(), nullptr, nullptr);
  pIOBuffer->notifyComplete(rc);
  return rc;
}

// Asks the system each time, so growth through another handle is seen.
RCODE F_FileHdl::size(TKUINT64 *pui64Size) {
  struct stat64 st;
  if (gv_fileSysCalls.fstat(m_fd, &st) != 0) {
    return f_mapPlatformError(errno, TK_ERR_SIZE_FAILED);
  }
  *pui64Size = (TKUINT64)st.st_size;
  return TK_OK;
}

// Changes just the remembered position, as the transfers pass their offsets explicitly. A position
// beyond the end of the file is accepted.
RCODE F_FileHdl::seek(TKUINT64 ui64Offset, TKINT iWhence, TKUINT64 *pui64NewOffset) {
  RCODE rc;
  switch (iWhence) {
  case 0:
    m_ui64CurrentPos = ui64Offset;
    break;
  case 1:
    // Unsigned addition wraps, so a negative distance converted to 64 bits moves back: 100 plus
    // the converted -10 gives 90.
    m_ui64CurrentPos += ui64Offset;
    break;
  case 2: {
    TKUINT64 ui64Size;
    if (RC_BAD(rc = size(&ui64Size))) {
      return rc;
    }
    m_ui64CurrentPos = ui64Size;
    break;
  }
  default:
    return TK_ERR_UNSUPPORTED;
  }
  if (pui64NewOffset) {
    *pui64NewOffset = m_ui64CurrentPos;
  }
  return TK_OK;
}

RCODE F_FileHdl::tell(TKUINT64 *pui64Offset) {
  *pui64Offset = m_ui64CurrentPos;
  return TK_OK;
}

// Writes the range in pieces of at most uiBufSize, which must not exceed the zero buffer. With 256
// KiB, a range of 600 KiB goes out as 256, 256 and 88 KiB. The current position stays as it is.
RCODE F_FileHdl::writeZeros(TKUINT64 ui64From, TKUINT64 ui64To, const TKBYTE *pucZeros,
                            TKUINT uiBufSize) {
  while (ui64From < ui64To) {
    const TKUINT64 ui64Left = ui64To - ui64From;
    const TKUINT uiPiece = ui64Left < uiBufSize ? (TKUINT)ui64Left : uiBufSize;
    ssize_t iWritten;
    do {
      iWritten = gv_fileSysCalls.pwrite(m_fd, pucZeros, uiPiece, (off64_t)ui64From);
    } while (iWritten < 0 && errno == EINTR);
    if (iWritten < 0) {
      return mapWriteError(errno);
    }
    if ((TKUINT)iWritten < uiPiece) {
      return TK_ERR_DISK_FULL;
    }
    ui64From += uiPiece;
  }
  return TK_OK;
}

// Grows the file and leaves a larger or equal one alone. ftruncate alone would leave a hole
// without disk blocks, so a later write could still run out of space; writing the zeros claims the
// blocks now.
RCODE F_FileHdl::extendFile(TKUINT64 ui64FileSize) {
  RCODE rc;
  TKUINT64 ui64CurrSize;

  if (RC_BAD(rc = size(&ui64CurrSize))) {
    return rc;
  }
  if (ui64FileSize <= ui64CurrSize) {
    return TK_OK;
  }
  if (gv_fileSysCalls.ftruncate(m_fd, (off64_t)ui64FileSize) != 0) {
    return mapWriteError(errno);
  }
  if (RC_OK(rc = writeZeros(ui64CurrSize, ui64FileSize, gv_zeroBuf, kZeroBufSize))) {
    // A direct handle's flush does nothing without this mark, and the new size still has to be
    // synced.
    m_bFlushRequired = true;
  }
  return rc;
}

// The counterpart of extendFile: it shrinks and never grows. The current position is not pulled
// back to the new end.
RCODE F_FileHdl::truncateFile(TKUINT64 ui64FileSize) {
  RCODE rc;
  TKUINT64 ui64CurrSize;

  if (RC_BAD(rc = size(&ui64CurrSize))) {
    return rc;
  }
  if (ui64FileSize < ui64CurrSize) {
    if (gv_fileSysCalls.ftruncate(m_fd, (off64_t)ui64FileSize) != 0) {
      return f_mapPlatformError(errno, TK_ERR_TRUNCATE_FAILED);
    }
    m_bFlushRequired = true;
  }
  return TK_OK;
}

RCODE F_FileHdl::flush(void) {
  // Handles without direct I/O sync on each flush. A direct handle skips the sync unless
  // something, such as a size change, has set the mark.
  if (!m_bDoDirectIO || m_bFlushRequired) {
    if (gv_fileSysCalls.fdatasync(m_fd) != 0) {
      // The mark stays: what was not synced is still owed, so the next
      // flush syncs again instead of reporting success unsynced. A full
      // device is reported as writes report it, for callers that key their
      // disk-full handling on it.
      const int iErr = errno;
      if (iErr == ENOSPC || iErr == EDQUOT) {
        return TK_ERR_DISK_FULL;
      }
      return f_mapPlatformError(iErr, TK_ERR_FLUSH_FAILED);
    }
  }
  m_bFlushRequired = false;
  return TK_OK;
}

// Starts writing dirty pages to the device early so that a later flush has less to wait for. It
// promises no durability, so its result is ignored and flush is still needed. The length check
// matters because sync_file_range takes 0 as "to the end of the file".
void F_FileHdl::startWriteBack(TKUINT64 ui64Offset, TKUINT64 ui64Length) {
  if (m_fd != -1 && m_bSyncOnFlush && !m_bDoDirectIO && ui64Length) {
    (void)sync_file_range(m_fd, static_cast<off64_t>(ui64Offset), static_cast<off64_t>(ui64Length),
                          SYNC_FILE_RANGE_WRITE);
  }
}

// A read-only handle takes a shared lock, so several of them can hold it together, while a
// writable handle's lock excludes all others.
RCODE F_FileHdl::lock(void) {
  // A read-only descriptor cannot hold a write lock.
  if (setByteZeroLock(m_fd, m_bOpenedReadOnly ? F_RDLCK : F_WRLCK) != 0) {
    return TK_ERR_LOCK_FAILED;
  }
  return TK_OK;
}

RCODE F_FileHdl::unlock(void) {
  if (setByteZeroLock(m_fd, F_UNLCK) != 0) {
    return TK_ERR_UNLOCK_FAILED;
  }
  return TK_OK;
}
