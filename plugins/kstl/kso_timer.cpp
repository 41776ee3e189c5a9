// One-shot timers: the feeder queue, the delta list, the service pass and
// the timer thread.
#include "kso_timer.h"

#include "kso_memory.h"
#include "kso_sync.h"

#include <cstring>
#include <ctime>

// Runs one-shot callbacks on a single timer thread. KsoScheduleTimer pushes a timer onto the
// feeder queue; KstlTimerThread sleeps a tick, works out how many passes that sleep owes, and
// KstlTimerServicePass moves the feeder into the delta list, counts down its head and fires what
// has reached zero. A timer sits in at most one queue, and both queues share one pair of link
// fields, so timerState must be tested and changed together with the links under
// g_KstlTimerQueueMutex. The mutex is dropped around each routine, which may therefore call back
// into these operations.
const UINT64 g_KstlTimerTickValue = 10000;
pthread_mutex_t g_KstlTimerQueueMutex = PTHREAD_MUTEX_INITIALIZER;
PKSO_TIMER_HANDLE g_KstlTimerFeededQueHeadPtr = nullptr;
PKSO_TIMER_HANDLE g_KstlTimerQueHeadPtr = nullptr;
INT32 g_KstlCurrentTimers = 0;
// Set only while a routine runs. KsoCancelTimer compares it by address without following it,
// because the routine may already have freed the record.
PKSO_TIMER_HANDLE g_KstlCurrentlyExecutingTimerPtr = nullptr;
BOOLEAN g_KstlTimerThreadExit = FALSE;
INT32 g_KstlNumTimerThreads = 0;

namespace {

PKSO_TIMER_HANDLE Timer(HANDLE h) {
  return KstlCheckedRecord<KSO_TIMER_HANDLE>(h, offsetof(KSO_TIMER_HANDLE, Signature),
                                             KSO_TIMER_SIGNATURE);
}

// Two seconds and 500 ns come out as 20000005 units.
INT64 MonotonicNow(void *) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<INT64>(now.tv_sec) * 10000000 + now.tv_nsec / 100;
}

void MonotonicSleep(void *, UINT64 micros) {
  // KsoSleep ignores its instance argument, so null will do here.
  KsoSleep(nullptr, micros);
}

} // namespace

// The real-time clock would turn a step of the system time into a burst of
// passes or a stall; the thread measures on the monotonic clock.
KstlTimerClock g_KstlTimerClock = {MonotonicNow, MonotonicSleep, nullptr};

// Rounds down to whole ticks: 25000 microseconds give 2, and anything under 10000 still gives 1.
UINT32 KstlTimerTicks(UINT64 Timeout) {
  UINT64 ticks = Timeout / g_KstlTimerTickValue;
  if (ticks == 0) {
    return 1;
  }
  // timeOutValue is 32 bits; a longer time-out waits as long as it can
  // rather than wrapping to a short one.
  return ticks > 0xFFFFFFFFULL ? 0xFFFFFFFFU : static_cast<UINT32>(ticks);
}

// Walks past each timer due no later than the new one, then stores only the remaining difference.
// With deltas 3, 4 (due at 3 and 7), inserting 5 stops at the second with sum 3 and leaves 3, 2,
// 2.
void KstlTimerDeltaInsert(PKSO_TIMER_HANDLE timer, UINT32 ticks) {
  timer->pNextTimerStruct = nullptr;
  timer->pPrevTimerStruct = nullptr;
  PKSO_TIMER_HANDLE prev = nullptr;
  PKSO_TIMER_HANDLE cur = g_KstlTimerQueHeadPtr;
  // 64 bits wide, so adding a 32-bit delta cannot wrap and end the walk in the wrong place.
  UINT64 sum = 0;
  while (cur != nullptr && sum + cur->delta <= ticks) {
    sum += cur->delta;
    prev = cur;
    cur = cur->pNextTimerStruct;
  }
  timer->delta = static_cast<UINT32>(ticks - sum);
  timer->pPrevTimerStruct = prev;
  timer->pNextTimerStruct = cur;
  if (prev == nullptr) {
    g_KstlTimerQueHeadPtr = timer;
  } else {
    prev->pNextTimerStruct = timer;
  }
  if (cur != nullptr) {
    cur->pPrevTimerStruct = timer;
    // Keeps the follower's due time unchanged. The walk stopped because its delta exceeds the new
    // timer's, so this cannot go below zero.
    cur->delta -= timer->delta;
  }
}

