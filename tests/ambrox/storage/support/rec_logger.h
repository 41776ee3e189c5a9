// A logger client for tests that records every message as text: "<type>"
// (or "<type,severity>") at its start, "[fore/back]" for each colour change,
// the strings as appended, and "|" at its end.
#ifndef TESTS_AMBROX_STORAGE_SUPPORT_REC_LOGGER_H
#define TESTS_AMBROX_STORAGE_SUPPORT_REC_LOGGER_H

#include <mutex>
#include <string>
#include <utility>

#include "ambrox/ambrox.h"

namespace storage_test {

class RecLogger;

// Builds its message apart and hands it to the logger whole at its end (or
// when let go without one): the engine's background threads log while a
// test's own calls do, and their messages must neither interleave nor
// race on the logger's text.
class RecMessage : public IF_LogMessageClient {
public:
  RecMessage(RecLogger *pLogger, std::string prefix)
      : m_pLogger(pLogger), m_text(std::move(prefix)) {}
  ~RecMessage() override;
  void changeColor(eColorType eFore, eColorType eBack) override {
    m_text += "[" + std::to_string(eFore) + "/" + std::to_string(eBack) + "]";
  }
  void appendString(const char *psz) override { m_text += psz; }
  void newline() override {}
  void endMessage() override;
  void pushForegroundColor() override {}
  void popForegroundColor() override {}
  void pushBackgroundColor() override {}
  void popBackgroundColor() override {}

private:
  RecLogger *m_pLogger;
  std::string m_text;
};

class RecLogger : public IF_LoggerClient {
public:
  explicit RecLogger(bool bWithSeverity = false) : m_bWithSeverity(bWithSeverity) {}
  IF_LogMessageClient *beginMessage(TKUINT uiType, TKUINT uiSeverity) override {
    std::string prefix = "<" + std::to_string(uiType);
    if (m_bWithSeverity) {
      prefix += "," + std::to_string(uiSeverity);
    }
    prefix += ">";
    return new RecMessage(this, std::move(prefix));
  }
  // Every whole message so far, copied under the lock: the engine's
  // background threads may be logging while a test reads.
  std::string text() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_text;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_text.clear();
  }
  void add(const std::string &message) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_text += message;
  }

private:
  std::string m_text;
  mutable std::mutex m_mutex;
  bool m_bWithSeverity;
};

inline RecMessage::~RecMessage() {
  if (!m_text.empty()) {
    m_pLogger->add(m_text);
  }
}

inline void RecMessage::endMessage() {
  m_text += "|";
  m_pLogger->add(m_text);
  m_text.clear();
}

} // namespace storage_test

#endif // TESTS_AMBROX_STORAGE_SUPPORT_REC_LOGGER_H
