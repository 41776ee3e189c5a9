// The maintenance thread's walk on the real layers: a deleted index's
// "Delete" document is worked off in passes of at most 25 blocks until
// every block is free, also when the deletion woke the thread before its
// transaction committed (the walk must not look, find nothing and go back
// to sleep with the document waiting); and "Sweep" requests are answered
// and removed while documents of other kinds stay.
#include "support/maint_db.h"

#include "ambrox/dom/maintdocs.h"
#include "ambrox/dom/nodeaccess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

using namespace maintdocs_test;

namespace {

class MaintWalk : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(TK_OK, m_db.setUp(0)); }

  // Waits (without waking the thread) until collection 0xFFFD is empty.
  bool documentsGone() {
    for (int i = 0; i < 1000; i++) {
      if (m_db.beginRead() != TK_OK) {
        return false;
      }
      const bool bEmpty = maintDocuments(m_db.db()).empty();
      (void)m_db.commit();
      if (bEmpty) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  MaintDocsDb m_db;
};

TEST_F(MaintWalk, AnUncommittedDeletionsWakeUpIsNotLostAndEveryBlockIsFreed) {
  // The open's first walk has found nothing and the thread sleeps.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  F_Db *pDb = m_db.db();
  LFILE ix{};
  ASSERT_EQ(TK_OK, m_db.begin());
  ASSERT_EQ(TK_OK, makeIndex(pDb, 330, 3000, false, false, &ix));
  ASSERT_EQ(TK_OK, m_db.commit());
  ASSERT_EQ(TK_OK, m_db.begin());
  std::vector<TKUINT32> blocks;
  {
    TKUINT32 ui32Chains[BT_MAX_LEVELS];
    TKUINT uiLevels = 0;
    ASSERT_EQ(TK_OK,
              m_db.database()->lFileBlockChains(pDb, &ix, false, false, ui32Chains, &uiLevels));
    for (TKUINT ui = 0; ui < uiLevels; ui++) {
      const std::vector<TKUINT32> level = chainBlocks(pDb, ui32Chains[ui]);
      blocks.insert(blocks.end(), level.begin(), level.end());
    }
  }
  ASSERT_LT(50u, blocks.size());
  const size_t uiPacketsBefore = chainFreePackets(pDb).size();
  // The deletion signals the thread now; the document is committed later.
  ASSERT_EQ(TK_OK, maintDeleteIndex(pDb, &ix, false, false));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(TK_OK, m_db.commit());

  ASSERT_TRUE(documentsGone());
  // Every pass logged at most 25 blocks; together they freed every chain
  // block once. A commit is seen before its packets are in the log file,
  // so the last pass's may come a little after the document has gone.
  std::vector<std::vector<TKBYTE>> packets;
  size_t uiTotal = 0;
  for (int iTry = 0; iTry < 500 && uiTotal < blocks.size(); iTry++) {
    if (iTry) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    packets = chainFreePackets(pDb);
    uiTotal = 0;
    for (size_t i = uiPacketsBefore; i < packets.size(); i++) {
      uiTotal += packets[i].back();
    }
  }
  ASSERT_LT(uiPacketsBefore + 2, packets.size());
  for (size_t i = uiPacketsBefore; i < packets.size(); i++) {
    const TKBYTE ucCount = packets[i].back(); // below 0x80
    EXPECT_LT(0u, ucCount);
    EXPECT_GE(25u, ucCount);
  }
  EXPECT_EQ(blocks.size(), uiTotal);
  // A further update sees every block on the avail list: each can be
  // taken again.
  ASSERT_EQ(TK_OK, m_db.begin());
  std::set<TKUINT32> reused;
  for (size_t i = 0; i < blocks.size(); i++) {
    F_CachedBlock *pSCache = nullptr;
    ASSERT_EQ(TK_OK, m_db.database()->blockUseNextAvail(pDb, &pSCache));
    reused.insert(pSCache->getBlockAddress());
    ScaReleaseCache(pSCache, false);
  }
  ASSERT_EQ(TK_OK, m_db.abort());
  for (TKUINT32 ui32Addr : blocks) {
    EXPECT_EQ(1u, reused.count(ui32Addr)) << ui32Addr;
  }
}

// A request asked for by a transaction later than the walk's waits for a
// later sweep (it must not be removed unanswered, nor bring the thread to
// a stop); every request goes in the end, and a document of another kind
// between them is passed over.
TEST_F(MaintWalk, SweepRequestsAreAnsweredAndRemovedOthersStay) {
  F_Db *pDb = m_db.db();
  ASSERT_EQ(TK_OK, m_db.begin());
  const TKUINT64 ui64Now = pDb->getTransID();
  const struct {
    TKUINT uiNameId;
    TKUINT64 ui64TransId; // 0: no "Transaction" attribute
  } docs[] = {{AMBX_SWEEP_TAG, ui64Now - 1},
              {AMBX_BLOCK_CHAIN_TAG, 0},
              {AMBX_SWEEP_TAG, ui64Now + 3},
              {AMBX_SWEEP_TAG, 0}};
  TKUINT64 ui64Other = 0;
  for (const auto &d : docs) {
    F_DOMNode *pRoot = nullptr;
    TKUINT64 ui64Id = 0;
    ASSERT_EQ(TK_OK, pDb->createRootNode(AMBX_MAINT_COLLECTION, d.uiNameId, ELEMENT_NODE, &pRoot,
                                         &ui64Id));
    if (d.ui64TransId) {
      ASSERT_EQ(TK_OK,
                pRoot->setAttributeValueUINT64(pDb, AMBX_TRANSACTION_ATTR, d.ui64TransId, 0));
    }
    ASSERT_EQ(TK_OK, pRoot->addModeFlags(pDb, AMBX_MODE_PROTECTED));
    pRoot->Release();
    ASSERT_EQ(TK_OK, pDb->_documentDone(AMBX_MAINT_COLLECTION, ui64Id));
    if (d.uiNameId != AMBX_SWEEP_TAG) {
      ui64Other = ui64Id;
    }
  }
  ASSERT_EQ(TK_OK, m_db.commit());
  f_semSignal(m_db.database()->m_hMaintSem);
  // Later transactions let the thread's own catch up with the later
  // request.
  std::vector<DocView> left;
  for (int i = 0; i < 500; i++) {
    ASSERT_EQ(TK_OK, m_db.begin());
    ASSERT_EQ(TK_OK, m_db.commit());
    ASSERT_EQ(TK_OK, m_db.beginRead());
    left = maintDocuments(pDb);
    ASSERT_EQ(TK_OK, m_db.commit());
    if (left.size() == 1) {
      break;
    }
    f_semSignal(m_db.database()->m_hMaintSem);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(1u, left.size());
  EXPECT_EQ(ui64Other, left[0].ui64Id);
  EXPECT_EQ(AMBX_BLOCK_CHAIN_TAG, left[0].uiNameId);
}

} // namespace
