// Mutexes, semaphores, notify lists, read-write locks and atomics.
#include "support/seams.h"
#include "umbo/base/sync_seam.h"
#include "umbo/umbo.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <mutex>
#include <pthread.h>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// Drives the locking primitives from one and from several threads and checks both the returned
// codes and the state left behind. Tests that need a thread to be queued poll the waiter list
// through eventually and listLength, so the next step starts from a known queue and not from a
// guessed delay. The read-write lock tests look into the lock's own fields, under its own mutex,
// to see who holds it and who waits. f_semFailBlockingWaits makes waits that would block fail at
// once, and each test that turns it on turns it off again. Thread ids are compared as TKUINT, the
// form in which the lock stores its exclusive holder.
TKUINT selfId() {
  return static_cast<TKUINT>(pthread_self());
}

// Polls fn (under no lock of ours) until it is true; false after 10 s.
template <typename Fn> bool eventually(Fn fn) {
  for (int i = 0; i < 10000; ++i) {
    if (fn()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Takes the address of the head pointer, because the head changes as threads queue. Passing the
// head itself would read it before the mutex is held.
size_t listLength(F_MUTEX hMutex, F_NOTIFY_LIST_ITEM *const *ppList) {
  f_mutexLock(hMutex);
  size_t n = 0;
  for (F_NOTIFY_LIST_ITEM *p = *ppList; p; p = p->pNext) {
    ++n;
  }
  f_mutexUnlock(hMutex);
  return n;
}

// ---------------------------------------------------------------------------
// Mutexes and semaphores
// ---------------------------------------------------------------------------

TEST(MutexTest, SerialisesThreads) {
  F_MUTEX hMutex = F_MUTEX_NULL;
  ASSERT_EQ(f_mutexCreate(&hMutex), TK_OK);
  // A plain long on purpose of the check: if two threads were ever inside the mutex together,
  // increments could be lost and the sum would miss 4 * 10000.
  long lCounter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        f_mutexLock(hMutex);
        f_assertMutexLocked(hMutex);
        ++lCounter;
        f_mutexUnlock(hMutex);
      }
    });
  }
  for (auto &t : threads) {
    t.join();
  }
  EXPECT_EQ(lCounter, 40000);
  f_assertMutexNotLocked(hMutex);
  f_mutexDestroy(&hMutex);
  EXPECT_EQ(hMutex, F_MUTEX_NULL);
  f_mutexDestroy(&hMutex); // null: nothing
}

class SemTest : public ::testing::Test {
protected:
  // A fatal failure in SetUp keeps the test body from running, so the tests can rely on a valid
  // semaphore.
  void SetUp() override { ASSERT_EQ(f_semCreate(&m_hSem), TK_OK); }
  void TearDown() override {
    f_semDestroy(&m_hSem);
    EXPECT_EQ(m_hSem, F_SEM_NULL);
  }
  F_SEM m_hSem = F_SEM_NULL;
};

// Signals sent while nobody waits are kept and counted. Two signals satisfy two waits, and the
// third finds the count at 0.
TEST_F(SemTest, SignalsWaitInTheCount) {
  f_semSignal(m_hSem);
  f_semSignal(m_hSem);
  EXPECT_EQ(f_semGetSignalCount(m_hSem), 2);
  EXPECT_EQ(f_semWait(m_hSem, 0), TK_OK);
  EXPECT_EQ(f_semWait(m_hSem, 0), TK_OK);
  // A time-out of 0 does not block: it takes a pending signal or reports the time-out.
  EXPECT_EQ(f_semWait(m_hSem, 0), TK_ERR_TIMEOUT);
  EXPECT_EQ(f_semGetSignalCount(m_hSem), 0);
}

TEST_F(SemTest, OnlyTheLow32BitsOfATimeoutCount) {
  // 0x1'00000000 is a time-out of 0; 0x1'FFFFFFFF waits without end.
  EXPECT_EQ(f_semWait(m_hSem, 0x100000000ull), TK_ERR_TIMEOUT);
  f_semSignal(m_hSem);
  // The low 32 bits are all ones, which means an endless wait. The signal has to be sent first, or
  // this line would hang.
  EXPECT_EQ(f_semWait(m_hSem, 0x1FFFFFFFFull), TK_OK);
  f_semSignal(m_hSem);
  EXPECT_EQ(f_semWait(m_hSem, F_WAITFOREVER), TK_OK);
}

