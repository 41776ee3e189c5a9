// The file layer's system-call seam: the real calls and the fault wrappers.
#include "umbo/files/file_seam.h"

#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <string>
#include <unordered_map>

namespace {

// ---------------------------------------------------------------------------
// The real calls
// ---------------------------------------------------------------------------

int realOpen(const char *pszPath, int iFlags, mode_t mode) {
  return ::open(pszPath, iFlags, mode);
}
int realClose(int fd) {
  return ::close(fd);
}
ssize_t realPread(int fd, void *pvBuf, size_t len, off64_t off) {
  return ::pread64(fd, pvBuf, len, off);
}
ssize_t realPwrite(int fd, const void *pvBuf, size_t len, off64_t off) {
  return ::pwrite64(fd, pvBuf, len, off);
}
int realFtruncate(int fd, off64_t len) {
  return ::ftruncate64(fd, len);
}
int realFdatasync(int fd) {
  return ::fdatasync(fd);
}
int realFstat(int fd, struct stat64 *pStat) {
  return ::fstat64(fd, pStat);
}
int realStat(const char *pszPath, struct stat64 *pStat) {
  return ::stat64(pszPath, pStat);
}
int realLstat(const char *pszPath, struct stat64 *pStat) {
  return ::lstat64(pszPath, pStat);
}
int realAccess(const char *pszPath, int iMode) {
  return ::access(pszPath, iMode);
}
int realFcntlLock(int fd, int iCmd, struct flock *pLock) {
  return ::fcntl(fd, iCmd, pLock);
}
int realRename(const char *pszFrom, const char *pszTo) {
  return ::rename(pszFrom, pszTo);
}
// The kernel checks for the target and renames in one step, failing with EEXIST if the target is
// there, so no other process can slip in between.
int realRenameNoReplace(const char *pszFrom, const char *pszTo) {
  return ::renameat2(AT_FDCWD, pszFrom, AT_FDCWD, pszTo, RENAME_NOREPLACE);
}
int realUnlink(const char *pszPath) {
  return ::unlink(pszPath);
}
int realMkdir(const char *pszPath, mode_t mode) {
  return ::mkdir(pszPath, mode);
}
int realRmdir(const char *pszPath) {
  return ::rmdir(pszPath);
}
int realChmod(const char *pszPath, mode_t mode) {
  return ::chmod(pszPath, mode);
}
DIR *realOpendir(const char *pszPath) {
  return ::opendir(pszPath);
}
struct dirent64 *realReaddir(DIR *pDir) {
  return ::readdir64(pDir);
}
int realClosedir(DIR *pDir) {
  return ::closedir(pDir);
}
int realStatfs(const char *pszPath, struct statfs64 *pStat) {
  return ::statfs64(pszPath, pStat);
}

#ifndef STATX_DIOALIGN
#define STATX_DIOALIGN 0x00002000U
#endif

// Success with an alignment of 0 means that the kernel reported none; callers must tell this apart
// from -1, where the query itself failed.
int realDioOffsetAlign(int fd, unsigned *puiAlign) {
  struct statx stx;
  memset(&stx, 0, sizeof(stx));
  *puiAlign = 0;
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &stx) != 0) {
    return -1;
  }
  // statx sets this bit in the returned mask only if it filled in the alignment fields.
  if (stx.stx_mask & STATX_DIOALIGN) {
    *puiAlign = stx.stx_dio_offset_align;
  }
  return 0;
}

int realAioRead(struct aiocb *pAio) {
  return ::aio_read(pAio);
}
int realAioWrite(struct aiocb *pAio) {
  return ::aio_write(pAio);
}
int realAioSuspend(const struct aiocb *const apList[], int iCount,
                   const struct timespec *pTimeout) {
  return ::aio_suspend(apList, iCount, pTimeout);
}
int realAioError(const struct aiocb *pAio) {
  return ::aio_error(pAio);
}
ssize_t realAioReturn(struct aiocb *pAio) {
  return ::aio_return(pAio);
}

// The initialisers are positional and must follow the member order of F_FileSysCalls. Neighbours
// of the same type, such as realStat and realLstat, could be swapped without a compile error.
const F_FileSysCalls kRealCalls = {
    realOpen,
    realClose,
    realPread,
    realPwrite,
    realFtruncate,
    realFdatasync,
    realFstat,
    realStat,
    realLstat,
    realAccess,
    realFcntlLock,
    realRename,
    realRenameNoReplace,
    realUnlink,
    realMkdir,
    realRmdir,
    realChmod,
    realOpendir,
    realReaddir,
    realClosedir,
    realStatfs,
    realDioOffsetAlign,
    realAioRead,
    realAioWrite,
    realAioSuspend,
    realAioError,
    realAioReturn,
};

// ---------------------------------------------------------------------------
// Fault bookkeeping
// ---------------------------------------------------------------------------

const unsigned kMaxFaults = 32;
// Shared by the simulated direct I/O check, the alignment reported for simulated files and the
// length of torn writes.
const size_t kSector = 512;

// The slot owns a copy of the prefix, so the caller's string need not outlive f_fileFaultAdd.
struct FaultSlot {
  F_FileFault fault;
  std::string prefix;
  bool bHasPrefix;
  unsigned uiSeen; // matching calls so far
};

struct HookSlot {
  F_FileHookRule rule;
  std::string pattern;
  unsigned uiSeen;
};

