// The tick arithmetic, the delta list and the service pass, driven without
// the timer thread; and the timer thread's loop on a fake clock. The module
// is never started in this program, so no timer thread runs beside the test.
#include "kso_timer.h"
#include "sync_test_support.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using synctest::WaitUntil;

constexpr KSSTATUS kBusy = 0xC7F11003;

TEST(timers_ticks, RoundingTable) {
  const struct {
    UINT64 micros;
    UINT32 ticks;
  } cases[] = {
      {0, 1},
      {9999, 1},
      {19999, 1},
      {20000, 2},
      {10000ULL * 0xFFFFFFFFULL, 0xFFFFFFFFU},
      {(1ULL << 32) * 10000 - 1, 0xFFFFFFFFU},
      {(1ULL << 32) * 10000 + 10000, 0xFFFFFFFFU},
      {UINT64_MAX, 0xFFFFFFFFU},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(KstlTimerTicks(c.micros), c.ticks) << c.micros;
  }
}

TEST(timers_ticks, PassesForAMeasuredSleep) {
  EXPECT_EQ(KstlTimerPassesFor(-50000), 0u);
  EXPECT_EQ(KstlTimerPassesFor(0), 0u);
  EXPECT_EQ(KstlTimerPassesFor(99999), 0u);
  EXPECT_EQ(KstlTimerPassesFor(100000), 1u);
  EXPECT_EQ(KstlTimerPassesFor(350000), 3u);
}

// Timers whose routine records their name, fired by explicit passes.
class timers_queue : public synctest::KstlTest {
protected:
  struct Probe {
    timers_queue *fixture;
    std::string name;
    std::function<void(HANDLE)> during; // runs inside the routine
  };

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(KstlTest::SetUp());
    ASSERT_EQ(__atomic_load_n(&g_KstlCurrentTimers, __ATOMIC_ACQUIRE), 0);
  }
  void TearDown() override {
    for (auto &[h, probe] : timers_) {
      if (h != nullptr) {
        v_->KsoCancelTimer(k_, h);
        EXPECT_EQ(v_->KsoDestroyTimer(k_, h), 0u);
      }
    }
    EXPECT_EQ(synctest::Counter(KstlInstance(k_)->TimerInUse), 0u);
    EXPECT_EQ(__atomic_load_n(&g_KstlCurrentTimers, __ATOMIC_ACQUIRE), 0);
    KstlTest::TearDown();
  }

  static void Fire(HANDLE h, PVOID context) {
    auto *probe = static_cast<Probe *>(context);
    probe->fixture->fired_.push_back(probe->name);
    if (probe->during) {
      probe->during(h);
    }
  }

  HANDLE Make(const std::string &name) {
    timers_.emplace_back(nullptr, std::make_unique<Probe>(Probe{this, name, {}}));
    HANDLE h = nullptr;
    EXPECT_EQ(v_->KsoAllocTimer(k_, Fire, timers_.back().second.get(), FALSE, &h), 0u);
    timers_.back().first = h;
    return h;
  }
  Probe &ProbeOf(HANDLE h) {
    for (auto &[handle, probe] : timers_) {
      if (handle == h) {
        return *probe;
      }
    }
    throw std::logic_error("no such timer");
  }
  void Passes(int n) {
    for (int i = 0; i < n; ++i) {
      KstlTimerServicePass();
    }
  }

  std::vector<std::pair<HANDLE, std::unique_ptr<Probe>>> timers_;
  std::vector<std::string> fired_;
};

TEST_F(timers_queue, EqualTimeoutsInOneTickFireNewestFirst) {
  HANDLE a = Make("a");
  HANDLE b = Make("b");
  HANDLE c = Make("c");
  ASSERT_EQ(v_->KsoScheduleTimer(k_, a, 20000), 0u);
  ASSERT_EQ(v_->KsoScheduleTimer(k_, b, 20000), 0u);
  ASSERT_EQ(v_->KsoScheduleTimer(k_, c, 10000), 0u);
  Passes(1);
  EXPECT_EQ(fired_, std::vector<std::string>({"c"}));
  Passes(1);
  EXPECT_EQ(fired_, std::vector<std::string>({"c", "b", "a"}));
}

TEST_F(timers_queue, SameExpiryFromDifferentTicksFiresTheEarlierFirst) {
  HANDLE a = Make("a");
  HANDLE b = Make("b");
  ASSERT_EQ(v_->KsoScheduleTimer(k_, a, 30000), 0u); // due at pass 3
  Passes(1);
  ASSERT_EQ(v_->KsoScheduleTimer(k_, b, 20000), 0u); // due at pass 1 + 2
  Passes(1);
  EXPECT_TRUE(fired_.empty());
  Passes(1);
  EXPECT_EQ(fired_, std::vector<std::string>({"a", "b"}));
}

