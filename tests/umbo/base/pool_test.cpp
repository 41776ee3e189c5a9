// Memory pools: block sizes and growth, marks, resets and statistics.
#include "support/seams.h"
#include "umbo/umbo.h"

#include <cstring>
#include <gtest/gtest.h>
#include <vector>

using umbo_test::ScopedAllocFailure;

namespace {

TKBYTE *blockStart(POOL_BLOCK_HDR *pBlock) {
  return reinterpret_cast<TKBYTE *>(pBlock);
}

// Walks from the newest block back to the oldest; an empty pool has a null newest block and gives
// 0.
size_t chainLength(const F_Pool &pool) {
  size_t n = 0;
  for (POOL_BLOCK_HDR *p = pool.getNewestBlock(); p; p = p->pPrevBlock) {
    ++n;
  }
  return n;
}

// A block is a 32-byte header plus the data, so 512 becomes 544. Requests are rounded up to 8
// bytes: two of 1 byte move the free offset to 32 + 16 = 48 and leave 544 - 48 = 496 free. The
// pool's byte count also uses the rounded sizes, hence 16 and not 2.
TEST(PoolTest, FirstBlockAndOffsets) {
  F_Pool pool(512);
  EXPECT_EQ(pool.poolMark(), nullptr);
  void *pv1 = nullptr;
  void *pv2 = nullptr;
  ASSERT_EQ(pool.poolAlloc(1, &pv1), TK_OK);
  POOL_BLOCK_HDR *pBlock = pool.getNewestBlock();
  ASSERT_NE(pBlock, nullptr);
  EXPECT_EQ(pBlock->ui64BlockSize, 544u);
  EXPECT_EQ(f_msize(pBlock), 544u);
  EXPECT_EQ(pBlock->pPrevBlock, nullptr);
  EXPECT_EQ(pv1, blockStart(pBlock) + 32);
  ASSERT_EQ(pool.poolAlloc(1, &pv2), TK_OK);
  EXPECT_EQ(pv2, static_cast<TKBYTE *>(pv1) + 8);
  EXPECT_EQ(pBlock->ui64FreeOffset, 48u);
  EXPECT_EQ(pBlock->ui64FreeBytes, 496u);
  EXPECT_EQ(pool.getBytesAllocated(), 16u);
}

// How big a block the pool makes next, given what it already holds.
struct GrowthCase {
  const char *pszName;
  TKUINT uiBlockSize;
  TKUINT uiFill;    // allocated first (0: nothing)
  TKUINT uiRequest; // then this
  TKUINT64 ui64NewBlockTotal;
};

// The next data area starts from the previous block's total, header included, plus half: 544 + 272
// = 816, then 32 for the new header. Past a size limit the half is left out, so 40000 is followed
// by 40000 + 32. A request above the previous total sets the size itself, as in 3000 + 32.
TEST(PoolTest, GrowthTable) {
  const GrowthCase cases[] = {
      {"first block takes the block size", 512, 0, 1, 544},
      {"first block takes a larger request", 512, 0, 5000, 5032},
      {"after a full 544-byte block the data grows by half", 512, 512, 8, 816 + 32},
      {"after a 40000-byte block no growth", 40000 - 32, 40000 - 32, 8, 40000 + 32},
      {"after a full block a larger request wins", 512, 512, 3000, 3032},
  };
  for (const auto &c : cases) {
    F_Pool pool(c.uiBlockSize);
    void *pv = nullptr;
    if (c.uiFill) {
      ASSERT_EQ(pool.poolAlloc(c.uiFill, &pv), TK_OK) << c.pszName;
    }
    ASSERT_EQ(pool.poolAlloc(c.uiRequest, &pv), TK_OK) << c.pszName;
    EXPECT_EQ(pool.getNewestBlock()->ui64BlockSize, c.ui64NewBlockTotal) << c.pszName;
    EXPECT_EQ(pv, blockStart(pool.getNewestBlock()) + 32) << c.pszName;
  }
}

TEST(PoolTest, GrowthStopsAt32769) {
  // 32769 total bytes still grow; 32770 do not.
  F_Pool grows(32769 - 32);
  void *pv = nullptr;
  // Requests are rounded to 8, so 32736 leaves a single byte free and the next request of 8 has to
  // open a new block.
  ASSERT_EQ(grows.poolAlloc(32736, &pv), TK_OK); // 32737 data bytes, 32736 used
  ASSERT_EQ(grows.poolAlloc(8, &pv), TK_OK);
  EXPECT_EQ(grows.getNewestBlock()->ui64BlockSize, 32769u + 32769u / 2 + 32u);
  F_Pool stays(32770 - 32);
  ASSERT_EQ(stays.poolAlloc(32736, &pv), TK_OK);
  ASSERT_EQ(stays.poolAlloc(8, &pv), TK_OK);
  // At 32770 the half is no longer added, so the new block has 32802 bytes. One byte less above
  // gave 32769 + 16384 + 32 = 49185.
  EXPECT_EQ(stays.getNewestBlock()->ui64BlockSize, 32770u + 32u);
}

TEST(PoolTest, FallsBackToTheBlockBeforeTheNewest) {
  F_Pool pool(512);
  void *pv = nullptr;
  ASSERT_EQ(pool.poolAlloc(400, &pv), TK_OK); // 112 left in the first block
  POOL_BLOCK_HDR *pFirst = pool.getNewestBlock();
  // 800 is more than the first block's total of 544, so the new block is sized to the request
  // alone. Growing by half would have made 816 bytes and left 16 free.
  ASSERT_EQ(pool.poolAlloc(800, &pv), TK_OK); // a second block, exactly full
  POOL_BLOCK_HDR *pSecond = pool.getNewestBlock();
  ASSERT_NE(pFirst, pSecond);
  ASSERT_EQ(pSecond->ui64FreeBytes, 0u);
  // No allocation has number 0, so nothing fails and the object serves only as a counter. It shows
  // that the request below is met without going to the heap.
  ScopedAllocFailure count(0);
  ASSERT_EQ(pool.poolAlloc(100, &pv), TK_OK);
  EXPECT_EQ(count.count(), 0u);
  EXPECT_EQ(pv, blockStart(pFirst) + 32 + 400);
  EXPECT_EQ(pool.getNewestBlock(), pSecond); // the older block keeps its place
  EXPECT_EQ(chainLength(pool), 2u);
}

TEST(PoolTest, OnlyTheNewestTwoBlocksAreSearched) {
  F_Pool pool(512);
  void *pv = nullptr;
  ASSERT_EQ(pool.poolAlloc(256, &pv), TK_OK);  // 256 left in the oldest block
  ASSERT_EQ(pool.poolAlloc(1024, &pv), TK_OK); // a full block of 1024
  ASSERT_EQ(pool.poolAlloc(2000, &pv), TK_OK); // a full block of 2000
  ASSERT_EQ(chainLength(pool), 3u);
  // The oldest block still has 256 bytes free, enough for this request, but the search doesn't
  // reach back that far and a fourth block is made.
  ASSERT_EQ(pool.poolAlloc(200, &pv), TK_OK);
  EXPECT_EQ(chainLength(pool), 4u);
}

// The mark points one past the block's last byte, 32 + 512 = 544 from its start. A block must
// count that end address as its own; otherwise the mark would match no block and the reset would
// empty the pool.
TEST(PoolTest, MarkAtTheEndOfAFullBlockBelongsToIt) {
  F_Pool pool(512);
  void *pv = nullptr;
  ASSERT_EQ(pool.poolAlloc(512, &pv), TK_OK);
  POOL_BLOCK_HDR *pFirst = pool.getNewestBlock();
  void *pvMark = pool.poolMark();
  EXPECT_EQ(pvMark, blockStart(pFirst) + 544);
  ASSERT_EQ(pool.poolAlloc(64, &pv), TK_OK);
  ASSERT_NE(pool.getNewestBlock(), pFirst);
  pool.poolReset(pvMark, false);
  EXPECT_EQ(pool.getNewestBlock(), pFirst);
  EXPECT_EQ(chainLength(pool), 1u);
  EXPECT_EQ(pFirst->ui64FreeOffset, 544u);
  EXPECT_EQ(pFirst->ui64FreeBytes, 0u);
}

// The reset frees the newer block and rewinds the one holding the mark. 100 bytes round up to 104,
// so the mark lies 136 bytes into the block, and the next allocation returns exactly that address.
TEST(PoolTest, ResetToAMarkInsideABlock) {
  F_Pool pool(512);
  char *psz = nullptr;
  ASSERT_EQ(pool.poolAlloc(100, &psz), TK_OK);
  void *pvMark = pool.poolMark();
  ASSERT_EQ(pool.poolAlloc(300, &psz), TK_OK);
  ASSERT_EQ(pool.poolAlloc(2000, &psz), TK_OK);
  ASSERT_EQ(chainLength(pool), 2u);
  pool.poolReset(pvMark, false);
  EXPECT_EQ(chainLength(pool), 1u);
  EXPECT_EQ(pool.poolMark(), pvMark);
  ASSERT_EQ(pool.poolAlloc(8, &psz), TK_OK);
  EXPECT_EQ(psz, pvMark);
}

// With a mark from elsewhere, every block is freed, even the oldest one that a full reset would
// keep.
TEST(PoolTest, AMarkNoBlockHoldsEmptiesThePool) {
  F_Pool pool(512);
  void *pv = nullptr;
  ASSERT_EQ(pool.poolAlloc(100, &pv), TK_OK);
  char foreign[8];
  pool.freeToMark(foreign);
  EXPECT_EQ(pool.getNewestBlock(), nullptr);
  EXPECT_EQ(pool.poolMark(), nullptr);
}

TEST(PoolTest, FullResetKeepsTheOldestBlockForReuse) {
  F_Pool pool(512);
  void *pv = nullptr;
  ASSERT_EQ(pool.poolAlloc(500, &pv), TK_OK);
  POOL_BLOCK_HDR *pOldest = pool.getNewestBlock();
  ASSERT_EQ(pool.poolAlloc(500, &pv), TK_OK);
  ASSERT_EQ(pool.poolAlloc(5000, &pv), TK_OK);
  // A null mark means a full reset. Of the three blocks the two newer ones are freed, and the
  // oldest goes back to offset 32 with all 512 bytes free, so a request for 512 needs no heap
  // call.
  pool.poolReset(nullptr, false);
  EXPECT_EQ(pool.getNewestBlock(), pOldest);
  EXPECT_EQ(chainLength(pool), 1u);
  EXPECT_EQ(pOldest->ui64FreeOffset, 32u);
  EXPECT_EQ(pOldest->ui64FreeBytes, 512u);
  ScopedAllocFailure count(0);
  ASSERT_EQ(pool.poolAlloc(512, &pv), TK_OK);
  EXPECT_EQ(count.count(), 0u);
  EXPECT_EQ(pv, blockStart(pOldest) + 32);
}

TEST(PoolTest, FullResetFreesAnOversizedOldestBlockWhenAllowed) {
  F_Pool pool(512);
  void *pv = nullptr;
  ASSERT_EQ(pool.poolAlloc(5000, &pv), TK_OK);
  // With true, the remaining block is freed too if its data area is larger than the pool's block
  // size, here 5000 against 512.
  pool.poolReset(nullptr, true);
  EXPECT_EQ(pool.getNewestBlock(), nullptr);

  F_Pool fits(512);
  ASSERT_EQ(fits.poolAlloc(100, &pv), TK_OK);
  fits.poolReset(nullptr, true); // data area equals the block size: kept
  EXPECT_NE(fits.getNewestBlock(), nullptr);
  pool.poolReset(nullptr, true); // an empty pool: nothing happens
  EXPECT_EQ(pool.getNewestBlock(), nullptr);
}

TEST(PoolTest, CallocZeroFillsTheRequest) {
  F_Pool pool(512);
  unsigned char *puc = nullptr;
  ASSERT_EQ(pool.poolAlloc(64, &puc), TK_OK);
  // Dirties the block first. The reset keeps it, so poolCalloc gets these same bytes back and has
  // to clear them itself.
  std::memset(puc, 0xEE, 64);
  pool.poolReset(nullptr, false);
  ASSERT_EQ(pool.poolCalloc(13, &puc), TK_OK);
  for (int i = 0; i < 13; ++i) {
    EXPECT_EQ(puc[i], 0) << i;
  }
}

TEST(PoolTest, FreeGivesBackEverything) {
  F_Pool pool(512);
  void *pv = nullptr;
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(pool.poolAlloc(300, &pv), TK_OK);
  }
  pool.poolFree();
  EXPECT_EQ(pool.getNewestBlock(), nullptr);
  ASSERT_EQ(pool.poolAlloc(1, &pv), TK_OK); // usable again
}

