// The maintenance documents on the real layers, with no maintenance thread
// running: an index's deletion records its chains in a protected "Delete"
// document inside the deleting transaction, without logging; chain-freeing
// passes update and finally delete the document and log one packet each;
// and the refusals and replay checks of the chain free.
#include "support/maint_db.h"

#include "ambrox/dom/maintdocs.h"
#include "ambrox/storage/btree.h"
#include "ambrox/storage/rfl.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace maintdocs_test;

namespace {

class MaintDocs : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(TK_OK, m_db.setUp(AMBX_ONLY_CP_THREAD)); }

  // A committed index of the number; its chains, root level first.
  std::vector<TKUINT32> committedIndex(TKUINT uiNum, TKUINT uiKeys, bool bCounts, bool bData,
                                       LFILE *pLFile) {
    EXPECT_EQ(TK_OK, m_db.begin());
    EXPECT_EQ(TK_OK, makeIndex(m_db.db(), uiNum, uiKeys, bCounts, bData, pLFile));
    EXPECT_EQ(TK_OK, m_db.commit());
    TKUINT32 ui32Chains[BT_MAX_LEVELS];
    TKUINT uiLevels = 0;
    // Only an update transaction may ask (the deletion's refusals).
    EXPECT_EQ(TK_OK, m_db.begin());
    EXPECT_EQ(TK_OK, m_db.database()->lFileBlockChains(m_db.db(), pLFile, bCounts, bData,
                                                       ui32Chains, &uiLevels));
    EXPECT_EQ(TK_OK, m_db.abort());
    return std::vector<TKUINT32>(ui32Chains, ui32Chains + uiLevels);
  }
  // Deletes the index in a transaction of its own; the document's id.
  TKUINT64 deleteCommitted(LFILE *pLFile, bool bCounts, bool bData) {
    EXPECT_EQ(TK_OK, m_db.begin());
    EXPECT_EQ(TK_OK, maintDeleteIndex(m_db.db(), pLFile, bCounts, bData));
    EXPECT_EQ(TK_OK, m_db.commit());
    EXPECT_EQ(TK_OK, m_db.beginRead());
    const std::vector<DocView> docs = maintDocuments(m_db.db());
    EXPECT_EQ(TK_OK, m_db.commit());
    return docs.empty() ? 0 : docs.back().ui64Id;
  }
  std::vector<DocView> documents() {
    EXPECT_EQ(TK_OK, m_db.beginRead());
    const std::vector<DocView> docs = maintDocuments(m_db.db());
    EXPECT_EQ(TK_OK, m_db.commit());
    return docs;
  }
  // One pass in a transaction of its own; the count it reports.
  TKUINT pass(TKUINT64 ui64Doc, TKUINT uiMax, RCODE rcWant = TK_OK) {
    TKUINT uiCount = 99;
    EXPECT_EQ(TK_OK, m_db.begin());
    EXPECT_EQ(rcWant, m_db.db()->maintBlockChainFree(ui64Doc, uiMax, 0, &uiCount));
    EXPECT_EQ(TK_OK, rcWant == TK_OK ? m_db.commit() : m_db.abort());
    return uiCount;
  }

  MaintDocsDb m_db;
};

TEST_F(MaintDocs, DeletingAnIndexRecordsItsChainsInAProtectedDocumentOfItsTransaction) {
  const struct {
    bool bCounts;
    bool bData;
  } cases[] = {{false, false}, {true, true}};
  TKUINT uiNum = 300;
  for (const auto &c : cases) {
    SCOPED_TRACE(uiNum);
    LFILE ix{};
    const std::vector<TKUINT32> chains = committedIndex(uiNum, 200, c.bCounts, c.bData, &ix);
    ASSERT_LE(2u, chains.size());
    const size_t uiDocsBefore = documents().size();

    // Aborted, the deletion leaves neither a document nor a deleted index.
    ASSERT_EQ(TK_OK, m_db.begin());
    LFILE copy = ix;
    const TKUINT uiOffset = m_db.database()->m_pRfl->getCurrWriteOffset();
    ASSERT_EQ(TK_OK, maintDeleteIndex(m_db.db(), &copy, c.bCounts, c.bData));
    EXPECT_EQ(AMB_LF_INVALID, copy.eLfType);
    // The document is the deletion itself: nothing of it is logged.
    EXPECT_EQ(uiOffset, m_db.database()->m_pRfl->getCurrWriteOffset());
    EXPECT_EQ(uiDocsBefore + 1, maintDocuments(m_db.db()).size());
    ASSERT_EQ(TK_OK, m_db.abort());
    EXPECT_EQ(uiDocsBefore, documents().size());

    const TKUINT64 ui64Doc = deleteCommitted(&ix, c.bCounts, c.bData);
    const std::vector<DocView> docs = documents();
    ASSERT_EQ(uiDocsBefore + 1, docs.size());
    const DocView &doc = docs.back();
    EXPECT_EQ(ui64Doc, doc.ui64Id);
    EXPECT_EQ(AMBX_DELETE_TAG, doc.uiNameId);
    EXPECT_EQ(AMBX_MODE_PROTECTED, doc.uiModeFlags & AMBX_MODE_PROTECTED);
    std::vector<TKUINT32> named;
    for (const ChainView &chain : doc.chains) {
      named.push_back(static_cast<TKUINT32>(chain.ui64Address));
      EXPECT_EQ(AMBX_MODE_PROTECTED, chain.uiModeFlags & AMBX_MODE_PROTECTED);
      EXPECT_EQ(AMBX_MODE_PROTECTED, chain.uiAttrModeFlags);
    }
    EXPECT_EQ(chains, named);
    uiNum++;
  }
}

