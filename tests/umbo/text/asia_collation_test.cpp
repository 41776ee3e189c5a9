// The Asian collation: values of ambYCAsiaGetCollation, the width
// conversions in both directions, and the collation stream in language 34.
#include "support/memory_stream.h"
#include "support/text_env.h"

#include <gtest/gtest.h>

#include <string>

using umbo_test::MemoryIStream;

namespace {

// Tests the Asian collation from single characters up to whole strings. A table drives
// ambYCAsiaGetCollation directly, and loops over character ranges send characters through the two
// width conversions and back. The last tests feed UTF-8 text to a collation stream or to the
// string comparison in language 34, where one read may take in two characters. That makes the
// character read ahead, and what happens to it, part of what is tested.
class AsiaCollationTest : public TextEnv {};

// One call and its expected outputs. ui16Prev is the collation value of the preceding character,
// not the character itself: 0x0105 stands for ka. uiResult is the number of characters used up.
// When it is 0, the collation is 0xFFFF and the sub-collation carries the character unchanged.
struct AsiaCase {
  const char *name;
  TKUINT16 ui16YC;
  TKUINT16 ui16Next;
  TKUINT16 ui16Prev;
  TKUINT uiResult;
  TKUINT16 ui16Col;
  TKUINT16 ui16SubCol;
  TKBYTE ucFlags;
};

TEST_F(AsiaCollationTest, CollationValues) {
  // In the kana rows the sub-collation tells forms of one base apart: 0 small, 1 plain, 3 voiced.
  // Flag bit 1 is set for katakana and clear for hiragana, and bit 2 goes with half-width kana and
  // narrowed full-width letters. A long vowel mark takes the collation of the vowel that ends the
  // kana before it, so after ka (0x0105) it gives 0x0100 and after ki (0x0106) 0x0101. After n
  // there is no vowel to take, and the result is 0.
  const AsiaCase cases[] = {
      {"above 0x2AFF", 0x2B10, 0, 0, 1, 0x0210, 0, 0},
      {"half-width ka with voiced mark", 0x0B15, 0x0B3D, 0, 2, 0x0105, 3, 3},
      {"half-width ka alone", 0x0B15, 'x', 0, 1, 0x0105, 1, 3},
      {"hiragana ka", 0x2568, 0, 0, 1, 0x0105, 1, 0},
      {"katakana ka", 0x260A, 0, 0, 1, 0x0105, 1, 1},
      {"katakana small ka", 0x2654, 0, 0, 1, 0x0105, 0, 1},
      {"katakana vu", 0x2653, 0, 0, 1, 0x0102, 3, 1},
      {"long vowel after ka", 0x241B, 0, 0x0105, 1, 0x0100, 0x241B, 0},
      {"long vowel after ki", 0x241B, 0, 0x0106, 1, 0x0101, 0x241B, 0},
      {"long vowel alone", 0x241B, 0, 0, 0, 0xFFFF, 0x241B, 0},
      {"long vowel after n", 0x241B, 0, 0x012F, 0, 0xFFFF, 0x241B, 0},
      {"iteration mark keeps ka", 0x2414, 0, 0x0105, 1, 0x0105, 0x2414, 0},
      {"iteration mark after a letter", 0x2414, 0, 128, 0, 0xFFFF, 0x2414, 0},
      {"unknown full-width symbol", 0x240C, 0, 0, 0, 0xFFFF, 0x240C, 0},
      {"voiced mark alone", 0x0B3D, 0, 0, 1, 0x0140, 0, 2},
      {"half-width full stop", 0x0B00, 0, 0, 1, 33, 2, 2},
      {"full-width A narrows", 0x2520, 0, 0, 1, 128, 0, 3},
      {"full-width a narrows", 0x2540, 0, 0, 1, 128, 0, 2},
      {"ascii b", 'b', 0, 0, 1, 130, 0, 0},
      {"e acute", 0x0129, 0, 0, 1, 135, 1, 0},
      {"no collation", 0x0900, 0, 0, 0, 0xFFFF, 0x0900, 1},
  };
  for (const AsiaCase &c : cases) {
    // These start values occur in no row, so an output that the call leaves unwritten fails the
    // comparison.
    TKUINT16 ui16Col = 0x1234;
    TKUINT16 ui16Sub = 0x1234;
    TKBYTE ucFlags = 0xEE;
    EXPECT_EQ(c.uiResult, ambYCAsiaGetCollation(c.ui16YC, c.ui16Next, c.ui16Prev, &ui16Col,
                                                &ui16Sub, &ucFlags, false))
        << c.name;
    EXPECT_EQ(c.ui16Col, ui16Col) << c.name;
    EXPECT_EQ(c.ui16SubCol, ui16Sub) << c.name;
    EXPECT_EQ(c.ucFlags, ucFlags) << c.name;
  }
  // Case-insensitive: every narrow character counts as upper case.
  TKUINT16 ui16Col;
  TKUINT16 ui16Sub;
  TKBYTE ucFlags;
  // The same letter gave flag 0 in the table, where case counted.
  ambYCAsiaGetCollation('b', 0, 0, &ui16Col, &ui16Sub, &ucFlags, true);
  EXPECT_EQ(ASIA_CASE_UPPER, ucFlags);
  // Semi-voiced: ﾊﾟ is one character after ﾊ and after ﾊﾞ.
  TKUINT16 ui16Ha;
  TKUINT16 ui16Sub1;
  TKUINT16 ui16Sub2;
  EXPECT_EQ(1u, ambYCAsiaGetCollation(0x0B29, 0, 0, &ui16Ha, &ui16Sub1, &ucFlags, false));
  EXPECT_EQ(2u, ambYCAsiaGetCollation(0x0B29, 0x0B3E, 0, &ui16Col, &ui16Sub2, &ucFlags, false));
  // The mark changes only the sub-collation, to 5 for semi-voiced and 3 for voiced. The base
  // collation stays that of plain ha.
  EXPECT_EQ(ui16Ha, ui16Col);
  EXPECT_EQ(5, ui16Sub2);
  EXPECT_EQ(2u, ambYCAsiaGetCollation(0x0B29, 0x0B3D, 0, &ui16Col, &ui16Sub2, &ucFlags, false));
  EXPECT_EQ(3, ui16Sub2);
}

// Characters that narrow without a mark are gathered in one list and checked together. Katakana
// needs its own loop, because a voiced character narrows to a base and a mark, and both are needed
// to get it back.
TEST_F(AsiaCollationTest, WidthRoundTrips) {
  std::vector<TKUINT16> full;
  for (TKUINT16 c = 0x250F; c <= 0x2518; c++) { // digits
    full.push_back(c);
  }
  for (TKUINT16 c = 0x2520; c <= 0x2539; c++) { // letters
    full.push_back(c);
    // The lower-case letter lies 0x20 above its capital: 0x2520 is A and 0x2540 is a.
    full.push_back(static_cast<TKUINT16>(c + 0x20));
  }
  for (TKUINT16 c = 0x265E; c <= 0x2675; c++) { // Greek
    full.push_back(c);
    full.push_back(static_cast<TKUINT16>(c + 0x20));
  }
  for (TKUINT16 c = 0x2700; c <= 0x2720; c++) { // Cyrillic
    full.push_back(c);
    // The distance is 0x30 here, since 33 capitals would run into lower-case letters placed only
    // 0x20 higher.
    full.push_back(static_cast<TKUINT16>(c + 0x30));
  }
  int iKatakana = 0;
  int iVoiced = 0;
  for (TKUINT16 c = 0x2600; c <= 0x2655; c++) {
    TKUINT16 ui16Mark;
    TKUINT16 ui16Han = f_ycZenToHankaku(c, &ui16Mark);
    if (!ui16Han) {
      continue; // small ka, ke, wa, wi, we have no half-width form
    }
    iKatakana++;
    ASSERT_EQ(0x0B, ui16Han >> 8) << std::hex << c;
    TKUINT16 ui16Back = 0;
    // A base and its mark are used up together, which gives 2. Vu (0x2653) is the exception: its
    // mark is not joined, so the call takes 1 character, and the result is compared in neither
    // branch below.
    EXPECT_EQ(ui16Mark && c != 0x2653 ? 2u : 1u, f_ycHanToZenkaku(ui16Han, ui16Mark, &ui16Back))
        << std::hex << c;
    if (ui16Mark && c != 0x2653) {
      iVoiced++;
      EXPECT_EQ(c, ui16Back) << std::hex << c;
    } else if (!ui16Mark) {
      EXPECT_EQ(c, ui16Back) << std::hex << c;
    }
  }
  // The range holds 86 characters and 5 of them have no half-width form, which leaves 81. The
  // counts keep the loop from passing by skipping too much.
  EXPECT_EQ(81, iKatakana);
  EXPECT_EQ(25, iVoiced);
  // ヴ narrows to ｳﾞ, which stays two characters.
  TKUINT16 ui16Mark;
  EXPECT_EQ(0x0B12, f_ycZenToHankaku(0x2653, &ui16Mark));
  EXPECT_EQ(0x0B3D, ui16Mark);
  for (TKUINT16 c : full) {
    TKUINT16 ui16Han = f_ycZenToHankaku(c, nullptr);
    ASSERT_NE(0, ui16Han) << std::hex << c;
    TKUINT16 ui16Back = 0;
    EXPECT_EQ(1u, f_ycHanToZenkaku(ui16Han, 0, &ui16Back)) << std::hex << c;
    EXPECT_EQ(c, ui16Back) << std::hex << c;
  }
  // And every half-width character comes back from its full-width form.
  for (TKUINT16 h = 0x0B00; h <= 0x0B3E; h++) {
    TKUINT16 ui16Zen = 0;
    ASSERT_EQ(1u, f_ycHanToZenkaku(h, 0, &ui16Zen)) << std::hex << h;
    EXPECT_EQ(h, f_ycZenToHankaku(ui16Zen, nullptr)) << std::hex << h;
  }
  // A refused conversion must leave the output alone. 0x0B3F lies just past the last half-width
  // character that the loop above converts.
  TKUINT16 ui16Untouched = 0x5555;
  EXPECT_EQ(0u, f_ycHanToZenkaku(0x0B3F, 0, &ui16Untouched));
  EXPECT_EQ(0u, f_ycHanToZenkaku('"', 0, &ui16Untouched));
  EXPECT_EQ(0x5555, ui16Untouched);
  EXPECT_EQ(0, f_ycZenToHankaku(0x2656, nullptr));
}

struct StreamChar {
  RCODE rc;
  TKUINT16 uzChar;
  TKUINT16 ui16Col;
  TKUINT16 ui16SubCol;
  TKBYTE ucCase;
};

// Converts one 16-bit unit at a time, for which 3 bytes are enough. Surrogate pairs are not
// joined, so test texts must stay within single units.
std::string utf8(const std::u16string &text) {
  std::string out;
  for (char16_t c : text) {
    TKBYTE buf[3];
    TKUINT uiLen = sizeof(buf);
    EXPECT_EQ(TK_OK, f_uni2UTF8(static_cast<TKUINT16>(c), buf, &uiLen));
    out.append(reinterpret_cast<char *>(buf), uiLen);
  }
  return out;
}

TKINT compare34(const std::u16string &a, const std::u16string &b) {
  // 99 is no comparison result, so a call that leaves it unset cannot match an expected -1, 0 or
  // 1.
  TKINT iResult = 99;
  std::string s1 = utf8(a);
  std::string s2 = utf8(b);
  EXPECT_EQ(TK_OK, f_compareUTF8Strings(reinterpret_cast<const TKBYTE *>(s1.data()),
                                        static_cast<TKUINT>(s1.size()), false,
                                        reinterpret_cast<const TKBYTE *>(s2.data()),
                                        static_cast<TKUINT>(s2.size()), false, 0, 34, &iResult));
  return iResult;
}

TEST_F(AsiaCollationTest, CollationStreamInJapanese) {
  MemoryIStream *pIn = f_new MemoryIStream(utf8(u"\uFF76\uFF9E"));
  ASSERT_NE(nullptr, pIn);
  F_CollIStream coll;
  ASSERT_EQ(TK_OK, coll.openStream(pIn, false, 34, 0, false));
  // From here on the collation stream's own hold on the input keeps it alive for the reads below.
  pIn->Release();
  StreamChar c{};
  c.rc = coll.read(false, &c.uzChar, nullptr, &c.ui16Col, &c.ui16SubCol, &c.ucCase);
  EXPECT_EQ(TK_OK, c.rc);
  // The read returns the first of the two characters, although the voiced mark has been used up
  // with it. The next read therefore meets the end of the text.
  EXPECT_EQ(0xFF76, c.uzChar);
  EXPECT_EQ(0x0105, c.ui16Col);
  EXPECT_EQ(3, c.ui16SubCol);
  EXPECT_EQ(3, c.ucCase);
  EXPECT_EQ(TK_ERR_EOF, coll.read(false, &c.uzChar, nullptr, nullptr, nullptr, nullptr));

  EXPECT_EQ(1, compare34(u"\uFF76\uFF9E", u"\uFF76"));
  // The base collation decides before the sub-collation does: voiced ka (0x0105, 3) still sorts
  // before plain ki (0x0106).
  EXPECT_EQ(-1, compare34(u"\uFF76\uFF9E", u"\uFF77"));
  EXPECT_EQ(-1, compare34(u"\uFF76", u"\uFF76\uFF9E"));
  EXPECT_EQ(0, compare34(u"\uFF76\uFF9Ex", u"\uFF76\uFF9Ex"));
  // The look-ahead character is read again as the next character.
  EXPECT_EQ(-1, compare34(u"\uFF76a", u"\uFF76b"));
  EXPECT_EQ(1, compare34(u"b", u"a"));
  // Unmapped characters collate as themselves.
  EXPECT_EQ(-1, compare34(u"\u4E00", u"\u4E01"));
}

TEST_F(AsiaCollationTest, LookAheadSurvivesPositioning) {
  MemoryIStream *pIn = f_new MemoryIStream(utf8(u"\uFF76x\uFF77"));
  ASSERT_NE(nullptr, pIn);
  F_CollIStream coll;
  ASSERT_EQ(TK_OK, coll.openStream(pIn, false, 34, 0, false));
  pIn->Release();
  TKUINT16 uz = 0;
  // To tell whether a voiced mark follows ka, this read has to look at x as well. The position
  // saved next must therefore count x as still unread.
  ASSERT_EQ(TK_OK, coll.read(false, &uz, nullptr, nullptr, nullptr, nullptr));
  F_CollStreamPos pos;
  ASSERT_EQ(TK_OK, coll.getCurrPosition(&pos));
  ASSERT_EQ(TK_OK, coll.read(false, &uz, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(u'x', uz);
  ASSERT_EQ(TK_OK, coll.read(false, &uz, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(0xFF77, uz);
  // Going back after ki has been read must bring x again, neither skipping it nor returning a
  // stale look-ahead character.
  ASSERT_EQ(TK_OK, coll.positionTo(&pos));
  ASSERT_EQ(TK_OK, coll.read(false, &uz, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(u'x', uz);
}

} // namespace
