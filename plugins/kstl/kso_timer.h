// Timers and work items of IKstl, and kstl's timer thread and eight
// work-item threads that run them.
//
// Timers are one-shot: scheduled with a time-out in microseconds, counted in
// ticks of 10 ms, they fire once on the timer thread. Scheduling only pushes
// the timer onto the feeder queue (newest first); once per tick the timer
// thread moves the feeder queue into the delta list (earliest first, each
// timer holding the ticks after the one before it) and fires what is due.
// Work items run in FIFO order on the eight workers.
//
// Timers and work items are tracked paged memory of the allocating instance
// and must be destroyed through it.
//
// Threading: every operation may be called from any thread, routines
// included. No kstl lock is held while a timer or work-item routine runs, so
// a routine may schedule, cancel or destroy timers and work items, its own
// included; once a routine returns, kstl no longer touches its record.
// KsoCancelTimer never waits for a running routine.
//
// Results (facility 2033, built):
//   KsoAllocTimer, KsoAllocWorkItem: 0 and the handle (TimerInUse or
//     WorkItemInUse rises); code 4 when `This` is not an IKstl or the routine
//     or pHandle is NULL; code 5 (and *pHandle NULL) without memory.
//   KsoScheduleTimer: 0; code 3 for a bad `This` or timer; code 0x1003 (and
//     the log line "KsoScheduleTimer: Timer pending") while it is queued, its
//     first deadline kept. The time-out counts in 10 ms ticks, at least one,
//     at most 0xFFFFFFFF; the routine runs 0 to 10 ms before the full
//     number of ticks has passed.
//   KsoCancelTimer: TRUE when a queued timer was taken out; FALSE for a bad
//     `This` or timer, a timer not queued, or the timer whose routine runs.
//   KsoDestroyTimer: 0; code 3; code 0x1003 (and "KsoDestroyTimer: Timer in
//     use") while queued.
//   KsoScheduleWorkItem: 0; code 3; code 4 for a priority above 2 (a valid
//     one has no effect); code 0x1003 while the item is pending.
//   KsoDestroyWorkItem: 0; code 3; code 0x1003 (and "KsoDestroyWorkItem:
//     Work Item pending") while pending; the item stays queued and runs.
// The log lines go to syslog at user.info through KsoDebugPrintf.
#pragma once

#include "kstl_internal.h"

// ---- timers ----------------------------------------------------------------

typedef struct _KSO_TIMER_HANDLE_ {
  LIST_ENTRY Link;
  LIST_ENTRY Link2;
  UINT32 Signature;                            // 'TIMR'
  struct _KSO_TIMER_HANDLE_ *pNextTimerStruct; // feeder queue or delta list
  struct _KSO_TIMER_HANDLE_ *pPrevTimerStruct;
  UINT32 timeOutValue; // ticks
  UINT32 delta;        // ticks after the previous timer of the delta list
  UINT32 timerState;   // 0, KSTL_TIMER_QUEUED, KSTL_TIMER_FIRED or KSTL_TIMER_CANCELLED
  PKSO_TIMER_ROUTINE pCallerTimerRoutine;
  PVOID pCallerContext;
} KSO_TIMER_HANDLE, *PKSO_TIMER_HANDLE;

inline constexpr UINT32 KSO_TIMER_SIGNATURE = KstlSignature('T', 'I', 'M', 'R');
inline constexpr UINT32 KSTL_TIMER_QUEUED = KstlSignature('C', 'A', 'L', 'A');
inline constexpr UINT32 KSTL_TIMER_FIRED = KstlSignature('C', 'A', 'L', 'F');
inline constexpr UINT32 KSTL_TIMER_CANCELLED = KstlSignature('C', 'A', 'L', 'C');

