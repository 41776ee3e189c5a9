// Statistics and saved queries from several threads: handles merging their
// blocks at once, and threads saving queries while others change the
// maximum.
#include <atomic>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ambrox/query/savedqueries.h"
#include "ambrox/storage/storagesystem.h"

namespace {

// The release in TearDown is guarded because GoogleTest runs TearDown even after a fatal failure
// in SetUp, when no system object may exist.
class StatsThreads : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(TK_OK, AmbAllocDbSystem(&m_pSys)); }
  void TearDown() override {
    if (m_pSys) {
      m_pSys->stopStats();
      // The saved-query list is global and may still hold the made-up query pointers of
      // SavingAndTrimming, so the maximum drops to 0 before the system is released.
      m_pSys->setQuerySaveMax(0);
      m_pSys->Release();
    }
  }
  IF_DbSystem *m_pSys = nullptr;
};

// Each thread merges its own blocks (its own database names and one shared
// name); the system's block ends as the sum of everything merged.
TEST_F(StatsThreads, ConcurrentMergesSum) {
  ASSERT_EQ(TK_OK, m_pSys->startStats());
  f_mutexLock(gv_AmbxSysData.hStatsMutex);
  // The blocks must carry this time: a block whose start lies before the system's start is left
  // out of a merge.
  const TKUINT64 ui64Start = gv_AmbxSysData.Stats.ui64StartTime;
  f_mutexUnlock(gv_AmbxSysData.hStatsMutex);
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      // The block belongs to one thread, so the threads meet in ambStatUpdate and nowhere else.
      AMBX_STATS s{};
      s.bCollectingStats = 1;
      for (int r = 0; r < kRounds; r++) {
        // Set again in each round because a successful merge resets the block.
        s.ui64StartTime = ui64Start;
        const std::string names[] = {"/shared", "/t" + std::to_string(t)};
        for (const std::string &name : names) {
          AMBX_DB_STATS *pDb = nullptr;
          if (ambStatGetDbByName(&s, name.c_str(), 0, &pDb, nullptr, nullptr) != TK_OK) {
            failures++;
            continue;
          }
          // The flag is set by hand, since a record without it counts as having no data and would
          // not be merged.
          pDb->bHaveStats = 1;
          pDb->ui64ReadTransactions += 1;
          pDb->ui64BlockWriteErrors += 2;
          AMBX_LFILE_STATS *pLf = nullptr;
          // r % 7 gives the numbers 0 to 6, so 200 rounds leave seven records under each name.
          if (ambStatGetLFile(pDb, static_cast<TKUINT64>(r % 7), 1, 0, &pLf, nullptr, nullptr) !=
              TK_OK) {
            failures++;
            continue;
          }
          pLf->bHaveStats = 1;
          pLf->LeafBlockStats.ui64BlockReads += 3;
          pLf->ui64BlockSplits += 1;
        }
        if (ambStatUpdate(&s) != TK_OK) {
          failures++;
        }
      }
      s.bCollectingStats = 0;
      ambStatReset(&s, true);
    });
  }
  for (std::thread &th : threads) {
    th.join();
  }
  // The threads count failures instead of asserting, as a fatal assertion would only leave the
  // lambda and let the test go on.
  EXPECT_EQ(0, failures.load());

  AMBX_STATS copy{};
  ASSERT_EQ(TK_OK, m_pSys->getStats(&copy));
  // Four private names and the shared one make 5 records.
  ASSERT_EQ(static_cast<TKUINT>(kThreads + 1), copy.uiNumDbStats);
  for (TKUINT ui = 0; ui < copy.uiNumDbStats; ui++) {
    const AMBX_DB_STATS &d = copy.pDbStats[ui];
    // "/shared" gets 4 * 200 = 800 merges and a private name 200, so the leaf reads must come to
    // 2400 and 600.
    const TKUINT64 ui64Merges =
        std::string(d.pszDbName) == "/shared" ? kThreads * kRounds : kRounds;
    EXPECT_EQ(ui64Merges, d.ui64ReadTransactions) << d.pszDbName;
    EXPECT_EQ(2 * ui64Merges, d.ui64BlockWriteErrors) << d.pszDbName;
    ASSERT_EQ(7u, d.uiNumLFileStats);
    TKUINT64 ui64Reads = 0;
    TKUINT64 ui64Splits = 0;
    for (TKUINT uiLf = 0; uiLf < d.uiNumLFileStats; uiLf++) {
      EXPECT_EQ(uiLf, d.pLFileStats[uiLf].ui64LFileNum);
      ui64Reads += d.pLFileStats[uiLf].LeafBlockStats.ui64BlockReads;
      ui64Splits += d.pLFileStats[uiLf].ui64BlockSplits;
    }
    EXPECT_EQ(3 * ui64Merges, ui64Reads);
    EXPECT_EQ(ui64Merges, ui64Splits);
  }
  m_pSys->freeStats(&copy);
}

// Eight threads save queries while some of them change the maximum; the
// list always holds at most its maximum and stays linked both ways.
TEST_F(StatsThreads, SavingAndTrimming) {
  m_pSys->setQuerySaveMax(5);
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([this, t] {
      // Seeding with the thread number repeats each thread's choices from run to run; the
      // interleaving still varies.
      std::mt19937 rng(static_cast<unsigned>(t));
      for (int i = 0; i < 2000; i++) {
        if (t < 2 && i % 50 == 0) {
          // Maximums run from 0 to 7, so the list is also emptied and shut off while other threads
          // save.
          m_pSys->setQuerySaveMax(rng() % 8);
        } else if (i % 97 == 0) {
          ambFreeSavedQueries(false);
        } else {
          // The pointers are made-up, non-null addresses that must not be dereferenced; different
          // threads save the same values.
          ambSaveQuery(reinterpret_cast<F_Query *>(static_cast<uintptr_t>(0x10 * (i + 1))));
        }
      }
    });
  }
  for (std::thread &th : threads) {
    th.join();
  }
  gv_AmbxSavedQueries.hQueryMutex.lock();
  TKUINT uiCount = 0;
  const F_SAVED_QUERY *pLast = nullptr;
  for (const F_SAVED_QUERY *p = gv_AmbxSavedQueries.pNewestQuery; p; p = p->pOlder) {
    EXPECT_EQ(pLast, p->pNewer);
    pLast = p;
    uiCount++;
  }
  // For an empty list both sides are null, so the check also holds when the last maximum was 0.
  EXPECT_EQ(pLast, gv_AmbxSavedQueries.pOldestQuery);
  EXPECT_EQ(uiCount, gv_AmbxSavedQueries.uiQueryCnt);
  EXPECT_LE(uiCount, gv_AmbxSavedQueries.uiMaxQueries);
  gv_AmbxSavedQueries.hQueryMutex.unlock();
}

} // namespace
