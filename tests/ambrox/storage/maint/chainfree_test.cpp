// Freeing block chains by address with counts (btFreeBlockChain without a
// logical file) and logging each pass, driven by the maintenance layer's
// plain "Delete" records: passes of at most the maximum that go on into
// the next chain, the next block each chain stops at, the blocks that end
// up free, and the block-chain-free packets. The documents layer's side
// (its documents, refusals and replay checks) is tested with the real
// layers in tests/ambrox/dom.
#include "maint/support/maint_env.h"

#include "ambrox/db/db.h"
#include "ambrox/storage/block.h"
#include "support/chainfree_body.h"

#include <gtest/gtest.h>

using namespace maint_test;

namespace {

using chainfree_body::chainFreeBody;
using chainfree_body::sen;

TEST(ChainFreeSen, TheTestEncoderMatchesTheDescription) {
  EXPECT_EQ(std::vector<TKBYTE>({0x05}), sen(5));
  EXPECT_EQ(std::vector<TKBYTE>({0x80, 0x80}), sen(0x80));
  EXPECT_EQ(std::vector<TKBYTE>({0xA0, 0x01}), sen(0x2001));
  EXPECT_EQ(std::vector<TKBYTE>({0xC4, 0x00, 0x01}), sen(0x40001));
  EXPECT_EQ(std::vector<TKBYTE>({0xE1, 0x23, 0x40, 0x01}), sen(0x1234001));
  EXPECT_EQ(std::vector<TKBYTE>({0xF0, 0x80, 0x00, 0x00, 0x01}), sen(0x80000001));
}

class ChainFree : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(TK_OK, m_db.setUp()); }

  // A level's chain made by hand in a committed transaction: empty leaf
  // blocks of an index that no longer exists, linked in creation order.
  std::vector<TKUINT32> makeChain(TKUINT uiCount) {
    F_Db *pDb = m_db.db();
    F_Database *pDatabase = m_db.database();
    const TKUINT uiBlk = m_db.blockSize();
    std::vector<TKUINT32> addrs;
    EXPECT_EQ(TK_OK, m_db.begin());
    for (TKUINT ui = 0; ui < uiCount; ui++) {
      F_CachedBlock *pSCache = nullptr;
      EXPECT_EQ(TK_OK, pDatabase->createBlock(pDb, &pSCache));
      if (!pSCache) {
        break;
      }
      TKBYTE *pucBlk = pSCache->getBlockPtr();
      memset(pucBlk + AMB_BLK_HDR_SIZE, 0, uiBlk - AMB_BLK_HDR_SIZE);
      AmbBlockHdrTag *pHdr = pSCache->blockHeader();
      pHdr->ui8BlkType = BLK_TYPE_BT_LEAF;
      pHdr->ui16BlkBytesAvail = static_cast<TKUINT16>(uiBlk - AMB_BTREE_BLK_HDR_SIZE);
      pHdr->ui32PrevBlkInChain = addrs.empty() ? 0 : addrs.back();
      pHdr->ui32NextBlkInChain = 0;
      btSetU16(pucBlk + BT_LF_NUM_OFFSET, 77);
      pucBlk[BT_FLAGS_OFFSET] = BT_FLAG_INDEX;
      btSetU16(pucBlk + BT_HEAP_SIZE_OFFSET, uiBlk - AMB_BTREE_BLK_HDR_SIZE);
      addrs.push_back(pSCache->getBlockAddress());
      ScaReleaseCache(pSCache, false);
    }
    for (size_t i = 0; i + 1 < addrs.size(); i++) {
      F_CachedBlock *pSCache = nullptr;
      EXPECT_EQ(TK_OK, pDatabase->getBlock(pDb, nullptr, addrs[i], nullptr, &pSCache));
      EXPECT_EQ(TK_OK, pDatabase->logPhysBlk(pDb, &pSCache));
      pSCache->blockHeader()->ui32NextBlkInChain = addrs[i + 1];
      ScaReleaseCache(pSCache, false);
    }
    EXPECT_EQ(TK_OK, m_db.commit());
    return addrs;
  }
  size_t freeCount() {
    std::string error;
    return storage_test::btWalkAvailList(m_db.db(), m_db.db()->m_ui32FirstAvailBlkAddr, &error)
        .size();
  }
  // One pass in a transaction of its own; the count it reports.
  TKUINT pass(TKUINT64 ui64Doc, TKUINT uiMax, RCODE rcWant = TK_OK) {
    TKUINT uiCount = 99;
    EXPECT_EQ(TK_OK, m_db.begin());
    EXPECT_EQ(rcWant, MaintLayer::get().freeChains(m_db.db(), ui64Doc, uiMax, &uiCount));
    EXPECT_EQ(TK_OK, rcWant == TK_OK ? m_db.commit() : m_db.abort());
    return uiCount;
  }
  std::vector<std::vector<TKBYTE>> chainFreePackets() {
    std::vector<std::vector<TKBYTE>> out;
    for (const auto &pkt : logPackets(m_db.db())) {
      if (pkt.uiType == 8) {
        out.push_back(pkt.body);
      }
    }
    return out;
  }

  MaintDb m_db;
};

