// The lookup cache of the name-space providers, in its SLP and host-by-name
// variants: one object pool of entries, one expiry clock for the whole cache.
//
// Locking: hCacheMutex makes the expiry test and the reset of cacheTime one
// step; entries rely on the pool's locks. An entry's key is written by the
// pool's init routine before the entry is on its hash list and never
// changes, so compare routines read it under the pool lock alone; its
// payload is read under the entry's shared lock and written under its
// exclusive lock. A flush runs after the mutex is dropped, so an entry that
// an update creates meanwhile may survive it.
#include "nsp_common.h"

#include <cstring>
#include <ctime>
#include <string>

namespace {

// Entry records (32-byte records of the pool).
typedef struct _SlpCacheInfo {
  STRING resolveName; // own copy, NUL-terminated
  UINT16 serviceType;
  UINT32 servicesReceived;
  IOM *pIOMServiceReplies; // a counted reference while servicesReceived > 0
} SlpCacheInfo;

typedef struct _HostCacheInfo {
  PCHAR pResolveName; // own copy, NUL-terminated
  UINT32 nameLength;
  UINT32 numAddressesFound;
  UINT32 *pLookupResults; // own copy while numAddressesFound > 0
} HostCacheInfo;

constexpr UINT32 kEntrySize = 32;
constexpr UINT32 kEntriesPerBlock = 16;
static_assert(sizeof(SlpCacheInfo) <= kEntrySize);
static_assert(sizeof(HostCacheInfo) <= kEntrySize);

// Names longer than a STRING can count are never cached.
constexpr UINT32 kMaxNameLength = 0xFFFF;

// Compare and init data: the routines get one pointer.
struct KeyRef {
  NspCache *cache;
  const NspCacheKey *key;
};

const WCHAR kResolveCache[] = u"ResolveCache";
const WCHAR kResolveCacheTimeout[] = u"ResolveCacheTimeout";
constexpr UINT32 kValueInfoSize = 536;

KSSTATUS Failure(const NspCache *cache, UINT32 code, int line, const char *function) {
  return KsStatusBuild_log(3, static_cast<int>(cache->facility), static_cast<int>(code), __FILE__,
                           line, function);
}
#define CACHE_STATUS(cache, code) Failure((cache), (code), __LINE__, __func__)

IKstlVtbl const &Vt(const NspCache *cache) {
  return *cache->pIKstl->lpVtbl;
}

BOOLEAN CompareEntry(PVOID pUserData, PVOID pCompareData) {
  const auto *ref = static_cast<const KeyRef *>(pCompareData);
  NspCache *cache = ref->cache;
  const NspCacheKey *key = ref->key;
  if (cache->variant == NSP_CACHE_SLP) {
    auto *entry = static_cast<SlpCacheInfo *>(pUserData);
    if (entry->serviceType != key->serviceType) {
      return FALSE;
    }
    STRING wanted;
    wanted.Length = static_cast<UINT16>(key->nameLength);
    wanted.MaximumLength = wanted.Length;
    wanted.Buffer = const_cast<PCHAR>(key->name);
    return Vt(cache).KsoCompareString(cache->pIKstl, &entry->resolveName, &wanted, TRUE) == 0;
  }
  auto *entry = static_cast<HostCacheInfo *>(pUserData);
  return entry->nameLength == key->nameLength &&
         Vt(cache).KsoCompareMemory(cache->pIKstl, entry->pResolveName,
                                    const_cast<CHAR *>(key->name),
                                    key->nameLength) == key->nameLength;
}

// Writes the key of a new entry: its own copy of the name. Runs under the
// pool lock, once for every record the pool makes for this update.
KSSTATUS InitEntry(PVOID pUserData, PVOID pInitData) {
  const auto *ref = static_cast<const KeyRef *>(pInitData);
  NspCache *cache = ref->cache;
  const NspCacheKey *key = ref->key;
  auto *copy =
      static_cast<PCHAR>(Vt(cache).KsoAllocPagedMemory(cache->pIKstl, key->nameLength + 1));
  if (copy == nullptr) {
    // Returned to CacheUpdate only, which stays silent.
    return KsStatusMake(3, cache->facility, KSSTATUS_INSUFFICIENT_RESOURCES);
  }
  if (key->nameLength > 0) {
    std::memcpy(copy, key->name, key->nameLength);
  }
  copy[key->nameLength] = '\0';
  if (cache->variant == NSP_CACHE_SLP) {
    auto *entry = static_cast<SlpCacheInfo *>(pUserData);
    entry->resolveName.Length = static_cast<UINT16>(key->nameLength);
    entry->resolveName.MaximumLength = static_cast<UINT16>(key->nameLength);
    entry->resolveName.Buffer = copy;
    entry->serviceType = key->serviceType;
  } else {
    auto *entry = static_cast<HostCacheInfo *>(pUserData);
    entry->pResolveName = copy;
    entry->nameLength = key->nameLength;
  }
  return 0;
}

// Drops what an entry's payload holds; the entry's lock is held exclusively
// (or nobody can reach it any more).
void ClearPayload(NspCache *cache, PVOID pUserData) {
  if (cache->variant == NSP_CACHE_SLP) {
    auto *entry = static_cast<SlpCacheInfo *>(pUserData);
    if (entry->pIOMServiceReplies != nullptr) {
      entry->pIOMServiceReplies->lpVtbl->Release(entry->pIOMServiceReplies);
      entry->pIOMServiceReplies = nullptr;
    }
    entry->servicesReceived = 0;
  } else {
    auto *entry = static_cast<HostCacheInfo *>(pUserData);
    if (entry->pLookupResults != nullptr) {
      Vt(cache).KsoFreeMemory(cache->pIKstl, entry->pLookupResults);
      entry->pLookupResults = nullptr;
    }
    entry->numAddressesFound = 0;
  }
}

// Reads the first 32-bit number of a value below an open key: true when the
// query succeeds and the value holds a number.
bool QueryNumber(NspCache *cache, HANDLE key, const WCHAR *name, UCHAR *info, UINT32 *out) {
  UINT32 resultLength = 0;
  std::u16string valueName(name);
  if (Vt(cache).KsoQueryValueKey(cache->pIKstl, key, valueName.data(), info, kValueInfoSize,
                                 &resultLength) != 0) {
    return false;
  }
  return NspValueNumber(info, kValueInfoSize, out);
}

void Flush(NspCache *cache) {
  IOM *pool = cache->pCachePool;
  HANDLE scan = nullptr;
  PVOID entry = nullptr;
  while (pool->lpVtbl->EnumerateObjects(pool, &scan, nullptr, nullptr, KSO_OBJECT_EXCLUSIVE_ACCESS,
                                        &entry) == 0) {
    pool->lpVtbl->DeleteObject(pool, entry, KSO_OBJECT_EXCLUSIVE_ACCESS);
  }
}

void ReleaseParts(NspCache *cache) {
  if (cache->pCachePool != nullptr) {
    cache->pCachePool->lpVtbl->Release(cache->pCachePool);
    cache->pCachePool = nullptr;
  }
  if (cache->hCacheMutex != nullptr) {
    Vt(cache).KsoDestroyMutex(cache->pIKstl, cache->hCacheMutex);
    cache->hCacheMutex = nullptr;
  }
}

// A copy of `count` IPv4 addresses in paged memory of the cache's IKstl:
// NULL when it cannot be allocated or its size does not fit a UINT32.
UINT32 *CopyAddresses(NspCache *cache, const UINT32 *addresses, UINT32 count) {
  const UINT64 bytes = UINT64{count} * sizeof(UINT32);
  if (bytes > 0xFFFFFFFFull) {
    return nullptr;
  }
  auto *copy = static_cast<UINT32 *>(
      Vt(cache).KsoAllocPagedMemory(cache->pIKstl, static_cast<UINT32>(bytes)));
  if (copy != nullptr) {
    std::memcpy(copy, addresses, static_cast<size_t>(bytes));
  }
  return copy;
}

} // namespace

