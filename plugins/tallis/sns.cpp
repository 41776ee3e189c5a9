// The simple name service: instances with their two faces, lookups over
// several providers at once, and registrations passed to every provider.
#include "internal.h"

#include <cstring>

ISNSVtbl vtSnsInterface = {};
IIoctlVtbl vtSnsIoctl = {};
BOOLEAN g_bSnsClassInitialized = FALSE;
IOM *pSnsInstancePool = nullptr;

namespace {

constexpr UINT32 kRecordsPerBlock = 8;
constexpr UINT32 kCodeBufferTooSmall = 7;

_SNSIInstanceData *Instance(const void *This) {
  return static_cast<_SNSIInstanceData *>(const_cast<void *>(This));
}

// A provider that may still answer: no failure yet, or a result that waits
// for a larger buffer.
bool Live(const _ProviderInfo &p) {
  return !KsStatusFailed(p.status) || KsStatusCode(p.status) == kCodeBufferTooSmall;
}

void SnsInterfaceRelease(PVOID pUserData) {
  auto *instance = static_cast<_SNSIInstanceData *>(pUserData);
  if (instance->pIOLookup != nullptr) {
    instance->pIOLookup->lpVtbl->Release(instance->pIOLookup);
    instance->pIOLookup = nullptr;
  }
}

KSSTATUS SnsInterfaceInitialize(PVOID pUserData, PVOID) {
  auto *instance = static_cast<_SNSIInstanceData *>(pUserData);
  return NspCreatePool(sizeof(_SNSLookupInfo), kRecordsPerBlock, SnsLookupRelease, 0,
                       &instance->pIOLookup);
}

// The IIoctl face runs the same three first slots on the same record.
KSSTATUS IoctlQueryInterface(IIoctl *This, const GUID *pIId, void **ppInterface) {
  return SnsQueryInterface(reinterpret_cast<ISNS *>(This), pIId, ppInterface);
}
UINT32 IoctlAddRef(IIoctl *This) {
  return SnsAddRef(reinterpret_cast<ISNS *>(This));
}
UINT32 IoctlRelease(IIoctl *This) {
  return SnsRelease(reinterpret_cast<ISNS *>(This));
}

KSSTATUS SnsClassInitialize() {
  vtSnsInterface.QueryInterface = SnsQueryInterface;
  vtSnsInterface.AddRef = SnsAddRef;
  vtSnsInterface.Release = SnsRelease;
  vtSnsInterface.SnsLookupServiceBegin = SnsLookupServiceBegin;
  vtSnsInterface.SnsLookupServiceNext = SnsLookupServiceNext;
  vtSnsInterface.SnsLookupServiceEnd = SnsLookupServiceEnd;
  vtSnsInterface.SnsSetService = SnsSetService;
  vtSnsIoctl.QueryInterface = IoctlQueryInterface;
  vtSnsIoctl.AddRef = IoctlAddRef;
  vtSnsIoctl.Release = IoctlRelease;
  vtSnsIoctl.SnsIoctlDispatch = SnsIoctlDispatch;
  return NspCreatePool(sizeof(_SNSIInstanceData), kRecordsPerBlock, SnsInterfaceRelease, 1,
                       &pSnsInstancePool);
}

void ReleaseProvider(_ProviderInfo *p) {
  if (p->pINsp != nullptr) {
    p->pINsp->lpVtbl->Release(p->pINsp);
    p->pINsp = nullptr;
  }
}

} // namespace

// ---- factory and instances ------------------------------------------------------

