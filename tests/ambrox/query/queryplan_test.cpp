// Plan choice, predicate-driven iteration and caller node sources: which
// plan a query gets (indexes, costs of node sources, negations, setIndex),
// what getIndex and getStatsAndOptInfo report, the checks inside key
// fetches, and a node source's calls, order, copies and references.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "ambrox/db/db.h"
#include "ambrox/query/query.h"
#include "ambrox/storage/database.h"
#include "support/ixdef_writer.h"
#include "support/query_gen.h"

namespace queryplan_tests {

using namespace ixdef_test;
using namespace query_gen;

// A node source over a fixed list of node ids, with a cost and a
// must-scan answer; it counts its calls and shows its references.
class TestSource : public IF_QueryNodeSource {
public:
  // The ids are handed out in list order, whatever order the documents have. The index number is
  // only echoed by getSourceIndex, so it need not belong to a real index; tests pass marks such as
  // 101 or 77 to tell which source was chosen.
  TestSource(std::vector<TKUINT64> ids, TKUINT uiCost, bool bMustScan, TKUINT uiIndex = 0)
      : m_ids(std::move(ids)), m_uiCost(uiCost), m_bMustScan(bMustScan), m_uiIndex(uiIndex) {}

  // Gives the cost and must-scan answer fixed at construction, so a test decides what the plan
  // choice sees without any index or key count behind it.
  RCODE searchCost(IF_Db *, bool, TKUINT *puiCost, bool *pbMustScan) override {
    costCalls++;
    *puiCost = m_uiCost;
    *pbMustScan = m_bMustScan;
    return TK_OK;
  }
  RCODE getFirstSourceNode(IF_Db *pDb, IF_DOMNode *, IF_DOMNode **ppNode, TKUINT uiTimeLimit,
                           IF_QueryStatus *) override {
    // A restart, not a continuation: any earlier position is forgotten, so one source can be
    // walked several times. An empty list gives EOF here, because position 0 is already past the
    // end.
    m_iPos = 0;
    return deliver(pDb, ppNode, uiTimeLimit);
  }
  RCODE getLastSourceNode(IF_Db *pDb, IF_DOMNode *, IF_DOMNode **ppNode, TKUINT uiTimeLimit,
                          IF_QueryStatus *) override {
    // For an empty list this is -1, which deliver turns into BOF; with three ids it is 2.
    m_iPos = static_cast<int>(m_ids.size()) - 1;
    return deliver(pDb, ppNode, uiTimeLimit);
  }
  RCODE getNextSourceNode(IF_Db *pDb, IF_DOMNode *, IF_DOMNode **ppNode, TKUINT uiTimeLimit,
                          IF_QueryStatus *) override {
    // From the last id the position moves one past the end and deliver gives EOF. It stays there,
    // so a following getPrevSourceNode steps back onto the last id.
    m_iPos++;
    return deliver(pDb, ppNode, uiTimeLimit);
  }
  RCODE getPrevSourceNode(IF_Db *pDb, IF_DOMNode *, IF_DOMNode **ppNode, TKUINT uiTimeLimit,
                          IF_QueryStatus *) override {
    // The mirror of getNextSourceNode: stepping back from position 0 leaves -1 and gives BOF, and
    // a next from there delivers the first id again.
    m_iPos--;
    return deliver(pDb, ppNode, uiTimeLimit);
  }
  RCODE getSourceIndex(IF_Db *, TKUINT *puiIndex, bool *pbHaveMultiple) override {
    indexCalls++;
    *puiIndex = m_uiIndex;
    *pbHaveMultiple = false;
    return TK_OK;
  }
  // Claims two records, so that a caller which passes the count on to getOptInfo can be told apart
  // from one that makes a single record of its own for the source.
  RCODE getOptInfoCount(IF_Db *, TKUINT *puiCount) override {
    countCalls++;
    *puiCount = 2;
    return TK_OK;
  }
  RCODE getOptInfo(IF_Db *, AMBX_OPT_INFO *pInfo, TKUINT uiCount) override {
    infoCalls++;
    lastInfoCount = uiCount;
    // Record i gets cost 1000 + i, here 1000 and 1001, values that show in the query's output that
    // a record came from this source. Each record is cleared first, so the fields not set here
    // read as zero.
    for (TKUINT i = 0; i < uiCount; i++) {
      memset(&pInfo[i], 0, sizeof(pInfo[i]));
      pInfo[i].eOptType = QOPT_USING_INDEX;
      pInfo[i].uiCost = 1000 + i;
    }
    return TK_OK;
  }
  RCODE copySource(IF_QueryNodeSource **ppCopy) override {
    // The copy shares the ids and answers but starts with its own position and zeroed counters, so
    // calls on one never show on the other. Its first reference goes to the caller.
    copyCalls++;
    TestSource *pCopy = f_new TestSource(m_ids, m_uiCost, m_bMustScan, m_uiIndex);
    // Kept without a reference. A test that reads the copy after the owning query may have gone
    // must call AddRef on it first.
    lastCopy = pCopy;
    *ppCopy = pCopy;
    return pCopy ? TK_OK : TK_ERR_MEM;
  }
  // Only counted: this source holds nothing but its id list, which stays usable afterwards.
  void releaseResources() override { releaseCalls++; }

