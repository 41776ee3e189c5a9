// Crashes at every point of a scripted workload and of a recovery: the
// files frozen after write n (a stand-in for a power cut, in this process)
// or the process ended at write n (in a child), then a reopen that must
// find every acknowledged commit, whole transactions only, unlogged
// B-tree edits at a checkpointed prefix, sound trees, and nothing left to
// replay.
//
// Crash points: every 7th write by default; "--crash-points=all" runs
// every one.
#include "support/crash_harness.h"
#include "support/reserved_trees.h"
#include "support/storage_env.h"

#include "ambrox/db/db.h"
#include "ambrox/storage/rfl.h"
#include "ambrox/storage/storagesystem.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>

using namespace crash_harness;

namespace {

class CrashTest : public ::testing::Test {
protected:
  void SetUp() override {
    f_fileSysCallsReset();
    ASSERT_TRUE(m_dir.ok());
    ASSERT_EQ(TK_OK, AmbAllocDbSystem(&m_pSys));
    // No background checkpoint changes the count of writes between runs.
    m_pSys->setCheckpointInterval(3600);
  }
  void TearDown() override {
    f_fileSysCallsReset();
    if (m_pSys) {
      m_pSys->Release();
    }
  }
  std::string path(const std::string &name) { return m_dir.path() + "/" + name + ".db"; }
  // The stride over crash points.
  static unsigned long stride() { return argIsAll("crash-points") ? 1 : 7; }
  // Writes the scripted workload makes after its database was created.
  unsigned long long countWrites() {
    Workload w = scriptedWorkload();
    const std::string p = path("count");
    EXPECT_EQ(TK_OK, createDatabase(m_pSys, p, w));
    f_fileHookCountPaths();
    AckLog log;
    EXPECT_EQ(TK_OK, runWorkload(m_pSys, p, w, log));
    const unsigned long long ull = hookWrites();
    f_fileSysCallsReset();
    EXPECT_EQ("", verifyDatabase(m_pSys, p, w, log.acks()));
    return ull;
  }