KSSTATUS SnsFactoryCreateInstance(ORVIK_IClassFactory *, ORVIK_IUnknown *pOuter, const GUID *pIId,
                                  void **ppInterface) {
  if (pOuter != nullptr || ppInterface == nullptr) {
    return SNS_STATUS(4);
  }
  *ppInterface = nullptr;
  KSSTATUS st =
      NspStartClassOnce(pIKstl, hSnsClassMutex, &g_bSnsClassInitialized, SnsClassInitialize);
  if (st != 0) {
    return st;
  }
  PVOID record = nullptr;
  UINT32 mode = 0;
  st = pSnsInstancePool->lpVtbl->CreateObject(pSnsInstancePool, nullptr, SnsInterfaceInitialize,
                                              nullptr, nullptr, 0, KSO_OBJECT_EXCLUSIVE_ACCESS,
                                              KSO_OBJECT_EXCLUSIVE_ACCESS, &record, &mode);
  if (st != 0) {
    return st;
  }
  auto *instance = static_cast<_SNSIInstanceData *>(record);
  instance->lpVtbl = &vtSnsInterface;
  st = SnsQueryInterface(reinterpret_cast<ISNS *>(instance), pIId, ppInterface);
  if (st != 0) {
    pSnsInstancePool->lpVtbl->DeleteObject(pSnsInstancePool, record, KSO_OBJECT_EXCLUSIVE_ACCESS);
    return st;
  }
  pSnsInstancePool->lpVtbl->ReleaseObject(pSnsInstancePool, record);
  return 0;
}

KSSTATUS SnsQueryInterface(ISNS *This, const GUID *pIId, void **ppInterface) {
  if (This == nullptr || ppInterface == nullptr) {
    return SNS_STATUS(4);
  }
  *ppInterface = nullptr;
  _SNSIInstanceData *instance = Instance(This);
  if (KsIsEqualGuid(pIId, &IID_IUnknown)) {
    // the table stays as it is
  } else if (KsIsEqualGuid(pIId, &IID_ISimpleNameService_2)) {
    __atomic_store_n(&instance->lpVtbl, static_cast<const void *>(&vtSnsInterface),
                     __ATOMIC_RELEASE);
  } else if (KsIsEqualGuid(pIId, &IID_IKernelIoctl)) {
    __atomic_store_n(&instance->lpVtbl, static_cast<const void *>(&vtSnsIoctl), __ATOMIC_RELEASE);
  } else {
    return SNS_STATUS(2);
  }
  SnsAddRef(This);
  *ppInterface = This;
  return 0;
}

UINT32 SnsAddRef(ISNS *This) {
  return __atomic_add_fetch(&Instance(This)->cReference, 1, __ATOMIC_ACQ_REL);
}

UINT32 SnsRelease(ISNS *This) {
  _SNSIInstanceData *instance = Instance(This);
  const UINT32 count = __atomic_sub_fetch(&instance->cReference, 1, __ATOMIC_ACQ_REL);
  if (count == 0) {
    pSnsInstancePool->lpVtbl->DeleteObject(pSnsInstancePool, instance, KSO_OBJECT_NO_ACCESS);
  }
  return count;
}

// ---- lookup records ---------------------------------------------------------------

KSSTATUS SnsLookupInitialize(PVOID pUserData, PVOID pInitData) {
  auto *lookup = static_cast<_SNSLookupInfo *>(pUserData);
  const UINT32 count = *static_cast<const UINT32 *>(pInitData);
  const IKstlVtbl &k = *pIKstl->lpVtbl;
  std::memset(lookup, 0, sizeof *lookup);
  const UINT64 providerBytes = UINT64{count} * sizeof(_ProviderInfo);
  const UINT64 pointerBytes = UINT64{count} * sizeof(void *);
  if (count == 0 || providerBytes > 0xFFFFFFFFu) {
    return SNS_STATUS(5);
  }
  lookup->pProviders = static_cast<_ProviderInfo *>(
      k.KsoAllocPagedMemory(pIKstl, static_cast<UINT32>(providerBytes)));
  lookup->pEvents =
      static_cast<HANDLE *>(k.KsoAllocPagedMemory(pIKstl, static_cast<UINT32>(pointerBytes)));
  lookup->ppProviders = static_cast<_ProviderInfo **>(
      k.KsoAllocPagedMemory(pIKstl, static_cast<UINT32>(pointerBytes)));
  bool ok =
      lookup->pProviders != nullptr && lookup->pEvents != nullptr && lookup->ppProviders != nullptr;
  if (ok) {
    std::memset(lookup->pProviders, 0, providerBytes);
    std::memset(lookup->pEvents, 0, pointerBytes);
    std::memset(lookup->ppProviders, 0, pointerBytes);
    lookup->providerCount = count;
    for (UINT32 i = 0; i < count && ok; ++i) {
      ok =
          k.KsoAllocEvent(pIKstl, KsoSynchronizationEvent, &lookup->pProviders[i].eventObject) == 0;
      if (!ok) {
        lookup->pProviders[i].eventObject = nullptr;
      }
    }
  }
  if (!ok) {
    SnsLookupRelease(lookup);
    return SNS_STATUS(5);
  }
  return 0;
}

