// A background build crashed: a child defines an offline index over a few
// thousand documents and keeps committing document changes from a second
// thread while the build commits its batches (checkpoint interval 0, so
// batches end whenever an updater waits), until it is killed with SIGKILL.
// The database is then recovered by an open that starts no build, closed,
// and opened normally; once the restarted build is done the index must
// equal a fresh build of the same definition, with no key missing or extra.
// A build position recorded ahead of its keys would leave documents out.
//
// Rounds: 5 by default (3 under a sanitizer); "--bgindex-kill9-rounds=N"
// runs N and "--bgindex-kill9-seed=S" repeats a run's kill delays.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ambrox/db/db.h"
#include "ambrox/db/dbsystem.h"
#include "ambrox/query/bgindex.h"
#include "ambrox/storage/database.h"
#include "ambrox/storage/storagesystem.h"
#include "sanitizers.h"
#include "support/crash_harness.h"
#include "support/ixdef_writer.h"

using ixdef_test::elm;
using ixdef_test::IxDb;
using ixdef_test::IxDesc;

namespace {

using namespace crash_harness;

IxDesc crashIndex(const char *pszName) {
  return IxDesc(pszName).comp(elm("item").key(1).on("value"));
}

RCODE putValue(F_Db *pDb, IF_DOMNode *pNode, const std::string &s) {
  return pNode->setUTF8(pDb, reinterpret_cast<const TKBYTE *>(s.c_str()),
                        static_cast<TKUINT>(s.size()), true, 0);
}

// Documents of one item with a value, in one transaction.
RCODE addItems(F_Db *pDb, TKUINT uiItem, int iCount, std::mt19937 *pRng) {
  RCODE rc = pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0);
  for (int i = 0; i < iCount && rc == TK_OK; i++) {
    IF_DOMNode *pRoot = nullptr;
    if ((rc = pDb->createRootElement(AMBX_DATA_COLLECTION, uiItem, &pRoot, nullptr)) != TK_OK) {
      break;
    }
    rc = putValue(pDb, pRoot, "value " + std::to_string((*pRng)() % 5000));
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

// A new value for the document at or after the id.
RCODE changeItem(F_Db *pDb, TKUINT64 ui64Id, std::mt19937 *pRng) {
  RCODE rc = pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0);
  IF_DOMNode *pDoc = nullptr;
  if (rc == TK_OK &&
      pDb->getDocument(AMBX_DATA_COLLECTION, SEARCH_INCLUSIVE, ui64Id, &pDoc) == TK_OK) {
    rc = putValue(pDb, pDoc, "changed " + std::to_string((*pRng)() % 5000));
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

constexpr int kDocs = 3000;

// Run only as the child of the test below.
TEST(BgIndexKill9Child, DISABLED_BuildUntilKilled) {
  const char *pszPath = getenv("AMBX_TEST_BGIX_DB");
  if (!pszPath || childAckFd() < 0) {
    return;
  }
  IF_DbSystem *pSys = nullptr;
  if (AmbAllocDbSystem(&pSys) != TK_OK) {
    std::_Exit(2);
  }
  pSys->setCheckpointInterval(0);
  AckLog log(childAckFd());
  IF_Db *pIfDb = nullptr;
  if (pSys->dbOpen(pszPath, nullptr, nullptr, nullptr, true, &pIfDb) != TK_OK) {
    std::_Exit(3);
  }
  F_Db *pDb = static_cast<F_Db *>(pIfDb);
  TKUINT uiItem = 0;
  (void)pDb->getElementNameId(nullptr, "item", &uiItem);
  log.record(kReadyVehicle, 0);
  if (pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0) != TK_OK ||
      ixdef_test::writeIndexDef(pDb, crashIndex("crash").withState("offline")) != TK_OK ||
      pDb->transCommit() != TK_OK) {
    std::_Exit(4);
  }
  log.record(0, 0);
  // The second thread's handle: changes below and above the build.
  IF_Db *pOther = nullptr;
  if (pSys->dbOpen(pszPath, nullptr, nullptr, nullptr, true, &pOther) != TK_OK) {
    std::_Exit(5);
  }
  std::thread writer([&]() {
    std::mt19937 rng(17);
    for (;;) {
      if (addItems(static_cast<F_Db *>(pOther), uiItem, 2, &rng) != TK_OK) {
        std::_Exit(6);
      }
    }
  });
  std::mt19937 rng(29);
  for (TKUINT uiStep = 1;; uiStep++) {
    if (changeItem(pDb, 1 + rng() % (kDocs * 2), &rng) != TK_OK) {
      std::_Exit(7);
    }
    log.record(0, uiStep);
  }
}

TEST(BgIndexKill9, ARecoveredBuildEqualsAFreshOne) {
#if defined(CV_TEST_ASAN) || defined(CV_TEST_TSAN)
  // Every round costs several times as much under a sanitizer; the plain
  // build keeps the full count of kill moments.
  const unsigned long ulRounds = argValue("bgindex-kill9-rounds", 3);
#else
  const unsigned long ulRounds = argValue("bgindex-kill9-rounds", 5);
#endif
  const unsigned long ulSeed = argValue(
      "bgindex-kill9-seed",
      static_cast<unsigned long>(std::chrono::steady_clock::now().time_since_epoch().count()));
  printf("background build kill -9: %lu rounds, --bgindex-kill9-seed=%lu\n", ulRounds, ulSeed);
  std::mt19937 gen(static_cast<unsigned>(ulSeed));
  std::uniform_int_distribution<unsigned> delay(50, 1500);
  for (unsigned long ul = 0; ul < ulRounds && !::testing::Test::HasFailure(); ul++) {
    SCOPED_TRACE("round " + std::to_string(ul) +
                 ", --bgindex-kill9-seed=" + std::to_string(ulSeed));
    IxDb db;
    ASSERT_EQ(TK_OK, db.create());
    const TKUINT uiItem = db.element("item", TEXT_DATA_TYPE);
    ASSERT_NE(0u, uiItem);
    std::mt19937 rng(static_cast<unsigned>(ul));
    ASSERT_EQ(TK_OK, addItems(db.db(), uiItem, kDocs, &rng));
    db.close();
    const KilledChild child =
        runChildAndKill("BgIndexKill9Child.*", {"AMBX_TEST_BGIX_DB=" + db.path()}, delay(gen));
    ASSERT_TRUE(child.bReady) << "the child did not get ready, status " << child.iStatus;
    EXPECT_TRUE(child.bKilled) << "the child ended by itself, status " << child.iStatus;
    printf("round %lu: %zu steps acknowledged\n", ul, child.acks.size());

    // Recovery without builds, then an ordinary open.
    IF_Db *pIfDb = nullptr;
    ASSERT_EQ(TK_OK,
              static_cast<F_DbSystem *>(db.sys())->openDb(db.path().c_str(), nullptr, nullptr,
                                                          nullptr, AMBX_ONLY_CP_THREAD, &pIfDb));
    pIfDb->Release();
    ASSERT_EQ(TK_OK, db.reopen());
    TKUINT uiNum = 0;
    if (db.db()->getIndexNumber("crash", &uiNum) != TK_OK) {
      EXPECT_TRUE(child.acks.empty()) << "the index definition was acknowledged but is gone";
      continue;
    }
    for (int i = 0; i < 6000 && ambBackgroundIndexGet(db.db()->m_pDatabase, uiNum, false, nullptr);
         i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    AMBX_INDEX_STATUS s;
    memset(&s, 0, sizeof(s));
    ASSERT_EQ(TK_OK, db.db()->indexStatus(uiNum, &s));
    EXPECT_EQ(0u, s.ui32State);
    ixdef_test::Entries built;
    ixdef_test::Entries fresh;
    ASSERT_EQ(TK_OK, ixdef_test::indexEntries(db.db(), uiNum, &built));
    ASSERT_EQ(TK_OK, db.db()->transBegin(AMBX_UPDATE_TRANS, 255, 0));
    TKUINT uiFresh = 0;
    ASSERT_EQ(TK_OK, ixdef_test::writeIndexDef(db.db(), crashIndex("fresh")));
    ASSERT_EQ(TK_OK, db.db()->getIndexNumber("fresh", &uiFresh));
    ASSERT_EQ(TK_OK, ixdef_test::indexEntries(db.db(), uiFresh, &fresh));
    (void)db.db()->transAbort();
    EXPECT_EQ(fresh.size(), built.size());
    EXPECT_TRUE(fresh == built);
  }
}

// Run only as the child of the test below: an online index over a few
// documents, a checkpoint, then a suspend (and with AMBX_TEST_BGIX_RESUME
// a resume) committed after it; ends without a close.
TEST(BgIndexReplayChild, DISABLED_SuspendResumeThenEnd) {
  const char *pszPath = getenv("AMBX_TEST_BGIX_DB");
  if (!pszPath || childAckFd() < 0) {
    return;
  }
  IF_DbSystem *pSys = nullptr;
  if (AmbAllocDbSystem(&pSys) != TK_OK) {
    std::_Exit(2);
  }
  pSys->setCheckpointInterval(3600);
  AckLog log(childAckFd());
  log.record(kReadyVehicle, 0);
  IF_Db *pIfDb = nullptr;
  if (pSys->dbOpen(pszPath, nullptr, nullptr, nullptr, true, &pIfDb) != TK_OK) {
    std::_Exit(3);
  }
  F_Db *pDb = static_cast<F_Db *>(pIfDb);
  TKUINT uiNum = 0;
  if (pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0) != TK_OK ||
      ixdef_test::writeIndexDef(pDb, crashIndex("replayed")) != TK_OK ||
      pDb->transCommit() != TK_OK || pDb->doCheckpoint(255) != TK_OK ||
      pDb->getIndexNumber("replayed", &uiNum) != TK_OK || pDb->indexSuspend(uiNum) != TK_OK) {
    std::_Exit(4);
  }
  log.record(0, 1);
  if (getenv("AMBX_TEST_BGIX_RESUME") && pDb->indexResume(uiNum) != TK_OK) {
    std::_Exit(5);
  }
  log.record(0, 2);
  std::_Exit(0);
}

TEST(BgIndexReplay, SuspendAndResumeAreReplayedInTheirCommittedState) {
  for (bool bResume : {false, true}) {
    SCOPED_TRACE(bResume ? "suspended and resumed" : "suspended");
    IxDb db;
    ASSERT_EQ(TK_OK, db.create());
    const TKUINT uiItem = db.element("item", TEXT_DATA_TYPE);
    std::mt19937 rng(5);
    ASSERT_EQ(TK_OK, addItems(db.db(), uiItem, 200, &rng));
    db.close();
    std::vector<std::string> env = {"AMBX_TEST_BGIX_DB=" + db.path()};
    if (bResume) {
      env.push_back("AMBX_TEST_BGIX_RESUME=1");
    }
    const KilledChild child = runChild("BgIndexReplayChild.*", env);
    ASSERT_TRUE(child.bReady);
    ASSERT_EQ(2u, child.acks.size()) << "child status " << child.iStatus;
    // The replay runs inside this open; no build may start before the
    // open is done, and a suspended index gets none at all.
    ASSERT_EQ(TK_OK, db.reopen());
    TKUINT uiNum = 0;
    ASSERT_EQ(TK_OK, db.db()->getIndexNumber("replayed", &uiNum));
    AMBX_INDEX_STATUS s;
    memset(&s, 0, sizeof(s));
    if (!bResume) {
      EXPECT_EQ(nullptr, ambBackgroundIndexGet(db.db()->m_pDatabase, uiNum, false, nullptr));
      ASSERT_EQ(TK_OK, db.db()->indexStatus(uiNum, &s));
      EXPECT_EQ(2u, s.ui32State);
      continue;
    }
    for (int i = 0; i < 6000 && ambBackgroundIndexGet(db.db()->m_pDatabase, uiNum, false, nullptr);
         i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(TK_OK, db.db()->indexStatus(uiNum, &s));
    EXPECT_EQ(0u, s.ui32State);
    ixdef_test::Entries built;
    ASSERT_EQ(TK_OK, ixdef_test::indexEntries(db.db(), uiNum, &built));
    EXPECT_EQ(200u, built.size());
  }
}

} // namespace
