// The object manager: its factory (which also makes the secure instances of
// kso_scom.cpp), its two operation tables, pool set-up, blocks, handles, and
// every operation that creates, finds or references records. The end of
// records and pools is in kso_objlife.cpp.
#include "kso_objmgr.h"

#include "kso_list.h"
#include "kso_memory.h"
#include "kso_scom.h"

#include <cstring>
#include <sched.h>

// When set, CreateOrOpen calls this after it has linked a new record and released the pool lock,
// and before it takes the record's own lock. In that window another thread can find the record,
// lock it first or delete it, so a hook can force those orders to happen.
void (*g_KstlObjectCreateSeam)(PVOID pUserData) = nullptr;

namespace {

// Statuses of the lookup paths go out without the status builder, so that a
// miss is never reported as a failure.
constexpr KSSTATUS kBadHandle = KSSTATUS_OM_BAD_HANDLE_WORD;
constexpr KSSTATUS kNoMore = KSSTATUS_OM_NO_MORE_WORD;
constexpr KSSTATUS kNotFound = KSSTATUS_OM_NOT_FOUND_WORD;

// A record with either mark is refused to callers that look it up by handle, by scan or with a
// lock, yet its memory stays until the last reference is dropped. Marks can appear without the
// pool lock held, because a delete with exclusive access sets them under the record lock alone.
constexpr UINT32 kAnyMark = OM_OBJ_DELETED | OM_OBJ_DEALLOCATED;

// This relies on KSO_OBJECT_SHARED_ACCESS being the highest of the access values; a new value
// above it would be refused everywhere.
bool ValidAccess(UINT32 accessType) {
  return accessType <= KSO_OBJECT_SHARED_ACCESS;
}

// Only the low 32 bits of a HANDLE count, in both directions.
UINT32 Low32(HANDLE handle) {
  // The cast through uintptr_t drops the upper half of a 64-bit handle, which StoreLow32 never
  // writes and which may hold anything.
  return static_cast<UINT32>(reinterpret_cast<uintptr_t>(handle));
}
// Copies four bytes only, so on a 64-bit build the other half of the caller's HANDLE keeps what it
// had. Code that reads a handle back must go through Low32 and not compare the whole HANDLE.
void StoreLow32(HANDLE *out, UINT32 value) {
  std::memcpy(out, &value, sizeof value);
}

// Packs the block id into bits 0 to 15, the instance into bits 16 to 23 and the 1-based index into
// bits 24 to 31. Record 3 of block 2 in its first use gives 0x03010002. As the index is at least
// 1, a valid handle is always above 0xFFFFFF.
UINT32 HandleOf(const Object *obj) {
  return UINT32{obj->handleId} | UINT32{obj->handleInstance} << 16 | UINT32{obj->handleIndex} << 24;
}

// The index is 1-based and is not checked here, so callers must keep it within 1 to
// objectsPerBlock. Index 3 lies two records past the block header; objectSize already includes the
// record header and the rounding done by ObjectInitialize.
Object *RecordAt(ObjectInfo *oi, BlockHeader *block, UINT32 index) {
  return reinterpret_cast<Object *>(reinterpret_cast<char *>(block) + OM_BLOCK_HEADER_SIZE +
                                    size_t{index - 1} * oi->objectSize);
}

// Holds only while objectLink is at the very start of Object. The same link serves the free list,
// a hash list, the pre-allocated list and the delete queue, so a record can be on just one of them
// at a time.
Object *FromLink(PLIST_ENTRY link) {
  return reinterpret_cast<Object *>(link);
}
// Needs blockLink to stay the first member of BlockHeader; the clean-up in ObjectInitialize also
// frees a block through its link address.
BlockHeader *BlockFromLink(PLIST_ENTRY link) {
  return reinterpret_cast<BlockHeader *>(link);
}

// Clears the rounded size and not just the size the caller asked for: a pool made for 10 bytes
// clears 16.
void ZeroUserData(ObjectInfo *oi, Object *obj) {
  std::memset(OmUserDataOf(obj), 0, oi->objectSize - OM_OBJECT_HEADER_SIZE);
}

// Lock order is pool first, then record. A delete takes a record lock while it holds the pool
// lock, so code here that holds a record lock must let it go before it calls this. Lookups also
// release the pool lock before they wait for a record, so one busy record does not block the pool.
void PoolLock(ObjectInfo *oi, UINT32 accessType) {
  OmLockAcquire(oi, &oi->protect, accessType);
}
void PoolUnlock(ObjectInfo *oi) {
  OmLockRelease(oi, &oi->protect);
}

// Lookups call this while they still hold the pool lock, so the record cannot be freed between
// being found and being counted. The add is atomic because several threads may count at once under
// a shared pool lock, and ObjectIncrement counts with no lock.
void TakeReference(Object *obj) {
  __atomic_add_fetch(&obj->instanceCount, 1, __ATOMIC_ACQ_REL);
}

// The creator of a record marks it ready once it holds the record's lock;
// a record that is deleted, deallocated or only pre-allocated will never be
// marked, so those end the wait as well.
void WaitUntilSettled(const Object *obj) {
  // The caller must hold a reference, since the flags are read again and again without a lock.
  // Leaving OM_OBJ_PREALLOCATED out of the test would make a scan that meets a pre-allocated
  // record spin until somebody opened it.
  while ((OmFlags(obj) &
          (OM_OBJ_READY | OM_OBJ_DELETED | OM_OBJ_DEALLOCATED | OM_OBJ_PREALLOCATED)) == 0) {
    sched_yield();
  }
}

// Drops a reference taken by a lookup whose record went away meanwhile.
void DropLookupReference(ObjectInfo *oi, Object *obj) {
  // The record lock must already be released: the pool lock comes first in the lock order, and the
  // free may destroy the record lock.
  PoolLock(oi, KSO_OBJECT_EXCLUSIVE_ACCESS);
  // True means that the free ended the pool and its lock with it, so neither may be touched any
  // more. On false the pool lock is held again, even if it was let go while a delete routine ran.
  if (!OmDropReference(oi, obj)) {
    PoolUnlock(oi);
  }
}

// Allocates block `id` with all its records free and links it before
// `before` (the list head: at the tail). Pool lock held exclusively.
KSSTATUS NewBlock(ObjectInfo *oi, UINT32 id, PLIST_ENTRY before, bool permanent,
                  BlockHeader **out) {
  // Initialize made sure that this fits a UINT32.
  UINT32 bytes = oi->objectsPerBlock * oi->objectSize + OM_BLOCK_HEADER_SIZE;
  auto *block = static_cast<BlockHeader *>(KsoAllocPagedMemory(oi->pIKstl, bytes));
  if (block == nullptr) {
    return OM_STATUS(KSSTATUS_INSUFFICIENT_RESOURCES);
  }
  // Zero fill gives each record a reference count of 0 and no lock handle; a record gets its lock
  // only when it is taken.
  std::memset(static_cast<void *>(block), 0, bytes);
  KstlListInit(&block->freeList);
  block->freeObjectCount = static_cast<UINT16>(oi->objectsPerBlock);
  block->blockId = static_cast<UINT16>(id);
  block->oi = oi;
  // Records go to the tail in index order, so a new block hands out index 1 first. Instances start
  // at 1 and go up at each free, which is what makes an old handle to a reused slot fail.
  for (UINT32 i = 1; i <= oi->objectsPerBlock; ++i) {
    Object *obj = RecordAt(oi, block, i);
    obj->handleId = static_cast<UINT16>(id);
    obj->handleInstance = 1;
    obj->handleIndex = static_cast<UCHAR>(i);
    obj->blockStart = block;
    obj->flags = static_cast<UINT8>(OM_OBJ_FREE | (permanent ? OM_OBJ_PERMANENT : 0));
    KstlListInsertTail(&block->freeList, &obj->objectLink);
  }
  // Callers pass the place that keeps the block list in ascending id order. FindBlock,
  // TakeFreeRecord and the scan in ObjectEnumerate all depend on that order.
  KstlListInsertBefore(&block->blockLink, before);
  oi->statsAllocated += oi->objectsPerBlock;
  *out = block;
  return 0;
}

// Takes a free record, making a block with the lowest missing id when none
// has one, and gives it a record lock. Pool lock held exclusively.
KSSTATUS TakeFreeRecord(ObjectInfo *oi, Object **out) {
  // The walk does two jobs at once: it looks for a block with a free record and notes the first
  // hole in the ids. With full blocks 1, 2 and 4, expected stops at 3 and gap is the link of block
  // 4, so block 3 is made in front of it. Without a hole, gap stays null and the new block goes to
  // the tail.
  UINT32 expected = 1;
  PLIST_ENTRY gap = nullptr; // the block before which the missing id belongs
  Object *obj = nullptr;
  for (PLIST_ENTRY e = oi->blockList.Flink; e != &oi->blockList; e = e->Flink) {
    BlockHeader *block = BlockFromLink(e);
    if (gap == nullptr) {
      if (block->blockId != expected) {
        gap = e;
      } else {
        ++expected;
      }
    }
    if (!KstlListIsEmpty(&block->freeList)) {
      obj = FromLink(block->freeList.Flink);
      // Stopping early leaves expected and gap incomplete, which does no harm as they are used
      // only when no free record was found.
      break;
    }
  }
  if (obj == nullptr) {
    // Block ids are 16 bits: with 1 to 65535 in use there is no room.
    if (expected > 0xFFFF) {
      return OM_STATUS(KSSTATUS_INSUFFICIENT_RESOURCES);
    }
    BlockHeader *block = nullptr;
    KSSTATUS st = NewBlock(oi, expected, gap != nullptr ? gap : &oi->blockList, false, &block);
    if (st != 0) {
      return st;
    }
    obj = FromLink(block->freeList.Flink);
  }
  // The record leaves the free list here, but freeObjectCount is left alone. The caller lowers it
  // once nothing more can fail, so the error paths only have to put the link back.
  KstlListRemove(&obj->objectLink);
  if (OmLockCreate(oi, &obj->protect) != 0) {
    // A block made just above stays in the pool with all its records free, and later calls take
    // from it.
    KstlListInsertHead(&obj->blockStart->freeList, &obj->objectLink);
    return OM_STATUS(KSSTATUS_INSUFFICIENT_RESOURCES);
  }
  *out = obj;
  return 0;
}

// Steps 2 and 3 of a create: a new record (from a block, or from the
// pre-allocated list for an open), its init routine, and its place on
// `hashHead`. Pool lock held exclusively.
KSSTATUS NewHashedRecord(ObjectInfo *oi, bool fromAllocated, PVOID pInitData,
                         PFN_OBJECT_INIT pInitRoutine, PLIST_ENTRY hashHead, Object **out) {
  Object *obj = nullptr;
  if (fromAllocated) {
    // An open never makes a record of its own: with nothing pre-allocated by ObjectAllocate or
    // returned by a deallocation it reports busy.
    if (KstlListIsEmpty(&oi->allocatedList)) {
      return OM_STATUS(KSSTATUS_BUSY);
    }
    obj = FromLink(KstlListRemoveHead(&oi->allocatedList));
  } else {
    KSSTATUS st = TakeFreeRecord(oi, &obj);
    if (st != 0) {
      return st;
    }
    // Only records from a block are cleared. One from the pre-allocated list keeps its contents,
    // so the init routine of an open sees what the last user left there.
    ZeroUserData(oi, obj);
  }
  if (pInitRoutine != nullptr) {
    // The routine runs with the pool lock held exclusively, before the record is on a hash list,
    // so no other caller can find it half filled. It holds up all other work that needs the pool
    // lock and should not call back into the pool.
    KSSTATUS st = pInitRoutine(OmUserDataOf(obj), pInitData);
    // Only failure statuses undo the work. A nonzero status that is not a failure counts as
    // success, and the caller then gets 0 and not that status.
    if (KsStatusFailed(st)) {
      // Undo depends on the source: a pre-allocated record keeps its lock and returns to the head
      // of its list, while a block's record loses the lock that TakeFreeRecord made. No counter
      // has changed yet, so none needs putting back.
      if (fromAllocated) {
        KstlListInsertHead(&oi->allocatedList, &obj->objectLink);
      } else {
        OmLockDestroy(oi, &obj->protect);
        KstlListInsertHead(&obj->blockStart->freeList, &obj->objectLink);
      }
      return st;
    }
  }
  KstlListInsertTail(hashHead, &obj->objectLink);
  ++oi->statsInUse;
  if (fromAllocated) {
    --oi->statsPreallocated;
  } else {
    // A pre-allocated record was already taken off its block's free count by ObjectAllocate, so
    // only a record fresh from the block is subtracted here.
    --obj->blockStart->freeObjectCount;
  }
  // Clears the free or pre-allocated state and keeps only the permanent bit. OM_OBJ_READY is
  // deliberately absent: whoever first locks the record in CreateOrOpen sets it, and ObjectFind
  // waits for it.
  OmSetFlags(obj, static_cast<UINT8>((OmFlags(obj) & OM_OBJ_PERMANENT) | OM_OBJ_LIVE));
  // The single reference belongs to the caller that asked for the record. For a pre-allocated
  // record it replaces the count it had on the list.
  __atomic_store_n(&obj->instanceCount, 1, __ATOMIC_RELEASE);
  *out = obj;
  return 0;
}

// Keeps `accessType` on a record whose lock the caller holds exclusively.
void KeepAccess(ObjectInfo *oi, Object *obj, UINT32 accessType) {
  // Going from exclusive to shared is a release followed by a new acquire, not a downgrade, so
  // another thread can hold the lock in between. For no access the lock is just released and only
  // the reference remains.
  if (accessType == KSO_OBJECT_EXCLUSIVE_ACCESS) {
    return;
  }
  OmLockRelease(oi, &obj->protect);
  if (accessType == KSO_OBJECT_SHARED_ACCESS) {
    OmLockAcquire(oi, &obj->protect, KSO_OBJECT_SHARED_ACCESS);
  }
}

// Works in two stages. Under the pool lock it finds a match or links a new record, and either way
// holds one reference. It then takes the record lock to learn whether it is the creator, an
// opener, or too late because the record was marked meanwhile. In that last case it loops with a
// new record, so pInitRoutine can run more than once in one call, each time on another record.
KSSTATUS CreateOrOpen(ObjectInfo *oi, bool fromAllocated, PVOID pInitData,
                      PFN_OBJECT_INIT pInitRoutine, PVOID pCompareData,
                      PFN_OBJECT_COMPARE pCompareRoutine, UINT32 CompareIndex, UINT32 createAccess,
                      UINT32 openAccess, PVOID *ppUserData, PUINT32 pOpenedMode) {
  if (!OmInitialized(oi) || ppUserData == nullptr || CompareIndex >= oi->hashSize ||
      !ValidAccess(createAccess) || !ValidAccess(openAccess)) {
    return OM_STATUS(KSSTATUS_INVALID_PARAMETER);
  }
  *ppUserData = nullptr;
  PLIST_ENTRY hashHead = &oi->pHashListArray[CompareIndex];

  // Search and insert happen in one exclusive hold, so two callers with the same compare data
  // cannot both miss and both append a record in this step.
  PoolLock(oi, KSO_OBJECT_EXCLUSIVE_ACCESS);
  Object *obj = nullptr;
  // Without a compare routine nothing is matched and each call makes a new record. The search does
  // not look at marks, so it may pick a record whose delete is under way; the loop below deals
  // with that.
  if (pCompareRoutine != nullptr) {
    for (PLIST_ENTRY e = hashHead->Flink; e != hashHead; e = e->Flink) {
      if (pCompareRoutine(OmUserDataOf(FromLink(e)), pCompareData)) {
        obj = FromLink(e);
        TakeReference(obj);
        break;
      }
    }
  }
  bool appended = false;
  if (obj == nullptr) {
    KSSTATUS st = NewHashedRecord(oi, fromAllocated, pInitData, pInitRoutine, hashHead, &obj);
    if (st != 0) {
      PoolUnlock(oi);
      return st;
    }
    appended = true;
  }
  PoolUnlock(oi);

  for (;;) {
    // Openers skip the hook, as they did not add the record.
    if (appended && g_KstlObjectCreateSeam != nullptr) {
      g_KstlObjectCreateSeam(OmUserDataOf(obj));
    }
    // Exclusive even when shared or no access was asked for, because the flag test and the setting
    // of OM_OBJ_READY must be one step against other callers. KeepAccess reduces it afterwards.
    OmLockAcquire(oi, &obj->protect, KSO_OBJECT_EXCLUSIVE_ACCESS);
    UINT8 flags = OmFlags(obj);
    if ((flags & kAnyMark) == 0) {
      UINT32 mode = KSO_OBJECT_OPENED;
      UINT32 access = openAccess;
      // Appending a record does not decide who is reported as creator. If A appends it and B finds
      // it and gets the lock first, B returns KSO_OBJECT_CREATED with createAccess, and A returns
      // KSO_OBJECT_OPENED with openAccess.
      if ((flags & OM_OBJ_READY) == 0) {
        // The first caller to hold the lock of a hashed record is its creator.
        mode = KSO_OBJECT_CREATED;
        access = createAccess;
        OmOrFlags(obj, OM_OBJ_READY);
      }
      KeepAccess(oi, obj, access);
      if (pOpenedMode != nullptr) {
        *pOpenedMode = mode;
      }
      *ppUserData = OmUserDataOf(obj);
      return 0;
    }
    // Deleted or deallocated before this caller got hold of it: drop the
    // reference and start again with a new record.
    OmLockRelease(oi, &obj->protect);
    // The record lock was released just before this to keep the order of pool lock first, and
    // because dropping the last reference may destroy it.
    PoolLock(oi, KSO_OBJECT_EXCLUSIVE_ACCESS);
    // The pool is not being released while a caller creates in it, so
    // this free cannot end it.
    OmDropReference(oi, obj);
    KSSTATUS st = NewHashedRecord(oi, fromAllocated, pInitData, pInitRoutine, hashHead, &obj);
    PoolUnlock(oi);
    // The reference to the old record is already gone, so on failure the caller owns nothing and
    // its output stays null.
    if (st != 0) {
      return st;
    }
    appended = true;
  }
}

// The block with `id`, or NULL with `*gap` set to the block before which it
// belongs (the list head: at the tail).
BlockHeader *FindBlock(ObjectInfo *oi, UINT32 id, PLIST_ENTRY *gap) {
  // Depends on ascending ids, which let it stop at the first larger one. With blocks 1, 2 and 5, a
  // search for 3 stops at 5 and gives that link as the gap, so a block 3 put there keeps the
  // order. The pool lock must be held, and must stay held until the gap is used.
  for (PLIST_ENTRY e = oi->blockList.Flink; e != &oi->blockList; e = e->Flink) {
    BlockHeader *block = BlockFromLink(e);
    if (block->blockId == id) {
      return block;
    }
    if (block->blockId > id) {
      if (gap != nullptr) {
        *gap = e;
      }
      return nullptr;
    }
  }
  if (gap != nullptr) {
    *gap = &oi->blockList;
  }
  return nullptr;
}

// Takes an unmasked handle; ObjectReferenceByHandle2 removes the mask first. On success the caller
// owns one reference plus the lock it asked for, and ObjectDereference with the same access type
// gives both back.
KSSTATUS ReferenceByRawHandle(ObjectInfo *oi, UINT32 handle, UINT32 accessType, PVOID *ppUserData) {
  if (!OmInitialized(oi) || ppUserData == nullptr || !ValidAccess(accessType)) {
    return OM_STATUS(KSSTATUS_INVALID_PARAMETER);
  }
  *ppUserData = nullptr;
  // A zero top byte would mean index 0, and RecordAt would then compute an address in front of the
  // first record.
  if (handle <= 0xFFFFFF) {
    return kBadHandle;
  }
  UINT32 index = handle >> 24;
  if (index > oi->objectsPerBlock) {
    return kBadHandle;
  }
  PoolLock(oi, KSO_OBJECT_EXCLUSIVE_ACCESS);
  BlockHeader *block = FindBlock(oi, handle & 0xFFFF, nullptr);
  Object *obj = block != nullptr ? RecordAt(oi, block, index) : nullptr;
  // A deallocated record waits for its last reference like a deleted one and
  // is no more reachable by its handle.
  if (obj == nullptr || HandleOf(obj) != handle || (OmFlags(obj) & (OM_OBJ_FREE | kAnyMark)) != 0) {
    PoolUnlock(oi);
    return kBadHandle;
  }
  // Once this is counted the record outlives the pool lock, so the thread can wait for the record
  // lock without holding up the pool.
  TakeReference(obj);
  PoolUnlock(oi);

  if (accessType != KSO_OBJECT_NO_ACCESS) {
    OmLockAcquire(oi, &obj->protect, accessType);
    // The marks are tested again because a delete may have set them after the pool lock was
    // released. Without this the caller would be handed a record that is only waiting for its last
    // reference.
    if ((OmFlags(obj) & kAnyMark) != 0) {
      OmLockRelease(oi, &obj->protect);
      DropLookupReference(oi, obj);
      return kBadHandle;
    }
  }
  *ppUserData = OmUserDataOf(obj);
  return 0;
}

// Valid because ObjectQueryInterface hands out the ObjectInfo pointer itself as the interface
// pointer.
template <class This_t> ObjectInfo *Info(This_t *This) {
  return reinterpret_cast<ObjectInfo *>(This);
}

// The slots of IOM and IOM_2, forwarding to the operations on the instance.
template <class This_t> struct Slots {
  // The two tables need function pointers with different This types, so each forwarder is built
  // once per interface while the operations behind them exist once.
  static KSSTATUS QueryInterface(This_t *This, const GUID *pIId, void **ppInterface) {
    return ObjectQueryInterface(Info(This), pIId, ppInterface);
  }
  static UINT32 AddRef(This_t *This) { return ObjectAddRef(Info(This)); }
  static UINT32 Release(This_t *This) { return ObjectRelease(Info(This)); }
  static KSSTATUS Initialize(This_t *This, UINT32 objectSize, UINT32 objectsPerBlock,
                             UINT32 accessLevel, UINT32 hashSize, PFN_OBJECT_ROUTINE pfDelete,
                             PFN_OBJECT_ROUTINE pfDeallocate, PFN_OBJECT_ROUTINE pfDebug,
                             UINT32 permBlocks) {
    return ObjectInitialize(Info(This), objectSize, objectsPerBlock, accessLevel, hashSize,
                            pfDelete, pfDeallocate, pfDebug, permBlocks);
  }
  static KSSTATUS CreateObject(This_t *This, PVOID pInitData, PFN_OBJECT_INIT pInitRoutine,
                               PVOID pCompareData, PFN_OBJECT_COMPARE pCompareRoutine,
                               UINT32 CompareIndex, UINT32 createAccess, UINT32 openAccess,
                               PVOID *ppUserData, PUINT32 pOpenedMode) {
    return ObjectCreate(Info(This), pInitData, pInitRoutine, pCompareData, pCompareRoutine,
                        CompareIndex, createAccess, openAccess, ppUserData, pOpenedMode);
  }
  static KSSTATUS DeleteObject(This_t *This, PVOID pUserData, UINT32 accessType) {
    return ObjectDelete(Info(This), pUserData, accessType);
  }
  static KSSTATUS ReferenceObjectByHandle(This_t *This, HANDLE handle, UINT32 accessType,
                                          PVOID *ppUserData) {
    return ObjectReferenceByHandle(Info(This), handle, accessType, ppUserData);
  }
  // Only IOM_2 uses this slot and GetObjectHandle2, the pair that works with masked handles.
  static KSSTATUS ReferenceObjectByHandle2(This_t *This, HANDLE handle, UINT32 accessType,
                                           PVOID *ppUserData) {
    return ObjectReferenceByHandle2(Info(This), handle, accessType, ppUserData);
  }
  static KSSTATUS DereferenceObject(This_t *This, PVOID pUserData, UINT32 accessType) {
    return ObjectDereference(Info(This), pUserData, accessType);
  }
  static KSSTATUS EnumerateObjects(This_t *This, HANDLE *pscanHandle, PVOID pCompareData,
                                   PFN_OBJECT_COMPARE pCompareRoutine, UINT32 accessType,
                                   PVOID *ppUserData) {
    return ObjectEnumerate(Info(This), pscanHandle, pCompareData, pCompareRoutine, accessType,
                           ppUserData);
  }
  static KSSTATUS GetObjectHandle(This_t *This, PVOID pUserData, HANDLE *pHandle) {
    return ObjectGetHandle(Info(This), pUserData, pHandle);
  }
  static KSSTATUS GetObjectHandle2(This_t *This, PVOID pUserData, HANDLE *pHandle) {
    return ObjectGetHandle2(Info(This), pUserData, pHandle);
  }
  static KSSTATUS FindObject(This_t *This, PVOID pCompareData, PFN_OBJECT_COMPARE pCompareRoutine,
                             UINT32 CompareIndex, UINT32 accessType, PVOID *ppUserData) {
    return ObjectFind(Info(This), pCompareData, pCompareRoutine, CompareIndex, accessType,
                      ppUserData);
  }
  static KSSTATUS AcquireObject(This_t *This, PVOID pUserData, UINT32 accessType) {
    return ObjectAcquireAccess(Info(This), pUserData, accessType);
  }
  static KSSTATUS ReleaseObject(This_t *This, PVOID pUserData) {
    return ObjectReleaseAccess(Info(This), pUserData);
  }
  static KSSTATUS IncrementReference(This_t *This, PVOID pUserData) {
    return ObjectIncrement(Info(This), pUserData);
  }
  static KSSTATUS DecrementReference(This_t *This, PVOID pUserData) {
    return ObjectDecrement(Info(This), pUserData);
  }
  static KSSTATUS CreateObjectByHandle(This_t *This, HANDLE handle, PVOID pInitData,
                                       PFN_OBJECT_INIT pInitRoutine, UINT32 createAccess,
                                       UINT32 openAccess, PVOID *ppUserData, PUINT32 pOpenedMode) {
    return ObjectCreateByHandle(Info(This), handle, pInitData, pInitRoutine, createAccess,
                                openAccess, ppUserData, pOpenedMode);
  }
  static KSSTATUS AllocateObject(This_t *This, PVOID *ppUserData) {
    return ObjectAllocate(Info(This), ppUserData);
  }
  static KSSTATUS DeallocateObject(This_t *This, PVOID pUserData, UINT32 accessType) {
    return ObjectDeallocate(Info(This), pUserData, accessType);
  }
  static KSSTATUS OpenObject(This_t *This, PVOID pInitData, PFN_OBJECT_INIT pInitRoutine,
                             PVOID pCompareData, PFN_OBJECT_COMPARE pCompareRoutine,
                             UINT32 CompareIndex, UINT32 allocAccess, UINT32 openAccess,
                             PVOID *ppUserData, PUINT32 pOpenedMode) {
    return ObjectOpen(Info(This), pInitData, pInitRoutine, pCompareData, pCompareRoutine,
                      CompareIndex, allocAccess, openAccess, ppUserData, pOpenedMode);
  }
  static KSSTATUS GetObjectStats(This_t *This, PUINT32 pObjectsAllocated, PUINT32 pObjectsInUse,
                                 PUINT32 pObjectsPreallocated) {
    return ObjectGetStats(Info(This), pObjectsAllocated, pObjectsInUse, pObjectsPreallocated);
  }
};

using S1 = Slots<IOM>;
using S2 = Slots<IOM_2>;

} // namespace