void SnsLookupRelease(PVOID pUserData) {
  auto *lookup = static_cast<_SNSLookupInfo *>(pUserData);
  const IKstlVtbl &k = *pIKstl->lpVtbl;
  if (lookup->pProviders != nullptr) {
    for (UINT32 i = 0; i < lookup->providerCount; ++i) {
      _ProviderInfo *p = &lookup->pProviders[i];
      // A lookup dropped with its instance, never ended: end it here so
      // that no provider instance outlives it.
      if (p->pINsp != nullptr) {
        p->pINsp->lpVtbl->NspLookupServiceEnd(p->pINsp, p->nspHandle);
        ReleaseProvider(p);
      }
      if (p->eventObject != nullptr) {
        k.KsoDestroyEvent(pIKstl, p->eventObject);
        p->eventObject = nullptr;
      }
    }
    k.KsoFreeMemory(pIKstl, lookup->pProviders);
  }
  if (lookup->pEvents != nullptr) {
    k.KsoFreeMemory(pIKstl, lookup->pEvents);
  }
  if (lookup->ppProviders != nullptr) {
    k.KsoFreeMemory(pIKstl, lookup->ppProviders);
  }
  std::memset(lookup, 0, sizeof *lookup);
}

// ---- lookups --------------------------------------------------------------------

KSSTATUS SnsLookupServiceBegin(ISNS *This, UINT32 policyCount, NSPPolicy *pPolicy,
                               NSPServiceInfo *pQuery, NSPServiceClassInfo *pClassInfo,
                               UINT32 controlFlags, HANDLE *phLookup) {
  NSPPolicy registry[SNS_MAX_POLICIES];
  if (policyCount == SNS_REGISTRY_POLICIES) {
    policyCount = CopyRegistryPolicies(registry);
    pPolicy = registry;
  }
  if (policyCount == 0 || pPolicy == nullptr || pQuery == nullptr || phLookup == nullptr) {
    return SNS_STATUS(4);
  }
  IOM *pool = Instance(This)->pIOLookup;
  PVOID user = nullptr;
  UINT32 mode = 0;
  KSSTATUS st = pool->lpVtbl->CreateObject(pool, &policyCount, SnsLookupInitialize, nullptr,
                                           nullptr, 0, KSO_OBJECT_EXCLUSIVE_ACCESS,
                                           KSO_OBJECT_EXCLUSIVE_ACCESS, &user, &mode);
  if (st != 0) {
    return st;
  }
  auto *lookup = static_cast<_SNSLookupInfo *>(user);
  bool started = false;
  for (UINT32 i = 0; i < policyCount; ++i) {
    _ProviderInfo *p = &lookup->pProviders[i];
    NSPPolicy *policy = &pPolicy[i];
    if (policy->pProviderId != nullptr) {
      std::memcpy(&p->providerId, policy->pProviderId, sizeof(GUID));
    }
    p->nameSpace = policy->nameSpace;
    void *insp = nullptr;
    st = policy->pProviderId == nullptr
             ? SNS_STATUS(4)
             : OrvikCreateInstance(&p->providerId, nullptr, &IID_ISimpleNameServiceProvider_3,
                                   &insp);
    if (st != 0) {
      p->status = st;
      policy->status = st;
      continue;
    }
    p->pINsp = static_cast<INSP *>(insp);
    pQuery->nameSpace = policy->nameSpace;
    st = p->pINsp->lpVtbl->NspLookupServiceBegin(p->pINsp, pQuery, pClassInfo, controlFlags,
                                                 p->eventObject, &p->nspHandle);
    p->status = st;
    if (KsStatusFailed(st)) {
      policy->status = st;
    } else {
      started = true;
    }
  }
  if (!started) {
    for (UINT32 i = 0; i < policyCount; ++i) {
      ReleaseProvider(&lookup->pProviders[i]);
    }
    pool->lpVtbl->DeleteObject(pool, user, KSO_OBJECT_EXCLUSIVE_ACCESS);
    return SNS_STATUS(0x1002);
  }
  // The whole handle: the pool writes only its low 32 bits.
  HANDLE handle = nullptr;
  pool->lpVtbl->GetObjectHandle(pool, user, &handle);
  *phLookup = handle;
  pool->lpVtbl->DereferenceObject(pool, user, KSO_OBJECT_EXCLUSIVE_ACCESS);
  return 0;
}