void KstlTimerRemove(PKSO_TIMER_HANDLE timer) {
  PKSO_TIMER_HANDLE prev = timer->pPrevTimerStruct;
  PKSO_TIMER_HANDLE next = timer->pNextTimerStruct;
  // Without a predecessor the timer heads one of the two queues, and comparing it with both heads
  // tells which.
  if (prev != nullptr) {
    prev->pNextTimerStruct = next;
  } else if (g_KstlTimerQueHeadPtr == timer) {
    g_KstlTimerQueHeadPtr = next;
  } else if (g_KstlTimerFeededQueHeadPtr == timer) {
    g_KstlTimerFeededQueHeadPtr = next;
  }
  if (next != nullptr) {
    // The follower inherits the removed ticks, so it and the timers behind it stay due when they
    // were: removing the middle of 3, 2, 2 leaves 3, 4.
    next->pPrevTimerStruct = prev;
    // Harmless on the feeder queue: insertion sets the delta afresh.
    next->delta += timer->delta;
  }
  timer->pNextTimerStruct = nullptr;
  timer->pPrevTimerStruct = nullptr;
  __atomic_sub_fetch(&g_KstlCurrentTimers, 1, __ATOMIC_ACQ_REL);
}

void KstlTimerServicePass(bool drainFeeder) {
  // Read without the lock; a timer pushed just after this test is picked up by a later pass.
  if (__atomic_load_n(&g_KstlCurrentTimers, __ATOMIC_ACQUIRE) == 0) {
    return;
  }
  pthread_mutex_lock(&g_KstlTimerQueueMutex);
  // Newest first: equal time-outs scheduled within one tick fire newest
  // first, since each later insertion goes behind its ties.
  while (drainFeeder && g_KstlTimerFeededQueHeadPtr != nullptr) {
    PKSO_TIMER_HANDLE timer = g_KstlTimerFeededQueHeadPtr;
    g_KstlTimerFeededQueHeadPtr = timer->pNextTimerStruct;
    if (g_KstlTimerFeededQueHeadPtr != nullptr) {
      g_KstlTimerFeededQueHeadPtr->pPrevTimerStruct = nullptr;
    }
    // Draining comes before the countdown below, so this pass already counts as the timer's first
    // tick: a one-tick timer fires in it.
    KstlTimerDeltaInsert(timer, timer->timeOutValue);
  }
  PKSO_TIMER_HANDLE head = g_KstlTimerQueHeadPtr;
  if (head == nullptr) {
    pthread_mutex_unlock(&g_KstlTimerQueueMutex);
    return;
  }
  // Only the head is lowered, which brings every later timer one tick nearer. Testing for zero
  // first keeps the unsigned delta from wrapping.
  if (head->delta != 0 && --head->delta != 0) {
    pthread_mutex_unlock(&g_KstlTimerQueueMutex);
    return;
  }
  while ((head = g_KstlTimerQueHeadPtr) != nullptr && head->delta == 0) {
    // Unlinked and marked fired before the routine runs, so the routine can schedule or destroy
    // this timer without getting KSSTATUS_BUSY. A rescheduled timer goes to the feeder queue, so
    // this loop cannot fire it again.
    KstlTimerRemove(head);
    head->timerState = KSTL_TIMER_FIRED;
    // Copied under the mutex, while the record is still certain to exist.
    PKSO_TIMER_ROUTINE routine = head->pCallerTimerRoutine;
    PVOID context = head->pCallerContext;
    __atomic_store_n(&g_KstlCurrentlyExecutingTimerPtr, head, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&g_KstlTimerQueueMutex);
    // From here the record belongs to the routine, which may free it.
    if (routine != nullptr) {
      routine(head, context);
    }
    __atomic_store_n(&g_KstlCurrentlyExecutingTimerPtr, static_cast<PKSO_TIMER_HANDLE>(nullptr),
                     __ATOMIC_RELEASE);
    if (__atomic_load_n(&g_KstlCurrentTimers, __ATOMIC_ACQUIRE) == 0) {
      return;
    }
    pthread_mutex_lock(&g_KstlTimerQueueMutex);
  }
  pthread_mutex_unlock(&g_KstlTimerQueueMutex);
}

