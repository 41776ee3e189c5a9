// Deleting logical files: a collection's tree is freed at once; an index's
// chains are read for the caller to record and its blocks are left for the
// maintenance thread; in both cases the record becomes a free slot.
#include "maint/support/maint_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

using namespace maint_test;

namespace {

// Builds logical files in a test database, deletes them, and compares the outcome with sets of
// block addresses gathered beforehand by walking the tree and the avail list. The walks have to
// come before the deletion, because it zeroes the record that leads to the root block. A
// collection's blocks must then all be on the avail list, while an index's blocks must be on
// neither list nor tree and are carried in a separate waiting set. The helpers share m_db and read
// through its current transaction, so they also see changes that are not yet committed.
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
      // With data, ui = 3, 10, 17 and so on get 9000 bytes and the others 60; without data the
      // value is empty.
      const TKUINT uiValueLen = !bData ? 0 : (ui % 7 == 3 ? 9000 : 60);
      ASSERT_EQ(TK_OK, tree.insert(key(ui, 300), value(ui, uiValueLen))) << ui;
      // Counting levels walks the whole tree, so it is done only after every 50th insert (ui = 49,
      // 99, ...). The tree can therefore hold up to 49 more keys than three levels needed.
      if (ui % 50 == 49 && levels(pLFile, bCounts, bData) >= 3) {
        return;
      }
    }
    // FAIL ends only this helper, not the test that called it.
    FAIL() << "the tree did not reach three levels";
  }
  size_t levels(LFILE *pLFile, bool bCounts, bool bData) {
    return storage_test::btWalkTree(m_db.db(), pLFile, bCounts, bData).levels.size();
  }
  // Reads the record from its block at the address and offset held in the LFILE, not from the
  // LFILE's own fields, so a test can compare the two.
  AmbLfHdrTag record(const LFILE &lf) {
    F_CachedBlock *pSCache = nullptr;
    AmbLfHdrTag rec;
    // If the block can't be read, the filler bytes stay and zeroed() returns false, so a failed
    // read can't pass for a cleared slot.
    memset(&rec, 0xEE, sizeof(rec));
    if (m_db.database()->getBlock(m_db.db(), nullptr, lf.ui32BlkAddress, nullptr, &pSCache) ==
        TK_OK) {
      memcpy(&rec, pSCache->getBlockPtr() + lf.uiOffsetInBlk, sizeof(rec));
      // The copy has to be finished before the release, as the source pointer leads into the
      // cached block.
      ScaReleaseCache(pSCache, false);
    }
    return rec;
  }
  static bool zeroed(const AmbLfHdrTag &rec) {
    const TKBYTE *puc = reinterpret_cast<const TKBYTE *>(&rec);
    return std::all_of(puc, puc + sizeof(rec), [](TKBYTE b) { return b == 0; });
  }
  // Returns a set so that tests compare which blocks are free, not their order in the list. A walk
  // error fails the test but still returns what was found.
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
  // The sizes add up only if the three groups share no block. With 5 free, 40 tree and 10
  // data-only blocks the set must hold 55; a shared address would be merged and leave fewer.
  ASSERT_EQ(uiBefore + walk.treeBlocks.size() + walk.dataOnlyBlocks.size(), expected.size());
  // The deletion resets coll.lfInfo, so the slot's address and offset are kept here for the checks
  // below.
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
  // Created in the same transaction as the deletion, so the slot and blocks must be reusable
  // before any commit.
  ASSERT_EQ(TK_OK, pDatabase->lFileCreate(pDb, &ix, nullptr, 11, AMB_LF_INDEX, false, false, 0));
  EXPECT_EQ(before.ui32BlkAddress, ix.ui32BlkAddress);
  EXPECT_EQ(before.uiOffsetInBlk, ix.uiOffsetInBlk);
  EXPECT_TRUE(expected.count(ix.ui32RootBlkAddr));
  ASSERT_EQ(TK_OK, m_db.commit());

  // After reopening, the checks run against the database as it was stored.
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
    // The walk lists levels from the leaves up, so going backwards gives the root first: indexes
    // 2, 1, 0 for three levels.
    for (auto it = walk.levels.rbegin(); it != walk.levels.rend(); ++it) {
      firsts.push_back(it->front());
    }
    const std::set<TKUINT32> availBefore = availList();
    const TKUINT uiDonesBefore = MaintLayer::get().documentDones();
    const LFILE before = ix;
    // Taken after the tree is filled and committed, so any movement of the offset would come from
    // the two calls below.
    const TKUINT uiOffsetBefore = pDatabase->m_pRfl->getCurrWriteOffset();

    TKUINT32 ui32Chains[BT_MAX_LEVELS];
    TKUINT uiLevels = 0;
    // The chains must be read before lFileDelete, which zeroes the record holding the root
    // address.
    ASSERT_EQ(TK_OK,
              pDatabase->lFileBlockChains(pDb, &ix, c.bCounts, c.bData, ui32Chains, &uiLevels));
    EXPECT_EQ(firsts, std::vector<TKUINT64>(ui32Chains, ui32Chains + uiLevels));
    ASSERT_EQ(TK_OK, pDatabase->lFileDelete(pDb, nullptr, &ix, c.bCounts, c.bData));
    // Nothing is freed yet, nor logged: the caller's record of the chains
    // is the deletion. Storage makes no document.
    EXPECT_EQ(availBefore, availList());
    EXPECT_EQ(uiOffsetBefore, pDatabase->m_pRfl->getCurrWriteOffset());
    EXPECT_TRUE(zeroed(record(before)));
    EXPECT_EQ(uiDonesBefore, MaintLayer::get().documentDones());
    ASSERT_EQ(TK_OK, m_db.commit());
    EXPECT_TRUE(MaintLayer::get().documents(m_db.path()).empty());

    // Every block of the index now waits for the thread.
    waiting.insert(walk.treeBlocks.begin(), walk.treeBlocks.end());
    waiting.insert(walk.dataOnlyBlocks.begin(), walk.dataOnlyBlocks.end());
    ASSERT_EQ(TK_OK, m_db.beginRead());
    // No list or tree reaches these blocks any more, so they are passed in to be accounted for.
    // The second case needs the first one's blocks too.
    EXPECT_EQ("", accountBlocks(pDb, waiting));
    ASSERT_EQ(TK_OK, m_db.commit());
    uiNum++;
  }
}

