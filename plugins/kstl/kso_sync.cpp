// Events, recursive mutexes, spin locks, read-write locks and the
// interlocked operations of IKstl.
#include "kso_sync.h"

#include "kso_list.h"
#include "kso_memory.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Signature sits at the same offset in the event, mutex, spin lock and read-write lock records,
// which the assertions hold at build time. One offset therefore serves the four accessors below,
// and a handle of another of these kinds fails on its signature value instead of being read at the
// wrong place. A field added before Signature has to be added to all four records.
constexpr size_t kSignatureAt = offsetof(KSO_EVENT_HANDLE, Signature);
static_assert(offsetof(KSO_MUTEX_HANDLE, Signature) == kSignatureAt);
static_assert(offsetof(KSO_SPINLOCK_HANDLE, Signature) == kSignatureAt);
static_assert(offsetof(KSO_LOCK_HANDLE, Signature) == kSignatureAt);

PKSO_EVENT_HANDLE Event(HANDLE h) {
  return KstlCheckedRecord<KSO_EVENT_HANDLE>(h, kSignatureAt, KSO_EVENT_SIGNATURE);
}
PKSO_MUTEX_HANDLE Mutex(HANDLE h) {
  return KstlCheckedRecord<KSO_MUTEX_HANDLE>(h, kSignatureAt, KSO_MUTEX_SIGNATURE);
}
PKSO_SPINLOCK_HANDLE SpinLock(HANDLE h) {
  return KstlCheckedRecord<KSO_SPINLOCK_HANDLE>(h, kSignatureAt, KSO_SPINLOCK_SIGNATURE);
}
PKSO_LOCK_HANDLE RwLock(HANDLE h) {
  return KstlCheckedRecord<KSO_LOCK_HANDLE>(h, kSignatureAt, KSO_LOCK_SIGNATURE);
}

// Pairs with the release in SetState. Atomic access is needed even under the event's mutex,
// because KsoResetEvent changes the state without taking it.
UINT32 StateOf(const KSO_EVENT_HANDLE *ev) {
  return __atomic_load_n(&ev->state, __ATOMIC_ACQUIRE);
}
void SetState(KSO_EVENT_HANDLE *ev, UINT32 value) {
  __atomic_store_n(&ev->state, value, __ATOMIC_RELEASE);
}

// Holds a pthread mutex for its scope. A cancelled condition wait gets the
// mutex back before the unwinding reaches the destructor.
class Locked {
public:
  explicit Locked(pthread_mutex_t *m) : m_(m) { pthread_mutex_lock(m_); }
  ~Locked() { pthread_mutex_unlock(m_); }
  Locked(const Locked &) = delete;
  Locked &operator=(const Locked &) = delete;

private:
  pthread_mutex_t *m_;
};

// Head common to every synchronisation record.
template <class Record> void InitHead(Record *rec, UINT32 signature) {
  // A self-linked head is an empty list. Link2 is not set here and stays zero from the calloc or
  // the value initialisation of the record.
  rec->Link.Flink = rec->Link.Blink = &rec->Link;
  rec->Signature = signature;
}

template <class Record> void FreeRecord(Record *rec) {
  // The pthread objects inside must already be destroyed, because this overwrites their bytes.
  std::memset(static_cast<void *>(rec), 0, sizeof *rec);
  std::free(rec);
}

// Shared by KsoAllocEvent and by the private event of a multiple wait. On false nothing is left to
// undo: a failed condition takes the finished mutex down with it, so the caller just releases the
// memory.
bool InitEvent(KSO_EVENT_HANDLE *ev, UINT32 type) {
  InitHead(ev, KSO_EVENT_SIGNATURE);
  ev->type = type;
  ev->state = 0;
  ev->waitCount = 0;
  KstlListInit(&ev->multiWaitList);
  if (pthread_mutex_init(&ev->mutex, nullptr) != 0) {
    return false;
  }
  if (KstlInitMonotonicCondition(&ev->condition) != 0) {
    pthread_mutex_destroy(&ev->mutex);
    return false;
  }
  return true;
}

// A single waiter inside the event's wait: holds the mutex and is counted
// in `waitCount`, so a destroy meanwhile is refused.
class SingleWaiter {
public:
  explicit SingleWaiter(KSO_EVENT_HANDLE *ev) : ev_(ev) {
    pthread_mutex_lock(&ev_->mutex);
    ++ev_->waitCount;
  }
  ~SingleWaiter() {
    // Runs with the mutex held, also after a cancelled wait, so the count and the unlock form one
    // step for a destroy that looks at both.
    --ev_->waitCount;
    pthread_mutex_unlock(&ev_->mutex);
  }
  SingleWaiter(const SingleWaiter &) = delete;
  SingleWaiter &operator=(const SingleWaiter &) = delete;

private:
  KSO_EVENT_HANDLE *ev_;
};

