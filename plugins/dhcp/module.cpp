// Module entry of the DHCP plug-in: DllGetClassObject with the module start,
// the class table, the registration entries and the provider's factory.
#include "internal.h"

#include <cstdio>

// Hands out the plug-in's two class factories and brings the module up on first use.
// DllGetClassObject runs PreInitDriver under a process-wide pthread mutex, since kstl mutexes can
// be had only once pIKstl exists, then picks a static factory by class id and lets its
// QueryInterface answer the caller. StartComponentOnce does the same kind of one-time start for a
// single class; it works through pIKstl, so the module start must have succeeded first.
pthread_mutex_t g_hModuleMutex = PTHREAD_MUTEX_INITIALIZER;
BOOLEAN g_bModuleInitialized = FALSE;
IKstl *pIKstl = nullptr;
HANDLE g_hClientStartMutex = nullptr;
HANDLE g_hNspStartMutex = nullptr;
CFInstance iDhcpClientFactory = {&vtDhcpClientFactory, 0, 0};
CFInstance iDhcpNspFactory = {&vtDhcpNspFactory, 0, 0};
ORVIK_IClassFactoryVtbl vtDhcpClientFactory = {};
ORVIK_IClassFactoryVtbl vtDhcpNspFactory = {};

extern "C" {
const GUID *const CVCOM_Table[] = {&CLSID_DhcpDriver, &CLSID_PellorDHCPNSP, nullptr};
}

namespace {

// The acquire pairs with the release store in DllGetClassObject: a thread that sees TRUE without
// taking the mutex also sees pIKstl, the start mutexes and the filled tables.
bool ModuleStarted() {
  return __atomic_load_n(&g_bModuleInitialized, __ATOMIC_ACQUIRE) != FALSE;
}

void Say(const char *line) {
  std::fputs(line, stderr);
}

// Calls through pIKstl, so it must run before that pointer is released. A NULL handle is skipped,
// which covers a failed first allocation, where the second was never tried.
void DestroyMutex(HANDLE *mutex) {
  if (*mutex != nullptr) {
    pIKstl->lpVtbl->KsoDestroyMutex(pIKstl, *mutex);
    *mutex = nullptr;
  }
}

} // namespace

KSSTATUS StartComponentOnce(HANDLE hMutex, BOOLEAN *pbStarted, KSSTATUS (*steps)(),
                            void (*undo)()) {
  if (__atomic_load_n(pbStarted, __ATOMIC_ACQUIRE) != FALSE) {
    return 0;
  }
  KSSTATUS st = pIKstl->lpVtbl->KsoAcquireMutex(pIKstl, hMutex);
  if (st != 0) {
    return st;
  }
  // Checked again because another thread may have finished the start while this one waited; st is
  // then still 0 from the acquire.
  if (__atomic_load_n(pbStarted, __ATOMIC_ACQUIRE) == FALSE) {
    st = steps();
    if (st == 0) {
      __atomic_store_n(pbStarted, TRUE, __ATOMIC_RELEASE);
    } else {
      // Runs before the mutex is released, so a waiting thread cannot begin its own steps over
      // half-undone state.
      undo();
    }
  }
  pIKstl->lpVtbl->KsoReleaseMutex(pIKstl, hMutex);
  return st;
}

