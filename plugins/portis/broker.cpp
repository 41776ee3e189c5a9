// The transport broker: its factory and instances, the provider database,
// and the broker's start and undo. The network interfaces it watches are in
// interfaces.cpp.
#include "internal.h"

#include <cstring>

// Keeps a two-level table of transport providers, in which each interface id owns a pool of
// provider rows, and hands out counted broker instances that search it. InitTransportBroker makes
// the mutexes and pools, fills the table and readies the factory; UnInitTransportBroker takes this
// down, also when a step of the start fails. Clients enter through the factory, which leaves
// making the instance to BrokerQueryInterface. A lookup finds the interface record, then a row in
// its pool, copies the answer out and drops both references. Pools and counters are module globals
// that the instances share.
CFInstance iBrokerClassFactory = {&vtBrokerCF, 0, 0};
ORVIK_IClassFactoryVtbl vtBrokerCF = {};
ITBVtbl vtBrokerInterface = {};

IOM *pBrokerInstancePool = nullptr;
IOM *pTranInterfacePool = nullptr;
IOM *pNetInterfacePool = nullptr;
HANDLE hBrokerInitMutex = nullptr;
HANDLE hBrokerReportMutex = nullptr;
UINT32 numBrokerInstanceObjects = 0;
UINT32 numTranInterfaceObjects = 0;
UINT32 numProviderObjects = 0;

