// Tracked memory of IKstl: blocks charged to the instance that allocates
// them and checked when they are freed.
//
// Block layout (process heap): a 56-byte header (_KSO_MEM_HANDLE_), the
// caller's bytes, then the 4-byte trailer 'MEME' directly after them at
// whatever alignment that gives; Size + 60 bytes in all. The caller gets the
// address just past the header, which is 8-byte aligned: tracked memory is
// not for over-aligned types.
//
// Threading: any thread may allocate or free. Each instance serialises its
// paged blocks under ProtectionMutex and its non-paged blocks under
// ProtectionSpinLock; a process-wide index of live blocks, sharded by
// address, lets a free refuse any pointer that is not a live block without
// reading memory it does not own.
#pragma once

#include "ks_platform.h"

#include <cstddef>

// Header of a tracked block; the caller's bytes follow it.
typedef struct _KSO_MEM_HANDLE_ {
  LIST_ENTRY Link;  // on the owner's paged or non-paged memory list
  LIST_ENTRY Link2; // unused
  UINT32 Signature; // 'MEM '
  UINT32 Size;      // the size the caller asked for
  UINT32 PoolType;  // NonPagedPool or PagedPool
  IKstl *Owner;     // the instance that allocated the block
} KSO_MEM_HANDLE, *PKSO_MEM_HANDLE;

static_assert(sizeof(KSO_MEM_HANDLE) == 56, "tracked block header is 56 bytes");
static_assert(offsetof(KSO_MEM_HANDLE, Link) == 0, "Link at 0");
static_assert(offsetof(KSO_MEM_HANDLE, Link2) == 16, "Link2 at 16");
static_assert(offsetof(KSO_MEM_HANDLE, Signature) == 32, "Signature at 32");
static_assert(offsetof(KSO_MEM_HANDLE, Size) == 36, "Size at 36");
static_assert(offsetof(KSO_MEM_HANDLE, PoolType) == 40, "PoolType at 40");
static_assert(offsetof(KSO_MEM_HANDLE, Owner) == 48, "Owner at 48");

// Allocates Size bytes charged to `This` (not cleared). Returns NULL when
// `This` is NULL or not an IKstl instance, Size is 0, or there is no memory.
// Raises the instance's MemoryNonPagedTotalAllocated and MemoryNonPagedInUse
// (or the paged pair) by Size.
PVOID KsoAllocNonPagedMemory(IKstl *This, UINT32 Size);
PVOID KsoAllocPagedMemory(IKstl *This, UINT32 Size);

// Frees a block allocated through the same instance and lowers its "InUse"
// counter by the block's size. Returns 0, or:
//   0xC7F10004 (code 4)      `This` is NULL or not an instance, or pMemory is NULL;
//   0xC7F11001 (code 0x1001) pMemory is not a live tracked block, its header
//                            is damaged, its trailer was overwritten, or another
//                            instance allocated it. The block (if any) stays
//                            allocated and no counter moves.
KSSTATUS KsoFreeMemory(IKstl *This, PVOID pMemory);

// Called by an instance's final release: its blocks stay allocated (and
// linked among themselves) but leave the index of live blocks, so a free of
// one of them, even through a later instance that happens to get the same
// address, is refused as an invalid pointer. No other thread may use the
// instance any more.
void KstlMemoryOrphanBlocks(IKstl *This);
