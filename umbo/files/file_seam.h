// The file layer's system-call seam (internal to the toolkit and its tests).
//
// Every system call that the file system, file handles and directory scans
// make goes through one table of function pointers, gv_fileSysCalls. It starts
// out holding the real calls. Tests (and later the storage layer's crash
// tests) change what the file layer sees in two ways:
//   - replace single entries of the table with their own functions and put
//     the table back with f_fileSysCallsReset();
//   - describe faults with f_fileFaultAdd(), a crash point with
//     f_fileSetCrashPoint() or simulated direct I/O with
//     f_fileSetSimulatedDirect(); these install the seam's own wrappers in the
//     table, which then pass every call on to the entries that were there
//     before.
//
// Threading: the table is read without a lock by every file operation, so it
// may only be changed while no other thread uses the file layer (normally at
// the start and end of a test). The fault bookkeeping itself is guarded by a
// mutex, so calls from several threads may run while faults are installed.
#ifndef UMBO_FILES_FILE_SEAM_H
#define UMBO_FILES_FILE_SEAM_H

#include <aio.h>
#include <dirent.h>
#include <fcntl.h>
#include <stddef.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>

#include <string>
#include <vector>

struct F_FileSysCalls {
  int (*open)(const char *pszPath, int iFlags, mode_t mode);
  int (*close)(int fd);
  ssize_t (*pread)(int fd, void *pvBuf, size_t len, off64_t off);
  ssize_t (*pwrite)(int fd, const void *pvBuf, size_t len, off64_t off);
  int (*ftruncate)(int fd, off64_t len);
  int (*fdatasync)(int fd);
  int (*fstat)(int fd, struct stat64 *pStat);
  int (*stat)(const char *pszPath, struct stat64 *pStat);
  int (*lstat)(const char *pszPath, struct stat64 *pStat);
  int (*access)(const char *pszPath, int iMode);
  // Only the record-lock commands (F_SETLK, F_OFD_SETLK and friends) pass
  // through here.
  int (*fcntlLock)(int fd, int iCmd, struct flock *pLock);
  int (*rename)(const char *pszFrom, const char *pszTo);
  // renameat2 with RENAME_NOREPLACE, relative to the working directory.
  int (*renameNoReplace)(const char *pszFrom, const char *pszTo);
  int (*unlink)(const char *pszPath);
  int (*mkdir)(const char *pszPath, mode_t mode);
  int (*rmdir)(const char *pszPath);
  int (*chmod)(const char *pszPath, mode_t mode);
  DIR *(*opendir)(const char *pszPath);
  struct dirent64 *(*readdir)(DIR *pDir);
  int (*closedir)(DIR *pDir);
  int (*statfs)(const char *pszPath, struct statfs64 *pStat);
  // Direct-I/O file-offset alignment of an open file: stores it (0 when the
  // file system does not report one) and returns 0, or -1 with errno.
  int (*dioOffsetAlign)(int fd, unsigned *puiAlign);
  // POSIX asynchronous I/O (glibc's implementation; on x86-64 these are the
  // 64-bit forms).
  int (*aioRead)(struct aiocb *pAio);
  int (*aioWrite)(struct aiocb *pAio);
  int (*aioSuspend)(const struct aiocb *const apList[], int iCount,
                    const struct timespec *pTimeout);
  int (*aioError)(const struct aiocb *pAio);
  ssize_t (*aioReturn)(struct aiocb *pAio);
};

// The live table. Its entries are never null.
extern F_FileSysCalls gv_fileSysCalls;

// Puts the real calls back, removes every fault, the crash point and the
// simulated-direct switch, and forgets all counters.
void f_fileSysCallsReset(void);

// Calls that faults can name.
enum eFileSysCall {
  FSC_OPEN = 0,
  FSC_CLOSE,
  FSC_PREAD,
  FSC_PWRITE,
  FSC_FTRUNCATE,
  FSC_FDATASYNC,
  FSC_FSTAT,
  FSC_STAT,
  FSC_LSTAT,
  FSC_ACCESS,
  FSC_FCNTL,
  FSC_RENAME, // rename and renameNoReplace alike
  FSC_UNLINK,
  FSC_MKDIR,
  FSC_RMDIR,
  FSC_CHMOD,
  FSC_OPENDIR,
  FSC_READDIR,
  FSC_STATFS,
  FSC_DIOALIGN,
  FSC_AIO_READ,
  FSC_AIO_WRITE,
  FSC_AIO_SUSPEND,
  FSC_AIO_ERROR,
  FSC_AIO_RETURN,
  FSC_COUNT
};

