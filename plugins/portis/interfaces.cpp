// The broker's list of the machine's IPv4 network interfaces: the rescan
// that keeps it, the timer and thread that run the rescan, and the ITB
// operations that read it or register for its changes.
//
// One broker-wide report lock (recursive) serialises every rescan with every
// registration's report. A rescan holds it from its first record change to
// its last report, so a handler that registers meanwhile sees the list only
// before or after the whole rescan: each interface is reported up to it once,
// and an interface reported down is never reported up afterwards. Handlers
// run under their instance's record lock (exclusive during the registration,
// shared during a rescan), so one instance's handler never runs twice at
// once. A handler may register on another instance; the report lock is then
// taken again by the same thread. Such a registration inside a rescan's
// report brings its instance up to date itself: the report in progress skips
// that instance, and an interface whose down report is in progress is not
// reported up to it.
#include "internal.h"

#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

UINT32 netIfChangeCycle = 0;
HANDLE netChangeTimerHandle = nullptr;
UINT64 monitorNetChangeInterval = 30000000;
UINT32 numNetInterfaceObjects = 0;
UINT32 g_PortisFailRescanThreads = 0;
void (*g_PortisRescanPause)(int point, const PLSockaddr *pAddress) = nullptr;

namespace {

// SIOCGIFCONF sees at most 512 entries of 40 bytes.
constexpr size_t kInterfaceListBytes = 20480;

UINT64 RescanInterval() {
  return __atomic_load_n(&monitorNetChangeInterval, __ATOMIC_RELAXED);
}

void PauseSeam(int point, const PLSockaddr *address) {
  auto pause = __atomic_load_n(&g_PortisRescanPause, __ATOMIC_ACQUIRE);
  if (pause != nullptr) {
    pause(point, address);
  }
}

void LockReports() {
  pIKstl->lpVtbl->KsoAcquireMutex(pIKstl, hBrokerReportMutex);
}
void UnlockReports() {
  pIKstl->lpVtbl->KsoReleaseMutex(pIKstl, hBrokerReportMutex);
}

KSSTATUS InitIp4NetInterfaceObj(PVOID pUserData, PVOID pInitData) {
  auto *record = static_cast<NetInterface *>(pUserData);
  const auto *data = static_cast<const NetInterfaceInitData *>(pInitData);
  record->cycle = __atomic_load_n(&netIfChangeCycle, __ATOMIC_RELAXED);
  PLSockaddr &address = record->netIfAddr;
  address.Sock = PLSktType{2, 0, 0};
  address.SockaddrMax = 16;
  address.SockaddrLen = 16;
  address.Sockaddr.Ip4.sin_family = 2;
  address.Sockaddr.Ip4.sin_port = 0;
  std::memcpy(address.Sockaddr.Ip4.sin_addr, &data->address, 4);
  Ip4IfInfo &info = record->interfaceInfo.Ip4IfInfo;
  info.netMask = data->mask;
  info.maxTransmittionUnit = data->mtu;
  info.speed = data->speed;
  info.hardwareAddrLength = data->hwAddrLen;
  if (data->hwAddrLen < sizeof info.hardwareAddr) {
    std::memcpy(info.hardwareAddr, data->hwAddr, data->hwAddrLen);
  }
  info.pointToPoint = data->pointToPoint;
  pIKstl->lpVtbl->KsoInterlockedIncrement(pIKstl, &numNetInterfaceObjects);
  return 0;
}

UINT32 Ip4AddressOf(const PLSockaddr &address) {
  UINT32 value = 0;
  std::memcpy(&value, address.Sockaddr.Ip4.sin_addr, 4);
  return value;
}

// A record of family 2 with the IPv4 address (network byte order) asked.
BOOLEAN CompIp4NetInterfaceObj(PVOID pUserData, PVOID pCompareData) {
  const auto *record = static_cast<const NetInterface *>(pUserData);
  return record->netIfAddr.Sockaddr.Af == 2 &&
         Ip4AddressOf(record->netIfAddr) == *static_cast<const UINT32 *>(pCompareData);
}

// The record whose address has the asked family, length, address family and
// IPv4 address; ports and the rest of the socket kind do not count.
BOOLEAN CompNetInterfaceByAddress(PVOID pUserData, PVOID pCompareData) {
  const PLSockaddr &have = static_cast<const NetInterface *>(pUserData)->netIfAddr;
  const auto *want = static_cast<const PLSockaddr *>(pCompareData);
  return have.Sock.Family == want->Sock.Family && have.SockaddrLen == want->SockaddrLen &&
         have.Sockaddr.Af == want->Sockaddr.Af && Ip4AddressOf(have) == Ip4AddressOf(*want);
}

// The rescan report being made by the thread that holds the report lock
// (record NULL between reports). Under the report lock.
struct ReportInProgress {
  UINT32 code;
  const NetInterface *record;
  UINT64 serial;
};
ReportInProgress g_report = {0, nullptr, 0};
UINT64 g_reportSerial = 0;

// Calls every registered handler with `code` and the record's address, each
// under its instance's shared lock, except the instances registered during
// this report. Caller holds the report lock.
void ReportInterfaceChange(UINT32 code, NetInterface *record) {
  const ReportInProgress outer = g_report;
  g_report = ReportInProgress{code, record, ++g_reportSerial};
  IOM *instances = pBrokerInstancePool;
  HANDLE scan = nullptr;
  PVOID user = nullptr;
  while (instances->lpVtbl->EnumerateObjects(instances, &scan, nullptr, nullptr,
                                             KSO_OBJECT_SHARED_ACCESS, &user) == 0) {
    auto *instance = static_cast<BrokerInstance *>(user);
    if (instance->pNotificationCallback != nullptr &&
        instance->registeredInReport != g_report.serial) {
      NotificationInfo info{};
      info.IFUpInfo.pInterfaceAddress = &record->netIfAddr;
      instance->pNotificationCallback(code, &info);
    }
    instances->lpVtbl->DereferenceObject(instances, user, KSO_OBJECT_SHARED_ACCESS);
  }
  g_report = outer;
}

// Reads one SIOCGIFCONF entry; false when the entry is skipped.
bool ReadInterface(int fd, const ifreq &entry, NetInterfaceInitData *data) {
  ifreq req;
  std::memset(&req, 0, sizeof req);
  std::memcpy(req.ifr_name, entry.ifr_name, IFNAMSIZ);
  req.ifr_name[IFNAMSIZ - 1] = '\0';

  if (ioctl(fd, SIOCGIFFLAGS, &req) != 0) {
    return false;
  }
  const int flags = req.ifr_flags;
  if ((flags & IFF_UP) == 0 || (flags & IFF_LOOPBACK) != 0) {
    return false;
  }
  std::memset(data, 0, sizeof *data);
  data->pointToPoint = (flags & IFF_POINTOPOINT) != 0 ? TRUE : FALSE;

  if (ioctl(fd, SIOCGIFADDR, &req) != 0) {
    return false;
  }
  std::memcpy(&data->address, &reinterpret_cast<const sockaddr_in *>(&req.ifr_addr)->sin_addr, 4);
  if (ioctl(fd, SIOCGIFNETMASK, &req) != 0) {
    return false;
  }
  std::memcpy(&data->mask, &reinterpret_cast<const sockaddr_in *>(&req.ifr_netmask)->sin_addr, 4);
  if (ioctl(fd, SIOCGIFMTU, &req) != 0) {
    return false;
  }
  data->mtu = static_cast<UINT32>(req.ifr_mtu);
  data->speed = 0;
  if (ioctl(fd, SIOCGIFHWADDR, &req) != 0) {
    return false;
  }
  data->hwAddrLen = 6;
  std::memcpy(data->hwAddr, req.ifr_hwaddr.sa_data, 6);
  return true;
}

// The rescan thread: one rescan, then the timer again. Nothing with a
// destructor lives in this frame: KsoExitThread unwinds through it.
void UpdateNetThread(HANDLE hThread, PVOID pTimer) {
  Ip4NetIfChangeHandler();
  pIKstl->lpVtbl->KsoScheduleTimer(pIKstl, pTimer, RescanInterval());
  pIKstl->lpVtbl->KsoExitThread(pIKstl, hThread, 0, TRUE);
}

bool TakeRescanThreadFailure() {
  UINT32 left = __atomic_load_n(&g_PortisFailRescanThreads, __ATOMIC_ACQUIRE);
  while (left != 0) {
    if (__atomic_compare_exchange_n(&g_PortisFailRescanThreads, &left, left - 1, false,
                                    __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
      return true;
    }
  }
  return false;
}

} // namespace

void RelNetInterfaceObj(PVOID) {
  pIKstl->lpVtbl->KsoInterlockedDecrement(pIKstl, &numNetInterfaceObjects);
}

void Ip4NetIfChangeHandler() {
  IOM *pool = pNetInterfacePool;
  LockReports();
  const UINT32 cycle = __atomic_add_fetch(&netIfChangeCycle, 1, __ATOMIC_RELAXED);

  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    UnlockReports();
    return;
  }
  alignas(ifreq) char buffer[kInterfaceListBytes];
  ifconf list;
  list.ifc_len = sizeof buffer;
  list.ifc_buf = buffer;
  if (ioctl(fd, SIOCGIFCONF, &list) != 0) {
    close(fd);
    UnlockReports();
    return;
  }

