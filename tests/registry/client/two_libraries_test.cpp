// libcvreg (linked) and the engine library (opened with dlopen, RTLD_LOCAL)
// in one process: neither interposes the other's internals, so each keeps its
// own connection and state, and both work at the same time.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <thread>

#include "client_support.h"
#include "cvreg.h"

using namespace cvregtest;

// Creates one key through the linked functions and one through pointers looked up in the opened
// library, then lets two threads write and read back at the same time, one per library. The socket
// count to the daemon is taken before and after the threads: 2 stands for one connection per
// library, neither shared nor doubled under load.
TEST(TwoLibraries, EachKeepsItsOwnConnectionAndBothWorkAtOnce) {
  CVREG_FRESH_PROCESS({});
  TestDaemon daemon;
  ASSERT_TRUE(daemon.start());
  void *engineLibrary = dlopen(CVREG_ENGINE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(engineLibrary, nullptr) << dlerror();
  auto create =
      reinterpret_cast<decltype(&CVRegCreateKeyExA)>(dlsym(engineLibrary, "CVRegCreateKeyExA"));
  auto set =
      reinterpret_cast<decltype(&CVRegSetValueExA)>(dlsym(engineLibrary, "CVRegSetValueExA"));
  auto query =
      reinterpret_cast<decltype(&CVRegQueryValueExA)>(dlsym(engineLibrary, "CVRegQueryValueExA"));
  auto debugLevel = static_cast<int *>(dlsym(engineLibrary, "CDebugLevel"));
  ASSERT_TRUE(create && set && query && debugLevel);
  // Different addresses show that dlsym did not hand back the linked library's own symbols. If it
  // had, the rest would use one library twice and prove nothing about separation.
  EXPECT_NE(reinterpret_cast<void *>(create), reinterpret_cast<void *>(&CVRegCreateKeyExA));
  EXPECT_NE(debugLevel, &CDebugLevel);

  HANDLE mine = nullptr, theirs = nullptr;
  ASSERT_EQ(CVRegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Linked", 0, nullptr, 0, 0, nullptr,
                              &mine, nullptr),
            0u);
  ASSERT_EQ(
      create(HKEY_LOCAL_MACHINE, "Software\\Opened", 0, nullptr, 0, 0, nullptr, &theirs, nullptr),
      0u);
  EXPECT_EQ(SocketsConnectedTo(daemon.process->pid()), 2);

  std::atomic<int> failures{0};
  // The setter and getter are parameters, so both threads run the same loop with a key and
  // functions from one library. A non-zero status or a value other than the one just written
  // counts as a failure; the counter is atomic because both threads raise it.
  auto work = [&](HANDLE key, decltype(&CVRegSetValueExA) doSet,
                  decltype(&CVRegQueryValueExA) doQuery) {
    for (UINT32 i = 0; i < 200; ++i) {
      UINT32 value = i, read = 0, length = sizeof read;
      if (doSet(key, "n", 0, KSO_REG_UINT32, &value, sizeof value) != 0 ||
          doQuery(key, "n", nullptr, nullptr, &read, &length) != 0 || read != i)
        ++failures;
    }
  };
  std::thread a(work, mine, &CVRegSetValueExA, &CVRegQueryValueExA);
  std::thread b(work, theirs, set, query);
  a.join();
  b.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(SocketsConnectedTo(daemon.process->pid()), 2);
}
