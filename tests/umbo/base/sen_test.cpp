// SEN numbers: the byte layout is stored data, so the cases pin exact bytes.
#include "umbo/umbo.h"

#include "support/memory_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Pins the variable-length SEN number format byte for byte: the leading one bits of the first byte
// tell how many bytes follow, and the value is stored high byte first. A table of values and their
// bytes drives the encoding, length and decoding checks, and a sweep around the powers of two
// compares the two encoders with each other. Encoders and memory decoders advance the caller's
// cursor, so it has to be reset before a buffer is used again. The last test reads the same format
// from a MemoryIStream that can deliver short chunks or report an error.
struct SenCase {
  TKUINT64 value;
  std::vector<TKBYTE> bytes;
};

// Up to eight bytes, each byte adds 7 value bits: 7, 14, 21 and so on to 56. In the nine-byte form
// 0xFF is marker only and all 64 bits follow. For 128 the marker bits 10 and the 14-bit value
// 0x0080 give 0x80 0x80. Most rows sit at the edge between two lengths, where a wrong limit would
// show.
const SenCase kSenCases[] = {
    {0, {0x00}},
    {127, {0x7F}},
    {128, {0x80, 0x80}},
    {0x3FFF, {0xBF, 0xFF}},
    {0x4000, {0xC0, 0x40, 0x00}},
    {0x1FFFFF, {0xDF, 0xFF, 0xFF}},
    {0x200000, {0xE0, 0x20, 0x00, 0x00}},
    {0xFFFFFFF, {0xEF, 0xFF, 0xFF, 0xFF}},
    {(1ULL << 35) - 1, {0xF7, 0xFF, 0xFF, 0xFF, 0xFF}},
    {(1ULL << 42) - 1, {0xFB, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    {(1ULL << 49) - 1, {0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    {(1ULL << 56) - 1, {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    {1ULL << 56, {0xFF, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {0x0123456789ABCDEFULL, {0xFF, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}},
    {~0ULL, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
};

TEST(Sen, EncodesAndDecodesTheTableInBothDirections) {
  for (const SenCase &c : kSenCases) {
    SCOPED_TRACE(c.value);
    TKBYTE buf[16] = {};
    TKBYTE *cursor = buf;
    // The type of the third argument picks the overload: a number is a minimum length, while a
    // pointer, as in BoundedEncoderRefusesWithoutWriting, is the end of the buffer.
    EXPECT_EQ(f_encodeSEN(c.value, &cursor, static_cast<TKUINT>(1)), c.bytes.size());
    EXPECT_EQ(cursor, buf + c.bytes.size());
    EXPECT_EQ(std::vector<TKBYTE>(buf, buf + c.bytes.size()), c.bytes);
    EXPECT_EQ(f_getSENByteCount(c.value), c.bytes.size());
    EXPECT_EQ(f_getSENLength(c.bytes[0]), c.bytes.size());

    const TKBYTE *in = c.bytes.data();
    // No row holds this value, so a decoder that stored nothing would be noticed.
    TKUINT64 decoded = 12345;
    EXPECT_EQ(f_decodeSEN64(&in, c.bytes.data() + c.bytes.size(), &decoded), TK_OK);
    EXPECT_EQ(decoded, c.value);
    EXPECT_EQ(in, c.bytes.data() + c.bytes.size());

    TKUINT word = 0;
    in = c.bytes.data();
    // The last row, with all 64 bits set, must come through the TKUINT version undamaged as well.
    EXPECT_EQ(f_decodeSEN(&in, c.bytes.data() + c.bytes.size(), &word), TK_OK);
    EXPECT_EQ(word, c.value);
  }
}

TEST(Sen, LengthTableMatchesLeadingOnes) {
  for (int b = 0; b < 256; b++) {
    TKUINT ones = 0;
    // Counts the leading one bits: 0x7F has none and means length 1, 0xC0 has two and means length
    // 3, 0xFF has eight and means length 9.
    while (ones < 8 && (b & (0x80 >> ones))) {
      ones++;
    }
    EXPECT_EQ(gv_ucSENLengthArray[b], ones + 1) << b;
  }
}

TEST(Sen, ByteCountIsCappedAtNine) {
  EXPECT_EQ(f_getSENByteCount(0), 1u);
  // At 7 bits a byte, 64 bits would take ten bytes; the form that starts with 0xFF holds them in
  // nine.
  EXPECT_EQ(f_getSENByteCount(1ULL << 63), 9u);
  EXPECT_EQ(f_getSENByteCount(1ULL << 56), 9u);
}

TEST(Sen, MinimumLengthPadsAndOverLongFormsDecode) {
  TKBYTE buf[16] = {};
  TKBYTE *cursor = buf;
  // 5 fits in one byte, but the minimum of 3 forces the three-byte form: marker 0xC0, a zero byte,
  // then the value.
  EXPECT_EQ(f_encodeSEN(5, &cursor, static_cast<TKUINT>(3)), 3u);
  EXPECT_EQ(cursor, buf + 3);
  EXPECT_EQ(buf[0], 0xC0);
  EXPECT_EQ(buf[1], 0x00);
  EXPECT_EQ(buf[2], 0x05);

  // Every length from the shortest up to 9 reads back the same value.
  for (TKUINT len = 1; len <= 9; len++) {
    // None of these needs more than the 7 bits of a one-byte SEN, so all nine lengths are valid
    // for them; 127 is the largest such value.
    for (TKUINT64 value : {0ULL, 5ULL, 127ULL}) {
      cursor = buf;
      EXPECT_EQ(f_encodeSENKnownLength(value, len, &cursor), len);
      const TKBYTE *in = buf;
      TKUINT64 decoded = 99;
      EXPECT_EQ(f_decodeSEN64(&in, buf + len, &decoded), TK_OK);
      EXPECT_EQ(decoded, value) << len;
      EXPECT_EQ(in, buf + len);
    }
  }

  // A wanted size beyond 9 stays 9.
  cursor = buf;
  EXPECT_EQ(f_encodeSEN(1, &cursor, static_cast<TKUINT>(12)), 9u);
}

// The encoder with a minimum size writes what the known-length encoder
// writes for the larger of that size and the shortest form, around every
// boundary between two lengths.
TEST(Sen, EncoderAgreesWithTheKnownLengthEncoder) {
  std::vector<TKUINT64> values;
  for (TKUINT uiBits = 0; uiBits <= 64; uiBits++) {
    // A shift by 64 is undefined for a 64-bit type, so the edge 2^64 is written as 0. Subtracting
    // 1 from it then wraps to the largest 64-bit value, which is wanted here.
    const TKUINT64 ui64Edge = uiBits == 64 ? 0 : 1ULL << uiBits;
    for (TKUINT64 ui64Delta : {0ULL, 1ULL, 2ULL}) {
      values.push_back(ui64Edge - ui64Delta);
      values.push_back(ui64Edge + ui64Delta);
    }
  }
  for (TKUINT64 ui64Value : values) {
    for (TKUINT uiWanted = 0; uiWanted <= 10; uiWanted++) {
      SCOPED_TRACE(testing::Message() << ui64Value << " wanted " << uiWanted);
      TKUINT uiLength = f_getSENByteCount(ui64Value);
      // A minimum below the shortest form has no effect, and one above 9 counts as 9: 0x4000 with
      // 1 wanted stays at 3 bytes, 0 with 10 wanted takes 9.
      if (uiWanted > uiLength) {
        uiLength = uiWanted > 9 ? 9 : uiWanted;
      }
      TKBYTE want[16] = {};
      TKBYTE got[16] = {};
      TKBYTE *pucWant = want;
      TKBYTE *pucGot = got;
      ASSERT_EQ(uiLength, f_encodeSENKnownLength(ui64Value, uiLength, &pucWant));
      ASSERT_EQ(uiLength, f_encodeSEN(ui64Value, &pucGot, uiWanted));
      ASSERT_EQ(got + uiLength, pucGot);
      // Compares all 16 bytes, so a stray write past the length by one of the encoders shows up
      // too.
      ASSERT_EQ(std::vector<TKBYTE>(want, want + 16), std::vector<TKBYTE>(got, got + 16));
    }
  }
}

TEST(Sen, KnownLengthDropsBitsThatDoNotFitInsteadOfCorruptingTheMarker) {
  TKBYTE buf[4] = {};
  TKBYTE *cursor = buf;
  // Two bytes carry 14 value bits, so the top two of the 16 are lost. They must not spill into the
  // marker, or a reader would take the wrong number of bytes.
  EXPECT_EQ(f_encodeSENKnownLength(0xFFFF, 2, &cursor), 2u);
  EXPECT_EQ(f_getSENLength(buf[0]), 2u);
}

TEST(Sen, BoundedEncoderRefusesWithoutWriting) {
  TKBYTE buf[4] = {0xAA, 0xAA, 0xAA, 0xAA};
  TKBYTE *cursor = buf;
  // 0x4000 needs three bytes and the limit leaves two. The 0xAA fill and the unmoved cursor show
  // that the check comes before any write, so a caller can try again with more room.
  EXPECT_EQ(f_encodeSEN(0x4000, &cursor, buf + 2), TK_ERR_BUFFER_OVERFLOW);
  EXPECT_EQ(cursor, buf);
  EXPECT_EQ(buf[0], 0xAA);
  EXPECT_EQ(buf[1], 0xAA);

  EXPECT_EQ(f_encodeSEN(0x4000, &cursor, buf + 3), TK_OK);
  EXPECT_EQ(cursor, buf + 3);
  EXPECT_EQ(buf[0], 0xC0);
  // The limit points one past the last usable byte, so the byte at the limit itself keeps its
  // fill.
  EXPECT_EQ(buf[3], 0xAA);
}

TEST(Sen, TruncatedInputFailsAndStillAdvancesByTheAnnouncedLength) {
  // The data ends after two bytes; the array is longer so that the cursor
  // the decoder returns still points into it.
  const TKBYTE data[] = {0xC0, 0x40, 0x00, 0x00};
  const TKBYTE *in = data;
  TKUINT64 value = 77;
  EXPECT_EQ(f_decodeSEN64(&in, data + 2, &value), TK_ERR_BAD_SEN);
  EXPECT_EQ(value, 0u);
  // 0xC0 announces three bytes, so after the error the cursor lies beyond the end that was passed
  // in. A caller has to test the return code before it reads on.
  EXPECT_EQ(in, data + 3);

  TKUINT word = 77;
  in = data;
  EXPECT_EQ(f_decodeSEN(&in, data + 2, &word), TK_ERR_BAD_SEN);
  EXPECT_EQ(word, 0u);

  // No first byte at all: nothing to read, nothing to skip.
  in = data;
  value = 77;
  EXPECT_EQ(f_decodeSEN64(&in, data, &value), TK_ERR_BAD_SEN);
  EXPECT_EQ(value, 0u);
  EXPECT_EQ(in, data);

  // A null value pointer is allowed.
  in = data;
  EXPECT_EQ(f_decodeSEN64(&in, data + 2, nullptr), TK_ERR_BAD_SEN);
}

// Takes int values so that the cases can list bytes such as 0xC0 without casts. Appending one by
// one also keeps zero bytes, which a C string would end at.
std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) {
    s += static_cast<char>(v);
  }
  return s;
}

TEST(Sen, ReadsFromAStreamWithAndWithoutAValue) {
  {
    umbo_test::MemoryIStream *stream =
        f_new umbo_test::MemoryIStream(bytes({0xC0, 0x40, 0x00, 0x7F}));
    TKUINT64 value = 0;
    TKUINT length = 0;
    EXPECT_EQ(f_readSEN64(stream, &value, &length), TK_OK);
    EXPECT_EQ(value, 0x4000u);
    EXPECT_EQ(length, 3u);
    TKUINT word = 0;
    // Works only if the first read took exactly its three bytes; 0x7F is a complete SEN in one
    // byte.
    EXPECT_EQ(f_readSEN(stream, &word, nullptr), TK_OK);
    EXPECT_EQ(word, 0x7Fu);
    // With no first byte left, the stream's own TK_ERR_EOF is returned, where the memory decoders
    // report TK_ERR_BAD_SEN.
    EXPECT_EQ(f_readSEN(stream, &word, nullptr), TK_ERR_EOF);
    stream->Release();
  }
  {
    // No value wanted: the remaining bytes are skipped.
    umbo_test::MemoryIStream *stream =
        f_new umbo_test::MemoryIStream(bytes({0xFE, 1, 2, 3, 4, 5, 6, 7, 0x05}));
    TKUINT length = 0;
    EXPECT_EQ(f_readSEN64(stream, nullptr, &length), TK_OK);
    EXPECT_EQ(length, 8u);
    // 0xFE announces eight bytes in all. A skip that was off by one would make the next read start
    // at the wrong byte instead of at 0x05.
    EXPECT_EQ(stream->getCurrPosition(), 8u);
    EXPECT_EQ(f_readSEN(stream, nullptr, &length), TK_OK);
    EXPECT_EQ(length, 1u);
    EXPECT_EQ(stream->remainingSize(), 0u);
    stream->Release();
  }
  {
    // Short deliveries that are not the end still make up the SEN.
    umbo_test::MemoryIStream *stream =
        f_new umbo_test::MemoryIStream(bytes({0xFF, 1, 2, 3, 4, 5, 6, 7, 8}));
    // Eight bytes follow the marker but at most three arrive at a time, so the reader has to go on
    // until it has them all.
    stream->setMaxChunk(3);
    TKUINT64 value = 0;
    EXPECT_EQ(f_readSEN64(stream, &value, nullptr), TK_OK);
    EXPECT_EQ(value, 0x0102030405060708u);
    stream->Release();
  }
  {
    // The same when skipping.
    umbo_test::MemoryIStream *stream =
        f_new umbo_test::MemoryIStream(bytes({0xFF, 1, 2, 3, 4, 5, 6, 7, 8, 0x11}));
    stream->setMaxChunk(2);
    TKUINT word = 0;
    EXPECT_EQ(f_readSEN(stream, nullptr, nullptr), TK_OK);
    // 0x11 is reached only if the skip above passed over all eight bytes in spite of the short
    // deliveries.
    EXPECT_EQ(f_readSEN(stream, &word, nullptr), TK_OK);
    EXPECT_EQ(word, 0x11u);
    stream->Release();
  }
  {
    // A stream that ends inside the SEN reports its own status; the length
    // is already known.
    umbo_test::MemoryIStream *stream = f_new umbo_test::MemoryIStream(bytes({0xE0, 0x01}));
    TKUINT64 value = 0;
    TKUINT length = 0;
    EXPECT_EQ(f_readSEN64(stream, &value, &length), TK_ERR_EOF);
    EXPECT_EQ(length, 4u);
    stream->Release();
  }
  {
    // Any other stream failure passes through unchanged.
    umbo_test::MemoryIStream *stream = f_new umbo_test::MemoryIStream(bytes({0x81, 0x01, 0x05}));
    stream->failAt(1, TK_ERR_READ_FAILED);
    TKUINT word = 0;
    EXPECT_EQ(f_readSEN(stream, &word, nullptr), TK_ERR_READ_FAILED);
    stream->Release();
  }
}

} // namespace
