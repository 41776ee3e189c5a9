/*
 * Builds the escaped copy in one pass, testing the size limit before each byte.
 */
#include "textescape.h"

#include <cstdio>

namespace cvreg {

std::string EscapeControls(const std::string &text, bool backslashes, size_t maxBytes) {
  std::string out;
  for (unsigned char c : text) {
    // An escape is never split, so the result can pass maxBytes: with a limit of 3, a, b, LF, c
    // gives "ab\n...".
    if (out.size() >= maxBytes) {
      out += "...";
      break;
    }
    if (c == '\\' && backslashes) {
      out += "\\\\";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

} // namespace cvreg
