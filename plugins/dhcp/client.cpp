// The DHCP INFORM client: the client factory and its start, the IDHCP
// instances, request queueing, the worker, the message, the reply handler
// and the request clean-up.
#include "internal.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <sys/random.h>

IDHCPVtbl vtDhcpInterface = {};
BOOLEAN dhcpComponentInitialized = FALSE;
HANDLE scheduleReqMutex = nullptr;
LIST_ENTRY getDhcpInfoReqList = {&getDhcpInfoReqList, &getDhcpInfoReqList};
BOOLEAN requestProcessingActive = FALSE;
IOM *pGetInfoReqPool = nullptr;
ITB *pTransportBroker = nullptr;
I_CONNECTIONLESS_TP *pDatagramTransport = nullptr;
HANDLE getDhcpInfoEvent = nullptr;
PLSockaddr dhcpSendAddress = {};
UINT64 g_DhcpSocketRetryPause = 5000000;
const UINT32 *g_pDhcpFixedXid = nullptr;
void (*g_pDhcpRequestCreatedSeam)(HANDLE hRequest) = nullptr;

namespace {

constexpr UINT16 kClientPort = 68;
constexpr UINT16 kServerPort = 67;
constexpr UINT32 kSocketTries = 5;
// The waits after the first, second and third send, in microseconds.
constexpr INT64 kReplyWaits[] = {250000, 500000, 1000000};
constexpr UINT32 kRequestsPerBlock = 2;

const IKstlVtbl &K() {
  return *pIKstl->lpVtbl;
}

PLSockaddr UdpAddress(UINT32 address, UINT16 port) {
  PLSockaddr a{};
  a.Sock = PLSktType{2, 2, 17};
  a.SockaddrMax = 16;
  a.SockaddrLen = 16;
  a.Sockaddr.Ip4.sin_family = 2;
  a.Sockaddr.Ip4.sin_port = htons(port);
  std::memcpy(a.Sockaddr.Ip4.sin_addr, &address, 4);
  return a;
}

// The hardware address length as bp_hlen carries it: at most the 16 bytes of
// bp_chaddr.
UINT32 HardwareLength(const GetInfoRequest *request) {
  const UINT32 length = request->ipInterfaceAddrLength & 0xFF;
  return length > kDhcpChaddrSize ? kDhcpChaddrSize : length;
}

UINT32 NewTransactionId() {
  if (g_pDhcpFixedXid != nullptr) {
    return *g_pDhcpFixedXid;
  }
  UINT32 id = 0;
  while (getrandom(&id, sizeof id, 0) != static_cast<ssize_t>(sizeof id)) {
    if (errno != EINTR) {
      // No entropy source at all: any id still works, since replies reach
      // only the request's own socket and must carry its hardware address.
      break;
    }
  }
  return id;
}

// A packet whose completion signals getDhcpInfoEvent, with at most one
// fragment.
struct EventPacket {
  AsyncPkt pkt;
  CompEntry comp;
  FragEntry frag;
};

void InitEventPacket(EventPacket *p, PVOID data, UINT32 length) {
  std::memset(p, 0, sizeof *p);
  p->comp.completionType = CTL_SIGNAL_EVENT_COMPLETION_TYPE;
  p->comp.event = getDhcpInfoEvent;
  p->pkt.compList.Flink = p->pkt.compList.Blink = &p->comp.listEntry;
  p->comp.listEntry.Flink = p->comp.listEntry.Blink = &p->pkt.compList;
  if (data == nullptr) {
    p->pkt.fragList.Flink = p->pkt.fragList.Blink = &p->pkt.fragList;
    return;
  }
  p->frag.pBuffer = data;
  p->frag.byteCount = length;
  p->pkt.fragList.Flink = p->pkt.fragList.Blink = &p->frag.listEntry;
  p->frag.listEntry.Flink = p->frag.listEntry.Blink = &p->pkt.fragList;
  p->pkt.bytesToTransfer = length;
}

void ReleaseStarted() {
  if (getDhcpInfoEvent != nullptr) {
    K().KsoDestroyEvent(pIKstl, getDhcpInfoEvent);
    getDhcpInfoEvent = nullptr;
  }
  if (pDatagramTransport != nullptr) {
    pDatagramTransport->lpVtbl->Release(pDatagramTransport);
    pDatagramTransport = nullptr;
  }
  if (pTransportBroker != nullptr) {
    pTransportBroker->lpVtbl->Release(pTransportBroker);
    pTransportBroker = nullptr;
  }
  if (pGetInfoReqPool != nullptr) {
    pGetInfoReqPool->lpVtbl->Release(pGetInfoReqPool);
    pGetInfoReqPool = nullptr;
  }
  if (scheduleReqMutex != nullptr) {
    K().KsoDestroyMutex(pIKstl, scheduleReqMutex);
    scheduleReqMutex = nullptr;
  }
}

KSSTATUS StartSteps() {
  vtDhcpInterface.QueryInterface = DhcpQueryInterface;
  vtDhcpInterface.AddRef = DhcpAddRef;
  vtDhcpInterface.Release = DhcpRelease;
  vtDhcpInterface.GetDhcpInfo = GetDhcpInfo;
  vtDhcpInterface.CancelGetDhcpInfo = CancelGetDhcpInfo;
  if (K().KsoAllocMutex(pIKstl, 0, &scheduleReqMutex) != 0) {
    scheduleReqMutex = nullptr;
    return DHCP_STATUS(5);
  }

  void *out = nullptr;
  KSSTATUS st =
      OrvikCreateInstance(&CLSID_ObjectManagerDataStore, nullptr, &IID_IObjectManager_1, &out);
  if (st != 0) {
    return st;
  }
  pGetInfoReqPool = static_cast<IOM *>(out);
  // Level 2: a spin lock per record.
  st = pGetInfoReqPool->lpVtbl->Initialize(pGetInfoReqPool, sizeof(GetInfoRequest),
                                           kRequestsPerBlock, 2, 1, GetInfoRequestRecRelease,
                                           nullptr, nullptr, 0);
  if (st != 0) {
    return st;
  }

  out = nullptr;
  st = OrvikCreateInstance(&CLSID_TransportBroker, nullptr, &IID_ITransportBroker_1, &out);
  if (st != 0) {
    return st;
  }
  pTransportBroker = static_cast<ITB *>(out);
  PLSktType datagram{2, 2, 17};
  GUID udpClass{};
  st = pTransportBroker->lpVtbl->GetTransportProvider(
      pTransportBroker, &IID_IConnectionLessTransport_1, &datagram, 0, &udpClass);
  if (st != 0) {
    return st;
  }
  out = nullptr;
  st = OrvikCreateInstance(&udpClass, nullptr, &IID_IConnectionLessTransport_1, &out);
  if (st != 0) {
    return st;
  }
  pDatagramTransport = static_cast<I_CONNECTIONLESS_TP *>(out);

  st = K().KsoAllocEvent(pIKstl, KsoNotificationEvent, &getDhcpInfoEvent);
  if (st != 0) {
    getDhcpInfoEvent = nullptr;
    return st;
  }
  K().KsoInitializeListHead(pIKstl, &getDhcpInfoReqList);
  dhcpSendAddress = UdpAddress(0xFFFFFFFF, kServerPort);
  return 0;
}

// Ends a request that GetDhcpInfo could not queue: no callback, since the
// caller learns the failure from the result.
void DropUnqueuedRequest(GetInfoRequest *request) {
  request->noCompleteCallback = TRUE;
  pGetInfoReqPool->lpVtbl->DeleteObject(pGetInfoReqPool, request, KSO_OBJECT_NO_ACCESS);
}

// Waits for getDhcpInfoEvent after an operation that answered 14.
void WaitPacket(KSSTATUS st) {
  if (st == KS_TRANSPORT_PENDING) {
    K().KsoWaitForSingleEvent(pIKstl, getDhcpInfoEvent, -1);
  }
}

// Serves one request, referenced by ServeQueue, to its deletion.
void ServeRequest(HANDLE hRequest, PVOID user) {
  IOM *pool = pGetInfoReqPool;
  auto *request = static_cast<GetInfoRequest *>(user);

  PLSockaddr local = UdpAddress(request->localAddress, kClientPort);
  HANDLE hSocket = nullptr;
  bool open = false;
  for (UINT32 attempt = 1; attempt <= kSocketTries; ++attempt) {
    if (pDatagramTransport->lpVtbl->OpenSocket(pDatagramTransport, hRequest, IncomingDhcpIndication,
                                               &local, 0, &hSocket) == 0) {
      open = true;
      break;
    }
    if (attempt < kSocketTries) {
      K().KsoSleep(pIKstl, g_DhcpSocketRetryPause);
    }
  }

  if (open) {
    const UINT32 xId = NewTransactionId();
    pool->lpVtbl->AcquireObject(pool, user, KSO_OBJECT_EXCLUSIVE_ACCESS);
    // Under the lock: the socket may already hand datagrams to the reply
    // handler. Kept for every send of the request.
    request->xId = xId;
    for (INT64 wait : kReplyWaits) {
      if (request->completed || request->cancelled) {
        break;
      }
      pool->lpVtbl->ReleaseObject(pool, user);
      SendDhcpRequest(hSocket, request);
      K().KsoWaitForSingleEvent(pIKstl, request->waitForReplyEvent, wait);
      pool->lpVtbl->AcquireObject(pool, user, KSO_OBJECT_EXCLUSIVE_ACCESS);
    }
    pool->lpVtbl->ReleaseObject(pool, user);

    EventPacket close;
    InitEventPacket(&close, nullptr, 0);
    K().KsoResetEvent(pIKstl, getDhcpInfoEvent, nullptr);
    WaitPacket(pDatagramTransport->lpVtbl->CloseSocket(pDatagramTransport, hSocket, &close.pkt));
  }
  // The last reference may go here: the final callback then runs on this
  // thread.
  pool->lpVtbl->DeleteObject(pool, user, KSO_OBJECT_NO_ACCESS);
}

// Empties the work list; returns with the list empty, the worker marked idle
// and the mutex free.
void ServeQueue() {
  IOM *pool = pGetInfoReqPool;
  K().KsoAcquireMutex(pIKstl, scheduleReqMutex);
  while (!K().KsoIsListEmpty(pIKstl, &getDhcpInfoReqList)) {
    PLIST_ENTRY link = K().KsoRemoveHeadList(pIKstl, &getDhcpInfoReqList);
    auto *order = reinterpret_cast<WorkOrderRequest *>(link);
    HANDLE hRequest = order->getInfoReqHandle;
    // Referenced before the mutex goes: a handle names its request only
    // while the record lives, and a cancel that no longer finds the order
    // may free the record, after which the pool can give the same handle to
    // a request that its creator is still filling in. A deleted request
    // (cancelled, its order not yet taken out) is skipped.
    PVOID user = nullptr;
    const bool live =
        pool->lpVtbl->ReferenceObjectByHandle(pool, hRequest, KSO_OBJECT_NO_ACCESS, &user) == 0;
    K().KsoReleaseMutex(pIKstl, scheduleReqMutex);
    K().KsoFreeMemory(pIKstl, order);
    if (live) {
      ServeRequest(hRequest, user);
    }
    K().KsoAcquireMutex(pIKstl, scheduleReqMutex);
  }
  requestProcessingActive = FALSE;
  K().KsoReleaseMutex(pIKstl, scheduleReqMutex);
}

} // namespace

