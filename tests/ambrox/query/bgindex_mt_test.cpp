// Background index builds: an offline index is built by a thread that
// starts after the defining commit and ends with the index online and
// equal to the same index built in its defining transaction, while another
// thread keeps changing documents; the status, listing, suspend and resume
// operations; a close during a build; failures of a batch.
//
// Long runs of the lifecycle test: --bgindex-docs=N and
// --bgindex-seed=S|random (or BGINDEX_DOCS / BGINDEX_SEED).
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ambrox/query/bgindex.h"
#include "ambrox/query/datavector.h"
#include "ambrox/storage/dbsystem.h"
#include "ambrox/storage/rfl.h"
#include "support/ixdef_writer.h"
#include "support/rec_logger.h"

using ixdef_test::elm;
using ixdef_test::IxDb;
using ixdef_test::IxDesc;

namespace {

using ixdef_test::Entries;
using ixdef_test::indexEntries;
constexpr TKUINT64 kAllOnes = ~static_cast<TKUINT64>(0);

std::string bgFlag(const char *pszFlag, const char *pszEnv) {
  const std::string prefix = std::string("--") + pszFlag + "=";
  for (const std::string &arg : ::testing::internal::GetArgvs()) {
    if (arg.compare(0, prefix.size(), prefix) == 0) {
      return arg.substr(prefix.size());
    }
  }
  const char *psz = getenv(pszEnv);
  return psz ? psz : "";
}

RCODE setText(F_Db *pDb, IF_DOMNode *pNode, const std::string &s) {
  return pNode->setUTF8(pDb, reinterpret_cast<const TKBYTE *>(s.c_str()),
                        static_cast<TKUINT>(s.size()), true, 0);
}

// A database with elements "item" (text) and "sub" and documents of one
// item with a value each.
class BgDb {
public:
  RCODE create() {
    RCODE rc = m_db.create();
    if (rc == TK_OK) {
      m_uiItem = m_db.element("item", TEXT_DATA_TYPE);
      m_uiSub = m_db.element("sub", TEXT_DATA_TYPE);
    }
    return rc;
  }
  F_Db *db() { return m_db.db(); }
  IxDb &ixdb() { return m_db; }
  RCODE makeDocs(F_Db *pDb, int iCount, std::mt19937 *pRng) {
    RCODE rc = pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0);
    for (int i = 0; i < iCount && rc == TK_OK; i++) {
      IF_DOMNode *pRoot = nullptr;
      if ((rc = pDb->createRootElement(AMBX_DATA_COLLECTION, m_uiItem, &pRoot, nullptr)) != TK_OK) {
        break;
      }
      rc = setText(pDb, pRoot, "value " + std::to_string((*pRng)() % 997));
      if (rc == TK_OK) {
        rc = pDb->documentDone(pRoot);
      }
      pRoot->Release();
    }
    if (rc == TK_OK) {
      return pDb->transCommit();
    }
    (void)pDb->transAbort();
    return rc;
  }
  // A new value for the document at or after the id (its root is the
  // indexed item).
  RCODE changeDoc(F_Db *pDb, TKUINT64 ui64Id, std::mt19937 *pRng) {
    RCODE rc = pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0);
    IF_DOMNode *pDoc = nullptr;
    if (rc == TK_OK &&
        pDb->getDocument(AMBX_DATA_COLLECTION, SEARCH_INCLUSIVE, ui64Id, &pDoc) == TK_OK) {
      rc = setText(pDb, pDoc, "changed " + std::to_string((*pRng)() % 997));
      if (rc == TK_OK) {
        rc = pDb->documentDone(pDoc);
      }
    }
    if (pDoc) {
      pDoc->Release();
    }
    if (rc == TK_OK) {
      return pDb->transCommit();
    }
    (void)pDb->transAbort();
    return rc;
  }
  RCODE define(const IxDesc &d) {
    RCODE rc = db()->transBegin(AMBX_UPDATE_TRANS, 255, 0);
    if (rc == TK_OK && (rc = ixdef_test::writeIndexDef(db(), d)) == TK_OK) {
      return db()->transCommit();
    }
    (void)db()->transAbort();
    return rc;
  }
  TKUINT indexNumber(const char *psz) {
    TKUINT ui = 0;
    return db()->getIndexNumber(psz, &ui) == TK_OK ? ui : 0;
  }
  // Waits (at most 60 s) until the index has no build thread; its state.
  TKUINT32 waitForBuild(TKUINT uiIndexNum) {
    for (int i = 0; i < 6000; i++) {
      if (!ambBackgroundIndexGet(db()->m_pDatabase, uiIndexNum, false, nullptr)) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    AMBX_INDEX_STATUS s;
    memset(&s, 0, sizeof(s));
    EXPECT_EQ(TK_OK, db()->indexStatus(uiIndexNum, &s));
    return s.ui32State;
  }
  // The entries the same definition gives when built in its defining
  // transaction over the current documents.
  Entries freshBuild(IxDesc d) {
    Entries e;
    d.name = "fresh";
    d.state.reset();
    EXPECT_EQ(TK_OK, db()->transBegin(AMBX_UPDATE_TRANS, 255, 0));
    EXPECT_EQ(TK_OK, ixdef_test::writeIndexDef(db(), d));
    EXPECT_EQ(TK_OK, indexEntries(db(), indexNumber("fresh"), &e));
    (void)db()->transAbort();
    return e;
  }

private:
  IxDb m_db;
  TKUINT m_uiItem = 0;
  TKUINT m_uiSub = 0;
};

