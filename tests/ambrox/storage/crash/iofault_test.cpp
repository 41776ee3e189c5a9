// I/O errors at every point of a workload: the n-th I/O call (read, write,
// flush, truncate, create, rename or unlink) fails once, or fails from then
// on, with EIO or ENOSPC, or moves only its first sector. Nothing may
// crash; no acknowledged operation may be lost; a database that saw one
// failure is afterwards usable, must-close (0xD130), or refuses updates
// with 0xD144 until a checkpoint succeeds; reopened with the faults off it
// holds what was acknowledged and every tree checks clean.
//
// Fault points: every 5th I/O call by default, each with one kind of fault
// (once and from then on); "--io-fault-stride=1" runs every call with every
// kind.
#include "support/crash_harness.h"
#include "support/storage_env.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

using namespace crash_harness;

namespace {

// ---- Counting the I/O calls the hook counts ----

std::atomic<unsigned long> g_uiCalls{0};
F_FileSysCalls g_below;
// For each call, by its number from 1: a read or write of more than one
// sector, which a short transfer cuts (it leaves a shorter one whole).
std::mutex g_bigMutex;
std::vector<bool> g_big;

void countCall(bool bBig) {
  std::lock_guard<std::mutex> guard(g_bigMutex);
  g_uiCalls++;
  g_big.push_back(bBig);
}

int cntOpen(const char *pszPath, int iFlags, mode_t mode) {
  if (iFlags & O_CREAT) {
    countCall(false);
  }
  return g_below.open(pszPath, iFlags, mode);
}
ssize_t cntPread(int fd, void *pv, size_t len, off64_t off) {
  countCall(len > 512);
  return g_below.pread(fd, pv, len, off);
}
ssize_t cntPwrite(int fd, const void *pv, size_t len, off64_t off) {
  countCall(len > 512);
  return g_below.pwrite(fd, pv, len, off);
}
int cntFtruncate(int fd, off64_t len) {
  countCall(false);
  return g_below.ftruncate(fd, len);
}
int cntFdatasync(int fd) {
  countCall(false);
  return g_below.fdatasync(fd);
}
int cntRename(const char *pszFrom, const char *pszTo) {
  countCall(false);
  return g_below.rename(pszFrom, pszTo);
}
int cntRenameNoReplace(const char *pszFrom, const char *pszTo) {
  countCall(false);
  return g_below.renameNoReplace(pszFrom, pszTo);
}
int cntUnlink(const char *pszPath) {
  countCall(false);
  return g_below.unlink(pszPath);
}
int cntAioRead(struct aiocb *p) {
  countCall(p->aio_nbytes > 512);
  return g_below.aioRead(p);
}
int cntAioWrite(struct aiocb *p) {
  countCall(p->aio_nbytes > 512);
  return g_below.aioWrite(p);
}

void startCounting() {
  f_fileHookCountPaths();
  g_uiCalls = 0;
  g_big.clear();
  g_below = gv_fileSysCalls;
  gv_fileSysCalls.open = cntOpen;
  gv_fileSysCalls.pread = cntPread;
  gv_fileSysCalls.pwrite = cntPwrite;
  gv_fileSysCalls.ftruncate = cntFtruncate;
  gv_fileSysCalls.fdatasync = cntFdatasync;
  gv_fileSysCalls.rename = cntRename;
  gv_fileSysCalls.renameNoReplace = cntRenameNoReplace;
  gv_fileSysCalls.unlink = cntUnlink;
  gv_fileSysCalls.aioRead = cntAioRead;
  gv_fileSysCalls.aioWrite = cntAioWrite;
}

constexpr unsigned kAllIo = FHOOK_READ | FHOOK_WRITE | FHOOK_FLUSH | FHOOK_TRUNCATE | FHOOK_CREATE |
                            FHOOK_DELETE | FHOOK_RENAME;

struct FaultKind {
  const char *pszName;
  eFileHookAction eAction;
  int iErrno;
};
const FaultKind kKinds[] = {
    {"EIO", FHOOK_FAIL, EIO},
    {"ENOSPC", FHOOK_FAIL, ENOSPC},
    {"short transfer", FHOOK_SHORT, 0},
};

// A short workload that still commits, edits a tree directly, checkpoints
// and reduces the file.
Workload faultWorkload() {
  Workload w;
  w.vehicles.push_back(nextIdVehicle(0, {AMBX_DATA_COLLECTION, 100}));
  w.vehicles.push_back(btEditVehicle(1, 102, 2));
  w.vehicles.push_back(reduceVehicle(2));
  w.uiSteps = 9;
  return w;
}

class IoFault : public ::testing::Test {
protected:
  void SetUp() override {
    f_fileSysCallsReset();
    ASSERT_TRUE(m_dir.ok());
    ASSERT_EQ(TK_OK, AmbAllocDbSystem(&m_pSys));
    m_pSys->setCheckpointInterval(3600);
  }
  void TearDown() override {
    f_fileSysCallsReset();
    if (m_pSys) {
      m_pSys->Release();
    }
  }
  std::string path(const std::string &name) { return m_dir.path() + "/" + name + ".db"; }

