// The TCP transport on the internal library, each case in a fresh child in a
// network namespace of its own (loopback, and documentation addresses on
// lo): data in both directions, connects and the bad-address cache,
// listening, disconnects, the packet trace and the closing of an
// instance's sockets.
#include "netns.h"
#include "orvik_testhooks.h"
#include "svccost_standin.h"
#include "syslog_test_support.h"
#include "tcp_helpers.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace tcptest;
using plugintest::WaitUntil;

// Status words of the ring that equal `word`.
size_t RingCount(KSSTATUS word) {
  // Each call reuses this static buffer, so two threads must not count at the same time.
  static OrvikTestStatusRecord records[ORVIK_TEST_STATUS_RING_SIZE];
  size_t n = OrvikTestSnapshotStatusRing(records, ORVIK_TEST_STATUS_RING_SIZE);
  size_t count = 0;
  for (size_t i = 0; i < n; ++i) {
    count += records[i].word == word ? 1 : 0;
  }
  return count;
}

// A connected pair: a transport socket `h` connected to a plain peer `peer`.
struct Pair {
  // A copy of the wrapper, which holds just the instance pointer and takes no reference. Several
  // pairs can share one instance, and the test still has to balance its own Release.
  Tcp tcp;
  // Its address is the context of the socket's callbacks, so the pair must not move and has to
  // outlive `h`.
  Inbox inbox;
  HANDLE h = nullptr;
  int peer = -1;
  explicit Pair(Tcp t) : tcp(t) {}
  // Closes the plain side alone. Ending `h` is up to the test, by closing it or by the last
  // Release of its instance.
  ~Pair() {
    if (peer >= 0) {
      close(peer);
    }
  }
  void Connect() {
    // Lives just for this call; the accepted descriptor stays valid after the listener is closed.
    PlainListener listener;
    h = tcp.OpenAt(&inbox);
    // Flag 1 leaves the bad-address cache out. The connect can finish before Accept runs, because
    // the kernel completes the handshake for a listening socket by itself.
    ASSERT_EQ(tcp.ConnectAndWait(h, "127.0.0.1", listener.port, 1), 0u);
    peer = listener.Accept();
    ASSERT_GE(peer, 0);
  }
};

// ---- data ---------------------------------------------------------------------

TEST(tcp_data, EchoOfTenAndElevenFragmentsUsesTheVectorArrayOnlyForEleven) {
  nettest::InNetNamespace([] {
    Pair p(InternalTcp());
    p.Connect();
    // The descriptor is captured by value. The loop ends when recv reports the end, which the
    // shutdown below brings about.
    std::thread echo([fd = p.peer] {
      char buf[4096];
      for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0 || !WriteAll(fd, std::string(buf, static_cast<size_t>(n)))) {
          return;
        }
      }
    });
    std::string expected;
    // Ten is the largest count expected to need no allocation, eleven the smallest that needs one.
    for (size_t fragments : {10u, 11u}) {
      std::vector<std::string> parts;
      for (size_t i = 0; i < fragments; ++i) {
        // Lengths and seeds both change from part to part, so a lost or swapped fragment shows in
        // the echo. Ten parts of 100 to 109 bytes make 1045 bytes, eleven parts up to 110 make
        // 1155.
        parts.push_back(Pattern(100 + i, static_cast<unsigned>(fragments + i)));
        expected += parts.back();
      }
      UINT32 before = __atomic_load_n(&g_PortisTcpVectorAllocations, __ATOMIC_ACQUIRE);
      UINT32 total = 0;
      for (auto &part : parts) {
        total += static_cast<UINT32>(part.size());
      }
      Packet pkt(parts, total);
      ASSERT_EQ(p.tcp.Send(p.h, pkt), kPending);
      ASSERT_TRUE(pkt.WaitCompleted());
      EXPECT_EQ(pkt.status(), 0u);
      EXPECT_EQ(pkt.bytes(), total);
      UINT32 after = __atomic_load_n(&g_PortisTcpVectorAllocations, __ATOMIC_ACQUIRE);
      // The difference of the two readings is compared, so earlier allocations in the process do
      // not matter.
      EXPECT_EQ(after - before, fragments == 11 ? 1u : 0u) << fragments << " fragments";
      // The inbox keeps what the first round brought, so `expected` also grows over both rounds,
      // to 2200 bytes in the end.
      ASSERT_TRUE(p.inbox.WaitBytes(expected.size()));
      EXPECT_EQ(p.inbox.data(), expected);
    }
    // Must come before the join, since the echo thread sits in recv until the connection ends. The
    // descriptor itself is closed later, by the pair's destructor, when the thread no longer uses
    // it.
    shutdown(p.peer, SHUT_RDWR);
    echo.join();
    p.tcp.CloseAndWait(p.h);
  });
}

