// UMBO files: the file system object, file handles, directory scans, direct
// I/O and the Linux helpers of the file layer.
//
// Paths are Linux paths with '/' as separator, NUL-terminated, and travel in
// 256-byte buffers: every operation that takes a path refuses one of 256
// bytes or more with TK_ERR_PATH_TOO_LONG (0xC20B) before copying anything,
// and every path output is a caller buffer of 256 bytes. Operating-system
// errors become toolkit statuses through f_mapPlatformError with the default
// named for each operation; nothing here logs.
//
// Ownership: every creator hands out one reference; the caller releases it.
// Threading: the file system object has no state of its own and may be used
// from any thread. A file handle or directory handle is used by one thread at
// a time; its reference count is atomic so that completion of a transfer may
// release it from another thread.
#ifndef UMBO_FILES_FILE_H
#define UMBO_FILES_FILE_H

#include "umbo/base/base.h"

// ---------------------------------------------------------------------------
// Open and create flags (one 32-bit word)
// ---------------------------------------------------------------------------

// Opened without O_RDWR; every other handle is read-write.
inline constexpr TKUINT TK_OPEN_READ_ONLY = 0x0001;
// Read-write (also what leaving TK_OPEN_READ_ONLY clear gives).
inline constexpr TKUINT TK_OPEN_READ_WRITE = 0x0002;
// On create: fail when the file exists (O_EXCL) instead of truncating it.
inline constexpr TKUINT TK_OPEN_EXCLUSIVE = 0x0004;
// When the path's directory is missing, create it (with its parents) once
// and try again.
inline constexpr TKUINT TK_OPEN_MAKE_DIRS = 0x0008;
// No effect; lock files pass it.
inline constexpr TKUINT TK_OPEN_EXCLUSIVE_USE = 0x0010;
// No effect; the engine and the copy helpers pass it.
inline constexpr TKUINT TK_OPEN_SHARED_USE = 0x0040;
// Direct I/O (O_DIRECT) where the kernel and file system take it; see
// IF_FileHdl::canDoDirectIO.
inline constexpr TKUINT TK_OPEN_DIRECT = 0x0080;
// The file is deleted when the handle is closed.
inline constexpr TKUINT TK_OPEN_DELETE_ON_CLOSE = 0x0100;
// With direct I/O, misaligned transfers fail with TK_ERR_MISALIGNED_IO
// instead of going through the handle's bounce buffer.
inline constexpr TKUINT TK_OPEN_ALIGNED_ONLY = 0x0200;
// On create: once the file is made, the directory that holds it is synced
// (see IF_FileSystem::syncDir), so that the new name survives a power cut
// before anything that refers to it is written. A failed sync fails the
// create with the sync's status; the file is then closed and left in place.
inline constexpr TKUINT TK_OPEN_SYNC_DIR = 0x0400;
// Without O_DSYNC: a completed write may still sit in the page cache, and
// only flush makes what was written durable (one device wait for any number
// of writes). For files whose writers always flush before they rely on the
// data, such as the roll-forward log.
inline constexpr TKUINT TK_OPEN_SYNC_ON_FLUSH = 0x0800;

// An offset of all bits set means "the handle's current position".
inline constexpr TKUINT64 TK_IO_CURRENT_POS = ~(TKUINT64)0;

class IF_IOBuffer;
class IF_AsyncClient;
class IF_FileHdl;
class IF_DirHdl;
class IF_FileHdlCache;

// ---------------------------------------------------------------------------
// IF_IOBuffer: page-aligned memory with a completion state. Writes that may
// complete later, and direct reads into caller buffers, go through it. The
// buffers themselves and their managers are made elsewhere in the toolkit.
// ---------------------------------------------------------------------------

typedef void (*F_BUFFER_COMPLETION_FUNC)(IF_IOBuffer *pIOBuffer, void *pvData);

