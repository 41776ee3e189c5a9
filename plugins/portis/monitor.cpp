// The I/O event monitor: monitor threads with their epoll instances, the
// hand-over of entries to them, their removal, and the deletion of a
// monitor with the IO_SHUTDOWN calls it owes its entries.
//
// Wake-ups: each monitor has its own eventfd, written by AddMonitorEntry,
// MonitorEntryEventMaskChange and RemoveMonitorEntry. It needs no network
// (lo is down in a fresh network namespace) and nobody outside the process
// can write to it.
//
// IO_SHUTDOWN and the waiting RemoveMonitorEntry: whoever decides to deliver
// IO_SHUTDOWN (the monitor thread after a handler's TRUE or in a rebuild, or
// the monitor's deletion) first clears the entry's `attached` under the
// monitor's lock and notes whether stopMonitoring is set. RemoveMonitorEntry
// sets stopMonitoring only under that lock and only while the entry is
// attached, and then waits for it to clear; on an entry no longer attached
// it returns at once. So the note tells exactly whether a caller waits (and
// holds the socket, which keeps the entry alive): only then is the flag
// cleared, after the call; otherwise the entry is not touched again, since
// the IO_SHUTDOWN call may have freed it.
#include "internal.h"

#include <cerrno>
#include <memory>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <syslog.h>
#include <unistd.h>

IOM *pIoEventMonitorPool = nullptr;
BOOLEAN shutdownIoEventMonitors = FALSE;
UINT32 numIoEventMonitorObjects = 0;
UINT64 monitorShutdownWaitTime = 1000000;
UINT32 monitorIdleWaitCount = 5;
UINT32 monitorWaitTime = 5000;
UINT32 g_PortisFailEpollCreates = 0;

