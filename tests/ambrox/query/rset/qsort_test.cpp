// Sort keys: the refusals of building and planning, where components land
// in the definition's tree, the sorted order against a reference sort of
// random documents, text keys in collation order, and whether an index
// delivers the order.
//
// --qsort-docs=N documents (default 60), --qsort-seed=S|random.
#include "rset_support.h"

#include "support/dict_support.h"

#include <algorithm>
#include <random>

using namespace rset_test;

namespace {

// One key of a sort definition, shared by the tests and the reference sort. The default for
// uiRules lets most tables give just attribute, direction and the place of missing values.
struct SortKeyShape {
  TKUINT uiAttr;
  bool bDesc;
  bool bHigh;
  TKUINT uiRules = 0;
};

// The element e1 as context, each key an attribute below it.
RCODE addKeys(IF_Query *pQuery, const std::vector<SortKeyShape> &keys) {
  void *pvCtx = nullptr;
  RCODE rc = pQuery->addSortKey(nullptr, false, true, ELM_DOC, 0, 0, 0, false, false, &pvCtx);
  for (size_t i = 0; rc == TK_OK && i < keys.size(); i++) {
    void *pvKey = nullptr;
    // Key numbers follow the list from 1 without a gap, as planning demands; the list {a, b}
    // becomes keys 1 and 2. The loop ends at the first refusal and that status is returned.
    rc = pQuery->addSortKey(pvCtx, true, false, keys[i].uiAttr, keys[i].uiRules, 0,
                            static_cast<TKUINT>(i + 1), keys[i].bDesc, keys[i].bHigh, &pvKey);
  }
  return rc;
}

// Each test starts with a new database without documents, so a first read of a valid query answers
// TK_ERR_EOF until a test adds some.
class QuerySortDb : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(TK_OK, m_db.create()); }
  RsDb m_db;
};

// ---------------------------------------------------------------------------
// Refusals
// ---------------------------------------------------------------------------

struct RefusalCase {
  const char *pszName;
  // Builds the keys; the status of the last addSortKey.
  RCODE (*build)(IF_Query *pQuery);
  RCODE rcAdd;   // of the building call
  RCODE rcFirst; // of the first read afterwards
};

// Adds one ascending key with default settings. The component's pointer is passed on only when
// asked for, so that a case can use it as the context of its next call.
RCODE addOne(IF_Query *q, void *pvCtx, bool bChild, bool bElm, TKUINT uiNum, TKUINT uiKey,
             void **ppv = nullptr) {
  void *pv = nullptr;
  RCODE rc = q->addSortKey(pvCtx, bChild, bElm, uiNum, 0, 0, uiKey, false, false, &pv);
  if (ppv) {
    *ppv = pv;
  }
  return rc;
}

// Mistakes that a single call can show, such as a number that is too high or used twice, are
// answered at once. A gap, a definition without any key, or an undefined name can only be judged
// on the whole definition, so those calls succeed and the first read refuses.
const RefusalCase kRefusals[] = {
    {"key number 33", [](IF_Query *q) { return addOne(q, nullptr, false, false, ATTR_NUM1, 33); },
     DB_ERR_Q_TOO_MANY_SORT_KEYS, DB_ERR_Q_TOO_MANY_SORT_KEYS},
    {"duplicate key number",
     [](IF_Query *q) {
       // Setup calls inside these lambdas use non-fatal checks, since a fatal one cannot return
       // from a function that yields a status.
       EXPECT_EQ(TK_OK, addOne(q, nullptr, false, false, ATTR_NUM1, 1));
       return addOne(q, nullptr, false, false, ATTR_NUM2, 1);
     },
     DB_ERR_Q_DUPLICATE_SORT_KEY, DB_ERR_Q_DUPLICATE_SORT_KEY},
    {"child of an attribute",
     [](IF_Query *q) {
       void *pv = nullptr;
       EXPECT_EQ(TK_OK, addOne(q, nullptr, false, false, ATTR_NUM1, 1, &pv));
       // The first key, an attribute, is passed as the context with bChild set; attributes cannot
       // have components below them.
       return addOne(q, pv, true, false, ATTR_NUM2, 2);
     },
     DB_ERR_Q_SORT_UNDER_ATTRIBUTE, DB_ERR_Q_SORT_UNDER_ATTRIBUTE},
    {"keys 1 and 3",
     [](IF_Query *q) {
       EXPECT_EQ(TK_OK, addOne(q, nullptr, false, false, ATTR_NUM1, 1));
       // Accepted for now, because key 2 could still be added later.
       return addOne(q, nullptr, false, false, ATTR_NUM2, 3);
     },
     TK_OK, DB_ERR_Q_SORT_KEY_GAP},
    {"no key component", [](IF_Query *q) { return addOne(q, nullptr, false, true, ELM_DOC, 0); },
     TK_OK, DB_ERR_Q_SORT_KEY_MISSING},
    {"undefined element", [](IF_Query *q) { return addOne(q, nullptr, false, true, 5000, 1); },
     TK_OK, DB_ERR_Q_SORT_UNDEFINED_ELEMENT},
    {"undefined attribute", [](IF_Query *q) { return addOne(q, nullptr, false, false, 250, 1); },
     TK_OK, DB_ERR_Q_SORT_UNDEFINED_ATTRIBUTE},
};