extern const UINT64 g_KstlTimerTickValue; // 10000 microseconds
// Guards both timer queues, the states of queued timers and
// g_KstlCurrentTimers. Usable before start-up, so the service pass can be
// driven without the timer thread.
extern pthread_mutex_t g_KstlTimerQueueMutex;
extern PKSO_TIMER_HANDLE g_KstlTimerFeededQueHeadPtr;      // newest first
extern PKSO_TIMER_HANDLE g_KstlTimerQueHeadPtr;            // the delta list
extern INT32 g_KstlCurrentTimers;                          // in either queue; atomic
extern PKSO_TIMER_HANDLE g_KstlCurrentlyExecutingTimerPtr; // atomic
extern BOOLEAN g_KstlTimerThreadExit;                      // atomic
extern INT32 g_KstlNumTimerThreads;                        // atomic
inline constexpr INT32 g_KstlMaxTimerThreads = 1;

// Ticks for a time-out in microseconds: Timeout / tick, at least 1, and at
// most 0xFFFFFFFF.
UINT32 KstlTimerTicks(UINT64 Timeout);
// Inserts a timer into the delta list `ticks` from now; ties go behind the
// timers already there. Caller holds g_KstlTimerQueueMutex.
void KstlTimerDeltaInsert(PKSO_TIMER_HANDLE timer, UINT32 ticks);
// Takes a timer out of whichever queue holds it and lowers
// g_KstlCurrentTimers. Caller holds g_KstlTimerQueueMutex.
void KstlTimerRemove(PKSO_TIMER_HANDLE timer);
// One tick of the timer thread: drains the feeder queue (unless
// `drainFeeder` is false), counts the head of the delta list down and fires
// every timer that is due. Takes the mutex itself; takes no lock at all when
// no timer exists.
void KstlTimerServicePass(bool drainFeeder = true);

// The clock the timer thread sleeps and measures by. Tests put a fake clock
// here before the timer thread runs.
struct KstlTimerClock {
  INT64 (*now)(void *context); // 100-ns units, monotonic
  void (*sleep)(void *context, UINT64 micros);
  void *context;
};
extern KstlTimerClock g_KstlTimerClock;
// Service passes owed for a measured sleep of `elapsed` 100-ns units: one
// per whole tick, none for a negative time.
UINT64 KstlTimerPassesFor(INT64 elapsed);
// Sleeps one tick on `clock` and returns the service passes owed. When a
// sleep ran long, the thread catches up with one pass per elapsed tick, but
// drains the feeder queue only in the last of them: a timer scheduled during
// the sleep is not aged by ticks that passed before it was scheduled.
UINT64 KstlTimerSleepOneTick(const KstlTimerClock &clock);
void *KstlTimerThread(void *);

// ---- work items ------------------------------------------------------------

typedef struct _KSO_WORK_ITEM_HANDLE_ {
  LIST_ENTRY Link;
  LIST_ENTRY Link2;
  UINT32 Signature;      // 'WORK'
  LIST_ENTRY schedQueue; // on the work queue
  BOOLEAN pending;       // set while queued; under the work mutex
  PKSO_WORK_ITEM_ROUTINE pCallerRoutine;
  PVOID pCallerContext;
} KSO_WORK_ITEM_HANDLE, *PKSO_WORK_ITEM_HANDLE;

inline constexpr UINT32 KSO_WORK_ITEM_SIGNATURE = KstlSignature('W', 'O', 'R', 'K');

typedef struct _QUEUE_INFO_ {
  BOOLEAN exit; // not used
  pthread_mutex_t mutex;
  pthread_cond_t condition; // not used
  LIST_ENTRY listHead;      // FIFO of work items
} QUEUE_INFO;

typedef struct _WorkItemThreadObj_ {
  BOOLEAN exit;
  BOOLEAN inactive; // set by the worker before it sleeps
  pthread_cond_t condition;
} WorkItemThreadObj;

inline constexpr INT32 g_KstlMaxWorkItemThreads = 8;
// The mutex guards the queue, the `pending` flags, the workers' flags and
// the wake-up choice.
extern QUEUE_INFO g_KstlWorkItemQueue;
extern WorkItemThreadObj g_KstlWorkItemThreads[g_KstlMaxWorkItemThreads];
extern INT32 g_KstlNumWorkItemThreads; // live workers; atomic
extern INT32 g_KstlCurrentWorkItems;   // queued items; under the work mutex
void *KstlWorkItemThread(void *worker);
