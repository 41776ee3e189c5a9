// The secure object manager of kstl (class CLSID_ObjectManagerDataStore,
// interfaces ISCOM and ISCOM_2): records kept per security context. Every
// context gets its own object pool (kso_objmgr.h), made at the first
// CreateObject in that context and attached to the context as an attribute
// of an outside security-attribute manager (ISA, class
// CLSID_SecurityAttributeManager). The manager releases the pool when the
// context ends; Release of the instance deregisters the attribute, which
// ends it in every context.
//
// Memory: the instance, and every context's pool with its blocks and locks,
// are tracked paged memory and lock objects of kstl's own IKstl (pIKstl).
//
// Records: each pool record starts with a 24-byte _SCHeader (the record's
// context and the instance's delete routine), followed by the caller's data;
// the caller's pointer is the pool record's user data + 24. Handles are
// those of the context's own pool, so one value names different records in
// different contexts: every call that takes a handle also takes the context.
// The operations that take only a record (delete, dereference, handle,
// access, references) find its pool through the record's block.
//
// Threading: any thread. These calls reach the component manager (the
// attribute manager at Initialize, a new pool at the first create in a
// context) and the attribute manager; none of kstl's locks is held then. A
// record's lock is never held while an attribute reference is dropped, since
// the last drop of an ended context releases its pool, which takes record
// locks: a caller that asked to keep access gets the lock back afterwards,
// and another thread may take the record in between. The pools' rules hold
// for the records (kso_objmgr.h): DecrementReference while holding the
// record's lock deadlocks.
#pragma once

#include "ks_outside.h"
#include "kso_objmgr.h"

// Secure instance. `lpVtbl` first: the instance is its own interface.
typedef struct _SCObjectInfo {
  const void *lpVtbl; // ISCOMVtbl or ISCOM_2Vtbl, the last one asked for
  UINT32 cReference;  // atomic
  ISA *pISA;          // the attribute manager; set only by a successful Initialize
  HANDLE hAttribute;  // this instance's attribute registration
  UINT32 objectSize;  // the caller's record size + 24
  UINT16 objectsPerBlock;
  UINT32 accessLevel; // 0, 2 or 3, with the deferred-deletion bits
  UINT32 hashSize;
  UINT32 permBlocks;
  PFN_OBJECT_ROUTINE pfDelete; // the caller's; copied into every record header
  UINT32 state;                // SCOM_STATE_*; atomic
} SCObjectInfo;

// Initialize runs once: the state moves from unset to initialising, then to
// ready, or back to unset when it fails.
enum : UINT32 {
  SCOM_STATE_UNSET = 0,
  SCOM_STATE_INITIALISING = 1,
  SCOM_STATE_READY = 2,
};

// At the start of each pool record, before the caller's data.
typedef struct _SCHeader {
  SCHANDLE hSecurityContext;   // the record's context
  PFN_OBJECT_ROUTINE pfDelete; // the instance's delete routine, or NULL
} SCHeader;

// The attribute data the manager keeps for each context: the context's pool.
typedef struct _SecurityAttribute {
  IOM *pSAOMI;
} SecurityAttribute;

static_assert(sizeof(SCHeader) == 24);
static_assert(sizeof(SecurityAttribute) == 8);

inline constexpr UINT32 SCOM_HEADER_SIZE = sizeof(SCHeader);

extern const ISCOMVtbl vtSCObject;
extern const ISCOM_2Vtbl vtSCObject_2;

// Makes a secure instance serving `pIId` (IID_ISCObjectManager_1 or _2) for
// the factory. Statuses as the factory's: code 5 without memory.
KSSTATUS SCObjectNewInstance(const GUID *pIId, void **ppInterface);

