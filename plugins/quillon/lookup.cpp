// The provider interface of the host-by-name provider: a lookup's begin, its
// result, its end, and the resolver name.
#include "internal.h"

#include <cstring>

namespace {

// Begin passes this array to NspCheckLookupBegin with its length as a literal 2, so a change in
// the number of entries has to be made there too.
const UINT32 kHostNameSpaces[] = {NS_HOST_NAMES, NS_HOST_NAMES_RESULT};

// The longest names a query may give: 255 UTF-16 units or 255 bytes, so that
// the upper-cased copy and its OEM form fit their 256-unit buffers with a 0.
constexpr UINT32 kMaxUtf16NameBytes = 510;
constexpr UINT32 kMaxNarrowNameBytes = 255;
constexpr UINT32 kOemRoom = sizeof(LookupInfo::oemServiceName) - 1;

// The port of the first class-info entry of a host-name name space. Its value
// must hold a whole NSClassInfoValue, else the entry gives nothing.
UINT16 ClassInfoPort(const NSPServiceClassInfo *pClassInfo) {
  if (pClassInfo == nullptr || pClassInfo->pClassInfos == nullptr) {
    return 0;
  }
  // The first entry of a host-name space decides: if its value is missing or short, the answer is
  // 0 and later entries are not looked at.
  for (UINT32 i = 0; i < pClassInfo->classInfoCount; ++i) {
    const NSClassInfo &info = pClassInfo->pClassInfos[i];
    if (info.nameSpace != NS_HOST_NAMES && info.nameSpace != NS_HOST_NAMES_RESULT) {
      continue;
    }
    if (info.pValue == nullptr || info.valueSize < sizeof(NSClassInfoValue)) {
      return 0;
    }
    NSClassInfoValue value;
    std::memcpy(&value, info.pValue, sizeof value);
    // Only the low 16 bits count: a dwPort of 0x10050 gives 0x0050, port 80.
    return static_cast<UINT16>(value.dwPort & 0xFFFF);
  }
  return 0;
}

// An empty protocol list sets no restriction; otherwise one entry with family 0 or 2 is enough.
// Families {6, 0} pass on the second entry, {6} alone is refused, and so is a count without a
// list.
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

// Upper-cases `units` UTF-16 units at `wide` and converts them to the OEM
// page into the record's resolver name.
bool UpperToOem(LookupInfo *record, PWCHAR wide, UINT32 units) {
  // The upper-casing works in place, so the caller's buffer changes too. ResolveThread uses the
  // OEM form as its cache key, so host and HOST lead to the same entry.
  const IKstlVtbl &k = *pIKstl->lpVtbl;
  if (k.KsoCharUpperBuff(pIKstl, units, wide) != 0) {
    return false;
  }
  // written goes in as the room for text and comes back as the length. The check against kOemRoom
  // must precede the terminator, which could otherwise land outside the buffer.
  UINT32 written = kOemRoom;
  if (k.KsoWideCharToMultiByte(pIKstl, 2, wide, static_cast<INT32>(units), record->oemServiceName,
                               &written) != 0 ||
      written > kOemRoom || written == 0) {
    return false;
  }
  record->oemServiceName[written] = '\0';
  record->oemServiceInfo.Length = static_cast<UINT16>(written);
  record->oemServiceInfo.MaximumLength = sizeof record->oemServiceName;
  record->oemServiceInfo.Buffer = record->oemServiceName;
  return true;
}

} // namespace

// Both string types end in UpperToOem, but only the UTF-16 branch fills originalInstance, and
// NspLookupServiceNext picks the form of the returned name by its length. The caller has to rule
// out a null pName; after false the record may be partly filled, and Begin deletes it.
bool MakeResolverName(LookupInfo *record, const NameDescriptor *name) {
  const IKstlVtbl &k = *pIKstl->lpVtbl;
  if (name->stringType == NAME_STRING_TYPE_UTF16) {
    // An odd byte count is no UTF-16 text.
    if (name->nameLength > kMaxUtf16NameBytes || name->nameLength % 2 != 0) {
      return false;
    }
    // Lengths in the descriptor are bytes: 8 bytes are 4 units with the 0 at index 4, and the
    // limit of 510 gives 255 units with the 0 at index 255.
    const UINT32 units = name->nameLength / 2U;
    std::memcpy(record->originalName, name->pName, name->nameLength);
    record->originalName[units] = 0;
    record->originalInstance.Length = name->nameLength;
    record->originalInstance.MaximumLength = sizeof record->originalName;
    record->originalInstance.Buffer = record->originalName;
    return UpperToOem(record, record->originalName, units);
  }
  if (name->stringType == NAME_STRING_TYPE_8BIT) {
    if (name->nameLength > kMaxNarrowNameBytes) {
      return false;
    }
    constexpr UINT32 kUnits = kMaxNarrowNameBytes + 1;
    auto *wide = static_cast<PWCHAR>(k.KsoAllocPagedMemory(pIKstl, kUnits * sizeof(WCHAR)));
    if (wide == nullptr) {
      return false;
    }
    UINT32 units = kUnits;
    bool ok = k.KsoMultiByteToWideChar(pIKstl, 1, static_cast<PCHAR>(name->pName),
                                       static_cast<INT32>(name->nameLength), wide, &units) == 0 &&
              units > 0 && units <= kMaxNarrowNameBytes;
    // The && skips this step after a failed conversion, while the buffer is freed on both paths.
    ok = ok && UpperToOem(record, wide, units);
    k.KsoFreeMemory(pIKstl, wide);
    return ok;
  }
  return false;
}