namespace {

constexpr UINT32 kMaxMonitorEntries = 50;
constexpr int kMaxEvents = 1024;

IOM *Pool() {
  return pIoEventMonitorPool;
}

bool ShuttingDown() {
  return __atomic_load_n(&shutdownIoEventMonitors, __ATOMIC_ACQUIRE) != FALSE;
}

UINT32 EntryCount(const IoEventMonitor *monitor) {
  return __atomic_load_n(&monitor->numMonitorEntries, __ATOMIC_ACQUIRE);
}
// Under the monitor's lock; others read the count without it.
void SetEntryCount(IoEventMonitor *monitor, UINT32 count) {
  __atomic_store_n(&monitor->numMonitorEntries, count, __ATOMIC_RELEASE);
}

bool StopAsked(const MonitorEntry *entry) {
  return __atomic_load_n(&entry->stopMonitoring, __ATOMIC_ACQUIRE) != 0;
}
void ClearStop(MonitorEntry *entry) {
  __atomic_store_n(&entry->stopMonitoring, 0, __ATOMIC_RELEASE);
}
UINT32 MaskOf(const MonitorEntry *entry) {
  return __atomic_load_n(&entry->eventMask, __ATOMIC_ACQUIRE);
}

void Lock(IoEventMonitor *monitor) {
  Pool()->lpVtbl->AcquireObject(Pool(), monitor, KSO_OBJECT_EXCLUSIVE_ACCESS);
}
void Unlock(IoEventMonitor *monitor) {
  Pool()->lpVtbl->ReleaseObject(Pool(), monitor);
}

// ---- lists (the entries' links) ---------------------------------------------

MonitorEntry *EntryOf(LIST_ENTRY *link) {
  return reinterpret_cast<MonitorEntry *>(reinterpret_cast<char *>(link) -
                                          offsetof(MonitorEntry, listEntry));
}

// ---- system calls -------------------------------------------------------------

int CreateEpoll() {
  UINT32 failures = __atomic_load_n(&g_PortisFailEpollCreates, __ATOMIC_ACQUIRE);
  while (failures > 0) {
    if (__atomic_compare_exchange_n(&g_PortisFailEpollCreates, &failures, failures - 1, false,
                                    __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
      errno = EMFILE;
      return -1;
    }
  }
  return epoll_create1(EPOLL_CLOEXEC);
}

uint32_t EpollEventsOf(UINT32 mask) {
  uint32_t events = 0;
  if ((mask & IO_EVENT_MASK_READ) != 0) {
    events |= EPOLLIN;
  }
  if ((mask & IO_EVENT_MASK_WRITE) != 0) {
    events |= EPOLLOUT;
  }
  if ((mask & IO_EVENT_MASK_EXCEPT) != 0) {
    events |= EPOLLPRI;
  }
  return events;
}

// Adds a descriptor to the epoll set; a failure is logged and otherwise
// ignored (the descriptor then goes unwatched until the next rebuild).
void Watch(int epollFd, int fd, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  if (epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev) != 0) {
    syslog(LOG_ERR, "corvane: epoll_ctl failed\n");
  }
}

void Wake(const IoEventMonitor *monitor) {
  const uint64_t one = 1;
  // A full counter (never reached) or any other failure only delays the
  // change until the thread's next time-out.
  if (write(monitor->hWakeEvent, &one, sizeof one) < 0) {
    return;
  }
}

void DrainWake(const IoEventMonitor *monitor) {
  uint64_t count = 0;
  if (read(monitor->hWakeEvent, &count, sizeof count) < 0) {
    return;
  }
}

// ---- IO_SHUTDOWN ------------------------------------------------------------------

// The monitor thread's side: the entry, already unlinked, leaves the monitor
// under its lock; then its handler gets IO_SHUTDOWN, and a waiting
// RemoveMonitorEntry is let go.
void ShutDownEntry(IoEventMonitor *monitor, MonitorEntry *entry) {
  Lock(monitor);
  entry->attached = FALSE;
  SetEntryCount(monitor, EntryCount(monitor) - 1);
  const bool removerWaits = StopAsked(entry);
  Unlock(monitor);
  entry->ioEventHandler(entry, IO_SHUTDOWN);
  if (removerWaits) {
    ClearStop(entry);
  }
}

// The work item of a deleted monitor's entry; pContext2 is non-NULL when a
// RemoveMonitorEntry waits on the entry.
void InvokeIoShutdowntEvent(PVOID pContext1, PVOID pContext2) {
  auto *entry = static_cast<MonitorEntry *>(pContext1);
  entry->ioEventHandler(entry, IO_SHUTDOWN);
  if (pContext2 != nullptr) {
    ClearStop(entry);
  }
}

// Hands every entry of `head` its IO_SHUTDOWN on a work item. The work item
// is the only way: this runs on whichever thread dropped the monitor's last
// reference, which may hold a socket's lock that the handler takes. When
// kstl cannot take the work item now, it is asked again until it can.
void ShutDownListOnWorkItems(LIST_ENTRY *head) {
  while (!ListEmpty(head)) {
    MonitorEntry *entry = EntryOf(ListRemoveHead(head));
    entry->attached = FALSE;
    PVOID removerWaits = StopAsked(entry) ? entry : nullptr;
    while (ScheduleWorkItem(InvokeIoShutdowntEvent, entry, removerWaits) != 0) {
      pIKstl->lpVtbl->KsoSleep(pIKstl, 10000);
    }
  }
}

// The pool's release routine: runs when a deleted monitor's last reference
// goes, so no other thread can reach the record.
void RelIoEventMonitorObj(PVOID pUserData) {
  auto *monitor = static_cast<IoEventMonitor *>(pUserData);
  close(monitor->hWakeEvent);
  monitor->hWakeEvent = -1;
  ShutDownListOnWorkItems(&monitor->monitorEntryList);
  ShutDownListOnWorkItems(&monitor->addMonitorEntryList);
  pIKstl->lpVtbl->KsoInterlockedDecrement(pIKstl, &numIoEventMonitorObjects);
}

// ---- the monitor thread -------------------------------------------------------------

// Step 4: the entries handed over go to the head of the watched list in the
// order they were added (the add list holds them newest first). Monitor
// lock held.
void HandOver(IoEventMonitor *monitor) {
  while (!ListEmpty(&monitor->addMonitorEntryList)) {
    ListInsertHead(&monitor->monitorEntryList, ListRemoveHead(&monitor->addMonitorEntryList));
  }
  monitor->resetFds = FALSE;
}

// Step 5 after the new epoll instance exists: the wake-up descriptor, the
// entries to drop (IO_SHUTDOWN) and the rest with their masks.
void FillEpollSet(IoEventMonitor *monitor, int epollFd) {
  Watch(epollFd, monitor->hWakeEvent, EPOLLIN);
  LIST_ENTRY *head = &monitor->monitorEntryList;
  for (LIST_ENTRY *link = head->Flink; link != head;) {
    LIST_ENTRY *next = link->Flink;
    MonitorEntry *entry = EntryOf(link);
    if (StopAsked(entry)) {
      ListRemove(link);
      ShutDownEntry(monitor, entry);
    } else {
      UINT32 mask = MaskOf(entry);
      if (mask != 0) {
        Watch(epollFd, entry->hSocket, EpollEventsOf(mask));
      }
    }
    link = next;
  }
}

// The type to deliver for `events` of an entry with `mask`, or 0. Read
// first. An error or hang-up that asked for nothing else (epoll reports
// those whatever the mask) goes out as the first type the mask asks for,
// so that the handler meets the error in its own system call; left without
// a type, the descriptor would be added again and end every wait at once.
UINT32 TypeOf(uint32_t events, UINT32 mask) {
  if ((events & EPOLLIN) != 0) {
    return READ_PENDING;
  }
  if ((events & EPOLLOUT) != 0) {
    return WRITE_PENDING;
  }
  if ((events & EPOLLPRI) != 0) {
    return EXCEPT_PENDING;
  }
  if ((events & (EPOLLERR | EPOLLHUP)) != 0) {
    if ((mask & IO_EVENT_MASK_READ) != 0) {
      return READ_PENDING;
    }
    if ((mask & IO_EVENT_MASK_WRITE) != 0) {
      return WRITE_PENDING;
    }
    if ((mask & IO_EVENT_MASK_EXCEPT) != 0) {
      return EXCEPT_PENDING;
    }
  }
  return 0;
}

// Step 7. Returns true when some handler was called.
bool Dispatch(IoEventMonitor *monitor, int epollFd, const epoll_event *events, int count) {
  bool called = false;
  LIST_ENTRY *head = &monitor->monitorEntryList;
  for (LIST_ENTRY *link = head->Flink; link != head;) {
    LIST_ENTRY *next = link->Flink;
    MonitorEntry *entry = EntryOf(link);
    UINT32 type = 0;
    for (int i = 0; i < count; ++i) {
      if (events[i].data.fd == entry->hSocket) {
        type = TypeOf(events[i].events, MaskOf(entry));
        break;
      }
    }
    epoll_ctl(epollFd, EPOLL_CTL_DEL, entry->hSocket, nullptr);
    if (type != 0) {
      called = true;
      if (entry->ioEventHandler(entry, type)) {
        ListRemove(link);
        ShutDownEntry(monitor, entry);
        link = next;
        continue;
      }
    }
    UINT32 mask = MaskOf(entry);
    if (mask != 0) {
      Watch(epollFd, entry->hSocket, EpollEventsOf(mask));
    }
    link = next;
  }
  return called;
}

// Steps 1 to 8. Returns when the monitor has been deleted.
void RunMonitor(HANDLE hMonitor) {
  PVOID user = nullptr;
  if (Pool()->lpVtbl->ReferenceObjectByHandle(Pool(), hMonitor, KSO_OBJECT_EXCLUSIVE_ACCESS,
                                              &user) != 0) {
    return;
  }
  auto *monitor = static_cast<IoEventMonitor *>(user);
  int epollFd = CreateEpoll();
  if (epollFd < 0) {
    syslog(LOG_ERR, "corvane: epoll_create1 failed\n");
    Pool()->lpVtbl->DeleteObject(Pool(), monitor, KSO_OBJECT_EXCLUSIVE_ACCESS);
    return;
  }
  if (ShuttingDown()) {
    Pool()->lpVtbl->DeleteObject(Pool(), monitor, KSO_OBJECT_EXCLUSIVE_ACCESS);
    close(epollFd);
    return;
  }
  std::unique_ptr<epoll_event[]> events(new epoll_event[kMaxEvents]);
  UINT32 idleWaits = 0;
  for (;;) {
    // The monitor's lock is held here.
    HandOver(monitor);
    Unlock(monitor);
    bool rebuild = true;
    for (;;) {
      if (rebuild) {
        close(epollFd);
        epollFd = CreateEpoll();
        if (epollFd < 0) {
          syslog(LOG_ERR, "corvane: epoll_create1 failed\n");
          Lock(monitor);
          Pool()->lpVtbl->DeleteObject(Pool(), monitor, KSO_OBJECT_EXCLUSIVE_ACCESS);
          return;
        }
        FillEpollSet(monitor, epollFd);
        rebuild = false;
      }

      const int waitMs = static_cast<int>(__atomic_load_n(&monitorWaitTime, __ATOMIC_RELAXED));
      int n = epoll_wait(epollFd, events.get(), kMaxEvents, waitMs);
      __atomic_add_fetch(&monitor->waitRounds, 1, __ATOMIC_RELAXED);
      if (n == 0 || (n < 0 && errno == EINTR)) {
        if (n == 0) {
          __atomic_add_fetch(&monitor->waitTimeouts, 1, __ATOMIC_RELAXED);
        }
        idleWaits = EntryCount(monitor) == 0 ? idleWaits + 1 : 0;
        rebuild = true;
      } else if (n < 0) {
        rebuild = true;
      } else {
        rebuild = true;
        for (int i = 0; i < n; ++i) {
          if (events[i].data.fd == monitor->hWakeEvent && (events[i].events & EPOLLIN) != 0) {
            DrainWake(monitor);
            rebuild = false;
            break;
          }
        }
        if (Dispatch(monitor, epollFd, events.get(), n)) {
          rebuild = false;
        }
      }

      Lock(monitor);
      const UINT32 idleLimit = __atomic_load_n(&monitorIdleWaitCount, __ATOMIC_RELAXED);
      if (ShuttingDown() || (idleWaits >= idleLimit && EntryCount(monitor) == 0)) {
        Pool()->lpVtbl->DeleteObject(Pool(), monitor, KSO_OBJECT_EXCLUSIVE_ACCESS);
        close(epollFd);
        return;
      }
      if (!ListEmpty(&monitor->addMonitorEntryList) || monitor->resetFds) {
        break; // to the hand-over, with the lock held
      }
      Unlock(monitor);
    }
  }
}

void IoEventMonitorThread(HANDLE hThread, PVOID pContext) {
  RunMonitor(pContext);
  pIKstl->lpVtbl->KsoExitThread(pIKstl, hThread, 0, TRUE);
}

// A monitor with room. Runs under the pool lock, without the monitor's: the
// count is checked again once the monitor's lock is held.
BOOLEAN CompIoEventMonitorObj(PVOID pUserData, PVOID) {
  const auto *monitor = static_cast<const IoEventMonitor *>(pUserData);
  return EntryCount(monitor) < monitor->maxMonitorEntries;
}

// A new monitor: its lists, its wake-up descriptor, its handle and its
// thread. Runs under the pool lock; the thread waits for it before it takes
// the monitor by its handle.
KSSTATUS InitIoEventMonitorObj(PVOID pUserData, PVOID) {
  auto *monitor = static_cast<IoEventMonitor *>(pUserData);
  monitor->maxMonitorEntries = kMaxMonitorEntries;
  ListInit(&monitor->monitorEntryList);
  ListInit(&monitor->addMonitorEntryList);
  monitor->hWakeEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (monitor->hWakeEvent < 0) {
    return TCP_STATUS(5);
  }
  monitor->objHandle = nullptr;
  Pool()->lpVtbl->GetObjectHandle(Pool(), monitor, &monitor->objHandle);
  KSSTATUS st = pIKstl->lpVtbl->KsoCreateThread(pIKstl, KSO_PRIORITY_NORMAL, IoEventMonitorThread,
                                                monitor->objHandle, nullptr);
  if (st != 0) {
    close(monitor->hWakeEvent);
    monitor->hWakeEvent = -1;
    return st;
  }
  pIKstl->lpVtbl->KsoInterlockedIncrement(pIKstl, &numIoEventMonitorObjects);
  return 0;
}

} // namespace

