// The round trip of random trees: built through the DOM operations,
// exported at layout levels 0, 1 and 2, imported again and compared
// (names, namespaces, attributes, values through getUnicode, comment and
// CDATA texts); the re-imported tree exports to the same bytes, and every
// export is well-formed for xmllint (when it is installed).
//
// --xmlrt-trees=N (XMLRT_TREES) sets the number of trees (default 200, 80
// under a sanitizer);
// --xmlrt-seed=S|random (XMLRT_SEED) the seed, which the test prints. A
// failure prints the seed, the tree number and the exported text.
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "sanitizers.h"
#include "xml/xml_support.h"

using namespace xml_test;

namespace {

std::string param(const char *pszArg, const char *pszEnv) {
  const std::string prefix = std::string("--") + pszArg + "=";
  for (const std::string &arg : ::testing::internal::GetArgvs()) {
    if (arg.compare(0, prefix.size(), prefix) == 0) {
      return arg.substr(prefix.size());
    }
  }
  const char *psz = getenv(pszEnv);
  return psz ? psz : "";
}

unsigned long long seedParam() {
  const std::string value = param("xmlrt-seed", "XMLRT_SEED");
  if (value == "random") {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<unsigned long long>(ts.tv_sec) * 1000003u +
           static_cast<unsigned long long>(ts.tv_nsec);
  }
  return value.empty() ? 0x58D1ull : strtoull(value.c_str(), nullptr, 0);
}

unsigned treesParam() {
  const std::string value = param("xmlrt-trees", "XMLRT_TREES");
#if defined(CV_TEST_ASAN) || defined(CV_TEST_TSAN)
  // Every tree costs several times as much under a sanitizer; 80 still
  // give each level some 25 trees, and each kind of node, namespace
  // declaration and escaped character turns up in most of them.
  const unsigned uiDefault = 80;
#else
  const unsigned uiDefault = 200;
#endif
  return value.empty() ? uiDefault : static_cast<unsigned>(strtoul(value.c_str(), nullptr, 0));
}

// xmllint's verdict on a text: "" when well-formed or when xmllint is not
// installed, else its messages.
std::string xmllintErrors(const std::string &dir, const std::string &text) {
  static const bool bHave = access("/usr/bin/xmllint", X_OK) == 0;
  if (!bHave) {
    return "";
  }
  const std::string file = dir + "/export.xml";
  if (!dom_test::writeFileBytes(file, text)) {
    return "cannot write " + file;
  }
  FILE *pPipe = popen(("/usr/bin/xmllint --noout " + file + " 2>&1").c_str(), "r");
  if (!pPipe) {
    return "cannot run xmllint";
  }
  std::string out;
  char szBuf[256];
  size_t uiRead;
  while ((uiRead = fread(szBuf, 1, sizeof(szBuf), pPipe)) > 0) {
    out.append(szBuf, uiRead);
  }
  const int iStatus = pclose(pPipe);
  return iStatus == 0 ? "" : (out.empty() ? "xmllint failed" : out);
}

// Random trees in the shapes the round trip must keep.
class TreeMaker {
public:
  TreeMaker(TreeBuilder *pBuilder, unsigned long long seed) : m_b(*pBuilder), m_rng(seed) {}

  void makeTree() {
    const std::u16string ns = pick(kNamespaces);
    IF_DOMNode *pRoot = m_b.root(ns, pick(kNames));
    fillElement(pRoot, ns, 0);
  }

private:
  static constexpr const char16_t *kNamespaces[] = {u"", u"", u"urn:a", u"urn:b", u"urn:c"};
  static constexpr const char16_t *kNames[] = {u"e", u"f", u"g"};
  static constexpr const char16_t *kPrefixes[] = {u"a", u"b", u"p"};
  static constexpr const char16_t *kAttrNames[] = {u"x", u"y", u"z"};

