/*
 * Makes kstl instances through the component manager and finds an instance's memory counters by
 * its registered name, reading the statistics as raw bytes at fixed offsets instead of through
 * kstl's own structures.
 */
#include "kso_test_instance.h"

#include "orvik_testhooks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <vector>

namespace kstltest {

IKstl *NewInstance(const char *moduleName) {
  static std::once_flag pointed;
  std::call_once(pointed, [] { OrvikTestSetPluginPath(KSTL_SO_PATH); });
  IKstl *k = nullptr;
  KSSTATUS status = OrvikCreateInstance(&CLSID_TolvarKstl, nullptr, &IID_ITolvarKstl_1,
                                        reinterpret_cast<void **>(&k));
  EXPECT_EQ(status, 0u) << std::hex << status;
  if (k != nullptr) {
    EXPECT_EQ(k->lpVtbl->KsoRegisterModuleName(k, const_cast<char *>(moduleName)), 0u);
  }
  return k;
}

MemCounters ReadMemCounters(IKstl *k, const char *moduleName) {
  // Entries: 32-byte name, then twelve UINT32 counters; memory ones at 3-6.
  constexpr size_t kHeader = 8;
  // 32 name bytes plus 12 counters of 4 bytes each.
  constexpr size_t kEntry = 80;
  UINT32 size = 0;
  KSSTATUS status = k->lpVtbl->KsoGetGeneralKstlStatistics(k, &size, nullptr);
  EXPECT_EQ(status, 0xC7F10007u);
  std::vector<unsigned char> buffer(size);
  status = k->lpVtbl->KsoGetGeneralKstlStatistics(k, &size, buffer.data());
  EXPECT_EQ(status, 0u);
  UINT32 count = 0;
  std::memcpy(&count, buffer.data(), sizeof count);
  // The second condition keeps the whole entry within the size the call reported, whatever the
  // count says.
  for (UINT32 i = 0; i < count && kHeader + (i + 1) * kEntry <= size; ++i) {
    const unsigned char *entry = buffer.data() + kHeader + i * kEntry;
    // The first match wins, so two instances sharing a name would hide the later one.
    if (std::strncmp(reinterpret_cast<const char *>(entry), moduleName, 32) != 0) {
      continue;
    }
    UINT32 counters[12];
    // Copied out instead of cast, so the byte buffer's alignment does not matter.
    std::memcpy(counters, entry + 32, sizeof counters);
    return MemCounters{counters[3], counters[4], counters[5], counters[6]};
  }
  ADD_FAILURE() << "no statistics entry for " << moduleName;
  return MemCounters{};
}

} // namespace kstltest
