// The node cache on stored documents of a real database: which version each
// transaction sees, commit and abort, the hash table, reduction,
// relocation, value streams and the cached node's own operations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>

#include "ambrox/db/db.h"
#include "ambrox/dom/dict.h"
#include "ambrox/dom/valuepackets.h"
#include "ambrox/storage/btpool.h"
#include "ambrox/storage/btree.h"
#include "support/node_fixture.h"
#include "support/rfl_env.h"

using namespace node_test;

namespace {

NodeShape textNode(TKUINT64 ui64Id, const std::string &text) {
  NodeShape shape;
  shape.ui64Id = ui64Id;
  shape.eType = DATA_NODE;
  shape.value = storedText(text);
  return shape;
}

class NodeCacheTest : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(TK_OK, m_fx.setUp()); }
  F_NodeCacheMgr *mgr() { return ambNodeCacheMgr(); }
  // The versions of a node, newest first, as (low, high).
  std::vector<std::pair<TKUINT64, TKUINT64>> chain(TKUINT64 ui64Id) {
    std::vector<std::pair<TKUINT64, TKUINT64>> out;
    f_mutexLock(gv_AmbxNodeCacheData.hNodeCacheMutex);
    for (F_CachedNode *p = *mgr()->bucket(ui64Id); p; p = p->m_pNextInBucket) {
      if (p->getNodeId() == ui64Id && p->m_pDatabase == m_fx.database()) {
        for (F_CachedNode *v = p; v; v = v->m_pOlderVersion) {
          out.emplace_back(v->m_ui64LowTransId, v->m_ui64HighTransId);
        }
      }
    }
    f_mutexUnlock(gv_AmbxNodeCacheData.hNodeCacheMutex);
    return out;
  }
  NodeFixture m_fx;
};

// ---------------------------------------------------------------------------
// Visibility
// ---------------------------------------------------------------------------

class NodeCacheVisibility : public NodeCacheTest {};

TEST_F(NodeCacheVisibility, WriteCopyCommitAndAbort) {
  ASSERT_EQ(TK_OK, m_fx.storeNodes({textNode(5, "old")}));
  F_Db *pT1 = m_fx.newHandle();
  F_Db *pT2 = m_fx.newHandle();
  ASSERT_TRUE(pT1 && pT2);
  ASSERT_EQ(TK_OK, pT1->transBegin(AMBX_READ_TRANS, 255, 0));
  F_DOMNode *pNode1 = nullptr;
  ASSERT_EQ(TK_OK, m_fx.retrieve(pT1, 5, &pNode1));
  EXPECT_EQ("old", valueOf(pNode1->getCachedNode()));

  for (bool bCommit : {false, true}) {
    SCOPED_TRACE(bCommit ? "commit" : "abort");
    ASSERT_EQ(TK_OK, pT2->transBegin(AMBX_UPDATE_TRANS, 255, 0));
    const TKUINT64 T2 = pT2->getTransID();
    F_DOMNode *pNode2 = nullptr;
    ASSERT_EQ(TK_OK, m_fx.retrieve(pT2, 5, &pNode2));
    F_CachedNode *pOld = pNode2->getCachedNode();
    F_CachedNode *pCopy = pOld;
    ASSERT_EQ(TK_OK, mgr()->_makeWriteCopy(pT2, &pCopy));
    ASSERT_NE(pOld, pCopy);
    pNode2->m_pCachedNode = pCopy;
    // The update writes its new record, as a flush would.
    ASSERT_EQ(TK_OK, pCopy->resizeDataBuffer(5, false));
    memcpy(pCopy->m_pucData, storedText("new").data(), 5);
    ASSERT_EQ(TK_OK, m_fx.replaceNode(pT2, textNode(5, "new")));
    EXPECT_EQ(T2 - 1, pOld->m_ui64HighTransId);
    EXPECT_EQ(T2, pCopy->m_ui64LowTransId);
    EXPECT_EQ(AMB_TRANS_ID_MAX, pCopy->m_ui64HighTransId);
    EXPECT_EQ("", checkCache(m_fx.database()));

    // T1 still sees the old version; T2 its copy.
    F_DOMNode *pAgain = nullptr;
    ASSERT_EQ(TK_OK, m_fx.retrieve(pT1, 5, &pAgain));
    EXPECT_EQ(pOld, pAgain->getCachedNode());
    ASSERT_EQ(TK_OK, m_fx.retrieve(pT2, 5, &pAgain));
    EXPECT_EQ(pCopy, pAgain->getCachedNode());
    pAgain->Release();
    pNode2->Release();

    if (bCommit) {
      ASSERT_EQ(TK_OK, pT2->transCommit());
      F_Db *pT3 = m_fx.newHandle();
      ASSERT_EQ(TK_OK, pT3->transBegin(AMBX_READ_TRANS, 255, 0));
      F_DOMNode *pNode3 = nullptr;
      ASSERT_EQ(TK_OK, m_fx.retrieve(pT3, 5, &pNode3));
      EXPECT_EQ("new", valueOf(pNode3->getCachedNode()));
      pNode3->Release();
      ASSERT_EQ(TK_OK, pT3->transAbort());
    } else {
      ASSERT_EQ(TK_OK, pT2->transAbort());
      // The closed version is current again, at the tail of the list.
      EXPECT_EQ(AMB_TRANS_ID_MAX, pOld->m_ui64HighTransId);
      EXPECT_EQ(pOld, m_fx.database()->m_pDocDatabase->m_pLastNode);
      EXPECT_EQ(1u, chain(5).size());
    }
    EXPECT_EQ("", checkCache(m_fx.database()));
  }
  pNode1->Release();
  ASSERT_EQ(TK_OK, pT1->transAbort());
}

TEST_F(NodeCacheVisibility, ReaderBetweenTwoRangesReadsANewVersion) {
  ASSERT_EQ(TK_OK, m_fx.storeNodes({textNode(7, "first")}));
  F_Db *pU = m_fx.writer();
  F_Db *pR = m_fx.newHandle();
  // Cache the first version.
  ASSERT_EQ(TK_OK, pR->transBegin(AMBX_READ_TRANS, 255, 0));
  F_DOMNode *pDom = nullptr;
  ASSERT_EQ(TK_OK, m_fx.retrieve(pR, 7, &pDom));
  ASSERT_EQ(TK_OK, pR->transAbort());
  // Transaction b deletes the node and writes it anew on disk.
  ASSERT_EQ(TK_OK, pU->transBegin(AMBX_UPDATE_TRANS, 255, 0));
  const TKUINT64 b = pU->getTransID();
  ASSERT_EQ(TK_OK, mgr()->removeNode(pU, TEST_COLLECTION, 7));
  ASSERT_EQ(TK_OK, m_fx.replaceNode(pU, textNode(7, "second")));
  ASSERT_EQ(TK_OK, pU->transCommit());
  // A reader at b; then transaction d = b + 1 creates the node again.
  ASSERT_EQ(TK_OK, pR->transBegin(AMBX_READ_TRANS, 255, 0));
  ASSERT_EQ(b, pR->getTransID());
  ASSERT_EQ(TK_OK, pU->transBegin(AMBX_UPDATE_TRANS, 255, 0));
  const TKUINT64 d = pU->getTransID();
  F_DOMNode *pCreated = nullptr;
  ASSERT_EQ(TK_OK, mgr()->createNode(pU, TEST_COLLECTION, 7, &pCreated));
  EXPECT_EQ(TK_ERR_EXISTS, mgr()->createNode(pU, TEST_COLLECTION, 7, &pCreated));
  ASSERT_EQ(2u, chain(7).size());

  ASSERT_EQ(TK_OK, m_fx.retrieve(pR, 7, &pDom));
  EXPECT_EQ("second", valueOf(pDom->getCachedNode()));
  auto versions = chain(7);
  ASSERT_EQ(3u, versions.size());
  EXPECT_EQ(std::make_pair(d, AMB_TRANS_ID_MAX), versions[0]);
  EXPECT_EQ(std::make_pair(b, d - 1), versions[1]);
  EXPECT_EQ(b - 1, versions[2].second);
  EXPECT_EQ("", checkCache(m_fx.database()));
  pDom->Release();
  pCreated->Release();
  ASSERT_EQ(TK_OK, pU->transAbort());
  ASSERT_EQ(TK_OK, pR->transAbort());
  EXPECT_EQ("", checkCache(m_fx.database()));
}

// ---------------------------------------------------------------------------
// Cached node operations
// ---------------------------------------------------------------------------

TEST_F(NodeCacheTest, ChildElementSearchScansAndBisects) {
  F_CachedNode *pNode = nullptr;
  ASSERT_EQ(TK_OK, mgr()->allocNode(&pNode, false));
  struct Case {
    TKUINT uiCount;
    TKUINT64 ui64Sought;
    bool bFound;
    TKUINT uiPos;
  } cases[] = {{5, 35, false, 3}, {5, 5, false, 0}, {5, 60, false, 5}, {5, 30, true, 2},
               {4, 35, false, 3}, {4, 5, false, 0}, {4, 60, false, 4}, {4, 40, true, 3},
               {5, 10, true, 0},  {5, 50, true, 4}};
  for (const Case &c : cases) {
    ASSERT_EQ(TK_OK, pNode->resizeChildElmList(c.uiCount, false));
    for (TKUINT i = 0; i < c.uiCount; i++) {
      pNode->m_pChildElms[i] = {10 * (i + 1), 100 + i};
    }
    TKUINT uiPos = 99;
    EXPECT_EQ(c.bFound, pNode->findChildElm(c.ui64Sought, &uiPos))
        << c.uiCount << " " << c.ui64Sought;
    EXPECT_EQ(c.uiPos, uiPos) << c.uiCount << " " << c.ui64Sought;
  }
  f_mutexLock(gv_AmbxNodeCacheData.hNodeCacheMutex);
  delete pNode;
  f_mutexUnlock(gv_AmbxNodeCacheData.hNodeCacheMutex);
}

