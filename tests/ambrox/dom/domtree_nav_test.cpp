// DOM navigation over one fixed document, as a table of operation, start
// node and expected node or status; then the name getters of both widths at
// their buffer edges, the tests and ids, and the document walk.
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ambrox/db/db.h"
#include "ambrox/dom/nodeaccess.h"
#include "support/tree_support.h"

using namespace tree_test;

namespace {

// The fixed document:
//   D document
//   +- C0 comment
//   +- R element e1, attributes a1 (prefix p1), a2, 100 (a number)
//      +- U unique-children element, children created e5, e3, e7
//      +- PI processing instruction
//      +- S1 element e2
//      |  +- T data (text "hi")
//      +- S2 element e2
//      +- S3 element e4
//         +- S4 element e2
// and a second document D2 after it.
enum Node { D, C0, R, U, E5, E3, E7, PI, S1, T, S2, S3, S4, D2, A1, A2, A100, NONE };

// Indexed by Node, so the order must follow the enum, with "none" at index NONE. A node added to
// the enum needs its name at the same place, or the traces name the wrong node.
const char *const kNames[] = {"D", "C0", "R",  "U",  "E5", "E3", "E7", "PI",   "S1",
                              "T", "S2", "S3", "S4", "D2", "A1", "A2", "A100", "none"};

// The document is built once for the suite and shared, so tests must leave it unchanged. Handles
// made by handle() collect in m_held and are released after each test, while handles a test gets
// through its own out pointers are its own to release.
class DomTreeNav : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    s_pDb = new TreeDb;
    ASSERT_EQ(TK_OK, s_pDb->create());
    F_Db *pDb = s_pDb->db();
    ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
    // There is a slot for each node and attribute, but only D to D2 are filled, as attributes get
    // no handle here. Starting them at null gives each create call an empty out pointer.
    IF_DOMNode *p[NONE] = {};
    ASSERT_EQ(TK_OK, pDb->createDocument(COLL, &p[D], nullptr));
    ASSERT_EQ(TK_OK, p[D]->createNode(pDb, COMMENT_NODE, 0, AMBX_LAST_CHILD, &p[C0], nullptr));
    ASSERT_EQ(TK_OK, p[D]->createChildElement(pDb, 1, AMBX_LAST_CHILD, &p[R], nullptr));
    // ELM_UNIQUE as the element's name is what makes U keep its children as a list ordered by
    // name. They are created as e5, e3, e7 below, and the link table expects E3 first and E7 last,
    // so the creation order must stay different from the name order for that check to mean
    // anything.
    ASSERT_EQ(TK_OK,
              p[R]->createNode(pDb, ELEMENT_NODE, ELM_UNIQUE, AMBX_LAST_CHILD, &p[U], nullptr));
    ASSERT_EQ(TK_OK, p[U]->createChildElement(pDb, 5, AMBX_LAST_CHILD, &p[E5], nullptr));
    ASSERT_EQ(TK_OK, p[U]->createChildElement(pDb, 3, AMBX_LAST_CHILD, &p[E3], nullptr));
    ASSERT_EQ(TK_OK, p[U]->createChildElement(pDb, 7, AMBX_LAST_CHILD, &p[E7], nullptr));
    ASSERT_EQ(TK_OK, p[R]->createNode(pDb, PROCESSING_INSTRUCTION_NODE, 0, AMBX_LAST_CHILD, &p[PI],
                                      nullptr));
    ASSERT_EQ(TK_OK, p[R]->createChildElement(pDb, 2, AMBX_LAST_CHILD, &p[S1], nullptr));
    ASSERT_EQ(TK_OK, p[S1]->createNode(pDb, DATA_NODE, 0, AMBX_LAST_CHILD, &p[T], nullptr));
    ASSERT_EQ(TK_OK, setRawValue(pDb, p[T], doc_test::storedText("hi"), TEXT_DATA_TYPE));
    ASSERT_EQ(TK_OK, p[R]->createChildElement(pDb, 2, AMBX_LAST_CHILD, &p[S2], nullptr));
    ASSERT_EQ(TK_OK, p[R]->createChildElement(pDb, 4, AMBX_LAST_CHILD, &p[S3], nullptr));
    ASSERT_EQ(TK_OK, p[S3]->createChildElement(pDb, 2, AMBX_LAST_CHILD, &p[S4], nullptr));
    ASSERT_EQ(TK_OK, pDb->createDocument(COLL, &p[D2], nullptr));
    // Only a1 gets a prefix, so the name tests have one attribute with and one without. Attribute
    // 100 is the number, and its local name lookup is expected to end in TK_ERR_NOT_FOUND.
    for (TKUINT uiName : {1u, 2u, 100u}) {
      doc_test::AttrModel a;
      a.uiNameId = uiName;
      a.bNumber = uiName == 100;
      a.ui64Magnitude = 42;
      a.bytes = {'v'};
      a.uiPrefixId = uiName == 1 ? doc_test::PREFIX_1 : 0;
      ASSERT_EQ(TK_OK, doc_test::setAttr(pDb, static_cast<F_DOMNode *>(p[R]), &a));
    }
    ASSERT_EQ(TK_OK, pDb->transCommit(nullptr));
    // The loop relies on the enum listing the tree nodes from D to D2 without a gap, ahead of the
    // attributes. Later tests open fresh handles from the ids kept here, so the handles used for
    // building can go.
    for (int i = D; i <= D2; i++) {
      s_ids[i] = idOf(pDb, p[i]);
      p[i]->Release();
    }
    // An attribute has no node id of its own in this table; it is found by its element's id
    // together with its name id.
    s_ids[A1] = s_ids[A2] = s_ids[A100] = s_ids[R];
  }
  static void TearDownTestSuite() {
    delete s_pDb;
    s_pDb = nullptr;
  }
  void TearDown() override {
    for (IF_DOMNode *p : m_held) {
      // A failed open in handle() also puts its null pointer in the list, so null entries must be
      // skipped.
      if (p) {
        p->Release();
      }
    }
    m_held.clear();
  }
  F_Db *db() { return s_pDb->db(); }
  // A fresh handle on a node of the table (attribute handles for A*).
  IF_DOMNode *handle(Node n) {
    IF_DOMNode *p = nullptr;
    // Attributes are opened through R's id and their name id, with A1, A2 and A100 mapping to
    // names 1, 2 and 100.
    if (n == A1 || n == A2 || n == A100) {
      const TKUINT uiName = n == A1 ? 1 : n == A2 ? 2 : 100;
      EXPECT_EQ(TK_OK, db()->getAttribute(COLL, s_ids[R], uiName, &p));
    } else {
      EXPECT_EQ(TK_OK, db()->getNode(COLL, s_ids[n], &p));
    }
    // From here the fixture owns the reference. A test must not release this handle or pass it as
    // an out pointer that a call replaces, since TearDown would then release it a second time.
    m_held.push_back(p);
    return p;
  }
  // Which table node a handle stands on.
  Node which(IF_DOMNode *p) {
    // Null maps to NONE, which lets a table row expect success with a null node, as the descendant
    // search gives when nothing matches.
    if (!p) {
      return NONE;
    }
    TKUINT64 ui64Id = 0;
    TKUINT uiAttr = 0;
    // The cast reaches the three-argument form, which also reports the attribute name id. The
    // two-argument form refuses attribute handles with TK_ERR_UNSUPPORTED, as the id table below
    // expects.
    if (static_cast<F_DOMNode *>(p)->getNodeId(db(), &ui64Id, &uiAttr) != TK_OK) {
      return NONE;
    }
    // This test must come before the id search: an attribute handle belongs to R, so a match by id
    // alone would take it for the element.
    if (uiAttr) {
      return uiAttr == 1 ? A1 : uiAttr == 2 ? A2 : uiAttr == 100 ? A100 : NONE;
    }
    // The search stops at D2 because the attribute slots behind it repeat R's id.
    for (int i = D; i <= D2; i++) {
      if (s_ids[i] == ui64Id) {
        return static_cast<Node>(i);
      }
    }
    return NONE;
  }
  static TreeDb *s_pDb;
  // One slot more than there are nodes, so that NONE is a valid index too; its id stays 0.
  static TKUINT64 s_ids[NONE + 1];
  std::vector<IF_DOMNode *> m_held;
};

