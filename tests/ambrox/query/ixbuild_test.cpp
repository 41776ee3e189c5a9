// Index builds: a build over the documents already there equals the keys
// the same documents get when the index came first; the status and client
// objects, progress messages and events of a build; the index state a
// build records and the transaction's pending positions; offline indexes
// and the start and stop lists.
//
// Long runs of the model test: --ixbuild-docs=N and
// --ixbuild-seed=S|random (or IXBUILD_DOCS / IXBUILD_SEED).
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ambrox/db/db.h"
#include "ambrox/query/ixbuild.h"
#include "ambrox/storage/btpool.h"
#include "ambrox/storage/rfl.h"
#include "ambrox/storage/storagesystem.h"
#include "support/ixdef_writer.h"
#include "support/rec_logger.h"

using ixdef_test::attr;
using ixdef_test::elm;
using ixdef_test::IxComp;
using ixdef_test::IxDb;
using ixdef_test::IxDesc;

namespace {

using ixdef_test::defAttr;
using ixdef_test::Entries;
using ixdef_test::indexEntries;
// As a last-document position this marks a finished index: a completed build leaves it in
// lastDocIndexed and reports it to the status object. As the upper end of a document range it
// means no upper bound.
constexpr TKUINT64 kAllOnes = ~static_cast<TKUINT64>(0);
// The attribute on an index definition's root element in which setIxStateInfo keeps the last
// document position. The tests read it back as decimal text, and an empty string means that no
// position has been recorded.
constexpr TKUINT kLastDocAttr = 0xFFFFFE0F;

// The command line wins over the environment. With pszFlag "ixbuild-docs" the prefix is
// "--ixbuild-docs=", so "--ixbuild-docs=500" gives "500". A flag with nothing after the equals
// sign returns an empty string without looking at the environment, and callers take empty as a
// request for their default.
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

// ---------------------------------------------------------------------------
// Documents
// ---------------------------------------------------------------------------

struct Names {
  TKUINT rec, item, sub, a, n;
};

// BuildEqualsIncremental runs this on two databases and then uses the ids of one for both, so the
// definitions must be made in the same order each time.
Names defineNames(IxDb &db) {
  Names n{};
  n.rec = db.element("rec", NO_DATA_TYPE);
  n.item = db.element("item", TEXT_DATA_TYPE);
  n.sub = db.element("sub", TEXT_DATA_TYPE);
  n.a = db.attribute("a", TEXT_DATA_TYPE);
  n.n = db.attribute("n", NUMBER_DATA_TYPE);
  return n;
}

RCODE setText(F_Db *pDb, IF_DOMNode *pNode, const std::string &s) {
  return pNode->setUTF8(pDb, reinterpret_cast<const TKBYTE *>(s.c_str()),
                        static_cast<TKUINT>(s.size()), true, 0);
}

// Random text: short words, and now and then a value past every limit.
std::string randomText(std::mt19937 &rng) {
  // The draw below is taken modulo 10, so that number has to change together with this list.
  static const char *const kWords[] = {"alpha", "Beta", "gamma-ray", "delta", "EPSILON",
                                       "zeta",  "eta",  "theta",     "iota",  "kappa"};
  std::string s;
  const int iWords = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < iWords; i++) {
    s += std::string(i ? " " : "") + kWords[rng() % 10];
  }
  // One value in eight gets a run of 140 to 179 equal letters, far beyond the limits of 6 and 10
  // that shapes() sets, so keys cut short by their limit are covered.
  if (rng() % 8 == 0) {
    s += " " + std::string(140 + rng() % 40, static_cast<char>('a' + rng() % 26));
  }
  return s;
}

