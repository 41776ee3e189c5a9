// Toolkit start-up and shutdown, and the accessors of the singletons that
// they build and release.
#include <pthread.h>

#include "umbo/base/checksum.h"
#include "umbo/base/log.h"
#include "umbo/base/time.h"
#include "umbo/files/file.h"
#include "umbo/files/iobuf.h"
#include "umbo/runtime/startup.h"
#include "umbo/runtime/startup_seam.h"
#include "umbo/text/text.h"
#include "umbo/threads/thread.h"

// Counts start-ups against shutdowns, building the toolkit's singletons on the first start-up and
// releasing them on the last shutdown. The public calls take gv_startupMutex and leave the work to
// startupLocked and shutdownLocked, which expect it to be held. In the build chain a bad rc skips
// the remaining steps, and shutdownLocked then unwinds.
TKINT32 gv_startupCount = 0;

namespace {

// Held for the whole of every start-up and shutdown: the count alone would
// let a second caller use singletons that the first is still building, or
// let a shutdown tear them down under a start-up.
pthread_mutex_t gv_startupMutex = PTHREAD_MUTEX_INITIALIZER;

TKUINT gv_uiFailStep = 0;
RCODE gv_rcFailStep = TK_OK;

// True means the step is replaced by the planted status. If that status is TK_OK, the step is
// merely skipped and the chain goes on.
bool failStep(TKUINT uiStep, RCODE *pRc) {
  if (gv_uiFailStep == uiStep) {
    *pRc = gv_rcFailStep;
    return true;
  }
  return false;
}

void shutdownLocked() {
  // Testing for 0 first keeps the count from going negative. The releases also run after a
  // start-up that broke off, so each must cope with a singleton that was never built.
  if (gv_startupCount == 0 || f_atomicDec(&gv_startupCount) > 0) {
    return;
  }
  f_freeThreadMgr();
  f_freeAsyncClientPool();
  f_freeFileSystem();
  f_freeCRCTable();
  f_freeXmlObject();
  f_loggerShutdown();
  f_freeRandomGenerator();
  f_freeCharMappingTables();
  f_memoryCleanup();
}

RCODE startupLocked() {
  RCODE rc = TK_OK;

  // Counted before the work, so that on a failure shutdownLocked takes the count from 1 to 0 and
  // releases what was built.
  if (f_atomicInc(&gv_startupCount) > 1) {
    return TK_OK;
  }
  f_memoryInit();

  if (!failStep(3, &rc)) {
    rc = f_initCharMappingTables();
  }
  if (RC_OK(rc) && !failStep(4, &rc)) {
    rc = f_verifyDiskStructOffsets();
  }
  if (RC_OK(rc) && !failStep(5, &rc)) {
    rc = f_initFileSystem();
  }
  if (RC_OK(rc) && !failStep(6, &rc)) {
    rc = f_initAsyncClientPool();
  }
  if (RC_OK(rc) && !failStep(7, &rc)) {
    rc = f_initThreadMgr();
  }
  if (RC_OK(rc) && !failStep(8, &rc)) {
    rc = f_initRandomGenerator();
  }
  if (RC_OK(rc) && !failStep(9, &rc) && RC_OK(rc = f_initCRCTable())) {
    f_initFastCheckSum();
  }
  if (RC_OK(rc) && !failStep(10, &rc)) {
    rc = f_initXmlObject();
  }
  // These calls return no status, so this step fails only through the seam.
  if (RC_OK(rc) && !failStep(11, &rc)) {
    f_setupLinuxKernelVersion();
    gv_uiMaxFileSize = f_getLinuxMaxFileSize();
  }
  if (RC_OK(rc) && !failStep(12, &rc)) {
    rc = f_loggerInit();
  }
  if (RC_BAD(rc)) {
    shutdownLocked();
  }
  return rc;
}

} // namespace

RCODE umboStartup() {
  pthread_mutex_lock(&gv_startupMutex);
  RCODE rc = startupLocked();
  pthread_mutex_unlock(&gv_startupMutex);
  return rc;
}

void umboShutdown() {
  pthread_mutex_lock(&gv_startupMutex);
  shutdownLocked();
  pthread_mutex_unlock(&gv_startupMutex);
}

void f_startupFailAtStep(TKUINT uiStep, RCODE rc) {
  pthread_mutex_lock(&gv_startupMutex);
  gv_uiFailStep = uiStep >= 3 && uiStep <= 12 ? uiStep : 0;
  gv_rcFailStep = rc;
  pthread_mutex_unlock(&gv_startupMutex);
}

RCODE AmbGetThreadMgr(IF_ThreadMgr **ppThreadMgr) {
  *ppThreadMgr = f_getThreadMgrPtr();
  // The status is TK_OK even when the pointer is null, so callers must test the pointer.
  if (*ppThreadMgr) {
    (*ppThreadMgr)->AddRef();
  }
  return TK_OK;
}
