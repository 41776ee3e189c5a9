// Counting definitions of the flushing calls. The program defines
// fdatasync, fsync and msync itself, so the peers' shared libraries bind to
// these (as they would to a preloaded shim) and every call is counted before
// it goes to the kernel. The engine's own count goes through the toolkit's
// file-call table instead.
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "stores.h"
#include "umbo/umbo_file_seam.h"

namespace {

std::atomic<uint64_t> gv_processSyncs{0};
std::atomic<uint64_t> gv_engineSyncs{0};
int (*gv_nextFdatasync)(int) = nullptr;

int countEngineFdatasync(int fd) {
  gv_engineSyncs.fetch_add(1, std::memory_order_relaxed);
  return gv_nextFdatasync(fd);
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
  }
}

} // namespace peers
