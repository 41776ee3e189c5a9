// Expression evaluation over one fixture document: every axis from several
// context nodes and without one, with node tests, predicates and positions,
// against libxml2's XPath over the same document; then the evaluation rules
// a table of paths does not show (existential comparisons, three-valued
// logic, negation, numbers, caller functions, sound-alike text).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "query_support.h"

using namespace query_test;

namespace {

// Puts one small document in a database shared by the whole suite, asks it questions written as
// lists of query items, and checks the nodes that come back. For the axis tests, addStep writes
// each step twice, as items and as XPath text, so both evaluators get the same question. run()
// feeds the items to a new query, runs it forward and backward, and hands over a set only when the
// two runs agree. Tables with expected answers rely on the exact values in the fixture.
// NumberValues adds a second document and must abort its transaction, since the other tests count
// on a single one.
constexpr TKUINT ANY = AMBX_ANY_NODE_TYPE;

// The fixture document. Contexts carry a1 = "c1", "c2", "c3".
XNode fixture() {
  // Each a1 value occurs once, so it picks out one context node: "c1" is an e2 under the root,
  // "c2" an e6 inside it, "c3" an e2 inside the e3. The e5s carry a2 = x, y, none, y and z in
  // document order. The condition tables below depend on these values, on the texts, and on there
  // being no e9.
  return elm(1, {{1, "r"}},
             {elm(2, {{1, "c1"}, {2, "x"}},
                  {elm(5, {{2, "x"}}, {txt("t1")}),
                   elm(6, {{1, "c2"}}, {elm(5, {{2, "y"}}, {txt("t2")}), elm(7, {{2, "x"}})}),
                   elm(5, {}, {txt("t3")}), elm(7)}),
              elm(3, {{2, "x"}}, {elm(2, {{1, "c3"}}, {elm(5, {{2, "y"}})})}),
              elm(5, {{2, "z"}}, {txt("Smith")})});
}

// The database and document are static because they are built once for the suite. A test that
// writes has to undo its changes before it ends.
class QueryEval : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    s_pDb = new doc_test::DocDb;
    ASSERT_EQ(TK_OK, s_pDb->create());
    F_Db *pDb = s_pDb->db();
    ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
    s_pDoc = new BuiltDoc;
    ASSERT_EQ(TK_OK, s_pDoc->build(pDb, fixture(), true));
    ASSERT_EQ(TK_OK, pDb->transCommit(nullptr));
  }
  // The document is deleted before the database it was built in. If set-up stopped early, a
  // pointer still null is harmless to delete.
  static void TearDownTestSuite() {
    delete s_pDoc;
    delete s_pDb;
  }
  // Uses EXPECT because an ASSERT macro can only return from a void function. The caller owns the
  // reference and must release it.
  static IF_Query *newQuery() {
    IF_Query *pQuery = nullptr;
    EXPECT_EQ(TK_OK, s_pDb->dbSystem()->createIFQuery(&pQuery));
    return pQuery;
  }
  // Runs the items both ways; the forward results, or a failure message.
  static std::string run(const std::vector<Item> &items, std::set<NodeRef> *pSet) {
    // The same query object serves both runs, so this also checks that a finished query can be run
    // again in the other direction. The first failing status skips the remaining steps, but the
    // query is still released. On any failure pSet keeps its old content.
    IF_Query *pQuery = newQuery();
    std::vector<NodeRef> fwd, bwd;
    RCODE rc = feed(pQuery, items);
    if (rc == TK_OK) {
      rc = runQuery(s_pDb->db(), pQuery, true, &fwd);
    }
    if (rc == TK_OK) {
      rc = runQuery(s_pDb->db(), pQuery, false, &bwd);
    }
    pQuery->Release();
    if (rc != TK_OK) {
      return "status " + std::to_string(rc);
    }
    // Order is compared before the nodes go into a set, which would lose it: forward A, B, C needs
    // backward C, B, A.
    std::reverse(bwd.begin(), bwd.end());
    if (!(fwd == bwd)) {
      return "backward results are not the forward ones reversed";
    }
    pSet->clear();
    pSet->insert(fwd.begin(), fwd.end());
    // A set drops repeats, so a forward run of A, B, A leaves two entries against three results
    // and is reported. The backward run needs no check of its own, having just been found equal.
    if (pSet->size() != fwd.size()) {
      return "a node delivered twice";
    }
    return "";
  }
  static doc_test::DocDb *s_pDb;
  static BuiltDoc *s_pDoc;
};
doc_test::DocDb *QueryEval::s_pDb = nullptr;
BuiltDoc *QueryEval::s_pDoc = nullptr;