class IF_IOBuffer : public virtual F_Object {
public:
  // The page-aligned memory and its size in bytes.
  virtual TKBYTE *getBufferPtr(void) = 0;
  virtual TKUINT getBufferSize(void) = 0;

  // A function called once, with the buffer and the argument, when the
  // transfer completes; forgotten after the call.
  virtual void setCompletionCallback(F_BUFFER_COMPLETION_FUNC fnCompletion, void *pvData) = 0;

  // Caller pointers carried with the buffer. addCallbackData returns
  // TK_ERR_MEM when the list cannot grow (the list is then unchanged);
  // getCallbackData returns null for an index at or past the count.
  virtual RCODE addCallbackData(void *pvData) = 0;
  virtual void *getCallbackData(TKUINT uiIndex) = 0;
  virtual TKUINT getCallbackDataCount(void) = 0;

  // The asynchronous client carrying the transfer (one reference kept).
  virtual void setAsyncClient(IF_AsyncClient *pAsyncClient) = 0;

  // Ends the transfer with a status: clears pending, sets complete, runs
  // the callback.
  virtual void notifyComplete(RCODE rc) = 0;
  virtual void setPending(void) = 0;
  virtual void clearPending(void) = 0;
  virtual bool isPending(void) = 0;
  virtual bool isComplete(void) = 0;

  // Waits for an asynchronous transfer; 0 at once when there is none.
  virtual RCODE waitToComplete(void) = 0;
  virtual RCODE getCompletionCode(void) = 0;

  // Milliseconds from setPending to completion.
  virtual TKUINT getElapsedTime(void) = 0;

  virtual ~IF_IOBuffer() {}
};

// ---------------------------------------------------------------------------
// IF_FileHdl: a handle on one open file.
//
// Offsets are bytes from the start of the file; TK_IO_CURRENT_POS means the
// handle's current position, and every other offset becomes the current
// position before the transfer. Every transfer advances the position by the
// bytes it moved (a direct write leaves it at the end of the last 512-byte
// sector it wrote). Byte-count outputs may be null.
//
// Files are opened with O_DSYNC: a completed write is on disk, unless
// opened with TK_OPEN_SYNC_ON_FLUSH.
// ---------------------------------------------------------------------------

class IF_FileHdl : public virtual F_Object {
public:
  // fdatasync, unless the handle does direct I/O and its size has not
  // changed since the last flush. A failed sync leaves the size change
  // owed, so the next flush syncs again. TK_ERR_DISK_FULL for a full
  // device or quota (ENOSPC, EDQUOT), as writes report it; otherwise
  // TK_ERR_FLUSH_FAILED (mapped).
  virtual RCODE flush(void) = 0;

  // Starts the device writing what earlier writes left in the page cache
  // for the range, without waiting: a later flush then waits only for what
  // came after. A hint: nothing is reported, nothing is durable before a
  // flush, and handles that write through (O_DSYNC, direct I/O) ignore it.
  virtual void startWriteBack(TKUINT64 ui64Offset, TKUINT64 ui64Length) = 0;

  // Reads length bytes into the buffer. A short read returns
  // TK_ERR_FILE_EOF with the bytes that arrived counted; failures map with
  // the default TK_ERR_READ_FAILED and count 0.
  virtual RCODE read(TKUINT64 ui64Offset, TKUINT uiLength, void *pvBuffer,
                     TKUINT *puiBytesRead) = 0;

  // Reads into an I/O buffer's memory; direct-I/O handles only: any other
  // handle refuses with TK_ERR_ILLEGAL_OP and leaves the buffer untouched.
  // On an asynchronous handle an aligned read returns 0 once submitted; its
  // outcome reaches the buffer when a thread waits for it
  // (IF_IOBuffer::waitToComplete).
  virtual RCODE read(TKUINT64 ui64Offset, TKUINT uiLength, IF_IOBuffer *pIOBuffer) = 0;

