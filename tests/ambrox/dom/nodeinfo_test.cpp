// Node statistics: the counting mode of the node writer (worked examples,
// the fixed form, attribute items with encryption fields), the collector's
// walks, and the property that a node's counted bytes are its stored
// entry's length.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ambrox/db/db.h"
#include "ambrox/dom/dict.h"
#include "ambrox/dom/noderecord.h"
#include "ambrox/dom/valueforms.h"
#include "ambrox/storage/btpool.h"
#include "ambrox/storage/btree.h"
#include "support/node_fixture.h"
#include "support/tree_model.h"
#include "support/tree_support.h"

namespace {

using node_test::AttrShape;
using node_test::NodeShape;
using node_test::storedText;

AMBX_NODE_INFO_ITEM item(AMBX_NODE_INFO &info, TKUINT uiItem) {
  return *ambNodeInfoItem(&info, uiItem);
}

// Items counted: {item, count, bytes}; every other item must be 0.
struct Expect {
  TKUINT uiItem;
  TKUINT64 ui64Count;
  TKUINT64 ui64Bytes;
};
void expectItems(AMBX_NODE_INFO &info, const std::vector<Expect> &expected) {
  std::map<TKUINT, Expect> byItem;
  for (const Expect &e : expected) {
    byItem[e.uiItem] = e;
  }
  for (TKUINT ui = 1; ui <= 36; ui++) {
    const AMBX_NODE_INFO_ITEM got = item(info, ui);
    const auto it = byItem.find(ui);
    const TKUINT64 ui64Count = it == byItem.end() ? 0 : it->second.ui64Count;
    const TKUINT64 ui64Bytes = it == byItem.end() ? 0 : it->second.ui64Bytes;
    EXPECT_EQ(ui64Count, got.ui64Count) << "item " << ui;
    EXPECT_EQ(ui64Bytes, got.ui64Bytes) << "item " << ui;
  }
}

// What counting added that makes up the entry: overhead, the attribute
// list's count and first name id, and the value bytes.
TKUINT64 entryBytes(AMBX_NODE_INFO &info) {
  TKUINT64 ui64 =
      info.totalOverhead.ui64Bytes + info.attrCount.ui64Bytes + info.attrBaseId.ui64Bytes;
  for (TKUINT ui = 28; ui <= 31; ui++) {
    ui64 += item(info, ui).ui64Bytes;
  }
  return ui64;
}

class NodeInfoStored : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(TK_OK, m_fx.setUp());
    m_pDb = m_fx.newHandle();
    ASSERT_NE(nullptr, m_pDb);
    ASSERT_EQ(TK_OK, m_fx.storage().dbSystem()->createIFNodeInfo(&m_pInfo));
  }
  void TearDown() override {
    if (m_pInfo) {
      m_pInfo->Release();
    }
  }
  // Counts node ui64Id (read in a transaction of its own) into a cleared
  // collector.
  RCODE count(TKUINT64 ui64Id, bool bSubtree, bool bThisNode) {
    m_pInfo->clearNodeInfo();
    F_DOMNode *pNode = nullptr;
    RCODE rc = m_pDb->transBegin(AMBX_READ_TRANS, 255, 0, nullptr);
    if (rc == TK_OK) {
      rc = m_fx.retrieve(m_pDb, ui64Id, &pNode);
      (void)m_pDb->transAbort();
    }
    if (rc == TK_OK) {
      rc = m_pInfo->addNodeInfo(m_pDb, pNode, bSubtree, bThisNode);
    }
    if (pNode) {
      pNode->Release();
    }
    m_pInfo->getNodeInfo(&m_info);
    return rc;
  }

  node_test::NodeFixture m_fx;
  F_Db *m_pDb = nullptr;
  IF_NodeInfo *m_pInfo = nullptr;
  AMBX_NODE_INFO m_info{};
};

