// The file layer from several threads at once: handles of one file system
// object, the open-file count, the seam's fault bookkeeping and the
// mutex-guarded 32-bit helpers.
#include "support/umbo_file_fixture.h"

#include <thread>

using umbo_test::FileTest;

namespace {

class FileMtTest : public FileTest {};

TEST_F(FileMtTest, ThreadsShareTheFileSystemAndTheSeam) {
  const TKINT32 iOpenBefore = gv_openFiles;
  // Every thread's third write fails as a full disk; the rest go through.
  F_FileFault fault = f_fileFaultInit(FSC_PWRITE);
  fault.uiNth = 3;
  fault.uiTimes = 0;
  fault.iErrno = ENOSPC;
  const std::string failPrefix = p("fail-");
  fault.pszPathPrefix = failPrefix.c_str();
  ASSERT_EQ(0, f_fileFaultAdd(fault));

  const int kThreads = 6;
  const int kRounds = 20;
  std::vector<int> aiOk(kThreads, 0);
  std::vector<int> aiFull(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      const std::string name = p((t % 2 ? "fail-" : "pass-") + std::to_string(t));
      for (int r = 0; r < kRounds; r++) {
        IF_FileHdl *pHdl = nullptr;
        if (RC_BAD(m_pFs->createFile(name.c_str(), TK_OPEN_READ_WRITE, &pHdl))) {
          continue;
        }
        const std::string text = "round " + std::to_string(r);
        const RCODE rc = pHdl->write(0, text.size(), text.data(), nullptr);
        if (rc == TK_OK) {
          char buf[32] = {};
          if (RC_OK(pHdl->read(0, text.size(), buf, nullptr)) && text == buf) {
            aiOk[t]++;
          }
        } else if (rc == TK_ERR_DISK_FULL) {
          aiFull[t]++;
        }
        pHdl->Release();
      }
    });
  }
  for (auto &th : threads) {
    th.join();
  }
  EXPECT_EQ(iOpenBefore, gv_openFiles);
  int iFull = 0;
  for (int t = 0; t < kThreads; t++) {
    if (t % 2) {
      iFull += aiFull[t];
      EXPECT_EQ(kRounds, aiOk[t] + aiFull[t]);
    } else {
      EXPECT_EQ(kRounds, aiOk[t]);
      EXPECT_EQ(0, aiFull[t]);
    }
  }
  // Writes to the failing files are counted together from the third on.
  EXPECT_EQ(3 * kRounds - 2, iFull);
  EXPECT_EQ((unsigned)iFull, f_fileFaultFired(FSC_PWRITE));
}

TEST(FileMt, MutexGuardedAdditionAndExchange) {
  volatile TKUINT32 ui32Counter = 0;
  volatile TKUINT32 ui32Slot = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10000; i++) {
        posix_atomic_add_32(&ui32Counter, 1);
        posix_atomic_xchg_32(&ui32Slot, (TKUINT32)t);
      }
    });
  }
  for (auto &th : threads) {
    th.join();
  }
  EXPECT_EQ(40000u, posix_atomic_add_32(&ui32Counter, 0));
  EXPECT_LT(posix_atomic_xchg_32(&ui32Slot, 0), 4u);
}

} // namespace
