// The XML importer: documents, values, encodings and backslash sequences,
// references, trimming, and every error kind it reports.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "xml/xml_support.h"

using namespace xml_test;

namespace {

class XmlImport : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(TK_OK, m_db.create()); }

  F_Db *db() { return m_db.db(); }

  // The value of the first document's root (getUnicode), in UTF-8.
  std::string rootValue() {
    std::vector<IF_DOMNode *> docs = documents(db());
    std::string value = docs.empty() ? "<none>" : utf8(valueOf(db(), docs[0]));
    releaseAll(docs);
    return value;
  }
  // The first document read back.
  XNode firstTree() {
    XNode tree;
    std::vector<IF_DOMNode *> docs = documents(db());
    if (!docs.empty()) {
      EXPECT_EQ(TK_OK, readTree(db(), docs[0], &tree));
    }
    releaseAll(docs);
    return tree;
  }
  RCODE defineElement(const char *pszName, TKUINT uiType, TKUINT *puiId = nullptr) {
    TKUINT uiId = 0;
    RCODE rc = db()->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr);
    if (rc == TK_OK) {
      rc = db()->createElementDef(static_cast<const char *>(nullptr), pszName, uiType, &uiId,
                                  nullptr);
      rc = rc == TK_OK ? db()->transCommit(nullptr) : (db()->transAbort(), rc);
    }
    if (puiId) {
      *puiId = uiId;
    }
    return rc;
  }
  RCODE defineAttribute(const char *pszName, TKUINT uiType) {
    TKUINT uiId = 0;
    RCODE rc = db()->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr);
    if (rc == TK_OK) {
      rc = db()->createAttributeDef(static_cast<const char *>(nullptr), pszName, uiType, &uiId,
                                    nullptr);
      rc = rc == TK_OK ? db()->transCommit(nullptr) : (db()->transAbort(), rc);
    }
    return rc;
  }

  XmlDb m_db;
};

// ---------------------------------------------------------------------------
// Documents
// ---------------------------------------------------------------------------

TEST_F(XmlImport, ElementsAttributesAndTextBecomeNodes) {
  AMBX_IMPORT_STATS stats = {};
  ASSERT_EQ(TK_OK, importText(db(), "<r a='1' b=\"two\">\n\t<c>text</c>\n\t<d/>\n</r>\n", &stats));
  const XNode tree = firstTree();
  EXPECT_EQ(u"r", tree.name);
  EXPECT_EQ((std::vector<std::u16string>{u"{}a=1", u"{}b=two"}), tree.attrs);
  ASSERT_EQ(2u, tree.kids.size());
  EXPECT_EQ(u"c", tree.kids[0].name);
  EXPECT_EQ(u"text", tree.kids[0].value);
  EXPECT_EQ(u"d", tree.kids[1].name);
  EXPECT_FALSE(tree.kids[1].bHasValue);
  EXPECT_EQ(1u, stats.ui64Documents);
  EXPECT_EQ(3u, stats.ui64Elements);
  EXPECT_EQ(2u, stats.ui64Attributes);
  EXPECT_EQ(1u, stats.ui64Texts);
  EXPECT_EQ(0u, stats.ui64Lines); // kept by the importer only
}

// ---------------------------------------------------------------------------
// Errors: every kind the import can reach, with its status, line and column
// ---------------------------------------------------------------------------

