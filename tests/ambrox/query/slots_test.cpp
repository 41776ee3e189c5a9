// The interface slots this layer serves: the database system's data vector
// (30) and text comparisons (70-72), and the handle's key retrieval (19).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ambrox/query/datavector.h"
#include "support/ixkey_support.h"
#include "support/storage_fixture.h"

using ixkey_test::utf8;

namespace {

// Each test gets its own database system, allocated in SetUp and released in TearDown.
class IxKeySlots : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(TK_OK, AmbAllocDbSystem(&m_pSys)); }
  void TearDown() override {
    // Also reached when the allocation in SetUp failed, with the pointer still null.
    if (m_pSys) {
      m_pSys->Release();
    }
  }
  IF_DbSystem *m_pSys = nullptr;
};

// Turns UTF-8 into 16-bit characters with a closing zero, so the same table rows can drive the
// Unicode comparison.
std::vector<TKUINT16> wide(const std::string &s) {
  std::vector<TKUINT16> v;
  const TKBYTE *puc = utf8(s.c_str());
  const TKBYTE *pucEnd = puc + s.size();
  TKUINT16 uz = 0;
  // The reader moves puc forward itself. The loop ends at the end of the text, at a failed read or
  // at a zero character.
  while (puc < pucEnd && f_getCharFromUTF8Buf(&puc, pucEnd, &uz) == TK_OK && uz) {
    v.push_back(uz);
  }
  // Added even for an empty text, so the vector has at least one element and callers can subtract
  // the terminator.
  v.push_back(0);
  return v;
}

// Slot 30: a fresh vector with one reference.
TEST_F(IxKeySlots, CreateDataVector) {
  IF_DataVector *pVector = nullptr;
  ASSERT_EQ(TK_OK, m_pSys->createIFDataVector(&pVector));
  ASSERT_NE(nullptr, pVector);
  // The caller holds the only reference, so the single Release at the end frees the vector.
  EXPECT_EQ(1, pVector->getRefCount());
  EXPECT_EQ(0u, pVector->getDocumentID());
  EXPECT_EQ(VECT_NO_DATA_TYPE, pVector->getDataType(0));
  ASSERT_EQ(TK_OK, pVector->setUTF8(3, utf8("x")));
  // Setting element 3 of an empty vector makes the count 4, since elements 0 to 2 are counted
  // although unset. The count is read through F_DataVector.
  EXPECT_EQ(4u, static_cast<F_DataVector *>(pVector)->getNumElements());
  IF_DataVector *pOther = nullptr;
  ASSERT_EQ(TK_OK, m_pSys->createIFDataVector(&pOther));
  EXPECT_NE(pVector, pOther);
  // Element 3 was set in the first vector only, so the second one shares no data with it.
  EXPECT_EQ(VECT_NO_DATA_TYPE, pOther->getDataType(3));
  pOther->Release();
  pVector->Release();
}

