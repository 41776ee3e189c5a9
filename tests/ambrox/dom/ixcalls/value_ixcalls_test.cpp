// The index key calls of value changes, recorded by a handle class of this
// program's own: it counts every updateIndexKeys call, passes it on to the
// engine's index layer and reports the names the test calls indexed as
// indexed, so that the changes make their adding calls too. The program's
// own ambNewDbHandle() makes that class for every handle.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ambrox/db/db.h"
#include "ambrox/db/dbsystem.h"
#include "ambrox/dom/nodeaccess.h"
#include "support/doc_build.h"
#include "support/doc_db.h"

using namespace doc_test;

namespace {

// Holds one logged key call, cut down to what the cases check. The order of calls counts, and so
// do repeats: two equal calls stay two entries.
struct IxCall {
  IxActionTag eAction;
  TKUINT uiName; // the attribute's, else the node's name id
  bool operator==(const IxCall &o) const { return eAction == o.eAction && uiName == o.uiName; }
};

// The log and the set of names answered as indexed. The handle class writes the first and reads
// the second; the fixture does the opposite.
struct Recorded {
  std::vector<IxCall> calls;
  std::set<TKUINT> indexed;
};

// Handles are made through ambNewDbHandle(), so the test reaches their log through this one object
// and not through a handle. It outlives each fixture, so whatever a test puts in must be cleared
// again.
Recorded &recorded() {
  static Recorded s_recorded;
  return s_recorded;
}

class CountingDb : public F_Db {
public:
  using F_Db::F_Db;
  // The call is logged before it is passed on, so one that fails in the engine still shows up in
  // the list.
  RCODE updateIndexKeys(TKUINT uiCollection, F_DOMNode *pNode, IxActionTag eAction,
                        bool bStartOfUpdate, bool *pbIsIndexed) override {
    // A nonzero attribute name id means the handle stands for an attribute. It is tested first,
    // since the cached node's own name would otherwise be logged in its place.
    const TKUINT uiName = pNode->m_uiAttrNameId
                              ? pNode->m_uiAttrNameId
                              : static_cast<TKUINT>(pNode->m_pCachedNode->m_nodeInfo.ui64NameId);
    // Calls for other collections still reach the engine but stay out of the log, so the expected
    // lists hold the test collection's calls alone.
    if (uiCollection == COLL) {
      recorded().calls.push_back({eAction, uiName});
    }
    RCODE rc = F_Db::updateIndexKeys(uiCollection, pNode, eAction, bStartOfUpdate, pbIsIndexed);
    // The answer is raised after the engine's call, so the engine cannot overwrite it. It is never
    // lowered, a failed call keeps its result as it is, and a null pbIsIndexed is left alone.
    if (rc == TK_OK && pbIsIndexed && recorded().indexed.count(uiName)) {
      *pbIsIndexed = true;
    }
    return rc;
  }
};

} // namespace

// Every handle the engine makes is one that records its key calls.
F_StorageDb *ambNewDbHandle() {
  // The function stands outside the unnamed namespaces because it needs external linkage for calls
  // from the engine to reach it.
  return new CountingDb(nullptr);
}

