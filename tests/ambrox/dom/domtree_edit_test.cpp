// DOM tree edits: creation at every place, moves, deletions, the child
// rules and their statuses, the must-abort state each refusal leaves, and
// the one log packet each edit writes.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ambrox/db/db.h"
#include "ambrox/dom/nodeaccess.h"
#include "support/rfl_env.h"
#include "support/tree_support.h"

using namespace tree_test;

namespace {

// Gives each test its own database and keeps the handles that the tests do not release themselves.
// The make helpers record a failure and go on instead of stopping the test, so a pointer they
// return can be null after a failed create. None of the helpers opens a transaction; a test that
// wants several edits in one begins it itself.
class DomTreeEdit : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(TK_OK, m_db.create()); }
  // Runs before the fixture's members are destroyed, so the handles are released while m_db still
  // exists. Null entries are skipped because hold also stores the result of a create that failed.
  void TearDown() override {
    for (IF_DOMNode *p : m_held) {
      if (p) {
        p->Release();
      }
    }
    m_held.clear();
  }
  F_Db *db() { return m_db.db(); }
  // Keeps a handle until the test ends.
  IF_DOMNode *hold(IF_DOMNode *p) {
    // The fixture owns the handle from here on: a test must not release what hold, make,
    // newDocument or newRootElement returned, or TearDown releases it a second time.
    m_held.push_back(p);
    return p;
  }
  IF_DOMNode *newDocument() {
    IF_DOMNode *p = nullptr;
    EXPECT_EQ(TK_OK, db()->createDocument(COLL, &p, nullptr));
    return hold(p);
  }
  IF_DOMNode *newRootElement(TKUINT uiNameId) {
    IF_DOMNode *p = nullptr;
    EXPECT_EQ(TK_OK, db()->createRootElement(COLL, uiNameId, &p, nullptr));
    return hold(p);
  }
  // For the two child places pFrom is the parent of the new node; for AMBX_NEXT_SIB and
  // AMBX_PREV_SIB it is the sibling beside which the node goes.
  IF_DOMNode *make(IF_DOMNode *pFrom, eDomNodeType eType, TKUINT uiNameId,
                   eNodeInsertLoc eLoc = AMBX_LAST_CHILD) {
    IF_DOMNode *p = nullptr;
    EXPECT_EQ(TK_OK, pFrom->createNode(db(), eType, uiNameId, eLoc, &p, nullptr));
    return hold(p);
  }
  TKUINT64 id(IF_DOMNode *p) { return idOf(db(), p); }
  // The children of a node by their ids, along the sibling links, and the
  // same backwards.
  std::vector<TKUINT64> children(IF_DOMNode *pParent) {
    std::vector<TKUINT64> out;
    IF_DOMNode *p = nullptr;
    RCODE rc = pParent->getFirstChild(db(), &p);
    // The walk ends on the first status that is not TK_OK, so the check after it tells the normal
    // end, DB_ERR_DOM_NOT_FOUND, from a real error. A node without children gives that status at
    // once and an empty list.
    while (rc == TK_OK) {
      out.push_back(id(p));
      rc = p->getNextSibling(db(), &p);
    }
    EXPECT_EQ(DB_ERR_DOM_NOT_FOUND, rc);
    if (p) {
      p->Release();
    }
    std::vector<TKUINT64> back;
    rc = pParent->getLastChild(db(), &p);
    while (rc == TK_OK) {
      // Each id goes in at the front, so the walk from last to first yields the same order as the
      // forward one. With children 5, 6, 7 the list grows as 7, then 6 7, then 5 6 7.
      back.insert(back.begin(), id(p));
      rc = p->getPreviousSibling(db(), &p);
    }
    if (p) {
      p->Release();
    }
    EXPECT_EQ(out, back) << "links disagree";
    return out;
  }
  TreeDb m_db;
  std::vector<IF_DOMNode *> m_held;
};

TEST_F(DomTreeEdit, CreateAtEveryPlaceAndDelete) {
  // The root's children grow as B, then A B, then A B C, then A AB B C, which uses each of the
  // four places once. Moving C before A later gives C A B, and deleteChildren with name 0 takes
  // children of all names.
  IF_DOMNode *pRoot = newRootElement(1);
  IF_DOMNode *pB = make(pRoot, ELEMENT_NODE, 2);
  IF_DOMNode *pA = make(pRoot, ELEMENT_NODE, 3, AMBX_FIRST_CHILD);
  IF_DOMNode *pC = make(pB, ELEMENT_NODE, 4, AMBX_NEXT_SIB);
  IF_DOMNode *pAB = make(pB, COMMENT_NODE, 0, AMBX_PREV_SIB);
  EXPECT_EQ((std::vector<TKUINT64>{id(pA), id(pAB), id(pB), id(pC)}), children(pRoot));
  EXPECT_EQ(TK_OK, pAB->deleteNode(db()));
  EXPECT_EQ((std::vector<TKUINT64>{id(pA), id(pB), id(pC)}), children(pRoot));
  EXPECT_EQ(TK_OK, pRoot->insertBefore(db(), pC, pA));
  EXPECT_EQ((std::vector<TKUINT64>{id(pC), id(pA), id(pB)}), children(pRoot));
  EXPECT_EQ(TK_OK, pRoot->deleteChildren(db(), 0));
  EXPECT_TRUE(children(pRoot).empty());
}

