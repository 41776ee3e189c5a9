// A rebuild killed with SIGKILL: a child (this program re-executes itself
// into a disabled test) rebuilds a damaged copy and dies in the middle, in
// alternate rounds by its own status object at a progress report chosen
// from the seed, or by the parent's SIGKILL once it has seen a progress
// report from the first half of the rebuild (the kill lands wherever the
// rebuild then is). The rebuild only reads the source: every source file
// stays byte for byte as it was, the source still opens and checks as
// before, and a second rebuild into the same destination gives the
// expected documents. A round whose rebuild had not begun or had finished
// when it was killed tested little: all rounds but a quarter (rounded
// down) must be killed in the middle.
//
// Rounds: 5 by default; "--rebuild-kill9-rounds=N" runs N and
// "--rebuild-kill9-seed=S" repeats a run.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "ambrox/storage/block.h"
#include "support/crash_harness.h"
#include "support/damaged_db.h"
#include "umbo/btree/btformat.h"

namespace {

namespace fs = std::filesystem;
using check_test::DbCopy;
using check_test::DbKind;
using crash_harness::argValue;
using crash_harness::childAckFd;
using crash_harness::kReadyVehicle;

// The child's acknowledgements: each progress report (value: its number)
// and the rebuild's end (value: its status).
constexpr TKUINT kReportVehicle = 2;
constexpr TKUINT kEndVehicle = 1;

// Counts the progress reports (the test clock moves a second per report,
// so that every block read reports), records each in the log when there
// is one, and kills its own process at the nth.
class KillingStatus : public IF_DbRebuildStatus {
public:
  KillingStatus(unsigned long ulKillAt, crash_harness::AckLog *pLog)
      : m_ulKillAt(ulKillAt), m_pLog(pLog) {}
  RCODE reportRebuildProgress(AMBX_REBUILD_INFO *) override {
    m_i64Now += 1000000;
    f_timeSetNow(m_i64Now);
    ++m_ulReports;
    if (m_pLog) {
      m_pLog->record(kReportVehicle, m_ulReports);
    }
    if (m_ulKillAt && m_ulReports == m_ulKillAt) {
      raise(SIGKILL);
    }
    return TK_OK;
  }
  RCODE reportRebuildCorruption(AMBX_CORRUPTION_REPORT *) override { return TK_OK; }
  unsigned long reports() const { return m_ulReports; }

private:
  unsigned long m_ulKillAt;
  crash_harness::AckLog *m_pLog;
  unsigned long m_ulReports = 0;
  TKINT64 m_i64Now = 1700000000LL * 1000000;
};

std::map<std::string, std::string> sourceFiles(const std::string &dir) {
  std::map<std::string, std::string> files;
  for (const auto &entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file() || entry.path().extension() == ".lck") {
      continue;
    }
    std::ifstream in(entry.path(), std::ios::binary);
    files[fs::relative(entry.path(), dir).string()] =
        std::string(std::istreambuf_iterator<char>(in), {});
  }
  return files;
}

// The check's status of a copy of the source (the source itself is never
// opened: its bytes are compared after every round).
RCODE checkOfCopy(const std::string &srcDir, const std::string &dbName) {
  check_test::TempDir dir;
  fs::copy(srcDir, dir.path(), fs::copy_options::recursive);
  for (const auto &entry : fs::directory_iterator(dir.path())) {
    if (entry.path().extension() == ".lck") {
      fs::remove(entry.path());
    }
  }
  const std::string path = dir.path() + "/" + dbName;
  const RCODE rc =
      check_test::dbSystem()->dbCheck(path.c_str(), nullptr, nullptr, nullptr, 0, nullptr, nullptr);
  (void)check_test::dbSystem()->waitToClose(path.c_str());
  return rc;
}

} // namespace

// Run only as the child of the test below.
TEST(DbRebuildKill9Child, DISABLED_RebuildUntilKilled) {
  const char *pszSrc = getenv("AMBX_TEST_RB_SRC");
  const char *pszDest = getenv("AMBX_TEST_RB_DEST");
  const char *pszKillAt = getenv("AMBX_TEST_RB_KILLAT");
  if (!pszSrc || !pszDest || !pszKillAt || childAckFd() < 0) {
    return;
  }
  IF_DbSystem *pSys = nullptr;
  if (AmbAllocDbSystem(&pSys) != TK_OK) {
    std::_Exit(2);
  }
  const std::string destDir = fs::path(pszDest).parent_path().string();
  (void)pSys->setTempDir(destDir.c_str());
  crash_harness::AckLog log(childAckFd());
  KillingStatus status(strtoul(pszKillAt, nullptr, 10), &log);
  log.record(kReadyVehicle, 0);
  TKUINT64 a = 0, b = 0, c = 0;
  const RCODE rc = pSys->dbRebuild(pszSrc, nullptr, pszDest, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, &a, &b, &c, &status);
  log.record(kEndVehicle, rc);
  std::_Exit(rc == TK_OK ? 0 : 3);
}

