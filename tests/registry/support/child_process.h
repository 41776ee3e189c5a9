// Runs a test case in a forked child, so that each case starts with the
// process state it needs (the status builder keeps its library for the life
// of the process). The child reports failures on standard error and through
// its exit status; the parent waits with a watchdog.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>

#define CHILD_CHECK(cond)                                                                          \
  do {                                                                                             \
    if (!(cond)) {                                                                                 \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);                \
      std::fflush(stderr);                                                                         \
      _exit(1);                                                                                    \
    }                                                                                              \
  } while (0)

namespace cvtest {

// Runs body in a child process; the child exits 0 when body returns.
inline void RunInChild(const std::function<void()> &body, int timeoutSeconds = 60) {
  std::fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(static_cast<unsigned>(timeoutSeconds)); // a hang ends the child
    body();
    std::fflush(nullptr);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's checks failed (see its output)";
}

} // namespace cvtest
