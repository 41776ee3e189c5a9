// Parts of the database check on their own: the block reader, the restarts
// after a lost read view, and the scratch database.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "ambrox/db/db.h"
#include "ambrox/query/dbcheck.h"
#include "ambrox/storage/blockcache.h"
#include "ambrox/storage/database.h"
#include "ambrox/storage/fileset.h"
#include "ambrox/storage/storagesystem.h"
#include "support/damaged_db.h"
#include "support/storage_fixture.h"

using check_test::DbCopy;
using check_test::DbKind;

namespace {

class CountingStatus : public IF_DbCheckStatus {
public:
  RCODE reportCheckProgress(AMBX_CHECK_PROGRESS *pProgress) override {
    progress.push_back(*pProgress);
    if (onProgress) {
      onProgress(*pProgress);
    }
    return TK_OK;
  }
  RCODE reportCheckCorruption(AMBX_CORRUPTION_REPORT *pReport, TKUINT64 *) override {
    reports.push_back(*pReport);
    return TK_OK;
  }
  std::vector<AMBX_CHECK_PROGRESS> progress;
  std::vector<AMBX_CORRUPTION_REPORT> reports;
  std::function<void(const AMBX_CHECK_PROGRESS &)> onProgress;
};

// A check object on a handle of the copy, in the check's read transaction.
struct DirectCheck {
  explicit DirectCheck(const DbCopy &copy) {
    IF_Db *pDb = nullptr;
    rc =
        check_test::dbSystem()->dbOpen(copy.path().c_str(), nullptr, nullptr, nullptr, false, &pDb);
    if (rc != TK_OK) {
      return;
    }
    pCheck = new F_DbCheck;
    pCheck->setDb(static_cast<F_Db *>(pDb));
    if ((rc = pCheck->setupForTest(&status)) == TK_OK) {
      rc = pCheck->getDictInfo();
    }
  }
  ~DirectCheck() {
    if (pCheck) {
      pCheck->Release();
    }
  }
  RCODE rc = TK_OK;
  F_DbCheck *pCheck = nullptr;
  CountingStatus status;
};

// What blkRead handed out.
struct Read {
  RCODE rc;
  TKINT iCode;
  bool bCached;
  TKUINT32 ui32ImageAddr;
};

Read readBlock(F_DbCheck *pCheck, TKUINT32 ui32Addr, AmbBlockHdrTag **ppHdr,
               F_CachedBlock **ppSCache) {
  Read r{};
  r.rc = pCheck->blkRead(ui32Addr, ppHdr, ppSCache, &r.iCode);
  r.bCached = *ppSCache != nullptr;
  r.ui32ImageAddr = *ppHdr ? (*ppHdr)->ui32BlkAddr : 0;
  return r;
}

} // namespace

// ---------------------------------------------------------------------------
// Block reader
// ---------------------------------------------------------------------------