// Waits on `cond` with `m` held until `*state` is set, the deadline passes
// (ETIMEDOUT) or the wait fails. Returns 0 when the state was found set.
int WaitForState(pthread_cond_t *cond, pthread_mutex_t *m, const UINT32 *state, bool unlimited,
                 const timespec &deadline) {
  int rc = 0;
  // The state decides, not the wake-up: a spurious wake-up, or one whose signal another waiter has
  // already taken, goes round and sleeps again. A state that is set on entry returns 0 without
  // looking at the deadline, so an expired deadline still works as a poll.
  while (__atomic_load_n(state, __ATOMIC_ACQUIRE) == 0) {
    rc = unlimited ? pthread_cond_wait(cond, m) : pthread_cond_timedwait(cond, m, &deadline);
    if (rc != 0) {
      // The mutex is held again here, so a signal that arrived just as the time-out fired is seen
      // and counts as success.
      return __atomic_load_n(state, __ATOMIC_ACQUIRE) != 0 ? 0 : rc;
    }
  }
  return 0;
}

// Steps back from the embedded link to its entry. An entry sits on two lists through two links, so
// this one fits only links from the waiter's list and EntryOfSingle only links from an event's
// multiWaitList.
PMY_EVENT_LIST_ENTRY EntryOfMaster(PLIST_ENTRY e) {
  return reinterpret_cast<PMY_EVENT_LIST_ENTRY>(reinterpret_cast<char *>(e) -
                                                offsetof(MY_EVENT_LIST_ENTRY, MasterEntry));
}
PMY_EVENT_LIST_ENTRY EntryOfSingle(PLIST_ENTRY e) {
  return reinterpret_cast<PMY_EVENT_LIST_ENTRY>(reinterpret_cast<char *>(e) -
                                                offsetof(MY_EVENT_LIST_ENTRY, SingleEntry));
}

// The private event and wait entries of one multiple wait. Whatever way the
// wait ends, a return or a cancellation, the destructor unlinks every
// remaining entry from its event (under that event's mutex, from the tail)
// and frees it, then destroys the private event.
class MultipleWait {
public:
  explicit MultipleWait(IKstl *owner) : owner_(owner) {
    KstlListInit(&entries_);
    // The private event is a plain member, not a handle: it is not charged to EventInUse.
    // Signalled events set it to wake this one waiter, whichever of them it was.
    ready_ = InitEvent(&private_, KsoSynchronizationEvent);
  }
  ~MultipleWait() {
    // The entries have to go before the private event. A signaller finds that event through an
    // entry while holding the signalled event's mutex, so once each entry is unlinked under that
    // mutex no signaller can still reach it.
    while (!KstlListIsEmpty(&entries_)) {
      Drop(EntryOfMaster(entries_.Blink));
    }
    if (ready_) {
      pthread_cond_destroy(&private_.condition);
      pthread_mutex_destroy(&private_.mutex);
    }
  }
  MultipleWait(const MultipleWait &) = delete;
  MultipleWait &operator=(const MultipleWait &) = delete;

  bool Ready() const { return ready_; }
  bool Empty() const { return KstlListIsEmpty(&entries_); }
  KSO_EVENT_HANDLE *Private() { return &private_; }
  PLIST_ENTRY Entries() { return &entries_; }

  // Makes an entry for `ev`, whose mutex the caller holds. False: no memory.
  bool Add(KSO_EVENT_HANDLE *ev) {
    auto *entry =
        static_cast<PMY_EVENT_LIST_ENTRY>(KsoAllocPagedMemory(owner_, sizeof(MY_EVENT_LIST_ENTRY)));
    if (entry == nullptr) {
      return false;
    }
    // The two pointers join both sides: KsoSignalEvent walks from the event to the private event
    // to wake, and the woken waiter walks from its own list back to the events to test them.
    entry->pMasterEvent = &private_;
    entry->pSingleEvent = ev;
    KstlListInsertTail(&entries_, &entry->MasterEntry);
    KstlListInsertTail(&ev->multiWaitList, &entry->SingleEntry);
    return true;
  }

  // Unlinks an entry whose event's mutex the caller holds; it frees it.
  static void UnlinkLocked(PMY_EVENT_LIST_ENTRY entry) {
    // Only the event's list needs the event's mutex. The master list is touched by the waiting
    // thread alone.
    KstlListRemove(&entry->SingleEntry);
    KstlListRemove(&entry->MasterEntry);
  }
  void Free(PMY_EVENT_LIST_ENTRY entry) { KsoFreeMemory(owner_, entry); }

private:
  void Drop(PMY_EVENT_LIST_ENTRY entry) {
    {
      // The inner scope gives the mutex back before the entry is freed.
      Locked lock(&entry->pSingleEvent->mutex);
      UnlinkLocked(entry);
    }
    Free(entry);
  }

