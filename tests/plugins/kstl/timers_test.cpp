// Timers end to end, on the module's own timer thread.
#include "kso_timer.h"
#include "sync_test_support.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

using synctest::NowMicros;
using synctest::WaitUntil;

// A test has to destroy its timers itself. The in-use count is polled rather than read once, so a
// release that completes on the timer thread shortly after the test body still passes.
class timers : public synctest::KstlTest {
protected:
  static void SetUpTestSuite() { synctest::StartModule(); }
  void TearDown() override {
    EXPECT_TRUE(WaitUntil([&] { return synctest::Counter(KstlInstance(k_)->TimerInUse) == 0; }));
    KstlTest::TearDown();
  }
};

// Lives on the test's stack while the timer thread works on it. Only count is atomic: firedAt is
// written before count is stored, so a test that has seen the count may read it.
struct Shot {
  IKstl *k;
  INT64 firedAt = 0;
  std::atomic<int> count{0};
  int reschedules = 0;  // how often the routine schedules its timer again
  bool destroy = false; // the routine destroys its own timer on its last run
  HANDLE started = nullptr;
  HANDLE go = nullptr;
};

void ShotRoutine(HANDLE h, PVOID context) {
  auto *shot = static_cast<Shot *>(context);
  IKstl *k = shot->k;
  if (shot->count.load() == 0) {
    shot->firedAt = NowMicros();
  }
  // With both events set, the routine reports that it is running and then holds the timer thread
  // here until the test signals go.
  if (shot->started != nullptr) {
    k->lpVtbl->KsoSignalEvent(k, shot->started, nullptr);
    EXPECT_EQ(k->lpVtbl->KsoWaitForSingleEvent(k, shot->go, 5000000), 0u);
  }
  // The new count is worked out here but stored last. With reschedules = 2, runs 1 and 2 queue the
  // timer again and run 3 takes the destroy branch.
  const int done = shot->count.load() + 1;
  if (done <= shot->reschedules) {
    EXPECT_EQ(k->lpVtbl->KsoScheduleTimer(k, h, 10000), 0u);
  } else if (shot->destroy) {
    EXPECT_EQ(k->lpVtbl->KsoDestroyTimer(k, h), 0u);
  }
  // Must stay the last access to shot: a test waiting for this count may return and take its Shot
  // with it.
  shot->count.store(done);
}

TEST_F(timers, FiftyMillisecondsIsNoEarlierThanForty) {
  Shot shot{k_};
  HANDLE h = nullptr;
  ASSERT_EQ(v_->KsoAllocTimer(k_, ShotRoutine, &shot, FALSE, &h), 0u);
  const INT64 start = NowMicros();
  ASSERT_EQ(v_->KsoScheduleTimer(k_, h, 50000), 0u);
  ASSERT_TRUE(WaitUntil([&] { return shot.count.load() == 1; }));
  // 50000 microseconds are five 10 ms ticks, but the first pass may come right after scheduling,
  // so only four full ticks are certain.
  EXPECT_GE(shot.firedAt - start, 40000);
  EXPECT_EQ(v_->KsoDestroyTimer(k_, h), 0u);
}

TEST_F(timers, RoutineReschedulesAndDestroysItsOwnTimer) {
  Shot shot{k_};
  shot.reschedules = 2;
  shot.destroy = true;
  HANDLE h = nullptr;
  ASSERT_EQ(v_->KsoAllocTimer(k_, ShotRoutine, &shot, FALSE, &h), 0u);
  ASSERT_EQ(v_->KsoScheduleTimer(k_, h, 10000), 0u);
  ASSERT_TRUE(WaitUntil([&] { return shot.count.load() == 3; }));
  // Several ticks long, so an unwanted fourth run would show in the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(shot.count.load(), 3);
}

TEST_F(timers, CancellingTheRunningTimerIsRefused) {
  Shot shot{k_};
  ASSERT_EQ(v_->KsoAllocEvent(k_, KsoSynchronizationEvent, &shot.started), 0u);
  ASSERT_EQ(v_->KsoAllocEvent(k_, KsoSynchronizationEvent, &shot.go), 0u);
  HANDLE h = nullptr;
  ASSERT_EQ(v_->KsoAllocTimer(k_, ShotRoutine, &shot, FALSE, &h), 0u);
  // A zero timeout is rounded up to one tick, so the routine starts at a coming pass. Waiting for
  // started then makes sure the cancel meets a running timer, not a queued one.
  ASSERT_EQ(v_->KsoScheduleTimer(k_, h, 0), 0u);
  ASSERT_EQ(v_->KsoWaitForSingleEvent(k_, shot.started, 5000000), 0u);
  EXPECT_EQ(v_->KsoCancelTimer(k_, h), FALSE);
  v_->KsoSignalEvent(k_, shot.go, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return shot.count.load() == 1; }));
  // The routine may still be returning; only the timer thread's next pass
  // shows that it no longer runs.
  ASSERT_TRUE(WaitUntil([&] {
    return __atomic_load_n(&g_KstlCurrentlyExecutingTimerPtr, __ATOMIC_ACQUIRE) == nullptr;
  }));
  EXPECT_EQ(v_->KsoDestroyTimer(k_, h), 0u);
  EXPECT_EQ(v_->KsoDestroyEvent(k_, shot.started), 0u);
  EXPECT_EQ(v_->KsoDestroyEvent(k_, shot.go), 0u);
}

TEST_F(timers, HugeTimeoutDoesNotWrapToAShortOne) {
  Shot shot{k_};
  HANDLE h = nullptr;
  ASSERT_EQ(v_->KsoAllocTimer(k_, ShotRoutine, &shot, FALSE, &h), 0u);
  // This is 2^32 + 1 ticks. Cut to 32 bits it would be one tick and fire during the sleep below;
  // it has to be clamped to 0xFFFFFFFF instead.
  ASSERT_EQ(v_->KsoScheduleTimer(k_, h, (1ULL << 32) * 10000 + 10000), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(shot.count.load(), 0);
  // TRUE shows that the timer was still queued.
  EXPECT_EQ(v_->KsoCancelTimer(k_, h), TRUE);
  EXPECT_EQ(v_->KsoDestroyTimer(k_, h), 0u);
}

} // namespace
