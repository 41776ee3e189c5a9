// The secure object manager: its instance, its two operation tables, the
// context pools kept as attributes of the outside attribute manager, and the
// shims between the pools and the callers' routines.
#include "kso_scom.h"

#include "kso_memory.h"

#include <cstring>
#include <initializer_list>

namespace {

// Codes of this manager beside the pools' (facility 2042).
constexpr UINT32 kNotOffered = 13;            // no pre-allocation per context
constexpr UINT32 kNoStatsWithoutContext = 16; // ISCOM's statistics name no context
// The attribute manager's code for a context that has no attribute yet.
constexpr UINT32 kNoAttributeCode = 3;

// Built for one call on the caller's stack.
typedef struct _HandleInitShim {
  PVOID pInitData;
  PFN_OBJECT_INIT pInitRoutine;
  SCHANDLE hSC;
  SCObjectInfo *soi;
} HandleInitShim;

typedef struct _HandleCompareShim {
  PVOID pCompareData;
  PFN_OBJECT_COMPARE pCompareRoutine;
} HandleCompareShim;

typedef struct _InitAttr {
  SCObjectInfo *pSCOInfo;
  IOM *pIOM;
} InitAttr;

bool Usable(const SCObjectInfo *soi) {
  return soi != nullptr && __atomic_load_n(&soi->state, __ATOMIC_ACQUIRE) == SCOM_STATE_READY;
}

bool ValidAccess(UINT32 accessType) {
  return accessType <= KSO_OBJECT_SHARED_ACCESS;
}

// Both halves all ones ask ISCOM_2's enumeration for every context; the pair
// is never a context of its own.
bool IsAllContexts(const SCHANDLE &hSC) {
  const HANDLE all = reinterpret_cast<HANDLE>(~uintptr_t{0});
  return hSC.hTypeId == all && hSC.hId == all;
}

SCHeader *HeaderOf(PVOID poolUser) {
  return static_cast<SCHeader *>(poolUser);
}
PVOID CallerPointer(PVOID poolUser) {
  return static_cast<char *>(poolUser) + SCOM_HEADER_SIZE;
}
PVOID PoolPointer(PVOID pUserData) {
  return static_cast<char *>(pUserData) - SCOM_HEADER_SIZE;
}
// The pool of a caller's record, found through the record's block, and the
// pool's pointer to it; NULL before Initialize or without a record.
IOM *RecordPool(const SCObjectInfo *soi, PVOID pUserData, PVOID *poolUser) {
  if (!Usable(soi) || pUserData == nullptr) {
    return nullptr;
  }
  *poolUser = PoolPointer(pUserData);
  return reinterpret_cast<IOM *>(OmPoolOf(*poolUser));
}

// ---- shims and attribute routines ------------------------------------------------

KSSTATUS InitShim(PVOID poolUser, PVOID data) {
  auto *shim = static_cast<HandleInitShim *>(data);
  KSSTATUS st = 0;
  if (shim->pInitRoutine != nullptr) {
    st = shim->pInitRoutine(CallerPointer(poolUser), shim->pInitData);
    if (KsStatusFailed(st)) {
      return st;
    }
  }
  SCHeader *header = HeaderOf(poolUser);
  header->hSecurityContext = shim->hSC;
  header->pfDelete = shim->soi->pfDelete;
  return st;
}

BOOLEAN CompareShim(PVOID poolUser, PVOID data) {
  auto *shim = static_cast<HandleCompareShim *>(data);
  return shim->pCompareRoutine(CallerPointer(poolUser), shim->pCompareData);
}

// The pools' delete routine. The routine comes from the record itself, so
// records still held after their instance was released stay deletable.
void DeleteShim(PVOID poolUser) {
  PFN_OBJECT_ROUTINE pfDelete = HeaderOf(poolUser)->pfDelete;
  if (pfDelete != nullptr) {
    pfDelete(CallerPointer(poolUser));
  }
}

// A new context's attribute: the pool made by the creating call, set up
// with the instance's layout. A failure leaves no attribute; the creating
// call releases the pool then.
KSSTATUS AttributeInit(PVOID pAttributeData, PVOID pInitData) {
  auto *init = static_cast<InitAttr *>(pInitData);
  auto *attribute = static_cast<SecurityAttribute *>(pAttributeData);
  const SCObjectInfo *soi = init->pSCOInfo;
  IOM *pool = init->pIOM;
  attribute->pSAOMI = pool;
  // Every record of the instance carries the same routine: without one the
  // shim would do nothing, and a deferred pool would start its thread for it.
  PFN_OBJECT_ROUTINE pfDelete = soi->pfDelete != nullptr ? DeleteShim : nullptr;
  KSSTATUS st =
      pool->lpVtbl->Initialize(pool, soi->objectSize, soi->objectsPerBlock, soi->accessLevel,
                               soi->hashSize, pfDelete, nullptr, nullptr, soi->permBlocks);
  if (KsStatusFailed(st)) {
    attribute->pSAOMI = nullptr;
  }
  return st;
}

// The context ended (or the attribute was deregistered): its pool goes.
// Records that callers still hold keep the pool until their last reference.
void AttributeRelease(PVOID pAttributeData) {
  auto *attribute = static_cast<SecurityAttribute *>(pAttributeData);
  IOM *pool = attribute->pSAOMI;
  attribute->pSAOMI = nullptr;
  if (pool != nullptr) {
    pool->lpVtbl->Release(pool);
  }
}

// ---- context references ------------------------------------------------------

// A reference to a context's attribute and the access it was taken with,
// which its drop must name.
struct ContextRef {
  Attribute *attribute = nullptr;
  UINT32 access = KSO_OBJECT_SHARED_ACCESS;

