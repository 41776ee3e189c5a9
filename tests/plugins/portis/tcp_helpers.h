// Helpers of the TCP transport tests: an instance of the internal library's
// transport with the calls the tests make, a receive callback that collects
// bytes under a chosen consumption rule, connect and disconnect callbacks
// that record what they saw, and plain system sockets as peers.
#pragma once

#include "test_helpers.h"
#include "udp_helpers.h"
#include "wait_until.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace tcptest {

using udptest::Packet;

constexpr KSSTATUS kPending = KS_TRANSPORT_PENDING;
constexpr KSSTATUS kBareBadArgument = 0xC7EE0004;
constexpr KSSTATUS Code(UINT32 code) {
  return 0xC7EE0000u | code;
}

// An IPv4 TCP transport address.
inline PLSockaddr TcpAddress(const char *dotted, uint16_t port) {
  return udptest::Ip4Address(PLSktType{2, 1, 6}, dotted, port);
}

// Bytes 0, 1, 2 ... as text of `n` bytes, different from one offset to the next.
inline std::string Pattern(size_t n, unsigned seed = 0) {
  std::string text(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    text[i] = static_cast<char>((i * 7 + seed) % 251);
  }
  return text;
}

// A receive callback's context. `consume(n)` says how many of n bytes it
// takes (all by default); only the taken bytes are kept.
class Inbox {
public:
  std::function<UINT32(UINT32)> consume;

  static void OnData(PVOID context, UINT32 flags, UINT32 length, PVOID data, UINT32 *consumed) {
    auto *self = static_cast<Inbox *>(context);
    UINT32 take = self->consume ? self->consume(length) : length;
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->calls_.push_back(length);
    self->flags_.push_back(flags);
    self->data_.append(static_cast<const char *>(data), take < length ? take : length);
    *consumed = take;
  }
  static void OnDisconnect(PVOID context, UINT32 reason) {
    auto *self = static_cast<Inbox *>(context);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->reasons_.push_back(reason);
  }
  std::string data() {
    std::lock_guard<std::mutex> lock(mutex_);
    return data_;
  }
  std::vector<UINT32> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  std::vector<UINT32> flags() {
    std::lock_guard<std::mutex> lock(mutex_);
    return flags_;
  }
  std::vector<UINT32> reasons() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reasons_;
  }
  bool WaitBytes(size_t n) {
    return plugintest::WaitUntil([&] { return data().size() >= n; });
  }
  bool WaitReason() {
    return plugintest::WaitUntil([&] { return !reasons().empty(); });
  }

private:
  std::mutex mutex_;
  std::string data_;
  std::vector<UINT32> calls_;
  std::vector<UINT32> flags_;
  std::vector<UINT32> reasons_;
};

// One instance of the transport and the calls the tests make through it.
class Tcp {
public:
  explicit Tcp(I_CONNECTION_TP *tp) : tp_(tp) {}
  I_CONNECTION_TP *tp() const { return tp_; }
  const I_CONNECTION_TPVtbl *v() const { return tp_->lpVtbl; }