TEST(DbCheckReader, OutcomesOfOneRead) {
  const check_test::HealthyDb *pHealthy = check_test::healthyDb(DbKind::Large);
  ASSERT_NE(nullptr, pHealthy);
  const TKUINT32 ui32Blk = pHealthy->layout.availList.at(1);
  const TKUINT uiBlockSize = pHealthy->layout.uiBlockSize;
  const struct Case {
    const char *pszName;
    std::function<void(AmbBlockHdrTag *)> damage;
    bool bRestamp;
    bool bKill;
    RCODE rc;
    TKINT iCode;
    bool bCached;
    bool bImage; // an image is handed out (its own address as stored)
    TKUINT32 ui32ImageAddr;
  } cases[] = {
      {"healthy", nullptr, true, false, TK_OK, 0, true, true, ui32Blk},
      {"bad checksum", [](AmbBlockHdrTag *p) { p->ui32BlkCRC ^= 0x40; }, false, false,
       DB_ERR_BLOCK_CHECKSUM, BAD_BLK_CHECKSUM, false, true, ui32Blk},
      {"wrong own address", [](AmbBlockHdrTag *p) { p->ui32BlkAddr ^= 0x3000; }, true, false,
       TK_ERR_DATA_ERROR, COULD_NOT_SYNC_BLK, false, true, ui32Blk ^ 0x3000},
      {"bytes available out of range",
       [uiBlockSize](AmbBlockHdrTag *p) {
         p->ui16BlkBytesAvail = static_cast<TKUINT16>(uiBlockSize);
       },
       false, false, DB_ERR_BLOCK_CHECKSUM, BAD_BLK_CHECKSUM, false, true, ui32Blk},
      {"killed reader", nullptr, true, true, DB_ERR_OLD_VIEW, 0, false, false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pszName);
    DbCopy copy(*pHealthy);
    ASSERT_TRUE(copy.ok());
    if (c.damage) {
      ASSERT_TRUE(copy.editBlock(ui32Blk, c.damage, c.bRestamp));
    }
    DirectCheck direct(copy);
    ASSERT_EQ(TK_OK, direct.rc);
    F_Db *pDb = static_cast<F_Db *>(direct.pCheck->db());
    if (c.bKill) {
      pDb->m_uiKilledTime = 1;
    }
    AmbBlockHdrTag *pHdr = nullptr;
    F_CachedBlock *pSCache = nullptr;
    // Twice, so that what the first read handed out is given back by the
    // second (the sanitizer build sees a leak otherwise).
    for (int i = 0; i < 2; i++) {
      const Read r = readBlock(direct.pCheck, ui32Blk, &pHdr, &pSCache);
      EXPECT_EQ(c.rc, r.rc) << std::hex << r.rc;
      EXPECT_EQ(c.iCode, r.iCode);
      EXPECT_EQ(c.bCached, r.bCached);
      EXPECT_EQ(c.bImage, pHdr != nullptr);
      EXPECT_EQ(c.ui32ImageAddr, r.ui32ImageAddr);
    }
    F_DbCheck::releaseBlock(&pHdr, &pSCache);
    pDb->m_uiKilledTime = 0;
  }
}

// A reader whose version of a block lives only in the rollback log, while
// the image on disk is newer and refused by the cache (its own address is
// wrong): the private walk goes back along the prior images to the
// reader's version. A prior-image chain that does not go down in
// transaction id stops the walk with code 65.
TEST(DbCheckReader, PrivateWalkFindsTheReadersVersion) {
  storage_test::StorageFixture fx;
  ASSERT_EQ(TK_OK, fx.setUp());
  const TKUINT uiBlockSize = fx.blockSize();
  const TKUINT32 ui32Blk = ambBlockAddress(1, 2 * uiBlockSize);
  const TKUINT32 ui32Log1 = ambBlockAddress(0, 1 * uiBlockSize);
  const TKUINT32 ui32Log2 = ambBlockAddress(0, 2 * uiBlockSize);
  auto beforeImage = [&](TKUINT64 ui64Id, TKUINT32 ui32Prior) {
    std::vector<TKBYTE> image = fx.makeImage(ui32Blk, ui64Id, ui32Prior);
    reinterpret_cast<AmbBlockHdrTag *>(image.data())->ui8BlkFlags |= BLK_FLAG_BEFORE_IMAGE;
    return image;
  };
  const struct Case {
    const char *pszName;
    TKUINT64 ui64FirstOld;  // image in log slot 1 (prior: slot 2)
    TKUINT64 ui64SecondOld; // image in log slot 2 (prior: slot 1)
    RCODE rc;
    TKINT iCode;
    TKUINT64 ui64FoundId;
  } cases[] = {
      {"down to the reader's version", 8, 5, TK_OK, 0, 5},
      {"second image not older", 8, 9, TK_ERR_DATA_ERROR, COULD_NOT_SYNC_BLK, 9},
      {"first image not older than the disk's", 12, 5, TK_ERR_DATA_ERROR, COULD_NOT_SYNC_BLK, 12},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pszName);
    std::vector<TKBYTE> current = fx.makeImage(ui32Blk, 10, ui32Log1);
    reinterpret_cast<AmbBlockHdrTag *>(current.data())->ui32BlkAddr = ui32Blk + 0x1000;
    ASSERT_EQ(TK_OK, fx.writeImage(ui32Blk, current));
    ASSERT_EQ(TK_OK, fx.writeImage(ui32Log1, beforeImage(c.ui64FirstOld, ui32Log2)));
    ASSERT_EQ(TK_OK, fx.writeImage(ui32Log2, beforeImage(c.ui64SecondOld, ui32Log1)));
    fx.database()->freeBlockCache();

    F_Db *pDb = fx.newDb();
    ASSERT_NE(nullptr, pDb);
    fx.setTrans(pDb, AMBX_READ_TRANS, 6, ambBlockAddress(1, 8 * uiBlockSize));
    F_DbCheck *pCheck = new F_DbCheck;
    pCheck->setDb(pDb);
    ASSERT_EQ(TK_OK, pCheck->setupForTest(nullptr));
    AmbBlockHdrTag *pHdr = nullptr;
    F_CachedBlock *pSCache = nullptr;
    const Read r = readBlock(pCheck, ui32Blk, &pHdr, &pSCache);
    EXPECT_EQ(c.rc, r.rc) << std::hex << r.rc;
    EXPECT_EQ(c.iCode, r.iCode);
    EXPECT_FALSE(r.bCached);
    ASSERT_NE(nullptr, pHdr);
    EXPECT_EQ(c.ui64FoundId, pHdr->ui64TransID);
    F_DbCheck::releaseBlock(&pHdr, &pSCache);
    // The fixture owns the handle.
    pCheck->setDb(nullptr);
    pCheck->Release();
    fx.setTrans(pDb, AMBX_NO_TRANS, 0, 0);
  }
}