TEST_F(NodeCacheTest, HeapFlagFollowsTheValueBuffer) {
  F_CachedNode *pNode = nullptr;
  ASSERT_EQ(TK_OK, mgr()->allocNode(&pNode, false));
  const TKUINT uiMax = mgr()->m_pBufAllocator->getMaxCellSize();
  const TKUINT64 ui64Before = mgr()->m_Usage.ui64ByteCount;
  ASSERT_EQ(TK_OK, pNode->resizeDataBuffer(uiMax, false));
  EXPECT_TRUE(pNode->m_uiFlags & NODE_HEAP_ALLOC);
  EXPECT_EQ(pNode, mgr()->m_pHeapList);
  EXPECT_GT(mgr()->m_Usage.ui64ByteCount, ui64Before + uiMax);
  ASSERT_EQ(TK_OK, pNode->resizeDataBuffer(uiMax - NODE_BUF_HDR_SIZE, false));
  EXPECT_FALSE(pNode->m_uiFlags & NODE_HEAP_ALLOC);
  EXPECT_EQ(nullptr, mgr()->m_pHeapList);
  ASSERT_EQ(TK_OK, pNode->resizeDataBuffer(0, false));
  EXPECT_EQ(ui64Before, mgr()->m_Usage.ui64ByteCount);
  f_mutexLock(gv_AmbxNodeCacheData.hNodeCacheMutex);
  delete pNode;
  f_mutexUnlock(gv_AmbxNodeCacheData.hNodeCacheMutex);
}

// A heap version taken out of the cache while it is held is parked as it
// is: its holders read its flags without the cache mutex, so neither its
// flags word nor its place on the heap list changes until it is freed.
TEST_F(NodeCacheTest, AHeldHeapVersionIsParkedWithItsFlagsUntouched) {
  F_CachedNode *pNode = nullptr;
  ASSERT_EQ(TK_OK, mgr()->allocNode(&pNode, false));
  ASSERT_EQ(TK_OK, pNode->resizeDataBuffer(mgr()->m_pBufAllocator->getMaxCellSize(), false));
  f_mutexLock(gv_AmbxNodeCacheData.hNodeCacheMutex);
  pNode->incrUseCount();
  const TKUINT uiFlags = pNode->m_uiFlags;
  pNode->freeCache(true);
  EXPECT_EQ(uiFlags, pNode->m_uiFlags);
  EXPECT_EQ(pNode, mgr()->m_pPurgeList);
  EXPECT_EQ(pNode, mgr()->m_pHeapList);
  // Held, it survives the heap list's sweep.
  mgr()->reduceCache();
  EXPECT_EQ(pNode, mgr()->m_pHeapList);
  // Idle, the sweep frees it and the heap list lets go of it.
  pNode->decrUseCount();
  mgr()->reduceCache();
  EXPECT_EQ(nullptr, mgr()->m_pHeapList);
  EXPECT_EQ(nullptr, mgr()->m_pPurgeList);
  f_mutexUnlock(gv_AmbxNodeCacheData.hNodeCacheMutex);
}

// Every growth and shrink of the three buffers and of an item's payload,
// one step at a time (most steps stay within their cell), keeps the
// cache's byte count equal to what the node's memory adds up to; freeing
// the node, items included, takes all of it back.
TEST_F(NodeCacheTest, ByteCountFollowsEveryResizeStep) {
  const TKUINT64 ui64Base = mgr()->m_Usage.ui64ByteCount;
  F_CachedNode *pNode = nullptr;
  ASSERT_EQ(TK_OK, mgr()->allocNode(&pNode, false));
  auto expectExact = [&](const char *pszWhat, TKUINT uiStep) {
    f_mutexLock(gv_AmbxNodeCacheData.hNodeCacheMutex);
    const TKUINT64 ui64Want = ui64Base + pNode->memSize();
    const TKUINT uiItems =
        pNode->m_uiAttrCount && pNode->m_ppAttrList[0] ? pNode->m_ppAttrList[0]->memSize() : 0;
    f_mutexUnlock(gv_AmbxNodeCacheData.hNodeCacheMutex);
    EXPECT_EQ(ui64Want, mgr()->m_Usage.ui64ByteCount) << pszWhat << " " << uiStep;
    EXPECT_EQ(uiItems, pNode->m_uiTotalAttrSize) << pszWhat << " " << uiStep;
  };
  const TKUINT kCounts[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 20, 30, 50, 100, 200};
  for (TKUINT uiCount : kCounts) {
    ASSERT_EQ(TK_OK, pNode->resizeAttrList(uiCount, false));
    expectExact("attribute list up", uiCount);
    ASSERT_EQ(TK_OK, pNode->resizeChildElmList(uiCount, false));
    expectExact("child list up", uiCount);
    ASSERT_EQ(TK_OK, pNode->resizeDataBuffer(uiCount * 3, false));
    expectExact("value up", uiCount);
  }
  for (TKUINT uiCount : {60, 53, 46, 20, 9, 4, 2, 1, 0}) {
    ASSERT_EQ(TK_OK, pNode->resizeAttrList(uiCount, false));
    expectExact("attribute list down", uiCount);
    ASSERT_EQ(TK_OK, pNode->resizeChildElmList(uiCount, false));
    expectExact("child list down", uiCount);
    ASSERT_EQ(TK_OK, pNode->resizeDataBuffer(uiCount, false));
    expectExact("value down", uiCount);
  }
  EXPECT_FALSE(pNode->m_uiFlags & NODE_HEAP_ALLOC);

  // One item in the list, its payload grown and shrunk across the inline
  // size and several cells.
  ASSERT_EQ(TK_OK, pNode->resizeAttrList(1, false));
  f_mutexLock(gv_AmbxNodeCacheData.hNodeCacheMutex);
  F_AttrItem *pItem = new F_AttrItem;
  ASSERT_NE(nullptr, pItem);
  pNode->m_ppAttrList[0] = pItem;
  pItem->m_pCachedNode = pNode;
  pNode->m_uiTotalAttrSize += pItem->memSize();
  mgr()->m_Usage.ui64ByteCount += pItem->memSize();
  f_mutexUnlock(gv_AmbxNodeCacheData.hNodeCacheMutex);
  expectExact("item", 0);
  const TKUINT kLens[] = {1, 8, 9, 16, 17, 40, 100, 300, 299, 8, 0, 500, 3, 0, 700};
  for (TKUINT uiLen : kLens) {
    ASSERT_EQ(TK_OK, pItem->resizePayloadBuffer(uiLen, false));
    expectExact("payload", uiLen);
  }

  f_mutexLock(gv_AmbxNodeCacheData.hNodeCacheMutex);
  delete pNode;
  f_mutexUnlock(gv_AmbxNodeCacheData.hNodeCacheMutex);
  EXPECT_EQ(ui64Base, mgr()->m_Usage.ui64ByteCount);
}

// Items made several at a time land at their sorted places among the
// items already there, with the sizes, types and flags asked for, and the
// cache's byte count and the node's item total stay exact as the list and
// the payloads grow (inline payloads, buffers, one beyond the largest
// cell, a list grown past its cell).
TEST_F(NodeCacheTest, ItemsMadeTogetherLandSortedAndAreCountedExactly) {
  const TKUINT64 ui64Base = mgr()->m_Usage.ui64ByteCount;
  const TKUINT uiBig = mgr()->m_pBufAllocator->getMaxCellSize() + 100;
  F_CachedNode *pNode = nullptr;
  ASSERT_EQ(TK_OK, mgr()->allocNode(&pNode, false));
  struct Step {
    const char *name;
    std::vector<TKUINT> names;
    std::vector<TKUINT> lens;
  };
  std::vector<Step> steps = {
      {"one item", {7}, {0}},
      {"before, after and between", {3, 9, 8}, {8, 9, 40}},
      {"no items", {}, {}},
      {"a payload beyond the largest cell", {1, 5}, {uiBig, 300}},
  };
  Step many{"a list grown past its cell", {}, {}};
  for (TKUINT ui = 0; ui < 20; ui++) {
    many.names.push_back(100 - 3 * ui);
    many.lens.push_back(ui * 7);
  }
  steps.push_back(many);
  std::map<TKUINT, TKUINT> want; // name -> payload length
  for (const Step &step : steps) {
    SCOPED_TRACE(step.name);
    std::vector<F_CachedNode::NewItem> items;
    for (size_t ui = 0; ui < step.names.size(); ui++) {
      items.push_back({step.names[ui], TEXT_DATA_TYPE, ui % 2 ? NODE_NAMESPACE_DECL : 0u,
                       step.lens[ui], nullptr});
      want[step.names[ui]] = step.lens[ui];
    }
    ASSERT_EQ(TK_OK, pNode->allocAttributes(items.data(), static_cast<TKUINT>(items.size())));
    for (size_t ui = 0; ui < items.size(); ui++) {
      F_AttrItem *pItem = items[ui].pItem;
      ASSERT_NE(nullptr, pItem);
      EXPECT_EQ(pItem, pNode->getAttribute(step.names[ui], nullptr));
      EXPECT_EQ(pNode, pItem->m_pCachedNode);
      EXPECT_EQ(step.lens[ui], pItem->m_uiPayloadLen);
      EXPECT_EQ(TEXT_DATA_TYPE, pItem->m_uiDataType);
      EXPECT_EQ(ui % 2 ? NODE_NAMESPACE_DECL : 0u, pItem->m_uiFlags);
      // The payload is there to be written whole.
      memset(pItem->getPayload(), 0xA5, pItem->m_uiPayloadLen);
    }
    ASSERT_EQ(want.size(), pNode->m_uiAttrCount);
    auto it = want.begin();
    TKUINT uiItems = 0;
    f_mutexLock(gv_AmbxNodeCacheData.hNodeCacheMutex);
    for (TKUINT ui = 0; ui < pNode->m_uiAttrCount; ui++, ++it) {
      EXPECT_EQ(it->first, pNode->m_ppAttrList[ui]->m_uiNameId);
      EXPECT_EQ(it->second, pNode->m_ppAttrList[ui]->m_uiPayloadLen);
      uiItems += pNode->m_ppAttrList[ui]->memSize();
    }
    const TKUINT64 ui64Want = ui64Base + pNode->memSize();
    f_mutexUnlock(gv_AmbxNodeCacheData.hNodeCacheMutex);
    EXPECT_EQ(uiItems, pNode->m_uiTotalAttrSize);
    EXPECT_EQ(ui64Want, mgr()->m_Usage.ui64ByteCount);
  }
  f_mutexLock(gv_AmbxNodeCacheData.hNodeCacheMutex);
  delete pNode;
  f_mutexUnlock(gv_AmbxNodeCacheData.hNodeCacheMutex);
  EXPECT_EQ(ui64Base, mgr()->m_Usage.ui64ByteCount);
}

} // namespace