IxDesc itemIndex(const char *pszName) {
  return IxDesc(pszName).comp(elm("item").key(1).on("value"));
}

std::string threadName(F_THREAD_ID uiId) {
  char sz[256];
  TKUINT uiLen = sizeof(sz);
  if (gv_AmbxSysData.pThreadMgr->getThreadName(uiId, sz, &uiLen) != TK_OK) {
    return "";
  }
  return std::string(sz, uiLen);
}

// ---------------------------------------------------------------------------
// Lifecycle
// ---------------------------------------------------------------------------

TEST(BgIndex, OfflineIndexIsBuiltAfterItsCommitWhileDocumentsChange) {
  const std::string docsFlag = bgFlag("bgindex-docs", "BGINDEX_DOCS");
  const std::string seedFlag = bgFlag("bgindex-seed", "BGINDEX_SEED");
  const int iDocs = docsFlag.empty() ? 5000 : atoi(docsFlag.c_str());
  const unsigned uiSeed = seedFlag == "random" ? std::random_device()()
                          : seedFlag.empty()
                              ? 6301u
                              : static_cast<unsigned>(strtoul(seedFlag.c_str(), nullptr, 0));
  SCOPED_TRACE("--bgindex-seed=" + std::to_string(uiSeed));
  BgDb b;
  ASSERT_EQ(TK_OK, b.create());
  std::mt19937 rng(uiSeed);
  ASSERT_EQ(TK_OK, b.makeDocs(b.db(), iDocs, &rng));

  // No thread before the defining commit.
  ASSERT_EQ(TK_OK, b.db()->transBegin(AMBX_UPDATE_TRANS, 255, 0));
  ASSERT_EQ(TK_OK, ixdef_test::writeIndexDef(b.db(), itemIndex("bg").withState("offline")));
  const TKUINT uiNum = b.indexNumber("bg");
  ASSERT_NE(0u, uiNum);
  EXPECT_EQ(nullptr, ambBackgroundIndexGet(b.db()->m_pDatabase, uiNum, false, nullptr));
  ASSERT_EQ(TK_OK, b.db()->transCommit());

  // One now: its name, group and application id.
  F_THREAD_ID uiThread = 0;
  f_mutexLock(gv_AmbxSysData.hShareMutex);
  const bool bRunning = ambBackgroundIndexGet(b.db()->m_pDatabase, uiNum, true, &uiThread);
  f_mutexUnlock(gv_AmbxSysData.hShareMutex);
  if (bRunning) {
    const std::string name = threadName(uiThread);
    EXPECT_EQ("BldIX " + std::to_string(uiNum) + " (ix.db)", name);
    IF_Thread *pThread = nullptr;
    if (gv_AmbxSysData.pThreadMgr->findThread(&pThread, gv_AmbxSysData.uiIndexingThreadGroup, uiNum,
                                              true) == TK_OK) {
      EXPECT_EQ(uiThread, pThread->getThreadId());
      pThread->Release();
    }
  }

  // A second handle changes documents below and above the build position
  // and adds new ones meanwhile.
  IF_Db *pOther = nullptr;
  ASSERT_EQ(TK_OK, b.ixdb().sys()->dbOpen(b.ixdb().path().c_str(), nullptr, nullptr, nullptr, true,
                                          &pOther));
  std::thread writer([&]() {
    std::mt19937 wrng(uiSeed + 1);
    F_Db *pDb = static_cast<F_Db *>(pOther);
    for (int i = 0; i < 20; i++) {
      EXPECT_EQ(TK_OK, b.changeDoc(pDb, 1 + wrng() % (static_cast<TKUINT64>(iDocs) * 2), &wrng));
      if (i % 5 == 0) {
        EXPECT_EQ(TK_OK, b.makeDocs(pDb, 3, &wrng));
      }
    }
  });
  AMBX_INDEX_STATUS s;
  memset(&s, 0, sizeof(s));
  for (int i = 0; i < 20; i++) {
    ASSERT_EQ(TK_OK, b.db()->indexStatus(uiNum, &s));
    EXPECT_EQ(uiNum, s.ui64IndexNum);
    EXPECT_EQ(0u, s.ui64Reserved);
  }
  writer.join();
  pOther->Release();
  EXPECT_EQ(0u, b.waitForBuild(uiNum));

  // Online, and equal to a build in a defining transaction.
  ASSERT_EQ(TK_OK, b.db()->transBegin(AMBX_READ_TRANS, 255, 0));
  IXD *pIxd = nullptr;
  LFILE *pLFile = nullptr;
  EXPECT_EQ(TK_OK, b.db()->m_pDict->getIndex(uiNum, &pLFile, &pIxd));
  ASSERT_EQ(TK_OK, b.db()->transAbort());
  Entries built;
  ASSERT_EQ(TK_OK, indexEntries(b.db(), uiNum, &built));
  const Entries fresh = b.freshBuild(itemIndex("bg"));
  EXPECT_EQ(fresh.size(), built.size());
  EXPECT_TRUE(fresh == built);
  EXPECT_GE(built.size(), static_cast<size_t>(iDocs));
  F_DataVector search;
  F_DataVector found;
  ASSERT_EQ(TK_OK, search.setUTF8(0, reinterpret_cast<const TKBYTE *>("value 1")));
  EXPECT_EQ(TK_OK, b.db()->keyRetrieve(uiNum, &search, SEARCH_INCLUSIVE, &found));
}

