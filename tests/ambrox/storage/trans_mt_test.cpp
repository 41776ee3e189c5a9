// Transactions from many threads: group commit through transCommit.
#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ambrox/db/db.h"
#include "ambrox/storage/database.h"
#include "ambrox/storage/rfl.h"
#include "support/rfl_env.h"
#include "umbo/files/file_seam.h"

using storage_test::parsePackets;
using storage_test::readFileBytes;
using storage_test::RflEnv;
using storage_test::ScratchDir;

namespace {

class TransMt : public storage_test::ToolkitTest {
protected:
  void SetUp() override {
    f_fileSysCallsReset();
    ASSERT_TRUE(m_env.open(m_dir));
  }
  void TearDown() override {
    f_fileSysCallsReset();
    m_env.close();
  }
  ScratchDir m_dir;
  RflEnv m_env;
};

// Sixteen threads with 30 commits each make 480 transactions. The log must hold them whole and in
// id order, and group commit must show as fewer log writes than commits.
TEST_F(TransMt, SixteenHandlesCommitThroughGroupCommit) {
  const int kThreads = 16;
  const int kCommits = 30;
  std::vector<F_Db *> handles;
  for (int i = 0; i < kThreads; i++) {
    F_Db *pDb = m_env.fx().newDb();
    ASSERT_NE(nullptr, pDb);
    handles.push_back(pDb);
  }
  // Ids go on from the create's own transaction.
  const TKUINT64 ui64Start = m_env.committed().ui64CurrTransID;
  f_fileHookCountPaths();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      F_Db *pDb = handles[t];
      for (int i = 0; i < kCommits; i++) {
        if (pDb->transBegin(AMBX_UPDATE_TRANS, AMB_LOCK_WAIT_FOREVER, 0) != TK_OK) {
          failures++;
          continue;
        }
        // A logged change, as the documents layer makes one.
        if (m_env.rfl()->logNodeDelete(pDb, 1, pDb->getTransID()) != TK_OK) {
          failures++;
        }
        pDb->m_bHadUpdOper = true;
        if (pDb->transCommit() != TK_OK) {
          failures++;
        }
      }
    });
  }
  for (auto &th : threads) {
    th.join();
  }
  EXPECT_EQ(0, failures.load());
  const TKUINT total = kThreads * kCommits;
  EXPECT_EQ(ui64Start + total, m_env.committed().ui64CurrTransID);

  auto pkts =
      parsePackets(readFileBytes(m_env.logPath(1)), m_env.committed().ui32RflLastTransOffset);
  // Three packets for each transaction, 1440 in all: type 1 at 3 * i, the logged change, then type
  // 2 at 3 * i + 2. The fixed step of three also shows that transactions do not interleave in the
  // log.
  ASSERT_EQ(3u * total, pkts.size());
  TKUINT64 lastId = ui64Start;
  for (TKUINT i = 0; i < total; i++) {
    EXPECT_EQ(1u, pkts[3 * i].uiType);
    EXPECT_EQ(2u, pkts[3 * i + 2].uiType);
    const auto &commit = pkts[3 * i + 2];
    const TKBYTE *puc = commit.body.data();
    TKUINT64 id = 0;
    // The commit packet's body starts with the transaction id. Each must be one above the last, so
    // log order equals id order without gaps.
    ASSERT_EQ(TK_OK, f_decodeSEN64(&puc, commit.body.data() + commit.body.size(), &id));
    EXPECT_EQ(lastId + 1, id);
    lastId = id;
  }
  const F_FileHookCounters counters = f_fileHookCounters(".log");
  // A separate write for each commit would give at least 480, so a lower count means some commits
  // shared one.
  EXPECT_LT(counters.ullWrites, static_cast<unsigned long long>(total));
  EXPECT_FALSE(m_env.db()->mustClose());
}

// Log writes only: the first waits at a gate, the second fails.
std::mutex g_gateMutex;
std::condition_variable g_gateCv;
bool g_firstWriteEntered = false;
bool g_gateOpen = false;
std::atomic<int> g_logWriteNo{0};
ssize_t (*g_realPwrite)(int, const void *, size_t, off64_t) = nullptr;

