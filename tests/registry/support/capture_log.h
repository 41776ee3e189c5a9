// A capturing sink for the registry log seam (reglog.h), for test programs.
// Lines are kept in memory when the seam's rule lets them through at the
// current debug level (0 at start: error lines only). Thread-safe.
#pragma once

#include <string>
#include <vector>

namespace cvtest {

struct LogLine {
  int priority;
  std::string text;
};

class CaptureLog {
public:
  static void clear();
  static void setDebugLevel(int level);
  static std::vector<LogLine> lines();
  // How many captured lines equal text exactly.
  static size_t count(const std::string &text);
};

} // namespace cvtest
