// A full device, made through the file hook (ENOSPC cannot be made real
// without privileges): the log's disk-full state, and what acknowledged
// commits keep.
#include "support/crash_harness.h"
#include "support/reserved_trees.h"
#include "support/storage_env.h"

#include "ambrox/db/db.h"
#include "ambrox/storage/database.h"
#include "ambrox/storage/dbhdr.h"
#include "ambrox/storage/rfl.h"

#include <gtest/gtest.h>

#include <functional>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

using namespace crash_harness;

namespace {

constexpr TKUINT kTestColl = 102;

class FullDisk : public ::testing::Test {
protected:
  void SetUp() override {
    f_fileSysCallsReset();
    ASSERT_TRUE(m_dir.ok());
    ASSERT_EQ(TK_OK, AmbAllocDbSystem(&m_pSys));
    m_pSys->setCheckpointInterval(3600);
    m_path = m_dir.path() + "/full.db";
    AMBX_CREATE_OPTS opts{};
    opts.bKeepRflFiles = 1;
    IF_Db *pDb = nullptr;
    ASSERT_EQ(TK_OK,
              m_pSys->dbCreate(m_path.c_str(), nullptr, nullptr, nullptr, nullptr, &opts, &pDb));
    pDb->Release();
  }
  void TearDown() override {
    f_fileSysCallsReset();
    if (m_pSys) {
      m_pSys->Release();
    }
  }
  static RCODE raise(IF_Db *pDb, TKUINT64 ui64Value) {
    RCODE rc = pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr);
    if (rc != TK_OK) {
      return rc;
    }
    if ((rc = pDb->setNextNodeId(AMBX_DATA_COLLECTION, ui64Value)) != TK_OK) {
      (void)pDb->transAbort();
      return rc;
    }
    return pDb->transCommit(nullptr);
  }

  // Raises until the refusal (0xD144) ends, which takes a checkpoint of
  // the checkpoint thread (its failed-log reason; about once a second).
  static RCODE raiseOnceRefusalEnds(IF_Db *pDb, TKUINT64 ui64Value) {
    RCODE rc = raise(pDb, ui64Value);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (rc == DB_ERR_RFL_DEVICE_FAILED && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      rc = raise(pDb, ui64Value);
    }
    return rc;
  }
  // A database with the test collection, its header patched by fn.
  void makeWithTestTree(const std::function<void(AMBX_DB_HDR *)> &fn) {
    (void)m_pSys->dbRemove(m_path.c_str(), nullptr, nullptr, true);
    Workload w;
    w.vehicles.push_back(btEditVehicle(0, kTestColl, 0));
    ASSERT_EQ(TK_OK, createDatabase(m_pSys, m_path, w));
    std::fstream f(m_path, std::ios::binary | std::ios::in | std::ios::out);
    AMBX_DB_HDR hdr;
    f.read(reinterpret_cast<char *>(&hdr), sizeof(hdr));
    fn(&hdr);
    hdr.ui32HdrCRC = ambCalcDbHdrChecksum(&hdr);
    f.seekp(0);
    f.write(reinterpret_cast<const char *>(&hdr), sizeof(hdr));
  }
  static std::string value(int i) { return std::string(3000, static_cast<char>('a' + i % 26)); }
  static std::string key(int i) { return "k" + std::to_string(1000 + i); }
  // Commits keys [from, to) of the test tree, one transaction each.
  static RCODE putKeys(IF_Db *pIfDb, int iFrom, int iTo) {
    F_Db *pDb = static_cast<F_Db *>(pIfDb);
    for (int i = iFrom; i < iTo; i++) {
      RCODE rc = pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr);
      if (rc != TK_OK) {
        return rc;
      }
      if ((rc = btPut(pDb, kTestColl, key(i), value(i))) != TK_OK) {
        (void)pDb->transAbort();
        return rc;
      }
      if ((rc = pDb->transCommit(nullptr)) != TK_OK) {
        return rc;
      }
    }
    return TK_OK;
  }
  static std::map<std::string, std::string> model(int iTo) {
    std::map<std::string, std::string> m;
    for (int i = 0; i < iTo; i++) {
      m[key(i)] = value(i);
    }
    return m;
  }
  // The test tree read in a transaction of its own, compared with keys
  // [0, iTo); "" when equal and sound.
  static std::string treeIs(IF_Db *pIfDb, int iTo) {
    F_Db *pDb = static_cast<F_Db *>(pIfDb);
    if (pDb->transBegin(AMBX_READ_TRANS, 255, 0, nullptr) != TK_OK) {
      return "no read transaction";
    }
    std::string err;
    const auto found = btEntries(pDb, kTestColl, &err);
    (void)pDb->transAbort();
    if (!err.empty()) {
      return err;
    }
    return found == model(iTo)
               ? ""
               : std::to_string(found.size()) + " entries, expected " + std::to_string(iTo);
  }

  storage_test::ScratchDir m_dir;
  IF_DbSystem *m_pSys = nullptr;
  std::string m_path;
};