// Definitions some rows need: a binary and a number element, a binary
// attribute, and an element whose child elements are unique.
class XmlImportErrors : public XmlImport {
protected:
  void SetUp() override {
    XmlImport::SetUp();
    ASSERT_EQ(TK_OK, defineElement("bin", BINARY_DATA_TYPE));
    ASSERT_EQ(TK_OK, defineElement("num", NUMBER_DATA_TYPE));
    ASSERT_EQ(TK_OK, defineAttribute("battr", BINARY_DATA_TYPE));
    TKUINT uiId = 0;
    ASSERT_EQ(TK_OK, db()->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
    ASSERT_EQ(TK_OK,
              db()->createUniqueElmDef(static_cast<const char *>(nullptr), "u", &uiId, nullptr));
    ASSERT_EQ(TK_OK, db()->transCommit(nullptr));
  }
};

TEST_F(XmlImportErrors, EveryKindWithStatusLineAndColumn) {
  const struct {
    const char *pszText;
    RCODE rc;
    TKUINT uiKind;
    TKUINT uiLine;
    TKUINT uiCol;
  } rows[] = {
      {"<a>< b/></a>", DB_ERR_XML_SYNTAX, 1, 1, 4},
      {"<a><!b/></a>", DB_ERR_XML_SYNTAX, 1, 1, 4},
      {"<xmlns/>", DB_ERR_XML_SYNTAX, 2, 1, 1},
      {"<a></XMLNS:a>", DB_ERR_XML_SYNTAX, 2, 1, 5},
      {"<a>\n</b>", DB_ERR_XML_SYNTAX, 3, 2, 2},
      // End tags that begin as their start tag's name does.
      {"<ab></a>", DB_ERR_XML_SYNTAX, 3, 1, 6},
      {"<a><b></a></b></a>", DB_ERR_XML_SYNTAX, 3, 1, 8},
      {"<a></ab>", DB_ERR_XML_SYNTAX, 3, 1, 5},
      {"<a></a.b>", DB_ERR_XML_SYNTAX, 3, 1, 5},
      {"<a></a b>", DB_ERR_XML_SYNTAX, 5, 1, 7},
      {"<a xmlns='u'><b xmlns='v'></b></a xmlns>", DB_ERR_XML_SYNTAX, 5, 1, 34},
      {"<a xmlns:p='u'></p:a>", DB_ERR_XML_SYNTAX, 3, 1, 17},
      {"<p:a xmlns:p='u' xmlns:q='u'></q:a>", DB_ERR_XML_SYNTAX, 3, 1, 31},
      // The end tag's prefix has no prefix definition: the lookup's status.
      {"<a></a:a>", TK_ERR_NOT_FOUND, 0, 1, 8},
      {"<p:a/>", DB_ERR_XML_SYNTAX, 4, 1, 1},
      {"<a\n  q:x='1'/>", DB_ERR_XML_SYNTAX, 4, 2, 2},
      {"<a/ >", DB_ERR_XML_SYNTAX, 5, 1, 2},
      {"<!DOCTYPE a x>", DB_ERR_XML_SYNTAX, 5, 1, 12},
      {"x<a/>", DB_ERR_XML_SYNTAX, 6, 1, 0},
      {"\n\n x<a/>", DB_ERR_XML_SYNTAX, 6, 3, 1},
      {"<a b/>", DB_ERR_XML_SYNTAX, 7, 1, 4},
      {"<a xmlns='u' xmlns='v'/>", DB_ERR_XML_SYNTAX, 8, 1, 13},
      {"<a xmlns:p='u' xmlns:p='v'/>", DB_ERR_XML_SYNTAX, 9, 1, 15},
      {"<?xml version='1.0'>", DB_ERR_XML_SYNTAX, 10, 1, 19},
      {"<!DOCTYPE a [<!FOO>]>", DB_ERR_XML_SYNTAX, 11, 1, 13},
      {"<!DOCTYPE a [<!ATTLIST a >]>", DB_ERR_XML_SYNTAX, 12, 1, 25},
      {"<!DOCTYPE a [<!ENTITY e SYSTEM 'x' y>]>", DB_ERR_XML_SYNTAX, 13, 1, 35},
      {"<!DOCTYPE a [<!NOTATION n FOO>]>", DB_ERR_XML_SYNTAX, 14, 1, 26},
      {"<!DOCTYPE a [<!ATTLIST a b NOTATION x>]>", DB_ERR_XML_SYNTAX, 15, 1, 36},
      {"<!DOCTYPE a [<!ATTLIST a b (x y) #IMPLIED>]>", DB_ERR_XML_SYNTAX, 16, 1, 30},
      {"<!DOCTYPE a [<!ELEMENT a (b c)>]>", DB_ERR_XML_SYNTAX, 16, 1, 28},
      {"<!DOCTYPE a [<!ATTLIST a b (x|) #IMPLIED>]>", DB_ERR_XML_SYNTAX, 17, 1, 30},
      {"<!DOCTYPE a [<!ATTLIST a b FOO #IMPLIED>]>", DB_ERR_XML_SYNTAX, 18, 1, 27},
      {"<!DOCTYPE a [<!ATTLIST a b CDATA #FOO>]>", DB_ERR_XML_SYNTAX, 19, 1, 33},
      {"<!DOCTYPE a [<!ELEMENT a (#FOO)>]>", DB_ERR_XML_SYNTAX, 20, 1, 26},
      {"<!DOCTYPE a [<!ELEMENT a (#PCDATA|b)>]>", DB_ERR_XML_SYNTAX, 21, 1, 36},
      {"<!DOCTYPE a [<!ELEMENT a (b|)>]>", DB_ERR_XML_SYNTAX, 22, 1, 28},
      {"<!DOCTYPE a [<!ELEMENT a (b|c,d)>]>", DB_ERR_XML_SYNTAX, 23, 1, 29},
      {"<a><?xml-stylesheet x?></a>", DB_ERR_XML_SYNTAX, 24, 1, 5},
      {"<?XmL x?><a/>", DB_ERR_XML_SYNTAX, 24, 1, 2},
      {"<1a/>", DB_ERR_XML_SYNTAX, 25, 1, 1},
      {"<a:/>", DB_ERR_XML_SYNTAX, 25, 1, 3},
      {"<a:b:c/>", DB_ERR_XML_SYNTAX, 26, 1, 4},
      {"<?xml vers='1.0'?>", DB_ERR_XML_SYNTAX, 27, 1, 6},
      {"<?xml version='1.1'?>", DB_ERR_XML_SYNTAX, 28, 1, 14},
      {"<?xml version='1.0' encoding='latin1'?>", DB_ERR_XML_SYNTAX, 29, 1, 29},
      // The byte-order marks of UTF-16 are refused where they stand; the
      // first bytes of a UTF-8 mark without the rest are read as they are.
      {"\xFF\xFE<\x00a\x00/\x00>\x00", DB_ERR_XML_SYNTAX, 29, 1, 0},
      {"\xFE\xFF\x00<\x00a\x00/\x00>", DB_ERR_XML_SYNTAX, 29, 1, 0},
      {"\xEF\xBB<a/>", DB_ERR_XML_SYNTAX, 6, 1, 0},
      {"<?xml version='1.0' standalone='maybe'?>", DB_ERR_XML_SYNTAX, 30, 1, 31},
      {"<!DOCTYPE a SYSTEM 'abc\n'>", DB_ERR_XML_SYNTAX, 31, 1, 23},
      {"<a>&lt</a>", DB_ERR_XML_SYNTAX, 32, 1, 6},
      {"<!DOCTYPE a [%pe]>", DB_ERR_XML_SYNTAX, 32, 1, 16},
      {"<a>&#65\n</a>", DB_ERR_XML_SYNTAX, 33, 1, 7},
      {"<a>&#X41;</a>", DB_ERR_XML_SYNTAX, 34, 1, 5},
      {"<a>&#0;</a>", DB_ERR_XML_SYNTAX, 34, 1, 3},
      {"<a>&#x10000;</a>", DB_ERR_XML_SYNTAX, 34, 1, 3},
      {"<a b='&#12a;'/>", DB_ERR_XML_SYNTAX, 34, 1, 10},
      {"<a>&nbsp;</a>", TK_ERR_UNSUPPORTED, 35, 1, 3},
      {"<a b=1/>", DB_ERR_XML_SYNTAX, 36, 1, 5},
      {"<!DOCTYPE a PUBLIC 'a{b' 'x'>", DB_ERR_XML_SYNTAX, 37, 1, 21},
      {"<a><?pi?></a>", DB_ERR_XML_SYNTAX, 38, 1, 7},
      {"<!DOCTYPE\n[", DB_ERR_XML_SYNTAX, 25, 2, 0},
      {"<!DOCTYPEa>", DB_ERR_XML_SYNTAX, 38, 1, 9},
      {"<bin>012</bin>", DB_ERR_XML_SYNTAX, 39, 1, 7},
      {"<bin>0x0x01</bin>", DB_ERR_XML_SYNTAX, 39, 1, 7},
      {"<bin>01 zz</bin>", DB_ERR_XML_SYNTAX, 39, 1, 8},
      {"<bin>0\n1</bin>", DB_ERR_XML_SYNTAX, 39, 1, 5},
      {"<a\n battr='0102 3'/>", DB_ERR_XML_SYNTAX, 40, 2, 7},
      {"<a battr='0x0x01'/>", DB_ERR_XML_SYNTAX, 40, 1, 9},
      {"<u><c/><c/></u>", DB_ERR_DUPLICATE_CHILD_ELEMENT, 46, 1, 8},
  };
  for (const auto &row : rows) {
    AMBX_IMPORT_STATS stats = {};
    EXPECT_EQ(row.rc, importText(db(), row.pszText, &stats)) << row.pszText;
    EXPECT_EQ(row.uiKind, stats.eErrorType) << row.pszText;
    EXPECT_EQ(row.uiLine, stats.ui64ErrLineNum) << row.pszText;
    EXPECT_EQ(row.uiCol, stats.ui64ErrLineOffset) << row.pszText;
  }
}

// A document that cannot be made: its collection does not exist, or is the
// engine's own maintenance collection, which the import refuses as the
// interface's createRootElement does.
TEST_F(XmlImportErrors, RootElementThatCannotBeMade) {
  const struct {
    TKUINT uiCollection;
    RCODE rc;
  } rows[] = {{1234, DB_ERR_BAD_COLLECTION}, {AMBX_MAINT_COLLECTION, TK_ERR_ILLEGAL_OP}};
  for (const auto &row : rows) {
    AMBX_IMPORT_STATS stats = {};
    EXPECT_EQ(row.rc, importText(db(), "<a/>", &stats, row.uiCollection)) << row.uiCollection;
    EXPECT_EQ(static_cast<TKUINT32>(XML_ERR_CREATING_ROOT_ELEMENT), stats.eErrorType);
  }
}

// A byte-order mark is looked for at the start of the input only: the
// marks of UTF-32 are refused there too, and a UTF-8 mark before a later
// document is text where an element should begin.
TEST_F(XmlImportErrors, ByteOrderMarksAtTheStartOfTheInputOnly) {
  const struct {
    std::string text;
    TKUINT uiKind;
  } rows[] = {
      {std::string("\0\0\xFE\xFF\0\0\0<", 8), XML_ERR_ENCODING_NOT_SUPPORTED},
      {std::string("\xFF\xFE\0\0<\0\0\0", 8), XML_ERR_ENCODING_NOT_SUPPORTED},
      // The second document's line restarts the count.
      {"<a/>\n\xEF\xBB\xBF<b/>", XML_ERR_EXPECTING_ELEMENT_LT},
  };
  for (const auto &row : rows) {
    AMBX_IMPORT_STATS stats = {};
    EXPECT_EQ(DB_ERR_XML_SYNTAX, importText(db(), row.text, &stats)) << row.text;
    EXPECT_EQ(row.uiKind, stats.eErrorType) << row.text;
    EXPECT_EQ(1u, stats.ui64ErrLineNum) << row.text;
    EXPECT_EQ(0u, stats.ui64ErrLineOffset) << row.text;
  }
}

// Failures that are not syntax errors carry no kind but the place where
// reading stopped.
TEST_F(XmlImportErrors, OtherFailuresReportWhereReadingStopped) {
  const std::string longName(129, 'n');
  const struct {
    std::string text;
    RCODE rc;
    TKUINT uiLine;
    TKUINT uiCol;
  } rows[] = {
      {"<" + longName + "/>", TK_ERR_BUFFER_OVERFLOW, 1, 129},
      {"<num>" + std::string(64, '1') + "</num>", TK_ERR_BUFFER_OVERFLOW, 1, 69},
      {"<?xml version='1.0' encoding='UTF-8'?>\n<a>\xF0\x9F\x98\x80</a>", TK_ERR_BAD_UTF8, 2, 3},
      {"<?xml version='1.0' encoding='utf-8'?>\n<a>\xC3</a>", TK_ERR_BAD_UTF8, 2, 3},
  };
  for (const auto &row : rows) {
    AMBX_IMPORT_STATS stats = {};
    EXPECT_EQ(row.rc, importText(db(), row.text, &stats)) << row.text;
    EXPECT_EQ(0u, stats.eErrorType) << row.text;
    EXPECT_EQ(row.uiLine, stats.ui64ErrLineNum) << row.text;
    EXPECT_EQ(row.uiCol, stats.ui64ErrLineOffset) << row.text;
  }
}

// An unknown name is defined, except in the engine's reserved namespace.
TEST_F(XmlImportErrors, UnknownNamesInTheReservedNamespace) {
  const std::string ns = "urn:ambrox:dictionary";
  EXPECT_EQ(DB_ERR_UNDEFINED_ELEMENT_NAME, importText(db(), "<x:zz xmlns:x='" + ns + "'/>"));
  EXPECT_EQ(DB_ERR_UNDEFINED_ATTRIBUTE_NAME,
            importText(db(), "<a xmlns:x='" + ns + "' x:zz='1'/>"));
  ASSERT_EQ(TK_OK, importText(db(), "<newname/>"));
  TKUINT uiId = 0;
  EXPECT_EQ(TK_OK, db()->getElementNameId(static_cast<const char *>(nullptr), "newname", &uiId));
}

// The prefix "xml" is bound in every document, but setting it on an
// attribute needs a prefix definition "xml", which the import does not
// make: the import fails with the status of setPrefix.
TEST_F(XmlImportErrors, TheXmlPrefixNeedsAPrefixDefinition) {
  EXPECT_EQ(DB_ERR_BAD_PREFIX, importText(db(), "<a xml:lang='en'/>"));
  TKUINT uiPrefix = 0;
  ASSERT_EQ(TK_OK, db()->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
  ASSERT_EQ(TK_OK, db()->createPrefixDef("xml", &uiPrefix));
  ASSERT_EQ(TK_OK, db()->transCommit(nullptr));
  ASSERT_EQ(TK_OK, importText(db(), "<a xml:lang='en'/>"));
  std::vector<IF_DOMNode *> docs = documents(db());
  XNode tree;
  ASSERT_EQ(TK_OK, readTree(db(), docs.back(), &tree));
  EXPECT_EQ((std::vector<std::u16string>{u"{http://www.w3.org/XML/1998/namespace}lang=en"}),
            tree.attrs);
  releaseAll(docs);
}

// ---------------------------------------------------------------------------
// Values and text rules
// ---------------------------------------------------------------------------

TEST_F(XmlImportErrors, TypedValues) {
  const struct {
    const char *pszText;
    const char *pszValue; // the root's value through getUnicode
  } rows[] = {
      {"<num>-12</num>", "-12"},
      {"<num>0x1F</num>", "31"},
      {"<num>12ab</num>", "12"},
      {"<num>  7 \n</num>", "7"},
      // A character above 0x7F ends the number: U+0131 (dotless i) is not 1.
      {"<num>&#x131;</num>", "0"},
      {"<num>4&#x131;2</num>", "4"},
      // Binary content: pairs with optional 0x, white space and commas
      // (getUnicode gives bytes as Base64).
      {"<bin>0x01, 0x02 ff</bin>", "AQL/"},
      {"<bin>\n\t0A0b\n</bin>", "Cgs="},
  };
  for (const auto &row : rows) {
    std::vector<IF_DOMNode *> old = documents(db());
    ASSERT_EQ(TK_OK, importText(db(), row.pszText)) << row.pszText;
    std::vector<IF_DOMNode *> docs = documents(db());
    ASSERT_EQ(old.size() + 1, docs.size());
    EXPECT_EQ(row.pszValue, utf8(valueOf(db(), docs.back()))) << row.pszText;
    releaseAll(old);
    releaseAll(docs);
  }
  // Binary attribute values end quietly at the first other character.
  ASSERT_EQ(TK_OK, importText(db(), "<a battr='01, 02 zz 03'/>"));
  std::vector<IF_DOMNode *> docs = documents(db());
  TKBYTE ucBytes[8] = {};
  TKUINT uiLen = 0;
  TKUINT uiAttr = 0;
  ASSERT_EQ(TK_OK, db()->getAttributeNameId(static_cast<const char *>(nullptr), "battr", &uiAttr));
  EXPECT_EQ(TK_OK,
            docs.back()->getAttributeValueBinary(db(), uiAttr, ucBytes, sizeof(ucBytes), &uiLen));
  EXPECT_EQ(2u, uiLen);
  EXPECT_EQ(0x01, ucBytes[0]);
  EXPECT_EQ(0x02, ucBytes[1]);
  releaseAll(docs);
}

// A start tag's attributes of every kind, in any order, each keep their
// value: plain text ones made together with the others (a binary one,
// prefixed ones, declarations, names defined by the import) between them,
// a name given twice, and more of them than one step makes.
TEST_F(XmlImportErrors, StartTagsMixingKindsOfAttributes) {
  auto u16 = [](const std::string &text) { return std::u16string(text.begin(), text.end()); };
  std::string many = "<r";
  std::vector<std::u16string> manyWant;
  for (int i = 0; i < 20; i++) {
    const std::string name = "m" + std::to_string(i);
    const std::string value = "v" + std::to_string(i);
    many += " " + name + "='" + value + "'";
    manyWant.push_back(u16("{}" + name + "=" + value));
  }
  many += "/>";
  std::sort(manyWant.begin(), manyWant.end());
  const struct {
    const char *pszText;
    std::vector<std::u16string> attrs;
  } rows[] = {
      {"<r z='1' battr='0A' a='two' c='' y='&#xE9;'/>",
       {u"{}a=two", u"{}battr=Cg==", u"{}c=", u"{}y=\u00E9", u"{}z=1"}},
      {"<r a='1' b='2' a='3'/>", {u"{}a=3", u"{}b=2"}},
      {"<r xmlns:p='urn:p' a='1' p:a='2' new1='3' b='4' xmlns='urn:d' new2='5'/>",
       {u"{urn:p}a=2", u"{}a=1", u"{}b=4", u"{}new1=3", u"{}new2=5"}},
      {many.c_str(), manyWant},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.pszText);
    std::vector<IF_DOMNode *> old = documents(db());
    ASSERT_EQ(TK_OK, importText(db(), row.pszText));
    std::vector<IF_DOMNode *> docs = documents(db());
    ASSERT_EQ(old.size() + 1, docs.size());
    XNode tree;
    ASSERT_EQ(TK_OK, readTree(db(), docs.back(), &tree));
    EXPECT_EQ(row.attrs, tree.attrs);
    releaseAll(old);
    releaseAll(docs);
  }
}

TEST_F(XmlImport, EncodingsBackslashesTrimmingAndReferences) {
  const struct {
    const char *pszName;
    std::string text;
    std::u16string value;
  } rows[] = {
      {"byte mode", "<a>\xC3\xA9</a>", u"\u00C3\u00A9"},
      // A UTF-8 byte-order mark at the start is passed over and makes the
      // document UTF-8 from its first line.
      {"byte-order mark", "\xEF\xBB\xBF<a>\xC3\xA9</a>", u"\u00E9"},
      {"byte-order mark and declaration",
       "\xEF\xBB\xBF<?xml version='1.0' encoding='UTF-8'?>\n<a>\xC3\xA9</a>", u"\u00E9"},
      {"declared UTF-8", "<?xml version='1.0' encoding='UTF-8'?>\n<a>\xC3\xA9\xE2\x82\xAC</a>",
       u"\u00E9\u20AC"},
      // The declaration's own line is decoded already.
      {"declaration line", "<?xml version=\"1.0\" encoding=\"utf-8\"?><a>\xC3\xA9</a>",
       u"\u00C3\u00A9"},
      {"declared us-ascii",
       "<?xml version='1.0' encoding='us-ascii' standalone='yes'?>\n<a>\xE9</a>", u"\u00E9"},
      {"backslash t", "<a>C:\\temp</a>", u"C:\temp"},
      {"backslash backslash", "<a>C:\\\\temp</a>", u"C:\\temp"},
      {"backslash other", "<a>C:\\x</a>", u"C:\\x"},
      {"backslash n", "<a>1\\n2</a>", u"1\n2"},
      {"trimming", "<a>\n\t  text  with  inner \n\t\t</a>", u"text  with  inner"},
      {"references", "<a>&#x41;&#66;&lt;&gt;&amp;&apos;&quot;</a>", u"AB<>&'\""},
      {"references are not trimmed", "<a>&#32;&#9;x&#10;&#32;</a>", u" \tx\n "},
      {"CR line ends", "<a>1\r\n2\r3</a>", u"1\n2\n3"},
      {"NUL ends a line", std::string("<a>x\0junk\n</a>", 14), u"x"},
      {"CDATA and comment text", "<a>x<![CDATA[ <y> ]]>z</a>", u"x"},
      {"DOCTYPE dropped",
       "<!DOCTYPE a SYSTEM \"a.dtd\" [\n<!ELEMENT a (#PCDATA|b)*>\n<!ATTLIST a v CDATA #IMPLIED "
       "w (x|y) 'x'>\n<!ENTITY % p 'q'>\n<!ENTITY e SYSTEM 'e.bin' NDATA n>\n<!NOTATION n "
       "PUBLIC '-//X//Y'>\n%p;\n<!-- c --><?pi data?>\n]>\n<a>v</a>",
       u"v"},
  };
  for (const auto &row : rows) {
    std::vector<IF_DOMNode *> old = documents(db());
    AMBX_IMPORT_STATS stats = {};
    ASSERT_EQ(TK_OK, importText(db(), row.text, &stats)) << row.pszName;
    std::vector<IF_DOMNode *> docs = documents(db());
    ASSERT_EQ(old.size() + 1, docs.size()) << row.pszName;
    EXPECT_EQ(utf8(row.value), utf8(valueOf(db(), docs.back()))) << row.pszName;
    releaseAll(old);
    releaseAll(docs);
  }
}

// Text and attribute values are taken a run of characters at a time: runs
// cut by references, line ends and markup, longer than the buffers they go
// into, and names with characters above 0x7F read as they are written,
// whether the input is read ahead in blocks or one byte at a time.
TEST_F(XmlImport, RunsOfCharactersAcrossReferencesLinesAndBuffers) {
  const std::string longRun(3000, 'q');
  const struct {
    const char *pszName;
    std::string text;
    std::u16string name;
    std::u16string value;
    std::vector<std::u16string> attrs;
  } rows[] = {
      {"trimmed around references and line ends",
       "<a>  x &amp; y \n  z  \n\t</a>",
       u"a",
       u"x & y \n  z",
       {}},
      {"white space only", "<a> \t \n  </a>", u"a", u"", {}},
      {"a reference keeps its white space", "<a> &#32; x</a>", u"a", u"  x", {}},
      {"text cut by markup", "<a> one <!-- c --> two </a>", u"a", u"one", {}},
      {"a run longer than the buffers",
       "<a>" + longRun + " \n " + longRun + "</a>",
       u"a",
       u16(longRun + " \n " + longRun),
       {}},
      {"attribute value across references and lines",
       "<a v=' x&lt;y \n z ' w=\"'\"/>",
       u"a",
       u"",
       {u"{}v= x<y \n z ", u"{}w='"}},
      {"a long attribute value",
       "<a v='" + longRun + "&amp;" + longRun + "'/>",
       u"a",
       u"",
       {u"{}v=" + u16(longRun + "&" + longRun)}},
      {"a name of the longest length",
       "<" + std::string(128, 'n') + "/>",
       u16(std::string(128, 'n')),
       u"",
       {}},
      {"a name that only begins as a declaration",
       "<a xmlnsx='1' XMLNSY='2'/>",
       u"a",
       u"",
       {u"{}XMLNSY=2", u"{}xmlnsx=1"}},
      {"a name going on above 0x7F", "<ab\xE9 c\xE9='1'/>", u"ab\u00E9", u"", {u"{}c\u00E9=1"}},
      {"end tags with white space", "<a><b>t</b\n></a \t>", u"a", u"", {}},
      {"names above 0x7F",
       "<\xE9l\xE9ment \xE0"
       "b='1'>t</\xE9l\xE9ment>",
       u"\u00E9l\u00E9ment",
       u"t",
       {u"{}\u00E0b=1"}},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.pszName);
    XmlDb ahead;
    XmlDb bytewise;
    ASSERT_EQ(TK_OK, ahead.create());
    ASSERT_EQ(TK_OK, bytewise.create());
    IF_DOMNode *pDoc = nullptr;
    ASSERT_EQ(TK_OK, importText(ahead.db(), row.text));
    ASSERT_EQ(TK_OK, importDocumentText(bytewise.db(), row.text, &pDoc));
    std::vector<IF_DOMNode *> docs = documents(ahead.db());
    ASSERT_EQ(1u, docs.size());
    XNode aheadTree;
    XNode bytewiseTree;
    EXPECT_EQ(TK_OK, readTree(ahead.db(), docs[0], &aheadTree));
    EXPECT_EQ(TK_OK, readTree(bytewise.db(), pDoc, &bytewiseTree));
    releaseAll(docs);
    pDoc->Release();
    EXPECT_EQ("", diffTrees(bytewiseTree, aheadTree));
    EXPECT_EQ(row.name, aheadTree.name);
    EXPECT_EQ(utf8(row.value), utf8(aheadTree.value));
    EXPECT_EQ(row.attrs, aheadTree.attrs);
  }
}

