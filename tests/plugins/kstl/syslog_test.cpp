// kstl's syslog lines, read from a datagram socket bound at /dev/log inside a
// private mount namespace, so the machine's own log is never touched.
#include "kstl_internal.h"
#include "kstl_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>

namespace {

// Puts a fresh /dev holding only our log socket in a private namespace.
int BindPrivateDevLog() {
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

std::string NextLine(int fd) {
  char buf[1024];
  ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

IKstl *StartAndCreate() {
  void *cf = nullptr;
  EXPECT_EQ(DllGetClassObject(&CLSID_TolvarKstl, &IID_IClassFactory, &cf), 0u);
  auto *factory = static_cast<ORVIK_IClassFactory *>(cf);
  void *out = nullptr;
  EXPECT_EQ(factory->lpVtbl->CreateInstance(factory, nullptr, &IID_ITolvarKstl_1, &out), 0u);
  return static_cast<IKstl *>(out);
}

TEST(syslog, DebugPrintGoesOutUnderTheKstlIdentityAtUserInfo) {
  InFreshChild([] {
    int fd = BindPrivateDevLog();
    ASSERT_GE(fd, 0) << "no private mount namespace";
    unsetenv("KSTL_DO_NOT_OVERWRITE_OPENLOG");
    EXPECT_EQ(DllStart(), 0u); // its own debug line stays out: mask 0x7f
    IKstl *k = StartAndCreate();
    ASSERT_NE(k, nullptr);
    k->lpVtbl->KsoDebugPrintf(k, const_cast<char *>("hello %d from %s"), 42, "test");
    std::string line = NextLine(fd);
    EXPECT_EQ(line.rfind("<14>", 0), 0u) << line;
    EXPECT_NE(line.find("[KSTL]"), std::string::npos) << line;
    EXPECT_NE(line.find("hello 42 from test"), std::string::npos) << line;
    DllStop();
  });
}

TEST(syslog, HostIdentityIsKeptWhenAskedTo) {
  InFreshChild([] {
    int fd = BindPrivateDevLog();
    ASSERT_GE(fd, 0) << "no private mount namespace";
    setenv("KSTL_DO_NOT_OVERWRITE_OPENLOG", "1", 1);
    openlog("hostident", LOG_NDELAY, LOG_USER);
    EXPECT_EQ(DllStart(), 0u);
    IKstl *k = StartAndCreate();
    ASSERT_NE(k, nullptr);
    k->lpVtbl->KsoDebugPrintf(k, const_cast<char *>("kept"));
    std::string line = NextLine(fd);
    EXPECT_NE(line.find("hostident"), std::string::npos) << line;
    EXPECT_EQ(line.find("[KSTL]"), std::string::npos) << line;
    EXPECT_NE(line.find("kept"), std::string::npos) << line;
  });
}

} // namespace
