// The file layer's classes (internal to the toolkit). The public manual of
// every operation is umbo/files/file.h; this header adds what the rest of the
// toolkit (handle cache, super file handle, multi-file handles, streams)
// builds on: the concrete classes, the raw and direct transfers and the
// directory find functions.
#ifndef UMBO_FILES_FILE_IMP_H
#define UMBO_FILES_FILE_IMP_H

#include <dirent.h>
#include <sys/stat.h>

#include "umbo/base/sync.h"
#include "umbo/files/file.h"

#define TK_PATH_BUF_SIZE 256
#define TK_SECTOR_SIZE 512
#define TK_BOUNCE_BUF_SIZE 65536

// True when the string would not fit a 256-byte path buffer.
inline bool f_pathTooLong(const char *pszPath) {
  for (TKUINT uiLoop = 0; uiLoop < TK_PATH_BUF_SIZE; uiLoop++) {
    if (!pszPath[uiLoop]) {
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// F_FileHdl
// ---------------------------------------------------------------------------

class F_FileAsyncClient;

class F_FileHdl : public IF_FileHdl {
public:
  F_FileHdl();
  virtual ~F_FileHdl();

  // IF_FileHdl
  RCODE flush(void) override;
  void startWriteBack(TKUINT64 ui64Offset, TKUINT64 ui64Length) override;
  RCODE read(TKUINT64 ui64Offset, TKUINT uiLength, void *pvBuffer, TKUINT *puiBytesRead) override;
  RCODE read(TKUINT64 ui64Offset, TKUINT uiLength, IF_IOBuffer *pIOBuffer) override;
  RCODE write(TKUINT64 ui64Offset, TKUINT uiLength, const void *pvData,
              TKUINT *puiBytesWritten) override;
  RCODE write(TKUINT64 ui64Offset, TKUINT uiLength, IF_IOBuffer *pIOBuffer) override;
  RCODE seek(TKUINT64 ui64Offset, TKINT iWhence, TKUINT64 *pui64NewOffset) override;
  RCODE size(TKUINT64 *pui64Size) override;
  RCODE tell(TKUINT64 *pui64Offset) override;
  RCODE extendFile(TKUINT64 ui64FileSize) override;
  RCODE truncateFile(TKUINT64 ui64FileSize) override;
  RCODE closeFile(void) override;
  bool canDoAsync(void) override { return m_bCanDoAsync; }
  bool canDoDirectIO(void) override { return m_bDoDirectIO; }
  void setExtendSize(TKUINT64 ui64ExtendSize) override { m_ui64ExtendSize = ui64ExtendSize; }
  void setMaxAutoExtendSize(TKUINT64 ui64MaxAutoExtendSize) override {
    m_ui64MaxAutoExtendSize = ui64MaxAutoExtendSize;
  }
  TKUINT getSectorSize(void) override { return (TKUINT)m_ui64SectorSize; }
  bool isReadOnly(void) override { return m_bOpenedReadOnly; }
  bool isOpen(void) override { return m_bFileOpened; }
  RCODE lock(void) override;
  RCODE unlock(void) override;

  // Opening. A handle that is already open refuses with TK_ERR_ILLEGAL_OP.
  RCODE createFile(const char *pszFileName, TKUINT uiIoFlags);
  RCODE createUniqueFile(char *pszDirName, const char *pszFileExtension, TKUINT uiIoFlags);
  RCODE openFile(const char *pszFileName, TKUINT uiIoFlags);
  RCODE openOrCreate(const char *pszFileName, TKUINT uiAccess, bool bCreateFlag);

  // Raw transfers: one pread/pwrite at the offset, no alignment handling. A
  // given I/O buffer is marked pending and completed with the transfer's
  // status (before the short-transfer check).
  RCODE lowLevelRead(TKUINT64 ui64ReadOffset, TKUINT uiBytesToRead, void *pvBuffer,
                     IF_IOBuffer *pIOBuffer, TKUINT *puiBytesRead);
  RCODE lowLevelWrite(TKUINT64 ui64WriteOffset, TKUINT uiBytesToWrite, const void *pvBuffer,
                      IF_IOBuffer *pIOBuffer, TKUINT *puiBytesWritten);

  // Sector-aligned transfers for direct-I/O handles: misaligned requests go
  // through the handle's bounce buffer (TK_ERR_MISALIGNED_IO with
  // TK_OPEN_ALIGNED_ONLY). Transfers on one handle must not overlap.
  RCODE directRead(TKUINT64 ui64ReadOffset, TKUINT uiBytesToRead, void *pvBuffer,
                   IF_IOBuffer *pIOBuffer, TKUINT *puiBytesRead);
  RCODE directWrite(TKUINT64 ui64WriteOffset, TKUINT uiBytesToWrite, const void *pvBuffer,
                    IF_IOBuffer *pIOBuffer, TKUINT *puiBytesWritten);

  // How much to grow the file before writing length bytes at the offset.
  RCODE getPreWriteExtendSize(TKUINT64 ui64WriteOffset, TKUINT uiBytesToWrite,
                              TKUINT64 *pui64CurrFileSize, TKUINT64 *pui64BytesToExtend);

  // The path the handle was opened with (null when closed).
  const char *getPath(void) const { return m_pszFileName; }

  // An asynchronous client for one transfer of this handle, taken from the
  // process-wide pool or made anew; it holds a reference on the handle
  // until the transfer completes. TK_ERR_MEM.
  RCODE allocFileAsyncClient(F_FileAsyncClient **ppAsyncClient);

  // The asynchronous path of the raw transfers: submits the transfer with a
  // client, falls back to a synchronous one when the system has no room
  // (EAGAIN, ENOSYS), and returns at once when a buffer carries the
  // completion, else waits for it.
  RCODE asyncTransfer(bool bWrite, TKUINT64 ui64Offset, TKUINT uiLength, void *pvBuffer,
                      IF_IOBuffer *pIOBuffer, TKUINT *puiBytesDone);

  // The pool of idle asynchronous clients (at most 32), guarded by its own
  // mutex; see f_initAsyncClientPool.
  static F_MUTEX m_hAsyncListMutex;
  static F_FileAsyncClient *m_pFirstAvailAsync;
  static TKUINT m_uiAvailAsyncCount;

protected:
  void initCommonData(void);
  void freeCommonData(void);
  // The bounce buffer of misaligned direct transfers, made at its first
  // use (most handles never do one). TK_ERR_MEM.
  RCODE needBounceBuffer(void);

  char *m_pszFileName;
  TKUINT64 m_ui64SectorSize;
  TKUINT64 m_ui64NotOnSectorBoundMask;
  TKUINT64 m_ui64GetSectorBoundMask;
  TKUINT64 m_ui64ExtendSize;
  TKUINT64 m_ui64MaxAutoExtendSize;
  TKBYTE *m_pucAlignedBuff;
  TKUINT64 m_ui64AlignedBuffSize;
  TKUINT64 m_ui64CurrentPos;
  bool m_bFileOpened;
  bool m_bDeleteOnRelease;
  bool m_bOpenedReadOnly;
  bool m_bDoDirectIO;
  bool m_bCanDoAsync;
  bool m_bRequireAlignedIO;
  TKINT32 m_numAsyncPending;
  int m_fd;
  bool m_bFlushRequired;
  bool m_bSyncOnFlush; // opened without O_DSYNC: writes wait in the page cache

private:
  friend class F_FileAsyncClient;

  RCODE writeZeros(TKUINT64 ui64From, TKUINT64 ui64To, const TKBYTE *pucZeros, TKUINT uiBufSize);
};

// ---------------------------------------------------------------------------
// Directory find functions
// ---------------------------------------------------------------------------

// Attribute mask bits and attribute bytes of an entry.
#define F_IO_FA_NORMAL 0x01 // readable and writable
#define F_IO_FA_RDONLY 0x02 // readable only
#define F_IO_FA_HIDDEN 0x02 // accepted in masks, no effect
#define F_IO_FA_DIRECTORY 0x20

struct F_IO_FIND_DATA {
  TKUINT uiMask;
  struct stat64 FileStat;
  char name[TK_PATH_BUF_SIZE];
  char search_path[TK_PATH_BUF_SIZE];
  char full_path[TK_PATH_BUF_SIZE];
  char dirpath[TK_PATH_BUF_SIZE];
  DIR *pDir;
};

RCODE f_fileFindFirst(const char *pszSearchPath, TKUINT uiSearchAttrib, F_IO_FIND_DATA *pFindData,
                      char *pszFoundPath, TKUINT *puiFoundAttrib);
RCODE f_fileFindNext(F_IO_FIND_DATA *pFindData, char *pszFoundPath, TKUINT *puiFoundAttrib);
void f_fileFindClose(F_IO_FIND_DATA *pFindData);

// ---------------------------------------------------------------------------
// F_DirHdl
// ---------------------------------------------------------------------------

class F_DirHdl : public IF_DirHdl {
public:
  F_DirHdl();
  virtual ~F_DirHdl();

  RCODE next(void) override;
  const char *currentItemName(void) override;
  void currentItemPath(char *pszPath) override;
  TKUINT64 currentItemSize(void) override;
  bool currentItemIsDir(void) override;

  RCODE openDir(const char *pszDirName, const char *pszPattern);
  RCODE createDir(const char *pszDirName);
  RCODE removeDir(const char *pszDirName);

private:
  char m_szDirectoryPath[TK_PATH_BUF_SIZE];
  char m_szPattern[TK_PATH_BUF_SIZE];
  RCODE m_rc;
  bool m_bFirstTime;
  bool m_bFindOpen;
  TKUINT m_uiAttrib;
  F_IO_FIND_DATA m_FindData;
  char m_szFileName[TK_PATH_BUF_SIZE];
};

// ---------------------------------------------------------------------------
// F_FileSystem
// ---------------------------------------------------------------------------

class F_FileSystem : public IF_FileSystem {
public:
  F_FileSystem() : m_bCanDoAsync(false) {}
  virtual ~F_FileSystem() {}

  // Sets the asynchronous flag; cannot fail.
  RCODE setup(void);

  RCODE createFile(const char *pszFileName, TKUINT uiIoFlags, IF_FileHdl **ppFile) override;
  RCODE createUniqueFile(char *pszPath, const char *pszFileExtension, TKUINT uiIoFlags,
                         IF_FileHdl **ppFile) override;
  RCODE createLockFile(const char *pszPath, IF_FileHdl **ppLockFileHdl) override;
  RCODE openFile(const char *pszFileName, TKUINT uiIoFlags, IF_FileHdl **ppFile) override;
  RCODE openDir(const char *pszDirName, const char *pszPattern, IF_DirHdl **ppDir) override;
  RCODE createDir(const char *pszDirName) override;
  RCODE removeDir(const char *pszDirName, bool bClear) override;
  RCODE doesFileExist(const char *pszFileName) override;
  bool isDir(const char *pszFileName) override;
  RCODE getFileTimeStamp(const char *pszFileName, TKUINT64 *pui64TimeStamp) override;
  RCODE getFileSize(const char *pszFileName, TKUINT64 *pui64FileSize) override;
  RCODE deleteFile(const char *pszFileName) override;
  RCODE deleteMultiFileStream(const char *pszDirectory, const char *pszBaseName) override;
  RCODE copyFile(const char *pszSrcFileName, const char *pszDestFileName, bool bOverwrite,
                 TKUINT64 *pui64BytesCopied) override;
  RCODE copyPartialFile(IF_FileHdl *pSrcFileHdl, TKUINT64 ui64SrcOffset, TKUINT64 ui64SrcSize,
                        IF_FileHdl *pDestFileHdl, TKUINT64 ui64DestOffset,
                        TKUINT64 *pui64BytesCopied) override;
  RCODE renameFile(const char *pszFileName, const char *pszNewFileName) override;
  RCODE setReadOnly(const char *pszFileName, bool bReadOnly) override;
  RCODE getSectorSize(const char *pszFileName, TKUINT *puiSectorSize) override;
  void pathCreateUniqueName(TKUINT64 *pui64Count, char *pszFileName, const char *pszFileExt,
                            TKBYTE *pHighChars, bool bModext) override;
  RCODE pathParse(const char *pszPath, char *pszServer, char *pszVolume, char *pszDirPath,
                  char *pszFileName) override;
  RCODE pathReduce(const char *pszPath, char *pszDir, char *pszPathComponent) override;
  RCODE pathAppend(char *pszPath, const char *pszPathComponent) override;
  RCODE pathToStorageString(const char *pszPath, char *pszString) override;
  bool doesFileMatch(const char *pszFileName, const char *pszTemplate) override;
  bool canDoAsync(void) override { return m_bCanDoAsync; }
  RCODE allocIOBuffer(TKUINT uiMinSize, IF_IOBuffer **ppIOBuffer) override;
  RCODE allocFileHandleCache(TKUINT uiMaxCachedFiles, TKUINT uiIdleTimeoutSecs,
                             IF_FileHdlCache **ppFileHdlCache) override;
  RCODE syncDir(const char *pszDirName) override;

private:
  bool m_bCanDoAsync;
};

// Shared by the file system object, file handles and directory handles, so
// that none of them needs the process's file system object.
RCODE f_pathReduceImp(const char *pszPath, char *pszDir, char *pszPathComponent);
RCODE f_pathAppendImp(char *pszPath, const char *pszPathComponent);
bool f_doesFileMatchImp(const char *pszFileName, const char *pszTemplate);
void f_pathCreateUniqueNameImp(TKUINT64 *pui64Count, char *pszFileName, const char *pszFileExt,
                               bool bModext);
RCODE f_createDirImp(const char *pszDirName);
RCODE f_syncDirImp(const char *pszDirName);
RCODE f_deleteFileImp(const char *pszFileName);

#endif // UMBO_FILES_FILE_IMP_H
