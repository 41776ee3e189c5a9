// The private mount namespace fixture: tmpfs at the fixed directories inside,
// nothing changed outside, refusals reported with their reason, and a refused
// namespace shown by ctest as a test that did not run.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <grp.h>
#include <linux/magic.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "child_process.h"
#include "private_mounts.h"

namespace {

// The order matters: existed[] in the first test lists the parent trees in the same order,
// /var/opt first.
const char *const kDirs[] = {"/var/opt/tolvar/corvane/cvregd", "/opt/tolvar/corvane/lib64"};

// Uses lstat, so a dangling symbolic link counts as existing; any error counts as absent.
bool Exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::string ReadFile(const std::string &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The link's text identifies the namespace, so equal texts mean the same one. readlink adds no
// NUL, hence the length from n; a failure gives an empty string.
std::string MountNamespace() {
  char link[128] = {};
  ssize_t n = readlink("/proc/self/ns/mnt", link, sizeof link - 1);
  return n > 0 ? std::string(link, static_cast<size_t>(n)) : std::string();
}

// The state outside is recorded first, the namespace is entered only in the child, and the parent
// then compares its own view with the record.
TEST(PrivateMounts, TmpfsInsideNothingOutside) {
  const std::string mountsBefore = ReadFile("/proc/self/mountinfo");
  const bool existed[] = {Exists("/var/opt/tolvar"), Exists("/opt/tolvar")};
  cvtest::RunInChild([] {
    std::string refusal = cvtest::PrivateMounts::enter({kDirs[0], kDirs[1]});
    if (!refusal.empty()) {
      std::printf("refused: %s\n", refusal.c_str());
      _exit(77);
    }
    for (const char *dir : kDirs) {
      struct statfs fs;
      CHILD_CHECK(statfs(dir, &fs) == 0);
      // statfs describes the file system that holds the path, so this proves a tmpfs is mounted
      // over the directory, not just that it exists.
      CHILD_CHECK(fs.f_type == TMPFS_MAGIC);
      std::string file = std::string(dir) + "/probe";
      // The temporary stream closes the file before the next check; the parent later looks for
      // this same name outside.
      CHILD_CHECK(std::ofstream(file) << "inside");
      CHILD_CHECK(Exists(file));
    }
  });
  // Without a successful child, the comparisons below would prove nothing.
  if (HasFailure()) {
    return;
  }
  EXPECT_EQ(ReadFile("/proc/self/mountinfo"), mountsBefore);
  // Compared with the earlier state, not with false, since the machine may really have these
  // directories.
  EXPECT_EQ(Exists("/var/opt/tolvar"), existed[0]);
  EXPECT_EQ(Exists("/opt/tolvar"), existed[1]);
  for (const char *dir : kDirs) {
    EXPECT_FALSE(Exists(std::string(dir) + "/probe")) << dir;
  }
}

// A tmpfs over a directory in the build tree would cover the files there, so enter must refuse
// even a path that does not exist yet.
TEST(PrivateMounts, RefusesToHideTheBuildTree) {
  const std::string before = MountNamespace();
  cvtest::RunInChild([&before] {
    std::string refusal =
        cvtest::PrivateMounts::enter({std::string(CV_BUILD_TREE) + "/no/such/dir"});
    CHILD_CHECK(refusal.find("would hide") != std::string::npos);
    CHILD_CHECK(MountNamespace() == before); // refused before unshare
  });
}

TEST(PrivateMounts, RefusedNamespaceGivesTheReason) {
  cvtest::RunInChild([] {
    // Groups go first, because once the user id is no longer root the process may not change them.
    // Setting real, effective and saved ids leaves no way back to root.
    CHILD_CHECK(setgroups(0, nullptr) == 0);
    CHILD_CHECK(setresgid(65534, 65534, 65534) == 0);
    CHILD_CHECK(setresuid(65534, 65534, 65534) == 0);
    std::string refusal = cvtest::PrivateMounts::enter({kDirs[0], kDirs[1]});
    // rfind from position 0 is a prefix test; the system's reason after the colon is left open.
    CHILD_CHECK(refusal.rfind("unshare(CLONE_NEWNS): ", 0) == 0);
  });
}

// ctest runs a probe whose namespace is refused (it drops root first); the
// probe's test must come out as skipped, not passed or failed.
TEST(PrivateMounts, RefusalShowsAsNotRunInCtest) {
  std::string command = std::string(CV_CTEST_COMMAND) + " --test-dir " + CV_PROBE_DIR + " 2>&1";
  FILE *pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[512];
  size_t n;
  // Reads to the end before pclose, so ctest cannot stall on a full pipe or lose its reader.
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) {
    output.append(buf, n);
  }
  int status = pclose(pipe);
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;
  EXPECT_NE(output.find("***Skipped"), std::string::npos) << output;
  // A gtest program whose only test is skipped exits with 0, which ctest by default reports as
  // "Passed". The search is case-sensitive, so the "tests passed" of the summary does not match.
  EXPECT_EQ(output.find("Passed"), std::string::npos) << output;
}

} // namespace
