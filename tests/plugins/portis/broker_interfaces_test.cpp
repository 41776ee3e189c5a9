// The broker's list of network interfaces, in network namespaces the tests
// make: what a fresh handler is told, and what a rescan reports after links
// and addresses change ("rescan now": Ip4NetIfChangeHandler).
#include "netns.h"
#include "test_helpers.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <thread>

namespace {

using portistest::Handlers;
using portistest::KnownInterfaces;
using Words = std::vector<std::string>;

// Two veth ends, both up before the module starts: vc0 192.0.2.2/24 (MTU
// 1400, 02:00:00:00:00:01) and vp0 198.51.100.2/24 (02:00:00:00:00:02).
void TwoLinks() {
  // A failed ASSERT in a void helper returns from the helper only. The calling test goes on, so a
  // setup that breaks here usually shows up as further failures after the first one.
  nettest::Net net = nettest::Local();
  ASSERT_TRUE(net.AddVethPair("vc0", "vp0"));
  // Only vc0 gets an MTU of its own. vp0 keeps the 1500 that a later test expects, so the two
  // links can be told apart by MTU as well as by hardware address.
  ASSERT_TRUE(net.Ip({"link", "set", "dev", "vc0", "address", "02:00:00:00:00:01", "mtu", "1400"}));
  ASSERT_TRUE(net.Ip({"link", "set", "dev", "vp0", "address", "02:00:00:00:00:02"}));
  ASSERT_TRUE(net.AddAddress("vc0", "192.0.2.2/24"));
  ASSERT_TRUE(net.AddAddress("vp0", "198.51.100.2/24"));
  ASSERT_TRUE(net.SetLinkUp("vc0", true));
  ASSERT_TRUE(net.SetLinkUp("vp0", true));
}

// TwoLinks, the module started, and a broker with handler 0 registered.
ITB *BrokerOnTwoLinks() {
  // The links have to exist before the module starts, since no rescan is asked for here: handler 0
  // can only hear of interfaces the broker already knows.
  TwoLinks();
  portistest::StartPortis();
  ITB *broker = portistest::NewBroker();
  // A function that returns a value cannot use ASSERT, so a failure is recorded and null goes
  // back. Each caller asserts on the pointer, and releases the broker at the end of its test.
  EXPECT_NE(broker, nullptr);
  if (broker != nullptr) {
    EXPECT_EQ(broker->lpVtbl->RegTransportNotificationHandler(broker, Handlers::Get(0)), 0u);
  }
  return broker;
}

TEST(broker_interfaces, OnlyLoopbackKnowsNothing) {
  nettest::InNetNamespace([] {
    portistest::StartPortis();
    ITB *broker = portistest::NewBroker();
    ASSERT_NE(broker, nullptr);
    HANDLE scan = nullptr;
    PLSockaddr address{};
    EXPECT_EQ(broker->lpVtbl->EnumNetworkInterfaces(broker, &scan, &address), 0xC7EF0009u);
    PLSockaddr loopback = portistest::InterfaceAddress("127.0.0.1");
    InterfaceInfo info{};
    EXPECT_EQ(broker->lpVtbl->GetNetworkInterfaceInfo(broker, &loopback, &info), 0xC7EF0002u);
    EXPECT_EQ(broker->lpVtbl->RegTransportNotificationHandler(broker, Handlers::Get(0)), 0u);
    EXPECT_TRUE(Handlers::Calls(0).empty());
    broker->lpVtbl->Release(broker);
  });
}

// The reports are made inside the registration call itself, so the calls can be read right after
// it without waiting.
TEST(broker_interfaces, InterfacesUpBeforeLoadAreReportedToALaterHandlerAtOnce) {
  nettest::InNetNamespace([] {
    ITB *broker = BrokerOnTwoLinks();
    ASSERT_NE(broker, nullptr);
    const std::vector<portistest::Notification> calls = Handlers::Calls(0);
    ASSERT_EQ(calls.size(), 2u);
    Words order;
    for (const portistest::Notification &n : calls) {
      EXPECT_EQ(n.code, CTL_IF_UP_NOTIFICATION_CODE);
      EXPECT_EQ(n.thread, std::this_thread::get_id()) << "on the registering thread";
      order.push_back(n.Text());
      // The address as the broker records interfaces.
      EXPECT_EQ(n.address.Sock.Family, 2);
      EXPECT_EQ(n.address.Sock.Type, 0);
      EXPECT_EQ(n.address.Sock.Protocol, 0);
      EXPECT_EQ(n.address.SockaddrMax, 16);
      EXPECT_EQ(n.address.SockaddrLen, 16);
      EXPECT_EQ(n.address.Sockaddr.Af, 2);
      EXPECT_EQ(n.address.Sockaddr.Ip4.sin_port, 0);
    }
    // Compared as a sequence: the reports must follow the broker's own enumeration. The set
    // comparison after it fixes which addresses they are, without saying which of the two links
    // comes first.
    EXPECT_EQ(order, KnownInterfaces(broker)) << "pool order";
    EXPECT_EQ(std::set<std::string>(order.begin(), order.end()),
              (std::set<std::string>{"192.0.2.2", "198.51.100.2"}));

    // The values TwoLinks configured. `last` is the final byte of the link's hardware address, the
    // only byte in which the two differ.
    struct Expected {
      const char *address;
      UINT32 mtu;
      UINT8 last;
    } expected[] = {{"192.0.2.2", 1400, 1}, {"198.51.100.2", 1500, 2}};
    for (const Expected &e : expected) {
      PLSockaddr address = portistest::InterfaceAddress(e.address);
      InterfaceInfo info{};
      ASSERT_EQ(broker->lpVtbl->GetNetworkInterfaceInfo(broker, &address, &info), 0u);
      const Ip4IfInfo &ip4 = info.Ip4IfInfo;
      // The mask is held in network byte order: a /24 is 0xFFFFFF00 before htonl.
      EXPECT_EQ(ip4.netMask, htonl(0xFFFFFF00u)) << e.address;
      EXPECT_EQ(ip4.maxTransmittionUnit, e.mtu) << e.address;
      EXPECT_EQ(ip4.speed, 0u);
      EXPECT_EQ(ip4.hardwareAddrLength, 6u);
      const UINT8 mac[6] = {0x02, 0, 0, 0, 0, e.last};
      EXPECT_EQ(std::memcmp(ip4.hardwareAddr, mac, 6), 0) << e.address;
      EXPECT_EQ(ip4.pointToPoint, FALSE);
    }
    broker->lpVtbl->Release(broker);
  });
}

// The test starts from an address that is found in spite of odd values in the ignored fields, then
// spoils one compared field at a time, so each failure can only come from that field.
TEST(broker_interfaces, LookupComparesFamilyLengthAndAddressOnly) {
  nettest::InNetNamespace([] {
    ITB *broker = BrokerOnTwoLinks();
    ASSERT_NE(broker, nullptr);
    // The address is taken by value, so a lookup works on its own copy and the caller's variant
    // stays as it was built.
    auto lookup = [broker](PLSockaddr address) {
      InterfaceInfo info{};
      return broker->lpVtbl->GetNetworkInterfaceInfo(broker, &address, &info);
    };
    PLSockaddr address = portistest::InterfaceAddress("192.0.2.2");
    address.Sock = PLSktType{2, 1, 6};
    address.Sockaddr.Ip4.sin_port = htons(1234);
    address.SockaddrMax = 32;
    EXPECT_EQ(lookup(address), 0u) << "port, type, protocol and room do not count";

    // Each variant is copied afresh from `address`; otherwise the wrong family would still be
    // there when the length is tested, and would hide a length that is not compared.
    PLSockaddr other = address;
    other.Sock.Family = 6;
    EXPECT_EQ(lookup(other), 0xC7EF0002u);
    other = address;
    other.SockaddrLen = 8;
    EXPECT_EQ(lookup(other), 0xC7EF0002u);
    other = address;
    other.Sockaddr.Af = 23;
    EXPECT_EQ(lookup(other), 0xC7EF0002u);
    EXPECT_EQ(lookup(portistest::InterfaceAddress("192.0.2.3")), 0xC7EF0002u);

    InterfaceInfo info{};
    HANDLE scan = nullptr;
    auto *v = broker->lpVtbl;
    // A null argument gives 0xC7EF0004, distinct from the 0xC7EF0002 of an address that is not
    // known. `address` is one that would be found, so the null alone decides.
    EXPECT_EQ(v->GetNetworkInterfaceInfo(broker, nullptr, &info), 0xC7EF0004u);
    EXPECT_EQ(v->GetNetworkInterfaceInfo(broker, &address, nullptr), 0xC7EF0004u);
    EXPECT_EQ(v->EnumNetworkInterfaces(broker, nullptr, &address), 0xC7EF0004u);
    EXPECT_EQ(v->EnumNetworkInterfaces(broker, &scan, nullptr), 0xC7EF0004u);
    EXPECT_EQ(v->RegTransportNotificationHandler(broker, nullptr), 0xC7EF0004u);
    EXPECT_EQ(v->RegTransportNotificationHandler(nullptr, Handlers::Get(1)), 0xC7EF0004u);
    // There is no status to check here; the call only has to return when given no instance.
    v->DeRegTransportNotificationHandler(nullptr);
    broker->lpVtbl->Release(broker);
  });
}

// The "up" in each history comes from the registration and the "down" from the rescan. The link
// itself stays up, so losing the address alone is enough to lose the interface.
TEST(broker_interfaces, RemovedAddressIsReportedDownOnce) {
  nettest::InNetNamespace([] {
    ITB *broker = BrokerOnTwoLinks();
    ASSERT_NE(broker, nullptr);
    ASSERT_TRUE(nettest::Local().DelAddress("vp0", "198.51.100.2/24"));
    Ip4NetIfChangeHandler();
    EXPECT_EQ(Handlers::History(0, "198.51.100.2"), (Words{"up", "down"}));
    EXPECT_EQ(Handlers::History(0, "192.0.2.2"), (Words{"up"}));
    PLSockaddr address = portistest::InterfaceAddress("198.51.100.2");
    InterfaceInfo info{};
    EXPECT_EQ(broker->lpVtbl->GetNetworkInterfaceInfo(broker, &address, &info), 0xC7EF0002u);
    Ip4NetIfChangeHandler();
    // Three calls are the two ups of the registration and one down. The second rescan must not add
    // a fourth, because the record went away with the first.
    EXPECT_EQ(Handlers::Calls(0).size(), 3u) << "a quiet rescan reports nothing";
    EXPECT_EQ(KnownInterfaces(broker), (Words{"192.0.2.2"}));
    broker->lpVtbl->Release(broker);
  });
}

TEST(broker_interfaces, ChangedAddressIsUpAtTheNewAndDownAtTheOldInOneRescan) {
  nettest::InNetNamespace([] {
    ITB *broker = BrokerOnTwoLinks();
    ASSERT_NE(broker, nullptr);
    // Drops the two ups of the registration, so that the list compared below holds the rescan's
    // reports and nothing else.
    Handlers::Reset(0);
    nettest::Net net = nettest::Local();
    ASSERT_TRUE(net.DelAddress("vc0", "192.0.2.2/24"));
    ASSERT_TRUE(net.AddAddress("vc0", "192.0.2.5/24"));
    // Read just before the call: a difference of exactly one shows that both reports below belong
    // to the same rescan.
    const UINT32 before = portistest::Rescans();
    Ip4NetIfChangeHandler();
    EXPECT_EQ(portistest::Rescans(), before + 1);
    std::vector<std::pair<UINT32, std::string>> calls;
    for (const portistest::Notification &n : Handlers::Calls(0)) {
      calls.emplace_back(n.code, n.Text());
    }
    // The order counts: the new address is reported up before the old one is reported down, so a
    // handler is not left without an address on vc0 in between.
    EXPECT_EQ(calls, (std::vector<std::pair<UINT32, std::string>>{
                         {CTL_IF_UP_NOTIFICATION_CODE, "192.0.2.5"},
                         {CTL_IF_DN_NOTIFICATION_CODE, "192.0.2.2"}}));
    broker->lpVtbl->Release(broker);
  });
}

TEST(broker_interfaces, LabelledSecondAddressIsAnInterfaceOfItsOwn) {
  nettest::InNetNamespace([] {
    ITB *broker = BrokerOnTwoLinks();
    ASSERT_NE(broker, nullptr);
    nettest::Net net = nettest::Local();
    // Without a label SIOCGIFCONF names it after the link, whose first
    // address is what SIOCGIFADDR reads back: the broker never sees it.
    ASSERT_TRUE(net.AddAddress("vc0", "192.0.2.4/24"));
    ASSERT_TRUE(net.AddAddress("vc0", "192.0.2.3/24", "vc0:1"));
    Ip4NetIfChangeHandler();
    EXPECT_EQ(Handlers::History(0, "192.0.2.3"), (Words{"up"}));
    EXPECT_TRUE(Handlers::History(0, "192.0.2.4").empty());
    EXPECT_EQ(Handlers::History(0, "192.0.2.2"), (Words{"up"}));
    PLSockaddr address = portistest::InterfaceAddress("192.0.2.3");
    InterfaceInfo info{};
    ASSERT_EQ(broker->lpVtbl->GetNetworkInterfaceInfo(broker, &address, &info), 0u);
    EXPECT_EQ(info.Ip4IfInfo.maxTransmittionUnit, 1400u) << "the link's";
    broker->lpVtbl->Release(broker);
  });
}

// Linux keeps an IPv4 address on a link that is set down, so the address is still configured here
// and the link's state alone causes the report. Setting the link up again needs no new address to
// bring the interface back.
TEST(broker_interfaces, LinkSetDownIsReportedDown) {
  nettest::InNetNamespace([] {
    ITB *broker = BrokerOnTwoLinks();
    ASSERT_NE(broker, nullptr);
    ASSERT_TRUE(nettest::Local().SetLinkUp("vp0", false));
    Ip4NetIfChangeHandler();
    EXPECT_EQ(Handlers::History(0, "198.51.100.2"), (Words{"up", "down"}));
    // Setting one veth end down takes the carrier from its peer too. vc0 is still administratively
    // up, and that is what must count: no down may be reported for it.
    EXPECT_EQ(Handlers::History(0, "192.0.2.2"), (Words{"up"}));
    ASSERT_TRUE(nettest::Local().SetLinkUp("vp0", true));
    Ip4NetIfChangeHandler();
    EXPECT_EQ(Handlers::History(0, "198.51.100.2"), (Words{"up", "down", "up"}));
    broker->lpVtbl->Release(broker);
  });
}

// The second instance hears the two existing interfaces from its own registration and the two new
// ones from the rescan, so both slots must arrive at the same four addresses by way of different
// calls.
TEST(broker_interfaces, EveryInstancesHandlerHearsEveryChange) {
  nettest::InNetNamespace([] {
    ITB *first = BrokerOnTwoLinks();
    ASSERT_NE(first, nullptr);
    ITB *second = portistest::NewBroker();
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(second->lpVtbl->RegTransportNotificationHandler(second, Handlers::Get(1)), 0u);
    // Two interfaces come up between two rescans.
    nettest::Net net = nettest::Local();
    ASSERT_TRUE(net.AddAddress("vc0", "192.0.2.3/24", "vc0:1"));
    ASSERT_TRUE(net.AddAddress("vp0", "198.51.100.3/24", "vp0:1"));
    Ip4NetIfChangeHandler();
    for (int slot : {0, 1}) {
      EXPECT_EQ(Handlers::History(slot, "192.0.2.3"), (Words{"up"})) << slot;
      EXPECT_EQ(Handlers::History(slot, "198.51.100.3"), (Words{"up"})) << slot;
      // The view is what a handler would believe after applying its reports in turn: two ups at
      // registration plus two from the rescan make four.
      EXPECT_EQ(Handlers::View(slot),
                (std::set<std::string>{"192.0.2.2", "192.0.2.3", "198.51.100.2", "198.51.100.3"}));
      EXPECT_TRUE(Handlers::Contradictions(slot).empty());
    }
    second->lpVtbl->Release(second);
    first->lpVtbl->Release(first);
  });
}

// An instance has one handler at a time. Slot 1 gets the full report on registering, while slot 0
// stays at the two calls from its own registration, with neither a down nor any word of the new
// address.
TEST(broker_interfaces, SecondRegistrationReplacesTheHandler) {
  nettest::InNetNamespace([] {
    ITB *broker = BrokerOnTwoLinks();
    ASSERT_NE(broker, nullptr);
    ASSERT_EQ(broker->lpVtbl->RegTransportNotificationHandler(broker, Handlers::Get(1)), 0u);
    EXPECT_EQ(Handlers::Calls(1).size(), 2u) << "the new handler hears every interface";
    ASSERT_TRUE(nettest::Local().AddAddress("vc0", "192.0.2.3/24", "vc0:1"));
    Ip4NetIfChangeHandler();
    EXPECT_EQ(Handlers::History(1, "192.0.2.3"), (Words{"up"}));
    EXPECT_TRUE(Handlers::History(0, "192.0.2.3").empty());
    EXPECT_EQ(Handlers::Calls(0).size(), 2u);
    broker->lpVtbl->Release(broker);
  });
}

TEST(broker_interfaces, DeregisteredHandlerHearsNothingMore) {
  nettest::InNetNamespace([] {
    ITB *broker = BrokerOnTwoLinks();
    ASSERT_NE(broker, nullptr);
    broker->lpVtbl->DeRegTransportNotificationHandler(broker);
    nettest::Net net = nettest::Local();
    ASSERT_TRUE(net.AddAddress("vc0", "192.0.2.3/24", "vc0:1"));
    ASSERT_TRUE(net.DelAddress("vp0", "198.51.100.2/24"));
    Ip4NetIfChangeHandler();
    EXPECT_EQ(Handlers::Calls(0).size(), 2u) << "only the registration's report";
    EXPECT_EQ(KnownInterfaces(broker), (Words{"192.0.2.2", "192.0.2.3"}));
    broker->lpVtbl->Release(broker);
  });
}

// ---- handlers that call back into the broker ----------------------------------

// The reporting handler: looks its interface up on its own instance (a
// lookup must not wait for the instance lock the handler runs under),
// records the call in slot 2, and registers `nested` with handler slot
// `nestedSlot` once when asked (the report lock is then taken again on the
// same thread).
struct Reentry {
  // A handler receives only a code and the notification, with nothing to say which instance it
  // serves, so the test passes that in through static members. They must be set before the
  // registration or rescan that makes the call.
  static ITB *own;
  static ITB *nested;
  static int nestedSlot;
  static std::vector<std::string> lookups; // "<address> <status> <mtu>"

