// The database check's B-tree, DOM-link and index-key phases over damaged
// copies of the healthy databases: each damage kind with the exact reports
// it must give, the figures and key counts of a healthy database, and the
// index-key comparison with its repairs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ambrox/db/db.h"
#include "ambrox/dom/noderecord.h"
#include "ambrox/dom/valueforms.h"
#include "ambrox/query/datavector.h"
#include "ambrox/query/dbcheck.h"
#include "ambrox/query/ixkey.h"
#include "ambrox/storage/block.h"
#include "ambrox/storage/btpool.h"
#include "ambrox/storage/btree.h"
#include "ambrox/storage/database.h"
#include "ambrox/storage/fileset.h"
#include "ambrox/storage/storagesystem.h"
#include "support/damaged_db.h"
#include "support/ixdef_writer.h"
#include "support/storage_env.h"
#include "umbo/btree/btformat.h"

using check_test::changeTree;
using check_test::CopyHandle;
using check_test::DbCopy;
using check_test::DbKind;
using check_test::ExpectedReport;
using check_test::findLf;
using check_test::LfLayout;
using check_test::treeReport;

namespace {

// Records what the check says; answers every index-key report with the
// fix flag when asked to.
class VerifyStatus : public IF_DbCheckStatus {
public:
  RCODE reportCheckProgress(AMBX_CHECK_PROGRESS *pProgress) override {
    progress.push_back(*pProgress);
    if (onProgress) {
      onProgress(pProgress);
    }
    return TK_OK;
  }
  RCODE reportCheckCorruption(AMBX_CORRUPTION_REPORT *pReport, TKUINT64 *pbFix) override {
    EXPECT_EQ(0u, *pbFix);
    reports.push_back(*pReport);
    if (pReport->ui64ErrLocale == CORRUPT_LOCALE_INDEX) {
      EXPECT_NE(nullptr, pReport->ifpErrIxKey) << "the key comes as a vector";
      reports.back().ifpErrIxKey = nullptr;
      *pbFix = bFix ? 1 : 0;
      if (uiFailIndexReports && ++uiIndexReports == uiFailIndexReports) {
        return DB_ERR_CALLBACK_ABORT;
      }
    }
    return TK_OK;
  }
  std::vector<AMBX_CHECK_PROGRESS> progress;
  std::vector<AMBX_CORRUPTION_REPORT> reports;
  bool bFix = false;
  size_t uiFailIndexReports = 0;
  size_t uiIndexReports = 0;
  std::function<void(AMBX_CHECK_PROGRESS *)> onProgress;
};

std::string verifyText(const std::vector<AMBX_CORRUPTION_REPORT> &reports) {
  std::string s;
  for (const auto &r : reports) {
    s += check_test::describe(r) + "\n";
  }
  return s;
}

std::string verifyText(const std::vector<ExpectedReport> &reports) {
  std::string s;
  for (const auto &r : reports) {
    s += check_test::describe(r) + "\n";
  }
  return s;
}

RCODE checkCopy(const DbCopy &copy, TKUINT uiFlags, IF_DbInfo **ppInfo, IF_DbCheckStatus *pStatus) {
  return check_test::dbSystem()->dbCheck(copy.path().c_str(), nullptr, nullptr, nullptr, uiFlags,
                                         ppInfo, pStatus);
}

// Takes every reader's view away, as the checkpoint does.
void killAllReaders(F_Database *pDatabase) {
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

} // namespace

// ---------------------------------------------------------------------------
// A healthy database
// ---------------------------------------------------------------------------

TEST(DbVerifyBtreeHealthy, IndexKeysMatchTheDocuments) {
  const check_test::HealthyDb *pHealthy = check_test::healthyDb(DbKind::Large);
  ASSERT_NE(nullptr, pHealthy);
  DbCopy copy(*pHealthy);
  ASSERT_TRUE(copy.ok());

  // The entries of every index before the check, and the keys the online
  // ones hold.
  std::vector<TKUINT> indexes;
  std::vector<ixdef_test::Entries> before;
  size_t uiOnlineKeys = 0;
  {
    CopyHandle h(copy);
    ASSERT_EQ(TK_OK, h.rc);
    ASSERT_EQ(TK_OK, h.db()->transBegin(AMBX_READ_TRANS, 255, 0, nullptr));
    for (IXD *pIxd = h.db()->m_pDict->getNextIndex(0, true); pIxd;
         pIxd = h.db()->m_pDict->getNextIndex(pIxd->indexNum, true)) {
      indexes.push_back(pIxd->indexNum);
      before.emplace_back();
      ASSERT_EQ(TK_OK, ixdef_test::indexEntries(h.db(), pIxd->indexNum, &before.back()));
      if (pIxd->indexNum == check_test::OFFLINE_INDEX) {
        EXPECT_NE(0u, pIxd->ixdFlags & IXD_STATE_OFFLINE) << "the offline index stays offline";
      } else {
        uiOnlineKeys += before.back().size();
      }
    }
    h.db()->transAbort();
  }
  ASSERT_EQ(4u, indexes.size()) << "both reserved indexes and the two user indexes";

  VerifyStatus status;
  IF_DbInfo *pInfo = nullptr;
  EXPECT_EQ(TK_OK, checkCopy(copy, AMBX_CHECK_INDEX_KEYS, &pInfo, &status));
  EXPECT_EQ("", verifyText(status.reports));
  ASSERT_NE(nullptr, pInfo);
  EXPECT_EQ(4u, pInfo->getNumIndexes());
  pInfo->Release();
  ASSERT_FALSE(status.progress.empty());
  const AMBX_CHECK_PROGRESS &last = status.progress.back();
  EXPECT_EQ(uiOnlineKeys, last.ui64NumKeys);
  EXPECT_EQ(uiOnlineKeys, last.ui64NumKeysExamined);
  EXPECT_EQ(0u, last.ui64NumKeysNotFound + last.ui64NumRecKeysNotFound + last.ui64NumProblemsFixed);
  bool bPhase4 = false;
  for (const AMBX_CHECK_PROGRESS &p : status.progress) {
    bPhase4 |= p.ui64Phase == CHECK_PHASE_INDEX_KEYS;
  }
  EXPECT_TRUE(bPhase4);

  // Without the fix answer nothing changed.
  CopyHandle h(copy);
  ASSERT_EQ(TK_OK, h.rc);
  for (size_t i = 0; i < indexes.size(); i++) {
    ixdef_test::Entries after;
    ASSERT_EQ(TK_OK, ixdef_test::indexEntries(h.db(), indexes[i], &after));
    EXPECT_TRUE(before[i] == after) << "index " << indexes[i];
  }
}

// ---------------------------------------------------------------------------
// B-tree damage
// ---------------------------------------------------------------------------

namespace {

// Holds the check's reports against a row's.
void expectCheckAnswer(const check_test::Damage &damage,
                       const std::vector<AMBX_CORRUPTION_REPORT> &reports) {
  using check_test::ReportMatch;
  const std::vector<ExpectedReport> &want = damage.reports;
  switch (damage.match) {
  case ReportMatch::Exact:
    EXPECT_EQ(verifyText(want), verifyText(reports));
    break;
  case ReportMatch::Prefix: {
    std::vector<AMBX_CORRUPTION_REPORT> got = reports;
    if (got.size() > want.size()) {
      // What follows are consequences, never the same finding again (a
      // walk that met a block once more per damaged entry would repeat it).
      for (const ExpectedReport &r : want) {
        const std::string text = check_test::describe(r);
        EXPECT_EQ(1, std::count_if(got.begin(), got.end(),
                                   [&](const AMBX_CORRUPTION_REPORT &g) {
                                     return check_test::describe(g) == text;
                                   }))
            << text;
      }
      got.resize(want.size());
    }
    EXPECT_EQ(verifyText(want), verifyText(got)) << "all reports:\n" << verifyText(reports);
    break;
  }
  case ReportMatch::Contains: {
    ASSERT_FALSE(reports.empty());
    const std::string got = verifyText(reports);
    for (const ExpectedReport &r : want) {
      EXPECT_NE(std::string::npos, got.find(check_test::describe(r))) << got;
    }
    break;
  }
  case ReportMatch::Entry: {
    ASSERT_EQ(1u, want.size());
    ASSERT_EQ(1u, reports.size()) << verifyText(reports);
    const AMBX_CORRUPTION_REPORT &r = reports[0];
    EXPECT_EQ(want[0].i64Code, r.i64ErrCode);
    EXPECT_EQ(want[0].ui64NodeId, r.ui64ErrNodeId);
    EXPECT_EQ(want[0].ui64LfNumber, r.ui64ErrLfNumber);
    EXPECT_EQ(want[0].ui64Level, r.ui64ErrBTreeLevel);
    EXPECT_EQ(want[0].ui64Locale, r.ui64ErrLocale);
    break;
  }
  }
}

// Applies each row to a fresh copy and checks it.
void checkRows(const std::vector<check_test::DamageRow> &rows) {
  for (const check_test::DamageRow &row : rows) {
    SCOPED_TRACE(row.pszName);
    const check_test::HealthyDb *pHealthy = check_test::healthyDb(row.eKind);
    ASSERT_NE(nullptr, pHealthy);
    DbCopy copy(*pHealthy);
    ASSERT_TRUE(copy.ok());
    check_test::Damage damage;
    ASSERT_TRUE(row.apply(copy, &damage));
    VerifyStatus status;
    const RCODE rc = checkCopy(copy, 0, nullptr, &status);
    EXPECT_EQ(damage.rcFinal, rc) << std::hex << rc;
    expectCheckAnswer(damage, status.reports);
  }
}

} // namespace

TEST(DbVerifyBtree, DamageTable) {
  checkRows(check_test::treeDamageRows());
}

// An upper block below the root with a bad checksum: reported, its image
// verified (its entries count), its children not walked; the walk goes on
// with its siblings. The healthy database whose user index has three levels.
TEST(DbVerifyBtree, UpperBlockWithABadChecksum) {
  const check_test::HealthyDb *pHealthy = check_test::healthyDb(DbKind::Deep);
  ASSERT_NE(nullptr, pHealthy);
  const LfLayout *pIx = findLf(pHealthy->layout, AMB_LF_INDEX, check_test::USER_INDEX);
  ASSERT_NE(nullptr, pIx);

  // Figures of the index's levels in a check: blocks and elements.
  const auto figuresOf = [](IF_DbInfo *pInfo, std::vector<std::pair<TKUINT, TKUINT64>> *pLevels) {
    for (TKUINT uiLf = 0; uiLf < pInfo->getNumLogicalFiles(); uiLf++) {
      TKUINT uiNum = 0, uiRoot = 0, uiLevels = 0;
      eLFileType eType = AMB_LF_INVALID;
      pInfo->getBTreeInfo(uiLf, &uiNum, &eType, &uiRoot, &uiLevels);
      if (eType != AMB_LF_INDEX || uiNum != check_test::USER_INDEX) {
        continue;
      }
      for (TKUINT uiLevel = 0; uiLevel < uiLevels; uiLevel++) {
        TKUINT64 ui64Keys = 0, ui64Used = 0, ui64Elms = 0, ui64Cont = 0, ui64ContBytes = 0;
        TKUINT uiBlocks = 0, uiErrors = 0;
        TKINT iLast = 0;
        pInfo->getBTreeBlockStats(uiLf, uiLevel, &ui64Keys, &ui64Used, &ui64Elms, &ui64Cont,
                                  &ui64ContBytes, &uiBlocks, &iLast, &uiErrors);
        pLevels->push_back({uiBlocks, ui64Elms});
      }
    }
  };
  std::vector<std::pair<TKUINT, TKUINT64>> healthy;
  {
    DbCopy copy(*pHealthy);
    ASSERT_TRUE(copy.ok());
    VerifyStatus status;
    IF_DbInfo *pInfo = nullptr;
    ASSERT_EQ(TK_OK, checkCopy(copy, 0, &pInfo, &status));
    figuresOf(pInfo, &healthy);
    pInfo->Release();
  }
  ASSERT_EQ(3u, healthy.size()) << "the user index has three levels";

  DbCopy copy(*pHealthy);
  ASSERT_TRUE(copy.ok());
  std::vector<TKBYTE> blk;
  ASSERT_TRUE(copy.readBlock(pIx->ui32Root, &blk));
  ASSERT_EQ(2u, btLevel(blk.data()));
  ASSERT_GE(btKeyCount(blk.data()), 2u);
  const TKUINT32 ui32Upper = btChildBlkAddr(btEntryPtr(blk.data(), 0));
  ASSERT_TRUE(copy.readBlock(ui32Upper, &blk));
  const TKUINT uiChildren = btKeyCount(blk.data());
  ASSERT_GT(healthy[0].first, uiChildren) << "the damaged block's siblings have leaves too";
  ASSERT_TRUE(copy.editBlock(
      ui32Upper, [](AmbBlockHdrTag *p) { p->ui32BlkCRC ^= 0x77; }, false));

  VerifyStatus status;
  IF_DbInfo *pInfo = nullptr;
  EXPECT_EQ(TK_ERR_DATA_ERROR, checkCopy(copy, 0, &pInfo, &status));
  ExpectedReport want = treeReport(BAD_BLK_CHECKSUM, *pIx, 1, ui32Upper);
  want.ui64ParentBlkAddr = pIx->ui32Root;
  EXPECT_EQ(verifyText(std::vector<ExpectedReport>{want}), verifyText(status.reports));
  ASSERT_NE(nullptr, pInfo);
  std::vector<std::pair<TKUINT, TKUINT64>> got;
  figuresOf(pInfo, &got);
  pInfo->Release();
  ASSERT_EQ(3u, got.size());
  EXPECT_EQ(healthy[2], got[2]) << "the root";
  EXPECT_EQ(healthy[1], got[1]) << "the damaged block itself is verified";
  EXPECT_EQ(healthy[0].first - uiChildren, got[0].first) << "its children are not";
}

// A lost view in the middle of a collection restarts it from where it was:
// the figures equal an undisturbed check's.
TEST(DbVerifyBtree, LostViewResumesTheCollection) {
  const check_test::HealthyDb *pHealthy = check_test::healthyDb(DbKind::Large);
  ASSERT_NE(nullptr, pHealthy);
  const auto figuresOf = [](IF_DbInfo *pInfo) {
    std::vector<TKUINT64> f;
    for (TKUINT uiLf = 0; uiLf < pInfo->getNumLogicalFiles(); uiLf++) {
      for (TKUINT uiLevel = 0; uiLevel < 8; uiLevel++) {
        TKUINT64 a = 0, b = 0, c = 0, d = 0, e = 0;
        TKUINT g = 0, i = 0;
        TKINT h = 0;
        pInfo->getBTreeBlockStats(uiLf, uiLevel, &a, &b, &c, &d, &e, &g, &h, &i);
        f.insert(f.end(), {a, b, c, d, e, g, static_cast<TKUINT64>(h), i});
      }
    }
    return f;
  };
  std::vector<TKUINT64> undisturbed;
  TKUINT64 ui64Nodes = 0;
  {
    DbCopy copy(*pHealthy);
    ASSERT_TRUE(copy.ok());
    VerifyStatus status;
    IF_DbInfo *pInfo = nullptr;
    ASSERT_EQ(TK_OK, checkCopy(copy, 0, &pInfo, &status));
    undisturbed = figuresOf(pInfo);
    ui64Nodes = status.progress.back().ui64NumDomNodes;
    pInfo->Release();
  }
  DbCopy copy(*pHealthy);
  ASSERT_TRUE(copy.ok());
  CopyHandle other(copy);
  ASSERT_EQ(TK_OK, other.rc);
  F_Database *pDatabase = other.db()->m_pDatabase;
  VerifyStatus status;
  size_t uiCalls = 0;
  bool bKilled = false;
  status.onProgress = [&](AMBX_CHECK_PROGRESS *p) {
    if (bKilled || p->ui64Phase != CHECK_PHASE_B_TREE || p->ui64LfNumber != AMBX_DATA_COLLECTION) {
      return;
    }
    if (++uiCalls == 300) {
      bKilled = true;
      killAllReaders(pDatabase);
    }
  };
  IF_DbInfo *pInfo = nullptr;
  EXPECT_EQ(TK_OK, checkCopy(copy, 0, &pInfo, &status));
  EXPECT_TRUE(bKilled);
  EXPECT_EQ("", verifyText(status.reports));
  ASSERT_NE(nullptr, pInfo);
  const std::vector<TKUINT64> got = figuresOf(pInfo);
  ASSERT_EQ(undisturbed.size(), got.size());
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(undisturbed[i], got[i])
        << "logical file " << i / 64 << " level " << (i / 8) % 8 << " figure " << i % 8;
  }
  EXPECT_EQ(ui64Nodes, status.progress.back().ui64NumDomNodes);
  pInfo->Release();
}

