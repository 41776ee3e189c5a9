// Query text against libxml2's XPath: random queries, written once for the
// engine and once for libxml2, over a collection of documents built through
// the DOM and the same documents built in libxml2 (each queried on its
// own). The queries stay inside what both read alike: first steps written
// "//", later steps on every axis but namespace, name tests, "*", "@name",
// "@*", ".", "..", text(), comment(); predicates comparing text with = and
// != and numbers with every comparison, existence, and, or, negation
// ("!(...)" for the engine, "not(...)" for libxml2), positions on forward
// axes after the first step, arithmetic on constants; and top-level
// conditions, compared per document with libxml2's boolean(). Node results
// are compared as sets of nodes, conditions as sets of documents.
//
// A second test shows, one row per difference between the two dialects,
// the engine's answer beside libxml2's (docs/design.md, "Query text").
//
// Long runs: --xpathdiff-cases=N (queries, default 300, over 20 documents
// per collection) and --xpathdiff-seed=S|random. A failure prints the seed,
// the documents and both texts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <random>

#include "query_support.h"
#include "xpath_support.h"

using namespace query_test;
using xpath_test::flagValue;
using xpath_test::hexStatus;

namespace {

// Elements e1101-e1105 (e1105 is the leaf holding text), text attributes
// a1101 and a1102, number attribute a1103.
constexpr TKUINT E_FIRST = 1101;
constexpr TKUINT E_LEAF = 1105;
constexpr TKUINT A_TEXT1 = 1101;
constexpr TKUINT A_TEXT2 = 1102;
constexpr TKUINT A_NUM = 1103;

RCODE defineDiffNames(F_Db *pDb) {
  for (TKUINT ui = E_FIRST; ui <= E_LEAF; ui++) {
    TKUINT uiNum = ui;
    RCODE rc = pDb->createElementDef(nullptr, ("e" + std::to_string(ui)).c_str(), TEXT_DATA_TYPE,
                                     &uiNum, nullptr);
    if (rc != TK_OK) {
      return rc;
    }
  }
  for (TKUINT ui : {A_TEXT1, A_TEXT2, A_NUM}) {
    TKUINT uiNum = ui;
    RCODE rc =
        pDb->createAttributeDef(nullptr, ("a" + std::to_string(ui)).c_str(),
                                ui == A_NUM ? NUMBER_DATA_TYPE : TEXT_DATA_TYPE, &uiNum, nullptr);
    if (rc != TK_OK) {
      return rc;
    }
  }
  return TK_OK;
}

// A collection: a definitions database and its documents, in both worlds.
struct Collection {
  def_test::DefDb db;
  std::vector<std::unique_ptr<BuiltDoc>> docs;
  RCODE build(const std::vector<XNode> &roots) {
    RCODE rc;
    if ((rc = db.create()) != TK_OK || (rc = defineDiffNames(db.db())) != TK_OK ||
        (rc = db.db()->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr)) != TK_OK) {
      return rc;
    }
    for (const XNode &root : roots) {
      docs.push_back(std::make_unique<BuiltDoc>());
      docs.back()->setNumberAttrs({A_NUM});
      if ((rc = docs.back()->build(db.db(), root, true)) != TK_OK) {
        db.db()->transAbort();
        return rc;
      }
    }
    return db.db()->transCommit(nullptr);
  }
  // The engine's answer: delivered nodes, or "!status".
  std::string engine(const std::string &text, std::set<NodeRef> *pNodes) {
    IF_Query *pQuery = nullptr;
    RCODE rc = F_UpperLayersQueryCreate(&pQuery);
    std::vector<NodeRef> nodes;
    if (rc == TK_OK && (rc = pQuery->setupQueryExpr(db.db(), text.c_str())) == TK_OK) {
      rc = runQuery(db.db(), pQuery, true, &nodes);
    }
    if (pQuery) {
      pQuery->Release();
    }
    pNodes->clear();
    pNodes->insert(nodes.begin(), nodes.end());
    return rc == TK_OK ? "" : "!" + hexStatus(rc);
  }
  // libxml2's nodes over every document, or its documents where the
  // expression is true (bCondition).
  std::string reference(const std::string &text, bool bCondition, std::set<NodeRef> *pNodes) {
    pNodes->clear();
    for (auto &pDoc : docs) {
      if (bCondition) {
        bool bTrue = false;
        std::string err = pDoc->xpathBoolean(text, &bTrue);
        if (!err.empty()) {
          return err;
        }
        if (bTrue) {
          pNodes->insert(NodeRef{pDoc->docId(), 0});
        }
      } else {
        std::set<NodeRef> nodes;
        std::string err = pDoc->xpath(text, &nodes);
        if (!err.empty()) {
          return err;
        }
        pNodes->insert(nodes.begin(), nodes.end());
      }
    }
    return "";
  }
  std::string xml() const {
    std::string s;
    for (const auto &pDoc : docs) {
      s += pDoc->xml();
    }
    return s;
  }
};

