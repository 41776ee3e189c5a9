// The UDP transport: sockets through the component manager as callers get
// them (kstl and portis loaded by liborvik in a fresh child), datagrams on
// loopback and across veth pairs of the network-namespace harness, and a few
// white-box cases on the internal library (reference counts, the send seam).
//
// --udp-rounds=N (default 50) sets the rounds of the close-while-flowing
// test.
#include "netns.h"
#include "test_helpers.h"
#include "udp_helpers.h"
#include "wait_until.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace {

using namespace std::chrono_literals;
using plugintest::WaitUntil;
using udptest::Datagram;
using udptest::Inbox;
using udptest::Packet;
using udptest::UdpAddress;

constexpr KSSTATUS kBadArgument = 0xC7ED0004;   // code 4, facility 2029
constexpr KSSTATUS kSystemRefused = 0xC7ED0001; // code 1
constexpr KSSTATUS kPending = KS_TRANSPORT_PENDING;

UINT32 UdpRounds() {
  const std::string prefix = "--udp-rounds=";
  for (const std::string &arg : ::testing::internal::GetArgvs()) {
    if (arg.compare(0, prefix.size(), prefix) == 0) {
      return static_cast<UINT32>(std::strtoul(arg.c_str() + prefix.size(), nullptr, 10));
    }
  }
  return 50;
}

// One instance of the transport and the calls the tests make through it.
class Udp {
public:
  explicit Udp(I_CONNECTIONLESS_TP *tp) : tp_(tp) {}
  I_CONNECTIONLESS_TP *tp() const { return tp_; }
  const I_CONNECTIONLESS_TPVtbl *v() const { return tp_->lpVtbl; }

  KSSTATUS Open(Inbox *inbox, PLSockaddr *local, UINT32 flags, HANDLE *out) {
    return v()->OpenSocket(tp_, inbox, Inbox::OnDatagram, local, flags, out);
  }
  // A socket bound to `dotted`:`port`; fails the test when refused.
  HANDLE OpenAt(Inbox *inbox, const char *dotted, uint16_t port = 0, UINT32 flags = 0) {
    PLSockaddr local = UdpAddress(dotted, port);
    HANDLE h = nullptr;
    EXPECT_EQ(Open(inbox, &local, flags, &h), 0u) << dotted << ":" << port;
    return h;
  }
  KSSTATUS Send(HANDLE h, PLSockaddr *to, Packet &pkt) {
    KSSTATUS st = v()->Send(tp_, h, to, pkt.get());
    pkt.Returned();
    return st;
  }
  // Sends `data` to `dotted`:`port`; true when it went out and completed.
  bool SendText(HANDLE h, const char *dotted, uint16_t port, const std::string &data) {
    PLSockaddr to = UdpAddress(dotted, port);
    Packet pkt({data}, static_cast<UINT32>(data.size()));
    return Send(h, &to, pkt) == kPending && pkt.completions() == 1 && pkt.status() == 0;
  }
  KSSTATUS Close(HANDLE h, Packet &pkt) {
    KSSTATUS st = v()->CloseSocket(tp_, h, pkt.get());
    pkt.Returned();
    return st;
  }
  // Closes and waits for the close packet.
  void CloseAndWait(HANDLE h) {
    Packet pkt;
    ASSERT_EQ(Close(h, pkt), kPending);
    ASSERT_TRUE(pkt.WaitCompleted());
    EXPECT_EQ(pkt.status(), 0u);
  }
  PLSockaddr Local(HANDLE h) {
    PLSockaddr address{};
    UINT32 length = sizeof address;
    EXPECT_EQ(v()->GetLocalAddress(tp_, h, &address, &length), 0u);
    return address;
  }
  uint16_t LocalPort(HANDLE h) { return udptest::PortOf(Local(h)); }
  UINT32 Release() { return v()->Release(tp_); }

private:
  I_CONNECTIONLESS_TP *tp_;
};

// A new instance from the plug-in as the component manager loads it. The
// first call chooses kstl and portis as the process's plug-ins.
Udp PluginUdp() {
  if (!plugintest::PluginsChosen()) {
    plugintest::UsePlugins({KSTL_SO_PATH, PORTIS_SO_PATH});
  }
  void *out = nullptr;
  EXPECT_EQ(OrvikCreateInstance(&CLSID_UDPMapper, nullptr, &IID_IConnectionLessTransport_1, &out),
            0u);
  return Udp(static_cast<I_CONNECTIONLESS_TP *>(out));
}

// A new instance of the internal library's copy (white-box cases).
Udp InternalUdp() {
  portistest::StartPortis();
  void *out = nullptr;
  ORVIK_IClassFactory *cf = portistest::Factory(&iUdpClassFactory);
  EXPECT_EQ(cf->lpVtbl->CreateInstance(cf, nullptr, &IID_IConnectionLessTransport_1, &out), 0u);
  return Udp(static_cast<I_CONNECTIONLESS_TP *>(out));
}

