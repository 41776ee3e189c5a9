// What storage counts into the statistics records: block reads by logical
// file and category with their failures, the checkpoint writer's block
// writes, rollback-log and header writes, transactions and the database
// lock; and that nothing is counted while statistics are off.
#include "support/data_trees.h"
#include "support/storage_fixture.h"

#include "ambrox/db/db.h"
#include "ambrox/storage/database.h"
#include "ambrox/storage/storagesystem.h"
#include "umbo/files/file_seam.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <vector>

using namespace storage_test;

namespace {

// A database record with room for a few logical files, as the statistics
// code would hand one out.
struct Records {
  Records() {
    db.pLFileStats = lfiles;
    db.uiLFileStatArraySize = 8;
  }
  Records(const Records &) = delete;
  Records &operator=(const Records &) = delete;
  const AMBX_LFILE_STATS *lfile(TKUINT64 ui64Num, TKUINT32 ui32Type) const {
    for (TKUINT ui = 0; ui < db.uiNumLFileStats; ui++) {
      if (lfiles[ui].ui64LFileNum == ui64Num && lfiles[ui].ui32LfType == ui32Type) {
        return &lfiles[ui];
      }
    }
    return nullptr;
  }
  AMBX_DB_STATS db{};
  AMBX_LFILE_STATS lfiles[8]{};
};

// The system's statistics as IF_DbSystem::getStats copies them: the one
// database's record (zero when it has none) and its logical files.
struct Merged {
  AMBX_DB_STATS db{};
  std::vector<AMBX_LFILE_STATS> lfiles;
  TKUINT uiDatabases = 0;
  const AMBX_LFILE_STATS *lfile(TKUINT64 ui64Num, TKUINT32 ui32Type) const {
    for (const AMBX_LFILE_STATS &lf : lfiles) {
      if (lf.ui64LFileNum == ui64Num && lf.ui32LfType == ui32Type) {
        return &lf;
      }
    }
    return nullptr;
  }
};

Merged mergedStats(IF_DbSystem *pSys) {
  Merged out;
  AMBX_STATS stats{};
  EXPECT_EQ(TK_OK, pSys->getStats(&stats));
  out.uiDatabases = stats.uiNumDbStats;
  EXPECT_LE(stats.uiNumDbStats, 1u);
  if (stats.uiNumDbStats) {
    out.db = stats.pDbStats[0];
    out.lfiles.assign(out.db.pLFileStats, out.db.pLFileStats + out.db.uiNumLFileStats);
    out.db.pszDbName = nullptr;
    out.db.pLFileStats = nullptr;
    out.db.uiLFileStatArraySize = 0;
    out.db.uiNumLFileStats = 0;
  }
  pSys->freeStats(&stats);
  return out;
}

bool allZero(const AMBX_BLOCKIO_STATS &io) {
  static const AMBX_BLOCKIO_STATS zero{};
  return memcmp(&io, &zero, sizeof(io)) == 0;
}

// ---------------------------------------------------------------------------
// Reads, on hand-written images
// ---------------------------------------------------------------------------

class StorageStatsReads : public StorageTest {
protected:
  void TearDown() override {
    f_fileSysCallsReset();
    // The records die with the test body; the handles live on in the
    // fixture.
    for (F_Db *pDb : m_readers) {
      pDb->m_pDbStats = nullptr;
    }
  }
  TKUINT32 dataAddr(TKUINT uiBlock) { return ambBlockAddress(1, uiBlock * m_fx.blockSize()); }
  TKUINT32 logAddr(TKUINT uiSlot) { return ambBlockAddress(0, uiSlot * m_fx.blockSize()); }
  F_Db *reader(TKUINT64 ui64Id, Records *pRecs) {
    F_Db *pDb = m_fx.newDb();
    EXPECT_NE(nullptr, pDb);
    m_fx.setTrans(pDb, AMBX_READ_TRANS, ui64Id, dataAddr(8));
    pDb->m_pDbStats = pRecs ? &pRecs->db : nullptr;
    m_readers.push_back(pDb);
    return pDb;
  }
  RCODE get(F_Db *pDb, TKUINT32 ui32Addr, LFILE *pLFile = nullptr) {
    F_CachedBlock *pBlock = nullptr;
    RCODE rc = m_fx.database()->getBlock(pDb, pLFile, ui32Addr, nullptr, &pBlock);
    if (pBlock) {
      ScaReleaseCache(pBlock, false);
    }
    return rc;
  }
  std::vector<TKBYTE> beforeImage(TKUINT32 ui32BlkAddr, TKUINT64 ui64Id) {
    std::vector<TKBYTE> image = m_fx.makeImage(ui32BlkAddr, ui64Id, 0);
    reinterpret_cast<AmbBlockHdrTag *>(image.data())->ui8BlkFlags |= BLK_FLAG_BEFORE_IMAGE;
    return image;
  }
  std::vector<F_Db *> m_readers;
  LFILE m_lf = [] {
    LFILE lf{};
    lf.uiLfNum = 0x42;
    lf.eLfType = AMB_LF_COLLECTION;
    return lf;
  }();
};

TEST_F(StorageStatsReads, ReadsCountUnderTheirLogicalFileAndCategory) {
  const TKUINT uiBlk = m_fx.blockSize();
  // Block 1: current image (id 10) whose prior image (id 5) is in the
  // rollback log; block 2: a logical-file header block.
  ASSERT_EQ(TK_OK, m_fx.writeImage(dataAddr(1), m_fx.makeImage(dataAddr(1), 10, logAddr(1))));
  ASSERT_EQ(TK_OK, m_fx.writeImage(logAddr(1), beforeImage(dataAddr(1), 5)));
  ASSERT_EQ(TK_OK, m_fx.writeImage(dataAddr(2), m_fx.makeImage(dataAddr(2), 3, 0, BLK_TYPE_LFH)));

  Records recs;
  // The current version of a data-only block of the logical file: a leaf.
  ASSERT_EQ(TK_OK, get(reader(12, &recs), dataAddr(1), &m_lf));
  const AMBX_LFILE_STATS *pLf = recs.lfile(0x42, AMB_LF_COLLECTION);
  ASSERT_NE(nullptr, pLf);
  EXPECT_EQ(1u, pLf->bHaveStats);
  EXPECT_EQ(1u, recs.db.bHaveStats);
  EXPECT_EQ(1u, pLf->LeafBlockStats.ui64BlockReads);
  EXPECT_EQ(uiBlk, pLf->LeafBlockStats.ui64BlockReadBytes);
  EXPECT_EQ(0u, pLf->LeafBlockStats.ui64OldViewBlockReads);
  EXPECT_TRUE(allZero(pLf->RootBlockStats));
  EXPECT_TRUE(allZero(pLf->MiddleBlockStats));

  // An older view rebuilds the version from the rollback log.
  ASSERT_EQ(TK_OK, get(reader(7, &recs), dataAddr(1), &m_lf));
  EXPECT_EQ(1u, pLf->LeafBlockStats.ui64OldViewBlockReads);
  EXPECT_EQ(uiBlk, pLf->LeafBlockStats.ui64OldViewBlockReadBytes);
  EXPECT_EQ(1u, pLf->LeafBlockStats.ui64BlockReads);

  // A header block counts in the database's own record, without a
  // logical file.
  ASSERT_EQ(TK_OK, get(reader(12, &recs), dataAddr(2)));
  EXPECT_EQ(1u, recs.db.LFHBlockStats.ui64BlockReads);
  EXPECT_EQ(uiBlk, recs.db.LFHBlockStats.ui64BlockReadBytes);
  EXPECT_TRUE(allZero(recs.db.AvailBlockStats));

  // Statistics off: a handle without a record counts nothing anywhere.
  m_fx.database()->freeBlockCache();
  Records before;
  memcpy(before.lfiles, recs.lfiles, sizeof(recs.lfiles));
  ASSERT_EQ(TK_OK, get(reader(12, nullptr), dataAddr(1), &m_lf));
  ASSERT_EQ(TK_OK, get(reader(7, nullptr), dataAddr(1), &m_lf));
  EXPECT_EQ(0, memcmp(before.lfiles, recs.lfiles, sizeof(recs.lfiles)));
}

TEST_F(StorageStatsReads, FailedReadsCountTheirKind) {
  // Block 1 names a prior image that the log slot no longer holds (another
  // block's image is there); block 3 has a damaged checksum; block 4 cannot
  // be read at all.
  ASSERT_EQ(TK_OK, m_fx.writeImage(dataAddr(1), m_fx.makeImage(dataAddr(1), 10, logAddr(1))));
  ASSERT_EQ(TK_OK, m_fx.writeImage(logAddr(1), beforeImage(dataAddr(2), 5)));
  ASSERT_EQ(TK_OK, m_fx.writeImage(dataAddr(3), m_fx.makeImage(dataAddr(3), 3)));
  ASSERT_EQ(TK_OK, m_fx.writeImage(dataAddr(4), m_fx.makeImage(dataAddr(4), 3)));
  {
    const std::string path = m_fx.dir() + "/test.01";
    const int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    const TKBYTE ucFlip = 0x5A;
    ASSERT_EQ(1, pwrite(fd, &ucFlip, 1, 3 * m_fx.blockSize() + 100));
    close(fd);
  }
  F_FileHookRule rule = f_fileHookRuleInit(FHOOK_READ);
  rule.eMatch = FHOOK_MATCH_SUFFIX;
  rule.pszPattern = ".01";
  rule.uiNth = 3; // the third read of file 1 below: block 4
  ASSERT_EQ(0, f_fileHookAdd(rule));

  Records recs;
  // A killed reader has lost its view: an old-view error, nothing read.
  F_Db *pKilled = reader(7, &recs);
  pKilled->m_uiKilledTime = 1;
  EXPECT_EQ(DB_ERR_OLD_VIEW, get(pKilled, dataAddr(1), &m_lf));
  // A live reader whose older version is gone from the rollback log reads
  // the current image and the wrong one.
  EXPECT_EQ(TK_ERR_DATA_ERROR, get(reader(7, &recs), dataAddr(1), &m_lf));
  EXPECT_EQ(DB_ERR_BLOCK_CHECKSUM, get(reader(12, &recs), dataAddr(3), &m_lf));
  const RCODE rcFailed = get(reader(12, &recs), dataAddr(4), &m_lf);
  EXPECT_NE(TK_OK, rcFailed) << std::hex << rcFailed;

  const AMBX_LFILE_STATS *pLf = recs.lfile(0x42, AMB_LF_COLLECTION);
  ASSERT_NE(nullptr, pLf);
  const AMBX_BLOCKIO_STATS &leaf = pLf->LeafBlockStats;
  EXPECT_EQ(1u, leaf.ui64OldViewErrors);
  EXPECT_EQ(1u, leaf.ui64BlockChecksumErrors);
  EXPECT_EQ(1u, leaf.ui64BlockReadErrors);
  EXPECT_EQ(1u, leaf.ui64BlockReads);
  EXPECT_EQ(1u, leaf.ui64OldViewBlockReads);
}

// ---------------------------------------------------------------------------
// Transactions, writes and the merge, on a real database
// ---------------------------------------------------------------------------

class StorageStats : public StorageTest {
protected:
  StorageOptions options() override {
    StorageOptions opts;
    opts.bCreateOnly = true;
    return opts;
  }
  void SetUp() override {
    StorageTest::SetUp();
    // Totals an earlier test left in the system's block go.
    ASSERT_EQ(TK_OK, sys()->resetStats());
  }
  void TearDown() override {
    if (m_pDb) {
      m_pDb->Release();
    }
    (void)sys()->stopStats();
    (void)sys()->resetStats();
  }
  IF_DbSystem *sys() { return m_fx.dbSystem(); }
  void create() {
    IF_Db *pIfDb = nullptr;
    ASSERT_EQ(TK_OK, sys()->dbCreate((m_fx.dir() + "/st.db").c_str(), nullptr, nullptr, nullptr,
                                     nullptr, nullptr, &pIfDb));
    m_pDb = static_cast<F_Db *>(pIfDb);
    // Only this handle writes: the checkpoint thread would otherwise add
    // its checkpoints to the totals whenever it runs.
    F_Database *pDatabase = m_pDb->m_pDatabase;
    if (pDatabase->m_pCPThrd) {
      pDatabase->m_pCPThrd->stopThread();
      pDatabase->m_pCPThrd->Release();
      pDatabase->m_pCPThrd = nullptr;
    }
  }
  // Writes that the checkpoint puts into the data files: a first batch,
  // a checkpoint, a second batch that changes blocks the checkpoint wrote
  // (their before-images go to the rollback log), a checkpoint.
  void work() {
    ASSERT_EQ(TK_OK, insertDataEntries(m_pDb, 0, 300, 100));
    ASSERT_EQ(TK_OK, m_pDb->doCheckpoint(255));
    ASSERT_EQ(TK_OK, insertDataEntries(m_pDb, 1000, 50, 100));
    ASSERT_EQ(TK_OK, m_pDb->doCheckpoint(255));
    // A read transaction, and an update transaction that is aborted.
    ASSERT_EQ(TK_OK, m_pDb->transBegin(AMBX_READ_TRANS, 255, 0));
    ASSERT_EQ(TK_OK, m_pDb->transCommit());
    ASSERT_EQ(TK_OK, m_pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0));
    ASSERT_EQ(TK_OK, m_pDb->transAbort());
  }

