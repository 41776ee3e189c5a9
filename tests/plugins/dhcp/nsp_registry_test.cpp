// The provider's registry layouts, each in a process of its own with its
// own registry daemon and network namespace (the provider starts once per
// process and reads its settings at fixed keys): what the DHCP peer is asked,
// what lands in the stores and below "Login\DHCP". Also the provider start
// and the interface events' order and clean-up.
#include "fresh_child.h"
#include "nsp_whitebox.h"
#include "orvik_testhooks.h"
#include "plugin_instance.h"
#include "registry_fixture.h"
#include "wait_until.h"

#include "dhcp_test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

namespace {

using namespace nsptest_dhcp;
using dhcptest::DhcpServer;
using dhcptest::Reply;
using dhcptest::Responder;
using dhcptest::Scene;

// Starts the provider against a seeded registry and a DHCP peer, then compares the requests sent,
// the stores and the values written back. RunRow takes a Row along that path: peer first, then
// settings, then provider, with the checks made once the event queue is idle. Other tests call the
// interface handling, the notification handler or the class factory directly, and some compare the
// module's resource counters before and after. Separate processes keep the start's global state of
// one case out of the next.
class nsp_registry : public cvplugintest::RegistryTest {};
class nsp_start : public cvplugintest::RegistryTest {};
class nsp_events : public cvplugintest::RegistryTest {};

// The raw registry reads take this full path; ReadString below gets the key as "Login\DHCP".
const std::string kLoginDhcp = "Software\\Tolvar\\Login\\DHCP";

// One registry layout and what it must lead to.
struct Row {
  Layout layout;
  bool dnsmasq = false;    // else the scripted responder, answering everything
  std::string asked;       // the codes of every request, "" for no request at all
  bool storesFill = false; // the two servers of option 85 and the tree name
  bool server = false;     // "Server" written
  // Left empty, this expects the registry to hold no such value; it does not mean that the value
  // goes unchecked. The same holds for the context.
  std::optional<std::u16string> tree;
  std::optional<std::u16string> context;
};

// The memory and event counters of the module "DHCP".
struct Usage {
  uint32_t events, nonPaged, paged;
  // Compared counter by counter, so that a leak in one cannot be offset by a drop in another.
  bool operator==(const Usage &o) const {
    return events == o.events && nonPaged == o.nonPaged && paged == o.paged;
  }
};
Usage DhcpUsage(IKstl *k) {
  const kstltest::Counters c = kstltest::ReadCounters(k, "DHCP");
  return {c.eventInUse, c.nonPagedInUse, c.pagedInUse};
}
::testing::AssertionResult UsageBackTo(IKstl *k, const Usage &start) {
  // The client's worker drops its last pieces just after the final callback.
  if (plugintest::WaitUntil([&] { return DhcpUsage(k) == start; }, std::chrono::seconds(10))) {
    return ::testing::AssertionSuccess();
  }
  // Read again for the message, so the figures may have moved since the last poll that failed.
  const Usage now = DhcpUsage(k);
  return ::testing::AssertionFailure()
         << "events " << now.events << " (start " << start.events << "), non-paged " << now.nonPaged
         << " (" << start.nonPaged << "), paged " << now.paged << " (" << start.paged << ")";
}

void RunRow(const Row &row) {
  nettest::InNetNamespace(
      [&row] {
        // The peer has to listen before the provider exists, since creating the provider is what
        // sets off the interface handling that asks it.
        Scene scene;
        ASSERT_TRUE(scene.ok());
        Responder responder;
        DhcpServer server;
        if (row.dnsmasq) {
          // 'É' as UTF-8.
          ASSERT_TRUE(server.Start(scene.peer(), scene.dir(), "\xC3\x89-TREE", "O=Tolvar"));
        } else {
          ASSERT_TRUE(responder.Start(scene.peer(), scene.dir(), Reply::kNormal));
        }
        IKstl *k = Load();
        ASSERT_NE(k, nullptr);
        // Seeding needs the loaded module's `k`, and has to come before NewProvider, because the
        // settings are read when the provider starts.
        SeedLayout(k, row.layout);
        INSP *provider = NewProvider();
        ASSERT_NE(provider, nullptr);
        // Until the queue is idle, requests and records may still be on their way, and the checks
        // that nothing was asked or stored could pass too early.
        ASSERT_TRUE(WaitEventsIdle());

        if (row.dnsmasq) {
          const std::vector<std::string> asked = DnsmasqAskedCodes(server.Log());
          // An empty list would let the loop below pass without checking anything. More than one
          // request is accepted here, as long as each one carries the expected codes.
          ASSERT_FALSE(asked.empty()) << server.Log();
          for (const std::string &codes : asked) {
            EXPECT_EQ(codes, row.asked) << server.Log();
          }
        } else if (row.asked.empty()) {
          EXPECT_TRUE(responder.Requests().empty()) << "nothing is asked";
        } else {
          // One request answers everything.
          EXPECT_EQ(AskedCodes(responder), std::vector<std::string>{row.asked});
        }

        if (row.storesFill) {
          EXPECT_EQ(StoredAddresses(), 2u);
          EXPECT_EQ(StoredTrees(), std::vector<std::string>{"192.0.2.2 TOLVAR-TREE"});
          const Walk walk = LookupAll(provider, k, NSP_RETURN_ADDRESSES);
          EXPECT_EQ(Addresses(walk), (std::vector<std::string>{"198.51.100.7", "198.51.100.8"}));
          EXPECT_EQ(walk.end, Nsp(9));
        } else {
          // Servers may have been asked for, and even written to the registry, in such a row; they
          // still must not reach the stores.
          EXPECT_EQ(StoredAddresses(), 0u);
          EXPECT_TRUE(StoredTrees().empty());
          const Walk walk = LookupAll(provider, k, NSP_RETURN_ADDRESSES);
          EXPECT_TRUE(walk.results.empty());
          // The low byte 0x13 is 19, the end of a lookup that finds nothing.
          EXPECT_EQ(walk.end, 0xC7F20013u);
        }

        const bool anyWritten = row.server || row.tree || row.context;
        // The key has to exist exactly when a value was due, so a handling with nothing to write
        // must not leave an empty key behind.
        EXPECT_EQ(cvplugintest::RawKeyStatus(kLoginDhcp) == 0, anyWritten);
        const cvplugintest::RawValue server85 = cvplugintest::RawQuery(kLoginDhcp, "Server");
        if (row.server) {
          EXPECT_EQ(server85.status, 0u);
          EXPECT_EQ(server85.type, static_cast<UINT32>(KSO_REG_BINARY));
          // The value has to equal the option's raw bytes in full length, not a text form of the
          // addresses.
          EXPECT_EQ(server85.data, std::string(reinterpret_cast<const char *>(dhcptest::kOption85),
                                               sizeof dhcptest::kOption85));
        } else {
          EXPECT_NE(server85.status, 0u);
        }
        EXPECT_EQ(ReadString(k, u"Login\\DHCP", u"Tree"), row.tree);
        EXPECT_EQ(ReadString(k, u"Login\\DHCP", u"Context"), row.context);
        provider->lpVtbl->Release(provider);
      },
      {}, 120);
}

// The configured setting alone leads to the codes 85 and 86 and fills the stores, but writes
// nothing. The bits in `profiles` choose what is written: 0x1 the context (87), 0x2 the server
// value (85), 0x4 the tree (86).
Layout Configured(std::optional<uint32_t> profiles = std::nullopt) {
  Layout l;
  l.configured = true;
  l.profiles = profiles;
  return l;
}
// Without the configured setting the bits alone decide what is asked: 0x7 gives "85,86,87", 0x4
// gives "86" and 0x1 gives "87". The stores stay empty in each of these cases.
Layout NotConfigured(std::optional<uint32_t> profiles) {
  Layout l;
  l.profiles = profiles;
  return l;
}

TEST_F(nsp_registry, ConfiguredWithoutProfilesFillsTheStoresAndWritesNothing) {
  CVREG_FRESH_PROCESS({});
  Row row;
  row.layout = Configured();
  row.asked = "85,86";
  row.storesFill = true;
  RunRow(row);
}

TEST_F(nsp_registry, ConfiguredWithServerBitWritesAllEightBytes) {
  CVREG_FRESH_PROCESS({});
  Row row;
  // Bit 0x2 adds the registry write on top of the stores; the request is the same as without it.
  row.layout = Configured(0x2);
  row.asked = "85,86";
  row.storesFill = true;
  row.server = true;
  RunRow(row);
}

TEST_F(nsp_registry, NotConfiguredWithAllBitsWritesThreeValuesAndStoresNothing) {
  CVREG_FRESH_PROCESS({});
  Row row;
  // 0x7 = 0x1 + 0x2 + 0x4, so context, server and tree are all asked for and all written.
  row.layout = NotConfigured(0x7);
  row.dnsmasq = true;
  row.asked = "85,86,87";
  row.server = true;
  // The server is started with the bytes C3 89; they have to arrive as the single UTF-16 unit
  // 00C9, not as two characters.
  row.tree = std::u16string(u"\u00C9-TREE");
  row.context = u"O=Tolvar";
  RunRow(row);
}

TEST_F(nsp_registry, NotConfiguredTreeBitAsksOnlyTheTree) {
  CVREG_FRESH_PROCESS({});
  Row row;
  row.layout = NotConfigured(0x4);
  row.asked = "86";
  row.tree = u"TOLVAR-TREE";
  RunRow(row);
}

TEST_F(nsp_registry, NotConfiguredContextBitAsksOnlyTheContext) {
  CVREG_FRESH_PROCESS({});
  Row row;
  row.layout = NotConfigured(0x1);
  row.asked = "87";
  row.context = u"O=Tolvar";
  RunRow(row);
}

TEST_F(nsp_registry, ConfiguredTreeBitWritesTheTreeWithoutAskingMore) {
  CVREG_FRESH_PROCESS({});
  Row row;
  row.layout = Configured(0x4);
  // 86 is already asked for the stores, so bit 0x4 adds a write but no further code.
  row.asked = "85,86";
  row.storesFill = true;
  row.tree = u"TOLVAR-TREE";
  RunRow(row);
}

// "6" counts whatever its query answers but "not found": here a value too
// long for the query's buffer.
TEST_F(nsp_registry, ConfiguredByAValueLongerThanTheQueryBuffer) {
  CVREG_FRESH_PROCESS({});
  Row row;
  row.layout = Configured();
  row.layout.sixValue = std::u16string(300, u'x');
  row.asked = "85,86";
  row.storesFill = true;
  RunRow(row);
}

// A 2-byte value would have the query's unwritten bytes decide: it counts as
// absent, and with the provider not configured nothing is asked.
TEST_F(nsp_registry, ProfilesShorterThanFourBytesCountAsAbsent) {
  CVREG_FRESH_PROCESS({});
  Row row;
  // Filled up with zero bytes this would read as 0x7 and ask for "85,86,87". The row keeps its
  // defaults instead: no request, no records and no key.
  row.layout.profilesBytes = std::vector<unsigned char>{0x07, 0x00};
  RunRow(row);
}

// Nothing to ask: the empty list fails GetDhcpInfo, and the handling still
// releases the client instance, the value buffer and the event.
TEST_F(nsp_registry, NothingConfiguredAsksNothingAndKeepsNothing) {
  CVREG_FRESH_PROCESS({});
  nettest::InNetNamespace(
      [] {
        Scene scene;
        ASSERT_TRUE(scene.ok());
        Responder responder;
        ASSERT_TRUE(responder.Start(scene.peer(), scene.dir(), Reply::kNormal));
        IKstl *k = Load();
        ASSERT_NE(k, nullptr);
        INSP *provider = NewProvider();
        ASSERT_NE(provider, nullptr);
        ASSERT_TRUE(WaitEventsIdle());
        // Taken after the start's own handling is over, so that just the extra call below is
        // measured.
        const Usage start = DhcpUsage(k);
        // The same handling once more, on this thread, with the counters
        // read around it.
        PLSockaddr address = IfAddress(dhcptest::kClientAddress);
        NewIpInterface(&address);
        EXPECT_TRUE(UsageBackTo(k, start));
        // Covers both handlings, the one at the start and the one just made.
        EXPECT_TRUE(responder.Requests().empty());
        EXPECT_EQ(StoredAddresses(), 0u);
        EXPECT_NE(cvplugintest::RawKeyStatus(kLoginDhcp), 0u);
        provider->lpVtbl->Release(provider);
      },
      {}, 120);
}

// ---- provider start ---------------------------------------------------------------------

TEST_F(nsp_start, FailedBrokerCreationReleasesWhatTheStartMade) {
  CVREG_FRESH_PROCESS({});
  nettest::InNetNamespace([] {
    IKstl *k = Load();
    ASSERT_NE(k, nullptr);
    // Taken after Load, so what loading itself holds is not mistaken for something the failed
    // start left over.
    const Usage start = DhcpUsage(k);
    const kstltest::Counters before = kstltest::ReadCounters(k, "DHCP");
    constexpr KSSTATUS kRefused = KsStatusMake(3, KS_FACILITY_TRANSPORT_BROKER, 5);
    // One creation of the broker is refused with this status. The provider has to pass the same
    // status on, and the second attempt below gets through.
    OrvikTestFailCreations(&CLSID_TransportBroker, 1, kRefused);
    KSSTATUS st = 0;
    EXPECT_EQ(NewProvider(&st), nullptr);
    EXPECT_EQ(st, kRefused);
    // The flag has to stay FALSE after a failure, so that a later NewProvider runs the start
    // again.
    EXPECT_EQ(dhcpNspComponentInitialized, FALSE);
    EXPECT_TRUE(UsageBackTo(k, start));
    // Read once UsageBackTo has done its waiting; it supplies the lock, spin lock and thread
    // counters, which Usage does not hold.
    const kstltest::Counters after = kstltest::ReadCounters(k, "DHCP");
    EXPECT_EQ(after.lockInUse, before.lockInUse) << "the read-write lock";
    EXPECT_EQ(after.spinLockInUse, before.spinLockInUse);
    EXPECT_EQ(after.threadInUse, before.threadInUse);

    INSP *provider = NewProvider(&st);
    ASSERT_NE(provider, nullptr) << std::hex << st;
    EXPECT_EQ(dhcpNspComponentInitialized, TRUE);
    INSP *second = NewProvider();
    ASSERT_NE(second, nullptr);
    // One, not two or three: the refused attempt does not count, and the second provider shares
    // what the first one's start created.
    EXPECT_EQ(OrvikTestCreationCount(&CLSID_TransportBroker), 1u) << "the start runs once";
    second->lpVtbl->Release(second);
    provider->lpVtbl->Release(provider);
  });
}

TEST_F(nsp_start, FactoryAndInstanceArguments) {
  CVREG_FRESH_PROCESS({});
  nettest::InNetNamespace([] {
    ASSERT_NE(Load(), nullptr);
    void *cf = nullptr;
    ASSERT_EQ(DllGetClassObject(&CLSID_PellorDHCPNSP, &IID_IClassFactory, &cf), 0u);
    auto *factory = static_cast<ORVIK_IClassFactory *>(cf);
    // Not null beforehand, so the null check after the unsupported interface shows that
    // CreateInstance itself cleared the pointer.
    void *out = reinterpret_cast<void *>(1);
    // The factory serves as an outer object merely because it is at hand: a non-null pointer is
    // enough to ask for aggregation, which is refused with code 4.
    auto *outer = reinterpret_cast<ORVIK_IUnknown *>(factory);
    EXPECT_EQ(factory->lpVtbl->CreateInstance(factory, outer, &IID_IUnknown, &out), Nsp(4));
    EXPECT_EQ(factory->lpVtbl->CreateInstance(factory, nullptr, &IID_IUnknown, nullptr), Nsp(4));
    EXPECT_EQ(factory->lpVtbl->CreateInstance(factory, nullptr, &IID_IDhcpDriver_1, &out), Nsp(2));
    EXPECT_EQ(out, nullptr);
    ASSERT_EQ(factory->lpVtbl->CreateInstance(factory, nullptr, &IID_IUnknown, &out), 0u);
    auto *provider = static_cast<INSP *>(out);
    void *again = nullptr;
    EXPECT_EQ(provider->lpVtbl->QueryInterface(provider, &IID_ISimpleNameServiceProvider_3, &again),
              0u);
    // The same pointer for both interfaces also bears out the cast from the IUnknown result to
    // INSP above.
    EXPECT_EQ(again, out);
    EXPECT_EQ(provider->lpVtbl->QueryInterface(provider, &IID_IDhcpDriver_1, &again), Nsp(2));
    // Two references are held, one from CreateInstance and one from the successful QueryInterface;
    // the refused QueryInterface added none. The count therefore goes from 2 to 1 and then to 0.
    EXPECT_EQ(provider->lpVtbl->Release(provider), 1u);
    EXPECT_EQ(provider->lpVtbl->Release(provider), 0u);
    factory->lpVtbl->Release(factory);
  });
}

TEST_F(nsp_start, WithoutRegistryTheProviderIsNotConfiguredAndAsksNothing) {
  // With no registry both settings are missing. That has to act like a provider that is not
  // configured, so the responder below stays unasked although it would answer.
  CV_PLUGIN_NO_REGISTRY();
  nettest::InNetNamespace(
      [] {
        Scene scene;
        ASSERT_TRUE(scene.ok());
        Responder responder;
        ASSERT_TRUE(responder.Start(scene.peer(), scene.dir(), Reply::kNormal));
        IKstl *k = Load();
        ASSERT_NE(k, nullptr);
        INSP *provider = NewProvider();
        ASSERT_NE(provider, nullptr);
        ASSERT_TRUE(WaitEventsIdle());
        EXPECT_TRUE(responder.Requests().empty());
        const Walk walk = LookupAll(provider, k, NSP_RETURN_ADDRESSES);
        EXPECT_EQ(walk.end, 0xC7F20013u);
        provider->lpVtbl->Release(provider);
      },
      {}, 120);
}

// ---- interface events ---------------------------------------------------------------------

// Two interfaces on one link, both known at the start, and a server that
// never answers: the first handling ends after the client's three sends,
// only then is the second asked; a handling leaves nothing behind.
TEST_F(nsp_events, SilentServerEndsEachHandlingAndTheNextEventFollows) {
  CVREG_FRESH_PROCESS({});
  nettest::InNetNamespace(
      [] {
        Scene scene;
        ASSERT_TRUE(scene.ok());
        // Added before the provider starts, so that its start already finds two addresses. The
        // label gives the second one an interface name of its own on the same link.
        ASSERT_TRUE(
            nettest::Local().Ip({"address", "add", "192.0.2.3/24", "dev", dhcptest::kClientLink,
                                 "label", std::string(dhcptest::kClientLink) + ":1"}));
        Responder responder;
        ASSERT_TRUE(responder.Start(scene.peer(), scene.dir(), Reply::kSilence));
        IKstl *k = Load();
        ASSERT_NE(k, nullptr);
        SeedLayout(k, Configured());
        INSP *provider = NewProvider();
        ASSERT_NE(provider, nullptr);
        ASSERT_TRUE(WaitEventsIdle());

        const std::vector<Responder::Request> requests = responder.Requests();
        // 2 interfaces x 3 sends = 6 requests.
        ASSERT_EQ(requests.size(), 6u);
        std::vector<std::string> from;
        for (const Responder::Request &r : requests) {
          char text[INET_ADDRSTRLEN] = {};
          // The captured bytes begin with the IPv4 header, which holds the source address at
          // offset 12. That address tells which interface sent the request.
          inet_ntop(AF_INET, r.bytes.data() + 12, text, sizeof text);
          from.push_back(text);
          EXPECT_EQ(CodesText(dhcptest::RequestedCodes(r.bytes)), "85,86");
        }
        // Which interface comes first is the broker's order; each is asked
        // three times before the other.
        EXPECT_EQ(from[0], from[1]);
        EXPECT_EQ(from[0], from[2]);
        EXPECT_EQ(from[3], from[4]);
        EXPECT_EQ(from[3], from[5]);
        // Together with the four checks above this rules out any mixing: a sequence such as A, B,
        // A, B, A, B would fail at the first comparison.
        EXPECT_NE(from[0], from[3]);
        EXPECT_EQ(StoredAddresses(), 0u);

        // Both handlings are over by now, so a rise that stays after the next call belongs to that
        // call.
        const Usage start = DhcpUsage(k);
        PLSockaddr address = IfAddress(dhcptest::kClientAddress);
        NewIpInterface(&address);
        EXPECT_TRUE(UsageBackTo(k, start));
        // One more handling against the silent server adds its three sends: 6 + 3 = 9.
        EXPECT_EQ(responder.Requests().size(), 9u);
        provider->lpVtbl->Release(provider);
      },
      {}, 120);
}

// Interface events the handler ignores, and the ones it queues.
TEST_F(nsp_events, HandlerQueuesOnlyUpAndDownOfIpv4Addresses) {
  CVREG_FRESH_PROCESS({});
  nettest::InNetNamespace([] {
    IKstl *k = Load();
    ASSERT_NE(k, nullptr);
    INSP *provider = NewProvider();
    ASSERT_NE(provider, nullptr);
    ASSERT_TRUE(WaitEventsIdle());
    // Puts one record under the address used below, so that an event wrongly taken as this
    // interface going down would show as an empty store.
    AddServers("192.0.2.9", u"T", {"198.51.100.7"});

    PLSockaddr zero = IfAddress("0.0.0.0");
    PLSockaddr other = IfAddress("192.0.2.9");
    // A family other than 2 with the IPv4 address still in place, so the family alone has to rule
    // the event out.
    other.Sockaddr.Ip4.sin_family = 23;
    PLSockaddr down = IfAddress("192.0.2.9");
    struct Case {
      UINT32 code;
      PLSockaddr *address;
    };
    // In order: the zero address, a foreign family, two codes that are neither up nor down, and an
    // up without an address.
    const Case ignored[] = {{2, &zero}, {2, &other}, {3, &down}, {0, &down}, {2, nullptr}};
    for (const Case &c : ignored) {
      NotificationInfo info{};
      info.IFDownInfo.pInterfaceAddress = c.address;
      TransportNotificationHandler(c.code, &info);
    }
    TransportNotificationHandler(2, nullptr);
    // Had one of these events been queued, it would be handled by the time the queue is idle;
    // counting earlier could miss its effect.
    ASSERT_TRUE(WaitEventsIdle());
    EXPECT_EQ(StoredAddresses(), 1u);

    NotificationInfo info{};
    info.IFDownInfo.pInterfaceAddress = &down;
    TransportNotificationHandler(CTL_IF_DN_NOTIFICATION_CODE, &info);
    // The handler queues the event instead of handling it before it returns, so the store has to
    // be polled.
    EXPECT_TRUE(plugintest::WaitUntil([] { return StoredAddresses() == 0u; }));
    EXPECT_TRUE(StoredTrees().empty());
    // Lets the queued handling finish before the provider is released.
    ASSERT_TRUE(WaitEventsIdle());
    provider->lpVtbl->Release(provider);
  });
}

} // namespace
