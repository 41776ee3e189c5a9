// Mutexes, semaphores, notify lists, read-write locks and atomics.
#include "umbo/base/sync.h"
#include "umbo/base/alloc_seam.h"
#include "umbo/base/sync_seam.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <pthread.h>

struct F_MUTEX_REC {
  pthread_mutex_t mutex;
};

// The count changes only under the mutex. Its stores are atomic as well because
// f_semGetSignalCount reads it without locking.
struct F_SEM_REC {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  TKINT32 iCount;
};

namespace {

// Consulted in f_semWait only when the count is 0, so pending signals can still be taken while it
// is set. A thread already asleep notices it only after waking.
std::atomic<bool> g_failBlockingWaits{false};

TKUINT currentThreadId() {
  return static_cast<TKUINT>(pthread_self());
}

} // namespace

void f_semFailBlockingWaits(bool bFail) {
  g_failBlockingWaits.store(bFail);
}

// ---------------------------------------------------------------------------
// Mutexes
// ---------------------------------------------------------------------------

RCODE f_mutexCreate(F_MUTEX *phMutex) {
  *phMutex = F_MUTEX_NULL;
  // A true result ends the call just as a failed malloc does, with the handle already null.
  if (umbo_internal::allocSeamFails()) {
    return TK_ERR_MEM;
  }
  F_MUTEX hMutex = static_cast<F_MUTEX>(std::malloc(sizeof(F_MUTEX_REC)));
  if (!hMutex) {
    return TK_ERR_MEM;
  }
  if (pthread_mutex_init(&hMutex->mutex, nullptr) != 0) {
    std::free(hMutex);
    return TK_ERR_MUTEX_CREATE;
  }
  *phMutex = hMutex;
  return TK_OK;
}

void f_mutexDestroy(F_MUTEX *phMutex) {
  if (*phMutex) {
    pthread_mutex_destroy(&(*phMutex)->mutex);
    std::free(*phMutex);
    *phMutex = F_MUTEX_NULL;
  }
}

void f_mutexLock(F_MUTEX hMutex) {
  (void)pthread_mutex_lock(&hMutex->mutex);
}

void f_mutexUnlock(F_MUTEX hMutex) {
  (void)pthread_mutex_unlock(&hMutex->mutex);
}

void f_assertMutexLocked(F_MUTEX) {}

void f_assertMutexNotLocked(F_MUTEX) {}

// ---------------------------------------------------------------------------
// Semaphores
// ---------------------------------------------------------------------------

RCODE f_semCreate(F_SEM *phSem) {
  *phSem = F_SEM_NULL;
  F_SEM hSem = nullptr;
  if (f_calloc(sizeof(F_SEM_REC), &hSem) != TK_OK) {
    return TK_ERR_MEM;
  }
  if (pthread_mutex_init(&hSem->mutex, nullptr) != 0) {
    f_free(&hSem);
    return TK_ERR_SEM_CREATE;
  }
  // Deadlines are measured on the monotonic clock, so that setting the wall
  // clock neither stretches nor cuts short a timed wait.
  pthread_condattr_t attr;
  // Stays false whichever of the three set-up steps fails, so one unwind path below serves them
  // all. The attributes are needed only until the condition variable has been initialised.
  bool bCondOk = false;
  if (pthread_condattr_init(&attr) == 0) {
    bCondOk = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 &&
              pthread_cond_init(&hSem->cond, &attr) == 0;
    pthread_condattr_destroy(&attr);
  }
  if (!bCondOk) {
    pthread_mutex_destroy(&hSem->mutex);
    f_free(&hSem);
    return TK_ERR_SEM_CREATE;
  }
  hSem->iCount = 0;
  *phSem = hSem;
  return TK_OK;
}

void f_semDestroy(F_SEM *phSem) {
  if (*phSem) {
    pthread_cond_destroy(&(*phSem)->cond);
    pthread_mutex_destroy(&(*phSem)->mutex);
    f_free(phSem);
  }
}

