// The TCP connection transport: the socket, send-tracking and receive-block
// pools, slots 3-12 of I_CONNECTION_TP, the monitor's event handlers, the
// listen threads and the closing of an instance's sockets at its last
// Release.
//
// Locks: every operation takes the socket by its handle with exclusive
// access and lets go of the lock around system calls that may block or call
// back and around RemoveMonitorEntry, keeping its reference. Packet
// completions and the receive and disconnect callbacks run with no socket
// lock held (they are gathered while the lock is held and delivered after),
// so a caller's routine may call the transport again on the same socket.
#include "internal.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

IOM *pTcpSocketPool = nullptr;
IOM *pTcpSendTrackingPool = nullptr;
IOM *pTcpRecvBlockPool = nullptr;
UINT32 tcpRecvWindowSize = 8760;
UINT32 g_PortisTcpVectorAllocations = 0;
int g_PortisTcpAcceptError = 0;
UINT32 g_PortisTcpAcceptResourceWaits = 0;

namespace {

constexpr UINT32 kDefaultWindow = 8760;
constexpr UINT32 kRecvBlockBytes = 1500;
constexpr UINT32 kAddressCopyBytes = 36;
constexpr int kStackFragments = 10;
constexpr UINT32 kNoConnectionLimit = 0xFFFF;
constexpr UINT32 kTraceBytes = 99;
// A descriptor that stands in for a given-up connection: a TCP socket that
// never connects or listens. Made at transport start.
int g_placeholderSocket = -1;

IOM *Pool() {
  return pTcpSocketPool;
}

KSSTATUS BareBadArgument() {
  // Code 4 of facility 2030 without a report: a caller's slip, not a fault.
  return 0xC7EE0004;
}

constexpr PLSktType kTcpKind{2, 1, 6};

bool IsIp4TcpAddress(const PLSockaddr *address) {
  return IsIp4Address(address, kTcpKind);
}

void InitAddress(PLSockaddr *address) {
  InitIp4Address(address, kTcpKind);
}

TcpSocket *SocketOf(MonitorEntry *entry) {
  return reinterpret_cast<TcpSocket *>(reinterpret_cast<char *>(entry) -
                                       offsetof(TcpSocket, monitorEntry));
}

void Lock(TcpSocket *socket) {
  Pool()->lpVtbl->AcquireObject(Pool(), socket, KSO_OBJECT_EXCLUSIVE_ACCESS);
}
void PutSocket(TcpSocket *socket) {
  Pool()->lpVtbl->DereferenceObject(Pool(), socket, KSO_OBJECT_EXCLUSIVE_ACCESS);
}
// The socket named by `handle` with one reference and its lock held
// exclusively, or NULL when the handle names none or it was closed.
TcpSocket *TakeOpenSocket(HANDLE handle) {
  PVOID user = nullptr;
  if (Pool() == nullptr || Pool()->lpVtbl->ReferenceObjectByHandle(
                               Pool(), handle, KSO_OBJECT_EXCLUSIVE_ACCESS, &user) != 0) {
    return nullptr;
  }
  auto *socket = static_cast<TcpSocket *>(user);
  if (socket->closed) {
    PutSocket(socket);
    return nullptr;
  }
  return socket;
}
void UnlockSocket(TcpSocket *socket) {
  Pool()->lpVtbl->ReleaseObject(Pool(), socket);
}
void AddReference(TcpSocket *socket) {
  Pool()->lpVtbl->IncrementReference(Pool(), socket);
}
void DropReference(TcpSocket *socket) {
  Pool()->lpVtbl->DereferenceObject(Pool(), socket, KSO_OBJECT_NO_ACCESS);
}

TcpSendTracking *TrackingOf(LIST_ENTRY *link) {
  return reinterpret_cast<TcpSendTracking *>(reinterpret_cast<char *>(link) -
                                             offsetof(TcpSendTracking, listEntry));
}

// ---- what is delivered after the lock goes ----------------------------------------

// A connect's refused address for the bad-address cache, packets to
// complete, tracking records to delete (which completes theirs) and at most
// one disconnect callback, gathered under a socket's lock.
struct Deferred {
  PLSockaddr bad{};
  bool reportBad = false;
  std::vector<AsyncPkt *> packets;
  std::vector<TcpSendTracking *> tracking;
  PFN_DISCCALLBACK disc = nullptr;
  PVOID discContext = nullptr;
  UINT32 discReason = 0;

  void Complete(AsyncPkt *pkt, KSSTATUS status, UINT32 flags = 0, UINT32 bytes = 0) {
    if (pkt == nullptr) {
      return;
    }
    pkt->status = status;
    pkt->flags = flags;
    pkt->bytesTransferred = bytes;
    packets.push_back(pkt);
  }
  // The disconnect callback, once per socket and only when one is set.
  void Disconnected(TcpSocket *socket, UINT32 reason) {
    if (socket->disconnectIssued) {
      return;
    }
    socket->disconnectIssued = TRUE;
    if (socket->pDiscCallback != nullptr) {
      disc = socket->pDiscCallback;
      discContext = socket->pUserContext;
      discReason = reason;
    }
  }
  void Run() {
    // Filed before the packet completes: a caller that sees the failure
    // finds the address in the cache.
    if (reportBad) {
      reportBad = false;
      AddToBadAddressCache(&bad);
    }
    for (TcpSendTracking *record : tracking) {
      pTcpSendTrackingPool->lpVtbl->DeleteObject(pTcpSendTrackingPool, record,
                                                 KSO_OBJECT_NO_ACCESS);
    }
    tracking.clear();
    for (AsyncPkt *pkt : packets) {
      CompleteAsyncPkt(pkt);
    }
    packets.clear();
    if (disc != nullptr) {
      PFN_DISCCALLBACK call = disc;
      disc = nullptr;
      call(discContext, discReason);
    }
  }
};

// ---- descriptors ----------------------------------------------------------------------

void SetAbortive(int fd) {
  linger off{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
}

// Closes an accepted descriptor that nobody else knows, with a reset.
void CloseAbortively(int fd) {
  SetAbortive(fd);
  close(fd);
}

// Gives up the socket's connection or listening socket: resets it when
// asked, wakes a thread blocked in accept on a listening one (closing it
// alone would not), and keeps the number reserved with the placeholder
// until the record is freed.
void ReleaseDescriptor(TcpSocket *socket, bool abortive, bool listening) {
  const int fd = socket->hSocket;
  if (fd < 0 || socket->descriptorReleased) {
    return;
  }
  socket->descriptorReleased = TRUE;
  if (abortive) {
    SetAbortive(fd);
  }
  if (listening) {
    // A shutdown of a connection would send its end of data before the
    // reset; only a listening socket needs the wake-up.
    shutdown(fd, SHUT_RDWR);
  }
  if (g_placeholderSocket < 0 || dup2(g_placeholderSocket, fd) < 0) {
    // Without a placeholder the number cannot be kept; the release routine
    // must not close it a second time.
    close(fd);
    socket->hSocket = -1;
  }
}

// ---- packet trace ---------------------------------------------------------------------

bool TraceOn(UINT8 bit) {
  return __atomic_load_n(&corvane_master_debug, __ATOMIC_RELAXED) != 0 &&
         (__atomic_load_n(&corvane_master_debug_log_packets, __ATOMIC_RELAXED) & bit) != 0;
}

struct TraceHead {
  int localPort = 0;
  UINT32 peer = 0;
  int tid = 0;
};

TraceHead TraceHeadOf(int fd) {
  TraceHead head;
  sockaddr_in sa{};
  socklen_t length = sizeof sa;
  if (getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &length) == 0) {
    head.localPort = ntohs(sa.sin_port);
  }
  sockaddr_in peer{};
  length = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) == 0) {
    std::memcpy(&head.peer, &peer.sin_addr, 4);
  }
  head.tid = static_cast<int>(syscall(SYS_gettid));
  return head;
}

// The first bytes (at most 99) of the vectors as upper-case hexadecimal pairs.
UINT32 HexOf(const iovec *vectors, int count, UINT32 limit, char *text) {
  static const char kDigits[] = "0123456789ABCDEF";
  UINT32 n = 0;
  for (int i = 0; i < count && n < limit; ++i) {
    const auto *bytes = static_cast<const UINT8 *>(vectors[i].iov_base);
    for (size_t j = 0; j < vectors[i].iov_len && n < limit; ++j, ++n) {
      text[2 * n] = kDigits[bytes[j] >> 4];
      text[2 * n + 1] = kDigits[bytes[j] & 15];
    }
  }
  text[2 * n] = '\0';
  return n;
}

