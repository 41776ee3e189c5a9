// The checkpoint thread, and the checkpoint's dealings with old readers
// (driven by the toolkit's test clock where time matters).
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ambrox/db/db.h"
#include "ambrox/storage/database.h"
#include "ambrox/storage/fileset.h"
#include "ambrox/storage/rfl.h"
#include "ambrox/storage/storagesystem.h"
#include "support/rec_logger.h"
#include "support/rfl_env.h"
#include "umbo/files/file_seam.h"

using storage_test::RflEnv;
using storage_test::ScratchDir;

namespace {

using storage_test::RecLogger;

class Checkpoint : public storage_test::ToolkitTest {
protected:
  void SetUp() override {
    f_fileSysCallsReset();
    ASSERT_TRUE(m_env.open(m_dir));
    m_pDb = m_env.handle();
    m_uiSavedInterval = gv_AmbxSysData.uiMaxCPInterval.load();
  }
  void TearDown() override {
    stopThread();
    f_timeClearNow();
    gv_AmbxSysData.uiMaxCPInterval = m_uiSavedInterval;
    f_fileSysCallsReset();
    for (F_Db *pDb : {m_pDb, m_pReader}) {
      if (pDb && pDb->getTransType() != AMBX_NO_TRANS) {
        (void)pDb->abortTrans(false);
      }
    }
    m_env.close();
  }
  F_Database *db() { return m_env.db(); }
  F_Db *reader() {
    if (!m_pReader) {
      m_pReader = m_env.fx().newDb();
    }
    return m_pReader;
  }
  void stopThread() {
    if (db() && db()->m_pCPThrd) {
      db()->m_pCPThrd->stopThread();
      db()->m_pCPThrd->Release();
      db()->m_pCPThrd = nullptr;
    }
  }
  // Commits one transaction with a new block; its id goes to m_ui64Committed.
  void commitOne() {
    ASSERT_EQ(TK_OK, m_pDb->transBegin(AMBX_UPDATE_TRANS, 0, 0));
    m_ui64Committed = m_pDb->getTransID();
    F_CachedBlock *p = nullptr;
    ASSERT_EQ(TK_OK, db()->createBlock(m_pDb, &p));
    p->blockHeader()->ui8BlkType = BLK_TYPE_DATA_ONLY;
    ScaReleaseCache(p, false);
    ASSERT_EQ(TK_OK, m_pDb->transCommit());
  }
  AMBX_DB_HDR diskHdr() {
    AMBX_DB_HDR hdr{};
    TKUINT uiRead = 0;
    (void)m_pDb->m_pSFileHdl->readBlock(0, sizeof(hdr), &hdr, &uiRead);
    return hdr;
  }
  // Waits (really) until the predicate holds, at most 20 seconds.
  template <class Pred> bool waitFor(Pred pred) {
    for (int i = 0; i < 2000; i++) {
      if (pred()) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
  }

  ScratchDir m_dir;
  RflEnv m_env;
  TKUINT64 m_ui64Committed = 0;
  F_Db *m_pDb = nullptr;
  F_Db *m_pReader = nullptr;
  TKUINT32 m_uiSavedInterval = 0;
};

TEST_F(Checkpoint, ThreadForcesEveryPassWithIntervalZero) {
  gv_AmbxSysData.uiMaxCPInterval = 0;
  commitOne();
  ASSERT_EQ(TK_OK, db()->startCPThread());
  // Two passes at least.
  ASSERT_TRUE(waitFor([&] {
    AMBX_CHECKPOINT_INFO info;
    m_pDb->getCheckpointInfo(&info);
    f_mutexLock(db()->m_hMutex);
    const bool bDone = db()->m_checkpointDbHdr.ui64RflLastCPTransID == m_ui64Committed;
    f_mutexUnlock(db()->m_hMutex);
    return bDone && info.ui64ForceCheckpointReason == 1;
  }));
  AMBX_CHECKPOINT_INFO info;
  ASSERT_EQ(TK_OK, m_pDb->getCheckpointInfo(&info));
  EXPECT_EQ(1u, info.ui64ForcingCheckpoint);
  EXPECT_EQ(1u, info.ui64ForceCheckpointReason);
  EXPECT_EQ(4096u, info.ui64BlockSize);
  EXPECT_EQ(m_ui64Committed, diskHdr().ui64RflLastCPTransID);
}

TEST_F(Checkpoint, ThreadWritesNothingWithoutChanges) {
  gv_AmbxSysData.uiMaxCPInterval = 3600 * 1000;
  ASSERT_EQ(TK_OK, m_pDb->doCheckpoint(0));
  db()->m_uiLastCheckpointTime = AMB_GET_TIMER();
  f_fileHookCountPaths();
  ASSERT_EQ(TK_OK, db()->startCPThread());
  std::this_thread::sleep_for(std::chrono::milliseconds(3300));
  const std::string ctl = m_env.fx().dbPath();
  EXPECT_EQ(0u, f_fileHookCounters("test.db").ullWrites);
  stopThread();
  // The stop's final checkpoint (reason 2) finds the header the disk holds:
  // it writes nothing either.
  EXPECT_EQ(0u, f_fileHookCounters("test.db").ullWrites);
  EXPECT_EQ(0u, f_fileHookCounters("test.db").ullFlushes);
}

TEST_F(Checkpoint, FailedCheckpointIsRetriedWithReasonThree) {
  gv_AmbxSysData.uiMaxCPInterval = 3600 * 1000;
  db()->m_uiLastCheckpointTime = AMB_GET_TIMER();
  db()->m_CheckpointRc = TK_ERR_WRITE_FAILED;
  EXPECT_EQ(DB_ERR_RFL_DEVICE_FAILED, m_pDb->transBegin(AMBX_UPDATE_TRANS, 0, 0));
  ASSERT_EQ(TK_OK, db()->startCPThread());
  // Updates are accepted again once a reason-3 checkpoint succeeded (the
  // begin takes the write lock, which the checkpoint holds).
  ASSERT_TRUE(waitFor([&] {
    AMBX_CHECKPOINT_INFO info;
    m_pDb->getCheckpointInfo(&info);
    return info.ui64ForceCheckpointReason == 3 &&
           m_pDb->transBegin(AMBX_UPDATE_TRANS, AMB_LOCK_WAIT_FOREVER, 0) == TK_OK;
  }));
  ASSERT_EQ(TK_OK, m_pDb->transAbort());
}

TEST_F(Checkpoint, StoppingTheThreadWritesAFinalCheckpoint) {
  gv_AmbxSysData.uiMaxCPInterval = 3600 * 1000;
  db()->m_uiLastCheckpointTime = AMB_GET_TIMER();
  ASSERT_EQ(TK_OK, db()->startCPThread());
  commitOne();
  stopThread();
  EXPECT_EQ(db()->m_lastCommittedDbHdr.ui64CurrTransID, diskHdr().ui64RflLastCPTransID);
  AMBX_CHECKPOINT_INFO info;
  memset(&info, 0xFF, sizeof(info));
  ASSERT_EQ(TK_OK, m_pDb->getCheckpointInfo(&info));
  const AMBX_CHECKPOINT_INFO zero{};
  EXPECT_EQ(0, memcmp(&zero, &info, sizeof(info)));
}

// A reader that may not be killed, with the rollback log in file 2048:
// the checkpoint, holding the write lock, waits until the reader ends.
TEST_F(Checkpoint, NotKillableReaderHoldsTheCheckpoint) {
  RecLogger *pLogger = new RecLogger;
  m_env.fx().dbSystem()->setLogger(pLogger);
  commitOne();
  ASSERT_EQ(TK_OK, reader()->transBegin(AMBX_READ_TRANS, 0, TRANS_FLAG_NOT_KILLABLE));
  const TKUINT64 readerId = reader()->getTransID();
  commitOne();
  db()->m_lastCommittedDbHdr.ui32RblEOF = ambBlockAddress(AMB_FIRST_LOG_FILE_NUM, 0);
  std::atomic<bool> done{false};
  RCODE rc = TK_ERR_FAILURE;
  std::thread cp([&] {
    rc = m_pDb->doCheckpoint(0);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_FALSE(done.load());
  F_Db *pOther = m_env.fx().newDb();
  // The write lock is held: another update cannot begin at once.
  EXPECT_EQ(TK_ERR_LOCK_TIMEOUT, pOther->transBegin(AMBX_UPDATE_TRANS, 0, 0));
  EXPECT_FALSE(reader()->transKilled());
  ASSERT_EQ(TK_OK, reader()->transCommit());
  cp.join();
  EXPECT_EQ(TK_OK, rc);
  EXPECT_EQ(4096u, db()->m_lastCommittedDbHdr.ui32RblEOF);
  // One message while waiting (they come at most every 30 seconds); the
  // reader had no inactive-since time in this mode.
  char szExpected[200];
  snprintf(szExpected, sizeof(szExpected),
           "<2>[14/0]Waiting for transaction %llu to complete.  Thread: %X.  Inactive time: 0 "
           "seconds.|",
           static_cast<unsigned long long>(readerId),
           static_cast<unsigned>(reader()->m_uiThreadId));
  m_env.fx().dbSystem()->setLogger(nullptr);
  EXPECT_EQ(szExpected, pLogger->text());
  pLogger->Release();
}

// Log end at 11 MiB of file 0: a reader that is not idle long enough is
// waited for a bounded time, then the checkpoint goes on without
// restarting the log; one idle for 300 s is killed with the message.
TEST_F(Checkpoint, OldReadersAboveTenMegabytes) {
  RecLogger *pLogger = new RecLogger;
  m_env.fx().dbSystem()->setLogger(pLogger);
  const TKINT64 now = 1700000000000000LL;
  f_timeSetNow(now);
  commitOne();
  ASSERT_EQ(TK_OK, reader()->transBegin(AMBX_READ_TRANS, 0, 0));
  const TKUINT64 readerId = reader()->getTransID();
  commitOne();
  const TKUINT32 ui32End = ambBlockAddress(0, 11 * 1024 * 1024);
  db()->m_lastCommittedDbHdr.ui32RblEOF = ui32End;
  ASSERT_EQ(TK_OK, m_pDb->doCheckpoint(0));
  EXPECT_FALSE(reader()->transKilled());
  EXPECT_EQ(ui32End, db()->m_lastCommittedDbHdr.ui32RblEOF);
  EXPECT_EQ(std::string::npos, pLogger->text().find("Killed"));

  // 300 seconds later (by the test clock) the idle reader is killed.
  f_timeSetNow(now + 301LL * 1000000);
  commitOne();
  ASSERT_EQ(TK_OK, m_pDb->doCheckpoint(0));
  EXPECT_TRUE(reader()->transKilled());
  F_CachedBlock *p = nullptr;
  EXPECT_EQ(DB_ERR_OLD_VIEW, db()->getBlock(reader(), nullptr, ambBlockAddress(1, 0), nullptr, &p));
  char szExpected[200];
  snprintf(szExpected, sizeof(szExpected),
           "<2>[14/0]Killed transaction %llu.  Thread: %X.  Inactive time: 301 seconds.|",
           static_cast<unsigned long long>(readerId),
           static_cast<unsigned>(reader()->m_uiThreadId));
  EXPECT_EQ(szExpected, pLogger->text());
  EXPECT_EQ(4096u, db()->m_lastCommittedDbHdr.ui32RblEOF);
  ASSERT_EQ(TK_OK, reader()->transCommit());
  m_env.fx().dbSystem()->setLogger(nullptr);
  pLogger->Release();
}

TEST_F(Checkpoint, BackgroundTransactionGivesWayAndStops) {
  // A stopping thread does not get the lock.
  struct StopThread {
    IF_Thread *pThread = nullptr;
  } st;
  ASSERT_EQ(TK_OK, gv_AmbxSysData.pThreadMgr->createThread(
                       &st.pThread,
                       [](IF_Thread *pThread) -> RCODE {
                         while (!pThread->getShutdownFlag()) {
                           pThread->sleep(10);
                         }
                         return TK_OK;
                       },
                       "bg", 0, 0, nullptr, nullptr, 32000));
  st.pThread->setShutdownFlag();
  EXPECT_EQ(DB_ERR_LOCK_NOT_OBTAINED, m_pDb->beginBackgroundTrans(st.pThread));
  EXPECT_EQ(0u, m_pDb->m_uiFlags & (DBF_HAS_DB_LOCK | DBF_HAS_WRITE_LOCK));
  st.pThread->stopThread();
  st.pThread->Release();

  // A waiter of higher priority goes first.
  F_Db *pOther = reader();
  ASSERT_EQ(TK_OK, pOther->dbLock(AMB_LOCK_EXCLUSIVE, 0, 0));
  std::atomic<bool> bgIn{false};
  std::atomic<bool> otherIn{false};
  F_Db *pWaiter = m_env.fx().newDb();
  std::thread waiter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(TK_OK, pWaiter->dbLock(AMB_LOCK_EXCLUSIVE, 10, AMB_LOCK_WAIT_FOREVER));
    otherIn = true;
    EXPECT_FALSE(bgIn.load());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(bgIn.load());
    ASSERT_EQ(TK_OK, pWaiter->dbUnlock());
  });
  std::thread bg([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(TK_OK, m_pDb->beginBackgroundTrans(nullptr));
    bgIn = true;
    ASSERT_EQ(TK_OK, m_pDb->transAbort());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(TK_OK, pOther->dbUnlock());
  waiter.join();
  bg.join();
  EXPECT_TRUE(otherIn.load());
  EXPECT_TRUE(bgIn.load());
}

} // namespace
