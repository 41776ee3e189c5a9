// What an evaluation reads grows with the document, not with the query's
// shape: paths whose steps go up and down, predicates and positions inside
// others, and comparisons of many paths each read a bounded multiple of the
// document's nodes per query item. A status object stops a query that would read more,
// so a shape that grows again fails here at once instead of running for
// hours. And a comparison that reads no nodes for a while still answers to
// the query's status object.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "query_support.h"

using namespace query_test;

namespace {

constexpr TKUINT kAnyType = AMBX_ANY_NODE_TYPE;

Item anyStep(eXPathAxisTypes eAxis, TKUINT uiName = 0) {
  return step(eAxis, static_cast<eDomNodeType>(kAnyType), uiName);
}
Item elmStep(eXPathAxisTypes eAxis, TKUINT uiName = 0) {
  return step(eAxis, ELEMENT_NODE, uiName);
}

// Stops the query with DB_ERR_CALLBACK_ABORT once it has read more nodes
// than the budget allows. With bStopUnread, it stops with DB_ERR_TIMEOUT at
// the first call that follows no new read.
class ReadBudget : public IF_QueryStatus {
public:
  ReadBudget(TKUINT64 ui64MaxReads, bool bStopUnread)
      : m_ui64MaxReads(ui64MaxReads), m_bStopUnread(bStopUnread) {}
  RCODE queryStatus(AMBX_OPT_INFO *pInfo) override {
    if (pInfo->ui64NodesRead > m_ui64MaxReads) {
      return DB_ERR_CALLBACK_ABORT;
    }
    const bool bUnread = m_ui64Calls++ && pInfo->ui64NodesRead == m_ui64LastReads;
    m_ui64LastReads = pInfo->ui64NodesRead;
    return m_bStopUnread && bUnread ? DB_ERR_TIMEOUT : TK_OK;
  }
  RCODE newSource(AMBX_OPT_INFO *) override { return TK_OK; }
  RCODE resultSetStatus(TKUINT64, TKUINT64, bool) override { return TK_OK; }

private:
  TKUINT64 m_ui64MaxReads;
  bool m_bStopUnread;
  TKUINT64 m_ui64Calls = 0;
  TKUINT64 m_ui64LastReads = 0;
};

// The fuzz target's document, e1[a1=x a3=10](e2[a1=y](e3 "10", e3 "t"),
// e2, e3[a2=z]("hello")), with its root's children repeated: more nodes,
// the same shapes.
XNode costDoc(int iCopies) {
  XNode root = elm(1, {{1, "x"}, {3, "10"}});
  for (int i = 0; i < iCopies; i++) {
    root.kids.push_back(elm(2, {{1, "y"}}, {elm(3, {}, {txt("10")}), elm(3, {}, {txt("t")})}));
    root.kids.push_back(elm(2));
    root.kids.push_back(elm(3, {{2, "z"}}, {txt("hello")}));
  }
  return root;
}

class QueryCost : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(TK_OK, m_db.create()); }
  // The collection's one document; attribute 3 holds numbers.
  void build(const XNode &root) {
    F_Db *pDb = m_db.db();
    ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
    m_doc.setNumberAttrs({3});
    ASSERT_EQ(TK_OK, m_doc.build(pDb, root, false));
    ASSERT_EQ(TK_OK, pDb->transCommit(nullptr));
  }

  // Runs the items to the end both ways under the budget; the first
  // failing status, the results of the forward run and the most nodes
  // either run read.
  RCODE run(const std::vector<Item> &items, ReadBudget *pBudget, std::vector<NodeRef> *pNodes,
            TKUINT64 *pui64Reads) {
    *pui64Reads = 0;
    RCODE rc = TK_OK;
    for (bool bForward : {true, false}) {
      IF_Query *pQuery = nullptr;
      if ((rc = m_db.dbSystem()->createIFQuery(&pQuery)) != TK_OK) {
        return rc;
      }
      pQuery->setQueryStatusObject(pBudget);
      std::vector<NodeRef> nodes;
      if ((rc = feed(pQuery, items)) == TK_OK) {
        rc = runQuery(m_db.db(), pQuery, bForward, &nodes);
      }
      TKUINT uiCount = 0;
      AMBX_OPT_INFO *pInfo = nullptr;
      if (pQuery->getStatsAndOptInfo(&uiCount, &pInfo) == TK_OK) {
        for (TKUINT i = 0; i < uiCount; i++) {
          *pui64Reads = std::max(*pui64Reads, pInfo[i].ui64NodesRead);
        }
        pQuery->freeStatsAndOptInfo(&pInfo);
      }
      pQuery->Release();
      if (rc != TK_OK) {
        return rc;
      }
      if (bForward) {
        *pNodes = nodes;
      }
    }
    return rc;
  }

  doc_test::DocDb m_db;
  BuiltDoc m_doc;
};

