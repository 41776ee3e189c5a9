// The database check over damaged copies of healthy databases: the chain
// and header damage table, the driver's figures, progress and stops, the
// names of the corruption codes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ambrox/db/db.h"
#include "ambrox/query/dbcheck.h"
#include "ambrox/storage/block.h"
#include "ambrox/storage/database.h"
#include "ambrox/storage/fileset.h"
#include "ambrox/storage/storagesystem.h"
#include "support/damaged_db.h"
#include "umbo/btree/btformat.h"
#include "umbo/files/file_seam.h"

using check_test::Damage;
using check_test::DbCopy;
using check_test::DbKind;
using check_test::ExpectedReport;

namespace {

// Records everything the check says; answers with the statuses it is told.
class RecordingStatus : public IF_DbCheckStatus {
public:
  RCODE reportCheckProgress(AMBX_CHECK_PROGRESS *pProgress) override {
    progress.push_back(*pProgress);
    if (onProgress) {
      onProgress(pProgress);
    }
    return progress.size() == uiFailProgressAt ? rcFail : TK_OK;
  }
  RCODE reportCheckCorruption(AMBX_CORRUPTION_REPORT *pReport, TKUINT64 *pbFix) override {
    EXPECT_EQ(0u, *pbFix);
    EXPECT_EQ(nullptr, pReport->ifpErrIxKey);
    reports.push_back(*pReport);
    return reports.size() == uiFailReportAt ? rcFail : TK_OK;
  }

