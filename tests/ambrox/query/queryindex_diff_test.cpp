// Index plans against scans: random documents, random index definitions
// (values on elements and attributes, compound ones with context and data
// components, the root component, case-insensitive and other rules,
// descending, substring, each word, metaphone, presence, abspos, offline
// and suspended ones), some documents changed and deleted after the
// indexes were built, and random path and document queries. Each query
// runs as planned and with setIndex(0) (a scan), forwards and backwards:
// document queries must give the same documents, each once; path queries
// the same node set; with duplicate handling each document once.
//
// Long runs: --ixquery-cases=N (queries) and --ixquery-seed=S|random. A
// failure prints the database's seed, the index definitions and the query;
// --ixquery-db-seed=S runs that database's queries again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>

#include "ambrox/db/db.h"
#include "ambrox/query/query.h"
#include "ambrox/storage/database.h"
#include "support/ixdef_writer.h"
#include "support/query_gen.h"

namespace ixquery_diff {

using namespace ixdef_test;
using namespace query_gen;

// Searches the arguments that googletest stored at start-up and returns what follows the first
// "--name=": --ixquery-cases=500 gives "500". An absent flag and one with nothing after the equals
// sign both give an empty string, which the test takes as "use the default".
std::string flagValue(const char *pszFlag) {
  const std::string prefix = std::string("--") + pszFlag + "=";
  for (const std::string &arg : ::testing::internal::GetArgvs()) {
    if (arg.compare(0, prefix.size(), prefix) == 0) {
      return arg.substr(prefix.size());
    }
  }
  return "";
}

// Defines the dictionary names that documents, indexes and queries share. The data types given
// here decide which setters fit later: text for item, sub and a, numbers for num and n, binary for
// bin and b. The rec element holds no data of its own.
Names defineNames(IxDb &db) {
  Names n;
  n.rec = db.element("rec", NO_DATA_TYPE);
  n.item = db.element("item", TEXT_DATA_TYPE);
  n.sub = db.element("sub", TEXT_DATA_TYPE);
  n.num = db.element("num", NUMBER_DATA_TYPE);
  n.bin = db.element("bin", BINARY_DATA_TYPE);
  n.a = db.attribute("a", TEXT_DATA_TYPE);
  n.n = db.attribute("n", NUMBER_DATA_TYPE);
  n.b = db.attribute("b", BINARY_DATA_TYPE);
  return n;
}

// Passes the string's size without a terminating NUL.
RCODE setText(F_Db *pDb, IF_DOMNode *pNode, const std::string &s) {
  return pNode->setUTF8(pDb, reinterpret_cast<const TKBYTE *>(s.c_str()),
                        static_cast<TKUINT>(s.size()), true, 0);
}

// One to three bytes, each 0, 1 or 2, so just 39 different values exist. Equal values and values
// that are prefixes of others come up often, which is what equality and range keys need. Zero
// bytes are normal, so callers pass the size and do not rely on a NUL.
std::string randomBinary(std::mt19937 &rng) {
  std::string s;
  const int iLen = 1 + static_cast<int>(rng() % 3);
  for (int i = 0; i < iLen; i++) {
    s += static_cast<char>(rng() % 3);
  }
  return s;
}

// Appends one item with random content under pParent and calls itself for nested items. It needs
// an open update transaction. The first failure stops further work and is returned, after the
// nodes held here are released.
RCODE randomItem(F_Db *pDb, const Names &n, IF_DOMNode *pParent, std::mt19937 &rng, int iDepth) {
  IF_DOMNode *pItem = nullptr;
  RCODE rc = pParent->createNode(pDb, ELEMENT_NODE, n.item, AMBX_LAST_CHILD, &pItem, nullptr);
  if (rc != TK_OK) {
    return rc;
  }
  // One item in four gets no text, so indexes on the item's value also meet nodes without one.
  if (rng() % 4) {
    rc = setText(pDb, pItem, randomText(rng));
  }
  if (rc == TK_OK && rng() % 3) {
    const std::string a = randomText(rng);
    rc = pItem->setAttributeValueUTF8(pDb, n.a, reinterpret_cast<const TKBYTE *>(a.c_str()),
                                      static_cast<TKUINT>(a.size()), 0);
  }
  if (rc == TK_OK && rng() % 2) {
    // Numbers run from 0 to 39 here and in num elements, a range small enough for repeated values
    // and for comparisons that hit some nodes and miss others.
    rc = pItem->setAttributeValueUINT64(pDb, n.n, rng() % 40, 0);
  }
  if (rc == TK_OK && rng() % 4 == 0) {
    const std::string b = randomBinary(rng);
    rc = pItem->setAttributeValueBinary(pDb, n.b, b.data(), static_cast<TKUINT>(b.size()), 0);
  }
  const int iKids = static_cast<int>(rng() % 4);
  for (int i = 0; i < iKids && rc == TK_OK; i++) {
    const unsigned uiWhat = rng() % 5;
    // Depths 0, 1 and 2 are possible. At depth 2 a draw of 4 no longer nests and falls through to
    // the name choice below, where it becomes a bin element.
    if (uiWhat == 4 && iDepth < 2) {
      rc = randomItem(pDb, n, pItem, rng, iDepth + 1);
      continue;
    }
    IF_DOMNode *pKid = nullptr;
    // Draws 0 and 1 give sub, 2 gives num, and what is left gives bin. The setter chosen below has
    // to agree with the type that defineNames gave the element.
    const TKUINT uiName = uiWhat <= 1 ? n.sub : uiWhat == 2 ? n.num : n.bin;
    if ((rc = pItem->createNode(pDb, ELEMENT_NODE, uiName, AMBX_LAST_CHILD, &pKid, nullptr)) !=
        TK_OK) {
      break;
    }
    if (uiName == n.sub) {
      rc = setText(pDb, pKid, randomText(rng));
    } else if (uiName == n.num) {
      rc = pKid->setUINT64(pDb, rng() % 40, 0);
    } else {
      const std::string b = randomBinary(rng);
      rc = pKid->setBinary(pDb, b.data(), static_cast<TKUINT>(b.size()), true, 0);
    }
    pKid->Release();
  }
  // Reached by the break and by failed setters as well, so the item is released once on every path
  // after its creation.
  pItem->Release();
  return rc;
}

// Builds one document: a rec root with 0 to 4 items and, one time in three, a sub element directly
// below the root. The caller must have an update transaction open and commits it.
RCODE randomDoc(F_Db *pDb, const Names &n, std::mt19937 &rng) {
  IF_DOMNode *pRoot = nullptr;
  RCODE rc = pDb->createRootElement(AMBX_DATA_COLLECTION, n.rec, &pRoot, nullptr);
  if (rc != TK_OK) {
    return rc;
  }
  const int iItems = static_cast<int>(rng() % 5);
  for (int i = 0; i < iItems && rc == TK_OK; i++) {
    rc = randomItem(pDb, n, pRoot, rng, 0);
  }
  // This sub is a sibling of the items, not a child. The "compound" index pairs an item with such
  // a sub, while "sub_chain" needs rec, item and sub nested and does not cover it.
  if (rc == TK_OK && rng() % 3 == 0) {
    IF_DOMNode *pSub = nullptr;
    if ((rc = pRoot->createNode(pDb, ELEMENT_NODE, n.sub, AMBX_LAST_CHILD, &pSub, nullptr)) ==
        TK_OK) {
      rc = setText(pDb, pSub, randomText(rng));
      pSub->Release();
    }
  }
  if (rc == TK_OK) {
    // Comes after the last change to the document and is skipped if building it failed.
    rc = pDb->documentDone(pRoot);
  }
  pRoot->Release();
  return rc;
}

// Changes values, deletes documents and adds new ones.
RCODE randomEdits(F_Db *pDb, const Names &n, std::mt19937 &rng, int iEdits) {
  RCODE rc = TK_OK;
  for (int i = 0; i < iEdits && rc == TK_OK; i++) {
    // Four equally likely edits: 0 deletes a document, 1 sets attribute a on its first item, 2
    // sets that item's text, 3 adds a new document.
    const unsigned uiOp = rng() % 4;
    if (uiOp == 3) {
      rc = randomDoc(pDb, n, rng);
      continue;
    }
    // Collected anew in each round, because earlier rounds may have deleted or added documents.
    std::vector<TKUINT64> docs;
    IF_DOMNode *pDoc = nullptr;
    RCODE rcWalk = pDb->getFirstDocument(AMBX_DATA_COLLECTION, &pDoc);
    while (rcWalk == TK_OK) {
      TKUINT64 ui64Id = 0;
      (void)pDoc->getNodeId(pDb, &ui64Id);
      docs.push_back(ui64Id);
      rcWalk = pDoc->getNextDocument(pDb, &pDoc);
    }
    // Whatever node the walk still holds is released here, and the pointer is cleared because
    // getNode below uses it again.
    if (pDoc) {
      pDoc->Release();
      pDoc = nullptr;
    }
    // With no document left the round passes without an edit; without this check the modulo below
    // would divide by zero.
    if (docs.empty()) {
      continue;
    }
    const TKUINT64 ui64Doc = docs[rng() % docs.size()];
    if ((rc = pDb->getNode(AMBX_DATA_COLLECTION, ui64Doc, &pDoc)) != TK_OK) {
      break;
    }
    if (uiOp == 0) {
      rc = pDoc->deleteNode(pDb);
    } else {
      IF_DOMNode *pItem = nullptr;
      if (pDoc->getFirstChild(pDb, &pItem) == TK_OK && pItem) {
        TKUINT uiName = 0;
        (void)pItem->getNameId(pDb, &uiName);
        // The first child can also be the sub that randomDoc puts below the root when it made no
        // items. It is left unchanged then, since the edits are meant for items.
        if (uiName == n.item) {
          const std::string a = randomText(rng);
          rc = uiOp == 1 ? pItem->setAttributeValueUTF8(pDb, n.a,
                                                        reinterpret_cast<const TKBYTE *>(a.c_str()),
                                                        static_cast<TKUINT>(a.size()), 0)
                         : setText(pDb, pItem, a);
        }
      }
      if (pItem) {
        pItem->Release();
      }
      if (rc == TK_OK) {
        // Belongs to the changed documents; a deleted one has nothing to finish. The node object
        // is released below in both cases.
        rc = pDb->documentDone(pDoc);
      }
    }
    pDoc->Release();
  }
  return rc;
}

// The index definitions the test picks from.
std::vector<IxDesc> indexPool() {
  // 25 definitions, of which a database gets 6 to 11. Many cover the same node under different
  // rules, so one predicate can meet several candidate indexes. The names have a second use: a
  // failure report lists them so that the mix can be recognised.
  return {
      IxDesc("item_value").comp(elm("item").key(1).on("value")),
      IxDesc("item_ci").comp(elm("item").key(1).rules("caseinsensitive")),
      IxDesc("item_nospaces").comp(elm("item").key(1).rules("nospaces")),
      IxDesc("item_desc")
          .comp(elm("item").key(1).limit(10).rules("sortdescending caseinsensitive"))
          .opts("abspos"),
      IxDesc("item_meta").comp(elm("item").key(1).on("metaphone")),
      IxDesc("item_presence").comp(elm("item").key(1).on("presence")),
      IxDesc("item_a").comp(elm("item").kid(attr("a").key(1).on("value")).kid(attr("n").data(1))),
      IxDesc("a_ci_minspaces").comp(attr("a").key(1).rules("caseinsensitive minspaces")),
      IxDesc("a_nodashes").comp(attr("a").key(1).rules("nodashes")),
      IxDesc("a_substring").comp(elm("item").kid(attr("a").key(1).on("substring").limit(6))),
      IxDesc("a_short").comp(attr("a").key(1).limit(8)),
      IxDesc("n_value").comp(elm("item").kid(attr("n").key(1))),
      IxDesc("n_desc").comp(attr("n").key(1).rules("sortdescending")),
      IxDesc("b_value").comp(attr("b").key(1)),
      IxDesc("sub_words").comp(elm("sub").key(1).on("eachword")),
      IxDesc("sub_meta").comp(elm("sub").key(1).on("metaphone")),
      IxDesc("sub_chain").comp(elm("rec").kid(elm("item").kid(elm("sub").key(1).on("value")))),
      IxDesc("sub_value").comp(elm("sub").key(1)),
      IxDesc("num_value").comp(elm("num").key(1)),
      IxDesc("bin_value").comp(elm("bin").key(1)),
      IxDesc("compound")
          .comp(elm("rec").kid(elm("item").key(1).on("value")).kid(elm("sub").key(2).on("value"))),
      IxDesc("root_item").comp(elm("/").key(1).on("presence").kid(elm("item").key(2))),
      IxDesc("item_offline").comp(elm("item").key(1)).withState("offline"),
      IxDesc("a_suspended").comp(attr("a").key(1)).withState("suspended"),
      IxDesc("item_sub_presence").comp(elm("item").key(1).kid(elm("sub").key(2).on("presence"))),
  };
}

std::string describeIndex(const IxDesc &d) {
  return d.name ? *d.name : "?";
}

// Adds up over all databases of a run. A query whose plan has several kinds counts once under each
// of them, so the kinds can sum to more than iQueries.
struct Totals {
  std::map<int, int> planKinds; // eOptType -> queries that ran such a plan
  int iQueries = 0;
};

// One object stands for one random database. Documents, index choice, edits and queries all derive
// from the seed through m_rng, so the seed in a failure report rebuilds the case. That holds only
// while the order of the draws stays the same: one more draw early on changes everything after it.
class IxQueryDiff {
public:
  IxQueryDiff(unsigned uiSeed) : m_uiSeed(uiSeed), m_rng(uiSeed) {}