void TraceSendBefore(int fd, const iovec *vectors, int count, UINT32 total) {
  if (!TraceOn(2) || total == 0) {
    return;
  }
  char text[2 * kTraceBytes + 1];
  UINT32 n = HexOf(vectors, count, total < kTraceBytes ? total : kTraceBytes, text);
  TraceHead head = TraceHeadOf(fd);
  syslog(LOG_ERR, "corvane:packets:%d=fd:port=%d:ip=0x%x:send:tid=%d, total=%d, buf[%d]=%s\n", fd,
         head.localPort, head.peer, head.tid, static_cast<int>(total), static_cast<int>(n), text);
}

void TraceSendAfter(int fd, ssize_t sent) {
  if (!TraceOn(2) || sent <= 0) {
    return;
  }
  TraceHead head = TraceHeadOf(fd);
  syslog(LOG_ERR, "corvane:packets:%d=fd:port=%d:ip=0x%x:send:tid=%d, total sent=%d\n", fd,
         head.localPort, head.peer, head.tid, static_cast<int>(sent));
}

void TraceRecv(int fd, const UINT8 *data, ssize_t received) {
  if (!TraceOn(1) || received <= 0) {
    return;
  }
  char text[2 * kTraceBytes + 1];
  iovec vector{const_cast<UINT8 *>(data), static_cast<size_t>(received)};
  const UINT32 total = static_cast<UINT32>(received);
  UINT32 n = HexOf(&vector, 1, total < kTraceBytes ? total : kTraceBytes, text);
  TraceHead head = TraceHeadOf(fd);
  syslog(LOG_ERR, "corvane:packets:%d=fd:port=%d:ip=0x%x:recv:tid=%d, total=%d, buf[%d]=%s\n", fd,
         head.localPort, head.peer, head.tid, static_cast<int>(received), static_cast<int>(n),
         text);
}

// ---- records ------------------------------------------------------------------------

KSSTATUS InitTcpSocketObj(PVOID pUserData, PVOID pInitData) {
  auto *socket = static_cast<TcpSocket *>(pUserData);
  const auto *init = static_cast<const TcpSocketInitData *>(pInitData);
  socket->connectState = NOT_CONNECTED;
  socket->hSocket = init->hSocket;
  socket->interfaceHandle = init->interfaceHandle;
  socket->pUserContext = init->pContext;
  socket->pRecvCallback = init->pCallbackProcedure;
  socket->listenMutex = init->listenMutex;
  socket->doNotLingerOnClose = init->doNotLingerOnClose;
  socket->dynamicallyCreated = init->dynamicallyCreated;
  socket->recvWindow = __atomic_load_n(&tcpRecvWindowSize, __ATOMIC_RELAXED);
  InitAddress(&socket->localAddr);
  InitAddress(&socket->remoteAddr);
  if (init->pLocal != nullptr) {
    CopyPortAndAddress(&socket->localAddr, init->pLocal);
  }
  ListInit(&socket->sendQueueHead);
  if (init->pListenSocket != nullptr) {
    // Init routines run under the pool lock: the reference is the
    // caller's, handed over here.
    socket->pListenSocket = init->pListenSocket;
  }
  return 0;
}

KSSTATUS InitTrackingObj(PVOID pUserData, PVOID pInitData) {
  auto *record = static_cast<TcpSendTracking *>(pUserData);
  record->pAsyncPkt = static_cast<AsyncPkt *>(pInitData);
  record->numBytesSent = 0;
  record->listEntry.Flink = record->listEntry.Blink = nullptr;
  return 0;
}

KSSTATUS InitRecvBlockObj(PVOID pUserData, PVOID) {
  auto *block = static_cast<TcpRecvBlock *>(pUserData);
  block->bufferSize = kRecvBlockBytes;
  block->pBuffer = block->buffer;
  return 0;
}

struct ListenInit {
  TcpSocket *pSocket;
  TcpSocket *pListenSocket;
};

KSSTATUS InitTcpListenObj(PVOID pUserData, PVOID pInitData) {
  auto *record = static_cast<TcpListen *>(pUserData);
  const auto *init = static_cast<const ListenInit *>(pInitData);
  // References on both were taken by the caller (pool calls are not allowed
  // under this pool's lock).
  record->pSocket = init->pSocket;
  record->pListenSocket = init->pListenSocket;
  record->deleteSocketObj = FALSE;
  return 0;
}

void FreeRecvBlock(TcpRecvBlock *block) {
  pTcpRecvBlockPool->lpVtbl->DeleteObject(pTcpRecvBlockPool, block, KSO_OBJECT_NO_ACCESS);
}

// Lowers the listener's count for a counted connection. Lock held.
void ReleaseCountedConnection(TcpSocket *socket) {
  if (socket->connectionCounted && socket->pListenSocket != nullptr) {
    socket->connectionCounted = FALSE;
    pIKstl->lpVtbl->KsoInterlockedDecrement(pIKstl, &socket->pListenSocket->activeConnections);
  }
}

// The monitor whose handler runs on this thread (NULL elsewhere). A
// receive or disconnect callback may call the transport again, and a call
// that stops watching a socket of that same monitor must not wait for the
// monitor thread it runs on.
thread_local HANDLE t_handlingMonitor = nullptr;

// Work item: the removal a callback on the monitor's thread could not wait
// for; the socket's reference was taken for it.
void RemoveEntryLater(PVOID pSocket, PVOID pMonitor) {
  auto *socket = static_cast<TcpSocket *>(pSocket);
  RemoveMonitorEntry(&socket->monitorEntry, pMonitor);
  DropReference(socket);
}

// Stops watching the socket: lock held on entry and on return, released
// around RemoveMonitorEntry. Never from a handler itself; from a callback
// on the socket's own monitor thread the entry is emptied at once and
// removed on a work item.
void StopWatching(TcpSocket *socket) {
  const HANDLE monitor = socket->hIoEventMonitor;
  if (monitor == nullptr) {
    return;
  }
  if (monitor == t_handlingMonitor) {
    __atomic_store_n(&socket->monitorEntry.eventMask, 0u, __ATOMIC_RELEASE);
    AddReference(socket);
    UnlockSocket(socket);
    while (ScheduleWorkItem(RemoveEntryLater, socket, monitor) != 0) {
      pIKstl->lpVtbl->KsoSleep(pIKstl, 10000);
    }
    Lock(socket);
    return;
  }
  UnlockSocket(socket);
  RemoveMonitorEntry(&socket->monitorEntry, monitor);
  Lock(socket);
}

// Sets bits of the entry's mask; outside a handler the monitor is woken.
void SetMaskBits(TcpSocket *socket, UINT32 bits, bool inHandler) {
  __atomic_fetch_or(&socket->monitorEntry.eventMask, bits, __ATOMIC_ACQ_REL);
  if (!inHandler && socket->hIoEventMonitor != nullptr) {
    MonitorEntryEventMaskChange(socket->hIoEventMonitor);
  }
}
void ClearMaskBits(TcpSocket *socket, UINT32 bits) {
  __atomic_fetch_and(&socket->monitorEntry.eventMask, ~bits, __ATOMIC_ACQ_REL);
}

// Starts watching the connected or connecting socket with `mask`; the
// monitor's reference is taken here. Lock held. 0, or the monitor's status
// (the caller then drops that reference after letting go of the lock).
KSSTATUS Watch(TcpSocket *socket, UINT32 mask) {
  AddReference(socket);
  MonitorEntry *entry = &socket->monitorEntry;
  entry->hSocket = socket->hSocket;
  entry->eventMask = mask;
  entry->ioEventHandler = TcpIoEventHandler;
  entry->stopMonitoring = 0;
  HANDLE monitor = nullptr;
  KSSTATUS st = AddMonitorEntry(entry, &monitor);
  if (st != 0) {
    // The caller drops the reference taken here once it let go of the lock.
    return st;
  }
  socket->hIoEventMonitor = monitor;
  return 0;
}

// The connect failed: state, packet, cache. Lock held.
void FailConnect(TcpSocket *socket, Deferred &d) {
  socket->connectState = DISCONNECTED;
  AsyncPkt *pkt = socket->pConnectPkt;
  socket->pConnectPkt = nullptr;
  d.Complete(pkt, TCP_STATUS(18));
  d.bad = socket->remoteAddr;
  d.reportBad = true;
}