bool NspValueNumber(const void *info, UINT32 infoSize, UINT32 *out) {
  constexpr UINT32 kHead = offsetof(KSO_KEY_VALUE_INFORMATION, KeyValueName);
  if (info == nullptr || infoSize < kHead) {
    return false;
  }
  KSO_KEY_VALUE_INFORMATION head;
  std::memcpy(&head, info, kHead);
  // A shorter value would leave bytes of the record that the query did not
  // write in the number.
  if (head.ValueLength < sizeof(UINT32) || head.ValueOffset > infoSize ||
      infoSize - head.ValueOffset < sizeof(UINT32)) {
    return false;
  }
  std::memcpy(out, static_cast<const UCHAR *>(info) + head.ValueOffset, sizeof *out);
  return true;
}

UINT64 NspMonotonicClock(void) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<UINT64>(now.tv_sec) * NSP_CACHE_TICKS_PER_SECOND +
         static_cast<UINT64>(now.tv_nsec) / 100;
}

void ReadCacheConfiguration(NspCache *cache, PWCHAR keyName) {
  auto *info = static_cast<UCHAR *>(Vt(cache).KsoAllocPagedMemory(cache->pIKstl, kValueInfoSize));
  if (info == nullptr) {
    return;
  }
  HANDLE key = nullptr;
  if (Vt(cache).KsoOpenKey(cache->pIKstl, keyName, KSO_KEY_READ, &key) == 0) {
    UINT32 number = 0;
    if (QueryNumber(cache, key, kResolveCache, info, &number) && number == 0) {
      cache->cacheEnabled = FALSE;
    }
    if (QueryNumber(cache, key, kResolveCacheTimeout, info, &number) && number != 0) {
      cache->cacheTimeout = UINT64{number} * NSP_CACHE_TICKS_PER_SECOND;
    }
    Vt(cache).KsoCloseKey(cache->pIKstl, key);
  }
  Vt(cache).KsoFreeMemory(cache->pIKstl, info);
}

