/*
 * Sets up the far side of a DHCP exchange in a peer network namespace and records what the client
 * sent. ConnectPeer must come first, since both servers need the addressed link it makes. After
 * that a test starts either dnsmasq, for real server behaviour, or a forked responder that builds
 * each answer from the request and damages it in one chosen way. The responder shares no memory
 * with the test: it appends records to a file, which the test reads back and parses, and a pipe
 * tells the test when the port is bound.
 */
#include "dhcp_peer.h"

#include "dns_peer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <net/if.h>
#include <netinet/in.h>
#include <set>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace dhcptest {

namespace {

// Length of the fixed BOOTP header. The 4-byte magic cookie follows it, so options begin at offset
// 240.
constexpr size_t kHeader = 236;

// The length goes into a single byte, so a value must not exceed 255 bytes.
void AppendOption(std::string *out, uint8_t code, const std::string &value) {
  out->push_back(static_cast<char>(code));
  out->push_back(static_cast<char>(value.size()));
  out->append(value);
}

} // namespace

// Steps through the options by code and length until it meets option 55. With a 1-byte option 53
// at 240, the next code is at 243 and its value at 245. A request shorter than 240 bytes, an end
// mark or an option running past the end gives an empty string.
std::string RequestedCodes(const std::string &request) {
  size_t at = kHeader + 4;
  while (at < request.size()) {
    const auto code = static_cast<uint8_t>(request[at]);
    if (code == 255) {
      break;
    }
    // A pad option is a lone byte with no length after it.
    if (code == 0) {
      ++at;
      continue;
    }
    if (at + 1 >= request.size()) {
      break;
    }
    const size_t size = static_cast<uint8_t>(request[at + 1]);
    if (at + 2 + size > request.size()) {
      break;
    }
    if (code == 55) {
      return request.substr(at + 2, size);
    }
    at += 2 + size;
  }
  return std::string();
}

bool ConnectPeer(const nettest::Peer &peer) {
  nettest::Net local = nettest::Local();
  // The order matters: an interface loses its addresses when it moves to another namespace, so the
  // server end is handed over before it gets its address. The chain stops at the first step that
  // fails.
  if (!(local.AddVethPair(kClientLink, kServerLink) && peer.TakeLink(kServerLink) &&
        local.AddAddress(kClientLink, std::string(kClientAddress) + "/24") &&
        local.SetLinkUp(kClientLink, true) &&
        peer.net().AddAddress(kServerLink, std::string(kServerAddress) + "/24") &&
        peer.net().SetLinkUp(kServerLink, true))) {
    return false;
  }
  return local.WaitLinkReady(kClientLink) && peer.net().WaitLinkReady(kServerLink);
}

std::array<uint8_t, 6> HardwareAddress(const std::string &dev) {
  std::array<uint8_t, 6> address{};
  // The socket is only a handle for the ioctl and sends nothing. It belongs to the calling
  // thread's namespace, which decides where the name is looked up.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  // At most 15 characters are copied into a zeroed structure, so the name stays terminated and a
  // longer one is cut.
  std::strncpy(request.ifr_name, dev.c_str(), IFNAMSIZ - 1);
  if (fd < 0 || ioctl(fd, SIOCGIFHWADDR, &request) != 0) {
    ADD_FAILURE() << "no hardware address for " << dev << ": " << std::strerror(errno);
  } else {
    std::memcpy(address.data(), request.ifr_hwaddr.sa_data, address.size());
  }
  if (fd >= 0) {
    close(fd);
  }
  return address;
}

// ---- dnsmasq ------------------------------------------------------------------

DhcpServer::~DhcpServer() {
  dnstest::StopChild(pid_, SIGTERM);
}