// Ends the connection or the listening at once from a caller's Close or
// Disconnect: no longer watched, the descriptor given up (see
// ReleaseDescriptor), terminated and uncounted. Lock held on entry and on
// return.
void EndAtOnce(TcpSocket *socket, bool abortive, bool listening) {
  socket->connectState = ABORTING;
  StopWatching(socket);
  ReleaseDescriptor(socket, abortive, listening);
  socket->connectState = TERMINATED;
  ReleaseCountedConnection(socket);
}

// Terminates a connection from a handler or a failed transfer. Lock held.
void Terminate(TcpSocket *socket, Deferred &d) {
  socket->connectState = TERMINATED;
  ReleaseCountedConnection(socket);
  d.Disconnected(socket, 2);
}

// ---- send queue -----------------------------------------------------------------------

// Gathers the unsent rest of `pkt` (after `skip` bytes) into vectors. Returns
// how many vectors are needed (filling at most `room`) and the byte total.
int GatherUnsent(const AsyncPkt *pkt, UINT32 skip, iovec *vectors, int room, UINT32 *pTotal) {
  UINT32 remaining = pkt->bytesToTransfer;
  int count = 0;
  UINT32 total = 0;
  const LIST_ENTRY *head = &pkt->fragList;
  for (const LIST_ENTRY *link = head->Flink; link != nullptr && link != head && remaining > 0;
       link = link->Flink) {
    const auto *frag = reinterpret_cast<const FragEntry *>(link);
    UINT32 take = frag->byteCount < remaining ? frag->byteCount : remaining;
    remaining -= take;
    UINT32 offset = 0;
    if (skip >= take) {
      skip -= take;
      continue;
    }
    offset = skip;
    skip = 0;
    if (count < room) {
      vectors[count].iov_base = static_cast<char *>(frag->pBuffer) + frag->byteOffset + offset;
      vectors[count].iov_len = take - offset;
    }
    ++count;
    total += take - offset;
  }
  *pTotal = total;
  return count;
}

// Fails every queued send with code 18. Lock held.
void FailQueue(TcpSocket *socket, Deferred &d) {
  while (!ListEmpty(&socket->sendQueueHead)) {
    LIST_ENTRY *link = socket->sendQueueHead.Flink;
    ListRemove(link);
    TcpSendTracking *record = TrackingOf(link);
    if (record->pAsyncPkt != nullptr) {
      record->pAsyncPkt->status = TCP_STATUS(18);
      record->pAsyncPkt->flags = 0;
      record->pAsyncPkt->bytesTransferred = record->numBytesSent;
    }
    const UINT32 bytes = record->pAsyncPkt != nullptr ? record->pAsyncPkt->bytesToTransfer : 0;
    socket->outstandingSendBytes =
        socket->outstandingSendBytes > bytes ? socket->outstandingSendBytes - bytes : 0;
    d.tracking.push_back(record);
  }
}

// Serves the send queue with the lock held (released around each send).
// Returns TRUE when the socket ended and the monitor should let it go.
BOOLEAN TcpServiceSendQueue(TcpSocket *socket, bool inHandler, Deferred &d) {
  if (socket->sendServicing) {
    return FALSE; // the thread serving it takes the new records too
  }
  socket->sendServicing = TRUE;
  bool error = false;
  while (!ListEmpty(&socket->sendQueueHead)) {
    if (socket->connectState != CONNECTED && socket->connectState != DISCONNECTING) {
      FailQueue(socket, d);
      break;
    }
    TcpSendTracking *record = TrackingOf(socket->sendQueueHead.Flink);
    AsyncPkt *pkt = record->pAsyncPkt;
    iovec stackVectors[kStackFragments];
    iovec *vectors = stackVectors;
    UINT32 total = 0;
    int count = GatherUnsent(pkt, record->numBytesSent, stackVectors, kStackFragments, &total);
    if (count > kStackFragments) {
      __atomic_fetch_add(&g_PortisTcpVectorAllocations, 1, __ATOMIC_RELAXED);
      vectors = static_cast<iovec *>(
          pIKstl->lpVtbl->KsoAllocPagedMemory(pIKstl, static_cast<UINT32>(count * sizeof(iovec))));
      if (vectors == nullptr) {
        error = true;
        socket->connectState = TERMINATED;
        FailQueue(socket, d);
        break;
      }
      GatherUnsent(pkt, record->numBytesSent, vectors, count, &total);
    }
    ssize_t sent = 0;
    if (total > 0) {
      const int fd = socket->hSocket;
      UnlockSocket(socket);
      TraceSendBefore(fd, vectors, count, total);
      msghdr message{};
      message.msg_iov = vectors;
      message.msg_iovlen = static_cast<size_t>(count);
      sent = sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
      const int sendErrno = errno;
      TraceSendAfter(fd, sent);
      if (vectors != stackVectors) {
        pIKstl->lpVtbl->KsoFreeMemory(pIKstl, vectors);
      }
      Lock(socket);
      if (sent < 0) {
        if (sendErrno != EAGAIN && sendErrno != EWOULDBLOCK) {
          error = true;
        }
        sent = 0;
      } else if (static_cast<UINT64>(sent) > total) {
        error = true;
        sent = 0;
      }
    } else if (vectors != stackVectors) {
      pIKstl->lpVtbl->KsoFreeMemory(pIKstl, vectors);
    }
    record->numBytesSent += static_cast<UINT32>(sent);
    if (static_cast<UINT32>(sent) < total) {
      if (error) {
        socket->connectState = TERMINATED;
        FailQueue(socket, d);
      }
      break;
    }
    // Fully sent.
    ListRemove(&record->listEntry);
    const UINT32 done = record->numBytesSent;
    socket->outstandingSendBytes =
        socket->outstandingSendBytes > done ? socket->outstandingSendBytes - done : 0;
    UINT32 flags = 0;
    if (socket->issueLowSendThresholdSignal &&
        socket->outstandingSendBytes <= socket->lowSendThreshold) {
      flags = 2;
      socket->issueLowSendThresholdSignal = FALSE;
    }
    pkt->status = 0;
    pkt->flags = flags;
    pkt->bytesTransferred = done;
    d.tracking.push_back(record);
  }
  socket->sendServicing = FALSE;

  if (!ListEmpty(&socket->sendQueueHead)) {
    SetMaskBits(socket, IO_EVENT_MASK_WRITE, inHandler);
    return FALSE;
  }
  if (socket->pDisconnectPkt != nullptr) {
    AsyncPkt *pkt = socket->pDisconnectPkt;
    socket->pDisconnectPkt = nullptr;
    if (socket->connectState == DISCONNECTING) {
      if (shutdown(socket->hSocket, SHUT_WR) == 0) {
        socket->connectState = socket->disconnectIssued ? TERMINATED : DISCONNECTED;
        d.Complete(pkt, 0);
      } else {
        socket->connectState = TERMINATED;
        d.Complete(pkt, TCP_STATUS(18));
      }
    } else {
      d.Complete(pkt, TCP_STATUS(18));
    }
  }
  if (socket->connectState == TERMINATED) {
    if (!inHandler) {
      StopWatching(socket);
    }
    ReleaseCountedConnection(socket);
    d.Disconnected(socket, 2);
    return TRUE;
  }
  return FALSE;
}

// ---- monitor handlers ----------------------------------------------------------------

// The connect's outcome on its write event: SO_ERROR decides, so a peer
// that speaks first (a read event before the write event) does not fail a
// connect that succeeded.
void CompleteConnect(TcpSocket *socket, bool failed, Deferred &d) {
  if (!failed) {
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(socket->hSocket, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
      failed = true;
    }
  }
  if (failed) {
    FailConnect(socket, d);
    __atomic_store_n(&socket->monitorEntry.eventMask, 0u, __ATOMIC_RELEASE);
    return;
  }
  socket->connectState = CONNECTED;
  AsyncPkt *pkt = socket->pConnectPkt;
  socket->pConnectPkt = nullptr;
  d.Complete(pkt, 0);
  __atomic_store_n(&socket->monitorEntry.eventMask, IO_EVENT_MASK_READ, __ATOMIC_RELEASE);
}