  IOM *Pool() const { return static_cast<SecurityAttribute *>(attribute->pData)->pSAOMI; }
};

bool IsNoAttribute(KSSTATUS st) {
  return KsStatusFailed(st) && KsStatusCode(st) == kNoAttributeCode;
}

KSSTATUS ReferenceContext(SCObjectInfo *soi, const SCHANDLE &hSC, ContextRef *ref) {
  ref->access = KSO_OBJECT_SHARED_ACCESS;
  return soi->pISA->lpVtbl->SAReference(soi->pISA, hSC, soi->hAttribute, ref->access,
                                        &ref->attribute);
}

void DropContext(SCObjectInfo *soi, const ContextRef &ref) {
  soi->pISA->lpVtbl->SADereference(soi->pISA, ref.access, ref.attribute);
}

// Drops the context reference of a call that found `poolUser` and keeps
// `access` to it. The record's lock is let go across the drop: the last drop
// of an ended context releases the pool, and that takes record locks. The
// caller's reference to the record keeps the pool alive meanwhile.
void DropKeeping(SCObjectInfo *soi, const ContextRef &ref, IOM *pool, PVOID poolUser,
                 UINT32 access) {
  if (access != KSO_OBJECT_NO_ACCESS) {
    pool->lpVtbl->ReleaseObject(pool, poolUser);
  }
  DropContext(soi, ref);
  if (access != KSO_OBJECT_NO_ACCESS) {
    pool->lpVtbl->AcquireObject(pool, poolUser, access);
  }
}

// The first create in a context: a new pool, offered to the attribute
// manager as the context's attribute. When another thread was first, its
// pool is the context's and this one goes.
KSSTATUS NewContextPool(SCObjectInfo *soi, const SCHANDLE &hSC, ContextRef *ref) {
  IOM *pool = nullptr;
  KSSTATUS st = OrvikCreateInstance(&CLSID_ObjectManagerDataStore, nullptr, &IID_IObjectManager_1,
                                    reinterpret_cast<void **>(&pool));
  if (st != 0) {
    return st;
  }
  InitAttr init{soi, pool};
  UINT32 mode = 0;
  st = soi->pISA->lpVtbl->SACreate(soi->pISA, hSC, soi->hAttribute, &init, AttributeInit,
                                   KSO_OBJECT_EXCLUSIVE_ACCESS, KSO_OBJECT_SHARED_ACCESS,
                                   &ref->attribute, &mode);
  if (KsStatusFailed(st)) {
    pool->lpVtbl->Release(pool);
    return st;
  }
  if (mode == KSO_OBJECT_CREATED) {
    ref->access = KSO_OBJECT_EXCLUSIVE_ACCESS;
  } else {
    ref->access = KSO_OBJECT_SHARED_ACCESS;
    pool->lpVtbl->Release(pool); // never set up: simply freed
  }
  return 0;
}

// The end of a lookup in `ref`'s pool that returned `st` and, on success,
// `poolUser` held with `accessType`.
KSSTATUS FinishLookup(SCObjectInfo *soi, const ContextRef &ref, KSSTATUS st, PVOID poolUser,
                      UINT32 accessType, PVOID *ppUserData) {
  if (st != 0) {
    DropContext(soi, ref);
    return st;
  }
  DropKeeping(soi, ref, ref.Pool(), poolUser, accessType);
  *ppUserData = CallerPointer(poolUser);
  return 0;
}

PFN_OBJECT_COMPARE CompareRoutineFor(PFN_OBJECT_COMPARE pCompareRoutine) {
  // Without a caller's routine the pool itself matches every record on a
  // find or an enumeration, and a create always makes a new record.
  return pCompareRoutine != nullptr ? CompareShim : nullptr;
}

// One context's enumeration, the scan handle kept by the caller.
KSSTATUS EnumerateContext(SCObjectInfo *soi, const SCHANDLE &hSC, HANDLE *pscanHandle,
                          PVOID pCompareData, PFN_OBJECT_COMPARE pCompareRoutine, UINT32 accessType,
                          PVOID *ppUserData) {
  ContextRef ref;
  if (KsStatusFailed(ReferenceContext(soi, hSC, &ref))) {
    return OM_STATUS(KSSTATUS_NO_MORE_ENTRIES);
  }
  HandleCompareShim compare{pCompareData, pCompareRoutine};
  PVOID poolUser = nullptr;
  IOM *pool = ref.Pool();
  KSSTATUS st = pool->lpVtbl->EnumerateObjects(
      pool, pscanHandle, &compare, CompareRoutineFor(pCompareRoutine), accessType, &poolUser);
  return FinishLookup(soi, ref, st, poolUser, accessType, ppUserData);
}

bool IsEnd(KSSTATUS st) {
  return KsStatusFailed(st) && KsStatusCode(st) == KSSTATUS_NO_MORE_ENTRIES;
}

// Every context's records: the attribute manager's cursor over contexts in
// `hEnumSCType`/`hEnumSC`, the current context in `hLastSC` and the position
// in its pool in `hEnumObject` (0 between contexts).
KSSTATUS EnumerateAllContexts(SCObjectInfo *soi, ScanData *scan, PVOID pCompareData,
                              PFN_OBJECT_COMPARE pCompareRoutine, UINT32 accessType,
                              PVOID *ppUserData) {
  HandleCompareShim compare{pCompareData, pCompareRoutine};
  for (;;) {
    ContextRef ref;
    if (scan->hEnumObject != nullptr) {
      KSSTATUS st = ReferenceContext(soi, scan->hLastSC, &ref);
      if (KsStatusFailed(st)) {
        return st;
      }
    } else {
      KSSTATUS st = soi->pISA->lpVtbl->SAEnumerate(soi->pISA, nullptr, soi->hAttribute,
                                                   &scan->hEnumSCType, &scan->hEnumSC, nullptr,
                                                   nullptr, ref.access, &ref.attribute);
      if (IsEnd(st)) {
        // The manager has no further context: the enumeration ends as a
        // pool's does.
        return KSSTATUS_OM_NO_MORE_WORD;
      }
      if (KsStatusFailed(st)) {
        return st;
      }
      scan->hLastSC = ref.attribute->hSC;
    }
    PVOID poolUser = nullptr;
    IOM *pool = ref.Pool();
    KSSTATUS st =
        pool->lpVtbl->EnumerateObjects(pool, &scan->hEnumObject, &compare,
                                       CompareRoutineFor(pCompareRoutine), accessType, &poolUser);
    if (IsEnd(st)) {
      DropContext(soi, ref);
      scan->hEnumObject = nullptr;
      continue;
    }
    return FinishLookup(soi, ref, st, poolUser, accessType, ppUserData);
  }
}

KSSTATUS Setup(SCObjectInfo *soi, const GUID *pComponentId, UINT32 objectSize,
               UINT32 objectsPerBlock, UINT32 accessLevel, UINT32 hashSize,
               PFN_OBJECT_ROUTINE pDeleteRoutine, PFN_SC_CLEANUP pSCCleanupRoutine,
               UINT32 permBlocks) {
  const UINT32 level = accessLevel & ~OM_DEFERRED_DELETE_BITS;
  // The record size with its header must fit the pools' 32-bit size; a
  // wrapped sum would give records too small for the caller's data.
  if (pComponentId == nullptr || (level != 0 && level != 2 && level != 3) ||
      objectsPerBlock > 255 || UINT64{objectSize} + SCOM_HEADER_SIZE > 0xFFFFFFFFu) {
    return OM_STATUS(KSSTATUS_INVALID_PARAMETER);
  }
  const GUID *iid = (level & 2) != 0 ? &IID_IContextAttribute_1 : &IID_IPassiveContextAttribute_1;
  ISA *isa = nullptr;
  KSSTATUS st = OrvikCreateInstance(&CLSID_SecurityAttributeManager, nullptr, iid,
                                    reinterpret_cast<void **>(&isa));
  if (st != 0) {
    return st;
  }
  HANDLE hAttribute = nullptr;
  st = isa->lpVtbl->SARegisterAttribute(isa, pComponentId, sizeof(SecurityAttribute),
                                        pSCCleanupRoutine, AttributeRelease, &hAttribute);
  if (KsStatusFailed(st)) {
    isa->lpVtbl->Release(isa);
    return st;
  }
  soi->pISA = isa;
  soi->hAttribute = hAttribute;
  soi->objectSize = objectSize + SCOM_HEADER_SIZE;
  soi->objectsPerBlock = static_cast<UINT16>(objectsPerBlock);
  soi->accessLevel = accessLevel;
  soi->hashSize = hashSize;
  soi->permBlocks = permBlocks;
  soi->pfDelete = pDeleteRoutine;
  return 0;
}

template <class This_t> SCObjectInfo *Info(This_t *This) {
  return reinterpret_cast<SCObjectInfo *>(This);
}

// The slots that ISCOM and ISCOM_2 share, forwarding to the operations.
template <class This_t> struct Slots {
  static KSSTATUS QueryInterface(This_t *This, const GUID *pIId, void **ppInterface) {
    return SCObjectQueryInterface(Info(This), pIId, ppInterface);
  }
  static UINT32 AddRef(This_t *This) { return SCObjectAddRef(Info(This)); }
  static UINT32 Release(This_t *This) { return SCObjectRelease(Info(This)); }
  static KSSTATUS Initialize(This_t *This, const GUID *pComponentId, UINT32 objectSize,
                             UINT32 objectsPerBlock, UINT32 accessLevel, UINT32 hashSize,
                             PFN_OBJECT_ROUTINE pDeleteRoutine,
                             PFN_OBJECT_ROUTINE pDeallocateRoutine,
                             PFN_SC_CLEANUP pSCCleanupRoutine, UINT32 permBlocks) {
    return SCObjectInitialize(Info(This), pComponentId, objectSize, objectsPerBlock, accessLevel,
                              hashSize, pDeleteRoutine, pDeallocateRoutine, pSCCleanupRoutine,
                              permBlocks);
  }
  static KSSTATUS CreateObject(This_t *This, SCHANDLE hSC, PVOID pInitData,
                               PFN_OBJECT_INIT pInitRoutine, PVOID pCompareData,
                               PFN_OBJECT_COMPARE pCompareRoutine, UINT32 CompareIndex,
                               UINT32 createAccess, UINT32 openAccess, PVOID *ppUserData,
                               PUINT32 pOpenedMode) {
    return SCObjectCreate(Info(This), hSC, pInitData, pInitRoutine, pCompareData, pCompareRoutine,
                          CompareIndex, createAccess, openAccess, ppUserData, pOpenedMode);
  }
  static KSSTATUS DeleteObject(This_t *This, PVOID pUserData, UINT32 accessType) {
    return SCObjectDelete(Info(This), pUserData, accessType);
  }
  static KSSTATUS ReferenceObjectByHandle(This_t *This, SCHANDLE hSC, HANDLE handle,
                                          UINT32 accessType, PVOID *ppUserData) {
    return SCObjectReferenceByHandle(Info(This), hSC, handle, accessType, ppUserData);
  }
  static KSSTATUS DereferenceObject(This_t *This, PVOID pUserData, UINT32 accessType) {
    return SCObjectDereference(Info(This), pUserData, accessType);
  }
  static KSSTATUS GetObjectHandle(This_t *This, PVOID pUserData, HANDLE *phandle) {
    return SCObjectGetHandle(Info(This), pUserData, phandle);
  }
  static KSSTATUS FindObject(This_t *This, SCHANDLE hSC, PVOID pCompareData,
                             PFN_OBJECT_COMPARE pCompareRoutine, UINT32 CompareIndex,
                             UINT32 accessType, PVOID *ppUserData) {
    return SCObjectFind(Info(This), hSC, pCompareData, pCompareRoutine, CompareIndex, accessType,
                        ppUserData);
  }
  static KSSTATUS AcquireObject(This_t *This, PVOID pUserData, UINT32 accessType) {
    return SCObjectAcquireAccess(Info(This), pUserData, accessType);
  }
  static KSSTATUS ReleaseObject(This_t *This, PVOID pUserData) {
    return SCObjectReleaseAccess(Info(This), pUserData);
  }
  static KSSTATUS IncrementReference(This_t *This, PVOID pUserData) {
    return SCObjectIncrement(Info(This), pUserData);
  }
  static KSSTATUS DecrementReference(This_t *This, PVOID pUserData) {
    return SCObjectDecrement(Info(This), pUserData);
  }
  static KSSTATUS GetObjectSecurityContext(This_t *This, PVOID pUserData, SCHANDLE *phSC) {
    return SCObjectGetSCHandle(Info(This), pUserData, phSC);
  }
};

using S1 = Slots<ISCOM>;
using S2 = Slots<ISCOM_2>;

KSSTATUS EnumerateObjects1(ISCOM *This, SCHANDLE hSC, HANDLE *pscanHandle, PVOID pCompareData,
                           PFN_OBJECT_COMPARE pCompareRoutine, UINT32 accessType,
                           PVOID *ppUserData) {
  return SCObjectEnumerate(Info(This), hSC, pscanHandle, pCompareData, pCompareRoutine, accessType,
                           ppUserData);
}
KSSTATUS AllocateObject1(ISCOM *This, PVOID *ppUserData) {
  return SCObjectAllocate(Info(This), ppUserData);
}
KSSTATUS DeallocateObject1(ISCOM *This, PVOID pUserData, UINT32 accessType) {
  return SCObjectDeallocate(Info(This), pUserData, accessType);
}
KSSTATUS OpenObject1(ISCOM *This, SCHANDLE hSC, PVOID pInitData, PFN_OBJECT_INIT pInitRoutine,
                     PVOID pCompareData, PFN_OBJECT_COMPARE pCompareRoutine, UINT32 CompareIndex,
                     UINT32 allocAccess, UINT32 openAccess, PVOID *ppUserData,
                     PUINT32 pOpenedMode) {
  return SCObjectOpen(Info(This), hSC, pInitData, pInitRoutine, pCompareData, pCompareRoutine,
                      CompareIndex, allocAccess, openAccess, ppUserData, pOpenedMode);
}
KSSTATUS GetObjectStats1(ISCOM *This, PUINT32 pObjectsAllocated, PUINT32 pObjectsInUse,
                         PUINT32 pObjectsPreallocated) {
  return SCObjectGetStats(Info(This), pObjectsAllocated, pObjectsInUse, pObjectsPreallocated);
}
KSSTATUS EnumerateObjects2(ISCOM_2 *This, SCHANDLE hSC, ScanData *pScanData, PVOID pCompareData,
                           PFN_OBJECT_COMPARE pCompareRoutine, UINT32 accessType,
                           PVOID *ppUserData) {
  return SCObjectEnumerate2(Info(This), hSC, pScanData, pCompareData, pCompareRoutine, accessType,
                            ppUserData);
}
KSSTATUS GetObjectStats2(ISCOM_2 *This, SCHANDLE hSC, PUINT32 pObjectsAllocated,
                         PUINT32 pObjectsInUse, PUINT32 pObjectsPreallocated) {
  return SCObjectGetStats2(Info(This), hSC, pObjectsAllocated, pObjectsInUse, pObjectsPreallocated);
}

} // namespace

