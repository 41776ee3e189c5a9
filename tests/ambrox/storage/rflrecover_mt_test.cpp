// Kill -9: a child process commits from two threads until it is killed at
// a random moment; the reopen must bring back every acknowledged commit,
// no half of a transaction, and sound trees.
//
// Rounds: 25 by default; "--kill9-rounds=N" on the test program's command
// line runs N. The seed of each run is printed so that a failing run can be
// repeated with "--kill9-seed=S".
#include "support/reserved_trees.h"
#include "support/storage_fixture.h"

#include "ambrox/storage/database.h"
#include "ambrox/storage/dbhdr.h"
#include "ambrox/storage/rfl.h"
#include "ambrox/storage/rfl_seam.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <random>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace storage_test;

extern char **environ;

namespace {

// The first value a child thread commits; every commit adds one.
constexpr TKUINT64 kFirstValue = 1001;

unsigned long argValue(const char *pszName, unsigned long ulDefault) {
  const std::string prefix = std::string("--") + pszName + "=";
  for (const std::string &arg : ::testing::internal::GetArgvs()) {
    if (arg.compare(0, prefix.size(), prefix) == 0) {
      return std::strtoul(arg.c_str() + prefix.size(), nullptr, 10);
    }
  }
  return ulDefault;
}

// Commits v, v+1, ... on its own handle, each transaction raising every
// given collection to v, and writes v to the pipe once the commit
// returned 0. Returns when a commit fails (the parent sees the pipe go
// quiet).
void commitLoop(IF_Db *pDb, std::vector<TKUINT> colls, int fd) {
  for (TKUINT64 v = kFirstValue;; v++) {
    if (pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr) != TK_OK) {
      return;
    }
    for (TKUINT uiColl : colls) {
      if (pDb->setNextNodeId(uiColl, v) != TK_OK) {
        (void)pDb->transAbort();
        return;
      }
    }
    if (pDb->transCommit(nullptr) != TK_OK) {
      return;
    }
    if (write(fd, &v, sizeof(v)) != static_cast<ssize_t>(sizeof(v))) {
      return;
    }
  }
}

// Run only as the child of the kill test (its settings come in the
// environment): opens the database with checkpoint interval 0, says it is
// ready on pipe A and commits from two threads until it is killed.
TEST(RecoverKillChild, DISABLED_CommitUntilKilled) {
  const char *pszPath = getenv("AMBX_TEST_KILL_DB");
  const char *pszFdA = getenv("AMBX_TEST_KILL_FD_A");
  const char *pszFdB = getenv("AMBX_TEST_KILL_FD_B");
  if (!pszPath || !pszFdA || !pszFdB) {
    return;
  }
  const int fdA = atoi(pszFdA);
  const int fdB = atoi(pszFdB);
  IF_DbSystem *pSys = nullptr;
  if (AmbAllocDbSystem(&pSys) != TK_OK) {
    std::_Exit(2);
  }
  pSys->setCheckpointInterval(0);
  IF_Db *pDbA = nullptr;
  IF_Db *pDbB = nullptr;
  if (pSys->dbOpen(pszPath, nullptr, nullptr, nullptr, true, &pDbA) != TK_OK ||
      pSys->dbOpen(pszPath, nullptr, nullptr, nullptr, true, &pDbB) != TK_OK) {
    std::_Exit(3);
  }
  const TKUINT64 ui64Ready = 0;
  if (write(fdA, &ui64Ready, sizeof(ui64Ready)) != static_cast<ssize_t>(sizeof(ui64Ready))) {
    std::_Exit(4);
  }
  std::thread a(commitLoop, pDbA, std::vector<TKUINT>{AMBX_DATA_COLLECTION, AMBX_MAINT_COLLECTION},
                fdA);
  std::thread b(commitLoop, pDbB, std::vector<TKUINT>{AMBX_DICT_COLLECTION}, fdB);
  a.join();
  b.join();
  // Both threads stopped on a failure: say so by the exit status.
  std::_Exit(5);
}

std::atomic<TKUINT> g_uiReads{0};
void countRead(TKUINT, TKUINT, TKUINT) {
  g_uiReads++;
}