  // One database, its indexes and iQueries queries.
  void run(int iQueries, Totals *pTotals) {
    IxDb db;
    ASSERT_EQ(TK_OK, db.create());
    F_Db *pDb = db.db();
    m_names = defineNames(db);
    // b is the last name defined, and an id of 0 means that it was not.
    ASSERT_NE(0u, m_names.b);
    ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
    // Between 80 and 139 documents.
    const int iDocs = 80 + static_cast<int>(m_rng() % 60);
    for (int i = 0; i < iDocs; i++) {
      ASSERT_EQ(TK_OK, randomDoc(pDb, m_names, m_rng));
    }
    ASSERT_EQ(TK_OK, pDb->transCommit(nullptr));

    std::vector<IxDesc> pool = indexPool();
    // The C++ standard does not fix how shuffle uses the generator, so the same seed may pick
    // other indexes with another standard library.
    std::shuffle(pool.begin(), pool.end(), m_rng);
    m_indexes.clear();
    const size_t uiCount = 6 + m_rng() % 6;
    // The documents are already committed, so the definitions are written over existing data. The
    // edits follow in a third transaction and change data that is already indexed. Merging these
    // steps would lose one of the two ways in which keys arise.
    ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
    for (size_t i = 0; i < uiCount && i < pool.size(); i++) {
      ASSERT_EQ(TK_OK, writeIndexDef(pDb, pool[i])) << describeIndex(pool[i]);
      m_indexes += " " + describeIndex(pool[i]);
    }
    ASSERT_EQ(TK_OK, pDb->transCommit(nullptr));
    ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
    ASSERT_EQ(TK_OK, randomEdits(pDb, m_names, m_rng, 20));
    ASSERT_EQ(TK_OK, pDb->transCommit(nullptr));

    // The ids the meta predicates name.
    std::vector<TKUINT64> nodeIds, docIds;
    // Done after the edits, so that the ids given to the generator belong to documents that still
    // exist.
    ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_READ_TRANS, 0, 0, nullptr));
    IF_DOMNode *pDoc = nullptr;
    RCODE rc = pDb->getFirstDocument(AMBX_DATA_COLLECTION, &pDoc);
    while (rc == TK_OK) {
      TKUINT64 ui64Id = 0;
      (void)pDoc->getNodeId(pDb, &ui64Id);
      docIds.push_back(ui64Id);
      IF_DOMNode *pKid = nullptr;
      if (pDoc->getFirstChild(pDb, &pKid) == TK_OK && pKid) {
        (void)pKid->getNodeId(pDb, &ui64Id);
        nodeIds.push_back(ui64Id);
        pKid->Release();
      }
      // A document's id is a node id as well, so it goes into both lists. The first child's id, if
      // there is one, was added just before.
      nodeIds.push_back(docIds.back());
      rc = pDoc->getNextDocument(pDb, &pDoc);
    }
    if (pDoc) {
      pDoc->Release();
    }
    (void)pDb->transAbort();

