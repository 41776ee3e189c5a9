// A plug-in whose DllGetClassObject fails with a different value per class.
#include "fake_plugin.h"

// This plug-in has no g_fakeShared of its own, so the value is 0.
int FakeModuleValue() {
  return 0;
}

extern "C" {
const GUID *const CVCOM_Table[] = {&CLSID_FakeNotServed, &CLSID_FakeStartFailed,
                                   &CLSID_FakeMinusOne, &CLSID_FakeOwnFacility, nullptr};
// Clears *out before looking at the class, so no failing answer leaves a stale pointer behind. The
// last return serves CLSID_FakeOwnFacility, but also any class not tested above it.
UINT32 DllGetClassObject(const GUID *clsid, const GUID *, void **out) {
  *out = nullptr;
  if (KsIsEqualGuid(clsid, &CLSID_FakeNotServed)) {
    return 0x80004002;
  }
  if (KsIsEqualGuid(clsid, &CLSID_FakeStartFailed)) {
    return 0x80080001;
  }
  if (KsIsEqualGuid(clsid, &CLSID_FakeMinusOne)) {
    return 0xFFFFFFFF;
  }
  return 0xC7A50002;
}
}