std::string Digits(size_t n) {
  std::string text(n, '0');
  for (size_t i = 0; i < n; ++i) {
    text[i] = static_cast<char>('0' + i % 10);
  }
  return text;
}

// ---- loopback exchange -----------------------------------------------------------

TEST(udp, LoopbackExchangeGathersFragmentsAndCutsLongDatagrams) {
  nettest::InNetNamespace([] {
    Udp udp = PluginUdp();
    Inbox inboxA, inboxB;
    HANDLE a = udp.OpenAt(&inboxA, "127.0.0.1");
    HANDLE b = udp.OpenAt(&inboxB, "127.0.0.1");
    const uint16_t portA = udp.LocalPort(a);
    const uint16_t portB = udp.LocalPort(b);
    ASSERT_NE(portA, 0);
    ASSERT_NE(portB, 0);

    struct Case {
      const char *name;
      std::vector<std::string> parts;
      UINT32 bytesToTransfer;
      std::string expected; // what the callback receives
    };
    const std::string long1 = Digits(1000), long2 = std::string(1000, 'x');
    std::vector<std::string> eleven;
    std::string elevenJoined;
    for (int i = 0; i < 11; ++i) {
      eleven.push_back(std::string(1, static_cast<char>('a' + i)));
      elevenJoined += eleven.back();
    }
    const Case cases[] = {
        {"one fragment", {"hello"}, 5, "hello"},
        {"fragments in order, cut at bytesToTransfer", {"abc", "def", "ghi"}, 7, "abcdefg"},
        {"more bytes asked than the fragments hold", {"ab", "cd"}, 100, "abcd"},
        {"eleven fragments (vectors from memory)", eleven, 11, elevenJoined},
        {"2000 bytes reach the callback as the first 1500",
         {long1, long2},
         2000,
         (long1 + long2).substr(0, 1500)},
        {"bytesToTransfer 0 sends an empty datagram", {"ignored"}, 0, ""},
    };
    size_t received = 0;
    for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      PLSockaddr to = UdpAddress("127.0.0.1", portB);
      Packet pkt(c.parts, c.bytesToTransfer);
      ASSERT_EQ(udp.Send(a, &to, pkt), kPending);
      EXPECT_EQ(pkt.completions(), 1);
      EXPECT_TRUE(pkt.completedBeforeReturn());
      EXPECT_EQ(pkt.status(), 0u);
      const UINT32 sent = c.bytesToTransfer < 2000 ? static_cast<UINT32>(c.expected.size()) : 2000;
      EXPECT_EQ(pkt.bytes(), sent);
      ASSERT_TRUE(inboxB.WaitFor(++received));
      Datagram d = inboxB.All().back();
      EXPECT_EQ(d.data, c.expected);
      EXPECT_EQ(d.from, "127.0.0.1");
      EXPECT_EQ(d.port, portA);
      EXPECT_EQ(d.flags, 0u);
    }
    // A datagram after the long one still fits: the buffer stays usable.
    EXPECT_TRUE(udp.SendText(b, "127.0.0.1", portA, "back"));
    ASSERT_TRUE(inboxA.WaitFor(1));
    EXPECT_EQ(inboxA.All()[0].data, "back");
    EXPECT_EQ(inboxA.All()[0].port, portB);

    udp.CloseAndWait(a);
    udp.CloseAndWait(b);
    EXPECT_EQ(udp.Release(), 0u);
  });
}

// ---- connected sockets ---------------------------------------------------------

