// Stored numbers and collation numbers: the byte forms, the conversions
// between them, their refusals, and that collation bytes sort in numeric
// order.
#include <stdio.h>

#include <algorithm>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "support/codec_support.h"

namespace {

using codec_test::Bytes;
using codec_test::hexOf;

// One number in all its forms. The sign is held apart from the magnitude because the codec covers
// magnitudes up to 2^64-1 with either sign, a range no single 64-bit integer holds.
struct NumberCase {
  const char *pszName;
  TKUINT64 ui64Magnitude;
  bool bNegative;
  Bytes stored;
  Bytes collation;
};

// 2^32 is the first magnitude that needs a fifth byte; 2^63 is the first to set the top bit of the
// eighth, which pushes the stored sign into a ninth.
const TKUINT64 k2p32 = 1ULL << 32;
const TKUINT64 k2p63 = 1ULL << 63;
const TKUINT64 kMax = ~0ULL;

// Stored bytes run from low to high with the sign in the top bit of the last one, so 128 takes an
// extra 0x00 while -128 ends in 0x80. Collation puts a marker before the magnitude, high byte
// first: 0xC8 plus the byte count less one, or 0xC7 minus that for negatives, whose bytes are also
// inverted. So 300 (0x012C) gives C9 01 2C and -300 gives C6 FE D3.
std::vector<NumberCase> numberTable() {
  return {
      {"0", 0, false, {0x00}, {0xC8, 0x00}},
      {"127", 127, false, {0x7F}, {0xC8, 0x7F}},
      {"128", 128, false, {0x80, 0x00}, {0xC8, 0x80}},
      {"300", 300, false, {0x2C, 0x01}, {0xC9, 0x01, 0x2C}},
      {"-1", 1, true, {0x81}, {0xC7, 0xFE}},
      {"-128", 128, true, {0x80, 0x80}, {0xC7, 0x7F}},
      {"-300", 300, true, {0x2C, 0x81}, {0xC6, 0xFE, 0xD3}},
      {"2^32", k2p32, false, {0, 0, 0, 0, 0x01}, {0xCC, 0x01, 0, 0, 0, 0}},
      {"2^32+1", k2p32 + 1, false, {0x01, 0, 0, 0, 0x01}, {0xCC, 0x01, 0, 0, 0, 0x01}},
      {"2^63", k2p63, false, {0, 0, 0, 0, 0, 0, 0, 0x80, 0x00}, {0xCF, 0x80, 0, 0, 0, 0, 0, 0, 0}},
      {"2^64-1",
       kMax,
       false,
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00},
       {0xCF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
}

// Encodes into either form and trims to the length written back through uiLen, which goes in as
// the room available. It uses EXPECT because gtest's ASSERT macros cannot be used in a function
// that returns a value.
Bytes encode(TKUINT64 ui64Num, bool bNeg, bool bCollation) {
  TKBYTE buf[AMB_MAX_NUM_BUF_SIZE];
  TKUINT uiLen = sizeof(buf);
  EXPECT_EQ(TK_OK, ambNumber64ToStorage(ui64Num, &uiLen, buf, bNeg, bCollation));
  return Bytes(buf, buf + uiLen);
}

TEST(CodecNumber, TableEncodesDecodesAndConverts) {
  for (const NumberCase &c : numberTable()) {
    SCOPED_TRACE(c.pszName);
    EXPECT_EQ(hexOf(c.stored), hexOf(encode(c.ui64Magnitude, c.bNegative, false)));
    EXPECT_EQ(hexOf(c.collation), hexOf(encode(c.ui64Magnitude, c.bNegative, true)));

    // Stored form back to the number, from an exact-size copy.
    Bytes stored = c.stored;
    TKUINT64 ui64Num = 1;
    // Starts as the wrong sign, so a decoder that leaves it unwritten fails in every row.
    bool bNeg = !c.bNegative;
    EXPECT_EQ(TK_OK, ambStorageNumberToNumber(stored.data(), stored.size(), &ui64Num, &bNeg));
    EXPECT_EQ(c.ui64Magnitude, ui64Num);
    EXPECT_EQ(c.bNegative, bNeg);

    // Collation form back to the number, also from inside a longer key.
    Bytes key = c.collation;
    // The stray byte shows that the marker, not the key length, decides where the number ends;
    // uiUsed must leave it out.
    key.push_back(0xAB);
    TKUINT uiUsed = 0;
    ui64Num = 1;
    bNeg = !c.bNegative;
    EXPECT_EQ(TK_OK, ambCollation2Number(key.size(), key.data(), &ui64Num, &bNeg, &uiUsed));
    EXPECT_EQ(c.ui64Magnitude, ui64Num);
    EXPECT_EQ(c.bNegative, bNeg);
    EXPECT_EQ(c.collation.size(), uiUsed);

    // Stored -> collation -> stored is byte-identical.
    TKBYTE coll[AMB_MAX_NUM_BUF_SIZE + 1];
    // The buffer has one byte more than the usual maximum because this converter wants room beyond
    // its result.
    TKUINT uiCollLen = sizeof(coll);
    // ASSERT, since the way back reads the bytes and length produced here.
    ASSERT_EQ(TK_OK, ambStorageNum2CollationNum(stored.data(), stored.size(), coll, &uiCollLen));
    EXPECT_EQ(hexOf(c.collation), hexOf(Bytes(coll, coll + uiCollLen)));
    TKBYTE back[AMB_MAX_NUM_BUF_SIZE];
    TKUINT uiBackLen = sizeof(back);
    ASSERT_EQ(TK_OK, ambCollationNum2StorageNum(coll, uiCollLen, back, &uiBackLen));
    EXPECT_EQ(hexOf(c.stored), hexOf(Bytes(back, back + uiBackLen)));

    // The value read through the number reader.
    if (c.bNegative) {
      TKINT64 i64 = 0;
      EXPECT_EQ(TK_OK,
                ambStorage2Number64(NUMBER_DATA_TYPE, stored.size(), stored.data(), nullptr, &i64));
      // Negating in unsigned arithmetic avoids signed overflow: for 300, 0 - 300 wraps to
      // 2^64-300, which converts to -300.
      EXPECT_EQ(static_cast<TKINT64>(0 - c.ui64Magnitude), i64);
    } else {
      TKUINT64 ui64 = 1;
      EXPECT_EQ(TK_OK, ambStorage2Number64(NUMBER_DATA_TYPE, stored.size(), stored.data(), &ui64,
                                           nullptr));
      EXPECT_EQ(c.ui64Magnitude, ui64);
    }
  }
}

TEST(CodecNumber, NativeWordsAndRefusals) {
  TKBYTE buf[AMB_MAX_NUM_BUF_SIZE];
  TKUINT uiLen = sizeof(buf);
  ASSERT_EQ(TK_OK, AmbINT2Storage(-300, &uiLen, buf));
  EXPECT_EQ("2C 81", hexOf(Bytes(buf, buf + uiLen)));
  uiLen = sizeof(buf);
  // The magnitude 2^63 already fills the top bit of the eighth byte, so the sign needs a ninth:
  // 0x80 twice at the end.
  ASSERT_EQ(TK_OK, AmbINT2Storage(std::numeric_limits<TKINT>::min(), &uiLen, buf));
  EXPECT_EQ("00 00 00 00 00 00 00 80 80", hexOf(Bytes(buf, buf + uiLen)));
  // Each successful call overwrites uiLen with the length used, so the full room has to be
  // restored before the next one.
  uiLen = sizeof(buf);
  ASSERT_EQ(TK_OK, AmbUINT2Storage(300, &uiLen, buf));
  EXPECT_EQ("2C 01", hexOf(Bytes(buf, buf + uiLen)));

  // Negative zero in either form.
  uiLen = sizeof(buf);
  EXPECT_EQ(TK_ERR_ILLEGAL_OP, ambNumber64ToStorage(0, &uiLen, buf, true, false));
  EXPECT_EQ(TK_ERR_ILLEGAL_OP, ambNumber64ToStorage(0, &uiLen, buf, true, true));
  // Nine bytes of room even for 0.
  for (bool bColl : {false, true}) {
    // One byte under the minimum. Both calls share the variable, so the first refusal must also
    // leave it too small for the second.
    TKUINT uiShort = 8;
    EXPECT_EQ(TK_ERR_BUFFER_OVERFLOW, ambNumber64ToStorage(0, &uiShort, buf, false, bColl));
    EXPECT_EQ(TK_ERR_BUFFER_OVERFLOW, AmbUINT2Storage(0, &uiShort, buf));
  }

  // A ninth byte may hold only the sign.
  Bytes bad = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
  // Neither start value is what a refusal should leave: the overflow has to reset the outputs to 0
  // and not negative.
  TKUINT64 ui64Num = 7;
  bool bNeg = true;
  EXPECT_EQ(TK_ERR_NUM_OVERFLOW, ambStorageNumberToNumber(bad.data(), bad.size(), &ui64Num, &bNeg));
  EXPECT_EQ(0u, ui64Num);
  EXPECT_FALSE(bNeg);
  TKUINT64 ui64Out = 0;
  EXPECT_EQ(TK_ERR_NUM_OVERFLOW,
            ambStorage2Number64(NUMBER_DATA_TYPE, bad.size(), bad.data(), &ui64Out, nullptr));
  TKBYTE coll[16];
  TKUINT uiCollLen = sizeof(coll);
  EXPECT_EQ(TK_ERR_NUM_OVERFLOW,
            ambStorageNum2CollationNum(bad.data(), bad.size(), coll, &uiCollLen));
  // All ten bytes are zero, so it is the length alone that is refused, not the value.
  Bytes tooLong(10, 0);
  EXPECT_EQ(TK_ERR_NUM_OVERFLOW,
            ambStorageNumberToNumber(tooLong.data(), tooLong.size(), &ui64Num, &bNeg));

  // With 0x80 as the ninth byte it is a negative magnitude of up to 2^64-1.
  Bytes negMax = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80};
  ASSERT_EQ(TK_OK, ambStorageNumberToNumber(negMax.data(), negMax.size(), &ui64Num, &bNeg));
  EXPECT_EQ(kMax, ui64Num);
  EXPECT_TRUE(bNeg);
  uiCollLen = sizeof(coll);
  ASSERT_EQ(TK_OK, ambStorageNum2CollationNum(negMax.data(), negMax.size(), coll, &uiCollLen));
  // Eight magnitude bytes give the negative marker 0xC7 - 7 = 0xC0, and each 0xFF inverts to 0x00.
  // This is the lowest key the format produces.
  EXPECT_EQ("C0 00 00 00 00 00 00 00 00", hexOf(Bytes(coll, coll + uiCollLen)));
  // Length 0 is zero.
  EXPECT_EQ(TK_OK, ambStorageNumberToNumber(nullptr, 0, &ui64Num, &bNeg));
  EXPECT_EQ(0u, ui64Num);
}

TEST(CodecNumber, ConverterRefusals) {
  TKBYTE out[16];
  TKUINT uiOut = sizeof(out);
  Bytes stored300 = {0x2C, 0x01};
  // Null or empty input.
  EXPECT_EQ(TK_ERR_INVALID_PARM, ambStorageNum2CollationNum(nullptr, 2, out, &uiOut));
  // Unlike the plain decoder, which reads length 0 as zero, the converter refuses an empty number.
  EXPECT_EQ(TK_ERR_INVALID_PARM, ambStorageNum2CollationNum(stored300.data(), 0, out, &uiOut));
  EXPECT_EQ(TK_ERR_INVALID_PARM, ambCollationNum2StorageNum(nullptr, 3, out, &uiOut));
  // The collation buffer must exceed the result by a byte.
  uiOut = 3;
  EXPECT_EQ(TK_ERR_BUFFER_OVERFLOW,
            ambStorageNum2CollationNum(stored300.data(), stored300.size(), out, &uiOut));
  uiOut = 4;
  EXPECT_EQ(TK_OK, ambStorageNum2CollationNum(stored300.data(), stored300.size(), out, &uiOut));
  // The length reported is the three bytes of C9 01 2C, without the spare byte that was demanded.
  EXPECT_EQ(3u, uiOut);

  // uiRoom is the output room offered. The last two rows convert the same key to the two stored
  // bytes of 300, and differ only in whether a spare byte is there.
  struct CollCase {
    Bytes coll;
    TKUINT uiRoom;
    RCODE rc;
  } cases[] = {
      {{0x80, 0x01}, 9, TK_ERR_DATA_ERROR},       // top bits not 11
      {{0xC9, 0x01}, 9, TK_ERR_DATA_ERROR},       // says 2 bytes, holds 1
      {{0xC8, 0x01, 0x02}, 9, TK_ERR_DATA_ERROR}, // says 1 byte, holds 2
      {{0xC9, 0x01, 0x2C}, 2, TK_ERR_BUFFER_OVERFLOW},
      {{0xC9, 0x01, 0x2C}, 3, TK_OK},
  };
  for (const CollCase &c : cases) {
    SCOPED_TRACE(hexOf(c.coll));
    Bytes in = c.coll;
    // uiOut carries room in and length out, so each case sets it afresh.
    uiOut = c.uiRoom;
    EXPECT_EQ(c.rc, ambCollationNum2StorageNum(in.data(), in.size(), out, &uiOut));
  }

  // The key decoder: nothing to read, no bytes, a bad marker, a cut number.
  TKUINT64 ui64Num = 5;
  bool bNeg = true;
  TKUINT uiUsed = 77;
  // With nothing to read the call succeeds and sets only the number; the sign and the used count
  // keep their earlier values, which the next checks rely on.
  EXPECT_EQ(TK_OK, ambCollation2Number(0, nullptr, &ui64Num, &bNeg, &uiUsed));
  EXPECT_EQ(0u, ui64Num);
  EXPECT_TRUE(bNeg);
  EXPECT_EQ(77u, uiUsed);
  EXPECT_EQ(DB_ERR_BAD_NUMBER_SOURCE, ambCollation2Number(3, nullptr, &ui64Num, nullptr, nullptr));
  Bytes badMarker = {0x7F, 0x01};
  EXPECT_EQ(TK_ERR_DATA_ERROR,
            ambCollation2Number(badMarker.size(), badMarker.data(), &ui64Num, nullptr, nullptr));
  // Marker 0xCC announces five magnitude bytes, but only two follow.
  Bytes cut = {0xCC, 0x01, 0x00};
  EXPECT_EQ(TK_ERR_DATA_ERROR,
            ambCollation2Number(cut.size(), cut.data(), &ui64Num, nullptr, nullptr));
}

// Reads each number once as unsigned and once as signed; the caller chooses by which result
// pointer is not null. The expected code depends on the sign too: a positive number too big for
// signed gives TK_ERR_NUM_OVERFLOW, a negative one that does not fit gives DB_ERR_NUMBER_OVERFLOW.
TEST(CodecNumber, SignedAndUnsignedRanges) {
  struct RangeCase {
    const char *pszName;
    TKUINT64 ui64Magnitude;
    bool bNegative;
    RCODE rcUnsigned;
    RCODE rcSigned;
  } cases[] = {
      {"2^63-1", k2p63 - 1, false, TK_OK, TK_OK},
      {"2^63", k2p63, false, TK_OK, TK_ERR_NUM_OVERFLOW},
      {"-2^63", k2p63, true, DB_ERR_NUMBER_OVERFLOW, TK_OK},
      {"-(2^63+1)", k2p63 + 1, true, DB_ERR_NUMBER_OVERFLOW, DB_ERR_NUMBER_OVERFLOW},
      {"-1", 1, true, DB_ERR_NUMBER_OVERFLOW, TK_OK},
  };
  for (const RangeCase &c : cases) {
    SCOPED_TRACE(c.pszName);
    Bytes stored = encode(c.ui64Magnitude, c.bNegative, false);
    TKUINT64 ui64 = 0;
    TKINT64 i64 = 0;
    EXPECT_EQ(c.rcUnsigned,
              ambStorage2Number64(NUMBER_DATA_TYPE, stored.size(), stored.data(), &ui64, nullptr));
    EXPECT_EQ(c.rcSigned,
              ambStorage2Number64(NUMBER_DATA_TYPE, stored.size(), stored.data(), nullptr, &i64));
    TKUINT ui = 0;
    TKINT i = 0;
    // The native-word reader must return the same codes, which holds because TKUINT and TKINT are
    // 64 bits wide here.
    EXPECT_EQ(c.rcUnsigned,
              ambStorage2Number(NUMBER_DATA_TYPE, stored.size(), stored.data(), &ui, nullptr));
    EXPECT_EQ(c.rcSigned,
              ambStorage2Number(NUMBER_DATA_TYPE, stored.size(), stored.data(), nullptr, &i));
    // The value is compared only where the signed read is expected to succeed. For -2^63 the
    // unsigned negation gives 2^63 again, and the cast turns that into the minimum.
    if (c.rcSigned == TK_OK) {
      EXPECT_EQ(c.bNegative ? static_cast<TKINT64>(0 - c.ui64Magnitude)
                            : static_cast<TKINT64>(c.ui64Magnitude),
                i64);
    }
  }
  // Length 0 sets the result asked for to 0; null bytes are refused; other
  // types are not numbers.
  TKUINT64 ui64 = 9;
  EXPECT_EQ(TK_OK, ambStorage2Number64(NUMBER_DATA_TYPE, 0, nullptr, &ui64, nullptr));
  EXPECT_EQ(0u, ui64);
  TKINT64 i64 = 9;
  // At length 0 the type is not held against the caller: even text reads as 0.
  EXPECT_EQ(TK_OK, ambStorage2Number64(TEXT_DATA_TYPE, 0, nullptr, nullptr, &i64));
  EXPECT_EQ(0, i64);
  EXPECT_EQ(DB_ERR_BAD_NUMBER_SOURCE,
            ambStorage2Number64(NUMBER_DATA_TYPE, 2, nullptr, &ui64, nullptr));
  Bytes one = {0x01};
  EXPECT_EQ(TK_ERR_BAD_CHAR, ambStorage2Number64(BINARY_DATA_TYPE, 1, one.data(), &ui64, nullptr));
  EXPECT_EQ(TK_ERR_BAD_CHAR, ambStorage2Number64(NO_DATA_TYPE, 1, one.data(), &ui64, nullptr));
}

// Random signed values, sorted by their collation bytes with memcmp, come
// out in numeric order; every value also survives the round trips.
TEST(CodecNumber, CollationBytesSortInNumericOrder) {
  // A fixed seed makes std::mt19937_64 give the same values on every run, so a failure can be
  // repeated.
  const unsigned seed = 20240611;
  printf("CodecNumber.CollationBytesSortInNumericOrder seed %u\n", seed);
  std::mt19937_64 gen(seed);
  std::vector<TKINT64> values = {0,
                                 1,
                                 -1,
                                 127,
                                 128,
                                 -128,
                                 255,
                                 256,
                                 -256,
                                 -(1LL << 40),
                                 1LL << 40,
                                 std::numeric_limits<TKINT64>::min(),
                                 std::numeric_limits<TKINT64>::max()};
  for (int i = 0; i < 3000; i++) {
    // Spread the magnitudes over every byte length.
    const TKUINT64 ui64Raw = gen();
    const unsigned shift = static_cast<unsigned>(gen() % 64);
    // The cast comes before the shift so that the sign is kept: a shift of 56 leaves -128 to 127,
    // a shift of 63 only 0 or -1.
    values.push_back(static_cast<TKINT64>(ui64Raw) >> shift);
  }
  std::vector<std::pair<Bytes, TKINT64>> keyed;
  for (TKINT64 v : values) {
    const bool bNeg = v < 0;
    // Negating after the cast to unsigned also works for the minimum, whose magnitude 2^63 has no
    // signed counterpart.
    const TKUINT64 ui64Mag = bNeg ? 0 - static_cast<TKUINT64>(v) : static_cast<TKUINT64>(v);
    Bytes coll = encode(ui64Mag, bNeg, true);
    Bytes stored = encode(ui64Mag, bNeg, false);
    TKBYTE conv[16];
    TKUINT uiConvLen = sizeof(conv);
    ASSERT_EQ(TK_OK, ambStorageNum2CollationNum(stored.data(), stored.size(), conv, &uiConvLen));
    // Encoding directly and converting from the stored form must give identical keys, or the same
    // number could sort in two places.
    ASSERT_EQ(coll, Bytes(conv, conv + uiConvLen)) << v;
    TKINT64 i64 = 0;
    ASSERT_EQ(TK_OK,
              ambStorage2Number64(NUMBER_DATA_TYPE, stored.size(), stored.data(), nullptr, &i64));
    ASSERT_EQ(v, i64);
    keyed.emplace_back(coll, v);
  }
  // Orders by bytes alone, never by the number, with the shorter key first when one is a prefix of
  // the other. The marker settles differing lengths: 255 is C8 FF and 256 is C9 01 00, so 255
  // comes first.
  std::sort(keyed.begin(), keyed.end(), [](const auto &a, const auto &b) {
    const size_t n = std::min(a.first.size(), b.first.size());
    const int cmp = memcmp(a.first.data(), b.first.data(), n);
    return cmp != 0 ? cmp < 0 : a.first.size() < b.first.size();
  });
  for (size_t i = 1; i < keyed.size(); i++) {
    // Less-or-equal, because the random values can repeat and equal numbers have equal keys.
    ASSERT_LE(keyed[i - 1].second, keyed[i].second)
        << hexOf(keyed[i - 1].first) << " before " << hexOf(keyed[i].first);
  }
}

} // namespace