TEST(tcp_data, PartialConsumptionHoldsReadsUntilRecvTakesTheRest) {
  nettest::InNetNamespace([] {
    Pair p(InternalTcp());
    std::atomic<int> call{0};
    // Set before Connect, because the callback reads `consume` without a lock as soon as data
    // arrive. The first call takes 100 bytes, later ones take everything.
    p.inbox.consume = [&](UINT32 n) { return call++ == 0 ? std::min<UINT32>(100, n) : n; };
    p.Connect();
    const std::string first = Pattern(1500, 1);
    ASSERT_TRUE(WriteAll(p.peer, first));
    ASSERT_TRUE(WaitUntil([&] { return p.inbox.calls().size() == 1; }));
    // The offsets below rest on all 1500 bytes coming in a single call: 100 are taken and 1400
    // stay held.
    ASSERT_EQ(p.inbox.calls()[0], 1500u);
    EXPECT_EQ(p.inbox.flags()[0], 0u);
    ASSERT_TRUE(WriteAll(p.peer, "more"));
    // That no call comes can only be seen by giving it time to come.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(p.inbox.calls().size(), 1u) << "read again while bytes were held";

    Packet a({std::string(1000, '\0')});
    // Takes bytes 100 to 1099 of the held data. The call still answers pending, although the
    // packet was completed before it returned.
    ASSERT_EQ(p.tcp.Recv(p.h, a), kPending);
    EXPECT_EQ(a.completions(), 1);
    EXPECT_TRUE(a.completedBeforeReturn());
    EXPECT_EQ(a.bytes(), 1000u);
    EXPECT_EQ(a.part(0), first.substr(100, 1000));
    Packet b({std::string(1000, '\0')});
    ASSERT_EQ(p.tcp.Recv(p.h, b), kPending);
    // 1500 - 100 - 1000 leaves 400 bytes. The packet completes short and does not wait for "more"
    // to fill it.
    EXPECT_EQ(b.bytes(), 400u);
    EXPECT_EQ(b.part(0).substr(0, 400), first.substr(1100));
    // With nothing held any longer, reading resumes and "more" reaches the callback. The inbox has
    // 104 bytes, since what Recv took went into the packets instead.
    ASSERT_TRUE(p.inbox.WaitBytes(100 + 4));
    EXPECT_EQ(p.inbox.data(), first.substr(0, 100) + "more");
    Packet c({std::string(10, '\0')});
    // Once nothing is held, Recv answers code 8 at once; it does not queue the packet for later
    // data.
    EXPECT_EQ(p.tcp.Recv(p.h, c), Code(8));
    p.tcp.CloseAndWait(p.h);
  });
}

TEST(tcp_data, OverclaimingCallbackIsClamped) {
  nettest::InNetNamespace([] {
    Pair p(InternalTcp());
    // Claims 2000 bytes even when 1500 were offered. Subtracted unchecked, 1500 - 2000 would wrap
    // to 4294966796 held bytes.
    p.inbox.consume = [](UINT32) { return 2000u; };
    p.Connect();
    ASSERT_TRUE(WriteAll(p.peer, Pattern(1500)));
    ASSERT_TRUE(p.inbox.WaitBytes(1500));
    Packet held({std::string(100, '\0')});
    EXPECT_EQ(p.tcp.Recv(p.h, held), Code(8)) << "nothing may be held after an overclaim";
    ASSERT_TRUE(WriteAll(p.peer, "next"));
    // The callback overclaims here as well, with 4 bytes offered, and the inbox keeps 1500 + 4.
    ASSERT_TRUE(p.inbox.WaitBytes(1504)) << "reading did not resume";
    p.tcp.CloseAndWait(p.h);
  });
}

// A receive callback runs on the socket's monitor thread without the
// socket's lock: it may send, and even close its own socket (whose monitor
// entry then goes on a work item: the thread cannot wait for itself).
TEST(tcp_data, ReceiveCallbackMaySendAndCloseItsOwnSocket) {
  nettest::InNetNamespace([] {
    Pair p(InternalTcp());
    // Both packets are declared outside the callback, because they are still in use after it has
    // returned.
    Packet reply({"pong"}, 4);
    Packet closing;
    p.inbox.consume = [&](UINT32 n) {
      EXPECT_EQ(p.tcp.Send(p.h, reply), kPending);
      // The close follows the send at once, yet the reply must still reach the peer.
      EXPECT_EQ(p.tcp.Close(p.h, closing), kPending);
      return n;
    };
    p.Connect();
    ASSERT_TRUE(WriteAll(p.peer, "ping"));
    ASSERT_TRUE(closing.WaitCompleted());
    EXPECT_EQ(closing.status(), 0u);
    // Asks for one byte more than the reply, so the read goes on past it and anything sent after
    // "pong" would show.
    EXPECT_EQ(ReadN(p.peer, 5), "pong");
    EXPECT_EQ(p.tcp.Release(), 0u);
  });
}

// ---- connects and the bad-address cache --------------------------------------------

TEST(tcp_connect, GreetingServerConnectsAndFilesNothing) {
  nettest::InNetNamespace([] {
    svccost::Register();
    Tcp tcp = InternalTcp();
    PlainListener listener;
    std::thread server([&] {
      int fd = listener.Accept();
      WriteAll(fd, "hello");
      ReadN(fd, 1); // until the client goes
      close(fd);
    });
    // A socket whose receive callback keeps the (one) monitor thread busy
    // while the connect goes out, so that the greeting is there before the
    // monitor looks: it sees the read event before the write event.
    Pair busy(tcp);
    // Tells the test when the callback has entered its sleep. The connect has to start inside
    // those 300 ms to give the greeting its head start.
    std::atomic<bool> blocking{false};
    busy.inbox.consume = [&](UINT32 n) {
      blocking = true;
      std::this_thread::sleep_for(300ms);
      return n;
    };
    busy.Connect();
    ASSERT_TRUE(WriteAll(busy.peer, "z"));
    ASSERT_TRUE(WaitUntil([&] { return blocking.load(); }));
    Inbox inbox;
    HANDLE h = tcp.OpenAt(&inbox);
    EXPECT_EQ(tcp.ConnectAndWait(h, "127.0.0.1", listener.port), 0u);
    EXPECT_TRUE(inbox.WaitBytes(5));
    EXPECT_EQ(inbox.data(), "hello");
    // Data that arrive ahead of the connect's own event must not be taken for a failure, which
    // would file the address.
    EXPECT_TRUE(svccost::FiledAddresses().empty());
    // One question, from the connect of `h`: the busy pair connected with flag 1 and did not ask.
    EXPECT_EQ(svccost::CallCount(svccost::kIsGoodAddress), 1u);
    tcp.CloseAndWait(h);
    busy.tcp.CloseAndWait(busy.h);
    server.join();
  });
}