// Holds two independent mechanisms: faults, chosen by system call and path prefix, and hook rules,
// chosen by operation bits and path pattern. A call can be subject to both, with the faults
// decided first.
struct SeamState {
  bool bInstalled = false;
  HookSlot aHooks[kMaxFaults];
  unsigned uiHooks = 0;
  bool bCounting = false;
  // Stays set once a rule has frozen the files, until f_fileSysCallsReset.
  bool bFrozen = false;
  unsigned uiHookFired = 0; // calls whose outcome a rule changed
  std::map<std::string, F_FileHookCounters> counters;
  F_FileSysCalls below; // what the wrappers pass calls on to
  FaultSlot aFaults[kMaxFaults];
  unsigned uiFaults = 0;
  unsigned auiFired[FSC_COUNT] = {};
  unsigned auiCalls[FSC_COUNT] = {};
  bool bCrashArmed = false;
  // Writes still let through once the crash point is armed; synchronous and asynchronous writes
  // draw on the same budget.
  unsigned uiWritesLeft = 0;
  int iCrashErrno = EIO;
  bool bSimDirect = false;
  // The longest transfer asked for, noted before a fault or rule can refuse or shorten it.
  size_t largest = 0;
  std::unordered_map<int, std::string> fdPaths;
  std::unordered_map<int, bool> simFds;
  // Descriptors opened with O_DIRECTORY: their fdatasync is a directory
  // sync.
  std::unordered_map<int, bool> dirFds;
  bool bRecording = false;
  std::vector<F_FileHookEvent> events;
};

// Not recursive: a function that takes a SeamLock must not be called while one is held, or the
// thread blocks on itself.
pthread_mutex_t g_seamMutex = PTHREAD_MUTEX_INITIALIZER;
SeamState *g_pState = nullptr;

// Takes no lock itself. Wrappers may call it unlocked because the state has been created before
// they enter the table.
SeamState &state() {
  // Never freed: the wrappers may still be in the table at process exit.
  if (!g_pState) {
    g_pState = new SeamState;
  }
  return *g_pState;
}

struct SeamLock {
  SeamLock() { pthread_mutex_lock(&g_seamMutex); }
  ~SeamLock() { pthread_mutex_unlock(&g_seamMutex); }
  SeamLock(const SeamLock &) = delete;
  SeamLock &operator=(const SeamLock &) = delete;
};

// A slot without a prefix matches even a call whose path is unknown; one with a prefix needs a
// path. The second path lets a rename match on either name. The comparison is by characters, not
// by directories: "/tmp/a" also matches "/tmp/ab".
bool prefixMatches(const FaultSlot &slot, const char *pszPath, const char *pszPath2) {
  if (!slot.bHasPrefix) {
    return true;
  }
  const size_t len = slot.prefix.size();
  return (pszPath && strncmp(pszPath, slot.prefix.c_str(), len) == 0) ||
         (pszPath2 && strncmp(pszPath2, slot.prefix.c_str(), len) == 0);
}

// What a call should do, decided under the mutex and acted on outside it.
struct Verdict {
  int iErrno = 0;
  // SIZE_MAX stands for no limit.
  size_t maxBytes = SIZE_MAX;
  F_FILE_FAULT_HOOK fnHook = nullptr;
  void *pvHookArg = nullptr;
  // A copy, since the hook runs after the mutex is released, when the entry in fdPaths may have
  // changed or gone.
  std::string hookPath;
  bool bHookPath = false;
};

// Counts the call, then merges the matching slots that are due: the first errno and the first hook
// win, and the smallest byte limit applies.
Verdict decide(eFileSysCall eCall, const char *pszPath, const char *pszPath2 = nullptr) {
  Verdict v;
  SeamLock lock;
  SeamState &s = state();
  s.auiCalls[eCall]++;
  for (unsigned i = 0; i < s.uiFaults; i++) {
    FaultSlot &slot = s.aFaults[i];
    if (slot.fault.eCall != eCall || !prefixMatches(slot, pszPath, pszPath2)) {
      continue;
    }
    // Each slot counts its own matches, including those that come before or after the range in
    // which it fires.
    slot.uiSeen++;
    const unsigned nth = slot.fault.uiNth ? slot.fault.uiNth : 1;
    // With uiNth 3 and uiTimes 2 the slot fires on matches 3 and 4; at 5 the test 5 >= 3 + 2 ends
    // it. A uiTimes of 0 sets no end, and a uiNth of 0 counts as 1.
    if (slot.uiSeen < nth || (slot.fault.uiTimes && slot.uiSeen >= nth + slot.fault.uiTimes)) {
      continue;
    }
    // Counts firing slots, not calls: two slots that fire on one call add 2.
    s.auiFired[eCall]++;
    if (slot.fault.fnHook && !v.fnHook) {
      v.fnHook = slot.fault.fnHook;
      v.pvHookArg = slot.fault.pvHookArg;
      if (pszPath) {
        v.hookPath = pszPath;
        v.bHookPath = true;
      }
    }
    if (slot.fault.iErrno && !v.iErrno) {
      v.iErrno = slot.fault.iErrno;
    }
    if (slot.fault.maxBytes < v.maxBytes) {
      v.maxBytes = slot.fault.maxBytes;
    }
  }
  return v;
}

// Runs the hook and reports whether the call must fail (errno set).
bool applyVerdict(const Verdict &v) {
  // Runs without the mutex, so a hook may itself use the file layer or the seam's functions
  // without a deadlock.
  if (v.fnHook) {
    v.fnHook(v.pvHookArg, v.bHookPath ? v.hookPath.c_str() : nullptr);
  }
  if (v.iErrno) {
    // Set after the hook, whose own system calls could otherwise overwrite it.
    errno = v.iErrno;
    return true;
  }
  return false;
}