// A tree made of new last children is, node for node, the tree the general
// insert makes of the same nodes (a first child, then next siblings).
TEST_F(DomTreeEdit, NewLastChildrenMatchTheGeneralInsert) {
  struct Step {
    size_t parent; // index of a node made before (0: the root)
    eDomNodeType eType;
    TKUINT uiNameId;
  };
  // The root is node 0 and the step at position i makes node i + 1, so a parent index must be
  // smaller than the step's own node index. Node 4, the ELM_UNIQUE element, takes the names 9, 3
  // and 6 in that order, so creation order and name order differ. Nodes 1 and 10 mix in data and
  // CDATA children, which exercises the data child count.
  const Step steps[] = {
      {0, ELEMENT_NODE, 2},
      {0, COMMENT_NODE, 0},
      {1, DATA_NODE, 0},
      {0, ELEMENT_NODE, ELM_UNIQUE},
      {4, ELEMENT_NODE, 9},
      {4, ELEMENT_NODE, 3},
      {1, ELEMENT_NODE, 4},
      {1, DATA_NODE, 0},
      {0, PROCESSING_INSTRUCTION_NODE, 0},
      {7, ELEMENT_NODE, 5},
      {10, CDATA_SECTION_NODE, 0},
      {10, DATA_NODE, 0},
      {4, ELEMENT_NODE, 6},
      {0, DATA_NODE, 0},
      {7, COMMENT_NODE, 0},
  };
  // Both trees live in the same collection and are built in turns, so their ids interleave and
  // can't be compared directly. The vectors keep the nodes by step index, which is the same in
  // both trees.
  std::vector<IF_DOMNode *> direct{newRootElement(1)};
  std::vector<IF_DOMNode *> general{newRootElement(1)};
  for (const Step &st : steps) {
    direct.push_back(make(direct[st.parent], st.eType, st.uiNameId));
    IF_DOMNode *pLast = nullptr;
    // The general tree gets the same final position without asking for AMBX_LAST_CHILD: behind the
    // present last child if there is one, otherwise as first child.
    if (general[st.parent]->getLastChild(db(), &pLast) == TK_OK) {
      hold(pLast);
      general.push_back(make(pLast, st.eType, st.uiNameId, AMBX_NEXT_SIB));
    } else {
      general.push_back(make(general[st.parent], st.eType, st.uiNameId, AMBX_FIRST_CHILD));
    }
  }
  // These turn a node id back into its step index. A link from one tree into the other is caught
  // too, because its id is missing from the map of its own tree.
  std::map<TKUINT64, size_t> directAt;
  std::map<TKUINT64, size_t> generalAt;
  for (size_t ui = 0; ui < direct.size(); ui++) {
    directAt[id(direct[ui])] = ui;
    generalAt[id(general[ui])] = ui;
  }
  // Links as step indexes, so that the two trees' ids compare.
  auto at = [](std::map<TKUINT64, size_t> &m, TKUINT64 ui64Id) {
    if (ui64Id && !m.count(ui64Id)) {
      ADD_FAILURE() << "a link to node " << ui64Id << ", made by no step";
      return -2L;
    }
    return ui64Id ? static_cast<long>(m.at(ui64Id)) : -1L;
  };
  for (size_t ui = 0; ui < direct.size(); ui++) {
    SCOPED_TRACE(ui);
    ASSERT_TRUE(direct[ui] && general[ui]);
    // The raw node records are compared through handles fetched by id, which this loop releases at
    // its end; they are not in m_held.
    F_DOMNode *pD = nodeOf(db(), id(direct[ui]));
    F_DOMNode *pG = nodeOf(db(), id(general[ui]));
    ASSERT_TRUE(pD && pG);
    const F_NODE_INFO &d = pD->m_pCachedNode->m_nodeInfo;
    const F_NODE_INFO &g = pG->m_pCachedNode->m_nodeInfo;
    EXPECT_EQ(g.eNodeType, d.eNodeType);
    EXPECT_EQ(g.ui64NameId, d.ui64NameId);
    EXPECT_EQ(g.ui64DataType, d.ui64DataType);
    EXPECT_EQ(g.ui64DataChildCount, d.ui64DataChildCount);
    EXPECT_EQ(at(generalAt, g.ui64ParentId), at(directAt, d.ui64ParentId));
    // The test on ui leaves out index 0 only. The sibling links of a root lead to the other tree's
    // root, which at would report as a node made by no step.
    if (ui) { // the roots' siblings are the collection's other documents
      EXPECT_EQ(at(generalAt, g.ui64PrevSibId), at(directAt, d.ui64PrevSibId));
      EXPECT_EQ(at(generalAt, g.ui64NextSibId), at(directAt, d.ui64NextSibId));
    }
    EXPECT_EQ(at(generalAt, g.ui64FirstChildId), at(directAt, d.ui64FirstChildId));
    EXPECT_EQ(at(generalAt, g.ui64LastChildId), at(directAt, d.ui64LastChildId));
    EXPECT_EQ(pG->m_pCachedNode->m_uiFlags & NODE_UNIQUE_CHILD_ELMS,
              pD->m_pCachedNode->m_uiFlags & NODE_UNIQUE_CHILD_ELMS);
    // An ASSERT, because the loop below indexes both lists up to the direct node's count and would
    // run past the general node's list if that were shorter.
    ASSERT_EQ(pG->m_pCachedNode->getChildElmCount(), pD->m_pCachedNode->getChildElmCount());
    for (TKUINT uiE = 0; uiE < pD->m_pCachedNode->getChildElmCount(); uiE++) {
      EXPECT_EQ(pG->m_pCachedNode->m_pChildElms[uiE].ui64NameId,
                pD->m_pCachedNode->m_pChildElms[uiE].ui64NameId);
      // The node ids in the lists differ between the trees as well, so they are compared by step
      // index. The use of at on the maps makes an id from no step throw instead of passing quietly
      // as index 0.
      EXPECT_EQ(generalAt.at(pG->m_pCachedNode->m_pChildElms[uiE].ui64NodeId),
                directAt.at(pD->m_pCachedNode->m_pChildElms[uiE].ui64NodeId));
    }
    // The lists themselves hold different ids, so just their lengths are compared. The calls also
    // run the forward and backward check of children on every node of both trees.
    EXPECT_EQ(children(general[ui]).size(), children(direct[ui]).size());
    pD->Release();
    pG->Release();
  }
}

// ---------------------------------------------------------------------------
// The edge cases as one table
// ---------------------------------------------------------------------------

// One case's nodes by name.
struct Ctx {
  F_Db *pDb;
  std::map<std::string, TKUINT64> ids;
  std::vector<IF_DOMNode *> held;
  ~Ctx() {
    for (IF_DOMNode *p : held) {
      if (p) {
        p->Release();
      }
    }
  }
  // Opens a new handle on each call and keeps it in held, so callers must not release it. The name
  // must have been recorded before: at throws for an unknown one. The pointer is null when the
  // node no longer exists, which is what exists relies on.
  IF_DOMNode *node(const std::string &name) {
    IF_DOMNode *p = nodeOf(pDb, ids.at(name));
    held.push_back(p);
    return p;
  }
  TKUINT64 id(const std::string &name) { return ids.at(name); }
  // Name id 0 makes a document node, any other value a root element with that name. A failed
  // ASSERT leaves just this function, so the case goes on without the name in ids, and the next
  // use of the name throws.
  void root(const std::string &name, TKUINT uiNameId) {
    IF_DOMNode *p = nullptr;
    const RCODE rc = uiNameId ? pDb->createRootElement(COLL, uiNameId, &p, nullptr)
                              : pDb->createDocument(COLL, &p, nullptr);
    ASSERT_EQ(TK_OK, rc) << name;
    ids[name] = idOf(pDb, p);
    p->Release();
  }
  // Adds at the end, so the children of a parent stand in the order of the mk calls. That order is
  // also the order of creation, which the unique child element cases depend on.
  void mk(const std::string &parent, eDomNodeType eType, TKUINT uiNameId, const std::string &name) {
    IF_DOMNode *p = nullptr;
    ASSERT_EQ(TK_OK, node(parent)->createNode(pDb, eType, uiNameId, AMBX_LAST_CHILD, &p, nullptr))
        << name;
    ids[name] = idOf(pDb, p);
    p->Release();
  }
  // The ids of the children along the first-child and next-sibling links.
  std::vector<TKUINT64> kids(const std::string &parent) {
    std::vector<TKUINT64> out;
    IF_DOMNode *p = nullptr;
    RCODE rc = node(parent)->getFirstChild(pDb, &p);
    while (rc == TK_OK) {
      out.push_back(idOf(pDb, p));
      rc = p->getNextSibling(pDb, &p);
    }
    if (p) {
      p->Release();
    }
    return out;
  }
  bool exists(const std::string &name) {
    IF_DOMNode *p = nodeOf(pDb, ids.at(name));
    if (p) {
      p->Release();
    }
    return p != nullptr;
  }
  // The record is reached through a handle that node has put into held, so the pointer must not be
  // used after held has been released.
  F_CachedNode *cached(const std::string &name) {
    return static_cast<F_DOMNode *>(node(name))->m_pCachedNode;
  }
};

// The operation runs in a transaction of its own after setup has been committed. Packets is a
// function and not a list because the ids it names exist only once setup and operation have run.
// Check is called after the commit or the abort, so for a refused edit it sees the tree as rolled
// back.
struct EditCase {
  const char *pszName;
  std::function<void(Ctx &)> setup;
  std::function<RCODE(Ctx &)> op;
  RCODE rc;
  // Whether the refusal must leave the transaction with an abort status. The same status code
  // comes with either value, depending on the method: createChildElement and createNode both
  // refuse a second element under a document, but only createNode is expected to demand the abort.
  bool bMustAbort;
  // Expected tree packets of a successful operation.
  std::function<std::vector<TreePacket>(Ctx &)> packets;
  std::function<void(Ctx &)> check;
};