  int costCalls = 0, fetchCalls = 0, indexCalls = 0, countCalls = 0, infoCalls = 0;
  int copyCalls = 0, releaseCalls = 0;
  TKUINT lastInfoCount = 0;
  // Starts at the largest value so that the first fetch always replaces it. Afterwards it holds
  // the smallest limit ever passed, which is how a limit of 0 would show up.
  TKUINT minTimeLimit = ~0u;
  TestSource *lastCopy = nullptr;

private:
  // The common end of the four fetch methods: they only move m_iPos, and this turns the position
  // into a node or an end status. The time limit is recorded, not obeyed.
  RCODE deliver(IF_Db *pDb, IF_DOMNode **ppNode, TKUINT uiTimeLimit) {
    fetchCalls++;
    minTimeLimit = std::min(minTimeLimit, uiTimeLimit);
    // The caller's previous node is released before the range checks, so on BOF or EOF the pointer
    // comes back null and never holds a stale node.
    if (*ppNode) {
      (*ppNode)->Release();
      *ppNode = nullptr;
    }
    // Both range checks must come before the index is cast to size_t below; -1 would otherwise
    // become a huge subscript.
    if (m_iPos < 0) {
      return TK_ERR_BOF;
    }
    if (m_iPos >= static_cast<int>(m_ids.size())) {
      return TK_ERR_EOF;
    }
    return pDb->getNode(AMBX_DATA_COLLECTION, m_ids[static_cast<size_t>(m_iPos)], ppNode);
  }
  std::vector<TKUINT64> m_ids;
  TKUINT m_uiCost;
  bool m_bMustScan;
  TKUINT m_uiIndex;
  // May run from -1 (before the first id) up to the list size or beyond; only values inside the
  // list deliver a node.
  int m_iPos = 0;
};

// Counts newSource calls; stops a call with its status after a number of
// queryStatus calls, or moves the test clock on at each.
class TestStatus : public IF_QueryStatus {
public:
  // Counts every call, and separately those made once at least one key has been read, so that a
  // stop can be placed inside the key fetches rather than before them.
  RCODE queryStatus(AMBX_OPT_INFO *pInfo) override {
    statusCalls++;
    if (pInfo->ui64KeysRead) {
      keyStatusCalls++;
    }
    // Time passes only through these calls, which makes a timeout depend on the number of reads
    // and not on the speed of the machine.
    if (bAdvanceClock) {
      i64Now += 10000; // 10 ms a read
      f_timeSetNow(i64Now);
    }
    // With stopAfterKeys at 5, four calls with keys read return TK_OK and the fifth fails. The
    // count is kept over the object's whole life, so later calls fail too. Zero means no stop.
    return stopAfterKeys && keyStatusCalls >= stopAfterKeys ? TK_ERR_FAILURE : TK_OK;
  }
  RCODE newSource(AMBX_OPT_INFO *) override {
    newSourceCalls++;
    return TK_OK;
  }
  RCODE resultSetStatus(TKUINT64, TKUINT64, bool) override { return TK_OK; }
  int statusCalls = 0, keyStatusCalls = 0, newSourceCalls = 0;
  int stopAfterKeys = 0;
  bool bAdvanceClock = false;
  // Seconds multiplied up to microseconds, the unit the test clock is set in: adding 10000 is 10
  // ms. A fixed start keeps the runs repeatable.
  TKINT64 i64Now = 1700000000LL * 1000000;
};

// Gives each test a new database with the same element and attribute names, plus helpers to fill
// it, index it, build queries from item lists and run them. gtest makes a new fixture object per
// test, so m_docs and m_items start empty.
class QueryPlanFixture : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(TK_OK, m_db.create());
    m_n.rec = m_db.element("rec", NO_DATA_TYPE);
    m_n.item = m_db.element("item", TEXT_DATA_TYPE);
    m_n.sub = m_db.element("sub", TEXT_DATA_TYPE);
    m_n.num = m_db.element("num", NUMBER_DATA_TYPE);
    m_n.bin = m_db.element("bin", BINARY_DATA_TYPE);
    m_n.a = m_db.attribute("a", TEXT_DATA_TYPE);
    m_n.n = m_db.attribute("n", NUMBER_DATA_TYPE);
    m_n.b = m_db.attribute("b", BINARY_DATA_TYPE);
    ASSERT_NE(0u, m_n.b);
  }
  // The test clock is set outside the fixture object, so it is cleared after every test, also
  // after one that failed early; otherwise the next test would run on a frozen clock.
  void TearDown() override { f_timeClearNow(); }
  F_Db *db() { return m_db.db(); }

  // Document i: rec with one item (a = "v<i % 5>", n = i % 7, text
  // "t<i % 3>") and a num child i % 4. Returns the item ids in order.
  void addDocs(int iCount) {
    // All documents go in under one update transaction, so no query sees only part of them.
    ASSERT_EQ(TK_OK, db()->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
    for (int i = 0; i < iCount; i++) {
      IF_DOMNode *pRoot = nullptr, *pItem = nullptr, *pNum = nullptr;
      ASSERT_EQ(TK_OK, db()->createRootElement(AMBX_DATA_COLLECTION, m_n.rec, &pRoot, nullptr));
      TKUINT64 ui64Doc = 0;
      ASSERT_EQ(TK_OK, pRoot->getNodeId(db(), &ui64Doc));
      // Pushed in step with m_items below: position i in both lists belongs to document i, and
      // tests work out their expected results from that i.
      m_docs.push_back(ui64Doc);
      ASSERT_EQ(TK_OK,
                pRoot->createNode(db(), ELEMENT_NODE, m_n.item, AMBX_LAST_CHILD, &pItem, nullptr));
      TKUINT64 ui64Item = 0;
      ASSERT_EQ(TK_OK, pItem->getNodeId(db(), &ui64Item));
      m_items.push_back(ui64Item);
      // The four cycles have different lengths, so conditions on them combine in many ways.
      // Document 8, for example, gets a = "v3", n = 1, text "t2" and num 0.
      const std::string a = "v" + std::to_string(i % 5);
      ASSERT_EQ(TK_OK, pItem->setAttributeValueUTF8(db(), m_n.a,
                                                    reinterpret_cast<const TKBYTE *>(a.c_str()),
                                                    static_cast<TKUINT>(a.size()), 0));
      ASSERT_EQ(TK_OK, pItem->setAttributeValueUINT64(db(), m_n.n, i % 7, 0));
      const std::string t = "t" + std::to_string(i % 3);
      ASSERT_EQ(TK_OK, pItem->setUTF8(db(), reinterpret_cast<const TKBYTE *>(t.c_str()),
                                      static_cast<TKUINT>(t.size()), true, 0));
      ASSERT_EQ(TK_OK,
                pRoot->createNode(db(), ELEMENT_NODE, m_n.num, AMBX_LAST_CHILD, &pNum, nullptr));
      ASSERT_EQ(TK_OK, pNum->setUINT64(db(), i % 4, 0));
      ASSERT_EQ(TK_OK, db()->documentDone(pRoot));
      pNum->Release();
      pItem->Release();
      pRoot->Release();
    }
    ASSERT_EQ(TK_OK, db()->transCommit(nullptr));
  }
  // Defines the index in a transaction of its own, so no other may be open on this handle. Tests
  // call it after addDocs, so the index has to cover nodes that already exist. The checks are
  // EXPECT because gtest's ASSERT cannot be used in a function that returns a value.
  TKUINT addIndex(const IxDesc &desc) {
    EXPECT_EQ(TK_OK, db()->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
    EXPECT_EQ(TK_OK, writeIndexDef(db(), desc));
    EXPECT_EQ(TK_OK, db()->transCommit(nullptr));
    TKUINT uiIndex = 0;
    // Looked up by name after the commit; the number is what setIndex takes and what getIndex and
    // the plan records report.
    EXPECT_EQ(TK_OK, db()->getIndexNumber(desc.name->c_str(), &uiIndex));
    return uiIndex;
  }
  // The caller owns the returned query and must release it. Calling this again with the same items
  // gives an equal but separate query, which tests use to have the plan chosen afresh after an
  // index was added.
  IF_Query *newQuery(const std::vector<QItem> &items) {
    IF_Query *pQuery = nullptr;
    EXPECT_EQ(TK_OK, m_db.sys()->createIFQuery(&pQuery));
    EXPECT_EQ(TK_OK, feedItems(pQuery, items));
    return pQuery;
  }
  // Runs the query both ways in a read transaction: the forward results
  // (the backward ones must be the same set), or the failure.
  RCODE run(IF_Query *pQuery, std::vector<NodeKey> *pFwd, std::vector<NodeKey> *pBwd = nullptr) {
    // Takes the backward results when the caller did not ask for them, so the backward walk is
    // made in any case. Callers that pass pBwd compare the two directions themselves.
    std::vector<NodeKey> bwd;
    EXPECT_EQ(TK_OK, db()->transBegin(AMBX_READ_TRANS, 0, 0, nullptr));
    RCODE rc = runToEnd(db(), pQuery, true, pFwd);
    // The backward walk starts only if the forward one reached its end, so a failure returned here
    // is the first one met. The transaction is ended on both paths.
    if (rc == TK_OK) {
      rc = runToEnd(db(), pQuery, false, pBwd ? pBwd : &bwd);
    }
    (void)db()->transAbort();
    return rc;
  }
  std::vector<AMBX_OPT_INFO> plans(IF_Query *pQuery) {
    TKUINT uiCount = 0;
    AMBX_OPT_INFO *pInfo = nullptr;
    EXPECT_EQ(TK_OK, pQuery->getStatsAndOptInfo(&uiCount, &pInfo));
    // The records are copied out before the query's array is freed, so the vector can be read
    // after that array is gone.
    std::vector<AMBX_OPT_INFO> out(pInfo, pInfo + uiCount);
    pQuery->freeStatsAndOptInfo(&pInfo);
    return out;
  }
  // Drops order and duplicates, so a scan and an index plan that find the same nodes in different
  // orders compare equal. Tests that care about duplicates also compare the sizes. For a condition
  // such as item/@n = 3 the id is that of the document's root; for a path it is the node itself.
  std::set<TKUINT64> docsOf(const std::vector<NodeKey> &keys) {
    std::set<TKUINT64> s;
    for (const NodeKey &k : keys) {
      s.insert(k.ui64Id);
    }
    return s;
  }

  QItem step(eXPathAxisTypes eAxis, eDomNodeType eType, TKUINT uiName) {
    QItem it;
    it.kind = QItem::STEP;
    it.a = eAxis;
    it.b = eType;
    it.c = uiName;
    return it;
  }
  QItem elmStep(TKUINT uiName) { return step(CHILD_AXIS, ELEMENT_NODE, uiName); }
  QItem attrStep(TKUINT uiName) { return step(ATTRIBUTE_AXIS, ATTRIBUTE_NODE, uiName); }
  // uiRules holds the comparison rules, such as COMPARE_CASE_INSENSITIVE; 0 asks for a plain
  // comparison.
  QItem op(eQueryOperators eOp, TKUINT uiRules = 0) {
    QItem it;
    it.kind = QItem::OP;
    it.a = eOp;
    it.b = uiRules;
    return it;
  }
  QItem num(TKUINT64 u) {
    QItem it;
    it.kind = QItem::UINT64;
    it.u = u;
    return it;
  }
  QItem text(const std::string &s) {
    QItem it;
    it.kind = QItem::TEXT;
    it.text = s;
    return it;
  }

  IxDb m_db;
  Names m_n;
  // Root element ids and item ids, both in the order of creation.
  std::vector<TKUINT64> m_docs, m_items;
};

// ---------------------------------------------------------------------------
// Plan choice
// ---------------------------------------------------------------------------

using QueryPlan = QueryPlanFixture;

// The same query is run before and after an index that fits it exists. The plan must change from a
// scan to that index, and the results must not change.
TEST_F(QueryPlan, KeyStepNamePredicateUsesAMatchingIndexElseScans) {
  addDocs(20);
  // The registry's shape: each key step with its name attribute equal to a
  // text without regard to case.
  const std::vector<QItem> items = {elmStep(m_n.rec),
                                    elmStep(m_n.item),
                                    op(AMBX_LBRACKET_OP),
                                    attrStep(m_n.a),
                                    op(AMBX_EQ_OP, COMPARE_CASE_INSENSITIVE),
                                    text("V3"),
                                    op(AMBX_RBRACKET_OP)};
  std::vector<NodeKey> scanned, planned;
  IF_Query *pQuery = newQuery(items);
  ASSERT_EQ(TK_OK, run(pQuery, &scanned));
  std::vector<AMBX_OPT_INFO> info = plans(pQuery);
  ASSERT_EQ(1u, info.size());
  EXPECT_EQ(QOPT_FULL_COLLECTION_SCAN, info[0].eOptType);
  pQuery->Release();
  // With i % 5 == 3 these are the items of documents 3, 8, 13 and 18; "V3" meets the stored "v3"
  // only through the case-insensitive rule.
  EXPECT_EQ(4u, scanned.size());

  // The index has the query's own shape, rec over item over a, and its keys carry the same case
  // rule as the predicate, so it can serve the comparison.
  const TKUINT uiIndex = addIndex(IxDesc("item_a").comp(
      elm("rec").kid(elm("item").kid(attr("a").key(1).rules("caseinsensitive")))));
  pQuery = newQuery(items);
  ASSERT_EQ(TK_OK, run(pQuery, &planned));
  info = plans(pQuery);
  ASSERT_EQ(1u, info.size());
  EXPECT_EQ(QOPT_USING_INDEX, info[0].eOptType);
  EXPECT_EQ(uiIndex, info[0].uiIxNum);
  EXPECT_STREQ("item_a", info[0].szIxName);
  // Four matches in each direction: the counters add up over both walks of run.
  EXPECT_EQ(8u, info[0].ui64KeysPassed); // forwards and backwards
  pQuery->Release();
  // The two plans may give the nodes in different orders, so both lists are sorted before they are
  // compared; unlike docsOf this keeps duplicates visible.
  std::sort(planned.begin(), planned.end());
  std::sort(scanned.begin(), scanned.end());
  EXPECT_TRUE(planned == scanned);
}

// Two sources are joined by an and, so reading one of them is enough. Costs 5 and 3 keep the
// first, although the second is cheaper; 20 and 9 move on to the second; equal costs of 8 stay
// with the first.
TEST_F(QueryPlan, CheapestSourceOfAnAndWinsUnlessTheFirstIsGoodEnough) {
  addDocs(4);
  struct Case {
    TKUINT uiFirst, uiSecond;
    TKUINT uiChosenIndex;
  } const kCases[] = {{5, 3, 101}, {20, 9, 102}, {9, 20, 101}, {8, 8, 101}};
  for (const Case &c : kCases) {
    TestSource *pFirst = f_new TestSource({m_items[0]}, c.uiFirst, false, 101);
    TestSource *pSecond = f_new TestSource({m_items[1]}, c.uiSecond, false, 102);
    IF_Query *pQuery = nullptr;
    ASSERT_EQ(TK_OK, m_db.sys()->createIFQuery(&pQuery));
    ASSERT_EQ(TK_OK, pQuery->addXPathComponent(CHILD_AXIS, ELEMENT_NODE, m_n.item, pFirst));
    ASSERT_EQ(TK_OK, pQuery->addOperator(AMBX_AND_OP, 0, nullptr));
    ASSERT_EQ(TK_OK, pQuery->addXPathComponent(CHILD_AXIS, ELEMENT_NODE, m_n.item, pSecond));
    ASSERT_EQ(TK_OK, db()->transBegin(AMBX_READ_TRANS, 0, 0, nullptr));
    TKUINT uiIndex = 0;
    bool bMultiple = true;
    // No node has been fetched yet, so getIndex itself has to bring about the plan choice. The
    // number it gives is the chosen source's own answer, 101 or 102, which identifies the winner.
    ASSERT_EQ(TK_OK, pQuery->getIndex(db(), &uiIndex, &bMultiple));
    (void)db()->transAbort();
    EXPECT_EQ(c.uiChosenIndex, uiIndex) << c.uiFirst << " then " << c.uiSecond;
    EXPECT_FALSE(bMultiple);
    pQuery->Release();
    pFirst->Release();
    pSecond->Release();
  }
}

// Keys equal to "v1" lead to documents 1 and 6, the very two that the negation drops. An index on
// the attribute therefore cannot supply the candidates, and the query must scan although a_value
// exists.
TEST_F(QueryPlan, NegatedPredicatesGetNoPlan) {
  addDocs(10);
  addIndex(IxDesc("a_value").comp(attr("a").key(1)));
  const std::vector<std::vector<QItem>> queries = {
      // not(item/@a = "v1")
      {op(AMBX_NOT_OP), op(AMBX_LPAREN_OP), elmStep(m_n.item), attrStep(m_n.a), op(AMBX_EQ_OP),
       text("v1"), op(AMBX_RPAREN_OP)},
      // not(item[@a = "v1"])
      {op(AMBX_NOT_OP), op(AMBX_LPAREN_OP), elmStep(m_n.item), op(AMBX_LBRACKET_OP),
       attrStep(m_n.a), op(AMBX_EQ_OP), text("v1"), op(AMBX_RBRACKET_OP), op(AMBX_RPAREN_OP)},
  };
  for (const auto &items : queries) {
    IF_Query *pQuery = newQuery(items);
    std::vector<NodeKey> got;
    ASSERT_EQ(TK_OK, run(pQuery, &got));
    std::vector<AMBX_OPT_INFO> info = plans(pQuery);
    ASSERT_EQ(1u, info.size());
    EXPECT_EQ(QOPT_FULL_COLLECTION_SCAN, info[0].eOptType);
    // Ten documents less 1 and 6.
    EXPECT_EQ(8u, got.size());
    pQuery->Release();
  }
}

// Three outcomes: one indexed predicate, an or whose two sides each use an index, and a predicate
// on n, which has none. For the or the first side's index is reported and the flag says there are
// more; for the scan the number is 0.
TEST_F(QueryPlan, GetIndexGivesTheIndexAndWhetherThereAreMore) {
  addDocs(10);
  const TKUINT uiA = addIndex(IxDesc("a_value").comp(attr("a").key(1)));
  const TKUINT uiNum = addIndex(IxDesc("num_value").comp(elm("num").key(1)));
  struct Case {
    std::vector<QItem> items;
    TKUINT uiIndex;
    bool bMultiple;
  } const kCases[] = {
      {{elmStep(m_n.item), attrStep(m_n.a), op(AMBX_EQ_OP), text("v2")}, uiA, false},
      {{elmStep(m_n.item), attrStep(m_n.a), op(AMBX_EQ_OP), text("v2"), op(AMBX_OR_OP),
        elmStep(m_n.num), op(AMBX_EQ_OP), num(3)},
       uiA,
       true},
      {{elmStep(m_n.item), attrStep(m_n.n), op(AMBX_EQ_OP), num(3)}, 0, false},
  };
  for (const Case &c : kCases) {
    IF_Query *pQuery = newQuery(c.items);
    ASSERT_EQ(TK_OK, db()->transBegin(AMBX_READ_TRANS, 0, 0, nullptr));
    // Both outputs start with values the call must not leave: 99 is no expected index and the flag
    // is the opposite of the expected one. An untouched output thus fails the test.
    TKUINT uiIndex = 99;
    bool bMultiple = !c.bMultiple;
    EXPECT_EQ(TK_OK, pQuery->getIndex(db(), &uiIndex, &bMultiple));
    (void)db()->transAbort();
    EXPECT_EQ(c.uiIndex, uiIndex);
    EXPECT_EQ(c.bMultiple, bMultiple);
    pQuery->Release();
  }
  (void)uiNum;
}

// The named index holds only the presence of item, so its keys say nothing about n. The query has
// to walk the whole index and test each candidate against the document.
TEST_F(QueryPlan, SetIndexScansTheWholeIndexOfItsCollectionOnly) {
  addDocs(12);
  const TKUINT uiItems = addIndex(IxDesc("item_presence").comp(elm("item").key(1).on("presence")));
  // item/@n = 3 over every document with an item, as the scan finds it.
  const std::vector<QItem> items = {elmStep(m_n.item), attrStep(m_n.n), op(AMBX_EQ_OP), num(3)};
  std::vector<NodeKey> scanned, fwd, bwd;
  IF_Query *pQuery = newQuery(items);
  // Index 0 asks for the scan, which gives the results to compare with even though an index
  // exists.
  ASSERT_EQ(TK_OK, pQuery->setIndex(0));
  ASSERT_EQ(TK_OK, run(pQuery, &scanned));
  pQuery->Release();
  pQuery = newQuery(items);
  ASSERT_EQ(TK_OK, pQuery->setIndex(uiItems));
  ASSERT_EQ(TK_OK, run(pQuery, &fwd, &bwd));
  std::vector<AMBX_OPT_INFO> info = plans(pQuery);
  ASSERT_EQ(1u, info.size());
  EXPECT_EQ(QOPT_USING_INDEX, info[0].eOptType);
  // The caller picked the index, so no cost was worked out and the record carries the special
  // value instead.
  EXPECT_EQ(QOPT_NO_PLAN_COST, info[0].uiCost);
  EXPECT_EQ(uiItems, info[0].uiIxNum);
  // These three flags go together: a presence key cannot decide @n = 3, so the path has to be
  // verified and the node fetched and matched.
  EXPECT_TRUE(info[0].bMustVerifyPath && info[0].bDoNodeMatch && !info[0].bCanCompareOnKey);
  TKUINT uiIndex = 0;
  bool bMultiple = true;
  // Called after run has ended its transaction: the plan made during the run is still there to be
  // reported.
  EXPECT_EQ(TK_OK, pQuery->getIndex(db(), &uiIndex, &bMultiple));
  EXPECT_EQ(uiItems, uiIndex);
  pQuery->Release();
  EXPECT_EQ(docsOf(scanned), docsOf(fwd));
  EXPECT_EQ(docsOf(scanned), docsOf(bwd));
  // Twelve documents with n = i % 7 give n = 3 for documents 3 and 10.
  EXPECT_EQ(2u, scanned.size());

  // An index of another collection.
  TKUINT uiColl = 0;
  // The collection is committed first because addIndex opens its own transaction and refers to the
  // collection by name.
  ASSERT_EQ(TK_OK, db()->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
  ASSERT_EQ(TK_OK, db()->createCollectionDef("other", &uiColl, 0));
  ASSERT_EQ(TK_OK, db()->transCommit(nullptr));
  const TKUINT uiOther =
      addIndex(IxDesc("other_items").collNamed("other").comp(elm("item").key(1)));
  pQuery = newQuery(items);
  ASSERT_EQ(TK_OK, pQuery->setIndex(uiOther));
  // setIndex accepts the number; the mismatch between the index's collection and the query's shows
  // only when the query is run.
  EXPECT_EQ(DB_ERR_BAD_INDEX, run(pQuery, &fwd));
  pQuery->Release();
}

// Index components whose keys cannot hold every value a predicate accepts,
// and keys that cannot decide a predicate on their own: the plan must find
// what the scan finds.
TEST(QueryPlanKeys, PlansFindWhatScansFind) {
  // Both texts are 135 characters long and differ only in the last one, so a key cut short before
  // it is the same for both. Only the node's full value can then tell them apart.
  const std::string longA = std::string(130, 'q') + "-end1";
  const std::string longB = std::string(130, 'q') + "-end2";
  struct Case {
    // Names the case in failure messages, but also steers the test: a text containing "number"
    // makes the query compare the attribute n instead of the item's own text.
    const char *pszWhat;
    IxDesc index;
    std::vector<std::string> values; // item texts, one document each
    eQueryOperators eOp;
    TKUINT uiRules;
    std::string constant;
    bool bNumberConstant;
    // Positions in values, not node ids; they are turned into ids once the documents exist. An
    // empty set means that neither the scan nor the plan may find anything, as when a number
    // attribute is compared with a text constant.
    std::set<size_t> want; // documents (by value) the query selects
  } const kCases[] = {
      {"blanks dropped by the predicate only",
       IxDesc("x").comp(elm("item").key(1)),
       {"alpha delta", "alphadelta", "beta"},
       AMBX_EQ_OP,
       COMPARE_NO_WHITESPACE,
       "alphadelta",
       false,
       {0, 1}},
      {"each word",
       IxDesc("x").comp(elm("item").key(1).on("eachword")),
       {"alpha delta", "delta", "beta"},
       AMBX_EQ_OP,
       0,
       "delta",
       false,
       {1}},
      {"each word, two words",
       IxDesc("x").comp(elm("item").key(1).on("eachword")),
       {"alpha delta", "delta"},
       AMBX_EQ_OP,
       0,
       "alpha delta",
       false,
       {0}},
      {"substring for equality",
       IxDesc("x").comp(elm("item").key(1).on("substring")),
       {"alpha delta", "delta"},
       AMBX_EQ_OP,
       0,
       "delta",
       false,
       {1}},
      {"ordering range on text",
       IxDesc("x").comp(elm("item").key(1)),
       {"ab", "Aa", "b"},
       AMBX_LT_OP,
       0,
       "Aa",
       false,
       {0}},
      {"number component, text constant",
       IxDesc("x").comp(elm("item").kid(attr("n").key(1))),
       {"5", "6"},
       AMBX_EQ_OP,
       0,
       "5",
       false,
       {}},
      {"cut short, unequal",
       IxDesc("x").comp(elm("item").key(1)),
       {longA, longB},
       AMBX_NE_OP,
       0,
       longA,
       false,
       {1}},
      {"cut short, pattern past the limit",
       IxDesc("x").comp(elm("item").key(1)),
       {longA, longB},
       AMBX_EQ_OP,
       0,
       "q*end1",
       false,
       {0}},
      {"presence keys are all equal",
       IxDesc("x").comp(elm("item").key(1).on("presence")),
       {"beta", "alpha", "gamma"},
       AMBX_EQ_OP,
       0,
       "alpha",
       false,
       {1}},
      {"case-insensitive keys, case-sensitive test",
       IxDesc("x").comp(elm("item").key(1).rules("caseinsensitive")),
       {"Alpha", "alpha", "ALPHA"},
       AMBX_EQ_OP,
       0,
       "alpha",
       false,
       {1}},
  };
  // Each case pits a key against a predicate it cannot settle alone. Under "eachword", for
  // instance, "alpha delta" also has the key "delta", yet the text is not equal to "delta", so
  // only document 1 may come back.
  for (const Case &c : kCases) {
    // A new database per case, since every case calls its index "x" and brings its own texts.
    IxDb db;
    ASSERT_EQ(TK_OK, db.create());
    F_Db *pDb = db.db();
    const TKUINT uiItem = db.element("item", TEXT_DATA_TYPE);
    const TKUINT uiN = db.attribute("n", NUMBER_DATA_TYPE);
    std::vector<TKUINT64> items;
    ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
    for (const std::string &v : c.values) {
      IF_DOMNode *pRoot = nullptr;
      // The item is itself the root element, so the id a query returns is the one stored in items,
      // whether it stands for the document or for the node.
      ASSERT_EQ(TK_OK, pDb->createRootElement(AMBX_DATA_COLLECTION, uiItem, &pRoot, nullptr));
      ASSERT_EQ(TK_OK, pRoot->setUTF8(pDb, reinterpret_cast<const TKBYTE *>(v.c_str()),
                                      static_cast<TKUINT>(v.size()), true, 0));
      // Texts that are not numbers give 0, so every document has an n; "5" gives 5.
      ASSERT_EQ(TK_OK,
                pRoot->setAttributeValueUINT64(pDb, uiN, strtoull(v.c_str(), nullptr, 10), 0));
      TKUINT64 ui64Id = 0;
      ASSERT_EQ(TK_OK, pRoot->getNodeId(pDb, &ui64Id));
      items.push_back(ui64Id);
      ASSERT_EQ(TK_OK, pDb->documentDone(pRoot));
      pRoot->Release();
    }
    // Written after the documents but in the same transaction, so the index must take in nodes
    // that were there before it.
    ASSERT_EQ(TK_OK, writeIndexDef(pDb, c.index));
    ASSERT_EQ(TK_OK, pDb->transCommit(nullptr));
    std::set<TKUINT64> want;
    for (size_t i : c.want) {
      want.insert(items[i]);
    }
    // Scan and plan are each compared with the hand-written set and not just with each other, so
    // an error common to both would still show.
    for (bool bScan : {true, false}) {
      IF_Query *pQuery = nullptr;
      ASSERT_EQ(TK_OK, db.sys()->createIFQuery(&pQuery));
      const bool bOnAttr = std::string(c.pszWhat).find("number") != std::string::npos;
      ASSERT_EQ(TK_OK, pQuery->addXPathComponent(CHILD_AXIS, ELEMENT_NODE, uiItem, nullptr));
      if (bOnAttr) {
        ASSERT_EQ(TK_OK, pQuery->addXPathComponent(ATTRIBUTE_AXIS, ATTRIBUTE_NODE, uiN, nullptr));
      }
      ASSERT_EQ(TK_OK, pQuery->addOperator(c.eOp, c.uiRules, nullptr));
      ASSERT_EQ(TK_OK, pQuery->addUTF8Value(c.constant.c_str(), 0));
      if (bScan) {
        ASSERT_EQ(TK_OK, pQuery->setIndex(0));
      }
      std::vector<NodeKey> fwd, bwd;
      ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_READ_TRANS, 0, 0, nullptr));
      // EXPECT rather than ASSERT, so that after a failure the transaction is still ended and the
      // query released before the next round.
      EXPECT_EQ(TK_OK, runToEnd(pDb, pQuery, true, &fwd)) << c.pszWhat;
      EXPECT_EQ(TK_OK, runToEnd(pDb, pQuery, false, &bwd)) << c.pszWhat;
      (void)pDb->transAbort();
      pQuery->Release();
      std::set<TKUINT64> gotFwd, gotBwd;
      for (const NodeKey &k : fwd) {
        gotFwd.insert(k.ui64Id);
      }
      for (const NodeKey &k : bwd) {
        gotBwd.insert(k.ui64Id);
      }
      EXPECT_EQ(want, gotFwd) << c.pszWhat << (bScan ? " (scan)" : " (plan)");
      EXPECT_EQ(want, gotBwd) << c.pszWhat << (bScan ? " (scan)" : " (plan)");
    }
  }
}

