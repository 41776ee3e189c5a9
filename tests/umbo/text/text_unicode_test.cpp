// Unicode properties and lower case, 16-bit strings, numbers as text.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "support/seams.h"
#include "support/text_env.h"
#include "umbo/text/text_tables.h"
#include "umbo/umbo.h"

namespace {

// Each row pairs one code unit with the four answers expected for it, so a wrong extra property
// fails as surely as a missing one. Upper and lower always come with alphabetic here, while 0x4E00
// is alphabetic with no case. 0x0660 shows that digits outside ASCII count, and 0x0000 and 0xFFFF
// pin both ends of the 16-bit range.
TEST(UnicodeProperties, TellingRows) {
  const struct {
    TKUINT16 uzChar;
    bool bDigit, bAlpha, bUpper, bLower;
  } rows[] = {
      {0x0041, false, true, true, false},   {0x0061, false, true, false, true},
      {0x0030, true, false, false, false},  {0x0039, true, false, false, false},
      {0x0660, true, false, false, false},  {0x00DF, false, true, false, true},
      {0x2160, false, true, true, false},   {0xFF21, false, true, true, false},
      {0x4E00, false, true, false, false},  {0x0020, false, false, false, false},
      {0xFFFF, false, false, false, false}, {0x0000, false, false, false, false},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.uzChar);
    EXPECT_EQ(r.bDigit, f_uniIsDecimalDigit(r.uzChar));
    EXPECT_EQ(r.bAlpha, f_uniIsAlpha(r.uzChar));
    EXPECT_EQ(r.bUpper, f_uniIsUpper(r.uzChar));
    EXPECT_EQ(r.bLower, f_uniIsLower(r.uzChar));
  }
}

// The index is the character divided by two. The expected bytes also fix the bits of a nibble: 6
// for 'A' and 5 for 'b' share 4 for alphabetic, which leaves 2 for upper, 1 for lower and 8 for a
// decimal digit.
TEST(UnicodeProperties, NibbleOrder) {
  // An even character sits in the high nibble, an odd one in the low one:
  // '@' (0x40, nothing) and 'A' (0x41, alphabetic + upper) share a byte.
  EXPECT_EQ(0x06, umbo_tables::UnicodeProperties[0x40 / 2]);
  // 'b' (0x62) and 'c' (0x63): alphabetic + lower twice.
  EXPECT_EQ(0x55, umbo_tables::UnicodeProperties[0x62 / 2]);
  // '0' (0x30, digit) and '1'.
  EXPECT_EQ(0x88, umbo_tables::UnicodeProperties[0x30 / 2]);
}

// Most rows sit at the edge of a mapped block: 0x24CF still moves by 0x1A to 0x24E9, while 0x24D0
// is already lower case and stays. Full-width letters are folded to plain ASCII and lowered in one
// call, so 0xFF21 and 0xFF41 both give 0x0061.
TEST(UniToLower, TellingRows) {
  const struct {
    TKUINT16 uzIn, uzOut;
  } rows[] = {{0x0041, 0x0061},
              {0x0061, 0x0061},
              {0x0130, 0x0069},
              {0x0178, 0x00FF},
              {0x0391, 0x03B1},
              {0x0410, 0x0430},
              {0x0531, 0x0561},
              {0x05FF, 0x05FF},
              {0x10A0, 0x10D0},
              {0x10C5, 0x10F5},
              // The last two Georgian entries are outside the mapped range.
              {0x10C6, 0x10C6},
              {0x10C7, 0x10C7},
              {0x24B6, 0x24D0},
              {0x24CF, 0x24E9},
              {0x24D0, 0x24D0},
              // The forms block: every row the tables are known by.
              {0xFE30, 0x2025},
              {0xFE50, 0x002C},
              {0xFF01, 0x0021},
              {0xFF10, 0x0030},
              {0xFF21, 0x0061},
              {0xFF41, 0x0061},
              {0xFF61, 0x3002},
              {0xFF66, 0x30F2},
              {0xFFA0, 0x3164},
              {0xFFE0, 0x00A2},
              {0xFFE6, 0x20A9},
              // Several characters in the decomposition: the form stays.
              {0xFE70, 0xFE70},
              // Outside every table.
              {0x1E00, 0x1E00},
              {0xFFE7, 0xFFE7},
              {0xFFFF, 0xFFFF}};
  for (const auto &r : rows) {
    EXPECT_EQ(r.uzOut, f_uniToLower(r.uzIn)) << std::hex << r.uzIn;
  }
}

