// Data vectors: growth of the component array and the value buffer, the
// value setters and getters, the component flags, and the edge cases of
// vectors and their keys.
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "ambrox/query/datavector.h"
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

class IxKeyVector : public storage_test::ToolkitTest {};

// Component 10 of a new vector, value reuse, and the round-up to 8.
TEST_F(IxKeyVector, GrowthRules) {
  F_DataVector v;
  EXPECT_TRUE(v.usesInlineElements());
  EXPECT_TRUE(v.usesInlineData());
  EXPECT_EQ(6u, v.getElementCapacity());
  EXPECT_EQ(32u, v.getDataBufSize());

  // Component 10 of a new vector: the array leaves the object with room
  // for 10 + 32 components; 0-9 exist and are empty.
  ASSERT_EQ(TK_OK, v.setUINT(10, 77));
  EXPECT_FALSE(v.usesInlineElements());
  EXPECT_EQ(42u, v.getElementCapacity());
  EXPECT_EQ(11u, v.getNumElements());
  for (TKUINT ui = 0; ui < 10; ui++) {
    const F_VECTOR_ELEMENT *p = v.getVectorElement(ui);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(0u, p->uiFlags) << ui;
    EXPECT_EQ(0u, p->ui64NodeId) << ui;
    EXPECT_EQ(0u, p->ui64NameId) << ui;
    EXPECT_EQ(0u, p->uiDataLength) << ui;
    EXPECT_EQ(0u, p->uiDataType) << ui;
  }
  TKUINT ui = 0;
  EXPECT_EQ(TK_OK, v.getUINT(10, &ui));
  EXPECT_EQ(77u, ui);
  // A lower component changes nothing else; one past the capacity grows
  // by reallocation, keeping what was there.
  ASSERT_EQ(TK_OK, v.setID(3, 9));
  EXPECT_EQ(11u, v.getNumElements());
  ASSERT_EQ(TK_OK, v.setID(42, 1));
  EXPECT_EQ(74u, v.getElementCapacity());
  EXPECT_EQ(TK_OK, v.getUINT(10, &ui));
  EXPECT_EQ(77u, ui);
  EXPECT_EQ(9u, v.getID(3));

  // Values of up to 8 bytes stay in the component.
  const Bytes b20(20, 0xA1), b12(12, 0xB2), b30(30, 0xC3), b8(8, 0xD4);
  ASSERT_EQ(TK_OK, v.setBinary(0, b8.data(), 8));
  EXPECT_EQ(0u, v.getDataBufOffset());
  // A long value takes space at 0; a shorter long one reuses its place.
  ASSERT_EQ(TK_OK, v.setBinary(1, b20.data(), 20));
  EXPECT_EQ(0u, v.getVectorElement(1)->value.uiOffset);
  EXPECT_EQ(20u, v.getDataBufOffset());
  EXPECT_TRUE(v.usesInlineData());
  const void *pvPlace = v.getDataPtr(1);
  ASSERT_EQ(TK_OK, v.setBinary(1, b12.data(), 12));
  EXPECT_EQ(pvPlace, v.getDataPtr(1));
  EXPECT_EQ(20u, v.getDataBufOffset());
  EXPECT_EQ(0, memcmp(v.getDataPtr(1), b12.data(), 12));
  // A longer one takes new space from the next multiple of 8 (24), which
  // does not fit the 32 inline bytes: the buffer becomes 24 + 30 + 512.
  ASSERT_EQ(TK_OK, v.setBinary(1, b30.data(), 30));
  EXPECT_EQ(24u, v.getVectorElement(1)->value.uiOffset);
  EXPECT_EQ(54u, v.getDataBufOffset());
  EXPECT_FALSE(v.usesInlineData());
  EXPECT_EQ(566u, v.getDataBufSize());
  EXPECT_EQ(0, memcmp(v.getDataPtr(1), b30.data(), 30));
  // Growing again reallocates and keeps the values.
  const Bytes b600(600, 0x5A);
  ASSERT_EQ(TK_OK, v.setBinary(2, b600.data(), 600));
  EXPECT_EQ(56u, v.getVectorElement(2)->value.uiOffset);
  EXPECT_EQ(56u + 600 + 512, v.getDataBufSize());
  EXPECT_EQ(0, memcmp(v.getDataPtr(1), b30.data(), 30));
  EXPECT_EQ(0, memcmp(v.getDataPtr(0), b8.data(), 8));

  // reset keeps both buffers and starts over at offset 0.
  v.setDocumentID(12);
  v.reset();
  EXPECT_EQ(0u, v.getNumElements());
  EXPECT_EQ(0u, v.getDataBufOffset());
  EXPECT_EQ(0u, v.getDocumentID());
  EXPECT_EQ(74u, v.getElementCapacity());
  EXPECT_EQ(56u + 600 + 512, v.getDataBufSize());
  EXPECT_EQ(nullptr, v.getVectorElement(0));
  ASSERT_EQ(TK_OK, v.setBinary(4, b20.data(), 20));
  EXPECT_EQ(0u, v.getVectorElement(4)->value.uiOffset);
  EXPECT_EQ(0u, v.getVectorElement(0)->uiFlags);
}

