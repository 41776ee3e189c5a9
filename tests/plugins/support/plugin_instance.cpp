/*
 * Chooses the plug-in files a test process loads, creates KSTL instances and reads their counters
 * per module. NewInstance falls back to KSTL_SO_PATH when nothing was chosen, so a test that wants
 * other files calls UsePlugins first. The module name registered there is the key FindCounters
 * searches for.
 */
#include "plugin_instance.h"

#include "orvik_testhooks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace plugintest {

namespace {
std::atomic<bool> g_chosen{false};
// Guards the check and the choice in NewInstance as one step. UsePlugins must not lock it, since
// NewInstance calls it with the lock held.
std::mutex g_chooseMutex;
} // namespace

// Joins the files with colons: {"a.so", "b.so"} becomes "a.so:b.so".
void UsePlugins(std::initializer_list<const char *> files) {
  std::string path;
  for (const char *file : files) {
    if (!path.empty()) {
      path += ':';
    }
    path += file;
  }
  EXPECT_EQ(OrvikTestSetPluginPath(path.c_str()), 0u) << "the plug-ins were loaded already";
  g_chosen = true;
}

bool PluginsChosen() {
  return g_chosen;
}

} // namespace plugintest

namespace kstltest {

IKstl *NewInstance(const char *moduleName) {
  {
    std::lock_guard<std::mutex> lock(plugintest::g_chooseMutex);
    if (!plugintest::PluginsChosen()) {
      plugintest::UsePlugins({KSTL_SO_PATH});
    }
  }
  IKstl *k = nullptr;
  KSSTATUS status = OrvikCreateInstance(&CLSID_TolvarKstl, nullptr, &IID_ITolvarKstl_1,
                                        reinterpret_cast<void **>(&k));
  EXPECT_EQ(status, 0u) << std::hex << status;
  // A failed creation is recorded above and the caller receives null.
  if (k != nullptr) {
    EXPECT_EQ(k->lpVtbl->KsoRegisterModuleName(k, const_cast<char *>(moduleName)), 0u);
  }
  return k;
}

bool Counters::operator==(const Counters &o) const {
  // Comparing bytes works because the struct is exactly twelve UINT32 values, without padding.
  return std::memcmp(this, &o, sizeof o) == 0;
}

bool FindCounters(IKstl *k, const char *moduleName, Counters *out) {
  // Entries: 32-byte name, then the twelve UINT32 counters.
  constexpr size_t kHeader = 8;
  constexpr size_t kEntry = 80;
  static_assert(sizeof(Counters) == 12 * sizeof(UINT32));
  UINT32 size = 0;
  // The first call has no room and only learns the size; the second fills the buffer.
  KSSTATUS status = k->lpVtbl->KsoGetGeneralKstlStatistics(k, &size, nullptr);
  EXPECT_EQ(status, 0xC7F10007u);
  std::vector<unsigned char> buffer(size);
  status = k->lpVtbl->KsoGetGeneralKstlStatistics(k, &size, buffer.data());
  EXPECT_EQ(status, 0u);
  UINT32 count = 0;
  std::memcpy(&count, buffer.data(), sizeof count);
  // The count is not relied on alone: entry i must end within size. Two entries need 8 + 2 * 80 =
  // 168 bytes.
  for (UINT32 i = 0; i < count && kHeader + (i + 1) * kEntry <= size; ++i) {
    const unsigned char *entry = buffer.data() + kHeader + i * kEntry;
    // The limit of 32 covers a name that fills its field without a terminator.
    if (std::strncmp(reinterpret_cast<const char *>(entry), moduleName, 32) == 0) {
      std::memcpy(out, entry + 32, sizeof *out);
      return true;
    }
  }
  return false;
}

Counters ReadCounters(IKstl *k, const char *moduleName) {
  Counters counters{};
  if (!FindCounters(k, moduleName, &counters)) {
    // The caller still gets counters, all zero, with the failure recorded.
    ADD_FAILURE() << "no statistics entry for " << moduleName;
  }
  return counters;
}

} // namespace kstltest