// ---------------------------------------------------------------------------
// Status, listing, suspend and resume
// ---------------------------------------------------------------------------

class BgIndexOps : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(TK_OK, m_b.create());
    std::mt19937 rng(7);
    ASSERT_EQ(TK_OK, m_b.makeDocs(db(), 3000, &rng));
  }
  F_Db *db() { return m_b.db(); }
  F_THREAD_ID buildThread(TKUINT uiNum) {
    F_THREAD_ID uiId = 0;
    f_mutexLock(gv_AmbxSysData.hShareMutex);
    const bool bFound = ambBackgroundIndexGet(db()->m_pDatabase, uiNum, true, &uiId);
    f_mutexUnlock(gv_AmbxSysData.hShareMutex);
    return bFound ? uiId : 0;
  }
  // Log bytes a call writes in its own transaction.
  TKUINT logBytes(const std::function<RCODE()> &call, RCODE *pRc) {
    F_Rfl *pRfl = db()->m_pDatabase->m_pRfl;
    const TKUINT uiStart = pRfl->getCurrWriteOffset();
    *pRc = call();
    return pRfl->getCurrWriteOffset() - uiStart;
  }
  BgDb m_b;
};

TEST_F(BgIndexOps, StatusListingAndRefusals) {
  ASSERT_EQ(TK_OK, m_b.define(itemIndex("on1")));
  ASSERT_EQ(TK_OK, m_b.define(itemIndex("on2")));
  const TKUINT uiOn1 = m_b.indexNumber("on1");
  const TKUINT uiOn2 = m_b.indexNumber("on2");

  // Listing: the user indexes ascending, then the end.
  std::vector<TKUINT> listed;
  TKUINT uiNum = 0;
  RCODE rc;
  while ((rc = db()->indexGetNext(&uiNum)) == TK_OK) {
    listed.push_back(uiNum);
  }
  EXPECT_EQ(TK_ERR_EOF, rc);
  EXPECT_EQ((std::vector<TKUINT>{uiOn1, uiOn2}), listed);

  // Without a thread: online, start time and counters 0.
  AMBX_INDEX_STATUS s;
  memset(&s, 0xFF, sizeof(s));
  ASSERT_EQ(TK_OK, db()->indexStatus(uiOn1, &s));
  EXPECT_EQ(uiOn1, s.ui64IndexNum);
  EXPECT_EQ(0u, s.ui32State);
  EXPECT_EQ(kAllOnes, s.ui64LastDocumentIndexed);
  EXPECT_EQ(0u, s.ui64StartTime);
  EXPECT_EQ(0u, s.ui64DocumentsIndexed);
  EXPECT_EQ(0u, s.ui64TransactionsCommitted);
  // The dictionary's own indexes are online and never change state.
  for (TKUINT uiOwn : {0xFFFEu, 0xFFFFu}) {
    ASSERT_EQ(TK_OK, db()->indexStatus(uiOwn, &s));
    EXPECT_EQ(0u, s.ui32State);
    EXPECT_EQ(TK_ERR_ILLEGAL_OP, db()->indexSuspend(uiOwn));
    EXPECT_EQ(TK_ERR_ILLEGAL_OP, db()->indexResume(uiOwn));
  }
  EXPECT_EQ(DB_ERR_BAD_INDEX, db()->indexStatus(999, &s));
  EXPECT_EQ(DB_ERR_BAD_INDEX, db()->indexSuspend(999));

  // In a read transaction: no suspend. In a transaction that must abort:
  // nothing.
  ASSERT_EQ(TK_OK, db()->transBegin(AMBX_READ_TRANS, 255, 0));
  EXPECT_EQ(DB_ERR_READ_TRANS_UPDATE, db()->indexSuspend(uiOn1));
  EXPECT_EQ(DB_ERR_READ_TRANS_UPDATE, db()->indexResume(uiOn1));
  ASSERT_EQ(TK_OK, db()->transAbort());
  ASSERT_EQ(TK_OK, db()->transBegin(AMBX_UPDATE_TRANS, 255, 0));
  db()->setMustAbortTrans(TK_ERR_FAILURE);
  EXPECT_EQ(DB_ERR_ABORT_TRANS, db()->indexSuspend(uiOn1));
  EXPECT_EQ(DB_ERR_ABORT_TRANS, db()->indexStatus(uiOn1, &s));
  EXPECT_EQ(DB_ERR_ABORT_TRANS, db()->indexGetNext(&uiNum));
  (void)db()->transAbort();
}