// Indexed by the axis value, so the order must follow eXPathAxisTypes, with the empty string
// filling index 0. "namespace" is there to keep later names in place, as the loops skip that axis.
// Root and meta steps have no entry and are built with step() directly instead of addStep.
const char *const kAxisNames[] = {"",
                                  "child",
                                  "parent",
                                  "ancestor",
                                  "descendant",
                                  "following-sibling",
                                  "preceding-sibling",
                                  "following",
                                  "preceding",
                                  "attribute",
                                  "namespace",
                                  "self",
                                  "descendant-or-self",
                                  "ancestor-or-self"};

// A node test: type and name, and its XPath form.
struct NodeTest {
  // A uiName of 0 accepts any name, which is why it pairs with "*", node() and text().
  TKUINT uiType;
  TKUINT uiName;
  const char *pszXPath;
};
// The order matters: the test without a context takes the first three entries, the named and
// any-element tests. The array sizes, 5 here and 2 for attributes, are repeated as literals in
// both axis tests.
const NodeTest kElementTests[] = {{ELEMENT_NODE, 5, "e5"},
                                  {ELEMENT_NODE, 2, "e2"},
                                  {ELEMENT_NODE, 0, "*"},
                                  {ANY, 0, "node()"},
                                  {DATA_NODE, 0, "text()"}};
const NodeTest kAttrTests[] = {{ATTRIBUTE_NODE, 2, "a2"}, {ATTRIBUTE_NODE, 0, "*"}};

// Predicates: items inside the brackets and the XPath form.
struct Pred {
  // The items come without brackets, which addStep adds, while the XPath text already includes
  // them.
  std::vector<Item> items;
  const char *pszXPath;
};
Item at(TKUINT uiName) {
  return step(ATTRIBUTE_AXIS, ATTRIBUTE_NODE, uiName);
}
// The empty predicate must stay first: attribute and text steps run with index 0 alone. The test
// without a context uses the first three entries, so a new predicate placed among them changes
// what it covers.
const Pred kPreds[] = {
    {{}, ""},
    {{at(2)}, "[@a2]"},
    {{at(2), op(AMBX_EQ_OP), text("x")}, "[@a2='x']"},
    {{op(AMBX_NOT_OP), at(2)}, "[not(@a2)]"},
    {{step(CHILD_AXIS, ELEMENT_NODE, 5)}, "[e5]"},
    {{at(2), op(AMBX_NE_OP), text("x"), op(AMBX_OR_OP), step(CHILD_AXIS, ELEMENT_NODE, 7)},
     "[@a2!='x' or e7]"},
};

// Appends one step to both forms of the query, so calls can extend a path already begun. The
// position goes after the predicate and therefore counts the nodes that passed it: from c1,
// child::e5[not(@a2)][1] is the e5 with "t3", whereas [1][not(@a2)] would find nothing, because
// the first e5 has an a2. A uiPos of 0 means no position.
void addStep(std::vector<Item> *pItems, std::string *pXPath, TKUINT uiAxis, const NodeTest &t,
             const Pred &p, TKUINT uiPos) {
  pItems->push_back(
      step(static_cast<eXPathAxisTypes>(uiAxis), static_cast<eDomNodeType>(t.uiType), t.uiName));
  *pXPath += std::string(kAxisNames[uiAxis]) + "::" + t.pszXPath + p.pszXPath;
  // With no predicate the brackets are left out too, as an empty pair would be an expression
  // without an operand.
  if (!p.items.empty()) {
    pItems->push_back(op(AMBX_LBRACKET_OP));
    pItems->insert(pItems->end(), p.items.begin(), p.items.end());
    pItems->push_back(op(AMBX_RBRACKET_OP));
  }
  if (uiPos) {
    pItems->push_back(op(AMBX_LBRACKET_OP));
    pItems->push_back(num(uiPos));
    pItems->push_back(op(AMBX_RBRACKET_OP));
    *pXPath += "[" + std::to_string(uiPos) + "]";
  }
}