// A path that climbs and descends in turn, ending in a test nothing passes.
std::vector<Item> upAndDown(int iPairs) {
  std::vector<Item> items;
  for (int i = 0; i < iPairs; i++) {
    items.push_back(anyStep(DESCENDANT_OR_SELF_AXIS));
    items.push_back(anyStep(ANCESTOR_OR_SELF_AXIS));
  }
  items.push_back(step(SELF_AXIS, ATTRIBUTE_NODE, 3));
  return items;
}

// Predicates nested iDepth deep over every node, the innermost failing.
std::vector<Item> nestedPredicates(int iDepth) {
  std::vector<Item> items;
  for (int i = 0; i < iDepth; i++) {
    items.push_back(anyStep(i % 2 ? ANCESTOR_OR_SELF_AXIS : DESCENDANT_OR_SELF_AXIS));
    items.push_back(op(AMBX_LBRACKET_OP));
  }
  items.push_back(step(SELF_AXIS, ATTRIBUTE_NODE, 3));
  for (int i = 0; i < iDepth; i++) {
    items.push_back(op(AMBX_RBRACKET_OP));
  }
  return items;
}

// Position expressions nested iDepth deep over every node: each asks for
// the position its inner path's first value plus one names.
std::vector<Item> nestedPositions(int iDepth) {
  std::vector<Item> items;
  for (int i = 0; i < iDepth; i++) {
    items.push_back(anyStep(i % 2 ? ANCESTOR_OR_SELF_AXIS : DESCENDANT_OR_SELF_AXIS));
    items.push_back(op(AMBX_LBRACKET_OP));
  }
  items.push_back(num(9));
  for (int i = 0; i < iDepth; i++) {
    items.push_back(op(AMBX_RBRACKET_OP));
    if (i + 1 < iDepth) {
      items.push_back(op(AMBX_PLUS_OP));
      items.push_back(num(1));
    }
  }
  return items;
}

// A document condition: the product of iPaths two-step paths (each with
// repeated nodes) against a number none of them makes.
std::vector<Item> productOfPaths(int iPaths) {
  std::vector<Item> items;
  for (int i = 0; i < iPaths; i++) {
    if (i) {
      items.push_back(op(AMBX_MULT_OP));
    }
    items.push_back(anyStep(CHILD_AXIS));
    items.push_back(elmStep(DESCENDANT_OR_SELF_AXIS));
  }
  items.push_back(op(AMBX_EQ_OP));
  items.push_back(num(7));
  return items;
}

