#include "fresh_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

extern char **environ;

namespace cvregtest {

namespace {
const char kFreshMarker[] = "CVREG_TEST_FRESH_PROCESS";
} // namespace

bool InFreshProcess() {
  return getenv(kFreshMarker) != nullptr;
}

namespace {
// This process's children (/proc/<pid>/stat names the parent).
std::set<pid_t> Children() {
  std::set<pid_t> children;
  const pid_t self = getpid();
  DIR *proc = opendir("/proc");
  if (!proc)
    return children;
  while (dirent *entry = readdir(proc)) {
    pid_t pid = static_cast<pid_t>(atoi(entry->d_name));
    if (pid <= 0)
      continue;
    std::string path = std::string("/proc/") + entry->d_name + "/stat";
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
      continue;
    int ppid = 0;
    // pid (comm) state ppid: the name may hold blanks, so read past ')'.
    char line[512];
    if (fgets(line, sizeof line, f)) {
      const char *end = strrchr(line, ')');
      if (end)
        sscanf(end + 1, " %*c %d", &ppid);
    }
    fclose(f);
    if (ppid == self)
      children.insert(pid);
  }
  closedir(proc);
  return children;
}

// Kills and reaps every child of this process that is not among `keep`: a
// daemon whose test process was killed is handed to us (we are a child
// subreaper). Children this process had before, such as the program's own
// daemon, stay.
void ReapOrphans(const std::set<pid_t> &keep) {
  for (pid_t pid : Children()) {
    if (keep.count(pid) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
}
} // namespace

void RunCurrentTestInFreshProcess(const std::map<std::string, std::string> &env) {
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  const std::set<pid_t> before = Children();
  const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter =
      std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  std::vector<std::string> envText;
  for (char **e = environ; *e; ++e) {
    std::string entry(*e);
    if (entry.rfind("CORVANE_", 0) == 0 || entry.rfind("CVREG_FAKE_ENGINE_DIR=", 0) == 0)
      continue;
    // A variable given replaces the inherited one: the loader would read
    // only one of two.
    const std::string name = entry.substr(0, entry.find('='));
    if (env.count(name) != 0)
      continue;
    envText.push_back(entry);
  }
  for (auto &[name, value] : env)
    envText.push_back(name + "=" + value);
  envText.push_back(std::string(kFreshMarker) + "=1");

  int pipeFds[2];
  ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(pipeFds[1], 1);
    dup2(pipeFds[1], 2);
    std::vector<char *> argv{const_cast<char *>("/proc/self/exe"), filter.data(), nullptr};
    std::vector<char *> envp;
    for (auto &e : envText)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    execve("/proc/self/exe", argv.data(), envp.data());
    _exit(127);
  }
  close(pipeFds[1]);
  std::string output;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  char buffer[4096];
  for (;;) {
    pollfd p{pipeFds[0], POLLIN, 0};
    int ready = poll(&p, 1, 1000);
    if (ready > 0) {
      ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
      if (n <= 0)
        break;
      output.append(buffer, static_cast<size_t>(n));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      break;
    }
  }
  close(pipeFds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ReapOrphans(before);
  std::printf("---- fresh process ----\n%s---- end ----\n", output.c_str());
  ASSERT_TRUE(WIFEXITED(status)) << "the fresh process ended by signal " << WTERMSIG(status);
  if (output.find("[  SKIPPED ] 1 test") != std::string::npos)
    GTEST_SKIP() << "skipped in the fresh process";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos)
      << "the fresh process did not run the test";
}

} // namespace cvregtest