bool fdPath(int fd, std::string &path) {
  SeamLock lock;
  auto it = state().fdPaths.find(fd);
  if (it == state().fdPaths.end()) {
    return false;
  }
  path = it->second;
  return true;
}

// A descriptor with no recorded path is passed on as null and so meets only faults without a
// prefix. The lock is taken twice, one after the other, never nested.
Verdict decideFd(eFileSysCall eCall, int fd) {
  std::string path;
  const bool bKnown = fdPath(fd, path);
  return decide(eCall, bKnown ? path.c_str() : nullptr);
}

bool isSimFd(int fd) {
  SeamLock lock;
  auto it = state().simFds.find(fd);
  return it != state().simFds.end() && it->second;
}

// Address, length and offset must each be a multiple of 512, as direct I/O commonly demands. A
// length of 1000 leaves 488 and is refused.
bool misaligned(const void *pv, size_t len, off64_t off) {
  return (reinterpret_cast<uintptr_t>(pv) % kSector) != 0 || (len % kSector) != 0 ||
         (static_cast<uint64_t>(off) % kSector) != 0;
}

void noteTransfer(size_t len) {
  SeamLock lock;
  if (len > state().largest) {
    state().largest = len;
  }
}

// ---------------------------------------------------------------------------
// Fault-injection hook
// ---------------------------------------------------------------------------

// What the hook decided for one call.
struct HookVerdict {
  int iErrno = 0;
  size_t maxBytes = SIZE_MAX;
  bool bFrozen = false;
  bool bCrash = false;
  // SIZE_MAX lets the crashing write go out at its full length before the process ends.
  size_t crashBytes = SIZE_MAX;
};

bool hookMatches(const HookSlot &slot, const char *pszPath) {
  if (slot.rule.eMatch == FHOOK_MATCH_ANY) {
    return true;
  }
  if (!pszPath) {
    return false;
  }
  const size_t len = strlen(pszPath);
  const std::string &pat = slot.pattern;
  if (slot.rule.eMatch == FHOOK_MATCH_SUFFIX) {
    // The length test comes first; without it a path shorter than the pattern would be read from
    // before its start. For "db/a.log" and ".log" the comparison begins at 8 - 4 = 4.
    return len >= pat.size() && memcmp(pszPath + len - pat.size(), pat.data(), pat.size()) == 0;
  }
  return strstr(pszPath, pat.c_str()) != nullptr;
}

// Called with the mutex held.
HookVerdict hookDecideLocked(unsigned uiOp, const char *pszPath, const char *pszPath2) {
  HookVerdict v;
  SeamState &s = state();
  // A freeze holds back only writes, flushes and truncations; reads, creations, renames and
  // deletions still go through.
  const bool bChanges = (uiOp & (FHOOK_WRITE | FHOOK_FLUSH | FHOOK_TRUNCATE)) != 0;
  for (unsigned i = 0; i < s.uiHooks; i++) {
    HookSlot &slot = s.aHooks[i];
    if (!(slot.rule.uiOps & uiOp) ||
        !(hookMatches(slot, pszPath) || (pszPath2 && hookMatches(slot, pszPath2)))) {
      continue;
    }
    slot.uiSeen++;
    const unsigned nth = slot.rule.uiNth ? slot.rule.uiNth : 1;
    // With uiNth 3 a rule fires on the third match alone, or on the third and all later ones when
    // bFromNthOn is set.
    if (slot.uiSeen < nth || (!slot.rule.bFromNthOn && slot.uiSeen != nth)) {
      continue;
    }
    switch (slot.rule.eAction) {
    case FHOOK_FAIL:
      if (!v.iErrno) {
        v.iErrno = slot.rule.iErrno ? slot.rule.iErrno : EIO;
      }
      break;
    case FHOOK_SHORT:
      if (slot.rule.uiBytes < v.maxBytes) {
        v.maxBytes = slot.rule.uiBytes;
      }
      break;
    case FHOOK_CRASH:
      // A crash takes effect on writes only. With uiSectors 3 at most 3 * 512 = 1536 bytes reach
      // the file first; with 0 no such limit is set. Among several crash rules the shortest length
      // wins.
      if (uiOp == FHOOK_WRITE) {
        v.bCrash = true;
        if (slot.rule.uiSectors) {
          const size_t torn = (size_t)slot.rule.uiSectors * kSector;
          if (torn < v.crashBytes) {
            v.crashBytes = torn;
          }
        }
      }
      break;
    case FHOOK_FREEZE:
      // Kept in the shared state, not in the verdict, because it outlasts this call and covers all
      // files, not just the one that matched.
      s.bFrozen = true;
      break;
    }
  }
  // Worked out after the loop, so the call that triggers the freeze is already held back itself if
  // it is a changing one.
  v.bFrozen = s.bFrozen && bChanges;
  return v;
}

HookVerdict hookDecide(unsigned uiOp, const char *pszPath, const char *pszPath2 = nullptr) {
  SeamLock lock;
  return hookDecideLocked(uiOp, pszPath, pszPath2);
}

