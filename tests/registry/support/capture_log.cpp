/*
 * Keeps registry log lines in memory for tests: RegLogWrite drops what RegLogWanted refuses at the
 * current debug level, and CaptureLog reads or clears the same mutex-guarded list.
 */
#include "capture_log.h"

#include <atomic>
#include <mutex>

#include "reglog.h"

namespace {

std::mutex g_mutex;
std::vector<cvtest::LogLine> g_lines;
std::atomic<int> g_debugLevel{0};

} // namespace

namespace cvreg {

void RegLogWrite(int priority, const char *text) {
  if (!RegLogWanted(priority, g_debugLevel.load())) {
    return;
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  g_lines.push_back({priority, text});
}

} // namespace cvreg

namespace cvtest {

void CaptureLog::clear() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_lines.clear();
}

void CaptureLog::setDebugLevel(int level) {
  // A new level applies to later writes only; lines already kept or dropped stay so.
  g_debugLevel.store(level);
}

std::vector<LogLine> CaptureLog::lines() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_lines;
}

size_t CaptureLog::count(const std::string &text) {
  std::lock_guard<std::mutex> lock(g_mutex);
  size_t n = 0;
  for (const LogLine &line : g_lines) {
    n += line.text == text ? 1 : 0;
  }
  return n;
}

} // namespace cvtest