TEST_F(XmlImport, CommentsCDataAndProcessingInstructionsBecomeNodes) {
  ASSERT_EQ(TK_OK,
            importText(db(), "<a>one<!-- c\n d -->two<![CDATA[<x>&\n]]><?t data here?></a>"));
  const XNode tree = firstTree();
  // The processing instruction's node holds no readable value and is left
  // out of the tree read back.
  ASSERT_EQ(4u, tree.kids.size()) << render(tree);
  EXPECT_EQ(DATA_NODE, tree.kids[0].iType);
  EXPECT_EQ(u"one", tree.kids[0].value);
  EXPECT_EQ(COMMENT_NODE, tree.kids[1].iType);
  EXPECT_EQ(u" c\n d ", tree.kids[1].value);
  EXPECT_EQ(DATA_NODE, tree.kids[2].iType);
  EXPECT_EQ(u"two", tree.kids[2].value);
  EXPECT_EQ(CDATA_SECTION_NODE, tree.kids[3].iType);
  EXPECT_EQ(u"<x>&\n", tree.kids[3].value);
  EXPECT_EQ(u"one", tree.value); // the first data child
}

// Names met again in a document are taken from the names found before it
// in the document: the same local name in other namespaces and as element
// and attribute, more names than are kept, a namespace too long to be
// kept, names made by the import itself, and a second document that uses
// the names again all read back as written.
TEST_F(XmlImport, NamesMetAgainKeepTheirNamespaces) {
  const std::string longNs(60, 'n');
  std::string text = "<r xmlns:p='u1' xmlns:q='u2' xmlns:l='" + longNs + "'>";
  struct Want {
    std::u16string ns;
    std::u16string name;
    std::vector<std::u16string> attrs;
  };
  std::vector<Want> want;
  for (int round = 0; round < 3; round++) {
    for (int i = 0; i < 12; i++) {
      const std::string name = "e" + std::to_string((i * 5 + round) % 12);
      text += "<" + name + "/>";
      want.push_back({u"", u16(name), {}});
    }
    text += "<k p:k='1' q:k='2' k='3'/><p:k/><q:k/><l:k l:k='4'/>";
    want.push_back({u"", u"k", {u"{u1}k=1", u"{u2}k=2", u"{}k=3"}});
    want.push_back({u"u1", u"k", {}});
    want.push_back({u"u2", u"k", {}});
    want.push_back({u16(longNs), u"k", {u"{" + u16(longNs) + u"}k=4"}});
  }
  text += "</r>\n";
  for (Want &w : want) {
    std::sort(w.attrs.begin(), w.attrs.end());
  }
  ASSERT_EQ(TK_OK, importText(db(), text + text));
  std::vector<IF_DOMNode *> docs = documents(db());
  ASSERT_EQ(2u, docs.size());
  for (IF_DOMNode *pDoc : docs) {
    XNode tree;
    ASSERT_EQ(TK_OK, readTree(db(), pDoc, &tree));
    ASSERT_EQ(want.size(), tree.kids.size());
    for (size_t i = 0; i < want.size(); i++) {
      SCOPED_TRACE(testing::Message() << "child " << i);
      EXPECT_EQ(want[i].ns, tree.kids[i].ns);
      EXPECT_EQ(want[i].name, tree.kids[i].name);
      EXPECT_EQ(want[i].attrs, tree.kids[i].attrs);
    }
  }
  releaseAll(docs);
}

