// Open, close, must-close, the database table, the lock file, the key
// operations and removal.
#include "support/lock_holder.h"
#include "support/minimal_upper.h"
#include "support/rec_logger.h"
#include "support/reserved_trees.h"
#include "support/storage_fixture.h"

#include "ambrox/db/db.h"
#include "ambrox/db/dbsystem.h"
#include "ambrox/storage/cryptor.h"
#include "ambrox/storage/database.h"
#include "ambrox/storage/storagesystem.h"
#include "umbo/files/file_seam.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace storage_test;

namespace {

bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::vector<char> readAll(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A new database made by the fixture and closed again, and handles opened
// on it through the real open code.
class DbOpenTest : public StorageTest {
protected:
  StorageOptions options() override {
    StorageOptions opts;
    opts.bCreateOnly = true;
    return opts;
  }
  IF_DbSystem *sys() { return m_fx.dbSystem(); }
  F_DbSystem *fsys() { return static_cast<F_DbSystem *>(m_fx.dbSystem()); }
  std::string path() { return m_fx.dbPath(); }
  std::string lockPath() { return m_fx.dir() + "/test.lck"; }
  // The header as the database file holds it.
  void readDiskHdr(AMBX_DB_HDR *pHdr) {
    IF_FileHdl *pHdl = nullptr;
    ASSERT_EQ(TK_OK,
              f_getFileSysPtr()->openFile(path().c_str(), gv_AmbxSysData.uiFileOpenFlags, &pHdl));
    EXPECT_EQ(TK_OK, ambReadAndVerifyHdrInfo(nullptr, pHdl, pHdr, nullptr));
    pHdl->closeFile();
    pHdl->Release();
  }
  IF_Db *open(RCODE *pRc = nullptr) {
    IF_Db *pDb = nullptr;
    RCODE rc = sys()->dbOpen(path().c_str(), nullptr, nullptr, nullptr, true, &pDb);
    if (pRc) {
      *pRc = rc;
    } else {
      EXPECT_EQ(TK_OK, rc);
    }
    return pDb;
  }
  F_Database *lookUp(const std::string &p, const char *pszDataDir = nullptr, RCODE *pRc = nullptr) {
    F_Database *pDatabase = nullptr;
    f_mutexLock(gv_AmbxSysData.hShareMutex);
    RCODE rc = F_DbSystem::findDatabase(p.c_str(), pszDataDir, &pDatabase);
    f_mutexUnlock(gv_AmbxSysData.hShareMutex);
    if (pRc) {
      *pRc = rc;
    }
    return pDatabase;
  }
};

TEST_F(DbOpenTest, OpenSharesOneObjectAndTheLastCloseFreesIt) {
  IF_Db *pDb = open();
  ASSERT_NE(pDb, nullptr);
  F_Database *pDatabase = static_cast<F_Db *>(pDb)->m_pDatabase;
  ASSERT_EQ(lookUp(path()), pDatabase);
  EXPECT_EQ(pDatabase->m_uiOpenIFDbCount, 1u);
  // Every open ends in limited mode.
  EXPECT_TRUE(pDatabase->m_bInLimitedMode);
  EXPECT_EQ(pDatabase->m_rcLimitedCode, DB_ERR_DB_NOT_ENCRYPTED);
  EXPECT_NE(pDatabase->m_pCPThrd, nullptr);

  IF_Db *pDup = nullptr;
  ASSERT_EQ(sys()->dbDup(pDb, &pDup), TK_OK);
  EXPECT_EQ(static_cast<F_Db *>(pDup)->m_pDatabase, pDatabase);
  IF_Db *pAgain = open();
  EXPECT_EQ(static_cast<F_Db *>(pAgain)->m_pDatabase, pDatabase);
  EXPECT_EQ(pDatabase->m_uiOpenIFDbCount, 3u);

  EXPECT_EQ(pDb->getDbVersion(), 512u);
  EXPECT_EQ(pDb->getBlockSize(), 4096u);
  EXPECT_EQ(pDb->getTransType(), AMBX_NO_TRANS);
  EXPECT_EQ(pDb->getTransID(), 0u);
  EXPECT_EQ(pDb->getMustCloseRC(), TK_OK);
  int appData = 0;
  pDb->setAppData(&appData);
  EXPECT_EQ(pDb->getAppData(), &appData);
  EXPECT_EQ(pDup->getAppData(), nullptr);
  pDb->setFileExtendSize(0x10000);
  EXPECT_EQ(pDup->getFileExtendSize(), 0x10000u);
  pDb->setMustAbortTrans(TK_OK);
  EXPECT_EQ(pDb->getAbortRC(), TK_OK);

  pAgain->Release();
  pDup->Release();
  EXPECT_EQ(lookUp(path()), pDatabase);
  pDb->Release();
  EXPECT_EQ(lookUp(path()), nullptr);
  EXPECT_EQ(F_DbSystem::checkDatabaseClosed(path().c_str(), nullptr), TK_OK);
}

TEST_F(DbOpenTest, ControlFileNameIsCutToTheBuffer) {
  IF_Db *pDb = open();
  ASSERT_NE(pDb, nullptr);
  char szFull[256];
  ASSERT_EQ(pDb->getDbControlFileName(szFull, sizeof(szFull)), TK_OK);
  const std::string full = szFull;
  EXPECT_EQ(full.substr(full.size() - 8), "/test.db");
  char szShort[6];
  memset(szShort, 'x', sizeof(szShort));
  EXPECT_EQ(pDb->getDbControlFileName(szShort, sizeof(szShort)), DB_ERR_BUFFER_OVERFLOW);
  EXPECT_EQ(std::string(szShort), full.substr(0, 5));
  // Exactly the length: no room for the NUL.
  std::vector<char> exact(full.size());
  EXPECT_EQ(pDb->getDbControlFileName(exact.data(), full.size()), DB_ERR_BUFFER_OVERFLOW);
  EXPECT_EQ(exact.back(), 0);
  pDb->Release();
}

TEST_F(DbOpenTest, LookupKeysOnTheExactPathAndTheDataDirectory) {
  IF_Db *pDb = open();
  ASSERT_NE(pDb, nullptr);
  RCODE rc = TK_OK;
  EXPECT_EQ(lookUp(path(), m_fx.dir().c_str(), &rc), nullptr);
  EXPECT_EQ(rc, DB_ERR_DATA_DIR_MISMATCH);
  IF_Db *pOther = nullptr;
  EXPECT_EQ(sys()->dbOpen(path().c_str(), m_fx.dir().c_str(), nullptr, nullptr, true, &pOther),
            DB_ERR_DATA_DIR_MISMATCH);
  EXPECT_EQ(pOther, nullptr);
  // Case matters to the table even though the bucket hash folds it.
  EXPECT_EQ(lookUp(m_fx.dir() + "/TEST.db", nullptr, &rc), nullptr);
  EXPECT_EQ(rc, TK_OK);
  EXPECT_EQ(
      sys()->dbOpen((m_fx.dir() + "/TEST.db").c_str(), nullptr, nullptr, nullptr, true, &pOther),
      TK_ERR_PATH_NOT_FOUND);
  EXPECT_EQ(F_DbSystem::checkDatabaseClosed(path().c_str(), nullptr), DB_ERR_DATABASE_OPEN);
  pDb->Release();
}

TEST_F(DbOpenTest, FailedOpensLeaveNothing) {
  IF_Db *pDb = reinterpret_cast<IF_Db *>(1);
  EXPECT_EQ(sys()->dbOpen(nullptr, nullptr, nullptr, nullptr, true, &pDb), TK_ERR_INVALID_PATH);
  EXPECT_EQ(pDb, nullptr);
  EXPECT_EQ(sys()->dbOpen("", nullptr, nullptr, nullptr, true, &pDb), TK_ERR_INVALID_PATH);
  const std::string missing = m_fx.dir() + "/none.db";
  EXPECT_EQ(sys()->dbOpen(missing.c_str(), nullptr, nullptr, nullptr, true, &pDb),
            TK_ERR_PATH_NOT_FOUND);
  EXPECT_EQ(lookUp(missing), nullptr);

  // A damaged header: the open fails the same way twice, and no object
  // stays behind.
  std::vector<char> bytes = readAll(path());
  bytes[200] ^= 0x5A;
  ASSERT_TRUE(writeFileBytes(path(), bytes.data(), bytes.size()));
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(sys()->dbOpen(path().c_str(), nullptr, nullptr, nullptr, true, &pDb),
              DB_ERR_HDR_CHECKSUM);
    EXPECT_EQ(pDb, nullptr);
    EXPECT_EQ(lookUp(path()), nullptr);
  }
}

// A header whose checksum was made valid again after damage, or one that
// names a file or offset that is not there, fails the open as a damaged
// header: one line names the field, nothing is written, no object stays,
// and a missing file of the set never reads as a missing database.
TEST_F(DbOpenTest, DamagedHeaderFieldsFailTheOpenNamingTheField) {
  namespace fs = std::filesystem;
  // A log file with a committed transaction in it, and the whole set kept
  // to be put back before each case.
  {
    IF_Db *pDb = open();
    ASSERT_NE(pDb, nullptr);
    ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
    ASSERT_EQ(TK_OK, pDb->setNextNodeId(AMBX_DATA_COLLECTION, 100));
    ASSERT_EQ(TK_OK, pDb->transCommit(nullptr));
    pDb->Release();
  }
  const std::string dir = m_fx.dir();
  const std::string logFile = dir + "/test.rfl/00000001.log";
  ASSERT_TRUE(exists(logFile));
  const std::string saved = dir + ".pristine";
  fs::remove_all(saved);
  fs::copy(dir, saved, fs::copy_options::recursive);
  AMBX_DB_HDR pristine;
  readDiskHdr(&pristine);
  const TKUINT64 ui64LogSize = fs::file_size(logFile);

  struct Case {
    const char *name;
    std::function<void(AMBX_DB_HDR &)> hdr;
    std::function<void()> files;
    const char *pszField;
  };
  const Case cases[] = {
      {"14 bytes from offset 36 (log end, checkpoint file and offset, checkpoint id)",
       [](AMBX_DB_HDR &h) { memset(reinterpret_cast<TKBYTE *>(&h) + 36, 0x5A, 14); }, nullptr,
       "last checkpoint's log file (offset 40) 1515870810 is not one from 1 to the current log "
       "file (offset 20) 1"},
      {"the checkpoint's transaction after the last commit",
       [](AMBX_DB_HDR &h) { h.ui64RflLastCPTransID = h.ui64CurrTransID + 1; }, nullptr,
       "last checkpoint's transaction (offset 48)"},
      {"the logical end in the control file", [](AMBX_DB_HDR &h) { h.ui32LogicalEOF = 0x4000; },
       nullptr, "logical end of file (offset 96) 0x4000"},
      {"the checkpoint's log file missing",
       [](AMBX_DB_HDR &h) {
         h.ui32RflCurrFileNum = 2;
         h.ui32RflLastTransOffset = 0;
       },
       [&] { fs::remove(logFile); }, "last checkpoint's log file (offset 40) 1 names "},
      {"the current log file missing while it holds work to replay",
       [](AMBX_DB_HDR &h) { h.ui32RflLastTransOffset = h.ui32RflLastCPOffset + 0x400; },
       [&] { fs::remove(logFile); }, "current log file (offset 20) 1 names "},
      {"the log end past the end of its file",
       [&](AMBX_DB_HDR &h) {
         h.ui32RflLastTransOffset = static_cast<TKUINT32>(ui64LogSize + 0x200);
       },
       nullptr, "log end (offset 36) "},
      {"a data file missing", nullptr, [&] { fs::remove(dir + "/test.01"); },
       "logical end of file (offset 96) "},
      {"a rollback-log file missing",
       [](AMBX_DB_HDR &h) {
         h.ui32RblFirstCPBlkAddr = 2048;
         h.ui32RblEOF = 2048 + 0x1000;
       },
       nullptr,
       "rollback log from its first image (offset 84) 0x800 to its end (offset 80) 0x1800 "},
  };
  RecLogger *pLogger = new RecLogger;
  sys()->setLogger(pLogger);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::copy(saved, dir, fs::copy_options::recursive);
    if (c.hdr) {
      AMBX_DB_HDR hdr = pristine;
      c.hdr(hdr);
      hdr.ui32HdrCRC = ambCalcDbHdrChecksum(&hdr);
      std::vector<char> bytes = readAll(path());
      memcpy(bytes.data(), &hdr, sizeof(hdr));
      ASSERT_TRUE(writeFileBytes(path(), bytes.data(), bytes.size()));
    }
    if (c.files) {
      c.files();
    }
    const std::vector<char> before = readAll(path());
    pLogger->clear();
    for (int i = 0; i < 2; i++) {
      IF_Db *pDb = nullptr;
      EXPECT_EQ(DB_ERR_BAD_HDR_FIELD,
                sys()->dbOpen(path().c_str(), nullptr, nullptr, nullptr, true, &pDb));
      EXPECT_EQ(pDb, nullptr);
      EXPECT_EQ(lookUp(path()), nullptr);
    }
    EXPECT_TRUE(before == readAll(path()));
    // One line an open, naming the field.
    const std::string text = pLogger->text();
    const std::string line =
        "Database (" + path() + ") is damaged: in its header, the " + c.pszField;
    size_t uiLines = 0;
    for (size_t at = text.find("is damaged"); at != std::string::npos;
         at = text.find("is damaged", at + 1)) {
      uiLines++;
    }
    EXPECT_EQ(2u, uiLines) << text;
    EXPECT_NE(std::string::npos, text.find(line)) << text;
  }
  sys()->setLogger(nullptr);
  pLogger->Release();
  fs::remove_all(dir);
  fs::copy(saved, dir, fs::copy_options::recursive);
  fs::remove_all(saved);
  IF_Db *pDb = open();
  ASSERT_NE(pDb, nullptr);
  pDb->Release();
}

