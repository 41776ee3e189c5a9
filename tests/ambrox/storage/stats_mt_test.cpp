// The group commit's statistics: the committer that writes a group's log
// buffer counts one log write carrying every transaction of the group.
// Committers are driven as in the group-commit tests: each takes the write
// lock, appends its transaction and calls completeTransWrites, which lets
// the lock go before the committer waits.
#include "support/rfl_env.h"

#include "umbo/files/file_seam.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using storage_test::RflEnv;
using storage_test::ScratchDir;

namespace {

// The first log write waits at a gate until the test opens it.
std::mutex g_gateMutex;
std::condition_variable g_gateCv;
bool g_firstWriteEntered = false;
bool g_gateOpen = false;
std::atomic<int> g_writeNo{0};
ssize_t (*g_realPwrite)(int, const void *, size_t, off64_t) = nullptr;

ssize_t gatedPwrite(int fd, const void *pv, size_t len, off64_t off) {
  if (++g_writeNo == 1) {
    std::unique_lock<std::mutex> lock(g_gateMutex);
    g_firstWriteEntered = true;
    g_gateCv.notify_all();
    g_gateCv.wait(lock, [] { return g_gateOpen; });
  }
  return g_realPwrite(fd, pv, len, off);
}

class StorageStatsGroupCommit : public storage_test::ToolkitTest {
protected:
  void SetUp() override {
    f_fileSysCallsReset();
    ASSERT_TRUE(m_dir.ok());
    ASSERT_TRUE(m_env.open(m_dir));
  }
  void TearDown() override {
    gv_fileSysCalls.pwrite = g_realPwrite ? g_realPwrite : gv_fileSysCalls.pwrite;
    f_fileSysCallsReset();
    for (F_Db *pDb : m_handles) {
      pDb->m_pDbStats = nullptr;
      pDb->Release();
    }
    m_env.close();
  }
  // A handle that counts into its own record.
  F_Db *newHandle(AMBX_DB_STATS *pStats) {
    F_Db *pDb = new F_Db(m_env.db());
    EXPECT_EQ(TK_OK, pDb->setup());
    pDb->m_pDbStats = pStats;
    m_handles.push_back(pDb);
    return pDb;
  }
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
  RCODE complete(F_Db *pDb) { return m_env.rfl()->completeTransWrites(pDb, true, true); }

  ScratchDir m_dir;
  RflEnv m_env;
  std::vector<F_Db *> m_handles;
  TKUINT64 m_lastId = 0; // guarded by the write lock
};

TEST_F(StorageStatsGroupCommit, OneLogWriteCarriesTheWholeGroup) {
  // The log file exists before the gate goes in.
  AMBX_DB_STATS first{};
  F_Db *pFirst = newHandle(&first);
  ASSERT_EQ(TK_OK, append(pFirst));
  ASSERT_EQ(TK_OK, complete(pFirst));
  EXPECT_EQ(1u, first.ui64RflWrites);
  EXPECT_EQ(1u, first.ui64RflWriteTransactions);
  EXPECT_EQ(1u, first.bHaveStats);

  g_writeNo = 0;
  g_firstWriteEntered = false;
  g_gateOpen = false;
  g_realPwrite = gv_fileSysCalls.pwrite;
  gv_fileSysCalls.pwrite = gatedPwrite;

  // A's write hangs at the gate.
  AMBX_DB_STATS statsA{};
  F_Db *pA = newHandle(&statsA);
  RCODE rcA = TK_ERR_FAILURE;
  std::thread a([&] {
    if (append(pA) == TK_OK) {
      rcA = complete(pA);
    }
  });
  {
    std::unique_lock<std::mutex> lock(g_gateMutex);
    g_gateCv.wait(lock, [] { return g_firstWriteEntered; });
  }

  // Five commit meanwhile: they queue on the next buffer, whose first
  // member writes it for the other four.
  const int kGroup = 5;
  std::vector<AMBX_DB_STATS> stats(kGroup, AMBX_DB_STATS{});
  std::vector<F_Db *> group;
  for (int i = 0; i < kGroup; i++) {
    group.push_back(newHandle(&stats[i]));
  }
  std::vector<RCODE> rcs(kGroup, TK_ERR_FAILURE);
  std::atomic<int> appended{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kGroup; i++) {
    threads.emplace_back([&, i] {
      const RCODE rc = append(group[i]);
      appended++;
      if (rc == TK_OK) {
        rcs[i] = complete(group[i]);
      }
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
  EXPECT_EQ(1u, statsA.ui64RflWrites);
  EXPECT_EQ(1u, statsA.ui64RflWriteTransactions);
  int iWriters = 0;
  TKUINT64 ui64Writes = 0;
  for (int i = 0; i < kGroup; i++) {
    EXPECT_EQ(TK_OK, rcs[i]) << i;
    ui64Writes += stats[i].ui64RflWrites;
    if (stats[i].ui64RflWrites) {
      iWriters++;
      EXPECT_EQ(static_cast<TKUINT64>(kGroup), stats[i].ui64RflWriteTransactions);
      EXPECT_EQ(1u, stats[i].bHaveStats);
    } else {
      EXPECT_EQ(0u, stats[i].ui64RflWriteTransactions);
    }
  }
  EXPECT_EQ(1, iWriters);
  EXPECT_EQ(1u, ui64Writes);
}

} // namespace