BOOLEAN TcpReadPendingHandler(TcpSocket *socket) {
  Deferred d;
  Lock(socket);
  ClearMaskBits(socket, IO_EVENT_MASK_READ);
  const UINT32 state = socket->connectState;
  if (state == CONNECT_PENDING) {
    socket->readPendingEventWhileConnecting = TRUE;
    UnlockSocket(socket);
    return FALSE;
  }
  if (state != CONNECTED && state != DISCONNECTING && state != DISCONNECTED) {
    UnlockSocket(socket);
    return FALSE;
  }
  const int fd = socket->hSocket;
  UnlockSocket(socket);

  PVOID user = nullptr;
  UINT32 mode = 0;
  if (pTcpRecvBlockPool->lpVtbl->CreateObject(pTcpRecvBlockPool, nullptr, InitRecvBlockObj, nullptr,
                                              nullptr, 0, KSO_OBJECT_NO_ACCESS,
                                              KSO_OBJECT_NO_ACCESS, &user, &mode) != 0) {
    Lock(socket);
    Terminate(socket, d);
    UnlockSocket(socket);
    d.Run();
    return TRUE;
  }
  auto *block = static_cast<TcpRecvBlock *>(user);
  ssize_t n = recv(fd, block->pBuffer, block->bufferSize, 0);
  // Kept before the trace and the lock can change it.
  const int recvErrno = errno;
  TraceRecv(fd, block->pBuffer, n);
  Lock(socket);
  const UINT32 now = socket->connectState;
  if (now != CONNECTED && now != DISCONNECTING && now != DISCONNECTED) {
    UnlockSocket(socket);
    FreeRecvBlock(block);
    return FALSE;
  }
  if (n < 0 || n > static_cast<ssize_t>(kRecvBlockBytes)) {
    if (n < 0 && (recvErrno == EAGAIN || recvErrno == EWOULDBLOCK || recvErrno == EINTR)) {
      SetMaskBits(socket, IO_EVENT_MASK_READ, true);
      UnlockSocket(socket);
      FreeRecvBlock(block);
      return FALSE;
    }
    Terminate(socket, d);
    UnlockSocket(socket);
    FreeRecvBlock(block);
    d.Run();
    return TRUE;
  }
  if (n == 0) {
    BOOLEAN result = FALSE;
    if (now == DISCONNECTED) {
      socket->connectState = TERMINATED;
      ReleaseCountedConnection(socket);
      result = TRUE;
    }
    d.Disconnected(socket, 1);
    UnlockSocket(socket);
    FreeRecvBlock(block);
    d.Run();
    return result;
  }
  // The callback runs without the lock: it may send or receive on the
  // socket. The read bit stays clear meanwhile, so no other read comes.
  const PFN_RECVCALLBACK callback = socket->pRecvCallback;
  const PVOID context = socket->pUserContext;
  UnlockSocket(socket);
  UINT32 taken = 0;
  callback(context, 0, static_cast<UINT32>(n), block->pBuffer, &taken);
  // A callback that claims more than it was given takes everything.
  if (taken > static_cast<UINT32>(n)) {
    taken = static_cast<UINT32>(n);
  }
  Lock(socket);
  if (taken == static_cast<UINT32>(n)) {
    SetMaskBits(socket, IO_EVENT_MASK_READ, true);
    UnlockSocket(socket);
    FreeRecvBlock(block);
    return FALSE;
  }
  socket->pRecvBlock = block;
  socket->recvBytesTaken = taken;
  socket->recvBytesToConsume = static_cast<UINT32>(n) - taken;
  UnlockSocket(socket);
  return FALSE;
}

BOOLEAN TcpWritePendingHandler(TcpSocket *socket) {
  Deferred d;
  BOOLEAN result = FALSE;
  Lock(socket);
  ClearMaskBits(socket, IO_EVENT_MASK_WRITE | IO_EVENT_MASK_EXCEPT);
  const UINT32 state = socket->connectState;
  if (state == CONNECTED || state == DISCONNECTING) {
    result = TcpServiceSendQueue(socket, true, d);
  } else if (state == CONNECT_PENDING) {
    CompleteConnect(socket, false, d);
  }
  UnlockSocket(socket);
  d.Run();
  return result;
}

BOOLEAN TcpExceptPendingHandler(TcpSocket *socket) {
  Deferred d;
  Lock(socket);
  if (socket->connectState == CONNECT_PENDING) {
    CompleteConnect(socket, true, d);
  }
  UnlockSocket(socket);
  d.Run();
  return TRUE;
}

void TcpIoShutdownHandler(TcpSocket *socket) {
  Lock(socket);
  socket->hIoEventMonitor = nullptr;
  UnlockSocket(socket);
  DropReference(socket);
}

// ---- listening ------------------------------------------------------------------------

TcpSocket *CreateSocketRecord(TcpSocketInitData *init) {
  PVOID user = nullptr;
  UINT32 mode = 0;
  if (Pool()->lpVtbl->CreateObject(Pool(), init, InitTcpSocketObj, nullptr, nullptr, 0,
                                   KSO_OBJECT_EXCLUSIVE_ACCESS, KSO_OBJECT_EXCLUSIVE_ACCESS, &user,
                                   &mode) != 0) {
    return nullptr;
  }
  auto *socket = static_cast<TcpSocket *>(user);
  HANDLE handle = nullptr;
  Pool()->lpVtbl->GetObjectHandle(Pool(), socket, &handle);
  socket->objHandle = handle;
  return socket;
}

// Takes an accepted descriptor into `socket` (listener or pre-made): the
// connect callback has taken it. Lock held.
// Returns false when the monitor's reference must be dropped (after the
// lock goes): the socket is connected but not watched.
bool TakeConnection(TcpSocket *socket, int fd, Deferred &d) {
  socket->hSocket = fd;
  socket->descriptorReleased = FALSE;
  socket->connectState = CONNECTED;
  AsyncPkt *pkt = socket->pConnectPkt;
  socket->pConnectPkt = nullptr;
  d.Complete(pkt, 0);
  MakeSocketNonBlocking(fd);
  return Watch(socket, IO_EVENT_MASK_READ) == 0;
}

// Returns true when the thread should end.
bool HandleSingleAccept(TcpSocket *listener, int fd, Deferred &d) {
  AsyncPkt *connectPkt = nullptr;
  PFN_DISCCALLBACK disc = nullptr;
  void *context = nullptr;
  KSSTATUS st = listener->pConnCallback(listener->pUserContext, &listener->remoteAddr,
                                        listener->objHandle, &context, &disc, &connectPkt);
  if (st != 0) {
    UnlockSocket(listener);
    CloseAbortively(fd);
    return false;
  }
  listener->pUserContext = context;
  listener->pDiscCallback = disc;
  listener->pConnectPkt = connectPkt;
  const int listening = listener->hSocket;
  const bool watched = TakeConnection(listener, fd, d);
  UnlockSocket(listener);
  if (!watched) {
    DropReference(listener);
  }
  CloseAbortively(listening);
  return true;
}

// Deletes a listen record held exclusively with one reference of the caller,
// and lets go of both; its release routine deletes the waiting socket too
// when `deleteSocket` is set.
void DeleteListenRecord(IOM *listenPool, TcpListen *record, BOOLEAN deleteSocket) {
  record->deleteSocketObj = deleteSocket;
  listenPool->lpVtbl->DeleteObject(listenPool, record, KSO_OBJECT_EXCLUSIVE_ACCESS);
  listenPool->lpVtbl->DereferenceObject(listenPool, record, KSO_OBJECT_NO_ACCESS);
}

