// Index definitions: the rules an "Index" document must follow, indexes of
// every shape surviving commit and reopen, re-applied definitions, deleted
// indexes and the collection an index names.
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ambrox/db/db.h"
#include "ambrox/query/datavector.h"
#include "ambrox/storage/blockcache.h"
#include "ambrox/storage/btpool.h"
#include "ambrox/storage/storagesystem.h"
#include "support/bt_walk.h"
#include "support/ixdef_writer.h"

using ixdef_test::attr;
using ixdef_test::elm;
using ixdef_test::IxComp;
using ixdef_test::IxDb;
using ixdef_test::IxDesc;

namespace {

using ixdef_test::defAttr;
using ixdef_test::Entries;
using ixdef_test::indexEntries;

// The definitions every test database starts with.
struct Names {
  // Dictionary numbers of the six definitions, used as tag numbers when documents are built. The
  // first three are elements, the last three attributes.
  TKUINT rec, item, sub, a, n, bin;
};

// rec has no data type because it only holds child elements. The three attributes differ in type
// on purpose, so that text, number and binary keys can each be tested on an item.
Names defineNames(IxDb &db) {
  Names n{};
  n.rec = db.element("rec", NO_DATA_TYPE);
  n.item = db.element("item", TEXT_DATA_TYPE);
  n.sub = db.element("sub", TEXT_DATA_TYPE);
  n.a = db.attribute("a", TEXT_DATA_TYPE);
  n.n = db.attribute("n", NUMBER_DATA_TYPE);
  n.bin = db.attribute("bin", BINARY_DATA_TYPE);
  return n;
}

// A document: rec with item children (a value, attributes a, n, bin) and
// sub children (a few words), made in the handle's transaction.
RCODE makeDoc(F_Db *pDb, const Names &n, int iSeed, TKUINT64 *pui64DocId = nullptr) {
  // The caller must have an update transaction open; nothing is committed or aborted here. Content
  // depends only on iSeed, so the tests can work out which values exist.
  IF_DOMNode *pRoot = nullptr;
  TKUINT64 ui64Id = 0;
  RCODE rc = pDb->createRootElement(AMBX_DATA_COLLECTION, n.rec, &pRoot, &ui64Id);
  if (rc != TK_OK) {
    return rc;
  }
  if (pui64DocId) {
    *pui64DocId = ui64Id;
  }
  static const char *const kWords[] = {"Red fox", "blue whale", "Green-tea leaf", "red dog",
                                       "Zebra"};
  // An even seed gives two items and an odd seed three: seed 4 makes i = 0 and 1, seed 5 makes i =
  // 0, 1 and 2.
  for (int i = 0; i < 2 + iSeed % 2 && rc == TK_OK; i++) {
    IF_DOMNode *pItem = nullptr;
    if ((rc = pRoot->createNode(pDb, ELEMENT_NODE, n.item, AMBX_LAST_CHILD, &pItem, nullptr)) !=
        TK_OK) {
      break;
    }
    // Seeds step by 7 and a document has at most three items, so different seeds never share an
    // item value: seed 1 gives item-7 to item-9 and seed 2 gives item-14 and item-15.
    const std::string v = "item-" + std::to_string(iSeed * 7 + i);
    // The word index wraps at five: seed 4 gives "Zebra" for the first item and "Red fox" for the
    // second.
    const std::string a = kWords[(iSeed + i) % 5];
    const TKBYTE bin[3] = {static_cast<TKBYTE>(iSeed), static_cast<TKBYTE>(i), 9};
    // The first call that fails ends the chain and leaves its code in rc. The item is released
    // below either way, and the loop condition then stops further items.
    if ((rc = pItem->setUTF8(pDb, reinterpret_cast<const TKBYTE *>(v.c_str()),
                             static_cast<TKUINT>(v.size()), true, 0)) == TK_OK &&
        (rc = pItem->setAttributeValueUTF8(pDb, n.a, reinterpret_cast<const TKBYTE *>(a.c_str()),
                                           static_cast<TKUINT>(a.size()), 0)) == TK_OK &&
        (rc = pItem->setAttributeValueUINT64(pDb, n.n, static_cast<TKUINT64>(iSeed * 10 + i), 0)) ==
            TK_OK) {
      rc = pItem->setAttributeValueBinary(pDb, n.bin, bin, sizeof(bin), 0);
    }
    pItem->Release();
  }
  // Seeds divisible by 3 get no sub element, so indexes on sub meet documents without a value. Of
  // seeds 0 to 5, only 1, 2, 4 and 5 have one.
  if (rc == TK_OK && iSeed % 3) {
    IF_DOMNode *pSub = nullptr;
    // Two entries of the word list, two places apart and wrapping: seed 1 gives "blue whale red
    // dog", seed 2 "Green-tea leaf Zebra" and seed 4 "Zebra blue whale". ReapplyKeepsOrRebuilds
    // searches for these three in upper case, so a change here must be matched there.
    const std::string s = std::string(kWords[iSeed % 5]) + " " + kWords[(iSeed + 2) % 5];
    if ((rc = pRoot->createNode(pDb, ELEMENT_NODE, n.sub, AMBX_LAST_CHILD, &pSub, nullptr)) ==
        TK_OK) {
      rc = pSub->setUTF8(pDb, reinterpret_cast<const TKBYTE *>(s.c_str()),
                         static_cast<TKUINT>(s.size()), true, 0);
      pSub->Release();
    }
  }
  // The document is finished only when every node was made. After an error the caller is expected
  // to abort, which makeDocs does.
  if (rc == TK_OK) {
    rc = pDb->documentDone(pRoot);
  }
  pRoot->Release();
  return rc;
}

// Makes iCount documents with seeds from iFirst on, in one transaction. The first error stops the
// loop, and the abort drops the whole batch, so a caller sees either all the documents or none.
RCODE makeDocs(F_Db *pDb, const Names &n, int iFirst, int iCount) {
  RCODE rc = pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0);
  for (int i = iFirst; i < iFirst + iCount && rc == TK_OK; i++) {
    rc = makeDoc(pDb, n, i);
  }
  if (rc == TK_OK) {
    return pDb->transCommit();
  }
  (void)pDb->transAbort();
  return rc;
}

// Whether an attribute of a definition document is protected: neither its
// value nor the attribute itself can be changed (checked in an update
// transaction that is then aborted).
bool defAttrProtected(F_Db *pDb, TKUINT64 ui64DocId, TKUINT uiAttr) {
  // Every failure on the way counts as "not protected", so a test that expects protection cannot
  // pass because a node or attribute was missing.
  if (pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0) != TK_OK) {
    return false;
  }
  F_DOMNode *pRoot = nullptr;
  bool bProtected = false;
  if (pDb->getNode(AMBX_DICT_COLLECTION, ui64DocId, &pRoot) == TK_OK) {
    IF_DOMNode *pAttr = nullptr;
    if (pRoot->getAttribute(pDb, uiAttr, &pAttr) == TK_OK) {
      // The value 7 is of no interest; what counts is that the call is refused. Should it succeed,
      // the abort at the end undoes it.
      bProtected = pAttr->setUINT64(pDb, 7, 0) != TK_OK;
      pAttr->Release();
      // Deletion is tried only if the change was refused, and both refusals are needed for a true
      // result. The attribute node is released before its parent is asked to remove it.
      bProtected = bProtected && pRoot->deleteAttribute(pDb, uiAttr) != TK_OK;
    }
    pRoot->Release();
  }
  (void)pDb->transAbort();
  return bProtected;
}

