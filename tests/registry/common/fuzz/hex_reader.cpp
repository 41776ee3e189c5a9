// The bounded base-16 reader against strtoul on a NUL-terminated copy.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "wiretext.h"

// Aborts when ReadHex on an exact-size buffer and strtoul on the same bytes give different
// numbers, so blanks, signs, prefixes, early stops and overflow must all agree; inputs over 256
// bytes are skipped.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 256) {
    return 0;
  }
  std::unique_ptr<char[]> exact(new char[size ? size : 1]);
  std::memcpy(exact.get(), data, size);
  uint64_t got = cvreg::wire::ReadHex(exact.get(), exact.get() + size);
  std::string copy(reinterpret_cast<const char *>(data), size);
  uint64_t want = std::strtoul(copy.c_str(), nullptr, 16);
  if (got != want) {
    std::abort();
  }
  return 0;
}
