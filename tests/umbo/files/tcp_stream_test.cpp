// The TCP stream against real peers: listener threads on 127.0.0.1 inside a
// private network and UTS namespace that main() enters before any thread
// starts, so no packet and no name lookup leaves the test. The namespace's
// host name resolves nowhere.
#include "support/toolkit_env.h"
#include "umbo/files/tcp.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

const char kHostName[] = "umbo-tcp-test.invalid";

bool g_bEntered = false;
std::string g_refusal = "not entered";

std::string errnoText(const std::string &what) {
  return what + ": " + std::strerror(errno);
}

// A new network namespace (only a loopback device, brought up here) and a
// new UTS namespace with a host name of our own.
std::string enterNamespaces() {
  if (unshare(CLONE_NEWNET | CLONE_NEWUTS) != 0) {
    return errnoText("unshare(CLONE_NEWNET | CLONE_NEWUTS)");
  }
  if (sethostname(kHostName, sizeof(kHostName) - 1) != 0) {
    return errnoText("sethostname");
  }
  const int iFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (iFd < 0) {
    return errnoText("socket");
  }
  struct ifreq ifr;
  std::memset(&ifr, 0, sizeof(ifr));
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  std::string result;
  if (ioctl(iFd, SIOCGIFFLAGS, &ifr) != 0) {
    result = errnoText("SIOCGIFFLAGS lo");
  } else {
    ifr.ifr_flags |= IFF_UP;
    if (ioctl(iFd, SIOCSIFFLAGS, &ifr) != 0) {
      result = errnoText("SIOCSIFFLAGS lo");
    }
  }
  close(iFd);
  return result;
}

#define REQUIRE_NAMESPACE()                                                                        \
  do {                                                                                             \
    if (!g_bEntered) {                                                                             \
      GTEST_SKIP() << "private network namespace refused: " << g_refusal;                          \
    }                                                                                              \
  } while (0)

size_t countDescriptors() {
  size_t uiCount = 0;
  DIR *pDir = opendir("/proc/self/fd");
  if (!pDir) {
    return 0;
  }
  while (readdir(pDir)) {
    uiCount++;
  }
  closedir(pDir);
  return uiCount;
}

// The process's descriptors once the count holds still. Under ASan a
// count taken just after the peer's thread started was once two higher for
// a moment, with nothing of the stream's open; a leak stays.
size_t openDescriptors() {
  size_t uiCount = countDescriptors();
  for (int i = 0; i < 200; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const size_t uiNow = countDescriptors();
    if (uiNow == uiCount) {
      break;
    }
    uiCount = uiNow;
  }
  return uiCount;
}

// A listener on 127.0.0.1 (port 0) with one thread that serves the first
// connection as its mode says.
class Peer {
public:
  enum Mode {
    Echo,   // sends back what it receives
    Silent, // accepts and sends nothing until stopped
    CloseAtOnce,
    Collect,    // keeps what it receives until the client closes
    NeverAccept // no thread: connections wait in the backlog
  };

