// Node access through a real log, crashed and recovered: a child process
// makes documents, root elements, attributes, mode flags and prefixes with
// checkpoint interval 0 until it is killed with SIGKILL; the reopened
// database must hold exactly the nodes of the last acknowledged commit (or
// of the one in flight), and nothing of an aborted transaction.
//
// Rounds: 5 by default; "--nodeaccess-kill9-rounds=N" runs N. The seed of
// each run is printed so that a failing run can be repeated with
// "--nodeaccess-kill9-seed=S".
#include "replay/support/nodeaccess_vehicle.h"
#include "support/crash_harness.h"
#include "support/doc_db.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

using namespace crash_harness;

namespace {

Workload nodeAccessWorkload(TKUINT64 ui64FirstId) {
  Workload w;
  w.vehicles.push_back(replay_support::nodeAccessVehicle(0, ui64FirstId));
  return w;
}

// Run only as the child of the kill test (its settings come in the
// environment): makes node-access changes with checkpoint interval 0
// until it is killed.
TEST(NodeAccessReplayChild, DISABLED_EditUntilKilled) {
  const char *pszPath = getenv("AMBX_TEST_NA_DB");
  const char *pszFirst = getenv("AMBX_TEST_NA_FIRST_ID");
  if (!pszPath || !pszFirst || childAckFd() < 0) {
    return;
  }
  IF_DbSystem *pSys = nullptr;
  if (AmbAllocDbSystem(&pSys) != TK_OK) {
    std::_Exit(2);
  }
  pSys->setCheckpointInterval(0);
  Workload w = nodeAccessWorkload(std::strtoull(pszFirst, nullptr, 10));
  w.uiSteps = 1u << 30;
  AckLog log(childAckFd());
  log.record(kReadyVehicle, 0);
  const RCODE rc = runWorkload(pSys, pszPath, w, log);
  fprintf(stderr, "node access child stopped: 0x%X\n", static_cast<unsigned>(rc));
  std::_Exit(5);
}

TEST(NodeAccessReplay, TheLastAcknowledgedCommitSurvivesAKill) {
  dom_test::ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  IF_DbSystem *pSys = nullptr;
  ASSERT_EQ(TK_OK, AmbAllocDbSystem(&pSys));
  const unsigned long ulRounds = argValue("nodeaccess-kill9-rounds", 5);
  const unsigned long ulSeed = argValue(
      "nodeaccess-kill9-seed",
      static_cast<unsigned long>(std::chrono::steady_clock::now().time_since_epoch().count()));
  printf("node access kill -9: %lu rounds, --nodeaccess-kill9-seed=%lu\n", ulRounds, ulSeed);
  std::mt19937 gen(static_cast<unsigned>(ulSeed));
  // Up to 1.5 s: the checkpoint thread (interval 0) runs about once a
  // second, so some kills land inside a checkpoint.
  std::uniform_int_distribution<unsigned> delay(0, 1500);
  for (unsigned long ul = 0; ul < ulRounds && !::testing::Test::HasFailure(); ul++) {
    SCOPED_TRACE("round " + std::to_string(ul));
    const std::string path = dir / ("na" + std::to_string(ul) + ".db");
    Workload none;
    ASSERT_EQ(TK_OK, createDatabase(pSys, path, none));
    const TKUINT64 ui64First = replay_support::firstNodeId(pSys, path);
    ASSERT_NE(0u, ui64First);
    // The delay runs from the first acknowledgement: a round that
    // acknowledged nothing tested nothing.
    KillPlan plan;
    plan.uiDelayMs = delay(gen);
    plan.uiAfterAcks = 1;
    const KilledChild child = runChildAndKill(
        "NodeAccessReplayChild.*",
        {"AMBX_TEST_NA_DB=" + path, "AMBX_TEST_NA_FIRST_ID=" + std::to_string(ui64First)}, plan);
    ASSERT_TRUE(child.bReady) << "the child did not get ready, status " << child.iStatus;
    EXPECT_TRUE(child.bKilled) << "the child ended by itself, status " << child.iStatus;
    EXPECT_FALSE(child.acks.empty()) << "nothing was acknowledged";
    Workload w = nodeAccessWorkload(ui64First);
    EXPECT_EQ("", verifyDatabase(pSys, path, w, child.acks))
        << child.acks.size() << " commits acknowledged";
    (void)pSys->dbRemove(path.c_str(), nullptr, nullptr, true);
  }
  pSys->Release();
}

} // namespace
