// The group commit, driven directly. Each committer takes the database's
// write lock (one appender at a time), appends its transaction and calls
// completeTransWrites with ok-to-unlock, which releases the lock once the
// transaction has its place in a log write, before the committer waits,
// as the transaction code does. The lock must still be held when
// completeTransWrites starts: it switches the buffers on the assumption
// that nobody else appends.
#include "support/rfl_env.h"

#include "umbo/files/file_seam.h"

#include <errno.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using storage_test::parsePackets;
using storage_test::readFileBytes;
using storage_test::RflEnv;
using storage_test::ScratchDir;

namespace {

class RflGroupCommitTest : public storage_test::ToolkitTest {
protected:
  void SetUp() override {
    f_fileSysCallsReset();
    ASSERT_TRUE(m_dir.ok());
    ASSERT_TRUE(m_env.open(m_dir));
  }
  void TearDown() override {
    f_fileSysCallsReset();
    for (F_Db *pDb : m_handles) {
      pDb->Release();
    }
    m_env.close();
  }
  F_Db *newHandle() {
    F_Db *pDb = new F_Db(m_env.db());
    EXPECT_EQ(TK_OK, pDb->setup());
    m_handles.push_back(pDb);
    return pDb;
  }
  // One transaction's appending part: the write lock is taken and left
  // held for completeTransWrites to release.
  RCODE append(F_Db *pDb) {
    RCODE rc = pDb->lockExclusive(255);
    if (rc != TK_OK) {
      return rc;
    }
    const TKUINT64 id = ++m_lastId;
    rc = m_env.begin(id, pDb);
    if (rc == TK_OK) {
      rc = m_env.rfl()->logNodeDelete(pDb, 1, id);
    }
    RCODE rcEnd = m_env.end(pDb, false);
    return rc ? rc : rcEnd;
  }
  RCODE complete(F_Db *pDb) {
    RCODE rc = m_env.rfl()->completeTransWrites(pDb, true, true);
    if (pDb->m_uiFlags & (DBF_HAS_WRITE_LOCK | DBF_HAS_DB_LOCK) ||
        pDb->m_eTransType != AMBX_NO_TRANS) {
      return TK_ERR_FAILURE;
    }
    return rc;
  }

  ScratchDir m_dir;
  RflEnv m_env;
  std::vector<F_Db *> m_handles;
  TKUINT64 m_lastId = 0; // guarded by the write lock
};

TEST_F(RflGroupCommitTest, SixteenCommittersShareLogWrites) {
  const int kThreads = 16;
  const int kCommits = 40;
  f_fileHookCountPaths();
  std::vector<F_Db *> handles;
  for (int i = 0; i < kThreads; i++) {
    handles.push_back(newHandle());
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCommits; i++) {
        if (append(handles[t]) != TK_OK) {
          failures++;
        }
        if (complete(handles[t]) != TK_OK) {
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

  // Every transaction is on disk, in id order.
  auto pkts =
      parsePackets(readFileBytes(m_env.logPath(1)), m_env.committed().ui32RflLastTransOffset);
  ASSERT_EQ(3u * total, pkts.size());
  for (TKUINT i = 0; i < total; i++) {
    const TKUINT64 id = i + 1;
    for (TKUINT k = 0; k < 3; k++) {
      const auto &p = pkts[3 * i + k];
      EXPECT_EQ(k == 0 ? 1u : k == 1 ? 11u : 2u, p.uiType);
      const TKBYTE *puc = p.body.data() + (k == 1 ? 1 : 0);
      TKUINT64 v = 0;
      ASSERT_EQ(TK_OK, f_decodeSEN64(&puc, p.body.data() + p.body.size(), &v));
      EXPECT_EQ(id, v);
    }
  }
  // One write served several commits (the header write counts as one).
  const F_FileHookCounters counters = f_fileHookCounters(".log");
  EXPECT_LT(counters.ullWrites, static_cast<unsigned long long>(total));
  EXPECT_TRUE(m_env.rfl()->isLogHealthy());
}

// The first log write waits at a gate; the second fails.
std::mutex g_gateMutex;
std::condition_variable g_gateCv;
bool g_firstWriteEntered = false;
bool g_gateOpen = false;
std::atomic<int> g_writeNo{0};
ssize_t (*g_realPwrite)(int, const void *, size_t, off64_t) = nullptr;

ssize_t gatedPwrite(int fd, const void *pv, size_t len, off64_t off) {
  const int n = ++g_writeNo;
  if (n == 1) {
    std::unique_lock<std::mutex> lock(g_gateMutex);
    g_firstWriteEntered = true;
    g_gateCv.notify_all();
    g_gateCv.wait(lock, [] { return g_gateOpen; });
  } else if (n == 2) {
    errno = ENOSPC;
    return -1;
  }
  return g_realPwrite(fd, pv, len, off);
}

TEST_F(RflGroupCommitTest, AFailedWriteReachesEveryWaiterOfItsBuffer) {
  // The file exists before the gate goes in.
  F_Db *pFirst = newHandle();
  ASSERT_EQ(TK_OK, append(pFirst));
  ASSERT_EQ(TK_OK, complete(pFirst));

  g_writeNo = 0;
  g_firstWriteEntered = false;
  g_gateOpen = false;
  g_realPwrite = gv_fileSysCalls.pwrite;
  gv_fileSysCalls.pwrite = gatedPwrite;

  RCODE rcA = TK_ERR_FAILURE;
  F_Db *pA = newHandle();
  std::thread a([&] {
    if (append(pA) == TK_OK) {
      rcA = complete(pA);
    }
  });
  {
    std::unique_lock<std::mutex> lock(g_gateMutex);
    g_gateCv.wait(lock, [] { return g_firstWriteEntered; });
  }

  // Three more commit while A's write hangs: they form the next group.
  const int kGroup = 3;
  std::vector<RCODE> rcs(kGroup, TK_OK);
  std::vector<F_Db *> group;
  for (int i = 0; i < kGroup; i++) {
    group.push_back(newHandle());
  }
  std::atomic<int> appended{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kGroup; i++) {
    threads.emplace_back([&, i] {
      if (append(group[i]) != TK_OK) {
        rcs[i] = TK_ERR_FAILURE;
        appended++;
        return;
      }
      appended++;
      rcs[i] = complete(group[i]);
    });
  }
  while (appended.load() < kGroup) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Let them reach their waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  {
    std::lock_guard<std::mutex> lock(g_gateMutex);
    g_gateOpen = true;
  }
  g_gateCv.notify_all();
  a.join();
  for (auto &th : threads) {
    th.join();
  }
  gv_fileSysCalls.pwrite = g_realPwrite;

  EXPECT_EQ(TK_OK, rcA);
  for (int i = 0; i < kGroup; i++) {
    EXPECT_EQ(DB_ERR_RFL_DISK_FULL, rcs[i]) << i;
  }
  EXPECT_EQ(2, g_writeNo.load());
  EXPECT_TRUE(m_env.rfl()->isDiskFull());
  EXPECT_FALSE(m_env.rfl()->isLogHealthy());
}

} // namespace
