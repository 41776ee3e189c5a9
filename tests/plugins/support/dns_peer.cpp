/*
 * Links two network namespaces with a veth pair and runs a DNS server at the far end: either a
 * real dnsmasq or a forked loop that receives datagrams and never replies. Each server is a child
 * process whose pid its object keeps and whose destructor ends it through StopChild. Queries are
 * counted from the test's side, out of dnsmasq's log for one and out of a pipe for the other.
 * ConnectPeer has to succeed before either Start, because both servers bind kServerAddress, which
 * the link brings into the peer's namespace.
 */
#include "dns_peer.h"

#include "wait_until.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace dnstest {

namespace {

const char kServerLink[] = "vdns1";
const char kClientLink[] = "vdns0";

// The stream is closed before its state is read, so a write error that shows only when the buffer
// is flushed also gives false.
bool WriteNewFile(const std::string &path, const std::string &content) {
  std::ofstream out(path, std::ios::trunc);
  out << content;
  out.close();
  return static_cast<bool>(out);
}

} // namespace

// The order of the chain matters. The server end moves first, since a link loses its addresses and
// goes down when it changes namespace, and readiness is awaited last, since a veth end has no
// carrier until its partner is up.
bool ConnectPeer(const nettest::Peer &peer) {
  nettest::Net local = nettest::Local();
  return local.AddVethPair(kClientLink, kServerLink) && peer.TakeLink(kServerLink) &&
         local.AddAddress(kClientLink, std::string(kClientAddress) + "/24") &&
         local.SetLinkUp(kClientLink, true) &&
         peer.net().AddAddress(kServerLink, std::string(kServerAddress) + "/24") &&
         peer.net().SetLinkUp(kServerLink, true) && local.WaitLinkReady(kClientLink) &&
         peer.net().WaitLinkReady(kServerLink);
}

std::string DnsmasqProgram() {
  for (const char *path : {"/usr/sbin/dnsmasq", "/sbin/dnsmasq", "/usr/bin/dnsmasq"}) {
    if (access(path, X_OK) == 0) {
      return path;
    }
  }
  return std::string();
}

std::string ReadWholeFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A pid of 0 or -1 must not reach kill, which would signal the caller's process group or every
// process it may signal. The check also makes this a no-op for a peer that never started.
void StopChild(pid_t pid, int signal) {
  if (pid <= 0) {
    return;
  }
  kill(pid, signal);
  // The poll that sees the end also reaps the child, so the pid must not be used after it
  // succeeds.
  const bool ended = plugintest::WaitUntil([&] { return waitpid(pid, nullptr, WNOHANG) == pid; },
                                           std::chrono::seconds(5));
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

pid_t RunDnsmasq(const nettest::Peer &peer, const std::vector<std::string> &args,
                 const std::string &log, const std::string &ready, const char *what) {
  // Made before the fork: the child only executes.
  std::vector<char *> argv;
  for (const std::string &arg : args) {
    argv.push_back(const_cast<char *>(arg.c_str()));
  }
  argv.push_back(nullptr);
  const pid_t pid = peer.Fork([&argv] {
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, STDIN_FILENO);
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
    }
    execv(argv[0], argv.data());
    return 127;
  });
  if (pid <= 0) {
    return -1;
  }
  bool exited = false;
  const bool up = plugintest::WaitUntil([&] {
    // An early exit ends the wait at once instead of running into the timeout. The child is
    // already reaped then, so `exited` keeps StopChild away from its pid below.
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      exited = true;
      return true;
    }
    return ReadWholeFile(log).find(ready) != std::string::npos;
  });
  if (exited || !up) {
    ADD_FAILURE() << "dnsmasq did not start" << what << "; its log:\n" << ReadWholeFile(log);
    if (!exited) {
      StopChild(pid, SIGTERM);
    }
    return -1;
  }
  return pid;
}

DnsPeer::~DnsPeer() {
  StopChild(pid_, SIGTERM);
}