namespace {

pthread_once_t g_brokerTableOnce = PTHREAD_ONCE_INIT;

void FillBrokerTable() {
  vtBrokerInterface.QueryInterface = BrokerQueryInterface;
  vtBrokerInterface.AddRef = BrokerAddRef;
  vtBrokerInterface.Release = BrokerRelease;
  vtBrokerInterface.GetTransportProvider = GetTransportProvider;
  vtBrokerInterface.EnumTransportProviders = EnumTransportProviders;
  vtBrokerInterface.RegTransportNotificationHandler = RegTransportNotificationHandler;
  vtBrokerInterface.DeRegTransportNotificationHandler = DeRegTransportNotificationHandler;
  vtBrokerInterface.GetNetworkInterfaceInfo = GetNetworkInterfaceInfo;
  vtBrokerInterface.EnumNetworkInterfaces = EnumNetworkInterfaces;
}

// The object counters go through kstl's interlocked calls, so records made and deleted at the same
// time on different threads lose no count.
void CountUp(UINT32 *counter) {
  pIKstl->lpVtbl->KsoInterlockedIncrement(pIKstl, counter);
}
void CountDown(UINT32 *counter) {
  pIKstl->lpVtbl->KsoInterlockedDecrement(pIKstl, counter);
}

void DestroyMutex(HANDLE *pMutex) {
  // The NULL test and the reset let the undo run after a start that failed before this mutex was
  // made.
  if (*pMutex != nullptr) {
    pIKstl->lpVtbl->KsoDestroyMutex(pIKstl, *pMutex);
    *pMutex = nullptr;
  }
}

// ---- broker instances ---------------------------------------------------------

KSSTATUS InitBrokerInstanceObj(PVOID pUserData, PVOID) {
  auto *instance = static_cast<BrokerInstance *>(pUserData);
  instance->lpVtbl = &vtBrokerInterface;
  // The count starts at 0 and BrokerQueryInterface adds the first reference. It is separate from
  // the pool's own reference, which keeps the record until BrokerRelease gets to 0.
  instance->cReference = 0;
  instance->pNotificationCallback = nullptr;
  instance->registeredInReport = 0;
  CountUp(&numBrokerInstanceObjects);
  return 0;
}

void RelBrokerInstanceObj(PVOID pUserData) {
  static_cast<BrokerInstance *>(pUserData)->lpVtbl = nullptr;
  CountDown(&numBrokerInstanceObjects);
}

// ---- provider database ----------------------------------------------------------

void RelProviderObj(PVOID) {
  CountDown(&numProviderObjects);
}

KSSTATUS InitProviderObj(PVOID pUserData, PVOID pInitData) {
  // The row comes from the stack of AddProviderInterface, so it is copied whole and the record
  // keeps no pointer to it.
  std::memcpy(pUserData, pInitData, sizeof(Provider));
  CountUp(&numProviderObjects);
  return 0;
}

// The same provider: socket kind (all 12 bytes) and class.
BOOLEAN CompProviderObj(PVOID pUserData, PVOID pCompareData) {
  const auto *have = static_cast<const Provider *>(pUserData);
  const auto *want = static_cast<const Provider *>(pCompareData);
  // The security flags are left out of the comparison: two rows with equal kind and class count as
  // the same even when their flags differ. The two TCP rows of InitBrokerDataBase stay apart
  // because their classes differ.
  return std::memcmp(&have->sktType, &want->sktType, sizeof(PLSktType)) == 0 &&
         KsIsEqualGuid(&have->providerClassId, &want->providerClassId);
}

// The search key of GetTransportProvider; sktType points at the caller's own data and is needed
// only while the search runs.
struct ProviderQuery {
  const PLSktType *sktType;
  UINT32 secAttribFlags;
};

// A provider that serves the asked socket kind (all 12 bytes) with exactly
// the asked security flags.
BOOLEAN CompProviderByKindAndFlags(PVOID pUserData, PVOID pCompareData) {
  const auto *have = static_cast<const Provider *>(pUserData);
  const auto *want = static_cast<const ProviderQuery *>(pCompareData);
  // The flags must be equal, not merely contained: with rows for 0 and 15, a request for 1 finds
  // neither.
  return std::memcmp(&have->sktType, want->sktType, sizeof(PLSktType)) == 0 &&
         have->secAttribFlags == want->secAttribFlags;
}

KSSTATUS InitTranInterfaceObj(PVOID pUserData, PVOID pInitData) {
  auto *tran = static_cast<TranInterface *>(pUserData);
  tran->interfaceId = *static_cast<const GUID *>(pInitData);
  // Each interface record owns a pool of its own for its rows; RelTranInterfaceObj releases it
  // together with the record.
  KSSTATUS st = CreateRecordPool(sizeof(Provider), 2, RelProviderObj, &tran->pProviderHandle);
  if (st != 0) {
    return st;
  }
  CountUp(&numTranInterfaceObjects);
  return 0;
}

void RelTranInterfaceObj(PVOID pUserData) {
  ReleaseRecordPool(&static_cast<TranInterface *>(pUserData)->pProviderHandle);
  CountDown(&numTranInterfaceObjects);
}

BOOLEAN CompTranInterfaceObj(PVOID pUserData, PVOID pCompareData) {
  return KsIsEqualGuid(&static_cast<const TranInterface *>(pUserData)->interfaceId,
                       static_cast<const GUID *>(pCompareData));
}

// The transport interface `pIId` with one reference, or NULL.
TranInterface *FindTranInterface(const GUID *pIId) {
  PVOID found = nullptr;
  KSSTATUS st =
      pTranInterfacePool->lpVtbl->FindObject(pTranInterfacePool, const_cast<GUID *>(pIId),
                                             CompTranInterfaceObj, 0, KSO_OBJECT_NO_ACCESS, &found);
  // Any failure of the search becomes NULL, which both lookups report as code 2.
  return st == 0 ? static_cast<TranInterface *>(found) : nullptr;
}

// Gives back the reference that FindTranInterface or the CreateObject call in AddProviderInterface
// took; it is due on every path that does not delete the record.
void DropTranInterface(TranInterface *tran) {
  pTranInterfacePool->lpVtbl->DereferenceObject(pTranInterfacePool, tran, KSO_OBJECT_NO_ACCESS);
}

} // namespace