// What an index definition is in memory, as text: the IXD, every
// component in tree order, and the chains each component is in (as a set
// of index and position pairs).
std::string ixdSignature(F_Db *pDb, TKUINT uiIndexNum) {
  // The result is plain text, so it can be kept across a reopen, when pointers into the old
  // dictionary are of no use. Callers open a read transaction around the call.
  F_Dict *pDict = pDb->m_pDict;
  IXD *pIxd = nullptr;
  if (!pDict || pDict->getIndex(uiIndexNum, nullptr, &pIxd, true) != TK_OK) {
    return "none";
  }
  // The index name is left out, so a renamed index keeps its signature. The root block address is
  // included, so an index rebuilt into another tree does not.
  std::string s =
      "ix " + std::to_string(pIxd->indexNum) + " coll " + std::to_string(pIxd->collectionNum) +
      " counts " + std::to_string(pIxd->icdCount) + "/" + std::to_string(pIxd->keyIcdCount) + "/" +
      std::to_string(pIxd->dataIcdCount) + "/" + std::to_string(pIxd->contextIcdCount) + " flags " +
      std::to_string(pIxd->ixdFlags) + " lang " + std::to_string(pIxd->language) + " last " +
      std::to_string(pIxd->lastDocIndexed) + " doc " + std::to_string(pIxd->defDocId) + " root " +
      std::to_string(pIxd->lfile.ui32RootBlkAddr) + " enc " +
      std::to_string(pIxd->lfile.uiEncDefId);
  for (ICD *pIcd = pIxd->icdTree; pIcd; pIcd = F_Dict::nextIcdInTree(pIcd)) {
    // Parent and previous sibling are written as positions, not addresses, because the structures
    // are allocated anew after a reopen. A component without one shows "-".
    s += "\n  " + std::to_string(pIcd->position) + ": num " + std::to_string(pIcd->dictNum) +
         " flags " + std::to_string(pIcd->icdFlags) + " rules " +
         std::to_string(pIcd->compareRules) + " key " + std::to_string(pIcd->keyComponent) +
         " data " + std::to_string(pIcd->dataComponent) + " limit " + std::to_string(pIcd->limit) +
         " parent " + (pIcd->parent ? std::to_string(pIcd->parent->position) : "-") + " prev " +
         (pIcd->prevSibling ? std::to_string(pIcd->prevSibling->position) : "-");
    // The component's chain as a set.
    ICD *pFirst = nullptr;
    // A root component belongs to no element or attribute, so its chain starts at the dictionary's
    // own root list rather than in a definition's record.
    if (pIcd->dictNum == ELM_ROOT_TAG) {
      pFirst = pDict->getRootIcdList();
    } else {
      // The attribute flag decides which table dictNum is looked up in. If the lookup fails,
      // pFirst stays null, the chain is empty and the component is reported as "NOT chained".
      F_AttrElmInfo info;
      if (((pIcd->icdFlags & ICD_ATTRIBUTE)
               ? pDict->getAttribute(pDb, pIcd->dictNum, &info)
               : pDict->getElement(pDb, pIcd->dictNum, &info)) == TK_OK) {
        pFirst = info.firstIcd;
      }
    }
    // Chain order may depend on the order in which the definitions were loaded. The set sorts the
    // pairs, so two chains with the same members give the same text.
    std::set<std::pair<TKUINT, TKUINT>> chain;
    bool bSelf = false;
    for (ICD *p = pFirst; p; p = p->nextInChain) {
      chain.insert({p->indexNum, p->position});
      // Compares addresses, not index and position: a chain that holds another copy of this
      // component, such as one left from an earlier definition, does not count as containing it.
      bSelf = bSelf || p == pIcd;
    }
    s += bSelf ? " chained" : " NOT chained";
    for (const auto &c : chain) {
      s += " " + std::to_string(c.first) + "." + std::to_string(c.second);
    }
  }
  return s;
}

// GoogleTest builds a new fixture object for each test, so every test starts with its own database
// holding only the definitions from defineNames. Index numbers and block addresses therefore do
// not depend on which tests ran before.
class IxDefTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(TK_OK, m_db.create());
    m_n = defineNames(m_db);
    ASSERT_NE(0u, m_n.bin);
  }
  F_Db *db() { return m_db.db(); }
  // Defines an index in a transaction of its own (the test's).
  RCODE define(const IxDesc &d, TKUINT64 *pui64DocId = nullptr) {
    // No transaction may be open on the handle when this is called, and none is left open when
    // writing the definition fails: the abort ends it, and the caller gets the error of the write,
    // not the result of the abort.
    RCODE rc = db()->transBegin(AMBX_UPDATE_TRANS, 255, 0);
    if (rc != TK_OK) {
      return rc;
    }
    if ((rc = ixdef_test::writeIndexDef(db(), d, pui64DocId)) != TK_OK) {
      (void)db()->transAbort();
      return rc;
    }
    return db()->transCommit();
  }
  // Returns 0 when the name is not found, so tests use 0 to mean "no such index". Any other error
  // gives 0 as well.
  TKUINT indexNumber(const char *pszName) {
    TKUINT ui = 0;
    return db()->getIndexNumber(pszName, &ui) == TK_OK ? ui : 0;
  }

  IxDb m_db;
  Names m_n{};
};

// ---------------------------------------------------------------------------
// Rules
// ---------------------------------------------------------------------------

struct RuleRow {
  // One refused definition: a label for the failure trace, the definition itself and the exact
  // error code it must give.
  const char *pszWhat;
  IxDesc desc;
  RCODE rc;
};

// A valid one-component body.
IxComp itemKey() {
  return elm("item").key(1).on("value");
}