// ---------------------------------------------------------------------------
// Lines across the 64 KiB blocks that import reads ahead
// ---------------------------------------------------------------------------

// import reads the stream in blocks of 64 KiB and takes a block's plain
// bytes into a line together; importDocument reads one byte at a time.
// Every row places byte uiSplit of its text first in the second block
// (after a line of spaces, or many short lines, as long as needed): both
// must give the same status, error place and tree.
TEST(XmlImportBlocks, WhatStraddlesABlockEndReadsAsByteByByte) {
  const TKUINT kBlock = 64 * 1024;
  const std::string utf8Decl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  const struct {
    const char *pszName;
    std::string decl;
    std::string text;
    size_t uiSplit;
    bool bShortLines; // padding of many short lines instead of one long one
    RCODE rc;
  } rows[] = {
      {"name", "", "<element1 attr='value'/>\n</r>\n", 5, false, TK_OK},
      {"attribute value", "", "<e attr='value'/>\n</r>\n", 11, true, TK_OK},
      {"CR then LF", "", "<e/>\r\n<f/>\n</r>\n", 5, false, TK_OK},
      {"CR then text", "", "<e/>\r<f/>\n</r>\n", 5, true, TK_OK},
      {"backslash and t", "", "<t>x\\ty</t>\n</r>\n", 5, false, TK_OK},
      {"backslash and n", "", "<t>x\\ny</t>\n</r>\n", 5, true, TK_OK},
      {"two-byte character", utf8Decl, "<t>\xC3\xA9z</t>\n</r>\n", 4, false, TK_OK},
      {"three-byte character, second byte", utf8Decl, "<t>\xE2\x82\xACz</t>\n</r>\n", 4, true,
       TK_OK},
      {"three-byte character, third byte", utf8Decl, "<t>\xE2\x82\xACz</t>\n</r>\n", 5, false,
       TK_OK},
      {"byte mode above 0x7F", "", "<t>\xE9\xE8</t>\n</r>\n", 4, false, TK_OK},
      {"bad continuation", utf8Decl, "<t>\xC3(</t>\n</r>\n", 4, false, TK_ERR_BAD_UTF8},
      {"syntax error", "", "<a b/>\n</r>\n", 2, true, DB_ERR_XML_SYNTAX},
      {"syntax error on the next line", "", "<a/>\n<b c/>\n</r>\n", 2, false, DB_ERR_XML_SYNTAX},
      {"NUL ends the line", "", std::string("<t>ab\0cd</t>\n</t>\n</r>\n", 23), 4, false, TK_OK},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.pszName);
    std::string text = row.decl + "<r>\n";
    const size_t uiPad = kBlock - text.size() - row.uiSplit;
    if (row.bShortLines) {
      for (size_t uiLeft = uiPad; uiLeft;) {
        const size_t uiLine = uiLeft < 9 ? uiLeft : 9;
        text += std::string(uiLine - 1, ' ') + "\n";
        uiLeft -= uiLine;
      }
    } else {
      text += std::string(uiPad - 1, ' ') + "\n";
    }
    ASSERT_EQ(kBlock - row.uiSplit, text.size());
    text += row.text;

    XmlDb ahead;
    XmlDb bytewise;
    ASSERT_EQ(TK_OK, ahead.create());
    ASSERT_EQ(TK_OK, bytewise.create());
    AMBX_IMPORT_STATS aheadStats = {};
    AMBX_IMPORT_STATS bytewiseStats = {};
    IF_DOMNode *pDoc = nullptr;
    EXPECT_EQ(row.rc, importText(ahead.db(), text, &aheadStats));
    EXPECT_EQ(row.rc, importDocumentText(bytewise.db(), text, &pDoc, &bytewiseStats));
    if (row.rc != TK_OK) {
      EXPECT_EQ(bytewiseStats.eErrorType, aheadStats.eErrorType);
      EXPECT_EQ(bytewiseStats.ui64ErrLineNum, aheadStats.ui64ErrLineNum);
      EXPECT_EQ(bytewiseStats.ui64ErrLineOffset, aheadStats.ui64ErrLineOffset);
      EXPECT_EQ(bytewiseStats.ui64ErrLineFilePos, aheadStats.ui64ErrLineFilePos);
      EXPECT_EQ(bytewiseStats.ui64ErrLineBytes, aheadStats.ui64ErrLineBytes);
      EXPECT_LT(kBlock, aheadStats.ui64ErrLineFilePos + aheadStats.ui64ErrLineBytes);
      continue;
    }
    std::vector<IF_DOMNode *> docs = documents(ahead.db());
    ASSERT_EQ(1u, docs.size());
    ASSERT_NE(nullptr, pDoc);
    XNode aheadTree;
    XNode bytewiseTree;
    EXPECT_EQ(TK_OK, readTree(ahead.db(), docs[0], &aheadTree));
    EXPECT_EQ(TK_OK, readTree(bytewise.db(), pDoc, &bytewiseTree));
    EXPECT_EQ("", diffTrees(bytewiseTree, aheadTree)) << render(aheadTree);
    EXPECT_FALSE(aheadTree.kids.empty());
    releaseAll(docs);
    pDoc->Release();
  }
}