class Gen {
public:
  explicit Gen(unsigned uiSeed) : m_rng(uiSeed) {}
  int pick(int n) { return static_cast<int>(m_rng() % static_cast<unsigned>(n)); }
  bool chance(int iPercent) { return pick(100) < iPercent; }
  std::string value() { return std::to_string(10 + pick(6)); }

  XNode element(int iDepth) {
    if (iDepth > 1 && chance(30)) {
      return elm(E_LEAF, attrs(), {txt(value())});
    }
    XNode n = elm(E_FIRST + static_cast<TKUINT>(pick(4)), attrs());
    const int iKids = iDepth >= 4 ? 0 : pick(4);
    for (int i = 0; i < iKids; i++) {
      n.kids.push_back(chance(12) ? comment("c" + value()) : element(iDepth + 1));
    }
    return n;
  }
  std::vector<std::pair<TKUINT, std::string>> attrs() {
    std::vector<std::pair<TKUINT, std::string>> a;
    if (chance(50)) {
      a.push_back({A_TEXT1, value()});
    }
    if (chance(30)) {
      a.push_back({A_TEXT2, value()});
    }
    if (chance(40)) {
      a.push_back({A_NUM, value()});
    }
    return a;
  }

  // Texts for the engine and for libxml2, and whether it is a condition.
  void query(std::string *pEngine, std::string *pXml, bool *pbCondition) {
    pEngine->clear();
    pXml->clear();
    *pbCondition = chance(25);
    if (*pbCondition) {
      condition(0, true, pEngine, pXml);
    } else {
      path(pEngine, pXml);
    }
  }

private:
  void both(std::string *pEngine, std::string *pXml, const std::string &s) {
    *pEngine += s;
    *pXml += s;
  }
  std::string elementName() { return "e" + std::to_string(E_FIRST + pick(5)); }
  std::string number() { return std::to_string(9 + pick(8)); }

  // Arithmetic on constants whose value is an exact integer.
  std::string constant() {
    const int a = 2 + pick(6);
    const int b = 1 + pick(4);
    switch (pick(6)) {
    case 0:
      return std::to_string(a + 5) + " + " + std::to_string(b);
    case 1:
      return std::to_string(a * 3) + " - " + std::to_string(b);
    case 2:
      return std::to_string(a) + " * " + std::to_string(b + 1);
    case 3:
      return std::to_string(a * b * 2) + " div " + std::to_string(b);
    case 4:
      return std::to_string(a + 20) + " mod " + std::to_string(b + 10);
    default:
      return number();
    }
  }

  // A condition in a predicate (bTop: at the top, with "//" paths).
  // bInNot: directly inside a negation (the builder folds a double
  // negation, which would turn "!(!(//p))" into a path query).
  void condition(int iDepth, bool bTop, std::string *pEngine, std::string *pXml,
                 bool bInNot = false) {
    // A bare path at the top would be a path query, not a condition.
    int iKind = iDepth >= 2 ? pick(4) : (bTop && !iDepth ? 1 + pick(6) : pick(7));
    if (iKind == 6 && bInNot) {
      iKind = 1;
    }
    const std::string lead = bTop ? "//" : "";
    switch (iKind) {
    case 0: { // existence
      static const char *const kTests[] = {"e1105", "@a1101", "@a1103", "comment()", "*"};
      both(pEngine, pXml, lead + kTests[pick(bTop ? 2 : 5)]);
      break;
    }
    case 1: { // text comparison
      const std::string operand = chance(50) ? "e1105" : (chance(50) ? "@a1101" : "@a1102");
      both(pEngine, pXml,
           lead + (bTop && operand[0] == '@' ? "*/" : "") + operand +
               (chance(50) ? " = '" : " != '") + value() + "'");
      break;
    }
    case 2:
    case 3: { // number comparison
      static const char *const kOps[] = {" = ", " != ", " < ", " <= ", " > ", " >= "};
      const std::string k = constant();
      both(pEngine, pXml, lead + (bTop ? "*/" : "") + "@a1103" + kOps[pick(6)] + k);
      break;
    }
    case 4:
    case 5: {
      const std::string op = iKind == 4 ? " and " : " or ";
      both(pEngine, pXml, "(");
      condition(iDepth + 1, bTop, pEngine, pXml);
      both(pEngine, pXml, op);
      condition(iDepth + 1, bTop, pEngine, pXml);
      both(pEngine, pXml, ")");
      break;
    }
    default:
      *pEngine += "!(";
      *pXml += "not(";
      condition(iDepth + 1, bTop, pEngine, pXml, true);
      both(pEngine, pXml, ")");
      break;
    }
  }

