// The XML exporter: byte-exact text at the four layout levels, escaping,
// typed values, prefixes (generated, reused and shadowed) and failures.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ambrox/dom/nodecache.h"
#include "xml/xml_support.h"

using namespace xml_test;

namespace {

class XmlExport : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(TK_OK, m_db.create());
    ASSERT_EQ(TK_OK, db()->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
  }
  void TearDown() override {
    if (db() && db()->getTransType() != AMBX_NO_TRANS) {
      (void)db()->transAbort();
    }
  }
  F_Db *db() { return m_db.db(); }
  std::string exported(IF_DOMNode *pNode, TKUINT uiFormat) {
    std::string text;
    EXPECT_EQ(TK_OK, exportText(db(), pNode, uiFormat, &text));
    return text;
  }

  XmlDb m_db;
};

// The example tree: r holds a, whose own value is "x", and the empty b
// with the attribute n = "1".
TEST_F(XmlExport, ExampleTreeAtEveryLevel) {
  TreeBuilder b(db());
  IF_DOMNode *pRoot = b.root(u"", u"r");
  b.localText(b.element(pRoot, u"", u"a"), u"x");
  b.attr(b.element(pRoot, u"", u"b"), u"", u"n", u"1");
  ASSERT_EQ(TK_OK, b.rc());
  const struct {
    TKUINT uiFormat;
    const char *pszText;
  } cases[] = {
      {AMBX_EXPORT_NO_FORMAT, "<r xmlns=\"\"><a>x</a><b n=\"1\"/></r>"},
      {AMBX_EXPORT_NEW_LINE, "<r xmlns=\"\">\n<a>x\n</a>\n<b n=\"1\"/>\n</r>\n"},
      {AMBX_EXPORT_INDENT, "<r xmlns=\"\">\n\t<a>x\n\t</a>\n\t<b n=\"1\"/>\n</r>\n"},
      {AMBX_EXPORT_INDENT_DATA, "<r xmlns=\"\">\n\t<a>x\n\t</a>\n\t<b n=\"1\"/>\n</r>\n"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.pszText, exported(pRoot, c.uiFormat)) << "level " << c.uiFormat;
  }
}

TEST_F(XmlExport, LoneElementHasNoLineEndAtAnyLevel) {
  TreeBuilder b(db());
  IF_DOMNode *pRoot = b.root(u"", u"r");
  ASSERT_EQ(TK_OK, b.rc());
  for (TKUINT uiFormat = 0; uiFormat <= 3; uiFormat++) {
    EXPECT_EQ("<r xmlns=\"\"/>", exported(pRoot, uiFormat)) << "level " << uiFormat;
  }
}

TEST_F(XmlExport, DataChildrenMixedContentAndNesting) {
  TreeBuilder b(db());
  IF_DOMNode *pRoot = b.root(u"", u"r");
  IF_DOMNode *pP = b.element(pRoot, u"", u"p");
  b.dataText(pP, u"one");
  b.element(pP, u"", u"br");
  b.dataText(pP, u"two");
  IF_DOMNode *pQ = b.element(pRoot, u"", u"q");
  b.element(b.element(pQ, u"", u"s"), u"", u"t");
  ASSERT_EQ(TK_OK, b.rc());
  EXPECT_EQ("<r xmlns=\"\"><p>one<br/>two</p><q><s><t/></s></q></r>", exported(pRoot, 0));
  // A tag after data gets no line end, so mixed content keeps its text.
  EXPECT_EQ("<r xmlns=\"\">\n\t<p>one<br/>two</p>\n\t<q>\n\t\t<s>\n\t\t\t<t/>\n\t\t</s>\n\t</q>\n"
            "</r>\n",
            exported(pRoot, 2));
}

// Escaped text as the importer reads it back.
TEST_F(XmlExport, EscapingOfValuesAttributesCommentsAndCData) {
  const struct {
    const char *pszName;
    std::u16string value;
    const char *pszData;      // as a data value
    const char *pszAttribute; // as an attribute value
  } cases[] = {
      {"markup", u"a<b&c\"d'e>", "a&lt;b&amp;c&quot;d&apos;e&gt;",
       "a&lt;b&amp;c&quot;d&apos;e&gt;"},
      {"e acute and euro", u"caf\u00e9 \u20ac", "caf&#xE9; &#x20AC;", "caf&#xE9; &#x20AC;"},
      {"backslashes", u"C:\\temp\\new", "C:&#92;temp&#92;new", "C:&#92;temp&#92;new"},
      {"CR", u"a\rb", "a&#13;b", "a&#13;b"},
      {"edge white space", u" \ta b\n ", "&#32;&#9;a b&#10;&#32;", " \ta b\n "},
      {"white space only", u"  ", "&#32;&#32;", "  "},
      {"inner line feed", u"a\nb", "a\nb", "a\nb"},
  };
  for (const auto &c : cases) {
    TreeBuilder b(db());
    IF_DOMNode *pRoot = b.root(u"", u"r");
    b.dataText(pRoot, c.value);
    IF_DOMNode *pE = b.element(pRoot, u"", u"e");
    b.attr(pE, u"", u"v", c.value);
    ASSERT_EQ(TK_OK, b.rc()) << c.pszName;
    EXPECT_EQ(std::string("<r xmlns=\"\">") + c.pszData + "<e v=\"" + c.pszAttribute + "\"/></r>",
              exported(pRoot, 0))
        << c.pszName;
  }
  TreeBuilder b(db());
  IF_DOMNode *pRoot = b.root(u"", u"r");
  b.node(pRoot, COMMENT_NODE, u" a<b&c\"d ");
  b.node(pRoot, CDATA_SECTION_NODE, u"x<y&z]]>w");
  b.node(pRoot, PROCESSING_INSTRUCTION_NODE, u"target");
  ASSERT_EQ(TK_OK, b.rc());
  EXPECT_EQ("<r xmlns=\"\"><!-- a<b&c\"d --><![CDATA[x<y&z]]]]><![CDATA[>w]]></r>",
            exported(pRoot, 0));
}