  explicit Peer(Mode mode, int iBacklog = 8) : m_mode(mode) {
    m_iListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (m_iListen < 0 || bind(m_iListen, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
        listen(m_iListen, iBacklog) != 0 ||
        getsockname(m_iListen, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
      ADD_FAILURE() << errnoText("listener");
      return;
    }
    m_ui16Port = ntohs(addr.sin_port);
    if (mode != NeverAccept) {
      m_thread = std::thread(&Peer::run, this);
    }
  }
  ~Peer() {
    m_bStop = true;
    shutdown(m_iListen, SHUT_RDWR);
    const int iConn = m_iConn.load();
    if (iConn >= 0) {
      shutdown(iConn, SHUT_RDWR);
    }
    finish();
    close(m_iListen);
  }
  Peer(const Peer &) = delete;
  Peer &operator=(const Peer &) = delete;

  TKUINT16 port() const { return m_ui16Port; }
  // Waits for the thread to end by itself (the client closed).
  void finish() {
    if (m_thread.joinable()) {
      m_thread.join();
    }
  }
  // What a collecting peer received; call after finish().
  const std::string &received() const { return m_received; }

private:
  void run() {
    const int iConn = accept4(m_iListen, nullptr, nullptr, SOCK_CLOEXEC);
    if (iConn < 0) {
      return;
    }
    m_iConn = iConn;
    char buf[4096];
    switch (m_mode) {
    case Echo:
      for (;;) {
        const ssize_t iGot = recv(iConn, buf, sizeof(buf), 0);
        if (iGot <= 0 || send(iConn, buf, iGot, MSG_NOSIGNAL) != iGot) {
          break;
        }
      }
      break;
    case Silent:
      while (!m_bStop) {
        struct pollfd pfd = {iConn, POLLIN, 0};
        poll(&pfd, 1, 50);
      }
      break;
    case Collect:
      for (;;) {
        const ssize_t iGot = recv(iConn, buf, sizeof(buf), 0);
        if (iGot <= 0) {
          break;
        }
        m_received.append(buf, iGot);
      }
      break;
    case CloseAtOnce:
    case NeverAccept:
      break;
    }
    m_iConn = -1;
    close(iConn);
  }

  Mode m_mode;
  int m_iListen = -1;
  std::atomic<int> m_iConn{-1};
  std::atomic<bool> m_bStop{false};
  TKUINT16 m_ui16Port = 0;
  std::thread m_thread;
  std::string m_received;
};

// A stream with the caller's reference, released at the end of the scope.
struct StreamRef {
  StreamRef() : p(f_new F_TCPStream) {}
  ~StreamRef() {
    if (p) {
      static_cast<IF_IStream *>(p)->Release();
    }
  }
  F_TCPStream *p;
};

class TcpStreamTest : public ::testing::Test {};

TEST_F(TcpStreamTest, NullHostConnectsToLoopbackAndEchoes) {
  REQUIRE_NAMESPACE();
  Peer peer(Peer::Echo);
  StreamRef s;
  ASSERT_NE(nullptr, s.p);
  ASSERT_EQ(TK_OK, s.p->openConnection(nullptr, peer.port(), 5, 5));

  TKUINT uiWritten = 0;
  ASSERT_EQ(TK_OK, s.p->write("hello, peer", 11, &uiWritten));
  EXPECT_EQ(11u, uiWritten);
  // The bytes-written output is optional.
  ASSERT_EQ(TK_OK, s.p->write("!", 1, nullptr));
  char buf[16] = {};
  TKUINT uiRead = 0;
  ASSERT_EQ(TK_OK, s.p->readAll(buf, 12, &uiRead));
  EXPECT_EQ(12u, uiRead);
  EXPECT_EQ(std::string("hello, peer!"), std::string(buf, uiRead));

  ASSERT_EQ(TK_OK, s.p->getRemoteInfo());
  EXPECT_STREQ("127.0.0.1", s.p->getRemoteHostAddress());
  EXPECT_STRNE("", s.p->getRemoteHostName());

  // The namespace's host name resolves nowhere: the address stays empty or
  // is one that the lookup found locally.
  ASSERT_EQ(TK_OK, s.p->getLocalInfo());
  EXPECT_STREQ(kHostName, s.p->getLocalHostName());
  struct in_addr addr;
  const std::string local = s.p->getLocalHostAddress();
  EXPECT_TRUE(local.empty() || inet_aton(local.c_str(), &addr)) << local;

  // Closed, then connected again; an empty host and the short dotted form
  // also mean the loopback address.
  EXPECT_EQ(TK_OK, s.p->closeStream());
  EXPECT_EQ(TK_ERR_CONNECT_FAILED, s.p->read(buf, 1, &uiRead));
  Peer second(Peer::Echo);
  ASSERT_EQ(TK_OK, s.p->openConnection("", second.port(), 5, 5));
  Peer third(Peer::Echo);
  ASSERT_EQ(TK_OK, s.p->openConnection("127.1", third.port(), 5, 5));
  ASSERT_EQ(TK_OK, s.p->write("x", 1, nullptr));
  ASSERT_EQ(TK_OK, s.p->readAll(buf, 1, &uiRead));
}

TEST_F(TcpStreamTest, HostNamesAreNotResolved) {
  REQUIRE_NAMESPACE();
  Peer peer(Peer::Echo);
  StreamRef s;
  const size_t uiBefore = openDescriptors();
  for (const char *pszHost : {"localhost", kHostName, "127.0.0.1x", "1.2.3.4.5"}) {
    EXPECT_EQ(TK_ERR_CONNECT_FAILED, s.p->openConnection(pszHost, peer.port(), 1, 1)) << pszHost;
    EXPECT_EQ(uiBefore, openDescriptors()) << pszHost;
  }
}

TEST_F(TcpStreamTest, SilentPeerTimesOut) {
  REQUIRE_NAMESPACE();
  Peer peer(Peer::Silent);
  StreamRef s;
  ASSERT_EQ(TK_OK, s.p->openConnection(nullptr, peer.port(), 5, 1));
  char buf[8];
  TKUINT uiRead = 99;
  EXPECT_EQ(TK_OK, s.p->readNoWait(buf, sizeof(buf), &uiRead));
  EXPECT_EQ(0u, uiRead);
  uiRead = 99;
  EXPECT_EQ(TK_ERR_READ_TIMEOUT, s.p->read(buf, sizeof(buf), &uiRead));
  EXPECT_EQ(0u, uiRead);
  EXPECT_EQ(TK_ERR_READ_TIMEOUT, s.p->socketPeek(0, true));
  EXPECT_EQ(TK_OK, s.p->socketPeek(0, false));
}

TEST_F(TcpStreamTest, PeerClosingDisconnectsWithoutSigpipe) {
  REQUIRE_NAMESPACE();
  // No handler: a SIGPIPE would end the test program.
  struct sigaction old;
  ASSERT_EQ(0, sigaction(SIGPIPE, nullptr, &old));
  ASSERT_EQ(SIG_DFL, old.sa_handler);

  Peer peer(Peer::CloseAtOnce);
  StreamRef s;
  ASSERT_EQ(TK_OK, s.p->openConnection(nullptr, peer.port(), 5, 5));
  peer.finish();
  char buf[8];
  TKUINT uiRead = 99;
  EXPECT_EQ(TK_ERR_DISCONNECTED, s.p->read(buf, sizeof(buf), &uiRead));
  EXPECT_EQ(0u, uiRead);

  // The first send may still be taken; the peer's reset fails a later one.
  RCODE rc = TK_OK;
  for (int i = 0; i < 50 && rc == TK_OK; i++) {
    rc = s.p->write("data", 4, nullptr);
    if (rc == TK_OK) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  EXPECT_TRUE(rc == TK_ERR_SOCKET_WRITE || rc == TK_ERR_DISCONNECTED) << std::hex << rc;
}

TEST_F(TcpStreamTest, RefusedConnectFailsAndLeavesNoSocket) {
  REQUIRE_NAMESPACE();
  // A port that was bound and let go: nobody listens on it.
  TKUINT16 ui16Port;
  {
    Peer gone(Peer::NeverAccept);
    ui16Port = gone.port();
  }
  StreamRef s;
  const size_t uiBefore = openDescriptors();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(TK_ERR_CONNECT_FAILED, s.p->openConnection(nullptr, ui16Port, 30, 1));
  // Refused at once: the 30-second connect time-out never runs out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(uiBefore, openDescriptors());
}

TEST_F(TcpStreamTest, ConnectTimesOutOnAFullBacklog) {
  REQUIRE_NAMESPACE();
  Peer peer(Peer::NeverAccept, 0);
  // Fill the accept queue: once a connect does not complete, SYNs are
  // dropped.
  std::vector<int> fillers;
  bool bFull = false;
  for (int i = 0; i < 16 && !bFull; i++) {
    const int iFd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(iFd, 0);
    fillers.push_back(iFd);
    struct sockaddr_in addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(peer.port());
    if (connect(iFd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 &&
        errno == EINPROGRESS) {
      struct pollfd pfd = {iFd, POLLOUT, 0};
      bFull = poll(&pfd, 1, 300) == 0;
    }
  }
  ASSERT_TRUE(bFull) << "the accept queue never filled";

  StreamRef s;
  const size_t uiBefore = openDescriptors();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(TK_ERR_CONNECT_FAILED, s.p->openConnection(nullptr, peer.port(), 1, 1));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The connect time-out applied: not at once, and not the kernel's own
  // time-out of minutes.
  EXPECT_GE(elapsed, std::chrono::milliseconds(900));
  EXPECT_LT(elapsed, std::chrono::seconds(30));
  EXPECT_EQ(uiBefore, openDescriptors());
  for (int iFd : fillers) {
    close(iFd);
  }
}

TEST_F(TcpStreamTest, WorksWithDescriptorsAboveTheSelectLimit) {
  REQUIRE_NAMESPACE();
  struct rlimit old;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &old));
  if (old.rlim_max < 1100) {
    GTEST_SKIP() << "RLIMIT_NOFILE hard limit " << old.rlim_max << " is below 1100";
  }
  struct rlimit raised = old;
  raised.rlim_cur = old.rlim_max;
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &raised));