  // The I/O calls of the workload, its open and close included; g_big
  // tells which of them a short transfer changes.
  unsigned long countCalls() {
    Workload w = faultWorkload();
    const std::string p = path("count");
    EXPECT_EQ(TK_OK, createDatabase(m_pSys, p, w));
    startCounting();
    AckLog log;
    EXPECT_EQ(TK_OK, runWorkload(m_pSys, p, w, log));
    const unsigned long ul = g_uiCalls.load();
    f_fileSysCallsReset();
    (void)m_pSys->dbRemove(p.c_str(), nullptr, nullptr, true);
    return ul;
  }

  // One run: the fault at call n, the workload until it fails, the check
  // of what the database does once the fault was hit, then the reopen.
  void run(unsigned long n, const FaultKind &kind, bool bAlways) {
    SCOPED_TRACE(std::string(kind.pszName) + (bAlways ? " from" : " at") + " I/O call " +
                 std::to_string(n));
    Workload w = faultWorkload();
    const std::string p = path("f" + std::to_string(m_uiRun++));
    ASSERT_EQ(TK_OK, createDatabase(m_pSys, p, w));
    F_FileHookRule rule = f_fileHookRuleInit(kAllIo);
    rule.uiNth = static_cast<unsigned>(n);
    rule.bFromNthOn = bAlways;
    rule.eAction = kind.eAction;
    rule.iErrno = kind.iErrno;
    // A short transfer ends on a sector boundary, like a torn write: the
    // 512-byte header write is assumed atomic (cut inside its sector it is
    // a torn header, which fails loudly).
    rule.uiBytes = 512;
    ASSERT_EQ(0, f_fileHookAdd(rule));
    AckLog log;
    IF_Db *pIfDb = nullptr;
    if (m_pSys->dbOpen(p.c_str(), nullptr, nullptr, nullptr, true, &pIfDb) == TK_OK) {
      F_Db *pDb = static_cast<F_Db *>(pIfDb);
      std::vector<TKUINT> perVehicle(w.vehicles.size(), 0);
      RCODE rc = TK_OK;
      for (TKUINT s = 0; s < w.uiSteps && rc == TK_OK; s++) {
        const size_t i = s % w.vehicles.size();
        rc = w.vehicles[i]->step(pDb, log, perVehicle[i]++);
      }
      // Once the fault was hit (whether or not a step saw it), one more
      // commit. A fault that has passed leaves it going through, or the
      // database to be closed, or updates waiting for a checkpoint: the
      // one that lifts the refusal is the checkpoint thread's (its
      // failed-log reason), which runs about once a second. A fault still
      // in force may fail it; acknowledged, the reopen must find it.
      if (f_fileHookFired()) {
        RCODE rcAfter = w.vehicles[0]->step(pDb, log, perVehicle[0]++);
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!bAlways && rcAfter == DB_ERR_RFL_DEVICE_FAILED &&
               std::chrono::steady_clock::now() < giveUp) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          rcAfter = w.vehicles[0]->step(pDb, log, perVehicle[0]++);
        }
        EXPECT_TRUE(bAlways || rcAfter == TK_OK || rcAfter == DB_ERR_MUST_CLOSE_DB)
            << "the failure 0x" << std::hex << rc << " left 0x" << rcAfter;
      }
      pIfDb->Release();
    }
    // The open, the workload or the close hit it.
    EXPECT_NE(0u, f_fileHookFired()) << "the fault was never hit";
    f_fileSysCallsReset();
    EXPECT_EQ("", verifyDatabase(m_pSys, p, w, log.acks()));
    (void)m_pSys->dbRemove(p.c_str(), nullptr, nullptr, true);
  }

  // Every fault point of the stride; with a stride, each point gets one
  // kind, in turn. A short transfer goes to the first call from the point
  // on that it cuts (it changes no other).
  void runAll(bool bAlways) {
    const unsigned long ulCalls = countCalls();
    ASSERT_GT(ulCalls, 20u);
    const std::vector<bool> big = g_big;
    const unsigned long ulStride = argValue("io-fault-stride", 5);
    std::printf("I/O faults: %lu calls, every %lu-th failed\n", ulCalls, ulStride);
    const size_t uiKinds = sizeof(kKinds) / sizeof(kKinds[0]);
    for (unsigned long n = 1, i = 0; n <= ulCalls && !HasFailure(); n += ulStride, i++) {
      for (size_t k = 0; k < uiKinds; k++) {
        if (ulStride != 1 && k != i % uiKinds) {
          continue;
        }
        unsigned long at = n;
        while (kKinds[k].eAction == FHOOK_SHORT && at <= big.size() && !big[at - 1]) {
          at++;
        }
        if (at <= ulCalls) {
          run(at, kKinds[k], bAlways);
        }
      }
    }
  }

  storage_test::ScratchDir m_dir;
  IF_DbSystem *m_pSys = nullptr;
  unsigned m_uiRun = 0;
};

TEST_F(IoFault, ACallFailingOnceLosesNothingAcknowledged) {
  runAll(false);
}

TEST_F(IoFault, CallsFailingFromThenOnLoseNothingAcknowledged) {
  runAll(true);
}

} // namespace
