// The provider interface of the SLP provider: lookups in both name spaces
// with their worker threads, the SLP search and the address making of each
// URL found, the results, and registration.
#include "internal.h"

#include <cstring>

namespace {

// Answers name-service lookups by searching SLP on a worker thread, and registers or withdraws
// service URLs. A Begin function checks the query, fills a LookupInfo and starts the worker, which
// collects replies in the lookup's pool and then publishes their count and signals the caller's
// event. Next hands out one reply per call and signals again while more remain; End sets the ended
// bit that the worker tests between its steps. The record's lock guards the state shared by caller
// and worker, while the directory name space also consults and updates g_SlpCache.
const UINT32 kDirectoryNameSpaces[] = {NS_SLP_DIRECTORY};
const UINT32 kGenericNameSpaces[] = {NS_SLP_GENERIC};

constexpr char kTreeServiceType[] = "vrxap.tolvar";
constexpr char kServerServiceType[] = "tolmere.tolvar";
constexpr char kAddressAttribute[] = "svcaddr-ws";

constexpr UINT32 kHostAddressRoom = 20;
constexpr UINT32 kResolutionLimit = 50000000; // 5 s in 100-ns units
constexpr UINT32 kEntrySize = NSP_IPV4_ENTRY_SIZE;

const IKstlVtbl &K() {
  return *pIKstl->lpVtbl;
}

void Free(PVOID p) {
  if (p != nullptr) {
    K().KsoFreeMemory(pIKstl, p);
  }
}

// The answer may be out of date as soon as the lock drops, so it only saves useless work; Publish
// tests the bit again under the lock before it changes anything.
bool Ended(LookupInfo *lookup) {
  pLookupPool->lpVtbl->AcquireObject(pLookupPool, lookup, KSO_OBJECT_EXCLUSIVE_ACCESS);
  const bool ended = (lookup->queryState & LDS_LOOKUP_ENDED) != 0;
  pLookupPool->lpVtbl->ReleaseObject(pLookupPool, lookup);
  return ended;
}

// Creates a lookup record with the checks' results stored; exclusive access
// held.
KSSTATUS NewLookup(const NSPServiceInfo *pQuery, UINT32 controlFlags, HANDLE hEvent,
                   LookupInfo **out) {
  PVOID user = nullptr;
  UINT32 mode = 0;
  KSSTATUS st = pLookupPool->lpVtbl->CreateObject(pLookupPool, nullptr, nullptr, nullptr, nullptr,
                                                  0, KSO_OBJECT_EXCLUSIVE_ACCESS,
                                                  KSO_OBJECT_EXCLUSIVE_ACCESS, &user, &mode);
  if (st != 0) {
    return st;
  }
  // From here the caller holds the record exclusively and must pass it on to StartWorker or
  // DeleteLookup, which give that access up.
  auto *lookup = static_cast<LookupInfo *>(user);
  lookup->controlFlags = controlFlags;
  lookup->eventObject = hEvent;
  // Only the first protocol of the query becomes the filter. Without one the field stays 0 from
  // the zero-filled record, which accepts any protocol.
  if (pQuery->afProtocolCount > 0 && pQuery->pAfProtocols != nullptr) {
    lookup->protocol = static_cast<UINT16>(pQuery->pAfProtocols[0].iProtocol);
  }
  *out = lookup;
  return 0;
}

void DeleteLookup(LookupInfo *lookup) {
  pLookupPool->lpVtbl->DeleteObject(pLookupPool, lookup, KSO_OBJECT_EXCLUSIVE_ACCESS);
}

// Hands out the handle and starts the worker; a failure deletes the record.
KSSTATUS StartWorker(LookupInfo *lookup, PKSO_THREAD_ROUTINE routine, HANDLE *phLookup) {
  // The worker gets the handle, not the record's address. If the caller ends the lookup before the
  // thread runs, turning the handle into a reference fails and the worker leaves without touching
  // the record.
  HANDLE handle = nullptr;
  pLookupPool->lpVtbl->GetObjectHandle(pLookupPool, lookup, &handle);
  *phLookup = handle;
  HANDLE thread = nullptr;
  KSSTATUS st = K().KsoCreateThread(pIKstl, KSO_PRIORITY_NORMAL, routine, handle, &thread);
  if (st != 0) {
    *phLookup = nullptr;
    DeleteLookup(lookup);
    return st;
  }
  // Exclusive access is held until here, so the worker's first call to Ended waits until the start
  // is complete.
  pLookupPool->lpVtbl->DereferenceObject(pLookupPool, lookup, KSO_OBJECT_EXCLUSIVE_ACCESS);
  return 0;
}

// Publishes what the worker kept and signals the caller, unless ended.
void Publish(LookupInfo *lookup, UINT32 kept, IOM *cachedPool) {
  // Takes over the caller's reference to cachedPool. If the lookup is still open the pool replaces
  // the lookup's own one, which is then released; if it has ended, cachedPool itself is released.
  // Both releases wait until the record's lock is dropped.
  IOM *drop = nullptr;
  pLookupPool->lpVtbl->AcquireObject(pLookupPool, lookup, KSO_OBJECT_EXCLUSIVE_ACCESS);
  if ((lookup->queryState & LDS_LOOKUP_ENDED) == 0) {
    if (cachedPool != nullptr) {
      drop = lookup->pIOMServiceReplies;
      lookup->pIOMServiceReplies = cachedPool;
      cachedPool = nullptr;
    }
    lookup->servicesReceived = kept;
    // Signalled under the lock, so this signal cannot follow an End that has already set the bit.
    K().KsoSignalEvent(pIKstl, lookup->eventObject, nullptr);
  }
  pLookupPool->lpVtbl->ReleaseObject(pLookupPool, lookup);
  if (drop != nullptr) {
    drop->lpVtbl->Release(drop);
  }
  if (cachedPool != nullptr) {
    cachedPool->lpVtbl->Release(cachedPool);
  }
}

// Deletes every reply of the pool (a search that failed part-way).
void DropReplies(IOM *pool) {
  HANDLE scan = nullptr;
  PVOID user = nullptr;
  while (pool->lpVtbl->EnumerateObjects(pool, &scan, nullptr, nullptr, KSO_OBJECT_NO_ACCESS,
                                        &user) == 0) {
    pool->lpVtbl->DeleteObject(pool, user, KSO_OBJECT_NO_ACCESS);
  }
}

// The URL of a reply as 8-bit text (ANSI page), or NULL.
PCHAR NarrowUrl(const ServiceInfo *reply) {
  // The text is a new buffer that the caller must free; null covers both a reply without a URL and
  // a failed conversion.
  NameDescriptor d{};
  d.nameLength = reply->serviceUrl.Length;
  d.pName = reply->serviceUrl.Buffer;
  d.stringType = NAME_STRING_TYPE_UTF16;
  STRING text = {0, 0, nullptr};
  if (reply->serviceUrl.Buffer == nullptr || InitializeName(&d, &text) != 0) {
    return nullptr;
  }
  return text.Buffer;
}

// Appends `count` packed entries to the reply's array.
bool AppendEntries(ServiceInfo *reply, const UINT8 *entries, UINT32 count) {
  // Added in 64 bits because sockAddrCount holds only 16: 65535 entries plus 1 gives 65536 and is
  // refused, with the old array left as it was.
  const UINT64 total = static_cast<UINT64>(reply->sockAddrCount) + count;
  if (total > 0xFFFF) {
    return false;
  }
  if (count == 0) {
    return true;
  }
  // The array is rebuilt rather than grown. With 2 entries present and 3 to add, 5 * 36 = 180
  // bytes are allocated and the new ones start at offset 72.
  auto *joined = static_cast<UINT8 *>(
      K().KsoAllocPagedMemory(pIKstl, static_cast<UINT32>(total * kEntrySize)));
  if (joined == nullptr) {
    return false;
  }
  if (reply->sockAddrCount > 0) {
    std::memcpy(joined, reply->pSockAddrs, static_cast<size_t>(reply->sockAddrCount) * kEntrySize);
  }
  std::memcpy(joined + static_cast<size_t>(reply->sockAddrCount) * kEntrySize, entries,
              static_cast<size_t>(count) * kEntrySize);
  Free(reply->pSockAddrs);
  reply->pSockAddrs = joined;
  reply->sockAddrCount = static_cast<UINT16>(total);
  return true;
}

// Site type 1: the addresses of the "svcaddr-ws" attribute. False drops the
// reply.
bool AddressesFromAttributes(LookupInfo *lookup, SLPHandle handle, ServiceInfo *reply) {
  PCHAR url = NarrowUrl(reply);
  if (url == nullptr) {
    return false;
  }
  // The list head must be ready before the search, since FindAttrsCallback appends to it during
  // the call.
  K().KsoInitializeListHead(pIKstl, &reply->attrList);
  const SLPError error =
      SLPFindAttrsPtr(handle, url, "", kAddressAttribute, FindAttrsCallback, reply);
  Free(url);
  if (error != SLP_OK || K().KsoIsListEmpty(pIKstl, &reply->attrList)) {
    return false;
  }
  bool decoded = false;
  for (LIST_ENTRY *entry = reply->attrList.Flink; entry != &reply->attrList; entry = entry->Flink) {
    // The cast from list entry to record works because link is the first member of Attributes;
    // keep it there.
    const auto *text = reinterpret_cast<const Attributes *>(entry);
    UINT32 count = 0;
    UINT8 *entries = nullptr;
    // An unreadable text is passed over, and one readable text is enough to keep the reply. A text
    // that decodes to 0 entries counts as readable too, for example when the protocol filter
    // matches none of them.
    if (DecodeAttributeData(text->pAttributeData,
                            static_cast<UINT32>(std::strlen(text->pAttributeData)),
                            lookup->protocol, &count, &entries) != 0) {
      continue;
    }
    decoded = true;
    const bool appended = AppendEntries(reply, entries, count);
    Free(entries);
    if (!appended) {
      break;
    }
  }
  return decoded;
}

struct FindSrvsCookie {
  IOM *pool;
};

} // namespace