namespace {

// ---------------------------------------------------------------------------
// Hash table
// ---------------------------------------------------------------------------

class NodeCacheHash : public NodeCacheTest {
protected:
  // Versions made directly, given ids so that they spread over the buckets.
  void allocMany(TKUINT uiCount, std::vector<F_CachedNode *> *pNodes) {
    for (TKUINT i = 0; i < uiCount; i++) {
      F_CachedNode *pNode = nullptr;
      ASSERT_EQ(TK_OK, mgr()->allocNode(&pNode, false));
      pNode->m_nodeInfo.ui64NodeId = pNodes->size() + 1;
      pNodes->push_back(pNode);
    }
  }
  void freeAll(std::vector<F_CachedNode *> *pNodes) {
    f_mutexLock(gv_AmbxNodeCacheData.hNodeCacheMutex);
    for (F_CachedNode *pNode : *pNodes) {
      delete pNode;
    }
    f_mutexUnlock(gv_AmbxNodeCacheData.hNodeCacheMutex);
    pNodes->clear();
  }
};

TEST_F(NodeCacheHash, GrowsWithTheVersionsAndNeverShrinksBelowTheMinimum) {
  const TKUINT64 ui64Base = mgr()->m_Usage.ui64Count;
  ASSERT_EQ(NODE_CACHE_MIN_BUCKETS, mgr()->m_uiNumBuckets);
  std::vector<F_CachedNode *> nodes;
  const TKUINT uiTarget = 4 * NODE_CACHE_MIN_BUCKETS + 1;
  allocMany(static_cast<TKUINT>(uiTarget - ui64Base - 1), &nodes);
  EXPECT_EQ(NODE_CACHE_MIN_BUCKETS, mgr()->m_uiNumBuckets);
  allocMany(1, &nodes);
  EXPECT_EQ(caGetBestHashTblSize(uiTarget), mgr()->m_uiNumBuckets);
  EXPECT_GT(mgr()->m_uiNumBuckets, NODE_CACHE_MIN_BUCKETS);
  freeAll(&nodes);
  EXPECT_EQ(NODE_CACHE_MIN_BUCKETS, mgr()->m_uiNumBuckets);
}

TEST_F(NodeCacheHash, AFailedResizeKeepsTheTableAndBacksOff) {
  const TKUINT64 ui64Base = mgr()->m_Usage.ui64Count;
  std::vector<F_CachedNode *> nodes;
  const TKUINT uiTarget = 4 * NODE_CACHE_MIN_BUCKETS + 1;
  allocMany(static_cast<TKUINT>(uiTarget - ui64Base - 1), &nodes);
  const TKINT64 i64Now = 1700000000LL * 1000000;
  f_timeSetNow(i64Now);
  // Fail the n-th allocation for n = 1.. until the version is made: the
  // resize's table is the allocation that fails then.
  bool bResizeFailed = false;
  for (TKUINT64 n = 1; n < 10 && !bResizeFailed; n++) {
    F_CachedNode *pNode = nullptr;
    f_allocFailureSet(n, false);
    RCODE rc = mgr()->allocNode(&pNode, false);
    f_allocFailureClear();
    if (rc == TK_OK) {
      nodes.push_back(pNode);
      bResizeFailed = mgr()->m_uiNumBuckets == NODE_CACHE_MIN_BUCKETS;
      ASSERT_TRUE(bResizeFailed) << "the resize did not fail at " << n;
    }
  }
  ASSERT_TRUE(bResizeFailed);
  EXPECT_NE(0u, mgr()->m_uiHashFailTime);
  // Within the back-off nothing is tried.
  f_timeSetNow(i64Now + 59LL * 1000000);
  allocMany(10, &nodes);
  EXPECT_EQ(NODE_CACHE_MIN_BUCKETS, mgr()->m_uiNumBuckets);
  // After it, the next allocation resizes.
  f_timeSetNow(i64Now + 61LL * 1000000);
  allocMany(1, &nodes);
  EXPECT_EQ(caGetBestHashTblSize(static_cast<TKUINT>(mgr()->m_Usage.ui64Count)),
            mgr()->m_uiNumBuckets);
  f_timeClearNow();
  freeAll(&nodes);
  EXPECT_EQ(ui64Base, mgr()->m_Usage.ui64Count);
  EXPECT_EQ("", checkCache(m_fx.database()));
}

// ---------------------------------------------------------------------------
// Streams
// ---------------------------------------------------------------------------

class NodeCacheStreams : public NodeCacheTest {
protected:
  std::vector<TKBYTE> readAll(IF_IStream *pStream) {
    std::vector<TKBYTE> out;
    TKBYTE ucBuf[777];
    for (;;) {
      TKUINT uiRead = 0;
      RCODE rc = pStream->read(ucBuf, sizeof(ucBuf), &uiRead);
      out.insert(out.end(), ucBuf, ucBuf + uiRead);
      if (rc != TK_OK) {
        EXPECT_EQ(TK_ERR_EOF, rc);
        break;
      }
    }
    return out;
  }
};

TEST_F(NodeCacheStreams, ALargeDataValueStreamsFromItsEntry) {
  NodeShape big;
  big.ui64Id = 3;
  big.uiDataType = BINARY_DATA_TYPE;
  for (TKUINT i = 0; i < 100000; i++) {
    big.value.push_back(static_cast<TKBYTE>(i * 7 + (i >> 9)));
  }
  ASSERT_EQ(TK_OK, m_fx.storeNodes({big}));
  F_Db *pDb = m_fx.newHandle();
  ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_READ_TRANS, 255, 0));
  F_DOMNode *pDom = nullptr;
  ASSERT_EQ(TK_OK, m_fx.retrieve(pDb, 3, &pDom));
  F_CachedNode *pNode = pDom->getCachedNode();
  EXPECT_TRUE(pNode->m_uiFlags & NODE_VALUE_IN_BTREE);
  EXPECT_EQ(nullptr, pNode->m_pucData);
  IF_PosIStream *pStream = nullptr;
  TKUINT uiType = 0;
  TKUINT uiLen = 0;
  ASSERT_EQ(TK_OK, pNode->getIStream(pDb, nullptr, &pStream, &uiType, &uiLen));
  EXPECT_EQ(100000u, uiLen);
  EXPECT_EQ(BINARY_DATA_TYPE, uiType);
  const TKUINT64 ui64Header = encodeRecord(big).size() - big.value.size();
  EXPECT_EQ(ui64Header + 100000, pStream->totalSize());
  EXPECT_EQ(ui64Header, pStream->getCurrPosition());
  EXPECT_EQ(big.value, readAll(pStream));
  // Back into the current buffer, then far back, then to the end.
  F_BTreeIStream *pB = static_cast<F_BTreeIStream *>(pStream);
  const TKUINT64 ui64Total = pStream->totalSize();
  ASSERT_EQ(TK_OK, pStream->positionTo(ui64Total - 10));
  TKBYTE ucTail[10];
  TKUINT uiRead = 0;
  EXPECT_EQ(TK_OK, pStream->read(ucTail, 10, &uiRead));
  EXPECT_EQ(0, memcmp(ucTail, big.value.data() + 100000 - 10, 10));
  ASSERT_EQ(TK_OK, pStream->positionTo(ui64Header + 1000));
  EXPECT_EQ(TK_OK, pStream->read(ucTail, 10, &uiRead));
  EXPECT_EQ(0, memcmp(ucTail, big.value.data() + 1000, 10));
  // Reads of a buffer's size or more go past the buffer: a read that
  // begins in the buffer and goes on from the blocks, a skip, a read back
  // at the place a long read ended, and a read past the end.
  std::vector<TKBYTE> got(200000);
  EXPECT_EQ(TK_OK, pStream->read(got.data(), 5000, &uiRead));
  EXPECT_EQ(5000u, uiRead);
  EXPECT_EQ(0, memcmp(got.data(), big.value.data() + 1010, 5000));
  EXPECT_EQ(ui64Header + 6010, pStream->getCurrPosition());
  EXPECT_EQ(TK_OK, pStream->read(nullptr, 20000, &uiRead));
  EXPECT_EQ(20000u, uiRead);
  EXPECT_EQ(TK_OK, pStream->read(ucTail, 10, &uiRead));
  EXPECT_EQ(0, memcmp(ucTail, big.value.data() + 26010, 10));
  ASSERT_EQ(TK_OK, pStream->positionTo(ui64Header + 26000));
  EXPECT_EQ(TK_OK, pStream->read(got.data(), 600, &uiRead));
  EXPECT_EQ(0, memcmp(got.data(), big.value.data() + 26000, 600));
  EXPECT_EQ(TK_ERR_EOF, pStream->read(got.data(), 200000, &uiRead));
  EXPECT_EQ(100000u - 26600, uiRead);
  EXPECT_EQ(0, memcmp(got.data(), big.value.data() + 26600, uiRead));
  EXPECT_EQ(0u, pStream->remainingSize());
  EXPECT_EQ(TK_ERR_EOF, pStream->positionTo(ui64Total + 1));
  (void)pB;
  pStream->Release();
  // The released stream comes back from the pool fresh, with count 1.
  F_BTreeIStream *pAgain = nullptr;
  ASSERT_EQ(TK_OK, gv_AmbxNodeCacheData.pNodePool->allocBTreeIStream(&pAgain));
  EXPECT_EQ(1, pAgain->getRefCount());
  EXPECT_EQ(0u, pAgain->totalSize());
  EXPECT_EQ(nullptr, pAgain->getBTree());
  pAgain->Release();
  pDom->Release();
  ASSERT_EQ(TK_OK, pDb->transAbort());
}

