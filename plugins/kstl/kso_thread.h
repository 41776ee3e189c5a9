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
