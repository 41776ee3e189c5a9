// The DHCP-learned server provider: its factory's CreateInstance, the
// provider start, the INSP instances and the lookups over the stores.
#include "internal.h"

#include <arpa/inet.h>
#include <cstring>

// Answers directory-server lookups from the addresses in pAddressPool, each of which may carry a
// handle to a name in pTreeNamePool. Creating an instance first starts the component: StartSteps
// builds the lock, the pools and the event queue, registers with the transport broker and launches
// the event thread. A lookup is a record in pLookupPool known to the caller by handle: Begin
// stores the query's name and flags, Next moves the record's cursor to a matching address, and End
// deletes it. Instances serve only for their reference count; the working state is in these
// globals.
INSPVtbl vtDhcpNspInterface = {};
BOOLEAN dhcpNspComponentInitialized = FALSE;
HANDLE dhcpNameAddressResource = nullptr;
IOM *pLookupPool = nullptr;
IOM *pAddressPool = nullptr;
IOM *pTreeNamePool = nullptr;
HANDLE addressMgmtEvent = nullptr;
HANDLE addressMgmtSpinLock = nullptr;
LIST_ENTRY addressEventList = {&addressEventList, &addressEventList};
BOOLEAN addressProcessingActive = FALSE;
ITB *pNspTransportBroker = nullptr;