// Crosses context, axis, node test, predicate and position. Each of the eleven axes other than
// attribute gives 4 * 6 * 3 cases plus 3 for text(), so 75; the attribute axis gives 2 * 3 = 6.
// That makes 831 for each context.
TEST_F(QueryEval, AxesFromAContextMatchXPath) {
  int iCases = 0;
  for (const char *pszCtx : {"c1", "c2", "c3", "r"}) {
    for (TKUINT uiAxis = CHILD_AXIS; uiAxis <= ANCESTOR_OR_SELF_AXIS; uiAxis++) {
      if (uiAxis == NAMESPACE_AXIS) {
        continue;
      }
      const bool bAttrAxis = uiAxis == ATTRIBUTE_AXIS;
      const NodeTest *pTests = bAttrAxis ? kAttrTests : kElementTests;
      const size_t uiTests = bAttrAxis ? 2 : 5;
      for (size_t t = 0; t < uiTests; t++) {
        for (size_t p = 0; p < sizeof(kPreds) / sizeof(kPreds[0]); p++) {
          // Positions follow the direction of the axis. On a reverse axis 1 is the nearest node,
          // so ancestor::*[1] from c2 is the e2 marked c1, not the root.
          for (TKUINT uiPos : {0u, 1u, 2u}) {
            if ((bAttrAxis || pTests[t].uiType == DATA_NODE) && p) {
              continue; // attributes and text have no attributes or children
            }
            std::vector<Item> items = {step(CHILD_AXIS, ELEMENT_NODE, 0),
                                       op(AMBX_LBRACKET_OP),
                                       at(1),
                                       op(AMBX_EQ_OP),
                                       text(pszCtx),
                                       op(AMBX_RBRACKET_OP)};
            std::string xpath = std::string("//*[@a1='") + pszCtx + "']/";
            addStep(&items, &xpath, uiAxis, pTests[t], kPreds[p], uiPos);
            std::set<NodeRef> expected, got;
            ASSERT_EQ("", s_pDoc->xpath(xpath, &expected)) << xpath;
            ASSERT_EQ("", run(items, &got)) << xpath;
            EXPECT_EQ(describe(expected), describe(got)) << xpath;
            iCases++;
          }
        }
      }
    }
  }
  // Guards against the loops quietly shrinking, for example when an axis bound or a skip condition
  // changes and the test would pass having compared little.
  EXPECT_GT(iCases, 500);
}

TEST_F(QueryEval, FirstStepWithoutContextMatchesXPath) {
  for (TKUINT uiAxis = CHILD_AXIS; uiAxis <= ANCESTOR_OR_SELF_AXIS; uiAxis++) {
    if (uiAxis == NAMESPACE_AXIS) {
      continue;
    }
    const bool bAttrAxis = uiAxis == ATTRIBUTE_AXIS;
    const NodeTest *pTests = bAttrAxis ? kAttrTests : kElementTests;
    const size_t uiTests = bAttrAxis ? 2 : 3; // named and any element
    for (size_t t = 0; t < uiTests; t++) {
      for (size_t p = 0; p < 3; p++) {
        if (bAttrAxis && p) {
          continue;
        }
        std::vector<Item> items;
        std::string xpath;
        addStep(&items, &xpath, uiAxis, pTests[t], kPreds[p], 0);
        // Child is XPath's default axis, so child::e5[@a2] is written as //e5[@a2] without
        // changing its meaning. Other axes keep their names, as in //parent::e2, which starts from
        // every node of the document.
        xpath = uiAxis == CHILD_AXIS ? "//" + xpath.substr(strlen("child::")) : "//" + xpath;
        std::set<NodeRef> expected, got;
        ASSERT_EQ("", s_pDoc->xpath(xpath, &expected)) << xpath;
        ASSERT_EQ("", run(items, &got)) << xpath;
        EXPECT_EQ(describe(expected), describe(got)) << xpath;
      }
    }
  }
  // The root step gives the root element once, name test and predicate
  // included.
  struct RootCase {
    // The second case expects nothing because the root is an e1. In the third, the step after the
    // predicate stays relative to the root: it finds the e2 marked c1 but not the deeper one
    // marked c3.
    std::vector<Item> items;
    const char *pszXPath;
  } rootCases[] = {
      {{step(ROOT_AXIS, ELEMENT_NODE, 1)}, "/e1"},
      {{step(ROOT_AXIS, ELEMENT_NODE, 2)}, "/e2"},
      {{step(ROOT_AXIS, ELEMENT_NODE, 1), op(AMBX_LBRACKET_OP), at(1), op(AMBX_EQ_OP), text("r"),
        op(AMBX_RBRACKET_OP), step(CHILD_AXIS, ELEMENT_NODE, 2)},
       "/e1[@a1='r']/e2"},
      {{step(ROOT_AXIS, ELEMENT_NODE, 1), op(AMBX_LBRACKET_OP), at(1), op(AMBX_EQ_OP), text("q"),
        op(AMBX_RBRACKET_OP)},
       "/e1[@a1='q']"},
  };
  for (const RootCase &c : rootCases) {
    std::set<NodeRef> expected, got;
    ASSERT_EQ("", s_pDoc->xpath(c.pszXPath, &expected)) << c.pszXPath;
    ASSERT_EQ("", run(c.items, &got)) << c.pszXPath;
    EXPECT_EQ(describe(expected), describe(got)) << c.pszXPath;
  }
}