TEST_F(DbOpenTest, FailedFirstOpenGivesEveryWaiterItsStatus) {
  std::vector<char> bytes = readAll(path());
  bytes[200] ^= 0x5A;
  ASSERT_TRUE(writeFileBytes(path(), bytes.data(), bytes.size()));
  constexpr int kThreads = 6;
  std::vector<RCODE> results(kThreads, TK_OK);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back([&, i] {
      IF_Db *pDb = nullptr;
      results[i] = sys()->dbOpen(path().c_str(), nullptr, nullptr, nullptr, true, &pDb);
      if (pDb) {
        pDb->Release();
      }
    });
  }
  for (auto &t : threads) {
    t.join();
  }
  for (RCODE rc : results) {
    EXPECT_EQ(rc, DB_ERR_HDR_CHECKSUM);
  }
  EXPECT_EQ(lookUp(path()), nullptr);
}

TEST_F(DbOpenTest, ConcurrentOpensShareOneObject) {
  constexpr int kThreads = 4;
  std::vector<IF_Db *> dbs(kThreads, nullptr);
  std::vector<RCODE> results(kThreads, TK_OK);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back([&, i] {
      results[i] = sys()->dbOpen(path().c_str(), nullptr, nullptr, nullptr, true, &dbs[i]);
    });
  }
  for (auto &t : threads) {
    t.join();
  }
  F_Database *pDatabase = lookUp(path());
  ASSERT_NE(pDatabase, nullptr);
  for (int i = 0; i < kThreads; i++) {
    EXPECT_EQ(results[i], TK_OK);
    ASSERT_NE(dbs[i], nullptr);
    EXPECT_EQ(static_cast<F_Db *>(dbs[i])->m_pDatabase, pDatabase);
  }
  EXPECT_EQ(pDatabase->m_uiOpenIFDbCount, static_cast<TKUINT>(kThreads));
  for (IF_Db *pDb : dbs) {
    pDb->Release();
  }
  EXPECT_EQ(lookUp(path()), nullptr);
}