// The record's two worked examples: a node's overhead is its header's
// length (the running total starts at the length and type bytes).
TEST_F(NodeInfoStored, WorkedExamples) {
  NodeShape text;
  text.ui64Id = 12;
  text.eType = ELEMENT_NODE;
  text.ui64DocId = 10;
  text.ui64ParentId = 11;
  text.ui64NextSib = 13;
  text.ui64NameId = 100;
  text.value = storedText("abc");
  ASSERT_EQ((std::vector<TKBYTE>{0x08, 0x92, 0x0A, 0x01, 0x64, 0x02, 0x03, 0x04, 0x03, 0x61, 0x62,
                                 0x63, 0x00}),
            node_test::encodeRecord(text));
  NodeShape attrs;
  attrs.ui64Id = 10;
  attrs.eType = ELEMENT_NODE;
  attrs.ui64FirstChild = 11;
  attrs.ui64LastChild = 20;
  attrs.ui64NameId = 50;
  attrs.uiDataType = NO_DATA_TYPE;
  attrs.attrs.push_back(AttrShape{7, storedText("x")});
  ASSERT_EQ((std::vector<TKBYTE>{0x08, 0x02, 0x0A, 0x00, 0x32, 0x01, 0x0A, 0x18, 0x01, 0x07, 0x00,
                                 0x03, 0x01, 0x78, 0x00}),
            node_test::encodeRecord(attrs));
  ASSERT_EQ(TK_OK, m_fx.storeNodes({text, attrs}));

  ASSERT_EQ(TK_OK, count(12, false, true));
  expectItems(m_info, {{1, 1, 1},
                       {2, 1, 1},
                       {3, 1, 1},
                       {4, 1, 1},
                       {7, 1, 1},
                       {8, 1, 1},
                       {9, 1, 1},
                       {10, 1, 1},
                       {27, 1, 8},
                       {29, 1, 5},
                       {33, 1, 13}});
  EXPECT_EQ(1u, m_pInfo->getTotalNodeCount());

  ASSERT_EQ(TK_OK, count(10, false, true));
  expectItems(m_info, {{1, 1, 1},
                       {2, 1, 1},
                       {3, 1, 1},
                       {4, 2, 2}, // the element's name and the item's delta
                       {7, 1, 1},
                       {8, 1, 1},
                       {11, 1, 1},
                       {12, 1, 1},
                       {15, 1, 1},
                       {16, 1, 1},
                       {17, 1, 1},
                       {27, 2, 8 + 2},
                       {28, 1, 0},
                       {29, 1, 3},
                       {32, 1, 2 + 3},
                       {33, 1, 8}});
  EXPECT_EQ(15u, entryBytes(m_info));
  EXPECT_EQ(1u, m_pInfo->getTotalNodeCount()); // attributes are not nodes
}

// The fixed form counts 94 bytes whatever the fields hold; a failing
// header counts nothing.
TEST(NodeInfoCodec, FixedHeaderIs94Bytes) {
  std::mt19937_64 rng(41);
  for (int i = 0; i < 50; i++) {
    F_NODE_INFO node{};
    node.ui64NodeId = 1 + rng() % 1000;
    node.eNodeType = static_cast<eDomNodeType>(1 + rng() % 7);
    node.ui64DocumentId = rng() % 3 ? node.ui64NodeId : rng();
    node.ui64ParentId = rng() % 2 ? rng() : 0;
    node.ui64NameId = rng() % 0xFFFFFFFF;
    node.ui64DataLength = rng() % 2 ? rng() % 0xFFFFFFFF : 0;
    node.ui64MetaValue = rng();
    AMBX_NODE_INFO info{};
    TKUINT uiLen = 0;
    ASSERT_EQ(TK_OK, ambNodeHeaderToBuf(&node, 0, 0, true, nullptr, &uiLen, &info));
    EXPECT_EQ(94u, uiLen);
    TKUINT64 ui64Sum = 0;
    for (TKUINT ui = 1; ui <= 22; ui++) {
      ui64Sum += item(info, ui).ui64Bytes;
    }
    EXPECT_EQ(94u, ui64Sum);
    EXPECT_EQ(0u, info.baseId.ui64Count);
    EXPECT_EQ(1u, info.annotationId.ui64Count);
  }
  F_NODE_INFO wide{};
  wide.ui64NodeId = 5;
  wide.eNodeType = ELEMENT_NODE;
  wide.ui64NameId = 0x100000000ULL;
  AMBX_NODE_INFO info{};
  TKUINT uiLen = 0;
  EXPECT_EQ(TK_ERR_NUM_OVERFLOW, ambNodeHeaderToBuf(&wide, 0, 0, true, nullptr, &uiLen, &info));
  EXPECT_EQ(0u, info.headerSize.ui64Count);
}

