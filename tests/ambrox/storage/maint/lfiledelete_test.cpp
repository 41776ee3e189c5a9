// Deleting logical files: a collection's tree is freed at once; an index's
// blocks are handed to the maintenance thread in a "Delete" document; in
// both cases the record becomes a free slot.
#include "maint/support/maint_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

using namespace maint_test;

namespace {

class LFileDelete : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(TK_OK, m_db.setUp()); }

  // Fills a tree until it has three levels: long keys keep the fan-out of
  // the non-leaf blocks small; every seventh value is long enough for a
  // data-only chain.
  void fillThreeLevels(LFILE *pLFile, bool bCounts, bool bData) {
    Tree tree(m_db.db(), pLFile, bCounts, bData);
    ASSERT_EQ(TK_OK, tree.status());
    for (TKUINT ui = 0; ui < 2000; ui++) {
      const TKUINT uiValueLen = !bData ? 0 : (ui % 7 == 3 ? 9000 : 60);
      ASSERT_EQ(TK_OK, tree.insert(key(ui, 300), value(ui, uiValueLen))) << ui;
      if (ui % 50 == 49 && levels(pLFile, bCounts, bData) >= 3) {
        return;
      }
    }
    FAIL() << "the tree did not reach three levels";
  }
  size_t levels(LFILE *pLFile, bool bCounts, bool bData) {
    return storage_test::btWalkTree(m_db.db(), pLFile, bCounts, bData).levels.size();
  }
  AmbLfHdrTag record(const LFILE &lf) {
    F_CachedBlock *pSCache = nullptr;
    AmbLfHdrTag rec;
    memset(&rec, 0xEE, sizeof(rec));
    if (m_db.database()->getBlock(m_db.db(), nullptr, lf.ui32BlkAddress, nullptr, &pSCache) ==
        TK_OK) {
      memcpy(&rec, pSCache->getBlockPtr() + lf.uiOffsetInBlk, sizeof(rec));
      ScaReleaseCache(pSCache, false);
    }
    return rec;
  }
  static bool zeroed(const AmbLfHdrTag &rec) {
    const TKBYTE *puc = reinterpret_cast<const TKBYTE *>(&rec);
    return std::all_of(puc, puc + sizeof(rec), [](TKBYTE b) { return b == 0; });
  }
  std::set<TKUINT32> availList() {
    std::string error;
    std::set<TKUINT32> out =
        storage_test::btWalkAvailList(m_db.db(), m_db.db()->m_ui32FirstAvailBlkAddr, &error);
    EXPECT_EQ("", error);
    return out;
  }

  MaintDb m_db;
};