// Document queries: whether the fixture document is selected.
struct DocCase {
  const char *pszName;
  std::vector<Item> items;
  bool bSelected;
};

Item e(TKUINT uiName) {
  return step(CHILD_AXIS, ELEMENT_NODE, uiName);
}

// Each condition that should hold is an operator expression or a constant, so the result is the
// document itself, once, however many nodes pass. A bare path would deliver its own nodes instead,
// which is why one appears here only where it finds nothing.
TEST_F(QueryEval, DocumentConditions) {
  // The values behind the two-path cases: e5/@a2 gives x, y, y, z and e7/@a2 gives x, so they
  // share x and also have a differing pair. e7/@a2 and e3/@a2 are both just x, so no pair differs.
  // The a1 values above the e5s are r, c1, c2 and c3, which meet the c2 of the e6 but not the x of
  // the e7. True or unknown is true; true and unknown stays unknown and selects nothing.
  const DocCase cases[] = {
      // Comparisons with a path hold when one node passes.
      {"some a2 is y",
       {e(5), op(AMBX_LBRACKET_OP), at(2), op(AMBX_EQ_OP), text("y"), op(AMBX_RBRACKET_OP),
        op(AMBX_AND_OP), e(7)},
       true},
      {"a path equal to a value one node has", {e(5), op(AMBX_EQ_OP), text("t3")}, true},
      {"a path equal to a value no node has", {e(5), op(AMBX_EQ_OP), text("t9")}, false},
      {"a path unequal: some node differs", {e(5), op(AMBX_NE_OP), text("t3")}, true},
      {"not equal: no node has the value",
       {op(AMBX_NOT_OP), op(AMBX_LPAREN_OP), e(5), op(AMBX_EQ_OP), text("t9"), op(AMBX_RPAREN_OP)},
       true},
      {"not equal: a node has it",
       {op(AMBX_NOT_OP), op(AMBX_LPAREN_OP), e(5), op(AMBX_EQ_OP), text("t1"), op(AMBX_RPAREN_OP)},
       false},
      // Comparisons of two paths hold when one pair of their nodes does; the
      // ancestors of the e5s repeat, each pair is still tried.
      {"two paths share a value", {e(5), at(2), op(AMBX_EQ_OP), e(7), at(2)}, true},
      {"two paths share no value", {e(6), at(1), op(AMBX_EQ_OP), e(2), at(1)}, false},
      {"negated: two paths share a value",
       {op(AMBX_NOT_OP), op(AMBX_LPAREN_OP), e(5), at(2), op(AMBX_EQ_OP), e(7), at(2),
        op(AMBX_RPAREN_OP)},
       false},
      {"negated: two paths share no value",
       {op(AMBX_NOT_OP), op(AMBX_LPAREN_OP), e(6), at(1), op(AMBX_EQ_OP), e(2), at(1),
        op(AMBX_RPAREN_OP)},
       true},
      {"two paths: some pair differs", {e(5), at(2), op(AMBX_NE_OP), e(7), at(2)}, true},
      {"two paths: no pair differs", {e(7), at(2), op(AMBX_NE_OP), e(3), at(2)}, false},
      {"repeated ancestors meet a value",
       {e(5), step(ANCESTOR_AXIS, ELEMENT_NODE, 0), at(1), op(AMBX_EQ_OP), e(6), at(1)},
       true},
      {"repeated ancestors meet no value",
       {e(5), step(ANCESTOR_AXIS, ELEMENT_NODE, 0), at(1), op(AMBX_EQ_OP), e(7), at(2)},
       false},
      // A comparison with a missing operand is false, true when negated.
      {"missing operand", {e(9), op(AMBX_EQ_OP), text("x")}, false},
      {"missing operand negated",
       {op(AMBX_NOT_OP), op(AMBX_LPAREN_OP), e(9), op(AMBX_EQ_OP), text("x"), op(AMBX_RPAREN_OP)},
       true},
      {"missing path", {e(9)}, false},
      {"negated missing path", {op(AMBX_NOT_OP), e(9)}, true},
      {"or with one side true", {e(9), op(AMBX_OR_OP), e(5)}, true},
      {"and with one side false", {e(9), op(AMBX_AND_OP), e(5)}, false},
      {"not of and",
       {op(AMBX_NOT_OP), op(AMBX_LPAREN_OP), e(9), op(AMBX_AND_OP), e(5), op(AMBX_RPAREN_OP)},
       true},
      {"sounds alike", {e(5), op(AMBX_APPROX_EQ_OP), text("Smyth")}, true},
      {"sounds different", {e(5), op(AMBX_APPROX_EQ_OP), text("Jones")}, false},
      {"true constant", {boolean(true)}, true},
      {"false constant", {boolean(false)}, false},
      {"true or unknown", {boolean(true), op(AMBX_OR_OP), unknownBool()}, true},
      {"true and unknown", {boolean(true), op(AMBX_AND_OP), unknownBool()}, false},
      {"arithmetic alone selects nothing", {num(1), op(AMBX_PLUS_OP), num(2)}, false},
      {"constant comparison", {num(3), op(AMBX_GT_OP), num(2)}, true},
      {"wildcard text", {e(5), op(AMBX_EQ_OP), text("Sm*")}, true},
      {"case-insensitive", {e(5), op(AMBX_EQ_OP, COMPARE_CASE_INSENSITIVE), text("SMITH")}, true},
      {"case-sensitive", {e(5), op(AMBX_EQ_OP), text("SMITH")}, false},
      {"meta node id of the root",
       {step(ROOT_AXIS, ELEMENT_NODE, 1), step(META_AXIS, ELEMENT_NODE, 3), op(AMBX_EQ_OP), num(0)},
       false},
  };
  for (const DocCase &c : cases) {
    std::set<NodeRef> got;
    ASSERT_EQ("", run(c.items, &got)) << c.pszName;
    EXPECT_EQ(c.bSelected ? 1u : 0u, got.size()) << c.pszName;
    // The count check above does not stop the test when it fails, so the set is tested again
    // before its first entry is read.
    if (c.bSelected && !got.empty()) {
      EXPECT_EQ(s_pDoc->docId(), got.begin()->ui64Id) << c.pszName;
    }
  }
}

