// CRC-32, the block checksum and the packet checksum.
#include "umbo/umbo.h"

#include "support/toolkit_env.h"

#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace {

// The CRC table and the fast checksum come from the toolkit's start-up.
class ChecksumTest : public ::testing::Test {};

TEST_F(ChecksumTest, CrcTable) {
  ASSERT_NE(gv_pui32CRCTbl, nullptr);
  EXPECT_EQ(gv_pui32CRCTbl[0], 0u);
  EXPECT_EQ(gv_pui32CRCTbl[1], 0x77073096u);
  // In this bit-reversed table, entry 128 is the polynomial itself: seven shifts bring its single
  // bit down to bit 0, and the eighth shifts it out and xors the polynomial in.
  EXPECT_EQ(gv_pui32CRCTbl[128], 0xEDB88320u);
  EXPECT_EQ(gv_pui32CRCTbl[255], 0x2D02EF8Du);
  // A second start keeps the table.
  TKUINT32 *pTbl = gv_pui32CRCTbl;
  EXPECT_EQ(f_initCRCTable(), TK_OK);
  EXPECT_EQ(gv_pui32CRCTbl, pTbl);
}

TEST_F(ChecksumTest, CrcHasNoBuiltInInversion) {
  // The usual check value appears only with the caller's own inversions.
  TKUINT32 ui32Crc = 0xFFFFFFFF;
  f_updateCRC("123456789", 9, &ui32Crc);
  EXPECT_EQ(~ui32Crc, 0xCBF43926u);

  TKUINT32 ui32Plain = 0;
  f_updateCRC("123456789", 9, &ui32Plain);
  EXPECT_EQ(ui32Plain, 0x2DFD2D88u);

  TKUINT32 ui32Start = 0x12345678;
  f_updateCRC("", 0, &ui32Start);
  EXPECT_EQ(ui32Start, 0x12345678u);
  TKUINT32 ui32Zero = 0;
  // A zero byte on a zero state picks entry 0, which is 0, so leading zero bytes leave no trace
  // unless the caller starts from another value.
  f_updateCRC("\0", 1, &ui32Zero);
  EXPECT_EQ(ui32Zero, 0u);

  // Chained pieces equal one piece.
  TKUINT32 ui32Chained = 0xFFFFFFFF;
  f_updateCRC("1234", 4, &ui32Chained);
  f_updateCRC("56789", 5, &ui32Chained);
  EXPECT_EQ(~ui32Chained, 0xCBF43926u);
}

// Reference result: the byte sum modulo 256 goes in bits 16 to 23 and the xor in the low byte. For
// 1, 2, 3 the sum is 6 and the xor 0, giving 0x060000. The starting xor is not masked, so pass one
// below 256.
TKUINT32 naiveBlockChecksum(const TKBYTE *p, size_t n, TKUINT uiSum, TKUINT uiXor) {
  for (size_t i = 0; i < n; ++i) {
    uiSum = (uiSum + p[i]) & 0xFF;
    uiXor ^= p[i];
  }
  return static_cast<TKUINT32>((uiSum << 16) + uiXor);
}

// An xor of 0 is returned as 1, so the result is never 0: both 5A 5A and an empty buffer give 1.
TKBYTE naivePacketChecksum(const TKBYTE *p, size_t n) {
  TKBYTE uc = 0;
  for (size_t i = 0; i < n; ++i) {
    uc ^= p[i];
  }
  return uc ? uc : 1;
}

TEST_F(ChecksumTest, BlockChecksumCases) {
  const TKBYTE abc[] = {1, 2, 3};
  EXPECT_EQ(f_calcFastChecksum(abc, 3, nullptr, nullptr), 0x060000u);
  std::vector<TKBYTE> ff(256, 0xFF);
  // 256 * 255 is 0xFF00, whose low byte is 0, and an even number of equal bytes xors to 0. With
  // 255 bytes the sum is 0xFE01 and one 0xFF is left in the xor, hence 0x0100FF.
  EXPECT_EQ(f_calcFastChecksum(ff.data(), 256, nullptr, nullptr), 0u);
  EXPECT_EQ(f_calcFastChecksum(ff.data(), 255, nullptr, nullptr), 0x0100FFu);
  EXPECT_EQ(f_calcFastChecksum(nullptr, 0, nullptr, nullptr), 0u);
  TKUINT uiSum = 0x1FE; // only the low byte of a start counts
  TKUINT uiXor = 0x1AA;
  // The sum runs 0xFE + 6 = 0x104 and keeps 0x04; the xor keeps 0xAA because 1 ^ 2 ^ 3 is 0. Both
  // are written back for the next piece.
  EXPECT_EQ(f_calcFastChecksum(abc, 3, &uiSum, &uiXor), 0x0400AAu);
  EXPECT_EQ(uiSum, 0x04u);
  EXPECT_EQ(uiXor, 0xAAu);
}

