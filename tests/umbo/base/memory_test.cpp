// Heap allocation, aligned buffers, the failure seam and the memory figures.
#include "support/seams.h"
#include "umbo/umbo.h"

#include <cstring>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

using umbo_test::ScopedAllocFailure;

namespace {

// A request for 0 bytes still yields a real pointer, with a recorded size of 0, and that pointer
// can be resized like others. The address handed out stays a multiple of 16, and the size of a
// null pointer reads as 0.
TEST(AllocTest, SizeHeaderFollowsTheBlock) {
  void *pv = nullptr;
  ASSERT_EQ(f_allocImp(0, &pv, false, __FILE__, __LINE__), TK_OK);
  EXPECT_NE(pv, nullptr);
  EXPECT_EQ(f_msize(pv), 0u);
  ASSERT_EQ(f_reallocImp(100, &pv, __FILE__, __LINE__), TK_OK);
  EXPECT_EQ(f_msize(pv), 100u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(pv) % 16, 0u);
  f_freeImp(&pv, false);
  EXPECT_EQ(pv, nullptr);
  EXPECT_EQ(f_msize(nullptr), 0u);
}

TEST(AllocTest, ZeroFlagAndCallocZeroFill) {
  unsigned char *puc = nullptr;
  ASSERT_EQ(f_calloc(64, &puc), TK_OK);
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(puc[i], 0) << i;
  }
  f_free(&puc);
  void *pv = nullptr;
  ASSERT_EQ(f_allocImp(64, &pv, true, __FILE__, __LINE__), TK_OK);
  EXPECT_EQ(std::memcmp(pv, std::string(64, '\0').data(), 64), 0);
  f_freeImp(&pv, false);
}

// A null pointer makes both resize calls act as a first allocation. The second half relies on
// f_free having nulled psz, so that f_recalloc starts from null again.
TEST(AllocTest, ReallocOfNullAllocates) {
  char *psz = nullptr;
  ASSERT_EQ(f_realloc(10, &psz), TK_OK);
  ASSERT_NE(psz, nullptr);
  EXPECT_EQ(f_msize(psz), 10u);
  f_free(&psz);
  ASSERT_EQ(f_recalloc(10, &psz), TK_OK);
  EXPECT_EQ(std::memcmp(psz, std::string(10, '\0').data(), 10), 0);
  f_free(&psz);
}

// Growing from 10 to 20 bytes must keep bytes 0 to 9 at 0xAB and clear only bytes 10 to 19. The
// block is filled with a non-zero pattern first, so that a fill over the whole block would show.
TEST(AllocTest, RecallocZeroFillsOnlyTheGrowth) {
  unsigned char *puc = nullptr;
  ASSERT_EQ(f_alloc(10, &puc), TK_OK);
  std::memset(puc, 0xAB, 10);
  ASSERT_EQ(f_recalloc(20, &puc), TK_OK);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(puc[i], 0xAB) << i;
  }
  for (int i = 10; i < 20; ++i) {
    EXPECT_EQ(puc[i], 0) << i;
  }
  std::memset(puc, 0xCD, 20);
  // Shrinking has no growth to clear: the 5 remaining bytes keep their pattern and the recorded
  // size drops from 20 to 5.
  ASSERT_EQ(f_recalloc(5, &puc), TK_OK);
  EXPECT_EQ(f_msize(puc), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(puc[i], 0xCD) << i;
  }
  f_free(&puc);
}

// A failed resize changes neither the pointer nor the block, so the caller still owns the old
// memory and has to free it. The copy of 8 bytes includes the terminating zero, which the string
// comparison at the end needs.
TEST(AllocTest, FailedResizeKeepsTheOldBlock) {
  char *psz = nullptr;
  ASSERT_EQ(f_alloc(8, &psz), TK_OK);
  std::memcpy(psz, "abcdefg", 8);
  char *pszOld = psz;
  {
    ScopedAllocFailure fail(ScopedAllocFailure::kAll);
    EXPECT_EQ(f_realloc(4096, &psz), TK_ERR_MEM);
    EXPECT_EQ(psz, pszOld);
    EXPECT_EQ(f_recalloc(4096, &psz), TK_ERR_MEM);
    EXPECT_EQ(psz, pszOld);
  }
  EXPECT_STREQ(psz, "abcdefg");
  EXPECT_EQ(f_msize(psz), 8u);
  f_free(&psz);
}