// ---------------------------------------------------------------------------
// DOM damage
// ---------------------------------------------------------------------------

TEST(DbVerifyDom, NodeAndLinkDamage) {
  checkRows(check_test::domDamageRows());
}

// The same damage found the same way when the node-link sets hold only two
// chunks in memory and keep the rest in a scratch file in the database
// system's temporary directory, which they leave empty.
TEST(DbVerifyDom, NodeAndLinkDamageWithTheLinksInAScratchFile) {
  ASSERT_NE(nullptr, check_test::dbSystem());
  storage_test::ScratchDir tempDir;
  ASSERT_EQ(TK_OK, check_test::dbSystem()->setTempDir(tempDir.path().c_str()));
  const size_t uiOldBudget = F_NodeLinkSet::memoryBudget();
  const size_t uiSpillsBefore = F_NodeLinkSet::spillsMade();
  F_NodeLinkSet::setMemoryBudget(0);
  checkRows(check_test::domDamageRows());
  F_NodeLinkSet::setMemoryBudget(uiOldBudget);
  gv_AmbxSysData.bTempDirSet = false;
  EXPECT_GT(F_NodeLinkSet::spillsMade(), uiSpillsBefore);
  EXPECT_TRUE(std::filesystem::is_empty(tempDir.path()));
}