  std::vector<AMBX_CHECK_PROGRESS> progress;
  std::vector<AMBX_CORRUPTION_REPORT> reports;
  // 1-based call numbers that answer rcFail (0: none).
  size_t uiFailProgressAt = 0;
  size_t uiFailReportAt = 0;
  RCODE rcFail = TK_OK;
  std::function<void(AMBX_CHECK_PROGRESS *)> onProgress;
};

std::string reportsText(const std::vector<AMBX_CORRUPTION_REPORT> &reports) {
  std::string s;
  for (const auto &r : reports) {
    s += check_test::describe(r) + "\n";
  }
  return s;
}

std::string reportsText(const std::vector<ExpectedReport> &reports) {
  std::string s;
  for (const auto &r : reports) {
    s += check_test::describe(r) + "\n";
  }
  return s;
}

RCODE runCheck(const DbCopy &copy, TKUINT uiFlags, IF_DbInfo **ppInfo, IF_DbCheckStatus *pStatus) {
  return check_test::dbSystem()->dbCheck(copy.path().c_str(), nullptr, nullptr, nullptr, uiFlags,
                                         ppInfo, pStatus);
}

// Keeps the database open with a handle of the test's, so that the
// check's handle shares its F_Database (the committed header in memory).
class Holder {
public:
  explicit Holder(const DbCopy &copy) {
    IF_Db *pDb = nullptr;
    rc =
        check_test::dbSystem()->dbOpen(copy.path().c_str(), nullptr, nullptr, nullptr, false, &pDb);
    m_pDb = static_cast<F_Db *>(pDb);
  }
  ~Holder() {
    if (m_pDb) {
      m_pDb->Release();
    }
  }
  F_Database *database() { return m_pDb ? m_pDb->m_pDatabase : nullptr; }
  RCODE rc;

private:
  F_Db *m_pDb = nullptr;
};

// The figures of one level of a logical file, read from the copy's blocks.
struct LevelFigures {
  TKUINT64 ui64Keys = 0;
  TKUINT64 ui64BytesUsed = 0;
  TKUINT64 ui64Elements = 0;
  TKUINT64 ui64ContElements = 0;
  TKUINT64 ui64ContBytes = 0;
  TKUINT uiBlocks = 0;
  TKUINT64 ui64Nodes = 0; // first pieces with a key
};

LevelFigures levelFigures(DbCopy &copy, const check_test::LfLayout &lf, TKUINT uiLevel) {
  LevelFigures f;
  const TKUINT uiBlockSize = copy.blockSize();
  std::vector<TKBYTE> blk;
  for (TKUINT32 ui32Addr : lf.levels[uiLevel]) {
    EXPECT_TRUE(copy.readBlock(ui32Addr, &blk));
    const TKBYTE *pucBlk = blk.data();
    f.uiBlocks++;
    f.ui64BytesUsed += uiBlockSize - btBytesAvail(pucBlk) - AMB_BTREE_BLK_HDR_SIZE;
    const TKUINT uiCount = btKeyCount(pucBlk);
    f.ui64Elements += uiCount;
    const bool bLeafData = btBlkType(pucBlk) == BLK_TYPE_BT_LEAF_DATA;
    for (TKUINT i = 0; i < uiCount; i++) {
      const TKBYTE *pucEntry = btEntryPtr(pucBlk, i);
      if (bLeafData && (pucEntry[0] & BTE_FIRST) &&
          btEntryKeyLength(pucEntry, BLK_TYPE_BT_LEAF_DATA, nullptr)) {
        f.ui64Nodes++;
      }
      if (!bLeafData || (pucEntry[0] & BTE_FIRST)) {
        f.ui64Keys++;
      } else {
        f.ui64ContElements++;
        f.ui64ContBytes += btStoredEntrySize(pucEntry, BLK_TYPE_BT_LEAF_DATA);
      }
    }
  }
  if (!uiLevel) {
    // Data-only blocks count with the leaves that hold their chains.
    for (TKUINT32 ui32Addr : lf.dataOnlyBlocks) {
      EXPECT_TRUE(copy.readBlock(ui32Addr, &blk));
      f.uiBlocks++;
      f.ui64BytesUsed += uiBlockSize - btBytesAvail(blk.data()) - AMB_BLK_HDR_SIZE;
    }
  }
  return f;
}

// The blocks of each level of a tree, leaves first, in chain order: down the
// first entries from the root, then along each level's next links. The
// fixture's walk orders keys bytewise and so stops early in an index; this
// one does not look at keys.
std::vector<std::vector<TKUINT32>> levelsByChains(DbCopy &copy, TKUINT32 ui32Root) {
  std::vector<std::vector<TKUINT32>> levels;
  std::vector<TKBYTE> blk;
  const size_t uiMaxBlocks = copy.layout().ui64FileSize / copy.blockSize() + 1;
  for (TKUINT32 ui32First = ui32Root; ui32First;) {
    std::vector<TKUINT32> level;
    TKUINT32 ui32Down = 0;
    for (TKUINT32 ui32Addr = ui32First; ui32Addr && level.size() <= uiMaxBlocks;
         ui32Addr = btNextBlk(blk.data())) {
      if (!copy.readBlock(ui32Addr, &blk)) {
        ADD_FAILURE() << "block " << ui32Addr << " cannot be read";
        return levels;
      }
      if (level.empty() && btLevel(blk.data()) && btKeyCount(blk.data())) {
        ui32Down = btChildBlkAddr(btEntryPtr(blk.data(), 0));
      }
      level.push_back(ui32Addr);
    }
    levels.insert(levels.begin(), level);
    ui32First = ui32Down;
  }
  return levels;
}

} // namespace

// ---------------------------------------------------------------------------
// The damage table
// ---------------------------------------------------------------------------

TEST(DbCheckChains, DamageTable) {
  for (const check_test::DamageRow &row : check_test::chainDamageRows()) {
    SCOPED_TRACE(row.pszName);
    const check_test::HealthyDb *pHealthy = check_test::healthyDb(row.eKind);
    ASSERT_NE(nullptr, pHealthy);
    DbCopy copy(*pHealthy);
    ASSERT_TRUE(copy.ok());
    std::unique_ptr<Holder> holder;
    if (row.bWhileOpen) {
      holder.reset(new Holder(copy));
      ASSERT_EQ(TK_OK, holder->rc);
    }
    Damage damage;
    ASSERT_TRUE(row.apply(copy, &damage));
    if (holder) {
      holder->database()->freeBlockCache();
    }

    RecordingStatus status;
    IF_DbInfo *pInfo = nullptr;
    const RCODE rc = runCheck(copy, 0, &pInfo, &status);
    EXPECT_EQ(damage.rcFinal, rc) << std::hex << rc;
    EXPECT_EQ(reportsText(damage.reports), reportsText(status.reports));
    if (damage.rcOpen != TK_OK) {
      EXPECT_EQ(nullptr, pInfo) << "no figures when the open fails";
      EXPECT_TRUE(status.progress.empty());
    } else {
      ASSERT_NE(nullptr, pInfo);
    }
    if (pInfo) {
      pInfo->Release();
    }
  }
}