// The query outlives the database it was run on. Fetching one node first makes sure that a plan
// with an index in use exists when the database closes; the node and the transaction are let go
// before that.
TEST_F(QueryPlan, DatabaseClosesBeforeAPlannedQuery) {
  addDocs(10);
  addIndex(IxDesc("n_value").comp(attr("n").key(1)));
  const std::vector<QItem> items = {elmStep(m_n.item), attrStep(m_n.n), op(AMBX_GE_OP), num(2)};
  IF_Query *pQuery = newQuery(items);
  ASSERT_EQ(TK_OK, db()->transBegin(AMBX_READ_TRANS, 0, 0, nullptr));
  IF_DOMNode *pNode = nullptr;
  ASSERT_EQ(TK_OK, pQuery->getFirst(db(), &pNode, 0));
  pNode->Release();
  (void)db()->transAbort();
  EXPECT_EQ(QOPT_USING_INDEX, plans(pQuery)[0].eOptType);
  // The cursors' trees go with the database; the query is cleared later.
  m_db.close();
  pQuery->Release();
}

// ---------------------------------------------------------------------------
// Iteration
// ---------------------------------------------------------------------------

TEST_F(QueryPlan, OrOfAnAlternativeAndAConjunctionBothWays) {
  addDocs(42);
  addIndex(IxDesc("n_value").comp(attr("n").key(1)));
  addIndex(IxDesc("num_value").comp(elm("num").key(1)));
  addIndex(IxDesc("item_value").comp(elm("item").key(1)));
  // item/@n = 1 or (num = 2 and item = "t0")
  const std::vector<QItem> items = {elmStep(m_n.item),
                                    attrStep(m_n.n),
                                    op(AMBX_EQ_OP),
                                    num(1),
                                    op(AMBX_OR_OP),
                                    op(AMBX_LPAREN_OP),
                                    elmStep(m_n.num),
                                    op(AMBX_EQ_OP),
                                    num(2),
                                    op(AMBX_AND_OP),
                                    elmStep(m_n.item),
                                    op(AMBX_EQ_OP),
                                    text("t0"),
                                    op(AMBX_RPAREN_OP)};
  // The expected set comes from the cycles in addDocs: n = 1 gives documents 1, 8, 15, 22, 29 and
  // 36, and num = 2 with "t0" gives 6, 18 and 30, nine in all.
  std::set<TKUINT64> want;
  for (int i = 0; i < 42; i++) {
    if (i % 7 == 1 || (i % 4 == 2 && i % 3 == 0)) {
      want.insert(m_docs[static_cast<size_t>(i)]);
    }
  }
  IF_Query *pQuery = newQuery(items);
  std::vector<NodeKey> fwd, bwd;
  ASSERT_EQ(TK_OK, run(pQuery, &fwd, &bwd));
  EXPECT_EQ(want, docsOf(fwd));
  EXPECT_EQ(want, docsOf(bwd));
  // The sets above would hide a document given twice; equal sizes show that each came once.
  EXPECT_EQ(want.size(), fwd.size());
  EXPECT_EQ(want.size(), bwd.size());
  std::vector<AMBX_OPT_INFO> info = plans(pQuery);
  // One record for each side of the or. The conjunction needs only one of its two predicates as a
  // source, although num and item both have an index.
  ASSERT_EQ(2u, info.size());
  EXPECT_EQ(QOPT_USING_INDEX, info[0].eOptType);
  EXPECT_EQ(QOPT_USING_INDEX, info[1].eOptType);
  pQuery->Release();
}