// One accepted connection of a multi-listen socket; listen mutex and the
// listener's lock are not held on entry.
void HandleMultiAccept(TcpSocket *listener, int fd, const sockaddr_in &peer) {
  const IKstlVtbl *k = pIKstl->lpVtbl;
  k->KsoAcquireMutex(pIKstl, listener->listenMutex);
  IOM *listenPool = listener->pTcpListenHandle;
  for (;;) {
    const UINT32 waiting = __atomic_load_n(&listener->numListenObjects, __ATOMIC_ACQUIRE);
    const UINT32 active = __atomic_load_n(&listener->activeConnections, __ATOMIC_ACQUIRE);
    PVOID user = nullptr;
    HANDLE scan = nullptr;
    if (waiting == 0 ||
        (listener->maxActiveConnections != kNoConnectionLimit &&
         active >= listener->maxActiveConnections) ||
        listenPool == nullptr ||
        listenPool->lpVtbl->EnumerateObjects(listenPool, &scan, nullptr, nullptr,
                                             KSO_OBJECT_EXCLUSIVE_ACCESS, &user) != 0) {
      k->KsoReleaseMutex(pIKstl, listener->listenMutex);
      CloseAbortively(fd);
      return;
    }
    auto *record = static_cast<TcpListen *>(user);
    TcpSocket *socket = record->pSocket;
    Deferred d;
    Lock(socket);
    if (socket->closed) {
      // Its owner closed the waiting socket: the record goes (a replacement
      // is made) and the next one is tried.
      UnlockSocket(socket);
      DeleteListenRecord(listenPool, record, FALSE);
      continue;
    }
    StoreSystemAddress(&socket->remoteAddr, peer);
    AsyncPkt *connectPkt = nullptr;
    PFN_DISCCALLBACK disc = nullptr;
    void *context = nullptr;
    KSSTATUS st = listener->pConnCallback(listener->pUserContext, &socket->remoteAddr,
                                          socket->objHandle, &context, &disc, &connectPkt);
    const bool taken = st == 0;
    bool watched = true;
    if (taken) {
      socket->pUserContext = context;
      socket->pDiscCallback = disc;
      socket->pConnectPkt = connectPkt;
      watched = TakeConnection(socket, fd, d);
      pIKstl->lpVtbl->KsoInterlockedIncrement(pIKstl, &listener->activeConnections);
      socket->connectionCounted = TRUE;
    }
    UnlockSocket(socket);
    if (!watched) {
      DropReference(socket);
    }
    if (taken) {
      // The record goes (its release routine makes a replacement); the
      // socket stays.
      DeleteListenRecord(listenPool, record, FALSE);
    } else {
      listenPool->lpVtbl->DereferenceObject(listenPool, record, KSO_OBJECT_EXCLUSIVE_ACCESS);
      CloseAbortively(fd);
    }
    k->KsoReleaseMutex(pIKstl, listener->listenMutex);
    d.Run();
    return;
  }
}

int AcceptOnce(int fd, sockaddr_in *peer, socklen_t *length) {
  int injected = __atomic_exchange_n(&g_PortisTcpAcceptError, 0, __ATOMIC_ACQ_REL);
  if (injected != 0) {
    errno = injected;
    return -1;
  }
  return accept4(fd, reinterpret_cast<sockaddr *>(peer), length, SOCK_CLOEXEC);
}

bool AcceptErrorIsTransient(int error) {
  switch (error) {
  case EINTR:
  case ECONNABORTED:
  case EPROTO:
  case EMFILE:
  case ENFILE:
  case ENOBUFS:
  case ENOMEM:
    return true;
  default:
    return false;
  }
}

bool AcceptErrorIsResource(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

void RunListen(TcpSocket *listener) {
  Lock(listener);
  if (listener->closed || listener->descriptorReleased || listen(listener->hSocket, 4096) != 0) {
    PutSocket(listener);
    return;
  }
  const int fd = listener->hSocket;
  const UINT32 mode = listener->listenMode;
  UnlockSocket(listener);
  for (;;) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    int accepted = AcceptOnce(fd, &peer, &length);
    if (accepted < 0) {
      const int error = errno;
      Lock(listener);
      const bool closed = listener->closed != FALSE;
      UnlockSocket(listener);
      if (closed || !AcceptErrorIsTransient(error)) {
        break;
      }
      if (AcceptErrorIsResource(error)) {
        __atomic_add_fetch(&g_PortisTcpAcceptResourceWaits, 1, __ATOMIC_RELEASE);
        pIKstl->lpVtbl->KsoSleep(pIKstl, 100000);
      }
      continue;
    }
    Lock(listener);
    if (listener->closed || length != sizeof peer) {
      UnlockSocket(listener);
      CloseAbortively(accepted);
      if (listener->closed) {
        break;
      }
      continue;
    }
    if (mode == CTL_SINGLE_LISTEN_MODE) {
      StoreSystemAddress(&listener->remoteAddr, peer);
      Deferred d;
      if (HandleSingleAccept(listener, accepted, d)) {
        d.Run();
        DropReference(listener);
        return;
      }
      continue;
    }
    UnlockSocket(listener);
    HandleMultiAccept(listener, accepted, peer);
  }
  DropReference(listener);
}

// Makes one pre-made socket of `listener`; failures are silent. Under the
// listener's listen mutex.
void MakeDynSocket(TcpSocket *listener) {
  AddReference(listener); // the pre-made socket's reference on its listener
  TcpSocketInitData init{};
  init.pCallbackProcedure = listener->pRecvCallback;
  init.interfaceHandle = listener->interfaceHandle;
  init.hSocket = -1;
  init.pListenSocket = listener;
  init.dynamicallyCreated = TRUE;
  TcpSocket *socket = CreateSocketRecord(&init);
  if (socket == nullptr) {
    DropReference(listener);
    return;
  }
  UnlockSocket(socket);
  // The listen record's references on both sockets.
  AddReference(socket);
  AddReference(listener);
  ListenInit listenInit{socket, listener};
  IOM *listenPool = listener->pTcpListenHandle;
  PVOID user = nullptr;
  UINT32 mode = 0;
  if (listenPool == nullptr || listenPool->lpVtbl->CreateObject(
                                   listenPool, &listenInit, InitTcpListenObj, nullptr, nullptr, 0,
                                   KSO_OBJECT_NO_ACCESS, KSO_OBJECT_NO_ACCESS, &user, &mode) != 0) {
    DropReference(listener);
    DropReference(socket);
    Pool()->lpVtbl->DeleteObject(Pool(), socket, KSO_OBJECT_NO_ACCESS);
    return;
  }
  pIKstl->lpVtbl->KsoInterlockedIncrement(pIKstl, &listener->numListenObjects);
}

// ---- I_CONNECTION_TP slots 3-12 -----------------------------------------------------

KSSTATUS TcpOpenSocket(I_CONNECTION_TP *This, SCHANDLE, PVOID pContext,
                       PFN_RECVCALLBACK pRecvCallback, PLSockaddr *pLocal, UINT32 openFlags,
                       HANDLE *phSocket) {
  if (pRecvCallback == nullptr || phSocket == nullptr ||
      (pLocal != nullptr && !IsIp4TcpAddress(pLocal))) {
    return TCP_STATUS(4);
  }
  sockaddr_in bindAddress{};
  bindAddress.sin_family = AF_INET;
  if (pLocal != nullptr) {
    bindAddress = SystemAddressOf(pLocal);
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return TCP_STATUS(5);
  }
  const int on = 1;
  if ((openFlags & 1) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  const int idle = 120;
  const int count = 2;
  const int interval = 60;
  if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0) {
    close(fd);
    return TCP_STATUS(1);
  }
  if (bind(fd, reinterpret_cast<const sockaddr *>(&bindAddress), sizeof bindAddress) != 0) {
    close(fd);
    return TCP_STATUS(24);
  }
  HANDLE listenMutex = nullptr;
  if (pIKstl->lpVtbl->KsoAllocMutex(pIKstl, 0, &listenMutex) != 0) {
    close(fd);
    return TCP_STATUS(5);
  }
  TcpSocketInitData init{};
  init.pContext = pContext;
  init.pCallbackProcedure = pRecvCallback;
  init.interfaceHandle = reinterpret_cast<IInstance *>(This);
  init.hSocket = fd;
  init.listenMutex = listenMutex;
  init.doNotLingerOnClose = (openFlags & 2) != 0 ? TRUE : FALSE;
  init.pLocal = pLocal;
  TcpSocket *socket = CreateSocketRecord(&init);
  if (socket == nullptr) {
    pIKstl->lpVtbl->KsoDestroyMutex(pIKstl, listenMutex);
    close(fd);
    return TCP_STATUS(5);
  }
  const HANDLE handle = socket->objHandle;
  UnlockSocket(socket);
  *phSocket = handle;
  return 0;
}