// Run only as a child of the tests below (the path comes in the
// environment): opens the database and exits 0 on success, 1 when the lock
// file refuses it, 2 on any other failure.
TEST(DbOpenChild, DISABLED_OpenOnce) {
  const char *pszPath = getenv("AMBX_TEST_OPEN_PATH");
  if (!pszPath) {
    return;
  }
  IF_DbSystem *pSys = nullptr;
  if (AmbAllocDbSystem(&pSys) != TK_OK) {
    std::_Exit(3);
  }
  IF_Db *pDb = nullptr;
  RCODE rc = getenv("AMBX_TEST_OPEN_READ_ONLY")
                 ? pSys->dbOpenReadOnly(pszPath, nullptr, nullptr, nullptr, &pDb)
                 : pSys->dbOpen(pszPath, nullptr, nullptr, nullptr, true, &pDb);
  if (pDb) {
    pDb->Release();
  }
  pSys->Release();
  std::_Exit(rc == TK_OK ? 0 : rc == TK_ERR_ACCESS_DENIED ? 1 : 2);
}

int openInChild(const std::string &path, bool bReadOnly = false) {
  pid_t pid = fork();
  if (pid == 0) {
    setenv("AMBX_TEST_OPEN_PATH", path.c_str(), 1);
    if (bReadOnly) {
      setenv("AMBX_TEST_OPEN_READ_ONLY", "1", 1);
    }
    execl("/proc/self/exe", "ambrox_storage_tests", "--gtest_filter=DbOpenChild.*",
          "--gtest_also_run_disabled_tests", static_cast<char *>(nullptr));
    _exit(4);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 5;
}

TEST_F(DbOpenTest, TheLockFileKeepsOtherProcessesOutUntilTheClose) {
  IF_Db *pDb = open();
  ASSERT_NE(pDb, nullptr);
  EXPECT_TRUE(exists(lockPath()));
  EXPECT_EQ(tryLockInChild(lockPath()), 1);
  EXPECT_EQ(openInChild(path()), 1);
  pDb->Release();
  EXPECT_EQ(tryLockInChild(lockPath()), 0);
  EXPECT_EQ(openInChild(path()), 0);
}

TEST_F(DbOpenTest, AnotherProcessHoldingTheLockRefusesTheOpen) {
  LockHolder holder;
  ASSERT_TRUE(holder.start(lockPath()));
  IF_Db *pDb = nullptr;
  EXPECT_EQ(sys()->dbOpen(path().c_str(), nullptr, nullptr, nullptr, true, &pDb),
            TK_ERR_ACCESS_DENIED);
  EXPECT_EQ(pDb, nullptr);
  EXPECT_EQ(lookUp(path()), nullptr);
  holder.stop();
  pDb = open();
  ASSERT_NE(pDb, nullptr);
  pDb->Release();
}

TEST(LockFileName, CutAtTheFirstDotNextToTheControlFile) {
  ScratchDir dir;
  struct Case {
    const char *name;
    const char *lock;
  } cases[] = {
      {"reg.db", "reg.lck"}, {"reg.a.b", "reg.lck"}, {"reg", "reg.lck"}, {".hidden", ".lck"}};
  ToolkitTest::SetUpTestSuite();
  for (const Case &c : cases) {
    char szLock[256];
    ASSERT_EQ(ambLckFileName((dir / c.name).c_str(), szLock), TK_OK) << c.name;
    EXPECT_EQ(std::string(szLock), dir / c.lock) << c.name;
  }
  ToolkitTest::TearDownTestSuite();
}

TEST_F(DbOpenTest, WaitToCloseReturnsWhenTheLastHandleGoes) {
  EXPECT_EQ(sys()->waitToClose(path().c_str()), TK_OK); // not open
  IF_Db *pDb = open();
  ASSERT_NE(pDb, nullptr);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; i++) {
    waiters.emplace_back([&] {
      EXPECT_EQ(sys()->waitToClose(path().c_str()), TK_OK);
      woken++;
    });
  }
  // The waiters are queued once they are on the close-waiter list.
  for (int i = 0; i < 500; i++) {
    f_mutexLock(gv_AmbxSysData.hShareMutex);
    int n = 0;
    for (F_NOTIFY_LIST_ITEM *p = static_cast<F_Db *>(pDb)->m_pDatabase->m_pCloseNotifies; p;
         p = p->pNext) {
      n++;
    }
    f_mutexUnlock(gv_AmbxSysData.hShareMutex);
    if (n == 3) {
      break;
    }
    f_sleep(2);
  }
  EXPECT_EQ(woken.load(), 0);
  pDb->Release();
  for (auto &t : waiters) {
    t.join();
  }
  EXPECT_EQ(woken.load(), 3);
}

TEST_F(DbOpenTest, DeactivatedDatabaseRefusesUntilItIsClosed) {
  IF_Db *pDb = open();
  ASSERT_NE(pDb, nullptr);
  char szPath[256];
  ASSERT_EQ(pDb->getDbControlFileName(szPath, sizeof(szPath)), TK_OK);
  RecLogger *pLogger = new RecLogger;
  sys()->setLogger(pLogger);
  IF_Db *pDup = nullptr;
  ASSERT_EQ(sys()->dbDup(pDb, &pDup), TK_OK);
  sys()->deactivateOpenDb(path().c_str(), nullptr);
  // Marked once, with status 0.
  const std::string expected = "<2>[14/0]Database (" + std::string(szPath) +
                               ") must be closed because of a 0x0000 error, File=";
  const std::string marked = pLogger->text();
  EXPECT_EQ(0u, marked.find(expected)) << marked;
  sys()->deactivateOpenDb(nullptr, nullptr);
  // Marking again logs nothing. The background threads the open started may
  // still be opening their own handles, and each such refused open logs its
  // own reason from the open path, so only the marking's messages count.
  size_t nMarked = 0;
  const std::string again = pLogger->text();
  for (size_t pos = 0; (pos = again.find("File=database.cpp", pos)) != std::string::npos; pos++) {
    nMarked++;
  }
  EXPECT_EQ(1u, nMarked) << again;
  for (IF_Db *p : {pDb, pDup}) {
    EXPECT_EQ(p->getMustCloseRC(), TK_OK); // deactivation records status 0
    EXPECT_EQ(p->upgrade(nullptr), DB_ERR_MUST_CLOSE_DB);
    EXPECT_EQ(p->enableEncryption(), DB_ERR_MUST_CLOSE_DB);
    EXPECT_EQ(p->wrapKey(nullptr), DB_ERR_MUST_CLOSE_DB);
    EXPECT_EQ(p->rollOverDbKey(), DB_ERR_MUST_CLOSE_DB);
  }
  IF_Db *pNew = nullptr;
  EXPECT_EQ(sys()->dbOpen(path().c_str(), nullptr, nullptr, nullptr, true, &pNew),
            DB_ERR_MUST_CLOSE_DB);
  EXPECT_EQ(sys()->dbDup(pDb, &pNew), DB_ERR_MUST_CLOSE_DB);
  EXPECT_EQ(pNew, nullptr);
  pDb->Release();
  EXPECT_EQ(sys()->dbOpen(path().c_str(), nullptr, nullptr, nullptr, true, &pNew),
            DB_ERR_MUST_CLOSE_DB);
  pDup->Release();
  EXPECT_NE(pLogger->text().find(") must be closed because of a 0x0000 error, File="),
            std::string::npos);
  sys()->setLogger(nullptr);
  pLogger->Release();
  pNew = open();
  ASSERT_NE(pNew, nullptr);
  EXPECT_EQ(pNew->upgrade(nullptr), TK_OK);
  pNew->Release();
}