// ---------------------------------------------------------------------------
// Lost read views
// ---------------------------------------------------------------------------

namespace {

// Kills every active reader of the database as the checkpoint does: off
// the active list, onto the killed list, with a kill time.
void killReaders(F_Database *pDatabase) {
  f_mutexLock(pDatabase->m_hMutex);
  while (F_StorageDb *pDb = pDatabase->m_pFirstReadTrans) {
    pDatabase->m_pFirstReadTrans = pDb->m_pNextReadTrans;
    if (pDatabase->m_pFirstReadTrans) {
      pDatabase->m_pFirstReadTrans->m_pPrevReadTrans = nullptr;
    } else {
      pDatabase->m_pLastReadTrans = nullptr;
    }
    pDb->m_pPrevReadTrans = nullptr;
    pDb->m_pNextReadTrans = pDatabase->m_pFirstKilledTrans;
    if (pDb->m_pNextReadTrans) {
      pDb->m_pNextReadTrans->m_pPrevReadTrans = pDb;
    }
    pDatabase->m_pFirstKilledTrans = pDb;
    pDb->m_uiKilledTime = 1;
  }
  f_mutexUnlock(pDatabase->m_hMutex);
}

struct Figures {
  TKUINT64 ui64Size;
  TKUINT64 ui64LfhUsed, ui64AvailUsed;
  TKUINT uiLfhBlocks, uiAvailBlocks;
  TKUINT uiLfhErrors, uiAvailErrors;
  bool operator==(const Figures &o) const {
    return ui64Size == o.ui64Size && ui64LfhUsed == o.ui64LfhUsed &&
           ui64AvailUsed == o.ui64AvailUsed && uiLfhBlocks == o.uiLfhBlocks &&
           uiAvailBlocks == o.uiAvailBlocks && uiLfhErrors == o.uiLfhErrors &&
           uiAvailErrors == o.uiAvailErrors;
  }
};

Figures figures(IF_DbInfo *pInfo) {
  Figures f{};
  TKINT iLast = 0;
  f.ui64Size = pInfo->getFileSize();
  pInfo->getLFHBlockStats(&f.ui64LfhUsed, &f.uiLfhBlocks, &iLast, &f.uiLfhErrors);
  pInfo->getAvailBlockStats(&f.ui64AvailUsed, &f.uiAvailBlocks, &iLast, &f.uiAvailErrors);
  return f;
}

} // namespace