  // Writes length bytes. A short write gives TK_ERR_DISK_FULL; a full file
  // system or quota (ENOSPC, EDQUOT) and EIO give TK_ERR_DISK_FULL; other
  // failures map with the default TK_ERR_WRITE_FAILED.
  virtual RCODE write(TKUINT64 ui64Offset, TKUINT uiLength, const void *pvData,
                      TKUINT *puiBytesWritten) = 0;

  // Writes an I/O buffer's memory; the buffer is marked pending and then
  // completed with the write's status. On an asynchronous handle an aligned
  // write returns 0 once submitted (a refused submission is returned and
  // completes the buffer at once); its outcome reaches the buffer when a
  // thread waits for it (IF_IOBuffer::waitToComplete), and the buffer stays
  // alive until then.
  virtual RCODE write(TKUINT64 ui64Offset, TKUINT uiLength, IF_IOBuffer *pIOBuffer) = 0;

  // whence 0: the offset; 1: the position plus the offset; 2: the file's
  // size (the offset is ignored; a size failure is returned); any other
  // whence: TK_ERR_UNSUPPORTED. The new position is stored when asked.
  virtual RCODE seek(TKUINT64 ui64Offset, TKINT iWhence, TKUINT64 *pui64NewOffset) = 0;

  // The file's size (TK_ERR_SIZE_FAILED, mapped).
  virtual RCODE size(TKUINT64 *pui64Size) = 0;

  // The current position; always 0.
  virtual RCODE tell(TKUINT64 *pui64Offset) = 0;

  // Grows the file to the size, writing real zeros (never shrinks it); it
  // allocates nothing. Write failures as for write; a failure may leave the
  // file longer, its new part unwritten.
  virtual RCODE extendFile(TKUINT64 ui64FileSize) = 0;

  // Shrinks the file to the size (never grows it). TK_ERR_TRUNCATE_FAILED
  // (mapped).
  virtual RCODE truncateFile(TKUINT64 ui64FileSize) = 0;

  // Closes the file (deleting it when it was opened delete-on-close; that
  // status is not reported). Always 0; the handle can be opened again.
  virtual RCODE closeFile(void) = 0;

  // Whether transfers may be submitted asynchronously (with direct I/O).
  virtual bool canDoAsync(void) = 0;

  // Whether the file is open with O_DIRECT. False when TK_OPEN_DIRECT was
  // not asked, the kernel is 2.6.4 or older, the file system refused
  // O_DIRECT, or its direct-I/O offset alignment is above 512 bytes.
  virtual bool canDoDirectIO(void) = 0;

  // Direct-I/O handles only: before a write that passes the end of the
  // file, grow the file by up to this many bytes (0, the default: never),
  // but never past the maximum auto-extend size (default 0).
  virtual void setExtendSize(TKUINT64 ui64ExtendSize) = 0;
  virtual void setMaxAutoExtendSize(TKUINT64 ui64MaxAutoExtendSize) = 0;

  // 512 once open.
  virtual TKUINT getSectorSize(void) = 0;
  virtual bool isReadOnly(void) = 0;
  virtual bool isOpen(void) = 0;

  // A non-blocking write lock on byte 0 (length 1) that belongs to this
  // handle: another handle, in this process or another, is refused, and
  // closing other descriptors of the file does not drop it. Kept until
  // unlock or close. A handle opened read-only takes a shared (read) lock
  // instead: it refuses the write locks of other handles and lets their
  // shared locks in. TK_ERR_LOCK_FAILED / TK_ERR_UNLOCK_FAILED.
  virtual RCODE lock(void) = 0;
  virtual RCODE unlock(void) = 0;

  virtual ~IF_FileHdl() {}
};

// ---------------------------------------------------------------------------
// IF_DirHdl: a scan over the entries of one directory that match a pattern
// (see IF_FileSystem::doesFileMatch). Names starting with '.' are never
// returned; entries come in directory order; a symbolic link is reported as
// what it points to, a dangling one as the link itself; an entry that
// vanishes during the scan is skipped.
// ---------------------------------------------------------------------------