TEST_F(QuerySortDb, RefusalsAtOnceAndAtTheFirstRead) {
  for (const RefusalCase &c : kRefusals) {
    SCOPED_TRACE(c.pszName);
    QueryRef q;
    ASSERT_EQ(TK_OK, m_db.newQuery(&q));
    EXPECT_EQ(c.rcAdd, c.build(q.p));
    if (c.rcAdd != TK_OK) {
      // The refusal is the query's: later building calls answer it too.
      EXPECT_EQ(c.rcAdd, addOne(q.p, nullptr, false, false, ATTR_NUM2, 5));
      EXPECT_EQ(c.rcAdd, q.p->addUINTValue(1));
      continue;
    }
    ReadTrans trans(m_db.db());
    ASSERT_EQ(TK_OK, trans.rc());
    IF_DOMNode *pNode = nullptr;
    EXPECT_EQ(c.rcFirst, q.p->getFirst(m_db.db(), &pNode, 0));
    EXPECT_EQ(nullptr, pNode);
  }
}

TEST_F(QuerySortDb, KeysAreLockedOncePlanned) {
  QueryRef q;
  ASSERT_EQ(TK_OK, m_db.newQuery(&q));
  ASSERT_EQ(TK_OK, addKeys(q.p, {{ATTR_NUM1, false, false}}));
  ReadTrans trans(m_db.db());
  IF_DOMNode *pNode = nullptr;
  // There is nothing to find in the empty database; the read is made because it plans the query,
  // and from then on the definition must not change.
  EXPECT_EQ(TK_ERR_EOF, q.p->getFirst(m_db.db(), &pNode, 0));
  EXPECT_EQ(DB_ERR_Q_SORT_KEYS_LOCKED, addOne(q.p, nullptr, false, false, ATTR_NUM2, 2));
  EXPECT_EQ(TK_ERR_ILLEGAL_OP, q.p->enablePositioning());
  // Planning gave the definition the database's language.
  ASSERT_NE(nullptr, q.q()->sortIxd());
  EXPECT_EQ(m_db.db()->getDefaultLanguage(), q.q()->sortIxd()->language);
}

// ---------------------------------------------------------------------------
// Placement in the tree
// ---------------------------------------------------------------------------

struct AddStep {
  int iContext; // index of an earlier step, -1 none
  bool bChild;
  bool bElement;
  TKUINT uiNum;
  TKUINT uiKey;
};
// Where a component is expected to hang: its neighbours as indexes into the case's steps, with -1
// for no neighbour.
struct Shape {
  int iParent, iPrev, iNext, iFirstChild;
};
struct PlacementCase {
  const char *pszName;
  std::vector<AddStep> steps;
  std::vector<Shape> shapes; // per step
  // In these cases the flag stays set as long as no component has both a child and a sibling, so
  // that the tree branches only among its leaves.
  bool bLeafBranching;
};

