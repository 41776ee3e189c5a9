// Node cache: a cached node retrieved again (one thread, and four threads
// with a handle each on one database), a node read into the cache while its
// entry's blocks are cached, reduction of 100,000 idle versions, and
// defragmentation of a cache whose versions were half freed.
#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "ambrox/db/db.h"
#include "ambrox/dom/dict.h"
#include "ambrox/dom/nodecache.h"
#include "ambrox/dom/valueforms.h"
#include "ambrox/storage/btpool.h"
#include "ambrox/storage/btree.h"
#include "scratch_db.h"

namespace {

constexpr TKUINT kNodes = 2000;
constexpr TKUINT kVersions = 100000;

// A database holding kNodes data nodes in the default data collection.
class NodeBenchDb : public ScratchDb {
public:
  NodeBenchDb() : ScratchDb("nodebench", AMBX_DATA_COLLECTION, {}) {
    m_bOk = ScratchDb::ok() && store() == TK_OK;
  }
  ~NodeBenchDb() {
    for (F_Db *pDb : m_handles) {
      if (pDb->getTransType() != AMBX_NO_TRANS) {
        (void)pDb->transAbort();
      }
      pDb->Release();
    }
  }
  bool ok() const { return m_bOk; }
  // A handle of its own in a read transaction.
  F_Db *reader() {
    IF_Db *pIfDb = nullptr;
    if (sys()->dbOpen(path().c_str(), nullptr, nullptr, nullptr, true, &pIfDb) != TK_OK) {
      return nullptr;
    }
    F_Db *pDb = static_cast<F_Db *>(pIfDb);
    m_handles.push_back(pDb);
    return pDb->transBegin(AMBX_READ_TRANS, 255, 0) == TK_OK ? pDb : nullptr;
  }

private:
  RCODE store() {
    F_Db *pDb = db();
    F_Dict *pDict = nullptr;
    F_COLLECTION *pColl = nullptr;
    F_Btree *pBTree = nullptr;
    RCODE rc;
    if ((rc = pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0)) != TK_OK ||
        (rc = pDb->getDictionary(&pDict)) != TK_OK ||
        (rc = pDict->getCollection(AMBX_DATA_COLLECTION, &pColl, false)) != TK_OK ||
        (rc = gv_AmbxSysData.pBtPool->btpReserveBtree(&pBTree)) != TK_OK ||
        (rc = pBTree->btOpen(pDb, &pColl->lfInfo, false, true)) != TK_OK) {
      return rc;
    }
    for (TKUINT64 ui64Id = 1; ui64Id <= kNodes && rc == TK_OK; ui64Id++) {
      F_NODE_INFO info = {};
      info.ui64NodeId = ui64Id;
      info.ui64DocumentId = ui64Id;
      info.eNodeType = DATA_NODE;
      info.ui64DataType = TEXT_DATA_TYPE;
      const std::string text = "a value of node " + std::to_string(ui64Id);
      TKBYTE ucRec[200];
      TKUINT uiHdr = 0;
      TKUINT uiValue = 0;
      ucRec[118] = static_cast<TKBYTE>(text.size());
      memcpy(ucRec + 119, text.data(), text.size());
      ucRec[119 + text.size()] = 0;
      uiValue = static_cast<TKUINT>(text.size()) + 2;
      info.ui64DataLength = uiValue;
      if ((rc = ambNodeHeaderToBuf(&info, 0, 0, false, ucRec, &uiHdr, nullptr)) != TK_OK) {
        break;
      }
      memmove(ucRec + uiHdr, ucRec + 118, uiValue);
      TKBYTE ucKey[9];
      TKUINT uiKeyLen = sizeof(ucKey);
      (void)ambNumber64ToStorage(ui64Id, &uiKeyLen, ucKey, false, true);
      rc = pBTree->btInsertEntry(ucKey, uiKeyLen, ucRec, uiHdr + uiValue, true, true);
    }
    gv_AmbxSysData.pBtPool->btpReturnBtree(&pBTree);
    return rc == TK_OK ? pDb->transCommit() : rc;
  }

  std::vector<F_Db *> m_handles;
  bool m_bOk = false;
};

// One database for the hit benchmark's runs, kept to the end of the
// program, and one reading handle per thread index.
F_Db *hitHandle(int iThread) {
  static std::mutex s_mutex;
  static NodeBenchDb *s_pDb = nullptr;
  static std::vector<F_Db *> s_handles;
  std::lock_guard<std::mutex> lock(s_mutex);
  if (!s_pDb) {
    s_pDb = new NodeBenchDb;
  }
  while (s_pDb->ok() && static_cast<int>(s_handles.size()) <= iThread) {
    s_handles.push_back(s_pDb->reader());
  }
  return s_pDb->ok() ? s_handles[iThread] : nullptr;
}