// A random document: rec with repeated item siblings (text, attributes a
// and n) and sub children, some under items.
RCODE randomDoc(F_Db *pDb, const Names &n, std::mt19937 &rng) {
  // Needs an open update transaction. The shape of the document depends on rng alone as long as
  // the calls succeed, so two databases fed from equally seeded generators get the same documents
  // in the same order.
  IF_DOMNode *pRoot = nullptr;
  RCODE rc = pDb->createRootElement(AMBX_DATA_COLLECTION, n.rec, &pRoot, nullptr);
  if (rc != TK_OK) {
    return rc;
  }
  const int iItems = static_cast<int>(rng() % 4);
  for (int i = 0; i < iItems && rc == TK_OK; i++) {
    IF_DOMNode *pItem = nullptr;
    if ((rc = pRoot->createNode(pDb, ELEMENT_NODE, n.item, AMBX_LAST_CHILD, &pItem, nullptr)) !=
        TK_OK) {
      break;
    }
    // One item in four stays without a value, so the indexes also meet elements that have nothing
    // to index.
    if (rng() % 4) {
      rc = setText(pDb, pItem, randomText(rng));
    }
    // The attribute is present on two items in three. Because rc is tested first, a failed call
    // also ends the random draws for this document.
    if (rc == TK_OK && rng() % 3) {
      const std::string a = randomText(rng);
      rc = pItem->setAttributeValueUTF8(pDb, n.a, reinterpret_cast<const TKBYTE *>(a.c_str()),
                                        static_cast<TKUINT>(a.size()), 0);
    }
    if (rc == TK_OK && rng() % 2) {
      rc = pItem->setAttributeValueUINT64(pDb, n.n, rng() % 1000, 0);
    }
    // A sub inside an item feeds the nested shapes such as m_nest and m_chain, while the subs made
    // further down hang directly under rec and feed m_comp and m_branch.
    if (rc == TK_OK && rng() % 3 == 0) {
      IF_DOMNode *pSub = nullptr;
      if ((rc = pItem->createNode(pDb, ELEMENT_NODE, n.sub, AMBX_LAST_CHILD, &pSub, nullptr)) ==
          TK_OK) {
        rc = setText(pDb, pSub, randomText(rng));
        pSub->Release();
      }
    }
    pItem->Release();
  }
  const int iSubs = static_cast<int>(rng() % 3);
  for (int i = 0; i < iSubs && rc == TK_OK; i++) {
    IF_DOMNode *pSub = nullptr;
    if ((rc = pRoot->createNode(pDb, ELEMENT_NODE, n.sub, AMBX_LAST_CHILD, &pSub, nullptr)) ==
        TK_OK) {
      rc = setText(pDb, pSub, randomText(rng));
      pSub->Release();
    }
  }
  // Called once the whole tree is in place, and skipped after a failure, when the caller is
  // expected to give up the transaction.
  if (rc == TK_OK) {
    rc = pDb->documentDone(pRoot);
  }
  pRoot->Release();
  return rc;
}

// The index shapes of the model test.
struct Shape {
  // The label shows up in failure messages only. Indexes are found again through desc.name, so the
  // names in shapes() must differ from each other.
  const char *pszWhat;
  IxDesc desc;
};

// Each shape has to yield at least one entry from the documents of randomDoc, since the model test
// rejects an empty index. A new shape may therefore need a new kind of node there.
std::vector<Shape> shapes() {
  return {
      {"item value", IxDesc("m_item").comp(elm("item").key(1).on("value"))},
      {"attribute under item, data",
       IxDesc("m_attr").comp(elm("item").kid(attr("a").key(1).on("value")).kid(attr("n").data(1)))},
      {"compound with context",
       IxDesc("m_comp").comp(
           elm("rec").kid(elm("item").key(1).on("value")).kid(elm("sub").key(2).on("value")))},
      {"nested context, leaf branching",
       IxDesc("m_nest").comp(elm("item").kid(attr("a").key(1)).kid(elm("sub").key(2)))},
      {"root component",
       IxDesc("m_root").comp(elm("/").key(1).on("presence").kid(elm("item").key(2)))},
      {"top-level attribute", IxDesc("m_topattr").comp(attr("a").key(1).on("value"))},
      {"each word", IxDesc("m_words").comp(elm("sub").key(1).on("eachword"))},
      {"substring, small limit",
       IxDesc("m_substr").comp(elm("item").kid(attr("a").key(1).on("substring").limit(6)))},
      {"metaphone", IxDesc("m_meta").comp(elm("sub").key(1).on("metaphone"))},
      {"presence and required",
       IxDesc("m_req").comp(elm("item").key(1).on("presence").kid(elm("sub").key(2).req()))},
      {"inner level, leaf branching",
       IxDesc("m_inner").comp(
           elm("rec").kid(elm("item").kid(attr("a").key(1)).kid(elm("sub").key(2))))},
      {"chain of three, leaf branching",
       IxDesc("m_chain").comp(elm("rec").kid(elm("item").kid(elm("sub").key(1).on("value"))))},
      {"inner level with a sibling after it",
       IxDesc("m_branch")
           .comp(elm("rec").kid(elm("item").kid(attr("a").key(1))).kid(elm("sub").key(2)))},
      {"several top-level components",
       IxDesc("m_tops").comp(elm("item").key(1)).comp(elm("sub").key(2))},
      {"top-level attribute beside an element",
       IxDesc("m_topmix").comp(attr("a").key(1).on("value")).comp(elm("sub").data(1))},
      {"descending, case-insensitive, limits",
       IxDesc("m_desc")
           .comp(
               elm("item").key(1).limit(10).rules("sortdescending sortmissinghigh caseinsensitive"))
           .opts("abspos")},
  };
}

