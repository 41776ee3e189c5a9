// libcvreg across fork and exec while many threads call: the child gets its
// own connection without waiting on the parent's locks, the parent's calls in
// flight are not disturbed (no resends), an exec'ed program inherits no
// connection, and the exported fork handler is harmless outside a fork.
//
// ThreadSanitizer cannot follow a fork of a threaded process whose child
// starts a thread, so these run under the default and asan presets only.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client_support.h"
#include "cvreg.h"
#include "sanitizers.h"

using namespace cvregtest;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// Waits for a child; -1 when it did not end in time (it is killed).
int WaitChild(pid_t pid, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
}

#if defined(CV_TEST_ASAN)
// This AddressSanitizer runtime does not hold its allocator's locks across a
// fork: the child's calls, which allocate, can then block for ever on a
// lock that some parent thread held at the fork, in the runtime and not in
// the library. Under it the forks happen between calls, once every other
// thread sleeps (another caller may still be freeing its reply when the
// one that forks has returned); the default build forks in the middle of
// them.
constexpr bool kForkBetweenCalls = true;
#else
constexpr bool kForkBetweenCalls = false;
#endif

// Whether every thread of this process but the caller is asleep (state S:
// waiting in the kernel, so not inside the allocator's spin locks).
bool OtherThreadsAsleep() {
  const std::string self = std::to_string(gettid());
  DIR *dir = opendir("/proc/self/task");
  if (!dir)
    return false;
  bool asleep = true;
  while (dirent *entry = readdir(dir)) {
    const std::string tid = entry->d_name;
    if (tid == "." || tid == ".." || tid == self)
      continue;
    std::ifstream stat("/proc/self/task/" + tid + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    // A thread that ended meanwhile has no line left.
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'S')
      asleep = false;
  }
  closedir(dir);
  return asleep;
}

// Waits (up to a generous limit) until the other threads have been seen
// asleep twice in a row; forking anyway after it is no worse than before.
void WaitForOtherThreadsAsleep() {
  const auto deadline = std::chrono::steady_clock::now() + seconds(10);
  for (int seen = 0; seen < 2 && std::chrono::steady_clock::now() < deadline;) {
    seen = OtherThreadsAsleep() ? seen + 1 : 0;
    std::this_thread::sleep_for(milliseconds(1));
  }
}

// Holds new calls back and waits until none is in flight.
struct ForkGate {
  std::mutex mutex;
  std::condition_variable changed;
  bool paused = false;
  int inFlight = 0;
  void enter() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return !paused; });
    ++inFlight;
  }
  void leave() {
    std::lock_guard<std::mutex> lock(mutex);
    --inFlight;
    changed.notify_all();
  }
  void pause() {
    std::unique_lock<std::mutex> lock(mutex);
    paused = true;
    changed.wait(lock, [&] { return inFlight == 0; });
  }
  void resume() {
    std::lock_guard<std::mutex> lock(mutex);
    paused = false;
    changed.notify_all();
  }
} forkGate;

// Twenty threads querying one value until told to stop.
struct Callers {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> calls{0};
  std::atomic<uint64_t> failures{0};
  std::vector<std::thread> threads;
  explicit Callers(HANDLE key) {
    for (int i = 0; i < 20; ++i) {
      threads.emplace_back([this, key] {
        while (!stop) {
          UINT32 value = 0, length = sizeof value;
          if (kForkBetweenCalls)
            forkGate.enter();
          KSSTATUS st = CVRegQueryValueExA(key, "v", nullptr, nullptr, &value, &length);
          if (kForkBetweenCalls)
            forkGate.leave();
          if (st != 0 || value != 42)
            ++failures;
          ++calls;
        }
      });
    }
  }
  void join() {
    stop = true;
    for (auto &t : threads)
      t.join();
  }
};

// Twenty callers, and the requests of a dropped connection that the daemon
// may still be running: a pool that never runs dry, so that no request is
// turned away ("Type02") and counted as a failure here.
const std::vector<std::string> kManyWorkers = {"-b", "30", "-m", "100"};

HANDLE MakeKey() {
  HANDLE key = nullptr;
  EXPECT_EQ(CVRegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Fork", 0, nullptr, 0, 0, nullptr, &key,
                              nullptr),
            0u);
  UINT32 value = 42;
  EXPECT_EQ(CVRegSetValueExA(key, "v", 0, KSO_REG_UINT32, &value, sizeof value), 0u);
  return key;
}

} // namespace