// The two inputs of fuzz_ambrox_query_build that ran for minutes: products
// of paths (through following siblings, parents and descendants) compared
// with a negated product; one path of each side finds nothing.
std::vector<Item> fuzzInputOne() {
  return {anyStep(CHILD_AXIS),
          elmStep(DESCENDANT_OR_SELF_AXIS),
          op(AMBX_MULT_OP, 1),
          anyStep(FOLLOWING_SIBLING_AXIS),
          elmStep(PARENT_AXIS),
          elmStep(DESCENDANT_OR_SELF_AXIS),
          op(AMBX_MULT_OP, 1),
          anyStep(FOLLOWING_SIBLING_AXIS, 2),
          op(AMBX_GT_OP, 1),
          op(AMBX_NEG_OP),
          anyStep(CHILD_AXIS),
          elmStep(PARENT_AXIS),
          elmStep(DESCENDANT_OR_SELF_AXIS),
          op(AMBX_MULT_OP, 1),
          anyStep(FOLLOWING_SIBLING_AXIS),
          elmStep(PARENT_AXIS),
          elmStep(DESCENDANT_OR_SELF_AXIS),
          op(AMBX_MULT_OP, 1),
          anyStep(FOLLOWING_SIBLING_AXIS, 2),
          elmStep(ROOT_AXIS, 2)};
}
std::vector<Item> fuzzInputTwo() {
  return {anyStep(CHILD_AXIS),
          op(AMBX_GT_OP),
          elmStep(PARENT_AXIS),
          elmStep(DESCENDANT_OR_SELF_AXIS),
          op(AMBX_MULT_OP, 1),
          anyStep(FOLLOWING_SIBLING_AXIS),
          elmStep(DESCENDANT_OR_SELF_AXIS),
          op(AMBX_MULT_OP, 1),
          elmStep(SELF_AXIS, 4),
          step(CHILD_AXIS, ATTRIBUTE_NODE, 4),
          op(AMBX_PLUS_OP),
          elmStep(PARENT_AXIS),
          elmStep(DESCENDANT_OR_SELF_AXIS),
          op(AMBX_MULT_OP, 1),
          anyStep(FOLLOWING_SIBLING_AXIS),
          elmStep(DESCENDANT_OR_SELF_AXIS),
          op(AMBX_MULT_OP, 1),
          elmStep(SELF_AXIS),
          anyStep(ANCESTOR_OR_SELF_AXIS),
          anyStep(ANCESTOR_OR_SELF_AXIS, 2)};
}

TEST_F(QueryCost, ReadsGrowWithTheDocumentNotTheQuery) {
  constexpr int kCopies = 6;
  // Every element, attribute and text node, and the document node.
  constexpr TKUINT64 kNodes = 3 + 11 * kCopies;
  build(costDoc(kCopies));
  struct Case {
    const char *pszName;
    std::vector<Item> items;
  };
  const Case cases[] = {
      {"fuzz input one", fuzzInputOne()},        {"fuzz input two", fuzzInputTwo()},
      {"up and down, 8 pairs", upAndDown(8)},    {"predicates 10 deep", nestedPredicates(10)},
      {"product of 8 paths", productOfPaths(8)}, {"positions 10 deep", nestedPositions(10)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pszName);
    // Every query item may walk the document from every node once: a
    // query of k items reads at most k times the square of the document.
    // Walking every tuple of nodes instead reads the document's size to
    // the power of the paths' steps or the compared paths.
    const TKUINT64 ui64Budget = c.items.size() * kNodes * kNodes;
    ReadBudget budget(ui64Budget, false);
    std::vector<NodeRef> nodes;
    TKUINT64 ui64Reads = 0;
    EXPECT_EQ(TK_OK, run(c.items, &budget, &nodes, &ui64Reads));
    EXPECT_TRUE(nodes.empty());
    EXPECT_LE(ui64Reads, ui64Budget);
  }
}

// Four paths of sixty different numbers each, summed: their values are read
// once, but the sums take thousands of pairs. The query's status object is
// asked between pairs as well, so a caller's limit stops it.
TEST_F(QueryCost, PairsOfValuesAnswerTheStatusObject) {
  XNode root = elm(1);
  for (int i = 1; i <= 60; i++) {
    root.kids.push_back(elm(2, {{3, std::to_string(i)}}));
  }
  build(root);
  std::vector<Item> items;
  for (int i = 0; i < 4; i++) {
    if (i) {
      items.push_back(op(AMBX_PLUS_OP));
    }
    items.push_back(step(ATTRIBUTE_AXIS, ATTRIBUTE_NODE, 3));
  }
  items.push_back(op(AMBX_EQ_OP));
  items.push_back(num(1000));
  // The document node, the root, the elements and their attributes.
  constexpr TKUINT64 kNodes = 2 + 2 * 60;
  const TKUINT64 ui64Budget = items.size() * kNodes * kNodes;
  std::vector<NodeRef> nodes;
  TKUINT64 ui64Reads = 0;
  ReadBudget counted(ui64Budget, false);
  EXPECT_EQ(TK_OK, run(items, &counted, &nodes, &ui64Reads));
  EXPECT_TRUE(nodes.empty());
  ReadBudget stopping(ui64Budget, true);
  EXPECT_EQ(DB_ERR_TIMEOUT, run(items, &stopping, &nodes, &ui64Reads));
}

} // namespace