TEST_F(XmlExport, NumbersAndBinaryValues) {
  TreeBuilder b(db());
  IF_DOMNode *pRoot = b.root(u"", u"r");
  b.dataNumber(b.element(pRoot, u"", u"n", NUMBER_DATA_TYPE), -5);
  b.dataNumber(b.element(pRoot, u"", u"u", NUMBER_DATA_TYPE), 31);
  b.dataBinary(b.element(pRoot, u"", u"bin", BINARY_DATA_TYPE), std::string("\x01\x02\x03", 3));
  IF_DOMNode *pE = b.element(pRoot, u"", u"e");
  b.numberAttr(pE, u"count", 12);
  b.binaryAttr(pE, u"key", std::string("\x0a\xff", 2));
  ASSERT_EQ(TK_OK, b.rc());
  EXPECT_EQ("<r xmlns=\"\"><n>-5</n><u>31</u><bin>010203</bin><e count=\"12\" key=\"0aff\"/></r>",
            exported(pRoot, 0));
}

TEST_F(XmlExport, LineFeedsInsideValuesAtLevelThree) {
  TreeBuilder b(db());
  IF_DOMNode *pRoot = b.root(u"", u"r");
  b.dataText(b.element(pRoot, u"", u"a"), u"1\n2");
  b.node(pRoot, COMMENT_NODE, u"c\nd");
  ASSERT_EQ(TK_OK, b.rc());
  // The end tag after a last child that is not an element has no line end.
  EXPECT_EQ("<r xmlns=\"\">\n\t<a>1\n2</a><!--c\nd--></r>", exported(pRoot, 2));
  EXPECT_EQ("<r xmlns=\"\">\n\t<a>1\n\t\t2</a>\n\t<!--c\n\td--></r>", exported(pRoot, 3));
}

// ---------------------------------------------------------------------------
// Prefixes
// ---------------------------------------------------------------------------

TEST_F(XmlExport, PrefixesGeneratedReusedAndDeclared) {
  TreeBuilder b(db());
  // An element in urn:a without a declaration in scope, and its child in
  // the same namespace.
  IF_DOMNode *pRoot = b.root(u"urn:a", u"r");
  IF_DOMNode *pC = b.element(pRoot, u"urn:a", u"c");
  // An attribute in the namespace of a default declaration still needs a
  // prefix.
  IF_DOMNode *pD = b.element(pRoot, u"urn:d", u"d");
  b.decl(pD, u"", u"urn:d");
  b.attr(pD, u"urn:d", u"x", u"1");
  // A declared prefix is used.
  IF_DOMNode *pE = b.element(pRoot, u"urn:e", u"e");
  b.decl(pE, u"pe", u"urn:e");
  b.attr(pE, u"urn:e", u"y", u"2");
  // Unrelated subtrees reuse the same generated prefix.
  b.element(pC, u"urn:f", u"f");
  ASSERT_EQ(TK_OK, b.rc());
  EXPECT_EQ("<prfx0:r xmlns:prfx0=\"urn:a\"><prfx0:c><prfx1:f xmlns:prfx1=\"urn:f\"/></prfx0:c>"
            "<d xmlns=\"urn:d\" xmlns:prfx1=\"urn:d\" prfx1:x=\"1\"/>"
            "<pe:e xmlns:pe=\"urn:e\" pe:y=\"2\"/></prfx0:r>",
            exported(pRoot, 0));
}

// A declaration that a nearer one shadows is not used: the text must keep
// every name in its namespace.
TEST_F(XmlExport, ShadowedPrefixAndDefaultNamespace) {
  TreeBuilder b(db());
  IF_DOMNode *pRoot = b.root(u"", u"r");
  b.decl(pRoot, u"p", u"urn:a");
  IF_DOMNode *pC = b.element(pRoot, u"", u"c");
  b.decl(pC, u"p", u"urn:b");
  IF_DOMNode *pG = b.element(pC, u"urn:a", u"g");
  b.attr(pG, u"urn:a", u"at", u"v");
  IF_DOMNode *pD = b.element(pRoot, u"urn:x", u"d");
  b.decl(pD, u"", u"urn:x");
  IF_DOMNode *pE = b.element(pD, u"urn:y", u"e");
  b.decl(pE, u"", u"urn:y");
  b.element(pE, u"urn:x", u"h");
  b.element(pE, u"", u"k");
  ASSERT_EQ(TK_OK, b.rc());
  EXPECT_EQ("<r xmlns=\"\" xmlns:p=\"urn:a\"><c xmlns:p=\"urn:b\">"
            "<prfx0:g xmlns:prfx0=\"urn:a\" prfx0:at=\"v\"/></c>"
            "<d xmlns=\"urn:x\"><e xmlns=\"urn:y\"><prfx0:h xmlns:prfx0=\"urn:x\"/>"
            "<k xmlns=\"\"/></e></d></r>",
            exported(pRoot, 0));
}