  IKstl *owner_;
  bool ready_ = false;
  KSO_EVENT_HANDLE private_{};
  LIST_ENTRY entries_{};
};

} // namespace

// ---- time helpers ----------------------------------------------------------

timespec KstlDeadlineAfter(const timespec &from, INT64 micros) {
  if (micros <= 0) {
    return from;
  }
  // Splits micros into whole seconds and a rest, then carries once. From 10 s + 900000000 ns,
  // 1250000 micros gives 11 s + 1150000000 ns, which becomes 12 s + 150000000 ns. One carry is
  // enough, as both nanosecond parts are below one second.
  timespec t = from;
  t.tv_sec += static_cast<time_t>(micros / 1000000);
  t.tv_nsec += static_cast<long>(micros % 1000000) * 1000;
  if (t.tv_nsec >= 1000000000L) {
    t.tv_nsec -= 1000000000L;
    ++t.tv_sec;
  }
  return t;
}

timespec KstlDeadlineFromNow(INT64 micros) {
  timespec now{};
  // Has to be the clock that KstlInitMonotonicCondition gives the conditions, or
  // pthread_cond_timedwait would compare instants of two different clocks.
  clock_gettime(CLOCK_MONOTONIC, &now);
  return KstlDeadlineAfter(now, micros);
}

int KstlInitMonotonicCondition(pthread_cond_t *condition) {
  pthread_condattr_t attr;
  int rc = pthread_condattr_init(&attr);
  if (rc != 0) {
    return rc;
  }
  // By default a condition measures deadlines on CLOCK_REALTIME, where setting the system time
  // would stretch or cut a running wait. The attribute object can be destroyed afterwards, because
  // the condition does not depend on it.
  rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  if (rc == 0) {
    rc = pthread_cond_init(condition, &attr);
  }
  pthread_condattr_destroy(&attr);
  return rc;
}

// ---- events ------------------------------------------------------------------

KSSTATUS KsoAllocEvent(IKstl *This, KSO_EVENT_TYPE EventType, HANDLE *pHandle) {
  KstlObjInfo *obj = KstlCheckedInstance(This);
  if (obj == nullptr || pHandle == nullptr || EventType >= 2) {
    return KSTL_STATUS(KSSTATUS_INVALID_PARAMETER);
  }
  *pHandle = nullptr;
  auto *ev = static_cast<PKSO_EVENT_HANDLE>(std::calloc(1, sizeof(KSO_EVENT_HANDLE)));
  if (ev == nullptr) {
    return KSTL_STATUS(KSSTATUS_UNSUCCESSFUL);
  }
  // The counter and *pHandle change only after this succeeds, so a failed allocation leaves a NULL
  // handle and an unchanged EventInUse.
  if (!InitEvent(ev, EventType)) {
    std::free(ev);
    return KSTL_STATUS(KSSTATUS_UNSUCCESSFUL);
  }
  KstlCounterUp(&obj->EventInUse);
  *pHandle = ev;
  return 0;
}

KSSTATUS KsoDestroyEvent(IKstl *This, HANDLE Handle) {
  KstlObjInfo *obj = KstlCheckedInstance(This);
  PKSO_EVENT_HANDLE ev = Event(Handle);
  if (obj == nullptr || ev == nullptr) {
    return KSTL_STATUS(KSSTATUS_INVALID_HANDLE);
  }
  // Destroying a mutex or condition that is held or waited on is undefined,
  // so the event's own bookkeeping decides.
  if (pthread_mutex_trylock(&ev->mutex) != 0) {
    return KSTL_STATUS(KSSTATUS_BUSY);
  }
  // The trylock alone is not enough: a thread blocked in a condition wait has given the mutex up.
  // Such waiters show in waitCount, or in multiWaitList for multiple waits.
  bool busy = ev->waitCount > 0 || !KstlListIsEmpty(&ev->multiWaitList);
  pthread_mutex_unlock(&ev->mutex);
  if (busy) {
    return KSTL_STATUS(KSSTATUS_BUSY);
  }
  pthread_cond_destroy(&ev->condition);
  pthread_mutex_destroy(&ev->mutex);
  KstlCounterDown(&obj->EventInUse);
  FreeRecord(ev);
  return 0;
}

