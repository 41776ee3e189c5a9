// The TCP transport under threads (run under ThreadSanitizer in CI):
// concurrent Recv calls on held bytes, and the long test of connects,
// transfers and closes racing a listener that is closed during accepts.
//
// --tcp-stress-seconds=N (default 3) sets the length of the stress test.
#include "netns.h"
#include "tcp_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace tcptest;
using plugintest::WaitUntil;

// The first argument with the prefix wins, so `--tcp-stress-seconds=10` gives 10. Text after the
// `=` that doesn't start with a number gives 0, and then the stress loops never run and the final
// check for at least one exchange fails.
long StressSeconds() {
  const std::string prefix = "--tcp-stress-seconds=";
  for (const std::string &arg : ::testing::internal::GetArgvs()) {
    if (arg.compare(0, prefix.size(), prefix) == 0) {
      return std::strtol(arg.c_str() + prefix.size(), nullptr, 10);
    }
  }
  return 3;
}

TEST(tcp_data, ConcurrentRecvDeliversEachByteOnce) {
  nettest::InNetNamespace([] {
    Tcp tcp = InternalTcp();
    for (int round = 0; round < 20; ++round) {
      Inbox inbox;
      // Taking 0 bytes in the callback leaves the data held by the transport, so the readers below
      // have something to fetch with Recv.
      inbox.consume = [](UINT32) { return 0u; };
      PlainListener listener;
      HANDLE h = tcp.OpenAt(&inbox);
      ASSERT_EQ(tcp.ConnectAndWait(h, "127.0.0.1", listener.port, 1), 0u);
      int peer = listener.Accept();
      ASSERT_GE(peer, 0);
      std::string sent = Pattern(1500, static_cast<unsigned>(round));
      ASSERT_TRUE(WriteAll(peer, sent));
      ASSERT_TRUE(WaitUntil([&] { return !inbox.calls().empty(); }));
      // What the first callback reported is the expected total, not the 1500 written, since TCP
      // may hand the data over in several parts.
      const UINT32 held = inbox.calls()[0];
      std::atomic<UINT32> delivered{0};
      std::string pieces[2];
      auto reader = [&](int which) {
        for (;;) {
          // A 7-byte buffer makes both readers come back many times and so overlap: 1500 held
          // bytes take 214 full packets and one of 2 bytes.
          Packet pkt({std::string(7, '\0')});
          KSSTATUS st = tcp.Recv(h, pkt);
          // The bytes are read straight after a pending status with no wait, so the loop relies on
          // Recv having filled the packet by the time it returns. Any other status ends the reader
          // and must be Code(8).
          if (st != kPending) {
            EXPECT_EQ(st, Code(8));
            return;
          }
          delivered += pkt.bytes();
          // Each reader appends only to its own string, so no lock is needed; the shared total is
          // atomic. The substr drops the unused tail of a short last packet.
          pieces[which] += pkt.part(0).substr(0, pkt.bytes());
        }
      };
      std::thread a(reader, 0);
      std::thread b(reader, 1);
      a.join();
      b.join();
      EXPECT_EQ(delivered.load(), held);
      std::string all = pieces[0] + pieces[1];
      std::string expected = sent.substr(0, held);
      // Which reader got which piece is up to the scheduler: "abcd" may come back as "cdab".
      // Sorting both sides compares how often each byte value occurs, whatever the order.
      std::sort(all.begin(), all.end());
      std::sort(expected.begin(), expected.end());
      EXPECT_TRUE(all == expected) << "a byte went out twice or not at all";
      close(peer);
      tcp.CloseAndWait(h);
    }
    EXPECT_EQ(tcp.Release(), 0u);
  });
}