// Entries are matched to IOMVtbl by position, so they must stay in the order of its members. This
// table hands out and accepts handles without a mask.
const IOMVtbl vtObject = {
    S1::QueryInterface,
    S1::AddRef,
    S1::Release,
    S1::Initialize,
    S1::CreateObject,
    S1::DeleteObject,
    S1::ReferenceObjectByHandle,
    S1::DereferenceObject,
    S1::EnumerateObjects,
    S1::GetObjectHandle,
    S1::FindObject,
    S1::AcquireObject,
    S1::ReleaseObject,
    S1::IncrementReference,
    S1::DecrementReference,
    S1::CreateObjectByHandle,
    S1::AllocateObject,
    S1::DeallocateObject,
    S1::OpenObject,
    S1::GetObjectStats,
};

// Differs from vtObject in three slots: lookup by handle and GetObjectHandle use the masked forms,
// and one more slot returns the raw handle. CreateObjectByHandle does no unmasking in either
// table, so here it takes the raw form.
const IOM_2Vtbl vtObject_2 = {
    S2::QueryInterface,
    S2::AddRef,
    S2::Release,
    S2::Initialize,
    S2::CreateObject,
    S2::DeleteObject,
    S2::ReferenceObjectByHandle2,
    S2::DereferenceObject,
    S2::EnumerateObjects,
    S2::GetObjectHandle2,
    S2::GetObjectHandle, // GetRawObjectHandle
    S2::FindObject,
    S2::AcquireObject,
    S2::ReleaseObject,
    S2::IncrementReference,
    S2::DecrementReference,
    S2::CreateObjectByHandle,
    S2::AllocateObject,
    S2::DeallocateObject,
    S2::OpenObject,
    S2::GetObjectStats,
};

