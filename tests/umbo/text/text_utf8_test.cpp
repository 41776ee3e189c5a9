// UTF-8 decoding and encoding over buffers and streams.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/memory_stream.h"
#include "umbo/umbo.h"

namespace {

// Only the pointer type changes and nothing is copied, so the result lives as long as the text
// passed in.
const TKBYTE *bytes(const char *psz) {
  return reinterpret_cast<const TKBYTE *>(psz);
}

// One input with the outcome that all three buffer decoders must share. uzChar counts only when rc
// is TK_OK, and uiAdvance is 0 for every refused sequence, because a failed call leaves the
// position where it was.
struct DecodeCase {
  const char *pszName;
  std::string input;
  bool bUseEnd; // pass an end pointer at the end of the input
  RCODE rc;
  TKUINT16 uzChar;
  TKUINT uiAdvance;
};

// GoogleTest finds this overload through the argument's type and prints the case's name in
// messages instead of the raw bytes of the struct.
void PrintTo(const DecodeCase &c, std::ostream *os) {
  *os << c.pszName;
}

class Utf8DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Utf8DecodeTest, BufferDecoders) {
  const DecodeCase &c = GetParam();
  // The zeros give cases without an end pointer something to stop at. "\xE2\x82" then meets a 0
  // where its third byte should be, which is no continuation byte, and the decoder need not read
  // beyond the buffer.
  std::string buf = c.input + std::string(4, '\0');
  const TKBYTE *pucStart = bytes(buf.data());
  // A null end pointer means no bound; the decoder then relies on the bytes alone.
  const TKBYTE *pucEnd = c.bUseEnd ? pucStart + c.input.size() : nullptr;

  const TKBYTE *pucPos = pucStart;
  // 0xFFFF is not the expected character of any case, so a decoder that reports success without
  // writing its output is caught.
  TKUINT16 uzChar = 0xFFFF;
  EXPECT_EQ(c.rc, f_getCharFromUTF8Buf(&pucPos, pucEnd, &uzChar));
  EXPECT_EQ(c.uiAdvance, static_cast<TKUINT>(pucPos - pucStart));
  if (c.rc == TK_OK) {
    EXPECT_EQ(c.uzChar, uzChar);
  }

  pucPos = pucStart;
  EXPECT_EQ(c.rc, f_nextUCS2Char(&pucPos, pucEnd, &uzChar));
  EXPECT_EQ(c.uiAdvance, static_cast<TKUINT>(pucPos - pucStart));

  // The copying decoder accepts and refuses exactly the same sequences.
  pucPos = pucStart;
  // Three bytes are enough, since four-byte sequences are refused. The length starts at 99 so that
  // a call which leaves it alone shows up, notably for the terminator and the end pointer, where 0
  // is expected.
  TKBYTE ucOut[3] = {0, 0, 0};
  TKUINT uiLen = 99;
  EXPECT_EQ(c.rc, f_getUTF8CharFromUTF8Buf(&pucPos, pucEnd, ucOut, &uiLen));
  EXPECT_EQ(c.uiAdvance, static_cast<TKUINT>(pucPos - pucStart));
  if (c.rc == TK_OK) {
    EXPECT_EQ(c.uiAdvance, uiLen);
    EXPECT_EQ(0, memcmp(ucOut, pucStart, uiLen));
  }
}

