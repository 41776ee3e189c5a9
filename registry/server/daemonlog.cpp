// The daemon's log lines and the protocol code's log sink.
#include "daemon.h"
#include "reglog.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>

namespace cvregd {

namespace {

void Emit(int priority, const char *format, va_list args) {
  char line[1024];
  vsnprintf(line, sizeof line, format, args);
  if (DebugDaemon)
    syslog(priority, "%s", line);
  else
    fputs(line, stderr);
}

} // namespace

void LogError(const char *format, ...) {
  va_list args;
  va_start(args, format);
  Emit(LOG_INFO, format, args);
  va_end(args);
}

void LogTrace(const char *format, ...) {
  if (DebugLevel <= 0)
    return;
  va_list args;
  va_start(args, format);
  Emit(LOG_DEBUG, format, args);
  va_end(args);
}

void LogPacketTrace(const char *format, ...) {
  if (DebugLevel <= 1)
    return;
  va_list args;
  va_start(args, format);
  Emit(LOG_DEBUG, format, args);
  va_end(args);
}

} // namespace cvregd

namespace cvreg {

// The protocol code's lines follow the daemon's rules.
void RegLogWrite(int priority, const char *text) {
  if (!RegLogWanted(priority, cvregd::DebugLevel))
    return;
  if (cvregd::DebugDaemon)
    syslog(priority, "%s", text);
  else
    fputs(text, stderr);
}

} // namespace cvreg