TEST_F(DbOpenTest, OpenFlagsChooseTheThreadsAFirstOpenStarts) {
  const struct {
    TKUINT uiFlags;
    bool bCheckpointThread;
    bool bIndexing;
  } cases[] = {
      {0, true, true}, {AMBX_ONLY_CP_THREAD, true, false}, {AMBX_DONT_RECOVER, false, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.uiFlags);
    const TKUINT uiStartsBefore = minimalUpperCounts().uiIndexingStarts;
    IF_Db *pDb = nullptr;
    ASSERT_EQ(TK_OK, fsys()->openDb(path().c_str(), nullptr, nullptr, nullptr, c.uiFlags, &pDb));
    F_Database *pDatabase = static_cast<F_Db *>(pDb)->m_pDatabase;
    EXPECT_EQ(c.bCheckpointThread, pDatabase->m_pCPThrd != nullptr);
    EXPECT_EQ(c.bIndexing ? 1u : 0u, minimalUpperCounts().uiIndexingStarts - uiStartsBefore);
    // The maintenance thread comes with the index builds.
    EXPECT_EQ(c.bIndexing, pDatabase->m_pMaintThrd != nullptr);
    // A later open of the same object starts nothing more.
    IF_Db *pAgain = open();
    EXPECT_EQ(c.bIndexing ? 1u : 0u, minimalUpperCounts().uiIndexingStarts - uiStartsBefore);
    pAgain->Release();
    pDb->Release();
  }
}

// The commit is done in memory when its header write fails: nothing can
// take it back, so the database must be closed.
TEST_F(DbOpenTest, AHeaderWriteFailureAfterTheCommitLeavesTheDatabaseMustClose) {
  IF_Db *pDb = open();
  ASSERT_NE(pDb, nullptr);
  F_Db *pFDb = static_cast<F_Db *>(pDb);
  ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_UPDATE_TRANS, 0, 0, nullptr));
  // A logged change, so that the commit writes the log and then the header.
  ASSERT_EQ(TK_OK, pDb->setNextNodeId(AMBX_DATA_COLLECTION, 50));
  const std::string ctl = path();
  F_FileFault fault = f_fileFaultInit(FSC_PWRITE);
  fault.pszPathPrefix = ctl.c_str();
  fault.uiTimes = 0;
  fault.iErrno = EIO;
  ASSERT_EQ(0, f_fileFaultAdd(fault));
  // The control file is opened again, so that the fault knows its writes.
  ASSERT_EQ(TK_OK, pFDb->getSFileHdl()->releaseFiles());
  const RCODE rc = pDb->transCommit(nullptr);
  const bool bFired = f_fileFaultFired(FSC_PWRITE) != 0;
  f_fileSysCallsReset();
  EXPECT_TRUE(bFired);
  EXPECT_NE(TK_OK, rc);
  EXPECT_EQ(pDb->getTransType(), AMBX_NO_TRANS);
  EXPECT_NE(TK_OK, pDb->getMustCloseRC());
  EXPECT_TRUE(pFDb->m_pDatabase->mustClose());
  // In memory the commit stands.
  EXPECT_EQ(50u, reservedCollection(pFDb, AMBX_DATA_COLLECTION)->ui64NextNodeId);
  EXPECT_EQ(DB_ERR_MUST_CLOSE_DB, pDb->transBegin(AMBX_UPDATE_TRANS, 0, 0, nullptr));
  EXPECT_EQ(DB_ERR_MUST_CLOSE_DB, pDb->setNextNodeId(AMBX_DATA_COLLECTION, 60));
  IF_Db *pNew = nullptr;
  EXPECT_EQ(DB_ERR_MUST_CLOSE_DB,
            sys()->dbOpen(path().c_str(), nullptr, nullptr, nullptr, true, &pNew));
  EXPECT_EQ(pNew, nullptr);
  pDb->Release();
  EXPECT_EQ(lookUp(path()), nullptr);
}

TEST_F(DbOpenTest, KeyOperationsHaveNoCipherAndChangeNothing) {
  IF_Db *pDb = open();
  ASSERT_NE(pDb, nullptr);
  F_Database *pDatabase = static_cast<F_Db *>(pDb)->m_pDatabase;
  const AMBX_DB_HDR before = pDatabase->m_lastCommittedDbHdr;
  EXPECT_EQ(pDb->enableEncryption(), DB_ERR_ENCRYPTION_UNAVAILABLE);
  EXPECT_EQ(pDb->wrapKey("secret"), DB_ERR_ENCRYPTION_UNAVAILABLE);
  EXPECT_EQ(pDb->wrapKey(nullptr), DB_ERR_ENCRYPTION_UNAVAILABLE);
  EXPECT_EQ(pDb->rollOverDbKey(), DB_ERR_ENCRYPTION_UNAVAILABLE);
  EXPECT_EQ(pDb->getTransType(), AMBX_NO_TRANS);
  const TKBYTE *pucB = reinterpret_cast<const TKBYTE *>(&before);
  const TKBYTE *pucA = reinterpret_cast<const TKBYTE *>(&pDatabase->m_lastCommittedDbHdr);
  for (size_t i = 0; i < sizeof(before); i++) {
    if (i >= 64 && i < 72) {
      continue; // the aborted transactions used up their ids
    }
    EXPECT_EQ(pucB[i], pucA[i]) << "header byte " << i;
  }
  EXPECT_EQ(pDb->upgrade(nullptr), TK_OK);

  ASSERT_EQ(pDb->transBegin(AMBX_UPDATE_TRANS, 0, 0, nullptr), TK_OK);
  EXPECT_EQ(pDb->enableEncryption(), DB_ERR_TRANS_ACTIVE);
  EXPECT_EQ(pDb->wrapKey("x"), DB_ERR_TRANS_ACTIVE);
  EXPECT_EQ(pDb->rollOverDbKey(), DB_ERR_TRANS_ACTIVE);
  EXPECT_EQ(pDb->transAbort(), TK_OK);
  pDb->Release();
}

TEST_F(DbOpenTest, ClosingInsideATransactionAbortsIt) {
  IF_Db *pDb = open();
  ASSERT_NE(pDb, nullptr);
  ASSERT_EQ(pDb->transBegin(AMBX_UPDATE_TRANS, 0, 0, nullptr), TK_OK);
  pDb->Release();
  IF_Db *pAgain = open();
  ASSERT_NE(pAgain, nullptr);
  ASSERT_EQ(pAgain->transBegin(AMBX_UPDATE_TRANS, 0, 0, nullptr), TK_OK);
  EXPECT_EQ(pAgain->transAbort(), TK_OK);
  pAgain->Release();
}

// A commit writes the header with the file state of the last checkpoint
// (the data files hold nothing newer): an open without recovery has that
// state from the header it read, not zeros.
TEST_F(DbOpenTest, ACommitAfterAnOpenWithoutRecoveryKeepsTheCheckpointState) {
  IF_Db *pDb = nullptr;
  ASSERT_EQ(TK_OK,
            fsys()->openDb(path().c_str(), nullptr, nullptr, nullptr, AMBX_DONT_RECOVER, &pDb));
  F_Database *pDatabase = static_cast<F_Db *>(pDb)->m_pDatabase;
  const AMBX_DB_HDR before = pDatabase->m_lastCommittedDbHdr;
  ASSERT_NE(0u, before.ui32LogicalEOF);
  ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_UPDATE_TRANS, 0, 0, nullptr));
  // A logged change, so that the commit writes the log and the header.
  ASSERT_EQ(TK_OK, pDb->setNextNodeId(AMBX_DATA_COLLECTION, 50));
  ASSERT_EQ(TK_OK, pDb->transCommit(nullptr));
  pDb->Release();

  AMBX_DB_HDR onDisk{};
  ASSERT_NO_FATAL_FAILURE(readDiskHdr(&onDisk));
  EXPECT_EQ(before.ui32LogicalEOF, onDisk.ui32LogicalEOF);
  EXPECT_EQ(before.ui32FirstLFBlkAddr, onDisk.ui32FirstLFBlkAddr);
  EXPECT_EQ(before.ui32FirstAvailBlkAddr, onDisk.ui32FirstAvailBlkAddr);
  // The next open recovers the commit from the log.
  pDb = open();
  ASSERT_NE(pDb, nullptr);
  std::string why;
  EXPECT_EQ(TK_OK, checkReservedTrees(static_cast<F_Db *>(pDb), &why)) << why;
  EXPECT_EQ(50u, nextNodeId(pDb, AMBX_DATA_COLLECTION));
  pDb->Release();
}