TEST(tcp_connect, RefusedPeerIsFiledAndRefusedNextTime) {
  nettest::InNetNamespace([] {
    nettest::Net net = nettest::Local();
    ASSERT_TRUE(net.AddAddress("lo", "192.0.2.1/32"));
    svccost::Register();
    Tcp tcp = InternalTcp();
    // A port nobody listens on: bound and closed again.
    uint16_t port = 0;
    {
      // The probe gets a port from the system, and its destructor closes it at the end of the
      // block.
      PlainListener probe("192.0.2.1");
      port = probe.port;
    }
    Inbox inbox;
    HANDLE h = tcp.OpenAt(&inbox);
    // A refused connect is accepted as pending first, and code 0x12 is then the status of the
    // packet.
    EXPECT_EQ(tcp.ConnectAndWait(h, "192.0.2.1", port), Code(0x12));
    std::vector<svccost::Filed> filed = svccost::FiledAddresses();
    ASSERT_EQ(filed.size(), 1u);
    EXPECT_TRUE(KsIsEqualGuid(&filed[0].serviceClass, &PortisSvcClassId));
    // On Linux 2, 1 and 6 are AF_INET, SOCK_STREAM and IPPROTO_TCP.
    EXPECT_EQ(filed[0].sock.Family, 2);
    EXPECT_EQ(filed[0].sock.Type, 1);
    EXPECT_EQ(filed[0].sock.Protocol, 6);
    PLSockaddr expected = TcpAddress("192.0.2.1", port);
    EXPECT_EQ(std::memcmp(filed[0].address, expected.Sockaddr.Ip4.sin_addr, 4), 0);
    // The filed port is in network byte order, as in the socket address.
    EXPECT_EQ(filed[0].port, htons(port));

    HANDLE again = tcp.OpenAt(&inbox);
    Packet refused;
    // The cache answers before any connect goes out, so the code is returned directly and the
    // packet is never completed.
    EXPECT_EQ(tcp.Connect(again, "192.0.2.1", port, refused), Code(0x19));
    EXPECT_EQ(refused.completions(), 0);
    // Flag 1 skips the cache: the connect goes out (and fails again).
    const UINT32 asked = svccost::CallCount(svccost::kIsGoodAddress);
    // The same handle is used again: being turned away by the cache leaves the socket fit for
    // another connect.
    EXPECT_EQ(tcp.ConnectAndWait(again, "192.0.2.1", port, 1), Code(0x12));
    // An unchanged count shows that the cache was not even asked.
    EXPECT_EQ(svccost::CallCount(svccost::kIsGoodAddress), asked);
    tcp.CloseAndWait(h);
    tcp.CloseAndWait(again);
  });
}

TEST(tcp_connect, ManagerThatCannotBeMadeIsTriedOnceAndConnectsGoAhead) {
  nettest::InNetNamespace([] {
    svccost::Register();
    svccost::SetRefuseCreation(true);
    Tcp tcp = InternalTcp();
    PlainListener listener;
    std::atomic<int> accepted{0};
    std::thread server([&] {
      std::vector<int> fds;
      // The accepted descriptors stay open until all 20 connections are in, so no peer closes
      // while others are still connecting.
      while (accepted.load() < 20) {
        int fd = listener.Accept();
        if (fd < 0) {
          break;
        }
        fds.push_back(fd);
        accepted++;
      }
      for (int fd : fds) {
        close(fd);
      }
    });
    std::atomic<int> connected{0};
    std::vector<std::thread> threads;
    // Four threads with five connects each share one instance, so several may reach the first use
    // of the manager together. A single creation attempt must serve all 20 connects.
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 5; ++i) {
          Inbox inbox;
          HANDLE h = tcp.OpenAt(&inbox);
          if (tcp.ConnectAndWait(h, "127.0.0.1", listener.port) == 0) {
            connected++;
          }
          // The inbox belongs to this round, so the socket must be completely closed before the
          // inbox is destroyed.
          tcp.CloseAndWait(h);
        }
      });
    }
    for (auto &t : threads) {
      t.join();
    }
    server.join();
    EXPECT_EQ(connected.load(), 20);
    EXPECT_EQ(svccost::CreateInstanceCount(), 1u);
  });
}

