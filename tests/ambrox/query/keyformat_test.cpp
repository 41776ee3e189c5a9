// The index key and entry data format: the worked example byte for byte,
// round trips of every kind of body through outputKey and inputKey (and of
// data through outputData and inputData), the truncation and substring
// marks, room and tail limits, refused values, and damaged keys.
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "ambrox/query/ixkey.h"
#include "support/dict_support.h"
#include "support/ixkey_support.h"
#include "support/storage_env.h"

using ixkey_test::Bytes;
using ixkey_test::bytes;
using ixkey_test::CompDef;
using ixkey_test::hex;
using ixkey_test::outKey;
using ixkey_test::utf8;

namespace {

// Fixture that gives a test one open dictionary and a way to build index definitions in it. The
// tests then pass the IXD straight to F_DataVector, so no database is needed except where a test
// sets one up itself.
class IxKeyFormat : public storage_test::ToolkitTest {
protected:
  void SetUp() override {
    m_pDict = dict_test::newOpenedDict();
    ASSERT_NE(nullptr, m_pDict);
  }
  void TearDown() override {
    // gtest runs TearDown even when an assertion in SetUp failed and the test body was skipped, so
    // the pointer can still be null here.
    if (m_pDict) {
      m_pDict->Release();
    }
  }
  // Builds an index definition from component rows. In a CompDef row, the fourth value is the
  // 1-based place in the key and the fifth the 1-based place in the data, with 0 for no place;
  // compare rules and a length limit may follow. The check is an EXPECT because gtest's ASSERT
  // macros need a void function, so after a failure the caller still gets the null pointer.
  IXD *index(const std::vector<CompDef> &defs, TKUINT uiLanguage = 0) {
    // The counter is raised before use, so the first index of a test is number 1 and several
    // indexes in one test get different numbers.
    IXD *pIxd = ixkey_test::buildIndex(m_pDict, ++m_uiNext, uiLanguage, defs);
    EXPECT_NE(nullptr, pIxd);
    return pIxd;
  }
  F_Dict *m_pDict = nullptr;
  TKUINT m_uiNext = 0;
};

// Returns the component as UTF-8, or "status N" when it cannot be read. A failing comparison then
// prints the status in place of the text, and callers need no separate check.
std::string textOf(F_DataVector &v, TKUINT uiComponent) {
  TKBYTE uc[1100];
  // Goes in as the size of the buffer and comes back as the length of the text, which the string
  // is built from.
  TKUINT uiLen = sizeof(uc);
  RCODE rc = v.getUTF8(uiComponent, uc, &uiLen);
  return rc == TK_OK ? std::string(reinterpret_cast<char *>(uc), uiLen)
                     : "status " + std::to_string(rc);
}

// The three components of the worked example: presence of element 300, a
// number and a binary value.
const std::vector<CompDef> kExampleDefs = {{-1, 300, ICD_ON_PRESENCE, 1, 0},
                                           {-1, 301, ICD_ON_VALUE | NUMBER_DATA_TYPE, 2, 0},
                                           {-1, 302, ICD_ON_VALUE | BINARY_DATA_TYPE, 3, 0}};

// Fills the three components, their node ids and the document id. The value 300 appears twice for
// different reasons: in component 0 it must be the number of the element whose presence is
// indexed, in component 1 it is just a number. An ASSERT that fails here leaves this helper but
// not the test that called it.
void fillExample(F_DataVector &v) {
  ASSERT_EQ(TK_OK, v.setUINT(0, 300));
  ASSERT_EQ(TK_OK, v.setID(0, 7));
  ASSERT_EQ(TK_OK, v.setUINT(1, 300));
  ASSERT_EQ(TK_OK, v.setID(1, 9));
  ASSERT_EQ(TK_OK, v.setBinary(2, "\xDE\xAD", 2));
  ASSERT_EQ(TK_OK, v.setID(2, 500));
  v.setDocumentID(5);
}

// The worked example byte for byte, and its data example.
TEST_F(IxKeyFormat, WorkedExample) {
  IXD *pIxd = index(kExampleDefs);
  F_DataVector v;
  fillExample(v);
  // Each component is a two-byte word, low byte first, then its body. 04 10 is 0x1004: length 4
  // plus the caller flag 0x1000, followed by 300 as 00 00 01 2C. After the last body comes the
  // tail: document id 05, then node ids 07, 09 and 81 F4. The last is 500 (0x1F4) in two bytes,
  // with the top bit of the first byte marking the longer form.
  const Bytes key = outKey(v, pIxd, SEARCH_MATCH_IDS | SEARCH_MATCH_DOC_ID, SEARCH_KEY_FLAG);
  EXPECT_EQ("04 10 00 00 01 2C 03 10 C9 01 2C 02 10 DE AD 05 07 09 81 F4", hex(key));
  // Without SEARCH_KEY_FLAG the second byte of the three words changes from 10 to 00; bodies and
  // tail stay the same.
  EXPECT_EQ("04 00 00 00 01 2C 03 00 C9 01 2C 02 00 DE AD 05 07 09 81 F4",
            hex(outKey(v, pIxd, SEARCH_MATCH_IDS | SEARCH_MATCH_DOC_ID, 0)));
  // The document id alone, and no tail.
  EXPECT_EQ("04 10 00 00 01 2C 03 10 C9 01 2C 02 10 DE AD 05",
            hex(outKey(v, pIxd, SEARCH_MATCH_DOC_ID, SEARCH_KEY_FLAG)));
  // Match flags of 0 drop the tail, which leaves 6 + 5 + 4 = 15 bytes.
  EXPECT_EQ("04 10 00 00 01 2C 03 10 C9 01 2C 02 10 DE AD",
            hex(outKey(v, pIxd, 0, SEARCH_KEY_FLAG)));

  // Read back (the caller flag is ignored).
  F_DataVector in;
  ASSERT_EQ(TK_OK, in.inputKey(pIxd, key.data(), static_cast<TKUINT>(key.size())));
  TKUINT ui = 0;
  EXPECT_EQ(TK_OK, in.getUINT(0, &ui));
  EXPECT_EQ(300u, ui);
  EXPECT_EQ(TK_OK, in.getUINT(1, &ui));
  EXPECT_EQ(300u, ui);
  EXPECT_EQ("DE AD", hex(static_cast<const TKBYTE *>(in.getDataPtr(2)), in.getDataLength(2)));
  EXPECT_EQ(5u, in.getDocumentID());
  EXPECT_EQ(7u, in.getID(0));
  EXPECT_EQ(9u, in.getID(1));
  EXPECT_EQ(500u, in.getID(2));
  for (TKUINT uiC = 0; uiC < 3; uiC++) {
    // Name ids come from the index definition and not from the values: component 1 holds the
    // number 300 but is named 301.
    EXPECT_EQ(300 + uiC, in.getNameId(uiC));
    EXPECT_TRUE(in.isKeyComponent(uiC));
  }

  // Data: "abc" and an empty second component: 05 03 61 62 63 00, then a
  // 00 that is written but not counted.
  IXD *pDataIxd = index({{-1, 300, ICD_ON_PRESENCE, 1, 0},
                         {-1, 310, TEXT_DATA_TYPE, 0, 1},
                         {-1, 311, TEXT_DATA_TYPE, 0, 2}});
  // Component 0 stays unset. It has a place in the key only, so outputData takes nothing from it.
  F_DataVector d;
  ASSERT_EQ(TK_OK, d.setUTF8(1, utf8("abc")));
  TKBYTE ucData[16];
  // The filler shows how far outputData writes: byte 6 becomes 00 although the counted length is
  // 6, and byte 7 is still EE.
  memset(ucData, 0xEE, sizeof(ucData));
  TKUINT uiLen = 0;
  ASSERT_EQ(TK_OK, d.outputData(pDataIxd, ucData, sizeof(ucData), &uiLen));
  EXPECT_EQ(6u, uiLen);
  // 05 is the length of the stored text value: the character count 03, three characters and a
  // closing 00.
  EXPECT_EQ("05 03 61 62 63 00 00 EE", hex(ucData, 8));
}

// The handle's interface forms look the index up in its dictionary.
TEST_F(IxKeyFormat, InterfaceForms) {
  ixkey_test::IndexDb idb;
  ASSERT_EQ(TK_OK, idb.setUp());
  IXD *pIxd = nullptr;
  ASSERT_EQ(TK_OK, idb.addIndex(1, 0, kExampleDefs, &pIxd));
  F_DataVector v;
  fillExample(v);
  TKBYTE ucKey[MAX_KEY_BUF_SIZE];
  TKUINT uiLen = 0;
  // This form takes the index number. Its result is the worked example with the full id tail and
  // without the caller flag, although the argument after the index number is 0.
  ASSERT_EQ(TK_OK, v.outputKey(idb.db(), 1, 0, ucKey, sizeof(ucKey), &uiLen));
  EXPECT_EQ("04 00 00 00 01 2C 03 00 C9 01 2C 02 00 DE AD 05 07 09 81 F4", hex(ucKey, uiLen));
  F_DataVector in;
  ASSERT_EQ(TK_OK, in.inputKey(idb.db(), 1, ucKey, uiLen));
  EXPECT_EQ(500u, in.getID(2));
  // No index 77 was added. The length still holds the 20 of the key written above, so the next
  // check proves that a failing call clears it.
  EXPECT_EQ(DB_ERR_BAD_INDEX, v.outputKey(idb.db(), 77, 0, ucKey, sizeof(ucKey), &uiLen));
  EXPECT_EQ(0u, uiLen);
  EXPECT_EQ(DB_ERR_BAD_INDEX, in.inputKey(idb.db(), 77, ucKey, 4));
  EXPECT_EQ(DB_ERR_BAD_INDEX, v.outputData(idb.db(), 77, ucKey, sizeof(ucKey), &uiLen));
  EXPECT_EQ(DB_ERR_BAD_INDEX, in.inputData(idb.db(), 77, ucKey, 0));
  // Offline indexes are read and written too.
  pIxd->ixdFlags |= IXD_STATE_OFFLINE;
  EXPECT_EQ(TK_OK, v.outputKey(idb.db(), 1, 0, ucKey, sizeof(ucKey), &uiLen));
  // The example index has no data components, so writing its data succeeds with length 0.
  EXPECT_EQ(TK_OK, v.outputData(idb.db(), 1, ucKey, sizeof(ucKey), &uiLen));
  EXPECT_EQ(0u, uiLen);
}

// inputKey(outputKey(v)) for every kind of body.
TEST_F(IxKeyFormat, KeyRoundTrips) {
  // One round trip of a single component: set fills component 0 of the vector to be written, check
  // examines component 0 of the vector read back. They are std::function so that plain lambdas and
  // the capturing ones from the factories below fit the same field.
  struct Case {
    const char *pszName;
    TKUINT uiLanguage;
    CompDef def;
    std::function<RCODE(F_DataVector &)> set;
    std::function<void(F_DataVector &)> check;
  };
  // The factories capture by value because the inner lambda runs in the loop further down, long
  // after the factory's own parameter is gone.
  auto number = [](TKINT64 i64) { return [i64](F_DataVector &v) { return v.setINT64(0, i64); }; };
  auto isNumber = [](TKINT64 i64) {
    return [i64](F_DataVector &v) {
      TKINT64 i64Got = 0;
      EXPECT_EQ(TK_OK, v.getINT64(0, &i64Got));
      EXPECT_EQ(i64, i64Got);
      EXPECT_EQ(NUMBER_DATA_TYPE, v.getDataType(0));
    };
  };
  auto text = [](const char *psz) {
    return [psz](F_DataVector &v) { return v.setUTF8(0, utf8(psz)); };
  };
  auto isText = [](const char *psz, bool bRightCut = false) {
    return [psz, bRightCut](F_DataVector &v) {
      EXPECT_EQ(std::string(psz), textOf(v, 0));
      EXPECT_EQ(bRightCut, v.isRightTruncated(0));
      EXPECT_FALSE(v.isLeftTruncated(0));
    };
  };
  // The pattern 1, 8, 15, 22 and so on gives neighbouring bytes different values, and since 7 is
  // odd it repeats only after 256 bytes. A shifted or wrongly cut body therefore shows up.
  auto binary = [](TKUINT uiLen) {
    return [uiLen](F_DataVector &v) {
      Bytes b(uiLen);
      for (TKUINT ui = 0; ui < uiLen; ui++) {
        b[ui] = static_cast<TKBYTE>(ui * 7 + 1);
      }
      return v.setBinary(0, b.data(), uiLen);
    };
  };
  auto isBinary = [](TKUINT uiLen, bool bCut) {
    // An ASSERT here ends just this lambda; the loop that called it goes on with its id checks.
    return [uiLen, bCut](F_DataVector &v) {
      ASSERT_EQ(uiLen, v.getDataLength(0));
      const TKBYTE *puc = static_cast<const TKBYTE *>(v.getDataPtr(0));
      for (TKUINT ui = 0; ui < uiLen; ui++) {
        ASSERT_EQ(static_cast<TKBYTE>(ui * 7 + 1), puc[ui]) << ui;
      }
      EXPECT_EQ(bCut, v.isRightTruncated(0));
    };
  };
  const TKUINT kText = ICD_ON_VALUE | TEXT_DATA_TYPE;
  const TKUINT kBin = ICD_ON_VALUE | BINARY_DATA_TYPE;
  const TKUINT kNum = ICD_ON_VALUE | NUMBER_DATA_TYPE;
  const TKUINT kCi = COMPARE_CASE_INSENSITIVE;
  // Text is expected as the compare rules leave it, such as "HELLO" for "Hello". The limit counts
  // bytes of the stored form: 5 keeps "abcde" in language 0, while 6 keeps just "abc" in language
  // 34, at two bytes a character. Text of exactly the limit's length is not marked as cut, but
  // binary is: 4 bytes with a limit of 4 read back as truncated. Binary stops at 256 bytes even
  // under a limit of 400.
  const Case cases[] = {
      {"root presence",
       0,
       {-1, ELM_ROOT_TAG, ICD_ON_PRESENCE, 1, 0},
       [](F_DataVector &v) { return v.setUINT(0, 0xFFFFFE02); },
       [](F_DataVector &v) {
         TKUINT ui = 0;
         EXPECT_EQ(TK_OK, v.getUINT(0, &ui));
         EXPECT_EQ(0xFFFFFE02u, ui);
         // For an index on ELM_ROOT_TAG the name id follows the number in the key body. The case
         // without a value shows this: same definition, but name id 0.
         EXPECT_EQ(0xFFFFFE02u, v.getNameId(0));
       }},
      {"named attribute presence",
       0,
       {-1, 77, ICD_ON_PRESENCE | ICD_ATTRIBUTE, 1, 0},
       [](F_DataVector &v) { return v.setUINT(0, 77); },
       [](F_DataVector &v) {
         TKUINT ui = 0;
         EXPECT_EQ(TK_OK, v.getUINT(0, &ui));
         EXPECT_EQ(77u, ui);
         EXPECT_EQ(77u, v.getNameId(0));
         EXPECT_TRUE(v.isAttr(0));
       }},
      {"presence read from text",
       0,
       {-1, 78, ICD_ON_PRESENCE, 1, 0},
       text("78"),
       [](F_DataVector &v) {
         // outputKey turns the text "78" into the element number, so the component reads back as a
         // number.
         TKUINT ui = 0;
         EXPECT_EQ(TK_OK, v.getUINT(0, &ui));
         EXPECT_EQ(78u, ui);
       }},
      {"root presence without value",
       0,
       {-1, ELM_ROOT_TAG, ICD_ON_PRESENCE, 1, 0},
       [](F_DataVector &) { return TK_OK; },
       [](F_DataVector &v) {
         EXPECT_EQ(0u, v.getNameId(0));
         EXPECT_EQ(0u, v.getDataLength(0));
         EXPECT_EQ(VECT_NO_DATA_TYPE, v.getDataType(0));
       }},
      {"negative number", 0, {-1, 5, kNum, 1, 0}, number(-123456789), isNumber(-123456789)},
      {"smallest number", 0, {-1, 5, kNum, 1, 0}, number(INT64_MIN), isNumber(INT64_MIN)},
      {"zero", 0, {-1, 5, kNum, 1, 0}, number(0), isNumber(0)},
      {"2^64 - 1",
       0,
       {-1, 5, kNum, 1, 0},
       [](F_DataVector &v) { return v.setUINT64(0, ~static_cast<TKUINT64>(0)); },
       [](F_DataVector &v) {
         // This value does not fit TKINT64, so the case cannot use the number and isNumber
         // factories.
         TKUINT64 ui64 = 0;
         EXPECT_EQ(TK_OK, v.getUINT64(0, &ui64));
         EXPECT_EQ(~static_cast<TKUINT64>(0), ui64);
       }},
      {"text, no rules", 0, {-1, 5, kText, 1, 0}, text("Hello World 42"), isText("Hello World 42")},
      {"text, case-insensitive", 0, {-1, 5, kText, 1, 0, kCi}, text("Hello"), isText("HELLO")},
      {"text, spaces compressed and trimmed",
       0,
       {-1, 5, kText, 1, 0,
        COMPARE_COMPRESS_WHITESPACE | COMPARE_IGNORE_LEADING_SPACE | COMPARE_IGNORE_TRAILING_SPACE},
       text("  a   b  c "),
       isText("a b c")},
      {"text, no spaces, dashes or underscores",
       0,
       {-1, 5, kText, 1, 0, COMPARE_NO_WHITESPACE | COMPARE_NO_DASHES | COMPARE_NO_UNDERSCORES},
       text("a-b_c d"),
       isText("abcd")},
      {"text, white space as space",
       0,
       {-1, 5, kText, 1, 0, COMPARE_WHITESPACE_AS_SPACE},
       text("a\tb\nc"),
       isText("a b c")},
      {"text in language 5",
       5,
       {-1, 5, kText, 1, 0},
       text("\xC3\x84rger \xC3\xBC"
            "ber \xC3\x96l"),
       isText("\xC3\x84rger \xC3\xBC"
              "ber \xC3\x96l")},
      {"text in language 5, case-insensitive",
       5,
       {-1, 5, kText, 1, 0, kCi},
       text("stra\xC3\x9F"
            "e"),
       isText("STRA\xC3\x9F"
              "E")},
      {"text in language 34",
       34,
       {-1, 5, kText, 1, 0},
       text("Tokyo \xE3\x81\x82\xE3\x82\xA2"),
       isText("Tokyo \xE3\x81\x82\xE3\x82\xA2")},
      {"text in language 34, trimmed",
       34,
       {-1, 5, kText, 1, 0, COMPARE_IGNORE_LEADING_SPACE | COMPARE_IGNORE_TRAILING_SPACE},
       text("  Kana \xE3\x82\xAB  "),
       isText("Kana \xE3\x82\xAB")},
      {"text cut at the limit",
       0,
       {-1, 5, kText, 1, 0, 0, 5},
       text("abcdefgh"),
       isText("abcde", true)},
      {"text of the limit's length", 0, {-1, 5, kText, 1, 0, 0, 5}, text("abcde"), isText("abcde")},
      {"text in language 34 cut at the limit",
       34,
       {-1, 5, kText, 1, 0, 0, 6},
       text("abcdefgh"),
       isText("abc", true)},
      {"binary below the limit", 0, {-1, 5, kBin, 1, 0, 0, 4}, binary(3), isBinary(3, false)},
      {"binary at the limit", 0, {-1, 5, kBin, 1, 0, 0, 4}, binary(4), isBinary(4, true)},
      {"binary above the limit", 0, {-1, 5, kBin, 1, 0, 0, 4}, binary(6), isBinary(4, true)},
      {"binary above 256 bytes", 0, {-1, 5, kBin, 1, 0, 0, 400}, binary(300), isBinary(256, true)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pszName);
    IXD *pIxd = index({c.def}, c.uiLanguage);
    F_DataVector v;
    ASSERT_EQ(TK_OK, c.set(v));
    ASSERT_EQ(TK_OK, v.setID(0, 1234));
    v.setDocumentID(99);
    // With its default arguments outKey also writes the id tail; the checks on 99 and 1234 below
    // depend on that.
    const Bytes key = outKey(v, pIxd);
    ASSERT_FALSE(key.empty());
    F_DataVector in;
    ASSERT_EQ(TK_OK, in.inputKey(pIxd, key.data(), static_cast<TKUINT>(key.size()))) << hex(key);
    // The check covers the value and its marks. The marks matter for the rewrite at the end of the
    // loop too: "abcde" cut from "abcdefgh" is now exactly as long as its limit, so only its
    // right-truncated mark can give the truncated word again.
    c.check(in);
    EXPECT_EQ(99u, in.getDocumentID());
    EXPECT_EQ(1234u, in.getID(0));
    EXPECT_TRUE(in.isKeyComponent(0));
    // Writing the read vector again gives the same key.
    EXPECT_EQ(hex(key), hex(outKey(in, pIxd)));
  }
}

// The truncation word bit, the data-truncated flag and the first-substring
// mark of substring components.
TEST_F(IxKeyFormat, TruncationAndSubstringMarks) {
  // Three ways to a mark: a text with a limit of 4, a substring and a binary value without a
  // limit. The first write cuts only "abcdefg"; the second adds marks set by the caller.
  IXD *pIxd = index({{-1, 5, ICD_ON_VALUE | TEXT_DATA_TYPE, 1, 0, 0, 4},
                     {-1, 6, ICD_ON_SUBSTRING | TEXT_DATA_TYPE, 2, 0},
                     {-1, 7, ICD_ON_VALUE | BINARY_DATA_TYPE, 3, 0}});
  F_DataVector v;
  ASSERT_EQ(TK_OK, v.setUTF8(0, utf8("abcdefg")));
  ASSERT_EQ(TK_OK, v.setUTF8(1, utf8("xyz")));
  ASSERT_EQ(TK_OK, v.setBinary(2, "\x01\x02", 2));
  Bytes key = outKey(v, pIxd);
  ASSERT_GE(key.size(), 2u);
  // key[1] is the high byte of the first component's word, so 0x80 here is bit 0x8000 of that
  // word.
  EXPECT_EQ(0x80, key[1] & 0x80) << hex(key);
  F_DataVector in;
  ASSERT_EQ(TK_OK, in.inputKey(pIxd, key.data(), static_cast<TKUINT>(key.size())));
  EXPECT_TRUE(in.isRightTruncated(0));
  // A substring without a left-truncated mark counts as the start of the full value, and must read
  // back that way.
  EXPECT_FALSE(in.isLeftTruncated(1));
  EXPECT_FALSE(in.isRightTruncated(1));
  EXPECT_FALSE(in.isRightTruncated(2));

  // A value the caller marks as a cut prefix, and a substring that does not
  // start the full value.
  v.setLeftTruncated(1);
  v.setRightTruncated(1);
  // Two bytes are far below any cut, so this mark can reach the key only from the vector and not
  // from the value's length.
  v.setRightTruncated(2);
  key = outKey(v, pIxd);
  // Drops the values and marks of the first read, so that the checks below see what the second key
  // holds.
  in.reset();
  ASSERT_EQ(TK_OK, in.inputKey(pIxd, key.data(), static_cast<TKUINT>(key.size())));
  EXPECT_TRUE(in.isLeftTruncated(1));
  EXPECT_TRUE(in.isRightTruncated(1));
  EXPECT_EQ("xyz", textOf(in, 1));
  EXPECT_TRUE(in.isRightTruncated(2));
  EXPECT_FALSE(in.isLeftTruncated(2));
}

// inputData(outputData(v)): values, name ids and flags of the data
// components.
TEST_F(IxKeyFormat, DataRoundTrips) {
  // Component 0 belongs to the key alone; components 1 to 4 belong to the data alone, in that
  // order.
  IXD *pIxd = index({{-1, 5, ICD_ON_VALUE | TEXT_DATA_TYPE, 1, 0},
                     {0, 60, TEXT_DATA_TYPE | ICD_ATTRIBUTE, 0, 1},
                     {0, 61, NUMBER_DATA_TYPE, 0, 2},
                     {0, 62, BINARY_DATA_TYPE, 0, 3},
                     {0, 63, TEXT_DATA_TYPE, 0, 4}});
  F_DataVector v;
  ASSERT_EQ(TK_OK, v.setUTF8(1, utf8("attr value")));
  ASSERT_EQ(TK_OK, v.setINT(2, -42));
  // 300 bytes are more than a key body keeps of a binary value, and enough to need a two-byte
  // length. In the data the value must come back whole.
  const Bytes big(300, 0x3C);
  ASSERT_EQ(TK_OK, v.setBinary(3, big.data(), 300));
  TKBYTE ucData[400];
  TKUINT uiLen = 0;
  ASSERT_EQ(TK_OK, v.outputData(pIxd, ucData, sizeof(ucData), &uiLen));
  // 1 + 12, 1 + 1, 2 + 300; the empty last component is not counted.
  EXPECT_EQ(317u, uiLen);
  F_DataVector in;
  // The counted length leaves out the empty last component, so the input ends before component 4
  // is reached.
  ASSERT_EQ(TK_OK, in.inputData(pIxd, ucData, uiLen));
  EXPECT_EQ("attr value", textOf(in, 1));
  TKINT i = 0;
  EXPECT_EQ(TK_OK, in.getINT(2, &i));
  EXPECT_EQ(-42, i);
  EXPECT_EQ(300u, in.getDataLength(3));
  EXPECT_EQ(0, memcmp(big.data(), in.getDataPtr(3), 300));
  // Component 4 had no bytes in the input and therefore has no type, yet the loop below expects
  // its name id and data flag from the definition.
  EXPECT_EQ(VECT_NO_DATA_TYPE, in.getDataType(4));
  const TKUINT uiNames[] = {60, 61, 62, 63};
  for (TKUINT uiC = 1; uiC <= 4; uiC++) {
    EXPECT_EQ(uiNames[uiC - 1], in.getNameId(uiC)) << uiC;
    EXPECT_TRUE(in.isDataComponent(uiC)) << uiC;
    EXPECT_EQ(uiC == 1, in.isAttr(uiC)) << uiC;
  }
  // A buffer that ends inside the binary value: the complete values before.
  ASSERT_EQ(TK_ERR_BUFFER_OVERFLOW, v.outputData(pIxd, ucData, 100, &uiLen));
  // 13 bytes of text and 2 of number fit. The binary value needs 302, more than the 85 that are
  // left, so the length stops in front of it.
  EXPECT_EQ(15u, uiLen);
  // Data whose length or value runs past its end.
  in.reset();
  // The length byte promises 5 bytes, but 2 follow.
  const Bytes bad1 = bytes({0x05, 0x03, 0x61});
  EXPECT_EQ(TK_ERR_DATA_ERROR, in.inputData(pIxd, bad1.data(), static_cast<TKUINT>(bad1.size())));
  // 0x81 opens a two-byte length, as it does in 81 F4, and the second byte is absent.
  const Bytes bad2 = bytes({0x81});
  EXPECT_EQ(TK_ERR_DATA_ERROR, in.inputData(pIxd, bad2.data(), static_cast<TKUINT>(bad2.size())));
  // An index without data components reads nothing.
  IXD *pNoData = index({{-1, 5, ICD_ON_VALUE | TEXT_DATA_TYPE, 1, 0}});
  // The same byte that was refused above is accepted here, because no component asks for it to be
  // read.
  EXPECT_EQ(TK_OK, in.inputData(pNoData, bad2.data(), 1));
}

// Rooms and tails: the word, the presence body, text bodies at the
// builders' smallest room, no room at all, and the id tail's limits.
TEST_F(IxKeyFormat, RoomAndTailLimits) {
  struct Case {
    const char *pszName;
    TKUINT uiLanguage;
    CompDef def;
    const char *pszValue; // text, or null for the number 77
    // Includes the two-byte word, so the body gets two bytes less. With 2 there is room for the
    // word and none for the body, which gives DB_ERR_KEY_OVERFLOW; a body with some room but too
    // little gives TK_ERR_BUFFER_OVERFLOW. Presence needs 4 bytes, text 9 in language 0 and 14 in
    // language 34.
    TKUINT uiBufSize;
    RCODE rc;
    bool bTruncated;
  } cases[] = {
      {"no room for the word",
       0,
       {-1, 5, ICD_ON_VALUE | TEXT_DATA_TYPE, 1, 0},
       "a",
       1,
       TK_ERR_BUFFER_OVERFLOW,
       false},
      {"no room at all for the body",
       0,
       {-1, 5, ICD_ON_VALUE | TEXT_DATA_TYPE, 1, 0},
       "a",
       2,
       DB_ERR_KEY_OVERFLOW,
       false},
      {"a number without room",
       0,
       {-1, 5, ICD_ON_VALUE | NUMBER_DATA_TYPE, 1, 0},
       nullptr,
       2,
       DB_ERR_KEY_OVERFLOW,
       false},
      {"a presence body in 3 bytes",
       0,
       {-1, 77, ICD_ON_PRESENCE, 1, 0},
       nullptr,
       5,
       TK_ERR_BUFFER_OVERFLOW,
       false},
      {"a presence body in 4 bytes", 0, {-1, 77, ICD_ON_PRESENCE, 1, 0}, nullptr, 6, TK_OK, false},
      {"text with 8 bytes of room",
       0,
       {-1, 5, ICD_ON_VALUE | TEXT_DATA_TYPE, 1, 0},
       "a",
       10,
       TK_ERR_BUFFER_OVERFLOW,
       false},
      {"one character with 9 bytes of room",
       0,
       {-1, 5, ICD_ON_VALUE | TEXT_DATA_TYPE, 1, 0},
       "a",
       11,
       TK_OK,
       false},
      {"a long text with 9 bytes of room",
       0,
       {-1, 5, ICD_ON_VALUE | TEXT_DATA_TYPE, 1, 0},
       "abcdefghijklmnop",
       11,
       TK_OK,
       true},
      {"language 34 with 13 bytes of room",
       34,
       {-1, 5, ICD_ON_VALUE | TEXT_DATA_TYPE, 1, 0},
       "a",
       15,
       TK_ERR_BUFFER_OVERFLOW,
       false},
      {"language 34 with 14 bytes of room",
       34,
       {-1, 5, ICD_ON_VALUE | TEXT_DATA_TYPE, 1, 0},
       "a",
       16,
       TK_OK,
       false},
      {"a long text in language 34 with 14 bytes of room",
       34,
       {-1, 5, ICD_ON_VALUE | TEXT_DATA_TYPE, 1, 0},
       "abcdefghijklmnop",
       16,
       TK_OK,
       true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.pszName);
    IXD *pIxd = index({c.def}, c.uiLanguage);
    F_DataVector v;
    // 77 serves both kinds of case: it is the element number of the presence definitions and a
    // plain value for the number component.
    ASSERT_EQ(TK_OK, c.pszValue ? v.setUTF8(0, utf8(c.pszValue)) : v.setUINT(0, 77));
    Bytes key(c.uiBufSize);
    // Starts at a value no case produces, so the check for 0 proves that a failing call clears the
    // length.
    TKUINT uiLen = 99;
    // Match flags of 0 write no tail, so what follows the word is the body and nothing else.
    EXPECT_EQ(c.rc, v.outputKey(pIxd, 0, key.data(), c.uiBufSize, &uiLen, SEARCH_KEY_FLAG));
    if (c.rc != TK_OK) {
      EXPECT_EQ(0u, uiLen);
      continue;
    }
    ASSERT_GE(uiLen, 2u);
    const TKUINT uiWord = ambGetKeyWord(key.data());
    // The word also carries the caller flag and perhaps the truncation bit; without the mask the
    // length would not compare equal.
    EXPECT_EQ(uiLen - 2, uiWord & KEY_COMPONENT_LENGTH_MASK);
    EXPECT_LE(uiLen - 2, c.uiBufSize - 2);
    EXPECT_EQ(c.bTruncated, (uiWord & TRUNCATED_FLAG) != 0) << hex(key.data(), uiLen);
    // What was kept reads back as a prefix of the text.
    if (c.pszValue) {
      F_DataVector in;
      // inputKey refuses a key without a tail, and this one was written without. The two bytes
      // stand for document id 1 and node id 0 of the single component.
      const Bytes tail = bytes({0x01, 0x00});
      key.resize(uiLen);
      key.insert(key.end(), tail.begin(), tail.end());
      ASSERT_EQ(TK_OK, in.inputKey(pIxd, key.data(), static_cast<TKUINT>(key.size())));
      const std::string kept = textOf(in, 0);
      // find gives 0 when the kept text starts the value. An empty string would pass this as well,
      // but then the next check fails for the cases that expect no truncation.
      EXPECT_EQ(0u, std::string(c.pszValue).find(kept)) << kept;
      EXPECT_EQ(c.bTruncated, kept.size() < strlen(c.pszValue));
    }
  }

  // Id tails: over 256 bytes, and not shorter than the buffer.
  std::vector<CompDef> defs;
  // These components have no place in key or data, so a key of this index consists of its tail
  // alone and the sizes below are pure tail sizes.
  for (TKUINT ui = 0; ui < 30; ui++) {
    defs.push_back({-1, 100 + ui, TEXT_DATA_TYPE, 0, 0});
  }
  IXD *pIxd = index(defs);
  F_DataVector v;
  for (TKUINT ui = 0; ui < 30; ui++) {
    // Ids of 1 take one byte: 30 node ids and the document id make 31. A buffer of 31 is refused
    // and one of 32 accepted, since the tail must be shorter than the buffer.
    ASSERT_EQ(TK_OK, v.setID(ui, 1));
  }
  v.setDocumentID(1);
  Bytes key(64);
  TKUINT uiLen = 0;
  EXPECT_EQ(TK_ERR_BUFFER_OVERFLOW,
            v.outputKey(pIxd, SEARCH_MATCH_IDS, key.data(), 31, &uiLen, SEARCH_KEY_FLAG));
  ASSERT_EQ(TK_OK, v.outputKey(pIxd, SEARCH_MATCH_IDS, key.data(), 32, &uiLen, SEARCH_KEY_FLAG));
  EXPECT_EQ(31u, uiLen);
  for (TKUINT ui = 0; ui < 30; ui++) {
    // Ids this large take the tail over 256 bytes, so it is refused even with a buffer of
    // MAX_KEY_BUF_SIZE.
    ASSERT_EQ(TK_OK, v.setID(ui, 1ull << 62));
  }
  Bytes big(MAX_KEY_BUF_SIZE);
  EXPECT_EQ(TK_ERR_BUFFER_OVERFLOW, v.outputKey(pIxd, SEARCH_MATCH_IDS, big.data(),
                                                MAX_KEY_BUF_SIZE, &uiLen, SEARCH_KEY_FLAG));
  // The document id alone fits.
  ASSERT_EQ(TK_OK, v.outputKey(pIxd, SEARCH_MATCH_DOC_ID, big.data(), MAX_KEY_BUF_SIZE, &uiLen,
                               SEARCH_KEY_FLAG));
  // The large node ids are still set but were not asked for, so they do not count against the
  // limit.
  EXPECT_EQ(1u, uiLen);
}

// Values a component cannot index, and metaphone components.
TEST_F(IxKeyFormat, RefusedValues) {
  // The values are legal in the vector and are refused when the key is built. Value components do
  // not convert: the text "3" is no number and the number 3 no text. Presence is different, as it
  // reads a number from text but not from binary.
  struct Case {
    const char *pszName;
    CompDef def;
    std::function<RCODE(F_DataVector &)> set;
    RCODE rc;
  } cases[] = {
      {"text component, number value",
       {-1, 5, ICD_ON_VALUE | TEXT_DATA_TYPE, 1, 0},
       [](F_DataVector &v) { return v.setUINT(0, 3); },
       DB_ERR_BAD_DATA_TYPE},
      {"number component, text value",
       {-1, 5, ICD_ON_VALUE | NUMBER_DATA_TYPE, 1, 0},
       [](F_DataVector &v) { return v.setUTF8(0, utf8("3")); },
       DB_ERR_BAD_DATA_TYPE},
      {"component without data type",
       {-1, 5, ICD_ON_VALUE, 1, 0},
       [](F_DataVector &v) { return v.setUTF8(0, utf8("3")); },
       DB_ERR_TYPE_NOT_INDEXABLE},
      {"presence of binary",
       {-1, 5, ICD_ON_PRESENCE, 1, 0},
       [](F_DataVector &v) { return v.setBinary(0, "\x01", 1); },
       TK_ERR_BAD_CHAR},
      {"metaphone of a number component",
       {-1, 5, ICD_ON_METAPHONE | NUMBER_DATA_TYPE, 1, 0},
       [](F_DataVector &v) { return v.setUINT(0, 3); },
       TK_ERR_SYNTAX},
      {"metaphone of a text without a word",
       {-1, 5, ICD_ON_METAPHONE | TEXT_DATA_TYPE, 1, 0},
       [](F_DataVector &v) { return v.setUTF8(0, utf8("   ")); },
       TK_ERR_SYNTAX},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.pszName);
    IXD *pIxd = index({c.def});
    F_DataVector v;
    // Setting the value has to succeed, otherwise the status checked below would not come from
    // building the key.
    ASSERT_EQ(TK_OK, c.set(v));
    RCODE rc = TK_OK;
    // outKey passes the status out through its last argument and returns an empty key on failure.
    const Bytes key = outKey(v, pIxd, SEARCH_MATCH_IDS | SEARCH_MATCH_DOC_ID, 0, &rc);
    EXPECT_EQ(c.rc, rc);
    EXPECT_TRUE(key.empty());
  }
}

