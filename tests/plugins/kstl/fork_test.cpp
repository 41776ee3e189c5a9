// A fork while another thread is inside kstl's first start-up, holding the
// module mutex: the child's own DllGetClassObject must start the module
// afresh instead of waiting for a lock that nobody in the child will free.
#include "kstl_internal.h"
#include "fresh_child.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

pid_t g_holderProcess = 0;
std::atomic<bool> g_inside{false};
std::atomic<bool> g_release{false};

// Holds the start-up of the holder process at its first step; any other
// process (the forked child) passes straight through.
KSSTATUS HoldStartup(int step) {
  if (step == 2 && getpid() == g_holderProcess) {
    g_inside = true;
    while (!g_release) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return 0;
}

TEST(fork, ChildStartsTheModuleWhileParentThreadHoldsTheMutex) {
  InFreshChild([] {
    g_holderProcess = getpid();
    g_KstlStartupSeam = HoldStartup;
    UINT32 holderResult = 1;
    std::thread holder([&holderResult] {
      void *out = nullptr;
      holderResult = DllGetClassObject(&CLSID_TolvarKstl, &IID_IClassFactory, &out);
    });
    while (!g_inside) {
      std::this_thread::yield();
    }
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      alarm(20); // watchdog: a child blocked on the mutex dies of SIGALRM
      void *out = nullptr;
      UINT32 r = DllGetClassObject(&CLSID_TolvarKstl, &IID_IClassFactory, &out);
      _exit(r == 0 && out == &IKstlClassFactory && g_bKstlInitialized ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    g_release = true;
    holder.join();
    ASSERT_TRUE(WIFEXITED(status)) << "forked child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(holderResult, 0u);
  });
}

} // namespace