TEST(DbCheckDriverLostView, ChainOrPassRestarts) {
  const check_test::HealthyDb *pHealthy = check_test::healthyDb(DbKind::Large);
  ASSERT_NE(nullptr, pHealthy);
  const size_t uiAvail = pHealthy->layout.availList.size();
  ASSERT_GE(uiAvail, 3u);

  // The undisturbed check.
  Figures undisturbed{};
  TKUINT64 ui64UndisturbedBytes = 0;
  {
    DbCopy copy(*pHealthy);
    ASSERT_TRUE(copy.ok());
    IF_DbInfo *pInfo = nullptr;
    CountingStatus status;
    ASSERT_EQ(TK_OK, check_test::dbSystem()->dbCheck(copy.path().c_str(), nullptr, nullptr, nullptr,
                                                     0, &pInfo, &status));
    undisturbed = figures(pInfo);
    ASSERT_FALSE(status.progress.empty());
    ui64UndisturbedBytes = status.progress.back().ui64BytesExamined;
    pInfo->Release();
  }

  for (bool bDictChange : {false, true}) {
    SCOPED_TRACE(bDictChange ? "dictionary changed: the pass restarts"
                             : "dictionary unchanged: the chain restarts");
    DbCopy copy(*pHealthy);
    ASSERT_TRUE(copy.ok());
    // A handle of the test's keeps the database (and its read-transaction
    // lists) shared with the check's handle.
    IF_Db *pOther = nullptr;
    ASSERT_EQ(TK_OK, check_test::dbSystem()->dbOpen(copy.path().c_str(), nullptr, nullptr, nullptr,
                                                    false, &pOther));
    F_Database *pDatabase = static_cast<F_Db *>(pOther)->m_pDatabase;
    CountingStatus status;
    bool bKilled = false;
    // During the avail-list walk, after its second block.
    status.onProgress = [&](const AMBX_CHECK_PROGRESS &p) {
      if (bKilled || p.ui64Phase != CHECK_PHASE_AVAIL_BLOCKS || p.ui64StartFlag) {
        return;
      }
      size_t uiAvailCalls = 0;
      for (const auto &q : status.progress) {
        uiAvailCalls += q.ui64Phase == CHECK_PHASE_AVAIL_BLOCKS && !q.ui64StartFlag;
      }
      if (uiAvailCalls < 2) {
        return;
      }
      bKilled = true;
      killReaders(pDatabase);
      if (bDictChange) {
        TKUINT uiNum = 0;
        ASSERT_EQ(TK_OK, pOther->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
        ASSERT_EQ(TK_OK,
                  pOther->createElementDef(nullptr, "late", TEXT_DATA_TYPE, &uiNum, nullptr));
        ASSERT_EQ(TK_OK, pOther->transCommit(nullptr));
      }
    };
    IF_DbInfo *pInfo = nullptr;
    EXPECT_EQ(TK_OK, check_test::dbSystem()->dbCheck(copy.path().c_str(), nullptr, nullptr, nullptr,
                                                     0, &pInfo, &status));
    ASSERT_TRUE(bKilled);
    EXPECT_TRUE(status.reports.empty());
    ASSERT_NE(nullptr, pInfo);
    EXPECT_TRUE(undisturbed == figures(pInfo));
    size_t uiPhase1Starts = 0, uiPhase3Starts = 0, uiAvailReads = 0;
    for (const auto &q : status.progress) {
      uiPhase1Starts += q.ui64Phase == CHECK_PHASE_LFH_BLOCKS && q.ui64StartFlag;
      uiPhase3Starts += q.ui64Phase == CHECK_PHASE_AVAIL_BLOCKS && q.ui64StartFlag;
      uiAvailReads += q.ui64Phase == CHECK_PHASE_AVAIL_BLOCKS && !q.ui64StartFlag;
    }
    EXPECT_EQ(bDictChange ? 2u : 1u, uiPhase1Starts);
    EXPECT_EQ(bDictChange ? 2u : 1u, uiPhase3Starts);
    // The interrupted walk read two blocks before the kill.
    EXPECT_EQ(uiAvail + 2, uiAvailReads);
    // The last record counts exactly the blocks of one undisturbed walk.
    const AMBX_CHECK_PROGRESS &last = status.progress.back();
    EXPECT_EQ(ui64UndisturbedBytes, last.ui64BytesExamined);
    pInfo->Release();
    pOther->Release();
  }
}

// ---------------------------------------------------------------------------
// The scratch database
// ---------------------------------------------------------------------------

namespace {

std::vector<std::string> expectedNames(size_t uiCount) {
  IF_RandomGenerator *pGen = nullptr;
  EXPECT_EQ(TK_OK, AmbAllocRandomGenerator(&pGen));
  pGen->setSeed(9768);
  std::vector<std::string> names;
  for (size_t i = 0; i < uiCount; i++) {
    names.push_back(std::to_string(pGen->getUINT32(100, 20000)) + ".db");
  }
  pGen->Release();
  return names;
}

std::set<std::string> dbFiles(const std::string &dir) {
  std::set<std::string> files;
  for (const auto &entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 3 && name.compare(name.size() - 3, 3, ".db") == 0) {
      files.insert(name);
    }
  }
  return files;
}

// Runs in a scratch working directory, and puts the old one back.
class InScratchDir {
public:
  InScratchDir() {
    char sz[4096];
    m_old = getcwd(sz, sizeof(sz)) ? sz : "";
    m_bOk = m_dir.ok() && chdir(m_dir.path().c_str()) == 0;
  }
  ~InScratchDir() {
    if (!m_old.empty()) {
      EXPECT_EQ(0, chdir(m_old.c_str()));
    }
  }
  bool ok() const { return m_bOk; }
  const std::string &path() const { return m_dir.path(); }

private:
  storage_test::ScratchDir m_dir;
  std::string m_old;
  bool m_bOk = false;
};

} // namespace

