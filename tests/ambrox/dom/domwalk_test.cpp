// Walks over stored node links that lead back to a node the walk has
// passed: siblings that loop, parents that loop, a first child that leads
// back up. Each link on its own names a node that exists, so only the walk
// as a whole can tell. Every operation that walks such links must end with
// TK_ERR_DATA_ERROR and say in the engine's log where it stopped. (The
// export, which needs names, has its cases with the exporter's tests.)
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ambrox/db/db.h"
#include "ambrox/dom/nodeaccess.h"
#include "support/node_fixture.h"
#include "support/rec_logger.h"

using node_test::NodeShape;

namespace {

// Element names of the document; none is named kWalkAbsentName.
constexpr TKUINT kWalkAbsentName = 99;

NodeShape walkElement(TKUINT64 ui64Id, TKUINT64 ui64Parent, TKUINT64 ui64Name) {
  NodeShape n;
  n.ui64Id = ui64Id;
  n.eType = ELEMENT_NODE;
  n.ui64DocId = 1;
  n.ui64ParentId = ui64Parent;
  n.ui64NameId = ui64Name;
  return n;
}

// Root 1 with children 2, 3 and 4; 4 has the child 5.
std::vector<NodeShape> walkDocument() {
  NodeShape root = walkElement(1, 0, 10);
  root.ui64FirstChild = 2;
  root.ui64LastChild = 4;
  NodeShape n2 = walkElement(2, 1, 11);
  n2.ui64NextSib = 3;
  NodeShape n3 = walkElement(3, 1, 12);
  n3.ui64PrevSib = 2;
  n3.ui64NextSib = 4;
  NodeShape n4 = walkElement(4, 1, 13);
  n4.ui64PrevSib = 3;
  n4.ui64FirstChild = 5;
  n4.ui64LastChild = 5;
  NodeShape n5 = walkElement(5, 4, 14);
  return {root, n2, n3, n4, n5};
}

// The damage: links that each name an existing node but together loop.
enum class WalkDamage {
  Siblings, // 4's next sibling is 2, and 2's previous is 4
  Parents,  // 5's parent is 6, whose parent is 5
  Children, // 5's first and last child is 4
  DataChildren,
};

std::vector<NodeShape> walkDamaged(WalkDamage eDamage) {
  std::vector<NodeShape> nodes = walkDocument();
  switch (eDamage) {
  case WalkDamage::Siblings:
    nodes[3].ui64NextSib = 2;
    nodes[1].ui64PrevSib = 4;
    break;
  case WalkDamage::Parents:
    nodes[4].ui64ParentId = 6;
    nodes.push_back(walkElement(6, 5, 15));
    break;
  case WalkDamage::Children:
    nodes[4].ui64FirstChild = 4;
    nodes[4].ui64LastChild = 4;
    break;
  case WalkDamage::DataChildren: {
    // The root's value is its first data child's; its children are two
    // comments that name each other, and no data node.
    nodes.resize(1);
    nodes[0].ui64FirstChild = 2;
    nodes[0].ui64LastChild = 3;
    nodes[0].ui64DataChildCount = 1;
    NodeShape c2;
    c2.ui64Id = 2;
    c2.eType = COMMENT_NODE;
    c2.ui64DocId = 1;
    c2.ui64ParentId = 1;
    c2.ui64NextSib = 3;
    c2.ui64PrevSib = 3;
    c2.value = node_test::storedText("a");
    NodeShape c3 = c2;
    c3.ui64Id = 3;
    c3.ui64NextSib = 2;
    c3.ui64PrevSib = 2;
    nodes.push_back(c2);
    nodes.push_back(c3);
    break;
  }
  }
  return nodes;
}

// Runs fn on the node, read in the handle's transaction.
using WalkOp = std::function<RCODE(F_Db *, IF_DOMNode *)>;

struct WalkCase {
  const char *name;
  WalkDamage eDamage;
  TKUINT64 ui64Start;
  bool bUpdate; // the operation changes the tree
  WalkOp op;
};

RCODE walkFound(RCODE rc, IF_DOMNode *pFound) {
  if (pFound) {
    pFound->Release();
  }
  return rc;
}

} // namespace

