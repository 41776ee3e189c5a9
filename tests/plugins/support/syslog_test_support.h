// kstl's syslog lines as the tests read them: from a datagram socket bound at
// /dev/log inside a private mount namespace, so the machine's own log is
// never touched.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <string>

namespace syslogtest {

// Puts a fresh /dev holding only our log socket in a private namespace and
// returns the socket (reads time out after 5 s), or -1.
inline int BindPrivateDevLog() {
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0) {
    return -1;
  }
  int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, "/dev/log");
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    return -1;
  }
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// The next line logged; empty when none came in time.
inline std::string NextLine(int fd) {
  char buf[1024];
  ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

} // namespace syslogtest
