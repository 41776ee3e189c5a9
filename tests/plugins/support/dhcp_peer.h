// DHCP peers for the DHCP client's tests, in a peer namespace of the
// network-namespace harness (netns.h), joined to the test's namespace by a
// veth pair: the client end "vdhc0" 192.0.2.2/24 here, the server end
// "vdhc1" 192.0.2.1/24 in the peer.
//
//   nettest::Peer peer;
//   ASSERT_TRUE(dhcptest::ConnectPeer(peer));
//   dhcptest::DhcpServer server;          // dnsmasq
//   ASSERT_TRUE(server.Start(peer, dir, "TREE", "CONTEXT"));
//   ... or ...
//   dhcptest::Responder responder;        // scripted
//   ASSERT_TRUE(responder.Start(peer, dir, dhcptest::Reply::kNormal));
//
// Start peers from the test's main thread before the test starts other
// threads (they are forked children of the peer namespace).
#pragma once

#include "netns.h"

#include <array>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace dhcptest {

inline constexpr char kServerAddress[] = "192.0.2.1";
inline constexpr char kClientAddress[] = "192.0.2.2";
inline constexpr char kClientLink[] = "vdhc0";
inline constexpr char kServerLink[] = "vdhc1";

// The option values both peers give: 85 two addresses, 86 and 87 texts.
inline constexpr uint8_t kOption85[8] = {198, 51, 100, 7, 198, 51, 100, 8};

// The veth pair between the test's namespace and the peer's, both ends up.
// False with a gtest failure on error.
bool ConnectPeer(const nettest::Peer &peer);

// The hardware address of `dev` in the calling thread's namespace.
std::array<uint8_t, 6> HardwareAddress(const std::string &dev);

// dnsmasq (package dnsmasq-base, installed by scripts/setup.sh) in the
// foreground in the peer's namespace as a DHCP server on the server end,
// giving options 85, 86 (`tree`) and 87 (`context`) to the clients that list
// them in option 55; DNS off; its log, pid and lease files below `dir`.
class DhcpServer {
public:
  DhcpServer() = default;
  ~DhcpServer(); // SIGTERM and wait
  DhcpServer(const DhcpServer &) = delete;
  DhcpServer &operator=(const DhcpServer &) = delete;

  // Starts it and waits until its DHCP service is up. A missing dnsmasq
  // fails the test with a message naming scripts/setup.sh.
  bool Start(const nettest::Peer &peer, const std::string &dir, const std::string &tree,
             const std::string &context);
  std::string Log() const;

private:
  pid_t pid_ = -1;
  std::string log_;
};

// What the scripted responder answers each request with.
enum class Reply {
  kNormal,        // a DHCPACK with every requested option it knows
  kHeaderOnly,    // the 236-byte header alone
  kBadCookie,     // the options behind a wrong magic cookie
  kOtherXid,      // another transaction id
  kBootRequest,   // bp_op 1
  kOtherChaddr,   // another hardware address
  kTruncatedLast, // the last option claims more bytes than remain
  kCookieOnly,    // the header and the cookie, nothing after
  kSilence,       // no answer at all
  kMissingOne,    // a normal answer without option 86
};

// The values of the responder's options: 85 kOption85, 86 "TOLVAR-TREE",
// 87 "O=Tolvar", any other code c four bytes c.
std::string ResponderOption(uint8_t code);

// A UDP socket on 0.0.0.0:67 in the peer's namespace: it appends every
// request it receives to a file below `dir` and answers as `reply` says,
// unicast from 192.0.2.1:67 to the request's ciaddr, port 68.
class Responder {
public:
  Responder() = default;
  ~Responder(); // SIGKILL and wait
  Responder(const Responder &) = delete;
  Responder &operator=(const Responder &) = delete;

  bool Start(const nettest::Peer &peer, const std::string &dir, Reply reply);

  struct Request {
    std::string bytes;
    int64_t clockNs = 0; // when the kernel received it (CLOCK_REALTIME)
    std::string from;    // source address and port
    uint16_t fromPort = 0;
    std::string to; // the destination address of its IP header
  };
  // Every request received so far, in order.
  std::vector<Request> Requests() const;
  // The same without a client's resends of a request it got no reply to in
  // time (a loaded machine): one entry per exchange.
  std::vector<Request> FirstSends() const;

private:
  pid_t pid_ = -1;
  std::string file_;
};

// The parameter request list (option 55) of a request, or empty.
std::string RequestedCodes(const std::string &request);

// The answer the responder builds for `request` (at least 240 bytes with a
// parameter request list), or an empty string for silence.
std::string BuildReply(const std::string &request, Reply reply);

} // namespace dhcptest
