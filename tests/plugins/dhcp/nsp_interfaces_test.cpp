// The provider following the broker's interfaces through prompt rescans:
// servers kept per interface, dropped when the interface goes, learned
// again when it returns, also while a lookup walks the store.
#include "fresh_child.h"
#include "nsp_broker.h"
#include "registry_fixture.h"
#include "wait_until.h"

#include <gtest/gtest.h>

namespace {

using namespace nsptest_dhcp;

// Takes the second address of a two-interface scene away and puts it back, and watches what the
// provider's lookups return. The first test compares the store before, during and after the
// absence and reads from the responder which interface asked. The second keeps one lookup open
// across the removal. Both wait until the store shows an expected list before they go on, since
// the provider follows the change in its own time.
class nsp_interfaces : public cvplugintest::RegistryTest {};

// Both interfaces learn the same two servers, so a full store lists the pair twice, and a store
// with one interface left lists it once.
const std::vector<std::string> kTwo = {"198.51.100.7", "198.51.100.8"};
const std::vector<std::string> kFour = {"198.51.100.7", "198.51.100.8", "198.51.100.7",
                                        "198.51.100.8"};

bool StoreHolds(INSP *provider, IKstl *k, const std::vector<std::string> &addresses) {
  // Each poll runs a whole new lookup. The comparison covers order and repeats, so four records
  // cannot pass for two.
  return plugintest::WaitUntil(
      [&] { return Addresses(LookupAll(provider, k, NSP_RETURN_ADDRESSES)) == addresses; });
}

TEST_F(nsp_interfaces, SecondAddressOnTheLinkKeepsItsOwnCopyAndIsLearnedAgain) {
  CVREG_FRESH_PROCESS({});
  nettest::InNetNamespace(
      [] {
        BrokerScene scene(true);
        ASSERT_TRUE(scene.ok());
        IKstl *k = nullptr;
        INSP *provider = StartProvider(&k);
        ASSERT_NE(provider, nullptr);
        ASSERT_TRUE(StoreHolds(provider, k, kFour)) << "one copy per interface";
        std::vector<std::string> asking = AskingInterfaces(scene.responder());
        ASSERT_EQ(asking.size(), 2u);
        EXPECT_NE(asking[0], asking[1]);

        ASSERT_TRUE(scene.SetSecondAddress(false));
        ASSERT_TRUE(StoreHolds(provider, k, kTwo));
        ASSERT_TRUE(scene.SetSecondAddress(true));
        ASSERT_TRUE(StoreHolds(provider, k, kFour)) << "learned again";
        asking = AskingInterfaces(scene.responder());
        // The list keeps growing: entries 0 and 1 are from the start, entry 2 is the returned
        // address asking once more. The interface that stayed does not ask again.
        ASSERT_EQ(asking.size(), 3u);
        EXPECT_EQ(asking[2], kSecondAddress);
        provider->lpVtbl->Release(provider);
      },
      {}, 120);
}

// A lookup that has taken the first server goes on without the servers of
// the interface that went away meanwhile.
TEST_F(nsp_interfaces, RemovedAddressVanishesFromAWalkingLookup) {
  CVREG_FRESH_PROCESS({});
  nettest::InNetNamespace(
      [] {
        BrokerScene scene(true);
        ASSERT_TRUE(scene.ok());
        IKstl *k = nullptr;
        INSP *provider = StartProvider(&k);
        ASSERT_NE(provider, nullptr);
        ASSERT_TRUE(StoreHolds(provider, k, kFour));
        const std::vector<std::string> asking = AskingInterfaces(scene.responder());
        ASSERT_EQ(asking.size(), 2u);
        // Records follow the handling order.
        const bool secondFirst = asking[0] == kSecondAddress;

        Query query;
        HANDLE event = nullptr;
        ASSERT_EQ(k->lpVtbl->KsoAllocEvent(k, KsoNotificationEvent, &event), 0u);
        HANDLE lookup = nullptr;
        ASSERT_EQ(provider->lpVtbl->NspLookupServiceBegin(provider, &query.info, nullptr,
                                                          NSP_RETURN_ADDRESSES, event, &lookup),
                  0u);
        std::vector<UINT8> buffer(512);
        std::vector<std::string> seen;
        const auto next = [&] {
          // The size is set anew for each call. With addresses alone the entry starts at 136 and
          // its socket address at 156; after two bytes of family and two of port, the IPv4 address
          // fills bytes 160 to 163.
          UINT32 size = static_cast<UINT32>(buffer.size());
          const KSSTATUS st = provider->lpVtbl->NspLookupServiceNext(
              provider, lookup, &size, reinterpret_cast<NSPServiceInfo *>(buffer.data()));
          if (st == 0) {
            seen.push_back(std::to_string(buffer[160]) + "." + std::to_string(buffer[161]) + "." +
                           std::to_string(buffer[162]) + "." + std::to_string(buffer[163]));
          }
          return st;
        };
        ASSERT_EQ(next(), 0u);
        ASSERT_TRUE(scene.SetSecondAddress(false));
        // Without this wait the next call could still find the removed servers in the store.
        ASSERT_TRUE(StoreHolds(provider, k, kTwo));
        KSSTATUS st = 0;
        while ((st = next()) == 0) {
        }
        EXPECT_EQ(st, Nsp(9));
        // The first server came from the interface handled first; what
        // follows is what the other interface still has.
        const std::vector<std::string> expected =
            secondFirst ? std::vector<std::string>{"198.51.100.7", "198.51.100.7", "198.51.100.8"}
                        : std::vector<std::string>{"198.51.100.7", "198.51.100.8"};
        EXPECT_EQ(seen, expected);
        EXPECT_EQ(provider->lpVtbl->NspLookupServiceEnd(provider, lookup), 0u);
        k->lpVtbl->KsoDestroyEvent(k, event);
        provider->lpVtbl->Release(provider);
      },
      {}, 120);
}

} // namespace
