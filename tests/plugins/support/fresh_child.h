// Running a test body in a fresh forked child.
//
// Plug-ins start once per process (kstl's start-up, portis' module start)
// and have no stop that returns them to nothing, so a test that needs a
// module fresh runs its body in a forked child of a parent that never loads a
// plug-in, starts a thread or changes its namespaces itself. Keeping the
// parent single-threaded is also what ASan and TSan need for the fork.
#ifndef TOLVAR_TESTS_PLUGINS_FRESH_CHILD_H
#define TOLVAR_TESTS_PLUGINS_FRESH_CHILD_H

#include <gtest/gtest.h>

#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

// The child's exit status when its body skipped the test (GTEST_SKIP).
inline constexpr int kFreshChildSkipped = 77;

// Runs `body` in a forked child with a watchdog (SIGALRM after
// `watchdogSeconds`). The child prints its own gtest failures and skip
// reasons; in the parent a failure in the child fails the test, a skip in
// the child (and no failure) skips it, and a child ended by a signal fails
// it. A skip never reads as a pass.
template <class Body> void InFreshChild(Body body, unsigned watchdogSeconds = 60) {
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(watchdogSeconds);
    body();
    std::fflush(stdout);
    std::fflush(stderr);
    int code = 0;
    if (::testing::Test::HasFailure()) {
      code = 1;
    } else if (::testing::Test::IsSkipped()) {
      code = kFreshChildSkipped;
    }
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  if (WEXITSTATUS(status) == kFreshChildSkipped) {
    GTEST_SKIP() << "skipped in the child (reason above)";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child reported failures (see above)";
}

#endif // TOLVAR_TESTS_PLUGINS_FRESH_CHILD_H