// The rows rely on what the test sets up first: an index "taken" with number 50 and a collection
// "c1". Some rows break two rules to fix the order of the checks: the Limit row also has compare
// rules on its non-key component, yet the Limit error must be the one returned.
std::vector<RuleRow> ruleRows() {
  // The base is const, so calls such as base.num(50) leave it unchanged and give a new description
  // for their row. Its name "r" is the one the test looks up afterwards.
  const IxDesc base = IxDesc("r").comp(itemKey());
  return {
      // The index's own attributes.
      {"no name", IxDesc().num(9).comp(itemKey()), DB_ERR_INDEX_NAME_MISSING},
      {"duplicate name", IxDesc("taken").comp(itemKey()), DB_ERR_DUPLICATE_INDEX_NAME},
      {"duplicate number", base.num(50), DB_ERR_DUPLICATE_INDEX_NUMBER},
      {"number above 65500", base.num(65501), DB_ERR_BAD_INDEX},
      {"collection number out of range", base.coll(65501), DB_ERR_ILLEGAL_COLLECTION_NUMBER},
      {"collection number 0", base.coll(0), DB_ERR_ILLEGAL_COLLECTION_NUMBER},
      {"unknown collection name", base.collNamed("nowhere"), TK_ERR_NOT_FOUND},
      {"collection name and number disagree", base.collNamed("c1").coll(0xFFFE),
       DB_ERR_COLLECTION_NAME_MISMATCH},
      {"option after abspos", base.opts("abspos other"), DB_ERR_BAD_INDEX_OPTION},
      {"unknown state", base.withState("sleeping"), DB_ERR_BAD_STATE_NAME},
      {"encryption number out of range", base.enc(65501), DB_ERR_ILLEGAL_ENCDEF_NUMBER},
      {"encryption definition that does not exist", base.enc(5), DB_ERR_BAD_ENCDEF_NUMBER},
      // Component attributes.
      {"unknown IndexOn", IxDesc("r").comp(elm("item").key(1).on("sideways")), DB_ERR_BAD_INDEX_ON},
      {"bad Required", IxDesc("r").comp(elm("item").key(1).req("maybe")),
       DB_ERR_BAD_REQUIRED_VALUE},
      {"unknown compare rule", IxDesc("r").comp(elm("item").key(1).rules("caseinsensitive loud")),
       DB_ERR_BAD_COMPARE_RULE},
      {"key component 0", IxDesc("r").comp(elm("item").key(0)), DB_ERR_ZERO_KEY_COMPONENT},
      {"data component 0", IxDesc("r").comp(elm("item").key(1).kid(attr("a").data(0))),
       DB_ERR_ZERO_DATA_COMPONENT},
      {"duplicate key component", IxDesc("r").comp(elm("item").key(1).kid(attr("a").key(1))),
       DB_ERR_DUPLICATE_KEY_COMPONENT},
      {"duplicate data component",
       IxDesc("r").comp(elm("item").key(1).kid(attr("a").data(1)).kid(attr("n").data(1))),
       DB_ERR_DUPLICATE_DATA_COMPONENT},
      {"element number out of range", IxDesc("r").comp(elm(nullptr).num(0xFFFFFDFF).key(1)),
       DB_ERR_ILLEGAL_ELEMENT_NUMBER},
      {"attribute number out of range",
       IxDesc("r").comp(elm("item").key(1).kid(attr(nullptr).num(0xFFFFFE2D).data(1))),
       DB_ERR_ILLEGAL_ATTRIBUTE_NUMBER},
      {"undefined element name", IxDesc("r").comp(elm("nosuch").key(1)),
       DB_ERR_UNDEFINED_ELEMENT_NAME},
      {"undefined attribute name", IxDesc("r").comp(elm("item").kid(attr("nosuch").key(1))),
       DB_ERR_UNDEFINED_ATTRIBUTE_NAME},
      {"element name and number disagree", IxDesc("r").comp(elm("item").num(0xFFFFFE00).key(1)),
       DB_ERR_ELEMENT_NAME_MISMATCH},
      {"attribute name and number disagree",
       IxDesc("r").comp(elm("item").kid(attr("a").num(0xFFFFFE00).key(1))),
       DB_ERR_ATTRIBUTE_NAME_MISMATCH},
      {"element component without name or number", IxDesc("r").comp(elm(nullptr).key(1)),
       DB_ERR_ELEMENT_NUMBER_MISSING},
      {"element component without attributes", IxDesc("r").comp(itemKey()).comp(elm(nullptr)),
       DB_ERR_ELEMENT_NUMBER_MISSING},
      {"attribute component without name or number",
       IxDesc("r").comp(elm("item").kid(attr(nullptr).key(1))), DB_ERR_ATTRIBUTE_NUMBER_MISSING},
      {"attribute component named /", IxDesc("r").comp(elm("item").kid(attr("/").key(1))),
       DB_ERR_ILLEGAL_NAME},
      // The root component.
      {"root not on presence", IxDesc("r").comp(elm("/").key(1).on("value")),
       DB_ERR_ROOT_COMPONENT_NOT_PRESENCE},
      {"root as data", IxDesc("r").comp(elm("/").on("presence").data(1).kid(itemKey())),
       DB_ERR_ROOT_COMPONENT_IS_DATA},
      {"root below a component", IxDesc("r").comp(elm("rec").kid(elm("/").key(1).on("presence"))),
       DB_ERR_ROOT_COMPONENT_SHAPE},
      {"root after a sibling", IxDesc("r").comp(itemKey()).comp(elm("/").key(2).on("presence")),
       DB_ERR_ROOT_COMPONENT_SHAPE},
      // Non-key components, in the order they are checked.
      {"Required on a non-key", IxDesc("r").comp(elm("item").key(1).kid(attr("a").req().data(1))),
       DB_ERR_REQUIRED_ON_NON_KEY},
      {"Limit on a non-key",
       IxDesc("r").comp(elm("item").key(1).kid(attr("a").limit(5).rules("nospaces").data(1))),
       DB_ERR_LIMIT_ON_NON_KEY},
      {"IndexOn on a non-key",
       IxDesc("r").comp(elm("item").key(1).kid(attr("a").on("value").data(1))),
       DB_ERR_INDEX_ON_NON_KEY},
      {"CompareRules on a non-key",
       IxDesc("r").comp(elm("item").key(1).kid(attr("a").rules("nospaces").data(1))),
       DB_ERR_COMPARE_RULES_ON_NON_KEY},
      // The tree.
      {"sibling components of one element",
       IxDesc("r").comp(elm("rec").kid(elm("item").key(1)).kid(elm("item").key(2))),
       DB_ERR_DUPLICATE_SIBLING_COMPONENT},
      {"attribute component with a sub-component",
       IxDesc("r").comp(elm("item").kid(attr("a").key(1).kid(elm("sub").key(2)))),
       DB_ERR_BAD_INDEX_DEFINITION},
      // Over the whole index; the key gap is found before the missing key.
      {"key components 1 and 3", IxDesc("r").comp(elm("item").key(1).kid(attr("a").key(3))),
       DB_ERR_KEY_COMPONENT_GAP},
      {"key gap and a context leaf",
       IxDesc("r").comp(elm("rec").kid(elm("item").key(2)).kid(elm("sub"))),
       DB_ERR_KEY_COMPONENT_GAP},
      {"only context components", IxDesc("r").comp(elm("rec").kid(elm("item"))),
       DB_ERR_BAD_INDEX_DEFINITION},
      {"no component", IxDesc("r"), DB_ERR_BAD_INDEX_DEFINITION},
      {"data components 2 only", IxDesc("r").comp(elm("item").key(1).kid(attr("a").data(2))),
       DB_ERR_DATA_COMPONENT_GAP},
      {"context component without sub-components",
       IxDesc("r").comp(elm("rec").kid(itemKey()).kid(elm("sub"))), DB_ERR_NO_KEY_COMPONENT},
  };
}

