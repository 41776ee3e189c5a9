// Outside components as this system calls them: the security attribute
// manager (`ISA`, `CLSID_SecurityAttributeManager`) used by the secure object
// manager, and the service-cost manager's bad-address cache
// (`IBadAddrCache`, `CLSID_SvcCostMgr`) used by the TCP transport. No
// deliverable serves them; only the slots and results relied on are fixed.
#ifndef TOLVAR_INCLUDE_KS_OUTSIDE_H
#define TOLVAR_INCLUDE_KS_OUTSIDE_H

#include "ks_component.h"
#include "ks_platform.h"
#include "ks_transport.h"

extern "C" {

// ---- security attribute manager (ISA) ---------------------------------------
//
// What the secure object manager relies on: `SARegisterAttribute` registers
// a per-context attribute of `dataSize` bytes with a release routine and a
// context clean-up routine; `SACreate` creates or opens a context's
// attribute atomically, runs the init routine only for a new one and gives
// opened mode 1 (new) or 2 (existing); `SAReference` fails with code 3 when
// the context has no attribute; `SADereference` drops what `SACreate`,
// `SAReference` or `SAEnumerate` took, with the access it was taken with;
// `SAEnumerate` gives the next context that has the attribute (its cursor in
// the two `SCHANDLE`s) and fails with code 9 at the end. When a context ends
// (or the attribute is deregistered) the manager calls the release routine,
// then the clean-up routine, once no reference is held.

// The attribute manager's record of one context's attribute.
typedef struct _Attribute_ {
  SCHANDLE hSC;
  PVOID pData; // the attribute data
} Attribute;

// Fills a new attribute: (attribute data, init data) -> status.
typedef KSSTATUS (*PFN_SA_INIT)(PVOID pAttributeData, PVOID pInitData);
// Releases an attribute when its context ends.
typedef void (*PFN_SA_RELEASE)(PVOID pAttributeData);

struct ISA;
typedef struct ISAVtbl {
  KSSTATUS (*QueryInterface)(struct ISA *This, const GUID *pIId, void **ppInterface);
  UINT32 (*AddRef)(struct ISA *This);
  UINT32 (*Release)(struct ISA *This);
  KSSTATUS(*SARegisterAttribute)
  (struct ISA *This, const GUID *pComponentId, UINT32 dataSize, PFN_SC_CLEANUP pCleanupRoutine,
   PFN_SA_RELEASE pReleaseRoutine, HANDLE *phAttribute);
  KSSTATUS (*SADeregisterAttribute)(struct ISA *This, HANDLE hAttribute);
  KSSTATUS(*SACreate)
  (struct ISA *This, SCHANDLE hSC, HANDLE hAttribute, PVOID pInitData, PFN_SA_INIT pInitRoutine,
   UINT32 createAccess, UINT32 openAccess, Attribute **ppAttribute, PUINT32 pOpenedMode);
  KSSTATUS (*SADelete)(struct ISA *This, Attribute *pAttribute, UINT32 accessType);
  KSSTATUS(*SAReference)
  (struct ISA *This, SCHANDLE hSC, HANDLE hAttribute, UINT32 accessType, Attribute **ppAttribute);
  KSSTATUS (*SADereference)(struct ISA *This, UINT32 accessType, Attribute *pAttribute);
  KSSTATUS (*SAGetSCHandle)(struct ISA *This, Attribute *pAttribute, SCHANDLE *phSC);
  KSSTATUS(*SAEnumerate)
  (struct ISA *This, PVOID pReserved, HANDLE hAttribute, SCHANDLE *phEnumSCType, SCHANDLE *phEnumSC,
   PVOID pCompareData, PVOID pCompareRoutine, UINT32 accessType, Attribute **ppAttribute);
  KSSTATUS (*SAAcquire)(struct ISA *This, Attribute *pAttribute, UINT32 accessType);
  KSSTATUS (*SARelease)(struct ISA *This, Attribute *pAttribute);
} ISAVtbl;

typedef struct ISA {
  const ISAVtbl *lpVtbl;
} ISA;

// ---- bad-address cache (IBadAddrCache) --------------------------------------

// A ping handler routine (a function type; tables take pointers to it).
typedef void PingHandlerFctn(GUID *pServiceClass, const PLSockaddr *pAddress, HANDLE hPing,
                             KSSTATUS status);

struct IBadAddrCache;
typedef struct IBadAddrCacheVtbl {
  KSSTATUS (*QueryInterface)(struct IBadAddrCache *This, const GUID *pIId, void **ppInterface);
  UINT32 (*AddRef)(struct IBadAddrCache *This);
  UINT32 (*Release)(struct IBadAddrCache *This);
  KSSTATUS(*AddBadAddress)
  (struct IBadAddrCache *This, GUID *pServiceClass, const PLSockaddr *pAddress);
  KSSTATUS(*RemoveBadAddress)
  (struct IBadAddrCache *This, GUID *pServiceClass, const PLSockaddr *pAddress);
  void (*RemoveAllAddresses)(struct IBadAddrCache *This, GUID *pServiceClass);
  // FALSE for an address filed with AddBadAddress under the same class.
  BOOLEAN(*IsGoodAddress)
  (struct IBadAddrCache *This, GUID *pServiceClass, const PLSockaddr *pAddress);
  void (*RefreshNow)(struct IBadAddrCache *This);
  KSSTATUS(*CreateBackgroundPingHandler)
  (struct IBadAddrCache *This, GUID *pServiceClass, const PLSockaddr *pAddress,
   PingHandlerFctn *pHandler, PVOID pContext, HANDLE *phPing);
  KSSTATUS (*AddRefBackgroundPingHandler)(struct IBadAddrCache *This, HANDLE hPing);
  KSSTATUS (*ReleaseBackgroundPingHandler)(struct IBadAddrCache *This, HANDLE hPing);
} IBadAddrCacheVtbl;

typedef struct IBadAddrCache {
  const IBadAddrCacheVtbl *lpVtbl;
} IBadAddrCache;

} // extern "C"