const ISCOMVtbl vtSCObject = {
    S1::QueryInterface,
    S1::AddRef,
    S1::Release,
    S1::Initialize,
    S1::CreateObject,
    S1::DeleteObject,
    S1::ReferenceObjectByHandle,
    S1::DereferenceObject,
    EnumerateObjects1,
    S1::GetObjectHandle,
    S1::FindObject,
    S1::AcquireObject,
    S1::ReleaseObject,
    S1::IncrementReference,
    S1::DecrementReference,
    S1::GetObjectSecurityContext,
    AllocateObject1,
    DeallocateObject1,
    OpenObject1,
    GetObjectStats1,
};

const ISCOM_2Vtbl vtSCObject_2 = {
    S2::QueryInterface,
    S2::AddRef,
    S2::Release,
    S2::Initialize,
    S2::CreateObject,
    S2::DeleteObject,
    S2::ReferenceObjectByHandle,
    S2::DereferenceObject,
    EnumerateObjects2,
    S2::GetObjectHandle,
    S2::FindObject,
    S2::AcquireObject,
    S2::ReleaseObject,
    S2::IncrementReference,
    S2::DecrementReference,
    S2::GetObjectSecurityContext,
    GetObjectStats2,
};

// ---- instance --------------------------------------------------------------------

KSSTATUS SCObjectNewInstance(const GUID *pIId, void **ppInterface) {
  auto *soi = static_cast<SCObjectInfo *>(KsoAllocPagedMemory(pIKstl, sizeof(SCObjectInfo)));
  if (soi == nullptr) {
    return OM_STATUS(KSSTATUS_INSUFFICIENT_RESOURCES);
  }
  std::memset(static_cast<void *>(soi), 0, sizeof *soi);
  KSSTATUS st = SCObjectQueryInterface(soi, pIId, ppInterface);
  if (st != 0) {
    KsoFreeMemory(pIKstl, soi);
  }
  return st;
}