KSSTATUS PreInitDriver() {
  Say("DHCP -PreInitDriver- Start\n");
  void *kstl = nullptr;
  if (OrvikCreateInstance(&CLSID_TolvarKstl, nullptr, &IID_ITolvarKstl_1, &kstl) != 0) {
    Say("DHCP -PreInitDriver- Unable to obtain KSTL interface\n");
    Say("DHCP -PreInitDriver- End\n");
    return DHCP_STATUS(1);
  }
  pIKstl = static_cast<IKstl *>(kstl);
  // Static storage keeps the name's address valid after this function returns.
  static char kModuleName[] = "DHCP";
  pIKstl->lpVtbl->KsoRegisterModuleName(pIKstl, kModuleName);
  if (pIKstl->lpVtbl->KsoAllocMutex(pIKstl, 0, &g_hClientStartMutex) != 0 ||
      pIKstl->lpVtbl->KsoAllocMutex(pIKstl, 0, &g_hNspStartMutex) != 0) {
    DestroyMutex(&g_hNspStartMutex);
    DestroyMutex(&g_hClientStartMutex);
    pIKstl->lpVtbl->Release(pIKstl);
    pIKstl = nullptr;
    Say("DHCP -PreInitDriver- End\n");
    return DHCP_STATUS(1);
  }

  // Filled before the flag is published, so no caller is handed a factory whose table is still
  // empty. The template argument selects the facility, 2035 here and 2034 for the provider below.
  vtDhcpClientFactory.QueryInterface = KsStaticFactory<KS_FACILITY_DHCP_CLIENT>::QueryInterface;
  vtDhcpClientFactory.AddRef = KsStaticFactory<KS_FACILITY_DHCP_CLIENT>::AddRef;
  vtDhcpClientFactory.Release = KsStaticFactory<KS_FACILITY_DHCP_CLIENT>::Release;
  vtDhcpClientFactory.CreateInstance = DhcpClientCreateInstance;
  vtDhcpClientFactory.LockServer = KsStaticFactory<KS_FACILITY_DHCP_CLIENT>::LockServer;
  iDhcpClientFactory.lpVtbl = &vtDhcpClientFactory;

  vtDhcpNspFactory.QueryInterface = KsStaticFactory<KS_FACILITY_DHCP_NSP>::QueryInterface;
  vtDhcpNspFactory.AddRef = KsStaticFactory<KS_FACILITY_DHCP_NSP>::AddRef;
  vtDhcpNspFactory.Release = KsStaticFactory<KS_FACILITY_DHCP_NSP>::Release;
  vtDhcpNspFactory.CreateInstance = DhcpNspCreateInstance;
  vtDhcpNspFactory.LockServer = KsStaticFactory<KS_FACILITY_DHCP_NSP>::LockServer;
  iDhcpNspFactory.lpVtbl = &vtDhcpNspFactory;

  Say("DHCP -PreInitDriver- End\n");
  return 0;
}

extern "C" {

ORVIK_EXPORT UINT32 DllGetClassObject(const GUID *rclsid, const GUID *riid, void **ppv) {
  Say("DHCP -DllGetClassObject- Start\n");
  if (!ModuleStarted()) {
    pthread_mutex_lock(&g_hModuleMutex);
    if (!ModuleStarted() && PreInitDriver() == 0) {
      __atomic_store_n(&g_bModuleInitialized, TRUE, __ATOMIC_RELEASE);
    }
    pthread_mutex_unlock(&g_hModuleMutex);
    // Tests the flag, not PreInitDriver's result, so a thread that found the start already done by
    // another goes on as well.
    if (!ModuleStarted()) {
      Say("DHCP -DllGetClassObject- Module pre-initialization failed\n");
      Say("DHCP -DllGetClassObject- End\n");
      return DHCP_DLL_FAILURE;
    }
  }

  // Stays the answer for a NULL or unknown class id, in which case *ppv is not written.
  UINT32 result = DHCP_DLL_FAILURE;
  ORVIK_IClassFactory *cf = nullptr;
  if (rclsid != nullptr && KsIsEqualGuid(rclsid, &CLSID_DhcpDriver)) {
    Say("DHCP -DllGetClassObject- Querying Dhcp Client Factory\n");
    cf = reinterpret_cast<ORVIK_IClassFactory *>(&iDhcpClientFactory);
  } else if (rclsid != nullptr && KsIsEqualGuid(rclsid, &CLSID_PellorDHCPNSP)) {
    Say("DHCP -DllGetClassObject- Querying Dhcp Nsp Factory\n");
    cf = reinterpret_cast<ORVIK_IClassFactory *>(&iDhcpNspFactory);
  }
  if (cf != nullptr) {
    result = cf->lpVtbl->QueryInterface(cf, riid, ppv);
  }
  Say("DHCP -DllGetClassObject- End\n");
  return result;
}

ORVIK_EXPORT KSSTATUS DllRegisterServer(void) {
  return 0;
}

ORVIK_EXPORT KSSTATUS DllUnregisterServer(void) {
  return 0;
}

} // extern "C"