TEST(AllocTest, FailedAllocLeavesThePointer) {
  ScopedAllocFailure fail(ScopedAllocFailure::kAll);
  // An arbitrary non-null marker that is never dereferenced. It shows that a failed allocation
  // doesn't write to the output, so callers must go by the status and not by the pointer.
  void *pv = reinterpret_cast<void *>(0x1234);
  EXPECT_EQ(f_allocImp(10, &pv, false, __FILE__, __LINE__), TK_ERR_MEM);
  EXPECT_EQ(f_callocImp(10, &pv, __FILE__, __LINE__), TK_ERR_MEM);
  EXPECT_EQ(pv, reinterpret_cast<void *>(0x1234));
}

TEST(AllocTest, ImpossibleSizesAreRefused) {
  void *pv = nullptr;
  // This size is 5 below the point where the type wraps to 0. Adding bookkeeping bytes to it could
  // wrap to a tiny request, so it has to be refused instead.
  EXPECT_EQ(f_allocImp(~static_cast<TKUINT>(0) - 4, &pv, false, __FILE__, __LINE__), TK_ERR_MEM);
  EXPECT_EQ(pv, nullptr);
}

// A growing buffer takes half its size again, at least the step, at least
// what it must hold; what no size can count is 0.
TEST(AllocTest, GrownCapacity) {
  // Capacities count units of uiUnit bytes, so the ceiling is kMax / uiUnit. From 4096, half again
  // gives 6144; from 512, half is only 256, so the step of 512 wins and gives 1024. Near the top
  // the sum is capped at the ceiling instead of wrapping, and with 2-byte units a need of kMax / 2
  // + 1 is past it, which gives 0.
  const TKUINT kMax = ~static_cast<TKUINT>(0);
  const struct {
    TKUINT uiCapacity, uiNeeded, uiMinStep, uiUnit, uiGrown;
  } rows[] = {
      {0, 1, 512, 1, 512},
      {512, 513, 512, 1, 1024},
      {4096, 4097, 512, 1, 6144},
      {4096, 100000, 512, 1, 100000},
      {1000, 1001, 100, 8, 1500},
      {kMax - 10, kMax - 5, 512, 1, kMax},
      {kMax / 2 - 1, kMax / 2, 64, 2, kMax / 2},
      {0, kMax / 2 + 1, 64, 2, 0},
      {0, kMax, 1, 1, kMax},
  };
  for (const auto &row : rows) {
    EXPECT_EQ(row.uiGrown, f_grownCapacity(row.uiCapacity, row.uiNeeded, row.uiMinStep, row.uiUnit))
        << row.uiCapacity << " for " << row.uiNeeded;
  }
}

TEST(AllocTest, FreeOfNullDoesNothing) {
  void *pv = nullptr;
  f_freeImp(&pv, true);
  EXPECT_EQ(pv, nullptr);
  EXPECT_EQ(f_freeAlignedBufferImp(&pv), TK_OK);
  EXPECT_EQ(pv, nullptr);
}

TEST(AlignedBufferTest, PageAlignedAndZeroFilled) {
  const long lPage = sysconf(_SC_PAGESIZE);
  unsigned char *puc = nullptr;
  // The length ends 5 bytes into a fourth page, so the zero check also covers a last page that is
  // only partly used.
  ASSERT_EQ(f_allocAlignedBuffer(3 * lPage + 5, &puc), TK_OK);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(puc) % static_cast<uintptr_t>(lPage), 0u);
  for (long i = 0; i < 3 * lPage + 5; ++i) {
    // ASSERT stops at the first wrong byte instead of reporting thousands of them.
    ASSERT_EQ(puc[i], 0) << i;
  }
  f_freeAlignedBuffer(&puc);
  EXPECT_EQ(puc, nullptr);
}

// The allocators share one running count: alloc is 1, the aligned buffer 2, calloc 3 and realloc
// 4. Only the third fails, and the refused attempt is counted too, hence 4 at the end. apv[2]
// stays null and needs no free.
TEST(AllocSeamTest, FailsTheNthAllocationOnce) {
  void *apv[4] = {};
  {
    ScopedAllocFailure fail(3);
    EXPECT_EQ(f_allocImp(8, &apv[0], false, __FILE__, __LINE__), TK_OK);
    EXPECT_EQ(f_allocAlignedBufferImp(8, &apv[1]), TK_OK);
    EXPECT_EQ(f_callocImp(8, &apv[2], __FILE__, __LINE__), TK_ERR_MEM);
    EXPECT_EQ(f_reallocImp(16, &apv[0], __FILE__, __LINE__), TK_OK);
    EXPECT_EQ(fail.count(), 4u);
  }
  f_freeImp(&apv[0], false);
  f_freeAlignedBufferImp(&apv[1]);
}