TEST(DbVerifyDom, SkippingLinksFindsNothing) {
  const check_test::HealthyDb *pHealthy = check_test::healthyDb(DbKind::Small);
  ASSERT_NE(nullptr, pHealthy);
  DbCopy copy(*pHealthy);
  ASSERT_TRUE(copy.ok());
  VerifyStatus status;
  EXPECT_EQ(TK_OK, checkCopy(copy, AMBX_CHECK_SKIP_DOM_LINKS, nullptr, &status));
  size_t uiPhase5Starts = 0;
  for (const AMBX_CHECK_PROGRESS &p : status.progress) {
    uiPhase5Starts += p.ui64Phase == CHECK_PHASE_DOM_LINKS && p.ui64StartFlag;
  }
  EXPECT_GE(uiPhase5Starts, 3u) << "every collection's phase 5 starts";
  EXPECT_EQ(0u, status.progress.back().ui64NumDomNodes);
  EXPECT_EQ(0u, status.progress.back().ui64NumDomLinksVerified);
}

// ---------------------------------------------------------------------------
// Index keys against the documents
// ---------------------------------------------------------------------------

namespace {

// A stored key of an index moved to a document that does not exist: the
// same values, every id replaced.
bool keyOfNoDocument(F_Db *pDb, TKUINT uiIndex, const ixdef_test::Bytes &key,
                     ixdef_test::Bytes *pOut) {
  IXD *pIxd = nullptr;
  if (pDb->m_pDict->getIndex(uiIndex, nullptr, &pIxd, true) != TK_OK) {
    return false;
  }
  F_DataVector vector;
  if (vector.inputKey(pIxd, key.data(), static_cast<TKUINT>(key.size())) != TK_OK) {
    return false;
  }
  const TKUINT64 ui64Missing = 0x7FFF0000;
  vector.setDocumentID(ui64Missing);
  const TKUINT uiIds = pIxd->keyIcdCount + pIxd->dataIcdCount + pIxd->contextIcdCount;
  for (TKUINT i = 0; i < uiIds; i++) {
    if (vector.setID(i, ui64Missing + i) != TK_OK) {
      return false;
    }
  }
  pOut->assign(MAX_KEY_BUF_SIZE, 0);
  TKUINT uiLen = 0;
  if (vector.outputKey(pIxd, SEARCH_MATCH_IDS, pOut->data(), MAX_KEY_BUF_SIZE, &uiLen, 0) !=
      TK_OK) {
    return false;
  }
  pOut->resize(uiLen);
  return true;
}

struct IxDamage {
  TKUINT uiIndex;
  bool bAdd; // a key of no document added, else a key removed
};

// Damages one index of a copy: removes its middle key, or adds a key of a
// document that does not exist. The index's healthy entries go to
// *pHealthy.
void damageIndex(DbCopy &copy, const IxDamage &d, ixdef_test::Entries *pHealthy) {
  CopyHandle h(copy);
  ASSERT_EQ(TK_OK, h.rc);
  ASSERT_EQ(TK_OK, ixdef_test::indexEntries(h.db(), d.uiIndex, pHealthy));
  ASSERT_GE(pHealthy->size(), 3u);
  // A key whose values are whole: comparing a cut-short one reads its node,
  // which a key of no document does not have.
  size_t uiVictim = pHealthy->size() / 2;
  for (size_t i = 0; d.bAdd && i < pHealthy->size(); i++) {
    const ixdef_test::Bytes &k = (*pHealthy)[i].first;
    if (k.size() >= 2 && !(ambGetKeyWord(k.data()) & TRUNCATED_FLAG)) {
      uiVictim = i;
      break;
    }
  }
  const auto &victim = (*pHealthy)[uiVictim];
  ixdef_test::Bytes added;
  if (d.bAdd) {
    ASSERT_EQ(TK_OK, h.db()->transBegin(AMBX_READ_TRANS, 255, 0, nullptr));
    ASSERT_TRUE(keyOfNoDocument(h.db(), d.uiIndex, victim.first, &added));
    h.db()->transAbort();
  }
  ASSERT_EQ(TK_OK, changeTree(h.db(), d.uiIndex, true, [&](F_Btree *pBTree, IXD *) -> RCODE {
              if (d.bAdd) {
                return pBTree->btInsertEntry(added.data(), static_cast<TKUINT>(added.size()),
                                             victim.second.empty() ? nullptr : victim.second.data(),
                                             static_cast<TKUINT>(victim.second.size()), true, true);
              }
              return pBTree->btRemoveEntry(victim.first.data(),
                                           static_cast<TKUINT>(victim.first.size()));
            }));
}

} // namespace