KSSTATUS TcpCloseSocket(I_CONNECTION_TP *, HANDLE hSocket, AsyncPkt *pPkt) {
  if (!HasCompletion(pPkt)) {
    return BareBadArgument();
  }
  TcpSocket *socket = TakeOpenSocket(hSocket);
  if (socket == nullptr) {
    return BareBadArgument();
  }
  Deferred d;
  socket->closed = TRUE;
  const UINT32 state = socket->connectState;
  if (state >= LISTENING && state <= DISCONNECTED) {
    EndAtOnce(socket, socket->doNotLingerOnClose || state == LISTENING, state == LISTENING);
    d.Disconnected(socket, 2);
    AsyncPkt *connectPkt = socket->pConnectPkt;
    socket->pConnectPkt = nullptr;
    d.Complete(connectPkt, TCP_STATUS(18));
  } else if (state == NOT_CONNECTED && socket->hSocket >= 0 && socket->doNotLingerOnClose) {
    SetAbortive(socket->hSocket);
  }
  const bool multi = socket->listenMode == CTL_MULTI_LISTEN_MODE;
  // A pre-made socket still waiting for a connection is held by its listen
  // record until the listener closes or the record is taken: its packet
  // completes at once, as a multi-listen socket's does.
  const bool completeNow = multi || (socket->dynamicallyCreated && state == NOT_CONNECTED);
  if (!completeNow) {
    socket->pClosePkt = pPkt;
  }
  const HANDLE listenMutex = socket->listenMutex;
  UnlockSocket(socket);
  if (multi && listenMutex != nullptr) {
    pIKstl->lpVtbl->KsoAcquireMutex(pIKstl, listenMutex);
    Lock(socket);
    socket->buildDynamicSockets = FALSE;
    IOM *listenPool = socket->pTcpListenHandle;
    UnlockSocket(socket);
    if (listenPool != nullptr) {
      PVOID user = nullptr;
      for (;;) {
        HANDLE scan = nullptr;
        if (listenPool->lpVtbl->EnumerateObjects(listenPool, &scan, nullptr, nullptr,
                                                 KSO_OBJECT_EXCLUSIVE_ACCESS, &user) != 0) {
          break;
        }
        DeleteListenRecord(listenPool, static_cast<TcpListen *>(user), TRUE);
      }
    }
    pIKstl->lpVtbl->KsoReleaseMutex(pIKstl, listenMutex);
  }
  if (completeNow) {
    d.Complete(pPkt, 0);
  }
  d.Run();
  // The creation reference, then ours: the record is freed (and a kept
  // close packet completed) when the last one goes.
  Pool()->lpVtbl->DeleteObject(Pool(), socket, KSO_OBJECT_NO_ACCESS);
  DropReference(socket);
  return KS_TRANSPORT_PENDING;
}

KSSTATUS TcpConnect(I_CONNECTION_TP *, HANDLE hSocket, PLSockaddr *pRemote, UINT32 connectFlags,
                    AsyncPkt *pPkt, PFN_DISCCALLBACK pDiscCallback) {
  if (!HasCompletion(pPkt) || pDiscCallback == nullptr || !IsIp4TcpAddress(pRemote)) {
    return BareBadArgument();
  }
  if ((connectFlags & 1) == 0 && BadAddress(pRemote)) {
    return TCP_STATUS(25);
  }
  TcpSocket *socket = TakeOpenSocket(hSocket);
  if (socket == nullptr) {
    return BareBadArgument();
  }
  if (socket->connectState != NOT_CONNECTED || socket->hSocket < 0) {
    PutSocket(socket);
    return TCP_STATUS(15);
  }
  socket->connectState = CONNECT_PENDING;
  CopyPortAndAddress(&socket->remoteAddr, pRemote);
  socket->pDiscCallback = pDiscCallback;
  const int fd = socket->hSocket;
  UnlockSocket(socket);

  KSSTATUS st = MakeSocketNonBlocking(fd);
  if (st != 0) {
    DropReference(socket);
    return st;
  }
  sockaddr_in to = SystemAddressOf(pRemote);
  if (connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0 &&
      errno != EINPROGRESS) {
    DropReference(socket);
    return TCP_STATUS(1);
  }
  Lock(socket);
  if (socket->connectState != CONNECT_PENDING) {
    PutSocket(socket);
    return TCP_STATUS(1);
  }
  socket->pConnectPkt = pPkt;
  st = Watch(socket, IO_EVENT_MASK_READ | IO_EVENT_MASK_WRITE | IO_EVENT_MASK_EXCEPT);
  if (st != 0) {
    socket->pConnectPkt = nullptr;
    PutSocket(socket);
    DropReference(socket); // the monitor's
    return st;
  }
  PutSocket(socket);
  return KS_TRANSPORT_PENDING;
}

KSSTATUS TcpSetListenMode(I_CONNECTION_TP *, HANDLE hSocket, UINT32 listenMode,
                          UINT32 preAllocNumber, UINT32 maxConnections,
                          PFN_CONNCALLBACK pConnCallback) {
  if ((listenMode != CTL_SINGLE_LISTEN_MODE && listenMode != CTL_MULTI_LISTEN_MODE) ||
      pConnCallback == nullptr || preAllocNumber > maxConnections ||
      (listenMode == CTL_MULTI_LISTEN_MODE && preAllocNumber > 255)) {
    return TCP_STATUS(4);
  }
  TcpSocket *socket = TakeOpenSocket(hSocket);
  if (socket == nullptr) {
    return TCP_STATUS(4);
  }
  if (socket->connectState != NOT_CONNECTED || socket->listenMutex == nullptr) {
    PutSocket(socket);
    return TCP_STATUS(15);
  }
  const IKstlVtbl *k = pIKstl->lpVtbl;
  const HANDLE listenMutex = socket->listenMutex;
  // The listen mutex comes before the record's lock.
  UnlockSocket(socket);
  k->KsoAcquireMutex(pIKstl, listenMutex);
  Lock(socket);
  if (socket->closed || socket->connectState != NOT_CONNECTED) {
    const bool closed = socket->closed != FALSE;
    UnlockSocket(socket);
    k->KsoReleaseMutex(pIKstl, listenMutex);
    DropReference(socket);
    return closed ? TCP_STATUS(4) : TCP_STATUS(15);
  }
  socket->connectState = LISTENING;
  socket->listenMode = listenMode;
  socket->pConnCallback = pConnCallback;
  KSSTATUS result = 0;
  if (listenMode == CTL_MULTI_LISTEN_MODE) {
    IOM *listenPool = nullptr;
    if (CreateRecordPool(sizeof(TcpListen), 10, RelTcpListenObj, &listenPool) != 0) {
      result = TCP_STATUS(5);
    } else {
      socket->pTcpListenHandle = listenPool;
    }
  }
  UnlockSocket(socket);
  if (result == 0) {
    AddReference(socket); // the listen thread's
    HANDLE thread = nullptr;
    if (k->KsoCreateThread(pIKstl, KSO_PRIORITY_NORMAL, TcpListenThread, socket, &thread) != 0) {
      DropReference(socket);
      result = TCP_STATUS(5);
    }
  }
  if (result == 0 && listenMode == CTL_MULTI_LISTEN_MODE) {
    Lock(socket);
    const UINT32 wanted = preAllocNumber == 0 ? 10 : preAllocNumber;
    socket->preAllocateNumber = wanted < maxConnections ? wanted : maxConnections;
    socket->maxActiveConnections = maxConnections;
    socket->buildDynamicSockets = TRUE;
    const UINT32 count = socket->preAllocateNumber;
    UnlockSocket(socket);
    for (UINT32 i = 0; i < count; ++i) {
      AllocateDynSocket(socket);
    }
  }
  k->KsoReleaseMutex(pIKstl, listenMutex);
  DropReference(socket);
  return result;
}

