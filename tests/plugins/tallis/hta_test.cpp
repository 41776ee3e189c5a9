// Host-to-address resolution: dotted names, merging and ordering of the
// providers' addresses, buffer growth, the pass plan, time-outs and the
// class start without a broker; and end to end with the host-by-name
// provider and the broker of a test network.
#include "fake_nsp.h"
#include "fresh_child.h"
#include "internal.h"
#include "netns.h"
#include "orvik_testhooks.h"
#include "registry_fixture.h"
#include "resolver_fixture.h"
#include "tallis_test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>

namespace {

using namespace tallistest;
using fakensp::Answer;
using fakensp::Fake;
using fakensp::Script;

class hta : public cvplugintest::RegistryTest {};
class hta_quillon : public cvplugintest::RegistryTest {};

// Network type 2 named "IP", with the given providers.
void SeedIp(IKstl *k, std::vector<std::pair<std::u16string, std::u16string>> providers = {}) {
  SeedLayout(k, {{u"2", u"IP", std::move(providers)}});
}

Script Answers(std::vector<Answer> answers) {
  Script s;
  s.answers = std::move(answers);
  return s;
}

// One call's outputs. The count goes in as the capacity and comes back as the number of addresses;
// the 0xAB fill makes slots that were never written recognisable.
struct Call {
  std::vector<PLSockaddr> slots = std::vector<PLSockaddr>(8);
  UINT32 count = 8;
  KSSTATUS status = 0;

