// Host-to-address resolution: dotted names at once, any other name through
// the instance's own simple name service in timed passes, the addresses
// merged, stripped of duplicates and ordered local subnet first.
#include "internal.h"

#include <cstring>

IHTAVtbl vtHtaInterface = {};
BOOLEAN g_bHtaClassInitialized = FALSE;
IOM *pHtaInstancePool = nullptr;

namespace {

constexpr UINT32 kRecordsPerBlock = 8;
constexpr UINT32 kFirstBufferSize = 396;
constexpr UINT64 kTicksPerUnit = 1000000; // one SnsTimeout unit: 0.1 s in 100 ns
// RunPass tests its deadline when a wait of this length runs out, so a pass may end up to about a
// second late.
constexpr UINT32 kNextTimeout = 10000000; // 1 s in 100 ns
constexpr UINT32 kDirectoryClassLow = 0x0278;
constexpr UINT32 kNetworkTypeIp = 2;

_HTAIInstanceData *Instance(IHTA *This) {
  return reinterpret_cast<_HTAIInstanceData *>(This);
}

UINT64 Now() {
  UINT64 now = 0;
  pIKstl->lpVtbl->KsoGetSystemTime(pIKstl, &now);
  return now;
}

// Pool cleanup and counterpart of HtaInterfaceInitialize: gives back the name service the instance
// holds. The null test covers a record that has none.
void HtaInterfaceRelease(PVOID pUserData) {
  auto *instance = static_cast<_HTAIInstanceData *>(pUserData);
  if (instance->pISns != nullptr) {
    instance->pISns->lpVtbl->Release(instance->pISns);
    instance->pISns = nullptr;
  }
}

KSSTATUS HtaInterfaceInitialize(PVOID pUserData, PVOID) {
  auto *instance = static_cast<_HTAIInstanceData *>(pUserData);
  void *sns = nullptr;
  const KSSTATUS st =
      SnsFactoryCreateInstance(reinterpret_cast<ORVIK_IClassFactory *>(&ISnsClassFactory), nullptr,
                               &IID_ISimpleNameService_2, &sns);
  if (st == 0) {
    instance->pISns = static_cast<ISNS *>(sns);
  }
  return st;
}

// The broker, or the policies of type 2 when there is none.
KSSTATUS HtaClassPlatformInitialize() {
  void *broker = nullptr;
  KSSTATUS st =
      OrvikCreateInstance(&CLSID_TransportBroker, nullptr, &IID_ITransportBroker_1, &broker);
  if (st != 0) {
    return InitHtaSnsPolicy(kNetworkTypeIp);
  }
  auto *itb = static_cast<ITB *>(broker);
  // Published before the registration: the broker calls the handler at once.
  __atomic_store_n(&pITB, itb, __ATOMIC_RELEASE);
  st = itb->lpVtbl->RegTransportNotificationHandler(itb, TransportNotificationHandler);
  if (st != 0) {
    // The pointer is withdrawn before the release, so that no new reader loads a broker already
    // given back.
    __atomic_store_n(&pITB, static_cast<ITB *>(nullptr), __ATOMIC_RELEASE);
    itb->lpVtbl->Release(itb);
  }
  return st;
}

KSSTATUS HtaClassInitialize() {
  vtHtaInterface.QueryInterface = HtaQueryInterface;
  vtHtaInterface.AddRef = HtaAddRef;
  vtHtaInterface.Release = HtaRelease;
  vtHtaInterface.SnsHostToAddress = HtaHostToAddress;
  KSSTATUS st = NspCreatePool(sizeof(_HTAIInstanceData), kRecordsPerBlock, HtaInterfaceRelease, 1,
                              &pHtaInstancePool);
  if (st != 0) {
    return st;
  }
  st = HtaClassPlatformInitialize();
  if (st != 0) {
    pHtaInstancePool->lpVtbl->Release(pHtaInstancePool);
    pHtaInstancePool = nullptr;
  }
  return st;
}

// The old first entry is reached through head->Flink, so its Blink must be set before head->Flink
// is overwritten. InsertTail depends on head->Blink in the same way.
void InsertHead(PLIST_ENTRY head, PLIST_ENTRY entry) {
  entry->Flink = head->Flink;
  entry->Blink = head;
  head->Flink->Blink = entry;
  head->Flink = entry;
}

void InsertTail(PLIST_ENTRY head, PLIST_ENTRY entry) {
  entry->Flink = head;
  entry->Blink = head->Blink;
  head->Blink->Flink = entry;
  head->Blink = entry;
}

// Valid for links embedded in an _AddressEntry_, not for the list head, which has no entry around
// it; loops must test for the head first.
_AddressEntry_ *EntryOf(PLIST_ENTRY link) {
  return reinterpret_cast<_AddressEntry_ *>(reinterpret_cast<UINT8 *>(link) -
                                            offsetof(_AddressEntry_, ListEntry));
}

// Compares the address alone, so the same address with another port counts as a duplicate. Family
// 2 is judged by its 4 bytes, family 6 by 4 network and 6 node bytes; entries of other families
// are not matched and so are kept.
bool Duplicate(PLIST_ENTRY list, const PLSockaddr &candidate) {
  for (PLIST_ENTRY link = list->Flink; link != list; link = link->Flink) {
    const StdSockaddr &a = EntryOf(link)->SockAddr.Sockaddr;
    const StdSockaddr &b = candidate.Sockaddr;
    if (a.Af != b.Af) {
      continue;
    }
    if (a.Af == 2 && std::memcmp(a.Ip4.sin_addr, b.Ip4.sin_addr, 4) == 0) {
      return true;
    }
    if (a.Af == 6 && std::memcmp(a.Ipx.sa_netnum, b.Ipx.sa_netnum, 4) == 0 &&
        std::memcmp(a.Ipx.sa_nodenum, b.Ipx.sa_nodenum, 6) == 0) {
      return true;
    }
  }
  return false;
}

// How a pass ended.
struct PassOutcome {
  KSSTATUS status = 0;
  bool ownWord = false; // `status` is a plain word of ours, built when returned
  bool stopAll = false; // no memory for a larger buffer: no further pass
};

// The state the passes share. list is a circular head linked to itself when empty, so the
// structure must not be copied or moved once linked. buffer and allocated change together, and are
// null and 0 after a failed enlargement, which the caller's final free allows for.
struct Resolution {
  ISNS *sns;
  UINT32 policyCount;
  NSPPolicy *policies;
  NSPServiceInfo *query;
  UINT8 *buffer;
  UINT32 allocated;
  LIST_ENTRY list;
};

// Runs one lookup: Begin, repeated Next, End. Addresses collect in the shared list, and the loop
// ends when CostAddressList is content, the deadline passes, memory runs out or another failure
// comes back. The status may be a failure although addresses were found; HtaHostToAddress looks at
// the list first.
PassOutcome RunPass(Resolution *r, const HtaPass &pass, UINT64 *costTime) {
  PassOutcome out;
  const UINT64 start = Now();
  // Widened to 64 bits before multiplying. With SnsTimeout 20 and 2 units, the deadline lies 2 *
  // 20 * 1000000 = 40000000 ticks, or 4 s, after start.
  const UINT64 deadline = start + UINT64{pass.deadlineUnits} * SnsTimeout * kTicksPerUnit;
  // A pass with costUnits 0 keeps the cost time an earlier pass set; before the first pass it is
  // 0, which counts as already past.
  if (pass.costUnits != 0) {
    *costTime = start + UINT64{pass.costUnits} * SnsTimeout * kTicksPerUnit;
  }
  r->query->pServiceClassId = const_cast<GUID *>(pass.pClassId);
  HANDLE handle = nullptr;
  KSSTATUS st = SnsLookupServiceBegin(r->sns, r->policyCount, r->policies, r->query, nullptr,
                                      pass.flags, &handle);
  if (st != 0) {
    out.status = st;
    return out;
  }
  for (;;) {
    UINT32 bufferSize = r->allocated;
    const KSSTATUS answer = SnsLookupServiceNext(r->sns, handle, kNextTimeout, &bufferSize,
                                                 reinterpret_cast<NSPServiceInfo *>(r->buffer));
    // A time-out is no failure: it is the moment to see whether the addresses so far will do, and
    // only an empty list at the deadline turns into code 10.
    if (answer == SNS_TIMED_OUT) {
      if (CostAddressList(pass.pClassId, *costTime, &r->list)) {
        break;
      }
      if (Now() >= deadline) {
        if (r->list.Flink == &r->list) {
          out.status = KsStatusMake(3, KS_FACILITY_SNS, 10);
          out.ownWord = true;
        }
        break;
      }
      continue;
    }
    if (!KsStatusFailed(answer)) {
      ProcessAddressInfo(r->buffer, r->allocated, &r->list);
      if (CostAddressList(pass.pClassId, *costTime, &r->list)) {
        break;
      }
      continue;
    }
    if (KsStatusCode(answer) == 7) {
      // Twice the old size, or what the provider needs when that is more:
      // one retry always suffices.
      UINT64 grown = UINT64{r->allocated} * 2;
      // From 396 bytes, a reported need of 500 gives 792, a need of 1000 gives 1000.
      if (bufferSize > grown) {
        grown = bufferSize;
      }
      // Freed before the new allocation, as nothing in it is kept; the null and 0 keep
      // HtaHostToAddress from freeing it twice if the allocation fails.
      pIKstl->lpVtbl->KsoFreeMemory(pIKstl, r->buffer);
      r->buffer = nullptr;
      r->allocated = 0;
      // allocated is 32 bits wide: from 0x80000000 up, the doubled size no longer fits and is
      // treated like a lack of memory.
      if (grown <= 0xFFFFFFFFu) {
        r->buffer = static_cast<UINT8 *>(
            pIKstl->lpVtbl->KsoAllocPagedMemory(pIKstl, static_cast<UINT32>(grown)));
      }
      if (r->buffer == nullptr) {
        out.status = KsStatusMake(3, KS_FACILITY_SNS, 5);
        out.ownWord = true;
        out.stopAll = true;
        break;
      }
      r->allocated = static_cast<UINT32>(grown);
      if (CostAddressList(pass.pClassId, *costTime, &r->list)) {
        break;
      }
      continue;
    }
    out.status = answer;
    break;
  }
  // Each break above leads here, so a lookup that began is ended on success and failure alike.
  SnsLookupServiceEnd(r->sns, handle, r->policyCount, r->policies);
  return out;
}

} // namespace

