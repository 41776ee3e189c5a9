// A full backup taken while four threads commit: without kept log files
// the restore holds exactly the backup's view; with them it replays up to
// the last acknowledged commit.
#include "support/backup_env.h"
#include "support/storage_env.h"

#include "ambrox/storage/rfl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

using namespace backup_test;

namespace {

class BackupWhileWriting : public ::testing::TestWithParam<bool> {
protected:
  void SetUp() override {
    ASSERT_TRUE(m_dir.ok());
    ASSERT_EQ(TK_OK, AmbAllocDbSystem(&m_pSys));
  }
  void TearDown() override {
    if (m_pSys) {
      m_pSys->Release();
    }
  }
  std::string path(const std::string &name) { return m_dir.path() + "/" + name + ".db"; }

  storage_test::ScratchDir m_dir;
  IF_DbSystem *m_pSys = nullptr;
};

struct Commit {
  TKUINT64 ui64TransId;
  TKUINT64 ui64Value;
};

TEST_P(BackupWhileWriting, RestoreMatchesTheViewOrTheLastCommit) {
  const bool bKeep = GetParam();
  F_Db *pDb = createDb(m_pSys, path("src"), bKeep);
  ASSERT_NE(nullptr, pDb);
  const std::vector<TKUINT64> initial = ids(pDb);
  ASSERT_EQ(kColls.size(), initial.size());

  std::atomic<bool> bStop{false};
  std::atomic<int> iCommits{0};
  std::vector<std::vector<Commit>> commits(kColls.size());
  std::vector<RCODE> failures(kColls.size(), TK_OK);
  std::vector<std::thread> writers;
  for (size_t i = 0; i < kColls.size(); i++) {
    writers.emplace_back([&, i] {
      IF_Db *pIfDb = nullptr;
      if (RC_BAD(failures[i] = m_pSys->dbDup(pDb, &pIfDb))) {
        return;
      }
      F_Db *pMine = static_cast<F_Db *>(pIfDb);
      for (TKUINT64 v = 1000; !bStop.load(); v++) {
        RCODE rc = pMine->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr);
        const TKUINT64 ui64TransId = pMine->getTransID();
        if (RC_OK(rc) && RC_BAD(rc = pMine->setNextNodeId(kColls[i], v))) {
          (void)pMine->transAbort();
        } else if (RC_OK(rc)) {
          rc = pMine->transCommit(nullptr);
        }
        if (RC_BAD(rc)) {
          failures[i] = rc;
          break;
        }
        commits[i].push_back({ui64TransId, v});
        iCommits++;
      }
      pIfDb->Release();
    });
  }
  while (iCommits.load() < 40) {
    std::this_thread::yield();
  }
  Bytes stream;
  TKUINT64 ui64View = 0;
  ASSERT_EQ(TK_OK, backupToMemory(pDb, AMBX_FULL_BACKUP, &stream, &ui64View));
  const int iAtEnd = iCommits.load();
  while (iCommits.load() < iAtEnd + 40) {
    std::this_thread::yield();
  }
  bStop = true;
  for (std::thread &t : writers) {
    t.join();
  }
  for (RCODE rc : failures) {
    ASSERT_EQ(TK_OK, rc);
  }
  pDb->Release();

  std::vector<TKUINT64> expected = initial;
  for (size_t i = 0; i < kColls.size(); i++) {
    for (const Commit &c : commits[i]) {
      if (bKeep || c.ui64TransId <= ui64View) {
        expected[i] = c.ui64Value;
      }
    }
  }
  MemSource source;
  source.full = stream;
  if (bKeep) {
    AMBX_DB_HDR backed;
    memcpy(&backed, &stream[4096], sizeof(backed));
    const AMBX_DB_HDR live = readHdr(path("src"));
    for (TKUINT f = backed.ui32RflCurrFileNum; f <= live.ui32RflCurrFileNum; f++) {
      char szPath[256];
      ASSERT_EQ(TK_OK, rflGetFileName(path("src").c_str(), nullptr, f, szPath));
      source.rfls[f] = fileBytes(szPath);
    }
  }
  ASSERT_EQ(TK_OK, m_pSys->dbRestore(path("dst").c_str(), nullptr, nullptr, nullptr, nullptr,
                                     &source, nullptr));
  std::string error;
  EXPECT_EQ(expected, idsAt(m_pSys, path("dst"), &error));
  EXPECT_EQ("", error);
}

INSTANTIATE_TEST_SUITE_P(Backup, BackupWhileWriting, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return info.param ? std::string("KeptLogs") : std::string("NoLogs");
                         });

} // namespace