// 'y' counts as a vowel in both cases and 'w' does not. The full-width E is recognised, but 0x00E9
// is refused: an accented vowel is not reduced to its base letter.
TEST(UniToLower, Vowels) {
  for (TKUINT16 c : std::initializer_list<TKUINT16>{'a', 'e', 'i', 'o', 'u', 'y', 'A', 'Y',
                                                    0xFF25 /* full-width E */}) {
    EXPECT_TRUE(f_isvowel(c)) << c;
  }
  for (TKUINT16 c : std::initializer_list<TKUINT16>{'b', 'w', 'B', ' ', 0x00E9}) {
    EXPECT_FALSE(f_isvowel(c)) << c;
  }
}

// The fixture has to supply the XML object, because the answer comes from there. That is why the
// set is XML's four characters, and vertical tab, form feed, no-break space and the ideographic
// space are all refused.
TEST_F(TextEnv, IsWhitespaceAsksTheXmlObject) {
  for (TKUINT16 c : std::initializer_list<TKUINT16>{0x09, 0x0A, 0x0D, 0x20}) {
    EXPECT_TRUE(f_isWhitespace(c)) << c;
  }
  for (TKUINT16 c : std::initializer_list<TKUINT16>{0x0B, 0x0C, 0xA0, 0x3000, 'a'}) {
    EXPECT_FALSE(f_isWhitespace(c)) << c;
  }
}

TEST(UniStrings, LengthCopyCompare) {
  const TKUINT16 uzAbc[] = {'a', 'b', 'c', 0};
  const TKUINT16 uzAbd[] = {'a', 'b', 'd', 0};
  const TKUINT16 uzAb[] = {'a', 'b', 0};
  const TKUINT16 uzABC[] = {'A', 'B', 'C', 0};
  const TKUINT16 uzHigh[] = {0xFFFF, 0};

  EXPECT_EQ(3u, f_unilen(uzAbc));
  EXPECT_EQ(0u, f_unilen(nullptr));

  // The nines are markers. Copying "ab" writes three units, the terminator included, so a 9 left
  // in the last slot proves that the copy stopped there.
  TKUINT16 uzDest[4] = {9, 9, 9, 9};
  EXPECT_EQ(uzDest, f_unicpy(uzDest, uzAb));
  EXPECT_EQ(0, f_unicmp(uzDest, uzAb));
  EXPECT_EQ(9, uzDest[3]);

  EXPECT_EQ(0, f_unicmp(uzAbc, uzAbc));
  // The result is the difference of the first two units that differ, not just a sign: 'c' - 'd' is
  // -1. When one string ends first, its terminator takes part as 0, so the next line gets 'c' - 0.
  EXPECT_EQ(-1, f_unicmp(uzAbc, uzAbd));
  EXPECT_EQ('c', f_unicmp(uzAbc, uzAb));
  // Units compare as unsigned values.
  EXPECT_EQ(0xFFFF - 'a', f_unicmp(uzHigh, uzAbc));
  EXPECT_NE(0, f_unicmp(uzAbc, uzABC));
  EXPECT_EQ(0, f_uniicmp(uzAbc, uzABC));
  EXPECT_EQ(-1, f_uniicmp(uzABC, uzAbd));
}

TEST(UniStrings, NativeCompare) {
  const TKUINT16 uzAbc[] = {'a', 'b', 'c', 0};
  const TKUINT16 uzE[] = {0x00E9, 0};
  // The same difference rule holds against a byte string. Where the 16-bit string ends first, the
  // result is 0 - 'd'.
  EXPECT_EQ(0, f_uninativecmp(uzAbc, "abc"));
  EXPECT_EQ('c', f_uninativecmp(uzAbc, "ab"));
  EXPECT_EQ(-'d', f_uninativecmp(uzAbc, "abcd"));
  // The byte is a signed char: 0xE9 reads as -23.
  EXPECT_EQ(0xE9 + 23, f_uninativecmp(uzE, "\xE9"));

  // The limit of 2 ends the comparison before 'c' meets 'X'. A limit beyond the text does no harm,
  // since a terminator shared by both strings ends it too, and a limit of 0 makes any two strings
  // equal.
  EXPECT_EQ(0, f_uninativencmp(uzAbc, "abX", 2));
  EXPECT_EQ('c' - 'X', f_uninativencmp(uzAbc, "abX", 3));
  EXPECT_EQ(0, f_uninativencmp(uzAbc, "abc", 10));
  EXPECT_EQ(0, f_uninativencmp(uzAbc, "xyz", 0));
}