TEST_F(ChainFree, SixtyBlocksGoInPassesOf25_25And10AndTheLastPassDeletesTheDocument) {
  const std::vector<TKUINT32> chain = makeChain(60);
  ASSERT_EQ(60u, chain.size());
  const TKUINT64 ui64Doc = MaintLayer::get().addDeleteDoc(m_db.path(), {chain[0]});
  ASSERT_EQ(TK_OK, m_db.beginRead());
  const size_t uiFree = freeCount();
  ASSERT_EQ(TK_OK, m_db.commit());

  EXPECT_EQ(25u, pass(ui64Doc, 25));
  auto docs = MaintLayer::get().documents(m_db.path());
  ASSERT_EQ(1u, docs.size());
  ASSERT_EQ(1u, docs[0].chains.size());
  EXPECT_EQ(chain[25], docs[0].chains[0].ui64Address);
  EXPECT_EQ(AMBX_MODE_PROTECTED, docs[0].chains[0].uiModeFlags);
  EXPECT_EQ(AMBX_MODE_PROTECTED, docs[0].chains[0].uiAttrModeFlags);
  EXPECT_EQ(AMBX_MODE_PROTECTED, docs[0].uiModeFlags);

  EXPECT_EQ(25u, pass(ui64Doc, 25));
  docs = MaintLayer::get().documents(m_db.path());
  ASSERT_EQ(1u, docs.size());
  EXPECT_EQ(chain[50], docs[0].chains[0].ui64Address);

  EXPECT_EQ(10u, pass(ui64Doc, 25));
  EXPECT_TRUE(MaintLayer::get().documents(m_db.path()).empty());

  ASSERT_EQ(TK_OK, m_db.beginRead());
  EXPECT_EQ(uiFree + 60, freeCount());
  EXPECT_EQ("", accountBlocks(m_db.db()));
  ASSERT_EQ(TK_OK, m_db.commit());

  // One packet per pass: document, where the pass started, where it
  // stopped, the blocks freed.
  const std::vector<std::vector<TKBYTE>> want = {chainFreeBody(ui64Doc, chain[0], chain[25], 25),
                                                 chainFreeBody(ui64Doc, chain[25], chain[50], 25),
                                                 chainFreeBody(ui64Doc, chain[50], 0, 10)};
  EXPECT_EQ(want, chainFreePackets());
}

TEST_F(ChainFree, APassThatEndsExactlyAtTheChainsEndDeletesTheDocument) {
  const std::vector<TKUINT32> chain = makeChain(50);
  const TKUINT64 ui64Doc = MaintLayer::get().addDeleteDoc(m_db.path(), {chain[0]});
  EXPECT_EQ(25u, pass(ui64Doc, 25));
  EXPECT_EQ(25u, pass(ui64Doc, 25));
  EXPECT_TRUE(MaintLayer::get().documents(m_db.path()).empty());
  // A further call finds no document, and no packet ever carries count 0
  // (its replay could not run: a maximum of 0 is refused).
  EXPECT_EQ(0u, pass(ui64Doc, 25, DB_ERR_DOM_NOT_FOUND));
  const std::vector<std::vector<TKBYTE>> want = {chainFreeBody(ui64Doc, chain[0], chain[25], 25),
                                                 chainFreeBody(ui64Doc, chain[25], 0, 25)};
  EXPECT_EQ(want, chainFreePackets());
}