TEST(udp, ConnectedSocketHearsOnlyItsPeerAndSendsThere) {
  nettest::InNetNamespace([] {
    Udp udp = PluginUdp();
    Inbox peerInbox, inbox, otherInbox;
    HANDLE peer = udp.OpenAt(&peerInbox, "127.0.0.1");
    const uint16_t peerPort = udp.LocalPort(peer);
    HANDLE socket = udp.OpenAt(&inbox, "127.0.0.1");
    const uint16_t port = udp.LocalPort(socket);
    HANDLE other = udp.OpenAt(&otherInbox, "127.0.0.1"); // same address, other port
    // Another address with the peer's port number.
    HANDLE elsewhere = udp.OpenAt(&otherInbox, "127.0.0.2", peerPort);

    PLSockaddr remote = UdpAddress("127.0.0.1", peerPort);
    ASSERT_EQ(udp.v()->Connect(udp.tp(), socket, &remote), 0u);
    EXPECT_TRUE(udp.SendText(other, "127.0.0.1", port, "from other port"));
    EXPECT_TRUE(udp.SendText(elsewhere, "127.0.0.1", port, "from other address"));
    EXPECT_TRUE(udp.SendText(peer, "127.0.0.1", port, "from peer"));
    ASSERT_TRUE(inbox.WaitFor(1));
    std::this_thread::sleep_for(50ms);
    std::vector<Datagram> got = inbox.All();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, "from peer");
    EXPECT_EQ(got[0].port, peerPort);

    // The destination argument is ignored: it goes to the peer.
    PLSockaddr elsewhereAddress = UdpAddress("127.0.0.2", peerPort);
    Packet viaNull({"to nobody"}, 9);
    EXPECT_EQ(udp.Send(socket, nullptr, viaNull), kPending);
    Packet viaOther({"to elsewhere"}, 12);
    EXPECT_EQ(udp.Send(socket, &elsewhereAddress, viaOther), kPending);
    ASSERT_TRUE(peerInbox.WaitFor(2));
    EXPECT_EQ(peerInbox.All()[0].data, "to nobody");
    EXPECT_EQ(peerInbox.All()[1].data, "to elsewhere");
    EXPECT_EQ(peerInbox.All()[1].port, port);

    // After Disconnect every sender is heard again, and NULL is refused.
    ASSERT_EQ(udp.v()->Disconnect(udp.tp(), socket), 0u);
    EXPECT_TRUE(udp.SendText(other, "127.0.0.1", port, "heard again"));
    ASSERT_TRUE(inbox.WaitFor(2));
    EXPECT_EQ(inbox.All()[1].data, "heard again");
    EXPECT_EQ(inbox.All()[1].port, udp.LocalPort(other));
    Packet refused({"x"}, 1);
    EXPECT_EQ(udp.Send(socket, nullptr, refused), kBadArgument);
    EXPECT_EQ(refused.completions(), 0);

    for (HANDLE h : {peer, socket, other, elsewhere}) {
      udp.CloseAndWait(h);
    }
    udp.Release();
  });
}

// The callback of a connected socket gets the socket's own record of the
// peer; an unconnected one gets the record of the last sender.
TEST(udp, CallbackAddressRecords) {
  nettest::InNetNamespace([] {
    Udp udp = PluginUdp();
    Inbox inbox, senderInbox;
    HANDLE socket = udp.OpenAt(&inbox, "127.0.0.1");
    HANDLE sender = udp.OpenAt(&senderInbox, "127.0.0.1");
    const uint16_t port = udp.LocalPort(socket);
    EXPECT_TRUE(udp.SendText(sender, "127.0.0.1", port, "unconnected"));
    ASSERT_TRUE(inbox.WaitFor(1));
    PLSockaddr remote = UdpAddress("127.0.0.1", udp.LocalPort(sender));
    ASSERT_EQ(udp.v()->Connect(udp.tp(), socket, &remote), 0u);
    EXPECT_TRUE(udp.SendText(sender, "127.0.0.1", port, "connected"));
    ASSERT_TRUE(inbox.WaitFor(2));
    std::vector<Datagram> got = inbox.All();
    EXPECT_NE(got[0].fromRecord, got[1].fromRecord) << "fromAddr, then remoteAddr";
    for (const Datagram &d : got) {
      EXPECT_EQ(d.port, udp.LocalPort(sender));
    }
    udp.CloseAndWait(socket);
    udp.CloseAndWait(sender);
    udp.Release();
  });
}

// Address records that are not IPv4 UDP are refused wherever one is taken,
// and nothing is sent.
TEST(udp, MalformedAddressRecordsAreRefused) {
  nettest::InNetNamespace([] {
    Udp udp = PluginUdp();
    Inbox inbox, sinkInbox;
    HANDLE sink = udp.OpenAt(&sinkInbox, "127.0.0.1");
    HANDLE socket = udp.OpenAt(&inbox, "127.0.0.1");
    const uint16_t sinkPort = udp.LocalPort(sink);

    struct Case {
      const char *name;
      void (*spoil)(PLSockaddr *);
    } cases[] = {
        {"TCP kind",
         [](PLSockaddr *a) {
           a->Sock = PLSktType{2, 1, 6};
         }},
        {"protocol 6", [](PLSockaddr *a) { a->Sock.Protocol = 6; }},
        {"family 6", [](PLSockaddr *a) { a->Sock.Family = 6; }},
        {"SockaddrLen 28", [](PLSockaddr *a) { a->SockaddrLen = 28; }},
        {"SockaddrLen 0", [](PLSockaddr *a) { a->SockaddrLen = 0; }},
        {"Af 10", [](PLSockaddr *a) { a->Sockaddr.Af = 10; }},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      PLSockaddr address = UdpAddress("127.0.0.1", sinkPort);
      c.spoil(&address);
      Packet pkt({"never"}, 5);
      EXPECT_EQ(udp.Send(socket, &address, pkt), kBadArgument);
      EXPECT_EQ(pkt.completions(), 0);
      EXPECT_EQ(udp.v()->Connect(udp.tp(), socket, &address), kBadArgument);
      HANDLE h = reinterpret_cast<HANDLE>(1);
      EXPECT_EQ(udp.Open(&inbox, &address, 0, &h), kBadArgument);
      EXPECT_EQ(h, reinterpret_cast<HANDLE>(1));
      PLSockaddr *group = &address;
      Join_ip_multicast_group join{group, 0};
      EXPECT_EQ(udp.v()->Control(udp.tp(), socket, CTL_JOIN_IP_MULTICAST_GROUP_CONTROL_CODE, &join,
                                 sizeof join, nullptr, nullptr),
                kBadArgument);
    }
    // A good record after all of them: only it arrives.
    EXPECT_TRUE(udp.SendText(socket, "127.0.0.1", sinkPort, "good"));
    ASSERT_TRUE(sinkInbox.WaitFor(1));
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(sinkInbox.Count(), 1u);
    EXPECT_EQ(sinkInbox.All()[0].data, "good");

    // Packets without a completion entry or fragment list.
    PLSockaddr to = UdpAddress("127.0.0.1", sinkPort);
    Packet noComp({"x"}, 1);
    noComp.get()->compList.Flink = nullptr;
    EXPECT_EQ(udp.Send(socket, &to, noComp), kBadArgument);
    Packet noFrags({"x"}, 1);
    noFrags.get()->fragList.Flink = nullptr;
    EXPECT_EQ(udp.Send(socket, &to, noFrags), kBadArgument);
    EXPECT_EQ(udp.v()->Send(udp.tp(), socket, &to, nullptr), kBadArgument);
    EXPECT_EQ(udp.v()->CloseSocket(udp.tp(), socket, noComp.get()), kBadArgument);
    HANDLE out = nullptr;
    EXPECT_EQ(udp.v()->OpenSocket(udp.tp(), &inbox, nullptr, nullptr, 0, &out), kBadArgument);
    EXPECT_EQ(udp.v()->OpenSocket(udp.tp(), &inbox, Inbox::OnDatagram, nullptr, 0, nullptr),
              kBadArgument);

    udp.CloseAndWait(sink);
    udp.CloseAndWait(socket);
    udp.Release();
  });
}

