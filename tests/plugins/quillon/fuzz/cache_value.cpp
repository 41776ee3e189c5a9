// Fuzz target: the cache's reader of a registry value's first 32-bit number,
// on any record bytes (an exact-size heap copy). It must stay inside the
// record and take a number only from a value of at least 4 bytes.
#include "nsp_common.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 1 << 16) {
    return 0;
  }
  std::unique_ptr<uint8_t[]> record(new uint8_t[size == 0 ? 1 : size]);
  if (size > 0) {
    std::memcpy(record.get(), data, size);
  }
  UINT32 number = 0;
  const bool found =
      NspValueNumber(size == 0 ? nullptr : record.get(), static_cast<UINT32>(size), &number);
  if (found) {
    KSO_KEY_VALUE_INFORMATION head;
    std::memcpy(&head, data, offsetof(KSO_KEY_VALUE_INFORMATION, KeyValueName));
    UINT32 expected = 0;
    std::memcpy(&expected, data + head.ValueOffset, sizeof expected);
    if (head.ValueLength < 4 || expected != number) {
      std::abort();
    }
  }
  return 0;
}