// Random edits the same way on two databases whose documents were made
// alike: a value changed, a sub removed or added, a document added.
RCODE randomEdits(F_Db *pDb, const Names &n, std::mt19937 rng, int iEdits) {
  // The generator comes in by value, so the caller's copy does not advance and the same seed can
  // be passed for the second database. The function runs its own transaction: it commits when
  // every edit worked and otherwise aborts and returns the first error.
  RCODE rc = pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0);
  if (rc != TK_OK) {
    return rc;
  }
  F_COLLECTION *pColl = nullptr;
  TKUINT64 ui64MaxId = 1;
  if ((rc = pDb->m_pDict->getCollection(AMBX_DATA_COLLECTION, &pColl)) == TK_OK) {
    // Read once before the loop, so the range of ids stays fixed while the edits add nodes. With a
    // value of 500, the ids drawn below run from 1 to 500.
    ui64MaxId = pColl->ui64NextNodeId;
  }
  for (int i = 0; i < iEdits && rc == TK_OK; i++) {
    const unsigned uiOp = rng() % 4;
    // Drawn even when the operation turns out to be 3 and the id goes unused, so every round of
    // the loop starts with the same two draws.
    const TKUINT64 ui64Id = 1 + rng() % ui64MaxId;
    if (uiOp == 3) {
      rc = randomDoc(pDb, n, rng);
      continue;
    }
    F_DOMNode *pNode = nullptr;
    // An id may have no node, for instance after an earlier edit deleted it. That is not an error:
    // the edit is skipped, and since the ids match it is skipped in both databases.
    if (pDb->getNode(AMBX_DATA_COLLECTION, ui64Id, &pNode) != TK_OK) {
      if (pNode) {
        pNode->Release();
      }
      continue;
    }
    TKUINT uiName = 0;
    (void)pNode->getNameId(pDb, &uiName);
    // Fetched before the edit because operation 1 deletes the node, while documentDone still needs
    // the id of its document afterwards.
    TKUINT64 ui64Doc = 0;
    (void)pNode->getDocumentId(pDb, &ui64Doc);
    // Other nodes that the random id may hit, such as a rec root, are left as they are and use up
    // one of the iEdits.
    if (pNode->getNodeType() == ELEMENT_NODE && (uiName == n.item || uiName == n.sub)) {
      // Operation 0 replaces the text and operation 1 deletes a sub. What remains, operation 2 on
      // either element and operation 1 on an item, adds a sub below the node.
      if (uiOp == 0) {
        rc = setText(pDb, pNode, randomText(rng));
      } else if (uiOp == 1 && uiName == n.sub) {
        rc = pNode->deleteNode(pDb);
      } else {
        IF_DOMNode *pSub = nullptr;
        if ((rc = pNode->createNode(pDb, ELEMENT_NODE, n.sub, AMBX_LAST_CHILD, &pSub, nullptr)) ==
            TK_OK) {
          rc = setText(pDb, pSub, randomText(rng));
          pSub->Release();
        }
      }
      if (rc == TK_OK) {
        // The document still exists even after a deletion, because only subs are deleted and the
        // roots made here are rec elements.
        rc = pDb->documentDone(AMBX_DATA_COLLECTION, ui64Doc);
      }
    }
    pNode->Release();
  }
  if (rc == TK_OK) {
    return pDb->transCommit();
  }
  (void)pDb->transAbort();
  return rc;
}

class IxBuildModel : public ::testing::Test {};