// ---- open and close --------------------------------------------------------------

TEST(udp, BindingAndClosing) {
  nettest::InNetNamespace([] {
    Udp udp = PluginUdp();
    Inbox inbox;
    HANDLE first = udp.OpenAt(&inbox, "127.0.0.1");
    const uint16_t port = udp.LocalPort(first);
    PLSockaddr same = UdpAddress("127.0.0.1", port);
    HANDLE h = nullptr;
    EXPECT_EQ(udp.Open(&inbox, &same, 0, &h), 0xC7EE0018u) << "address in use";
    // The whole HANDLE is written: the pool handle, zero-extended.
    HANDLE unbound;
    std::memset(&unbound, 0xAB, sizeof unbound);
    ASSERT_EQ(udp.Open(&inbox, nullptr, 0, &unbound), 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(unbound) >> 32, 0u);
    EXPECT_NE(unbound, nullptr);

    // Open flag 1 (SO_REUSEADDR) on both lets two sockets share a port.
    HANDLE reuseA = udp.OpenAt(&inbox, "127.0.0.1", 0, 1);
    PLSockaddr shared = UdpAddress("127.0.0.1", udp.LocalPort(reuseA));
    HANDLE reuseB = nullptr;
    EXPECT_EQ(udp.Open(&inbox, &shared, 1, &reuseB), 0u);

    // Closed: the second close and every other operation refuse it.
    Packet closePkt;
    ASSERT_EQ(udp.Close(first, closePkt), kPending);
    EXPECT_EQ(closePkt.completions(), 1) << "the monitor's reference went inside the close";
    EXPECT_EQ(closePkt.status(), 0u);
    Packet again;
    EXPECT_EQ(udp.Close(first, again), kBadArgument);
    EXPECT_EQ(again.completions(), 0);
    PLSockaddr to = UdpAddress("127.0.0.1", port);
    Packet send({"x"}, 1);
    EXPECT_EQ(udp.Send(first, &to, send), kBadArgument);
    EXPECT_EQ(udp.v()->Connect(udp.tp(), first, &to), kBadArgument);
    EXPECT_EQ(udp.v()->Disconnect(udp.tp(), first), kBadArgument);
    PLSockaddr local{};
    UINT32 length = sizeof local;
    EXPECT_EQ(udp.v()->GetLocalAddress(udp.tp(), first, &local, &length), kBadArgument);
    // The port is free again.
    HANDLE rebound = nullptr;
    EXPECT_EQ(udp.Open(&inbox, &same, 0, &rebound), 0u);

    for (HANDLE x : {unbound, reuseA, reuseB, rebound}) {
      udp.CloseAndWait(x);
    }
    udp.Release();
  });
}

