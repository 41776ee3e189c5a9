// XML character classes and the process's XML object.
#include <gtest/gtest.h>

#include "support/seams.h"
#include "support/text_env.h"
#include "support/toolkit_env.h"
#include "umbo/umbo.h"

namespace {

class XmlChars : public ::testing::Test {
protected:
  // Each test sets up an object of its own, independent of the process's slot. The assertion stops
  // the test if the class table could not be built.
  void SetUp() override { ASSERT_EQ(TK_OK, m_xml.setup()); }
  F_XML m_xml;
};

TEST_F(XmlChars, Classes) {
  // The classes are separate bits, so every row checks all predicates, including those that must
  // say no. A letter has no bit of its own, being a base character or an ideograph.
  enum { BASE = 1, IDEO = 2, COMB = 4, DIGIT = 8, EXT = 16, WS = 32 };
  // Several rows are neighbours across a range end, such as 0xD7A3 with 0xD7A4 and 0x9FA5 with
  // 0x9FA6. 0x00D7 and 0x00F7 are gaps among the Latin letters, and '_' and ':' belong to no class
  // although names may contain them.
  const struct {
    TKUINT16 uChar;
    int iClasses;
  } rows[] = {
      {'A', BASE},     {0x00E9, BASE}, {0xAC00, BASE}, {0xD7A3, BASE},  {0x4E00, IDEO},
      {0x9FA5, IDEO},  {0x3007, IDEO}, {0x3021, IDEO}, {0x0660, DIGIT}, {'0', DIGIT},
      {0x0F29, DIGIT}, {0x00B7, EXT},  {0x30FE, EXT},  {0x0300, COMB},  {0x309A, COMB},
      {0xD7A4, 0},     {0xFFFF, 0},    {0x00D7, 0},    {0x00F7, 0},     {0x0000, 0},
      {0x09, WS},      {0x0A, WS},     {0x0D, WS},     {0x20, WS},      {0xA0, 0},
      {0x0B, 0},       {0x9FA6, 0},    {'_', 0},       {':', 0},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.uChar);
    EXPECT_EQ((r.iClasses & BASE) != 0, m_xml.isBaseChar(r.uChar));
    EXPECT_EQ((r.iClasses & IDEO) != 0, m_xml.isIdeographic(r.uChar));
    EXPECT_EQ((r.iClasses & (BASE | IDEO)) != 0, m_xml.isLetter(r.uChar));
    EXPECT_EQ((r.iClasses & COMB) != 0, m_xml.isCombiningChar(r.uChar));
    EXPECT_EQ((r.iClasses & DIGIT) != 0, m_xml.isDigit(r.uChar));
    EXPECT_EQ((r.iClasses & EXT) != 0, m_xml.isExtender(r.uChar));
    EXPECT_EQ((r.iClasses & WS) != 0, m_xml.isWhitespace(r.uChar));
  }
}

TEST_F(XmlChars, NameCharacters) {
  for (TKUINT16 c :
       std::initializer_list<TKUINT16>{'a', '7', '-', '.', '_', 0x0300, 0x00B7, 0x4E00}) {
    EXPECT_TRUE(m_xml.isNCNameChar(c)) << c;
    EXPECT_TRUE(m_xml.isNameChar(c)) << c;
  }
  // The colon is the one character that separates the two name classes.
  EXPECT_FALSE(m_xml.isNCNameChar(':'));
  EXPECT_TRUE(m_xml.isNameChar(':'));
  for (TKUINT16 c : std::initializer_list<TKUINT16>{' ', '/', '@', 0x00D7}) {
    EXPECT_FALSE(m_xml.isNameChar(c)) << c;
  }
  // Over the whole range, the name classes are the union of the others.
  for (TKUINT uiChar = 0; uiChar <= 0xFFFF; uiChar++) {
    const TKUINT16 c = static_cast<TKUINT16>(uiChar);
    const bool bNCName = m_xml.isLetter(c) || m_xml.isDigit(c) || m_xml.isCombiningChar(c) ||
                         m_xml.isExtender(c) || c == '-' || c == '.' || c == '_';
    ASSERT_EQ(bNCName, m_xml.isNCNameChar(c)) << uiChar;
    ASSERT_EQ(bNCName || c == ':', m_xml.isNameChar(c)) << uiChar;
  }
}

// The table for readers that look at every character gives the object's
// own answers below 0x80.
TEST_F(XmlChars, AsciiClassesAgreeWithTheObject) {
  for (TKUINT16 c = 0; c < 0x80; c++) {
    SCOPED_TRACE(c);
    const TKBYTE uc = gv_ucXmlAsciiClass[c];
    EXPECT_EQ(m_xml.isWhitespace(c), (uc & XML_ASCII_WHITESPACE) != 0);
    // ':' is no letter, so its name-start bit must be clear, although isNameValid accepts ":x". A
    // reader that goes by this bit has to deal with a leading colon itself.
    EXPECT_EQ(m_xml.isLetter(c) || c == '_', (uc & XML_ASCII_NAME_START) != 0);
    EXPECT_EQ(m_xml.isNameChar(c), (uc & XML_ASCII_NAME) != 0);
    EXPECT_EQ(m_xml.isNCNameChar(c), (uc & XML_ASCII_NCNAME) != 0);
  }
}