// One database has its indexes before the documents, so keys are made document by document; the
// other gets the documents first, so each index is built in one go. Both must hold the same
// entries after the build, after identical edits and after being reopened.
TEST_F(IxBuildModel, BuildEqualsIncremental) {
  const std::string docsFlag = flagOrEnv("ixbuild-docs", "IXBUILD_DOCS");
  const std::string seedFlag = flagOrEnv("ixbuild-seed", "IXBUILD_SEED");
  const int iDocs = docsFlag.empty() ? 200 : atoi(docsFlag.c_str());
  // The word "random" asks for a fresh seed. Anything else goes through strtoul with base 0, so
  // decimal and hexadecimal both work: "0x10" gives 16. The trace below prints the seed in use so
  // that a failing run can be repeated.
  const unsigned uiSeed = seedFlag == "random" ? std::random_device()()
                          : seedFlag.empty()
                              ? 20261215u
                              : static_cast<unsigned>(strtoul(seedFlag.c_str(), nullptr, 0));
  SCOPED_TRACE("seed " + std::to_string(uiSeed) + " (--ixbuild-seed=" + std::to_string(uiSeed) +
               ")");
  IxDb built;
  IxDb fresh;
  ASSERT_EQ(TK_OK, built.create());
  ASSERT_EQ(TK_OK, fresh.create());
  const Names n = defineNames(built);
  // The number attribute is defined last, so equal ids here indicate that the earlier definitions
  // match too. The ids of the built database are used for both from now on.
  ASSERT_EQ(n.n, defineNames(fresh).n);
  const std::vector<Shape> list = shapes();

  // The fresh database: definitions first, then the documents.
  for (const Shape &s : list) {
    ASSERT_EQ(TK_OK, fresh.db()->transBegin(AMBX_UPDATE_TRANS, 255, 0));
    ASSERT_EQ(TK_OK, ixdef_test::writeIndexDef(fresh.db(), s.desc)) << s.pszWhat;
    ASSERT_EQ(TK_OK, fresh.db()->transCommit());
  }
  for (IxDb *pDb : {&fresh, &built}) {
    // Seeded anew for each database. One generator shared by both would give the second database
    // different documents.
    std::mt19937 rng(uiSeed);
    ASSERT_EQ(TK_OK, pDb->db()->transBegin(AMBX_UPDATE_TRANS, 255, 0));
    for (int i = 0; i < iDocs; i++) {
      ASSERT_EQ(TK_OK, randomDoc(pDb->db(), n, rng));
    }
    ASSERT_EQ(TK_OK, pDb->db()->transCommit());
  }
  // The built database: the documents first, then each index defined
  // online (and so built in its defining transaction).
  for (const Shape &s : list) {
    ASSERT_EQ(TK_OK, built.db()->transBegin(AMBX_UPDATE_TRANS, 255, 0));
    ASSERT_EQ(TK_OK, ixdef_test::writeIndexDef(built.db(), s.desc)) << s.pszWhat;
    ASSERT_EQ(TK_OK, built.db()->transCommit());
  }
  // An ASSERT in here leaves only the lambda, so the test carries on with its next step after a
  // failed comparison. Index numbers are looked up by name in each database, so nothing depends on
  // them being equal.
  auto compare = [&](const std::string &where) {
    size_t uiTotal = 0;
    for (const Shape &s : list) {
      TKUINT uiB = 0;
      TKUINT uiF = 0;
      ASSERT_EQ(TK_OK, built.db()->getIndexNumber(s.desc.name->c_str(), &uiB));
      ASSERT_EQ(TK_OK, fresh.db()->getIndexNumber(s.desc.name->c_str(), &uiF));
      Entries b;
      Entries f;
      ASSERT_EQ(TK_OK, indexEntries(built.db(), uiB, &b));
      ASSERT_EQ(TK_OK, indexEntries(fresh.db(), uiF, &f));
      EXPECT_EQ(f.size(), b.size()) << where << ": " << s.pszWhat;
      // Compared as a plain bool so that a mismatch does not print two whole indexes; the size
      // check before it already gives a first hint.
      EXPECT_TRUE(f == b) << where << ": " << s.pszWhat;
      // Two empty indexes would be equal and prove nothing. This also means that a run with
      // --ixbuild-docs=0 fails here.
      EXPECT_FALSE(b.empty()) << where << ": " << s.pszWhat;
      uiTotal += b.size();
    }
    EXPECT_GT(uiTotal, static_cast<size_t>(iDocs));
  };
  compare("after the build");
  for (int iRound = 0; iRound < 3; iRound++) {
    // Each database gets its own generator with the same seed, and the seed moves on by one per
    // round so that the rounds differ from each other and from the documents.
    ASSERT_EQ(TK_OK, randomEdits(built.db(), n, std::mt19937(uiSeed + 1 + iRound), 12));
    ASSERT_EQ(TK_OK, randomEdits(fresh.db(), n, std::mt19937(uiSeed + 1 + iRound), 12));
    compare("after edits " + std::to_string(iRound));
  }
  // After a reopen the entries have to come from what was stored, not from state still held in
  // memory.
  ASSERT_EQ(TK_OK, built.reopen());
  ASSERT_EQ(TK_OK, fresh.reopen());
  compare("after reopen");
}

// ---------------------------------------------------------------------------
// Callbacks, messages, events
// ---------------------------------------------------------------------------

class RecStatus : public IF_IxStatus {
public:
  // Returning TK_OK lets the build go on; the recorded values show when it reported and with which
  // position.
  RCODE reportIndexProgress(TKUINT64 ui64Last) override {
    calls.push_back(ui64Last);
    return TK_OK;
  }
  std::vector<TKUINT64> calls;
};

class RecClient : public IF_IxClient {
public:
  // The id is recorded before the size is compared, so failAt counts from 1 and the failing
  // document is in docs as well. With failAt 3, the third call returns rcFail. A failAt of 0
  // matches nothing, because docs holds at least one id by then.
  RCODE doIndexing(IF_Db *, TKUINT uiIndexNum, TKUINT uiCollection, IF_DOMNode *pDoc) override {
    TKUINT64 ui64Id = 0;
    (void)pDoc->getNodeId(db, &ui64Id);
    docs.push_back(ui64Id);
    index = uiIndexNum;
    collection = uiCollection;
    return docs.size() == failAt ? rcFail : TK_OK;
  }
  // Must be set before a build runs, since doIndexing reads the node id through it and ignores the
  // handle it is passed. The fixture does this in SetUp.
  IF_Db *db = nullptr;
  std::vector<TKUINT64> docs;
  TKUINT index = 0;
  TKUINT collection = 0;
  size_t failAt = 0; // 1-based document that fails (0: none)
  RCODE rcFail = TK_ERR_FAILURE;
};