TEST_F(ChainFree, APassGoesOnIntoTheNextChainAndLogsWhereItLastStarted) {
  const std::vector<TKUINT32> root = makeChain(3);
  const std::vector<TKUINT32> leaves = makeChain(30);
  const TKUINT64 ui64Doc = MaintLayer::get().addDeleteDoc(m_db.path(), {root[0], leaves[0]});
  EXPECT_EQ(25u, pass(ui64Doc, 25));
  auto docs = MaintLayer::get().documents(m_db.path());
  ASSERT_EQ(1u, docs.size());
  ASSERT_EQ(1u, docs[0].chains.size());
  EXPECT_EQ(leaves[22], docs[0].chains[0].ui64Address);
  EXPECT_EQ(8u, pass(ui64Doc, 25));
  EXPECT_TRUE(MaintLayer::get().documents(m_db.path()).empty());
  const std::vector<std::vector<TKBYTE>> want = {chainFreeBody(ui64Doc, leaves[0], leaves[22], 25),
                                                 chainFreeBody(ui64Doc, leaves[22], 0, 8)};
  EXPECT_EQ(want, chainFreePackets());
}

// Data-only chains of the leaves go with them but are not counted.
TEST_F(ChainFree, OnlyChainBlocksCount) {
  F_Db *pDb = m_db.db();
  LFILE ix{};
  ASSERT_EQ(TK_OK, m_db.begin());
  ASSERT_EQ(TK_OK,
            m_db.database()->lFileCreate(pDb, &ix, nullptr, 40, AMB_LF_INDEX, false, true, 0));
  {
    Tree tree(pDb, &ix, false, true);
    for (TKUINT ui = 0; ui < 12; ui++) {
      ASSERT_EQ(TK_OK, tree.insert(key(ui), value(ui, ui % 2 ? 9000 : 10)));
    }
  }
  const storage_test::BtWalk walk = storage_test::btWalkTree(pDb, &ix, false, true);
  ASSERT_EQ("", walk.error);
  ASSERT_EQ(1u, walk.levels.size());
  ASSERT_EQ(TK_OK, deleteIndex(pDb, &ix, false, true));
  ASSERT_EQ(TK_OK, m_db.commit());
  const auto docs = MaintLayer::get().documents(m_db.path());
  ASSERT_EQ(1u, docs.size());
  ASSERT_EQ(TK_OK, m_db.beginRead());
  const size_t uiFree = freeCount();
  ASSERT_EQ(TK_OK, m_db.commit());

  EXPECT_EQ(walk.treeBlocks.size(), pass(docs[0].ui64Id, 25));
  ASSERT_EQ(TK_OK, m_db.beginRead());
  EXPECT_EQ(uiFree + walk.treeBlocks.size() + walk.dataOnlyBlocks.size(), freeCount());
  EXPECT_EQ("", accountBlocks(pDb));
  ASSERT_EQ(TK_OK, m_db.commit());
}

// A chain that ends at a block that is not its own level's, or a chain
// without an address, is damage: nothing is freed and nothing is logged.
TEST_F(ChainFree, DamagedChainsFreeNothing) {
  const std::vector<TKUINT32> chain = makeChain(3);
  F_Db *pDb = m_db.db();
  F_CachedBlock *pSCache = nullptr;
  ASSERT_EQ(TK_OK, m_db.begin());
  ASSERT_EQ(TK_OK, m_db.database()->getBlock(pDb, nullptr, chain[1], nullptr, &pSCache));
  ASSERT_EQ(TK_OK, m_db.database()->logPhysBlk(pDb, &pSCache));
  pSCache->blockHeader()->ui8BlkType = BLK_TYPE_LFH;
  ScaReleaseCache(pSCache, false);
  ASSERT_EQ(TK_OK, m_db.commit());
  const Snapshot before = snapshot(pDb);
  const size_t uiPackets = chainFreePackets().size();

  const struct {
    std::vector<TKUINT32> chains;
    RCODE rc;
  } cases[] = {{{chain[0]}, TK_ERR_BTREE_ERROR}, {{0}, TK_ERR_DATA_ERROR}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.chains[0]);
    const TKUINT64 ui64Doc = MaintLayer::get().addDeleteDoc(m_db.path(), c.chains);
    TKUINT uiCount = 0;
    ASSERT_EQ(TK_OK, m_db.begin());
    EXPECT_NE(TK_OK, MaintLayer::get().freeChains(pDb, ui64Doc, 25, &uiCount));
    ASSERT_EQ(TK_OK, m_db.abort());
    EXPECT_EQ(0u, uiCount);
  }
  EXPECT_TRUE(before == snapshot(pDb));
  EXPECT_EQ(uiPackets, chainFreePackets().size());
}

} // namespace