TEST_F(timers_queue, DeltaListKeepsOrderAcrossInsertsAndCancels) {
  HANDLE t[5] = {Make("5"), Make("2"), Make("9"), Make("4"), Make("7")};
  const UINT64 ticks[5] = {5, 2, 9, 4, 7};
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(v_->KsoScheduleTimer(k_, t[i], ticks[i] * 10000), 0u);
  }
  Passes(1);
  EXPECT_EQ(v_->KsoCancelTimer(k_, t[3]), TRUE); // "4" leaves; "5" keeps its expiry
  std::vector<std::string> byPass;
  for (int pass = 2; pass <= 9; ++pass) {
    size_t before = fired_.size();
    Passes(1);
    for (size_t i = before; i < fired_.size(); ++i) {
      EXPECT_EQ(fired_[i], std::to_string(pass));
    }
  }
  EXPECT_EQ(fired_, std::vector<std::string>({"2", "5", "7", "9"}));
}

TEST_F(timers_queue, CancelAndRescheduleStates) {
  HANDLE a = Make("a");
  EXPECT_EQ(v_->KsoCancelTimer(k_, a), FALSE) << "never scheduled";
  ASSERT_EQ(v_->KsoScheduleTimer(k_, a, 20000), 0u);
  EXPECT_EQ(v_->KsoDestroyTimer(k_, a), kBusy);
  EXPECT_EQ(v_->KsoCancelTimer(k_, a), TRUE) << "queued on the feeder";
  EXPECT_EQ(v_->KsoCancelTimer(k_, a), FALSE);
  Passes(3);
  EXPECT_TRUE(fired_.empty());

  ASSERT_EQ(v_->KsoScheduleTimer(k_, a, 30000), 0u);
  Passes(1);
  EXPECT_EQ(v_->KsoCancelTimer(k_, a), TRUE) << "queued on the delta list";
  EXPECT_EQ(v_->KsoCancelTimer(k_, a), FALSE);
  Passes(3);
  EXPECT_TRUE(fired_.empty());

  // Scheduling a queued timer is refused, and the first deadline holds.
  ASSERT_EQ(v_->KsoScheduleTimer(k_, a, 30000), 0u);
  EXPECT_EQ(v_->KsoScheduleTimer(k_, a, 10000), kBusy);
  Passes(2);
  EXPECT_TRUE(fired_.empty());
  Passes(1);
  EXPECT_EQ(fired_, std::vector<std::string>({"a"}));
  EXPECT_EQ(v_->KsoCancelTimer(k_, a), FALSE) << "already fired";
  ASSERT_EQ(v_->KsoScheduleTimer(k_, a, 0), 0u) << "a fired timer schedules again";
  Passes(1);
  EXPECT_EQ(fired_.size(), 2u);
}

TEST_F(timers_queue, RoutinesCanCancelRescheduleAndDestroyTheirOwnTimer) {
  HANDLE again = Make("again");
  HANDLE gone = Make("gone");
  HANDLE twin1 = Make("twin1");
  HANDLE twin2 = Make("twin2");
  int rounds = 0;
  ProbeOf(again).during = [&](HANDLE h) {
    EXPECT_EQ(v_->KsoCancelTimer(k_, h), FALSE) << "the running timer";
    if (++rounds < 3) {
      EXPECT_EQ(v_->KsoScheduleTimer(k_, h, 10000), 0u);
    }
  };
  ProbeOf(gone).during = [&](HANDLE h) {
    EXPECT_EQ(v_->KsoDestroyTimer(k_, h), 0u);
    for (auto &entry : timers_) {
      if (entry.first == h) {
        entry.first = nullptr;
      }
    }
    // Two equal timers scheduled within one tick, from inside a routine.
    EXPECT_EQ(v_->KsoScheduleTimer(k_, twin1, 10000), 0u);
    EXPECT_EQ(v_->KsoScheduleTimer(k_, twin2, 10000), 0u);
  };
  ASSERT_EQ(v_->KsoScheduleTimer(k_, again, 10000), 0u);
  ASSERT_EQ(v_->KsoScheduleTimer(k_, gone, 10000), 0u);
  Passes(1);
  EXPECT_EQ(fired_, std::vector<std::string>({"gone", "again"}));
  Passes(1);
  // The newest of the feeder queue goes first among equal expiries.
  EXPECT_EQ(fired_, std::vector<std::string>({"gone", "again", "again", "twin2", "twin1"}));
  Passes(5);
  EXPECT_EQ(rounds, 3);
}