// ---- factory and instances --------------------------------------------------------

KSSTATUS HtaFactoryCreateInstance(ORVIK_IClassFactory *, ORVIK_IUnknown *pOuter, const GUID *pIId,
                                  void **ppInterface) {
  if (pOuter != nullptr || ppInterface == nullptr) {
    return SNS_STATUS(4);
  }
  *ppInterface = nullptr;
  KSSTATUS st =
      NspStartClassOnce(pIKstl, hHtaClassMutex, &g_bHtaClassInitialized, HtaClassInitialize);
  if (st != 0) {
    return st;
  }
  PVOID record = nullptr;
  UINT32 mode = 0;
  st = pHtaInstancePool->lpVtbl->CreateObject(pHtaInstancePool, nullptr, HtaInterfaceInitialize,
                                              nullptr, nullptr, 0, KSO_OBJECT_EXCLUSIVE_ACCESS,
                                              KSO_OBJECT_EXCLUSIVE_ACCESS, &record, &mode);
  if (st != 0) {
    return st;
  }
  auto *instance = static_cast<_HTAIInstanceData *>(record);
  instance->lpVtbl = &vtHtaInterface;
  st = HtaQueryInterface(reinterpret_cast<IHTA *>(instance), pIId, ppInterface);
  if (st != 0) {
    pHtaInstancePool->lpVtbl->DeleteObject(pHtaInstancePool, record, KSO_OBJECT_EXCLUSIVE_ACCESS);
    return st;
  }
  // Gives up the exclusive access from CreateObject; the object lives on under the reference
  // HtaQueryInterface counted.
  pHtaInstancePool->lpVtbl->ReleaseObject(pHtaInstancePool, record);
  return 0;
}