// Raising the count under the mutex means a waiter cannot see 0 and then miss the wake-up before
// it sleeps. With nobody waiting, the raised count keeps the signal for a later f_semWait.
void f_semSignal(F_SEM hSem) {
  pthread_mutex_lock(&hSem->mutex);
  __atomic_store_n(&hSem->iCount, hSem->iCount + 1, __ATOMIC_RELAXED);
  pthread_cond_signal(&hSem->cond);
  pthread_mutex_unlock(&hSem->mutex);
}

TKINT32 f_semGetSignalCount(F_SEM hSem) {
  return __atomic_load_n(&hSem->iCount, __ATOMIC_RELAXED);
}

struct timespec f_semDeadline(const struct timespec &now, TKUINT32 uiTimeoutMs) {
  struct timespec deadline;
  // The sum stays below 2000000000, so at most one second is carried. From 10 s and 900000000 ns,
  // 1250 ms gives 1150000000 ns, hence a deadline of 12 s and 150000000 ns.
  TKUINT64 ui64Nsec =
      static_cast<TKUINT64>(now.tv_nsec) + static_cast<TKUINT64>(uiTimeoutMs % 1000) * 1000000;
  deadline.tv_sec = now.tv_sec + static_cast<time_t>(uiTimeoutMs / 1000) +
                    static_cast<time_t>(ui64Nsec / 1000000000);
  deadline.tv_nsec = static_cast<long>(ui64Nsec % 1000000000);
  return deadline;
}

RCODE f_semWait(F_SEM hSem, TKUINT uiTimeout) {
  RCODE rcFail;
  bool bForever;
  // The whole argument is compared before it is cut to 32 bits, and that picks the failure code.
  // Where TKUINT is wider, 0x1FFFFFFFF also waits for ever but fails with TK_ERR_TIMEOUT, and
  // 0x100000005 waits 5 ms.
  if (uiTimeout == 0xFFFFFFFF) {
    bForever = true;
    rcFail = TK_ERR_SEM_WAIT;
  } else {
    TKUINT32 ui32Timeout = static_cast<TKUINT32>(uiTimeout);
    bForever = ui32Timeout == 0xFFFFFFFF;
    rcFail = TK_ERR_TIMEOUT;
    uiTimeout = ui32Timeout;
  }

  struct timespec deadline = {0, 0};
  if (!bForever) {
    struct timespec now;
    // One absolute deadline is fixed before the mutex is taken, so time spent on the mutex counts
    // towards the time-out and repeated wake-ups do not extend it.
    clock_gettime(CLOCK_MONOTONIC, &now);
    deadline = f_semDeadline(now, static_cast<TKUINT32>(uiTimeout));
  }

  pthread_mutex_lock(&hSem->mutex);
  // A wake-up proves nothing by itself: it may be spurious, or another thread may have taken the
  // count first. The test is therefore repeated under the mutex before the count is lowered.
  while (hSem->iCount == 0) {
    int iErr;
    if (g_failBlockingWaits.load()) {
      iErr = EINVAL;
    } else if (bForever) {
      iErr = pthread_cond_wait(&hSem->cond, &hSem->mutex);
    } else {
      iErr = pthread_cond_timedwait(&hSem->cond, &hSem->mutex, &deadline);
    }
    if (iErr != 0 && iErr != EINTR) {
      pthread_mutex_unlock(&hSem->mutex);
      return rcFail;
    }
  }
  __atomic_store_n(&hSem->iCount, hSem->iCount - 1, __ATOMIC_RELAXED);
  pthread_mutex_unlock(&hSem->mutex);
  return TK_OK;
}

// ---------------------------------------------------------------------------
// Notify lists
// ---------------------------------------------------------------------------

