// Lock objects: the shared/exclusive lock with a first-come queue,
// time-outs and statistics under the engine's database write lock.
#include "umbo/base/time.h"
#include "umbo/threads/lock.h"

#include <atomic>

namespace {

// Shared by the time-out threads of all lock objects. They are atomic because
// f_lockObjectSetPollPeriod may change them while those threads run without taking a common mutex.
std::atomic<TKUINT> g_uiPollSliceMs{50};
std::atomic<TKUINT> g_uiPollSlices{20};

// One queued request. It lives on the requester's stack: it is taken off
// both lists under the object's mutex before its semaphore is signalled,
// and nothing of it is touched after the signal.
struct F_LOCK_WAITER {
  F_SEM hWaitSem;
  F_THREAD_ID uiThreadId;
  // Points at the local result variable of the waiting lock call; wakeWaiter stores the outcome
  // there before it signals.
  RCODE *pRc;
  TKUINT32 ui32WaitStartTime; // millisecond timer
  TKUINT32 ui32WaitTime;      // time-out in timer units; 0: none
  bool bExclReq;
  TKINT iPriority;
  F_LOCK_STATS *pLockStats; // exclusive requests with statistics only
  F_LOCK_WAITER *pNext;     // next newer waiter
  F_LOCK_WAITER *pPrev;     // next older waiter
  // Links of the second list, ordered by expiry. A queued record is on both lists at once.
  F_LOCK_WAITER *pNextByTime;
  F_LOCK_WAITER *pPrevByTime;
};

// One mutex guards the hold state, both waiter lists and the statistics stamp. lock either grants
// at once or queues a record on its own stack; releaseHold, the time-out thread and the time-out
// methods take records off through wakeWaiter, which delivers the result.
class F_LockObject : public IF_LockObject {
public:
  F_LockObject() {}
  F_LockObject(const F_LockObject &) = delete;
  F_LockObject &operator=(const F_LockObject &) = delete;
  ~F_LockObject() override;

  RCODE setup();

  RCODE lock(F_SEM hWaitSem, bool bExclusive, TKUINT uiMaxWaitSecs, TKINT iPriority,
             F_LOCK_STATS *pLockStats) override;
  RCODE unlock(F_LOCK_STATS *pLockStats) override;
  TKUINT getLockCount() override;
  TKUINT getWaiterCount() override;
  RCODE getLockInfo(TKINT iPriority, eLockType *peLockType, F_THREAD_ID *puiThreadId,
                    TKUINT *puiLockHeldTime, TKUINT *puiNumExclQueued, TKUINT *puiNumSharedQueued,
                    TKUINT *puiPriorityCount) override;
  RCODE getLockInfo(IF_LockInfoClient *pLockInfo) override;
  RCODE getLockQueue(F_LOCK_USER **ppLockUsers) override;
  bool haveHigherPriorityWaiter(TKINT iPriority) override;
  void timeoutLockWaiter(F_THREAD_ID uiThreadId) override;
  void timeoutAllWaiters() override;

private:
  static RCODE timeoutThread(IF_Thread *pThread);

  void insertWaiter(F_LOCK_WAITER *pWaiter);
  void removeWaiter(F_LOCK_WAITER *pWaiter);
  void wakeWaiter(F_LOCK_WAITER *pWaiter, RCODE rc);
  void releaseHold(F_LOCK_STATS *pLockStats);
  void expireWaiters();

