// Copies of a database that other threads use: a writer that keeps
// committing and the checkpoint thread at interval 0 must not change what
// the copy reads.
//
// CopyRounds makes 20 copies by default; "--copy-rounds=N" on the test
// program's command line makes N.
#include "support/data_trees.h"
#include "support/storage_fixture.h"

#include "ambrox/db/db.h"
#include "ambrox/storage/database.h"
#include "ambrox/storage/storagesystem.h"
#include "umbo/files/file_seam.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

using namespace storage_test;

namespace {

constexpr TKUINT kValueLen = 100;
constexpr TKUINT kPerCommit = 10;

int copyRounds() {
  const std::string prefix = "--copy-rounds=";
  for (const std::string &arg : ::testing::internal::GetArgvs()) {
    if (arg.compare(0, prefix.size(), prefix) == 0) {
      const int i = atoi(arg.c_str() + prefix.size());
      return i > 0 ? i : 20;
    }
  }
  return 20;
}

// Watches a copy: what the writer had committed, and how often the
// source's control file had been written, at the first and at the last
// report; each file's first report is held for a while, so that a writer or
// a checkpoint that were not kept out would act meanwhile.
class CopyWatch : public IF_DbCopyStatus {
public:
  CopyWatch(std::atomic<TKUINT> *pCommitted, int iHoldMs)
      : m_pCommitted(pCommitted), m_iHoldMs(iHoldMs) {}
  RCODE reportProgress(TKUINT64, TKUINT64, bool bNewFile, const char *, const char *) override {
    if (uiReports++ == 0) {
      uiAtFirst = m_pCommitted->load();
      ullHdrWritesAtFirst = f_fileHookCounters("/reg.db").ullWrites;
    }
    if (bNewFile && m_iHoldMs) {
      std::this_thread::sleep_for(std::chrono::milliseconds(m_iHoldMs));
    }
    uiAtLast = m_pCommitted->load();
    ullHdrWritesAtLast = f_fileHookCounters("/reg.db").ullWrites;
    return TK_OK;
  }
  TKUINT uiReports = 0;
  TKUINT uiAtFirst = 0;
  TKUINT uiAtLast = 0;
  unsigned long long ullHdrWritesAtFirst = 0;
  unsigned long long ullHdrWritesAtLast = 0;

private:
  std::atomic<TKUINT> *m_pCommitted;
  int m_iHoldMs;
};

class DbCopyThreads : public StorageTest {
protected:
  StorageOptions options() override {
    StorageOptions opts;
    opts.bCreateOnly = true;
    return opts;
  }
  void SetUp() override {
    StorageTest::SetUp();
    // Counted before any thread of the database runs: the counters see
    // every write of the source's control file.
    f_fileSysCallsReset();
    f_fileHookCountPaths();
    m_uiSavedInterval = gv_AmbxSysData.uiMaxCPInterval.load();
    IF_Db *pIfDb = nullptr;
    ASSERT_EQ(TK_OK,
              sys()->dbCreate(src().c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, &pIfDb));
    m_pWriter = static_cast<F_Db *>(pIfDb);
    ASSERT_EQ(TK_OK, insertDataEntries(m_pWriter, 0, 100, kValueLen));
  }
  void TearDown() override {
    stopWriter();
    if (m_pWriter) {
      m_pWriter->Release();
    }
    gv_AmbxSysData.uiMaxCPInterval = m_uiSavedInterval;
    f_fileSysCallsReset();
  }
  IF_DbSystem *sys() { return m_fx.dbSystem(); }
  std::string src() { return m_fx.dir() + "/reg.db"; }
  std::string dst() { return m_fx.dir() + "/copy.db"; }

