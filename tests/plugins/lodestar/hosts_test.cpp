// End to end: a URL's host name resolved through tallis' host-to-address
// service and the host-by-name provider quillon, with the hosts file of the
// resolver fixture, registry policies and an interface up in a network
// namespace of the test's own.
#include "lodestar_test_support.h"
#include "netns.h"
#include "plugin_instance.h"
#include "registry_fixture.h"
#include "resolver_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

using namespace lodestartest;

namespace {

class hosts : public cvplugintest::RegistryTest {};

// Writes a GUID in the braced text form stored in the registry below: 38 characters of zero-padded
// upper-case hex and punctuation, so a Data1 of 0x1A starts it as {0000001A-. The 64-byte buffer
// holds that and the terminator.
std::u16string GuidText(const GUID &id) {
  char text[64];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", id.Data1,
                id.Data2, id.Data3, id.Data4[0], id.Data4[1], id.Data4[2], id.Data4[3], id.Data4[4],
                id.Data4[5], id.Data4[6], id.Data4[7]);
  return cvplugintest::Wide(text);
}

TEST_F(hosts, AHostNameWithTwoAddressesGivesBothWithTheUrlsPort) {
  nettest::InNetNamespace([] {
    resolvertest::ResolverFixture resolver;
    if (!resolver.EnterHosts("198.51.100.21 farhost\n198.51.100.22 farhost\n")) {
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

    SlpFiles files;
    files.Fixture("srv\tvrxap.tolvar\t(|(svcname-ws=FAR.)(svcname-ws=*.FAR.))\t"
                  "service:vrxap.tolvar://farhost:524/FAR\n");
    // Load is not used here because it would install the scripted host-to-address class, while
    // this test is about the real resolution chain.
    plugintest::UsePlugins(
        {KSTL_SO_PATH, PORTIS_SO_PATH, QUILLON_SO_PATH, TALLIS_SO_PATH, LODESTAR_SO_PATH});
    IKstl *k = kstltest::NewInstance("LODESTARHOSTS");
    ASSERT_NE(k, nullptr);
    ASSERT_TRUE(cvplugintest::SeedValues(k, u"Client\\Policies\\Network\\Configured",
                                         {cvplugintest::RegValue::Sz(u"2", u"IP")}));
    ASSERT_TRUE(cvplugintest::SeedValues(
        k, u"Client\\Policies\\Network\\IP\\Address Resolution Providers\\Configured",
        {cvplugintest::RegValue::Sz(u"11", GuidText(CLSID_GetHostByNameNsp))}));

    INSP *insp = NewProvider(CLSID_PellorLODESTAR);
    Query q = MakeQuery("FAR", TreeClass());
    Answer a = LookupAll(k, insp, q);
    ASSERT_EQ(a.begin, 0u);
    ASSERT_EQ(a.results.size(), 1u) << std::hex << a.last;
    std::vector<std::string> addresses = a.results[0].addresses;
    // Sorted because the order of the two addresses is not part of what is checked.
    std::sort(addresses.begin(), addresses.end());
    EXPECT_EQ(addresses, (std::vector<std::string>{"198.51.100.21:524", "198.51.100.22:524"}));
    EXPECT_EQ(a.results[0].name, "FAR");
    insp->lpVtbl->Release(insp);
  });
}

} // namespace