class IF_DirHdl : public F_Object {
public:
  // Steps to the next matching entry. The end is TK_ERR_NO_MORE_FILES; a
  // missing directory gives TK_ERR_PATH_NOT_FOUND; other failures map with
  // the default TK_ERR_READ_FAILED. Once a status is returned, every later
  // call returns it again.
  virtual RCODE next(void) = 0;

  // The current entry's name, or null once the scan has ended.
  virtual const char *currentItemName(void) = 0;

  // Writes the directory joined with the current name into a 256-byte
  // buffer; writes nothing once the scan has ended.
  virtual void currentItemPath(char *pszPath) = 0;

  // The current entry's size, 0 once the scan has ended.
  virtual TKUINT64 currentItemSize(void) = 0;
  virtual bool currentItemIsDir(void) = 0;
};

// ---------------------------------------------------------------------------
// IF_FileSystem: the factory for handles and the whole-file operations.
// ---------------------------------------------------------------------------

class IF_FileSystem : public F_Object {
public:
  // Creates (truncating, or with TK_OPEN_EXCLUSIVE failing when it exists:
  // TK_ERR_ACCESS_DENIED) and opens a file; mode 0600. Open failures map
  // with the default TK_ERR_OPEN_FAILED, except that no room on the device
  // (ENOSPC, EDQUOT) is TK_ERR_DISK_FULL as for writes; TK_ERR_MEM.
  virtual RCODE createFile(const char *pszFileName, TKUINT uiIoFlags, IF_FileHdl **ppFile) = 0;

  // Creates a file with a new unique name (see pathCreateUniqueName) in the
  // directory held by the 256-byte buffer ("./" when null or empty), with
  // the flags plus TK_OPEN_EXCLUSIVE. On success the buffer holds the full
  // path. TK_ERR_CREATE_FAILED after 11 names failed.
  virtual RCODE createUniqueFile(char *pszPath, const char *pszFileExtension, TKUINT uiIoFlags,
                                 IF_FileHdl **ppFile) = 0;

  // Creates or opens the file and locks it (see IF_FileHdl::lock). A file
  // locked by another handle, or any failure, gives TK_ERR_ACCESS_DENIED,
  // except that a step that ran out of memory gives TK_ERR_MEM.
  virtual RCODE createLockFile(const char *pszPath, IF_FileHdl **ppLockFileHdl) = 0;

  // Opens an existing file: a missing one gives TK_ERR_PATH_NOT_FOUND.
  virtual RCODE openFile(const char *pszFileName, TKUINT uiIoFlags, IF_FileHdl **ppFile) = 0;

  // Starts a scan of a directory (pattern null: every entry). Nothing is
  // read until the first next(). A pattern of 256 characters or more gives
  // TK_ERR_MEM.
  virtual RCODE openDir(const char *pszDirName, const char *pszPattern, IF_DirHdl **ppDir) = 0;

  // Creates the directory and its missing parents (mode 0777 before the
  // umask). An existing directory, or a parent that is not a directory,
  // gives TK_ERR_ACCESS_DENIED; other failures map with the default
  // TK_ERR_MKDIR_FAILED.
  virtual RCODE createDir(const char *pszDirName) = 0;

  // Removes an empty directory, or with the clear flag the directory and
  // everything below it (symbolic links are removed, not followed).
  // TK_ERR_DELETE_FAILED (mapped).
  virtual RCODE removeDir(const char *pszDirName, bool bClear) = 0;

  // 0 when the path exists; TK_ERR_PATH_NOT_FOUND when it does not;
  // TK_ERR_EXIST_CHECK_FAILED (mapped) otherwise.
  virtual RCODE doesFileExist(const char *pszFileName) = 0;

