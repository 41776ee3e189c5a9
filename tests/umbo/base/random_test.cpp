// The random-number generator, the shared generator and serial numbers.
#include "support/seams.h"
#include "support/toolkit_env.h"
#include "umbo/umbo.h"

#include <cstring>
#include <gtest/gtest.h>
#include <set>
#include <unistd.h>

using umbo_test::ScopedAllocFailure;
using umbo_test::ScopedNow;

namespace {

// Pins the random-number generator's exact sequence, its seed and range rules, and the counted
// life of the generator shared by the process. RandomTest gives each test a private generator and
// releases it afterwards; tests that depend on the values set the seed first. SharedGeneratorTest
// works on the global generator, its mutex and its start-up count instead, and frees whatever
// count a test leaves behind. ScopedNow and ScopedAllocFailure control the clock and the
// allocations for a scope, which makes clock seeds and failures repeatable.
class RandomTest : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(AmbAllocRandomGenerator(&m_pGen), TK_OK); }
  void TearDown() override { m_pGen->Release(); }
  IF_RandomGenerator *m_pGen = nullptr;
};

TEST_F(RandomTest, KnownSequenceFromSeedOne) {
  m_pGen->setSeed(1);
  // A full-range draw returns the generator's next value itself.
  EXPECT_EQ(m_pGen->getUINT32(0, 0x7FFFFFFE), 48271u);
  EXPECT_EQ(m_pGen->getSeed(), 48271u);
  // 48271 * 48271 is 2330089441; less the modulus 0x7FFFFFFF (2147483647) that leaves 182605794.
  // Each draw therefore advances the seed by exactly one step.
  EXPECT_EQ(m_pGen->getUINT32(0, 0x7FFFFFFE), 182605794u);
}

TEST_F(RandomTest, SeedsAreBroughtIntoRange) {
  // Seeds end up in 1 to 0x7FFFFFFE. The large ones match taking away 0x7FFFFFFE until the value
  // fits: 0xFFFFFFFF less 0xFFFFFFFC, twice that amount, is 3. 0 becomes 1, because a generator
  // that multiplies its seed would stay at 0 for ever.
  struct Case {
    TKUINT32 in, seed;
  } cases[] = {{0, 1},          {1, 1},          {0x7FFFFFFE, 0x7FFFFFFE}, {0x7FFFFFFF, 1},
               {0x80000000, 2}, {0xFFFFFFFF, 3}, {0xFFFFFFFD, 1}};
  for (const auto &c : cases) {
    m_pGen->setSeed(c.in);
    EXPECT_EQ(m_pGen->getSeed(), c.seed) << std::hex << c.in;
  }
}

TEST_F(RandomTest, RangeEdges) {
  m_pGen->setSeed(12345);
  // A min above max gives 0; the bounds are not swapped.
  EXPECT_EQ(m_pGen->getUINT32(10, 5), 0u);
  EXPECT_EQ(m_pGen->getUINT32(7, 7), 7u);
  // max is cut down to 0x7FFFFFFE, the largest value the generator yields, which leaves min as the
  // only choice.
  EXPECT_EQ(m_pGen->getUINT32(0x7FFFFFFE, 0xFFFFFFFF), 0x7FFFFFFEu);
  // Once max is limited to 0x7FFFFFFE these ranges are empty: 0, and no
  // division by zero or overflow on the way.
  EXPECT_EQ(m_pGen->getUINT32(0x7FFFFFFF, 0xFFFFFFFF), 0u);
  EXPECT_EQ(m_pGen->getUINT32(0x80000000, 0xFFFFFFFF), 0u);
  EXPECT_EQ(m_pGen->getUINT32(0xFFFFFFFF, 0xFFFFFFFF), 0u);
}