// ---- lock objects ------------------------------------------------------------

KSSTATUS OmLockCreate(ObjectInfo *oi, ProtectToken *token) {
  // accessLevel must be set before this is called, which is why ObjectInitialize stores it before
  // it makes the pool lock. One level serves the pool lock and all record locks of a pool: 0 is a
  // read-write lock, 2 a spin lock and 3 a mutex.
  token->handle = nullptr;
  token->spinState = 0;
  switch (oi->accessLevel) {
  case 0:
    return KsoAllocReadWriteLock(oi->pIKstl, &token->handle);
  case 2:
    return KsoAllocSpinLock(oi->pIKstl, &token->handle);
  case 3:
    return KsoAllocMutex(oi->pIKstl, 0, &token->handle);
  default:
    return 0;
  }
}

void OmLockDestroy(ObjectInfo *oi, ProtectToken *token) {
  // A token without a lock is passed over, and the handle is cleared at the end, so a second call
  // on the same token does nothing.
  if (token->handle == nullptr) {
    return;
  }
  switch (oi->accessLevel) {
  case 0:
    KsoDestroyReadWriteLock(oi->pIKstl, token->handle);
    break;
  case 2:
    KsoDestroySpinLock(oi->pIKstl, token->handle);
    break;
  case 3:
    KsoDestroyMutex(oi->pIKstl, token->handle);
    break;
  default:
    break;
  }
  token->handle = nullptr;
  token->spinState = 0;
}