  IF_Thread *m_pTimeoutThread = nullptr;
  F_MUTEX m_hMutex = F_MUTEX_NULL;
  // Set by each grant, shared ones included, and cleared by each release, so it names a certain
  // holder only while m_bExclLock is set.
  F_THREAD_ID m_uiLockThreadId = 0;
  TKUINT32 m_ui32LockTime = 0; // timer value of the last exclusive grant
  // Grants so far, not current holds. A grant whose waiter's semaphore wait failed is subtracted
  // again.
  TKUINT m_uiLockCount = 0;
  F_LOCK_WAITER *m_pFirstInList = nullptr; // oldest waiter
  F_LOCK_WAITER *m_pLastInList = nullptr;  // newest waiter
  F_LOCK_WAITER *m_pFirstToTimeout = nullptr;
  TKUINT m_uiNumWaiters = 0;
  // Never above 0 while m_bExclLock is set: an exclusive grant needs a count of 0, and a shared
  // grant needs the flag clear.
  TKUINT m_uiSharedLockCnt = 0;
  bool m_bExclLock = false;
  // Serves two kinds of period in turn: an exclusive hold, and the time without an exclusive
  // holder. It means something only while m_bStartTimeSet is true.
  TKUINT32 m_ui32StartTime = 0; // where the current statistics period began
  bool m_bStartTimeSet = false;
};

// Milliseconds still to wait; 0 for an expired or untimed waiter.
TKUINT32 remainingTime(const F_LOCK_WAITER *pWaiter, TKUINT32 ui32Now) {
  TKUINT32 ui32Elapsed = AMB_ELAPSED_TIME(ui32Now, pWaiter->ui32WaitStartTime);
  return ui32Elapsed >= pWaiter->ui32WaitTime ? 0 : pWaiter->ui32WaitTime - ui32Elapsed;
}

// The order matters. Waiters are released first, then the time-out thread is ended, and the mutex
// goes last because that thread locks it in expireWaiters. The test covers an object whose setup
// did not get a mutex.
F_LockObject::~F_LockObject() {
  if (m_hMutex) {
    timeoutAllWaiters();
  }
  f_threadDestroy(&m_pTimeoutThread);
  f_mutexDestroy(&m_hMutex);
}

// The mutex must exist before the thread starts, because the thread's first action is to lock it.
// On failure the caller releases the object and the destructor cleans up.
RCODE F_LockObject::setup() {
  RCODE rc = f_mutexCreate(&m_hMutex);
  if (rc != TK_OK) {
    return rc;
  }
  // The thread gets a plain pointer to the object and takes no reference, so it cannot keep the
  // object alive; the destructor has to end it.
  return f_threadCreate(&m_pTimeoutThread, timeoutThread, "UMBO lock timeout thread", 0, 0, this,
                        nullptr, 16384);
}

// Queue order is arrival order. The time-out list runs by expiry: timed
// waiters soonest first, then the untimed ones.
void F_LockObject::insertWaiter(F_LOCK_WAITER *pWaiter) {
  pWaiter->pNext = nullptr;
  pWaiter->pPrev = m_pLastInList;
  if (m_pLastInList) {
    m_pLastInList->pNext = pWaiter;
  } else {
    m_pFirstInList = pWaiter;
  }
  m_pLastInList = pWaiter;

  TKUINT32 ui32Now = AMB_GET_TIMER();
  F_LOCK_WAITER *pPrev = nullptr;
  F_LOCK_WAITER *pCur = m_pFirstToTimeout;
  while (pCur) {
    // The first untimed waiter ends the search: a timed request belongs before it, and a new
    // untimed one is also put there, ahead of older untimed ones. Their order among themselves
    // does not matter, as they never expire.
    if (!pCur->ui32WaitTime) {
      break;
    }
    // Compares the time left, not the original time-outs. With 3 and 8 seconds left in the list, a
    // new 5-second request goes between them. On a tie the new request goes behind.
    if (pWaiter->ui32WaitTime && remainingTime(pCur, ui32Now) > pWaiter->ui32WaitTime) {
      break;
    }
    pPrev = pCur;
    pCur = pCur->pNextByTime;
  }
  pWaiter->pPrevByTime = pPrev;
  pWaiter->pNextByTime = pCur;
  if (pCur) {
    pCur->pPrevByTime = pWaiter;
  }
  if (pPrev) {
    pPrev->pNextByTime = pWaiter;
  } else {
    m_pFirstToTimeout = pWaiter;
  }
  ++m_uiNumWaiters;
}

// Needs the mutex and a record that is on both lists. The record's own links are left as they
// were, so they cannot show later whether it is still queued. Only the arrival list keeps a tail
// pointer, hence the different handling of a missing successor.
void F_LockObject::removeWaiter(F_LOCK_WAITER *pWaiter) {
  if (pWaiter->pNext) {
    pWaiter->pNext->pPrev = pWaiter->pPrev;
  } else {
    m_pLastInList = pWaiter->pPrev;
  }
  if (pWaiter->pPrev) {
    pWaiter->pPrev->pNext = pWaiter->pNext;
  } else {
    m_pFirstInList = pWaiter->pNext;
  }
  if (pWaiter->pNextByTime) {
    pWaiter->pNextByTime->pPrevByTime = pWaiter->pPrevByTime;
  }
  if (pWaiter->pPrevByTime) {
    pWaiter->pPrevByTime->pNextByTime = pWaiter->pNextByTime;
  } else {
    m_pFirstToTimeout = pWaiter->pNextByTime;
  }
  --m_uiNumWaiters;
}

// Takes the waiter off both lists, hands it its result and wakes it. Called
// under the mutex.
void F_LockObject::wakeWaiter(F_LOCK_WAITER *pWaiter, RCODE rc) {
  removeWaiter(pWaiter);
  // The handle is copied out because the record may vanish with the requester's stack frame as
  // soon as the requester runs on.
  F_SEM hSem = pWaiter->hWaitSem;
  *pWaiter->pRc = rc;
  f_semSignal(hSem);
}

RCODE F_LockObject::lock(F_SEM hWaitSem, bool bExclusive, TKUINT uiMaxWaitSecs, TKINT iPriority,
                         F_LOCK_STATS *pLockStats) {
  F_THREAD_ID uiMyThreadId = f_threadId();
  f_mutexLock(m_hMutex);

  // Any queued request blocks a newcomer, even a shared one that could join the present shared
  // holders. Without this, a steady stream of shared requests could keep a queued exclusive
  // request waiting for ever.
  bool bMustWait = m_pFirstInList || m_bExclLock || (bExclusive && m_uiSharedLockCnt);
  if (!bMustWait) {
    m_uiLockThreadId = uiMyThreadId;
    if (!bExclusive) {
      m_bExclLock = false;
      ++m_uiSharedLockCnt;
    } else {
      m_bExclLock = true;
      TKUINT32 ui32Now = AMB_GET_TIMER();
      m_ui32LockTime = ui32Now;
      if (pLockStats) {
        // The stamp was left by an earlier release with statistics. If that unlock came at 1000 ms
        // and this grant comes at 1400 ms, NoLocks grows by 400 ms and one period. The stamp then
        // restarts at 1400 to time the hold itself.
        if (m_bStartTimeSet) {
          pLockStats->NoLocks.ui64ElapMilli += AMB_ELAPSED_TIME(ui32Now, m_ui32StartTime);
          pLockStats->NoLocks.ui64Count++;
        }
        m_ui32StartTime = ui32Now;
        m_bStartTimeSet = true;
      } else {
        // A caller without a record breaks the chain: a stamp left running would charge this
        // untracked hold to the next caller that has statistics.
        m_bStartTimeSet = false;
      }
    }
    ++m_uiLockCount;
    f_mutexUnlock(m_hMutex);
    return TK_OK;
  }

  // Decided before a record is built, so a request that may not wait never touches the lists or
  // the semaphore.
  if (!uiMaxWaitSecs) {
    f_mutexUnlock(m_hMutex);
    return TK_ERR_LOCK_TIMEOUT;
  }

  RCODE rc = TK_ERR_FAILURE;
  F_LOCK_WAITER waiter;
  waiter.hWaitSem = hWaitSem;
  waiter.uiThreadId = uiMyThreadId;
  waiter.pRc = &rc;
  waiter.ui32WaitStartTime = AMB_GET_TIMER();
  // Waits of 1 to 254 seconds become timer units. From 255 on the value is 0, which insertWaiter
  // and expireWaiters read as "no time-out".
  waiter.ui32WaitTime = uiMaxWaitSecs < AMB_LOCK_WAIT_FOREVER
                            ? static_cast<TKUINT32>(AMB_SECS_TO_TIMER_UNITS(uiMaxWaitSecs))
                            : 0;
  waiter.bExclReq = bExclusive;
  waiter.iPriority = iPriority;
  // Shared requests drop the record here, so releaseHold can test this pointer alone to decide
  // whether a wait counts.
  waiter.pLockStats = bExclusive ? pLockStats : nullptr;
  // The record must be linked before the mutex is released. An unlock in between would otherwise
  // see no waiter and wake nobody. A signal that comes before the wait below begins is kept by the
  // semaphore.
  insertWaiter(&waiter);
  f_mutexUnlock(m_hMutex);

  // The semaphore itself has no time limit; expiry reaches this thread as a signal with
  // TK_ERR_LOCK_TIMEOUT in rc. This relies on the semaphore being clear on entry: a leftover
  // signal would end the wait while the record is still linked.
  RCODE rcWait = f_semWait(hWaitSem, F_WAITFOREVER);
  // This path uses only the local result and no member of the object, so a waiter that the
  // destructor has timed out can return while the object is being taken down.
  if (rcWait == TK_OK) {
    // The waker stored the result before it signalled.
    return rc;
  }

  // The wait broke. The record lives in this frame, so it must be off the
  // lists before the frame goes. When a waker got to it first, its signal
  // is already on the semaphore (wakers signal under the mutex): take it
  // back so the caller's next wait is not cut short, and give back a grant
  // that the caller will never know it had.
  f_mutexLock(m_hMutex);
  // Membership is found by walking the list for this record's address, since removal leaves no
  // mark in the record.
  bool bQueued = false;
  for (F_LOCK_WAITER *pCur = m_pFirstInList; pCur; pCur = pCur->pNext) {
    if (pCur == &waiter) {
      bQueued = true;
      break;
    }
  }
  if (bQueued) {
    removeWaiter(&waiter);
  } else {
    // A wait of 0 takes the signal that is already there and does not block.
    f_semWait(hWaitSem, 0);
    // A waker that timed the request out gave it no hold, so only a grant has to be undone.
    // Releasing it here may pass the lock on to the next waiters.
    if (rc == TK_OK) {
      --m_uiLockCount;
      releaseHold(nullptr);
    }
  }
  f_mutexUnlock(m_hMutex);
  return rcWait;
}

// The body of unlock, under the mutex.
void F_LockObject::releaseHold(F_LOCK_STATS *pLockStats) {
  if (m_bExclLock) {
    m_bExclLock = false;
    // Counts only if a stamp is running. After an exclusive grant at 1400 ms and an unlock at 1500
    // ms, both with statistics, HeldLock grows by 100 ms and one period.
    if (pLockStats && m_bStartTimeSet) {
      pLockStats->HeldLock.ui64ElapMilli += AMB_ELAPSED_TIME(AMB_GET_TIMER(), m_ui32StartTime);
      pLockStats->HeldLock.ui64Count++;
    }
    m_bStartTimeSet = false;
  } else if (m_uiSharedLockCnt) {
    --m_uiSharedLockCnt;
  } else {
    // Not held: a caller that holds nothing changes nothing.
    return;
  }
  m_uiLockThreadId = 0;

  // While other shared holders remain nobody is woken; the last one to leave makes the grant.
  if (m_pFirstInList && !m_uiSharedLockCnt) {
    m_bExclLock = m_pFirstInList->bExclReq;
    // Grants one exclusive waiter or a run of shared ones. With shared, shared, exclusive, shared
    // in the queue, the first two are granted, m_uiSharedLockCnt becomes 2, and the loop stops at
    // the exclusive one; the fourth waits behind it. wakeWaiter unlinks the head, so each pass
    // sees the next waiter.
    for (;;) {
      F_LOCK_WAITER *pWaiter = m_pFirstInList;
      bool bExcl = pWaiter->bExclReq;
      TKUINT32 ui32Now = AMB_GET_TIMER();
      if (!bExcl) {
        ++m_uiSharedLockCnt;
      }
      // The waiter's statistics and fields must be read and updated before wakeWaiter, because
      // after the signal the record may be gone.
      if (pWaiter->pLockStats) {
        pWaiter->pLockStats->WaitingForLock.ui64ElapMilli +=
            AMB_ELAPSED_TIME(ui32Now, pWaiter->ui32WaitStartTime);
        pWaiter->pLockStats->WaitingForLock.ui64Count++;
      }
      m_uiLockThreadId = pWaiter->uiThreadId;
      if (bExcl) {
        m_ui32LockTime = ui32Now;
        if (pLockStats) {
          m_ui32StartTime = ui32Now;
          m_bStartTimeSet = true;
        }
      }
      ++m_uiLockCount;
      wakeWaiter(pWaiter, TK_OK);
      if (bExcl || !m_pFirstInList || m_pFirstInList->bExclReq) {
        break;
      }
    }
  }

  // Reached with no stamp when no exclusive grant was stamped above. It starts the period without
  // an exclusive holder that lock later adds to NoLocks. A stamp that is already running is kept,
  // so the release of a shared hold does not restart the period.
  if (pLockStats && !m_bStartTimeSet) {
    m_ui32StartTime = AMB_GET_TIMER();
    m_bStartTimeSet = true;
  }
}

RCODE F_LockObject::unlock(F_LOCK_STATS *pLockStats) {
  f_mutexLock(m_hMutex);
  releaseHold(pLockStats);
  f_mutexUnlock(m_hMutex);
  return TK_OK;
}

TKUINT F_LockObject::getLockCount() {
  f_mutexLock(m_hMutex);
  TKUINT uiCount = m_uiLockCount;
  f_mutexUnlock(m_hMutex);
  return uiCount;
}

TKUINT F_LockObject::getWaiterCount() {
  f_mutexLock(m_hMutex);
  TKUINT uiCount = m_uiNumWaiters;
  f_mutexUnlock(m_hMutex);
  return uiCount;
}

RCODE F_LockObject::getLockInfo(TKINT iPriority, eLockType *peLockType, F_THREAD_ID *puiThreadId,
                                TKUINT *puiLockHeldTime, TKUINT *puiNumExclQueued,
                                TKUINT *puiNumSharedQueued, TKUINT *puiPriorityCount) {
  if (peLockType) {
    *peLockType = AMB_LOCK_NONE;
  }
  if (puiThreadId) {
    *puiThreadId = 0;
  }
  if (puiLockHeldTime) {
    *puiLockHeldTime = 0;
  }
  if (puiNumExclQueued) {
    *puiNumExclQueued = 0;
  }
  if (puiNumSharedQueued) {
    *puiNumSharedQueued = 0;
  }
  if (puiPriorityCount) {
    *puiPriorityCount = 0;
  }

  f_mutexLock(m_hMutex);
  if (m_bExclLock) {
    if (peLockType) {
      *peLockType = AMB_LOCK_EXCLUSIVE;
    }
    if (puiThreadId) {
      *puiThreadId = m_uiLockThreadId;
    }
    if (puiLockHeldTime) {
      *puiLockHeldTime =
          AMB_TIMER_UNITS_TO_MILLI(AMB_ELAPSED_TIME(AMB_GET_TIMER(), m_ui32LockTime));
    }
  } else if (peLockType && m_uiSharedLockCnt) {
    *peLockType = AMB_LOCK_SHARED;
  }

  // The walk is skipped when the caller wants none of the three counts, which keeps the mutex hold
  // short for a plain state query.
  if (puiNumExclQueued || puiNumSharedQueued || puiPriorityCount) {
    for (F_LOCK_WAITER *pWaiter = m_pFirstInList; pWaiter; pWaiter = pWaiter->pNext) {
      if (pWaiter->bExclReq) {
        if (puiNumExclQueued) {
          ++*puiNumExclQueued;
        }
      } else if (puiNumSharedQueued) {
        ++*puiNumSharedQueued;
      }
      // Counts equal priorities too, unlike haveHigherPriorityWaiter, which asks for a strictly
      // higher one.
      if (puiPriorityCount && pWaiter->iPriority >= iPriority) {
        ++*puiPriorityCount;
      }
    }
  }
  f_mutexUnlock(m_hMutex);
  return TK_OK;
}

RCODE F_LockObject::getLockInfo(IF_LockInfoClient *pLockInfo) {
  f_mutexLock(m_hMutex);
  if (!m_pFirstInList && !m_bExclLock && !m_uiSharedLockCnt) {
    pLockInfo->setLockCount(0);
  } else if (pLockInfo->setLockCount(m_uiNumWaiters + 1)) {
    TKUINT32 ui32Now = AMB_GET_TIMER();
    bool bMore = pLockInfo->addLockInfo(
        0, m_uiLockThreadId, AMB_TIMER_UNITS_TO_MILLI(AMB_ELAPSED_TIME(ui32Now, m_ui32LockTime)));
    TKUINT uiPos = 1;
    for (F_LOCK_WAITER *pWaiter = m_pFirstInList; bMore && pWaiter;
         pWaiter = pWaiter->pNext, ++uiPos) {
      bMore = pLockInfo->addLockInfo(
          uiPos, pWaiter->uiThreadId,
          AMB_TIMER_UNITS_TO_MILLI(AMB_ELAPSED_TIME(ui32Now, pWaiter->ui32WaitStartTime)));
    }
  }
  f_mutexUnlock(m_hMutex);
  return TK_OK;
}

RCODE F_LockObject::getLockQueue(F_LOCK_USER **ppLockUsers) {
  RCODE rc = TK_OK;
  *ppLockUsers = nullptr;
  f_mutexLock(m_hMutex);
  if (m_pFirstInList || m_bExclLock || m_uiSharedLockCnt) {
    F_LOCK_USER *pUsers = nullptr;
    // Allocated under the mutex so that the count and the list cannot drift apart before the copy.
    // Three waiters need 5 entries: the holder, the three, and the closing zero entry.
    rc = f_alloc(sizeof(F_LOCK_USER) * (m_uiNumWaiters + 2), &pUsers);
    if (rc == TK_OK) {
      TKUINT32 ui32Now = AMB_GET_TIMER();
      F_LOCK_USER *pUser = pUsers;
      pUser->uiThreadId = m_uiLockThreadId;
      pUser->uiTime = AMB_TIMER_UNITS_TO_MILLI(AMB_ELAPSED_TIME(ui32Now, m_ui32LockTime));
      ++pUser;
      for (F_LOCK_WAITER *pWaiter = m_pFirstInList; pWaiter; pWaiter = pWaiter->pNext, ++pUser) {
        pUser->uiThreadId = pWaiter->uiThreadId;
        pUser->uiTime =
            AMB_TIMER_UNITS_TO_MILLI(AMB_ELAPSED_TIME(ui32Now, pWaiter->ui32WaitStartTime));
      }
      pUser->uiThreadId = 0;
      pUser->uiTime = 0;
      *ppLockUsers = pUsers;
    }
  }
  f_mutexUnlock(m_hMutex);
  return rc;
}

// The whole queue may have to be searched, because it is in order of arrival and not of priority.
bool F_LockObject::haveHigherPriorityWaiter(TKINT iPriority) {
  bool bFound = false;
  f_mutexLock(m_hMutex);
  for (F_LOCK_WAITER *pWaiter = m_pFirstInList; pWaiter; pWaiter = pWaiter->pNext) {
    if (pWaiter->iPriority > iPriority) {
      bFound = true;
      break;
    }
  }
  f_mutexUnlock(m_hMutex);
  return bFound;
}

void F_LockObject::timeoutLockWaiter(F_THREAD_ID uiThreadId) {
  f_mutexLock(m_hMutex);
  for (F_LOCK_WAITER *pWaiter = m_pFirstToTimeout; pWaiter; pWaiter = pWaiter->pNextByTime) {
    if (pWaiter->uiThreadId == uiThreadId) {
      // The loop must end after the wake-up: the record may no longer exist, so its pNextByTime
      // must not be read.
      wakeWaiter(pWaiter, TK_ERR_LOCK_TIMEOUT);
      break;
    }
  }
  f_mutexUnlock(m_hMutex);
}

void F_LockObject::timeoutAllWaiters() {
  f_mutexLock(m_hMutex);
  // wakeWaiter unlinks the head each time, so the loop ends with both lists empty. The present
  // holders keep their hold.
  while (m_pFirstInList) {
    wakeWaiter(m_pFirstInList, TK_ERR_LOCK_TIMEOUT);
  }
  f_mutexUnlock(m_hMutex);
}

// Wakes every waiter whose time is up. The list head is read only under
// the mutex: lock and unlock change it at any time.
void F_LockObject::expireWaiters() {
  f_mutexLock(m_hMutex);
  TKUINT32 ui32Now = AMB_GET_TIMER();
  // Because the list is ordered by expiry, the first waiter that is untimed or still has time left
  // ends the work; nobody behind it can be due.
  while (m_pFirstToTimeout && m_pFirstToTimeout->ui32WaitTime &&
         AMB_ELAPSED_TIME(ui32Now, m_pFirstToTimeout->ui32WaitStartTime) >=
             m_pFirstToTimeout->ui32WaitTime) {
    wakeWaiter(m_pFirstToTimeout, TK_ERR_LOCK_TIMEOUT);
  }
  f_mutexUnlock(m_hMutex);
}

// Alternates between one check for expired waiters and a sleep cut into slices. With the default
// period, a request that expires just after a check is noticed about one second later.
RCODE F_LockObject::timeoutThread(IF_Thread *pThread) {
  F_LockObject *pLockObj = static_cast<F_LockObject *>(pThread->getParm1());
  for (;;) {
    pLockObj->expireWaiters();
    // The number of slices is fixed for the round, while the slice length is read anew before each
    // sleep.
    TKUINT uiSlices = g_uiPollSlices.load(std::memory_order_relaxed);
    for (TKUINT uiSlice = 0; uiSlice < uiSlices; ++uiSlice) {
      if (pThread->getShutdownFlag()) {
        return TK_OK;
      }
      // The thread's own sleep ends when the lock object's end sets the
      // shutdown flag, so destroying a lock object waits for no slice.
      pThread->sleep(g_uiPollSliceMs.load(std::memory_order_relaxed));
    }
  }
}

} // namespace

// Zero is raised to 1 because the shutdown flag is looked at only inside the slice loop: with no
// slices the thread would spin without a pause and never see the request to end.
void f_lockObjectSetPollPeriod(TKUINT uiSliceMs, TKUINT uiSlices) {
  g_uiPollSliceMs.store(uiSliceMs ? uiSliceMs : 1);
  g_uiPollSlices.store(uiSlices ? uiSlices : 1);
}

void f_lockObjectResetPollPeriod() {
  f_lockObjectSetPollPeriod(50, 20);
}

RCODE AmbAllocLockObject(IF_LockObject **ppLockObject) {
  *ppLockObject = nullptr;
  F_LockObject *pLockObj = f_new F_LockObject;
  if (!pLockObj) {
    return TK_ERR_MEM;
  }
  // Creation is split in two so that a failed mutex or thread start can be returned as a status.
  // Release then drops the only reference, and the destructor undoes what setup had done.
  RCODE rc = pLockObj->setup();
  if (rc != TK_OK) {
    pLockObj->Release();
    return rc;
  }
  *ppLockObject = pLockObj;
  return TK_OK;
}
