// Fifty lookups at once on one provider instance, over the hosts fixture:
// network and cache-only lookups of names with and without addresses.
#include "fresh_child.h"
#include "plugin_instance.h"
#include "quillon_test_support.h"
#include "registry_fixture.h"
#include "resolver_fixture.h"
#include "wait_until.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace quillontest;

class concurrency : public cvplugintest::RegistryTest {};

TEST_F(concurrency, FiftyLookupsAtOnce) {
  InFreshChild(
      [] {
        std::string hosts;
        for (int i = 0; i < 10; ++i) {
          hosts += "198.51.100." + std::to_string(100 + i) + " host" + std::to_string(i) + "\n";
        }
        resolvertest::ResolverFixture resolver;
        if (!resolver.EnterHosts(hosts)) {
          if (resolver.skipped()) {
            GTEST_SKIP() << resolver.why();
          }
          return;
        }
        IKstl *k = LoadPlugins();
        INSP *insp = NewProvider();
        ASSERT_NE(insp, nullptr);

        constexpr int kLookups = 50;
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        // Both vectors get their full size before the threads start. Each thread then writes only
        // its own element and nothing is resized, so no lock is needed.
        std::vector<Answer> answers(kLookups);
        std::vector<Query> queries(kLookups);
        for (int i = 0; i < kLookups; ++i) {
          // Known names, names in no file, and cache-only lookups of both.
          const bool known = i % 5 != 4;
          // Every fifth index (4, 9, 14 and so on) asks for an unknown name, which makes 40 known
          // lookups and 10 unknown. The known ones share eight names, five lookups each; host4 and
          // host9 are never asked for.
          queries[i].name = known ? "Host" + std::to_string(i % 10) : "none" + std::to_string(i);
          // Picks 3, 10, 17, 24, 31, 38 and 45. Of these only 24 has an unknown name.
          if (i % 7 == 3) {
            queries[i].flags |= NSP_CACHE_ONLY;
          }
        }
        std::vector<std::thread> threads;
        for (int i = 0; i < kLookups; ++i) {
          threads.emplace_back([&, i] {
            ++ready;
            // Threads wait here until all fifty have reported ready, so that the lookups overlap
            // instead of following thread creation one by one.
            while (!go) {
              std::this_thread::yield();
            }
            answers[i] = Lookup(k, insp, queries[i]);
          });
        }
        ASSERT_TRUE(plugintest::WaitUntil([&] { return ready == kLookups; }));
        go = true;
        for (std::thread &t : threads) {
          t.join();
        }

        for (int i = 0; i < kLookups; ++i) {
          const Answer &a = answers[i];
          const bool known = queries[i].name.rfind("Host", 0) == 0;
          const bool cacheOnly = (queries[i].flags & NSP_CACHE_ONLY) != 0;
          // Cache-only lookups must pass Begin too, because the cache is on here.
          EXPECT_EQ(a.begin, 0u) << i;
          if (!known) {
            EXPECT_EQ(a.next, Hbn(19)) << i;
          } else if (a.next == 0) {
            const std::string n = std::to_string(100 + i % 10);
            EXPECT_EQ(a.addresses, std::vector<UINT32>{Ip(("198.51.100." + n).c_str())}) << i;
            EXPECT_EQ(a.name, "HOST" + std::to_string(i % 10)) << i;
          } else {
            // Only a cache-only lookup may come before any network answer.
            EXPECT_TRUE(cacheOnly) << i;
            EXPECT_EQ(a.next, Hbn(19)) << i;
          }
        }
        // Every resolver thread has ended.
        EXPECT_TRUE(plugintest::WaitUntil(
            [&] { return kstltest::ReadCounters(k, "GETHOSTBYNAME").threadInUse == 0; }));
        // The provider is released only after the lookup threads are joined and the wait for the
        // resolver threads is over.
        insp->lpVtbl->Release(insp);
      },
      120);
}

} // namespace