class RecEvents : public IF_EventClient {
public:
  void catchEvent(eEventType eEvent, IF_Db *, TKUINT64, TKUINT64, TKUINT uiIndex,
                  TKUINT64 ui64NodeId, RCODE) override {
    // The test registers for the whole update category, so events of other kinds are filtered out
    // here.
    if (eEvent == AMBX_EVENT_INDEXING_PROGRESS) {
      events.emplace_back(uiIndex, ui64NodeId);
    }
  }
  std::vector<std::pair<TKUINT, TKUINT64>> events;
};

class IxBuildTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(TK_OK, m_db.create());
    m_n = defineNames(m_db);
    m_pStatus = new RecStatus;
    m_pClient = new RecClient;
    m_pClient->db = db();
  }
  void TearDown() override {
    // Both objects are detached before they are released, so the database does not keep a pointer
    // to an object that is gone.
    db()->setIndexingStatusObject(nullptr);
    db()->setIndexingClientObject(nullptr);
    m_pStatus->Release();
    m_pClient->Release();
  }
  F_Db *db() { return m_db.db(); }
  // Each document is a lone item root with the text "value 0", "value 1" and so on. The ids come
  // back in creation order, which is also the order in which the tests expect a build to visit the
  // documents.
  std::vector<TKUINT64> makeDocs(int iCount) {
    std::vector<TKUINT64> ids;
    std::mt19937 rng(7);
    EXPECT_EQ(TK_OK, db()->transBegin(AMBX_UPDATE_TRANS, 255, 0));
    for (int i = 0; i < iCount; i++) {
      IF_DOMNode *pRoot = nullptr;
      TKUINT64 ui64Id = 0;
      EXPECT_EQ(TK_OK, db()->createRootElement(AMBX_DATA_COLLECTION, m_n.item, &pRoot, &ui64Id));
      EXPECT_EQ(TK_OK, setText(db(), pRoot, "value " + std::to_string(i)));
      EXPECT_EQ(TK_OK, db()->documentDone(pRoot));
      pRoot->Release();
      ids.push_back(ui64Id);
    }
    EXPECT_EQ(TK_OK, db()->transCommit());
    return ids;
  }
  // Runs its own transaction, so none may be open. An online index is built inside it, which means
  // that status, client, logger and event objects must be in place before the call.
  RCODE define(const IxDesc &d, TKUINT64 *pui64Doc = nullptr) {
    RCODE rc = db()->transBegin(AMBX_UPDATE_TRANS, 255, 0);
    if (rc == TK_OK && (rc = ixdef_test::writeIndexDef(db(), d, pui64Doc)) == TK_OK) {
      return db()->transCommit();
    }
    (void)db()->transAbort();
    return rc;
  }
  // Returns 0 when no index has the name.
  TKUINT indexNumber(const char *psz) {
    TKUINT ui = 0;
    return db()->getIndexNumber(psz, &ui) == TK_OK ? ui : 0;
  }
  // Call this inside a transaction and use the result only there, as the IXD belongs to the
  // dictionary. The final true lets suspended and offline indexes through as well; without it
  // getIndex answers DB_ERR_INDEX_OFFLINE for an offline one.
  IXD *ixd(TKUINT uiNum) {
    IXD *pIxd = nullptr;
    return db()->m_pDict && db()->m_pDict->getIndex(uiNum, nullptr, &pIxd, true) == TK_OK ? pIxd
                                                                                          : nullptr;
  }

  IxDb m_db;
  Names m_n{};
  RecStatus *m_pStatus = nullptr;
  RecClient *m_pClient = nullptr;
};

// Fits the documents of makeDocs, where every root is an item with a value.
IxDesc itemIndex(const char *pszName) {
  return IxDesc(pszName).comp(elm("item").key(1).on("value"));
}

TEST_F(IxBuildTest, EmptyCollectionCompletesOnline) {
  db()->setIndexingStatusObject(m_pStatus);
  TKUINT64 ui64Doc = 0;
  ASSERT_EQ(TK_OK, define(itemIndex("empty"), &ui64Doc));
  const TKUINT uiNum = indexNumber("empty");
  ASSERT_EQ(TK_OK, db()->transBegin(AMBX_READ_TRANS, 255, 0));
  ASSERT_NE(nullptr, ixd(uiNum));
  // An online index has none of the state bits set.
  EXPECT_EQ(0u, ixd(uiNum)->ixdFlags & IXD_STATE_MASK);
  EXPECT_EQ(kAllOnes, ixd(uiNum)->lastDocIndexed);
  EXPECT_EQ("online", defAttr(db(), ui64Doc, ATTR_STATE_TAG));
  ASSERT_EQ(TK_OK, db()->transAbort());
  // Even with no documents to go through, the build reports once, with the position of a finished
  // index.
  EXPECT_EQ(std::vector<TKUINT64>{kAllOnes}, m_pStatus->calls);
}

