// Internal: the lock objects' time-out poll period, settable by tests so
// that time-outs can be measured against tight bounds without waiting a
// whole second per poll.
#ifndef UMBO_THREADS_LOCK_SEAM_H
#define UMBO_THREADS_LOCK_SEAM_H

#include "umbo/base/base.h"

// Every lock object's time-out thread checks for expired waiters, then
// sleeps uiSlices slices of uiSliceMs milliseconds, looking at its shutdown
// flag before each slice. The default is 20 slices of 50 ms. A running
// thread picks a new period up with its next slice. Zero values count as 1.
void f_lockObjectSetPollPeriod(TKUINT uiSliceMs, TKUINT uiSlices);
// Back to 20 slices of 50 ms.
void f_lockObjectResetPollPeriod();

#endif // UMBO_THREADS_LOCK_SEAM_H
