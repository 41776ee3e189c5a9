// Header images of a group commit. A committer that waits for its group's
// log write relies on the database header images it left with the log
// buffer: the group's write puts them on disk after the packets, and only
// then is its commit reachable by recovery. A later transaction that ends
// while it waits (an empty commit, an abort) clears the images when it
// starts to end; it must leave the waiting commit's images (or newer ones)
// behind.
//
// The running write is held in the file seam's callback, so that the
// second committer queues behind it; the third transaction ends while it
// waits; once the second commit is acknowledged every write is frozen (a
// power cut), and the reopen must find it.
#include "support/crash_harness.h"
#include "support/reserved_trees.h"
#include "support/storage_env.h"

#include "ambrox/db/db.h"
#include "ambrox/storage/database.h"
#include "ambrox/storage/rfl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

// Holds the first log write after it is armed until it is released.
struct WriteGate {
  std::mutex mutex;
  std::condition_variable cv;
  std::atomic<bool> bArmed{false};
  bool bHeld = false;
  bool bReleased = false;

  static void hook(void *pvArg, const char *pszPath) {
    WriteGate *p = static_cast<WriteGate *>(pvArg);
    const size_t uiLen = pszPath ? strlen(pszPath) : 0;
    if (uiLen < 4 || strcmp(pszPath + uiLen - 4, ".log") != 0 || !p->bArmed.exchange(false)) {
      return;
    }
    std::unique_lock<std::mutex> lock(p->mutex);
    p->bHeld = true;
    p->cv.notify_all();
    p->cv.wait(lock, [p] { return p->bReleased; });
  }
  bool waitHeld() {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(20), [this] { return bHeld; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    bReleased = true;
    cv.notify_all();
  }
};

RCODE raise(IF_Db *pDb, TKUINT uiColl, TKUINT64 ui64Value) {
  RCODE rc = pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr);
  if (rc != TK_OK) {
    return rc;
  }
  if ((rc = pDb->setNextNodeId(uiColl, ui64Value)) != TK_OK) {
    (void)pDb->transAbort();
    return rc;
  }
  return pDb->transCommit(nullptr);
}

enum class Third { EmptyCommit, EmptyAbort, Abort };

TEST(GroupCommitImages, AWaitingCommitSurvivesATransactionEndingBesideIt) {
  const struct {
    Third eThird;
    const char *pszWhat;
  } cases[] = {{Third::EmptyCommit, "an update transaction that changed nothing commits"},
               {Third::EmptyAbort, "an update transaction that changed nothing aborts"},
               {Third::Abort, "an update transaction aborts its change"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.pszWhat);
    f_fileSysCallsReset();
    storage_test::ScratchDir dir;
    ASSERT_TRUE(dir.ok());
    IF_DbSystem *pSys = nullptr;
    ASSERT_EQ(TK_OK, AmbAllocDbSystem(&pSys));
    pSys->setCheckpointInterval(3600);
    const std::string path = dir.path() + "/group.db";
    crash_harness::Workload none;
    ASSERT_EQ(TK_OK, crash_harness::createDatabase(pSys, path, none));

    // Installed before the open, so that the log's descriptor is known.
    WriteGate gate;
    F_FileFault fault = f_fileFaultInit(FSC_PWRITE);
    fault.uiTimes = 0;
    fault.fnHook = &WriteGate::hook;
    fault.pvHookArg = &gate;
    ASSERT_EQ(0, f_fileFaultAdd(fault));
    IF_Db *apDb[3] = {};
    for (IF_Db *&p : apDb) {
      ASSERT_EQ(TK_OK, pSys->dbOpen(path.c_str(), nullptr, nullptr, nullptr, true, &p));
    }
    F_Rfl *pRfl = static_cast<F_Db *>(apDb[0])->m_pDatabase->m_pRfl;
    ASSERT_EQ(TK_OK, raise(apDb[0], AMBX_DATA_COLLECTION, 5000));

    // The first commit's write is held; the second queues behind it.
    gate.bArmed = true;
    RCODE rcFirst = TK_ERR_FAILURE;
    RCODE rcSecond = TK_ERR_FAILURE;
    std::thread first([&] { rcFirst = raise(apDb[0], AMBX_DATA_COLLECTION, 6000); });
    ASSERT_TRUE(gate.waitHeld());
    std::thread second([&] { rcSecond = raise(apDb[1], AMBX_DICT_COLLECTION, 7000); });
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (pRfl->queuedCommitters() == 0 && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(1u, pRfl->queuedCommitters());

    // The third transaction ends while the second waits. A commit that
    // changed nothing returns at once; an abort waits for the running
    // write, after it has taken the images.
    IF_Db *pThird = apDb[2];
    ASSERT_EQ(TK_OK, pThird->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
    if (c.eThird == Third::Abort) {
      ASSERT_EQ(TK_OK, pThird->setNextNodeId(AMBX_MAINT_COLLECTION, 9000));
    }
    RCODE rcThird = TK_ERR_FAILURE;
    std::thread third([&] {
      rcThird =
          c.eThird == Third::EmptyCommit ? pThird->transCommit(nullptr) : pThird->transAbort();
    });
    if (c.eThird == Third::EmptyCommit) {
      third.join();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }

    gate.release();
    first.join();
    second.join();
    if (third.joinable()) {
      third.join();
    }
    EXPECT_EQ(TK_OK, rcThird);
    EXPECT_EQ(TK_OK, rcFirst);
    ASSERT_EQ(TK_OK, rcSecond);

    // A power cut right after the acknowledgement.
    F_FileHookRule freeze = f_fileHookRuleInit(FHOOK_WRITE);
    freeze.eAction = FHOOK_FREEZE;
    ASSERT_EQ(0, f_fileHookAdd(freeze));
    for (IF_Db *p : apDb) {
      p->Release();
    }
    f_fileSysCallsReset();

    IF_Db *pDb = nullptr;
    ASSERT_EQ(TK_OK, pSys->dbOpen(path.c_str(), nullptr, nullptr, nullptr, true, &pDb));
    EXPECT_EQ(6000u, storage_test::nextNodeId(pDb, AMBX_DATA_COLLECTION));
    EXPECT_EQ(7000u, storage_test::nextNodeId(pDb, AMBX_DICT_COLLECTION));
    EXPECT_NE(9000u, storage_test::nextNodeId(pDb, AMBX_MAINT_COLLECTION));
    std::string why;
    EXPECT_EQ(TK_OK, storage_test::checkReservedTrees(static_cast<F_Db *>(pDb), &why)) << why;
    pDb->Release();
    (void)pSys->dbRemove(path.c_str(), nullptr, nullptr, true);
    pSys->Release();
  }
}

} // namespace