TEST_F(BgIndexOps, SuspendAndResume) {
  ASSERT_EQ(TK_OK, m_b.define(itemIndex("sr")));
  const TKUINT uiNum = m_b.indexNumber("sr");
  F_COLLECTION *pColl = nullptr;
  ASSERT_EQ(TK_OK, db()->transBegin(AMBX_READ_TRANS, 255, 0));
  ASSERT_EQ(TK_OK, db()->m_pDict->getCollection(AMBX_DATA_COLLECTION, &pColl));
  const TKUINT64 ui64LastDoc = pColl->ui64LastDocId;
  ASSERT_EQ(TK_OK, db()->transAbort());

  // Resuming an online index changes nothing.
  RCODE rc = TK_OK;
  EXPECT_EQ(0u, logBytes([&] { return db()->indexResume(uiNum); }, &rc));
  EXPECT_EQ(TK_OK, rc);

  // Suspending twice logs once; the suspended index keeps the last
  // document of its collection and queries refuse it.
  EXPECT_LT(0u, logBytes([&] { return db()->indexSuspend(uiNum); }, &rc));
  EXPECT_EQ(TK_OK, rc);
  EXPECT_EQ(0u, logBytes([&] { return db()->indexSuspend(uiNum); }, &rc));
  EXPECT_EQ(TK_OK, rc);
  AMBX_INDEX_STATUS s;
  ASSERT_EQ(TK_OK, db()->indexStatus(uiNum, &s));
  EXPECT_EQ(2u, s.ui32State);
  EXPECT_EQ(ui64LastDoc, s.ui64LastDocumentIndexed);
  EXPECT_EQ(0u, buildThread(uiNum));
  F_DataVector search;
  F_DataVector found;
  ASSERT_EQ(TK_OK, search.setUTF8(0, reinterpret_cast<const TKBYTE *>("value 1")));
  EXPECT_EQ(DB_ERR_INDEX_OFFLINE, db()->keyRetrieve(uiNum, &search, SEARCH_INCLUSIVE, &found));

  // Documents made while it is suspended are indexed by the build a
  // resume starts; the index then equals a fresh build.
  std::mt19937 rng(11);
  ASSERT_EQ(TK_OK, m_b.makeDocs(db(), 40, &rng));
  ASSERT_EQ(TK_OK, db()->indexResume(uiNum));
  EXPECT_EQ(0u, m_b.waitForBuild(uiNum));
  Entries built;
  ASSERT_EQ(TK_OK, indexEntries(db(), uiNum, &built));
  EXPECT_TRUE(m_b.freshBuild(itemIndex("sr")) == built);
}

