// The engine's log sink and its clock seams.
//
// Engine lines (the registry engine's own and the database engine's
// messages) go to one place: the message callback of a tool call while one
// runs, else the line sink a program sets (the daemon's follows its own
// lines: standard error in the foreground, syslog once daemonised), else
// syslog at LOG_INFO (the engine library in other programs); the program's
// own log seam (cvreg::RegLogWrite) is not used.
#include "engine.h"
#include "regengine.h"

#include <syslog.h>

#include <cstdio>
#include <cstring>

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

// The tool call whose callback takes the lines; the mutex keeps a line from
// reaching a callback whose call has returned.
pthread_mutex_t s_routeMutex = PTHREAD_MUTEX_INITIALIZER;
const RegToolCallbacks *s_pRoute = nullptr;
std::atomic<bool> s_bRouting{false};

// The line without its line end, to a tool call's callback: true when one
// took it.
bool Route(const char *pszLine) {
  if (!s_bRouting.load(std::memory_order_acquire)) {
    return false;
  }
  bool routed = false;
  pthread_mutex_lock(&s_routeMutex);
  if (s_pRoute && s_pRoute->message) {
    char szText[1024];
    size_t len = strnlen(pszLine, sizeof szText - 1);
    memcpy(szText, pszLine, len);
    while (len && (szText[len - 1] == '\n' || szText[len - 1] == '\r')) {
      len--;
    }
    szText[len] = '\0';
    s_pRoute->message(s_pRoute->pvContext, REG_TOOL_ENGINE_LINE, szText);
    routed = true;
  }
  pthread_mutex_unlock(&s_routeMutex);
  return routed;
}

void Emit(const char *pszLine) {
  bool delivered = Route(pszLine);
  if (!delivered) {
    if (EngineLineSink sink = s_lineSink.load(std::memory_order_acquire)) {
      sink(pszLine);
      delivered = true;
    }
  }
  if (s_bCapturing.load(std::memory_order_acquire)) {
    pthread_mutex_lock(&s_captureMutex);
    Capture capture = s_capture;
    if (capture.fn) {
      capture.fn(capture.pvContext, pszLine);
      delivered = true;
    }
    pthread_mutex_unlock(&s_captureMutex);
  }
  if (!delivered) {
    syslog(LOG_INFO, "%s", pszLine);
  }
}

// One message of the database engine, gathered from its pieces into one
// engine line. Nothing here allocates: a message longer than the line is
// cut.
class DbLogMessage : public IF_LogMessageClient {
public:
  void changeColor(eColorType, eColorType) override {}
  void appendString(const char *pszStr) override { append(pszStr); }
  void newline() override { append(" "); }
  void endMessage() override {
    m_szLine[m_len] = '\0';
    EngineLog("CVRegEng -database- %s\n", m_szLine);
  }
  void pushForegroundColor() override {}
  void popForegroundColor() override {}
  void pushBackgroundColor() override {}
  void popBackgroundColor() override {}

private:
  void append(const char *pszStr) {
    const size_t len = strnlen(pszStr, sizeof m_szLine - 1 - m_len);
    memcpy(m_szLine + m_len, pszStr, len);
    m_len += len;
  }

  char m_szLine[1000];
  size_t m_len = 0;
};

class DbLogger : public IF_LoggerClient {
public:
  // Null (the message is dropped) when there is no memory for it.
  IF_LogMessageClient *beginMessage(TKUINT, TKUINT) override { return new DbLogMessage; }
};

} // namespace

void InstallDbLogger(IF_DbSystem *pSystem) {
  DbLogger *pLogger = new DbLogger;
  if (pLogger) {
    pSystem->setLogger(pLogger);
    pLogger->Release();
  }
}

ToolLineRoute::ToolLineRoute(const RegToolCallbacks *pCallbacks) {
  pthread_mutex_lock(&s_routeMutex);
  m_pPrevious = s_pRoute;
  s_pRoute = pCallbacks;
  s_bRouting.store(s_pRoute != nullptr, std::memory_order_release);
  pthread_mutex_unlock(&s_routeMutex);
}

ToolLineRoute::~ToolLineRoute() {
  pthread_mutex_lock(&s_routeMutex);
  s_pRoute = m_pPrevious;
  s_bRouting.store(s_pRoute != nullptr, std::memory_order_release);
  pthread_mutex_unlock(&s_routeMutex);
}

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
