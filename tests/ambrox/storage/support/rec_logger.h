// A logger client for tests that records every message as text: "<type>"
// (or "<type,severity>") at its start, "[fore/back]" for each colour change,
// the strings as appended, and "|" at its end.
#ifndef TESTS_AMBROX_STORAGE_SUPPORT_REC_LOGGER_H
#define TESTS_AMBROX_STORAGE_SUPPORT_REC_LOGGER_H

#include <string>

#include "ambrox/ambrox.h"

namespace storage_test {

class RecMessage : public IF_LogMessageClient {
public:
  explicit RecMessage(std::string *pOut) : m_pOut(pOut) {}
  void changeColor(eColorType eFore, eColorType eBack) override {
    *m_pOut += "[" + std::to_string(eFore) + "/" + std::to_string(eBack) + "]";
  }
  void appendString(const char *psz) override { *m_pOut += psz; }
  void newline() override {}
  void endMessage() override { *m_pOut += "|"; }
  void pushForegroundColor() override {}
  void popForegroundColor() override {}
  void pushBackgroundColor() override {}
  void popBackgroundColor() override {}

private:
  std::string *m_pOut;
};

class RecLogger : public IF_LoggerClient {
public:
  explicit RecLogger(bool bWithSeverity = false) : m_bWithSeverity(bWithSeverity) {}
  IF_LogMessageClient *beginMessage(TKUINT uiType, TKUINT uiSeverity) override {
    m_text += "<" + std::to_string(uiType);
    if (m_bWithSeverity) {
      m_text += "," + std::to_string(uiSeverity);
    }
    m_text += ">";
    return new RecMessage(&m_text);
  }
  std::string m_text;

private:
  bool m_bWithSeverity;
};

} // namespace storage_test

#endif // TESTS_AMBROX_STORAGE_SUPPORT_REC_LOGGER_H