    // The generator gets its own seed, so the number of draws it makes for a query does not
    // disturb m_rng.
    QueryGen gen(m_names, static_cast<unsigned>(m_rng()));
    gen.setIds(nodeIds, docIds);
    for (int q = 0; q < iQueries; q++) {
      bool bPath = false;
      std::vector<QItem> items = gen.query(&bPath);
      // One result per document is a real choice for path queries alone, and a fifth of them try
      // it. The generator is drawn from just when bPath holds, which is part of the fixed order of
      // draws.
      const bool bDups = bPath && gen.rng()() % 5 == 0;
      oneQuery(db, items, bPath, bDups, pTotals);
      pTotals->iQueries++;
      // A failed ASSERT inside oneQuery leaves only that function, so the loop has to look for
      // failures itself. It stops at the first one to keep the report short.
      if (::testing::Test::HasFatalFailure() || ::testing::Test::HasNonfatalFailure()) {
        return;
      }
    }
  }

private:
  // Runs the query; *prc the first failure.
  void runBoth(IxDb &db, const std::vector<QItem> &items, bool bScan, bool bDups, RCODE *prc,
               std::vector<NodeKey> *pFwd, std::vector<NodeKey> *pBwd,
               std::vector<AMBX_OPT_INFO> *pInfos) {
    F_Db *pDb = db.db();
    IF_Query *pQuery = nullptr;
    ASSERT_EQ(TK_OK, db.sys()->createIFQuery(&pQuery));
    // A random query may be refused, so the code travels in rc instead of being asserted. Later
    // steps are skipped after a failure, and oneQuery then checks that the plan and the scan
    // failed alike.
    RCODE rc = feedItems(pQuery, items);
    if (rc == TK_OK && bScan) {
      rc = pQuery->setIndex(0);
    }
    pQuery->setDupHandling(bDups);
    // Begun even if feeding the query failed, so that the abort below has a transaction to end.
    ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_READ_TRANS, 0, 0, nullptr));
    if (rc == TK_OK) {
      rc = runToEnd(pDb, pQuery, true, pFwd);
    }
    // A lone path (in parentheses too) delivers its nodes.
    m_bPathQuery = static_cast<F_Query *>(pQuery)->isPathQuery();
    // Taken between the forward and the backward run, since the details describe the plan just
    // used. The scan passes no vector and skips this.
    if (rc == TK_OK && pInfos) {
      TKUINT uiCount = 0;
      AMBX_OPT_INFO *pInfo = nullptr;
      if ((rc = pQuery->getStatsAndOptInfo(&uiCount, &pInfo)) == TK_OK) {
        // The entries are copied before the array goes back to the query that supplied it.
        pInfos->assign(pInfo, pInfo + uiCount);
        pQuery->freeStatsAndOptInfo(&pInfo);
      }
    }
    if (rc == TK_OK) {
      rc = runToEnd(pDb, pQuery, false, pBwd);
    }
    (void)pDb->transAbort();
    pQuery->Release();
    *prc = rc;
  }

  // Runs the same items as planned and as a scan and holds the plan to the scan's answer. The
  // report text is built before the first check, so every failure below carries the seed, the
  // indexes, the query and the plan.
  void oneQuery(IxDb &db, const std::vector<QItem> &items, bool bPath, bool bDups,
                Totals *pTotals) {
    RCODE rcPlan = 0, rcScan = 0;
    std::vector<NodeKey> planFwd, planBwd, scanFwd, scanBwd;
    std::vector<AMBX_OPT_INFO> infos;
    runBoth(db, items, false, bDups, &rcPlan, &planFwd, &planBwd, &infos);
    runBoth(db, items, true, bDups, &rcScan, &scanFwd, &scanBwd, nullptr);
    // The query's own view replaces the generator's, because the check for repeats at the end
    // depends on whether nodes or documents were delivered.
    bPath = m_bPathQuery;
    const std::string where = "database seed " + std::to_string(m_uiSeed) + "; indexes" +
                              m_indexes + "; " + (bPath ? "path" : "document") + " query" +
                              (bDups ? " (one per document)" : "") + ":" +
                              itemsText(items, m_names) + "; plan" + plansText(infos);
    // Errors are compared too: a query that fails as a scan must fail with the same code as
    // planned, and then there are no results to compare.
    ASSERT_EQ(rcScan, rcPlan) << where;
    if (rcPlan != TK_OK) {
      return;
    }
    // A set, so that a query with three index predicates counts once under the index kind.
    std::set<int> kinds;
    for (const AMBX_OPT_INFO &info : infos) {
      kinds.insert(info.eOptType);
    }
    for (int k : kinds) {
      pTotals->planKinds[k]++;
    }
    // Sets drop order and repeats, neither of which has to agree between a plan and a scan. The
    // forward scan supplies the expected answer for both directions.
    const std::set<NodeKey> want(scanFwd.begin(), scanFwd.end());
    const std::set<NodeKey> gotFwd(planFwd.begin(), planFwd.end());
    const std::set<NodeKey> gotBwd(planBwd.begin(), planBwd.end());
    // Compared as text so that a failure prints the two key lists.
    ASSERT_EQ(keysText(want), keysText(gotFwd)) << "forward; " << where;
    ASSERT_EQ(keysText(want), keysText(gotBwd)) << "backward; " << where;
    if (!bPath || bDups) {
      // The set has fewer members than the list if a key came twice: keys 3, 3, 5 make a list of
      // three and a set of two.
      EXPECT_EQ(gotFwd.size(), planFwd.size()) << "a document twice forward; " << where;
      EXPECT_EQ(gotBwd.size(), planBwd.size()) << "a document twice backward; " << where;
    }
  }

  static std::string plansText(const std::vector<AMBX_OPT_INFO> &infos) {
    // Indexed by the value of eOptType, so the order must follow that enumeration. Values past 4
    // print as a question mark.
    static const char *const kKinds[] = {"none", "index", "scan", "node id", "id range"};
    std::string s;
    for (const AMBX_OPT_INFO &info : infos) {
      s += std::string(" ") + (info.eOptType <= 4 ? kKinds[info.eOptType] : "?");
      if (info.eOptType == QOPT_USING_INDEX) {
        s += std::string("(") + info.szIxName + ")";
      }
    }
    return s;
  }

  // Kept for the report; the generator itself has moved on after the first draw.
  unsigned m_uiSeed;
  std::mt19937 m_rng;
  Names m_names;
  std::string m_indexes;
  // Set by runBoth and read by oneQuery straight after the scan, so it describes the query that
  // ran last.
  bool m_bPathQuery = false;
};

