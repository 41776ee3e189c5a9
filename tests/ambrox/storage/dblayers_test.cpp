// What storage's create, open and close call above it (storage/dblayers.h),
// watched through stand-in layers that make no dictionary and start no
// builds: each callback comes once, at its moment, on the right handle, and
// its failure fails the create or the open without leaving the database
// behind. The handle's close and the destruction are passed on to the
// library's layers, which give back the dictionary versions a transaction's
// begin still reads through the seam.
#include "support/storage_env.h"

#include "ambrox/db/db.h"
#include "ambrox/db/dbsystem.h"
#include "ambrox/storage/database.h"
#include "ambrox/storage/dblayers.h"
#include "ambrox/storage/storagesystem.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace dblayers_test {

// One call as the stand-ins saw it: what it was and what the moment showed.
struct Seen {
  std::string what;
  std::string path; // the database's, as the table keeps it
  bool bInternal;   // on a handle that does not keep the database open
};

class StandInLayers final : public IF_DatabaseLayers, public IF_MaintenanceWalk {
public:
  explicit StandInLayers(IF_DatabaseLayers *pLibrary) : m_pLibrary(pLibrary) {}

  RCODE setupDatabase(F_Database *pDatabase) override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      // The path is set before the layers are asked.
      m_seen.push_back({"setup", pathOf(pDatabase), false});
    }
    return m_rcSetup != TK_OK ? m_rcSetup : m_pLibrary->setupDatabase(pDatabase);
  }
  RCODE createDictionary(F_StorageDb *pDb, const char *pszDictPath,
                         const char *pszDictBuf) override {
    note(pDb, std::string("create") +
                  (pDb->getTransType() == AMBX_UPDATE_TRANS ? " in update" : "") + " path=" +
                  (pszDictPath ? pszDictPath : "-") + " text=" + (pszDictBuf ? pszDictBuf : "-"));
    return m_rcCreate;
  }
  RCODE startDatabaseWork(F_StorageDb *pDb) override {
    F_Database *pDatabase = pDb->m_pDatabase;
    note(pDb, std::string("start") + (pDatabase->m_pCPThrd ? " cp" : "") +
                  (pDatabase->m_pMaintThrd ? " maint" : ""));
    return m_rcStart;
  }
  void closeHandle(F_StorageDb *pDb) override {
    note(pDb, std::string("close") + (pDb->getTransType() == AMBX_NO_TRANS ? "" : " in trans") +
                  (pDb->isLinked() ? "" : " unlinked"));
    m_pLibrary->closeHandle(pDb);
  }
  void releaseDatabase(F_Database *pDatabase, bool bFromTable) override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_seen.push_back({std::string("release") + (bFromTable ? " table" : "") +
                            (pDatabase->m_pFirstDb ? " handles" : "") +
                            (pDatabase->m_pCPThrd || pDatabase->m_pMaintThrd ? " threads" : ""),
                        pathOf(pDatabase), false});
    }
    m_pLibrary->releaseDatabase(pDatabase, bFromTable);
  }
  RCODE walk(F_StorageDb *pDb, IF_Thread *, bool *pbWorked) override {
    note(pDb, std::string("walk") + (pDb->getTransType() == AMBX_NO_TRANS ? "" : " in trans"));
    *pbWorked = false;
    return TK_OK;
  }

  // The calls on the database at the path, walks and the closes of the
  // threads' own handles left out (their moments depend on the threads).
  std::vector<std::string> calls(const std::string &path) {
    std::vector<std::string> out;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const Seen &s : m_seen) {
      if (s.bInternal || s.what.rfind("walk", 0) == 0 || s.path.empty() ||
          path.find(s.path) == std::string::npos) {
        continue;
      }
      out.push_back(s.what);
    }
    return out;
  }
  // Every walk so far, as "walk" plus what was odd about its handle.
  std::vector<std::string> walks() {
    std::vector<std::string> out;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const Seen &s : m_seen) {
      if (s.what.rfind("walk", 0) == 0) {
        out.push_back(s.what + (s.bInternal ? "" : " counted"));
      }
    }
    return out;
  }
  void forget() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_seen.clear();
  }

  RCODE m_rcSetup = TK_OK;
  RCODE m_rcCreate = TK_OK;
  RCODE m_rcStart = TK_OK;

private:
  static std::string pathOf(F_Database *pDatabase) {
    return pDatabase && pDatabase->m_pszDbPath ? pDatabase->m_pszDbPath : "";
  }
  void note(F_StorageDb *pDb, std::string what) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_seen.push_back(
        {std::move(what), pathOf(pDb->m_pDatabase), (pDb->m_uiFlags & DBF_INTERNAL) != 0});
  }

  IF_DatabaseLayers *m_pLibrary;
  std::mutex m_mutex;
  std::vector<Seen> m_seen;
};

bool fileExists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

class DbLayersTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(TK_OK, AmbAllocDbSystem(&m_pSys));
    m_pLayers = new StandInLayers(ambDatabaseLayers());
    m_pOldLayers = ambSetDatabaseLayers(m_pLayers);
    m_pOldWalk = ambSetMaintenanceWalk(m_pLayers);
  }
  void TearDown() override {
    // Every database is closed by now: nothing calls the stand-ins again.
    (void)ambSetDatabaseLayers(m_pOldLayers);
    (void)ambSetMaintenanceWalk(m_pOldWalk);
    delete m_pLayers;
    if (m_pSys) {
      m_pSys->Release();
    }
  }
  std::string path() const { return m_dir / "layers.db"; }
  RCODE create(IF_Db **ppDb, const char *pszDictBuf = nullptr) {
    return m_pSys->dbCreate(path().c_str(), nullptr, nullptr, nullptr, pszDictBuf, nullptr, ppDb);
  }
  RCODE open(IF_Db **ppDb) {
    return m_pSys->dbOpen(path().c_str(), nullptr, nullptr, nullptr, false, ppDb);
  }
  // Waits for the maintenance thread's first walk on the database.
  bool waitForWalk() {
    for (int i = 0; i < 1000; i++) {
      if (!m_pLayers->walks().empty()) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  storage_test::ScratchDir m_dir;
  IF_DbSystem *m_pSys = nullptr;
  StandInLayers *m_pLayers = nullptr;
  IF_DatabaseLayers *m_pOldLayers = nullptr;
  IF_MaintenanceWalk *m_pOldWalk = nullptr;
};

TEST_F(DbLayersTest, CreateOpenAndCloseCallEachLayerAtItsMoment) {
  // The create: the dictionary inside its update transaction, with the
  // caller's definitions; its handle's close; the destruction once the
  // handles and threads are gone.
  IF_Db *pDb = nullptr;
  ASSERT_EQ(TK_OK, create(&pDb, "<defs/>"));
  EXPECT_TRUE(waitForWalk());
  pDb->Release();
  EXPECT_EQ(m_pLayers->calls(path()),
            (std::vector<std::string>{"setup", "create in update path=- text=<defs/>", "close",
                                      "release table"}));
  for (const std::string &w : m_pLayers->walks()) {
    // The thread's own handle, outside any transaction.
    EXPECT_EQ("walk", w);
  }

  // A first open starts the work above once its checkpoint thread runs and
  // before the maintenance thread; a second handle starts nothing.
  m_pLayers->forget();
  IF_Db *pFirst = nullptr;
  IF_Db *pSecond = nullptr;
  ASSERT_EQ(TK_OK, open(&pFirst));
  ASSERT_EQ(TK_OK, open(&pSecond));
  IF_Db *pDup = nullptr;
  ASSERT_EQ(TK_OK, m_pSys->dbDup(pFirst, &pDup));
  EXPECT_TRUE(waitForWalk());
  EXPECT_EQ(m_pLayers->calls(path()), (std::vector<std::string>{"setup", "start cp"}));
  pSecond->Release();
  pFirst->Release();
  pDup->Release();
  EXPECT_EQ(
      m_pLayers->calls(path()),
      (std::vector<std::string>{"setup", "start cp", "close", "close", "close", "release table"}));

  // A handle closed in a transaction has it aborted first.
  m_pLayers->forget();
  ASSERT_EQ(TK_OK, open(&pFirst));
  ASSERT_EQ(TK_OK, pFirst->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
  pFirst->Release();
  EXPECT_EQ(m_pLayers->calls(path()),
            (std::vector<std::string>{"setup", "start cp", "close", "release table"}));
}

// Without a walk registered (storage alone) the maintenance thread has
// nothing to do: it sleeps, and the close still stops it.
TEST_F(DbLayersTest, WithoutAWalkTheMaintenanceThreadIdles) {
  (void)ambSetMaintenanceWalk(nullptr);
  IF_Db *pDb = nullptr;
  ASSERT_EQ(TK_OK, create(&pDb));
  F_Database *pDatabase = static_cast<F_Db *>(pDb)->m_pDatabase;
  EXPECT_NE(nullptr, pDatabase->m_pMaintThrd);
  // Time for the thread's first pass, which finds no walk.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  pDb->Release();
  EXPECT_TRUE(m_pLayers->walks().empty());
  EXPECT_EQ(TK_OK, F_StorageSystem::checkDatabaseClosed(path().c_str(), nullptr));
}

// A layer's failure fails the create or the open with its status, and the
// database is gone from the table (a create's files with it); the next try
// succeeds.
TEST_F(DbLayersTest, ALayersFailureFailsTheCreateOrTheOpen) {
  const struct {
    const char *pszName;
    bool bAtCreate;
    RCODE StandInLayers::*pRc;
    RCODE rc;
    std::vector<std::string> calls;
  } cases[] = {
      {"create",
       true,
       &StandInLayers::m_rcCreate,
       TK_ERR_DATA_ERROR,
       {"setup", "create in update path=- text=-", "close", "release table"}},
      {"open",
       false,
       &StandInLayers::m_rcStart,
       TK_ERR_MEM,
       {"setup", "start cp", "close", "release table"}},
      {"setup at create", true, &StandInLayers::m_rcSetup, TK_ERR_MEM, {"setup", "release table"}},
      {"setup at open", false, &StandInLayers::m_rcSetup, TK_ERR_MEM, {"setup", "release table"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.pszName);
    IF_Db *pDb = nullptr;
    if (!c.bAtCreate) {
      ASSERT_EQ(TK_OK, create(&pDb));
      pDb->Release();
      pDb = nullptr;
    }
    m_pLayers->forget();
    m_pLayers->*c.pRc = c.rc;
    EXPECT_EQ(c.rc, c.bAtCreate ? create(&pDb) : open(&pDb));
    EXPECT_EQ(nullptr, pDb);
    EXPECT_EQ(m_pLayers->calls(path()), c.calls);
    EXPECT_EQ(TK_OK, F_StorageSystem::checkDatabaseClosed(path().c_str(), nullptr));
    EXPECT_EQ(!c.bAtCreate, fileExists(path()));

    m_pLayers->*c.pRc = TK_OK;
    ASSERT_EQ(TK_OK, c.bAtCreate ? create(&pDb) : open(&pDb));
    pDb->Release();
    ASSERT_EQ(TK_OK, m_pSys->dbRemove(path().c_str(), nullptr, nullptr, true));
  }
}

} // namespace dblayers_test
