// Helpers of kstl's registry tests: the instance's key counter, records with
// guard bytes after them, and reading the records kstl writes.
#pragma once

#include "plugin_instance.h"
#include "registry_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace kstltest {

inline constexpr KSSTATUS kBadHandle = 0xC7F10003;
inline constexpr KSSTATUS kBadArgument = 0xC7F10004;
inline constexpr KSSTATUS kTooSmall = 0xC7F10007;
inline constexpr KSSTATUS kNoMoreEntries = 0xC7F10009;
inline constexpr KSSTATUS kNotFound = 0xC7F1000B;

// KeyInUse of the instance registered as `moduleName`, from the statistics.
inline UINT32 KeyInUse(IKstl *k, const char *moduleName) {
  UINT32 size = 0;
  k->lpVtbl->KsoGetGeneralKstlStatistics(k, &size, nullptr);
  std::vector<unsigned char> buffer(size);
  EXPECT_EQ(k->lpVtbl->KsoGetGeneralKstlStatistics(k, &size, buffer.data()), 0u);
  UINT32 count = 0;
  std::memcpy(&count, buffer.data(), sizeof count);
  for (UINT32 i = 0; i < count && 8 + (i + 1) * 80 <= size; ++i) {
    const unsigned char *entry = buffer.data() + 8 + i * 80;
    if (std::strncmp(reinterpret_cast<const char *>(entry), moduleName, 32) == 0) {
      UINT32 keys = 0;
      std::memcpy(&keys, entry + 32 + 4, sizeof keys); // the second counter
      return keys;
    }
  }
  ADD_FAILURE() << "no statistics entry for " << moduleName;
  return 0;
}

// A caller's record of `length` bytes followed by guard bytes; intact()
// tells whether anything was written past the record.
class GuardedRecord {
public:
  static constexpr unsigned char kFill = 0xAB;
  static constexpr size_t kGuard = 64;

  explicit GuardedRecord(size_t length) : length_(length), bytes_(length + kGuard, kFill) {}

  unsigned char *data() { return bytes_.data(); }
  UINT32 length() const { return static_cast<UINT32>(length_); }
  bool intact() const {
    for (size_t i = length_; i < bytes_.size(); ++i) {
      if (bytes_[i] != kFill) {
        return false;
      }
    }
    return true;
  }
  // Whether bytes [from, to) still hold the fill.
  bool untouched(size_t from, size_t to) const {
    for (size_t i = from; i < to; ++i) {
      if (bytes_[i] != kFill) {
        return false;
      }
    }
    return true;
  }
  const KSO_KEY_VALUE_INFORMATION *value() const {
    return reinterpret_cast<const KSO_KEY_VALUE_INFORMATION *>(bytes_.data());
  }
  const KSO_KEY_INFORMATION *key() const {
    return reinterpret_cast<const KSO_KEY_INFORMATION *>(bytes_.data());
  }
  // `units` UTF-16 units at byte offset `offset`.
  std::u16string units(size_t offset, size_t units) const {
    std::u16string text(units, u'\0');
    std::memcpy(&text[0], bytes_.data() + offset, units * 2);
    return text;
  }
  // The value's name (KeyValueNameLength bytes, its 0 unit dropped) and data.
  std::u16string valueName() const { return units(20, value()->KeyValueNameLength / 2 - 1); }
  std::u16string stringData() const {
    return units(value()->ValueOffset, value()->ValueLength / 2);
  }
  std::string rawData() const {
    return std::string(reinterpret_cast<const char *>(bytes_.data()) + value()->ValueOffset,
                       value()->ValueLength);
  }

private:
  size_t length_;
  std::vector<unsigned char> bytes_;
};

} // namespace kstltest