// Also hands the path back to the caller, which needs it for hookCount and for directory events.
// It stays empty if the descriptor cannot be resolved.
HookVerdict hookDecideFd(unsigned uiOp, int fd, std::string *pPath) {
  // A descriptor opened before the hook went on is looked up once: rules
  // may be added while the files of a test are already open.
  if (!fdPath(fd, *pPath)) {
    char szLink[64];
    char szTarget[4096];
    snprintf(szLink, sizeof(szLink), "/proc/self/fd/%d", fd);
    // readlink adds no terminator, so one byte is kept free for it.
    const ssize_t len = readlink(szLink, szTarget, sizeof(szTarget) - 1);
    if (len > 0) {
      szTarget[len] = 0;
      SeamLock lock;
      // emplace keeps an entry that another thread has added since the lookup. This lock ends with
      // the block, before the next one is taken below.
      state().fdPaths.emplace(fd, szTarget);
      *pPath = szTarget;
    }
  }
  SeamLock lock;
  return hookDecideLocked(uiOp, pPath->empty() ? nullptr : pPath->c_str(), nullptr);
}

// Failed calls arrive with -1 and are not counted. Short transfers count with the bytes that
// really moved, not with those asked for.
void hookCount(const std::string &path, unsigned uiOp, ssize_t iDone) {
  SeamLock lock;
  SeamState &s = state();
  if (!s.bCounting || path.empty()) {
    return;
  }
  F_FileHookCounters &c = s.counters[path];
  if (uiOp == FHOOK_READ && iDone >= 0) {
    c.ullReads++;
    c.ullBytesRead += (unsigned long long)iDone;
  } else if (uiOp == FHOOK_WRITE && iDone >= 0) {
    c.ullWrites++;
    c.ullBytesWritten += (unsigned long long)iDone;
  } else if (uiOp == FHOOK_FLUSH && iDone == 0) {
    c.ullFlushes++;
  }
}

// Callers report an operation only once it has succeeded, so the order of events is that in which
// operations finished.
void hookEvent(eFileHookEventKind eKind, const char *pszPath, const char *pszPath2 = nullptr) {
  SeamLock lock;
  SeamState &s = state();
  if (!s.bRecording) {
    return;
  }
  s.events.push_back({eKind, pszPath ? pszPath : "", pszPath2 ? pszPath2 : ""});
}

// A rule failed the call or cut its transfer short.
void hookFired() {
  SeamLock lock;
  state().uiHookFired++;
}

// The rule's errno, when it fails the call.
bool hookFails(const HookVerdict &hv) {
  if (!hv.iErrno) {
    return false;
  }
  hookFired();
  errno = hv.iErrno;
  return true;
}

// The bytes a transfer of len may move under both verdicts.
size_t hookLimit(size_t len, size_t faultMax, const HookVerdict &hv) {
  if (hv.maxBytes < len) {
    hookFired();
  }
  const size_t max = faultMax < hv.maxBytes ? faultMax : hv.maxBytes;
  return len < max ? len : max;
}

// _exit runs no exit handlers and flushes no stdio buffers, so the files keep just what had been
// handed to the kernel, much as after a sudden death of the process.
[[noreturn]] void hookCrash() {
  _exit(FHOOK_CRASH_EXIT_CODE);
}

// ---------------------------------------------------------------------------
// Wrappers
// ---------------------------------------------------------------------------

int wrapOpen(const char *pszPath, int iFlags, mode_t mode) {
  if (applyVerdict(decide(FSC_OPEN, pszPath))) {
    return -1;
  }
  // Creation rules look at the flag alone, so they also apply when the file already exists.
  if (iFlags & O_CREAT) {
    const HookVerdict hv = hookDecide(FHOOK_CREATE, pszPath);
    if (hookFails(hv)) {
      return -1;
    }
  }
  bool bSim = false;
  {
    SeamLock lock;
    // The flag is removed so that the open also works on file systems that refuse direct I/O; the
    // wrappers then enforce the alignment themselves for descriptors marked in simFds.
    if (state().bSimDirect && (iFlags & O_DIRECT)) {
      bSim = true;
      iFlags &= ~O_DIRECT;
    }
  }
  // Called without the mutex, so a slow open does not hold up other threads' file calls.
  const int fd = state().below.open(pszPath, iFlags, mode);
  if (fd >= 0) {
    {
      SeamLock lock;
      // Assignment rather than insertion: the kernel reuses descriptor numbers, and a leftover
      // entry must give way to the new file.
      state().fdPaths[fd] = pszPath;
      state().simFds[fd] = bSim;
      state().dirFds[fd] = (iFlags & O_DIRECTORY) != 0;
    }
    if (iFlags & O_CREAT) {
      hookEvent(FHOOK_EV_CREATE, pszPath);
    }
  }
  return fd;
}

int wrapClose(int fd) {
  // Decided while the path is still recorded; after the erasures below a fault with a prefix could
  // no longer match.
  const Verdict v = decideFd(FSC_CLOSE, fd);
  {
    SeamLock lock;
    // Forgotten before the real close. Once the number is free another thread's open may receive
    // it, and erasing afterwards would delete that file's new entries.
    state().fdPaths.erase(fd);
    state().simFds.erase(fd);
    state().dirFds.erase(fd);
  }
  if (applyVerdict(v)) {
    // A failed close still releases the descriptor, as the kernel does.
    const int iSaved = errno;
    state().below.close(fd);
    errno = iSaved;
    return -1;
  }
  return state().below.close(fd);
}