TEST_F(IxDefTest, RulesRefuseBadDefinitions) {
  TKUINT uiColl = 0;
  ASSERT_EQ(TK_OK, db()->createCollectionDef("c1", &uiColl, 0));
  // This index causes the duplicate name and duplicate number errors, and it must be the only
  // index left after each row.
  ASSERT_EQ(TK_OK, define(IxDesc("taken").num(50).comp(itemKey())));
  for (const RuleRow &row : ruleRows()) {
    SCOPED_TRACE(row.pszWhat);
    // Each row needs a transaction of its own, because a refused definition marks the transaction
    // as one that has to be aborted.
    ASSERT_EQ(TK_OK, db()->transBegin(AMBX_UPDATE_TRANS, 255, 0));
    EXPECT_EQ(row.rc, ixdef_test::writeIndexDef(db(), row.desc));
    // The caller's transaction must be aborted, and nothing is left.
    EXPECT_NE(TK_OK, db()->getAbortRC());
    // The commit has to be refused with this code even though the caller ignored the earlier
    // error; otherwise half a definition could reach the file. The abort that follows ends the
    // transaction.
    EXPECT_EQ(DB_ERR_ABORT_TRANS, db()->transCommit());
    (void)db()->transAbort();
    // Covers the rows named "r". The rows without a name or named "taken" are covered by the full
    // list of index numbers below.
    EXPECT_EQ(0u, indexNumber("r"));
    ASSERT_EQ(TK_OK, db()->transBegin(AMBX_READ_TRANS, 255, 0));
    std::vector<TKUINT> nums;
    // Walks the indexes by number: each call gets the number of the last index found, starting
    // from 0, and returns null at the end.
    for (IXD *p = db()->m_pDict->getNextIndex(0, false); p;
         p = db()->m_pDict->getNextIndex(p->indexNum, false)) {
      nums.push_back(p->indexNum);
    }
    EXPECT_EQ(std::vector<TKUINT>{50}, nums);
    ASSERT_EQ(TK_OK, db()->transAbort());
  }
}

// Definitions that pass: word lists, a number written back, words of
// every case, and the state a definition read outside opening gains.
TEST_F(IxDefTest, AcceptedWordsAndDefaults) {
  // The check function gets the index record and its first component, which is all these
  // one-component definitions have.
  struct Row {
    const char *pszWhat;
    IxDesc desc;
    std::function<void(IXD *, ICD *)> check;
  };
  // The order of the rows matters. w7 asks for number 40, w8 gives none and takes the next one,
  // 41, so w9, whose number 0 also means "choose one", must get 42. A row put between them or
  // moved would change that expected number.
  const std::vector<Row> rows = {
      {"abspos twice", IxDesc("w1").opts(" abspos  ABSPOS ").comp(itemKey()),
       [](IXD *p, ICD *) { EXPECT_EQ(IXD_OPT_ABSPOS, p->ixdFlags & IXD_OPT_ABSPOS); }},
      {"compare rules and sort words",
       IxDesc("w2").comp(elm("item").key(1).rules("caseinsensitive NoSpaces sortdescending")),
       [](IXD *, ICD *c) {
         // The two comparison words end up in compareRules, while sortdescending becomes a flag of
         // the component. The mixed case of the words in the row shows that case is ignored.
         EXPECT_EQ(0x05u, c->compareRules);
         EXPECT_TRUE(c->icdFlags & ICD_SORT_DESCENDING);
         // No Limit was given, so this is the default for a text key. A substring key has a
         // smaller default, 48, checked in the next row.
         EXPECT_EQ(128u, c->limit);
       }},
      {"substring limit default", IxDesc("w3").comp(elm("item").key(1).on("Substring")),
       [](IXD *p, ICD *c) {
         EXPECT_EQ(48u, c->limit);
         EXPECT_TRUE(p->ixdFlags & IXD_SUBSTRING_KEYS);
       }},
      {"later IndexOn word wins, required", IxDesc("w4").comp(elm("item").key(1).req("TRUE")),
       [](IXD *, ICD *c) {
         // A required key component carries two flags, and both are compared, so losing either one
         // fails the row. The value is written "TRUE" to show that its case does not matter.
         EXPECT_EQ(ICD_REQUIRED | ICD_KEY_NEEDED, c->icdFlags & (ICD_REQUIRED | ICD_KEY_NEEDED));
       }},
      {"online without position", IxDesc("w5").comp(itemKey()),
       [](IXD *p, ICD *) {
         // An online index defined without a position counts as complete: its last indexed
         // document is the highest possible number. The offline row below expects 0 instead, since
         // nothing has been indexed yet.
         EXPECT_EQ(~static_cast<TKUINT64>(0), p->lastDocIndexed);
         // Online has no state bit of its own; it is the state in which all the masked bits are
         // zero.
         EXPECT_EQ(0u, p->ixdFlags & IXD_STATE_MASK);
       }},
      {"offline without position", IxDesc("w6").withState("Offline").comp(itemKey()),
       [](IXD *p, ICD *) {
         EXPECT_EQ(0u, p->lastDocIndexed);
         EXPECT_EQ(IXD_STATE_OFFLINE, p->ixdFlags & IXD_STATE_MASK);
       }},
      {"language and a given number", IxDesc("w7").num(40).lang("DE").comp(itemKey()),
       [](IXD *p, ICD *) {
         EXPECT_EQ(40u, p->indexNum);
         EXPECT_EQ(f_languageToNum("DE"), p->language);
       }},
      {"collection by name", IxDesc("w8").collNamed("c2").comp(itemKey()),
       [](IXD *p, ICD *) { EXPECT_NE(AMBX_DATA_COLLECTION, p->collectionNum); }},
      {"number 0 takes the next one", IxDesc("w9").num(0).comp(itemKey()),
       [](IXD *p, ICD *) { EXPECT_EQ(42u, p->indexNum); }},
  };
  TKUINT uiColl = 0;
  // The w8 row names this collection, so it has to exist before the rows are run.
  ASSERT_EQ(TK_OK, db()->createCollectionDef("c2", &uiColl, 0));
  for (const Row &row : rows) {
    SCOPED_TRACE(row.pszWhat);
    TKUINT64 ui64Doc = 0;
    // Read in the defining transaction: an offline index gets a background
    // build once it commits.
    ASSERT_EQ(TK_OK, db()->transBegin(AMBX_UPDATE_TRANS, 255, 0));
    ASSERT_EQ(TK_OK, ixdef_test::writeIndexDef(db(), row.desc, &ui64Doc));
    // The lookup by name already works inside the transaction that defined the index, before any
    // commit.
    const TKUINT uiNum = indexNumber(row.desc.name->c_str());
    ASSERT_NE(0u, uiNum);
    IXD *pIxd = nullptr;
    ASSERT_EQ(TK_OK, db()->m_pDict->getIndex(uiNum, nullptr, &pIxd, true));
    row.check(pIxd, pIxd->icdTree);
    // The number went into the document; "State" is there and protected.
    EXPECT_EQ(std::to_string(uiNum), defAttr(db(), ui64Doc, ATTR_DICT_NUMBER_TAG));
    // None of the rows but the offline one gives a state, so a value here shows that the attribute
    // was added when the definition was accepted.
    EXPECT_FALSE(defAttr(db(), ui64Doc, ATTR_STATE_TAG).empty());
    ASSERT_EQ(TK_OK, db()->transCommit());
    // This has to come after the commit, because the helper begins and aborts an update
    // transaction of its own.
    EXPECT_TRUE(defAttrProtected(db(), ui64Doc, ATTR_STATE_TAG));
  }
}