// Slots 70-72 give the toolkit's results. The toolkit's wildcard
// comparison is not antisymmetric, so wildcard rows check 0 or not 0 only.
TEST_F(IxKeySlots, TextComparisons) {
  struct Case {
    const char *pszLeft;
    bool bLeftWild;
    const char *pszRight;
    bool bRightWild;
    TKUINT uiRules;
    TKUINT uiLanguage;
    int iZero; // -1: compare the exact result, 1: must be 0, 2: must not be 0
  } cases[] = {
      {"abc", false, "abd", false, 0, 0, -1},
      {"abd", false, "abc", false, 0, 0, -1},
      {"Abc", false, "aBC", false, COMPARE_CASE_INSENSITIVE, 0, -1},
      {"Abc", false, "aBC", false, 0, 0, -1},
      {"a  b", false, "a b", false, COMPARE_COMPRESS_WHITESPACE, 0, -1},
      {"a-b", false, "ab", false, COMPARE_NO_DASHES, 5, -1},
      {"\xC3\xA9t\xC3\xA9", false, "ete", false, 0, 0, -1},
      {"\xE3\x81\x82", false, "\xE3\x82\xA2", false, 0, 34, -1},
      {"abc", false, "a*", true, 0, 0, 1},
      {"abc", false, "*d", true, 0, 0, 2},
      {"*d", true, "abc", false, 0, 0, 2},
      {"a*c", true, "abbbc", false, 0, 0, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.pszLeft) + " / " + c.pszRight);
    // Named strings keep the text alive for the calls below and supply the byte lengths.
    const std::string l = c.pszLeft, r = c.pszRight;
    // The two start values differ, so if neither call wrote a result the equality check would
    // still fail.
    TKINT iSlot = 99, iTk = 98;
    ASSERT_EQ(TK_OK, m_pSys->compareUTF8Strings(utf8(l.c_str()), static_cast<TKUINT>(l.size()),
                                                c.bLeftWild, utf8(r.c_str()),
                                                static_cast<TKUINT>(r.size()), c.bRightWild,
                                                c.uiRules, c.uiLanguage, &iSlot));
    ASSERT_EQ(TK_OK,
              f_compareUTF8Strings(utf8(l.c_str()), static_cast<TKUINT>(l.size()), c.bLeftWild,
                                   utf8(r.c_str()), static_cast<TKUINT>(r.size()), c.bRightWild,
                                   static_cast<TKUINT32>(c.uiRules), c.uiLanguage, &iTk));
    const std::vector<TKUINT16> lw = wide(l), rw = wide(r);
    TKINT iSlotW = 97, iTkW = 96;
    // Lengths are in bytes and leave out the terminator: "abc" is 4 elements, and 4 * 2 - 2 gives
    // 6.
    ASSERT_EQ(TK_OK, m_pSys->compareUnicodeStrings(
                         lw.data(), static_cast<TKUINT>(lw.size() * 2 - 2), c.bLeftWild, rw.data(),
                         static_cast<TKUINT>(rw.size() * 2 - 2), c.bRightWild, c.uiRules,
                         c.uiLanguage, &iSlotW));
    ASSERT_EQ(TK_OK, f_compareUnicodeStrings(
                         lw.data(), static_cast<TKUINT>(lw.size() * 2 - 2), c.bLeftWild, rw.data(),
                         static_cast<TKUINT>(rw.size() * 2 - 2), c.bRightWild,
                         static_cast<TKUINT32>(c.uiRules), c.uiLanguage, &iTkW));
    // Plain rows require the slot to return exactly what the toolkit returns, in both encodings.
    if (c.iZero < 0) {
      EXPECT_EQ(iTk, iSlot);
      EXPECT_EQ(iTkW, iSlotW);
    } else {
      // Both sides are truth values: 1 in the table demands a zero result and 2 demands a nonzero
      // one. "abc" against a* must give 0, against *d it must not.
      EXPECT_EQ(c.iZero == 1, iSlot == 0);
      EXPECT_EQ(c.iZero == 1, iTk == 0);
      EXPECT_EQ(c.iZero == 1, iSlotW == 0);
    }
  }

  struct Sub {
    const char *pszText;
    const char *pszSub;
    TKUINT uiRules;
    // The answer fixed by the table. "LO W" is found in "hello world" only without case, and "o w"
    // is found across three spaces once they are compressed.
    bool bExists;
  } subs[] = {
      {"hello world", "lo w", 0, true},
      {"hello world", "LO W", 0, false},
      {"hello world", "LO W", COMPARE_CASE_INSENSITIVE, true},
      {"hello world", "xyz", 0, false},
      {"hello   world", "o w", COMPARE_COMPRESS_WHITESPACE, true},
  };
  for (const auto &s : subs) {
    // Both start as the opposite of the expected answer, so a call that leaves its output alone is
    // noticed.
    bool bSlot = !s.bExists, bTk = !s.bExists;
    ASSERT_EQ(TK_OK, m_pSys->utf8IsSubStr(utf8(s.pszText), utf8(s.pszSub), s.uiRules, 0, &bSlot));
    ASSERT_EQ(TK_OK, f_utf8IsSubStr(utf8(s.pszText), utf8(s.pszSub),
                                    static_cast<TKUINT32>(s.uiRules), 0, &bTk));
    // The first check compares the slot with the toolkit, the second with the table, so a mistake
    // common to both is also caught.
    EXPECT_EQ(bTk, bSlot) << s.pszText << " / " << s.pszSub;
    EXPECT_EQ(s.bExists, bSlot) << s.pszText << " / " << s.pszSub;
  }
}

