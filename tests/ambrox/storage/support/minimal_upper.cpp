// The storage tests' layer over the engine's seam implementation: it counts
// and feeds, then leaves the call to the library (the real node cache and
// node pool included).
#include "minimal_upper.h"

#include "ambrox/dom/nodecache.h"
#include "ambrox/storage/block.h"
#include "ambrox/storage/cachemgr.h"
#include "ambrox/storage/database.h"
#include "ambrox/storage/storagesystem.h"
#include "umbo/btree/btformat.h"

#include <atomic>
#include <cstddef>
#include <cstring>

namespace {

std::atomic<TKUINT> g_nodeCaches{0};
std::atomic<TKUINT> g_nodePools{0};
std::atomic<TKUINT> g_reduceCalls{0};
std::atomic<TKUINT> g_indexingStarts{0};

// A collection number the dictionary is made to deny (0: none).
std::atomic<TKUINT> g_hiddenCollection{0};

} // namespace

// ---- Counted ----
namespace {

// The library's client, counting what the system-object tests watch.
class CountingBudgetClient final : public IF_CacheBudgetClient {
public:
  explicit CountingBudgetClient(IF_CacheBudgetClient *pLibrary) : m_pLibrary(pLibrary) {}
  RCODE startCache() override {
    const bool bHad = gv_AmbxNodeCacheData.pNodeCacheMgr != nullptr;
    RCODE rc = m_pLibrary->startCache();
    if (!bHad && gv_AmbxNodeCacheData.pNodeCacheMgr) {
      g_nodeCaches++;
    }
    return rc;
  }
  RCODE startPool() override {
    const bool bHad = gv_AmbxNodeCacheData.pNodePool != nullptr;
    RCODE rc = m_pLibrary->startPool();
    if (!bHad && gv_AmbxNodeCacheData.pNodePool) {
      g_nodePools++;
    }
    return rc;
  }
  void stopCache() override {
    if (gv_AmbxNodeCacheData.pNodeCacheMgr) {
      g_nodeCaches--;
    }
    m_pLibrary->stopCache();
  }
  void stopPool() override {
    if (gv_AmbxNodeCacheData.pNodePool) {
      g_nodePools--;
    }
    m_pLibrary->stopPool();
  }
  void reduce() override {
    g_reduceCalls++;
    m_pLibrary->reduce();
  }
  void cleanupOld() override { m_pLibrary->cleanupOld(); }
  void defragment() override { m_pLibrary->defragment(); }
  void getUsage(AMBX_CACHE_USAGE *pUsage) override { m_pLibrary->getUsage(pUsage); }
  void resetCounters() override { m_pLibrary->resetCounters(); }

private:
  IF_CacheBudgetClient *m_pLibrary;
};

std::atomic<IF_CacheBudgetClient *> g_pTestClient{nullptr};

} // namespace

IF_CacheBudgetClient *MinimalUpperLayers::cacheBudgetClient() {
  if (IF_CacheBudgetClient *pTest = g_pTestClient.load()) {
    return pTest;
  }
  // Never destroyed, like the library's: cache threads may call it to the
  // process's end.
  static IF_CacheBudgetClient *const s_pCounting =
      new CountingBudgetClient(F_UpperLayers::cacheBudgetClient());
  return s_pCounting;
}

void minimalUpperSetBudgetClient(IF_CacheBudgetClient *pClient) {
  g_pTestClient = pClient;
}

namespace {

// The library's database layers, counting the starts of background work.
class CountingDatabaseLayers final : public IF_DatabaseLayers {
public:
  explicit CountingDatabaseLayers(IF_DatabaseLayers *pLibrary) : m_pLibrary(pLibrary) {}
  RCODE createDictionary(F_StorageDb *pDb, const char *pszDictPath,
                         const char *pszDictBuf) override {
    return m_pLibrary->createDictionary(pDb, pszDictPath, pszDictBuf);
  }
  RCODE setupDatabase(F_Database *pDatabase) override {
    return m_pLibrary->setupDatabase(pDatabase);
  }
  RCODE startDatabaseWork(F_StorageDb *pDb) override {
    g_indexingStarts++;
    return m_pLibrary->startDatabaseWork(pDb);
  }
  void closeHandle(F_StorageDb *pDb) override { m_pLibrary->closeHandle(pDb); }
  void releaseDatabase(F_Database *pDatabase, bool bFromTable) override {
    m_pLibrary->releaseDatabase(pDatabase, bFromTable);
  }

private:
  IF_DatabaseLayers *m_pLibrary;
};

} // namespace

MinimalUpperLayers::MinimalUpperLayers() {
  // Never destroyed, like the library's: a database may close while static
  // objects are destroyed.
  static IF_DatabaseLayers *const s_pCounting = new CountingDatabaseLayers(ambDatabaseLayers());
  (void)ambSetDatabaseLayers(s_pCounting);
}

// ---- A collection the dictionary denies ----
RCODE MinimalLFileDirectory::lookup(F_Dict *pDict, bool bIndex, TKUINT uiLfNum,
                                    AMB_LFILE_ENTRY *pEntry) {
  if (!bIndex && uiLfNum && uiLfNum == g_hiddenCollection.load()) {
    *pEntry = AMB_LFILE_ENTRY{};
    return DB_ERR_BAD_COLLECTION;
  }
  return m_pLibrary->lookup(pDict, bIndex, uiLfNum, pEntry);
}

RCODE MinimalLFileDirectory::allocKeyCompare(F_StorageDb *pDb, IXD *pIxd,
                                             IF_ResultSetCompare **ppCompare) {
  return m_pLayer->allocKeyCompare(pDb, pIxd, ppCompare);
}

namespace {
std::atomic<IF_LFileDirectory *> g_pTestDirectory{nullptr};
} // namespace

IF_LFileDirectory *MinimalUpperLayers::lfileDirectory() {
  IF_LFileDirectory *pTest = g_pTestDirectory.load();
  return pTest ? pTest : &m_directory;
}

void minimalUpperSetDirectory(IF_LFileDirectory *pDirectory) {
  g_pTestDirectory = pDirectory;
}

// ---- Index keys: bytewise until key collation exists ----
RCODE MinimalUpperLayers::allocKeyCompare(F_StorageDb *, IXD *, IF_ResultSetCompare **ppCompare) {
  *ppCompare = nullptr;
  return TK_OK;
}

void minimalUpperHideCollection(TKUINT uiCollection) {
  g_hiddenCollection = uiCollection;
}

MinimalUpperCounts minimalUpperCounts() {
  return {g_nodeCaches.load(), g_nodePools.load(), g_reduceCalls.load(), g_indexingStarts.load()};
}
