// Cases whose outcome is not a pass, run one at a time by the support
// library's own tests to see what the parent of InFreshChild makes of them.
#include "fresh_child.h"

#include <csignal>

namespace {

TEST(probe, Passes) {
  InFreshChild([] { SUCCEED(); });
}

TEST(probe, SkipsInChild) {
  InFreshChild([] { GTEST_SKIP() << "refused in the probe"; });
}

TEST(probe, FailsInChild) {
  InFreshChild([] { ADD_FAILURE() << "failure in the probe"; });
}

TEST(probe, FailsThenSkipsInChild) {
  InFreshChild([] {
    ADD_FAILURE() << "failure in the probe";
    GTEST_SKIP() << "refused in the probe";
  });
}

TEST(probe, KilledInChild) {
  InFreshChild([] { kill(getpid(), SIGKILL); });
}

} // namespace
