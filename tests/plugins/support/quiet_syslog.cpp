// No syslog listener exists where the tests run; keep kstl from opening the
// log with LOG_CONS, which would send its lines to the console. Compiled into
// every program that links the plug-in test support.
#include <cstdlib>

namespace {
[[maybe_unused]] const int kQuietLog = setenv("KSTL_DO_NOT_OVERWRITE_OPENLOG", "1", 0);
} // namespace
