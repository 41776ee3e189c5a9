// Run by the fixture's own test through ctest: drops root, so the namespace
// is refused, and its one test must then be skipped.
#include <gtest/gtest.h>

#include <grp.h>
#include <unistd.h>

#include "private_mounts.h"

namespace {

TEST(PrivateMountsProbe, NeedsTheNamespace) {
  CV_REQUIRE_PRIVATE_MOUNTS();
  FAIL() << "entered the namespace without root";
}

} // namespace

int main(int argc, char **argv) {
  if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
      setresuid(65534, 65534, 65534) != 0) {
    return 2;
  }
  cvtest::PrivateMounts::enterFromMain(argc, argv, {"/var/opt/tolvar/corvane/cvregd"});
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
