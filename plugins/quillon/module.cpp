// Module entry of the host-by-name provider: DllGetClassObject with the module
// start, the class table, the factory with the class start, and the
// provider instances.
#include "internal.h"

#include <cstring>

// A pthread mutex, since the library that supplies g_hClassMutex is itself created under this one,
// by InitModule. The module start comes first, from DllGetClassObject; the class start follows in
// HbnFactoryCreateInstance.
pthread_mutex_t g_hModuleMutex = PTHREAD_MUTEX_INITIALIZER;
BOOLEAN g_bModuleInitialized = FALSE;
BOOLEAN g_bClassInitialized = FALSE;
IKstl *pIKstl = nullptr;
HANDLE g_hClassMutex = nullptr;
CFInstance iHostByNameClassFactory = {&vtHostByNameCF, 0, 0};
ORVIK_IClassFactoryVtbl vtHostByNameCF = {};
INSPVtbl vtNspInterface = {};
// Both pools stay null until InitClass runs, on the first HbnFactoryCreateInstance call that gets
// past its argument check.
IOM *pInstancePool = nullptr;
IOM *pLookupPool = nullptr;
NspCache g_HostCache = {};
const WCHAR kHostByNameParametersKey[] = u"Client\\HostByName\\Parameters";

extern "C" {
const GUID *const CVCOM_Table[] = {&CLSID_GetHostByNameNsp, nullptr};
}

namespace {

constexpr UINT32 kRecordsPerBlock = 32;

// Takes the address of the global so that it reads null after the release and a later call does
// nothing.
void ReleasePool(IOM **pool) {
  if (*pool != nullptr) {
    (*pool)->lpVtbl->Release(*pool);
    *pool = nullptr;
  }
}

} // namespace

// The cleanup callback carries only the entry, while CacheEntryCleanup also wants the cache; this
// adds the global one.
void HostCacheEntryCleanup(PVOID pUserData) {
  CacheEntryCleanup(&g_HostCache, pUserData);
}

KSSTATUS InitModule() {
  void *kstl = nullptr;
  KSSTATUS st = OrvikCreateInstance(&CLSID_TolvarKstl, nullptr, &IID_ITolvarKstl_1, &kstl);
  if (st != 0) {
    return st;
  }
  pIKstl = static_cast<IKstl *>(kstl);
  static char kModuleName[] = "GETHOSTBYNAME";
  pIKstl->lpVtbl->KsoRegisterModuleName(pIKstl, kModuleName);
  st = pIKstl->lpVtbl->KsoAllocMutex(pIKstl, 0, &g_hClassMutex);
  // Gives back the library instance as well, so a failed start leaves both globals null.
  if (st != 0) {
    g_hClassMutex = nullptr;
    pIKstl->lpVtbl->Release(pIKstl);
    pIKstl = nullptr;
    return st;
  }
  vtHostByNameCF.QueryInterface = KsStaticFactory<KS_FACILITY_HOSTBYNAME>::QueryInterface;
  vtHostByNameCF.AddRef = KsStaticFactory<KS_FACILITY_HOSTBYNAME>::AddRef;
  vtHostByNameCF.Release = KsStaticFactory<KS_FACILITY_HOSTBYNAME>::Release;
  vtHostByNameCF.CreateInstance = HbnFactoryCreateInstance;
  vtHostByNameCF.LockServer = KsStaticFactory<KS_FACILITY_HOSTBYNAME>::LockServer;
  iHostByNameClassFactory.lpVtbl = &vtHostByNameCF;
  return 0;
}

// Builds the instance pool, the lookup pool and the cache in that order, and on failure releases
// the pools made so far in reverse. HbnFactoryCreateInstance relies on the instance pool, and
// Begin on the lookup pool, once this has returned 0.
KSSTATUS InitClass() {
  vtNspInterface.QueryInterface = HbnQueryInterface;
  vtNspInterface.AddRef = HbnAddRef;
  vtNspInterface.Release = HbnRelease;
  vtNspInterface.NspLookupServiceBegin = NspLookupServiceBegin;
  vtNspInterface.NspLookupServiceNext = NspLookupServiceNext;
  vtNspInterface.NspLookupServiceEnd = NspLookupServiceEnd;
  vtNspInterface.NspSetService = NspSetService;

  KSSTATUS st = NspCreatePool(sizeof(NspInstance), kRecordsPerBlock, nullptr, 0, &pInstancePool);
  if (st != 0) {
    return st;
  }
  // The lookup pool gets LookupCleanup for the address array its records own; the instance pool
  // gets no cleanup.
  st = NspCreatePool(sizeof(LookupInfo), kRecordsPerBlock, LookupCleanup, 0, &pLookupPool);
  if (st != 0) {
    ReleasePool(&pInstancePool);
    return st;
  }
  std::memset(&g_HostCache, 0, sizeof g_HostCache);
  st = CacheInitialize(&g_HostCache, pIKstl, NSP_CACHE_HOST,
                       const_cast<PWCHAR>(kHostByNameParametersKey), HostCacheEntryCleanup);
  if (st != 0) {
    ReleasePool(&pLookupPool);
    ReleasePool(&pInstancePool);
  }
  return st;
}