TEST_F(BgIndexOps, StartAndStopListsAtCommit) {
  // Queued and dropped in one transaction: no thread.
  ASSERT_EQ(TK_OK, db()->transBegin(AMBX_UPDATE_TRANS, 255, 0));
  ASSERT_EQ(TK_OK, ixdef_test::writeIndexDef(db(), itemIndex("drop").withState("offline")));
  const TKUINT uiDrop = m_b.indexNumber("drop");
  ASSERT_EQ(TK_OK, db()->addToStopList(uiDrop));
  ASSERT_EQ(TK_OK, db()->transCommit());
  EXPECT_EQ(0u, buildThread(uiDrop));
  AMBX_INDEX_STATUS s;
  ASSERT_EQ(TK_OK, db()->indexStatus(uiDrop, &s));
  EXPECT_EQ(1u, s.ui32State);
  EXPECT_EQ(0u, s.ui64StartTime);

  // A build already runs: a second start fails, the commit that asks for
  // it does not.
  ASSERT_EQ(TK_OK, m_b.define(itemIndex("two").withState("offline")));
  const TKUINT uiTwo = m_b.indexNumber("two");
  const F_THREAD_ID uiFirst = buildThread(uiTwo);
  if (uiFirst) {
    ASSERT_EQ(TK_OK, db()->transBegin(AMBX_READ_TRANS, 255, 0));
    EXPECT_EQ(TK_ERR_FAILURE, db()->startIndexBuild(uiTwo));
    ASSERT_EQ(TK_OK, db()->transAbort());
    ASSERT_EQ(TK_OK, db()->transBegin(AMBX_UPDATE_TRANS, 255, 0));
    ASSERT_EQ(TK_OK, db()->addToStartList(uiTwo));
    EXPECT_EQ(TK_OK, db()->transCommit());
  }
  EXPECT_EQ(0u, m_b.waitForBuild(uiTwo));

  // Suspend and resume in one transaction: the running build stops at
  // commit (its thread is gone when the commit returns) and a new one
  // starts.
  ASSERT_EQ(TK_OK, m_b.define(itemIndex("re").withState("offline")));
  const TKUINT uiRe = m_b.indexNumber("re");
  IF_Thread *pOld = nullptr;
  (void)gv_AmbxSysData.pThreadMgr->findThread(&pOld, gv_AmbxSysData.uiIndexingThreadGroup, uiRe,
                                              true);
  ASSERT_EQ(TK_OK, db()->transBegin(AMBX_UPDATE_TRANS, 255, 0));
  ASSERT_EQ(TK_OK, db()->indexSuspend(uiRe));
  ASSERT_EQ(TK_OK, db()->indexResume(uiRe));
  ASSERT_EQ(TK_OK, db()->transCommit());
  if (pOld) {
    EXPECT_TRUE(pOld->getShutdownFlag());
    EXPECT_EQ(0u, pOld->getThreadAppId());
    pOld->Release();
  }
  EXPECT_EQ(0u, m_b.waitForBuild(uiRe));
  Entries built;
  ASSERT_EQ(TK_OK, indexEntries(db(), uiRe, &built));
  EXPECT_TRUE(m_b.freshBuild(itemIndex("re")) == built);
}