// Bytes that end a plain run of a line (line ends, backslashes, NULs, in
// UTF-8 the bytes of a character above 0x7F) at every place of the first
// few dozen bytes of a line: read ahead or byte by byte, the same tree.
TEST(XmlImportBlocks, EveryPlaceOfABreakInALine) {
  const std::string utf8Decl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  const struct {
    const char *pszName;
    std::string decl;
    std::string brk;
  } breaks[] = {
      {"LF", "", "\n"},
      {"CR LF", "", "\r\n"},
      {"CR", "", "\r"},
      {"backslash t", "", "\\t"},
      {"backslash n", "", "\\n"},
      {"backslash other", "", "\\q"},
      {"NUL", "", std::string("\0zz\n", 4)},
      {"byte above 0x7F", "", "\xE9"},
      {"two-byte character", utf8Decl, "\xC3\xA9"},
      {"three-byte character", utf8Decl, "\xE2\x82\xAC"},
  };
  XmlDb ahead;
  XmlDb bytewise;
  ASSERT_EQ(TK_OK, ahead.create());
  ASSERT_EQ(TK_OK, bytewise.create());
  for (const auto &brk : breaks) {
    for (size_t uiAt = 0; uiAt < 40; uiAt++) {
      SCOPED_TRACE(testing::Message() << brk.pszName << " at " << uiAt);
      const std::string text =
          brk.decl + "<r>" + std::string(uiAt, 'x') + brk.brk + std::string(37, 'y') + "\n</r>\n";
      IF_DOMNode *pDoc = nullptr;
      ASSERT_EQ(TK_OK, importText(ahead.db(), text));
      ASSERT_EQ(TK_OK, importDocumentText(bytewise.db(), text, &pDoc));
      std::vector<IF_DOMNode *> docs = documents(ahead.db());
      ASSERT_FALSE(docs.empty());
      XNode aheadTree;
      XNode bytewiseTree;
      EXPECT_EQ(TK_OK, readTree(ahead.db(), docs.back(), &aheadTree));
      EXPECT_EQ(TK_OK, readTree(bytewise.db(), pDoc, &bytewiseTree));
      releaseAll(docs);
      pDoc->Release();
      EXPECT_EQ("", diffTrees(bytewiseTree, aheadTree));
      EXPECT_EQ(std::string(uiAt, 'x'), utf8(aheadTree.value).substr(0, uiAt));
    }
  }
}