// ---- factory and instances ------------------------------------------------------

KSSTATUS StartDhcpComponent() {
  return StartComponentOnce(g_hClientStartMutex, &dhcpComponentInitialized, StartSteps,
                            ReleaseStarted);
}

KSSTATUS DhcpClientCreateInstance(ORVIK_IClassFactory *, ORVIK_IUnknown *pOuter, const GUID *pIId,
                                  void **ppInterface) {
  if (pOuter != nullptr || ppInterface == nullptr) {
    return DHCP_STATUS(4);
  }
  *ppInterface = nullptr;
  KSSTATUS st = StartDhcpComponent();
  if (st != 0) {
    return st;
  }
  auto *instance =
      static_cast<DhcpInstance *>(K().KsoAllocPagedMemory(pIKstl, sizeof(DhcpInstance)));
  if (instance == nullptr) {
    return DHCP_STATUS(5);
  }
  std::memset(instance, 0, sizeof *instance);
  instance->lpVtbl = &vtDhcpInterface;
  st = DhcpQueryInterface(reinterpret_cast<IDHCP *>(instance), pIId, ppInterface);
  if (st != 0) {
    K().KsoFreeMemory(pIKstl, instance);
  }
  return st;
}

KSSTATUS DhcpQueryInterface(IDHCP *This, const GUID *pIId, void **ppInterface) {
  if (ppInterface == nullptr) {
    return DHCP_STATUS(4);
  }
  *ppInterface = nullptr;
  if (This != nullptr && pIId != nullptr &&
      (KsIsEqualGuid(pIId, &IID_IUnknown) || KsIsEqualGuid(pIId, &IID_IDhcpDriver_1))) {
    DhcpAddRef(This);
    *ppInterface = This;
    return 0;
  }
  return DHCP_STATUS(2);
}