// The limit applies to the rounded size: 0x7FFFFFF9 rounds up to 0x80000000, which is refused as
// well. Rounding the largest value would wrap to 0, so the check can't simply trust the rounded
// result. A refusal must come before any block is requested and must leave offset 32 + 24 = 56 as
// it was.
TEST(PoolTest, OversizedRequestsAreRefusedAndLeaveThePoolAlone) {
  const TKUINT sizes[] = {0x80000000u, 0x7FFFFFF9u, 0xFFFFFFFFu, 0x100000000ull,
                          ~static_cast<TKUINT>(0)};
  F_Pool pool(512);
  void *pv = nullptr;
  ASSERT_EQ(pool.poolAlloc(24, &pv), TK_OK);
  POOL_BLOCK_HDR *pBlock = pool.getNewestBlock();
  for (TKUINT uiSize : sizes) {
    ScopedAllocFailure count(0);
    // Starts non-null to show that a refused request nulls the output, where f_allocImp leaves it
    // unchanged.
    void *pvOut = &pv;
    EXPECT_EQ(pool.poolAlloc(uiSize, &pvOut), TK_ERR_MEM) << uiSize;
    EXPECT_EQ(pvOut, nullptr);
    EXPECT_EQ(pool.poolCalloc(uiSize, &pvOut), TK_ERR_MEM) << uiSize;
    EXPECT_EQ(count.count(), 0u) << "no block attempted for " << uiSize;
    EXPECT_EQ(pool.getNewestBlock(), pBlock);
    EXPECT_EQ(pBlock->ui64FreeOffset, 56u);
    EXPECT_EQ(pool.getBytesAllocated(), 24u);
  }
}

