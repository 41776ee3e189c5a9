// Module entry of the simple name service: DllGetClassObject with the module
// start, the class table and the two static factories.
#include "internal.h"

// Hands out the class factories of the two services once the module has started. DllGetClassObject
// passes SNSInitialize to NspStartModuleOnce together with the mutex and flag below, then picks a
// static factory by class identifier and asks it for the wanted interface. The start sets what the
// rest of the module relies on: pIKstl, the two class mutexes and the factory tables. Whatever
// goes wrong, the caller gets the one status built by EntryFailure.
pthread_mutex_t g_hModuleMutex = PTHREAD_MUTEX_INITIALIZER;
BOOLEAN g_bInitialized = FALSE;
IKstl *pIKstl = nullptr;
HANDLE hSnsClassMutex = nullptr;
HANDLE hHtaClassMutex = nullptr;
CFInstance ISnsClassFactory = {&vtSnsCF, 0, 0};
CFInstance IHtaClassFactory = {&vtHtaCF, 0, 0};
ORVIK_IClassFactoryVtbl vtSnsCF = {};
ORVIK_IClassFactoryVtbl vtHtaCF = {};

extern "C" {
const GUID *const CVCOM_Table[] = {&CLSID_PellorSimpleNameService, &CLSID_HostToAddressService,
                                   nullptr};
}

namespace {

using Factory = KsStaticFactory<KS_FACILITY_SNS>;

// The module start, with g_hModuleMutex held: 0, or the failing step's
// status with everything undone.
KSSTATUS SNSInitialize() {
  void *kstl = nullptr;
  KSSTATUS st = OrvikCreateInstance(&CLSID_TolvarKstl, nullptr, &IID_ITolvarKstl_1, &kstl);
  if (st != 0) {
    return st;
  }
  pIKstl = static_cast<IKstl *>(kstl);
  static char kModuleName[] = "SNS";
  pIKstl->lpVtbl->KsoRegisterModuleName(pIKstl, kModuleName);
  st = pIKstl->lpVtbl->KsoAllocMutex(pIKstl, 0, &hSnsClassMutex);
  if (st == 0) {
    st = pIKstl->lpVtbl->KsoAllocMutex(pIKstl, 0, &hHtaClassMutex);
    if (st != 0) {
      // The first mutex exists here and the second does not, so the first must go before the
      // shared cleanup below clears its handle.
      pIKstl->lpVtbl->KsoDestroyMutex(pIKstl, hSnsClassMutex);
    }
  }
  if (st != 0) {
    hSnsClassMutex = nullptr;
    hHtaClassMutex = nullptr;
    pIKstl->lpVtbl->Release(pIKstl);
    pIKstl = nullptr;
    return st;
  }
  // The tables are filled after the last step that can fail, so a failed start never leaves one
  // half filled.
  vtSnsCF.QueryInterface = SnsFactoryQueryInterface;
  vtSnsCF.AddRef = Factory::AddRef;
  vtSnsCF.Release = Factory::Release;
  vtSnsCF.CreateInstance = SnsFactoryCreateInstance;
  vtSnsCF.LockServer = Factory::LockServer;
  // The host-to-address factory borrows the service factory's counting.
  vtHtaCF.QueryInterface = SnsFactoryQueryInterface;
  vtHtaCF.AddRef = vtSnsCF.AddRef;
  vtHtaCF.Release = vtSnsCF.Release;
  vtHtaCF.CreateInstance = HtaFactoryCreateInstance;
  vtHtaCF.LockServer = vtSnsCF.LockServer;
  ISnsClassFactory.lpVtbl = &vtSnsCF;
  IHtaClassFactory.lpVtbl = &vtHtaCF;
  return 0;
}

// The function name is spelled out because __func__ would report this helper instead of the entry
// point.
KSSTATUS EntryFailure() {
  return KsStatusBuild_log(3, KS_FACILITY_COMPONENT_MANAGER, 2, __FILE__, __LINE__,
                           "DllGetClassObject");
}

} // namespace

// Sits in both factory tables, so it must work from This alone and not assume the service factory.
KSSTATUS SnsFactoryQueryInterface(ORVIK_IClassFactory *This, const GUID *pIId, void **ppv) {
  return Factory::QueryInterface(This, pIId, ppv);
}

extern "C" {

ORVIK_EXPORT UINT32 DllGetClassObject(const GUID *rclsid, const GUID *riid, void **ppv) {
  if (!NspStartModuleOnce(&g_hModuleMutex, &g_bInitialized, SNSInitialize,
                          "TALLIS -DllGetClassObject- Module initialization failed\n")) {
    return EntryFailure();
  }
  CFInstance *factory = nullptr;
  if (rclsid != nullptr && KsIsEqualGuid(rclsid, &CLSID_PellorSimpleNameService)) {
    factory = &ISnsClassFactory;
  } else if (rclsid != nullptr && KsIsEqualGuid(rclsid, &CLSID_HostToAddressService)) {
    factory = &IHtaClassFactory;
  } else {
    return EntryFailure();
  }
  auto *cf = reinterpret_cast<ORVIK_IClassFactory *>(factory);
  // The factory's own status is dropped: an unsupported interface gets the same answer as an
  // unknown class.
  if (cf->lpVtbl->QueryInterface(cf, riid, ppv) != 0) {
    return EntryFailure();
  }
  return 0;
}

} // extern "C"