KSSTATUS AddProviderInterface(const GUID *pIId, const PLSktType *pSktType, UINT32 secAttribFlags,
                              const GUID *pClassId) {
  IOM *tranPool = pTranInterfacePool;
  PVOID user = nullptr;
  UINT32 mode = 0;
  // The interface id is both search key and initial data, so an existing record is reused and a
  // missing one is made; mode tells which happened. The second TCP row of InitBrokerDataBase thus
  // joins the record that the first one made.
  KSSTATUS st = tranPool->lpVtbl->CreateObject(
      tranPool, const_cast<GUID *>(pIId), InitTranInterfaceObj, const_cast<GUID *>(pIId),
      CompTranInterfaceObj, 0, KSO_OBJECT_NO_ACCESS, KSO_OBJECT_NO_ACCESS, &user, &mode);
  if (st != 0) {
    return st;
  }
  auto *tran = static_cast<TranInterface *>(user);
  Provider row{*pSktType, secAttribFlags, *pClassId};
  IOM *providers = tran->pProviderHandle;
  PVOID provider = nullptr;
  UINT32 providerMode = 0;
  st = providers->lpVtbl->CreateObject(providers, &row, InitProviderObj, &row, CompProviderObj, 0,
                                       KSO_OBJECT_NO_ACCESS, KSO_OBJECT_NO_ACCESS, &provider,
                                       &providerMode);
  if (st != 0) {
    // An interface record made for this row alone goes again.
    if (mode == KSO_OBJECT_CREATED) {
      // A new record would stay behind without any provider, so it is deleted; one that was there
      // before may hold other rows and only loses this call's reference.
      tranPool->lpVtbl->DeleteObject(tranPool, tran, KSO_OBJECT_NO_ACCESS);
    } else {
      DropTranInterface(tran);
    }
    return st;
  }
  // Only the references of this call are dropped; the records stay in their pools for later
  // lookups. The row goes first because its pool belongs to the interface record.
  providers->lpVtbl->DereferenceObject(providers, provider, KSO_OBJECT_NO_ACCESS);
  DropTranInterface(tran);
  return 0;
}

void InitBrokerDataBase() {
  // The three numbers are family, type and protocol: IPv4, datagram, 17 for UDP, and below IPv4,
  // stream, 6 for TCP.
  static const PLSktType kUdp = {2, 2, 17};
  static const PLSktType kTcp = {2, 1, 6};
  AddProviderInterface(&IID_IConnectionLessTransport_1, &kUdp, 0, &CLSID_UDPMapper);
  AddProviderInterface(&IID_IConnectionTransport_1, &kTcp, 0, &CLSID_TCPMapper);
  // Same interface and socket kind as the row above, told apart by the flags: a request with 0
  // gets CLSID_TCPMapper, one with 15 gets CLSID_SslCtl.
  AddProviderInterface(&IID_IConnectionTransport_1, &kTcp, 15, &CLSID_SslCtl);
}

// The shared KsStaticFactory methods fill the whole table except CreateInstance, the one entry
// particular to the broker.
void InitBrokerOrvikInterface() {
  vtBrokerCF.QueryInterface = KsStaticFactory<KS_FACILITY_TRANSPORT_BROKER>::QueryInterface;
  vtBrokerCF.AddRef = KsStaticFactory<KS_FACILITY_TRANSPORT_BROKER>::AddRef;
  vtBrokerCF.Release = KsStaticFactory<KS_FACILITY_TRANSPORT_BROKER>::Release;
  vtBrokerCF.CreateInstance = BrokerFactoryCreateInstance;
  vtBrokerCF.LockServer = KsStaticFactory<KS_FACILITY_TRANSPORT_BROKER>::LockServer;
  iBrokerClassFactory.lpVtbl = &vtBrokerCF;
  iBrokerClassFactory.cReference = 0;
  iBrokerClassFactory.cLock = 0;
}

