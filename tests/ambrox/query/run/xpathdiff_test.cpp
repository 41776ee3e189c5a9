// Random path queries over random documents, against libxml2's XPath over
// the same documents: child, descendant, parent, sibling and attribute
// steps; equal, unequal, less and greater on attribute and text values;
// and, or, not; positions. Text values are two-digit numbers, so that text
// order and XPath's number order agree.
//
// Long runs: --xpath-cases=N (queries) and --xpath-seed=S|random, or
// XPATH_CASES / XPATH_SEED. A failure prints the seed, the document and the
// query.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "query_support.h"

using namespace query_test;

namespace {

std::string flagOrEnv(const char *pszFlag, const char *pszEnv) {
  const std::string prefix = std::string("--") + pszFlag + "=";
  for (const std::string &arg : ::testing::internal::GetArgvs()) {
    if (arg.compare(0, prefix.size(), prefix) == 0) {
      return arg.substr(prefix.size());
    }
  }
  const char *psz = getenv(pszEnv);
  return psz ? psz : "";
}

constexpr TKUINT LEAF = 5; // elements holding text

class Gen {
public:
  explicit Gen(unsigned uiSeed) : m_rng(uiSeed) {}
  int pick(int n) { return static_cast<int>(m_rng() % static_cast<unsigned>(n)); }
  bool chance(int iPercent) { return pick(100) < iPercent; }
  std::string value() { return std::to_string(10 + pick(6)); }

  XNode element(int iDepth) {
    if (iDepth > 1 && chance(30)) {
      return elm(LEAF, attrs(), {txt(value())});
    }
    XNode n = elm(1 + static_cast<TKUINT>(pick(4)), attrs());
    const int iKids = iDepth >= 4 ? 0 : pick(4);
    for (int i = 0; i < iKids; i++) {
      n.kids.push_back(element(iDepth + 1));
    }
    return n;
  }
  std::vector<std::pair<TKUINT, std::string>> attrs() {
    std::vector<std::pair<TKUINT, std::string>> a;
    if (chance(60)) {
      a.push_back({1, value()});
    }
    if (chance(40)) {
      a.push_back({2, value()});
    }
    return a;
  }

  // A predicate: items and XPath text.
  void predicate(int iDepth, std::vector<Item> *pItems, std::string *pXPath) {
    const int iKind = iDepth >= 2 ? pick(3) : pick(6);
    if (iKind >= 3 && iKind <= 4) {
      // and / or
      const bool bAnd = iKind == 3;
      pItems->push_back(op(AMBX_LPAREN_OP));
      *pXPath += "(";
      predicate(iDepth + 1, pItems, pXPath);
      pItems->push_back(op(bAnd ? AMBX_AND_OP : AMBX_OR_OP));
      *pXPath += bAnd ? " and " : " or ";
      predicate(iDepth + 1, pItems, pXPath);
      pItems->push_back(op(AMBX_RPAREN_OP));
      *pXPath += ")";
      return;
    }
    if (iKind == 5) {
      pItems->push_back(op(AMBX_NOT_OP));
      pItems->push_back(op(AMBX_LPAREN_OP));
      *pXPath += "not(";
      predicate(iDepth + 1, pItems, pXPath);
      pItems->push_back(op(AMBX_RPAREN_OP));
      *pXPath += ")";
      return;
    }
    // An operand: an attribute or the leaf child.
    const bool bAttr = chance(60);
    const TKUINT uiAttr = 1 + static_cast<TKUINT>(pick(2));
    if (bAttr) {
      pItems->push_back(step(ATTRIBUTE_AXIS, ATTRIBUTE_NODE, uiAttr));
      *pXPath += "@a" + std::to_string(uiAttr);
    } else {
      pItems->push_back(step(CHILD_AXIS, ELEMENT_NODE, LEAF));
      *pXPath += "e5";
    }
    if (iKind == 0) {
      return; // existence
    }
    static const eQueryOperators kOps[] = {AMBX_EQ_OP, AMBX_NE_OP, AMBX_LT_OP, AMBX_GT_OP};
    static const char *const kOpText[] = {"=", "!=", "<", ">"};
    const int iOp = pick(4);
    const std::string v = value();
    pItems->push_back(op(kOps[iOp]));
    pItems->push_back(text(v));
    *pXPath += std::string(" ") + kOpText[iOp] + " '" + v + "'";
  }

