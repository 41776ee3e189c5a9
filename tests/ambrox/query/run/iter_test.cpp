// Iteration over a collection of documents: the delivering calls against a
// model of positions and states, duplicate elimination, the checks (time
// limit, status object, handle), the settings frozen by planning and the
// plan report.
#include <gtest/gtest.h>

#include "ambrox/db/db.h"
#include "ambrox/dom/nodecache.h"
#include "query_support.h"
#include "support/dom_env.h"

using namespace query_test;

namespace {

constexpr int kDocs = 10;

Item e(TKUINT uiName) {
  return step(CHILD_AXIS, ELEMENT_NODE, uiName);
}
Item at(TKUINT uiName) {
  return step(ATTRIBUTE_AXIS, ATTRIBUTE_NODE, uiName);
}

// Documents e1 with a1 = "d<i>" and, for even i, a child e2.
RCODE addDocs(F_Db *pDb, int iFrom, int iCount, std::vector<TKUINT64> *pRoots) {
  RCODE rc = pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr);
  for (int i = iFrom; rc == TK_OK && i < iFrom + iCount; i++) {
    BuiltDoc doc;
    XNode root = elm(1, {{1, "d" + std::to_string(i)}});
    if (i % 2 == 0) {
      root.kids.push_back(elm(2));
    }
    if ((rc = doc.build(pDb, root, false)) == TK_OK) {
      pRoots->push_back(doc.elementIds()[0]);
    }
  }
  return rc == TK_OK ? pDb->transCommit(nullptr) : rc;
}

class QueryIter : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(TK_OK, m_db.create());
    ASSERT_EQ(TK_OK, addDocs(m_db.db(), 0, kDocs, &m_roots));
  }
  IF_Query *newQuery(const std::vector<Item> &items) {
    IF_Query *pQuery = nullptr;
    EXPECT_EQ(TK_OK, m_db.dbSystem()->createIFQuery(&pQuery));
    EXPECT_EQ(TK_OK, feed(pQuery, items));
    return pQuery;
  }
  doc_test::DocDb m_db;
  std::vector<TKUINT64> m_roots;
};

// One call of a sequence and what the model expects.
enum Call { FIRST, LAST, NEXT, PREV, CURRENT };
const char *const kCallNames[] = {"first", "last", "next", "prev", "current"};

struct Model {
  int pos = -1;
  eQueryStates state = QUERY_NOT_POSITIONED;
  // Applies the call; the expected status, result index and skipped count.
  RCODE apply(Call call, TKUINT uiSkip, int *piResult, TKUINT *puiSkipped) {
    const int step = uiSkip < 2 ? 1 : static_cast<int>(uiSkip);
    *piResult = -1;
    *puiSkipped = 0;
    switch (call) {
    case CURRENT:
      if (state == QUERY_NOT_POSITIONED || state == QUERY_AT_BOF) {
        return TK_ERR_BOF;
      }
      if (state == QUERY_AT_EOF) {
        return TK_ERR_EOF;
      }
      *piResult = pos;
      return TK_OK;
    case FIRST:
      pos = -1;
      state = QUERY_NOT_POSITIONED;
      return forward(1, piResult, puiSkipped);
    case LAST:
      pos = kDocs;
      state = QUERY_NOT_POSITIONED;
      return backward(1, piResult, puiSkipped);
    case NEXT:
      if (state == QUERY_NOT_POSITIONED || state == QUERY_AT_BOF) {
        pos = -1;
        state = QUERY_NOT_POSITIONED;
      } else if (state == QUERY_AT_EOF) {
        return TK_ERR_EOF;
      }
      return forward(step, piResult, puiSkipped);
    case PREV:
      if (state == QUERY_NOT_POSITIONED || state == QUERY_AT_EOF) {
        pos = kDocs;
        state = QUERY_NOT_POSITIONED;
      } else if (state == QUERY_AT_BOF) {
        return TK_ERR_BOF;
      }
      return backward(step, piResult, puiSkipped);
    }
    return TK_OK;
  }
  // Each result passed on the way moves the state: the first one going
  // forward from no position is the first, every other one lies between.
  RCODE forward(int step, int *piResult, TKUINT *puiSkipped) {
    const int target = pos + step;
    if (target >= kDocs) {
      *puiSkipped = static_cast<TKUINT>(kDocs - 1 - pos);
      state = QUERY_AT_EOF;
      return TK_ERR_EOF;
    }
    state = state < QUERY_AT_FIRST && step == 1 ? QUERY_AT_FIRST : QUERY_POSITIONED;
    pos = target;
    *piResult = pos;
    *puiSkipped = static_cast<TKUINT>(step);
    return TK_OK;
  }
  RCODE backward(int step, int *piResult, TKUINT *puiSkipped) {
    const int target = pos - step;
    if (target < 0) {
      *puiSkipped = static_cast<TKUINT>(pos);
      state = QUERY_AT_BOF;
      return TK_ERR_BOF;
    }
    state = (state == QUERY_NOT_POSITIONED || state == QUERY_AT_EOF) && step == 1
                ? QUERY_AT_LAST
                : QUERY_POSITIONED;
    pos = target;
    *piResult = pos;
    *puiSkipped = static_cast<TKUINT>(step);
    return TK_OK;
  }
};