  // True when the path exists and is a directory.
  virtual bool isDir(const char *pszFileName) = 0;

  // Modification time in seconds since 1970; TK_ERR_STAT_FAILED (mapped).
  virtual RCODE getFileTimeStamp(const char *pszFileName, TKUINT64 *pui64TimeStamp) = 0;

  // The size of a file (opened read-only for the purpose).
  virtual RCODE getFileSize(const char *pszFileName, TKUINT64 *pui64FileSize) = 0;

  // Deletes a file. A directory gives TK_ERR_ACCESS_DENIED; stat failures
  // map with the default TK_ERR_STAT_FAILED, unlink failures with
  // TK_ERR_DELETE_FAILED.
  virtual RCODE deleteFile(const char *pszFileName) = 0;

  // Deletes every file of a multi-file stream (see AmbRemoveMultiFileStream
  // in umbo/files/streams.h); a null directory or base name gives
  // TK_ERR_INVALID_PARM.
  virtual RCODE deleteMultiFileStream(const char *pszDirectory, const char *pszBaseName) = 0;

  // Copies a file. An existing destination without the overwrite flag, or
  // one that appears during the copy, gives TK_ERR_ACCESS_DENIED and is
  // left untouched; with the flag it is deleted first. On failure the
  // count is 0 and a destination made by this call is deleted.
  virtual RCODE copyFile(const char *pszSrcFileName, const char *pszDestFileName, bool bOverwrite,
                         TKUINT64 *pui64BytesCopied) = 0;

  // Copies length bytes between two open handles through a 64 KiB buffer,
  // leaving both positioned behind the bytes moved. A failed read gives
  // TK_ERR_COPY_FAILED, a short read TK_ERR_FILE_EOF, a full disk
  // TK_ERR_DISK_FULL (bytes written counted), another write failure
  // TK_ERR_COPY_FAILED.
  virtual RCODE copyPartialFile(IF_FileHdl *pSrcFileHdl, TKUINT64 ui64SrcOffset,
                                TKUINT64 ui64SrcSize, IF_FileHdl *pDestFileHdl,
                                TKUINT64 ui64DestOffset, TKUINT64 *pui64BytesCopied) = 0;

  // Renames a file or directory, never replacing an existing destination
  // (TK_ERR_RENAME_FAILED, also for a missing source). Across file systems
  // a file is copied and the source deleted (TK_ERR_COPY_FAILED when the
  // copy fails); a directory gives TK_ERR_CREATE_FAILED. Other failures map
  // with the default TK_ERR_RENAME_ERROR.
  virtual RCODE renameFile(const char *pszFileName, const char *pszNewFileName) = 0;

  // Clears (read-only) or sets (writable) the owner-write bit.
  // TK_ERR_FAILURE on any failure.
  virtual RCODE setReadOnly(const char *pszFileName, bool bReadOnly) = 0;

  // Always 512 and 0.
  virtual RCODE getSectorSize(const char *pszFileName, TKUINT *puiSectorSize) = 0;

  // Makes a 12-character name (and NUL) into a 13-byte buffer from the
  // clock and the counter, which the call advances: two lower-case hex
  // digits of bits 24-31 of the seconds, six of the counter shifted right
  // by 5, '.', and three characters of the extension padded with '0'. With
  // the modify-extension flag the third extension character is a base-32
  // digit of the counter's low 5 bits. *pHighChars is scratch.
  virtual void pathCreateUniqueName(TKUINT64 *pui64Count, char *pszFileName, const char *pszFileExt,
                                    TKBYTE *pHighChars, bool bModext) = 0;

  // Splits a path into server, volume (with ':'), directory and file name;
  // any output (256-byte buffers) may be null. A leading pair of
  // backslashes, or a ':' anywhere, marks the server and volume form.
  virtual RCODE pathParse(const char *pszPath, char *pszServer, char *pszVolume, char *pszDirPath,
                          char *pszFileName) = 0;

