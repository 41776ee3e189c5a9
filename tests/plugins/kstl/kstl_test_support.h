// Helpers of the kstl tests.
#ifndef TOLVAR_TESTS_KSTL_SUPPORT_H
#define TOLVAR_TESTS_KSTL_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

// kstl's start-up runs once per process and its stop is final, so a test
// that needs the module fresh runs its body in a forked child of a parent
// that never starts the module itself. The child has a watchdog; its gtest
// failures are printed by the child and turn into a failed exit status.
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
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child reported failures (see above)";
}

#endif // TOLVAR_TESTS_KSTL_SUPPORT_H
