// A private mount namespace for tests that need the system's fixed paths
// ("/var/opt/tolvar/corvane/cvregd", "/opt/tolvar/corvane/lib64"), so that no
// test touches the machine's real files.
//
// Use: call PrivateMounts::enterFromMain(argc, argv, dirs) in the test
// program's main before any thread starts (a mount namespace belongs to a
// thread: a thread started earlier stays in the old one), then begin each
// test that needs the paths with CV_REQUIRE_PRIVATE_MOUNTS(). Every test
// program that uses it runs as root in CI.
//
// Entering: unshare(CLONE_NEWNS); make every mount private (MS_REC |
// MS_PRIVATE on "/") before mounting anything, so nothing propagates back;
// then mount a tmpfs over each directory. Where a directory does not exist,
// the tmpfs goes over its nearest existing parent and the missing
// directories are made inside it, so nothing is created on the machine's
// file system. A directory whose covering mount would hide the build tree or
// the test program is refused.
//
// When the namespace or a mount is refused, the tests that need it are
// skipped with the reason (ctest shows them as not run), never passed.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace cvtest {

class PrivateMounts {
public:
  // Enters a private mount namespace with a tmpfs over each of dirs (absolute
  // paths). Returns an empty string on success, else the reason it refused;
  // on a refusal after unshare the process may be left in a namespace with
  // some of the mounts made. Call only while the process has one thread.
  static std::string enter(const std::vector<std::string> &dirs);

  // For main(): enters unless the program was asked only to list its tests,
  // and remembers the outcome for CV_REQUIRE_PRIVATE_MOUNTS.
  static void enterFromMain(int argc, char **argv, const std::vector<std::string> &dirs);

  static bool entered();
  static const std::string &refusal();
};

} // namespace cvtest

#define CV_REQUIRE_PRIVATE_MOUNTS()                                                                \
  do {                                                                                             \
    if (!cvtest::PrivateMounts::entered()) {                                                       \
      GTEST_SKIP() << "private mount namespace refused: " << cvtest::PrivateMounts::refusal();     \
    }                                                                                              \
  } while (0)
