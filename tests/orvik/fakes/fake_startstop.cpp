// A plug-in with start and stop entries.
#include "fake_plugin.h"

int FakeModuleValue() {
  return 0;
}

extern "C" {
const GUID *const CVCOM_Table[] = {&CLSID_FakeStartStop, nullptr};
UINT32 DllGetClassObject(const GUID *clsid, const GUID *iid, void **out) {
  return FakeServe(CVCOM_Table, clsid, iid, out);
}
KSSTATUS DllStart(void) {
  return 0;
}
void DllStop(void) {}
}