  storage_test::ScratchDir m_dir;
  IF_DbSystem *m_pSys = nullptr;
};

TEST_F(CrashTest, DISABLED_ChildRunsUntilTheCrash) {
  const char *pszPath = getenv("AMBX_TEST_CRASH_DB");
  const char *pszAt = getenv("AMBX_TEST_CRASH_AT");
  const char *pszFd = getenv("AMBX_TEST_CRASH_FD");
  const char *pszSectors = getenv("AMBX_TEST_CRASH_SECTORS");
  if (!pszPath || !pszAt || !pszFd) {
    return;
  }
  Workload w = scriptedWorkload();
  F_FileHookRule rule = f_fileHookRuleInit(FHOOK_WRITE);
  rule.eAction = FHOOK_CRASH;
  rule.uiNth = static_cast<unsigned>(strtoul(pszAt, nullptr, 10));
  rule.uiSectors = pszSectors ? static_cast<unsigned>(strtoul(pszSectors, nullptr, 10)) : 0;
  f_fileHookAdd(rule);
  AckLog log(atoi(pszFd));
  (void)runWorkload(m_pSys, pszPath, w, log);
  std::_Exit(0);
}

class CrashPoints : public CrashTest {};

TEST_F(CrashPoints, AFreezeAfterAnyWriteLosesNothingAcknowledged) {
  const unsigned long long ullWrites = countWrites();
  ASSERT_GT(ullWrites, 50u);
  std::printf("crash points: %llu writes, every %lu-th frozen\n", ullWrites, stride());
  // A freeze after write n starts at write n + 1: after the last write
  // nothing is frozen, which is the counting run itself.
  for (unsigned long long n = 1; n < ullWrites && !HasFailure(); n += stride()) {
    SCOPED_TRACE("frozen after write " + std::to_string(n));
    Workload w = scriptedWorkload();
    const std::string p = path("f" + std::to_string(n));
    ASSERT_EQ(TK_OK, createDatabase(m_pSys, p, w));
    f_fileHookCountPaths();
    freezeAfterWrite(n);
    AckLog log;
    // Nothing fails while frozen; the handle's release closes the
    // database, whose checkpoint writes nothing.
    (void)runWorkload(m_pSys, p, w, log);
    EXPECT_TRUE(f_fileHookFrozen());
    f_fileSysCallsReset();
    EXPECT_EQ("", verifyDatabase(m_pSys, p, w, owed(log.acks())));
    (void)m_pSys->dbRemove(p.c_str(), nullptr, nullptr, true);
  }
}

// The freeze stands in for a real end of the process: a sample of crash
// points in a child that ends at its write gives the same results. Torn
// writes end after 1 sector of a multi-sector write.
TEST_F(CrashPoints, AChildEndedAtAWriteLosesNothingAcknowledged) {
  const unsigned long long ullWrites = countWrites();
  const unsigned long ulSamples = argIsAll("crash-points") ? ullWrites : 6;
  for (unsigned long i = 0; i < ulSamples && !HasFailure(); i++) {
    for (unsigned uiSectors : {0u, 1u}) {
      const unsigned long long n = 1 + (i * ullWrites) / ulSamples;
      SCOPED_TRACE("child ended at write " + std::to_string(n) + " sectors " +
                   std::to_string(uiSectors));
      Workload w = scriptedWorkload();
      const std::string p = path("c" + std::to_string(n) + "_" + std::to_string(uiSectors));
      ASSERT_EQ(TK_OK, createDatabase(m_pSys, p, w));
      int fds[2];
      ASSERT_EQ(0, pipe(fds));
      std::vector<std::string> env = {"AMBX_TEST_CRASH_DB=" + p,
                                      "AMBX_TEST_CRASH_AT=" + std::to_string(n),
                                      "AMBX_TEST_CRASH_FD=" + std::to_string(fds[1])};
      if (uiSectors) {
        env.push_back("AMBX_TEST_CRASH_SECTORS=" + std::to_string(uiSectors));
      }
      const pid_t pid = spawnChild("CrashTest.DISABLED_ChildRunsUntilTheCrash", env);
      close(fds[1]);
      std::string partial;
      const std::vector<Ack> acks = AckLog::drainPipe(fds[0], &partial);
      close(fds[0]);
      const int status = waitChild(pid);
      ASSERT_TRUE(WIFEXITED(status)) << status;
      EXPECT_EQ(FHOOK_CRASH_EXIT_CODE, WEXITSTATUS(status));
      EXPECT_EQ("", verifyDatabase(m_pSys, p, w, acks));
      (void)m_pSys->dbRemove(p.c_str(), nullptr, nullptr, true);
    }
  }
}

// ---------------------------------------------------------------------------
// Crashes during recovery
// ---------------------------------------------------------------------------

class RecoveryCrash : public CrashTest {
protected:
  // What the database holds, for comparing two recoveries.
  std::string state(const std::string &p) {
    IF_Db *pDb = nullptr;
    if (m_pSys->dbOpen(p.c_str(), nullptr, nullptr, nullptr, true, &pDb) != TK_OK) {
      return "no open";
    }
    std::string s;
    for (TKUINT c : std::vector<TKUINT>{AMBX_DATA_COLLECTION, AMBX_MAINT_COLLECTION,
                                        AMBX_DICT_COLLECTION, 100, 101}) {
      s += std::to_string(storage_test::nextNodeId(pDb, c)) + " ";
    }
    pDb->Release();
    return s;
  }
};

TEST_F(RecoveryCrash, AFreezeAtAnyWriteOfTheReplayConvergesOnTheSameState) {
  namespace fs = std::filesystem;
  // A crash late in the workload leaves a log to replay.
  Workload w = scriptedWorkload();
  const std::string src = path("src");
  ASSERT_EQ(TK_OK, createDatabase(m_pSys, src, w));
  const unsigned long long ullWrites = countWrites();
  f_fileHookCountPaths();
  freezeAfterWrite(ullWrites - 3);
  AckLog log;
  (void)runWorkload(m_pSys, src, w, log);
  f_fileSysCallsReset();
  const fs::path saved = m_dir.path() + "/saved";
  fs::create_directories(saved);
  for (const auto &e : fs::directory_iterator(m_dir.path())) {
    const std::string name = e.path().filename().string();
    if (name.rfind("src", 0) == 0) {
      fs::copy(e.path(), saved / name, fs::copy_options::recursive);
    }
  }
  // Files are put back in place (same inodes): the toolkit's file handle
  // cache may still hold them open.
  std::function<void(const fs::path &, const fs::path &)> putBack = [&](const fs::path &from,
                                                                        const fs::path &to) {
    if (fs::is_directory(from)) {
      fs::create_directories(to);
      for (const auto &e : fs::directory_iterator(to)) {
        if (!fs::exists(from / e.path().filename())) {
          fs::remove_all(e.path());
        }
      }
      for (const auto &e : fs::directory_iterator(from)) {
        putBack(e.path(), to / e.path().filename());
      }
      return;
    }
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
  };
  auto restore = [&] {
    for (const auto &e : fs::directory_iterator(saved)) {
      putBack(e.path(), fs::path(m_dir.path()) / e.path().filename());
    }
  };
  // The reference: one recovery without faults, and how many writes it
  // makes (the replay and its closing checkpoint).
  f_fileHookCountPaths();
  IF_Db *pDb = nullptr;
  ASSERT_EQ(TK_OK, m_pSys->dbOpen(src.c_str(), nullptr, nullptr, nullptr, true, &pDb));
  const unsigned long long ullRecoveryWrites = hookWrites();
  pDb->Release();
  f_fileSysCallsReset();
  const std::string reference = state(src);
  ASSERT_GT(ullRecoveryWrites, 2u);
  EXPECT_EQ("", verifyDatabase(m_pSys, src, w, owed(log.acks())));

  const unsigned long ulStride = argIsAll("crash-points") ? 1 : 3;
  // After the last write nothing would be frozen: that is the reference.
  for (unsigned long long n = 1; n < ullRecoveryWrites && !HasFailure(); n += ulStride) {
    SCOPED_TRACE("recovery frozen after write " + std::to_string(n));
    restore();
    f_fileHookCountPaths();
    freezeAfterWrite(n);
    pDb = nullptr;
    (void)m_pSys->dbOpen(src.c_str(), nullptr, nullptr, nullptr, true, &pDb);
    if (pDb) {
      pDb->Release();
    }
    // The recovery (or the close after it) reached write n + 1.
    EXPECT_TRUE(f_fileHookFrozen()) << "the freeze was never reached";
    f_fileSysCallsReset();
    EXPECT_EQ(reference, state(src));
    EXPECT_EQ("", verifyDatabase(m_pSys, src, w, owed(log.acks())));
  }
}

// ---------------------------------------------------------------------------
// Directory entries
// ---------------------------------------------------------------------------

class DirSync : public CrashTest {};

// Every new log file, log directory and data file is followed by a sync of
// the directory that holds it before the next commit is acknowledged.
TEST_F(DirSync, NewFilesAreSyncedIntoTheirDirectoryBeforeTheNextAcknowledgement) {
  Workload w = scriptedWorkload();
  const std::string p = path("dirsync");
  f_fileHookRecordEvents();
  ASSERT_EQ(TK_OK, createDatabase(m_pSys, p, w));
  // Acknowledgements are marked by the event count when they are made.
  AckLog log;
  std::vector<size_t> marks;
  {
    IF_Db *pIfDb = nullptr;
    ASSERT_EQ(TK_OK, m_pSys->dbOpen(p.c_str(), nullptr, nullptr, nullptr, true, &pIfDb));
    F_Db *pDb = static_cast<F_Db *>(pIfDb);
    std::vector<TKUINT> perVehicle(w.vehicles.size(), 0);
    for (TKUINT s = 0; s < w.uiSteps; s++) {
      const size_t i = s % w.vehicles.size();
      ASSERT_EQ(TK_OK, w.vehicles[i]->step(pDb, log, perVehicle[i]++));
      marks.push_back(f_fileHookEventCount());
    }
    pIfDb->Release();
  }
  const std::vector<F_FileHookEvent> ev = f_fileHookEvents();
  f_fileSysCallsReset();
  auto parentOf = [](const std::string &s) {
    const size_t pos = s.find_last_of('/');
    return pos == std::string::npos ? std::string(".") : s.substr(0, pos);
  };
  size_t uiNew = 0;
  for (size_t i = 0; i < ev.size(); i++) {
    const F_FileHookEvent &e = ev[i];
    const bool bLog = e.path.size() > 4 && e.path.compare(e.path.size() - 4, 4, ".log") == 0;
    const bool bData = e.path.find(".db") != std::string::npos &&
                       e.path.find(".lck") == std::string::npos &&
                       e.path.find(".rfl") == std::string::npos;
    const bool bLogDir = e.eKind == FHOOK_EV_MKDIR;
    if (!((e.eKind == FHOOK_EV_CREATE && (bLog || bData)) || bLogDir)) {
      continue;
    }
    uiNew++;
    const std::string dir = parentOf(e.path);
    size_t j = i + 1;
    while (j < ev.size() && !(ev[j].eKind == FHOOK_EV_DIRSYNC && ev[j].path == dir)) {
      j++;
    }
    SCOPED_TRACE(e.path);
    ASSERT_LT(j, ev.size()) << "never synced into " << dir;
    // No acknowledgement between the new entry and its sync.
    for (size_t m : marks) {
      EXPECT_FALSE(m > i && m <= j) << "acknowledged before the directory sync";
    }
  }
  // The workload made log files (it rolls over), so the rule was tested.
  EXPECT_GT(uiNew, 2u);
}

} // namespace