TEST_F(IxBuildTest, CallbacksMessagesAndEvents) {
  const std::vector<TKUINT64> ids = makeDocs(3);
  db()->setIndexingStatusObject(m_pStatus);
  db()->setIndexingClientObject(m_pClient);
  storage_test::RecLogger *pLogger = new storage_test::RecLogger;
  m_db.sys()->setLogger(pLogger);
  RecEvents *pEvents = new RecEvents;
  ASSERT_EQ(TK_OK, m_db.sys()->registerForEvent(AMBX_EVENT_UPDATES, pEvents));
  ASSERT_EQ(TK_OK, define(itemIndex("cb")));
  m_db.sys()->deregisterForEvent(AMBX_EVENT_UPDATES, pEvents);
  m_db.sys()->setLogger(nullptr);
  const TKUINT uiNum = indexNumber("cb");

  EXPECT_EQ(ids, m_pClient->docs);
  EXPECT_EQ(uiNum, m_pClient->index);
  // The client hears about all three documents, while the status object below is called only
  // twice.
  EXPECT_EQ(AMBX_DATA_COLLECTION, m_pClient->collection);
  // After the first document, then at the end.
  EXPECT_EQ((std::vector<TKUINT64>{ids[0], kAllOnes}), m_pStatus->calls);
  const std::string n = std::to_string(uiNum);
  EXPECT_NE(std::string::npos, pLogger->text().find("<2>[14/0]Indexing progress: Index " + n +
                                                    " is offline.  Last document processed = " +
                                                    std::to_string(ids[0]) + ".|"))
      << pLogger->text();
  EXPECT_NE(std::string::npos,
            pLogger->text().find("[14/0]Indexing progress: Index " + n + " is online.|"))
      << pLogger->text();
  // Event 14 carries the count of documents processed.
  EXPECT_EQ((std::vector<std::pair<TKUINT, TKUINT64>>{{uiNum, 1}, {uiNum, 3}}), pEvents->events);
  pEvents->Release();
  pLogger->Release();
}

TEST_F(IxBuildTest, ClientFailureRecordsWhereTheBuildStopped) {
  const std::vector<TKUINT64> ids = makeDocs(4);
  // A failure at document 3 leaves two finished documents to record; a failure at document 1
  // leaves none.
  for (size_t failAt : {size_t(3), size_t(1)}) {
    SCOPED_TRACE("fails at document " + std::to_string(failAt));
    const std::string name = "off" + std::to_string(failAt);
    TKUINT64 ui64Doc = 0;
    // Suspended: an offline definition would get a background build.
    ASSERT_EQ(TK_OK, define(itemIndex(name.c_str()).withState("suspended"), &ui64Doc));
    const TKUINT uiNum = indexNumber(name.c_str());
    // The client compares failAt with the size of docs, so ids left over from the previous round
    // would shift the failure.
    m_pClient->docs.clear();
    m_pClient->failAt = failAt;
    ASSERT_EQ(TK_OK, db()->transBegin(AMBX_UPDATE_TRANS, 255, 0));
    // Starts out true so that the check below proves the call itself set it to false.
    bool bHitEnd = true;
    // The client is passed as an argument and not set on the database. The range from 1 to
    // kAllOnes takes in the whole collection.
    EXPECT_EQ(TK_ERR_FAILURE, db()->indexSetOfDocuments(uiNum, 1, kAllOnes, nullptr, m_pClient,
                                                        nullptr, &bHitEnd, nullptr));
    EXPECT_FALSE(bHitEnd);
    if (failAt > 1) {
      // The recorded position is the last document that succeeded: for failAt 3 this is ids[1],
      // the second document.
      EXPECT_EQ(std::to_string(ids[failAt - 2]), defAttr(db(), ui64Doc, kLastDocAttr));
    } else {
      EXPECT_EQ("", defAttr(db(), ui64Doc, kLastDocAttr));
    }
    // Nothing is recorded before the first document.
    EXPECT_EQ(failAt > 1 ? "offline" : "suspended", defAttr(db(), ui64Doc, ATTR_STATE_TAG));
    // The transaction can still be committed after the client's error, and the commit is what
    // brings the recorded position into the dictionary read below.
    ASSERT_EQ(TK_OK, db()->transCommit());
    ASSERT_EQ(TK_OK, db()->transBegin(AMBX_READ_TRANS, 255, 0));
    EXPECT_EQ(failAt > 1 ? ids[failAt - 2] : 0u, ixd(uiNum)->lastDocIndexed);
    ASSERT_EQ(TK_OK, db()->transAbort());
  }
}

// ---------------------------------------------------------------------------
// Recorded state
// ---------------------------------------------------------------------------