// All 30 keys satisfy n >= 0, so nothing but the status object or the time limit can end the walk
// early.
TEST_F(QueryPlan, StatusObjectAndTimeLimitStopKeyFetches) {
  addDocs(30);
  addIndex(IxDesc("n_value").comp(attr("n").key(1)));
  // item/@n >= 0 on a number index: every key passes the key test.
  const std::vector<QItem> items = {elmStep(m_n.item), attrStep(m_n.n), op(AMBX_GE_OP), num(0)};
  {
    IF_Query *pQuery = newQuery(items);
    TestStatus *pStatus = f_new TestStatus;
    pStatus->stopAfterKeys = 5;
    pQuery->setQueryStatusObject(pStatus);
    std::vector<NodeKey> got;
    // The status object's own return code comes back as the result of the query. run then skips
    // the backward walk, so the counters below are those of the forward walk alone.
    EXPECT_EQ(TK_ERR_FAILURE, run(pQuery, &got));
    // The fifth call with keys read is the one that fails, so fewer than five nodes can have been
    // delivered.
    EXPECT_LT(got.size(), 5u);
    EXPECT_EQ(1, pStatus->newSourceCalls);
    pQuery->Release();
    pStatus->Release();
  }
  {
    IF_Query *pQuery = newQuery(items);
    TestStatus *pStatus = f_new TestStatus;
    pStatus->bAdvanceClock = true;
    // The clock has to be set before the fetch starts, to the value the status object counts on
    // from. Otherwise the time limit would begin at the real time and the first read would jump to
    // another base.
    f_timeSetNow(pStatus->i64Now);
    pQuery->setQueryStatusObject(pStatus);
    ASSERT_EQ(TK_OK, db()->transBegin(AMBX_READ_TRANS, 0, 0, nullptr));
    IF_DOMNode *pNode = nullptr;
    // Every read moves the clock 10 ms: a limit of 35 ms ends a few reads
    // in.
    EXPECT_EQ(DB_ERR_TIMEOUT, pQuery->getFirst(db(), &pNode, 35));
    EXPECT_EQ(nullptr, pNode);
    EXPECT_GT(pStatus->keyStatusCalls, 0);
    (void)db()->transAbort();
    pQuery->Release();
    pStatus->Release();
  }
}