// ---------------------------------------------------------------------------
// Streams of documents
// ---------------------------------------------------------------------------

TEST_F(XmlImport, DocumentsOnSeparateLinesAndOnOneLine) {
  const struct {
    const char *pszName;
    const char *pszText;
    size_t uiDocs;
  } rows[] = {
      {"three lines", "<a/>\n<b>x</b>\n<c/>\n", 3},
      // What the line holds after a document is read on: three documents.
      {"one line", "<a/><b>x</b><c/>", 3},
      {"text between", "<a/> junk <b/>\r\n<c/>", 3},
      {"prolog items between", "<a/><!-- c --><?p x?><b/>", 2},
      {"empty input", "", 0},
      {"only white space and a comment", "  \n<!-- c -->\n", 0},
  };
  for (const auto &row : rows) {
    XmlDb fresh;
    ASSERT_EQ(TK_OK, fresh.create());
    AMBX_IMPORT_STATS stats = {};
    EXPECT_EQ(TK_OK, importText(fresh.db(), row.pszText, &stats)) << row.pszName;
    std::vector<IF_DOMNode *> docs = documents(fresh.db());
    EXPECT_EQ(row.uiDocs, docs.size()) << row.pszName;
    EXPECT_EQ(row.uiDocs, stats.ui64Documents) << row.pszName;
    releaseAll(docs);
  }
}

