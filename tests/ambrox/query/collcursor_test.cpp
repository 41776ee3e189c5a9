// The collection cursor: the edge cases of a node-id range as one table
// (over node-id keys written straight into the collection's tree, so that
// ids 1 and 2^64 - 1 exist), documents-only walks over real documents, and
// calls from another handle or a later transaction.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ambrox/db/db.h"
#include "ambrox/dom/dict.h"
#include "ambrox/dom/valueforms.h"
#include "ambrox/storage/btpool.h"
#include "ambrox/storage/btree.h"
#include "ambrox/storage/storagesystem.h"
#include "support/cursor_support.h"

namespace collcursor_tests {

using ixkey_test::IndexDb;

constexpr TKUINT kColl = AMBX_DATA_COLLECTION;
constexpr TKUINT kRoot = 60;
constexpr TKUINT kChild = 61;
constexpr TKUINT64 kMaxId = ~static_cast<TKUINT64>(0);

class CollCursor : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(TK_OK, m_db.setUp());
    F_Dict *pDict = db()->m_pDict;
    ASSERT_EQ(TK_OK, pDict->setElementItem(kRoot, ITEM_STATE_ACTIVE | TEXT_DATA_TYPE));
    ASSERT_EQ(TK_OK, pDict->setElementItem(kChild, ITEM_STATE_ACTIVE | TEXT_DATA_TYPE));
  }
  F_Db *db() { return m_db.db(); }

  // Node-id keys written into the collection's tree without nodes: walks
  // over them hand out ids only.
  static void rawIds(F_Db *pDb, const std::vector<TKUINT64> &ids) {
    F_Dict *pDict = nullptr;
    F_COLLECTION *pColl = nullptr;
    ASSERT_EQ(TK_OK, pDb->getDictionary(&pDict));
    ASSERT_EQ(TK_OK, pDict->getCollection(kColl, &pColl));
    F_Btree *pTree = nullptr;
    ASSERT_EQ(TK_OK, gv_AmbxSysData.pBtPool->btpReserveBtree(&pTree));
    ASSERT_EQ(TK_OK, pTree->btOpen(pDb, &pColl->lfInfo, false, true, nullptr));
    for (TKUINT64 id : ids) {
      TKBYTE ucKey[AMB_MAX_NUM_BUF_SIZE];
      TKUINT uiLen = sizeof(ucKey);
      ASSERT_EQ(TK_OK, ambNumber64ToStorage(id, &uiLen, ucKey, false, true));
      const TKBYTE ucData = 0;
      ASSERT_EQ(TK_OK, pTree->btInsertEntry(ucKey, uiLen, &ucData, 1, true, true));
    }
    gv_AmbxSysData.pBtPool->btpReturnBtree(&pTree);
  }

  // A document: its root and children, their ids.
  std::vector<TKUINT64> makeDoc(F_Db *pDb, unsigned uiChildren) {
    std::vector<TKUINT64> ids;
    IF_DOMNode *pRoot = nullptr;
    TKUINT64 id = 0;
    EXPECT_EQ(TK_OK, pDb->createRootElement(kColl, kRoot, &pRoot, &id));
    ids.push_back(id);
    for (unsigned i = 0; i < uiChildren; i++) {
      IF_DOMNode *pChild = nullptr;
      EXPECT_EQ(TK_OK, pRoot->createNode(pDb, ELEMENT_NODE, kChild, LAST_CHILD_LOC, &pChild, &id));
      ids.push_back(id);
      pChild->Release();
    }
    pRoot->Release();
    return ids;
  }

  // A walk from the first or last node, ids only or with nodes read; ends
  // with the status that stopped it.
  static std::string walk(FSCollectionCursor &c, F_Db *pDb, bool bForward,
                          bool bReadNodes = false) {
    std::string out;
    IF_DOMNode *pNode = nullptr;
    IF_DOMNode **ppNode = bReadNodes ? &pNode : nullptr;
    TKUINT64 id = 0;
    RCODE rc = bForward ? c.firstNode(pDb, ppNode, &id) : c.lastNode(pDb, ppNode, &id);
    while (rc == TK_OK) {
      out += std::to_string(id) + " ";
      if (pNode) {
        TKUINT64 nodeId = 0;
        EXPECT_EQ(TK_OK, pNode->getNodeId(pDb, &nodeId));
        EXPECT_EQ(id, nodeId);
      }
      rc = bForward ? c.nextNode(pDb, ppNode, &id) : c.prevNode(pDb, ppNode, &id);
    }
    if (pNode) {
      pNode->Release();
    }
    char sz[16];
    snprintf(sz, sizeof(sz), "%04X", static_cast<unsigned>(rc));
    return out + sz;
  }
  static std::string ids(const std::vector<TKUINT64> &v) {
    std::string out;
    for (TKUINT64 id : v) {
      out += std::to_string(id) + " ";
    }
    return out;
  }

  IndexDb m_db;
};

