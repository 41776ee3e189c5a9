// Mutexes, spin locks, read-write locks, destroys of objects in use, and
// waits ended by cancellation.
#include "kso_sync.h"
#include "sync_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <pthread.h>
#include <thread>

namespace {

using synctest::Counter;
using synctest::WaitUntil;

// kBusy answers a destroy of an object in use; kNotAcquired answers a lock attempt that was told
// not to wait.
constexpr KSSTATUS kBusy = 0xC7F11003;
constexpr KSSTATUS kNotAcquired = 0xC7F11002;
constexpr KSSTATUS kBadHandle = 0xC7F10003;
constexpr KSSTATUS kBadArgument = 0xC7F10004;

class locks : public synctest::KstlTest {
protected:
  // Every test must destroy what it allocated: a leftover object fails here even when the test's
  // own checks passed. The counters are read before the base class tears down.
  void TearDown() override {
    KstlObjInfo *info = KstlInstance(k_);
    EXPECT_EQ(Counter(info->MutexInUse), 0u);
    EXPECT_EQ(Counter(info->SpinLockInUse), 0u);
    EXPECT_EQ(Counter(info->LockInUse), 0u);
    EXPECT_EQ(Counter(info->EventInUse), 0u);
    EXPECT_EQ(Counter(info->MemoryPagedInUse), 0u) << "wait entries left behind";
    KstlTest::TearDown();
  }
};

// Two acquires need two releases. After the first release the mutex is still held once, so the
// other thread must stay blocked until the second.
TEST_F(locks, RecursiveMutexRelocksWithoutBlocking) {
  HANDLE m = nullptr;
  ASSERT_EQ(v_->KsoAllocMutex(k_, 7, &m), 0u);
  EXPECT_EQ(Counter(KstlInstance(k_)->MutexInUse), 1u);
  EXPECT_EQ(v_->KsoAcquireMutex(k_, m), 0u);
  EXPECT_EQ(v_->KsoAcquireMutex(k_, m), 0u);
  EXPECT_EQ(v_->KsoReleaseMutex(k_, m), 0u);
  std::atomic<bool> gotIt{false};
  std::thread other([&] {
    v_->KsoAcquireMutex(k_, m);
    gotIt.store(true);
    v_->KsoReleaseMutex(k_, m);
  });
  // Gives the other thread time to reach the mutex. If it is slow to start, the check below still
  // passes, so a loaded machine cannot cause a false failure.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(gotIt.load()) << "still held once";
  EXPECT_EQ(v_->KsoReleaseMutex(k_, m), 0u);
  other.join();
  EXPECT_TRUE(gotIt.load());
  EXPECT_EQ(v_->KsoDestroyMutex(k_, m), 0u);
}

// This thread holds the lock for reading while a writer queues behind it. From then on a new
// reader that will not wait must be refused, although only a reader holds the lock.
TEST_F(locks, ReadTryWhileAWriterWaitsIsRefused) {
  HANDLE rw = nullptr;
  ASSERT_EQ(v_->KsoAllocReadWriteLock(k_, &rw), 0u);
  ASSERT_EQ(v_->KsoAcquireLockForReadAccess(k_, rw, TRUE), 0u);
  std::atomic<bool> written{false};
  std::thread writer([&] {
    EXPECT_EQ(v_->KsoAcquireLockForWriteAccess(k_, rw, TRUE), 0u);
    written.store(true);
    EXPECT_EQ(v_->KsoReleaseReadWriteLock(k_, rw), 0u);
  });
  // Until the writer waits, a read try may still get in; then it must not.
  KSSTATUS st = 0;
  // Nothing signals that the writer has begun to wait, so read tries are repeated until one is
  // refused. Each runs on a thread of its own, apart from the one already holding the lock, and a
  // try that succeeds is released at once so that it does not keep the writer out.
  ASSERT_TRUE(WaitUntil([&] {
    std::thread reader([&] {
      st = v_->KsoAcquireLockForReadAccess(k_, rw, FALSE);
      if (st == 0) {
        v_->KsoReleaseReadWriteLock(k_, rw);
      }
    });
    reader.join();
    return st == kNotAcquired;
  }));
  // Refused because of this thread's own read hold; the writer cannot have got in yet either.
  EXPECT_EQ(v_->KsoAcquireLockForWriteAccess(k_, rw, FALSE), kNotAcquired);
  EXPECT_FALSE(written.load());
  EXPECT_EQ(v_->KsoReleaseReadWriteLock(k_, rw), 0u);
  writer.join();
  EXPECT_TRUE(written.load());
  // Held by nobody: 1, a success value, and nothing changes.
  EXPECT_EQ(v_->KsoReleaseReadWriteLock(k_, rw), 1u);
  // Taking and releasing the lock once more shows that the surplus release above left its state
  // intact.
  EXPECT_EQ(v_->KsoAcquireLockForWriteAccess(k_, rw, FALSE), 0u);
  EXPECT_EQ(v_->KsoReleaseReadWriteLock(k_, rw), 0u);
  EXPECT_EQ(v_->KsoDestroyReadWriteLock(k_, rw), 0u);
}

TEST_F(locks, SpinLockGivesBackTheSavedCancellationType) {
  HANDLE s = nullptr;
  ASSERT_EQ(v_->KsoAllocSpinLock(k_, &s), 0u);
  // A thread of its own, so the changed cancellation type never reaches the thread that runs the
  // tests.
  std::thread t([&] {
    int old = 0;
    pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, &old);
    // 99 is a marker: the acquire must replace it with the type in force before the call, here
    // asynchronous.
    KSSPIN_STATE saved = 99;
    EXPECT_EQ(v_->KsoAcquireSpinLock(k_, s, &saved), 0u);
    EXPECT_EQ(saved, static_cast<KSSPIN_STATE>(PTHREAD_CANCEL_ASYNCHRONOUS));
    int during = 0;
    // pthread_setcanceltype reports the previous type, so setting a type is also the way to read
    // it. Setting deferred here changes nothing if the acquire has already switched to it.
    pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &during);
    EXPECT_EQ(during, PTHREAD_CANCEL_DEFERRED);
    EXPECT_EQ(v_->KsoReleaseSpinLock(k_, s, saved), 0u);
    int after = 0;
    pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &after);
    EXPECT_EQ(after, PTHREAD_CANCEL_ASYNCHRONOUS);
    // Refused before the lock is taken; otherwise the destroy after the join would find it held.
    EXPECT_EQ(v_->KsoAcquireSpinLock(k_, s, nullptr), kBadArgument);
  });
  t.join();
  EXPECT_EQ(v_->KsoDestroySpinLock(k_, s), 0u);
}