TEST_F(QueryEval, MetaDataSteps) {
  // The parent id of the root element is the document's id.
  std::set<NodeRef> got;
  // The comparison sits in a predicate on the root step, so the result is the root element and not
  // the document.
  ASSERT_EQ("", run({step(ROOT_AXIS, ELEMENT_NODE, 1), op(AMBX_LBRACKET_OP),
                     step(META_AXIS, ELEMENT_NODE, 3), op(AMBX_EQ_OP),
                     num(static_cast<TKUINT>(s_pDoc->docId())), op(AMBX_RBRACKET_OP)},
                    &got));
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(s_pDoc->elementIds()[0], got.begin()->ui64Id);
  // Compared with text at the top level, a meta step is refused when the
  // query is planned.
  IF_Query *pQuery = newQuery();
  ASSERT_EQ(TK_OK, feed(pQuery, {step(META_AXIS, ELEMENT_NODE, 1), op(AMBX_EQ_OP), text("x")}));
  std::vector<NodeRef> nodes;
  EXPECT_EQ(DB_ERR_Q_NOT_NODE_ID, runQuery(s_pDb->db(), pQuery, true, &nodes));
  pQuery->Release();
}

// A caller function giving a list of numbers, counting its calls.
class Values : public IF_QueryValFunc {
public:
  explicit Values(std::vector<TKUINT> values) : m_values(std::move(values)) {}
  // m_pos holds the value the next call will give, not the one just given. A walk therefore has to
  // start with GET_FIRST_VAL or GET_LAST_VAL and keep its direction. Starting again resets the
  // position, which lets one object serve several runs.
  RCODE getValue(IF_Db *, IF_DOMNode *, ValIterator eWhich, QueryValueTypes *peType, bool *pbLast,
                 void *pvVal, F_DynaBuf *) override {
    m_calls++;
    if (eWhich == GET_FIRST_VAL) {
      m_pos = 0;
    } else if (eWhich == GET_LAST_VAL) {
      // For an empty list this wraps to the largest size_t, which the range check below turns into
      // a missing value.
      m_pos = m_values.size() - 1;
    }
    if (m_pos >= m_values.size()) {
      *peType = MISSING_VAL;
      *pbLast = true;
      return TK_OK;
    }
    *peType = UINT_VAL;
    *static_cast<TKUINT *>(pvVal) = m_values[m_pos];
    const bool bFwd = eWhich == GET_FIRST_VAL || eWhich == GET_NEXT_VAL;
    *pbLast = bFwd ? m_pos + 1 >= m_values.size() : m_pos == 0;
    // Backward over 1, 2, 3 the calls give 3, 2, 1, with *pbLast set on the 1, at position 0. The
    // position then wraps below 0, so one more call reports a missing value rather than reading
    // outside the list.
    m_pos = bFwd ? m_pos + 1 : m_pos - 1;
    return TK_OK;
  }
  // The copy takes the values but starts with its own position and call count, so calls made on it
  // do not show in this object's m_calls.
  RCODE cloneSelf(IF_QueryValFunc **ppNew) override {
    *ppNew = f_new Values(m_values);
    return *ppNew ? TK_OK : TK_ERR_MEM;
  }
  int m_calls = 0;

private:
  std::vector<TKUINT> m_values;
  size_t m_pos = 0;
};