TEST_F(QueryIter, CallsFollowTheModel) {
  // Sequences over the ten root elements (a path query) and over the ten
  // documents (a document query), from their starts, with skips 0-4 and
  // turns at both ends.
  const std::vector<std::vector<std::pair<Call, TKUINT>>> sequences = {
      {{CURRENT, 1}, {FIRST, 1}, {CURRENT, 1}, {NEXT, 1}, {NEXT, 0}, {PREV, 1}, {CURRENT, 1}},
      {{NEXT, 1},
       {NEXT, 3},
       {NEXT, 4},
       {CURRENT, 1},
       {NEXT, 4},
       {CURRENT, 1},
       {PREV, 1},
       {PREV, 2}},
      {{PREV, 1}, {PREV, 4}, {NEXT, 2}, {PREV, 4}, {PREV, 4}, {CURRENT, 1}, {NEXT, 1}, {NEXT, 1}},
      {{LAST, 1},
       {NEXT, 1},
       {CURRENT, 1},
       {PREV, 1},
       {PREV, 3},
       {FIRST, 1},
       {PREV, 1},
       {PREV, 1},
       {NEXT, 0}},
      {{NEXT, 4}, {NEXT, 4}, {NEXT, 4}, {PREV, 4}, {PREV, 4}, {PREV, 4}, {NEXT, 2}, {NEXT, 3}},
      {{NEXT, 11}, {PREV, 0}, {PREV, 10}, {LAST, 1}, {FIRST, 1}, {NEXT, 9}, {NEXT, 1}},
      {{FIRST, 1}, {NEXT, 1}, {NEXT, 1}, {PREV, 1}, {NEXT, 1}, {PREV, 2}, {NEXT, 3}, {CURRENT, 1}},
      {{LAST, 1},
       {CURRENT, 1},
       {PREV, 0},
       {CURRENT, 1},
       {NEXT, 1},
       {NEXT, 1},
       {CURRENT, 1},
       {PREV, 3},
       {NEXT, 4}},
  };
  F_Db *pDb = m_db.db();
  ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_READ_TRANS, 255, 0, nullptr));
  for (bool bPathQuery : {true, false}) {
    for (size_t s = 0; s < sequences.size(); s++) {
      IF_Query *pQuery =
          newQuery(bPathQuery ? std::vector<Item>{step(ROOT_AXIS, ELEMENT_NODE, 1)}
                              : std::vector<Item>{at(1), op(AMBX_NE_OP), text("none")});
      Model model;
      IF_DOMNode *pNode = nullptr;
      for (size_t i = 0; i < sequences[s].size(); i++) {
        const Call call = sequences[s][i].first;
        const TKUINT uiSkip = sequences[s][i].second;
        int iExpected = -1;
        TKUINT uiExpectedSkipped = 0;
        const RCODE rcExpected = model.apply(call, uiSkip, &iExpected, &uiExpectedSkipped);
        TKUINT uiSkipped = 99;
        RCODE rc;
        switch (call) {
        case FIRST:
          rc = pQuery->getFirst(pDb, &pNode, 0);
          uiSkipped = rc == TK_OK ? 1 : 0;
          break;
        case LAST:
          rc = pQuery->getLast(pDb, &pNode, 0);
          uiSkipped = rc == TK_OK ? 1 : 0;
          break;
        case NEXT:
          rc = pQuery->getNext(pDb, &pNode, 0, uiSkip, &uiSkipped);
          break;
        case PREV:
          rc = pQuery->getPrev(pDb, &pNode, 0, uiSkip, &uiSkipped);
          break;
        default:
          rc = pQuery->getCurrent(pDb, &pNode);
          uiSkipped = uiExpectedSkipped;
          break;
        }
        const std::string where = std::string(bPathQuery ? "path" : "document") + " sequence " +
                                  std::to_string(s) + " call " + std::to_string(i) + " (" +
                                  kCallNames[call] + " " + std::to_string(uiSkip) + ")";
        ASSERT_EQ(rcExpected, rc) << where;
        EXPECT_EQ(uiExpectedSkipped, uiSkipped) << where;
        EXPECT_EQ(model.state, static_cast<F_Query *>(pQuery)->state()) << where;
        if (rc == TK_OK) {
          ASSERT_NE(nullptr, pNode) << where;
          TKUINT64 ui64Id = 0;
          ASSERT_EQ(TK_OK, pNode->getNodeId(pDb, &ui64Id));
          const TKUINT64 ui64Want =
              bPathQuery ? m_roots[iExpected] : m_roots[iExpected] - 1; // the document
          EXPECT_EQ(ui64Want, ui64Id) << where;
        }
      }
      if (pNode) {
        pNode->Release();
      }
      pQuery->Release();
    }
  }
  ASSERT_EQ(TK_OK, pDb->transAbort());
}