// The checks run in a fixed order: fault, simulated alignment, hook rule, then the real read with
// the smaller of the two byte limits. A call refused at one stage never reaches the later ones, so
// it does not count as a match there.
ssize_t wrapPread(int fd, void *pvBuf, size_t len, off64_t off) {
  noteTransfer(len);
  const Verdict v = decideFd(FSC_PREAD, fd);
  if (applyVerdict(v)) {
    return -1;
  }
  if (isSimFd(fd) && misaligned(pvBuf, len, off)) {
    errno = EINVAL;
    return -1;
  }
  std::string path;
  const HookVerdict hv = hookDecideFd(FHOOK_READ, fd, &path);
  if (hookFails(hv)) {
    return -1;
  }
  const ssize_t iDone = state().below.pread(fd, pvBuf, hookLimit(len, v.maxBytes, hv), off);
  hookCount(path, FHOOK_READ, iDone);
  return iDone;
}

ssize_t wrapPwrite(int fd, const void *pvBuf, size_t len, off64_t off) {
  noteTransfer(len);
  const Verdict v = decideFd(FSC_PWRITE, fd);
  if (applyVerdict(v)) {
    return -1;
  }
  if (isSimFd(fd) && misaligned(pvBuf, len, off)) {
    errno = EINVAL;
    return -1;
  }
  {
    SeamLock lock;
    SeamState &s = state();
    if (s.bCrashArmed) {
      // With a budget of 2 two writes pass, and the third and all later ones fail. Writes refused
      // above by a fault or for misalignment use up none of it.
      if (s.uiWritesLeft == 0) {
        errno = s.iCrashErrno;
        return -1;
      }
      s.uiWritesLeft--;
    }
  }
  std::string path;
  const HookVerdict hv = hookDecideFd(FHOOK_WRITE, fd, &path);
  // Tested before the rule's errno, so a frozen write looks like a complete success and is counted
  // in full although nothing reaches the file.
  if (hv.bFrozen) {
    hookCount(path, FHOOK_WRITE, (ssize_t)len);
    return (ssize_t)len;
  }
  if (hookFails(hv)) {
    return -1;
  }
  size_t max = hookLimit(len, v.maxBytes, hv);
  if (hv.bCrash && hv.crashBytes < max) {
    max = hv.crashBytes;
  }
  const ssize_t iDone = state().below.pwrite(fd, pvBuf, max, off);
  // The process ends after the possibly shortened write, whatever that write returned; the caller
  // never sees a result.
  if (hv.bCrash) {
    hookCrash();
  }
  hookCount(path, FHOOK_WRITE, iDone);
  return iDone;
}

int wrapFtruncate(int fd, off64_t len) {
  if (applyVerdict(decideFd(FSC_FTRUNCATE, fd))) {
    return -1;
  }
  std::string path;
  const HookVerdict hv = hookDecideFd(FHOOK_TRUNCATE, fd, &path);
  // The caller is told that the truncation worked while the file keeps its old length.
  if (hv.bFrozen) {
    return 0;
  }
  if (hookFails(hv)) {
    return -1;
  }
  return state().below.ftruncate(fd, len);
}

int wrapFdatasync(int fd) {
  if (applyVerdict(decideFd(FSC_FDATASYNC, fd))) {
    return -1;
  }
  std::string path;
  const HookVerdict hv = hookDecideFd(FHOOK_FLUSH, fd, &path);
  bool bDir = false;
  {
    SeamLock lock;
    auto it = state().dirFds.find(fd);
    bDir = it != state().dirFds.end() && it->second;
  }
  // A frozen flush is still counted, and for a directory still recorded, so the caller's sequence
  // of steps looks unbroken.
  if (hv.bFrozen) {
    hookCount(path, FHOOK_FLUSH, 0);
    if (bDir) {
      hookEvent(FHOOK_EV_DIRSYNC, path.c_str());
    }
    return 0;
  }
  if (hookFails(hv)) {
    return -1;
  }
  const int iRet = state().below.fdatasync(fd);
  hookCount(path, FHOOK_FLUSH, iRet);
  if (iRet == 0 && bDir) {
    hookEvent(FHOOK_EV_DIRSYNC, path.c_str());
  }
  return iRet;
}

int wrapFstat(int fd, struct stat64 *pStat) {
  if (applyVerdict(decideFd(FSC_FSTAT, fd))) {
    return -1;
  }
  return state().below.fstat(fd, pStat);
}

int wrapStat(const char *pszPath, struct stat64 *pStat) {
  if (applyVerdict(decide(FSC_STAT, pszPath))) {
    return -1;
  }
  return state().below.stat(pszPath, pStat);
}

int wrapLstat(const char *pszPath, struct stat64 *pStat) {
  if (applyVerdict(decide(FSC_LSTAT, pszPath))) {
    return -1;
  }
  return state().below.lstat(pszPath, pStat);
}

int wrapAccess(const char *pszPath, int iMode) {
  if (applyVerdict(decide(FSC_ACCESS, pszPath))) {
    return -1;
  }
  return state().below.access(pszPath, iMode);
}

int wrapFcntlLock(int fd, int iCmd, struct flock *pLock) {
  if (applyVerdict(decideFd(FSC_FCNTL, fd))) {
    return -1;
  }
  return state().below.fcntlLock(fd, iCmd, pLock);
}

// Faults and rules see both names. Descriptors already open keep the path recorded for them in
// fdPaths, so rules on descriptors go on matching the old name.
int wrapRename(const char *pszFrom, const char *pszTo) {
  if (applyVerdict(decide(FSC_RENAME, pszFrom, pszTo))) {
    return -1;
  }
  const HookVerdict hv = hookDecide(FHOOK_RENAME, pszFrom, pszTo);
  if (hookFails(hv)) {
    return -1;
  }
  const int iRet = state().below.rename(pszFrom, pszTo);
  if (iRet == 0) {
    hookEvent(FHOOK_EV_RENAME, pszFrom, pszTo);
  }
  return iRet;
}