TEST(PoolTest, FailedBlockAllocationLeavesThePoolAlone) {
  F_Pool pool(512);
  void *pv = nullptr;
  // 500 rounds up to 504 and leaves 8 bytes, so the next request needs a new block, and that
  // allocation fails.
  ASSERT_EQ(pool.poolAlloc(500, &pv), TK_OK);
  void *pvMark = pool.poolMark();
  ScopedAllocFailure fail(ScopedAllocFailure::kAll);
  EXPECT_EQ(pool.poolAlloc(100, &pv), TK_ERR_MEM);
  EXPECT_EQ(pv, nullptr);
  EXPECT_EQ(pool.poolMark(), pvMark);
  EXPECT_EQ(chainLength(pool), 1u);
}

// ---------------------------------------------------------------------------
// Statistics
// ---------------------------------------------------------------------------

struct SmartCase {
  TKUINT64 ui64Total;
  TKUINT64 ui64Samples;
  TKUINT uiBlockSize;
};

// The block size is the average of past samples plus a tenth: 10000 / 4 = 2500 gives 2750. An
// average of 100 would give 110 and is raised to 512. With no samples, or no statistics at all, it
// is 2048.
TEST(PoolStatsTest, SmartInitChoosesTheBlockSize) {
  const SmartCase cases[] = {{1000, 1, 1100}, {100, 1, 512}, {0, 0, 2048}, {10000, 4, 2750}};
  for (const auto &c : cases) {
    POOL_STATS stats = {c.ui64Total, c.ui64Samples};
    F_Pool pool(64);
    pool.smartPoolInit(&stats);
    EXPECT_EQ(pool.getBlockSize(), c.uiBlockSize) << c.ui64Total << "/" << c.ui64Samples;
  }
  F_Pool pool(64);
  pool.smartPoolInit(nullptr);
  EXPECT_EQ(pool.getBlockSize(), 2048u);
}

