// Test seam: makes one step of the system's initialisation fail.
#ifndef AMBROX_STORAGE_STORAGESYSTEM_SEAM_H
#define AMBROX_STORAGE_STORAGESYSTEM_SEAM_H

#include "umbo/base/base.h"

// Number of initialisation steps.
inline constexpr TKUINT AMBX_INIT_STEPS = 18;

// From now on, initialisation step uiStep (1-18) fails with rc before it
// does its work. 0 disarms. Call while no system object is being built.
void ambInitFailAtStep(TKUINT uiStep, RCODE rc);

#endif // AMBROX_STORAGE_STORAGESYSTEM_SEAM_H
