// The simple name service under threads: a policy load while lookups begin
// with the registry policies, and lookups on separate instances in parallel.
#include "fake_nsp.h"
#include "fresh_child.h"
#include "internal.h"
#include "registry_fixture.h"
#include "tallis_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace tallistest;
using fakensp::Answer;
using fakensp::Fake;
using fakensp::Script;

class concurrency : public cvplugintest::RegistryTest {};

constexpr UINT32 kSecond = 10000000;

// Eight threads share one service instance and begin lookups with the registry policies while the
// main thread loads those policies. Each begin must either succeed or be refused with Sns(4); any
// other status fails the test.
TEST_F(concurrency, PolicyLoadWhileLookupsBegin) {
  InFreshChild([] {
    IKstl *k = Load();
    std::vector<std::pair<std::u16string, std::u16string>> providers;
    // The providers get the value names "20" to "27", one policy each, which is why
    // LoadPolicyCount must be 8 at the end.
    for (int i = 0; i < 8; ++i) {
      Script s;
      s.answers.push_back(Answer::Ip4({"192.0.2.80"}));
      Fake *f = fakensp::Register(k, s);
      providers.emplace_back(cvplugintest::Wide(std::to_string(20 + i)), GuidText(f->clsid));
    }
    SeedLayout(k, {{u"2", u"IP", providers}});
    ISNS *sns = NewSns();
    ASSERT_NE(sns, nullptr);
    const long rounds = cvplugintest::Flag("tallis-rounds", 200);
    std::atomic<bool> loaded{false};
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        // Each thread ends with a lookup begun after the load was done: on
        // a busy core the load may outlast every thread's rounds, and a
        // loop that stopped as soon as it saw the load began none after it.
        for (long r = 0;; ++r) {
          // Read before the lookup begins. Read afterwards, it could be true for a lookup that had
          // begun during the load.
          const bool bLoadedBefore = loaded.load();
          NSPServiceInfo query{};
          query.size = 120;
          HANDLE h = nullptr;
          const KSSTATUS st = sns->lpVtbl->SnsLookupServiceBegin(sns, SNS_REGISTRY_POLICIES,
                                                                 nullptr, &query, nullptr, 0, &h);
          // Only a successful begin gives a handle to end. The end call passes no policies, just
          // as the begin did.
          if (st == 0) {
            started.fetch_add(1);
            EXPECT_EQ(sns->lpVtbl->SnsLookupServiceEnd(sns, h, 0, nullptr), 0u);
          } else {
            EXPECT_EQ(st, Sns(4)) << std::hex << st;
          }
          // Both conditions are needed. With 200 rounds, a thread that reaches r = 199 before the
          // load is done keeps going until one of its lookups starts with the flag set.
          if (bLoadedBefore && r + 1 >= rounds) {
            break;
          }
        }
      });
    }
    EXPECT_EQ(InitHtaSnsPolicy(2), 0u);
    loaded.store(true);
    for (std::thread &t : threads) {
      t.join();
    }
    EXPECT_EQ(LoadPolicyCount(), 8u);
    EXPECT_GT(started.load(), 0);
    // Each successful begin was paired with an end, so no provider instance may be left once the
    // threads are joined.
    EXPECT_EQ(fakensp::LiveInstances(), 0);
    sns->lpVtbl->Release(sns);
  });
}

// Each thread has its own service instance, but the providers are shared: thread t uses fakes t
// and t + 1, wrapping round, so thread 3 uses 3 and 0 and each fake serves two threads at once.
TEST_F(concurrency, LookupsOnSeparateInstances) {
  InFreshChild([] {
    IKstl *k = Load();
    std::vector<Fake *> fakes;
    for (int i = 0; i < 4; ++i) {
      Script s;
      // Three answers from each of a lookup's two providers make the six results that the inner
      // loop below reads.
      for (int j = 0; j < 3; ++j) {
        s.answers.push_back(Answer::Ip4({"198.51.100." + std::to_string(10 + i)}));
      }
      fakes.push_back(fakensp::Register(k, s));
    }
    const long rounds = cvplugintest::Flag("tallis-rounds", 50);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      // The index is captured by value, because the loop changes t while the thread runs.
      threads.emplace_back([&, t] {
        ISNS *sns = NewSns();
        ASSERT_NE(sns, nullptr);
        for (long r = 0; r < rounds; ++r) {
          std::vector<NSPPolicy> policies = {fakes[t]->Policy(1), fakes[(t + 1) % 4]->Policy(2)};
          NSPServiceInfo query{};
          query.size = 120;
          HANDLE h = nullptr;
          ASSERT_EQ(
              sns->lpVtbl->SnsLookupServiceBegin(sns, 2, policies.data(), &query, nullptr, 0, &h),
              0u);
          std::vector<UINT8> buffer(512);
          for (int n = 0; n < 6; ++n) {
            // Set again for each call, since the size is passed by pointer and the call may change
            // it.
            UINT32 size = 512;
            EXPECT_EQ(
                sns->lpVtbl->SnsLookupServiceNext(
                    sns, h, kSecond, &size, reinterpret_cast<NSPServiceInfo *>(buffer.data())),
                0u);
          }
          EXPECT_EQ(sns->lpVtbl->SnsLookupServiceEnd(sns, h, 2, policies.data()), 0u);
        }
        sns->lpVtbl->Release(sns);
      });
    }
    for (std::thread &t : threads) {
      t.join();
    }
    EXPECT_EQ(fakensp::LiveInstances(), 0);
  });
}

} // namespace