// An input that ends inside a document is truncated, not a normal end.
TEST_F(XmlImport, InputEndingInsideADocumentFails) {
  const char *texts[] = {"<a><b>x</b>", "<a/>\n<b", "<a/><b c='1", "<a><!-- c", "<?xml version"};
  for (const char *pszText : texts) {
    EXPECT_EQ(TK_ERR_EOF, importText(db(), pszText)) << pszText;
  }
  IF_DOMNode *pDoc = nullptr;
  EXPECT_EQ(TK_ERR_EOF, importDocumentText(db(), "<a><b>", &pDoc));
  EXPECT_EQ(TK_ERR_EOF, importDocumentText(db(), "", &pDoc));
  EXPECT_EQ(nullptr, pDoc);
}

TEST_F(XmlImport, MissingArguments) {
  IF_DOMNode *pNode = nullptr;
  EXPECT_EQ(TK_ERR_INVALID_PARM,
            db()->import(nullptr, AMBX_DATA_COLLECTION, nullptr, AMBX_LAST_CHILD, nullptr));
  EXPECT_EQ(TK_ERR_INVALID_PARM,
            db()->importDocument(nullptr, AMBX_DATA_COLLECTION, &pNode, nullptr));
  EXPECT_EQ(nullptr, pNode);
  EXPECT_EQ(TK_ERR_INVALID_PARM, db()->exportXML(nullptr, nullptr, 0));
}

TEST_F(XmlImport, ImportDocumentHandsOutTheRoot) {
  IF_DOMNode *pDoc = nullptr;
  ASSERT_EQ(TK_OK, importDocumentText(db(), "<a>x</a><b/>", &pDoc));
  ASSERT_NE(nullptr, pDoc);
  EXPECT_EQ(u"x", valueOf(db(), pDoc));
  pDoc->Release();
  std::vector<IF_DOMNode *> docs = documents(db());
  EXPECT_EQ(1u, docs.size());
  releaseAll(docs);
}

// Registry-shaped XML made as it is read (one root, uiKeys keys below it,
// each with a text value), noting the node cache's largest size at every
// 64 KiB of input.
class WatchedXml : public IF_IStream {
public:
  WatchedXml(IF_DbSystem *pSys, TKUINT uiKeys) : m_pSys(pSys), m_uiKeys(uiKeys) {
    m_text = "<key name=\"HKEY_LOCAL_MACHINE\">\n";
  }
  RCODE read(void *pvBuffer, TKUINT uiBytesToRead, TKUINT *puiBytesRead) override {
    TKUINT uiDone = 0;
    while (uiDone < uiBytesToRead && (m_uiPos < m_text.size() || more())) {
      const size_t uiPart = std::min<size_t>(uiBytesToRead - uiDone, m_text.size() - m_uiPos);
      memcpy(static_cast<char *>(pvBuffer) + uiDone, m_text.data() + m_uiPos, uiPart);
      m_uiPos += uiPart;
      uiDone += static_cast<TKUINT>(uiPart);
    }
    if ((m_ui64Read += uiDone) >= m_ui64LookAt) {
      m_ui64LookAt += 64 * 1024;
      AMBX_CACHE_INFO info = {};
      m_pSys->getCacheInfo(&info);
      m_ui64MaxNodeBytes = std::max(m_ui64MaxNodeBytes, info.NodeCache.ui64ByteCount);
    }
    if (puiBytesRead) {
      *puiBytesRead = uiDone;
    }
    return uiDone < uiBytesToRead ? TK_ERR_EOF : TK_OK;
  }
  RCODE closeStream() override { return TK_OK; }
  TKUINT64 maxNodeBytes() const { return m_ui64MaxNodeBytes; }

private:
  bool more() {
    if (m_uiNext > m_uiKeys) {
      return false;
    }
    m_uiPos = 0;
    m_text = m_uiNext == m_uiKeys
                 ? std::string("</key>\n")
                 : "\t<key name=\"Component" + std::to_string(m_uiNext) +
                       "\"><kval name=\"Path\" type=\"string\"><value>/usr/lib/module" +
                       std::to_string(m_uiNext) + "/lib.so</value></kval></key>\n";
    m_uiNext++;
    return true;
  }

  IF_DbSystem *m_pSys;
  TKUINT m_uiKeys;
  std::string m_text;
  size_t m_uiPos = 0;
  TKUINT m_uiNext = 0;
  TKUINT64 m_ui64Read = 0;
  TKUINT64 m_ui64LookAt = 0;
  TKUINT64 m_ui64MaxNodeBytes = 0;
};

// The node cache's largest size seen at every 64 KiB written.
class WatchedOStream : public IF_OStream {
public:
  explicit WatchedOStream(IF_DbSystem *pSys) : m_pSys(pSys) {}
  RCODE write(const void *, TKUINT uiBytesToWrite, TKUINT *puiBytesWritten) override {
    if ((m_ui64Written += uiBytesToWrite) >= m_ui64LookAt) {
      m_ui64LookAt += 64 * 1024;
      AMBX_CACHE_INFO info = {};
      m_pSys->getCacheInfo(&info);
      m_ui64MaxNodeBytes = std::max(m_ui64MaxNodeBytes, info.NodeCache.ui64ByteCount);
    }
    if (puiBytesWritten) {
      *puiBytesWritten = uiBytesToWrite;
    }
    return TK_OK;
  }
  RCODE closeStream() override { return TK_OK; }
  TKUINT64 written() const { return m_ui64Written; }
  TKUINT64 maxNodeBytes() const { return m_ui64MaxNodeBytes; }

private:
  IF_DbSystem *m_pSys;
  TKUINT64 m_ui64Written = 0;
  TKUINT64 m_ui64LookAt = 0;
  TKUINT64 m_ui64MaxNodeBytes = 0;
};

// An import in the caller's update transaction writes its nodes as it goes,
// and an export reads them: both let the nodes they are done with go as
// soon as the cache is over its limit. Left to the cleanup thread, which
// looks every half second, the cache held several times its limit
// (everything, for an import faster than that).
TEST_F(XmlImport, AnImportAndAnExportKeepTheNodeCacheNearItsLimit) {
  IF_DbSystem *pSys = m_db.dbSystem();
  AMBX_CACHE_INFO saved = {};
  pSys->getCacheInfo(&saved);
  constexpr TKUINT64 kLimit = 1024 * 1024;
  ASSERT_EQ(TK_OK, pSys->setHardMemoryLimit(0, false, kLimit, kLimit, 0, false));
  // About 25 MiB of nodes in all: a batch of written nodes is about 2 MiB.
  constexpr TKUINT kKeys = 16000;
  WatchedXml in(pSys, kKeys);
  WatchedOStream out(pSys);
  AMBX_IMPORT_STATS stats = {};
  IF_DOMNode *pDoc = nullptr;
  RCODE rc = db()->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr);
  if (rc == TK_OK) {
    rc = db()->import(&in, AMBX_DATA_COLLECTION, nullptr, AMBX_LAST_CHILD, &stats);
    rc = rc == TK_OK ? db()->transCommit(nullptr) : (db()->transAbort(), rc);
  }
  // A read transaction of its own, so that no dirty node is left to hold.
  if (rc == TK_OK && (rc = db()->transBegin(AMBX_READ_TRANS, 255, 0, nullptr)) == TK_OK) {
    if ((rc = db()->getFirstDocument(AMBX_DATA_COLLECTION, &pDoc)) == TK_OK) {
      rc = db()->exportXML(pDoc, &out, AMBX_EXPORT_INDENT);
      pDoc->Release();
    }
    db()->transCommit(nullptr);
  }
  if (saved.bDynamicCacheAdjust) {
    EXPECT_EQ(TK_OK, pSys->setDynamicMemoryLimit(static_cast<TKUINT>(saved.ui64CacheAdjustPercent),
                                                 saved.ui64CacheAdjustMin, saved.ui64CacheAdjustMax,
                                                 saved.ui64CacheAdjustMinToLeave));
  } else {
    EXPECT_EQ(TK_OK,
              pSys->setHardMemoryLimit(0, false, saved.ui64MaxBytes, saved.ui64MaxBytes, 0, false));
  }
  ASSERT_EQ(TK_OK, rc);
  EXPECT_EQ(1u + 3u * kKeys, stats.ui64Elements);
  EXPECT_GT(out.written(), 100u * kKeys);
  EXPECT_LT(in.maxNodeBytes(), 6 * kLimit);
  EXPECT_GT(in.maxNodeBytes(), 0u);
  EXPECT_LT(out.maxNodeBytes(), 6 * kLimit);
  EXPECT_GT(out.maxNodeBytes(), 0u);
}