// Wakes waiters only on the change from 0 to 1; signalling a set event just reports TRUE. Single
// waiters sleep on the event's own condition, multiple waiters on their private event's. For a
// synchronisation event several threads may wake, and the first to test the state under the mutex
// clears it while the rest sleep on.
KSSTATUS KsoSignalEvent(IKstl *, HANDLE Handle, PBOOLEAN pPrevState) {
  PKSO_EVENT_HANDLE ev = Event(Handle);
  if (ev == nullptr) {
    return KSTL_STATUS(KSSTATUS_INVALID_HANDLE);
  }
  UINT32 previous;
  {
    Locked lock(&ev->mutex);
    previous = StateOf(ev);
    if (previous == 0) {
      SetState(ev, 1);
      if (ev->type == KsoNotificationEvent) {
        pthread_cond_broadcast(&ev->condition);
      } else {
        pthread_cond_signal(&ev->condition);
      }
      for (PLIST_ENTRY e = ev->multiWaitList.Flink; e != &ev->multiWaitList; e = e->Flink) {
        PKSO_EVENT_HANDLE waiter = EntryOfSingle(e)->pMasterEvent;
        // Taken while the event's mutex is held, which also keeps the list and the waiter's
        // private event alive during the walk.
        Locked inner(&waiter->mutex);
        if (StateOf(waiter) == 0) {
          SetState(waiter, 1);
          pthread_cond_signal(&waiter->condition);
        }
      }
    }
  }
  if (pPrevState != nullptr) {
    *pPrevState = previous != 0 ? TRUE : FALSE;
  }
  return 0;
}

KSSTATUS KsoResetEvent(IKstl *, HANDLE Handle, PBOOLEAN pPrevState) {
  PKSO_EVENT_HANDLE ev = Event(Handle);
  if (ev == nullptr) {
    return KSTL_STATUS(KSSTATUS_INVALID_HANDLE);
  }
  // One exchange both clears the state and fetches the old value, so no signal can slip in
  // between. Nobody needs waking, since a clear state satisfies no wait. A waiter that was woken
  // but has not yet tested the state finds 0 and sleeps again.
  UINT32 previous = __atomic_exchange_n(&ev->state, 0, __ATOMIC_ACQ_REL);
  if (pPrevState != nullptr) {
    *pPrevState = previous != 0 ? TRUE : FALSE;
  }
  return 0;
}

KSSTATUS KsoWaitForSingleEvent(IKstl *, HANDLE Handle, INT64 Timeout) {
  PKSO_EVENT_HANDLE ev = Event(Handle);
  if (ev == nullptr) {
    return KSTL_STATUS(KSSTATUS_INVALID_HANDLE);
  }
  // Declared before the waiter so that it is destroyed after it: the thread's old cancellation
  // type comes back once the mutex is released and the count lowered.
  KstlDeferredCancellation deferred;
  const bool unlimited = Timeout == -1;
  const timespec deadline = unlimited ? timespec{} : KstlDeadlineFromNow(Timeout);
  int rc;
  {
    SingleWaiter waiter(ev);
    rc = WaitForState(&ev->condition, &ev->mutex, &ev->state, unlimited, deadline);
    // Clears the state under the same hold of the mutex that found it set, so two waiters cannot
    // both take one signal. A notification event stays set until it is reset.
    if (rc == 0 && ev->type == KsoSynchronizationEvent) {
      SetState(ev, 0);
    }
  }
  if (rc == 0) {
    return 0;
  }
  if (rc == ETIMEDOUT) {
    // Not built: a time-out is an answer, not a failure to report.
    return KSSTATUS_WAIT_TIMEOUT_WORD;
  }
  // A bare 1 would read as success, or as index 1 of a multiple wait.
  return KSTL_STATUS(KSSTATUS_UNSUCCESSFUL);
}