namespace {

constexpr UINT32 kRecordsPerBlock = 2;
constexpr UINT16 kDirectoryPort = 524;
// Room reserved after the one address entry: 52 bytes in all.
constexpr UINT32 kAddressReserve = 16;
const UINT32 kDhcpNameSpaces[] = {NS_DHCP_SERVERS};
const WCHAR kEmptyName[1] = {0};

const IKstlVtbl &K() {
  return *pIKstl->lpVtbl;
}

void ReleasePool(IOM **pool) {
  if (*pool != nullptr) {
    (*pool)->lpVtbl->Release(*pool);
    *pool = nullptr;
  }
}

// Frees the events still queued (a start that failed after the broker
// reported interfaces).
void DropQueuedEvents() {
  while (!K().KsoIsListEmpty(pIKstl, &addressEventList)) {
    PLIST_ENTRY link = K().KsoRemoveHeadList(pIKstl, &addressEventList);
    // The list link itself is passed to the free, so it has to sit at the very start of each
    // queued allocation.
    K().KsoFreeMemory(pIKstl, link);
  }
}

// Undoes StartSteps in reverse order and copes with a start that stopped halfway, since each
// handle is tested before use and cleared afterwards. This is why StartSteps sets a handle back to
// null when its allocation fails: a leftover value would be destroyed here.
void ReleaseStarted() {
  if (pNspTransportBroker != nullptr) {
    pNspTransportBroker->lpVtbl->Release(pNspTransportBroker);
    pNspTransportBroker = nullptr;
  }
  if (addressMgmtSpinLock != nullptr) {
    DropQueuedEvents();
    K().KsoDestroySpinLock(pIKstl, addressMgmtSpinLock);
    addressMgmtSpinLock = nullptr;
  }
  addressProcessingActive = FALSE;
  if (addressMgmtEvent != nullptr) {
    K().KsoDestroyEvent(pIKstl, addressMgmtEvent);
    addressMgmtEvent = nullptr;
  }
  ReleasePool(&pTreeNamePool);
  ReleasePool(&pAddressPool);
  ReleasePool(&pLookupPool);
  if (dhcpNameAddressResource != nullptr) {
    K().KsoDestroyReadWriteLock(pIKstl, dhcpNameAddressResource);
    dhcpNameAddressResource = nullptr;
  }
}

// Returns at the first failure and leaves what it has built in the globals for ReleaseStarted. The
// order matters: the pools, the event, the spin lock and the list must exist before the broker
// learns of the handler, because reports may arrive during the registration itself.
KSSTATUS StartSteps() {
  vtDhcpNspInterface.QueryInterface = DhcpNspQueryInterface;
  vtDhcpNspInterface.AddRef = DhcpNspAddRef;
  vtDhcpNspInterface.Release = DhcpNspRelease;
  vtDhcpNspInterface.NspLookupServiceBegin = DhcpNspLookupServiceBegin;
  vtDhcpNspInterface.NspLookupServiceNext = DhcpNspLookupServiceNext;
  vtDhcpNspInterface.NspLookupServiceEnd = DhcpNspLookupServiceEnd;
  vtDhcpNspInterface.NspSetService = DhcpNspSetService;

  if (K().KsoAllocReadWriteLock(pIKstl, &dhcpNameAddressResource) != 0) {
    dhcpNameAddressResource = nullptr;
    return DHCP_NSP_STATUS(5);
  }
  KSSTATUS st = NspCreatePool(sizeof(LookupInfo), kRecordsPerBlock, nullptr, 0, &pLookupPool);
  if (st == 0) {
    st = NspCreatePool(sizeof(AddressInfo), kRecordsPerBlock, nullptr, 0, &pAddressPool);
  }
  if (st == 0) {
    st = NspCreatePool(sizeof(TreeNameInfo), kRecordsPerBlock, TreeNameInfoCleanup, 0,
                       &pTreeNamePool);
  }
  if (st != 0) {
    return st;
  }
  st = K().KsoAllocEvent(pIKstl, KsoNotificationEvent, &addressMgmtEvent);
  if (st != 0) {
    addressMgmtEvent = nullptr;
    return st;
  }
  st = K().KsoAllocSpinLock(pIKstl, &addressMgmtSpinLock);
  if (st != 0) {
    addressMgmtSpinLock = nullptr;
    return st;
  }
  K().KsoInitializeListHead(pIKstl, &addressEventList);

  void *out = nullptr;
  st = OrvikCreateInstance(&CLSID_TransportBroker, nullptr, &IID_ITransportBroker_1, &out);
  if (st != 0) {
    return st;
  }
  pNspTransportBroker = static_cast<ITB *>(out);

  // Interfaces reported during the registration are queued without waking
  // anybody: the event thread takes them first when it starts.
  addressProcessingActive = TRUE;
  st = pNspTransportBroker->lpVtbl->RegTransportNotificationHandler(pNspTransportBroker,
                                                                    TransportNotificationHandler);
  if (st != 0) {
    return st;
  }
  HANDLE thread = nullptr;
  st = K().KsoCreateThread(pIKstl, KSO_PRIORITY_NORMAL, AddressEventPassiveHandler, nullptr,
                           &thread);
  if (st != 0) {
    // The handler has to be withdrawn before returning, because the cleanup goes on to destroy the
    // spin lock and empty the queue.
    pNspTransportBroker->lpVtbl->DeRegTransportNotificationHandler(pNspTransportBroker);
    return st;
  }
  return 0;
}

// A query without a protocol list accepts any family, while a count with a null array is refused.
// Otherwise one entry of family 0 (unspecified) or 2 (IPv4) is enough: the list {10, 2} passes on
// its second entry, {10} alone fails.
bool AcceptsIpv4(const NSPServiceInfo *pQuery) {
  if (pQuery->afProtocolCount == 0) {
    return true;
  }
  if (pQuery->pAfProtocols == nullptr) {
    return false;
  }
  for (UINT32 i = 0; i < pQuery->afProtocolCount; ++i) {
    const UINT32 family = pQuery->pAfProtocols[i].iAddressFamily;
    if (family == 0 || family == 2) {
      return true;
    }
  }
  return false;
}

// Fills the lookup's names from the query's name descriptor: false for a
// name too long, of another string type, or an 8-bit name that does not
// convert into the 128 characters of uniServiceInfo.
bool TakeName(LookupInfo *lookup, const NameDescriptor *name) {
  if (name->stringType == NAME_STRING_TYPE_UTF16) {
    if (name->nameLength > kDhcpNspMaxUtf16NameBytes) {
      return false;
    }
    std::memcpy(lookup->originalName, name->pName, name->nameLength);
    lookup->originalInstance.Length = name->nameLength;
    lookup->originalInstance.MaximumLength = sizeof lookup->originalName;
    lookup->originalInstance.Buffer = lookup->originalName;
    const UINT16 kept =
        name->nameLength < kDhcpNspMatchBytes ? name->nameLength : kDhcpNspMatchBytes;
    // The two copies serve two purposes: originalName is handed back whole as the result's name,
    // uniServiceName is what gets compared. A 300-byte name that passes the bound above is kept in
    // full in the first and cut to 256 bytes, 128 characters, in the second.
    std::memcpy(lookup->uniServiceName, lookup->originalName, kept);
    lookup->uniServiceInfo.Length = kept;
    lookup->uniServiceInfo.MaximumLength = kDhcpNspMatchBytes;
    lookup->uniServiceInfo.Buffer = lookup->uniServiceName;
    return true;
  }
  if (name->stringType == NAME_STRING_TYPE_8BIT) {
    if (name->nameLength > kDhcpNspMaxNarrowNameBytes) {
      return false;
    }
    // Goes in as the room in characters and comes back as the number converted. A name that fills
    // all 128 succeeds without a terminator, which is enough because uniServiceInfo carries its
    // length; a name that is just a NUL comes back as 0 and is refused.
    UINT32 units = kDhcpNspMatchBytes / sizeof(WCHAR);
    if (K().KsoMultiByteToWideChar(pIKstl, 1, static_cast<PCHAR>(name->pName),
                                   static_cast<INT32>(name->nameLength), lookup->uniServiceName,
                                   &units) != 0 ||
        units == 0 || units > kDhcpNspMatchBytes / sizeof(WCHAR)) {
      return false;
    }
    // originalInstance stays unset for an 8-bit name, so GetResultSetSize returns the stored tree
    // name instead of the name as it was asked.
    lookup->uniServiceInfo.Length = static_cast<UINT16>(units * sizeof(WCHAR));
    lookup->uniServiceInfo.MaximumLength = kDhcpNspMatchBytes;
    lookup->uniServiceInfo.Buffer = lookup->uniServiceName;
    return true;
  }
  return false;
}

} // namespace