// One kind of object with a way to hold it. `hold` and `release` must run on the same thread, and
// `holdOnThisThread` says whether that is the thread attempting the destroy.
struct HeldCase {
  const char *name;
  std::function<HANDLE(IKstl *)> make;
  std::function<void(IKstl *, HANDLE)> hold;    // on the holding thread
  std::function<void(IKstl *, HANDLE)> release; // on the same thread
  KSSTATUS (*destroy)(IKstl *, HANDLE);
  bool holdOnThisThread;
};

// A destroy of an object in use is refused, and the object still works.
TEST_F(locks, DestroyingWhatIsHeldIsRefused) {
  const IKstlVtbl *v = v_;
  auto makeMutex = [v](IKstl *k) {
    HANDLE h = nullptr;
    EXPECT_EQ(v->KsoAllocMutex(k, 0, &h), 0u);
    return h;
  };
  auto makeSpin = [v](IKstl *k) {
    HANDLE h = nullptr;
    EXPECT_EQ(v->KsoAllocSpinLock(k, &h), 0u);
    return h;
  };
  auto makeRw = [v](IKstl *k) {
    HANDLE h = nullptr;
    EXPECT_EQ(v->KsoAllocReadWriteLock(k, &h), 0u);
    return h;
  };
  auto lockMutex = [v](IKstl *k, HANDLE h) { EXPECT_EQ(v->KsoAcquireMutex(k, h), 0u); };
  auto unlockMutex = [v](IKstl *k, HANDLE h) { EXPECT_EQ(v->KsoReleaseMutex(k, h), 0u); };
  auto lockSpin = [v](IKstl *k, HANDLE h) {
    KSSPIN_STATE s;
    EXPECT_EQ(v->KsoAcquireSpinLock(k, h, &s), 0u);
  };
  auto unlockSpin = [v](IKstl *k, HANDLE h) {
    // The state saved by lockSpin is dropped, so the release names deferred, the type a POSIX
    // thread starts with.
    EXPECT_EQ(v->KsoReleaseSpinLock(k, h, PTHREAD_CANCEL_DEFERRED), 0u);
  };
  auto readRw = [v](IKstl *k, HANDLE h) {
    EXPECT_EQ(v->KsoAcquireLockForReadAccess(k, h, TRUE), 0u);
  };
  auto writeRw = [v](IKstl *k, HANDLE h) {
    EXPECT_EQ(v->KsoAcquireLockForWriteAccess(k, h, TRUE), 0u);
  };
  auto releaseRw = [v](IKstl *k, HANDLE h) { EXPECT_EQ(v->KsoReleaseReadWriteLock(k, h), 0u); };

  const HeldCase cases[] = {
      {"mutex held by the caller", makeMutex, lockMutex, unlockMutex, v->KsoDestroyMutex, true},
      {"mutex held by another thread", makeMutex, lockMutex, unlockMutex, v->KsoDestroyMutex,
       false},
      {"spin lock held by the caller", makeSpin, lockSpin, unlockSpin, v->KsoDestroySpinLock, true},
      {"spin lock held by another thread", makeSpin, lockSpin, unlockSpin, v->KsoDestroySpinLock,
       false},
      {"read-write lock held for reading", makeRw, readRw, releaseRw, v->KsoDestroyReadWriteLock,
       false},
      {"read-write lock held for writing", makeRw, writeRw, releaseRw, v->KsoDestroyReadWriteLock,
       true},
  };
  for (const HeldCase &c : cases) {
    SCOPED_TRACE(c.name);
    HANDLE h = c.make(k_);
    // The second round takes the object again after a refused destroy, which shows the refusal
    // left it usable. Only after both rounds is the destroy expected to succeed.
    for (int round = 0; round < 2; ++round) {
      if (c.holdOnThisThread) {
        c.hold(k_, h);
        EXPECT_EQ(c.destroy(k_, h), kBusy);
        c.release(k_, h);
      } else {
        // Phase 1 means the holder has the object, and phase 2 tells it to let go. The destroy is
        // tried between the two, so the object is certain to be held at that moment.
        std::atomic<int> phase{0};
        std::thread holder([&] {
          c.hold(k_, h);
          phase.store(1);
          while (phase.load() != 2) {
            std::this_thread::yield();
          }
          c.release(k_, h);
        });
        ASSERT_TRUE(WaitUntil([&] { return phase.load() == 1; }));
        EXPECT_EQ(c.destroy(k_, h), kBusy);
        phase.store(2);
        holder.join();
      }
    }
    EXPECT_EQ(c.destroy(k_, h), 0u);
  }
}