// A first pass takes events that are already set and registers an entry for each clear one; the
// loop then sleeps on the private event and rescans the remaining entries after each wake-up. A
// wait on all collects events one by one, not at a single instant. With three events of which only
// the second is set, two entries remain, each goes when its event is found set, and an empty list
// ends the wait with 0.
KSSTATUS KsoWaitForMultipleEvents(IKstl *This, UINT32 Count, HANDLE *Handles, BOOLEAN bWaitAll,
                                  INT64 Timeout) {
  if (Count == 0 || Handles == nullptr) {
    return KSTL_STATUS(KSSTATUS_INVALID_PARAMETER);
  }
  if (Count == 1) {
    return KsoWaitForSingleEvent(This, Handles[0], Timeout);
  }
  KstlDeferredCancellation deferred;
  const bool unlimited = Timeout == -1;
  // One deadline for the whole wait: wake-ups that satisfy nothing must not
  // restart the time-out.
  const timespec deadline = unlimited ? timespec{} : KstlDeadlineFromNow(Timeout);
  const bool waitAll = bWaitAll != FALSE;

  // Declared outside the loops, so an early return first releases the event mutex held in the
  // inner scope and then lets this destructor take the mutexes it needs to unlink.
  MultipleWait wait(This);
  if (!wait.Ready()) {
    return KSTL_STATUS(KSSTATUS_UNSUCCESSFUL);
  }

  // First pass: take what is signalled, register for the rest.
  bool everySignalled = true;
  for (UINT32 i = 0; i < Count; ++i) {
    PKSO_EVENT_HANDLE ev = Event(Handles[i]);
    // Handles are checked as the pass reaches them. A wait for any event that finds an earlier one
    // set returns before looking at a bad later handle.
    if (ev == nullptr) {
      return KSTL_STATUS(KSSTATUS_INVALID_HANDLE);
    }
    Locked lock(&ev->mutex);
    // Test and registration share one hold of the mutex. A signal either comes before and is seen
    // here, or comes after and finds the entry; otherwise it could fall between the two and be
    // missed.
    if (StateOf(ev) != 0) {
      if (ev->type == KsoSynchronizationEvent) {
        SetState(ev, 0);
      }
      if (!waitAll) {
        return i;
      }
      continue;
    }
    everySignalled = false;
    if (Timeout != 0 && !wait.Add(ev)) {
      return KSTL_STATUS(KSSTATUS_INSUFFICIENT_RESOURCES);
    }
  }
  // A poll registers nothing, so the list is empty even when events were clear; everySignalled
  // carries the answer instead. A satisfied wait for any event has already returned from the pass.
  if (Timeout == 0) {
    return waitAll && everySignalled ? 0 : KSTL_STATUS(KSSTATUS_UNSUCCESSFUL);
  }
  // Only a wait on all gets here with an empty list: a wait for any event has either returned an
  // index or made an entry for each handle.
  if (wait.Empty()) {
    return 0;
  }

  KSO_EVENT_HANDLE *priv = wait.Private();
  for (;;) {
    int rc;
    {
      Locked lock(&priv->mutex);
      rc = WaitForState(&priv->condition, &priv->mutex, &priv->state, unlimited, deadline);
      // Cleared before the scan, not after it. An event signalled during the scan, behind the
      // position already tested, sets the private state again and the next round finds it;
      // clearing afterwards would lose that wake-up.
      SetState(priv, 0);
    }
    // A time-out goes on to the scan, so an event set right at the deadline still satisfies the
    // wait.
    if (rc != 0 && rc != ETIMEDOUT) {
      return KSTL_STATUS(KSSTATUS_UNSUCCESSFUL);
    }

    // Each event is tested and cleared under its own mutex (the private one
    // is not held), so a synchronisation event goes to exactly one waiter.
    // A wait for any event takes only the first signalled one and leaves
    // the others signalled for the next wait.
    INT64 taken = -1;
    PLIST_ENTRY head = wait.Entries();
    for (PLIST_ENTRY e = head->Flink; e != head;) {
      // Saved first, because a consumed entry is unlinked and freed before the loop moves on.
      PLIST_ENTRY next = e->Flink;
      PMY_EVENT_LIST_ENTRY entry = EntryOfMaster(e);
      PKSO_EVENT_HANDLE ev = entry->pSingleEvent;
      bool consumed = false;
      {
        Locked lock(&ev->mutex);
        if (StateOf(ev) != 0) {
          if (ev->type == KsoSynchronizationEvent) {
            SetState(ev, 0);
          }
          MultipleWait::UnlinkLocked(entry);
          consumed = true;
        }
      }
      if (consumed) {
        wait.Free(entry);
        if (!waitAll) {
          // Turns the event back into the caller's index. Only the pointer is compared, as the
          // event's mutex is no longer held. When a handle appears twice the lower index is
          // reported: for A, B, A an entry of A gives 0.
          for (UINT32 i = 0; i < Count; ++i) {
            if (Handles[i] == ev) {
              taken = i;
              break;
            }
          }
          break;
        }
      }
      e = next;
    }

    if (waitAll ? wait.Empty() : taken >= 0) {
      return waitAll ? 0 : static_cast<KSSTATUS>(taken);
    }
    if (rc == ETIMEDOUT) {
      return KSTL_STATUS(KSTL_CODE_TIMEOUT);
    }
  }
}

// ---- recursive mutexes -------------------------------------------------------

