// Background index builds: an offline index is built by a thread that
// starts after the defining commit and ends with the index online and
// equal to the same index built in its defining transaction, while another
// thread keeps changing documents; the status, listing, suspend and resume
// operations, their refusals and the starts and stops they cause; suspends
// and resumes racing a running build; a close during a build; failures of
// a batch; the batch rules.
//
// Long runs of the lifecycle test: --bgindex-docs=N and
// --bgindex-seed=S|random (or BGINDEX_DOCS / BGINDEX_SEED); of the race of
// suspends and resumes with a build: --bgindex-race-rounds=N and
// --bgindex-race-seed=S|random (or BGINDEX_RACE_ROUNDS / BGINDEX_RACE_SEED).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ambrox/db/db.h"
#include "ambrox/query/bgindex.h"
#include "ambrox/query/datavector.h"
#include "ambrox/storage/rfl.h"
#include "ambrox/storage/storagesystem.h"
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

// The log's write position belongs to the holder of the database's write
// lock: a build thread's transaction moves it (and puts it back when the
// held build aborts). Read it inside the handle's own update transaction,
// which holds that lock, or else holding the lock for the read, so that no
// other transaction is half done.
TKUINT writeOffset(F_Db *pDb) {
  F_Rfl *pRfl = pDb->m_pDatabase->m_pRfl;
  if (pDb->m_uiFlags & DBF_HAS_WRITE_LOCK) {
    return pRfl->getCurrWriteOffset();
  }
  IF_LockObject *pLock = pDb->m_pDatabase->m_pWriteLockObj;
  F_SEM hSem = F_SEM_NULL;
  EXPECT_EQ(TK_OK, f_semCreate(&hSem));
  EXPECT_EQ(TK_OK, pLock->lock(hSem, true, AMB_LOCK_WAIT_FOREVER, 0, nullptr));
  const TKUINT uiOffset = pRfl->getCurrWriteOffset();
  pLock->unlock(nullptr);
  f_semDestroy(&hSem);
  return uiOffset;
}

// Log bytes a call writes (through the end of its own transaction).
TKUINT logBytes(F_Db *pDb, const std::function<RCODE()> &call, RCODE *pRc) {
  const TKUINT uiStart = writeOffset(pDb);
  *pRc = call();
  return writeOffset(pDb) - uiStart;
}

F_THREAD_ID buildThreadOf(F_Db *pDb, TKUINT uiNum) {
  F_THREAD_ID uiId = 0;
  f_mutexLock(gv_AmbxSysData.hShareMutex);
  const bool bFound = ambBackgroundIndexGet(pDb->m_pDatabase, uiNum, true, &uiId);
  f_mutexUnlock(gv_AmbxSysData.hShareMutex);
  return bFound ? uiId : 0;
}

class BgIndexOps : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(TK_OK, m_b.create());
    std::mt19937 rng(7);
    ASSERT_EQ(TK_OK, m_b.makeDocs(db(), 3000, &rng));
  }
  F_Db *db() { return m_b.db(); }
  F_THREAD_ID buildThread(TKUINT uiNum) { return buildThreadOf(db(), uiNum); }
  BgDb m_b;
};