namespace {

// The notify wait. *pbStillQueued reports, for a failed wait, whether the
// record was still on the list (nobody signalled it) when it was taken off.
RCODE notifyWaitImpl(F_MUTEX hMutex, F_SEM hSem, void *pvData, F_NOTIFY_LIST_ITEM **ppWaiters,
                     bool *pbStillQueued) {
  RCODE rc = TK_OK;
  F_NOTIFY_LIST_ITEM item;
  bool bOwnSem = false;

  *pbStillQueued = false;
  if (!hSem) {
    RCODE rcCreate = f_semCreate(&hSem);
    // Reporting "still queued" although nothing was queued tells waitForGrant that no releaser can
    // have granted the lock, so it gives nothing back.
    if (rcCreate != TK_OK) {
      *pbStillQueued = true;
      return rcCreate;
    }
    bOwnSem = true;
  }
  item.pNext = *ppWaiters;
  // Recorded here so that wakeWaiters can name the new exclusive holder before that thread runs.
  item.uiThreadId = currentThreadId();
  item.pRc = &rc;
  item.pvData = pvData;
  item.hSem = hSem;
  *ppWaiters = &item;

  // The record is on the list before the mutex is released, so a signaller can find it from here
  // on. A signal sent before f_semWait starts is not lost, because it stays in the semaphore's
  // count.
  f_mutexUnlock(hMutex);
  RCODE rcWait = f_semWait(hSem, F_WAITFOREVER);
  // Signallers hold this mutex too, so once it is taken again any f_notifySignal working on this
  // record has finished. Only then may the record and a semaphore made here go away.
  f_mutexLock(hMutex);

  if (rcWait != TK_OK) {
    // The record lives in this frame: it must be off the list before the
    // frame goes, and before a semaphore made here is destroyed.
    for (F_NOTIFY_LIST_ITEM **ppLink = ppWaiters; *ppLink; ppLink = &(*ppLink)->pNext) {
      if (*ppLink == &item) {
        *ppLink = item.pNext;
        *pbStillQueued = true;
        break;
      }
    }
    // The wait's failure replaces any status a signaller stored; *pbStillQueued is what remains to
    // show that the record had been signalled.
    rc = rcWait;
  }
  if (bOwnSem) {
    f_semDestroy(&hSem);
  }
  return rc;
}

} // namespace

RCODE f_notifyWait(F_MUTEX hMutex, F_SEM hSem, void *pvData, F_NOTIFY_LIST_ITEM **ppWaiters) {
  bool bStillQueued;
  return notifyWaitImpl(hMutex, hSem, pvData, ppWaiters, &bStillQueued);
}

void f_notifySignal(F_NOTIFY_LIST_ITEM *pWaiters, RCODE rc) {
  while (pWaiters) {
    // The link and the semaphore are copied out, and the status stored, before the signal, since
    // the waiter returns that status once it wakes.
    F_NOTIFY_LIST_ITEM *pNext = pWaiters->pNext;
    F_SEM hSem = pWaiters->hSem;
    *pWaiters->pRc = rc;
    // The record may vanish as soon as its owner wakes: nothing of it is
    // read after the signal.
    f_semSignal(hSem);
    pWaiters = pNext;
  }
}

// ---------------------------------------------------------------------------
// Read-write locks
// ---------------------------------------------------------------------------

