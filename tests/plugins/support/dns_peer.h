// DNS peers for the name-service tests, in a peer namespace of the
// network-namespace harness (netns.h):
//
//   nettest::Peer peer;
//   ASSERT_TRUE(dnstest::ConnectPeer(peer));          // 192.0.2.2 here, 192.0.2.1 there
//   dnstest::DnsPeer dns;
//   ASSERT_TRUE(dns.Start(peer, dir, "198.51.100.20 known.test\n"));
//   ... lookups through a resolver fixture naming 192.0.2.1 ...
//   EXPECT_EQ(dns.Queries("known.test"), 1);
//
// DnsPeer runs the Debian program dnsmasq (package dnsmasq-base, installed by
// scripts/setup.sh) in the foreground inside the peer's namespace,
// listening on 192.0.2.1 only, answering the names of its hosts file for the
// domain ".test" (a name it does not hold: NXDOMAIN) and refusing every other
// name; its log, pid file and hosts file live in the test's directory, so
// several run at once under parallel ctest. SilentPeer is a UDP socket on
// 192.0.2.1:53 that counts queries and answers none.
//
// Start both from the test's main thread before it starts other threads
// (they are forked children of the peer namespace).
#pragma once

#include "netns.h"

#include <string>
#include <sys/types.h>
#include <vector>

namespace dnstest {

inline constexpr char kServerAddress[] = "192.0.2.1";
inline constexpr char kClientAddress[] = "192.0.2.2";

// A veth pair between the test's namespace (192.0.2.2/24) and the peer's
// (192.0.2.1/24), both ends up. False with a gtest failure on error.
bool ConnectPeer(const nettest::Peer &peer);

// The path of the dnsmasq program, or empty when it is not installed.
std::string DnsmasqProgram();

// Runs dnsmasq with `args` (its path first) as a child of `peer`, its
// standard streams on /dev/null, and waits until `log` holds `ready`. The
// child's pid, or -1 with a gtest failure naming `what` and showing the log
// when it ends or never gets ready.
pid_t RunDnsmasq(const nettest::Peer &peer, const std::vector<std::string> &args,
                 const std::string &log, const std::string &ready, const char *what);

// A whole file's bytes; empty when it cannot be read.
std::string ReadWholeFile(const std::string &path);

// Ends a child of a peer: `signal`, then SIGKILL if it lingers 5 s.
void StopChild(pid_t pid, int signal);

class DnsPeer {
public:
  DnsPeer() = default;
  ~DnsPeer(); // SIGTERM and wait
  DnsPeer(const DnsPeer &) = delete;
  DnsPeer &operator=(const DnsPeer &) = delete;

  // Starts dnsmasq in `peer` with `hosts` (hosts-file lines) as its names,
  // its files below `dir`, and waits until it has read them. A missing
  // dnsmasq fails the test with a message naming scripts/setup.sh.
  bool Start(const nettest::Peer &peer, const std::string &dir, const std::string &hosts);

  // The "query[A] <name>" lines of its log (names compared without regard
  // to case).
  int Queries(const std::string &name) const;
  std::string Log() const;

private:
  pid_t pid_ = -1;
  std::string log_;
};

class SilentPeer {
public:
  SilentPeer() = default;
  ~SilentPeer();
  SilentPeer(const SilentPeer &) = delete;
  SilentPeer &operator=(const SilentPeer &) = delete;

  // Binds UDP 192.0.2.1:53 in `peer` and returns once it listens.
  bool Start(const nettest::Peer &peer);
  // Queries received so far.
  int Queries();

private:
  pid_t pid_ = -1;
  int pipe_ = -1; // one byte per query
  int count_ = 0;
};

} // namespace dnstest