TEST_F(SemTest, EndlessWaitWakesOnASignalFromAnotherThread) {
  // Starts at a value other than the expected one, so a waiter that stored nothing would show.
  std::atomic<RCODE> rc{-1};
  std::thread waiter([&] { rc = f_semWait(m_hSem, F_WAITFOREVER); });
  // Gives the waiter time to block. If it is slower than that, the signal stays in the count and
  // the result is the same.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  f_semSignal(m_hSem);
  waiter.join();
  EXPECT_EQ(rc.load(), TK_OK);
}

TEST_F(SemTest, BrokenWaitsReportTheirStatus) {
  f_semFailBlockingWaits(true);
  // The status follows the whole 64-bit value: only F_WAITFOREVER gives TK_ERR_SEM_WAIT here.
  // 0x1FFFFFFFF also waits without end when waits work, but its failure is reported as a time-out.
  EXPECT_EQ(f_semWait(m_hSem, F_WAITFOREVER), TK_ERR_SEM_WAIT);
  EXPECT_EQ(f_semWait(m_hSem, 0x1FFFFFFFFull), TK_ERR_TIMEOUT);
  EXPECT_EQ(f_semWait(m_hSem, 100), TK_ERR_TIMEOUT);
  f_semSignal(m_hSem); // a pending signal is still taken
  EXPECT_EQ(f_semWait(m_hSem, F_WAITFOREVER), TK_OK);
  // The checks above are non-fatal, so this line is reached even when one fails and later tests
  // get working waits.
  f_semFailBlockingWaits(false);
}

struct DeadlineCase {
  long lNowSec;
  long lNowNsec;
  // Relative time-out in milliseconds, added to the current time in the two fields above.
  TKUINT32 ui32Ms;
  long lSec;
  long lNsec;
};

TEST(SemDeadlineTest, CarriesNanosecondsIntoSeconds) {
  // The third row carries by a single millisecond: 999999999 + 1000000 ns is 1000999999, so one
  // second moves over and 999999 stays. The rows with 0xFFFFFFFE use the longest finite time-out,
  // 4294967 s and 294 ms. With 500 ms on the clock that makes 794 ms and no carry, with 800 ms it
  // makes 1094 ms and one more second. Multiplying such a time-out in 32 bits would overflow.
  const DeadlineCase cases[] = {
      {100, 600000000, 1500, 102, 100000000}, // 600000 us now + 1.5 s
      {100, 0, 0, 100, 0},
      {100, 999999999, 1, 101, 999999},
      {100, 400000000, 600, 101, 0},
      {100, 399999999, 600, 100, 999999999},
      {0, 999000000, 999, 1, 998000000},
      {0, 500000000, 0xFFFFFFFE, 4294967, 794000000},
      {0, 800000000, 0xFFFFFFFE, 4294968, 94000000},
  };
  for (const auto &c : cases) {
    struct timespec now = {c.lNowSec, c.lNowNsec};
    struct timespec deadline = f_semDeadline(now, c.ui32Ms);
    EXPECT_EQ(deadline.tv_sec, c.lSec) << c.lNowNsec << " + " << c.ui32Ms;
    EXPECT_EQ(deadline.tv_nsec, c.lNsec) << c.lNowNsec << " + " << c.ui32Ms;
    // POSIX timed waits reject a nanosecond part of a full second or more, so the carry must be
    // complete.
    EXPECT_LT(deadline.tv_nsec, 1000000000L);
  }
}

TEST_F(SemTest, TimedWaitLastsItsTimeout) {
  auto start = std::chrono::steady_clock::now();
  // 1500 ms needs both the seconds and the nanoseconds of the deadline. The bounds below leave
  // slack for clock differences and for a late wake-up on a busy machine.
  EXPECT_EQ(f_semWait(m_hSem, 1500), TK_ERR_TIMEOUT);
  double dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(dSeconds, 1.45);
  EXPECT_LT(dSeconds, 4.0);
}

// ---------------------------------------------------------------------------
// Notify lists
// ---------------------------------------------------------------------------