  Peer peer(Peer::Echo);
  std::vector<int> fillers;
  int iFd;
  while ((iFd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0 && iFd < 1100) {
    fillers.push_back(iFd);
  }
  if (iFd >= 0) {
    fillers.push_back(iFd);
  }
  ASSERT_GE(fillers.back(), 1100);

  {
    StreamRef s;
    ASSERT_EQ(TK_OK, s.p->openConnection(nullptr, peer.port(), 5, 5));
    ASSERT_EQ(TK_OK, s.p->write("far", 3, nullptr));
    char buf[4] = {};
    TKUINT uiRead = 0;
    ASSERT_EQ(TK_OK, s.p->readAll(buf, 3, &uiRead));
    EXPECT_EQ(std::string("far"), std::string(buf, 3));
    EXPECT_EQ(TK_OK, s.p->socketPeek(1, false));
  }
  for (int iFiller : fillers) {
    close(iFiller);
  }
  EXPECT_EQ(0, setrlimit(RLIMIT_NOFILE, &old));
}

TEST_F(TcpStreamTest, OneCountServesBothInterfaces) {
  F_TCPStream *pStream = f_new F_TCPStream;
  ASSERT_NE(nullptr, pStream);
  IF_IStream *pIn = pStream;
  IF_OStream *pOut = pStream;
  EXPECT_EQ(2, pOut->AddRef());
  EXPECT_EQ(2, pIn->getRefCount());
  EXPECT_EQ(3, pIn->AddRef());
  EXPECT_EQ(3, pOut->getRefCount());
  EXPECT_EQ(2, pIn->Release());
  EXPECT_EQ(1, pOut->Release());

  // Unconnected: every operation that needs the socket says so.
  char buf[4];
  TKUINT uiCount = 7;
  EXPECT_EQ(TK_ERR_CONNECT_FAILED, pIn->read(buf, sizeof(buf), &uiCount));
  EXPECT_EQ(0u, uiCount);
  EXPECT_EQ(TK_ERR_CONNECT_FAILED, pStream->readNoWait(buf, sizeof(buf), &uiCount));
  EXPECT_EQ(TK_ERR_CONNECT_FAILED, pOut->write(buf, sizeof(buf), &uiCount));
  EXPECT_EQ(TK_ERR_CONNECT_FAILED, pStream->socketPeek(0, true));
  EXPECT_EQ(TK_OK, pOut->closeStream());
  EXPECT_EQ(0, pOut->Release());
}

TEST_F(TcpStreamTest, BufferedWrapperOutlivesTheInputRelease) {
  REQUIRE_NAMESPACE();
  Peer peer(Peer::Collect);
  F_TCPStream *pStream = f_new F_TCPStream;
  ASSERT_NE(nullptr, pStream);
  ASSERT_EQ(TK_OK, pStream->openConnection(nullptr, peer.port(), 5, 5));

  IF_OStream *pBuffered = nullptr;
  ASSERT_EQ(TK_OK, AmbOpenBufferedOStream(pStream, 8, &pBuffered));
  // The creator is done with its (input) reference; the wrapper's holds.
  EXPECT_EQ(1, static_cast<IF_IStream *>(pStream)->Release());
  const std::string text = "through the buffered wrapper";
  ASSERT_EQ(TK_OK, pBuffered->write(text.data(), text.size(), nullptr));
  // Holding the last reference, the wrapper closes the connection.
  ASSERT_EQ(TK_OK, pBuffered->closeStream());
  pBuffered->Release();
  peer.finish();
  EXPECT_EQ(text, peer.received());
}

} // namespace

int main(int argc, char **argv) {
  bool bListing = false;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--gtest_list_tests") == 0) {
      bListing = true;
    }
  }
  // Before any thread: threads started later share the namespaces.
  if (bListing) {
    g_refusal = "only listing tests";
  } else {
    g_refusal = enterNamespaces();
    g_bEntered = g_refusal.empty();
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