TEST_F(IxBuildTest, StateRecordsReachTheDictionaryAtCommitOnly) {
  TKUINT64 ui64Doc = 0;
  ASSERT_EQ(TK_OK, define(itemIndex("st").withState("suspended"), &ui64Doc));
  const TKUINT uiNum = indexNumber("st");
  // Opens and ends a read transaction of its own, so it must be called with none active. What it
  // returns is the committed position.
  auto lastDoc = [&]() {
    EXPECT_EQ(TK_OK, db()->transBegin(AMBX_READ_TRANS, 255, 0));
    const TKUINT64 ui64 = ixd(uiNum)->lastDocIndexed;
    EXPECT_EQ(TK_OK, db()->transAbort());
    return ui64;
  };
  EXPECT_EQ(0u, lastDoc());
  // Only an update transaction records anything.
  EXPECT_EQ(DB_ERR_NO_TRANS_ACTIVE, db()->setIxStateInfo(uiNum, 5, IXD_STATE_OFFLINE));
  ASSERT_EQ(TK_OK, db()->transBegin(AMBX_READ_TRANS, 255, 0));
  EXPECT_EQ(DB_ERR_READ_TRANS_UPDATE, db()->setIxStateInfo(uiNum, 5, IXD_STATE_OFFLINE));
  ASSERT_EQ(TK_OK, db()->transAbort());

  ASSERT_EQ(TK_OK, db()->transBegin(AMBX_UPDATE_TRANS, 255, 0));
  ASSERT_EQ(TK_OK, db()->setIxStateInfo(uiNum, 5, IXD_STATE_OFFLINE));
  // The definition document shows the new position within the transaction, before any commit.
  EXPECT_EQ("5", defAttr(db(), ui64Doc, kLastDocAttr));
  ASSERT_EQ(TK_OK, db()->transCommit());
  EXPECT_EQ(5u, lastDoc());

  ASSERT_EQ(TK_OK, db()->transBegin(AMBX_UPDATE_TRANS, 255, 0));
  // The state 0x08 is the one that reads back as suspended on the next line.
  ASSERT_EQ(TK_OK, db()->setIxStateInfo(uiNum, 9, 0x08));
  EXPECT_EQ("suspended", defAttr(db(), ui64Doc, ATTR_STATE_TAG));
  ASSERT_EQ(TK_OK, db()->transAbort());
  // The abort takes back the position 9 and the suspended state together; the checks below find 5
  // and offline in both the IXD and the definition document.
  EXPECT_EQ(5u, lastDoc());
  ASSERT_EQ(TK_OK, db()->transBegin(AMBX_READ_TRANS, 255, 0));
  EXPECT_EQ(IXD_STATE_OFFLINE, ixd(uiNum)->ixdFlags & IXD_STATE_MASK);
  EXPECT_EQ("offline", defAttr(db(), ui64Doc, ATTR_STATE_TAG));
  EXPECT_EQ("5", defAttr(db(), ui64Doc, kLastDocAttr));
  ASSERT_EQ(TK_OK, db()->transAbort());

  // What it writes is read-only and no-delete.
  ASSERT_EQ(TK_OK, db()->transBegin(AMBX_UPDATE_TRANS, 255, 0));
  F_DOMNode *pRoot = nullptr;
  ASSERT_EQ(TK_OK, db()->getNode(AMBX_DICT_COLLECTION, ui64Doc, &pRoot));
  EXPECT_NE(TK_OK, pRoot->setAttributeValueUINT64(db(), kLastDocAttr, 1, 0));
  EXPECT_NE(TK_OK, pRoot->deleteAttribute(db(), kLastDocAttr));
  pRoot->Release();
  (void)db()->transAbort();

  // A definition document that is gone: 0xC022 and must-abort.
  ASSERT_EQ(TK_OK, db()->transBegin(AMBX_UPDATE_TRANS, 255, 0));
  // The clone comes first, so that the change to defDocId lands in this transaction's copy of the
  // dictionary and goes away with the abort.
  ASSERT_EQ(TK_OK, db()->dictClone());
  // No document in this test has the id 999999, so setIxStateInfo cannot find the definition it
  // should write to.
  ixd(uiNum)->defDocId = 999999;
  EXPECT_EQ(TK_ERR_DATA_ERROR, db()->setIxStateInfo(uiNum, 7, IXD_STATE_OFFLINE));
  EXPECT_EQ(TK_ERR_DATA_ERROR, db()->getAbortRC());
  (void)db()->transAbort();
}

