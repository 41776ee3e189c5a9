// The node cache under threads: two readers of one missing node share one
// read of its entry (and its failure), and handles' threads take and give
// back pooled B-tree streams at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/node_fixture.h"
#include "umbo/files/file_seam.h"

using namespace node_test;

namespace {

NodeShape textNode(TKUINT64 ui64Id, const std::string &text) {
  NodeShape shape;
  shape.ui64Id = ui64Id;
  shape.value = storedText(text);
  return shape;
}

// Two threads meet at each round before they retrieve.
class Rendezvous {
public:
  // The counter is never reset: round r waits until 2 * (r + 1) arrivals have been counted in
  // total, so round 0 needs 2 and round 3 needs 8. Both threads must therefore call this once per
  // round, in order from 0. If one skips a round, the other spins forever. A partner that has
  // already gone on to the next round only raises the count, which the comparison tolerates.
  void arrive(TKUINT uiRound) {
    m_arrived.fetch_add(1);
    while (m_arrived.load() < 2 * (uiRound + 1)) {
      std::this_thread::yield();
    }
  }

private:
  std::atomic<TKUINT> m_arrived{0};
};

class NodeCacheMt : public ::testing::Test {
protected:
  // A fatal failure here makes gtest skip the test body, so no test runs on a half-built fixture.
  void SetUp() override { ASSERT_EQ(TK_OK, m_fx.setUp()); }
  NodeFixture m_fx;
};

TEST_F(NodeCacheMt, TwoReadersOfAMissingNodeShareOneRead) {
  const TKUINT uiNodes = 200;
  std::vector<NodeShape> shapes;
  for (TKUINT64 i = 1; i <= uiNodes; i++) {
    shapes.push_back(textNode(i, "node " + std::to_string(i)));
  }
  ASSERT_EQ(TK_OK, m_fx.storeNodes(shapes));
  F_Db *pDbs[2] = {m_fx.newHandle(), m_fx.newHandle()};
  for (F_Db *pDb : pDbs) {
    ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_READ_TRANS, 255, 0));
  }
  const TKUINT64 ui64Faults = ambNodeCacheMgr()->m_Usage.ui64CacheFaults;
  Rendezvous meet;
  // Node ids start at 1, so slot 0 of each row stays unused.
  F_CachedNode *pSeen[2][uiNodes + 1] = {};
  RCODE rcs[2][uiNodes + 1] = {};
  auto body = [&](int t) {
    for (TKUINT i = 1; i <= uiNodes; i++) {
      // Meeting before each node, not just once at the start, keeps the threads in step, so both
      // ask for the same node at nearly the same time.
      meet.arrive(i - 1);
      F_DOMNode *pDom = nullptr;
      rcs[t][i] = m_fx.retrieve(pDbs[t], i, &pDom);
      if (pDom) {
        // The pointer is kept past the Release only to compare addresses later; it is not
        // dereferenced.
        pSeen[t][i] = pDom->getCachedNode();
        pDom->Release();
      }
    }
  };
  std::thread t0(body, 0);
  std::thread t1(body, 1);
  // Both joins come before any ASSERT, since a fatal one returns from the test and destroying a
  // joinable std::thread terminates the process.
  t0.join();
  t1.join();
  for (TKUINT i = 1; i <= uiNodes; i++) {
    ASSERT_EQ(TK_OK, rcs[0][i]);
    ASSERT_EQ(TK_OK, rcs[1][i]);
    EXPECT_EQ(pSeen[0][i], pSeen[1][i]) << i;
  }
  // One read of each entry.
  f_mutexLock(gv_AmbxNodeCacheData.hNodeCacheMutex);
  // The 400 retrieves may add only 200 faults, one per node.
  EXPECT_EQ(ui64Faults + uiNodes, ambNodeCacheMgr()->m_Usage.ui64CacheFaults);
  f_mutexUnlock(gv_AmbxNodeCacheData.hNodeCacheMutex);
  EXPECT_EQ("", checkCache(m_fx.database()));
  for (F_Db *pDb : pDbs) {
    ASSERT_EQ(TK_OK, pDb->transAbort());
  }
}

