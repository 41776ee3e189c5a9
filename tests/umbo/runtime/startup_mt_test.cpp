// Toolkit start-up and shutdown: counting, unwinding after each step,
// rebuilding, concurrent callers, and the block-header offset check.
#include "support/seams.h"
#include "support/toolkit_env.h"
#include "umbo/files/iobuf.h"
#include "umbo/runtime/startup_seam.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using umbo_test::ToolkitStopped;

// Everything the toolkit builds at start-up.
void expectAllReleased() {
  // Holds only while no start-up is outstanding, so the tests call this during the life of a
  // ToolkitStopped.
  EXPECT_EQ(0, gv_startupCount);
  EXPECT_EQ(nullptr, f_getFileSysPtr());
  EXPECT_EQ(nullptr, f_getThreadMgrPtr());
  EXPECT_EQ(nullptr, f_getXmlObjPtr());
  EXPECT_EQ(nullptr, gv_pRandomGenerator);
  EXPECT_EQ(F_MUTEX_NULL, gv_hRandomGenMutex);
  EXPECT_EQ(0u, gv_uiRandomGenInitCount);
  EXPECT_EQ(nullptr, gv_pui32CRCTbl);
  EXPECT_EQ(nullptr, gv_pUnicodeToYC);
  EXPECT_EQ(nullptr, gv_pYCToUnicode);
  EXPECT_EQ(F_MUTEX_NULL, gv_hLoggerMutex);
}

// Leaves the start-up count to the caller, so it serves with one start-up held as well as with
// two.
void expectAllBuilt() {
  EXPECT_NE(nullptr, f_getFileSysPtr());
  EXPECT_NE(nullptr, f_getThreadMgrPtr());
  EXPECT_NE(nullptr, f_getXmlObjPtr());
  EXPECT_NE(nullptr, gv_pRandomGenerator);
  EXPECT_NE(F_MUTEX_NULL, gv_hRandomGenMutex);
  EXPECT_NE(nullptr, gv_pui32CRCTbl);
  EXPECT_NE(nullptr, gv_pUnicodeToYC);
  EXPECT_NE(F_MUTEX_NULL, gv_hLoggerMutex);
  EXPECT_NE(0u, f_getMaxFileSize());
  EXPECT_TRUE(gv_bCanUseFastCheckSum);
}

// Makes start-up fail at the given step with the given status for the life of the object. Step 0
// disarms the seam, so a failed assertion cannot spoil later start-ups.
class StartupSeam {
public:
  StartupSeam(TKUINT uiStep, RCODE rc) { f_startupFailAtStep(uiStep, rc); }
  ~StartupSeam() { f_startupFailAtStep(0, TK_OK); }
};

TEST(Startup, CountedStartupsAndShutdowns) {
  // The test environment holds one start-up.
  EXPECT_EQ(1, gv_startupCount);
  expectAllBuilt();
  // Kept for comparison: a nested start-up or shutdown must leave the same object in place, not
  // build a new one.
  IF_FileSystem *pFs = f_getFileSysPtr();
  ASSERT_EQ(TK_OK, umboStartup());
  EXPECT_EQ(2, gv_startupCount);
  EXPECT_EQ(pFs, f_getFileSysPtr());
  umboShutdown();
  EXPECT_EQ(1, gv_startupCount);
  expectAllBuilt();
  EXPECT_EQ(pFs, f_getFileSysPtr());

  // Takes the count from 1 to 0 by dropping the environment's start-up, so the checks that need a
  // running toolkit come before it.
  ToolkitStopped stopped;
  expectAllReleased();
  umboShutdown(); // count 0: nothing
  EXPECT_EQ(0, gv_startupCount);

  // Two start-ups need two shutdowns; only the second releases anything.
  ASSERT_EQ(TK_OK, umboStartup());
  ASSERT_EQ(TK_OK, umboStartup());
  umboShutdown();
  expectAllBuilt();
  umboShutdown();
  expectAllReleased();
}

TEST(Startup, AccessorsAndReferences) {
  IF_ThreadMgr *pMgr = nullptr;
  ASSERT_EQ(TK_OK, AmbGetThreadMgr(&pMgr));
  EXPECT_EQ(f_getThreadMgrPtr(), pMgr);
  // One reference is the toolkit's own and one was handed to the caller, who must release it. The
  // plain pointer accessors add none, hence the 1 for the file system below.
  EXPECT_EQ(2, pMgr->getRefCount());
  pMgr->Release();
  IF_XML *pXml = nullptr;
  ASSERT_EQ(TK_OK, AmbGetXMLObject(&pXml));
  EXPECT_EQ(2, pXml->getRefCount());
  pXml->Release();
  EXPECT_EQ(1, f_getFileSysPtr()->getRefCount());
  EXPECT_EQ(f_getLinuxMaxFileSize(), f_getMaxFileSize());

  // Compared as a difference, because other files may already be open in the process.
  const TKINT32 iOpen = f_getOpenFileCount();
  IF_PosIStream *pIn = nullptr;
  ASSERT_EQ(TK_OK, AmbOpenFileIStream("/proc/self/stat", &pIn));
  EXPECT_EQ(iOpen + 1, f_getOpenFileCount());
  pIn->Release();
  EXPECT_EQ(iOpen, f_getOpenFileCount());
}

