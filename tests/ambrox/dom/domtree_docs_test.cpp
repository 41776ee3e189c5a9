// Walking the documents of a collection from any node: along the chain of
// roots, and through the collection's B-tree for a handle whose document
// was deleted in the same transaction.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ambrox/db/db.h"
#include "ambrox/dom/nodeaccess.h"
#include "support/tree_support.h"

using namespace tree_test;

namespace {

class DomTreeDocs : public ::testing::Test {
protected:
  // Three documents, each a document node with one element and a data
  // node below it (held handles: root and element of each).
  void SetUp() override {
    ASSERT_EQ(TK_OK, m_db.create());
    F_Db *pDb = db();
    ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
    for (int i = 0; i < 3; i++) {
      IF_DOMNode *pDoc = nullptr;
      IF_DOMNode *pElm = nullptr;
      IF_DOMNode *pData = nullptr;
      ASSERT_EQ(TK_OK, pDb->createDocument(COLL, &pDoc, nullptr));
      ASSERT_EQ(TK_OK, pDoc->createChildElement(pDb, 1, AMBX_LAST_CHILD, &pElm, nullptr));
      ASSERT_EQ(TK_OK, pElm->createNode(pDb, DATA_NODE, 0, AMBX_LAST_CHILD, &pData, nullptr));
      m_docs.push_back(idOf(pDb, pDoc));
      m_elms.push_back(idOf(pDb, pElm));
      pDoc->Release();
      pElm->Release();
      pData->Release();
    }
    ASSERT_EQ(TK_OK, pDb->transCommit(nullptr));
  }
  F_Db *db() { return m_db.db(); }
  // The document id a walk from node ui64From gives, or its status.
  RCODE walk(TKUINT64 ui64From, bool bNext, TKUINT64 *pui64Doc) {
    IF_DOMNode *pFrom = nodeOf(db(), ui64From);
    if (!pFrom) {
      return TK_ERR_FAILURE;
    }
    IF_DOMNode *pDoc = nullptr;
    RCODE rc =
        bNext ? pFrom->getNextDocument(db(), &pDoc) : pFrom->getPreviousDocument(db(), &pDoc);
    *pui64Doc = rc == TK_OK ? idOf(db(), pDoc) : 0;
    if (pDoc) {
      pDoc->Release();
    }
    pFrom->Release();
    return rc;
  }
  TreeDb m_db;
  std::vector<TKUINT64> m_docs;
  std::vector<TKUINT64> m_elms;
};

TEST_F(DomTreeDocs, AlongTheChainOfRoots) {
  struct Case {
    TKUINT64 ui64From;
    bool bNext;
    RCODE rc;
    TKUINT64 ui64Doc;
  };
  const Case cases[] = {
      {m_elms[1], true, 0, m_docs[2]},
      {m_elms[1], false, 0, m_docs[0]},
      {m_docs[1], true, 0, m_docs[2]},
      {m_docs[0], false, DB_ERR_DOM_NOT_FOUND, 0},
      {m_elms[2], true, DB_ERR_DOM_NOT_FOUND, 0},
      {m_elms[0] + 1, true, 0, m_docs[1]},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("from " + std::to_string(c.ui64From) + (c.bNext ? " next" : " previous"));
    TKUINT64 ui64Doc = 0;
    EXPECT_EQ(c.rc, walk(c.ui64From, c.bNext, &ui64Doc));
    EXPECT_EQ(c.ui64Doc, ui64Doc);
  }
  // A root has no siblings, whatever the chain holds.
  IF_DOMNode *pRoot = nodeOf(db(), m_docs[1]);
  IF_DOMNode *pOut = nullptr;
  EXPECT_EQ(DB_ERR_DOM_NOT_FOUND, pRoot->getNextSibling(db(), &pOut));
  EXPECT_EQ(DB_ERR_DOM_NOT_FOUND, pRoot->getPreviousSibling(db(), &pOut));
  pRoot->Release();
}

// Handles kept on a node of a document that the same transaction deletes
// find their neighbours through the B-tree.
TEST_F(DomTreeDocs, FromADocumentDeletedInTheTransaction) {
  struct Case {
    int iDeleted;
    bool bFromRoot;
    bool bNext;
    RCODE rc;
    int iExpected; // -1: none
  };
  const Case cases[] = {
      {1, false, true, 0, 2},  {1, false, false, 0, 0},
      {1, true, true, 0, 2},   {0, false, false, DB_ERR_DOM_NOT_FOUND, -1},
      {0, true, true, 0, 1},   {2, false, true, DB_ERR_DOM_NOT_FOUND, -1},
      {2, false, false, 0, 1}, {2, true, false, 0, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("document " + std::to_string(c.iDeleted) + (c.bFromRoot ? " root" : " element") +
                 (c.bNext ? " next" : " previous"));
    F_Db *pDb = db();
    ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
    IF_DOMNode *pHeld = nodeOf(pDb, c.bFromRoot ? m_docs[c.iDeleted] : m_elms[c.iDeleted]);
    IF_DOMNode *pRoot = nodeOf(pDb, m_docs[c.iDeleted]);
    ASSERT_NE(nullptr, pHeld);
    ASSERT_EQ(TK_OK, pRoot->deleteNode(pDb));
    pRoot->Release();
    // A node made after the deletion is found by its entry too.
    IF_DOMNode *pOut = nullptr;
    const RCODE rc =
        c.bNext ? pHeld->getNextDocument(pDb, &pOut) : pHeld->getPreviousDocument(pDb, &pOut);
    EXPECT_EQ(c.rc, rc);
    if (c.iExpected >= 0) {
      EXPECT_EQ(m_docs[c.iExpected], idOf(pDb, pOut));
    }
    if (pOut) {
      pOut->Release();
    }
    pHeld->Release();
    ASSERT_EQ(TK_OK, pDb->transAbort());
  }
}

TEST_F(DomTreeDocs, DeletingDocumentsMovesTheCollectionsEnds) {
  F_Db *pDb = db();
  auto ends = [&](TKUINT64 *pFirst, TKUINT64 *pLast) {
    IF_DOMNode *p = nullptr;
    *pFirst = pDb->getFirstDocument(COLL, &p) == TK_OK ? idOf(pDb, p) : 0;
    *pLast = pDb->getLastDocument(COLL, &p) == TK_OK ? idOf(pDb, p) : 0;
    if (p) {
      p->Release();
    }
  };
  TKUINT64 ui64First = 0;
  TKUINT64 ui64Last = 0;
  IF_DOMNode *pRoot = nodeOf(pDb, m_docs[0]);
  ASSERT_EQ(TK_OK, pRoot->deleteNode(pDb));
  pRoot->Release();
  ends(&ui64First, &ui64Last);
  EXPECT_EQ(m_docs[1], ui64First);
  EXPECT_EQ(m_docs[2], ui64Last);
  // The second document has lost its previous one.
  TKUINT64 ui64Doc = 0;
  EXPECT_EQ(DB_ERR_DOM_NOT_FOUND, walk(m_elms[1], false, &ui64Doc));
  pRoot = nodeOf(pDb, m_docs[2]);
  ASSERT_EQ(TK_OK, pRoot->deleteNode(pDb));
  pRoot->Release();
  ends(&ui64First, &ui64Last);
  EXPECT_EQ(m_docs[1], ui64First);
  EXPECT_EQ(m_docs[1], ui64Last);
  pRoot = nodeOf(pDb, m_docs[1]);
  ASSERT_EQ(TK_OK, pRoot->deleteNode(pDb));
  pRoot->Release();
  ends(&ui64First, &ui64Last);
  EXPECT_EQ(0u, ui64First);
  EXPECT_EQ(0u, ui64Last);
  // Nothing of the documents is left in the collection, before and after
  // a reopen.
  for (int iPass = 0; iPass < 2; iPass++) {
    for (TKUINT64 ui64Id = m_docs[0]; ui64Id <= m_elms[2] + 1; ui64Id++) {
      IF_DOMNode *p = nodeOf(m_db.db(), ui64Id);
      EXPECT_EQ(nullptr, p) << ui64Id;
      if (p) {
        p->Release();
      }
    }
    ASSERT_EQ(TK_OK, m_db.reopen());
  }
}

} // namespace
