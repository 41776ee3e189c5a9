// Built twice (FAKE_DUP 1 and 2): both copies export the same global and
// serve the same class, each beside a class of its own.
#include "fake_plugin.h"

extern "C" {
ORVIK_EXPORT int g_fakeShared = FAKE_DUP;
}

int FakeModuleValue() {
  return g_fakeShared;
}

extern "C" {
const GUID *const CVCOM_Table[] = {
    &CLSID_FakeDup, FAKE_DUP == 1 ? &CLSID_FakeDupOwn1 : &CLSID_FakeDupOwn2, nullptr};
UINT32 DllGetClassObject(const GUID *clsid, const GUID *iid, void **out) {
  return FakeServe(CVCOM_Table, clsid, iid, out);
}
}
