// The object manager of kstl (class CLSID_ObjectManagerDataStore, interfaces
// IOM and IOM_2): pools of fixed-size records with 32-bit handles, reference
// counts, per-record locks and hash lists searched by callers' routines.
//
// Memory: a pool instance, its hash-list heads and its blocks are tracked
// paged memory of kstl's own IKstl (pIKstl); its pool lock and its record
// locks are kstl's own lock objects, counted on that instance as well.
//
// Layout of a pool: blocks (_BlockHeader) of 1 to 255 records, kept sorted
// by block id on `blockList`; each record is a 56-byte header (_Object)
// followed by the caller's user data. The handle of a record is the 32-bit
// word at `handleId`: block id (bits 0-15), instance byte (16-23) and the
// 1-based index in the block (24-31).
//
// Threading: every operation may be called from any thread. Lock order: the
// pool lock, then a record's lock. A record's lock is taken with the pool
// lock released, except by delete and deallocate, which release the caller's
// record lock first and then take the pool lock and the record lock.
// Compare routines run under the pool lock and init routines under the
// exclusive pool lock: they must not call into the same pool (a level-0 or
// level-2 pool deadlocks). Delete and deallocate routines run without the
// pool lock and may.
#pragma once

#include "kstl_internal.h"

// The pool lock and every record lock: a lock object of the pool's access
// level, and the spin state that a spin-lock acquire hands to its release.
typedef struct _ProtectToken {
  HANDLE handle;
  KSSPIN_STATE spinState;
} ProtectToken;

struct _BlockHeader;

// Record header; the caller's user data start right after it.
typedef struct _Object {
  LIST_ENTRY objectLink; // free list, hash list, allocatedList or objDeleteList
  UINT16 handleId;       // block id
  UCHAR handleInstance;  // raised on every free of the slot
  UCHAR handleIndex;     // 1-based position in the block
  struct _BlockHeader *blockStart;
  ProtectToken protect; // the record's own lock
  UINT8 flags;          // OM_OBJ_*; atomic
  UINT32 instanceCount; // reference count; atomic
} Object;

// Pool instance. `lpVtbl` first: the instance is its own interface.
typedef struct _ObjectInfo {
  const void *lpVtbl; // IOMVtbl or IOM_2Vtbl, the last one asked for
  UINT32 cReference;  // atomic
  IKstl *pIKstl;
  UINT32 objectSize; // the caller's record size + 56
  UINT32 objectsPerBlock;
  POOL_TYPE poolType;
  UINT32 accessLevel; // 0, 2 or 3
  UINT32 hashSize;
  PFN_OBJECT_ROUTINE pfDelete;
  PFN_OBJECT_ROUTINE pfDeallocate;
  PFN_OBJECT_ROUTINE pfDebug; // kept, never called
  PVOID Hash;                 // unused routine slots
  PVOID Initialize;
  PVOID Compare;
  LIST_ENTRY blockList; // sorted by block id
  PLIST_ENTRY pHashListArray;
  LIST_ENTRY allocatedList; // pre-allocated records
  UINT32 flags;             // OM_POOL_*; atomic
  UINT32 statsAllocated;    // record slots in all blocks
  UINT32 statsInUse;        // live records on hash lists
  UINT32 statsPreallocated; // records on allocatedList
  ProtectToken protect;     // the pool lock
  BOOLEAN objDeleteActive;  // a deletion thread runs
  LIST_ENTRY objDeleteList; // records whose routine waits for that thread
  HANDLE objDeleteWorkHandle;
} ObjectInfo;

// Block header; `objectsPerBlock` records of `objectSize` bytes follow it.
typedef struct _BlockHeader {
  LIST_ENTRY blockLink; // on blockList
  LIST_ENTRY freeList;  // free records, in the order they were freed
  UINT16 freeObjectCount;
  UINT16 blockId; // 1 to 65535, unique in the pool
  ObjectInfo *oi;
} BlockHeader;

static_assert(sizeof(ProtectToken) == 16);
static_assert(sizeof(Object) == 56);
static_assert(offsetof(Object, objectLink) == 0);
static_assert(offsetof(Object, handleId) == 16);
static_assert(offsetof(Object, handleInstance) == 18);
static_assert(offsetof(Object, handleIndex) == 19);
static_assert(offsetof(Object, blockStart) == 24);
static_assert(offsetof(Object, protect) == 32);
static_assert(offsetof(Object, flags) == 48);
static_assert(offsetof(Object, instanceCount) == 52);
static_assert(sizeof(BlockHeader) == 48);