namespace {

// Every file below a folder with its bytes, by path.
std::map<std::string, std::vector<char>> snapshot(const std::string &dir) {
  std::map<std::string, std::vector<char>> files;
  for (const auto &entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) {
      files[entry.path().string()] = readAll(entry.path().string());
    }
  }
  return files;
}

// The calls that change a file or make it durable, counted for every file.
std::atomic<int> g_changingCalls{0};
ssize_t (*g_realPwrite)(int, const void *, size_t, off64_t) = nullptr;
int (*g_realFdatasync)(int) = nullptr;
int (*g_realFtruncate)(int, off64_t) = nullptr;
ssize_t countedPwrite(int fd, const void *pv, size_t len, off64_t off) {
  g_changingCalls++;
  return g_realPwrite(fd, pv, len, off);
}
int countedFdatasync(int fd) {
  g_changingCalls++;
  return g_realFdatasync(fd);
}
int countedFtruncate(int fd, off64_t len) {
  g_changingCalls++;
  return g_realFtruncate(fd, len);
}
void countChangingCalls() {
  g_changingCalls = 0;
  g_realPwrite = gv_fileSysCalls.pwrite;
  g_realFdatasync = gv_fileSysCalls.fdatasync;
  g_realFtruncate = gv_fileSysCalls.ftruncate;
  gv_fileSysCalls.pwrite = countedPwrite;
  gv_fileSysCalls.fdatasync = countedFdatasync;
  gv_fileSysCalls.ftruncate = countedFtruncate;
}

} // namespace

// A database closed cleanly has nothing to replay and nothing to
// checkpoint: opening it (recovery included), reading and closing it
// writes, cuts and syncs nothing, so its files stay as they were. One that
// was not closed cleanly is still replayed and checkpointed at its next
// open. (The first open after a session that logged may cut the log file
// at its recorded end, once.)
TEST_F(DbOpenTest, OnlyAnOpenWithWorkToRecoverWritesAnything) {
  const auto commitNextNodeId = [&](IF_Db *pDb, TKUINT64 ui64Id) {
    ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_UPDATE_TRANS, 0, 0, nullptr));
    ASSERT_EQ(TK_OK, pDb->setNextNodeId(AMBX_DATA_COLLECTION, ui64Id));
    ASSERT_EQ(TK_OK, pDb->transCommit(nullptr));
  };
  const auto openReadClose = [&] {
    IF_Db *pDb = open();
    ASSERT_NE(pDb, nullptr);
    EXPECT_EQ(TK_OK, pDb->transBegin(AMBX_READ_TRANS, 0, 0, nullptr));
    EXPECT_EQ(TK_OK, pDb->transAbort());
    pDb->Release();
  };
  // Opens and closes that must leave the files alone.
  const auto expectUntouched = [&](int iRounds) {
    for (int iRound = 0; iRound < iRounds; iRound++) {
      SCOPED_TRACE(iRound);
      const auto before = snapshot(m_fx.dir());
      countChangingCalls();
      openReadClose();
      const int iCalls = g_changingCalls;
      f_fileSysCallsReset();
      EXPECT_EQ(0, iCalls);
      EXPECT_TRUE(before == snapshot(m_fx.dir()));
    }
  };

  // A session that logged and closed cleanly.
  IF_Db *pDb = open();
  ASSERT_NE(pDb, nullptr);
  commitNextNodeId(pDb, 40);
  pDb->Release();
  openReadClose();
  expectUntouched(2);

  // A commit logged by an open without recovery, and no checkpoint at its
  // close: the next open must replay it and write the checkpoint.
  ASSERT_EQ(TK_OK,
            fsys()->openDb(path().c_str(), nullptr, nullptr, nullptr, AMBX_DONT_RECOVER, &pDb));
  commitNextNodeId(pDb, 50);
  const AMBX_DB_HDR committed = static_cast<F_Db *>(pDb)->m_pDatabase->m_lastCommittedDbHdr;
  pDb->Release();
  const auto before = snapshot(m_fx.dir());
  countChangingCalls();
  pDb = open();
  const int iCalls = g_changingCalls;
  f_fileSysCallsReset();
  ASSERT_NE(pDb, nullptr);
  EXPECT_LT(0, iCalls);
  EXPECT_EQ(50u, nextNodeId(pDb, AMBX_DATA_COLLECTION));
  pDb->Release();
  EXPECT_FALSE(before == snapshot(m_fx.dir()));
  AMBX_DB_HDR onDisk{};
  ASSERT_NO_FATAL_FAILURE(readDiskHdr(&onDisk));
  // The checkpoint took in the replayed commit.
  EXPECT_LE(committed.ui64CurrTransID, onDisk.ui64RflLastCPTransID);

  // Closed cleanly again, the database is left alone again.
  openReadClose();
  expectUntouched(1);
}

// ---------------------------------------------------------------------------
// Read-only opens
// ---------------------------------------------------------------------------

namespace {

// A read-only file system as the file layer sees it: every open for
// writing or creating, and every call that changes a file or a folder,
// fails with EROFS and is counted.
std::atomic<int> g_refusedWrites{0};
int (*g_realOpen)(const char *, int, mode_t) = nullptr;
int roOpen(const char *pszPath, int iFlags, mode_t mode) {
  if ((iFlags & O_ACCMODE) != O_RDONLY || (iFlags & (O_CREAT | O_TRUNC))) {
    g_refusedWrites++;
    errno = EROFS;
    return -1;
  }
  return g_realOpen(pszPath, iFlags, mode);
}
template <typename... Args> int roRefused(Args...) {
  g_refusedWrites++;
  errno = EROFS;
  return -1;
}
ssize_t roPwrite(int, const void *, size_t, off64_t) {
  g_refusedWrites++;
  errno = EBADF;
  return -1;
}
void makeFileSystemReadOnly() {
  g_refusedWrites = 0;
  g_realOpen = gv_fileSysCalls.open;
  gv_fileSysCalls.open = roOpen;
  gv_fileSysCalls.pwrite = roPwrite;
  gv_fileSysCalls.ftruncate = roRefused<int, off64_t>;
  gv_fileSysCalls.fdatasync = roRefused<int>;
  gv_fileSysCalls.unlink = roRefused<const char *>;
  gv_fileSysCalls.rmdir = roRefused<const char *>;
  gv_fileSysCalls.mkdir = roRefused<const char *, mode_t>;
  gv_fileSysCalls.chmod = roRefused<const char *, mode_t>;
  gv_fileSysCalls.rename = roRefused<const char *, const char *>;
  gv_fileSysCalls.renameNoReplace = roRefused<const char *, const char *>;
}

} // namespace

