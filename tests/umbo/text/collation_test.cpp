// Collation values, double letters, letters broken into base and mark, and
// sub-collation values.
#include "support/memory_stream.h"
#include "support/text_env.h"
#include "umbo/text/coll_tables.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using umbo_test::MemoryIStream;

namespace {

// Checks how a character becomes a collation value: first single characters by language, then
// double letters read from a stream or from memory, and last letters split into base and mark,
// with the sub-collation values that tell such letters apart. Tests that start from Unicode
// convert through yc, which records a failure without ending the test; the rest pass internal
// codes directly. Several tests also read the generated arrays and compare them with the lookup
// functions, so a table and its reader have to change together.
TKUINT16 yc(TKUINT16 uzChar) {
  TKUINT16 ui16YC = 0;
  EXPECT_TRUE(f_unicodeToYC(uzChar, &ui16YC)) << std::hex << uzChar;
  return ui16YC;
}

class CollationTest : public TextEnv {};

// Rows that repeat a character show what the language changes: 0x00E4 gives 128 in language 0, 173
// in 6 and 176 in 30, while 0x0410 gives 188 in both 0 and 27.
TEST_F(CollationTest, ValuesOfTheTellingCharacters) {
  struct Row {
    TKUINT16 uzChar;
    TKUINT uiLang;
    TKUINT16 ui16Col;
  } rows[] = {
      {'a', 0, 128},     {'A', 0, 128},    {0x00C1, 0, 128}, {0x00E4, 0, 128},  {0x00E4, 6, 173},
      {0x00E4, 30, 176}, {0x010C, 5, 133}, {0x010C, 0, 131}, {0x00C7, 0, 131},  {0x00C9, 0, 135},
      {0x00D8, 0, 149},  {0x00D0, 0, 134}, {0x0110, 0, 134}, {0x014A, 0, 147},  {0x00DF, 0, 155},
      {0x0138, 0, 143},  {0x00C6, 0, 129}, {0x0132, 0, 141}, {0x00D1, 0, 148},  {0x0152, 0, 150},
      {0x00FE, 0, 165},  {0x0391, 0, 93},  {0x03B1, 0, 93},  {0x03A9, 0, 116},  {0x0410, 0, 188},
      {0x0430, 0, 188},  {0x042F, 0, 235}, {0x044F, 0, 235}, {0x042C, 0, 231},  {'0', 0, 118},
      {'[', 0, 168},     {0x00A2, 0, 54},  {0x20AC, 0, 53},  {0x00E9, 16, 135}, {0x0410, 27, 188},
  };
  for (const Row &r : rows) {
    EXPECT_EQ(r.ui16Col, f_ycGetCollationImp(yc(r.uzChar), r.uiLang))
        << std::hex << r.uzChar << std::dec << " in " << r.uiLang;
  }
}

// Every override row in each of its languages and in one language without
// overrides, both cases of each letter.
TEST_F(CollationTest, OverridesMatchExactlyTheirLanguages) {
  struct Row {
    // A list, because languages can share an override: 12 and 30 both move 0x11E to 176.
    std::vector<TKUINT> langs;
    // The row stores just the upper case code; the loop below adds 1 for the lower case, so 0x11E
    // also covers 0x11F.
    TKUINT16 ui16Upper;
    TKUINT16 ui16Value;
    // The value expected in a language that does not override the letter.
    TKUINT16 ui16Standard;
  } rows[] = {
      {{6}, 0x11E, 173, 128},      {{6}, 0x122, 183, 128},      {{6}, 0x124, 170, 129},
      {{6}, 0x13E, 181, 149},      {{6}, 0x150, 177, 149},      {{21}, 0x124, 174, 129},
      {{21}, 0x13E, 178, 149},     {{21}, 0x150, 182, 149},     {{23}, 0x122, 179, 128},
      {{23}, 0x124, 171, 129},     {{23}, 0x150, 175, 149},     {{12, 30}, 0x11E, 176, 128},
      {{12, 30}, 0x122, 172, 128}, {{12, 30}, 0x13E, 180, 149}, {{31}, 0x0A3A, 236, 231},
      {{33}, 0x0A3A, 171, 231},    {{33}, 0x01EE, 139, 140},    {{5, 28}, 0x162, 133, 131},
      {{5, 28}, 0x1AA, 154, 153},  {{5, 28}, 0x1B0, 156, 155},  {{5, 28}, 0x1CE, 164, 163},
  };
  for (const Row &r : rows) {
    // The sum is an int, so the cast is needed to give the braced list a single element type.
    for (TKUINT16 ui16YC : {r.ui16Upper, static_cast<TKUINT16>(r.ui16Upper + 1)}) {
      for (TKUINT uiLang : r.langs) {
        EXPECT_EQ(r.ui16Value, f_ycGetCollationImp(ui16YC, uiLang))
            << std::hex << ui16YC << std::dec << " in " << uiLang;
      }
      // Languages 0 and 16 appear in none of the rows and act as the control: 0x11E must give 173
      // in 6 but stay 128 in both of these.
      for (TKUINT uiLang : {0u, 16u}) {
        EXPECT_EQ(r.ui16Standard, f_ycGetCollationImp(ui16YC, uiLang))
            << std::hex << ui16YC << std::dec << " in " << uiLang;
      }
    }
  }
  // Ü ü have no override anywhere.
  EXPECT_EQ(158, f_ycGetCollationImp(0x146, 6));
  // Languages 6 and 30 do override other letters, so these two checks show that an override does
  // not spill over to a neighbouring code.
  EXPECT_EQ(158, f_ycGetCollationImp(0x147, 30));
}

TEST_F(CollationTest, HebrewArabicLanguages) {
  // The same expectations hold in all four languages. Two results here are not sort positions: 253
  // is given for a point or vowel sign that adds no key byte, and 255 for a character that has no
  // collation in the language.
  for (TKUINT uiLang : {2u, 11u, 19u, 32u}) {
    EXPECT_EQ(170, f_ycGetCollationImp(0x0900, uiLang)); // alef
    EXPECT_EQ(196, f_ycGetCollationImp(0x091A, uiLang)); // tav
    EXPECT_EQ(253, f_ycGetCollationImp(0x091B, uiLang)); // a point: no key byte
    EXPECT_EQ(199, f_ycGetCollationImp(0x0D3A, uiLang)); // Arabic alef
    EXPECT_EQ(199, f_ycGetCollationImp(0x0DA5, uiLang)); // an alef form
    EXPECT_EQ(253, f_ycGetCollationImp(0x0E03, uiLang)); // fatha
    EXPECT_EQ(253, f_ycGetCollationImp(0x0D00, uiLang)); // set 13 below its segment
    EXPECT_EQ(255, f_ycGetCollationImp(0x0A00, uiLang)); // no Cyrillic
    EXPECT_EQ(255, f_ycGetCollationImp(0x0500, uiLang)); // other sets
    EXPECT_EQ(128, f_ycGetCollationImp('a', uiLang));    // ASCII as usual
    EXPECT_EQ(128, f_ycGetCollationImp(0x011F, uiLang)); // ä without overrides
    EXPECT_EQ(93, f_ycGetCollationImp(0x0800, uiLang));  // Greek as usual
    EXPECT_EQ(53, f_ycGetCollationImp(0x0413, uiLang));  // set 4 as usual
  }
  // Elsewhere Hebrew and Arabic have no collation.
  EXPECT_EQ(255, f_ycGetCollationImp(0x0900, 0));
  EXPECT_EQ(255, f_ycGetCollationImp(0x0D3A, 16));
}

// The generated tables keep the properties the generator promises; this
// checks them through the functions that read them.
TEST_F(CollationTest, TableProperties) {
  // The counter is an offset, because the first table entry belongs to gv_uiMinYCChar and not to
  // code 0. Keeping it wider than 16 bits also means it cannot wrap if the range runs up to
  // 0xFFFF.
  for (TKUINT ui = 0; ui < gv_uiMaxYCChar - gv_uiMinYCChar + 1; ui++) {
    TKUINT16 ui16YC = static_cast<TKUINT16>(gv_uiMinYCChar + ui);
    // A zero entry is a code without a Unicode character, so it has nothing to collate.
    if (!gv_pYCToUnicode[ui]) {
      continue;
    }
    // The high byte of a code is its character set and the low byte the index in that set: 0x0A3A
    // is index 0x3A of set 10.
    TKUINT uiSet = ui16YC >> 8;
    if (uiSet != 1 && uiSet != 8 && uiSet != 10) {
      continue;
    }
    // Upper and lower case share a value.
    EXPECT_EQ(f_ycGetCollationImp(f_ycUpper(ui16YC), 0), f_ycGetCollationImp(f_ycLower(ui16YC), 0))
        << std::hex << ui16YC;
    // An accented letter has its base's value (Ñ ñ excepted).
    TKUINT16 ui16Base;
    TKUINT16 ui16Mark;
    // f_breakYCChar returns 0 when it has split the letter, so base and mark are used only after
    // that result. The call has to stay first in the condition, since it fills in the base the
    // check below reads.
    if (f_breakYCChar(ui16YC, &ui16Base, &ui16Mark) == 0 && ui16YC != 0x0138 && ui16YC != 0x0139) {
      // The rule is tested in language 0, because an override breaks it: 0x011E shares 128 with
      // 'A' there but has 173 in language 6.
      EXPECT_EQ(f_ycGetCollationImp(ui16Base, 0), f_ycGetCollationImp(ui16YC, 0))
          << std::hex << ui16YC;
    }
  }
  // The 24 Greek letters take 93-116 in order.
  TKUINT16 ui16Value = 93;
  // The range holds 25 code points. Leaving out 0x03A2, which Unicode does not assign, gives 24
  // letters, so the values run from 93 to 93 + 23 = 116.
  for (TKUINT16 uz = 0x0391; uz <= 0x03A9; uz++) {
    if (uz != 0x03A2) {
      EXPECT_EQ(ui16Value, f_ycGetCollationImp(yc(uz), 0));
      // The value moves on only here, after both cases of the letter were compared with it.
      // EXPECT_EQ evaluates its arguments once, so the increment happens once per letter.
      EXPECT_EQ(ui16Value++, f_ycGetCollationImp(yc(f_uniToLower(uz)), 0));
    }
  }
  EXPECT_EQ(94, f_ycGetCollationImp(0x0804, 0));
  EXPECT_EQ(110, f_ycGetCollationImp(0x0827, 0));
  EXPECT_EQ(231, f_ycGetCollationImp(0x0A3A, 0));

  // Each value decodes to a character that collates to it in some language.
  for (TKUINT uiValue = 32; uiValue <= 252; uiValue++) {
    // The table begins at value 32, so value 128 is found in entry 96.
    TKUINT16 ui16YC = umbo_tables::colToYCChr[uiValue - 32];
    // Passed over are empty entries, entries holding 0xFFFF, which stand for no single character,
    // and the values 184 to 186.
    if (ui16YC == 0 || ui16YC == 0xFFFF || (uiValue >= 184 && uiValue <= 186)) {
      continue;
    }
    bool bFound = false;
    // One language would not be enough, because a letter can owe its value to an override: 0x011E
    // gives 128 in language 0 and 173 in 6. The search stops at the first language that fits.
    for (TKUINT uiLang = 0; uiLang < 34 && !bFound; uiLang++) {
      bFound = f_ycGetCollationImp(ui16YC, uiLang) == uiValue;
    }
    EXPECT_TRUE(bFound) << uiValue << " decodes to " << std::hex << ui16YC;
    // Both cases of a letter share a value, so decoding needs a fixed choice, and the table holds
    // the upper case.
    EXPECT_TRUE(f_ycIsUpper(ui16YC)) << uiValue;
  }
  // Joined pairs are among the users of these values: the stream test reads "CH" in language 29 as
  // 132 and "Ch" in language 5 as 139.
  for (TKUINT uiValue : {132u, 139u, 145u}) {
    EXPECT_EQ(0xFFFF, umbo_tables::colToYCChr[uiValue - 32]);
  }
  // The Hebrew and Arabic values have a table of their own that begins at 198. Language 2 serves
  // for the lookup because these codes have no collation in a language such as 0.
  for (TKUINT uiValue = 198; uiValue <= 252; uiValue++) {
    TKUINT16 ui16YC = umbo_tables::HebArabColToYCChr[uiValue - 198];
    if (ui16YC) {
      EXPECT_EQ(uiValue, f_ycGetCollationImp(ui16YC, 2)) << uiValue;
    }
  }
  // Both 0x0D3A and the alef form 0x0DA5 collate to 199, and the table decodes that value to the
  // plain letter.
  EXPECT_EQ(0x0D3A, umbo_tables::HebArabColToYCChr[199 - 198]);
}

// ---------------------------------------------------------------------------
// Double letters
// ---------------------------------------------------------------------------

std::string utf8(const std::u16string &text) {
  // Each 16-bit unit is converted by itself, so surrogate pairs would not be joined and the texts
  // have to stay within the Basic Multilingual Plane.
  std::string out;
  for (char16_t c : text) {
    // One 16-bit unit takes at most three bytes in UTF-8.
    TKBYTE buf[3];
    // Goes in as the room in the buffer and comes back as the number of bytes written, so it has
    // to be set again for each character.
    TKUINT uiLen = sizeof(buf);
    EXPECT_EQ(TK_OK, f_uni2UTF8(static_cast<TKUINT16>(c), buf, &uiLen));
    out.append(reinterpret_cast<char *>(buf), uiLen);
  }
  return out;
}

// Gives the raw bytes of the units in the machine's byte order. The length is passed explicitly
// because the 16-bit form of an ASCII letter contains a zero byte, which would otherwise end the
// string.
std::string units(const std::u16string &text) {
  return std::string(reinterpret_cast<const char *>(text.data()), text.size() * 2);
}

// One call of the stream form with its expected outputs, run on a stream of its own.
struct DoubleCase {
  const char *name;
  TKUINT uiLang;
  std::u16string text; // the first character is read before the call
  bool b16Bit;
  // Allows two letters of the text to be joined. When false, "cha" in language 29 gives a lone 'c'
  // and 'h' stays unread.
  bool bAllow;
  TKUINT16 uzChar;   // out
  // The second letter of a joined pair or of an expansion such as ß to "ss", and 0 when the
  // character stands alone.
  TKUINT16 uzSecond; // out
  // True when two characters of the text count as one letter, false when one character expands
  // into two.
  bool bJoined;      // out
  TKUINT uiConsumed; // characters consumed after the first
};

class DoubleCollationTest : public TextEnv, public ::testing::WithParamInterface<DoubleCase> {};

TEST_P(DoubleCollationTest, StreamForm) {
  const DoubleCase &c = GetParam();
  MemoryIStream stream(c.b16Bit ? units(c.text) : utf8(c.text));
  TKUINT16 uzChar = 0;
  ASSERT_EQ(TK_OK, f_readCollChar(&stream, c.b16Bit, &uzChar));
  TKUINT64 ui64After = stream.getCurrPosition();
  // Both outputs start with values that a lone letter must not leave behind, so the function has
  // to write them even when it finds no pair.
  TKUINT16 uzSecond = 0xBEEF;
  bool bJoined = true;
  ASSERT_EQ(TK_OK, f_ycCheckDoubleCollation(&stream, c.b16Bit, c.bAllow, &uzChar, &uzSecond,
                                            &bJoined, c.uiLang));
  EXPECT_EQ(c.uzChar, uzChar);
  EXPECT_EQ(c.uzSecond, uzSecond);
  EXPECT_EQ(c.bJoined, bJoined);
  // What is left to read: the text after the consumed characters.
  TKUINT64 ui64Want = ui64After;
  // This holds the characters the call consumed, not the ones still to come. For "cha" with one
  // consumed it is "h", so the wanted position is 1 + 1 = 2 bytes.
  std::u16string rest = c.text.substr(1, c.uiConsumed);
  // The count is in characters and has to be turned into bytes: U+00B7 is one character but two
  // bytes in UTF-8.
  ui64Want += c.b16Bit ? rest.size() * 2 : utf8(rest).size();
  EXPECT_EQ(ui64Want, stream.getCurrPosition());
}

// A joined pair consumes input, an expansion consumes none, and a character read ahead in vain is
// given back, as with "ca" in language 29. "Ch" in language 5 comes out as 'H' and 'h', because
// that pair sorts after H and not after C.
INSTANTIATE_TEST_SUITE_P(
    Cases, DoubleCollationTest,
    ::testing::Values(
        DoubleCase{"EsCh", 29, u"cha", false, true, 'c', 'h', true, 1},
        DoubleCase{"EsChUpper", 29, u"CHa", false, true, 'C', 'H', true, 1},
        DoubleCase{"CzChGivesH", 5, u"Ch", false, true, 'H', 'h', true, 1},
        DoubleCase{"EsChNotAllowed", 29, u"cha", false, false, 'c', 0, false, 0},
        DoubleCase{"CzChNotAllowed", 5, u"Ch", false, false, 'C', 0, false, 0},
        DoubleCase{"EsCAlone", 29, u"ca", false, true, 'c', 0, false, 0},
        DoubleCase{"UsHasNone", 0, u"ch", false, true, 'c', 0, false, 0},
        DoubleCase{"DeSharpS", 16, u"\u00DFa", false, true, 's', 's', false, 0},
        DoubleCase{"DeSharpSBeforeUpper", 17, u"\u00DFA", false, true, 's', 's', false, 0},
        DoubleCase{"DeAAfterNothing", 16, u"ab", false, true, 'a', 0, false, 0},
        DoubleCase{"NlIJ", 7, u"\u0132x", false, true, 'I', 'J', false, 0},
        DoubleCase{"NlIjLower", 7, u"\u0133", false, true, 'i', 'j', false, 0},
        DoubleCase{"FrAe", 14, u"\u00C6", false, true, 'A', 'E', false, 0},
        DoubleCase{"CfOe", 13, u"\u0153", false, true, 'o', 'e', false, 0},
        DoubleCase{"EsLoneLAtEnd16", 29, u"l", true, true, 'l', 0, false, 0},
        DoubleCase{"EsLlAtEnd16", 29, u"ll", true, true, 'l', 'l', true, 1},
        DoubleCase{"EsLlUpper16", 29, u"Ll", true, true, 'L', 'l', true, 1},
        DoubleCase{"CaLMiddleDotL", 3, u"l\u00B7ll", false, true, 'l', 'l', true, 1},
        DoubleCase{"CaLMiddleDotAlone", 3, u"l\u00B7la", false, true, 'l', 0, false, 0},
        DoubleCase{"EsUnmappedFollows", 29, u"c\u4E00", false, true, 'c', 0, false, 0}),
    [](const ::testing::TestParamInfo<DoubleCase> &info) { return info.param.name; });

TEST_F(CollationTest, DoubleCollationNothingCarriesOver) {
  // German: after ß gave "ss", the next character stands alone.
  MemoryIStream stream(utf8(u"\u00DFa"));
  TKUINT16 uzChar;
  TKUINT16 uzSecond;
  bool bJoined;
  ASSERT_EQ(TK_OK, f_readCollChar(&stream, false, &uzChar));
  ASSERT_EQ(TK_OK,
            f_ycCheckDoubleCollation(&stream, false, true, &uzChar, &uzSecond, &bJoined, 16));
  // The second 's' exists only in this output. The caller has to use it before the next call,
  // because the stream already stands at 'a'.
  EXPECT_EQ('s', uzSecond);
  ASSERT_EQ(TK_OK, f_readCollChar(&stream, false, &uzChar));
  ASSERT_EQ(TK_OK,
            f_ycCheckDoubleCollation(&stream, false, true, &uzChar, &uzSecond, &bJoined, 16));
  EXPECT_EQ('a', uzChar);
  EXPECT_EQ(0, uzSecond);
  EXPECT_FALSE(bJoined);
}

TEST_F(CollationTest, DoubleCollationPassesReadErrorsUp) {
  // 0xC3 opens a two-byte sequence and '(' cannot continue it. The 'c' is read without trouble, so
  // the error comes from looking ahead for its partner.
  MemoryIStream stream("c\xC3(");
  TKUINT16 uzChar;
  TKUINT16 uzSecond;
  bool bJoined;
  ASSERT_EQ(TK_OK, f_readCollChar(&stream, false, &uzChar));
  EXPECT_NE(TK_OK,
            f_ycCheckDoubleCollation(&stream, false, true, &uzChar, &uzSecond, &bJoined, 29));

  MemoryIStream failing("chx");
  // The failure lies behind the 'c', so again it is the look-ahead that meets it.
  failing.failAt(1, TK_ERR_READ_FAILED);
  ASSERT_EQ(TK_OK, f_readCollChar(&failing, false, &uzChar));
  EXPECT_EQ(TK_ERR_READ_FAILED,
            f_ycCheckDoubleCollation(&failing, false, true, &uzChar, &uzSecond, &bJoined, 29));
}

// The memory form takes internal codes, such as 0x117 for ß, and returns the second letter. For a
// joined pair it returns 0 and reports the pair through the flag and the moved pointer, where the
// stream form hands back the 'h'.
TEST_F(CollationTest, DoubleCollationInMemory) {
  struct Row {
    TKUINT uiLang;
    TKUINT16 ui16Char;
    const char *pszRest;
    TKUINT16 ui16Out;
    TKUINT16 ui16Second;
    bool bJoined;
    TKUINT uiAdvance;
  } rows[] = {
      {29, 'c', "ha", 'c', 0, true, 1},     {29, 'C', "ha", 'C', 0, true, 1},
      {5, 'C', "h", 'H', 0, true, 1},       {29, 'l', "l", 'l', 0, true, 1},
      {29, 'l', "", 'l', 0, false, 0},      {29, 'c', "a", 'c', 0, false, 0},
      {16, 0x117, "a", 's', 's', false, 0}, {7, 0x18A, "", 'I', 'J', false, 0},
      {14, 0x124, "", 'A', 'E', false, 0},  {0, 'c', "h", 'c', 0, false, 0},
  };
  for (const Row &r : rows) {
    const TKBYTE *psz = reinterpret_cast<const TKBYTE *>(r.pszRest);
    TKUINT16 ui16Char = r.ui16Char;
    // Starts as the opposite of the expected value, so a call that leaves the flag alone fails the
    // row.
    bool bJoined = !r.bJoined;
    // The pointer starts behind the first letter and is moved by the call, by one byte when 'h' or
    // 'l' is joined and not at all for an expansion.
    EXPECT_EQ(r.ui16Second, f_ycCheckDoubleCollation(&ui16Char, &bJoined, &psz, r.uiLang));
    EXPECT_EQ(r.ui16Out, ui16Char) << r.uiLang << " " << r.pszRest;
    EXPECT_EQ(r.bJoined, bJoined);
    EXPECT_EQ(r.uiAdvance, static_cast<TKUINT>(psz - reinterpret_cast<const TKBYTE *>(r.pszRest)));
  }
}

// ---------------------------------------------------------------------------
// Break, combine and sub-collation
// ---------------------------------------------------------------------------

TEST_F(CollationTest, BreakAndCombine) {
  TKUINT16 ui16Base = 0;
  TKUINT16 ui16Mark = 0;
  // The result is 0 for success and 1 for a character that does not break, the reverse of a bool.
  EXPECT_EQ(0, f_breakYCChar(0x0129, &ui16Base, &ui16Mark));
  EXPECT_EQ('e', ui16Base);
  EXPECT_EQ(0x0106, ui16Mark);
  EXPECT_EQ(1, f_breakYCChar(0x0124, &ui16Base, &ui16Mark)); // Æ
  EXPECT_EQ(1, f_breakYCChar(0x0125, &ui16Base, &ui16Mark)); // æ
  TKUINT16 ui16YC = 0;
  // Combining takes just the low byte of the mark: 6 stands for 0x0106, and with 'E' it gives
  // 0x0128.
  EXPECT_EQ(0, f_combineYCChar(&ui16YC, 'E', 6));
  EXPECT_EQ(0x0128, ui16YC);

  // The character is given in Unicode, but base and mark are internal codes. The base need not be
  // ASCII: 0x00ED breaks into the dotless i, 0x1EF, while its upper case 0x00CD breaks into a
  // plain 'I'.
  struct Row {
    TKUINT16 uzChar;
    TKUINT16 ui16Base;
    TKUINT16 ui16Mark;
  } rows[] = {
      {0x00C1, 'A', 0x106},
      {0x00E4, 'a', 0x107},
      {0x00C7, 'C', 0x111},
      {0x00D1, 'N', 0x102},
      {0x00D8, 'O', 0x105},
      {0x0110, 'D', 0x104},
      {0x00ED, 0x1EF, 0x106},
      {0x00CD, 'I', 0x106},
      {0x0130, 'I', 0x10F},
      {0x0386, 0x0800, 0x106},
      {0x0419 - 0x0419 + 0x04D0, 0x0A00, 0x116},
  };
  for (const Row &r : rows) {
    EXPECT_EQ(0, f_breakYCChar(yc(r.uzChar), &ui16Base, &ui16Mark)) << std::hex << r.uzChar;
    EXPECT_EQ(r.ui16Base, ui16Base) << std::hex << r.uzChar;
    EXPECT_EQ(r.ui16Mark, ui16Mark) << std::hex << r.uzChar;
  }
  // Nothing breaks outside sets 1, 8 and 10, below the tables' ranges or
  // from 0x0F00 up.
  for (TKUINT16 ui16 : {0x0041, 0x0106, 0x0119, 0x0800, 0x0A0C, 0x0900, 0x0F01, 0xFFFF}) {
    EXPECT_EQ(1, f_breakYCChar(ui16, &ui16Base, &ui16Mark)) << std::hex << ui16;
  }
  // No combination: a base without that mark, a set without a table, an
  // ASCII base where only the dotless i takes the mark.
  EXPECT_EQ(1, f_combineYCChar(&ui16YC, 'Q', 6));
  EXPECT_EQ(1, f_combineYCChar(&ui16YC, 0x0900, 6));
  EXPECT_EQ(1, f_combineYCChar(&ui16YC, 'i', 6));
  EXPECT_EQ(1, f_combineYCChar(&ui16YC, 0x0F00, 6));
  // The dotless i is the base that 0x00ED broke into above, and it does take the mark that 'i'
  // refused.
  EXPECT_EQ(0, f_combineYCChar(&ui16YC, 0x01EF, 6));
  EXPECT_EQ(0x0131, ui16YC);
}

// Checks one direction: whatever breaks must combine to the same code again. Pairs that combine
// but do not break would go unnoticed.
TEST_F(CollationTest, EveryBreakableCharacterCombinesBack) {
  TKUINT uiBroken = 0;
  for (TKUINT uiSet : {1u, 8u, 10u}) {
    for (TKUINT uiIndex = 0; uiIndex < 256; uiIndex++) {
      TKUINT16 ui16YC = static_cast<TKUINT16>(uiSet << 8 | uiIndex);
      TKUINT16 ui16Base;
      TKUINT16 ui16Mark;
      // Base and mark have no starting value, so they may be read only after a result of 0.
      if (f_breakYCChar(ui16YC, &ui16Base, &ui16Mark) != 0) {
        continue;
      }
      uiBroken++;
      EXPECT_GE(ui16Mark, 0x0100);
      // With all marks between 0x0100 and 0x0116, the low byte alone identifies one, and the cast
      // below loses nothing but the set number.
      EXPECT_LE(ui16Mark, 0x0116);
      TKUINT16 ui16Back = 0;
      EXPECT_EQ(0, f_combineYCChar(&ui16Back, ui16Base, static_cast<TKBYTE>(ui16Mark)));
      EXPECT_EQ(ui16YC, ui16Back) << std::hex << ui16YC;
    }
  }
  // Without this the test would also pass if nothing broke at all.
  EXPECT_GT(uiBroken, 200u);
}

// The collation value is handed in rather than looked up. The result is either a small number
// ranking the mark, as 1 for the acute, or the upper case code itself where no such number
// applies, as 0x0834 for 0x0835.
TEST_F(CollationTest, SubCollation) {
  EXPECT_EQ(1, ambYCGetSubCol(0x0129, 135, 0));  // é: acute
  EXPECT_EQ(9, ambYCGetSubCol(0x011F, 176, 30)); // ä in SV after the ring
  EXPECT_EQ(6, ambYCGetSubCol(0x011F, 128, 0));
  // The value stays 128 even for 12 and 30, where 0x011E collates to 176, so the 9 here follows
  // from the language and not from the override.
  for (TKUINT uiLang : {5u, 12u, 28u, 30u}) {
    EXPECT_EQ(9, ambYCGetSubCol(0x011E, 128, uiLang));
  }
  EXPECT_EQ(8, ambYCGetSubCol(0x0123, 128, 0)); // å: ring
  EXPECT_EQ(0, ambYCGetSubCol('a', 128, 0));
  EXPECT_EQ(0, ambYCGetSubCol(0x0124, 129, 0));      // Æ does not break
  EXPECT_EQ(0x0196, ambYCGetSubCol(0x0196, 255, 0)); // Ŀ: no value, kept whole
  EXPECT_EQ(0x0801, ambYCGetSubCol(0x0801, 93, 0));  // α: the character
  EXPECT_EQ(0x0834, ambYCGetSubCol(0x0835, 93, 0));  // ά: its upper case
  EXPECT_EQ(0x0804, ambYCGetSubCol(0x0805, 94, 0));
  EXPECT_EQ(0x0A9C, ambYCGetSubCol(0x0A9D, 196, 0)); // ѐ: its upper case
  EXPECT_EQ(0x0A01, ambYCGetSubCol(0x0A01, 188, 0));
  EXPECT_EQ(7, ambYCGetSubCol(0x0D3A, 199, 2)); // alef
  EXPECT_EQ(1, ambYCGetSubCol(0x0DA5, 199, 2)); // alef with madda
  EXPECT_EQ(6, ambYCGetSubCol(0x0DB3, 199, 2));
  EXPECT_EQ(8, ambYCGetSubCol(0x0D40, 210, 2));
  EXPECT_EQ(0x0D3B, ambYCGetSubCol(0x0D3B, 205, 2));
  EXPECT_EQ(0x0E38, ambYCGetSubCol(0x0E38, 205, 2));
  EXPECT_EQ(0x0900, ambYCGetSubCol(0x0900, 170, 2));
  // The two tables undo each other: a sub-collation value leads to a mark and the mark back to the
  // value. 9 is left out because its mark has another number elsewhere: 0x011F gives 6 in language
  // 0 and 9 in 30.
  for (TKUINT uiValue = 0; uiValue < 27; uiValue++) {
    if (uiValue != 9) {
      EXPECT_EQ(uiValue, umbo_tables::fyc_dia60Tbl[umbo_tables::ml1_COLtoD[uiValue]]) << uiValue;
    }
  }
  // 7 is the low byte of 0x0107, the mark that 0x00E4 breaks into above.
  EXPECT_EQ(7, umbo_tables::ml1_COLtoD[9]);
}

} // namespace