// Calls refused before anything changes: a database that must be closed,
// a read transaction for a change, a transaction that must abort, the
// dictionary's own indexes and an index that does not exist.
TEST(BgIndexRefusals, RefusedCallsChangeNothing) {
  enum class Frame { Own, Read, Update, MustAbort, MustClose };
  enum class Call { Status, GetNext, Suspend, Resume };
  enum class Ix { Online, Suspended, DictNumber, DictName, Unknown };
  struct Row {
    const char *pszWhat;
    Frame eFrame;
    Call eCall;
    Ix eIx;
    RCODE rc;
  };
  const Row rows[] = {
      {"suspend in a read transaction", Frame::Read, Call::Suspend, Ix::Online,
       DB_ERR_READ_TRANS_UPDATE},
      {"resume in a read transaction", Frame::Read, Call::Resume, Ix::Suspended,
       DB_ERR_READ_TRANS_UPDATE},
      {"status in a transaction that must abort", Frame::MustAbort, Call::Status, Ix::Online,
       DB_ERR_ABORT_TRANS},
      {"listing in a transaction that must abort", Frame::MustAbort, Call::GetNext, Ix::Online,
       DB_ERR_ABORT_TRANS},
      {"suspend in a transaction that must abort", Frame::MustAbort, Call::Suspend, Ix::Online,
       DB_ERR_ABORT_TRANS},
      {"resume in a transaction that must abort", Frame::MustAbort, Call::Resume, Ix::Suspended,
       DB_ERR_ABORT_TRANS},
      {"suspend of the number index", Frame::Own, Call::Suspend, Ix::DictNumber, TK_ERR_ILLEGAL_OP},
      {"resume of the number index", Frame::Own, Call::Resume, Ix::DictNumber, TK_ERR_ILLEGAL_OP},
      {"suspend of the name index", Frame::Own, Call::Suspend, Ix::DictName, TK_ERR_ILLEGAL_OP},
      {"resume of the name index", Frame::Own, Call::Resume, Ix::DictName, TK_ERR_ILLEGAL_OP},
      // The caller's transaction stays good: nothing was changed.
      {"suspend of the number index in the caller's transaction", Frame::Update, Call::Suspend,
       Ix::DictNumber, TK_ERR_ILLEGAL_OP},
      {"resume of the name index in the caller's transaction", Frame::Update, Call::Resume,
       Ix::DictName, TK_ERR_ILLEGAL_OP},
      {"suspend of an unknown index in the caller's transaction", Frame::Update, Call::Suspend,
       Ix::Unknown, DB_ERR_BAD_INDEX},
      // Not refusals: the dictionary's own indexes are reported online.
      {"status of the number index", Frame::Own, Call::Status, Ix::DictNumber, TK_OK},
      {"status of the name index", Frame::Own, Call::Status, Ix::DictName, TK_OK},
      {"status of an unknown index", Frame::Own, Call::Status, Ix::Unknown, DB_ERR_BAD_INDEX},
      {"suspend of an unknown index", Frame::Own, Call::Suspend, Ix::Unknown, DB_ERR_BAD_INDEX},
      {"resume of an unknown index", Frame::Own, Call::Resume, Ix::Unknown, DB_ERR_BAD_INDEX},
      // Last: the database stays unusable.
      {"status of a database that must be closed", Frame::MustClose, Call::Status, Ix::Online,
       DB_ERR_MUST_CLOSE_DB},
      {"listing of a database that must be closed", Frame::MustClose, Call::GetNext, Ix::Online,
       DB_ERR_MUST_CLOSE_DB},
      {"suspend of a database that must be closed", Frame::MustClose, Call::Suspend, Ix::Online,
       DB_ERR_MUST_CLOSE_DB},
      {"resume of a database that must be closed", Frame::MustClose, Call::Resume, Ix::Suspended,
       DB_ERR_MUST_CLOSE_DB},
  };
  BgDb b;
  ASSERT_EQ(TK_OK, b.create());
  std::mt19937 rng(13);
  ASSERT_EQ(TK_OK, b.makeDocs(b.db(), 20, &rng));
  ASSERT_EQ(TK_OK, b.define(itemIndex("on")));
  ASSERT_EQ(TK_OK, b.define(itemIndex("sus").withState("suspended")));
  const TKUINT uiOnline = b.indexNumber("on");
  const TKUINT uiSuspended = b.indexNumber("sus");
  F_Db *pDb = b.db();
  auto stateOf = [&](TKUINT uiNum) {
    AMBX_INDEX_STATUS s;
    memset(&s, 0xFF, sizeof(s));
    EXPECT_EQ(TK_OK, pDb->indexStatus(uiNum, &s));
    return s.ui32State;
  };
  storage_test::RecLogger *pLogger = new storage_test::RecLogger;
  b.ixdb().sys()->setLogger(pLogger);
  for (const Row &row : rows) {
    SCOPED_TRACE(row.pszWhat);
    TKUINT uiNum = 0;
    switch (row.eIx) {
    case Ix::Online:
      uiNum = uiOnline;
      break;
    case Ix::Suspended:
      uiNum = uiSuspended;
      break;
    case Ix::DictNumber:
      uiNum = AMBX_DICT_NUMBER_INDEX;
      break;
    case Ix::DictName:
      uiNum = AMBX_DICT_NAME_INDEX;
      break;
    case Ix::Unknown:
      uiNum = 999;
      break;
    }
    switch (row.eFrame) {
    case Frame::Own:
      break;
    case Frame::Read:
      ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_READ_TRANS, 255, 0));
      break;
    case Frame::Update:
      ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0));
      break;
    case Frame::MustAbort:
      ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0));
      pDb->setMustAbortTrans(TK_ERR_FAILURE);
      break;
    case Frame::MustClose:
      pDb->m_pDatabase->setMustCloseFlags(TK_ERR_WRITE_FAILED, false);
      break;
    }
    pLogger->clear();
    AMBX_INDEX_STATUS s;
    memset(&s, 0xFF, sizeof(s));
    TKUINT uiNext = 0;
    RCODE rc = TK_OK;
    const TKUINT uiLogged = logBytes(
        pDb,
        [&]() {
          switch (row.eCall) {
          case Call::Status:
            return pDb->indexStatus(uiNum, &s);
          case Call::GetNext:
            return pDb->indexGetNext(&uiNext);
          case Call::Suspend:
            return pDb->indexSuspend(uiNum);
          case Call::Resume:
            return pDb->indexResume(uiNum);
          }
          return TK_ERR_FAILURE;
        },
        &rc);
    EXPECT_EQ(row.rc, rc);
    EXPECT_EQ(0u, uiLogged);
    if (row.eCall == Call::Status && rc == TK_OK) {
      EXPECT_EQ(uiNum, s.ui64IndexNum);
      EXPECT_EQ(0u, s.ui32State);
      EXPECT_EQ(kAllOnes, s.ui64LastDocumentIndexed);
    }
    if (row.eFrame == Frame::MustClose) {
      // The reason is logged with the refusing call's place.
      EXPECT_NE(std::string::npos, pLogger->text().find("must be closed because of a 0x"))
          << pLogger->text();
      EXPECT_NE(std::string::npos, pLogger->text().find("bgindex.cpp")) << pLogger->text();
      continue;
    }
    switch (row.eFrame) {
    case Frame::Read:
    case Frame::MustAbort:
      EXPECT_EQ(TK_OK, pDb->transAbort());
      break;
    case Frame::Update:
      EXPECT_EQ(TK_OK, pDb->getAbortRC());
      EXPECT_EQ(TK_OK, pDb->transCommit());
      break;
    default:
      break;
    }
    EXPECT_EQ(AMBX_NO_TRANS, pDb->getTransType());
    EXPECT_EQ(0u, stateOf(uiOnline));
    EXPECT_EQ(2u, stateOf(uiSuspended));
    EXPECT_EQ(0u, buildThreadOf(pDb, uiSuspended));
  }
  b.ixdb().sys()->setLogger(nullptr);
  pLogger->Release();
}

