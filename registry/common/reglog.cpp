#include "reglog.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <syslog.h>

namespace cvreg {

bool RegLogWanted(int priority, int debugLevel) noexcept {
  return priority != LOG_DEBUG || debugLevel > 0;
}

void RegLogError(const char *text) {
  RegLogWrite(LOG_INFO, text);
}

void RegLogTrace(const char *format, ...) {
  // Most trace lines are constant texts: hand them on without formatting.
  if (!std::strchr(format, '%')) {
    RegLogWrite(LOG_DEBUG, format);
    return;
  }
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  RegLogWrite(LOG_DEBUG, line);
}

} // namespace cvreg