  const size_t entries = static_cast<size_t>(list.ifc_len) / sizeof(ifreq);
  for (size_t i = 0; i < entries; ++i) {
    NetInterfaceInitData data;
    if (!ReadInterface(fd, list.ifc_req[i], &data)) {
      continue;
    }
    PVOID user = nullptr;
    UINT32 mode = 0;
    if (pool->lpVtbl->CreateObject(pool, &data, InitIp4NetInterfaceObj, &data.address,
                                   CompIp4NetInterfaceObj, 0, KSO_OBJECT_NO_ACCESS,
                                   KSO_OBJECT_NO_ACCESS, &user, &mode) != 0) {
      continue;
    }
    auto *record = static_cast<NetInterface *>(user);
    if (mode == KSO_OBJECT_CREATED) {
      PauseSeam(PORTIS_RESCAN_RECORD_CREATED, &record->netIfAddr);
      ReportInterfaceChange(CTL_IF_UP_NOTIFICATION_CODE, record);
    } else {
      record->cycle = cycle;
    }
    pool->lpVtbl->DereferenceObject(pool, user, KSO_OBJECT_NO_ACCESS);
  }

  HANDLE scan = nullptr;
  PVOID user = nullptr;
  while (pool->lpVtbl->EnumerateObjects(pool, &scan, nullptr, nullptr, KSO_OBJECT_NO_ACCESS,
                                        &user) == 0) {
    auto *record = static_cast<NetInterface *>(user);
    if (record->netIfAddr.Sockaddr.Af == 2 && record->cycle != cycle) {
      ReportInterfaceChange(CTL_IF_DN_NOTIFICATION_CODE, record);
      PauseSeam(PORTIS_RESCAN_BEFORE_DELETE, &record->netIfAddr);
      pool->lpVtbl->DeleteObject(pool, user, KSO_OBJECT_NO_ACCESS);
    } else {
      pool->lpVtbl->DereferenceObject(pool, user, KSO_OBJECT_NO_ACCESS);
    }
  }
  close(fd);
  UnlockReports();
}