// The handles start as non-null markers because the create calls, unlike f_allocImp, set their
// output to the null handle when they fail.
TEST(AllocSeamTest, CoversEveryAllocator) {
  ScopedAllocFailure fail(ScopedAllocFailure::kAll);
  void *pv = nullptr;
  EXPECT_EQ(f_allocAlignedBufferImp(8, &pv), TK_ERR_MEM);
  EXPECT_EQ(f_recallocImp(8, &pv, __FILE__, __LINE__), TK_ERR_MEM);
  F_MUTEX hMutex = reinterpret_cast<F_MUTEX>(0x10);
  EXPECT_EQ(f_mutexCreate(&hMutex), TK_ERR_MEM);
  EXPECT_EQ(hMutex, F_MUTEX_NULL);
  F_SEM hSem = reinterpret_cast<F_SEM>(0x10);
  EXPECT_EQ(f_semCreate(&hSem), TK_ERR_MEM);
  EXPECT_EQ(hSem, F_SEM_NULL);
  F_RWLOCK hLock = reinterpret_cast<F_RWLOCK>(0x10);
  EXPECT_EQ(f_rwlockCreate(&hLock), TK_ERR_MEM);
  EXPECT_EQ(hLock, F_RWLOCK_NULL);
  EXPECT_EQ(pv, nullptr);
}

TEST(AllocSeamTest, RwlockCreateCleansUpWhenItsMutexFails) {
  // The record is the first allocation, the mutex the second.
  ScopedAllocFailure fail(2);
  F_RWLOCK hLock = F_RWLOCK_NULL;
  EXPECT_EQ(f_rwlockCreate(&hLock), TK_ERR_MEM);
  // The caller gets a null handle along with the error, so it has nothing to destroy.
  EXPECT_EQ(hLock, F_RWLOCK_NULL);
}

// ---------------------------------------------------------------------------
// Memory figures
// ---------------------------------------------------------------------------

constexpr TKUINT64 kGiB = 1024ull * 1024 * 1024;
const TKUINT64 kNoLimit = static_cast<TKUINT64>(RLIM_INFINITY);

// One text to parse and the figures expected from it, in bytes. A null pszText stands for a source
// that couldn't be read, and ui64Limit counts only when bLimitKnown is set.
struct MemInfoCase {
  const char *pszName;
  const char *pszText;
  bool bLimitKnown;
  TKUINT64 ui64Limit;
  TKUINT64 ui64Total;
  TKUINT64 ui64Avail;
};

// Available memory is MemFree + Buffers + Cached, here 1048576 + 524288 + 1048576 = 2621440 kB;
// the MemAvailable line isn't used. Both results are then capped: a 1 GiB limit brings 4 GiB total
// and 2.5 GiB available down to 1 GiB each. Available never exceeds total, so 90 + 50 kB against a
// total of 100 kB gives 102400 bytes, and a missing MemTotal makes both 0.
TEST(MemoryInfoTest, Fixtures) {
  const char *pszFourGiB = "MemTotal:        4194304 kB\n"
                           "MemFree:         1048576 kB\n"
                           "MemAvailable:    3000000 kB\n"
                           "Buffers:          524288 kB\n"
                           "Cached:          1048576 kB\n"
                           "SwapCached:        12345 kB\n";
  const MemInfoCase cases[] = {
      {"plain", pszFourGiB, true, kNoLimit, 4 * kGiB, 2621440ull * 1024},
      {"limit unknown", pszFourGiB, false, 0, 4 * kGiB, 2621440ull * 1024},
      {"soft limit caps total and available", pszFourGiB, true, kGiB, kGiB, kGiB},
      {"limit above total", pszFourGiB, true, 8 * kGiB, 4 * kGiB, 2621440ull * 1024},
      {"no MemTotal", "MemFree: 1000 kB\nBuffers: 10 kB\nCached: 10 kB\n", true, kNoLimit, 0, 0},
      {"unreadable", nullptr, true, kGiB, 0, 0},
      {"available above total is capped", "MemTotal: 100 kB\nMemFree: 90 kB\nCached: 50 kB\n", true,
       kNoLimit, 102400, 102400},
      // "Cached:" must be found at a line start, not inside "SwapCached:".
      {"label at line start only", "MemTotal: 1000 kB\nSwapCached: 700 kB\nMemFree: 1 kB\n", true,
       kNoLimit, 1024000, 1024},
      {"cached after swap cached",
       "MemTotal: 1000 kB\nSwapCached: 700 kB\nMemFree: 1 kB\nCached: 2 kB\n", true, kNoLimit,
       1024000, 3072},
      {"tabs and missing digits", "MemTotal:\t\t64 kB\nMemFree:\tkB\n", true, kNoLimit, 65536, 0},
      {"absurd figures saturate", "MemTotal: 99999999999999999999999 kB\nMemFree: 5 kB\n", true,
       kNoLimit, ~0ull, 5120},
  };
  for (const auto &c : cases) {
    // Starting at 1 shows that an expected 0 is really written and not just left over.
    TKUINT64 ui64Total = 1;
    TKUINT64 ui64Avail = 1;
    f_parseMemoryInfo(c.pszText, c.bLimitKnown, c.ui64Limit, &ui64Total, &ui64Avail);
    EXPECT_EQ(ui64Total, c.ui64Total) << c.pszName;
    EXPECT_EQ(ui64Avail, c.ui64Avail) << c.pszName;
    EXPECT_LE(ui64Avail, ui64Total) << c.pszName;
  }
}

