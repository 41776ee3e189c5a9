// Collated key text: the byte-exact keys, round trips of random texts per
// language family, damaged keys, and buffers at and below their limits.
// Keys are compared only with known bytes or with their own round trip.
#include "support/memory_stream.h"
#include "support/text_env.h"
#include "umbo/text/text_tables.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

using umbo_test::MemoryIStream;

namespace {

using Bytes = std::vector<TKBYTE>;
using Units = std::vector<TKUINT16>;

// Tests how text becomes a collated key and how a key becomes text again. Most tests go through
// two helpers: build encodes a text under a set of options and decode turns key bytes back into
// units, both in heap buffers of exact size and both picking the Asian or the alphabetic routine
// by language. The results are held against known bytes or the original text. Further tests damage
// keys or shrink the buffers, where an error is allowed but a write past the end is not. The
// random texts use fixed seeds, so a failure can be repeated.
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

// Both build and decode choose their routine here. A key made by one family cannot be read by the
// other, because the Asian keys use two bytes for a collation value and for a marker.
bool isAsian(TKUINT uiLang) {
  return uiLang >= 34 && uiLang <= 38;
}

// The defaults give language 0, a buffer with ample room and no limit on the text, so a test sets
// only what it is about.
struct BuildOpts {
  TKUINT uiLang = 0;
  TKUINT uiBufSize = 1024;
  bool bCaseInsensitive = false;
  TKUINT uiLimit = 0;
  bool bFirstSubstring = false;
  bool bDataTruncated = false;
};

// bCharsLost stays false for the Asian languages, whose routine has no such output.
struct Built {
  RCODE rc = TK_OK;
  Bytes key;
  TKUINT uiColLen = 0;
  TKUINT uiCaseLen = 0;
  bool bCharsLost = false;
  bool bTruncated = false;
  bool bUntouched = true; // nothing written past the key (nor anything on failure)
};

// Builds into a heap buffer of exactly the given size (so that a write past
// it is caught under ASan) prefilled with 0xAA.
Built build(const std::u16string &text, const BuildOpts &o) {
  Built b;
  // Size 0 still allocates a byte, so that the routine gets a real pointer along with a length of
  // 0.
  std::unique_ptr<TKBYTE[]> buf(new TKBYTE[o.uiBufSize ? o.uiBufSize : 1]);
  std::memset(buf.get(), 0xAA, o.uiBufSize);
  MemoryIStream in(utf8(text));
  // Goes in as the buffer size and comes back as the key length.
  TKUINT uiLen = o.uiBufSize;
  if (isAsian(o.uiLang)) {
    b.rc =
        f_asiaUTF8ToColText(&in, buf.get(), &uiLen, o.bCaseInsensitive, &b.uiColLen, &b.uiCaseLen,
                            o.uiLimit, o.bFirstSubstring, o.bDataTruncated, &b.bTruncated);
  } else {
    b.rc = ambUTF8ToColText(&in, buf.get(), &uiLen, o.bCaseInsensitive, &b.uiColLen, &b.uiCaseLen,
                            o.uiLang, o.uiLimit, o.bFirstSubstring, o.bDataTruncated, &b.bCharsLost,
                            &b.bTruncated);
  }
  // After a failure the key counts as empty, so the loop below checks the whole buffer for writes.
  TKUINT uiKeyLen = b.rc == TK_OK ? uiLen : 0;
  // A length beyond the buffer is reported and then cut back, since copying that many bytes would
  // itself read past the end.
  if (uiKeyLen > o.uiBufSize) {
    ADD_FAILURE() << "key of " << uiKeyLen << " bytes in a buffer of " << o.uiBufSize;
    uiKeyLen = o.uiBufSize;
  }
  b.key.assign(buf.get(), buf.get() + uiKeyLen);
  for (TKUINT ui = uiKeyLen; ui < o.uiBufSize; ui++) {
    if (buf[ui] != 0xAA) {
      b.bUntouched = false;
    }
  }
  return b;
}

struct Decoded {
  RCODE rc = TK_OK;
  Units units;
  TKUINT uiUnconv = 0;
  bool bTruncated = false;
  bool bFirstSub = false;
};

// Decodes a copy of the key in a heap buffer of exactly its length.
Decoded decode(const Bytes &key, TKUINT uiLang, TKUINT uiRoomBytes = 4096) {
  Decoded d;
  std::unique_ptr<TKBYTE[]> copy(new TKBYTE[key.size() ? key.size() : 1]);
  if (!key.empty()) {
    std::memcpy(copy.get(), key.data(), key.size());
  }
  std::unique_ptr<TKUINT16[]> out(new TKUINT16[uiRoomBytes / 2 ? uiRoomBytes / 2 : 1]);
  // Counted in bytes in both directions, while the buffer holds 16-bit units.
  TKUINT uiOutLen = uiRoomBytes;
  TKUINT uiKeyLen = static_cast<TKUINT>(key.size());
  if (isAsian(uiLang)) {
    d.rc = f_asiaColStr2YCStr(copy.get(), uiKeyLen, out.get(), &uiOutLen, &d.uiUnconv,
                              &d.bTruncated, &d.bFirstSub);
  } else {
    d.rc = f_colStr2YCStr(copy.get(), uiKeyLen, out.get(), &uiOutLen, uiLang, &d.uiUnconv,
                          &d.bTruncated, &d.bFirstSub);
  }
  if (d.rc == TK_OK) {
    // The reported length leaves out the closing 0 unit, so it has to be strictly smaller than the
    // room. Two units in 6 bytes report 4, and the 0 sits at index 2.
    EXPECT_LT(uiOutLen, uiRoomBytes);
    d.units.assign(out.get(), out.get() + uiOutLen / 2);
    EXPECT_EQ(0, out[uiOutLen / 2]) << "the 0 unit";
  }
  return d;
}

// Unicode text of decoded units: 0xFFFF and a unit is an escaped character.
bool toUnicode(const Units &units, std::u16string *pText) {
  pText->clear();
  for (size_t ui = 0; ui < units.size(); ui++) {
    if (units[ui] == 0xFFFF) {
      // An escape with nothing after it has no character to give.
      if (ui + 1 == units.size()) {
        return false;
      }
      pText->push_back(static_cast<char16_t>(units[++ui]));
      continue;
    }
    TKUINT16 uz;
    if (f_ycToUnicode(units[ui], &uz) != TK_OK) {
      return false;
    }
    pText->push_back(static_cast<char16_t>(uz));
  }
  return true;
}

// Turns keys into text so that a failed comparison prints readable bytes. The 4-byte buffer holds
// two digits, a space and the terminating null.
std::string hex(const Bytes &bytes) {
  std::string s;
  char buf[4];
  for (TKBYTE b : bytes) {
    snprintf(buf, sizeof(buf), "%02X ", b);
    s += buf;
  }
  return s;
}

class ColKeyTest : public TextEnv {};

// ---------------------------------------------------------------------------
// Byte-exact keys
// ---------------------------------------------------------------------------

struct GoldenCase {
  // Shown by SCOPED_TRACE to tell which row failed.
  const char *name;
  std::u16string text;
  BuildOpts opts;
  Bytes key;
  TKUINT uiColLen;
  bool bTruncated;
  bool bCharsLost;
};

BuildOpts lang(TKUINT uiLang) {
  BuildOpts o;
  o.uiLang = uiLang;
  return o;
}
BuildOpts caseInsensitive() {
  BuildOpts o;
  o.bCaseInsensitive = true;
  return o;
}
BuildOpts limit(TKUINT uiLimit) {
  BuildOpts o;
  o.uiLimit = uiLimit;
  return o;
}
BuildOpts buffer(TKUINT uiSize) {
  BuildOpts o;
  o.uiBufSize = uiSize;
  return o;
}

// A key is the collation values, then optional parts led by a marker: 0x07 for sub-collation bits
// and 0x05 for case bits, or 0x06 alone when there is no lower case. For "Ab" the case bits are 1
// and 0, padded to 0x80. For e acute, sub-collation 1 is written as 10, then 00001, then a padding
// 0, which makes 0x82. An unmapped character has collation 255 and the bits 11110, padded to 0xF0,
// followed by its two bytes. 0x0C marks a truncated text. GoldenDecodes takes the last row as the
// Asian one, so new rows go before it.
std::vector<GoldenCase> goldenCases() {
  return {
      {"Ab", u"Ab", BuildOpts(), {128, 130, 0x05, 0x80}, 2, false, false},
      {"AB", u"AB", BuildOpts(), {128, 130, 0x06}, 2, false, false},
      {"ab_case_insensitive", u"ab", caseInsensitive(), {128, 130, 0x06}, 2, false, false},
      {"e_acute", u"\u00E9", BuildOpts(), {135, 0x07, 0x82, 0x05, 0x00}, 1, false, false},
      {"es_Ch", u"Ch", lang(29), {132, 132, 0x05, 0x80}, 2, false, true},
      {"de_sharp_s", u"\u00DF", lang(16), {155, 155, 0x05, 0x00}, 2, false, true},
      {"unmapped_cjk",
       u"\u4E00",
       BuildOpts(),
       {255, 0x07, 0xF0, 0x4E, 0x00, 0x06},
       1,
       false,
       false},
      {"limit3_abcd", u"abcd", limit(3), {128, 130, 131, 0x0C, 0x05, 0x00}, 3, true, false},
      {"limit3_abc", u"abc", limit(3), {128, 130, 131, 0x05, 0x00}, 3, false, false},
      {"buffer20_30_letters",
       std::u16string(30, u'q'),
       buffer(20),
       {152, 152, 152, 152, 152, 152, 152, 152, 152, 0x0C, 0x05, 0x00, 0x00},
       9,
       true,
       false},
      // Checked by hand: full-width ガ (unmapped: its value, no sub-collation,
      // case 0 0), half-width ｶﾞ (one character: ka 0x0105, voiced 3, case
      // converted and Katakana 1 1), A (128, upper 0 1), U+4E00 (its value).
      // Sub-collation bits 0 10 00011 0 0; case bits 00 11 01 00.
      {"asian_mixed",
       u"\u30AC\uFF76\uFF9EA\u4E00",
       lang(34),
       {0x30, 0xAC, 0x01, 0x05, 0x00, 0x80, 0x4E, 0x00, 0x00, 0x07, 0x43, 0x00, 0x00, 0x05, 0x34},
       8,
       false,
       false},
  };
}

TEST_F(ColKeyTest, GoldenKeys) {
  for (const GoldenCase &c : goldenCases()) {
    SCOPED_TRACE(c.name);
    Built b = build(c.text, c.opts);
    ASSERT_EQ(TK_OK, b.rc);
    // Compared as hex text so that a mismatch shows both keys in full.
    EXPECT_EQ(hex(c.key), hex(b.key));
    EXPECT_EQ(c.uiColLen, b.uiColLen);
    EXPECT_EQ(c.bTruncated, b.bTruncated);
    EXPECT_EQ(c.bCharsLost, b.bCharsLost);
    EXPECT_TRUE(b.bUntouched);
  }
}

TEST_F(ColKeyTest, CaseLengthCountsTheMarker) {
  // "Ab" has 0x05 and one byte of bits, which makes 2, while "AB" has only 0x06. The Asian text
  // further down has four characters with two case bits each, so one byte, plus the two-byte
  // marker 0x00 0x05, which makes 3.
  EXPECT_EQ(2u, build(u"Ab", BuildOpts()).uiCaseLen);
  EXPECT_EQ(1u, build(u"AB", BuildOpts()).uiCaseLen);
  EXPECT_EQ(0u, build(u"", BuildOpts()).uiCaseLen);
  EXPECT_TRUE(build(u"", BuildOpts()).key.empty());
  EXPECT_EQ(3u, build(u"\u30AC\uFF76\uFF9EA\u4E00", lang(34)).uiCaseLen);
  // Language 18 inverts the case bytes and says "no lower case" with 0x04.
  EXPECT_EQ(hex({128, 130, 0x05, 0x7F}), hex(build(u"Ab", lang(18)).key));
  EXPECT_EQ(hex({128, 130, 0x04}), hex(build(u"AB", lang(18)).key));
  // Markers on an empty text bring the case part.
  BuildOpts o;
  // The first-substring marker 0x03 comes before the truncation marker 0x0C. In the Asian form
  // both are two bytes wide, and the case marker stands without bits because there are no
  // characters.
  o.bFirstSubstring = true;
  o.bDataTruncated = true;
  EXPECT_EQ(hex({0x03, 0x0C, 0x06}), hex(build(u"", o).key));
  o.uiLang = 34;
  EXPECT_EQ(hex({0x00, 0x03, 0x00, 0x0C, 0x00, 0x05}), hex(build(u"", o).key));
}

TEST_F(ColKeyTest, GoldenDecodes) {
  // Ch in Spanish: the pair's bytes give C and H; the case bits make it Ch.
  Decoded pair = decode({132, 132}, 29);
  ASSERT_EQ(TK_OK, pair.rc);
  // Without a case part the letters come back as capitals.
  EXPECT_EQ((Units{'C', 'H'}), pair.units);
  Decoded ch = decode(build(u"Ch", lang(29)).key, 29);
  ASSERT_EQ(TK_OK, ch.rc);
  EXPECT_EQ((Units{'C', 'h'}), ch.units);

  Decoded cjk = decode({255, 0x07, 0xF0, 0x4E, 0x00, 0x06}, 0);
  ASSERT_EQ(TK_OK, cjk.rc);
  EXPECT_EQ((Units{0xFFFF, 0x4E00}), cjk.units);
  // The count is of escaped characters, not of the units they take up.
  EXPECT_EQ(1u, cjk.uiUnconv);

  Decoded e = decode({135, 0x07, 0x82, 0x05, 0x00}, 0);
  ASSERT_EQ(TK_OK, e.rc);
  EXPECT_EQ((Units{0x0129}), e.units);

  Decoded trunc = decode({128, 130, 131, 0x03, 0x0C, 0x05, 0x00}, 0);
  ASSERT_EQ(TK_OK, trunc.rc);
  EXPECT_TRUE(trunc.bTruncated);
  // The two markers come back as flags and add nothing to the text.
  EXPECT_TRUE(trunc.bFirstSub);
  EXPECT_EQ((Units{'a', 'b', 'c'}), trunc.units);

  Decoded asian = decode(goldenCases().back().key, 34);
  ASSERT_EQ(TK_OK, asian.rc);
  // Full-width ga and U+4E00 return as escapes, which accounts for the count of 2. The half-width
  // pair was one character in the key and returns as two units.
  EXPECT_EQ((Units{0xFFFF, 0x30AC, 0x0B15, 0x0B3D, 'A', 0xFFFF, 0x4E00}), asian.units);
  EXPECT_EQ(2u, asian.uiUnconv);
}

// ---------------------------------------------------------------------------
// Round trips
// ---------------------------------------------------------------------------

// Characters of the YC character set by set.
std::vector<char16_t> mappedOfSets(std::initializer_list<unsigned> sets) {
  // The set number is the high byte of the YC value, so 0x0129 belongs to set 1.
  std::vector<char16_t> out;
  for (const umbo_tables::YC_UNI_ROW &row : umbo_tables::YC_UTOYC) {
    for (unsigned s : sets) {
      if ((row.ui16YC >> 8) == s) {
        out.push_back(static_cast<char16_t>(row.ui16Unicode));
      }
    }
  }
  return out;
}

std::vector<char16_t> range(char16_t lo, char16_t hi) {
  std::vector<char16_t> out;
  // The counter is wider than char16_t, so a range ending at 0xFFFF would still finish instead of
  // wrapping round to 0.
  for (char32_t c = lo; c <= hi; c++) {
    out.push_back(static_cast<char16_t>(c));
  }
  return out;
}

// A random text picks a pool first and then a character from it, so a small pool counts as much as
// a large one. No pool may be empty, because its size is used as a divisor.
struct Family {
  const char *name;
  TKUINT uiLang;
  std::vector<std::vector<char16_t>> pools;
};

// The CJK pool gives characters that are stored as escapes or plain values, so that they mix with
// mapped ones in a text. Japanese lists the half-width pool twice to draw it twice as often, which
// makes kana followed by voiced marks more likely.
std::vector<Family> families() {
  std::vector<char16_t> ascii = range(0x20, 0x7E);
  std::vector<char16_t> set1 = mappedOfSets({1});
  std::vector<char16_t> greek = mappedOfSets({8});
  std::vector<char16_t> cyrillic = mappedOfSets({10});
  std::vector<char16_t> hebrew = mappedOfSets({9});
  std::vector<char16_t> arabicLetters = range(0x0621, 0x063A);
  std::vector<char16_t> halfWidth = range(0xFF61, 0xFF9F);
  std::vector<char16_t> fullWidth = range(0x3041, 0x3093);
  for (char16_t c : range(0x30A1, 0x30F6)) {
    fullWidth.push_back(c);
  }
  for (char16_t c : range(0xFF10, 0xFF5A)) {
    fullWidth.push_back(c);
  }
  std::vector<char16_t> cjk = range(0x4E00, 0x4FFF);
  return {
      {"language0", 0, {ascii, set1, greek, cyrillic, hebrew, halfWidth, fullWidth, cjk}},
      {"czech", 5, {ascii, set1, greek, cyrillic, halfWidth, cjk}},
      {"german", 16, {ascii, set1, greek, cyrillic, cjk}},
      {"spanish", 29, {ascii, set1, cyrillic, hebrew, cjk}},
      {"hebrew", 19, {ascii, set1, greek, hebrew, arabicLetters, cjk}},
      {"japanese",
       34,
       {ascii, set1, greek, cyrillic, hebrew, halfWidth, halfWidth, fullWidth, cjk, {u'\t'}}},
  };
}

TEST_F(ColKeyTest, RandomTextsComeBack) {
  std::mt19937 rng(20261214);
  for (const Family &f : families()) {
    SCOPED_TRACE(f.name);
    // Counts the texts that were compared in full. Those skipped below would otherwise let the
    // test pass without having compared much.
    int iChecked = 0;
    for (int iRound = 0; iRound < 400; iRound++) {
      std::u16string text;
      size_t uiLen = 1 + rng() % 24;
      for (size_t ui = 0; ui < uiLen; ui++) {
        const std::vector<char16_t> &pool = f.pools[rng() % f.pools.size()];
        text.push_back(pool[rng() % pool.size()]);
      }
      BuildOpts o = lang(f.uiLang);
      Built b = build(text, o);
      ASSERT_EQ(TK_OK, b.rc);
      ASSERT_TRUE(b.bUntouched);
      Decoded d = decode(b.key, f.uiLang);
      ASSERT_EQ(TK_OK, d.rc) << hex(b.key);
      // A cut or lossy key cannot give the whole text back. It must still decode without an error,
      // which has been checked by now.
      if (b.bTruncated || b.bCharsLost) {
        continue;
      }
      std::u16string back;
      ASSERT_TRUE(toUnicode(d.units, &back)) << hex(b.key);
      ASSERT_EQ(utf8(text), utf8(back)) << hex(b.key);
      iChecked++;
    }
    EXPECT_GT(iChecked, 100);
  }
}

// Folding case drops the difference from the key, so decoding can only give capitals. Accents must
// survive that: small e acute comes back as capital E acute, not as plain E.
TEST_F(ColKeyTest, CaseInsensitiveKeysDecodeUpperCase) {
  struct Case {
    TKUINT uiLang;
    std::u16string text;
    std::u16string upper;
  } cases[] = {
      {0, u"abc", u"ABC"},
      {0, u"\u00E9t\u00E9", u"\u00C9T\u00C9"},
      {0, u"\u03B1\u03B2\u03B3", u"\u0391\u0392\u0393"},
      {0, u"\u0434\u0430", u"\u0414\u0410"},
      {34, u"ab\u00E9\u03B1", u"AB\u00C9\u0391"},
  };
  for (const Case &c : cases) {
    BuildOpts o = lang(c.uiLang);
    o.bCaseInsensitive = true;
    Built b = build(c.text, o);
    ASSERT_EQ(TK_OK, b.rc);
    Decoded d = decode(b.key, c.uiLang);
    ASSERT_EQ(TK_OK, d.rc);
    std::u16string back;
    ASSERT_TRUE(toUnicode(d.units, &back));
    EXPECT_EQ(utf8(c.upper), utf8(back)) << hex(b.key);
  }
}

// ---------------------------------------------------------------------------
// Damaged keys
// ---------------------------------------------------------------------------

void expectSafeDecode(const Bytes &key, TKUINT uiLang) {
  // The three sizes give ample room, room for three units and the closing 0, and room for the 0
  // alone.
  for (TKUINT uiRoom : {4096u, 8u, 2u}) {
    Decoded d = decode(key, uiLang, uiRoom);
    // Damage may still leave a valid key, so success is accepted next to the two errors. What
    // counts is that the call ends with one of these and stays inside its exact-size buffers.
    EXPECT_TRUE(d.rc == TK_OK || d.rc == TK_ERR_DATA_ERROR || d.rc == TK_ERR_BUFFER_OVERFLOW)
        << hex(key) << " rc " << std::hex << d.rc;
  }
}

TEST_F(ColKeyTest, DamagedGoldenKeysFailCleanly) {
  // The language travels with the key because it decides which routine decodes it.
  std::vector<std::pair<Bytes, TKUINT>> keys;
  for (const GoldenCase &c : goldenCases()) {
    keys.emplace_back(c.key, c.opts.uiLang);
  }
  // A few more with every kind of entry.
  keys.emplace_back(build(u"\u00C6\u03AC\u4E00x", lang(0)).key, 0);
  keys.emplace_back(build(u"\u05D0\u05B0\u05D1\u05B0", lang(19)).key, 19);
  keys.emplace_back(build(u"\u0001\uFF8A\uFF9F\uFF70", lang(34)).key, 34);
  for (const auto &k : keys) {
    // Tries the key cut at every length from empty to one byte short.
    for (size_t uiLen = 0; uiLen < k.first.size(); uiLen++) {
      expectSafeDecode(Bytes(k.first.begin(), k.first.begin() + uiLen), k.second);
    }
    for (size_t uiBit = 0; uiBit < k.first.size() * 8; uiBit++) {
      Bytes flipped = k.first;
      // Counts bits from the high end of each byte: bit 10 is in byte 1 under the mask 0x20.
      flipped[uiBit / 8] ^= static_cast<TKBYTE>(0x80 >> (uiBit % 8));
      expectSafeDecode(flipped, k.second);
    }
  }
}

TEST_F(ColKeyTest, PartsThatDoNotAddUp) {
  // Unlike the random damage above, these keys contradict themselves and must be refused. Two
  // letters after 0x05 need a byte of case bits, 0x06 allows nothing behind it, and 0xF0 promises
  // two more bytes where only one follows. In the Asian form, three bytes cannot be split into
  // two-byte values.
  struct Case {
    const char *name;
    TKUINT uiLang;
    Bytes key;
  } cases[] = {
      {"case bytes missing", 0, {128, 130, 0x05}},
      {"byte left over", 0, {128, 130, 0x06, 0x00}},
      {"sub-collation cut", 0, {255, 0x07, 0xF0, 0x4E}},
      {"five 1 bits", 0, {128, 0x07, 0xF8, 0, 0, 0x06}},
      {"collation 13-31", 0, {20, 0x06}},
      {"asian odd length", 34, {0x01, 0x05, 0x00}},
      {"asian case cut", 34, {0x01, 0x05, 0x00, 0x05}},
      {"asian sub cut", 34, {0x01, 0x05, 0x00, 0x07, 0xC0, 0x00}},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(TK_ERR_DATA_ERROR, decode(c.key, c.uiLang).rc) << c.name;
  }
  // The output must hold the 0 unit too.
  EXPECT_EQ(TK_ERR_BUFFER_OVERFLOW, decode({128, 130, 0x06}, 0, 4).rc);
  // Two letters and the 0 unit take exactly 6 bytes, so 4 are too few.
  EXPECT_EQ(TK_OK, decode({128, 130, 0x06}, 0, 6).rc);
  // ｶﾞ decodes to two half-width characters.
  EXPECT_EQ(TK_ERR_BUFFER_OVERFLOW,
            decode({0x01, 0x05, 0x00, 0x07, 0x86, 0x00, 0x05, 0xC0}, 34, 4).rc);
  // 0x86 is 10, then 00011, then padding: sub-collation 3, the voiced form. 0xC0 starts with the
  // case bits 11 for half-width katakana. The result is ka and the mark, and with the 0 unit that
  // fills the 6 bytes.
  Decoded ga = decode({0x01, 0x05, 0x00, 0x07, 0x86, 0x00, 0x05, 0xC0}, 34, 6);
  EXPECT_EQ(TK_OK, ga.rc);
  EXPECT_EQ((Units{0x0B15, 0x0B3D}), ga.units);
}

// ---------------------------------------------------------------------------
// Buffers
// ---------------------------------------------------------------------------

TEST_F(ColKeyTest, BuffersBelowTheMinimumAreRefused) {
  for (TKUINT uiSize = 0; uiSize < 14; uiSize++) {
    for (TKUINT uiLang : {0u, 34u}) {
      // Works as a choice between the two families only because the alphabetic language in this
      // loop is 0.
      TKUINT uiMin = uiLang ? AMB_MIN_ASIA_COLTEXT_BUF : AMB_MIN_COLTEXT_BUF;
      BuildOpts o = lang(uiLang);
      o.uiBufSize = uiSize;
      Built b = build(u"\u03AC", o);
      if (uiSize < uiMin) {
        EXPECT_EQ(TK_ERR_BUFFER_OVERFLOW, b.rc) << uiSize;
        // The refusal has to come before the first write, not after part of a key has been stored.
        EXPECT_TRUE(b.bUntouched) << uiSize;
      } else {
        EXPECT_EQ(TK_OK, b.rc) << uiSize;
      }
    }
  }
}

TEST_F(ColKeyTest, AlphabeticWorstCaseFitsTheSmallestBuffer) {
  // A lower-case accented Greek letter (a whole-character entry) with both
  // markers needs 9 bytes: the 8-byte buffer that the unmended rule would
  // overrun is refused, and 9 bytes hold it exactly.
  BuildOpts o;
  // Both markers are switched on because they add a byte each to what the letter itself needs.
  o.bFirstSubstring = true;
  o.bDataTruncated = true;
  o.uiBufSize = 8;
  EXPECT_EQ(TK_ERR_BUFFER_OVERFLOW, build(u"\u03AC", o).rc);
  o.uiBufSize = 9;
  Built b = build(u"\u03AC", o);
  ASSERT_EQ(TK_OK, b.rc);
  // One collation byte, two markers, 0x07 with the padded bits 110 in 0xC0, the character's two
  // bytes 0x08 0x34, and the case marker with its bits: 1 + 2 + 2 + 2 + 2 = 9.
  EXPECT_EQ(hex({93, 0x03, 0x0C, 0x07, 0xC0, 0x08, 0x34, 0x05, 0x00}), hex(b.key));
  // A second such letter no longer fits: it is left out and the text is
  // marked truncated.
  o.bDataTruncated = false;
  // Now that the caller no longer asks for it, the 0x0C in the same nine bytes can come only from
  // the letter left out.
  b = build(u"\u03AC\u03AC", o);
  ASSERT_EQ(TK_OK, b.rc);
  EXPECT_EQ(hex({93, 0x03, 0x0C, 0x07, 0xC0, 0x08, 0x34, 0x05, 0x00}), hex(b.key));
  EXPECT_TRUE(b.bTruncated);
  EXPECT_TRUE(b.bUntouched);
}

TEST_F(ColKeyTest, AsianWorstCaseStopsOneCharacterEarlier) {
  // Find a text that the unmended rule makes 257 bytes long in a 256-byte
  // buffer: with 256 or more bytes the usable size is 244 either way, so a
  // large buffer shows what the rule makes.
  BuildOpts big = lang(34);
  big.bFirstSubstring = true;
  bool bFound = false;
  // Adding letters one at a time shifts the key length in small steps until it lands on 257. The
  // texts are tried in the default buffer of 1024 bytes.
  for (int iLetters = 0; iLetters < 64 && !bFound; iLetters++) {
    std::u16string text(static_cast<size_t>(iLetters), u'a');
    text += std::u16string(120, u'\u0001');
    Built wide = build(text, big);
    ASSERT_EQ(TK_OK, wide.rc);
    if (wide.key.size() != 257) {
      continue;
    }
    bFound = true;
    BuildOpts exact = big;
    exact.uiBufSize = 256;
    Built b = build(text, exact);
    ASSERT_EQ(TK_OK, b.rc);
    EXPECT_TRUE(b.bUntouched);
    EXPECT_LE(b.key.size(), 256u);
    EXPECT_TRUE(b.bTruncated);
    // One character less means two bytes less of collation, as an Asian value takes two bytes.
    EXPECT_EQ(wide.uiColLen - 2, b.uiColLen);
    EXPECT_EQ(TK_OK, decode(b.key, 34).rc);
  }
  // If no text reached 257 bytes, the checks in the loop would never have run.
  EXPECT_TRUE(bFound);
}

TEST_F(ColKeyTest, SmallBuffersNeverOverflowAndLargeOnesKeepTheRule) {
  std::mt19937 rng(7);
  std::vector<Family> fams = families();
  for (int iRound = 0; iRound < 300; iRound++) {
    const Family &f = fams[rng() % fams.size()];
    std::u16string text;
    size_t uiLen = 1 + rng() % 120;
    for (size_t ui = 0; ui < uiLen; ui++) {
      const std::vector<char16_t> &pool = f.pools[rng() % f.pools.size()];
      text.push_back(pool[rng() % pool.size()]);
    }
    BuildOpts o = lang(f.uiLang);
    o.bFirstSubstring = rng() & 1;
    // Gives sizes from 9 to 268, which covers both tight buffers and some large enough for the
    // comparison at the end.
    o.uiBufSize = 9 + rng() % 260;
    Built b = build(text, o);
    // A refusal is acceptable here as long as nothing was written.
    if (b.rc == TK_ERR_BUFFER_OVERFLOW) {
      EXPECT_TRUE(b.bUntouched);
      continue;
    }
    ASSERT_EQ(TK_OK, b.rc);
    EXPECT_TRUE(b.bUntouched);
    // However early the text is cut, what remains has to be a well-formed key.
    EXPECT_EQ(TK_OK, decode(b.key, f.uiLang).rc) << hex(b.key);
    // From 257 bytes on, more room must not change the key. 256 is left out because a buffer of
    // that size may have to drop one more character, as the test before this one shows.
    if (o.uiBufSize >= 257) {
      BuildOpts wide = o;
      wide.uiBufSize = 4096;
      EXPECT_EQ(hex(build(text, wide).key), hex(b.key));
    }
  }
}

} // namespace