void OmLockAcquire(ObjectInfo *oi, ProtectToken *token, UINT32 accessType) {
  // Lets callers pass their access type straight through. The release has no such test, so an
  // acquire with no access must not be followed by OmLockRelease.
  if (accessType == KSO_OBJECT_NO_ACCESS) {
    return;
  }
  switch (oi->accessLevel) {
  case 0:
    // Only level 0 tells shared from exclusive. With a spin lock or a mutex, shared holders also
    // shut each other out, so code must not count on two of them running side by side.
    if (accessType == KSO_OBJECT_SHARED_ACCESS) {
      KsoAcquireLockForReadAccess(oi->pIKstl, token->handle, TRUE);
    } else {
      KsoAcquireLockForWriteAccess(oi->pIKstl, token->handle, TRUE);
    }
    break;
  case 2: {
    // The state goes into a local first, since writing into the token before the lock is owned
    // would overwrite the state that the present holder needs for its release.
    KSSPIN_STATE state = 0;
    KsoAcquireSpinLock(oi->pIKstl, token->handle, &state);
    token->spinState = state; // only the holder writes and reads it
    break;
  }
  case 3:
    KsoAcquireMutex(oi->pIKstl, token->handle);
    break;
  default:
    break;
  }
}

void OmLockRelease(ObjectInfo *oi, ProtectToken *token) {
  switch (oi->accessLevel) {
  case 0:
    KsoReleaseReadWriteLock(oi->pIKstl, token->handle);
    break;
  case 2:
    // The saved state is read as an argument, before the lock is let go, so the next holder cannot
    // have replaced it.
    KsoReleaseSpinLock(oi->pIKstl, token->handle, token->spinState);
    break;
  case 3:
    KsoReleaseMutex(oi->pIKstl, token->handle);
    break;
  default:
    break;
  }
}