// Counting a stored node in the fixed form adds 94 to item 27.
TEST_F(NodeInfoStored, FixedFormOfAStoredNode) {
  NodeShape node;
  node.ui64Id = 3;
  node.eType = ELEMENT_NODE;
  node.ui64NameId = 1;
  node.value = storedText("hello");
  ASSERT_EQ(TK_OK, m_fx.storeNodes({node}));
  ASSERT_EQ(TK_OK, m_pDb->transBegin(AMBX_READ_TRANS, 255, 0, nullptr));
  F_DOMNode *pNode = nullptr;
  ASSERT_EQ(TK_OK, m_fx.retrieve(m_pDb, 3, &pNode));
  AMBX_NODE_INFO info{};
  TKUINT uiLen = 0;
  ASSERT_EQ(TK_OK, pNode->getCachedNode()->headerToBuf(true, nullptr, &uiLen, &info, m_pDb));
  EXPECT_EQ(94u, info.totalOverhead.ui64Bytes);
  EXPECT_EQ(1u, info.totalOverhead.ui64Count);
  EXPECT_EQ(94u + 7u, info.elementNode.ui64Bytes);
  EXPECT_EQ(7u, info.stringValue.ui64Bytes);
  pNode->Release();
  (void)m_pDb->transAbort();
}

// Attribute items at the codec level: encrypted items (which this system
// cannot make) with an IV length the test gives; long payloads; prefixes.
TEST(NodeInfoCodec, AttributeItems) {
  std::vector<TKBYTE> payload(100, 0x5A);
  struct Case {
    const char *pszName;
    F_ATTR_ITEM item;
    TKUINT uiFirstNameId;
    std::vector<Expect> expected;
  } cases[] = {
      {"short text",
       {9, 0, TEXT_DATA_TYPE, 0, 0, 0, 0, 0, payload.data(), 3},
       7,
       {{4, 1, 1}, {17, 1, 1}, {27, 1, 2}, {29, 1, 3}, {32, 1, 5}}},
      {"prefix and a long binary payload",
       {300, 0, BINARY_DATA_TYPE, 2, 0, 0, 0, 0, payload.data(), 100},
       100,
       {{4, 1, 2}, {5, 1, 1}, {17, 1, 1}, {18, 1, 1}, {27, 1, 5}, {31, 1, 100}, {32, 1, 105}}},
      // The encrypted flag makes the item flags a two-byte SEN.
      {"encrypted, IV 16, clear 20, padded to 32",
       {7, 0, TEXT_DATA_TYPE, 0, 3, 20, 16, 0, payload.data(), 48},
       7,
       {{4, 1, 1},
        {17, 1, 2},
        {18, 1, 1},
        {21, 1, 1},
        {22, 1, 1},
        {25, 1, 16},
        {26, 1, 12},
        {27, 1, 6 + 16 + 12},
        {29, 1, 20},
        {32, 1, 6 + 16 + 12 + 20}}},
      {"encrypted, IV 8, clear 16, no padding",
       {7, 0, NUMBER_DATA_TYPE, 0, 3, 16, 8, 0, payload.data(), 24},
       7,
       {{4, 1, 1},
        {17, 1, 2},
        {18, 1, 1},
        {21, 1, 1},
        {22, 1, 1},
        {25, 1, 8},
        {27, 1, 6 + 8},
        {30, 1, 16},
        {32, 1, 6 + 8 + 16}}},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.pszName);
    AMBX_NODE_INFO info{};
    TKUINT uiSize = 0;
    TKUINT uiFlags = 0;
    ambGetAttrSizeNeeded(&c.item, c.uiFirstNameId, &info, &uiFlags, &uiSize);
    expectItems(info, c.expected);
    // Overhead and clear value make up the item as stored.
    TKUINT uiPlain = 0;
    ambGetAttrSizeNeeded(&c.item, c.uiFirstNameId, nullptr, nullptr, &uiPlain);
    EXPECT_EQ(uiPlain, uiSize);
    EXPECT_EQ(uiSize, info.attributeNode.ui64Bytes);
  }
}

