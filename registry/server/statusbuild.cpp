#include "statusbuild.h"

#include <atomic>
#include <cstdio>
#include <dlfcn.h>
#include <mutex>
#include <syslog.h>
#include <unistd.h>

#include "reglog.h"

namespace {

using MasterLog = KSSTATUS (*)(int, int, int, const char *, int, const char *);

// Set once, by the first call that opens the library, and kept until the
// process ends (the library is never closed). The logger address is stored
// before the handle is published, so a reader that sees the handle sees the
// final address too.
std::atomic<void *> corvane_kstl_handle{nullptr};
std::atomic<MasterLog> KsStatusBuild_master_log_ptr{nullptr};
std::mutex setupMutex;
// Whether a failed open was said: once per process, at the daemon's start
// (or at the first failure, in a process that did not probe), never again
// for every failing request.
bool openFailureSaid = false; // guarded by setupMutex

void LogLoaderError(const char *format, const char *error) {
  char line[512];
  std::snprintf(line, sizeof line, format, error ? error : "");
  cvreg::RegLogWrite(LOG_ERR, line);
}

// Opens the library and looks the logger up; false when nothing is to be
// called (the open or the look-up failed on this call).
bool SetUp() {
  std::lock_guard<std::mutex> lock(setupMutex);
  if (corvane_kstl_handle.load(std::memory_order_relaxed)) {
    return true; // another thread finished the set-up while we waited
  }
  void *handle = dlopen(cvregd::kOrvikLibraryPath, RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
  if (!handle) {
    const char *error = dlerror();
    if (!openFailureSaid) {
      openFailureSaid = true;
      if (access(cvregd::kOrvikLibraryPath, F_OK) != 0) {
        char line[512];
        std::snprintf(line, sizeof line,
                      "CVRegD -main- The component manager is not installed (no %s): failures "
                      "are not handed to its logger\n",
                      cvregd::kOrvikLibraryPath);
        cvreg::RegLogWrite(LOG_ERR, line);
      } else {
        LogLoaderError("corvane:unable to dlopen orvik: %s\n", error);
      }
    }
    return false;
  }
  dlerror(); // the look-up's own error, not an older one, decides
  void *address = dlsym(handle, "corvane_master_log");
  const char *error = dlerror();
  if (!error) {
    KsStatusBuild_master_log_ptr.store(reinterpret_cast<MasterLog>(address),
                                       std::memory_order_relaxed);
  }
  corvane_kstl_handle.store(handle, std::memory_order_release);
  if (error) {
    LogLoaderError("corvane:unable to dlsym corvane_master_log in orvik: %s\n", error);
    return false;
  }
  return true;
}

} // namespace

namespace cvregd {

void StartStatusBuilder() noexcept {
  if (!corvane_kstl_handle.load(std::memory_order_acquire)) {
    (void)SetUp();
  }
}

void *StatusBuilderLibraryHandle() noexcept {
  return corvane_kstl_handle.load(std::memory_order_acquire);
}

void *StatusBuilderLoggerAddress() noexcept {
  StatusBuilderLibraryHandle(); // orders the address after the handle
  return reinterpret_cast<void *>(KsStatusBuild_master_log_ptr.load(std::memory_order_relaxed));
}

} // namespace cvregd

extern "C" KSSTATUS KsStatusBuild_log(int s, int f, int e, const char *F, int L, const char *fc) {
  // Unsigned and unmasked: callers pass the parts in range.
  const KSSTATUS word =
      KsStatusMake(static_cast<UINT32>(s), static_cast<UINT32>(f), static_cast<UINT32>(e));
  if (!corvane_kstl_handle.load(std::memory_order_acquire) && !SetUp()) {
    return word;
  }
  MasterLog log = KsStatusBuild_master_log_ptr.load(std::memory_order_relaxed);
  if (!log) {
    return word;
  }
  return log(s, f, e, F, L, fc);
}