// Both routines, every length 0-300 at every start offset 0-7, from random
// starting values, against the plain byte loop.
TEST_F(ChecksumTest, BlockChecksumEqualsTheByteLoop) {
  std::mt19937 gen(2024);
  // The eight spare bytes let a length of 300 start at offset 7 and still end inside the buffer.
  std::vector<TKBYTE> buf(300 + 8);
  for (auto &b : buf) {
    b = static_cast<TKBYTE>(gen());
  }
  for (bool bFast : {true, false}) {
    gv_bCanUseFastCheckSum = bFast;
    for (size_t off = 0; off < 8; ++off) {
      for (size_t len = 0; len <= 300; ++len) {
        TKUINT uiSum = gen() & 0xFF;
        TKUINT uiXor = gen() & 0xFF;
        // The expected value is taken first, because the call below overwrites uiSum and uiXor.
        TKUINT32 ui32Expect = naiveBlockChecksum(&buf[off], len, uiSum, uiXor);
        ASSERT_EQ(f_calcFastChecksum(&buf[off], len, &uiSum, &uiXor), ui32Expect)
            << "fast " << bFast << " offset " << off << " length " << len;
        ASSERT_EQ(uiSum, ui32Expect >> 16);
        ASSERT_EQ(uiXor, ui32Expect & 0xFF);
        ASSERT_EQ(f_calcFastChecksum(&buf[off], len, nullptr, nullptr),
                  naiveBlockChecksum(&buf[off], len, 0, 0));
      }
    }
  }
  // The flag is global, so it is set back for the tests that run later in this process.
  gv_bCanUseFastCheckSum = true;
}

TEST_F(ChecksumTest, LongBuffersOfHighBytes) {
  // Long runs of 0xFF put the most into each lane before it is folded.
  for (size_t len : {2047u, 2048u, 4100u, 65536u, 65541u, 1000003u}) {
    std::vector<TKBYTE> buf(len, 0xFF);
    // With 0xFF alone, 2048 bytes would give 0, the same as no bytes at all; the odd one makes
    // that 0x5B00A5.
    buf[len / 2] = 0x5A;
    EXPECT_EQ(f_calcFastChecksum(buf.data(), len, nullptr, nullptr),
              naiveBlockChecksum(buf.data(), len, 0, 0))
        << len;
  }
}

TEST_F(ChecksumTest, ChainedPiecesEqualOnePiece) {
  std::mt19937 gen(77);
  std::vector<TKBYTE> buf(1000);
  for (auto &b : buf) {
    b = static_cast<TKBYTE>(gen());
  }
  TKUINT32 ui32Whole = f_calcFastChecksum(buf.data(), buf.size(), nullptr, nullptr);
  // The cuts run 0, 37, ... 999, so the first piece is empty once, the last piece shrinks to one
  // byte, and the second piece starts at both odd and even offsets.
  for (size_t cut = 0; cut <= buf.size(); cut += 37) {
    TKUINT uiSum = 0;
    TKUINT uiXor = 0;
    f_calcFastChecksum(buf.data(), cut, &uiSum, &uiXor);
    EXPECT_EQ(f_calcFastChecksum(buf.data() + cut, buf.size() - cut, &uiSum, &uiXor), ui32Whole)
        << cut;
  }
}

TEST_F(ChecksumTest, PacketChecksum) {
  const TKBYTE a5a5[] = {0x5A, 0x5A};
  const TKBYTE a12[] = {0x01, 0x02};
  EXPECT_EQ(f_calcPacketChecksum(a5a5, 2), 1);
  EXPECT_EQ(f_calcPacketChecksum(a12, 2), 3);
  EXPECT_EQ(f_calcPacketChecksum(nullptr, 0), 1);
  std::mt19937 gen(5);
  std::vector<TKBYTE> buf(300 + 8);
  for (auto &b : buf) {
    b = static_cast<TKBYTE>(gen());
  }
  for (size_t off = 0; off < 8; ++off) {
    for (size_t len = 0; len <= 300; ++len) {
      ASSERT_EQ(f_calcPacketChecksum(&buf[off], len), naivePacketChecksum(&buf[off], len))
          << off << " " << len;
    }
  }
}

TEST(ChecksumSetupTest, TableNeedsMemory) {
  // The toolkit has to be stopped first: with a table in place f_initCRCTable() keeps it and
  // returns TK_OK, as CrcTable shows, so the failure would not appear.
  umbo_test::ToolkitStopped stopped;
  ASSERT_EQ(gv_pui32CRCTbl, nullptr);
  f_allocFailureSet(0, true);
  EXPECT_EQ(f_initCRCTable(), TK_ERR_MEM);
  f_allocFailureClear();
  EXPECT_EQ(gv_pui32CRCTbl, nullptr);
  f_freeCRCTable(); // none: nothing
  EXPECT_TRUE(umboFastChecksumAvailable());
}

} // namespace