// An index names a collection: the collection's definition cannot go.
TEST_F(IxDefTest, CollectionNamedByAnIndexStays) {
  TKUINT uiColl = 0;
  ASSERT_EQ(TK_OK, db()->createCollectionDef("kept", &uiColl, 0));
  // The index refers to the collection by number here, not by name, and that reference alone must
  // keep the definition in place.
  ASSERT_EQ(TK_OK, define(IxDesc("onkept").coll(uiColl).comp(itemKey())));
  ASSERT_EQ(TK_OK, db()->transBegin(AMBX_UPDATE_TRANS, 255, 0));
  IF_DOMNode *pDef = nullptr;
  ASSERT_EQ(TK_OK, db()->getDictionaryDef(ELM_COLLECTION_TAG, uiColl, &pDef));
  // The refusal comes from the delete itself, not from a later commit, and it leaves the
  // transaction in a state where it must be aborted.
  EXPECT_EQ(DB_ERR_COLLECTION_IN_USE, pDef->deleteNode(db()));
  pDef->Release();
  EXPECT_NE(TK_OK, db()->getAbortRC());
  (void)db()->transAbort();
  TKUINT uiFound = 0;
  // After the abort the collection must still be found by its name.
  EXPECT_EQ(TK_OK, db()->getCollectionNumber("kept", &uiFound));
}

// ---------------------------------------------------------------------------
// Persistence
// ---------------------------------------------------------------------------

struct Shape {
  // One valid definition for the persistence tests. All shapes are defined in the same database
  // and looked up again by name, so each needs a name that no other shape uses.
  const char *pszWhat;
  IxDesc desc;
};

// A state is given only to a shape whose tree is expected to be empty: checkPersistence takes any
// shape with a state as one that holds no keys. The other shapes must each find at least one key
// in the documents made from seeds 0 to 5.
std::vector<Shape> shapes() {
  return {
      {"text value", IxDesc("s_text").comp(itemKey())},
      {"number value", IxDesc("s_num").comp(elm("item").kid(attr("n").key(1).on("value")))},
      {"binary value", IxDesc("s_bin").comp(elm("item").kid(attr("bin").key(1)))},
      {"compound with context and data",
       IxDesc("s_comp").comp(elm("rec")
                                 .kid(elm("item").key(1).kid(attr("a").data(1)))
                                 .kid(elm("sub").key(2).on("value")))},
      {"root component",
       IxDesc("s_root").comp(elm("/").key(1).on("presence").kid(elm("item").key(2).on("value")))},
      {"each word", IxDesc("s_words").comp(elm("sub").key(1).on("eachword"))},
      {"substring", IxDesc("s_substr").comp(elm("item").kid(attr("a").key(1).on("substring")))},
      {"metaphone", IxDesc("s_meta").comp(elm("sub").key(1).on("metaphone"))},
      {"presence", IxDesc("s_pres").comp(elm("item").key(1).on("presence"))},
      {"required",
       IxDesc("s_req").comp(elm("rec").kid(elm("item").key(1)).kid(elm("sub").key(2).req()))},
      {"descending, missing high",
       IxDesc("s_desc").comp(elm("sub").key(1).rules("sortdescending sortmissinghigh"))},
      {"case-insensitive and other rules",
       IxDesc("s_rules").comp(elm("sub").key(1).rules("caseinsensitive nodashes minspaces"))},
      {"abspos", IxDesc("s_abs").opts("abspos").comp(itemKey())},
      {"limits", IxDesc("s_lim").comp(elm("item").key(1).limit(4).kid(attr("a").key(2).limit(3)))},
      // Suspended, not offline: an offline index gets a background build
      // after its commit, which would change it before the reopen.
      {"suspended", IxDesc("s_off").withState("suspended").comp(itemKey())},
  };
}

// bShared: every definition is imported as XML in one transaction that
// also makes documents; else each is written in a transaction of its own.
void checkPersistence(IxDb &m_db, const Names &n, const std::vector<Shape> &list, bool bShared) {
  F_Db *pDb = m_db.db();
  // Documents exist before any index does, so each definition has to pick up existing documents
  // and not just those added later.
  ASSERT_EQ(TK_OK, makeDocs(pDb, n, 0, 6));
  if (bShared) {
    ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0));
  }
  for (const Shape &s : list) {
    SCOPED_TRACE(s.pszWhat);
    if (bShared) {
      // A document is added before each definition, so indexes defined earlier in the transaction
      // get new keys while later ones find uncommitted documents to index. Seed 40 has two items,
      // and a sub with the text "Red fox Green-tea leaf".
      ASSERT_EQ(TK_OK, makeDoc(pDb, n, 40));
      const std::string xml = ixdef_test::indexDefXml(s.desc);
      IF_PosIStream *pStream = nullptr;
      ASSERT_EQ(TK_OK, AmbOpenBufferIStream(xml.data(), static_cast<TKUINT>(xml.size()), &pStream));
      EXPECT_EQ(TK_OK,
                pDb->import(pStream, AMBX_DICT_COLLECTION, nullptr, AMBX_LAST_CHILD, nullptr));
      pStream->Release();
    } else {
      ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0));
      ASSERT_EQ(TK_OK, ixdef_test::writeIndexDef(pDb, s.desc));
      ASSERT_EQ(TK_OK, pDb->transCommit());
    }
  }
  if (bShared) {
    ASSERT_EQ(TK_OK, pDb->transCommit());
  }
  // Holds the index numbers in the order of the list, so that nums[i] belongs to list[i] in the
  // comparison after the reopen.
  std::vector<TKUINT> nums;
  for (const Shape &s : list) {
    TKUINT uiNum = 0;
    ASSERT_EQ(TK_OK, pDb->getIndexNumber(s.desc.name->c_str(), &uiNum)) << s.pszWhat;
    nums.push_back(uiNum);
  }
  // Signatures and tree contents are taken before the reopen, keyed by index number, as the state
  // to compare with.
  std::map<TKUINT, std::string> sigs;
  std::map<TKUINT, Entries> trees;
  ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_READ_TRANS, 255, 0));
  for (TKUINT uiNum : nums) {
    sigs[uiNum] = ixdSignature(pDb, uiNum);
    // Comparing signatures alone would not notice a component that is missing from its chain both
    // before and after, so the chains are checked here on their own.
    EXPECT_EQ(std::string::npos, sigs[uiNum].find("NOT chained")) << sigs[uiNum];
    ASSERT_EQ(TK_OK, indexEntries(pDb, uiNum, &trees[uiNum]));
  }
  ASSERT_EQ(TK_OK, pDb->transAbort());
  ASSERT_EQ(TK_OK, m_db.reopen());
  // The reopen replaces the database handle, so the pointer is fetched again. Only text and copied
  // entries are carried over from before.
  pDb = m_db.db();
  ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_READ_TRANS, 255, 0));
  for (size_t i = 0; i < nums.size(); i++) {
    SCOPED_TRACE(list[i].pszWhat);
    // Flags, numbers, component links, chains and the root block address must all match, so the
    // definition read from the file has to equal the one built when the index was defined.
    EXPECT_EQ(sigs[nums[i]], ixdSignature(pDb, nums[i]));
    Entries after;
    ASSERT_EQ(TK_OK, indexEntries(pDb, nums[i], &after));
    EXPECT_TRUE(trees[nums[i]] == after);
    const bool bOffline = list[i].desc.state.has_value();
    // Two empty trees would also compare equal. This makes sure that every shape without a state
    // has entries, and that the suspended one has none.
    EXPECT_EQ(bOffline, after.empty());
  }
  ASSERT_EQ(TK_OK, pDb->transAbort());
}