// Stores the URL and leaves the rest to SlpLookup: SLP does not allow another call on the same
// handle from within a callback, so parsing and the attribute search wait until the search has
// returned. SLP_FALSE asks the library to stop, SLP_TRUE to go on. Codes other than SLP_OK end up
// at the first test, among them SLP_LAST_CALL, which marks the end of the results.
SLPBoolean FindSrvsCallback(SLPHandle, const char *pcSrvURL, unsigned short, SLPError errCode,
                            void *pvCookie) {
  if (errCode != SLP_OK || pcSrvURL == nullptr) {
    return SLP_FALSE;
  }
  IOM *pool = static_cast<FindSrvsCookie *>(pvCookie)->pool;
  PVOID user = nullptr;
  UINT32 mode = 0;
  if (pool->lpVtbl->CreateObject(pool, nullptr, nullptr, nullptr, nullptr, 0, KSO_OBJECT_NO_ACCESS,
                                 KSO_OBJECT_NO_ACCESS, &user, &mode) != 0) {
    return SLP_FALSE;
  }
  auto *reply = static_cast<ServiceInfo *>(user);
  const size_t length = std::strlen(pcSrvURL);
  // A UNICODE_STRING counts bytes in 16 bits.
  bool kept = length > 0 && length < 0x7FFF;
  if (kept) {
    // The longest URL accepted has 32766 characters: with its terminator that is 32767 units or
    // 65534 bytes, which MaximumLength can hold. One character more would need 65536 bytes and
    // wrap to 0.
    const UINT32 units = static_cast<UINT32>(length) + 1;
    auto *wide = static_cast<PWCHAR>(K().KsoAllocPagedMemory(pIKstl, units * sizeof(WCHAR)));
    UINT32 written = units;
    // Going in, written is the room in characters; coming out, it is the number produced. It must
    // stay below units so that the terminator written next still fits.
    kept = wide != nullptr &&
           K().KsoMultiByteToWideChar(pIKstl, 1, const_cast<PCHAR>(pcSrvURL),
                                      static_cast<INT32>(length), wide, &written) == 0 &&
           written < units;
    if (kept) {
      wide[written] = 0;
      reply->serviceUrl.Buffer = wide;
      reply->serviceUrl.Length = static_cast<UINT16>(written * sizeof(WCHAR));
      reply->serviceUrl.MaximumLength = static_cast<UINT16>(units * sizeof(WCHAR));
    } else {
      Free(wide);
    }
  }
  if (!kept) {
    // A URL that cannot be stored costs only its own record; the search goes on with the next one.
    pool->lpVtbl->DeleteObject(pool, user, KSO_OBJECT_NO_ACCESS);
    return SLP_TRUE;
  }
  // Gives up only this function's reference. The record stays in the pool, where SlpLookup
  // enumerates it after the search.
  pool->lpVtbl->DereferenceObject(pool, user, KSO_OBJECT_NO_ACCESS);
  return SLP_TRUE;
}