class NotifyTest : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(f_mutexCreate(&m_hMutex), TK_OK); }
  void TearDown() override { f_mutexDestroy(&m_hMutex); }
  F_MUTEX m_hMutex = F_MUTEX_NULL;
  // Head of the waiter list. It is read and changed only with m_hMutex held once threads are
  // running.
  F_NOTIFY_LIST_ITEM *m_pWaiters = nullptr;
};

TEST_F(NotifyTest, SignalReachesEveryWaiter) {
  RCODE rc1 = -1;
  RCODE rc2 = -1;
  int aiResult[2] = {0, 0};
  F_SEM hOwnSem = F_SEM_NULL;
  ASSERT_EQ(f_semCreate(&hOwnSem), TK_OK);
  // The mutex is held on entry to f_notifyWait and again on return, but must be free during the
  // wait: otherwise neither the other waiter nor the polling below could get it.
  auto waiter = [&](RCODE *pRc, F_SEM hSem, int *piSlot) {
    f_mutexLock(m_hMutex);
    *pRc = f_notifyWait(m_hMutex, hSem, piSlot, &m_pWaiters);
    f_mutexUnlock(m_hMutex);
  };
  // One waiter brings its own semaphore, the other passes null and has one made for the wait. Both
  // must behave alike.
  std::thread t1(waiter, &rc1, hOwnSem, &aiResult[0]);
  std::thread t2(waiter, &rc2, F_SEM_NULL, &aiResult[1]);
  // Signalling earlier would miss a waiter that is not on the list yet, and its join would hang.
  ASSERT_TRUE(eventually([&] { return listLength(m_hMutex, &m_pWaiters) == 2; }));

  f_mutexLock(m_hMutex);
  // The waker may fill what the user data points at.
  for (F_NOTIFY_LIST_ITEM *p = m_pWaiters; p; p = p->pNext) {
    *static_cast<int *>(p->pvData) = 7;
  }
  // The code passed here is what each f_notifyWait returns, so an error value is used to tell it
  // from a plain success.
  f_notifySignal(m_pWaiters, TK_ERR_MEM);
  // f_notifySignal gets the head by value and cannot clear it. It has to be reset before the mutex
  // is released, or the next waiter would link itself to records that are already done.
  m_pWaiters = nullptr;
  f_mutexUnlock(m_hMutex);
  t1.join();
  t2.join();
  EXPECT_EQ(rc1, TK_ERR_MEM);
  EXPECT_EQ(rc2, TK_ERR_MEM);
  EXPECT_EQ(aiResult[0], 7);
  EXPECT_EQ(aiResult[1], 7);
  // The wait consumed its one signal, so the caller can use the semaphore again without a stale
  // wake-up.
  EXPECT_EQ(f_semGetSignalCount(hOwnSem), 0);
  f_semDestroy(&hOwnSem);
}

TEST_F(NotifyTest, NewestWaiterIsFirst) {
  std::vector<std::thread> threads;
  std::vector<int> tags = {1, 2, 3};
  for (size_t i = 0; i < tags.size(); ++i) {
    // i is captured by value because the loop moves on while the thread runs. tags is shared by
    // reference and keeps its size, so the element addresses stay valid.
    threads.emplace_back([this, &tags, i] {
      f_mutexLock(m_hMutex);
      EXPECT_EQ(f_notifyWait(m_hMutex, F_SEM_NULL, &tags[i], &m_pWaiters), TK_OK);
      f_mutexUnlock(m_hMutex);
    });
    // Starting the next thread only after this one is queued fixes the order of arrival as 1, 2,
    // 3.
    ASSERT_TRUE(eventually([&] { return listLength(m_hMutex, &m_pWaiters) == i + 1; }));
  }
  f_mutexLock(m_hMutex);
  std::vector<int> order;
  for (F_NOTIFY_LIST_ITEM *p = m_pWaiters; p; p = p->pNext) {
    // The order is read before the signal, while the records are still queued and the mutex keeps
    // them in place.
    order.push_back(*static_cast<int *>(p->pvData));
  }
  f_notifySignal(m_pWaiters, TK_OK);
  m_pWaiters = nullptr;
  f_mutexUnlock(m_hMutex);
  for (auto &t : threads) {
    t.join();
  }
  EXPECT_EQ(order, (std::vector<int>{3, 2, 1}));
}