// The walk: descendants in document order, the start only when asked,
// never a node outside the start's subtree, and a missing node as damage.
//   1 document element: children 2, 4; next document 7
//     2 element: children 3, 6
//       3 data "abc", next 6
//       6 comment "hi"
//     4 element without children
//   7 document element (after 1)
//   20 element whose first child 21 is not stored
TEST_F(NodeInfoStored, SubtreeWalks) {
  auto shape = [](TKUINT64 ui64Id, eDomNodeType eType, TKUINT64 ui64Doc, TKUINT64 ui64Parent,
                  TKUINT64 ui64Prev, TKUINT64 ui64Next, TKUINT64 ui64First, TKUINT64 ui64Last) {
    NodeShape s;
    s.ui64Id = ui64Id;
    s.eType = eType;
    s.ui64DocId = ui64Doc;
    s.ui64ParentId = ui64Parent;
    s.ui64PrevSib = ui64Prev;
    s.ui64NextSib = ui64Next;
    s.ui64FirstChild = ui64First;
    s.ui64LastChild = ui64Last;
    s.ui64NameId = eType == ELEMENT_NODE ? 1 : 0;
    return s;
  };
  std::vector<NodeShape> nodes = {
      shape(1, ELEMENT_NODE, 1, 0, 0, 7, 2, 4),    shape(2, ELEMENT_NODE, 1, 1, 0, 4, 3, 6),
      shape(3, DATA_NODE, 1, 2, 0, 6, 0, 0),       shape(6, COMMENT_NODE, 1, 2, 3, 0, 0, 0),
      shape(4, ELEMENT_NODE, 1, 1, 2, 0, 0, 0),    shape(7, ELEMENT_NODE, 7, 0, 1, 0, 0, 0),
      shape(20, ELEMENT_NODE, 20, 0, 0, 0, 21, 21)};
  nodes[2].value = storedText("abc");
  nodes[3].value = storedText("hi");
  nodes[1].ui64DataChildCount = 1;
  ASSERT_EQ(TK_OK, m_fx.storeNodes(nodes));

  struct Case {
    TKUINT64 ui64Start;
    bool bSubtree, bThisNode;
    TKUINT64 ui64Nodes; // nodes counted
    TKUINT64 ui64Elements, ui64Data, ui64Comments;
  } cases[] = {
      {1, true, true, 5, 3, 1, 1},  {1, true, false, 4, 2, 1, 1},  {1, false, true, 1, 1, 0, 0},
      {2, true, false, 2, 0, 1, 1}, {2, true, true, 3, 1, 1, 1},   {3, true, true, 1, 0, 1, 0},
      {3, true, false, 0, 0, 0, 0}, {4, true, true, 1, 1, 0, 0},   {6, true, true, 1, 0, 0, 1},
      {7, true, true, 1, 1, 0, 0},  {1, false, false, 0, 0, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "start " << c.ui64Start << " subtree " << c.bSubtree
                                    << " this " << c.bThisNode);
    ASSERT_EQ(TK_OK, count(c.ui64Start, c.bSubtree, c.bThisNode));
    EXPECT_EQ(c.ui64Nodes, m_pInfo->getTotalNodeCount());
    EXPECT_EQ(c.ui64Nodes, m_info.totalOverhead.ui64Count);
    EXPECT_EQ(c.ui64Elements, m_info.elementNode.ui64Count);
    EXPECT_EQ(c.ui64Data, m_info.dataNode.ui64Count);
    EXPECT_EQ(c.ui64Comments, m_info.commentNode.ui64Count);
  }

  // A child that is not stored is damage; what was counted stays.
  EXPECT_EQ(TK_ERR_DATA_ERROR, count(20, true, true));
  EXPECT_EQ(1u, m_pInfo->getTotalNodeCount());

  // Collecting adds up until cleared; clearing gives 36 zero items.
  m_pInfo->clearNodeInfo();
  F_DOMNode *pNode = nullptr;
  ASSERT_EQ(TK_OK, m_pDb->transBegin(AMBX_READ_TRANS, 255, 0, nullptr));
  ASSERT_EQ(TK_OK, m_fx.retrieve(m_pDb, 2, &pNode));
  ASSERT_EQ(TK_OK, m_pInfo->addNodeInfo(m_pDb, pNode, true, true));
  ASSERT_EQ(TK_OK, m_pInfo->addNodeInfo(m_pDb, pNode, true, true));
  EXPECT_EQ(6u, m_pInfo->getTotalNodeCount());
  (void)m_pDb->transAbort();
  m_pInfo->clearNodeInfo();
  AMBX_NODE_INFO info;
  memset(&info, 0xA5, sizeof(info));
  m_pInfo->getNodeInfo(&info);
  expectItems(info, {});
  EXPECT_EQ(0u, m_pInfo->getTotalNodeCount());
  pNode->Release();
}