TreeDb *DomTreeNav::s_pDb = nullptr;
TKUINT64 DomTreeNav::s_ids[NONE + 1] = {};

using NavOp = std::function<RCODE(F_Db *, IF_DOMNode *, IF_DOMNode **)>;

// The expected node is compared only when rc is TK_OK, so rows with an error status carry NONE as
// a filler.
struct NavCase {
  const char *pszOp;
  NavOp op;
  Node start;
  RCODE rc;
  Node expected; // NONE with rc 0: a null node
};

// The name and flags are captured by value because the returned function is stored in the table
// and runs after this call has ended.
NavOp childElement(TKUINT uiName, TKUINT uiFlags) {
  return [=](F_Db *pDb, IF_DOMNode *p, IF_DOMNode **pp) {
    return p->getChildElement(pDb, uiName, pp, uiFlags);
  };
}

TEST_F(DomTreeNav, TableOfLinks) {
  auto parent = [](F_Db *pDb, IF_DOMNode *p, IF_DOMNode **pp) { return p->getParentNode(pDb, pp); };
  auto first = [](F_Db *pDb, IF_DOMNode *p, IF_DOMNode **pp) { return p->getFirstChild(pDb, pp); };
  auto last = [](F_Db *pDb, IF_DOMNode *p, IF_DOMNode **pp) { return p->getLastChild(pDb, pp); };
  auto next = [](F_Db *pDb, IF_DOMNode *p, IF_DOMNode **pp) { return p->getNextSibling(pDb, pp); };
  auto prev = [](F_Db *pDb, IF_DOMNode *p, IF_DOMNode **pp) {
    return p->getPreviousSibling(pDb, pp);
  };
  // This helper and the ones below that take a name return a function with their arguments bound
  // by value, so rows that differ in one argument share the same code.
  auto child = [](eDomNodeType eType) {
    return [=](F_Db *pDb, IF_DOMNode *p, IF_DOMNode **pp) { return p->getChild(pDb, eType, pp); };
  };
  auto sibling = [](TKUINT uiName, bool bNext) {
    return [=](F_Db *pDb, IF_DOMNode *p, IF_DOMNode **pp) {
      return p->getSiblingElement(pDb, uiName, bNext, pp);
    };
  };
  auto ancestor = [](TKUINT uiName) {
    return [=](F_Db *pDb, IF_DOMNode *p, IF_DOMNode **pp) {
      return p->getAncestorElement(pDb, uiName, pp);
    };
  };
  auto descendant = [](TKUINT uiName) {
    return [=](F_Db *pDb, IF_DOMNode *p, IF_DOMNode **pp) {
      return p->getDescendantElement(pDb, uiName, pp);
    };
  };
  auto docNode = [](F_Db *pDb, IF_DOMNode *p, IF_DOMNode **pp) {
    return p->getDocumentNode(pDb, pp);
  };
  auto nextDoc = [](F_Db *pDb, IF_DOMNode *p, IF_DOMNode **pp) {
    return p->getNextDocument(pDb, pp);
  };
  auto prevDoc = [](F_Db *pDb, IF_DOMNode *p, IF_DOMNode **pp) {
    return p->getPreviousDocument(pDb, pp);
  };
  auto annotation = [](F_Db *pDb, IF_DOMNode *p, IF_DOMNode **pp) {
    return p->getAnnotation(pDb, pp);
  };
  auto firstAttr = [](F_Db *pDb, IF_DOMNode *p, IF_DOMNode **pp) {
    return p->getFirstAttribute(pDb, pp);
  };
  auto lastAttr = [](F_Db *pDb, IF_DOMNode *p, IF_DOMNode **pp) {
    return p->getLastAttribute(pDb, pp);
  };
  auto attr = [](TKUINT uiName) {
    return
        [=](F_Db *pDb, IF_DOMNode *p, IF_DOMNode **pp) { return p->getAttribute(pDb, uiName, pp); };
  };
  const RCODE NF = DB_ERR_DOM_NOT_FOUND;
  // The rows on U trace the search in a name-ordered list of e3, e5, e7. Asking for e4 finds
  // nothing with flags 0 or 0x40, but gives E5 with 0x10, the first name not below 4. Asking for
  // e5 with 0x20 skips the match and gives E7. The same 0x10 on R, whose children are not such a
  // list, is refused with DB_ERR_BAD_CHILD_SEARCH. A missing descendant is success with a null
  // node, while the other searches report DB_ERR_DOM_NOT_FOUND.
  const NavCase cases[] = {
      {"parent", parent, R, 0, D},
      {"parent", parent, D, NF, NONE},
      {"parent", parent, A1, 0, R},
      {"parent", parent, T, 0, S1},
      {"first", first, D, 0, C0},
      {"first", first, R, 0, U},
      {"first", first, T, NF, NONE},
      {"first", first, A1, NF, NONE},
      {"last", last, R, 0, S3},
      {"last", last, U, 0, E7},
      {"next", next, U, 0, PI},
      {"next", next, S3, NF, NONE},
      // Roots chain the documents, which are no siblings.
      {"next", next, D, NF, NONE},
      {"prev", prev, D2, NF, NONE},
      {"prev", prev, S1, 0, PI},
      {"prev", prev, C0, NF, NONE},
      {"next", next, R, NF, NONE},
      {"prev", prev, R, 0, C0},
      {"child element", child(ELEMENT_NODE), R, 0, U},
      // Under unique child elements: the list's first entry, by name.
      {"child element", child(ELEMENT_NODE), U, 0, E3},
      {"child data", child(DATA_NODE), S1, 0, T},
      {"child pi", child(PROCESSING_INSTRUCTION_NODE), R, 0, PI},
      {"child comment", child(COMMENT_NODE), R, NF, NONE},
      {"child comment", child(COMMENT_NODE), D, 0, C0},
      {"childElement e2", childElement(2, 0), R, 0, S1},
      {"childElement e9", childElement(9, 0), R, NF, NONE},
      {"childElement incl off list", childElement(2, 0x10), R, DB_ERR_BAD_CHILD_SEARCH, NONE},
      {"childElement e5", childElement(5, 0), U, 0, E5},
      {"childElement e4 exact", childElement(4, 0x40), U, NF, NONE},
      {"childElement e4", childElement(4, 0), U, NF, NONE},
      {"childElement e4 incl", childElement(4, 0x10), U, 0, E5},
      {"childElement e5 incl", childElement(5, 0x10), U, 0, E5},
      {"childElement e5 excl", childElement(5, 0x20), U, 0, E7},
      {"childElement e7 excl", childElement(7, 0x20), U, NF, NONE},
      {"childElement e8 incl", childElement(8, 0x10), U, NF, NONE},
      {"childElement e1 incl", childElement(1, 0x10), U, 0, E3},
      {"sibling e2 next", sibling(2, true), U, 0, S1},
      {"sibling e2 prev", sibling(2, false), S2, 0, S1},
      {"sibling e4 next", sibling(4, true), S1, 0, S3},
      {"sibling e2 next", sibling(2, true), S3, NF, NONE},
      {"sibling e2 itself", sibling(2, true), S2, NF, NONE},
      {"ancestor e1", ancestor(1), S4, 0, R},
      {"ancestor e4", ancestor(4), S4, 0, S3},
      {"ancestor e9", ancestor(9), S4, NF, NONE},
      {"ancestor of data", ancestor(2), T, NF, NONE},
      {"descendant e2", descendant(2), R, 0, S1},
      {"descendant e2", descendant(2), D, 0, S1},
      {"descendant e2", descendant(2), S3, 0, S4},
      {"descendant e7", descendant(7), D, 0, E7},
      {"descendant e9", descendant(9), R, 0, NONE},
      {"descendant e2 from itself", descendant(2), S4, 0, NONE},
      {"document", docNode, S4, 0, D},
      {"document", docNode, D, 0, D},
      {"document", docNode, A2, 0, D},
      {"next document", nextDoc, S4, 0, D2},
      {"next document", nextDoc, D, 0, D2},
      {"next document", nextDoc, D2, NF, NONE},
      {"previous document", prevDoc, D2, 0, D},
      {"previous document", prevDoc, T, NF, NONE},
      {"annotation", annotation, R, NF, NONE},
      {"first attribute", firstAttr, R, 0, A1},
      {"first attribute", firstAttr, A100, 0, A1},
      {"last attribute", lastAttr, R, 0, A100},
      {"first attribute", firstAttr, S1, NF, NONE},
      {"first attribute", firstAttr, T, TK_ERR_ILLEGAL_OP, NONE},
      {"attribute a2", attr(2), R, 0, A2},
      {"attribute a3", attr(3), R, NF, NONE},
      {"attribute a2", attr(2), D, TK_ERR_ILLEGAL_OP, NONE},
  };
  for (const NavCase &c : cases) {
    SCOPED_TRACE(std::string(c.pszOp) + " from " + kNames[c.start]);
    IF_DOMNode *pStart = handle(c.start);
    // The out pointer starts on an unrelated node, which the call must
    // release or replace.
    IF_DOMNode *pOut = nullptr;
    // C0 is a valid node, so a search that succeeds without setting the out pointer shows up as C0
    // instead of the expected node. The reference belongs to this loop and not to the fixture.
    ASSERT_EQ(TK_OK, db()->getNode(COLL, s_ids[C0], &pOut));
    EXPECT_EQ(c.rc, c.op(db(), pStart, &pOut));
    if (c.rc == TK_OK) {
      EXPECT_EQ(c.expected, which(pOut));
    }
    // After a failed call the pointer may still hold a node, so it is released by its value and
    // not by the status.
    if (pOut) {
      pOut->Release();
    }
    // Reads leave no transaction behind.
    EXPECT_EQ(AMBX_NO_TRANS, db()->getTransType());
  }
}