TEST(DbCheckScratch, NamesFollowTheSeededGenerator) {
  ASSERT_NE(nullptr, check_test::dbSystem());
  const std::vector<std::string> names = expectedNames(3);
  InScratchDir cwd;
  ASSERT_TRUE(cwd.ok());

  // Two checks in a row draw the same first name.
  for (int i = 0; i < 2; i++) {
    F_DbCheck *pCheck = new F_DbCheck;
    ASSERT_EQ(TK_OK, pCheck->setupForTest(nullptr));
    ASSERT_EQ(TK_OK, pCheck->createAndOpenResultSetDb());
    EXPECT_EQ(names[0], pCheck->resultSetDbName());
    EXPECT_NE(nullptr, pCheck->resultSetDb());
    pCheck->Release();
  }
  // An existing file of the first name is skipped, and so is a name a
  // database of this process holds open.
  ASSERT_TRUE(storage_test::writeFileBytes(cwd.path() + "/" + names[0], "x", 1));
  F_DbCheck *pHolder = new F_DbCheck;
  ASSERT_EQ(TK_OK, pHolder->setupForTest(nullptr));
  ASSERT_EQ(TK_OK, pHolder->createAndOpenResultSetDb());
  EXPECT_EQ(names[1], pHolder->resultSetDbName());
  F_DbCheck *pCheck = new F_DbCheck;
  ASSERT_EQ(TK_OK, pCheck->setupForTest(nullptr));
  ASSERT_EQ(TK_OK, pCheck->createAndOpenResultSetDb());
  EXPECT_EQ(names[2], pCheck->resultSetDbName());
  pCheck->Release();
  pHolder->Release();
  // The scratch databases are gone; the file of the name stays.
  EXPECT_EQ(std::set<std::string>{names[0]}, dbFiles(cwd.path()));
}