// InitClass gives this to the lookup pool as its cleanup. The record owns the address array that
// ResolveThread stored; clearing pointer and count keeps a second run from freeing it again.
void LookupCleanup(PVOID pUserData) {
  auto *record = static_cast<LookupInfo *>(pUserData);
  if (record->pLookupResults != nullptr) {
    pIKstl->lpVtbl->KsoFreeMemory(pIKstl, record->pLookupResults);
    record->pLookupResults = nullptr;
  }
  record->numAddressesFound = 0;
}

KSSTATUS NspLookupServiceBegin(INSP *, NSPServiceInfo *pQuery, NSPServiceClassInfo *pClassInfo,
                               UINT32 controlFlags, HANDLE hEvent, HANDLE *phLookup) {
  const UINT32 code =
      NspCheckLookupBegin(pQuery, kHostNameSpaces, 2, controlFlags, hEvent, phLookup);
  if (code != 0) {
    return HBN_STATUS(code);
  }
  // With the cache off, a cache-only lookup could find nothing, so it is refused before a record
  // or thread exists.
  if ((controlFlags & NSP_CACHE_ONLY) != 0 && !g_HostCache.cacheEnabled) {
    return HBN_STATUS(19);
  }
  const NameDescriptor *name = pQuery->pDescServiceInstanceName;
  if (name == nullptr || name->pName == nullptr || name->nameLength == 0) {
    return HBN_STATUS(19);
  }
  if (!AcceptsIpv4(pQuery)) {
    return HBN_STATUS(19);
  }

  PVOID user = nullptr;
  UINT32 mode = 0;
  KSSTATUS st = pLookupPool->lpVtbl->CreateObject(pLookupPool, nullptr, nullptr, nullptr, nullptr,
                                                  0, KSO_OBJECT_EXCLUSIVE_ACCESS,
                                                  KSO_OBJECT_EXCLUSIVE_ACCESS, &user, &mode);
  if (st != 0) {
    return st;
  }
  auto *record = static_cast<LookupInfo *>(user);
  record->controlFlags = controlFlags;
  record->pEventObject = hEvent;
  record->port = ClassInfoPort(pClassInfo);
  if (pQuery->pServiceClassId != nullptr) {
    std::memcpy(&record->serviceClassId, pQuery->pServiceClassId, sizeof(GUID));
    record->queryState |= HBN_QUERY_HAS_CLASS;
    UINT16 port = 0;
    const NspClassKind kind = NspClassifyServiceClass(&record->serviceClassId, &port);
    // A class that itself stands for a TCP or UDP port overrides the port taken from the class
    // info.
    if (kind == NSP_CLASS_TCP_PORT || kind == NSP_CLASS_UDP_PORT) {
      record->port = port;
    }
  }
  if (!MakeResolverName(record, name)) {
    pLookupPool->lpVtbl->DeleteObject(pLookupPool, user, KSO_OBJECT_EXCLUSIVE_ACCESS);
    return HBN_STATUS(19);
  }

  // The whole handle: the pool writes only its low 32 bits.
  HANDLE handle = nullptr;
  pLookupPool->lpVtbl->GetObjectHandle(pLookupPool, user, &handle);
  *phLookup = handle;
  HANDLE thread = nullptr;
  // The thread gets the handle, not the record's address, so ReferenceObjectByHandle can tell it
  // that the lookup is already gone. If no thread starts, the caller's handle is taken back along
  // with the record.
  st = pIKstl->lpVtbl->KsoCreateThread(pIKstl, KSO_PRIORITY_NORMAL, ResolveThread, handle, &thread);
  if (st != 0) {
    *phLookup = nullptr;
    pLookupPool->lpVtbl->DeleteObject(pLookupPool, user, KSO_OBJECT_EXCLUSIVE_ACCESS);
    return st;
  }
  // The thread publishes under this lock, so it waits for Begin to finish.
  pLookupPool->lpVtbl->DereferenceObject(pLookupPool, user, KSO_OBJECT_EXCLUSIVE_ACCESS);
  return 0;
}

