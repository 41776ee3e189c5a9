// The end of records and pools: delete, deallocate, dereference, the free of
// a record, the per-pool deletion thread, and the release of a pool.
#include "kso_objmgr.h"

#include "kso_list.h"
#include "kso_memory.h"

namespace {

constexpr UINT8 kAnyMark = OM_OBJ_DELETED | OM_OBJ_DEALLOCATED;

void PoolLock(ObjectInfo *oi) {
  OmLockAcquire(oi, &oi->protect, KSO_OBJECT_EXCLUSIVE_ACCESS);
}
void PoolUnlock(ObjectInfo *oi) {
  OmLockRelease(oi, &oi->protect);
}

Object *FromLink(PLIST_ENTRY link) {
  return reinterpret_cast<Object *>(link);
}

// Runs the routines of queued records, one at a time, with the pool lock
// released while each runs; ends when the list is empty or the pool ended.
void DeletionThread(HANDLE self, PVOID context) {
  auto *oi = static_cast<ObjectInfo *>(context);
  IKstl *kstl = oi->pIKstl; // the pool may be gone before the thread ends
  PoolLock(oi);
  while (!KstlListIsEmpty(&oi->objDeleteList)) {
    Object *obj = FromLink(KstlListRemoveHead(&oi->objDeleteList));
    if (OmFreeRecord(oi, obj, true)) {
      KsoExitThread(kstl, self, 0, TRUE);
      return;
    }
  }
  oi->objDeleteActive = FALSE;
  PoolUnlock(oi);
  KsoExitThread(kstl, self, 0, TRUE);
}

// Pool lock held exclusively. A thread that cannot start leaves the record
// queued until the next queueing starts one.
void QueueForDeletion(ObjectInfo *oi, Object *obj) {
  KstlListInsertTail(&oi->objDeleteList, &obj->objectLink);
  if (oi->objDeleteActive) {
    return;
  }
  oi->objDeleteActive = TRUE;
  if (KsoCreateThread(oi->pIKstl, KSO_PRIORITY_NORMAL, DeletionThread, oi,
                      &oi->objDeleteWorkHandle) != 0) {
    oi->objDeleteActive = FALSE;
  }
}

KSSTATUS DeleteOrDeallocate(ObjectInfo *oi, PVOID pUserData, UINT32 accessType, UINT8 mark) {
  if (!OmInitialized(oi) || pUserData == nullptr || accessType > KSO_OBJECT_SHARED_ACCESS) {
    return OM_STATUS(KSSTATUS_INVALID_PARAMETER);
  }
  Object *obj = OmObjectOf(pUserData);
  bool markedHere = false;
  if (accessType == KSO_OBJECT_EXCLUSIVE_ACCESS && (OmFlags(obj) & kAnyMark) == 0) {
    // Unreachable for new lookups from this moment on.
    OmOrFlags(obj, mark);
    markedHere = true;
  }
  // The caller's lock goes first, so that the pool lock comes before it.
  if (accessType != KSO_OBJECT_NO_ACCESS) {
    OmLockRelease(oi, &obj->protect);
  }
  PoolLock(oi);
  OmLockAcquire(oi, &obj->protect, KSO_OBJECT_EXCLUSIVE_ACCESS);
  UINT8 flags = OmFlags(obj);
  if ((flags & kAnyMark) == 0 || markedHere) {
    KstlListRemove(&obj->objectLink);
    if ((flags & OM_OBJ_PREALLOCATED) != 0) {
      // Off the pre-allocated list. A deleted one is then counted as in use
      // until its free, which returns it to its block; a deallocated one
      // returns to the list at its free.
      --oi->statsPreallocated;
      if (mark == OM_OBJ_DELETED) {
        ++oi->statsInUse;
      }
    }
    if (mark == OM_OBJ_DELETED) {
      flags = static_cast<UINT8>((flags | OM_OBJ_DELETED) & ~OM_OBJ_PREALLOCATED);
    } else {
      flags |= OM_OBJ_DEALLOCATED;
    }
    OmSetFlags(obj, flags);
  }
  OmLockRelease(oi, &obj->protect);

  UINT32 count = __atomic_load_n(&obj->instanceCount, __ATOMIC_ACQUIRE);
  if (count > 0) {
    count = __atomic_sub_fetch(&obj->instanceCount, 1, __ATOMIC_ACQ_REL);
    if (count > 0) {
      PoolUnlock(oi);
      return 0;
    }
  }
  if (OmFreeRecord(oi, obj, false)) {
    return OM_STATUS(KSSTATUS_POOL_ENDED);
  }
  PoolUnlock(oi);
  return 0;
}

// At the last Release: deletes every record, frees what no caller holds,
// and deallocates the pool now or at the free of its last held record.
void ReleasePool(ObjectInfo *oi) {
  IKstl *kstl = oi->pIKstl;
  if (!OmInitialized(oi)) {
    KsoFreeMemory(kstl, oi);
    return;
  }
  // The enumeration's reference is the one each delete drops, so records
  // that callers still hold stay alive. Pre-allocated records are freed
  // from their list below; only the enumeration's reference goes here.
  HANDLE scan = nullptr;
  PVOID user = nullptr;
  while (ObjectEnumerate(oi, &scan, nullptr, nullptr, KSO_OBJECT_NO_ACCESS, &user) == 0) {
    if ((OmFlags(OmObjectOf(user)) & OM_OBJ_PREALLOCATED) != 0) {
      ObjectDereference(oi, user, KSO_OBJECT_NO_ACCESS);
    } else {
      ObjectDelete(oi, user, KSO_OBJECT_NO_ACCESS);
    }
  }

  PoolLock(oi);
  OmOrPoolFlags(oi, OM_POOL_RELEASING);
  while (!KstlListIsEmpty(&oi->allocatedList)) {
    Object *obj = FromLink(KstlListRemoveHead(&oi->allocatedList));
    --oi->statsPreallocated;
    ++oi->statsInUse;
    OmSetFlags(obj, static_cast<UINT8>((OmFlags(obj) | OM_OBJ_DELETED) &
                                       ~(OM_OBJ_PREALLOCATED | OM_OBJ_DEALLOCATED)));
    if (OmFreeRecord(oi, obj, true)) {
      return;
    }
  }
  for (;;) {
    BlockHeader *idle = nullptr;
    for (PLIST_ENTRY e = oi->blockList.Flink; e != &oi->blockList; e = e->Flink) {
      auto *block = reinterpret_cast<BlockHeader *>(e);
      if (block->freeObjectCount == oi->objectsPerBlock) {
        idle = block;
        break;
      }
    }
    if (idle == nullptr) {
      break;
    }
    oi->statsAllocated -= oi->objectsPerBlock;
    KstlListRemove(&idle->blockLink);
    KsoFreeMemory(kstl, idle);
  }
  if (KstlListIsEmpty(&oi->blockList)) {
    OmPoolDeallocate(oi);
    return;
  }
  // The free of the last held record ends the pool.
  PoolUnlock(oi);
}

} // namespace