// ---------------------------------------------------------------------------
// Documents made by the engine's own edits
// ---------------------------------------------------------------------------

// --nodeinfo-ops=N (NODEINFO_OPS): tree edits before the values and
// attributes (default 120); --nodeinfo-seed=S (NODEINFO_SEED) the seed,
// which the test prints.
std::string param(const char *pszArg, const char *pszEnv) {
  const std::string prefix = std::string("--") + pszArg + "=";
  for (const std::string &arg : ::testing::internal::GetArgvs()) {
    if (arg.compare(0, prefix.size(), prefix) == 0) {
      return arg.substr(prefix.size());
    }
  }
  const char *psz = getenv(pszEnv);
  return psz ? psz : "";
}

TKUINT seedOf() {
  const std::string value = param("nodeinfo-seed", "NODEINFO_SEED");
  return value.empty() ? 20261215 : static_cast<TKUINT>(strtoul(value.c_str(), nullptr, 0));
}

TKUINT opsOf() {
  const std::string value = param("nodeinfo-ops", "NODEINFO_OPS");
  return value.empty() ? 120 : static_cast<TKUINT>(strtoul(value.c_str(), nullptr, 0));
}

// Random documents (tree edits, then values, attributes and meta values);
// every node's counted bytes equal its entry's length in the collection's
// B-tree, and counting whole documents counts every node once.
TEST(NodeInfoDocuments, CountedBytesAreTheStoredEntry) {
  const TKUINT uiSeed = seedOf();
  const TKUINT uiOps = opsOf();
  printf("NodeInfoDocuments seed %lu, %lu operations\n", static_cast<unsigned long>(uiSeed),
         static_cast<unsigned long>(uiOps));
  tree_test::TreeDb db;
  ASSERT_EQ(TK_OK, db.create());
  F_Db *pDb = db.db();
  tree_test::TreeModelRunner runner(uiSeed);
  ASSERT_EQ(TK_OK, runner.init(pDb));
  TKUINT uiDone = 0;
  while (uiDone < uiOps) {
    TKUINT uiRan = 0;
    bool bCommitted = false;
    ASSERT_EQ("", runner.runBatch(pDb, 10, &uiRan, &bCommitted)) << "seed " << uiSeed;
    uiDone += uiRan;
  }
  const tree_test::TreeModel &model = runner.model();
  std::mt19937_64 rng(uiSeed);
  auto text = [&rng](size_t uiMax) {
    std::string s(rng() % (uiMax + 1), 'a');
    for (char &c : s) {
      c = static_cast<char>('a' + rng() % 26);
    }
    return s;
  };
  // Each change in a transaction of its own; a refused one (a value on an
  // element of no data type, say) changes nothing.
  ASSERT_EQ("", runner.check(pDb));
  for (const auto &entry : model.nodes) {
    // A value set on an element replaces its data children: those are
    // gone from here on.
    F_DOMNode *pNode = nullptr;
    const RCODE rcGet = pDb->getNode(doc_test::COLL, entry.first, &pNode);
    if (rcGet == DB_ERR_DOM_NOT_FOUND) {
      continue;
    }
    ASSERT_EQ(TK_OK, rcGet) << "node " << entry.first;
    const std::string value = text(rng() % 3 ? 20 : 300);
    (void)pNode->setUTF8(pDb, reinterpret_cast<const TKBYTE *>(value.c_str()),
                         static_cast<TKUINT>(value.size()), true, 0);
    if (rng() % 3 == 0) {
      (void)pNode->setMetaValue(pDb, rng() % 2 ? rng() % 100 : rng());
    }
    if (entry.second.eType == ELEMENT_NODE) {
      for (TKUINT uiAttrs = rng() % 4; uiAttrs > 0; uiAttrs--) {
        const TKUINT uiKind = rng() % 3;
        IF_DOMNode *pAttr = nullptr;
        if (uiKind == 0) {
          const std::string v = text(rng() % 2 ? 10 : 40);
          (void)pNode->createAttribute(pDb, 1 + rng() % 5, &pAttr);
          if (pAttr) {
            (void)pAttr->setUTF8(pDb, reinterpret_cast<const TKBYTE *>(v.c_str()),
                                 static_cast<TKUINT>(v.size()), true, 0);
          }
        } else if (uiKind == 1) {
          (void)pNode->createAttribute(pDb, 100 + rng() % 5, &pAttr);
          if (pAttr) {
            (void)pAttr->setINT64(pDb, static_cast<TKINT64>(rng()), 0);
          }
        } else {
          const std::string v = text(30);
          (void)pNode->createAttribute(pDb, 150 + rng() % 5, &pAttr);
          if (pAttr) {
            (void)pAttr->setBinary(pDb, v.data(), static_cast<TKUINT>(v.size()), true, 0);
          }
        }
        if (pAttr) {
          pAttr->Release();
        }
      }
    }
    pNode->Release();
  }

  // The entries' lengths, from the collection's B-tree.
  std::map<TKUINT64, TKUINT> stored;
  ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_READ_TRANS, 255, 0, nullptr));
  {
    F_Dict *pDict = nullptr;
    F_COLLECTION *pColl = nullptr;
    ASSERT_EQ(TK_OK, pDb->getDictionary(&pDict));
    ASSERT_EQ(TK_OK, pDict->getCollection(doc_test::COLL, &pColl));
    F_Btree *pBTree = nullptr;
    ASSERT_EQ(TK_OK, gv_AmbxSysData.pBtPool->btpReserveBtree(&pBTree));
    TKBYTE ucKey[AMB_MAX_NUM_BUF_SIZE];
    TKUINT uiKeyLen = 0;
    TKUINT uiDataLen = 0;
    RCODE rc = pBTree->btOpen(pDb, &pColl->lfInfo, false, true);
    if (rc == TK_OK) {
      rc = pBTree->btFirstEntry(ucKey, sizeof(ucKey), &uiKeyLen, &uiDataLen);
    }
    while (rc == TK_OK) {
      TKUINT64 ui64Id = 0;
      if ((rc = ambCollation2Number(uiKeyLen, ucKey, &ui64Id, nullptr, nullptr)) != TK_OK) {
        break;
      }
      stored[ui64Id] = uiDataLen;
      rc = pBTree->btNextEntry(ucKey, sizeof(ucKey), &uiKeyLen, &uiDataLen);
    }
    gv_AmbxSysData.pBtPool->btpReturnBtree(&pBTree);
    ASSERT_EQ(TK_ERR_EOF, rc);
  }
  (void)pDb->transAbort();
  ASSERT_FALSE(stored.empty());

  IF_NodeInfo *pInfo = nullptr;
  ASSERT_EQ(TK_OK, db.dbSystem()->createIFNodeInfo(&pInfo));
  TKUINT uiWithAttrs = 0;
  for (const auto &entry : stored) {
    F_DOMNode *pNode = tree_test::nodeOf(pDb, entry.first);
    ASSERT_NE(nullptr, pNode);
    pInfo->clearNodeInfo();
    ASSERT_EQ(TK_OK, pInfo->addNodeInfo(pDb, pNode, false, true));
    AMBX_NODE_INFO info;
    pInfo->getNodeInfo(&info);
    EXPECT_EQ(entry.second, entryBytes(info)) << "node " << entry.first << ", seed " << uiSeed;
    EXPECT_EQ(1u, pInfo->getTotalNodeCount());
    uiWithAttrs += info.attrCount.ui64Count ? 1 : 0;
    pNode->Release();
  }
  EXPECT_GT(uiWithAttrs, 0u);

  // Every document with its subtree: each node once.
  pInfo->clearNodeInfo();
  TKUINT64 ui64Bytes = 0;
  for (TKUINT64 ui64Doc : model.docs) {
    F_DOMNode *pNode = tree_test::nodeOf(pDb, ui64Doc);
    ASSERT_NE(nullptr, pNode);
    ASSERT_EQ(TK_OK, pInfo->addNodeInfo(pDb, pNode, true, true));
    pNode->Release();
  }
  for (const auto &entry : stored) {
    ui64Bytes += entry.second;
  }
  AMBX_NODE_INFO info;
  pInfo->getNodeInfo(&info);
  EXPECT_EQ(stored.size(), pInfo->getTotalNodeCount());
  EXPECT_EQ(ui64Bytes, entryBytes(info));
  pInfo->Release();
}