// Callback run just before a faulted call (for example to create a file in
// a race). It receives the first path of the call, or the path the
// descriptor was opened with, or null when neither is known.
typedef void (*F_FILE_FAULT_HOOK)(void *pvArg, const char *pszPath);

// One fault. Calls of the named kind whose path matches the prefix are
// counted from 1; calls nth to nth + times - 1 fire (times 0: every call from
// nth on). A firing call first runs the hook, when there is one; then it
// fails with iErrno when that is not 0, else a pread or pwrite moves at most
// maxBytes bytes (a short transfer), else the call goes through unchanged.
// Descriptor calls match on the path their descriptor was opened with (only
// descriptors opened while faults or the crash point were installed are
// known). rename matches on either of its paths; readdir has no path, so
// only faults without a prefix reach it.
//
// Asynchronous calls match on their control block's descriptor. A firing
// aio_read or aio_write fails at submission (-1 with iErrno: EAGAIN there
// makes the file layer fall back to a synchronous transfer). A firing
// aio_error first lets the real transfer finish, then reports iErrno as the
// transfer's error, as a failure in the kernel would. A firing aio_return
// fails with iErrno, or reports at most maxBytes. aio_suspend can only run
// the hook. The crash point counts asynchronous writes as writes: once it
// is reached they fail at submission.
struct F_FileFault {
  eFileSysCall eCall;
  unsigned uiNth;
  unsigned uiTimes;
  const char *pszPathPrefix; // null: every path; copied when added
  int iErrno;
  size_t maxBytes;
  F_FILE_FAULT_HOOK fnHook;
  void *pvHookArg;
};

// An F_FileFault that fires once on the first call of that kind, does
// nothing and matches every path: set the fields you need.
F_FileFault f_fileFaultInit(eFileSysCall eCall);

// Adds a fault; at most 32 can be installed (returns -1 beyond that, else 0).
int f_fileFaultAdd(const F_FileFault &fault);

// How many times faults of the given kind fired so far.
unsigned f_fileFaultFired(eFileSysCall eCall);

// How many calls of the given kind passed through the seam's wrappers since
// they were installed (counted whether or not a fault fired).
unsigned f_fileCallCount(eFileSysCall eCall);

// Crash point: after uiWrites more successful pwrite calls, every pwrite
// fails with iErrno (EIO when 0) and moves nothing, until the reset. Lets a
// test stop a writer mid-way and inspect the files.
void f_fileSetCrashPoint(unsigned uiWrites, int iErrno);

// Simulated direct I/O: while set, an open that asks for O_DIRECT is done
// without it, and the descriptor then refuses (EINVAL) every pread or pwrite
// whose offset, length or memory address is not a multiple of 512, as a
// device with 512-byte sectors would (a misaligned asynchronous submission
// fails with EINVAL). Its direct-I/O alignment reads as 512. File handles
// that asked for direct I/O are then direct and asynchronous.
void f_fileSetSimulatedDirect(bool bOn);

// The largest transfer length that a pread or pwrite asked for since the
// wrappers were installed (for tests that check how transfers are split).
size_t f_fileLargestTransfer(void);

// ---------------------------------------------------------------------------
// Fault-injection hook for crash and failure tests of the layers above.
//
// Off by default; switched on only by f_fileHookAdd or
// f_fileHookCountPaths, which install the seam's wrappers like the faults
// above (so the same threading rule holds: change it only while no other
// thread uses the file layer). Off, a file operation pays nothing beyond its
// one load of the table entry. f_fileSysCallsReset switches it off again and
// forgets its rules, counters and freeze.
// ---------------------------------------------------------------------------

// Operations a rule can name (a bit set). A create is an open with O_CREAT;
// a delete an unlink; asynchronous transfers count as reads and writes.
enum {
  FHOOK_READ = 0x01,
  FHOOK_WRITE = 0x02,
  FHOOK_FLUSH = 0x04,
  FHOOK_TRUNCATE = 0x08,
  FHOOK_CREATE = 0x10,
  FHOOK_DELETE = 0x20,
  FHOOK_RENAME = 0x40
};

