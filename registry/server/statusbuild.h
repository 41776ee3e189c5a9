// The daemon's own status builder, KsStatusBuild_log (declared in
// ks_component.h). Linked only into cvregd; the client libraries and the
// engine library use the host's builder instead.
//
// KsStatusBuild_log(s, f, e, F, L, fc) returns s << 30 | f << 16 | e
// (unsigned 32-bit, not masked: callers pass the parts in range) and hands
// the failure to the component manager's logger, corvane_master_log, which it
// finds in "/opt/tolvar/corvane/lib64/liborvik.so":
//   - the library is opened (RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE) on the
//     first call that finds it; while it cannot be opened, every call
//     returns the word it built. The first failed open of the process (the
//     daemon's start, StartStatusBuilder) logs at LOG_ERR "CVRegD -main- The
//     component manager is not installed (no <path>): failures are not
//     handed to its logger" when the file is missing, else "corvane:unable
//     to dlopen orvik: <loader error>"; later failures log nothing, so a
//     daemon run from the build tree says it once and not after every
//     failed request;
//   - the logger is looked up once, right after the open; when it is missing
//     that call logs "corvane:unable to dlsym corvane_master_log in orvik:
//     <loader error>" at LOG_ERR and every call returns the local word
//     without logging;
//   - with the logger present the call returns the logger's result unchanged.
// Log lines go through the daemon's log sink (reglog.h). Never fails.
//
// Threading: any number of threads may make first calls at once. A mutex
// guards the open and the look-up while no library is held; once it is held,
// the handle and the logger address are read without a lock.
#pragma once

#include "ks_component.h"

namespace cvregd {

inline constexpr char kOrvikLibraryPath[] = "/opt/tolvar/corvane/lib64/liborvik.so";

// The daemon's start: opens the library now, so that a missing component
// manager is said once, at start, rather than at the first failed request.
void StartStatusBuilder() noexcept;

// For tests: the library handle and the logger address the builder holds
// (null while it holds none).
void *StatusBuilderLibraryHandle() noexcept;
void *StatusBuilderLoggerAddress() noexcept;

} // namespace cvregd
