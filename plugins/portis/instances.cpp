// The TCP and UDP transports' class factories and interface instances.
//
// Asking an instance for its transport's own interface makes a second,
// independent instance: each instance owns the sockets opened through it
// and closes them when its last reference goes.
#include "internal.h"

#include <cstring>

// Until InitTcpOrvikInterface runs, this factory points at a zero-filled table, so a call through
// it would jump through a null slot. The Init functions must run before either factory is handed
// out.
CFInstance iTcpClassFactory = {&vtTcpCF, 0, 0};
CFInstance iUdpClassFactory = {&vtUdpCF, 0, 0};
ORVIK_IClassFactoryVtbl vtTcpCF = {};
ORVIK_IClassFactoryVtbl vtUdpCF = {};
I_CONNECTION_TPVtbl vtTransInterface = {};
I_CONNECTIONLESS_TPVtbl vtDTransInterface = {};

namespace {

// One control per transport, so creating a TCP instance leaves the UDP table unfilled until UDP is
// first asked for.
pthread_once_t g_tcpTableOnce = PTHREAD_ONCE_INIT;
pthread_once_t g_udpTableOnce = PTHREAD_ONCE_INIT;

void FillTcpTable() {
  vtTransInterface.QueryInterface = TcpApiQueryInterface;
  vtTransInterface.AddRef = TcpApiAddRef;
  vtTransInterface.Release = TcpApiRelease;
  FillTcpTransportSlots(&vtTransInterface);
}

void FillUdpTable() {
  vtDTransInterface.QueryInterface = UdpApiQueryInterface;
  vtDTransInterface.AddRef = UdpApiAddRef;
  vtDTransInterface.Release = UdpApiRelease;
  FillUdpTransportSlots(&vtDTransInterface);
}

// Returns an instance with a count of 0, or null without memory. The caller must add the first
// reference before handing it out: a Release at 0 would wrap to 0xFFFFFFFF and never free it.
IInstance *NewInstance(const void *table) {
  auto *instance =
      static_cast<IInstance *>(pIKstl->lpVtbl->KsoAllocNonPagedMemory(pIKstl, sizeof(IInstance)));
  if (instance != nullptr) {
    std::memset(instance, 0, sizeof *instance);
    instance->lpVtbl = table;
  }
  return instance;
}

// Returns the count after the increment, so a new instance goes from 0 to 1. Both transports share
// this because their interface pointers address the same IInstance layout.
UINT32 AddRefInstance(void *This) {
  return __atomic_add_fetch(&static_cast<IInstance *>(This)->cReference, 1, __ATOMIC_ACQ_REL);
}

} // namespace

void InitTcpOrvikInterface() {
  vtTcpCF.QueryInterface = KsStaticFactory<KS_FACILITY_TCP>::QueryInterface;
  vtTcpCF.AddRef = KsStaticFactory<KS_FACILITY_TCP>::AddRef;
  vtTcpCF.Release = KsStaticFactory<KS_FACILITY_TCP>::Release;
  vtTcpCF.CreateInstance = TcpFactoryCreateInstance;
  vtTcpCF.LockServer = KsStaticFactory<KS_FACILITY_TCP>::LockServer;
  iTcpClassFactory.lpVtbl = &vtTcpCF;
  iTcpClassFactory.cReference = 0;
  iTcpClassFactory.cLock = 0;
}

void InitUdpOrvikInterface() {
  vtUdpCF.QueryInterface = KsStaticFactory<KS_FACILITY_UDP>::QueryInterface;
  vtUdpCF.AddRef = KsStaticFactory<KS_FACILITY_UDP>::AddRef;
  vtUdpCF.Release = KsStaticFactory<KS_FACILITY_UDP>::Release;
  vtUdpCF.CreateInstance = UdpFactoryCreateInstance;
  vtUdpCF.LockServer = KsStaticFactory<KS_FACILITY_UDP>::LockServer;
  iUdpClassFactory.lpVtbl = &vtUdpCF;
  iUdpClassFactory.cReference = 0;
  iUdpClassFactory.cLock = 0;
}