  // Splits off the last component ("/a/b/" gives "/a" and "b"; "/a" gives
  // "/" and "a"; "a" gives "" and "a"). The name output may be null.
  // TK_ERR_INVALID_PARM for a null path or directory output;
  // TK_ERR_CANNOT_REDUCE_PATH for an empty path or one made of '/' only.
  virtual RCODE pathReduce(const char *pszPath, char *pszDir, char *pszPathComponent) = 0;

  // Joins a component to the path in its 256-byte buffer, adding a '/'
  // unless the path ends with one. A result that would not fit gives
  // TK_ERR_PATH_TOO_LONG and leaves the path unchanged.
  virtual RCODE pathAppend(char *pszPath, const char *pszPathComponent) = 0;

  // The absolute form of a path whose directory exists (the file itself
  // need not). TK_ERR_PATH_RESOLVE_FAILED (mapped); TK_ERR_PATH_TOO_LONG.
  virtual RCODE pathToStorageString(const char *pszPath, char *pszString) = 0;

  // Wild-card match: '?' is any one character, '*' any run (but a '*'
  // followed by more pattern needs at least one character); letters
  // compare without regard to case. An empty pattern matches everything.
  virtual bool doesFileMatch(const char *pszFileName, const char *pszTemplate) = 0;

  // True.
  virtual bool canDoAsync(void) = 0;

  // A stand-alone I/O buffer of uiMinSize bytes that belongs to no manager
  // (one reference for the caller; see umbo/files/iobuf.h). TK_ERR_MEM.
  virtual RCODE allocIOBuffer(TKUINT uiMinSize, IF_IOBuffer **ppIOBuffer) = 0;

  // A file handle cache keeping at most uiMaxCachedFiles idle handles, each
  // closed once idle for uiIdleTimeoutSecs seconds (see
  // umbo/files/filecache.h). TK_ERR_MEM, TK_ERR_INVALID_PARM for a maximum
  // of 0, the table mutex's creation status, or TK_ERR_THREAD_START when
  // its time-out thread cannot start (no thread manager).
  virtual RCODE allocFileHandleCache(TKUINT uiMaxCachedFiles, TKUINT uiIdleTimeoutSecs,
                                     IF_FileHdlCache **ppFileHdlCache) = 0;

  // Makes the entries of a directory durable (open it, fdatasync, close):
  // call it on the parent after creating or deleting a name that must
  // survive a power cut. An empty path means the working directory.
  // TK_ERR_INVALID_PARM for null; TK_ERR_PATH_TOO_LONG; a missing directory
  // gives TK_ERR_PATH_NOT_FOUND; other failures map with the default
  // TK_ERR_FLUSH_FAILED.
  virtual RCODE syncDir(const char *pszDirName) = 0;
};

// ---------------------------------------------------------------------------
// Creators and the process's file system
// ---------------------------------------------------------------------------

// A new file system object (one reference). TK_ERR_MEM.
RCODE f_allocFileSystem(IF_FileSystem **ppFileSystem);

// The process's file system: created by f_initFileSystem (toolkit start-up),
// released by f_freeFileSystem (toolkit shutdown); null outside that span.
// Neither call is thread-safe; start-up serialises them.
RCODE f_initFileSystem(void);
void f_freeFileSystem(void);

// The process's file system without a reference added.
IF_FileSystem *f_getFileSysPtr(void);

// The process's file system with a reference added (the caller releases it).
// Always 0; needs a started toolkit.
UMBO_API RCODE AmbGetFileSystem(IF_FileSystem **ppFileSystem);

// An unopened file handle (one reference). TK_ERR_MEM.
RCODE f_allocFileHdl(IF_FileHdl **ppFileHdl);

// An unopened directory handle (one reference). TK_ERR_MEM.
RCODE f_allocDirHdl(IF_DirHdl **ppDirHdl);

