// The engine library in fork children, on real registry databases: the child
// of a process that answered in-process never runs the inherited engine and
// reaches a daemon that serves another folder; the child of a process that
// reached the daemon decides afresh. Forks only, so not under
// ThreadSanitizer.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "client_support.h"
#include "cvreg.h"
#include "msgproto.h"
#include "reply_checks.h"

using namespace cvregtest;

// Exported by the engine library beside the client calls.
extern "C" void RegUninitialize();

namespace {

KSSTATUS CreateKey(const char *name, HANDLE *pKey) {
  return CVRegCreateKeyExA(HKEY_LOCAL_MACHINE, name, 0, nullptr, 0, 0, nullptr, pKey, nullptr);
}

bool Opens(const char *name) {
  HANDLE h = nullptr;
  return CVRegOpenKeyExA(HKEY_LOCAL_MACHINE, name, 0, 0, &h) == 0;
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

// The daemon's answer to an open of HKLM\name, asked over a connection of
// the test's own.
KSSTATUS DaemonOpen(const char *name) {
  RawClient client;
  if (!client.connect())
    return 0xFFFFFFFFu;
  OpenKeyReqMsg open(reinterpret_cast<HANDLE>(uintptr_t{0x80000002u}), name, 0, 0);
  auto r = Exchange<OpenKeyRespMsg>(client, 1, open);
  return r ? r->m_status : 0xFFFFFFFFu;
}

std::string MyRegistry() {
  const char *dir = getenv("CORVANE_REG_DB_DIR");
  return dir ? dir : "";
}

} // namespace

TEST(ClientFallbackFork, ChildOfAnInProcessParentNeverRunsTheInheritedEngine) {
  CVREG_FRESH_PROCESS({{"CORVANE_REG_DB_DIR", ImportedRegistry()}});
  HANDLE key = nullptr;
  ASSERT_EQ(CreateKey("Software\\Parent", &key), 0u); // in-process after the wait
  ASSERT_EQ(ToolCheck(MyRegistry()), 1);

  // The daemon is up on a registry of its own: the child uses it, and the
  // parent's database never sees the child's key.
  TestDaemon daemon;
  ASSERT_TRUE(daemon.start()) << daemon.process->describe();
  EXPECT_EQ(InChild([&] {
              HANDLE h = nullptr;
              return CreateKey("Software\\Child", &h) == 0 ? 0 : 1;
            }),
            0);
  EXPECT_EQ(DaemonOpen("Software\\Child"), 0u);
  EXPECT_FALSE(Opens("Software\\Child"));

  // The daemon is down: code 1, and still nothing in the parent's database.
  ASSERT_TRUE(daemon.stop());
  EXPECT_EQ(InChild([&] {
              HANDLE h = nullptr;
              return Code(CreateKey("Software\\Child2", &h)) == 1 ? 0 : 1;
            }),
            0);
  EXPECT_FALSE(Opens("Software\\Child2"));
  // The parent itself goes on in-process.
  HANDLE again = nullptr;
  EXPECT_EQ(CreateKey("Software\\Parent2", &again), 0u);
  EXPECT_TRUE(Opens("Software\\Parent"));
}

TEST(ClientFallbackFork, ChildOfADaemonModeParentDecidesAgain) {
  CVREG_FRESH_PROCESS({{"CORVANE_REG_DB_DIR", ImportedRegistry()}});
  TestDaemon daemon;
  ASSERT_TRUE(daemon.start()) << daemon.process->describe();
  HANDLE key = nullptr;
  ASSERT_EQ(CreateKey("Software\\Parent", &key), 0u);
  ASSERT_TRUE(daemon.stop());
  ASSERT_EQ(Code(CreateKey("Software\\Parent", &key)), 1);
  // The child falls back to its own engine on this process's folder; a
  // second child finds what the first wrote there.
  EXPECT_EQ(InChild([&] {
              HANDLE h = nullptr;
              int rc = CreateKey("Software\\Child", &h) == 0 ? 0 : 1;
              // Stops the engine in order (the library exports it for this),
              // so the next opener finds the database closed.
              RegUninitialize();
              return rc;
            }),
            0);
  EXPECT_EQ(InChild([&] { return Opens("Software\\Child") ? 0 : 1; }), 0);
  // The parent stays in daemon mode and never opened its folder.
  EXPECT_EQ(Code(CreateKey("Software\\Parent", &key)), 1);
  EXPECT_EQ(ToolCheck(MyRegistry()), 0);
}