UINT64 KstlTimerPassesFor(INT64 elapsed) {
  if (elapsed < 0) {
    return 0;
  }
  // Units to microseconds, then to whole ticks: 250000 units are 25000 microseconds, hence 2
  // passes.
  return static_cast<UINT64>(elapsed) / 10 / g_KstlTimerTickValue;
}

UINT64 KstlTimerSleepOneTick(const KstlTimerClock &clock) {
  INT64 before = clock.now(clock.context);
  clock.sleep(clock.context, g_KstlTimerTickValue);
  INT64 after = clock.now(clock.context);
  return KstlTimerPassesFor(after - before);
}

void *KstlTimerThread(void *) {
  pthread_detach(pthread_self());
  UINT64 passes = 0;
  for (;;) {
    // Tested once per round, so a stop request takes effect only after the current passes and
    // sleep are over.
    if (__atomic_load_n(&g_KstlTimerThreadExit, __ATOMIC_ACQUIRE)) {
      // The thread is detached and cannot be joined; the lowered count is what shows that it has
      // left its loop.
      __atomic_sub_fetch(&g_KstlNumTimerThreads, 1, __ATOMIC_ACQ_REL);
      return nullptr;
    }
    for (UINT64 i = 0; i < passes; ++i) {
      // With 3 passes owed, the first two only age the delta list and the third also drains the
      // feeder. The first round owes none.
      KstlTimerServicePass(i + 1 == passes);
    }
    passes = KstlTimerSleepOneTick(g_KstlTimerClock);
  }
}

// ---- operations ------------------------------------------------------------------

KSSTATUS KsoAllocTimer(IKstl *This, PKSO_TIMER_ROUTINE pTimerRoutine, PVOID pContext, BOOLEAN,
                       PHANDLE pHandle) {
  KstlObjInfo *obj = KstlCheckedInstance(This);
  if (obj == nullptr || pTimerRoutine == nullptr || pHandle == nullptr) {
    return KSTL_STATUS(KSSTATUS_INVALID_PARAMETER);
  }
  auto *timer = static_cast<PKSO_TIMER_HANDLE>(KsoAllocPagedMemory(This, sizeof(KSO_TIMER_HANDLE)));
  if (timer == nullptr) {
    *pHandle = nullptr;
    return KSTL_STATUS(KSSTATUS_INSUFFICIENT_RESOURCES);
  }
  // Zeroing also sets timerState to 0, meaning not queued, so the timer can be scheduled or
  // destroyed straight away.
  std::memset(static_cast<void *>(timer), 0, sizeof *timer);
  timer->Link.Flink = timer->Link.Blink = &timer->Link;
  timer->Signature = KSO_TIMER_SIGNATURE;
  timer->pCallerTimerRoutine = pTimerRoutine;
  timer->pCallerContext = pContext;
  // Balanced by the KstlCounterDown in KsoDestroyTimer.
  KstlCounterUp(&obj->TimerInUse);
  *pHandle = timer;
  return 0;
}