// A chain longer than the blocks below the logical end of file: the walk
// stops there. Any loop back into a chain breaks a previous link first, so
// only an end of file below the chain's length shows it: the phase runs on
// a handle whose end of file the test lowers in memory to one block. The
// LFH chain's first block is the first block of the data file; for the
// avail list a free block is placed in the control file (below every data
// file) ahead of the list, and the handle's list head is moved to it in
// memory (the open refuses a header whose list starts outside the data
// files).
TEST(DbCheckChains, ChainLongerThanTheFile) {
  const check_test::HealthyDb *pHealthy = check_test::healthyDb(DbKind::Large);
  ASSERT_NE(nullptr, pHealthy);
  const check_test::Layout &layout = pHealthy->layout;
  const TKUINT uiBlockSize = layout.uiBlockSize;
  ASSERT_EQ(ambBlockAddress(1, 0), layout.lfhChain.at(0));
  ASSERT_GE(layout.availList.size(), 1u);
  const TKUINT32 ui32Extra = ambBlockAddress(0, 4 * uiBlockSize);

  for (bool bLFH : {true, false}) {
    SCOPED_TRACE(bLFH ? "LFH chain" : "avail list");
    DbCopy copy(*pHealthy);
    ASSERT_TRUE(copy.ok());
    if (!bLFH) {
      std::vector<TKBYTE> image(uiBlockSize, 0);
      AmbBlockHdrTag *pHdr = reinterpret_cast<AmbBlockHdrTag *>(image.data());
      pHdr->ui32BlkAddr = ui32Extra;
      pHdr->ui32NextBlkInChain = layout.availList[0];
      pHdr->ui64TransID = layout.hdr.ui64CurrTransID;
      pHdr->ui16BlkBytesAvail = static_cast<TKUINT16>(uiBlockSize - AMB_BLK_HDR_SIZE);
      pHdr->ui8BlkFlags = BLK_FLAG_NATIVE_ORDER;
      pHdr->ui8BlkType = BLK_TYPE_FREE;
      ASSERT_TRUE(copy.writeBlock(ui32Extra, image));
      ASSERT_TRUE(copy.editBlock(layout.availList[0],
                                 [&](AmbBlockHdrTag *p) { p->ui32PrevBlkInChain = ui32Extra; }));
    }
    IF_Db *pIfDb = nullptr;
    ASSERT_EQ(TK_OK, check_test::dbSystem()->dbOpen(copy.path().c_str(), nullptr, nullptr, nullptr,
                                                    false, &pIfDb));
    RecordingStatus status;
    F_DbCheck *pCheck = new F_DbCheck;
    pCheck->setDb(static_cast<F_Db *>(pIfDb));
    ASSERT_EQ(TK_OK, pCheck->setupForTest(&status));
    ASSERT_EQ(TK_OK, pCheck->getDictInfo());
    pCheck->db()->m_ui32LogicalEOF = ambBlockAddress(1, uiBlockSize);
    if (!bLFH) {
      pCheck->db()->m_ui32FirstAvailBlkAddr = ui32Extra;
    }
    bool bStartOver = false;
    const RCODE rc =
        bLFH ? pCheck->verifyLFHBlocks(&bStartOver) : pCheck->verifyAvailList(&bStartOver);
    EXPECT_EQ(TK_ERR_DATA_ERROR, rc);
    EXPECT_FALSE(bStartOver);
    ExpectedReport r;
    r.i64Code = bLFH ? BAD_LFH_LIST_END : BAD_AVAIL_LIST_END;
    r.ui64Locale = bLFH ? CORRUPT_LOCALE_LFH_LIST : CORRUPT_LOCALE_AVAIL_LIST;
    r.ui64BlkAddr = bLFH ? layout.lfhChain[0] : ui32Extra;
    EXPECT_EQ(reportsText(std::vector<ExpectedReport>{r}), reportsText(status.reports));
    TKUINT uiBlocks = 0, uiErrors = 0;
    TKINT iLast = 0;
    if (bLFH) {
      pCheck->dbInfo()->getLFHBlockStats(nullptr, &uiBlocks, &iLast, &uiErrors);
    } else {
      pCheck->dbInfo()->getAvailBlockStats(nullptr, &uiBlocks, &iLast, &uiErrors);
    }
    EXPECT_EQ(1u, uiBlocks);
    EXPECT_EQ(r.i64Code, iLast);
    EXPECT_EQ(1u, uiErrors);
    pCheck->Release();
  }
}