KSSTATUS CacheInitialize(NspCache *cache, IKstl *k, UINT32 variant, PWCHAR keyName,
                         PFN_OBJECT_ROUTINE entryRoutine) {
  cache->pIKstl = k;
  cache->variant = variant;
  cache->facility = variant == NSP_CACHE_SLP ? KS_FACILITY_SLP : KS_FACILITY_HOSTBYNAME;
  cache->cacheEnabled = TRUE;
  cache->cacheTimeout = NSP_CACHE_DEFAULT_TIMEOUT;
  cache->pCachePool = nullptr;
  cache->hCacheMutex = nullptr;
  if (cache->clock == nullptr) {
    cache->clock = NspMonotonicClock;
  }
  ReadCacheConfiguration(cache, keyName);
  if (!cache->cacheEnabled) {
    return 0;
  }

  KSSTATUS st = NspCreatePool(kEntrySize, kEntriesPerBlock, entryRoutine, 0, &cache->pCachePool);
  if (st == 0) {
    st = Vt(cache).KsoAllocMutex(k, 0, &cache->hCacheMutex);
    if (st != 0) {
      cache->hCacheMutex = nullptr;
    }
  }
  if (st != 0) {
    ReleaseParts(cache);
    // Nothing may reach the parts just released.
    cache->cacheEnabled = FALSE;
    return st;
  }
  cache->cacheTime = cache->clock();
  return 0;
}