// On storage that cannot be written, a database closed cleanly opens
// read-only and reads; nothing is written, made or synced, no thread that
// writes starts, and updates are refused with their own status.
TEST_F(DbOpenTest, AReadOnlyOpenReadsWithoutWritingAnything) {
  IF_Db *pDb = open();
  ASSERT_NE(pDb, nullptr);
  ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_UPDATE_TRANS, 0, 0, nullptr));
  ASSERT_EQ(TK_OK, pDb->setNextNodeId(AMBX_DATA_COLLECTION, 40));
  ASSERT_EQ(TK_OK, pDb->transCommit(nullptr));
  pDb->Release();
  // The open after a session that logged may cut the log once; the
  // snapshot is taken after it.
  open()->Release();
  const auto before = snapshot(m_fx.dir());

  makeFileSystemReadOnly();
  RCODE rc = TK_OK;
  EXPECT_EQ(nullptr, open(&rc));
  EXPECT_NE(TK_OK, rc);
  EXPECT_LT(0, g_refusedWrites.load()) << "the stand-in refused nothing";
  g_refusedWrites = 0;

  ASSERT_EQ(TK_OK, sys()->dbOpenReadOnly(path().c_str(), nullptr, nullptr, nullptr, &pDb));
  F_Database *pDatabase = static_cast<F_Db *>(pDb)->m_pDatabase;
  EXPECT_TRUE(pDatabase->readOnly());
  EXPECT_EQ(nullptr, pDatabase->m_pCPThrd);
  EXPECT_EQ(nullptr, pDatabase->m_pMaintThrd);
  EXPECT_EQ(40u, nextNodeId(pDb, AMBX_DATA_COLLECTION));
  std::string why;
  EXPECT_EQ(TK_OK, checkReservedTrees(static_cast<F_Db *>(pDb), &why)) << why;
  EXPECT_EQ(DB_ERR_OPENED_READ_ONLY, pDb->transBegin(AMBX_UPDATE_TRANS, 0, 0, nullptr));
  EXPECT_EQ(AMBX_NO_TRANS, pDb->getTransType());
  // A read transaction still begins after the refusal.
  EXPECT_EQ(TK_OK, pDb->transBegin(AMBX_READ_TRANS, 0, 0, nullptr));
  EXPECT_EQ(TK_OK, pDb->transAbort());
  // Handles of the other kind are refused while it is open; another
  // read-only handle shares the object, and so does a duplicate.
  IF_Db *pOther = nullptr;
  EXPECT_EQ(DB_ERR_OPENED_READ_ONLY,
            sys()->dbOpen(path().c_str(), nullptr, nullptr, nullptr, true, &pOther));
  ASSERT_EQ(TK_OK, sys()->dbOpenReadOnly(path().c_str(), nullptr, nullptr, nullptr, &pOther));
  EXPECT_EQ(pDatabase, static_cast<F_Db *>(pOther)->m_pDatabase);
  pOther->Release();
  ASSERT_EQ(TK_OK, sys()->dbDup(pDb, &pOther));
  EXPECT_EQ(DB_ERR_OPENED_READ_ONLY, pOther->transBegin(AMBX_UPDATE_TRANS, 0, 0, nullptr));
  pOther->Release();
  pDb->Release();
  const int iRefused = g_refusedWrites;
  f_fileSysCallsReset();
  EXPECT_EQ(0, iRefused);
  EXPECT_TRUE(before == snapshot(m_fx.dir()));

  // Open for writing here, the database is not opened read-only beside it.
  pDb = open();
  ASSERT_NE(pDb, nullptr);
  EXPECT_EQ(DB_ERR_DATABASE_OPEN,
            sys()->dbOpenReadOnly(path().c_str(), nullptr, nullptr, nullptr, &pOther));
  pDb->Release();
}

// A database whose log holds work past its last checkpoint needs a
// recovery, which writes: the read-only open says so and leaves every file
// as it was; once an open for writing has recovered it, it opens read-only.
TEST_F(DbOpenTest, AReadOnlyOpenRefusesADatabaseThatNeedsRecovery) {
  IF_Db *pDb = nullptr;
  ASSERT_EQ(TK_OK,
            fsys()->openDb(path().c_str(), nullptr, nullptr, nullptr, AMBX_DONT_RECOVER, &pDb));
  ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_UPDATE_TRANS, 0, 0, nullptr));
  ASSERT_EQ(TK_OK, pDb->setNextNodeId(AMBX_DATA_COLLECTION, 50));
  ASSERT_EQ(TK_OK, pDb->transCommit(nullptr));
  pDb->Release();
  const auto before = snapshot(m_fx.dir());

  makeFileSystemReadOnly();
  EXPECT_EQ(DB_ERR_NEEDS_RECOVERY,
            sys()->dbOpenReadOnly(path().c_str(), nullptr, nullptr, nullptr, &pDb));
  EXPECT_EQ(nullptr, pDb);
  EXPECT_EQ(nullptr, lookUp(path()));
  const int iRefused = g_refusedWrites;
  f_fileSysCallsReset();
  EXPECT_EQ(0, iRefused);
  EXPECT_TRUE(before == snapshot(m_fx.dir()));

  open()->Release();
  ASSERT_EQ(TK_OK, sys()->dbOpenReadOnly(path().c_str(), nullptr, nullptr, nullptr, &pDb));
  EXPECT_EQ(50u, nextNodeId(pDb, AMBX_DATA_COLLECTION));
  pDb->Release();
}

// A read-only open locks the lock file shared: writers of other processes
// are refused while it lives and readers are not; a writer's lock refuses
// it. Without a lock file it reads unlocked and makes none.
TEST_F(DbOpenTest, AReadOnlyOpenAndWritersOfOtherProcessesExcludeEachOther) {
  IF_Db *pDb = nullptr;
  ASSERT_EQ(TK_OK, sys()->dbOpenReadOnly(path().c_str(), nullptr, nullptr, nullptr, &pDb));
  EXPECT_EQ(1, tryLockInChild(lockPath()));
  EXPECT_EQ(1, openInChild(path()));
  EXPECT_EQ(0, openInChild(path(), true));
  pDb->Release();
  EXPECT_EQ(0, openInChild(path()));
  {
    LockHolder holder;
    ASSERT_TRUE(holder.start(lockPath()));
    EXPECT_EQ(TK_ERR_ACCESS_DENIED,
              sys()->dbOpenReadOnly(path().c_str(), nullptr, nullptr, nullptr, &pDb));
    EXPECT_EQ(nullptr, lookUp(path()));
  }
  ASSERT_EQ(0, unlink(lockPath().c_str()));
  ASSERT_EQ(TK_OK, sys()->dbOpenReadOnly(path().c_str(), nullptr, nullptr, nullptr, &pDb));
  pDb->Release();
  EXPECT_FALSE(exists(lockPath()));
}

TEST_F(DbOpenTest, OpenCloseLoop) {
  for (int i = 0; i < 20; i++) {
    IF_Db *pDb = open();
    ASSERT_NE(pDb, nullptr);
    ASSERT_EQ(pDb->transBegin(AMBX_UPDATE_TRANS, 0, 0, nullptr), TK_OK);
    ASSERT_EQ(pDb->transCommit(nullptr), TK_OK);
    pDb->Release();
  }
}

TEST(Cryptor, EveryOperationReportsNoCipher) {
  F_Cryptor *pKey = new F_Cryptor;
  TKBYTE buf[32] = {};
  TKUINT uiLen = sizeof(buf);
  TKBYTE *pucOut = nullptr;
  TKUINT32 ui32Len = 0;
  TKUINT uiSize = 0;
  void *pv = nullptr;
  const RCODE kNone = DB_ERR_ENCRYPTION_UNAVAILABLE;
  EXPECT_EQ(pKey->init(true, AMBX_ENC_AES), kNone);
  EXPECT_EQ(pKey->init(false, AMBX_ENC_DES3), kNone);
  EXPECT_EQ(pKey->generateEncryptionKey(256), kNone);
  EXPECT_EQ(pKey->generateWrappingKey(256), kNone);
  EXPECT_EQ(pKey->generateEncryptionKeyAES(256), kNone);
  EXPECT_EQ(pKey->generateEncryptionKeyDES3(168), kNone);
  EXPECT_EQ(pKey->generateWrappingKeyAES(256), kNone);
  EXPECT_EQ(pKey->generateWrappingKeyDES3(168), kNone);
  EXPECT_EQ(pKey->encryptToStore(buf, 16, buf, &uiLen, buf), kNone);
  EXPECT_EQ(pKey->decryptFromStore(buf, 16, buf, &uiLen, buf), kNone);
  EXPECT_EQ(pKey->encryptToStoreAES(buf, 16, buf, &uiLen, buf), kNone);
  EXPECT_EQ(pKey->decryptFromStoreAES(buf, 16, buf, &uiLen, buf), kNone);
  EXPECT_EQ(pKey->encryptToStoreDES3(buf, 16, buf, &uiLen, buf), kNone);
  EXPECT_EQ(pKey->decryptFromStoreDES3(buf, 16, buf, &uiLen, buf), kNone);
  EXPECT_EQ(pKey->wrapKey(&pucOut, &ui32Len, nullptr), kNone);
  EXPECT_EQ(pKey->unwrapKey(buf, 16, nullptr), kNone);
  EXPECT_EQ(pKey->getWrappingKey(&pv), kNone);
  EXPECT_EQ(pKey->getKeyToStore(&pucOut, &ui32Len, "pw", nullptr), kNone);
  EXPECT_EQ(pKey->setKeyFromStore(buf, "pw", nullptr), kNone);
  EXPECT_EQ(pKey->extractKey(&pucOut, &ui32Len, &uiSize), kNone);
  EXPECT_EQ(pKey->injectKey(buf, 16, 128), kNone);
  EXPECT_EQ(pKey->generateIV(16, buf), kNone);
  EXPECT_EQ(pKey->getIVLen(), 0u);
  EXPECT_EQ(pucOut, nullptr);
  pKey->Release();
  for (TKBYTE b : buf) {
    EXPECT_EQ(b, 0);
  }
  EXPECT_EQ(ambEncryptBuffer(buf, &uiLen), kNone);
  EXPECT_EQ(ambDecryptBuffer(buf, &uiLen), kNone);
}