// ---------------------------------------------------------------------------
// The driver
// ---------------------------------------------------------------------------

// What the damage rows rely on in the healthy databases.
TEST(DbCheckDriver, HealthyDatabasesHaveTheirShape) {
  const check_test::HealthyDb *pLarge = check_test::healthyDb(DbKind::Large);
  ASSERT_NE(nullptr, pLarge);
  const check_test::Layout &large = pLarge->layout;
  EXPECT_EQ(2u, large.lfhChain.size());
  EXPECT_GE(large.availList.size(), 3u);
  const TKUINT uiBlocks = ambFileOffset(large.ui32LogicalEOF) / large.uiBlockSize;
  EXPECT_GE(uiBlocks, 300u);
  EXPECT_LE(uiBlocks, 600u);
  size_t uiDocs = 0;
  for (const auto &coll : pLarge->docs) {
    uiDocs += coll.second.size();
  }
  EXPECT_GE(uiDocs, 250u);
  size_t uiMaxLevels = 0;
  for (const check_test::LfLayout &lf : large.logicalFiles) {
    if (lf.eType == AMB_LF_COLLECTION) {
      uiMaxLevels = std::max(uiMaxLevels, lf.levels.size());
    }
  }
  EXPECT_GE(uiMaxLevels, 2u);
  const check_test::HealthyDb *pSmall = check_test::healthyDb(DbKind::Small);
  ASSERT_NE(nullptr, pSmall);
  EXPECT_EQ(8192u, pSmall->layout.uiBlockSize);
  EXPECT_GE(pSmall->layout.availList.size(), 1u);
}

