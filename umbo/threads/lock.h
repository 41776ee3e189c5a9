// Lock objects: a shared/exclusive lock with a first-come queue, per-request
// time-outs in seconds and optional statistics. The engine builds each
// database's lock and write lock on it.
//
// A requester brings its own semaphore. When the lock is busy the
// requester's wait record (on its own stack) is queued and the requester
// sleeps on that semaphore until an unlock grants it the lock, or until the
// object's time-out thread ("UMBO lock timeout thread"), timeoutLockWaiter
// or timeoutAllWaiters times the request out.
//
// Threading: any thread may lock, unlock and query; one mutex of the object
// guards all of its state, and waiters sleep outside it. Grants follow
// arrival order; the priority never reorders the queue, it is only reported
// (haveHigherPriorityWaiter, getLockInfo) so that a holder can decide to
// give the lock up. The lock is not recursive and does not know its shared
// holders by name: a thread that locks twice waits for itself.
//
// Included by umbo.h; later layers include umbo.h.
#ifndef UMBO_THREADS_LOCK_H
#define UMBO_THREADS_LOCK_H

#include "umbo/base/base.h"
#include "umbo/base/sync.h"
#include "umbo/threads/thread.h"

// A wait of this many seconds or more never times out.
inline constexpr TKUINT AMB_LOCK_WAIT_FOREVER = 255;

// One pair of lock statistics: how many periods, and their total length in
// milliseconds of the toolkit's millisecond timer.
struct F_LOCK_STAT {
  TKUINT64 ui64Count;
  TKUINT64 ui64ElapMilli;
};

// Statistics kept for the caller, which owns the record and passes it to
// lock and unlock. Only calls that pass a record count; the object's period
// stamp runs only while they do.
struct F_LOCK_STATS {
  // Periods without an exclusive holder that ended in an exclusive grant.
  F_LOCK_STAT NoLocks;
  // Waits of exclusive requests that ended in a grant.
  F_LOCK_STAT WaitingForLock;
  // Exclusive holds, from the grant to the unlock.
  F_LOCK_STAT HeldLock;
};

// One entry of a lock queue report: a thread and a time in milliseconds
// (the holder: held for; a waiter: waiting for).
struct F_LOCK_USER {
  F_THREAD_ID uiThreadId;
  TKUINT uiTime;
};

enum eLockType { AMB_LOCK_NONE = 0, AMB_LOCK_EXCLUSIVE = 1, AMB_LOCK_SHARED = 2 };

// Receives a lock report (IF_LockObject::getLockInfo(client)); implemented
// by the caller. A false result ends the report.
class IF_LockInfoClient : public F_Object {
public:
  // The number of entries that follow: the waiters + 1 (the holder), or 0
  // for a free lock with no waiter.
  virtual bool setLockCount(TKUINT uiTotalLocks) = 0;
  // Entry uiLockNum: 0 is the holder with the milliseconds since its
  // exclusive grant; 1, 2, ... the waiters from the oldest with the
  // milliseconds they have waited.
  virtual bool addLockInfo(TKUINT uiLockNum, F_THREAD_ID uiThreadId, TKUINT uiTime) = 0;
};

class IF_LockObject : public F_Object {
public:
  // Requests the lock for the calling thread.
  //   hWaitSem: the caller's own semaphore, used only while this request
  //     waits; it must have no pending signal.
  //   uiMaxWaitSecs: 0 fails at once when the lock is busy, without
  //     queuing; 1-254 wait at most that many seconds (expiry is noticed
  //     within about one second); AMB_LOCK_WAIT_FOREVER or more never
  //     times out.
  //   iPriority: reported to the holder only; it does not reorder the queue.
  //   pLockStats: the caller's statistics, or null.
  // The request waits when any other request is queued or the lock is held
  // exclusively; an exclusive request also waits while shared holders
  // remain. Returns 0 when granted; TK_ERR_LOCK_TIMEOUT when the wait ran
  // out or the request was timed out by timeoutLockWaiter or
  // timeoutAllWaiters; or the failure of the semaphore wait (the request is
  // then withdrawn and the lock is not held).
  virtual RCODE lock(F_SEM hWaitSem, bool bExclusive, TKUINT uiMaxWaitSecs, TKINT iPriority,
                     F_LOCK_STATS *pLockStats) = 0;

  // Releases the calling thread's hold and grants the lock to the oldest
  // waiter; a shared grant also grants the following shared waiters up to
  // the first exclusive one. When the lock is not held at all, nothing
  // changes. Always returns 0.
  virtual RCODE unlock(F_LOCK_STATS *pLockStats) = 0;

  // Number of requests granted since creation.
  virtual TKUINT getLockCount() = 0;
  // Number of queued requests.
  virtual TKUINT getWaiterCount() = 0;

  // Every output given (each may be null) is first set to 0. Held
  // exclusively: AMB_LOCK_EXCLUSIVE, the holder and the milliseconds since
  // the grant; held shared: AMB_LOCK_SHARED (holder and time 0); free:
  // AMB_LOCK_NONE. The counts are the queued exclusive and shared requests
  // and the queued requests whose priority is at least iPriority. Always
  // returns 0.
  virtual RCODE getLockInfo(TKINT iPriority, eLockType *peLockType, F_THREAD_ID *puiThreadId,
                            TKUINT *puiLockHeldTime, TKUINT *puiNumExclQueued,
                            TKUINT *puiNumSharedQueued, TKUINT *puiPriorityCount) = 0;

  // Reports the holder and the waiters to pLockInfo (see
  // IF_LockInfoClient), under the object's mutex: the client must not call
  // back into this object. Always returns 0.
  virtual RCODE getLockInfo(IF_LockInfoClient *pLockInfo) = 0;

  // A new array of the waiters + 2 entries: the holder with the
  // milliseconds since its exclusive grant, the waiters from the oldest
  // with their waiting time, and an all-zero entry. The caller frees it
  // with f_freeImp. A free lock with no waiter gives null and 0.
  // TK_ERR_MEM with null when the array cannot be had.
  virtual RCODE getLockQueue(F_LOCK_USER **ppLockUsers) = 0;

  // True when some queued request's priority is above iPriority.
  virtual bool haveHigherPriorityWaiter(TKINT iPriority) = 0;

  // Times out the queued request of that thread (the first found in expiry
  // order): it returns TK_ERR_LOCK_TIMEOUT. Nothing happens when the thread
  // has no queued request.
  virtual void timeoutLockWaiter(F_THREAD_ID uiThreadId) = 0;

  // Times out every queued request, oldest first.
  virtual void timeoutAllWaiters() = 0;
};

// Creates a free lock object and starts its time-out thread; the caller
// owns one reference. The toolkit's thread manager must exist. Returns 0,
// TK_ERR_MEM, the mutex's creation status or the thread start's status
// (*ppLockObject is then null). Releasing the last reference times out
// every waiter, then stops the thread.
UMBO_API RCODE AmbAllocLockObject(IF_LockObject **ppLockObject);

#endif // UMBO_THREADS_LOCK_H