// The setters store the storage forms; the getters convert back.
TEST_F(IxKeyVector, SettersAndGetters) {
  F_DataVector v;
  ASSERT_EQ(TK_OK, v.setINT(0, -300));
  ASSERT_EQ(TK_OK, v.setINT64(1, INT64_MIN));
  ASSERT_EQ(TK_OK, v.setUINT64(2, ~static_cast<TKUINT64>(0)));
  ASSERT_EQ(TK_OK, v.setUTF8(3, utf8("h\xC3\xA9llo world"), 7));
  const TKUINT16 uzText[] = {'A', 0x263A, 'b', 0};
  ASSERT_EQ(TK_OK, v.setUnicode(4, uzText));
  ASSERT_EQ(TK_OK, v.setUTF8(5, utf8("")));
  ASSERT_EQ(TK_OK, v.setUnicode(6, nullptr));

  EXPECT_EQ(NUMBER_DATA_TYPE, v.getDataType(0));
  EXPECT_EQ("2C 81", hex(static_cast<const TKBYTE *>(v.getDataPtr(0)), v.getDataLength(0)));
  TKINT i = 0;
  TKINT64 i64 = 0;
  TKUINT64 ui64 = 0;
  TKUINT ui = 0;
  EXPECT_EQ(TK_OK, v.getINT(0, &i));
  EXPECT_EQ(-300, i);
  EXPECT_EQ(DB_ERR_NUMBER_OVERFLOW, v.getUINT(0, &ui));
  EXPECT_EQ(TK_OK, v.getINT64(1, &i64));
  EXPECT_EQ(INT64_MIN, i64);
  EXPECT_EQ(TK_OK, v.getUINT64(2, &ui64));
  EXPECT_EQ(~static_cast<TKUINT64>(0), ui64);
  EXPECT_EQ(TK_ERR_NUM_OVERFLOW, v.getINT64(2, &i64));

  // Text: the UTF-8 pointer is past the count and counts the NUL.
  EXPECT_EQ(TEXT_DATA_TYPE, v.getDataType(3));
  const TKBYTE *puc = nullptr;
  TKUINT uiLen = 0;
  ASSERT_EQ(TK_OK, v.getUTF8Ptr(3, &puc, &uiLen));
  ASSERT_EQ(8u, uiLen);
  EXPECT_EQ(std::string("h\xC3\xA9llo "), std::string(reinterpret_cast<const char *>(puc), 7));
  EXPECT_EQ(0, puc[7]);
  TKBYTE ucBuf[32];
  uiLen = sizeof(ucBuf);
  ASSERT_EQ(TK_OK, v.getUTF8(3, ucBuf, &uiLen));
  EXPECT_STREQ("h\xC3\xA9llo ", reinterpret_cast<char *>(ucBuf));
  TKUINT16 *puzOut = nullptr;
  ASSERT_EQ(TK_OK, v.getUnicode(4, &puzOut));
  ASSERT_NE(nullptr, puzOut);
  EXPECT_EQ(0, memcmp(uzText, puzOut, sizeof(uzText)));
  f_free(&puzOut);
  TKBYTE ucDyna[8];
  F_DynaBuf dyna(ucDyna, sizeof(ucDyna));
  ASSERT_EQ(TK_OK, v.getUnicode(4, &dyna));
  EXPECT_EQ(sizeof(uzText), dyna.getDataLength());
  // Empty text is a value of length 0: a null pointer and success.
  EXPECT_EQ(TEXT_DATA_TYPE, v.getDataType(5));
  EXPECT_EQ(0u, v.getDataLength(5));
  EXPECT_EQ(TEXT_DATA_TYPE, v.getDataType(6));
  EXPECT_EQ(nullptr, v.getDataPtr(5));
  EXPECT_EQ(TK_OK, v.getUTF8Ptr(5, &puc, &uiLen));
  EXPECT_EQ(nullptr, puc);
  EXPECT_EQ(0u, uiLen);
  EXPECT_EQ(TK_OK, v.getUnicode(5, &puzOut));
  EXPECT_EQ(nullptr, puzOut);
  // Types that do not convert.
  EXPECT_EQ(DB_ERR_BAD_DATA_TYPE, v.getUTF8Ptr(0, &puc, &uiLen));
  ASSERT_EQ(TK_OK, v.setBinary(7, "\x01\x02\x03", 3));
  EXPECT_EQ(TK_ERR_BAD_CHAR, v.getUnicode(7, &puzOut));
  // getBinary copies what fits; a null buffer measures.
  uiLen = 2;
  ASSERT_EQ(TK_OK, v.getBinary(7, ucBuf, &uiLen));
  EXPECT_EQ(2u, uiLen);
  EXPECT_EQ("01 02", hex(ucBuf, 2));
  uiLen = 0;
  ASSERT_EQ(TK_OK, v.getBinary(7, nullptr, &uiLen));
  EXPECT_EQ(3u, uiLen);
  // Bad UTF-8 is refused.
  EXPECT_EQ(TK_ERR_BAD_UTF8, v.setUTF8(8, utf8("\xC3"), 1));
}