// Drops the upper half of the pointer on 64-bit builds, which gives a mask as wide as a raw
// handle. XOR undoes itself, so one mask serves both directions: 0x03010002 with a mask of
// 0x12345678 becomes 0x1135567A, and the same step turns it back.
UINT32 OmPoolMask(const ObjectInfo *oi) {
  return static_cast<UINT32>(reinterpret_cast<uintptr_t>(oi->pIKstl));
}

// ---- factory and simple operations ----------------------------------------------

KSSTATUS OMFactoryCreateInstance(ORVIK_IClassFactory *, ORVIK_IUnknown *pOuter, const GUID *pIId,
                                 void **ppInterface) {
  if (pOuter != nullptr || ppInterface == nullptr) {
    return OM_STATUS(KSSTATUS_INVALID_PARAMETER);
  }
  *ppInterface = nullptr;
  if (KsIsEqualGuid(pIId, &IID_ISCObjectManager_1) ||
      KsIsEqualGuid(pIId, &IID_ISCObjectManager_2)) {
    return SCObjectNewInstance(pIId, ppInterface);
  }
  // IID_IUnknown is refused here because ObjectQueryInterface does not set a table for it, and a
  // new instance would be left without one.
  if (!KsIsEqualGuid(pIId, &IID_IObjectManager_1) && !KsIsEqualGuid(pIId, &IID_IObjectManager_2)) {
    return OM_STATUS(2);
  }
  auto *oi = static_cast<ObjectInfo *>(KsoAllocPagedMemory(pIKstl, sizeof(ObjectInfo)));
  if (oi == nullptr) {
    return OM_STATUS(KSSTATUS_INSUFFICIENT_RESOURCES);
  }
  std::memset(static_cast<void *>(oi), 0, sizeof *oi);
  oi->pIKstl = pIKstl;
  // The count starts at 0 from the zero fill, and this call raises it to 1, so the caller owns the
  // only reference. The pool cannot be used until ObjectInitialize has run.
  KSSTATUS st = ObjectQueryInterface(oi, pIId, ppInterface);
  if (st != 0) {
    KsoFreeMemory(pIKstl, oi);
  }
  return st;
}

// Asking for IID_IUnknown leaves the present table in place. Each success adds a reference that
// needs its own ObjectRelease; a refusal clears the output and adds none.
KSSTATUS ObjectQueryInterface(ObjectInfo *oi, const GUID *pIId, void **ppInterface) {
  if (oi == nullptr || ppInterface == nullptr) {
    return OM_STATUS(KSSTATUS_INVALID_PARAMETER);
  }
  // One instance serves one of the two tables at a time: the last asked for.
  if (KsIsEqualGuid(pIId, &IID_IObjectManager_1)) {
    oi->lpVtbl = &vtObject;
  } else if (KsIsEqualGuid(pIId, &IID_IObjectManager_2)) {
    oi->lpVtbl = &vtObject_2;
  } else if (!KsIsEqualGuid(pIId, &IID_IUnknown)) {
    *ppInterface = nullptr;
    return OM_STATUS(2);
  }
  ObjectAddRef(oi);
  *ppInterface = oi;
  return 0;
}

// The caller must already own a reference, except for the factory's first one: when ObjectRelease
// reaches 0 it tears the pool down at once.
UINT32 ObjectAddRef(ObjectInfo *oi) {
  return __atomic_add_fetch(&oi->cReference, 1, __ATOMIC_ACQ_REL);
}