SLPBoolean FindAttrsCallback(SLPHandle, const char *pcAttrList, SLPError errCode, void *pvCookie) {
  if (errCode != SLP_OK || pcAttrList == nullptr) {
    return SLP_FALSE;
  }
  auto *reply = static_cast<ServiceInfo *>(pvCookie);
  const size_t length = std::strlen(pcAttrList);
  // Record and text share one allocation, so freeing the record frees both. With a 24-byte record,
  // a text of 10 characters takes 24 + 10 + 1 = 35 bytes.
  const UINT64 size = sizeof(Attributes) + static_cast<UINT64>(length) + 1;
  if (size > 0xFFFFFFFFull) {
    return SLP_FALSE;
  }
  auto *record =
      static_cast<Attributes *>(K().KsoAllocPagedMemory(pIKstl, static_cast<UINT32>(size)));
  if (record == nullptr) {
    return SLP_FALSE;
  }
  record->pAttributeData = reinterpret_cast<PCHAR>(record + 1);
  std::memcpy(record->pAttributeData, pcAttrList, length + 1);
  K().KsoInsertTailList(pIKstl, &reply->attrList, &record->link);
  return SLP_TRUE;
}

KSSTATUS RequestAddressFromDns(ServiceInfo *reply) {
  void *made = nullptr;
  KSSTATUS st =
      OrvikCreateInstance(&CLSID_HostToAddressService, nullptr, &IID_IHostToAddress_1, &made);
  if (st != 0) {
    return st;
  }
  IHTA *hta = static_cast<IHTA *>(made);
  // The callee writes whole transport addresses, one per 52-byte slot.
  auto *slots = static_cast<PLSockaddr *>(
      K().KsoAllocPagedMemory(pIKstl, kHostAddressRoom * sizeof(PLSockaddr)));
  if (slots == nullptr) {
    hta->lpVtbl->Release(hta);
    return LDS_STATUS(5);
  }
  std::memset(slots, 0, kHostAddressRoom * sizeof(PLSockaddr));
  GUID provider = CLSID_GetHostByNameNsp;
  NSPPolicy policy{&provider, nullptr, 0, 0};
  NameDescriptor host{};
  // The site is a stretch inside serviceUrl with no terminator of its own, so its byte length has
  // to go along with the pointer.
  host.nameLength = reply->site.Length;
  host.bufferSize = reply->site.Length;
  host.pName = reply->site.Buffer;
  host.stringType = NAME_STRING_TYPE_UTF16;
  UINT32 count = kHostAddressRoom;
  st = hta->lpVtbl->SnsHostToAddress(hta, 1, &policy, UNKNOWN_CLASS, &host, kResolutionLimit,
                                     &count, slots);
  hta->lpVtbl->Release(hta);
  if (st != 0) {
    Free(slots);
    return st;
  }
  // count is also an output of the call; the cap keeps the loop below within the slots allocated.
  if (count > kHostAddressRoom) {
    count = kHostAddressRoom;
  }
  // Repacked into 36-byte IPv4 entries; anything else is skipped.
  auto *entries =
      static_cast<UINT8 *>(K().KsoAllocPagedMemory(pIKstl, kHostAddressRoom * kEntrySize));
  if (entries == nullptr) {
    Free(slots);
    return LDS_STATUS(5);
  }
  // Swaps the bytes into network order for sin_port: 427 is 0x01AB and becomes 0xAB01.
  const UINT16 portNet = static_cast<UINT16>(reply->port >> 8 | reply->port << 8);
  UINT32 kept = 0;
  for (UINT32 i = 0; i < count; ++i) {
    PLSockaddr &slot = slots[i];
    if (slot.Sock.Family != 2 || slot.SockaddrMax != 16) {
      continue;
    }
    // A URL without a port leaves the port that the resolution supplied.
    if (reply->port != 0) {
      slot.Sockaddr.Ip4.sin_port = portNet;
    }
    // Copies the first 36 bytes of the 52-byte slot. kept advances only for accepted slots, so the
    // entries stay adjacent even when some are skipped.
    std::memcpy(entries + static_cast<size_t>(kept) * kEntrySize, &slot, kEntrySize);
    ++kept;
  }
  Free(slots);
  Free(reply->pSockAddrs);
  reply->pSockAddrs = kept > 0 ? entries : nullptr;
  reply->sockAddrCount = static_cast<UINT16>(kept);
  // Having no IPv4 address is not a failure: the status is still 0, and the reply is kept with an
  // empty address list.
  if (kept == 0) {
    Free(entries);
  }
  return 0;
}

