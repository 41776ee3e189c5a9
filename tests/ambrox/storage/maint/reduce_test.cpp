// Size reduction: the blocks at the end of the file set move into free
// blocks nearer the start and the files are cut at the new end. A database
// over three small data files holds every kind of block a reduction meets
// at the end: B-tree blocks and roots of collections and an index with
// counts, a block that holds only a middle piece of a value, data-only
// chains (first and later blocks), a second logical-file header block, and
// free blocks. Every check compares the trees with their models, walks
// every block of the file set, and repeats after a close and reopen.
//
// The randomised run takes --reduce-rounds=N and --reduce-seed=S on the
// test program's command line (20 rounds by default).
#include "maint/support/maint_env.h"

#include "ambrox/db/db.h"
#include "ambrox/storage/block.h"
#include "ambrox/storage/cachemgr.h"
#include "ambrox/storage/fileset.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>

using namespace maint_test;

namespace {

constexpr TKUINT kBlk = 4096;
constexpr TKUINT kMaxFile = 64 * kBlk;

TKUINT argValue(const char *pszName, TKUINT uiDefault) {
  const std::string prefix = std::string("--") + pszName + "=";
  for (const std::string &arg : ::testing::internal::GetArgvs()) {
    if (arg.compare(0, prefix.size(), prefix) == 0) {
      return static_cast<TKUINT>(strtoul(arg.c_str() + prefix.size(), nullptr, 0));
    }
  }
  return uiDefault;
}

// A logical file a test made, with the tree it should hold.
struct TestLf {
  TKUINT uiNum;
  eLFileType eType;
  bool bCounts;
  bool bData;
  Model model;
};

class ReduceSize : public ::testing::Test {
protected:
  void SetUp() override {
    MaintOptions opts;
    opts.uiMaxFileSize = maxFileSize();
    opts.bKeepRflFiles = true;
    ASSERT_EQ(TK_OK, m_db.setUp(opts));
  }
  virtual TKUINT maxFileSize() { return kMaxFile; }

  F_Db *db() { return m_db.db(); }
  F_Database *database() { return m_db.database(); }

  // Makes a logical file in the running transaction; its tree is reached
  // through the returned LFILE until the next reopen, through the
  // dictionary afterwards.
  LFILE *make(TKUINT uiNum, eLFileType eType, bool bCounts = false, bool bData = true) {
    m_lfs[uiNum] = TestLf{
        uiNum, eType, eType == AMB_LF_INDEX && bCounts, eType == AMB_LF_COLLECTION || bData, {}};
    LFILE *pLFile = &m_own[uiNum];
    EXPECT_EQ(TK_OK,
              database()->lFileCreate(db(), pLFile, nullptr, uiNum, eType, bCounts, bData, 0));
    return pLFile;
  }
  // The tree's logical file: the dictionary's when it knows it.
  LFILE *lf(TKUINT uiNum) {
    LFILE *pDict = m_db.dictLFile(uiNum, m_lfs[uiNum].eType);
    return pDict ? pDict : &m_own[uiNum];
  }
  RCODE put(TKUINT uiNum, const std::string &k, const std::string &v) {
    TestLf &t = m_lfs[uiNum];
    Tree tree(db(), lf(uiNum), t.bCounts, t.bData);
    RCODE rc = tree.status() == TK_OK ? tree.insert(k, v) : tree.status();
    if (rc == TK_OK) {
      t.model[k] = t.bData ? v : "";
    }
    return rc;
  }
  RCODE drop(TKUINT uiNum, const std::string &k) {
    TestLf &t = m_lfs[uiNum];
    Tree tree(db(), lf(uiNum), t.bCounts, t.bData);
    RCODE rc = tree.status() == TK_OK ? tree.remove(k) : tree.status();
    if (rc == TK_OK) {
      t.model.erase(k);
    }
    return rc;
  }
  // Deletes a logical file; one the dictionary knows leaves the
  // dictionary too.
  RCODE deleteLf(TKUINT uiNum) {
    const TestLf t = m_lfs.at(uiNum);
    const bool bKnown = m_db.dictLFile(uiNum, t.eType) != nullptr;
    LFILE lfCopy = *lf(uiNum);
    m_lfs.erase(uiNum);
    RCODE rc = t.eType == AMB_LF_INDEX
                   ? deleteIndex(db(), &lfCopy, t.bCounts, t.bData)
                   : database()->lFileDelete(db(), nullptr, &lfCopy, t.bCounts, t.bData);
    if (rc == TK_OK && bKnown) {
      rc = m_db.rebuildDictionary();
    }
    return rc;
  }
  TKUINT freeCount() {
    std::string error;
    return static_cast<TKUINT>(
        storage_test::btWalkAvailList(db(), db()->m_ui32FirstAvailBlkAddr, &error).size());
  }
  // The blocks a full reduction will take, from the EOF down: one per free
  // block.
  std::vector<TKUINT32> topBlocks(TKUINT uiCount) {
    std::vector<TKUINT32> out;
    TKUINT32 ui32Pos = db()->m_ui32LogicalEOF;
    while (out.size() < uiCount) {
      if (!ambFileOffset(ui32Pos)) {
        ui32Pos = ambBlockAddress(ambFileNumber(ui32Pos) - 1, database()->getMaxFileSize());
      }
      ui32Pos -= m_db.blockSize();
      out.push_back(ui32Pos);
    }
    return out;
  }
  TKBYTE blockType(TKUINT32 ui32Addr, TKUINT32 *pui32Prev = nullptr) {
    TKBYTE ucHdr[AMB_BTREE_BLK_HDR_SIZE];
    TKBYTE ucType = 0xFF;
    EXPECT_EQ(TK_OK, db()->readBlkHdr(ui32Addr, ucHdr, &ucType));
    if (pui32Prev) {
      *pui32Prev = btPrevBlk(ucHdr);
    }
    return ucType;
  }

