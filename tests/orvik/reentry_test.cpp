// A plug-in whose first DllGetClassObject calls back into the manager, hit by
// eight threads at once; then the orderly stop.
#include "fakes/fake_ids.h"
#include "ks_component.h"
#include "orvik_testhooks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The plug-in creates two other instances while holding its own mutex, so a manager that kept a
// non-recursive lock across DllGetClassObject would deadlock here.
TEST(reentry, FirstCallsFromManyThreadsCompleteAndStopRunsOnce) {
  alarm(120); // watchdog: a deadlock ends the test with SIGALRM
  std::string path = std::string(KSTL_SO_PATH) + ":" + FAKES_DIR + "/fake_two.so:" + FAKES_DIR +
                     "/fake_startstop.so:" + REENTRY_DIR;
  ASSERT_EQ(OrvikTestSetPluginPath(path.c_str()), 0u);

  constexpr int kThreads = 8;
  // ready and go form a starting gate: no thread creates anything until all eight are running, so
  // that their first calls overlap.
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  // Starts at 1, not 0, so a slot that was never written fails the check.
  std::vector<KSSTATUS> results(kThreads, 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &ready, &go, &results] {
      ++ready;
      while (!go) {
        std::this_thread::yield();
      }
      void *out = nullptr;
      results[t] = OrvikCreateInstance(&CLSID_FakeReentry, nullptr, &IID_IUnknown, &out);
      if (results[t] == 0) {
        static_cast<ORVIK_IUnknown *>(out)->lpVtbl->Release(static_cast<ORVIK_IUnknown *>(out));
      }
    });
  }
  while (ready < kThreads) {
    std::this_thread::yield();
  }
  go = true;
  for (auto &th : threads) {
    th.join();
  }
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(results[t], 0u) << "thread " << t;
  }
  EXPECT_EQ(OrvikTestCreationCount(&CLSID_FakeReentry), static_cast<UINT32>(kThreads));
  // Once the plug-in has started it skips its nested creations, so eight outer calls still make
  // just one kstl and one CLSID_FakeA.
  EXPECT_EQ(OrvikTestCreationCount(&CLSID_TolvarKstl), 1u);
  EXPECT_EQ(OrvikTestCreationCount(&CLSID_FakeA), 1u);
  // These are kstl, fake_two, fake_startstop and fake_reentry.
  EXPECT_EQ(OrvikTestLoadCount(), 4u);
  EXPECT_EQ(OrvikTestDllStartCount(), 2u); // kstl and fake_startstop

  OrvikShutdown();
  EXPECT_EQ(OrvikTestDllStopCount(), 2u);
  // A repeated shutdown must not run the stop entries again.
  OrvikShutdown();
  EXPECT_EQ(OrvikTestDllStopCount(), 2u);
  void *out = nullptr;
  KSSTATUS after = OrvikCreateInstance(&CLSID_FakeA, nullptr, &IID_IUnknown, &out);
  EXPECT_EQ(after >> 30, 3u);
  EXPECT_EQ(after, 0xC7D90001u);
  EXPECT_EQ(out, nullptr);
}

} // namespace