// The packet expected from createNode and createChildElement. The reference id is the parent for a
// child place and the sibling for a sibling place. The name is the one passed by the caller: for
// data under element R it is 0, although the stored node takes R's name 1.
TreePacket create(TKUINT64 ui64Ref, TKUINT uiNameId, TKUINT64 ui64New, eDomNodeType eType,
                  eNodeInsertLoc eLoc) {
  return {13,
          {COLL, ui64Ref, uiNameId, ui64New},
          {static_cast<TKBYTE>(eType), static_cast<TKBYTE>(eLoc)}};
}

// Every document of the collection goes: each case starts from none.
void clearCollection(F_Db *pDb) {
  IF_DOMNode *p = nullptr;
  // Deleting a document makes the next one the first, so the loop asks for the first until there
  // is none. The same pointer is handed in again each time and released once after the loop.
  while (pDb->getFirstDocument(COLL, &p) == TK_OK) {
    ASSERT_EQ(TK_OK, p->deleteNode(pDb));
  }
  if (p) {
    p->Release();
  }
}

TEST_F(DomTreeEdit, EdgeCases) {
  const RCODE LOC = DB_ERR_BAD_INSERT_LOCATION;
  // Used by the refused edits, whose transaction is aborted: no tree packet may appear after those
  // of the setup. The attribute deletion uses it as well, although it succeeds and is committed.
  auto none = [](Ctx &) { return std::vector<TreePacket>{}; };
  auto nothing = [](Ctx &) {};
  auto rootR = [](Ctx &c) { c.root("R", 1); };
  // The document already has its one element E, so a further element directly under D must be
  // refused. X, one level down, is the element that insertBefore tries to bring up.
  auto docWithElement = [](Ctx &c) {
    c.root("D", 0);
    c.mk("D", ELEMENT_NODE, 1, "E");
    c.mk("E", ELEMENT_NODE, 2, "X");
  };
  const EditCase cases[] = {
      {"createChildElement first child of a childless element", rootR,
       [](Ctx &c) {
         IF_DOMNode *p = nullptr;
         // The parent has no children yet, so the new node must become its first and its last
         // child in one edit.
         RCODE rc = c.node("R")->createChildElement(c.pDb, 3, AMBX_FIRST_CHILD, &p, nullptr);
         c.ids["N"] = idOf(c.pDb, p);
         c.held.push_back(p);
         return rc;
       },
       0, false,
       [](Ctx &c) {
         return std::vector<TreePacket>{
             create(c.id("R"), 3, c.id("N"), ELEMENT_NODE, AMBX_FIRST_CHILD)};
       },
       [](Ctx &c) {
         EXPECT_EQ(c.id("N"), c.cached("R")->m_nodeInfo.ui64FirstChildId);
         EXPECT_EQ(c.id("N"), c.cached("R")->m_nodeInfo.ui64LastChildId);
       }},
      {"createChildElement: second element under a document", docWithElement,
       [](Ctx &c) {
         return c.node("D")->createChildElement(c.pDb, 1, AMBX_LAST_CHILD, nullptr, nullptr);
       },
       LOC, false, none, nothing},
      {"createNode: second element under a document", docWithElement,
       [](Ctx &c) {
         // The same edit and status as with createChildElement in the case before, but here the
         // transaction must be left in the must-abort state.
         return c.node("D")->createNode(c.pDb, ELEMENT_NODE, 1, AMBX_LAST_CHILD, nullptr, nullptr);
       },
       LOC, true, none, nothing},
      {"insertBefore: second element under a document", docWithElement,
       [](Ctx &c) { return c.node("D")->insertBefore(c.pDb, c.node("X"), nullptr); }, LOC, false,
       none, nothing},
      {"insertBefore: the document's element moves before a comment",
       [](Ctx &c) {
         c.root("D", 0);
         c.mk("D", COMMENT_NODE, 0, "C");
         c.mk("D", ELEMENT_NODE, 1, "E");
       },
       [](Ctx &c) { return c.node("D")->insertBefore(c.pDb, c.node("E"), c.node("C")); }, 0, false,
       [](Ctx &c) {
         return std::vector<TreePacket>{{15, {COLL, c.id("D"), c.id("E"), c.id("C")}, {}}};
       },
       [](Ctx &c) {
         EXPECT_EQ((std::vector<TKUINT64>{c.id("E"), c.id("C")}), c.kids("D"));
       }},
      {"createNode: data under an element with a type and no value", rootR,
       [](Ctx &c) {
         IF_DOMNode *p = nullptr;
         RCODE rc = c.node("R")->createNode(c.pDb, DATA_NODE, 0, AMBX_LAST_CHILD, &p, nullptr);
         c.ids["T"] = idOf(c.pDb, p);
         c.held.push_back(p);
         return rc;
       },
       0, false,
       [](Ctx &c) {
         return std::vector<TreePacket>{
             create(c.id("R"), 0, c.id("T"), DATA_NODE, AMBX_LAST_CHILD)};
       },
       [](Ctx &c) {
         // The data node was created with name 0 and takes name and data type from its parent:
         // name 1 and the text type. The parent must count it as a data child.
         F_CachedNode *pT = c.cached("T");
         EXPECT_EQ(1u, pT->m_nodeInfo.ui64NameId);
         EXPECT_EQ(TEXT_DATA_TYPE, pT->m_nodeInfo.ui64DataType);
         EXPECT_EQ(1u, c.cached("R")->m_nodeInfo.ui64DataChildCount);
       }},
      {"createNode: last children link both ways",
       [](Ctx &c) {
         c.root("R", 1);
         c.mk("R", ELEMENT_NODE, 2, "A");
       },
       [](Ctx &c) {
         // Two creates in one operation, so two packets are expected, in the order of the calls.
         // The second call runs only if the first succeeded, and its result becomes the result of
         // the case.
         IF_DOMNode *p = nullptr;
         RCODE rc = c.node("R")->createNode(c.pDb, COMMENT_NODE, 0, AMBX_LAST_CHILD, &p, nullptr);
         c.ids["B"] = idOf(c.pDb, p);
         if (rc == TK_OK) {
           rc = c.node("R")->createNode(c.pDb, ELEMENT_NODE, 3, AMBX_LAST_CHILD, &p, nullptr);
           c.ids["C"] = idOf(c.pDb, p);
         }
         c.held.push_back(p);
         return rc;
       },
       0, false,
       [](Ctx &c) {
         return std::vector<TreePacket>{
             create(c.id("R"), 0, c.id("B"), COMMENT_NODE, AMBX_LAST_CHILD),
             create(c.id("R"), 3, c.id("C"), ELEMENT_NODE, AMBX_LAST_CHILD)};
       },
       [](Ctx &c) {
         EXPECT_EQ((std::vector<TKUINT64>{c.id("A"), c.id("B"), c.id("C")}), c.kids("R"));
         const F_NODE_INFO &r = c.cached("R")->m_nodeInfo;
         EXPECT_EQ(c.id("A"), r.ui64FirstChildId);
         EXPECT_EQ(c.id("C"), r.ui64LastChildId);
         // B stands in the middle and was the last child for a moment. The second create must
         // therefore have set its next link to C, while its previous link to A stays.
         const F_NODE_INFO &b = c.cached("B")->m_nodeInfo;
         EXPECT_EQ(c.id("A"), b.ui64PrevSibId);
         EXPECT_EQ(c.id("C"), b.ui64NextSibId);
         EXPECT_EQ(c.id("R"), b.ui64ParentId);
         const F_NODE_INFO &x = c.cached("C")->m_nodeInfo;
         EXPECT_EQ(c.id("B"), x.ui64PrevSibId);
         EXPECT_EQ(0u, x.ui64NextSibId);
         EXPECT_EQ(c.id("R"), x.ui64ParentId);
         EXPECT_EQ(c.id("R"), x.ui64DocumentId);
         EXPECT_EQ(c.id("B"), c.cached("A")->m_nodeInfo.ui64NextSibId);
       }},
      {"createNode: last child of unique child elements",
       [](Ctx &c) {
         c.root("R", 1);
         c.mk("R", ELEMENT_NODE, ELM_UNIQUE, "U");
         c.mk("U", ELEMENT_NODE, 7, "E7");
       },
       [](Ctx &c) {
         IF_DOMNode *p = nullptr;
         RCODE rc = c.node("U")->createNode(c.pDb, ELEMENT_NODE, 5, AMBX_LAST_CHILD, &p, nullptr);
         c.ids["E5"] = idOf(c.pDb, p);
         c.held.push_back(p);
         return rc;
       },
       0, false,
       [](Ctx &c) {
         return std::vector<TreePacket>{
             create(c.id("U"), 5, c.id("E5"), ELEMENT_NODE, AMBX_LAST_CHILD)};
       },
       [](Ctx &c) {
         EXPECT_EQ((std::vector<TKUINT64>{c.id("E7"), c.id("E5")}), c.kids("U"));
         // The sibling order is the order of creation, E7 then E5, but the child element list is
         // kept by name id, so 5 comes before 7. A new last child therefore has to go in at the
         // front of the list.
         F_CachedNode *pU = c.cached("U");
         ASSERT_EQ(2u, pU->getChildElmCount());
         EXPECT_EQ(5u, pU->m_pChildElms[0].ui64NameId);
         EXPECT_EQ(c.id("E5"), pU->m_pChildElms[0].ui64NodeId);
         EXPECT_EQ(c.id("E7"), pU->m_pChildElms[1].ui64NodeId);
       }},
      {"createNode: last child duplicate under unique child elements",
       [](Ctx &c) {
         c.root("U", ELM_UNIQUE);
         c.mk("U", ELEMENT_NODE, 5, "E");
       },
       [](Ctx &c) {
         // The refusal demands an abort, and the check, which runs after it, must find nothing but
         // the first element of that name.
         return c.node("U")->createNode(c.pDb, ELEMENT_NODE, 5, AMBX_LAST_CHILD, nullptr, nullptr);
       },
       DB_ERR_DUPLICATE_CHILD_ELEMENT, true, none,
       [](Ctx &c) { EXPECT_EQ((std::vector<TKUINT64>{c.id("E")}), c.kids("U")); }},
      {"createNode: comment as last child of unique child elements",
       [](Ctx &c) { c.root("U", ELM_UNIQUE); },
       [](Ctx &c) {
         // A parent with unique child elements takes elements only. The same comment is a valid
         // last child of R in the case on links above.
         return c.node("U")->createNode(c.pDb, COMMENT_NODE, 0, AMBX_LAST_CHILD, nullptr, nullptr);
       },
       DB_ERR_BAD_CHILD_TYPE, true, none,
       [](Ctx &c) { EXPECT_TRUE(c.kids("U").empty()); }},
      {"createNode: data as last child after an element child",
       [](Ctx &c) {
         c.root("R", 1);
         c.mk("R", ELEMENT_NODE, 2, "A");
       },
       [](Ctx &c) {
         IF_DOMNode *p = nullptr;
         RCODE rc = c.node("R")->createNode(c.pDb, DATA_NODE, 0, AMBX_LAST_CHILD, &p, nullptr);
         c.ids["T"] = idOf(c.pDb, p);
         c.held.push_back(p);
         return rc;
       },
       0, false,
       [](Ctx &c) {
         return std::vector<TreePacket>{
             create(c.id("R"), 0, c.id("T"), DATA_NODE, AMBX_LAST_CHILD)};
       },
       [](Ctx &c) {
         // Data may follow an element in an ordinary parent. The new node must link back to the
         // element A, and take its name from the parent R, not from its sibling.
         EXPECT_EQ((std::vector<TKUINT64>{c.id("A"), c.id("T")}), c.kids("R"));
         const F_NODE_INFO &t = c.cached("T")->m_nodeInfo;
         EXPECT_EQ(1u, t.ui64NameId);
         EXPECT_EQ(c.id("A"), t.ui64PrevSibId);
         EXPECT_EQ(1u, c.cached("R")->m_nodeInfo.ui64DataChildCount);
       }},
      {"createNode: data under an element without data type",
       [](Ctx &c) { c.root("R", ELM_NODATA); },
       [](Ctx &c) {
         return c.node("R")->createNode(c.pDb, DATA_NODE, 0, AMBX_LAST_CHILD, nullptr, nullptr);
       },
       DB_ERR_BAD_CHILD_TYPE, false, none, nothing},
      {"createNode: data under an element that has a value",
       [](Ctx &c) {
         c.root("R", 1);
         // The value is stored on the element itself and not as a data child. An element holds its
         // data in one of the two ways, so the data child is refused, here without an abort.
         ASSERT_EQ(TK_OK,
                   setRawValue(c.pDb, c.node("R"), doc_test::storedText("v"), TEXT_DATA_TYPE));
       },
       [](Ctx &c) {
         return c.node("R")->createNode(c.pDb, DATA_NODE, 0, AMBX_FIRST_CHILD, nullptr, nullptr);
       },
       DB_ERR_BAD_CHILD_TYPE, false, none, nothing},
      {"createNode: attribute type", rootR,
       [](Ctx &c) {
         return c.node("R")->createNode(c.pDb, ATTRIBUTE_NODE, 1, AMBX_LAST_CHILD, nullptr,
                                        nullptr);
       },
       TK_ERR_UNSUPPORTED, false, none, nothing},
      {"createNode: root and attribute places", rootR,
       [](Ctx &c) {
         // Tries two places in one case. A first status other than the expected one is returned at
         // once and fails the case; otherwise the second call decides. So the case passes only if
         // both places are refused alike.
         RCODE rc = c.node("R")->createNode(c.pDb, ELEMENT_NODE, 1, AMBX_ROOT, nullptr, nullptr);
         return rc != TK_ERR_UNSUPPORTED
                    ? rc
                    : c.node("R")->createNode(c.pDb, ELEMENT_NODE, 1, AMBX_ATTRIBUTE, nullptr,
                                              nullptr);
       },
       TK_ERR_UNSUPPORTED, false, none, nothing},
      {"createNode: document node as a sibling", docWithElement,
       [](Ctx &c) {
         return c.node("X")->createNode(c.pDb, DOCUMENT_NODE, 0, AMBX_NEXT_SIB, nullptr, nullptr);
       },
       TK_ERR_ILLEGAL_OP, false, none, nothing},
      {"createNode: sibling of a root", rootR,
       [](Ctx &c) {
         // A root has no parent under which a sibling could go, hence the bad location. Unlike the
         // document node in the case before, this refusal leaves the must-abort state.
         return c.node("R")->createNode(c.pDb, COMMENT_NODE, 0, AMBX_NEXT_SIB, nullptr, nullptr);
       },
       LOC, true, none, nothing},
      {"createNode: next and previous siblings",
       [](Ctx &c) {
         c.root("R", 1);
         c.mk("R", ELEMENT_NODE, 2, "A");
         c.mk("R", ELEMENT_NODE, 3, "B");
       },
       [](Ctx &c) {
         IF_DOMNode *p = nullptr;
         // Both creates refer to A. The children go from A B to A N B and then to P A N B, and
         // both packets carry A's id as reference.
         RCODE rc = c.node("A")->createNode(c.pDb, ELEMENT_NODE, 6, AMBX_NEXT_SIB, &p, nullptr);
         c.ids["N"] = idOf(c.pDb, p);
         if (rc == TK_OK) {
           rc = c.node("A")->createNode(c.pDb, COMMENT_NODE, 0, AMBX_PREV_SIB, &p, nullptr);
           c.ids["P"] = idOf(c.pDb, p);
         }
         c.held.push_back(p);
         return rc;
       },
       0, false,
       [](Ctx &c) {
         return std::vector<TreePacket>{
             create(c.id("A"), 6, c.id("N"), ELEMENT_NODE, AMBX_NEXT_SIB),
             create(c.id("A"), 0, c.id("P"), COMMENT_NODE, AMBX_PREV_SIB)};
       },
       [](Ctx &c) {
         EXPECT_EQ((std::vector<TKUINT64>{c.id("P"), c.id("A"), c.id("N"), c.id("B")}),
                   c.kids("R"));
       }},
      {"createChildElement under a data node",
       [](Ctx &c) {
         c.root("R", 1);
         c.mk("R", DATA_NODE, 0, "T");
       },
       [](Ctx &c) {
         return c.node("T")->createChildElement(c.pDb, 1, AMBX_LAST_CHILD, nullptr, nullptr);
       },
       TK_ERR_ILLEGAL_OP, false, none, nothing},
      {"createChildElement at a sibling place", rootR,
       [](Ctx &c) {
         return c.node("R")->createChildElement(c.pDb, 1, AMBX_NEXT_SIB, nullptr, nullptr);
       },
       TK_ERR_UNSUPPORTED, false, none, nothing},
      {"createChildElement: duplicate under unique child elements",
       [](Ctx &c) {
         c.root("U", ELM_UNIQUE);
         c.mk("U", ELEMENT_NODE, 5, "E");
       },
       [](Ctx &c) {
         // The place does not matter for the duplicate rule: the new element would be first child
         // here, and is refused just as the last child was by createNode, with the same abort
         // state.
         return c.node("U")->createChildElement(c.pDb, 5, AMBX_FIRST_CHILD, nullptr, nullptr);
       },
       DB_ERR_DUPLICATE_CHILD_ELEMENT, true, none, nothing},
      {"createChildElement: purged definition", rootR,
       [](Ctx &c) {
         return c.node("R")->createChildElement(c.pDb, doc_test::ELM_PURGED, AMBX_FIRST_CHILD,
                                                nullptr, nullptr);
       },
       DB_ERR_ELEMENT_PURGED, false, none, nothing},
      {"insertBefore: a node before itself",
       [](Ctx &c) {
         c.root("R", 1);
         c.mk("R", ELEMENT_NODE, 2, "A");
       },
       [](Ctx &c) { return c.node("R")->insertBefore(c.pDb, c.node("A"), c.node("A")); }, LOC,
       false, none, nothing},
      {"insertBefore: an ancestor under its descendant",
       [](Ctx &c) {
         c.root("R", 1);
         c.mk("R", ELEMENT_NODE, 2, "A");
         c.mk("A", ELEMENT_NODE, 3, "B");
         c.mk("B", ELEMENT_NODE, 4, "C");
       },
       [](Ctx &c) { return c.node("C")->insertBefore(c.pDb, c.node("A"), nullptr); }, LOC, true,
       none, nothing},
      {"insertBefore: a node under itself",
       [](Ctx &c) {
         c.root("R", 1);
         c.mk("R", ELEMENT_NODE, 2, "A");
       },
       [](Ctx &c) { return c.node("A")->insertBefore(c.pDb, c.node("A"), nullptr); }, LOC, true,
       none, nothing},
      {"insertBefore: reference child of another parent",
       [](Ctx &c) {
         c.root("R", 1);
         c.mk("R", ELEMENT_NODE, 2, "A");
         c.mk("R", ELEMENT_NODE, 3, "B");
         c.mk("B", ELEMENT_NODE, 4, "C");
       },
       [](Ctx &c) { return c.node("R")->insertBefore(c.pDb, c.node("A"), c.node("C")); },
       DB_ERR_DOM_NOT_FOUND, false, none, nothing},
      {"insertBefore: unique child elements take no second of a name",
       [](Ctx &c) {
         c.root("R", 1);
         c.mk("R", ELEMENT_NODE, ELM_UNIQUE, "U");
         c.mk("U", ELEMENT_NODE, 5, "E");
         c.mk("R", ELEMENT_NODE, 5, "X");
       },
       [](Ctx &c) { return c.node("U")->insertBefore(c.pDb, c.node("X"), nullptr); },
       DB_ERR_DUPLICATE_CHILD_ELEMENT, false, none, nothing},
      {"insertBefore: unique child elements take no comment",
       [](Ctx &c) {
         c.root("R", 1);
         c.mk("R", ELEMENT_NODE, ELM_UNIQUE, "U");
         c.mk("R", COMMENT_NODE, 0, "C");
       },
       [](Ctx &c) { return c.node("U")->insertBefore(c.pDb, c.node("C"), nullptr); },
       DB_ERR_BAD_CHILD_TYPE, false, none, nothing},
      {"insertBefore: unique child elements take no older node",
       [](Ctx &c) {
         // X is made before U, which makes it the older node, and the name 5 would otherwise be
         // free under U. The next case makes X after U and is allowed, so the order of creation
         // alone decides.
         c.root("R", 1);
         c.mk("R", ELEMENT_NODE, 5, "X");
         c.mk("R", ELEMENT_NODE, ELM_UNIQUE, "U");
       },
       [](Ctx &c) { return c.node("U")->insertBefore(c.pDb, c.node("X"), nullptr); },
       DB_ERR_UNIQUE_CHILD_ORDER, true, none, nothing},
      {"insertBefore: a newer element joins unique child elements",
       [](Ctx &c) {
         c.root("R", 1);
         c.mk("R", ELEMENT_NODE, ELM_UNIQUE, "U");
         c.mk("U", ELEMENT_NODE, 7, "E7");
         c.mk("R", ELEMENT_NODE, 5, "X");
       },
       [](Ctx &c) { return c.node("U")->insertBefore(c.pDb, c.node("X"), c.node("E7")); }, 0, false,
       [](Ctx &c) {
         return std::vector<TreePacket>{{15, {COLL, c.id("U"), c.id("X"), c.id("E7")}, {}}};
       },
       [](Ctx &c) {
         // X goes in front of E7 both in the sibling order and in the name order of the list. R is
         // no unique parent, so its own list stays empty throughout.
         F_CachedNode *pU = c.cached("U");
         ASSERT_EQ(2u, pU->getChildElmCount());
         EXPECT_EQ(5u, pU->m_pChildElms[0].ui64NameId);
         EXPECT_EQ(c.id("X"), pU->m_pChildElms[0].ui64NodeId);
         EXPECT_EQ(c.id("E7"), pU->m_pChildElms[1].ui64NodeId);
         EXPECT_EQ(0u, c.cached("R")->getChildElmCount());
       }},
      {"insertBefore: a node of another document",
       [](Ctx &c) {
         c.root("R", 1);
         c.root("S", 1);
         c.mk("S", ELEMENT_NODE, 2, "A");
       },
       [](Ctx &c) { return c.node("R")->insertBefore(c.pDb, c.node("A"), nullptr); },
       DB_ERR_WRONG_DOCUMENT, false, none, nothing},
      {"insertBefore: under an attribute", rootR,
       [](Ctx &c) {
         IF_DOMNode *pAttr = nullptr;
         // The attribute is made inside the operation's transaction, which the abort then takes
         // back, so this create leaves no trace for the next case.
         EXPECT_EQ(TK_OK, c.node("R")->createAttribute(c.pDb, 1, &pAttr));
         c.held.push_back(pAttr);
         return pAttr->insertBefore(c.pDb, c.node("R"), nullptr);
       },
       TK_ERR_UNSUPPORTED, false, none, nothing},
      {"insertBefore: a read-only node does not move",
       [](Ctx &c) {
         c.root("R", 1);
         c.mk("R", ELEMENT_NODE, 2, "A");
         c.mk("R", ELEMENT_NODE, 3, "B");
         ASSERT_EQ(TK_OK,
                   static_cast<F_DOMNode *>(c.node("A"))->addModeFlags(c.pDb, NODE_READ_ONLY));
       },
       [](Ctx &c) { return c.node("B")->insertBefore(c.pDb, c.node("A"), nullptr); },
       DB_ERR_DELETE_REFUSED, true, none, nothing},
      {"insertBefore: a data node takes its new element's name",
       [](Ctx &c) {
         c.root("R", 1);
         c.mk("R", ELEMENT_NODE, 2, "A");
         c.mk("A", DATA_NODE, 0, "T");
         c.mk("R", ELEMENT_NODE, 3, "B");
       },
       [](Ctx &c) { return c.node("B")->insertBefore(c.pDb, c.node("T"), nullptr); }, 0, false,
       [](Ctx &c) {
         return std::vector<TreePacket>{{15, {COLL, c.id("B"), c.id("T"), 0}, {}}};
       },
       [](Ctx &c) {
         // T came from an element named 2 and must now carry the name 3 of its new parent. The
         // data child counts move along, from 1 to 0 at A and from 0 to 1 at B. The 0 at the end
         // of the packet stands for no reference child.
         EXPECT_EQ(3u, c.cached("T")->m_nodeInfo.ui64NameId);
         EXPECT_EQ(c.id("B"), c.cached("T")->m_nodeInfo.ui64ParentId);
         EXPECT_EQ(0u, c.cached("A")->m_nodeInfo.ui64DataChildCount);
         EXPECT_EQ(1u, c.cached("B")->m_nodeInfo.ui64DataChildCount);
         EXPECT_TRUE(c.kids("A").empty());
       }},
      {"insertBefore: a data node under an element of another type",
       [](Ctx &c) {
         c.root("R", 1);
         c.mk("R", ELEMENT_NODE, 2, "A");
         c.mk("A", DATA_NODE, 0, "T");
         c.mk("R", ELEMENT_NODE, 201, "N");
       },
       [](Ctx &c) { return c.node("N")->insertBefore(c.pDb, c.node("T"), nullptr); },
       TK_ERR_ILLEGAL_OP, true, none, nothing},
      {"deleteNode: the only document", [](Ctx &c) { c.root("D", 0); },
       [](Ctx &c) { return c.node("D")->deleteNode(c.pDb); }, 0, false,
       [](Ctx &c) {
         return std::vector<TreePacket>{{11, {COLL, c.id("D")}, {}}};
       },
       [](Ctx &c) {
         // Both ends of the collection's document chain must be empty, not just the first.
         IF_DOMNode *p = nullptr;
         EXPECT_EQ(DB_ERR_DOM_NOT_FOUND, c.pDb->getFirstDocument(COLL, &p));
         EXPECT_EQ(DB_ERR_DOM_NOT_FOUND, c.pDb->getLastDocument(COLL, &p));
       }},
      {"deleteNode: the first of three documents",
       [](Ctx &c) {
         // D2 is a root element and the other two are document nodes, which shows that both kinds
         // of root share one chain of siblings. Once D1 is gone D2 has to become the first, with
         // no previous sibling and D3 still next.
         c.root("D1", 0);
         c.root("D2", 1);
         c.root("D3", 0);
       },
       [](Ctx &c) { return c.node("D1")->deleteNode(c.pDb); }, 0, false,
       [](Ctx &c) {
         return std::vector<TreePacket>{{11, {COLL, c.id("D1")}, {}}};
       },
       [](Ctx &c) {
         IF_DOMNode *p = nullptr;
         ASSERT_EQ(TK_OK, c.pDb->getFirstDocument(COLL, &p));
         EXPECT_EQ(c.id("D2"), idOf(c.pDb, p));
         p->Release();
         EXPECT_EQ(0u, c.cached("D2")->m_nodeInfo.ui64PrevSibId);
         EXPECT_EQ(c.id("D3"), c.cached("D2")->m_nodeInfo.ui64NextSibId);
       }},
      {"deleteNode: a read-only descendant goes with its element",
       [](Ctx &c) {
         c.root("R", 1);
         c.mk("R", ELEMENT_NODE, 2, "A");
         c.mk("A", ELEMENT_NODE, 3, "B");
         c.mk("B", DATA_NODE, 0, "T");
         // The flags are set below the deleted node, on B and on one of its attributes, never on
         // A. Protection counts for the node the caller names and not for its descendants. One
         // packet for A stands for the whole subtree.
         ASSERT_EQ(TK_OK, static_cast<F_DOMNode *>(c.node("B"))
                              ->addModeFlags(c.pDb, NODE_READ_ONLY | NODE_CANNOT_DELETE));
         IF_DOMNode *pAttr = nullptr;
         ASSERT_EQ(TK_OK, c.node("B")->createAttribute(c.pDb, 1, &pAttr));
         ASSERT_EQ(TK_OK, static_cast<F_DOMNode *>(pAttr)->addModeFlags(c.pDb, NODE_READ_ONLY));
         pAttr->Release();
       },
       [](Ctx &c) { return c.node("A")->deleteNode(c.pDb); }, 0, false,
       [](Ctx &c) {
         return std::vector<TreePacket>{{11, {COLL, c.id("A")}, {}}};
       },
       [](Ctx &c) {
         EXPECT_FALSE(c.exists("A"));
         EXPECT_FALSE(c.exists("B"));
         EXPECT_FALSE(c.exists("T"));
         EXPECT_TRUE(c.kids("R").empty());
       }},
      {"deleteNode: a read-only element stays",
       [](Ctx &c) {
         c.root("R", 1);
         c.mk("R", ELEMENT_NODE, 2, "A");
         ASSERT_EQ(TK_OK,
                   static_cast<F_DOMNode *>(c.node("A"))->addModeFlags(c.pDb, NODE_READ_ONLY));
       },
       [](Ctx &c) { return c.node("A")->deleteNode(c.pDb); }, DB_ERR_DELETE_REFUSED, false, none,
       [](Ctx &c) { EXPECT_TRUE(c.exists("A")); }},
      {"deleteNode: an attribute handle deletes just the attribute",
       [](Ctx &c) {
         c.root("R", 1);
         // Two attributes are made so that the check can tell the deletion of one from the loss of
         // all: the count must go from 2 to 1, and the element has to stay.
         for (TKUINT uiName : {1u, 2u}) {
           IF_DOMNode *pAttr = nullptr;
           ASSERT_EQ(TK_OK, c.node("R")->createAttribute(c.pDb, uiName, &pAttr));
           pAttr->Release();
         }
       },
       [](Ctx &c) {
         IF_DOMNode *pAttr = nullptr;
         EXPECT_EQ(TK_OK, c.node("R")->getAttribute(c.pDb, 1, &pAttr));
         c.held.push_back(pAttr);
         return pAttr->deleteNode(c.pDb);
       },
       0, false, none,
       [](Ctx &c) {
         EXPECT_TRUE(c.exists("R"));
         EXPECT_EQ(1u, c.cached("R")->m_uiAttrCount);
         EXPECT_EQ(DB_ERR_DOM_NOT_FOUND, c.node("R")->hasAttribute(c.pDb, 1, nullptr));
       }},
      {"deleteNode: an annotated node takes its annotation with it",
       [](Ctx &c) {
         c.root("R", 1);
         c.mk("R", ELEMENT_NODE, 2, "A");
         // Annotations cannot be made through the interface: this one is
         // put into the cache as its maker would.
         F_DOMNode *pAnno = nullptr;
         ASSERT_EQ(TK_OK, ambNodeCacheMgr()->createNode(c.pDb, COLL, 0, &pAnno));
         F_CachedNode *pN = pAnno->m_pCachedNode;
         // The fields have to be filled before updateNode hands the node over as a new one. The id
         // is read from the record while pAnno still holds it.
         pN->m_nodeInfo.eNodeType = ANNOTATION_NODE;
         pN->m_nodeInfo.ui64ParentId = c.id("A");
         pN->m_nodeInfo.ui64DocumentId = c.id("R");
         ASSERT_EQ(TK_OK, c.pDb->updateNode(pN, UPD_NEW_NODE));
         c.ids["N"] = pN->getNodeId();
         pAnno->Release();
         F_DOMNode *pA = static_cast<F_DOMNode *>(c.node("A"));
         // The record must be made writable before it is changed. It is then read again through
         // pA, because the handle may refer to another record after that call.
         ASSERT_EQ(TK_OK, pA->makeWriteCopy(c.pDb));
         pA->m_pCachedNode->m_nodeInfo.ui64AnnotationId = c.id("N");
         ASSERT_EQ(TK_OK, c.pDb->updateNode(pA->m_pCachedNode, 0));
         // Proves that the hand-made link works before the edit is tried. Otherwise the check that
         // N is gone might say nothing about the deletion of A.
         IF_DOMNode *pGot = nullptr;
         ASSERT_EQ(TK_OK, c.node("A")->getAnnotation(c.pDb, &pGot));
         EXPECT_EQ(c.id("N"), idOf(c.pDb, pGot));
         pGot->Release();
       },
       [](Ctx &c) { return c.node("A")->deleteNode(c.pDb); }, 0, false,
       [](Ctx &c) {
         return std::vector<TreePacket>{{11, {COLL, c.id("A")}, {}}};
       },
       [](Ctx &c) {
         EXPECT_FALSE(c.exists("A"));
         EXPECT_FALSE(c.exists("N"));
         EXPECT_TRUE(c.kids("R").empty());
       }},
      {"deleteChildren with a name",
       [](Ctx &c) {
         // A and C have the name and go. D goes because it lies under C, and B stays. The edit
         // writes one packet with the name id and none for the single children.
         c.root("R", 1);
         c.mk("R", ELEMENT_NODE, 2, "A");
         c.mk("R", ELEMENT_NODE, 3, "B");
         c.mk("R", ELEMENT_NODE, 2, "C");
         c.mk("C", ELEMENT_NODE, 2, "D");
       },
       [](Ctx &c) { return c.node("R")->deleteChildren(c.pDb, 2); }, 0, false,
       [](Ctx &c) {
         return std::vector<TreePacket>{{12, {COLL, c.id("R"), 2}, {}}};
       },
       [](Ctx &c) {
         EXPECT_EQ((std::vector<TKUINT64>{c.id("B")}), c.kids("R"));
         EXPECT_FALSE(c.exists("D"));
       }},
      {"deleteChildren stops at a protected child",
       [](Ctx &c) {
         c.root("R", 1);
         c.mk("R", ELEMENT_NODE, 2, "A");
         c.mk("R", ELEMENT_NODE, 3, "B");
         ASSERT_EQ(TK_OK,
                   static_cast<F_DOMNode *>(c.node("B"))->addModeFlags(c.pDb, NODE_CANNOT_DELETE));
       },
       [](Ctx &c) { return c.node("R")->deleteChildren(c.pDb, 0); }, DB_ERR_DELETE_REFUSED, true,
       none, nothing},
      {"deleteChildren of an attribute handle", rootR,
       [](Ctx &c) {
         IF_DOMNode *pAttr = nullptr;
         EXPECT_EQ(TK_OK, c.node("R")->createAttribute(c.pDb, 1, &pAttr));
         c.held.push_back(pAttr);
         return pAttr->deleteChildren(c.pDb, 0);
       },
       TK_ERR_UNSUPPORTED, false, none, nothing},
  };
  F_Db *pDb = db();
  // Each case compares the log's packets before and after its edit. A
  // checkpoint between the two (the database's own thread, whenever it
  // looks) starts the log anew, so it rests until the cases are done.
  F_Database *pDatabase = pDb->m_pDatabase;
  if (pDatabase->m_pCPThrd) {
    // The order matters: the thread is stopped before its object is released, and the pointer is
    // cleared so that nothing uses it until startCPThread sets up a new one after the loop.
    pDatabase->m_pCPThrd->stopThread();
    pDatabase->m_pCPThrd->Release();
    pDatabase->m_pCPThrd = nullptr;
  }
  for (const EditCase &ec : cases) {
    SCOPED_TRACE(ec.pszName);
    Ctx c{pDb, {}, {}};
    // Cleaning up and setup share one transaction that is committed before the packets are
    // counted, so their packets fall below uiBefore and are never taken for the edit's.
    ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
    clearCollection(pDb);
    ec.setup(c);
    ASSERT_EQ(TK_OK, pDb->transCommit(nullptr));
    const size_t uiBefore = treePackets(m_db).size();
    ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
    EXPECT_EQ(ec.rc, ec.op(c));
    // The abort status belongs to the running transaction, so it is read before the commit or the
    // abort ends it.
    EXPECT_EQ(ec.bMustAbort, pDb->getAbortRC() != TK_OK);
    // The handles of setup and operation go before the transaction ends. Held is emptied
    // afterwards because the destructor of Ctx would release the same pointers again.
    for (IF_DOMNode *p : c.held) {
      if (p) {
        p->Release();
      }
    }
    c.held.clear();
    // The expected status chooses the way out, not the one returned. Refused edits are aborted
    // even where no abort was demanded, so a case never leaves a transaction open for the next.
    if (ec.rc == TK_OK) {
      ASSERT_EQ(TK_OK, pDb->transCommit(nullptr));
    } else {
      ASSERT_EQ(TK_OK, pDb->transAbort());
    }
    std::vector<TreePacket> after = treePackets(m_db);
    // Guards the erase below, which would run past the end if the log had fewer packets than
    // before. With 9 packets before and 10 after, the first 9 are dropped and one is left to
    // compare.
    ASSERT_GE(after.size(), uiBefore);
    after.erase(after.begin(), after.begin() + static_cast<long>(uiBefore));
    // Can be built only now, since the operation has recorded the ids of the nodes it made.
    const std::vector<TreePacket> expected = ec.packets(c);
    EXPECT_EQ(expected, after) << "expected " << describe(expected) << ", got " << describe(after);
    ec.check(c);
  }
  EXPECT_EQ(TK_OK, pDatabase->startCPThread());
}