TEST(Startup, EachFailingStepUnwindsEverything) {
  ToolkitStopped stopped;
  for (TKUINT uiStep = 3; uiStep <= 12; uiStep++) {
    SCOPED_TRACE(uiStep);
    // A different status for each step, 0xC903 for step 3 up to 0xC90C for step 12, so the result
    // shows that the intended step failed and that its status came through unchanged.
    const RCODE rcWant = (RCODE)(0xC900 + uiStep);
    {
      StartupSeam seam(uiStep, rcWant);
      EXPECT_EQ(rcWant, umboStartup());
    }
    expectAllReleased();
  }
  // A failure of the real work unwinds the same way.
  for (TKUINT64 uiFailAt = 1;; uiFailAt++) {
    // Each round fails one allocation later than the last. Once uiFailAt exceeds the number
    // start-up makes, nothing fails and the loop ends, so each allocation has had its turn. rc
    // lives outside the inner block so that the seam is disarmed before the result is examined.
    RCODE rc;
    {
      umbo_test::ScopedAllocFailure fail(uiFailAt);
      rc = umboStartup();
    }
    if (rc == TK_OK) {
      // The successful round holds a start-up, which must be dropped for the final check to find
      // everything released.
      umboShutdown();
      break;
    }
    EXPECT_EQ(TK_ERR_MEM, rc) << uiFailAt;
    expectAllReleased();
    // Ends the test if start-up keeps failing, since the loop itself has no bound.
    ASSERT_LT(uiFailAt, 200u);
  }
  expectAllReleased();
}

TEST(Startup, RebuildAfterShutdownAndTheGeneratorCount) {
  ToolkitStopped stopped;
  {
    StartupSeam seam(7, TK_ERR_MUTEX_CREATE);
    EXPECT_EQ(TK_ERR_MUTEX_CREATE, umboStartup());
  }
  // A count left over from the failed start-up would make the next one show 2 instead of 1.
  EXPECT_EQ(0u, gv_uiRandomGenInitCount);

  ASSERT_EQ(TK_OK, umboStartup());
  EXPECT_EQ(1u, gv_uiRandomGenInitCount);
  expectAllBuilt();
  // Shutdown keeps the fast-checksum setting and the kernel version.
  const TKUINT uiMajor = gv_uiLinuxMajorVer;
  umboShutdown();
  expectAllReleased();
  EXPECT_TRUE(gv_bCanUseFastCheckSum);
  EXPECT_EQ(uiMajor, gv_uiLinuxMajorVer);

  // Everything is built anew, and works.
  ASSERT_EQ(TK_OK, umboStartup());
  expectAllBuilt();
  TKUINT32 ui32Crc = 0;
  // The CRC starts at 0, so a nonzero result shows that the rebuilt table was used.
  f_updateCRC("a", 1, &ui32Crc);
  EXPECT_NE(0u, ui32Crc);
  TKUINT16 ui16YC = 0;
  EXPECT_TRUE(f_unicodeToYC(0x00E9, &ui16YC));
  umboShutdown();
}

TEST(Startup, ConcurrentCallersNeverSeeAHalfBuiltToolkit) {
  ToolkitStopped stopped;
  // Atomic because all four threads add to it; it is read after they are joined.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 40; i++) {
        if (umboStartup() != TK_OK) {
          failures++;
          // A failed start-up holds no count, so calling umboShutdown here would drop another
          // thread's.
          continue;
        }
        // This thread's own start-up keeps the toolkit alive here, whatever the other threads shut
        // down. Between rounds the count may fall to 0, so builds and releases can overlap with
        // new callers.
        if (!f_getFileSysPtr() || !f_getThreadMgrPtr() || !f_getXmlObjPtr() || !gv_pui32CRCTbl ||
            !gv_pUnicodeToYC || gv_hLoggerMutex == F_MUTEX_NULL || !gv_pRandomGenerator) {
          failures++;
        }
        TKUINT32 ui32Crc = 0;
        f_updateCRC("x", 1, &ui32Crc);
        umboShutdown();
      }
    });
  }
  for (auto &t : threads) {
    t.join();
  }
  EXPECT_EQ(0, failures.load());
  expectAllReleased();
}

TEST(StructCheck, OffsetsMatchTheFormat) {
  EXPECT_EQ(TK_OK, f_verifyDiskStructOffsets());
  // Field offsets say nothing of padding after the last field; the total size does.
  EXPECT_EQ(40u, sizeof(F_BTREE_BLK_HDR));
}

TEST(StructCheck, OnlyTheFirstMismatchSetsTheStatus) {
  const struct {
    RCODE rcIn;
    TKUINT uiActual;
    TKUINT uiExpected;
    RCODE rcOut;
  } cases[] = {
      {TK_OK, 4, 4, TK_OK},
      {TK_OK, 4, 8, TK_ERR_STRUCT_OFFSET},
      {TK_ERR_STRUCT_OFFSET, 4, 8, TK_ERR_STRUCT_OFFSET},
      {TK_ERR_STRUCT_OFFSET, 4, 4, TK_ERR_STRUCT_OFFSET},
      {TK_ERR_MEM, 4, 8, TK_ERR_MEM},
  };
  for (const auto &c : cases) {
    // A fresh copy for each case, since f_verifyOffset reads and may change the status through the
    // pointer.
    RCODE rc = c.rcIn;
    f_verifyOffset(c.uiActual, c.uiExpected, &rc);
    EXPECT_EQ(c.rcOut, rc) << c.rcIn << " " << c.uiActual << " " << c.uiExpected;
  }
  // A run of comparisons keeps the first mismatch's status.
  RCODE rc = TK_OK;
  // The equal pair leaves TK_OK, 12 against 16 sets the error, and the later match does not clear
  // it.
  f_verifyOffset(0, 0, &rc);
  f_verifyOffset(12, 16, &rc);
  f_verifyOffset(16, 16, &rc);
  f_verifyOffset(1, 2, &rc);
  EXPECT_EQ(TK_ERR_STRUCT_OFFSET, rc);
}

} // namespace
