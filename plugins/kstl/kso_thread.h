// Threads and time of IKstl: KsoCreateThread and its companions under one
// process-wide limit, KsoGetSystemTime and KsoSleep.
//
// A thread handle is tracked paged memory of the creating instance and must
// be destroyed through it. It is "running" until KsoExitThread or the return
// of its routine marks it ended, and it is freed by KsoDestroyThread or by
// KsoExitThread(h, s, TRUE); after that nobody may use it.
//
// Threading: any thread may call these. The handle's mutex orders the
// recording of the exit status against waiters; a waiter tests the ended
// mark under it, so an exit is never missed. KsoWaitForThreadExit is a
// cancellation point (deferred type) and measures its time-out on
// CLOCK_MONOTONIC.
//
// Results (facility 2033, built):
//   KsoCreateThread: 0, with the handle in *pHandle when pHandle is not
//     NULL (stored before the thread starts); code 4 when `This` is not an
//     IKstl, the routine is NULL or the priority is above 2; code 1 when no
//     memory or attributes can be had or the thread cannot be created; code
//     5 at the limit or when the system lacks resources. Priority 2 asks for
//     round-robin scheduling but keeps the creator's inherited scheduling.
//   KsoExitThread: called by the thread on its own handle; records the
//     status, marks the thread ended, wakes the waiters, frees the handle
//     through `This` when bDestroyThread is TRUE, and ends the thread with
//     pthread_exit (its C++ frames unwind). A bad handle returns at once.
//   KsoDestroyThread: 0; code 3 for a bad `This` or handle; code 0x1003
//     while the thread runs. `This` must be the creating instance.
//   KsoGetThreadExitStatus: the recorded status; code 3; code 0x1003 while
//     the thread runs.
//   KsoWaitForThreadExit: 0 once the thread is marked ended; code 10 at the
//     deadline (TimeOut 0 polls, -1 waits without limit); code 3; code 1 when
//     the wait fails.
//   KsoSetThreadPriority: 0 (the system's answer is not checked); code 3;
//     code 4 for a priority above 2.
//   KsoGetSystemTime: the real-time clock in 100-ns units since 1601-01-01
//     UTC; pCurrentTime must not be NULL.
//   KsoSleep: sleeps Interval microseconds on CLOCK_MONOTONIC, through any
//     signal; 0 returns at once.
#pragma once

#include "kstl_internal.h"

// 'THRD'
typedef struct _KSO_THREAD_HANDLE_ {
  UINT32 Signature;
  pthread_t id; // written by the thread itself under `mutex`; 0 until then
  pthread_attr_t attr;
  pthread_mutex_t mutex;
  pthread_cond_t condition;                 // on CLOCK_MONOTONIC
  KSSTATUS status;                          // the exit status, 0 until set
  PKSO_THREAD_ROUTINE pCallerThreadRoutine; // NULL once the thread is marked ended
  PVOID pCallerThreadContext;
} KSO_THREAD_HANDLE, *PKSO_THREAD_HANDLE;

inline constexpr UINT32 KSO_THREAD_SIGNATURE = KstlSignature('T', 'H', 'R', 'D');

// Live threads started through KsoCreateThread (atomic). A creation whose
// new count, widened to 64 bits, is not below g_KstlMaxThreads is refused
// with code 5, so at most g_KstlMaxThreads - 1 run at once. kstl's own timer
// and work-item threads are not counted.
extern INT32 g_KstlCurrentThreads;

// The start routine of every KsoCreateThread thread.
void *KstlSystemThreadRtn(void *handle);