// Name ids, node ids and the truncation flags.
TEST_F(IxKeyVector, ComponentFlags) {
  F_DataVector v;
  ASSERT_EQ(TK_OK, v.setNameId(0, 12, true, true));
  EXPECT_EQ(12u, v.getNameId(0));
  EXPECT_TRUE(v.isAttr(0));
  EXPECT_TRUE(v.isDataComponent(0));
  EXPECT_FALSE(v.isKeyComponent(0));
  ASSERT_EQ(TK_OK, v.setNameId(0, 13, false, false));
  EXPECT_FALSE(v.isAttr(0));
  EXPECT_FALSE(v.isDataComponent(0));
  EXPECT_TRUE(v.isKeyComponent(0));
  // A component without a name id is neither.
  ASSERT_EQ(TK_OK, v.setID(1, 44));
  EXPECT_EQ(44u, v.getID(1));
  EXPECT_FALSE(v.isKeyComponent(1));
  EXPECT_FALSE(v.isDataComponent(1));
  EXPECT_EQ(0u, v.getNameId(1));
  // Truncation flags need a value.
  v.setRightTruncated(1);
  v.setLeftTruncated(1);
  v.setRightTruncated(9);
  EXPECT_FALSE(v.isRightTruncated(1));
  EXPECT_FALSE(v.isLeftTruncated(1));
  EXPECT_EQ(2u, v.getNumElements());
  ASSERT_EQ(TK_OK, v.setUTF8(1, utf8("x")));
  v.setRightTruncated(1);
  v.setLeftTruncated(1);
  EXPECT_TRUE(v.isRightTruncated(1));
  EXPECT_TRUE(v.isLeftTruncated(1));
  v.clearLeftTruncated(1);
  EXPECT_TRUE(v.isRightTruncated(1));
  EXPECT_FALSE(v.isLeftTruncated(1));
  v.clearRightTruncated(1);
  EXPECT_FALSE(v.isRightTruncated(1));
}