UINT32 DhcpAddRef(IDHCP *This) {
  auto *instance = reinterpret_cast<DhcpInstance *>(This);
  return __atomic_add_fetch(&instance->cReference, 1, __ATOMIC_ACQ_REL);
}

UINT32 DhcpRelease(IDHCP *This) {
  auto *instance = reinterpret_cast<DhcpInstance *>(This);
  const UINT32 count = __atomic_sub_fetch(&instance->cReference, 1, __ATOMIC_ACQ_REL);
  if (count == 0) {
    K().KsoFreeMemory(pIKstl, instance);
  }
  return count;
}

// ---- requests --------------------------------------------------------------------

KSSTATUS GetDhcpInfo(IDHCP *, UCHAR *pOptionCodes, UINT8 count, PLSockaddr *pInterfaceAddress,
                     DHCP_CALLBACK callback, PVOID pContext, HANDLE *phRequest) {
  if (pOptionCodes == nullptr || pInterfaceAddress == nullptr || callback == nullptr ||
      count == 0 || count > kDhcpMaxOptionCodes) {
    return DHCP_STATUS(4);
  }
  InterfaceInfo info{};
  KSSTATUS st =
      pTransportBroker->lpVtbl->GetNetworkInterfaceInfo(pTransportBroker, pInterfaceAddress, &info);
  if (st != 0) {
    return st;
  }

  auto *order =
      static_cast<WorkOrderRequest *>(K().KsoAllocPagedMemory(pIKstl, sizeof(WorkOrderRequest)));
  if (order == nullptr) {
    return DHCP_STATUS(5);
  }
  IOM *pool = pGetInfoReqPool;
  PVOID user = nullptr;
  UINT32 mode = 0;
  st = pool->lpVtbl->CreateObject(pool, nullptr, nullptr, nullptr, nullptr, 0, KSO_OBJECT_NO_ACCESS,
                                  KSO_OBJECT_NO_ACCESS, &user, &mode);
  if (st != 0) {
    K().KsoFreeMemory(pIKstl, order);
    return st;
  }
  auto *request = static_cast<GetInfoRequest *>(user);
  HANDLE hRequest = nullptr;
  pool->lpVtbl->GetObjectHandle(pool, user, &hRequest);
  // Only the low 32 bits name the record.
  hRequest = reinterpret_cast<HANDLE>(reinterpret_cast<UINT64>(hRequest) & 0xFFFFFFFFu);
  order->getInfoReqHandle = hRequest;
  if (g_pDhcpRequestCreatedSeam != nullptr) {
    g_pDhcpRequestCreatedSeam(hRequest);
  }

  std::memset(request, 0, sizeof *request);
  std::memcpy(request->optionCodes, pOptionCodes, count);
  request->numberOptionCodes = count;
  std::memcpy(&request->localAddress, pInterfaceAddress->Sockaddr.Ip4.sin_addr, 4);
  const Ip4IfInfo &ip4 = info.Ip4IfInfo;
  request->ipInterfaceAddrLength = ip4.hardwareAddrLength;
  std::memcpy(request->ipInterfaceHardwareAddr, ip4.hardwareAddr,
              sizeof request->ipInterfaceHardwareAddr);
  request->ipInterfaceType = 1;
  request->callbackRtn = callback;
  request->pContext = pContext;
  st = K().KsoAllocEvent(pIKstl, KsoNotificationEvent, &request->waitForReplyEvent);
  if (st != 0) {
    request->waitForReplyEvent = nullptr;
    DropUnqueuedRequest(request);
    K().KsoFreeMemory(pIKstl, order);
    return st;
  }

  K().KsoAcquireMutex(pIKstl, scheduleReqMutex);
  K().KsoInsertTailList(pIKstl, &getDhcpInfoReqList, &order->link);
  if (!requestProcessingActive) {
    requestProcessingActive = TRUE;
    HANDLE hThread = nullptr;
    st = K().KsoCreateThread(pIKstl, KSO_PRIORITY_NORMAL, GetDhcpInfoThread, nullptr, &hThread);
    if (st != 0) {
      K().KsoRemoveEntryList(pIKstl, &order->link);
      requestProcessingActive = FALSE;
      K().KsoReleaseMutex(pIKstl, scheduleReqMutex);
      DropUnqueuedRequest(request);
      K().KsoFreeMemory(pIKstl, order);
      return st;
    }
  }
  if (phRequest != nullptr) {
    *phRequest = hRequest;
  }
  // The record lives on until the worker or a cancel deletes it.
  pool->lpVtbl->DereferenceObject(pool, user, KSO_OBJECT_NO_ACCESS);
  K().KsoReleaseMutex(pIKstl, scheduleReqMutex);
  return 0;
}

