// A shared object with DllGetClassObject but no CVCOM_Table: not a plug-in.
#include "fake_plugin.h"

int FakeModuleValue() {
  return 0;
}

extern "C" {
UINT32 DllGetClassObject(const GUID *clsid, const GUID *iid, void **out) {
  static const GUID *const served[] = {&CLSID_FakeNoTable, nullptr};
  return FakeServe(served, clsid, iid, out);
}
}
