// Module entry of the platform layer: DllStart, DllStop, DllGetClassObject
// with the first-call start-up, and the two static class factories.
#include "kstl_internal.h"

#include "kso_list.h"

#include <atomic>
#include <cstdlib>
#include <initializer_list>
#include <sched.h>
#include <sys/resource.h>
#include <syslog.h>
#include <unistd.h>

pthread_mutex_t g_hModuleMutex = PTHREAD_MUTEX_INITIALIZER;
BOOLEAN g_bKstlInitialized = FALSE;
IKstl *pIKstl = nullptr;
UINT64 g_KstlMaxThreads = 0;
UINT32 g_KstlMaxFiles = 0;
KSSTATUS (*g_KstlStartupSeam)(int step) = nullptr;

const ORVIK_IClassFactoryVtbl vtKstlCF = {
    KsStaticFactory<KS_FACILITY_PLATFORM>::QueryInterface,
    KsStaticFactory<KS_FACILITY_PLATFORM>::AddRef,
    KsStaticFactory<KS_FACILITY_PLATFORM>::Release,
    KstlFactoryCreateInstance,
    KsStaticFactory<KS_FACILITY_PLATFORM>::LockServer,
};

const ORVIK_IClassFactoryVtbl vtOmCF = {
    KsStaticFactory<KS_FACILITY_OBJECT_MANAGER>::QueryInterface,
    KsStaticFactory<KS_FACILITY_OBJECT_MANAGER>::AddRef,
    KsStaticFactory<KS_FACILITY_OBJECT_MANAGER>::Release,
    OMFactoryCreateInstance,
    KsStaticFactory<KS_FACILITY_OBJECT_MANAGER>::LockServer,
};

CFInstance IKstlClassFactory = {&vtKstlCF, 0, 0};
CFInstance IOmClassFactory = {&vtOmCF, 0, 0};

extern "C" {
const GUID *const CVCOM_Table[] = {&CLSID_TolvarKstl, &CLSID_ObjectManagerDataStore, nullptr};
}

namespace {

bool Initialized() {
  return __atomic_load_n(&g_bKstlInitialized, __ATOMIC_ACQUIRE) != FALSE;
}

// The fork child handler is registered once, before the module mutex is
// first locked, so a fork from any thread at any later moment finds it in
// place. The state holds 0 (none), the pid of the process whose thread is
// registering, or -1 (done); a child forked in the middle of a registration
// sees its parent's pid and registers for itself.
std::atomic<pid_t> g_forkHandlerState{0};

void EnsureForkHandler() {
  for (;;) {
    pid_t state = g_forkHandlerState.load(std::memory_order_acquire);
    if (state == -1) {
      return;
    }
    pid_t self = getpid();
    if (state == self) {
      sched_yield();
      continue;
    }
    if (g_forkHandlerState.compare_exchange_strong(state, self, std::memory_order_acq_rel)) {
      int rc = pthread_atfork(nullptr, nullptr, KstlForkChildHandler);
      if (rc != 0) {
        syslog(LOG_USER | LOG_ERR, "pthread_atfork() failed %x", rc);
      }
      // Registered or not, never again: a retry would add a second handler.
      g_forkHandlerState.store(-1, std::memory_order_release);
      return;
    }
  }
}

} // namespace

UINT64 KstlComputeMaxThreads(bool readable, UINT64 current) {
  // The work-item threads and the timer thread count against the limit.
  constexpr UINT64 kServiceThreads = 8 + 1;
  UINT64 base = readable ? current - current / 50 : 251;
  // A limit below the service threads leaves no room: every creation fails.
  return base > kServiceThreads ? base - kServiceThreads : 0;
}

UINT32 KstlMapStatusToHresult(KSSTATUS status) {
  switch (status & 0xFFFF) {
  case 0:
    return 0;
  case 2:
    return 0x80004002;
  default:
    return 0x80080001;
  }
}

void KstlForkChildHandler() {
  // The child has one thread; whatever the parent held, the mutex starts
  // afresh. The rest of the module is not made usable again: a forked child
  // may exec, not go on using kstl.
  pthread_mutex_init(&g_hModuleMutex, nullptr);
  g_forkHandlerState.store(-1, std::memory_order_release);
}

static KSSTATUS SeamOr(int step, KSSTATUS (*action)()) {
  if (g_KstlStartupSeam != nullptr) {
    KSSTATUS st = g_KstlStartupSeam(step);
    if (st != 0) {
      return st;
    }
  }
  return action();
}

static KSSTATUS CreateOwnInstance() {
  void *out = nullptr;
  KSSTATUS st =
      KstlFactoryCreateInstance(reinterpret_cast<ORVIK_IClassFactory *>(&IKstlClassFactory),
                                nullptr, &IID_ITolvarKstl_1, &out);
  pIKstl = static_cast<IKstl *>(out);
  return st;
}

static void ReleaseOwnInstance() {
  if (pIKstl != nullptr) {
    pIKstl->lpVtbl->Release(pIKstl);
    pIKstl = nullptr;
  }
}