// Sets the pool up once; a call after a success is refused. No lock guards it, since the pool lock
// is itself made here, so two threads must not call it on one pool at the same time.
KSSTATUS ObjectInitialize(ObjectInfo *oi, UINT32 objectSize, UINT32 objectsPerBlock,
                          UINT32 accessLevel, UINT32 hashSize, PFN_OBJECT_ROUTINE pfDelete,
                          PFN_OBJECT_ROUTINE pfDeallocate, PFN_OBJECT_ROUTINE pfDebug,
                          UINT32 permBlocks) {
  if (oi == nullptr) {
    return OM_STATUS(KSSTATUS_INVALID_PARAMETER);
  }
  if ((OmPoolFlags(oi) & OM_POOL_INITIALIZED) != 0) {
    return OM_STATUS(KSSTATUS_BAD_BLOCK);
  }
  // Everything is checked before anything is made, so a refused call
  // leaves the pool as it found it, ready for a corrected one.
  UINT32 level = accessLevel & ~OM_DEFERRED_DELETE_BITS;
  if (level != 0 && level != 2 && level != 3) {
    return OM_STATUS(KSSTATUS_INVALID_PARAMETER);
  }
  // The index has eight bits in a handle and starts at 1, which limits a block to 255 records.
  if (objectsPerBlock == 0 || objectsPerBlock > 255) {
    return OM_STATUS(KSSTATUS_INVALID_PARAMETER);
  }
  // At least one list is needed because created records are always put on one. A size of exactly 1
  // is also what ObjectCreateByHandle demands.
  if (hashSize == 0) {
    hashSize = 1;
  }
  // Records are kept 8-byte aligned, so the caller's size is rounded up.
  UINT64 recordSize = ((UINT64{objectSize} + 7) & ~UINT64{7}) + OM_OBJECT_HEADER_SIZE;
  // Sums are made in 64 bits so that a large request shows up as too large and does not wrap. An
  // objectSize of 10 is rounded to 16 before the header is added. NewBlock repeats the block
  // product in 32 bits and relies on this limit.
  UINT64 blockBytes = UINT64{objectsPerBlock} * recordSize + OM_BLOCK_HEADER_SIZE;
  UINT64 headBytes = UINT64{hashSize} * sizeof(LIST_ENTRY);
  if (blockBytes > 0xFFFFFFFFu || headBytes > 0xFFFFFFFFu) {
    return OM_STATUS(KSSTATUS_INVALID_PARAMETER);
  }

  oi->pIKstl = pIKstl;
  KstlListInit(&oi->blockList);
  KstlListInit(&oi->allocatedList);
  KstlListInit(&oi->objDeleteList);
  oi->accessLevel = level;
  oi->poolType = PagedPool;
  oi->objectSize = static_cast<UINT32>(recordSize);
  oi->objectsPerBlock = objectsPerBlock;
  oi->hashSize = hashSize;
  oi->pfDelete = pfDelete;
  oi->pfDeallocate = pfDeallocate;
  oi->pfDebug = pfDebug;
  oi->statsAllocated = oi->statsInUse = oi->statsPreallocated = 0;

  KSSTATUS st = OmLockCreate(oi, &oi->protect);
  if (st != 0) {
    oi->protect.handle = nullptr;
    return OM_STATUS(KSSTATUS_INSUFFICIENT_RESOURCES);
  }
  oi->pHashListArray =
      static_cast<PLIST_ENTRY>(KsoAllocPagedMemory(oi->pIKstl, static_cast<UINT32>(headBytes)));
  st = oi->pHashListArray == nullptr ? OM_STATUS(KSSTATUS_INSUFFICIENT_RESOURCES) : 0;
  // The loops test st first, so after a failure the remaining steps are skipped and control falls
  // to the single clean-up below.
  for (UINT32 i = 0; st == 0 && i < hashSize; ++i) {
    KstlListInit(&oi->pHashListArray[i]);
  }
  // Permanent blocks get ids 1 to permBlocks. Until the pool is released OmFreeRecord keeps them
  // even when all their records are free, while other blocks are given back.
  for (UINT32 id = 1; st == 0 && id <= permBlocks; ++id) {
    BlockHeader *block = nullptr;
    // Block ids are 16 bits.
    st = id > 0xFFFF ? OM_STATUS(KSSTATUS_INSUFFICIENT_RESOURCES)
                     : NewBlock(oi, id, &oi->blockList, true, &block);
  }
  if (st != 0) {
    // The release of a pool that was never initialized frees only the ObjectInfo, so all that was
    // made here must go now. The records are all still free and have no locks of their own to
    // destroy.
    while (!KstlListIsEmpty(&oi->blockList)) {
      KsoFreeMemory(oi->pIKstl, KstlListRemoveHead(&oi->blockList));
    }
    if (oi->pHashListArray != nullptr) {
      KsoFreeMemory(oi->pIKstl, oi->pHashListArray);
      oi->pHashListArray = nullptr;
    }
    OmLockDestroy(oi, &oi->protect);
    oi->statsAllocated = 0;
    return st;
  }
  if ((accessLevel & OM_DEFERRED_DELETE_BITS) != 0) {
    OmOrPoolFlags(oi, OM_POOL_DEFERRED_DELETE);
  }
  // Set last, after everything it vouches for exists. A failed call never gets here, so it can be
  // repeated.
  OmOrPoolFlags(oi, OM_POOL_INITIALIZED);
  return 0;
}

// Reads fields that stay fixed while the record is in use, so no lock is taken; the caller must
// hold a reference. The handle itself adds none, and it stops working once the record is freed.
KSSTATUS ObjectGetHandle(ObjectInfo *oi, PVOID pUserData, HANDLE *pHandle) {
  if (!OmInitialized(oi) || pUserData == nullptr || pHandle == nullptr) {
    return OM_STATUS(KSSTATUS_INVALID_PARAMETER);
  }
  StoreLow32(pHandle, HandleOf(OmObjectOf(pUserData)));
  return 0;
}

KSSTATUS ObjectGetHandle2(ObjectInfo *oi, PVOID pUserData, HANDLE *pHandle) {
  if (!OmInitialized(oi) || pUserData == nullptr || pHandle == nullptr) {
    return OM_STATUS(KSSTATUS_INVALID_PARAMETER);
  }
  StoreLow32(pHandle, HandleOf(OmObjectOf(pUserData)) ^ OmPoolMask(oi));
  return 0;
}

// Takes the lock but no reference, so the caller must already hold one. No access does nothing and
// must not be paired with ObjectReleaseAccess.
KSSTATUS ObjectAcquireAccess(ObjectInfo *oi, PVOID pUserData, UINT32 accessType) {
  if (!OmInitialized(oi) || pUserData == nullptr || !ValidAccess(accessType)) {
    return OM_STATUS(KSSTATUS_INVALID_PARAMETER);
  }
  OmLockAcquire(oi, &OmObjectOf(pUserData)->protect, accessType);
  return 0;
}

KSSTATUS ObjectReleaseAccess(ObjectInfo *oi, PVOID pUserData) {
  if (!OmInitialized(oi) || pUserData == nullptr) {
    return OM_STATUS(KSSTATUS_INVALID_PARAMETER);
  }
  OmLockRelease(oi, &OmObjectOf(pUserData)->protect);
  return 0;
}

// For callers that already hold a reference; it does not look at the marks, and each call needs
// its own decrement or dereference.
KSSTATUS ObjectIncrement(ObjectInfo *oi, PVOID pUserData) {
  if (!OmInitialized(oi) || pUserData == nullptr) {
    return OM_STATUS(KSSTATUS_INVALID_PARAMETER);
  }
  TakeReference(OmObjectOf(pUserData));
  return 0;
}