TEST(IxCheck, ReportsAndRepairs) {
  const check_test::HealthyDb *pHealthy = check_test::healthyDb(DbKind::Small);
  ASSERT_NE(nullptr, pHealthy);
  const IxDamage damages[] = {
      // The name index: the number index serves the definition lookups that
      // generating keys makes, so its damage stops the key generation.
      {0xFFFF, false},
      {0xFFFF, true},
      {check_test::USER_INDEX, false},
      {check_test::USER_INDEX, true},
  };
  for (const IxDamage &d : damages) {
    for (bool bFix : {false, true}) {
      SCOPED_TRACE(std::string("index ") + std::to_string(d.uiIndex) +
                   (d.bAdd ? ": a key of no document added" : ": a key removed") +
                   (bFix ? ", fixed" : ", reported only"));
      DbCopy copy(*pHealthy);
      ASSERT_TRUE(copy.ok());
      ixdef_test::Entries healthy;
      damageIndex(copy, d, &healthy);
      if (HasFatalFailure()) {
        return;
      }
      VerifyStatus status;
      status.bFix = bFix;
      IF_DbInfo *pInfo = nullptr;
      const RCODE rc = checkCopy(copy, AMBX_CHECK_INDEX_KEYS, &pInfo, &status);
      ASSERT_FALSE(status.progress.empty());
      ASSERT_EQ(1u, status.reports.size())
          << verifyText(status.reports) << " keys " << status.progress.back().ui64NumKeys
          << " examined " << status.progress.back().ui64NumKeysExamined << " resolved "
          << status.progress.back().ui64NumNonUniqueKeys << " healthy " << healthy.size() << " rc "
          << std::hex << rc;
      const AMBX_CORRUPTION_REPORT &r = status.reports[0];
      EXPECT_EQ(d.bAdd ? IX_KEY_NOT_FOUND_IN_REC : KEY_NOT_IN_KEY_REFSET, r.i64ErrCode);
      EXPECT_EQ(CORRUPT_LOCALE_INDEX, r.ui64ErrLocale);
      EXPECT_EQ(d.uiIndex, r.ui64ErrLfNumber);
      ASSERT_NE(nullptr, pInfo);
      F_DbInfo *pFInfo = static_cast<F_DbInfo *>(pInfo);
      EXPECT_EQ(1u, pFInfo->m_ui64NumLogicalCorruptions);
      EXPECT_EQ(bFix ? 1u : 0u, pFInfo->m_ui64NumLogicalRepairs);
      pInfo->Release();
      const AMBX_CHECK_PROGRESS &last = status.progress.back();
      EXPECT_EQ(bFix ? 1u : 0u, last.ui64NumProblemsFixed);
      EXPECT_EQ(d.bAdd ? 1u : 0u, last.ui64NumKeysNotFound);
      EXPECT_EQ(d.bAdd ? 0u : 1u, last.ui64NumRecKeysNotFound);
      EXPECT_EQ(bFix ? TK_OK : TK_ERR_DATA_ERROR, rc) << std::hex << rc;

      // A second check: nothing left after a repair, the same finding
      // without one.
      VerifyStatus again;
      const RCODE rcAgain = checkCopy(copy, AMBX_CHECK_INDEX_KEYS, nullptr, &again);
      EXPECT_EQ(bFix ? 0u : 1u, again.reports.size()) << verifyText(again.reports);
      EXPECT_EQ(bFix ? TK_OK : TK_ERR_DATA_ERROR, rcAgain);
      if (bFix) {
        CopyHandle h(copy);
        ASSERT_EQ(TK_OK, h.rc);
        ixdef_test::Entries after;
        ASSERT_EQ(TK_OK, ixdef_test::indexEntries(h.db(), d.uiIndex, &after));
        EXPECT_TRUE(healthy == after) << "the index holds exactly its healthy entries";
      }
    }
  }
}

