// Size reduction beside other threads: a reader of an older transaction
// while the reduction moves the root of the tree it walks, and the
// maintenance thread holding a deleted index's blocks.
#include "maint/support/maint_env.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace maint_test;

namespace {

class ReduceSize : public ::testing::Test {
protected:
  void SetUp() override {
    MaintOptions opts;
    opts.uiMaxFileSize = 64 * 4096;
    ASSERT_EQ(TK_OK, m_db.setUp(opts));
    m_uiSavedInterval = m_db.sys()->getCheckpointInterval();
    m_db.sys()->setCheckpointInterval(3600);
  }
  void TearDown() override {
    if (m_db.sys()) {
      m_db.sys()->setCheckpointInterval(m_uiSavedInterval);
    }
  }
  IF_Db *openHandle() {
    IF_Db *pDb = nullptr;
    EXPECT_EQ(TK_OK,
              m_db.sys()->dbOpen(m_db.path().c_str(), nullptr, nullptr, nullptr, false, &pDb));
    return pDb;
  }
  // A collection filled in the running transaction; its model.
  Model fill(TKUINT uiNum, TKUINT uiCount, TKUINT uiLen) {
    LFILE lf{};
    Model model;
    EXPECT_EQ(TK_OK, m_db.database()->lFileCreate(m_db.db(), &lf, nullptr, uiNum, AMB_LF_COLLECTION,
                                                  false, true, 0));
    Tree tree(m_db.db(), &lf, false, true);
    for (TKUINT ui = 0; ui < uiCount; ui++) {
      EXPECT_EQ(TK_OK, tree.insert(key(ui), value(ui + uiNum, uiLen)));
      model[key(ui)] = value(ui + uiNum, uiLen);
    }
    m_own[uiNum] = lf;
    return model;
  }
  TKUINT reduce(TKUINT uiCount, RCODE rcWant = TK_OK) {
    TKUINT uiDone = 77;
    EXPECT_EQ(rcWant, m_db.db()->reduceSize(uiCount, &uiDone));
    return uiDone;
  }