TEST_F(DomTreeNav, AttributeWalkReplacesTheHandle) {
  IF_DOMNode *pAttr = nullptr;
  ASSERT_EQ(TK_OK, handle(R)->getFirstAttribute(db(), &pAttr));
  std::vector<Node> walk{which(pAttr)};
  RCODE rc;
  // The handle is both the object of the call and its out pointer, so each step moves the same
  // variable from one attribute to the next.
  while ((rc = pAttr->getNextSibling(db(), &pAttr)) == TK_OK) {
    walk.push_back(which(pAttr));
  }
  EXPECT_EQ(DB_ERR_DOM_NOT_FOUND, rc);
  EXPECT_EQ((std::vector<Node>{A1, A2, A100}), walk);
  // The failed last step must leave the handle on the last attribute: the walk back starts from it
  // without a new lookup and expects A100 as its first entry.
  std::vector<Node> back{which(pAttr)};
  while ((rc = pAttr->getPreviousSibling(db(), &pAttr)) == TK_OK) {
    back.push_back(which(pAttr));
  }
  EXPECT_EQ(DB_ERR_DOM_NOT_FOUND, rc);
  EXPECT_EQ((std::vector<Node>{A100, A2, A1}), back);
  // This reference came through the test's own pointer and is not in m_held, so TearDown would not
  // release it.
  pAttr->Release();
  // The walk needs a handle to replace.
  IF_DOMNode *pNull = nullptr;
  // A1 does have a next attribute, a2, so the not-found status here comes from the null out
  // pointer and not from the end of the list.
  EXPECT_EQ(DB_ERR_DOM_NOT_FOUND, handle(A1)->getNextSibling(db(), &pNull));
  EXPECT_EQ(nullptr, pNull);
}

