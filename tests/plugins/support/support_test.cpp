// The plug-in test support itself: what a fresh child's outcome becomes in
// its parent, and the network-namespace harness with its address rules.
#include "fresh_child.h"
#include "netns.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// ---- fresh children -----------------------------------------------------------

struct ProbeCase {
  const char *test;
  int exitStatus;     // of the probe program running that one test
  const char *marker; // the line gtest prints for its outcome
};

// gtest finds this by overload and prints the test's name for a parameter, where it would
// otherwise dump the struct's bytes.
void PrintTo(const ProbeCase &c, std::ostream *os) {
  *os << c.test;
}

class probe_outcome : public ::testing::TestWithParam<ProbeCase> {};

// Runs the probe program as a separate process, filtered to one test, and judges it as ctest
// would, by exit status and outcome line. A skip exits with 0 just like a pass, so the status
// alone cannot tell them apart. FailsThenSkipsInChild expects 1: a failure outweighs a later skip.
TEST_P(probe_outcome, OutcomeInTheChildIsTheOutcomeInTheParent) {
  const ProbeCase &c = GetParam();
  nettest::RunResult run =
      nettest::Run({FRESH_CHILD_PROBE, std::string("--gtest_filter=probe.") + c.test});
  EXPECT_EQ(run.exitStatus, c.exitStatus) << run.output;
  // The marker and test name are matched together, e.g. "[       OK ] probe.Passes".
  EXPECT_NE(run.output.find(std::string(c.marker) + " probe." + c.test), std::string::npos)
      << run.output;
  if (std::strcmp(c.marker, "[       OK ]") != 0) {
    // Never a pass: ctest would read that line.
    EXPECT_EQ(run.output.find(std::string("[       OK ] probe.") + c.test), std::string::npos)
        << run.output;
  }
}

INSTANTIATE_TEST_SUITE_P(fresh_child, probe_outcome,
                         ::testing::Values(ProbeCase{"Passes", 0, "[       OK ]"},
                                           ProbeCase{"SkipsInChild", 0, "[  SKIPPED ]"},
                                           ProbeCase{"FailsInChild", 1, "[  FAILED  ]"},
                                           ProbeCase{"FailsThenSkipsInChild", 1, "[  FAILED  ]"},
                                           ProbeCase{"KilledInChild", 1, "[  FAILED  ]"}),
                         [](const ::testing::TestParamInfo<ProbeCase> &info) {
                           // Becomes the last part of the test's name, so the probe names must be
                           // unique and made of letters, digits or underscores.
                           return std::string(info.param.test);
                         });

TEST(fresh_child, SkipReasonOfTheChildIsPrinted) {
  nettest::RunResult run = nettest::Run({FRESH_CHILD_PROBE, "--gtest_filter=probe.SkipsInChild"});
  EXPECT_NE(run.output.find("refused in the probe"), std::string::npos) << run.output;
}

// ---- address rules -------------------------------------------------------------