// ---- factory, start and instances -----------------------------------------------

KSSTATUS StartDhcpNspComponent() {
  return StartComponentOnce(g_hNspStartMutex, &dhcpNspComponentInitialized, StartSteps,
                            ReleaseStarted);
}

KSSTATUS DhcpNspCreateInstance(ORVIK_IClassFactory *, ORVIK_IUnknown *pOuter, const GUID *pIId,
                               void **ppInterface) {
  if (pOuter != nullptr || ppInterface == nullptr) {
    return DHCP_NSP_STATUS(4);
  }
  *ppInterface = nullptr;
  KSSTATUS st = StartDhcpNspComponent();
  if (st != 0) {
    return st;
  }
  auto *instance =
      static_cast<DhcpNspInstance *>(K().KsoAllocPagedMemory(pIKstl, sizeof(DhcpNspInstance)));
  if (instance == nullptr) {
    return DHCP_NSP_STATUS(5);
  }
  // The count starts at 0, and the successful QueryInterface below raises it to 1, the caller's
  // reference.
  std::memset(instance, 0, sizeof *instance);
  instance->lpVtbl = &vtDhcpNspInterface;
  st = DhcpNspQueryInterface(reinterpret_cast<INSP *>(instance), pIId, ppInterface);
  if (st != 0) {
    // No reference was taken, so the memory is freed directly; DhcpNspRelease would take the count
    // below 0 and not free it.
    K().KsoFreeMemory(pIKstl, instance);
  }
  return st;
}