bool OmFreeRecord(ObjectInfo *oi, Object *obj, bool fromThreadOrRelease) {
  PoolUnlock(oi);
  UINT8 flags = OmFlags(obj);
  const bool wasPreallocated = (flags & OM_OBJ_PREALLOCATED) != 0;
  const bool queue = (OmPoolFlags(oi) & OM_POOL_DEFERRED_DELETE) != 0 && !fromThreadOrRelease;
  if ((flags & OM_OBJ_LIVE) != 0) {
    if ((flags & OM_OBJ_DELETED) != 0 && oi->pfDelete != nullptr) {
      if (queue) {
        PoolLock(oi);
        QueueForDeletion(oi, obj);
        return false;
      }
      oi->pfDelete(OmUserDataOf(obj));
    } else if ((flags & OM_OBJ_DEALLOCATED) != 0) {
      if (oi->pfDeallocate != nullptr) {
        if (queue) {
          PoolLock(oi);
          QueueForDeletion(oi, obj);
          return false;
        }
        oi->pfDeallocate(OmUserDataOf(obj));
      }
      flags |= OM_OBJ_PREALLOCATED;
    }
  }
  // A deallocated record keeps its lock for its next opener.
  if ((flags & OM_OBJ_DEALLOCATED) == 0) {
    OmLockDestroy(oi, &obj->protect);
  }

  PoolLock(oi);
  if (!wasPreallocated) {
    --oi->statsInUse;
  }
  if ((flags & OM_OBJ_PREALLOCATED) != 0) {
    ++obj->handleInstance;
    OmSetFlags(obj, static_cast<UINT8>(flags & ~kAnyMark));
    KstlListInsertTail(&oi->allocatedList, &obj->objectLink);
    ++oi->statsPreallocated;
    return false;
  }
  BlockHeader *block = obj->blockStart;
  ++block->freeObjectCount;
  const bool releasing = (OmPoolFlags(oi) & OM_POOL_RELEASING) != 0;
  if (block->freeObjectCount < oi->objectsPerBlock ||
      ((flags & OM_OBJ_PERMANENT) != 0 && !releasing)) {
    ++obj->handleInstance;
    OmSetFlags(obj, static_cast<UINT8>(OM_OBJ_FREE | (flags & OM_OBJ_PERMANENT)));
    KstlListInsertTail(&block->freeList, &obj->objectLink);
    return false;
  }
  // The whole block is free: give it back.
  oi->statsAllocated -= oi->objectsPerBlock;
  KstlListRemove(&block->blockLink);
  KsoFreeMemory(oi->pIKstl, block);
  if (releasing && KstlListIsEmpty(&oi->blockList)) {
    OmPoolDeallocate(oi);
    return true;
  }
  return false;
}