KSSTATUS InitTransportBroker() {
  const IKstlVtbl *k = pIKstl->lpVtbl;
  // Every later step runs only while st is 0, so the first failure skips the rest and its status
  // is the one returned after the undo.
  KSSTATUS st = k->KsoAllocMutex(pIKstl, 0, &hBrokerInitMutex);
  if (st == 0) {
    st = k->KsoAllocMutex(pIKstl, 0, &hBrokerReportMutex);
  }
  if (st == 0) {
    st = CreateRecordPool(sizeof(TranInterface), 2, RelTranInterfaceObj, &pTranInterfacePool);
  }
  if (st == 0) {
    st = CreateRecordPool(sizeof(NetInterface), 3, RelNetInterfaceObj, &pNetInterfacePool);
  }
  if (st == 0) {
    // The rows can go in only now, since AddProviderInterface creates its records in
    // pTranInterfacePool.
    InitBrokerDataBase();
    st = CreateRecordPool(sizeof(BrokerInstance), 10, RelBrokerInstanceObj, &pBrokerInstancePool);
  }
  if (st != 0) {
    UnInitTransportBroker();
    return st;
  }
  InitBrokerOrvikInterface();
  // The first notifications of later handlers then come from their
  // registration's report.
  Ip4NetIfChangeHandler();
  return 0;
}

void UnInitTransportBroker() {
  // The timer is cancelled and destroyed before any pool or mutex goes. Those follow in the
  // reverse order of their creation in InitTransportBroker.
  if (netChangeTimerHandle != nullptr) {
    pIKstl->lpVtbl->KsoCancelTimer(pIKstl, netChangeTimerHandle);
    pIKstl->lpVtbl->KsoDestroyTimer(pIKstl, netChangeTimerHandle);
    netChangeTimerHandle = nullptr;
  }
  ReleaseRecordPool(&pBrokerInstancePool);
  ReleaseRecordPool(&pNetInterfacePool);
  ReleaseRecordPool(&pTranInterfacePool);
  DestroyMutex(&hBrokerReportMutex);
  DestroyMutex(&hBrokerInitMutex);
}

// ---- factory and instances ----------------------------------------------------------

KSSTATUS BrokerFactoryCreateInstance(ORVIK_IClassFactory *, ORVIK_IUnknown *pOuter,
                                     const GUID *pIId, void **ppInterface) {
  // Aggregation is not supported, so an outer object is refused with the same code as a missing
  // out pointer.
  if (pOuter != nullptr || ppInterface == nullptr) {
    return BRKRFACT_STATUS(4);
  }
  *ppInterface = nullptr;
  // The method table must be complete before the first instance points at it; pthread_once also
  // makes threads that arrive together wait until it is filled.
  pthread_once(&g_brokerTableOnce, FillBrokerTable);
  // The NULL instance marks a call from the factory. IID_IUnknown is then answered with code 2,
  // and only IID_ITransportBroker_1 yields an object.
  return BrokerQueryInterface(nullptr, pIId, ppInterface);
}

KSSTATUS BrokerQueryInterface(ITB *This, const GUID *pIId, void **ppInterface) {
  if (ppInterface == nullptr) {
    return BROKER_STATUS(4);
  }
  *ppInterface = nullptr;
  if (This != nullptr && KsIsEqualGuid(pIId, &IID_IUnknown)) {
    BrokerAddRef(This);
    *ppInterface = This;
    return 0;
  }
  if (!KsIsEqualGuid(pIId, &IID_ITransportBroker_1)) {
    return BROKER_STATUS(2);
  }
  // Has to come before the pool is used below: pBrokerInstancePool is NULL until
  // InitTransportBroker has made it.
  CheckTransportBrokerInitialization();
  PVOID user = nullptr;
  UINT32 mode = 0;
  KSSTATUS st = pBrokerInstancePool->lpVtbl->CreateObject(
      pBrokerInstancePool, nullptr, InitBrokerInstanceObj, nullptr, nullptr, 0,
      KSO_OBJECT_NO_ACCESS, KSO_OBJECT_NO_ACCESS, &user, &mode);
  if (st != 0) {
    // The pool's own status is not passed on; the caller sees code 5 for any failure to make the
    // record.
    return BROKER_STATUS(5);
  }
  auto *instance = static_cast<ITB *>(user);
  // InitBrokerInstanceObj left the count at 0, so this makes it 1, the reference the caller must
  // release.
  BrokerAddRef(instance);
  *ppInterface = instance;
  return 0;
}