KSSTATUS SCObjectQueryInterface(SCObjectInfo *soi, const GUID *pIId, void **ppInterface) {
  if (soi == nullptr || ppInterface == nullptr) {
    return OM_STATUS(KSSTATUS_INVALID_PARAMETER);
  }
  // One instance serves one of the two tables at a time: the last asked for.
  if (KsIsEqualGuid(pIId, &IID_ISCObjectManager_1)) {
    soi->lpVtbl = &vtSCObject;
  } else if (KsIsEqualGuid(pIId, &IID_ISCObjectManager_2)) {
    soi->lpVtbl = &vtSCObject_2;
  } else if (!KsIsEqualGuid(pIId, &IID_IUnknown)) {
    *ppInterface = nullptr;
    return OM_STATUS(2);
  }
  SCObjectAddRef(soi);
  *ppInterface = soi;
  return 0;
}

UINT32 SCObjectAddRef(SCObjectInfo *soi) {
  return __atomic_add_fetch(&soi->cReference, 1, __ATOMIC_ACQ_REL);
}

UINT32 SCObjectRelease(SCObjectInfo *soi) {
  UINT32 count = __atomic_sub_fetch(&soi->cReference, 1, __ATOMIC_ACQ_REL);
  if (count > 0) {
    return count;
  }
  // Never initialised (or its Initialize failed): no manager to tell.
  if (soi->pISA != nullptr) {
    soi->pISA->lpVtbl->SADeregisterAttribute(soi->pISA, soi->hAttribute);
    soi->pISA->lpVtbl->Release(soi->pISA);
  }
  KsoFreeMemory(pIKstl, soi);
  return 0;
}