// The two sides of the or use different indexes, so the status object hears of two sources. Only
// one direction is walked, so the count is that of a single pass.
TEST_F(QueryPlan, EachPredicateOfThePlanIsANewSource) {
  addDocs(10);
  addIndex(IxDesc("n_value").comp(attr("n").key(1)));
  addIndex(IxDesc("num_value").comp(elm("num").key(1)));
  const std::vector<QItem> items = {elmStep(m_n.item), attrStep(m_n.n),  op(AMBX_EQ_OP), num(1),
                                    op(AMBX_OR_OP),    elmStep(m_n.num), op(AMBX_EQ_OP), num(2)};
  IF_Query *pQuery = newQuery(items);
  TestStatus *pStatus = f_new TestStatus;
  pQuery->setQueryStatusObject(pStatus);
  std::vector<NodeKey> fwd;
  ASSERT_EQ(TK_OK, db()->transBegin(AMBX_READ_TRANS, 0, 0, nullptr));
  ASSERT_EQ(TK_OK, runToEnd(db(), pQuery, true, &fwd));
  (void)db()->transAbort();
  EXPECT_EQ(2, pStatus->newSourceCalls);
  pQuery->Release();
  pStatus->Release();
}

// ---------------------------------------------------------------------------
// Node sources
// ---------------------------------------------------------------------------

