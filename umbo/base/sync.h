// Synchronisation: mutexes and counting semaphores behind opaque handles,
// notify lists on which a thread parks until another hands it a status, a
// read-write lock built on notify lists, and 32-bit atomic counters.
//
// Threading: every operation may be called from any thread. Destroying a
// mutex or semaphore that a thread still uses is not allowed. Time-outs are
// in milliseconds, taken as 32 bits; F_WAITFOREVER waits without end.
#ifndef UMBO_BASE_SYNC_H
#define UMBO_BASE_SYNC_H

#include "umbo/base/base.h"

#include <ctime>

struct F_MUTEX_REC;
struct F_SEM_REC;
struct F_RWLOCK_REC;

// A POSIX mutex with default attributes (not recursive).
typedef F_MUTEX_REC *F_MUTEX;
// A counting semaphore (mutex, condition variable and count), count 0 at
// creation; signals given before anybody waits stay in the count.
typedef F_SEM_REC *F_SEM;
// A read-write lock: free, held by any number of shared holders, or held
// exclusively by one thread.
typedef F_RWLOCK_REC *F_RWLOCK;

#define F_MUTEX_NULL nullptr
#define F_SEM_NULL nullptr
#define F_RWLOCK_NULL nullptr

inline constexpr TKUINT F_WAITFOREVER = 0xFFFFFFFF;

// ---------------------------------------------------------------------------
// Mutexes
// ---------------------------------------------------------------------------

// Creates a mutex. TK_ERR_MEM when its memory cannot be had,
// TK_ERR_MUTEX_CREATE when it cannot be initialised; *phMutex is then null.
RCODE f_mutexCreate(F_MUTEX *phMutex);
// Destroys the mutex and sets the handle to null; null does nothing.
void f_mutexDestroy(F_MUTEX *phMutex);
// Blocks until the mutex is held. Reports nothing.
void f_mutexLock(F_MUTEX hMutex);
void f_mutexUnlock(F_MUTEX hMutex);
// Debugging aids; they check nothing.
void f_assertMutexLocked(F_MUTEX hMutex);
void f_assertMutexNotLocked(F_MUTEX hMutex);

// ---------------------------------------------------------------------------
// Semaphores
// ---------------------------------------------------------------------------

// Creates a semaphore with count 0. TK_ERR_MEM when its record cannot be
// allocated, TK_ERR_SEM_CREATE when its mutex or condition variable cannot
// be initialised; *phSem is then null.
RCODE f_semCreate(F_SEM *phSem);
// Destroys the semaphore and sets the handle to null; null does nothing.
void f_semDestroy(F_SEM *phSem);
// Adds one to the count and wakes one waiter.
void f_semSignal(F_SEM hSem);
// Takes one from the count, waiting while it is 0:
//   F_WAITFOREVER (the whole argument): waits for ever; a failed wait gives
//     TK_ERR_SEM_WAIT;
//   any other value: only its low 32 bits count; low bits 0xFFFFFFFF wait
//     for ever, others wait at most that many milliseconds (measured on the
//     monotonic clock, so setting the wall clock neither stretches nor
//     shortens the wait); a time-out or failed wait gives TK_ERR_TIMEOUT.
// A time-out of 0 takes a pending signal or fails at once.
RCODE f_semWait(F_SEM hSem, TKUINT uiTimeout);
// The current count, read without locking (a momentary value).
TKINT32 f_semGetSignalCount(F_SEM hSem);

// The deadline of a timed wait: the time now plus uiTimeoutMs, with every
// full second of nanoseconds carried into the seconds.
struct timespec f_semDeadline(const struct timespec &now, TKUINT32 uiTimeoutMs);

// ---------------------------------------------------------------------------
// Notify lists
// ---------------------------------------------------------------------------

// One waiter. The record lives on the waiting thread's stack for the length
// of its wait. A list is a pointer to its first item; new waiters go to the
// front, so a list runs from the newest to the oldest waiter.
struct F_NOTIFY_LIST_ITEM {
  F_NOTIFY_LIST_ITEM *pNext; // next (older) waiter
  TKUINT uiThreadId;         // the waiting thread
  RCODE *pRc;                // where the signaller stores the waiter's status
  void *pvData;              // the waiter's user data (pointer-sized)
  F_SEM hSem;                // the semaphore the waiter sleeps on
};

// Parks the calling thread on *ppWaiters until a signaller wakes it. Called
// with hMutex held (the mutex that guards the list); returns with it held
// again. hSem is the caller's semaphore, or null to have one made for this
// wait. pvData travels with the waiter for the signaller to read or fill.
// Returns the status the signaller stored (0 unless it stored another), the
// failure of making the semaphore (nothing is then queued), or the failure
// of the wait itself, in which case the waiter has been taken off the list.
RCODE f_notifyWait(F_MUTEX hMutex, F_SEM hSem, void *pvData, F_NOTIFY_LIST_ITEM **ppWaiters);
// Hands rc to every waiter of a list, from the first, and wakes each. The
// caller holds the list's mutex and afterwards sets the list head to null
// (or to the waiters it did not wake): a woken waiter's record may vanish at
// once.
void f_notifySignal(F_NOTIFY_LIST_ITEM *pWaiters, RCODE rc);

// ---------------------------------------------------------------------------
// Read-write locks
//
// Waiters queue on a notify list, newest first. A release wakes, from the
// newest waiter on, either that one exclusive waiter, or a run of shared
// waiters up to the first exclusive one; it grants them the lock before it
// wakes them, so a thread arriving in between cannot take it as well.
// Shared requests queue behind any waiter.
// ---------------------------------------------------------------------------

// TK_ERR_MEM or TK_ERR_MUTEX_CREATE on failure, *phLock then null.
RCODE f_rwlockCreate(F_RWLOCK *phLock);
// Destroys the lock and sets the handle to null; null does nothing.
void f_rwlockDestroy(F_RWLOCK *phLock);
// Takes the lock, waiting as long as needed. hSem is the caller's semaphore
// for the wait, or null to have one made. Returns 0, or the status of a
// failed wait (the lock is then not held).
RCODE f_rwlockAcquire(F_RWLOCK hLock, F_SEM hSem, bool bExclusive);
// Takes the lock only when it is available at once; TK_ERR_TIMEOUT if not.
RCODE f_rwlockTryAcquire(F_RWLOCK hLock, bool bExclusive);
// Turns the caller's shared hold into an exclusive one, waiting for the
// other holders to leave. TK_ERR_ILLEGAL_OP when the lock is not held
// shared; the status of a failed wait (the caller then holds nothing).
RCODE f_rwlockPromote(F_RWLOCK hLock, F_SEM hSem);
// Drops the caller's hold. TK_ERR_ILLEGAL_OP when the lock is free.
RCODE f_rwlockRelease(F_RWLOCK hLock);

// ---------------------------------------------------------------------------
// Atomics on a plain signed 32-bit location
// ---------------------------------------------------------------------------

// Returns the new value.
TKINT32 f_atomicInc(TKINT32 *piTarget);
// Returns the new value.
TKINT32 f_atomicDec(TKINT32 *piTarget);
// Stores iNewValue; returns the old value.
TKINT32 f_atomicExchange(TKINT32 *piTarget, TKINT32 iNewValue);

#endif // UMBO_BASE_SYNC_H