// A full device when the log rolls over to a new file (the new file's
// create, or its header write): the update fails
// with 0xD143 and the log marks itself full; updates are then refused with
// 0xD144 until the checkpoint thread's checkpoint succeeds. Set to turn
// keeping off when the log fills (header offset 18), that checkpoint turns
// it off. Every acknowledged commit stays.
TEST_F(FullDisk, AFullLogRefusesUpdatesUntilACheckpoint) {
  const struct {
    unsigned uiOp;
    bool bAutoTurnOff;
    const char *pszWhat;
  } cases[] = {{FHOOK_WRITE, false, "header write, keeping stays"},
               {FHOOK_WRITE, true, "header write, keeping turned off when full"},
               {FHOOK_CREATE, false, "create, keeping stays"},
               {FHOOK_CREATE, true, "create, keeping turned off when full"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.pszWhat);
    const bool bAutoTurnOff = c.bAutoTurnOff;
    makeWithTestTree([&](AMBX_DB_HDR *pHdr) {
      pHdr->ui8RflKeepFiles = 1;
      pHdr->ui8RflAutoTurnOffKeep = bAutoTurnOff ? 1 : 0;
      pHdr->ui32RflMinFileSize = 8192;
      pHdr->ui32RflMaxFileSize = 16384;
    });
    m_pSys->setCheckpointInterval(3600);
    IF_Db *pDb = nullptr;
    ASSERT_EQ(TK_OK, m_pSys->dbOpen(m_path.c_str(), nullptr, nullptr, nullptr, true, &pDb));
    // The next log file cannot be made, or its header cannot be written.
    F_Database *pDatabase = static_cast<F_Db *>(pDb)->m_pDatabase;
    char szNext[32];
    snprintf(szNext, sizeof(szNext), "/%08x.log",
             static_cast<unsigned>(pDatabase->m_lastCommittedDbHdr.ui32RflCurrFileNum + 1));
    F_FileHookRule rule = f_fileHookRuleInit(c.uiOp);
    rule.eMatch = FHOOK_MATCH_SUFFIX;
    rule.pszPattern = szNext;
    rule.iErrno = ENOSPC;
    ASSERT_EQ(0, f_fileHookAdd(rule));
    TKUINT64 ui64Acked = 0;
    RCODE rc = TK_OK;
    for (TKUINT64 v = 7000; v < 9000 && rc == TK_OK; v++) {
      if ((rc = raise(pDb, v)) == TK_OK) {
        ui64Acked = v;
      }
    }
    ASSERT_NE(0u, ui64Acked);
    EXPECT_EQ(DB_ERR_RFL_DISK_FULL, rc);
    EXPECT_TRUE(pDatabase->m_pRfl->isDiskFull());
    EXPECT_EQ(DB_ERR_RFL_DEVICE_FAILED, raise(pDb, 9100));
    // Space is back (the fault fired once).
    EXPECT_EQ(TK_OK, raiseOnceRefusalEnds(pDb, 9200));
    f_mutexLock(pDatabase->m_hMutex);
    const bool bKeep = pDatabase->m_lastCommittedDbHdr.ui8RflKeepFiles != 0;
    f_mutexUnlock(pDatabase->m_hMutex);
    EXPECT_EQ(!bAutoTurnOff, bKeep);
    pDb->Release();
    f_fileSysCallsReset();
    ASSERT_EQ(TK_OK, m_pSys->dbOpen(m_path.c_str(), nullptr, nullptr, nullptr, true, &pDb));
    EXPECT_EQ(9200u, storage_test::nextNodeId(pDb, AMBX_DATA_COLLECTION));
    std::string why;
    EXPECT_EQ(TK_OK, storage_test::checkReservedTrees(static_cast<F_Db *>(pDb), &why)) << why;
    pDb->Release();
  }
}

