// Counting definitions of the flushing calls. The program defines
// fdatasync, fsync and msync itself, so the peers' shared libraries bind to
// these (as they would to a preloaded shim) and every call is counted before
// it goes to the kernel. The engine's own count goes through the toolkit's
// file-call table instead, and counts every write to a file opened with
// O_DSYNC as well: such a write returns only once the device has it, a
// device wait as much as an fdatasync.
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>

#include "stores.h"
#include "umbo/files/file_seam.h"

namespace {

std::atomic<uint64_t> gv_processSyncs{0};
std::atomic<uint64_t> gv_engineSyncs{0};
int (*gv_nextFdatasync)(int) = nullptr;

int (*gv_nextOpen)(const char *, int, mode_t) = nullptr;
int (*gv_nextClose)(int) = nullptr;
ssize_t (*gv_nextPwrite)(int, const void *, size_t, off64_t) = nullptr;

// Descriptors the engine opened with O_DSYNC (descriptors are small).
constexpr int kMaxFd = 65536;
std::atomic<bool> gv_dsyncFd[kMaxFd];

int countEngineFdatasync(int fd) {
  gv_engineSyncs.fetch_add(1, std::memory_order_relaxed);
  return gv_nextFdatasync(fd);
}

int noteEngineOpen(const char *pszPath, int iFlags, mode_t mode) {
  const int fd = gv_nextOpen(pszPath, iFlags, mode);
  if (fd >= 0 && fd < kMaxFd) {
    gv_dsyncFd[fd].store((iFlags & O_DSYNC) == O_DSYNC, std::memory_order_relaxed);
  }
  return fd;
}

int noteEngineClose(int fd) {
  if (fd >= 0 && fd < kMaxFd) {
    gv_dsyncFd[fd].store(false, std::memory_order_relaxed);
  }
  return gv_nextClose(fd);
}

ssize_t countEnginePwrite(int fd, const void *pvBuf, size_t len, off64_t off) {
  if (fd >= 0 && fd < kMaxFd && gv_dsyncFd[fd].load(std::memory_order_relaxed)) {
    gv_engineSyncs.fetch_add(1, std::memory_order_relaxed);
  }
  return gv_nextPwrite(fd, pvBuf, len, off);
}

} // namespace

extern "C" int fdatasync(int fd) {
  gv_processSyncs.fetch_add(1, std::memory_order_relaxed);
  return static_cast<int>(syscall(SYS_fdatasync, fd));
}

extern "C" int fsync(int fd) {
  gv_processSyncs.fetch_add(1, std::memory_order_relaxed);
  return static_cast<int>(syscall(SYS_fsync, fd));
}

extern "C" int msync(void *pvAddr, size_t len, int iFlags) {
  if (iFlags & MS_SYNC) {
    gv_processSyncs.fetch_add(1, std::memory_order_relaxed);
  }
  return static_cast<int>(syscall(SYS_msync, pvAddr, len, iFlags));
}

namespace peers {

uint64_t processSyncCalls() {
  return gv_processSyncs.load(std::memory_order_relaxed);
}

uint64_t engineSyncCalls() {
  return gv_engineSyncs.load(std::memory_order_relaxed);
}

void installEngineSyncCounter() {
  // The table may change only while no thread uses the file layer: this
  // runs before the engine starts.
  if (!gv_nextFdatasync) {
    gv_nextFdatasync = gv_fileSysCalls.fdatasync;
    gv_fileSysCalls.fdatasync = countEngineFdatasync;
    gv_nextOpen = gv_fileSysCalls.open;
    gv_fileSysCalls.open = noteEngineOpen;
    gv_nextClose = gv_fileSysCalls.close;
    gv_fileSysCalls.close = noteEngineClose;
    gv_nextPwrite = gv_fileSysCalls.pwrite;
    gv_fileSysCalls.pwrite = countEnginePwrite;
  }
}

} // namespace peers
