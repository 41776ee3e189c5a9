// Tracked memory: allocation, the checked free, and the index of live blocks.
#include "kso_memory.h"

#include "kso_list.h"
#include "kstl_internal.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <syslog.h>
#include <unordered_map>

namespace {

constexpr UINT32 kMemSignature = KstlSignature('M', 'E', 'M', ' ');
constexpr UINT32 kMemTrailer = KstlSignature('M', 'E', 'M', 'E');
constexpr size_t kHeaderSize = sizeof(KSO_MEM_HANDLE);
constexpr size_t kTrailerSize = sizeof(UINT32);

KstlObjInfo *Instance(IKstl *This) {
  auto *obj = reinterpret_cast<KstlObjInfo *>(This);
  if (obj == nullptr || obj->Signature != KSTL_SIGNATURE) {
    return nullptr;
  }
  return obj;
}

// What the index knows about a live block: enough to check a free without
// trusting the block's own header.
struct LiveBlock {
  IKstl *owner;
  UINT32 size;
  UINT32 poolType;
};

// The index of live blocks, keyed by the address handed to the caller. A
// double free, a foreign pointer or an interior pointer is refused by a
// lookup here before any header is read. Sharded by address so that
// allocations of different instances rarely meet on one lock.
struct IndexShard {
  std::mutex lock;
  std::unordered_map<uintptr_t, LiveBlock> blocks;
};

constexpr unsigned kShardBits = 6;

IndexShard &ShardOf(uintptr_t address) {
  // Never destroyed: plug-in threads may still free blocks while the host
  // process runs its static destructors.
  static IndexShard *const shards = new IndexShard[size_t{1} << kShardBits];
  // Heap addresses share their low bits; a multiplicative hash spreads them.
  uint64_t mixed = static_cast<uint64_t>(address >> 4) * 0x9E3779B97F4A7C15ULL;
  return shards[mixed >> (64 - kShardBits)];
}

pthread_mutex_t *PoolMutex(KstlObjInfo *obj, UINT32 poolType) {
  return poolType == PagedPool ? &obj->ProtectionMutex : &obj->ProtectionSpinLock;
}

void CounterAdd(UINT32 *counter, UINT32 value) {
  __atomic_add_fetch(counter, value, __ATOMIC_RELAXED);
}

void CounterSub(UINT32 *counter, UINT32 value) {
  __atomic_sub_fetch(counter, value, __ATOMIC_RELAXED);
}

PVOID AllocTracked(IKstl *This, UINT32 Size, UINT32 poolType) {
  KstlObjInfo *obj = Instance(This);
  if (obj == nullptr || Size == 0) {
    return nullptr;
  }
  // 64-bit, so a Size near 4 GiB cannot wrap the total.
  uint64_t total = uint64_t{Size} + kHeaderSize + kTrailerSize;
  auto *header = static_cast<PKSO_MEM_HANDLE>(std::malloc(total));
  if (header == nullptr) {
    return nullptr;
  }
  std::memset(header, 0, kHeaderSize);
  KstlListInit(&header->Link);
  KstlListInit(&header->Link2);
  header->Signature = kMemSignature;
  header->Size = Size;
  header->PoolType = poolType;
  header->Owner = This;
  auto *user = reinterpret_cast<unsigned char *>(header) + kHeaderSize;
  std::memcpy(user + Size, &kMemTrailer, kTrailerSize);

  const bool paged = poolType == PagedPool;
  pthread_mutex_t *mutex = PoolMutex(obj, poolType);
  pthread_mutex_lock(mutex);
  // Indexed under the pool lock: a free of this address (which no caller can
  // know yet) would then wait for the link below instead of overtaking it.
  bool indexed = false;
  {
    IndexShard &shard = ShardOf(reinterpret_cast<uintptr_t>(user));
    std::lock_guard<std::mutex> guard(shard.lock);
    try {
      indexed =
          shard.blocks.emplace(reinterpret_cast<uintptr_t>(user), LiveBlock{This, Size, poolType})
              .second;
    } catch (const std::bad_alloc &) {
      indexed = false;
    }
  }
  if (!indexed) {
    pthread_mutex_unlock(mutex);
    std::free(header);
    return nullptr;
  }
  KstlListInsertTail(paged ? &obj->MemoryPagedList : &obj->MemoryNonPagedList, &header->Link);
  if (paged) {
    CounterAdd(&obj->MemoryPagedTotalAllocated, Size);
    CounterAdd(&obj->MemoryPagedInUse, Size);
  } else {
    CounterAdd(&obj->MemoryNonPagedTotalAllocated, Size);
    CounterAdd(&obj->MemoryNonPagedInUse, Size);
  }
  pthread_mutex_unlock(mutex);
  return user;
}

} // namespace