TEST(IxCheck, OfflineIndexIsLeftAlone) {
  const check_test::HealthyDb *pHealthy = check_test::healthyDb(DbKind::Small);
  ASSERT_NE(nullptr, pHealthy);
  DbCopy copy(*pHealthy);
  ASSERT_TRUE(copy.ok());
  ixdef_test::Entries healthy;
  {
    CopyHandle h(copy);
    ASSERT_EQ(TK_OK, h.rc);
    ASSERT_EQ(TK_OK, ixdef_test::indexEntries(h.db(), check_test::OFFLINE_INDEX, &healthy));
  }
  if (healthy.size() < 3) {
    // An offline index without keys: give it one of no document.
    CopyHandle h(copy);
    ASSERT_EQ(TK_OK, h.rc);
    ixdef_test::Entries user;
    ASSERT_EQ(TK_OK, ixdef_test::indexEntries(h.db(), check_test::USER_INDEX, &user));
    ASSERT_FALSE(user.empty());
    ASSERT_EQ(
        TK_OK,
        changeTree(h.db(), check_test::OFFLINE_INDEX, true, [&](F_Btree *pBTree, IXD *) -> RCODE {
          ixdef_test::Bytes key = {0x00, 0x00, 0x7F};
          return pBTree->btInsertEntry(key.data(), 3, nullptr, 0, true, true);
        }));
  } else {
    damageIndex(copy, {check_test::OFFLINE_INDEX, false}, &healthy);
  }
  VerifyStatus status;
  status.bFix = true;
  EXPECT_EQ(TK_OK, checkCopy(copy, AMBX_CHECK_INDEX_KEYS, nullptr, &status));
  EXPECT_EQ("", verifyText(status.reports));
  EXPECT_EQ(0u, status.progress.back().ui64NumProblemsFixed);
}

TEST(IxCheck, FailingStatusObjectStopsReportsNotCounts) {
  const check_test::HealthyDb *pHealthy = check_test::healthyDb(DbKind::Small);
  ASSERT_NE(nullptr, pHealthy);
  DbCopy copy(*pHealthy);
  ASSERT_TRUE(copy.ok());
  {
    // Two neighbouring keys of the user index go: both are missing when
    // the walk meets the key after them.
    CopyHandle h(copy);
    ASSERT_EQ(TK_OK, h.rc);
    ixdef_test::Entries entries;
    ASSERT_EQ(TK_OK, ixdef_test::indexEntries(h.db(), check_test::USER_INDEX, &entries));
    ASSERT_GE(entries.size(), 4u);
    const size_t uiMid = entries.size() / 2;
    ASSERT_EQ(
        TK_OK,
        changeTree(h.db(), check_test::USER_INDEX, true, [&](F_Btree *pBTree, IXD *) -> RCODE {
          RCODE rc = TK_OK;
          for (size_t i = uiMid; i < uiMid + 2 && rc == TK_OK; i++) {
            rc = pBTree->btRemoveEntry(entries[i].first.data(),
                                       static_cast<TKUINT>(entries[i].first.size()));
          }
          return rc;
        }));
  }
  VerifyStatus status;
  status.uiFailIndexReports = 1;
  IF_DbInfo *pInfo = nullptr;
  EXPECT_EQ(TK_ERR_DATA_ERROR, checkCopy(copy, AMBX_CHECK_INDEX_KEYS, &pInfo, &status));
  EXPECT_EQ(1u, status.reports.size()) << verifyText(status.reports);
  ASSERT_NE(nullptr, pInfo);
  EXPECT_EQ(2u, static_cast<F_DbInfo *>(pInfo)->m_ui64NumLogicalCorruptions);
  pInfo->Release();
}

// A value written in several calls goes to a data-only chain whatever its
// size: a chain of one block, without links, is correct and reported by
// nothing. A document root's record is rewritten that way.
TEST(DbVerifyBtree, OneBlockChainIsHealthy) {
  const check_test::HealthyDb *pHealthy = check_test::healthyDb(DbKind::Large);
  ASSERT_NE(nullptr, pHealthy);
  const std::vector<TKUINT64> &docs = pHealthy->docs.at(AMBX_DATA_COLLECTION);
  ASSERT_GE(docs.size(), 2u);
  const TKUINT64 ui64Root = docs[1];
  DbCopy copy(*pHealthy);
  ASSERT_TRUE(copy.ok());
  {
    CopyHandle h(copy);
    ASSERT_EQ(TK_OK, h.rc);
    ASSERT_EQ(TK_OK, check_test::rewriteInTwoCalls(h.db(), ui64Root));
  }
  // The copy now holds a data-only block without links.
  AMBX_DB_HDR hdr;
  ASSERT_TRUE(copy.readHeader(&hdr));
  size_t uiOneBlock = 0;
  std::vector<TKBYTE> blk;
  for (TKUINT uiOffset = 0; uiOffset < ambFileOffset(hdr.ui32LogicalEOF);
       uiOffset += copy.blockSize()) {
    ASSERT_TRUE(copy.readBlock(ambBlockAddress(1, uiOffset), &blk));
    const AmbBlockHdrTag *p = reinterpret_cast<const AmbBlockHdrTag *>(blk.data());
    uiOneBlock +=
        p->ui8BlkType == BLK_TYPE_DATA_ONLY && !p->ui32PrevBlkInChain && !p->ui32NextBlkInChain;
  }
  ASSERT_EQ(1u, uiOneBlock);

  VerifyStatus status;
  EXPECT_EQ(TK_OK, checkCopy(copy, AMBX_CHECK_INDEX_KEYS, nullptr, &status));
  EXPECT_EQ("", verifyText(status.reports));
}