TEST_F(LFileDelete, RefusalsAndAnAbortedDeletionLeaveNothingBehind) {
  F_Database *pDatabase = m_db.database();
  F_Db *pDb = m_db.db();
  LFILE ix{};
  ASSERT_EQ(TK_OK, m_db.begin());
  ASSERT_EQ(TK_OK, pDatabase->lFileCreate(pDb, &ix, nullptr, 30, AMB_LF_INDEX, false, true, 0));
  LFILE coll{};
  ASSERT_EQ(TK_OK,
            pDatabase->lFileCreate(pDb, &coll, nullptr, 31, AMB_LF_COLLECTION, false, true, 0));
  ASSERT_EQ(TK_OK, m_db.commit());

  TKUINT32 ui32Chains[BT_MAX_LEVELS];
  // Starts nonzero so that the check for 0 shows that a refused call sets the count itself.
  TKUINT uiLevels = 9;
  LFILE unused = ix;
  unused.eLfType = AMB_LF_INVALID;
  // Both calls refuse alike; the chains are asked for only of an index.
  const struct {
    eDbTransType eTrans;
    LFILE *pLFile;
    RCODE rcDelete;
    // A row whose rcDelete is TK_OK skips the deletion: the collection is refused only for its
    // chains.
    RCODE rcChains;
  } cases[] = {{AMBX_NO_TRANS, &ix, DB_ERR_NO_TRANS_ACTIVE, DB_ERR_NO_TRANS_ACTIVE},
               {AMBX_READ_TRANS, &ix, DB_ERR_READ_TRANS_UPDATE, DB_ERR_READ_TRANS_UPDATE},
               {AMBX_UPDATE_TRANS, &unused, TK_ERR_INVALID_PARM, TK_ERR_INVALID_PARM},
               {AMBX_UPDATE_TRANS, &coll, TK_OK, TK_ERR_INVALID_PARM}};
  for (const auto &c : cases) {
    SCOPED_TRACE(static_cast<int>(c.eTrans));
    if (c.eTrans != AMBX_NO_TRANS) {
      ASSERT_EQ(TK_OK, c.eTrans == AMBX_READ_TRANS ? m_db.beginRead() : m_db.begin());
    }
    EXPECT_EQ(c.rcChains,
              pDatabase->lFileBlockChains(pDb, c.pLFile, false, true, ui32Chains, &uiLevels));
    EXPECT_EQ(0u, uiLevels);
    if (c.rcDelete != TK_OK) {
      // Works on a copy, since later rows and the abort check still use ix.
      LFILE copy = *c.pLFile;
      EXPECT_EQ(c.rcDelete, pDatabase->lFileDelete(pDb, nullptr, &copy, false, true));
    }
    // A refusal must not mark the transaction as one that has to be aborted.
    EXPECT_EQ(TK_OK, pDb->getAbortRC());
    if (c.eTrans != AMBX_NO_TRANS) {
      ASSERT_EQ(TK_OK, m_db.abort());
    }
  }

  // A deletion its transaction aborts leaves the index whole.
  const Snapshot before = snapshot(pDb);
  ASSERT_EQ(TK_OK, m_db.begin());
  // Aborting rolls back the database, not the caller's LFILE, so ix keeps the original root
  // address for the comparison below.
  LFILE copy = ix;
  ASSERT_EQ(TK_OK, deleteIndex(pDb, &copy, false, true));
  ASSERT_EQ(TK_OK, m_db.abort());
  EXPECT_TRUE(MaintLayer::get().documents(m_db.path()).empty());
  ASSERT_EQ(TK_OK, m_db.beginRead());
  EXPECT_EQ(ix.ui32RootBlkAddr, record(ix).ui32RootBlkAddr);
  EXPECT_EQ("", accountBlocks(pDb));
  ASSERT_EQ(TK_OK, m_db.commit());
  EXPECT_TRUE(before == snapshot(pDb));
}

} // namespace
