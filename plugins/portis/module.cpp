// Module entry of the IP transport: DllGetClassObject with the module start,
// the class table and the registration entries.
#include "internal.h"

#include <cstdio>

// Brings the module up on first use and hands out its class factories. DllGetClassObject runs
// InitDriver under g_hModuleMutex until it succeeds once; g_bInitialized then lets later calls
// skip the lock. InitDriver first obtains pIKstl, which the later start steps and their undo
// routines rely on. A failed start leaves the flag FALSE, so the next call tries again.
pthread_mutex_t g_hModuleMutex = PTHREAD_MUTEX_INITIALIZER;
BOOLEAN g_bInitialized = FALSE;
IKstl *pIKstl = nullptr;
KSSTATUS (*g_PortisStartupSeam)(int step) = nullptr;

extern "C" {
const GUID *const CVCOM_Table[] = {&CLSID_TransportBroker, &CLSID_TCPMapper, &CLSID_UDPMapper,
                                   nullptr};
}

namespace {

bool Initialized() {
  return __atomic_load_n(&g_bInitialized, __ATOMIC_ACQUIRE) != FALSE;
}

// A non-zero status from the seam replaces the step, so the action never runs. For example, a seam
// failing step 5 skips InitTcpMapper, and InitDriver then undoes the broker, the I/O events and
// pIKstl.
KSSTATUS SeamOr(int step, KSSTATUS (*action)()) {
  if (g_PortisStartupSeam != nullptr) {
    KSSTATUS st = g_PortisStartupSeam(step);
    if (st != 0) {
      return st;
    }
  }
  return action();
}

void ReleaseOwnInstance() {
  if (pIKstl != nullptr) {
    pIKstl->lpVtbl->Release(pIKstl);
    pIKstl = nullptr;
  }
}

} // namespace

KSSTATUS InitDriver() {
  void *kstl = nullptr;
  KSSTATUS st = OrvikCreateInstance(&CLSID_TolvarKstl, nullptr, &IID_ITolvarKstl_1, &kstl);
  if (st != 0) {
    std::fputs("PORTIS -InitDriver- Unable to acquire Kstl interface\n", stderr);
    return st;
  }
  pIKstl = static_cast<IKstl *>(kstl);
  static char kModuleName[] = "PORTIS";
  pIKstl->lpVtbl->KsoRegisterModuleName(pIKstl, kModuleName);

  // Each failure undoes the steps before it, newest first, so that the next
  // DllGetClassObject starts from nothing.
  st = SeamOr(3, InitIOEvent);
  if (st != 0) {
    ReleaseOwnInstance();
    return st;
  }
  st = SeamOr(4, InitTransportBroker);
  if (st != 0) {
    UnInitIOEvent();
    // Must come after UnInitIOEvent, which still sleeps through pIKstl.
    ReleaseOwnInstance();
    return st;
  }
  st = SeamOr(5, InitTcpMapper);
  if (st != 0) {
    UnInitTransportBroker();
    UnInitIOEvent();
    ReleaseOwnInstance();
    return st;
  }
  st = SeamOr(6, InitUdpMapper);
  if (st != 0) {
    UnInitTcpMapper();
    UnInitTransportBroker();
    UnInitIOEvent();
    ReleaseOwnInstance();
    return st;
  }
  return 0;
}

extern "C" {

ORVIK_EXPORT UINT32 DllGetClassObject(const GUID *rclsid, const GUID *riid, void **ppv) {
  if (!Initialized()) {
    pthread_mutex_lock(&g_hModuleMutex);
    // Another thread may have finished the start while this one waited for the mutex; a second
    // InitDriver would overwrite pIKstl and the pools.
    if (!Initialized()) {
      if (InitDriver() != 0) {
        std::fputs("PORTIS -DllGetClassObject- Module initialization failed\n", stderr);
      } else {
        // The release store pairs with the acquire load in Initialized, so a thread that sees TRUE
        // without locking also sees everything InitDriver wrote.
        __atomic_store_n(&g_bInitialized, TRUE, __ATOMIC_RELEASE);
      }
    }
    pthread_mutex_unlock(&g_hModuleMutex);
    if (!Initialized()) {
      return PORTIS_DLL_FAILURE;
    }
  }

  CFInstance *factory = nullptr;
  if (KsIsEqualGuid(rclsid, &CLSID_TransportBroker)) {
    factory = &iBrokerClassFactory;
  } else if (KsIsEqualGuid(rclsid, &CLSID_TCPMapper)) {
    factory = &iTcpClassFactory;
  } else if (KsIsEqualGuid(rclsid, &CLSID_UDPMapper)) {
    factory = &iUdpClassFactory;
  } else {
    // An unknown class returns with *ppv unwritten.
    return PORTIS_DLL_FAILURE;
  }
  auto *cf = reinterpret_cast<ORVIK_IClassFactory *>(factory);
  KSSTATUS status = cf->lpVtbl->QueryInterface(cf, riid, ppv);
  return KsStatusFailed(status) ? PORTIS_DLL_FAILURE : 0;
}

ORVIK_EXPORT KSSTATUS DllRegisterServer(void) {
  return 0;
}

ORVIK_EXPORT KSSTATUS DllUnregisterServer(void) {
  return 0;
}

} // extern "C"