  F_Db *m_pDb = nullptr;
};

TEST_F(StorageStats, ACommittedTransactionCountsItsWritesLocksAndEnd) {
  ASSERT_EQ(TK_OK, sys()->startStats());
  create();
  ASSERT_NE(nullptr, m_pDb->m_pDbStats);
  work();
  const Merged merged = mergedStats(sys());
  const TKUINT uiBlk = m_pDb->m_pDatabase->getBlockSize();

  // The data collection's tree: its splits, and the checkpoint's block
  // writes by category, whole blocks each.
  const AMBX_LFILE_STATS *pLf = merged.lfile(AMBX_DATA_COLLECTION, AMB_LF_COLLECTION);
  ASSERT_NE(nullptr, pLf);
  EXPECT_EQ(1u, pLf->bHaveStats);
  EXPECT_GT(pLf->ui64BlockSplits, 0u);
  TKUINT64 ui64Writes = 0;
  for (const AMBX_BLOCKIO_STATS *pIO :
       {&pLf->RootBlockStats, &pLf->MiddleBlockStats, &pLf->LeafBlockStats}) {
    EXPECT_EQ(pIO->ui64BlockWrites * uiBlk, pIO->ui64BlockWriteBytes);
    ui64Writes += pIO->ui64BlockWrites;
  }
  EXPECT_GT(pLf->LeafBlockStats.ui64BlockWrites, 1u);
  EXPECT_GT(pLf->RootBlockStats.ui64BlockWrites, 0u);
  EXPECT_GT(ui64Writes, pLf->ui64BlockSplits);
  EXPECT_GT(merged.db.LFHBlockStats.ui64BlockWrites, 0u);

  // Before-images of the second batch, and the headers of the commits and
  // checkpoints.
  EXPECT_GT(merged.db.ui64RblWrites, 0u);
  EXPECT_GT(merged.db.ui64RblWriteBytes, 0u);
  EXPECT_EQ(0u, merged.db.ui64RblWriteErrors);
  EXPECT_GT(merged.db.ui64HdrWrites, 3u);
  EXPECT_EQ(512u * merged.db.ui64HdrWrites, merged.db.ui64HdrWriteBytes);
  EXPECT_EQ(0u, merged.db.ui64BlockWriteErrors);

  // Transactions when they end, and the database lock of each update.
  EXPECT_EQ(1u, merged.db.bHaveStats);
  EXPECT_GE(merged.db.ui64UpdateTransCommits, 4u);
  EXPECT_EQ(1u, merged.db.ui64UpdateTransAborts);
  EXPECT_GE(merged.db.ui64ReadTransactions, 1u);
  EXPECT_GE(merged.db.LockStats.HeldLock.ui64Count,
            merged.db.ui64UpdateTransCommits + merged.db.ui64UpdateTransAborts);
  // Every commit's log write carried at least its own transaction.
  EXPECT_GE(merged.db.ui64RflWriteTransactions, merged.db.ui64RflWrites);

  // The merge left the handle's own record with zeroed counters.
  AMBX_DB_STATS *pOwn = m_pDb->m_pDbStats;
  ASSERT_NE(nullptr, pOwn);
  EXPECT_EQ(0u, pOwn->ui64UpdateTransCommits);
  EXPECT_EQ(0u, pOwn->ui64HdrWrites);
}

