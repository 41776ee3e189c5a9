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

// The slots 57 to 79 are declared in kstl_internal.h.