// Builds of the indexes in the set fail every batch with TK_ERR_MEM, so
// their threads stay (retrying every 500 ms) until released: a running
// build that cannot finish while a case looks at it.
std::mutex g_heldMutex;
std::set<TKUINT> g_heldBuilds;

RCODE holdBuilds(TKUINT uiIndexNum) {
  std::lock_guard<std::mutex> lock(g_heldMutex);
  return g_heldBuilds.count(uiIndexNum) ? TK_ERR_MEM : TK_OK;
}

void holdBuild(TKUINT uiIndexNum, bool bHold) {
  std::lock_guard<std::mutex> lock(g_heldMutex);
  if (bHold) {
    g_heldBuilds.insert(uiIndexNum);
  } else {
    g_heldBuilds.erase(uiIndexNum);
  }
}

// Starting, stopping, suspending and resuming builds. Each case has an
// index of its own: online, offline with a running (held) build, or
// defined by one of its steps. The steps run on one handle; a step outside
// an explicit transaction runs in the call's own.
TEST(BgIndexEdges, StartsAndStopsOfBuilds) {
  enum class Start { Online, Building, Undefined };
  enum class Op {
    Begin,
    Commit,
    Abort,
    Define, // the case's index, offline, in the running transaction
    Suspend,
    Resume,
    QueueStart, // addToStartList
    QueueStop,  // addToStopList
    StartBuild, // startIndexBuild
    Status,     // indexStatus of the case's index
    List,       // indexGetNext from 0 until it fails: every defined index
  };
  enum class Logged { Unchecked, Nothing, Something };
  enum class After { NoThread, SameThread, NewThread };
  struct Step {
    Op eOp;
    RCODE rc = TK_OK;
    Logged eLogged = Logged::Unchecked;
  };
  struct Row {
    const char *pszWhat;
    Start eStart;
    std::vector<Step> steps;
    After eAfter;
    TKUINT32 ui32State; // after the steps
  };
  const Row rows[] = {
      {"suspending twice logs once",
       Start::Online,
       {{Op::Suspend, TK_OK, Logged::Something}, {Op::Suspend, TK_OK, Logged::Nothing}},
       After::NoThread,
       2},
      {"resuming an online index changes nothing",
       Start::Online,
       {{Op::Resume, TK_OK, Logged::Nothing}},
       After::NoThread,
       0},
      {"status without a build thread: start time and counters 0",
       Start::Online,
       {{Op::Status}},
       After::NoThread,
       0},
      {"a suspend stops the running build before its commit returns",
       Start::Building,
       {{Op::Suspend, TK_OK, Logged::Something}},
       After::NoThread,
       2},
      {"suspend and resume in one transaction restart the build",
       Start::Building,
       {{Op::Begin}, {Op::Suspend}, {Op::Resume}, {Op::Commit}},
       After::NewThread,
       1},
      {"an online index suspended and resumed in one transaction is built again",
       Start::Online,
       {{Op::Begin}, {Op::Suspend}, {Op::Resume}, {Op::Commit}},
       After::NewThread,
       1},
      {"a suspend whose transaction aborts leaves the build running",
       Start::Building,
       {{Op::Begin}, {Op::Suspend}, {Op::Abort}},
       After::SameThread,
       1},
      {"queued and dropped in one transaction: no build thread",
       Start::Undefined,
       {{Op::Begin}, {Op::Define}, {Op::QueueStop}, {Op::Commit}},
       After::NoThread,
       1},
      {"queued and dropped and queued again: a build thread",
       Start::Undefined,
       {{Op::Begin}, {Op::Define}, {Op::QueueStop}, {Op::QueueStart}, {Op::Commit}},
       After::NewThread,
       1},
      {"a second start fails; the commit that asks for it succeeds",
       Start::Building,
       {{Op::StartBuild, TK_ERR_FAILURE}, {Op::Begin}, {Op::QueueStart}, {Op::Commit}},
       After::SameThread,
       1},
      {"listing from 0: the user indexes ascending, then the end",
       Start::Online,
       {{Op::List, TK_ERR_EOF}},
       After::NoThread,
       0},
  };
  BgDb b;
  ASSERT_EQ(TK_OK, b.create());
  std::mt19937 rng(19);
  ASSERT_EQ(TK_OK, b.makeDocs(b.db(), 200, &rng));
  F_Db *pDb = b.db();
  gv_pfnBgIndexBatchHook = holdBuilds;
  std::vector<TKUINT> defined;
  int iRow = 0;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.pszWhat);
    const std::string name = "e" + std::to_string(iRow++);
    TKUINT uiNum = 0;
    auto defineOffline = [&]() {
      RCODE rc = ixdef_test::writeIndexDef(pDb, itemIndex(name.c_str()).withState("offline"));
      uiNum = b.indexNumber(name.c_str());
      holdBuild(uiNum, true);
      defined.push_back(uiNum);
      return rc;
    };
    IF_Thread *pOld = nullptr;
    switch (row.eStart) {
    case Start::Online:
      ASSERT_EQ(TK_OK, b.define(itemIndex(name.c_str())));
      uiNum = b.indexNumber(name.c_str());
      holdBuild(uiNum, true);
      defined.push_back(uiNum);
      break;
    case Start::Building:
      ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0));
      ASSERT_EQ(TK_OK, defineOffline());
      ASSERT_EQ(TK_OK, pDb->transCommit());
      ASSERT_EQ(TK_OK, gv_AmbxSysData.pThreadMgr->findThread(
                           &pOld, gv_AmbxSysData.uiIndexingThreadGroup, uiNum, true));
      break;
    case Start::Undefined:
      break;
    }
    for (const Step &step : row.steps) {
      RCODE rc = TK_OK;
      AMBX_INDEX_STATUS s;
      const TKUINT uiLogged = logBytes(
          pDb,
          [&]() {
            switch (step.eOp) {
            case Op::Begin:
              return pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0);
            case Op::Commit:
              return pDb->transCommit();
            case Op::Abort:
              return pDb->transAbort();
            case Op::Define:
              return defineOffline();
            case Op::Suspend:
              return pDb->indexSuspend(uiNum);
            case Op::Resume:
              return pDb->indexResume(uiNum);
            case Op::QueueStart:
              return pDb->addToStartList(uiNum);
            case Op::QueueStop:
              return pDb->addToStopList(uiNum);
            case Op::StartBuild:
              return pDb->startIndexBuild(uiNum);
            case Op::Status:
              return pDb->indexStatus(uiNum, &s);
            case Op::List: {
              std::vector<TKUINT> listed;
              TKUINT uiNext = 0;
              RCODE rcList;
              while ((rcList = pDb->indexGetNext(&uiNext)) == TK_OK) {
                listed.push_back(uiNext);
              }
              std::vector<TKUINT> expected = defined;
              std::sort(expected.begin(), expected.end());
              EXPECT_EQ(expected, listed);
              return rcList;
            }
            }
            return TK_ERR_FAILURE;
          },
          &rc);
      EXPECT_EQ(step.rc, rc) << "step " << static_cast<int>(step.eOp);
      if (step.eLogged != Logged::Unchecked) {
        EXPECT_EQ(step.eLogged == Logged::Something, uiLogged != 0)
            << "step " << static_cast<int>(step.eOp);
      }
    }
    ASSERT_EQ(AMBX_NO_TRANS, pDb->getTransType());

    // The build thread once the steps are done.
    const F_THREAD_ID uiNow = buildThreadOf(pDb, uiNum);
    switch (row.eAfter) {
    case After::NoThread:
      EXPECT_EQ(0u, uiNow);
      break;
    case After::SameThread:
      ASSERT_NE(nullptr, pOld);
      EXPECT_EQ(pOld->getThreadId(), uiNow);
      EXPECT_FALSE(pOld->getShutdownFlag());
      break;
    case After::NewThread:
      EXPECT_NE(0u, uiNow);
      if (pOld) {
        // The old thread was gone before the new one started (thread ids
        // may be reused).
        EXPECT_TRUE(pOld->getShutdownFlag());
        EXPECT_EQ(0u, pOld->getThreadAppId());
      }
      break;
    }
    if (pOld) {
      pOld->Release();
    }
    AMBX_INDEX_STATUS s;
    memset(&s, 0xFF, sizeof(s));
    ASSERT_EQ(TK_OK, pDb->indexStatus(uiNum, &s));
    EXPECT_EQ(uiNum, s.ui64IndexNum);
    EXPECT_EQ(row.ui32State, s.ui32State);
    EXPECT_EQ(0u, s.ui64Reserved);
    if (!uiNow) {
      EXPECT_EQ(0u, s.ui64StartTime);
      EXPECT_EQ(0u, s.ui64DocumentsIndexed);
      EXPECT_EQ(0u, s.ui64TransactionsCommitted);
    } else {
      EXPECT_NE(0u, s.ui64StartTime);
    }

    // A build left running completes once released and equals a fresh one.
    holdBuild(uiNum, false);
    if (uiNow) {
      EXPECT_EQ(0u, b.waitForBuild(uiNum));
      Entries built;
      ASSERT_EQ(TK_OK, indexEntries(pDb, uiNum, &built));
      EXPECT_TRUE(b.freshBuild(itemIndex(name.c_str())) == built);
    }
  }
  for (TKUINT uiNum : defined) {
    (void)b.waitForBuild(uiNum);
  }
  gv_pfnBgIndexBatchHook = nullptr;
}