TEST_F(QueryIter, PathResultsWithinOneDocument) {
  // Two results in each document: skipping and turning stay within it.
  F_Db *pDb = m_db.db();
  std::vector<TKUINT64> roots;
  ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
  std::vector<TKUINT64> kids;
  for (int i = 0; i < 3; i++) {
    BuiltDoc doc;
    ASSERT_EQ(TK_OK, doc.build(pDb, elm(3, {}, {elm(4), elm(4)}), false));
    kids.push_back(doc.elementIds()[1]);
    kids.push_back(doc.elementIds()[2]);
  }
  ASSERT_EQ(TK_OK, pDb->transCommit(nullptr));
  IF_Query *pQuery = newQuery({e(3), e(4)});
  ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_READ_TRANS, 255, 0, nullptr));
  IF_DOMNode *pNode = nullptr;
  TKUINT uiSkipped = 0;
  auto id = [&]() { return refOf(pDb, pNode).ui64Id; };
  ASSERT_EQ(TK_OK, pQuery->getNext(pDb, &pNode, 0, 3, &uiSkipped));
  EXPECT_EQ(3u, uiSkipped);
  EXPECT_EQ(kids[2], id());
  ASSERT_EQ(TK_OK, pQuery->getNext(pDb, &pNode, 0, 1, &uiSkipped));
  EXPECT_EQ(kids[3], id());
  ASSERT_EQ(TK_OK, pQuery->getPrev(pDb, &pNode, 0, 1, &uiSkipped));
  EXPECT_EQ(kids[2], id());
  ASSERT_EQ(TK_OK, pQuery->getPrev(pDb, &pNode, 0, 2, &uiSkipped));
  EXPECT_EQ(kids[0], id());
  EXPECT_EQ(TK_ERR_BOF, pQuery->getPrev(pDb, &pNode, 0, 1, &uiSkipped));
  ASSERT_EQ(TK_OK, pQuery->getLast(pDb, &pNode, 0));
  EXPECT_EQ(kids[5], id());
  ASSERT_EQ(TK_OK, pQuery->getPrev(pDb, &pNode, 0, 1, &uiSkipped));
  EXPECT_EQ(kids[4], id());
  // With duplicate handling each document once, delivered as the document.
  pQuery->setDupHandling(true);
  std::vector<NodeRef> nodes;
  ASSERT_EQ(TK_OK, runQuery(pDb, pQuery, true, &nodes));
  EXPECT_EQ(3u, nodes.size());
  ASSERT_EQ(TK_OK, runQuery(pDb, pQuery, false, &nodes));
  EXPECT_EQ(3u, nodes.size());
  if (pNode) {
    pNode->Release();
  }
  pQuery->Release();
  ASSERT_EQ(TK_OK, pDb->transAbort());
}