// Record flags.
enum : UINT8 {
  OM_OBJ_LIVE = 0x01,         // created, opened or pre-allocated
  OM_OBJ_FREE = 0x02,         // on its block's free list
  OM_OBJ_DELETED = 0x04,      //
  OM_OBJ_PREALLOCATED = 0x08, // on allocatedList, not on a hash list
  OM_OBJ_DEALLOCATED = 0x10,  //
  OM_OBJ_READY = 0x40,        // its first opener completed the create
  OM_OBJ_PERMANENT = 0x80,    // in a permanent block
};

// Pool flags.
enum : UINT32 {
  OM_POOL_INITIALIZED = 0x1,
  OM_POOL_RELEASING = 0x2,
  OM_POOL_DEFERRED_DELETE = 0x4,
  OM_POOL_DEALLOCATED = 0x80000000,
};

inline constexpr UINT32 OM_OBJECT_HEADER_SIZE = sizeof(Object);
inline constexpr UINT32 OM_BLOCK_HEADER_SIZE = sizeof(BlockHeader);
// Bits 28-31 of Initialize's access level ask for deferred deletion.
inline constexpr UINT32 OM_DEFERRED_DELETE_BITS = 0xF0000000;

extern const IOMVtbl vtObject;
extern const IOM_2Vtbl vtObject_2;

// The record header of a caller's user-data pointer, and back.
inline Object *OmObjectOf(PVOID pUserData) {
  return reinterpret_cast<Object *>(static_cast<char *>(pUserData) - OM_OBJECT_HEADER_SIZE);
}
inline PVOID OmUserDataOf(Object *obj) {
  return reinterpret_cast<char *>(obj) + OM_OBJECT_HEADER_SIZE;
}
// The pool of a record, through its block.
inline ObjectInfo *OmPoolOf(PVOID pUserData) {
  return OmObjectOf(pUserData)->blockStart->oi;
}

// The mask of IOM_2 handles: the low 32 bits of kstl's own IKstl address.
UINT32 OmPoolMask(const ObjectInfo *oi);

// Test seam: when set, ObjectCreate calls it with the record's user data
// after the record went onto its hash list and before the creator takes the
// record's lock.
extern void (*g_KstlObjectCreateSeam)(PVOID pUserData);

// The operations, on the pool instance. Statuses have facility 2042; see
// the slots of IOM in ks_platform.h.
KSSTATUS ObjectQueryInterface(ObjectInfo *oi, const GUID *pIId, void **ppInterface);
UINT32 ObjectAddRef(ObjectInfo *oi);
UINT32 ObjectRelease(ObjectInfo *oi);
KSSTATUS ObjectInitialize(ObjectInfo *oi, UINT32 objectSize, UINT32 objectsPerBlock,
                          UINT32 accessLevel, UINT32 hashSize, PFN_OBJECT_ROUTINE pfDelete,
                          PFN_OBJECT_ROUTINE pfDeallocate, PFN_OBJECT_ROUTINE pfDebug,
                          UINT32 permBlocks);
KSSTATUS ObjectCreate(ObjectInfo *oi, PVOID pInitData, PFN_OBJECT_INIT pInitRoutine,
                      PVOID pCompareData, PFN_OBJECT_COMPARE pCompareRoutine, UINT32 CompareIndex,
                      UINT32 createAccess, UINT32 openAccess, PVOID *ppUserData,
                      PUINT32 pOpenedMode);
KSSTATUS ObjectOpen(ObjectInfo *oi, PVOID pInitData, PFN_OBJECT_INIT pInitRoutine,
                    PVOID pCompareData, PFN_OBJECT_COMPARE pCompareRoutine, UINT32 CompareIndex,
                    UINT32 allocAccess, UINT32 openAccess, PVOID *ppUserData, PUINT32 pOpenedMode);
KSSTATUS ObjectAllocate(ObjectInfo *oi, PVOID *ppUserData);
KSSTATUS ObjectCreateByHandle(ObjectInfo *oi, HANDLE handle, PVOID pInitData,
                              PFN_OBJECT_INIT pInitRoutine, UINT32 createAccess, UINT32 openAccess,
                              PVOID *ppUserData, PUINT32 pOpenedMode);
KSSTATUS ObjectReferenceByHandle(ObjectInfo *oi, HANDLE handle, UINT32 accessType,
                                 PVOID *ppUserData);