// More element and attribute names than the exporter keeps at once, in
// two namespaces, each met twice: a name read again after others pushed it
// out, or kept from an element for an attribute of the same local name,
// still comes out with its own name and prefix.
TEST_F(XmlExport, ManyNamesMetAgainKeepTheirNamesAndPrefixes) {
  TreeBuilder b(db());
  IF_DOMNode *pRoot = b.root(u"", u"r");
  b.decl(pRoot, u"p", u"urn:a");
  std::string want = "<r xmlns=\"\" xmlns:p=\"urn:a\">";
  const int iNames = 150;
  for (int iPass = 0; iPass < 2; iPass++) {
    for (int j = 0; j < iNames; j++) {
      const int i = iPass ? iNames - 1 - j : j;
      const std::string name = "n" + std::to_string(i);
      const std::string value = "v" + std::to_string(i);
      const bool bElmNs = i % 2 == 1;
      const bool bAttrNs = i % 3 == 0;
      IF_DOMNode *pE = b.element(pRoot, bElmNs ? u"urn:a" : u"", u16(name));
      b.attr(pE, bAttrNs ? u"urn:a" : u"", u16(name), u16(value));
      want += "<" + std::string(bElmNs ? "p:" : "") + name + " " + (bAttrNs ? "p:" : "") + name +
              "=\"" + value + "\"/>";
    }
  }
  want += "</r>";
  ASSERT_EQ(TK_OK, b.rc());
  EXPECT_EQ(want, exported(pRoot, 0));
}

// ---------------------------------------------------------------------------
// Failures
// ---------------------------------------------------------------------------

TEST_F(XmlExport, FailuresEndTheExport) {
  TreeBuilder b(db());
  IF_DOMNode *pRoot = b.root(u"", u"r");
  IF_DOMNode *pData = b.node(pRoot, COMMENT_NODE, u"c");
  ASSERT_EQ(TK_OK, b.rc());
  std::string text;
  // Only elements are exported.
  EXPECT_EQ(TK_ERR_ILLEGAL_OP, exportText(db(), pData, 0, &text));
  EXPECT_EQ("", text);
  // A failing stream ends the export with its status.
  StringOStream out;
  out.failAfter = 1;
  EXPECT_EQ(TK_ERR_WRITE_FAILED, db()->exportXML(pRoot, &out, 0));
}

// Relinks a stored node inside the running update transaction.
void relink(F_Db *pDb, IF_DOMNode *pNode, TKUINT64 F_NODE_INFO::*pLink, IF_DOMNode *pTo) {
  F_DOMNode *pF = static_cast<F_DOMNode *>(pNode);
  ASSERT_EQ(TK_OK, pF->makeWriteCopy(pDb));
  pF->m_pCachedNode->m_nodeInfo.*pLink =
      pTo ? static_cast<F_DOMNode *>(pTo)->m_pCachedNode->getNodeId() : 0;
  ASSERT_EQ(TK_OK, pDb->updateNode(pF->m_pCachedNode, 0));
}

// Links that lead back to a node written would write it again for ever:
// siblings that name each other, and a child whose first child is its
// parent.
TEST_F(XmlExport, LinksThatLoopEndTheExport) {
  for (int iCase = 0; iCase < 2; iCase++) {
    SCOPED_TRACE(iCase ? "a first child that leads back up" : "siblings that loop");
    TreeBuilder b(db());
    IF_DOMNode *pRoot = b.root(u"", u"r");
    IF_DOMNode *pA = b.element(pRoot, u"", u"a");
    IF_DOMNode *pB = b.element(pRoot, u"", u"b");
    IF_DOMNode *pC = b.element(pB, u"", u"c");
    ASSERT_EQ(TK_OK, b.rc());
    if (iCase == 0) {
      relink(db(), pB, &F_NODE_INFO::ui64NextSibId, pA);
      relink(db(), pA, &F_NODE_INFO::ui64PrevSibId, pB);
    } else {
      relink(db(), pC, &F_NODE_INFO::ui64FirstChildId, pB);
      relink(db(), pC, &F_NODE_INFO::ui64LastChildId, pB);
    }
    std::string text;
    EXPECT_EQ(TK_ERR_DATA_ERROR, exportText(db(), pRoot, AMBX_EXPORT_INDENT, &text));
    EXPECT_LT(text.size(), 200u) << "the export stops at the loop";
  }
}

} // namespace