// The test daemon: the fake counts the engine calls of each query.
TEST(ClientFork, ChildrenConnectOnTheirOwnAndTheParentSendsNothingTwice) {
  CVREG_FRESH_PROCESS({});
  TestDaemon daemon;
  daemon.program = FakeEngineDaemonProgram();
  ASSERT_TRUE(daemon.start(kManyWorkers));
  HANDLE key = MakeKey();
  // How many engine calls the daemon makes for one query.
  uint64_t before = daemon.control.count("RegQueryValueExA");
  UINT32 probe = 0, probeLength = sizeof probe;
  ASSERT_EQ(CVRegQueryValueExA(key, "v", nullptr, nullptr, &probe, &probeLength), 0u);
  const uint64_t perCall = daemon.control.count("RegQueryValueExA") - before;
  ASSERT_GT(perCall, 0u);
  before += perCall;
  Callers callers(key);
  constexpr int kForks = 40;
  int childFailures = 0;
  for (int i = 0; i < kForks; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
    if (kForkBetweenCalls) {
      forkGate.pause();
      WaitForOtherThreadsAsleep();
    }
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      alarm(30);
      auto start = std::chrono::steady_clock::now();
      HANDLE h = nullptr;
      KSSTATUS st = CVRegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Fork", 0, 0, &h);
      if (st != 0) {
        std::fprintf(stderr, "child: open gave %08X after %.2f s\n", st, SecondsSince(start));
        _exit(1);
      }
      if (SecondsSince(start) > 10.0)
        _exit(2);
      _exit(CVRegCloseKey(h) == 0 ? 0 : 3);
    }
    if (kForkBetweenCalls)
      forkGate.resume();
    int result = WaitChild(pid, seconds(30));
    if (result != 0) {
      ++childFailures;
      ADD_FAILURE() << "child " << i << " ended with " << result;
    }
  }
  callers.join();
  EXPECT_EQ(childFailures, 0);
  EXPECT_EQ(callers.failures, 0u);
  EXPECT_GT(callers.calls, 0u);
  // Every parent call reached the daemon exactly once.
  uint64_t expected = before + perCall * callers.calls;
  FakeControl::waitFor([&] { return daemon.control.count("RegQueryValueExA") >= expected; },
                       seconds(5));
  EXPECT_EQ(daemon.control.count("RegQueryValueExA"), expected);
  EXPECT_EQ(daemon.control.count("RegOpenKeyExA"), uint64_t{kForks});
}

TEST(ClientFork, AnExecedProgramHoldsNoConnection) {
  CVREG_FRESH_PROCESS({});
  TestDaemon daemon;
  ASSERT_TRUE(daemon.start());
  HANDLE key = MakeKey();
  ASSERT_NE(key, nullptr);
  // The library's socket: the one whose peer is the daemon.
  int fd = -1;
  for (int candidate = 3; candidate < 1024; ++candidate)
    if (PeerPid(candidate) == daemon.process->pid())
      fd = candidate;
  ASSERT_GE(fd, 0);
  std::string script = "[ ! -e /proc/$$/fd/" + std::to_string(fd) + " ]";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  EXPECT_EQ(WaitChild(pid, seconds(30)), 0) << "the exec'ed program inherited descriptor " << fd;
}

TEST(ClientFork, TheExportedHandlerOutsideAForkLeavesTheProcessWorking) {
  CVREG_FRESH_PROCESS({});
  TestDaemon daemon;
  ASSERT_TRUE(daemon.start(kManyWorkers));
  HANDLE key = MakeKey();
  {
    // Each drop fails the requests in flight; they are sent again, and a
    // request that meets three drops fails with code 1, as any lost
    // connection would make it.
    Callers callers(key);
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(milliseconds(200));
      CVRegForkHandler();
    }
    callers.join();
    EXPECT_GT(callers.calls, 0u);
  }
  // Afterwards everything works on one new connection.
  CVRegForkHandler();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 20; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        UINT32 value = 0, length = sizeof value;
        if (CVRegQueryValueExA(key, "v", nullptr, nullptr, &value, &length) != 0 || value != 42)
          ++failures;
      }
    });
  }
  for (auto &t : threads)
    t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(SocketsConnectedTo(daemon.process->pid()), 1);
}
