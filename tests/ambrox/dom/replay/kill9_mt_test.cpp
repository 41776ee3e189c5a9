// Kill -9 with every kind of writer in one process: a child works from
// many threads on the library's own seam layer until it is killed with
// SIGKILL at a random moment: eight committing threads on handles of their
// own (each transaction raising the next node ids of several collections),
// a size-reduction thread, a thread that edits a test tree directly and
// checkpoints, and a documents writer (node creates, document ends,
// attributes, mode flags and prefixes, every sixth transaction aborted),
// with a tiny cache and checkpoint interval 0. The reopen must bring back
// every acknowledged commit, no half of a transaction, the documents of
// the last acknowledged step (or of the one in flight), the test tree at a
// checkpointed state, sound trees, and nothing left to replay.
//
// Rounds: 5 by default (3 under ThreadSanitizer); "--kill9-rounds=N" runs
// N (25 for the acceptance run). The seed of each run is printed so that
// a failing run can be repeated with "--kill9-seed=S".
#include "replay/support/nodeaccess_vehicle.h"
#include "support/crash_harness.h"
#include "support/doc_db.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

using namespace crash_harness;

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr unsigned long kDefaultRounds = 3;
#else
constexpr unsigned long kDefaultRounds = 5;
#endif

constexpr unsigned kCommitThreads = 8;
constexpr TKUINT kEditColl = 140;
constexpr TKUINT kDocVehicle = kCommitThreads + 2;

// Vehicle i < 8: next node ids of test collections, thread 1 the
// dictionary's as well (the documents writer owns the data collection's
// ids). Then the reduction, the tree edits and the documents writer, whose
// nodes start at ui64FirstId.
Workload killWorkload(TKUINT64 ui64FirstId) {
  Workload w;
  for (TKUINT i = 0; i < kCommitThreads; i++) {
    std::vector<TKUINT> colls = {100 + 2 * i, 101 + 2 * i};
    if (i == 1) {
      colls.insert(colls.begin(), AMBX_DICT_COLLECTION);
    }
    w.vehicles.push_back(nextIdVehicle(i, colls));
  }
  w.vehicles.push_back(reduceVehicle(kCommitThreads));
  w.vehicles.push_back(btEditVehicle(kCommitThreads + 1, kEditColl, 5));
  w.vehicles.push_back(replay_support::nodeAccessVehicle(kDocVehicle, ui64FirstId));
  return w;
}

// Run only as the child of the kill test: every vehicle on a thread and a
// handle of its own, until the kill.
TEST(RecoverKill9Child, DISABLED_EveryWriterUntilKilled) {
  const char *pszPath = getenv("AMBX_TEST_KILL_DB");
  const char *pszFirst = getenv("AMBX_TEST_KILL_FIRST_ID");
  if (!pszPath || !pszFirst || childAckFd() < 0) {
    return;
  }
  IF_DbSystem *pSys = nullptr;
  if (AmbAllocDbSystem(&pSys) != TK_OK) {
    std::_Exit(2);
  }
  pSys->setCheckpointInterval(0);
  // A tiny cache: blocks are written out between checkpoints.
  (void)pSys->setHardMemoryLimit(0, false, 0, 0x100000, 0, false);
  Workload w = killWorkload(std::strtoull(pszFirst, nullptr, 10));
  std::vector<IF_Db *> handles(w.vehicles.size(), nullptr);
  for (IF_Db *&pDb : handles) {
    if (pSys->dbOpen(pszPath, nullptr, nullptr, nullptr, true, &pDb) != TK_OK) {
      std::_Exit(3);
    }
  }
  AckLog log(childAckFd());
  log.record(kReadyVehicle, 0);
  runVehiclesUntilKilled(w, handles, log);
  // Every thread stopped on a failure: say so by the exit status.
  std::_Exit(5);
}

TEST(RecoverKill9, EveryAcknowledgedCommitSurvivesBesideADocumentWriter) {
  dom_test::ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  IF_DbSystem *pSys = nullptr;
  ASSERT_EQ(TK_OK, AmbAllocDbSystem(&pSys));
  pSys->setCheckpointInterval(3600);
  const unsigned long ulRounds = argValue("kill9-rounds", kDefaultRounds);
  const unsigned long ulSeed = argValue(
      "kill9-seed",
      static_cast<unsigned long>(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::printf("kill9 with documents: %lu rounds, --kill9-seed=%lu\n", ulRounds, ulSeed);
  std::mt19937 gen(static_cast<unsigned>(ulSeed));
  // Up to 1.5 s: the checkpoint thread (interval 0) runs about once a
  // second, so some kills land inside a checkpoint.
  std::uniform_int_distribution<unsigned> delay(0, 1500);
  for (unsigned long ul = 0; ul < ulRounds && !::testing::Test::HasFailure(); ul++) {
    SCOPED_TRACE("round " + std::to_string(ul));
    const std::string path = dir / ("kd" + std::to_string(ul) + ".db");
    // The documents writer's first id is read after the create; the
    // vehicles' preparations make no nodes in its collection.
    Workload w = killWorkload(0);
    ASSERT_EQ(TK_OK, createDatabase(pSys, path, w));
    const TKUINT64 ui64First = replay_support::firstNodeId(pSys, path);
    ASSERT_NE(0u, ui64First);
    // The delay runs from the documents writer's first acknowledgement: a
    // round in which it acknowledged nothing tested nothing of it.
    KillPlan plan;
    plan.uiDelayMs = delay(gen);
    plan.uiAfterAcks = 1;
    plan.uiAckVehicle = kDocVehicle;
    const KilledChild child = runChildAndKill(
        "RecoverKill9Child.*",
        {"AMBX_TEST_KILL_DB=" + path, "AMBX_TEST_KILL_FIRST_ID=" + std::to_string(ui64First)},
        plan);
    ASSERT_TRUE(child.bReady) << "the child did not get ready, status " << child.iStatus;
    EXPECT_TRUE(child.bKilled) << "the child ended by itself, status " << child.iStatus;
    EXPECT_EQ("", child.stopped()) << "a writer stopped on a failure";
    const long lDocSteps = lastAckedStep(child.acks, kDocVehicle);
    std::printf("round %lu: %zu acknowledgements, documents writer at step %ld\n", ul,
                child.acks.size(), lDocSteps);
    EXPECT_GE(lDocSteps, 0) << "the documents writer acknowledged nothing";
    Workload check = killWorkload(ui64First);
    // Steps are unbounded in the child: the tree check looks only as far
    // as the acknowledgements reach.
    check.uiSteps = 0;
    EXPECT_EQ("", verifyDatabase(pSys, path, check, child.acks))
        << child.acks.size() << " acknowledgements";
    (void)pSys->dbRemove(path.c_str(), nullptr, nullptr, true);
  }
  pSys->Release();
}

} // namespace
