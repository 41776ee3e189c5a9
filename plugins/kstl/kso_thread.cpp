// KsoCreateThread and its companions, the system time and the sleep.
#include "kso_thread.h"

#include "kso_memory.h"
#include "kso_sync.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sched.h>

INT32 g_KstlCurrentThreads = 0;

namespace {

PKSO_THREAD_HANDLE Thread(HANDLE h) {
  return KstlCheckedRecord<KSO_THREAD_HANDLE>(h, offsetof(KSO_THREAD_HANDLE, Signature),
                                              KSO_THREAD_SIGNATURE);
}

class Locked {
public:
  explicit Locked(pthread_mutex_t *m) : m_(m) { pthread_mutex_lock(m_); }
  ~Locked() { pthread_mutex_unlock(m_); }
  Locked(const Locked &) = delete;
  Locked &operator=(const Locked &) = delete;

private:
  pthread_mutex_t *m_;
};

// Marks the thread ended with `status` (or the status recorded so far) and
// wakes every waiter. The handle may be freed by another thread as soon as
// this returns.
KSSTATUS MarkEnded(PKSO_THREAD_HANDLE th, const KSSTATUS *status) {
  Locked lock(&th->mutex);
  if (status != nullptr) {
    th->status = *status;
  }
  th->pCallerThreadRoutine = nullptr;
  pthread_cond_broadcast(&th->condition);
  return th->status;
}

void ReleaseHandle(IKstl *This, PKSO_THREAD_HANDLE th) {
  pthread_cond_destroy(&th->condition);
  pthread_mutex_destroy(&th->mutex);
  pthread_attr_destroy(&th->attr);
  std::memset(static_cast<void *>(th), 0, sizeof *th);
  KsoFreeMemory(This, th);
}

[[noreturn]] void EndThread(KSSTATUS status) {
  __atomic_sub_fetch(&g_KstlCurrentThreads, 1, __ATOMIC_ACQ_REL);
  pthread_exit(reinterpret_cast<void *>(static_cast<uintptr_t>(status)));
}

} // namespace

// No C++ object lives in this frame: KsoExitThread unwinds through it.
void *KstlSystemThreadRtn(void *handle) {
  pthread_detach(pthread_self());
  auto *th = static_cast<PKSO_THREAD_HANDLE>(handle);
  PKSO_THREAD_ROUTINE routine;
  PVOID context;
  pthread_mutex_lock(&th->mutex);
  th->id = pthread_self();
  routine = th->pCallerThreadRoutine;
  context = th->pCallerThreadContext;
  pthread_mutex_unlock(&th->mutex);

  routine(th, context);

  // The routine returned instead of calling KsoExitThread.
  EndThread(MarkEnded(th, nullptr));
}

KSSTATUS KsoCreateThread(IKstl *This, KSO_PRIORITY Priority, PKSO_THREAD_ROUTINE pThreadRoutine,
                         PVOID pContext, HANDLE *pHandle) {
  KstlObjInfo *obj = KstlCheckedInstance(This);
  if (obj == nullptr || pThreadRoutine == nullptr) {
    return KSTL_STATUS(KSSTATUS_INVALID_PARAMETER);
  }
  if (pHandle != nullptr) {
    *pHandle = nullptr;
  }
  auto *th = static_cast<PKSO_THREAD_HANDLE>(KsoAllocPagedMemory(This, sizeof(KSO_THREAD_HANDLE)));
  if (th == nullptr) {
    return KSTL_STATUS(KSSTATUS_UNSUCCESSFUL);
  }
  std::memset(static_cast<void *>(th), 0, sizeof *th);
  if (pthread_attr_init(&th->attr) != 0) {
    KsoFreeMemory(This, th);
    return KSTL_STATUS(KSSTATUS_UNSUCCESSFUL);
  }
  if (Priority > KSO_PRIORITY_REALTIME) {
    pthread_attr_destroy(&th->attr);
    KsoFreeMemory(This, th);
    return KSTL_STATUS(KSSTATUS_INVALID_PARAMETER);
  }
  if (Priority == KSO_PRIORITY_REALTIME) {
    // The attributes keep inheriting the creator's scheduling, so this asks
    // for nothing that could make the creation fail.
    pthread_attr_setschedpolicy(&th->attr, SCHED_RR);
  }
  th->pCallerThreadRoutine = pThreadRoutine;
  th->Signature = KSO_THREAD_SIGNATURE;
  th->status = 0;
  th->pCallerThreadContext = pContext;
  if (pthread_mutex_init(&th->mutex, nullptr) != 0) {
    pthread_attr_destroy(&th->attr);
    KsoFreeMemory(This, th);
    return KSTL_STATUS(KSSTATUS_UNSUCCESSFUL);
  }
  if (KstlInitMonotonicCondition(&th->condition) != 0) {
    pthread_mutex_destroy(&th->mutex);
    pthread_attr_destroy(&th->attr);
    KsoFreeMemory(This, th);
    return KSTL_STATUS(KSSTATUS_UNSUCCESSFUL);
  }

  // The limit is tested after the increment, so concurrent creators cannot
  // overshoot it.
  INT32 count = __atomic_add_fetch(&g_KstlCurrentThreads, 1, __ATOMIC_ACQ_REL);
  if (static_cast<UINT64>(static_cast<INT64>(count)) >= g_KstlMaxThreads) {
    __atomic_sub_fetch(&g_KstlCurrentThreads, 1, __ATOMIC_ACQ_REL);
    ReleaseHandle(This, th);
    return KSTL_STATUS(KSSTATUS_INSUFFICIENT_RESOURCES);
  }

  // Counted and handed out before the thread starts: a thread that ends at
  // once with KsoExitThread(h, s, TRUE) frees the handle and lowers the
  // counter before pthread_create returns here.
  KstlCounterUp(&obj->ThreadInUse);
  if (pHandle != nullptr) {
    *pHandle = th;
  }
  pthread_t id;
  int rc = pthread_create(&id, &th->attr, KstlSystemThreadRtn, th);
  if (rc != 0) {
    if (pHandle != nullptr) {
      *pHandle = nullptr;
    }
    KstlCounterDown(&obj->ThreadInUse);
    ReleaseHandle(This, th);
    __atomic_sub_fetch(&g_KstlCurrentThreads, 1, __ATOMIC_ACQ_REL);
    return KSTL_STATUS(rc == EAGAIN ? KSSTATUS_INSUFFICIENT_RESOURCES : KSSTATUS_UNSUCCESSFUL);
  }
  return 0;
}