void CheckTransportBrokerInitialization() {
  const IKstlVtbl *k = pIKstl->lpVtbl;
  k->KsoAcquireMutex(pIKstl, hBrokerInitMutex);
  if (netChangeTimerHandle == nullptr) {
    HANDLE timer = nullptr;
    if (k->KsoAllocTimer(pIKstl, StartUpdateNetThread, nullptr, FALSE, &timer) == 0) {
      netChangeTimerHandle = timer;
      k->KsoScheduleTimer(pIKstl, timer, RescanInterval());
    }
  }
  k->KsoReleaseMutex(pIKstl, hBrokerInitMutex);
}

void StartUpdateNetThread(HANDLE hTimer, PVOID) {
  HANDLE thread = nullptr;
  bool started = !TakeRescanThreadFailure() &&
                 pIKstl->lpVtbl->KsoCreateThread(pIKstl, KSO_PRIORITY_NORMAL, UpdateNetThread,
                                                 hTimer, &thread) == 0;
  if (!started) {
    // At kstl's thread limit: try again next period rather than stop
    // watching the interfaces for the life of the process.
    pIKstl->lpVtbl->KsoScheduleTimer(pIKstl, hTimer, RescanInterval());
  }
}

// ---- ITB operations on the interface list ---------------------------------------------