void KstlMemoryOrphanBlocks(IKstl *This) {
  KstlObjInfo *obj = KstlInstance(This);
  for (UINT32 poolType : {UINT32{NonPagedPool}, UINT32{PagedPool}}) {
    PLIST_ENTRY head = poolType == PagedPool ? &obj->MemoryPagedList : &obj->MemoryNonPagedList;
    pthread_mutex_t *mutex = PoolMutex(obj, poolType);
    pthread_mutex_lock(mutex);
    for (PLIST_ENTRY link = head->Flink; link != head; link = link->Flink) {
      // Link is the header's first field.
      const uintptr_t address = reinterpret_cast<uintptr_t>(link) + kHeaderSize;
      IndexShard &shard = ShardOf(address);
      std::lock_guard<std::mutex> guard(shard.lock);
      shard.blocks.erase(address);
    }
    pthread_mutex_unlock(mutex);
  }
}

PVOID KsoAllocNonPagedMemory(IKstl *This, UINT32 Size) {
  return AllocTracked(This, Size, NonPagedPool);
}

PVOID KsoAllocPagedMemory(IKstl *This, UINT32 Size) {
  return AllocTracked(This, Size, PagedPool);
}

KSSTATUS KsoFreeMemory(IKstl *This, PVOID pMemory) {
  KstlObjInfo *obj = Instance(This);
  if (obj == nullptr || pMemory == nullptr) {
    return KSTL_STATUS(KSSTATUS_INVALID_PARAMETER);
  }
  const auto address = reinterpret_cast<uintptr_t>(pMemory);
  enum { kOk, kInvalid, kOverrun, kUnowned } verdict = kOk;
  LiveBlock block{};
  PKSO_MEM_HANDLE header = nullptr;
  {
    IndexShard &shard = ShardOf(address);
    std::lock_guard<std::mutex> guard(shard.lock);
    auto found = shard.blocks.find(address);
    if (found == shard.blocks.end()) {
      verdict = kInvalid;
    } else {
      block = found->second;
      header = reinterpret_cast<PKSO_MEM_HANDLE>(address - kHeaderSize);
      UINT32 trailer = 0;
      if (header->Signature != kMemSignature || header->Size != block.size ||
          header->PoolType != block.poolType) {
        verdict = kInvalid;
      } else if (std::memcpy(&trailer, static_cast<unsigned char *>(pMemory) + block.size,
                             kTrailerSize),
                 trailer != kMemTrailer) {
        verdict = kOverrun;
      } else if (header->Owner != This || block.owner != This) {
        verdict = kUnowned;
      } else {
        // Leaving the index is what claims the block: a racing second free
        // of the same address now misses it.
        shard.blocks.erase(found);
      }
    }
  }
  switch (verdict) {
  case kInvalid:
    syslog(LOG_USER | LOG_DEBUG, "KSTL -KsoFreeMemory- Called with invalid memory pointer\n");
    return KSTL_STATUS(KSSTATUS_BAD_BLOCK);
  case kOverrun:
    syslog(LOG_USER | LOG_DEBUG, "KSTL -KsoFreeMemory- Buffer memory has been overrun\n");
    return KSTL_STATUS(KSSTATUS_BAD_BLOCK);
  case kUnowned:
    syslog(LOG_USER | LOG_DEBUG, "KSTL -KsoFreeMemory- Releasing unowned buffer\n");
    return KSTL_STATUS(KSSTATUS_BAD_BLOCK);
  case kOk:
    break;
  }

  pthread_mutex_t *mutex = PoolMutex(obj, block.poolType);
  pthread_mutex_lock(mutex);
  KstlListRemove(&header->Link);
  CounterSub(block.poolType == PagedPool ? &obj->MemoryPagedInUse : &obj->MemoryNonPagedInUse,
             block.size);
  pthread_mutex_unlock(mutex);

  std::memset(header, 0, kHeaderSize);
  std::free(header);
  return 0;
}
