// Internal: a test seam that makes one step of the toolkit's start-up fail,
// so that the unwinding after each step can be exercised.
#ifndef UMBO_RUNTIME_STARTUP_SEAM_H
#define UMBO_RUNTIME_STARTUP_SEAM_H

#include "umbo/base/base.h"

// From now on, start-up step uiStep (3-12) fails with rc instead of doing
// its work. Step 0 (or any step outside 3-12) disarms the seam. Call it
// only while no start-up or shutdown runs.
void f_startupFailAtStep(TKUINT uiStep, RCODE rc);

#endif // UMBO_RUNTIME_STARTUP_SEAM_H
