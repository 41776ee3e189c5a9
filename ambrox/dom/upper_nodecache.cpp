// The node cache as the cache budget's client: storage builds, reduces,
// measures and tears down the node cache and node pool through it, and never
// holds the cache's mutex (the client's calls take it).
#include "ambrox/dom/documentdb.h"
#include "ambrox/storage/cachemgr.h"

#include "ambrox/dom/nodecache.h"
#include "ambrox/dom/nodestreams.h"

#include <cstring>

// ---- Node cache: the cache budget's client ----

namespace {

class F_NodeCacheBudget final : public IF_CacheBudgetClient {
public:
  RCODE startCache() override {
    AMBX_NODE_CACHE_DATA &nc = gv_AmbxNodeCacheData;
    RCODE rc;
    if (!nc.hNodeCacheMutex && (rc = f_mutexCreate(&nc.hNodeCacheMutex)) != TK_OK) {
      return rc;
    }
    if ((nc.pNodeCacheMgr = f_new F_NodeCacheMgr) == nullptr) {
      return TK_ERR_MEM;
    }
    return nc.pNodeCacheMgr->initCache();
  }

  RCODE startPool() override {
    AMBX_NODE_CACHE_DATA &nc = gv_AmbxNodeCacheData;
    if ((nc.pNodePool = f_new F_NodePool) == nullptr) {
      return TK_ERR_MEM;
    }
    return nc.pNodePool->setup();
  }

  void stopCache() override {
    AMBX_NODE_CACHE_DATA &nc = gv_AmbxNodeCacheData;
    F_NodeCacheMgr *pMgr = nc.pNodeCacheMgr;
    if (!pMgr) {
      return;
    }
    // Read as a test without the mutex: nobody adds to the purge list once
    // the databases are gone.
    if (pMgr->m_pPurgeList) {
      f_mutexLock(nc.hNodeCacheMutex);
      pMgr->cleanupPurgedCache();
      f_mutexUnlock(nc.hNodeCacheMutex);
    }
    pMgr->Release();
    nc.pNodeCacheMgr = nullptr;
  }

  void stopPool() override {
    AMBX_NODE_CACHE_DATA &nc = gv_AmbxNodeCacheData;
    if (nc.pNodePool) {
      nc.pNodePool->Release();
      nc.pNodePool = nullptr;
    }
    // The last of the two stops: the cache's mutex goes with it (the system's
    // end stops the cache first).
    if (!nc.pNodeCacheMgr) {
      f_mutexDestroy(&nc.hNodeCacheMutex);
    }
  }

  void reduce() override {
    CacheHold hold;
    if (F_NodeCacheMgr *pMgr = gv_AmbxNodeCacheData.pNodeCacheMgr) {
      pMgr->reduceCache();
    }
  }

  void cleanupOld() override {
    CacheHold hold;
    if (F_NodeCacheMgr *pMgr = gv_AmbxNodeCacheData.pNodeCacheMgr) {
      pMgr->cleanupOldVersions();
    }
  }

  void defragment() override {
    CacheHold hold;
    if (F_NodeCacheMgr *pMgr = gv_AmbxNodeCacheData.pNodeCacheMgr) {
      pMgr->defragmentMemory();
    }
  }

  void getUsage(AMBX_CACHE_USAGE *pUsage) override {
    CacheHold hold;
    F_NodeCacheMgr *pMgr = gv_AmbxNodeCacheData.pNodeCacheMgr;
    if (!pMgr) {
      memset(pUsage, 0, sizeof(*pUsage));
      return;
    }
    *pUsage = pMgr->m_Usage;
  }

  void resetCounters() override {
    CacheHold hold;
    F_NodeCacheMgr *pMgr = gv_AmbxNodeCacheData.pNodeCacheMgr;
    if (!pMgr) {
      return;
    }
    AMBX_CACHE_USAGE &usage = pMgr->m_Usage;
    usage.ui64CacheHits = 0;
    usage.ui64CacheHitLooks = 0;
    usage.ui64CacheFaults = 0;
    usage.ui64CacheFaultLooks = 0;
    pMgr->m_ui64IoWaits = 0;
  }

private:
  // The calls made while the cache runs hold its mutex for their length.
  class CacheHold {
  public:
    CacheHold() { f_mutexLock(gv_AmbxNodeCacheData.hNodeCacheMutex); }
    ~CacheHold() { f_mutexUnlock(gv_AmbxNodeCacheData.hNodeCacheMutex); }
    CacheHold(const CacheHold &) = delete;
    CacheHold &operator=(const CacheHold &) = delete;
  };
};

} // namespace

IF_CacheBudgetClient *ambNodeCacheBudget() {
  static IF_CacheBudgetClient *const s_pClient = new F_NodeCacheBudget;
  return s_pClient;
}
