/*
 * Gives the provider's tests a DHCP responder across the veth link and a transport broker that
 * runs inside the test program. The scene joins the peer, adds the second address if wanted and
 * starts the responder; an early return leaves it not ok. The provider is then created against
 * that broker, and a change of address followed by a direct rescan reaches it without waiting.
 * What the responder received shows which interfaces asked.
 */
#include "nsp_broker.h"

#include "internal.h" // portis'
#include "orvik_testhooks.h"
#include "plugin_instance.h"
#include "registry_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <filesystem>
#include <system_error>

namespace nsptest_dhcp {

namespace {

std::string SecondLabel() {
  return std::string(dhcptest::kClientLink) + ":1";
}

} // namespace

BrokerScene::BrokerScene(bool second) {
  char path[] = "/tmp/dhcp-nsp-test-XXXXXX";
  if (mkdtemp(path) == nullptr) {
    ADD_FAILURE() << "no temporary folder";
    return;
  }
  dir_ = path;
  if (!peer_.started() || !dhcptest::ConnectPeer(peer_)) {
    return;
  }
  if (second && !nettest::Local().Ip({"address", "add", std::string(kSecondAddress) + "/24", "dev",
                                      dhcptest::kClientLink, "label", SecondLabel()})) {
    return;
  }
  ok_ = responder_.Start(peer_, dir_, dhcptest::Reply::kNormal);
}

BrokerScene::~BrokerScene() {
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

bool BrokerScene::SetSecondAddress(bool present) {
  const std::string cidr = std::string(kSecondAddress) + "/24";
  const bool done = present ? nettest::Local().Ip({"address", "add", cidr, "dev",
                                                   dhcptest::kClientLink, "label", SecondLabel()})
                            : nettest::Local().DelAddress(dhcptest::kClientLink, cidr);
  RescanNow();
  return done;
}

INSP *StartProvider(IKstl **k) {
  plugintest::UsePlugins({KSTL_SO_PATH, DHCP_SO_PATH});
  void *cf = nullptr;
  // Called to start portis' module; `cf` is not used afterwards. The registrations below must
  // precede the provider's creation, as portis is absent from the plug-in list.
  EXPECT_EQ(DllGetClassObject(&CLSID_TransportBroker, &IID_IClassFactory, &cf), 0u);
  OrvikTestRegisterFactory(&CLSID_TransportBroker,
                           reinterpret_cast<ORVIK_IClassFactory *>(&iBrokerClassFactory));
  OrvikTestRegisterFactory(&CLSID_UDPMapper,
                           reinterpret_cast<ORVIK_IClassFactory *>(&iUdpClassFactory));
  *k = kstltest::NewInstance("DHCPNSPTEST");
  if (*k == nullptr) {
    return nullptr;
  }
  Layout layout;
  layout.configured = true;
  SeedLayout(*k, layout);
  void *out = nullptr;
  EXPECT_EQ(
      OrvikCreateInstance(&CLSID_PellorDHCPNSP, nullptr, &IID_ISimpleNameServiceProvider_3, &out),
      0u);
  return static_cast<INSP *>(out);
}

void RescanNow() {
  Ip4NetIfChangeHandler();
}

std::vector<std::string> AskingInterfaces(const dhcptest::Responder &responder) {
  std::vector<std::string> out;
  for (const auto &r : responder.FirstSends()) {
    char text[INET_ADDRSTRLEN] = {};
    // The address field ciaddr fills bytes 12 to 15, already in the network order inet_ntop takes.
    // A shorter message yields an empty string, which keeps one entry per request.
    if (r.bytes.size() >= 16) {
      inet_ntop(AF_INET, r.bytes.data() + 12, text, sizeof text);
    }
    out.push_back(text);
  }
  return out;
}

} // namespace nsptest_dhcp
