/*
 * Moves the process into a mount namespace of its own and lays an empty tmpfs over each directory
 * a test program names. All paths are checked before the first system call that changes anything,
 * so a refused path leaves the process where it was. The call from main keeps its outcome in two
 * variables without a lock, which the skip macro reads later through entered and refusal.
 */
#include "private_mounts.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cvtest {
namespace {

bool g_entered = false;
// The first value is the skip reason in a program whose main never called enterFromMain.
std::string g_refusal = "not entered";

std::string Errno(const std::string &what) {
  return what + ": " + std::strerror(errno);
}

bool Exists(const std::string &path) {
  struct stat st;
  // lstat does not follow links, so a dangling link counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

std::string Parent(const std::string &path) {
  size_t slash = path.find_last_of('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// True when path is dir itself or lies below it.
bool Holds(const std::string &dir, const std::string &path) {
  if (dir == "/") {
    return true;
  }
  // The slash check keeps siblings apart: /opt/cv holds /opt/cv/lib but not /opt/cvx.
  return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
                         path[dir.size()] == '/');
}

std::string RealPath(const std::string &path) {
  char resolved[PATH_MAX];
  // A path that cannot be resolved is returned unchanged.
  return ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

std::vector<std::string> Protected() {
  std::vector<std::string> paths = {RealPath("/proc/self/exe")};
#ifdef CV_BUILD_TREE
  paths.push_back(RealPath(CV_BUILD_TREE));
#endif
  return paths;
}

// The directory that the tmpfs for dir goes over: dir, or its nearest
// existing parent.
std::string Covered(const std::string &dir) {
  std::string covered = dir;
  // If only /var/opt exists, /var/opt/a/b gives /var/opt. An absolute path ends at / at the
  // latest.
  while (covered != "/" && !Exists(covered)) {
    covered = Parent(covered);
  }
  return covered;
}

std::string MakeDirs(const std::string &dir) {
  // Starts at 1 to pass over the leading slash, then makes each prefix in turn: /a/b makes /a,
  // then /a/b. One that exists already is no error.
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos == dir.size() || dir[pos] == '/') {
      std::string part = dir.substr(0, pos);
      if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
        return Errno("mkdir " + part);
      }
    }
  }
  return std::string();
}

} // namespace

std::string PrivateMounts::enter(const std::vector<std::string> &dirs) {
  const std::vector<std::string> protectedPaths = Protected();
  for (const std::string &dir : dirs) {
    if (dir.empty() || dir[0] != '/') {
      return "not an absolute path: " + dir;
    }
    const std::string covered = RealPath(Covered(dir));
    for (const std::string &path : protectedPaths) {
      if (Holds(covered, path)) {
        return "a tmpfs over " + covered + " (for " + dir + ") would hide " + path;
      }
    }
  }
  if (::unshare(CLONE_NEWNS) != 0) {
    return Errno("unshare(CLONE_NEWNS)");
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return Errno("making every mount private");
  }
  for (const std::string &dir : dirs) {
    const std::string covered = RealPath(Covered(dir));
    if (::mount("tmpfs", covered.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
      return Errno("mount tmpfs on " + covered);
    }
    std::string made = MakeDirs(dir);
    if (!made.empty()) {
      return made;
    }
  }
  return std::string();
}

void PrivateMounts::enterFromMain(int argc, char **argv, const std::vector<std::string> &dirs) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--gtest_list_tests") == 0) {
      g_refusal = "only listing tests";
      return;
    }
  }
  g_refusal = enter(dirs);
  g_entered = g_refusal.empty();
}

bool PrivateMounts::entered() {
  return g_entered;
}

const std::string &PrivateMounts::refusal() {
  return g_refusal;
}

} // namespace cvtest