TEST_F(NotifyTest, FailedWaitTakesItsRecordOffTheList) {
  // A record that belongs to nobody stands in for an earlier waiter. A failed wait has to unlink
  // its own record and leave this one alone.
  F_NOTIFY_LIST_ITEM other = {};
  m_pWaiters = &other;
  f_semFailBlockingWaits(true);
  f_mutexLock(m_hMutex);
  // Once with a semaphore made for the wait, once with the caller's own.
  EXPECT_EQ(f_notifyWait(m_hMutex, F_SEM_NULL, nullptr, &m_pWaiters), TK_ERR_SEM_WAIT);
  // New records go in at the front, so the head pointing at other again proves that the failed one
  // was removed.
  EXPECT_EQ(m_pWaiters, &other);
  EXPECT_EQ(other.pNext, nullptr);
  F_SEM hSem = F_SEM_NULL;
  ASSERT_EQ(f_semCreate(&hSem), TK_OK);
  EXPECT_EQ(f_notifyWait(m_hMutex, hSem, nullptr, &m_pWaiters), TK_ERR_SEM_WAIT);
  EXPECT_EQ(m_pWaiters, &other);
  f_mutexUnlock(m_hMutex);
  f_semFailBlockingWaits(false);
  f_semDestroy(&hSem);
}

TEST_F(NotifyTest, NoSemaphoreNoWait) {
  // While this object lives, allocations fail, so no semaphore can be made for the wait. The call
  // must report that before it queues anything.
  umbo_test::ScopedAllocFailure fail(umbo_test::ScopedAllocFailure::kAll);
  f_mutexLock(m_hMutex);
  EXPECT_EQ(f_notifyWait(m_hMutex, F_SEM_NULL, nullptr, &m_pWaiters), TK_ERR_MEM);
  EXPECT_EQ(m_pWaiters, nullptr);
  f_mutexUnlock(m_hMutex);
}

// ---------------------------------------------------------------------------
// Read-write locks
// ---------------------------------------------------------------------------

class RwLockTest : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(f_rwlockCreate(&m_hLock), TK_OK); }
  void TearDown() override {
    f_rwlockDestroy(&m_hLock);
    EXPECT_EQ(m_hLock, F_RWLOCK_NULL);
  }
  size_t waiters() { return listLength(m_hLock->hMutex, &m_hLock->pWaiters); }
  // 0 means free, a positive value is the number of shared holders, and -1 means one exclusive
  // holder.
  TKINT count() {
    f_mutexLock(m_hLock->hMutex);
    TKINT iCount = m_hLock->iCount;
    f_mutexUnlock(m_hLock->hMutex);
    return iCount;
  }
  // Meaningful while the lock is held exclusively: the id of the holding thread, in the form
  // selfId gives.
  TKUINT holder() {
    f_mutexLock(m_hLock->hMutex);
    TKUINT uiId = m_hLock->uiExclThreadId;
    f_mutexUnlock(m_hLock->hMutex);
    return uiId;
  }
  F_RWLOCK m_hLock = F_RWLOCK_NULL;
};

// One remaining share is enough to refuse an exclusive request. Once held exclusively, the lock
// refuses its own thread as well, so it cannot be taken recursively.
TEST_F(RwLockTest, SharedHoldersKeepExclusiveOut) {
  EXPECT_EQ(f_rwlockAcquire(m_hLock, F_SEM_NULL, false), TK_OK);
  EXPECT_EQ(f_rwlockTryAcquire(m_hLock, false), TK_OK);
  EXPECT_EQ(count(), 2);
  EXPECT_EQ(f_rwlockTryAcquire(m_hLock, true), TK_ERR_TIMEOUT);
  EXPECT_EQ(f_rwlockRelease(m_hLock), TK_OK);
  EXPECT_EQ(f_rwlockTryAcquire(m_hLock, true), TK_ERR_TIMEOUT);
  EXPECT_EQ(f_rwlockRelease(m_hLock), TK_OK);
  EXPECT_EQ(f_rwlockTryAcquire(m_hLock, true), TK_OK);
  EXPECT_EQ(holder(), selfId());
  EXPECT_EQ(f_rwlockTryAcquire(m_hLock, false), TK_ERR_TIMEOUT);
  EXPECT_EQ(f_rwlockTryAcquire(m_hLock, true), TK_ERR_TIMEOUT);
  EXPECT_EQ(f_rwlockRelease(m_hLock), TK_OK);
  EXPECT_EQ(count(), 0);
}