// A reset adds everything allocated since the last one as a single sample, 3000 + 1000 = 4000, and
// sizes the next blocks from the new average: 4000 + 400 = 4400.
TEST(PoolStatsTest, ResetFoldsTheBytesAndResizes) {
  POOL_STATS stats = {0, 0};
  F_Pool pool;
  pool.smartPoolInit(&stats);
  void *pv = nullptr;
  ASSERT_EQ(pool.poolAlloc(3000, &pv), TK_OK);
  ASSERT_EQ(pool.poolAlloc(1000, &pv), TK_OK);
  pool.poolReset(nullptr, true);
  EXPECT_EQ(stats.ui64TotalBytes, 4000u);
  EXPECT_EQ(stats.ui64Samples, 1u);
  EXPECT_EQ(pool.getBlockSize(), 4400u);
  EXPECT_EQ(pool.getBytesAllocated(), 0u);
  // A reset with nothing allocated adds no sample.
  pool.poolReset(nullptr, true);
  EXPECT_EQ(stats.ui64Samples, 1u);
}

TEST(PoolStatsTest, FreeFoldsTheBytes) {
  // Declared outside the inner scope because the pool writes to it from its destructor, so the
  // statistics have to outlive the pool.
  POOL_STATS stats = {0, 0};
  {
    F_Pool pool;
    pool.smartPoolInit(&stats);
    void *pv = nullptr;
    ASSERT_EQ(pool.poolAlloc(100, &pv), TK_OK);
  } // the destructor frees and folds
  EXPECT_EQ(stats.ui64TotalBytes, 104u);
  EXPECT_EQ(stats.ui64Samples, 1u);
}