  // Everything that must hold after a reduction, in a read transaction of
  // its own.
  void expectSound(const char *pszWhen) {
    SCOPED_TRACE(pszWhen);
    ASSERT_EQ(TK_OK, m_db.beginRead());
    EXPECT_EQ("", checkAllTrees(db()));
    EXPECT_EQ("", accountBlocks(db()));
    for (auto &entry : m_lfs) {
      TestLf &t = entry.second;
      Model got;
      EXPECT_EQ(TK_OK, scanTree(db(), lf(t.uiNum), t.bCounts, t.bData, &got)) << t.uiNum;
      EXPECT_TRUE(got == t.model) << "logical file " << t.uiNum << ": " << got.size() << " keys, "
                                  << t.model.size() << " expected";
    }
    ASSERT_EQ(TK_OK, m_db.commit());
  }
  // The files end at the logical EOF: the EOF's file is cut there, every
  // later one is empty.
  void expectFilesCutAtEOF() {
    const TKUINT32 ui32EOF = database()->m_lastCommittedDbHdr.ui32LogicalEOF;
    EXPECT_EQ(static_cast<long long>(ambFileOffset(ui32EOF)),
              dataFileSize(db(), ambFileNumber(ui32EOF)));
    for (TKUINT uiFile = ambFileNumber(ui32EOF) + 1; uiFile < 16; uiFile++) {
      EXPECT_GE(0, dataFileSize(db(), uiFile)) << uiFile;
    }
  }
  // A reduction that must fail and change nothing.
  void expectRefused(RCODE rcWant, TKUINT uiCount = 0) {
    const Snapshot before = snapshot(db());
    TKUINT uiDone = 77;
    EXPECT_EQ(rcWant, db()->reduceSize(uiCount, &uiDone));
    EXPECT_EQ(0u, uiDone);
    EXPECT_TRUE(before == snapshot(db()));
  }
  TKUINT reduce(TKUINT uiCount) {
    TKUINT uiDone = 0;
    EXPECT_EQ(TK_OK, db()->reduceSize(uiCount, &uiDone));
    return uiDone;
  }

