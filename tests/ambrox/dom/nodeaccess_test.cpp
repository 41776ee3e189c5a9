// Node access: documents, the transaction rule, stale handles, attribute
// items, attribute/prefix/flag edits, their log packets, and the mended
// faults. Databases come from dbCreate and dbOpen (support/doc_db.h).
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ambrox/db/db.h"
#include "ambrox/dom/dict.h"
#include "ambrox/dom/nodeaccess.h"
#include "ambrox/dom/noderecord.h"
#include "ambrox/dom/nodestreams.h"
#include "support/doc_build.h"
#include "support/doc_db.h"

using namespace doc_test;

namespace {

// Drives node access on test databases through the public handles, then looks past them into
// cached node versions, the changed-document list and the log packets. The fixture gives each test
// a freshly made database and one handle. Tests build nodes inside an explicit update transaction,
// or let an operation run in a transaction of its own, and then check the result in the cache,
// through a second handle, or after closing and reopening the database. The node cache is global
// state, so its counters and lists are read with the cache mutex held. A refusal can leave an
// abort status in the transaction, and many tests are arranged around that: once it is set, the
// transaction can be ended by an abort but not by a commit.
class NodeAccessTest : public ::testing::Test {
protected:
  // A fatal failure here makes gtest skip the test body, so the tests can use db() without
  // checking that the database was made.
  void SetUp() override { ASSERT_EQ(TK_OK, m_db.create()); }
  F_Db *db() { return m_db.db(); }
  // A root element named uiNameId in a transaction of its own.
  TKUINT64 newRoot(TKUINT uiNameId = 1) {
    // Uses EXPECT rather than ASSERT because ASSERT returns without a value and cannot stand in a
    // function that returns one. On failure the id stays 0 and the test goes on, with the failure
    // recorded. The handle is released at once, so the caller keeps an id and must fetch the node
    // again when it needs a handle.
    IF_DOMNode *pRoot = nullptr;
    TKUINT64 ui64Id = 0;
    EXPECT_EQ(TK_OK, db()->createRootElement(COLL, uiNameId, &pRoot, &ui64Id));
    if (pRoot) {
      pRoot->Release();
    }
    return ui64Id;
  }
  // The list belongs to the database object, not to a handle or to the caller. It is fetched
  // through m_db on each call, so the pointer is never kept across a reopen.
  F_NodeList *changedDocs() { return m_db.database()->m_pDocDatabase->m_pChangedDocList; }
  DocDb m_db;
};

// The derived fixtures add nothing to the base. They exist so that each group of tests gets its
// own suite name and can be selected or read in the results separately.
class NodeAccessRoundTrip : public NodeAccessTest {};
class NodeAccessDocuments : public NodeAccessTest {};
class NodeAccessTransRule : public NodeAccessTest {};
class NodeAccessItems : public NodeAccessTest {};
class NodeAccessAttrEdits : public NodeAccessTest {};
class NodeAccessLog : public NodeAccessTest {};
class NodeAccessMends : public NodeAccessTest {};

// ---------------------------------------------------------------------------
// Round trip
// ---------------------------------------------------------------------------

std::vector<TKBYTE> bytesOf(TKUINT uiLen, TKBYTE ucSeed) {
  // The step of 7 has no common factor with 256, so a byte value comes back only after 256
  // positions and a shifted or cut payload shows up in a comparison. bytesOf(9, 2) gives 2, 9, 16
  // and so on up to 58; larger sums wrap when cast to a byte.
  std::vector<TKBYTE> out(uiLen);
  for (TKUINT ui = 0; ui < uiLen; ui++) {
    out[ui] = static_cast<TKBYTE>(ucSeed + ui * 7);
  }
  return out;
}

// Keeps the plain characters, without a length byte or NUL. The stored form of a text adds both,
// so "123456789" takes 9 + 2 = 11 bytes and no longer fits inline, while "abc" takes 5 and does.
AttrModel textAttr(TKUINT uiNameId, const std::string &text) {
  AttrModel a;
  a.uiNameId = uiNameId;
  a.bytes.assign(text.begin(), text.end());
  return a;
}

// The sign is kept apart from the magnitude, as in setNumber64: -5 is passed as 5 with bNeg true,
// never as a negative value, because ui64Mag is unsigned.
AttrModel numberAttr(TKUINT uiNameId, TKUINT64 ui64Mag, bool bNeg) {
  AttrModel a;
  a.uiNameId = uiNameId;
  a.bNumber = true;
  a.ui64Magnitude = ui64Mag;
  a.bNeg = bNeg;
  return a;
}

// The name id seeds the bytes, so attributes with different ids get different contents. Attribute
// 150 starts with 150 and 151 with 151; a payload returned for the wrong name would not match.
AttrModel binaryAttr(TKUINT uiNameId, TKUINT uiLen) {
  AttrModel a;
  a.uiNameId = uiNameId;
  a.bytes = bytesOf(uiLen, static_cast<TKBYTE>(uiNameId));
  return a;
}

// Builds a document of nested elements below a new root element (inside the
// handle's update transaction): every element has attributes of each kind
// and size, one element a text value, one data node a value too long to be
// kept in memory when read.
void buildDocument(F_Db *pDb, TKUINT uiSeed, NodeModel *pModel) {
  // The function returns void because the ASSERT macros need it. A failed ASSERT leaves this
  // function but not the test that called it, so callers check HasFailure() before they use the
  // model, which may be half filled.
  IF_DOMNode *pIfRoot = nullptr;
  TKUINT64 ui64RootId = 0;
  ASSERT_EQ(TK_OK, pDb->createRootElement(COLL, 1 + uiSeed % 50, &pIfRoot, &ui64RootId));
  F_DOMNode *pRoot = static_cast<F_DOMNode *>(pIfRoot);
  pModel->ui64Id = ui64RootId;
  // The seed shifts the root's name id within 1 to 50, which keeps it clear of the 100 and 150
  // ranges used below for number and binary attributes. Seed 0 gives 1, seed 7 gives 8.
  pModel->uiNameId = 1 + uiSeed % 50;
  // A root element made without a document node above it is its own document, so its node id
  // doubles as the document id. All the nodes below carry the same id.
  pModel->ui64DocumentId = ui64RootId;
  // The values sit on the borders between storage forms: up to 8 stored bytes stay inside the
  // item, from 9 on they move to a buffer. The number for 102 depends on the seed, 70000 for seed
  // 0 and 7070021 for seed 7, so that documents differ from each other.
  pModel->attrs = {textAttr(2, "abc"),        // inline
                   textAttr(3, "123456789"),  // 11 stored bytes
                   numberAttr(100, 5, false), // one byte
                   numberAttr(101, 5, true),  // stored number 85
                   numberAttr(102, uiSeed * 1000003ull + 70000, false),
                   binaryAttr(150, 8),     // inline limit
                   binaryAttr(151, 9),     // first buffer size
                   binaryAttr(152, 5000)}; // a long payload
  // Index 1 is attribute 3 and index 5 is attribute 150. These positions follow the list above, so
  // inserting an entry there means changing them too. Prefix and flags have to be in the model
  // before the loop below hands each entry to setAttr.
  pModel->attrs[1].uiPrefixId = PREFIX_1;
  pModel->attrs[5].uiModeFlags = NODE_READ_ONLY;
  for (AttrModel &a : pModel->attrs) {
    ASSERT_EQ(TK_OK, setAttr(pDb, pRoot, &a));
  }
  // Child 0 has the name id 10 and no value, child 1 has a text value, and child 2 gets a data
  // node beneath it. Their number attribute 103 takes the values 0, 1 and 2, so zero is covered as
  // well.
  for (TKUINT uiChild = 0; uiChild < 3; uiChild++) {
    NodeModel child;
    child.eType = ELEMENT_NODE;
    child.uiNameId = 10 + uiChild;
    child.ui64ParentId = ui64RootId;
    child.ui64DocumentId = ui64RootId;
    if (uiChild == 1) {
      child.value = storedText("element value " + std::to_string(uiSeed));
      child.uiDataType = TEXT_DATA_TYPE;
    }
    F_DOMNode *pChild = nullptr;
    ASSERT_EQ(TK_OK, addChild(pDb, pRoot, ELEMENT_NODE, child.uiNameId, child.value,
                              child.uiDataType, &pChild));
    // The id exists only once the node was created, so it is copied from the cached node into the
    // model here, before the handle is released.
    child.ui64Id = pChild->m_pCachedNode->getNodeId();
    child.attrs = {textAttr(4, "child"), numberAttr(103, uiChild, false), binaryAttr(153, 40)};
    for (AttrModel &a : child.attrs) {
      ASSERT_EQ(TK_OK, setAttr(pDb, pChild, &a));
    }
    if (uiChild == 2) {
      NodeModel grand;
      grand.eType = DATA_NODE;
      grand.ui64ParentId = child.ui64Id;
      grand.ui64DocumentId = ui64RootId;
      // At 200000 bytes the value is over the size that is kept in memory when a node is read.
      // ValueKeptInEntryIsRewrittenWithTheNode relies on this and asserts the matching flag; a
      // shorter value would make that test stop there.
      grand.value = bytesOf(200000, static_cast<TKBYTE>(uiSeed));
      grand.uiDataType = BINARY_DATA_TYPE;
      F_DOMNode *pGrand = nullptr;
      ASSERT_EQ(TK_OK, addChild(pDb, pChild, DATA_NODE, 0, grand.value, grand.uiDataType, &pGrand));
      grand.ui64Id = pGrand->m_pCachedNode->getNodeId();
      pGrand->Release();
      // push_back copies the model, so the grandchild has to be complete before this line and the
      // child before it is added to pModel below. Anything set on the local variables afterwards
      // would be missing from the copy that is compared.
      child.children.push_back(grand);
    }
    pChild->Release();
    pModel->children.push_back(child);
  }
  pRoot->Release();
}

// Compares the same three models at four stages, each with less left in memory than the one
// before: dirty versions, committed versions seen through a second handle, a reopened database,
// and an emptied node cache. The stage at which the comparison first fails tells which step lost
// the data.
TEST_F(NodeAccessRoundTrip, DocumentsSurviveCommitCloseAndReopen) {
  std::vector<NodeModel> docs(3);
  ASSERT_EQ(TK_OK, db()->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
  for (TKUINT ui = 0; ui < docs.size(); ui++) {
    buildDocument(db(), ui, &docs[ui]);
    // An ASSERT that failed inside buildDocument returned from that function alone. Without this
    // check the loop would go on and compare trees against an incomplete model.
    ASSERT_FALSE(HasFailure());
  }
  // Read back inside the transaction (the dirty versions) ...
  for (const NodeModel &doc : docs) {
    EXPECT_EQ("", compareTree(db(), doc));
  }
  ASSERT_EQ(TK_OK, db()->transCommit(nullptr));
  // ... after the commit, through another handle ...
  F_Db *pOther = m_db.newHandle();
  ASSERT_NE(nullptr, pOther);
  for (const NodeModel &doc : docs) {
    EXPECT_EQ("", compareTree(pOther, doc));
  }
  // ... after the database was closed and opened again ...
  ASSERT_EQ(TK_OK, m_db.reopen());
  for (const NodeModel &doc : docs) {
    EXPECT_EQ("", compareTree(db(), doc));
  }
  // ... and after its cached nodes were dropped.
  f_mutexLock(gv_AmbxNodeCacheData.hNodeCacheMutex);
  // The cache mutex is taken just before this call and given back just after it, as the call
  // changes the lists of the shared cache. It must not still be held in the comparison below,
  // which reads nodes through the cache again.
  m_db.database()->m_pDocDatabase->freeNodeCache();
  f_mutexUnlock(gv_AmbxNodeCacheData.hNodeCacheMutex);
  for (const NodeModel &doc : docs) {
    EXPECT_EQ("", compareTree(db(), doc));
  }
  // The document chain and the first and last ids.
  IF_DOMNode *pDoc = nullptr;
  // Documents of a collection are chained through their sibling ids in the order they were made.
  // The first must be docs[0], the last docs[2], and the last one's previous sibling docs[1].
  ASSERT_EQ(TK_OK, db()->getFirstDocument(COLL, &pDoc));
  EXPECT_EQ(docs[0].ui64Id, static_cast<F_DOMNode *>(pDoc)->m_pCachedNode->getNodeId());
  ASSERT_EQ(TK_OK, db()->getLastDocument(COLL, &pDoc));
  EXPECT_EQ(docs[2].ui64Id, static_cast<F_DOMNode *>(pDoc)->m_pCachedNode->getNodeId());
  EXPECT_EQ(docs[1].ui64Id,
            static_cast<F_DOMNode *>(pDoc)->m_pCachedNode->m_nodeInfo.ui64PrevSibId);
  pDoc->Release();
}

// A data node whose value stays in its entry (too long for memory) keeps
// it when a change of the node is written back.
TEST_F(NodeAccessRoundTrip, ValueKeptInEntryIsRewrittenWithTheNode) {
  NodeModel doc;
  ASSERT_EQ(TK_OK, db()->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
  buildDocument(db(), 7, &doc);
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(TK_OK, db()->transCommit(nullptr));
  ASSERT_EQ(TK_OK, m_db.reopen());
  // Child 2 of the root holds the one data node, so this path leads to the 200000-byte value. The
  // reopen before it makes getNode read the node from storage instead of finding the version that
  // was just written.
  const TKUINT64 ui64DataId = doc.children[2].children[0].ui64Id;
  F_DOMNode *pData = nullptr;
  ASSERT_EQ(TK_OK, db()->getNode(COLL, ui64DataId, &pData));
  // Guards the point of the test: the flag says that the value was left in the entry. If the value
  // were in memory, writing the node back would not need to fetch it and the check would prove
  // nothing.
  ASSERT_NE(0u, pData->m_pCachedNode->m_uiFlags & NODE_VALUE_IN_BTREE);
  // Runs without an open transaction, so it makes and commits its own. The node is written back
  // for the sake of one flag, and that rewrite has to carry the long value along from the old
  // entry.
  ASSERT_EQ(TK_OK, pData->addModeFlags(db(), NODE_MODE_FLAG_4));
  pData->Release();
  ASSERT_EQ(TK_OK, m_db.reopen());
  EXPECT_EQ("", compareTree(db(), doc));
  ASSERT_EQ(TK_OK, db()->getNode(COLL, ui64DataId, &pData));
  EXPECT_NE(0u, pData->m_pCachedNode->m_uiFlags & NODE_MODE_FLAG_4);
  pData->Release();
}

// ---------------------------------------------------------------------------
// Documents
// ---------------------------------------------------------------------------

TEST(NodeAccessDocumentCases, CreationAndLinks) {
  // A case returns nothing, so ASSERT may be used inside the lambdas. A fatal failure there ends
  // that case alone, and the loop goes on with the next one. A plain TEST is used because each
  // case makes its own database.
  struct Case {
    const char *pszName;
    std::function<void(F_Db *)> run;
  };
  const Case cases[] = {
      {"empty collection has no first or last document",
       [](F_Db *pDb) {
         IF_DOMNode *p = nullptr;
         EXPECT_EQ(DB_ERR_DOM_NOT_FOUND, pDb->getFirstDocument(COLL, &p));
         EXPECT_EQ(DB_ERR_DOM_NOT_FOUND, pDb->getLastDocument(COLL, &p));
         EXPECT_EQ(nullptr, p);
       }},
      {"first document is first and last, without previous sibling",
       [](F_Db *pDb) {
         IF_DOMNode *pDoc = nullptr;
         TKUINT64 ui64Id = 0;
         // No transaction is open, so the call commits in one of its own. That is why the lookups
         // below, which are separate operations, already find the document.
         ASSERT_EQ(TK_OK, pDb->createDocument(COLL, &pDoc, &ui64Id));
         F_CachedNode *pNode = static_cast<F_DOMNode *>(pDoc)->m_pCachedNode;
         EXPECT_EQ(DOCUMENT_NODE, pNode->getNodeType());
         EXPECT_EQ(ui64Id, pNode->m_nodeInfo.ui64DocumentId);
         // A previous sibling id of 0 stands for "none", so the first document of a collection has
         // nothing before it in the chain.
         EXPECT_EQ(0u, pNode->m_nodeInfo.ui64PrevSibId);
         IF_DOMNode *pFirst = nullptr;
         IF_DOMNode *pLast = nullptr;
         ASSERT_EQ(TK_OK, pDb->getFirstDocument(COLL, &pFirst));
         ASSERT_EQ(TK_OK, pDb->getLastDocument(COLL, &pLast));
         EXPECT_EQ(ui64Id, static_cast<F_DOMNode *>(pFirst)->m_pCachedNode->getNodeId());
         EXPECT_EQ(ui64Id, static_cast<F_DOMNode *>(pLast)->m_pCachedNode->getNodeId());
         pFirst->Release();
         pLast->Release();
         pDoc->Release();
       }},
      {"second document links to the first",
       [](F_Db *pDb) {
         IF_DOMNode *pRoot = nullptr;
         TKUINT64 ui64First = 0;
         ASSERT_EQ(TK_OK, pDb->createRootElement(COLL, 1, &pRoot, &ui64First));
         pRoot->Release();
         IF_DOMNode *pDoc = nullptr;
         TKUINT64 ui64Second = 0;
         ASSERT_EQ(TK_OK, pDb->createDocument(COLL, &pDoc, &ui64Second));
         // Creating the second document changes two nodes: the new one gets its previous id, and
         // the first one gets its next id. The first is fetched again below because its earlier
         // handle was released.
         EXPECT_EQ(ui64First,
                   static_cast<F_DOMNode *>(pDoc)->m_pCachedNode->m_nodeInfo.ui64PrevSibId);
         F_DOMNode *pFirst = nullptr;
         ASSERT_EQ(TK_OK, pDb->getNode(COLL, ui64First, &pFirst));
         EXPECT_EQ(ui64Second, pFirst->m_pCachedNode->m_nodeInfo.ui64NextSibId);
         pFirst->Release();
         pDoc->Release();
       }},
      {"purged element definition refused, transaction must abort",
       [](F_Db *pDb) {
         // The explicit transaction is what makes the abort status visible. With an automatic one
         // the failed call would already have aborted it, and getAbortRC could not be checked. The
         // commit then returns its own status, DB_ERR_ABORT_TRANS, and not the original cause.
         ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
         IF_DOMNode *p = nullptr;
         TKUINT64 ui64Id = 0;
         EXPECT_EQ(DB_ERR_ELEMENT_PURGED, pDb->createRootElement(COLL, ELM_PURGED, &p, &ui64Id));
         EXPECT_EQ(DB_ERR_ELEMENT_PURGED, pDb->getAbortRC());
         EXPECT_EQ(DB_ERR_ABORT_TRANS, pDb->transCommit(nullptr));
         EXPECT_EQ(TK_OK, pDb->transAbort());
       }},
      {"undefined element refused with the dictionary's status",
       [](F_Db *pDb) {
         IF_DOMNode *p = nullptr;
         TKUINT64 ui64Id = 0;
         // Runs in an automatic transaction. The check after it shows that a failing operation
         // ends the transaction it started and does not leave the handle inside it.
         EXPECT_EQ(DB_ERR_BAD_ELEMENT_NUMBER, pDb->createRootElement(COLL, 5000, &p, &ui64Id));
         EXPECT_EQ(AMBX_NO_TRANS, pDb->getTransType());
       }},
      {"maintenance collection refused",
       [](F_Db *pDb) {
         IF_DOMNode *p = nullptr;
         TKUINT64 ui64Id = 0;
         EXPECT_EQ(TK_ERR_ILLEGAL_OP, pDb->createDocument(AMBX_MAINT_COLLECTION, &p, &ui64Id));
         EXPECT_EQ(TK_ERR_ILLEGAL_OP,
                   pDb->createRootElement(AMBX_MAINT_COLLECTION, 1, &p, &ui64Id));
       }},
      {"unique child elements flag from the definition",
       [](F_Db *pDb) {
         IF_DOMNode *p = nullptr;
         TKUINT64 ui64Id = 0;
         ASSERT_EQ(TK_OK, pDb->createRootElement(COLL, ELM_UNIQUE, &p, &ui64Id));
         EXPECT_NE(0u,
                   static_cast<F_DOMNode *>(p)->m_pCachedNode->m_uiFlags & NODE_UNIQUE_CHILD_ELMS);
         p->Release();
       }},
      {"caller's id ignored without the rebuild flag",
       [](F_Db *pDb) {
         IF_DOMNode *p = nullptr;
         // Starts at a nonzero value on purpose, since the parameter can carry a wish for an id.
         // Without DBF_REBUILD_IDS the value is overwritten with the id that was assigned;
         // RebuildIdOfTheFirstRoot covers the other side, where 500 is honoured.
         TKUINT64 ui64Id = 777;
         ASSERT_EQ(TK_OK, pDb->createDocument(COLL, &p, &ui64Id));
         EXPECT_NE(777u, ui64Id);
         p->Release();
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pszName);
    // Each case starts from an empty collection.
    DocDb fresh;
    ASSERT_EQ(TK_OK, fresh.create());
    c.run(fresh.db());
  }
}

TEST_F(NodeAccessDocuments, GetDocumentFlagsOverFiveDocumentsOneDeleted) {
  std::vector<TKUINT64> roots;
  TKUINT64 ui64Child = 0;
  ASSERT_EQ(TK_OK, db()->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
  for (int i = 0; i < 5; i++) {
    IF_DOMNode *pRoot = nullptr;
    TKUINT64 ui64Id = 0;
    ASSERT_EQ(TK_OK, db()->createRootElement(COLL, 1, &pRoot, &ui64Id));
    roots.push_back(ui64Id);
    // Each document has a child, so that ids of non-roots lie between.
    F_DOMNode *pChild = nullptr;
    ASSERT_EQ(TK_OK,
              addChild(db(), static_cast<F_DOMNode *>(pRoot), ELEMENT_NODE, 2, {}, 0, &pChild));
    if (i == 1) {
      // Remembers the child of the second document as an id that lies between roots[1] and
      // roots[2]. With roots[2] purged, a search upward from it has to pass that gap, and the
      // child left behind there, before it reaches roots[3].
      ui64Child = pChild->m_pCachedNode->getNodeId();
    }
    pChild->Release();
    pRoot->Release();
  }
  ASSERT_EQ(TK_OK, db()->transCommit(nullptr));
  // The third document's root goes (its child stays behind as an entry).
  ASSERT_EQ(TK_OK, db()->purgeNode(COLL, roots[2]));

  struct Case {
    // ui64Expect is compared only when rc is TK_OK, so the refused cases carry a 0 there as
    // filler.
    TKUINT uiFlags;
    TKUINT64 ui64Id;
    RCODE rc;
    TKUINT64 ui64Expect;
  };
  // EXACT accepts just the id of an existing document, INCL takes the id itself or the next
  // document above it, and EXCL starts strictly above it. From roots[0], INCL would stay there
  // while EXCL moves to roots[1]. A start past the end, such as roots[4] + 100, finds nothing, and
  // an unknown flag is an illegal operation.
  const Case cases[] = {
      {NODE_SEARCH_EXACT, roots[0], TK_OK, roots[0]},
      {NODE_SEARCH_EXACT, ui64Child, DB_ERR_DOM_NOT_FOUND, 0},
      {NODE_SEARCH_EXACT, roots[2], DB_ERR_DOM_NOT_FOUND, 0},
      {NODE_SEARCH_INCL, roots[1], TK_OK, roots[1]},
      {NODE_SEARCH_INCL, ui64Child, TK_OK, roots[3]}, // between two documents
      {NODE_SEARCH_INCL, roots[2], TK_OK, roots[3]},  // the deleted one
      {NODE_SEARCH_INCL, roots[4] + 100, DB_ERR_DOM_NOT_FOUND, 0},
      {NODE_SEARCH_EXCL, roots[0], TK_OK, roots[1]},
      {NODE_SEARCH_EXCL, ui64Child, TK_OK, roots[3]},
      {NODE_SEARCH_EXCL, roots[4], DB_ERR_DOM_NOT_FOUND, 0},
      {NODE_SEARCH_FIRST, 0, TK_OK, roots[0]},
      {NODE_SEARCH_LAST, 0, TK_OK, roots[4]},
      {0x1234, 0, TK_ERR_ILLEGAL_OP, 0},
  };
  // The same table runs twice. In the first round each call opens and ends its own transaction,
  // and in the second all of them join one update transaction. The answers must not depend on
  // that.
  for (bool bInUpdate : {false, true}) {
    if (bInUpdate) {
      ASSERT_EQ(TK_OK, db()->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
    }
    for (const Case &c : cases) {
      SCOPED_TRACE(std::to_string(c.uiFlags) + " " + std::to_string(c.ui64Id));
      IF_DOMNode *pDoc = nullptr;
      EXPECT_EQ(c.rc, db()->getDocument(COLL, c.uiFlags, c.ui64Id, &pDoc));
      if (c.rc == TK_OK && pDoc) {
        EXPECT_EQ(c.ui64Expect, static_cast<F_DOMNode *>(pDoc)->m_pCachedNode->getNodeId());
      }
      // Tested on the pointer and not on the status, so that a handle returned together with an
      // unexpected status is still released.
      if (pDoc) {
        pDoc->Release();
      }
    }
    if (bInUpdate) {
      ASSERT_EQ(TK_OK, db()->transAbort());
    }
  }
  IF_DOMNode *pNone = nullptr;
  EXPECT_EQ(DB_ERR_BAD_COLLECTION, db()->getDocument(4321, NODE_SEARCH_FIRST, 0, &pNone));
}

// Releasing the last reference puts the object on the free list with count
// 1 and drops its version's use.
TEST_F(NodeAccessDocuments, ReleaseRecyclesTheHandle) {
  const TKUINT64 ui64Id = newRoot();
  F_DOMNode *pNode = nullptr;
  ASSERT_EQ(TK_OK, db()->transBegin(AMBX_READ_TRANS, 255, 0, nullptr));
  ASSERT_EQ(TK_OK, db()->getNode(COLL, ui64Id, &pNode));
  // Kept as a bare pointer so the version can still be looked at after the handle has let go of
  // it. The open read transaction spans the whole comparison.
  F_CachedNode *pCached = pNode->m_pCachedNode;
  f_mutexLock(gv_AmbxNodeCacheData.hNodeCacheMutex);
  const TKUINT uiUses = pCached->getUseCount();
  f_mutexUnlock(gv_AmbxNodeCacheData.hNodeCacheMutex);
  // Release returns 0 because the last reference is gone, yet getRefCount below gives 1: the
  // object is not deleted but parked at the head of the manager's free list, ready to be handed
  // out again. It must no longer point to a version, or the parked object would keep it pinned.
  EXPECT_EQ(0, pNode->Release());
  f_mutexLock(gv_AmbxNodeCacheData.hNodeCacheMutex);
  EXPECT_EQ(uiUses - 1, pCached->getUseCount());
  EXPECT_EQ(pNode, ambNodeCacheMgr()->m_pFirstDOMNode);
  EXPECT_EQ(1, pNode->getRefCount());
  EXPECT_EQ(nullptr, pNode->m_pCachedNode);
  f_mutexUnlock(gv_AmbxNodeCacheData.hNodeCacheMutex);
  ASSERT_EQ(TK_OK, db()->transAbort());
}

// A 256th dictionary document in one transaction is refused; the same
// document changed again costs no new entry.
TEST_F(NodeAccessDocuments, ChangedDictionaryDocumentsAreLimited) {
  ASSERT_EQ(TK_OK, db()->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
  IF_DOMNode *pFirst = nullptr;
  // Fills the list exactly to its limit. Each new document of the dictionary collection takes one
  // place, and the first handle is kept so that the same document can be changed again below.
  for (TKUINT ui = 0; ui < NODE_LIST_MAX; ui++) {
    IF_DOMNode *pDoc = nullptr;
    TKUINT64 ui64Id = 0;
    ASSERT_EQ(TK_OK, db()->createDocument(AMBX_DICT_COLLECTION, &pDoc, &ui64Id)) << ui;
    if (!pFirst) {
      pFirst = pDoc;
    } else {
      pDoc->Release();
    }
  }
  EXPECT_EQ(NODE_LIST_MAX, changedDocs()->getCount());
  // The document is already on the list, so the change is accepted even though no place is free.
  // The count staying at the limit shows that the lookup comes before the check for room.
  ASSERT_EQ(TK_OK, static_cast<F_DOMNode *>(pFirst)->addModeFlags(db(), NODE_MODE_FLAG_4));
  EXPECT_EQ(NODE_LIST_MAX, changedDocs()->getCount());
  IF_DOMNode *pDoc = nullptr;
  TKUINT64 ui64Id = 0;
  EXPECT_EQ(DB_ERR_NODE_LIST_FULL, db()->createDocument(AMBX_DICT_COLLECTION, &pDoc, &ui64Id));
  EXPECT_EQ(DB_ERR_NODE_LIST_FULL, db()->getAbortRC());
  pFirst->Release();
  ASSERT_EQ(TK_OK, db()->transAbort());
  // The abort empties the list together with undoing the documents. Entries left over would count
  // against the limit of the next transaction.
  EXPECT_EQ(0u, changedDocs()->getCount());
}

// The changed-document list keeps its entries sorted and remembers the last
// one; removal by value and by position.
TEST_F(NodeAccessDocuments, ChangedDocumentList) {
  F_NodeList list;
  // Six values but five different ones: the second 10 is found and adds nothing. With the entry of
  // the data collection added below, the count comes to 6.
  const TKUINT64 ids[] = {40, 10, 30, 20, 10, 50};
  for (TKUINT64 ui64 : ids) {
    ASSERT_EQ(TK_OK, list.addNode(AMBX_DICT_COLLECTION, ui64, 0));
  }
  ASSERT_EQ(TK_OK, list.addNode(AMBX_DATA_COLLECTION, 99, 0));
  ASSERT_EQ(6u, list.getCount());
  // The collection is compared before the document id, which is why 99 of the data collection
  // stands ahead of 10 of the dictionary collection.
  const TKUINT64 sorted[] = {99, 10, 20, 30, 40, 50};
  for (TKUINT ui = 0; ui < 6; ui++) {
    EXPECT_EQ(sorted[ui], list.item(ui).ui64DocumentId);
  }
  TKUINT uiPos = 0;
  // With 99, 10 and 20 before it, 30 is at position 3. A failed search still sets the position, to
  // where the entry would be inserted: 35 belongs at 4, in front of 40.
  EXPECT_TRUE(list.findNode(AMBX_DICT_COLLECTION, 30, 0, &uiPos));
  EXPECT_EQ(3u, uiPos);
  EXPECT_FALSE(list.findNode(AMBX_DICT_COLLECTION, 35, 0, &uiPos));
  EXPECT_EQ(4u, uiPos);
  // Two of these four calls remove something, 30 by value and then 99 at position 0. The value 31
  // and position 17 are not in the list and are ignored. That leaves 10, 20, 40 and 50.
  list.removeNode(AMBX_DICT_COLLECTION, 30, 0);
  list.removeNode(AMBX_DICT_COLLECTION, 31, 0);
  list.removeNode(17);
  list.removeNode(0);
  ASSERT_EQ(4u, list.getCount());
  EXPECT_EQ(10u, list.item(0).ui64DocumentId);
  EXPECT_EQ(50u, list.item(3).ui64DocumentId);
  // The remembered entry was cleared by the removals: adding it again
  // searches and finds it absent.
  ASSERT_EQ(TK_OK, list.addNode(AMBX_DICT_COLLECTION, 30, 0));
  EXPECT_EQ(5u, list.getCount());
}

// ---------------------------------------------------------------------------
// Transaction rule
// ---------------------------------------------------------------------------

TEST_F(NodeAccessTransRule, ReadsLeaveNoTransaction) {
  const TKUINT64 ui64Id = newRoot();
  {
    F_DOMNode *pNode = nullptr;
    IF_DOMNode *pIf = nullptr;
    ASSERT_EQ(TK_OK, db()->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
    ASSERT_EQ(TK_OK, db()->getNode(COLL, ui64Id, &pNode));
    // Gives the element attribute 2, which the getAttribute case below looks for. Without it that
    // read would fail and the test could not expect TK_OK from every entry.
    ASSERT_EQ(TK_OK, pNode->createAttribute(db(), 2, &pIf));
    pIf->Release();
    pNode->Release();
    ASSERT_EQ(TK_OK, db()->transCommit(nullptr));
  }
  // Each entry does one read, drops the handle it got, and passes the status back. The table can
  // then run every read twice, once on its own and once within a read transaction.
  const std::vector<std::pair<const char *, std::function<RCODE(F_Db *)>>> reads = {
      {"getNode",
       [&](F_Db *p) {
         F_DOMNode *n = nullptr;
         RCODE rc = p->getNode(COLL, ui64Id, &n);
         if (n) {
           n->Release();
         }
         return rc;
       }},
      {"getNode search",
       [&](F_Db *p) {
         F_DOMNode *n = nullptr;
         RCODE rc = p->getNode(COLL, 0, NODE_SEARCH_FIRST, &n);
         if (n) {
           n->Release();
         }
         return rc;
       }},
      {"getDocument",
       [&](F_Db *p) {
         IF_DOMNode *n = nullptr;
         RCODE rc = p->getDocument(COLL, NODE_SEARCH_INCL, 0, &n);
         if (n) {
           n->Release();
         }
         return rc;
       }},
      {"getFirstDocument",
       [&](F_Db *p) {
         IF_DOMNode *n = nullptr;
         RCODE rc = p->getFirstDocument(COLL, &n);
         if (n) {
           n->Release();
         }
         return rc;
       }},
      {"getAttribute",
       [&](F_Db *p) {
         IF_DOMNode *n = nullptr;
         RCODE rc = p->getAttribute(COLL, ui64Id, 2, &n);
         if (n) {
           n->Release();
         }
         return rc;
       }},
  };
  for (const auto &r : reads) {
    SCOPED_TRACE(r.first);
    EXPECT_EQ(TK_OK, r.second(db()));
    // A read with no transaction open starts one and has to end it again. If it stayed open, the
    // transBegin that follows would not start from a clean handle.
    EXPECT_EQ(AMBX_NO_TRANS, db()->getTransType());
    // Inside a read transaction the read joins it.
    ASSERT_EQ(TK_OK, db()->transBegin(AMBX_READ_TRANS, 255, 0, nullptr));
    EXPECT_EQ(TK_OK, r.second(db()));
    EXPECT_EQ(AMBX_READ_TRANS, db()->getTransType());
    ASSERT_EQ(TK_OK, db()->transAbort());
  }
}

TEST_F(NodeAccessTransRule, ChangesInAReadTransactionAreRefused) {
  const TKUINT64 ui64Id = newRoot();
  ASSERT_EQ(TK_OK, db()->transBegin(AMBX_READ_TRANS, 255, 0, nullptr));
  F_DOMNode *pNode = nullptr;
  ASSERT_EQ(TK_OK, db()->getNode(COLL, ui64Id, &pNode));
  IF_DOMNode *pOut = nullptr;
  TKUINT64 ui64New = 0;
  // These refusals are checked one after another in the same read transaction. That works because
  // none of them sets an abort status, which the loop checks each time; one that did would spoil
  // the entries after it.
  const std::vector<std::pair<const char *, std::function<RCODE()>>> changes = {
      {"createDocument", [&] { return db()->createDocument(COLL, &pOut, &ui64New); }},
      {"createRootElement", [&] { return db()->createRootElement(COLL, 1, &pOut, &ui64New); }},
      {"purgeNode", [&] { return db()->purgeNode(COLL, ui64Id); }},
      {"documentDone", [&] { return db()->documentDone(COLL, ui64Id); }},
      {"createAttribute", [&] { return pNode->createAttribute(db(), 3, &pOut); }},
      {"deleteAttribute", [&] { return pNode->deleteAttribute(db(), 3); }},
      {"setPrefixId", [&] { return pNode->setPrefixId(db(), PREFIX_1); }},
      {"setPrefix", [&] { return pNode->setPrefix(db(), static_cast<const char *>(nullptr)); }},
  };
  for (const auto &c : changes) {
    SCOPED_TRACE(c.first);
    EXPECT_EQ(DB_ERR_READ_TRANS_UPDATE, c.second());
    EXPECT_EQ(AMBX_READ_TRANS, db()->getTransType());
    EXPECT_EQ(TK_OK, db()->getAbortRC());
  }
  // Flag edits make even this refusal must-abort.
  EXPECT_EQ(DB_ERR_READ_TRANS_UPDATE, pNode->addModeFlags(db(), NODE_MODE_FLAG_4));
  EXPECT_EQ(DB_ERR_READ_TRANS_UPDATE, db()->getAbortRC());
  // Every later operation returns the abort status at once.
  F_DOMNode *pAgain = nullptr;
  EXPECT_EQ(DB_ERR_READ_TRANS_UPDATE, db()->getNode(COLL, ui64Id, &pAgain));
  pNode->Release();
  ASSERT_EQ(TK_OK, db()->transAbort());
}

TEST_F(NodeAccessTransRule, AutomaticUpdatesCommitOrAbort) {
  // The second handle stands for another user of the database. What it sees has been committed,
  // since it does not share the first handle's transaction.
  F_Db *pOther = m_db.newHandle();
  ASSERT_NE(nullptr, pOther);
  // Success commits: another handle sees the document.
  const TKUINT64 ui64Id = newRoot();
  EXPECT_EQ(AMBX_NO_TRANS, db()->getTransType());
  F_DOMNode *pSeen = nullptr;
  ASSERT_EQ(TK_OK, pOther->getNode(COLL, ui64Id, &pSeen));
  // run makes the change through the first handle, and seen asks whether the change is there in
  // the second handle's view. For a call that must fail, seen looks for the value that was
  // refused, so it has to be false.
  struct Case {
    const char *pszName;
    std::function<RCODE(F_DOMNode *)> run;
    RCODE rc;
    std::function<bool(F_DOMNode *)> seen;
  };
  // The cases build on each other because they use one node. When prefix 77 is refused, the node
  // still has PREFIX_2 from the successful case before it.
  const Case cases[] = {
      {"createAttribute",
       [&](F_DOMNode *p) {
         IF_DOMNode *a = nullptr;
         RCODE rc = p->createAttribute(db(), 5, &a);
         if (a) {
           a->Release();
         }
         return rc;
       },
       TK_OK, [](F_DOMNode *p) { return p->m_pCachedNode->getAttribute(5, nullptr) != nullptr; }},
      {"addModeFlags", [&](F_DOMNode *p) { return p->addModeFlags(db(), NODE_MODE_FLAG_4); }, TK_OK,
       [](F_DOMNode *p) { return (p->m_pCachedNode->m_uiFlags & NODE_MODE_FLAG_4) != 0; }},
      {"setPrefixId", [&](F_DOMNode *p) { return p->setPrefixId(db(), PREFIX_2); }, TK_OK,
       [](F_DOMNode *p) { return p->m_pCachedNode->m_nodeInfo.ui64PrefixId == PREFIX_2; }},
      {"purged attribute aborts",
       [&](F_DOMNode *p) {
         IF_DOMNode *a = nullptr;
         return p->createAttribute(db(), ATTR_PURGED, &a);
       },
       DB_ERR_ATTRIBUTE_PURGED,
       [](F_DOMNode *p) {
         return p->m_pCachedNode->getAttribute(ATTR_PURGED, nullptr) != nullptr;
       }},
      {"undefined prefix aborts", [&](F_DOMNode *p) { return p->setPrefixId(db(), 77); },
       DB_ERR_BAD_PREFIX,
       [](F_DOMNode *p) { return p->m_pCachedNode->m_nodeInfo.ui64PrefixId == 77; }},
  };
  F_DOMNode *pNode = nullptr;
  ASSERT_EQ(TK_OK, db()->getNode(COLL, ui64Id, &pNode));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pszName);
    EXPECT_EQ(c.rc, c.run(pNode));
    EXPECT_EQ(AMBX_NO_TRANS, db()->getTransType());
    // The other handle's view after its next freshness check.
    ASSERT_EQ(TK_OK, pOther->transBegin(AMBX_READ_TRANS, 255, 0, nullptr));
    // pSeen still holds the version it had before the change. Syncing it within a new read
    // transaction moves it to the version that transaction sees; without this the check would look
    // at old data.
    ASSERT_EQ(TK_OK, pSeen->syncFromDb(pOther));
    // Ties the two outcomes together: a successful call must be visible to the other handle, and a
    // failed one must have left no trace.
    EXPECT_EQ(c.rc == TK_OK, c.seen(pSeen));
    ASSERT_EQ(TK_OK, pOther->transAbort());
  }
  pNode->Release();
  pSeen->Release();
}

TEST_F(NodeAccessTransRule, MustAbortPropagatesToCommit) {
  const TKUINT64 ui64Id = newRoot();
  // Every entry returns the status of the step that is meant to fail. The preparing steps hand
  // back their own status if they go wrong.
  const std::vector<std::pair<const char *, std::function<RCODE(F_DOMNode *)>>> failures = {
      {"createAttribute of a purged definition",
       [&](F_DOMNode *p) {
         IF_DOMNode *a = nullptr;
         return p->createAttribute(db(), ATTR_PURGED, &a);
       }},
      {"createRootElement of a purged definition",
       [&](F_DOMNode *) {
         IF_DOMNode *a = nullptr;
         TKUINT64 ui64 = 0;
         return db()->createRootElement(COLL, ELM_PURGED, &a, &ui64);
       }},
      {"addModeFlags of a gone attribute",
       [&](F_DOMNode *p) {
         // The handle outlives its attribute: the attribute is made, then deleted through the
         // element, and the old handle is used afterwards. The flag edit has to notice that the
         // item is gone.
         IF_DOMNode *a = nullptr;
         RCODE rc = p->createAttribute(db(), 6, &a);
         if (rc == TK_OK) {
           rc = p->deleteAttribute(db(), 6);
         }
         if (rc == TK_OK) {
           rc = static_cast<F_DOMNode *>(a)->addModeFlags(db(), NODE_READ_ONLY);
         }
         if (a) {
           a->Release();
         }
         return rc;
       }},
      {"deleteAttribute of a read-only attribute",
       [&](F_DOMNode *p) {
         AttrModel a = textAttr(7, "x");
         a.uiModeFlags = NODE_READ_ONLY;
         RCODE rc = setAttr(db(), p, &a);
         return rc == TK_OK ? p->deleteAttribute(db(), 7) : rc;
       }},
  };
  for (const auto &f : failures) {
    SCOPED_TRACE(f.first);
    ASSERT_EQ(TK_OK, db()->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
    F_DOMNode *pNode = nullptr;
    ASSERT_EQ(TK_OK, db()->getNode(COLL, ui64Id, &pNode));
    const RCODE rc = f.second(pNode);
    EXPECT_NE(TK_OK, rc);
    // The abort status is the very status the call returned, so the first cause is kept. The
    // commit reports the general DB_ERR_ABORT_TRANS instead and does not end the transaction, so
    // transAbort is still required. As each round aborts, the next one finds the node unchanged.
    EXPECT_EQ(rc, db()->getAbortRC());
    // The commit is refused and the transaction stays for the abort.
    EXPECT_EQ(DB_ERR_ABORT_TRANS, db()->transCommit(nullptr));
    EXPECT_EQ(AMBX_UPDATE_TRANS, db()->getTransType());
    EXPECT_EQ(TK_OK, db()->transAbort());
    pNode->Release();
  }
}

// A handle kept across transactions is moved to the newer version; when
// another transaction removed its node it reports the node gone.
TEST_F(NodeAccessTransRule, StaleHandlesAreSynced) {
  const TKUINT64 ui64Id = newRoot();
  F_Db *pOther = m_db.newHandle();
  ASSERT_NE(nullptr, pOther);
  F_DOMNode *pNode = nullptr;
  ASSERT_EQ(TK_OK, db()->getNode(COLL, ui64Id, &pNode));
  // Kept for the pointer comparison below. It is compared and never dereferenced, since the old
  // version may be gone once the handle has moved on.
  F_CachedNode *pOld = pNode->m_pCachedNode;
  // Another handle changes the node: ours is moved on its next use.
  F_DOMNode *pTheirs = nullptr;
  ASSERT_EQ(TK_OK, pOther->getNode(COLL, ui64Id, &pTheirs));
  ASSERT_EQ(TK_OK, pTheirs->addModeFlags(pOther, NODE_MODE_FLAG_4));
  IF_DOMNode *pAttr = nullptr;
  // The handle syncs before the edit is applied. The new version therefore has both the other
  // handle's flag and this attribute; editing the old version would have lost the flag.
  ASSERT_EQ(TK_OK, pNode->createAttribute(db(), 8, &pAttr));
  EXPECT_NE(pOld, pNode->m_pCachedNode);
  EXPECT_NE(0u, pNode->m_pCachedNode->m_uiFlags & NODE_MODE_FLAG_4);
  // getNode on the same node refreshes the handle in place.
  F_DOMNode *pSame = pNode;
  ASSERT_EQ(TK_OK, db()->getNode(COLL, ui64Id, &pSame));
  EXPECT_EQ(pNode, pSame);
  // The other handle removes the node.
  ASSERT_EQ(TK_OK, pOther->purgeNode(COLL, ui64Id));
  // A handle that is used after its node was purged reports DB_ERR_NODE_DELETED, and so does a
  // handle on one of the node's attributes. A lookup by id gives DB_ERR_DOM_NOT_FOUND for the same
  // node, because it never had a version to go stale.
  EXPECT_EQ(DB_ERR_NODE_DELETED, pNode->setPrefixId(db(), PREFIX_1));
  EXPECT_EQ(DB_ERR_NODE_DELETED, static_cast<F_DOMNode *>(pAttr)->addModeFlags(db(), 4));
  ASSERT_EQ(TK_OK, db()->transBegin(AMBX_READ_TRANS, 255, 0, nullptr));
  EXPECT_EQ(DB_ERR_DOM_NOT_FOUND, db()->getNode(COLL, ui64Id, &pSame));
  EXPECT_EQ(DB_ERR_NODE_DELETED, pNode->syncFromDb(db()));
  ASSERT_EQ(TK_OK, db()->transAbort());
  // A handle of another database's node is refused.
  DocDb other;
  ASSERT_EQ(TK_OK, other.create());
  EXPECT_EQ(TK_ERR_ILLEGAL_OP, pTheirs->syncFromDb(other.db()));
  pAttr->Release();
  pTheirs->Release();
  pNode->Release();
}

// ---------------------------------------------------------------------------
// Attribute items
// ---------------------------------------------------------------------------

// An element version of the running update transaction with items of the
// given names.
F_DOMNode *elementWithItems(F_Db *pDb, const std::vector<TKUINT> &names) {
  // Adds the items on the cached version itself and not through the handle's createAttribute. That
  // requires a version which belongs to the running update transaction, and the root created here
  // is one. On success the caller owns the handle and must release it; on failure the result is
  // null and the handle, if there is one, is already released.
  IF_DOMNode *pRoot = nullptr;
  TKUINT64 ui64Id = 0;
  if (pDb->createRootElement(COLL, 1, &pRoot, &ui64Id) != TK_OK) {
    return nullptr;
  }
  F_DOMNode *pNode = static_cast<F_DOMNode *>(pRoot);
  for (TKUINT uiName : names) {
    F_AttrItem *pItem = nullptr;
    if (pNode->m_pCachedNode->createAttribute(pDb, uiName, &pItem) != TK_OK) {
      pRoot->Release();
      return nullptr;
    }
  }
  return pNode;
}

TEST_F(NodeAccessItems, LookupPositionsWithFourAndFiveItems) {
  ASSERT_EQ(TK_OK, db()->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
  for (TKUINT uiCount : {4u, 5u}) {
    SCOPED_TRACE(uiCount);
    std::vector<TKUINT> names;
    for (TKUINT ui = 0; ui < uiCount; ui++) {
      // Gives 50, 40, 30, 20 for four items and 60 down to 20 for five. Each new item belongs in
      // front of the ones already there, so the sorted order checked below comes from the
      // insertion and not from the order of the calls.
      names.push_back(10 + 10 * (uiCount - ui)); // made out of order
    }
    F_DOMNode *pNode = elementWithItems(db(), names);
    ASSERT_NE(nullptr, pNode);
    F_CachedNode *pCached = pNode->m_pCachedNode;
    ASSERT_EQ(uiCount, pCached->m_uiAttrCount);
    for (TKUINT ui = 0; ui < uiCount; ui++) {
      // 99 is no possible position here, so a lookup that forgets to set it is noticed.
      TKUINT uiPos = 99;
      F_AttrItem *pItem = pCached->getAttribute(20 + 10 * ui, &uiPos);
      ASSERT_NE(nullptr, pItem);
      EXPECT_EQ(ui, uiPos);
      EXPECT_EQ(20 + 10 * ui, pItem->m_uiNameId);
      // Between this one and the next.
      EXPECT_EQ(nullptr, pCached->getAttribute(25 + 10 * ui, &uiPos));
      EXPECT_EQ(ui + 1, uiPos);
    }
    TKUINT uiPos = 99;
    EXPECT_EQ(nullptr, pCached->getAttribute(5, &uiPos));
    EXPECT_EQ(0u, uiPos);
    EXPECT_EQ(nullptr, pCached->getAttribute(90, &uiPos));
    EXPECT_EQ(uiCount, uiPos);
    pNode->Release();
  }
  ASSERT_EQ(TK_OK, db()->transAbort());
}

TEST_F(NodeAccessItems, StoredForms) {
  ASSERT_EQ(TK_OK, db()->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
  F_DOMNode *pNode = elementWithItems(db(), {});
  ASSERT_NE(nullptr, pNode);
  F_CachedNode *p = pNode->m_pCachedNode;
  const TKBYTE abc[] = {'a', 'b', 'c', 0};
  // set writes through the cached node, and stored is the exact byte form expected under uiNameId.
  // The definition behind the name id decides the form: in this table 1, 2, 3 and 5 are text, 100
  // to 102 numbers, 150 and 151 binary.
  struct Case {
    const char *pszName;
    std::function<RCODE()> set;
    TKUINT uiNameId;
    std::vector<TKBYTE> stored;
  };
  // A small number takes one byte whose top bit is the sign, so -5 is 0x80 + 0x05 = 0x85 and 127
  // is the largest value shown in that form. Text is a length byte, the characters and a NUL; a
  // NUL passed in by the caller is not stored twice. A number set on a text attribute becomes
  // digits, here "-42" with length 3.
  const Case cases[] = {
      {"number 5", [&] { return p->setNumber64(db(), 100, 5, false, 0); }, 100, {0x05}},
      {"number -5", [&] { return p->setNumber64(db(), 101, 5, true, 0); }, 101, {0x85}},
      {"number 127", [&] { return p->setNumber64(db(), 102, 127, false, 0); }, 102, {0x7F}},
      {"text from a number",
       [&] { return p->setNumber64(db(), 5, 42, true, 0); },
       5,
       {3, '-', '4', '2', 0}},
      {"abc, 3 bytes", [&] { return p->setUTF8(db(), 1, abc, 3, 3, 0); }, 1, {3, 'a', 'b', 'c', 0}},
      {"abc, 4 bytes with its NUL",
       [&] { return p->setUTF8(db(), 2, abc, 4, 3, 0); },
       2,
       {3, 'a', 'b', 'c', 0}},
      {"no value", [&] { return p->setUTF8(db(), 3, nullptr, 0, 0, 0); }, 3, {}},
      {"binary", [&] { return p->setBinary(db(), 150, abc, 4, 0); }, 150, {'a', 'b', 'c', 0}},
      {"storage value", [&] { return p->setStorageValue(db(), 151, abc, 2, 0); }, 151, {'a', 'b'}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pszName);
    ASSERT_EQ(TK_OK, c.set());
    TKUINT uiLen = 0;
    // With no buffer the call just reports the length. The second call offers three bytes more
    // than needed, so the length it returns must come from the value and not from the size of the
    // buffer.
    ASSERT_EQ(TK_OK, p->getBinary(db(), c.uiNameId, nullptr, 0, &uiLen));
    EXPECT_EQ(c.stored.size(), uiLen);
    std::vector<TKBYTE> got(uiLen + 3);
    ASSERT_EQ(TK_OK,
              p->getBinary(db(), c.uiNameId, got.data(), static_cast<TKUINT>(got.size()), &uiLen));
    got.resize(uiLen);
    EXPECT_EQ(c.stored, got);
  }
  // A short buffer gets what fits.
  TKBYTE uc2[2];
  TKUINT uiLen = 0;
  ASSERT_EQ(TK_OK, p->getBinary(db(), 1, uc2, 2, &uiLen));
  EXPECT_EQ(2u, uiLen);
  // The first byte is the length prefix of "abc", which shows that getBinary returns the stored
  // form and not the bare characters. A buffer that is too short is no error; the length returned
  // is the number of bytes copied.
  EXPECT_EQ(3, uc2[0]);
  // Numbers read back from the cached number and, after the node was read
  // again from its record, from the stored form.
  TKUINT64 ui64 = 0;
  bool bNeg = false;
  ASSERT_EQ(TK_OK, p->getNumber64(db(), 101, &ui64, &bNeg));
  EXPECT_EQ(5u, ui64);
  EXPECT_TRUE(bNeg);
  // Taken before the release, because a released handle no longer has a cached node to ask.
  const TKUINT64 ui64Id = p->getNodeId();
  pNode->Release();
  ASSERT_EQ(TK_OK, db()->transCommit(nullptr));
  ASSERT_EQ(TK_OK, m_db.reopen());
  ASSERT_EQ(TK_OK, db()->transBegin(AMBX_READ_TRANS, 255, 0, nullptr));
  F_DOMNode *pRead = nullptr;
  ASSERT_EQ(TK_OK, db()->getNode(COLL, ui64Id, &pRead));
  F_AttrItem *pItem = pRead->m_pCachedNode->getAttribute(101, nullptr);
  ASSERT_NE(nullptr, pItem);
  // The two sign flags also tell that the item holds a ready number. With both cleared,
  // getNumber64 has to decode the stored byte 0x85 and must arrive at 5 and negative again.
  pItem->m_uiFlags &= ~(NODE_NUMBER_NEGATIVE | NODE_NUMBER_NON_NEGATIVE);
  ASSERT_EQ(TK_OK, pRead->m_pCachedNode->getNumber64(db(), 101, &ui64, &bNeg));
  EXPECT_EQ(5u, ui64);
  EXPECT_TRUE(bNeg);
  // Attribute 5 is text, so the number is parsed out of "-42". A magnitude of 42 with the sign
  // reported apart matches what was passed to setNumber64.
  ASSERT_EQ(TK_OK, pRead->m_pCachedNode->getNumber64(db(), 5, &ui64, &bNeg));
  EXPECT_EQ(42u, ui64);
  EXPECT_TRUE(bNeg);
  EXPECT_EQ(DB_ERR_DOM_NOT_FOUND, pRead->m_pCachedNode->getNumber64(db(), 9, &ui64, &bNeg));
  EXPECT_EQ(DB_ERR_DOM_NOT_FOUND, pRead->m_pCachedNode->getBinary(db(), 9, nullptr, 0, &uiLen));
  pRead->Release();
  ASSERT_EQ(TK_OK, db()->transAbort());
}

TEST_F(NodeAccessItems, PayloadMovesBetweenInlineAndBuffer) {
  ASSERT_EQ(TK_OK, db()->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
  F_DOMNode *pNode = elementWithItems(db(), {});
  ASSERT_NE(nullptr, pNode);
  F_CachedNode *p = pNode->m_pCachedNode;
  const std::vector<TKBYTE> b8 = bytesOf(8, 1);
  const std::vector<TKBYTE> b9 = bytesOf(9, 2);
  // Reads the node's size and the cache's total under one hold of the mutex, so the two belong to
  // the same moment and their differences can be compared.
  auto sizes = [&](TKUINT64 *pui64Node, TKUINT64 *pui64Cache) {
    f_mutexLock(gv_AmbxNodeCacheData.hNodeCacheMutex);
    *pui64Node = p->memSize();
    *pui64Cache = ambNodeCacheMgr()->m_Usage.ui64ByteCount;
    f_mutexUnlock(gv_AmbxNodeCacheData.hNodeCacheMutex);
  };
  ASSERT_EQ(TK_OK, p->setBinary(db(), 150, b8.data(), 8, 0));
  F_AttrItem *pItem = p->getAttribute(150, nullptr);
  // At 8 bytes the payload lies in the item's own array, so getPayload returns that array's
  // address. At 9 bytes, further down, it has to be a different address.
  EXPECT_EQ(pItem->m_ucPayload, pItem->getPayload());
  TKUINT64 ui64Node8 = 0, ui64Cache8 = 0;
  sizes(&ui64Node8, &ui64Cache8);
  ASSERT_EQ(TK_OK, p->setBinary(db(), 150, b9.data(), 9, 0));
  EXPECT_NE(pItem->m_ucPayload, pItem->getPayload());
  TKUINT64 ui64Node9 = 0, ui64Cache9 = 0;
  sizes(&ui64Node9, &ui64Cache9);
  EXPECT_GT(ui64Node9, ui64Node8);
  // The cache total must grow by exactly what the node grew. If the two drift apart, the cache
  // misjudges its memory use a little more with every such change.
  EXPECT_EQ(ui64Node9 - ui64Node8, ui64Cache9 - ui64Cache8);
  std::vector<TKBYTE> got(9);
  TKUINT uiLen = 0;
  ASSERT_EQ(TK_OK, p->getBinary(db(), 150, got.data(), 9, &uiLen));
  EXPECT_EQ(b9, got);
  ASSERT_EQ(TK_OK, p->setBinary(db(), 150, b8.data(), 8, 0));
  TKUINT64 ui64NodeBack = 0, ui64CacheBack = 0;
  sizes(&ui64NodeBack, &ui64CacheBack);
  // Going back to 8 bytes has to give up the buffer and take its size off both counts, so both
  // return to their first values.
  EXPECT_EQ(ui64Node8, ui64NodeBack);
  EXPECT_EQ(ui64Cache8, ui64CacheBack);
  pNode->Release();
  ASSERT_EQ(TK_OK, db()->transAbort());
}

TEST_F(NodeAccessItems, RefusalsMakeTheTransactionMustAbort) {
  const TKBYTE uc[] = {'x'};
  struct Case {
    const char *pszName;
    std::function<RCODE(F_CachedNode *)> set;
    RCODE rc;
  };
  // Items 1, 100 and 150 are made read-only below, while 2, 101 and 151 of the same three types
  // stay writable. The type cases use the writable ones, so a refusal there can only come from the
  // type. Attribute 102 is not created beforehand.
  const Case cases[] = {
      {"setUTF8 on read-only", [&](F_CachedNode *p) { return p->setUTF8(db(), 1, uc, 1, 1, 0); },
       DB_ERR_READ_ONLY},
      {"setBinary on read-only", [&](F_CachedNode *p) { return p->setBinary(db(), 150, uc, 1, 0); },
       DB_ERR_READ_ONLY},
      {"setNumber64 on read-only",
       [&](F_CachedNode *p) { return p->setNumber64(db(), 100, 1, false, 0); }, DB_ERR_READ_ONLY},
      {"setUTF8 on a number item",
       [&](F_CachedNode *p) { return p->setUTF8(db(), 101, uc, 1, 1, 0); }, TK_ERR_UNSUPPORTED},
      {"setBinary on a text item", [&](F_CachedNode *p) { return p->setBinary(db(), 2, uc, 1, 0); },
       TK_ERR_UNSUPPORTED},
      {"setNumber64 on a binary item",
       [&](F_CachedNode *p) { return p->setNumber64(db(), 151, 1, false, 0); },
       DB_ERR_BAD_DATA_TYPE},
      {"negative zero", [&](F_CachedNode *p) { return p->setNumber64(db(), 102, 0, true, 0); },
       TK_ERR_ILLEGAL_OP},
      {"undefined attribute", [&](F_CachedNode *p) { return p->setUTF8(db(), 5000, uc, 1, 1, 0); },
       DB_ERR_BAD_ATTRIBUTE_NUMBER},
      {"encrypted value", [&](F_CachedNode *p) { return p->setBinary(db(), 152, uc, 1, 3); },
       DB_ERR_BAD_ENCDEF_NUMBER},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pszName);
    // Every case needs a transaction and an element of its own, since each refusal leaves an abort
    // status that the next case must not inherit.
    ASSERT_EQ(TK_OK, db()->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
    F_DOMNode *pNode = elementWithItems(db(), {1, 2, 100, 101, 150, 151});
    ASSERT_NE(nullptr, pNode);
    for (TKUINT uiName : {1u, 100u, 150u}) {
      // Sets the bit on the item directly. This prepares the state without going through
      // addModeFlags and its own checks.
      pNode->m_pCachedNode->getAttribute(uiName, nullptr)->m_uiFlags |= NODE_READ_ONLY;
    }
    EXPECT_EQ(c.rc, c.set(pNode->m_pCachedNode));
    EXPECT_EQ(c.rc, db()->getAbortRC());
    // No read-only check on storage values.
    if (c.rc == DB_ERR_READ_ONLY) {
      // Shows both that the storage path ignores the read-only flag and that this call on the
      // cached node is not stopped by the abort status already set.
      EXPECT_EQ(TK_OK, pNode->m_pCachedNode->setStorageValue(db(), 1, uc, 1, 0));
    }
    pNode->Release();
    ASSERT_EQ(TK_OK, db()->transAbort());
  }
}

// ---------------------------------------------------------------------------
// Attribute, prefix and flag edits
// ---------------------------------------------------------------------------

TEST_F(NodeAccessAttrEdits, AttributeCreationAndDeletion) {
  ASSERT_EQ(TK_OK, db()->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
  IF_DOMNode *pRoot = nullptr;
  TKUINT64 ui64Id = 0;
  ASSERT_EQ(TK_OK, db()->createRootElement(COLL, 1, &pRoot, &ui64Id));
  F_DOMNode *pElm = static_cast<F_DOMNode *>(pRoot);
  IF_DOMNode *pA = nullptr;
  ASSERT_EQ(TK_OK, pElm->createAttribute(db(), 2, &pA));
  EXPECT_EQ(ATTRIBUTE_NODE, pA->getNodeType());
  // An existing attribute: a handle on it, nothing else.
  const size_t uiPackets = documentPackets(m_db).size();
  IF_DOMNode *pB = nullptr;
  ASSERT_EQ(TK_OK, pElm->createAttribute(db(), 2, &pB));
  EXPECT_EQ(2u, static_cast<F_DOMNode *>(pB)->m_uiAttrNameId);
  // Both handles lead to the same version as the element. An attribute has no cached node of its
  // own; its handle is the element's version plus the name id in m_uiAttrNameId.
  EXPECT_EQ(pElm->m_pCachedNode, static_cast<F_DOMNode *>(pB)->m_pCachedNode);
  // Attributes only on elements; not on an attribute handle.
  IF_DOMNode *pDoc = nullptr;
  ASSERT_EQ(TK_OK, db()->createDocument(COLL, &pDoc, &ui64Id));
  EXPECT_EQ(TK_ERR_ILLEGAL_OP, static_cast<F_DOMNode *>(pDoc)->createAttribute(db(), 3, &pB));
  EXPECT_EQ(TK_ERR_ILLEGAL_OP, static_cast<F_DOMNode *>(pA)->createAttribute(db(), 3, &pB));
  EXPECT_EQ(TK_ERR_ILLEGAL_OP, pDoc->deleteAttribute(db(), 3));
  // The refusals above concern the kind of node and leave the transaction usable, so the test can
  // go on in it. The refused deletion further down does set the abort status.
  EXPECT_EQ(TK_OK, db()->getAbortRC());
  // A name the element lacks.
  EXPECT_EQ(TK_OK, pElm->deleteAttribute(db(), 44));
  // Every attribute, read-only and undeletable ones too.
  for (TKUINT uiName : {3u, 4u, 5u}) {
    ASSERT_EQ(TK_OK, pElm->createAttribute(db(), uiName, &pB));
    ASSERT_EQ(TK_OK, static_cast<F_DOMNode *>(pB)->addModeFlags(
                         db(), uiName == 3 ? NODE_READ_ONLY : NODE_CANNOT_DELETE));
  }
  // The read-only flag of attribute 3 is enough to refuse its deletion by name. This comes last
  // among the edits because it makes the transaction must-abort.
  EXPECT_EQ(DB_ERR_DELETE_REFUSED, pElm->deleteAttribute(db(), 3));
  EXPECT_EQ(DB_ERR_DELETE_REFUSED, db()->getAbortRC());
  pA->Release();
  pB->Release();
  pDoc->Release();
  pRoot->Release();
  ASSERT_EQ(TK_OK, db()->transAbort());
  EXPECT_EQ(uiPackets, documentPackets(m_db).size());
}

TEST_F(NodeAccessAttrEdits, DeleteAllIgnoresModeFlags) {
  const TKUINT64 ui64Id = newRoot();
  F_DOMNode *pElm = nullptr;
  ASSERT_EQ(TK_OK, db()->getNode(COLL, ui64Id, &pElm));
  for (TKUINT uiName : {3u, 4u, 5u}) {
    AttrModel a = textAttr(uiName, "v");
    // Attribute 4 carries both protecting flags, and 3 and 5 carry none. deleteAttribute by name
    // refuses a read-only attribute, so 4 is the one that shows the difference.
    a.uiModeFlags = uiName == 4 ? NODE_READ_ONLY | NODE_CANNOT_DELETE : 0;
    ASSERT_EQ(TK_OK, setAttr(db(), pElm, &a));
  }
  const size_t uiBefore = documentPackets(m_db).size();
  // Removes the three attributes in one call, yet the log gets a packet for each, in ascending
  // order of name id. The numbers of each packet are collection, node and attribute name, so the
  // first is for 3 and the last for 5.
  ASSERT_EQ(TK_OK, pElm->deleteAttributes(db(), 0, 0));
  EXPECT_EQ(0u, pElm->m_pCachedNode->m_uiAttrCount);
  const std::vector<LoggedPacket> packets = documentPackets(m_db);
  ASSERT_EQ(uiBefore + 3, packets.size());
  for (TKUINT ui = 0; ui < 3; ui++) {
    const LoggedPacket &p = packets[uiBefore + ui];
    EXPECT_EQ(29u, p.uiType);
    EXPECT_EQ((std::vector<TKUINT64>{COLL, ui64Id, 3 + ui}), p.nums);
  }
  // The deletion is stored.
  ASSERT_EQ(TK_OK, m_db.reopen());
  ASSERT_EQ(TK_OK, db()->getNode(COLL, ui64Id, &pElm));
  EXPECT_EQ(0u, pElm->m_pCachedNode->m_uiAttrCount);
  pElm->Release();
}

TEST_F(NodeAccessAttrEdits, PrefixesOfElementsAndAttributes) {
  const TKUINT64 ui64Id = newRoot();
  F_DOMNode *pElm = nullptr;
  ASSERT_EQ(TK_OK, db()->getNode(COLL, ui64Id, &pElm));
  AttrModel a = textAttr(9, "value");
  ASSERT_EQ(TK_OK, setAttr(db(), pElm, &a));
  IF_DOMNode *pAttr = nullptr;
  ASSERT_EQ(TK_OK, db()->getAttribute(COLL, ui64Id, 9, &pAttr));
  // No name on a node without prefix: nothing to do. A name is looked up
  // among the prefix definition documents; the installed prefixes have
  // none.
  EXPECT_EQ(TK_OK, pElm->setPrefix(db(), static_cast<const char *>(nullptr)));
  EXPECT_EQ(TK_OK, pElm->setPrefix(db(), ""));
  const TKUINT16 uzEmpty[] = {0};
  EXPECT_EQ(TK_OK, pElm->setPrefix(db(), uzEmpty));
  EXPECT_EQ(DB_ERR_BAD_PREFIX, pElm->setPrefix(db(), "p1"));
  ASSERT_EQ(TK_OK, db()->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
  ASSERT_EQ(TK_OK, pElm->setPrefixId(db(), PREFIX_1));
  ASSERT_EQ(TK_OK, pAttr->setPrefixId(db(), PREFIX_2));
  // An element keeps its prefix in the node info of its version and an attribute in its item, so
  // the two can differ within one node. The abort status from the failed name lookup above is no
  // concern here, as that call ran in its own transaction.
  EXPECT_EQ(PREFIX_1, pElm->m_pCachedNode->m_nodeInfo.ui64PrefixId);
  EXPECT_EQ(PREFIX_2, pElm->m_pCachedNode->getAttribute(9, nullptr)->m_uiPrefixId);
  ASSERT_EQ(TK_OK, db()->transCommit(nullptr));
  // A prefix cannot be removed, by id 0 or by no name.
  EXPECT_EQ(DB_ERR_BAD_PREFIX, pElm->setPrefixId(db(), 0));
  // The same call succeeded above, while the element had no prefix. Now it would mean taking
  // PREFIX_1 away, and it is refused like id 0.
  EXPECT_EQ(DB_ERR_BAD_PREFIX, pElm->setPrefix(db(), static_cast<const char *>(nullptr)));
  EXPECT_EQ(DB_ERR_BAD_PREFIX, pAttr->setPrefixId(db(), 0));
  // The same id again changes nothing.
  EXPECT_EQ(TK_OK, pElm->setPrefixId(db(), PREFIX_1));
  // Read-only nodes and other node types.
  ASSERT_EQ(TK_OK, pElm->addModeFlags(db(), NODE_READ_ONLY));
  EXPECT_EQ(DB_ERR_READ_ONLY, pElm->setPrefixId(db(), PREFIX_2));
  IF_DOMNode *pDoc = nullptr;
  TKUINT64 ui64Doc = 0;
  ASSERT_EQ(TK_OK, db()->createDocument(COLL, &pDoc, &ui64Doc));
  EXPECT_EQ(TK_ERR_ILLEGAL_OP, pDoc->setPrefixId(db(), PREFIX_1));
  pDoc->Release();
  pAttr->Release();
  pElm->Release();
  // The stored records carry both prefixes.
  ASSERT_EQ(TK_OK, m_db.reopen());
  ASSERT_EQ(TK_OK, db()->transBegin(AMBX_READ_TRANS, 255, 0, nullptr));
  ASSERT_EQ(TK_OK, db()->getNode(COLL, ui64Id, &pElm));
  IF_PosIStream *pRaw = nullptr;
  // Decodes the node info straight from the stored record, so the prefix is proven to be in the
  // record and not merely in the cached version.
  ASSERT_EQ(TK_OK, pElm->m_pCachedNode->getRawIStream(db(), &pRaw));
  F_NODE_INFO info = {};
  ASSERT_EQ(TK_OK,
            ambReadNodeInfo(COLL, ui64Id, pRaw, pRaw->totalSize(), false, &info, nullptr, nullptr));
  EXPECT_EQ(PREFIX_1, info.ui64PrefixId);
  pRaw->Release();
  EXPECT_EQ(PREFIX_2, pElm->m_pCachedNode->getAttribute(9, nullptr)->m_uiPrefixId);
  pElm->Release();
  ASSERT_EQ(TK_OK, db()->transAbort());
}

TEST_F(NodeAccessAttrEdits, ModeFlagsOfNodesAndAttributes) {
  const TKUINT64 ui64Id = newRoot();
  F_DOMNode *pElm = nullptr;
  ASSERT_EQ(TK_OK, db()->getNode(COLL, ui64Id, &pElm));
  IF_DOMNode *pAttr = nullptr;
  ASSERT_EQ(TK_OK, pElm->createAttribute(db(), 11, &pAttr));
  F_DOMNode *pA = static_cast<F_DOMNode *>(pAttr);
  const size_t uiBefore = documentPackets(m_db).size();
  // Bits already set (or not set, for removal) write nothing.
  ASSERT_EQ(TK_OK, pElm->addModeFlags(db(), NODE_MODE_FLAG_4));
  ASSERT_EQ(TK_OK, pElm->addModeFlags(db(), NODE_MODE_FLAG_4));
  ASSERT_EQ(TK_OK, pA->addModeFlags(db(), NODE_READ_ONLY | NODE_CANNOT_DELETE));
  ASSERT_EQ(TK_OK, pA->removeModeFlags(db(), NODE_MODE_FLAG_4));
  ASSERT_EQ(TK_OK, pA->removeModeFlags(db(), NODE_CANNOT_DELETE));
  // The element's word also holds state bits of the cache, so it is masked before it is compared.
  EXPECT_EQ(NODE_MODE_FLAG_4, pElm->getModeFlags() & 0x7);
  EXPECT_EQ(NODE_READ_ONLY, pA->getModeFlags());
  const std::vector<LoggedPacket> packets = documentPackets(m_db);
  ASSERT_EQ(uiBefore + 3, packets.size());
  // The third number is the attribute's name id, or 0 when the flags are those of the node itself.
  // The fourth holds the bits of the call, and the tail byte is 1 for adding and 0 for removing.
  EXPECT_EQ((std::vector<TKUINT64>{COLL, ui64Id, 0, NODE_MODE_FLAG_4}), packets[uiBefore].nums);
  EXPECT_EQ(std::vector<TKBYTE>{1}, packets[uiBefore].tail);
  EXPECT_EQ((std::vector<TKUINT64>{COLL, ui64Id, 11, NODE_READ_ONLY | NODE_CANNOT_DELETE}),
            packets[uiBefore + 1].nums);
  EXPECT_EQ((std::vector<TKUINT64>{COLL, ui64Id, 11, NODE_CANNOT_DELETE}),
            packets[uiBefore + 2].nums);
  EXPECT_EQ(std::vector<TKBYTE>{0}, packets[uiBefore + 2].tail);
  pAttr->Release();
  pElm->Release();
  // Stored: the attribute's read-only flag and the node's flags.
  ASSERT_EQ(TK_OK, m_db.reopen());
  ASSERT_EQ(TK_OK, db()->getNode(COLL, ui64Id, &pElm));
  EXPECT_EQ(NODE_READ_ONLY, pElm->m_pCachedNode->getAttribute(11, nullptr)->m_uiFlags & 0x3);
  EXPECT_NE(0u, pElm->m_pCachedNode->m_uiFlags & NODE_MODE_FLAG_4);
  pElm->Release();
}

// Bits of the flags word that are the cache's own state are not mode flags:
// taken from a caller (or a damaged log packet) a removed new flag made the
// commit replace an entry that was never stored, an added one insert a key
// that is, a removed heap flag left a freed version on the cache's heap
// list, a number flag made a text item read as a stale number.
TEST_F(NodeAccessAttrEdits, OnlyModeBitsAreTaken) {
  const TKUINT64 ui64Id = newRoot();
  F_DOMNode *pElm = nullptr;
  ASSERT_EQ(TK_OK, db()->getNode(COLL, ui64Id, &pElm));
  IF_DOMNode *pAttr = nullptr;
  ASSERT_EQ(TK_OK, pElm->createAttribute(db(), 11, &pAttr));
  F_DOMNode *pA = static_cast<F_DOMNode *>(pAttr);
  const size_t uiBefore = documentPackets(m_db).size();
  // The last entry joins a permitted bit with a state bit. The call must be refused as a whole;
  // applying just the permitted part would change the flags and fail the comparison below.
  const TKUINT bits[] = {NODE_VALUE_IN_BTREE,
                         NODE_NUMBER_NEGATIVE,
                         NODE_NUMBER_NON_NEGATIVE,
                         NODE_DIRTY,
                         NODE_NEW,
                         NODE_HEAP_ALLOC,
                         NODE_UNIQUE_CHILD_ELMS,
                         NODE_FIXED_HEADER,
                         0x1000,
                         NODE_READ_ONLY | NODE_DIRTY};
  for (F_DOMNode *pNode : {pElm, pA}) {
    for (const TKUINT uiBit : bits) {
      for (const bool bAdd : {true, false}) {
        SCOPED_TRACE(testing::Message() << (pNode == pA ? "attribute" : "element") << " bit 0x"
                                        << std::hex << uiBit << (bAdd ? " add" : " remove"));
        // Read anew for every bit and direction, so a single wrong change is caught where it
        // happens and does not blur the later rounds.
        const TKUINT uiFlagsBefore = pNode->getModeFlags();
        // In a transaction of its own (aborted) and in the caller's, which
        // it leaves to be aborted.
        EXPECT_EQ(TK_ERR_INVALID_PARM,
                  bAdd ? pNode->addModeFlags(db(), uiBit) : pNode->removeModeFlags(db(), uiBit));
        EXPECT_EQ(AMBX_NO_TRANS, db()->getTransType());
        ASSERT_EQ(TK_OK, db()->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
        EXPECT_EQ(TK_ERR_INVALID_PARM,
                  bAdd ? pNode->addModeFlags(db(), uiBit) : pNode->removeModeFlags(db(), uiBit));
        EXPECT_EQ(TK_ERR_INVALID_PARM, db()->getAbortRC());
        EXPECT_EQ(uiFlagsBefore, pNode->getModeFlags());
        ASSERT_EQ(TK_OK, db()->transAbort());
      }
    }
  }
  EXPECT_EQ(uiBefore, documentPackets(m_db).size());
  // The node is still written as before.
  IF_DOMNode *pAttr2 = nullptr;
  // A further ordinary edit shows that the node's new and dirty states are intact: the commit must
  // replace the existing entry, and the attribute must still be there after the reopen.
  ASSERT_EQ(TK_OK, pElm->createAttribute(db(), 12, &pAttr2));
  pAttr2->Release();
  pAttr->Release();
  pElm->Release();
  ASSERT_EQ(TK_OK, m_db.reopen());
  ASSERT_EQ(TK_OK, db()->getNode(COLL, ui64Id, &pElm));
  EXPECT_NE(nullptr, pElm->m_pCachedNode->getAttribute(12, nullptr));
  // A version that was just read from storage is neither changed nor new.
  EXPECT_EQ(0u, pElm->m_pCachedNode->m_uiFlags & (NODE_DIRTY | NODE_NEW));
  pElm->Release();
}

// ---------------------------------------------------------------------------
// Log packets
// ---------------------------------------------------------------------------

TEST_F(NodeAccessLog, PacketsOfEveryOperation) {
  // The log already has packets from making the database. Counting them first lets the test cut
  // off exactly those of its own transaction.
  const size_t uiBefore = documentPackets(m_db).size();
  ASSERT_EQ(TK_OK, db()->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
  IF_DOMNode *pDoc = nullptr;
  TKUINT64 ui64Doc = 0;
  ASSERT_EQ(TK_OK, db()->createDocument(COLL, &pDoc, &ui64Doc));
  IF_DOMNode *pRoot = nullptr;
  TKUINT64 ui64Root = 0;
  ASSERT_EQ(TK_OK, db()->createRootElement(COLL, 7, &pRoot, &ui64Root));
  IF_DOMNode *pAttr = nullptr;
  ASSERT_EQ(TK_OK, pRoot->createAttribute(db(), 12, &pAttr));
  ASSERT_EQ(TK_OK, pAttr->setPrefixId(db(), PREFIX_2));
  ASSERT_EQ(TK_OK, static_cast<F_DOMNode *>(pRoot)->addModeFlags(db(), NODE_MODE_FLAG_4));
  ASSERT_EQ(TK_OK, pRoot->setPrefixId(db(), PREFIX_1));
  ASSERT_EQ(TK_OK, pRoot->deleteAttribute(db(), 12));
  // A changed document is finished and logged (a document of the data
  // collection is put on the list by hand: only definition documents are).
  ASSERT_EQ(TK_OK, changedDocs()->addNode(COLL, ui64Root, 0));
  ASSERT_EQ(TK_OK, db()->documentDone(COLL, ui64Root));
  EXPECT_EQ(0u, changedDocs()->getCount());
  // One not on the list: nothing.
  ASSERT_EQ(TK_OK, db()->documentDone(pDoc));
  ASSERT_EQ(TK_OK, db()->transCommit(nullptr));
  pAttr->Release();
  pRoot->Release();
  pDoc->Release();

  const std::vector<LoggedPacket> all = documentPackets(m_db);
  ASSERT_LE(uiBefore, all.size());
  const std::vector<LoggedPacket> got(all.begin() + uiBefore, all.end());
  // One packet for each change, in the order of the calls. For creation, type 13, the third number
  // is the name id, 0 for the document and 7 for the element. For flags and prefixes, types 16 and
  // 17, it is the attribute, and 0 means the node itself.
  const std::vector<LoggedPacket> expected = {
      {13, {COLL, 0, 0, ui64Doc}, {DOCUMENT_NODE, AMBX_ROOT}},
      {13, {COLL, 0, 7, ui64Root}, {ELEMENT_NODE, AMBX_ROOT}},
      {28, {COLL, ui64Root, 12, 0}, {}},
      {17, {COLL, ui64Root, 12, PREFIX_2}, {}},
      {16, {COLL, ui64Root, 0, NODE_MODE_FLAG_4}, {1}},
      {17, {COLL, ui64Root, 0, PREFIX_1}, {}},
      {29, {COLL, ui64Root, 12}, {}},
      {14, {COLL, ui64Root}, {}},
  };
  // The sizes are checked fatally first, since the loop indexes both vectors by the length of the
  // expected one.
  ASSERT_EQ(expected.size(), got.size());
  for (size_t ui = 0; ui < expected.size(); ui++) {
    SCOPED_TRACE(ui);
    EXPECT_EQ(expected[ui].uiType, got[ui].uiType);
    EXPECT_EQ(expected[ui].nums, got[ui].nums);
    EXPECT_EQ(expected[ui].tail, got[ui].tail);
  }
  // Every handle closes: the last one writes the checkpoint, so the
  // document packets need no replay at the next open.
  ASSERT_EQ(TK_OK, m_db.reopen());
}

TEST_F(NodeAccessLog, NothingIsLoggedWhileSuspended) {
  const TKUINT64 ui64Id = newRoot();
  const size_t uiBefore = documentPackets(m_db).size();
  F_Rfl *pRfl = m_db.database()->m_pRfl;
  ASSERT_NE(nullptr, pRfl);
  ASSERT_EQ(TK_OK, db()->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
  pRfl->disableLogging();
  // Suspension is a count and not a switch, so suspensions can nest. The value is taken after the
  // test's own and compared once the edits are done; a path that lowered the count too often would
  // turn logging back on too early.
  const TKUINT uiCount = pRfl->getDisableCount();
  F_DOMNode *pElm = nullptr;
  ASSERT_EQ(TK_OK, db()->getNode(COLL, ui64Id, &pElm));
  IF_DOMNode *pAttr = nullptr;
  ASSERT_EQ(TK_OK, pElm->createAttribute(db(), 2, &pAttr));
  ASSERT_EQ(TK_OK, pElm->addModeFlags(db(), NODE_MODE_FLAG_4));
  ASSERT_EQ(TK_OK, pElm->setPrefixId(db(), PREFIX_1));
  ASSERT_EQ(TK_OK, pElm->deleteAttribute(db(), 2));
  IF_DOMNode *pDoc = nullptr;
  TKUINT64 ui64Doc = 0;
  ASSERT_EQ(TK_OK, db()->createDocument(COLL, &pDoc, &ui64Doc));
  // Every path lowered the count as often as it raised it, failures too.
  EXPECT_EQ(DB_ERR_BAD_PREFIX, pElm->setPrefixId(db(), 55));
  EXPECT_EQ(uiCount, pRfl->getDisableCount());
  // Undoes the test's own suspension before the commit, so the commit runs with the count as it
  // was at the start. The edits made in between must still not appear.
  pRfl->enableLogging();
  ASSERT_EQ(TK_OK, db()->transCommit(nullptr));
  EXPECT_EQ(uiBefore, documentPackets(m_db).size());
  pDoc->Release();
  pAttr->Release();
  pElm->Release();
}

TEST(NodeAccessLogTemp, ATemporaryDatabaseLogsNothingAndFailsNothing) {
  DocDb tmp;
  ASSERT_EQ(TK_OK, tmp.create(true));
  // With no log object at all, every operation below has to cope with a null m_pRfl. This differs
  // from the suspended case, where the object exists and is merely held back.
  ASSERT_EQ(nullptr, tmp.database()->m_pRfl);
  F_Db *pDb = tmp.db();
  // Reserved numbers: every dictionary defines them.
  const TKUINT uiElement = 0xFFFFFE00;
  const TKUINT uiAttr = ATTR_NAME_TAG;
  IF_DOMNode *pRoot = nullptr;
  TKUINT64 ui64Id = 0;
  ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
  // A temporary create makes no logical file for the data collection: the
  // test makes it in its private dictionary version.
  F_Dict *pDict = nullptr;
  F_COLLECTION *pColl = nullptr;
  // The clone has to come before getDictionary, so that pDict is the transaction's private
  // version. Otherwise the file address set below would be written into the dictionary that others
  // share.
  ASSERT_EQ(TK_OK, pDb->dictClone());
  ASSERT_EQ(TK_OK, pDb->getDictionary(&pDict));
  ASSERT_EQ(TK_OK, pDict->getCollection(COLL, &pColl));
  // A block address of 0 means that the collection has no file yet. The check keeps the test from
  // making a second one, should the create have made it already.
  if (!pColl->lfInfo.ui32BlkAddress) {
    ASSERT_EQ(TK_OK, tmp.database()->lFileCreate(pDb, &pColl->lfInfo, pColl, COLL,
                                                 AMB_LF_COLLECTION, false, true, 0));
  }
  ASSERT_EQ(TK_OK, pDb->createRootElement(COLL, uiElement, &pRoot, &ui64Id));
  ASSERT_NE(0u, ui64Id);
  F_DOMNode *pElm = static_cast<F_DOMNode *>(pRoot);
  IF_DOMNode *pAttr = nullptr;
  EXPECT_EQ(TK_OK, pElm->createAttribute(pDb, uiAttr, &pAttr));
  EXPECT_EQ(TK_OK, static_cast<F_DOMNode *>(pAttr)->addModeFlags(pDb, NODE_READ_ONLY));
  EXPECT_EQ(TK_OK, pElm->addModeFlags(pDb, NODE_MODE_FLAG_4));
  EXPECT_EQ(TK_OK, pElm->removeModeFlags(pDb, NODE_MODE_FLAG_4));
  EXPECT_EQ(TK_OK, pElm->deleteAttributes(pDb, 0, 0));
  IF_DOMNode *pDoc = nullptr;
  TKUINT64 ui64Doc = 0;
  EXPECT_EQ(TK_OK, pDb->createDocument(COLL, &pDoc, &ui64Doc));
  EXPECT_EQ(TK_OK, pDb->flushDirtyNodes());
  EXPECT_EQ(TK_OK, pDb->purgeNode(COLL, ui64Id));
  // The purge has to hold within the same transaction that created the element and flushed it,
  // before any commit.
  EXPECT_EQ(DB_ERR_DOM_NOT_FOUND, pDb->getNode(COLL, ui64Id, &pElm));
  // Put on the list by hand so that documentDone has something to finish. The entry must come off
  // the list even though there is no log to write the packet to.
  ASSERT_EQ(TK_OK, tmp.database()->m_pDocDatabase->m_pChangedDocList->addNode(COLL, ui64Doc, 0));
  EXPECT_EQ(TK_OK, pDb->documentDone(COLL, ui64Doc));
  EXPECT_EQ(0u, tmp.database()->m_pDocDatabase->m_pChangedDocList->getCount());
  ASSERT_EQ(TK_OK, pDb->transCommit(nullptr));
  pDoc->Release();
  pAttr->Release();
  pRoot->Release();
}

// ---------------------------------------------------------------------------
// Mended faults
// ---------------------------------------------------------------------------

// Node writing leaves the shared update buffer (the streamed values'
// buffer) alone.
TEST_F(NodeAccessMends, FlushKeepsTheSharedUpdateBuffer) {
  // Commits one document first. The buffer must exist before it can be filled, and the assertion
  // below makes sure that it does.
  newRoot();
  F_Database *pDatabase = m_db.database();
  ASSERT_NE(nullptr, pDatabase->m_pucBtWorkArea);
  const TKUINT uiSharedLen = 2 * pDatabase->m_uiBlockSize;
  ASSERT_EQ(TK_OK, db()->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
  NodeModel doc;
  buildDocument(db(), 3, &doc);
  ASSERT_FALSE(HasFailure());
  // Without dirty nodes there would be nothing to flush, and the untouched buffer would prove
  // nothing.
  ASSERT_NE(0u, db()->m_uiDirtyNodeCount);
  std::vector<TKBYTE> pattern(uiSharedLen);
  for (TKUINT ui = 0; ui < uiSharedLen; ui++) {
    // Starts with 5, 36, 67. Neighbouring bytes always differ, so a buffer that was cleared or
    // partly overwritten does not go unnoticed.
    pattern[ui] = static_cast<TKBYTE>(ui * 31 + 5);
  }
  memcpy(pDatabase->m_pucBtWorkArea, pattern.data(), uiSharedLen);
  F_DOMNode *pFirst = nullptr;
  // A search by position flushes first, as the dirty count of 0 after it shows. This is how the
  // test gets the nodes written while the transaction is still open and the pattern is in place.
  ASSERT_EQ(TK_OK, db()->getNode(COLL, 0, NODE_SEARCH_FIRST, &pFirst));
  EXPECT_EQ(0u, db()->m_uiDirtyNodeCount);
  EXPECT_EQ(0, memcmp(pattern.data(), pDatabase->m_pucBtWorkArea, uiSharedLen));
  pFirst->Release();
  ASSERT_EQ(TK_OK, db()->transCommit(nullptr));
  EXPECT_EQ("", compareTree(db(), doc));
}

// A value stream open on an element pins its version. Appending a child
// changes the transaction's own version in place, so with the stream on
// that version the append is refused and the transaction must abort; with
// the stream on a committed version the append writes a new copy and the
// stream still reads the old value.
TEST_F(NodeAccessMends, AppendUnderAnElementWithAnOpenStream) {
  const TKBYTE ucValue[] = "pinned";
  for (const bool bOwnVersion : {true, false}) {
    SCOPED_TRACE(bOwnVersion ? "stream on this transaction's version"
                             : "stream on a committed one");
    const TKUINT64 ui64Root = newRoot();
    F_DOMNode *pRoot = nullptr;
    // For the committed variant the value is written and committed in an earlier transaction. The
    // later getNode then finds a version that does not belong to the running transaction, which is
    // the whole difference between the two rounds.
    if (!bOwnVersion) {
      ASSERT_EQ(TK_OK, db()->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
      ASSERT_EQ(TK_OK, db()->getNode(COLL, ui64Root, &pRoot));
      // The size less one leaves out the C string's NUL, so six characters are passed.
      ASSERT_EQ(TK_OK, pRoot->setUTF8(db(), ucValue, sizeof(ucValue) - 1, true, 0));
      ASSERT_EQ(TK_OK, db()->transCommit(nullptr));
    }
    ASSERT_EQ(TK_OK, db()->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
    ASSERT_EQ(TK_OK, db()->getNode(COLL, ui64Root, &pRoot));
    if (bOwnVersion) {
      ASSERT_EQ(TK_OK, pRoot->setUTF8(db(), ucValue, sizeof(ucValue) - 1, true, 0));
    }
    IF_PosIStream *pStream = nullptr;
    TKUINT uiLen = 0;
    ASSERT_EQ(TK_OK, pRoot->m_pCachedNode->getIStream(db(), nullptr, &pStream, nullptr, &uiLen));
    // Makes sure that the whole value fits into szBuf, which holds 16 bytes and is filled below
    // with uiLen bytes.
    ASSERT_GE(16u, uiLen);
    IF_DOMNode *pChild = nullptr;
    const RCODE rc = pRoot->createNode(db(), ELEMENT_NODE, 1, AMBX_LAST_CHILD, &pChild, nullptr);
    if (bOwnVersion) {
      EXPECT_EQ(TK_ERR_ILLEGAL_OP, rc);
      EXPECT_EQ(nullptr, pChild);
      EXPECT_EQ(TK_ERR_ILLEGAL_OP, db()->getAbortRC());
    } else {
      EXPECT_EQ(TK_OK, rc);
      // The root's handle has moved to the new copy, whose last child is the new element, while
      // the stream goes on reading from the old version.
      EXPECT_EQ(pChild ? static_cast<F_DOMNode *>(pChild)->m_pCachedNode->getNodeId() : 0,
                pRoot->m_pCachedNode->m_nodeInfo.ui64LastChildId);
      char szBuf[16] = {};
      TKUINT uiRead = 0;
      EXPECT_EQ(TK_OK, pStream->read(szBuf, uiLen, &uiRead));
      // Searches for the text and does not compare from the first byte, so it does not matter
      // whether other bytes of the stored form come before it.
      EXPECT_NE(nullptr, memmem(szBuf, uiRead, "pinned", 6));
    }
    if (pChild) {
      pChild->Release();
    }
    pStream->Release();
    pRoot->Release();
    // Right for both rounds: in one the transaction must abort, and in the other nothing needs to
    // be kept.
    EXPECT_EQ(TK_OK, db()->transAbort());
  }
}

// The first root of an empty collection made with a caller's id is the
// collection's first document too.
TEST_F(NodeAccessMends, RebuildIdOfTheFirstRoot) {
  // The flag sits on this handle and changes how it treats the id passed in: the value 500 is a
  // request and not just room for the result.
  db()->m_uiFlags |= DBF_REBUILD_IDS;
  IF_DOMNode *pDoc = nullptr;
  TKUINT64 ui64Id = 500;
  ASSERT_EQ(TK_OK, db()->createDocument(COLL, &pDoc, &ui64Id));
  EXPECT_EQ(500u, ui64Id);
  IF_DOMNode *pFirst = nullptr;
  // Looks the document up through the collection's first and last ids, which have to be set for a
  // requested id just as for an assigned one.
  ASSERT_EQ(TK_OK, db()->getFirstDocument(COLL, &pFirst));
  EXPECT_EQ(500u, static_cast<F_DOMNode *>(pFirst)->m_pCachedNode->getNodeId());
  ASSERT_EQ(TK_OK, db()->getLastDocument(COLL, &pFirst));
  EXPECT_EQ(500u, static_cast<F_DOMNode *>(pFirst)->m_pCachedNode->getNodeId());
  // A taken id is refused; the next id follows the given one.
  ui64Id = 500;
  // An id in use is refused and not replaced by another. The refusal must not move the counter
  // either, as the next assigned id is 501.
  EXPECT_EQ(TK_ERR_ILLEGAL_OP, db()->createDocument(COLL, &pDoc, &ui64Id));
  db()->m_uiFlags &= ~DBF_REBUILD_IDS;
  ui64Id = 0;
  ASSERT_EQ(TK_OK, db()->createDocument(COLL, &pDoc, &ui64Id));
  EXPECT_EQ(501u, ui64Id);
  pFirst->Release();
  pDoc->Release();
}

TEST_F(NodeAccessMends, EncryptionWithoutARecordedStatusIsRefused) {
  F_Database *pDatabase = m_db.database();
  ASSERT_TRUE(pDatabase->m_bInLimitedMode);
  EXPECT_EQ(DB_ERR_DB_NOT_ENCRYPTED, pDatabase->m_rcLimitedCode);
  TKBYTE ucIV[16] = {};
  TKBYTE ucBuf[32] = {'s', 'e', 'c', 'r', 'e', 't'};
  TKUINT uiLen = 0;
  // The buffer has room for 32 bytes and 6 of them are data. In limited mode the call returns the
  // status recorded for that mode, here that the database is not encrypted.
  EXPECT_EQ(DB_ERR_DB_NOT_ENCRYPTED, db()->encryptData(1, ucIV, ucBuf, 32, 6, &uiLen));
  EXPECT_EQ(DB_ERR_DB_NOT_ENCRYPTED, db()->decryptData(1, ucIV, ucBuf, 16, ucBuf + 16, 16));
  const RCODE rcSaved = pDatabase->m_rcLimitedCode;
  // Limited mode with a recorded TK_OK is the case in question. Passing that status on would
  // report success although nothing was encrypted, so a status of its own has to take its place.
  // The length stays at the 6 bytes that were given.
  pDatabase->m_rcLimitedCode = TK_OK;
  EXPECT_EQ(DB_ERR_ENCRYPTION_UNAVAILABLE, db()->encryptData(1, ucIV, ucBuf, 32, 6, &uiLen));
  EXPECT_EQ(6u, uiLen);
  EXPECT_EQ(DB_ERR_ENCRYPTION_UNAVAILABLE, db()->decryptData(1, ucIV, ucBuf, 16, ucBuf + 16, 16));
  // Puts the recorded status back, so that the fixture closes the database in the state in which
  // it was opened.
  pDatabase->m_rcLimitedCode = rcSaved;
}

// ---------------------------------------------------------------------------
// The changed-document list's life with the database
// ---------------------------------------------------------------------------

TEST(NodeAccessDocList, AnAbortForgetsItsDocuments) {
  // A document the aborted transaction left unfinished is not finished by
  // the next commit (which would find no such document).
  DocDb docs;
  ASSERT_EQ(TK_OK, docs.create());
  F_Db *pDb = docs.db();
  F_NodeList *pList = docs.database()->m_pDocDatabase->m_pChangedDocList;
  ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
  // An id that was never created stands in for a document that the abort took away. If the entry
  // survived, the empty transaction below would try to finish it and its commit would fail.
  ASSERT_EQ(TK_OK, pList->addNode(COLL, 0xFFFF0001, 0));
  ASSERT_EQ(TK_OK, pDb->transAbort());
  EXPECT_EQ(0u, pList->getCount());
  ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr));
  EXPECT_EQ(TK_OK, pDb->transCommit(nullptr));
}

TEST(NodeAccessDocList, MadeWithTheDatabaseAndFreedWithIt) {
  DocDb docs;
  ASSERT_EQ(TK_OK, docs.create());
  EXPECT_NE(nullptr, docs.database()->m_pDocDatabase->m_pChangedDocList);
  // Closed before the loop, so that each dbOpen below has to build the database object again and
  // with it the list.
  docs.close();
  // Every allocation of an open fails in turn; no failure leaks the list
  // (the sanitizer build checks) and the open then succeeds.
  RCODE rc = TK_ERR_MEM;
  // If an open makes N allocations, failing number N + 1 never happens, and that round is the
  // first to succeed and ends the loop. The limit of 2000 stops a loop that never succeeds, and
  // the check after it reports that.
  for (TKUINT64 uiFailAt = 1; uiFailAt < 2000 && rc != TK_OK; uiFailAt++) {
    IF_Db *pDb = nullptr;
    f_allocFailureSet(uiFailAt, false);
    rc = docs.dbSystem()->dbOpen(docs.path().c_str(), nullptr, nullptr, nullptr, true, &pDb);
    // Cleared right after the open, so that the assertions and the release do not run into the
    // injected failure.
    f_allocFailureClear();
    if (rc == TK_OK) {
      EXPECT_NE(nullptr, static_cast<F_Db *>(pDb)->m_pDatabase->m_pDocDatabase->m_pChangedDocList);
      pDb->Release();
    } else {
      // A failed open must not hand out a handle, as the caller would have no reason to release
      // it.
      EXPECT_EQ(nullptr, pDb);
    }
  }
  EXPECT_EQ(TK_OK, rc);
}

// The handle's document slots answer through a handle from dbOpen.
TEST_F(NodeAccessDocuments, HandleSlotsAnswer) {
  // Works through the interface pointer, so each call goes through the interface that callers
  // outside use and not directly to a member of F_Db.
  IF_Db *pIfDb = db();
  IF_DOMNode *pDoc = nullptr;
  TKUINT64 ui64Id = 0;
  ASSERT_EQ(TK_OK, pIfDb->createDocument(COLL, &pDoc, &ui64Id));
  IF_DOMNode *pElm = nullptr;
  TKUINT64 ui64Elm = 0;
  ASSERT_EQ(TK_OK, pIfDb->createRootElement(COLL, 1, &pElm, &ui64Elm));
  IF_DOMNode *pAttr = nullptr;
  ASSERT_EQ(TK_OK, pElm->createAttribute(pIfDb, 2, &pAttr));
  IF_DOMNode *pGot = nullptr;
  EXPECT_EQ(TK_OK, pIfDb->getFirstDocument(COLL, &pGot));
  EXPECT_EQ(TK_OK, pIfDb->getLastDocument(COLL, &pGot));
  EXPECT_EQ(TK_OK, pIfDb->getDocument(COLL, NODE_SEARCH_EXACT, ui64Id, &pGot));
  EXPECT_EQ(TK_OK, pIfDb->getNode(COLL, ui64Elm, &pGot));
  EXPECT_EQ(ELEMENT_NODE, pGot->getNodeType());
  EXPECT_EQ(TK_OK, pIfDb->getAttribute(COLL, ui64Elm, 2, &pGot));
  EXPECT_EQ(ATTRIBUTE_NODE, pGot->getNodeType());
  // Three different answers for attributes: an existing one is returned, a missing one on an
  // element is not found, and asking a document node is an illegal operation.
  EXPECT_EQ(DB_ERR_DOM_NOT_FOUND, pIfDb->getAttribute(COLL, ui64Elm, 3, &pGot));
  EXPECT_EQ(TK_ERR_ILLEGAL_OP, pIfDb->getAttribute(COLL, ui64Id, 2, &pGot));
  // The document is in the data collection and was not put on the changed list, so both forms of
  // the call have nothing to finish and succeed.
  EXPECT_EQ(TK_OK, pIfDb->documentDone(COLL, ui64Id));
  EXPECT_EQ(TK_OK, pIfDb->documentDone(pDoc));
  // The node's own slots answer through the same handle.
  TKUINT64 ui64Out = 0;
  EXPECT_EQ(TK_OK, pElm->getNodeId(pIfDb, &ui64Out));
  EXPECT_EQ(ui64Elm, ui64Out);
  pGot->Release();
  pAttr->Release();
  pElm->Release();
  pDoc->Release();
}

} // namespace
