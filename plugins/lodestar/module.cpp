// Module entry of the SLP provider: DllGetClassObject with the module start,
// the class table, the two factories with the class start, and the provider
// instances.
#include "internal.h"

#include <cstring>
#include <initializer_list>

// Hands out name service providers in two steps. DllGetClassObject passes InitModule to the module
// start, picks one of two static factories by class id and asks it for the interface.
// LdsFactoryCreateInstance then passes InitClass to the class start and takes a provider record
// from pInstancePool. The module start has to come first, because it sets pIKstl and
// g_hClassMutex, which the class start and the reference counting use. Both factories share one
// method table, so the factory's address alone decides the namespace of an instance.
pthread_mutex_t g_hModuleMutex = PTHREAD_MUTEX_INITIALIZER;
BOOLEAN g_bModuleInitialized = FALSE;
BOOLEAN g_bClassInitialized = FALSE;
IKstl *pIKstl = nullptr;
HANDLE g_hClassMutex = nullptr;
ORVIK_IClassFactoryVtbl vtLodestarCF = {};
CFInstance iPellorClassFactory = {&vtLodestarCF, 0, 0};
CFInstance iOpenClassFactory = {&vtLodestarCF, 0, 0};
INSPVtbl vtPellorNsp = {};
INSPVtbl vtOpenNsp = {};
IOM *pInstancePool = nullptr;
IOM *pLookupPool = nullptr;
NspCache g_SlpCache = {};
const WCHAR kLodestarParametersKey[] = u"Client\\Lodestar\\Parameters";

extern "C" {
// Ends with nullptr. The ids are the same two that DllGetClassObject compares against, so a new
// class needs an entry here and a branch there.
const GUID *const CVCOM_Table[] = {&CLSID_PellorLODESTAR, &CLSID_OpenLODESTAR, nullptr};
}

namespace {

constexpr UINT32 kRecordsPerBlock = 32;
constexpr UINT32 kSpinLockLevel = 2;

// Clears the caller's pointer as well, so a second call does nothing and a failed start leaves no
// stale pool behind.
void ReleasePool(IOM **pool) {
  if (*pool != nullptr) {
    (*pool)->lpVtbl->Release(*pool);
    *pool = nullptr;
  }
}

// A pool with spin-locked records (the shared helper makes read-write-locked
// ones).
KSSTATUS MakeSpinLockedPool(UINT32 size, UINT32 perBlock, PFN_OBJECT_ROUTINE pfDelete, IOM **out) {
  void *pool = nullptr;
  KSSTATUS st =
      OrvikCreateInstance(&CLSID_ObjectManagerDataStore, nullptr, &IID_IObjectManager_1, &pool);
  if (st != 0) {
    return st;
  }
  *out = static_cast<IOM *>(pool);
  st = (*out)->lpVtbl->Initialize(*out, size, perBlock, kSpinLockLevel, 1, pfDelete, nullptr,
                                  nullptr, 0);
  if (st != 0) {
    // On a failed Initialize the caller gets the error with *out back at nullptr, so it has
    // nothing to release.
    ReleasePool(out);
  }
  return st;
}

// The refusal of DllGetClassObject, built only when it is answered.
KSSTATUS Refusal() {
  return KsStatusBuild_log(3, KS_FACILITY_COMPONENT_MANAGER, 2, __FILE__, __LINE__,
                           "DllGetClassObject");
}

} // namespace

KSSTATUS MakeReplyPool(IOM **out) {
  return MakeSpinLockedPool(sizeof(ServiceInfo), 16, ServiceInfoCleanup, out);
}

void SlpCacheEntryCleanup(PVOID pUserData) {
  // The cleanup callback receives nothing but the entry, so this wrapper supplies the cache it
  // belongs to.
  CacheEntryCleanup(&g_SlpCache, pUserData);
}