namespace {

// waitForGrant queues an exclusive request with the value 1 and a shared one with null. The
// pointer is only a mark and is not dereferenced.
inline bool isExclusiveWaiter(const F_NOTIFY_LIST_ITEM *pItem) {
  return pItem->pvData != nullptr;
}

// Wakes the waiters that may have the lock now, from the newest: one
// exclusive waiter alone, or the shared waiters up to the first exclusive
// one. The lock is granted to them before they wake, so a thread arriving
// in between finds it taken. Called under the lock's mutex with the lock
// free.
void wakeWaiters(F_RWLOCK_REC *pLock) {
  F_NOTIFY_LIST_ITEM *pItem = pLock->pWaiters;
  if (!pItem) {
    return;
  }
  if (isExclusiveWaiter(pItem)) {
    pLock->iCount = -1;
    pLock->uiExclThreadId = pItem->uiThreadId;
    pLock->pWaiters = pItem->pNext;
    // Cutting the link limits f_notifySignal to this one waiter; the rest are already back on the
    // lock's own list.
    pItem->pNext = nullptr;
    f_notifySignal(pItem, TK_OK);
    return;
  }
  F_NOTIFY_LIST_ITEM *pFirst = pItem;
  F_NOTIFY_LIST_ITEM *pLast = nullptr;
  TKINT iWoken = 0;
  // With shared waiters S3 and S2 in front of exclusive X1 and shared S0, iWoken becomes 2, the
  // list keeps X1 and S0, and iCount goes from 0 to 2. The first item is known to be shared, so
  // pLast is set when the loop ends.
  while (pItem && !isExclusiveWaiter(pItem)) {
    pLast = pItem;
    pItem = pItem->pNext;
    ++iWoken;
  }
  pLock->iCount += iWoken;
  pLock->pWaiters = pItem;
  pLast->pNext = nullptr;
  f_notifySignal(pFirst, TK_OK);
}

// Queues the caller and waits to be granted the lock. When the wait fails
// after a releaser had already granted the lock (the record was off the
// list), the grant is given back so the lock is not lost.
RCODE waitForGrant(F_RWLOCK_REC *pLock, F_SEM hSem, bool bExclusive) {
  bool bStillQueued;
  RCODE rc = notifyWaitImpl(pLock->hMutex, hSem, bExclusive ? reinterpret_cast<void *>(1) : nullptr,
                            &pLock->pWaiters, &bStillQueued);
  // Off the list but failed means wakeWaiters has already counted this thread as a holder. An
  // exclusive grant is undone completely; a shared one drops a single hold, and others are woken
  // only if it was the last.
  if (rc != TK_OK && !bStillQueued) {
    if (bExclusive) {
      pLock->iCount = 0;
      pLock->uiExclThreadId = 0;
      wakeWaiters(pLock);
    } else if (--pLock->iCount == 0) {
      wakeWaiters(pLock);
    }
  }
  return rc;
}

} // namespace

RCODE f_rwlockCreate(F_RWLOCK *phLock) {
  *phLock = F_RWLOCK_NULL;
  // The lock is built in a local handle and handed out only when complete. Only the mutex is set
  // here, so a free lock with no waiters relies on f_calloc returning a zeroed record.
  F_RWLOCK hLock = nullptr;
  if (f_calloc(sizeof(F_RWLOCK_REC), &hLock) != TK_OK) {
    return TK_ERR_MEM;
  }
  RCODE rc = f_mutexCreate(&hLock->hMutex);
  if (rc != TK_OK) {
    f_free(&hLock);
    return rc;
  }
  *phLock = hLock;
  return TK_OK;
}

// Nobody may hold the lock or wait on it at this point, as the mutex and the record both go.
void f_rwlockDestroy(F_RWLOCK *phLock) {
  if (*phLock) {
    f_mutexDestroy(&(*phLock)->hMutex);
    f_free(phLock);
  }
}

RCODE f_rwlockAcquire(F_RWLOCK hLock, F_SEM hSem, bool bExclusive) {
  RCODE rc = TK_OK;
  f_mutexLock(hLock->hMutex);
  if (bExclusive) {
    // A free lock has no waiters, because whatever brings iCount to 0 calls wakeWaiters under the
    // same mutex. Testing the count is therefore enough. After a wait, iCount and uiExclThreadId
    // have already been set by the thread that granted the lock.
    if (hLock->iCount != 0) {
      rc = waitForGrant(hLock, hSem, true);
    } else {
      hLock->iCount = -1;
      hLock->uiExclThreadId = currentThreadId();
    }
  } else {
    // A queued waiter holds back new shared requests even while the lock is held shared. Otherwise
    // a steady flow of readers could keep iCount above 0 and no release would ever reach
    // wakeWaiters.
    if (hLock->iCount < 0 || hLock->pWaiters) {
      rc = waitForGrant(hLock, hSem, false);
    } else {
      hLock->iCount++;
    }
  }
  f_mutexUnlock(hLock->hMutex);
  return rc;
}

