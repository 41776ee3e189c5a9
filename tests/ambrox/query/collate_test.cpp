// Key collation: the compare-rule normalising, text, number and binary
// bodies at their room and limit edges, the way back from collated text to
// stored text, and a property test of keys against decoding and against
// the toolkit's comparison.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ambrox/dom/valueforms.h"
#include "ambrox/query/kycollate.h"
#include "support/ixkey_support.h"
#include "support/storage_env.h"

using ixkey_test::Bytes;
using ixkey_test::bytes;
using ixkey_test::hex;

namespace {

class IxKeyCollate : public storage_test::ToolkitTest {};

// A buffer stream over bytes (kept alive by the caller).
class ByteStream {
public:
  ByteStream(const void *pv, TKUINT uiLen) {
    EXPECT_EQ(TK_OK, AmbOpenBufferIStream(static_cast<const char *>(pv), uiLen, &m_pStream));
  }
  explicit ByteStream(const std::string &s) : ByteStream(s.data(), static_cast<TKUINT>(s.size())) {}
  ~ByteStream() {
    if (m_pStream) {
      m_pStream->Release();
    }
  }
  IF_PosIStream *get() { return m_pStream; }

private:
  IF_PosIStream *m_pStream = nullptr;
};

struct Collated {
  RCODE rc;
  Bytes key;
  bool bTruncated;
  bool bLost;
};

Collated collate(const std::string &value, TKUINT uiType, TKUINT uiRules, TKUINT uiLanguage = 0,
                 TKUINT uiFlags = 0, TKUINT uiLimit = 0, TKUINT uiRoom = 1024,
                 bool bDataTruncated = false) {
  ByteStream stream(value);
  Collated out{TK_OK, Bytes(uiRoom ? uiRoom : 1), false, false};
  TKUINT uiLen = uiRoom;
  TKUINT uiCaseLen = 77;
  out.rc = KYCollateValue(out.key.data(), &uiLen, stream.get(), uiType, uiFlags, uiRules, uiLimit,
                          nullptr, &uiCaseLen, uiLanguage, false, bDataTruncated, &out.bTruncated,
                          &out.bLost);
  EXPECT_NE(77u, uiCaseLen);
  out.key.resize(uiLen);
  return out;
}

Collated text(const std::string &value, TKUINT uiRules, TKUINT uiLanguage = 0, TKUINT uiFlags = 0) {
  return collate(value, TEXT_DATA_TYPE, uiRules, uiLanguage, uiFlags);
}

std::string normalise(const std::string &value, TKUINT uiRules, TKUINT uiFlags = 0) {
  ByteStream stream(value);
  TKBYTE ucInline[64];
  F_DynaBuf buf(ucInline, sizeof(ucInline));
  EXPECT_EQ(TK_OK, kyNormaliseText(stream.get(), uiFlags, uiRules, &buf));
  std::string out(reinterpret_cast<char *>(buf.getBufferPtr()), buf.getDataLength());
  EXPECT_FALSE(out.empty());
  EXPECT_EQ('\0', out.back());
  out.pop_back();
  return out;
}

// The decoded stored text of a collated text, as UTF-8.
std::string decode(const Bytes &key, TKUINT uiLanguage, bool *pbTruncated = nullptr,
                   RCODE *pRc = nullptr) {
  TKBYTE ucStored[2048];
  TKUINT uiLen = sizeof(ucStored);
  bool bTruncated = false;
  bool bFirstSub = false;
  RCODE rc = ambColText2StorageText(key.data(), static_cast<TKUINT>(key.size()), ucStored, &uiLen,
                                    uiLanguage, &bTruncated, &bFirstSub);
  if (pbTruncated) {
    *pbTruncated = bTruncated;
  }
  if (pRc) {
    *pRc = rc;
  }
  if (rc != TK_OK) {
    return "status " + std::to_string(rc);
  }
  TKBYTE ucUTF8[2048];
  TKUINT uiOut = sizeof(ucUTF8);
  EXPECT_EQ(TK_OK, ambStorage2UTF8(TEXT_DATA_TYPE, uiLen, ucStored, &uiOut, ucUTF8));
  return std::string(reinterpret_cast<char *>(ucUTF8), uiOut);
}

const TKUINT kLead = COMPARE_IGNORE_LEADING_SPACE;
const TKUINT kTrail = COMPARE_IGNORE_TRAILING_SPACE;
const TKUINT kMin = COMPARE_COMPRESS_WHITESPACE;
const TKUINT kNoSp = COMPARE_NO_WHITESPACE;
const TKUINT kNoUnd = COMPARE_NO_UNDERSCORES;
const TKUINT kNoDash = COMPARE_NO_DASHES;
const TKUINT kWsSp = COMPARE_WHITESPACE_AS_SPACE;

// The text the rules leave, one row per rule and interplay.
TEST_F(IxKeyCollate, NormalisingTable) {
  struct Case {
    TKUINT uiRules;
    TKUINT uiFlags;
    const char *pszIn;
    const char *pszOut;
  } cases[] = {
      {0, 0, "a  b ", "a  b "},
      {kMin, 0, "a  b", "a b"},
      {kMin, 0, "  a   b  ", " a b "},
      {kTrail, 0, "ab ", "ab"},
      {kTrail, 0, "a  b  ", "a  b"},
      {kMin | kTrail, 0, "a   b   ", "a b"},
      {kLead, 0, "  ab", "ab"},
      {kLead, 0, "  a  b", "a  b"},
      // Leading spaces stay dropped until the first kept character that is
      // not a space: a dropped dash does not end them.
      {kLead | kNoDash, 0, " - -a -b", "a b"},
      {kLead | kNoUnd, 0, "__ _a_b", "a b"},
      // A text of spaces only is not empty, but normalises to nothing.
      {kLead, 0, "    ", ""},
      {kNoSp, 0, " a b c ", "abc"},
      {kNoSp | kNoUnd, 0, "a_b c", "abc"},
      {kNoDash, 0, "a-b--c-", "abc"},
      {kNoUnd, 0, "a_b", "a b"},
      {kWsSp, 0, "a\tb\nc\rd", "a b c d"},
      {kWsSp | kMin, 0, "a \t\n b", "a b"},
      {0, 0, "a\tb", "a\tb"},
      // The escape flag: a backslash takes the next character literally,
      // never as a space; at the end it adds nothing.
      {0, KY_ESCAPED_TEXT, "\\*", "*"},
      {0, 0, "\\*", "\\*"},
      {0, KY_ESCAPED_TEXT, "a\\\\b", "a\\b"},
      {kNoSp, KY_ESCAPED_TEXT, "a\\ b c", "a bc"},
      {kNoDash, KY_ESCAPED_TEXT, "a\\-b-c", "a-bc"},
      {0, KY_ESCAPED_TEXT, "ab\\", "ab"},
      {kLead, KY_ESCAPED_TEXT, " \\ a", " a"},
      {kLead, KY_ESCAPED_TEXT, "\\  a", "  a"},
      {kMin | kTrail, 0, "\xC3\xA9t\xC3\xA9  \xE3\x81\x82 ", "\xC3\xA9t\xC3\xA9 \xE3\x81\x82"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.pszOut, normalise(c.pszIn, c.uiRules, c.uiFlags))
        << "'" << c.pszIn << "' rules " << c.uiRules << " flags " << c.uiFlags;
  }
}

// The collation edge cases of text.
TEST_F(IxKeyCollate, TextKeys) {
  // An empty text has no key bytes under any rules.
  for (TKUINT uiRules :
       {TKUINT{0}, TKUINT{1}, kLead, kMin | kTrail, kNoSp | kNoDash | kNoUnd | kWsSp}) {
    for (TKUINT uiLanguage : {0u, 5u, 34u}) {
      const Collated c = text("", uiRules, uiLanguage);
      EXPECT_EQ(TK_OK, c.rc);
      EXPECT_TRUE(c.key.empty()) << uiRules << "/" << uiLanguage;
    }
  }
  // A NUL ends a text: one that starts with it is empty.
  EXPECT_TRUE(collate(std::string("\0abc", 4), TEXT_DATA_TYPE, 0).key.empty());
  EXPECT_EQ(hex(text("ab", 0).key), hex(collate(std::string("ab\0cd", 5), TEXT_DATA_TYPE, 0).key));

  // Spaces only under "ignoreleadingspaces": the collation of the empty
  // normalised text.
  {
    ByteStream empty("", 0);
    TKBYTE uc[64];
    TKUINT uiLen = sizeof(uc);
    ASSERT_EQ(TK_OK, ambUTF8ToColText(empty.get(), uc, &uiLen, false, nullptr, nullptr, 0, 128,
                                      false, false, nullptr, nullptr));
    const Collated spaces = text("   ", kLead);
    ASSERT_EQ(TK_OK, spaces.rc);
    EXPECT_EQ(hex(uc, uiLen), hex(spaces.key));
    EXPECT_EQ("", decode(spaces.key, 0));
  }

  struct Same {
    const char *pszA;
    const char *pszB;
    TKUINT uiRules;
    TKUINT uiFlags;
    bool bEqual;
  } pairs[] = {
      {"a  b", "a b", kMin, 0, true},
      {"a  b", "a b", 0, 0, false},
      {"ab ", "ab", kTrail, 0, true},
      {"ab ", "ab", 0, 0, false},
      {"a b c", "abc", kNoSp, 0, true},
      {"a b c", "abc", 0, 0, false},
      {"\\*", "*", 0, KY_ESCAPED_TEXT, true},
      {"\\*", "*", 0, 0, false},
      {"Abc", "aBC", 1, 0, true},
      {"Abc", "aBC", 0, 0, false},
      {"a-b", "ab", kNoDash, 0, true},
      {"   x", "x", kLead, 0, true},
      // Case-insensitivity alone does not normalise.
      {"a  B", "A b", COMPARE_CASE_INSENSITIVE, 0, false},
      {"a  B", "A  b", COMPARE_CASE_INSENSITIVE, 0, true},
      {"\\*", "*", COMPARE_CASE_INSENSITIVE, 0, false},
      {"A\\*", "a*", COMPARE_CASE_INSENSITIVE, KY_ESCAPED_TEXT, true},
  };
  for (const auto &p : pairs) {
    const Collated a = text(p.pszA, p.uiRules, 0, p.uiFlags);
    const Collated b = text(p.pszB, p.uiRules, 0, p.uiFlags);
    ASSERT_EQ(TK_OK, a.rc);
    ASSERT_EQ(TK_OK, b.rc);
    EXPECT_EQ(p.bEqual, a.key == b.key) << "'" << p.pszA << "' '" << p.pszB << "' " << p.uiRules;
  }

  // The limit counts characters (0: 128); a cut text is marked, as is one
  // the caller says is already cut.
  const std::string s200(200, 'q');
  const Collated c128 = collate(s200, TEXT_DATA_TYPE, 0, 0, 0, 0);
  EXPECT_TRUE(c128.bTruncated);
  EXPECT_EQ(std::string(128, 'q'), decode(c128.key, 0));
  const Collated c150 = collate(s200, TEXT_DATA_TYPE, 0, 0, 0, 150);
  EXPECT_EQ(std::string(150, 'q'), decode(c150.key, 0));
  const Collated cFits = collate("short", TEXT_DATA_TYPE, 0, 0, 0, 5);
  EXPECT_FALSE(cFits.bTruncated);
  const Collated cGiven = collate("short", TEXT_DATA_TYPE, 0, 0, 0, 0, 1024, true);
  EXPECT_TRUE(cGiven.bTruncated);
  bool bTruncated = false;
  EXPECT_EQ("short", decode(cGiven.key, 0, &bTruncated));
  EXPECT_TRUE(bTruncated);
  // Bad UTF-8 is the stream's failure.
  EXPECT_EQ(TK_ERR_BAD_UTF8, text("a\xFF"
                                  "b",
                                  0)
                                 .rc);
  EXPECT_EQ(TK_ERR_BAD_UTF8, text("a\xFF"
                                  "b",
                                  kMin)
                                 .rc);
}

// Number and binary bodies at their room and limit edges, refused types,
// and a room of 0.
TEST_F(IxKeyCollate, NumberAndBinaryKeys) {
  TKBYTE ucNum[9];
  TKUINT uiNumLen = sizeof(ucNum);
  ASSERT_EQ(TK_OK, ambNumber64ToStorage(300, &uiNumLen, ucNum, false, false));
  const std::string n300(reinterpret_cast<char *>(ucNum), uiNumLen);
  EXPECT_EQ("C9 01 2C", hex(collate(n300, NUMBER_DATA_TYPE, 0).key));
  // The collation number needs one byte more room than it takes.
  EXPECT_EQ(TK_ERR_BUFFER_OVERFLOW, collate(n300, NUMBER_DATA_TYPE, 0, 0, 0, 0, 3).rc);
  EXPECT_EQ(0u, collate(n300, NUMBER_DATA_TYPE, 0, 0, 0, 0, 3).key.size());
  EXPECT_EQ("C9 01 2C", hex(collate(n300, NUMBER_DATA_TYPE, 0, 0, 0, 0, 4).key));
  EXPECT_TRUE(collate("", NUMBER_DATA_TYPE, 0).key.empty());
  EXPECT_EQ(TK_OK, collate("", NUMBER_DATA_TYPE, 0).rc);
  EXPECT_EQ(TK_ERR_NUM_OVERFLOW, collate(std::string(10, '\x01'), NUMBER_DATA_TYPE, 0).rc);

  // Binary: a value as long as the limit is copied whole and counts as
  // cut; more than 256 bytes are cut to 256 whatever the limit; a room
  // below the length cuts too.
  struct Bin {
    TKUINT uiLen;
    TKUINT uiLimit;
    TKUINT uiRoom;
    TKUINT uiKeyLen;
    bool bTruncated;
  } bins[] = {
      {3, 4, 1024, 3, false},      {4, 4, 1024, 4, true},        {9, 4, 1024, 4, true},
      {300, 400, 1024, 256, true}, {256, 400, 1024, 256, false}, {257, 400, 1024, 256, true},
      {10, 128, 6, 6, true},       {10, 128, 10, 10, false},     {10, 0, 1024, 0, true},
  };
  for (const auto &b : bins) {
    std::string value;
    for (TKUINT ui = 0; ui < b.uiLen; ui++) {
      value.push_back(static_cast<char>(ui * 13 + 5));
    }
    const Collated c = collate(value, BINARY_DATA_TYPE, 0, 0, 0, b.uiLimit, b.uiRoom);
    ASSERT_EQ(TK_OK, c.rc);
    EXPECT_EQ(b.uiKeyLen, c.key.size()) << b.uiLen << "/" << b.uiLimit << "/" << b.uiRoom;
    EXPECT_EQ(b.bTruncated, c.bTruncated) << b.uiLen << "/" << b.uiLimit << "/" << b.uiRoom;
    EXPECT_EQ(0, memcmp(value.data(), c.key.data(), c.key.size()));
  }
  EXPECT_TRUE(collate("ab", BINARY_DATA_TYPE, 0, 0, 0, 128, 1024, true).bTruncated);

  // A room of 0 for every type, empty or not.
  for (TKUINT uiType : {0u, 1u, 2u, 3u, 7u}) {
    for (const char *psz : {"", "x"}) {
      const Collated c = collate(psz, uiType, 0, 0, 0, 0, 0);
      EXPECT_EQ(DB_ERR_KEY_OVERFLOW, c.rc) << uiType;
      EXPECT_TRUE(c.key.empty());
    }
  }
  // No data and unknown types are not indexable unless empty.
  for (TKUINT uiType : {0u, 4u, 15u}) {
    EXPECT_EQ(DB_ERR_TYPE_NOT_INDEXABLE, collate("x", uiType, 0).rc) << uiType;
    EXPECT_EQ(TK_OK, collate("", uiType, 0).rc) << uiType;
  }
}

// Collated text back to stored text: the rooms it needs, the heap work
// buffer of long texts, and damaged collated text.
TEST_F(IxKeyCollate, CollatedTextToStoredText) {
  const Collated c = text("abc", 0);
  ASSERT_EQ(TK_OK, c.rc);
  // Stored "abc" is 03 61 62 63 00: 5 bytes.
  for (TKUINT uiRoom : {0u, 1u, 4u, 5u}) {
    TKBYTE uc[8];
    TKUINT uiLen = uiRoom;
    const RCODE rc = ambColText2StorageText(c.key.data(), static_cast<TKUINT>(c.key.size()), uc,
                                            &uiLen, 0, nullptr, nullptr);
    if (uiRoom < 5) {
      EXPECT_EQ(TK_ERR_BUFFER_OVERFLOW, rc) << uiRoom;
      EXPECT_EQ(0u, uiLen);
    } else {
      ASSERT_EQ(TK_OK, rc);
      EXPECT_EQ("03 61 62 63 00", hex(uc, uiLen));
    }
  }
  // More than 150 bytes of collated text: the work buffer comes from the
  // heap. (The toolkit's builders keep keys below 256 bytes, so the text is
  // cut.)
  std::string longText;
  for (int i = 0; i < 300; i++) {
    longText.push_back(static_cast<char>('a' + i % 26));
  }
  for (TKUINT uiLanguage : {0u, 34u}) {
    const Collated cLong = collate(longText, TEXT_DATA_TYPE, 0, uiLanguage, 0, 300);
    ASSERT_EQ(TK_OK, cLong.rc);
    ASSERT_GT(cLong.key.size(), 150u);
    EXPECT_TRUE(cLong.bTruncated);
    bool bTruncated = false;
    const std::string decoded = decode(cLong.key, uiLanguage, &bTruncated);
    EXPECT_TRUE(bTruncated);
    EXPECT_GT(decoded.size(), 90u);
    EXPECT_EQ(longText.substr(0, decoded.size()), decoded);
  }
  // Damaged collated text.
  for (const Bytes &bad : {bytes({0x41, 0x05}), bytes({0x41, 0x42, 0x07}), bytes({0x10})}) {
    RCODE rc = TK_OK;
    decode(bad, 0, nullptr, &rc);
    EXPECT_EQ(TK_ERR_DATA_ERROR, rc) << hex(bad);
  }
}

// Random texts and rule sets: case-sensitive keys that are whole decode to
// the normalised text, and texts that the toolkit's comparison calls equal
// under the rules have equal keys.
TEST_F(IxKeyCollate, PropertyDecodeAndEquality) {
  const unsigned uiCases = ixkey_test::caseCount(5000);
  std::mt19937 rng(ixkey_test::caseSeed("IxKeyCollate.PropertyDecodeAndEquality"));
  // Characters drawn from: letters and digits, blanks, dashes and
  // underscores, and per language a few more (Latin-1 letters in the
  // alphabetic languages; Kana and Kanji in language 34).
  const std::vector<std::string> common = {"a", "b", "e", "k", "z", "A", "B", "E",
                                           "Q", "Z", "0", "7", " ", " ", "-", "_"};
  const std::vector<std::string> latin = {"\xC3\xA9", "\xC3\x89", "\xC3\xB6", "\xC3\x96",
                                          "\xC3\xA5", "\xC3\xB1", "\xC3\x9F", "\xC3\xA0"};
  const std::vector<std::string> asian = {"\xE3\x81\x82", "\xE3\x81\x8B", "\xE3\x82\xA2",
                                          "\xE3\x82\xAB", "\xE6\x97\xA5", "\xE6\x9C\xAC"};
  const TKUINT languages[] = {0, 5, 34};
  const TKUINT ruleBits[] = {
      COMPARE_CASE_INSENSITIVE, kMin, kNoSp, kNoUnd, kNoDash, kWsSp, kLead, kTrail};
  auto randomText = [&](TKUINT uiLanguage) {
    std::string s;
    const unsigned uiLen = rng() % 12;
    for (unsigned ui = 0; ui < uiLen; ui++) {
      const unsigned uiPick = rng() % 10;
      if (uiPick < 7) {
        s += common[rng() % common.size()];
      } else if (uiLanguage == 34) {
        s += asian[rng() % asian.size()];
      } else {
        s += latin[rng() % latin.size()];
      }
    }
    return s;
  };
  // A variant the rules may call equal: changed case, spaces and dashes
  // added or doubled.
  auto variant = [&](const std::string &s) {
    std::string v;
    for (size_t uiPos = 0; uiPos < s.size(); uiPos++) {
      char ch = s[uiPos];
      // Only between characters, never inside a UTF-8 sequence.
      const bool bInside =
          uiPos + 1 < s.size() && (static_cast<unsigned char>(s[uiPos + 1]) & 0xC0) == 0x80;
      const unsigned uiPick = bInside ? 7 : rng() % 8;
      if (uiPick == 0 && ch >= 'a' && ch <= 'z') {
        ch = static_cast<char>(ch - 32);
      } else if (uiPick == 1 && ch >= 'A' && ch <= 'Z') {
        ch = static_cast<char>(ch + 32);
      }
      v.push_back(ch);
      if (uiPick == 2) {
        v.push_back(' ');
      } else if (uiPick == 3) {
        v.push_back('-');
      } else if (uiPick == 4) {
        v.push_back('_');
      }
    }
    if (rng() % 4 == 0) {
      v.insert(0, " ");
    }
    if (rng() % 4 == 0) {
      v += " ";
    }
    return v;
  };

  unsigned uiDecoded = 0;
  unsigned uiEqualPairs = 0;
  for (unsigned uiCase = 0; uiCase < uiCases; uiCase++) {
    const TKUINT uiLanguage = languages[rng() % 3];
    TKUINT uiRules = 0;
    for (TKUINT uiBit : ruleBits) {
      if (rng() % 3 == 0) {
        uiRules |= uiBit;
      }
    }
    const std::string s = randomText(uiLanguage);
    const Collated c = text(s, uiRules, uiLanguage);
    ASSERT_EQ(TK_OK, c.rc) << "'" << s << "' rules " << uiRules << " language " << uiLanguage;

    // Decoding.
    if (!(uiRules & COMPARE_CASE_INSENSITIVE) && !c.bTruncated && !c.bLost && !c.key.empty()) {
      uiDecoded++;
      EXPECT_EQ(normalise(s, uiRules), decode(c.key, uiLanguage))
          << "'" << s << "' rules " << uiRules << " language " << uiLanguage;
    }

    // Equality under the rules.
    const std::string t = variant(s);
    TKINT iCmp = 1;
    ASSERT_EQ(TK_OK, f_compareUTF8Strings(reinterpret_cast<const TKBYTE *>(s.data()),
                                          static_cast<TKUINT>(s.size()), false,
                                          reinterpret_cast<const TKBYTE *>(t.data()),
                                          static_cast<TKUINT>(t.size()), false,
                                          static_cast<TKUINT32>(uiRules), uiLanguage, &iCmp));
    if (!iCmp) {
      uiEqualPairs++;
      const Collated d = text(t, uiRules, uiLanguage);
      ASSERT_EQ(TK_OK, d.rc);
      EXPECT_EQ(hex(c.key), hex(d.key))
          << "'" << s << "' and '" << t << "' rules " << uiRules << " language " << uiLanguage;
    }
    if (HasFailure()) {
      break;
    }
  }
  // The generator must reach both properties often.
  EXPECT_GT(uiDecoded, uiCases / 10);
  EXPECT_GT(uiEqualPairs, uiCases / 10);
}

// The stream-free collation of plain text gives exactly the bytes of the
// full collation wherever it answers: random and edge texts (every
// character 0x01-0x7F, a 0 byte inside, characters past 0x7E, lengths at
// the limits and rooms), under the rules and languages it must leave to
// the full collation.
TEST_F(IxKeyCollate, PlainTextEqualsTheFullCollation) {
  std::vector<std::string> texts = {
      "Software\\Tolvar\\Key12", "a",           "Z",    "0",     " ", "a b", "MiXeD 9",
      std::string("ab\0cd", 5),  "caf\xC3\xA9", "\x7F", "tab\tx"};
  std::string all;
  for (int c = 1; c < 0x80; c++) {
    all += static_cast<char>(c);
  }
  texts.push_back(all);
  for (TKUINT uiLen : {7u, 8u, 9u, 127u, 128u, 129u, 200u, 230u, 231u, 240u, 300u}) {
    texts.push_back(std::string(uiLen, 'k'));
    texts.push_back(std::string(uiLen, 'K'));
  }
  std::mt19937 rng(20261216u);
  for (int i = 0; i < 300; i++) {
    std::string s(1 + rng() % 40, ' ');
    for (char &c : s) {
      c = static_cast<char>(rng() % 4 ? 0x20 + rng() % 0x5F : 1 + rng() % 0x7F);
    }
    texts.push_back(s);
  }
  size_t uiAnswered = 0;
  for (const std::string &t : texts) {
    for (TKUINT uiRules : std::initializer_list<TKUINT>{0, COMPARE_CASE_INSENSITIVE,
                                                        COMPARE_IGNORE_TRAILING_SPACE}) {
      for (TKUINT uiLanguage : {0u, 5u}) {
        for (TKUINT uiLimit : {0u, 5u, 128u}) {
          for (TKUINT uiRoom : {9u, 16u, 40u, 1024u}) {
            SCOPED_TRACE(
                hex(reinterpret_cast<const TKBYTE *>(t.data()), static_cast<TKUINT>(t.size())) +
                " rules " + std::to_string(uiRules) + " language " + std::to_string(uiLanguage) +
                " limit " + std::to_string(uiLimit) + " room " + std::to_string(uiRoom));
            Bytes fast(uiRoom, 0xEE);
            TKUINT uiLen = uiRoom;
            if (!kyCollatePlainText(fast.data(), &uiLen, reinterpret_cast<const TKBYTE *>(t.data()),
                                    static_cast<TKUINT>(t.size()), 0, uiRules, uiLimit,
                                    uiLanguage)) {
              EXPECT_EQ(uiRoom, uiLen);
              continue;
            }
            uiAnswered++;
            fast.resize(uiLen);
            const Collated full =
                collate(t, TEXT_DATA_TYPE, uiRules, uiLanguage, 0, uiLimit, uiRoom);
            ASSERT_EQ(TK_OK, full.rc);
            EXPECT_FALSE(full.bTruncated);
            EXPECT_FALSE(full.bLost);
            EXPECT_EQ(hex(full.key), hex(fast));
          }
        }
      }
    }
  }
  EXPECT_GT(uiAnswered, texts.size()) << "the plain collation answers most plain texts";
  Bytes key(64);
  TKUINT uiLen = 64;
  const std::string plain = "Software\\Tolvar\\Key12";
  EXPECT_TRUE(kyCollatePlainText(key.data(), &uiLen, reinterpret_cast<const TKBYTE *>(plain.data()),
                                 static_cast<TKUINT>(plain.size()), 0, 0, 0, 0));
}

} // namespace