using QuerySource = QueryPlanFixture;

// A usable source decides the order of the results: documents 6, 1, 4. When the same source
// answers that it must scan, the nodes come in document order, 1, 4, 6.
TEST_F(QuerySource, NodesComeInTheSourcesOrderUnlessItMustScan) {
  addDocs(8);
  // The source's order: the items of documents 6, 1, 4.
  const std::vector<TKUINT64> ids = {m_items[6], m_items[1], m_items[4]};
  for (bool bMustScan : {false, true}) {
    TestSource *pSource = f_new TestSource(ids, 2, bMustScan);
    IF_Query *pQuery = nullptr;
    ASSERT_EQ(TK_OK, m_db.sys()->createIFQuery(&pQuery));
    ASSERT_EQ(TK_OK, pQuery->addXPathComponent(CHILD_AXIS, ELEMENT_NODE, m_n.item, pSource));
    std::vector<NodeKey> fwd, bwd;
    ASSERT_EQ(TK_OK, db()->transBegin(AMBX_READ_TRANS, 0, 0, nullptr));
    ASSERT_EQ(TK_OK, runToEnd(db(), pQuery, true, &fwd));
    // Asked for only once per query, between the two walks, so the check on countCalls can expect
    // exactly one call.
    std::vector<AMBX_OPT_INFO> info = plans(pQuery);
    ASSERT_EQ(TK_OK, runToEnd(db(), pQuery, false, &bwd));
    (void)db()->transAbort();
    std::vector<TKUINT64> got, gotBack;
    for (const NodeKey &k : fwd) {
      got.push_back(k.ui64Id);
    }
    for (const NodeKey &k : bwd) {
      gotBack.push_back(k.ui64Id);
    }
    // The backward walk should give the forward list from its end, so it is turned round before
    // the comparison.
    std::reverse(gotBack.begin(), gotBack.end());
    if (bMustScan) {
      ASSERT_EQ(1u, info.size());
      EXPECT_EQ(QOPT_FULL_COLLECTION_SCAN, info[0].eOptType);
      std::vector<TKUINT64> inDocOrder = ids;
      // Sorting by id gives document order because addDocs creates the documents one after
      // another.
      std::sort(inDocOrder.begin(), inDocOrder.end());
      EXPECT_EQ(inDocOrder, got); // document by document
    } else {
      // The source's own records stand for its plan.
      ASSERT_EQ(2u, info.size());
      EXPECT_EQ(1000u, info[0].uiCost);
      EXPECT_EQ(1001u, info[1].uiCost);
      EXPECT_EQ(1, pSource->countCalls);
      EXPECT_EQ(2u, pSource->lastInfoCount);
      EXPECT_EQ(ids, got);
    }
    EXPECT_EQ(got, gotBack);
    pQuery->Release();
    // Releasing the query must also drop whatever its plan held, leaving the test's reference
    // alone.
    EXPECT_EQ(1, pSource->getRefCount());
    pSource->Release();
  }
}