TEST(DbCheckScratch, WhereItLivesAndThatNothingStays) {
  const check_test::HealthyDb *pHealthy = check_test::healthyDb(DbKind::Small);
  ASSERT_NE(nullptr, pHealthy);
  const std::string first = expectedNames(1)[0];
  storage_test::ScratchDir tempDir;
  ASSERT_TRUE(tempDir.ok());
  InScratchDir cwd;
  ASSERT_TRUE(cwd.ok());

  for (bool bTempDir : {false, true}) {
    SCOPED_TRACE(bTempDir ? "setTempDir's directory" : "working directory");
    if (bTempDir) {
      ASSERT_EQ(TK_OK, check_test::dbSystem()->setTempDir(tempDir.path().c_str()));
    }
    // Where the name points.
    F_DbCheck *pCheck = new F_DbCheck;
    ASSERT_EQ(TK_OK, pCheck->setupForTest(nullptr));
    ASSERT_EQ(TK_OK, pCheck->createAndOpenResultSetDb());
    EXPECT_EQ(bTempDir ? tempDir.path() + "/" + first : first, pCheck->resultSetDbName());
    pCheck->Release();

    // Success, failure and a stopped check leave nothing behind.
    const struct {
      const char *pszName;
      bool bDamage;
      bool bStop;
    } runs[] = {{"success", false, false}, {"failure", true, false}, {"stopped", false, true}};
    for (const auto &run : runs) {
      SCOPED_TRACE(run.pszName);
      DbCopy copy(*pHealthy);
      ASSERT_TRUE(copy.ok());
      if (run.bDamage) {
        ASSERT_TRUE(copy.editBlock(pHealthy->layout.lfhChain.at(0),
                                   [](AmbBlockHdrTag *p) { p->ui32PrevBlkInChain = 0x3000; }));
      }
      CountingStatus status;
      bool bStopAsked = run.bStop;
      class Stopper : public CountingStatus {
      public:
        RCODE reportCheckProgress(AMBX_CHECK_PROGRESS *) override { return DB_ERR_CALLBACK_ABORT; }
      } stopper;
      const RCODE rc =
          check_test::dbSystem()->dbCheck(copy.path().c_str(), nullptr, nullptr, nullptr, 0,
                                          nullptr, bStopAsked ? &stopper : &status);
      EXPECT_EQ(run.bDamage ? TK_ERR_DATA_ERROR : bStopAsked ? DB_ERR_CALLBACK_ABORT : TK_OK, rc);
      EXPECT_TRUE(dbFiles(cwd.path()).empty());
      EXPECT_TRUE(dbFiles(tempDir.path()).empty());
    }
  }
  // Later tests of this program use no temporary directory.
  gv_AmbxSysData.bTempDirSet = false;
}

// ---------------------------------------------------------------------------
// The node-link set
// ---------------------------------------------------------------------------

namespace {

NODE_RS_ENTRY linkEntry(TKUINT64 ui64Id, TKUINT32 ui32View) {
  NODE_RS_ENTRY e{};
  e.ui64NodeId = ui64Id;
  e.ui32View = ui32View;
  e.ui16Present = NRS_HAS_PARENT;
  e.ui64Links[1] = ui64Id / 2;
  return e;
}

} // namespace

// The bytes node-link sets keep in memory, for a scope.
class LinkBudget {
public:
  explicit LinkBudget(size_t uiBytes) : m_uiOld(F_NodeLinkSet::memoryBudget()) {
    F_NodeLinkSet::setMemoryBudget(uiBytes);
  }
  ~LinkBudget() { F_NodeLinkSet::setMemoryBudget(m_uiOld); }
  LinkBudget(const LinkBudget &) = delete;
  LinkBudget &operator=(const LinkBudget &) = delete;

private:
  size_t m_uiOld;
};