  KSSTATUS Open(Inbox *inbox, PLSockaddr *local, UINT32 flags, HANDLE *out) {
    return v()->OpenSocket(tp_, SCHANDLE{}, inbox, Inbox::OnData, local, flags, out);
  }
  HANDLE OpenAt(Inbox *inbox, const char *dotted = "127.0.0.1", uint16_t port = 0,
                UINT32 flags = 0) {
    PLSockaddr local = TcpAddress(dotted, port);
    HANDLE h = nullptr;
    EXPECT_EQ(Open(inbox, &local, flags, &h), 0u);
    return h;
  }
  KSSTATUS Connect(HANDLE h, const char *dotted, uint16_t port, Packet &pkt, UINT32 flags = 0) {
    PLSockaddr to = TcpAddress(dotted, port);
    KSSTATUS st = v()->Connect(tp_, h, &to, flags, pkt.get(), Inbox::OnDisconnect);
    pkt.Returned();
    return st;
  }
  // Connects and waits for the outcome; the packet's status.
  KSSTATUS ConnectAndWait(HANDLE h, const char *dotted, uint16_t port, UINT32 flags = 0) {
    Packet pkt;
    KSSTATUS st = Connect(h, dotted, port, pkt, flags);
    if (st != kPending) {
      return st;
    }
    EXPECT_TRUE(pkt.WaitCompleted());
    return pkt.status();
  }
  KSSTATUS Send(HANDLE h, Packet &pkt) {
    KSSTATUS st = v()->Send(tp_, h, 0, pkt.get());
    pkt.Returned();
    return st;
  }
  KSSTATUS Recv(HANDLE h, Packet &pkt) {
    KSSTATUS st = v()->Recv(tp_, h, pkt.get());
    pkt.Returned();
    return st;
  }
  KSSTATUS Disconnect(HANDLE h, UINT32 flags, Packet &pkt) {
    KSSTATUS st = v()->Disconnect(tp_, h, flags, pkt.get());
    pkt.Returned();
    return st;
  }
  KSSTATUS Close(HANDLE h, Packet &pkt) {
    KSSTATUS st = v()->CloseSocket(tp_, h, pkt.get());
    pkt.Returned();
    return st;
  }
  void CloseAndWait(HANDLE h) {
    Packet pkt;
    ASSERT_EQ(Close(h, pkt), kPending);
    ASSERT_TRUE(pkt.WaitCompleted());
    EXPECT_EQ(pkt.status(), 0u);
  }
  uint16_t LocalPort(HANDLE h) {
    PLSockaddr address{};
    UINT32 length = sizeof address;
    EXPECT_EQ(v()->GetLocalAddress(tp_, h, &address, &length), 0u);
    return ntohs(address.Sockaddr.Ip4.sin_port);
  }
  KSSTATUS Control(HANDLE h, UINT32 code, void *input, UINT32 length) {
    return v()->Control(tp_, h, code, input, length, nullptr, nullptr);
  }
  UINT32 Release() { return v()->Release(tp_); }

private:
  I_CONNECTION_TP *tp_;
};

// A new instance of the internal library's copy; starts the module first.
inline Tcp InternalTcp() {
  portistest::StartPortis();
  void *out = nullptr;
  ORVIK_IClassFactory *cf = portistest::Factory(&iTcpClassFactory);
  EXPECT_EQ(cf->lpVtbl->CreateInstance(cf, nullptr, &IID_IConnectionTransport_1, &out), 0u);
  return Tcp(static_cast<I_CONNECTION_TP *>(out));
}

// A plain listening socket on `dotted`, system-chosen port.
struct PlainListener {
  int fd = -1;
  uint16_t port = 0;
  explicit PlainListener(const char *dotted = "127.0.0.1") {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, dotted, &sa.sin_addr);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    EXPECT_EQ(listen(fd, 64), 0);
    socklen_t length = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &length);
    port = ntohs(sa.sin_port);
  }
  ~PlainListener() { close(fd); }
  int Accept() { return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }
};

// A plain client connected to `dotted`:`port`, or -1.
inline int PlainConnect(const char *dotted, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, dotted, &sa.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline bool WriteAll(int fd, const std::string &data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) {
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads exactly n bytes (5 s receive time-out); shorter on end or error.
inline std::string ReadN(int fd, size_t n) {
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[65536];
  while (out.size() < n) {
    size_t want = n - out.size() < sizeof buf ? n - out.size() : sizeof buf;
    ssize_t got = recv(fd, buf, want, 0);
    if (got <= 0) {
      break;
    }
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

// A connect callback for listening sockets: takes every connection (or
// refuses when `refuse` is set) and hands out a packet and the inbox.
class Acceptor {
public:
  std::atomic<bool> refuse{false};

  static KSSTATUS OnConnect(PVOID context, PLSockaddr *remote, HANDLE newSocket, void **ctxOut,
                            PFN_DISCCALLBACK *discOut, AsyncPkt **pktOut) {
    auto *self = static_cast<Acceptor *>(context);
    if (self->refuse.load()) {
      return Code(1);
    }
    std::lock_guard<std::mutex> lock(self->mutex_);
    auto conn = std::make_unique<Conn>();
    conn->handle = newSocket;
    conn->remotePort = ntohs(remote->Sockaddr.Ip4.sin_port);
    *ctxOut = &conn->inbox;
    *discOut = Inbox::OnDisconnect;
    *pktOut = conn->connectPkt.get();
    self->conns_.push_back(std::move(conn));
    return 0;
  }

  struct Conn {
    HANDLE handle = nullptr;
    uint16_t remotePort = 0;
    Inbox inbox;
    Packet connectPkt;
  };
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return conns_.size();
  }
  Conn *at(size_t i) {
    std::lock_guard<std::mutex> lock(mutex_);
    return conns_.at(i).get();
  }
  bool WaitCount(size_t n) {
    return plugintest::WaitUntil([&] { return count() >= n; });
  }

private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<Conn>> conns_;
};

} // namespace tcptest
