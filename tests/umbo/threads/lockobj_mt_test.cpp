// Lock objects: grants in arrival order, time-outs, statistics and reports,
// with real threads that each bring their own semaphore.
#include "support/seams.h"
#include "support/toolkit_env.h"
#include "umbo/base/sync_seam.h"
#include "umbo/threads/lock_seam.h"
#include "umbo/umbo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using umbo_test::ScopedAllocFailure;
using umbo_test::ScopedNow;

// Polls fn until it is true; false after 120 s, a limit that only catches a
// hang on a slow or loaded machine.
template <typename Fn> bool eventually(Fn fn) {
  // The limit uses steady_clock, real time that a test cannot move, so polling still ends when
  // ScopedNow holds the toolkit's clock still.
  const Clock::time_point limit = Clock::now() + std::chrono::seconds(120);
  while (!fn()) {
    if (Clock::now() > limit) {
      // One last look, since the condition may have come true between the failed check and the
      // passing of the limit.
      return fn();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The order in which requesters were granted the lock.
class GrantLog {
public:
  void add(int id) {
    // Several requesters can be granted at nearly the same time, so adds are serialised. ids()
    // returns a copy made under the same mutex and can be called while threads still log.
    std::lock_guard<std::mutex> guard(m_mutex);
    m_ids.push_back(id);
  }
  std::vector<int> ids() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_ids;
  }

private:
  std::mutex m_mutex;
  std::vector<int> m_ids;
};

// A thread that requests the lock with its own semaphore, reports the
// result, holds a granted lock until released, and then unlocks.
class Requester {
public:
  // Only the pointers are kept: the lock and the statistics must stay valid until the thread has
  // been joined.
  Requester(IF_LockObject *pLock, bool bExcl, TKUINT uiSecs, TKINT iPriority = 0,
            F_LOCK_STATS *pStats = nullptr)
      : m_pLock(pLock), m_bExcl(bExcl), m_uiSecs(uiSecs), m_iPriority(iPriority), m_pStats(pStats) {
  }
  Requester(const Requester &) = delete;
  Requester &operator=(const Requester &) = delete;
  // Joining here keeps std::thread from terminating the program when it is destroyed while
  // joinable. release() does not cancel a queued request, so a test has to let each request be
  // granted or timed out before its Requester goes out of scope.
  ~Requester() {
    release();
    join();
  }

  // lingerMs: how long the thread keeps its semaphore after the result, so
  // that a second wake would still show in the signal count.
  void start(GrantLog *pLog = nullptr, int id = 0, int lingerMs = 0) {
    m_thread = std::thread([this, pLog, id, lingerMs] {
      F_SEM hSem = F_SEM_NULL;
      if (f_semCreate(&hSem) != TK_OK) {
        // The result is stored before m_done, so start() and waitDone() return here too and rc()
        // tells the test what went wrong.
        m_rc.store(TK_ERR_SEM_CREATE);
        m_done.store(true);
        return;
      }
      // Stored before m_started, so tid() is valid once start() has returned with the thread
      // running.
      m_tid.store(f_threadId());
      // Set before the lock call, because that call may block for a long time. The return of
      // start() therefore does not show that the request is queued; tests use waitersReach() for
      // that.
      m_started.store(true);
      Clock::time_point t0 = Clock::now();
      RCODE rc = m_pLock->lock(hSem, m_bExcl, m_uiSecs, m_iPriority, m_pStats);
      m_elapsedMs.store(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
      // The grant is logged before m_done is set, so after waitDone() the id is already in the
      // log. Time-outs and other failures are not logged.
      if (rc == TK_OK && pLog) {
        pLog->add(id);
      }
      // Must come before m_done: whoever sees m_done as true then also reads the final result and
      // the elapsed time.
      m_rc.store(rc);
      m_done.store(true);
      if (lingerMs) {
        std::this_thread::sleep_for(std::chrono::milliseconds(lingerMs));
      }
      // Read after the linger and before the semaphore is destroyed. It is set later than m_done,
      // so leftoverSignals() means something only after join(); until then it may still be -1.
      m_leftoverSignals.store(f_semGetSignalCount(hSem));
      if (rc == TK_OK) {
        // A granted thread holds the lock here until release() is called. If release() came
        // earlier, even before the grant, the loop ends at once and the lock is held only briefly.
        while (!m_release.load()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        m_pLock->unlock(m_pStats);
      }
      f_semDestroy(&hSem);
      m_finished.store(true);
    });
    // m_done is accepted as well because a failed semaphore creation ends the thread without
    // setting m_started.
    eventually([this] { return m_started.load() || m_done.load(); });
  }

  bool done() const { return m_done.load(); }
  bool waitDone() {
    return eventually([this] { return m_done.load(); });
  }
  RCODE rc() const { return m_rc.load(); }
  long elapsedMs() const { return m_elapsedMs.load(); }
  F_THREAD_ID tid() const { return m_tid.load(); }
  TKINT32 leftoverSignals() const { return m_leftoverSignals.load(); }
  void release() { m_release.store(true); }
  // Releases a granted lock and waits until it has been unlocked.
  void releaseAndJoin() {
    // release() only sets a flag; the join is what guarantees that unlock() has run. Checks placed
    // after this call can rely on any grant that the unlock makes.
    release();
    join();
  }
  void join() {
    if (m_thread.joinable()) {
      m_thread.join();
    }
  }

private:
  IF_LockObject *m_pLock;
  bool m_bExcl;
  TKUINT m_uiSecs;
  TKINT m_iPriority;
  F_LOCK_STATS *m_pStats;
  std::thread m_thread;
  std::atomic<bool> m_started{false};
  std::atomic<bool> m_done{false};
  std::atomic<bool> m_finished{false};
  std::atomic<bool> m_release{false};
  std::atomic<RCODE> m_rc{TK_ERR_FAILURE};
  std::atomic<long> m_elapsedMs{0};
  std::atomic<F_THREAD_ID> m_tid{0};
  std::atomic<TKINT32> m_leftoverSignals{-1};
};

// Gives each test a fresh lock object and a semaphore for the test's own thread, which usually
// takes the first hold. Other threads go through Requester, since each needs its own semaphore.
class LockObjectTest : public testing::Test {
protected:
  // The thread manager comes from the toolkit's start-up.
  void SetUp() override {
    ASSERT_EQ(AmbAllocLockObject(&m_pLock), TK_OK);
    ASSERT_NE(m_pLock, nullptr);
    ASSERT_EQ(f_semCreate(&m_hSem), TK_OK);
  }
  void TearDown() override {
    // Null when creation failed or when the test has released the object itself.
    if (m_pLock) {
      m_pLock->Release();
    }
    f_semDestroy(&m_hSem);
    // Every thread a test started has left the manager's list.
    EXPECT_TRUE(eventually([] {
      IF_ThreadInfo *pInfo = nullptr;
      // A failed query counts as "not yet" and is tried again on the next poll. The information is
      // fetched anew each time, so threads that end in between are noticed.
      if (AmbGetThreadInfo(&pInfo) != TK_OK) {
        return false;
      }
      const bool bNone = pInfo->getNumThreads() == 0;
      pInfo->Release();
      return bNone;
    }));
    // The poll period is set through a free function and not per object, so a short period from
    // one test would otherwise carry over into the next.
    f_lockObjectResetPollPeriod();
  }

  // Waits until the lock has n queued requests.
  bool waitersReach(TKUINT n) {
    // Waits for exactly n. Calling this after each start() fixes the arrival order, because the
    // next thread starts only once the previous request is in the queue.
    return eventually([&] { return m_pLock->getWaiterCount() == n; });
  }

  eLockType lockType() {
    eLockType eType = AMB_LOCK_NONE;
    // Only the type is of interest; the other results are optional and passed as null.
    EXPECT_EQ(m_pLock->getLockInfo(0, &eType, nullptr, nullptr, nullptr, nullptr, nullptr), TK_OK);
    return eType;
  }

  IF_LockObject *m_pLock = nullptr;
  F_SEM m_hSem = F_SEM_NULL;
};

// ---------------------------------------------------------------------------
// Creation
// ---------------------------------------------------------------------------

// Whether a thread of that name is listed by the thread manager.
bool timeoutThreadCount(TKUINT *puiCount) {
  IF_ThreadInfo *pInfo = nullptr;
  // False means that the list could not be read, and *puiCount is then left alone. The number of
  // matching threads goes to *puiCount, not into the return value.
  if (AmbGetThreadInfo(&pInfo) != TK_OK) {
    return false;
  }
  *puiCount = 0;
  for (TKUINT i = 0; i < pInfo->getNumThreads(); ++i) {
    const char *pszName = nullptr;
    pInfo->getThreadInfo(i, nullptr, nullptr, nullptr, nullptr, &pszName, nullptr);
    // The null check comes first because a std::string must not be built from a null pointer.
    if (pszName && std::string(pszName) == "UMBO lock timeout thread") {
      ++*puiCount;
    }
  }
  pInfo->Release();
  return true;
}

// The fixture's own lock object accounts for the first count of 1. The count is read right after
// Release() without polling, so Release() must not return before the thread has left the list.
TEST_F(LockObjectTest, EachObjectRunsItsTimeoutThreadUntilReleased) {
  TKUINT uiCount = 0;
  ASSERT_TRUE(timeoutThreadCount(&uiCount));
  EXPECT_EQ(uiCount, 1u);
  IF_LockObject *pSecond = nullptr;
  ASSERT_EQ(AmbAllocLockObject(&pSecond), TK_OK);
  ASSERT_TRUE(timeoutThreadCount(&uiCount));
  EXPECT_EQ(uiCount, 2u);
  pSecond->Release();
  ASSERT_TRUE(timeoutThreadCount(&uiCount));
  EXPECT_EQ(uiCount, 1u);
}

// Does not use the fixture, whose SetUp() needs a running thread manager to create a lock object.
TEST(LockObjectCreateTest, FailuresLeaveNothingBehind) {
  umbo_test::ToolkitStopped stopped;
  // A non-null start value, so the null check below proves that a failed creation clears the
  // caller's pointer.
  IF_LockObject *pLock = reinterpret_cast<IF_LockObject *>(1);
  // No thread manager: the time-out thread cannot start.
  EXPECT_EQ(AmbAllocLockObject(&pLock), TK_ERR_THREAD_START);
  EXPECT_EQ(pLock, nullptr);

  ASSERT_EQ(f_initThreadMgr(), TK_OK);
  // Every allocation of the creation fails in turn, until none is left.
  for (TKUINT64 uiFailAt = 1;; ++uiFailAt) {
    RCODE rc;
    {
      // The inner scope ends the injected failure right after the creation, so the checks and
      // their messages can allocate normally.
      ScopedAllocFailure fail(uiFailAt);
      rc = AmbAllocLockObject(&pLock);
    }
    // Success means that uiFailAt has passed the last allocation. With four allocations, for
    // example, rounds 1 to 4 would fail and round 5 would succeed.
    if (rc == TK_OK) {
      // Success in the very first round would mean that no failure was injected, and the loop
      // would have tested nothing.
      ASSERT_GT(uiFailAt, 1u);
      pLock->Release();
      break;
    }
    EXPECT_EQ(rc, TK_ERR_MEM) << "allocation " << uiFailAt;
    EXPECT_EQ(pLock, nullptr);
    // Stops the loop if creation keeps failing whatever the number.
    ASSERT_LT(uiFailAt, 100u);
  }
  // Covers the failed rounds and the released object alike: none may leave a thread in the
  // manager.
  EXPECT_EQ(f_getThreadMgrPtr()->getThreadGroupCount(0), 0u);
  f_freeThreadMgr();
}

// ---------------------------------------------------------------------------
// Grants
// ---------------------------------------------------------------------------

TEST_F(LockObjectTest, SharedJoinsSharedUnlessSomeoneWaits) {
  // 255 seconds stands for no time limit, as the expiry test below shows by moving the clock far
  // past it.
  ASSERT_EQ(m_pLock->lock(m_hSem, false, 255, 0, nullptr), TK_OK);

  Requester shared1(m_pLock, false, 255);
  shared1.start();
  ASSERT_TRUE(shared1.waitDone());
  EXPECT_EQ(shared1.rc(), TK_OK);
  EXPECT_EQ(m_pLock->getWaiterCount(), 0u);

  Requester excl(m_pLock, true, 255);
  excl.start();
  ASSERT_TRUE(waitersReach(1));
  Requester shared2(m_pLock, false, 255);
  shared2.start();
  // The shared request would fit the current holders, but it queues behind the exclusive one.
  // Otherwise a stream of shared requests could keep an exclusive waiter out for good.
  ASSERT_TRUE(waitersReach(2));
  EXPECT_FALSE(shared2.done());
  EXPECT_EQ(lockType(), AMB_LOCK_SHARED);

  // Two shared holds existed; this ends one. The test thread's hold remains, so the exclusive
  // request has to go on waiting.
  shared1.releaseAndJoin();
  EXPECT_FALSE(excl.done());
  ASSERT_EQ(m_pLock->unlock(nullptr), TK_OK);
  ASSERT_TRUE(excl.waitDone());
  EXPECT_EQ(excl.rc(), TK_OK);
  EXPECT_EQ(lockType(), AMB_LOCK_EXCLUSIVE);
  EXPECT_FALSE(shared2.done());

  excl.releaseAndJoin();
  ASSERT_TRUE(shared2.waitDone());
  EXPECT_EQ(shared2.rc(), TK_OK);
  shared2.releaseAndJoin();
  EXPECT_EQ(lockType(), AMB_LOCK_NONE);
  // Four grants: the test thread, shared1, excl and shared2. Unlocks do not lower the number.
  EXPECT_EQ(m_pLock->getLockCount(), 4u);
}

TEST_F(LockObjectTest, OneUnlockGrantsTheLeadingSharedWaiters) {
  GrantLog log;
  ASSERT_EQ(m_pLock->lock(m_hSem, true, 255, 0, nullptr), TK_OK);

  Requester s1(m_pLock, false, 255), s2(m_pLock, false, 255), x3(m_pLock, true, 255),
      s4(m_pLock, false, 255);
  Requester *queue[] = {&s1, &s2, &x3, &s4};
  for (int i = 0; i < 4; ++i) {
    queue[i]->start(&log, i + 1);
    // Without this wait the threads could queue in any order, and the expected grant order 1, 2,
    // 3, 4 would not be fixed.
    ASSERT_TRUE(waitersReach(static_cast<TKUINT>(i + 1)));
  }

  ASSERT_EQ(m_pLock->unlock(nullptr), TK_OK);
  ASSERT_TRUE(s1.waitDone());
  ASSERT_TRUE(s2.waitDone());
  EXPECT_EQ(s1.rc(), TK_OK);
  EXPECT_EQ(s2.rc(), TK_OK);
  // x3 and s4 remain. Granting stops at the exclusive request, and s4 does not overtake it
  // although it is shared.
  EXPECT_EQ(m_pLock->getWaiterCount(), 2u);
  EXPECT_EQ(lockType(), AMB_LOCK_SHARED);

  s1.releaseAndJoin();
  EXPECT_FALSE(x3.done());
  s2.releaseAndJoin();
  ASSERT_TRUE(x3.waitDone());
  EXPECT_EQ(x3.rc(), TK_OK);
  EXPECT_FALSE(s4.done());
  x3.releaseAndJoin();
  ASSERT_TRUE(s4.waitDone());
  EXPECT_EQ(s4.rc(), TK_OK);
  s4.releaseAndJoin();

  std::vector<int> order = log.ids();
  ASSERT_EQ(order.size(), 4u);
  // s1 and s2 are granted by the same unlock and may log in either order, so only the first two
  // entries are sorted. The places of 3 and 4 are still checked as logged.
  std::sort(order.begin(), order.begin() + 2);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(m_pLock->getLockCount(), 5u);
}

TEST_F(LockObjectTest, UnlockWithoutAHoldChangesNothing) {
  F_LOCK_STATS stats = {};
  EXPECT_EQ(m_pLock->unlock(&stats), TK_OK);
  EXPECT_EQ(lockType(), AMB_LOCK_NONE);
  EXPECT_EQ(m_pLock->getLockCount(), 0u);

  // One shared hold, two unlocks: the count must not go below zero, or the
  // exclusive request would wait for a holder that does not exist.
  ASSERT_EQ(m_pLock->lock(m_hSem, false, 0, 0, nullptr), TK_OK);
  EXPECT_EQ(m_pLock->unlock(nullptr), TK_OK);
  EXPECT_EQ(m_pLock->unlock(&stats), TK_OK);
  // Zero seconds turns a wrong hold count into a time-out instead of a hang. Passing the
  // statistics also shows whether a stray unlock had started an idle period, since this grant
  // would then count it.
  EXPECT_EQ(m_pLock->lock(m_hSem, true, 0, 0, &stats), TK_OK);
  EXPECT_EQ(lockType(), AMB_LOCK_EXCLUSIVE);
  EXPECT_EQ(m_pLock->unlock(nullptr), TK_OK);
  // Neither stray unlock started a statistics period.
  EXPECT_EQ(stats.NoLocks.ui64Count, 0u);
  EXPECT_EQ(stats.HeldLock.ui64Count, 0u);
}

// ---------------------------------------------------------------------------
// Time-outs
// ---------------------------------------------------------------------------

TEST_F(LockObjectTest, ZeroSecondsFailsAtOnceWithoutQueuing) {
  ASSERT_EQ(m_pLock->lock(m_hSem, true, 255, 0, nullptr), TK_OK);
  Requester busy(m_pLock, true, 0);
  busy.start();
  ASSERT_TRUE(busy.waitDone());
  EXPECT_EQ(busy.rc(), TK_ERR_LOCK_TIMEOUT);
  EXPECT_EQ(m_pLock->getWaiterCount(), 0u);

  // Behind a queued waiter as well, and the count stays where it was.
  Requester queued(m_pLock, false, 255);
  queued.start();
  ASSERT_TRUE(waitersReach(1));
  Requester shared(m_pLock, false, 0);
  shared.start();
  ASSERT_TRUE(shared.waitDone());
  EXPECT_EQ(shared.rc(), TK_ERR_LOCK_TIMEOUT);
  // Only the untimed request is still queued; the zero-second one never joined it.
  EXPECT_EQ(m_pLock->getWaiterCount(), 1u);

  ASSERT_EQ(m_pLock->unlock(nullptr), TK_OK);
  ASSERT_TRUE(queued.waitDone());
  EXPECT_EQ(queued.rc(), TK_OK);
  queued.releaseAndJoin();
}

TEST_F(LockObjectTest, ThreeSecondsWithTheDefaultPollPeriod) {
  ASSERT_EQ(m_pLock->lock(m_hSem, true, 255, 0, nullptr), TK_OK);
  Requester waiter(m_pLock, true, 3);
  // The thread keeps its semaphore for 1100 ms after the time-out, which leaves time for a second
  // signal to arrive and be counted.
  waiter.start(nullptr, 0, 1100);
  ASSERT_TRUE(waitersReach(1));
  ASSERT_TRUE(waiter.waitDone());
  EXPECT_EQ(waiter.rc(), TK_ERR_LOCK_TIMEOUT);
  // Never early; how late depends on the machine's load.
  EXPECT_GE(waiter.elapsedMs(), 2995);
  EXPECT_EQ(m_pLock->getWaiterCount(), 0u);
  // Woken once: a second wake within the next poll would be left on its
  // semaphore.
  waiter.join();
  EXPECT_EQ(waiter.leftoverSignals(), 0);
  // Only the test thread's grant counts; a request that timed out does not.
  EXPECT_EQ(m_pLock->getLockCount(), 1u);
  EXPECT_EQ(m_pLock->unlock(nullptr), TK_OK);
}

TEST_F(LockObjectTest, OneSecondWithAShortPollPeriod) {
  f_lockObjectSetPollPeriod(10, 2);
  ASSERT_EQ(m_pLock->lock(m_hSem, false, 255, 0, nullptr), TK_OK);
  Requester waiter(m_pLock, true, 1);
  waiter.start(nullptr, 0, 200);
  ASSERT_TRUE(waiter.waitDone());
  EXPECT_EQ(waiter.rc(), TK_ERR_LOCK_TIMEOUT);
  // The bound lies 5 ms below the full second to leave slack between the clock that drives expiry
  // and the one used for measuring.
  EXPECT_GE(waiter.elapsedMs(), 995);
  waiter.join();
  EXPECT_EQ(waiter.leftoverSignals(), 0);
  EXPECT_EQ(m_pLock->getWaiterCount(), 0u);
  // The time-out removes the waiter only; the shared hold it waited for is untouched.
  EXPECT_EQ(lockType(), AMB_LOCK_SHARED);
  EXPECT_EQ(m_pLock->unlock(nullptr), TK_OK);
}

// The injected clock drives expiry; sleeps give the time-out thread a few
// polls to act (or, rightly, not to).
TEST_F(LockObjectTest, ExpiryFollowsTheTimerAndSkipsUntimedWaiters) {
  f_lockObjectSetPollPeriod(5, 1);
  TKINT64 i64Now = umbo_test::utcMicroseconds(2026, 3, 1, 12, 0, 0);
  ScopedNow now(i64Now);
  // Moves the injected clock forward, then sleeps 100 ms of real time. Advancing 2 seconds adds
  // 2000000 microseconds, so long limits are tested without waiting for them.
  auto advanceSecs = [&](int secs) {
    i64Now += static_cast<TKINT64>(secs) * 1000000;
    now.set(i64Now);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  };

  ASSERT_EQ(m_pLock->lock(m_hSem, true, 255, 0, nullptr), TK_OK);
  Requester untimed(m_pLock, true, 255);
  untimed.start();
  ASSERT_TRUE(waitersReach(1));
  Requester longer(m_pLock, true, 5);
  longer.start();
  ASSERT_TRUE(waitersReach(2));
  // The shortest limit arrives last, behind an untimed request and a 5 second one. Expiry thus has
  // to go by each request's limit and not by its place in the queue.
  Requester timed(m_pLock, false, 3);
  timed.start();
  ASSERT_TRUE(waitersReach(3));

  advanceSecs(2);
  EXPECT_FALSE(timed.done());
  EXPECT_EQ(m_pLock->getWaiterCount(), 3u);
  // Now 3 seconds in total: the 3 second request expires, while the 5 second one has 2 left.
  advanceSecs(1);
  ASSERT_TRUE(timed.waitDone());
  EXPECT_EQ(timed.rc(), TK_ERR_LOCK_TIMEOUT);
  EXPECT_FALSE(longer.done());
  advanceSecs(2);
  ASSERT_TRUE(longer.waitDone());
  EXPECT_EQ(longer.rc(), TK_ERR_LOCK_TIMEOUT);
  // The clock is now 1005 seconds past the start, and the request made with 255 still waits.
  advanceSecs(1000);
  EXPECT_FALSE(untimed.done());
  EXPECT_EQ(m_pLock->getWaiterCount(), 1u);

  ASSERT_EQ(m_pLock->unlock(nullptr), TK_OK);
  ASSERT_TRUE(untimed.waitDone());
  EXPECT_EQ(untimed.rc(), TK_OK);
  untimed.releaseAndJoin();
}

TEST_F(LockObjectTest, TimeoutLockWaiterWakesOnlyThatThread) {
  ASSERT_EQ(m_pLock->lock(m_hSem, true, 255, 0, nullptr), TK_OK);
  // Arrival order does not matter here, so the three are started without waiting in between.
  Requester a(m_pLock, true, 255), b(m_pLock, false, 255), c(m_pLock, true, 100);
  a.start();
  b.start();
  c.start();
  ASSERT_TRUE(waitersReach(3));

  m_pLock->timeoutLockWaiter(b.tid());
  ASSERT_TRUE(b.waitDone());
  EXPECT_EQ(b.rc(), TK_ERR_LOCK_TIMEOUT);
  EXPECT_EQ(m_pLock->getWaiterCount(), 2u);
  EXPECT_FALSE(a.done());
  EXPECT_FALSE(c.done());
  // A thread with nothing queued: nothing happens.
  m_pLock->timeoutLockWaiter(f_threadId());
  // The test thread holds the lock but has no queued request, and holding alone does not make it a
  // target.
  EXPECT_EQ(m_pLock->getWaiterCount(), 2u);

  m_pLock->timeoutAllWaiters();
  ASSERT_TRUE(a.waitDone());
  ASSERT_TRUE(c.waitDone());
  EXPECT_EQ(a.rc(), TK_ERR_LOCK_TIMEOUT);
  EXPECT_EQ(c.rc(), TK_ERR_LOCK_TIMEOUT);
  EXPECT_EQ(m_pLock->getWaiterCount(), 0u);
  // Timing out the waiters leaves the current hold alone, so the test thread still has to unlock.
  EXPECT_EQ(lockType(), AMB_LOCK_EXCLUSIVE);
  EXPECT_EQ(m_pLock->unlock(nullptr), TK_OK);
  EXPECT_EQ(m_pLock->getLockCount(), 1u);
}

TEST_F(LockObjectTest, ReleaseTimesOutEveryWaiter) {
  ASSERT_EQ(m_pLock->lock(m_hSem, true, 255, 0, nullptr), TK_OK);
  Requester a(m_pLock, true, 255), b(m_pLock, false, 255);
  a.start();
  b.start();
  ASSERT_TRUE(waitersReach(2));
  // Released while the lock is held and two requests wait. Both threads get a time-out, so they
  // skip their unlock() and do not touch the object afterwards.
  m_pLock->Release();
  // Keeps TearDown() from releasing the object a second time.
  m_pLock = nullptr;
  ASSERT_TRUE(a.waitDone());
  ASSERT_TRUE(b.waitDone());
  EXPECT_EQ(a.rc(), TK_ERR_LOCK_TIMEOUT);
  EXPECT_EQ(b.rc(), TK_ERR_LOCK_TIMEOUT);
}

TEST_F(LockObjectTest, ABrokenWaitWithdrawsTheRequest) {
  ASSERT_EQ(m_pLock->lock(m_hSem, true, 255, 0, nullptr), TK_OK);
  f_semFailBlockingWaits(true);
  Requester broken(m_pLock, true, 255);
  broken.start();
  bool bDone = broken.waitDone();
  // Switched off before the assertion, because a failing ASSERT leaves the test at once and later
  // waits would go on failing.
  f_semFailBlockingWaits(false);
  ASSERT_TRUE(bDone);
  EXPECT_EQ(broken.rc(), TK_ERR_SEM_WAIT);
  EXPECT_EQ(m_pLock->getWaiterCount(), 0u);
  EXPECT_EQ(m_pLock->unlock(nullptr), TK_OK);
  // Had the failed request stayed queued, this unlock would have handed the lock to a thread that
  // is no longer waiting.
  EXPECT_EQ(lockType(), AMB_LOCK_NONE);
  EXPECT_EQ(m_pLock->getLockCount(), 1u);
}

// ---------------------------------------------------------------------------
// Statistics and reports
// ---------------------------------------------------------------------------

TEST_F(LockObjectTest, StatisticsCountIdleWaitAndHoldPeriods) {
  TKINT64 i64Now = umbo_test::utcMicroseconds(2026, 3, 1, 12, 0, 0);
  ScopedNow now(i64Now);
  // No sleep is needed, unlike in the expiry test: the periods are measured when lock() and
  // unlock() are called.
  auto advanceMs = [&](int ms) {
    i64Now += static_cast<TKINT64>(ms) * 1000;
    now.set(i64Now);
  };
  F_LOCK_STATS stats = {};

  // No period is running yet: the first grant only starts one.
  ASSERT_EQ(m_pLock->lock(m_hSem, true, 255, 0, &stats), TK_OK);
  advanceMs(100);
  ASSERT_EQ(m_pLock->unlock(&stats), TK_OK); // held 100
  advanceMs(250);
  ASSERT_EQ(m_pLock->lock(m_hSem, true, 255, 0, &stats), TK_OK); // idle 250

  Requester waiter(m_pLock, true, 255, 0, &stats);
  waiter.start();
  // The request must be queued before the clock moves, or part of the 1000 ms would be missing
  // from its waiting time.
  ASSERT_TRUE(waitersReach(1));
  advanceMs(1000);
  ASSERT_EQ(m_pLock->unlock(&stats), TK_OK); // held 1000, waited 1000
  ASSERT_TRUE(waiter.waitDone());
  advanceMs(50);
  // Joins the thread before the totals are read, so its unlock has already added the last hold.
  waiter.releaseAndJoin(); // held 50

  // Only the 250 ms gap counts. The first grant had no running period, and the waiter got the lock
  // directly from the unlock, with no idle time in between.
  EXPECT_EQ(stats.NoLocks.ui64Count, 1u);
  EXPECT_EQ(stats.NoLocks.ui64ElapMilli, 250u);
  EXPECT_EQ(stats.WaitingForLock.ui64Count, 1u);
  EXPECT_EQ(stats.WaitingForLock.ui64ElapMilli, 1000u);
  EXPECT_EQ(stats.HeldLock.ui64Count, 3u);
  // 100 + 1000 + 50 ms over the three holds.
  EXPECT_EQ(stats.HeldLock.ui64ElapMilli, 1150u);

  // A grant without statistics stops the period: the next hold and idle
  // time are not counted.
  ASSERT_EQ(m_pLock->lock(m_hSem, true, 255, 0, nullptr), TK_OK);
  advanceMs(70);
  ASSERT_EQ(m_pLock->unlock(&stats), TK_OK);
  EXPECT_EQ(stats.HeldLock.ui64Count, 3u);
  advanceMs(30);
  ASSERT_EQ(m_pLock->lock(m_hSem, true, 255, 0, &stats), TK_OK);
  EXPECT_EQ(stats.NoLocks.ui64Count, 2u);
  // 250 + 30 ms. The 70 ms hold is not counted, yet the unlock with statistics starts a new idle
  // period, which the next grant ends.
  EXPECT_EQ(stats.NoLocks.ui64ElapMilli, 280u);
  ASSERT_EQ(m_pLock->unlock(nullptr), TK_OK);
}

// Records a report; gives up after `limit` entries.
class RecordingInfoClient : public IF_LockInfoClient {
public:
  explicit RecordingInfoClient(size_t limit = 100) : m_limit(limit) {}
  bool setLockCount(TKUINT uiTotalLocks) override {
    m_count = uiTotalLocks;
    m_countCalls++;
    return true;
  }
  bool addLockInfo(TKUINT uiLockNum, F_THREAD_ID uiThreadId, TKUINT uiTime) override {
    m_entries.push_back({uiLockNum, uiThreadId, uiTime});
    // The entry is stored before the limit is checked, so a limit of 2 records two entries and
    // returns false on the second.
    return m_entries.size() < m_limit;
  }
  struct Entry {
    TKUINT pos;
    F_THREAD_ID tid;
    TKUINT time;
  };
  size_t m_limit;
  // A start value that no test expects, so a reported count of 0 shows that setLockCount() was
  // really called.
  TKUINT m_count = 999;
  int m_countCalls = 0;
  std::vector<Entry> m_entries;
};

TEST_F(LockObjectTest, ReportsHolderWaitersAndPriorities) {
  TKINT64 i64Now = umbo_test::utcMicroseconds(2026, 3, 1, 12, 0, 0);
  ScopedNow now(i64Now);

  // Free: nothing to report.
  F_LOCK_USER *pUsers = reinterpret_cast<F_LOCK_USER *>(1);
  EXPECT_EQ(m_pLock->getLockQueue(&pUsers), TK_OK);
  EXPECT_EQ(pUsers, nullptr);
  RecordingInfoClient freeClient;
  EXPECT_EQ(m_pLock->getLockInfo(&freeClient), TK_OK);
  EXPECT_EQ(freeClient.m_count, 0u);
  EXPECT_TRUE(freeClient.m_entries.empty());
  // With nobody waiting the answer is false, however low the priority asked about.
  EXPECT_FALSE(m_pLock->haveHigherPriorityWaiter(-1000));

  ASSERT_EQ(m_pLock->lock(m_hSem, true, 255, 0, nullptr), TK_OK);
  // The requests are queued at 400 and 600 ms and the reports are taken at 1000 ms, which gives
  // waiting times of 600 ms for x and 400 ms for s and t. The holder has had the lock for 1000 ms.
  now.set(i64Now + 400000);
  Requester x(m_pLock, true, 255, 5), s(m_pLock, false, 255, -3), t(m_pLock, false, 255, 10);
  x.start();
  ASSERT_TRUE(waitersReach(1));
  now.set(i64Now + 600000);
  s.start();
  ASSERT_TRUE(waitersReach(2));
  t.start();
  ASSERT_TRUE(waitersReach(3));
  now.set(i64Now + 1000000);

  eLockType eType = AMB_LOCK_NONE;
  F_THREAD_ID uiHolder = 0;
  TKUINT uiHeld = 0, uiExcl = 0, uiShared = 0, uiPrio = 0;
  EXPECT_EQ(m_pLock->getLockInfo(5, &eType, &uiHolder, &uiHeld, &uiExcl, &uiShared, &uiPrio),
            TK_OK);
  EXPECT_EQ(eType, AMB_LOCK_EXCLUSIVE);
  EXPECT_EQ(uiHolder, f_threadId());
  EXPECT_EQ(uiHeld, 1000u);
  EXPECT_EQ(uiExcl, 1u);
  EXPECT_EQ(uiShared, 2u);
  EXPECT_EQ(uiPrio, 2u); // 5 and 10 are at least 5
  // Strictly higher, unlike the count above: the top waiter has priority 10, which beats 9 but not
  // 10.
  EXPECT_TRUE(m_pLock->haveHigherPriorityWaiter(9));
  EXPECT_FALSE(m_pLock->haveHigherPriorityWaiter(10));

  ASSERT_EQ(m_pLock->getLockQueue(&pUsers), TK_OK);
  ASSERT_NE(pUsers, nullptr);
  // One holder, three waiters and an all-zero entry that ends the array.
  EXPECT_EQ(f_msize(pUsers), 5 * sizeof(F_LOCK_USER));
  std::vector<std::pair<F_THREAD_ID, TKUINT>> expected = {
      {f_threadId(), 1000}, {x.tid(), 600}, {s.tid(), 400}, {t.tid(), 400}, {0, 0}};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(pUsers[i].uiThreadId, expected[i].first) << i;
    EXPECT_EQ(pUsers[i].uiTime, expected[i].second) << i;
  }
  void *pv = pUsers;
  // The caller owns the array and frees it. The function takes the address of a void pointer,
  // hence the copy.
  f_freeImp(&pv, false);

  RecordingInfoClient client;
  EXPECT_EQ(m_pLock->getLockInfo(&client), TK_OK);
  // The client is told of the holder and the three waiters; the closing zero entry belongs to the
  // array form only.
  EXPECT_EQ(client.m_count, 4u);
  ASSERT_EQ(client.m_entries.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(client.m_entries[i].pos, i);
    EXPECT_EQ(client.m_entries[i].tid, expected[i].first);
    EXPECT_EQ(client.m_entries[i].time, expected[i].second);
  }
  RecordingInfoClient shortClient(2);
  EXPECT_EQ(m_pLock->getLockInfo(&shortClient), TK_OK);
  // A false return from addLockInfo() ends the report early, and getLockInfo() still returns
  // TK_OK.
  EXPECT_EQ(shortClient.m_entries.size(), 2u);

  {
    ScopedAllocFailure fail(ScopedAllocFailure::kAll);
    pUsers = reinterpret_cast<F_LOCK_USER *>(1);
    EXPECT_EQ(m_pLock->getLockQueue(&pUsers), TK_ERR_MEM);
    EXPECT_EQ(pUsers, nullptr);
  }

  // The three requests have no time limit and the test thread still holds the lock, so they are
  // timed out here to let the Requester destructors join.
  m_pLock->timeoutAllWaiters();
  ASSERT_TRUE(x.waitDone());
  ASSERT_TRUE(s.waitDone());
  ASSERT_TRUE(t.waitDone());
  ASSERT_EQ(m_pLock->unlock(nullptr), TK_OK);
}

// ---------------------------------------------------------------------------
// Stress
// ---------------------------------------------------------------------------

TEST_F(LockObjectTest, ExclusionHoldsUnderContention) {
  f_lockObjectSetPollPeriod(5, 2);
  std::atomic<int> exclHolders{0};
  std::atomic<int> sharedHolders{0};
  std::atomic<bool> violation{false};
  std::atomic<long> grants{0};
  std::atomic<long> timeouts{0};
  std::atomic<bool> stop{false};

  auto worker = [&](int seed) {
    F_SEM hSem = F_SEM_NULL;
    ASSERT_EQ(f_semCreate(&hSem), TK_OK);
    std::mt19937 rng(seed);
    while (!stop.load()) {
      // About a third of the requests are exclusive, and about a quarter do not wait at all. The
      // fixed seed gives each worker its own repeatable sequence.
      bool bExcl = rng() % 3 == 0;
      TKUINT uiSecs = rng() % 4 == 0 ? 0 : 1;
      RCODE rc = m_pLock->lock(hSem, bExcl, uiSecs, static_cast<TKINT>(rng() % 3), nullptr);
      if (rc == TK_ERR_LOCK_TIMEOUT) {
        ++timeouts;
        // A timed-out request holds nothing, so it must skip the counters and the unlock.
        continue;
      }
      if (rc != TK_OK) {
        violation.store(true);
        break;
      }
      ++grants;
      if (bExcl) {
        // fetch_add returns the value before the addition, so anything but 0 means another
        // exclusive holder. The counters are raised after the grant and lowered before the unlock;
        // lowering them later would let the next holder see a stale count and report a false
        // violation.
        if (exclHolders.fetch_add(1) != 0 || sharedHolders.load() != 0) {
          violation.store(true);
        }
        // Gives other threads a chance to run while the lock is held, so that a wrong grant would
        // show.
        std::this_thread::yield();
        exclHolders.fetch_sub(1);
      } else {
        sharedHolders.fetch_add(1);
        if (exclHolders.load() != 0) {
          violation.store(true);
        }
        std::this_thread::yield();
        sharedHolders.fetch_sub(1);
      }
      m_pLock->unlock(nullptr);
    }
    f_semDestroy(&hSem);
  };

  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back(worker, i + 1);
  }
  // Some waits are cut short from outside as well.
  std::thread canceller([&] {
    std::mt19937 rng(99);
    while (!stop.load()) {
      // Runs a report with no outputs alongside grants and time-outs, so reading the queue is put
      // under contention too.
      m_pLock->getLockInfo(0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
      if (rng() % 8 == 0) {
        m_pLock->timeoutAllWaiters();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  // At least three seconds, and on until the run has seen grants and
  // time-outs, however few of either a loaded machine allows per second.
  const Clock::time_point start = Clock::now();
  const Clock::time_point limit = start + std::chrono::seconds(120);
  while (Clock::now() < limit && (Clock::now() - start < std::chrono::seconds(3) ||
                                  grants.load() <= 100 || timeouts.load() == 0)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The workers wait at most about a second per request, so each one soon returns to its loop,
  // sees the flag and can be joined.
  stop.store(true);
  for (auto &t : threads) {
    t.join();
  }
  canceller.join();

  EXPECT_FALSE(violation.load());
  EXPECT_GT(grants.load(), 100);
  EXPECT_GT(timeouts.load(), 0);
  EXPECT_EQ(m_pLock->getWaiterCount(), 0u);
  EXPECT_EQ(lockType(), AMB_LOCK_NONE);
  // The lock's own count must match the successful lock() calls exactly: no grant lost, none
  // counted twice, and no time-out counted as a grant.
  EXPECT_EQ(m_pLock->getLockCount(), static_cast<TKUINT>(grants.load()));
}

} // namespace