TEST(DbCheckDriver, FiguresOfAHealthyDatabase) {
  for (DbKind eKind : {DbKind::Large, DbKind::Small}) {
    const check_test::HealthyDb *pHealthy = check_test::healthyDb(eKind);
    ASSERT_NE(nullptr, pHealthy);
    const check_test::Layout &layout = pHealthy->layout;
    DbCopy copy(*pHealthy);
    ASSERT_TRUE(copy.ok());
    AMBX_DB_HDR hdr;
    ASSERT_TRUE(copy.readHeader(&hdr));

    RecordingStatus status;
    IF_DbInfo *pInfo = nullptr;
    ASSERT_EQ(TK_OK, runCheck(copy, 0, &pInfo, &status));
    ASSERT_NE(nullptr, pInfo);
    EXPECT_TRUE(status.reports.empty()) << reportsText(status.reports);
    EXPECT_EQ(std::max<TKUINT64>(layout.ui64FileSize, ambFileOffset(layout.ui32LogicalEOF)),
              pInfo->getFileSize());
    EXPECT_EQ(0, memcmp(&hdr, pInfo->getDbHdr(), sizeof(hdr))) << "the header copy";

    struct {
      const char *pszChain;
      void (IF_DbInfo::*get)(TKUINT64 *, TKUINT *, TKINT *, TKUINT *);
      size_t uiBlocks;
      TKUINT64 ui64BytesUsed;
    } chains[] = {
        {"LFH", &IF_DbInfo::getLFHBlockStats, layout.lfhChain.size(), layout.ui64LfhBytesUsed},
        {"avail", &IF_DbInfo::getAvailBlockStats, layout.availList.size(),
         layout.ui64AvailBytesUsed}};
    for (const auto &c : chains) {
      SCOPED_TRACE(c.pszChain);
      TKUINT64 ui64Used = 0;
      TKUINT uiBlocks = 0;
      TKUINT uiErrors = 7;
      TKINT iLast = 7;
      (pInfo->*c.get)(&ui64Used, &uiBlocks, &iLast, &uiErrors);
      EXPECT_EQ(c.uiBlocks, uiBlocks);
      EXPECT_EQ(c.ui64BytesUsed, ui64Used);
      EXPECT_EQ(0, iLast);
      EXPECT_EQ(0u, uiErrors);
    }
    // Every logical file, as the independent walk of the healthy file set
    // found it, level by level.
    ASSERT_EQ(layout.logicalFiles.size(), pInfo->getNumLogicalFiles());
    TKUINT64 ui64Nodes = 0;
    for (TKUINT uiLf = 0; uiLf < pInfo->getNumLogicalFiles(); uiLf++) {
      const check_test::LfLayout &lf = layout.logicalFiles[uiLf];
      SCOPED_TRACE("logical file " + std::to_string(lf.uiLfNum));
      TKUINT uiNum = 0, uiRoot = 0, uiLevels = 0;
      eLFileType eType = AMB_LF_INVALID;
      pInfo->getBTreeInfo(uiLf, &uiNum, &eType, &uiRoot, &uiLevels);
      EXPECT_EQ(lf.uiLfNum, uiNum);
      EXPECT_EQ(lf.eType, eType);
      EXPECT_EQ(lf.ui32Root, uiRoot);
      check_test::LfLayout byChains = lf;
      if (lf.eType != AMB_LF_COLLECTION) {
        // The fixture's walk stops early in an index: its levels are read
        // along the chains (an index keeps no data-only blocks here).
        byChains.levels = levelsByChains(copy, lf.ui32Root);
      }
      ASSERT_EQ(byChains.levels.size(), uiLevels);
      for (TKUINT uiLevel = 0; uiLevel < uiLevels; uiLevel++) {
        SCOPED_TRACE("level " + std::to_string(uiLevel));
        const LevelFigures want = levelFigures(copy, byChains, uiLevel);
        LevelFigures got;
        TKINT iLast = 7;
        TKUINT uiErrors = 7;
        pInfo->getBTreeBlockStats(uiLf, uiLevel, &got.ui64Keys, &got.ui64BytesUsed,
                                  &got.ui64Elements, &got.ui64ContElements, &got.ui64ContBytes,
                                  &got.uiBlocks, &iLast, &uiErrors);
        EXPECT_EQ(want.ui64Keys, got.ui64Keys);
        EXPECT_EQ(want.ui64BytesUsed, got.ui64BytesUsed);
        EXPECT_EQ(want.ui64Elements, got.ui64Elements);
        EXPECT_EQ(want.ui64ContElements, got.ui64ContElements);
        EXPECT_EQ(want.ui64ContBytes, got.ui64ContBytes);
        EXPECT_EQ(want.uiBlocks, got.uiBlocks);
        EXPECT_EQ(0, iLast);
        EXPECT_EQ(0u, uiErrors);
        if (lf.eType == AMB_LF_COLLECTION && uiLevel == 0) {
          ui64Nodes += want.ui64Nodes;
        }
      }
    }
    TKUINT uiNum = 9, uiRoot = 9, uiLevels = 9;
    eLFileType eType = AMB_LF_INDEX;
    pInfo->getBTreeInfo(pInfo->getNumLogicalFiles(), &uiNum, &eType, &uiRoot, &uiLevels);
    EXPECT_EQ(0u, uiNum + uiRoot + uiLevels);
    EXPECT_EQ(AMB_LF_INDEX, eType) << "the type is left as it was";

    // Progress: phase 1 opens, one call per LFH block; then the B-tree
    // phase; at the end phase 3 opens, one call per avail block; field 8
    // grows by one block size per block.
    std::vector<AMBX_CHECK_PROGRESS> &p = status.progress;
    ASSERT_GT(p.size(), 2 + layout.lfhChain.size() + layout.availList.size());
    for (size_t i = 0; i <= layout.lfhChain.size(); i++) {
      SCOPED_TRACE("progress call " + std::to_string(i));
      EXPECT_EQ(CHECK_PHASE_LFH_BLOCKS, p[i].ui64Phase);
      EXPECT_EQ(i == 0 ? 1u : 0u, p[i].ui64StartFlag);
      EXPECT_EQ(pInfo->getFileSize(), p[i].ui64DatabaseSize);
      EXPECT_EQ(i * layout.uiBlockSize, p[i].ui64BytesExamined);
    }
    const size_t uiAvailFirst = p.size() - 1 - layout.availList.size();
    const TKUINT64 ui64BytesAtAvail = p[uiAvailFirst].ui64BytesExamined;
    for (size_t j = 0; j <= layout.availList.size(); j++) {
      const AMBX_CHECK_PROGRESS &q = p[uiAvailFirst + j];
      EXPECT_EQ(CHECK_PHASE_AVAIL_BLOCKS, q.ui64Phase);
      EXPECT_EQ(j == 0 ? 1u : 0u, q.ui64StartFlag);
      EXPECT_EQ(ui64BytesAtAvail + j * layout.uiBlockSize, q.ui64BytesExamined);
      EXPECT_EQ(0u, q.ui64LfNumber + q.ui64LfType);
    }
    // Every node examined once, its seven links verified, none broken.
    const AMBX_CHECK_PROGRESS &last = p.back();
    EXPECT_EQ(ui64Nodes, last.ui64NumDomNodes);
    EXPECT_EQ(7 * ui64Nodes, last.ui64NumDomLinksVerified);
    EXPECT_EQ(0u, last.ui64NumBrokenDomLinks);
    EXPECT_EQ(layout.logicalFiles.size(), last.ui64NumLFs);
    pInfo->Release();
  }
}