KSSTATUS InitModule() {
  void *kstl = nullptr;
  KSSTATUS st = OrvikCreateInstance(&CLSID_TolvarKstl, nullptr, &IID_ITolvarKstl_1, &kstl);
  if (st != 0) {
    return st;
  }
  pIKstl = static_cast<IKstl *>(kstl);
  static char kModuleName[] = "LODESTAR";
  pIKstl->lpVtbl->KsoRegisterModuleName(pIKstl, kModuleName);
  st = pIKstl->lpVtbl->KsoAllocMutex(pIKstl, 0, &g_hClassMutex);
  if (st == 0) {
    // The table is filled in before SlpInit and before DllGetClassObject touches either factory,
    // which it does after a successful start.
    vtLodestarCF.QueryInterface = KsStaticFactory<KS_FACILITY_SLP>::QueryInterface;
    vtLodestarCF.AddRef = KsStaticFactory<KS_FACILITY_SLP>::AddRef;
    vtLodestarCF.Release = KsStaticFactory<KS_FACILITY_SLP>::Release;
    vtLodestarCF.CreateInstance = LdsFactoryCreateInstance;
    vtLodestarCF.LockServer = KsStaticFactory<KS_FACILITY_SLP>::LockServer;
    iPellorClassFactory.lpVtbl = &vtLodestarCF;
    iOpenClassFactory.lpVtbl = &vtLodestarCF;
    st = SlpInit();
    if (st == 0) {
      return 0;
    }
    // The mutex is destroyed through pIKstl, so this has to come before the Release below.
    pIKstl->lpVtbl->KsoDestroyMutex(pIKstl, g_hClassMutex);
  }
  // A retry by the next call starts from nothing again.
  g_hClassMutex = nullptr;
  pIKstl->lpVtbl->Release(pIKstl);
  pIKstl = nullptr;
  return st;
}

KSSTATUS InitClass() {
  // The two tables differ in NspLookupServiceBegin and NspSetService; the other five methods are
  // shared and work on either kind of instance.
  for (INSPVtbl *table : {&vtPellorNsp, &vtOpenNsp}) {
    table->QueryInterface = LdsQueryInterface;
    table->AddRef = LdsAddRef;
    table->Release = LdsRelease;
    table->NspLookupServiceNext = NspLookupServiceNext;
    table->NspLookupServiceEnd = NspLookupServiceEnd;
  }
  vtPellorNsp.NspLookupServiceBegin = PlNspLookupServiceBegin;
  vtPellorNsp.NspSetService = PlNspSetService;
  vtOpenNsp.NspLookupServiceBegin = ONspLookupServiceBegin;
  vtOpenNsp.NspSetService = ONspSetService;

  KSSTATUS st = NspCreatePool(sizeof(NspInstance), kRecordsPerBlock, nullptr, 0, &pInstancePool);
  if (st != 0) {
    return st;
  }
  st = MakeSpinLockedPool(sizeof(LookupInfo), kRecordsPerBlock, LookupCleanup, &pLookupPool);
  if (st != 0) {
    // Each failure undoes the steps before it in reverse order, so a failed start leaves both pool
    // pointers null.
    ReleasePool(&pInstancePool);
    return st;
  }
  std::memset(&g_SlpCache, 0, sizeof g_SlpCache);
  st = CacheInitialize(&g_SlpCache, pIKstl, NSP_CACHE_SLP,
                       const_cast<PWCHAR>(kLodestarParametersKey), SlpCacheEntryCleanup);
  if (st != 0) {
    ReleasePool(&pLookupPool);
    ReleasePool(&pInstancePool);
  }
  return st;
}

extern "C" {

ORVIK_EXPORT UINT32 DllGetClassObject(const GUID *rclsid, const GUID *riid, void **ppv) {
  // A failed start prints nothing: the plug-in then simply serves no class.
  if (!NspStartModuleOnce(&g_hModuleMutex, &g_bModuleInitialized, InitModule, "")) {
    return Refusal();
  }
  CFInstance *factory = nullptr;
  if (KsIsEqualGuid(rclsid, &CLSID_PellorLODESTAR)) {
    factory = &iPellorClassFactory;
  } else if (KsIsEqualGuid(rclsid, &CLSID_OpenLODESTAR)) {
    factory = &iOpenClassFactory;
  } else {
    return Refusal();
  }
  // The cast treats a CFInstance as the interface itself, which needs lpVtbl to stay its first
  // member.
  auto *cf = reinterpret_cast<ORVIK_IClassFactory *>(factory);
  return cf->lpVtbl->QueryInterface(cf, riid, ppv);
}

} // extern "C"