// In the third case the last step names component 1 as context without bChild, so it goes in right
// behind it: 1, 3, 2 under the same parent. A step without a context, as in the second case, goes
// to the end of the top level.
const PlacementCase kPlacements[] = {
    {"children of a context",
     {{-1, false, true, 1, 0}, {0, true, false, ATTR_NUM1, 1}, {0, true, false, ATTR_NUM2, 2}},
     {{-1, -1, -1, 1}, {0, -1, 2, -1}, {0, 1, -1, -1}},
     true},
    {"top-level siblings",
     {{-1, false, true, 1, 1}, {0, false, true, 2, 2}, {-1, false, true, 3, 3}},
     {{-1, -1, 1, -1}, {-1, 0, 2, -1}, {-1, 1, -1, -1}},
     true},
    {"a sibling inserted after its context",
     {{-1, false, true, 1, 0},
      {0, true, false, ATTR_NUM1, 1},
      {0, true, false, ATTR_NUM2, 2},
      {1, false, false, ATTR_BIN1, 3}},
     {{-1, -1, -1, 1}, {0, -1, 3, -1}, {0, 3, -1, -1}, {0, 1, 2, -1}},
     true},
    {"a sibling beside a component with children",
     {{-1, false, true, 1, 0},
      {0, true, true, 2, 0},
      {1, true, false, ATTR_NUM1, 1},
      {1, false, true, 3, 2}},
     {{-1, -1, -1, 1}, {0, -1, 3, 2}, {1, -1, -1, -1}, {0, 1, -1, -1}},
     false},
    {"a child under a component with a sibling",
     {{-1, false, true, 1, 0}, {-1, false, true, 2, 1}, {0, true, false, ATTR_NUM1, 2}},
     {{-1, -1, 1, 2}, {-1, 0, -1, -1}, {0, -1, -1, -1}},
     false},
};

TEST_F(QuerySortDb, TreePlacement) {
  for (const PlacementCase &c : kPlacements) {
    SCOPED_TRACE(c.pszName);
    QueryRef q;
    ASSERT_EQ(TK_OK, m_db.newQuery(&q));
    // The list is parallel to the steps, so a step can name only an earlier one as its context.
    // The components belong to the query and are not freed here.
    std::vector<ICD *> made;
    for (const AddStep &s : c.steps) {
      void *pv = nullptr;
      ASSERT_EQ(TK_OK, q.p->addSortKey(s.iContext < 0 ? nullptr : made[s.iContext], s.bChild,
                                       s.bElement, s.uiNum, 0, 0, s.uiKey, false, false, &pv));
      made.push_back(static_cast<ICD *>(pv));
    }
    auto indexOf = [&](ICD *p) {
      auto it = std::find(made.begin(), made.end(), p);
      // A null pointer is never in the list, so a missing neighbour turns into -1, as the table
      // writes it.
      return it == made.end() ? -1 : static_cast<int>(it - made.begin());
    };
    for (size_t i = 0; i < made.size(); i++) {
      SCOPED_TRACE("component " + std::to_string(i));
      EXPECT_EQ(c.shapes[i].iParent, indexOf(made[i]->parent));
      EXPECT_EQ(c.shapes[i].iPrev, indexOf(made[i]->prevSibling));
      EXPECT_EQ(c.shapes[i].iNext, indexOf(made[i]->nextSibling));
      EXPECT_EQ(c.shapes[i].iFirstChild, indexOf(made[i]->firstChild));
      // The position is the order of adding and not the place in the tree: the component inserted
      // between 1 and 2 still has position 3.
      EXPECT_EQ(i, made[i]->position);
      if (made[i]->keyComponent) {
        EXPECT_EQ(ICD_ON_VALUE | ICD_REQUIRED | ICD_KEY_NEEDED,
                  made[i]->icdFlags & (ICD_ON_VALUE | ICD_REQUIRED | ICD_KEY_NEEDED));
        // Zeros were passed for the two arguments before the key number, so 128 is the limit a key
        // gets by default.
        EXPECT_EQ(128u, made[i]->limit);
      }
    }
    IXD *pIxd = q.q()->sortIxd();
    ASSERT_NE(nullptr, pIxd);
    EXPECT_EQ(0u, pIxd->indexNum);
    EXPECT_EQ(c.bLeafBranching, (pIxd->ixdFlags & IXD_LEAF_BRANCHING) != 0);
    // The key list runs in key-number order.
    TKUINT uiLast = 0;
    for (ICD *pKey = pIxd->firstKeyIcd; pKey; pKey = pKey->nextKeyOrContext) {
      // Strictly rising, starting from 0, so a repeated number or a context with key number 0 in
      // this list would fail as well.
      EXPECT_LT(uiLast, pKey->keyComponent);
      uiLast = pKey->keyComponent;
    }
  }
}

// ---------------------------------------------------------------------------
// Sorted order against a reference sort
// ---------------------------------------------------------------------------

// One document's value of one key component: missing, or a number or
// bytes.
struct Val {
  // Only one of the two value fields is filled; the other keeps its default, so comparing both
  // fields is right for either kind.
  bool bMissing = true;
  TKUINT64 ui64Num = 0;
  std::string bin;
};