// Text values, written into the query's value buffer.
class Texts : public IF_QueryValFunc {
public:
  explicit Texts(std::vector<std::string> values) : m_values(std::move(values)) {}
  // Moves through the list as Values does, but hands the text over in pBuf and leaves the value
  // pointer unused.
  RCODE getValue(IF_Db *, IF_DOMNode *, ValIterator eWhich, QueryValueTypes *peType, bool *pbLast,
                 void *, F_DynaBuf *pBuf) override {
    if (eWhich == GET_FIRST_VAL || eWhich == GET_LAST_VAL) {
      m_pos = eWhich == GET_FIRST_VAL ? 0 : m_values.size() - 1;
    }
    if (m_pos >= m_values.size()) {
      *peType = MISSING_VAL;
      *pbLast = true;
      return TK_OK;
    }
    *peType = UTF8_VAL;
    const std::string &v = m_values[m_pos];
    // The added 1 takes in the terminating zero, so "c" is appended as two bytes. A failure is
    // returned only after *pbLast and the position are updated.
    RCODE rc = pBuf->appendData(v.c_str(), static_cast<TKUINT>(v.size() + 1));
    const bool bFwd = eWhich == GET_FIRST_VAL || eWhich == GET_NEXT_VAL;
    *pbLast = bFwd ? m_pos + 1 >= m_values.size() : m_pos == 0;
    m_pos = bFwd ? m_pos + 1 : m_pos - 1;
    return rc;
  }
  RCODE cloneSelf(IF_QueryValFunc **ppNew) override {
    *ppNew = f_new Texts(m_values);
    return *ppNew ? TK_OK : TK_ERR_MEM;
  }

private:
  std::vector<std::string> m_values;
  size_t m_pos = 0;
};