  void predicate(std::string *pEngine, std::string *pXml) {
    both(pEngine, pXml, "[");
    condition(0, false, pEngine, pXml);
    both(pEngine, pXml, "]");
  }

  void path(std::string *pEngine, std::string *pXml) {
    both(pEngine, pXml, "//" + (chance(20) ? std::string("*") : elementName()));
    if (chance(40)) {
      predicate(pEngine, pXml);
    }
    const int iSteps = pick(3);
    for (int i = 0; i < iSteps; i++) {
      struct Axis {
        const char *pszName;
        bool bForward;
      } static const kAxes[] = {{"child", true},
                                {"descendant", true},
                                {"descendant-or-self", true},
                                {"following-sibling", true},
                                {"following", true},
                                {"self", true},
                                {"parent", false},
                                {"ancestor", false},
                                {"ancestor-or-self", false},
                                {"preceding-sibling", false},
                                {"preceding", false}};
      both(pEngine, pXml, "/");
      const int iKind = pick(10);
      if (iKind == 0) { // attribute: ends the path
        static const char *const kAttrs[] = {"@a1101", "@a1102", "@a1103", "@*",
                                             "attribute::a1103"};
        both(pEngine, pXml, kAttrs[pick(5)]);
        return;
      }
      if (iKind == 1) { // text or comment: ends the path
        both(pEngine, pXml, chance(50) ? "text()" : "comment()");
        return;
      }
      if (iKind == 2) {
        both(pEngine, pXml, chance(50) ? "." : "..");
        continue;
      }
      bool bForward = true;
      bool bSelf = false;
      if (iKind <= 6) {
        const Axis &axis = kAxes[pick(11)];
        both(pEngine, pXml, std::string(axis.pszName) + "::");
        bForward = axis.bForward;
        bSelf = std::string(axis.pszName) == "self";
      }
      // self::* takes any node type (a difference of the dialects).
      both(pEngine, pXml, !bSelf && chance(25) ? "*" : elementName());
      if (bForward && chance(20)) {
        both(pEngine, pXml, "[" + std::to_string(1 + pick(2)) + "]");
      } else if (chance(35)) {
        predicate(pEngine, pXml);
      }
    }
  }

  std::mt19937 m_rng;
};

TEST(XPathTextDiff, RandomQueriesMatchLibxml2) {
  const std::string cases = flagValue("xpathdiff-cases");
  const std::string seedText = flagValue("xpathdiff-seed");
  const unsigned uiCases =
      cases.empty() ? 300u : static_cast<unsigned>(strtoul(cases.c_str(), nullptr, 0));
  const unsigned uiSeed = seedText == "random" ? std::random_device()()
                          : seedText.empty()
                              ? 20261215u
                              : static_cast<unsigned>(strtoul(seedText.c_str(), nullptr, 0));
  printf("[ XPathTextDiff ] seed %u cases %u (--xpathdiff-seed=S|random, --xpathdiff-cases=N)\n",
         uiSeed, uiCases);
  Gen gen(uiSeed);
  const unsigned kQueriesPerCollection = 300;
  unsigned uiDone = 0;
  while (uiDone < uiCases) {
    std::vector<XNode> roots;
    for (int i = 0; i < 20; i++) {
      roots.push_back(gen.element(0));
    }
    Collection coll;
    ASSERT_EQ(TK_OK, coll.build(roots));
    for (unsigned q = 0; q < kQueriesPerCollection && uiDone < uiCases; q++, uiDone++) {
      std::string engineText;
      std::string xmlText;
      bool bCondition = false;
      gen.query(&engineText, &xmlText, &bCondition);
      std::set<NodeRef> expected;
      std::set<NodeRef> got;
      const std::string where = "seed " + std::to_string(uiSeed) + ", query " +
                                std::to_string(uiDone) + "\nengine:  " + engineText +
                                "\nlibxml2: " + xmlText;
      ASSERT_EQ("", coll.reference(xmlText, bCondition, &expected)) << where;
      ASSERT_EQ("", coll.engine(engineText, &got)) << where;
      ASSERT_EQ(describe(expected), describe(got)) << where << "\ndocuments:\n" << coll.xml();
    }
  }
}

} // namespace