KSSTATUS HtaQueryInterface(IHTA *This, const GUID *pIId, void **ppInterface) {
  if (This == nullptr || ppInterface == nullptr) {
    return SNS_STATUS(4);
  }
  *ppInterface = nullptr;
  if (KsIsEqualGuid(pIId, &IID_IHostToAddress_1)) {
    Instance(This)->lpVtbl = &vtHtaInterface;
  } else if (!KsIsEqualGuid(pIId, &IID_IUnknown)) {
    return SNS_STATUS(2);
  }
  HtaAddRef(This);
  *ppInterface = This;
  return 0;
}

UINT32 HtaAddRef(IHTA *This) {
  return __atomic_add_fetch(&Instance(This)->cReference, 1, __ATOMIC_ACQ_REL);
}

UINT32 HtaRelease(IHTA *This) {
  _HTAIInstanceData *instance = Instance(This);
  const UINT32 count = __atomic_sub_fetch(&instance->cReference, 1, __ATOMIC_ACQ_REL);
  if (count == 0) {
    pHtaInstancePool->lpVtbl->DeleteObject(pHtaInstancePool, instance, KSO_OBJECT_NO_ACCESS);
  }
  return count;
}

// ---- the parts of a resolution ------------------------------------------------------

KSSTATUS CheckForAddress(const NameDescriptor *pHost, PLSockaddr *pSockAddr) {
  // Dotted IPv4 is at most 15 characters: 16 bytes hold any with its NUL.
  CHAR text[16];
  if (pHost == nullptr || pHost->pName == nullptr) {
    return 4;
  }
  if (pHost->stringType == NAME_STRING_TYPE_UTF16) {
    // written goes in as 16 and returns the length; 16 or more leaves no place for the 0, and the
    // name is then not taken as dotted.
    UINT32 written = sizeof text;
    const INT32 units = pHost->nameLength / 2;
    if (pIKstl->lpVtbl->KsoWideCharToMultiByte(pIKstl, 1, static_cast<PWCHAR>(pHost->pName), units,
                                               text, &written) != 0 ||
        written >= sizeof text) {
      return 4;
    }
    text[written] = '\0';
  } else if (pHost->stringType == NAME_STRING_TYPE_8BIT) {
    if (pHost->nameLength >= sizeof text) {
      return 4; // not tried: too long to be dotted
    }
    std::memcpy(text, pHost->pName, pHost->nameLength);
    text[pHost->nameLength] = '\0';
  } else {
    return 4;
  }
  const KSSTATUS st = ConvertIPStringToSockAddr(text, pSockAddr, NSP_DOTTED_BARE);
  if (st == 0) {
    // The conversion leaves SockaddrMax alone; the entry holds 16 bytes.
    pSockAddr->SockaddrMax = 16;
  }
  return st;
}