// Slot 19 through a handle from dbOpen: the dictionary's indexes of a new
// database are empty.
TEST_F(IxKeySlots, KeyRetrieveThroughTheHandle) {
  // Brings its own database system and database, and the calls below go through it rather than
  // through m_pSys.
  storage_test::StorageFixture fx;
  ASSERT_EQ(TK_OK, fx.setUp());
  IF_Db *pDb = nullptr;
  ASSERT_EQ(TK_OK,
            fx.dbSystem()->dbOpen(fx.dbPath().c_str(), nullptr, nullptr, nullptr, true, &pDb));
  IF_DataVector *pFound = nullptr;
  ASSERT_EQ(TK_OK, fx.dbSystem()->createIFDataVector(&pFound));
  // With no search key and no flags the search runs forward and meets the end at once; SEARCH_LAST
  // comes from the other side and reports the beginning instead.
  EXPECT_EQ(TK_ERR_EOF, pDb->keyRetrieve(AMBX_DICT_NUMBER_INDEX, nullptr, 0, pFound));
  EXPECT_EQ(TK_ERR_BOF, pDb->keyRetrieve(AMBX_DICT_NAME_INDEX, nullptr, SEARCH_LAST, pFound));
  // No index 1 is defined in the new database, which is a different error from an empty index.
  EXPECT_EQ(DB_ERR_BAD_INDEX, pDb->keyRetrieve(1, nullptr, 0, pFound));
  IF_DataVector *pSearch = nullptr;
  ASSERT_EQ(TK_OK, fx.dbSystem()->createIFDataVector(&pSearch));
  // Elements 0 and 1 fill the two components of the number index, in key order.
  ASSERT_EQ(TK_OK, pSearch->setUINT(0, 0xFFFFFE00));
  ASSERT_EQ(TK_OK, pSearch->setUINT(1, 1));
  // An exact search that fails reports not found, not the end of the index.
  EXPECT_EQ(TK_ERR_NOT_FOUND,
            pDb->keyRetrieve(AMBX_DICT_NUMBER_INDEX, pSearch, SEARCH_EXACT, pFound));
  // The retrievals above must leave no transaction open on the handle.
  EXPECT_EQ(AMBX_NO_TRANS, pDb->getTransType());
  // The interface forms of the vector reach the same index definitions.
  TKBYTE ucKey[MAX_KEY_BUF_SIZE];
  TKUINT uiLen = 0;
  ASSERT_EQ(TK_OK,
            pSearch->outputKey(pDb, AMBX_DICT_NUMBER_INDEX, 0, ucKey, sizeof(ucKey), &uiLen));
  // The first component is 4 bytes, high byte first: 0xFFFFFE00 gives FF FF FE 00. The second is 2
  // bytes, C8 01 for the number 1.
  EXPECT_EQ("04 00 FF FF FE 00 02 00 C8 01 00 00 00", ixkey_test::hex(ucKey, uiLen));
  EXPECT_EQ(AMBX_NO_TRANS, pDb->getTransType());
  // The vectors and then the handle are released before fx goes out of scope with the database.
  pSearch->Release();
  pFound->Release();
  pDb->Release();
}

} // namespace