KSSTATUS KsoAllocMutex(IKstl *This, UINT32, HANDLE *pHandle) {
  KstlObjInfo *obj = KstlCheckedInstance(This);
  if (obj == nullptr || pHandle == nullptr) {
    return KSTL_STATUS(KSSTATUS_INVALID_PARAMETER);
  }
  *pHandle = nullptr;
  auto *mx = static_cast<PKSO_MUTEX_HANDLE>(std::calloc(1, sizeof(KSO_MUTEX_HANDLE)));
  if (mx == nullptr) {
    return KSTL_STATUS(KSSTATUS_UNSUCCESSFUL);
  }
  // The calloc leaves depth and owner at 0, the state of a mutex nobody holds.
  InitHead(mx, KSO_MUTEX_SIGNATURE);
  pthread_mutexattr_t attr;
  int rc = pthread_mutexattr_init(&attr);
  if (rc == 0) {
    rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (rc == 0) {
      rc = pthread_mutex_init(&mx->mutex, &attr);
    }
    // Destroyed on success and failure alike; an initialised mutex does not depend on its
    // attributes.
    pthread_mutexattr_destroy(&attr);
  }
  if (rc != 0) {
    std::free(mx);
    return KSTL_STATUS(KSSTATUS_UNSUCCESSFUL);
  }
  KstlCounterUp(&obj->MutexInUse);
  *pHandle = mx;
  return 0;
}

KSSTATUS KsoAcquireMutex(IKstl *, HANDLE Handle) {
  PKSO_MUTEX_HANDLE mx = Mutex(Handle);
  if (mx == nullptr) {
    return KSTL_STATUS(KSSTATUS_INVALID_HANDLE);
  }
  if (pthread_mutex_lock(&mx->mutex) != 0) {
    // Only a recursion count at its limit gets here.
    return KSTL_STATUS(KSSTATUS_UNSUCCESSFUL);
  }
  // Owner and depth are written after the lock, so they change only in the hands of the holder.
  // Each nested acquire stores the same owner and raises depth by one.
  __atomic_store_n(&mx->owner, pthread_self(), __ATOMIC_RELAXED);
  __atomic_add_fetch(&mx->depth, 1, __ATOMIC_RELAXED);
  return 0;
}

KSSTATUS KsoReleaseMutex(IKstl *, HANDLE Handle) {
  PKSO_MUTEX_HANDLE mx = Mutex(Handle);
  if (mx == nullptr) {
    return KSTL_STATUS(KSSTATUS_INVALID_HANDLE);
  }
  // Only the owner touches the count; a release by another thread changes
  // nothing, as the unlock itself would refuse it.
  if (__atomic_load_n(&mx->owner, __ATOMIC_RELAXED) == pthread_self() &&
      __atomic_load_n(&mx->depth, __ATOMIC_RELAXED) > 0) {
    // The owner is cleared before the unlock. Done after it, the store could wipe out the owner
    // just written by the next thread. After two acquires the first release leaves depth at 1 and
    // the owner in place; the second brings it to 0 and clears the owner.
    if (__atomic_sub_fetch(&mx->depth, 1, __ATOMIC_RELAXED) == 0) {
      __atomic_store_n(&mx->owner, pthread_t{}, __ATOMIC_RELAXED);
    }
    pthread_mutex_unlock(&mx->mutex);
  }
  return 0;
}

KSSTATUS KsoDestroyMutex(IKstl *This, HANDLE Handle) {
  KstlObjInfo *obj = KstlCheckedInstance(This);
  PKSO_MUTEX_HANDLE mx = Mutex(Handle);
  if (obj == nullptr || mx == nullptr) {
    return KSTL_STATUS(KSSTATUS_INVALID_HANDLE);
  }
  if (pthread_mutex_trylock(&mx->mutex) != 0) {
    return KSTL_STATUS(KSSTATUS_BUSY);
  }
  // The trylock succeeds for the owner too; its earlier holds still count.
  bool heldByCaller = __atomic_load_n(&mx->depth, __ATOMIC_RELAXED) > 0;
  pthread_mutex_unlock(&mx->mutex);
  if (heldByCaller) {
    return KSTL_STATUS(KSSTATUS_BUSY);
  }
  pthread_mutex_destroy(&mx->mutex);
  KstlCounterDown(&obj->MutexInUse);
  FreeRecord(mx);
  return 0;
}

// ---- spin locks ----------------------------------------------------------------