// A full device on the commit's own log write: the transaction is
// committed in memory by then, so the commit reports 0xD143 and the
// database must be closed. After the reopen the acknowledged commit is
// there, and nothing of the failed one.
TEST_F(FullDisk, AFullLogAtTheCommitsWriteClosesTheDatabase) {
  IF_Db *pDb = nullptr;
  ASSERT_EQ(TK_OK, m_pSys->dbOpen(m_path.c_str(), nullptr, nullptr, nullptr, true, &pDb));
  ASSERT_EQ(TK_OK, raise(pDb, 7000));
  F_FileHookRule rule = f_fileHookRuleInit(FHOOK_WRITE);
  rule.eMatch = FHOOK_MATCH_SUFFIX;
  rule.pszPattern = ".log";
  rule.iErrno = ENOSPC;
  ASSERT_EQ(0, f_fileHookAdd(rule));
  EXPECT_EQ(DB_ERR_RFL_DISK_FULL, raise(pDb, 7100));
  EXPECT_TRUE(static_cast<F_Db *>(pDb)->m_pDatabase->m_pRfl->isDiskFull());
  EXPECT_EQ(DB_ERR_MUST_CLOSE_DB, raise(pDb, 7200));
  pDb->Release();
  f_fileSysCallsReset();
  ASSERT_EQ(TK_OK, m_pSys->dbOpen(m_path.c_str(), nullptr, nullptr, nullptr, true, &pDb));
  EXPECT_EQ(7000u, storage_test::nextNodeId(pDb, AMBX_DATA_COLLECTION));
  std::string why;
  EXPECT_EQ(TK_OK, storage_test::checkReservedTrees(static_cast<F_Db *>(pDb), &why)) << why;
  EXPECT_EQ(TK_OK, raise(pDb, 7300));
  pDb->Release();
}