// pwrite receives only a descriptor, so the path is looked up through /proc/self/fd. If the lookup
// fails, the descriptor counts as no log file and its write passes through.
bool isLogFd(int fd) {
  char szLink[64];
  char szPath[512];
  snprintf(szLink, sizeof(szLink), "/proc/self/fd/%d", fd);
  const ssize_t len = readlink(szLink, szPath, sizeof(szPath) - 1);
  if (len <= 0) {
    return false;
  }
  szPath[len] = 0;
  return std::string(szPath).find(".rfl/") != std::string::npos;
}

ssize_t gatedPwrite(int fd, const void *pv, size_t len, off64_t off) {
  if (!isLogFd(fd)) {
    return g_realPwrite(fd, pv, len, off);
  }
  // Atomic because committers on different threads can write the log; from the third write on they
  // go straight to the real call.
  const int n = ++g_logWriteNo;
  if (n == 1) {
    std::unique_lock<std::mutex> lock(g_gateMutex);
    g_firstWriteEntered = true;
    g_gateCv.notify_all();
    // Waiting gives up the mutex, so the test can see g_firstWriteEntered and later open the gate;
    // the predicate covers spurious wakeups.
    g_gateCv.wait(lock, [] { return g_gateOpen; });
  } else if (n == 2) {
    errno = ENOSPC;
    return -1;
  }
  return g_realPwrite(fd, pv, len, off);
}

// Thread a is held inside its log write while three more commits queue for the next one, which
// then fails. The commit on a must succeed, and each of the three must get the disk-full code
// although only one write failed.
TEST_F(TransMt, AFailedLogWriteReachesItsWholeGroupAndClosesTheDatabase) {
  auto commitOne = [&](F_Db *pDb) -> RCODE {
    RCODE rc = pDb->transBegin(AMBX_UPDATE_TRANS, AMB_LOCK_WAIT_FOREVER, 0);
    if (rc != TK_OK) {
      return rc;
    }
    if ((rc = m_env.rfl()->logNodeDelete(pDb, 1, pDb->getTransID())) != TK_OK) {
      (void)pDb->transAbort();
      return rc;
    }
    pDb->m_bHadUpdOper = true;
    return pDb->transCommit();
  };
  // The log file exists before the gate goes in.
  F_Db *pFirst = m_env.fx().newDb();
  ASSERT_EQ(TK_OK, commitOne(pFirst));

  // This state is shared by the whole file, so it is set before the hook goes in; the commit above
  // ran unhooked and does not count as write 1.
  g_logWriteNo = 0;
  g_firstWriteEntered = false;
  g_gateOpen = false;
  g_realPwrite = gv_fileSysCalls.pwrite;
  gv_fileSysCalls.pwrite = gatedPwrite;

  F_Db *pA = m_env.fx().newDb();
  RCODE rcA = TK_ERR_FAILURE;
  std::thread a([&] { rcA = commitOne(pA); });
  {
    std::unique_lock<std::mutex> lock(g_gateMutex);
    g_gateCv.wait(lock, [] { return g_firstWriteEntered; });
  }
  const int kGroup = 3;
  std::vector<F_Db *> group;
  for (int i = 0; i < kGroup; i++) {
    group.push_back(m_env.fx().newDb());
  }
  std::vector<RCODE> rcs(kGroup, TK_ERR_FAILURE);
  std::vector<std::thread> threads;
  for (int i = 0; i < kGroup; i++) {
    threads.emplace_back([&, i] { rcs[i] = commitOne(group[i]); });
  }
  // Let them all queue on the next buffer, however slowly they run.
  while (m_env.rfl()->queuedCommitters() < static_cast<TKUINT>(kGroup)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  {
    std::lock_guard<std::mutex> lock(g_gateMutex);
    g_gateOpen = true;
  }
  g_gateCv.notify_all();
  a.join();
  for (auto &th : threads) {
    th.join();
  }
  // Restored only after the joins, since a running committer could still be inside gatedPwrite.
  gv_fileSysCalls.pwrite = g_realPwrite;

  EXPECT_EQ(TK_OK, rcA);
  for (int i = 0; i < kGroup; i++) {
    EXPECT_EQ(DB_ERR_RFL_DISK_FULL, rcs[i]) << i;
  }
  EXPECT_TRUE(m_env.db()->mustClose());
  EXPECT_EQ(DB_ERR_RFL_DISK_FULL, m_env.db()->getMustCloseRC());
}

} // namespace