// ---------------------------------------------------------------------------
// Path and whole-file helpers (no file system object needed)
// ---------------------------------------------------------------------------

// IF_FileSystem::pathAppend and ::pathReduce.
RCODE f_pathAppend(char *pszPath, const char *pszPathComponent);
RCODE f_pathReduce(const char *pszSourcePath, char *pszDestPath, char *pszString);

// Appends the text (without its NUL) at the end of the file, creating the
// file when it is missing.
RCODE f_filecat(const char *pszPath, const char *pszText);

// Replaces the file with one holding the text (without its NUL).
RCODE f_filecpy(const char *pszPath, const char *pszText);

// Reads a whole file into a new NUL-terminated buffer that the caller frees
// with f_free. An empty file gives a null buffer and 0.
RCODE f_filetobuf(const char *pszPath, char **ppszBuffer);

// Renames only when the destination does not exist (atomically where the
// file system allows). An existing destination gives TK_ERR_RENAME_FAILED;
// other failures map with that default.
RCODE renameSafe(const char *pszSrcFile, const char *pszDestFile);

// Whether two paths name one file or directory: their storage forms
// (IF_FileSystem::pathToStorageString; a path whose directory does not
// resolve counts as written) are equal, or both exist (stat, following
// links) with the same device and inode. Null or empty paths name nothing.
// Case matters: /d/a and /d/A are two files on Linux file systems.
bool f_pathsNameSameFile(const char *pszPath1, const char *pszPath2);

// rmdir; TK_ERR_DELETE_FAILED (mapped).
RCODE removeEmptyDir(const char *pszDirName);

// Whether the path is a directory; TK_ERR_ACCESS_DENIED (mapped) when stat
// fails.
RCODE targetIsDir(const char *pszPath, bool *pbIsDir);

// ---------------------------------------------------------------------------
// Linux helpers
// ---------------------------------------------------------------------------

// The number of handles open through the file layer.
extern TKINT32 gv_openFiles;

// The kernel version, read from "/proc/version" once (0.0.0 when it cannot
// be read). Any output may be null.
extern TKUINT gv_uiLinuxMajorVer;
extern TKUINT gv_uiLinuxMinorVer;
extern TKUINT gv_uiLinuxRevision;
void f_getLinuxKernelVersion(TKUINT *puiMajor, TKUINT *puiMinor, TKUINT *puiRevision);
void f_setupLinuxKernelVersion(void);

// Parses the version behind "version " in a /proc/version text: major, then
// after '.' minor, then after '.' revision; missing parts are 0.
void f_parseLinuxKernelVersion(const char *pszText, TKUINT *puiMajor, TKUINT *puiMinor,
                               TKUINT *puiRevision);

// Reads at most 80 bytes of the named file and parses them; an unreadable
// file gives 0.0.0.
void f_readLinuxKernelVersion(const char *pszFile, TKUINT *puiMajor, TKUINT *puiMinor,
                              TKUINT *puiRevision);

// 0xFFFC0000 above kernel 2.3, else 0x7FF00000.
TKUINT64 f_getLinuxMaxFileSize(void);

// The block size of the file system holding the path's directory; 4096 when
// it cannot be read. The caller's string is not touched.
TKUINT f_getFSBlockSize(const char *pszFileName);

// The working directory into a 256-byte buffer (empty on failure);
// TK_ERR_PATH_NOT_FOUND (mapped).
RCODE f_getcwd(char *pszDir);
RCODE f_chdir(const char *pszDir);

void f_yieldCPU(void);

// Exchange and addition under one process-wide mutex; they return the old
// and the new value.
TKUINT32 posix_atomic_xchg_32(volatile TKUINT32 *pui32Target, TKUINT32 ui32NewValue);
TKUINT32 posix_atomic_add_32(volatile TKUINT32 *pui32Target, TKUINT32 ui32Addend);

#endif // UMBO_FILES_FILE_H
