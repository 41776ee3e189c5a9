// The logger slot: installing a logger, messages, f_logError and use from
// several threads.
#include "umbo/umbo.h"

#include "support/recording_log.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// The logger mutex comes from the toolkit's start-up; a test that installs
// a logger leaves none behind.
class LoggerTest : public testing::Test {
protected:
  // Runs even when an ASSERT has ended the test body early, so the slot's reference to a logger
  // doesn't carry over into the next test. Clearing an already empty slot is fine, which lets
  // tests clear it themselves first.
  void TearDown() override { f_setLoggerClient(nullptr); }
};

TEST_F(LoggerTest, WithoutALoggerNothingHappens) {
  EXPECT_EQ(f_beginLogMessage(0, 2), nullptr);
  f_logError(TK_ERR_MEM, "reading", "file.cpp", 12);
  EXPECT_EQ(gv_uiPendingLogMessages, 0u);
  IF_LogMessageClient *none = nullptr;
  // The pending count is unsigned, so counting down for a null message would wrap it to a huge
  // value; it has to stay 0.
  f_endLogMessage(&none);
  EXPECT_EQ(gv_uiPendingLogMessages, 0u);
}

TEST_F(LoggerTest, LogErrorWithAndWithoutAFile) {
  RecordingLogger *logger = new RecordingLogger;
  f_setLoggerClient(logger);
  // One reference belongs to this test from new, the second to the logger slot.
  EXPECT_EQ(logger->getRefCount(), 2);

  f_logError(TK_ERR_MEM, "reading", "file.cpp", 12);
  f_logError(0x5, "writing", nullptr, 0);
  ASSERT_EQ(logger->messages.size(), 2u);
  EXPECT_EQ(logger->types, (std::vector<TKUINT>{0, 0}));
  EXPECT_EQ(logger->severities, (std::vector<TKUINT>{2, 2}));

  // The code is printed in hex with at least two digits, so 0x5 becomes 0x05 below. A null file
  // name drops both the File and the Line part.
  const std::vector<std::string> first = {
      "color(14,0)", "color(7,0)", "append:Error reading: 0xC037, File=file.cpp, Line=12.", "end"};
  EXPECT_EQ(logger->messages[0]->calls, first);
  const std::vector<std::string> second = {"color(14,0)", "color(7,0)",
                                           "append:Error writing: 0x05.", "end"};
  EXPECT_EQ(logger->messages[1]->calls, second);
  // Each message was released by f_endLogMessage; the logger keeps its own.
  EXPECT_EQ(logger->messages[0]->getRefCount(), 1);
  EXPECT_EQ(gv_uiPendingLogMessages, 0u);

  f_setLoggerClient(nullptr);
  EXPECT_EQ(logger->getRefCount(), 1);
  logger->Release();
}

// Each successful begin raises the pending count by one and each end lowers it. A begin that
// returns null isn't counted, so its caller owes no end.
TEST_F(LoggerTest, PendingMessagesAndDecliningLogger) {
  RecordingLogger *logger = new RecordingLogger;
  f_setLoggerClient(logger);
  IF_LogMessageClient *a = f_beginLogMessage(1, 4);
  IF_LogMessageClient *b = f_beginLogMessage(2, 4);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(gv_uiPendingLogMessages, 2u);
  f_endLogMessage(&a);
  // The end call takes the pointer's address and nulls it, so the caller can't go on using a
  // message it has given up.
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(gv_uiPendingLogMessages, 1u);
  f_endLogMessage(&b);
  EXPECT_EQ(gv_uiPendingLogMessages, 0u);

  logger->decline = true;
  EXPECT_EQ(f_beginLogMessage(1, 4), nullptr);
  EXPECT_EQ(gv_uiPendingLogMessages, 0u);

  // Shutdown releases the installed logger.
  f_loggerShutdown();
  EXPECT_EQ(gv_pLogger, nullptr);
  EXPECT_EQ(logger->getRefCount(), 1);
  logger->Release();
  // Shutdown undid the logger set-up, so it is done again here before TearDown and later tests use
  // the slot.
  ASSERT_EQ(f_loggerInit(), TK_OK);
}

TEST_F(LoggerTest, ReplacingTheLoggerReleasesTheOldOne) {
  RecordingLogger *first = new RecordingLogger;
  RecordingLogger *second = new RecordingLogger;
  f_setLoggerClient(first);
  f_setLoggerClient(second);
  EXPECT_EQ(first->getRefCount(), 1);
  EXPECT_EQ(second->getRefCount(), 2);
  f_logError(TK_ERR_EOF, "x", nullptr, 0);
  EXPECT_TRUE(first->messages.empty());
  EXPECT_EQ(second->messages.size(), 1u);
  f_setLoggerClient(nullptr);
  first->Release();
  second->Release();
}

// Four threads each send 50 messages plus an error whenever i is 0, 10, 20, 30 or 40, which makes
// 55 per thread and 220 in all.
TEST_F(LoggerTest, MessagesFromSeveralThreads) {
  RecordingLogger *logger = new RecordingLogger;
  f_setLoggerClient(logger);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; i++) {
        IF_LogMessageClient *msg = f_beginLogMessage(0, 3);
        if (msg) {
          f_logPrintf(msg, "thread %d message %d", t, i);
          f_endLogMessage(&msg);
        }
        if (i % 10 == 0) {
          f_logError(TK_ERR_FAILURE, "looping", __FILE__, __LINE__);
        }
      }
    });
  }
  // The recorded messages are read only after every thread has been joined, so nothing is still
  // adding to them.
  for (std::thread &th : threads) {
    th.join();
  }
  EXPECT_EQ(logger->messages.size(), 4u * 55u);
  EXPECT_EQ(gv_uiPendingLogMessages, 0u);
  for (RecordingMessage *m : logger->messages) {
    EXPECT_EQ(m->calls.back(), "end");
  }
  f_setLoggerClient(nullptr);
  logger->Release();
}

} // namespace