KSSTATUS KstlInitialize() {
  KSSTATUS st = SeamOr(2, KstlCodePagesInit);
  if (st != 0) {
    syslog(LOG_USER | LOG_ERR, "CharConv init failed %x", st);
    return KSTL_STATUS(KSSTATUS_UNSUCCESSFUL);
  }

  st = SeamOr(3, CreateOwnInstance);
  if (st != 0) {
    syslog(LOG_USER | LOG_ERR, "KstlFactoryCreateInstance failed %x", st);
    ReleaseOwnInstance();
    KstlCodePagesRelease();
    return st;
  }

  // A failure from here on releases the module's own instance as well, so
  // that a retry starts with the interface list as it found it.
  st = SeamOr(4, KstlTimerMutexInit);
  if (st != 0) {
    syslog(LOG_USER | LOG_ERR, "TimerMutex init failed %x", 0);
    ReleaseOwnInstance();
    KstlCodePagesRelease();
    return KSTL_STATUS(KSSTATUS_UNSUCCESSFUL);
  }

  st = SeamOr(5, KstlWorkQueueInit);
  if (st != 0) {
    syslog(LOG_USER | LOG_ERR, "WorkItemMutex init failed %x", 0);
    KstlTimerUninit();
    ReleaseOwnInstance();
    KstlCodePagesRelease();
    return KSTL_STATUS(KSSTATUS_UNSUCCESSFUL);
  }

  KstlStartServiceThreads();
  __atomic_store_n(&g_bKstlInitialized, TRUE, __ATOMIC_RELEASE);
  return 0;
}

KSSTATUS KstlFactoryCreateInstance(ORVIK_IClassFactory *, ORVIK_IUnknown *pOuter, const GUID *pIId,
                                   void **ppInterface) {
  if (pOuter != nullptr || ppInterface == nullptr) {
    return KSTL_STATUS(KSSTATUS_INVALID_PARAMETER);
  }
  *ppInterface = nullptr;
  if (!KsIsEqualGuid(pIId, &IID_ITolvarKstl_1)) {
    return KSTL_STATUS(2);
  }
  auto *rec = static_cast<KstlObjInfo *>(std::calloc(1, sizeof(KstlObjInfo)));
  if (rec == nullptr) {
    return KSTL_STATUS(KSSTATUS_INSUFFICIENT_RESOURCES);
  }
  rec->cReference = 1;
  rec->Signature = KSTL_SIGNATURE;
  rec->lpVtbl = &vtKstl;
  pthread_mutex_init(&rec->ProtectionMutex, nullptr);
  pthread_mutex_init(&rec->ProtectionSpinLock, nullptr);
  for (LIST_ENTRY *head : {&rec->EventList, &rec->KeyList, &rec->LockList, &rec->MemoryNonPagedList,
                           &rec->MemoryPagedList, &rec->MutexList, &rec->SpinLockList,
                           &rec->TimerList, &rec->WorkItemList}) {
    KstlListInit(head);
  }

  pthread_mutex_lock(&InterfaceMutex);
  KstlListInsertTail(&InterfaceList, &rec->Link);
  ++InterfaceCount;
  pthread_mutex_unlock(&InterfaceMutex);

  *ppInterface = rec;
  return 0;
}

extern "C" {

ORVIK_EXPORT KSSTATUS DllStart(void) {
  // The identity must stay valid for as long as syslog may use it.
  static const char kIdentity[] = "[KSTL]";
  if (std::getenv("KSTL_DO_NOT_OVERWRITE_OPENLOG") == nullptr) {
    openlog(kIdentity, LOG_CONS | LOG_ODELAY | LOG_NOWAIT, LOG_USER);
  }
  // The variable only spares the host's own openlog; debug messages stay out
  // either way.
  setlogmask(0x7f);

  struct rlimit rl {};
  bool readable = getrlimit(RLIMIT_NPROC, &rl) == 0;
  g_KstlMaxThreads = KstlComputeMaxThreads(readable, readable ? rl.rlim_cur : 0);

  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    UINT32 files = static_cast<UINT32>(rl.rlim_cur);
    g_KstlMaxFiles = files - files / 50;
  } else {
    g_KstlMaxFiles = 251;
  }

  syslog(LOG_USER | LOG_DEBUG, "_init returning %x", 0);
  return 0;
}

ORVIK_EXPORT void DllStop(void) {
  syslog(LOG_USER | LOG_DEBUG, "_fini called");
  KstlUninitialize();
  while (KstlLiveServiceThreads() != 0) {
    usleep(10);
  }
  usleep(10);
  KstlCodePagesFree();
  closelog();
}

ORVIK_EXPORT UINT32 DllGetClassObject(const GUID *rclsid, const GUID *riid, void **ppv) {
  EnsureForkHandler();

  if (!Initialized()) {
    KSSTATUS startStatus = 0;
    pthread_mutex_lock(&g_hModuleMutex);
    if (!Initialized()) {
      startStatus = KstlInitialize();
    }
    pthread_mutex_unlock(&g_hModuleMutex);
    if (!Initialized()) {
      return KstlMapStatusToHresult(startStatus);
    }
  }

  // A class the module does not serve is refused whether or not this call
  // ran the start-up.
  KSSTATUS status = KsStatusMake(3, KS_FACILITY_PLATFORM, 2);
  if (KsIsEqualGuid(rclsid, &CLSID_ObjectManagerDataStore)) {
    auto *cf = reinterpret_cast<ORVIK_IClassFactory *>(&IOmClassFactory);
    status = cf->lpVtbl->QueryInterface(cf, riid, ppv);
  } else if (KsIsEqualGuid(rclsid, &CLSID_TolvarKstl)) {
    auto *cf = reinterpret_cast<ORVIK_IClassFactory *>(&IKstlClassFactory);
    status = cf->lpVtbl->QueryInterface(cf, riid, ppv);
  }
  return KstlMapStatusToHresult(status);
}

ORVIK_EXPORT KSSTATUS KsoSystemRelThreadHandleObj(HANDLE) {
  return 0;
}

} // extern "C"