TEST_F(NodeCacheStreams, ElementAndAttributeValues) {
  NodeShape elm;
  elm.ui64Id = 10;
  elm.eType = ELEMENT_NODE;
  elm.ui64NameId = 5;
  elm.ui64FirstChild = 11;
  elm.ui64LastChild = 12;
  elm.ui64DataChildCount = 1;
  elm.value = storedText("own");
  elm.attrs = {{7, storedText("short")}, {8, storedText("a longer attribute value")}};
  NodeShape comment;
  comment.ui64Id = 11;
  comment.eType = COMMENT_NODE;
  comment.ui64DocId = 10;
  comment.ui64ParentId = 10;
  comment.ui64NextSib = 12;
  comment.value = storedText("comment");
  NodeShape data;
  data.ui64Id = 12;
  data.eType = DATA_NODE;
  data.ui64DocId = 10;
  data.ui64ParentId = 10;
  data.ui64PrevSib = 11;
  data.value = storedText("child text");
  ASSERT_EQ(TK_OK, m_fx.storeNodes({elm, comment, data}));
  F_Db *pDb = m_fx.newHandle();
  ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_READ_TRANS, 255, 0));
  F_DOMNode *pDom = nullptr;
  ASSERT_EQ(TK_OK, m_fx.retrieve(pDb, 10, &pDom));
  F_CachedNode *pNode = pDom->getCachedNode();
  IF_PosIStream *pStream = nullptr;
  TKUINT uiLen = 0;
  ASSERT_EQ(TK_OK, pNode->getIStream(pDb, nullptr, &pStream, nullptr, &uiLen));
  EXPECT_EQ(data.value, readAll(pStream));
  EXPECT_EQ(data.value.size(), uiLen);
  pStream->Release();
  pStream = nullptr;
  for (const AttrShape &a : elm.attrs) {
    TKUINT uiType = 99;
    ASSERT_EQ(TK_OK, pNode->getIStream(pDb, a.uiNameId, nullptr, &pStream, &uiType, &uiLen));
    EXPECT_EQ(TEXT_DATA_TYPE, uiType);
    EXPECT_EQ(a.payload.size(), uiLen);
    EXPECT_EQ(a.payload, readAll(pStream));
    // The stream pins the version: a use and an open stream.
    EXPECT_EQ(1u, pNode->m_uiStreamUseCount);
    EXPECT_EQ(2u, pNode->getUseCount());
  }
  pStream->Release();
  EXPECT_EQ(0u, pNode->m_uiStreamUseCount);
  EXPECT_EQ(DB_ERR_DOM_NOT_FOUND, pNode->getIStream(pDb, 9, nullptr, &pStream, nullptr, nullptr));
  pDom->Release();
  ASSERT_EQ(TK_OK, pDb->transAbort());
}

} // namespace

namespace {

// "--nodecache-ops=N" raises the reads of the reduction test and the steps
// of the model test; "--nodecache-seed=S|random" picks the model's seed.
TKUINT64 opsFlag(TKUINT64 ui64Default) {
  const std::string prefix = "--nodecache-ops=";
  for (const std::string &arg : ::testing::internal::GetArgvs()) {
    if (arg.compare(0, prefix.size(), prefix) == 0) {
      const TKUINT64 ui64 = strtoull(arg.c_str() + prefix.size(), nullptr, 10);
      return ui64 ? ui64 : ui64Default;
    }
  }
  return ui64Default;
}

TKUINT seedFlag() {
  const std::string prefix = "--nodecache-seed=";
  for (const std::string &arg : ::testing::internal::GetArgvs()) {
    if (arg.compare(0, prefix.size(), prefix) == 0) {
      if (arg.substr(prefix.size()) == "random") {
        return std::random_device()();
      }
      return static_cast<TKUINT>(strtoul(arg.c_str() + prefix.size(), nullptr, 10));
    }
  }
  return 20261214;
}

// An element with a value, a short and a long attribute and a child list:
// every kind of cell and buffer the cache has.
NodeShape richNode(TKUINT64 ui64Id) {
  NodeShape shape;
  shape.ui64Id = ui64Id;
  shape.eType = ELEMENT_NODE;
  shape.ui64NameId = 5;
  shape.value = storedText("value of " + std::to_string(ui64Id) + std::string(ui64Id % 50, 'v'));
  shape.attrs = {{7, storedText("a")},
                 {8, storedText("long attribute " + std::to_string(ui64Id * 31))}};
  shape.bChildElmList = true;
  shape.ui64FirstChild = ui64Id + 1000000;
  shape.ui64LastChild = ui64Id + 1000001;
  shape.childElms = {{3, ui64Id + 1000000}, {4, ui64Id + 1000001}};
  return shape;
}

void expectSame(const NodeShape &shape, F_CachedNode *pNode) {
  ASSERT_NE(nullptr, pNode);
  EXPECT_EQ(shape.ui64Id, pNode->getNodeId());
  EXPECT_EQ(shape.value, std::vector<TKBYTE>(pNode->m_pucData,
                                             pNode->m_pucData + pNode->m_nodeInfo.ui64DataLength));
  ASSERT_EQ(shape.childElms.size(), pNode->getChildElmCount());
  for (size_t i = 0; i < shape.childElms.size(); i++) {
    EXPECT_EQ(shape.childElms[i].ui64NameId, pNode->m_pChildElms[i].ui64NameId);
    EXPECT_EQ(shape.childElms[i].ui64NodeId, pNode->m_pChildElms[i].ui64NodeId);
  }
  ASSERT_EQ(shape.attrs.size(), pNode->m_uiAttrCount);
  for (size_t i = 0; i < shape.attrs.size(); i++) {
    F_AttrItem *pItem = pNode->m_ppAttrList[i];
    EXPECT_EQ(pNode, pItem->m_pCachedNode);
    EXPECT_EQ(shape.attrs[i].uiNameId, pItem->m_uiNameId);
    EXPECT_EQ(
        shape.attrs[i].payload,
        std::vector<TKBYTE>(pItem->getPayload(), pItem->getPayload() + pItem->m_uiPayloadLen));
  }
}

// ---------------------------------------------------------------------------
// Reduction
// ---------------------------------------------------------------------------

class NodeCacheReduce : public NodeCacheTest {};

TEST_F(NodeCacheReduce, ReadsStayWithinTheLimitAndHeldVersionsSurvive) {
  const TKUINT uiNodes = 3000;
  std::vector<NodeShape> shapes;
  for (TKUINT i = 1; i <= uiNodes; i++) {
    shapes.push_back(richNode(i));
  }
  ASSERT_EQ(TK_OK, m_fx.storeNodes(shapes));
  // A hard limit of 24 slabs for both caches (the nodes read take about
  // 30). A held version pins the slab of each of its cells, so few are
  // held.
  ASSERT_EQ(TK_OK, m_fx.storage().dbSystem()->setHardMemoryLimit(0, false, 0, 24 * AMB_SLAB_SIZE, 0,
                                                                 false));
  const TKUINT64 ui64MaxSlabs = gv_AmbxSysData.pGlobalCacheMgr->getMaxSlabs();
  ASSERT_EQ(24u, ui64MaxSlabs);
  F_Db *pDb = m_fx.newHandle();
  ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_READ_TRANS, 255, 0));
  std::mt19937 rng(7);
  std::vector<F_DOMNode *> held;
  const TKUINT64 ui64Reads = opsFlag(5000);
  for (TKUINT64 n = 0; n < ui64Reads; n++) {
    const TKUINT64 ui64Id = 1 + rng() % uiNodes;
    F_DOMNode *pDom = nullptr;
    ASSERT_EQ(TK_OK, m_fx.retrieve(pDb, ui64Id, &pDom));
    if (held.size() < 8 && ui64Id % 97 == 0) {
      held.push_back(pDom);
    } else {
      pDom->Release();
    }
    if (n % 100 == 99) {
      f_mutexLock(gv_AmbxNodeCacheData.hNodeCacheMutex);
      mgr()->reduceCache();
      f_mutexUnlock(gv_AmbxNodeCacheData.hNodeCacheMutex);
    }
  }
  f_mutexLock(gv_AmbxNodeCacheData.hNodeCacheMutex);
  mgr()->reduceCache();
  const TKUINT64 ui64NodeSlabs = mgr()->m_Usage.slabUsage.ui64Slabs;
  const TKUINT64 ui64TotalSlabs = gv_AmbxSysData.pGlobalCacheMgr->getSlabManager()->getTotalSlabs();
  const TKUINT64 ui64Cached = mgr()->m_Usage.ui64Count;
  f_mutexUnlock(gv_AmbxNodeCacheData.hNodeCacheMutex);
  // Within the limit: the whole budget, or the node cache's half of it.
  EXPECT_TRUE(ui64TotalSlabs <= ui64MaxSlabs || ui64NodeSlabs <= ui64MaxSlabs / 2)
      << ui64TotalSlabs << " slabs, " << ui64NodeSlabs << " of the node cache";
  // Far fewer versions than the nodes read stay cached.
  EXPECT_LT(ui64Cached, uiNodes / 2);
  ASSERT_FALSE(held.empty());
  for (F_DOMNode *pDom : held) {
    expectSame(shapes[pDom->getCachedNode()->getNodeId() - 1], pDom->getCachedNode());
  }
  EXPECT_EQ("", checkCache(m_fx.database()));
  // A held version taken out of the cache waits on the purged list and
  // goes when its last holder lets go.
  F_CachedNode *pPurged = held.back()->getCachedNode();
  f_mutexLock(gv_AmbxNodeCacheData.hNodeCacheMutex);
  pPurged->freeCache(true);
  f_mutexUnlock(gv_AmbxNodeCacheData.hNodeCacheMutex);
  EXPECT_EQ(pPurged, mgr()->m_pPurgeList);
  const TKUINT64 ui64Versions = mgr()->m_Usage.ui64Count;
  held.back()->Release();
  held.pop_back();
  EXPECT_EQ(nullptr, mgr()->m_pPurgeList);
  EXPECT_EQ(ui64Versions - 1, mgr()->m_Usage.ui64Count);
  for (F_DOMNode *pDom : held) {
    pDom->Release();
  }
  EXPECT_EQ("", checkCache(m_fx.database()));
  ASSERT_EQ(TK_OK, pDb->transAbort());
}