void KsoExitThread(IKstl *This, HANDLE Handle, KSSTATUS ExitStatus, BOOLEAN bDestroyThread) {
  PKSO_THREAD_HANDLE th = Thread(Handle);
  if (th == nullptr) {
    return;
  }
  MarkEnded(th, &ExitStatus);
  if (bDestroyThread) {
    KsoDestroyThread(This, th);
  }
  EndThread(ExitStatus);
}

KSSTATUS KsoDestroyThread(IKstl *This, HANDLE Handle) {
  KstlObjInfo *obj = KstlCheckedInstance(This);
  PKSO_THREAD_HANDLE th = Thread(Handle);
  if (obj == nullptr || th == nullptr) {
    return KSTL_STATUS(KSSTATUS_INVALID_HANDLE);
  }
  {
    Locked lock(&th->mutex);
    if (th->pCallerThreadRoutine != nullptr) {
      return KSTL_STATUS(KSSTATUS_BUSY);
    }
  }
  ReleaseHandle(This, th);
  KstlCounterDown(&obj->ThreadInUse);
  return 0;
}

KSSTATUS KsoGetThreadExitStatus(IKstl *, HANDLE Handle) {
  PKSO_THREAD_HANDLE th = Thread(Handle);
  if (th == nullptr) {
    return KSTL_STATUS(KSSTATUS_INVALID_HANDLE);
  }
  Locked lock(&th->mutex);
  if (th->pCallerThreadRoutine != nullptr) {
    return KSTL_STATUS(KSSTATUS_BUSY);
  }
  return th->status;
}

KSSTATUS KsoWaitForThreadExit(IKstl *, HANDLE Handle, INT64 TimeOut) {
  PKSO_THREAD_HANDLE th = Thread(Handle);
  if (th == nullptr) {
    return KSTL_STATUS(KSSTATUS_INVALID_HANDLE);
  }
  KstlDeferredCancellation deferred;
  const bool unlimited = TimeOut == -1;
  const timespec deadline = unlimited ? timespec{} : KstlDeadlineFromNow(TimeOut);
  int rc = 0;
  {
    Locked lock(&th->mutex);
    while (th->pCallerThreadRoutine != nullptr) {
      rc = unlimited ? pthread_cond_wait(&th->condition, &th->mutex)
                     : pthread_cond_timedwait(&th->condition, &th->mutex, &deadline);
      if (rc != 0) {
        if (th->pCallerThreadRoutine == nullptr) {
          rc = 0;
        }
        break;
      }
    }
  }
  if (rc == 0) {
    return 0;
  }
  if (rc == ETIMEDOUT || rc == EINTR) {
    return KSTL_STATUS(KSTL_CODE_TIMEOUT);
  }
  return KSTL_STATUS(KSSTATUS_UNSUCCESSFUL);
}

KSSTATUS KsoSetThreadPriority(IKstl *, HANDLE Handle, KSO_PRIORITY priority) {
  PKSO_THREAD_HANDLE th = Thread(Handle);
  if (th == nullptr) {
    return KSTL_STATUS(KSSTATUS_INVALID_HANDLE);
  }
  if (priority > KSO_PRIORITY_REALTIME) {
    return KSTL_STATUS(KSSTATUS_INVALID_PARAMETER);
  }
  sched_param param{};
  param.sched_priority = 0;
  const int policy = priority == KSO_PRIORITY_REALTIME ? SCHED_RR : SCHED_OTHER;
  // Asked only of a thread that is known to run: an ended thread's id may
  // already name nothing. The answer is not checked.
  Locked lock(&th->mutex);
  if (th->pCallerThreadRoutine != nullptr && th->id != pthread_t{}) {
    (void)pthread_setschedparam(th->id, policy, &param);
  }
  return 0;
}

// ---- time ------------------------------------------------------------------------

void KsoGetSystemTime(IKstl *, PUINT64 pCurrentTime) {
  // 100-ns units between 1601-01-01 and 1970-01-01.
  constexpr UINT64 kEpochOffset = 116444736000000000ULL;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  *pCurrentTime = static_cast<UINT64>(now.tv_sec) * 10000000ULL +
                  static_cast<UINT64>(now.tv_nsec) / 100 + kEpochOffset;
}

void KsoSleep(IKstl *, UINT64 Interval) {
  if (Interval == 0) {
    return;
  }
  // An absolute deadline: interruptions by signals neither cut the sleep
  // short nor stretch it.
  const INT64 micros =
      Interval > static_cast<UINT64>(INT64_MAX) ? INT64_MAX : static_cast<INT64>(Interval);
  const timespec deadline = KstlDeadlineFromNow(micros);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}
