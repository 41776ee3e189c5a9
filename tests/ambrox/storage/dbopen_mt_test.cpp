// Open, commit and close across threads while the checkpoint thread runs
// without pause: the close stops that thread before the log file goes, and
// concurrent openers share one object or wait for the old one to go.
#include "support/storage_fixture.h"

#include "ambrox/storage/database.h"
#include "ambrox/storage/dbsystem.h"

#include <atomic>
#include <thread>
#include <vector>

using namespace storage_test;

namespace {

class DbOpenMtTest : public StorageTest {
protected:
  StorageOptions options() override {
    StorageOptions opts;
    opts.bCreateOnly = true;
    return opts;
  }
  void SetUp() override {
    StorageTest::SetUp();
    m_fx.dbSystem()->setCheckpointInterval(0);
  }
};

TEST_F(DbOpenMtTest, OpenCommitCloseLoopWithACheckpointEveryPass) {
  const std::string newPath = m_fx.dir() + "/loop.db";
  IF_Db *pDb = nullptr;
  ASSERT_EQ(
      m_fx.dbSystem()->dbCreate(newPath.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, &pDb),
      TK_OK);
  pDb->Release();
  for (int i = 0; i < 15; i++) {
    ASSERT_EQ(m_fx.dbSystem()->dbOpen(newPath.c_str(), nullptr, nullptr, nullptr, true, &pDb),
              TK_OK);
    ASSERT_EQ(pDb->transBegin(AMBX_UPDATE_TRANS, 0, 0, nullptr), TK_OK);
    ASSERT_EQ(pDb->transCommit(nullptr), TK_OK);
    pDb->Release();
  }
}

TEST_F(DbOpenMtTest, OpenersRaceTheLastClose) {
  const std::string p = m_fx.dbPath();
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10 && !stop; i++) {
        IF_Db *pDb = nullptr;
        RCODE rc = m_fx.dbSystem()->dbOpen(p.c_str(), nullptr, nullptr, nullptr, true, &pDb);
        if (rc != TK_OK) {
          failures++;
          continue;
        }
        pDb->Release();
      }
    });
  }
  for (auto &t : threads) {
    t.join();
  }
  EXPECT_EQ(failures.load(), 0);
  F_Database *pDatabase = nullptr;
  f_mutexLock(gv_AmbxSysData.hShareMutex);
  EXPECT_EQ(F_DbSystem::findDatabase(p.c_str(), nullptr, &pDatabase), TK_OK);
  f_mutexUnlock(gv_AmbxSysData.hShareMutex);
  EXPECT_EQ(pDatabase, nullptr);
}

} // namespace
