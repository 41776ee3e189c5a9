// Events: signal, reset, the single wait and the multiple wait.
#include "kso_list.h"
#include "kso_sync.h"
#include "sync_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <set>
#include <thread>

namespace {

using synctest::NowMicros;
using synctest::RingCount;
using synctest::WaitUntil;

// Both kinds of wait return this same word. The status ring tells them apart: the multiple wait
// leaves an entry there when it times out, the single wait does not.
constexpr KSSTATUS kTimeoutWord = 0xC7F1000A;
constexpr KSSTATUS kUnsuccessful = 0xC7F10001;
constexpr KSSTATUS kBadHandle = 0xC7F10003;
constexpr KSSTATUS kBadArgument = 0xC7F10004;
// Waits that a signal ends: their time-out only catches a hang.
constexpr INT64 kLongWaitMicros = 120000000;

// Make creates the events and TearDown destroys them, so a test must not destroy one itself.
// Waiters, Awaited and IsSet look inside the event so that a test can signal at a known moment,
// once a thread is really waiting, without relying on sleeps. The waits run on threads that each
// test joins before TearDown takes the events away.
class events : public synctest::KstlTest {
protected:
  void TearDown() override {
    for (HANDLE h : made_) {
      EXPECT_EQ(v_->KsoDestroyEvent(k_, h), 0u);
    }
    // Checked after the destroy calls and before the base class tears down, while the instance can
    // still be read.
    EXPECT_EQ(synctest::Counter(KstlInstance(k_)->EventInUse), 0u);
    KstlTest::TearDown();
  }
  HANDLE Make(KSO_EVENT_TYPE type) {
    HANDLE h = nullptr;
    EXPECT_EQ(v_->KsoAllocEvent(k_, type, &h), 0u);
    made_.push_back(h);
    return h;
  }
  BOOLEAN Signal(HANDLE h) {
    // Neither TRUE nor FALSE, so a call that failed to store the previous state would be noticed.
    BOOLEAN prev = 2;
    EXPECT_EQ(v_->KsoSignalEvent(k_, h, &prev), 0u);
    return prev;
  }
  INT32 Waiters(HANDLE h) {
    auto *ev = static_cast<PKSO_EVENT_HANDLE>(h);
    // Waiting threads change the count under this mutex, so it is read under the same one.
    pthread_mutex_lock(&ev->mutex);
    INT32 n = ev->waitCount;
    pthread_mutex_unlock(&ev->mutex);
    return n;
  }
  // A single or multiple wait is inside its wait on h.
  bool Awaited(HANDLE h) {
    auto *ev = static_cast<PKSO_EVENT_HANDLE>(h);
    pthread_mutex_lock(&ev->mutex);
    // A single wait is seen in waitCount and a multiple wait in multiWaitList, so both are
    // checked.
    bool waited = ev->waitCount > 0 || !KstlListIsEmpty(&ev->multiWaitList);
    pthread_mutex_unlock(&ev->mutex);
    return waited;
  }
  // The 0 is the relaxed memory order: the load is atomic but orders nothing else, so the result
  // is only a snapshot.
  bool IsSet(HANDLE h) { return __atomic_load_n(&static_cast<PKSO_EVENT_HANDLE>(h)->state, 0); }