// White-box: the close packet waits for the record's last reference, and
// the descriptor (with its port) lives until then.
TEST(udp, ClosePacketCompletesWithTheLastReference) {
  nettest::InNetNamespace([] {
    Udp udp = InternalUdp();
    Inbox inbox;
    HANDLE h = udp.OpenAt(&inbox, "127.0.0.1");
    const uint16_t port = udp.LocalPort(h);
    PVOID held = nullptr;
    ASSERT_EQ(pUdpSocketPool->lpVtbl->ReferenceObjectByHandle(pUdpSocketPool, h,
                                                              KSO_OBJECT_NO_ACCESS, &held),
              0u);
    Packet pkt;
    ASSERT_EQ(udp.Close(h, pkt), kPending);
    EXPECT_EQ(pkt.completions(), 0);
    EXPECT_EQ(static_cast<UdpSocket *>(held)->hIoEventMonitor, nullptr) << "not watched any more";
    EXPECT_EQ(udptest::PlainSocket("127.0.0.1", port), -1) << "the port is still bound";
    pUdpSocketPool->lpVtbl->DereferenceObject(pUdpSocketPool, held, KSO_OBJECT_NO_ACCESS);
    EXPECT_EQ(pkt.completions(), 1);
    EXPECT_EQ(pkt.status(), 0u);
    const int fd = udptest::PlainSocket("127.0.0.1", port);
    EXPECT_GE(fd, 0);
    close(fd);
    udp.Release();
  });
}

// White-box: a close that lands between Send letting go of the lock and its
// system call. The datagram still leaves from the closed socket's own
// descriptor, not from whatever socket took over its number.
TEST(udp, SendRacingCloseNeverUsesAReusedDescriptor) {
  nettest::InNetNamespace([] {
    static Udp *udp = nullptr;
    static HANDLE closing = nullptr;
    static int newcomer = -1;
    static std::atomic<int> completions{0};
    Udp transport = InternalUdp();
    udp = &transport;
    Inbox inbox;
    const int receiver = udptest::PlainSocket("127.0.0.1", 0);
    ASSERT_GE(receiver, 0);
    closing = udp->OpenAt(&inbox, "127.0.0.1");
    const uint16_t closingPort = udp->LocalPort(closing);

    g_PortisUdpSendSeam = [](HANDLE) {
      g_PortisUdpSendSeam = nullptr;
      static Packet closePkt;
      EXPECT_EQ(udp->Close(closing, closePkt), kPending);
      completions = closePkt.completions();
      // Takes the lowest free descriptor number: the closed socket's, were
      // it closed already.
      newcomer = udptest::PlainSocket("127.0.0.1", 0);
    };
    PLSockaddr to = UdpAddress("127.0.0.1", udptest::BoundPort(receiver));
    Packet pkt({"who sent me"}, 11);
    EXPECT_EQ(udp->Send(closing, &to, pkt), kPending);
    EXPECT_EQ(completions.load(), 0) << "the send still held the socket";
    std::string data;
    uint16_t from = 0;
    ASSERT_TRUE(udptest::PlainReceive(receiver, &data, &from));
    EXPECT_EQ(data, "who sent me");
    EXPECT_EQ(from, closingPort);
    ASSERT_GE(newcomer, 0);
    EXPECT_NE(udptest::BoundPort(newcomer), from);
    close(newcomer);
    close(receiver);
    udp->Release();
  });
}

// ---- control and local address -------------------------------------------------------

TEST(udp, ControlCodes) {
  nettest::InNetNamespace([] {
    Udp udp = PluginUdp();
    Inbox inbox;
    HANDLE h = udp.OpenAt(&inbox, "127.0.0.1");
    struct Case {
      const char *name;
      UINT32 code;
      bool outputRecord;
      bool lengthPointer;
      UINT32 length;
      KSSTATUS status;
      UINT32 lengthAfter;
      BOOLEAN answer; // UseUnboundSocketsToRecv, when the status is 0
    } cases[] = {
        {"info, length 1 with a record", 3, true, true, 1, 0, 1, TRUE},
        {"info, length 2", 3, true, true, 2, 0xC7ED0007, 1, 0},
        {"info, length 0", 3, true, true, 0, 0xC7ED0007, 1, 0},
        {"info without a record", 3, false, true, 1, 0xC7ED0007, 1, 0},
        {"info without a length pointer", 3, true, false, 0, kBadArgument, 0, 0},
        {"code 9", 9, true, true, 1, kBadArgument, 1, 0},
        {"code 0", 0, true, true, 1, kBadArgument, 1, 0},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      Get_ip_multicast_info info{0x55};
      UINT32 length = c.length;
      KSSTATUS st =
          udp.v()->Control(udp.tp(), h, c.code, nullptr, 0, c.outputRecord ? &info : nullptr,
                           c.lengthPointer ? &length : nullptr);
      EXPECT_EQ(st, c.status);
      if (c.lengthPointer) {
        EXPECT_EQ(length, c.lengthAfter);
      }
      EXPECT_EQ(info.UseUnboundSocketsToRecv, st == 0 ? c.answer : 0x55);
    }
    // Join and leave refuse short or missing input and closed sockets.
    PLSockaddr group = UdpAddress("233.252.0.1", 0);
    Join_ip_multicast_group join{&group, 0};
    Leave_ip_multicast_group leave{&group};
    EXPECT_EQ(udp.v()->Control(udp.tp(), h, 1, &join, 15, nullptr, nullptr), kBadArgument);
    EXPECT_EQ(udp.v()->Control(udp.tp(), h, 1, nullptr, 16, nullptr, nullptr), kBadArgument);
    EXPECT_EQ(udp.v()->Control(udp.tp(), h, 2, &leave, 7, nullptr, nullptr), kBadArgument);
    udp.CloseAndWait(h);
    EXPECT_EQ(udp.v()->Control(udp.tp(), h, 1, &join, sizeof join, nullptr, nullptr), kBadArgument);
    EXPECT_EQ(udp.v()->Control(udp.tp(), h, 2, &leave, sizeof leave, nullptr, nullptr),
              kBadArgument);
    udp.Release();
  });
}