// A definition document's root is finished as deleted before it goes,
// which needs definition documents: refused, and the transaction must be
// aborted.
// A document of the dictionary collection that is no definition passes
// the definition hook when it is deleted.
TEST_F(DomTreeEdit, DictionaryDocumentRootThatIsNoDefinition) {
  F_Db *pDb = db();
  ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
  IF_DOMNode *pDoc = nullptr;
  ASSERT_EQ(TK_OK, pDb->createDocument(AMBX_DICT_COLLECTION, &pDoc, nullptr));
  // The document has neither an element nor a name, so there is no definition to remove. The
  // deletion must succeed and leave no abort status; the abort at the end then takes the document
  // out of the dictionary again.
  EXPECT_EQ(TK_OK, pDoc->deleteNode(pDb));
  EXPECT_EQ(TK_OK, pDb->getAbortRC());
  pDoc->Release();
  ASSERT_EQ(TK_OK, pDb->transAbort());
}

// Node ids given by the caller are honoured only on a rebuild's handle, and
// only for ids no node has; the collection's next id moves past them.
TEST_F(DomTreeEdit, GivenIdsOnlyOnARebuildHandle) {
  F_Db *pDb = db();
  // Made before the transaction begins, so the root itself outlives the abort at the end.
  IF_DOMNode *pRoot = newRootElement(1);
  const TKUINT64 ui64RootId = id(pRoot);
  ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
  IF_DOMNode *pNew = nullptr;
  TKUINT64 ui64Id = 900;
  // The last argument goes both ways: it asks for an id and receives the one used. Without the
  // flag the wish for 900 is ignored and the new node gets the id after the root's.
  ASSERT_EQ(TK_OK, pRoot->createNode(pDb, ELEMENT_NODE, 2, AMBX_LAST_CHILD, &pNew, &ui64Id));
  EXPECT_EQ(ui64RootId + 1, ui64Id);
  pDb->m_uiFlags |= DBF_REBUILD_IDS;
  ui64Id = 500;
  EXPECT_EQ(TK_OK, pRoot->createNode(pDb, ELEMENT_NODE, 2, AMBX_LAST_CHILD, &pNew, &ui64Id));
  EXPECT_EQ(500u, ui64Id);
  // Id 500 now belongs to the node just made, so it can't be given again. The refusal changes
  // nothing and must not demand an abort, as the next calls go on in the same transaction.
  ui64Id = 500;
  EXPECT_EQ(TK_ERR_ILLEGAL_OP, pRoot->createChildElement(pDb, 3, AMBX_FIRST_CHILD, &pNew, &ui64Id));
  EXPECT_EQ(TK_OK, pDb->getAbortRC());
  // Zero means that no id is asked for, even on a rebuild handle. The result 501 shows that the
  // next id has moved on from the given 500.
  ui64Id = 0;
  EXPECT_EQ(TK_OK, pRoot->createChildElement(pDb, 3, AMBX_FIRST_CHILD, &pNew, &ui64Id));
  EXPECT_EQ(501u, ui64Id);
  pDb->m_uiFlags &= ~DBF_REBUILD_IDS;
  pNew->Release();
  // The nodes with the root's id plus 1, 500 and 501. The refused create must not have left a
  // fourth.
  EXPECT_EQ(3u, children(pRoot).size());
  ASSERT_EQ(TK_OK, pDb->transAbort());
}

