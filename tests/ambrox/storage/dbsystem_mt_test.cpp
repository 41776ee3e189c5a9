// The system object across threads: the singleton under concurrent
// creation and release, its lifecycle and module locks, initialisation
// failures, the logger and the event clients.
#include "ambrox/storage/storagesystem_seam.h"
#include "engine_fixture.h"
#include "minimal_upper.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/rec_logger.h"

namespace {

using storage_test::RecLogger;

// Takes the toolkit's thread list and compares names by content, while the list that supplies them
// is still held. A failed query also gives false, so a caller checking that a thread is absent
// must have the toolkit started, or the answer proves nothing.
bool threadExists(const char *pszName) {
  IF_ThreadInfo *pInfo = nullptr;
  if (AmbGetThreadInfo(&pInfo) != TK_OK) {
    return false;
  }
  bool bFound = false;
  for (TKUINT i = 0; i < pInfo->getNumThreads(); i++) {
    const char *pszThread = nullptr;
    pInfo->getThreadInfo(i, nullptr, nullptr, nullptr, nullptr, &pszThread, nullptr);
    if (pszThread && std::string(pszThread) == pszName) {
      bFound = true;
    }
  }
  pInfo->Release();
  return bFound;
}

// Rounds use limits 2000000, 2065536 and 2131072. All threads are joined between rounds, so the
// next round's first allocation has to build a new system and read the new limit. Within a round
// the threads may share one system or create it again, depending on how their loops overlap.
TEST(DbSystem, ConcurrentAllocAndReleaseRereadsTheIni) {
  ScratchIniDir dir;
  const int kRounds = 3;
  const int kThreads = 8;
  const int kLoops = 4;
  for (int round = 0; round < kRounds; round++) {
    const TKUINT64 ui64Limit = 2000000 + static_cast<TKUINT64>(round) * 65536;
    dir.writeIni("cache=" + std::to_string(ui64Limit) + "\n");
    // The workers only count failures; the main thread checks the total once they are joined.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&]() {
        for (int i = 0; i < kLoops; i++) {
          IF_DbSystem *pSys = nullptr;
          if (AmbAllocDbSystem(&pSys) != TK_OK) {
            failures++;
            continue;
          }
          AMBX_CACHE_INFO info;
          // The limit is compared only if the call succeeded, since info is not initialised before
          // it.
          if (pSys->getCacheInfo(&info) != TK_OK || info.ui64MaxBytes != ui64Limit) {
            failures++;
          }
          pSys->Release();
        }
      });
    }
    for (auto &th : threads) {
      th.join();
    }
    EXPECT_EQ(failures.load(), 0) << "round " << round;
    // Every successful allocation was paired with a release, so after the joins the singleton, the
    // module locks and the startup count must all be back to nothing.
    EXPECT_EQ(gv_pAmbxDbSystem, nullptr);
    EXPECT_EQ(DllCanUnloadNow(), TK_OK);
    EXPECT_EQ(gv_startupCount, 0);
  }
}

TEST(DbSystem, LifecycleThreadsAndModuleLocks) {
  ScratchIniDir dir;
  dir.writeIni("cache=2000000\n");
  // The count is compared with this starting value, so locks already held by the process do not
  // matter.
  const TKINT32 iLocksBefore = gv_lockCount;
  for (int cycle = 0; cycle < 3; cycle++) {
    EXPECT_EQ(DllCanUnloadNow(), TK_OK) << cycle;
    IF_DbSystem *pSys1 = nullptr;
    IF_DbSystem *pSys2 = nullptr;
    ASSERT_EQ(AmbAllocDbSystem(&pSys1), TK_OK);
    ASSERT_EQ(AmbAllocDbSystem(&pSys2), TK_OK);
    EXPECT_EQ(pSys1, pSys2);
    // Two handles give a count of 3, so one reference belongs to neither caller. The releases
    // below return 2 and then 0: the last outside release also drops that extra reference and
    // tears the system down.
    EXPECT_EQ(pSys1->getRefCount(), 3);
    EXPECT_EQ(DllCanUnloadNow(), TK_ERR_FAILURE) << cycle;
    EXPECT_TRUE(threadExists("DB Monitor"));
    EXPECT_TRUE(threadExists("Cache Cleanup Thread"));
    EXPECT_EQ(pSys2->Release(), 2);
    EXPECT_EQ(DllCanUnloadNow(), TK_ERR_FAILURE) << cycle;
    EXPECT_EQ(pSys1->Release(), 0);
    EXPECT_EQ(gv_lockCount, iLocksBefore) << cycle;
    EXPECT_EQ(DllCanUnloadNow(), TK_OK) << cycle;
    EXPECT_EQ(gv_startupCount, 0);
    // The thread manager is gone with the toolkit; start it once to look.
    ASSERT_EQ(umboStartup(), TK_OK);
    EXPECT_FALSE(threadExists("DB Monitor"));
    EXPECT_FALSE(threadExists("Cache Cleanup Thread"));
    // Balances the startup above; otherwise the startup count could not return to 0 in the next
    // cycle.
    umboShutdown();
  }
}

