// The log seam of the registry code. The protocol code (and the daemon's
// status builder) hands every line to RegLogWrite with its syslog priority;
// each deliverable supplies RegLogWrite once:
//   - the daemon: trace lines only when DebugLevel is above 0, then syslog or
//     standard error by DebugDaemon;
//   - the client libraries: trace lines only when CDebugLevel is above 0, syslog;
//   - test programs: a capturing sink.
// Priorities in use: LOG_INFO for error lines (always written), LOG_DEBUG for
// trace lines (written only at a debug level above 0, see RegLogWanted),
// LOG_ERR for the status builder's loader lines.
//
// Threading: RegLogWrite is called from any thread at once; a sink must be
// thread-safe. The text is a NUL-terminated line, usually ending in "\n",
// owned by the caller and valid only during the call.
#pragma once

namespace cvreg {

// Supplied by the program or shared library that links registry/common.
void RegLogWrite(int priority, const char *text);

// The one rule every sink applies: LOG_DEBUG lines only at a debug level
// above 0, every other priority always.
bool RegLogWanted(int priority, int debugLevel) noexcept;

// An error line (LOG_INFO), passed on unchanged.
void RegLogError(const char *text);

// A trace line (LOG_DEBUG), formatted with printf rules from our own
// arguments only (never from received bytes). Lines longer than 511 bytes are
// cut.
void RegLogTrace(const char *format, ...) __attribute__((format(printf, 1, 2)));

} // namespace cvreg