TEST_F(CollCursor, EdgeCases) {
  struct Case {
    const char *pszName;
    std::vector<TKUINT64> ids; // written before the case runs
    std::function<void(FSCollectionCursor &, F_Db *)> run;
  };
  const std::string kMax = std::to_string(kMaxId);
  const Case cases[] = {
      {"no count output touches no tree",
       {1, 5, 9},
       [&](FSCollectionCursor &c, F_Db *pDb) {
         const TKUINT uiFree = gv_AmbxSysData.pBtPool->btpFreeCount();
         bool bEst = true;
         ASSERT_EQ(TK_OK, c.setupRange(pDb, kColl, false, 1, 9, nullptr, nullptr, &bEst));
         EXPECT_TRUE(bEst);
         EXPECT_FALSE(c.btreeOpen());
         EXPECT_EQ(uiFree, gv_AmbxSysData.pBtPool->btpFreeCount());
         EXPECT_EQ("1 5 9 C002", walk(c, pDb, true));
       }},
      {"counts of ranges",
       {1, 5, 9},
       [&](FSCollectionCursor &c, F_Db *pDb) {
         struct R {
           TKUINT64 from, until;
           TKUINT uiKeys;
         };
         // A range whose first node is at or above the until id counts 0,
         // a single node equal to the until id included.
         const R ranges[] = {{1, 9, 3}, {2, 9, 2}, {1, 6, 2},   {5, 5, 0},
                             {6, 8, 0}, {4, 5, 0}, {10, 20, 0}, {0, kMaxId, 3}};
         for (const R &r : ranges) {
           TKUINT uiKeys = 99;
           TKUINT uiBlocks = 99;
           bool bEst = true;
           ASSERT_EQ(TK_OK,
                     c.setupRange(pDb, kColl, false, r.from, r.until, &uiKeys, &uiBlocks, &bEst));
           EXPECT_EQ(r.uiKeys, uiKeys) << r.from << ".." << r.until;
           EXPECT_FALSE(bEst);
         }
       }},
      {"empty collection",
       {},
       [&](FSCollectionCursor &c, F_Db *pDb) {
         TKUINT uiKeys = 99;
         ASSERT_EQ(TK_OK, c.setupRange(pDb, kColl, false, 1, kMaxId, &uiKeys, nullptr, nullptr));
         EXPECT_EQ(0u, uiKeys);
         EXPECT_EQ("C002", walk(c, pDb, true));
         EXPECT_EQ("C001", walk(c, pDb, false));
       }},
      {"stepping on at the end, then back",
       {1, 5, 9},
       [&](FSCollectionCursor &c, F_Db *pDb) {
         ASSERT_EQ(TK_OK, c.setupRange(pDb, kColl, false, 2, 8, nullptr, nullptr, nullptr));
         EXPECT_EQ("5 C002", walk(c, pDb, true));
         TKUINT64 id = 0;
         EXPECT_EQ(TK_ERR_EOF, c.nextNode(pDb, nullptr, &id));
         EXPECT_EQ(TK_ERR_EOF, c.currentNode(pDb, nullptr, &id));
         ASSERT_EQ(TK_OK, c.prevNode(pDb, nullptr, &id));
         EXPECT_EQ(5u, id);
         EXPECT_EQ(TK_ERR_BOF, c.prevNode(pDb, nullptr, &id));
         EXPECT_EQ(TK_ERR_BOF, c.prevNode(pDb, nullptr, &id));
         ASSERT_EQ(TK_OK, c.nextNode(pDb, nullptr, &id));
         EXPECT_EQ(5u, id);
         ASSERT_EQ(TK_OK, c.currentNode(pDb, nullptr, &id));
         EXPECT_EQ(5u, id);
       }},
      {"node id 1 and the largest node id",
       {1, 7, kMaxId},
       [&](FSCollectionCursor &c, F_Db *pDb) {
         ASSERT_EQ(TK_OK, c.setupRange(pDb, kColl, false, 0, kMaxId, nullptr, nullptr, nullptr));
         EXPECT_EQ("1 7 " + kMax + " C002", walk(c, pDb, true));
         EXPECT_EQ(kMax + " 7 1 C001", walk(c, pDb, false));
         TKUINT64 id = 0;
         ASSERT_EQ(TK_OK, c.firstNode(pDb, nullptr, &id));
         EXPECT_EQ(TK_ERR_BOF, c.prevNode(pDb, nullptr, &id));
         ASSERT_EQ(TK_OK, c.lastNode(pDb, nullptr, &id));
         EXPECT_EQ(TK_ERR_EOF, c.nextNode(pDb, nullptr, &id));
       }},
  };
  for (const Case &tc : cases) {
    SCOPED_TRACE(tc.pszName);
    // Each case has a database of its own.
    IndexDb scratch;
    ASSERT_EQ(TK_OK, scratch.setUp());
    rawIds(scratch.db(), tc.ids);
    FSCollectionCursor c;
    tc.run(c, scratch.db());
  }
}