TEST(DomWalkLoop, WalksOverLinksThatLoopEnd) {
  const WalkCase kCases[] = {
      {"child element by name", WalkDamage::Siblings, 1, false,
       [](F_Db *pDb, IF_DOMNode *pNode) {
         IF_DOMNode *p = nullptr;
         return walkFound(pNode->getChildElement(pDb, kWalkAbsentName, &p, 0), p);
       }},
      {"child by type", WalkDamage::Siblings, 1, false,
       [](F_Db *pDb, IF_DOMNode *pNode) {
         IF_DOMNode *p = nullptr;
         return walkFound(pNode->getChild(pDb, COMMENT_NODE, &p), p);
       }},
      {"sibling element by name", WalkDamage::Siblings, 2, false,
       [](F_Db *pDb, IF_DOMNode *pNode) {
         IF_DOMNode *p = nullptr;
         return walkFound(pNode->getSiblingElement(pDb, kWalkAbsentName, true, &p), p);
       }},
      {"descendant element over looping siblings", WalkDamage::Siblings, 1, false,
       [](F_Db *pDb, IF_DOMNode *pNode) {
         IF_DOMNode *p = nullptr;
         return walkFound(pNode->getDescendantElement(pDb, kWalkAbsentName, &p), p);
       }},
      {"descendant element below a child that leads back up", WalkDamage::Children, 4, false,
       [](F_Db *pDb, IF_DOMNode *pNode) {
         IF_DOMNode *p = nullptr;
         return walkFound(pNode->getDescendantElement(pDb, kWalkAbsentName, &p), p);
       }},
      {"ancestor element", WalkDamage::Parents, 5, false,
       [](F_Db *pDb, IF_DOMNode *pNode) {
         IF_DOMNode *p = nullptr;
         return walkFound(pNode->getAncestorElement(pDb, kWalkAbsentName, &p), p);
       }},
      {"node statistics of a subtree", WalkDamage::Siblings, 1, false,
       [](F_Db *pDb, IF_DOMNode *pNode) {
         IF_NodeInfo *pInfo = nullptr;
         RCODE rc = gv_pAmbxDbSystem->createIFNodeInfo(&pInfo);
         if (rc == TK_OK) {
           rc = pInfo->addNodeInfo(pDb, pNode, true, true);
           pInfo->Release();
         }
         return rc;
       }},
      {"node statistics below a child that leads back up", WalkDamage::Children, 4, false,
       [](F_Db *pDb, IF_DOMNode *pNode) {
         IF_NodeInfo *pInfo = nullptr;
         RCODE rc = gv_pAmbxDbSystem->createIFNodeInfo(&pInfo);
         if (rc == TK_OK) {
           rc = pInfo->addNodeInfo(pDb, pNode, true, true);
           pInfo->Release();
         }
         return rc;
       }},
      {"the value of an element from its data children", WalkDamage::DataChildren, 1, false,
       [](F_Db *pDb, IF_DOMNode *pNode) {
         TKBYTE buf[16];
         TKUINT uiChars = 0;
         TKUINT uiBytes = 0;
         return pNode->getUTF8(pDb, buf, sizeof(buf), 0, 10, &uiChars, &uiBytes);
       }},
      {"deletion of children by name", WalkDamage::Siblings, 1, true,
       [](F_Db *pDb, IF_DOMNode *pNode) { return pNode->deleteChildren(pDb, kWalkAbsentName); }},
      {"deletion of a subtree below a child that leads back up", WalkDamage::Children, 4, true,
       [](F_Db *pDb, IF_DOMNode *pNode) { return pNode->deleteNode(pDb); }},
      {"a move below a node whose parents loop", WalkDamage::Parents, 5, true,
       [](F_Db *pDb, IF_DOMNode *pNode) {
         // Is 4 an ancestor of 5? The walk up from 5 never reaches it.
         IF_DOMNode *pFour = nullptr;
         RCODE rc = pDb->getNode(node_test::TEST_COLLECTION, 4, &pFour);
         if (rc == TK_OK) {
           rc = pNode->insertBefore(pDb, pFour, nullptr);
         }
         return walkFound(rc, pFour);
       }},
  };
  for (const WalkCase &c : kCases) {
    SCOPED_TRACE(c.name);
    node_test::NodeFixture fx;
    ASSERT_EQ(TK_OK, fx.setUp());
    ASSERT_EQ(TK_OK, fx.storeNodes(walkDamaged(c.eDamage)));
    F_Db *pDb = fx.newHandle();
    ASSERT_NE(nullptr, pDb);
    ASSERT_EQ(TK_OK, pDb->transBegin(c.bUpdate ? AMBX_UPDATE_TRANS : AMBX_READ_TRANS, 255, 0));
    F_DOMNode *pStart = nullptr;
    ASSERT_EQ(TK_OK, fx.retrieve(pDb, c.ui64Start, &pStart));
    storage_test::RecLogger *pLogger = new storage_test::RecLogger;
    fx.storage().dbSystem()->setLogger(pLogger);
    EXPECT_EQ(TK_ERR_DATA_ERROR, c.op(pDb, pStart));
    const std::string logged = pLogger->text();
    fx.storage().dbSystem()->setLogger(nullptr);
    pLogger->Release();
    // The walk's guard, or the read of a link that leads to a node standing
    // elsewhere (a child that is an ancestor has another parent), says so.
    const std::string lf = " of logical file " + std::to_string(node_test::TEST_COLLECTION);
    EXPECT_TRUE(logged.find(lf + " stopped at node ") != std::string::npos ||
                logged.find(lf + " leads to node ") != std::string::npos)
        << logged;
    pStart->Release();
    (void)pDb->transAbort();
  }
}