// An attribute handle: counted as an item with the this-node flag, nothing
// without it, DB_ERR_NODE_DELETED once the attribute is gone.
TEST(NodeInfoDocuments, AttributeHandles) {
  tree_test::TreeDb db;
  ASSERT_EQ(TK_OK, db.create());
  F_Db *pDb = db.db();
  IF_DOMNode *pRoot = nullptr;
  ASSERT_EQ(TK_OK, pDb->createRootElement(doc_test::COLL, 1, &pRoot, nullptr));
  IF_DOMNode *pAttr = nullptr;
  ASSERT_EQ(TK_OK, pRoot->createAttribute(pDb, 2, &pAttr));
  ASSERT_EQ(TK_OK, pAttr->setUTF8(pDb, reinterpret_cast<const TKBYTE *>("value"), 5, true, 0));
  IF_NodeInfo *pInfo = nullptr;
  ASSERT_EQ(TK_OK, db.dbSystem()->createIFNodeInfo(&pInfo));
  AMBX_NODE_INFO info;

  ASSERT_EQ(TK_OK, pInfo->addNodeInfo(pDb, pAttr, true, false));
  pInfo->getNodeInfo(&info);
  expectItems(info, {});
  ASSERT_EQ(TK_OK, pInfo->addNodeInfo(pDb, pAttr, false, true));
  pInfo->getNodeInfo(&info);
  EXPECT_EQ(1u, info.attributeNode.ui64Count);
  EXPECT_EQ(0u, pInfo->getTotalNodeCount());
  EXPECT_EQ(1u, info.totalOverhead.ui64Count);
  EXPECT_EQ(7u, info.stringValue.ui64Bytes); // SEN count, 5 bytes, NUL

  ASSERT_EQ(TK_OK, pRoot->deleteAttribute(pDb, 2));
  EXPECT_EQ(DB_ERR_NODE_DELETED, pInfo->addNodeInfo(pDb, pAttr, false, true));
  pInfo->Release();
  pAttr->Release();
  pRoot->Release();
}

} // namespace
