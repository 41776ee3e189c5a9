// Services that the module entry starts and stops: the timer queue and the
// work-item queue (the code pages live in kso_codepage.cpp). Their
// operations land with their own issues; until then start-up and stop pass
// through them as successes.
#include "kstl_internal.h"

KSSTATUS KstlTimerMutexInit() {
  return 0;
}
void KstlTimerUninit() {}
KSSTATUS KstlWorkQueueInit() {
  return 0;
}
void KstlStartServiceThreads() {}
void KstlUninitialize() {}
UINT32 KstlLiveServiceThreads() {
  return 0;
}
