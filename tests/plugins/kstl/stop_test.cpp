// DllStop ends the timer thread and the workers: it waits for running items
// and drops queued ones.
#include "kso_sync.h"
#include "kso_timer.h"
#include "fresh_child.h"
#include "sync_test_support.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

using synctest::WaitUntil;

// Fills the workers with eight sleeping items, schedules two more behind them, then stops the
// module and looks at which items began and which ended. The callback sets an item's two flags on
// a worker thread and the test body reads them, hence the atomics. Each test runs in a child of
// its own because starting and stopping change process-wide state.
struct Item {
  IKstl *k = nullptr;
  std::atomic<bool> started{false};
  std::atomic<bool> ended{false};
};

void HundredMilliseconds(HANDLE, PVOID context) {
  auto *item = static_cast<Item *>(context);
  item->started.store(true);
  item->k->lpVtbl->KsoSleep(item->k, 100000);
  item->ended.store(true);
}

TEST(stop, WaitsForRunningItemsAndDropsQueuedOnes) {
  InFreshChild([] {
    DllStart();
    synctest::StartModule();
    // Nine is the timer thread plus eight workers, so eight sleeping items keep all workers busy.
    EXPECT_EQ(KstlLiveServiceThreads(), 9u);
    IKstl *k = synctest::NewKstl();
    static Item running[8];
    static Item queued[2];
    for (Item &item : running) {
      item.k = k;
      HANDLE h = nullptr;
      ASSERT_EQ(k->lpVtbl->KsoAllocWorkItem(k, HundredMilliseconds, &item, &h), 0u);
      ASSERT_EQ(k->lpVtbl->KsoScheduleWorkItem(k, h, KSO_PRIORITY_NORMAL), 0u);
    }
    // All eight must have begun before the next two are scheduled, or a free worker could take one
    // of those.
    ASSERT_TRUE(WaitUntil([&] {
      for (const Item &item : running) {
        if (!item.started.load()) {
          return false;
        }
      }
      return true;
    }));
    for (Item &item : queued) {
      item.k = k;
      HANDLE h = nullptr;
      ASSERT_EQ(k->lpVtbl->KsoAllocWorkItem(k, HundredMilliseconds, &item, &h), 0u);
      ASSERT_EQ(k->lpVtbl->KsoScheduleWorkItem(k, h, KSO_PRIORITY_NORMAL), 0u);
    }

    DllStop();
    for (const Item &item : running) {
      EXPECT_TRUE(item.ended.load());
    }
    EXPECT_EQ(__atomic_load_n(&g_KstlNumTimerThreads, __ATOMIC_ACQUIRE), 0);
    EXPECT_EQ(__atomic_load_n(&g_KstlNumWorkItemThreads, __ATOMIC_ACQUIRE), 0);
    // Longer than the 100 ms an item sleeps, so a worker that had survived would have begun a
    // queued item by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    for (const Item &item : queued) {
      EXPECT_FALSE(item.started.load());
    }
  });
}

TEST(stop, StopWithoutStartReturns) {
  InFreshChild([] {
    DllStart();
    DllStop();
    EXPECT_EQ(KstlLiveServiceThreads(), 0u);
  });
}

} // namespace