TEST_F(LFileDelete, ACollectionTreeGoesToTheAvailListAndItsSlotIsTakenAgain) {
  F_Database *pDatabase = m_db.database();
  F_Db *pDb = m_db.db();
  F_COLLECTION coll{};
  ASSERT_EQ(TK_OK, m_db.begin());
  ASSERT_EQ(TK_OK, pDatabase->lFileCreate(pDb, &coll.lfInfo, &coll, 10, AMB_LF_COLLECTION, false,
                                          true, 0));
  fillThreeLevels(&coll.lfInfo, false, true);
  ASSERT_EQ(TK_OK, m_db.commit());

  ASSERT_EQ(TK_OK, m_db.begin());
  const storage_test::BtWalk walk = storage_test::btWalkTree(pDb, &coll.lfInfo, false, true);
  ASSERT_EQ("", walk.error);
  ASSERT_EQ(3u, walk.levels.size());
  ASSERT_FALSE(walk.dataOnlyBlocks.empty());
  std::set<TKUINT32> expected = availList();
  const size_t uiBefore = expected.size();
  expected.insert(walk.treeBlocks.begin(), walk.treeBlocks.end());
  expected.insert(walk.dataOnlyBlocks.begin(), walk.dataOnlyBlocks.end());
  ASSERT_EQ(uiBefore + walk.treeBlocks.size() + walk.dataOnlyBlocks.size(), expected.size());
  const LFILE before = coll.lfInfo;

  ASSERT_EQ(TK_OK, pDatabase->lFileDelete(pDb, &coll, &coll.lfInfo, true, false));
  EXPECT_EQ(expected, availList());
  EXPECT_TRUE(zeroed(record(before)));
  EXPECT_EQ(AMB_LF_INVALID, coll.lfInfo.eLfType);
  EXPECT_EQ(0u, coll.lfInfo.ui32RootBlkAddr);
  // Nothing was left for the maintenance thread.
  EXPECT_TRUE(MaintLayer::get().documents(m_db.path()).empty());
  EXPECT_EQ("", accountBlocks(pDb));

  // The next logical file takes the free slot, and its tree a freed block.
  LFILE ix{};
  ASSERT_EQ(TK_OK, pDatabase->lFileCreate(pDb, &ix, nullptr, 11, AMB_LF_INDEX, false, false, 0));
  EXPECT_EQ(before.ui32BlkAddress, ix.ui32BlkAddress);
  EXPECT_EQ(before.uiOffsetInBlk, ix.uiOffsetInBlk);
  EXPECT_TRUE(expected.count(ix.ui32RootBlkAddr));
  ASSERT_EQ(TK_OK, m_db.commit());

  ASSERT_EQ(TK_OK, m_db.reopen());
  ASSERT_EQ(TK_OK, m_db.beginRead());
  EXPECT_EQ(nullptr, m_db.dictLFile(10, AMB_LF_COLLECTION));
  EXPECT_EQ("", accountBlocks(m_db.db()));
  EXPECT_EQ("", checkAllTrees(m_db.db()));
  ASSERT_EQ(TK_OK, m_db.commit());
}

TEST_F(LFileDelete, AnIndexLeavesOneBlockChainPerLevelForTheThread) {
  const struct {
    bool bCounts;
    bool bData;
  } cases[] = {{false, false}, {true, true}};
  TKUINT uiNum = 20;
  // Earlier cases' blocks keep waiting: no thread runs here.
  std::set<TKUINT32> waiting;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.bCounts);
    MaintLayer::get().reset();
    F_Database *pDatabase = m_db.database();
    F_Db *pDb = m_db.db();
    LFILE ix{};
    ASSERT_EQ(TK_OK, m_db.begin());
    ASSERT_EQ(TK_OK, pDatabase->lFileCreate(pDb, &ix, nullptr, uiNum, AMB_LF_INDEX, c.bCounts,
                                            c.bData, 0));
    fillThreeLevels(&ix, c.bCounts, c.bData);
    ASSERT_EQ(TK_OK, m_db.commit());

    ASSERT_EQ(TK_OK, m_db.begin());
    const storage_test::BtWalk walk = storage_test::btWalkTree(pDb, &ix, c.bCounts, c.bData);
    ASSERT_EQ("", walk.error);
    // The first block of each level, root first.
    std::vector<TKUINT64> firsts;
    for (auto it = walk.levels.rbegin(); it != walk.levels.rend(); ++it) {
      firsts.push_back(it->front());
    }
    const std::set<TKUINT32> availBefore = availList();
    const TKUINT uiDonesBefore = MaintLayer::get().documentDones();
    const LFILE before = ix;
    const TKUINT uiOffsetBefore = pDatabase->m_pRfl->getCurrWriteOffset();

    ASSERT_EQ(TK_OK, pDatabase->lFileDelete(pDb, nullptr, &ix, c.bCounts, c.bData));
    // Nothing is freed yet, nor logged: the document is the deletion.
    EXPECT_EQ(availBefore, availList());
    EXPECT_EQ(uiOffsetBefore, pDatabase->m_pRfl->getCurrWriteOffset());
    EXPECT_TRUE(zeroed(record(before)));
    EXPECT_EQ(uiDonesBefore + 1, MaintLayer::get().documentDones());
    ASSERT_EQ(TK_OK, m_db.commit());

    const auto docs = MaintLayer::get().documents(m_db.path());
    ASSERT_EQ(1u, docs.size());
    EXPECT_EQ(AMBX_DELETE_TAG, docs[0].uiNameId);
    EXPECT_EQ(AMBX_MODE_PROTECTED, docs[0].uiModeFlags);
    std::vector<TKUINT64> named;
    for (const auto &chain : docs[0].chains) {
      named.push_back(chain.ui64Address);
      EXPECT_EQ(AMBX_MODE_PROTECTED, chain.uiModeFlags);
      EXPECT_EQ(AMBX_MODE_PROTECTED, chain.uiAttrModeFlags);
    }
    EXPECT_EQ(firsts, named);
    EXPECT_EQ(0u, MaintLayer::get().liveHandles());

    // Every block of the index now waits in the document.
    waiting.insert(walk.treeBlocks.begin(), walk.treeBlocks.end());
    waiting.insert(walk.dataOnlyBlocks.begin(), walk.dataOnlyBlocks.end());
    ASSERT_EQ(TK_OK, m_db.beginRead());
    EXPECT_EQ("", accountBlocks(pDb, waiting));
    ASSERT_EQ(TK_OK, m_db.commit());
    uiNum++;
  }
}