// Makes creation fail at each step in turn and checks that the steps already done are undone. A
// normal creation after each failure shows that nothing left behind blocks the next start.
TEST(DbSystem, InitFailureAtEachStep) {
  ScratchIniDir dir;
  dir.writeIni("cache=2000000\n");
  const TKINT32 iLocksBefore = gv_lockCount;
  for (TKUINT uiStep = 1; uiStep <= AMBX_INIT_STEPS; uiStep++) {
    const RCODE rcFail = 0xC0DE;
    ambInitFailAtStep(uiStep, rcFail);
    IF_DbSystem *pSys = nullptr;
    auto start = std::chrono::steady_clock::now();
    RCODE rc = AmbAllocDbSystem(&pSys);
    auto elapsed = std::chrono::steady_clock::now() - start;
    // Step 0 disarms the failure, as the loop counts steps from 1. This must come before the
    // second creation below, which has to succeed.
    ambInitFailAtStep(0, TK_OK);
    // The injected code must come back unchanged, which shows that the chosen step failed and not
    // some other one.
    EXPECT_EQ(rc, rcFail) << "step " << uiStep;
    EXPECT_EQ(pSys, nullptr);
    // A failed start waits for nothing that never comes (a thread that was
    // never started, a poll that is never woken); the limit only catches such
    // a hang, however loaded the machine.
    EXPECT_LT(elapsed, std::chrono::seconds(60)) << "step " << uiStep;
    EXPECT_EQ(gv_startupCount, 0) << "step " << uiStep;
    EXPECT_FALSE(gv_bToolkitStarted);
    EXPECT_EQ(gv_lockCount, iLocksBefore) << "step " << uiStep;
    EXPECT_EQ(minimalUpperCounts().uiNodeCachesAlive, 0u) << "step " << uiStep;
    EXPECT_EQ(minimalUpperCounts().uiNodePoolsAlive, 0u) << "step " << uiStep;
    ASSERT_EQ(AmbAllocDbSystem(&pSys), TK_OK) << "step " << uiStep;
    pSys->Release();
  }
}

TEST(DbSystem, InitOutOfMemoryEverywhere) {
  ScratchIniDir dir;
  dir.writeIni("cache=2000000\n");
  // Fail the n-th allocation of a whole creation, for n = 1.. until one
  // succeeds: every failure is reported, nothing is kept (the node cache's
  // table, allocators and slabs and the node pool included: the counts
  // below, and the leak check of the sanitizer build).
  bool bSucceeded = false;
  for (TKUINT64 n = 1; n < 1000 && !bSucceeded; n++) {
    IF_DbSystem *pSys = nullptr;
    f_allocFailureSet(n, false);
    RCODE rc = AmbAllocDbSystem(&pSys);
    // Cleared right after the call, so that the release and the next round start without a pending
    // failure.
    f_allocFailureClear();
    if (rc == TK_OK) {
      pSys->Release();
      bSucceeded = true;
      break;
    }
    EXPECT_EQ(pSys, nullptr);
    EXPECT_EQ(gv_startupCount, 0) << n;
    EXPECT_EQ(gv_pAmbxDbSystem, nullptr) << n;
    EXPECT_EQ(minimalUpperCounts().uiNodeCachesAlive, 0u) << n;
    EXPECT_EQ(minimalUpperCounts().uiNodePoolsAlive, 0u) << n;
  }
  // Fails if none of the 999 attempts succeeded, so the loop's bound cannot end the test unnoticed
  // before every allocation of a creation was tried.
  EXPECT_TRUE(bSucceeded);
  EXPECT_EQ(DllCanUnloadNow(), TK_OK);
}

// Gives each test a system of its own. The ini is written before the allocation because creation
// reads it.
class SystemTest : public ::testing::Test {
protected:
  void SetUp() override {
    m_dir.writeIni("cache=2000000\n");
    ASSERT_EQ(AmbAllocDbSystem(&m_pSys), TK_OK);
  }
  void TearDown() override { m_pSys->Release(); }
  ScratchIniDir m_dir;
  IF_DbSystem *m_pSys = nullptr;
};