TEST_F(XmlChars, NameValid) {
  // A digit, '-' or '.' may continue a name but not begin one, and an empty name is invalid.
  const struct {
    const char *pszName;
    bool bValid;
  } rows[] = {{"_a1", true}, {":x", true}, {"a.b-c", true}, {"\xE9t\xE9", true}, {"1a", false},
              {"-a", false}, {"", false},  {"a b", false},  {".a", false},       {"a/", false}};
  for (const auto &r : rows) {
    const TKBYTE *psz = reinterpret_cast<const TKBYTE *>(r.pszName);
    EXPECT_EQ(r.bValid, m_xml.isNameValid(nullptr, psz)) << r.pszName;
    TKUINT16 uzName[16];
    size_t i = 0;
    // Each byte becomes one 16-bit unit, so both forms of the name must get the same answer. This
    // holds for "\xE9t\xE9" because the byte form is read one character per byte, not as UTF-8.
    for (; psz[i]; i++) {
      uzName[i] = psz[i];
    }
    uzName[i] = 0;
    EXPECT_EQ(r.bValid, m_xml.isNameValid(uzName, nullptr)) << r.pszName;
  }
  // When both forms are given, both must be valid: the good 16-bit name does not rescue "9x". A
  // null form is skipped, so two nulls count as valid.
  const TKUINT16 uzGood[] = {0x4E00, 'x', 0};
  EXPECT_TRUE(m_xml.isNameValid(uzGood, reinterpret_cast<const TKBYTE *>("ok")));
  EXPECT_FALSE(m_xml.isNameValid(uzGood, reinterpret_cast<const TKBYTE *>("9x")));
  EXPECT_TRUE(m_xml.isNameValid(nullptr, nullptr));
}

// Of the two quote characters, the apostrophe is allowed in a public identifier and the double
// quote is not. Line feed is accepted here, while carriage return and tab are refused.
TEST_F(XmlChars, PubidAndQuotes) {
  EXPECT_TRUE(m_xml.isPubidChar(0x0A));
  EXPECT_FALSE(m_xml.isPubidChar(0x0D));
  EXPECT_FALSE(m_xml.isPubidChar('"'));
  std::string pubid = " !#$%'()*+,-./0123456789:;=?@ABCXYZ_abcxyz";
  for (char c : pubid) {
    EXPECT_TRUE(m_xml.isPubidChar(static_cast<TKBYTE>(c))) << c;
  }
  for (TKUINT16 c :
       std::initializer_list<TKUINT16>{'\t', '&', '<', '>', '[', '\\', '`', '{', '~', 0x00E9}) {
    EXPECT_FALSE(m_xml.isPubidChar(c)) << c;
  }
  EXPECT_TRUE(m_xml.isQuoteChar('"'));
  EXPECT_TRUE(m_xml.isQuoteChar('\''));
  EXPECT_FALSE(m_xml.isQuoteChar('`'));
}

TEST(XmlObject, SetupWithoutMemory) {
  F_XML xml;
  {
    // A failed set-up must leave an object that can still be asked. Without its table it answers
    // no, even for 'A', and a later set-up makes it work.
    umbo_test::ScopedAllocFailure fail(umbo_test::ScopedAllocFailure::kAll);
    EXPECT_EQ(TK_ERR_MEM, xml.setup());
  }
  EXPECT_FALSE(xml.isLetter('A'));
  // A second set-up replaces the table.
  ASSERT_EQ(TK_OK, xml.setup());
  ASSERT_EQ(TK_OK, xml.setup());
  EXPECT_TRUE(xml.isLetter('A'));
}

TEST(XmlObject, ProcessSlot) {
  // The test fills and empties the process-wide slot itself, so it has to start with the slot
  // empty.
  umbo_test::ToolkitStopped stopped;
  ASSERT_EQ(nullptr, f_getXmlObjPtr());
  ASSERT_EQ(TK_OK, f_initXmlObject());
  IF_XML *pXml = nullptr;
  ASSERT_EQ(TK_OK, AmbGetXMLObject(&pXml));
  EXPECT_EQ(f_getXmlObjPtr(), pXml);
  // One reference belongs to the slot and one to the caller of AmbGetXMLObject. The caller gives
  // its own back with Release, and f_freeXmlObject then gives up the slot's.
  EXPECT_EQ(2, pXml->getRefCount());
  EXPECT_TRUE(pXml->isWhitespace(' '));
  pXml->Release();
  f_freeXmlObject();
  EXPECT_EQ(nullptr, f_getXmlObjPtr());
  // Freeing an empty slot does nothing.
  f_freeXmlObject();

  // The object itself, or its table, cannot be allocated.
  for (TKUINT64 uiFailAt : {1, 2}) {
    {
      umbo_test::ScopedAllocFailure fail(uiFailAt);
      EXPECT_EQ(TK_ERR_MEM, f_initXmlObject());
    }
    // Whichever of the two allocations fails, the slot must stay null, so that nobody gets an
    // object without its table.
    EXPECT_EQ(nullptr, f_getXmlObjPtr());
  }
}

} // namespace