TEST_F(LFileDelete, RefusalsAndAFailedDocumentLeaveNothingBehind) {
  F_Database *pDatabase = m_db.database();
  F_Db *pDb = m_db.db();
  LFILE ix{};
  ASSERT_EQ(TK_OK, m_db.begin());
  ASSERT_EQ(TK_OK, pDatabase->lFileCreate(pDb, &ix, nullptr, 30, AMB_LF_INDEX, false, true, 0));
  ASSERT_EQ(TK_OK, m_db.commit());

  EXPECT_EQ(DB_ERR_NO_TRANS_ACTIVE, pDatabase->lFileDelete(pDb, nullptr, &ix, false, true));
  ASSERT_EQ(TK_OK, m_db.beginRead());
  EXPECT_EQ(DB_ERR_READ_TRANS_UPDATE, pDatabase->lFileDelete(pDb, nullptr, &ix, false, true));
  ASSERT_EQ(TK_OK, m_db.commit());
  ASSERT_EQ(TK_OK, m_db.begin());
  LFILE unused = ix;
  unused.eLfType = AMB_LF_INVALID;
  EXPECT_EQ(TK_ERR_INVALID_PARM, pDatabase->lFileDelete(pDb, nullptr, &unused, false, true));
  EXPECT_EQ(TK_OK, pDb->getAbortRC());

  // The documents layer refuses the document: the transaction can only be
  // aborted, and after the abort the index is whole.
  const Snapshot before = snapshot(pDb);
  MaintLayer::get().failNext(MaintLayer::Op::CREATE_ROOT, TK_ERR_MEM);
  EXPECT_EQ(TK_ERR_MEM, pDatabase->lFileDelete(pDb, nullptr, &ix, false, true));
  EXPECT_EQ(TK_ERR_MEM, pDb->getAbortRC());
  ASSERT_EQ(TK_OK, m_db.abort());
  EXPECT_TRUE(MaintLayer::get().documents(m_db.path()).empty());
  EXPECT_EQ(0u, MaintLayer::get().liveHandles());
  ASSERT_EQ(TK_OK, m_db.beginRead());
  EXPECT_EQ(ix.ui32RootBlkAddr, record(ix).ui32RootBlkAddr);
  EXPECT_EQ("", accountBlocks(pDb));
  ASSERT_EQ(TK_OK, m_db.commit());
  EXPECT_TRUE(before == snapshot(pDb));
}

} // namespace
