// Services that the module entry starts and stops: the timer queue and the
// work-item queue with their threads (the code pages live in
// kso_codepage.cpp).
//
// The timer thread and the eight workers are kstl's own detached threads,
// not KsoCreateThread threads: the thread limit already leaves room for them.
#include "kso_sync.h"
#include "kso_timer.h"

#include "kso_list.h"

namespace {

BOOLEAN g_bKstlUnloading = FALSE;
// Worker records that got a thread at start-up, from the front of the array.
INT32 g_startedWorkers = 0;

} // namespace

KSSTATUS KstlTimerMutexInit() {
  return pthread_mutex_init(&g_KstlTimerQueueMutex, nullptr) == 0 ? 0 : 1;
}

void KstlTimerUninit() {
  pthread_mutex_destroy(&g_KstlTimerQueueMutex);
}

KSSTATUS KstlWorkQueueInit() {
  g_KstlWorkItemQueue.exit = FALSE;
  if (pthread_mutex_init(&g_KstlWorkItemQueue.mutex, nullptr) != 0) {
    return 1;
  }
  if (pthread_cond_init(&g_KstlWorkItemQueue.condition, nullptr) != 0) {
    pthread_mutex_destroy(&g_KstlWorkItemQueue.mutex);
    return 1;
  }
  KstlListInit(&g_KstlWorkItemQueue.listHead);
  return 0;
}

void KstlStartServiceThreads() {
  pthread_t id;
  __atomic_store_n(&g_KstlTimerThreadExit, FALSE, __ATOMIC_RELEASE);
  // Counted before the thread runs, so its own decrement never comes first.
  __atomic_add_fetch(&g_KstlNumTimerThreads, 1, __ATOMIC_ACQ_REL);
  if (pthread_create(&id, nullptr, KstlTimerThread, nullptr) != 0) {
    __atomic_sub_fetch(&g_KstlNumTimerThreads, 1, __ATOMIC_ACQ_REL);
  }

  for (WorkItemThreadObj &worker : g_KstlWorkItemThreads) {
    worker.exit = FALSE;
    worker.inactive = FALSE;
    if (pthread_cond_init(&worker.condition, nullptr) != 0) {
      break;
    }
    __atomic_add_fetch(&g_KstlNumWorkItemThreads, 1, __ATOMIC_ACQ_REL);
    if (pthread_create(&id, nullptr, KstlWorkItemThread, &worker) != 0) {
      __atomic_sub_fetch(&g_KstlNumWorkItemThreads, 1, __ATOMIC_ACQ_REL);
      pthread_cond_destroy(&worker.condition);
      break;
    }
    ++g_startedWorkers;
  }
}

void KstlUninitialize() {
  __atomic_store_n(&g_bKstlUnloading, TRUE, __ATOMIC_RELEASE);
  __atomic_store_n(&g_KstlTimerThreadExit, TRUE, __ATOMIC_RELEASE);
  pthread_mutex_lock(&g_KstlWorkItemQueue.mutex);
  for (INT32 i = 0; i < g_startedWorkers; ++i) {
    g_KstlWorkItemThreads[i].exit = TRUE;
    pthread_cond_signal(&g_KstlWorkItemThreads[i].condition);
  }
  pthread_mutex_unlock(&g_KstlWorkItemQueue.mutex);
}

UINT32 KstlLiveServiceThreads() {
  return static_cast<UINT32>(__atomic_load_n(&g_KstlNumTimerThreads, __ATOMIC_ACQUIRE) +
                             __atomic_load_n(&g_KstlNumWorkItemThreads, __ATOMIC_ACQUIRE));
}
