// Random tree edits in batches of update transactions, some aborted, checked
// against an in-memory model after every batch and after a close and
// reopen. --dommodel-ops=N (DOMMODEL_OPS) sets the number of operations
// (default 300); --dommodel-seed=S|random (DOMMODEL_SEED) the seed, which
// the test prints.
#include <stdlib.h>
#include <time.h>

#include <string>

#include <gtest/gtest.h>

#include "support/tree_model.h"

using namespace tree_test;

namespace {

// The first argument that starts with "--name=" decides, even when nothing follows the equals
// sign, so the environment is read just when no such argument is given. An unset variable also
// gives the empty string, which both callers take as a request for their default.
std::string param(const char *pszArg, const char *pszEnv) {
  const std::string prefix = std::string("--") + pszArg + "=";
  for (const std::string &arg : ::testing::internal::GetArgvs()) {
    if (arg.compare(0, prefix.size(), prefix) == 0) {
      return arg.substr(prefix.size());
    }
  }
  const char *psz = getenv(pszEnv);
  return psz ? psz : "";
}

TKUINT64 seed() {
  const std::string value = param("dommodel-seed", "DOMMODEL_SEED");
  if (value == "random") {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // Two runs started within the same second still differ through the nanoseconds. The product
    // may wrap, which is harmless in unsigned arithmetic.
    return static_cast<TKUINT64>(ts.tv_sec) * 1000003u + static_cast<TKUINT64>(ts.tv_nsec);
  }
  // Base 0 reads decimal, 0x hex and leading-zero octal, so the printed decimal seed can be passed
  // back as it is.
  return value.empty() ? 0xD0A7EEull : strtoull(value.c_str(), nullptr, 0);
}

TKUINT ops() {
  const std::string value = param("dommodel-ops", "DOMMODEL_OPS");
  // Text that is no number gives 0, which skips the batch loop and then fails the check for at
  // least one commit.
  return value.empty() ? 300 : static_cast<TKUINT>(strtoul(value.c_str(), nullptr, 0));
}

TEST(DomTreeModel, RandomEditsMatchTheModel) {
  const TKUINT64 ui64Seed = seed();
  const TKUINT uiOps = ops();
  printf("DomTreeModel seed %llu, %lu operations\n", static_cast<unsigned long long>(ui64Seed),
         static_cast<unsigned long>(uiOps));
  TreeDb db;
  ASSERT_EQ(TK_OK, db.create());
  TreeModelRunner runner(ui64Seed);
  ASSERT_EQ(TK_OK, runner.init(db.db()));
  TKUINT uiDone = 0;
  TKUINT uiBatches = 0;
  TKUINT uiCommitted = 0;
  while (uiDone < uiOps) {
    TKUINT uiRan = 0;
    bool bCommitted = false;
    const std::string err = runner.runBatch(db.db(), 10, &uiRan, &bCommitted);
    ASSERT_EQ("", err) << "batch " << uiBatches << ", seed " << ui64Seed;
    uiDone += uiRan;
    uiBatches++;
    uiCommitted += bCommitted;
    // Aborted batches are checked too, so a rollback that leaves traces shows at once. The counter
    // has already moved on: the batch named 0 in a runBatch failure is named 1 here.
    ASSERT_EQ("", runner.check(db.db())) << "after batch " << uiBatches << ", seed " << ui64Seed;
  }
  EXPECT_GT(uiCommitted, 0u);
  // The workload did every kind of edit.
  for (int iKind = 0; iKind < TreeModelRunner::KINDS; iKind++) {
    // Each kind must have occurred at least once, so a very small operation count can fail here
    // without any tree fault.
    EXPECT_GT(runner.done(static_cast<TreeModelRunner::Kind>(iKind)), 0u) << "kind " << iKind;
  }
  printf("DomTreeModel: %lu batches, %lu committed, %lu roots, %lu creates, %lu child elements, "
         "%lu moves, %lu deletes, %lu children deletes\n",
         static_cast<unsigned long>(uiBatches), static_cast<unsigned long>(uiCommitted),
         static_cast<unsigned long>(runner.done(TreeModelRunner::ROOT)),
         static_cast<unsigned long>(runner.done(TreeModelRunner::CREATE)),
         static_cast<unsigned long>(runner.done(TreeModelRunner::CHILD_ELEMENT)),
         static_cast<unsigned long>(runner.done(TreeModelRunner::MOVE)),
         static_cast<unsigned long>(runner.done(TreeModelRunner::DELETE)),
         static_cast<unsigned long>(runner.done(TreeModelRunner::DELETE_CHILDREN)));
  EXPECT_GT(runner.model().nodes.size(), 0u);
  ASSERT_EQ(TK_OK, db.reopen());
  EXPECT_EQ("", runner.check(db.db())) << "after reopen, seed " << ui64Seed;
}

} // namespace
