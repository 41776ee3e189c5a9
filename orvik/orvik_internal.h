// Internals shared by the sources of liborvik. Nothing here is exported.
#ifndef TOLVAR_ORVIK_INTERNAL_H
#define TOLVAR_ORVIK_INTERNAL_H

#include "ks_component.h"
#include "orvik_testhooks.h"

namespace orvik {

// The one status builder behind both exported names. The exports call it
// directly, never each other through the exported name: a host that opens
// liborvik RTLD_GLOBAL may define its own `KsStatusBuild_log` that calls
// `corvane_master_log`, and a call through the name would land back in it.
KSSTATUS BuildStatus(int s, int f, int e, const char *file, int line, const char *function);

// The status ring, for the test hooks.
size_t SnapshotRing(OrvikTestStatusRecord *out, size_t max);
void ClearRing();
void WithRingLocked(void (*fn)(void *), void *context);

// Manager state reached by the test hooks (manager.cpp).
KSSTATUS SetPluginPathOverride(const char *path);
void RegisterTestFactory(const GUID *clsid, ORVIK_IClassFactory *factory);
void FailCreations(const GUID *clsid, UINT32 count, KSSTATUS status);
UINT32 LoadCount();
UINT32 DllStartCount();
UINT32 DllStopCount();
UINT32 CreationCount(const GUID *clsid);

} // namespace orvik

#define ORVIK_STATUS(code)                                                                         \
  orvik::BuildStatus(3, KS_FACILITY_COMPONENT_MANAGER, (code), __FILE__, __LINE__, __func__)

#endif // TOLVAR_ORVIK_INTERNAL_H