KSSTATUS TcpFactoryCreateInstance(ORVIK_IClassFactory *, ORVIK_IUnknown *pOuter, const GUID *pIId,
                                  void **ppInterface) {
  // Aggregation is refused, and the out pointer has to be checked before the store below clears
  // it.
  if (pOuter != nullptr || ppInterface == nullptr) {
    return TCP_STATUS(4);
  }
  *ppInterface = nullptr;
  // Concurrent first callers wait here until the fill has finished, so no instance is handed out
  // with a partly filled table.
  pthread_once(&g_tcpTableOnce, FillTcpTable);
  return TcpApiQueryInterface(nullptr, pIId, ppInterface);
}

KSSTATUS UdpFactoryCreateInstance(ORVIK_IClassFactory *, ORVIK_IUnknown *pOuter, const GUID *pIId,
                                  void **ppInterface) {
  if (pOuter != nullptr || ppInterface == nullptr) {
    return UDP_STATUS(4);
  }
  *ppInterface = nullptr;
  pthread_once(&g_udpTableOnce, FillUdpTable);
  return UdpApiQueryInterface(nullptr, pIId, ppInterface);
}

KSSTATUS TcpApiQueryInterface(I_CONNECTION_TP *This, const GUID *pIId, void **ppInterface) {
  if (ppInterface == nullptr) {
    return TCP_STATUS(4);
  }
  *ppInterface = nullptr;
  // IID_IUnknown gives back the same pointer with one more reference, which keeps the object's COM
  // identity stable. A null This skips the branch and ends at code 2.
  if (This != nullptr && KsIsEqualGuid(pIId, &IID_IUnknown)) {
    TcpApiAddRef(This);
    *ppInterface = This;
    return 0;
  }
  if (KsIsEqualGuid(pIId, &IID_IConnectionTransport_1)) {
    IInstance *instance = NewInstance(&vtTransInterface);
    if (instance == nullptr) {
      return TCP_STATUS(5);
    }
    // The count goes from 0 to 1 and belongs to the caller; the count of This is unchanged.
    AddRefInstance(instance);
    *ppInterface = instance;
    return 0;
  }
  return TCP_STATUS(2);
}

UINT32 TcpApiAddRef(I_CONNECTION_TP *This) {
  return AddRefInstance(This);
}

UINT32 TcpApiRelease(I_CONNECTION_TP *This) {
  auto *instance = reinterpret_cast<IInstance *>(This);
  // The decision uses the value this subtraction returned: with two holders releasing at once, one
  // gets 1 and the other 0, so only one frees. Reading the field again could touch freed memory.
  UINT32 count = __atomic_sub_fetch(&instance->cReference, 1, __ATOMIC_ACQ_REL);
  if (count == 0) {
    // Socket records keep a pointer to their instance, so they must be gone before its memory is
    // freed. This waits for them, so the last Release can block.
    TcpCloseInterfaceSockets(instance);
    pIKstl->lpVtbl->KsoFreeMemory(pIKstl, instance);
  }
  return count;
}

KSSTATUS UdpApiQueryInterface(I_CONNECTIONLESS_TP *This, const GUID *pIId, void **ppInterface) {
  if (ppInterface == nullptr) {
    return UDP_STATUS(4);
  }
  *ppInterface = nullptr;
  if (This != nullptr && KsIsEqualGuid(pIId, &IID_IUnknown)) {
    UdpApiAddRef(This);
    *ppInterface = This;
    return 0;
  }
  // Each successful request allocates, so every pointer obtained here needs its own UdpApiRelease.
  if (KsIsEqualGuid(pIId, &IID_IConnectionLessTransport_1)) {
    IInstance *instance = NewInstance(&vtDTransInterface);
    if (instance == nullptr) {
      return UDP_STATUS(5);
    }
    AddRefInstance(instance);
    *ppInterface = instance;
    return 0;
  }
  return UDP_STATUS(2);
}

UINT32 UdpApiAddRef(I_CONNECTIONLESS_TP *This) {
  return AddRefInstance(This);
}

UINT32 UdpApiRelease(I_CONNECTIONLESS_TP *This) {
  auto *instance = reinterpret_cast<IInstance *>(This);
  UINT32 count = __atomic_sub_fetch(&instance->cReference, 1, __ATOMIC_ACQ_REL);
  if (count == 0) {
    UdpCloseInterfaceSockets(instance);
    pIKstl->lpVtbl->KsoFreeMemory(pIKstl, instance);
  }
  // Returns the local copy, since the instance may already be freed.
  return count;
}