KSSTATUS KsoAllocSpinLock(IKstl *This, HANDLE *pHandle) {
  KstlObjInfo *obj = KstlCheckedInstance(This);
  if (obj == nullptr || pHandle == nullptr) {
    return KSTL_STATUS(KSSTATUS_INVALID_PARAMETER);
  }
  *pHandle = nullptr;
  auto *sl = static_cast<PKSO_SPINLOCK_HANDLE>(std::calloc(1, sizeof(KSO_SPINLOCK_HANDLE)));
  if (sl == nullptr) {
    return KSTL_STATUS(KSSTATUS_UNSUCCESSFUL);
  }
  InitHead(sl, KSO_SPINLOCK_SIGNATURE);
  if (pthread_mutex_init(&sl->mutex, nullptr) != 0) {
    std::free(sl);
    return KSTL_STATUS(KSSTATUS_UNSUCCESSFUL);
  }
  KstlCounterUp(&obj->SpinLockInUse);
  *pHandle = sl;
  return 0;
}

KSSTATUS KsoAcquireSpinLock(IKstl *, HANDLE Handle, PKSSPIN_STATE pPrevState) {
  PKSO_SPINLOCK_HANDLE sl = SpinLock(Handle);
  if (sl == nullptr) {
    return KSTL_STATUS(KSSTATUS_INVALID_HANDLE);
  }
  if (pPrevState == nullptr) {
    return KSTL_STATUS(KSSTATUS_INVALID_PARAMETER);
  }
  int old = PTHREAD_CANCEL_DEFERRED;
  // Switched before the lock is taken, so an asynchronous cancellation cannot end the thread while
  // it holds the mutex. The old type is stored before the lock too, so *pPrevState is not
  // protected by it and should belong to the calling thread.
  pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &old);
  *pPrevState = static_cast<KSSPIN_STATE>(old);
  pthread_mutex_lock(&sl->mutex);
  return 0;
}

KSSTATUS KsoReleaseSpinLock(IKstl *, HANDLE Handle, KSSPIN_STATE prevState) {
  PKSO_SPINLOCK_HANDLE sl = SpinLock(Handle);
  if (sl == nullptr) {
    return KSTL_STATUS(KSSTATUS_INVALID_HANDLE);
  }
  // The reverse order of the acquire: the cancellation type goes back only once the mutex is free.
  // Pass the value that the matching acquire stored.
  pthread_mutex_unlock(&sl->mutex);
  pthread_setcanceltype(static_cast<int>(prevState), nullptr);
  return 0;
}

KSSTATUS KsoDestroySpinLock(IKstl *This, HANDLE Handle) {
  KstlObjInfo *obj = KstlCheckedInstance(This);
  PKSO_SPINLOCK_HANDLE sl = SpinLock(Handle);
  if (obj == nullptr || sl == nullptr) {
    return KSTL_STATUS(KSSTATUS_INVALID_HANDLE);
  }
  // The mutex is not recursive, so this also fails when the caller itself holds the lock. No
  // separate holder count is needed, unlike in KsoDestroyMutex.
  if (pthread_mutex_trylock(&sl->mutex) != 0) {
    return KSTL_STATUS(KSSTATUS_BUSY);
  }
  pthread_mutex_unlock(&sl->mutex);
  pthread_mutex_destroy(&sl->mutex);
  KstlCounterDown(&obj->SpinLockInUse);
  FreeRecord(sl);
  return 0;
}

// ---- read-write locks ------------------------------------------------------------

KSSTATUS KsoAllocReadWriteLock(IKstl *This, HANDLE *pHandle) {
  KstlObjInfo *obj = KstlCheckedInstance(This);
  if (obj == nullptr || pHandle == nullptr) {
    return KSTL_STATUS(KSSTATUS_INVALID_PARAMETER);
  }
  *pHandle = nullptr;
  auto *rw = static_cast<PKSO_LOCK_HANDLE>(std::calloc(1, sizeof(KSO_LOCK_HANDLE)));
  if (rw == nullptr) {
    return KSTL_STATUS(KSSTATUS_UNSUCCESSFUL);
  }
  InitHead(rw, KSO_LOCK_SIGNATURE);
  pthread_rwlockattr_t attr;
  int rc = pthread_rwlockattr_init(&attr);
  if (rc == 0) {
    // In glibc the plain writer-preferring kind still lets readers pass waiting writers; the
    // non-recursive kind is the one that holds new readers back. The price is that a thread that
    // reads and asks to read again can deadlock behind a waiting writer.
    rc = pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    if (rc == 0) {
      rc = pthread_rwlock_init(&rw->lock, &attr);
    }
    pthread_rwlockattr_destroy(&attr);
  }
  if (rc != 0) {
    std::free(rw);
    return KSTL_STATUS(KSSTATUS_UNSUCCESSFUL);
  }
  KstlCounterUp(&obj->LockInUse);
  *pHandle = rw;
  return 0;
}

