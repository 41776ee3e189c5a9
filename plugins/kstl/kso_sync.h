// Synchronisation of IKstl: events with single and multiple waits,
// recursive mutexes, spin locks, writer-preferring read-write locks and the
// 32-bit interlocked operations.
//
// Every object is an opaque HANDLE pointing to a heap record that starts
// with the common head {Link, Link2, Signature}. Each operation checks the
// signature first: a NULL handle or a wrong signature gives facility 2033
// code 3 (0xC7F10003). Statuses are built with KsStatusBuild_log, severity 3,
// facility 2033, except the single-event wait's time-out 0xC7F1000A.
//
// Threading: every operation may be called from any thread. Lock order: an
// event's mutex, then a multiple waiter's private mutex; a waiter never holds
// its private mutex while it takes an event's mutex.
//
// Waits (single, multiple, thread exit) switch the calling thread to deferred
// cancellation and are cancellation points. A cancelled wait undoes what a
// finished one would: it releases the mutex it held, lowers the event's
// waiter count, unlinks and frees its wait entries. Deadlines are measured
// on CLOCK_MONOTONIC from one instant taken when the wait starts; a Timeout
// of -1 waits without limit, and any other negative Timeout is a deadline
// that has already passed.
#pragma once

#include "kstl_internal.h"

#include <ctime>

// ---- records -------------------------------------------------------------

// 'EVNT'
typedef struct _KSO_EVENT_HANDLE_ {
  LIST_ENTRY Link; // points to itself, never on a list
  LIST_ENTRY Link2;
  UINT32 Signature;
  UINT32 type;     // KSO_EVENT_TYPE
  UINT32 state;    // 0 clear, 1 signalled; atomic (reset runs without the mutex)
  INT32 waitCount; // single waiters inside the wait; under `mutex`
  pthread_mutex_t mutex;
  pthread_cond_t condition; // on CLOCK_MONOTONIC
  LIST_ENTRY multiWaitList; // MY_EVENT_LIST_ENTRY.SingleEntry; under `mutex`
} KSO_EVENT_HANDLE, *PKSO_EVENT_HANDLE;

// One entry per event of a multiple wait that has to wait; tracked paged
// memory of the waiter's IKstl.
typedef struct _MY_EVENT_LIST_ENTRY_ {
  LIST_ENTRY MasterEntry; // on the waiter's private list
  LIST_ENTRY SingleEntry; // on the event's multiWaitList
  PKSO_EVENT_HANDLE pMasterEvent;
  PKSO_EVENT_HANDLE pSingleEvent;
} MY_EVENT_LIST_ENTRY, *PMY_EVENT_LIST_ENTRY;

// 'MUTX': a recursive mutex. `owner` and `depth` let a destroy tell whether
// the caller itself holds it (a recursive trylock by the owner succeeds).
typedef struct _KSO_MUTEX_HANDLE_ {
  LIST_ENTRY Link;
  LIST_ENTRY Link2;
  UINT32 Signature;
  pthread_mutex_t mutex;
  pthread_t owner; // atomic; 0 while nobody holds it
  UINT32 depth;    // atomic; acquisitions of the owner not yet released
} KSO_MUTEX_HANDLE, *PKSO_MUTEX_HANDLE;

// 'SPIN': an ordinary, non-recursive mutex.
typedef struct _KSO_SPINLOCK_HANDLE_ {
  LIST_ENTRY Link;
  LIST_ENTRY Link2;
  UINT32 Signature;
  pthread_mutex_t mutex;
} KSO_SPINLOCK_HANDLE, *PKSO_SPINLOCK_HANDLE;

// 'LOCK': a writer-preferring, non-recursive read-write lock. `holders`
// counts readers plus the writer: raised after each acquire, lowered before
// each release.
typedef struct _KSO_LOCK_HANDLE_ {
  LIST_ENTRY Link;
  LIST_ENTRY Link2;
  UINT32 Signature;
  pthread_t threadId; // atomic; the thread that last acquired it, never read
  pthread_rwlock_t lock;
  UINT32 holders; // atomic
} KSO_LOCK_HANDLE, *PKSO_LOCK_HANDLE;

inline constexpr UINT32 KSO_EVENT_SIGNATURE = KstlSignature('E', 'V', 'N', 'T');
inline constexpr UINT32 KSO_MUTEX_SIGNATURE = KstlSignature('M', 'U', 'T', 'X');
inline constexpr UINT32 KSO_SPINLOCK_SIGNATURE = KstlSignature('S', 'P', 'I', 'N');
inline constexpr UINT32 KSO_LOCK_SIGNATURE = KstlSignature('L', 'O', 'C', 'K');

// Code 10 of facility 2033: a wait ran out of time.
inline constexpr UINT32 KSTL_CODE_TIMEOUT = 10;

// ---- helpers shared with the thread, timer and work-item units -----------

// The instance record of `This` when it is a live IKstl ('KSTL'), else NULL.
inline KstlObjInfo *KstlCheckedInstance(IKstl *This) {
  KstlObjInfo *obj = KstlInstance(This);
  return obj != nullptr && obj->Signature == KSTL_SIGNATURE ? obj : nullptr;
}

