// The maintenance thread: which opens start it, the close that waits for
// it, its sleep and wake-up, its walks (here the maintenance layer's
// stand-in walk over plain records) until nothing is left, and starting
// over with a new handle after a failed walk. The documents layer's walk
// is tested with the real layers in tests/ambrox/dom.
#include "maint/support/maint_env.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace maint_test;

namespace {

const char kThreadName[] = "Maintenance (maint.db)";

size_t maintThreads() {
  const std::vector<std::string> names = threadNames();
  return static_cast<size_t>(std::count(names.begin(), names.end(), kThreadName));
}

class Maintenance : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(TK_OK, m_db.setUp());
    // Checkpoints only when asked: the log keeps every pass's packet.
    m_uiSavedInterval = m_db.sys()->getCheckpointInterval();
    m_db.sys()->setCheckpointInterval(3600);
  }
  void TearDown() override {
    if (m_db.sys()) {
      m_db.sys()->setCheckpointInterval(m_uiSavedInterval);
    }
  }

  // An index whose leaf level has more than 60 blocks, deleted: its blocks
  // wait in a "Delete" document. Returns every block of it.
  std::set<TKUINT32> deleteBigIndex(TKUINT uiNum) {
    F_Db *pDb = m_db.db();
    LFILE ix{};
    EXPECT_EQ(TK_OK, m_db.begin());
    EXPECT_EQ(TK_OK,
              m_db.database()->lFileCreate(pDb, &ix, nullptr, uiNum, AMB_LF_INDEX, true, true, 0));
    {
      Tree tree(pDb, &ix, true, true);
      for (TKUINT ui = 0; ui < 700; ui++) {
        EXPECT_EQ(TK_OK, tree.insert(key(ui, 40), value(ui, ui % 50 == 7 ? 9000 : 300)));
      }
    }
    const storage_test::BtWalk walk = storage_test::btWalkTree(pDb, &ix, true, true);
    EXPECT_EQ("", walk.error);

    EXPECT_LT(60u, walk.levels.empty() ? 0 : walk.levels[0].size());
    std::set<TKUINT32> blocks(walk.treeBlocks);
    blocks.insert(walk.dataOnlyBlocks.begin(), walk.dataOnlyBlocks.end());
    EXPECT_EQ(TK_OK, deleteIndex(pDb, &ix, true, true));
    EXPECT_EQ(TK_OK, m_db.commit());
    return blocks;
  }
  bool documentsGone() {
    return MaintLayer::get().waitFor(
        [this] { return MaintLayer::get().documents(m_db.path()).empty(); });
  }
  std::vector<TKUINT> chainFreeCounts() {
    std::vector<TKUINT> out;
    for (const auto &pkt : logPackets(m_db.db())) {
      if (pkt.uiType == 8 && !pkt.body.empty()) {
        out.push_back(pkt.body.back()); // the count, below 0x80
      }
    }
    return out;
  }
  // The documents go at the thread's commit, a moment before the commit
  // is complete: an update transaction waits for it.
  void expectAllFree() {
    ASSERT_EQ(TK_OK, m_db.begin());
    EXPECT_EQ("", accountBlocks(m_db.db()));
    ASSERT_EQ(TK_OK, m_db.abort());
  }

  MaintDb m_db;
  TKUINT m_uiSavedInterval = 0;
};