// Eight threads connect to a multi-listen socket, exchange data and close,
// while a second listener is made and closed again and again with peers
// connecting to it.
TEST(tcp_stress, ConnectSendReceiveCloseWhileListenersClose) {
  const long seconds = StressSeconds();
  nettest::InNetNamespace(
      [seconds] {
        Tcp tcp = InternalTcp();
        Acceptor acceptor;
        HANDLE server = nullptr;
        // Port 0 lets the system pick a free port. The closer thread reuses this address for its
        // own listeners, which therefore don't collide with the server, and LocalPort tells the
        // peers where to connect.
        PLSockaddr local = TcpAddress("127.0.0.1", 0);
        ASSERT_EQ(
            tcp.v()->OpenSocket(tcp.tp(), SCHANDLE{}, &acceptor, Inbox::OnData, &local, 0, &server),
            0u);
        ASSERT_EQ(tcp.v()->SetListenMode(tcp.tp(), server, CTL_MULTI_LISTEN_MODE, 8, 0xFFFF,
                                         Acceptor::OnConnect),
                  0u);
        const uint16_t port = tcp.LocalPort(server);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        std::atomic<long> exchanges{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
          threads.emplace_back([&, t] {
            unsigned round = 0;
            while (std::chrono::steady_clock::now() < end) {
              Inbox inbox;
              HANDLE h = tcp.OpenAt(&inbox);
              if (tcp.ConnectAndWait(h, "127.0.0.1", port, 1) == 0) {
                std::string data = Pattern(300 + t, round++);
                Packet pkt({data}, static_cast<UINT32>(data.size()));
                if (tcp.Send(h, pkt) == kPending && pkt.WaitCompleted(5s)) {
                  exchanges++;
                }
                // The round counter moves only on a successful connect. Counts 1 and 3 skip the
                // disconnect, 2 passes 2 and 4 passes 1, so closes with and without a prior
                // disconnect both occur.
                if (round % 2 == 0) {
                  Packet disc;
                  tcp.Disconnect(h, round % 4 == 0 ? 1 : 2, disc);
                }
              }
              // Runs after a failed connect too, and must finish before the inbox, which the
              // socket's callbacks use, goes out of scope.
              tcp.CloseAndWait(h);
            }
          });
        }
        // Listeners closed while peers connect to them; between them, the
        // server's sockets whose peers left are closed.
        std::vector<bool> reaped;
        std::thread closer([&] {
          while (std::chrono::steady_clock::now() < end) {
            // Keeps one flag per accepted socket, at the same index as in the acceptor, which
            // grows while the test runs. The flag stops a handle from being closed twice; only
            // this thread touches the vector.
            for (size_t i = reaped.size(); i < acceptor.count(); ++i) {
              reaped.push_back(false);
            }
            for (size_t i = 0; i < reaped.size(); ++i) {
              if (!reaped[i] && !acceptor.at(i)->inbox.reasons().empty()) {
                Packet pkt;
                if (tcp.Close(acceptor.at(i)->handle, pkt) == kPending) {
                  pkt.WaitCompleted();
                }
                reaped[i] = true;
              }
            }
            Acceptor other;
            HANDLE listening = nullptr;
            if (tcp.v()->OpenSocket(tcp.tp(), SCHANDLE{}, &other, Inbox::OnData, &local, 0,
                                    &listening) != 0) {
              continue;
            }
            // The other threads keep changing the count, so the mode varies between passes: 6
            // gives multi-listen, 7 single-listen.
            UINT32 mode =
                (exchanges.load() % 2 == 0) ? CTL_MULTI_LISTEN_MODE : CTL_SINGLE_LISTEN_MODE;
            tcp.v()->SetListenMode(tcp.tp(), listening, mode, 2, 4, Acceptor::OnConnect);
            const uint16_t otherPort = tcp.LocalPort(listening);
            std::vector<int> peers;
            for (int i = 0; i < 3; ++i) {
              int fd = PlainConnect("127.0.0.1", otherPort);
              // A refused connection is tolerated, as the test is about the close that follows and
              // not about how many peers get in.
              if (fd >= 0) {
                peers.push_back(fd);
              }
            }
            tcp.CloseAndWait(listening);
            for (int fd : peers) {
              close(fd);
            }
            // A connect packet completes just after its callback returned.
            for (size_t i = 0; i < other.count(); ++i) {
              EXPECT_TRUE(other.at(i)->connectPkt.WaitCompleted(10s));
            }
            // Sockets the connect callback handed out are closed here.
            for (size_t i = 0; i < other.count(); ++i) {
              Packet pkt;
              if (tcp.Close(other.at(i)->handle, pkt) == kPending) {
                pkt.WaitCompleted();
              }
            }
          }
        });
        for (auto &t : threads) {
          t.join();
        }
        // Both the workers and the closer use the server's sockets and this frame's locals by
        // reference, so all are joined before the server is closed.
        closer.join();
        EXPECT_GT(exchanges.load(), 0);
        tcp.CloseAndWait(server);
        // Everything else (accepted sockets) goes with the last Release.
        EXPECT_EQ(tcp.Release(), 0u);
      },
      {}, static_cast<unsigned>(seconds + 60));
}

} // namespace