  std::vector<HANDLE> made_;
};

struct TwoWaiterCase {
  const char *name;
  KSO_EVENT_TYPE type;
  bool setBeforeWaiters; // signalled once before, then once more (reports TRUE)
  int released;          // waiters that get through
  bool setAfter;
};

// A synchronization event lets one waiter through per signal and clears itself; a notification
// event lets everyone through and stays set. Signals are not counted, so two signals before the
// waiters arrive still release only one of them.
TEST_F(events, TwoWaitersTable) {
  const TwoWaiterCase cases[] = {
      {"synchronization releases one", KsoSynchronizationEvent, false, 1, false},
      {"notification releases both and stays set", KsoNotificationEvent, false, 2, true},
      {"second signal of a set synchronization event adds nothing", KsoSynchronizationEvent, true,
       1, false},
      {"set notification event lets both through", KsoNotificationEvent, true, 2, true},
  };
  for (const TwoWaiterCase &c : cases) {
    SCOPED_TRACE(c.name);
    HANDLE ev = Make(c.type);
    if (c.setBeforeWaiters) {
      EXPECT_EQ(Signal(ev), FALSE);
      EXPECT_EQ(Signal(ev), TRUE);
    }
    std::atomic<int> through{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i) {
      waiters.emplace_back([&] {
        if (v_->KsoWaitForSingleEvent(k_, ev, kLongWaitMicros) == 0) {
          through.fetch_add(1);
        }
      });
    }
    if (!c.setBeforeWaiters) {
      // Signalling only once both threads are inside their wait tests the release of blocked
      // waiters, and not threads that arrive to find the event already set.
      ASSERT_TRUE(WaitUntil([&] { return Waiters(ev) == 2; }));
      EXPECT_EQ(Signal(ev), FALSE);
    }
    ASSERT_TRUE(WaitUntil([&] { return through.load() == c.released; }));
    // The one left behind is inside its wait, and stays there.
    ASSERT_TRUE(WaitUntil([&] { return Waiters(ev) == 2 - c.released; }));
    // Gives a waiter released by mistake time to show up before the counts are checked again.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(through.load(), c.released);
    EXPECT_EQ(IsSet(ev), c.setAfter);
    if (c.released < 2) {
      EXPECT_EQ(Waiters(ev), 1);
      // Frees the waiter left behind; without this signal the join below would last until the long
      // time-out.
      Signal(ev);
    }
    for (std::thread &t : waiters) {
      t.join();
    }
    EXPECT_EQ(through.load(), 2);
  }
}

// The reported state is the one before the call: FALSE for a new event, TRUE after a signal. The
// pointer for it may be null.
TEST_F(events, ResetReportsThePreviousState) {
  HANDLE ev = Make(KsoNotificationEvent);
  BOOLEAN prev = 2;
  EXPECT_EQ(v_->KsoResetEvent(k_, ev, &prev), 0u);
  EXPECT_EQ(prev, FALSE);
  Signal(ev);
  EXPECT_EQ(v_->KsoResetEvent(k_, ev, &prev), 0u);
  EXPECT_EQ(prev, TRUE);
  EXPECT_FALSE(IsSet(ev));
  EXPECT_EQ(v_->KsoResetEvent(k_, ev, nullptr), 0u);
}

TEST_F(events, AllocationRefusesBadArguments) {
  HANDLE h = reinterpret_cast<HANDLE>(1);
  EXPECT_EQ(v_->KsoAllocEvent(k_, static_cast<KSO_EVENT_TYPE>(2), &h), kBadArgument);
  EXPECT_EQ(v_->KsoAllocEvent(nullptr, KsoNotificationEvent, &h), kBadArgument);
  // A zeroed block of the right size: the instance is checked by its content and not merely for
  // null.
  char notAnInstance[sizeof(KstlObjInfo)] = {};
  EXPECT_EQ(v_->KsoAllocEvent(reinterpret_cast<IKstl *>(notAnInstance), KsoNotificationEvent, &h),
            kBadArgument);
}

// Two events signalled back to back reach two successive waits for any: a
// walk that took both would lose one.
TEST_F(events, WaitForAnyLosesNoSignal) {
  HANDLE ev[3] = {Make(KsoSynchronizationEvent), Make(KsoSynchronizationEvent),
                  Make(KsoSynchronizationEvent)};
  constexpr int kRounds = 1000;
  // The two counters keep the threads in step. Signals are sent only after round r has begun, and
  // round r + 1 waits until round r has finished, so signals from different rounds never mix.
  std::atomic<int> entered{-1};
  std::atomic<int> finished{-1};
  std::vector<std::pair<KSSTATUS, KSSTATUS>> results(kRounds);
  std::thread waiter([&] {
    for (int r = 0; r < kRounds; ++r) {
      entered.store(r);
      KSSTATUS a = v_->KsoWaitForMultipleEvents(k_, 3, ev, FALSE, kLongWaitMicros);
      KSSTATUS b = v_->KsoWaitForMultipleEvents(k_, 3, ev, FALSE, kLongWaitMicros);
      results[r] = {a, b};
      finished.store(r);
    }
  });
  for (int r = 0; r < kRounds; ++r) {
    while (entered.load() != r) {
      std::this_thread::yield();
    }
    // The higher index is signalled first, so the waiter may wake between the two signals or find
    // both events set.
    Signal(ev[2]);
    Signal(ev[0]);
    while (finished.load() != r) {
      std::this_thread::yield();
    }
  }
  waiter.join();
  int lost = 0;
  for (const auto &[a, b] : results) {
    std::set<KSSTATUS> got = {a, b};
    // A successful wait returns the index of its event. The set ignores which came first, so {2,
    // 0} and {0, 2} both pass, while a time-out or a repeated index counts as lost.
    lost += got == std::set<KSSTATUS>{0, 2} ? 0 : 1;
  }
  EXPECT_EQ(lost, 0);
  for (HANDLE h : ev) {
    EXPECT_FALSE(IsSet(h));
  }
}

// Wake-ups that satisfy nothing do not restart the time-out: the wait ends
// while the pulses go on. Had each pulse restarted it, it would last until
// the pulser gave up (a limit far beyond the wait's time-out).
TEST_F(events, PulsesDoNotStretchTheTimeout) {
  HANDLE pulsed = Make(KsoNotificationEvent);
  // This event is never signalled, so a wait for both can't be satisfied however often the other
  // one pulses.
  HANDLE never = Make(KsoNotificationEvent);
  std::atomic<bool> stop{false};
  std::atomic<bool> gaveUp{false};
  std::atomic<int> pulses{0};
  std::thread pulser([&] {
    const INT64 end = NowMicros() + kLongWaitMicros;
    while (!stop.load()) {
      if (NowMicros() > end) {
        gaveUp.store(true);
        break;
      }
      Signal(pulsed);
      v_->KsoResetEvent(k_, pulsed, nullptr);
      pulses.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  // The wait starts among the pulses.
  ASSERT_TRUE(WaitUntil([&] { return pulses.load() > 0; }));
  // Emptied right before the wait, so the single entry expected below must come from it.
  OrvikTestClearStatusRing();
  HANDLE both[2] = {pulsed, never};
  const INT64 start = NowMicros();
  KSSTATUS st = v_->KsoWaitForMultipleEvents(k_, 2, both, TRUE, 300000);
  const INT64 elapsed = NowMicros() - start;
  // Read before stop is set. If the pulser hasn't given up, the wait ended among the pulses, which
  // proves the point without an upper limit on elapsed time that a slow machine could break.
  const bool pulsing = !gaveUp.load();
  stop.store(true);
  pulser.join();
  EXPECT_EQ(st, kTimeoutWord);
  EXPECT_EQ(RingCount(kTimeoutWord), 1u) << "the multiple wait builds its time-out";
  EXPECT_GE(elapsed, 300000);
  EXPECT_TRUE(pulsing) << "the wait outlasted " << pulses.load() << " pulses";
}

TEST_F(events, UnlimitedTimeoutAndPolls) {
  for (bool multiple : {false, true}) {
    SCOPED_TRACE(multiple ? "multiple" : "single");
    HANDLE ev = Make(KsoSynchronizationEvent);
    HANDLE other = Make(KsoSynchronizationEvent);
    std::thread signaller([&] {
      EXPECT_TRUE(WaitUntil([&] { return Awaited(ev); }));
      Signal(ev);
    });
    // The signalled event is second, so the multiple wait must answer with index 1 and not just
    // with a general success of 0.
    HANDLE pair[2] = {other, ev};
    KSSTATUS st = multiple ? v_->KsoWaitForMultipleEvents(k_, 2, pair, FALSE, INT64_MAX)
                           : v_->KsoWaitForSingleEvent(k_, ev, INT64_MAX);
    signaller.join();
    EXPECT_EQ(st, multiple ? 1u : 0u);
  }

  HANDLE clear = Make(KsoNotificationEvent);
  HANDLE clear2 = Make(KsoNotificationEvent);
  OrvikTestClearStatusRing();
  EXPECT_EQ(v_->KsoWaitForSingleEvent(k_, clear, 0), kTimeoutWord);
  EXPECT_EQ(v_->KsoWaitForSingleEvent(k_, clear, -5), kTimeoutWord);
  EXPECT_EQ(RingCount(kTimeoutWord), 0u) << "the single wait's time-out is not built";
  HANDLE pair[2] = {clear, clear2};
  // The two waits answer a poll differently. With time-out 0 the multiple wait reports
  // kUnsuccessful, and with a negative one the time-out word; the single wait gives the time-out
  // word for both.
  EXPECT_EQ(v_->KsoWaitForMultipleEvents(k_, 2, pair, FALSE, 0), kUnsuccessful);
  EXPECT_EQ(v_->KsoWaitForMultipleEvents(k_, 2, pair, TRUE, 0), kUnsuccessful);
  EXPECT_EQ(v_->KsoWaitForMultipleEvents(k_, 2, pair, TRUE, -5), kTimeoutWord);
  Signal(clear);
  Signal(clear2);
  // These are notification events, so the wait for all leaves them set and the wait for any after
  // it still succeeds, with index 0.
  EXPECT_EQ(v_->KsoWaitForMultipleEvents(k_, 2, pair, TRUE, 0), 0u);
  EXPECT_EQ(v_->KsoWaitForMultipleEvents(k_, 2, pair, FALSE, 0), 0u);
}

// The wait must take both events whichever is signalled first, and must clear both, as they are
// synchronization events.
TEST_F(events, WaitForAllInEitherOrder) {
  for (bool firstFirst : {true, false}) {
    HANDLE ev[2] = {Make(KsoSynchronizationEvent), Make(KsoSynchronizationEvent)};
    std::thread signaller([&] {
      EXPECT_TRUE(WaitUntil([&] { return Awaited(ev[0]) && Awaited(ev[1]); }));
      Signal(ev[firstFirst ? 0 : 1]);
      // Mostly after the waiter has seen the first alone; either way the
      // wait must end with both taken.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      Signal(ev[firstFirst ? 1 : 0]);
    });
    EXPECT_EQ(v_->KsoWaitForMultipleEvents(k_, 2, ev, TRUE, kLongWaitMicros), 0u);
    signaller.join();
    EXPECT_FALSE(IsSet(ev[0]));
    EXPECT_FALSE(IsSet(ev[1]));
  }
}

// The signalled event is last in the list, so the returned index 2 shows that later entries are
// watched and reported by position.
TEST_F(events, WaitForAnyTakesAnEventSignalledLater) {
  HANDLE ev[3] = {Make(KsoSynchronizationEvent), Make(KsoNotificationEvent),
                  Make(KsoSynchronizationEvent)};
  std::thread signaller([&] {
    EXPECT_TRUE(WaitUntil([&] { return Awaited(ev[2]); }));
    Signal(ev[2]);
  });
  EXPECT_EQ(v_->KsoWaitForMultipleEvents(k_, 3, ev, FALSE, kLongWaitMicros), 2u);
  signaller.join();
  EXPECT_FALSE(IsSet(ev[2]));
}

TEST_F(events, MultipleWaitArgumentsAndBadHandles) {
  HANDLE first = Make(KsoSynchronizationEvent);
  Signal(first);
  // Zero-filled, with the size and alignment of a real event, so it can be read as one but is
  // refused as a handle.
  alignas(8) char bogus[sizeof(KSO_EVENT_HANDLE)] = {};
  HANDLE withBad[2] = {first, bogus};
  // The events are taken in list order: the first is already consumed when the second proves bad,
  // and the failed call does not set it again.
  EXPECT_EQ(v_->KsoWaitForMultipleEvents(k_, 2, withBad, TRUE, 1000), kBadHandle);
  EXPECT_FALSE(IsSet(first)) << "the first, signalled synchronization event was consumed";

  HANDLE nulls[2] = {first, nullptr};
  EXPECT_EQ(v_->KsoWaitForMultipleEvents(k_, 2, nulls, FALSE, 1000), kBadHandle);
  EXPECT_EQ(v_->KsoWaitForMultipleEvents(k_, 0, withBad, FALSE, 1000), kBadArgument);
  EXPECT_EQ(v_->KsoWaitForMultipleEvents(k_, 2, nullptr, FALSE, 1000), kBadArgument);
  // Count 1 is the single wait, whose poll answers with the unbuilt word.
  EXPECT_EQ(v_->KsoWaitForMultipleEvents(k_, 1, withBad, FALSE, 0), kTimeoutWord);
  EXPECT_EQ(v_->KsoWaitForSingleEvent(k_, bogus, 0), kBadHandle);
  EXPECT_EQ(v_->KsoSignalEvent(k_, bogus, nullptr), kBadHandle);
  EXPECT_EQ(v_->KsoResetEvent(k_, bogus, nullptr), kBadHandle);
  EXPECT_EQ(v_->KsoDestroyEvent(k_, bogus), kBadHandle);
  // A null instance is refused as a bad handle and leaves the event alive, so TearDown can still
  // destroy it.
  EXPECT_EQ(v_->KsoDestroyEvent(nullptr, first), kBadHandle);
}

} // namespace