// Reads what is in the pipe now (all of it once the writer is gone),
// keeping the last value; false when the writer is gone.
bool drain(int fd, TKUINT64 *pui64Last, std::string *pPartial) {
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof(buf));
    if (n > 0) {
      pPartial->append(buf, static_cast<size_t>(n));
      while (pPartial->size() >= sizeof(TKUINT64)) {
        memcpy(pui64Last, pPartial->data(), sizeof(TKUINT64));
        pPartial->erase(0, sizeof(TKUINT64));
      }
      continue;
    }
    if (n == 0) {
      return false;
    }
    return errno == EAGAIN || errno == EINTR;
  }
}

class RecoverKill9 : public StorageTest {
protected:
  IF_DbSystem *sys() { return m_fx.dbSystem(); }

  // One round: a fresh database, the child killed after uiDelayMs.
  void round(int iRound, unsigned uiDelayMs) {
    const std::string path = m_fx.dir() + "/k" + std::to_string(iRound) + ".db";
    IF_Db *pDb = nullptr;
    ASSERT_EQ(sys()->dbCreate(path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, &pDb),
              TK_OK);
    const TKUINT64 ui64InitA = nextNodeId(pDb, AMBX_DATA_COLLECTION);
    const TKUINT64 ui64InitB = nextNodeId(pDb, AMBX_DICT_COLLECTION);
    ASSERT_LT(ui64InitA, kFirstValue);
    ASSERT_LT(ui64InitB, kFirstValue);
    pDb->Release();

    int pa[2], pb[2];
    ASSERT_EQ(pipe(pa), 0);
    ASSERT_EQ(pipe(pb), 0);
    // Everything the child needs is built before the fork: between fork
    // and exec only async-signal-safe calls are allowed.
    std::vector<std::string> env = {"AMBX_TEST_KILL_DB=" + path,
                                    "AMBX_TEST_KILL_FD_A=" + std::to_string(pa[1]),
                                    "AMBX_TEST_KILL_FD_B=" + std::to_string(pb[1])};
    for (char **pp = environ; *pp; pp++) {
      if (strncmp(*pp, "AMBX_TEST_KILL_", 15) != 0) {
        env.emplace_back(*pp);
      }
    }
    std::vector<char *> envp;
    for (std::string &s : env) {
      envp.push_back(s.data());
    }
    envp.push_back(nullptr);
    char szFilter[] = "--gtest_filter=RecoverKillChild.*";
    char szDisabled[] = "--gtest_also_run_disabled_tests";
    char szExe[] = "/proc/self/exe";
    char *argv[] = {szExe, szFilter, szDisabled, nullptr};
    // The child's own test report would only clutter this one's.
    const int fdNull = open("/dev/null", O_WRONLY);
    const pid_t pid = fork();
    if (pid == 0) {
      close(pa[0]);
      close(pb[0]);
      if (fdNull >= 0) {
        dup2(fdNull, STDOUT_FILENO);
      }
      execve(szExe, argv, envp.data());
      _exit(9);
    }
    if (fdNull >= 0) {
      close(fdNull);
    }
    ASSERT_GT(pid, 0);
    close(pa[1]);
    close(pb[1]);
    struct Reader {
      int fd = -1;
      TKUINT64 ui64Last = 0;
      std::string partial;
      bool bOpen = true;
    } readers[2];
    readers[0].fd = pa[0];
    readers[1].fd = pb[0];

    // Ready: the child's first value 0 on pipe A.
    struct pollfd pfd = {pa[0], POLLIN, 0};
    bool bReady = false;
    for (int i = 0; i < 600 && !bReady; i++) {
      if (poll(&pfd, 1, 100) > 0) {
        TKUINT64 v = 1;
        bReady = read(pa[0], &v, sizeof(v)) == static_cast<ssize_t>(sizeof(v)) && v == 0;
        if (!bReady) {
          break;
        }
      }
    }
    if (!bReady) {
      kill(pid, SIGKILL);
      int status = 0;
      waitpid(pid, &status, 0);
      close(pa[0]);
      close(pb[0]);
      FAIL() << "round " << iRound << ": the child did not get ready, status " << status;
    }
    for (Reader &r : readers) {
      fcntl(r.fd, F_SETFL, O_NONBLOCK);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(uiDelayMs);
    while (std::chrono::steady_clock::now() < deadline) {
      for (Reader &r : readers) {
        if (r.bOpen) {
          r.bOpen = drain(r.fd, &r.ui64Last, &r.partial);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "round " << iRound << ": the child ended by itself, status " << status;
    // Acknowledgements written before the kill are still in the pipes.
    for (Reader &r : readers) {
      while (drain(r.fd, &r.ui64Last, &r.partial)) {
      }
      close(r.fd);
    }
    const TKUINT64 ui64AckA = readers[0].ui64Last;
    const TKUINT64 ui64AckB = readers[1].ui64Last;

    // Reopen in this process: the replay.
    ASSERT_EQ(sys()->dbOpen(path.c_str(), nullptr, nullptr, nullptr, true, &pDb), TK_OK)
        << "round " << iRound;
    const TKUINT64 ui64A1 = nextNodeId(pDb, AMBX_DATA_COLLECTION);
    const TKUINT64 ui64A2 = nextNodeId(pDb, AMBX_MAINT_COLLECTION);
    const TKUINT64 ui64B = nextNodeId(pDb, AMBX_DICT_COLLECTION);
    // The last acknowledged value, or the one in flight.
    const TKUINT64 ui64LowA = ui64AckA ? ui64AckA : ui64InitA;
    const TKUINT64 ui64LowB = ui64AckB ? ui64AckB : ui64InitB;
    const TKUINT64 ui64HighA = ui64AckA ? ui64AckA + 1 : kFirstValue;
    const TKUINT64 ui64HighB = ui64AckB ? ui64AckB + 1 : kFirstValue;
    EXPECT_EQ(ui64A1, ui64A2) << "round " << iRound << ": half a transaction";
    EXPECT_TRUE(ui64A1 == ui64LowA || ui64A1 == ui64HighA)
        << "round " << iRound << ": thread A acknowledged " << ui64AckA << ", found " << ui64A1;
    EXPECT_TRUE(ui64B == ui64LowB || ui64B == ui64HighB)
        << "round " << iRound << ": thread B acknowledged " << ui64AckB << ", found " << ui64B;
    std::string why;
    EXPECT_EQ(checkReservedTrees(static_cast<F_Db *>(pDb), &why), TK_OK)
        << "round " << iRound << ": " << why;
    pDb->Release();

    IF_FileHdl *pHdl = nullptr;
    ASSERT_EQ(f_getFileSysPtr()->openFile(path.c_str(), TK_OPEN_READ_ONLY, &pHdl), TK_OK);
    AMBX_DB_HDR hdr{};
    EXPECT_EQ(ambReadAndVerifyHdrInfo(nullptr, pHdl, &hdr, nullptr), TK_OK) << "round " << iRound;
    pHdl->Release();
    EXPECT_EQ(hdr.ui32RflLastCPFileNum, hdr.ui32RflCurrFileNum);
    EXPECT_EQ(hdr.ui32RflLastCPOffset,
              hdr.ui32RflLastTransOffset ? hdr.ui32RflLastTransOffset : RFL_HDR_SIZE);

    // The second reopen has nothing to replay.
    g_uiReads = 0;
    rflSetReadHook(countRead);
    RCODE rc = sys()->dbOpen(path.c_str(), nullptr, nullptr, nullptr, true, &pDb);
    rflSetReadHook(nullptr);
    ASSERT_EQ(rc, TK_OK) << "round " << iRound;
    EXPECT_EQ(g_uiReads.load(), 0u) << "round " << iRound;
    EXPECT_EQ(nextNodeId(pDb, AMBX_DATA_COLLECTION), ui64A1);
    EXPECT_EQ(nextNodeId(pDb, AMBX_DICT_COLLECTION), ui64B);
    pDb->Release();
    (void)sys()->dbRemove(path.c_str(), nullptr, nullptr, true);
  }
};

TEST_F(RecoverKill9, EveryAcknowledgedCommitSurvives) {
  const unsigned long ulRounds = argValue("kill9-rounds", 25);
  const unsigned long ulSeed = argValue(
      "kill9-seed",
      static_cast<unsigned long>(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::printf("kill9: %lu rounds, --kill9-seed=%lu\n", ulRounds, ulSeed);
  std::mt19937 gen(static_cast<unsigned>(ulSeed));
  // Up to 1.5 s: the checkpoint thread (interval 0) runs about once a
  // second, so some kills land inside a checkpoint.
  std::uniform_int_distribution<unsigned> delay(0, 1500);
  for (unsigned long ul = 0; ul < ulRounds && !HasFatalFailure(); ul++) {
    round(static_cast<int>(ul), delay(gen));
  }
}

} // namespace