// Counts over many leaves: exact whenever the flag says so (both ends in
// one leaf or in neighbouring leaves), the walk starting where setupRange
// left it.
TEST_F(CollCursor, Counts) {
  std::vector<TKUINT64> all;
  for (TKUINT64 id = 1; id <= 3000; id++) {
    all.push_back(id * 3);
  }
  rawIds(db(), all);
  bool bSawEstimate = false;
  bool bSawExactAcrossLeaves = false;
  const TKUINT64 widths[] = {1, 3, 30, 150, 450, 1200, 6000};
  for (TKUINT64 uiWidth : widths) {
    for (TKUINT64 from = 1; from + uiWidth <= 9000; from += 331 * uiWidth % 2000 + 17) {
      const TKUINT64 until = from + uiWidth;
      TKUINT64 uiExpected = 0;
      TKUINT64 first = 0;
      for (TKUINT64 id : all) {
        if (id >= from && id <= until) {
          first = first ? first : id;
          uiExpected++;
        }
      }
      // A range whose first node is the until id counts 0.
      if (first >= until) {
        uiExpected = 0;
      }
      FSCollectionCursor c;
      TKUINT uiKeys = 0;
      TKUINT uiBlocks = 0;
      bool bEst = false;
      ASSERT_EQ(TK_OK, c.setupRange(db(), kColl, false, from, until, &uiKeys, &uiBlocks, &bEst));
      if (!bEst) {
        EXPECT_EQ(uiExpected, uiKeys) << from << ".." << until;
        bSawExactAcrossLeaves |= uiWidth >= 450;
      } else {
        bSawEstimate = true;
      }
      TKUINT64 id = 0;
      if (first) {
        ASSERT_EQ(TK_OK, c.firstNode(db(), nullptr, &id));
        EXPECT_EQ(first, id);
      }
    }
  }
  EXPECT_TRUE(bSawEstimate);
  EXPECT_TRUE(bSawExactAcrossLeaves);
}