// Each writer returns the address of the terminator it wrote, so a caller can append there without
// measuring the text again. Comparing three bytes of "-5" includes that terminator.
TEST(NumbersToText, WritersReturnTheTerminator) {
  char szBuf[32];
  char *pszEnd = f_dtoa(-5, szBuf);
  EXPECT_EQ(0, memcmp(szBuf, "-5", 3));
  EXPECT_EQ(szBuf + 2, pszEnd);
  pszEnd = f_udtoa(0, szBuf);
  EXPECT_STREQ("0", szBuf);
  EXPECT_EQ(szBuf + 1, pszEnd);

  // All rows share szBuf. The comma operator runs the writer first and then copies the buffer into
  // the row's own string, so the next writer cannot disturb an earlier result.
  const struct {
    std::string got, want;
  } rows[] = {
      {(f_uwtoa(65535, szBuf), szBuf), "65535"},
      {(f_wtoa(-32768, szBuf), szBuf), "-32768"},
      {(f_wtoa(32767, szBuf), szBuf), "32767"},
      {(f_udtoa(4294967295u, szBuf), szBuf), "4294967295"},
      {(f_dtoa(0, szBuf), szBuf), "0"},
      {(f_ui64toa(UINT64_MAX, szBuf), szBuf), "18446744073709551615"},
      {(f_i64toa(INT64_MIN, szBuf), szBuf), "-9223372036854775808"},
      {(f_i64toa(INT64_MAX, szBuf), szBuf), "9223372036854775807"},
      {(f_dtoa(static_cast<TKINT>(INT64_MIN), szBuf), szBuf), "-9223372036854775808"},
  };
  for (const auto &r : rows) {
    EXPECT_EQ(r.want, r.got);
  }
  // The longest 64-bit text fits the documented 21 bytes.
  EXPECT_EQ(szBuf + 20, f_i64toa(INT64_MIN, szBuf));
}

// Parsing stops at the first character that is no digit and reports no error, so "", "x" and "-1"
// all give 0 here. A "0x" prefix switches to hexadecimal whatever the flag says; without the
// prefix, the flag decides whether "ff" is 255 or 0.
TEST(TextToNumbers, Parsers) {
  const struct {
    const char *psz;
    bool bHex;
    TKUINT uiWant;
  } atoud[] = {
      {"ff", true, 255},          {"ff", false, 0},    {"0x1F", false, 31},
      {"0x1F", true, 31},         {"0X1f", false, 31}, {"123abc", false, 123},
      {"123abc", true, 0x123ABC}, {"", false, 0},      {"x", true, 0},
      {"0x", false, 0},           {"-1", false, 0},    {"4294967296", false, 4294967296u},
  };
  for (const auto &r : atoud) {
    EXPECT_EQ(r.uiWant, f_atoud(r.psz, r.bHex)) << r.psz << " hex " << r.bHex;
  }
  // The signed parsers take the sign first and the prefix after it, so "-0x1F" becomes -31.
  // Trailing text is ignored, as in "-12x".
  EXPECT_EQ(-12, f_atod("-12x"));
  EXPECT_EQ(12, f_atod("+12"));
  EXPECT_EQ(-31, f_atod("-0x1F"));
  EXPECT_EQ(0, f_atod("ff"));
  EXPECT_EQ(-7, f_atol("-7"));
  EXPECT_EQ(42, f_atoi("42 "));

  EXPECT_EQ(UINT64_MAX, f_atou64("18446744073709551615"));
  EXPECT_EQ(UINT64_MAX, f_atou64("0xFFFFFFFFFFFFFFFF"));
  EXPECT_EQ(0u, f_atou64("ff"));
  // No overflow check: one past the limit wraps to 0.
  EXPECT_EQ(0u, f_atou64("18446744073709551616"));
  // The digits alone, 9223372036854775808, are one more than INT64_MAX, so the smallest value is
  // the one a signed accumulator could not hold before the sign is applied.
  EXPECT_EQ(static_cast<TKINT>(INT64_MIN), f_atod("-9223372036854775808"));
}

TEST(Strdup, CopiesAndReportsMemory) {
  char *pszCopy = nullptr;
  ASSERT_EQ(TK_OK, f_strdup("hello", &pszCopy));
  EXPECT_STREQ("hello", pszCopy);
  // Five letters and the terminator make 6: f_msize gives the size that was asked for, not a
  // rounded block size.
  EXPECT_EQ(6u, f_msize(pszCopy));
  // The copy belongs to the caller, who gives it back through f_free, passing the address of the
  // pointer.
  f_free(&pszCopy);

  char *pszNone = nullptr;
  {
    // The failure lasts until the end of this block. The status must be TK_ERR_MEM and the output
    // pointer must stay null, so that a caller has nothing to free.
    umbo_test::ScopedAllocFailure fail(umbo_test::ScopedAllocFailure::kAll);
    EXPECT_EQ(TK_ERR_MEM, f_strdup("hello", &pszNone));
  }
  EXPECT_EQ(nullptr, pszNone);
}

} // namespace