// The suspended index keeps its collection's last document, queries refuse
// it, and documents made meanwhile are built once it is resumed.
TEST_F(BgIndexOps, SuspendAndResume) {
  ASSERT_EQ(TK_OK, m_b.define(itemIndex("sr")));
  const TKUINT uiNum = m_b.indexNumber("sr");
  F_COLLECTION *pColl = nullptr;
  ASSERT_EQ(TK_OK, db()->transBegin(AMBX_READ_TRANS, 255, 0));
  ASSERT_EQ(TK_OK, db()->m_pDict->getCollection(AMBX_DATA_COLLECTION, &pColl));
  const TKUINT64 ui64LastDoc = pColl->ui64LastDocId;
  ASSERT_EQ(TK_OK, db()->transAbort());

  ASSERT_EQ(TK_OK, db()->indexSuspend(uiNum));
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
// ---------------------------------------------------------------------------
// Suspend and resume racing a running build
// ---------------------------------------------------------------------------

// One handle suspends and resumes the index over and over (every third
// round both in one transaction) while its build runs; a second keeps
// adding and changing documents and a third polls the status. With
// checkpoint interval 0 every waiting updater ends the build's batch, so
// the suspends meet the build between batches, in a lock wait and in a
// batch. Each suspend's commit returns with the build gone; after the last
// resume the build completes and equals a fresh one.
// --bgindex-race-rounds=N (default 9), --bgindex-race-seed=S|random.
TEST(BgIndexRace, SuspendAndResumeRaceARunningBuild) {
  const std::string roundsFlag = bgFlag("bgindex-race-rounds", "BGINDEX_RACE_ROUNDS");
  const std::string seedFlag = bgFlag("bgindex-race-seed", "BGINDEX_RACE_SEED");
  const int iRounds = roundsFlag.empty() ? 9 : atoi(roundsFlag.c_str());
  const unsigned uiSeed = seedFlag == "random" ? std::random_device()()
                          : seedFlag.empty()
                              ? 6302u
                              : static_cast<unsigned>(strtoul(seedFlag.c_str(), nullptr, 0));
  SCOPED_TRACE("--bgindex-race-seed=" + std::to_string(uiSeed));
  BgDb b;
  ASSERT_EQ(TK_OK, b.create());
  std::mt19937 rng(uiSeed);
  ASSERT_EQ(TK_OK, b.makeDocs(b.db(), 1000, &rng));
  const TKUINT uiSavedInterval = gv_AmbxSysData.uiMaxCPInterval.load();
  b.ixdb().sys()->setCheckpointInterval(0);
  storage_test::RecLogger *pLogger = new storage_test::RecLogger;
  b.ixdb().sys()->setLogger(pLogger);
  ASSERT_EQ(TK_OK, b.define(itemIndex("race").withState("offline")));
  const TKUINT uiNum = b.indexNumber("race");
  ASSERT_NE(0u, uiNum);
  auto openHandle = [&]() {
    IF_Db *pIfDb = nullptr;
    EXPECT_EQ(TK_OK, b.ixdb().sys()->dbOpen(b.ixdb().path().c_str(), nullptr, nullptr, nullptr,
                                            true, &pIfDb));
    return static_cast<F_Db *>(pIfDb);
  };
  F_Db *pToggler = openHandle();
  F_Db *pWriter = openHandle();
  F_Db *pPoller = openHandle();
  ASSERT_TRUE(pToggler && pWriter && pPoller);
  std::atomic<bool> bDone{false};
  std::thread writer([&]() {
    std::mt19937 wrng(uiSeed + 1);
    while (!bDone.load()) {
      EXPECT_EQ(TK_OK, b.changeDoc(pWriter, 1 + wrng() % 2000, &wrng));
      EXPECT_EQ(TK_OK, b.makeDocs(pWriter, 2, &wrng));
    }
  });
  std::thread poller([&]() {
    while (!bDone.load()) {
      AMBX_INDEX_STATUS s;
      memset(&s, 0xFF, sizeof(s));
      EXPECT_EQ(TK_OK, pPoller->indexStatus(uiNum, &s));
      EXPECT_EQ(uiNum, s.ui64IndexNum);
      EXPECT_LE(s.ui32State, 2u);
      EXPECT_EQ(0u, s.ui64Reserved);
      if (s.ui32State == 0) {
        EXPECT_EQ(kAllOnes, s.ui64LastDocumentIndexed);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::mt19937 trng(uiSeed + 2);
  for (int i = 0; i < iRounds; i++) {
    SCOPED_TRACE("round " + std::to_string(i));
    std::this_thread::sleep_for(std::chrono::milliseconds(trng() % 20));
    if (i % 3 == 2) {
      if (pToggler->transBegin(AMBX_UPDATE_TRANS, 255, 0) != TK_OK) {
        ADD_FAILURE() << "no transaction";
        break;
      }
      EXPECT_EQ(TK_OK, pToggler->indexSuspend(uiNum));
      EXPECT_EQ(TK_OK, pToggler->indexResume(uiNum));
      EXPECT_EQ(TK_OK, pToggler->transCommit());
      continue;
    }
    EXPECT_EQ(TK_OK, pToggler->indexSuspend(uiNum));
    EXPECT_EQ(0u, buildThreadOf(pToggler, uiNum));
    AMBX_INDEX_STATUS s;
    memset(&s, 0, sizeof(s));
    EXPECT_EQ(TK_OK, pToggler->indexStatus(uiNum, &s));
    EXPECT_EQ(2u, s.ui32State);
    std::this_thread::sleep_for(std::chrono::milliseconds(trng() % 20));
    EXPECT_EQ(TK_OK, pToggler->indexResume(uiNum));
  }
  bDone = true;
  writer.join();
  poller.join();
  pToggler->Release();
  pWriter->Release();
  pPoller->Release();
  gv_AmbxSysData.uiMaxCPInterval = uiSavedInterval;
  EXPECT_EQ(0u, b.waitForBuild(uiNum));
  // A stop that meets the build anywhere is no failure of the build.
  b.ixdb().sys()->setLogger(nullptr);
  EXPECT_EQ(std::string::npos, pLogger->text().find("Background indexing thread"))
      << pLogger->text();
  pLogger->Release();
  Entries built;
  ASSERT_EQ(TK_OK, indexEntries(b.db(), uiNum, &built));
  EXPECT_TRUE(b.freshBuild(itemIndex("race")) == built);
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
  EXPECT_EQ(std::string::npos, pLogger->text().find("Background indexing thread"))
      << pLogger->text();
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

// The database of the failing builds, and the documents indexed and the
// last document of the build's status at each call of the hook (on the
// build thread).
std::atomic<F_Database *> g_pHookDatabase{nullptr};
std::mutex g_hookCountsMutex;
std::vector<std::pair<TKUINT64, TKUINT64>> g_hookCounts;

RCODE failingBatch(TKUINT uiIndexNum) {
  if (F_Database *pDatabase = g_pHookDatabase.load()) {
    f_mutexLock(gv_AmbxSysData.hShareMutex);
    if (F_BKGND_IX *pRec = ambBackgroundIndexGet(pDatabase, uiIndexNum, true, nullptr)) {
      std::lock_guard<std::mutex> lock(g_hookCountsMutex);
      g_hookCounts.emplace_back(
          __atomic_load_n(&pRec->indexStatus.ui64DocumentsIndexed, __ATOMIC_RELAXED),
          __atomic_load_n(&pRec->indexStatus.ui64LastDocumentIndexed, __ATOMIC_RELAXED));
    }
    f_mutexUnlock(gv_AmbxSysData.hShareMutex);
  }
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
    g_pHookDatabase = db()->m_pDatabase;
    g_hookCounts.clear();
    gv_pfnBgIndexBatchHook = failingBatch;
    ASSERT_EQ(TK_OK, m_b.define(itemIndex(name.c_str()).withState("offline")));
    const TKUINT uiNum = m_b.indexNumber(name.c_str());
    const TKUINT32 ui32State = m_b.waitForBuild(uiNum);
    gv_pfnBgIndexBatchHook = nullptr;
    m_b.ixdb().sys()->setLogger(nullptr);
    const std::string line = "Background indexing thread ";
    const size_t uiAt = pLogger->text().find(line);
    EXPECT_NE(std::string::npos, uiAt) << pLogger->text();
    EXPECT_NE(std::string::npos, pLogger->text().find("(index " + std::to_string(uiNum) + ")"))
        << pLogger->text();
    EXPECT_NE(std::string::npos, pLogger->text().find("bgindex.cpp")) << pLogger->text();
    const bool bUnrecoverable =
        pLogger->text().find("-- unrecoverable error.") != std::string::npos;
    EXPECT_EQ(!row.bRetried, bUnrecoverable) << pLogger->text();
    pLogger->Release();
    g_pHookDatabase = nullptr;
    if (row.bRetried) {
      // The retry starts from the saved status: its first batch begins at
      // the failed one's first document and, ending at the same document
      // (nothing else uses the database, so both run to the end), counts
      // the same documents instead of adding them to the failed batch's.
      {
        std::lock_guard<std::mutex> lock(g_hookCountsMutex);
        ASSERT_LE(2u, g_hookCounts.size());
        EXPECT_LT(0u, g_hookCounts[0].first);
        if (g_hookCounts[1].second == g_hookCounts[0].second) {
          EXPECT_EQ(g_hookCounts[0].first, g_hookCounts[1].first);
        }
      }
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
  // The database's own checkpoint thread waits for the write lock once the
  // test clock has passed the interval, whenever it next looks: on a loaded
  // machine that can fall inside any row and end its batch at 500 ms. The
  // rows bring their own waiters, so it rests until they are done.
  if (pDatabase->m_pCPThrd) {
    pDatabase->m_pCPThrd->stopThread();
    pDatabase->m_pCPThrd->Release();
    pDatabase->m_pCPThrd = nullptr;
  }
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
  EXPECT_EQ(TK_OK, pDatabase->startCPThread());
}

} // namespace