// An attribute that is not named here comes out as missing, so a new sort key needs a branch of
// its own before the reference can order by it.
Val valueOf(const DocVals &d, TKUINT uiAttr) {
  Val v;
  if (uiAttr == ATTR_NUM1 && d.num1) {
    v.bMissing = false;
    v.ui64Num = *d.num1;
  } else if (uiAttr == ATTR_NUM2 && d.num2) {
    v.bMissing = false;
    v.ui64Num = *d.num2;
  } else if (uiAttr == ATTR_BIN1 && d.bin1) {
    v.bMissing = false;
    v.bin = *d.bin1;
  }
  return v;
}

// Ascending comparison of present values; a missing one is below every
// value, or above with bHigh.
int compareVal(const Val &a, const Val &b, bool bHigh) {
  if (a.bMissing || b.bMissing) {
    if (a.bMissing && b.bMissing) {
      return 0;
    }
    // A missing left side is lower and a missing right side makes the left one higher; bHigh turns
    // both answers round.
    return (a.bMissing ? -1 : 1) * (bHigh ? -1 : 1);
  }
  if (a.ui64Num != b.ui64Num) {
    return a.ui64Num < b.ui64Num ? -1 : 1;
  }
  // For bytes the numbers are both 0 and the decision falls here. std::string compares its bytes
  // as unsigned, so 0xF0 stands above 0x01, and a prefix stands before the longer string.
  return a.bin.compare(b.bin) < 0 ? -1 : (a.bin == b.bin ? 0 : 1);
}

// The reference: a document lacking any key component has no key (every
// component required) and sorts as if all were missing; then document id.
std::vector<TKUINT64> referenceOrder(const std::vector<DocVals> &docs,
                                     const std::vector<TKUINT64> &ids,
                                     const std::vector<SortKeyShape> &keys) {
  std::vector<size_t> order(docs.size());
  for (size_t i = 0; i < order.size(); i++) {
    order[i] = i;
  }
  auto keyVals = [&](size_t i) {
    std::vector<Val> vals;
    bool bAll = true;
    for (const SortKeyShape &k : keys) {
      vals.push_back(valueOf(docs[i], k.uiAttr));
      bAll = bAll && !vals.back().bMissing;
    }
    // A document with a number but no bytes, sorted by both, loses its number here too: it ties
    // with a document that has neither, and only the id separates them.
    if (!bAll) {
      for (Val &v : vals) {
        v = Val();
      }
    }
    return vals;
  };
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const std::vector<Val> va = keyVals(a), vb = keyVals(b);
    for (size_t k = 0; k < keys.size(); k++) {
      int iCmp = compareVal(va[k], vb[k], keys[k].bHigh);
      // The direction is applied after the place of missing values. Descending with bHigh
      // therefore puts missing ones first, and descending without it puts them last.
      if (keys[k].bDesc) {
        iCmp = -iCmp;
      }
      if (iCmp) {
        return iCmp < 0;
      }
    }
    // Ids break ties upwards even when every key is descending.
    return ids[a] < ids[b];
  });
  std::vector<TKUINT64> out;
  for (size_t i : order) {
    out.push_back(ids[i]);
  }
  return out;
}

std::string describeKeys(const std::vector<SortKeyShape> &keys) {
  std::string s;
  for (const SortKeyShape &k : keys) {
    s += (k.uiAttr == ATTR_BIN1 ? "bin" : "num") + std::to_string(k.uiAttr) +
         (k.bDesc ? " desc" : " asc") + (k.bHigh ? " missing-high; " : "; ");
  }
  return s;
}