namespace {

// A check set up by hand for the merge tests, which drive it one key at a
// time: a copy of the small healthy database open, the check's dictionary
// read, the user index's real keys.
struct MergeScene {
  std::unique_ptr<DbCopy> copy;
  F_DbCheck *pCheck = nullptr;
  VerifyStatus status;
  F_Db *pDb = nullptr;
  ixdef_test::Entries keys;
  IXD *pIxd = nullptr;
  LFILE *pLFile = nullptr;

  ~MergeScene() {
    if (pCheck) {
      pCheck->Release();
    }
  }
  // bScratchDb: with the scratch database a key set lives in.
  void open(bool bScratchDb) {
    const check_test::HealthyDb *pHealthy = check_test::healthyDb(DbKind::Small);
    ASSERT_NE(nullptr, pHealthy);
    copy = std::make_unique<DbCopy>(*pHealthy);
    ASSERT_TRUE(copy->ok());
    IF_Db *pIfDb = nullptr;
    ASSERT_EQ(TK_OK, check_test::dbSystem()->dbOpen(copy->path().c_str(), nullptr, nullptr, nullptr,
                                                    false, &pIfDb));
    pCheck = new F_DbCheck;
    pCheck->setDb(static_cast<F_Db *>(pIfDb));
    ASSERT_EQ(TK_OK, pCheck->setupForTest(&status));
    if (bScratchDb) {
      ASSERT_EQ(TK_OK, pCheck->createAndOpenResultSetDb());
    }
    ASSERT_EQ(TK_OK, pCheck->getDictInfo());
    pDb = static_cast<F_Db *>(pCheck->db());
    ASSERT_EQ(TK_OK, ixdef_test::indexEntries(pDb, check_test::USER_INDEX, &keys));
    ASSERT_GE(keys.size(), 5u);
    ASSERT_EQ(TK_OK, pDb->m_pDict->getIndex(check_test::USER_INDEX, &pLFile, &pIxd, true));
  }
};

} // namespace

// The merge of one index's keys with the key set, over hand-made sets of
// real keys: an expected key below the index key, equal ones, an expected
// key above it and the set's end. Every difference is examined against
// the documents, where the keys are all present, so each resolves by
// itself; what the merge leaves in the set tells its course.
TEST(IxCheck, MergeTable) {
  MergeScene scene;
  ASSERT_NO_FATAL_FAILURE(scene.open(true));
  F_DbCheck *pCheck = scene.pCheck;
  F_Db *pDb = scene.pDb;
  ixdef_test::Entries &keys = scene.keys;
  IXD *pIxd = scene.pIxd;
  LFILE *pLFile = scene.pLFile;

  struct {
    const char *pszName;
    std::vector<size_t> expected; // keys in the set
    std::vector<size_t> walked;   // keys the index walk meets
    TKUINT64 ui64Resolved;        // differences examined
    size_t uiLeft;                // keys the merge leaves in the set
  } rows[] = {
      {"all equal", {0, 1, 2, 3, 4}, {0, 1, 2, 3, 4}, 0, 0},
      {"expected smaller, then greater, then equal", {0, 2}, {1, 2}, 2, 0},
      {"expected greater than every index key", {3, 4}, {0}, 1, 2},
      {"the set's end", {}, {0, 1}, 2, 0},
      {"several expected keys below one index key", {0, 1, 2}, {3}, 4, 0},
  };
  TKBYTE ucKeyBuf[MAX_KEY_BUF_SIZE];
  for (const auto &row : rows) {
    SCOPED_TRACE(row.pszName);
    F_BtResultSet *pSet = nullptr;
    ASSERT_EQ(TK_OK, pCheck->getBtResultSet(&pSet));
    pCheck->setKeySet(pSet);
    for (size_t i : row.expected) {
      TKBYTE ucZero = 0;
      ASSERT_EQ(TK_OK, pSet->addEntry(pDb, pIxd, keys[i].first.data(),
                                      static_cast<TKUINT>(keys[i].first.size()), &ucZero, 1));
    }
    pCheck->setCurrentIndex(pIxd, pLFile);
    const TKUINT64 ui64Before = pCheck->progress()->ui64NumNonUniqueKeys;
    State_Info state;
    ambInitReadState(&state, pDb, pLFile, 0, BLK_TYPE_BT_LEAF, ucKeyBuf);
    for (size_t i : row.walked) {
      memcpy(ucKeyBuf, keys[i].first.data(), keys[i].first.size());
      state.uiElmKeyLen = static_cast<TKUINT>(keys[i].first.size());
      ASSERT_EQ(TK_OK, pCheck->verifyIXRSet(&state));
    }
    EXPECT_EQ(row.ui64Resolved, pCheck->progress()->ui64NumNonUniqueKeys - ui64Before);
    size_t uiLeft = 0;
    TKUINT uiLen = 0;
    TKUINT uiDataLen = 0;
    TKBYTE ucData[8];
    RCODE rc = pSet->getFirst(pDb, pIxd, nullptr, ucKeyBuf, sizeof(ucKeyBuf), &uiLen, ucData,
                              sizeof(ucData), &uiDataLen);
    while (rc == TK_OK) {
      uiLeft++;
      rc = pSet->getNext(pDb, pIxd, nullptr, ucKeyBuf, sizeof(ucKeyBuf), &uiLen, ucData,
                         sizeof(ucData), &uiDataLen);
    }
    EXPECT_EQ(TK_ERR_EOF, rc);
    EXPECT_EQ(row.uiLeft, uiLeft);
    EXPECT_TRUE(scene.status.reports.empty());
  }
}