// A new database after every 100 queries varies the data and the indexes. It is also the number a
// rerun by database seed uses, enough to reach a failure in any batch, since no batch is longer.
constexpr int kPerDbQueries = 100;

TEST(QueryIndexDiff, PlansGiveWhatScansGive) {
  const std::string cases = flagValue("ixquery-cases");
  const std::string seedText = flagValue("ixquery-seed");
  const int iCases = cases.empty() ? 300 : atoi(cases.c_str());
  // Base 0 lets strtoul accept hexadecimal seeds with 0x as well as decimal ones. Without the flag
  // the seed is fixed, so ordinary runs repeat exactly.
  const unsigned uiSeed = seedText == "random" ? std::random_device()()
                          : seedText.empty()
                              ? 20261215u
                              : static_cast<unsigned>(strtoul(seedText.c_str(), nullptr, 0));
  // Printed before any work, so that a run with a random seed can be repeated even if it ends
  // early.
  printf("[ QueryIndexDiff ] seed %u cases %d (--ixquery-seed=S|random, --ixquery-cases=N)\n",
         uiSeed, iCases);
  Totals totals;
  const std::string dbSeed = flagValue("ixquery-db-seed");
  if (!dbSeed.empty()) {
    // One database of a failed run again, as its report names it.
    IxQueryDiff diff(static_cast<unsigned>(strtoul(dbSeed.c_str(), nullptr, 0)));
    diff.run(kPerDbQueries, &totals);
    // Skips the totals and the demands on plan kinds below, which a single database need not meet.
    return;
  }
  std::mt19937 seeds(uiSeed);
  // 250 cases would give three databases with 100, 100 and 50 queries. Each database takes the
  // next number from seeds as its own seed.
  for (int iDone = 0; iDone < iCases; iDone += kPerDbQueries) {
    IxQueryDiff diff(static_cast<unsigned>(seeds()));
    diff.run(std::min(kPerDbQueries, iCases - iDone), &totals);
    if (HasFailure()) {
      return;
    }
  }
  printf("[ QueryIndexDiff ] %d queries; plans: index %d, node id %d, id range %d, scan %d\n",
         totals.iQueries, totals.planKinds[QOPT_USING_INDEX], totals.planKinds[QOPT_SINGLE_NODE_ID],
         totals.planKinds[QOPT_NODE_ID_RANGE], totals.planKinds[QOPT_FULL_COLLECTION_SCAN]);
  // Without these demands the test would also pass if the planner scanned everything, because it
  // would compare scans with scans. Shorter runs are exempt, as they may miss a kind by chance.
  if (iCases >= 300) {
    EXPECT_GT(totals.planKinds[QOPT_USING_INDEX], 0);
    EXPECT_GT(totals.planKinds[QOPT_SINGLE_NODE_ID], 0);
    EXPECT_GT(totals.planKinds[QOPT_NODE_ID_RANGE], 0);
  }
}