TEST_F(RwLockTest, ReleasingAFreeLockIsRefused) {
  EXPECT_EQ(f_rwlockRelease(m_hLock), TK_ERR_ILLEGAL_OP);
  // Promotion needs a share to start from. A free lock has none, and an exclusive holder has
  // nothing to promote, so both get the same error.
  EXPECT_EQ(f_rwlockPromote(m_hLock, F_SEM_NULL), TK_ERR_ILLEGAL_OP);
  EXPECT_EQ(f_rwlockAcquire(m_hLock, F_SEM_NULL, true), TK_OK);
  EXPECT_EQ(f_rwlockPromote(m_hLock, F_SEM_NULL), TK_ERR_ILLEGAL_OP);
  EXPECT_EQ(f_rwlockRelease(m_hLock), TK_OK);
  EXPECT_EQ(f_rwlockRelease(m_hLock), TK_ERR_ILLEGAL_OP);
}

// With no other share to wait for, the count goes straight from 1 to -1.
TEST_F(RwLockTest, SoleSharedHolderPromotesAtOnce) {
  ASSERT_EQ(f_rwlockAcquire(m_hLock, F_SEM_NULL, false), TK_OK);
  EXPECT_EQ(f_rwlockPromote(m_hLock, F_SEM_NULL), TK_OK);
  EXPECT_EQ(count(), -1);
  EXPECT_EQ(holder(), selfId());
  EXPECT_EQ(f_rwlockRelease(m_hLock), TK_OK);
}

TEST_F(RwLockTest, SharedRequestsQueueBehindAWaiter) {
  ASSERT_EQ(f_rwlockAcquire(m_hLock, F_SEM_NULL, false), TK_OK);
  std::thread writer([&] {
    EXPECT_EQ(f_rwlockAcquire(m_hLock, F_SEM_NULL, true), TK_OK);
    EXPECT_EQ(f_rwlockRelease(m_hLock), TK_OK);
  });
  ASSERT_TRUE(eventually([&] { return waiters() == 1; }));
  // The lock is only shared at this point, but a waiter is queued. Refusing new shares keeps a
  // stream of readers from holding up the writer for good.
  EXPECT_EQ(f_rwlockTryAcquire(m_hLock, false), TK_ERR_TIMEOUT);
  // Dropping the last share grants the lock to the writer, so this must come before the join.
  EXPECT_EQ(f_rwlockRelease(m_hLock), TK_OK);
  writer.join();
  EXPECT_EQ(count(), 0);
}

// Waiters that arrive as shared, shared, exclusive: the exclusive one (the
// newest) is woken first and alone, then both shared ones together. The
// release grants the lock before anyone wakes, so nobody can slip in.
TEST_F(RwLockTest, WakeOrderAndHandOff) {
  ASSERT_EQ(f_rwlockAcquire(m_hLock, F_SEM_NULL, true), TK_OK);
  std::mutex logMutex;
  std::vector<std::string> log;
  auto note = [&](const std::string &s) {
    std::lock_guard<std::mutex> guard(logMutex);
    log.push_back(s);
  };
  std::atomic<TKUINT> uiWriterId{0};
  std::atomic<int> iSharedIn{0};
  // Keeps both readers inside the lock until the main thread has seen them hold it together.
  std::atomic<bool> bReleaseShared{false};

  auto reader = [&](const char *pszName) {
    EXPECT_EQ(f_rwlockAcquire(m_hLock, F_SEM_NULL, false), TK_OK);
    note(std::string(pszName) + " in");
    iSharedIn++;
    while (!bReleaseShared) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(f_rwlockRelease(m_hLock), TK_OK);
  };
  std::thread s1(reader, "s1");
  // Each thread must be queued before the next one starts, since the wake order depends on the
  // order of arrival.
  ASSERT_TRUE(eventually([&] { return waiters() == 1; }));
  std::thread s2(reader, "s2");
  ASSERT_TRUE(eventually([&] { return waiters() == 2; }));
  std::atomic<bool> bWriterMayGo{false};
  std::thread x([&] {
    // Stored before the thread queues, so the id is available once the third waiter is seen.
    uiWriterId = selfId();
    EXPECT_EQ(f_rwlockAcquire(m_hLock, F_SEM_NULL, true), TK_OK);
    note("x in");
    // The writer stays in until released, which gives the main thread a steady state to inspect.
    while (!bWriterMayGo) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    note("x out");
    EXPECT_EQ(f_rwlockRelease(m_hLock), TK_OK);
  });
  ASSERT_TRUE(eventually([&] { return waiters() == 3; }));

  EXPECT_EQ(f_rwlockRelease(m_hLock), TK_OK);
  // Granted to the exclusive waiter by the release itself.
  EXPECT_EQ(count(), -1);
  EXPECT_EQ(holder(), uiWriterId.load());
  EXPECT_EQ(f_rwlockTryAcquire(m_hLock, true), TK_ERR_TIMEOUT);
  EXPECT_EQ(waiters(), 2u);
  bWriterMayGo = true;
  // Neither reader leaves before bReleaseShared is set, so reaching 2 means both are in at the
  // same time.
  ASSERT_TRUE(eventually([&] { return iSharedIn == 2; }));
  EXPECT_EQ(count(), 2);
  bReleaseShared = true;
  s1.join();
  s2.join();
  x.join();
  // The two readers may log in either order, so only the writer's entries are compared by
  // position.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0], "x in");
  EXPECT_EQ(log[1], "x out");
  EXPECT_EQ(count(), 0);
}

