// Exported test hooks; see orvik_testhooks.h.
#include "orvik_testhooks.h"
#include "orvik_internal.h"

extern "C" {

// A null path drops the override, so the list comes from the environment or liborvik's own
// directory again.
ORVIK_EXPORT KSSTATUS OrvikTestSetPluginPath(const char *path) {
  return orvik::SetPluginPathOverride(path);
}

ORVIK_EXPORT void OrvikTestRegisterFactory(const GUID *clsid, ORVIK_IClassFactory *factory) {
  orvik::RegisterTestFactory(clsid, factory);
}

// A repeat call replaces the remaining count: 2 then 3 leaves 3, not 5.
ORVIK_EXPORT void OrvikTestFailCreations(const GUID *clsid, UINT32 count, KSSTATUS status) {
  orvik::FailCreations(clsid, count, status);
}

// With 10 records held and `max` 4, the four oldest are copied; a null `out` gives 0.
ORVIK_EXPORT size_t OrvikTestSnapshotStatusRing(OrvikTestStatusRecord *out, size_t max) {
  return orvik::SnapshotRing(out, max);
}

ORVIK_EXPORT void OrvikTestClearStatusRing(void) {
  orvik::ClearRing();
}

// `fn` must not build a status word, snapshot, clear or fork: each takes the same non-recursive
// lock.
ORVIK_EXPORT void OrvikTestWithStatusRingLocked(void (*fn)(void *), void *context) {
  orvik::WithRingLocked(fn, context);
}

ORVIK_EXPORT UINT32 OrvikTestLoadCount(void) {
  return orvik::LoadCount();
}
// Counted just before the call, so a running `DllStart` is already included.
ORVIK_EXPORT UINT32 OrvikTestDllStartCount(void) {
  return orvik::DllStartCount();
}
ORVIK_EXPORT UINT32 OrvikTestDllStopCount(void) {
  return orvik::DllStopCount();
}
ORVIK_EXPORT UINT32 OrvikTestCreationCount(const GUID *clsid) {
  return orvik::CreationCount(clsid);
}

} // extern "C"