// Updates far below the cache's limit: the old versions no reader needs go
// once enough have gathered, while those a reader's view needs stay.
TEST_F(NodeCacheReduce, OldVersionsGoOnceTheyGatherButAReadersViewStays) {
  const TKUINT uiNodes = 40;
  std::vector<NodeShape> shapes;
  for (TKUINT i = 1; i <= uiNodes; i++) {
    shapes.push_back(textNode(i, "v0-" + std::to_string(i)));
  }
  ASSERT_EQ(TK_OK, m_fx.storeNodes(shapes));
  F_Db *pU = m_fx.writer();
  F_Db *pR = m_fx.newHandle();
  ASSERT_EQ(TK_OK, pR->transBegin(AMBX_READ_TRANS, 255, 0));
  const TKUINT64 ui64View = pR->getTransID();
  for (TKUINT i = 1; i <= uiNodes; i++) {
    F_DOMNode *pDom = nullptr;
    ASSERT_EQ(TK_OK, m_fx.retrieve(pR, i, &pDom));
    pDom->Release();
  }
  auto oldVersions = [&] {
    f_mutexLock(gv_AmbxNodeCacheData.hNodeCacheMutex);
    const TKUINT64 ui64Count = mgr()->m_Usage.ui64OldVerCount;
    f_mutexUnlock(gv_AmbxNodeCacheData.hNodeCacheMutex);
    return ui64Count;
  };
  // Commit n changes a node's value, then the walk runs as the cleanup
  // thread would.
  const auto update = [&](TKUINT n) {
    const TKUINT64 ui64Id = 1 + n % uiNodes;
    const std::string value = "v" + std::to_string(n + 1) + "-" + std::to_string(ui64Id);
    ASSERT_EQ(TK_OK, pU->transBegin(AMBX_UPDATE_TRANS, 255, 0));
    F_DOMNode *pDom = nullptr;
    ASSERT_EQ(TK_OK, m_fx.retrieve(pU, ui64Id, &pDom));
    F_CachedNode *pNode = pDom->getCachedNode();
    ASSERT_EQ(TK_OK, mgr()->_makeWriteCopy(pU, &pNode));
    pDom->m_pCachedNode = pNode;
    const std::vector<TKBYTE> stored = storedText(value);
    ASSERT_EQ(TK_OK, pNode->resizeDataBuffer(static_cast<TKUINT>(stored.size()), false));
    memcpy(pNode->m_pucData, stored.data(), stored.size());
    pNode->m_nodeInfo.ui64DataLength = stored.size();
    ASSERT_EQ(TK_OK, m_fx.replaceNode(pU, textNode(ui64Id, value)));
    pDom->Release();
    ASSERT_EQ(TK_OK, pU->transCommit());
    f_mutexLock(gv_AmbxNodeCacheData.hNodeCacheMutex);
    mgr()->cleanupOldVersions();
    f_mutexUnlock(gv_AmbxNodeCacheData.hNodeCacheMutex);
  };
  TKUINT64 ui64MostOld = 0;
  for (TKUINT n = 0; n < 2500; n++) {
    ASSERT_NO_FATAL_FAILURE(update(n));
    ui64MostOld = std::max(ui64MostOld, oldVersions());
  }
  // Each commit left one old version: kept, there would be 2,500.
  EXPECT_LT(ui64MostOld, 1100u);
  EXPECT_EQ("", checkCache(m_fx.database()));
  // The reader's view: for every node a cached version whose range holds
  // it, with the value it read before the updates.
  for (TKUINT i = 1; i <= uiNodes; i++) {
    SCOPED_TRACE(i);
    bool bHeld = false;
    for (const auto &range : chain(i)) {
      bHeld = bHeld || (range.first <= ui64View && ui64View <= range.second);
    }
    EXPECT_TRUE(bHeld);
    F_DOMNode *pDom = nullptr;
    ASSERT_EQ(TK_OK, m_fx.retrieve(pR, i, &pDom));
    EXPECT_EQ("v0-" + std::to_string(i), valueOf(pDom->getCachedNode()));
    pDom->Release();
  }
  // Once the reader has gone, the next walk leaves at most the versions of
  // the commits since.
  ASSERT_EQ(TK_OK, pR->transAbort());
  for (TKUINT n = 2500; n < 3700; n++) {
    ASSERT_NO_FATAL_FAILURE(update(n));
  }
  EXPECT_LT(oldVersions(), 1100u);
  EXPECT_EQ("", checkCache(m_fx.database()));
}

// ---------------------------------------------------------------------------
// The leaf a read from disk looks in first
// ---------------------------------------------------------------------------

// A read from disk first looks in the leaf where the handle's last one
// found its node: whatever that leaf has become, or whatever block the
// hint names, the read gives the node asked for or says it is missing.
TEST_F(NodeCacheTest, ReadsFromDiskFindTheirNodeWhateverLeafTheHandleNames) {
  const TKUINT uiNodes = 2000;
  std::vector<NodeShape> shapes;
  for (TKUINT i = 1; i <= uiNodes + 500; i++) {
    shapes.push_back(richNode(i));
  }
  ASSERT_EQ(TK_OK,
            m_fx.storeNodes(std::vector<NodeShape>(shapes.begin(), shapes.begin() + uiNodes)));
  F_Db *pDb = m_fx.newHandle();
  ASSERT_NE(nullptr, pDb);

  // Reads a node from disk into a version of its own, with the hint set
  // first (0: none; the entry index hint is the one after uiIndex);
  // *pui32Leaf: the leaf the handle names afterwards.
  const auto read = [&](TKUINT32 ui32Hint, TKUINT64 ui64Id, TKUINT32 *pui32Leaf,
                        TKUINT uiIndex = 0) -> RCODE {
    pDb->m_uiNodeReadColl = TEST_COLLECTION;
    pDb->m_ui32NodeReadBlk = ui32Hint;
    pDb->m_uiNodeReadIndex = uiIndex;
    F_CachedNode *pNode = nullptr;
    RCODE rc = mgr()->allocNode(&pNode, false);
    if (rc != TK_OK) {
      return rc;
    }
    TKUINT64 ui64Low = 0;
    bool bCurrent = false;
    rc = mgr()->readNodeFromDisk(pDb, TEST_COLLECTION, ui64Id, pNode, &ui64Low, &bCurrent);
    if (rc == TK_OK) {
      expectSame(shapes[ui64Id - 1], pNode);
    }
    f_mutexLock(gv_AmbxNodeCacheData.hNodeCacheMutex);
    delete pNode;
    f_mutexUnlock(gv_AmbxNodeCacheData.hNodeCacheMutex);
    if (pui32Leaf) {
      *pui32Leaf = pDb->m_ui32NodeReadBlk;
    }
    return rc;
  };

  ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_READ_TRANS, 255, 0));
  TKUINT32 ui32First = 0, ui32Middle = 0, ui32Last = 0;
  ASSERT_EQ(TK_OK, read(0, 1, &ui32First));
  ASSERT_EQ(TK_OK, read(0, uiNodes / 2, &ui32Middle));
  ASSERT_EQ(TK_OK, read(0, uiNodes, &ui32Last));
  ASSERT_NE(ui32First, ui32Last) << "the nodes fill several leaves";
  F_COLLECTION *pData = nullptr;
  ASSERT_EQ(TK_OK, pDb->m_pDict->getCollection(TEST_COLLECTION, &pData));
  const TKUINT32 ui32Root = pData->lfInfo.ui32RootBlkAddr;
  ASSERT_NE(ui32Root, ui32Last) << "the tree has levels above its leaves";
  ASSERT_EQ(TK_OK, pDb->transAbort());

  // The writer then removes the middle node and adds nodes after the last
  // (the last leaf splits); the reader's transaction sees both.
  ASSERT_EQ(TK_OK, m_fx.writer()->transBegin(AMBX_UPDATE_TRANS, 255, 0));
  ASSERT_EQ(TK_OK, m_fx.removeEntry(m_fx.writer(), uiNodes / 2));
  for (TKUINT i = uiNodes; i < uiNodes + 500; i++) {
    ASSERT_EQ(TK_OK, m_fx.insertNode(m_fx.writer(), shapes[i]));
  }
  // Another collection's tree holds a node 3 of its own, in its one leaf.
  {
    NodeShape other = richNode(703);
    other.ui64Id = 3;
    other.value = storedText("a node of another collection");
    F_COLLECTION *pMaint = nullptr;
    F_Btree *pBTree = nullptr;
    ASSERT_EQ(TK_OK, m_fx.writer()->m_pDict->getCollection(AMBX_MAINT_COLLECTION, &pMaint));
    ASSERT_EQ(TK_OK, gv_AmbxSysData.pBtPool->btpReserveBtree(&pBTree));
    const std::vector<TKBYTE> key = nodeKey(3);
    const std::vector<TKBYTE> data = encodeRecord(other);
    RCODE rc = pBTree->btOpen(m_fx.writer(), &pMaint->lfInfo, false, true);
    if (rc == TK_OK) {
      rc = pBTree->btInsertEntry(key.data(), static_cast<TKUINT>(key.size()), data.data(),
                                 static_cast<TKUINT>(data.size()), true, true);
    }
    gv_AmbxSysData.pBtPool->btpReturnBtree(&pBTree);
    ASSERT_EQ(TK_OK, rc);
  }
  ASSERT_EQ(TK_OK, m_fx.writer()->transCommit());
  ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_READ_TRANS, 255, 0));
  F_COLLECTION *pMaint = nullptr;
  ASSERT_EQ(TK_OK, pDb->m_pDict->getCollection(AMBX_MAINT_COLLECTION, &pMaint));
  const TKUINT32 ui32OtherLeaf = pMaint->lfInfo.ui32RootBlkAddr;
  ASSERT_NE(0u, ui32OtherLeaf);

  struct Case {
    const char *pszName;
    TKUINT32 ui32Hint;
    TKUINT64 ui64Id;
    RCODE rcExpected;
  } cases[] = {
      {"no hint", 0, uiNodes / 4, TK_OK},
      {"the node's own leaf", ui32First, 2, TK_OK},
      {"the first leaf, for the last old node", ui32First, uiNodes, TK_OK},
      {"the last leaf, for the first node", ui32Last, 1, TK_OK},
      {"the last leaf before it split, for a node added after it", ui32Last, uiNodes + 450, TK_OK},
      {"the leaf of a removed node, for it", ui32Middle, uiNodes / 2, DB_ERR_DOM_NOT_FOUND},
      {"the leaf of a removed node, for its neighbour", ui32Middle, uiNodes / 2 + 1, TK_OK},
      {"the last leaf, for an id past every node", ui32Last, uiNodes + 501, DB_ERR_DOM_NOT_FOUND},
      {"the root, above the leaves", ui32Root, uiNodes / 3, TK_OK},
      {"another collection's leaf, which holds the same id", ui32OtherLeaf, 3, TK_OK},
      {"a block past the end of the file", 0x00FFFFFF, 5, TK_OK},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pszName);
    // The leaf a read without a hint finds is the one the hint must end at.
    TKUINT32 ui32Expected = 0;
    const RCODE rcPlain = read(0, c.ui64Id, &ui32Expected);
    EXPECT_EQ(c.rcExpected, rcPlain);
    const TKUINT uiFound = pDb->m_uiNodeReadIndex;
    // The entry index hint names the entry itself, the one after it, the
    // first or none the leaf has.
    const TKUINT uiLast = ~static_cast<TKUINT>(0);
    for (TKUINT uiIndex : {uiFound - 1, uiFound, uiLast - 1, uiLast}) {
      SCOPED_TRACE("index hint after " + std::to_string(uiIndex));
      TKUINT32 ui32Leaf = 0;
      EXPECT_EQ(c.rcExpected, read(c.ui32Hint, c.ui64Id, &ui32Leaf, uiIndex));
      if (rcPlain == TK_OK) {
        EXPECT_EQ(ui32Expected, ui32Leaf);
        EXPECT_EQ(uiFound, pDb->m_uiNodeReadIndex);
      }
    }
  }
  ASSERT_EQ(TK_OK, pDb->transAbort());
  EXPECT_FALSE(m_fx.database()->mustClose());
}