// Each output is optional on its own, so a caller can ask for the total alone.
TEST(MemoryInfoTest, NullOutputsAreAllowed) {
  f_parseMemoryInfo("MemTotal: 1 kB\n", true, kNoLimit, nullptr, nullptr);
  TKUINT64 ui64Total = 0;
  EXPECT_EQ(f_getMemoryInfo(&ui64Total, nullptr), TK_OK);
  EXPECT_EQ(f_getMemoryInfo(nullptr, nullptr), TK_OK);
  EXPECT_TRUE(f_canGetMemoryInfo());
}

TEST(MemoryInfoTest, LiveFiguresAreConsistent) {
  TKUINT64 ui64Total = 0;
  TKUINT64 ui64Avail = 0;
  EXPECT_EQ(f_getMemoryInfo(&ui64Total, &ui64Avail), TK_OK);
  EXPECT_GT(ui64Total, 0u);
  EXPECT_LE(ui64Avail, ui64Total);
}

// Without memory for its read buffer the call still returns TK_OK and reports 0 for both figures.
// A caller therefore has to take a total of 0 as unknown, since the status won't tell.
TEST(MemoryInfoTest, UnreadableWhenItsBufferCannotBeHad) {
  ScopedAllocFailure fail(ScopedAllocFailure::kAll);
  TKUINT64 ui64Total = 1;
  TKUINT64 ui64Avail = 1;
  EXPECT_EQ(f_getMemoryInfo(&ui64Total, &ui64Avail), TK_OK);
  EXPECT_EQ(ui64Total, 0u);
  EXPECT_EQ(ui64Avail, 0u);
}

TEST(MemoryInitTest, RaisesTheSoftDataLimitToTheHardOne) {
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_DATA, &saved), 0);
  struct rlimit lowered = saved;
  lowered.rlim_cur = 64 * kGiB;
  // With a finite hard limit of 64 GiB or less, the lowered value would either be above the hard
  // limit, which setrlimit refuses, or equal to it, which leaves f_memoryInit nothing to raise.
  if (lowered.rlim_max != RLIM_INFINITY && lowered.rlim_max <= lowered.rlim_cur) {
    GTEST_SKIP() << "hard data limit too low to lower the soft one safely";
  }
  ASSERT_EQ(setrlimit(RLIMIT_DATA, &lowered), 0);
  f_memoryInit();
  struct rlimit after;
  ASSERT_EQ(getrlimit(RLIMIT_DATA, &after), 0);
  EXPECT_EQ(after.rlim_cur, saved.rlim_max);
  // The limit applies to the whole process, so it is put back for the tests that follow.
  setrlimit(RLIMIT_DATA, &saved);
  f_memoryCleanup();
}

} // namespace

// The word max means no limit, while 0 is a real limit of zero bytes; the closing newline is
// optional. Trailing characters, as in 12x, make the text count as unlimited. So does a number too
// big for 64 bits, where f_parseMemoryInfo would saturate.
TEST(MemoryInfo, CgroupLimitText) {
  struct Case {
    const char *pszText;
    bool bLimited;
    TKUINT64 ui64Max;
  } cases[] = {
      {"max\n", false, 0},
      {"1073741824\n", true, 1073741824},
      {"0", true, 0},
      {"", false, 0},
      {nullptr, false, 0},
      {"12x\n", false, 0},
      {"99999999999999999999999", false, 0},
  };
  for (const Case &c : cases) {
    TKUINT64 ui64Max = 7;
    EXPECT_EQ(f_parseCgroupMemoryMax(c.pszText, &ui64Max), c.bLimited)
        << (c.pszText ? c.pszText : "(null)");
    // The output is compared only when a limit was found; without one, the return value is all
    // that counts.
    if (c.bLimited) {
      EXPECT_EQ(ui64Max, c.ui64Max);
    }
  }
}
