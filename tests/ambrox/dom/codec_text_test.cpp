// Stored text: made from UTF-8, 16-bit and 8-bit text, read back as UTF-8
// and 16-bit text, and stored texts read as numbers.
#include <string.h>

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/codec_support.h"

namespace {

using codec_test::Bytes;
using codec_test::bytesOf;
using codec_test::HeapStream;
using codec_test::hexOf;

// Calls the converter twice: a null output pointer makes it only measure, and the second call
// writes into exactly that many bytes. The two lengths must agree, or the measuring pass and the
// writing pass have drifted apart. Pass no empty vector here: to this converter a length of 0
// means "read up to the NUL", and an empty vector has none. The checks are EXPECT because ASSERT
// cannot be used in a function that returns a value.
Bytes storedOfUTF8(const Bytes &utf8) {
  Bytes in = utf8;
  TKUINT uiNeeded = 0;
  EXPECT_EQ(TK_OK, ambUTF8ToStorage(in.data(), in.size(), nullptr, &uiNeeded));
  Bytes out(uiNeeded);
  TKUINT uiLen = uiNeeded;
  EXPECT_EQ(TK_OK, ambUTF8ToStorage(in.data(), in.size(), out.data(), &uiLen));
  EXPECT_EQ(uiNeeded, uiLen);
  return out;
}

Bytes storedOfText(const std::string &s) {
  return storedOfUTF8(bytesOf(s));
}

// One text in the three forms that must convert into each other. utf8 carries no NUL, while stored
// is the whole value: the character count, the UTF-8 bytes and the closing NUL.
struct TextCase {
  const char *pszName;
  std::u16string chars;
  Bytes utf8;
  Bytes stored;
};

// The count in front is of characters, not bytes: U+20AC has count 1 before three bytes. The
// 200-character row is there for the longer count: 200 (0xC8) does not fit in one count byte, so
// it becomes 0x80 0xC8, where "abc" needs just 0x03.
std::vector<TextCase> textTable() {
  Bytes longStored = {0x80, 0xC8};
  Bytes longUtf8(200, 'x');
  longStored.insert(longStored.end(), longUtf8.begin(), longUtf8.end());
  longStored.push_back(0);
  return {
      {"abc", u"abc", bytesOf("abc"), {0x03, 0x61, 0x62, 0x63, 0x00}},
      {"U+00E9", u"\u00E9", {0xC3, 0xA9}, {0x01, 0xC3, 0xA9, 0x00}},
      {"U+20AC", u"\u20AC", {0xE2, 0x82, 0xAC}, {0x01, 0xE2, 0x82, 0xAC, 0x00}},
      {"200 ASCII", std::u16string(200, u'x'), longUtf8, longStored},
      // A surrogate keeps its own three bytes.
      {"U+D83D",
       std::u16string(1, static_cast<char16_t>(0xD83D)),
       {0xED, 0xA0, 0xBD},
       {0x01, 0xED, 0xA0, 0xBD, 0x00}},
  };
}

TEST(CodecText, TableStoresAndReadsBack) {
  for (const TextCase &c : textTable()) {
    SCOPED_TRACE(c.pszName);
    EXPECT_EQ(hexOf(c.stored), hexOf(storedOfUTF8(c.utf8)));

    // From 16-bit text, by count and up to the zero character.
    std::u16string chars = c.chars;
    // c_str() guarantees a zero after the last character. Both passes below depend on it: count 0
    // searches for it, and an explicit count is refused if it is not there.
    const TKUINT16 *puz = reinterpret_cast<const TKUINT16 *>(chars.c_str());
    for (TKUINT uiCount : {static_cast<TKUINT>(chars.size()), static_cast<TKUINT>(0)}) {
      Bytes out(c.stored.size());
      // The length goes in as the room in the buffer and comes back as the bytes used, so it has
      // to be set again before each call.
      TKUINT uiLen = out.size();
      TKUINT uiChars = 0;
      ASSERT_EQ(TK_OK, ambUnicode2Storage(puz, uiCount, out.data(), &uiLen, &uiChars));
      EXPECT_EQ(hexOf(c.stored), hexOf(Bytes(out.begin(), out.begin() + uiLen)));
      EXPECT_EQ(chars.size(), uiChars);
    }

    // Back to UTF-8, into exactly the room needed and into one byte less.
    Bytes stored = c.stored;
    // With a null buffer the reader only measures, and the NUL is not in the result: "abc" gives
    // 3, so a caller must allocate 4.
    TKUINT uiLen = 0;
    ASSERT_EQ(TK_OK,
              ambStorage2UTF8(TEXT_DATA_TYPE, stored.size(), stored.data(), &uiLen, nullptr));
    EXPECT_EQ(c.utf8.size(), uiLen);
    // The 0xEE fill makes sure that a zero found in the last byte was written by the call.
    Bytes utf8(c.utf8.size() + 1, 0xEE);
    uiLen = utf8.size();
    ASSERT_EQ(TK_OK,
              ambStorage2UTF8(TEXT_DATA_TYPE, stored.size(), stored.data(), &uiLen, utf8.data()));
    EXPECT_EQ(c.utf8.size(), uiLen);
    EXPECT_EQ(0, utf8.back());
    utf8.pop_back();
    EXPECT_EQ(hexOf(c.utf8), hexOf(utf8));
    // Without room for the NUL this reader still returns TK_OK and writes nothing. The only sign
    // is the length: for "abc" with room 3 it comes back as 3, and a length not below the room
    // means the text was not delivered.
    Bytes shortBuf(c.utf8.size(), 0xEE);
    uiLen = shortBuf.size();
    ASSERT_EQ(TK_OK, ambStorage2UTF8(TEXT_DATA_TYPE, stored.size(), stored.data(), &uiLen,
                                     shortBuf.data()));
    EXPECT_EQ(c.utf8.size(), uiLen); // the caller sees it did not fit
    EXPECT_EQ(Bytes(c.utf8.size(), 0xEE), shortBuf);

    // Back to 16-bit text, in a caller's buffer and in a growable one.
    std::vector<TKUINT16> uni(chars.size() + 1, 0xEEEE);
    // Lengths for the 16-bit reader are in bytes, not characters. "abc" offers 8 bytes with its
    // zero character and gets 6 back, since the terminator is again left out.
    uiLen = 2 * uni.size();
    ASSERT_EQ(TK_OK,
              ambStorage2Unicode(TEXT_DATA_TYPE, stored.size(), stored.data(), &uiLen, uni.data()));
    EXPECT_EQ(2 * chars.size(), uiLen);
    EXPECT_EQ(chars, std::u16string(uni.begin(), uni.end() - 1));
    EXPECT_EQ(0, uni.back());
    // Eight bytes just hold "abc" with its zero character; the 200-character row needs 402, so the
    // buffer has to grow.
    TKBYTE ucInit[8];
    F_DynaBuf dyna(ucInit, sizeof(ucInit));
    ASSERT_EQ(TK_OK, ambStorage2Unicode(TEXT_DATA_TYPE, stored.size(), stored.data(), &dyna));
    // Unlike the length returned for a caller's buffer, the length of the growable buffer includes
    // the zero character: 8 for "abc", not 6.
    ASSERT_EQ(2 * (chars.size() + 1), dyna.getDataLength());
    std::u16string fromDyna(chars.size(), u'\0');
    memcpy(&fromDyna[0], dyna.getBufferPtr(), 2 * chars.size());
    EXPECT_EQ(chars, fromDyna);
  }
}

TEST(CodecText, EmptyAndEightBitText) {
  // Empty text stores as nothing, from every source.
  TKBYTE out[16];
  TKUINT uiLen = sizeof(out);
  EXPECT_EQ(TK_OK, ambUTF8ToStorage(reinterpret_cast<const TKBYTE *>(""), 0, out, &uiLen));
  EXPECT_EQ(0u, uiLen);
  uiLen = sizeof(out);
  // A null source is accepted together with count 0 and stands for the empty text.
  EXPECT_EQ(TK_OK, ambUnicode2Storage(nullptr, 0, out, &uiLen, nullptr));
  EXPECT_EQ(0u, uiLen);
  uiLen = sizeof(out);
  EXPECT_EQ(TK_OK, ambNative2Storage("", 0, out, &uiLen, nullptr));
  EXPECT_EQ(0u, uiLen);
  // Read back: the empty text with a NUL written.
  out[0] = 0xEE;
  uiLen = sizeof(out);
  EXPECT_EQ(TK_OK, ambStorage2UTF8(TEXT_DATA_TYPE, 0, nullptr, &uiLen, out));
  EXPECT_EQ(0u, uiLen);
  EXPECT_EQ(0, out[0]);
  // Filled with a non-zero pattern so that the terminator written for an empty value can be seen.
  TKUINT16 uz[2] = {0xEEEE, 0xEEEE};
  uiLen = sizeof(uz);
  EXPECT_EQ(TK_OK, ambStorage2Unicode(TEXT_DATA_TYPE, 0, nullptr, &uiLen, uz));
  EXPECT_EQ(0u, uiLen);
  EXPECT_EQ(0, uz[0]);

  // 8-bit text: bytes above 0x7F are U+0080-U+00FF.
  uiLen = sizeof(out);
  TKUINT uiChars = 0;
  // 0xE9 becomes the two bytes C3 A9, so two characters take five stored bytes: count, 61, C3, A9,
  // NUL. The character count and the byte length are separate outputs for this reason.
  ASSERT_EQ(TK_OK, ambNative2Storage("a\xE9", 0, out, &uiLen, &uiChars));
  EXPECT_EQ("02 61 C3 A9 00", hexOf(Bytes(out, out + uiLen)));
  EXPECT_EQ(2u, uiChars);
  uiLen = sizeof(out);
  ASSERT_EQ(TK_OK, ambNative2Storage("-300", 4, out, &uiLen, nullptr));
  EXPECT_EQ("04 2D 33 30 30 00", hexOf(Bytes(out, out + uiLen)));

  // A number's decimal text.
  Bytes neg300 = {0x2C, 0x81};
  uiLen = sizeof(out);
  // This gives a complete stored text, with count and NUL. The UTF-8 reader below accepts the
  // number directly and gives the bare four characters.
  ASSERT_EQ(TK_OK, ambStorageNum2StorageText(neg300.data(), neg300.size(), out, &uiLen));
  EXPECT_EQ("04 2D 33 30 30 00", hexOf(Bytes(out, out + uiLen)));
  TKBYTE utf8[8];
  uiLen = sizeof(utf8);
  ASSERT_EQ(TK_OK, ambStorage2UTF8(NUMBER_DATA_TYPE, neg300.size(), neg300.data(), &uiLen, utf8));
  EXPECT_EQ("-300", std::string(reinterpret_cast<char *>(utf8), uiLen));
}

TEST(CodecText, RefusedInput) {
  // uiLen is handed to the converter as it stands, and 0 means "up to the NUL". A row with 0
  // therefore needs a bad sequence or a NUL inside its bytes, or the converter would read past the
  // vector.
  struct Utf8Case {
    const char *pszName;
    Bytes in;
    TKUINT uiLen;
  } bad[] = {
      {"lone continuation", {0x80, 0x41}, 0},
      {"four-byte sequence", {0xF0, 0x9F, 0x98, 0x80}, 0},
      {"cut by the length", {0x61, 0xE2, 0x82}, 3},
      {"cut by the NUL", {0x61, 0xE2, 0x00}, 0},
      {"bad continuation", {0xC3, 0x41}, 2},
  };
  TKBYTE out[32];
  for (const Utf8Case &c : bad) {
    SCOPED_TRACE(c.pszName);
    Bytes in = c.in;
    TKUINT uiLen = sizeof(out);
    EXPECT_EQ(TK_ERR_BAD_UTF8, ambUTF8ToStorage(in.data(), c.uiLen, out, &uiLen));
    // The measuring pass must refuse the same input, so that a caller never allocates for text
    // that cannot be stored.
    uiLen = 0;
    EXPECT_EQ(TK_ERR_BAD_UTF8, ambUTF8ToStorage(in.data(), c.uiLen, nullptr, &uiLen));
  }

  // Explicit counts need their terminator there and none before.
  const TKUINT16 uzAb[] = {'a', 'b', 0};
  const TKUINT16 uzAZeroB[] = {'a', 0, 'b', 0};
  TKUINT uiLen = sizeof(out);
  // Count 1 over "ab" finds 'b' where the zero should be. Count 3 over 'a', 0, 'b' does end at a
  // zero but has another one inside. The 8-bit calls repeat both cases.
  EXPECT_EQ(TK_ERR_INVALID_PARM, ambUnicode2Storage(uzAb, 1, out, &uiLen, nullptr));
  EXPECT_EQ(TK_ERR_INVALID_PARM, ambUnicode2Storage(uzAZeroB, 3, out, &uiLen, nullptr));
  EXPECT_EQ(TK_ERR_INVALID_PARM, ambNative2Storage("abc", 2, out, &uiLen, nullptr));
  EXPECT_EQ(TK_ERR_INVALID_PARM, ambNative2Storage("a\0c", 3, out, &uiLen, nullptr));

  // Room: "abc" needs 5 bytes; 4 leaves no room for the NUL.
  for (TKUINT uiRoom : {0u, 1u, 3u, 4u}) {
    uiLen = uiRoom;
    EXPECT_EQ(TK_ERR_BUFFER_OVERFLOW,
              ambUTF8ToStorage(reinterpret_cast<const TKBYTE *>("abc"), 0, out, &uiLen));
    const TKUINT16 uzAbc[] = {'a', 'b', 'c', 0};
    uiLen = uiRoom;
    EXPECT_EQ(TK_ERR_BUFFER_OVERFLOW, ambUnicode2Storage(uzAbc, 0, out, &uiLen, nullptr));
  }
  uiLen = 5;
  EXPECT_EQ(TK_OK, ambUTF8ToStorage(reinterpret_cast<const TKBYTE *>("abc"), 0, out, &uiLen));

  // Readers: types they cannot read, a count that runs past the value.
  Bytes abc = {0x03, 0x61, 0x62, 0x63, 0x00};
  uiLen = sizeof(out);
  EXPECT_EQ(TK_ERR_BAD_CHAR,
            ambStorage2UTF8(BINARY_DATA_TYPE, abc.size(), abc.data(), &uiLen, out));
  TKUINT16 uz[8];
  uiLen = sizeof(uz);
  EXPECT_EQ(TK_ERR_BAD_CHAR,
            ambStorage2Unicode(BINARY_DATA_TYPE, abc.size(), abc.data(), &uiLen, uz));
  EXPECT_EQ(0u, uiLen);
  // A count of 200 with no characters behind it. The count reader refuses it because the value is
  // too short for what it announces, whereas a value of 0 bytes is a valid empty text with count
  // 0.
  Bytes senOnly = {0x80, 0xC8};
  const TKBYTE *pucCur = senOnly.data();
  TKUINT uiCount = 0;
  TKUINT uiSENLen = 0;
  EXPECT_EQ(TK_ERR_DATA_ERROR,
            ambGetCharCountFromStorageBuf(&pucCur, senOnly.size(), &uiCount, &uiSENLen));
  EXPECT_EQ(TK_OK, ambGetCharCountFromStorageBuf(&pucCur, 0, &uiCount, &uiSENLen));
  EXPECT_EQ(0u, uiCount);
  EXPECT_EQ(0u, uiSENLen);
  uiLen = sizeof(out);
  EXPECT_EQ(TK_ERR_DATA_ERROR,
            ambStorage2UTF8(TEXT_DATA_TYPE, senOnly.size(), senOnly.data(), &uiLen, out));
  // A value that lost its NUL is not handed out as terminated text.
  Bytes noNul = {0x03, 0x61, 0x62, 0x63};
  uiLen = sizeof(out);
  EXPECT_EQ(TK_ERR_DATA_ERROR,
            ambStorage2UTF8(TEXT_DATA_TYPE, noNul.size(), noNul.data(), &uiLen, out));
}

TEST(CodecText, SixteenBitReadersCutAndCheckCounts) {
  // 'abc' into 6 bytes keeps 'ab' and reports the overflow.
  Bytes abc = {0x03, 0x61, 0x62, 0x63, 0x00};
  // Six bytes are three 16-bit units: two characters and the zero. The 16-bit reader cuts the text
  // and returns an error, where the UTF-8 reader writes nothing and returns TK_OK. The returned 4
  // is the bytes of 'ab' without the terminator.
  TKUINT16 uz[3] = {0xEEEE, 0xEEEE, 0xEEEE};
  TKUINT uiLen = 6;
  EXPECT_EQ(TK_ERR_BUFFER_OVERFLOW,
            ambStorage2Unicode(TEXT_DATA_TYPE, abc.size(), abc.data(), &uiLen, uz));
  EXPECT_EQ(4u, uiLen);
  EXPECT_EQ(u"ab", std::u16string(uz, uz + 2));
  EXPECT_EQ(0, uz[2]);
  // Measuring gives twice the count.
  uiLen = 0;
  EXPECT_EQ(TK_OK, ambStorage2Unicode(TEXT_DATA_TYPE, abc.size(), abc.data(), &uiLen, nullptr));
  EXPECT_EQ(6u, uiLen);

  // The count must match the characters exactly, in both directions: too many and too few
  // announced are both damage.
  struct Damaged {
    const char *pszName;
    Bytes stored;
  } damaged[] = {
      {"count 4 over 3 characters", {0x04, 0x61, 0x62, 0x63, 0x00}},
      {"count 2 over 3 characters", {0x02, 0x61, 0x62, 0x63, 0x00}},
      {"count 0 before a character", {0x00, 0x61, 0x00}},
      // A count far beyond what the value's bytes can hold: nothing is
      // allocated for it.
      {"huge count", {0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x61, 0x00}},
  };
  for (const Damaged &d : damaged) {
    SCOPED_TRACE(d.pszName);
    Bytes stored = d.stored;
    // Larger than any of the short texts above needs, so lack of room cannot be the cause of an
    // error. The growable buffer must stay empty after the failure, with no partial text in it.
    TKUINT16 big[16];
    uiLen = sizeof(big);
    EXPECT_EQ(TK_ERR_DATA_ERROR,
              ambStorage2Unicode(TEXT_DATA_TYPE, stored.size(), stored.data(), &uiLen, big));
    TKBYTE ucInit[8];
    F_DynaBuf dyna(ucInit, sizeof(ucInit));
    EXPECT_EQ(TK_ERR_DATA_ERROR,
              ambStorage2Unicode(TEXT_DATA_TYPE, stored.size(), stored.data(), &dyna));
    EXPECT_EQ(0u, dyna.getDataLength());
  }
  // 0xFF cannot occur in UTF-8. The count of 2 would fit the two bytes, so the decoder's error is
  // the one expected, not the damage error for a wrong count.
  Bytes badUtf8 = {0x02, 0x61, 0xFF, 0x00};
  uiLen = sizeof(uz);
  EXPECT_EQ(TK_ERR_BAD_UTF8,
            ambStorage2Unicode(TEXT_DATA_TYPE, badUtf8.size(), badUtf8.data(), &uiLen, uz));

  // Numbers read as 16-bit text.
  Bytes neg300 = {0x2C, 0x81};
  TKBYTE ucInit[8];
  F_DynaBuf dyna(ucInit, sizeof(ucInit));
  ASSERT_EQ(TK_OK, ambStorage2Unicode(NUMBER_DATA_TYPE, neg300.size(), neg300.data(), &dyna));
  // Four characters and the zero character at two bytes each, which is more than the 8 initial
  // bytes.
  ASSERT_EQ(10u, dyna.getDataLength());
  std::u16string text(4, u'\0');
  memcpy(&text[0], dyna.getBufferPtr(), 8);
  EXPECT_EQ(u"-300", text);
}

// Stored texts read as numbers by the two number readers: the quiet one
// that stops at the first non-digit, and the strict stream reader.
TEST(CodecText, NumberTexts) {
  // i64Expected also holds unsigned results, as the same 64 bits: 18446744073709551615 is written
  // as -1. In rows that expect an error it is a filler and is not compared. "0x1F" gives 0 here
  // because reading stops at the 'x'.
  struct Quiet {
    std::string text;
    bool bUnsigned;
    RCODE rc;
    TKINT64 i64Expected;
  } quiet[] = {
      {"-5", false, TK_OK, -5},
      {"-5", true, DB_ERR_NUMBER_OVERFLOW, 0},
      {"12ab", false, TK_OK, 12},
      {"ab", false, TK_OK, 0},
      {"0x1F", false, TK_OK, 0},
      {std::string(20, '9'), true, TK_ERR_NUM_OVERFLOW, 0},
      {"18446744073709551615", true, TK_OK, -1},
      {"18446744073709551616", true, TK_ERR_NUM_OVERFLOW, 0},
      {"9223372036854775808", false, TK_ERR_NUM_OVERFLOW, 0},
      {"-9223372036854775808", false, TK_OK, std::numeric_limits<TKINT64>::min()},
      // Texts of 64 bytes and more are read from the stored bytes
      // themselves, not through a work buffer they do not fit.
      {std::string(100, '7'), true, TK_ERR_NUM_OVERFLOW, 0},
      {std::string(69, '0') + "5", false, TK_OK, 5},
      {std::string(69, '0') + "5", true, TK_OK, 5},
      {"-" + std::string(80, '0') + "42x", false, TK_OK, -42},
  };
  for (const Quiet &c : quiet) {
    SCOPED_TRACE(c.text);
    Bytes stored = storedOfText(c.text);
    TKUINT64 ui64 = 0;
    TKINT64 i64 = 0;
    // The output pointer that is not null selects the kind of number. The same "-5" is a value for
    // the signed one and an overflow for the unsigned one.
    RCODE rc =
        c.bUnsigned
            ? ambStorage2Number64(TEXT_DATA_TYPE, stored.size(), stored.data(), &ui64, nullptr)
            : ambStorage2Number64(TEXT_DATA_TYPE, stored.size(), stored.data(), nullptr, &i64);
    EXPECT_EQ(c.rc, rc);
    if (rc == TK_OK) {
      EXPECT_EQ(c.i64Expected, c.bUnsigned ? static_cast<TKINT64>(ui64) : i64);
    }
    // The word-sized reader must return the same status in every row. That includes the 64-bit
    // limits, so the table presumes 64-bit words.
    TKINT iWord = 0;
    TKUINT uiWord = 0;
    EXPECT_EQ(c.rc, c.bUnsigned ? ambStorage2Number(TEXT_DATA_TYPE, stored.size(), stored.data(),
                                                    &uiWord, nullptr)
                                : ambStorage2Number(TEXT_DATA_TYPE, stored.size(), stored.data(),
                                                    nullptr, &iWord));
  }

  // This reader gives magnitude and sign apart, so "-0x10" is 16 and true. It accepts hexadecimal,
  // and any stray character is an error instead of an end: "12a" fails here but the quiet reader
  // would give 12. The overflow rows are 2^64 in decimal and in hexadecimal, one above the largest
  // magnitude.
  struct Strict {
    std::string text;
    RCODE rc;
    TKUINT64 ui64Magnitude;
    bool bNegative;
  } strict[] = {
      {"0x1F", TK_OK, 31, false},
      {"-0x10", TK_OK, 16, true},
      {"1-2", DB_ERR_BAD_DIGIT, 0, false},
      {"x", TK_OK, 0, false},
      {"12a", DB_ERR_BAD_DIGIT, 0, false},
      {"0X1f", TK_OK, 31, false},
      {"0x1x", DB_ERR_BAD_DIGIT, 0, false},
      {"1x", DB_ERR_BAD_DIGIT, 0, false},
      {"--1", DB_ERR_BAD_DIGIT, 0, false},
      {"300", TK_OK, 300, false},
      {"18446744073709551615", TK_OK, ~0ULL, false},
      {"18446744073709551616", TK_ERR_NUM_OVERFLOW, 0, false},
      {"0xFFFFFFFFFFFFFFFF", TK_OK, ~0ULL, false},
      {"0x10000000000000000", TK_ERR_NUM_OVERFLOW, 0, false},
      {"\xC3\xA9", DB_ERR_BAD_DIGIT, 0, false},
  };
  for (const Strict &c : strict) {
    SCOPED_TRACE(c.text);
    // Each row gets its own stream, because reading moves the stream's position.
    HeapStream stream(storedOfText(c.text));
    TKUINT64 ui64 = 0;
    bool bNeg = false;
    EXPECT_EQ(c.rc, ambReadStorageAsNumber(stream.get(), TEXT_DATA_TYPE, &ui64, &bNeg));
    if (c.rc == TK_OK) {
      EXPECT_EQ(c.ui64Magnitude, ui64);
      EXPECT_EQ(c.bNegative, bNeg);
    }
  }
  // An empty value leaves the outputs alone; a count cut short is damage;
  // numbers and other types.
  HeapStream empty(Bytes{});
  // Values that no parse of an empty text would give, so an untouched output can be told from one
  // set to zero. Callers have to initialise both outputs themselves.
  TKUINT64 ui64 = 77;
  bool bNeg = true;
  EXPECT_EQ(TK_OK, ambReadStorageAsNumber(empty.get(), TEXT_DATA_TYPE, &ui64, &bNeg));
  EXPECT_EQ(77u, ui64);
  EXPECT_TRUE(bNeg);
  HeapStream cutCount(Bytes{0xC0, 0x01});
  EXPECT_EQ(TK_ERR_DATA_ERROR,
            ambReadStorageAsNumber(cutCount.get(), TEXT_DATA_TYPE, &ui64, &bNeg));
  HeapStream num(Bytes{0x2C, 0x81});
  EXPECT_EQ(TK_OK, ambReadStorageAsNumber(num.get(), NUMBER_DATA_TYPE, &ui64, &bNeg));
  EXPECT_EQ(300u, ui64);
  EXPECT_TRUE(bNeg);
  // 0x31 is the digit '1', so the refusal comes from the data type and not from the content.
  HeapStream bin(Bytes{0x31});
  EXPECT_EQ(DB_ERR_BAD_DIGIT, ambReadStorageAsNumber(bin.get(), BINARY_DATA_TYPE, &ui64, &bNeg));
  EXPECT_EQ(DB_ERR_BAD_DIGIT, ambReadStorageAsNumber(bin.get(), NO_DATA_TYPE, &ui64, &bNeg));
}

} // namespace