// Each set of a test is made twice: with its entries in memory, and with
// the smallest budget, which keeps two chunks in memory and the rest in a
// scratch file. The file leaves no name behind in its directory.
class NodeLinkSetTest : public ::testing::TestWithParam<bool> {
protected:
  void SetUp() override { ASSERT_NE(nullptr, check_test::dbSystem()); }
  void TearDown() override {
    std::vector<std::string> left;
    for (const auto &e : std::filesystem::directory_iterator(m_dir.path())) {
      left.push_back(e.path().filename().string());
    }
    EXPECT_EQ(std::vector<std::string>{}, left);
  }
  bool spilling() const { return GetParam(); }
  void prepare(F_NodeLinkSet &set) { set.setSpillDir(m_dir.path().c_str()); }
  // After a set was filled: whether it went to its file as it should.
  void expectPlace(const F_NodeLinkSet &set, size_t uiEntries) {
    EXPECT_EQ(spilling() && uiEntries > 128, set.spilled()) << uiEntries << " entries";
  }
  NODE_RS_ENTRY *entryAt(F_NodeLinkSet &set, size_t uiPos, bool bWrite = false) {
    NODE_RS_ENTRY *p = nullptr;
    EXPECT_EQ(TK_OK, set.at(uiPos, &p, bWrite));
    return p;
  }
  // The position of an id, NOT_FOUND when the set has none; the entry the
  // lookup hands out is the one at that position.
  size_t positionOf(F_NodeLinkSet &set, TKUINT64 ui64Id) {
    size_t uiPos = 0;
    NODE_RS_ENTRY *pFound = nullptr;
    EXPECT_EQ(TK_OK, set.find(ui64Id, &uiPos, &pFound));
    if (uiPos != F_NodeLinkSet::NOT_FOUND) {
      EXPECT_NE(nullptr, pFound);
      EXPECT_EQ(ui64Id, pFound ? pFound->ui64NodeId : 0);
      EXPECT_EQ(pFound, entryAt(set, uiPos));
    }
    return uiPos;
  }

  storage_test::ScratchDir m_dir;
  LinkBudget m_budget{GetParam() ? 0 : F_NodeLinkSet::memoryBudget()};
};

// A walk resumed in a newer view adds ids again and below the last one:
// the set reads back in id order, one entry per id (the first added), and
// finds every id across its chunks and none between them.
TEST_P(NodeLinkSetTest, ResumedWalkKeepsTheFirstEntryOfEachIdInOrder) {
  F_NodeLinkSet set;
  prepare(set);
  for (TKUINT64 id = 2; id <= 2000; id += 2) {
    ASSERT_EQ(TK_OK, set.add(linkEntry(id, 0)));
  }
  // The second view walks again from 1500, past the end; a third one
  // again from 10.
  for (TKUINT64 id = 1500; id <= 2400; id += 2) {
    ASSERT_EQ(TK_OK, set.add(linkEntry(id, 1)));
  }
  for (TKUINT64 id = 10; id <= 30; id += 2) {
    ASSERT_EQ(TK_OK, set.add(linkEntry(id, 2)));
  }
  ASSERT_EQ(TK_OK, set.seal());
  expectPlace(set, 1200);
  ASSERT_EQ(1200u, set.size());
  for (size_t i = 0; i < set.size(); i++) {
    const TKUINT64 id = 2 * (i + 1);
    NODE_RS_ENTRY *p = entryAt(set, i);
    ASSERT_NE(nullptr, p);
    ASSERT_EQ(id, p->ui64NodeId) << i;
    EXPECT_EQ(id <= 2000 ? 0u : 1u, p->ui32View) << id;
  }
  for (TKUINT64 id = 1; id <= 2401; id++) {
    const size_t uiPos = positionOf(set, id);
    if (id % 2) {
      EXPECT_EQ(F_NodeLinkSet::NOT_FOUND, uiPos) << id;
    } else {
      ASSERT_EQ(id / 2 - 1, uiPos) << id;
      NODE_RS_ENTRY *p = entryAt(set, uiPos);
      ASSERT_NE(nullptr, p);
      EXPECT_EQ(id / 2, getLinkVal(NRS_HAS_PARENT, p));
    }
  }
  EXPECT_EQ(F_NodeLinkSet::NOT_FOUND, positionOf(set, 0));
  set.clear();
  EXPECT_EQ(0u, set.size());
  EXPECT_FALSE(set.spilled());
  EXPECT_EQ(F_NodeLinkSet::NOT_FOUND, positionOf(set, 2));
}

