// Work items: the FIFO work queue and the eight workers that run it.
#include "kso_list.h"
#include "kso_memory.h"
#include "kso_sync.h"
#include "kso_timer.h"

#include <cstring>

QUEUE_INFO g_KstlWorkItemQueue = {
    FALSE,
    PTHREAD_MUTEX_INITIALIZER,
    PTHREAD_COND_INITIALIZER,
    {&g_KstlWorkItemQueue.listHead, &g_KstlWorkItemQueue.listHead},
};
WorkItemThreadObj g_KstlWorkItemThreads[g_KstlMaxWorkItemThreads];
INT32 g_KstlNumWorkItemThreads = 0;
INT32 g_KstlCurrentWorkItems = 0;

namespace {

PKSO_WORK_ITEM_HANDLE WorkItem(HANDLE h) {
  return KstlCheckedRecord<KSO_WORK_ITEM_HANDLE>(h, offsetof(KSO_WORK_ITEM_HANDLE, Signature),
                                                 KSO_WORK_ITEM_SIGNATURE);
}

PKSO_WORK_ITEM_HANDLE ItemOfQueueEntry(PLIST_ENTRY e) {
  return reinterpret_cast<PKSO_WORK_ITEM_HANDLE>(reinterpret_cast<char *>(e) -
                                                 offsetof(KSO_WORK_ITEM_HANDLE, schedQueue));
}

// Called with the work mutex held: the first idle worker in array order is
// taken off the idle ones and woken. With none idle the item waits for a
// busy worker to come back to the queue.
void WakeOneWorker() {
  for (WorkItemThreadObj &worker : g_KstlWorkItemThreads) {
    if (worker.inactive) {
      worker.inactive = FALSE;
      pthread_cond_signal(&worker.condition);
      return;
    }
  }
}

} // namespace

void *KstlWorkItemThread(void *arg) {
  pthread_detach(pthread_self());
  auto *self = static_cast<WorkItemThreadObj *>(arg);
  pthread_mutex_lock(&g_KstlWorkItemQueue.mutex);
  for (;;) {
    while (KstlListIsEmpty(&g_KstlWorkItemQueue.listHead) && !self->exit) {
      self->inactive = TRUE;
      pthread_cond_wait(&self->condition, &g_KstlWorkItemQueue.mutex);
      // Woken, chosen or not: a worker that goes on to run an item must not
      // look idle to the next schedule.
      self->inactive = FALSE;
    }
    if (self->exit) {
      // Items still queued are not run.
      pthread_mutex_unlock(&g_KstlWorkItemQueue.mutex);
      __atomic_sub_fetch(&g_KstlNumWorkItemThreads, 1, __ATOMIC_ACQ_REL);
      return nullptr;
    }
    PKSO_WORK_ITEM_HANDLE item =
        ItemOfQueueEntry(KstlListRemoveHead(&g_KstlWorkItemQueue.listHead));
    --g_KstlCurrentWorkItems;
    PKSO_WORK_ITEM_ROUTINE routine = item->pCallerRoutine;
    PVOID context = item->pCallerContext;
    if (routine != nullptr) {
      item->pending = FALSE;
    }
    pthread_mutex_unlock(&g_KstlWorkItemQueue.mutex);
    // From here the record belongs to the routine, which may free it.
    if (routine != nullptr) {
      routine(item, context);
    }
    pthread_mutex_lock(&g_KstlWorkItemQueue.mutex);
  }
}

KSSTATUS KsoAllocWorkItem(IKstl *This, PKSO_WORK_ITEM_ROUTINE pWorkItemRoutine, PVOID pContext,
                          HANDLE *pHandle) {
  KstlObjInfo *obj = KstlCheckedInstance(This);
  if (obj == nullptr || pWorkItemRoutine == nullptr || pHandle == nullptr) {
    return KSTL_STATUS(KSSTATUS_INVALID_PARAMETER);
  }
  auto *item =
      static_cast<PKSO_WORK_ITEM_HANDLE>(KsoAllocPagedMemory(This, sizeof(KSO_WORK_ITEM_HANDLE)));
  if (item == nullptr) {
    *pHandle = nullptr;
    return KSTL_STATUS(KSSTATUS_INSUFFICIENT_RESOURCES);
  }
  std::memset(static_cast<void *>(item), 0, sizeof *item);
  item->Link.Flink = item->Link.Blink = &item->Link;
  item->Signature = KSO_WORK_ITEM_SIGNATURE;
  item->pCallerRoutine = pWorkItemRoutine;
  item->pCallerContext = pContext;
  KstlCounterUp(&obj->WorkItemInUse);
  *pHandle = item;
  return 0;
}

KSSTATUS KsoScheduleWorkItem(IKstl *This, HANDLE hWorkItem, KSO_PRIORITY Priority) {
  PKSO_WORK_ITEM_HANDLE item = WorkItem(hWorkItem);
  if (KstlCheckedInstance(This) == nullptr || item == nullptr) {
    return KSTL_STATUS(KSSTATUS_INVALID_HANDLE);
  }
  // A valid priority has no effect on the order of the queue.
  if (Priority > KSO_PRIORITY_REALTIME) {
    return KSTL_STATUS(KSSTATUS_INVALID_PARAMETER);
  }
  pthread_mutex_lock(&g_KstlWorkItemQueue.mutex);
  if (item->pending) {
    pthread_mutex_unlock(&g_KstlWorkItemQueue.mutex);
    return KSTL_STATUS(KSSTATUS_BUSY);
  }
  item->pending = TRUE;
  KstlListInsertTail(&g_KstlWorkItemQueue.listHead, &item->schedQueue);
  ++g_KstlCurrentWorkItems;
  WakeOneWorker();
  pthread_mutex_unlock(&g_KstlWorkItemQueue.mutex);
  return 0;
}

KSSTATUS KsoDestroyWorkItem(IKstl *This, HANDLE hWork) {
  KstlObjInfo *obj = KstlCheckedInstance(This);
  PKSO_WORK_ITEM_HANDLE item = WorkItem(hWork);
  if (obj == nullptr || item == nullptr) {
    return KSTL_STATUS(KSSTATUS_INVALID_HANDLE);
  }
  pthread_mutex_lock(&g_KstlWorkItemQueue.mutex);
  const bool pending = item->pending != FALSE;
  pthread_mutex_unlock(&g_KstlWorkItemQueue.mutex);
  if (pending) {
    KsoDebugPrintf(This, const_cast<char *>("KsoDestroyWorkItem: Work Item pending"));
    return KSTL_STATUS(KSSTATUS_BUSY);
  }
  KstlCounterDown(&obj->WorkItemInUse);
  std::memset(static_cast<void *>(item), 0, sizeof *item);
  KsoFreeMemory(This, item);
  return 0;
}