TEST_F(QuerySortDb, ModelOrderForwardAndBackward) {
  // Without the flag the seed is fixed, so ordinary runs repeat. The seed in use is printed, which
  // lets a failed random run be started again.
  const std::string seedText = flagText("qsort-seed");
  const unsigned uiSeed = seedText == "random" ? std::random_device()()
                          : seedText.empty()   ? 20261215u
                                               : static_cast<unsigned>(std::stoul(seedText));
  const std::string docsText = flagText("qsort-docs");
  const unsigned uiDocs = docsText.empty() ? 60 : static_cast<unsigned>(std::stoul(docsText));
  printf("[ QuerySort ] seed %u, %u documents (--qsort-seed=S|random, --qsort-docs=N)\n", uiSeed,
         uiDocs);
  std::mt19937 gen(uiSeed);
  // A plain remainder is used because the results of the standard distribution classes may differ
  // between libraries, while the generator's numbers are fixed by the standard.
  auto pick = [&](unsigned n) { return static_cast<unsigned>(gen() % n); };
  std::vector<DocVals> docs(uiDocs);
  for (DocVals &d : docs) {
    // Few distinct values, so that they repeat; about one in five missing.
    if (pick(5)) {
      // Gives sixteen possible values in close pairs such as 3000 and 3001, so both ties and
      // neighbours differing by one occur.
      d.num1 = pick(8) * 1000 + pick(2);
    }
    if (pick(5)) {
      d.num2 = pick(4);
    }
    if (pick(5)) {
      // One to three equal letters, of which the last is replaced by a very low or a very high
      // byte. Strings then often share a prefix, and a comparison with signed bytes would put 0xF0
      // on the wrong side.
      d.bin1 = std::string(1 + pick(3), static_cast<char>('a' + pick(3)));
      d.bin1->back() = static_cast<char>(pick(2) ? 0x01 : 0xF0);
    }
  }
  std::vector<TKUINT64> ids;
  ASSERT_EQ(TK_OK, m_db.addDocs(docs, &ids));

  // The single-key lists cover the four mixes of direction and missing values. The lists of two
  // also test that one absent component takes the whole key away.
  const std::vector<std::vector<SortKeyShape>> configs = {
      {{ATTR_NUM1, false, false}},
      {{ATTR_NUM1, true, false}},
      {{ATTR_NUM1, false, true}},
      {{ATTR_NUM1, true, true}},
      {{ATTR_BIN1, false, false}},
      {{ATTR_BIN1, true, true}},
      {{ATTR_NUM1, true, false}, {ATTR_BIN1, false, true}},
      {{ATTR_BIN1, false, false}, {ATTR_NUM2, true, true}},
  };
  for (const auto &keys : configs) {
    SCOPED_TRACE("seed " + std::to_string(uiSeed) + ", keys " + describeKeys(keys));
    // A fresh query for each list, since the keys are locked once a query has been read.
    QueryRef q;
    ASSERT_EQ(TK_OK, m_db.newQuery(&q));
    ASSERT_EQ(TK_OK, addKeys(q.p, keys));
    const std::vector<TKUINT64> expected = referenceOrder(docs, ids, keys);
    ReadTrans trans(m_db.db());
    std::vector<TKUINT64> got;
    ASSERT_EQ(TK_OK, walkIds(q.p, m_db.db(), true, &got));
    EXPECT_EQ(expected, got);
    ASSERT_EQ(TK_OK, walkIds(q.p, m_db.db(), false, &got));
    std::reverse(got.begin(), got.end());
    EXPECT_EQ(expected, got);
  }
}

// Text keys sort by collation, not by bytes: "Zulu" after "alpha".
TEST_F(QuerySortDb, TextKeysInCollationOrder) {
  // Added in an order that is neither sorted way. By bytes the capitals Charlie, Echo and Zulu
  // would all come before alpha.
  const std::vector<std::string> words = {"delta", "Zulu", "Charlie", "bravo", "alpha", "Echo"};
  std::vector<DocVals> docs;
  for (const std::string &w : words) {
    DocVals d;
    d.text1 = w;
    docs.push_back(d);
  }
  std::vector<TKUINT64> ids;
  ASSERT_EQ(TK_OK, m_db.addDocs(docs, &ids));
  // The descending list is the exact reverse because no two words are equal; equal ones would
  // still be ordered by rising id.
  struct Golden {
    bool bDesc;
    std::vector<std::string> order;
  };
  const Golden goldens[] = {
      {false, {"alpha", "bravo", "Charlie", "delta", "Echo", "Zulu"}},
      {true, {"Zulu", "Echo", "delta", "Charlie", "bravo", "alpha"}},
  };
  for (const Golden &g : goldens) {
    SCOPED_TRACE(g.bDesc ? "descending" : "ascending");
    QueryRef q;
    ASSERT_EQ(TK_OK, m_db.newQuery(&q));
    ASSERT_EQ(TK_OK, addKeys(q.p, {{ATTR_TEXT1, g.bDesc, false, COMPARE_CASE_INSENSITIVE}}));
    ReadTrans trans(m_db.db());
    std::vector<TKUINT64> got;
    ASSERT_EQ(TK_OK, walkIds(q.p, m_db.db(), true, &got));
    std::vector<std::string> gotWords;
    for (TKUINT64 id : got) {
      // The ids run parallel to the words, so the place of an id in its list gives the word.
      gotWords.push_back(words[std::find(ids.begin(), ids.end(), id) - ids.begin()]);
    }
    EXPECT_EQ(g.order, gotWords);
  }
}