TEST_F(DomTreeNav, TestsAndIds) {
  struct BoolCase {
    const char *pszOp;
    std::function<RCODE(IF_DOMNode *, bool *)> op;
    Node start;
    RCODE rc;
    bool bExpected;
  };
  F_Db *pDb = db();
  auto hasChildren = [pDb](IF_DOMNode *p, bool *pb) { return p->hasChildren(pDb, pb); };
  auto hasAttrs = [pDb](IF_DOMNode *p, bool *pb) { return p->hasAttributes(pDb, pb); };
  auto hasNext = [pDb](IF_DOMNode *p, bool *pb) { return p->hasNextSibling(pDb, pb); };
  auto hasPrev = [pDb](IF_DOMNode *p, bool *pb) { return p->hasPreviousSibling(pDb, pb); };
  auto hasAnno = [pDb](IF_DOMNode *p, bool *pb) { return p->hasAnnotation(pDb, pb); };
  auto nsDecl = [pDb](IF_DOMNode *p, bool *pb) { return p->isNamespaceDecl(pDb, pb); };
  // With a null out pointer the answer lies in the status alone. Not found becomes success with
  // false, while other errors pass through, so the comment node C0 can still be expected to fail
  // with TK_ERR_ILLEGAL_OP.
  auto hasAttr = [pDb](IF_DOMNode *p, bool *pb) {
    RCODE rc = p->hasAttribute(pDb, 2, nullptr);
    *pb = rc == TK_OK;
    return rc == DB_ERR_DOM_NOT_FOUND ? TK_OK : rc;
  };
  // The sibling rows keep two outcomes apart: S3, the last child of R, answers false, while the
  // data node T refuses the question with TK_ERR_UNSUPPORTED.
  const BoolCase bools[] = {
      {"hasChildren", hasChildren, R, 0, true},
      {"hasChildren", hasChildren, T, 0, false},
      {"hasChildren", hasChildren, A1, 0, false},
      {"hasAttributes", hasAttrs, R, 0, true},
      {"hasAttributes", hasAttrs, S1, 0, false},
      {"hasAttributes", hasAttrs, D, 0, false},
      {"hasNextSibling", hasNext, U, 0, true},
      {"hasNextSibling", hasNext, S3, 0, false},
      {"hasNextSibling", hasNext, T, TK_ERR_UNSUPPORTED, false},
      {"hasPreviousSibling", hasPrev, U, 0, false},
      {"hasPreviousSibling", hasPrev, S1, 0, true},
      {"hasPreviousSibling", hasPrev, T, TK_ERR_UNSUPPORTED, false},
      {"hasPreviousSibling", hasPrev, S2, 0, true},
      {"hasAnnotation", hasAnno, R, 0, false},
      {"isNamespaceDecl", nsDecl, R, 0, false},
      {"hasAttribute without handle", hasAttr, R, 0, true},
      {"hasAttribute without handle", hasAttr, S1, 0, false},
      {"hasAttribute without handle", hasAttr, C0, TK_ERR_ILLEGAL_OP, false},
  };
  for (const BoolCase &c : bools) {
    SCOPED_TRACE(std::string(c.pszOp) + " of " + kNames[c.start]);
    // Starting from the opposite of the expected value makes a call fail the test if it returns
    // success without writing its result.
    bool b = !c.bExpected;
    EXPECT_EQ(c.rc, c.op(handle(c.start), &b));
    if (c.rc == TK_OK) {
      EXPECT_EQ(c.bExpected, b);
    }
  }

  struct IdCase {
    const char *pszOp;
    std::function<RCODE(IF_DOMNode *, TKUINT64 *)> op;
    Node start;
    RCODE rc;
    TKUINT64 ui64Expected;
  };
  auto nodeId = [pDb](IF_DOMNode *p, TKUINT64 *pu) { return p->getNodeId(pDb, pu); };
  auto parentId = [pDb](IF_DOMNode *p, TKUINT64 *pu) { return p->getParentId(pDb, pu); };
  auto docId = [pDb](IF_DOMNode *p, TKUINT64 *pu) { return p->getDocumentId(pDb, pu); };
  auto firstId = [pDb](IF_DOMNode *p, TKUINT64 *pu) { return p->getFirstChildId(pDb, pu); };
  auto lastId = [pDb](IF_DOMNode *p, TKUINT64 *pu) { return p->getLastChildId(pDb, pu); };
  auto nextId = [pDb](IF_DOMNode *p, TKUINT64 *pu) { return p->getNextSibId(pDb, pu); };
  auto prevId = [pDb](IF_DOMNode *p, TKUINT64 *pu) { return p->getPrevSibId(pDb, pu); };
  auto annoId = [pDb](IF_DOMNode *p, TKUINT64 *pu) { return p->getAnnotationId(pDb, pu); };
  // Adapts getters with a TKUINT result to the TKUINT64 signature of the table. The local starts
  // at 0 and is copied even after an error, which does no harm because values are compared only on
  // success.
  auto small = [](std::function<RCODE(IF_DOMNode *, TKUINT *)> f) {
    return [f](IF_DOMNode *p, TKUINT64 *pu) {
      TKUINT ui = 0;
      RCODE rc = f(p, &ui);
      *pu = ui;
      return rc;
    };
  };
  auto nameId = small([pDb](IF_DOMNode *p, TKUINT *pu) { return p->getNameId(pDb, pu); });
  auto dataType = small([pDb](IF_DOMNode *p, TKUINT *pu) { return p->getDataType(pDb, pu); });
  auto encId = small([pDb](IF_DOMNode *p, TKUINT *pu) { return p->getEncDefId(pDb, pu); });
  auto prefixId = small([pDb](IF_DOMNode *p, TKUINT *pu) { return p->getPrefixId(pDb, pu); });
  auto coll = small([pDb](IF_DOMNode *p, TKUINT *pu) { return p->getCollection(pDb, pu); });
  const RCODE UNS = TK_ERR_UNSUPPORTED;
  // An id of 0 means there is no such node, as for the parent of D or the first child of S2. That
  // differs from TK_ERR_UNSUPPORTED, which D gives for its first child id although it has
  // children. The data node T reports name id 2, the same as its parent element S1.
  const IdCase ids[] = {
      {"nodeId", nodeId, S2, 0, s_ids[S2]},
      {"nodeId", nodeId, A1, UNS, 0},
      {"parentId", parentId, A1, 0, s_ids[R]},
      {"parentId", parentId, D, 0, 0},
      {"documentId", docId, S4, 0, s_ids[D]},
      {"documentId", docId, A2, 0, s_ids[D]},
      {"firstChildId", firstId, R, 0, s_ids[U]},
      {"firstChildId", firstId, D, UNS, 0},
      {"firstChildId", firstId, S2, 0, 0},
      {"lastChildId", lastId, R, 0, s_ids[S3]},
      {"nextSibId", nextId, U, 0, s_ids[PI]},
      {"nextSibId", nextId, PI, UNS, 0},
      {"prevSibId", prevId, S1, 0, s_ids[PI]},
      {"prevSibId", prevId, T, UNS, 0},
      {"prevSibId", prevId, A1, UNS, 0},
      {"annotationId", annoId, R, 0, 0},
      {"annotationId", annoId, A1, 0, 0},
      {"nameId", nameId, A2, 0, 2},
      {"nameId", nameId, T, 0, 2},
      {"nameId", nameId, C0, 0, 0},
      {"nameId", nameId, U, 0, ELM_UNIQUE},
      {"dataType", dataType, T, 0, TEXT_DATA_TYPE},
      {"dataType", dataType, A100, 0, NUMBER_DATA_TYPE},
      {"dataType", dataType, U, 0, NO_DATA_TYPE},
      {"encDefId", encId, A1, 0, 0},
      {"prefixId", prefixId, A1, 0, doc_test::PREFIX_1},
      {"prefixId", prefixId, A2, 0, 0},
      {"prefixId", prefixId, R, 0, 0},
      {"collection", coll, T, 0, COLL},
  };
  for (const IdCase &c : ids) {
    SCOPED_TRACE(std::string(c.pszOp) + " of " + kNames[c.start]);
    // The start value is not 0, so rows that expect 0 also prove that the getter wrote its result.
    TKUINT64 ui64 = 0xDEAD;
    EXPECT_EQ(c.rc, c.op(handle(c.start), &ui64));
    if (c.rc == TK_OK) {
      EXPECT_EQ(c.ui64Expected, ui64);
    }
  }
  // Without rule.
  EXPECT_EQ(ATTRIBUTE_NODE, handle(A1)->getNodeType());
  EXPECT_EQ(DATA_NODE, handle(T)->getNodeType());
  // The root node is the document D. R is the root element but has D as its parent, so it must
  // answer false.
  EXPECT_TRUE(static_cast<F_DOMNode *>(handle(D))->isRootNode());
  EXPECT_FALSE(static_cast<F_DOMNode *>(handle(R))->isRootNode());
  EXPECT_EQ(NUMBER_DATA_TYPE, static_cast<F_DOMNode *>(handle(A100))->getDataType());
}