// Cache passes come before network passes, so a remembered answer saves the network. For
// UNKNOWN_CLASS each stage tries the server class before the directory class. passes must have
// room for 4 entries; an unlisted class yields 0 passes, and HtaHostToAddress then reports its
// preset code 4.
UINT32 HtaPassPlan(UINT32 serviceClass, HtaPass *passes) {
  const GUID *server = &NSP_SERVER_CLASS_ID;
  const GUID *directory = &NSP_DIRECTORY_CLASS_ID;
  switch (serviceClass) {
  case UNKNOWN_CLASS:
    passes[0] = HtaPass{HTA_CACHE_FLAGS, server, 1, 1};
    passes[1] = HtaPass{HTA_CACHE_FLAGS, directory, 0, 1};
    passes[2] = HtaPass{HTA_NETWORK_FLAGS, server, 2, 10};
    passes[3] = HtaPass{HTA_NETWORK_FLAGS, directory, 0, 10};
    return 4;
  case DIRECTORY_CLASS:
  case SERVER_CLASS: {
    const GUID *id = serviceClass == DIRECTORY_CLASS ? directory : server;
    passes[0] = HtaPass{HTA_CACHE_FLAGS, id, 1, 1};
    passes[1] = HtaPass{HTA_NETWORK_FLAGS, id, 0, 10};
    return 2;
  }
  default:
    return 0;
  }
}