KSSTATUS KsoScheduleTimer(IKstl *This, HANDLE hTimer, UINT64 Timeout) {
  PKSO_TIMER_HANDLE timer = Timer(hTimer);
  if (KstlCheckedInstance(This) == nullptr || timer == nullptr) {
    return KSTL_STATUS(KSSTATUS_INVALID_HANDLE);
  }
  const UINT32 ticks = KstlTimerTicks(Timeout);
  pthread_mutex_lock(&g_KstlTimerQueueMutex);
  // Pushing a queued timer again would overwrite its links and break the queue holding it. Fired
  // and cancelled timers pass, so one handle can be used repeatedly.
  if (timer->timerState == KSTL_TIMER_QUEUED) {
    pthread_mutex_unlock(&g_KstlTimerQueueMutex);
    KsoDebugPrintf(This, const_cast<char *>("KsoScheduleTimer: Timer pending"));
    return KSTL_STATUS(KSSTATUS_BUSY);
  }
  timer->timerState = KSTL_TIMER_QUEUED;
  timer->timeOutValue = ticks;
  timer->pPrevTimerStruct = nullptr;
  timer->pNextTimerStruct = g_KstlTimerFeededQueHeadPtr;
  if (g_KstlTimerFeededQueHeadPtr != nullptr) {
    g_KstlTimerFeededQueHeadPtr->pPrevTimerStruct = timer;
  }
  g_KstlTimerFeededQueHeadPtr = timer;
  // Raised under the same lock as the push, so the count matches the queues whenever the mutex is
  // free.
  __atomic_add_fetch(&g_KstlCurrentTimers, 1, __ATOMIC_ACQ_REL);
  pthread_mutex_unlock(&g_KstlTimerQueueMutex);
  return 0;
}

BOOLEAN KsoCancelTimer(IKstl *This, HANDLE hTimer) {
  PKSO_TIMER_HANDLE timer = Timer(hTimer);
  // A routine that tries to cancel its own timer gets FALSE here, without taking the mutex.
  if (KstlCheckedInstance(This) == nullptr || timer == nullptr ||
      __atomic_load_n(&g_KstlCurrentlyExecutingTimerPtr, __ATOMIC_ACQUIRE) == timer) {
    return FALSE;
  }
  BOOLEAN cancelled = FALSE;
  pthread_mutex_lock(&g_KstlTimerQueueMutex);
  // The state decides the race with the timer thread: whichever takes the mutex first either fires
  // the timer or cancels it, not both.
  if (timer->timerState == KSTL_TIMER_QUEUED) {
    KstlTimerRemove(timer);
    timer->timerState = KSTL_TIMER_CANCELLED;
    cancelled = TRUE;
  }
  pthread_mutex_unlock(&g_KstlTimerQueueMutex);
  return cancelled;
}

KSSTATUS KsoDestroyTimer(IKstl *This, HANDLE hTimer) {
  KstlObjInfo *obj = KstlCheckedInstance(This);
  PKSO_TIMER_HANDLE timer = Timer(hTimer);
  if (obj == nullptr || timer == nullptr) {
    return KSTL_STATUS(KSSTATUS_INVALID_HANDLE);
  }
  pthread_mutex_lock(&g_KstlTimerQueueMutex);
  // A fired timer is no longer queued even while its routine runs, which is what lets a routine
  // destroy its own timer.
  const bool queued = timer->timerState == KSTL_TIMER_QUEUED;
  pthread_mutex_unlock(&g_KstlTimerQueueMutex);
  if (queued) {
    KsoDebugPrintf(This, const_cast<char *>("KsoDestroyTimer: Timer in use"));
    return KSTL_STATUS(KSSTATUS_BUSY);
  }
  KstlCounterDown(&obj->TimerInUse);
  std::memset(static_cast<void *>(timer), 0, sizeof *timer);
  KsoFreeMemory(This, timer);
  return 0;
}