// The three-byte case works out as 0x2000 + 0x80 + 0x2C = 0x20AC. A terminator or the end pointer
// gives TK_OK with character 0 and no movement, so calling again stays put. "\xC0\x80" also gives
// character 0 but moves by 2, so the character alone does not prove the end of the text. The last
// argument turns pszName into the test's name, which must therefore be unique and made of letters
// and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8DecodeTest,
    ::testing::Values(DecodeCase{"Ascii", "A", false, TK_OK, 'A', 1},
                      DecodeCase{"TwoBytes", "\xC3\xA9", false, TK_OK, 0x00E9, 2},
                      DecodeCase{"ThreeBytes", "\xE2\x82\xAC", false, TK_OK, 0x20AC, 3},
                      DecodeCase{"FourBytesRefused", "\xF0\x9F\x98\x80", false, TK_ERR_BAD_UTF8, 0,
                                 0},
                      DecodeCase{"CutByEndPointer", "\xC3", true, TK_ERR_BAD_UTF8, 0, 0},
                      DecodeCase{"ThreeCutByEndPointer", "\xE2\x82", true, TK_ERR_BAD_UTF8, 0, 0},
                      DecodeCase{"CutByNul", "\xE2\x82", false, TK_ERR_BAD_UTF8, 0, 0},
                      DecodeCase{"NulStays", std::string(1, '\0'), false, TK_OK, 0, 0},
                      DecodeCase{"AtEndPointer", "", true, TK_OK, 0, 0},
                      DecodeCase{"LoneContinuation", "\x80", false, TK_ERR_BAD_UTF8, 0, 0},
                      DecodeCase{"BadSecondByte", "\xC3\x41", false, TK_ERR_BAD_UTF8, 0, 0},
                      DecodeCase{"BadThirdByte", "\xE2\x82\x41", false, TK_ERR_BAD_UTF8, 0, 0},
                      // Accepted as the toolkit always did: overlong forms and surrogates.
                      DecodeCase{"OverlongAccepted", "\xC0\x80", false, TK_OK, 0, 2},
                      DecodeCase{"SurrogateAccepted", "\xED\xA0\x80", false, TK_OK, 0xD800, 3}),
    [](const ::testing::TestParamInfo<DecodeCase> &info) { return info.param.pszName; });

TEST(Utf8Encode, LengthsAndRoom) {
  TKBYTE ucBuf[3];
  TKUINT uiLen = 2;
  // uiLen carries the room on the way in and the length on the way out. 0x0800 needs three bytes,
  // so room for two fails and leaves uiLen unchanged.
  EXPECT_EQ(TK_ERR_BUFFER_OVERFLOW, f_uni2UTF8(0x0800, ucBuf, &uiLen));
  EXPECT_EQ(2u, uiLen);
  // With no buffer the call just reports the length needed, and the 2 still in uiLen does not
  // limit it.
  EXPECT_EQ(TK_OK, f_uni2UTF8(0x0800, nullptr, &uiLen));
  EXPECT_EQ(3u, uiLen);

  // The rows lie on both sides of each change of length. 0x07FF is the last two-byte character:
  // 0xC0 + 0x1F gives 0xDF and 0x80 + 0x3F gives 0xBF.
  const struct {
    TKUINT16 uzChar;
    std::string utf8;
  } cases[] = {{0x0041, "A"},        {0x007F, "\x7F"},         {0x0080, "\xC2\x80"},
               {0x07FF, "\xDF\xBF"}, {0x0800, "\xE0\xA0\x80"}, {0xFFFF, "\xEF\xBF\xBF"}};
  for (const auto &c : cases) {
    // The room must be set again for every call, because the previous one replaced it with a
    // length. After "A" it would be 1, too little for 0x0080.
    uiLen = sizeof(ucBuf);
    ASSERT_EQ(TK_OK, f_uni2UTF8(c.uzChar, ucBuf, &uiLen));
    EXPECT_EQ(c.utf8, std::string(reinterpret_cast<char *>(ucBuf), uiLen)) << c.uzChar;
  }
}

TEST(Utf8Encode, EveryCharacterRoundTrips) {
  // The loop starts at 1 because character 0 decodes without moving the position and would fail
  // the last check. The counter is wider than 16 bits, as a 16-bit one would wrap at 0xFFFF and
  // never end the loop. Surrogates are included and pass like other characters.
  for (TKUINT ui = 1; ui <= 0xFFFF; ui++) {
    TKBYTE ucBuf[4] = {0, 0, 0, 0};
    TKUINT uiLen = 3;
    ASSERT_EQ(TK_OK, f_uni2UTF8(static_cast<TKUINT16>(ui), ucBuf, &uiLen));
    const TKBYTE *pucPos = ucBuf;
    TKUINT16 uzChar = 0;
    ASSERT_EQ(TK_OK, f_getCharFromUTF8Buf(&pucPos, ucBuf + uiLen, &uzChar));
    ASSERT_EQ(ui, uzChar);
    ASSERT_EQ(ucBuf + uiLen, pucPos);
  }
}