bool DnsPeer::Start(const nettest::Peer &peer, const std::string &dir, const std::string &hosts) {
  const std::string program = DnsmasqProgram();
  if (program.empty()) {
    ADD_FAILURE() << "dnsmasq is not installed: run scripts/setup.sh (package dnsmasq-base)";
    return false;
  }
  const std::string hostsFile = dir + "/dns-hosts";
  log_ = dir + "/dnsmasq.log";
  // Emptying the log keeps a ready line from an earlier run in the same directory from passing for
  // this one's.
  if (!WriteNewFile(hostsFile, hosts) || !WriteNewFile(log_, "")) {
    ADD_FAILURE() << "cannot write the peer's files in " << dir;
    return false;
  }
  const std::vector<std::string> args = {program,
                                         "--keep-in-foreground",
                                         "--conf-file=/dev/null",
                                         "--user=root",
                                         "--group=root",
                                         std::string("--listen-address=") + kServerAddress,
                                         "--bind-interfaces",
                                         "--no-resolv",
                                         "--no-hosts",
                                         "--addn-hosts=" + hostsFile,
                                         "--local=/test/",
                                         "--log-queries",
                                         "--log-facility=" + log_,
                                         "--pid-file=" + dir + "/dnsmasq.pid"};
  // Ready once it has read its names: its sockets are bound before that.
  pid_ = RunDnsmasq(peer, args, log_, "read " + hostsFile, "");
  return pid_ > 0;
}

std::string DnsPeer::Log() const {
  return ReadWholeFile(log_);
}

int DnsPeer::Queries(const std::string &name) const {
  const std::string wanted = "query[A] " + name + " from ";
  std::istringstream lines(Log());
  int count = 0;
  for (std::string line; std::getline(lines, line);) {
    for (size_t at = 0; at + wanted.size() <= line.size(); ++at) {
      if (strncasecmp(line.c_str() + at, wanted.c_str(), wanted.size()) == 0) {
        ++count;
        break;
      }
    }
  }
  return count;
}

// The child is stopped before the read end closes, so it never writes to a pipe without a reader.
SilentPeer::~SilentPeer() {
  StopChild(pid_, SIGTERM);
  if (pipe_ >= 0) {
    close(pipe_);
  }
}

bool SilentPeer::Start(const nettest::Peer &peer) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return false;
  }
  const int readEnd = fds[0];
  const int writeEnd = fds[1];
  pid_ = peer.Fork([readEnd, writeEnd] {
    // Plain system calls only.
    close(readEnd);
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    inet_pton(AF_INET, kServerAddress, &address.sin_addr);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
      return 1;
    }
    // 'R' reports a successful bind. If the bind fails, the child returns without writing it.
    char mark = 'R';
    if (write(writeEnd, &mark, 1) != 1) {
      return 1;
    }
    char packet[1500];
    for (;;) {
      if (recv(fd, packet, sizeof packet, 0) >= 0) {
        mark = 'Q';
        if (write(writeEnd, &mark, 1) != 1) {
          return 1;
        }
      }
    }
  });
  // The parent must drop its own write end, or the read below would block forever when the child
  // ends before writing 'R'.
  close(writeEnd);
  pipe_ = readEnd;
  if (pid_ <= 0) {
    return false;
  }
  char mark = 0;
  ssize_t n;
  while ((n = read(pipe_, &mark, 1)) < 0 && errno == EINTR) {
  }
  if (n != 1 || mark != 'R') {
    ADD_FAILURE() << "the silent peer could not bind " << kServerAddress << ":53";
    return false;
  }
  // Waiting for 'R' needed a blocking read, but Queries must return as soon as the pipe is empty.
  fcntl(pipe_, F_SETFL, fcntl(pipe_, F_GETFL) | O_NONBLOCK);
  return true;
}

// Bytes are gone once read, so count_ carries the total between calls: 70 waiting bytes are taken
// as 64 and then 6. Start has already consumed the 'R', so it is not counted.
int SilentPeer::Queries() {
  char marks[64];
  for (;;) {
    const ssize_t n = read(pipe_, marks, sizeof marks);
    if (n <= 0) {
      break;
    }
    count_ += static_cast<int>(n);
  }
  return count_;
}

} // namespace dnstest