KSSTATUS InitIOEvent() {
  __atomic_store_n(&shutdownIoEventMonitors, FALSE, __ATOMIC_RELEASE);
  if (CreateRecordPool(sizeof(IoEventMonitor), 10, RelIoEventMonitorObj, &pIoEventMonitorPool) !=
      0) {
    return TCP_STATUS(5);
  }
  return 0;
}

void UnInitIOEvent() {
  __atomic_store_n(&shutdownIoEventMonitors, TRUE, __ATOMIC_RELEASE);
  const UINT64 step = __atomic_load_n(&monitorShutdownWaitTime, __ATOMIC_RELAXED);
  while (__atomic_load_n(&numIoEventMonitorObjects, __ATOMIC_ACQUIRE) != 0) {
    pIKstl->lpVtbl->KsoSleep(pIKstl, step);
  }
  pIKstl->lpVtbl->KsoSleep(pIKstl, step / 2);
  ReleaseRecordPool(&pIoEventMonitorPool);
}

KSSTATUS AddMonitorEntry(MonitorEntry *pEntry, HANDLE *phMonitor) {
  if (ShuttingDown()) {
    return TCP_STATUS(1);
  }
  for (;;) {
    PVOID user = nullptr;
    UINT32 mode = 0;
    KSSTATUS st = Pool()->lpVtbl->CreateObject(
        Pool(), nullptr, InitIoEventMonitorObj, nullptr, CompIoEventMonitorObj, 0,
        KSO_OBJECT_EXCLUSIVE_ACCESS, KSO_OBJECT_EXCLUSIVE_ACCESS, &user, &mode);
    if (st != 0) {
      return st;
    }
    auto *monitor = static_cast<IoEventMonitor *>(user);
    const UINT32 count = EntryCount(monitor);
    if (count >= monitor->maxMonitorEntries) {
      // Filled up by another caller after the search chose it.
      Pool()->lpVtbl->DereferenceObject(Pool(), monitor, KSO_OBJECT_EXCLUSIVE_ACCESS);
      continue;
    }
    pEntry->attached = TRUE;
    ListInsertHead(&monitor->addMonitorEntryList, &pEntry->listEntry);
    SetEntryCount(monitor, count + 1);
    const HANDLE handle = monitor->objHandle;
    Unlock(monitor);
    Wake(monitor);
    if (phMonitor != nullptr) {
      *phMonitor = handle;
    }
    Pool()->lpVtbl->DereferenceObject(Pool(), monitor, KSO_OBJECT_NO_ACCESS);
    return 0;
  }
}