KSSTATUS SnsLookupServiceNext(ISNS *This, HANDLE hLookup, UINT32 relativeTimeout,
                              UINT32 *pBufferSize, NSPServiceInfo *pResult) {
  if (pBufferSize == nullptr || *pBufferSize == 0 || pResult == nullptr) {
    return SNS_STATUS(4);
  }
  IOM *pool = Instance(This)->pIOLookup;
  PVOID user = nullptr;
  if (pool->lpVtbl->ReferenceObjectByHandle(pool, hLookup, KSO_OBJECT_EXCLUSIVE_ACCESS, &user) !=
      0) {
    return SNS_STATUS(3);
  }
  auto *lookup = static_cast<_SNSLookupInfo *>(user);
  const IKstlVtbl &k = *pIKstl->lpVtbl;
  UINT64 now = 0;
  k.KsoGetSystemTime(pIKstl, &now);
  const UINT64 deadline = now + relativeTimeout;
  KSSTATUS st = 0;
  for (;;) {
    UINT32 live = 0;
    for (UINT32 i = 0; i < lookup->providerCount; ++i) {
      _ProviderInfo *p = &lookup->pProviders[i];
      if (p->pINsp != nullptr && Live(*p)) {
        lookup->ppProviders[live] = p;
        lookup->pEvents[live] = p->eventObject;
        ++live;
      }
    }
    if (live == 0) {
      st = lookup->dataReturned ? SNS_STATUS(0x1001) : SNS_STATUS(0x1002);
      break;
    }
    k.KsoGetSystemTime(pIKstl, &now);
    if (now >= deadline) {
      st = SNS_TIMED_OUT;
      break;
    }
    // The time left in microseconds; never the 0-µs poll, which answers a
    // failure when nothing is signalled.
    UINT64 micro = (deadline - now) / 10;
    if (micro == 0) {
      micro = 1;
    }
    const KSSTATUS wait =
        k.KsoWaitForMultipleEvents(pIKstl, live, lookup->pEvents, FALSE, static_cast<INT64>(micro));
    // A failure (the time-out included) is no index; an index is taken only
    // when it names one of the providers waited for.
    if (KsStatusFailed(wait) || wait >= live) {
      continue;
    }
    _ProviderInfo *p = lookup->ppProviders[wait];
    const KSSTATUS answer =
        p->pINsp->lpVtbl->NspLookupServiceNext(p->pINsp, p->nspHandle, pBufferSize, pResult);
    p->status = answer;
    if (!KsStatusFailed(answer)) {
      if (KsStatusCode(answer) != 10) {
        lookup->dataReturned = TRUE;
      }
      st = answer;
      break;
    }
    if (KsStatusCode(answer) == kCodeBufferTooSmall) {
      st = answer;
      break;
    }
  }
  pool->lpVtbl->DereferenceObject(pool, user, KSO_OBJECT_EXCLUSIVE_ACCESS);
  return st;
}