KSSTATUS ObjectGetStats(ObjectInfo *oi, PUINT32 pObjectsAllocated, PUINT32 pObjectsInUse,
                        PUINT32 pObjectsPreallocated) {
  if (!OmInitialized(oi)) {
    return OM_STATUS(KSSTATUS_INVALID_PARAMETER);
  }
  // The counters change only under the exclusive pool lock once the pool is in use, so the three
  // values belong to the same moment. Any output pointer may be null.
  PoolLock(oi, KSO_OBJECT_SHARED_ACCESS);
  if (pObjectsAllocated != nullptr) {
    *pObjectsAllocated = oi->statsAllocated;
  }
  if (pObjectsInUse != nullptr) {
    *pObjectsInUse = oi->statsInUse;
  }
  if (pObjectsPreallocated != nullptr) {
    *pObjectsPreallocated = oi->statsPreallocated;
  }
  PoolUnlock(oi);
  return 0;
}

// ---- creating and finding records -------------------------------------------------

KSSTATUS ObjectCreate(ObjectInfo *oi, PVOID pInitData, PFN_OBJECT_INIT pInitRoutine,
                      PVOID pCompareData, PFN_OBJECT_COMPARE pCompareRoutine, UINT32 CompareIndex,
                      UINT32 createAccess, UINT32 openAccess, PVOID *ppUserData,
                      PUINT32 pOpenedMode) {
  return CreateOrOpen(oi, false, pInitData, pInitRoutine, pCompareData, pCompareRoutine,
                      CompareIndex, createAccess, openAccess, ppUserData, pOpenedMode);
}

// Same path as ObjectCreate, except that a miss takes the head of the pre-allocated list, which
// must have been filled beforehand.
KSSTATUS ObjectOpen(ObjectInfo *oi, PVOID pInitData, PFN_OBJECT_INIT pInitRoutine,
                    PVOID pCompareData, PFN_OBJECT_COMPARE pCompareRoutine, UINT32 CompareIndex,
                    UINT32 allocAccess, UINT32 openAccess, PVOID *ppUserData, PUINT32 pOpenedMode) {
  return CreateOrOpen(oi, true, pInitData, pInitRoutine, pCompareData, pCompareRoutine,
                      CompareIndex, allocAccess, openAccess, ppUserData, pOpenedMode);
}

// Sets a record aside for a later ObjectOpen. It is on no hash list, so ObjectFind cannot reach
// it, though ObjectEnumerate does return it because it is marked live.
KSSTATUS ObjectAllocate(ObjectInfo *oi, PVOID *ppUserData) {
  if (!OmInitialized(oi) || ppUserData == nullptr) {
    return OM_STATUS(KSSTATUS_INVALID_PARAMETER);
  }
  *ppUserData = nullptr;
  PoolLock(oi, KSO_OBJECT_EXCLUSIVE_ACCESS);
  Object *obj = nullptr;
  KSSTATUS st = TakeFreeRecord(oi, &obj);
  if (st != 0) {
    PoolUnlock(oi);
    return st;
  }
  ZeroUserData(oi, obj);
  // Taken off the block's count at once, so that the block is not given back while one of its
  // records waits on the pre-allocated list.
  --obj->blockStart->freeObjectCount;
  OmSetFlags(obj, static_cast<UINT8>((OmFlags(obj) & OM_OBJ_PERMANENT) | OM_OBJ_LIVE |
                                     OM_OBJ_PREALLOCATED));
  __atomic_store_n(&obj->instanceCount, 1, __ATOMIC_RELEASE);
  KstlListInsertTail(&oi->allocatedList, &obj->objectLink);
  // Counted as pre-allocated and not as in use; the open moves it from one counter to the other.
  ++oi->statsPreallocated;
  PoolUnlock(oi);
  *ppUserData = OmUserDataOf(obj);
  return 0;
}

// Makes or opens the record at exactly the place the raw handle names, and makes its block if
// needed. A handle carries no hash index, which is why only pools with a single hash list are
// accepted.
KSSTATUS ObjectCreateByHandle(ObjectInfo *oi, HANDLE handle, PVOID pInitData,
                              PFN_OBJECT_INIT pInitRoutine, UINT32 createAccess, UINT32 openAccess,
                              PVOID *ppUserData, PUINT32 pOpenedMode) {
  if (!OmInitialized(oi) || ppUserData == nullptr || oi->hashSize != 1 ||
      !ValidAccess(createAccess) || !ValidAccess(openAccess)) {
    return OM_STATUS(KSSTATUS_INVALID_PARAMETER);
  }
  *ppUserData = nullptr;
  UINT32 h = Low32(handle);
  UINT32 id = h & 0xFFFF;
  UINT32 index = h >> 24;
  // The cast keeps bits 16 to 23 only. For 0x03070002 that gives instance 7, with index 3 and
  // block 2 taken by the lines above.
  auto instance = static_cast<UCHAR>(h >> 16);
  // Block ids start at 1; a block 0 would break the sorted, 1-based list.
  if (h <= 0xFFFFFF || index > oi->objectsPerBlock || id == 0) {
    return OM_STATUS(KSSTATUS_INVALID_HANDLE);
  }

  PoolLock(oi, KSO_OBJECT_EXCLUSIVE_ACCESS);
  PLIST_ENTRY gap = nullptr;
  BlockHeader *block = FindBlock(oi, id, &gap);
  if (block == nullptr) {
    // The gap is still good because the pool lock has been held since FindBlock. If a later step
    // fails, the new block stays with all its records free.
    KSSTATUS st = NewBlock(oi, id, gap, false, &block);
    if (st != 0) {
      PoolUnlock(oi);
      return st;
    }
  }
  Object *obj = RecordAt(oi, block, index);
  UINT8 flags = OmFlags(obj);
  UINT32 mode;
  UINT32 access;
  if ((flags & OM_OBJ_FREE) == 0) {
    // Only the live record that the handle names is opened; any other slot
    // in use keeps its record and its handle.
    if ((flags & OM_OBJ_LIVE) == 0 || (flags & (kAnyMark | OM_OBJ_PREALLOCATED)) != 0 ||
        obj->handleInstance != instance) {
      PoolUnlock(oi);
      return OM_STATUS(KSSTATUS_INVALID_HANDLE);
    }
    TakeReference(obj);
    mode = KSO_OBJECT_OPENED;
    access = openAccess;
  } else {
    // The wanted record can be anywhere in the free list, so its neighbour is remembered and a
    // failure puts it back in the same place.
    PLIST_ENTRY prev = obj->objectLink.Blink;
    KstlListRemove(&obj->objectLink);
    if (OmLockCreate(oi, &obj->protect) != 0) {
      KstlListInsertAfter(&obj->objectLink, prev);
      PoolUnlock(oi);
      return OM_STATUS(KSSTATUS_INSUFFICIENT_RESOURCES);
    }
    ZeroUserData(oi, obj);
    if (pInitRoutine != nullptr) {
      KSSTATUS st = pInitRoutine(OmUserDataOf(obj), pInitData);
      if (KsStatusFailed(st)) {
        OmLockDestroy(oi, &obj->protect);
        KstlListInsertAfter(&obj->objectLink, prev);
        PoolUnlock(oi);
        return st;
      }
    }
    KstlListInsertTail(&oi->pHashListArray[0], &obj->objectLink);
    ++oi->statsInUse;
    --block->freeObjectCount;
    // A free slot takes on the instance of the handle, whatever its own was, so that the caller's
    // handle finds this record from now on.
    obj->handleInstance = instance;
    // Created whole under the pool lock, so it is ready at once: nobody
    // else takes its lock first to complete it.
    OmSetFlags(obj, static_cast<UINT8>((flags & OM_OBJ_PERMANENT) | OM_OBJ_LIVE | OM_OBJ_READY));
    __atomic_store_n(&obj->instanceCount, 1, __ATOMIC_RELEASE);
    mode = KSO_OBJECT_CREATED;
    access = createAccess;
  }
  PoolUnlock(oi);
  // Done after the pool lock is released, so a wait for another holder does not block the pool.
  // With no access this call does nothing.
  OmLockAcquire(oi, &obj->protect, access);
  if (pOpenedMode != nullptr) {
    *pOpenedMode = mode;
  }
  *ppUserData = OmUserDataOf(obj);
  return 0;
}

