// Network namespaces for plug-in tests: a private network for each test,
// with veth links, documentation addresses and peer processes.
//
// Use it inside a fresh child only (InNetNamespace below does both):
//
//   TEST(broker, Something) {
//     nettest::InNetNamespace([] {
//       nettest::Net net = nettest::Local();
//       ASSERT_TRUE(net.AddVethPair("vc0", "vp0"));
//       ASSERT_TRUE(net.AddAddress("vc0", "192.0.2.2/24"));
//       ASSERT_TRUE(net.SetLinkUp("vc0", true));
//       ... load the plug-ins, test ...
//     });
//   }
//
// Rules the harness keeps:
//   - the child unshares its network namespace before anything else (the
//     namespace belongs to the calling thread; threads started afterwards
//     inherit it); a refused unshare skips the test, it never passes;
//   - every address handed to it must lie in 192.0.2.0/24 or
//     198.51.100.0/24 (groups: 233.252.0.0/24), with a prefix of 24 or
//     longer; any other is refused before anything runs;
//   - commands run only in namespaces the harness made: never in the
//     machine's. Nothing is created under /run/netns; unnamed namespaces
//     and their links vanish with their last process, so a crashed test
//     leaves nothing behind;
//   - `ip` and the other programs start through posix_spawn.
//
// Each test has its own namespace in its own child, so tests run in
// parallel under `ctest -j` without seeing each other's interfaces.
#pragma once

#include "fresh_child.h"

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace nettest {

// True for a dotted IPv4 address, optionally with "/prefix" (24 to 32),
// inside 192.0.2.0/24 or 198.51.100.0/24; with `allowGroups` also inside
// 233.252.0.0/24.
bool AddressAllowed(const std::string &address, bool allowGroups = false);

struct NamespaceOptions {
  bool loopbackUp = true; // a fresh namespace has lo down
};

// Leaves the machine's network namespace for a new one and brings lo up
// unless asked not to. Call first thing in a forked test child, while it has
// one thread. False (with the reason in *why) when the kernel refuses.
bool EnterNetNamespace(const NamespaceOptions &options, std::string *why);

// Runs `body` in a fresh child inside a new network namespace; a refused
// namespace skips the test.
template <class Body>
void InNetNamespace(Body body, NamespaceOptions options = {}, unsigned watchdogSeconds = 60) {
  InFreshChild(
      [&] {
        std::string why;
        if (!EnterNetNamespace(options, &why)) {
          GTEST_SKIP() << "no network namespace: " << why;
        }
        body();
      },
      watchdogSeconds);
}

// The outcome of a program.
struct RunResult {
  int exitStatus = -1; // -1 when it could not start or ended by a signal
  std::string output;  // standard output and standard error together
  bool ok() const { return exitStatus == 0; }
};

// Starts `argv` (PATH searched, then the sbin folders) through posix_spawn
// and waits for it.
RunResult Run(const std::vector<std::string> &argv);

// Where commands run: the test's own namespace (Local) or a peer's.
// Every method refuses (with a gtest failure, returning false) an address
// outside the ranges above and a namespace the harness did not make.
class Net {
public:
  // `ip` with these arguments; any argument that is a dotted IPv4 address
  // must pass AddressAllowed (groups allowed). Output in *output when given.
  bool Ip(const std::vector<std::string> &args, std::string *output = nullptr) const;
  // Any program, run inside this namespace; its arguments are not checked.
  RunResult Run(const std::vector<std::string> &argv) const;

  bool AddVethPair(const std::string &name, const std::string &peerName) const;
  bool SetLinkUp(const std::string &dev, bool up) const;
  // Waits (up to 20 s) until `dev` carries traffic: carrier on and its
  // queue attached. A link only just set up, with both ends up, still drops
  // what is sent on it for a moment while the send succeeds; a unicast
  // survives that through ARP's retries, a broadcast or a group datagram is
  // lost. A gtest failure and false when it does not come up.
  bool WaitLinkReady(const std::string &dev) const;
  // `cidr` such as "192.0.2.2/24"; a label such as "vc0:1" makes the address
  // its own interface for SIOCGIFCONF.
  bool AddAddress(const std::string &dev, const std::string &cidr,
                  const std::string &label = std::string()) const;
  bool DelAddress(const std::string &dev, const std::string &cidr) const;
  // Routes the documentation multicast range 233.252.0.0/24 (the only
  // groups the harness allows) through `dev`. A socket that joins a group
  // without naming an interface (bound to 0.0.0.0) needs it: without a route
  // to the group the join fails with ENODEV. lo carries no multicast.
  bool AddMulticastRoute(const std::string &dev) const;

private:
  friend Net Local();
  friend class Peer;
  explicit Net(pid_t peer) : peer_(peer) {}
  bool Allowed() const;
  RunResult RunHere(const std::vector<std::string> &argv) const; // after Allowed
  pid_t peer_;                                                   // 0 for the test's own namespace
};

// The test's own namespace (entered with EnterNetNamespace).
Net Local();

// A peer: a small process in a network namespace of its own (lo up) that
// lives until the Peer is destroyed (it is killed then) and dies with the
// thread that started it (PR_SET_PDEATHSIG), so start peers from the test's
// main thread.
class Peer {
public:
  Peer();
  ~Peer();
  Peer(const Peer &) = delete;
  Peer &operator=(const Peer &) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Commands inside the peer (`nsenter -t <pid> -n ...`).
  Net net() const { return Net(pid_); }
  // Moves `dev` from the test's namespace into the peer.
  bool TakeLink(const std::string &dev) const;
  // Runs `fn` in a forked child that has joined the peer's namespace (setns)
  // and returns that child's pid; its exit status is fn's result (see
  // WaitChild). The child inherits the caller's memory: start it before the
  // test starts threads, or let `fn` use only plain system calls.
  pid_t Fork(const std::function<int()> &fn) const;

private:
  pid_t pid_ = -1;
  int netnsFd_ = -1; // the peer's namespace, for Fork
};

// Waits for a child of Peer::Fork: its exit status, or -1 for a signal.
int WaitChild(pid_t pid);

} // namespace nettest