TEST(DbRebuildKill9, SourceUntouchedAndRebuildRepeatable) {
  const unsigned long ulRounds = argValue("rebuild-kill9-rounds", 5);
  const unsigned long ulSeed = argValue(
      "rebuild-kill9-seed",
      static_cast<unsigned long>(std::chrono::steady_clock::now().time_since_epoch().count()));
  printf("rebuild kill -9: %lu rounds, --rebuild-kill9-seed=%lu\n", ulRounds, ulSeed);
  std::mt19937 gen(static_cast<unsigned>(ulSeed));

  const check_test::HealthyDb *pHealthy = check_test::healthyDb(DbKind::Small);
  const check_test::DbReference *pRef = check_test::healthyReference(DbKind::Small);
  ASSERT_TRUE(pHealthy && pRef);
  DbCopy copy(*pHealthy);
  ASSERT_TRUE(copy.ok());
  // Damage: the last leaf's first entry no longer starts its node.
  const check_test::LfLayout *pData = nullptr;
  for (const auto &lf : copy.layout().logicalFiles) {
    if (lf.eType == AMB_LF_COLLECTION && lf.uiLfNum == AMBX_DATA_COLLECTION) {
      pData = &lf;
    }
  }
  ASSERT_TRUE(pData && !pData->levels.empty());
  ASSERT_TRUE(copy.editBlock(pData->levels[0].back(), [](AmbBlockHdrTag *pHdr) {
    TKBYTE *pucBlk = reinterpret_cast<TKBYTE *>(pHdr);
    pucBlk[btEntryOffset(pucBlk, 0)] &= static_cast<TKBYTE>(~BTE_FIRST);
  }));
  const auto before = sourceFiles(copy.dir());
  const RCODE rcCheck = checkOfCopy(copy.dir(), pHealthy->dbName);
  ASSERT_EQ(before, sourceFiles(copy.dir()));

  // What an undisturbed rebuild gives, and how many progress reports it
  // makes.
  check_test::TempDir refDir;
  const std::string refPath = refDir.path() + "/ref.db";
  TKUINT64 a = 0, b = 0, c = 0;
  KillingStatus counter(0, nullptr);
  ASSERT_EQ(TK_OK, check_test::dbSystem()->dbRebuild(copy.path().c_str(), nullptr, refPath.c_str(),
                                                     nullptr, nullptr, nullptr, nullptr, nullptr,
                                                     &a, &b, &c, &counter));
  f_timeClearNow();
  (void)check_test::dbSystem()->waitToClose(refPath.c_str());
  const unsigned long ulReports = counter.reports();
  ASSERT_GE(ulReports, 4u);
  check_test::DbReference expected;
  ASSERT_EQ(TK_OK, check_test::readReference(refPath, &expected));
  ASSERT_LT(expected.docs.size(), pRef->docs.size());

  // Self-kills anywhere; the parent's kills after a report of the first
  // half, a few milliseconds on.
  std::uniform_int_distribution<unsigned long> report(1, ulReports);
  std::uniform_int_distribution<unsigned long> early(1, ulReports / 2);
  std::uniform_int_distribution<unsigned> delay(0, 5);
  unsigned long ulKilled = 0;
  for (unsigned long ul = 0; ul < ulRounds && !::testing::Test::HasFailure(); ul++) {
    SCOPED_TRACE("round " + std::to_string(ul) +
                 ", --rebuild-kill9-seed=" + std::to_string(ulSeed));
    check_test::TempDir destDir;
    const std::string dest = destDir.path() + "/rebuilt.db";
    const bool bSelf = ul % 2 == 0;
    const unsigned long ulKillAt = bSelf ? report(gen) : 0;
    const std::vector<std::string> env = {"AMBX_TEST_RB_SRC=" + copy.path(),
                                          "AMBX_TEST_RB_DEST=" + dest,
                                          "AMBX_TEST_RB_KILLAT=" + std::to_string(ulKillAt)};
    crash_harness::KillPlan plan;
    plan.uiAfterAcks = bSelf ? 0 : early(gen);
    plan.uiAckVehicle = kReportVehicle;
    plan.uiDelayMs = delay(gen);
    const crash_harness::KilledChild child =
        bSelf ? crash_harness::runChild("DbRebuildKill9Child.*", env)
              : crash_harness::runChildAndKill("DbRebuildKill9Child.*", env, plan);
    ASSERT_TRUE(child.bReady) << "status " << child.iStatus;
    // Killed in the middle: died of SIGKILL after the rebuild's first
    // progress report and before its end.
    const bool bKilled = WIFSIGNALED(child.iStatus) && WTERMSIG(child.iStatus) == SIGKILL &&
                         crash_harness::lastAckedStep(child.acks, kReportVehicle) > 0 &&
                         crash_harness::lastAckedStep(child.acks, kEndVehicle) < 0;
    ulKilled += bKilled;
    printf("round %lu: %s %lu, %s after %ld reports\n", ul,
           bSelf ? "killed at report" : "killed after report", bSelf ? ulKillAt : plan.uiAfterAcks,
           bKilled ? "died" : "finished", crash_harness::lastAckedStep(child.acks, kReportVehicle));

    EXPECT_EQ(before, sourceFiles(copy.dir())) << "the source's files changed";
    EXPECT_EQ(rcCheck, checkOfCopy(copy.dir(), pHealthy->dbName));
    ASSERT_EQ(TK_OK, check_test::dbSystem()->dbRebuild(copy.path().c_str(), nullptr, dest.c_str(),
                                                       nullptr, nullptr, nullptr, nullptr, nullptr,
                                                       &a, &b, &c, nullptr));
    (void)check_test::dbSystem()->waitToClose(dest.c_str());
    check_test::DbReference got;
    ASSERT_EQ(TK_OK, check_test::readReference(dest, &got));
    EXPECT_EQ(expected.docs.size(), got.docs.size());
    for (const auto &doc : got.docs) {
      const auto it = expected.docs.find(doc.first);
      ASSERT_NE(expected.docs.end(), it);
      EXPECT_EQ(it->second.xml, doc.second.xml);
    }
  }
  printf("rebuild kill -9: %lu of %lu rounds killed in the middle\n", ulKilled, ulRounds);
  if (!::testing::Test::HasFailure()) {
    EXPECT_GE(ulKilled, ulRounds - ulRounds / 4) << "too many rebuilds finished before the kill";
  }
}