  MaintDb m_db;
  std::map<TKUINT, LFILE> m_own;
  TKUINT m_uiSavedInterval = 0;
};

// The reader keeps the dictionary its transaction began with, and the root
// address in it: the reduction's move reaches only the copy it commits.
TEST_F(ReduceSize, AReaderOfAnOlderTransactionKeepsItsSnapshotWhileTheRootMoves) {
  ASSERT_EQ(TK_OK, m_db.begin());
  (void)fill(10, 40, 800); // freed below
  const Model model = fill(11, 3, 100);
  ASSERT_EQ(TK_OK, m_db.commit());
  ASSERT_EQ(TK_OK, m_db.begin());
  ASSERT_EQ(TK_OK, m_db.database()->lFileDelete(m_db.db(), nullptr, &m_own[10], false, true));
  ASSERT_EQ(TK_OK, m_db.commit());
  ASSERT_EQ(TK_OK, m_db.reopen(0));

  F_Db *pReader = static_cast<F_Db *>(openHandle());
  IF_Db *pWatcher = openHandle();
  ASSERT_NE(nullptr, pReader);
  ASSERT_NE(nullptr, pWatcher);
  // The reader cannot be killed: the truncating checkpoint waits for it.
  ASSERT_EQ(TK_OK, pReader->transBegin(AMBX_READ_TRANS, 255, TRANS_FLAG_NOT_KILLABLE, nullptr));
  AMB_LFILE_ENTRY entry;
  ASSERT_EQ(TK_OK,
            ambGetUpperLayers()->lfileDirectory()->lookup(pReader->m_pDict, false, 11, &entry));
  ASSERT_NE(nullptr, entry.pCollection);
  LFILE *pReaderLf = entry.pLFile;
  const TKUINT32 ui32OldRoot = pReaderLf->ui32RootBlkAddr;
  // The root is the last block: the reduction moves it.
  ASSERT_EQ(pReader->m_ui32LogicalEOF - m_db.blockSize(), ui32OldRoot);

  std::atomic<int> passes{0};
  std::atomic<bool> bWaitSeen{false};
  std::string readerError;
  std::thread reader([&] {
    for (;;) {
      AMBX_CHECKPOINT_INFO info{};
      (void)pWatcher->getCheckpointInfo(&info);
      const bool bLast = info.ui64WaitTruncateTime != 0;
      Model got;
      const RCODE rc = scanTree(pReader, pReaderLf, false, true, &got);
      if (rc != TK_OK || got != model || pReaderLf->ui32RootBlkAddr != ui32OldRoot) {
        readerError = "pass " + std::to_string(passes.load()) + ": status " + std::to_string(rc) +
                      ", " + std::to_string(got.size()) + " keys";
        break;
      }
      passes++;
      if (bLast) {
        bWaitSeen = true;
        break;
      }
    }
    (void)pReader->transCommit(nullptr);
  });
  while (!passes.load() && readerError.empty()) {
    std::this_thread::yield();
  }
  EXPECT_LT(0u, reduce(0));
  reader.join();
  EXPECT_EQ("", readerError);
  EXPECT_TRUE(bWaitSeen.load());

  // Later transactions see the new root.
  ASSERT_EQ(TK_OK, m_db.beginRead());
  LFILE *pNow = m_db.dictLFile(11, AMB_LF_COLLECTION);
  ASSERT_NE(nullptr, pNow);
  EXPECT_NE(ui32OldRoot, pNow->ui32RootBlkAddr);
  Model got;
  EXPECT_EQ(TK_OK, scanTree(m_db.db(), pNow, false, true, &got));
  EXPECT_TRUE(got == model);
  EXPECT_EQ("", accountBlocks(m_db.db()));
  ASSERT_EQ(TK_OK, m_db.commit());
  pReader->Release();
  pWatcher->Release();
}

// While a deleted index's blocks wait in a "Delete" document, the
// reduction meets a block whose index the dictionary no longer knows: it
// fails and changes nothing, until the maintenance thread has freed them.
TEST_F(ReduceSize, AWaitingDeletedIndexHoldsTheReductionUpUntilTheThreadFreesIt) {
  LFILE ix{};
  ASSERT_EQ(TK_OK, m_db.begin());
  (void)fill(10, 40, 800); // freed below
  ASSERT_EQ(TK_OK, m_db.database()->lFileCreate(m_db.db(), &ix, nullptr, 30, AMB_LF_INDEX, false,
                                                true, 0));
  {
    Tree tree(m_db.db(), &ix, false, true);
    for (TKUINT ui = 0; ui < 300; ui++) {
      ASSERT_EQ(TK_OK, tree.insert(key(ui, 50), value(ui, 100)));
    }
  }
  ASSERT_EQ(TK_OK, m_db.commit());
  ASSERT_EQ(TK_OK, m_db.begin());
  ASSERT_EQ(TK_OK, m_db.database()->lFileDelete(m_db.db(), nullptr, &m_own[10], false, true));
  ASSERT_EQ(TK_OK, deleteIndex(m_db.db(), &ix, false, true));
  ASSERT_EQ(TK_OK, m_db.commit());

  // The thread of the next open finds nothing until the document shows.
  MaintLayer &layer = MaintLayer::get();
  ASSERT_EQ(1u, layer.documents(m_db.path()).size());
  layer.setHidden(true);
  ASSERT_EQ(TK_OK, m_db.reopen(0));
  const Snapshot before = snapshot(m_db.db());
  EXPECT_EQ(0u, reduce(0, DB_ERR_BAD_INDEX));
  EXPECT_TRUE(before == snapshot(m_db.db()));

  layer.setHidden(false);
  f_semSignal(m_db.database()->m_hMaintSem);
  ASSERT_TRUE(layer.waitFor([&] { return layer.documents(m_db.path()).empty(); }));
  EXPECT_LT(0u, reduce(0));
  ASSERT_EQ(TK_OK, m_db.beginRead());
  EXPECT_EQ(0u, m_db.db()->m_ui32FirstAvailBlkAddr);
  EXPECT_EQ("", accountBlocks(m_db.db()));
  EXPECT_EQ("", checkAllTrees(m_db.db()));
  ASSERT_EQ(TK_OK, m_db.commit());
}

} // namespace
