// Helpers of the UDP transport tests: transport addresses, packets that
// record their completion, a receive callback that collects datagrams, and
// plain system sockets as peers.
#pragma once

#include "ks_transport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace udptest {

// An IPv4 transport address of the socket kind `kind`.
inline PLSockaddr Ip4Address(const PLSktType &kind, const char *dotted, uint16_t port) {
  PLSockaddr address{};
  address.Sock = kind;
  address.SockaddrMax = 16;
  address.SockaddrLen = 16;
  address.Sockaddr.Ip4.sin_family = 2;
  address.Sockaddr.Ip4.sin_port = htons(port);
  EXPECT_EQ(inet_pton(AF_INET, dotted, address.Sockaddr.Ip4.sin_addr), 1) << dotted;
  return address;
}

// An IPv4 UDP transport address.
inline PLSockaddr UdpAddress(const char *dotted, uint16_t port) {
  return Ip4Address(PLSktType{2, 2, 17}, dotted, port);
}

inline std::string DottedOf(const PLSockaddr &address) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, address.Sockaddr.Ip4.sin_addr, text, sizeof text);
  return text;
}

inline uint16_t PortOf(const PLSockaddr &address) {
  return ntohs(address.Sockaddr.Ip4.sin_port);
}

// A packet with its completion entry and fragments, completed through a
// routine (type 0) that records what it saw.
class Packet {
public:
  explicit Packet(std::vector<std::string> parts = {}, UINT32 bytesToTransfer = 0)
      : parts_(std::move(parts)) {
    link_.owner = this;
    AsyncPkt &pkt = link_.pkt;
    pkt.compList.Flink = pkt.compList.Blink = &comp_.listEntry;
    comp_.listEntry.Flink = comp_.listEntry.Blink = &pkt.compList;
    comp_.completionType = CTL_CALLBACK_COMPLETION_TYPE;
    comp_.pCallbackProcedure = OnComplete;
    frags_.resize(parts_.size());
    pkt.fragList.Flink = pkt.fragList.Blink = &pkt.fragList;
    for (size_t i = 0; i < parts_.size(); ++i) {
      FragEntry &frag = frags_[i];
      frag.pBuffer = parts_[i].data();
      frag.byteOffset = 0;
      frag.byteCount = static_cast<UINT32>(parts_[i].size());
      frag.listEntry.Flink = &pkt.fragList;
      frag.listEntry.Blink = pkt.fragList.Blink;
      pkt.fragList.Blink->Flink = &frag.listEntry;
      pkt.fragList.Blink = &frag.listEntry;
    }
    pkt.bytesToTransfer = bytesToTransfer;
    pkt.status = 0xFFFFFFFF;
    pkt.bytesTransferred = 0xFFFFFFFF;
  }
  Packet(const Packet &) = delete;
  Packet &operator=(const Packet &) = delete;

  AsyncPkt *get() { return &link_.pkt; }
  // The bytes of fragment `i` (what a receive wrote there).
  const std::string &part(size_t i) const { return parts_.at(i); }
  // Call right after the operation returned.
  void Returned() { returned_ = true; }

  int completions() const { return completions_.load(); }
  bool completedBeforeReturn() const { return completedBeforeReturn_.load(); }
  KSSTATUS status() const { return status_.load(); }
  UINT32 bytes() const { return bytes_.load(); }
  // Waits (at most `limit`) for the first completion.
  bool WaitCompleted(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return done_.wait_for(lock, limit, [this] { return completions_.load() > 0; });
  }

private:
  struct Link {
    AsyncPkt pkt; // first: the routine gets its address
    Packet *owner;
  };
  static void OnComplete(AsyncPkt *pkt) {
    Packet *self = reinterpret_cast<Link *>(pkt)->owner;
    self->status_ = pkt->status;
    self->bytes_ = pkt->bytesTransferred;
    self->completedBeforeReturn_ = !self->returned_.load();
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->completions_.fetch_add(1);
    self->done_.notify_all();
  }

  Link link_{};
  CompEntry comp_{};
  std::vector<std::string> parts_;
  std::vector<FragEntry> frags_;
  std::atomic<bool> returned_{false};
  std::atomic<bool> completedBeforeReturn_{false};
  std::atomic<int> completions_{0};
  std::atomic<KSSTATUS> status_{0};
  std::atomic<UINT32> bytes_{0};
  std::mutex mutex_;
  std::condition_variable done_;
};

// One datagram as a receive callback saw it.
struct Datagram {
  std::string from;
  uint16_t port = 0;
  std::string data;
  const PLSockaddr *fromRecord = nullptr; // the transport's record
  UINT32 flags = 0;
};

// A receive callback's context: every datagram, in order.
class Inbox {
public:
  static void OnDatagram(PVOID context, PLSockaddr *from, UINT32 flags, UINT32 length, PVOID data) {
    auto *self = static_cast<Inbox *>(context);
    Datagram d;
    d.from = DottedOf(*from);
    d.port = PortOf(*from);
    d.data.assign(static_cast<const char *>(data), length);
    d.fromRecord = from;
    d.flags = flags;
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->got_.push_back(d);
    self->arrived_.notify_all();
  }

  // Waits (at most `limit`) until `n` datagrams have come.
  bool WaitFor(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, limit, [&] { return got_.size() >= n; });
  }
  std::vector<Datagram> All() {
    std::lock_guard<std::mutex> lock(mutex_);
    return got_;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return got_.size();
  }

private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Datagram> got_;
};

// A plain UDP socket bound to `dotted`:`port`; -1 on failure.
inline int PlainSocket(const char *dotted, uint16_t port, bool reuse = false) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  const int on = 1;
  if (reuse) {
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  inet_pton(AF_INET, dotted, &at.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline uint16_t BoundPort(int fd) {
  sockaddr_in at{};
  socklen_t length = sizeof at;
  getsockname(fd, reinterpret_cast<sockaddr *>(&at), &length);
  return ntohs(at.sin_port);
}

inline bool PlainSend(int fd, const char *dotted, uint16_t port, const std::string &data) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, dotted, &to.sin_addr);
  return sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) ==
         static_cast<ssize_t>(data.size());
}

// The next datagram on a plain socket within `seconds`: data and sender
// port; false on time-out.
inline bool PlainReceive(int fd, std::string *data, uint16_t *port = nullptr, int seconds = 10) {
  timeval limit{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char buffer[2048];
  sockaddr_in from{};
  socklen_t length = sizeof from;
  ssize_t n = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from), &length);
  if (n < 0) {
    return false;
  }
  data->assign(buffer, static_cast<size_t>(n));
  if (port != nullptr) {
    *port = ntohs(from.sin_port);
  }
  return true;
}

} // namespace udptest