TEST(Utf8Length, BoundsAndTerminator) {
  TKUINT uiBytes = 99;
  TKUINT uiChars = 99;
  // A bound of 0 means no bound: counting runs to the terminator and includes its byte, so "abc"
  // has 4 bytes and 3 characters. With a bound of 3 the terminator is never reached and both
  // counts are 3.
  EXPECT_EQ(TK_OK, f_getUTF8Length(bytes("abc"), 0, &uiBytes, &uiChars));
  EXPECT_EQ(4u, uiBytes);
  EXPECT_EQ(3u, uiChars);
  EXPECT_EQ(TK_OK, f_getUTF8Length(bytes("abc"), 3, &uiBytes, &uiChars));
  EXPECT_EQ(3u, uiBytes);
  EXPECT_EQ(3u, uiChars);
  // A 0 before the bound still counts its byte.
  EXPECT_EQ(TK_OK, f_getUTF8Length(bytes("ab\0cd"), 5, &uiBytes, &uiChars));
  EXPECT_EQ(3u, uiBytes);
  EXPECT_EQ(2u, uiChars);
  // Two bytes for 0x00E9, one for 'x' and one for the terminator make 4 bytes, but 2 characters.
  EXPECT_EQ(TK_OK, f_getUTF8Length(bytes("\xC3\xA9x"), 0, &uiBytes, &uiChars));
  EXPECT_EQ(4u, uiBytes);
  EXPECT_EQ(2u, uiChars);
  // A null string is not an error and sets both counts to 0, unlike an empty one read without a
  // bound, whose terminator would count as a byte.
  EXPECT_EQ(TK_OK, f_getUTF8Length(nullptr, 0, &uiBytes, &uiChars));
  EXPECT_EQ(0u, uiBytes);
  EXPECT_EQ(0u, uiChars);
  // The bound cuts a sequence.
  EXPECT_EQ(TK_ERR_BAD_UTF8, f_getUTF8Length(bytes("a\xC3\xA9"), 2, &uiBytes, &uiChars));
  EXPECT_EQ(TK_ERR_BAD_UTF8, f_getUTF8Length(bytes("a\xF0\x9F\x98\x80"), 0, &uiBytes, &uiChars));
}

// This count takes no bound and leaves the terminator out. On a bad sequence the output still
// holds the characters before it, here the 2 of "ab".
TEST(Utf8Length, NumUCS2Chars) {
  TKUINT uiChars = 99;
  EXPECT_EQ(TK_OK, f_numUCS2Chars(bytes("a\xC3\xA9\xE2\x82\xAC"), &uiChars));
  EXPECT_EQ(3u, uiChars);
  EXPECT_EQ(TK_OK, f_numUCS2Chars(bytes(""), &uiChars));
  EXPECT_EQ(0u, uiChars);
  // A bad sequence ends the count and its status comes back.
  EXPECT_EQ(TK_ERR_BAD_UTF8, f_numUCS2Chars(bytes("ab\x80z"), &uiChars));
  EXPECT_EQ(2u, uiChars);
}

// Both stream readers over the same inputs. The difference that matters:
// the end of the stream inside a sequence is the stream's TK_ERR_EOF for
// the Unicode reader and TK_ERR_BAD_UTF8 for the UTF-8 reader.
struct StreamCase {
  const char *pszName;
  std::string input;
  // Each reader has its own expected status. uzChar matters only when rcUnicode is TK_OK, and
  // uiLen only when rcUtf8 is.
  RCODE rcUnicode;
  TKUINT16 uzChar;
  RCODE rcUtf8;
  TKUINT uiLen;
};

void PrintTo(const StreamCase &c, std::ostream *os) {
  *os << c.pszName;
}

