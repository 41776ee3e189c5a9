// Start and stop of the engine: the database path, a start without a
// database, starting again, and stopping with a handle lent.
#include "config.h"
#include "engine.h"
#include "regdb_env.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <dirent.h>
#include <thread>
#include <unistd.h>

using namespace cvtest;

namespace {

// Threads of this process (the database system's threads carry no OS
// name, so a start shows as more threads and a full undo as the same count).
size_t ThreadCount() {
  size_t n = 0;
  if (DIR *d = opendir("/proc/self/task")) {
    while (dirent *e = readdir(d)) {
      if (e->d_name[0] != '.')
        n++;
    }
    closedir(d);
  }
  return n;
}

// A joined thread can still be listed for a moment: the kernel wakes the
// joiner before it takes the task away. Wait (bounded) for the count to
// come down to `expected`; a thread really left running keeps it above.
size_t ThreadCountSettlingAt(size_t expected) {
  size_t n = ThreadCount();
  for (int i = 0; i < 500 && n > expected; ++i) {
    usleep(10 * 1000);
    n = ThreadCount();
  }
  return n;
}

struct EnvCase {
  const char *label;
  bool set;
  std::string value;
  std::string path;
};

TEST(StartStop, DatabasePathFollowsTheEnvironmentAtEveryCall) {
  const EnvCase cases[] = {
      {"unset", false, "", "/var/opt/tolvar/corvane/cvregd/db/corvane_registry.db"},
      {"empty", true, "", "/var/opt/tolvar/corvane/cvregd/db/corvane_registry.db"},
      {"directory", true, "/tmp/some/dir", "/tmp/some/dir/corvane_registry.db"},
      {"trailing slash", true, "/tmp/some/dir/", "/tmp/some/dir//corvane_registry.db"},
  };
  for (const EnvCase &c : cases) {
    SCOPED_TRACE(c.label);
    if (c.set)
      setenv("CORVANE_REG_DB_DIR", c.value.c_str(), 1);
    else
      unsetenv("CORVANE_REG_DB_DIR");
    EXPECT_EQ(regengine::RegistryDbPath(), c.path);
    EXPECT_EQ(RegGetConfiguration(), 0);
    ASSERT_NE(regengine::pSysRegName, nullptr);
    EXPECT_EQ(std::string(regengine::pSysRegName), c.path);
  }
}

TEST(StartStop, NoDatabaseFailsAndLeavesNothingThenImportAndStartAgainWork) {
  RegScratch reg;
  CaptureEngineLines();
  ClearReports();
  const size_t threads = ThreadCount();
  EXPECT_EQ(RegInitialize(), -1);
  EXPECT_FALSE(regengine::EngineStarted());
  EXPECT_EQ(regengine::numDbObjHolderObjects.load(), 0);
  EXPECT_EQ(regengine::pDbSystem, nullptr);
  EXPECT_EQ(regengine::pSysRegName, nullptr);
  EXPECT_EQ(ThreadCountSettlingAt(threads), threads) << "the database system's threads are gone";
  EXPECT_EQ(reg.entries(), std::vector<std::string>{}) << "the engine never creates the database";
  bool logged = false;
  for (const std::string &line : EngineLines())
    logged |= line.rfind("CVRegEng -RegInitialize- Open database failure, error = 0x", 0) == 0;
  EXPECT_TRUE(logged);
  // Operations fail without a database handle.
  HANDLE h = nullptr;
  EXPECT_EQ(RegOpenKeyExA(Hklm(), "", 0, 0, &h), 0xC7F10005u);

  // The engine library's retry path: import, then start again.
  ASSERT_EQ(reg.import(EmptyRoots()), 0u);
  EXPECT_EQ(RegInitialize(), 0);
  EXPECT_TRUE(regengine::EngineStarted());
  EXPECT_GT(ThreadCount(), threads);
  HANDLE key = CreateKey("Software");
  EXPECT_NE(key, nullptr);
}

TEST(StartStop, StartWhileStartedChangesNothing) {
  RegScratch reg;
  ASSERT_TRUE(reg.start(EmptyRoots()));
  IF_DbSystem *system = regengine::pDbSystem;
  EXPECT_EQ(RegInitialize(), 0);
  EXPECT_EQ(regengine::pDbSystem, system);
  EXPECT_EQ(regengine::numDbObjHolderObjects.load(), 1);
  EXPECT_EQ(regengine::GetPoolCounts().total, 1);
}

TEST(StartStop, StopWaitsForALentHolderAndStartAgainKeepsOldHandles) {
  RegScratch reg;
  ASSERT_TRUE(reg.start(EmptyRoots()));
  HANDLE key = CreateKey("Software\\Kept");
  ASSERT_EQ(SetValue(key, "V", 1, U32(42)), 0u);

  regengine::DbObjHolder *lent = regengine::ObtainAvailableDbObjHolder();
  ASSERT_NE(lent, nullptr);
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    RegUninitialize();
    stopped = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_FALSE(stopped.load()) << "the stop returned with a holder lent";
  const auto returned = std::chrono::steady_clock::now();
  regengine::MakeAvailDbObjHolder(lent);
  stopper.join();
  EXPECT_TRUE(stopped.load());
  EXPECT_GE(std::chrono::steady_clock::now() - returned, std::chrono::milliseconds(0));
  EXPECT_EQ(regengine::numDbObjHolderObjects.load(), 0);
  EXPECT_EQ(regengine::pDbSystem, nullptr);
  EXPECT_EQ(ReadValue(key, "V").status, 0xC7F10005u) << "no handle once stopped";
  RegUninitialize(); // stopped: nothing to do

  const unsigned long last = regengine::LastKeyHandle();
  ASSERT_EQ(RegInitialize(), 0);
  EXPECT_FALSE(regengine::terminating.load());
  EXPECT_EQ(ReadValue(key, "V").data, U32(42)) << "an old handle resolves by its path";
  HANDLE fresh = OpenKey("Software\\Kept");
  EXPECT_GT(regengine::HandleNumber(fresh), last) << "handle numbers never go down";
}

} // namespace