KSSTATUS ObjectReferenceByHandle2(ObjectInfo *oi, HANDLE handle, UINT32 accessType,
                                  PVOID *ppUserData);
KSSTATUS ObjectFind(ObjectInfo *oi, PVOID pCompareData, PFN_OBJECT_COMPARE pCompareRoutine,
                    UINT32 CompareIndex, UINT32 accessType, PVOID *ppUserData);
KSSTATUS ObjectEnumerate(ObjectInfo *oi, HANDLE *pscanHandle, PVOID pCompareData,
                         PFN_OBJECT_COMPARE pCompareRoutine, UINT32 accessType, PVOID *ppUserData);
KSSTATUS ObjectGetHandle(ObjectInfo *oi, PVOID pUserData, HANDLE *pHandle);
KSSTATUS ObjectGetHandle2(ObjectInfo *oi, PVOID pUserData, HANDLE *pHandle);
KSSTATUS ObjectAcquireAccess(ObjectInfo *oi, PVOID pUserData, UINT32 accessType);
KSSTATUS ObjectReleaseAccess(ObjectInfo *oi, PVOID pUserData);
KSSTATUS ObjectIncrement(ObjectInfo *oi, PVOID pUserData);
KSSTATUS ObjectGetStats(ObjectInfo *oi, PUINT32 pObjectsAllocated, PUINT32 pObjectsInUse,
                        PUINT32 pObjectsPreallocated);
// Lifetime: deletion, deallocation, dereference and the pool's release.
KSSTATUS ObjectDelete(ObjectInfo *oi, PVOID pUserData, UINT32 accessType);
KSSTATUS ObjectDeallocate(ObjectInfo *oi, PVOID pUserData, UINT32 accessType);
KSSTATUS ObjectDereference(ObjectInfo *oi, PVOID pUserData, UINT32 accessType);
KSSTATUS ObjectDecrement(ObjectInfo *oi, PVOID pUserData);

// ---- shared by the object-manager units -------------------------------------

// A facility-2042 failure with the caller's position.
#define OM_STATUS(code)                                                                            \
  KsStatusBuild_log(3, KS_FACILITY_OBJECT_MANAGER, (code), __FILE__, __LINE__, __func__)

inline UINT8 OmFlags(const Object *obj) {
  return __atomic_load_n(&obj->flags, __ATOMIC_ACQUIRE);
}
inline void OmSetFlags(Object *obj, UINT8 flags) {
  __atomic_store_n(&obj->flags, flags, __ATOMIC_RELEASE);
}
inline void OmOrFlags(Object *obj, UINT8 bits) {
  __atomic_or_fetch(&obj->flags, bits, __ATOMIC_ACQ_REL);
}
inline UINT32 OmPoolFlags(const ObjectInfo *oi) {
  return __atomic_load_n(&oi->flags, __ATOMIC_ACQUIRE);
}
inline void OmOrPoolFlags(ObjectInfo *oi, UINT32 bits) {
  __atomic_or_fetch(&oi->flags, bits, __ATOMIC_ACQ_REL);
}
inline bool OmInitialized(const ObjectInfo *oi) {
  return oi != nullptr && (OmPoolFlags(oi) & OM_POOL_INITIALIZED) != 0;
}

// Lock objects of the pool's level. Acquire takes access type 1 (exclusive)
// or 2 (shared) and nothing for 0; shared is the same lock as exclusive at
// levels 2 and 3.
KSSTATUS OmLockCreate(ObjectInfo *oi, ProtectToken *token);
void OmLockDestroy(ObjectInfo *oi, ProtectToken *token);
void OmLockAcquire(ObjectInfo *oi, ProtectToken *token, UINT32 accessType);
void OmLockRelease(ObjectInfo *oi, ProtectToken *token);

// Frees a record whose last reference is gone. Entered with the pool lock
// held exclusively; returns with it held, except when the free ended the
// pool (result true): then the pool, its lock included, no longer exists.
// `fromThreadOrRelease` runs the record's routine at once even in a pool
// with deferred deletion.
bool OmFreeRecord(ObjectInfo *oi, Object *obj, bool fromThreadOrRelease);
// Drops one reference under the exclusive pool lock and frees the record
// when none is left and it is deleted or deallocated. Same result as above.
bool OmDropReference(ObjectInfo *oi, Object *obj);
// Returns the hash heads, the pool lock (held by the caller, if it exists)
// and the instance to kstl's memory.
void OmPoolDeallocate(ObjectInfo *oi);