KSSTATUS RegTransportNotificationHandler(ITB *This, PFN_TRANNOTIFICATION handler) {
  if (This == nullptr || handler == nullptr) {
    return BROKER_STATUS(4);
  }
  IOM *instances = pBrokerInstancePool;
  IOM *pool = pNetInterfacePool;
  auto *instance = reinterpret_cast<BrokerInstance *>(This);
  LockReports();
  instances->lpVtbl->AcquireObject(instances, instance, KSO_OBJECT_EXCLUSIVE_ACCESS);
  instance->pNotificationCallback = handler;
  // Inside a rescan's report (a handler registering another instance): this
  // walk already tells the record being reported up, and must not tell the
  // one being reported down.
  const NetInterface *going = nullptr;
  if (g_report.record != nullptr) {
    instance->registeredInReport = g_report.serial;
    if (g_report.code == CTL_IF_DN_NOTIFICATION_CODE) {
      going = g_report.record;
    }
  } else {
    instance->registeredInReport = 0;
  }
  HANDLE scan = nullptr;
  PVOID user = nullptr;
  while (pool->lpVtbl->EnumerateObjects(pool, &scan, nullptr, nullptr, KSO_OBJECT_NO_ACCESS,
                                        &user) == 0) {
    auto *record = static_cast<NetInterface *>(user);
    if (record != going) {
      NotificationInfo info{};
      info.IFUpInfo.pInterfaceAddress = &record->netIfAddr;
      handler(CTL_IF_UP_NOTIFICATION_CODE, &info);
    }
    pool->lpVtbl->DereferenceObject(pool, user, KSO_OBJECT_NO_ACCESS);
  }
  instances->lpVtbl->ReleaseObject(instances, instance);
  UnlockReports();
  return 0;
}

void DeRegTransportNotificationHandler(ITB *This) {
  if (This == nullptr) {
    return;
  }
  IOM *instances = pBrokerInstancePool;
  auto *instance = reinterpret_cast<BrokerInstance *>(This);
  instances->lpVtbl->AcquireObject(instances, instance, KSO_OBJECT_EXCLUSIVE_ACCESS);
  instance->pNotificationCallback = nullptr;
  instances->lpVtbl->ReleaseObject(instances, instance);
}

KSSTATUS GetNetworkInterfaceInfo(ITB *This, PLSockaddr *pAddress, InterfaceInfo *pInfo) {
  if (This == nullptr || pAddress == nullptr || pInfo == nullptr) {
    return BROKER_STATUS(4);
  }
  IOM *pool = pNetInterfacePool;
  PVOID user = nullptr;
  if (pool->lpVtbl->FindObject(pool, pAddress, CompNetInterfaceByAddress, 0, KSO_OBJECT_NO_ACCESS,
                               &user) != 0) {
    return BROKER_STATUS(2);
  }
  *pInfo = static_cast<NetInterface *>(user)->interfaceInfo;
  pool->lpVtbl->DereferenceObject(pool, user, KSO_OBJECT_NO_ACCESS);
  return 0;
}

KSSTATUS EnumNetworkInterfaces(ITB *This, HANDLE *pScan, PLSockaddr *pAddress) {
  if (This == nullptr || pScan == nullptr || pAddress == nullptr) {
    return BROKER_STATUS(4);
  }
  IOM *pool = pNetInterfacePool;
  PVOID user = nullptr;
  if (pool->lpVtbl->EnumerateObjects(pool, pScan, nullptr, nullptr, KSO_OBJECT_NO_ACCESS, &user) !=
      0) {
    return BROKER_STATUS(9);
  }
  *pAddress = static_cast<NetInterface *>(user)->netIfAddr;
  pool->lpVtbl->DereferenceObject(pool, user, KSO_OBJECT_NO_ACCESS);
  return 0;
}