KSSTATUS TcpRecv(I_CONNECTION_TP *, HANDLE hSocket, AsyncPkt *pPkt) {
  if (!HasCompletion(pPkt) || pPkt->fragList.Flink == nullptr) {
    return TCP_STATUS(4);
  }
  TcpSocket *socket = TakeOpenSocket(hSocket);
  if (socket == nullptr) {
    return TCP_STATUS(4);
  }
  const UINT32 state = socket->connectState;
  if (state != CONNECTED && state != DISCONNECTING && state != DISCONNECTED) {
    PutSocket(socket);
    return TCP_STATUS(15);
  }
  TcpRecvBlock *block = socket->pRecvBlock;
  if (block == nullptr) {
    PutSocket(socket);
    return TCP_STATUS(8);
  }
  // Copied under the lock (at most one block): two Recv calls at once must
  // not hand out the same bytes.
  UINT32 copied = 0;
  const LIST_ENTRY *head = &pPkt->fragList;
  for (const LIST_ENTRY *link = head->Flink;
       link != nullptr && link != head && socket->recvBytesToConsume > 0; link = link->Flink) {
    const auto *frag = reinterpret_cast<const FragEntry *>(link);
    UINT32 take =
        frag->byteCount < socket->recvBytesToConsume ? frag->byteCount : socket->recvBytesToConsume;
    std::memcpy(static_cast<char *>(frag->pBuffer) + frag->byteOffset,
                block->pBuffer + socket->recvBytesTaken, take);
    socket->recvBytesTaken += take;
    socket->recvBytesToConsume -= take;
    copied += take;
  }
  bool freeBlock = false;
  if (socket->recvBytesToConsume == 0) {
    socket->pRecvBlock = nullptr;
    socket->recvBytesTaken = 0;
    freeBlock = true;
    const UINT32 now = socket->connectState;
    if (now == CONNECTED || now == DISCONNECTING || now == DISCONNECTED) {
      SetMaskBits(socket, IO_EVENT_MASK_READ, false);
    }
  }
  PutSocket(socket);
  if (freeBlock) {
    FreeRecvBlock(block);
  }
  pPkt->status = 0;
  pPkt->flags = 0;
  pPkt->bytesTransferred = copied;
  CompleteAsyncPkt(pPkt);
  return KS_TRANSPORT_PENDING;
}

KSSTATUS TcpSend(I_CONNECTION_TP *, HANDLE hSocket, UINT32, AsyncPkt *pPkt) {
  if (!HasCompletion(pPkt) || pPkt->fragList.Flink == nullptr) {
    return BareBadArgument();
  }
  TcpSocket *socket = TakeOpenSocket(hSocket);
  if (socket == nullptr) {
    return BareBadArgument();
  }
  if (socket->connectState != CONNECTED) {
    PutSocket(socket);
    return TCP_STATUS(15);
  }
  PVOID user = nullptr;
  UINT32 mode = 0;
  if (pTcpSendTrackingPool->lpVtbl->CreateObject(pTcpSendTrackingPool, pPkt, InitTrackingObj,
                                                 nullptr, nullptr, 0, KSO_OBJECT_NO_ACCESS,
                                                 KSO_OBJECT_NO_ACCESS, &user, &mode) != 0) {
    PutSocket(socket);
    return TCP_STATUS(5);
  }
  auto *record = static_cast<TcpSendTracking *>(user);
  const bool only = ListEmpty(&socket->sendQueueHead);
  ListInsertTail(&socket->sendQueueHead, &record->listEntry);
  socket->outstandingSendBytes += pPkt->bytesToTransfer;
  KSSTATUS result = KS_TRANSPORT_PENDING;
  if (socket->highSendThreshold != 0 && socket->outstandingSendBytes > socket->highSendThreshold) {
    // Severity 0: a warning that the queue is long, not a failure.
    result = KsStatusBuild_log(0, KS_FACILITY_TCP, 0x1001, __FILE__, __LINE__, __func__);
    socket->issueLowSendThresholdSignal = TRUE;
  }
  Deferred d;
  if (only) {
    TcpServiceSendQueue(socket, false, d);
  }
  PutSocket(socket);
  d.Run();
  return result;
}

// The abort of Disconnect. Lock held on entry and on return.
void Abort(TcpSocket *socket, bool withCallback, Deferred &d) {
  EndAtOnce(socket, true, false);
  if (withCallback) {
    d.Disconnected(socket, 2);
  } else {
    socket->disconnectIssued = TRUE;
  }
}

KSSTATUS TcpDisconnect(I_CONNECTION_TP *, HANDLE hSocket, UINT32 discFlags, AsyncPkt *pPkt) {
  if (!HasCompletion(pPkt) || (discFlags & 3) == 0) {
    return TCP_STATUS(4);
  }
  TcpSocket *socket = TakeOpenSocket(hSocket);
  if (socket == nullptr) {
    return TCP_STATUS(4);
  }
  const bool abortive = (discFlags & 2) != 0;
  Deferred d;
  switch (socket->connectState) {
  case NOT_CONNECTED:
  case TERMINATED:
  case ABORTING:
    PutSocket(socket);
    return TCP_STATUS(15);
  case LISTENING:
  case DISCONNECTING:
    PutSocket(socket);
    return TCP_STATUS(1);
  case CONNECT_PENDING:
    Abort(socket, false, d);
    d.Complete(pPkt, 0);
    break;
  case DISCONNECTED:
    if (!abortive) {
      PutSocket(socket);
      return TCP_STATUS(15);
    }
    Abort(socket, true, d);
    d.Complete(pPkt, 0);
    break;
  case CONNECTED:
    if (abortive) {
      Abort(socket, true, d);
      d.Complete(pPkt, 0);
      break;
    }
    socket->connectState = DISCONNECTING;
    if (!ListEmpty(&socket->sendQueueHead)) {
      socket->pDisconnectPkt = pPkt;
      PutSocket(socket);
      return KS_TRANSPORT_PENDING;
    }
    if (shutdown(socket->hSocket, SHUT_WR) != 0) {
      socket->connectState = TERMINATED;
      ReleaseCountedConnection(socket);
      d.Disconnected(socket, 2);
      StopWatching(socket);
      d.Complete(pPkt, TCP_STATUS(18));
    } else if (socket->disconnectIssued) {
      socket->connectState = TERMINATED;
      StopWatching(socket);
      d.Complete(pPkt, 0);
    } else {
      socket->connectState = DISCONNECTED;
      d.Complete(pPkt, 0);
    }
    break;
  default:
    PutSocket(socket);
    return TCP_STATUS(15);
  }
  PutSocket(socket);
  d.Run();
  return KS_TRANSPORT_PENDING;
}

KSSTATUS TcpGetLocalAddress(I_CONNECTION_TP *, HANDLE hSocket, PLSockaddr *pAddress,
                            UINT32 *pLength) {
  if (pLength == nullptr) {
    return BareBadArgument();
  }
  TcpSocket *socket = TakeOpenSocket(hSocket);
  if (socket == nullptr) {
    return BareBadArgument();
  }
  if (*pLength < kAddressCopyBytes || pAddress == nullptr) {
    PutSocket(socket);
    *pLength = kAddressCopyBytes;
    return TCP_STATUS(7);
  }
  if (AddressIsZero(&socket->localAddr) && socket->hSocket >= 0 && !socket->descriptorReleased) {
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (getsockname(socket->hSocket, reinterpret_cast<sockaddr *>(&bound), &length) == 0) {
      StoreSystemAddress(&socket->localAddr, bound);
    }
  }
  std::memcpy(pAddress, &socket->localAddr, kAddressCopyBytes);
  PutSocket(socket);
  return 0;
}

KSSTATUS TcpGetRemoteAddress(I_CONNECTION_TP *, HANDLE hSocket, PLSockaddr *pAddress,
                             UINT32 *pLength) {
  if (pLength == nullptr) {
    return TCP_STATUS(4);
  }
  TcpSocket *socket = TakeOpenSocket(hSocket);
  if (socket == nullptr) {
    return TCP_STATUS(4);
  }
  if (socket->connectState != CONNECTED) {
    PutSocket(socket);
    return TCP_STATUS(15);
  }
  if (*pLength < kAddressCopyBytes || pAddress == nullptr) {
    PutSocket(socket);
    *pLength = kAddressCopyBytes;
    return TCP_STATUS(7);
  }
  std::memcpy(pAddress, &socket->remoteAddr, kAddressCopyBytes);
  PutSocket(socket);
  return 0;
}

KSSTATUS TcpControl(I_CONNECTION_TP *, HANDLE hSocket, UINT32 code, PVOID pInput,
                    UINT32 inputLength, PVOID, UINT32 *) {
  UINT32 window = 0;
  Set_send_queue_thresholds thresholds{};
  if (code == CTL_SET_TCP_RECV_WINDOW_CONTROL_CODE) {
    if (pInput == nullptr || inputLength < sizeof(Set_tcp_recv_window)) {
      return TCP_STATUS(4);
    }
    std::memcpy(&window, pInput, sizeof window);
    if (window < 4096) {
      return TCP_STATUS(4);
    }
  } else if (code == CTL_SET_SEND_QUEUE_THRESHOLDS_CONTROL_CODE) {
    if (pInput == nullptr || inputLength < sizeof(Set_send_queue_thresholds)) {
      return TCP_STATUS(4);
    }
    std::memcpy(&thresholds, pInput, sizeof thresholds);
    if (thresholds.lowThreshold > thresholds.highThreshold) {
      return TCP_STATUS(4);
    }
  } else {
    return TCP_STATUS(4);
  }
  TcpSocket *socket = TakeOpenSocket(hSocket);
  if (socket == nullptr) {
    return TCP_STATUS(4);
  }
  if (code == CTL_SET_TCP_RECV_WINDOW_CONTROL_CODE) {
    socket->recvWindow = window;
  } else {
    socket->highSendThreshold = thresholds.highThreshold;
    socket->lowSendThreshold = thresholds.lowThreshold;
  }
  PutSocket(socket);
  return 0;
}

} // namespace

