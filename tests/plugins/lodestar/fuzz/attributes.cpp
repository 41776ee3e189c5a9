// Fuzz target: the address-attribute decoder over arbitrary text and
// protocol filters. The first two bytes choose the filter, the rest is the
// text in an exact-size heap buffer without a terminator. Every entry handed
// out must be an IPv4 entry that passes the filter.
#include "fuzz_kstl.h"
#include "internal.h"

#include <cstdlib>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  lodestarfuzz::UseKstl();
  if (size < 2 || size > 1 << 20) {
    return 0;
  }
  const UINT16 filters[] = {0, 6, 17};
  const UINT16 filter = data[0] < 0xF0 ? filters[data[0] % 3] : data[1];
  const size_t length = size - 2;
  std::unique_ptr<char[]> text(new char[length > 0 ? length : 1]);
  std::memcpy(text.get(), data + 2, length);
  UINT32 count = 0;
  UINT8 *entries = nullptr;
  const KSSTATUS st =
      DecodeAttributeData(text.get(), static_cast<UINT32>(length), filter, &count, &entries);
  if (st != 0 && (count != 0 || entries != nullptr)) {
    std::abort();
  }
  if ((count == 0) != (entries == nullptr)) {
    std::abort();
  }
  for (UINT32 i = 0; i < count; ++i) {
    PLSockaddr e;
    std::memcpy(&e, entries + static_cast<size_t>(i) * 36, 36);
    if (e.Sock.Family != 2 || e.SockaddrMax != 16 || (filter != 0 && e.Sock.Protocol != filter)) {
      std::abort();
    }
  }
  if (entries != nullptr) {
    pIKstl->lpVtbl->KsoFreeMemory(pIKstl, entries);
  }
  return 0;
}