TEST_F(timers_queue, BadArguments) {
  HANDLE h = reinterpret_cast<HANDLE>(1);
  EXPECT_EQ(v_->KsoAllocTimer(k_, nullptr, nullptr, FALSE, &h), 0xC7F10004u);
  EXPECT_EQ(v_->KsoAllocTimer(nullptr, Fire, nullptr, FALSE, &h), 0xC7F10004u);
  EXPECT_EQ(v_->KsoAllocTimer(k_, Fire, nullptr, FALSE, nullptr), 0xC7F10004u);
  HANDLE a = Make("a");
  EXPECT_EQ(v_->KsoScheduleTimer(nullptr, a, 1), 0xC7F10003u);
  EXPECT_EQ(v_->KsoDestroyTimer(nullptr, a), 0xC7F10003u);
  EXPECT_EQ(v_->KsoCancelTimer(nullptr, a), FALSE);
  alignas(8) char bogus[sizeof(KSO_TIMER_HANDLE)] = {};
  EXPECT_EQ(v_->KsoScheduleTimer(k_, bogus, 1), 0xC7F10003u);
  EXPECT_EQ(v_->KsoCancelTimer(k_, bogus), FALSE);
}

// ---- the timer thread on a fake clock ------------------------------------------

// Each sleep of the timer thread blocks until the test lets the clock move
// by a chosen step; the thread then runs the passes it measured.
struct FakeClock {
  std::mutex m;
  std::condition_variable cv;
  INT64 now = 1000000000;
  INT64 step = 0;
  bool released = false;
  int sleeps = 0; // sleeps entered

  static INT64 Now(void *c) {
    auto *self = static_cast<FakeClock *>(c);
    std::lock_guard<std::mutex> lock(self->m);
    return self->now;
  }
  static void Sleep(void *c, UINT64) {
    auto *self = static_cast<FakeClock *>(c);
    std::unique_lock<std::mutex> lock(self->m);
    ++self->sleeps;
    self->cv.notify_all();
    self->cv.wait(lock, [&] { return self->released; });
    self->released = false;
    self->now += self->step;
  }
  // Lets the thread's current sleep end after `step` (100-ns units) and
  // waits until it has run its passes and sleeps again.
  void Advance(INT64 by) {
    std::unique_lock<std::mutex> lock(m);
    int entered = sleeps;
    step = by;
    released = true;
    cv.notify_all();
    cv.wait(lock, [&] { return sleeps > entered; });
  }
  void WaitFirstSleep() {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return sleeps > 0; });
  }
};

TEST_F(timers_queue, TimerThreadRunsOnePassPerMeasuredTick) {
  FakeClock clock;
  const KstlTimerClock real = g_KstlTimerClock;
  g_KstlTimerClock = {FakeClock::Now, FakeClock::Sleep, &clock};
  // Timers due at passes 2 to 7, already on the delta list.
  HANDLE t[6];
  for (int i = 0; i < 6; ++i) {
    t[i] = Make(std::to_string(i + 2));
    ASSERT_EQ(v_->KsoScheduleTimer(k_, t[i], (i + 2) * 10000ULL), 0u);
  }
  Passes(1);
  ASSERT_TRUE(fired_.empty());
  __atomic_store_n(&g_KstlTimerThreadExit, FALSE, __ATOMIC_RELEASE);
  __atomic_add_fetch(&g_KstlNumTimerThreads, 1, __ATOMIC_ACQ_REL);
  pthread_t id;
  ASSERT_EQ(pthread_create(&id, nullptr, KstlTimerThread, nullptr), 0);
  clock.WaitFirstSleep();

  clock.Advance(350000); // 35 ms: three passes
  EXPECT_EQ(fired_, std::vector<std::string>({"2", "3", "4"}));
  clock.Advance(-50000); // the clock went back: no pass
  EXPECT_EQ(fired_.size(), 3u);
  clock.Advance(99999); // just under a tick: no pass
  EXPECT_EQ(fired_.size(), 3u);
  clock.Advance(100000);
  EXPECT_EQ(fired_, std::vector<std::string>({"2", "3", "4", "5"}));

  // Scheduled while the thread sleeps 50 ms: the catch-up passes for that
  // sleep count it once, not five times.
  HANDLE late = Make("late");
  ASSERT_EQ(v_->KsoScheduleTimer(k_, late, 30000), 0u);
  clock.Advance(500000);
  EXPECT_EQ(fired_, std::vector<std::string>({"2", "3", "4", "5", "6", "7"}));
  clock.Advance(100000);
  EXPECT_EQ(fired_.size(), 6u);
  clock.Advance(100000);
  EXPECT_EQ(fired_.back(), "late");

  __atomic_store_n(&g_KstlTimerThreadExit, TRUE, __ATOMIC_RELEASE);
  {
    std::lock_guard<std::mutex> lock(clock.m);
    clock.step = 0;
    clock.released = true;
    clock.cv.notify_all();
  }
  ASSERT_TRUE(
      WaitUntil([] { return __atomic_load_n(&g_KstlNumTimerThreads, __ATOMIC_ACQUIRE) == 0; }));
  g_KstlTimerClock = real;
}

} // namespace