TEST_F(IxDefTest, ShapesSurviveReopenEachInItsOwnTransaction) {
  checkPersistence(m_db, m_n, shapes(), false);
}

TEST_F(IxDefTest, ShapesSurviveReopenImportedInOneTransaction) {
  checkPersistence(m_db, m_n, shapes(), true);
}

// An index in the dictionary text of a new database.
TEST(IxDefCreate, IndexInTheDictionaryText) {
  // The element comes before the index in the text because the index names it. No fixture is used
  // here: the database has to be created from this text, while the fixture creates one without it.
  const std::string text =
      "<d:element xmlns:d=\"urn:ambrox:dictionary\" d:name=\"item\" d:type=\"string\"/>\n" +
      ixdef_test::indexDefXml(IxDesc("fromText").comp(itemKey()));
  IxDb db;
  ASSERT_EQ(TK_OK, db.create(text.c_str()));
  TKUINT uiNum = 0;
  ASSERT_EQ(TK_OK, db.db()->getIndexNumber("fromText", &uiNum));
  ASSERT_EQ(TK_OK, db.db()->transBegin(AMBX_READ_TRANS, 255, 0));
  const std::string sig = ixdSignature(db.db(), uiNum);
  ASSERT_EQ(TK_OK, db.db()->transAbort());
  ASSERT_EQ(TK_OK, db.reopen());
  ASSERT_EQ(TK_OK, db.db()->transBegin(AMBX_READ_TRANS, 255, 0));
  // The first signature comes from the definition as loaded during creation, the second from the
  // definition as read back from the file; both must be the same.
  EXPECT_EQ(sig, ixdSignature(db.db(), uiNum));
  ASSERT_EQ(TK_OK, db.db()->transAbort());
}

// ---------------------------------------------------------------------------
// Re-applied and deleted definitions
// ---------------------------------------------------------------------------

// Sets one attribute of a definition document (protection lifted) and
// finishes it, in a transaction of the test.
RCODE changeDef(F_Db *pDb, TKUINT64 ui64DocId, TKUINT uiAttr, const char *pszValue,
                TKUINT64 ui64ChildOf = 0, bool bNumber = false) {
  // ui64ChildOf, when not 0, is the node that carries the attribute, for example a component
  // element. ui64DocId is needed in both cases, since it is the document that gets finished.
  RCODE rc = pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0);
  F_DOMNode *pNode = nullptr;
  if (rc == TK_OK) {
    rc = pDb->getNode(AMBX_DICT_COLLECTION, ui64ChildOf ? ui64ChildOf : ui64DocId, &pNode);
  }
  if (rc == TK_OK) {
    IF_DOMNode *pAttr = nullptr;
    // A missing attribute is not an error: there is no protection to lift, rc stays TK_OK and the
    // set below adds the attribute. This is how an option that the definition never had is put in.
    if (pNode->getAttribute(pDb, uiAttr, &pAttr) == TK_OK) {
      rc = static_cast<F_DOMNode *>(pAttr)->removeModeFlags(pDb, 3);
      pAttr->Release();
    }
    if (rc == TK_OK) {
      // A number is parsed as decimal from the text, so the table of changes can keep all its
      // values as strings. Text without leading digits would give 0.
      rc = bNumber ? pNode->setAttributeValueUINT64(pDb, uiAttr, strtoull(pszValue, nullptr, 10), 0)
                   : pNode->setAttributeValueUTF8(pDb, uiAttr,
                                                  reinterpret_cast<const TKBYTE *>(pszValue),
                                                  static_cast<TKUINT>(strlen(pszValue)), 0);
    }
    pNode->Release();
  }
  if (rc == TK_OK) {
    // The whole document is finished even if just a component changed, since a definition is read
    // as one unit. An error here, such as a broken rule, leads to the abort below and leaves the
    // old definition in place.
    rc = pDb->documentDone(AMBX_DICT_COLLECTION, ui64DocId);
  }
  if (rc == TK_OK) {
    return pDb->transCommit();
  }
  (void)pDb->transAbort();
  return rc;
}

// The id of the first component element of a definition.
TKUINT64 firstComponentId(F_Db *pDb, TKUINT64 ui64DocId) {
  // Gives 0 when the document or its first child cannot be read. changeDef takes 0 as "the
  // document's root", so a caller that means a component needs a real id.
  F_DOMNode *pRoot = nullptr;
  TKUINT64 ui64Id = 0;
  if (pDb->getNode(AMBX_DICT_COLLECTION, ui64DocId, &pRoot) == TK_OK) {
    IF_DOMNode *pChild = nullptr;
    if (pRoot->getFirstChild(pDb, &pChild) == TK_OK) {
      (void)pChild->getNodeId(pDb, &ui64Id);
      pChild->Release();
    }
    pRoot->Release();
  }
  return ui64Id;
}

