// A plug-in serving two classes.
#include "fake_plugin.h"

int FakeModuleValue() {
  return 0;
}

extern "C" {
// The closing nullptr is what stops the scan in FakeServe when no class matches.
const GUID *const CVCOM_Table[] = {&CLSID_FakeA, &CLSID_FakeB, nullptr};
UINT32 DllGetClassObject(const GUID *clsid, const GUID *iid, void **out) {
  return FakeServe(CVCOM_Table, clsid, iid, out);
}
}