KSSTATUS LdsFactoryCreateInstance(ORVIK_IClassFactory *This, ORVIK_IUnknown *pOuter,
                                  const GUID *pIId, void **ppInterface) {
  // Aggregation is refused: an outer object gives status 4, just like a missing result pointer.
  if (pOuter != nullptr || ppInterface == nullptr) {
    return LDS_STATUS(4);
  }
  *ppInterface = nullptr;
  KSSTATUS st = NspStartClassOnce(pIKstl, g_hClassMutex, &g_bClassInitialized, InitClass);
  if (st != 0) {
    return st;
  }
  PVOID record = nullptr;
  UINT32 mode = 0;
  // No key and no compare routine are passed, unlike in MergeAttribute, which looks for an
  // existing record. The access mode is KSO_OBJECT_NO_ACCESS, and the DeleteObject calls for this
  // pool pass the same mode.
  st = pInstancePool->lpVtbl->CreateObject(pInstancePool, nullptr, nullptr, nullptr, nullptr, 0,
                                           KSO_OBJECT_NO_ACCESS, KSO_OBJECT_NO_ACCESS, &record,
                                           &mode);
  if (st != 0) {
    return st;
  }
  auto *instance = static_cast<NspInstance *>(record);
  // This is compared with the address of iPellorClassFactory; any other factory yields
  // NS_SLP_GENERIC.
  instance->nameSpace = reinterpret_cast<CFInstance *>(This) == &iPellorClassFactory
                            ? NS_SLP_DIRECTORY
                            : NS_SLP_GENERIC;
  instance->lpVtbl = instance->nameSpace == NS_SLP_DIRECTORY ? &vtPellorNsp : &vtOpenNsp;
  // The query takes the first reference on behalf of the caller. If the interface is not supported
  // no reference was taken, so the record is deleted directly and not through LdsRelease.
  st = LdsQueryInterface(reinterpret_cast<INSP *>(instance), pIId, ppInterface);
  if (st != 0) {
    pInstancePool->lpVtbl->DeleteObject(pInstancePool, record, KSO_OBJECT_NO_ACCESS);
  }
  return st;
}

KSSTATUS LdsQueryInterface(INSP *This, const GUID *pIId, void **ppInterface) {
  if (This == nullptr || ppInterface == nullptr) {
    return LDS_STATUS(4);
  }
  *ppInterface = nullptr;
  if (KsIsEqualGuid(pIId, &IID_IUnknown) ||
      KsIsEqualGuid(pIId, &IID_ISimpleNameServiceProvider_3)) {
    auto *instance = reinterpret_cast<NspInstance *>(This);
    // The table is chosen again from nameSpace, so that field has to be set before the first
    // query, as the factory does.
    instance->lpVtbl = instance->nameSpace == NS_SLP_DIRECTORY ? &vtPellorNsp : &vtOpenNsp;
    LdsAddRef(This);
    *ppInterface = This;
    return 0;
  }
  return LDS_STATUS(2);
}

UINT32 LdsAddRef(INSP *This) {
  auto *instance = reinterpret_cast<NspInstance *>(This);
  return pIKstl->lpVtbl->KsoInterlockedIncrement(pIKstl, &instance->cReference);
}

UINT32 LdsRelease(INSP *This) {
  auto *instance = reinterpret_cast<NspInstance *>(This);
  // The count is kept in a local because the record may be gone after DeleteObject and must not be
  // read for the return value.
  const UINT32 count = pIKstl->lpVtbl->KsoInterlockedDecrement(pIKstl, &instance->cReference);
  if (count == 0) {
    pInstancePool->lpVtbl->DeleteObject(pInstancePool, instance, KSO_OBJECT_NO_ACCESS);
  }
  return count;
}