TEST_F(QueryIter, DocumentsAreDeliveredOnce) {
  // Both alternatives hold for the even documents; each comes once, and a
  // second pass gives the same.
  IF_Query *pQuery = newQuery({e(2), op(AMBX_OR_OP), at(1), op(AMBX_EQ_OP), text("d*")});
  for (int iPass = 0; iPass < 2; iPass++) {
    std::vector<NodeRef> fwd, bwd;
    ASSERT_EQ(TK_OK, runQuery(m_db.db(), pQuery, true, &fwd));
    ASSERT_EQ(TK_OK, runQuery(m_db.db(), pQuery, false, &bwd));
    EXPECT_EQ(static_cast<size_t>(kDocs), fwd.size()) << iPass;
    EXPECT_EQ(static_cast<size_t>(kDocs), bwd.size()) << iPass;
    for (int i = 0; i < kDocs && i < static_cast<int>(fwd.size()); i++) {
      EXPECT_EQ(m_roots[i] - 1, fwd[i].ui64Id);
    }
  }
  pQuery->Release();
}

TEST_F(QueryIter, DuplicateSetGrowsIntoATree) {
  static dom_test::ScratchDir s_tempDir;
  const int kMany = 3000;
  std::vector<TKUINT64> roots;
  ASSERT_EQ(TK_OK, addDocs(m_db.db(), kDocs, kMany - kDocs, &roots));
  char szTemp[256];
  const bool bTempDirSet = m_db.dbSystem()->getTempDir(szTemp) == TK_OK;
  // Without a temporary directory the set goes beside the control file,
  // with one there.
  for (int i = 0; i < 2; i++) {
    if (i == 1 || bTempDirSet) {
      ASSERT_EQ(TK_OK, m_db.dbSystem()->setTempDir((s_tempDir / "").c_str()));
    }
    IF_Query *pQuery = newQuery({e(1)});
    pQuery->setDupHandling(true);
    std::vector<NodeRef> nodes;
    ASSERT_EQ(TK_OK, runQuery(m_db.db(), pQuery, true, &nodes));
    EXPECT_EQ(static_cast<size_t>(kMany), nodes.size());
    std::set<NodeRef> unique(nodes.begin(), nodes.end());
    EXPECT_EQ(unique.size(), nodes.size());
    F_DynSearchSet *pSet = static_cast<F_Query *>(pQuery)->dupCheckSet();
    ASSERT_NE(nullptr, pSet);
    EXPECT_EQ(static_cast<TKUINT64>(kMany), pSet->getTotalEntries());
    pQuery->Release();
  }
}

// A status object that advances the test clock and can stop the call.
class Clock : public IF_QueryStatus {
public:
  RCODE queryStatus(AMBX_OPT_INFO *) override {
    m_calls++;
    if (m_bAdvance) {
      m_i64Now += 2000;
      f_timeSetNow(m_i64Now);
    }
    return m_calls >= m_stopAt ? m_rcStop : TK_OK;
  }
  RCODE newSource(AMBX_OPT_INFO *) override {
    m_sources++;
    return TK_OK;
  }
  RCODE resultSetStatus(TKUINT64, TKUINT64, bool) override { return TK_OK; }
  bool m_bAdvance = false;
  TKINT64 m_i64Now = 1700000000000000LL;
  int m_calls = 0;
  int m_sources = 0;
  int m_stopAt = 1 << 30;
  RCODE m_rcStop = TK_OK;
};