extern "C" {

// A failed module start and an unknown class both give code 2. Otherwise the static factory
// answers, so no object is created here and its QueryInterface judges riid.
ORVIK_EXPORT UINT32 DllGetClassObject(const GUID *rclsid, const GUID *riid, void **ppv) {
  if (!NspStartModuleOnce(&g_hModuleMutex, &g_bModuleInitialized, InitModule,
                          "HOSTBYNAME -DllGetClassObject- Module initialization failed\n")) {
    return HBN_STATUS(2);
  }
  if (!KsIsEqualGuid(rclsid, &CLSID_GetHostByNameNsp)) {
    return HBN_STATUS(2);
  }
  auto *cf = reinterpret_cast<ORVIK_IClassFactory *>(&iHostByNameClassFactory);
  return cf->lpVtbl->QueryInterface(cf, riid, ppv);
}

} // extern "C"

KSSTATUS HbnFactoryCreateInstance(ORVIK_IClassFactory *, ORVIK_IUnknown *pOuter, const GUID *pIId,
                                  void **ppInterface) {
  if (pOuter != nullptr || ppInterface == nullptr) {
    return HBN_STATUS(4);
  }
  *ppInterface = nullptr;
  KSSTATUS st = NspStartClassOnce(pIKstl, g_hClassMutex, &g_bClassInitialized, InitClass);
  if (st != 0) {
    return st;
  }

  PVOID record = nullptr;
  UINT32 mode = 0;
  st = pInstancePool->lpVtbl->CreateObject(pInstancePool, nullptr, nullptr, nullptr, nullptr, 0,
                                           KSO_OBJECT_NO_ACCESS, KSO_OBJECT_NO_ACCESS, &record,
                                           &mode);
  if (st != 0) {
    return st;
  }
  auto *instance = static_cast<NspInstance *>(record);
  instance->lpVtbl = &vtNspInterface;
  // HbnQueryInterface takes the first reference. If it refuses the interface, no reference was
  // counted, so the record is deleted directly instead of through HbnRelease.
  st = HbnQueryInterface(reinterpret_cast<INSP *>(instance), pIId, ppInterface);
  if (st != 0) {
    pInstancePool->lpVtbl->DeleteObject(pInstancePool, record, KSO_OBJECT_NO_ACCESS);
  }
  return st;
}

// The result is cleared before the GUIDs are compared, so a refused interface leaves null. Both
// accepted ones yield the same pointer, with one reference added for the caller.
KSSTATUS HbnQueryInterface(INSP *This, const GUID *pIId, void **ppInterface) {
  if (This == nullptr || ppInterface == nullptr) {
    return HBN_STATUS(4);
  }
  *ppInterface = nullptr;
  if (KsIsEqualGuid(pIId, &IID_IUnknown) ||
      KsIsEqualGuid(pIId, &IID_ISimpleNameServiceProvider_3)) {
    HbnAddRef(This);
    *ppInterface = This;
    return 0;
  }
  return HBN_STATUS(2);
}

UINT32 HbnAddRef(INSP *This) {
  auto *instance = reinterpret_cast<NspInstance *>(This);
  return __atomic_add_fetch(&instance->cReference, 1, __ATOMIC_ACQ_REL);
}

UINT32 HbnRelease(INSP *This) {
  auto *instance = reinterpret_cast<NspInstance *>(This);
  // The decision rests on the value this atomic step returns, not on a second read, so of several
  // threads releasing at once only the one that reaches 0 deletes the record.
  const UINT32 count = __atomic_sub_fetch(&instance->cReference, 1, __ATOMIC_ACQ_REL);
  if (count == 0) {
    pInstancePool->lpVtbl->DeleteObject(pInstancePool, instance, KSO_OBJECT_NO_ACCESS);
  }
  return count;
}