TEST(DbCheckDriver, StatusObjectStopsTheCheck) {
  const check_test::HealthyDb *pHealthy = check_test::healthyDb(DbKind::Large);
  ASSERT_NE(nullptr, pHealthy);
  const RCODE rcStop = DB_ERR_CALLBACK_ABORT;

  // Failing the first progress call: nothing is read after it (the file
  // hook counts the reads of the copy's files; the open reads some).
  {
    DbCopy copy(*pHealthy);
    ASSERT_TRUE(copy.ok());
    ASSERT_TRUE(copy.editBlock(pHealthy->layout.availList.at(1),
                               [](AmbBlockHdrTag *p) { p->ui32PrevBlkInChain ^= 0x1000; }));
    // Only this thread's reads count: the check runs on it, while the
    // database's own threads (checkpoint, maintenance) may read at any time.
    static std::atomic<unsigned> s_uiReads;
    static std::thread::id s_checkThread;
    s_uiReads = 0;
    s_checkThread = std::this_thread::get_id();
    F_FileFault counter = f_fileFaultInit(FSC_PREAD);
    counter.uiTimes = 0;
    counter.pszPathPrefix = copy.dir().c_str();
    counter.fnHook = [](void *, const char *) {
      if (std::this_thread::get_id() == s_checkThread) {
        s_uiReads++;
      }
    };
    ASSERT_EQ(0, f_fileFaultAdd(counter));
    RecordingStatus status;
    status.uiFailProgressAt = 1;
    status.rcFail = rcStop;
    unsigned uiReadsAtProgress = 0;
    status.onProgress = [&](AMBX_CHECK_PROGRESS *) { uiReadsAtProgress = s_uiReads; };
    IF_DbInfo *pInfo = nullptr;
    EXPECT_EQ(rcStop, runCheck(copy, 0, &pInfo, &status));
    const unsigned uiReadsAtEnd = s_uiReads;
    f_fileSysCallsReset();
    EXPECT_GT(uiReadsAtProgress, 0u) << "the hook saw the open's reads";
    EXPECT_EQ(uiReadsAtProgress, uiReadsAtEnd);
    EXPECT_EQ(1u, status.progress.size());
    EXPECT_TRUE(status.reports.empty());
    ASSERT_NE(nullptr, pInfo) << "the figures are handed out before any phase";
    TKUINT uiBlocks = 9;
    pInfo->getLFHBlockStats(nullptr, &uiBlocks, nullptr, nullptr);
    EXPECT_EQ(0u, uiBlocks);
    pInfo->Release();
  }
  // Failing the first corruption report: no later call, the corruption
  // turns the status into TK_ERR_DATA_ERROR.
  {
    DbCopy copy(*pHealthy);
    ASSERT_TRUE(copy.ok());
    ASSERT_TRUE(copy.editBlock(
        pHealthy->layout.availList.at(1), [](AmbBlockHdrTag *p) { p->ui32BlkCRC ^= 1; }, false));
    RecordingStatus status;
    status.uiFailReportAt = 1;
    status.rcFail = rcStop;
    EXPECT_EQ(TK_ERR_DATA_ERROR, runCheck(copy, 0, nullptr, &status));
    ASSERT_EQ(1u, status.reports.size());
    // The avail phase's start and its first block: the damaged block's own
    // progress call is not made.
    ASSERT_FALSE(status.progress.empty());
    size_t uiAvailCalls = 0;
    for (const AMBX_CHECK_PROGRESS &q : status.progress) {
      uiAvailCalls += q.ui64Phase == CHECK_PHASE_AVAIL_BLOCKS;
    }
    EXPECT_EQ(2u, uiAvailCalls);
    EXPECT_EQ(CHECK_PHASE_AVAIL_BLOCKS, status.progress.back().ui64Phase);
  }
  // No status object: a damaged database still gives TK_ERR_DATA_ERROR.
  {
    DbCopy copy(*pHealthy);
    ASSERT_TRUE(copy.ok());
    ASSERT_TRUE(copy.editBlock(pHealthy->layout.availList.at(1),
                               [](AmbBlockHdrTag *p) { p->ui32PrevBlkInChain ^= 0x1000; }));
    EXPECT_EQ(TK_ERR_DATA_ERROR, runCheck(copy, 0, nullptr, nullptr));
  }
}