TEST(tcp_connect, BadArgumentsAnswerTheBareWordWithoutARingEntry) {
  nettest::InNetNamespace([] {
    svccost::Register();
    Tcp tcp = InternalTcp();
    Inbox inbox;
    HANDLE h = tcp.OpenAt(&inbox);
    HANDLE closed = tcp.OpenAt(&inbox);
    // Leaves a handle that was valid once, beside the made-up 0x7777 that never was.
    tcp.CloseAndWait(closed);
    PLSockaddr good = TcpAddress("127.0.0.1", 9);
    PLSockaddr udp = good;
    // On Linux 2, 2 and 17 are AF_INET, SOCK_DGRAM and IPPROTO_UDP; the rest of the address stays
    // good.
    udp.Sock = PLSktType{2, 2, 17};
    PLSockaddr shortLen = good;
    // Less than the 16 bytes of an IPv4 socket address.
    shortLen.SockaddrLen = 8;
    PLSockaddr ip6 = good;
    // 10 is AF_INET6 on Linux. Each variant changes one thing in the good address, so each refusal
    // has a single cause.
    ip6.Sockaddr.Af = 10;
    Packet pkt;
    // A zeroed packet, whose list head has a null forward link and thus no entry.
    AsyncPkt noCompletion{};
    struct Case {
      const char *what;
      HANDLE handle;
      PLSockaddr *address;
      AsyncPkt *packet;
      PFN_DISCCALLBACK disc;
    } cases[] = {
        {"no packet", h, &good, nullptr, Inbox::OnDisconnect},
        {"no completion entry", h, &good, &noCompletion, Inbox::OnDisconnect},
        {"no callback", h, &good, pkt.get(), nullptr},
        {"no address", h, nullptr, pkt.get(), Inbox::OnDisconnect},
        {"UDP address", h, &udp, pkt.get(), Inbox::OnDisconnect},
        {"short address", h, &shortLen, pkt.get(), Inbox::OnDisconnect},
        {"IPv6 family", h, &ip6, pkt.get(), Inbox::OnDisconnect},
        {"no socket", reinterpret_cast<HANDLE>(0x7777), &good, pkt.get(), Inbox::OnDisconnect},
        {"closed socket", closed, &good, pkt.get(), Inbox::OnDisconnect},
    };
    // Cleared after the setup, so that the counts below come from the refused calls alone.
    OrvikTestClearStatusRing();
    for (const Case &c : cases) {
      // Called through the table, since the wrapper takes a packet by reference and could not pass
      // a null one.
      EXPECT_EQ(tcp.v()->Connect(tcp.tp(), c.handle, c.address, 0, c.packet, c.disc),
                kBareBadArgument)
          << c.what;
    }
    Packet data({"x"}, 1);
    EXPECT_EQ(tcp.v()->Send(tcp.tp(), closed, 0, data.get()), kBareBadArgument);
    EXPECT_EQ(tcp.v()->Send(tcp.tp(), h, 0, nullptr), kBareBadArgument);
    EXPECT_EQ(tcp.v()->CloseSocket(tcp.tp(), closed, pkt.get()), kBareBadArgument);
    EXPECT_EQ(tcp.v()->CloseSocket(tcp.tp(), h, &noCompletion), kBareBadArgument);
    UINT32 length = 36;
    PLSockaddr out{};
    EXPECT_EQ(tcp.v()->GetLocalAddress(tcp.tp(), h, &out, nullptr), kBareBadArgument);
    EXPECT_EQ(tcp.v()->GetLocalAddress(tcp.tp(), closed, &out, &length), kBareBadArgument);
    // The bare word and Code(4) are the same number, 0xC7EE0004. What tells them apart is the
    // status ring, where a code that was built leaves a record.
    EXPECT_EQ(RingCount(kBareBadArgument), 0u);
    // This packet went into many of the refused calls, and none of them may complete it.
    EXPECT_EQ(pkt.completions(), 0);
    // The other operations build their code 4.
    EXPECT_EQ(tcp.v()->GetRemoteAddress(tcp.tp(), closed, &out, &length), Code(4));
    EXPECT_EQ(RingCount(Code(4)), 1u);
    tcp.CloseAndWait(h);
  });
}

// ---- listening --------------------------------------------------------------------

TEST(tcp_listen, SingleListenBecomesTheConnection) {
  nettest::InNetNamespace([] {
    Tcp tcp = InternalTcp();
    Acceptor acceptor;
    HANDLE h = nullptr;
    // The listener's own context goes to the connect callback.
    PLSockaddr local = TcpAddress("127.0.0.1", 0);
    // The context is an Acceptor although the receive callback expects an Inbox. That fits because
    // OnConnect hands back the connection's own inbox as the new context before data are
    // delivered.
    ASSERT_EQ(tcp.v()->OpenSocket(tcp.tp(), SCHANDLE{}, &acceptor, Inbox::OnData, &local, 0, &h),
              0u);
    ASSERT_EQ(
        tcp.v()->SetListenMode(tcp.tp(), h, CTL_SINGLE_LISTEN_MODE, 0, 1, Acceptor::OnConnect), 0u);
    // A socket that is already listening refuses a second listen with code 15.
    EXPECT_EQ(
        tcp.v()->SetListenMode(tcp.tp(), h, CTL_SINGLE_LISTEN_MODE, 0, 1, Acceptor::OnConnect),
        Code(15));
    const uint16_t port = tcp.LocalPort(h);
    int client = -1;
    // Retried, as connects are refused until the listen thread has begun to listen.
    ASSERT_TRUE(WaitUntil([&] { return (client = PlainConnect("127.0.0.1", port)) >= 0; }));
    ASSERT_TRUE(acceptor.WaitCount(1));
    Acceptor::Conn *conn = acceptor.at(0);
    // In single mode the listening handle itself turns into the connection; no new handle is made.
    EXPECT_EQ(conn->handle, h);
    ASSERT_TRUE(conn->connectPkt.WaitCompleted());
    EXPECT_EQ(conn->connectPkt.status(), 0u);
    ASSERT_TRUE(WriteAll(client, "ping"));
    ASSERT_TRUE(conn->inbox.WaitBytes(4));
    EXPECT_EQ(conn->inbox.data(), "ping");
    PLSockaddr remote{};
    UINT32 length = sizeof remote;
    EXPECT_EQ(tcp.v()->GetRemoteAddress(tcp.tp(), h, &remote, &length), 0u);
    sockaddr_in mine{};
    socklen_t mineLength = sizeof mine;
    getsockname(client, reinterpret_cast<sockaddr *>(&mine), &mineLength);
    // Both ports are in network byte order and compare directly.
    EXPECT_EQ(remote.Sockaddr.Ip4.sin_port, mine.sin_port);
    // The listening socket is gone: a second client is refused.
    EXPECT_TRUE(WaitUntil([&] {
      int other = PlainConnect("127.0.0.1", port);
      if (other >= 0) {
        close(other);
      }
      return other < 0;
    }));
    close(client);
    tcp.CloseAndWait(h);
    EXPECT_EQ(tcp.Release(), 0u);
  });
}