// The operations, on the secure instance. Statuses have facility 2042; see
// the slots of ISCOM in ks_platform.h.
KSSTATUS SCObjectQueryInterface(SCObjectInfo *soi, const GUID *pIId, void **ppInterface);
UINT32 SCObjectAddRef(SCObjectInfo *soi);
UINT32 SCObjectRelease(SCObjectInfo *soi);
KSSTATUS SCObjectInitialize(SCObjectInfo *soi, const GUID *pComponentId, UINT32 objectSize,
                            UINT32 objectsPerBlock, UINT32 accessLevel, UINT32 hashSize,
                            PFN_OBJECT_ROUTINE pDeleteRoutine,
                            PFN_OBJECT_ROUTINE pDeallocateRoutine, PFN_SC_CLEANUP pSCCleanupRoutine,
                            UINT32 permBlocks);
KSSTATUS SCObjectCreate(SCObjectInfo *soi, SCHANDLE hSC, PVOID pInitData,
                        PFN_OBJECT_INIT pInitRoutine, PVOID pCompareData,
                        PFN_OBJECT_COMPARE pCompareRoutine, UINT32 CompareIndex,
                        UINT32 createAccess, UINT32 openAccess, PVOID *ppUserData,
                        PUINT32 pOpenedMode);
KSSTATUS SCObjectReferenceByHandle(SCObjectInfo *soi, SCHANDLE hSC, HANDLE handle,
                                   UINT32 accessType, PVOID *ppUserData);
KSSTATUS SCObjectFind(SCObjectInfo *soi, SCHANDLE hSC, PVOID pCompareData,
                      PFN_OBJECT_COMPARE pCompareRoutine, UINT32 CompareIndex, UINT32 accessType,
                      PVOID *ppUserData);
KSSTATUS SCObjectEnumerate(SCObjectInfo *soi, SCHANDLE hSC, HANDLE *pscanHandle, PVOID pCompareData,
                           PFN_OBJECT_COMPARE pCompareRoutine, UINT32 accessType,
                           PVOID *ppUserData);
KSSTATUS SCObjectEnumerate2(SCObjectInfo *soi, SCHANDLE hSC, ScanData *pScanData,
                            PVOID pCompareData, PFN_OBJECT_COMPARE pCompareRoutine,
                            UINT32 accessType, PVOID *ppUserData);
KSSTATUS SCObjectDelete(SCObjectInfo *soi, PVOID pUserData, UINT32 accessType);
KSSTATUS SCObjectDereference(SCObjectInfo *soi, PVOID pUserData, UINT32 accessType);
KSSTATUS SCObjectGetHandle(SCObjectInfo *soi, PVOID pUserData, HANDLE *phandle);
KSSTATUS SCObjectAcquireAccess(SCObjectInfo *soi, PVOID pUserData, UINT32 accessType);
KSSTATUS SCObjectReleaseAccess(SCObjectInfo *soi, PVOID pUserData);
KSSTATUS SCObjectIncrement(SCObjectInfo *soi, PVOID pUserData);
KSSTATUS SCObjectDecrement(SCObjectInfo *soi, PVOID pUserData);
KSSTATUS SCObjectGetSCHandle(SCObjectInfo *soi, PVOID pUserData, SCHANDLE *phSC);
KSSTATUS SCObjectAllocate(SCObjectInfo *soi, PVOID *ppUserData);
KSSTATUS SCObjectDeallocate(SCObjectInfo *soi, PVOID pUserData, UINT32 accessType);
KSSTATUS SCObjectOpen(SCObjectInfo *soi, SCHANDLE hSC, PVOID pInitData,
                      PFN_OBJECT_INIT pInitRoutine, PVOID pCompareData,
                      PFN_OBJECT_COMPARE pCompareRoutine, UINT32 CompareIndex, UINT32 allocAccess,
                      UINT32 openAccess, PVOID *ppUserData, PUINT32 pOpenedMode);
KSSTATUS SCObjectGetStats(SCObjectInfo *soi, PUINT32 pObjectsAllocated, PUINT32 pObjectsInUse,
                          PUINT32 pObjectsPreallocated);
KSSTATUS SCObjectGetStats2(SCObjectInfo *soi, SCHANDLE hSC, PUINT32 pObjectsAllocated,
                           PUINT32 pObjectsInUse, PUINT32 pObjectsPreallocated);
