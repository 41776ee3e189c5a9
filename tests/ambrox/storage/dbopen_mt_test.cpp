// Open, commit and close across threads while the checkpoint thread runs
// without pause: the close stops that thread before the log file goes, and
// concurrent openers share one object or wait for the old one to go.
#include "support/storage_fixture.h"

#include "ambrox/db/dbsystem.h"
#include "ambrox/storage/database.h"
#include "ambrox/storage/storagesystem.h"
#include "umbo/files/file_seam.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

using namespace storage_test;

namespace {

class DbOpenMtTest : public StorageTest {
protected:
  StorageOptions options() override {
    StorageOptions opts;
    opts.bCreateOnly = true;
    return opts;
  }
  void SetUp() override {
    StorageTest::SetUp();
    m_fx.dbSystem()->setCheckpointInterval(0);
  }
};

TEST_F(DbOpenMtTest, OpenCommitCloseLoopWithACheckpointEveryPass) {
  const std::string newPath = m_fx.dir() + "/loop.db";
  IF_Db *pDb = nullptr;
  ASSERT_EQ(
      m_fx.dbSystem()->dbCreate(newPath.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, &pDb),
      TK_OK);
  pDb->Release();
  for (int i = 0; i < 15; i++) {
    ASSERT_EQ(m_fx.dbSystem()->dbOpen(newPath.c_str(), nullptr, nullptr, nullptr, true, &pDb),
              TK_OK);
    ASSERT_EQ(pDb->transBegin(AMBX_UPDATE_TRANS, 0, 0, nullptr), TK_OK);
    ASSERT_EQ(pDb->transCommit(nullptr), TK_OK);
    pDb->Release();
  }
}

// Holds the first open inside its lock-file open until the test lets go.
struct OpenGate {
  std::mutex m;
  std::condition_variable cv;
  bool bEntered = false;
  bool bOpen = false;
  static void hook(void *pv, const char *) {
    OpenGate *g = static_cast<OpenGate *>(pv);
    std::unique_lock<std::mutex> lock(g->m);
    g->bEntered = true;
    g->cv.notify_all();
    g->cv.wait(lock, [g] { return g->bOpen; });
  }
};

// Waiters queued on one of the database's notify lists.
TKUINT queued(const std::string &p, bool bCloseList) {
  f_mutexLock(gv_AmbxSysData.hShareMutex);
  F_Database *pDatabase = nullptr;
  TKUINT n = 0;
  if (F_DbSystem::findDatabase(p.c_str(), nullptr, &pDatabase) == TK_OK && pDatabase) {
    for (F_NOTIFY_LIST_ITEM *pItem = bCloseList ? pDatabase->m_pCloseNotifies
                                                : pDatabase->m_pOpenNotifies;
         pItem; pItem = pItem->pNext) {
      n++;
    }
  }
  f_mutexUnlock(gv_AmbxSysData.hShareMutex);
  return n;
}

bool waitUntil(const std::function<bool()> &pred) {
  for (int i = 0; i < 5000 && !pred(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

TEST_F(DbOpenMtTest, AWaiterThatCameDuringTheFirstOpenIsWokenByTheLastClose) {
  const std::string p = m_fx.dbPath();
  const std::string lockPath = m_fx.dir() + "/test.lck";
  OpenGate gate;
  // The seam is reset when the test ends (the database closed): the open
  // database's maintenance thread reads its files meanwhile.
  struct SeamReset {
    ~SeamReset() { f_fileSysCallsReset(); }
  } seamReset;
  F_FileFault fault = f_fileFaultInit(FSC_OPEN);
  fault.pszPathPrefix = lockPath.c_str();
  fault.fnHook = &OpenGate::hook;
  fault.pvHookArg = &gate;
  ASSERT_EQ(0, f_fileFaultAdd(fault));

  IF_Db *pDb = nullptr;
  RCODE rcOpen = TK_ERR_FAILURE;
  std::thread opener(
      [&] { rcOpen = m_fx.dbSystem()->dbOpen(p.c_str(), nullptr, nullptr, nullptr, true, &pDb); });
  {
    std::unique_lock<std::mutex> lock(gate.m);
    gate.cv.wait(lock, [&] { return gate.bEntered; });
  }
  // The first open is under way; the waiter queues behind it.
  std::atomic<bool> bWoken{false};
  std::thread waiter([&] {
    EXPECT_EQ(TK_OK, m_fx.dbSystem()->waitToClose(p.c_str()));
    bWoken = true;
  });
  EXPECT_TRUE(waitUntil([&] { return queued(p, false) == 1; }));
  EXPECT_FALSE(bWoken.load());
  {
    std::lock_guard<std::mutex> lock(gate.m);
    gate.bOpen = true;
  }
  gate.cv.notify_all();
  opener.join();
  ASSERT_EQ(TK_OK, rcOpen);
  // Once the open is done the waiter waits for the close.
  EXPECT_TRUE(waitUntil([&] { return queued(p, true) == 1; }));
  EXPECT_FALSE(bWoken.load());
  pDb->Release();
  waiter.join();
  EXPECT_TRUE(bWoken.load());
}

TEST_F(DbOpenMtTest, OpenersRaceTheLastClose) {
  const std::string p = m_fx.dbPath();
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10 && !stop; i++) {
        IF_Db *pDb = nullptr;
        RCODE rc = m_fx.dbSystem()->dbOpen(p.c_str(), nullptr, nullptr, nullptr, true, &pDb);
        if (rc != TK_OK) {
          failures++;
          continue;
        }
        pDb->Release();
      }
    });
  }
  for (auto &t : threads) {
    t.join();
  }
  EXPECT_EQ(failures.load(), 0);
  F_Database *pDatabase = nullptr;
  f_mutexLock(gv_AmbxSysData.hShareMutex);
  EXPECT_EQ(F_DbSystem::findDatabase(p.c_str(), nullptr, &pDatabase), TK_OK);
  f_mutexUnlock(gv_AmbxSysData.hShareMutex);
  EXPECT_EQ(pDatabase, nullptr);
}

} // namespace