KSSTATUS CancelGetDhcpInfo(IDHCP *, HANDLE hRequest) {
  IOM *pool = pGetInfoReqPool;
  PVOID user = nullptr;
  if (pool == nullptr || pool->lpVtbl->ReferenceObjectByHandle(
                             pool, hRequest, KSO_OBJECT_EXCLUSIVE_ACCESS, &user) != 0) {
    return DHCP_STATUS(1);
  }
  auto *request = static_cast<GetInfoRequest *>(user);
  request->cancelled = TRUE;
  K().KsoSignalEvent(pIKstl, request->waitForReplyEvent, nullptr);
  HANDLE hOwn = nullptr;
  pool->lpVtbl->GetObjectHandle(pool, user, &hOwn);
  // The record, and with it its handle, must outlive a queued order: once
  // freed, the pool may hand the handle to a new request (its block given
  // back and made again, or its instance byte come round), and the worker
  // would take that request up from the stale order while its creator is
  // still filling it in. So a reference of this call's own keeps it past the
  // delete, which makes it unreachable by handle at once, until the order is
  // off the list.
  pool->lpVtbl->IncrementReference(pool, user);
  pool->lpVtbl->DeleteObject(pool, user, KSO_OBJECT_EXCLUSIVE_ACCESS);

  WorkOrderRequest *order = nullptr;
  K().KsoAcquireMutex(pIKstl, scheduleReqMutex);
  for (PLIST_ENTRY e = getDhcpInfoReqList.Flink; e != &getDhcpInfoReqList; e = e->Flink) {
    auto *queued = reinterpret_cast<WorkOrderRequest *>(e);
    if (queued->getInfoReqHandle == hOwn) {
      K().KsoRemoveEntryList(pIKstl, e);
      order = queued;
      break;
    }
  }
  K().KsoReleaseMutex(pIKstl, scheduleReqMutex);
  if (order != nullptr) {
    K().KsoFreeMemory(pIKstl, order);
  }
  // For a request still queued this drops the last reference: the final
  // callback runs here, on the caller's thread, without the mutex, so that
  // it may call GetDhcpInfo.
  pool->lpVtbl->DereferenceObject(pool, user, KSO_OBJECT_NO_ACCESS);
  return 0;
}