UINT32 SlpLookup(LookupInfo *lookup, const char *serviceType, const char *predicate,
                 UINT32 *pKept) {
  *pKept = 0;
  if (!SlpStatusOk()) {
    return 0;
  }
  SLPHandle handle = nullptr;
  if (SLPOpenPtr(nullptr, SLP_FALSE, &handle) != SLP_OK) {
    return 0;
  }
  IOM *pool = lookup->pIOMServiceReplies;
  FindSrvsCookie cookie{pool};
  const SLPError error =
      SLPFindSrvsPtr(handle, serviceType != nullptr ? serviceType : "", "",
                     predicate != nullptr ? predicate : "", FindSrvsCallback, &cookie);
  // The pool is emptied because the same pool serves the next attempt of QueryForPlServiceThread;
  // leftovers would mix with its replies.
  if (error != SLP_OK || Ended(lookup)) {
    DropReplies(pool);
    SLPClosePtr(handle);
    return 0;
  }
  UINT32 seen = 0;
  UINT32 kept = 0;
  HANDLE scan = nullptr;
  PVOID user = nullptr;
  while (pool->lpVtbl->EnumerateObjects(pool, &scan, nullptr, nullptr, KSO_OBJECT_NO_ACCESS,
                                        &user) == 0) {
    auto *reply = static_cast<ServiceInfo *>(user);
    ++seen;
    UINT32 site = 0;
    bool keep = ParseUrl(reply, &site) == 0;
    // Addresses are fetched only when the caller asked for them, as both ways may go to the
    // network. SITE_DOTTED needs no branch, since ParseUrl has already made its entry.
    if (keep && (lookup->controlFlags & NSP_RETURN_ADDRESSES) != 0) {
      if (site == SITE_NO_HOST) {
        keep = AddressesFromAttributes(lookup, handle, reply);
      } else if (site == SITE_HOST_NAME) {
        keep = RequestAddressFromDns(reply) == 0;
      }
    }
    if (keep) {
      ++kept;
      pool->lpVtbl->DereferenceObject(pool, user, KSO_OBJECT_NO_ACCESS);
    } else {
      pool->lpVtbl->DeleteObject(pool, user, KSO_OBJECT_NO_ACCESS);
    }
  }
  // The handle stays open through the loop because AddressesFromAttributes searches with it.
  SLPClosePtr(handle);
  *pKept = kept;
  // Seen and kept can differ: of 3 URLs with one dropped for lack of readable addresses, seen is 3
  // and *pKept is 2.
  return seen;
}