// Damaged keys: inputKey gives its statuses, the comparison stops at every
// key that ends inside a word, a body or a tail SEN with 0xC012 and reads
// nothing past a key (the keys are exact-size allocations).
TEST_F(IxKeyFormat, DamagedKeys) {
  IXD *pIxd = index({{-1, 300, ICD_ON_PRESENCE, 1, 0},
                     {-1, 301, ICD_ON_VALUE | NUMBER_DATA_TYPE, 2, 0},
                     {-1, 302, ICD_ON_VALUE | TEXT_DATA_TYPE, 3, 0, 0, 3}});
  F_DataVector v;
  ASSERT_EQ(TK_OK, v.setUINT(0, 300));
  ASSERT_EQ(TK_OK, v.setUINT(1, 300));
  // "ab" is shorter than the limit of 3, so the sound key has no truncation bit. The case that
  // sets the bit by hand relies on this.
  ASSERT_EQ(TK_OK, v.setUTF8(2, utf8("ab")));
  v.setDocumentID(5);
  for (TKUINT ui = 0; ui < 3; ui++) {
    // 200 to 202 do not fit the one-byte form, so a cut can fall inside a node id.
    ASSERT_EQ(TK_OK, v.setID(ui, 200 + ui));
  }
  const Bytes good = outKey(v, pIxd);
  // presence 6 bytes, number 5, text: word and body, then the tail of the
  // document id and three 2-byte node ids.
  const TKUINT uiTextWord = 11;
  const TKUINT uiTextLen = ambGetKeyWord(&good[uiTextWord]) & KEY_COMPONENT_LENGTH_MASK;
  const TKUINT uiTail = uiTextWord + 2 + uiTextLen;
  ASSERT_EQ(0, good[uiTextWord + 1]) << hex(good);
  ASSERT_EQ(uiTail + 7, good.size()) << hex(good);

  // Keeps the first uiLen bytes of the sound key and can append others, which gives keys that end
  // too early.
  auto cut = [&good](TKUINT uiLen, std::initializer_list<int> more = {}) {
    Bytes b(good.begin(), good.begin() + uiLen);
    for (int i : more) {
      b.push_back(static_cast<TKBYTE>(i));
    }
    return b;
  };
  // Overwrites bytes in place from uiPos on. The key keeps its length, so the damage lies in the
  // content alone.
  auto with = [&good](TKUINT uiPos, std::initializer_list<int> values) {
    Bytes b = good;
    for (int i : values) {
      b[uiPos++] = static_cast<TKBYTE>(i);
    }
    return b;
  };
  // A presence component with length 3 and the body 00 01 2C. The rest of the sound key follows
  // from offset 6, where the second word starts, so nothing else is out of place.
  Bytes presence3 = bytes({0x03, 0x00, 0x00, 0x01, 0x2C});
  presence3.insert(presence3.end(), good.begin() + 6, good.end());
  struct Case {
    const char *pszName;
    Bytes key;
    // The two statuses differ because inputKey checks more than the comparison does. A key cut
    // inside its third node id is TK_ERR_BAD_SEN for inputKey, while the comparison looks at
    // document ids only and returns TK_OK. When the document id itself is cut, both report an
    // error.
    RCODE rcInput;
    RCODE rcCompare; // against the sound key, document ids compared
  } cases[] = {
      {"a word cut after one byte", cut(1), TK_ERR_BTREE_ERROR, TK_ERR_BTREE_ERROR},
      {"the second word cut", cut(7), TK_ERR_BTREE_ERROR, TK_ERR_BTREE_ERROR},
      {"a body past the end", cut(4), TK_ERR_BTREE_ERROR, TK_ERR_BTREE_ERROR},
      {"the text body past the end", cut(uiTextWord + 3), TK_ERR_BTREE_ERROR, TK_ERR_BTREE_ERROR},
      {"a length word beyond every byte", with(6, {0xFF, 0x0F}), TK_ERR_BTREE_ERROR, TK_OK},
      {"a presence length of 3", presence3, TK_ERR_BTREE_ERROR, TK_OK},
      {"a presence number of another element", with(2, {0x00, 0x00, 0x01, 0x2D}),
       TK_ERR_BTREE_ERROR, TK_OK},
      {"a truncated number", with(7, {0x80}), TK_ERR_BTREE_ERROR, TK_OK},
      {"a number that does not decode", with(8, {0xB0}), TK_ERR_DATA_ERROR, TK_OK},
      {"a text whose truncation disagrees with 0x8000", with(uiTextWord + 1, {0x80}),
       TK_ERR_BTREE_ERROR, TK_OK},
      {"a text body that does not decode", with(uiTextWord + 2, {0x01}), TK_ERR_DATA_ERROR, TK_OK},
      {"no tail", cut(uiTail), TK_ERR_BAD_SEN, TK_OK},
      {"a short tail", cut(uiTail + 3), TK_ERR_BAD_SEN, TK_OK},
      {"a node id cut", cut(uiTail + 6), TK_ERR_BAD_SEN, TK_OK},
      {"a tail whose document id is cut", cut(uiTail, {0x81}), TK_ERR_BAD_SEN, TK_ERR_BTREE_ERROR},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pszName);
    // An exact-size copy, so that reading past it is seen.
    std::unique_ptr<TKBYTE[]> pKey(new TKBYTE[c.key.size() ? c.key.size() : 1]);
    memcpy(pKey.get(), c.key.data(), c.key.size());
    const TKUINT uiLen = static_cast<TKUINT>(c.key.size());
    F_DataVector in;
    EXPECT_EQ(c.rcInput, in.inputKey(pIxd, pKey.get(), uiLen)) << hex(c.key);
    // The damaged key is passed once on each side, since either argument of the comparison can be
    // the one that ends early, and the status must be the same both ways.
    for (bool bFirst : {true, false}) {
      TKINT iCmp = 7;
      const RCODE rc =
          bFirst ? ixKeyCompare(nullptr, pIxd, nullptr, nullptr, nullptr, true, false, pKey.get(),
                                uiLen, good.data(), static_cast<TKUINT>(good.size()), &iCmp)
                 : ixKeyCompare(nullptr, pIxd, nullptr, nullptr, nullptr, true, false, good.data(),
                                static_cast<TKUINT>(good.size()), pKey.get(), uiLen, &iCmp);
      EXPECT_EQ(c.rcCompare, rc) << (bFirst ? "damaged first" : "damaged second");
    }
  }
}

} // namespace
