// A logger and a log message that record every call, for tests of the
// printf engine's log mode and of the logger slot.
#ifndef TESTS_UMBO_SUPPORT_RECORDING_LOG_H
#define TESTS_UMBO_SUPPORT_RECORDING_LOG_H

#include "umbo/umbo.h"

#include <mutex>
#include <string>
#include <vector>

// Each call becomes one entry: "color(7,0)", "append:<text>", "end",
// "pushFore", "popFore", "pushBack", "popBack".
class RecordingMessage : public IF_LogMessageClient {
public:
  void changeColor(eColorType eFore, eColorType eBack) override {
    calls.push_back("color(" + std::to_string(eFore) + "," + std::to_string(eBack) + ")");
  }
  void appendString(const char *pszStr) override {
    calls.push_back(std::string("append:") + pszStr);
  }
  void newline() override { calls.push_back("newline"); }
  void endMessage() override { calls.push_back("end"); }
  void pushForegroundColor() override { calls.push_back("pushFore"); }
  void popForegroundColor() override { calls.push_back("popFore"); }
  void pushBackgroundColor() override { calls.push_back("pushBack"); }
  void popBackgroundColor() override { calls.push_back("popBack"); }

  // The appended text, joined.
  std::string text() const {
    std::string all;
    for (const std::string &c : calls) {
      if (c.rfind("append:", 0) == 0) {
        all += c.substr(7);
      }
    }
    return all;
  }

  std::vector<std::string> calls;
};

// Hands out RecordingMessage objects and keeps one reference to each, so a
// test can read a message after it has ended.
class RecordingLogger : public IF_LoggerClient {
public:
  ~RecordingLogger() override {
    for (RecordingMessage *m : messages) {
      m->Release();
    }
  }
  IF_LogMessageClient *beginMessage(TKUINT uiMsgType, TKUINT uiSeverity) override {
    std::lock_guard<std::mutex> guard(lock);
    types.push_back(uiMsgType);
    severities.push_back(uiSeverity);
    if (decline) {
      return nullptr;
    }
    RecordingMessage *m = new RecordingMessage;
    m->AddRef();
    messages.push_back(m);
    return m;
  }

  std::mutex lock;
  bool decline = false;
  std::vector<TKUINT> types;
  std::vector<TKUINT> severities;
  std::vector<RecordingMessage *> messages;
};

#endif // TESTS_UMBO_SUPPORT_RECORDING_LOG_H
