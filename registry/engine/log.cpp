// The engine's log sink and its clock seams.
//
// Engine lines go to syslog at LOG_INFO in the daemon and in the engine
// library alike, and to the line sink a program sets (the daemon writes
// them to standard error while it is not daemonised); the program's own log
// seam (cvreg::RegLogWrite) is not used.
#include "engine.h"
#include "regengine.h"

#include <syslog.h>

#include <cstdio>

namespace regengine {

namespace {

struct Capture {
  EngineLogCapture fn;
  void *pvContext;
};

// Readers take the pair under the lock so that a capture is never called
// with another capture's context.
pthread_mutex_t s_captureMutex = PTHREAD_MUTEX_INITIALIZER;
Capture s_capture = {nullptr, nullptr};
std::atomic<bool> s_bCapturing{false};

std::atomic<WallClockFn> s_wallClock{nullptr};
std::atomic<BootClockFn> s_bootClock{nullptr};
std::atomic<EngineLineSink> s_lineSink{nullptr};

void Emit(const char *pszLine) {
  if (EngineLineSink sink = s_lineSink.load(std::memory_order_acquire)) {
    sink(pszLine);
  }
  if (s_bCapturing.load(std::memory_order_acquire)) {
    pthread_mutex_lock(&s_captureMutex);
    Capture capture = s_capture;
    if (capture.fn) {
      capture.fn(capture.pvContext, pszLine);
      pthread_mutex_unlock(&s_captureMutex);
      return;
    }
    pthread_mutex_unlock(&s_captureMutex);
  }
  syslog(LOG_INFO, "%s", pszLine);
}

} // namespace

void EngineLogV(const char *pszFormat, va_list args) {
  char szLine[1024];
  vsnprintf(szLine, sizeof(szLine), pszFormat, args);
  Emit(szLine);
}

void EngineLog(const char *pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  EngineLogV(pszFormat, args);
  va_end(args);
}

void EngineLogFn(const char *pszFunction, const char *pszFormat, ...) {
  char szLine[1024];
  int prefix = snprintf(szLine, sizeof(szLine), "CVRegEng -%s- ", pszFunction);
  if (prefix < 0) {
    prefix = 0;
  } else if (static_cast<size_t>(prefix) >= sizeof(szLine)) {
    prefix = sizeof(szLine) - 1;
  }
  va_list args;
  va_start(args, pszFormat);
  vsnprintf(szLine + prefix, sizeof(szLine) - prefix, pszFormat, args);
  va_end(args);
  Emit(szLine);
}

namespace {

// Boot-clock nanoseconds of the last notice; 0: none yet.
std::atomic<uint64_t> s_ui64LastDamageNotice{0};
constexpr uint64_t kDamageNoticeSpacing = 60ull * 1000000000u;

} // namespace

bool IsDamageStatus(RCODE rc) {
  return rc == TK_ERR_DATA_ERROR || rc == TK_ERR_BTREE_ERROR || rc == DB_ERR_BLOCK_CHECKSUM ||
         rc == DB_ERR_HDR_CHECKSUM;
}

void ReportDamage(const char *pszOperation, RCODE rc) {
  // Every commit after the first fails the same way: one notice a minute
  // says it, the operations' own lines say each failure.
  const uint64_t ui64Now = EngineBootClock();
  uint64_t ui64Last = s_ui64LastDamageNotice.load();
  do {
    if (ui64Last && ui64Now - ui64Last < kDamageNoticeSpacing) {
      return;
    }
  } while (!s_ui64LastDamageNotice.compare_exchange_weak(ui64Last, ui64Now ? ui64Now : 1));
  char szLine[1024];
  snprintf(szLine, sizeof(szLine),
           "CVRegEng -%s- Registry database %s is damaged, status %#x: stop its users and run "
           "\"cvregtool check\"\n",
           pszOperation, pSysRegName ? pSysRegName : "(unknown)", static_cast<unsigned>(rc));
  Emit(szLine);
}

void SetEngineLineSink(EngineLineSink sink) {
  s_lineSink.store(sink, std::memory_order_release);
}

void SetEngineLogCapture(EngineLogCapture fn, void *pvContext) {
  pthread_mutex_lock(&s_captureMutex);
  s_capture = Capture{fn, pvContext};
  s_bCapturing.store(fn != nullptr, std::memory_order_release);
  pthread_mutex_unlock(&s_captureMutex);
}

time_t EngineTime() {
  WallClockFn fn = s_wallClock.load(std::memory_order_acquire);
  return fn ? fn() : time(nullptr);
}

void SetWallClockSeam(WallClockFn fn) {
  s_wallClock.store(fn, std::memory_order_release);
}

uint64_t EngineBootClock() {
  BootClockFn fn = s_bootClock.load(std::memory_order_acquire);
  if (fn) {
    return fn();
  }
  struct timespec ts;
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

void SetBootClockSeam(BootClockFn fn) {
  s_bootClock.store(fn, std::memory_order_release);
}

} // namespace regengine