KSSTATUS SCObjectInitialize(SCObjectInfo *soi, const GUID *pComponentId, UINT32 objectSize,
                            UINT32 objectsPerBlock, UINT32 accessLevel, UINT32 hashSize,
                            PFN_OBJECT_ROUTINE pDeleteRoutine, PFN_OBJECT_ROUTINE,
                            PFN_SC_CLEANUP pSCCleanupRoutine, UINT32 permBlocks) {
  if (soi == nullptr) {
    return OM_STATUS(KSSTATUS_INVALID_PARAMETER);
  }
  // A second manager and registration would replace the first, whose
  // contexts' pools could then never be reached or released.
  UINT32 expected = SCOM_STATE_UNSET;
  if (!__atomic_compare_exchange_n(&soi->state, &expected, SCOM_STATE_INITIALISING, false,
                                   __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    return OM_STATUS(KSSTATUS_BAD_BLOCK);
  }
  KSSTATUS st = Setup(soi, pComponentId, objectSize, objectsPerBlock, accessLevel, hashSize,
                      pDeleteRoutine, pSCCleanupRoutine, permBlocks);
  // A refused or failed call leaves the instance as it found it, ready for
  // a corrected one.
  __atomic_store_n(&soi->state, st == 0 ? SCOM_STATE_READY : SCOM_STATE_UNSET, __ATOMIC_RELEASE);
  return st;
}

// ---- operations that reach a context -----------------------------------------------

KSSTATUS SCObjectCreate(SCObjectInfo *soi, SCHANDLE hSC, PVOID pInitData,
                        PFN_OBJECT_INIT pInitRoutine, PVOID pCompareData,
                        PFN_OBJECT_COMPARE pCompareRoutine, UINT32 CompareIndex,
                        UINT32 createAccess, UINT32 openAccess, PVOID *ppUserData,
                        PUINT32 pOpenedMode) {
  if (ppUserData != nullptr) {
    *ppUserData = nullptr;
  }
  if (!Usable(soi) || ppUserData == nullptr || !ValidAccess(createAccess) ||
      !ValidAccess(openAccess) || IsAllContexts(hSC)) {
    return OM_STATUS(KSSTATUS_INVALID_PARAMETER);
  }
  ContextRef ref;
  KSSTATUS st = ReferenceContext(soi, hSC, &ref);
  if (KsStatusFailed(st)) {
    if (!IsNoAttribute(st)) {
      return st;
    }
    st = NewContextPool(soi, hSC, &ref);
    if (st != 0) {
      return st;
    }
  }
  HandleInitShim init{pInitData, pInitRoutine, hSC, soi};
  HandleCompareShim compare{pCompareData, pCompareRoutine};
  IOM *pool = ref.Pool();
  PVOID poolUser = nullptr;
  UINT32 mode = 0;
  st = pool->lpVtbl->CreateObject(pool, &init, InitShim, &compare,
                                  CompareRoutineFor(pCompareRoutine), CompareIndex, createAccess,
                                  openAccess, &poolUser, &mode);
  if (st != 0) {
    DropContext(soi, ref);
    return st;
  }
  DropKeeping(soi, ref, pool, poolUser, mode == KSO_OBJECT_CREATED ? createAccess : openAccess);
  if (pOpenedMode != nullptr) {
    *pOpenedMode = mode;
  }
  *ppUserData = CallerPointer(poolUser);
  return 0;
}

KSSTATUS SCObjectReferenceByHandle(SCObjectInfo *soi, SCHANDLE hSC, HANDLE handle,
                                   UINT32 accessType, PVOID *ppUserData) {
  if (ppUserData != nullptr) {
    *ppUserData = nullptr;
  }
  if (!Usable(soi) || ppUserData == nullptr || !ValidAccess(accessType)) {
    return OM_STATUS(KSSTATUS_INVALID_PARAMETER);
  }
  ContextRef ref;
  KSSTATUS st = ReferenceContext(soi, hSC, &ref);
  if (KsStatusFailed(st)) {
    return st;
  }
  PVOID poolUser = nullptr;
  IOM *pool = ref.Pool();
  st = pool->lpVtbl->ReferenceObjectByHandle(pool, handle, accessType, &poolUser);
  return FinishLookup(soi, ref, st, poolUser, accessType, ppUserData);
}

KSSTATUS SCObjectFind(SCObjectInfo *soi, SCHANDLE hSC, PVOID pCompareData,
                      PFN_OBJECT_COMPARE pCompareRoutine, UINT32 CompareIndex, UINT32 accessType,
                      PVOID *ppUserData) {
  if (ppUserData != nullptr) {
    *ppUserData = nullptr;
  }
  if (!Usable(soi) || ppUserData == nullptr || !ValidAccess(accessType)) {
    return OM_STATUS(KSSTATUS_INVALID_PARAMETER);
  }
  ContextRef ref;
  if (KsStatusFailed(ReferenceContext(soi, hSC, &ref))) {
    // A context without records is a miss, not a failure.
    return KSSTATUS_OM_NO_MORE_WORD;
  }
  HandleCompareShim compare{pCompareData, pCompareRoutine};
  PVOID poolUser = nullptr;
  IOM *pool = ref.Pool();
  KSSTATUS st = pool->lpVtbl->FindObject(pool, &compare, CompareRoutineFor(pCompareRoutine),
                                         CompareIndex, accessType, &poolUser);
  return FinishLookup(soi, ref, st, poolUser, accessType, ppUserData);
}

KSSTATUS SCObjectEnumerate(SCObjectInfo *soi, SCHANDLE hSC, HANDLE *pscanHandle, PVOID pCompareData,
                           PFN_OBJECT_COMPARE pCompareRoutine, UINT32 accessType,
                           PVOID *ppUserData) {
  if (ppUserData != nullptr) {
    *ppUserData = nullptr;
  }
  if (!Usable(soi) || pscanHandle == nullptr || ppUserData == nullptr || !ValidAccess(accessType)) {
    return OM_STATUS(KSSTATUS_INVALID_PARAMETER);
  }
  return EnumerateContext(soi, hSC, pscanHandle, pCompareData, pCompareRoutine, accessType,
                          ppUserData);
}

KSSTATUS SCObjectEnumerate2(SCObjectInfo *soi, SCHANDLE hSC, ScanData *pScanData,
                            PVOID pCompareData, PFN_OBJECT_COMPARE pCompareRoutine,
                            UINT32 accessType, PVOID *ppUserData) {
  if (ppUserData != nullptr) {
    *ppUserData = nullptr;
  }
  if (!Usable(soi) || pScanData == nullptr || ppUserData == nullptr || !ValidAccess(accessType)) {
    return OM_STATUS(KSSTATUS_INVALID_PARAMETER);
  }
  if (IsAllContexts(hSC)) {
    return EnumerateAllContexts(soi, pScanData, pCompareData, pCompareRoutine, accessType,
                                ppUserData);
  }
  return EnumerateContext(soi, hSC, &pScanData->hEnumObject, pCompareData, pCompareRoutine,
                          accessType, ppUserData);
}

KSSTATUS SCObjectGetStats2(SCObjectInfo *soi, SCHANDLE hSC, PUINT32 pObjectsAllocated,
                           PUINT32 pObjectsInUse, PUINT32 pObjectsPreallocated) {
  if (!Usable(soi)) {
    return OM_STATUS(KSSTATUS_INVALID_PARAMETER);
  }
  for (PUINT32 out : {pObjectsAllocated, pObjectsInUse, pObjectsPreallocated}) {
    if (out != nullptr) {
      *out = 0;
    }
  }
  ContextRef ref;
  KSSTATUS st = ReferenceContext(soi, hSC, &ref);
  if (KsStatusFailed(st)) {
    // A context without a pool has nothing in it.
    return IsNoAttribute(st) ? 0 : st;
  }
  IOM *pool = ref.Pool();
  st = pool->lpVtbl->GetObjectStats(pool, pObjectsAllocated, pObjectsInUse, pObjectsPreallocated);
  DropContext(soi, ref);
  return st;
}

// ---- operations on a record, passed to its pool -------------------------------------

KSSTATUS SCObjectDelete(SCObjectInfo *soi, PVOID pUserData, UINT32 accessType) {
  PVOID poolUser = nullptr;
  IOM *pool = RecordPool(soi, pUserData, &poolUser);
  return pool == nullptr ? OM_STATUS(KSSTATUS_INVALID_PARAMETER)
                         : pool->lpVtbl->DeleteObject(pool, poolUser, accessType);
}

KSSTATUS SCObjectDereference(SCObjectInfo *soi, PVOID pUserData, UINT32 accessType) {
  PVOID poolUser = nullptr;
  IOM *pool = RecordPool(soi, pUserData, &poolUser);
  return pool == nullptr ? OM_STATUS(KSSTATUS_INVALID_PARAMETER)
                         : pool->lpVtbl->DereferenceObject(pool, poolUser, accessType);
}

KSSTATUS SCObjectGetHandle(SCObjectInfo *soi, PVOID pUserData, HANDLE *phandle) {
  PVOID poolUser = nullptr;
  IOM *pool = RecordPool(soi, pUserData, &poolUser);
  return pool == nullptr ? OM_STATUS(KSSTATUS_INVALID_PARAMETER)
                         : pool->lpVtbl->GetObjectHandle(pool, poolUser, phandle);
}

KSSTATUS SCObjectAcquireAccess(SCObjectInfo *soi, PVOID pUserData, UINT32 accessType) {
  PVOID poolUser = nullptr;
  IOM *pool = RecordPool(soi, pUserData, &poolUser);
  return pool == nullptr ? OM_STATUS(KSSTATUS_INVALID_PARAMETER)
                         : pool->lpVtbl->AcquireObject(pool, poolUser, accessType);
}

KSSTATUS SCObjectReleaseAccess(SCObjectInfo *soi, PVOID pUserData) {
  PVOID poolUser = nullptr;
  IOM *pool = RecordPool(soi, pUserData, &poolUser);
  return pool == nullptr ? OM_STATUS(KSSTATUS_INVALID_PARAMETER)
                         : pool->lpVtbl->ReleaseObject(pool, poolUser);
}

KSSTATUS SCObjectIncrement(SCObjectInfo *soi, PVOID pUserData) {
  PVOID poolUser = nullptr;
  IOM *pool = RecordPool(soi, pUserData, &poolUser);
  return pool == nullptr ? OM_STATUS(KSSTATUS_INVALID_PARAMETER)
                         : pool->lpVtbl->IncrementReference(pool, poolUser);
}

KSSTATUS SCObjectDecrement(SCObjectInfo *soi, PVOID pUserData) {
  PVOID poolUser = nullptr;
  IOM *pool = RecordPool(soi, pUserData, &poolUser);
  return pool == nullptr ? OM_STATUS(KSSTATUS_INVALID_PARAMETER)
                         : pool->lpVtbl->DecrementReference(pool, poolUser);
}

KSSTATUS SCObjectGetSCHandle(SCObjectInfo *soi, PVOID pUserData, SCHANDLE *phSC) {
  if (!Usable(soi) || pUserData == nullptr || phSC == nullptr) {
    return OM_STATUS(KSSTATUS_INVALID_PARAMETER);
  }
  *phSC = HeaderOf(PoolPointer(pUserData))->hSecurityContext;
  return 0;
}

// ---- operations the secure manager does not offer -----------------------------------

KSSTATUS SCObjectAllocate(SCObjectInfo *, PVOID *ppUserData) {
  if (ppUserData != nullptr) {
    *ppUserData = nullptr;
  }
  return OM_STATUS(kNotOffered);
}

KSSTATUS SCObjectDeallocate(SCObjectInfo *, PVOID, UINT32) {
  return OM_STATUS(kNotOffered);
}

KSSTATUS SCObjectOpen(SCObjectInfo *, SCHANDLE, PVOID, PFN_OBJECT_INIT, PVOID, PFN_OBJECT_COMPARE,
                      UINT32, UINT32, UINT32, PVOID *ppUserData, PUINT32) {
  if (ppUserData != nullptr) {
    *ppUserData = nullptr;
  }
  return OM_STATUS(kNotOffered);
}

KSSTATUS SCObjectGetStats(SCObjectInfo *, PUINT32, PUINT32, PUINT32) {
  return OM_STATUS(kNoStatsWithoutContext);
}