// ---- Removal ----

class DbRemoveTest : public DbOpenTest {
protected:
  std::string rflDir() { return m_fx.dir() + "/test.rfl"; }
  void touch(const std::string &p) {
    std::ofstream out(p);
    out << "x";
  }
};

TEST_F(DbRemoveTest, RemovesTheSetAndOnlyTheLogFiles) {
  mkdir(rflDir().c_str(), 0700);
  touch(rflDir() + "/00000001.log");
  touch(rflDir() + "/notes.txt");
  touch(m_fx.dir() + "/test.02");
  ASSERT_EQ(sys()->dbRemove(path().c_str(), nullptr, nullptr, true), TK_OK);
  EXPECT_FALSE(exists(path()));
  EXPECT_FALSE(exists(m_fx.dir() + "/test.01"));
  EXPECT_FALSE(exists(m_fx.dir() + "/test.02"));
  EXPECT_FALSE(exists(lockPath()));
  EXPECT_FALSE(exists(rflDir() + "/00000001.log"));
  EXPECT_TRUE(exists(rflDir() + "/notes.txt"));
  // Files already gone: 0.
  EXPECT_EQ(sys()->dbRemove(path().c_str(), nullptr, nullptr, true), TK_OK);
  EXPECT_EQ(sys()->dbRemove(nullptr, nullptr, nullptr, true), TK_ERR_INVALID_PATH);
  EXPECT_EQ(sys()->dbRemove((m_fx.dir() + "/nodir/x.db").c_str(), nullptr, nullptr, true), TK_OK);
}

TEST_F(DbRemoveTest, TheLogDirectoryGoesWhenItHeldOnlyLogFiles) {
  mkdir(rflDir().c_str(), 0700);
  touch(rflDir() + "/00000001.log");
  touch(rflDir() + "/0000000A.LOG");
  ASSERT_EQ(sys()->dbRemove(path().c_str(), nullptr, nullptr, false), TK_OK);
  EXPECT_TRUE(exists(rflDir() + "/00000001.log"));
  ASSERT_EQ(sys()->dbRemove(path().c_str(), nullptr, nullptr, true), TK_OK);
  EXPECT_FALSE(exists(rflDir()));
}

TEST_F(DbRemoveTest, AnOpenDatabaseIsRefused) {
  IF_Db *pDb = open();
  ASSERT_NE(pDb, nullptr);
  EXPECT_EQ(sys()->dbRemove(path().c_str(), nullptr, nullptr, true), DB_ERR_DATABASE_OPEN);
  EXPECT_TRUE(exists(path()));
  pDb->Release();
}

TEST_F(DbRemoveTest, ALockHeldElsewhereRefusesAndDeletesNothing) {
  LockHolder holder;
  ASSERT_TRUE(holder.start(lockPath()));
  const std::vector<char> before = readAll(path());
  EXPECT_EQ(sys()->dbRemove(path().c_str(), nullptr, nullptr, true), TK_ERR_ACCESS_DENIED);
  EXPECT_EQ(readAll(path()), before);
  EXPECT_TRUE(exists(m_fx.dir() + "/test.01"));
  EXPECT_TRUE(exists(lockPath()));
  holder.stop();
  EXPECT_EQ(sys()->dbRemove(path().c_str(), nullptr, nullptr, true), TK_OK);
  EXPECT_FALSE(exists(path()));
}

} // namespace

// ---- Create ----