// Frees the texts and gives up one reference to the reply pool. A pool taken from the cache may
// have other holders, so it is released here and not emptied.
void LookupCleanup(PVOID pUserData) {
  auto *lookup = static_cast<LookupInfo *>(pUserData);
  FreeString(&lookup->originalInstance);
  FreeString(&lookup->serviceTypeString);
  FreeString(&lookup->query);
  if (lookup->pIOMServiceReplies != nullptr) {
    lookup->pIOMServiceReplies->lpVtbl->Release(lookup->pIOMServiceReplies);
    lookup->pIOMServiceReplies = nullptr;
  }
}

void QueryForServiceThread(HANDLE hThread, PVOID pContext) {
  PVOID user = nullptr;
  // Fails when the caller has already ended the lookup; there is then no record to publish to, and
  // the thread just exits.
  if (pLookupPool->lpVtbl->ReferenceObjectByHandle(pLookupPool, pContext, KSO_OBJECT_NO_ACCESS,
                                                   &user) != 0) {
    K().KsoExitThread(pIKstl, hThread, 0, TRUE);
    return;
  }
  auto *lookup = static_cast<LookupInfo *>(user);
  UINT32 kept = 0;
  if (!Ended(lookup)) {
    SlpLookup(lookup, lookup->serviceTypeString.Buffer, lookup->query.Buffer, &kept);
  }
  // Runs with a count of 0 as well, so that a caller waiting on the event wakes up and learns from
  // Next that nothing was found.
  Publish(lookup, kept, nullptr);
  pLookupPool->lpVtbl->DereferenceObject(pLookupPool, user, KSO_OBJECT_NO_ACCESS);
  K().KsoExitThread(pIKstl, hThread, 0, TRUE);
}

void QueryForPlServiceThread(HANDLE hThread, PVOID pContext) {
  PVOID user = nullptr;
  if (pLookupPool->lpVtbl->ReferenceObjectByHandle(pLookupPool, pContext, KSO_OBJECT_NO_ACCESS,
                                                   &user) != 0) {
    K().KsoExitThread(pIKstl, hThread, 0, TRUE);
    return;
  }
  auto *lookup = static_cast<LookupInfo *>(user);
  if (Ended(lookup)) {
    pLookupPool->lpVtbl->DereferenceObject(pLookupPool, user, KSO_OBJECT_NO_ACCESS);
    K().KsoExitThread(pIKstl, hThread, 0, TRUE);
    return;
  }
  // Set by Begin before this thread started; never changed afterwards.
  const bool hasName = lookup->originalInstance.Length > 0;
  // The key borrows the name buffer from the lookup, so it may be used only while this thread
  // holds its reference to the record.
  NspCacheKey key{lookup->originalInstance.Buffer, lookup->originalInstance.Length,
                  lookup->serviceType};
  UINT32 kept = 0;
  IOM *cachedPool = nullptr;
  if ((lookup->controlFlags & NSP_CACHE_ONLY) != 0) {
    NspCachePayload cached;
    // On a hit with replies this thread owns a reference to the cached pool, which Publish takes
    // over.
    if (CacheLookup(&g_SlpCache, &key, &cached) == 0 && cached.count > 0) {
      cachedPool = cached.pReplies;
      kept = cached.count;
    }
  } else {
    bool rememberedFailure = false;
    if (hasName) {
      NspCachePayload cached;
      if (CacheLookup(&g_SlpCache, &key, &cached) == 0) {
        if (cached.count == 0) {
          // kept stays 0 and the network is not asked; the caller gets the same answer as after a
          // search without results.
          rememberedFailure = true;
        } else if (cached.pReplies != nullptr) {
          // Only remembered failures stop a network lookup.
          cached.pReplies->lpVtbl->Release(cached.pReplies);
        }
      }
    }
    if (!rememberedFailure) {
      const char *type = kTreeServiceType;
      UINT32 k = 1;
      const CHAR *name = lookup->originalInstance.Buffer;
      const UINT32 n = lookup->originalInstance.Length;
      if (lookup->serviceType == LDS_SERVER_SERVICE) {
        type = kServerServiceType;
      } else if (hasName) {
        // k is the number of name components, counted as dots plus one without a leading or
        // trailing dot. "a.b.c" gives 1 + 2 = 3; ".a.b." gives 1 + 3 = 4, less 2 for the outer
        // dots, so 2. The name "." gives 0, and no search is made. A server name keeps the single
        // attempt set above.
        k = 1;
        for (UINT32 i = 0; i < n; ++i) {
          k += name[i] == '.' ? 1 : 0;
        }
        k -= name[0] == '.' ? 1 : 0;
        if (k > 0 && name[n - 1] == '.') {
          --k;
        }
      }
      // The test for a name comes first because without one there may be no buffer, and n - 1
      // would wrap around.
      const BOOLEAN leading = hasName && name[0] == '.' ? TRUE : FALSE;
      const BOOLEAN trailing = hasName && name[n - 1] == '.' ? TRUE : FALSE;
      bool ended = false;
      for (; k > 0; --k) {
        if (Ended(lookup)) {
          ended = true;
          break;
        }
        STRING predicate = {0, 0, nullptr};
        // Without a name no predicate is built. The empty buffer reaches SlpLookup as null, which
        // searches by service type alone.
        if (hasName && BuildWhereClause(lookup, k, leading, trailing, &predicate) != 0) {
          continue;
        }
        const UINT32 seen = SlpLookup(lookup, type, predicate.Buffer, &kept);
        FreeString(&predicate);
        // Decided by the URLs seen, not those kept: an attempt whose replies were all dropped
        // still matched the name, so the shorter fallbacks are not tried.
        if (seen > 0) {
          break;
        }
      }
      // A lookup ended part-way proves nothing about the name.
      if (hasName && !ended && !Ended(lookup)) {
        // A count of 0 with no pool is the form of a remembered failure that the test further up
        // recognises. Otherwise the entry refers to the very pool this lookup hands out, which is
        // why its replies must not change any more.
        NspCachePayload fresh{kept, kept > 0 ? lookup->pIOMServiceReplies : nullptr, nullptr};
        CacheUpdate(&g_SlpCache, &key, &fresh);
      }
    }
  }
  Publish(lookup, kept, cachedPool);
  pLookupPool->lpVtbl->DereferenceObject(pLookupPool, user, KSO_OBJECT_NO_ACCESS);
  K().KsoExitThread(pIKstl, hThread, 0, TRUE);
}