// A function object is not an Item, so each expression is fed in pieces around addFunction, and
// successive feeds continue the same expression. The pair of parentheses fed right after the
// function is its empty argument list.
TEST_F(QueryEval, FunctionValues) {
  struct Case {
    const char *pszName;
    bool bNot;
    eQueryOperators eOp;
    TKUINT uiValue;
    bool bSelected;
  } cases[] = {
      {"one of several values equals", false, AMBX_EQ_OP, 2, true},
      {"none equals", false, AMBX_EQ_OP, 9, false},
      {"negated: one equals", true, AMBX_EQ_OP, 2, false},
      {"negated: none equals", true, AMBX_EQ_OP, 9, true},
      {"some value is above", false, AMBX_GT_OP, 2, true},
      {"no value is above", false, AMBX_GT_OP, 3, false},
  };
  // With values 1, 2 and 3, "above 2" holds through the 3 alone, while nothing is above 3. A
  // negated equality holds only if none of the values is equal.
  for (const Case &c : cases) {
    Values *pFunc = f_new Values({1, 2, 3});
    IF_Query *pQuery = newQuery();
    if (c.bNot) {
      ASSERT_EQ(TK_OK, feed(pQuery, {op(AMBX_NOT_OP), op(AMBX_LPAREN_OP)}));
    }
    ASSERT_EQ(TK_OK, pQuery->addFunction(pFunc, false));
    ASSERT_EQ(TK_OK,
              feed(pQuery, {op(AMBX_LPAREN_OP), op(AMBX_RPAREN_OP), op(c.eOp), num(c.uiValue)}));
    if (c.bNot) {
      ASSERT_EQ(TK_OK, feed(pQuery, {op(AMBX_RPAREN_OP)}));
    }
    for (bool bForward : {true, false}) {
      std::vector<NodeRef> nodes;
      ASSERT_EQ(TK_OK, runQuery(s_pDb->db(), pQuery, bForward, &nodes)) << c.pszName;
      EXPECT_EQ(c.bSelected ? 1u : 0u, nodes.size()) << c.pszName << " " << bForward;
    }
    pQuery->Release();
    // The test keeps its own reference to the function and gives it up after the query's.
    pFunc->Release();
  }
  // Two functions compared: every pair of their values, the right one's
  // texts kept (its buffer is rewritten by each value) while the left one
  // moves on.
  {
    struct Pair {
      std::vector<std::string> left;
      std::vector<std::string> right;
      bool bSelected;
    } pairs[] = {{{"x", "c"}, {"c", "d"}, true}, {{"x", "e"}, {"c", "d"}, false}};
    // In the first pair the match comes only when the left side has moved on to its second value:
    // x is tried against c and d, then c meets c. In the second, all four pairs have to fail.
    for (const Pair &c : pairs) {
      Texts *pLeft = f_new Texts(c.left);
      Texts *pRight = f_new Texts(c.right);
      IF_Query *pQuery = newQuery();
      ASSERT_EQ(TK_OK, pQuery->addFunction(pLeft, false));
      ASSERT_EQ(TK_OK, feed(pQuery, {op(AMBX_LPAREN_OP), op(AMBX_RPAREN_OP), op(AMBX_EQ_OP)}));
      ASSERT_EQ(TK_OK, pQuery->addFunction(pRight, false));
      ASSERT_EQ(TK_OK, feed(pQuery, {op(AMBX_LPAREN_OP), op(AMBX_RPAREN_OP)}));
      for (bool bForward : {true, false}) {
        std::vector<NodeRef> nodes;
        ASSERT_EQ(TK_OK, runQuery(s_pDb->db(), pQuery, bForward, &nodes));
        EXPECT_EQ(c.bSelected ? 1u : 0u, nodes.size()) << c.left[1] << " " << bForward;
      }
      pQuery->Release();
      pLeft->Release();
      pRight->Release();
    }
  }
  // AND and OR stop at the first operand that decides.
  for (eQueryOperators eOp : {AMBX_AND_OP, AMBX_OR_OP}) {
    Values *pFunc = f_new Values({1});
    IF_Query *pQuery = newQuery();
    ASSERT_EQ(TK_OK, feed(pQuery, {eOp == AMBX_AND_OP ? e(9) : e(5), op(eOp)}));
    ASSERT_EQ(TK_OK, pQuery->addFunction(pFunc, false));
    ASSERT_EQ(TK_OK,
              feed(pQuery, {op(AMBX_LPAREN_OP), op(AMBX_RPAREN_OP), op(AMBX_EQ_OP), num(1)}));
    std::vector<NodeRef> nodes;
    ASSERT_EQ(TK_OK, runQuery(s_pDb->db(), pQuery, true, &nodes));
    EXPECT_EQ(eOp == AMBX_OR_OP ? 1u : 0u, nodes.size());
    EXPECT_EQ(0, pFunc->m_calls) << eOp;
    pQuery->Release();
    pFunc->Release();
  }
}