// An entry is decoded where it lies when one read of the stream holds it
// all, and read through the stream when it is longer or spans blocks:
// either way the version is the same, its buffers on the heap list when
// they outgrow the allocator, and it leaves the cache whole.
TEST_F(NodeCacheTest, EntriesReadTheSameWhetherDecodedInPlaceOrStreamed) {
  const TKUINT uiMaxCell = mgr()->m_pBufAllocator->getMaxCellSize();
  auto element = [](TKUINT64 ui64Id) {
    NodeShape shape;
    shape.ui64Id = ui64Id;
    shape.eType = ELEMENT_NODE;
    shape.ui64NameId = 5;
    return shape;
  };
  // An element whose entry is uiLen bytes long, by its value's length.
  auto sized = [&](TKUINT64 ui64Id, size_t uiLen) {
    NodeShape shape = element(ui64Id);
    shape.attrs = {{7, storedText("a")}};
    const size_t uiBare = encodeRecord(shape).size() + 1;
    shape.value = storedText(std::string(uiLen - uiBare - 2, 'x'));
    while (encodeRecord(shape).size() > uiLen) {
      shape.value.erase(shape.value.begin() + 1);
    }
    while (encodeRecord(shape).size() < uiLen) {
      shape.value.insert(shape.value.begin() + 1, 'y');
    }
    return shape;
  };
  struct Case {
    const char *pszName;
    NodeShape shape;
    bool bHeap; // a buffer beyond the allocator's largest cell
  };
  std::vector<Case> cases;
  cases.push_back({"every kind of buffer", richNode(1), false});
  for (size_t uiLen :
       {BTREE_ISTREAM_BUF_SIZE - 1, BTREE_ISTREAM_BUF_SIZE, BTREE_ISTREAM_BUF_SIZE + 1}) {
    cases.push_back({"an entry of the stream buffer's size and its neighbours",
                     sized(3 + uiLen - (BTREE_ISTREAM_BUF_SIZE - 1), uiLen), false});
    EXPECT_EQ(uiLen, encodeRecord(cases.back().shape).size());
  }
  {
    NodeShape shape = element(10);
    for (TKUINT i = 0; i < 40; i++) {
      shape.attrs.push_back({i + 1, storedText(std::string(300, static_cast<char>('a' + i % 26)))});
    }
    cases.push_back({"attributes spanning blocks", shape, false});
  }
  {
    NodeShape shape = element(11);
    shape.bChildElmList = true;
    const TKUINT uiChildren = uiMaxCell / sizeof(F_CHILD_ELM) + 10;
    shape.ui64FirstChild = 1000000;
    shape.ui64LastChild = 1000000 + uiChildren - 1;
    for (TKUINT i = 0; i < uiChildren; i++) {
      shape.childElms.push_back({i + 1, 1000000 + i});
    }
    shape.attrs = {{7, storedText("b")}};
    cases.push_back({"a child-element list beyond the largest cell", shape, true});
  }
  ASSERT_EQ(TK_OK, m_fx.writer()->transBegin(AMBX_UPDATE_TRANS, 255, 0));
  for (const Case &c : cases) {
    ASSERT_EQ(TK_OK, m_fx.insertNode(m_fx.writer(), c.shape)) << c.pszName;
  }
  ASSERT_EQ(TK_OK, m_fx.writer()->transCommit());

  F_Db *pR = m_fx.newHandle();
  ASSERT_EQ(TK_OK, pR->transBegin(AMBX_READ_TRANS, 255, 0));
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.pszName) + ", node " + std::to_string(c.shape.ui64Id));
    const AMBX_CACHE_USAGE before = mgr()->m_Usage;
    F_DOMNode *pDom = nullptr;
    ASSERT_EQ(TK_OK, m_fx.retrieve(pR, c.shape.ui64Id, &pDom));
    F_CachedNode *pNode = pDom->getCachedNode();
    expectSame(c.shape, pNode);
    EXPECT_EQ(c.bHeap, (pNode->m_uiFlags & NODE_HEAP_ALLOC) != 0);
    EXPECT_EQ("", checkCache(m_fx.database()));
    pDom->Release();
    f_mutexLock(gv_AmbxNodeCacheData.hNodeCacheMutex);
    pNode->freeCache(false);
    f_mutexUnlock(gv_AmbxNodeCacheData.hNodeCacheMutex);
    EXPECT_EQ(before.ui64Count, mgr()->m_Usage.ui64Count);
    EXPECT_EQ(before.ui64ByteCount, mgr()->m_Usage.ui64ByteCount);
    EXPECT_EQ("", checkCache(m_fx.database()));
  }
  ASSERT_EQ(TK_OK, pR->transAbort());
}

// ---------------------------------------------------------------------------
// Relocation
// ---------------------------------------------------------------------------

class NodeCacheRelocate : public NodeCacheTest {};

TEST_F(NodeCacheRelocate, DefragmentationMovesIdleCellsAndFixesEveryPointer) {
  const TKUINT uiNodes = 3000;
  std::vector<NodeShape> shapes;
  for (TKUINT i = 1; i <= uiNodes; i++) {
    shapes.push_back(richNode(i));
  }
  ASSERT_EQ(TK_OK, m_fx.storeNodes(shapes));
  F_Db *pDb = m_fx.newHandle();
  ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_READ_TRANS, 255, 0));
  std::vector<F_DOMNode *> held;
  std::vector<F_CachedNode *> before(uiNodes + 1, nullptr);
  for (TKUINT i = 1; i <= uiNodes; i++) {
    F_DOMNode *pDom = nullptr;
    ASSERT_EQ(TK_OK, m_fx.retrieve(pDb, i, &pDom));
    before[i] = pDom->getCachedNode();
    // Held versions lie in the first slabs only, so that the later ones can
    // empty.
    if (i % 10 == 0 && i <= 300) {
      held.push_back(pDom);
    } else {
      pDom->Release();
    }
  }
  // A stream on an attribute of a held version, taken before the move.
  IF_PosIStream *pStream = nullptr;
  ASSERT_EQ(TK_OK,
            held[0]->getCachedNode()->getIStream(pDb, 8, nullptr, &pStream, nullptr, nullptr));
  // Every other version leaves the cache: the slabs become sparse.
  f_mutexLock(gv_AmbxNodeCacheData.hNodeCacheMutex);
  for (TKUINT i = 1; i <= uiNodes; i += 2) {
    before[i]->freeCache(false);
    before[i] = nullptr;
  }
  const TKUINT64 ui64SlabsBefore = mgr()->m_Usage.slabUsage.ui64Slabs;
  f_mutexUnlock(gv_AmbxNodeCacheData.hNodeCacheMutex);

  AMBX_CACHE_INFO info;
  ambGetUpperLayers()->cacheBudgetClient()->defragment();
  ASSERT_EQ(TK_OK, m_fx.storage().dbSystem()->getCacheInfo(&info));
  EXPECT_LT(info.NodeCache.slabUsage.ui64Slabs, ui64SlabsBefore);
  EXPECT_EQ("", checkCache(m_fx.database()));

  // Held versions did not move and read back whole, the stream too.
  for (F_DOMNode *pDom : held) {
    const TKUINT64 ui64Id = pDom->getCachedNode()->getNodeId();
    EXPECT_EQ(before[ui64Id], pDom->getCachedNode());
    expectSame(shapes[ui64Id - 1], pDom->getCachedNode());
  }
  const std::vector<TKBYTE> &attrValue = shapes[9].attrs[1].payload;
  std::vector<TKBYTE> streamed(attrValue.size() + 5);
  TKUINT uiRead = 0;
  pStream->read(streamed.data(), static_cast<TKUINT>(streamed.size()), &uiRead);
  streamed.resize(uiRead);
  EXPECT_EQ(attrValue, streamed);
  pStream->Release();
  // The idle ones that stayed are found in the cache, wherever they are.
  const TKUINT64 ui64Faults = mgr()->m_Usage.ui64CacheFaults;
  TKUINT uiMoved = 0;
  for (TKUINT i = 2; i <= uiNodes; i += 2) {
    F_DOMNode *pDom = nullptr;
    ASSERT_EQ(TK_OK, m_fx.retrieve(pDb, i, &pDom));
    uiMoved += pDom->getCachedNode() != before[i];
    expectSame(shapes[i - 1], pDom->getCachedNode());
    pDom->Release();
  }
  EXPECT_EQ(ui64Faults, mgr()->m_Usage.ui64CacheFaults);
  EXPECT_GT(uiMoved, 0u);
  for (F_DOMNode *pDom : held) {
    pDom->Release();
  }
  EXPECT_EQ("", checkCache(m_fx.database()));
  ASSERT_EQ(TK_OK, pDb->transAbort());
}

} // namespace

namespace {

// ---------------------------------------------------------------------------
// Model: random reads at several transaction ids, creates, write copies,
// removes, commits and aborts, with a cache small enough that reduction
// frees versions between the steps. After every step the cache's lists
// and sums are checked, and every live transaction sees what a reference
// model of the committed history says.
// ---------------------------------------------------------------------------

class NodeCacheModel : public NodeCacheTest {
protected:
  static constexpr TKUINT NODES = 24;
  static constexpr TKUINT READERS = 3;
  typedef std::map<TKUINT64, std::vector<std::pair<TKUINT64, std::string>>> History;

