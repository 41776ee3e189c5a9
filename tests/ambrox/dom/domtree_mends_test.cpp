// The mended faults of navigation and tree edits: the descendant search
// stays below its start node, the comparison of two nodes reads every link
// of every node type and reports failed reads as differences, and
// annotations are refused before they take a node id.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "support/tree_support.h"

using namespace tree_test;

namespace {

// Root e1 with children: A (e2) holding a data node T, a comment C, and B
// (e3) holding an e2 element.
struct Built {
  TKUINT64 root = 0, a = 0, t = 0, c = 0, b = 0, b2 = 0;
};

Built build(F_Db *pDb, const std::string &text) {
  Built ids;
  IF_DOMNode *pRoot = nullptr;
  IF_DOMNode *p = nullptr;
  EXPECT_EQ(TK_OK, pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
  EXPECT_EQ(TK_OK, pDb->createRootElement(COLL, 1, &pRoot, &ids.root));
  EXPECT_EQ(TK_OK, pRoot->createChildElement(pDb, 2, AMBX_LAST_CHILD, &p, &ids.a));
  EXPECT_EQ(TK_OK, p->createNode(pDb, DATA_NODE, 0, AMBX_LAST_CHILD, &p, &ids.t));
  EXPECT_EQ(TK_OK, setRawValue(pDb, p, doc_test::storedText(text), TEXT_DATA_TYPE));
  EXPECT_EQ(TK_OK, pRoot->createNode(pDb, COMMENT_NODE, 0, AMBX_LAST_CHILD, &p, &ids.c));
  EXPECT_EQ(TK_OK, pRoot->createChildElement(pDb, 3, AMBX_LAST_CHILD, &p, &ids.b));
  EXPECT_EQ(TK_OK, p->createChildElement(pDb, 2, AMBX_LAST_CHILD, &p, &ids.b2));
  EXPECT_EQ(TK_OK, pDb->transCommit(nullptr));
  p->Release();
  pRoot->Release();
  return ids;
}

TEST(DomTreeMends, DescendantSearchStaysBelowItsStart) {
  TreeDb db;
  ASSERT_EQ(TK_OK, db.create());
  const Built ids = build(db.db(), "abc");
  // C has no children; its next sibling B holds an e2 element.
  IF_DOMNode *pC = nodeOf(db.db(), ids.c);
  IF_DOMNode *pOut = nodeOf(db.db(), ids.root);
  EXPECT_EQ(TK_OK, pC->getDescendantElement(db.db(), 2, &pOut));
  EXPECT_EQ(nullptr, pOut);
  // A's own descendants do not reach into B either.
  IF_DOMNode *pA = nodeOf(db.db(), ids.a);
  EXPECT_EQ(TK_OK, pA->getDescendantElement(db.db(), 2, &pOut));
  EXPECT_EQ(nullptr, pOut);
  IF_DOMNode *pB = nodeOf(db.db(), ids.b);
  EXPECT_EQ(TK_OK, pB->getDescendantElement(db.db(), 2, &pOut));
  EXPECT_EQ(ids.b2, idOf(db.db(), pOut));
  pOut->Release();
  pB->Release();
  pA->Release();
  pC->Release();
}

TEST(DomTreeMends, CompareReadsEveryNodeType) {
  TreeDb one;
  TreeDb two;
  ASSERT_EQ(TK_OK, one.create());
  ASSERT_EQ(TK_OK, two.create());
  const Built a = build(one.db(), "abc");
  const Built b = build(two.db(), "abd");
  ASSERT_EQ(a.t, b.t);
  struct Case {
    TKUINT64 ui64Left;
    TKUINT64 ui64Right;
    bool bSameDb;
    TKUINT uiResult;
    const char *pszMsg;
  };
  const Case cases[] = {
      // Two text nodes that differ only in their value.
      {a.t, b.t, false, 1, "Data Value mismatch"},
      // An element against itself, and two databases' equal elements.
      {a.a, a.a, true, 0, ""},
      {a.a, b.a, false, 0, ""},
      // Comments are compared to their sibling links.
      {a.c, a.c, true, 0, ""},
      {a.c, b.c, false, 0, ""},
      {a.c, a.t, true, 1, "Node Type mismatch"},
      {a.a, a.b, true, 1, "Name Id mismatch"},
      {a.b2, a.a, true, 1, "Node Id mismatch"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.ui64Left) + " against " + std::to_string(c.ui64Right));
    F_Db *pRightDb = c.bSameDb ? one.db() : two.db();
    IF_DOMNode *pLeft = nodeOf(one.db(), c.ui64Left);
    IF_DOMNode *pRight = nodeOf(pRightDb, c.ui64Right);
    char szMsg[64];
    memset(szMsg, 'x', sizeof(szMsg));
    TKUINT uiResult = 9;
    EXPECT_EQ(TK_OK,
              pLeft->compareNode(pRight, one.db(), pRightDb, szMsg, sizeof(szMsg), &uiResult));
    EXPECT_EQ(c.uiResult, uiResult);
    EXPECT_STREQ(c.pszMsg, szMsg);
    pLeft->Release();
    pRight->Release();
  }
  // A comment after A in the second database: the two A elements differ
  // only in their next sibling, the two C comments in their previous one.
  IF_DOMNode *pAtwo = nodeOf(two.db(), b.a);
  IF_DOMNode *pExtra = nullptr;
  ASSERT_EQ(TK_OK, pAtwo->createNode(two.db(), COMMENT_NODE, 0, AMBX_NEXT_SIB, &pExtra, nullptr));
  IF_DOMNode *pAone = nodeOf(one.db(), a.a);
  char szMsg[64];
  TKUINT uiResult = 0;
  EXPECT_EQ(TK_OK, pAone->compareNode(pAtwo, one.db(), two.db(), szMsg, sizeof(szMsg), &uiResult));
  EXPECT_EQ(1u, uiResult);
  EXPECT_STREQ("Next Sibling Node mismatch", szMsg);
  pAone->Release();
  pAtwo->Release();
  IF_DOMNode *pLeft = nodeOf(one.db(), a.c);
  IF_DOMNode *pRight = nodeOf(two.db(), b.c);
  EXPECT_EQ(TK_OK, pLeft->compareNode(pRight, one.db(), two.db(), szMsg, sizeof(szMsg), &uiResult));
  EXPECT_EQ(1u, uiResult);
  EXPECT_STREQ("Previous Sibling Node mismatch", szMsg);
  // A message longer than the buffer is cut with its terminator.
  char szShort[5];
  EXPECT_EQ(TK_OK,
            pLeft->compareNode(pRight, one.db(), two.db(), szShort, sizeof(szShort), &uiResult));
  EXPECT_STREQ("Prev", szShort);
  // A side that cannot be read is a difference naming its status.
  ASSERT_EQ(TK_OK, pRight->deleteNode(two.db()));
  EXPECT_EQ(TK_OK, pLeft->compareNode(pRight, one.db(), two.db(), szMsg, sizeof(szMsg), &uiResult));
  EXPECT_EQ(1u, uiResult);
  EXPECT_STREQ("getNode failed with rc==0xD206.", szMsg);
  pLeft->Release();
  pRight->Release();
  pExtra->Release();
}

TEST(DomTreeMends, AnnotationsAreRefusedBeforeTakingAnId) {
  TreeDb db;
  ASSERT_EQ(TK_OK, db.create());
  F_Db *pDb = db.db();
  IF_DOMNode *pRoot = nullptr;
  TKUINT64 ui64Root = 0;
  ASSERT_EQ(TK_OK, pDb->createRootElement(COLL, 1, &pRoot, &ui64Root));
  ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
  IF_DOMNode *pAnno = nullptr;
  TKUINT64 ui64Anno = 77;
  EXPECT_EQ(TK_ERR_UNSUPPORTED, pRoot->createAnnotation(pDb, &pAnno, &ui64Anno));
  EXPECT_EQ(nullptr, pAnno);
  EXPECT_EQ(TK_OK, pDb->getAbortRC());
  IF_DOMNode *pNext = nullptr;
  TKUINT64 ui64Next = 0;
  ASSERT_EQ(TK_OK, pRoot->createNode(pDb, COMMENT_NODE, 0, AMBX_LAST_CHILD, &pNext, &ui64Next));
  EXPECT_EQ(ui64Root + 1, ui64Next);
  ASSERT_EQ(TK_OK, pDb->transCommit(nullptr));
  bool bHas = true;
  EXPECT_EQ(TK_OK, pRoot->hasAnnotation(pDb, &bHas));
  EXPECT_FALSE(bHas);
  pNext->Release();
  pRoot->Release();
}

} // namespace