TEST_F(QueryIter, Checks) {
  F_Db *pDb = m_db.db();
  IF_DOMNode *pNode = nullptr;
  {
    // No transaction.
    IF_Query *pQuery = newQuery({e(1)});
    EXPECT_EQ(DB_ERR_NO_TRANS_ACTIVE, pQuery->getFirst(pDb, &pNode, 0));
    pQuery->Release();
  }
  ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_READ_TRANS, 255, 0, nullptr));
  {
    // A time limit of 1 ms: each status call moves the clock 2 ms.
    IF_Query *pQuery = newQuery({e(1), op(AMBX_EQ_OP), text("none")});
    Clock *pClock = f_new Clock;
    pQuery->setQueryStatusObject(pClock);
    f_timeSetNow(pClock->m_i64Now);
    pClock->m_bAdvance = true;
    EXPECT_EQ(DB_ERR_TIMEOUT, pQuery->getFirst(pDb, &pNode, 1));
    f_timeClearNow();
    EXPECT_EQ(nullptr, pNode);
    // Without a limit the scan ends normally.
    pClock->m_bAdvance = false;
    EXPECT_EQ(TK_ERR_EOF, pQuery->getFirst(pDb, &pNode, 0));
    EXPECT_EQ(1, pClock->m_sources);
    // The status object's own status stops the call.
    pClock->m_calls = 0;
    pClock->m_stopAt = 3;
    pClock->m_rcStop = DB_ERR_CALLBACK_ABORT;
    EXPECT_EQ(DB_ERR_CALLBACK_ABORT, pQuery->getFirst(pDb, &pNode, 0));
    EXPECT_EQ(3, pClock->m_calls);
    pClock->Release();
    pQuery->Release();
  }
  {
    // Settings are frozen once the query is planned; the language becomes
    // the database's.
    IF_Query *pQuery = newQuery({e(1)});
    EXPECT_EQ(TK_OK, pQuery->setLanguage(7));
    ASSERT_EQ(TK_OK, pQuery->getFirst(pDb, &pNode, 0));
    F_Query *pQ = static_cast<F_Query *>(pQuery);
    EXPECT_EQ(pDb->getDefaultLanguage(), pQ->language());
    EXPECT_EQ(AMBX_DATA_COLLECTION, pQ->collection());
    EXPECT_EQ(DB_ERR_Q_ALREADY_OPTIMIZED, pQuery->setLanguage(1));
    EXPECT_EQ(DB_ERR_Q_ALREADY_OPTIMIZED, pQuery->setCollection(1));
    EXPECT_EQ(TK_ERR_ILLEGAL_OP, pQuery->setIndex(1));
    EXPECT_EQ(TK_ERR_ILLEGAL_OP, pQuery->enablePositioning());
    TKUINT uiIndex = 9;
    bool bMore = true;
    EXPECT_EQ(TK_OK, pQuery->getIndex(pDb, &uiIndex, &bMore));
    EXPECT_EQ(0u, uiIndex);
    EXPECT_FALSE(bMore);
    // The plan report: one scan record with the counters of the run.
    while (pQuery->getNext(pDb, &pNode, 0, 1, nullptr) == TK_OK) {
    }
    TKUINT uiCount = 0;
    AMBX_OPT_INFO *pInfo = nullptr;
    ASSERT_EQ(TK_OK, pQuery->getStatsAndOptInfo(&uiCount, &pInfo));
    ASSERT_EQ(1u, uiCount);
    EXPECT_EQ(QOPT_FULL_COLLECTION_SCAN, pInfo->eOptType);
    EXPECT_EQ(static_cast<TKUINT64>(kDocs), pInfo->ui64DocsPassed);
    EXPECT_EQ(static_cast<TKUINT64>(kDocs), pInfo->ui64NodesPassed);
    EXPECT_GE(pInfo->ui64NodesRead, static_cast<TKUINT64>(2 * kDocs));
    pQuery->freeStatsAndOptInfo(&pInfo);
    EXPECT_EQ(nullptr, pInfo);
    pQuery->Release();
  }
  {
    // A query not yet planned reports nothing; an index named with
    // setIndex that the database does not define is refused.
    IF_Query *pQuery = newQuery({e(1)});
    TKUINT uiCount = 5;
    AMBX_OPT_INFO *pInfo = nullptr;
    ASSERT_EQ(TK_OK, pQuery->getStatsAndOptInfo(&uiCount, &pInfo));
    EXPECT_EQ(0u, uiCount);
    ASSERT_EQ(TK_OK, pQuery->setIndex(3));
    EXPECT_EQ(DB_ERR_BAD_INDEX, pQuery->getFirst(pDb, &pNode, 0));
    pQuery->Release();
    // Index 0 forces the scan.
    pQuery = newQuery({e(1)});
    ASSERT_EQ(TK_OK, pQuery->setIndex(0));
    EXPECT_EQ(TK_OK, pQuery->getFirst(pDb, &pNode, 0));
    pQuery->Release();
  }
  {
    // A validator drops the odd documents.
    struct Even : IF_QueryValidator {
      F_Db *pDb;
      RCODE validateNode(IF_Db *, IF_DOMNode *pNode, bool *pbPassed) override {
        TKUINT64 ui64Id = 0;
        pNode->getNodeId(pDb, &ui64Id);
        *pbPassed = ui64Id % 2 == 0;
        return TK_OK;
      }
    };
    Even *pEven = f_new Even;
    pEven->pDb = pDb;
    IF_Query *pQuery = newQuery({e(1)});
    pQuery->setQueryValidatorObject(pEven);
    std::vector<NodeRef> nodes;
    ASSERT_EQ(TK_OK, runQuery(pDb, pQuery, true, &nodes));
    for (const NodeRef &r : nodes) {
      EXPECT_EQ(0u, r.ui64Id % 2);
    }
    EXPECT_LT(nodes.size(), static_cast<size_t>(kDocs));
    pQuery->Release();
    pEven->Release();
  }
  {
    // Run on another database's handle.
    doc_test::DocDb other;
    ASSERT_EQ(TK_OK, other.create());
    IF_Query *pQuery = newQuery({e(1)});
    ASSERT_EQ(TK_OK, pQuery->getFirst(pDb, &pNode, 0));
    ASSERT_EQ(TK_OK, other.db()->transBegin(AMBX_READ_TRANS, 255, 0, nullptr));
    EXPECT_EQ(DB_ERR_Q_OTHER_DATABASE, pQuery->getNext(other.db(), &pNode, 0, 1, nullptr));
    EXPECT_EQ(DB_ERR_Q_OTHER_DATABASE, pQuery->getFirst(other.db(), &pNode, 0));
    // The failure released the current result.
    EXPECT_EQ(DB_ERR_Q_NOT_POSITIONED, pQuery->getNext(pDb, &pNode, 0, 1, nullptr));
    ASSERT_EQ(TK_OK, other.db()->transAbort());
    pQuery->Release();
  }
  if (pNode) {
    pNode->Release();
  }
  ASSERT_EQ(TK_OK, pDb->transAbort());
}