TEST(DbCheckDriver, CorruptionCodeNames) {
  IF_DbSystem *pSys = check_test::dbSystem();
  ASSERT_NE(nullptr, pSys);
  EXPECT_STREQ("OK", pSys->checkErrorToStr(0));
  EXPECT_STREQ("Unknown Error", pSys->checkErrorToStr(102));
  EXPECT_STREQ("Unknown Error", pSys->checkErrorToStr(-1));
  // Every code's name is its enumerator's; the three unused ones are "nu".
#define NAME(code)                                                                                 \
  { code, #code }
  const struct {
    TKINT iCode;
    const char *pszName;
  } named[] = {
      NAME(BAD_CHAR),
      NAME(BAD_ASIAN_CHAR),
      NAME(BAD_CHAR_SET),
      NAME(BAD_TEXT_FIELD),
      NAME(BAD_NUMBER_FIELD),
      NAME(BAD_FIELD_TYPE),
      NAME(BAD_IX_DEF),
      NAME(MISSING_REQ_KEY_FIELD),
      NAME(BAD_TEXT_KEY_COLL_CHAR),
      NAME(BAD_TEXT_KEY_CASE_MARKER),
      NAME(BAD_NUMBER_KEY),
      NAME(BAD_BINARY_KEY),
      NAME(BAD_CONTEXT_KEY),
      NAME(BAD_KEY_FIELD_TYPE),
      NAME(Not_Used_15),
      NAME(Not_Used_16),
      NAME(Not_Used_17),
      NAME(BAD_KEY_LEN),
      NAME(BAD_LFH_LIST_PTR),
      NAME(BAD_LFH_LIST_END),
      NAME(INCOMPLETE_NODE),
      NAME(BAD_BLK_END),
      NAME(KEY_COUNT_MISMATCH),
      NAME(REF_COUNT_MISMATCH),
      NAME(BAD_CONTAINER_IN_KEY),
      NAME(BAD_BLK_HDR_ADDR),
      NAME(BAD_BLK_HDR_LEVEL),
      NAME(BAD_BLK_HDR_PREV),
      NAME(BAD_BLK_HDR_NEXT),
      NAME(BAD_BLK_HDR_TYPE),
      NAME(BAD_BLK_HDR_ROOT_BIT),
      NAME(BAD_BLK_HDR_BLK_END),
      NAME(BAD_BLK_HDR_LF_NUM),
      NAME(BAD_AVAIL_LIST_END),
      NAME(BAD_PREV_BLK_NEXT),
      NAME(BAD_FIRST_LAST_ELM_FLAG),
      {37, "nu"},
      NAME(BAD_LEM),
      NAME(BAD_ELM_LEN),
      NAME(BAD_ELM_KEY_SIZE),
      NAME(BAD_ELM_KEY),
      NAME(BAD_ELM_KEY_ORDER),
      {43, "nu"},
      NAME(BAD_CONT_ELM_KEY),
      NAME(NON_UNIQUE_FIRST_ELM_KEY),
      NAME(BAD_ELM_OFFSET),
      NAME(BAD_ELM_INVALID_LEVEL),
      NAME(BAD_ELM_FLD_NUM),
      NAME(BAD_ELM_FLD_LEN),
      NAME(BAD_ELM_FLD_TYPE),
      NAME(BAD_ELM_END),
      NAME(BAD_PARENT_KEY),
      NAME(BAD_ELM_DOMAIN_SEN),
      NAME(BAD_ELM_BASE_SEN),
      NAME(BAD_ELM_IX_REF),
      NAME(BAD_ELM_ONE_RUN_SEN),
      NAME(BAD_ELM_DELTA_SEN),
      NAME(BAD_ELM_DOMAIN),
      NAME(BAD_LAST_BLK_NEXT),
      NAME(BAD_FIELD_PTR),
      NAME(REBUILD_REC_EXISTS),
      NAME(REBUILD_KEY_NOT_UNIQUE),
      NAME(NON_UNIQUE_ELM_KEY_REF),
      NAME(OLD_VIEW),
      NAME(COULD_NOT_SYNC_BLK),
      NAME(IX_REF_REC_NOT_FOUND),
      NAME(IX_KEY_NOT_FOUND_IN_REC),
      NAME(KEY_NOT_IN_KEY_REFSET),
      NAME(BAD_BLK_CHECKSUM),
      NAME(BAD_LAST_DRN),
      NAME(BAD_FILE_SIZE),
      {72, "nu"},
      NAME(BAD_DATE_FIELD),
      NAME(BAD_TIME_FIELD),
      NAME(BAD_TMSTAMP_FIELD),
      NAME(BAD_DATE_KEY),
      NAME(BAD_TIME_KEY),
      NAME(BAD_TMSTAMP_KEY),
      NAME(BAD_BLOB_FIELD),
      NAME(BAD_PCODE_IXD_TBL),
      NAME(NODE_QUARANTINED),
      NAME(BAD_BLK_TYPE),
      NAME(BAD_ELEMENT_CHAIN),
      NAME(BAD_ELM_EXTR_DATA),
      NAME(BAD_BLOCK_STRUCTURE),
      NAME(BAD_ROOT_PARENT),
      NAME(BAD_ROOT_LINK),
      NAME(BAD_PARENT_LINK),
      NAME(BAD_INVALID_ROOT),
      NAME(BAD_FIRST_CHILD_LINK),
      NAME(BAD_LAST_CHILD_LINK),
      NAME(BAD_PREV_SIBLING_LINK),
      NAME(BAD_NEXT_SIBLING_LINK),
      NAME(BAD_ANNOTATION_LINK),
      NAME(UNSUPPORTED_NODE_TYPE),
      NAME(BAD_INVALID_NAME_ID),
      NAME(BAD_INVALID_PREFIX_ID),
      NAME(BAD_DATA_BLOCK_COUNT),
      NAME(AMB_BAD_AVAIL_SIZE),
      NAME(BAD_NODE_TYPE),
      NAME(BAD_CHILD_ELM_COUNT),
  };
#undef NAME
  ASSERT_EQ(101u, sizeof(named) / sizeof(named[0]));
  for (size_t i = 0; i < 101; i++) {
    EXPECT_EQ(static_cast<TKINT>(i + 1), named[i].iCode) << named[i].pszName;
    EXPECT_STREQ(named[i].pszName, pSys->checkErrorToStr(named[i].iCode));
  }
}