  Call() { std::memset(slots.data(), 0xAB, slots.size() * sizeof(PLSockaddr)); }
  std::vector<std::string> Addresses() const {
    std::vector<std::string> out;
    // A failed call yields an empty list, because its count need not be a number of results.
    for (UINT32 i = 0; i < count && status == 0; ++i) {
      out.push_back(Dotted(slots[i]));
    }
    return out;
  }
};

// An empty policy list is passed as a count of 0 with a null array. The capacity must not exceed
// the 8 slots that Call holds.
Call Resolve(IHTA *h, std::vector<NSPPolicy> policies, UINT32 serviceClass, NameDescriptor host,
             UINT32 capacity = 8) {
  Call c;
  c.count = capacity;
  c.status = h->lpVtbl->SnsHostToAddress(h, static_cast<UINT32>(policies.size()),
                                         policies.empty() ? nullptr : policies.data(), serviceClass,
                                         &host, 0, &c.count, c.slots.data());
  return c;
}

Call ResolveName(IHTA *h, std::vector<NSPPolicy> policies, UINT32 serviceClass,
                 std::string name = "server.example", UINT32 capacity = 8) {
  return Resolve(h, std::move(policies), serviceClass, Narrow(name), capacity);
}

TEST_F(hta, DottedNamesAreAnsweredWithoutProviders) {
  InFreshChild([] {
    IKstl *k = Load();
    SeedIp(k);
    Fake *f = fakensp::Register(k, Answers({Answer::Ip4({"192.0.2.99"})}));
    IHTA *h = NewHta();
    ASSERT_NE(h, nullptr);
    std::string narrow = "198.51.100.3";
    std::u16string wide = u"198.51.100.3";
    // Narrow and wide names take the same shortcut and must give the same single address.
    for (NameDescriptor host : {Narrow(narrow), Wide(wide)}) {
      Call c = Resolve(h, {f->Policy(11)}, UNKNOWN_CLASS, host);
      ASSERT_EQ(c.status, 0u) << std::hex << c.status;
      EXPECT_EQ(c.count, 1u);
      EXPECT_EQ(c.slots[0].SockaddrMax, 16);
      EXPECT_EQ(c.slots[0].SockaddrLen, 16);
      EXPECT_EQ(Dotted(c.slots[0]), "198.51.100.3");
    }
    EXPECT_TRUE(f->Begins().empty());
    EXPECT_EQ(OrvikTestCreationCount(&f->clsid), 0u);

    // Too long to be dotted: not tried, and nothing reported for it.
    Script refusing;
    refusing.beginStatus = fakensp::Status(8);
    Fake *r = fakensp::Register(k, refusing);
    OrvikTestClearStatusRing();
    // This name is 20 characters long and goes to the provider, whose begin fails in each of the
    // four passes of the unknown class. The caller then gets Sns(0x1002), not the provider's own
    // status.
    Call c = ResolveName(h, {r->Policy(11)}, UNKNOWN_CLASS, "198.51.100.3xxxxxxxx");
    EXPECT_EQ(c.status, Sns(0x1002)) << std::hex << c.status;
    EXPECT_EQ(RingCount(KS_FACILITY_SNS, 1), 0u);
    EXPECT_EQ(r->Begins().size(), 4u); // every pass tried

    // Arguments.
    UINT32 zero = 0;
    PLSockaddr slot{};
    std::string name = "x";
    NameDescriptor host = Narrow(name);
    // A capacity of zero, a null output array and a policy count of 1 without an array are each
    // refused with Sns(4).
    EXPECT_EQ(h->lpVtbl->SnsHostToAddress(h, 0, nullptr, 0, &host, 0, &zero, &slot), Sns(4));
    UINT32 one = 1;
    EXPECT_EQ(h->lpVtbl->SnsHostToAddress(h, 0, nullptr, 0, &host, 0, &one, nullptr), Sns(4));
    EXPECT_EQ(h->lpVtbl->SnsHostToAddress(h, 1, nullptr, 0, &host, 0, &one, &slot), Sns(4));
    EXPECT_EQ(h->lpVtbl->Release(h), 0u);
  });
}

TEST_F(hta, WithoutANetworkEveryCallIsRefused) {
  nettest::InNetNamespace([] {
    // Only lo: the broker reports no interface, so no network is recorded.
    Load({PORTIS_SO_PATH});
    IHTA *h = NewHta();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(LoadNetworkCount(), 0u);
    // The name is dotted and would need no provider, yet it is refused: the check for a network
    // comes before the dotted shortcut.
    Call c = ResolveName(h, {}, UNKNOWN_CLASS, "198.51.100.3");
    EXPECT_EQ(c.status, Sns(21)) << std::hex << c.status;
    h->lpVtbl->Release(h);
  });
}

TEST_F(hta, BrokerUnavailableLoadsTheIpPoliciesDirectly) {
  InFreshChild([] {
    IKstl *k = Load({PORTIS_SO_PATH});
    SeedIp(k);
    // The broker's creation is made to fail once, so the class start has to take its network from
    // the seeded registry layout.
    OrvikTestFailCreations(&CLSID_TransportBroker, 1, ORVIK_E_NOT_SERVED);
    IHTA *h = NewHta();
    ASSERT_NE(h, nullptr);
    // One network is still recorded, with the seeded family 2.
    EXPECT_EQ(LoadNetworkCount(), 1u);
    EXPECT_EQ(Networks[0].iAddressFamily, 2u);
    h->lpVtbl->Release(h);
  });
}

TEST_F(hta, ClassStartRetriesAfterAMissingProviderKey) {
  CVREG_FRESH_PROCESS({});
  InFreshChild([] {
    IKstl *k = Load();
    Network ip{u"2", u"IP", {}};
    // The seeded network lacks its provider key, which makes the first CreateInstance below fail
    // and leave the output null.
    ip.providerKey = false;
    SeedLayout(k, {ip});
    void *factory = nullptr;
    ASSERT_EQ(DllGetClassObject(&CLSID_HostToAddressService, &IID_IClassFactory, &factory), 0u);
    auto *cf = static_cast<ORVIK_IClassFactory *>(factory);
    void *out = nullptr;
    EXPECT_NE(cf->lpVtbl->CreateInstance(cf, nullptr, &IID_IHostToAddress_1, &out), 0u);
    EXPECT_EQ(out, nullptr);
    // The network was recorded: the next start succeeds.
    ASSERT_EQ(cf->lpVtbl->CreateInstance(cf, nullptr, &IID_IHostToAddress_1, &out), 0u);
    auto *h = static_cast<IHTA *>(out);
    void *unknown = nullptr;
    // This success adds a reference while the refused request after it adds none, so the two
    // releases below return 1 and then 0.
    EXPECT_EQ(h->lpVtbl->QueryInterface(h, &IID_IUnknown, &unknown), 0u);
    EXPECT_EQ(h->lpVtbl->QueryInterface(h, &IID_ISimpleNameService_2, &unknown), Sns(2));
    EXPECT_EQ(h->lpVtbl->Release(h), 1u);
    EXPECT_EQ(h->lpVtbl->Release(h), 0u);
    cf->lpVtbl->Release(cf);
  });
}

TEST_F(hta, DuplicatesAreMergedAndADirectoryPassKeepsCollecting) {
  InFreshChild([] {
    IKstl *k = Load();
    SeedIp(k);
    SetSnsTimeoutForTest(1); // cost time 0.1 s
    Fake *a = fakensp::Register(k, Answers({Answer::Ip4({"198.51.100.5"}, 80)}));
    Script later = Answers({Answer::Ip4({"198.51.100.5", "192.0.2.8"}, 81)});
    // The delay puts this answer after the first provider's but well inside the 0.1 s cost time,
    // so a pass that keeps collecting gets both. One that stopped at the first answer would miss
    // 192.0.2.8.
    later.delayMs = 30;
    Fake *b = fakensp::Register(k, later);
    IHTA *h = NewHta();
    Call c = ResolveName(h, {a->Policy(11), b->Policy(12)}, DIRECTORY_CLASS);
    ASSERT_EQ(c.status, 0u) << std::hex << c.status;
    // One entry per address whatever the port; the first found is kept.
    EXPECT_EQ(c.Addresses(), (std::vector<std::string>{"198.51.100.5", "192.0.2.8"}));
    // Port 80 comes from the first provider; 81 would mean that the later duplicate had replaced
    // the entry.
    EXPECT_EQ(ntohs(c.slots[0].Sockaddr.Ip4.sin_port), 80);
    // A directory request asks the directory class in its cache pass only.
    ASSERT_EQ(a->Begins().size(), 1u);
    EXPECT_EQ(a->Begins()[0].classData1, 0x000B0278u);
    EXPECT_EQ(a->Begins()[0].flags, HTA_CACHE_FLAGS);
    h->lpVtbl->Release(h);
  });
}

TEST_F(hta, BufferGrowthAndBadEntries) {
  InFreshChild([] {
    IKstl *k = Load();
    SeedIp(k);
    IHTA *h = NewHta();
    for (UINT32 need : {500u, 2000u}) {
      Answer big = Answer::Ip4({"192.0.2.50"});
      big.needSize = need;
      Fake *f = fakensp::Register(k, Answers({big}));
      Call c = ResolveName(h, {f->Policy(11)}, UNKNOWN_CLASS);
      ASSERT_EQ(c.status, 0u) << std::hex << c.status;
      EXPECT_EQ(c.Addresses(), std::vector<std::string>{"192.0.2.50"});
      // The first read offers 396 bytes. The retry uses the size asked for, but at least twice the
      // first: a need of 500 gives 792, a need of 2000 gives 2000.
      const UINT32 retry = need < 792 ? 792 : need;
      EXPECT_EQ(f->BufferSizes(), (std::vector<UINT32>{396, retry}));
    }
    for (INT32 bad : {-1, 1000}) {
      SCOPED_TRACE(bad);
      Answer a = Answer::Ip4({"192.0.2.60", "192.0.2.61", "192.0.2.62"});
      a.entries[1].SockaddrMax = bad;
      Fake *f = fakensp::Register(k, Answers({a}));
      Call c = ResolveName(h, {f->Policy(11)}, UNKNOWN_CLASS);
      ASSERT_EQ(c.status, 0u) << std::hex << c.status;
      EXPECT_EQ(c.Addresses(), std::vector<std::string>{"192.0.2.60"});
    }
    h->lpVtbl->Release(h);
  });
}

// The plan for the unknown class has four passes, but an answer for the server class from the
// first, cache-only pass is enough. The single begin record shows that neither the directory class
// nor the network was tried.
TEST_F(hta, ACacheHitOfTheServerClassEndsAfterTheFirstPass) {
  InFreshChild([] {
    IKstl *k = Load();
    SeedIp(k);
    Fake *f = fakensp::Register(k, Answers({Answer::Ip4({"198.51.100.40"})}));
    IHTA *h = NewHta();
    Call c = ResolveName(h, {f->Policy(11)}, UNKNOWN_CLASS);
    ASSERT_EQ(c.status, 0u) << std::hex << c.status;
    EXPECT_EQ(c.Addresses(), std::vector<std::string>{"198.51.100.40"});
    const std::vector<fakensp::BeginRecord> begins = f->Begins();
    ASSERT_EQ(begins.size(), 1u);
    EXPECT_EQ(begins[0].flags, HTA_CACHE_FLAGS);
    EXPECT_EQ(begins[0].flags & NSP_NETWORK, 0u);
    EXPECT_EQ(begins[0].classData1, 0x000B0004u);
    h->lpVtbl->Release(h);
  });
}

// Checks the plan alone, without providers or clocks. The unknown class tries both service classes
// in the cache before either on the network, while a known class has one cache pass and one
// network pass.
TEST(hta_plan, PassesOfEachClass) {
  struct Row {
    UINT32 flags;
    UINT32 classData1;
    UINT32 cost; // units from the pass's start; 0: kept
    UINT32 deadline;
  };
  const std::vector<Row> unknown = {{HTA_CACHE_FLAGS, 0x000B0004, 1, 1},
                                    {HTA_CACHE_FLAGS, 0x000B0278, 0, 1},
                                    {HTA_NETWORK_FLAGS, 0x000B0004, 2, 10},
                                    {HTA_NETWORK_FLAGS, 0x000B0278, 0, 10}};
  const std::vector<Row> directory = {{HTA_CACHE_FLAGS, 0x000B0278, 1, 1},
                                      {HTA_NETWORK_FLAGS, 0x000B0278, 0, 10}};
  const std::vector<Row> server = {{HTA_CACHE_FLAGS, 0x000B0004, 1, 1},
                                   {HTA_NETWORK_FLAGS, 0x000B0004, 0, 10}};
  // Class 3 is none of the three planned classes and must give a plan of zero passes.
  const std::pair<UINT32, std::vector<Row>> table[] = {
      {UNKNOWN_CLASS, unknown}, {DIRECTORY_CLASS, directory}, {SERVER_CLASS, server}, {3, {}}};
  for (const auto &[serviceClass, rows] : table) {
    SCOPED_TRACE(serviceClass);
    HtaPass passes[HTA_MAX_PASSES];
    // Fatal on a mismatch, because the loop below reads as many passes as there are rows.
    ASSERT_EQ(HtaPassPlan(serviceClass, passes), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(passes[i].flags, rows[i].flags) << i;
      EXPECT_EQ(passes[i].pClassId->Data1, rows[i].classData1) << i;
      EXPECT_EQ(passes[i].costUnits, rows[i].cost) << i;
      EXPECT_EQ(passes[i].deadlineUnits, rows[i].deadline) << i;
    }
  }
}

TEST_F(hta, SilentProvidersRunEveryPassToItsDeadline) {
  InFreshChild(
      [] {
        IKstl *k = Load();
        SeedIp(k);
        SetSnsTimeoutForTest(1);
        Script silent = Answers({Answer::Ip4({"192.0.2.70"})});
        // The provider holds an answer but never signals it, so only a deadline can end a pass.
        silent.signal = false;
        Fake *f = fakensp::Register(k, silent);
        IHTA *h = NewHta();
        const auto start = std::chrono::steady_clock::now();
        Call c = ResolveName(h, {f->Policy(11)}, UNKNOWN_CLASS);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        // Time-outs in every pass are reported as Sns(10), unlike the Sns(0x1002) that the second
        // provider below gives by finding nothing.
        EXPECT_EQ(c.status, Sns(10)) << std::hex << c.status;
        // Deadlines of 0.1, 0.1, 1 and 1 second.
        EXPECT_GE(elapsed, std::chrono::milliseconds(2200));
        EXPECT_EQ(f->Begins().size(), 4u);

        // Providers that find nothing end each pass at once with their status.
        Fake *none = fakensp::Register(k, Answers({Answer{fakensp::Status(19), {}, 0}}));
        c = ResolveName(h, {none->Policy(11)}, UNKNOWN_CLASS);
        EXPECT_EQ(c.status, Sns(0x1002)) << std::hex << c.status;
        EXPECT_EQ(none->Begins().size(), 4u);
        h->lpVtbl->Release(h);
      },
      30);
}

// The order of the results depends on the machine's own subnet, so the test builds an interface
// with a known address in a private network namespace.
TEST_F(hta, LocalSubnetAddressesComeFirst) {
  nettest::InNetNamespace([] {
    nettest::Net net = nettest::Local();
    ASSERT_TRUE(net.AddVethPair("vc0", "vp0"));
    ASSERT_TRUE(net.AddAddress("vc0", "198.51.100.2/24"));
    // Both ends of the pair are brought up, since a veth end has no carrier while its peer is
    // down.
    ASSERT_TRUE(net.SetLinkUp("vc0", true));
    ASSERT_TRUE(net.SetLinkUp("vp0", true));
    IKstl *k = Load({PORTIS_SO_PATH});
    SeedIp(k);
    Fake *f =
        fakensp::Register(k, Answers({Answer::Ip4({"192.0.2.1", "198.51.100.5", "198.51.100.6"})}));
    IHTA *h = NewHta();
    ASSERT_NE(h, nullptr);
    UINT32 mask = 0, subnet = 0;
    ASSERT_TRUE(LocalSubnet(&mask, &subnet));
    EXPECT_EQ(subnet, fakensp::Ip("198.51.100.0"));
    Call c = ResolveName(h, {f->Policy(11)}, UNKNOWN_CLASS);
    ASSERT_EQ(c.status, 0u) << std::hex << c.status;
    EXPECT_EQ(c.Addresses(),
              (std::vector<std::string>{"198.51.100.6", "198.51.100.5", "192.0.2.1"}));
    // Entries 52 bytes apart, each fully written.
    EXPECT_EQ(c.slots[1].SockaddrMax, 16);

    Fake *g =
        fakensp::Register(k, Answers({Answer::Ip4({"192.0.2.1", "198.51.100.5", "198.51.100.6"})}));
    c = ResolveName(h, {g->Policy(11)}, UNKNOWN_CLASS, "server.example", 1);
    ASSERT_EQ(c.status, 0u);
    EXPECT_EQ(c.count, 1u);
    EXPECT_EQ(Dotted(c.slots[0]), "198.51.100.6");
    // The slot after the capacity is not written.
    EXPECT_EQ(c.slots[1].SockaddrMax, static_cast<INT32>(0xABABABAB));
    h->lpVtbl->Release(h);
  });
}

// The fakes are replaced by the real host-by-name provider, which reads a hosts file private to
// the test, and the broker finds the network from a real interface.
TEST_F(hta_quillon, HostsFileAddressesEndToEnd) {
  nettest::InNetNamespace([] {
    resolvertest::ResolverFixture resolver;
    // A false result means either that the environment cannot support the test, which skips it, or
    // another failure, which ends the test here.
    if (!resolver.EnterHosts("198.51.100.7 farhost\n192.0.2.7 farhost\n198.51.100.8 farhost\n")) {
      if (resolver.skipped()) {
        GTEST_SKIP() << resolver.why();
      }
      return;
    }
    nettest::Net net = nettest::Local();
    ASSERT_TRUE(net.AddVethPair("vc0", "vp0"));
    ASSERT_TRUE(net.AddAddress("vc0", "198.51.100.2/24"));
    ASSERT_TRUE(net.SetLinkUp("vc0", true));
    ASSERT_TRUE(net.SetLinkUp("vp0", true));
    IKstl *k = Load({PORTIS_SO_PATH, QUILLON_SO_PATH});
    // The provider is named only in the registry. The call below passes no policies of its own, so
    // the one loaded from here must be used.
    SeedIp(k, {{u"11", GuidText(CLSID_GetHostByNameNsp)}});
    IHTA *h = NewHta();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(LoadPolicyCount(), 1u);
    Call c = ResolveName(h, {}, UNKNOWN_CLASS, "farhost");
    ASSERT_EQ(c.status, 0u) << std::hex << c.status;
    EXPECT_EQ(c.Addresses(),
              (std::vector<std::string>{"198.51.100.8", "198.51.100.7", "192.0.2.7"}));
    // Entries are read at a fixed stride of 52 bytes instead of by index, so the spacing is
    // checked independently of the size the structure has in this build.
    const auto *bytes = reinterpret_cast<const UINT8 *>(c.slots.data());
    for (UINT32 i = 0; i < c.count; ++i) {
      PLSockaddr entry;
      std::memcpy(&entry, bytes + 52 * i, sizeof entry);
      EXPECT_EQ(entry.SockaddrMax, 16) << i;
      EXPECT_EQ(entry.Sockaddr.Af, 2) << i;
    }
    h->lpVtbl->Release(h);
  });
}

} // namespace
