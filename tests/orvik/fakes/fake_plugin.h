// The body every fake plug-in shares: a static factory and a trivial object.
// Each fake includes it once and defines its own module entry around it.
#ifndef TOLVAR_TESTS_ORVIK_FAKE_PLUGIN_H
#define TOLVAR_TESTS_ORVIK_FAKE_PLUGIN_H

#include "fake_ids.h"
#include "ks_classfactory.h"

#include <cstdlib>

// Each plug-in defines this in its own source. FakeCreateInstance stores the result in the new
// object, which lets a test tell which module made it.
extern int FakeModuleValue();

namespace {

// Succeeds for whatever interface is asked, and takes one reference for the caller.
KSSTATUS FakeObjectQueryInterface(ORVIK_IUnknown *This, const GUID *, void **out) {
  *out = This;
  This->lpVtbl->AddRef(This);
  return 0;
}
UINT32 FakeObjectAddRef(ORVIK_IUnknown *This) {
  return __atomic_add_fetch(&This->cReference, 1, __ATOMIC_ACQ_REL);
}
UINT32 FakeObjectRelease(ORVIK_IUnknown *This) {
  // Whoever brings the count to zero frees the object. The memory comes from calloc, so it goes
  // back through free.
  UINT32 n = __atomic_sub_fetch(&This->cReference, 1, __ATOMIC_ACQ_REL);
  if (n == 0) {
    std::free(This);
  }
  return n;
}
const ORVIK_IUnknownVtbl kFakeObjectVtbl = {FakeObjectQueryInterface, FakeObjectAddRef,
                                            FakeObjectRelease};

// The new object starts with one reference, owned by the caller, so a single Release frees it. An
// outer object or a null out is refused with 3 << 30 | 2000 << 16 | 4, which is 0xC7D00004.
KSSTATUS FakeCreateInstance(ORVIK_IClassFactory *, ORVIK_IUnknown *outer, const GUID *,
                            void **out) {
  if (outer != nullptr || out == nullptr) {
    return KsStatusMake(3, 2000, 4);
  }
  auto *obj = static_cast<FakeObject *>(std::calloc(1, sizeof(FakeObject)));
  obj->head.lpVtbl = &kFakeObjectVtbl;
  obj->head.cReference = 1;
  obj->moduleValue = FakeModuleValue();
  *out = obj;
  return 0;
}

using FakeFactory = KsStaticFactory<2000>;
const ORVIK_IClassFactoryVtbl kFakeFactoryVtbl = {FakeFactory::QueryInterface, FakeFactory::AddRef,
                                                  FakeFactory::Release, FakeCreateInstance,
                                                  FakeFactory::LockServer};
CFInstance g_fakeFactory = {&kFakeFactoryVtbl, 0, 0};

// Hands out the factory for the classes in `table`.
[[maybe_unused]] UINT32 FakeServe(const GUID *const *table, const GUID *clsid, const GUID *iid,
                                  void **out) {
  // The table must end in nullptr. A class that is not in it leaves out untouched.
  for (const GUID *const *p = table; *p != nullptr; ++p) {
    if (KsIsEqualGuid(*p, clsid)) {
      auto *cf = reinterpret_cast<ORVIK_IClassFactory *>(&g_fakeFactory);
      return cf->lpVtbl->QueryInterface(cf, iid, out) == 0 ? 0 : 0x80004002;
    }
  }
  return 0x80004002;
}

} // namespace

#endif // TOLVAR_TESTS_ORVIK_FAKE_PLUGIN_H