namespace {

class DbCreateTest : public DbOpenTest {
protected:
  std::string newPath() { return m_fx.dir() + "/new.db"; }
  RCODE create(IF_Db **ppDb, const char *pszDictBuf = nullptr, const std::string &p = "") {
    return sys()->dbCreate((p.empty() ? newPath() : p).c_str(), nullptr, nullptr, nullptr,
                           pszDictBuf, nullptr, ppDb);
  }
  AMBX_DB_HDR diskHeader(const std::string &p) {
    AMBX_DB_HDR hdr{};
    std::vector<char> bytes = readAll(p);
    if (bytes.size() >= sizeof(hdr)) {
      memcpy(&hdr, bytes.data(), sizeof(hdr));
    }
    return hdr;
  }
};

TEST_F(DbCreateTest, NewDatabaseHeaderAndReopen) {
  IF_Db *pDb = nullptr;
  ASSERT_EQ(create(&pDb), TK_OK);
  ASSERT_NE(pDb, nullptr);
  F_Database *pDatabase = static_cast<F_Db *>(pDb)->m_pDatabase;
  EXPECT_TRUE(pDatabase->m_bInLimitedMode);
  EXPECT_EQ(pDatabase->m_rcLimitedCode, DB_ERR_DB_NOT_ENCRYPTED);
  EXPECT_NE(pDatabase->m_pCPThrd, nullptr);
  EXPECT_TRUE(exists(m_fx.dir() + "/new.01"));
  EXPECT_TRUE(exists(m_fx.dir() + "/new.lck"));
  EXPECT_EQ(tryLockInChild(m_fx.dir() + "/new.lck"), 1);
  // The dictionary transaction, committed with a forced checkpoint and
  // nothing logged.
  AMBX_DB_HDR hdr = diskHeader(newPath());
  EXPECT_EQ(hdr.ui64TransCommitCnt, 1u);
  EXPECT_EQ(hdr.ui64LastRflCommitID, 0u);
  EXPECT_EQ(hdr.ui32RflLastTransOffset, 0u);
  EXPECT_EQ(hdr.ui32RflLastCPFileNum, 1u);
  EXPECT_EQ(hdr.ui32RflLastCPOffset, 512u);
  EXPECT_FALSE(exists(m_fx.dir() + "/new.rfl/00000001.log"));

  IF_Db *pAgain = nullptr;
  EXPECT_EQ(create(&pAgain), TK_ERR_ACCESS_DENIED); // open in this process
  pDb->Release();
  EXPECT_EQ(lookUp(newPath()), nullptr);
  EXPECT_EQ(tryLockInChild(m_fx.dir() + "/new.lck"), 0);

  ASSERT_EQ(sys()->dbOpen(newPath().c_str(), nullptr, nullptr, nullptr, true, &pAgain), TK_OK);
  ASSERT_EQ(pAgain->transBegin(AMBX_UPDATE_TRANS, 0, 0, nullptr), TK_OK);
  ASSERT_EQ(pAgain->transCommit(nullptr), TK_OK);
  pAgain->Release();
  ASSERT_EQ(sys()->dbOpen(newPath().c_str(), nullptr, nullptr, nullptr, true, &pAgain), TK_OK);
  pAgain->Release();
}

// Also a temporary database's create: the files of the name are someone
// else's and stay.
TEST_F(DbCreateTest, CreateOverAnExistingControlFileChangesNothing) {
  const std::vector<char> before = readAll(path());
  const std::vector<char> dataBefore = readAll(m_fx.dir() + "/test.01");
  for (bool bTempDb : {false, true}) {
    SCOPED_TRACE(bTempDb ? "temporary database" : "database");
    IF_Db *pDb = reinterpret_cast<IF_Db *>(1);
    EXPECT_EQ(fsys()->dbCreate(path().c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, bTempDb,
                               &pDb),
              DB_ERR_FILE_EXISTS);
    EXPECT_EQ(pDb, nullptr);
    EXPECT_EQ(readAll(path()), before);
    EXPECT_EQ(readAll(m_fx.dir() + "/test.01"), dataBefore);
    EXPECT_EQ(lookUp(path()), nullptr);
  }
  IF_Db *pDb = nullptr;
  EXPECT_EQ(sys()->dbCreate(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &pDb),
            TK_ERR_INVALID_PATH);
}

TEST_F(DbCreateTest, AFailedDictionaryLeavesNoFiles) {
  IF_Db *pDb = nullptr;
  // A malformed dictionary text: an attribute value without quotes.
  EXPECT_NE(create(&pDb, "<dict a=1/>"), TK_OK);
  EXPECT_EQ(pDb, nullptr);
  EXPECT_FALSE(exists(newPath()));
  EXPECT_FALSE(exists(m_fx.dir() + "/new.01"));
  EXPECT_FALSE(exists(m_fx.dir() + "/new.lck"));
  EXPECT_FALSE(exists(m_fx.dir() + "/new.rfl"));
  EXPECT_EQ(lookUp(newPath()), nullptr);
  ASSERT_EQ(create(&pDb), TK_OK);
  pDb->Release();
}

TEST_F(DbCreateTest, ALockHeldElsewhereRefusesTheCreate) {
  LockHolder holder;
  ASSERT_TRUE(holder.start(m_fx.dir() + "/new.lck"));
  IF_Db *pDb = nullptr;
  EXPECT_EQ(create(&pDb), TK_ERR_ACCESS_DENIED);
  EXPECT_FALSE(exists(newPath()));
  EXPECT_FALSE(exists(m_fx.dir() + "/new.01"));
  EXPECT_TRUE(exists(m_fx.dir() + "/new.lck"));
  holder.stop();
  ASSERT_EQ(create(&pDb), TK_OK);
  pDb->Release();
}

TEST_F(DbCreateTest, CreateMakesAMissingDirectory) {
  const std::string p = m_fx.dir() + "/sub/dir/x.db";
  IF_Db *pDb = nullptr;
  ASSERT_EQ(create(&pDb, nullptr, p), TK_OK);
  pDb->Release();
  EXPECT_TRUE(exists(p));
  EXPECT_EQ(sys()->dbRemove(p.c_str(), nullptr, nullptr, true), TK_OK);
  EXPECT_FALSE(exists(p));
  EXPECT_FALSE(exists(m_fx.dir() + "/sub/dir/x.01"));
  EXPECT_FALSE(exists(m_fx.dir() + "/sub/dir/x.lck"));
}

TEST_F(DbCreateTest, TemporaryDatabase) {
  const std::string p = m_fx.dir() + "/tmp.db";
  IF_Db *pDb = nullptr;
  ASSERT_EQ(fsys()->dbCreate(p.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, true, &pDb),
            TK_OK);
  F_Db *pFDb = static_cast<F_Db *>(pDb);
  F_Database *pDatabase = pFDb->m_pDatabase;
  EXPECT_TRUE(pDatabase->isTemporary());
  EXPECT_EQ(pDatabase->m_pCPThrd, nullptr);
  EXPECT_FALSE(exists(m_fx.dir() + "/tmp.lck"));
  // More new blocks than a 1 MiB cache holds: the cache spills them to the
  // data file.
  ASSERT_EQ(TK_OK, sys()->setHardMemoryLimit(0, false, 0, 0x100000, 0, false));
  for (TKUINT ui = 1; ui <= 600; ui++) {
    LFILE lf{};
    ASSERT_EQ(TK_OK, pDatabase->lFileCreate(pFDb, &lf, nullptr, ui, AMB_LF_INDEX, false, true, 0))
        << ui;
  }
  EXPECT_TRUE(exists(m_fx.dir() + "/tmp.01"));
  pDb->Release();
  EXPECT_EQ(sys()->dbRemove(p.c_str(), nullptr, nullptr, true), TK_OK);
  EXPECT_FALSE(exists(p));
  EXPECT_FALSE(exists(m_fx.dir() + "/tmp.01"));
}

} // namespace

namespace {

TEST_F(DbCreateTest, AWriteFailureAtAnyStepLeavesNothingBehind) {
  const std::string prefix = m_fx.dir() + "/new";
  int failures = 0;
  for (unsigned uiNth = 1; uiNth < 64; uiNth++) {
    F_FileFault fault = f_fileFaultInit(FSC_PWRITE);
    fault.uiNth = uiNth;
    fault.pszPathPrefix = prefix.c_str();
    fault.iErrno = EIO;
    ASSERT_EQ(f_fileFaultAdd(fault), 0);
    IF_Db *pDb = nullptr;
    RCODE rc = create(&pDb);
    const bool bFired = f_fileFaultFired(FSC_PWRITE) != 0;
    f_fileSysCallsReset();
    if (rc == TK_OK) {
      // Every write of a create has had its turn.
      EXPECT_FALSE(bFired);
      pDb->Release();
      break;
    }
    failures++;
    EXPECT_EQ(pDb, nullptr);
    EXPECT_FALSE(exists(newPath())) << "write " << uiNth;
    EXPECT_FALSE(exists(m_fx.dir() + "/new.01")) << "write " << uiNth;
    EXPECT_FALSE(exists(m_fx.dir() + "/new.lck")) << "write " << uiNth;
    EXPECT_EQ(lookUp(newPath()), nullptr);
  }
  EXPECT_GT(failures, 1);
  IF_Db *pDb = nullptr;
  ASSERT_EQ(sys()->dbOpen(newPath().c_str(), nullptr, nullptr, nullptr, true, &pDb), TK_OK);
  pDb->Release();
}

} // namespace

// ---- Two processes creating one path ----

namespace {

// Run only as a child of the race test (the path comes in the environment):
// creates the database and exits 0 on success, 1 on a refusal.
TEST(DbCreateChild, DISABLED_CreateOnce) {
  const char *pszPath = getenv("AMBX_TEST_CREATE_PATH");
  if (!pszPath) {
    return;
  }
  IF_DbSystem *pSys = nullptr;
  if (AmbAllocDbSystem(&pSys) != TK_OK) {
    std::_Exit(2);
  }
  IF_Db *pDb = nullptr;
  RCODE rc = pSys->dbCreate(pszPath, nullptr, nullptr, nullptr, nullptr, nullptr, &pDb);
  if (pDb) {
    pDb->Release();
  }
  pSys->Release();
  std::_Exit(rc == TK_OK ? 0 : 1);
}

pid_t spawnCreator(const std::string &path) {
  pid_t pid = fork();
  if (pid == 0) {
    setenv("AMBX_TEST_CREATE_PATH", path.c_str(), 1);
    execl("/proc/self/exe", "ambrox_storage_tests", "--gtest_filter=DbCreateChild.*",
          "--gtest_also_run_disabled_tests", static_cast<char *>(nullptr));
    _exit(3);
  }
  return pid;
}

TEST_F(DbCreateTest, TwoProcessesCreatingOnePathOneWins) {
  for (int round = 0; round < 20; round++) {
    const std::string p = m_fx.dir() + "/race" + std::to_string(round) + ".db";
    pid_t a = spawnCreator(p);
    pid_t b = spawnCreator(p);
    int sa = 0, sb = 0;
    waitpid(a, &sa, 0);
    waitpid(b, &sb, 0);
    ASSERT_TRUE(WIFEXITED(sa) && WIFEXITED(sb));
    const int ea = WEXITSTATUS(sa), eb = WEXITSTATUS(sb);
    EXPECT_TRUE((ea == 0 && eb == 1) || (ea == 1 && eb == 0))
        << "round " << round << ": " << ea << " " << eb;
    IF_Db *pDb = nullptr;
    ASSERT_EQ(sys()->dbOpen(p.c_str(), nullptr, nullptr, nullptr, true, &pDb), TK_OK)
        << "round " << round;
    std::string why;
    EXPECT_EQ(TK_OK, checkReservedTrees(static_cast<F_Db *>(pDb), &why))
        << "round " << round << ": " << why;
    pDb->Release();
  }
}

} // namespace