  template <size_t N> std::u16string pick(const char16_t *const (&choices)[N]) {
    return choices[m_rng() % N];
  }
  bool chance(unsigned uiPercent) { return m_rng() % 100 < uiPercent; }

  // Text with what the escaping rules must keep: backslash sequences
  // written as text, CR, blanks, TABs and LFs at the edges, U+00E9, U+20AC
  // and the markup characters.
  std::u16string value() {
    static const char16_t *const pieces[] = {
        u"a",      u"word",   u"\\t", u"\\n", u"\\\\", u"\\", u"\r", u" ",        u"\t", u"\n",
        u"\u00e9", u"\u20ac", u"<",   u">",   u"&",    u"\"", u"'",  u"C:\\temp", u"  ", u"x y"};
    std::u16string s;
    const unsigned uiCount = m_rng() % 6;
    for (unsigned i = 0; i < uiCount; i++) {
      s += pieces[m_rng() % (sizeof(pieces) / sizeof(pieces[0]))];
    }
    return s;
  }
  // Comment text: no "--", no trailing '-', no CR, backslash or non-ASCII.
  std::u16string commentText() {
    static const char16_t *const pieces[] = {u"c", u" ", u"<b>", u"&", u"\n", u"\"q'", u"text"};
    std::u16string s;
    const unsigned uiCount = m_rng() % 5;
    for (unsigned i = 0; i < uiCount; i++) {
      s += pieces[m_rng() % (sizeof(pieces) / sizeof(pieces[0]))];
    }
    return s;
  }
  std::u16string cdataText() {
    static const char16_t *const pieces[] = {u"d", u"]]>", u"]", u"<x>", u"&", u"\n", u" "};
    std::u16string s;
    const unsigned uiCount = m_rng() % 5;
    for (unsigned i = 0; i < uiCount; i++) {
      s += pieces[m_rng() % (sizeof(pieces) / sizeof(pieces[0]))];
    }
    return s;
  }

  void declarations(IF_DOMNode *pElement, const std::u16string &elementNs) {
    if (chance(30)) {
      // Prefixes are reused and shadowed across the levels.
      std::u16string uri = pick(kNamespaces);
      if (uri.empty()) {
        uri = u"urn:d";
      }
      m_b.decl(pElement, pick(kPrefixes), uri);
    }
    if (chance(15)) {
      // A default declaration states the element's own namespace.
      m_b.decl(pElement, u"", elementNs);
    }
  }

  void attributes(IF_DOMNode *pElement) {
    const unsigned uiCount = m_rng() % 4;
    for (unsigned i = 0; i < uiCount; i++) {
      m_b.attr(pElement, pick(kNamespaces), pick(kAttrNames), value());
    }
    if (chance(10)) {
      m_b.numberAttr(pElement, u"cnt", m_rng() % 100000);
    }
    if (chance(10)) {
      m_b.binaryAttr(pElement, u"key", bytes());
    }
  }

  std::string bytes() {
    std::string s;
    const unsigned uiCount = 1 + m_rng() % 6;
    for (unsigned i = 0; i < uiCount; i++) {
      s.push_back(static_cast<char>(m_rng() & 0xFF));
    }
    return s;
  }