class Utf8StreamTest : public ::testing::TestWithParam<StreamCase> {};

// Reading uses the stream up, so each reader gets a fresh one over the same input.
TEST_P(Utf8StreamTest, Readers) {
  const StreamCase &c = GetParam();
  {
    umbo_test::MemoryIStream stream(c.input);
    TKUINT16 uzChar = 0xFFFF;
    EXPECT_EQ(c.rcUnicode, f_readUTF8CharAsUnicode(&stream, &uzChar));
    // A failed read must set the character to 0, replacing the 0xFFFF it held before the call.
    EXPECT_EQ(c.rcUnicode == TK_OK ? c.uzChar : 0, uzChar);
  }
  {
    umbo_test::MemoryIStream stream(c.input);
    TKBYTE ucBuf[3] = {0, 0, 0};
    // The length goes in as the room of the buffer and comes back as the number of bytes stored.
    TKUINT uiLen = sizeof(ucBuf);
    EXPECT_EQ(c.rcUtf8, f_readUTF8CharAsUTF8(&stream, ucBuf, &uiLen));
    if (c.rcUtf8 == TK_OK) {
      EXPECT_EQ(c.uiLen, uiLen);
      EXPECT_EQ(c.input.substr(0, uiLen), std::string(reinterpret_cast<char *>(ucBuf), uiLen));
    }
  }
}

// A 0 byte counts as the end of the text for both readers, even though an 'a' follows it in the
// stream. A wrong byte inside a sequence is TK_ERR_BAD_UTF8 for both; it is the stream ending
// there that separates them.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8StreamTest,
    ::testing::Values(
        StreamCase{"Ascii", "Az", TK_OK, 'A', TK_OK, 1},
        StreamCase{"TwoBytes", "\xC3\xA9", TK_OK, 0x00E9, TK_OK, 2},
        StreamCase{"ThreeBytes", "\xE2\x82\xAC", TK_OK, 0x20AC, TK_OK, 3},
        StreamCase{"NulByte", std::string("\0a", 2), TK_ERR_EOF, 0, TK_ERR_EOF, 0},
        StreamCase{"EmptyStream", "", TK_ERR_EOF, 0, TK_ERR_EOF, 0},
        StreamCase{"EndAfterFirstByte", "\xC3", TK_ERR_EOF, 0, TK_ERR_BAD_UTF8, 0},
        StreamCase{"EndAfterSecondByte", "\xE2\x82", TK_ERR_EOF, 0, TK_ERR_BAD_UTF8, 0},
        StreamCase{"BadSecondByte", "\xC3\x41", TK_ERR_BAD_UTF8, 0, TK_ERR_BAD_UTF8, 0},
        StreamCase{"FourBytes", "\xF0\x9F\x98\x80", TK_ERR_BAD_UTF8, 0, TK_ERR_BAD_UTF8, 0},
        StreamCase{"LoneContinuation", "\x80\x80\x80", TK_ERR_BAD_UTF8, 0, TK_ERR_BAD_UTF8, 0}),
    [](const ::testing::TestParamInfo<StreamCase> &info) { return info.param.pszName; });

// A stream that reports the end of the data together with its last byte.
class EofWithLastByteStream : public umbo_test::MemoryIStream {
public:
  using umbo_test::MemoryIStream::MemoryIStream;
  // The base class delivers the byte first. If nothing remains after that, success is turned into
  // TK_ERR_EOF while the byte is already in the caller's buffer; other errors pass through
  // unchanged.
  RCODE read(void *pvBuffer, TKUINT uiBytesToRead, TKUINT *puiBytesRead) override {
    RCODE rc = umbo_test::MemoryIStream::read(pvBuffer, uiBytesToRead, puiBytesRead);
    return rc == TK_OK && remainingSize() == 0 ? TK_ERR_EOF : rc;
  }
};