TEST_F(Maintenance, CreateAndOpenStartTheThreadUnlessTheyStartNoBackgroundWork) {
  // The fixture's open has no threads.
  EXPECT_EQ(0u, maintThreads());
  EXPECT_EQ(nullptr, m_db.database()->m_pMaintThrd);
  m_db.close();
  EXPECT_EQ(0u, maintThreads());

  const struct {
    TKUINT uiFlags;
    bool bThread;
  } cases[] = {{0, true}, {AMBX_ONLY_CP_THREAD, false}, {AMBX_DONT_RECOVER, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.uiFlags);
    ASSERT_EQ(TK_OK, m_db.reopen(c.uiFlags));
    EXPECT_EQ(c.bThread ? 1u : 0u, maintThreads());
    EXPECT_EQ(c.bThread, m_db.database()->m_pMaintThrd != nullptr);
    // A further handle starts nothing more.
    IF_Db *pSecond = nullptr;
    ASSERT_EQ(TK_OK,
              m_db.sys()->dbOpen(m_db.path().c_str(), nullptr, nullptr, nullptr, false, &pSecond));
    EXPECT_EQ(c.bThread ? 1u : 0u, maintThreads());
    pSecond->Release();
    // The close waits for the thread: none is left behind.
    m_db.close();
    EXPECT_EQ(0u, maintThreads());
  }

  // A create starts it, a temporary database never.
  const std::string created = m_db.dir() + "/made.db";
  IF_Db *pMade = nullptr;
  ASSERT_EQ(TK_OK, m_db.sys()->dbCreate(created.c_str(), nullptr, nullptr, nullptr, nullptr,
                                        nullptr, &pMade));
  const std::vector<std::string> names = threadNames();
  EXPECT_EQ(1, std::count(names.begin(), names.end(), std::string("Maintenance (made.db)")));
  pMade->Release();
  for (const std::string &name : threadNames()) {
    EXPECT_EQ(std::string::npos, name.find("Maintenance")) << name;
  }
  IF_Db *pTemp = nullptr;
  ASSERT_EQ(TK_OK, m_db.sys()->dbCreate((m_db.dir() + "/temp.db").c_str(), nullptr, nullptr,
                                        nullptr, nullptr, nullptr, true, &pTemp));
  EXPECT_EQ(nullptr, static_cast<F_Db *>(pTemp)->m_pDatabase->m_pMaintThrd);
  for (const std::string &name : threadNames()) {
    EXPECT_EQ(std::string::npos, name.find("Maintenance")) << name;
  }
  pTemp->Release();
}

TEST_F(Maintenance, TheFirstPassWorksADeleteDocumentOffOverSeveralTransactions) {
  // Deleted while no thread runs; the open's first pass finds the document
  // without being woken.
  const std::set<TKUINT32> blocks = deleteBigIndex(50);
  ASSERT_EQ(1u, MaintLayer::get().documents(m_db.path()).size());
  ASSERT_EQ(TK_OK, m_db.reopen(0));
  ASSERT_TRUE(documentsGone());
  expectAllFree();
  const std::vector<TKUINT> counts = chainFreeCounts();
  ASSERT_LE(3u, counts.size());
  TKUINT uiTotal = 0;
  for (TKUINT uiCount : counts) {
    EXPECT_GE(25u, uiCount);
    EXPECT_LT(0u, uiCount);
    uiTotal += uiCount;
  }
  EXPECT_GT(blocks.size(), uiTotal); // the data-only blocks are not counted
}

TEST_F(Maintenance, ADeletionWakesTheSleepingThreadAndClosesDoNotLoseTheRest) {
  ASSERT_EQ(TK_OK, m_db.reopen(0));
  (void)deleteBigIndex(51);
  // Closes in the middle of the work: each waits for the thread, and the
  // next open goes on from where the last pass committed.
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(TK_OK, m_db.reopen(0));
  }
  ASSERT_TRUE(documentsGone());
  expectAllFree();
}

TEST_F(Maintenance, AFailedPassStartsOverWithANewHandle) {
  ASSERT_EQ(TK_OK, m_db.reopen(0));
  MaintLayer::get().failNext(MaintLayer::Op::WALK, TK_ERR_MEM, 2);
  (void)deleteBigIndex(52);
  ASSERT_TRUE(documentsGone());
  EXPECT_EQ(2u, MaintLayer::get().failuresGiven());
  expectAllFree();

  // A failing sweep is run again until it succeeds; its request then goes.
  MaintLayer::get().failNext(MaintLayer::Op::SWEEP, TK_ERR_MEM, 1);
  MaintLayer::get().addSweepDoc(m_db.path(), 4);
  f_semSignal(m_db.database()->m_hMaintSem);
  ASSERT_TRUE(documentsGone());
  EXPECT_EQ(3u, MaintLayer::get().failuresGiven());
  EXPECT_EQ(1u, MaintLayer::get().sweeps());
}

} // namespace