  // The value transaction T sees ("" : no node), from the committed history
  // and, for the update transaction, its pending changes.
  std::string expected(TKUINT64 ui64Id, TKUINT64 T, bool bUpdate) {
    if (bUpdate && m_pending.count(ui64Id)) {
      return m_pending[ui64Id];
    }
    std::string value;
    for (const auto &entry : m_history[ui64Id]) {
      if (entry.first <= T || bUpdate) {
        value = entry.second;
      }
    }
    return value;
  }
  // Checks what the handle sees of every node.
  void checkView(F_Db *pDb, bool bUpdate) {
    for (TKUINT64 ui64Id = 1; ui64Id <= NODES; ui64Id++) {
      F_DOMNode *pDom = nullptr;
      const RCODE rc = m_fx.retrieve(pDb, ui64Id, &pDom);
      const std::string want = expected(ui64Id, pDb->getTransID(), bUpdate);
      if (want.empty()) {
        ASSERT_EQ(DB_ERR_DOM_NOT_FOUND, rc) << "node " << ui64Id << " at " << pDb->getTransID();
      } else {
        ASSERT_EQ(TK_OK, rc) << "node " << ui64Id << " at " << pDb->getTransID();
        ASSERT_EQ(want, valueOf(pDom->getCachedNode()))
            << "node " << ui64Id << " at " << pDb->getTransID();
      }
      if (pDom) {
        pDom->Release();
      }
    }
  }
  static void setValue(F_CachedNode *pNode, const std::string &text) {
    const std::vector<TKBYTE> stored = storedText(text);
    ASSERT_EQ(TK_OK, pNode->resizeDataBuffer(static_cast<TKUINT>(stored.size()), false));
    memcpy(pNode->m_pucData, stored.data(), stored.size());
    pNode->m_nodeInfo.ui64DataLength = stored.size();
    pNode->m_nodeInfo.ui64DataType = TEXT_DATA_TYPE;
  }

  History m_history;
  std::map<TKUINT64, std::string> m_pending;
};

TEST_F(NodeCacheModel, RandomTransactionsMatchTheReferenceModel) {
  const TKUINT uiSeed = seedFlag();
  const TKUINT64 ui64Steps = opsFlag(2000);
  std::printf("NodeCacheModel seed %lu, %llu steps\n", static_cast<unsigned long>(uiSeed),
              static_cast<unsigned long long>(ui64Steps));
  std::mt19937 rng(uiSeed);

  std::vector<NodeShape> initial;
  for (TKUINT64 ui64Id = 1; ui64Id <= NODES / 2; ui64Id++) {
    initial.push_back(textNode(ui64Id, "v0-" + std::to_string(ui64Id)));
  }
  ASSERT_EQ(TK_OK, m_fx.storeNodes(initial));
  for (const NodeShape &shape : initial) {
    m_history[shape.ui64Id].emplace_back(0, "v0-" + std::to_string(shape.ui64Id));
  }
  // A small budget: reduction has work at every step.
  ASSERT_EQ(TK_OK, m_fx.storage().dbSystem()->setHardMemoryLimit(0, false, 0, 4 * AMB_SLAB_SIZE, 0,
                                                                 false));
  F_Db *pU = m_fx.writer();
  std::vector<F_Db *> readers;
  for (TKUINT i = 0; i < READERS; i++) {
    readers.push_back(m_fx.newHandle());
  }

  for (TKUINT64 ui64Step = 0; ui64Step < ui64Steps; ui64Step++) {
    SCOPED_TRACE("step " + std::to_string(ui64Step));
    const TKUINT64 ui64Id = 1 + rng() % NODES;
    const bool bInUpdate = pU->getTransType() == AMBX_UPDATE_TRANS;
    const TKUINT uiOp = rng() % 100;
    if (uiOp < 30) {
      // A reader reads (starting a transaction when it has none).
      F_Db *pR = readers[rng() % READERS];
      if (pR->getTransType() == AMBX_NO_TRANS) {
        ASSERT_EQ(TK_OK, pR->transBegin(AMBX_READ_TRANS, 255, 0));
      }
      F_DOMNode *pDom = nullptr;
      const RCODE rc = m_fx.retrieve(pR, ui64Id, &pDom);
      const std::string want = expected(ui64Id, pR->getTransID(), false);
      ASSERT_EQ(want.empty() ? DB_ERR_DOM_NOT_FOUND : TK_OK, rc);
      if (pDom) {
        EXPECT_EQ(want, valueOf(pDom->getCachedNode()));
        pDom->Release();
      }
    } else if (uiOp < 36) {
      F_Db *pR = readers[rng() % READERS];
      if (pR->getTransType() != AMBX_NO_TRANS) {
        ASSERT_EQ(TK_OK, pR->transAbort());
      }
    } else if (!bInUpdate) {
      ASSERT_EQ(TK_OK, pU->transBegin(AMBX_UPDATE_TRANS, 255, 0));
    } else if (uiOp < 75) {
      // Change, create or remove a node.
      const std::string value = "v" + std::to_string(ui64Step);
      const bool bExists = !expected(ui64Id, pU->getTransID(), true).empty();
      F_DOMNode *pDom = nullptr;
      if (!bExists) {
        ASSERT_EQ(TK_OK, mgr()->createNode(pU, TEST_COLLECTION, ui64Id, &pDom));
        F_CachedNode *pNode = pDom->getCachedNode();
        pNode->m_nodeInfo.eNodeType = DATA_NODE;
        pNode->m_nodeInfo.ui64DocumentId = ui64Id;
        setValue(pNode, value);
        ASSERT_EQ(TK_OK, m_fx.insertNode(pU, textNode(ui64Id, value)));
        m_pending[ui64Id] = value;
      } else if (uiOp < 65) {
        ASSERT_EQ(TK_OK, m_fx.retrieve(pU, ui64Id, &pDom));
        F_CachedNode *pNode = pDom->getCachedNode();
        if (pNode->m_ui64LowTransId < pU->getTransID()) {
          ASSERT_EQ(TK_OK, mgr()->_makeWriteCopy(pU, &pNode));
          pDom->m_pCachedNode = pNode;
        }
        setValue(pNode, value);
        ASSERT_EQ(TK_OK, m_fx.replaceNode(pU, textNode(ui64Id, value)));
        m_pending[ui64Id] = value;
      } else {
        ASSERT_EQ(TK_OK, mgr()->removeNode(pU, TEST_COLLECTION, ui64Id));
        ASSERT_EQ(TK_OK, m_fx.removeEntry(pU, ui64Id));
        m_pending[ui64Id] = "";
      }
      if (pDom) {
        pDom->Release();
      }
    } else if (uiOp < 82) {
      // The update transaction reads.
      F_DOMNode *pDom = nullptr;
      const RCODE rc = m_fx.retrieve(pU, ui64Id, &pDom);
      const std::string want = expected(ui64Id, pU->getTransID(), true);
      ASSERT_EQ(want.empty() ? DB_ERR_DOM_NOT_FOUND : TK_OK, rc);
      if (pDom) {
        EXPECT_EQ(want, valueOf(pDom->getCachedNode()));
        pDom->Release();
      }
    } else if (uiOp < 91) {
      const TKUINT64 T = pU->getTransID();
      const bool bChanged = !m_pending.empty();
      ASSERT_EQ(TK_OK, pU->transCommit());
      if (bChanged) {
        for (const auto &change : m_pending) {
          m_history[change.first].emplace_back(T, change.second);
        }
      }
      m_pending.clear();
    } else {
      ASSERT_EQ(TK_OK, pU->transAbort());
      m_pending.clear();
    }
    f_mutexLock(gv_AmbxNodeCacheData.hNodeCacheMutex);
    mgr()->reduceCache();
    f_mutexUnlock(gv_AmbxNodeCacheData.hNodeCacheMutex);
    const std::string fault = checkCache(m_fx.database());
    ASSERT_EQ("", fault);
    if (ui64Step % 10 == 0) {
      for (F_Db *pR : readers) {
        if (pR->getTransType() == AMBX_READ_TRANS) {
          ASSERT_NO_FATAL_FAILURE(checkView(pR, false));
        }
      }
      if (pU->getTransType() == AMBX_UPDATE_TRANS) {
        ASSERT_NO_FATAL_FAILURE(checkView(pU, true));
      }
    }
  }
}

} // namespace

namespace {

// The roll-forward log's writers fed by versions read from disk: the same
// packet bodies as the storage tests' golden table gives for records of the
// same values (there for collection 1, here for the default data
// collection, whose number is the SEN C0 FF FE).
TEST_F(NodeCacheStreams, LogWritersReadRealVersions) {
  NodeShape text = textNode(2, "hello");
  NodeShape binary;
  binary.ui64Id = 3;
  binary.uiDataType = BINARY_DATA_TYPE;
  binary.value = {5, 6, 7};
  NodeShape elm;
  elm.ui64Id = 4;
  elm.eType = ELEMENT_NODE;
  elm.ui64NameId = 5;
  elm.attrs = {{0x20, {2, 'h', 'i', 0}}};
  ASSERT_EQ(TK_OK, m_fx.storeNodes({text, binary, elm}));
  F_Db *pDb = m_fx.writer();
  F_Rfl *pRfl = m_fx.database()->m_pRfl;
  ASSERT_NE(nullptr, pRfl);
  ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0));
  F_DOMNode *pDom[3] = {};
  for (TKUINT i = 0; i < 3; i++) {
    ASSERT_EQ(TK_OK, m_fx.retrieve(pDb, 2 + i, &pDom[i]));
  }
  ASSERT_EQ(TK_OK, ambLogNodeSetValue(pRfl, pDb, 21, pDom[0]->getCachedNode()));
  ASSERT_EQ(TK_OK, ambLogNodeSetValue(pRfl, pDb, 22, pDom[1]->getCachedNode()));
  ASSERT_EQ(TK_OK, ambLogAttrSetValue(pRfl, pDb, pDom[2]->getCachedNode(), 0x20));
  // An attribute the element lacks is a failure; with logging off nothing
  // is read or written, whatever the node.
  EXPECT_EQ(TK_ERR_FAILURE, ambLogAttrSetValue(pRfl, pDb, pDom[2]->getCachedNode(), 0x21));
  pRfl->disableLogging();
  EXPECT_EQ(TK_OK, ambLogNodeSetValue(pRfl, pDb, 21, pDom[0]->getCachedNode()));
  EXPECT_EQ(TK_OK, ambLogEncryptedNodeUpdate(pRfl, pDb, pDom[1]->getCachedNode()));
  EXPECT_EQ(TK_OK, ambLogAttrSetValue(pRfl, pDb, pDom[2]->getCachedNode(), 0x21));
  pRfl->enableLogging();
  // A change of the tree, so that the commit is not an empty one.
  ASSERT_EQ(TK_OK, m_fx.insertNode(pDb, textNode(100, "x")));
  for (F_DOMNode *p : pDom) {
    p->Release();
  }
  ASSERT_EQ(TK_OK, pDb->transCommit());

  std::vector<storage_test::RflPacket> packets;
  const std::string logDir =
      m_fx.storage().dbPath().substr(0, m_fx.storage().dbPath().size() - 3) + ".rfl";
  for (TKUINT uiFile = 1; uiFile < 4; uiFile++) {
    char szName[32];
    snprintf(szName, sizeof(szName), "/%08X.log", static_cast<unsigned>(uiFile));
    auto filePackets = storage_test::parsePackets(storage_test::readFileBytes(logDir + szName));
    packets.insert(packets.end(), filePackets.begin(), filePackets.end());
  }
  auto bodyOf = [&](TKUINT uiType) {
    for (const storage_test::RflPacket &p : packets) {
      if (p.uiType == uiType) {
        return p.body;
      }
    }
    return std::vector<TKBYTE>();
  };
  const std::vector<TKBYTE> coll = {0xC0, 0xFF, 0xFE};
  auto withColl = [&](std::vector<TKBYTE> rest) {
    std::vector<TKBYTE> out = coll;
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
  };
  EXPECT_EQ(withColl({2, 6, 0, 'h', 'e', 'l', 'l', 'o', 0}), bodyOf(21));
  EXPECT_EQ(withColl({3, 3, 0, 5, 6, 7}), bodyOf(22));
  EXPECT_EQ(withColl({4, 0x20, 0, 4, 0, 2, 'h', 'i', 0}), bodyOf(27));
  for (TKUINT uiType : {19u, 21u, 22u, 27u}) {
    EXPECT_EQ(uiType == 19 ? 0 : 1,
              std::count_if(packets.begin(), packets.end(),
                            [&](const storage_test::RflPacket &p) { return p.uiType == uiType; }))
        << uiType;
  }
}

} // namespace