// The second byte of the sequence arrives together with TK_ERR_EOF. The reader must still use it
// and return TK_OK, and the end is reported by the next call, which finds no data.
TEST(Utf8Stream, LastByteDeliveredWithEof) {
  EofWithLastByteStream stream("\xC3\xA9");
  TKUINT16 uzChar = 0;
  EXPECT_EQ(TK_OK, f_readUTF8CharAsUnicode(&stream, &uzChar));
  EXPECT_EQ(0x00E9, uzChar);
  EXPECT_EQ(TK_ERR_EOF, f_readUTF8CharAsUnicode(&stream, &uzChar));
}

// A real read error in the middle of a sequence comes back as it is from both readers. The UTF-8
// reader turns just the end of the stream into TK_ERR_BAD_UTF8, so a failing source is not
// mistaken for bad text.
TEST(Utf8Stream, ReadErrorsPassUp) {
  umbo_test::MemoryIStream stream("\xE2\x82\xAC");
  stream.failAt(1, TK_ERR_READ_FAILED);
  TKUINT16 uzChar = 0xFFFF;
  EXPECT_EQ(TK_ERR_READ_FAILED, f_readUTF8CharAsUnicode(&stream, &uzChar));
  EXPECT_EQ(0, uzChar);

  umbo_test::MemoryIStream stream2("\xE2\x82\xAC");
  stream2.failAt(2, TK_ERR_READ_FAILED);
  TKBYTE ucBuf[3];
  TKUINT uiLen = 3;
  EXPECT_EQ(TK_ERR_READ_FAILED, f_readUTF8CharAsUTF8(&stream2, ucBuf, &uiLen));
}

// With no room at all the reader refuses before it takes a byte, so the position stays 0.
// Otherwise the first byte tells how long the sequence is, and room one byte short of that is
// refused while an exact fit is accepted.
TEST(Utf8Stream, Utf8ReaderRoom) {
  TKBYTE ucBuf[3];
  TKUINT uiLen = 0;
  umbo_test::MemoryIStream s0("a");
  EXPECT_EQ(TK_ERR_BUFFER_OVERFLOW, f_readUTF8CharAsUTF8(&s0, ucBuf, &uiLen));
  EXPECT_EQ(0u, s0.getCurrPosition());

  uiLen = 1;
  umbo_test::MemoryIStream s1("\xC3\xA9");
  EXPECT_EQ(TK_ERR_BUFFER_OVERFLOW, f_readUTF8CharAsUTF8(&s1, ucBuf, &uiLen));
  uiLen = 2;
  umbo_test::MemoryIStream s2("\xE2\x82\xAC");
  EXPECT_EQ(TK_ERR_BUFFER_OVERFLOW, f_readUTF8CharAsUTF8(&s2, ucBuf, &uiLen));
  uiLen = 2;
  umbo_test::MemoryIStream s3("\xC3\xA9");
  EXPECT_EQ(TK_OK, f_readUTF8CharAsUTF8(&s3, ucBuf, &uiLen));
  EXPECT_EQ(2u, uiLen);
  uiLen = 1;
  umbo_test::MemoryIStream s4("a");
  EXPECT_EQ(TK_OK, f_readUTF8CharAsUTF8(&s4, ucBuf, &uiLen));
  EXPECT_EQ(1u, uiLen);
}

// Sequences of one, two and three bytes follow each other. Each call must take exactly its own
// bytes, since one byte too many would damage the next character, and the loop must end through
// TK_ERR_EOF rather than a decoding error.
TEST(Utf8Stream, ReadsSequenceAfterSequence) {
  std::string text = "a\xC3\xA9\xE2\x82\xAC";
  umbo_test::MemoryIStream stream(text);
  std::vector<TKUINT16> chars;
  TKUINT16 uzChar;
  RCODE rc;
  while ((rc = f_readUTF8CharAsUnicode(&stream, &uzChar)) == TK_OK) {
    chars.push_back(uzChar);
  }
  EXPECT_EQ(TK_ERR_EOF, rc);
  EXPECT_EQ((std::vector<TKUINT16>{'a', 0x00E9, 0x20AC}), chars);
}

} // namespace