// Uses the same conditions as f_rwlockAcquire but never queues, so a refusal leaves the lock
// unchanged.
RCODE f_rwlockTryAcquire(F_RWLOCK hLock, bool bExclusive) {
  RCODE rc = TK_OK;
  f_mutexLock(hLock->hMutex);
  if (bExclusive) {
    if (hLock->iCount == 0) {
      hLock->iCount = -1;
      hLock->uiExclThreadId = currentThreadId();
    } else {
      rc = TK_ERR_TIMEOUT;
    }
  } else if (hLock->iCount >= 0 && !hLock->pWaiters) {
    hLock->iCount++;
  } else {
    rc = TK_ERR_TIMEOUT;
  }
  f_mutexUnlock(hLock->hMutex);
  return rc;
}

// A sole holder is switched at once, even with waiters queued. With three holders, iCount drops to
// 2 and the caller queues as exclusive. Its shared hold is gone by then, so another thread may
// hold the lock exclusively before the grant; anything read under the shared hold must be checked
// again afterwards.
RCODE f_rwlockPromote(F_RWLOCK hLock, F_SEM hSem) {
  RCODE rc = TK_OK;
  f_mutexLock(hLock->hMutex);
  if (hLock->iCount <= 0) {
    rc = TK_ERR_ILLEGAL_OP;
  } else if (hLock->iCount == 1) {
    hLock->iCount = -1;
    hLock->uiExclThreadId = currentThreadId();
  } else {
    hLock->iCount--;
    rc = waitForGrant(hLock, hSem, true);
  }
  f_mutexUnlock(hLock->hMutex);
  return rc;
}

// The sign of iCount alone tells which kind of hold is dropped; the calling thread is not compared
// with uiExclThreadId.
RCODE f_rwlockRelease(F_RWLOCK hLock) {
  RCODE rc = TK_OK;
  f_mutexLock(hLock->hMutex);
  if (hLock->iCount > 0) {
    if (--hLock->iCount == 0) {
      wakeWaiters(hLock);
    }
  } else if (hLock->iCount == -1) {
    // The count must be 0 before wakeWaiters runs, since it adds shared waiters to it: starting
    // from -1, two readers would be counted as 1.
    hLock->iCount = 0;
    hLock->uiExclThreadId = 0;
    wakeWaiters(hLock);
  } else {
    rc = TK_ERR_ILLEGAL_OP;
  }
  f_mutexUnlock(hLock->hMutex);
  return rc;
}

// ---------------------------------------------------------------------------
// Atomics
// ---------------------------------------------------------------------------

TKINT32 f_atomicInc(TKINT32 *piTarget) {
  return __atomic_add_fetch(piTarget, 1, __ATOMIC_SEQ_CST);
}

TKINT32 f_atomicDec(TKINT32 *piTarget) {
  return __atomic_sub_fetch(piTarget, 1, __ATOMIC_SEQ_CST);
}

TKINT32 f_atomicExchange(TKINT32 *piTarget, TKINT32 iNewValue) {
  TKINT32 iOld = __atomic_load_n(piTarget, __ATOMIC_RELAXED);
  // A failed exchange loads the current value into iOld, so the empty loop simply tries again, and
  // iOld ends as the value that was actually replaced.
  while (!__atomic_compare_exchange_n(piTarget, &iOld, iNewValue, false, __ATOMIC_SEQ_CST,
                                      __ATOMIC_RELAXED)) {
  }
  return iOld;
}
