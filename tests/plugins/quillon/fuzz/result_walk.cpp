// Fuzz target: a consumer's walk over a provider's result, on any bytes. The
// input is the result buffer (an exact-size heap copy, so ASan sees any read
// past it); its pAddrInfo is aimed from the input's own bytes at any offset
// from 32 bytes before the buffer to 32 bytes after it. Every entry the walk
// gives back must lie inside the buffer. The first bytes also pick a result
// to build and walk back, which must give back exactly what was built.
#include "nsp_common.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

void WalkBytes(const uint8_t *data, size_t size) {
  if (size < NSP_RESULT_HEAD_SIZE || size > 1 << 16) {
    return;
  }
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[size]);
  std::memcpy(buffer.get(), data, size);
  uint32_t offset = 0;
  std::memcpy(&offset, data + offsetof(NSPServiceInfo, pAddrInfo), sizeof offset);
  const uintptr_t base = reinterpret_cast<uintptr_t>(buffer.get());
  const uintptr_t entries = base - 32 + offset % (size + 64);
  std::memcpy(buffer.get() + offsetof(NSPServiceInfo, pAddrInfo), &entries, sizeof entries);
  NspAddressWalk walk;
  NspBeginAddressWalk(&walk, buffer.get(), static_cast<UINT32>(size));
  PLSockaddr entry;
  uintptr_t at = entries;
  while (NspNextAddress(&walk, &entry)) {
    if (at < base || at + 20 + entry.SockaddrMax > base + size || entry.SockaddrMax < 0 ||
        entry.SockaddrMax > 32) {
      std::abort();
    }
    at += 20 + static_cast<uintptr_t>(entry.SockaddrMax);
  }
}

void RoundTrip(const uint8_t *data, size_t size) {
  if (size < 4) {
    return;
  }
  const UINT32 count = data[0] % 24;
  const UINT16 nameLength = static_cast<UINT16>((data[1] | data[2] << 8) % 600);
  const UINT8 parts = data[3];
  std::vector<UINT32> addresses(count);
  for (UINT32 i = 0; i < count; ++i) {
    addresses[i] = 0x0A6433C6u + i;
  }
  std::vector<char> name(nameLength, 'n');
  const GUID klass = KsServiceClassId(0x0009020C);
  NspResultParts p{};
  p.nameSpace = 12;
  p.pProviderId = &CLSID_GetHostByNameNsp;
  p.pServiceClass = (parts & 1) != 0 ? &klass : nullptr;
  if ((parts & 2) != 0) {
    p.pIp4Addresses = addresses.data();
    p.ip4Sock = PLSktType{2, 1, 6};
    p.addressCount = count;
  }
  if ((parts & 4) != 0) {
    p.pName = name.data();
    p.nameLength = nameLength;
    p.stringType = 1;
  }
  const UINT64 needed = NspResultSize(&p);
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[needed]);
  UINT32 room = static_cast<UINT32>(needed);
  if (!NspPutResult(&p, &room, reinterpret_cast<NSPServiceInfo *>(buffer.get()))) {
    std::abort();
  }
  NspAddressWalk walk;
  NspBeginAddressWalk(&walk, buffer.get(), room);
  PLSockaddr entry;
  UINT32 seen = 0;
  while (NspNextAddress(&walk, &entry)) {
    UINT32 address = 0;
    std::memcpy(&address, entry.Sockaddr.Ip4.sin_addr, 4);
    if (seen >= count || address != addresses[seen]) {
      std::abort();
    }
    ++seen;
  }
  if (seen != ((parts & 2) != 0 ? count : 0)) {
    std::abort();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  WalkBytes(data, size);
  RoundTrip(data, size);
  return 0;
}