KSSTATUS PlNspLookupServiceBegin(INSP *, NSPServiceInfo *pQuery, NSPServiceClassInfo *,
                                 UINT32 controlFlags, HANDLE hEvent, HANDLE *phLookup) {
  const UINT32 code =
      NspCheckLookupBegin(pQuery, kDirectoryNameSpaces, 1, controlFlags, hEvent, phLookup);
  if (code != 0) {
    return LDS_STATUS(code);
  }
  if (!SlpStatusOk()) {
    return LDS_STATUS(19);
  }
  const NameDescriptor *name = pQuery->pDescServiceInstanceName;
  const bool hasName = name != nullptr && name->pName != nullptr && name->nameLength > 0;
  // The name is the cache key, so a cache-only lookup without a name, or with the cache off,
  // cannot find anything and is refused before a record is made.
  if ((controlFlags & NSP_CACHE_ONLY) != 0 && (!g_SlpCache.cacheEnabled || !hasName)) {
    return LDS_STATUS(LDS_NOT_FOUND);
  }
  LookupInfo *lookup = nullptr;
  KSSTATUS st = NewLookup(pQuery, controlFlags, hEvent, &lookup);
  if (st != 0) {
    return st;
  }
  if (hasName) {
    st = InitializeName(name, &lookup->originalInstance);
  }
  if (st == 0) {
    UINT16 value = 0;
    if (pQuery->pServiceClassId == nullptr ||
        NspClassifyServiceClass(pQuery->pServiceClassId, &value) != NSP_CLASS_SERVICE_TYPE ||
        (value != 0x0278 && value != 0x0004)) {
      st = LDS_STATUS(LDS_NOT_FOUND);
    } else {
      std::memcpy(&lookup->serviceClassId, pQuery->pServiceClassId, sizeof(GUID));
      lookup->queryState |= LDS_QUERY_HAS_CLASS;
      // The class value has its bytes swapped to match the service type constants: 0x0278 becomes
      // 0x7802 (LDS_TREE_SERVICE) and 0x0004 becomes 0x0400 (LDS_SERVER_SERVICE).
      lookup->serviceType = static_cast<UINT16>(value >> 8 | value << 8);
    }
  }
  if (st == 0) {
    st = MakeReplyPool(&lookup->pIOMServiceReplies);
  }
  // Collects the failures of the steps above, each of which is skipped once st is set. Deleting
  // the record also ends the exclusive access held since NewLookup.
  if (st != 0) {
    DeleteLookup(lookup);
    return st;
  }
  return StartWorker(lookup, QueryForPlServiceThread, phLookup);
}

KSSTATUS ONspLookupServiceBegin(INSP *, NSPServiceInfo *pQuery, NSPServiceClassInfo *pClassInfo,
                                UINT32 controlFlags, HANDLE hEvent, HANDLE *phLookup) {
  const UINT32 code =
      NspCheckLookupBegin(pQuery, kGenericNameSpaces, 1, controlFlags, hEvent, phLookup);
  if (code != 0) {
    return LDS_STATUS(code);
  }
  if (!SlpStatusOk()) {
    return LDS_STATUS(19);
  }
  // The worker of this name space does not use the cache, so a lookup restricted to it could not
  // be answered.
  if ((controlFlags & NSP_CACHE_ONLY) != 0) {
    return LDS_STATUS(LDS_NOT_FOUND);
  }
  LookupInfo *lookup = nullptr;
  KSSTATUS st = NewLookup(pQuery, controlFlags, hEvent, &lookup);
  if (st != 0) {
    return st;
  }
  const NameDescriptor *type = pClassInfo != nullptr ? pClassInfo->pDescServiceClassName : nullptr;
  // The service type is optional, as is the predicate below. One left out keeps a null buffer,
  // which SlpLookup passes to the library as an empty string.
  if (type != nullptr && type->pName != nullptr && type->nameLength > 0) {
    st = InitializeName(type, &lookup->serviceTypeString);
  }
  const NameDescriptor *predicate = pQuery->pDescQueryString;
  if (st == 0 && predicate != nullptr && predicate->pName != nullptr && predicate->nameLength > 0) {
    st = InitializeName(predicate, &lookup->query);
  }
  if (st == 0) {
    st = MakeReplyPool(&lookup->pIOMServiceReplies);
  }
  if (st != 0) {
    DeleteLookup(lookup);
    return st;
  }
  return StartWorker(lookup, QueryForServiceThread, phLookup);
}