  static void Handler(UINT32 code, NotificationInfo *info) {
    PLSockaddr *address = info->IFUpInfo.pInterfaceAddress;
    // Zeroed first, so that a lookup that fills nothing in is recorded with MTU 0 and not with
    // stray stack contents.
    InterfaceInfo found{};
    const KSSTATUS status = own->lpVtbl->GetNetworkInterfaceInfo(own, address, &found);
    lookups.push_back(portistest::AddressText(address) + " " + std::to_string(status) + " " +
                      std::to_string(found.Ip4IfInfo.maxTransmittionUnit));
    Handlers::Get(2)(code, info);
    if (nested != nullptr) {
      ITB *instance = nested;
      // Cleared before the call, so that a report covering several interfaces registers only once.
      // The test also reads the null as proof that the handler got this far.
      nested = nullptr;
      EXPECT_EQ(
          instance->lpVtbl->RegTransportNotificationHandler(instance, Handlers::Get(nestedSlot)),
          0u);
    }
  }
};
ITB *Reentry::own = nullptr;
ITB *Reentry::nested = nullptr;
int Reentry::nestedSlot = 0;
std::vector<std::string> Reentry::lookups;

// True when `a` comes before `b` in the broker-instance pool, the order in
// which a rescan informs instances.
bool BeforeInPool(ITB *a, ITB *b) {
  // Walks the pool and notes the position at which each instance is met. With `a` at position 0
  // and `b` at 1 the result is true.
  IOM *pool = pBrokerInstancePool;
  HANDLE scan = nullptr;
  PVOID user = nullptr;
  // Stays -1 when the instance is not met, which the checks after the loop turn into a failure.
  int seenA = -1;
  int seenB = -1;
  for (int i = 0; pool->lpVtbl->EnumerateObjects(pool, &scan, nullptr, nullptr,
                                                 KSO_OBJECT_NO_ACCESS, &user) == 0;
       ++i) {
    seenA = user == a ? i : seenA;
    seenB = user == b ? i : seenB;
    // Enumeration hands out each object with a reference, which has to be given back or the
    // instance would outlive its last Release.
    pool->lpVtbl->DereferenceObject(pool, user, KSO_OBJECT_NO_ACCESS);
  }
  EXPECT_GE(seenA, 0);
  EXPECT_GE(seenB, 0);
  return seenA < seenB;
}

// The parameter is true when the instance registered from inside the handler stands later in the
// pool than the handler's own instance, and false when it stands earlier.
class reentry : public ::testing::TestWithParam<bool> {};

// A registration made by a handler during a rescan's report sees the
// interface being reported up once, and never the one being reported down,
// wherever its instance stands in the pool.
TEST_P(reentry, HandlerLooksUpItsOwnInstanceAndRegistersAnother) {
  const bool nestedLater = GetParam();
  nettest::InNetNamespace([nestedLater] {
    TwoLinks();
    portistest::StartPortis();
    ITB *first = portistest::NewBroker();
    ITB *second = portistest::NewBroker();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    const bool firstBefore = BeforeInPool(first, second);
    // Picks the roles by pool position, whichever instance was created first. With `first` ahead
    // and nestedLater true, own is `first`; with nestedLater false, own is `second` and nested is
    // `first`. The ASSERT below checks the outcome.
    ITB *own = firstBefore == nestedLater ? first : second;
    ITB *nested = own == first ? second : first;
    ASSERT_EQ(BeforeInPool(own, nested), nestedLater);
    Reentry::own = own;

    // Inside the registration's own report.
    Reentry::nested = nested;
    Reentry::nestedSlot = 1;
    // The first of the two reports made here triggers the nested registration, while this one is
    // still going on.
    ASSERT_EQ(own->lpVtbl->RegTransportNotificationHandler(own, Reentry::Handler), 0u);
    EXPECT_EQ(Reentry::nested, nullptr);
    // Compared as a set, because the order in which the two links are reported is not fixed here.
    EXPECT_EQ(std::set<std::string>(Reentry::lookups.begin(), Reentry::lookups.end()),
              (std::set<std::string>{"192.0.2.2 0 1400", "198.51.100.2 0 1500"}));
    EXPECT_EQ(Handlers::View(1), (std::set<std::string>{"192.0.2.2", "198.51.100.2"}));
    EXPECT_TRUE(Handlers::Contradictions(1).empty());

    // Inside a rescan's up report.
    nettest::Net net = nettest::Local();
    ASSERT_TRUE(net.AddAddress("vc0", "192.0.2.3/24", "vc0:1"));
    Reentry::nested = nested;
    // A new slot for each round replaces the previous handler on the nested instance, so its
    // history begins with this registration and holds nothing from earlier rounds.
    Reentry::nestedSlot = 3;
    Reentry::lookups.clear();
    Ip4NetIfChangeHandler();
    EXPECT_EQ(Reentry::nested, nullptr);
    EXPECT_EQ(Reentry::lookups, (Words{"192.0.2.3 0 1400"}));
    // When the nested instance stands later, the rescan still has to pass it after the
    // registration has reported the interface; when it stands earlier, the rescan has passed it
    // already. Either way there must be exactly one up.
    EXPECT_EQ(Handlers::History(3, "192.0.2.3"), (Words{"up"}));
    EXPECT_EQ(Handlers::View(3), (std::set<std::string>{"192.0.2.2", "192.0.2.3", "198.51.100.2"}));
    EXPECT_TRUE(Handlers::Contradictions(3).empty())
        << ::testing::PrintToString(Handlers::Contradictions(3));

    // Inside a rescan's down report.
    ASSERT_TRUE(net.DelAddress("vc0", "192.0.2.3/24"));
    // The lookups are not checked in this round; what matters is what the newly registered handler
    // hears of an interface that is going away.
    Reentry::nested = nested;
    Reentry::nestedSlot = 4;
    Ip4NetIfChangeHandler();
    EXPECT_EQ(Reentry::nested, nullptr);
    // Neither an up nor a down: an up would announce an interface that is leaving, and a down
    // would refer to one this handler never heard of.
    EXPECT_TRUE(Handlers::History(4, "192.0.2.3").empty());
    EXPECT_EQ(Handlers::View(4), (std::set<std::string>{"192.0.2.2", "198.51.100.2"}));
    EXPECT_TRUE(Handlers::Contradictions(4).empty())
        << ::testing::PrintToString(Handlers::Contradictions(4));
    // Slot 2 has recorded every report to the outer handler, so the nested registrations must not
    // have repeated or swallowed any of them.
    EXPECT_EQ(Handlers::History(2, "192.0.2.3"), (Words{"up", "down"}));

    // Later rescans reach the nested registration as any other.
    ASSERT_TRUE(net.AddAddress("vp0", "198.51.100.3/24", "vp0:1"));
    Ip4NetIfChangeHandler();
    EXPECT_EQ(Handlers::History(4, "198.51.100.3"), (Words{"up"}));
    second->lpVtbl->Release(second);
    first->lpVtbl->Release(first);
  });
}

// Bool() runs the test with false and with true; the generator turns these into readable test
// names.
INSTANTIATE_TEST_SUITE_P(broker_interfaces, reentry, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return std::string(info.param ? "NestedInstanceLater"
                                                         : "NestedInstanceEarlier");
                         });

} // namespace