// Shares its fault code, rule operation and event kind with wrapRename, so one fault or rule
// covers both and their calls are counted together.
int wrapRenameNoReplace(const char *pszFrom, const char *pszTo) {
  if (applyVerdict(decide(FSC_RENAME, pszFrom, pszTo))) {
    return -1;
  }
  const HookVerdict hv = hookDecide(FHOOK_RENAME, pszFrom, pszTo);
  if (hookFails(hv)) {
    return -1;
  }
  const int iRet = state().below.renameNoReplace(pszFrom, pszTo);
  if (iRet == 0) {
    hookEvent(FHOOK_EV_RENAME, pszFrom, pszTo);
  }
  return iRet;
}

int wrapUnlink(const char *pszPath) {
  if (applyVerdict(decide(FSC_UNLINK, pszPath))) {
    return -1;
  }
  const HookVerdict hv = hookDecide(FHOOK_DELETE, pszPath);
  if (hookFails(hv)) {
    return -1;
  }
  const int iRet = state().below.unlink(pszPath);
  if (iRet == 0) {
    hookEvent(FHOOK_EV_UNLINK, pszPath);
  }
  return iRet;
}

// Directory creation and removal are subject to faults but not to hook rules; of the two, only
// creation is recorded as an event.
int wrapMkdir(const char *pszPath, mode_t mode) {
  if (applyVerdict(decide(FSC_MKDIR, pszPath))) {
    return -1;
  }
  const int iRet = state().below.mkdir(pszPath, mode);
  if (iRet == 0) {
    hookEvent(FHOOK_EV_MKDIR, pszPath);
  }
  return iRet;
}

int wrapRmdir(const char *pszPath) {
  if (applyVerdict(decide(FSC_RMDIR, pszPath))) {
    return -1;
  }
  return state().below.rmdir(pszPath);
}

int wrapChmod(const char *pszPath, mode_t mode) {
  if (applyVerdict(decide(FSC_CHMOD, pszPath))) {
    return -1;
  }
  return state().below.chmod(pszPath, mode);
}

DIR *wrapOpendir(const char *pszPath) {
  if (applyVerdict(decide(FSC_OPENDIR, pszPath))) {
    return nullptr;
  }
  return state().below.opendir(pszPath);
}

// There is no path for a directory stream, so only faults without a prefix match. Null also marks
// the end of a directory; the errno set by applyVerdict is what tells a failure from it.
struct dirent64 *wrapReaddir(DIR *pDir) {
  if (applyVerdict(decide(FSC_READDIR, nullptr))) {
    return nullptr;
  }
  return state().below.readdir(pDir);
}

int wrapClosedir(DIR *pDir) {
  return state().below.closedir(pDir);
}

int wrapStatfs(const char *pszPath, struct statfs64 *pStat) {
  if (applyVerdict(decide(FSC_STATFS, pszPath))) {
    return -1;
  }
  return state().below.statfs(pszPath, pStat);
}

// Reports the same 512 bytes that misaligned enforces, so a caller that follows the answer passes
// the simulated check.
int wrapDioOffsetAlign(int fd, unsigned *puiAlign) {
  if (applyVerdict(decideFd(FSC_DIOALIGN, fd))) {
    return -1;
  }
  if (isSimFd(fd)) {
    *puiAlign = static_cast<unsigned>(kSector);
    return 0;
  }
  return state().below.dioOffsetAlign(fd, puiAlign);
}

// A submission: faults, the simulated sector rule and (for writes) the
// crash point, then the real submission.
int wrapAioSubmit(eFileSysCall eCall, struct aiocb *pAio) {
  noteTransfer(pAio->aio_nbytes);
  if (applyVerdict(decideFd(eCall, pAio->aio_fildes))) {
    return -1;
  }
  if (isSimFd(pAio->aio_fildes) &&
      misaligned((const void *)pAio->aio_buf, pAio->aio_nbytes, pAio->aio_offset)) {
    errno = EINVAL;
    return -1;
  }
  {
    std::string path;
    const HookVerdict hv =
        hookDecideFd(eCall == FSC_AIO_WRITE ? FHOOK_WRITE : FHOOK_READ, pAio->aio_fildes, &path);
    if (hookFails(hv)) {
      return -1;
    }
    // Frozen, crashing or short writes take the synchronous path, where the
    // hook acts on them.
    if (hv.bFrozen || hv.bCrash || hv.maxBytes != SIZE_MAX) {
      // The code aio_read and aio_write use for a lack of resources. The return comes before the
      // crash countdown, so a submission turned away here costs no write from the budget.
      errno = EAGAIN;
      return -1;
    }
  }
  if (eCall == FSC_AIO_WRITE) {
    SeamLock lock;
    SeamState &s = state();
    if (s.bCrashArmed) {
      if (s.uiWritesLeft == 0) {
        errno = s.iCrashErrno;
        return -1;
      }
      s.uiWritesLeft--;
    }
  }
  return eCall == FSC_AIO_WRITE ? state().below.aioWrite(pAio) : state().below.aioRead(pAio);
}

int wrapAioRead(struct aiocb *pAio) {
  return wrapAioSubmit(FSC_AIO_READ, pAio);
}