KSSTATUS NspLookupServiceNext(INSP *This, HANDLE hLookup, UINT32 *pBufferSize,
                              NSPServiceInfo *pResult) {
  if (pBufferSize == nullptr) {
    return LDS_STATUS(4);
  }
  PVOID user = nullptr;
  // Exclusive access makes concurrent calls on one lookup take turns, so the scan position and the
  // counters move together.
  if (pLookupPool->lpVtbl->ReferenceObjectByHandle(pLookupPool, hLookup,
                                                   KSO_OBJECT_EXCLUSIVE_ACCESS, &user) != 0) {
    return LDS_STATUS(3);
  }
  auto *lookup = static_cast<LookupInfo *>(user);
  // For exits that still hold exclusive access; the success path gives that access up early and
  // must not use it.
  auto finish = [&](KSSTATUS st) {
    pLookupPool->lpVtbl->DereferenceObject(pLookupPool, user, KSO_OBJECT_EXCLUSIVE_ACCESS);
    return st;
  };
  if ((lookup->queryState & LDS_LOOKUP_ENDED) != 0) {
    return finish(LDS_STATUS(12));
  }
  // The count is also 0 until the worker publishes, so a caller that does not wait for the event
  // gets this answer too.
  if (lookup->servicesReceived == 0) {
    return finish(LDS_STATUS(LDS_NOT_FOUND));
  }
  if (lookup->servicesReturned >= lookup->servicesReceived) {
    return finish(LDS_STATUS(LDS_NO_MORE));
  }
  IOM *pool = lookup->pIOMServiceReplies;
  // Remembered so that a call that cannot deliver puts the scan back, and the next call gets the
  // same reply instead of skipping it.
  const HANDLE position = lookup->enumHandle;
  PVOID replyUser = nullptr;
  if (pool->lpVtbl->EnumerateObjects(pool, &lookup->enumHandle, nullptr, nullptr,
                                     KSO_OBJECT_NO_ACCESS, &replyUser) != 0) {
    lookup->enumHandle = position;
    return finish(LDS_STATUS(LDS_NO_MORE));
  }
  const auto *reply = static_cast<const ServiceInfo *>(replyUser);
  const UINT32 flags = lookup->controlFlags;
  NspResultParts parts;
  std::memset(&parts, 0, sizeof parts);
  parts.nameSpace = reinterpret_cast<NspInstance *>(This)->nameSpace;
  parts.pProviderId =
      parts.nameSpace == NS_SLP_GENERIC ? &CLSID_OpenLODESTAR : &CLSID_PellorLODESTAR;
  // A copy on the stack, because parts points to it and is still read after the record's lock has
  // been released.
  GUID classId = lookup->serviceClassId;
  if ((flags & NSP_RETURN_CLASS) != 0 && (lookup->queryState & LDS_QUERY_HAS_CLASS) != 0) {
    parts.pServiceClass = &classId;
  }
  PLSockaddr *addresses = nullptr;
  if ((flags & NSP_RETURN_ADDRESSES) != 0 && reply->sockAddrCount > 0) {
    addresses = static_cast<PLSockaddr *>(
        K().KsoAllocPagedMemory(pIKstl, reply->sockAddrCount * UINT32{sizeof(PLSockaddr)}));
    if (addresses == nullptr) {
      lookup->enumHandle = position;
      pool->lpVtbl->DereferenceObject(pool, replyUser, KSO_OBJECT_NO_ACCESS);
      return finish(LDS_STATUS(5));
    }
    // The stored entries have 36 bytes but the caller's slots are larger, so clearing first leaves
    // the rest of each slot zero.
    std::memset(addresses, 0, reply->sockAddrCount * sizeof(PLSockaddr));
    for (UINT32 i = 0; i < reply->sockAddrCount; ++i) {
      std::memcpy(&addresses[i], reply->pSockAddrs + static_cast<size_t>(i) * kEntrySize,
                  kEntrySize);
    }
    parts.pAddresses = addresses;
    parts.addressCount = reply->sockAddrCount;
  }
  if ((flags & NSP_RETURN_NAME) != 0 && reply->urlPath.Length > 0) {
    // Points into the reply's own URL buffer, so the reference to the reply must last until
    // NspPutResult has copied the name.
    parts.pName = reply->urlPath.Buffer;
    parts.nameLength = reply->urlPath.Length;
    parts.stringType = NAME_STRING_TYPE_UTF16;
  }
  const UINT64 size = NspResultSize(&parts);
  KSSTATUS st = 0;
  bool more = false;
  // Taken while the lock is held, because the success path signals after releasing it.
  const HANDLE event = lookup->eventObject;
  // A null pResult takes the path below and so works as a size query: nothing is consumed and the
  // size needed is returned.
  if (pResult != nullptr && size <= *pBufferSize) {
    // The reply is this caller's: taken and counted before the lock drops.
    ++lookup->servicesReturned;
    more = lookup->servicesReturned < lookup->servicesReceived;
    // Only the lock goes; the reference stays and keeps the record and its pool alive while the
    // result is copied. The final dereference therefore names no access.
    pLookupPool->lpVtbl->ReleaseObject(pLookupPool, user);
    NspPutResult(&parts, pBufferSize, pResult);
    pool->lpVtbl->DereferenceObject(pool, replyUser, KSO_OBJECT_NO_ACCESS);
    Free(addresses);
    // One signal stands for one reply to fetch. With 3 replies, Publish signals the first, and
    // this line signals after the first and second delivery but not after the third.
    if (more) {
      K().KsoSignalEvent(pIKstl, event, nullptr);
    }
    pLookupPool->lpVtbl->DereferenceObject(pLookupPool, user, KSO_OBJECT_NO_ACCESS);
    return 0;
  }
  // Too small: the reply goes back for the retry.
  lookup->enumHandle = position;
  *pBufferSize = size > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<UINT32>(size);
  pool->lpVtbl->DereferenceObject(pool, replyUser, KSO_OBJECT_NO_ACCESS);
  Free(addresses);
  st = LDS_STATUS(7);
  // The reply is still waiting, so the event is set again for a caller that waits before it
  // retries with a larger buffer.
  K().KsoSignalEvent(pIKstl, event, nullptr);
  return finish(st);
}