  // A path of one to three steps.
  void query(std::vector<Item> *pItems, std::string *pXPath) {
    pItems->clear();
    pXPath->clear();
    const int iSteps = 1 + pick(3);
    bool bOnAttr = false;
    for (int i = 0; i < iSteps && !bOnAttr; i++) {
      struct AxisChoice {
        eXPathAxisTypes eAxis;
        const char *pszName;
      } static const kAxes[] = {{CHILD_AXIS, "child"},
                                {DESCENDANT_AXIS, "descendant"},
                                {PARENT_AXIS, "parent"},
                                {FOLLOWING_SIBLING_AXIS, "following-sibling"},
                                {PRECEDING_SIBLING_AXIS, "preceding-sibling"},
                                {ATTRIBUTE_AXIS, "attribute"}};
      const AxisChoice &axis = i == 0 ? kAxes[0] : kAxes[pick(6)];
      const bool bAnyName = chance(25);
      TKUINT uiName;
      std::string test;
      if (axis.eAxis == ATTRIBUTE_AXIS) {
        uiName = bAnyName ? 0 : 1 + static_cast<TKUINT>(pick(2));
        test = bAnyName ? "*" : "a" + std::to_string(uiName);
        bOnAttr = true;
      } else {
        uiName = bAnyName ? 0 : 1 + static_cast<TKUINT>(pick(5));
        test = bAnyName ? "*" : "e" + std::to_string(uiName);
      }
      pItems->push_back(
          step(axis.eAxis, axis.eAxis == ATTRIBUTE_AXIS ? ATTRIBUTE_NODE : ELEMENT_NODE, uiName));
      *pXPath += i == 0 ? "//" + test : "/" + std::string(axis.pszName) + "::" + test;
      if (!bOnAttr && chance(50)) {
        pItems->push_back(op(AMBX_LBRACKET_OP));
        *pXPath += "[";
        predicate(0, pItems, pXPath);
        pItems->push_back(op(AMBX_RBRACKET_OP));
        *pXPath += "]";
      }
      if (i > 0 && !bOnAttr && chance(20)) {
        const TKUINT uiPos = 1 + static_cast<TKUINT>(pick(2));
        pItems->push_back(op(AMBX_LBRACKET_OP));
        pItems->push_back(num(uiPos));
        pItems->push_back(op(AMBX_RBRACKET_OP));
        *pXPath += "[" + std::to_string(uiPos) + "]";
      }
    }
  }

private:
  std::mt19937 m_rng;
};

TEST(QueryXPathDiff, RandomPathsMatchXPath) {
  const std::string cases = flagOrEnv("xpath-cases", "XPATH_CASES");
  const std::string seedText = flagOrEnv("xpath-seed", "XPATH_SEED");
  const unsigned uiCases =
      cases.empty() ? 300u : static_cast<unsigned>(strtoul(cases.c_str(), nullptr, 0));
  const unsigned uiSeed = seedText == "random" ? std::random_device()()
                          : seedText.empty()
                              ? 20261215u
                              : static_cast<unsigned>(strtoul(seedText.c_str(), nullptr, 0));
  printf("[ QueryXPathDiff ] seed %u cases %u (--xpath-seed=S|random, --xpath-cases=N)\n", uiSeed,
         uiCases);
  Gen gen(uiSeed);
  const unsigned kQueriesPerDoc = 30;
  unsigned uiDone = 0;
  while (uiDone < uiCases) {
    doc_test::DocDb db;
    ASSERT_EQ(TK_OK, db.create());
    F_Db *pDb = db.db();
    ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
    BuiltDoc doc;
    XNode root = gen.element(0);
    root.uiName = 1;
    ASSERT_EQ(TK_OK, doc.build(pDb, root, true));
    ASSERT_EQ(TK_OK, pDb->transCommit(nullptr));
    for (unsigned q = 0; q < kQueriesPerDoc && uiDone < uiCases; q++, uiDone++) {
      std::vector<Item> items;
      std::string xpath;
      gen.query(&items, &xpath);
      std::set<NodeRef> expected;
      ASSERT_EQ("", doc.xpath(xpath, &expected)) << xpath;
      IF_Query *pQuery = nullptr;
      ASSERT_EQ(TK_OK, db.dbSystem()->createIFQuery(&pQuery));
      std::vector<NodeRef> fwd, bwd;
      RCODE rc = feed(pQuery, items);
      if (rc == TK_OK) {
        rc = runQuery(pDb, pQuery, true, &fwd);
      }
      if (rc == TK_OK) {
        rc = runQuery(pDb, pQuery, false, &bwd);
      }
      pQuery->Release();
      std::reverse(bwd.begin(), bwd.end());
      std::set<NodeRef> got(fwd.begin(), fwd.end());
      const std::string where = "seed " + std::to_string(uiSeed) + ", query " +
                                std::to_string(uiDone) + ": " + xpath + "\ndocument: " + doc.xml();
      ASSERT_EQ(TK_OK, rc) << where;
      ASSERT_EQ(describe(expected), describe(got)) << where;
      ASSERT_TRUE(fwd == bwd) << "backward is not forward reversed; " << where;
    }
  }
}

} // namespace