TEST(udp, GetLocalAddressLengths) {
  nettest::InNetNamespace([] {
    Udp udp = PluginUdp();
    Inbox inbox;
    HANDLE h = udp.OpenAt(&inbox, "127.0.0.1");
    struct Case {
      const char *name;
      bool address;
      UINT32 length;
      KSSTATUS status;
      UINT32 lengthAfter;
    } cases[] = {
        {"length 0", true, 0, 0xC7ED0007, 36}, {"no address", false, 52, 0xC7ED0007, 36},
        {"length 1", true, 1, 0xC7EE0007, 36}, {"length 35", true, 35, 0xC7EE0007, 36},
        {"length 36", true, 36, 0, 36},        {"length 52", true, 52, 0, 52},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      PLSockaddr out;
      std::memset(&out, 0xAB, sizeof out);
      UINT32 length = c.length;
      EXPECT_EQ(udp.v()->GetLocalAddress(udp.tp(), h, c.address ? &out : nullptr, &length),
                c.status);
      EXPECT_EQ(length, c.lengthAfter);
      if (c.status == 0) {
        EXPECT_EQ(out.Sock.Family, 2);
        EXPECT_EQ(out.Sock.Type, 2);
        EXPECT_EQ(out.Sock.Protocol, 17);
        EXPECT_EQ(out.SockaddrMax, 16);
        EXPECT_EQ(out.SockaddrLen, 16);
        EXPECT_EQ(out.Sockaddr.Af, 2);
        EXPECT_EQ(udptest::DottedOf(out), "127.0.0.1");
        EXPECT_NE(udptest::PortOf(out), 0);
        const auto *bytes = reinterpret_cast<const UINT8 *>(&out);
        for (size_t i = 36; i < sizeof out; ++i) {
          EXPECT_EQ(bytes[i], 0xAB) << "byte " << i << " is past the 36 copied";
        }
      }
    }
    EXPECT_EQ(udp.v()->GetLocalAddress(udp.tp(), h, nullptr, nullptr), kBadArgument);
    PLSockaddr out{};
    UINT32 length = sizeof out;
    EXPECT_EQ(
        udp.v()->GetLocalAddress(udp.tp(), reinterpret_cast<HANDLE>(0x7F7F7F7F), &out, &length),
        kBadArgument);

    // Bound to the wildcard: the system's port, address 0.0.0.0.
    HANDLE any = nullptr;
    ASSERT_EQ(udp.Open(&inbox, nullptr, 0, &any), 0u);
    PLSockaddr anyAddress = udp.Local(any);
    EXPECT_EQ(udptest::DottedOf(anyAddress), "0.0.0.0");
    EXPECT_NE(udptest::PortOf(anyAddress), 0);
    udp.CloseAndWait(any);
    udp.CloseAndWait(h);
    udp.Release();
  });
}

// ---- across the harness' veth pairs -------------------------------------------------

// vc0 192.0.2.2/24 here, vp0 192.0.2.1/24 in the peer, both up.
void PeerLink(nettest::Peer &peer) {
  nettest::Net net = nettest::Local();
  ASSERT_TRUE(peer.started());
  ASSERT_TRUE(net.AddVethPair("vc0", "vp0"));
  ASSERT_TRUE(peer.TakeLink("vp0"));
  ASSERT_TRUE(net.AddAddress("vc0", "192.0.2.2/24"));
  ASSERT_TRUE(net.SetLinkUp("vc0", true));
  ASSERT_TRUE(peer.net().AddAddress("vp0", "192.0.2.1/24"));
  ASSERT_TRUE(peer.net().SetLinkUp("vp0", true));
  ASSERT_TRUE(net.WaitLinkReady("vc0"));
  ASSERT_TRUE(peer.net().WaitLinkReady("vp0"));
}

