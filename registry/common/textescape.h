// Internal to the registry: text made safe to print on one line of a
// terminal or a log, for the tool's messages and the import check's reports.
//
// Threading: stateless; may run on any number of threads.
#pragma once

#include <cstddef>
#include <string>

namespace cvreg {

// `text` with TAB, LF and CR as "\t", "\n", "\r", other control bytes and DEL
// as "\xNN" and, when `backslashes` is set, "\" as "\\" (so the result reads
// back unambiguously). Bytes of 0x80 and above pass as they are (UTF-8).
// When the escaped text reaches `maxBytes` it is cut there with "..."
// appended. Throws std::bad_alloc when the copy cannot be made.
std::string EscapeControls(const std::string &text, bool backslashes = true,
                           size_t maxBytes = std::string::npos);

} // namespace cvreg