TEST_F(RwLockTest, PromoteWaitsForTheOtherHolders) {
  ASSERT_EQ(f_rwlockAcquire(m_hLock, F_SEM_NULL, false), TK_OK);
  std::atomic<bool> bPromoted{false};
  std::atomic<TKUINT> uiPromoterId{0};
  std::atomic<bool> bHolding{false};
  std::thread promoter([&] {
    uiPromoterId = selfId();
    EXPECT_EQ(f_rwlockAcquire(m_hLock, F_SEM_NULL, false), TK_OK);
    bHolding = true;
    EXPECT_EQ(f_rwlockPromote(m_hLock, F_SEM_NULL), TK_OK);
    bPromoted = true;
    EXPECT_EQ(f_rwlockRelease(m_hLock), TK_OK);
  });
  // Both conditions are needed: bHolding shows that the promoter got its share, the queue length
  // that it now waits for promotion.
  ASSERT_TRUE(eventually([&] { return bHolding && waiters() == 1; }));
  EXPECT_EQ(count(), 1); // the promoter gave up its share while it waits
  EXPECT_FALSE(bPromoted);
  // Releases the last share, which takes the count from 1 to 0 and hands the lock to the promoter.
  EXPECT_EQ(f_rwlockRelease(m_hLock), TK_OK);
  promoter.join();
  EXPECT_TRUE(bPromoted);
  EXPECT_EQ(count(), 0);
}

// The main thread holds the lock exclusively, so both requests have to block and therefore fail.
// Neither may leave a record in the queue or alter the count, or a later release would grant the
// lock to a thread that has gone.
TEST_F(RwLockTest, FailedWaitLeavesNothingBehind) {
  ASSERT_EQ(f_rwlockAcquire(m_hLock, F_SEM_NULL, true), TK_OK);
  f_semFailBlockingWaits(true);
  std::thread t([&] {
    EXPECT_EQ(f_rwlockAcquire(m_hLock, F_SEM_NULL, false), TK_ERR_SEM_WAIT);
    EXPECT_EQ(f_rwlockAcquire(m_hLock, F_SEM_NULL, true), TK_ERR_SEM_WAIT);
  });
  t.join();
  f_semFailBlockingWaits(false);
  EXPECT_EQ(waiters(), 0u);
  EXPECT_EQ(count(), -1);
  EXPECT_EQ(f_rwlockRelease(m_hLock), TK_OK);
  EXPECT_EQ(count(), 0);
}