// The second event matters only to the multiple wait, which is satisfied by either one, so
// signalling ev[0] alone ends both kinds of wait.
TEST_F(locks, DestroyingAnEventWithAWaiterIsRefused) {
  for (bool multiple : {false, true}) {
    SCOPED_TRACE(multiple ? "multiple waiter" : "single waiter");
    HANDLE ev[2] = {};
    ASSERT_EQ(v_->KsoAllocEvent(k_, KsoSynchronizationEvent, &ev[0]), 0u);
    ASSERT_EQ(v_->KsoAllocEvent(k_, KsoSynchronizationEvent, &ev[1]), 0u);
    auto *rec = static_cast<PKSO_EVENT_HANDLE>(ev[0]);
    std::thread waiter([&] {
      KSSTATUS st = multiple ? v_->KsoWaitForMultipleEvents(k_, 2, ev, FALSE, 5000000)
                             : v_->KsoWaitForSingleEvent(k_, ev[0], 5000000);
      EXPECT_EQ(st, 0u);
    });
    ASSERT_TRUE(WaitUntil([&] {
      pthread_mutex_lock(&rec->mutex);
      // A single waiter is counted in waitCount, while a multiple waiter is linked into
      // multiWaitList, whose head points to itself when empty. Both are read under the record's
      // mutex because the waiter changes them from its own thread.
      bool waiting = rec->waitCount > 0 || !(rec->multiWaitList.Flink == &rec->multiWaitList);
      pthread_mutex_unlock(&rec->mutex);
      return waiting;
    }));
    // The destroy must come after the waiter is seen to be registered; an earlier one could
    // succeed and leave the thread waiting on a dead handle.
    EXPECT_EQ(v_->KsoDestroyEvent(k_, ev[0]), kBusy);
    EXPECT_EQ(v_->KsoSignalEvent(k_, ev[0], nullptr), 0u);
    waiter.join();
    EXPECT_EQ(v_->KsoDestroyEvent(k_, ev[0]), 0u);
    EXPECT_EQ(v_->KsoDestroyEvent(k_, ev[1]), 0u);
  }
}