// ---------------------------------------------------------------------------
// An index in sort order
// ---------------------------------------------------------------------------

TEST_F(QuerySortDb, IndexInSortOrderMatchesTheTrees) {
  // The sort definition: e1 { a100 key 1 } with the database's language.
  QueryRef q;
  ASSERT_EQ(TK_OK, m_db.newQuery(&q));
  ASSERT_EQ(TK_OK, addKeys(q.p, {{ATTR_NUM1, false, false}}));
  {
    ReadTrans trans(m_db.db());
    IF_DOMNode *pNode = nullptr;
    // The definition gets its language only when the query is planned, and this read on an empty
    // database does that.
    ASSERT_EQ(TK_ERR_EOF, q.p->getFirst(m_db.db(), &pNode, 0));
  }
  // Taken from the query and not freed here, so q has to stay in scope until the last comparison.
  IXD *pSort = q.q()->sortIxd();
  ASSERT_NE(nullptr, pSort);
  // The flags a sort key gets when it is added, plus attribute and number type; the index keys
  // must carry the same ones to count as equal.
  const TKUINT uiKeyFlags =
      ICD_ON_VALUE | ICD_REQUIRED | ICD_KEY_NEEDED | ICD_ATTRIBUTE | NUMBER_DATA_TYPE;
  using dict_test::IcdDef;
  struct IxCase {
    const char *pszName;
    std::vector<IcdDef> icds;
    TKUINT uiLanguage;
    bool bMatch;
  };
  const TKUINT uiLang = pSort->language;
  // An index matches when walking it gives the sort's order. Another language, direction or
  // attribute changes that, and a second key would order equal values before the document id does.
  // The added data component in the last case takes no part in the key, so it does no harm.
  const IxCase cases[] = {
      {"same tree", {{-1, ELM_DOC, 0, 0, 0}, {0, ATTR_NUM1, uiKeyFlags, 1, 0}}, uiLang, true},
      {"other language",
       {{-1, ELM_DOC, 0, 0, 0}, {0, ATTR_NUM1, uiKeyFlags, 1, 0}},
       uiLang + 1,
       false},
      {"descending key",
       {{-1, ELM_DOC, 0, 0, 0}, {0, ATTR_NUM1, uiKeyFlags | ICD_SORT_DESCENDING, 1, 0}},
       uiLang,
       false},
      {"other attribute",
       {{-1, ELM_DOC, 0, 0, 0}, {0, ATTR_NUM2, uiKeyFlags, 1, 0}},
       uiLang,
       false},
      {"a second key component",
       {{-1, ELM_DOC, 0, 0, 0}, {0, ATTR_NUM1, uiKeyFlags, 1, 0}, {0, ATTR_NUM2, uiKeyFlags, 2, 0}},
       uiLang,
       false},
      {"key on the element instead",
       {{-1, ELM_DOC, ICD_ON_VALUE, 1, 0}, {0, ATTR_NUM1, uiKeyFlags, 0, 0}},
       uiLang,
       false},
      {"extra context and data components",
       {{-1, ELM_DOC, 0, 0, 0}, {0, ATTR_NUM1, uiKeyFlags, 1, 0}, {0, 7, 0, 0, 1}},
       uiLang,
       true},
  };
  F_Dict *pDict = dict_test::newOpenedDict();
  ASSERT_NE(nullptr, pDict);
  TKUINT uiNum = 500;
  for (const IxCase &c : cases) {
    SCOPED_TRACE(c.pszName);
    // The number rises with each case, as all indexes go into the same dictionary.
    IXD *pIxd = dict_test::makeIndex(pDict, uiNum++, doc_test::COLL, c.icds);
    ASSERT_NE(nullptr, pIxd);
    // Set after the index is made, so that two cases can share a tree and differ in language
    // alone.
    pIxd->language = c.uiLanguage;
    EXPECT_EQ(c.bMatch, fqSortIndexMatches(pSort, pIxd));
  }
  // Released once after the loop; the test does not free the indexes made in it one by one.
  pDict->Release();
}

} // namespace
