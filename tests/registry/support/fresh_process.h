// Running one test in a fresh process of the same test program.
//
// The registry client libraries read their environment once, at load, and
// keep their connection and mode for the life of the process; so a test that
// needs its own settings or a fresh library runs in a fresh process: the
// test program executes itself for that one test (--gtest_filter), with the
// environment given, and the parent reports the child's result as its own.
// The child inherits the parent's private mount namespace (a program may
// enter a nested one of its own in main, see InFreshProcess).
//
// Threading: call from the test's own thread only.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "private_mounts.h"

namespace cvregtest {

// True inside the process that runs one test for its parent.
bool InFreshProcess();

// Runs the current test again in a new process of this program with these
// environment variables added or replacing the inherited ones (the parent's CORVANE_* and
// CVREG_FAKE_ENGINE_DIR are not passed on), and reports its result here: a
// failure there fails this test, a skip skips it. The child's output is
// printed here. Processes the child leaves behind (such as a daemon) are
// killed and reaped: the calling process becomes a child subreaper.
void RunCurrentTestInFreshProcess(const std::map<std::string, std::string> &env);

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