int wrapAioWrite(struct aiocb *pAio) {
  return wrapAioSubmit(FSC_AIO_WRITE, pAio);
}

// The path of the first request stands for the whole list. Only a fault's hook acts here: its
// errno and byte limit are not applied, and the real wait follows in any case.
int wrapAioSuspend(const struct aiocb *const apList[], int iCount,
                   const struct timespec *pTimeout) {
  const Verdict v = iCount > 0 && apList[0] ? decideFd(FSC_AIO_SUSPEND, apList[0]->aio_fildes)
                                            : decide(FSC_AIO_SUSPEND, nullptr);
  if (v.fnHook) {
    v.fnHook(v.pvHookArg, v.bHookPath ? v.hookPath.c_str() : nullptr);
  }
  return state().below.aioSuspend(apList, iCount, pTimeout);
}

// aio_error returns the error number itself instead of -1 with errno, so the fault's number is the
// return value.
int wrapAioError(const struct aiocb *pAio) {
  const Verdict v = decideFd(FSC_AIO_ERROR, pAio->aio_fildes);
  if (v.fnHook) {
    v.fnHook(v.pvHookArg, v.bHookPath ? v.hookPath.c_str() : nullptr);
  }
  if (!v.iErrno) {
    return state().below.aioError(pAio);
  }
  // The control block may be reused as soon as its failure is reported:
  // let the real transfer end first, and collect its result.
  const struct aiocb *apList[1] = {pAio};
  // The wait can end early, for instance through a signal, so the status is tested again each
  // time.
  while (state().below.aioError(pAio) == EINPROGRESS) {
    state().below.aioSuspend(apList, 1, nullptr);
  }
  (void)state().below.aioReturn(const_cast<struct aiocb *>(pAio));
  return v.iErrno;
}

// The real result is collected first even if the call is to fail, because aio_return is what
// releases the finished request. With a limit of 512 a finished transfer of 4096 bytes is reported
// as 512, although all of it took place.
ssize_t wrapAioReturn(struct aiocb *pAio) {
  const Verdict v = decideFd(FSC_AIO_RETURN, pAio->aio_fildes);
  const ssize_t iDone = state().below.aioReturn(pAio);
  if (applyVerdict(v)) {
    return -1;
  }
  if (iDone > 0 && (size_t)iDone > v.maxBytes) {
    return (ssize_t)v.maxBytes;
  }
  return iDone;
}

// Must follow the same member order as kRealCalls.
const F_FileSysCalls kWrappers = {
    wrapOpen,
    wrapClose,
    wrapPread,
    wrapPwrite,
    wrapFtruncate,
    wrapFdatasync,
    wrapFstat,
    wrapStat,
    wrapLstat,
    wrapAccess,
    wrapFcntlLock,
    wrapRename,
    wrapRenameNoReplace,
    wrapUnlink,
    wrapMkdir,
    wrapRmdir,
    wrapChmod,
    wrapOpendir,
    wrapReaddir,
    wrapClosedir,
    wrapStatfs,
    wrapDioOffsetAlign,
    wrapAioRead,
    wrapAioWrite,
    wrapAioSuspend,
    wrapAioError,
    wrapAioReturn,
};

// Called with the mutex held.
void installWrappers() {
  SeamState &s = state();
  if (!s.bInstalled) {
    // Saved once, before the table is overwritten. A second save would store the wrappers as their
    // own target, and each call would then recurse without end.
    s.below = gv_fileSysCalls;
    gv_fileSysCalls = kWrappers;
    s.bInstalled = true;
  }
}

} // namespace

F_FileSysCalls gv_fileSysCalls = kRealCalls;

// Puts the real calls back and clears all settings, counters and records. Descriptors still open
// are forgotten as well: a file opened under simulated direct I/O is no longer checked for
// alignment.
void f_fileSysCallsReset(void) {
  SeamLock lock;
  SeamState &s = state();
  gv_fileSysCalls = kRealCalls;
  // Lets the next fault, rule or setting install the wrappers again.
  s.bInstalled = false;
  s.uiFaults = 0;
  for (unsigned i = 0; i < kMaxFaults; i++) {
    s.aFaults[i].prefix.clear();
  }
  memset(s.auiFired, 0, sizeof(s.auiFired));
  memset(s.auiCalls, 0, sizeof(s.auiCalls));
  s.bCrashArmed = false;
  s.uiWritesLeft = 0;
  s.iCrashErrno = EIO;
  s.bSimDirect = false;
  s.largest = 0;
  s.fdPaths.clear();
  s.simFds.clear();
  s.dirFds.clear();
  s.bRecording = false;
  s.events.clear();
  s.uiHooks = 0;
  for (unsigned i = 0; i < kMaxFaults; i++) {
    s.aHooks[i].pattern.clear();
  }
  s.bCounting = false;
  s.bFrozen = false;
  s.uiHookFired = 0;
  s.counters.clear();
}

// The defaults fire once, on the first match, but change nothing until the caller sets an errno, a
// byte limit or a hook.
F_FileFault f_fileFaultInit(eFileSysCall eCall) {
  F_FileFault fault;
  fault.eCall = eCall;
  fault.uiNth = 1;
  fault.uiTimes = 1;
  fault.pszPathPrefix = nullptr;
  fault.iErrno = 0;
  fault.maxBytes = SIZE_MAX;
  fault.fnHook = nullptr;
  fault.pvHookArg = nullptr;
  return fault;
}