TEST_F(IxDefTest, ReapplyKeepsOrRebuilds) {
  // Of seeds 0 to 4, only 1, 2 and 4 have a sub element, so the index on sub covers three
  // documents.
  ASSERT_EQ(TK_OK, makeDocs(db(), m_n, 0, 5));
  TKUINT64 ui64Doc = 0;
  ASSERT_EQ(TK_OK, define(IxDesc("re").comp(elm("sub").key(1).on("value")), &ui64Doc));
  const TKUINT uiNum = indexNumber("re");
  // Returns nothing because the ASSERT macros need a void function; the results go out through the
  // pointers. The root address is copied while the transaction is open, and that copy is what the
  // test compares.
  auto state = [&](IXD **ppIxd, TKUINT32 *pui32Root) {
    ASSERT_EQ(TK_OK, db()->transBegin(AMBX_READ_TRANS, 255, 0));
    ASSERT_EQ(TK_OK, db()->m_pDict->getIndex(uiNum, nullptr, ppIxd, true));
    *pui32Root = (*ppIxd)->lfile.ui32RootBlkAddr;
    ASSERT_EQ(TK_OK, db()->transAbort());
  };
  // Returns a value, which rules out the ASSERT macros, so failures are recorded with EXPECT and
  // the function goes on.
  auto signature = [&]() {
    EXPECT_EQ(TK_OK, db()->transBegin(AMBX_READ_TRANS, 255, 0));
    const std::string s = ixdSignature(db(), uiNum);
    EXPECT_EQ(TK_OK, db()->transAbort());
    return s;
  };
  IXD *pBefore = nullptr;
  TKUINT32 ui32Root = 0;
  state(&pBefore, &ui32Root);
  const std::string sigBefore = signature();
  Entries before;
  ASSERT_EQ(TK_OK, indexEntries(db(), uiNum, &before));
  // Without entries the later comparisons would pass for an index that had lost its keys.
  ASSERT_FALSE(before.empty());

  // A new name only: the same records and the same tree.
  ASSERT_EQ(TK_OK, changeDef(db(), ui64Doc, ATTR_NAME_TAG, "renamed"));
  EXPECT_EQ(uiNum, indexNumber("renamed"));
  EXPECT_EQ(0u, indexNumber("re"));
  IXD *pAfter = nullptr;
  TKUINT32 ui32RootAfter = 0;
  state(&pAfter, &ui32RootAfter);
  // The same root block means that the tree was kept and not built again. The signature, which
  // leaves out the name, must match for the same reason.
  EXPECT_EQ(ui32Root, ui32RootAfter);
  EXPECT_EQ(sigBefore, signature());
  Entries renamed;
  ASSERT_EQ(TK_OK, indexEntries(db(), uiNum, &renamed));
  EXPECT_TRUE(before == renamed);

  // Compare rules, abspos, a limit: each rebuilds, and after a reopen a
  // search with the new rules finds every document it should.
  struct Change {
    // bComponent tells whether the attribute belongs on the first component element or on the root
    // of the definition document.
    const char *pszWhat;
    bool bComponent;
    TKUINT uiAttr;
    const char *pszValue;
  };
  // The changes add up: each is applied to the definition the previous one left. The limit comes
  // last, so the searches under the new compare rules run while the keys still have the default
  // limit.
  const Change changes[] = {
      {"compare rules", true, 0xFFFFFE0C, "caseinsensitive"},
      {"abspos", false, 0xFFFFFE08, "abspos"},
      {"limit", true, 0xFFFFFE0B, "5"},
  };
  for (const Change &c : changes) {
    SCOPED_TRACE(c.pszWhat);
    TKUINT32 ui32Old = 0;
    // The old root is read again in each round, because the previous change has already moved the
    // tree.
    state(&pBefore, &ui32Old);
    const TKUINT64 ui64Comp = firstComponentId(db(), ui64Doc);
    ASSERT_EQ(TK_OK, changeDef(db(), ui64Doc, c.uiAttr, c.pszValue, c.bComponent ? ui64Comp : 0,
                               c.uiAttr == 0xFFFFFE0B));
    TKUINT32 ui32New = 0;
    state(&pAfter, &ui32New);
    // A different root block shows that the index was built again, not just that its definition
    // was updated.
    EXPECT_NE(ui32Old, ui32New);
    ASSERT_EQ(TK_OK, m_db.reopen());
    Entries now;
    ASSERT_EQ(TK_OK, indexEntries(db(), uiNum, &now));
    // Only the number of entries is compared, since the keys themselves may change with the rules,
    // the option or the limit. No document may drop out or appear twice.
    EXPECT_EQ(before.size(), now.size());
    // The searches apply to the compare rules change alone; the other two rounds are checked by
    // root and entry count.
    if (c.uiAttr == 0xFFFFFE0C) {
      // Searches under the new rules find every document's value: the
      // stored keys were made with them.
      for (const char *pszValue :
           {"BLUE WHALE RED DOG", "GREEN-TEA LEAF ZEBRA", "ZEBRA BLUE WHALE"}) {
        SCOPED_TRACE(pszValue);
        F_DataVector search;
        F_DataVector found;
        ASSERT_EQ(TK_OK, search.setUTF8(0, reinterpret_cast<const TKBYTE *>(pszValue)));
        // The documents hold these texts in mixed case, for example "blue whale red dog" from seed
        // 1. An exact search in upper case finds them only if the stored keys were rebuilt under
        // the new rule, as the search key is.
        EXPECT_EQ(TK_OK, db()->keyRetrieve(uiNum, &search, SEARCH_EXACT, &found));
      }
    }
  }
}

