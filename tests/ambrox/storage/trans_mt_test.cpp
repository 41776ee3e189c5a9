// Transactions from many threads: group commit through transCommit.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ambrox/storage/database.h"
#include "ambrox/storage/rfl.h"
#include "support/rfl_env.h"
#include "umbo/umbo_file_seam.h"

using storage_test::parsePackets;
using storage_test::readFileBytes;
using storage_test::RflEnv;
using storage_test::ScratchDir;

namespace {

class TransMt : public storage_test::ToolkitTest {
protected:
  void SetUp() override {
    f_fileSysCallsReset();
    ASSERT_TRUE(m_env.open(m_dir));
  }
  void TearDown() override {
    f_fileSysCallsReset();
    m_env.close();
  }
  ScratchDir m_dir;
  RflEnv m_env;
};

TEST_F(TransMt, SixteenHandlesCommitThroughGroupCommit) {
  const int kThreads = 16;
  const int kCommits = 30;
  std::vector<F_Db *> handles;
  for (int i = 0; i < kThreads; i++) {
    F_Db *pDb = m_env.fx().newDb();
    ASSERT_NE(nullptr, pDb);
    handles.push_back(pDb);
  }
  f_fileHookCountPaths();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      F_Db *pDb = handles[t];
      for (int i = 0; i < kCommits; i++) {
        if (pDb->transBegin(AMBX_UPDATE_TRANS, AMB_LOCK_WAIT_FOREVER, 0) != TK_OK) {
          failures++;
          continue;
        }
        // A logged change, as the documents layer makes one.
        if (m_env.rfl()->logNodeDelete(pDb, 1, pDb->getTransID()) != TK_OK) {
          failures++;
        }
        pDb->m_bHadUpdOper = true;
        if (pDb->transCommit() != TK_OK) {
          failures++;
        }
      }
    });
  }
  for (auto &th : threads) {
    th.join();
  }
  EXPECT_EQ(0, failures.load());
  const TKUINT total = kThreads * kCommits;
  EXPECT_EQ(total, m_env.committed().ui64CurrTransID);

  auto pkts =
      parsePackets(readFileBytes(m_env.logPath(1)), m_env.committed().ui32RflLastTransOffset);
  ASSERT_EQ(3u * total, pkts.size());
  TKUINT64 lastId = 0;
  for (TKUINT i = 0; i < total; i++) {
    EXPECT_EQ(1u, pkts[3 * i].uiType);
    EXPECT_EQ(2u, pkts[3 * i + 2].uiType);
    const auto &commit = pkts[3 * i + 2];
    const TKBYTE *puc = commit.body.data();
    TKUINT64 id = 0;
    ASSERT_EQ(TK_OK, f_decodeSEN64(&puc, commit.body.data() + commit.body.size(), &id));
    EXPECT_EQ(lastId + 1, id);
    lastId = id;
  }
  const F_FileHookCounters counters = f_fileHookCounters(".log");
  EXPECT_LT(counters.ullWrites, static_cast<unsigned long long>(total));
  EXPECT_FALSE(m_env.db()->mustClose());
}

} // namespace