TEST_F(NodeCacheMt, AFailedReadReachesBothReadersAndLeavesNoVersion) {
  ASSERT_EQ(TK_OK, m_fx.storeNodes({textNode(9, "on disk only")}));
  // The entry's blocks leave the cache: every read goes to the file.
  ASSERT_EQ(TK_OK, m_fx.writer()->doCheckpoint(255));
  F_Db *pDbs[2] = {m_fx.newHandle(), m_fx.newHandle()};
  for (F_Db *pDb : pDbs) {
    ASSERT_EQ(TK_OK, pDb->transBegin(AMBX_READ_TRANS, 255, 0));
  }
  m_fx.database()->freeBlockCache();
  const TKUINT64 ui64Versions = ambNodeCacheMgr()->m_Usage.ui64Count;
  F_FileHookRule rule = f_fileHookRuleInit(FHOOK_READ);
  rule.bFromNthOn = true;
  ASSERT_EQ(0, f_fileHookAdd(rule));
  RCODE rcs[2] = {TK_OK, TK_OK};
  Rendezvous meet;
  auto body = [&](int t) {
    meet.arrive(0);
    F_DOMNode *pDom = nullptr;
    rcs[t] = m_fx.retrieve(pDbs[t], 9, &pDom);
    if (pDom) {
      pDom->Release();
    }
  };
  std::thread t0(body, 0);
  std::thread t1(body, 1);
  t0.join();
  t1.join();
  // The read rule must be gone before the final retrieve, which needs the file.
  f_fileSysCallsReset();
  EXPECT_NE(TK_OK, rcs[0]);
  EXPECT_EQ(rcs[0], rcs[1]);
  EXPECT_EQ(ui64Versions, ambNodeCacheMgr()->m_Usage.ui64Count);
  f_mutexLock(gv_AmbxNodeCacheData.hNodeCacheMutex);
  // An empty bucket head is expected, so the failed read may leave no placeholder for node 9
  // behind.
  EXPECT_EQ(nullptr, *ambNodeCacheMgr()->bucket(9));
  f_mutexUnlock(gv_AmbxNodeCacheData.hNodeCacheMutex);
  EXPECT_EQ("", checkCache(m_fx.database()));
  // With the file readable again the node reads.
  F_DOMNode *pDom = nullptr;
  ASSERT_EQ(TK_OK, m_fx.retrieve(pDbs[0], 9, &pDom));
  EXPECT_EQ("on disk only", valueOf(pDom->getCachedNode()));
  pDom->Release();
  for (F_Db *pDb : pDbs) {
    ASSERT_EQ(TK_OK, pDb->transAbort());
  }
}

TEST_F(NodeCacheMt, PooledStreamsAcrossThreads) {
  F_NodePool *pPool = gv_AmbxNodeCacheData.pNodePool;
  std::vector<std::thread> threads;
  std::atomic<TKUINT> uiFailures{0};
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; i++) {
        F_BTreeIStream *pStream = nullptr;
        // The order of the tests matters: pStream is used only once the allocation has succeeded.
        if (pPool->allocBTreeIStream(&pStream) != TK_OK || pStream->getRefCount() != 1 ||
            pStream->totalSize() != 0) {
          uiFailures++;
          continue;
        }
        pStream->Release();
      }
    });
  }
  for (std::thread &t : threads) {
    t.join();
  }
  EXPECT_EQ(0u, uiFailures.load());
  // Each of the 8 threads holds one stream at a time, so at most 8 are ever out together, and at
  // least one must have come back to the pool.
  EXPECT_GE(8u, pPool->pooledCount());
  EXPECT_LE(1u, pPool->pooledCount());
}

} // namespace