// Recording a build's state logs nothing: a transaction that records a
// position and a state takes as many log bytes as one whose one change is
// made with logging off.
TEST_F(IxBuildTest, RecordedStateIsNotLogged) {
  const std::vector<TKUINT64> ids = makeDocs(1);
  ASSERT_EQ(TK_OK, define(itemIndex("nolog").withState("suspended")));
  const TKUINT uiNum = indexNumber("nolog");
  F_Rfl *pRfl = db()->m_pDatabase->m_pRfl;
  ASSERT_NE(nullptr, pRfl);
  // Returns the log bytes taken by one transaction, its begin and commit included. The difference
  // of two offsets means something only within one log file, hence the check that the file number
  // stayed the same.
  auto logBytes = [&](const std::function<void()> &work) {
    const TKUINT uiFile = pRfl->getCurrFileNum();
    const TKUINT uiStart = pRfl->getCurrWriteOffset();
    EXPECT_EQ(TK_OK, db()->transBegin(AMBX_UPDATE_TRANS, 255, 0));
    work();
    EXPECT_EQ(TK_OK, db()->transCommit());
    EXPECT_EQ(uiFile, pRfl->getCurrFileNum());
    return pRfl->getCurrWriteOffset() - uiStart;
  };
  auto change = [&](const char *pszValue) {
    F_DOMNode *pNode = nullptr;
    ASSERT_EQ(TK_OK, db()->getNode(AMBX_DATA_COLLECTION, ids[0], &pNode));
    EXPECT_EQ(TK_OK, setText(db(), pNode, pszValue));
    pNode->Release();
  };
  const TKUINT uiLogged = logBytes([&] { change("logged change"); });
  const TKUINT uiUnlogged = logBytes([&] {
    pRfl->disableLogging();
    change("unlogged change");
    // Logging is back on before logBytes commits, so the begin and the commit are treated alike in
    // all three runs and only the change itself differs.
    pRfl->enableLogging();
  });
  const TKUINT uiState =
      logBytes([&] { EXPECT_EQ(TK_OK, db()->setIxStateInfo(uiNum, ids[0], 0x08)); });
  // Shows that the measurement notices a logged change; without this, the equality below could
  // hold for a meaningless reason.
  EXPECT_GT(uiLogged, uiUnlogged);
  EXPECT_EQ(uiUnlogged, uiState);
}

TEST_F(IxBuildTest, OfflineIndexWaitsAndItsStartIsDropped) {
  makeDocs(2);
  ASSERT_EQ(TK_OK, db()->transBegin(AMBX_UPDATE_TRANS, 255, 0));
  ASSERT_EQ(TK_OK, ixdef_test::writeIndexDef(db(), itemIndex("wait").withState("offline")));
  // Taken from the dictionary of the open transaction; this is the only index the test defines.
  const TKUINT uiNum = db()->m_pDict->getNextIndex(0, false)->indexNum;
  ASSERT_NE(nullptr, db()->m_pIxStartList);
  EXPECT_EQ(uiNum, db()->m_pIxStartList->uiIndexNum);
  // Adding the index to the stop list also drops its pending start. Otherwise the commit would set
  // off a background build, and the checks for an empty index below could not be relied on.
  ASSERT_EQ(TK_OK, db()->addToStopList(uiNum));
  EXPECT_EQ(nullptr, db()->m_pIxStartList);
  ASSERT_EQ(TK_OK, db()->transCommit());
  EXPECT_EQ(nullptr, db()->m_pIxStopList);
  ASSERT_EQ(TK_OK, db()->transBegin(AMBX_READ_TRANS, 255, 0));
  LFILE *pLFile = nullptr;
  IXD *pIxd = nullptr;
  // The call fails for an offline index but still fills in pIxd, which the next line reads.
  EXPECT_EQ(DB_ERR_INDEX_OFFLINE, db()->m_pDict->getIndex(uiNum, &pLFile, &pIxd));
  EXPECT_EQ(0u, pIxd->lastDocIndexed);
  ASSERT_EQ(TK_OK, db()->transAbort());
  Entries e;
  ASSERT_EQ(TK_OK, indexEntries(db(), uiNum, &e));
  EXPECT_TRUE(e.empty());
  // Documents after the definition make no keys above its position.
  makeDocs(2);
  // The index stands at position 0, so every document added counts as above it and is left to a
  // later build.
  ASSERT_EQ(TK_OK, indexEntries(db(), uiNum, &e));
  EXPECT_TRUE(e.empty());
}

TEST(IxBuildProgress, Messages) {
  IxDb db;
  ASSERT_EQ(TK_OK, db.create());
  storage_test::RecLogger *pLogger = new storage_test::RecLogger;
  db.sys()->setLogger(pLogger);
  // Here a last document of 0 selects the online message, unlike the status object, which gets all
  // ones for a finished index.
  ambLogIndexingProgress(7, 0);
  // The value 0x123456789 is 4886718345, more than 32 bits can hold, so the expected text shows
  // that the id is printed in full.
  ambLogIndexingProgress(8, 0x123456789ull);
  db.sys()->setLogger(nullptr);
  EXPECT_EQ("<2>[14/0]Indexing progress: Index 7 is online.|"
            "<2>[14/0]Indexing progress: Index 8 is offline.  Last document processed = "
            "4886718345.|",
            pLogger->text());
  pLogger->Release();
}

} // namespace