// ---------------------------------------------------------------------------
// Close, failures
// ---------------------------------------------------------------------------

TEST_F(BgIndexOps, CloseDuringABuildAndRestartAtOpen) {
  storage_test::RecLogger *pLogger = new storage_test::RecLogger;
  m_b.ixdb().sys()->setLogger(pLogger);
  ASSERT_EQ(TK_OK, m_b.define(itemIndex("cl").withState("offline")));
  const TKUINT uiNum = m_b.indexNumber("cl");
  m_b.ixdb().close();
  m_b.ixdb().sys()->setLogger(nullptr);
  EXPECT_EQ(std::string::npos, pLogger->m_text.find("Background indexing thread"))
      << pLogger->m_text;
  pLogger->Release();
  IF_Thread *pThread = nullptr;
  EXPECT_NE(TK_OK, gv_AmbxSysData.pThreadMgr->findThread(
                       &pThread, gv_AmbxSysData.uiIndexingThreadGroup, uiNum, true));
  if (pThread) {
    pThread->Release();
  }
  ASSERT_EQ(TK_OK, m_b.ixdb().reopen());
  EXPECT_EQ(0u, m_b.waitForBuild(uiNum));
  Entries built;
  ASSERT_EQ(TK_OK, indexEntries(db(), uiNum, &built));
  EXPECT_TRUE(m_b.freshBuild(itemIndex("cl")) == built);
}

std::atomic<int> g_hookFailures{0};
std::atomic<RCODE> g_hookStatus{TK_OK};

RCODE failingBatch(TKUINT) {
  if (g_hookFailures.load() > 0) {
    g_hookFailures--;
    return g_hookStatus.load();
  }
  return TK_OK;
}