bool DhcpServer::Start(const nettest::Peer &peer, const std::string &dir, const std::string &tree,
                       const std::string &context) {
  const std::string program = dnstest::DnsmasqProgram();
  if (program.empty()) {
    ADD_FAILURE() << "dnsmasq is not installed: run scripts/setup.sh (package dnsmasq-base)";
    return false;
  }
  // Emptied first, because readiness is judged by a line in this log and one left by an earlier
  // run would match at once.
  log_ = dir + "/dnsmasq-dhcp.log";
  { std::ofstream empty(log_, std::ios::trunc); }
  // The empty configuration keeps the machine's own dnsmasq settings out, and port 0 turns DNS
  // off. A static range serves no addresses from a pool. dnsmasq splits option values at commas,
  // so tree and context must not contain any.
  const std::vector<std::string> args = {program,
                                         "--keep-in-foreground",
                                         "--conf-file=/dev/null",
                                         "--port=0",
                                         "--user=root",
                                         "--group=root",
                                         std::string("--interface=") + kServerLink,
                                         "--bind-interfaces",
                                         "--dhcp-range=192.0.2.0,static,255.255.255.0",
                                         "--dhcp-option=85,198.51.100.7,198.51.100.8",
                                         "--dhcp-option=86," + tree,
                                         "--dhcp-option=87," + context,
                                         "--log-dhcp",
                                         "--log-facility=" + log_,
                                         "--pid-file=" + dir + "/dnsmasq-dhcp.pid",
                                         "--dhcp-leasefile=" + dir + "/dnsmasq-dhcp.leases"};
  // Its DHCP socket is bound before it logs the range it serves.
  pid_ = dnstest::RunDnsmasq(peer, args, log_, "DHCP, static leases only on 192.0.2.0",
                             " as a DHCP server");
  return pid_ > 0;
}

std::string DhcpServer::Log() const {
  return dnstest::ReadWholeFile(log_);
}

// ---- scripted responder ------------------------------------------------------------

std::string ResponderOption(uint8_t code) {
  switch (code) {
  case 85:
    return std::string(reinterpret_cast<const char *>(kOption85), sizeof kOption85);
  case 86:
    return "TOLVAR-TREE";
  case 87:
    return "O=Tolvar";
  default:
    // A value made of its own code, such as 06 06 06 06 for option 6, shows a test which option it
    // came from.
    return std::string(4, static_cast<char>(code));
  }
}

std::string BuildReply(const std::string &request, Reply reply) {
  if (reply == Reply::kSilence || request.size() < kHeader + 4) {
    return std::string();
  }
  // Copying the header gives back the client's transaction id, ciaddr and hardware address, so the
  // answer matches the request except where a line below changes it.
  std::string out = request.substr(0, kHeader);
  out[0] = reply == Reply::kBootRequest ? 1 : 2;
  out[3] = 0;
  if (reply == Reply::kOtherXid) {
    // XOR with a nonzero value is certain to change the byte, whatever id the client drew. The id
    // is at bytes 4 to 7, the hardware address from byte 28.
    out[7] = static_cast<char>(out[7] ^ 0x5A);
  }
  if (reply == Reply::kOtherChaddr) {
    out[28 + 5] = static_cast<char>(out[28 + 5] ^ 0x01);
  }
  if (reply == Reply::kHeaderOnly) {
    return out;
  }
  const char cookie[4] = {99, static_cast<char>(130), 83, 99};
  out.append(cookie, 4);
  if (reply == Reply::kBadCookie) {
    out[kHeader + 3] = 98;
  }
  if (reply == Reply::kCookieOnly) {
    return out;
  }
  AppendOption(&out, 53, std::string(1, 5)); // DHCPACK
  AppendOption(&out, 54, std::string("\xC0\x00\x02\x01", 4));
  const std::string codes = RequestedCodes(request);
  for (size_t i = 0; i < codes.size(); ++i) {
    const auto code = static_cast<uint8_t>(codes[i]);
    if (reply == Reply::kMissingOne && code == 86) {
      continue;
    }
    std::string value = ResponderOption(code);
    if (reply == Reply::kTruncatedLast && i + 1 == codes.size()) {
      // The length claims ten bytes more than the datagram holds.
      out.push_back(static_cast<char>(code));
      // If the last option is 87, its 8 bytes are announced as 18. No end mark follows either, so
      // the datagram stops inside the option.
      out.push_back(static_cast<char>(value.size() + 10));
      out.append(value);
      return out;
    }
    AppendOption(&out, code, value);
  }
  out.push_back(static_cast<char>(255));
  return out;
}

Responder::~Responder() {
  dnstest::StopChild(pid_, SIGKILL);
}