  // A thread that commits kPerCommit entries at a time until stopped.
  void startWriter() {
    m_bStop = false;
    m_writer = std::thread([this] {
      TKUINT uiNext = 100;
      while (!m_bStop) {
        if (insertDataEntries(m_pWriter, uiNext, kPerCommit, kValueLen) != TK_OK) {
          m_bFailed = true;
          return;
        }
        uiNext += kPerCommit;
        m_uiCommitted++;
      }
    });
  }
  void stopWriter() {
    m_bStop = true;
    if (m_writer.joinable()) {
      m_writer.join();
    }
  }
  bool waitForCommits(TKUINT uiAtLeast) {
    for (int i = 0; i < 3000 && m_uiCommitted < uiAtLeast && !m_bFailed; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return m_uiCommitted >= uiAtLeast;
  }
  // Opens the copy, checks its tree and entries, closes it.
  void expectCopyHolds(TKUINT uiEntries) {
    IF_Db *pIfDb = nullptr;
    ASSERT_EQ(TK_OK, sys()->dbOpen(dst().c_str(), nullptr, nullptr, nullptr, true, &pIfDb));
    TKUINT uiCount = 0;
    std::string why;
    EXPECT_EQ(TK_OK, verifyDataEntries(static_cast<F_Db *>(pIfDb), kValueLen, &uiCount, &why))
        << why;
    EXPECT_EQ(uiEntries, uiCount);
    pIfDb->Release();
  }

  F_Db *m_pWriter = nullptr;
  std::thread m_writer;
  std::atomic<bool> m_bStop{false};
  std::atomic<bool> m_bFailed{false};
  std::atomic<TKUINT> m_uiCommitted{0};
  TKUINT32 m_uiSavedInterval = 0;
};

TEST_F(DbCopyThreads, TheWriterWaitsAndTheCopyHoldsTheCheckpointsState) {
  startWriter();
  ASSERT_TRUE(waitForCommits(3));
  CopyWatch watch(&m_uiCommitted, 300);
  ASSERT_EQ(TK_OK, sys()->dbCopy(src().c_str(), nullptr, nullptr, dst().c_str(), nullptr, nullptr,
                                 &watch));
  ASSERT_GT(watch.uiReports, 0u);
  // Nothing was committed while the copy ran, and the writer goes on
  // afterwards.
  EXPECT_EQ(watch.uiAtFirst, watch.uiAtLast);
  EXPECT_TRUE(waitForCommits(watch.uiAtLast + 2));
  stopWriter();
  EXPECT_FALSE(m_bFailed);
  // The copy holds every commit made before it, and none after.
  expectCopyHolds(100 + kPerCommit * watch.uiAtFirst);
}

TEST_F(DbCopyThreads, CopyRoundsBesideACheckpointAtEveryPass) {
  // Interval 0: the checkpoint thread forces a checkpoint, which rewrites
  // the header and may cut the log and the rollback log, on every pass
  // (once a second). While a copy reads the files it must write nothing.
  gv_AmbxSysData.uiMaxCPInterval = 0;
  startWriter();
  const int iRounds = copyRounds();
  const unsigned long long ullAtStart = f_fileHookCounters("/reg.db").ullWrites;
  unsigned long long ullDuringCopies = 0;
  for (int i = 0; i < iRounds; i++) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(waitForCommits(static_cast<TKUINT>(i) + 1));
    CopyWatch watch(&m_uiCommitted, 40);
    ASSERT_EQ(TK_OK, sys()->dbCopy(src().c_str(), nullptr, nullptr, dst().c_str(), nullptr, nullptr,
                                   &watch));
    EXPECT_EQ(watch.uiAtFirst, watch.uiAtLast);
    ullDuringCopies += watch.ullHdrWritesAtLast - watch.ullHdrWritesAtFirst;
    expectCopyHolds(100 + kPerCommit * watch.uiAtFirst);
    ASSERT_EQ(TK_OK, sys()->dbRemove(dst().c_str(), nullptr, nullptr, true));
    if (HasFailure()) {
      break;
    }
  }
  stopWriter();
  EXPECT_FALSE(m_bFailed);
  EXPECT_EQ(0u, ullDuringCopies);
  // Between the copies the source was written all the same.
  EXPECT_GT(f_fileHookCounters("/reg.db").ullWrites, ullAtStart);
}

} // namespace