TEST_F(BgIndexOps, FailedBatches) {
  struct Row {
    const char *pszWhat;
    RCODE rc;
    bool bRetried;
  };
  const Row rows[] = {
      {"memory: logged and retried", TK_ERR_MEM, true},
      {"damage: unrecoverable", TK_ERR_DATA_ERROR, false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.pszWhat);
    const std::string name = std::string("f") + std::to_string(row.rc);
    storage_test::RecLogger *pLogger = new storage_test::RecLogger;
    m_b.ixdb().sys()->setLogger(pLogger);
    g_hookStatus = row.rc;
    g_hookFailures = 1;
    gv_pfnBgIndexBatchHook = failingBatch;
    ASSERT_EQ(TK_OK, m_b.define(itemIndex(name.c_str()).withState("offline")));
    const TKUINT uiNum = m_b.indexNumber(name.c_str());
    const TKUINT32 ui32State = m_b.waitForBuild(uiNum);
    gv_pfnBgIndexBatchHook = nullptr;
    m_b.ixdb().sys()->setLogger(nullptr);
    const std::string line = "Background indexing thread ";
    const size_t uiAt = pLogger->m_text.find(line);
    EXPECT_NE(std::string::npos, uiAt) << pLogger->m_text;
    EXPECT_NE(std::string::npos, pLogger->m_text.find("(index " + std::to_string(uiNum) + ")"))
        << pLogger->m_text;
    EXPECT_NE(std::string::npos, pLogger->m_text.find("bgindex.cpp")) << pLogger->m_text;
    const bool bUnrecoverable =
        pLogger->m_text.find("-- unrecoverable error.") != std::string::npos;
    EXPECT_EQ(!row.bRetried, bUnrecoverable) << pLogger->m_text;
    pLogger->Release();
    if (row.bRetried) {
      EXPECT_EQ(0u, ui32State);
      Entries built;
      ASSERT_EQ(TK_OK, indexEntries(db(), uiNum, &built));
      EXPECT_TRUE(m_b.freshBuild(itemIndex(name.c_str())) == built);
    } else {
      // Offline until the next open builds it.
      EXPECT_EQ(1u, ui32State);
      ASSERT_EQ(TK_OK, m_b.ixdb().reopen());
      EXPECT_EQ(0u, m_b.waitForBuild(uiNum));
    }
  }
}

// ---------------------------------------------------------------------------
// Batches of a build thread
// ---------------------------------------------------------------------------

RCODE idleUntilStopped(IF_Thread *pThread) {
  while (!pThread->getShutdownFlag()) {
    pThread->sleep(10);
  }
  return TK_OK;
}

// Sees every document and moves the test clock on by a fixed step.
class ClockClient : public IF_IxClient {
public:
  ClockClient(TKINT64 i64Now, TKUINT uiStepMs) : m_i64Now(i64Now), m_uiStepMs(uiStepMs) {}
  RCODE doIndexing(IF_Db *pDb, TKUINT, TKUINT, IF_DOMNode *pDoc) override {
    TKUINT64 ui64Id = 0;
    (void)pDoc->getNodeId(pDb, &ui64Id);
    docs.push_back(ui64Id);
    m_i64Now += static_cast<TKINT64>(m_uiStepMs) * 1000;
    f_timeSetNow(m_i64Now);
    return TK_OK;
  }
  std::vector<TKUINT64> docs;

private:
  TKINT64 m_i64Now;
  TKUINT m_uiStepMs;
};