TEST(tcp_listen, MultiListenKeepsToItsConnectionLimit) {
  nettest::InNetNamespace([] {
    Tcp tcp = InternalTcp();
    Acceptor acceptor;
    HANDLE h = nullptr;
    PLSockaddr local = TcpAddress("127.0.0.1", 0);
    ASSERT_EQ(tcp.v()->OpenSocket(tcp.tp(), SCHANDLE{}, &acceptor, Inbox::OnData, &local, 0, &h),
              0u);
    ASSERT_EQ(tcp.v()->SetListenMode(tcp.tp(), h, CTL_MULTI_LISTEN_MODE, 0, 3, Acceptor::OnConnect),
              0u);
    const uint16_t port = tcp.LocalPort(h);
    int clients[3];
    // Refused until the listen thread listens.
    ASSERT_TRUE(WaitUntil([&] { return (clients[0] = PlainConnect("127.0.0.1", port)) >= 0; }));
    for (int i = 0; i < 3; ++i) {
      // The first client already exists from the retry loop above.
      if (i > 0) {
        clients[i] = PlainConnect("127.0.0.1", port);
      }
      ASSERT_GE(clients[i], 0);
      // Waiting after each connect keeps the order, so acceptor.at(i) is the other end of
      // clients[i].
      ASSERT_TRUE(acceptor.WaitCount(static_cast<size_t>(i + 1)));
      ASSERT_TRUE(acceptor.at(static_cast<size_t>(i))->connectPkt.WaitCompleted());
      EXPECT_EQ(acceptor.at(static_cast<size_t>(i))->connectPkt.status(), 0u);
    }
    // The fourth is taken by the kernel and reset by the listen thread.
    int fourth = PlainConnect("127.0.0.1", port);
    ASSERT_GE(fourth, 0);
    char byte = 0;
    timeval tv{5, 0};
    setsockopt(fourth, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Cleared first, so that a value left by an earlier call cannot pass for the reset.
    errno = 0;
    // An orderly end would give 0 and a time-out another errno, so -1 with ECONNRESET can only be
    // a reset.
    EXPECT_EQ(recv(fourth, &byte, 1, 0), -1);
    EXPECT_EQ(errno, ECONNRESET);
    close(fourth);
    // The connect callback was not called for the connection over the limit.
    EXPECT_EQ(acceptor.count(), 3u);
    // Data reach each accepted socket.
    ASSERT_TRUE(WriteAll(clients[1], "two"));
    ASSERT_TRUE(acceptor.at(1)->inbox.WaitBytes(3));
    // One of the three ends: a new connection is taken.
    Packet abort;
    ASSERT_EQ(tcp.Disconnect(acceptor.at(0)->handle, 2, abort), kPending);
    // Read without waiting: the abort is complete when the call returns, so the place under the
    // limit can be tried right away.
    EXPECT_EQ(abort.status(), 0u);
    int fifth = PlainConnect("127.0.0.1", port);
    ASSERT_GE(fifth, 0);
    ASSERT_TRUE(acceptor.WaitCount(4));
    ASSERT_TRUE(WriteAll(fifth, "five"));
    ASSERT_TRUE(acceptor.at(3)->inbox.WaitBytes(4));
    for (int fd : clients) {
      close(fd);
    }
    close(fifth);
    // Closes the listening socket. The accepted ones have handles of their own and are left to the
    // Release below.
    tcp.CloseAndWait(h);
    EXPECT_EQ(tcp.Release(), 0u);
  });
}

TEST(tcp_listen, ClosingAListeningSocketCompletesAndReleaseReturns) {
  for (UINT32 mode : {CTL_SINGLE_LISTEN_MODE, CTL_MULTI_LISTEN_MODE}) {
    SCOPED_TRACE(mode);
    nettest::InNetNamespace(
        [mode] {
          Tcp tcp = InternalTcp();
          Acceptor acceptor;
          HANDLE h = nullptr;
          PLSockaddr local = TcpAddress("127.0.0.1", 0);
          ASSERT_EQ(
              tcp.v()->OpenSocket(tcp.tp(), SCHANDLE{}, &acceptor, Inbox::OnData, &local, 0, &h),
              0u);
          ASSERT_EQ(tcp.v()->SetListenMode(tcp.tp(), h, mode, 2, 5, Acceptor::OnConnect), 0u);
          const uint16_t port = tcp.LocalPort(h);
          // Wait until the thread listens (a connect succeeds), then close.
          ASSERT_TRUE(WaitUntil([&] {
            int probe = PlainConnect("127.0.0.1", port);
            if (probe >= 0) {
              close(probe);
            }
            return probe >= 0;
          }));
          if (mode == CTL_SINGLE_LISTEN_MODE) {
            // The probe became the connection; listen with a fresh socket.
            ASSERT_TRUE(acceptor.WaitCount(1));
            tcp.CloseAndWait(h);
            h = nullptr;
            // `local` still asks for port 0, so the new socket does not depend on the old port
            // being free again.
            ASSERT_EQ(
                tcp.v()->OpenSocket(tcp.tp(), SCHANDLE{}, &acceptor, Inbox::OnData, &local, 0, &h),
                0u);
            ASSERT_EQ(tcp.v()->SetListenMode(tcp.tp(), h, mode, 0, 1, Acceptor::OnConnect), 0u);
            std::this_thread::sleep_for(50ms); // let it block in accept
          }
          // Completes only if the close gets the listen thread out of its blocking accept.
          tcp.CloseAndWait(h);
          // Another listener left open is closed by the last Release.
          HANDLE open = nullptr;
          ASSERT_EQ(
              tcp.v()->OpenSocket(tcp.tp(), SCHANDLE{}, &acceptor, Inbox::OnData, &local, 0, &open),
              0u);
          ASSERT_EQ(tcp.v()->SetListenMode(tcp.tp(), open, mode, 0, 3, Acceptor::OnConnect), 0u);
          std::this_thread::sleep_for(50ms);
          // Returning at all is part of the check: the last Release has to end a listener whose
          // thread may be blocked in accept.
          EXPECT_EQ(tcp.Release(), 0u);
        },
        {}, 30);
  }
}

TEST(tcp_listen, AcceptErrorsDoNotEndListening) {
  nettest::InNetNamespace([] {
    Tcp tcp = InternalTcp();
    Acceptor acceptor;
    HANDLE h = nullptr;
    PLSockaddr local = TcpAddress("127.0.0.1", 0);
    ASSERT_EQ(tcp.v()->OpenSocket(tcp.tp(), SCHANDLE{}, &acceptor, Inbox::OnData, &local, 0, &h),
              0u);
    // An injected ECONNABORTED is retried.
    __atomic_store_n(&g_PortisTcpAcceptError, ECONNABORTED, __ATOMIC_RELEASE);
    // Listening starts after the error is in place, so the first accept can already meet it.
    ASSERT_EQ(
        tcp.v()->SetListenMode(tcp.tp(), h, CTL_MULTI_LISTEN_MODE, 0, 10, Acceptor::OnConnect), 0u);
    const uint16_t port = tcp.LocalPort(h);
    int first = -1;
    ASSERT_TRUE(WaitUntil([&] { return (first = PlainConnect("127.0.0.1", port)) >= 0; }));
    ASSERT_TRUE(acceptor.WaitCount(1));
    // The hook is back at 0 once an accept has used it up, which proves that the error was really
    // met.
    EXPECT_EQ(__atomic_load_n(&g_PortisTcpAcceptError, __ATOMIC_ACQUIRE), 0);
    ASSERT_TRUE(WriteAll(first, "first"));
    ASSERT_TRUE(acceptor.at(0)->inbox.WaitBytes(5));

    // A descriptor shortage makes the listen thread wait and accept again.
    // It is injected: a real one cannot be kept to the listen thread, and a
    // monitor that rebuilds meanwhile ends at it, shutting its sockets down.
    const UINT32 waitsBefore = __atomic_load_n(&g_PortisTcpAcceptResourceWaits, __ATOMIC_ACQUIRE);
    __atomic_store_n(&g_PortisTcpAcceptError, EMFILE, __ATOMIC_RELEASE);
    int second = PlainConnect("127.0.0.1", port);
    ASSERT_GE(second, 0);
    // The thread may already be blocked in accept when the error is stored. The second connection
    // is then still taken, and the shortage hits the accept after it, so the wait count is polled
    // and not read once.
    ASSERT_TRUE(acceptor.WaitCount(2));
    ASSERT_TRUE(WaitUntil([&] {
      return __atomic_load_n(&g_PortisTcpAcceptResourceWaits, __ATOMIC_ACQUIRE) != waitsBefore;
    })) << "the accept after the second connection never met the shortage";
    EXPECT_EQ(__atomic_load_n(&g_PortisTcpAcceptError, __ATOMIC_ACQUIRE), 0);
    int third = PlainConnect("127.0.0.1", port);
    ASSERT_GE(third, 0);
    // The third connection is the proof that accepting went on after the shortage.
    ASSERT_TRUE(acceptor.WaitCount(3)) << "listening ended at EMFILE";
    ASSERT_TRUE(WriteAll(third, "after"));
    ASSERT_TRUE(acceptor.at(2)->inbox.WaitBytes(5));
    close(third);
    close(first);
    close(second);
    tcp.CloseAndWait(h);
    EXPECT_EQ(tcp.Release(), 0u);
  });
}

// ---- disconnects ---------------------------------------------------------------------

TEST(tcp_disconnect, StateTable) {
  nettest::InNetNamespace([] {
    Tcp tcp = InternalTcp();
    Inbox inbox;
    Acceptor acceptor;
    // NOT_CONNECTED
    HANDLE fresh = tcp.OpenAt(&inbox);
    // LISTENING
    HANDLE listening = nullptr;
    PLSockaddr local = TcpAddress("127.0.0.1", 0);
    ASSERT_EQ(
        tcp.v()->OpenSocket(tcp.tp(), SCHANDLE{}, &acceptor, Inbox::OnData, &local, 0, &listening),
        0u);
    ASSERT_EQ(tcp.v()->SetListenMode(tcp.tp(), listening, CTL_MULTI_LISTEN_MODE, 0, 2,
                                     Acceptor::OnConnect),
              0u);
    // Refused calls leave the state alone, so two sockets serve for all the rows. The flag rows
    // use the unconnected socket, which answers 15 to valid flags; code 4 there shows that the
    // flags are checked before the state.
    struct Case {
      const char *what;
      HANDLE handle;
      UINT32 flags;
      KSSTATUS expected;
    } cases[] = {
        {"not connected, orderly", fresh, 1, Code(15)},
        {"not connected, abortive", fresh, 2, Code(15)},
        {"listening, orderly", listening, 1, Code(1)},
        {"listening, abortive", listening, 2, Code(1)},
        {"no flags", fresh, 0, Code(4)},
        {"flags beyond 1 and 2", fresh, 4, Code(4)},
    };
    for (const Case &c : cases) {
      Packet pkt;
      EXPECT_EQ(tcp.Disconnect(c.handle, c.flags, pkt), c.expected) << c.what;
      EXPECT_EQ(pkt.completions(), 0) << c.what;
    }

    // CONNECTED → orderly → DISCONNECTED: orderly again 15, abortive ends it.
    {
      Pair p(tcp);
      p.Connect();
      Packet orderly;
      ASSERT_EQ(p.tcp.Disconnect(p.h, 1, orderly), kPending);
      // With no sends queued the orderly disconnect is complete by the time the call returns.
      EXPECT_EQ(orderly.status(), 0u);
      EXPECT_EQ(ReadN(p.peer, 1), "") << "the peer sees the end of the data";
      Packet again;
      EXPECT_EQ(p.tcp.Disconnect(p.h, 1, again), Code(15));
      Packet abort;
      // Flag 1 alone was just answered with 15 in this state, so pending shows that the abortive
      // half of 3 was followed.
      ASSERT_EQ(p.tcp.Disconnect(p.h, 3, abort), kPending) << "2 wins over 1";
      EXPECT_EQ(abort.status(), 0u);
      ASSERT_TRUE(p.inbox.WaitReason());
      // One reason in all: the orderly disconnect before it did not call back.
      EXPECT_EQ(p.inbox.reasons(), std::vector<UINT32>{2});
      Packet terminated;
      EXPECT_EQ(p.tcp.Disconnect(p.h, 2, terminated), Code(15));
      Packet recv({std::string(1, '\0')});
      // A terminated socket answers 15, where a connected one with nothing held would answer 8.
      EXPECT_EQ(p.tcp.Recv(p.h, recv), Code(15));
      p.tcp.CloseAndWait(p.h);
    }
    // CONNECTED → abortive: the peer sees a reset; callback reason 2 once.
    {
      Pair p(tcp);
      p.Connect();
      Packet abort;
      ASSERT_EQ(p.tcp.Disconnect(p.h, 2, abort), kPending);
      EXPECT_EQ(abort.status(), 0u);
      char byte = 0;
      timeval tv{5, 0};
      setsockopt(p.peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      errno = 0;
      // An orderly end would return 0 here; the abortive one must show up as an error.
      EXPECT_EQ(recv(p.peer, &byte, 1, 0), -1);
      EXPECT_EQ(errno, ECONNRESET);
      p.tcp.CloseAndWait(p.h);
      // Looked at after the close, so a second callback caused by closing would be seen too.
      EXPECT_EQ(p.inbox.reasons(), std::vector<UINT32>{2});
    }
    tcp.CloseAndWait(fresh);
    tcp.CloseAndWait(listening);
  });
}

TEST(tcp_disconnect, OrderlyDisconnectWaitsForQueuedSends) {
  nettest::InNetNamespace([] {
    Pair p(InternalTcp());
    p.Connect();
    // Queue more than the socket buffers hold while the peer reads nothing.
    const std::string big = Pattern(8 << 20, 3);
    std::vector<std::unique_ptr<Packet>> sends;
    for (int i = 0; i < 3; ++i) {
      sends.push_back(
          std::make_unique<Packet>(std::vector<std::string>{big}, static_cast<UINT32>(big.size())));
      ASSERT_EQ(p.tcp.Send(p.h, *sends.back()), kPending);
    }
    // The rest of the test means something only if data are still queued at this point.
    ASSERT_EQ(sends.back()->completions(), 0) << "the buffers took everything";
    Packet orderly;
    ASSERT_EQ(p.tcp.Disconnect(p.h, 1, orderly), kPending);
    // The call answers pending and the packet stays open as long as sends are queued ahead of it.
    EXPECT_EQ(orderly.completions(), 0);
    // Reading is what lets the queue drain, and with it the disconnect.
    std::string got = ReadN(p.peer, 3 * big.size());
    EXPECT_EQ(got.size(), 3 * big.size());
    EXPECT_TRUE(got == big + big + big);
    ASSERT_TRUE(orderly.WaitCompleted());
    EXPECT_EQ(orderly.status(), 0u);
    for (auto &s : sends) {
      // Not waited for one by one: the orderly disconnect completes after the sends queued before
      // it, so they must be finished by now.
      EXPECT_EQ(s->status(), 0u);
      EXPECT_EQ(s->bytes(), big.size());
    }
    // The end of the stream follows directly behind the last queued byte.
    EXPECT_EQ(ReadN(p.peer, 1), "");
    p.tcp.CloseAndWait(p.h);
  });
}

TEST(tcp_disconnect, PeerClosingFirstGivesReasonOneThenOrderlyEndsTerminated) {
  nettest::InNetNamespace([] {
    Pair p(InternalTcp());
    p.Connect();
    // Ends just the peer's sending direction, so the transport's side of the connection stays
    // open.
    shutdown(p.peer, SHUT_WR);
    ASSERT_TRUE(p.inbox.WaitReason());
    EXPECT_EQ(p.inbox.reasons(), std::vector<UINT32>{1});
    Packet held({std::string(1, '\0')});
    // Code 8 means connected with nothing held; a disconnected or terminated socket would answer
    // 15.
    EXPECT_EQ(p.tcp.Recv(p.h, held), Code(8)) << "still connected";
    Packet orderly;
    ASSERT_EQ(p.tcp.Disconnect(p.h, 1, orderly), kPending);
    EXPECT_EQ(orderly.status(), 0u);
    Packet after({std::string(1, '\0')});
    EXPECT_EQ(p.tcp.Recv(p.h, after), Code(15)) << "not terminated";
    p.tcp.CloseAndWait(p.h);
    // Neither the own disconnect nor the close adds a second callback to the one for the peer's
    // end.
    EXPECT_EQ(p.inbox.reasons(), std::vector<UINT32>{1});
  });
}

TEST(tcp_disconnect, SendQueueThresholds) {
  nettest::InNetNamespace([] {
    Pair p(InternalTcp());
    p.Connect();
    Set_send_queue_thresholds bad{100, 200};
    EXPECT_EQ(p.tcp.Control(p.h, CTL_SET_SEND_QUEUE_THRESHOLDS_CONTROL_CODE, &bad, sizeof bad),
              Code(4));
    Set_send_queue_thresholds t{1000, 500};
    ASSERT_EQ(p.tcp.Control(p.h, CTL_SET_SEND_QUEUE_THRESHOLDS_CONTROL_CODE, &t, sizeof t), 0u);
    // Exactly the upper threshold does not count as above it, so the answer is the plain pending.
    Packet below({Pattern(1000)}, 1000);
    EXPECT_EQ(p.tcp.Send(p.h, below), kPending);
    // Waited for, so that nothing is outstanding when the next send is measured against the
    // threshold.
    ASSERT_TRUE(below.WaitCompleted());
    OrvikTestClearStatusRing();
    Packet above({Pattern(1001)}, 1001);
    const KSSTATUS high = p.tcp.Send(p.h, above);
    // 1001 is above 1000. The send is taken all the same and completes below; the word just
    // reports the queue's level.
    EXPECT_EQ(high, 0x07EE1001u);
    static OrvikTestStatusRecord records[ORVIK_TEST_STATUS_RING_SIZE];
    size_t n = OrvikTestSnapshotStatusRing(records, ORVIK_TEST_STATUS_RING_SIZE);
    int found = 0;
    for (size_t i = 0; i < n; ++i) {
      if (records[i].word == 0x07EE1001u) {
        ++found;
        // The word is recorded once, with severity 0, because it is no failure.
        EXPECT_EQ(records[i].severity, 0);
      }
    }
    EXPECT_EQ(found, 1);
    ASSERT_TRUE(above.WaitCompleted());
    // The completion that leaves at most 500 outstanding carries flags 2.
    EXPECT_EQ(above.status(), 0u);
    // This completion brings the outstanding bytes from 1001 to 0, below the lower threshold of
    // 500.
    EXPECT_EQ(above.get()->flags, 2u);
    // 1000 + 1001 bytes: the send above the threshold was delivered in full.
    EXPECT_EQ(ReadN(p.peer, 2001).size(), 2001u);
    p.tcp.CloseAndWait(p.h);
  });
}

// ---- packet trace ------------------------------------------------------------------------

std::string Hex(const std::string &bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  // Unsigned, so that bytes from 0x80 up give indexes of 0 to 15. The byte 0xAB becomes "AB".
  for (unsigned char c : bytes) {
    text += kDigits[c >> 4];
    text += kDigits[c & 15];
  }
  return text;
}

// The next packet-trace line; other lines of the process (the registry
// client's, for one) are skipped. Empty when none came in time.
std::string NextTraceLine(int log) {
  for (std::string line = syslogtest::NextLine(log); !line.empty();
       line = syslogtest::NextLine(log)) {
    if (line.find("corvane:packets:") != std::string::npos) {
      return line;
    }
  }
  return "";
}

TEST(tcp_trace, SendGathersAcrossFragmentsAndFailedReceivesTraceNothing) {
  nettest::InNetNamespace([] {
    int log = syslogtest::BindPrivateDevLog();
    ASSERT_GE(log, 0) << "no private mount namespace";
    Pair p(InternalTcp());
    p.Connect();
    // Switched on after the connection is made, so the first trace lines read below belong to the
    // send.
    corvane_master_debug = 1;
    corvane_master_debug_log_packets = 3;
    // The trace shows 99 of the 150 bytes: all 10 of the first fragment and 89 of the second. A
    // dump of the first fragment alone would not match.
    const std::string a = Pattern(10, 5);
    const std::string b = Pattern(140, 6);
    Packet pkt({a, b}, 150);
    ASSERT_EQ(p.tcp.Send(p.h, pkt), kPending);
    ASSERT_TRUE(pkt.WaitCompleted());
    std::string before = NextTraceLine(log);
    EXPECT_NE(before.find(":send:"), std::string::npos) << before;
    // The newline in the pattern makes sure that the dump stops after 99 bytes, which are 198 hex
    // digits.
    EXPECT_NE(before.find("total=150, buf[99]=" + Hex((a + b).substr(0, 99)) + "\n"),
              std::string::npos)
        << before;
    std::string after = NextTraceLine(log);
    EXPECT_NE(after.find("total sent=150"), std::string::npos) << after;
    // A reset connection: the receive fails, and no line comes.
    linger abortive{1, 0};
    setsockopt(p.peer, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    close(p.peer);
    // Keeps the destructor from closing the number again, which may belong to another descriptor
    // by then.
    p.peer = -1;
    ASSERT_TRUE(p.inbox.WaitReason());
    EXPECT_EQ(p.inbox.reasons(), std::vector<UINT32>{2});
    timeval shortWait{0, 300000};
    // The check below expects silence, so it waits 300 ms and no longer.
    setsockopt(log, SOL_SOCKET, SO_RCVTIMEO, &shortWait, sizeof shortWait);
    EXPECT_EQ(NextTraceLine(log), "");
    corvane_master_debug = 0;
    p.tcp.CloseAndWait(p.h);
  });
}

// ---- instances ------------------------------------------------------------------------

TEST(tcp_instances, LastReleaseClosesExactlyItsOwnSockets) {
  nettest::InNetNamespace([] {
    // Two instances in one process, whose handles come from a common pool. That is why `b` can be
    // asked about the sockets of `a`, even after `a` is gone.
    Tcp a = InternalTcp();
    Tcp b = InternalTcp();
    Inbox inbox;
    Acceptor acceptor;
    HANDLE a1 = a.OpenAt(&inbox);
    HANDLE aListen = nullptr;
    PLSockaddr local = TcpAddress("127.0.0.1", 0);
    ASSERT_EQ(a.v()->OpenSocket(a.tp(), SCHANDLE{}, &acceptor, Inbox::OnData, &local, 0, &aListen),
              0u);
    ASSERT_EQ(
        a.v()->SetListenMode(a.tp(), aListen, CTL_MULTI_LISTEN_MODE, 0, 4, Acceptor::OnConnect),
        0u);
    HANDLE b1 = b.OpenAt(&inbox);
    PlainListener listener;
    ASSERT_EQ(b.ConnectAndWait(b1, "127.0.0.1", listener.port), 0u);
    // Makes two references, so the first Release gives 1 and must leave the sockets alone.
    a.v()->AddRef(a.tp());
    EXPECT_EQ(a.Release(), 1u);
    EXPECT_NE(b.LocalPort(a1), 0u) << "not closed before the last Release";
    EXPECT_EQ(a.Release(), 0u);
    UINT32 length = 36;
    PLSockaddr out{};
    // Both sockets of `a`, the idle and the listening one, are closed by its last Release, so
    // their handles no longer name anything.
    EXPECT_EQ(b.v()->GetLocalAddress(b.tp(), a1, &out, &length), kBareBadArgument);
    EXPECT_EQ(b.v()->GetLocalAddress(b.tp(), aListen, &out, &length), kBareBadArgument);
    // The connected socket of the other instance is untouched.
    EXPECT_EQ(b.v()->GetLocalAddress(b.tp(), b1, &out, &length), 0u);
    EXPECT_EQ(b.Release(), 0u);
  });
}

} // namespace