// The edge cases of vectors and the keys they make, one row each.
TEST_F(IxKeyVector, EdgeCases) {
  F_Dict *pDict = dict_test::newOpenedDict();
  ASSERT_NE(nullptr, pDict);
  // Key 1 a text element, key 2 a number element, data 1 a text element,
  // data 2 a binary element.
  IXD *pIxd = ixkey_test::buildIndex(pDict, 1, 0,
                                     {{-1, 20, ICD_ON_VALUE | TEXT_DATA_TYPE, 1, 0},
                                      {-1, 21, ICD_ON_VALUE | NUMBER_DATA_TYPE, 2, 0},
                                      {-1, 22, TEXT_DATA_TYPE, 0, 1},
                                      {-1, 23, BINARY_DATA_TYPE, 0, 2}});
  IXD *pRootIxd = ixkey_test::buildIndex(pDict, 2, 0, {{-1, ELM_ROOT_TAG, ICD_ON_PRESENCE, 1, 0}});
  ASSERT_TRUE(pIxd && pRootIxd);

  struct Case {
    const char *pszName;
    std::function<void()> check;
  } cases[] = {
      {"a component without a value: type 15, length 0, getBinary 0xC006 and length 0",
       [] {
         F_DataVector v;
         ASSERT_EQ(TK_OK, v.setID(2, 5));
         EXPECT_EQ(VECT_NO_DATA_TYPE, v.getDataType(2));
         EXPECT_EQ(VECT_NO_DATA_TYPE, v.getDataType(7));
         EXPECT_EQ(0u, v.getDataLength(2));
         TKBYTE uc[4];
         TKUINT uiLen = sizeof(uc);
         EXPECT_EQ(TK_ERR_NOT_FOUND, v.getBinary(2, uc, &uiLen));
         EXPECT_EQ(0u, uiLen);
         uiLen = sizeof(uc);
         EXPECT_EQ(TK_ERR_NOT_FOUND, v.getBinary(7, uc, &uiLen));
         EXPECT_EQ(0u, uiLen);
         TKUINT ui;
         EXPECT_EQ(TK_ERR_NOT_FOUND, v.getUINT(2, &ui));
       }},
      {"component 10 of a new vector makes 0-9 exist with all fields zero",
       [] {
         F_DataVector v;
         ASSERT_EQ(TK_OK, v.setNameId(10, 3, false, false));
         ASSERT_EQ(11u, v.getNumElements());
         const F_VECTOR_ELEMENT zero{};
         for (TKUINT ui = 0; ui < 10; ui++) {
           EXPECT_EQ(0, memcmp(&zero, v.getVectorElement(ui), sizeof(zero))) << ui;
         }
       }},
      {"a shorter long value reuses its place, a longer one takes the next multiple of 8",
       [] {
         F_DataVector v;
         const Bytes b(40, 1);
         ASSERT_EQ(TK_OK, v.setBinary(0, b.data(), 13));
         ASSERT_EQ(TK_OK, v.setBinary(0, b.data(), 9));
         EXPECT_EQ(0u, v.getVectorElement(0)->value.uiOffset);
         ASSERT_EQ(TK_OK, v.setBinary(0, b.data(), 14));
         EXPECT_EQ(16u, v.getVectorElement(0)->value.uiOffset);
       }},
      {"an empty text has a value of length 0 and a key word of the caller flag alone",
       [pIxd] {
         F_DataVector v;
         ASSERT_EQ(TK_OK, v.setUTF8(0, utf8("")));
         EXPECT_EQ(VECT_SLOT_HAS_DATA, v.getVectorElement(0)->uiFlags);
         EXPECT_EQ("00 10 00 00", hex(outKey(v, pIxd, 0, SEARCH_KEY_FLAG)));
         EXPECT_EQ("00 00 00 00", hex(outKey(v, pIxd, 0, 0)));
       }},
      {"a key component the vector lacks is word 0; trailing empty data is not counted",
       [pIxd] {
         F_DataVector v;
         ASSERT_EQ(TK_OK, v.setUINT(1, 7));
         ASSERT_EQ(TK_OK, v.setUTF8(2, utf8("q")));
         EXPECT_EQ("00 00 02 10 C8 07", hex(outKey(v, pIxd, 0, SEARCH_KEY_FLAG)));
         TKBYTE uc[16];
         memset(uc, 0xEE, sizeof(uc));
         TKUINT uiLen = 0;
         ASSERT_EQ(TK_OK, v.outputData(pIxd, uc, sizeof(uc), &uiLen));
         EXPECT_EQ(4u, uiLen);
         EXPECT_EQ("03 01 71 00 00 EE", hex(uc, 6));
       }},
      {"inputKey of a root presence component reports the key's element number",
       [pRootIxd] {
         const Bytes key = bytes({0x04, 0x00, 0x00, 0x00, 0x01, 0x2C, 0x05, 0x07});
         F_DataVector v;
         ASSERT_EQ(TK_OK, v.inputKey(pRootIxd, key.data(), static_cast<TKUINT>(key.size())));
         EXPECT_EQ(300u, v.getNameId(0));
         TKUINT ui = 0;
         EXPECT_EQ(TK_OK, v.getUINT(0, &ui));
         EXPECT_EQ(300u, ui);
         EXPECT_EQ(5u, v.getDocumentID());
         EXPECT_EQ(7u, v.getID(0));
       }},
      {"a last length word that says more bytes than remain is 0xC012",
       [pIxd] {
         const Bytes key = bytes({0x00, 0x00, 0x03, 0x00, 0xC8, 0x07});
         F_DataVector v;
         EXPECT_EQ(TK_ERR_BTREE_ERROR,
                   v.inputKey(pIxd, key.data(), static_cast<TKUINT>(key.size())));
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pszName);
    c.check();
  }
  pDict->Release();
}

} // namespace
