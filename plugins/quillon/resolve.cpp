// The resolver thread of a lookup and the system resolver behind it.
#include "internal.h"

#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <sys/socket.h>

namespace {

// gethostbyname_r's work buffer starts here and doubles on ERANGE up to the
// limit; a name whose answer needs more is not resolved.
constexpr UINT32 kFirstWorkBuffer = 1024;
// With doubling from 1024 this allows 11 attempts, the last with 1048576 bytes.
constexpr UINT32 kMaxWorkBuffer = 1u << 20;

} // namespace

// On RESOLVE_FOUND the caller owns the array in pAddresses; the other outcomes leave null and 0.
ResolveOutcome SystemResolve(const char *name, UINT32 **pAddresses, UINT32 *pCount) {
  *pAddresses = nullptr;
  *pCount = 0;
  const IKstlVtbl &k = *pIKstl->lpVtbl;
  for (UINT32 size = kFirstWorkBuffer; size <= kMaxWorkBuffer; size *= 2) {
    auto *work = static_cast<char *>(k.KsoAllocPagedMemory(pIKstl, size));
    if (work == nullptr) {
      return RESOLVE_NO_ANSWER;
    }
    hostent entry{};
    hostent *found = nullptr;
    int herr = 0;
    const int rc = gethostbyname_r(name, &entry, work, size, &found, &herr);
    // A short buffer can show in the return value or as NETDB_INTERNAL with errno, so both are
    // tested before a null found is taken as an answer.
    if (rc == ERANGE || (found == nullptr && herr == NETDB_INTERNAL && errno == ERANGE)) {
      k.KsoFreeMemory(pIKstl, work);
      continue;
    }
    ResolveOutcome outcome = RESOLVE_NO_ANSWER;
    if (found == nullptr) {
      // Only an answer that the name has no address is worth remembering.
      outcome = herr == HOST_NOT_FOUND || herr == NO_DATA ? RESOLVE_NOT_FOUND : RESOLVE_NO_ANSWER;
    } else if (found->h_addrtype != AF_INET || found->h_length != 4) {
      outcome = RESOLVE_NOT_IPV4;
    } else {
      UINT32 count = 0;
      while (found->h_addr_list != nullptr && found->h_addr_list[count] != nullptr) {
        ++count;
      }
      if (count == 0) {
        outcome = RESOLVE_NOT_FOUND;
      } else {
        // The found addresses lie in the work buffer, which is freed below, so they are copied
        // out, their bytes still in network order. If this allocation fails, the outcome stays
        // RESOLVE_NO_ANSWER, which ResolveThread does not cache.
        auto *addresses =
            static_cast<UINT32 *>(k.KsoAllocPagedMemory(pIKstl, count * sizeof(UINT32)));
        if (addresses != nullptr) {
          for (UINT32 i = 0; i < count; ++i) {
            std::memcpy(&addresses[i], found->h_addr_list[i], sizeof(UINT32));
          }
          *pAddresses = addresses;
          *pCount = count;
          outcome = RESOLVE_FOUND;
        }
      }
    }
    k.KsoFreeMemory(pIKstl, work);
    return outcome;
  }
  return RESOLVE_NO_ANSWER;
}

// Resolves with a reference to the record but without its lock, so Next and End are not held up by
// a slow resolver; the lock is taken just to publish.
void ResolveThread(HANDLE hThread, PVOID pContext) {
  const IKstlVtbl &k = *pIKstl->lpVtbl;
  PVOID user = nullptr;
  if (pLookupPool->lpVtbl->ReferenceObjectByHandle(pLookupPool, pContext, KSO_OBJECT_NO_ACCESS,
                                                   &user) != 0) {
    k.KsoExitThread(pIKstl, hThread, 0, TRUE);
    return;
  }
  auto *record = static_cast<LookupInfo *>(user);
  // Set by Begin before this thread started; never changed afterwards.
  NspCacheKey key;
  key.name = record->oemServiceName;
  key.nameLength = record->oemServiceInfo.Length;
  key.serviceType = 0;

  NspCachePayload cached;
  UINT32 *addresses = nullptr;
  UINT32 count = 0;
  // A cache-only lookup takes remembered addresses and does not ask the resolver; a miss publishes
  // a count of 0.
  if ((record->controlFlags & NSP_CACHE_ONLY) != 0) {
    if (CacheLookup(&g_HostCache, &key, &cached) == 0) {
      addresses = cached.pAddresses;
      count = cached.count;
    }
  } else {
    const KSSTATUS hit = CacheLookup(&g_HostCache, &key, &cached);
    if (hit == 0 && cached.count > 0) {
      // Only remembered failures stop a network lookup.
      k.KsoFreeMemory(pIKstl, cached.pAddresses);
    }
    if (hit != 0 || cached.count > 0) {
      const ResolveOutcome outcome = SystemResolve(record->oemServiceName, &addresses, &count);
      // With RESOLVE_NOT_FOUND the count is 0, which makes this a remembered failure that the test
      // above honours on a later lookup. The array still belongs to this thread after the update.
      NspCachePayload fresh{count, nullptr, addresses};
      if (outcome == RESOLVE_NOT_FOUND || outcome == RESOLVE_FOUND) {
        CacheUpdate(&g_HostCache, &key, &fresh);
      }
    }
  }

  pLookupPool->lpVtbl->AcquireObject(pLookupPool, user, KSO_OBJECT_EXCLUSIVE_ACCESS);
  // Ownership moves to the record here, and the null keeps the free below from touching the array.
  // The event is signalled for a count of 0 too, so a waiting caller learns of the failure.
  if (!record->lookupEnded) {
    record->numAddressesFound = count;
    record->pLookupResults = addresses;
    addresses = nullptr;
    k.KsoSignalEvent(pIKstl, record->pEventObject, nullptr);
  }
  pLookupPool->lpVtbl->DereferenceObject(pLookupPool, user, KSO_OBJECT_EXCLUSIVE_ACCESS);
  if (addresses != nullptr) {
    k.KsoFreeMemory(pIKstl, addresses);
  }
  k.KsoExitThread(pIKstl, hThread, 0, TRUE);
}
