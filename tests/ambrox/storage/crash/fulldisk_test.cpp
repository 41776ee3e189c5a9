// A full device, made through the file hook (ENOSPC cannot be made real
// without privileges): the log's disk-full state, and what acknowledged
// commits keep.
#include "support/crash_harness.h"
#include "support/reserved_trees.h"
#include "support/storage_env.h"

#include "ambrox/storage/database.h"
#include "ambrox/storage/rfl.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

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

  storage_test::ScratchDir m_dir;
  IF_DbSystem *m_pSys = nullptr;
  std::string m_path;
};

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
    const TKUINT64 ui64Found = storage_test::nextNodeId(pDb, AMBX_DATA_COLLECTION);
    // The failed commit's packets may have reached the disk before its sync
    // failed; the acknowledged one must be there.
    EXPECT_TRUE(ui64Found == ui64Acked || ui64Found == ui64Acked + 100) << ui64Found;
    std::string why;
    EXPECT_EQ(TK_OK, storage_test::checkReservedTrees(static_cast<F_Db *>(pDb), &why)) << why;
    pDb->Release();
  }
}

} // namespace