// Eight threads take the lock every way it can be taken and check, while
// they hold it, that nobody holds it in a conflicting way.
TEST_F(RwLockTest, StressNeverTwoConflictingHolders) {
  std::atomic<int> iExclusive{0};
  std::atomic<int> iShared{0};
  std::atomic<int> iViolations{0};
  const int kThreads = 8;
  const int kRounds = 1500;

  // fetch_add returns the previous value, so anything but 0 means a second exclusive holder. The
  // second look after the yield catches a reader that came in during the hold.
  auto holdExclusive = [&] {
    if (iExclusive.fetch_add(1) != 0 || iShared.load() != 0) {
      iViolations++;
    }
    std::this_thread::yield();
    if (iShared.load() != 0) {
      iViolations++;
    }
    iExclusive.fetch_sub(1);
  };
  // Each side announces itself before it looks at the other, so a reader and a writer that enter
  // together cannot both miss the conflict.
  auto holdShared = [&] {
    iShared.fetch_add(1);
    if (iExclusive.load() != 0) {
      iViolations++;
    }
    std::this_thread::yield();
    iShared.fetch_sub(1);
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      F_SEM hSem = F_SEM_NULL;
      ASSERT_EQ(f_semCreate(&hSem), TK_OK);
      // Each thread gets its own repeatable sequence of choices (seed 1 for thread 0, 7920 for
      // thread 1). The interleaving still differs from run to run.
      std::mt19937 gen(static_cast<unsigned>(t) * 7919u + 1);
      for (int i = 0; i < kRounds; ++i) {
        switch (gen() % 5) {
        case 0:
        case 1:
          // Odd rounds wait on the thread's own semaphore, even rounds on one made for the wait,
          // so both paths are mixed in one queue.
          ASSERT_EQ(f_rwlockAcquire(m_hLock, (i & 1) ? hSem : F_SEM_NULL, false), TK_OK);
          holdShared();
          ASSERT_EQ(f_rwlockRelease(m_hLock), TK_OK);
          break;
        case 2:
          ASSERT_EQ(f_rwlockAcquire(m_hLock, (i & 1) ? hSem : F_SEM_NULL, true), TK_OK);
          holdExclusive();
          ASSERT_EQ(f_rwlockRelease(m_hLock), TK_OK);
          break;
        case 3:
          // Rounds with bit 1 set (2, 3, 6, 7 and so on) try for exclusive access. A refusal is
          // normal here and the round is skipped.
          if (f_rwlockTryAcquire(m_hLock, (i & 2) != 0) == TK_OK) {
            if (i & 2) {
              holdExclusive();
            } else {
              holdShared();
            }
            ASSERT_EQ(f_rwlockRelease(m_hLock), TK_OK);
          }
          break;
        default:
          ASSERT_EQ(f_rwlockAcquire(m_hLock, hSem, false), TK_OK);
          holdShared();
          // Several threads may promote at once. That does not deadlock, because a waiting
          // promoter gives up its share. It also means that another writer can get in before the
          // promotion is granted, so what was read under the share may have changed.
          ASSERT_EQ(f_rwlockPromote(m_hLock, hSem), TK_OK);
          holdExclusive();
          ASSERT_EQ(f_rwlockRelease(m_hLock), TK_OK);
          break;
        }
      }
      f_semDestroy(&hSem);
    });
  }
  for (auto &th : threads) {
    th.join();
  }
  EXPECT_EQ(iViolations.load(), 0);
  EXPECT_EQ(count(), 0);
  EXPECT_EQ(waiters(), 0u);
}

// ---------------------------------------------------------------------------
// Atomics
// ---------------------------------------------------------------------------

TEST(AtomicTest, ExchangeReturnsTheOldValue) {
  TKINT32 iCounter = 3;
  EXPECT_EQ(f_atomicExchange(&iCounter, 5), 3);
  EXPECT_EQ(iCounter, 5);
  // Increment and decrement return the new value, unlike the exchange above, which returns the old
  // one.
  EXPECT_EQ(f_atomicInc(&iCounter), 6);
  EXPECT_EQ(f_atomicDec(&iCounter), 5);
}

TEST(AtomicTest, CountsAcrossThreads) {
  TKINT32 iCounter = 0;
  TKINT32 iLast = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10000; ++i) {
        f_atomicInc(&iCounter);
        // Each thread adds 10000 and takes back 5000, which leaves 5000 per thread.
        if (i % 2) {
          f_atomicDec(&iCounter);
        }
        f_atomicExchange(&iLast, t);
      }
    });
  }
  for (auto &th : threads) {
    th.join();
  }
  EXPECT_EQ(iCounter, 8 * 5000);
  // Which thread writes last is open, but the result must be one of the indices 0 to 7 and not a
  // mixture.
  EXPECT_GE(iLast, 0);
  EXPECT_LT(iLast, 8);
}

} // namespace