TEST_F(locks, BadHandlesAndInstances) {
  // Real, aligned memory, so a check that looks inside the handle has something to read and finds
  // no valid object there.
  alignas(8) char bogus[64] = {};
  EXPECT_EQ(v_->KsoAcquireMutex(k_, bogus), kBadHandle);
  EXPECT_EQ(v_->KsoReleaseMutex(k_, bogus), kBadHandle);
  EXPECT_EQ(v_->KsoAcquireLockForWriteAccess(k_, bogus, FALSE), kBadHandle);
  EXPECT_EQ(v_->KsoReleaseSpinLock(k_, bogus, 0), kBadHandle);
  HANDLE m = nullptr;
  ASSERT_EQ(v_->KsoAllocMutex(k_, 0, &m), 0u);
  // A spin-lock operation on a mutex is a bad handle too.
  KSSPIN_STATE s;
  EXPECT_EQ(v_->KsoAcquireSpinLock(k_, m, &s), kBadHandle);
  EXPECT_EQ(v_->KsoDestroyMutex(nullptr, m), kBadHandle);
  // A null instance is a bad argument to an alloc but a bad handle to a destroy. The failed alloc
  // must also leave `m` alone, since the destroy below still needs the handle.
  EXPECT_EQ(v_->KsoAllocMutex(nullptr, 0, &m), kBadArgument);
  EXPECT_EQ(v_->KsoDestroyMutex(k_, m), 0u);
}

// ---- cancellation ------------------------------------------------------------

struct CancelledWait {
  IKstl *k;
  HANDLE events[2];
  bool multiple;
  // Set only if the wait returns normally, so it stays false when the thread is cancelled inside
  // it.
  std::atomic<bool> returned{false};
};

// Thread body for the cancellation test. No event is ever signalled there, so cancellation is what
// ends the wait.
void *WaitUntilCancelled(void *arg) {
  auto *w = static_cast<CancelledWait *>(arg);
  if (w->multiple) {
    w->k->lpVtbl->KsoWaitForMultipleEvents(w->k, 2, w->events, TRUE, -1);
  } else {
    w->k->lpVtbl->KsoWaitForSingleEvent(w->k, w->events[0], -1);
  }
  w->returned.store(true);
  return nullptr;
}

// A cancelled wait must undo its own registration. Otherwise the event would look in use for good
// and its destroy would be refused.
TEST_F(locks, CancelledWaitsLeaveTheirEventsDestroyable) {
  for (bool multiple : {false, true}) {
    SCOPED_TRACE(multiple ? "multiple" : "single");
    CancelledWait w;
    w.k = k_;
    w.multiple = multiple;
    ASSERT_EQ(v_->KsoAllocEvent(k_, KsoNotificationEvent, &w.events[0]), 0u);
    ASSERT_EQ(v_->KsoAllocEvent(k_, KsoSynchronizationEvent, &w.events[1]), 0u);
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, WaitUntilCancelled, &w), 0);
    auto registered = [&](HANDLE h) {
      auto *rec = static_cast<PKSO_EVENT_HANDLE>(h);
      pthread_mutex_lock(&rec->mutex);
      bool in = rec->waitCount > 0 || rec->multiWaitList.Flink != &rec->multiWaitList;
      pthread_mutex_unlock(&rec->mutex);
      return in;
    };
    // Cancelling before the wait is registered would end the thread without exercising the
    // clean-up. A multiple wait must be on both events' lists first.
    ASSERT_TRUE(WaitUntil(
        [&] { return registered(w.events[0]) && (!multiple || registered(w.events[1])); }));
    ASSERT_EQ(pthread_cancel(t), 0);
    void *result = nullptr;
    // The join also keeps `w`, which lives on this stack, alive for as long as the thread can
    // touch it.
    ASSERT_EQ(pthread_join(t, &result), 0);
    EXPECT_EQ(result, PTHREAD_CANCELED);
    EXPECT_FALSE(w.returned.load());
    // Both ways of registering must be gone: the waiter count back at zero and the list empty.
    // Memory left by a multiple wait would show up in TearDown's paged-memory check.
    EXPECT_FALSE(registered(w.events[0]));
    EXPECT_FALSE(registered(w.events[1]));
    EXPECT_EQ(v_->KsoDestroyEvent(k_, w.events[0]), 0u);
    EXPECT_EQ(v_->KsoDestroyEvent(k_, w.events[1]), 0u);
  }
}

TEST_F(locks, InterlockedOperationsOnACallersWord) {
  UINT32 word = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        // Four threads of 10000 increments must give exactly 40000; a single lost update would
        // leave the word lower.
        v_->KsoInterlockedIncrement(k_, &word);
      }
    });
  }
  for (std::thread &t : threads) {
    t.join();
  }
  EXPECT_EQ(word, 40000u);
  // Decrement returns the new value, 39999, whereas exchange returns the old one, again 39999, and
  // leaves 0. Decrementing that 0 wraps round to 0xFFFFFFFF.
  EXPECT_EQ(v_->KsoInterlockedDecrement(k_, &word), 39999u);
  EXPECT_EQ(v_->KsoInterlockedExchange(k_, &word, 0), 39999u);
  EXPECT_EQ(v_->KsoInterlockedDecrement(k_, &word), 0xFFFFFFFFu);
  EXPECT_EQ(v_->KsoGetCurrentIrql(k_), 0u);
}

} // namespace
