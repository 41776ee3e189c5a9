// Kill -9: a child process works from many threads until it is killed with
// SIGKILL at a random moment: eight committing threads on handles of their
// own (each transaction raising the next node ids of several collections),
// a size-reduction thread and a thread that edits a test tree directly and
// checkpoints, with a tiny cache and checkpoint interval 0. The reopen must
// bring back every acknowledged commit, no half of a transaction, the test
// tree at a checkpointed state, sound trees, and nothing left to replay.
//
// Rounds: 25 by default (5 under ThreadSanitizer, 10 under
// AddressSanitizer); "--kill9-rounds=N" runs N. The seed of each run is
// printed so that a failing run can be repeated with "--kill9-seed=S".
#include "sanitizers.h"
#include "support/crash_harness.h"
#include "support/storage_env.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>

using namespace crash_harness;

namespace {

#if defined(CV_TEST_TSAN)
constexpr unsigned long kDefaultRounds = 5;
#elif defined(CV_TEST_ASAN)
// Each round's child starts, works and recovers several times slower; the
// plain build keeps the full count of kill moments.
constexpr unsigned long kDefaultRounds = 10;
#else
constexpr unsigned long kDefaultRounds = 25;
#endif

constexpr unsigned kCommitThreads = 8;
constexpr TKUINT kEditColl = 140;

// Vehicle i < 8: next node ids; thread 0 raises two reserved collections,
// thread 1 the dictionary's, the others two test collections each. Then
// the reduction and the tree edits.
Workload killWorkload() {
  Workload w;
  for (TKUINT i = 0; i < kCommitThreads; i++) {
    std::vector<TKUINT> colls;
    if (i == 0) {
      colls = {AMBX_DATA_COLLECTION, AMBX_MAINT_COLLECTION};
    } else if (i == 1) {
      colls = {AMBX_DICT_COLLECTION};
    } else {
      colls = {100 + 2 * i, 101 + 2 * i};
    }
    w.vehicles.push_back(nextIdVehicle(i, colls));
  }
  w.vehicles.push_back(reduceVehicle(kCommitThreads));
  w.vehicles.push_back(btEditVehicle(kCommitThreads + 1, kEditColl, 5));
  return w;
}

// Run only as the child of the kill test: every vehicle on a thread and a
// handle of its own, until the kill.
TEST(RecoverKillChild, DISABLED_WorkUntilKilled) {
  const char *pszPath = getenv("AMBX_TEST_KILL_DB");
  if (!pszPath || childAckFd() < 0) {
    return;
  }
  IF_DbSystem *pSys = nullptr;
  if (AmbAllocDbSystem(&pSys) != TK_OK) {
    std::_Exit(2);
  }
  pSys->setCheckpointInterval(0);
  // A tiny cache: blocks are written out between checkpoints.
  (void)pSys->setHardMemoryLimit(0, false, 0, 0x100000, 0, false);
  Workload w = killWorkload();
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

class RecoverKill9 : public ::testing::Test {
protected:
  void SetUp() override {
    f_fileSysCallsReset();
    ASSERT_TRUE(m_dir.ok());
    ASSERT_EQ(TK_OK, AmbAllocDbSystem(&m_pSys));
    m_pSys->setCheckpointInterval(3600);
  }
  void TearDown() override {
    if (m_pSys) {
      m_pSys->Release();
    }
  }
  storage_test::ScratchDir m_dir;
  IF_DbSystem *m_pSys = nullptr;
};

TEST_F(RecoverKill9, EveryAcknowledgedCommitSurvives) {
  const unsigned long ulRounds = argValue("kill9-rounds", kDefaultRounds);
  const unsigned long ulSeed = argValue(
      "kill9-seed",
      static_cast<unsigned long>(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::printf("kill9: %lu rounds, --kill9-seed=%lu\n", ulRounds, ulSeed);
  std::mt19937 gen(static_cast<unsigned>(ulSeed));
  // Up to 1.5 s: the checkpoint thread (interval 0) runs about once a
  // second, so some kills land inside a checkpoint.
  std::uniform_int_distribution<unsigned> delay(0, 1500);
  for (unsigned long ul = 0; ul < ulRounds && !HasFailure(); ul++) {
    SCOPED_TRACE("round " + std::to_string(ul));
    const std::string path = m_dir.path() + "/k" + std::to_string(ul) + ".db";
    Workload w = killWorkload();
    ASSERT_EQ(TK_OK, createDatabase(m_pSys, path, w));
    // The delay runs from the first acknowledgement: a round that
    // acknowledged nothing tested nothing.
    KillPlan plan;
    plan.uiDelayMs = delay(gen);
    plan.uiAfterAcks = 1;
    const KilledChild child =
        runChildAndKill("RecoverKillChild.*", {"AMBX_TEST_KILL_DB=" + path}, plan);
    ASSERT_TRUE(child.bReady) << "the child did not get ready, status " << child.iStatus;
    EXPECT_TRUE(child.bKilled) << "the child ended by itself, status " << child.iStatus;
    EXPECT_EQ("", child.stopped()) << "a writer stopped on a failure";
    EXPECT_FALSE(child.acks.empty()) << "nothing was acknowledged";
    // Steps are unbounded in the child: the tree check looks only as far
    // as the acknowledgements reach.
    w.uiSteps = 0;
    EXPECT_EQ("", verifyDatabase(m_pSys, path, w, child.acks))
        << child.acks.size() << " acknowledgements";
    (void)m_pSys->dbRemove(path.c_str(), nullptr, nullptr, true);
  }
}

} // namespace
