// The YC character set: its table, the dense arrays built at start-up, the
// case functions and the language table.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "support/seams.h"
#include "support/text_env.h"
#include "support/toolkit_env.h"
#include "umbo/text/text_tables.h"
#include "umbo/umbo.h"

namespace {

using umbo_tables::YC_UTOYC;
using umbo_tables::YC_UTOYC_ROWS;

// A YC code holds its set in the high byte and its index in the low byte. The ranges are 0x011A to
// 0x01F1, 0x0800 to 0x0845 and 0x0A00 to 0x0AC7; inside them an even code is the upper case and
// the odd code after it the lower case.
bool inCasedRange(TKUINT16 ui16YC) {
  TKUINT uiSet = ui16YC >> 8;
  TKUINT uiIndex = ui16YC & 0xFF;
  return (uiSet == 1 && uiIndex >= 26 && uiIndex <= 241) || (uiSet == 8 && uiIndex <= 69) ||
         (uiSet == 10 && uiIndex <= 199);
}

TEST_F(TextEnv, YcTableInvariants) {
  // The ordered containers serve two purposes: an insertion that fails reveals a duplicate, and
  // their first and last entries give the limits checked after the loop.
  std::map<TKUINT16, TKUINT16> ycToUni;
  std::set<TKUINT16> unis;
  std::map<TKUINT, TKUINT> perSet;
  for (TKUINT ui = 0; ui < YC_UTOYC_ROWS; ui++) {
    TKUINT16 uzUni = YC_UTOYC[ui].ui16Unicode;
    TKUINT16 ui16YC = YC_UTOYC[ui].ui16YC;
    // No Unicode character and no YC code may occur twice. Otherwise one of the two lookups would
    // lose a row and the round trip below could not hold.
    EXPECT_TRUE(unis.insert(uzUni).second) << "U+" << std::hex << uzUni << " twice";
    EXPECT_TRUE(ycToUni.emplace(ui16YC, uzUni).second) << std::hex << ui16YC << " twice";
    perSet[ui16YC >> 8]++;

    // Both directions of every row.
    TKUINT16 ui16Got = 0;
    EXPECT_TRUE(f_unicodeToYC(uzUni, &ui16Got));
    EXPECT_EQ(ui16YC, ui16Got);
    TKUINT16 uzGot = 0;
    EXPECT_EQ(TK_OK, f_ycToUnicode(ui16YC, &uzGot));
    EXPECT_EQ(uzUni, uzGot);
  }
  EXPECT_EQ(0x00A1, *unis.begin());
  EXPECT_EQ(0xFF9F, *unis.rbegin());
  EXPECT_EQ(0x0100, ycToUni.begin()->first);
  EXPECT_EQ(0x0EDA, ycToUni.rbegin()->first);
  // The limits kept beside the dense arrays must match the extremes of the table exactly, or
  // characters at the ends would be lost.
  EXPECT_EQ(0x00A1u, gv_uiMinUniChar);
  EXPECT_EQ(0xFF9Fu, gv_uiMaxUniChar);
  EXPECT_EQ(0x0100u, gv_uiMinYCChar);
  EXPECT_EQ(0x0EDAu, gv_uiMaxYCChar);

  const std::map<TKUINT, TKUINT> counts = {{1, 214}, {2, 135}, {3, 88},  {4, 82}, {5, 212},
                                           {6, 201}, {7, 3},   {8, 160}, {9, 50}, {10, 180},
                                           {11, 63}, {13, 62}, {14, 52}};
  // Comparing whole maps also catches a set that is missing or one that should not exist.
  EXPECT_EQ(counts, perSet);

  // Case pairs: a mapped lower slot has a mapped upper slot, and the two are
  // a Unicode case pair, except the Turkish dotless i with the dotted I.
  for (const auto &row : ycToUni) {
    TKUINT16 ui16YC = row.first;
    // Only odd codes in the cased ranges go on, as these are the lower halves of pairs; 0x011B is
    // checked against 0x011A.
    if (!inCasedRange(ui16YC) || !(ui16YC & 1)) {
      continue;
    }
    auto upper = ycToUni.find(static_cast<TKUINT16>(ui16YC - 1));
    // This must be an assertion that stops the test, because the lines below dereference the
    // iterator.
    ASSERT_NE(ycToUni.end(), upper) << std::hex << ui16YC << " has no upper slot";
    // This pair cannot go through f_uniToLower, which turns 0x0130 into a plain 'i' (0x0069) and
    // not into 0x0131, so both halves are compared directly.
    if (ui16YC == 0x01EF) {
      EXPECT_EQ(0x0130, upper->second);
      EXPECT_EQ(0x0131, row.second);
      continue;
    }
    EXPECT_EQ(row.second, f_uniToLower(upper->second)) << std::hex << ui16YC;
  }

  // Rows that other code and stored keys rely on.
  const std::pair<TKUINT16, TKUINT16> fixed[] = {
      {0x00A1, 0x0407}, {0x00C1, 0x011A}, {0x00E1, 0x011B}, {0x00DF, 0x0117}, {0x0301, 0x0106},
      {0x0300, 0x0100}, {0x0391, 0x0800}, {0x03B1, 0x0801}, {0x05D0, 0x0900}, {0x0410, 0x0A00},
      {0xFF61, 0x0B00}, {0xFF9E, 0x0B3D}, {0xFF9F, 0x0B3E}, {0x00E9, 0x0129}, {0x00C9, 0x0128},
      {0x00C4, 0x011E}, {0x00E4, 0x011F}, {0x00C5, 0x0122}, {0x00E5, 0x0123}, {0x00C6, 0x0124},
      {0x00E6, 0x0125}, {0x00D6, 0x013E}, {0x00F6, 0x013F}, {0x00DC, 0x0146}, {0x00FC, 0x0147},
      {0x00D8, 0x0150}, {0x00F8, 0x0151}, {0x042C, 0x0A3A}, {0x044C, 0x0A3B}, {0x0130, 0x01EE},
      {0x0131, 0x01EF}, {0x010C, 0x0162}, {0x010D, 0x0163}, {0x0158, 0x01AA}, {0x0159, 0x01AB},
      {0x0160, 0x01B0}, {0x0161, 0x01B1}, {0x017D, 0x01CE}, {0x017E, 0x01CF}, {0x0138, 0x0118},
      {0x0140, 0x0197}, {0x0153, 0x01A7}, {0x0133, 0x018B}, {0x00B7, 0x0101}, {0x05EA, 0x091A},
      {0x0401, 0x0A0C}, {0x042F, 0x0A40}, {0x03A9, 0x0832}, {0x0627, 0x0D3A}};
  for (const auto &f : fixed) {
    TKUINT16 ui16YC = 0;
    EXPECT_TRUE(f_unicodeToYC(f.first, &ui16YC));
    EXPECT_EQ(f.second, ui16YC) << "U+" << std::hex << f.first;
  }
  // The diacritic marks in their order.
  const TKUINT16 marks[] = {0x0300, 0x00B7, 0x0303, 0x0302, 0x0335, 0x0338, 0x0301, 0x0308,
                            0x0304, 0x0313, 0x0315, 0,      0x0326, 0,      0x030A, 0x0307,
                            0x030B, 0x0327, 0x0328, 0x030C, 0x0337, 0x0305, 0x0306};
  // A 0 in the list marks a code with no character. Entry 11, code 0x010B, must therefore return
  // TK_ERR_BAD_CHAR and set the output to 0.
  for (TKUINT16 ui = 0; ui < 23; ui++) {
    TKUINT16 uzChar = 0;
    EXPECT_EQ(marks[ui] ? TK_OK : TK_ERR_BAD_CHAR,
              f_ycToUnicode(static_cast<TKUINT16>(0x100 + ui), &uzChar));
    EXPECT_EQ(marks[ui], uzChar) << ui;
  }
}

TEST_F(TextEnv, UnicodeToYc) {
  TKUINT16 ui16YC = 0xFFFF;
  EXPECT_TRUE(f_unicodeToYC(0x00E9, &ui16YC));
  EXPECT_EQ(0x0129, ui16YC);
  // An unmapped character returns false and also clears the output, so the value of an earlier
  // call cannot be taken for a result.
  EXPECT_FALSE(f_unicodeToYC(0x4E00, &ui16YC));
  EXPECT_EQ(0, ui16YC);
  EXPECT_TRUE(f_unicodeToYC('z', &ui16YC));
  EXPECT_EQ('z', ui16YC);
  // ASCII maps to itself up to and including 0x7F.
  EXPECT_TRUE(f_unicodeToYC(0x7F, &ui16YC));
  EXPECT_EQ(0x7F, ui16YC);
  // 0x00A0 and 0xFFA0 lie one step outside the lowest and highest mapped characters, 0x00A1 and
  // 0xFF9F.
  for (TKUINT16 c : std::initializer_list<TKUINT16>{0x0080, 0x00A0, 0xFFA0, 0xFFFF}) {
    EXPECT_FALSE(f_unicodeToYC(c, &ui16YC)) << c;
    EXPECT_EQ(0, ui16YC);
  }

  TKUINT16 uzChar = 0xFFFF;
  EXPECT_EQ(TK_OK, f_ycToUnicode(0x0129, &uzChar));
  EXPECT_EQ(0x00E9, uzChar);
  EXPECT_EQ(TK_OK, f_ycToUnicode('A', &uzChar));
  EXPECT_EQ('A', uzChar);
  // The codes cover each way to miss: 0x0080 and 0x00FF fall between ASCII and the first set,
  // 0x010B is a hole inside a set, and 0x0F00 and 0xFFFF lie above the last code, 0x0EDA.
  for (TKUINT16 yc : {0x0080, 0x00FF, 0x010B, 0x0F00, 0xFFFF}) {
    uzChar = 0xFFFF;
    EXPECT_EQ(TK_ERR_BAD_CHAR, f_ycToUnicode(yc, &uzChar)) << std::hex << yc;
    EXPECT_EQ(0, uzChar);
  }
}

// This function differs from f_unicodeToYC in two places: ASCII passes unchanged just up to 0x7E,
// and characters above U+222E are refused even when the table maps them. The asserted lookups of
// U+222E and U+2500 prove that both are in the table, so the different answers come from the
// function's own limit.
TEST_F(TextEnv, DeprecatedUnicodeToYc) {
  TKUINT16 ui16YC = 0xFFFF;
  EXPECT_TRUE(f_depricatedUnicodeToYC(0x7E, &ui16YC));
  EXPECT_EQ(0x7E, ui16YC);
  // 0x7F itself is looked up, and nothing maps it.
  EXPECT_FALSE(f_depricatedUnicodeToYC(0x7F, &ui16YC));
  EXPECT_EQ(0, ui16YC);
  EXPECT_TRUE(f_depricatedUnicodeToYC(0x00E9, &ui16YC));
  EXPECT_EQ(0x0129, ui16YC);
  // U+222E is mapped and still reached; above it nothing is.
  TKUINT16 ui16Want = 0;
  ASSERT_TRUE(f_unicodeToYC(0x222E, &ui16Want));
  EXPECT_TRUE(f_depricatedUnicodeToYC(0x222E, &ui16YC));
  EXPECT_EQ(ui16Want, ui16YC);
  ASSERT_TRUE(f_unicodeToYC(0x2500, &ui16Want));
  EXPECT_FALSE(f_depricatedUnicodeToYC(0x2500, &ui16YC));
  EXPECT_EQ(0, ui16YC);
  EXPECT_FALSE(f_depricatedUnicodeToYC(0xFF61, &ui16YC));
}

// f_ycIsUpper really answers "not lower case": '@', '{' and even the full-width lower-case code
// 0x2540 give true. It is false for 'a' to 'z' and for odd codes in the three paired ranges. Codes
// are YC values, so 0x00E9 is not an accented letter here and stays as it is.
TEST(YcCase, RangeEnds) {
  const struct {
    TKUINT16 yc;
    bool bUpper;
    TKUINT16 upper, lower;
  } rows[] = {
      {'a', false, 'A', 'a'},
      {'z', false, 'Z', 'z'},
      {'A', true, 'A', 'a'},
      {'Z', true, 'Z', 'z'},
      {'@', true, '@', '@'},
      {'[', true, '[', '['},
      {'`', true, '`', '`'},
      {'{', true, '{', '{'},
      {0x00E9, true, 0x00E9, 0x00E9},
      {0x0119, true, 0x0119, 0x0119},
      {0x011A, true, 0x011A, 0x011B},
      {0x011B, false, 0x011A, 0x011B},
      {0x01F0, true, 0x01F0, 0x01F1},
      {0x01F1, false, 0x01F0, 0x01F1},
      {0x01F2, true, 0x01F2, 0x01F2},
      {0x01F3, true, 0x01F3, 0x01F3},
      {0x0800, true, 0x0800, 0x0801},
      {0x0845, false, 0x0844, 0x0845},
      {0x0846, true, 0x0846, 0x0846},
      {0x0847, true, 0x0847, 0x0847},
      {0x0A00, true, 0x0A00, 0x0A01},
      {0x0AC7, false, 0x0AC6, 0x0AC7},
      {0x0AC8, true, 0x0AC8, 0x0AC8},
      {0x0AC9, true, 0x0AC9, 0x0AC9},
      {0x0901, true, 0x0901, 0x0901},
      {0x0B01, true, 0x0B01, 0x0B01},
      // Full-width ranges.
      {0x2520, true, 0x2520, 0x2540},
      {0x2539, true, 0x2539, 0x2559},
      {0x251F, true, 0x251F, 0x251F},
      {0x253A, true, 0x253A, 0x253A},
      {0x2540, true, 0x2520, 0x2540},
      {0x2559, true, 0x2539, 0x2559},
      {0x255A, true, 0x255A, 0x255A},
      {0x5420, true, 0x5420, 0x5440},
      {0x5459, true, 0x5439, 0x5459},
      {0x82DC, true, 0x82FC, 0x82DC},
      {0x82F5, true, 0x8315, 0x82F5},
      {0x82F6, true, 0x82F6, 0x82F6},
      {0x82FC, true, 0x82FC, 0x82DC},
      {0x8316, true, 0x8316, 0x82F6},
      {0xA60B, true, 0xA625, 0xA60B},
      {0xA624, true, 0xA63E, 0xA624},
      {0xA625, true, 0xA625, 0xA60B},
      {0xA63E, true, 0xA63E, 0xA624},
      {0xA63F, true, 0xA63F, 0xA63F},
      {0xFFFF, true, 0xFFFF, 0xFFFF},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(::testing::Message() << std::hex << r.yc);
    EXPECT_EQ(r.bUpper, f_ycIsUpper(r.yc));
    EXPECT_EQ(r.upper, f_ycUpper(r.yc));
    EXPECT_EQ(r.lower, f_ycLower(r.yc));
  }
}

TEST(YcTables, InitTwiceAndWithoutMemory) {
  umbo_test::ToolkitStopped stopped;
  ASSERT_EQ(TK_OK, f_initCharMappingTables());
  // A second start is refused with TK_ERR_FAILURE, and the lookup below shows that the tables of
  // the first one remain in use.
  EXPECT_EQ(TK_ERR_FAILURE, f_initCharMappingTables());
  TKUINT16 ui16YC = 0;
  EXPECT_TRUE(f_unicodeToYC(0x00E9, &ui16YC));
  f_freeCharMappingTables();
  EXPECT_EQ(nullptr, gv_pUnicodeToYC);
  EXPECT_EQ(0u, gv_uiMaxUniChar);
  // Stopped: nothing above ASCII maps, and nothing crashes.
  EXPECT_FALSE(f_unicodeToYC(0x00E9, &ui16YC));
  TKUINT16 uzChar = 0;
  EXPECT_EQ(TK_ERR_BAD_CHAR, f_ycToUnicode(0x0129, &uzChar));

  // Start-up makes three allocations, and each is made to fail in turn. Whatever was built before
  // the failure must be undone: all pointers null and all limits 0, as if it had never run. The
  // start after the loop shows that nothing left behind blocks a new attempt.
  for (TKUINT64 uiFailAt : {1, 2, 3}) {
    SCOPED_TRACE(uiFailAt);
    {
      umbo_test::ScopedAllocFailure fail(uiFailAt);
      EXPECT_EQ(TK_ERR_MEM, f_initCharMappingTables());
    }
    EXPECT_EQ(nullptr, gv_pUnicodeToYC);
    EXPECT_EQ(nullptr, gv_pYCToUnicode);
    EXPECT_EQ(nullptr, gv_pui16USCollationTable);
    EXPECT_EQ(0u, gv_uiMinUniChar);
    EXPECT_EQ(0u, gv_uiMaxUniChar);
    EXPECT_EQ(0u, gv_uiMinYCChar);
    EXPECT_EQ(0u, gv_uiMaxYCChar);
  }
  ASSERT_EQ(TK_OK, f_initCharMappingTables());
  f_freeCharMappingTables();
}

// The table is indexed by the YC code itself, up to 0xFFFF, and 255 is the weight of codes with no
// place of their own. 'a' and 'A' share 128, so case does not affect this order. Digits take 118
// to 127, just before the letters.
TEST_F(TextEnv, StandardCollationTable) {
  const struct {
    TKUINT16 yc;
    TKUINT16 col;
  } rows[] = {{' ', 32},    {'.', 33},     {'a', 128},    {'A', 128},   {'z', 163},
              {'0', 118},   {'9', 127},    {'[', 168},    {']', 169},   {'~', 87},
              {0x1F, 255},  {0x7F, 255},   {0x040B, 54},  {0x040E, 57}, {0x040F, 255},
              {0x0413, 53}, {0x0414, 255}, {0x0407, 255}, {0xFFFF, 255}};
  for (const auto &r : rows) {
    EXPECT_EQ(r.col, gv_pui16USCollationTable[r.yc]) << std::hex << r.yc;
  }
}

TEST(Languages, Table) {
  // A language's number is its position in the table. Unknown, empty, null or lower-case codes
  // give 0, which is also the number of "US", so a caller cannot tell the two apart. "LAx" gives
  // 38 because just the first two characters count.
  EXPECT_EQ(16u, f_languageToNum("DE"));
  EXPECT_EQ(0u, f_languageToNum("de"));
  EXPECT_EQ(0u, f_languageToNum("XX"));
  EXPECT_EQ(0u, f_languageToNum(""));
  EXPECT_EQ(0u, f_languageToNum(nullptr));
  EXPECT_EQ(38u, f_languageToNum("LAx"));

  // Two letters and the terminator fill the three bytes, and the question marks would show if any
  // of them were left unwritten.
  char szCode[3] = {'?', '?', '?'};
  // Valid numbers run from 0 to 38. Anything outside, including -1 and the first number past the
  // end, falls back to "US".
  f_languageToStr(40, szCode);
  EXPECT_STREQ("US", szCode);
  f_languageToStr(-1, szCode);
  EXPECT_STREQ("US", szCode);
  f_languageToStr(39, szCode);
  EXPECT_STREQ("US", szCode);

  const char *codes[] = {"US", "AF", "AR", "CA", "HR", "CZ", "DK", "NL", "OZ", "CE",
                         "UK", "FA", "SU", "CF", "FR", "GA", "DE", "SD", "GR", "HE",
                         "MA", "IS", "IT", "NO", "PL", "BR", "PO", "RU", "SL", "ES",
                         "SV", "YK", "UR", "TK", "JP", "KR", "CT", "CS", "LA"};
  // The count must match before the loop starts, since the loop indexes this list by the toolkit's
  // count and would otherwise run past its end.
  ASSERT_EQ(AMB_LANGUAGE_COUNT, sizeof(codes) / sizeof(codes[0]));
  for (TKINT i = 0; i < static_cast<TKINT>(AMB_LANGUAGE_COUNT); i++) {
    f_languageToStr(i, szCode);
    EXPECT_STREQ(codes[i], szCode);
    // Going back from the text to the number proves that no code occurs twice, since a repeated
    // one would return the position of just one of its entries.
    EXPECT_EQ(static_cast<TKUINT>(i), f_languageToNum(szCode));
  }
}

} // namespace
