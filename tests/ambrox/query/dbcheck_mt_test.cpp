// The database check beside a writer: documents and their index keys are
// committed while checks run, and the readers' views are taken away now
// and then (every fourth commit asks for it, the check's thread does it
// at its next progress call) as the checkpoint does to old readers. The checks must find no
// corruption, end, and show their restarts in the progress records.
//
// DbCheckMt runs 2 s by default; "--checkmt-seconds=N" on the test
// program's command line runs N seconds.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ambrox/db/db.h"
#include "ambrox/storage/database.h"
#include "support/damaged_db.h"

using check_test::DbCopy;
using check_test::DbKind;

namespace {

int checkMtSeconds() {
  const std::string prefix = "--checkmt-seconds=";
  for (const std::string &arg : ::testing::internal::GetArgvs()) {
    if (arg.compare(0, prefix.size(), prefix) == 0) {
      const int i = atoi(arg.c_str() + prefix.size());
      return i > 0 ? i : 2;
    }
  }
  return 2;
}

// Takes every reader's view away (the checkpoint's treatment of readers
// that hold it back).
void killReadersMt(F_Database *pDatabase) {
  f_mutexLock(pDatabase->m_hMutex);
  while (F_StorageDb *pDb = pDatabase->m_pFirstReadTrans) {
    pDatabase->m_pFirstReadTrans = pDb->m_pNextReadTrans;
    if (pDatabase->m_pFirstReadTrans) {
      pDatabase->m_pFirstReadTrans->m_pPrevReadTrans = nullptr;
    } else {
      pDatabase->m_pLastReadTrans = nullptr;
    }
    pDb->m_pPrevReadTrans = nullptr;
    pDb->m_pNextReadTrans = pDatabase->m_pFirstKilledTrans;
    if (pDb->m_pNextReadTrans) {
      pDb->m_pNextReadTrans->m_pPrevReadTrans = pDb;
    }
    pDatabase->m_pFirstKilledTrans = pDb;
    pDb->m_uiKilledTime = 1;
  }
  f_mutexUnlock(pDatabase->m_hMutex);
}

class MtStatus : public IF_DbCheckStatus {
public:
  MtStatus(std::atomic<bool> *pbKill, F_Database *pDatabase)
      : m_pbKill(pbKill), m_pDatabase(pDatabase) {}
  RCODE reportCheckProgress(AMBX_CHECK_PROGRESS *pProgress) override {
    // The kill the writer asked for, made between two of the check's steps
    // (the handle's fields are its thread's).
    if (m_pbKill->exchange(false)) {
      killReadersMt(m_pDatabase);
    }
    if (pProgress->ui64StartFlag && pProgress->ui64Phase == CHECK_PHASE_LFH_BLOCKS) {
      uiPasses++;
    }
    if (pProgress->ui64StartFlag && pProgress->ui64Phase == CHECK_PHASE_B_TREE) {
      uiTreeStarts++;
    }
    return TK_OK;
  }
  RCODE reportCheckCorruption(AMBX_CORRUPTION_REPORT *pReport, TKUINT64 *) override {
    reports.push_back(check_test::describe(*pReport));
    return TK_OK;
  }
  size_t uiPasses = 0;
  size_t uiTreeStarts = 0;
  std::vector<std::string> reports;

private:
  std::atomic<bool> *m_pbKill;
  F_Database *m_pDatabase;
};

// At the chosen report of the data collection's B-tree walk, a writer
// appends a child to the first document and the check's view is taken
// away: the walk resumes in the newer view, so the nodes read before
// (the root, its old last child) and the new child read after disagree
// about their links though the database is sound.
class ResumeStatus : public IF_DbCheckStatus {
public:
  ResumeStatus(IF_Db *pWriter, F_Database *pDatabase, TKUINT uiChild, unsigned uiAtReport)
      : m_pWriter(pWriter), m_pDatabase(pDatabase), m_uiChild(uiChild), m_uiAtReport(uiAtReport) {}
  RCODE reportCheckProgress(AMBX_CHECK_PROGRESS *pProgress) override {
    if (pProgress->ui64Phase != CHECK_PHASE_B_TREE ||
        pProgress->ui64LfNumber != AMBX_DATA_COLLECTION || ++m_uiReports != m_uiAtReport) {
      return TK_OK;
    }
    // The writer runs on a thread of its own, as another user would.
    std::thread writer([this] {
      IF_DOMNode *pDoc = nullptr;
      IF_DOMNode *pChild = nullptr;
      rcWrite = m_pWriter->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr);
      if (rcWrite == TK_OK) {
        rcWrite = m_pWriter->getFirstDocument(AMBX_DATA_COLLECTION, &pDoc);
        if (rcWrite == TK_OK) {
          rcWrite =
              pDoc->createChildElement(m_pWriter, m_uiChild, AMBX_LAST_CHILD, &pChild, nullptr);
        }
        rcWrite =
            rcWrite == TK_OK ? m_pWriter->transCommit(nullptr) : (m_pWriter->transAbort(), rcWrite);
      }
      if (pChild) {
        pChild->Release();
      }
      if (pDoc) {
        pDoc->Release();
      }
    });
    writer.join();
    killReadersMt(m_pDatabase);
    bWritten = true;
    return TK_OK;
  }
  RCODE reportCheckCorruption(AMBX_CORRUPTION_REPORT *pReport, TKUINT64 *) override {
    reports.push_back(check_test::describe(*pReport));
    return TK_OK;
  }
  RCODE rcWrite = TK_OK;
  bool bWritten = false;
  std::vector<std::string> reports;

private:
  IF_Db *m_pWriter;
  F_Database *m_pDatabase;
  TKUINT m_uiChild;
  unsigned m_uiAtReport;
  unsigned m_uiReports = 0;
};

} // namespace