TEST(netns, AddressRules) {
  struct Case {
    const char *address;
    bool groups;
    bool allowed;
  } cases[] = {
      {"192.0.2.0", false, true},
      {"192.0.2.255", false, true},
      {"198.51.100.7", false, true},
      {"192.0.2.2/24", false, true},
      {"198.51.100.9/32", false, true},
      {"192.0.2.2/23", false, false},
      {"192.0.2.2/0", false, false},
      {"192.0.2.2/", false, false},
      {"192.0.2.2/x", false, false},
      {"192.0.3.1", false, false},
      {"198.51.101.1", false, false},
      {"10.0.0.1", false, false},
      {"127.0.0.1", false, false},
      {"203.0.113.1", false, false},
      {"0.0.0.0", false, false},
      {"255.255.255.255", false, false},
      {"192.0.2", false, false},
      {"192.0.2.256", false, false},
      {"", false, false},
      {"233.252.0.1", false, false},
      {"233.252.0.1", true, true},
      {"239.255.255.253", true, false},
      {"224.0.0.1", true, false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(nettest::AddressAllowed(c.address, c.groups), c.allowed)
        << c.address << (c.groups ? " (groups)" : "");
  }
}

TEST(netns, NothingRunsOutsideANamespaceOfTheTest) {
  // This process never entered one: the machine's own network is refused
  // before anything starts.
  EXPECT_NONFATAL_FAILURE(nettest::Local().Ip({"link", "show"}), "only after EnterNetNamespace");
  EXPECT_NONFATAL_FAILURE(nettest::Local().SetLinkUp("lo", true), "only after EnterNetNamespace");
}

TEST(netns, AddressesOutsideTheRangesAreRefused) {
  nettest::InNetNamespace([] {
    nettest::Net net = nettest::Local();
    ASSERT_TRUE(net.AddVethPair("vc0", "vp0"));
    EXPECT_NONFATAL_FAILURE(net.AddAddress("vc0", "10.1.2.3/8"), "refused: 10.1.2.3/8");
    EXPECT_NONFATAL_FAILURE(net.AddAddress("vc0", "192.0.2.2/16"), "refused: 192.0.2.2/16");
    EXPECT_NONFATAL_FAILURE(net.Ip({"route", "add", "203.0.113.0/24", "dev", "vc0"}),
                            "refused: 203.0.113.0/24");
    EXPECT_NONFATAL_FAILURE(net.DelAddress("vc0", "172.16.0.1/24"), "refused: 172.16.0.1/24");
    // The refusal messages alone would not show that nothing was applied, so the kernel's own
    // address list is checked too.
    std::string shown;
    ASSERT_TRUE(net.Ip({"-4", "addr", "show"}, &shown));
    EXPECT_EQ(shown.find("10.1.2.3"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("192.0.2.2"), std::string::npos) << shown;
  });
}

// Asks for the interface flags in the network namespace of the calling process. False means down
// or absent, since the ioctl fails for an unknown name; tests below rely on that to show a link is
// not here. `name` must fit ifr_name's 16 bytes including its NUL.
bool LinkIsUp(const char *name) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq req{};
  std::strcpy(req.ifr_name, name);
  bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &req) == 0 && (req.ifr_flags & IFF_UP) != 0;
  close(fd);
  return up;
}

TEST(netns, LoopbackIsUpUnlessAskedDown) {
  nettest::InNetNamespace([] { EXPECT_TRUE(LinkIsUp("lo")); });
  nettest::NamespaceOptions down;
  down.loopbackUp = false;
  // A new network namespace starts with its loopback down, so the option leaves that state in
  // place.
  nettest::InNetNamespace([] { EXPECT_FALSE(LinkIsUp("lo")); }, down);
}

TEST(netns, LinksAndAddressesStayInTheChildsNamespace) {
  nettest::InNetNamespace([] {
    nettest::Net net = nettest::Local();
    ASSERT_TRUE(net.AddVethPair("vc0", "vp0"));
    ASSERT_TRUE(net.AddAddress("vc0", "192.0.2.2/24"));
    // The third argument is the address label, which `ip addr show` prints and the search for
    // "vc0:1" below finds.
    ASSERT_TRUE(net.AddAddress("vc0", "192.0.2.3/24", "vc0:1"));
    ASSERT_TRUE(net.SetLinkUp("vc0", true));
    std::string shown;
    ASSERT_TRUE(net.Ip({"-4", "addr", "show", "dev", "vc0"}, &shown));
    EXPECT_NE(shown.find("192.0.2.2/24"), std::string::npos) << shown;
    EXPECT_NE(shown.find("vc0:1"), std::string::npos) << shown;
    // Removes the second address of the subnet. Linux treats it as secondary, whereas deleting the
    // first, primary one can take its secondaries along.
    ASSERT_TRUE(net.DelAddress("vc0", "192.0.2.3/24"));
    ASSERT_TRUE(net.Ip({"-4", "addr", "show", "dev", "vc0"}, &shown));
    EXPECT_EQ(shown.find("192.0.2.3"), std::string::npos) << shown;
  });
  // The parent's namespace never saw them.
  EXPECT_FALSE(LinkIsUp("vc0"));
}