// Says whether a pass may stop with what it has. An empty list never suffices; for a directory
// class even a filled one must wait until costTime, which leaves time for more addresses to
// arrive.
bool CostAddressList(const GUID *pClassId, UINT64 costTime, PLIST_ENTRY list) {
  if (pClassId != nullptr && (pClassId->Data1 & 0xFFFF) == kDirectoryClassLow && Now() < costTime) {
    return false;
  }
  return list->Flink != list;
}

void ProcessAddressInfo(const void *result, UINT32 bufferSize, PLIST_ENTRY list) {
  UINT32 mask = 0;
  UINT32 subnet = 0;
  const bool gathered = LocalSubnet(&mask, &subnet);
  NspAddressWalk walk;
  NspBeginAddressWalk(&walk, result, bufferSize);
  PLSockaddr entry;
  while (NspNextAddress(&walk, &entry)) {
    if (Duplicate(list, entry)) {
      continue;
    }
    auto *item = static_cast<_AddressEntry_ *>(
        pIKstl->lpVtbl->KsoAllocPagedMemory(pIKstl, sizeof(_AddressEntry_)));
    // Without memory only this address is dropped; the walk goes on with the next.
    if (item == nullptr) {
      continue;
    }
    std::memset(item, 0, sizeof *item);
    std::memcpy(&item->SockAddr, &entry,
                NSP_ADDRESS_HEAD_SIZE + static_cast<UINT32>(entry.SockaddrMax));
    UINT32 ip = 0;
    std::memcpy(&ip, entry.Sockaddr.Ip4.sin_addr, 4);
    if (gathered && entry.Sockaddr.Af == 2 && (ip & mask) == subnet) {
      InsertHead(list, &item->ListEntry);
    } else {
      InsertTail(list, &item->ListEntry);
    }
  }
}

// pAddressCount is the room on entry and the number copied on return. With 5 addresses and room
// for 3, the first 3 go out; as local ones lead the list, they win the places.
KSSTATUS BuildAddressResult(PLIST_ENTRY list, UINT32 *pAddressCount, PLSockaddr *pSockAddr) {
  UINT32 copied = 0;
  for (PLIST_ENTRY link = list->Flink; link != list && copied < *pAddressCount;
       link = link->Flink) {
    const PLSockaddr &address = EntryOf(link)->SockAddr;
    std::memcpy(&pSockAddr[copied], &address,
                NSP_ADDRESS_HEAD_SIZE + static_cast<UINT32>(address.SockaddrMax));
    ++copied;
  }
  *pAddressCount = copied;
  return 0;
}

// The next link is read before the entry holding it is freed. At the end both links point to the
// head, an empty list again.
void FreeAddressList(PLIST_ENTRY list) {
  while (list->Flink != list) {
    PLIST_ENTRY link = list->Flink;
    list->Flink = link->Flink;
    pIKstl->lpVtbl->KsoFreeMemory(pIKstl, EntryOf(link));
  }
  list->Blink = list;
}

