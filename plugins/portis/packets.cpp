// Completion of asynchronous packets, deferred calls on kstl's work-item
// threads, non-blocking sockets and record pools: the pieces the monitor
// and both transports share.
#include "internal.h"

#include <fcntl.h>

void CompleteAsyncPkt(AsyncPkt *pPkt) {
  LIST_ENTRY *first = pPkt->compList.Flink;
  if (first == nullptr || first == &pPkt->compList) {
    return;
  }
  auto *entry = reinterpret_cast<CompEntry *>(first);
  if (entry->completionType != CTL_CALLBACK_COMPLETION_TYPE) {
    pIKstl->lpVtbl->KsoSignalEvent(pIKstl, entry->event, nullptr);
  } else {
    entry->pCallbackProcedure(pPkt);
  }
}

KSSTATUS ScheduleWorkItem(PFN_WORKITEM_HANDLER handler, PVOID pContext1, PVOID pContext2) {
  const IKstlVtbl *k = pIKstl->lpVtbl;
  auto *item = static_cast<WorkItem *>(k->KsoAllocNonPagedMemory(pIKstl, sizeof(WorkItem)));
  if (item == nullptr) {
    return TCP_STATUS(5);
  }
  KSSTATUS st = k->KsoAllocWorkItem(pIKstl, WorkerHandler, item, &item->workHandle);
  if (st != 0) {
    k->KsoFreeMemory(pIKstl, item);
    return st;
  }
  item->handler = handler;
  item->pContext1 = pContext1;
  item->pContext2 = pContext2;
  st = k->KsoScheduleWorkItem(pIKstl, item->workHandle, KSO_PRIORITY_NORMAL);
  if (st != 0) {
    k->KsoDestroyWorkItem(pIKstl, item->workHandle);
    k->KsoFreeMemory(pIKstl, item);
    return st;
  }
  return 0;
}

void WorkerHandler(HANDLE, PVOID pItem) {
  auto *item = static_cast<WorkItem *>(pItem);
  item->handler(item->pContext1, item->pContext2);
  pIKstl->lpVtbl->KsoDestroyWorkItem(pIKstl, item->workHandle);
  pIKstl->lpVtbl->KsoFreeMemory(pIKstl, item);
}

KSSTATUS MakeSocketNonBlocking(int descriptor) {
  int flags = fcntl(descriptor, F_GETFL);
  if (flags == -1 || fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) == -1) {
    return TCP_STATUS(1);
  }
  return 0;
}

KSSTATUS CreateRecordPool(UINT32 size, UINT32 perBlock, PFN_OBJECT_ROUTINE release, IOM **ppPool) {
  void *out = nullptr;
  KSSTATUS st =
      OrvikCreateInstance(&CLSID_ObjectManagerDataStore, nullptr, &IID_IObjectManager_1, &out);
  if (st != 0) {
    return st;
  }
  auto *pool = static_cast<IOM *>(out);
  st = pool->lpVtbl->Initialize(pool, size, perBlock, 0, 1, release, nullptr, nullptr, 1);
  if (st != 0) {
    pool->lpVtbl->Release(pool);
    return st;
  }
  *ppPool = pool;
  return 0;
}

void ReleaseRecordPool(IOM **ppPool) {
  if (*ppPool != nullptr) {
    (*ppPool)->lpVtbl->Release(*ppPool);
    *ppPool = nullptr;
  }
}