TEST_F(QueryEval, NumberValues) {
  // Number attributes: a negative value reads as signed, a large one as
  // unsigned.
  F_Db *pDb = s_pDb->db();
  // The queries below run on this same pDb inside the open transaction, so they see the new
  // document before any commit.
  ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
  IF_DOMNode *pDoc = nullptr, *pElm = nullptr, *pAttr = nullptr;
  TKUINT64 ui64Doc = 0;
  ASSERT_EQ(TK_OK, pDb->createDocument(COLL, &pDoc, &ui64Doc));
  ASSERT_EQ(TK_OK, pDoc->createChildElement(pDb, 8, AMBX_LAST_CHILD, &pElm, nullptr));
  ASSERT_EQ(TK_OK, pElm->createAttribute(pDb, 100, &pAttr));
  ASSERT_EQ(TK_OK, pElm->setAttributeValueINT64(pDb, 100, -5, 0));
  ASSERT_EQ(TK_OK, pElm->createAttribute(pDb, 101, &pAttr));
  // This value has all 64 bits set and would be -1 if read as signed, failing "above 5". In the
  // same way -5 read as unsigned would be huge and fail "below 0".
  ASSERT_EQ(TK_OK, pElm->setAttributeValueUINT64(pDb, 101, ~0ull, 0));
  // Two children whose number attribute holds 1 and 5.
  for (TKUINT64 ui64Value : {1ull, 5ull}) {
    IF_DOMNode *pKid = nullptr;
    ASSERT_EQ(TK_OK, pElm->createChildElement(pDb, 9, AMBX_LAST_CHILD, &pKid, nullptr));
    ASSERT_EQ(TK_OK, pKid->createAttribute(pDb, 102, &pAttr));
    ASSERT_EQ(TK_OK, pKid->setAttributeValueUINT64(pDb, 102, ui64Value, 0));
    pKid->Release();
  }
  pAttr->Release();
  pElm->Release();
  pDoc->Release();
  // Paths here start from the new e8 element. The sum is -5 + 7 = 2. With 1 and 5 on the two
  // children, "above 3" holds through the 5 and "unequal to 5" through the 1.
  struct Case {
    const char *pszName;
    std::vector<Item> items;
    bool bSelected;
  } cases[] = {
      {"negative below 0", {at(100), op(AMBX_LT_OP), sint(0)}, true},
      {"negative equal", {at(100), op(AMBX_EQ_OP), sint(-5)}, true},
      {"largest above", {at(101), op(AMBX_GT_OP), num(5)}, true},
      {"largest equal", {at(101), op(AMBX_EQ_OP), num(~static_cast<TKUINT>(0))}, true},
      {"sum", {at(100), op(AMBX_PLUS_OP), num(7), op(AMBX_EQ_OP), num(2)}, true},
      {"1 or 5 above 3",
       {e(9), step(ATTRIBUTE_AXIS, ATTRIBUTE_NODE, 102), op(AMBX_GT_OP), num(3)},
       true},
      {"1 or 5 equal to 2",
       {e(9), step(ATTRIBUTE_AXIS, ATTRIBUTE_NODE, 102), op(AMBX_EQ_OP), num(2)},
       false},
      {"1 or 5 unequal to 5",
       {e(9), step(ATTRIBUTE_AXIS, ATTRIBUTE_NODE, 102), op(AMBX_NE_OP), num(5)},
       true},
      {"neither is 2",
       {op(AMBX_NOT_OP), op(AMBX_LPAREN_OP), e(9), step(ATTRIBUTE_AXIS, ATTRIBUTE_NODE, 102),
        op(AMBX_EQ_OP), num(2), op(AMBX_RPAREN_OP)},
       true},
  };
  for (const Case &c : cases) {
    // Each condition becomes a predicate on e8, a name the fixture does not use, so the result is
    // that one element or nothing.
    std::vector<Item> items = {e(8), op(AMBX_LBRACKET_OP)};
    items.insert(items.end(), c.items.begin(), c.items.end());
    items.push_back(op(AMBX_RBRACKET_OP));
    IF_Query *pQuery = newQuery();
    ASSERT_EQ(TK_OK, feed(pQuery, items)) << c.pszName;
    std::vector<NodeRef> nodes;
    ASSERT_EQ(TK_OK, runQuery(pDb, pQuery, true, &nodes)) << c.pszName;
    EXPECT_EQ(c.bSelected ? 1u : 0u, nodes.size()) << c.pszName;
    pQuery->Release();
  }
  // Aborting removes the document again. If it stayed, its e9 elements would break the conditions
  // in other tests that use e9 as a missing path.
  ASSERT_EQ(TK_OK, pDb->transAbort());
}

} // namespace
