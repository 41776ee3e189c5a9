// The static class factory that every plug-in hands out, written once and
// parameterised by the plug-in's facility.
//
// A plug-in defines one `CFInstance` per class with a table whose first three
// slots and `LockServer` come from `KsStaticFactory<facility>`, and its own
// `CreateInstance`. The factory object is static: `AddRef` and `Release` only
// count and never free. All counts change atomically; any thread.
#ifndef TOLVAR_INCLUDE_KS_CLASSFACTORY_H
#define TOLVAR_INCLUDE_KS_CLASSFACTORY_H

#include "ks_component.h"

template <UINT32 Facility> struct KsStaticFactory {
  // Hands out the factory itself, with one more reference, for
  // `IID_IUnknown` and `IID_IClassFactory`. Errors (built with `Facility`):
  // code 4 for a NULL out, code 2 for any other identifier (out set to NULL).
  static KSSTATUS QueryInterface(ORVIK_IClassFactory *This, const GUID *pIId, void **ppInterface) {
    if (ppInterface == nullptr) {
      return KsStatusBuild_log(3, Facility, 4, __FILE__, __LINE__, "FactoryQueryInterface");
    }
    *ppInterface = nullptr;
    if (KsIsEqualGuid(pIId, &IID_IUnknown) || KsIsEqualGuid(pIId, &IID_IClassFactory)) {
      *ppInterface = This;
      This->lpVtbl->AddRef(This);
      return 0;
    }
    return KsStatusBuild_log(3, Facility, 2, __FILE__, __LINE__, "FactoryQueryInterface");
  }

  // Return the new reference count.
  static UINT32 AddRef(ORVIK_IClassFactory *This) {
    return __atomic_add_fetch(&Instance(This)->cReference, 1, __ATOMIC_ACQ_REL);
  }
  static UINT32 Release(ORVIK_IClassFactory *This) {
    return __atomic_sub_fetch(&Instance(This)->cReference, 1, __ATOMIC_ACQ_REL);
  }

  // TRUE (1) raises the lock count, anything else lowers it. Returns 0.
  static KSSTATUS LockServer(ORVIK_IClassFactory *This, BOOLEAN bLock) {
    if (bLock == TRUE) {
      __atomic_add_fetch(&Instance(This)->cLock, 1, __ATOMIC_ACQ_REL);
    } else {
      __atomic_sub_fetch(&Instance(This)->cLock, 1, __ATOMIC_ACQ_REL);
    }
    return 0;
  }

  static CFInstance *Instance(ORVIK_IClassFactory *This) {
    return reinterpret_cast<CFInstance *>(This);
  }
};

#endif // TOLVAR_INCLUDE_KS_CLASSFACTORY_H