TEST(DbCheckMt, ResumedWalkComparesNodesOfOneViewOnly) {
  const check_test::HealthyDb *pHealthy = check_test::healthyDb(DbKind::Small);
  ASSERT_NE(nullptr, pHealthy);
  // Early, middle and late in the walk: the first document's nodes are
  // read before the loss, the new child after it.
  for (const unsigned uiAtReport : {2u, 5u, 12u}) {
    SCOPED_TRACE(uiAtReport);
    DbCopy copy(*pHealthy);
    ASSERT_TRUE(copy.ok());
    IF_Db *pWriter = nullptr;
    ASSERT_EQ(TK_OK, check_test::dbSystem()->dbOpen(copy.path().c_str(), nullptr, nullptr, nullptr,
                                                    false, &pWriter));
    TKUINT uiText = 0;
    ASSERT_EQ(TK_OK, pWriter->getElementNameId(nullptr, "text", &uiText));
    ResumeStatus status(pWriter, static_cast<F_Db *>(pWriter)->m_pDatabase, uiText, uiAtReport);
    const RCODE rc = check_test::dbSystem()->dbCheck(copy.path().c_str(), nullptr, nullptr, nullptr,
                                                     AMBX_CHECK_INDEX_KEYS, nullptr, &status);
    EXPECT_TRUE(status.bWritten);
    EXPECT_EQ(TK_OK, status.rcWrite) << std::hex << status.rcWrite;
    EXPECT_EQ(TK_OK, rc) << std::hex << rc;
    EXPECT_TRUE(status.reports.empty()) << status.reports.front();
    pWriter->Release();
  }
}

