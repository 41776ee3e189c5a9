// Statistics end to end: storage counts into the records the query layer
// hands out, transactions merge them into the system's block when they
// end, and getStats copies what a committed transaction and its checkpoint
// wrote.
#include <string>

#include <gtest/gtest.h>

#include "support/doc_db.h"

namespace {

const AMBX_DB_STATS *findDb(const AMBX_STATS &s, const char *pszPath) {
  for (TKUINT ui = 0; ui < s.uiNumDbStats; ui++) {
    if (std::string(s.pDbStats[ui].pszDbName) == pszPath) {
      return &s.pDbStats[ui];
    }
  }
  return nullptr;
}

const AMBX_LFILE_STATS *findLFile(const AMBX_DB_STATS &d, TKUINT64 ui64Num, TKUINT32 ui32Type) {
  for (TKUINT ui = 0; ui < d.uiNumLFileStats; ui++) {
    if (d.pLFileStats[ui].ui64LFileNum == ui64Num && d.pLFileStats[ui].ui32LfType == ui32Type) {
      return &d.pLFileStats[ui];
    }
  }
  return nullptr;
}

TEST(StatsEndToEnd, CommittedTransactionsAndTheirWritesAppear) {
  IF_DbSystem *pSys = nullptr;
  ASSERT_EQ(TK_OK, AmbAllocDbSystem(&pSys));
  ASSERT_EQ(TK_OK, pSys->startStats());
  {
    doc_test::DocDb db;
    ASSERT_EQ(TK_OK, db.create());
    F_Db *pDb = db.db();
    ASSERT_NE(nullptr, pDb->m_pDbStats);

    // Enough documents to split the collection's tree, each a committed
    // update transaction of its own; one read transaction; a checkpoint.
    const std::string text(200, 'v');
    for (int i = 0; i < 60; i++) {
      IF_DOMNode *pRoot = nullptr;
      ASSERT_EQ(TK_OK, pDb->createRootElement(doc_test::COLL, 1, &pRoot, nullptr));
      ASSERT_EQ(TK_OK, pRoot->setUTF8(pDb, reinterpret_cast<const TKBYTE *>(text.c_str()),
                                      static_cast<TKUINT>(text.size()), true, 0));
      pRoot->Release();
    }
    ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_READ_TRANS, 255, 0, nullptr));
    ASSERT_EQ(TK_OK, pDb->transCommit());
    ASSERT_EQ(TK_OK, pDb->doCheckpoint(255));

    AMBX_STATS stats{};
    ASSERT_EQ(TK_OK, pSys->getStats(&stats));
    EXPECT_EQ(1u, stats.bCollectingStats);
    const AMBX_DB_STATS *pDbStats = findDb(stats, db.database()->m_pszDbPath);
    ASSERT_NE(nullptr, pDbStats);
    EXPECT_EQ(1u, pDbStats->bHaveStats);
    EXPECT_GE(pDbStats->ui64UpdateTransCommits, 120u); // each document and its value
    EXPECT_GE(pDbStats->ui64ReadTransactions, 1u);
    EXPECT_GT(pDbStats->ui64RflWrites, 0u);
    EXPECT_GT(pDbStats->ui64HdrWrites, 0u);
    EXPECT_GT(pDbStats->LFHBlockStats.ui64BlockWrites, 0u);

    const AMBX_LFILE_STATS *pColl = findLFile(*pDbStats, doc_test::COLL, 1);
    ASSERT_NE(nullptr, pColl);
    EXPECT_GT(pColl->ui64BlockSplits, 0u);
    const TKUINT uiBlk = db.database()->getBlockSize();
    TKUINT64 ui64Writes = 0;
    for (const AMBX_BLOCKIO_STATS *pIO :
         {&pColl->RootBlockStats, &pColl->MiddleBlockStats, &pColl->LeafBlockStats}) {
      EXPECT_EQ(pIO->ui64BlockWrites * uiBlk, pIO->ui64BlockWriteBytes);
      ui64Writes += pIO->ui64BlockWrites;
    }
    EXPECT_GT(pColl->LeafBlockStats.ui64BlockWrites, 1u);
    EXPECT_GT(ui64Writes, pColl->ui64BlockSplits);
    // The copy holds only records with data, sorted.
    for (TKUINT ui = 0; ui < stats.uiNumDbStats; ui++) {
      EXPECT_EQ(1u, stats.pDbStats[ui].bHaveStats);
      for (TKUINT uiLf = 0; uiLf < stats.pDbStats[ui].uiNumLFileStats; uiLf++) {
        EXPECT_EQ(1u, stats.pDbStats[ui].pLFileStats[uiLf].bHaveStats);
        if (uiLf) {
          EXPECT_LE(stats.pDbStats[ui].pLFileStats[uiLf - 1].ui64LFileNum,
                    stats.pDbStats[ui].pLFileStats[uiLf].ui64LFileNum);
        }
      }
    }
    pSys->freeStats(&stats);

    // After a reset a new transaction is counted from 0.
    ASSERT_EQ(TK_OK, pSys->resetStats());
    IF_DOMNode *pRoot = nullptr;
    ASSERT_EQ(TK_OK, pDb->createRootElement(doc_test::COLL, 1, &pRoot, nullptr));
    pRoot->Release();
    ASSERT_EQ(TK_OK, pSys->getStats(&stats));
    pDbStats = findDb(stats, db.database()->m_pszDbPath);
    ASSERT_NE(nullptr, pDbStats);
    EXPECT_EQ(1u, pDbStats->ui64UpdateTransCommits);
    pSys->freeStats(&stats);
  }
  ASSERT_EQ(TK_OK, pSys->stopStats());
  pSys->Release();
}

} // namespace