TEST_F(RandomTest, DrawsStayInRange) {
  // Counted in values, the third range holds 0xFFFFF and the fourth 0x100001, one on either side
  // of 0x100000. The last asks for more than the generator can yield, so its draws are held to
  // 0x7FFFFFFE instead.
  struct Range {
    TKUINT32 lo, hi;
  } ranges[] = {{0, 1},        {1, 6},          {100, 0xFFFFF + 99},
                {0, 0x100000}, {5, 0x7FFFFFFE}, {1000, 0xFFFFFFFF}};
  m_pGen->setSeed(99);
  for (const auto &r : ranges) {
    TKUINT32 lo = 0xFFFFFFFF;
    TKUINT32 hi = 0;
    for (int i = 0; i < 2000; ++i) {
      TKUINT32 v = m_pGen->getUINT32(r.lo, r.hi);
      ASSERT_GE(v, r.lo);
      ASSERT_LE(v, r.hi > 0x7FFFFFFE ? 0x7FFFFFFEu : r.hi);
      lo = v < lo ? v : lo;
      hi = v > hi ? v : hi;
    }
    EXPECT_LT(lo, hi) << "the draws vary";
  }
  std::set<TKUINT32> faces;
  // About 100 draws fall to each face, and the seed set above makes the outcome the same on every
  // run.
  for (int i = 0; i < 600; ++i) {
    faces.insert(m_pGen->getUINT32(1, 6));
  }
  EXPECT_EQ(faces.size(), 6u);
}

TEST_F(RandomTest, SameSeedSameSequence) {
  IF_RandomGenerator *pOther = nullptr;
  ASSERT_EQ(AmbAllocRandomGenerator(&pOther), TK_OK);
  m_pGen->setSeed(4242);
  pOther->setSeed(4242);
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(m_pGen->getUINT32(0, 1000000), pOther->getUINT32(0, 1000000));
  }
  pOther->Release();
}

TEST_F(RandomTest, BooleansComeBothWays) {
  m_pGen->setSeed(7);
  int iTrue = 0;
  for (int i = 0; i < 1000; ++i) {
    iTrue += m_pGen->getBoolean() ? 1 : 0;
  }
  // Around 500 are expected. The limits only catch a strong bias, and the fixed seed keeps the
  // result from varying between runs.
  EXPECT_GT(iTrue, 300);
  EXPECT_LT(iTrue, 700);
}

TEST_F(RandomTest, RandomizeSeedsFromTheClock) {
  // The clock is given in microseconds, but the seed is built from whole seconds: 1600000000 %
  // 0x7FFFFFFE + 1 = 1600000001.
  ScopedNow now(1600000000LL * 1000000);
  m_pGen->randomize();
  EXPECT_EQ(m_pGen->getSeed(), 1600000000u % 0x7FFFFFFE + 1);
}

TEST(RandomAllocTest, CreationFailsCleanly) {
  ScopedAllocFailure fail(ScopedAllocFailure::kAll);
  IF_RandomGenerator *pGen = nullptr;
  EXPECT_EQ(AmbAllocRandomGenerator(&pGen), TK_ERR_MEM);
  EXPECT_EQ(pGen, nullptr);
}

// These tests count start-ups of the shared generator themselves, so the
// toolkit's own is dropped for their span.
class SharedGeneratorTest : public ::testing::Test {
protected:
  // As a member it is destroyed only after TearDown has run, so the loop there brings the count to
  // 0 while the toolkit is still stopped.
  umbo_test::ToolkitStopped m_stopped;
  void TearDown() override {
    // Also covers a test that an ASSERT ended early: each call takes back one start-up until the
    // count is 0.
    while (gv_uiRandomGenInitCount) {
      f_freeRandomGenerator();
    }
  }
};

TEST_F(SharedGeneratorTest, InitAndFreeAreCounted) {
  ScopedNow now(1700000000LL * 1000000);
  ASSERT_EQ(f_initRandomGenerator(), TK_OK);
  ASSERT_NE(gv_pRandomGenerator, nullptr);
  ASSERT_NE(gv_hRandomGenMutex, F_MUTEX_NULL);
  IF_RandomGenerator *pFirst = gv_pRandomGenerator;
  ASSERT_EQ(f_initRandomGenerator(), TK_OK);
  EXPECT_EQ(gv_uiRandomGenInitCount, 2u);
  EXPECT_EQ(gv_pRandomGenerator, pFirst);
  // The second start-up reused the first generator, so this free only lowers the count from 2 to 1
  // and the pointer has to stay.
  f_freeRandomGenerator();
  EXPECT_EQ(gv_pRandomGenerator, pFirst);
  f_freeRandomGenerator();
  EXPECT_EQ(gv_pRandomGenerator, nullptr);
  EXPECT_EQ(gv_hRandomGenMutex, F_MUTEX_NULL);
  f_freeRandomGenerator(); // count 0: nothing
  EXPECT_EQ(gv_uiRandomGenInitCount, 0u);
}