// The multicast route names the documentation groups and nothing wider, so a
// socket joined without an interface finds its group through the test's
// link only.
TEST(netns, MulticastRouteCoversTheDocumentationGroupsOnTheLink) {
  nettest::InNetNamespace([] {
    nettest::Net net = nettest::Local();
    ASSERT_TRUE(net.AddVethPair("vc0", "vp0"));
    ASSERT_TRUE(net.AddAddress("vc0", "192.0.2.2/24"));
    // Comes before the route, because the kernel refuses a route through a link that is down.
    ASSERT_TRUE(net.SetLinkUp("vc0", true));
    ASSERT_TRUE(net.AddMulticastRoute("vc0"));
    std::string shown;
    // `route get` reports the kernel's choice for one destination, so this tests the lookup and
    // not just the table entry.
    ASSERT_TRUE(net.Ip({"route", "get", "233.252.0.1"}, &shown));
    EXPECT_NE(shown.find("dev vc0"), std::string::npos) << shown;
    ASSERT_TRUE(net.Ip({"-4", "route", "show"}, &shown));
    EXPECT_NE(shown.find("233.252.0.0/24 dev vc0"), std::string::npos) << shown;
    // A route for all multicast would be listed with 224.0.0.0.
    EXPECT_EQ(shown.find("224.0.0.0"), std::string::npos) << shown;
  });
}

// A datagram across a veth pair whose far end lives in a peer, answered by a
// process inside the peer's namespace.
TEST(netns, PeerAnswersAcrossAVethPair) {
  nettest::InNetNamespace([] {
    nettest::Net net = nettest::Local();
    nettest::Peer peer;
    ASSERT_TRUE(peer.started());
    ASSERT_TRUE(net.AddVethPair("vc0", "vp0"));
    // The move comes before vp0 gets its address and is brought up, because a link loses its
    // addresses and goes down when it changes namespace.
    ASSERT_TRUE(peer.TakeLink("vp0"));
    ASSERT_TRUE(net.AddAddress("vc0", "192.0.2.1/24"));
    ASSERT_TRUE(net.SetLinkUp("vc0", true));
    ASSERT_TRUE(peer.net().AddAddress("vp0", "192.0.2.9/24"));
    ASSERT_TRUE(peer.net().SetLinkUp("vp0", true));
    EXPECT_FALSE(LinkIsUp("vp0")) << "vp0 moved out of the test's namespace";

    int ready[2];
    // Carries one byte from the echo process once its socket is bound; a datagram sent earlier
    // would find no receiver and be lost.
    ASSERT_EQ(pipe(ready), 0);
    // The return value becomes the exit status checked at the end: 2 for no bound socket, 3 for a
    // failed ready signal, 4 for no datagram, 5 for a wrong sender and 0 for success.
    pid_t echo = peer.Fork([&]() -> int {
      int fd = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_port = htons(7000);
      inet_pton(AF_INET, "192.0.2.9", &at.sin_addr);
      if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0) {
        return 2;
      }
      // Limits the wait to 20 seconds, so a lost datagram ends in status 4 instead of a hang.
      timeval limit{20, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      char one = 1;
      if (write(ready[1], &one, 1) != 1) {
        return 3;
      }
      char buffer[64];
      sockaddr_in from{};
      socklen_t fromLength = sizeof from;
      ssize_t n =
          recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from), &fromLength);
      if (n <= 0) {
        return 4;
      }
      sendto(fd, buffer, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr *>(&from),
             fromLength);
      // The sender's address shows that the datagram came from vc0's end of the pair.
      return from.sin_addr.s_addr == inet_addr("192.0.2.1") ? 0 : 5;
    });
    ASSERT_GT(echo, 0);
    // With this copy of the write end closed, an echo process that exits early makes the read
    // return 0 and the assertion fail, where an open copy would keep it blocked.
    close(ready[1]);
    char one = 0;
    ASSERT_EQ(read(ready[0], &one, 1), 1);
    close(ready[0]);

    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    timeval limit{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(7000);
    inet_pton(AF_INET, "192.0.2.9", &to.sin_addr);
    const char message[] = "across";
    // sizeof counts the NUL, so 7 bytes go out for "across" and the reply can be compared as a C
    // string.
    ASSERT_EQ(sendto(fd, message, sizeof message, 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
              static_cast<ssize_t>(sizeof message));
    char reply[64] = {};
    EXPECT_EQ(recv(fd, reply, sizeof reply, 0), static_cast<ssize_t>(sizeof message));
    EXPECT_STREQ(reply, message);
    close(fd);
    // Reaps the echo process and brings its own checks into this test's result.
    EXPECT_EQ(nettest::WaitChild(echo), 0);

    std::string shown;
    ASSERT_TRUE(peer.net().Ip({"-4", "addr", "show", "dev", "vp0"}, &shown));
    EXPECT_NE(shown.find("192.0.2.9/24"), std::string::npos) << shown;
  });
}

} // namespace
