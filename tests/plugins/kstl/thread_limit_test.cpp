// The process-wide limit of KsoCreateThread, in a forked child of a parent
// that never starts a thread: a program of its own, so no thread of another
// test is alive at the fork.
#include "kso_thread.h"
#include "fresh_child.h"
#include "sync_test_support.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

namespace {

using synctest::Counter;
using synctest::WaitUntil;

constexpr KSSTATUS kNoResources = 0xC7F10005;

// RLIMIT_NPROC 60 gives a limit of 60 - 60 / 50 - 9 = 50: 49 threads at once.
// The kernel does not hold root to the limit, so only kstl's refusal shows.
TEST(threads_limit, FiftiethThreadIsRefused) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "as another user the kernel refuses first";
  }
  InFreshChild([] {
    rlimit rl{60, 60};
    ASSERT_EQ(setrlimit(RLIMIT_NPROC, &rl), 0);
    DllStart();
    ASSERT_EQ(g_KstlMaxThreads, 50u);
    IKstl *k = synctest::NewKstl();
    const IKstlVtbl *v = k->lpVtbl;
    HANDLE all = nullptr;
    HANDLE one = nullptr;
    ASSERT_EQ(v->KsoAllocEvent(k, KsoNotificationEvent, &all), 0u);
    ASSERT_EQ(v->KsoAllocEvent(k, KsoSynchronizationEvent, &one), 0u);
    // Each thread waits for `one` (taken by a single thread) or `all`.
    struct Ctx {
      IKstl *k;
      HANDLE events[2];
    } ctx{k, {one, all}};
    auto routine = [](HANDLE self, PVOID c) {
      auto *x = static_cast<Ctx *>(c);
      x->k->lpVtbl->KsoWaitForMultipleEvents(x->k, 2, x->events, FALSE, 30000000);
      x->k->lpVtbl->KsoExitThread(x->k, self, 0, TRUE);
    };
    for (int i = 0; i < 49; ++i) {
      ASSERT_EQ(v->KsoCreateThread(k, KSO_PRIORITY_NORMAL, routine, &ctx, nullptr), 0u) << i;
    }
    EXPECT_EQ(__atomic_load_n(&g_KstlCurrentThreads, __ATOMIC_ACQUIRE), 49);
    EXPECT_EQ(v->KsoCreateThread(k, KSO_PRIORITY_NORMAL, routine, &ctx, nullptr), kNoResources);
    EXPECT_EQ(__atomic_load_n(&g_KstlCurrentThreads, __ATOMIC_ACQUIRE), 49);
    v->KsoSignalEvent(k, one, nullptr);
    KSSTATUS st = kNoResources;
    EXPECT_TRUE(WaitUntil([&] {
      st = v->KsoCreateThread(k, KSO_PRIORITY_NORMAL, routine, &ctx, nullptr);
      EXPECT_TRUE(st == 0 || st == kNoResources) << std::hex << st;
      return st == 0;
    }));
    v->KsoSignalEvent(k, all, nullptr);
    EXPECT_TRUE(
        WaitUntil([] { return __atomic_load_n(&g_KstlCurrentThreads, __ATOMIC_ACQUIRE) == 0; }));
    EXPECT_TRUE(WaitUntil([&] { return Counter(KstlInstance(k)->ThreadInUse) == 0; }));
  });
}

} // namespace