bool OmDropReference(ObjectInfo *oi, Object *obj) {
  UINT32 count = __atomic_load_n(&obj->instanceCount, __ATOMIC_ACQUIRE);
  if (count > 0) {
    count = __atomic_sub_fetch(&obj->instanceCount, 1, __ATOMIC_ACQ_REL);
  }
  if (count == 0 && (OmFlags(obj) & kAnyMark) != 0) {
    return OmFreeRecord(oi, obj, false);
  }
  return false;
}

void OmPoolDeallocate(ObjectInfo *oi) {
  IKstl *kstl = oi->pIKstl;
  if (oi->pHashListArray != nullptr) {
    KsoFreeMemory(kstl, oi->pHashListArray);
    oi->pHashListArray = nullptr;
  }
  OmOrPoolFlags(oi, OM_POOL_DEALLOCATED);
  if (oi->protect.handle != nullptr) {
    PoolUnlock(oi);
    OmLockDestroy(oi, &oi->protect);
  }
  KsoFreeMemory(kstl, oi);
}

KSSTATUS ObjectDelete(ObjectInfo *oi, PVOID pUserData, UINT32 accessType) {
  return DeleteOrDeallocate(oi, pUserData, accessType, OM_OBJ_DELETED);
}

KSSTATUS ObjectDeallocate(ObjectInfo *oi, PVOID pUserData, UINT32 accessType) {
  return DeleteOrDeallocate(oi, pUserData, accessType, OM_OBJ_DEALLOCATED);
}

KSSTATUS ObjectDereference(ObjectInfo *oi, PVOID pUserData, UINT32 accessType) {
  if (!OmInitialized(oi) || pUserData == nullptr || accessType > KSO_OBJECT_SHARED_ACCESS) {
    return OM_STATUS(KSSTATUS_INVALID_PARAMETER);
  }
  Object *obj = OmObjectOf(pUserData);
  if (accessType != KSO_OBJECT_NO_ACCESS) {
    OmLockRelease(oi, &obj->protect);
  }
  PoolLock(oi);
  // A free that ended the pool took the pool lock with it.
  if (!OmDropReference(oi, obj)) {
    PoolUnlock(oi);
  }
  return 0;
}

KSSTATUS ObjectDecrement(ObjectInfo *oi, PVOID pUserData) {
  return ObjectDereference(oi, pUserData, KSO_OBJECT_NO_ACCESS);
}

UINT32 ObjectRelease(ObjectInfo *oi) {
  UINT32 count = __atomic_sub_fetch(&oi->cReference, 1, __ATOMIC_ACQ_REL);
  if (count > 0) {
    return count;
  }
  ReleasePool(oi);
  return 0;
}
