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

std::string ReadFile(const std::string &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool WriteNewFile(const std::string &path, const std::string &content) {
  std::ofstream out(path, std::ios::trunc);
  out << content;
  out.close();
  return static_cast<bool>(out);
}

// Ends a child of the peer: SIGTERM, then SIGKILL if it lingers.
void Stop(pid_t pid) {
  if (pid <= 0) {
    return;
  }
  kill(pid, SIGTERM);
  const bool ended = plugintest::WaitUntil([&] { return waitpid(pid, nullptr, WNOHANG) == pid; },
                                           std::chrono::seconds(5));
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

} // namespace

bool ConnectPeer(const nettest::Peer &peer) {
  nettest::Net local = nettest::Local();
  return local.AddVethPair(kClientLink, kServerLink) && peer.TakeLink(kServerLink) &&
         local.AddAddress(kClientLink, std::string(kClientAddress) + "/24") &&
         local.SetLinkUp(kClientLink, true) &&
         peer.net().AddAddress(kServerLink, std::string(kServerAddress) + "/24") &&
         peer.net().SetLinkUp(kServerLink, true);
}

std::string DnsmasqProgram() {
  for (const char *path : {"/usr/sbin/dnsmasq", "/sbin/dnsmasq", "/usr/bin/dnsmasq"}) {
    if (access(path, X_OK) == 0) {
      return path;
    }
  }
  return std::string();
}

DnsPeer::~DnsPeer() {
  Stop(pid_);
}

bool DnsPeer::Start(const nettest::Peer &peer, const std::string &dir, const std::string &hosts) {
  const std::string program = DnsmasqProgram();
  if (program.empty()) {
    ADD_FAILURE() << "dnsmasq is not installed: run scripts/setup.sh (package dnsmasq-base)";
    return false;
  }
  const std::string hostsFile = dir + "/dns-hosts";
  log_ = dir + "/dnsmasq.log";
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
  // Made before the fork: the child only executes.
  std::vector<char *> argv;
  for (const std::string &arg : args) {
    argv.push_back(const_cast<char *>(arg.c_str()));
  }
  argv.push_back(nullptr);
  pid_ = peer.Fork([&argv] {
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, STDIN_FILENO);
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
    }
    execv(argv[0], argv.data());
    return 127;
  });
  if (pid_ <= 0) {
    return false;
  }
  // Ready once it has read its names: its sockets are bound before that.
  const std::string ready = "read " + hostsFile;
  bool exited = false;
  const bool up = plugintest::WaitUntil([&] {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      exited = true;
      return true;
    }
    return Log().find(ready) != std::string::npos;
  });
  if (exited || !up) {
    if (exited) {
      pid_ = -1;
    }
    ADD_FAILURE() << "dnsmasq did not start; its log:\n" << Log();
    return false;
  }
  return true;
}

std::string DnsPeer::Log() const {
  return ReadFile(log_);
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

SilentPeer::~SilentPeer() {
  Stop(pid_);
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
  fcntl(pipe_, F_SETFL, fcntl(pipe_, F_GETFL) | O_NONBLOCK);
  return true;
}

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
