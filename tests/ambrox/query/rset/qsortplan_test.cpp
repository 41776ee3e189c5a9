// Sort keys meeting index plans: a real index on e1's num1 attribute
// delivers the sort order by itself when one predicate (or a whole-index
// scan) drives the plan, so no result-set store is made; an OR of
// predicates on that index delivers one predicate's keys after the other's
// and must still be sorted through the store.
#include "rset_support.h"

#include "support/ixdef_writer.h"

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

using namespace rset_test;

namespace {

// The values of num1; repeated values tie and are ordered by document id.
const TKUINT64 kSortPlanValues[] = {7, 5000, 3, 1000, 42, 5000, 0, 1000, 9, 3, 5000, 77, 1000, 12};

struct SortPlanItem {
  enum Kind { ELM, ATTR, OP, NUM } kind;
  TKUINT64 v;
};

RCODE feedSortPlanItems(IF_Query *pQuery, const std::vector<SortPlanItem> &items) {
  RCODE rc = TK_OK;
  for (size_t i = 0; rc == TK_OK && i < items.size(); i++) {
    const SortPlanItem &it = items[i];
    switch (it.kind) {
    case SortPlanItem::ELM:
      rc = pQuery->addXPathComponent(CHILD_AXIS, ELEMENT_NODE, static_cast<TKUINT>(it.v), nullptr);
      break;
    case SortPlanItem::ATTR:
      rc = pQuery->addXPathComponent(ATTRIBUTE_AXIS, ATTRIBUTE_NODE, static_cast<TKUINT>(it.v),
                                     nullptr);
      break;
    case SortPlanItem::OP:
      rc = pQuery->addOperator(static_cast<eQueryOperators>(it.v), 0, nullptr);
      break;
    case SortPlanItem::NUM:
      rc = pQuery->addUINT64Value(it.v);
      break;
    }
  }
  return rc;
}

class QuerySortPlan : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(TK_OK, m_db.create());
    // Half the documents exist when the index is defined (its build
    // indexes them), the rest are indexed as they are added.
    const size_t uiHalf = std::size(kSortPlanValues) / 2;
    std::vector<DocVals> before, after;
    for (size_t i = 0; i < std::size(kSortPlanValues); i++) {
      DocVals v;
      v.num1 = kSortPlanValues[i];
      (i < uiHalf ? before : after).push_back(v);
    }
    ASSERT_EQ(TK_OK, m_db.addDocs(before, &m_ids));
    using namespace ixdef_test;
    F_Db *pDb = m_db.db();
    // "value" spelled out: a component without an IndexOn word carries
    // none of the index-on flags, and the sort definition's key says
    // value.
    ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
    ASSERT_EQ(TK_OK, writeIndexDef(pDb, IxDesc("num1_order")
                                            .comp(elm(nullptr).num(ELM_DOC).kid(
                                                attr(nullptr).num(ATTR_NUM1).key(1).on("value")))));
    ASSERT_EQ(TK_OK, pDb->transCommit(nullptr));
    ASSERT_EQ(TK_OK, pDb->getIndexNumber("num1_order", &m_uiIndex));
    ASSERT_NE(0u, m_uiIndex);
    ASSERT_EQ(TK_OK, m_db.addDocs(after, &m_ids));
    ASSERT_EQ(std::size(kSortPlanValues), m_ids.size());
  }

  // The documents whose num1 passes, by num1 ascending, then document id.
  std::vector<TKUINT64> referenceSort(bool (*pass)(TKUINT64)) const {
    std::vector<std::pair<TKUINT64, TKUINT64>> rows;
    for (size_t i = 0; i < m_ids.size(); i++) {
      if (pass(kSortPlanValues[i])) {
        rows.emplace_back(kSortPlanValues[i], m_ids[i]);
      }
    }
    std::sort(rows.begin(), rows.end());
    std::vector<TKUINT64> ids;
    for (const auto &r : rows) {
      ids.push_back(r.second);
    }
    return ids;
  }

  RsDb m_db;
  std::vector<TKUINT64> m_ids;
  TKUINT m_uiIndex = 0;
};

