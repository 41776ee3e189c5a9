// The storage tests' layer over the engine's seam implementation: it counts
// and feeds, then leaves the call to the library (the real node cache and
// node pool included).
#include "minimal_upper.h"

#include "fake_node.h"

#include <atomic>

namespace {

std::atomic<TKUINT> g_nodeCaches{0};
std::atomic<TKUINT> g_nodePools{0};
std::atomic<TKUINT> g_reduceCalls{0};
std::atomic<TKUINT> g_indexingStarts{0};

// The statistics record a test set, and what the B-tree counted into it.
AMBX_LFILE_STATS *s_pLFileStats = nullptr;
TKUINT s_uiBlockSplits = 0;
TKUINT s_uiBlockCombines = 0;

} // namespace

// ---- Counted ----
RCODE MinimalUpperLayers::allocNodeCacheMgr(F_NodeCacheMgr **pp) {
  RCODE rc = F_UpperLayers::allocNodeCacheMgr(pp);
  if (rc == TK_OK) {
    g_nodeCaches++;
  }
  return rc;
}
void MinimalUpperLayers::releaseNodeCacheMgr(F_NodeCacheMgr **pp) {
  if (*pp) {
    g_nodeCaches--;
  }
  F_UpperLayers::releaseNodeCacheMgr(pp);
}
RCODE MinimalUpperLayers::allocNodePool(F_NodePool **pp) {
  RCODE rc = F_UpperLayers::allocNodePool(pp);
  if (rc == TK_OK) {
    g_nodePools++;
  }
  return rc;
}
void MinimalUpperLayers::releaseNodePool(F_NodePool **pp) {
  if (*pp) {
    g_nodePools--;
  }
  F_UpperLayers::releaseNodePool(pp);
}
void MinimalUpperLayers::nodeCacheReduce(F_NodeCacheMgr *p) {
  g_reduceCalls++;
  F_UpperLayers::nodeCacheReduce(p);
}
RCODE MinimalUpperLayers::startBackgroundIndexing(F_Db *pDb) {
  g_indexingStarts++;
  return F_UpperLayers::startBackgroundIndexing(pDb);
}

// ---- The B-tree's split and combine counters ----
AMBX_LFILE_STATS *MinimalUpperLayers::getLFileStatPtr(F_Db *pDb, LFILE *pLFile) {
  return s_pLFileStats ? s_pLFileStats : F_UpperLayers::getLFileStatPtr(pDb, pLFile);
}
void MinimalUpperLayers::statCountBlockChange(AMBX_LFILE_STATS *pLFileStats, bool bCombine) {
  if (pLFileStats && pLFileStats == s_pLFileStats) {
    (bCombine ? s_uiBlockCombines : s_uiBlockSplits)++;
    return;
  }
  F_UpperLayers::statCountBlockChange(pLFileStats, bCombine);
}

// ---- Node values: the tests' fakes (fake_node.h); null does not exist ----
RCODE MinimalUpperLayers::cachedNodeGetIStream(F_CachedNode *pRealNode, F_Db *,
                                               F_NodeBufferIStream *, IF_PosIStream **ppIStream,
                                               TKUINT *puiDataType, TKUINT *puiStorageLength) {
  FakeCachedNode *pNode = fake(pRealNode);
  *ppIStream = nullptr;
  if (!pNode) {
    return DB_ERR_DOM_NOT_FOUND;
  }
  if (puiDataType) {
    *puiDataType = pNode->uiDataType;
  }
  if (puiStorageLength) {
    *puiStorageLength = static_cast<TKUINT>(pNode->stored.size());
  }
  return AmbOpenBufferIStream(reinterpret_cast<const char *>(pNode->stored.data()),
                              static_cast<TKUINT>(pNode->stored.size()), ppIStream);
}
RCODE MinimalUpperLayers::cachedNodeGetRawIStream(F_CachedNode *pRealNode, F_Db *,
                                                  IF_PosIStream **ppIStream) {
  FakeCachedNode *pNode = fake(pRealNode);
  *ppIStream = nullptr;
  if (!pNode) {
    return DB_ERR_DOM_NOT_FOUND;
  }
  return AmbOpenBufferIStream(reinterpret_cast<const char *>(pNode->rawRecord.data()),
                              static_cast<TKUINT>(pNode->rawRecord.size()), ppIStream);
}
F_AttrItem *MinimalUpperLayers::cachedNodeGetAttribute(F_CachedNode *pRealNode, TKUINT uiAttrNameId,
                                                       TKUINT *) {
  FakeCachedNode *pNode = fake(pRealNode);
  if (!pNode) {
    return nullptr;
  }
  auto it = pNode->attrs.find(uiAttrNameId);
  return it == pNode->attrs.end() ? nullptr : real(&it->second);
}
void MinimalUpperLayers::cachedNodeGetIds(F_CachedNode *pRealNode, TKUINT *puiCollection,
                                          TKUINT64 *pui64NodeId, TKUINT *puiEncDefId) {
  FakeCachedNode *pNode = fake(pRealNode);
  *puiCollection = pNode->uiCollection;
  *pui64NodeId = pNode->ui64NodeId;
  *puiEncDefId = pNode->uiEncDefId;
}
void MinimalUpperLayers::attrItemGetValue(F_AttrItem *pRealItem, TKUINT *puiEncDefId,
                                          TKUINT *puiIVLen, TKUINT *puiDecryptedLen,
                                          const TKBYTE **ppucValue, TKUINT *puiValueLen) {
  FakeAttrItem *pAttrItem = fake(pRealItem);
  *puiEncDefId = pAttrItem->uiEncDefId;
  *puiIVLen = pAttrItem->uiIVLen;
  *puiDecryptedLen = pAttrItem->uiDecryptedLen;
  *ppucValue = pAttrItem->stored.data();
  *puiValueLen = static_cast<TKUINT>(pAttrItem->stored.size());
}

// ---- Index keys: bytewise until key collation exists ----
RCODE MinimalUpperLayers::allocIXKeyCompare(F_Db *, IXD *, IF_ResultSetCompare **ppCompare) {
  *ppCompare = nullptr;
  return TK_OK;
}

void minimalUpperSetLFileStats(AMBX_LFILE_STATS *pLFileStats) {
  s_pLFileStats = pLFileStats;
  s_uiBlockSplits = 0;
  s_uiBlockCombines = 0;
}
TKUINT minimalUpperBlockSplits() {
  return s_uiBlockSplits;
}
TKUINT minimalUpperBlockCombines() {
  return s_uiBlockCombines;
}

MinimalUpperCounts minimalUpperCounts() {
  return {g_nodeCaches.load(), g_nodePools.load(), g_reduceCalls.load(), g_indexingStarts.load()};
}

std::vector<TKBYTE> fakeStoredText(const std::vector<TKBYTE> &utf8, TKUINT uiChars) {
  TKBYTE ucSen[9];
  TKBYTE *puc = ucSen;
  f_encodeSEN(uiChars, &puc, static_cast<TKUINT>(0));
  std::vector<TKBYTE> out(ucSen, puc);
  out.insert(out.end(), utf8.begin(), utf8.end());
  out.push_back(0);
  return out;
}