// With a reference node the documents of a stream follow each other as its
// siblings or children.
TEST_F(XmlImport, ReferenceNodePlacesDocuments) {
  ASSERT_EQ(TK_OK, importText(db(), "<r/>"));
  std::vector<IF_DOMNode *> docs = documents(db());
  ASSERT_EQ(1u, docs.size());
  IF_PosIStream *pStream = nullptr;
  const std::string text = "<a/><b/>";
  ASSERT_EQ(TK_OK, AmbOpenBufferIStream(text.data(), text.size(), &pStream));
  ASSERT_EQ(TK_OK, db()->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
  EXPECT_EQ(TK_OK, db()->import(pStream, AMBX_DATA_COLLECTION, docs[0], AMBX_LAST_CHILD, nullptr));
  ASSERT_EQ(TK_OK, db()->transCommit(nullptr));
  pStream->Release();
  XNode tree;
  ASSERT_EQ(TK_OK, readTree(db(), docs[0], &tree));
  ASSERT_EQ(2u, tree.kids.size()) << render(tree);
  EXPECT_EQ(u"a", tree.kids[0].name);
  EXPECT_EQ(u"b", tree.kids[1].name);
  // A reference node of another collection is refused.
  ASSERT_EQ(TK_OK, AmbOpenBufferIStream(text.data(), text.size(), &pStream));
  EXPECT_EQ(TK_ERR_ILLEGAL_OP,
            db()->import(pStream, AMBX_DICT_COLLECTION, docs[0], AMBX_LAST_CHILD, nullptr));
  pStream->Release();
  releaseAll(docs);
}

// ---------------------------------------------------------------------------
// The dictionary of a new database
// ---------------------------------------------------------------------------

// A dictionary text given to the create defines its elements and
// attributes; they stay after a reopen.
TEST(XmlImportDictionary, CreateWithADictionaryText) {
  const char kDict[] =
      "<d:element xmlns:d=\"urn:ambrox:dictionary\" d:name=\"part\" d:type=\"string\"/>\n"
      "<d:element xmlns:d=\"urn:ambrox:dictionary\" d:name=\"qty\" d:type=\"integer\"/>\n"
      "<d:attribute xmlns:d=\"urn:ambrox:dictionary\" d:name=\"weight\" d:type=\"binary\"/>\n";
  XmlDb xdb;
  ASSERT_EQ(TK_OK, xdb.create(false, kDict));
  ASSERT_EQ(TK_OK, xdb.reopen());
  const struct {
    TKUINT uiType;
    const char *pszName;
    TKUINT uiDataType;
  } defs[] = {{0xFFFFFE00, "part", TEXT_DATA_TYPE},
              {0xFFFFFE00, "qty", NUMBER_DATA_TYPE},
              {0xFFFFFE01, "weight", BINARY_DATA_TYPE}};
  for (const auto &def : defs) {
    TKUINT uiId = 0;
    TKUINT uiDataType = 0;
    if (def.uiType == 0xFFFFFE00) {
      ASSERT_EQ(TK_OK,
                xdb.db()->getElementNameId(static_cast<const char *>(nullptr), def.pszName, &uiId))
          << def.pszName;
    } else {
      ASSERT_EQ(TK_OK, xdb.db()->getAttributeNameId(static_cast<const char *>(nullptr), def.pszName,
                                                    &uiId))
          << def.pszName;
    }
    EXPECT_EQ(TK_OK, xdb.db()->getDataType(def.uiType, uiId, &uiDataType)) << def.pszName;
    EXPECT_EQ(def.uiDataType, uiDataType) << def.pszName;
  }
  // The definitions type what a later import reads.
  ASSERT_EQ(TK_OK, importText(xdb.db(), "<part weight='0a0b'><qty>0x20</qty></part>"));
  std::vector<IF_DOMNode *> docs = documents(xdb.db());
  ASSERT_EQ(1u, docs.size());
  XNode tree;
  ASSERT_EQ(TK_OK, readTree(xdb.db(), docs[0], &tree));
  EXPECT_EQ(u"32", tree.kids.at(0).value);
  EXPECT_EQ((std::vector<std::u16string>{u"{}weight=Cgs="}), tree.attrs);
  releaseAll(docs);
}

// A dictionary file is read whole; a malformed text fails the create and
// leaves nothing behind.
TEST(XmlImportDictionary, CreateWithADictionaryFileAndAMalformedText) {
  dom_test::ScratchDir dir;
  const std::string file = dir / "dict.xml";
  ASSERT_TRUE(dom_test::writeFileBytes(
      file,
      "<d:element xmlns:d=\"urn:ambrox:dictionary\" d:name=\"fromfile\" d:type=\"string\"/>"));
  IF_DbSystem *pDbSystem = nullptr;
  ASSERT_EQ(TK_OK, AmbAllocDbSystem(&pDbSystem));
  IF_Db *pDb = nullptr;
  const std::string path = dir / "file.db";
  ASSERT_EQ(TK_OK, pDbSystem->dbCreate(path.c_str(), nullptr, nullptr, file.c_str(), nullptr,
                                       nullptr, &pDb));
  TKUINT uiId = 0;
  EXPECT_EQ(TK_OK, pDb->getElementNameId(static_cast<const char *>(nullptr), "fromfile", &uiId));
  pDb->Release();
  pDb = nullptr;
  const std::string bad = dir / "bad.db";
  EXPECT_EQ(DB_ERR_XML_SYNTAX, pDbSystem->dbCreate(bad.c_str(), nullptr, nullptr, nullptr,
                                                   "<dict a=1/>", nullptr, &pDb));
  EXPECT_EQ(nullptr, pDb);
  EXPECT_NE(0, access(bad.c_str(), F_OK));
  pDbSystem->Release();
}

} // namespace
