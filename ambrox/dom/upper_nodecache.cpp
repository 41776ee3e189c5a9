// The seam's node cache calls: the node cache as the cache budget's client
// (storage builds, reduces, measures and tears down the node cache and node
// pool through it), and the commit and abort of the versions of a
// transaction.
#include "ambrox/dom/documentdb.h"
#include "ambrox/upper_impl.h"

#include "ambrox/dom/nodecache.h"
#include "ambrox/dom/nodestreams.h"

#include <cstring>

// ---- Node cache: the cache budget's client ----

namespace {

class F_NodeCacheBudget final : public IF_CacheBudgetClient {
public:
  RCODE startCache() override {
    AMBX_SYS_DATA &sd = gv_AmbxSysData;
    if ((sd.pNodeCacheMgr = f_new F_NodeCacheMgr) == nullptr) {
      return TK_ERR_MEM;
    }
    return sd.pNodeCacheMgr->initCache();
  }

  RCODE startPool() override {
    AMBX_SYS_DATA &sd = gv_AmbxSysData;
    if ((sd.pNodePool = f_new F_NodePool) == nullptr) {
      return TK_ERR_MEM;
    }
    return sd.pNodePool->setup();
  }

  void stopCache() override {
    AMBX_SYS_DATA &sd = gv_AmbxSysData;
    F_NodeCacheMgr *pMgr = sd.pNodeCacheMgr;
    if (!pMgr) {
      return;
    }
    // Read as a test without the mutex: nobody adds to the purge list once
    // the databases are gone.
    if (pMgr->m_pPurgeList) {
      f_mutexLock(sd.hNodeCacheMutex);
      pMgr->cleanupPurgedCache();
      f_mutexUnlock(sd.hNodeCacheMutex);
    }
    pMgr->Release();
    sd.pNodeCacheMgr = nullptr;
  }

  void stopPool() override {
    AMBX_SYS_DATA &sd = gv_AmbxSysData;
    if (sd.pNodePool) {
      sd.pNodePool->Release();
      sd.pNodePool = nullptr;
    }
  }

  void reduce() override {
    if (F_NodeCacheMgr *pMgr = gv_AmbxSysData.pNodeCacheMgr) {
      pMgr->reduceCache();
    }
  }

  void cleanupOld() override {
    if (F_NodeCacheMgr *pMgr = gv_AmbxSysData.pNodeCacheMgr) {
      pMgr->cleanupOldVersions();
    }
  }

  void defragment() override {
    if (F_NodeCacheMgr *pMgr = gv_AmbxSysData.pNodeCacheMgr) {
      pMgr->defragmentMemory();
    }
  }

  void getUsage(AMBX_CACHE_USAGE *pUsage) override {
    F_NodeCacheMgr *pMgr = gv_AmbxSysData.pNodeCacheMgr;
    if (!pMgr) {
      memset(pUsage, 0, sizeof(*pUsage));
      return;
    }
    *pUsage = pMgr->m_Usage;
  }

  void resetStats() override {
    F_NodeCacheMgr *pMgr = gv_AmbxSysData.pNodeCacheMgr;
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
};

} // namespace

IF_CacheBudgetClient *F_UpperLayers::cacheBudgetClient() {
  // Never destroyed, for the reason ambGetUpperLayers() gives: the cache
  // threads of a process that exits without shutting down call it to the
  // end.
  static IF_CacheBudgetClient *const s_pClient = new F_NodeCacheBudget;
  return s_pClient;
}