// Names of both widths at their buffer edges: "e1" (element R), "a2"
// (attribute A2), "p1:a1" (attribute A1 with prefix p1), namespace "urn:t".
TEST_F(DomTreeNav, NamesAtTheirBufferEdges) {
  // The trace prints the getter as its number, so 0 stands for LOCAL and 3 for PREFIX in a failure
  // message.
  enum Getter { LOCAL, NS, QNAME, PREFIX };
  struct NameCase {
    Getter getter;
    Node start;
    TKUINT uiBytes; // 8-bit: bytes; 16-bit: doubled below
    RCODE rc;
    // A null text also switches off the comparison of uiChars, so in those rows only the status
    // counts.
    const char *pszText; // expected buffer contents, null: not checked
    TKUINT uiChars;
  };
  const RCODE OVER = TK_ERR_BUFFER_OVERFLOW;
  // Sizes include the terminator, and the getters differ when space runs out. The local name is
  // cut: "e1" needs 3 bytes, and 2 bytes give "e" with success. The namespace and the prefix fail
  // instead: "urn:t" fits in 6 bytes and overflows in 5. The qualified name does both: "p1:a1" in
  // 5 bytes is cut to "p1:a" and in 4 to "p1:", but 3 bytes overflow.
  const NameCase cases[] = {
      {LOCAL, R, 3, 0, "e1", 2},
      {LOCAL, R, 2, 0, "e", 1}, // truncated without error
      {LOCAL, R, 1, 0, "", 0},
      {LOCAL, A2, 3, 0, "a2", 2},
      {LOCAL, T, 8, TK_ERR_ILLEGAL_OP, nullptr, 0},
      {LOCAL, A100, 8, TK_ERR_NOT_FOUND, nullptr, 0},
      {LOCAL, U, 7, 0, "unique", 6},
      {NS, R, 6, 0, "urn:t", 5},
      {NS, R, 5, OVER, nullptr, 4},
      {NS, C0, 8, TK_ERR_ILLEGAL_OP, nullptr, 0},
      {QNAME, A1, 6, 0, "p1:a1", 5},
      {QNAME, A1, 5, 0, "p1:a", 4},
      {QNAME, A1, 4, 0, "p1:", 3},
      // Exactly one byte longer than the prefix: no room for the colon.
      {QNAME, A1, 3, OVER, nullptr, 0},
      {QNAME, R, 3, 0, "e1", 2},
      {QNAME, A2, 3, 0, "a2", 2},
      {PREFIX, A1, 3, 0, "p1", 2},
      {PREFIX, A1, 2, OVER, nullptr, 0},
      {PREFIX, A2, 1, 0, "", 0},
      {PREFIX, R, 4, 0, "", 0},
      {PREFIX, C0, 4, TK_ERR_ILLEGAL_OP, nullptr, 0},
  };
  for (bool bWide : {false, true}) {
    for (const NameCase &c : cases) {
      SCOPED_TRACE(std::string(bWide ? "16-bit " : "8-bit ") + std::to_string(c.getter) + " of " +
                   kNames[c.start] + " in " + std::to_string(c.uiBytes));
      IF_DOMNode *p = handle(c.start);
      char sz[32];
      TKUINT16 uz[32];
      // The filler exposes a missing terminator, because the text read back would then run on into
      // the x characters and differ from the expected one.
      memset(sz, 'x', sizeof(sz));
      for (TKUINT16 &u : uz) {
        u = 'x';
      }
      // No row expects this count, so a getter that leaves the count unset fails the comparison.
      TKUINT uiChars = 0xFFFF;
      // The size is passed in bytes for both widths. Three bytes for "e1" become six, which again
      // hold two characters and a terminator, so one table serves both overloads.
      const TKUINT uiSize = bWide ? c.uiBytes * 2 : c.uiBytes;
      RCODE rc;
      switch (c.getter) {
      case LOCAL:
        rc = bWide ? p->getLocalName(db(), uz, uiSize, &uiChars)
                   : p->getLocalName(db(), sz, uiSize, &uiChars);
        break;
      case NS:
        rc = bWide ? p->getNamespaceURI(db(), uz, uiSize, &uiChars)
                   : p->getNamespaceURI(db(), sz, uiSize, &uiChars);
        break;
      case QNAME:
        rc = bWide ? p->getQualifiedName(db(), uz, uiSize, &uiChars)
                   : p->getQualifiedName(db(), sz, uiSize, &uiChars);
        break;
      // PREFIX is handled as the default so that rc is set on each path through the switch.
      default:
        rc = bWide ? p->getPrefix(db(), uz, uiSize, &uiChars)
                   : p->getPrefix(db(), sz, uiSize, &uiChars);
        break;
      }
      EXPECT_EQ(c.rc, rc);
      if (c.pszText) {
        EXPECT_EQ(c.uiChars, uiChars);
        std::string got;
        // The limit is the length of both arrays and ends the loop even when no terminator was
        // written.
        for (TKUINT ui = 0; ui < 32; ui++) {
          // Going through unsigned char keeps a byte above 127 from turning into a huge value by
          // sign extension.
          const unsigned ch = bWide ? uz[ui] : static_cast<unsigned char>(sz[ui]);
          if (!ch) {
            break;
          }
          got.push_back(static_cast<char>(ch));
        }
        EXPECT_EQ(std::string(c.pszText), got);
      }
    }
  }
  // Lengths alone without a buffer.
  TKUINT uiChars = 0;
  // The cast picks the 8-bit overload, as a bare nullptr would fit both widths. The count is that
  // of "p1:a1" without its terminator.
  EXPECT_EQ(TK_OK, handle(A1)->getQualifiedName(db(), static_cast<char *>(nullptr), 0, &uiChars));
  EXPECT_EQ(5u, uiChars);
  // The 16-bit form counts characters and not bytes, so "e1" gives 2 here as well.
  EXPECT_EQ(TK_OK, handle(R)->getLocalName(db(), static_cast<TKUINT16 *>(nullptr), 0, &uiChars));
  EXPECT_EQ(2u, uiChars);
}

} // namespace