TEST_F(SharedGeneratorTest, SeedIsTimeXorProcessId) {
  ScopedNow now(1700000000LL * 1000000);
  ASSERT_EQ(f_initRandomGenerator(), TK_OK);
  IF_RandomGenerator *pExpect = nullptr;
  ASSERT_EQ(AmbAllocRandomGenerator(&pExpect), TK_OK);
  // The expected value goes through setSeed as well, so it gets the same reduction into range as
  // the shared generator's seed, whatever the process id makes of it.
  pExpect->setSeed(static_cast<TKUINT32>(1700000000u ^ static_cast<TKUINT>(getpid())));
  EXPECT_EQ(gv_pRandomGenerator->getSeed(), pExpect->getSeed());
  pExpect->Release();
}

TEST_F(SharedGeneratorTest, FailedInitLeavesNothing) {
  // Start-up is made to fail at its first and then at its second allocation. After either, count,
  // generator and mutex must all be unset, or the next start-up would build on half a state.
  for (TKUINT64 uiFailAt = 1; uiFailAt <= 2; ++uiFailAt) {
    ScopedAllocFailure fail(uiFailAt);
    EXPECT_EQ(f_initRandomGenerator(), TK_ERR_MEM) << uiFailAt;
    EXPECT_EQ(gv_uiRandomGenInitCount, 0u);
    EXPECT_EQ(gv_pRandomGenerator, nullptr);
    EXPECT_EQ(gv_hRandomGenMutex, F_MUTEX_NULL);
  }
}

TEST_F(SharedGeneratorTest, BytesAndSerialNumbers) {
  ASSERT_EQ(f_initRandomGenerator(), TK_OK);
  std::set<TKUINT> bytes;
  for (int i = 0; i < 5000; ++i) {
    TKUINT uiByte = f_getRandomByte();
    ASSERT_LE(uiByte, 255u);
    bytes.insert(uiByte);
  }
  // The seed comes from clock and process id here, so the bound is loose: 5000 draws average
  // nearly 20 for each of the 256 values.
  EXPECT_GT(bytes.size(), 200u);

  // Seeds that put the next draws near the top of the range.
  const TKUINT32 seeds[] = {1, 0x7FFFFFFE, 0x7FFFFFFD, 44488, 12345};
  for (TKUINT32 ui32Seed : seeds) {
    gv_pRandomGenerator->setSeed(ui32Seed);
    for (int i = 0; i < 500; ++i) {
      TKBYTE aucSerial[16];
      // A word that the call left unwritten would read 0xFFFFFFFF and fail the limit check below.
      std::memset(aucSerial, 0xFF, sizeof(aucSerial));
      ASSERT_EQ(f_createSerialNumber(aucSerial), TK_OK);
      for (int w = 0; w < 4; ++w) {
        // Puts the word together from its bytes, low byte first, so the check does not depend on
        // the byte order of the host.
        TKUINT32 ui32Word = static_cast<TKUINT32>(aucSerial[w * 4]) |
                            static_cast<TKUINT32>(aucSerial[w * 4 + 1]) << 8 |
                            static_cast<TKUINT32>(aucSerial[w * 4 + 2]) << 16 |
                            static_cast<TKUINT32>(aucSerial[w * 4 + 3]) << 24;
        ASSERT_LE(ui32Word, 0x7FFFFFFEu);
      }
    }
  }
}

TEST_F(SharedGeneratorTest, SerialNumberWordsAreTheDrawsInOrder) {
  ASSERT_EQ(f_initRandomGenerator(), TK_OK);
  // Seed 1 makes 48271 the first draw, as KnownSequenceFromSeedOne shows, so the first four bytes
  // are known in advance.
  gv_pRandomGenerator->setSeed(1);
  TKBYTE aucSerial[16];
  ASSERT_EQ(f_createSerialNumber(aucSerial), TK_OK);
  // 48271 = 0x0000BC8F, little-endian first.
  EXPECT_EQ(aucSerial[0], 0x8F);
  EXPECT_EQ(aucSerial[1], 0xBC);
  EXPECT_EQ(aucSerial[2], 0x00);
  EXPECT_EQ(aucSerial[3], 0x00);
}

} // namespace