namespace {

// The differences between the engine's dialect and XPath 1.0, one row each
// (numbered as in docs/design.md, "Query text"), over two documents:
//   1: <e1101 a1101="12" a1102="ab" a1103="12">        e0
//        <e1105>12</e1105>                              e1
//        <e1102><e1105>13</e1105></e1102>               e2, e3
//        <!--c1--></e1101>
//   2: <e1102><e1101><e1101><e1102/></e1101></e1101></e1102>  e0-e3
// Results are labelled d<document> for a document node and d<document>e<i>
// for element i in document order; "!status" for a refused query.
TEST(XPathTextDiff, DifferencesFromXPath) {
  Collection coll;
  XNode doc1 = elm(
      1101, {{A_TEXT1, "12"}, {A_TEXT2, "ab"}, {A_NUM, "12"}},
      {elm(E_LEAF, {}, {txt("12")}), elm(1102, {}, {elm(E_LEAF, {}, {txt("13")})}), comment("c1")});
  XNode doc2 = elm(1102, {}, {elm(1101, {}, {elm(1101, {}, {elm(1102)})})});
  ASSERT_EQ(TK_OK, coll.build({doc1, doc2}));
  std::map<NodeRef, std::string> labels;
  for (size_t d = 0; d < coll.docs.size(); d++) {
    const std::string doc = "d" + std::to_string(d + 1);
    labels[NodeRef{coll.docs[d]->docId(), 0}] = doc;
    const auto &ids = coll.docs[d]->elementIds();
    for (size_t i = 0; i < ids.size(); i++) {
      labels[NodeRef{ids[i], 0}] = doc + "e" + std::to_string(i);
    }
  }
  auto label = [&](const std::vector<NodeRef> &nodes) {
    std::string s;
    for (const NodeRef &r : nodes) {
      auto it = labels.find(r);
      s += (s.empty() ? "" : " ") + (it == labels.end() ? "?" : it->second);
    }
    return s;
  };
  // The engine's delivered nodes in order, or "!status".
  auto engine = [&](const std::string &text) {
    IF_Query *pQuery = nullptr;
    std::vector<NodeRef> nodes;
    RCODE rc = F_UpperLayersQueryCreate(&pQuery);
    if (rc == TK_OK && (rc = pQuery->setupQueryExpr(coll.db.db(), text.c_str())) == TK_OK) {
      rc = runQuery(coll.db.db(), pQuery, true, &nodes);
    }
    if (pQuery) {
      pQuery->Release();
    }
    return rc == TK_OK ? label(nodes) : "!" + hexStatus(rc);
  };
  // libxml2's node set, in document order, or "error".
  auto reference = [&](const std::string &text) {
    std::set<NodeRef> nodes;
    if (!coll.reference(text, false, &nodes).empty()) {
      return std::string("error");
    }
    return label(std::vector<NodeRef>(nodes.begin(), nodes.end()));
  };
  static const struct {
    int iDifference;
    const char *pszEngine;
    const char *pszEngineAnswer;
    const char *pszXPath;
    const char *pszXPathAnswer;
  } kRows[] = {
      {1, "/e1105", "d1e1 d1e3", "/e1105", ""},
      {2, "//e1101//e1102", "d1e2 d2e3 d2e3", "//e1101//e1102", "d1e2 d2e3"},
      {3, "//e1101[count(e1105) = 1]", "!C05F", "//e1101[count(e1105) = 1]", "d1e0"},
      {3, "//e1105 | //e1102", "!C045", "//e1105 | //e1102", "d1e1 d1e2 d1e3 d2e0 d2e3"},
      {4, "//e1101[@a1103 = 25 div 2]", "d1e0", "//e1101[@a1103 = 25 div 2]", ""},
      {5, "//e1105[. = 12]", "", "//e1105[. = 12]", "d1e1"},
      {5, "//e1101[@a1102 < 'b']", "d1e0", "//e1101[@a1102 < 'b']", ""},
      {5, "//e1101[@a1102 = 'a*']", "d1e0", "//e1101[@a1102 = 'a*']", ""},
      {6, "//e1102[. = '13']", "", "//e1102[. = '13']", "d1e2"},
      {7, "//e9999", "!C045", "//e9999", ""},
      {8, "//e1101[comment ()]", "!C045", "//e1101[comment ()]", "d1e0"},
      {9, "//e1105[1]", "d1e1", "//e1105[1]", "d1e1 d1e3"},
      {10, "//e1101[@a1101 == '12']", "d1e0", "//e1101[@a1101 == '12']", "error"},
      {11, "", "d1 d2", "", "error"},
  };
  for (const auto &row : kRows) {
    EXPECT_EQ(row.pszEngineAnswer, engine(row.pszEngine))
        << "difference " << row.iDifference << ", engine: " << row.pszEngine;
    EXPECT_EQ(row.pszXPathAnswer, reference(row.pszXPath))
        << "difference " << row.iDifference << ", libxml2: " << row.pszXPath;
  }
}

} // namespace