// No C++ object with a destructor lives in this frame: KsoExitThread unwinds
// through it.
void GetDhcpInfoThread(HANDLE hThread, PVOID) {
  ServeQueue();
  K().KsoExitThread(pIKstl, hThread, 0, TRUE);
}

void BuildDhcpInform(const GetInfoRequest *request, UCHAR *m) {
  std::memset(m, 0, kDhcpMessageSize);
  const UINT32 h = HardwareLength(request);
  const UINT32 n = request->numberOptionCodes;
  m[0] = 1; // BOOTREQUEST
  m[1] = request->ipInterfaceType;
  m[2] = static_cast<UCHAR>(h);
  std::memcpy(m + 4, &request->xId, 4);
  std::memcpy(m + 12, &request->localAddress, 4);
  std::memcpy(m + kDhcpChaddrOffset, request->ipInterfaceHardwareAddr, h);

  UCHAR *o = m + kDhcpVendorOffset;
  std::memcpy(o, kDhcpCookie, 4);
  o[4] = 53; // message type: DHCPINFORM
  o[5] = 1;
  o[6] = 8;
  o[7] = 55; // parameter request list
  o[8] = static_cast<UCHAR>(n);
  std::memcpy(o + 9, request->optionCodes, n);
  o[9 + n] = 0;   // pad
  o[10 + n] = 61; // client identifier
  o[11 + n] = static_cast<UCHAR>(h + 1);
  o[12 + n] = request->ipInterfaceType;
  std::memcpy(o + 13 + n, request->ipInterfaceHardwareAddr, h);
  o[13 + n + h] = 255;
}