KSSTATUS DhcpNspQueryInterface(INSP *This, const GUID *pIId, void **ppInterface) {
  if (This == nullptr || ppInterface == nullptr) {
    return DHCP_NSP_STATUS(4);
  }
  *ppInterface = nullptr;
  if (pIId != nullptr && (KsIsEqualGuid(pIId, &IID_IUnknown) ||
                          KsIsEqualGuid(pIId, &IID_ISimpleNameServiceProvider_3))) {
    DhcpNspAddRef(This);
    *ppInterface = This;
    return 0;
  }
  return DHCP_NSP_STATUS(2);
}

UINT32 DhcpNspAddRef(INSP *This) {
  auto *instance = reinterpret_cast<DhcpNspInstance *>(This);
  return __atomic_add_fetch(&instance->cReference, 1, __ATOMIC_ACQ_REL);
}

// Uses the count returned by the atomic decrement, not a second read, because another thread may
// free the instance as soon as this one has dropped its reference.
UINT32 DhcpNspRelease(INSP *This) {
  auto *instance = reinterpret_cast<DhcpNspInstance *>(This);
  const UINT32 count = __atomic_sub_fetch(&instance->cReference, 1, __ATOMIC_ACQ_REL);
  if (count == 0) {
    K().KsoFreeMemory(pIKstl, instance);
  }
  return count;
}

// ---- lookups ---------------------------------------------------------------------

KSSTATUS DhcpNspLookupServiceBegin(INSP *, NSPServiceInfo *pQuery, NSPServiceClassInfo *,
                                   UINT32 controlFlags, HANDLE hEvent, HANDLE *phLookup) {
  const UINT32 code =
      NspCheckLookupBegin(pQuery, kDhcpNameSpaces, 1, controlFlags, hEvent, phLookup);
  if (code != 0) {
    return DHCP_NSP_STATUS(code);
  }
  if ((controlFlags & NSP_NETWORK) != 0 || !AcceptsIpv4(pQuery)) {
    return DHCP_NSP_STATUS(19);
  }
  if (pQuery->pServiceClassId != nullptr &&
      !KsIsEqualGuid(pQuery->pServiceClassId, &NSP_DIRECTORY_CLASS_ID)) {
    return DHCP_NSP_STATUS(19);
  }

  PVOID user = nullptr;
  UINT32 mode = 0;
  KSSTATUS st =
      pLookupPool->lpVtbl->CreateObject(pLookupPool, nullptr, nullptr, nullptr, nullptr, 0,
                                        KSO_OBJECT_NO_ACCESS, KSO_OBJECT_NO_ACCESS, &user, &mode);
  if (st != 0) {
    return st;
  }
  auto *lookup = static_cast<LookupInfo *>(user);
  // Only these two fields and the name are filled in. The name buffers, scanHandle and queryState
  // are read later even if never set, so the pool has to hand out zeroed records.
  lookup->controlFlags = controlFlags;
  lookup->pEventObject = hEvent;
  const NameDescriptor *name = pQuery->pDescServiceInstanceName;
  if (name != nullptr && name->pName != nullptr && name->nameLength > 0 &&
      !TakeName(lookup, name)) {
    pLookupPool->lpVtbl->DeleteObject(pLookupPool, user, KSO_OBJECT_NO_ACCESS);
    return DHCP_NSP_STATUS(19);
  }

  // Zero-extended: the pool writes only the low 32 bits.
  HANDLE handle = nullptr;
  pLookupPool->lpVtbl->GetObjectHandle(pLookupPool, user, &handle);
  *phLookup = handle;
  // The stores are walked at each Next, so there is nothing to wait for.
  K().KsoSignalEvent(pIKstl, hEvent, nullptr);
  // Gives up the reference that came with the creation. The record lives on behind its handle
  // until End deletes it.
  pLookupPool->lpVtbl->DereferenceObject(pLookupPool, user, KSO_OBJECT_NO_ACCESS);
  return 0;
}

