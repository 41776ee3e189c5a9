// The once-only module and class starts of the name-space providers and
// tallis.
#include "nsp_common.h"

#include <cstdio>

namespace {

bool Started(const BOOLEAN *started) {
  // Pairs with the release stores below: a caller that sees TRUE also sees what start() wrote.
  return __atomic_load_n(started, __ATOMIC_ACQUIRE) != FALSE;
}

} // namespace

bool NspStartModuleOnce(pthread_mutex_t *moduleMutex, BOOLEAN *started, KSSTATUS (*start)(),
                        const char *failureLine) {
  if (Started(started)) {
    return true;
  }
  pthread_mutex_lock(moduleMutex);
  // Looked at again under the mutex, since another thread may have finished the start while this
  // one waited.
  if (!Started(started)) {
    if (start() == 0) {
      __atomic_store_n(started, TRUE, __ATOMIC_RELEASE);
    } else {
      std::fputs(failureLine, stderr);
    }
  }
  pthread_mutex_unlock(moduleMutex);
  // Reading the flag again covers a start made by either thread.
  return Started(started);
}

KSSTATUS NspStartClassOnce(IKstl *kstl, HANDLE classMutex, BOOLEAN *started, KSSTATUS (*start)()) {
  if (Started(started)) {
    return 0;
  }
  KSSTATUS st = kstl->lpVtbl->KsoAcquireMutex(kstl, classMutex);
  if (st != 0) {
    return st;
  }
  // st is 0 here, so finding the class already started returns success.
  if (!Started(started)) {
    st = start();
    if (st == 0) {
      __atomic_store_n(started, TRUE, __ATOMIC_RELEASE);
    }
  }
  kstl->lpVtbl->KsoReleaseMutex(kstl, classMutex);
  return st;
}
