// Support for the client libraries' tests.
//
// The libraries read their environment once, at load, and keep their
// connection and mode for the life of the process; so each test case that
// needs its own settings or a fresh library runs in a fresh process: the test
// program executes itself for that one test, with the environment given
// (CVREG_FRESH_PROCESS). The new process inherits the private mount namespace
// of the program's main, where the daemon's socket directory is a tmpfs.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "daemon_fixture.h"
#include "fake_engine_control.h"
#include "ks_base.h"
#include "private_mounts.h"

namespace cvregtest {

// True inside the process that runs one test for its parent.
bool InFreshProcess();

// Runs the current test again in a new process of this program with these
// environment variables (CORVANE_* ones not named are removed), and reports
// its result here: a failure there fails this test, a skip skips it.
void RunCurrentTestInFreshProcess(const std::map<std::string, std::string> &env);

// A test daemon (daemon core + fake engine) with its own control folder,
// started and ready; nothing when it could not start (the test fails).
struct TestDaemon {
  FakeControl control;
  std::unique_ptr<DaemonProcess> process;
  // Extra daemon options (such as "-m" for a larger worker pool).
  bool start(const std::vector<std::string> &args = {});
  bool stop(); // SIGTERM and wait
};

// Seconds since start, as a double.
double SecondsSince(std::chrono::steady_clock::time_point start);

// Sockets of this process whose peer is the given process.
int SocketsConnectedTo(pid_t peer);

// The facility 2033 code of a status word, or -1 for success.
int Code(UINT32 status);

} // namespace cvregtest

// Begins a test that needs its own process: in the parent it checks the
// namespace, runs the test in a fresh process and returns.
#define CVREG_FRESH_PROCESS(...)                                                                   \
  do {                                                                                             \
    if (!cvregtest::InFreshProcess()) {                                                            \
      CV_REQUIRE_PRIVATE_MOUNTS();                                                                 \
      cvregtest::RunCurrentTestInFreshProcess(__VA_ARGS__);                                        \
      return;                                                                                      \
    }                                                                                              \
  } while (0)

#define CVREG_REQUIRE_NAMESPACE()                                                                  \
  do {                                                                                             \
    if (!cvregtest::InFreshProcess()) {                                                            \
      CV_REQUIRE_PRIVATE_MOUNTS();                                                                 \
    }                                                                                              \
  } while (0)