// A document deleted behind the index's back (its key changes never
// reached the index): its keys name nodes that no longer exist (67), and
// the fix answer removes them.
TEST(IxCheck, KeysOfADocumentDeletedBehindTheIndex) {
  const check_test::HealthyDb *pHealthy = check_test::healthyDb(DbKind::Small);
  ASSERT_NE(nullptr, pHealthy);
  const std::vector<TKUINT64> &docs = pHealthy->docs.at(AMBX_DATA_COLLECTION);
  ASSERT_GE(docs.size(), 3u);
  DbCopy copy(*pHealthy);
  ASSERT_TRUE(copy.ok());
  ixdef_test::Entries before;
  {
    CopyHandle h(copy);
    ASSERT_EQ(TK_OK, h.rc);
    ASSERT_EQ(TK_OK, ixdef_test::indexEntries(h.db(), check_test::USER_INDEX, &before));
    // The document is deleted with its key changes swallowed.
    struct Swallow : F_KeyCollector {
      RCODE addKey(F_IndexDb *, IXD *, Kref_Entry *) override { return TK_OK; }
    } swallow;
    F_Db *pDb = h.db();
    ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
    pDb->m_pKeyColl = &swallow;
    IF_DOMNode *pRoot = nullptr;
    RCODE rc = pDb->getDocument(AMBX_DATA_COLLECTION, SEARCH_EXACT, docs[1], &pRoot);
    if (rc == TK_OK) {
      rc = pRoot->deleteNode(pDb);
      pRoot->Release();
    }
    if (rc == TK_OK) {
      rc = pDb->transCommit(nullptr);
    }
    pDb->m_pKeyColl = nullptr;
    ASSERT_EQ(TK_OK, rc);
    ixdef_test::Entries after;
    ASSERT_EQ(TK_OK, ixdef_test::indexEntries(pDb, check_test::USER_INDEX, &after));
    ASSERT_TRUE(before == after) << "the index kept the document's keys";
  }
  VerifyStatus status;
  status.bFix = true;
  EXPECT_EQ(TK_OK, checkCopy(copy, AMBX_CHECK_INDEX_KEYS, nullptr, &status));
  ASSERT_FALSE(status.reports.empty());
  for (const AMBX_CORRUPTION_REPORT &r : status.reports) {
    EXPECT_EQ(IX_KEY_NOT_FOUND_IN_REC, r.i64ErrCode);
    EXPECT_EQ(CORRUPT_LOCALE_INDEX, r.ui64ErrLocale);
  }
  const TKUINT64 ui64Fixed = status.progress.back().ui64NumProblemsFixed;
  EXPECT_EQ(status.reports.size(), ui64Fixed);
  VerifyStatus again;
  EXPECT_EQ(TK_OK, checkCopy(copy, AMBX_CHECK_INDEX_KEYS, nullptr, &again));
  EXPECT_EQ("", verifyText(again.reports));
}

namespace {

// The bytes a check keeps its expected keys in memory, for a scope.
class KeyBudget {
public:
  explicit KeyBudget(size_t uiBytes) : m_uiOld(F_DbCheck::keyMemoryBudget()) {
    F_DbCheck::setKeyMemoryBudget(uiBytes);
  }
  ~KeyBudget() { F_DbCheck::setKeyMemoryBudget(m_uiOld); }
  KeyBudget(const KeyBudget &) = delete;
  KeyBudget &operator=(const KeyBudget &) = delete;

private:
  size_t m_uiOld;
};

// A stored key of an index given another document's id; its values and
// node ids stay.
bool keyOfOtherDocument(F_Db *pDb, TKUINT uiIndex, const ixdef_test::Bytes &key,
                        const std::vector<TKUINT64> &docs, ixdef_test::Bytes *pOut) {
  IXD *pIxd = nullptr;
  if (pDb->m_pDict->getIndex(uiIndex, nullptr, &pIxd, true) != TK_OK) {
    return false;
  }
  F_DataVector vector;
  if (vector.inputKey(pIxd, key.data(), static_cast<TKUINT>(key.size())) != TK_OK) {
    return false;
  }
  const TKUINT64 ui64Own = vector.getDocumentID();
  const auto other =
      std::find_if(docs.begin(), docs.end(), [&](TKUINT64 d) { return d != ui64Own; });
  if (other == docs.end()) {
    return false;
  }
  vector.setDocumentID(*other);
  pOut->assign(MAX_KEY_BUF_SIZE, 0);
  TKUINT uiLen = 0;
  if (vector.outputKey(pIxd, SEARCH_MATCH_IDS, pOut->data(), MAX_KEY_BUF_SIZE, &uiLen, 0) !=
      TK_OK) {
    return false;
  }
  pOut->resize(uiLen);
  return *pOut != key;
}

} // namespace