namespace {

constexpr TKUINT ELM_NAMED = 9;
constexpr TKUINT ATTR_IX = 4;
constexpr TKUINT ATTR_PLAIN = 5;

class DomValueChangeIndex : public ::testing::Test {
public:
  // Builds the nodes in a committed transaction of their own, so that the cases can open them by
  // id later. The index calls made here are logged too, and the test drops them before its first
  // case.
  void SetUp() override {
    ASSERT_EQ(TK_OK, m_db.create());
    recorded().indexed = {ELM_NAMED, ATTR_IX};
    ASSERT_EQ(TK_OK, db()->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
    IF_DOMNode *pRoot = nullptr;
    ASSERT_EQ(TK_OK, db()->createRootElement(COLL, 1, &pRoot, &m_root));
    IF_DOMNode *p = nullptr;
    ASSERT_EQ(TK_OK,
              pRoot->createNode(db(), ELEMENT_NODE, ELM_NAMED, AMBX_LAST_CHILD, &p, &m_named));
    ASSERT_EQ(TK_OK, pRoot->createNode(db(), ELEMENT_NODE, 7, AMBX_LAST_CHILD, &p, &m_unindexed));
    ASSERT_EQ(TK_OK, pRoot->createNode(db(), COMMENT_NODE, 0, AMBX_LAST_CHILD, &p, &m_comment));
    ASSERT_EQ(TK_OK, pRoot->createAttribute(db(), ATTR_IX, &p));
    ASSERT_EQ(TK_OK, db()->transCommit(nullptr));
    p->Release();
    pRoot->Release();
  }
  // The set is static and would otherwise carry over into the next test of the program.
  void TearDown() override { recorded().indexed.clear(); }
  F_Db *db() { return m_db.db(); }
  // The handle returned belongs to the caller, who must release it. EXPECT is used because ASSERT
  // cannot return from a function with a result.
  F_DOMNode *node(TKUINT64 ui64Id) {
    F_DOMNode *p = nullptr;
    EXPECT_EQ(TK_OK, db()->getNode(COLL, ui64Id, &p));
    return p;
  }
  DocDb m_db;
  TKUINT64 m_root = 0, m_named = 0, m_unindexed = 0, m_comment = 0;
};

const TKBYTE *u8(const char *psz) {
  return reinterpret_cast<const TKBYTE *>(psz);
}

// The cases run in order on one database, so each starts from the values left by those before it:
// the number case finds the element holding "abc".
TEST_F(DomValueChangeIndex, CallsOfEveryChange) {
  struct Case {
    const char *name;
    std::function<RCODE(DomValueChangeIndex *)> change;
    std::vector<IxCall> calls;
  };
  const IxCall delNamed{IX_DEL_VALUE, ELM_NAMED}, addNamed{IX_ADD_VALUE, ELM_NAMED};
  const IxCall delAttr{IX_DEL_VALUE, ATTR_IX}, addAttr{IX_ADD_VALUE, ATTR_IX};
  const Case cases[] = {
      {"text on an indexed element",
       [](DomValueChangeIndex *t) {
         F_DOMNode *p = t->node(t->m_named);
         RCODE rc = p->setUTF8(t->db(), u8("abc"), 0, true, 0);
         p->Release();
         return rc;
       },
       {delNamed, addNamed}},
      {"number, then the same number",
       [](DomValueChangeIndex *t) {
         F_DOMNode *p = t->node(t->m_named);
         RCODE rc = p->setINT(t->db(), 5, 0);
         if (rc == TK_OK) {
           // Setting 5 again changes nothing and should make no call, so both sets together give
           // one removal and one adding.
           rc = p->setINT(t->db(), 5, 0);
         }
         p->Release();
         return rc;
       },
       {delNamed, addNamed}},
      {"text on an element no index uses",
       [](DomValueChangeIndex *t) {
         F_DOMNode *p = t->node(t->m_unindexed);
         // Name 7 is not in the indexed set. The removal call is still made, its answer is "not
         // indexed", and the adding call is then left out.
         RCODE rc = p->setUTF8(t->db(), u8("abc"), 0, true, 0);
         p->Release();
         return rc;
       },
       {{IX_DEL_VALUE, 7}}},
      {"an unnamed comment makes no call",
       [](DomValueChangeIndex *t) {
         F_DOMNode *p = t->node(t->m_comment);
         RCODE rc = p->setUTF8(t->db(), u8("note"), 0, true, 0);
         p->Release();
         return rc;
       },
       {}},
      {"attribute handle",
       [](DomValueChangeIndex *t) {
         F_DOMNode *pAttr = nullptr;
         RCODE rc = t->db()->getAttribute(COLL, t->m_root, ATTR_IX, &pAttr);
         if (rc == TK_OK) {
           // The node opened is the root element, named 1, yet the calls must carry the
           // attribute's id 4.
           rc = pAttr->setUTF8(t->db(), u8("v"), 0, true, 0);
           pAttr->Release();
         }
         return rc;
       },
       {delAttr, addAttr}},
      {"attribute set directly on the element: no key work",
       [](DomValueChangeIndex *t) {
         F_DOMNode *p = t->node(t->m_root);
         RCODE rc = p->setAttributeValueUTF8(t->db(), ATTR_PLAIN, u8("w"), 0, 0);
         p->Release();
         return rc;
       },
       {}},
      {"streamed text: removal at the first piece, adding at the last",
       [](DomValueChangeIndex *t) {
         F_DOMNode *p = t->node(t->m_named);
         // The three pieces form one value, so they need one transaction around them. Only the
         // piece with i == 2 is marked as the last.
         RCODE rc = t->db()->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr);
         for (int i = 0; rc == TK_OK && i < 3; i++) {
           rc = p->setUTF8(t->db(), u8("xy"), 0, i == 2, 0);
         }
         if (rc == TK_OK) {
           rc = t->db()->transCommit(nullptr);
         }
         p->Release();
         return rc;
       },
       // The element's own value is cleared first, then a data child
       // (named as the element) is made for the pieces: its creation
       // changes the element's value, and the streamed value removes and
       // adds once more.
       {delNamed, addNamed, delNamed, addNamed, delNamed, addNamed}},
      {"meta value: no key work",
       [](DomValueChangeIndex *t) {
         F_DOMNode *p = t->node(t->m_named);
         RCODE rc = p->setMetaValue(t->db(), 3);
         p->Release();
         return rc;
       },
       {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the calls of the set-up or of the case before.
    recorded().calls.clear();
    EXPECT_EQ(TK_OK, c.change(this));
    // Both lists are turned into text, so that a mismatch prints the whole sequence of action:name
    // pairs and not just the first difference.
    std::string got;
    for (const IxCall &call : recorded().calls) {
      got += std::to_string(call.eAction) + ":" + std::to_string(call.uiName) + " ";
    }
    std::string want;
    for (const IxCall &call : c.calls) {
      want += std::to_string(call.eAction) + ":" + std::to_string(call.uiName) + " ";
    }
    EXPECT_EQ(want, got);
  }
}

} // namespace