// Marks written through at() are what the walk reads back, also once the
// chunks that hold them have gone to the file and come back, in any order.
TEST_P(NodeLinkSetTest, MarksSurviveTheTripToTheFile) {
  F_NodeLinkSet set;
  prepare(set);
  const size_t uiCount = 3000;
  for (TKUINT64 id = 1; id <= uiCount; id++) {
    ASSERT_EQ(TK_OK, set.add(linkEntry(id, 0)));
  }
  ASSERT_EQ(TK_OK, set.seal());
  expectPlace(set, uiCount);
  // Every node marked from a far place and from its neighbour, as the
  // phase marks parents and siblings.
  for (size_t i = 0; i < uiCount; i++) {
    const size_t uiFar = (i * 7919) % uiCount;
    NODE_RS_ENTRY *p = entryAt(set, uiFar, true);
    ASSERT_NE(nullptr, p);
    p->ui16Reached = static_cast<TKUINT16>(p->ui16Reached | NRS_REACHED_PARENT);
    p = entryAt(set, positionOf(set, i + 1), true);
    ASSERT_NE(nullptr, p);
    p->ui16Reached = static_cast<TKUINT16>(p->ui16Reached | NRS_REACHED_NEXT_SIB);
  }
  for (size_t i = uiCount; i-- > 0;) {
    NODE_RS_ENTRY *p = entryAt(set, i);
    ASSERT_NE(nullptr, p);
    ASSERT_EQ(i + 1, p->ui64NodeId);
    EXPECT_EQ(NRS_REACHED_PARENT | NRS_REACHED_NEXT_SIB, p->ui16Reached) << i;
  }
}

// Lookups over sets of every layout of ids (no gaps, gaps, one entry, ids
// near the top of the range), each compared with the ids added, also in a
// set that reuses the chunks of a bigger set that went before it.
TEST_P(NodeLinkSetTest, FindsExactlyTheIdsAddedWhateverTheirGaps) {
  const TKUINT64 ui64Top = ~static_cast<TKUINT64>(0);
  std::vector<std::vector<TKUINT64>> layouts;
  std::vector<TKUINT64> ids;
  for (TKUINT64 id = 1; id <= 3000; id++) {
    ids.push_back(id);
  }
  layouts.push_back(ids); // no gaps, several chunks
  ids.clear();
  for (TKUINT64 id = 100; id <= 700; id++) {
    ids.push_back(id);
  }
  for (TKUINT64 id = 5000; id <= 90000; id += 97) {
    ids.push_back(id);
  }
  ids.push_back(1u << 30);
  layouts.push_back(ids); // dense, then sparse, then far away
  ids.clear();
  for (TKUINT64 id = 1; id <= 300; id++) {
    ids.push_back(id);
  }
  for (TKUINT64 id = 1000; id <= 1300; id++) {
    ids.push_back(id);
  }
  layouts.push_back(ids); // dense on both sides of one gap
  layouts.push_back({42});
  layouts.push_back({7, 8});
  layouts.push_back({1, ui64Top - 1});
  layouts.push_back({ui64Top - 3, ui64Top - 1, ui64Top});
  layouts.push_back({2, 4, 6, 7, 8, 20, 21, 22, 23, 1000});
  for (const auto &layout : layouts) {
    SCOPED_TRACE(testing::Message() << layout.size() << " ids from " << layout.front());
    F_NodeLinkSet set;
    prepare(set);
    EXPECT_EQ(F_NodeLinkSet::NOT_FOUND, positionOf(set, layout.front()));
    for (TKUINT64 id : layout) {
      ASSERT_EQ(TK_OK, set.add(linkEntry(id, 0)));
    }
    ASSERT_EQ(TK_OK, set.seal());
    expectPlace(set, layout.size());
    const std::set<TKUINT64> added(layout.begin(), layout.end());
    std::set<TKUINT64> probes = {0, 1, 2, ui64Top};
    for (TKUINT64 id : layout) {
      for (TKUINT64 d : {0, 1, 2}) {
        probes.insert(id - d);
        probes.insert(id + d);
      }
    }
    for (TKUINT64 id : probes) {
      const size_t uiPos = positionOf(set, id);
      if (added.count(id)) {
        ASSERT_NE(F_NodeLinkSet::NOT_FOUND, uiPos) << id;
        NODE_RS_ENTRY *p = entryAt(set, uiPos);
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(id, p->ui64NodeId);
      } else {
        EXPECT_EQ(F_NodeLinkSet::NOT_FOUND, uiPos) << id;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(InMemoryAndInAFile, NodeLinkSetTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return info.param ? "ScratchFile" : "InMemory";
                         });