TEST(udp, BroadcastFromTheInterfaceAddressReachesThePeer) {
  nettest::InNetNamespace([] {
    nettest::Peer peer;
    PeerLink(peer);
    // The peer's listener, in its namespace; plain system calls only. It
    // writes what it received, then "from 192.0.2.2", to the pipe.
    int ready[2], result[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(result), 0);
    pid_t listener = peer.Fork([&]() -> int {
      int fd = udptest::PlainSocket("0.0.0.0", 6767);
      char one = fd >= 0 ? 'y' : 'n';
      if (write(ready[1], &one, 1) != 1 || fd < 0) {
        return 2;
      }
      sockaddr_in from{};
      socklen_t length = sizeof from;
      char buffer[64];
      timeval limit{20, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      ssize_t n =
          recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from), &length);
      if (n <= 0) {
        return 3;
      }
      std::string report(buffer, static_cast<size_t>(n));
      report += from.sin_addr.s_addr == inet_addr("192.0.2.2") ? "|192.0.2.2" : "|other";
      return write(result[1], report.data(), report.size()) > 0 ? 0 : 4;
    });
    // Only the listener writes: a datagram that never comes ends the read
    // below with nothing instead of holding it until the watchdog.
    close(ready[1]);
    close(result[1]);
    char one = 0;
    ASSERT_EQ(read(ready[0], &one, 1), 1);
    ASSERT_EQ(one, 'y');

    Udp udp = PluginUdp();
    Inbox inbox;
    // From the wildcard there is no route to 255.255.255.255: code 1, and
    // the packet is not completed.
    HANDLE unbound = nullptr;
    ASSERT_EQ(udp.Open(&inbox, nullptr, 0, &unbound), 0u);
    PLSockaddr everyone = UdpAddress("255.255.255.255", 6767);
    Packet refused({"lost"}, 4);
    EXPECT_EQ(udp.Send(unbound, &everyone, refused), kSystemRefused);
    EXPECT_EQ(refused.completions(), 0);

    HANDLE h = udp.OpenAt(&inbox, "192.0.2.2");
    Packet pkt({"hello everyone"}, 14);
    EXPECT_EQ(udp.Send(h, &everyone, pkt), kPending);
    EXPECT_EQ(pkt.status(), 0u);
    char buffer[64] = {};
    ssize_t n = read(result[0], buffer, sizeof buffer - 1);
    EXPECT_EQ(nettest::WaitChild(listener), 0);
    EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0), "hello everyone|192.0.2.2");
    udp.CloseAndWait(h);
    udp.CloseAndWait(unbound);
    udp.Release();
  });
}

// A socket bound to the wildcard joins 233.252.0.1 on the test's link and
// hears the peer's datagrams to the group until it leaves.
TEST(udp, JoinedGroupReceivesUntilLeft) {
  nettest::InNetNamespace([] {
    nettest::Peer peer;
    PeerLink(peer);
    // The peer sends one datagram to the group for every byte on the pipe
    // (the byte is the payload) and ends when the pipe closes.
    int commands[2];
    ASSERT_EQ(pipe(commands), 0);
    int acks[2];
    ASSERT_EQ(pipe(acks), 0);
    pid_t sender = peer.Fork([&]() -> int {
      close(commands[1]);
      close(acks[0]);
      int fd = udptest::PlainSocket("192.0.2.1", 0);
      if (fd < 0) {
        return 2;
      }
      char byte = 0;
      while (read(commands[0], &byte, 1) == 1) {
        const char ok =
            udptest::PlainSend(fd, "233.252.0.1", 6768, std::string(1, byte)) ? 'y' : 'n';
        if (write(acks[1], &ok, 1) != 1) {
          return 3;
        }
      }
      return 0;
    });
    close(commands[0]);
    close(acks[1]);
    auto sendToGroup = [&](char payload) {
      char ok = 0;
      return write(commands[1], &payload, 1) == 1 && read(acks[0], &ok, 1) == 1 && ok == 'y';
    };

    Udp udp = PluginUdp();
    Inbox inbox;
    HANDLE h = udp.OpenAt(&inbox, "0.0.0.0", 6768);
    PLSockaddr group = UdpAddress("233.252.0.1", 0);
    Join_ip_multicast_group join{&group, 1};
    // No route to the group yet: the join names no interface and fails.
    EXPECT_EQ(udp.v()->Control(udp.tp(), h, 1, &join, sizeof join, nullptr, nullptr),
              kSystemRefused);
    ASSERT_TRUE(nettest::Local().AddMulticastRoute("vc0"));
    ASSERT_EQ(udp.v()->Control(udp.tp(), h, 1, &join, sizeof join, nullptr, nullptr), 0u);

    ASSERT_TRUE(sendToGroup('1'));
    ASSERT_TRUE(inbox.WaitFor(1));
    EXPECT_EQ(inbox.All()[0].data, "1");
    EXPECT_EQ(inbox.All()[0].from, "192.0.2.1");

    Leave_ip_multicast_group leave{&group};
    ASSERT_EQ(udp.v()->Control(udp.tp(), h, 2, &leave, sizeof leave, nullptr, nullptr), 0u);
    ASSERT_TRUE(sendToGroup('2'));
    // A unicast marker after the group datagram left the peer; a little
    // time after it is here, the group datagram would have been too.
    const int marker = udptest::PlainSocket("192.0.2.2", 0);
    ASSERT_TRUE(udptest::PlainSend(marker, "192.0.2.2", 6768, "marker"));
    ASSERT_TRUE(inbox.WaitFor(2));
    std::this_thread::sleep_for(200ms);
    std::vector<Datagram> got = inbox.All();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].data, "marker");
    // Leaving again: the system refuses it.
    EXPECT_EQ(udp.v()->Control(udp.tp(), h, 2, &leave, sizeof leave, nullptr, nullptr),
              kSystemRefused);

    close(commands[1]);
    close(acks[0]);
    EXPECT_EQ(nettest::WaitChild(sender), 0);
    close(marker);
    udp.CloseAndWait(h);
    udp.Release();
  });
}