KSSTATUS NspLookupServiceEnd(INSP *, HANDLE hLookup) {
  PVOID user = nullptr;
  if (pLookupPool->lpVtbl->ReferenceObjectByHandle(pLookupPool, hLookup,
                                                   KSO_OBJECT_EXCLUSIVE_ACCESS, &user) != 0) {
    return LDS_STATUS(3);
  }
  // Set under the lock before the deletion. A worker that still holds its reference then sees the
  // bit in Ended or Publish, stops searching, and neither publishes nor signals.
  static_cast<LookupInfo *>(user)->queryState |= LDS_LOOKUP_ENDED;
  pLookupPool->lpVtbl->DeleteObject(pLookupPool, user, KSO_OBJECT_EXCLUSIVE_ACCESS);
  return 0;
}

// Registration is not offered in the directory name space; the arguments are not looked at.
KSSTATUS PlNspSetService(INSP *, NSPServiceInfo *, NSPServiceClassInfo *, UINT32, UINT32) {
  return LDS_STATUS(13);
}

KSSTATUS ONspSetService(INSP *, NSPServiceInfo *pRegister, NSPServiceClassInfo *pClassInfo,
                        UINT32 operation, UINT32) {
  if (pRegister == nullptr || pRegister->size != 120 ||
      (pRegister->nameSpace != NS_ANY && pRegister->nameSpace != NS_SLP_GENERIC)) {
    return LDS_STATUS(4);
  }
  const NameDescriptor *urlName = pRegister->pDescServiceInstanceName;
  if (urlName == nullptr || urlName->pName == nullptr || urlName->nameLength == 0) {
    return LDS_STATUS(4);
  }
  if (!SlpStatusOk()) {
    return LDS_STATUS(1);
  }
  STRING url = {0, 0, nullptr};
  STRING type = {0, 0, nullptr};
  STRING attributes = {0, 0, nullptr};
  KSSTATUS st = InitializeName(urlName, &url);
  // Can return directly, as the other two strings do not own anything yet; later failures must go
  // through the release at the end.
  if (st != 0) {
    return st;
  }
  // Operation 1 registers the URL and 2 withdraws it; any other value is refused with code 4. Only
  // registering needs a service type, which comes from the class information.
  if (operation == 1) {
    const NameDescriptor *typeName =
        pClassInfo != nullptr ? pClassInfo->pDescServiceClassName : nullptr;
    if (typeName == nullptr || typeName->pName == nullptr || typeName->nameLength == 0) {
      st = LDS_STATUS(4);
    }
    // Without attributes the string keeps its null buffer, and SlpRegister sends an empty list.
    if (st == 0 && pRegister->attributeCount > 0) {
      st = InitializeAttributes(pRegister->pAttributes, pRegister->attributeCount, &attributes);
    }
    if (st == 0) {
      st = InitializeName(typeName, &type);
    }
    if (st == 0 && SlpRegister(url.Buffer, type.Buffer, attributes.Buffer) != 0) {
      st = LDS_STATUS(1);
    }
  } else if (operation == 2) {
    if (SlpDeregister(url.Buffer) != 0) {
      st = LDS_STATUS(1);
    }
  } else {
    st = LDS_STATUS(4);
  }
  // All three strings start out empty, so this one exit serves each operation, however far it got.
  FreeString(&url);
  FreeString(&type);
  FreeString(&attributes);
  return st;
}