void BM_RetrieveHit(benchmark::State &state) {
  F_Db *pDb = hitHandle(state.thread_index());
  F_DOMNode *pDom = nullptr;
  TKUINT64 ui64Id = 1 + state.thread_index();
  for (auto _ : state) {
    if (!pDb ||
        ambNodeCacheMgr()->retrieveNode(pDb, AMBX_DATA_COLLECTION, ui64Id, &pDom) != TK_OK) {
      state.SkipWithError("retrieve failed");
      break;
    }
    ui64Id = ui64Id % 64 + 1;
  }
  if (pDom) {
    pDom->Release();
  }
}
BENCHMARK(BM_RetrieveHit)->Threads(1)->Threads(4)->UseRealTime();

void BM_RetrieveMissBlocksCached(benchmark::State &state) {
  NodeBenchDb db;
  F_Db *pDb = db.ok() ? db.reader() : nullptr;
  if (!pDb) {
    state.SkipWithError("no database");
    return;
  }
  F_NodeCacheMgr *pMgr = ambNodeCacheMgr();
  TKUINT64 ui64Id = 1;
  for (auto _ : state) {
    F_DOMNode *pDom = nullptr;
    if (pMgr->retrieveNode(pDb, AMBX_DATA_COLLECTION, ui64Id, &pDom) != TK_OK) {
      state.SkipWithError("retrieve failed");
      break;
    }
    // The version leaves again, so the next lookup of it misses (this
    // small step is timed with the read).
    F_CachedNode *pNode = pDom->getCachedNode();
    pDom->Release();
    f_mutexLock(gv_AmbxNodeCacheData.hNodeCacheMutex);
    pNode->freeCache(false);
    f_mutexUnlock(gv_AmbxNodeCacheData.hNodeCacheMutex);
    ui64Id = ui64Id % kNodes + 1;
  }
}
BENCHMARK(BM_RetrieveMissBlocksCached);

// kVersions idle versions linked into the cache without a database.
void makeVersions(std::vector<F_CachedNode *> *pNodes) {
  F_NodeCacheMgr *pMgr = ambNodeCacheMgr();
  f_mutexLock(gv_AmbxNodeCacheData.hNodeCacheMutex);
  for (TKUINT64 i = 0; i < kVersions; i++) {
    F_CachedNode *pNode = nullptr;
    if (pMgr->allocNode(&pNode, true) != TK_OK) {
      break;
    }
    pNode->m_nodeInfo.ui64NodeId = 1000000 + i;
    pNode->m_nodeInfo.ui64CollectionId = 7;
    (void)pNode->resizeDataBuffer(40 + i % 60, true);
    pMgr->linkIntoNodeCache(nullptr, nullptr, pNode, true);
    pNodes->push_back(pNode);
  }
  f_mutexUnlock(gv_AmbxNodeCacheData.hNodeCacheMutex);
}

void BM_ReduceIdleVersions(benchmark::State &state) {
  IF_DbSystem *pSys = nullptr;
  if (AmbAllocDbSystem(&pSys) != TK_OK) {
    state.SkipWithError("no system");
    return;
  }
  F_NodeCacheMgr *pMgr = ambNodeCacheMgr();
  for (auto _ : state) {
    state.PauseTiming();
    // The limit first (setting it reduces at once), then the versions.
    (void)pSys->setHardMemoryLimit(0, false, 0, 4 * AMB_SLAB_SIZE, 0, false);
    std::vector<F_CachedNode *> nodes;
    makeVersions(&nodes);
    state.ResumeTiming();
    f_mutexLock(gv_AmbxNodeCacheData.hNodeCacheMutex);
    pMgr->reduceCache();
    f_mutexUnlock(gv_AmbxNodeCacheData.hNodeCacheMutex);
  }
  pSys->Release();
}
BENCHMARK(BM_ReduceIdleVersions)->Unit(benchmark::kMillisecond);

void BM_DefragmentHalfEmptied(benchmark::State &state) {
  IF_DbSystem *pSys = nullptr;
  if (AmbAllocDbSystem(&pSys) != TK_OK) {
    state.SkipWithError("no system");
    return;
  }
  F_NodeCacheMgr *pMgr = ambNodeCacheMgr();
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<F_CachedNode *> nodes;
    makeVersions(&nodes);
    f_mutexLock(gv_AmbxNodeCacheData.hNodeCacheMutex);
    for (size_t i = 0; i < nodes.size(); i += 2) {
      nodes[i]->freeCache(false);
    }
    f_mutexUnlock(gv_AmbxNodeCacheData.hNodeCacheMutex);
    state.ResumeTiming();
    f_mutexLock(gv_AmbxNodeCacheData.hNodeCacheMutex);
    ambGetUpperLayers()->cacheBudgetClient()->defragment();
    f_mutexUnlock(gv_AmbxNodeCacheData.hNodeCacheMutex);
    state.PauseTiming();
    // The survivors may have moved: free whatever the LRU list holds.
    f_mutexLock(gv_AmbxNodeCacheData.hNodeCacheMutex);
    while (pMgr->m_pLRUNode) {
      pMgr->m_pLRUNode->freeCache(false);
    }
    f_mutexUnlock(gv_AmbxNodeCacheData.hNodeCacheMutex);
    state.ResumeTiming();
  }
  pSys->Release();
}
BENCHMARK(BM_DefragmentHalfEmptied)->Unit(benchmark::kMillisecond);

} // namespace
