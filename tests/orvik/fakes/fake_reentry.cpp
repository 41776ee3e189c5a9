// A plug-in whose first DllGetClassObject asks the manager for IKstl and for
// another plug-in's class, as real plug-ins do at module start.
#include "fake_plugin.h"
#include "ks_platform.h"

#include <pthread.h>

int FakeModuleValue() {
  return 0;
}

namespace {
pthread_mutex_t g_moduleMutex = PTHREAD_MUTEX_INITIALIZER;
bool g_started = false;
IKstl *g_kstl = nullptr;
} // namespace

extern "C" {
const GUID *const CVCOM_Table[] = {&CLSID_FakeReentry, nullptr};

UINT32 DllGetClassObject(const GUID *clsid, const GUID *iid, void **out) {
  pthread_mutex_lock(&g_moduleMutex);
  if (!g_started) {
    void *kstl = nullptr;
    void *other = nullptr;
    KSSTATUS a = OrvikCreateInstance(&CLSID_TolvarKstl, nullptr, &IID_ITolvarKstl_1, &kstl);
    KSSTATUS b = OrvikCreateInstance(&CLSID_FakeA, nullptr, &IID_IUnknown, &other);
    if (a == 0 && b == 0) {
      g_kstl = static_cast<IKstl *>(kstl);
      g_kstl->lpVtbl->KsoRegisterModuleName(g_kstl, const_cast<char *>("REENTRY"));
      static_cast<ORVIK_IUnknown *>(other)->lpVtbl->Release(static_cast<ORVIK_IUnknown *>(other));
      g_started = true;
    }
  }
  bool started = g_started;
  pthread_mutex_unlock(&g_moduleMutex);
  if (!started) {
    return 0x80080001;
  }
  return FakeServe(CVCOM_Table, clsid, iid, out);
}
}