TEST_F(StorageStats, NothingIsCountedWhileStatisticsAreOff) {
  create();
  EXPECT_EQ(nullptr, m_pDb->m_pDbStats);
  work();
  const Merged merged = mergedStats(sys());
  EXPECT_EQ(0u, merged.uiDatabases);
  EXPECT_EQ(0u, m_pDb->m_Stats.uiNumDbStats);
  EXPECT_TRUE(merged.lfiles.empty());
  static const AMBX_DB_STATS zero{};
  EXPECT_EQ(0, memcmp(&zero, &merged.db, sizeof(zero)));
  EXPECT_EQ(nullptr, m_pDb->m_pDbStats);

  // Turned on, the next transaction binds a record; turned off, the next
  // one drops it again.
  ASSERT_EQ(TK_OK, sys()->startStats());
  ASSERT_EQ(TK_OK, insertDataEntries(m_pDb, 5000, 5, 10));
  EXPECT_NE(nullptr, m_pDb->m_pDbStats);
  EXPECT_EQ(1u, mergedStats(sys()).db.ui64UpdateTransCommits);
  // Its log write, and at most one header write: a commit writes the header
  // only when the one on disk lacks the log-end mark (after a checkpoint).
  EXPECT_EQ(1u, mergedStats(sys()).db.ui64RflWrites);
  EXPECT_LE(mergedStats(sys()).db.ui64HdrWrites, 1u);
  ASSERT_EQ(TK_OK, sys()->stopStats());
  ASSERT_EQ(TK_OK, insertDataEntries(m_pDb, 6000, 5, 10));
  EXPECT_EQ(nullptr, m_pDb->m_pDbStats);
  EXPECT_EQ(1u, mergedStats(sys()).db.ui64UpdateTransCommits);
}

} // namespace