TEST_F(QuerySource, SourceGetsTheRemainingTimeAndIsAskedForItsIndex) {
  addDocs(4);
  TestSource *pSource = f_new TestSource({m_items[0], m_items[2]}, 1, false, 77);
  IF_Query *pQuery = nullptr;
  ASSERT_EQ(TK_OK, m_db.sys()->createIFQuery(&pQuery));
  ASSERT_EQ(TK_OK, pQuery->addXPathComponent(CHILD_AXIS, ELEMENT_NODE, m_n.item, pSource));
  // Serves here only for its clock value; bAdvanceClock stays off, so status calls do not move the
  // time.
  TestStatus *pStatus = f_new TestStatus;
  pQuery->setQueryStatusObject(pStatus);
  ASSERT_EQ(TK_OK, db()->transBegin(AMBX_READ_TRANS, 0, 0, nullptr));
  // The test clock stands still: the whole limit is left, and never less
  // than 1 ms.
  f_timeSetNow(pStatus->i64Now);
  IF_DOMNode *pNode = nullptr;
  ASSERT_EQ(TK_OK, pQuery->getFirst(db(), &pNode, 1));
  // With a limit of 1 ms and no time gone by, the source must be given that 1 ms and not 0.
  EXPECT_EQ(1u, pSource->minTimeLimit);
  ASSERT_EQ(TK_OK, pQuery->getNext(db(), &pNode, 50, 1, nullptr));
  EXPECT_EQ(TK_ERR_EOF, pQuery->getNext(db(), &pNode, 50, 1, nullptr));
  // The later calls pass 50 ms, so the minimum can only stay at 1 or fall to 0; this check rules
  // out the second.
  EXPECT_GE(pSource->minTimeLimit, 1u);
  TKUINT uiIndex = 0;
  bool bMultiple = true;
  EXPECT_EQ(TK_OK, pQuery->getIndex(db(), &uiIndex, &bMultiple));
  EXPECT_EQ(77u, uiIndex);
  EXPECT_FALSE(bMultiple);
  EXPECT_GE(pSource->indexCalls, 1);
  (void)db()->transAbort();
  // After EOF the pointer may or may not still hold a node, so the test accepts both and releases
  // what is there.
  if (pNode) {
    pNode->Release();
  }
  pQuery->Release();
  pStatus->Release();
  pSource->Release();
}

