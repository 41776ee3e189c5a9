// Result records of the name-space providers: their size, their building
// inside the caller's buffer, and a bounded walk over their address entries.
#include "nsp_common.h"

#include <cstring>

namespace {

// The bytes of one entry as it is written: its head and SockaddrMax address
// bytes. A SockaddrMax outside 0..32 is taken as 32 for sizing; building
// writes no more than the socket address holds either way.
UINT32 EntryBytes(const PLSockaddr &entry) {
  // Sizing and building both take the entry length from here, so the bytes written match the bytes
  // promised. SockaddrMax 16 gives 36, 40 is cut to 32 and gives 52, and -1 gives 20.
  INT32 max = entry.SockaddrMax;
  if (max < 0) {
    max = 0;
  } else if (max > NSP_SOCKADDR_MAX_LIMIT) {
    max = NSP_SOCKADDR_MAX_LIMIT;
  }
  return NSP_ADDRESS_HEAD_SIZE + static_cast<UINT32>(max);
}

bool HasAddresses(const NspResultParts *parts) {
  // A list pointer with a count of 0 is the same as no addresses, and then the reserve is not
  // counted or written either.
  return (parts->pAddresses != nullptr || parts->pIp4Addresses != nullptr) &&
         parts->addressCount > 0;
}

// Entry `i` of the parts as a whole transport address.
PLSockaddr EntryAt(const NspResultParts *parts, UINT32 i) {
  // Whole addresses win when both lists are given, the same choice NspResultSize makes; the two
  // must agree or the size would be wrong.
  if (parts->pAddresses != nullptr) {
    return parts->pAddresses[i];
  }
  PLSockaddr entry;
  std::memset(&entry, 0, sizeof entry);
  entry.Sock = parts->ip4Sock;
  entry.SockaddrMax = sizeof(PLSockaddrIn);
  entry.SockaddrLen = sizeof(PLSockaddrIn);
  entry.Sockaddr.Ip4.sin_family = 2;
  entry.Sockaddr.Ip4.sin_port = parts->ip4Port;
  std::memcpy(entry.Sockaddr.Ip4.sin_addr, &parts->pIp4Addresses[i], 4);
  return entry;
}

template <class T> void Store(UINT8 *at, const T &value) {
  std::memcpy(at, &value, sizeof value);
}

template <class T> T Load(const UINT8 *at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

} // namespace

UINT64 NspResultSize(const NspResultParts *parts) {
  // With a class, two IPv4 entries, a reserve of 16 and a 5-byte name the sum is 120 + 16 + 16 +
  // 72 + 16 + 24 + 5 = 269.
  UINT64 size = NSP_RESULT_HEAD_SIZE + sizeof(GUID);
  if (parts->pServiceClass != nullptr) {
    size += sizeof(GUID);
  }
  if (HasAddresses(parts)) {
    if (parts->pAddresses != nullptr) {
      for (UINT32 i = 0; i < parts->addressCount; ++i) {
        size += EntryBytes(parts->pAddresses[i]);
      }
    } else {
      // The count is widened before the multiplication: 200,000,000 entries need 7,200,000,000
      // bytes, which would wrap in 32 bits.
      size += UINT64{parts->addressCount} * NSP_IPV4_ENTRY_SIZE;
    }
    size += parts->addressReserve;
  }
  if (parts->pName != nullptr) {
    size += sizeof(NameDescriptor) + parts->nameLength;
  }
  return size;
}

bool NspPutResult(const NspResultParts *parts, UINT32 *pBufferSize, NSPServiceInfo *result) {
  const UINT64 size = NspResultSize(parts);
  // The comparison is made in 64 bits, so a size above 0xFFFFFFFF cannot pass as a small one.
  if (result == nullptr || size > *pBufferSize) {
    *pBufferSize = size > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<UINT32>(size);
    return false;
  }
  auto *base = reinterpret_cast<UINT8 *>(result);
  // The head is put together in an aligned local while `at` moves through the buffer, and is
  // copied in last, when its pointers are known.
  NSPServiceInfo head;
  std::memset(&head, 0, sizeof head);
  head.size = NSP_RESULT_HEAD_SIZE;
  head.nameSpace = parts->nameSpace;

  UINT8 *at = base + NSP_RESULT_PROVIDER_OFFSET;
  std::memcpy(at, parts->pProviderId, sizeof(GUID));
  head.pProviderId = reinterpret_cast<GUID *>(at);
  at += sizeof(GUID);

  if (parts->pServiceClass != nullptr) {
    std::memcpy(at, parts->pServiceClass, sizeof(GUID));
    head.pServiceClassId = reinterpret_cast<GUID *>(at);
    at += sizeof(GUID);
  }

  if (HasAddresses(parts)) {
    head.pAddrInfo = at;
    head.addrInfoCount = parts->addressCount;
    for (UINT32 i = 0; i < parts->addressCount; ++i) {
      const PLSockaddr entry = EntryAt(parts, i);
      const UINT32 bytes = EntryBytes(entry);
      // One copy covers head and address, because the socket address follows the 20-byte head
      // directly in PLSockaddr.
      std::memcpy(at, &entry, bytes);
      // The head as written says what was written.
      Store<INT32>(at + offsetof(PLSockaddr, SockaddrMax),
                   static_cast<INT32>(bytes - NSP_ADDRESS_HEAD_SIZE));
      at += bytes;
    }
    std::memset(at, 0, parts->addressReserve);
    at += parts->addressReserve;
  }

  if (parts->pName != nullptr) {
    NameDescriptor name;
    std::memset(&name, 0, sizeof name);
    // Both lengths are the bare byte count; no terminator is added, so readers must go by
    // nameLength.
    name.nameLength = parts->nameLength;
    name.bufferSize = parts->nameLength;
    name.stringType = parts->stringType;
    name.pName = at + sizeof(NameDescriptor);
    std::memcpy(at, &name, sizeof name);
    head.pDescServiceInstanceName = reinterpret_cast<NameDescriptor *>(at);
    std::memcpy(at + sizeof(NameDescriptor), parts->pName, parts->nameLength);
  }

  std::memcpy(base, &head, sizeof head);
  return true;
}

void NspBeginAddressWalk(NspAddressWalk *walk, const void *result, UINT32 bufferSize) {
  const auto *base = static_cast<const UINT8 *>(result);
  // The walk starts out stopped, so after the early return below NspNextAddress answers false at
  // once.
  walk->bufferStart = base;
  walk->bufferEnd = base;
  walk->next = nullptr;
  walk->remaining = 0;
  if (base == nullptr || bufferSize < NSP_RESULT_HEAD_SIZE) {
    return;
  }
  walk->bufferEnd = base + bufferSize;
  walk->remaining = Load<UINT32>(base + offsetof(NSPServiceInfo, addrInfoCount));
  // The pointer is taken over unchecked here; NspNextAddress tests it against the buffer bounds
  // before it reads through it.
  walk->next = Load<const UINT8 *>(base + offsetof(NSPServiceInfo, pAddrInfo));
}

bool NspNextAddress(NspAddressWalk *walk, PLSockaddr *out) {
  const UINT8 *entry = walk->next;
  if (entry == nullptr || walk->remaining == 0) {
    walk->next = nullptr;
    return false;
  }
  // Compare as integers: a pointer outside the buffer must not be formed
  // into arithmetic that could wrap.
  const auto start = reinterpret_cast<uintptr_t>(walk->bufferStart);
  const auto end = reinterpret_cast<uintptr_t>(walk->bufferEnd);
  const auto at = reinterpret_cast<uintptr_t>(entry);
  // Testing at > end first keeps end - at from wrapping. An entry with only 19 bytes left fails
  // here, before its head is read.
  if (at < start || at > end || end - at < NSP_ADDRESS_HEAD_SIZE) {
    walk->next = nullptr;
    return false;
  }
  const INT32 max = Load<INT32>(entry + offsetof(PLSockaddr, SockaddrMax));
  // At least 20 bytes are known to remain, so the subtraction cannot go below zero. With 36 bytes
  // left a SockaddrMax of 16 passes and 17 stops the walk.
  if (max < 0 || max > NSP_SOCKADDR_MAX_LIMIT ||
      end - at - NSP_ADDRESS_HEAD_SIZE < static_cast<uintptr_t>(max)) {
    walk->next = nullptr;
    return false;
  }
  const UINT32 bytes = NSP_ADDRESS_HEAD_SIZE + static_cast<UINT32>(max);
  std::memset(out, 0, sizeof *out);
  std::memcpy(out, entry, bytes);
  walk->next = entry + bytes;
  --walk->remaining;
  return true;
}