// Small fixed cases where a plan and a scan once answered apart, each
// with the answer both must give: one document, rec with an item without
// a value (attribute n 5, child sub 'word'), an item 'x' (attribute a 't',
// n 20) and a num 7; indexed on the item's value and its attribute n.
TEST(QueryIndexDiff, FixedCasesAnswerAlike) {
  IxDb db;
  ASSERT_EQ(TK_OK, db.create());
  F_Db *pDb = db.db();
  const Names n = defineNames(db);
  // Ids are assigned while the document is built. They are kept here because one case asks for the
  // num element by id and the expected results name the document.
  TKUINT64 ui64Doc = 0, ui64Num = 0;
  ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
  {
    IF_DOMNode *pRoot = nullptr, *pItem = nullptr, *pKid = nullptr;
    ASSERT_EQ(TK_OK, pDb->createRootElement(AMBX_DATA_COLLECTION, n.rec, &pRoot, nullptr));
    ASSERT_EQ(TK_OK, pRoot->getDocumentId(pDb, &ui64Doc));
    ASSERT_EQ(TK_OK,
              pRoot->createNode(pDb, ELEMENT_NODE, n.item, AMBX_LAST_CHILD, &pItem, nullptr));
    ASSERT_EQ(TK_OK, pItem->setAttributeValueUINT64(pDb, n.n, 5, 0));
    ASSERT_EQ(TK_OK, pItem->createNode(pDb, ELEMENT_NODE, n.sub, AMBX_LAST_CHILD, &pKid, nullptr));
    ASSERT_EQ(TK_OK, setText(pDb, pKid, "word"));
    pKid->Release();
    // The pointers serve for several nodes, so each is cleared after its release and starts from
    // null when createNode fills it again.
    pKid = nullptr;
    pItem->Release();
    pItem = nullptr;
    ASSERT_EQ(TK_OK,
              pRoot->createNode(pDb, ELEMENT_NODE, n.item, AMBX_LAST_CHILD, &pItem, nullptr));
    ASSERT_EQ(TK_OK, setText(pDb, pItem, "x"));
    ASSERT_EQ(TK_OK,
              pItem->setAttributeValueUTF8(pDb, n.a, reinterpret_cast<const TKBYTE *>("t"), 1, 0));
    ASSERT_EQ(TK_OK, pItem->setAttributeValueUINT64(pDb, n.n, 20, 0));
    pItem->Release();
    pItem = nullptr;
    ASSERT_EQ(TK_OK, pRoot->createNode(pDb, ELEMENT_NODE, n.num, AMBX_LAST_CHILD, &pKid, nullptr));
    ASSERT_EQ(TK_OK, pKid->setUINT64(pDb, 7, 0));
    ASSERT_EQ(TK_OK, pKid->getNodeId(pDb, &ui64Num));
    pKid->Release();
    ASSERT_EQ(TK_OK, pDb->documentDone(pRoot));
    pRoot->Release();
  }
  ASSERT_EQ(TK_OK, pDb->transCommit(nullptr));
  ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
  // Written after the document was committed, as in the random test, so both indexes cover
  // existing nodes.
  ASSERT_EQ(TK_OK, writeIndexDef(pDb, IxDesc("item_value").comp(elm("item").key(1))));
  ASSERT_EQ(TK_OK, writeIndexDef(pDb, IxDesc("n_value").comp(elm("item").kid(attr("n").key(1)))));
  ASSERT_EQ(TK_OK, pDb->transCommit(nullptr));

  // Many of the cases start from this child step.
  const QItem item = stepItem(CHILD_AXIS, ELEMENT_NODE, n.item);
  struct Case {
    const char *pszName;
    std::vector<QItem> items;
    std::set<NodeKey> want; // the document when it is selected
  };
  // The key under which a selected document is delivered: its id with 0 as the second part.
  const NodeKey doc{ui64Doc, 0};
  // In the case with the sum, the first item alone gives 5 + 5 = 10, which is above 3, while no
  // item has the value 'none'. A plan made from the second operand would find nothing, so the
  // expected document shows that the sum was evaluated. In the last case it is the second item,
  // with n 20, that passes the test for more than 10.
  const std::vector<Case> cases = {
      // The index keeps an empty value as a key component without a
      // value; the node, not the key, decides.
      {"an item without a value equals ''", {item, opItem(AMBX_EQ_OP), textItem("")}, {doc}},
      {"... and a text cut at its NUL",
       {item, opItem(AMBX_EQ_OP), textItem(std::string(3, '\0'))},
       {doc}},
      // A meta path compared with a node's text is an incomparable pair.
      {"a meta path and a node's text",
       {item, stepItem(ATTRIBUTE_AXIS, ATTRIBUTE_NODE, n.n), opItem(AMBX_GE_OP), numItem(1),
        opItem(AMBX_AND_OP), item, stepItem(CHILD_AXIS, ELEMENT_NODE, n.sub), opItem(AMBX_LT_OP),
        stepItem(META_AXIS, ELEMENT_NODE, 1)},
       {}},
      {"... negated",
       {item, stepItem(ATTRIBUTE_AXIS, ATTRIBUTE_NODE, n.n), opItem(AMBX_GE_OP), numItem(1),
        opItem(AMBX_AND_OP), opItem(AMBX_NOT_OP), opItem(AMBX_LPAREN_OP), item,
        stepItem(ATTRIBUTE_AXIS, ATTRIBUTE_NODE, n.a), opItem(AMBX_EQ_OP),
        stepItem(META_AXIS, ELEMENT_NODE, 4), opItem(AMBX_RPAREN_OP)},
       {doc}},
      // A number with a node's text has no sum.
      {"a number plus a node's text",
       {item, stepItem(ATTRIBUTE_AXIS, ATTRIBUTE_NODE, n.n), opItem(AMBX_PLUS_OP), item,
        stepItem(ATTRIBUTE_AXIS, ATTRIBUTE_NODE, n.a), opItem(AMBX_GT_OP), numItem(3),
        opItem(AMBX_AND_OP), item, opItem(AMBX_EQ_OP), textItem("x")},
       {}},
      // Paths under arithmetic give no predicate: a union holding them
      // is scanned, not planned from its other operand alone.
      {"a sum of paths or a value no item has",
       {item, stepItem(ATTRIBUTE_AXIS, ATTRIBUTE_NODE, n.n), opItem(AMBX_PLUS_OP), item,
        stepItem(ATTRIBUTE_AXIS, ATTRIBUTE_NODE, n.n), opItem(AMBX_GT_OP), numItem(3),
        opItem(AMBX_OR_OP), item, opItem(AMBX_EQ_OP), textItem("none")},
       {doc}},
      // Attributes have no node id and only elements link to children:
      // such nodes lack the datum instead of failing the walk.
      {"node id of every node",
       {stepItem(META_AXIS, ELEMENT_NODE, 1), opItem(AMBX_EQ_OP), numItem(ui64Num)},
       {doc}},
      {"first child id of every node",
       {stepItem(META_AXIS, ELEMENT_NODE, 4), opItem(AMBX_EQ_OP), numItem(0), opItem(AMBX_AND_OP),
        item, stepItem(ATTRIBUTE_AXIS, ATTRIBUTE_NODE, n.n), opItem(AMBX_GT_OP), numItem(10)},
       {doc}},
  };
  for (const Case &c : cases) {
    // Both ways are held to the written answer, not just to each other, so a mistake they share is
    // noticed too.
    for (const bool bScan : {false, true}) {
      IF_Query *pQuery = nullptr;
      ASSERT_EQ(TK_OK, db.sys()->createIFQuery(&pQuery));
      RCODE rc = feedItems(pQuery, c.items);
      if (rc == TK_OK && bScan) {
        rc = pQuery->setIndex(0);
      }
      std::vector<NodeKey> fwd, bwd;
      ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_READ_TRANS, 0, 0, nullptr));
      if (rc == TK_OK) {
        rc = runToEnd(pDb, pQuery, true, &fwd);
      }
      if (rc == TK_OK) {
        rc = runToEnd(pDb, pQuery, false, &bwd);
      }
      (void)pDb->transAbort();
      pQuery->Release();
      const std::string where = std::string(c.pszName) + (bScan ? ", scanned" : ", planned");
      // Checked after the abort and the release, so that a failure does not leave a transaction or
      // a query open.
      ASSERT_EQ(TK_OK, rc) << where;
      // An empty expected set means that the document must not be selected, in either direction.
      EXPECT_EQ(keysText(c.want), keysText(std::set<NodeKey>(fwd.begin(), fwd.end()))) << where;
      EXPECT_EQ(keysText(c.want), keysText(std::set<NodeKey>(bwd.begin(), bwd.end()))) << where;
    }
  }
}

} // namespace ixquery_diff