TEST(BgIndexBatch, WaitersAndTheStopFlagEndABatch) {
  enum class Waiter { None, WriteLock, DbLock };
  struct Row {
    const char *pszWhat;
    Waiter eWaiter;
    TKINT iPriority;
    TKUINT uiStepMs;
    bool bStopFlag;
    size_t uiDocs; // documents the batch indexes
  };
  // The checkpoint interval is 3 s.
  const Row rows[] = {
      {"a build's write-lock waiter: 500 ms and 50 documents", Waiter::WriteLock, -100, 20, false,
       50},
      {"a write-lock waiter above a build: 500 ms", Waiter::WriteLock, 0, 100, false, 5},
      {"a database-lock waiter: the checkpoint interval", Waiter::DbLock, 0, 100, false, 31},
      {"nobody waits: the whole collection", Waiter::None, 0, 100, false, 120},
      // Last: the flag stays set.
      {"the stop flag: at once", Waiter::None, 0, 1, true, 1},
  };
  BgDb b;
  ASSERT_EQ(TK_OK, b.create());
  std::mt19937 rng(3);
  ASSERT_EQ(TK_OK, b.makeDocs(b.db(), 120, &rng));
  TKUINT64 ui64DefDoc = 0;
  ASSERT_EQ(TK_OK, b.db()->transBegin(AMBX_UPDATE_TRANS, 255, 0));
  ASSERT_EQ(TK_OK,
            ixdef_test::writeIndexDef(b.db(), itemIndex("bt").withState("suspended"), &ui64DefDoc));
  ASSERT_EQ(TK_OK, b.db()->transCommit());
  const TKUINT uiNum = b.indexNumber("bt");
  const TKUINT uiSavedInterval = gv_AmbxSysData.uiMaxCPInterval.load();
  b.ixdb().sys()->setCheckpointInterval(3);
  IF_Thread *pThread = nullptr;
  ASSERT_EQ(TK_OK, gv_AmbxSysData.pThreadMgr->createThread(
                       &pThread, idleUntilStopped, "batch test",
                       gv_AmbxSysData.pThreadMgr->allocGroupId(), 0, nullptr, nullptr, 0));
  F_Database *pDatabase = b.db()->m_pDatabase;
  const TKINT64 i64Base = 1900000000ll * 1000000;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.pszWhat);
    f_timeSetNow(i64Base);
    ASSERT_EQ(TK_OK, b.db()->beginBackgroundTrans(nullptr));
    std::thread waiter;
    if (row.eWaiter != Waiter::None) {
      IF_LockObject *pLock = row.eWaiter == Waiter::WriteLock ? pDatabase->m_pWriteLockObj
                                                              : pDatabase->m_pDatabaseLockObj;
      const TKUINT uiBefore = pLock->getWaiterCount();
      waiter = std::thread([pLock, &row]() {
        F_SEM hSem = F_SEM_NULL;
        ASSERT_EQ(TK_OK, f_semCreate(&hSem));
        if (pLock->lock(hSem, true, AMB_LOCK_WAIT_FOREVER, row.iPriority, nullptr) == TK_OK) {
          pLock->unlock(nullptr);
        }
        f_semDestroy(&hSem);
      });
      while (pLock->getWaiterCount() == uiBefore) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    if (row.bStopFlag) {
      pThread->setShutdownFlag();
    }
    ClockClient *pClient = new ClockClient(i64Base, row.uiStepMs);
    AMBX_INDEX_STATUS status;
    memset(&status, 0, sizeof(status));
    bool bHitEnd = false;
    EXPECT_EQ(TK_OK, b.db()->indexSetOfDocuments(uiNum, 1, kAllOnes, nullptr, pClient, &status,
                                                 &bHitEnd, pThread));
    EXPECT_EQ(row.uiDocs, pClient->docs.size());
    EXPECT_EQ(row.uiDocs, status.ui64DocumentsIndexed);
    EXPECT_EQ(row.uiDocs == 120, bHitEnd);
    if (!bHitEnd && !pClient->docs.empty()) {
      // Offline at the last document; the next batch begins after it.
      const TKUINT64 ui64Last = pClient->docs.back();
      EXPECT_EQ(ui64Last, status.ui64LastDocumentIndexed);
      EXPECT_EQ(std::to_string(ui64Last), ixdef_test::defAttr(b.db(), ui64DefDoc, 0xFFFFFE0F));
      EXPECT_EQ("offline", ixdef_test::defAttr(b.db(), ui64DefDoc, ATTR_STATE_TAG));
      ClockClient *pRest = new ClockClient(i64Base, 0);
      EXPECT_EQ(TK_OK, b.db()->indexSetOfDocuments(uiNum, ui64Last + 1, kAllOnes, nullptr, pRest,
                                                   nullptr, &bHitEnd, nullptr));
      EXPECT_TRUE(bHitEnd);
      ASSERT_FALSE(pRest->docs.empty());
      EXPECT_GT(pRest->docs.front(), ui64Last);
      EXPECT_EQ(120u, pClient->docs.size() + pRest->docs.size());
      pRest->Release();
    }
    pClient->Release();
    (void)b.db()->transAbort();
    if (waiter.joinable()) {
      waiter.join();
    }
  }
  f_timeClearNow();
  gv_AmbxSysData.uiMaxCPInterval = uiSavedInterval;
  pThread->stopThread();
  pThread->Release();
}

} // namespace