// The record behind a handle whose UINT32 signature sits at `offset`, or NULL.
template <class Record>
inline Record *KstlCheckedRecord(HANDLE h, size_t offset, UINT32 signature) {
  if (h == nullptr) {
    return nullptr;
  }
  UINT32 found = 0;
  __builtin_memcpy(&found, static_cast<const char *>(h) + offset, sizeof found);
  return found == signature ? static_cast<Record *>(h) : nullptr;
}

inline void KstlCounterUp(UINT32 *counter) {
  __atomic_add_fetch(counter, 1, __ATOMIC_RELAXED);
}
inline void KstlCounterDown(UINT32 *counter) {
  __atomic_sub_fetch(counter, 1, __ATOMIC_RELAXED);
}

// The absolute CLOCK_MONOTONIC instant `micros` microseconds after `from`;
// a negative `micros` gives `from` itself. Never overflows.
timespec KstlDeadlineAfter(const timespec &from, INT64 micros);
// The same, from now.
timespec KstlDeadlineFromNow(INT64 micros);

// Initialises a condition that waits on CLOCK_MONOTONIC. Returns 0 or errno.
int KstlInitMonotonicCondition(pthread_cond_t *condition);

// Keeps the thread in deferred cancellation for its scope and then gives the
// old type back, also when a cancellation unwinds through it.
class KstlDeferredCancellation {
public:
  KstlDeferredCancellation() { pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &old_); }
  ~KstlDeferredCancellation() { pthread_setcanceltype(old_, nullptr); }
  KstlDeferredCancellation(const KstlDeferredCancellation &) = delete;
  KstlDeferredCancellation &operator=(const KstlDeferredCancellation &) = delete;

private:
  int old_ = PTHREAD_CANCEL_DEFERRED;
};

// ---- the operations (slots 57 to 79; declared in kstl_internal.h) -----------
//
// Allocation (`KsoAllocEvent`, `KsoAllocMutex`, `KsoAllocSpinLock`,
// `KsoAllocReadWriteLock`): 0 and a new handle in *pHandle, charged to the
// instance's EventInUse, MutexInUse, SpinLockInUse or LockInUse counter;
// code 4 when `This` is not an IKstl, pHandle is NULL or (events) the type is
// 2 or more; code 1 when the heap or the threads library has nothing left
// (*pHandle is then NULL). The mutex level is ignored.
//
// Destroy (`KsoDestroy...`): 0 and the record freed; code 3 when `This` is
// not an IKstl or the handle is bad; code 0x1003 while the object is in use
// (a mutex, spin lock or read-write lock held by anyone, the caller
// included; an event with a waiter or a multiple wait registered on it).
// The counter of `This` falls, whichever instance allocated the object.
//
// Events: `KsoSignalEvent` and `KsoResetEvent` answer 0 (code 3 for a bad
// handle) and give the previous state through pPrevState when it is not
// NULL. A signal wakes every single waiter of a notification event, one of
// a synchronisation event, and every multiple waiter registered on it.
// `KsoWaitForSingleEvent` answers 0 when the event was found signalled
// (a synchronisation event is cleared by it), 0xC7F1000A (not built) at
// the deadline, code 3 for a bad handle and code 1 when the wait itself
// fails. `KsoWaitForMultipleEvents` answers, for a wait on all, 0 once each
// event has been found signalled and, for a wait on any, the index of the
// one event it took (later signalled events stay signalled); code 4 for
// Count 0 or no array, code 3 for a bad handle, code 5 when no wait entry
// can be allocated from `This`, code 1 for a poll (Timeout 0) that is not
// satisfied or a failed wait, code 10 at the deadline. Count 1 is the single
// wait. Synchronisation events found signalled by a wait on all that then
// fails stay consumed.
//
// Mutexes: `KsoAcquireMutex` and `KsoReleaseMutex` answer 0 or code 3; the
// owner may acquire again and must release as often. A release by a thread
// that does not hold the mutex changes nothing. Spin locks:
// `KsoAcquireSpinLock` (code 4 for a NULL pPrevState) switches the thread to
// deferred cancellation, saves its old type in *pPrevState, then locks;
// `KsoReleaseSpinLock` unlocks and restores `prevState`. Not recursive.
// Read-write locks: `KsoAcquireLockForReadAccess` and
// `KsoAcquireLockForWriteAccess` wait (bWait TRUE) or only try; code
// 0x1002 when the lock was not acquired. A waiting writer blocks new
// readers; not recursive. `KsoReleaseReadWriteLock` answers 1 (a success)
// when nobody holds the lock, else releases the caller's hold and answers 0.
//
// `KsoInterlockedIncrement`, `KsoInterlockedDecrement` (new value) and
// `KsoInterlockedExchange` (old value) are single atomic operations on the
// caller's UINT32 (never NULL). `KsoGetCurrentIrql` answers 0.