static_assert(sizeof(Attribute) == 24);
static_assert(sizeof(ISAVtbl) == 13 * 8);
KS_ASSERT_SLOT(ISAVtbl, SARegisterAttribute, 3);
KS_ASSERT_SLOT(ISAVtbl, SADeregisterAttribute, 4);
KS_ASSERT_SLOT(ISAVtbl, SACreate, 5);
KS_ASSERT_SLOT(ISAVtbl, SADelete, 6);
KS_ASSERT_SLOT(ISAVtbl, SAReference, 7);
KS_ASSERT_SLOT(ISAVtbl, SADereference, 8);
KS_ASSERT_SLOT(ISAVtbl, SAGetSCHandle, 9);
KS_ASSERT_SLOT(ISAVtbl, SAEnumerate, 10);
KS_ASSERT_SLOT(ISAVtbl, SAAcquire, 11);
KS_ASSERT_SLOT(ISAVtbl, SARelease, 12);
static_assert(sizeof(IBadAddrCacheVtbl) == 11 * 8);
KS_ASSERT_SLOT(IBadAddrCacheVtbl, AddBadAddress, 3);
KS_ASSERT_SLOT(IBadAddrCacheVtbl, RemoveBadAddress, 4);
KS_ASSERT_SLOT(IBadAddrCacheVtbl, RemoveAllAddresses, 5);
KS_ASSERT_SLOT(IBadAddrCacheVtbl, IsGoodAddress, 6);
KS_ASSERT_SLOT(IBadAddrCacheVtbl, RefreshNow, 7);
KS_ASSERT_SLOT(IBadAddrCacheVtbl, CreateBackgroundPingHandler, 8);
KS_ASSERT_SLOT(IBadAddrCacheVtbl, AddRefBackgroundPingHandler, 9);
KS_ASSERT_SLOT(IBadAddrCacheVtbl, ReleaseBackgroundPingHandler, 10);

#endif // TOLVAR_INCLUDE_KS_OUTSIDE_H