// A commit whose log needs more room than the file has: the room is made
// before the commit is published, so a full device fails that transaction
// alone and the database stays open. Reads go on, updates are refused
// (0xD144) until the checkpoint thread's checkpoint, then succeed; after a
// restart nothing of the failed transaction is there and every
// acknowledged one is.
TEST_F(FullDisk, NoRoomForACommitsLogFailsItBeforeItIsPublished) {
  // One log file that may grow, as the registry keeps it.
  makeWithTestTree([](AMBX_DB_HDR *pHdr) {
    pHdr->ui8RflKeepFiles = 0;
    pHdr->ui32RflMaxFileSize = 0x1000000;
  });
  m_pSys->setCheckpointInterval(3600);
  IF_Db *pDb = nullptr;
  ASSERT_EQ(TK_OK, m_pSys->dbOpen(m_path.c_str(), nullptr, nullptr, nullptr, true, &pDb));
  ASSERT_EQ(TK_OK, putKeys(pDb, 0, 5));
  F_Db *pF = static_cast<F_Db *>(pDb);
  // The keys put straight into the tree are durable from a checkpoint on.
  ASSERT_EQ(TK_OK, pF->doCheckpoint(255));
  F_Database *pDatabase = pF->m_pDatabase;
  // Commits up to a few KiB short of the room written ahead
  // (RFL_WRITE_AHEAD steps), so that the next one's packets pass it.
  TKUINT64 v = 7000;
  for (;; v++) {
    ASSERT_EQ(TK_OK, raise(pDb, v));
    f_mutexLock(pDatabase->m_hMutex);
    const TKUINT uiEnd = pDatabase->m_lastCommittedDbHdr.ui32RflLastTransOffset;
    f_mutexUnlock(pDatabase->m_hMutex);
    if (uiEnd % RFL_WRITE_AHEAD > RFL_WRITE_AHEAD - 4096) {
      break;
    }
  }
  F_FileHookRule rule = f_fileHookRuleInit(FHOOK_WRITE);
  rule.eMatch = FHOOK_MATCH_SUFFIX;
  rule.pszPattern = ".log";
  rule.iErrno = ENOSPC;
  ASSERT_EQ(0, f_fileHookAdd(rule));
  // Logged packets past that room, all in the buffer until the commit, and
  // a key put straight into the tree.
  ASSERT_EQ(TK_OK, pF->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
  for (TKUINT64 n = v + 1; n < v + 700; n++) {
    ASSERT_EQ(TK_OK, pF->setNextNodeId(AMBX_DATA_COLLECTION, n));
  }
  ASSERT_EQ(TK_OK, btPut(pF, kTestColl, key(5), value(5)));
  EXPECT_EQ(DB_ERR_RFL_DISK_FULL, pF->transCommit(nullptr));
  EXPECT_EQ(AMBX_NO_TRANS, pF->getTransType());
  EXPECT_FALSE(pDatabase->mustClose());
  EXPECT_TRUE(pDatabase->m_pRfl->isDiskFull());
  EXPECT_EQ("", treeIs(pDb, 5));
  EXPECT_EQ(v, storage_test::nextNodeId(pDb, AMBX_DATA_COLLECTION));
  EXPECT_EQ(DB_ERR_RFL_DEVICE_FAILED, putKeys(pDb, 5, 6));
  EXPECT_EQ(TK_OK, raiseOnceRefusalEnds(pDb, v + 1000));
  EXPECT_EQ(TK_OK, putKeys(pDb, 5, 7));
  EXPECT_EQ("", treeIs(pDb, 7));
  pDb->Release();
  f_fileSysCallsReset();
  ASSERT_EQ(TK_OK, m_pSys->dbOpen(m_path.c_str(), nullptr, nullptr, nullptr, true, &pDb));
  EXPECT_EQ("", treeIs(pDb, 7));
  EXPECT_EQ(v + 1000, storage_test::nextNodeId(pDb, AMBX_DATA_COLLECTION));
  std::string why;
  EXPECT_EQ(TK_OK, storage_test::checkReservedTrees(static_cast<F_Db *>(pDb), &why)) << why;
  pDb->Release();
}

// The next data file cannot be made: the block allocation fails, the
// transaction can only be aborted, and the abort gives back the state
// before it. Once space returns the file is made.
TEST_F(FullDisk, TheNextDataFileCannotBeMade) {
  // 16 blocks of 4 KiB per data file.
  makeWithTestTree([](AMBX_DB_HDR *pHdr) { pHdr->ui32MaxFileSize = 0x10000; });
  IF_Db *pDb = nullptr;
  ASSERT_EQ(TK_OK, m_pSys->dbOpen(m_path.c_str(), nullptr, nullptr, nullptr, true, &pDb));
  ASSERT_EQ(TK_OK, putKeys(pDb, 0, 3));
  F_FileHookRule rule = f_fileHookRuleInit(FHOOK_CREATE);
  rule.eMatch = FHOOK_MATCH_SUFFIX;
  rule.pszPattern = ".02";
  rule.iErrno = ENOSPC;
  rule.bFromNthOn = true;
  ASSERT_EQ(0, f_fileHookAdd(rule));
  F_Db *pF = static_cast<F_Db *>(pDb);
  ASSERT_EQ(TK_OK, pF->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
  RCODE rc = TK_OK;
  int i = 3;
  for (; i < 60 && rc == TK_OK; i++) {
    rc = btPut(pF, kTestColl, key(i), value(i));
  }
  // The allocation's failure is the file layer's create status.
  EXPECT_NE(TK_OK, rc) << "after " << i << " inserts";
  EXPECT_NE(TK_OK, pF->transCommit(nullptr));
  if (pF->getTransType() != AMBX_NO_TRANS) {
    EXPECT_EQ(TK_OK, pF->transAbort());
  }
  EXPECT_EQ("", treeIs(pDb, 3));
  pDb->Release();
  f_fileSysCallsReset();
  ASSERT_EQ(TK_OK, m_pSys->dbOpen(m_path.c_str(), nullptr, nullptr, nullptr, true, &pDb));
  EXPECT_EQ("", treeIs(pDb, 3));
  EXPECT_EQ(TK_OK, putKeys(pDb, 3, 40));
  EXPECT_EQ("", treeIs(pDb, 40));
  pDb->Release();
}

// A data-block or rollback-image write of a forced checkpoint fails: the
// checkpoint reports it, updates get 0xD144 until the checkpoint thread's
// checkpoint succeeds, and every acknowledged commit stays.
TEST_F(FullDisk, AFailedCheckpointWriteRefusesUpdatesUntilACheckpoint) {
  const struct {
    const char *pszSuffix;
    const char *pszWhat;
  } cases[] = {{".01", "data block"}, {".db", "rollback image"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.pszWhat);
    makeWithTestTree([](AMBX_DB_HDR *) {});
    m_pSys->setCheckpointInterval(3600);
    IF_Db *pDb = nullptr;
    ASSERT_EQ(TK_OK, m_pSys->dbOpen(m_path.c_str(), nullptr, nullptr, nullptr, true, &pDb));
    ASSERT_EQ(TK_OK, putKeys(pDb, 0, 10));
    F_FileHookRule rule = f_fileHookRuleInit(FHOOK_WRITE);
    rule.eMatch = FHOOK_MATCH_SUFFIX;
    rule.pszPattern = c.pszSuffix;
    rule.iErrno = ENOSPC;
    ASSERT_EQ(0, f_fileHookAdd(rule));
    EXPECT_NE(TK_OK, static_cast<F_Db *>(pDb)->doCheckpoint(255));
    EXPECT_EQ(DB_ERR_RFL_DEVICE_FAILED, putKeys(pDb, 10, 11));
    EXPECT_EQ(TK_OK, raiseOnceRefusalEnds(pDb, 8000));
    EXPECT_EQ(TK_OK, putKeys(pDb, 10, 12));
    pDb->Release();
    f_fileSysCallsReset();
    ASSERT_EQ(TK_OK, m_pSys->dbOpen(m_path.c_str(), nullptr, nullptr, nullptr, true, &pDb));
    EXPECT_EQ("", treeIs(pDb, 12));
    EXPECT_EQ(8000u, storage_test::nextNodeId(pDb, AMBX_DATA_COLLECTION));
    pDb->Release();
  }
}

// A full device or quota reported by the group commit's final sync is a
// full log, as when a write reports it: the commit says so and the log
// marks itself full. The commit acknowledged before stays.
TEST_F(FullDisk, AFullDeviceAtTheCommitsSyncIsAFullLog) {
  for (int iErrno : {ENOSPC, EDQUOT}) {
    SCOPED_TRACE(iErrno);
    IF_Db *pDb = nullptr;
    ASSERT_EQ(TK_OK, m_pSys->dbOpen(m_path.c_str(), nullptr, nullptr, nullptr, true, &pDb));
    const TKUINT64 ui64Acked = storage_test::nextNodeId(pDb, AMBX_DATA_COLLECTION) + 100;
    ASSERT_EQ(TK_OK, raise(pDb, ui64Acked));
    F_FileHookRule rule = f_fileHookRuleInit(FHOOK_FLUSH);
    rule.eMatch = FHOOK_MATCH_SUFFIX;
    rule.pszPattern = ".log";
    rule.iErrno = iErrno;
    ASSERT_EQ(0, f_fileHookAdd(rule));
    EXPECT_EQ(DB_ERR_RFL_DISK_FULL, raise(pDb, ui64Acked + 100));
    EXPECT_TRUE(static_cast<F_Db *>(pDb)->m_pDatabase->m_pRfl->isDiskFull());
    pDb->Release();
    f_fileSysCallsReset();

    ASSERT_EQ(TK_OK, m_pSys->dbOpen(m_path.c_str(), nullptr, nullptr, nullptr, true, &pDb));
    // The failed commit's packets are in the file, but no header names
    // them: the restart keeps the acknowledged commit and nothing more.
    EXPECT_EQ(ui64Acked, storage_test::nextNodeId(pDb, AMBX_DATA_COLLECTION));
    std::string why;
    EXPECT_EQ(TK_OK, storage_test::checkReservedTrees(static_cast<F_Db *>(pDb), &why)) << why;
    pDb->Release();
  }
}

// A commit whose log write or log sync fails reports it, and the database
// refuses further work; the transaction is committed in memory only. No
// checkpoint may write it afterwards (neither the checkpoint thread's
// passes for the failed log nor the close's): after a restart nothing of
// it is there (its logged raise, its key put straight into a tree) and
// every acknowledged commit is.
TEST_F(FullDisk, AFailedCommitLeavesNothingAfterARestart) {
  const struct {
    unsigned uiOp;
    int iErrno;
    bool bLetTheThreadRun;
    const char *pszWhat;
  } cases[] = {
      {FHOOK_WRITE, ENOSPC, true, "log write, full device"},
      {FHOOK_WRITE, EIO, false, "log write, I/O error"},
      {FHOOK_FLUSH, ENOSPC, true, "log sync, full device"},
      {FHOOK_FLUSH, EIO, false, "log sync, I/O error"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.pszWhat);
    makeWithTestTree([](AMBX_DB_HDR *) {});
    m_pSys->setCheckpointInterval(3600);
    IF_Db *pDb = nullptr;
    ASSERT_EQ(TK_OK, m_pSys->dbOpen(m_path.c_str(), nullptr, nullptr, nullptr, true, &pDb));
    // Keys put straight into the tree are durable from a checkpoint on.
    ASSERT_EQ(TK_OK, putKeys(pDb, 0, 5));
    ASSERT_EQ(TK_OK, static_cast<F_Db *>(pDb)->doCheckpoint(255));
    ASSERT_EQ(TK_OK, raise(pDb, 7000));
    F_FileHookRule rule = f_fileHookRuleInit(c.uiOp);
    rule.eMatch = FHOOK_MATCH_SUFFIX;
    rule.pszPattern = ".log";
    rule.iErrno = c.iErrno;
    ASSERT_EQ(0, f_fileHookAdd(rule));
    F_Db *pF = static_cast<F_Db *>(pDb);
    ASSERT_EQ(TK_OK, pF->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
    ASSERT_EQ(TK_OK, pF->setNextNodeId(AMBX_DATA_COLLECTION, 7100));
    ASSERT_EQ(TK_OK, btPut(pF, kTestColl, key(5), value(5)));
    EXPECT_EQ(DB_ERR_RFL_DISK_FULL, pF->transCommit(nullptr));
    // The fault fired once: space is back, yet the database stays shut.
    EXPECT_EQ(DB_ERR_MUST_CLOSE_DB, putKeys(pDb, 6, 7));
    EXPECT_EQ(DB_ERR_MUST_CLOSE_DB, pF->doCheckpoint(255));
    if (c.bLetTheThreadRun) {
      // The checkpoint thread passes about once a second while the log is
      // marked failed.
      std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    }
    pDb->Release();
    f_fileSysCallsReset();
    ASSERT_EQ(TK_OK, m_pSys->dbOpen(m_path.c_str(), nullptr, nullptr, nullptr, true, &pDb));
    EXPECT_EQ("", treeIs(pDb, 5));
    EXPECT_EQ(7000u, storage_test::nextNodeId(pDb, AMBX_DATA_COLLECTION));
    std::string why;
    EXPECT_EQ(TK_OK, storage_test::checkReservedTrees(static_cast<F_Db *>(pDb), &why)) << why;
    EXPECT_EQ(TK_OK, putKeys(pDb, 5, 7));
    EXPECT_EQ("", treeIs(pDb, 7));
    pDb->Release();
  }
}

} // namespace