KSSTATUS CacheLookup(NspCache *cache, const NspCacheKey *key, NspCachePayload *out) {
  std::memset(out, 0, sizeof *out);
  if (!cache->cacheEnabled) {
    return CACHE_STATUS(cache, 19);
  }
  if (Vt(cache).KsoAcquireMutex(cache->pIKstl, cache->hCacheMutex) != 0) {
    return CACHE_STATUS(cache, 19);
  }
  const UINT64 now = cache->clock();
  if (now > cache->cacheTime + cache->cacheTimeout) {
    cache->cacheTime = now;
    Vt(cache).KsoReleaseMutex(cache->pIKstl, cache->hCacheMutex);
    Flush(cache);
    return CACHE_STATUS(cache, 19);
  }
  Vt(cache).KsoReleaseMutex(cache->pIKstl, cache->hCacheMutex);

  if (key->nameLength > kMaxNameLength) {
    return CACHE_STATUS(cache, 19);
  }
  KeyRef ref{cache, key};
  PVOID entry = nullptr;
  IOM *pool = cache->pCachePool;
  if (pool->lpVtbl->FindObject(pool, &ref, CompareEntry, 0, KSO_OBJECT_SHARED_ACCESS, &entry) !=
      0) {
    return CACHE_STATUS(cache, 19);
  }
  KSSTATUS st = 0;
  if (cache->variant == NSP_CACHE_SLP) {
    auto *slp = static_cast<SlpCacheInfo *>(entry);
    out->count = slp->servicesReceived;
    if (slp->servicesReceived > 0 && slp->pIOMServiceReplies != nullptr) {
      slp->pIOMServiceReplies->lpVtbl->AddRef(slp->pIOMServiceReplies);
      out->pReplies = slp->pIOMServiceReplies;
    }
  } else {
    auto *host = static_cast<HostCacheInfo *>(entry);
    if (host->numAddressesFound > 0) {
      UINT32 *copy = CopyAddresses(cache, host->pLookupResults, host->numAddressesFound);
      if (copy == nullptr) {
        st = CACHE_STATUS(cache, KSSTATUS_INSUFFICIENT_RESOURCES);
      } else {
        out->count = host->numAddressesFound;
        out->pAddresses = copy;
      }
    }
  }
  pool->lpVtbl->DereferenceObject(pool, entry, KSO_OBJECT_SHARED_ACCESS);
  return st;
}

void CacheUpdate(NspCache *cache, const NspCacheKey *key, const NspCachePayload *payload) {
  if (!cache->cacheEnabled || key->nameLength > kMaxNameLength) {
    return;
  }
  // The host variant's copy of the addresses, made before anything else so
  // that a failure stores nothing.
  UINT32 *addresses = nullptr;
  if (cache->variant == NSP_CACHE_HOST && payload->count > 0) {
    if (payload->pAddresses == nullptr) {
      return;
    }
    addresses = CopyAddresses(cache, payload->pAddresses, payload->count);
    if (addresses == nullptr) {
      return;
    }
  }

  KeyRef ref{cache, key};
  PVOID entry = nullptr;
  UINT32 mode = 0;
  IOM *pool = cache->pCachePool;
  KSSTATUS st = pool->lpVtbl->CreateObject(pool, &ref, InitEntry, &ref, CompareEntry, 0,
                                           KSO_OBJECT_EXCLUSIVE_ACCESS, KSO_OBJECT_EXCLUSIVE_ACCESS,
                                           &entry, &mode);
  if (st != 0) {
    if (addresses != nullptr) {
      Vt(cache).KsoFreeMemory(cache->pIKstl, addresses);
    }
    return;
  }
  // A new entry has an empty payload; an existing one gives up its own.
  ClearPayload(cache, entry);
  if (cache->variant == NSP_CACHE_SLP) {
    auto *slp = static_cast<SlpCacheInfo *>(entry);
    slp->servicesReceived = payload->count;
    if (payload->count > 0 && payload->pReplies != nullptr) {
      payload->pReplies->lpVtbl->AddRef(payload->pReplies);
      slp->pIOMServiceReplies = payload->pReplies;
    }
  } else {
    auto *host = static_cast<HostCacheInfo *>(entry);
    host->numAddressesFound = payload->count;
    host->pLookupResults = addresses;
  }
  pool->lpVtbl->DereferenceObject(pool, entry, KSO_OBJECT_EXCLUSIVE_ACCESS);
}

void CacheUnInitialize(NspCache *cache) {
  if (cache->pCachePool != nullptr) {
    Flush(cache);
  }
  ReleaseParts(cache);
  cache->cacheEnabled = FALSE;
}

void CacheEntryCleanup(NspCache *cache, PVOID entry) {
  ClearPayload(cache, entry);
  if (cache->variant == NSP_CACHE_SLP) {
    auto *slp = static_cast<SlpCacheInfo *>(entry);
    if (slp->resolveName.Buffer != nullptr) {
      Vt(cache).KsoFreeMemory(cache->pIKstl, slp->resolveName.Buffer);
      slp->resolveName.Buffer = nullptr;
    }
  } else {
    auto *host = static_cast<HostCacheInfo *>(entry);
    if (host->pResolveName != nullptr) {
      Vt(cache).KsoFreeMemory(cache->pIKstl, host->pResolveName);
      host->pResolveName = nullptr;
    }
  }
}
