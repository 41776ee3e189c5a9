// The UDP datagram transport: the socket pool, slots 3-9 of
// I_CONNECTIONLESS_TP, the monitor's event handler that receives datagrams,
// and the closing of an instance's sockets at its last Release.
//
// Every operation takes the socket by its handle with exclusive access and
// lets go of the lock around system calls that need no socket state (send,
// the multicast options) and around RemoveMonitorEntry, keeping its
// reference. The descriptor is closed only when the record is freed, after
// the last reference has gone: a Send or Control that has let go of the
// lock never meets a descriptor that CloseSocket closed and another open
// may already have reused.
#include "internal.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

IOM *pUdpSocketPool = nullptr;
void (*g_PortisUdpSendSeam)(HANDLE hSocket) = nullptr;

namespace {

constexpr UINT32 kInitialRecvBuffer = 1500;
constexpr UINT32 kRecvBufferGrowth = 2500;
constexpr UINT32 kMaxRecvBuffer = 65536;
constexpr UINT32 kAddressCopyBytes = 36; // the 20-byte head and the IPv4 socket address
constexpr int kStackFragments = 10;

IOM *Pool() {
  return pUdpSocketPool;
}

constexpr PLSktType kUdpKind{2, 2, 17};

// An IPv4 UDP transport address: Sock {2, 2, 17}, SockaddrLen 16, Af 2.
bool IsIp4UdpAddress(const PLSockaddr *address) {
  return IsIp4Address(address, kUdpKind);
}

// The fixed fields of a socket's addresses, with port and address 0.
void InitAddress(PLSockaddr *address) {
  InitIp4Address(address, kUdpKind);
}

UdpSocket *SocketOf(MonitorEntry *entry) {
  return reinterpret_cast<UdpSocket *>(reinterpret_cast<char *>(entry) -
                                       offsetof(UdpSocket, monitorEntry));
}

// Lets go of both the lock and the reference.
void PutSocket(UdpSocket *socket) {
  Pool()->lpVtbl->DereferenceObject(Pool(), socket, KSO_OBJECT_EXCLUSIVE_ACCESS);
}

// The socket named by `handle` with one reference and its lock held
// exclusively, or NULL when the handle names none or it was closed.
UdpSocket *TakeOpenSocket(HANDLE handle) {
  PVOID user = nullptr;
  if (Pool()->lpVtbl->ReferenceObjectByHandle(Pool(), handle, KSO_OBJECT_EXCLUSIVE_ACCESS, &user) !=
      0) {
    return nullptr;
  }
  auto *socket = static_cast<UdpSocket *>(user);
  if (socket->closed) {
    PutSocket(socket);
    return nullptr;
  }
  return socket;
}
// Lets go of the lock, keeping the reference.
void UnlockSocket(UdpSocket *socket) {
  Pool()->lpVtbl->ReleaseObject(Pool(), socket);
}
void DropReference(UdpSocket *socket) {
  Pool()->lpVtbl->DereferenceObject(Pool(), socket, KSO_OBJECT_NO_ACCESS);
}

// ---- records ----------------------------------------------------------------------

KSSTATUS InitUdpSocketObj(PVOID pUserData, PVOID pInitData) {
  auto *socket = static_cast<UdpSocket *>(pUserData);
  const auto *init = static_cast<const UdpSocketInitData *>(pInitData);
  socket->hSocket = init->hSocket;
  socket->interfaceHandle = init->interfaceHandle;
  socket->pUserContext = init->pContext;
  socket->pRecvCallback = init->pCallbackProcedure;
  socket->recvBufferSz = kInitialRecvBuffer;
  InitAddress(&socket->localAddr);
  InitAddress(&socket->remoteAddr);
  InitAddress(&socket->fromAddr);
  if (init->pLocal != nullptr) {
    CopyPortAndAddress(&socket->localAddr, init->pLocal);
  }
  return 0;
}

// The pool's release routine, when the last reference has gone.
void RelUdpSocketObj(PVOID pUserData) {
  auto *socket = static_cast<UdpSocket *>(pUserData);
  if (socket->hSocket >= 0) {
    close(socket->hSocket);
    socket->hSocket = -1;
  }
  if (socket->pClosePkt != nullptr) {
    AsyncPkt *pkt = socket->pClosePkt;
    socket->pClosePkt = nullptr;
    pkt->status = 0;
    pkt->flags = 0;
    pkt->bytesTransferred = 0;
    CompleteAsyncPkt(pkt);
  }
  if (socket->pRecvBuffer != nullptr) {
    pIKstl->lpVtbl->KsoFreeMemory(pIKstl, socket->pRecvBuffer);
    socket->pRecvBuffer = nullptr;
  }
}

BOOLEAN CompInterfaceUdpSocketObj(PVOID pUserData, PVOID pCompareData) {
  return static_cast<const UdpSocket *>(pUserData)->interfaceHandle == pCompareData;
}

// ---- the monitor's side ---------------------------------------------------------------

// One datagram. The buffer and its size belong to the monitor thread.
void UdpReadPendingHandler(UdpSocket *socket) {
  if (socket->pRecvBuffer == nullptr) {
    socket->pRecvBuffer = pIKstl->lpVtbl->KsoAllocPagedMemory(pIKstl, socket->recvBufferSz);
    if (socket->pRecvBuffer == nullptr) {
      return; // the event comes again
    }
  }
  sockaddr_in from{};
  socklen_t fromLength = sizeof from;
  // A longer datagram is cut to the buffer.
  ssize_t n = recvfrom(socket->hSocket, socket->pRecvBuffer, socket->recvBufferSz, 0,
                       reinterpret_cast<sockaddr *>(&from), &fromLength);
  if (n < 0) {
    pIKstl->lpVtbl->KsoFreeMemory(pIKstl, socket->pRecvBuffer);
    socket->pRecvBuffer = nullptr;
    UINT32 grown = socket->recvBufferSz + kRecvBufferGrowth;
    socket->recvBufferSz = grown < kMaxRecvBuffer ? grown : kMaxRecvBuffer;
    return;
  }
  Pool()->lpVtbl->AcquireObject(Pool(), socket, KSO_OBJECT_EXCLUSIVE_ACCESS);
  PLSockaddr *sender = nullptr;
  if (!socket->connected) {
    StoreSystemAddress(&socket->fromAddr, from);
    sender = &socket->fromAddr;
  } else if (from.sin_port == socket->remoteAddr.Sockaddr.Ip4.sin_port &&
             std::memcmp(&from.sin_addr, socket->remoteAddr.Sockaddr.Ip4.sin_addr, 4) == 0) {
    sender = &socket->remoteAddr;
  }
  if (sender != nullptr) {
    socket->pRecvCallback(socket->pUserContext, sender, 0, static_cast<UINT32>(n),
                          socket->pRecvBuffer);
  }
  UnlockSocket(socket);
}

// The monitor has let go of the socket: its reference goes.
void UdpIoShutdownHandler(UdpSocket *socket) {
  Pool()->lpVtbl->AcquireObject(Pool(), socket, KSO_OBJECT_EXCLUSIVE_ACCESS);
  socket->hIoEventMonitor = nullptr;
  UnlockSocket(socket);
  DropReference(socket);
}

BOOLEAN UdpIoEventHandler(MonitorEntry *pEntry, UINT32 eventType) {
  UdpSocket *socket = SocketOf(pEntry);
  if (eventType == READ_PENDING) {
    UdpReadPendingHandler(socket);
  } else if (eventType == IO_SHUTDOWN) {
    UdpIoShutdownHandler(socket);
  }
  return FALSE;
}

// ---- I_CONNECTIONLESS_TP slots 3-9 ----------------------------------------------------

KSSTATUS UdpOpenSocket(I_CONNECTIONLESS_TP *This, PVOID pContext,
                       PFN_RECVDATAGRAMCALLBACK pRecvCallback, PLSockaddr *pLocal, UINT32 openFlags,
                       HANDLE *phSocket) {
  if (pRecvCallback == nullptr || phSocket == nullptr ||
      (pLocal != nullptr && !IsIp4UdpAddress(pLocal))) {
    return UDP_STATUS(4);
  }
  sockaddr_in bindAddress{};
  bindAddress.sin_family = AF_INET;
  if (pLocal != nullptr) {
    bindAddress = SystemAddressOf(pLocal);
  }
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return TCP_STATUS(5);
  }
  const int on = 1;
  if ((openFlags & 1) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  if (bind(fd, reinterpret_cast<const sockaddr *>(&bindAddress), sizeof bindAddress) != 0) {
    close(fd);
    return TCP_STATUS(24);
  }

  UdpSocketInitData init{pContext, pRecvCallback, reinterpret_cast<IInstance *>(This), fd, pLocal};
  PVOID user = nullptr;
  UINT32 mode = 0;
  if (Pool()->lpVtbl->CreateObject(Pool(), &init, InitUdpSocketObj, nullptr, nullptr, 0,
                                   KSO_OBJECT_EXCLUSIVE_ACCESS, KSO_OBJECT_EXCLUSIVE_ACCESS, &user,
                                   &mode) != 0) {
    close(fd);
    return TCP_STATUS(5);
  }
  auto *socket = static_cast<UdpSocket *>(user);
  KSSTATUS st = MakeSocketNonBlocking(fd);
  if (st != 0) {
    // Its release routine closes the descriptor.
    Pool()->lpVtbl->DeleteObject(Pool(), socket, KSO_OBJECT_EXCLUSIVE_ACCESS);
    return st;
  }
  HANDLE handle = nullptr; // zero-extended: the pool writes 32 bits
  Pool()->lpVtbl->GetObjectHandle(Pool(), socket, &handle);
  socket->objHandle = handle;

  // The monitor's reference; the lock stays held so that the shutdown
  // handler of a monitor that goes at once finds hIoEventMonitor stored.
  Pool()->lpVtbl->IncrementReference(Pool(), socket);
  MonitorEntry *entry = &socket->monitorEntry;
  entry->hSocket = fd;
  entry->eventMask = IO_EVENT_MASK_READ;
  entry->ioEventHandler = UdpIoEventHandler;
  entry->stopMonitoring = 0;
  HANDLE monitor = nullptr;
  const bool watched = AddMonitorEntry(entry, &monitor) == 0;
  if (watched) {
    socket->hIoEventMonitor = monitor;
  }
  UnlockSocket(socket);
  if (!watched) {
    // It can still send; it receives nothing.
    DropReference(socket);
  }
  *phSocket = handle;
  return 0;
}

KSSTATUS UdpCloseSocket(I_CONNECTIONLESS_TP *, HANDLE hSocket, AsyncPkt *pPkt) {
  if (!HasCompletion(pPkt)) {
    return UDP_STATUS(4);
  }
  UdpSocket *socket = TakeOpenSocket(hSocket);
  if (socket == nullptr) {
    return UDP_STATUS(4);
  }
  socket->closed = TRUE;
  socket->pClosePkt = pPkt;
  const HANDLE monitor = socket->hIoEventMonitor;
  UnlockSocket(socket);
  if (monitor != nullptr) {
    RemoveMonitorEntry(&socket->monitorEntry, monitor);
  }
  // The reference it was created with, then ours: the record is freed, and
  // the packet completed, when the last one goes (maybe here).
  Pool()->lpVtbl->DeleteObject(Pool(), socket, KSO_OBJECT_NO_ACCESS);
  DropReference(socket);
  return KS_TRANSPORT_PENDING;
}

KSSTATUS UdpConnect(I_CONNECTIONLESS_TP *, HANDLE hSocket, PLSockaddr *pRemote) {
  if (!IsIp4UdpAddress(pRemote)) {
    return UDP_STATUS(4);
  }
  UdpSocket *socket = TakeOpenSocket(hSocket);
  if (socket == nullptr) {
    return UDP_STATUS(4);
  }
  CopyPortAndAddress(&socket->remoteAddr, pRemote);
  socket->connected = TRUE;
  PutSocket(socket);
  return 0;
}

KSSTATUS UdpDisconnect(I_CONNECTIONLESS_TP *, HANDLE hSocket) {
  UdpSocket *socket = TakeOpenSocket(hSocket);
  if (socket == nullptr) {
    return UDP_STATUS(4);
  }
  socket->connected = FALSE;
  PutSocket(socket);
  return 0;
}

// The fragments of `pkt`, in order, up to bytesToTransfer bytes, as I/O
// vectors. Returns how many vectors the data need; fills at most `room`.
int GatherFragments(const AsyncPkt *pkt, iovec *vectors, int room) {
  UINT32 remaining = pkt->bytesToTransfer;
  int count = 0;
  const LIST_ENTRY *head = &pkt->fragList;
  for (const LIST_ENTRY *link = head->Flink; link != nullptr && link != head && remaining > 0;
       link = link->Flink) {
    const auto *frag = reinterpret_cast<const FragEntry *>(link);
    UINT32 take = frag->byteCount < remaining ? frag->byteCount : remaining;
    if (count < room) {
      vectors[count].iov_base = static_cast<char *>(frag->pBuffer) + frag->byteOffset;
      vectors[count].iov_len = take;
    }
    ++count;
    remaining -= take;
  }
  return count;
}

KSSTATUS UdpApiSend(I_CONNECTIONLESS_TP *, HANDLE hSocket, PLSockaddr *pTo, AsyncPkt *pPkt) {
  if (!HasCompletion(pPkt) || pPkt->fragList.Flink == nullptr) {
    return UDP_STATUS(4);
  }
  UdpSocket *socket = TakeOpenSocket(hSocket);
  if (socket == nullptr) {
    return UDP_STATUS(4);
  }
  // The destination is copied under the lock: a Connect meanwhile changes
  // remoteAddr.
  PLSockaddr destination{};
  if (socket->connected) {
    destination = socket->remoteAddr;
  } else if (IsIp4UdpAddress(pTo)) {
    destination = *pTo;
  } else {
    PutSocket(socket);
    return UDP_STATUS(4);
  }
  const int fd = socket->hSocket;
  UnlockSocket(socket);

  auto seam = __atomic_load_n(&g_PortisUdpSendSeam, __ATOMIC_ACQUIRE);
  if (seam != nullptr) {
    seam(hSocket);
  }

  iovec stackVectors[kStackFragments];
  iovec *vectors = stackVectors;
  int count = GatherFragments(pPkt, stackVectors, kStackFragments);
  if (count > kStackFragments) {
    vectors = static_cast<iovec *>(
        pIKstl->lpVtbl->KsoAllocPagedMemory(pIKstl, static_cast<UINT32>(count * sizeof(iovec))));
    if (vectors == nullptr) {
      DropReference(socket);
      return TCP_STATUS(5);
    }
    GatherFragments(pPkt, vectors, count);
  }
  sockaddr_in to = SystemAddressOf(&destination);
  msghdr message{};
  message.msg_name = &to;
  message.msg_namelen = sizeof to;
  message.msg_iov = vectors;
  message.msg_iovlen = static_cast<size_t>(count);
  ssize_t sent = sendmsg(fd, &message, 0);
  if (vectors != stackVectors) {
    pIKstl->lpVtbl->KsoFreeMemory(pIKstl, vectors);
  }
  DropReference(socket);
  if (sent < 0) {
    // Nothing went out (EAGAIN included); the packet is not completed.
    return UDP_STATUS(1);
  }
  pPkt->status = 0;
  pPkt->flags = 0;
  pPkt->bytesTransferred = static_cast<UINT32>(sent);
  CompleteAsyncPkt(pPkt);
  return KS_TRANSPORT_PENDING;
}

KSSTATUS UdpGetLocalAddress(I_CONNECTIONLESS_TP *, HANDLE hSocket, PLSockaddr *pAddress,
                            UINT32 *pLength) {
  if (pLength == nullptr) {
    return UDP_STATUS(4);
  }
  UdpSocket *socket = TakeOpenSocket(hSocket);
  if (socket == nullptr) {
    return UDP_STATUS(4);
  }
  if (*pLength == 0 || pAddress == nullptr) {
    PutSocket(socket);
    *pLength = kAddressCopyBytes;
    return UDP_STATUS(7);
  }
  if (*pLength < kAddressCopyBytes) {
    PutSocket(socket);
    *pLength = kAddressCopyBytes;
    return TCP_STATUS(7);
  }
  if (AddressIsZero(&socket->localAddr)) {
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

// Joins (IP_ADD_MEMBERSHIP) or leaves (IP_DROP_MEMBERSHIP) `group` on the
// socket's local address as interface. Code 4 for a missing or closed
// socket, code 1 when the system refuses.
KSSTATUS ChangeMembership(HANDLE hSocket, const PLSockaddr *group, int option,
                          UINT8 multicastRadius) {
  UdpSocket *socket = TakeOpenSocket(hSocket);
  if (socket == nullptr) {
    return UDP_STATUS(4);
  }
  ip_mreq request{};
  std::memcpy(&request.imr_multiaddr, group->Sockaddr.Ip4.sin_addr, 4);
  std::memcpy(&request.imr_interface, socket->localAddr.Sockaddr.Ip4.sin_addr, 4);
  const int fd = socket->hSocket;
  UnlockSocket(socket);
  KSSTATUS result = 0;
  if (setsockopt(fd, IPPROTO_IP, option, &request, sizeof request) != 0) {
    result = UDP_STATUS(1);
  } else if (multicastRadius != 0) {
    const int ttl = multicastRadius;
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  }
  DropReference(socket);
  return result;
}

KSSTATUS UdpControl(I_CONNECTIONLESS_TP *, HANDLE hSocket, UINT32 code, PVOID pInput,
                    UINT32 inputLength, PVOID pOutput, UINT32 *pOutputLength) {
  switch (code) {
  case CTL_JOIN_IP_MULTICAST_GROUP_CONTROL_CODE: {
    const auto *join = static_cast<const Join_ip_multicast_group *>(pInput);
    if (join == nullptr || inputLength < sizeof(Join_ip_multicast_group) ||
        !IsIp4UdpAddress(join->pMulticastAddress)) {
      return UDP_STATUS(4);
    }
    return ChangeMembership(hSocket, join->pMulticastAddress, IP_ADD_MEMBERSHIP,
                            join->multicastRadius);
  }
  case CTL_LEAVE_IP_MULTICAST_GROUP_CONTROL_CODE: {
    const auto *leave = static_cast<const Leave_ip_multicast_group *>(pInput);
    if (leave == nullptr || inputLength < sizeof(Leave_ip_multicast_group) ||
        !IsIp4UdpAddress(leave->pMulticastAddress)) {
      return UDP_STATUS(4);
    }
    return ChangeMembership(hSocket, leave->pMulticastAddress, IP_DROP_MEMBERSHIP, 0);
  }
  case CTL_GET_IP_MULTICAST_INFO_CONTROL_CODE: {
    if (pOutputLength == nullptr) {
      return UDP_STATUS(4);
    }
    const UINT32 given = *pOutputLength;
    *pOutputLength = sizeof(Get_ip_multicast_info);
    if (given == sizeof(Get_ip_multicast_info) && pOutput != nullptr) {
      // On Linux only a socket bound to the wildcard (or to the group)
      // receives a group's datagrams, not one bound to an interface address.
      static_cast<Get_ip_multicast_info *>(pOutput)->UseUnboundSocketsToRecv = TRUE;
      return 0;
    }
    return UDP_STATUS(7);
  }
  default:
    return UDP_STATUS(4);
  }
}

} // namespace

KSSTATUS InitUdpMapper() {
  KSSTATUS st = CreateRecordPool(sizeof(UdpSocket), 5, RelUdpSocketObj, &pUdpSocketPool);
  if (st != 0) {
    return st;
  }
  InitUdpOrvikInterface();
  return 0;
}

void UnInitUdpMapper() {
  ReleaseRecordPool(&pUdpSocketPool);
}

void UdpCloseInterfaceSockets(IInstance *instance) {
  CloseOwnedSockets(Pool(), instance, CompInterfaceUdpSocketObj,
                    [](IInstance *self, HANDLE hSocket, AsyncPkt *pPkt) {
                      return UdpCloseSocket(reinterpret_cast<I_CONNECTIONLESS_TP *>(self), hSocket,
                                            pPkt);
                    });
}

void FillUdpTransportSlots(I_CONNECTIONLESS_TPVtbl *table) {
  table->OpenSocket = UdpOpenSocket;
  table->CloseSocket = UdpCloseSocket;
  table->Connect = UdpConnect;
  table->Send = UdpApiSend;
  table->Disconnect = UdpDisconnect;
  table->GetLocalAddress = UdpGetLocalAddress;
  table->Control = UdpControl;
}