// Decides whether one address answers the lookup and gathers the pieces of the result. 0 means no
// match, with *pTree null and no reference left; otherwise *pTree may hold a reference that the
// caller must drop. The parts are pointers into the address, the tree name and the lookup, so all
// three must stay referenced until NspPutResult has run.
UINT64 GetResultSetSize(const LookupInfo *lookup, const AddressInfo *address, NspResultParts *parts,
                        TreeNameInfo **pTree) {
  *pTree = nullptr;
  TreeNameInfo *tree = nullptr;
  if (address->treeNameHandle != nullptr) {
    PVOID user = nullptr;
    if (pTreeNamePool->lpVtbl->ReferenceObjectByHandle(pTreeNamePool, address->treeNameHandle,
                                                       KSO_OBJECT_NO_ACCESS, &user) == 0) {
      tree = static_cast<TreeNameInfo *>(user);
    }
  }
  if (lookup->uniServiceInfo.Buffer != nullptr) {
    bool match = false;
    if (tree != nullptr) {
      // Only the first 128 characters of the asked name were kept.
      UNICODE_STRING stored = tree->uniTreeName;
      // stored is a copy of the descriptor, so the cut leaves the pool's record alone. A tree name
      // of 150 characters is 300 bytes and is compared by its first 256, just as TakeName cut the
      // asked name; without this the lengths would differ and such a name could not match.
      if (stored.Length > kDhcpNspMatchBytes) {
        stored.Length = kDhcpNspMatchBytes;
      }
      UNICODE_STRING asked = lookup->uniServiceInfo;
      match = K().KsoEqualUnicodeString(pIKstl, &stored, &asked, TRUE) != FALSE;
    }
    if (!match) {
      if (tree != nullptr) {
        pTreeNamePool->lpVtbl->DereferenceObject(pTreeNamePool, tree, KSO_OBJECT_NO_ACCESS);
      }
      return 0;
    }
  }

  std::memset(parts, 0, sizeof *parts);
  parts->nameSpace = NS_DHCP_SERVERS;
  parts->pProviderId = &CLSID_PellorDHCPNSP;
  const UINT32 flags = lookup->controlFlags;
  if ((flags & NSP_RETURN_CLASS) != 0) {
    parts->pServiceClass = &NSP_DIRECTORY_CLASS_ID;
  }
  if ((flags & NSP_RETURN_ADDRESSES) != 0) {
    parts->pIp4Addresses = &address->ipAddress;
    parts->ip4Sock = PLSktType{2, 1, 6};
    // Stored in network order: 524 is 0x020C, so the bytes in memory are 02 0C on any host.
    parts->ip4Port = htons(kDirectoryPort);
    parts->addressCount = 1;
    parts->addressReserve = kAddressReserve;
  }
  if ((flags & NSP_RETURN_NAME) != 0) {
    parts->stringType = NAME_STRING_TYPE_UTF16;
    // The asked name wins, uncut and in the caller's spelling; then comes the tree name, which
    // covers unnamed and 8-bit lookups. An address with neither yields an empty name rather than a
    // null pointer.
    if (lookup->originalInstance.Buffer != nullptr) {
      parts->pName = lookup->originalInstance.Buffer;
      parts->nameLength = lookup->originalInstance.Length;
    } else if (tree != nullptr) {
      parts->pName = tree->uniTreeName.Buffer;
      parts->nameLength = tree->uniTreeName.Length;
    } else {
      parts->pName = kEmptyName;
      parts->nameLength = 0;
    }
  }
  *pTree = tree;
  return NspResultSize(parts);
}