void SendDhcpRequest(HANDLE hSocket, const GetInfoRequest *request) {
  auto *message = static_cast<UCHAR *>(K().KsoAllocNonPagedMemory(pIKstl, kDhcpMessageSize));
  if (message == nullptr) {
    return;
  }
  BuildDhcpInform(request, message);
  EventPacket send;
  InitEventPacket(&send, message, kDhcpMessageSize);
  K().KsoResetEvent(pIKstl, getDhcpInfoEvent, nullptr);
  WaitPacket(
      pDatagramTransport->lpVtbl->Send(pDatagramTransport, hSocket, &dhcpSendAddress, &send.pkt));
  K().KsoFreeMemory(pIKstl, message);
}

bool ReplyMatches(const GetInfoRequest *request, const UCHAR *data, UINT32 length) {
  if (length <= kDhcpVendorOffset || data[0] != 2) {
    return false;
  }
  if (std::memcmp(data + 4, &request->xId, 4) != 0) {
    return false;
  }
  return std::memcmp(data + kDhcpChaddrOffset, request->ipInterfaceHardwareAddr,
                     HardwareLength(request)) == 0;
}

void IncomingDhcpIndication(PVOID pContext, PLSockaddr *, UINT32, UINT32 length, PVOID pData) {
  IOM *pool = pGetInfoReqPool;
  PVOID user = nullptr;
  if (pool->lpVtbl->ReferenceObjectByHandle(pool, pContext, KSO_OBJECT_EXCLUSIVE_ACCESS, &user) !=
      0) {
    return;
  }
  auto *request = static_cast<GetInfoRequest *>(user);
  const auto *data = static_cast<const UCHAR *>(pData);
  if (!request->completed && !request->cancelled && data != nullptr &&
      ReplyMatches(request, data, length) &&
      ProcessVendorSection(request, data + kDhcpVendorOffset, length - kDhcpVendorOffset)) {
    K().KsoSignalEvent(pIKstl, request->waitForReplyEvent, nullptr);
  }
  pool->lpVtbl->DereferenceObject(pool, user, KSO_OBJECT_EXCLUSIVE_ACCESS);
}

BOOLEAN ProcessVendorSection(GetInfoRequest *request, const UCHAR *options, UINT32 length) {
  if (length <= 4 || std::memcmp(options, kDhcpCookie, 4) != 0) {
    return FALSE;
  }
  bool taken = false;
  UINT32 at = 4;
  while (at < length) {
    const UCHAR code = options[at];
    if (code == 255) {
      break;
    }
    if (code == 0) {
      ++at;
      continue;
    }
    if (length - at < 2) {
      break; // only the code byte is left
    }
    const UINT32 size = options[at + 1];
    if (length - at - 2 < size) {
      return FALSE; // cut short: the whole reply is dropped
    }
    const UCHAR *value = options + at + 2;
    for (UINT32 i = 0; i < request->numberOptionCodes && i < kDhcpMaxOptionCodes; ++i) {
      if (request->optionCodes[i] != code) {
        continue;
      }
      const UINT32 answer =
          request->callbackRtn(0, code, const_cast<PUCHAR>(value), size, request->pContext);
      if (answer == 0) {
        taken = true;
      } else if (answer == 2) {
        request->noCompleteCallback = TRUE;
        request->completed = TRUE;
        return TRUE;
      }
      break; // the first match in the request's order
    }
    at += 2 + size;
  }
  if (taken) {
    request->completed = TRUE;
  }
  return taken ? TRUE : FALSE;
}

void GetInfoRequestRecRelease(PVOID pUserData) {
  auto *request = static_cast<GetInfoRequest *>(pUserData);
  if (!request->noCompleteCallback) {
    request->noCompleteCallback = TRUE;
    request->callbackRtn(2, 0, nullptr, 0, request->pContext);
  }
  if (request->waitForReplyEvent != nullptr) {
    K().KsoDestroyEvent(pIKstl, request->waitForReplyEvent);
    request->waitForReplyEvent = nullptr;
  }
}
