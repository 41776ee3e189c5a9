// The engine library in fork children: the child of a process that answered
// in-process never runs the inherited engine; the child of a process that
// reached the daemon decides afresh, shown by the fake engine's call lines
// in the parent and in the daemon (fallback_fork_test.cpp shows the same on
// real databases). Forks only, so not under
// ThreadSanitizer.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "client_support.h"
#include "cvreg.h"

using namespace cvregtest;

namespace {

struct InProcessEngine {
  FakeControl control;
  InProcessEngine() { setenv("CVREG_FAKE_ENGINE_DIR", control.dir().c_str(), 1); }
};

KSSTATUS CreateKey(const char *name, HANDLE *pKey) {
  return CVRegCreateKeyExA(HKEY_LOCAL_MACHINE, name, 0, nullptr, 0, 0, nullptr, pKey, nullptr);
}

// Runs body in a fork child; its exit status.
template <class Body> int InChild(Body body) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    alarm(60);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

size_t CallsOf(const FakeControl &control, const std::string &op) {
  size_t n = 0;
  for (auto &line : control.calls())
    if (line.rfind(op, 0) == 0)
      ++n;
  return n;
}

} // namespace

TEST(ClientFallbackForkFake, ChildOfAnInProcessParentNeverRunsTheInheritedEngine) {
  CVREG_FRESH_PROCESS({});
  InProcessEngine engine;
  HANDLE key = nullptr;
  ASSERT_EQ(CreateKey("Software\\Parent", &key), 0u); // in-process after the wait
  ASSERT_EQ(engine.control.count("RegInitialize"), 1u);

  // The daemon is up: the child uses it.
  TestDaemon daemon;
  daemon.program = FakeEngineDaemonProgram();
  ASSERT_TRUE(daemon.start());
  size_t before = CallsOf(engine.control, "RegCreateKeyExA");
  EXPECT_EQ(InChild([&] {
              HANDLE h = nullptr;
              if (CreateKey("Software\\Child", &h) != 0)
                return 1;
              return CallsOf(engine.control, "RegCreateKeyExA") == before ? 0 : 2;
            }),
            0);
  EXPECT_EQ(daemon.control.count("RegCreateKeyExA"), 1u);

  // The daemon is down: code 1, and still no in-process call.
  ASSERT_TRUE(daemon.stop());
  EXPECT_EQ(InChild([&] {
              HANDLE h = nullptr;
              if (Code(CreateKey("Software\\Child", &h)) != 1)
                return 1;
              if (CallsOf(engine.control, "RegCreateKeyExA") != before)
                return 2;
              return CallsOf(engine.control, "RegInitialize") == 1 ? 0 : 3;
            }),
            0);
  // The parent itself goes on in-process.
  HANDLE again = nullptr;
  EXPECT_EQ(CreateKey("Software\\Parent2", &again), 0u);
}

TEST(ClientFallbackForkFake, ChildOfADaemonModeParentDecidesAgain) {
  CVREG_FRESH_PROCESS({});
  InProcessEngine engine;
  TestDaemon daemon;
  daemon.program = FakeEngineDaemonProgram();
  ASSERT_TRUE(daemon.start());
  HANDLE key = nullptr;
  ASSERT_EQ(CreateKey("Software\\Parent", &key), 0u);
  ASSERT_TRUE(daemon.stop());
  ASSERT_EQ(Code(CreateKey("Software\\Parent", &key)), 1);
  EXPECT_EQ(InChild([&] {
              HANDLE h = nullptr;
              if (CreateKey("Software\\Child", &h) != 0)
                return 1;
              return CallsOf(engine.control, "RegInitialize") == 1 ? 0 : 2;
            }),
            0);
  EXPECT_EQ(Code(CreateKey("Software\\Parent", &key)), 1);
  EXPECT_EQ(CallsOf(engine.control, "RegInitialize"), 1u);
}