// Passes of at most the maximum go chain after chain: each logs where it
// last started and stopped, a partly freed chain keeps its next block, and
// the pass that frees the last block deletes the document.
TEST_F(MaintDocs, PassesWorkTheDocumentOffAndLogOnePacketEach) {
  LFILE ix{};
  const std::vector<TKUINT32> chains = committedIndex(310, 3000, false, false, &ix);
  ASSERT_LE(2u, chains.size());
  // Every chain block in the order the passes free them; where each
  // chain ends in that order.
  std::vector<TKUINT32> blocks;
  std::vector<size_t> chainEnds;
  for (TKUINT32 ui32First : chains) {
    const std::vector<TKUINT32> level = chainBlocks(m_db.db(), ui32First);
    blocks.insert(blocks.end(), level.begin(), level.end());
    chainEnds.push_back(blocks.size());
  }
  ASSERT_LT(50u, blocks.size());
  const TKUINT64 ui64Doc = deleteCommitted(&ix, false, false);
  const size_t uiPacketsBefore = chainFreePackets(m_db.db()).size();

  // Where each pass stops, from the flattened order of the chains' blocks.
  std::vector<std::vector<TKBYTE>> want;
  size_t uiDone = 0;
  while (uiDone < blocks.size()) {
    const TKUINT uiCount = pass(ui64Doc, 25);
    ASSERT_LT(0u, uiCount);
    ASSERT_GE(25u, uiCount);
    const size_t uiEnd = uiDone + uiCount;
    ASSERT_LE(uiEnd, blocks.size());
    // The pass's last chain: the one its last block belongs to.
    size_t uiChainStart = 0;
    size_t uiChainEnd = 0;
    for (size_t uiEndOfChain : chainEnds) {
      uiChainEnd = uiEndOfChain;
      if (uiEnd <= uiChainEnd) {
        break;
      }
      uiChainStart = uiChainEnd;
    }
    const TKUINT32 ui32Next = uiEnd < uiChainEnd ? blocks[uiEnd] : 0;
    const TKUINT32 ui32Start =
        std::max(uiDone, uiChainStart) < blocks.size() ? blocks[std::max(uiDone, uiChainStart)] : 0;
    want.push_back(chainFreeBody(ui64Doc, ui32Start, ui32Next, uiCount));
    uiDone = uiEnd;
    const std::vector<DocView> docs = documents();
    if (uiDone < blocks.size()) {
      ASSERT_EQ(1u, docs.size());
      ASSERT_FALSE(docs[0].chains.empty());
      EXPECT_EQ(blocks[uiDone], docs[0].chains[0].ui64Address);
      EXPECT_EQ(AMBX_MODE_PROTECTED, docs[0].chains[0].uiAttrModeFlags);
    } else {
      EXPECT_TRUE(docs.empty());
    }
  }
  std::vector<std::vector<TKBYTE>> got = chainFreePackets(m_db.db());
  got.erase(got.begin(), got.begin() + static_cast<long>(uiPacketsBefore));
  EXPECT_EQ(want, got);
  // Gone, the document is not found again.
  EXPECT_EQ(0u, pass(ui64Doc, 25, DB_ERR_DOM_NOT_FOUND));
}

TEST_F(MaintDocs, RefusalsAndAReplayThatDoesNotMatch) {
  LFILE ix{};
  const std::vector<TKUINT32> chains = committedIndex(320, 400, false, false, &ix);
  const TKUINT64 ui64Doc = deleteCommitted(&ix, false, false);
  ASSERT_NE(0u, ui64Doc);
  F_Db *pDb = m_db.db();
  const std::vector<TKUINT32> first = chainBlocks(pDb, chains[0]);

  // Outside an update transaction, or asked for nothing: refused, and the
  // transaction may still commit.
  TKUINT uiCount = 7;
  EXPECT_EQ(TK_ERR_ILLEGAL_OP, pDb->maintBlockChainFree(ui64Doc, 25, 0, &uiCount));
  EXPECT_EQ(0u, uiCount);
  ASSERT_EQ(TK_OK, m_db.beginRead());
  EXPECT_EQ(TK_ERR_ILLEGAL_OP, pDb->maintBlockChainFree(ui64Doc, 25, 0, nullptr));
  ASSERT_EQ(TK_OK, m_db.commit());
  ASSERT_EQ(TK_OK, m_db.begin());
  EXPECT_EQ(TK_ERR_ILLEGAL_OP, pDb->maintBlockChainFree(ui64Doc, 0, 0, nullptr));
  EXPECT_EQ(TK_OK, pDb->getAbortRC());
  // An unknown document.
  EXPECT_EQ(DB_ERR_DOM_NOT_FOUND, pDb->maintBlockChainFree(ui64Doc + 1000, 25, 0, &uiCount));
  ASSERT_EQ(TK_OK, m_db.abort());

  // A replay names where the original pass stopped: another end, or fewer
  // blocks than the packet's count, does not match and must abort.
  const TKUINT32 ui32Wrong = first.size() > 1 ? first[1] : first[0] + 1;
  const struct {
    TKUINT uiMax;
    TKUINT32 ui32End;
  } cases[] = {{1, ui32Wrong}, {5000, ui32Wrong}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.uiMax);
    ASSERT_EQ(TK_OK, m_db.begin());
    EXPECT_EQ(TK_ERR_DATA_ERROR, pDb->maintBlockChainFree(ui64Doc, c.uiMax, c.ui32End, &uiCount));
    EXPECT_EQ(0u, uiCount);
    EXPECT_EQ(TK_ERR_DATA_ERROR, pDb->getAbortRC());
    ASSERT_EQ(TK_OK, m_db.abort());
  }
  ASSERT_EQ(1u, documents().size());
  EXPECT_EQ(chains[0], documents()[0].chains[0].ui64Address);
}

} // namespace