enum eFileHookMatch {
  FHOOK_MATCH_ANY = 0,  // every path
  FHOOK_MATCH_SUFFIX,   // the path ends with the pattern (".log", ".01")
  FHOOK_MATCH_SUBSTRING // the pattern occurs in the path
};

enum eFileHookAction {
  // Fail with iErrno, so the file layer's own error mapping runs.
  FHOOK_FAIL = 0,
  // Move at most uiBytes of a read or write (other operations go through).
  FHOOK_SHORT,
  // Writes only: do the write (or only its first uiSectors 512-byte
  // sectors when uiSectors is not 0: a torn write), then end the process
  // at once with _exit(FHOOK_CRASH_EXIT_CODE).
  FHOOK_CRASH,
  // From this call on, every write, flush and truncate of every file
  // reports success and changes nothing (a stand-in for a power cut);
  // asynchronous writes are refused with EAGAIN so that they fall back to
  // synchronous, frozen writes. Lasts until the reset.
  FHOOK_FREEZE
};

inline constexpr int FHOOK_CRASH_EXIT_CODE = 86;

struct F_FileHookRule {
  unsigned uiOps; // FHOOK_* bits
  eFileHookMatch eMatch;
  const char *pszPattern; // copied when added; null with FHOOK_MATCH_ANY
  unsigned uiNth;         // matching calls counted from 1 (0 counts as 1)
  bool bFromNthOn;        // fire on every matching call from the Nth on
  eFileHookAction eAction;
  int iErrno;         // FHOOK_FAIL
  size_t uiBytes;     // FHOOK_SHORT
  unsigned uiSectors; // FHOOK_CRASH: 0 = the whole write lands
};

// A rule that fails the first matching call with EIO: set what you need.
F_FileHookRule f_fileHookRuleInit(unsigned uiOps);

// Adds a rule (at most 32 live; -1 beyond that or for a bad rule, else 0).
// Adding a rule also starts the per-path counters.
int f_fileHookAdd(const F_FileHookRule &rule);

// Starts the per-path counters without any rule.
void f_fileHookCountPaths(void);

// What the file layer did to the paths that end with the suffix (summed
// over every such path) since the counters started: successful reads and
// writes with their bytes, and flushes. Frozen writes count as writes;
// asynchronous transfers are not counted.
struct F_FileHookCounters {
  unsigned long long ullReads;
  unsigned long long ullWrites;
  unsigned long long ullBytesRead;
  unsigned long long ullBytesWritten;
  unsigned long long ullFlushes;
};
F_FileHookCounters f_fileHookCounters(const char *pszPathSuffix);

// Whether a freeze has started.
bool f_fileHookFrozen(void);

// How many calls the rules changed since the counters started: failed with
// a rule's errno, or a read or write moved fewer bytes than asked. (A short
// rule on a transfer no longer than its limit changes nothing and is not
// counted; neither are frozen writes.) Lets a test show its fault was hit.
unsigned f_fileHookFired(void);

// The ordered record of what changes directory entries: creates (an open
// with O_CREAT, whether or not the file existed), directory makes,
// renames, unlinks and directory syncs (an fdatasync of a descriptor opened
// with O_DIRECTORY), each with its path (a rename's target in path2), in
// the order the calls succeeded. Failed calls are not recorded; frozen
// directory syncs are (they report success). Recording starts with
// f_fileHookRecordEvents and, like the rules, stops at the reset.
enum eFileHookEventKind {
  FHOOK_EV_CREATE = 0,
  FHOOK_EV_MKDIR,
  FHOOK_EV_RENAME,
  FHOOK_EV_UNLINK,
  FHOOK_EV_DIRSYNC
};
struct F_FileHookEvent {
  eFileHookEventKind eKind;
  std::string path;
  std::string path2;
};
// Starts (or empties and restarts) the record; installs the wrappers, so
// the threading rule above holds.
void f_fileHookRecordEvents(void);
// A copy of the record so far. Any thread.
std::vector<F_FileHookEvent> f_fileHookEvents(void);
// How many events the record holds (a cheap mark for later comparison).
size_t f_fileHookEventCount(void);

#endif // UMBO_FILES_FILE_SEAM_H