  MaintDb m_db;
  std::map<TKUINT, TestLf> m_lfs;
  std::map<TKUINT, LFILE> m_own;
};

// ---------------------------------------------------------------------------
// The whole picture
// ---------------------------------------------------------------------------

TEST_F(ReduceSize, EveryKindOfBlockAtTheEndMovesAndTheFilesShrink) {
  const TKUINT kVictim = 10;
  const TKUINT kBase = 11;
  const TKUINT kPieces = 12;
  const TKUINT kLong = 13;
  const TKUINT kIndex = 14;
  ASSERT_EQ(TK_OK, m_db.begin());
  // Early blocks that will be freed, and blocks that stay.
  make(kVictim, AMB_LF_COLLECTION);
  for (TKUINT ui = 0; ui < 300; ui++) {
    ASSERT_EQ(TK_OK, put(kVictim, key(ui), value(ui, 400)));
  }
  make(kBase, AMB_LF_COLLECTION);
  for (TKUINT ui = 0; ui < 120; ui++) {
    ASSERT_EQ(TK_OK, put(kBase, key(ui), value(ui + 1000, 150)));
  }
  // Small collections until a second header block is needed, one more in
  // it; most go again later and leave free blocks among the live ones.
  std::vector<TKUINT32> lfhBlocks;
  TKUINT uiSmall = 100;
  while (lfhBlocks.size() < 2) {
    make(uiSmall, AMB_LF_COLLECTION);
    ASSERT_EQ(TK_OK, put(uiSmall, key(uiSmall), value(uiSmall, 20)));
    uiSmall++;
    lfhBlocks.clear();
    (void)lfRecords(db(), &lfhBlocks);
  }
  make(uiSmall++, AMB_LF_COLLECTION);
  const TKUINT32 ui32SecondLfh = lfhBlocks[1];
  ASSERT_EQ(TK_OK, m_db.commit());

  ASSERT_EQ(TK_OK, m_db.begin());
  // Late blocks: values in pieces over three leaves, long values in
  // data-only chains, an index with counts over several levels.
  make(kPieces, AMB_LF_COLLECTION);
  for (TKUINT ui = 0; ui < 40; ui++) {
    ASSERT_EQ(TK_OK, put(kPieces, key(ui), value(ui + 2000, ui % 3 == 1 ? 6500 : 1300)));
  }
  make(kIndex, AMB_LF_INDEX, true, true);
  for (TKUINT ui = 0; ui < 600; ui++) {
    ASSERT_EQ(TK_OK, put(kIndex, key(ui * 7 % 601, 60), value(ui, 30)));
  }
  make(kLong, AMB_LF_COLLECTION);
  for (TKUINT ui = 0; ui < 4; ui++) {
    ASSERT_EQ(TK_OK, put(kLong, key(ui), value(ui + 3000, 14000 + ui * 1000)));
  }
  ASSERT_EQ(TK_OK, m_db.commit());

  // Free blocks: the early collection and most small ones go, some keys of
  // the kept collection too.
  ASSERT_EQ(TK_OK, m_db.begin());
  ASSERT_EQ(TK_OK, deleteLf(kVictim));
  for (TKUINT ui = 100; ui < uiSmall - 6; ui++) {
    ASSERT_EQ(TK_OK, deleteLf(ui));
  }
  for (TKUINT ui = 0; ui < 120; ui += 3) {
    ASSERT_EQ(TK_OK, drop(kBase, key(ui)));
  }
  ASSERT_EQ(TK_OK, m_db.commit());
  // The dictionary learns the logical files from their records.
  ASSERT_EQ(TK_OK, m_db.reopen());
  expectSound("before");

  // What the reduction will meet at the end.
  ASSERT_EQ(TK_OK, m_db.beginRead());
  const TKUINT32 ui32EOF = db()->m_ui32LogicalEOF;
  EXPECT_EQ(3u, ambFileNumber(ui32EOF));
  const TKUINT uiFree = freeCount();
  const std::vector<TKUINT32> top = topBlocks(uiFree);
  std::set<TKBYTE> typesMet;
  bool bFirstChainBlock = false;
  bool bLaterChainBlock = false;
  for (TKUINT32 a : top) {
    TKUINT32 ui32Prev = 0;
    const TKBYTE ucType = blockType(a, &ui32Prev);
    typesMet.insert(ucType);
    bFirstChainBlock = bFirstChainBlock || (ucType == BLK_TYPE_DATA_ONLY && !ui32Prev);
    bLaterChainBlock = bLaterChainBlock || (ucType == BLK_TYPE_DATA_ONLY && ui32Prev);
  }
  EXPECT_TRUE(std::count(top.begin(), top.end(), ui32SecondLfh));
  EXPECT_TRUE(bFirstChainBlock);
  EXPECT_TRUE(bLaterChainBlock);
  for (TKBYTE ucType : {BLK_TYPE_FREE, BLK_TYPE_LFH, BLK_TYPE_BT_NON_LEAF_COUNTS,
                        BLK_TYPE_BT_LEAF_DATA, BLK_TYPE_DATA_ONLY}) {
    EXPECT_TRUE(typesMet.count(ucType)) << static_cast<unsigned>(ucType);
  }
  // A leaf that holds only a middle piece of a value shares its last key
  // with the leaf before it.
  const storage_test::BtWalk pieces = storage_test::btWalkTree(db(), lf(kPieces), false, true);
  bool bMiddleOnly = false;
  for (TKUINT32 a : pieces.levels[0]) {
    std::vector<TKBYTE> img(kBlk);
    F_CachedBlock *pSCache = nullptr;
    ASSERT_EQ(TK_OK, database()->getBlock(db(), nullptr, a, nullptr, &pSCache));
    const TKBYTE *pucBlk = pSCache->getBlockPtr();
    bool bAllLater = btKeyCount(pucBlk) > 0;
    for (TKUINT i = 0; i < btKeyCount(pucBlk); i++) {
      bAllLater = bAllLater && !(btEntryPtr(pucBlk, i)[0] & (BTE_FIRST | BTE_LAST));
    }
    ScaReleaseCache(pSCache, false);
    bMiddleOnly = bMiddleOnly || (bAllLater && std::count(top.begin(), top.end(), a));
  }
  EXPECT_TRUE(bMiddleOnly);
  ASSERT_EQ(TK_OK, m_db.commit());

  EXPECT_EQ(uiFree, reduce(0));
  ASSERT_EQ(TK_OK, m_db.beginRead());
  EXPECT_EQ(0u, db()->m_ui32FirstAvailBlkAddr);
  EXPECT_LT(db()->m_ui32LogicalEOF, ui32EOF);
  std::vector<TKUINT32> lfhAfter;
  (void)lfRecords(db(), &lfhAfter);
  ASSERT_EQ(2u, lfhAfter.size());
  EXPECT_NE(ui32SecondLfh, lfhAfter[1]);
  ASSERT_EQ(TK_OK, m_db.commit());
  expectFilesCutAtEOF();
  expectSound("after");
  ASSERT_EQ(TK_OK, m_db.reopen());
  expectFilesCutAtEOF();
  expectSound("after a reopen");
}

// ---------------------------------------------------------------------------
// Counts, an empty list, file boundaries
// ---------------------------------------------------------------------------

TEST_F(ReduceSize, ACountStopsEarlyAndTheListEndsItToo) {
  ASSERT_EQ(TK_OK, m_db.begin());
  make(20, AMB_LF_COLLECTION);
  make(21, AMB_LF_COLLECTION);
  for (TKUINT ui = 0; ui < 60; ui++) {
    ASSERT_EQ(TK_OK, put(ui < 30 ? 20 : 21, key(ui), value(ui, 1500)));
  }
  ASSERT_EQ(TK_OK, m_db.commit());
  ASSERT_EQ(TK_OK, m_db.begin());
  ASSERT_EQ(TK_OK, deleteLf(20));
  ASSERT_EQ(TK_OK, m_db.commit());
  ASSERT_EQ(TK_OK, m_db.reopen());
  ASSERT_EQ(TK_OK, m_db.beginRead());
  const TKUINT uiFree = freeCount();
  const TKUINT32 ui32EOF = db()->m_ui32LogicalEOF;
  ASSERT_LT(5u, uiFree);
  ASSERT_EQ(TK_OK, m_db.commit());

  EXPECT_EQ(2u, reduce(2));
  EXPECT_EQ(ui32EOF - 2 * kBlk, database()->m_lastCommittedDbHdr.ui32LogicalEOF);
  expectFilesCutAtEOF();
  expectSound("two");
  // A count above what the list holds stops with the list.
  EXPECT_EQ(uiFree - 2, reduce(uiFree + 3));
  EXPECT_EQ(0u, database()->m_lastCommittedDbHdr.ui32FirstAvailBlkAddr);
  expectSound("all");

  // With nothing free the reduction changes nothing but is still logged and
  // checkpointed.
  const TKUINT32 ui32Same = database()->m_lastCommittedDbHdr.ui32LogicalEOF;
  const size_t uiPackets = logPackets(db()).size();
  const TKUINT64 ui64LastCP = database()->m_lastCommittedDbHdr.ui64RflLastCPTransID;
  EXPECT_EQ(0u, reduce(0));
  EXPECT_EQ(ui32Same, database()->m_lastCommittedDbHdr.ui32LogicalEOF);
  EXPECT_LT(ui64LastCP, database()->m_lastCommittedDbHdr.ui64RflLastCPTransID);
  const auto packets = logPackets(db());
  ASSERT_EQ(uiPackets + 1, packets.size());
  EXPECT_EQ(4u, packets.back().uiType);
  expectFilesCutAtEOF();
  expectSound("nothing free");
}

// The last blocks of data file 1 were made by a committed transaction and
// have not been written yet: the file on disk is shorter than the maximum
// size, and the reduction must still take them as live blocks when it
// comes back into file 1 from file 2.
class ReduceSizeSmallFiles : public ReduceSize {
protected:
  TKUINT maxFileSize() override { return 16 * kBlk; }
};

TEST_F(ReduceSizeSmallFiles, CrossingIntoAFileWhoseLastBlocksAreOnlyCached) {
  // On disk after the reopen's checkpoint: collection 20 (freed later) and
  // the roots of 21 to 23, all in file 1.
  ASSERT_EQ(TK_OK, m_db.begin());
  make(20, AMB_LF_COLLECTION);
  for (TKUINT ui = 0; ui < 8; ui++) {
    ASSERT_EQ(TK_OK, put(20, key(ui), value(ui, 1500)));
  }
  for (TKUINT uiNum : {21u, 22u, 23u}) {
    make(uiNum, AMB_LF_COLLECTION);
  }
  ASSERT_EQ(TK_OK, m_db.commit());
  ASSERT_EQ(TK_OK, m_db.reopen());

  // Committed but not written: the rest of file 1 (collection 21) and the
  // start of file 2 (collection 22, freed later, and a block of 23).
  ASSERT_EQ(TK_OK, m_db.begin());
  TKUINT ui = 0;
  while (ambFileNumber(db()->m_ui32LogicalEOF) < 2) {
    ASSERT_EQ(TK_OK, put(21, key(ui), value(ui, 350)));
    ui++;
  }
  for (TKUINT uj = 0; uj < 25; uj++) {
    ASSERT_EQ(TK_OK, put(22, key(uj), value(uj, 350)));
  }
  for (TKUINT uj = 0; uj < 14; uj++) {
    ASSERT_EQ(TK_OK, put(23, key(uj), value(uj + 50, 350)));
  }
  ASSERT_EQ(TK_OK, m_db.commit());
  ASSERT_EQ(TK_OK, m_db.begin());
  ASSERT_EQ(TK_OK, deleteLf(20));
  ASSERT_EQ(TK_OK, deleteLf(22));
  ASSERT_EQ(TK_OK, m_db.commit());

  ASSERT_EQ(TK_OK, m_db.beginRead());
  const TKUINT32 ui32EOF = db()->m_ui32LogicalEOF;
  const TKUINT uiFree = freeCount();
  ASSERT_EQ(TK_OK, m_db.commit());
  ASSERT_EQ(2u, ambFileNumber(ui32EOF));
  ASSERT_LT(dataFileSize(db(), 1), static_cast<long long>(maxFileSize()));
  // The reduction goes on into file 1.
  ASSERT_GT(uiFree, ambFileOffset(ui32EOF) / kBlk);

  EXPECT_EQ(uiFree, reduce(0));
  EXPECT_EQ(1u, ambFileNumber(database()->m_lastCommittedDbHdr.ui32LogicalEOF));
  expectFilesCutAtEOF();
  expectSound("after");
  ASSERT_EQ(TK_OK, m_db.reopen());
  expectSound("after a reopen");
}

// The blocks a reduction cut off stay cached as clean versions; when the
// database grows over their addresses again they are thrown out. A clean
// one sits on the replace list, whose links the log list shares: linked a
// second time, it broke the log list, and the next checkpoint left committed
// blocks unwritten.
TEST_F(ReduceSize, GrowingAgainOverCutBlocksKeepsTheCacheListsWhole) {
  ASSERT_EQ(TK_OK, m_db.begin());
  make(20, AMB_LF_COLLECTION);
  make(21, AMB_LF_COLLECTION);
  for (TKUINT ui = 0; ui < 60; ui++) {
    ASSERT_EQ(TK_OK, put(ui % 2 ? 20 : 21, key(ui), value(ui, 500)));
  }
  ASSERT_EQ(TK_OK, m_db.commit());
  ASSERT_EQ(TK_OK, m_db.begin());
  ASSERT_EQ(TK_OK, deleteLf(21));
  ASSERT_EQ(TK_OK, m_db.commit());
  ASSERT_EQ(TK_OK, m_db.reopen());
  EXPECT_LT(0u, reduce(0));

  F_BlockCacheMgr *pMgr = gv_AmbxSysData.pBlockCacheMgr;
  auto listsWhole = [&]() -> std::string {
    f_mutexLock(gv_AmbxSysData.hBlockCacheMutex);
    TKUINT64 ui64Replace = 0;
    for (F_CachedBlock *p = pMgr->m_pMRUReplace; p && ui64Replace <= pMgr->m_ui64ReplaceCount;
         p = p->m_pNextInReplaceList) {
      ui64Replace++;
    }
    TKUINT uiLog = 0;
    for (F_CachedBlock *p = database()->m_pFirstInLogList;
         p && uiLog <= database()->m_uiLogListCount; p = p->m_pNextInReplaceList) {
      uiLog++;
    }
    std::string why;
    if (ui64Replace != pMgr->m_ui64ReplaceCount) {
      why = "replace list " + std::to_string(ui64Replace) + " of " +
            std::to_string(pMgr->m_ui64ReplaceCount);
    } else if (uiLog != database()->m_uiLogListCount) {
      why = "log list " + std::to_string(uiLog) + " of " +
            std::to_string(database()->m_uiLogListCount);
    }
    f_mutexUnlock(gv_AmbxSysData.hBlockCacheMutex);
    return why;
  };
  // Grow over the cut addresses, change older blocks too, and commit
  // without a checkpoint between.
  for (TKUINT uiRound = 0; uiRound < 3; uiRound++) {
    ASSERT_EQ(TK_OK, m_db.begin());
    for (TKUINT ui = 0; ui < 40; ui++) {
      ASSERT_EQ(TK_OK, put(20, key(1000 * (uiRound + 1) + ui), value(ui, 500)));
    }
    ASSERT_EQ(TK_OK, drop(20, key(2 * uiRound + 1)));
    ASSERT_EQ(TK_OK, m_db.commit());
    EXPECT_EQ("", listsWhole()) << uiRound;
  }
  ASSERT_EQ(TK_OK, m_db.reopen());
  expectSound("after a reopen");
}

// ---------------------------------------------------------------------------
// Failures
// ---------------------------------------------------------------------------

TEST_F(ReduceSize, RefusalsComeFirstAndChangeNothing) {
  ASSERT_EQ(TK_OK, m_db.begin());
  make(20, AMB_LF_COLLECTION);
  ASSERT_EQ(TK_OK, put(20, key(1), value(1, 5000)));
  ASSERT_EQ(TK_OK, m_db.commit());
  ASSERT_EQ(TK_OK, m_db.begin());
  ASSERT_EQ(TK_OK, deleteLf(20));
  ASSERT_EQ(TK_OK, m_db.commit());

  ASSERT_EQ(TK_OK, m_db.beginRead());
  expectRefused(DB_ERR_TRANS_ACTIVE);
  ASSERT_EQ(TK_OK, m_db.commit());
  ASSERT_EQ(TK_OK, db()->dbLock(AMB_LOCK_SHARED, 0, 0));
  expectRefused(DB_ERR_SHARED_LOCK_HELD);
  ASSERT_EQ(TK_OK, db()->dbUnlock());
  // A database lock the caller holds is used, and still held afterwards.
  ASSERT_EQ(TK_OK, db()->dbLock(AMB_LOCK_EXCLUSIVE, 0, 0));
  EXPECT_LT(0u, reduce(1));
  eLockType eType = AMB_LOCK_NONE;
  EXPECT_EQ(TK_OK, db()->getLockType(&eType, nullptr));
  EXPECT_EQ(AMB_LOCK_EXCLUSIVE, eType);
  ASSERT_EQ(TK_OK, db()->dbUnlock());
  m_db.sys()->deactivateOpenDb(m_db.path().c_str(), nullptr);
  expectRefused(DB_ERR_MUST_CLOSE_DB);
}

TEST_F(ReduceSize, ABlockOfAnUnknownTypeAtTheEndStopsItAndChangesNothing) {
  ASSERT_EQ(TK_OK, m_db.begin());
  make(20, AMB_LF_COLLECTION);
  ASSERT_EQ(TK_OK, put(20, key(1), value(1, 5000)));
  F_CachedBlock *pSCache = nullptr;
  ASSERT_EQ(TK_OK, database()->createBlock(db(), &pSCache));
  pSCache->blockHeader()->ui8BlkType = 7;
  ScaReleaseCache(pSCache, false);
  ASSERT_EQ(TK_OK, m_db.commit());
  ASSERT_EQ(TK_OK, m_db.begin());
  ASSERT_EQ(TK_OK, deleteLf(20));
  ASSERT_EQ(TK_OK, m_db.commit());
  expectRefused(TK_ERR_BTREE_ERROR);
  expectRefused(TK_ERR_BTREE_ERROR, 1);
}

// The first block of a data-only chain moves through the tree whose leaf
// entry names it. When no tree the dictionary knows does, the reduction
// fails and changes nothing: the chain's later blocks it moved before are
// back where they were.
TEST_F(ReduceSize, AChainNoTreeOwnsStopsItAndChangesNothing) {
  ASSERT_EQ(TK_OK, m_db.begin());
  make(21, AMB_LF_COLLECTION);
  for (TKUINT ui = 0; ui < 30; ui++) {
    ASSERT_EQ(TK_OK, put(21, key(ui), value(ui, 1500)));
  }
  make(20, AMB_LF_COLLECTION);
  ASSERT_EQ(TK_OK, m_db.commit());
  ASSERT_EQ(TK_OK, m_db.begin());
  ASSERT_EQ(TK_OK, put(20, key(1), value(1, 20000)));
  ASSERT_EQ(TK_OK, m_db.commit());
  ASSERT_EQ(TK_OK, m_db.begin());
  ASSERT_EQ(TK_OK, deleteLf(21));
  ASSERT_EQ(TK_OK, m_db.commit());
  MaintLayer::get().leaveOutOfDictionary(20);
  ASSERT_EQ(TK_OK, m_db.reopen());

  ASSERT_EQ(TK_OK, m_db.beginRead());
  const std::vector<TKUINT32> top = topBlocks(freeCount());
  TKUINT uiLater = 0;
  TKUINT uiFirst = 0;
  for (TKUINT32 a : top) {
    TKUINT32 ui32Prev = 0;
    if (blockType(a, &ui32Prev) == BLK_TYPE_DATA_ONLY) {
      (ui32Prev ? uiLater : uiFirst)++;
    }
  }
  ASSERT_EQ(TK_OK, m_db.commit());
  ASSERT_EQ(1u, uiFirst);
  ASSERT_LT(0u, uiLater);
  expectRefused(TK_ERR_DATA_ERROR);
}

// The owner search passes over trees without entries without asking for
// their key comparer (an index whose keys cannot be compared yet does not
// hold the reduction up), and fails with the comparer's status when a tree
// with entries needs one it cannot have.
TEST_F(ReduceSize, TheOwnerSearchNeedsTheComparersOfIndexesWithEntriesOnly) {
  // The indexes' roots lie below everything the reductions reach.
  ASSERT_EQ(TK_OK, m_db.begin());
  make(30, AMB_LF_INDEX, false, true);
  make(31, AMB_LF_INDEX, false, true);
  make(21, AMB_LF_COLLECTION);
  for (TKUINT ui = 0; ui < 30; ui++) {
    ASSERT_EQ(TK_OK, put(21, key(ui), value(ui, 1500)));
  }
  ASSERT_EQ(TK_OK, m_db.commit());
  ASSERT_EQ(TK_OK, m_db.begin());
  ASSERT_EQ(TK_OK, put(31, key(1), value(1, 20000)));
  ASSERT_EQ(TK_OK, m_db.commit());
  ASSERT_EQ(TK_OK, m_db.begin());
  ASSERT_EQ(TK_OK, deleteLf(21));
  ASSERT_EQ(TK_OK, m_db.commit());
  MaintLayer::get().refuseKeyCompare(30, TK_ERR_UNSUPPORTED);
  ASSERT_EQ(TK_OK, m_db.reopen());
  EXPECT_LT(0u, reduce(0));
  expectSound("index 30 empty");

  // A key in index 30, a new chain of index 31 at the end, and the blocks
  // of the old one free.
  ASSERT_EQ(TK_OK, m_db.begin());
  ASSERT_EQ(TK_OK, put(30, key(7), "v"));
  ASSERT_EQ(TK_OK, put(31, key(2), value(2, 20000)));
  ASSERT_EQ(TK_OK, drop(31, key(1)));
  ASSERT_EQ(TK_OK, m_db.commit());
  expectRefused(TK_ERR_UNSUPPORTED);
}

// A value streamed in and refused on its last call (the key exists) leaves
// no chain behind: the transaction commits, every block is accounted for,
// and a later reduction meets nothing without an owner.
TEST_F(ReduceSize, ARefusedStreamedInsertLeavesNoChainBehind) {
  ASSERT_EQ(TK_OK, m_db.begin());
  make(20, AMB_LF_COLLECTION);
  ASSERT_EQ(TK_OK, put(20, key(1), value(1, 9000)));
  make(21, AMB_LF_COLLECTION);
  ASSERT_EQ(TK_OK, put(21, "dup", "old"));
  ASSERT_EQ(TK_OK, m_db.commit());
  ASSERT_EQ(TK_OK, m_db.reopen());

  ASSERT_EQ(TK_OK, m_db.begin());
  {
    Tree tree(db(), lf(21), false, true);
    ASSERT_EQ(TK_OK, tree.status());
    EXPECT_EQ(TK_ERR_NOT_UNIQUE, tree.insertStreamed("dup", value(5, 20000), 4000));
  }
  EXPECT_EQ(TK_OK, db()->getAbortRC());
  ASSERT_EQ(TK_OK, m_db.commit());
  ASSERT_EQ(TK_OK, m_db.beginRead());
  EXPECT_EQ("", accountBlocks(db()));
  ASSERT_EQ(TK_OK, m_db.commit());

  ASSERT_EQ(TK_OK, m_db.begin());
  ASSERT_EQ(TK_OK, deleteLf(20));
  ASSERT_EQ(TK_OK, m_db.commit());
  ASSERT_EQ(TK_OK, m_db.reopen());
  EXPECT_LT(0u, reduce(0));
  expectSound("after");
}

// ---------------------------------------------------------------------------
// A randomised run
// ---------------------------------------------------------------------------

TEST_F(ReduceSize, RandomChangesAndReductions) {
  const TKUINT uiRounds = argValue("reduce-rounds", 20);
  const TKUINT uiSeed = argValue("reduce-seed", 46);
  SCOPED_TRACE("--reduce-seed=" + std::to_string(uiSeed));
  std::mt19937 rng(uiSeed);
  const TKUINT kColls[] = {30, 31, 32};
  ASSERT_EQ(TK_OK, m_db.begin());
  for (TKUINT uiNum : kColls) {
    make(uiNum, AMB_LF_COLLECTION);
  }
  ASSERT_EQ(TK_OK, m_db.commit());
  ASSERT_EQ(TK_OK, m_db.reopen());

  auto randomValueLen = [&]() -> TKUINT {
    switch (rng() % 8) {
    case 0:
      return 7000 + rng() % 20000; // a data-only chain
    case 1:
      return 2000 + rng() % 4500; // pieces
    default:
      return rng() % 600;
    }
  };
  for (TKUINT uiRound = 0; uiRound < uiRounds; uiRound++) {
    SCOPED_TRACE("round " + std::to_string(uiRound));
    ASSERT_EQ(TK_OK, m_db.begin());
    const TKUINT uiOps = 15 + rng() % 45;
    for (TKUINT uiOp = 0; uiOp < uiOps; uiOp++) {
      const TKUINT uiNum = kColls[rng() % 3];
      Model &model = m_lfs[uiNum].model;
      if (!model.empty() && rng() % 3 == 0) {
        auto it = model.begin();
        std::advance(it, rng() % model.size());
        const std::string k = it->first;
        ASSERT_EQ(TK_OK, drop(uiNum, k));
      } else {
        const std::string k = key(rng() % 5000, 8 + rng() % 200);
        if (model.count(k)) {
          continue;
        }
        ASSERT_EQ(TK_OK, put(uiNum, k, value(rng(), randomValueLen())));
      }
    }
    ASSERT_EQ(TK_OK, m_db.commit());
    ASSERT_EQ(TK_OK, m_db.beginRead());
    const TKUINT uiFree = freeCount();
    ASSERT_EQ(TK_OK, m_db.commit());
    const TKUINT uiAsk = rng() % 2 ? 0 : 1 + rng() % (uiFree + 4);
    const TKUINT uiDone = reduce(uiAsk);
    EXPECT_EQ(uiAsk ? std::min(uiAsk, uiFree) : uiFree, uiDone);
    if (!uiAsk) {
      EXPECT_EQ(0u, database()->m_lastCommittedDbHdr.ui32FirstAvailBlkAddr);
    }
    expectFilesCutAtEOF();
    expectSound("after the reduction");
    if (uiRound % 5 == 4) {
      ASSERT_EQ(TK_OK, m_db.reopen());
      expectSound("after a reopen");
    }
  }
}

} // namespace
