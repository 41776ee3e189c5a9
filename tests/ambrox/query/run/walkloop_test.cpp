// Queries over stored node links that lead back to a node a walk has
// passed: siblings that loop, parents that loop, a first child that leads
// back up, documents whose list loops. Each link names a node that exists,
// so only the walk as a whole can tell. Every axis, the walk over a
// document, the scan over documents, the keys a sorted query makes of a
// document and a cursor over the documents must end with
// TK_ERR_DATA_ERROR, logged, where a walk without a guard never ends; the
// same query over the undamaged links gives its answer.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ambrox/dom/dict.h"
#include "ambrox/query/cursors.h"
#include "query_support.h"
#include "support/node_fixture.h"
#include "support/rec_logger.h"

using node_test::NodeShape;
using query_test::Item;
using query_test::num;
using query_test::op;
using query_test::step;

namespace {

// Names of the documents' elements: root 1 is e10, its children 2, 3, 4
// are e11, e12, e13, and 5, below 4, is e14. No element is e99.
constexpr TKUINT kLoopAbsent = 99;

NodeShape loopElement(TKUINT64 ui64Id, TKUINT64 ui64Doc, TKUINT64 ui64Parent, TKUINT64 ui64Name) {
  NodeShape n;
  n.ui64Id = ui64Id;
  n.eType = ELEMENT_NODE;
  n.ui64DocId = ui64Doc;
  n.ui64ParentId = ui64Parent;
  n.ui64NameId = ui64Name;
  return n;
}

enum class LoopDamage {
  None,
  Siblings,  // 4's next sibling is 2, and 2's previous is 4
  Parents,   // 5's parent is 6, whose parent is 5
  Children,  // 5's first and last child is 4
  OwnChild,  // 3's first and last child is 3
  Documents, // the roots of documents 1 and 7 name each other both ways
};

// Document 1 as above and document 7 (e16, alone) after it.
std::vector<NodeShape> loopDocuments(LoopDamage eDamage) {
  NodeShape root = loopElement(1, 1, 0, 10);
  root.ui64FirstChild = 2;
  root.ui64LastChild = 4;
  root.ui64NextSib = 7;
  NodeShape n2 = loopElement(2, 1, 1, 11);
  n2.ui64NextSib = 3;
  NodeShape n3 = loopElement(3, 1, 1, 12);
  n3.ui64PrevSib = 2;
  n3.ui64NextSib = 4;
  NodeShape n4 = loopElement(4, 1, 1, 13);
  n4.ui64PrevSib = 3;
  n4.ui64FirstChild = 5;
  n4.ui64LastChild = 5;
  NodeShape n5 = loopElement(5, 1, 4, 14);
  NodeShape other = loopElement(7, 7, 0, 16);
  other.ui64PrevSib = 1;
  std::vector<NodeShape> nodes = {root, n2, n3, n4, n5, other};
  switch (eDamage) {
  case LoopDamage::None:
    break;
  case LoopDamage::Siblings:
    nodes[3].ui64NextSib = 2;
    nodes[1].ui64PrevSib = 4;
    break;
  case LoopDamage::Parents:
    nodes[4].ui64ParentId = 6;
    nodes.push_back(loopElement(6, 1, 5, 15));
    break;
  case LoopDamage::Children:
    nodes[4].ui64FirstChild = 4;
    nodes[4].ui64LastChild = 4;
    break;
  case LoopDamage::OwnChild:
    nodes[2].ui64FirstChild = 3;
    nodes[2].ui64LastChild = 3;
    break;
  case LoopDamage::Documents:
    nodes[0].ui64PrevSib = 7;
    nodes[5].ui64NextSib = 1;
    break;
  }
  return nodes;
}

Item loopStep(eXPathAxisTypes eAxis, TKUINT uiName) {
  return step(eAxis, ELEMENT_NODE, uiName);
}
// A step that keeps only the first node of its name: the child walk that
// reaches it stops there, before it meets the damage.
std::vector<Item> loopFirstOf(eXPathAxisTypes eAxis, TKUINT uiName) {
  return {loopStep(eAxis, uiName), op(AMBX_LBRACKET_OP), num(1), op(AMBX_RBRACKET_OP)};
}
std::vector<Item> loopItems(std::vector<std::vector<Item>> parts) {
  std::vector<Item> all;
  for (const std::vector<Item> &p : parts) {
    all.insert(all.end(), p.begin(), p.end());
  }
  return all;
}

// Runs the query's first call; its status.
RCODE loopFirstResult(F_Db *pDb, IF_Query *pQuery) {
  IF_DOMNode *pNode = nullptr;
  RCODE rc = pQuery->getFirst(pDb, &pNode, 0);
  if (pNode) {
    pNode->Release();
  }
  return rc;
}

// A query of items, with bSorted a sort key on its documents' e11
// children (the query then makes index keys of every document it passes).
std::function<RCODE(F_Db *)> loopQuery(std::vector<Item> items, bool bSorted = false) {
  return [items, bSorted](F_Db *pDb) {
    IF_Query *pQuery = nullptr;
    RCODE rc = gv_pAmbxDbSystem->createIFQuery(&pQuery);
    if (rc != TK_OK) {
      return rc;
    }
    if ((rc = pQuery->setCollection(node_test::TEST_COLLECTION)) == TK_OK &&
        (rc = query_test::feed(pQuery, items)) == TK_OK && bSorted) {
      void *pvCtx = nullptr;
      void *pvKey = nullptr;
      if ((rc = pQuery->addSortKey(nullptr, false, true, 10, 0, 0, 0, false, false, &pvCtx)) ==
          TK_OK) {
        rc = pQuery->addSortKey(pvCtx, true, true, 11, 0, 0, 1, false, false, &pvKey);
      }
    }
    if (rc == TK_OK) {
      rc = loopFirstResult(pDb, pQuery);
    }
    pQuery->Release();
    return rc;
  };
}

// A cursor over the collection's documents, stepped to its end.
RCODE walkDocumentCursor(F_Db *pDb) {
  FSCollectionCursor cursor;
  RCODE rc = cursor.setupRange(pDb, node_test::TEST_COLLECTION, true, 1, ~static_cast<TKUINT64>(0),
                               nullptr, nullptr, nullptr);
  TKUINT64 ui64Id = 0;
  if (rc == TK_OK) {
    rc = cursor.firstNode(pDb, nullptr, &ui64Id);
  }
  // A walk that comes back to its documents would step for ever: the test
  // stops it long after a guard must have.
  for (int i = 0; rc == TK_OK && i < 1000; i++) {
    rc = cursor.nextNode(pDb, nullptr, &ui64Id);
  }
  return rc;
}

// The collection's first and last document, which the records written
// straight into its tree do not set: into the handle's dictionary version.
RCODE placeLoopDocuments(F_Db *pDb) {
  F_Dict *pDict = nullptr;
  F_COLLECTION *pCollection = nullptr;
  RCODE rc;
  if ((rc = pDb->getDictionary(&pDict)) != TK_OK ||
      (rc = pDict->getCollection(node_test::TEST_COLLECTION, &pCollection)) != TK_OK) {
    return rc;
  }
  pCollection->ui64FirstDocId = 1;
  pCollection->ui64LastDocId = 7;
  return TK_OK;
}

struct LoopCase {
  const char *name;
  LoopDamage eDamage;
  std::function<RCODE(F_Db *)> run;
  RCODE rcIntact;      // the answer over the undamaged documents
  const char *pszWalk; // the walk the engine's log names
};

} // namespace