KSSTATUS HtaHostToAddress(IHTA *This, UINT32 policyCount, NSPPolicy *pPolicy, UINT32 serviceClass,
                          NameDescriptor *pHost, UINT32, UINT32 *pAddressCount,
                          PLSockaddr *pSockAddr) {
  if (pAddressCount == nullptr || *pAddressCount == 0 || pSockAddr == nullptr ||
      (policyCount != 0 && pPolicy == nullptr)) {
    return SNS_STATUS(4);
  }
  const UINT32 networks = LoadNetworkCount();
  // Tested before the name, so without a network even a dotted address is refused with code 21.
  if (networks == 0) {
    return SNS_STATUS(21);
  }
  if (CheckForAddress(pHost, pSockAddr) == 0) {
    *pAddressCount = 1;
    return 0;
  }
  const IKstlVtbl &k = *pIKstl->lpVtbl;
  Resolution r{};
  r.sns = Instance(This)->pISns;
  r.list.Flink = r.list.Blink = &r.list;
  r.buffer = static_cast<UINT8 *>(k.KsoAllocPagedMemory(pIKstl, kFirstBufferSize));
  if (r.buffer == nullptr) {
    return SNS_STATUS(5);
  }
  r.allocated = kFirstBufferSize;
  // Declared at this level because r.policies may point to it throughout the passes.
  NSPPolicy registry[SNS_MAX_POLICIES];
  if (policyCount == 0) {
    policyCount = CopyRegistryPolicies(registry);
    pPolicy = registry;
  }
  r.policyCount = policyCount;
  r.policies = pPolicy;

  // A copy, so that clearing the format, code page and country fields leaves the caller's
  // descriptor alone. A null pHost is allowed and makes a query without an instance name.
  NameDescriptor host{};
  if (pHost != nullptr) {
    host = *pHost;
  }
  host.nameFormat = 0;
  host.codePage = 0;
  host.countryCode = 0;
  AFPROTOCOLS protocols[SNS_MAX_NETWORKS];
  std::memcpy(protocols, Networks, networks * sizeof(AFPROTOCOLS));
  NSPServiceInfo query;
  std::memset(&query, 0, sizeof query);
  query.size = sizeof(NSPServiceInfo);
  query.pDescServiceInstanceName = pHost != nullptr ? &host : nullptr;
  query.afProtocolCount = networks;
  query.pAfProtocols = protocols;
  r.query = &query;

  HtaPass plan[HTA_MAX_PASSES];
  const UINT32 passes = HtaPassPlan(serviceClass, plan);
  PassOutcome last;
  last.status = KsStatusMake(3, KS_FACILITY_SNS, 4);
  last.ownWord = true;
  UINT64 costTime = 0;
  for (UINT32 i = 0; i < passes; ++i) {
    last = RunPass(&r, plan[i], &costTime);
    // The first pass that leaves addresses ends the search; otherwise last holds the outcome of
    // the latest pass, and that is what gets reported.
    if (r.list.Flink != &r.list || last.stopAll) {
      break;
    }
  }
  KSSTATUS st;
  // Addresses outrank the pass's own status. Without them, a status made here goes through
  // KsStatusBuild_log with this place in the source, while one from the name service is returned
  // unchanged.
  if (r.list.Flink != &r.list) {
    st = BuildAddressResult(&r.list, pAddressCount, pSockAddr);
  } else if (last.ownWord) {
    st = KsStatusBuild_log(KsStatusSeverity(last.status), KsStatusFacility(last.status),
                           KsStatusCode(last.status), __FILE__, __LINE__, __func__);
  } else {
    st = last.status;
  }
  FreeAddressList(&r.list);
  if (r.buffer != nullptr) {
    k.KsoFreeMemory(pIKstl, r.buffer);
  }
  return st;
}