// Returns -1 when all 32 slots are taken or the call is out of range. The order of adding matters,
// since decide lets the first errno and the first hook win.
int f_fileFaultAdd(const F_FileFault &fault) {
  SeamLock lock;
  SeamState &s = state();
  if (s.uiFaults >= kMaxFaults || fault.eCall >= FSC_COUNT) {
    return -1;
  }
  FaultSlot &slot = s.aFaults[s.uiFaults++];
  slot.fault = fault;
  slot.bHasPrefix = fault.pszPathPrefix != nullptr;
  slot.prefix = fault.pszPathPrefix ? fault.pszPathPrefix : "";
  // The copy in slot.prefix is the one in use; the caller's pointer is dropped because it may not
  // stay valid.
  slot.fault.pszPathPrefix = nullptr;
  slot.uiSeen = 0;
  installWrappers();
  return 0;
}

unsigned f_fileFaultFired(eFileSysCall eCall) {
  SeamLock lock;
  return eCall < FSC_COUNT ? state().auiFired[eCall] : 0;
}

unsigned f_fileCallCount(eFileSysCall eCall) {
  SeamLock lock;
  return eCall < FSC_COUNT ? state().auiCalls[eCall] : 0;
}

// Lets uiWrites more writes succeed and fails all later ones, with EIO if iErrno is 0. Calling it
// again starts a new budget.
void f_fileSetCrashPoint(unsigned uiWrites, int iErrno) {
  SeamLock lock;
  SeamState &s = state();
  s.bCrashArmed = true;
  s.uiWritesLeft = uiWrites;
  s.iCrashErrno = iErrno ? iErrno : EIO;
  installWrappers();
}

// Acts on later opens only: each descriptor keeps the mode noted when it was opened, even after
// the setting is switched off.
void f_fileSetSimulatedDirect(bool bOn) {
  SeamLock lock;
  state().bSimDirect = bOn;
  installWrappers();
}

size_t f_fileLargestTransfer(void) {
  SeamLock lock;
  return state().largest;
}

// Unlike the default fault, the default rule already acts: it fails the first matching operation,
// on whatever path, with EIO.
F_FileHookRule f_fileHookRuleInit(unsigned uiOps) {
  F_FileHookRule rule;
  rule.uiOps = uiOps;
  rule.eMatch = FHOOK_MATCH_ANY;
  rule.pszPattern = nullptr;
  rule.uiNth = 1;
  rule.bFromNthOn = false;
  rule.eAction = FHOOK_FAIL;
  rule.iErrno = EIO;
  rule.uiBytes = 0;
  rule.uiSectors = 0;
  return rule;
}

// Returns -1 when the 32 slots are full, when no operation is chosen, or when a suffix or
// substring match comes without a pattern.
int f_fileHookAdd(const F_FileHookRule &rule) {
  SeamLock lock;
  SeamState &s = state();
  if (s.uiHooks >= kMaxFaults || !rule.uiOps ||
      (rule.eMatch != FHOOK_MATCH_ANY && !rule.pszPattern)) {
    return -1;
  }
  HookSlot &slot = s.aHooks[s.uiHooks++];
  slot.rule = rule;
  slot.pattern = rule.pszPattern ? rule.pszPattern : "";
  slot.rule.pszPattern = nullptr;
  slot.uiSeen = 0;
  // Adding a rule also starts the per-path counting, so f_fileHookCountPaths is needed only
  // without rules.
  s.bCounting = true;
  installWrappers();
  return 0;
}

void f_fileHookCountPaths(void) {
  SeamLock lock;
  state().bCounting = true;
  installWrappers();
}

// Adds up the counters of all paths with this ending; null takes in every path. The ending is
// compared by characters, so "a.db" covers both "x/a.db" and "x/aa.db".
F_FileHookCounters f_fileHookCounters(const char *pszPathSuffix) {
  F_FileHookCounters sum = {0, 0, 0, 0, 0};
  SeamLock lock;
  const size_t uiSuffixLen = pszPathSuffix ? strlen(pszPathSuffix) : 0;
  for (const auto &entry : state().counters) {
    const std::string &path = entry.first;
    // The size test must stay in front: for a shorter path the subtraction would wrap and compare
    // would throw out_of_range.
    if (path.size() < uiSuffixLen || path.compare(path.size() - uiSuffixLen, uiSuffixLen,
                                                  pszPathSuffix ? pszPathSuffix : "") != 0) {
      continue;
    }
    sum.ullReads += entry.second.ullReads;
    sum.ullWrites += entry.second.ullWrites;
    sum.ullBytesRead += entry.second.ullBytesRead;
    sum.ullBytesWritten += entry.second.ullBytesWritten;
    sum.ullFlushes += entry.second.ullFlushes;
  }
  return sum;
}

// Counts calls that a rule failed or cut short; frozen calls are not included, and
// f_fileHookFrozen tells about those.
unsigned f_fileHookFired(void) {
  SeamLock lock;
  return state().uiHookFired;
}

bool f_fileHookFrozen(void) {
  SeamLock lock;
  return state().bFrozen;
}

// Each call starts a new record and drops the events collected so far.
void f_fileHookRecordEvents(void) {
  SeamLock lock;
  state().bRecording = true;
  state().events.clear();
  installWrappers();
}

// Returns a copy made under the mutex, so the caller can walk through it while other threads go on
// recording.
std::vector<F_FileHookEvent> f_fileHookEvents(void) {
  SeamLock lock;
  return state().events;
}

size_t f_fileHookEventCount(void) {
  SeamLock lock;
  return state().events.size();
}