// When the new total would reach 0xFFFF0000, the sample isn't added. The old average is kept
// instead, restated as 100 samples with a total of 100 times that average, so later samples still
// carry weight.
TEST(PoolStatsTest, OverflowFoldKeepsTheAverage) {
  POOL_STATS stats = {0xFFFF0000ull - 1000, 10};
  F_Pool pool;
  pool.smartPoolInit(&stats);
  void *pv = nullptr;
  ASSERT_EQ(pool.poolAlloc(1000, &pv), TK_OK);
  pool.poolReset(nullptr, false);
  EXPECT_EQ(stats.ui64Samples, 100u);
  EXPECT_EQ(stats.ui64TotalBytes, ((0xFFFF0000ull - 1000) / 10) * 100);

  // One byte less and the sample counts normally.
  POOL_STATS below = {0xFFFF0000ull - 1001, 10};
  F_Pool pool2;
  pool2.smartPoolInit(&below);
  ASSERT_EQ(pool2.poolAlloc(1000, &pv), TK_OK);
  pool2.poolReset(nullptr, false);
  EXPECT_EQ(below.ui64Samples, 11u);
  EXPECT_EQ(below.ui64TotalBytes, 0xFFFF0000ull - 1);
}

// Adding 8 bytes crosses the limit while there are no samples, so there is no average to restate.
// The sample count stays 0 and the block size falls back to 2048.
TEST(PoolStatsTest, OverflowOnTheFirstSampleDoesNotDivideByZero) {
  POOL_STATS stats = {0xFFFF0000ull, 0};
  F_Pool pool;
  pool.smartPoolInit(&stats);
  void *pv = nullptr;
  ASSERT_EQ(pool.poolAlloc(8, &pv), TK_OK);
  pool.poolReset(nullptr, false);
  EXPECT_EQ(stats.ui64Samples, 0u);
  EXPECT_EQ(pool.getBlockSize(), 2048u);
}

TEST(PoolStatsTest, ResetToAMarkCountsOnlyWhatStaysOut) {
  POOL_STATS stats = {0, 0};
  F_Pool pool;
  pool.smartPoolInit(&stats);
  void *pv = nullptr;
  ASSERT_EQ(pool.poolAlloc(800, &pv), TK_OK);
  void *pvMark = pool.poolMark();
  ASSERT_EQ(pool.poolAlloc(400, &pv), TK_OK);
  ASSERT_EQ(pool.poolAlloc(4000, &pv), TK_OK);
  // freeToMark alone gives back the bytes after the mark.
  pool.freeToMark(pvMark);
  // Of the 800 + 400 + 4000 bytes allocated, the 4400 after the mark are taken off again.
  // Rewinding alone isn't a sample.
  EXPECT_EQ(pool.getBytesAllocated(), 800u);
  EXPECT_EQ(stats.ui64Samples, 0u);
  // A reset to a mark folds first; nothing is left to give back below 0.
  ASSERT_EQ(pool.poolAlloc(4000, &pv), TK_OK);
  pool.poolReset(pvMark, false);
  EXPECT_EQ(stats.ui64Samples, 1u);
  // The sample is 800 + 4000, taken before the rewind. The count then goes to 0 although the first
  // 800 bytes are still in use, so they won't be counted again in a later sample.
  EXPECT_EQ(stats.ui64TotalBytes, 4800u);
  EXPECT_EQ(pool.getBytesAllocated(), 0u);
}

} // namespace