// One lookup gives one result: all addresses go out together, and HBN_RESULT_HANDED_OUT makes the
// next call return code 9. A result that did not fit leaves the bit clear, so the caller can
// repeat the call with a larger buffer.
KSSTATUS NspLookupServiceNext(INSP *, HANDLE hLookup, UINT32 *pBufferSize,
                              NSPServiceInfo *pResult) {
  if (pBufferSize == nullptr) {
    return HBN_STATUS(4);
  }
  PVOID user = nullptr;
  if (pLookupPool->lpVtbl->ReferenceObjectByHandle(pLookupPool, hLookup,
                                                   KSO_OBJECT_EXCLUSIVE_ACCESS, &user) != 0) {
    return HBN_STATUS(3);
  }
  auto *record = static_cast<LookupInfo *>(user);
  KSSTATUS st = 0;
  if ((record->queryState & HBN_RESULT_HANDED_OUT) != 0) {
    st = HBN_STATUS(9);
  } else if (record->numAddressesFound == 0) {
    // The count is 0 both before the thread has published and after it found nothing; the caller
    // gets code 19 either way.
    st = HBN_STATUS(19);
  } else {
    const UINT32 flags = record->controlFlags;
    // parts points into the record, so NspPutResult has to run before the record is dereferenced.
    NspResultParts parts;
    std::memset(&parts, 0, sizeof parts);
    parts.nameSpace = NS_HOST_NAMES_RESULT;
    parts.pProviderId = &CLSID_GetHostByNameNsp;
    if ((flags & NSP_RETURN_CLASS) != 0 && (record->queryState & HBN_QUERY_HAS_CLASS) != 0) {
      parts.pServiceClass = &record->serviceClassId;
    }
    if ((flags & NSP_RETURN_ADDRESSES) != 0) {
      // Every entry reads IPv4 stream/6, whatever the query's class.
      parts.pIp4Addresses = record->pLookupResults;
      parts.ip4Sock = PLSktType{2, 1, 6};
      // Swaps the two bytes; the cast drops what the shift pushes above bit 15. Port 80, 0x0050,
      // becomes 0x5000.
      parts.ip4Port = static_cast<UINT16>(record->port >> 8 | record->port << 8);
      parts.addressCount = record->numAddressesFound;
    }
    if ((flags & NSP_RETURN_NAME) != 0) {
      if (record->originalInstance.Length > 0) {
        parts.pName = record->originalName;
        parts.nameLength = record->originalInstance.Length;
        parts.stringType = NAME_STRING_TYPE_UTF16;
      } else {
        parts.pName = record->oemServiceName;
        parts.nameLength = record->oemServiceInfo.Length;
        parts.stringType = NAME_STRING_TYPE_8BIT;
      }
    }
    if (NspPutResult(&parts, pBufferSize, pResult)) {
      record->queryState |= HBN_RESULT_HANDED_OUT;
    } else {
      st = HBN_STATUS(7);
    }
    // A caller waiting on the event retries after a code 7 as after a result.
    pIKstl->lpVtbl->KsoSignalEvent(pIKstl, record->pEventObject, nullptr);
  }
  pLookupPool->lpVtbl->DereferenceObject(pLookupPool, user, KSO_OBJECT_EXCLUSIVE_ACCESS);
  return st;
}

KSSTATUS NspLookupServiceEnd(INSP *, HANDLE hLookup) {
  PVOID user = nullptr;
  if (pLookupPool->lpVtbl->ReferenceObjectByHandle(pLookupPool, hLookup,
                                                   KSO_OBJECT_EXCLUSIVE_ACCESS, &user) != 0) {
    return HBN_STATUS(3);
  }
  // Set under the exclusive lock, which ResolveThread also takes before it publishes: a thread
  // that finishes later sees the flag and frees its addresses itself.
  static_cast<LookupInfo *>(user)->lookupEnded = TRUE;
  pLookupPool->lpVtbl->DeleteObject(pLookupPool, user, KSO_OBJECT_EXCLUSIVE_ACCESS);
  return 0;
}

KSSTATUS NspSetService(INSP *, NSPServiceInfo *, NSPServiceClassInfo *, UINT32, UINT32) {
  return HBN_STATUS(13);
}
