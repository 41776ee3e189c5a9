// The setting of the provider's tests that need a prompt rescan: the program
// links portis' internal library and serves the transport broker and the
// UDP transport from it, while kstl and dhcp load from the plug-in list, so
// that the test can call "rescan now" (Ip4NetIfChangeHandler). The provider
// is reached only through its interface here.
#pragma once

#include "dhcp_peer.h"
#include "nsp_support.h"

#include <string>
#include <vector>

namespace nsptest_dhcp {

// The labelled second address of the client link.
inline constexpr char kSecondAddress[] = "192.0.2.3";

// A DHCP responder (answering everything) on the far end of the veth link,
// the client link with 192.0.2.2 and, when `second`, 192.0.2.3 labelled
// "vdhc0:1". Make it first thing in the namespace's child.
class BrokerScene {
public:
  explicit BrokerScene(bool second);
  ~BrokerScene();
  BrokerScene(const BrokerScene &) = delete;
  BrokerScene &operator=(const BrokerScene &) = delete;

  bool ok() const { return ok_; }
  const dhcptest::Responder &responder() const { return responder_; }

  // Removes or restores the second address, then rescans at once.
  bool SetSecondAddress(bool present);

private:
  nettest::Peer peer_;
  dhcptest::Responder responder_;
  std::string dir_;
  bool ok_ = false;
};

// Starts portis' module, serves its broker and UDP classes to liborvik,
// loads kstl and dhcp, seeds the provider as configured and returns a new
// provider; `*k` gets the test's IKstl.
INSP *StartProvider(IKstl **k);

// Runs a rescan now.
void RescanNow();

// The interface (dotted ciaddr) of each request the responder received,
// resends left out.
std::vector<std::string> AskingInterfaces(const dhcptest::Responder &responder);

} // namespace nsptest_dhcp
