// RecvBuffer with its reader asleep in another thread: what arrives in
// pieces is put together in order, a close or a shutdown of the socket ends
// the wait, and the reader is not woken when the peer reads what the
// reader's side sent (a receive thread asleep in recv was, once per
// request).
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "recvbuffer.h"

namespace {

using Clock = std::chrono::steady_clock;

struct SocketPair {
  SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
  ~SocketPair() {
    for (int fd : fds) {
      if (fd >= 0) {
        close(fd);
      }
    }
  }
  int fds[2] = {-1, -1};
};

// The scheduler state letter of a thread of this process ('S': asleep).
char ThreadState(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : '?';
}

long VoluntarySwitches(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
      return std::stol(line.substr(line.find(':') + 1));
    }
  }
  return -1;
}

// Waits (generously) until the thread is asleep.
bool WaitAsleep(pid_t tid) {
  auto limit = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < limit) {
    if (ThreadState(tid) == 'S') {
      return true;
    }
    std::this_thread::yield();
  }
  return false;
}

// One reader thread reading `lengths` one readExact call after another.
class Reader {
public:
  Reader(int sock, std::vector<size_t> lengths) : m_sock(sock), m_lengths(std::move(lengths)) {
    m_thread = std::thread([this] {
      m_tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
      for (size_t length : m_lengths) {
        std::string part(length, '\0');
        cvreg::RecvBuffer::Result result = m_recv.readExact(m_sock, &part[0], length);
        m_results.push_back(result);
        if (result != cvreg::RecvBuffer::Complete) {
          break;
        }
        m_text += part;
      }
    });
    while (!m_tid.load()) {
      std::this_thread::yield();
    }
  }
  ~Reader() { join(); }
  void join() {
    if (m_thread.joinable()) {
      m_thread.join();
    }
  }
  pid_t tid() const { return m_tid.load(); }
  const std::string &text() const { return m_text; }
  const std::vector<cvreg::RecvBuffer::Result> &results() const { return m_results; }

private:
  int m_sock;
  std::vector<size_t> m_lengths;
  cvreg::RecvBuffer m_recv;
  std::atomic<pid_t> m_tid{0};
  std::string m_text;
  std::vector<cvreg::RecvBuffer::Result> m_results;
  std::thread m_thread;
};

std::string Pattern(size_t length) {
  std::string text(length, '\0');
  for (size_t i = 0; i < length; ++i) {
    text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  }
  return text;
}

TEST(RecvBufferThreads, PiecesSentWhileTheReaderSleepsArriveWholeAndInOrder) {
  struct Case {
    const char *name;
    std::vector<size_t> reads;  // lengths of the reader's readExact calls
    std::vector<size_t> pieces; // lengths of the writer's sends, each after the reader sleeps
  };
  const Case cases[] = {
      {"header then payload, one send", {16, 40}, {56}},
      {"header cut in two", {16, 40}, {5, 11, 40}},
      {"payload cut in three", {16, 40}, {16, 10, 10, 20}},
      {"two messages in one send", {16, 8, 16, 8}, {48}},
      {"payload larger than the buffer", {16, 10000}, {16, 3000, 7000}},
      {"byte by byte", {3, 4}, {1, 1, 1, 1, 1, 1, 1}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    size_t total = 0;
    for (size_t length : c.reads) {
      total += length;
    }
    const std::string text = Pattern(total);
    Reader reader(pair.fds[0], c.reads);
    size_t sent = 0;
    for (size_t piece : c.pieces) {
      ASSERT_TRUE(WaitAsleep(reader.tid()));
      ASSERT_EQ(send(pair.fds[1], text.data() + sent, piece, MSG_NOSIGNAL),
                static_cast<ssize_t>(piece));
      sent += piece;
    }
    ASSERT_EQ(sent, total);
    reader.join();
    EXPECT_EQ(reader.results(),
              std::vector<cvreg::RecvBuffer::Result>(c.reads.size(), cvreg::RecvBuffer::Complete));
    EXPECT_EQ(reader.text(), text);
  }
}

TEST(RecvBufferThreads, AnEndWakesTheSleepingReader) {
  struct Case {
    const char *name;
    size_t sentFirst; // bytes of the 16 the reader waits for that arrive before the end
    std::function<void(SocketPair &)> end;
  };
  const auto peerCloses = [](SocketPair &p) {
    close(p.fds[1]);
    p.fds[1] = -1;
  };
  const Case cases[] = {
      {"peer closes", 0, peerCloses},
      {"peer closes mid-message", 6, peerCloses},
      {"own side shut down", 0, [](SocketPair &p) { shutdown(p.fds[0], SHUT_RDWR); }},
      {"own side shut down mid-message", 6, [](SocketPair &p) { shutdown(p.fds[0], SHUT_RDWR); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    Reader reader(pair.fds[0], {16});
    if (c.sentFirst) {
      ASSERT_TRUE(WaitAsleep(reader.tid()));
      ASSERT_EQ(send(pair.fds[1], "0123456789abcdef", c.sentFirst, MSG_NOSIGNAL),
                static_cast<ssize_t>(c.sentFirst));
    }
    ASSERT_TRUE(WaitAsleep(reader.tid()));
    c.end(pair);
    reader.join();
    EXPECT_EQ(reader.results(), std::vector<cvreg::RecvBuffer::Result>{cvreg::RecvBuffer::Closed});
  }
}

TEST(RecvBufferThreads, TheReaderSleepsOnWhileThePeerReadsWhatItsSideSent) {
  SocketPair pair;
  Reader reader(pair.fds[0], {4});
  ASSERT_TRUE(WaitAsleep(reader.tid()));
  const long before = VoluntarySwitches(reader.tid());
  ASSERT_GE(before, 0);
  // Requests go out on the reader's socket and the peer takes them in: the
  // room this frees on the reader's side must not wake the reader.
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    char byte = static_cast<char>(round);
    ASSERT_EQ(send(pair.fds[0], &byte, 1, MSG_NOSIGNAL), 1);
    ASSERT_EQ(recv(pair.fds[1], &byte, 1, 0), 1);
    // A reader woken anyway goes back to sleep before the next round, so
    // that every such wake-up shows in its count.
    ASSERT_TRUE(WaitAsleep(reader.tid()));
  }
  const long woken = VoluntarySwitches(reader.tid()) - before;
  ASSERT_EQ(send(pair.fds[1], "done", 4, MSG_NOSIGNAL), 4);
  reader.join();
  EXPECT_EQ(reader.text(), "done");
  EXPECT_LT(woken, kRounds / 4) << "the reader woke for the peer's reads";
}

} // namespace
