// Conversions from many threads at once: each keeps its own descriptors.
#include "plugin_instance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// Eight threads share one instance and convert text to bytes and back, counting each failed call
// or changed text in an atomic counter. The environment is set during static initialisation, ahead
// of the first instance. After the join, the counter must be zero and the instance must hold no
// paged memory.
const bool kCLocale = [] {
  setenv("LC_ALL", "C", 1);
  unsetenv("CORVANE_CODE_PAGE");
  return true;
}();

TEST(CodePageThreads, EightThreadsConvertAtOnce) {
  ASSERT_TRUE(kCLocale);
  IKstl *k = kstltest::NewInstance("CPMT");
  ASSERT_NE(k, nullptr);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Short names use local space; every fourth a long one takes tracked
      // working space from the shared instance.
      for (int i = 0; i < 300; ++i) {
        std::u16string wide = u"Software\\Tolvar\\\u4e2d\u20ac:" + std::u16string(1, u'A' + t);
        if (i % 4 == 0) {
          wide += std::u16string(400, u'z');
        }
        // Cycles through pages 1 to 3, shifted by thread: at i = 0, threads 0, 1 and 2 use pages
        // 1, 2 and 3.
        const UINT32 page = 1 + static_cast<UINT32>((i + t) % 3);
        // An escape turns one unit into six bytes, so twelve per unit is ample.
        std::vector<char> bytes(12 * wide.size() + 1);
        UINT32 count = static_cast<UINT32>(bytes.size());
        if (k->lpVtbl->KsoWideCharToMultiByte(k, page, wide.data(), static_cast<INT32>(wide.size()),
                                              bytes.data(), &count) != 0) {
          failures.fetch_add(1);
          continue;
        }
        std::vector<char16_t> back(wide.size() + 1);
        UINT32 units = static_cast<UINT32>(back.size());
        if (k->lpVtbl->KsoMultiByteToWideChar(k, page, bytes.data(), static_cast<INT32>(count),
                                              back.data(), &units) != 0 ||
            std::u16string(back.data(), units) != wide) {
          failures.fetch_add(1);
        }
      }
    });
  }
  for (std::thread &thread : threads) {
    thread.join();
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(kstltest::ReadCounters(k, "CPMT").pagedInUse, 0u);
}

} // namespace