UINT32 BrokerAddRef(ITB *This) {
  // The cast holds because the interface pointer handed out is the address of the instance record
  // itself.
  return __atomic_add_fetch(&reinterpret_cast<BrokerInstance *>(This)->cReference, 1,
                            __ATOMIC_ACQ_REL);
}

UINT32 BrokerRelease(ITB *This) {
  // The decision rests on the value this decrement returned, not on a second read, so of several
  // threads releasing together just one sees 0 and deletes the record.
  UINT32 count = __atomic_sub_fetch(&reinterpret_cast<BrokerInstance *>(This)->cReference, 1,
                                    __ATOMIC_ACQ_REL);
  if (count == 0) {
    // Drops the reference the record was created with.
    pBrokerInstancePool->lpVtbl->DeleteObject(pBrokerInstancePool, This, KSO_OBJECT_NO_ACCESS);
  }
  return count;
}

// ---- provider lookups ------------------------------------------------------------------

KSSTATUS GetTransportProvider(ITB *, const GUID *pIId, PLSktType *pSktType, UINT32 secAttribFlags,
                              GUID *pClassId) {
  if (pIId == nullptr || pSktType == nullptr || pClassId == nullptr) {
    return BROKER_STATUS(4);
  }
  TranInterface *tran = FindTranInterface(pIId);
  if (tran == nullptr) {
    return BROKER_STATUS(2);
  }
  IOM *providers = tran->pProviderHandle;
  ProviderQuery query{pSktType, secAttribFlags};
  PVOID found = nullptr;
  KSSTATUS st = providers->lpVtbl->FindObject(providers, &query, CompProviderByKindAndFlags, 0,
                                              KSO_OBJECT_NO_ACCESS, &found);
  if (st != 0) {
    DropTranInterface(tran);
    // Code 23 means the interface is known but has no row with this kind and these flags; an
    // unknown interface was answered with 2 above.
    return BROKER_STATUS(23);
  }
  *pClassId = static_cast<Provider *>(found)->providerClassId;
  // The class id has been copied out by now, so the row may go; the interface record follows
  // because it owns the row's pool.
  providers->lpVtbl->DereferenceObject(providers, found, KSO_OBJECT_NO_ACCESS);
  DropTranInterface(tran);
  return 0;
}

KSSTATUS EnumTransportProviders(ITB *This, const GUID *pIId, HANDLE *pScan, GUID *pClassId,
                                PLSktType *pSktType, UINT32 *pFlags) {
  if (This == nullptr || pIId == nullptr || pScan == nullptr || pClassId == nullptr ||
      pSktType == nullptr || pFlags == nullptr) {
    return BROKER_STATUS(4);
  }
  TranInterface *tran = FindTranInterface(pIId);
  if (tran == nullptr) {
    return BROKER_STATUS(2);
  }
  IOM *providers = tran->pProviderHandle;
  PVOID found = nullptr;
  // Each call delivers one row. The scan position belongs to the caller, who passes the same pScan
  // again to go on; no row to deliver, or another failure, is answered with code 9.
  KSSTATUS st = providers->lpVtbl->EnumerateObjects(providers, pScan, nullptr, nullptr,
                                                    KSO_OBJECT_NO_ACCESS, &found);
  if (st != 0) {
    DropTranInterface(tran);
    return BROKER_STATUS(9);
  }
  // The row is read only while its reference is held, and the caller gets copies, so nothing
  // handed out points into the pool.
  const auto *provider = static_cast<const Provider *>(found);
  *pClassId = provider->providerClassId;
  *pSktType = provider->sktType;
  *pFlags = provider->secAttribFlags;
  providers->lpVtbl->DereferenceObject(providers, found, KSO_OBJECT_NO_ACCESS);
  DropTranInterface(tran);
  return 0;
}