TEST(DbCheckMt, ChecksBesideAWriter) {
  // The tiny database: under ThreadSanitizer a check of a larger one takes
  // minutes (its DOM-link phase looks every link up in the scratch set).
  const check_test::HealthyDb *pHealthy = check_test::healthyDb(DbKind::Tiny);
  ASSERT_NE(nullptr, pHealthy);
  DbCopy copy(*pHealthy);
  ASSERT_TRUE(copy.ok());
  IF_Db *pWriter = nullptr;
  ASSERT_EQ(TK_OK, check_test::dbSystem()->dbOpen(copy.path().c_str(), nullptr, nullptr, nullptr,
                                                  false, &pWriter));
  TKUINT uiRoot = 0;
  TKUINT uiText = 0;
  ASSERT_EQ(TK_OK, pWriter->getElementNameId(nullptr, "doc", &uiRoot));
  ASSERT_EQ(TK_OK, pWriter->getElementNameId(nullptr, "text", &uiText));
  F_Database *pDatabase = static_cast<F_Db *>(pWriter)->m_pDatabase;

  // The writer stops at the deadline, so the check then running can end
  // even where a slow build (ThreadSanitizer) restarts it at every pass.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(checkMtSeconds());
  std::atomic<bool> bStop{false};
  std::atomic<bool> bKill{false};
  std::atomic<unsigned> uiCommits{0};
  std::atomic<RCODE> rcWriter{TK_OK};
  std::thread writer([&] {
    std::vector<TKUINT64> docs;
    for (unsigned uiRound = 0; !bStop && std::chrono::steady_clock::now() < end; uiRound++) {
      RCODE rc = pWriter->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr);
      if (rc == TK_OK) {
        if (uiRound % 3 == 2 && !docs.empty()) {
          IF_DOMNode *pDoc = nullptr;
          rc = pWriter->getDocument(AMBX_DATA_COLLECTION, SEARCH_EXACT, docs.back(), &pDoc);
          if (rc == TK_OK) {
            rc = pDoc->deleteNode(pWriter);
            pDoc->Release();
          }
          docs.pop_back();
        } else {
          IF_DOMNode *pRoot = nullptr;
          TKUINT64 ui64Doc = 0;
          rc = pWriter->createRootElement(AMBX_DATA_COLLECTION, uiRoot, &pRoot, &ui64Doc);
          if (rc == TK_OK) {
            IF_DOMNode *pText = nullptr;
            rc = pRoot->createChildElement(pWriter, uiText, AMBX_LAST_CHILD, &pText, nullptr);
            if (rc == TK_OK) {
              const std::string value = "written " + std::to_string(uiRound);
              rc = pText->setUTF8(pWriter, reinterpret_cast<const TKBYTE *>(value.data()),
                                  static_cast<TKUINT>(value.size()), true, 0);
              pText->Release();
            }
            pRoot->Release();
            docs.push_back(ui64Doc);
          }
        }
        rc = rc == TK_OK ? pWriter->transCommit(nullptr) : (pWriter->transAbort(), rc);
      }
      if (rc != TK_OK) {
        rcWriter = rc;
        return;
      }
      uiCommits++;
      if (uiRound % 4 == 3) {
        bKill = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });

  size_t uiChecks = 0;
  size_t uiRestarts = 0;
  do {
    MtStatus status(&bKill, pDatabase);
    const RCODE rc = check_test::dbSystem()->dbCheck(copy.path().c_str(), nullptr, nullptr, nullptr,
                                                     AMBX_CHECK_INDEX_KEYS, nullptr, &status);
    EXPECT_EQ(TK_OK, rc) << std::hex << rc;
    EXPECT_TRUE(status.reports.empty()) << status.reports.front();
    uiChecks++;
    // A restarted pass opens phase 1 again; a resumed logical file opens
    // no phase, but a pass counts every logical file's start once.
    uiRestarts += status.uiPasses - 1;
    if (HasFailure()) {
      break;
    }
  } while (std::chrono::steady_clock::now() < end);
  bStop = true;
  writer.join();
  EXPECT_EQ(TK_OK, rcWriter.load());
  EXPECT_GT(uiCommits.load(), 0u);
  EXPECT_GT(uiChecks, 0u);
  printf("[ DbCheckMt ] %zu checks beside %u commits, %zu pass restarts\n", uiChecks,
         uiCommits.load(), uiRestarts);
  pWriter->Release();
}