  void fillElement(IF_DOMNode *pElement, const std::u16string &ns, unsigned uiDepth) {
    declarations(pElement, ns);
    attributes(pElement);
    // Values as data children between the other children, as the import
    // makes them. (A value the element holds itself reads back the same,
    // but its end tag gets a line end at levels 1 and 2 that a data
    // child's does not, so such a tree exports to other bytes after its
    // import: XmlExport.ExampleTreeAtEveryLevel shows that layout.)
    const bool bLocal = false;
    const unsigned uiKids = uiDepth < 4 ? m_rng() % 5 : 0;
    bool bLastWasData = false;
    for (unsigned i = 0; i < uiKids; i++) {
      const unsigned uiKind = m_rng() % 10;
      if (uiKind < 2 && !bLocal && !bLastWasData) {
        const std::u16string v = value();
        if (!v.empty()) {
          m_b.dataText(pElement, v);
          bLastWasData = true;
          continue;
        }
      } else if (uiKind == 2) {
        m_b.node(pElement, COMMENT_NODE, commentText());
      } else if (uiKind == 3) {
        m_b.node(pElement, CDATA_SECTION_NODE, cdataText());
      } else if (uiKind == 4) {
        IF_DOMNode *pNum = m_b.element(pElement, pick(kNamespaces), u"num", NUMBER_DATA_TYPE);
        const TKINT64 i64 = static_cast<TKINT64>(m_rng() % 2000000) - 1000000;
        m_b.dataNumber(pNum, i64);
      } else if (uiKind == 5) {
        IF_DOMNode *pBin = m_b.element(pElement, pick(kNamespaces), u"bin", BINARY_DATA_TYPE);
        m_b.dataBinary(pBin, bytes());
      } else {
        const std::u16string childNs = pick(kNamespaces);
        fillElement(m_b.element(pElement, childNs, pick(kNames)), childNs, uiDepth + 1);
      }
      bLastWasData = false;
    }
  }

  TreeBuilder &m_b;
  std::mt19937_64 m_rng;
};

TEST(XmlRoundTrip, RandomTreesAtLevelsZeroToTwo) {
  const unsigned long long seed = seedParam();
  const unsigned uiTrees = treesParam();
  printf("XmlRoundTrip seed %llu, %u trees\n", seed, uiTrees);
  XmlDb xdb;
  ASSERT_EQ(TK_OK, xdb.create());
  dom_test::ScratchDir dir;
  F_Db *pDb = xdb.db();
  for (unsigned uiTree = 0; uiTree < uiTrees; uiTree++) {
    const TKUINT uiLevel = uiTree % 3;
    const std::string where = "seed " + std::to_string(seed) + ", tree " + std::to_string(uiTree);
    // Each tree lives in one update transaction that is aborted at the end
    // (nothing has to be kept, and an abort costs no disk write).
    ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
    {
      TreeBuilder b(pDb);
      TreeMaker maker(&b, seed * 1000003u + uiTree);
      maker.makeTree();
      ASSERT_EQ(TK_OK, b.rc()) << where;
    }
    IF_DOMNode *pOriginal = nullptr;
    ASSERT_EQ(TK_OK, pDb->getLastDocument(AMBX_DATA_COLLECTION, &pOriginal));
    XNode original;
    ASSERT_EQ(TK_OK, readTree(pDb, pOriginal, &original)) << where;
    std::string text;
    ASSERT_EQ(TK_OK, exportText(pDb, pOriginal, uiLevel, &text)) << where;
    pOriginal->Release();
    ASSERT_EQ("", xmllintErrors(dir / "", text)) << where << "\n" << text;

    // Imported again.
    AMBX_IMPORT_STATS stats = {};
    ASSERT_EQ(TK_OK, importText(pDb, text, &stats, AMBX_DATA_COLLECTION, true))
        << where << ", kind " << stats.eErrorType << " at " << stats.ui64ErrLineNum << ":"
        << stats.ui64ErrLineOffset << "\n"
        << text;
    ASSERT_EQ(1u, stats.ui64Documents) << where;
    IF_DOMNode *pCopy = nullptr;
    ASSERT_EQ(TK_OK, pDb->getLastDocument(AMBX_DATA_COLLECTION, &pCopy));
    XNode copy;
    ASSERT_EQ(TK_OK, readTree(pDb, pCopy, &copy)) << where;
    ASSERT_EQ("", diffTrees(original, copy)) << where << "\n" << text;
    std::string again;
    ASSERT_EQ(TK_OK, exportText(pDb, pCopy, uiLevel, &again)) << where;
    pCopy->Release();
    ASSERT_EQ(text, again) << where;
    ASSERT_EQ(TK_OK, pDb->transAbort());
  }
}

} // namespace
