// Lookups running while an interface comes and goes: every result a lookup
// hands out is whole and one of the learned servers, every lookup ends with
// code 9 or 19, and the store settles with both interfaces' servers.
// --nsp-rounds=N sets the number of down-and-up rounds (20 by default).
#include "fresh_child.h"
#include "nsp_broker.h"
#include "registry_fixture.h"
#include "wait_until.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace nsptest_dhcp;

// Three reader threads run whole lookups against one provider while the main thread takes the
// second address away and puts it back. The threads share the provider, the `stop` flag and the
// lookup count. After the rounds the main thread waits for the store to settle, then stops and
// joins the readers before it releases the provider they use.
class nsp_concurrency : public cvplugintest::RegistryTest {};

TEST_F(nsp_concurrency, LookupsWhileInterfacesComeAndGo) {
  const long rounds = cvplugintest::Flag("nsp-rounds", 20);
  CVREG_FRESH_PROCESS({});
  nettest::InNetNamespace(
      [rounds] {
        BrokerScene scene(true);
        ASSERT_TRUE(scene.ok());
        IKstl *k = nullptr;
        INSP *provider = StartProvider(&k);
        ASSERT_NE(provider, nullptr);

        std::atomic<bool> stop{false};
        std::atomic<long> lookups{0};
        std::vector<std::thread> readers;
        for (int t = 0; t < 3; ++t) {
          readers.emplace_back([&, t] {
            // One reader asks for addresses alone, the other two also for names and classes, so
            // results of different sizes are built at the same time.
            const UINT32 flags = t == 0 ? NSP_RETURN_ADDRESSES
                                        : NSP_RETURN_ADDRESSES | NSP_RETURN_NAME | NSP_RETURN_CLASS;
            while (!stop.load()) {
              const Walk walk = LookupAll(provider, k, flags);
              EXPECT_EQ(walk.begin, 0u);
              EXPECT_TRUE(walk.end == Nsp(9) || walk.end == Nsp(19)) << std::hex << walk.end;
              // Two interfaces with two servers each give 2 x 2 = 4 at most; a fifth result would
              // mean that a server was handed out twice.
              EXPECT_LE(walk.results.size(), 4u);
              for (const Found &f : walk.results) {
                EXPECT_TRUE(f.address == "198.51.100.7" || f.address == "198.51.100.8")
                    << f.address;
                EXPECT_EQ(f.portBytes[0], 0x02);
                EXPECT_EQ(f.portBytes[1], 0x0C);
                if ((flags & NSP_RETURN_NAME) != 0) {
                  EXPECT_EQ(f.name, u"TOLVAR-TREE");
                }
              }
              ++lookups;
            }
          });
        }
        for (long i = 0; i < rounds; ++i) {
          // An expectation, not an assertion: returning before the joins below would destroy
          // running threads and end the process.
          EXPECT_TRUE(scene.SetSecondAddress(false));
          EXPECT_TRUE(scene.SetSecondAddress(true));
        }
        const bool settled = plugintest::WaitUntil(
            [&] { return LookupAll(provider, k, NSP_RETURN_ADDRESSES).results.size() == 4u; },
            std::chrono::seconds(60));
        stop = true;
        for (std::thread &t : readers) {
          t.join();
        }
        EXPECT_TRUE(settled) << "both interfaces' servers after the last round";
        EXPECT_GT(lookups.load(), 0);
        provider->lpVtbl->Release(provider);
      },
      {}, 240);
}

} // namespace