// The uses that cached node versions hold: one for each DOM handle on them.
TKUINT nodeCacheUses() {
  F_NodeCacheMgr *pMgr = ambNodeCacheMgr();
  TKUINT uiUses = 0;
  f_mutexLock(gv_AmbxNodeCacheData.hNodeCacheMutex);
  for (F_CachedNode *p : {pMgr->m_pMRUNode, pMgr->m_pPurgeList}) {
    for (; p; p = p->m_pNextInGlobal) {
      uiUses += p->getUseCount();
    }
  }
  f_mutexUnlock(gv_AmbxNodeCacheData.hNodeCacheMutex);
  return uiUses;
}

// Stops the call at its nth status check, with its own status or by moving
// the test clock past the call's time limit (the next check times out).
class StopAt : public IF_QueryStatus {
public:
  StopAt(int iStopAt, bool bByClock) : m_iStopAt(iStopAt), m_bByClock(bByClock) {}
  RCODE queryStatus(AMBX_OPT_INFO *) override {
    if (++m_iCalls < m_iStopAt) {
      return TK_OK;
    }
    if (!m_bByClock) {
      return DB_ERR_CALLBACK_ABORT;
    }
    m_i64Now += 1000000;
    f_timeSetNow(m_i64Now);
    return TK_OK;
  }
  RCODE newSource(AMBX_OPT_INFO *) override { return TK_OK; }
  RCODE resultSetStatus(TKUINT64, TKUINT64, bool) override { return TK_OK; }
  int m_iCalls = 0;

private:
  int m_iStopAt;
  bool m_bByClock;
  TKINT64 m_i64Now = 1700000000000000LL;
};

