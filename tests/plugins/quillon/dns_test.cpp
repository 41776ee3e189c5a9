// Lookups of the host-by-name provider against a DNS peer (dnsmasq, or a
// silent socket) in a network namespace of the test: what the cache
// remembers and what it asks again.
#include "dns_peer.h"
#include "netns.h"
#include "quillon_test_support.h"
#include "registry_fixture.h"
#include "resolver_fixture.h"
#include "wait_until.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace quillontest;

class dns : public cvplugintest::RegistryTest {};

const char kNames[] = "198.51.100.20 known.test\n198.51.100.21 known.test\n";

// The resolver fixture naming the peer, the peer's network and the
// provider; the body gets them ready.
template <class Body> void WithDnsPeer(Body body) {
  nettest::InNetNamespace([&] {
    resolvertest::ResolverFixture resolver;
    if (!resolver.EnterDns(dnstest::kServerAddress)) {
      if (resolver.skipped()) {
        GTEST_SKIP() << resolver.why();
      }
      return;
    }
    nettest::Peer peer;
    ASSERT_TRUE(dnstest::ConnectPeer(peer));
    body(resolver, peer);
  });
}

TEST_F(dns, NameTheServerDoesNotHoldIsAskedOnce) {
  WithDnsPeer([](resolvertest::ResolverFixture &resolver, nettest::Peer &peer) {
    dnstest::DnsPeer server;
    ASSERT_TRUE(server.Start(peer, resolver.dir(), kNames));
    IKstl *k = LoadPlugins();
    INSP *insp = NewProvider();
    ASSERT_NE(insp, nullptr);
    EXPECT_EQ(Lookup(k, insp, Query{"missing.test"}).next, Hbn(19));
    EXPECT_EQ(Lookup(k, insp, Query{"missing.test"}).next, Hbn(19));
    EXPECT_EQ(server.Queries("missing.test"), 1) << server.Log();
    insp->lpVtbl->Release(insp);
  });
}

TEST_F(dns, RefusedNameIsNotRemembered) {
  WithDnsPeer([](resolvertest::ResolverFixture &resolver, nettest::Peer &peer) {
    dnstest::DnsPeer server;
    ASSERT_TRUE(server.Start(peer, resolver.dir(), kNames));
    IKstl *k = LoadPlugins();
    INSP *insp = NewProvider();
    ASSERT_NE(insp, nullptr);
    // Outside ".test" the server refuses: no answer about the name at all.
    EXPECT_EQ(Lookup(k, insp, Query{"elsewhere.example"}).next, Hbn(19));
    EXPECT_EQ(Lookup(k, insp, Query{"elsewhere.example"}).next, Hbn(19));
    EXPECT_EQ(server.Queries("elsewhere.example"), 2) << server.Log();
    insp->lpVtbl->Release(insp);
  });
}

TEST_F(dns, KnownNameGivesEveryAddress) {
  WithDnsPeer([](resolvertest::ResolverFixture &resolver, nettest::Peer &peer) {
    dnstest::DnsPeer server;
    ASSERT_TRUE(server.Start(peer, resolver.dir(), kNames));
    IKstl *k = LoadPlugins();
    INSP *insp = NewProvider();
    ASSERT_NE(insp, nullptr);
    Answer a = Lookup(k, insp, Query{"Known.Test"});
    ASSERT_EQ(a.next, 0u) << std::hex << a.next;
    // The server rotates its records between answers: compare sets.
    std::vector<UINT32> found = a.addresses;
    std::sort(found.begin(), found.end());
    std::vector<UINT32> expected = {Ip("198.51.100.20"), Ip("198.51.100.21")};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found, expected);
    EXPECT_EQ(a.name, "KNOWN.TEST");
    EXPECT_EQ(server.Queries("known.test"), 1);
    insp->lpVtbl->Release(insp);
  });
}

TEST_F(dns, SilentServerLeavesNoEntry) {
  WithDnsPeer([](resolvertest::ResolverFixture &, nettest::Peer &peer) {
    dnstest::SilentPeer silent;
    ASSERT_TRUE(silent.Start(peer));
    IKstl *k = LoadPlugins();
    INSP *insp = NewProvider();
    ASSERT_NE(insp, nullptr);
    EXPECT_EQ(Lookup(k, insp, Query{"quiet.test"}).next, Hbn(19));
    EXPECT_TRUE(plugintest::WaitUntil([&] { return silent.Queries() >= 1; }));
    // Nothing remembered: a cache-only lookup misses, a network one asks again.
    Query cached{"quiet.test"};
    cached.flags |= NSP_CACHE_ONLY;
    EXPECT_EQ(Lookup(k, insp, cached).next, Hbn(19));
    EXPECT_EQ(silent.Queries(), 1);
    EXPECT_EQ(Lookup(k, insp, Query{"quiet.test"}).next, Hbn(19));
    EXPECT_TRUE(plugintest::WaitUntil([&] { return silent.Queries() >= 2; }));
    EXPECT_EQ(silent.Queries(), 2);
    insp->lpVtbl->Release(insp);
  });
}

} // namespace