KSSTATUS ObjectReferenceByHandle(ObjectInfo *oi, HANDLE handle, UINT32 accessType,
                                 PVOID *ppUserData) {
  return ReferenceByRawHandle(oi, Low32(handle), accessType, ppUserData);
}

KSSTATUS ObjectReferenceByHandle2(ObjectInfo *oi, HANDLE handle, UINT32 accessType,
                                  PVOID *ppUserData) {
  // Tested here because OmPoolMask reads from oi before ReferenceByRawHandle gets to make its own
  // checks.
  if (oi == nullptr) {
    return OM_STATUS(KSSTATUS_INVALID_PARAMETER);
  }
  return ReferenceByRawHandle(oi, Low32(handle) ^ OmPoolMask(oi), accessType, ppUserData);
}

// Returns the first match on one hash list, or simply its first record when there is no compare
// routine. The compare routine runs under the pool lock, and on records whose creator may not have
// marked them ready yet.
KSSTATUS ObjectFind(ObjectInfo *oi, PVOID pCompareData, PFN_OBJECT_COMPARE pCompareRoutine,
                    UINT32 CompareIndex, UINT32 accessType, PVOID *ppUserData) {
  if (!OmInitialized(oi) || ppUserData == nullptr || CompareIndex >= oi->hashSize ||
      !ValidAccess(accessType)) {
    return OM_STATUS(KSSTATUS_INVALID_PARAMETER);
  }
  *ppUserData = nullptr;
  PoolLock(oi, KSO_OBJECT_SHARED_ACCESS);
  PLIST_ENTRY head = &oi->pHashListArray[CompareIndex];
  Object *obj = nullptr;
  for (PLIST_ENTRY e = head->Flink; e != head; e = e->Flink) {
    if (pCompareRoutine == nullptr || pCompareRoutine(OmUserDataOf(FromLink(e)), pCompareData)) {
      obj = FromLink(e);
      break;
    }
  }
  if (obj == nullptr) {
    PoolUnlock(oi);
    return kNotFound;
  }
  // Must come before the unlock; otherwise the record could be freed before the wait below looks
  // at its flags.
  TakeReference(obj);
  PoolUnlock(oi);

  if (accessType != KSO_OBJECT_NO_ACCESS) {
    // Waiting first keeps this caller from getting the lock before the creator does. In
    // CreateOrOpen the first holder counts as the creator, and a lookup would leave the record
    // without its ready flag.
    WaitUntilSettled(obj);
    OmLockAcquire(oi, &obj->protect, accessType);
    if ((OmFlags(obj) & kAnyMark) != 0) {
      OmLockRelease(oi, &obj->protect);
      DropLookupReference(oi, obj);
      return kNotFound;
    }
  }
  *ppUserData = OmUserDataOf(obj);
  return 0;
}

// Each call returns one record and moves *pscanHandle to the place after it, so no lock is held
// between calls and the pool may change meanwhile. Records are visited by block id, then index.
// The caller owns a reference to each record returned and must drop it.
KSSTATUS ObjectEnumerate(ObjectInfo *oi, HANDLE *pscanHandle, PVOID pCompareData,
                         PFN_OBJECT_COMPARE pCompareRoutine, UINT32 accessType, PVOID *ppUserData) {
  if (!OmInitialized(oi) || pscanHandle == nullptr || ppUserData == nullptr ||
      !ValidAccess(accessType)) {
    return OM_STATUS(KSSTATUS_INVALID_PARAMETER);
  }
  *ppUserData = nullptr;
  UINT32 scan = Low32(*pscanHandle);
  UINT32 id = 1;
  UINT32 index = 1;
  if (scan == 0) {
    StoreLow32(pscanHandle, 0x01010001);
  } else {
    id = scan & 0xFFFF;
    // A top byte of 0 is what the end-of-list form below leaves behind, and it means the first
    // record of that block.
    index = scan >> 24 != 0 ? scan >> 24 : 1;
    // No block has id 0: only a scan past block 65535 wraps there, and it
    // is at its end instead of starting again.
    if (id == 0) {
      return kNoMore;
    }
  }

  PoolLock(oi, KSO_OBJECT_SHARED_ACCESS);
  for (PLIST_ENTRY e = oi->blockList.Flink; e != &oi->blockList; e = e->Flink) {
    BlockHeader *block = BlockFromLink(e);
    // The block named by the scan may be gone by now. Blocks with lower ids are skipped, and the
    // next higher one is then read from its first record.
    if (block->blockId < id) {
      continue;
    }
    for (UINT32 i = block->blockId == id ? index : 1; i <= oi->objectsPerBlock; ++i) {
      Object *obj = RecordAt(oi, block, i);
      UINT8 flags = OmFlags(obj);
      // Free and marked records are passed over, while pre-allocated ones are returned. The
      // release of a pool depends on this, as it drops the scan's reference to those separately.
      if ((flags & OM_OBJ_LIVE) == 0 || (flags & kAnyMark) != 0) {
        continue;
      }
      if (pCompareRoutine != nullptr && !pCompareRoutine(OmUserDataOf(obj), pCompareData)) {
        continue;
      }
      UINT32 next;
      // The next place is worked out under the pool lock. With 8 records to a block, record 3 of
      // block 2 leads to 0x04010002; record 8 of block 2 with block 5 next leads to 0x01010005;
      // the last record of a final block 5 leads to 0x00000006, where a block added later with a
      // higher id would still be found.
      if (i < oi->objectsPerBlock) {
        next = UINT32{block->blockId} | 0x00010000 | (i + 1) << 24;
      } else if (e->Flink != &oi->blockList) {
        next = UINT32{BlockFromLink(e->Flink)->blockId} | 0x01010000;
      } else {
        next = UINT32{block->blockId} + 1;
      }
      StoreLow32(pscanHandle, next);
      TakeReference(obj);
      PoolUnlock(oi);
      if (accessType != KSO_OBJECT_NO_ACCESS) {
        WaitUntilSettled(obj);
        OmLockAcquire(oi, &obj->protect, accessType);
      }
      *ppUserData = OmUserDataOf(obj);
      return 0;
    }
  }
  PoolUnlock(oi);
  // The scan handle is not moved at the end, so a further call looks again from the same place and
  // can return records made since.
  return kNoMore;
}