TEST_F(QuerySortPlan, IndexOrderIsUsedOnlyWhenOnePredicateOrTheWholeIndexDrivesThePlan) {
  using K = SortPlanItem;
  const TKUINT64 E = ELM_DOC, A = ATTR_NUM1;
  struct Case {
    const char *pszName;
    std::vector<SortPlanItem> items;
    bool bWholeIndex;       // setIndex(the index)
    bool (*pass)(TKUINT64); // the reference's filter
    bool bStoreExpected;    // a result-set store file appears
  } const cases[] = {
      {"one range predicate",
       {{K::ELM, E},
        {K::OP, AMBX_LBRACKET_OP},
        {K::ATTR, A},
        {K::OP, AMBX_GE_OP},
        {K::NUM, 0},
        {K::OP, AMBX_RBRACKET_OP}},
       false,
       [](TKUINT64) { return true; },
       false},
      {"a bounded range",
       {{K::ELM, E},
        {K::OP, AMBX_LBRACKET_OP},
        {K::ATTR, A},
        {K::OP, AMBX_GE_OP},
        {K::NUM, 5},
        {K::OP, AMBX_AND_OP},
        {K::ATTR, A},
        {K::OP, AMBX_LE_OP},
        {K::NUM, 1000},
        {K::OP, AMBX_RBRACKET_OP}},
       false,
       [](TKUINT64 v) { return v >= 5 && v <= 1000; },
       false},
      // The higher value first: the index delivers all of 5000's keys, then
      // 1000's, so only the store can put them in order.
      {"an OR of two equalities, higher first",
       {{K::ELM, E},
        {K::OP, AMBX_LBRACKET_OP},
        {K::ATTR, A},
        {K::OP, AMBX_EQ_OP},
        {K::NUM, 5000},
        {K::OP, AMBX_OR_OP},
        {K::ATTR, A},
        {K::OP, AMBX_EQ_OP},
        {K::NUM, 1000},
        {K::OP, AMBX_RBRACKET_OP}},
       false,
       [](TKUINT64 v) { return v == 5000 || v == 1000; },
       true},
      {"whole-index scan", {{K::ELM, E}}, true, [](TKUINT64) { return true; }, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pszName);
    QueryRef q;
    ASSERT_EQ(TK_OK, m_db.newQuery(&q));
    ASSERT_EQ(TK_OK, feedSortPlanItems(q.p, c.items));
    if (c.bWholeIndex) {
      ASSERT_EQ(TK_OK, q.p->setIndex(m_uiIndex));
    }
    void *pvCtx = nullptr;
    void *pvKey = nullptr;
    ASSERT_EQ(TK_OK, q.p->addSortKey(nullptr, false, true, ELM_DOC, 0, 0, 0, false, false, &pvCtx));
    ASSERT_EQ(TK_OK, q.p->addSortKey(pvCtx, true, false, ATTR_NUM1, 0, 0, 1, false, false, &pvKey));

    const std::vector<TKUINT64> want = referenceSort(c.pass);
    ASSERT_FALSE(want.empty());
    ReadTrans trans(m_db.db());
    ASSERT_EQ(TK_OK, trans.rc());
    std::vector<TKUINT64> fwd, bwd;
    ASSERT_EQ(TK_OK, walkIds(q.p, m_db.db(), true, &fwd));
    EXPECT_EQ(want, fwd);
    // The store's temporary database only makes files once it spills, so
    // the query's store itself says whether one was made; without one no
    // file may appear either.
    EXPECT_EQ(c.bStoreExpected, q.q()->resultSet() != nullptr);
    if (!c.bStoreExpected) {
      EXPECT_TRUE(m_db.tempFiles().empty());
    }
    ASSERT_EQ(TK_OK, walkIds(q.p, m_db.db(), false, &bwd));
    std::reverse(bwd.begin(), bwd.end());
    EXPECT_EQ(want, bwd);

    // The index drove the plan, so its order (not a scan's) is what the
    // results show.
    TKUINT uiCount = 0;
    AMBX_OPT_INFO *pInfo = nullptr;
    ASSERT_EQ(TK_OK, q.p->getStatsAndOptInfo(&uiCount, &pInfo));
    ASSERT_GE(uiCount, 1u);
    for (TKUINT i = 0; i < uiCount; i++) {
      EXPECT_EQ(m_uiIndex, pInfo[i].uiIxNum) << "plan " << i;
    }
    q.p->freeStatsAndOptInfo(&pInfo);
  }
}

} // namespace