// The keys the documents give meet each index in one merge wherever they
// are kept: in memory, moved to the scratch database when they outgrow a
// small budget part way through, or there from the start. A key missing
// from the index, a key of no document and a key naming the wrong document
// are found alike, with the same figures.
TEST(IxCheck, MergeFindsTheSameWhereverTheKeysAreKept) {
  const check_test::HealthyDb *pHealthy = check_test::healthyDb(DbKind::Small);
  ASSERT_NE(nullptr, pHealthy);
  const std::vector<TKUINT64> &docs = pHealthy->docs.at(AMBX_DATA_COLLECTION);
  enum class Damage { None, Remove, AddNoDocument, OtherDocument };
  const struct {
    const char *pszName;
    Damage eDamage;
    std::vector<TKINT64> codes; // sorted
  } rows[] = {
      {"healthy", Damage::None, {}},
      {"a key removed", Damage::Remove, {KEY_NOT_IN_KEY_REFSET}},
      {"a key of no document added", Damage::AddNoDocument, {IX_KEY_NOT_FOUND_IN_REC}},
      {"a key moved to another document",
       Damage::OtherDocument,
       {IX_KEY_NOT_FOUND_IN_REC, KEY_NOT_IN_KEY_REFSET}},
  };
  const struct {
    const char *pszName;
    size_t uiBudget;
  } places[] = {
      {"in memory", F_DbCheck::keyMemoryBudget()},
      {"moved part way", 600},
      {"in the scratch database", 0},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.pszName);
    DbCopy copy(*pHealthy);
    ASSERT_TRUE(copy.ok());
    if (row.eDamage != Damage::None) {
      CopyHandle h(copy);
      ASSERT_EQ(TK_OK, h.rc);
      ixdef_test::Entries healthy;
      ASSERT_EQ(TK_OK, ixdef_test::indexEntries(h.db(), check_test::USER_INDEX, &healthy));
      ASSERT_GE(healthy.size(), 3u);
      // A key whose values are whole: comparing a cut-short one reads its
      // node, which a key of no document does not have.
      size_t uiVictim = healthy.size() / 2;
      for (size_t i = 0; i < healthy.size(); i++) {
        const ixdef_test::Bytes &k = healthy[i].first;
        if (k.size() >= 2 && !(ambGetKeyWord(k.data()) & TRUNCATED_FLAG)) {
          uiVictim = i;
          break;
        }
      }
      const auto &victim = healthy[uiVictim];
      ixdef_test::Bytes changed;
      if (row.eDamage != Damage::Remove) {
        ASSERT_EQ(TK_OK, h.db()->transBegin(AMBX_READ_TRANS, 255, 0, nullptr));
        const bool bMade =
            row.eDamage == Damage::AddNoDocument
                ? keyOfNoDocument(h.db(), check_test::USER_INDEX, victim.first, &changed)
                : keyOfOtherDocument(h.db(), check_test::USER_INDEX, victim.first, docs, &changed);
        h.db()->transAbort();
        ASSERT_TRUE(bMade);
      }
      ASSERT_EQ(
          TK_OK,
          changeTree(h.db(), check_test::USER_INDEX, true, [&](F_Btree *pBTree, IXD *) -> RCODE {
            RCODE rc = TK_OK;
            if (row.eDamage != Damage::AddNoDocument) {
              rc = pBTree->btRemoveEntry(victim.first.data(),
                                         static_cast<TKUINT>(victim.first.size()));
            }
            if (rc == TK_OK && !changed.empty()) {
              rc = pBTree->btInsertEntry(changed.data(), static_cast<TKUINT>(changed.size()),
                                         victim.second.empty() ? nullptr : victim.second.data(),
                                         static_cast<TKUINT>(victim.second.size()), true, true);
            }
            return rc;
          }));
    }
    std::vector<TKUINT64> firstFigures;
    for (const auto &place : places) {
      SCOPED_TRACE(place.pszName);
      KeyBudget budget(place.uiBudget);
      VerifyStatus status;
      const RCODE rc = checkCopy(copy, AMBX_CHECK_INDEX_KEYS, nullptr, &status);
      EXPECT_EQ(row.codes.empty() ? TK_OK : TK_ERR_DATA_ERROR, rc) << std::hex << rc;
      std::vector<TKINT64> codes;
      for (const AMBX_CORRUPTION_REPORT &r : status.reports) {
        codes.push_back(r.i64ErrCode);
        EXPECT_EQ(CORRUPT_LOCALE_INDEX, r.ui64ErrLocale);
        EXPECT_EQ(check_test::USER_INDEX, r.ui64ErrLfNumber);
      }
      std::sort(codes.begin(), codes.end());
      EXPECT_EQ(row.codes, codes) << verifyText(status.reports);
      ASSERT_FALSE(status.progress.empty());
      const AMBX_CHECK_PROGRESS &last = status.progress.back();
      const std::vector<TKUINT64> figures = {last.ui64NumKeys, last.ui64NumKeysExamined,
                                             last.ui64NumKeysNotFound, last.ui64NumRecKeysNotFound,
                                             last.ui64NumNonUniqueKeys};
      if (firstFigures.empty()) {
        firstFigures = figures;
        EXPECT_NE(0u, last.ui64NumKeys);
      } else {
        EXPECT_EQ(firstFigures, figures);
      }
    }
  }
}

// The merge over expected keys kept in memory: added in any order and with
// repeats, sorted once in the index's order with each key kept once. Every
// difference resolves by itself against the documents; how many did, and
// how many keys the merge read, tell its course.
TEST(IxCheck, MergeTableInMemory) {
  MergeScene scene;
  ASSERT_NO_FATAL_FAILURE(scene.open(false));
  F_DbCheck *pCheck = scene.pCheck;
  F_Db *pDb = scene.pDb;
  ixdef_test::Entries &keys = scene.keys;
  IXD *pIxd = scene.pIxd;
  LFILE *pLFile = scene.pLFile;

  struct {
    const char *pszName;
    std::vector<size_t> expected; // in the order added
    std::vector<size_t> walked;   // keys the index walk meets
    TKUINT64 ui64Resolved;        // differences examined
    TKUINT64 ui64Read;            // expected keys the merge read
  } rows[] = {
      {"out of order, with repeats", {3, 0, 2, 0, 1, 3}, {0, 1, 2, 3}, 0, 4},
      {"expected smaller, then greater, then equal", {2, 0}, {1, 2}, 2, 2},
      {"expected greater than every index key", {4, 3}, {0}, 1, 1},
      {"none expected", {}, {0, 1}, 2, 0},
      {"several expected keys below one index key", {2, 1, 0}, {3}, 4, 3},
  };
  TKBYTE ucKeyBuf[MAX_KEY_BUF_SIZE];
  for (const auto &row : rows) {
    SCOPED_TRACE(row.pszName);
    ASSERT_EQ(TK_OK, pCheck->setupIxInfo());
    ASSERT_TRUE(pCheck->keysInMemory());
    for (size_t i : row.expected) {
      TKBYTE ucZero = 0;
      ASSERT_EQ(TK_OK,
                pCheck->addExpectedKey(pDb, pIxd, keys[i].first.data(),
                                       static_cast<TKUINT>(keys[i].first.size()), &ucZero, 1));
    }
    pCheck->setCurrentIndex(pIxd, pLFile);
    const TKUINT64 ui64Resolved = pCheck->progress()->ui64NumNonUniqueKeys;
    const TKUINT64 ui64Read = pCheck->progress()->ui64NumKeysExamined;
    State_Info state;
    ambInitReadState(&state, pDb, pLFile, 0, BLK_TYPE_BT_LEAF, ucKeyBuf);
    for (size_t i : row.walked) {
      memcpy(ucKeyBuf, keys[i].first.data(), keys[i].first.size());
      state.uiElmKeyLen = static_cast<TKUINT>(keys[i].first.size());
      ASSERT_EQ(TK_OK, pCheck->verifyIXRSet(&state));
    }
    EXPECT_EQ(row.ui64Resolved, pCheck->progress()->ui64NumNonUniqueKeys - ui64Resolved);
    EXPECT_EQ(row.ui64Read, pCheck->progress()->ui64NumKeysExamined - ui64Read);
    EXPECT_TRUE(scene.status.reports.empty());
  }
}