// A handle kept from an earlier transaction sees what later ones did
// through other handles, and its node's deletion.
TEST_F(DomTreeEdit, KeptHandlesFollowLaterTransactions) {
  F_Db *pDb = db();
  IF_DOMNode *pRoot = newRootElement(1);
  IF_DOMNode *pKept = make(pRoot, ELEMENT_NODE, 2);
  IF_DOMNode *pOther = nullptr;
  // A second handle on the same node. Edits go through pOther and are read through pKept, which
  // has to notice that its copy is out of date.
  ASSERT_EQ(TK_OK, pDb->getNode(COLL, id(pKept), &pOther));
  IF_DOMNode *pChild = nullptr;
  ASSERT_EQ(TK_OK, pOther->createChildElement(pDb, 3, AMBX_LAST_CHILD, &pChild, nullptr));
  IF_DOMNode *pGot = nullptr;
  ASSERT_EQ(TK_OK, pKept->getFirstChild(pDb, &pGot));
  EXPECT_EQ(id(pChild), id(pGot));
  // A move through other handles: the kept one follows to the new parent.
  IF_DOMNode *pNewParent = make(pRoot, ELEMENT_NODE, 4);
  ASSERT_EQ(TK_OK, pNewParent->insertBefore(pDb, pOther, nullptr));
  ASSERT_EQ(TK_OK, pKept->getParentNode(pDb, &pGot));
  EXPECT_EQ(id(pNewParent), id(pGot));
  ASSERT_EQ(TK_OK, pOther->deleteNode(pDb));
  // The kept handle must report the deletion and not answer from the record it still holds. The
  // same goes for pChild, which was deleted only as a descendant.
  EXPECT_EQ(DB_ERR_NODE_DELETED, pKept->getFirstChild(pDb, &pGot));
  EXPECT_EQ(DB_ERR_NODE_DELETED, pKept->deleteNode(pDb));
  EXPECT_EQ(DB_ERR_NODE_DELETED, pChild->getParentNode(pDb, &pGot));
  EXPECT_TRUE(children(pNewParent).empty());
  // These three did not go through hold, so the test releases them itself. Releasing works
  // although the nodes behind pChild and pOther are deleted.
  pGot->Release();
  pChild->Release();
  pOther->Release();
}