// A query stopped anywhere in its walk, by its status object or its time
// limit, leaves no node handle behind: every node it fetched is released,
// so every cached version can be evicted again.
TEST_F(QueryIter, AStoppedQueryLeavesNoNodeInUse) {
  F_Db *pDb = m_db.db();
  ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_READ_TRANS, 255, 0, nullptr));
  const TKUINT uiBefore = nodeCacheUses();
  // A comparison whose path walks each document from its root (first
  // children, siblings and parents) and a path delivering nodes.
  const std::vector<std::vector<Item>> queries = {{e(2), op(AMBX_EQ_OP), text("none")},
                                                  {e(1), e(2)}};
  for (size_t q = 0; q < queries.size(); q++) {
    for (bool bByClock : {false, true}) {
      bool bRanOut = false;
      for (int iStopAt = 1; !bRanOut && !HasFailure(); iStopAt++) {
        SCOPED_TRACE("query " + std::to_string(q) + (bByClock ? ", time limit" : ", status") +
                     " at check " + std::to_string(iStopAt));
        IF_Query *pQuery = newQuery(queries[q]);
        StopAt *pStop = f_new StopAt(iStopAt, bByClock);
        pQuery->setQueryStatusObject(pStop);
        f_timeSetNow(1700000000000000LL);
        IF_DOMNode *pNode = nullptr;
        RCODE rc = pQuery->getFirst(pDb, &pNode, bByClock ? 1 : 0);
        while (rc == TK_OK) {
          rc = pQuery->getNext(pDb, &pNode, bByClock ? 1 : 0, 1, nullptr);
        }
        f_timeClearNow();
        if (pNode) {
          pNode->Release();
        }
        // The walk ended before the stop: every point was tried.
        bRanOut = rc == TK_ERR_EOF;
        EXPECT_TRUE(bRanOut || rc == (bByClock ? DB_ERR_TIMEOUT : DB_ERR_CALLBACK_ABORT)) << rc;
        pQuery->Release();
        pStop->Release();
        EXPECT_EQ(uiBefore, nodeCacheUses());
      }
    }
  }
  ASSERT_EQ(TK_OK, pDb->transAbort());
}

TEST_F(QueryIter, CopiedCriteriaSelectWhatTheSourceSelects) {
  struct Case {
    const char *pszName;
    std::vector<Item> items;
  } cases[] = {
      {"not equal",
       {op(AMBX_NOT_OP), op(AMBX_LPAREN_OP), e(2), op(AMBX_EQ_OP), text("x"), op(AMBX_RPAREN_OP)}},
      {"not of and",
       {op(AMBX_NOT_OP), op(AMBX_LPAREN_OP), e(2), op(AMBX_AND_OP), at(1), op(AMBX_RPAREN_OP)}},
      {"a path with a negated predicate",
       {e(1), op(AMBX_LBRACKET_OP), op(AMBX_NOT_OP), op(AMBX_LPAREN_OP), at(1), op(AMBX_EQ_OP),
        text("d3"), op(AMBX_RPAREN_OP), op(AMBX_RBRACKET_OP)}},
  };
  F_Db *pDb = m_db.db();
  for (const Case &c : cases) {
    IF_Query *pSource = newQuery(c.items);
    // Copied before and after the source ran.
    IF_Query *pBuiltCopy = newQuery({});
    ASSERT_EQ(TK_OK, pBuiltCopy->copyCriteria(pSource)) << c.pszName;
    std::vector<NodeRef> want, got;
    ASSERT_EQ(TK_OK, runQuery(pDb, pSource, true, &want)) << c.pszName;
    EXPECT_FALSE(want.empty()) << c.pszName;
    IF_Query *pRunCopy = newQuery({});
    ASSERT_EQ(TK_OK, pRunCopy->copyCriteria(pSource)) << c.pszName;
    ASSERT_EQ(TK_OK, runQuery(pDb, pRunCopy, true, &got)) << c.pszName;
    EXPECT_TRUE(want == got) << c.pszName << ": copy of the run source";
    ASSERT_EQ(TK_OK, runQuery(pDb, pBuiltCopy, true, &got)) << c.pszName;
    EXPECT_TRUE(want == got) << c.pszName << ": copy of the built source";
    pSource->Release();
    pBuiltCopy->Release();
    pRunCopy->Release();
  }
}

TEST_F(QueryIter, DatabaseGoesBeforeTheQuery) {
  IF_Query *pQuery = newQuery({e(1)});
  std::vector<NodeRef> nodes;
  ASSERT_EQ(TK_OK, runQuery(m_db.db(), pQuery, true, &nodes));
  F_Database *pDatabase = m_db.database();
  EXPECT_EQ(pQuery, static_cast<IF_Query *>(static_cast<F_Query *>(pDatabase->m_pFirstQuery)));
  m_db.close();
  EXPECT_EQ(nullptr, static_cast<F_Query *>(pQuery)->database());
  pQuery->Release();
}

} // namespace