KSSTATUS DhcpNspLookupServiceNext(INSP *, HANDLE hLookup, UINT32 *pBufferSize,
                                  NSPServiceInfo *pResult) {
  if (pBufferSize == nullptr) {
    return DHCP_NSP_STATUS(4);
  }
  PVOID user = nullptr;
  if (pLookupPool->lpVtbl->ReferenceObjectByHandle(pLookupPool, hLookup,
                                                   KSO_OBJECT_EXCLUSIVE_ACCESS, &user) != 0) {
    return DHCP_NSP_STATUS(3);
  }
  auto *lookup = static_cast<LookupInfo *>(user);

  K().KsoAcquireLockForReadAccess(pIKstl, dhcpNameAddressResource, TRUE);
  const HANDLE position = lookup->scanHandle;
  PVOID found = nullptr;
  NspResultParts parts;
  std::memset(&parts, 0, sizeof parts);
  TreeNameInfo *tree = nullptr;
  while (pAddressPool->lpVtbl->EnumerateObjects(pAddressPool, &lookup->scanHandle, nullptr, nullptr,
                                                KSO_OBJECT_NO_ACCESS, &found) == 0) {
    if (GetResultSetSize(lookup, static_cast<AddressInfo *>(found), &parts, &tree) != 0) {
      break;
    }
    pAddressPool->lpVtbl->DereferenceObject(pAddressPool, found, KSO_OBJECT_NO_ACCESS);
    // Clearing found after each rejected address makes a null after the loop mean that the walk
    // ran out.
    found = nullptr;
  }

  KSSTATUS st = 0;
  if (found == nullptr) {
    K().KsoReleaseReadWriteLock(pIKstl, dhcpNameAddressResource);
    // Tells an exhausted lookup from one that never matched. With addresses A and B of which only
    // B matches, the first Next skips A and returns B, the second gets status 9; if neither
    // matches, the first already gets 19.
    st = (lookup->queryState & DHCP_NSP_RESULT_HANDED_OUT) != 0 ? DHCP_NSP_STATUS(9)
                                                                : DHCP_NSP_STATUS(19);
  } else {
    if (NspPutResult(&parts, pBufferSize, pResult)) {
      lookup->queryState |= DHCP_NSP_RESULT_HANDED_OUT;
    } else {
      // The same address is offered again.
      lookup->scanHandle = position;
      st = DHCP_NSP_STATUS(7);
    }
    // Signalled both for a delivered result and for one that did not fit, as either leaves a
    // reason to call Next again; the end of the walk does not signal.
    K().KsoSignalEvent(pIKstl, lookup->pEventObject, nullptr);
    // The references go only now, because parts pointed into both records until the result was
    // written.
    if (tree != nullptr) {
      pTreeNamePool->lpVtbl->DereferenceObject(pTreeNamePool, tree, KSO_OBJECT_NO_ACCESS);
    }
    pAddressPool->lpVtbl->DereferenceObject(pAddressPool, found, KSO_OBJECT_NO_ACCESS);
    K().KsoReleaseReadWriteLock(pIKstl, dhcpNameAddressResource);
  }
  pLookupPool->lpVtbl->DereferenceObject(pLookupPool, user, KSO_OBJECT_EXCLUSIVE_ACCESS);
  return st;
}

KSSTATUS DhcpNspLookupServiceEnd(INSP *, HANDLE hLookup) {
  PVOID user = nullptr;
  if (pLookupPool->lpVtbl->ReferenceObjectByHandle(pLookupPool, hLookup,
                                                   KSO_OBJECT_EXCLUSIVE_ACCESS, &user) != 0) {
    return DHCP_NSP_STATUS(3);
  }
  // The delete also accounts for the reference obtained above: no DereferenceObject follows it.
  pLookupPool->lpVtbl->DeleteObject(pLookupPool, user, KSO_OBJECT_EXCLUSIVE_ACCESS);
  return 0;
}

KSSTATUS DhcpNspSetService(INSP *, NSPServiceInfo *, NSPServiceClassInfo *, UINT32, UINT32) {
  return DHCP_NSP_STATUS(13);
}