bool Responder::Start(const nettest::Peer &peer, const std::string &dir, Reply reply) {
  file_ = dir + "/dhcp-requests";
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return false;
  }
  const int readEnd = fds[0];
  const int writeEnd = fds[1];
  const std::string file = file_;
  pid_ = peer.Fork([readEnd, writeEnd, file, reply] {
    // With its copy of the read end closed, the child holds only the end it writes to.
    close(readEnd);
    const int out = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(67);
    if (out < 0 || fd < 0 ||
        bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
      return 1;
    }
    char mark = 'R';
    // Sent only after the file is open and the port bound, so the test cannot send a request
    // before there is a socket to queue it.
    if (write(writeEnd, &mark, 1) != 1) {
      return 1;
    }
    close(writeEnd);
    // These options make the kernel attach the destination address and the receive time to each
    // datagram as control messages.
    setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    char packet[2048];
    for (;;) {
      sockaddr_in from{};
      char control[256];
      iovec iov{packet, sizeof packet};
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      const ssize_t n = recvmsg(fd, &msg, 0);
      if (n < 0) {
        continue;
      }
      // The kernel's receive stamp: unlike the time this process got to
      // read it, it does not depend on how soon the responder was scheduled.
      timespec now{};
      clock_gettime(CLOCK_REALTIME, &now);
      in_addr to{};
      for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
          in_pktinfo info{};
          std::memcpy(&info, CMSG_DATA(c), sizeof info);
          to = info.ipi_addr;
        } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
          std::memcpy(&now, CMSG_DATA(c), sizeof now);
        }
      }
      const std::string request(packet, static_cast<size_t>(n));
      // One record per request: length (4 bytes), receive time (8), source
      // address (4) and port (2, network order), destination (4), bytes.
      const uint32_t length = static_cast<uint32_t>(n);
      const int64_t ns = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
      // The fields are packed without padding: 4 + 8 + 4 + 2 + 4 = 22 bytes, at offsets 0, 4, 12,
      // 16 and 18. Requests reads the same offsets, so both must change together.
      std::string record(22, '\0');
      std::memcpy(&record[0], &length, 4);
      std::memcpy(&record[4], &ns, 8);
      std::memcpy(&record[12], &from.sin_addr, 4);
      std::memcpy(&record[16], &from.sin_port, 2);
      std::memcpy(&record[18], &to, 4);
      record += request;
      // The record is written before the answer goes out, so a client that has its reply can count
      // on finding its request in the file.
      if (write(out, record.data(), record.size()) != static_cast<ssize_t>(record.size())) {
        return 1;
      }
      const std::string answer = BuildReply(request, reply);
      if (answer.empty() || request.size() < 16) {
        continue;
      }
      sockaddr_in client{};
      client.sin_family = AF_INET;
      client.sin_port = htons(68);
      // Bytes 12 to 15 of the header are ciaddr, already in network order.
      std::memcpy(&client.sin_addr, request.data() + 12, 4);
      sendto(fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr *>(&client),
             sizeof client);
    }
  });
  // While the parent held this end open, its read could not see the end of the pipe, and a child
  // that failed before writing the mark would leave it waiting forever.
  close(writeEnd);
  if (pid_ <= 0) {
    close(readEnd);
    return false;
  }
  char mark = 0;
  ssize_t n;
  while ((n = read(readEnd, &mark, 1)) < 0 && errno == EINTR) {
  }
  close(readEnd);
  // Reading 0 bytes means that the child ended without the mark. pid_ stays set, so the destructor
  // still collects it.
  if (n != 1 || mark != 'R') {
    ADD_FAILURE() << "the responder could not bind 0.0.0.0:67";
    return false;
  }
  return true;
}

std::vector<Responder::Request> Responder::Requests() const {
  const std::string all = dnstest::ReadWholeFile(file_);
  std::vector<Request> requests;
  size_t at = 0;
  constexpr size_t kHead = 22;
  while (at + kHead <= all.size()) {
    uint32_t length = 0;
    std::memcpy(&length, all.data() + at, 4);
    // A record cut short is left for a later call, which reads the file again from the start.
    if (at + kHead + length > all.size()) {
      break; // being written
    }
    Request r;
    std::memcpy(&r.clockNs, all.data() + at + 4, 8);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, all.data() + at + 12, text, sizeof text);
    r.from = text;
    uint16_t port = 0;
    std::memcpy(&port, all.data() + at + 16, 2);
    // Only the port needs its byte order changed; inet_ntop takes addresses in network order as
    // stored.
    r.fromPort = ntohs(port);
    inet_ntop(AF_INET, all.data() + at + 18, text, sizeof text);
    r.to = text;
    r.bytes = all.substr(at + kHead, length);
    requests.push_back(r);
    at += kHead + length;
  }
  return requests;
}

std::vector<Responder::Request> Responder::FirstSends() const {
  std::vector<Request> out;
  std::set<std::string> seen;
  for (Request &r : Requests()) {
    // A resend keeps its transaction id (bytes 4 to 7); a new exchange
    // draws a new one.
    if (r.bytes.size() < 8 || seen.insert(r.bytes.substr(4, 4)).second) {
      // A request too short to hold an id is kept, since it cannot be matched to another. Ids A,
      // A, B give two entries, the first A and B.
      out.push_back(std::move(r));
    }
  }
  return out;
}

} // namespace dhcptest