// The child rules of every parent kind for every child type.
TEST_F(DomTreeEdit, ChildTypeRules) {
  F_Db *pDb = db();
  ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
  IF_DOMNode *pDoc = newDocument();
  IF_DOMNode *pText = make(pDoc, ELEMENT_NODE, 1);
  IF_DOMNode *pNoData = make(pText, ELEMENT_NODE, ELM_NODATA);
  IF_DOMNode *pValued = make(pText, ELEMENT_NODE, 2);
  // Gives this element a value of its own, which makes the plain data child invalid although the
  // element has the same data type as others that accept it.
  ASSERT_EQ(TK_OK, setRawValue(pDb, pValued, doc_test::storedText("v"), TEXT_DATA_TYPE));
  IF_DOMNode *pData = make(pText, DATA_NODE, 0);
  IF_DOMNode *pComment = make(pText, COMMENT_NODE, 0);
  IF_DOMNode *pPi = make(pText, PROCESSING_INSTRUCTION_NODE, 0);
  IF_DOMNode *pAttr = nullptr;
  ASSERT_EQ(TK_OK, pText->createAttribute(pDb, 1, &pAttr));
  hold(pAttr);
  const RCODE OK = TK_OK;
  const RCODE BAD = DB_ERR_BAD_CHILD_TYPE;
  // Children: document, element, data, comment, CDATA, annotation, PI,
  // attribute.
  struct Row {
    const char *pszParent;
    IF_DOMNode *pParent;
    RCODE rcs[8];
  };
  const Row rows[] = {
      {"document", pDoc, {BAD, OK, BAD, OK, BAD, BAD, OK, BAD}},
      {"text element", pText, {BAD, OK, OK, OK, OK, BAD, OK, BAD}},
      {"element without type", pNoData, {BAD, OK, BAD, OK, OK, BAD, OK, BAD}},
      {"element with a value", pValued, {BAD, OK, BAD, OK, OK, BAD, OK, BAD}},
      {"data", pData, {BAD, BAD, BAD, BAD, BAD, BAD, BAD, BAD}},
      {"comment", pComment, {BAD, BAD, BAD, BAD, BAD, BAD, BAD, BAD}},
      {"processing instruction", pPi, {BAD, BAD, BAD, BAD, BAD, BAD, BAD, BAD}},
      {"attribute", pAttr, {BAD, BAD, BAD, BAD, BAD, BAD, BAD, BAD}},
  };
  for (const Row &r : rows) {
    // isChildTypeValid gets no database handle and judges by the record that the node handle
    // holds. The handles were made before later edits, such as the value set on pValued, so they
    // are brought up to date first.
    ASSERT_EQ(TK_OK, static_cast<F_DOMNode *>(r.pParent)->syncFromDb(pDb)) << r.pszParent;
    for (int iType = DOCUMENT_NODE; iType <= ATTRIBUTE_NODE; iType++) {
      // Type values count from 1 and the array from 0. The document type reads rcs[0] and the
      // attribute type, the eighth, rcs[7].
      EXPECT_EQ(r.rcs[iType - 1], static_cast<F_DOMNode *>(r.pParent)->isChildTypeValid(
                                      static_cast<eDomNodeType>(iType)))
          << r.pszParent << " with child type " << iType;
    }
  }
  // A handle with no node behind it must refuse an element child instead of failing on the missing
  // record.
  F_DOMNode empty;
  EXPECT_EQ(BAD, empty.isChildTypeValid(ELEMENT_NODE));
  ASSERT_EQ(TK_OK, pDb->transAbort());
}

} // namespace