// Documents only: roots alone, in both directions; a document deleted
// between calls is stepped over through the tree.
TEST_F(CollCursor, DocumentsOnly) {
  std::vector<TKUINT64> roots;
  std::vector<TKUINT64> all;
  for (int i = 0; i < 4; i++) {
    std::vector<TKUINT64> doc = makeDoc(db(), 2);
    roots.push_back(doc[0]);
    all.insert(all.end(), doc.begin(), doc.end());
  }
  FSCollectionCursor c;
  TKUINT uiKeys = 0;
  ASSERT_EQ(TK_OK, c.setupRange(db(), kColl, true, 1, kMaxId, &uiKeys, nullptr, nullptr));
  // The count runs from the first root to the last root.
  EXPECT_EQ(all.size() - 2, uiKeys);
  EXPECT_EQ(ids(roots) + "C002", walk(c, db(), true, true));
  const std::vector<TKUINT64> backward(roots.rbegin(), roots.rend());
  EXPECT_EQ(ids(backward) + "C001", walk(c, db(), false, true));
  // A range that starts inside a document begins at the next root.
  ASSERT_EQ(TK_OK,
            c.setupRange(db(), kColl, true, roots[0] + 1, roots[2], nullptr, nullptr, nullptr));
  EXPECT_EQ(ids({roots[1], roots[2]}) + "C002", walk(c, db(), true));

  // Delete the second document while the cursor is on it.
  ASSERT_EQ(TK_OK, c.setupRange(db(), kColl, true, 1, kMaxId, nullptr, nullptr, nullptr));
  TKUINT64 id = 0;
  ASSERT_EQ(TK_OK, c.firstNode(db(), nullptr, &id));
  ASSERT_EQ(TK_OK, c.nextNode(db(), nullptr, &id));
  ASSERT_EQ(roots[1], id);
  IF_DOMNode *pDoc = nullptr;
  ASSERT_EQ(TK_OK, db()->getNode(kColl, roots[1], &pDoc));
  ASSERT_EQ(TK_OK, pDoc->deleteNode(db()));
  pDoc->Release();
  ASSERT_EQ(TK_OK, c.nextNode(db(), nullptr, &id));
  EXPECT_EQ(roots[2], id);
  // And backward over the gap it left.
  ASSERT_EQ(TK_OK, c.prevNode(db(), nullptr, &id));
  EXPECT_EQ(roots[0], id);
  ASSERT_EQ(TK_OK, db()->getNode(kColl, roots[0], &pDoc));
  ASSERT_EQ(TK_OK, pDoc->deleteNode(db()));
  pDoc->Release();
  EXPECT_EQ(TK_ERR_BOF, c.prevNode(db(), nullptr, &id));
}

// A key whose node is missing is damage in documents-only mode.
TEST_F(CollCursor, KeyWithoutNode) {
  rawIds(db(), {3});
  FSCollectionCursor c;
  ASSERT_EQ(TK_OK, c.setupRange(db(), kColl, true, 1, kMaxId, nullptr, nullptr, nullptr));
  TKUINT64 id = 0;
  EXPECT_EQ(TK_ERR_DATA_ERROR, c.firstNode(db(), nullptr, &id));
  EXPECT_EQ(0u, c.currentId());
}

// Another handle, and a later transaction of the same handle: the tree is
// opened again and the transaction's own nodes, not yet written, are seen.
TEST_F(CollCursor, HandlesAndTransactions) {
  const std::vector<TKUINT64> first = makeDoc(db(), 1);
  FSCollectionCursor c;
  TKUINT uiKeys = 0;
  ASSERT_EQ(TK_OK, c.setupRange(db(), kColl, false, 1, kMaxId, &uiKeys, nullptr, nullptr));
  EXPECT_EQ(2u, uiKeys);
  EXPECT_EQ(ids(first) + "C002", walk(c, db(), true, true));
  ASSERT_EQ(TK_OK, db()->transCommit());

  F_Db *pOther = m_db.openHandle();
  ASSERT_NE(nullptr, pOther);
  ASSERT_EQ(TK_OK, pOther->transBegin(AMBX_READ_TRANS, 0, 0));
  EXPECT_EQ(ids(first) + "C002", walk(c, pOther, true, true));
  EXPECT_EQ(pOther, c.btreeDb());
  ASSERT_EQ(TK_OK, pOther->transCommit());

  ASSERT_EQ(TK_OK, db()->transBegin(AMBX_UPDATE_TRANS, 0, 0));
  const std::vector<TKUINT64> second = makeDoc(db(), 2);
  EXPECT_NE(0u, db()->m_uiDirtyNodeCount);
  TKUINT64 id = 0;
  ASSERT_EQ(TK_OK, c.lastNode(db(), nullptr, &id));
  EXPECT_EQ(db(), c.btreeDb());
  EXPECT_EQ(second.back(), id);
  EXPECT_EQ(0u, db()->m_uiDirtyNodeCount);
  std::vector<TKUINT64> both = first;
  both.insert(both.end(), second.begin(), second.end());
  EXPECT_EQ(ids(both) + "C002", walk(c, db(), true, true));
}

} // namespace collcursor_tests