KSSTATUS SnsLookupServiceEnd(ISNS *This, HANDLE hLookup, UINT32 policyCount, NSPPolicy *pPolicy) {
  IOM *pool = Instance(This)->pIOLookup;
  PVOID user = nullptr;
  if (pool->lpVtbl->ReferenceObjectByHandle(pool, hLookup, KSO_OBJECT_EXCLUSIVE_ACCESS, &user) !=
      0) {
    return SNS_STATUS(3);
  }
  auto *lookup = static_cast<_SNSLookupInfo *>(user);
  for (UINT32 i = 0; i < lookup->providerCount; ++i) {
    _ProviderInfo *p = &lookup->pProviders[i];
    if (p->pINsp != nullptr) {
      p->pINsp->lpVtbl->NspLookupServiceEnd(p->pINsp, p->nspHandle);
      ReleaseProvider(p);
    }
  }
  if (policyCount != 0 && policyCount != SNS_REGISTRY_POLICIES && pPolicy != nullptr &&
      policyCount == lookup->providerCount) {
    for (UINT32 i = 0; i < policyCount; ++i) {
      pPolicy[i].status = lookup->pProviders[i].status;
    }
  }
  pool->lpVtbl->DeleteObject(pool, user, KSO_OBJECT_EXCLUSIVE_ACCESS);
  return 0;
}

KSSTATUS SnsSetService(ISNS *, UINT32 policyCount, NSPPolicy *pPolicy, NSPServiceInfo *pRegister,
                       NSPServiceClassInfo *pClassInfo, UINT32 operation, UINT32 controlFlags) {
  NSPPolicy registry[SNS_MAX_POLICIES];
  if (policyCount == SNS_REGISTRY_POLICIES) {
    policyCount = CopyRegistryPolicies(registry);
    pPolicy = registry;
  }
  if (pRegister == nullptr || pPolicy == nullptr || policyCount == 0) {
    return SNS_STATUS(4);
  }
  // The plain word until it is returned as the result.
  KSSTATUS result = KsStatusMake(3, KS_FACILITY_SNS, 13);
  bool own = true;
  for (UINT32 i = 0; i < policyCount; ++i) {
    NSPPolicy *policy = &pPolicy[i];
    void *insp = nullptr;
    KSSTATUS st = policy->pProviderId == nullptr
                      ? SNS_STATUS(4)
                      : OrvikCreateInstance(policy->pProviderId, nullptr,
                                            &IID_ISimpleNameServiceProvider_3, &insp);
    if (st != 0) {
      policy->status = st;
      continue;
    }
    auto *provider = static_cast<INSP *>(insp);
    st = provider->lpVtbl->NspSetService(provider, pRegister, pClassInfo, operation, controlFlags);
    policy->status = st;
    if (KsStatusCode(st) != 13) {
      result = st;
      own = false;
    }
    provider->lpVtbl->Release(provider);
  }
  if (own) {
    return SNS_STATUS(13);
  }
  return result;
}

KSSTATUS SnsIoctlDispatch(IIoctl *This, IoctlControl *pControl) {
  if (pControl == nullptr) {
    return 0;
  }
  auto *sns = reinterpret_cast<ISNS *>(This);
  switch (pControl->methodId) {
  case METHOD_ID_SNS_SET_SERVICE: {
    auto *b = reinterpret_cast<KsSnsSetService *>(pControl);
    pControl->status = SnsSetService(sns, b->policyCount, b->pPolicy, b->pNSPRegisterSet,
                                     b->pServiceClassInfo, b->operation, b->controlFlags);
    break;
  }
  case METHOD_ID_SNS_LOOKUP_SERVICE_BEGIN_2: {
    auto *b = reinterpret_cast<KsSnsLookupServiceBegin *>(pControl);
    pControl->status = SnsLookupServiceBegin(sns, b->policyCount, b->pPolicy, b->pNSPQuerySet,
                                             b->pServiceClassInfo, b->controlFlags, b->pHandle);
    break;
  }
  case METHOD_ID_SNS_LOOKUP_SERVICE_NEXT_2: {
    auto *b = reinterpret_cast<KsSnsLookupServiceNext *>(pControl);
    pControl->status =
        SnsLookupServiceNext(sns, b->handle, b->relativeTimeout, b->pBufferSize, b->pNSPResultSet);
    break;
  }
  case METHOD_ID_SNS_LOOKUP_SERVICE_END_2: {
    auto *b = reinterpret_cast<KsSnsLookupServiceEnd *>(pControl);
    pControl->status = SnsLookupServiceEnd(sns, b->handle, b->policyCount, b->pPolicy);
    break;
  }
  default:
    pControl->status = SNS_STATUS(2);
    break;
  }
  return 0;
}
