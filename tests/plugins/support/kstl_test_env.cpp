// Plug-in test programs without the registry fixture have no registry
// daemon. Once kstl reaches the registry client, a process's first registry
// call (portis reads its settings at module start) would otherwise spend a
// second on a connection that cannot succeed; "no registry" mode makes every
// registry call fail at once, so settings keep their defaults. Compiled into
// every program made with cv_add_plugin_test, before main and any fork.
#include <cstdlib>

namespace {
[[maybe_unused]] const int kNoRegistry = setenv("CORVANE_MAX_REGIPC_SETUP_TIME", "0", 1);
} // namespace