// ---- instances and threads ---------------------------------------------------------------

TEST(udp, LastReleaseClosesOnlyThatInstancesSockets) {
  nettest::InNetNamespace([] {
    Udp first = PluginUdp();
    Udp second = PluginUdp();
    Inbox inboxes[4];
    std::vector<uint16_t> ports;
    for (int i = 0; i < 3; ++i) {
      ports.push_back(first.LocalPort(first.OpenAt(&inboxes[i], "127.0.0.1")));
    }
    HANDLE kept = second.OpenAt(&inboxes[3], "127.0.0.1");
    const uint16_t keptPort = second.LocalPort(kept);

    // A second reference keeps the instance and its sockets.
    EXPECT_EQ(first.v()->AddRef(first.tp()), 2u);
    EXPECT_EQ(first.Release(), 1u);
    const int busy = udptest::PlainSocket("127.0.0.1", ports[0]);
    EXPECT_EQ(busy, -1);

    std::atomic<bool> released{false};
    std::thread releaser([&] {
      EXPECT_EQ(first.Release(), 0u);
      released = true;
    });
    releaser.join();
    EXPECT_TRUE(released.load());
    for (uint16_t port : ports) {
      const int fd = udptest::PlainSocket("127.0.0.1", port);
      EXPECT_GE(fd, 0) << "port " << port << " was given back";
      close(fd);
    }
    const int sender = udptest::PlainSocket("127.0.0.1", 0);
    ASSERT_TRUE(udptest::PlainSend(sender, "127.0.0.1", keptPort, "still here"));
    ASSERT_TRUE(inboxes[3].WaitFor(1));
    EXPECT_EQ(inboxes[3].All()[0].data, "still here");
    close(sender);
    second.CloseAndWait(kept);
    EXPECT_EQ(second.Release(), 0u);
  });
}

// One socket closed from another thread while datagrams flow to it and it
// sends: every close packet completes, every send either went out or was
// refused as closed.
TEST(udp, CloseWhileDatagramsFlow) {
  const UINT32 rounds = UdpRounds();
  nettest::InNetNamespace(
      [rounds] {
        Udp udp = PluginUdp();
        Inbox sinkInbox;
        HANDLE sink = udp.OpenAt(&sinkInbox, "127.0.0.1");
        const uint16_t sinkPort = udp.LocalPort(sink);
        const int feeder = udptest::PlainSocket("127.0.0.1", 0);
        ASSERT_GE(feeder, 0);
        for (UINT32 round = 0; round < rounds; ++round) {
          Inbox inbox;
          HANDLE h = udp.OpenAt(&inbox, "127.0.0.1");
          const uint16_t port = udp.LocalPort(h);
          std::atomic<bool> stop{false};
          std::atomic<int> badSends{0};
          std::thread feed([&] {
            while (!stop.load()) {
              udptest::PlainSend(feeder, "127.0.0.1", port, "in");
            }
          });
          std::thread send([&] {
            PLSockaddr to = UdpAddress("127.0.0.1", sinkPort);
            while (!stop.load()) {
              Packet pkt({"out"}, 3);
              KSSTATUS st = udp.Send(h, &to, pkt);
              // Sent; refused as closed; or (a full send buffer) refused by
              // the system. Only a send that went out completes.
              if (!(st == kPending && pkt.completions() == 1) &&
                  !((st == kBadArgument || st == kSystemRefused) && pkt.completions() == 0)) {
                ++badSends;
              }
            }
          });
          ASSERT_TRUE(WaitUntil([&] { return inbox.Count() >= 3; })) << round;
          Packet closePkt;
          ASSERT_EQ(udp.Close(h, closePkt), kPending) << round;
          EXPECT_TRUE(closePkt.WaitCompleted()) << round;
          stop = true;
          feed.join();
          send.join();
          EXPECT_EQ(closePkt.completions(), 1) << round;
          EXPECT_EQ(badSends.load(), 0) << round;
        }
        close(feeder);
        udp.CloseAndWait(sink);
        udp.Release();
      },
      {}, 60 + rounds / 5);
}

} // namespace
