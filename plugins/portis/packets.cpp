// Completion of asynchronous packets, the closing of an instance's sockets,
// deferred calls on kstl's work-item threads, non-blocking sockets and
// record pools: the pieces the monitor and both transports share.
#include "internal.h"

#include <fcntl.h>

// Only the first entry of the completion list is served. A null Flink (a list never set up) or one
// pointing back at the head (an empty list) means nobody is told.
void CompleteAsyncPkt(AsyncPkt *pPkt) {
  LIST_ENTRY *first = pPkt->compList.Flink;
  if (first == nullptr || first == &pPkt->compList) {
    return;
  }
  // The cast holds only while listEntry is the first member of CompEntry.
  auto *entry = reinterpret_cast<CompEntry *>(first);
  if (entry->completionType != CTL_CALLBACK_COMPLETION_TYPE) {
    pIKstl->lpVtbl->KsoSignalEvent(pIKstl, entry->event, nullptr);
  } else {
    entry->pCallbackProcedure(pPkt);
  }
}

namespace {

// Close completion without an event: a flag polled by the closer.
struct FlaggedPacket {
  AsyncPkt pkt; // first: the completion routine gets its address
  CompEntry comp;
  UINT32 done;
};

// The release store pairs with the acquire load in CloseOwnedSockets, so a closer that sees 1 also
// sees what was written before it.
void SetDoneFlag(AsyncPkt *pPkt) {
  __atomic_store_n(&reinterpret_cast<FlaggedPacket *>(pPkt)->done, 1, __ATOMIC_RELEASE);
}

// Waits until the handle names no record of `pool` any more.
void WaitUntilGone(IOM *pool, HANDLE hSocket) {
  PVOID user = nullptr;
  while (pool->lpVtbl->ReferenceObjectByHandle(pool, hSocket, KSO_OBJECT_NO_ACCESS, &user) == 0) {
    // A successful lookup takes a reference; kept, it would itself hold the record alive and the
    // loop would never end.
    pool->lpVtbl->DereferenceObject(pool, user, KSO_OBJECT_NO_ACCESS);
    pIKstl->lpVtbl->KsoSleep(pIKstl, 100000);
  }
}

} // namespace

// Closes one socket at a time. The single packet lives on this stack and is reused, so each
// accepted close must complete before the next begins or the function returns.
void CloseOwnedSockets(IOM *pool, IInstance *instance, PFN_OBJECT_COMPARE owned,
                       PFN_CLOSE_OWNED_SOCKET closeSocket) {
  const IKstlVtbl *k = pIKstl->lpVtbl;
  HANDLE event = nullptr;
  if (k->KsoAllocEvent(pIKstl, KsoSynchronizationEvent, &event) != 0) {
    event = nullptr;
  }
  FlaggedPacket closePkt{};
  // Head and entry point at each other, a circular list of one, which CompleteAsyncPkt sees as not
  // empty.
  closePkt.pkt.compList.Flink = &closePkt.comp.listEntry;
  closePkt.pkt.compList.Blink = &closePkt.comp.listEntry;
  closePkt.comp.listEntry.Flink = &closePkt.pkt.compList;
  closePkt.comp.listEntry.Blink = &closePkt.pkt.compList;
  if (event != nullptr) {
    closePkt.comp.completionType = CTL_SIGNAL_EVENT_COMPLETION_TYPE;
    closePkt.comp.event = event;
  } else {
    closePkt.comp.completionType = CTL_CALLBACK_COMPLETION_TYPE;
    closePkt.comp.pCallbackProcedure = SetDoneFlag;
  }
  for (;;) {
    PVOID user = nullptr;
    if (pool->lpVtbl->FindObject(pool, instance, owned, 0, KSO_OBJECT_NO_ACCESS, &user) != 0) {
      break;
    }
    HANDLE handle = nullptr;
    pool->lpVtbl->GetObjectHandle(pool, user, &handle);
    // Let go before closing: a close packet kept in the record completes only when the last
    // reference goes, so holding this one would stall the wait below.
    pool->lpVtbl->DereferenceObject(pool, user, KSO_OBJECT_NO_ACCESS);
    // Cleared before the call because the close may complete inside it; clearing afterwards could
    // erase that completion.
    __atomic_store_n(&closePkt.done, 0, __ATOMIC_RELEASE);
    if (closeSocket(instance, handle, &closePkt.pkt) != KS_TRANSPORT_PENDING) {
      WaitUntilGone(pool, handle); // another caller is closing it
    } else if (event != nullptr) {
      k->KsoWaitForSingleEvent(pIKstl, event, -1);
    } else {
      while (__atomic_load_n(&closePkt.done, __ATOMIC_ACQUIRE) == 0) {
        k->KsoSleep(pIKstl, 1000);
      }
    }
  }
  if (event != nullptr) {
    k->KsoDestroyEvent(pIKstl, event);
  }
}

// On success the item belongs to WorkerHandler, which frees it. On failure it is freed here and
// the handler never runs, so the caller still owns both contexts and may retry.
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
  // Filled in before scheduling, since the worker may run at once.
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

// Writes *ppPool only on success, so after a partial start the caller's null pointers stay null
// and ReleaseRecordPool skips them.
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