// Follows the reference counts of a source through a run, a copy of the criteria and the release
// of both queries. Each query must use its own source and give back every reference it took.
TEST_F(QuerySource, CopiesGetTheirOwnSourceAndClearingLetsGo) {
  addDocs(6);
  TestSource *pSource = f_new TestSource({m_items[3], m_items[5]}, 1, false);
  IF_Query *pQuery = nullptr;
  ASSERT_EQ(TK_OK, m_db.sys()->createIFQuery(&pQuery));
  ASSERT_EQ(TK_OK, pQuery->addXPathComponent(CHILD_AXIS, ELEMENT_NODE, m_n.item, pSource));
  EXPECT_EQ(2, pSource->getRefCount()); // the test's and the query's
  std::vector<NodeKey> got;
  ASSERT_EQ(TK_OK, run(pQuery, &got));
  EXPECT_EQ(2u, got.size());
  EXPECT_EQ(3, pSource->getRefCount()); // the plan holds one more

  IF_Query *pCopy = nullptr;
  ASSERT_EQ(TK_OK, m_db.sys()->createIFQuery(&pCopy));
  ASSERT_EQ(TK_OK, pCopy->copyCriteria(pQuery));
  EXPECT_EQ(1, pSource->copyCalls);
  TestSource *pCopied = pSource->lastCopy;
  ASSERT_NE(nullptr, pCopied);
  // lastCopy carries no reference, and the test reads the copy's counters after pCopy is gone, so
  // it takes one here.
  pCopied->AddRef();
  EXPECT_EQ(2, pCopied->getRefCount()); // the test's and the copy's
  // A snapshot taken after the original's run; if the copy read through the original source, the
  // count would have moved by the check below.
  const int iFetched = pSource->fetchCalls;
  std::vector<NodeKey> copyGot;
  ASSERT_EQ(TK_OK, run(pCopy, &copyGot));
  EXPECT_EQ(got.size(), copyGot.size());
  EXPECT_EQ(iFetched, pSource->fetchCalls); // the copy reads its own
  EXPECT_GT(pCopied->fetchCalls, 0);

  pQuery->Release();
  EXPECT_GE(pSource->releaseCalls, 1);
  // Both the query's reference and the plan's are gone, from three down to the test's one, while
  // the copied query still lives.
  EXPECT_EQ(1, pSource->getRefCount());
  pCopy->Release();
  EXPECT_GE(pCopied->releaseCalls, 1);
  EXPECT_EQ(1, pCopied->getRefCount());
  pCopied->Release();
  pSource->Release();
}

} // namespace queryplan_tests