// ---- pools and their release routines ------------------------------------------------

void RelTcpSocketObj(PVOID pUserData) {
  auto *socket = static_cast<TcpSocket *>(pUserData);
  Deferred d;
  if (socket->listenMutex != nullptr) {
    pIKstl->lpVtbl->KsoDestroyMutex(pIKstl, socket->listenMutex);
    socket->listenMutex = nullptr;
  }
  ReleaseRecordPool(&socket->pTcpListenHandle);
  if (socket->pListenSocket != nullptr) {
    ReleaseCountedConnection(socket);
    TcpSocket *listener = socket->pListenSocket;
    socket->pListenSocket = nullptr;
    DropReference(listener);
  }
  if (socket->hSocket >= 0) {
    CloseAbortively(socket->hSocket);
    socket->hSocket = -1;
  }
  FailQueue(socket, d);
  if (socket->pDisconnectPkt != nullptr) {
    d.Complete(socket->pDisconnectPkt, TCP_STATUS(18));
    socket->pDisconnectPkt = nullptr;
  }
  if (socket->pClosePkt != nullptr) {
    d.Complete(socket->pClosePkt, 0);
    socket->pClosePkt = nullptr;
  }
  if (socket->pRecvBlock != nullptr) {
    FreeRecvBlock(socket->pRecvBlock);
    socket->pRecvBlock = nullptr;
  }
  d.Run();
}

void RelTcpSendTrackingObj(PVOID pUserData) {
  auto *record = static_cast<TcpSendTracking *>(pUserData);
  if (record->pAsyncPkt != nullptr) {
    AsyncPkt *pkt = record->pAsyncPkt;
    record->pAsyncPkt = nullptr;
    CompleteAsyncPkt(pkt);
  }
}

void RelTcpRecvBlockObj(PVOID) {}

void RelTcpListenObj(PVOID pUserData) {
  auto *record = static_cast<TcpListen *>(pUserData);
  TcpSocket *listener = record->pListenSocket;
  TcpSocket *socket = record->pSocket;
  const IKstlVtbl *k = pIKstl->lpVtbl;
  k->KsoInterlockedDecrement(pIKstl, &listener->numListenObjects);
  if (listener->listenMutex != nullptr) {
    k->KsoAcquireMutex(pIKstl, listener->listenMutex);
    Lock(listener);
    const bool build = listener->buildDynamicSockets != FALSE;
    const UINT32 wanted = listener->preAllocateNumber;
    UnlockSocket(listener);
    const UINT32 have = __atomic_load_n(&listener->numListenObjects, __ATOMIC_ACQUIRE);
    if (build && have < wanted) {
      for (UINT32 i = have; i < wanted; ++i) {
        MakeDynSocket(listener);
      }
    }
    k->KsoReleaseMutex(pIKstl, listener->listenMutex);
  }
  if (record->deleteSocketObj) {
    // A caller may have closed the waiting socket itself (an instance's last
    // Release closes every socket opened through it): delete it only once.
    Lock(socket);
    const bool wasClosed = socket->closed != FALSE;
    socket->closed = TRUE;
    UnlockSocket(socket);
    if (!wasClosed) {
      Pool()->lpVtbl->DeleteObject(Pool(), socket, KSO_OBJECT_NO_ACCESS);
    }
  }
  DropReference(socket);
  DropReference(listener);
}

BOOLEAN CompInterfaceTcpSocketObj(PVOID pUserData, PVOID pCompareData) {
  return static_cast<const TcpSocket *>(pUserData)->interfaceHandle == pCompareData;
}

BOOLEAN TcpIoEventHandler(MonitorEntry *pEntry, UINT32 eventType) {
  TcpSocket *socket = SocketOf(pEntry);
  if (eventType >= READ_PENDING && eventType <= EXCEPT_PENDING) {
    Lock(socket);
    t_handlingMonitor = socket->hIoEventMonitor;
    UnlockSocket(socket);
  }
  switch (eventType) {
  case READ_PENDING:
    return TcpReadPendingHandler(socket);
  case WRITE_PENDING:
    return TcpWritePendingHandler(socket);
  case EXCEPT_PENDING:
    return TcpExceptPendingHandler(socket);
  case IO_SHUTDOWN:
    TcpIoShutdownHandler(socket);
    return FALSE;
  default:
    return FALSE;
  }
}

// Nothing with a destructor lives in this frame: KsoExitThread unwinds
// through it.
void TcpListenThread(HANDLE hThread, PVOID pListener) {
  RunListen(static_cast<TcpSocket *>(pListener));
  pIKstl->lpVtbl->KsoExitThread(pIKstl, hThread, 0, TRUE);
}

void AllocateDynSocket(TcpSocket *listener) {
  MakeDynSocket(listener);
}

void TcpReadConfiguration() {
  tcpRecvWindowSize = kDefaultWindow;
  const IKstlVtbl *k = pIKstl->lpVtbl;
  HANDLE key = nullptr;
  char16_t keyName[] = u"Client\\Parameters";
  if (k->KsoOpenKey(pIKstl, keyName, KSO_KEY_READ, &key) != 0) {
    return;
  }
  alignas(8) UINT8 buffer[536] = {};
  UINT32 resultLength = 0;
  char16_t valueName[] = u"TcpWindowSize";
  if (k->KsoQueryValueKey(pIKstl, key, valueName, buffer, sizeof buffer, &resultLength) == 0) {
    const auto *info = reinterpret_cast<const KSO_KEY_VALUE_INFORMATION *>(buffer);
    // A value shorter than four bytes leaves the rest of the number unwritten.
    if (info->ValueLength >= 4 && info->ValueOffset <= sizeof buffer - 4) {
      UINT32 value = 0;
      std::memcpy(&value, buffer + info->ValueOffset, sizeof value);
      if (value != 0) {
        tcpRecvWindowSize = value;
      }
    }
  }
  k->KsoCloseKey(pIKstl, key);
}

KSSTATUS InitTcpMapper() {
  TcpReadConfiguration();
  KSSTATUS st = CreateRecordPool(sizeof(TcpSocket), 5, RelTcpSocketObj, &pTcpSocketPool);
  if (st == 0) {
    st =
        CreateRecordPool(sizeof(TcpSendTracking), 25, RelTcpSendTrackingObj, &pTcpSendTrackingPool);
  }
  if (st == 0) {
    st = CreateRecordPool(sizeof(TcpRecvBlock), 25, RelTcpRecvBlockObj, &pTcpRecvBlockPool);
  }
  if (st != 0) {
    UnInitTcpMapper();
    return st;
  }
  if (g_placeholderSocket < 0) {
    g_placeholderSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  InitTcpOrvikInterface();
  return 0;
}

void UnInitTcpMapper() {
  ReleaseRecordPool(&pTcpRecvBlockPool);
  ReleaseRecordPool(&pTcpSendTrackingPool);
  ReleaseRecordPool(&pTcpSocketPool);
}

void TcpCloseInterfaceSockets(IInstance *instance) {
  CloseOwnedSockets(Pool(), instance, CompInterfaceTcpSocketObj,
                    [](IInstance *self, HANDLE hSocket, AsyncPkt *pPkt) {
                      return TcpCloseSocket(reinterpret_cast<I_CONNECTION_TP *>(self), hSocket,
                                            pPkt);
                    });
}

void FillTcpTransportSlots(I_CONNECTION_TPVtbl *table) {
  table->OpenSocket = TcpOpenSocket;
  table->CloseSocket = TcpCloseSocket;
  table->Connect = TcpConnect;
  table->SetListenMode = TcpSetListenMode;
  table->Recv = TcpRecv;
  table->Send = TcpSend;
  table->Disconnect = TcpDisconnect;
  table->GetLocalAddress = TcpGetLocalAddress;
  table->GetRemoteAddress = TcpGetRemoteAddress;
  table->Control = TcpControl;
}