TEST_F(IxDefTest, DeletedIndexStopsAndFreesItsBlocks) {
  ASSERT_EQ(TK_OK, makeDocs(db(), m_n, 0, 4));
  TKUINT64 ui64Doc = 0;
  ASSERT_EQ(TK_OK, define(IxDesc("gone").comp(itemKey()), &ui64Doc));
  const TKUINT uiNum = indexNumber("gone");
  ASSERT_NE(0u, uiNum);
  ASSERT_EQ(TK_OK, db()->transBegin(AMBX_UPDATE_TRANS, 255, 0));
  // A copy of the logical-file record, taken because the index record is gone after the delete
  // while its old location is still needed. The inner block keeps the pointer from being used
  // later.
  LFILE lf{};
  {
    IXD *pIxd = nullptr;
    ASSERT_EQ(TK_OK, db()->m_pDict->getIndex(uiNum, nullptr, &pIxd, true));
    lf = pIxd->lfile;
  }
  // The blocks must be collected before the delete, while the tree can still be walked from its
  // root. Blocks holding only data are reported apart from the tree's own blocks, so both sets are
  // joined.
  const storage_test::BtWalk goneWalk = storage_test::btWalkTree(db(), &lf, false, false);
  std::set<TKUINT32> gone = goneWalk.treeBlocks;
  gone.insert(goneWalk.dataOnlyBlocks.begin(), goneWalk.dataOnlyBlocks.end());
  ASSERT_FALSE(gone.empty());
  F_DOMNode *pRoot = nullptr;
  ASSERT_EQ(TK_OK, db()->getNode(AMBX_DICT_COLLECTION, ui64Doc, &pRoot));
  EXPECT_EQ(TK_OK, pRoot->deleteNode(db()));
  pRoot->Release();
  // The chains go to a "Delete" document; nothing is freed yet.
  IF_DOMNode *pDelete = nullptr;
  EXPECT_EQ(TK_OK, db()->getFirstDocument(AMBX_MAINT_COLLECTION, &pDelete));
  // The check above does not stop the test, so the pointer may still be null here.
  if (pDelete) {
    TKUINT uiName = 0;
    EXPECT_EQ(TK_OK, pDelete->getNameId(db(), &uiName));
    EXPECT_EQ(AMBX_DELETE_TAG, uiName);
    pDelete->Release();
  }
  ASSERT_EQ(TK_OK, db()->transCommit());
  EXPECT_EQ(0u, indexNumber("gone"));
  // The logical-file record is a zeroed slot.
  ASSERT_EQ(TK_OK, db()->transBegin(AMBX_READ_TRANS, 255, 0));
  // Starts as a copy of the old record, so that the read goes to the same slot in the file; the
  // type read back shows whether the slot was cleared.
  LFILE rec = lf;
  ASSERT_EQ(TK_OK, db()->m_pDatabase->lFileRead(db(), &rec, nullptr));
  EXPECT_EQ(AMB_LF_INVALID, rec.eLfType);
  IXD *pNone = nullptr;
  EXPECT_EQ(DB_ERR_BAD_INDEX, db()->m_pDict->getIndex(uiNum, nullptr, &pNone, true));
  ASSERT_EQ(TK_OK, db()->transAbort());
  // New documents make no keys for it (and nothing fails).
  ASSERT_EQ(TK_OK, makeDocs(db(), m_n, 10, 2));
  // The maintenance thread frees the chains and deletes the document.
  RCODE rc = TK_OK;
  // Waits for the background thread for up to 1000 rounds of 10 ms, about ten seconds. The loop
  // ends as soon as no first document is found; if time runs out rc is still TK_OK, and the check
  // below fails, as it does for any other error.
  for (int i = 0; i < 1000; i++) {
    IF_DOMNode *pLeft = nullptr;
    rc = db()->getFirstDocument(AMBX_MAINT_COLLECTION, &pLeft);
    if (pLeft) {
      pLeft->Release();
    }
    if (rc != TK_OK) {
      break;
    }
    f_sleep(10);
  }
  EXPECT_EQ(DB_ERR_DOM_NOT_FOUND, rc);
  // Every block of the file is now owned once: a logical-file header
  // block, a live tree or the free list; the deleted index's blocks
  // are free or taken again by a live tree, never lost.
  ASSERT_EQ(TK_OK, db()->transBegin(AMBX_READ_TRANS, 255, 0));
  // Maps each block address to the first owner that claimed it. Later claims go into the list of
  // blocks owned twice.
  std::map<TKUINT32, std::string> owner;
  std::vector<std::string> twice;
  auto own = [&](TKUINT32 ui32Addr, const std::string &who) {
    // emplace does not overwrite an existing entry, so the first owner is still there to be named
    // in the message beside the second.
    if (!owner.emplace(ui32Addr, who).second) {
      twice.push_back(std::to_string(ui32Addr) + ": " + owner[ui32Addr] + " and " + who);
    }
  };
  // The header blocks form a chain that starts in the last committed database header and ends at
  // address 0.
  for (TKUINT32 ui32Lfh = db()->m_pDatabase->m_lastCommittedDbHdr.ui32FirstLFBlkAddr; ui32Lfh;) {
    own(ui32Lfh, "logical-file headers");
    F_CachedBlock *pSCache = nullptr;
    ASSERT_EQ(TK_OK, db()->m_pDatabase->getBlock(db(), nullptr, ui32Lfh, nullptr, &pSCache));
    // The next address is read before the block is released, because the block's memory may not be
    // used after that.
    ui32Lfh = reinterpret_cast<const AMB_BLK_HDR *>(pSCache->getBlockPtr())->ui32NextBlkInChain;
    ScaReleaseCache(pSCache, false);
  }
  auto ownTree = [&](LFILE *pLFile, const std::string &who) {
    const storage_test::BtWalk w = storage_test::btWalkTree(db(), pLFile, false, false);
    for (TKUINT32 ui32 : w.treeBlocks) {
      own(ui32, who);
    }
    for (TKUINT32 ui32 : w.dataOnlyBlocks) {
      own(ui32, who);
    }
  };
  for (F_COLLECTION *pColl = db()->m_pDict->getNextCollection(0, true); pColl;
       pColl = db()->m_pDict->getNextCollection(pColl->lfInfo.uiLfNum, true)) {
    ownTree(&pColl->lfInfo, "collection " + std::to_string(pColl->lfInfo.uiLfNum));
  }
  for (IXD *pIxd = db()->m_pDict->getNextIndex(0, true); pIxd;
       pIxd = db()->m_pDict->getNextIndex(pIxd->indexNum, true)) {
    ownTree(&pIxd->lfile, "index " + std::to_string(pIxd->indexNum));
  }
  std::string err;
  // The walk reports damage to the free list through err, which has to be checked before the same
  // string is handed to the next walk.
  for (TKUINT32 ui32 : storage_test::btWalkAvailList(db(), db()->m_ui32FirstAvailBlkAddr, &err)) {
    own(ui32, "free list");
  }
  EXPECT_EQ("", err);
  std::vector<TKUINT32> lost;
  // Compares the blocks the file really has with the owners found above; a block without an owner
  // was neither freed nor reused.
  for (TKUINT32 ui32 : storage_test::btAllBlocks(db(), &err)) {
    if (!owner.count(ui32)) {
      lost.push_back(ui32);
    }
  }
  ASSERT_EQ(TK_OK, db()->transAbort());
  EXPECT_EQ("", err);
  EXPECT_TRUE(lost.empty()) << lost.size() << " blocks owned by nothing, the first "
                            << (lost.empty() ? 0 : lost[0]);
  // The message is evaluated only when the check fails, and the list then has a first entry to
  // show.
  EXPECT_TRUE(twice.empty()) << twice[0];
  // Names the blocks of the deleted index one by one. They may belong to a live tree by now, since
  // documents were added after the delete, so it is enough that each has an owner.
  for (TKUINT32 ui32 : gone) {
    EXPECT_TRUE(owner.count(ui32)) << "block " << ui32 << " of the deleted index";
  }
}

// The sweep sets an element in checking active again when an index
// component names it.
TEST_F(IxDefTest, CheckedElementNamedByAnIndexBecomesActive) {
  const TKUINT uiSpare = m_db.element("spare", TEXT_DATA_TYPE);
  // The index is the only thing that uses the element: no document in this test contains it, so
  // nothing else could make the sweep set it active.
  ASSERT_EQ(TK_OK, define(IxDesc("sp").comp(elm("spare").key(1))));
  ASSERT_EQ(TK_OK, db()->changeItemState(ELM_ELEMENT_TAG, uiSpare, "checking"));
  // The element must be in the checking state before the sweep starts, and the sweep's result is
  // read right after the call returns.
  ASSERT_EQ(TK_OK, db()->sweep(nullptr));
  TKUINT uiType = 0;
  EXPECT_EQ(TK_OK, db()->getDataType(ELM_ELEMENT_TAG, uiSpare, &uiType));
  ASSERT_EQ(TK_OK, db()->transBegin(AMBX_READ_TRANS, 255, 0));
  F_AttrElmInfo info;
  // The state is read from the dictionary in memory, so the sweep's change must have reached the
  // dictionary this handle uses.
  ASSERT_EQ(TK_OK, db()->m_pDict->getElement(db(), uiSpare, &info));
  EXPECT_EQ(ITEM_STATE_ACTIVE, info.state);
  ASSERT_EQ(TK_OK, db()->transAbort());
}

} // namespace