// The file and line part appears only when a file name is passed: the first message has it, the
// second, with a null name, ends after the code. Both messages collect in one string.
TEST_F(SystemTest, LogErrorTexts) {
  RecLogger *pLogger = new RecLogger(true);
  m_pSys->setLogger(pLogger);
  ambLogError(DB_ERR_NOT_DB_FILE, "opening", "db.cpp", 42);
  ambLogError(TK_ERR_MEM, "reading", nullptr, 0);
  EXPECT_EQ(pLogger->text(), "<2,4>[14/0][7/0]Error opening: 0xD121, File=db.cpp, Line=42.|"
                             "<2,4>[14/0][7/0]Error reading: 0xC037.|");
  m_pSys->setLogger(nullptr);
  // The logger is still readable here because the test keeps its own reference until the end; the
  // system's use of it ended with setLogger(nullptr).
  std::string before = pLogger->text();
  ambLogError(TK_ERR_MEM, "after", nullptr, 0);
  EXPECT_EQ(pLogger->text(), before);
  pLogger->Release();
}

// Replacing the logger must block while a message begun on the old one is open, and go on once
// that message ends.
TEST_F(SystemTest, SetLoggerWaitsForOpenMessages) {
  RecLogger *pLogger = new RecLogger(true);
  m_pSys->setLogger(pLogger);
  IF_LogMessageClient *pMsg = ambBeginLogMessage(AMBX_GENERAL_MESSAGE);
  // Checked before the thread exists: a fatal assertion returns from the test, and destroying a
  // joinable std::thread would terminate the process.
  ASSERT_NE(pMsg, nullptr);
  std::atomic<bool> bReplaced{false};
  std::thread replacer([&]() {
    m_pSys->setLogger(nullptr);
    bReplaced = true;
  });
  // Gives the replacer time to reach the wait. A slow machine can only make this check weaker, not
  // make it fail, as long as setLogger really blocks.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(bReplaced.load());
  pMsg->appendString("still open");
  // Ending the message clears the caller's pointer and lets the replacer finish; without it the
  // join below would wait forever.
  ambEndLogMessage(&pMsg);
  EXPECT_EQ(pMsg, nullptr);
  replacer.join();
  EXPECT_TRUE(bReplaced.load());
  EXPECT_EQ(ambBeginLogMessage(AMBX_GENERAL_MESSAGE), nullptr);
  pLogger->Release();
}

// Appends "name:event:transaction " for each event, so one shared string shows both who was called
// and in what order. The string and the name are borrowed and must outlive the calls.
class RecEventClient : public IF_EventClient {
public:
  RecEventClient(std::string *pOut, const char *pszName) : m_pOut(pOut), m_pszName(pszName) {}
  void catchEvent(eEventType eEvent, IF_Db *, TKUINT64, TKUINT64 ui64TransId, TKUINT, TKUINT64,
                  RCODE) override {
    *m_pOut += std::string(m_pszName) + ":" + std::to_string(eEvent) + ":" +
               std::to_string(ui64TransId) + " ";
  }

private:
  std::string *m_pOut;
  const char *m_pszName;
};

TEST_F(SystemTest, EventClientsFrontFirst) {
  std::string out;
  RecEventClient *pA = new RecEventClient(&out, "a");
  RecEventClient *pB = new RecEventClient(&out, "b");
  EXPECT_EQ(m_pSys->registerForEvent(static_cast<eEventCategory>(2), pA), TK_ERR_UNSUPPORTED);
  ASSERT_EQ(m_pSys->registerForEvent(AMBX_EVENT_UPDATES, pA), TK_OK);
  ASSERT_EQ(m_pSys->registerForEvent(AMBX_EVENT_UPDATES, pB), TK_OK);
  // One reference is the test's, the other the registration's.
  EXPECT_EQ(pA->getRefCount(), 2);
  ambDoEventCallback(AMBX_EVENT_UPDATES, AMBX_EVENT_COMMIT_TRANS, nullptr, 1, 5, 0, 0, 0);
  // Nobody registered for the lock category, so transaction 6 must not show up. For transaction 5,
  // b comes before a because the later registration is called first.
  ambDoEventCallback(AMBX_EVENT_LOCKS, AMBX_EVENT_COMMIT_TRANS, nullptr, 1, 6, 0, 0, 0);
  EXPECT_EQ(out, "b:7:5 a:7:5 ");
  m_pSys->deregisterForEvent(AMBX_EVENT_UPDATES, pB);
  // Removing a client that is no longer registered must change nothing: the count stays at 1 and
  // the test's own reference is not released.
  m_pSys->deregisterForEvent(AMBX_EVENT_UPDATES, pB);
  EXPECT_EQ(pB->getRefCount(), 1);
  out.clear();
  ambDoEventCallback(AMBX_EVENT_UPDATES, AMBX_EVENT_ABORT_TRANS, nullptr, 1, 9, 0, 0, 0);
  EXPECT_EQ(out, "a:8:9 ");
  // a stays registered: the system's teardown releases it.
  pA->Release();
  pB->Release();
}

} // namespace