namespace {

// The range a version read from disk gets, beside a newer cached version
// that starts at 100: with current blocks it ends at 99; from blocks that
// were not current it ends at the reader's own id and is an old version.
TEST_F(NodeCacheTest, RangeOfAVersionReadBesideANewerOne) {
  F_Db *pDb = m_fx.newHandle();
  ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_READ_TRANS, 255, 0));
  const TKUINT64 ui64RealId = pDb->m_ui64CurrTransID;
  pDb->m_ui64CurrTransID = 80;
  for (bool bCurrent : {true, false}) {
    SCOPED_TRACE(bCurrent ? "current blocks" : "older blocks");
    f_mutexLock(gv_AmbxNodeCacheData.hNodeCacheMutex);
    F_CachedNode *pNewer = nullptr;
    F_CachedNode *pRead = nullptr;
    ASSERT_EQ(TK_OK, mgr()->allocNode(&pNewer, true));
    ASSERT_EQ(TK_OK, mgr()->allocNode(&pRead, true));
    for (F_CachedNode *p : {pNewer, pRead}) {
      p->m_nodeInfo.ui64NodeId = 555;
      p->m_nodeInfo.ui64CollectionId = TEST_COLLECTION;
      p->m_pDatabase = m_fx.database();
    }
    mgr()->linkIntoNodeCache(nullptr, nullptr, pNewer, true);
    pNewer->m_ui64LowTransId = 100;
    pNewer->linkToDatabaseAtHead(m_fx.database());
    mgr()->linkIntoNodeCache(pNewer, nullptr, pRead, true);
    pRead->linkToDatabase(m_fx.database(), pDb, 50, bCurrent);
    EXPECT_EQ(50u, pRead->m_ui64LowTransId);
    EXPECT_EQ(bCurrent ? 99u : 80u, pRead->m_ui64HighTransId);
    EXPECT_EQ(pRead, mgr()->m_pOldList);
    f_mutexUnlock(gv_AmbxNodeCacheData.hNodeCacheMutex);
    EXPECT_EQ("", checkCache(m_fx.database()));
    f_mutexLock(gv_AmbxNodeCacheData.hNodeCacheMutex);
    pRead->freeCache(false);
    pNewer->freeCache(false);
    f_mutexUnlock(gv_AmbxNodeCacheData.hNodeCacheMutex);
  }
  pDb->m_ui64CurrTransID = ui64RealId;
  ASSERT_EQ(TK_OK, pDb->transAbort());
}

TEST_F(NodeCacheTest, DirtyStateAndCollectionRemoval) {
  ASSERT_EQ(TK_OK, m_fx.storeNodes({textNode(1, "one"), textNode(2, "two")}));
  F_Db *pU = m_fx.writer();
  ASSERT_EQ(TK_OK, pU->transBegin(AMBX_UPDATE_TRANS, 255, 0));
  const TKUINT64 T = pU->getTransID();
  F_DOMNode *pOld = nullptr;
  F_DOMNode *pNew = nullptr;
  ASSERT_EQ(TK_OK, m_fx.retrieve(pU, 1, &pOld));
  ASSERT_EQ(TK_OK, mgr()->createNode(pU, TEST_COLLECTION, 30, &pNew));
  // Dirty twice counts once; clean again, and a clean one changes nothing.
  F_CachedNode *pNode = pNew->getCachedNode();
  pNode->setNodeDirty(pU, false);
  pNode->setNodeDirty(pU, true);
  EXPECT_EQ(1u, pU->m_uiDirtyNodeCount);
  EXPECT_TRUE(pNode->m_uiFlags & NODE_NEW);
  EXPECT_EQ(pNode, m_fx.database()->m_pDocDatabase->m_pLastDirtyNode);
  EXPECT_EQ("", checkCache(m_fx.database()));
  pNode->unsetNodeDirtyAndNew(pU, false);
  pNode->unsetNodeDirtyAndNew(pU, false);
  EXPECT_EQ(0u, pU->m_uiDirtyNodeCount);
  EXPECT_EQ(nullptr, m_fx.database()->m_pDocDatabase->m_pLastDirtyNode);
  EXPECT_EQ("", checkCache(m_fx.database()));
  // The collection goes: the version made by T leaves (parked: it is held),
  // the older one closes at T - 1.
  F_CachedNode *pOldNode = pOld->getCachedNode();
  pU->removeCollectionNodes(TEST_COLLECTION, T);
  EXPECT_TRUE(pNode->isPurged());
  EXPECT_EQ(T - 1, pOldNode->m_ui64HighTransId);
  EXPECT_TRUE(pOldNode->m_uiCacheFlags & VERSION_CLOSED_BY_UPDATE);
  EXPECT_EQ("", checkCache(m_fx.database()));
  pNew->Release();
  pOld->Release();
  EXPECT_EQ(nullptr, mgr()->m_pPurgeList);
  ASSERT_EQ(TK_OK, pU->transAbort());
  EXPECT_EQ(AMB_TRANS_ID_MAX, pOldNode->m_ui64HighTransId);
  EXPECT_EQ("", checkCache(m_fx.database()));
}

// Damaged entries read from the database: each is refused with a clear
// status, and the version made for the read leaves the cache whole (no
// half-read version in the chain, sums unchanged; the sanitizer build
// catches a leaked buffer or attribute item). The sound element first shows
// that the others fail on their damage alone.
TEST_F(NodeCacheTest, DamagedEntriesAreRefusedAndLeaveNoVersion) {
  auto element = [](std::vector<AttrShape> attrs) {
    NodeShape shape;
    shape.eType = ELEMENT_NODE;
    shape.ui64NameId = 4;
    shape.attrs = std::move(attrs);
    return shape;
  };
  std::vector<TKBYTE> headerCut = encodeRecord(textNode(1, "x"));
  headerCut.resize(3);
  struct Case {
    const char *pszName;
    NodeShape shape;
    std::vector<TKBYTE> raw; // stored as it is, in place of the encoded shape, when not empty
    RCODE rcExpected;
    // Added to the attribute count of the encoded shape (the list, which
    // follows the header, starts with it).
    TKBYTE ucCountChange = 0;
  } cases[] = {
      {"sound element", element({{3, storedText("a")}, {4, storedText("b")}}), {}, TK_OK},
      {"header cut short", {}, headerCut, TK_ERR_DATA_ERROR},
      {"attribute stored twice",
       element({{3, storedText("a")}, {3, storedText("b")}}),
       {},
       TK_ERR_DATA_ERROR},
      {"attribute not defined", element({{250, storedText("a")}}), {}, DB_ERR_BAD_ATTRIBUTE_NUMBER},
      // An entry read in place, and one long enough to be read through the
      // stream.
      {"attribute count larger than the list",
       element({{3, storedText("a")}, {4, storedText("b")}}),
       {},
       TK_ERR_DATA_ERROR,
       1},
      {"attribute count larger than a long list",
       element({{3, storedText(std::string(2000, 'a'))}, {4, storedText("b")}}),
       {},
       TK_ERR_DATA_ERROR,
       1},
      {"unknown encryption definition",
       element({{3, std::vector<TKBYTE>(32, 7), 0, 9, 5}}),
       {},
       DB_ERR_BAD_ENCDEF_NUMBER},
  };
  TKUINT64 ui64Id = 100;
  ASSERT_EQ(TK_OK, m_fx.writer()->transBegin(AMBX_UPDATE_TRANS, 255, 0));
  for (Case &c : cases) {
    c.shape.ui64Id = ++ui64Id;
    std::vector<TKBYTE> entry = c.raw.empty() ? encodeRecord(c.shape) : c.raw;
    if (c.ucCountChange) {
      entry[entry[0]] = static_cast<TKBYTE>(entry[entry[0]] + c.ucCountChange);
    }
    ASSERT_EQ(TK_OK, m_fx.insertEntry(m_fx.writer(), ui64Id, entry)) << c.pszName;
  }
  ASSERT_EQ(TK_OK, m_fx.writer()->transCommit());

  F_Db *pR = m_fx.newHandle();
  ASSERT_EQ(TK_OK, pR->transBegin(AMBX_READ_TRANS, 255, 0));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pszName);
    const AMBX_CACHE_USAGE before = mgr()->m_Usage;
    F_DOMNode *pNode = nullptr;
    EXPECT_EQ(c.rcExpected, m_fx.retrieve(pR, c.shape.ui64Id, &pNode));
    if (c.rcExpected == TK_OK) {
      ASSERT_NE(nullptr, pNode);
      EXPECT_EQ(2u, pNode->getCachedNode()->m_uiAttrCount);
      pNode->Release();
    } else {
      EXPECT_EQ(nullptr, pNode);
      EXPECT_TRUE(chain(c.shape.ui64Id).empty());
      EXPECT_EQ(before.ui64Count, mgr()->m_Usage.ui64Count);
      EXPECT_EQ(before.ui64ByteCount, mgr()->m_Usage.ui64ByteCount);
    }
    EXPECT_EQ("", checkCache(m_fx.database()));
  }
  ASSERT_EQ(TK_OK, pR->transAbort());
}

} // namespace