TEST(QueryWalkLoop, WalksOverLinksThatLoopEnd) {
  const std::vector<Item> root = {loopStep(ROOT_AXIS, 10)};
  const LoopCase kCases[] = {
      {"child", LoopDamage::Siblings,
       loopQuery(loopItems({root, {loopStep(CHILD_AXIS, kLoopAbsent)}})), TK_ERR_EOF,
       "a query's step"},
      {"following-sibling", LoopDamage::Siblings,
       loopQuery(loopItems(
           {root, loopFirstOf(CHILD_AXIS, 11), {loopStep(FOLLOWING_SIBLING_AXIS, kLoopAbsent)}})),
       TK_ERR_EOF, "a query's step"},
      {"preceding-sibling", LoopDamage::Siblings,
       loopQuery(loopItems(
           {root, loopFirstOf(CHILD_AXIS, 13), {loopStep(PRECEDING_SIBLING_AXIS, kLoopAbsent)}})),
       TK_ERR_EOF, "a query's step"},
      {"following", LoopDamage::Siblings,
       loopQuery(
           loopItems({root, loopFirstOf(CHILD_AXIS, 11), {loopStep(FOLLOWING_AXIS, kLoopAbsent)}})),
       TK_ERR_EOF, "a query's step"},
      {"preceding", LoopDamage::Siblings,
       loopQuery(
           loopItems({root, loopFirstOf(CHILD_AXIS, 13), {loopStep(PRECEDING_AXIS, kLoopAbsent)}})),
       TK_ERR_EOF, "a query's step"},
      {"descendant over looping siblings", LoopDamage::Siblings,
       loopQuery(loopItems({root, {loopStep(DESCENDANT_AXIS, kLoopAbsent)}})), TK_ERR_EOF,
       "a query's step"},
      {"descendant below a child that leads back up", LoopDamage::Children,
       loopQuery(loopItems({root, {loopStep(DESCENDANT_AXIS, kLoopAbsent)}})), TK_ERR_EOF,
       "a query's step"},
      {"descendant climbing parents that loop", LoopDamage::Parents,
       loopQuery(loopItems({root, {loopStep(DESCENDANT_AXIS, kLoopAbsent)}})), TK_ERR_EOF,
       "a query's step"},
      {"ancestor", LoopDamage::Parents,
       loopQuery(loopItems({root,
                            loopFirstOf(CHILD_AXIS, 13),
                            {loopStep(CHILD_AXIS, 14), loopStep(ANCESTOR_AXIS, kLoopAbsent)}})),
       TK_ERR_EOF, "a query's step"},
      {"preceding into a node that is its own child", LoopDamage::OwnChild,
       loopQuery(
           loopItems({root, loopFirstOf(CHILD_AXIS, 13), {loopStep(PRECEDING_AXIS, kLoopAbsent)}})),
       TK_ERR_EOF, "a query's step"},
      {"the walk over a document", LoopDamage::Siblings,
       loopQuery({loopStep(CHILD_AXIS, kLoopAbsent)}), TK_ERR_EOF, "a query's step"},
      {"the walk over a document climbing parents that loop", LoopDamage::Parents,
       loopQuery({loopStep(DESCENDANT_OR_SELF_AXIS, kLoopAbsent)}), TK_ERR_EOF, "a query's step"},
      {"the scan over documents", LoopDamage::Documents,
       loopQuery({loopStep(ROOT_AXIS, kLoopAbsent)}), TK_ERR_EOF, "a query's walk over documents"},
      {"the sort keys of a document", LoopDamage::Siblings, loopQuery(root, true), TK_OK,
       "the keys of a document"},
      {"a cursor over documents", LoopDamage::Documents, walkDocumentCursor, TK_ERR_EOF,
       "a collection cursor's walk over documents"},
  };
  for (const LoopCase &c : kCases) {
    SCOPED_TRACE(c.name);
    for (const bool bDamaged : {false, true}) {
      SCOPED_TRACE(bDamaged ? "damaged" : "intact");
      node_test::NodeFixture fx;
      ASSERT_EQ(TK_OK, fx.setUp());
      ASSERT_EQ(TK_OK, fx.storeNodes(loopDocuments(bDamaged ? c.eDamage : LoopDamage::None)));
      F_Db *pDb = fx.newHandle();
      ASSERT_NE(nullptr, pDb);
      ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_READ_TRANS, 255, 0));
      ASSERT_EQ(TK_OK, placeLoopDocuments(pDb));
      storage_test::RecLogger *pLogger = new storage_test::RecLogger;
      fx.storage().dbSystem()->setLogger(pLogger);
      const RCODE rc = c.run(pDb);
      const std::string logged = pLogger->text();
      fx.storage().dbSystem()->setLogger(nullptr);
      pLogger->Release();
      (void)pDb->transAbort();
      if (!bDamaged) {
        EXPECT_EQ(c.rcIntact, rc);
        continue;
      }
      EXPECT_EQ(TK_ERR_DATA_ERROR, rc);
      // The walk's guard, or the read of a link that leads to a node
      // standing elsewhere (a child that is an ancestor has another
      // parent), says so.
      const std::string lf = " of logical file " + std::to_string(node_test::TEST_COLLECTION);
      EXPECT_TRUE(logged.find(c.pszWalk + lf + " stopped at node ") != std::string::npos ||
                  logged.find(lf + " leads to node ") != std::string::npos)
          << logged;
    }
  }
}