namespace {

// Common body of both acquires. A try on a busy lock and a blocking call that fails give the same
// status, and neither touches the count.
KSSTATUS AcquireRw(HANDLE Handle, BOOLEAN bWait, bool exclusive) {
  PKSO_LOCK_HANDLE rw = RwLock(Handle);
  if (rw == nullptr) {
    return KSTL_STATUS(KSSTATUS_INVALID_HANDLE);
  }
  int rc;
  if (exclusive) {
    rc = bWait ? pthread_rwlock_wrlock(&rw->lock) : pthread_rwlock_trywrlock(&rw->lock);
  } else {
    rc = bWait ? pthread_rwlock_rdlock(&rw->lock) : pthread_rwlock_tryrdlock(&rw->lock);
  }
  if (rc != 0) {
    return KSTL_STATUS(KSSTATUS_LOCK_NOT_ACQUIRED);
  }
  // Counted once the lock is held: three readers give 3, a writer gives 1. KsoReleaseReadWriteLock
  // relies on this to tell an unheld lock from a held one.
  __atomic_add_fetch(&rw->holders, 1, __ATOMIC_ACQ_REL);
  __atomic_store_n(&rw->threadId, pthread_self(), __ATOMIC_RELAXED);
  return 0;
}

} // namespace

KSSTATUS KsoAcquireLockForReadAccess(IKstl *, HANDLE Handle, BOOLEAN bWait) {
  return AcquireRw(Handle, bWait, false);
}

KSSTATUS KsoAcquireLockForWriteAccess(IKstl *, HANDLE Handle, BOOLEAN bWait) {
  return AcquireRw(Handle, bWait, true);
}

KSSTATUS KsoReleaseReadWriteLock(IKstl *, HANDLE Handle) {
  PKSO_LOCK_HANDLE rw = RwLock(Handle);
  if (rw == nullptr) {
    return KSTL_STATUS(KSSTATUS_INVALID_HANDLE);
  }
  // Held by nobody: a success value that says nothing was released.
  UINT32 holders = __atomic_load_n(&rw->holders, __ATOMIC_ACQUIRE);
  // The compare-and-exchange lowers the count only from the value just tested, and a failed try
  // reloads holders and tests again. With one hold and two racing releases, one takes 1 to 0 and
  // unlocks; the other then sees 0 and returns 1 without touching the lock, so the count cannot
  // wrap below 0.
  do {
    if (holders == 0) {
      return 1;
    }
  } while (!__atomic_compare_exchange_n(&rw->holders, &holders, holders - 1, false,
                                        __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE));
  pthread_rwlock_unlock(&rw->lock);
  return 0;
}

KSSTATUS KsoDestroyReadWriteLock(IKstl *This, HANDLE Handle) {
  KstlObjInfo *obj = KstlCheckedInstance(This);
  PKSO_LOCK_HANDLE rw = RwLock(Handle);
  if (obj == nullptr || rw == nullptr) {
    return KSTL_STATUS(KSSTATUS_INVALID_HANDLE);
  }
  // Gives the answer while the lock is counted as held. The trywrlock below also covers a release
  // that has lowered the count but not yet unlocked.
  if (__atomic_load_n(&rw->holders, __ATOMIC_ACQUIRE) > 0) {
    return KSTL_STATUS(KSSTATUS_BUSY);
  }
  // Also refused in the moment between a lock and its count.
  if (pthread_rwlock_trywrlock(&rw->lock) != 0) {
    return KSTL_STATUS(KSSTATUS_BUSY);
  }
  pthread_rwlock_unlock(&rw->lock);
  pthread_rwlock_destroy(&rw->lock);
  KstlCounterDown(&obj->LockInUse);
  FreeRecord(rw);
  return 0;
}

// ---- interlocked operations and the interrupt level ----------------------------

UINT32 KsoInterlockedIncrement(IKstl *, PUINT32 pValue) {
  // Wraps modulo 2^32: 0xFFFFFFFF becomes 0, and KsoInterlockedDecrement takes 0 to 0xFFFFFFFF.
  // The returned value comes from the same atomic step, so when several threads count down to 0,
  // the one that reaches it can tell from its own result.
  return __atomic_add_fetch(pValue, 1, __ATOMIC_SEQ_CST);
}

UINT32 KsoInterlockedDecrement(IKstl *, PUINT32 pValue) {
  return __atomic_sub_fetch(pValue, 1, __ATOMIC_SEQ_CST);
}

UINT32 KsoInterlockedExchange(IKstl *, PUINT32 pTarget, UINT32 Value) {
  return __atomic_exchange_n(pTarget, Value, __ATOMIC_SEQ_CST);
}

// A constant: holding a spin lock does not change it, so it cannot be used to tell whether one is
// held.
IRQ_LEVEL KsoGetCurrentIrql(IKstl *) {
  return 0;
}