KSSTATUS MonitorEntryEventMaskChange(HANDLE hMonitor) {
  PVOID user = nullptr;
  KSSTATUS st =
      Pool()->lpVtbl->ReferenceObjectByHandle(Pool(), hMonitor, KSO_OBJECT_NO_ACCESS, &user);
  if (st != 0) {
    return st;
  }
  Wake(static_cast<IoEventMonitor *>(user));
  Pool()->lpVtbl->DereferenceObject(Pool(), user, KSO_OBJECT_NO_ACCESS);
  return 0;
}

KSSTATUS RemoveMonitorEntry(MonitorEntry *pEntry, HANDLE hMonitor) {
  PVOID user = nullptr;
  KSSTATUS st =
      Pool()->lpVtbl->ReferenceObjectByHandle(Pool(), hMonitor, KSO_OBJECT_EXCLUSIVE_ACCESS, &user);
  if (st != 0) {
    return st;
  }
  auto *monitor = static_cast<IoEventMonitor *>(user);
  if (!pEntry->attached) {
    // Its IO_SHUTDOWN has been decided on and comes without us.
    Pool()->lpVtbl->DereferenceObject(Pool(), monitor, KSO_OBJECT_EXCLUSIVE_ACCESS);
    return 0;
  }
  __atomic_store_n(&pEntry->stopMonitoring, 1, __ATOMIC_RELEASE);
  monitor->resetFds = TRUE;
  Unlock(monitor);
  Wake(monitor);
  Pool()->lpVtbl->DereferenceObject(Pool(), monitor, KSO_OBJECT_NO_ACCESS);
  while (StopAsked(pEntry)) {
    pIKstl->lpVtbl->KsoSleep(pIKstl, 1000);
  }
  return 0;
}

UINT32 ViewIoEventMonitors(IoEventMonitorView *pViews, UINT32 max) {
  UINT32 count = 0;
  HANDLE scan = nullptr;
  PVOID user = nullptr;
  while (Pool()->lpVtbl->EnumerateObjects(Pool(), &scan, nullptr, nullptr, KSO_OBJECT_SHARED_ACCESS,
                                          &user) == 0) {
    const auto *monitor = static_cast<const IoEventMonitor *>(user);
    if (count < max) {
      pViews[count].objHandle = monitor->objHandle;
      pViews[count].numMonitorEntries = EntryCount(monitor);
      pViews[count].waitRounds = __atomic_load_n(&monitor->waitRounds, __ATOMIC_RELAXED);
      pViews[count].waitTimeouts = __atomic_load_n(&monitor->waitTimeouts, __ATOMIC_RELAXED);
    }
    ++count;
    Pool()->lpVtbl->DereferenceObject(Pool(), user, KSO_OBJECT_SHARED_ACCESS);
  }
  return count;
}
