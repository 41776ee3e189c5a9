// The seam's node cache calls: storage builds, reduces, measures and tears
// down the node cache and node pool through these, commits and aborts the
// versions of a transaction, and the roll-forward log writers read node and
// attribute values.
#include "ambrox/upper_impl.h"

#include "ambrox/dom/nodecache.h"
#include "ambrox/dom/nodestreams.h"

#include <cstring>

// ---- Node cache ----

RCODE F_UpperLayers::allocNodeCacheMgr(F_NodeCacheMgr **ppNodeCacheMgr) {
  *ppNodeCacheMgr = f_new F_NodeCacheMgr;
  return *ppNodeCacheMgr ? TK_OK : TK_ERR_MEM;
}

RCODE F_UpperLayers::nodeCacheInit(F_NodeCacheMgr *pNodeCacheMgr) {
  return pNodeCacheMgr->initCache();
}

void F_UpperLayers::nodeCacheReduce(F_NodeCacheMgr *pNodeCacheMgr) {
  if (pNodeCacheMgr) {
    pNodeCacheMgr->reduceCache();
  }
}

bool F_UpperLayers::nodeCacheHasPurged(F_NodeCacheMgr *pNodeCacheMgr) {
  return pNodeCacheMgr->m_pPurgeList != nullptr;
}

void F_UpperLayers::nodeCacheCleanupOld(F_NodeCacheMgr *pNodeCacheMgr) {
  if (pNodeCacheMgr) {
    pNodeCacheMgr->cleanupOldVersions();
  }
}

void F_UpperLayers::nodeCacheCleanupPurged(F_NodeCacheMgr *pNodeCacheMgr) {
  pNodeCacheMgr->cleanupPurgedCache();
}

void F_UpperLayers::nodeCacheGetUsage(F_NodeCacheMgr *pNodeCacheMgr, AMBX_CACHE_USAGE *pUsage) {
  if (!pNodeCacheMgr) {
    memset(pUsage, 0, sizeof(*pUsage));
    return;
  }
  *pUsage = pNodeCacheMgr->m_Usage;
}

void F_UpperLayers::nodeCacheDefragment(F_NodeCacheMgr *pNodeCacheMgr) {
  if (pNodeCacheMgr) {
    pNodeCacheMgr->defragmentMemory();
  }
}

void F_UpperLayers::nodeCacheResetStats(F_NodeCacheMgr *pNodeCacheMgr) {
  if (!pNodeCacheMgr) {
    return;
  }
  AMBX_CACHE_USAGE &usage = pNodeCacheMgr->m_Usage;
  usage.ui64CacheHits = 0;
  usage.ui64CacheHitLooks = 0;
  usage.ui64CacheFaults = 0;
  usage.ui64CacheFaultLooks = 0;
  pNodeCacheMgr->m_ui64IoWaits = 0;
}

void F_UpperLayers::releaseNodeCacheMgr(F_NodeCacheMgr **ppNodeCacheMgr) {
  if (*ppNodeCacheMgr) {
    (*ppNodeCacheMgr)->Release();
    *ppNodeCacheMgr = nullptr;
  }
}

// ---- Node pool ----

RCODE F_UpperLayers::allocNodePool(F_NodePool **ppNodePool) {
  *ppNodePool = f_new F_NodePool;
  return *ppNodePool ? TK_OK : TK_ERR_MEM;
}

RCODE F_UpperLayers::nodePoolSetup(F_NodePool *pNodePool) {
  return pNodePool->setup();
}

void F_UpperLayers::releaseNodePool(F_NodePool **ppNodePool) {
  if (*ppNodePool) {
    (*ppNodePool)->Release();
    *ppNodePool = nullptr;
  }
}

// ---- Commit, abort, close ----

void F_UpperLayers::commitNodeCache(F_Database *pDatabase) {
  f_mutexLock(gv_AmbxSysData.hNodeCacheMutex);
  pDatabase->commitNodeCache();
  f_mutexUnlock(gv_AmbxSysData.hNodeCacheMutex);
}

void F_UpperLayers::freeModifiedNodes(F_Database *pDatabase, F_Db *pDb, TKUINT64 ui64TransId) {
  pDatabase->freeModifiedNodes(pDb, ui64TransId);
}

void F_UpperLayers::freeNodeCache(F_Database *pDatabase) {
  pDatabase->freeNodeCache();
}

// ---- Node values for the log writers ----

RCODE F_UpperLayers::cachedNodeGetIStream(F_CachedNode *pNode, F_Db *pDb,
                                          F_NodeBufferIStream *pStackStream,
                                          IF_PosIStream **ppIStream, TKUINT *puiDataType,
                                          TKUINT *puiStorageLength) {
  return pNode->getIStream(pDb, pStackStream, ppIStream, puiDataType, puiStorageLength);
}

bool F_UpperLayers::cachedNodeGetValueBytes(F_CachedNode *pNode, const TKBYTE **ppucValue,
                                            TKUINT *puiLength) {
  // The cases getIStream serves from the node's own buffer.
  const eDomNodeType eType = pNode->m_nodeInfo.eNodeType;
  if (eType == ATTRIBUTE_NODE || (pNode->m_uiFlags & NODE_VALUE_IN_BTREE) ||
      (eType == ELEMENT_NODE && pNode->m_nodeInfo.ui64DataChildCount)) {
    return false;
  }
  *ppucValue = pNode->m_pucData;
  *puiLength = static_cast<TKUINT>(pNode->m_nodeInfo.ui64DataLength);
  return true;
}

F_AttrItem *F_UpperLayers::cachedNodeGetAttribute(F_CachedNode *pNode, TKUINT uiAttrNameId,
                                                  TKUINT *puiInsertPos) {
  return pNode->getAttribute(uiAttrNameId, puiInsertPos);
}

void F_UpperLayers::cachedNodeGetIds(F_CachedNode *pNode, TKUINT *puiCollection,
                                     TKUINT64 *pui64NodeId, TKUINT *puiEncDefId) {
  *puiCollection = pNode->getCollection();
  *pui64NodeId = pNode->getNodeId();
  *puiEncDefId = static_cast<TKUINT>(pNode->m_nodeInfo.ui64EncDefId);
}

void F_UpperLayers::attrItemGetValue(F_AttrItem *pAttrItem, TKUINT *puiEncDefId, TKUINT *puiIVLen,
                                     TKUINT *puiDecryptedLen, const TKBYTE **ppucValue,
                                     TKUINT *puiValueLen) {
  *puiEncDefId = pAttrItem->m_uiEncDefId;
  *puiIVLen = pAttrItem->m_uiEncDefId ? pAttrItem->m_uiIVLen : 0;
  *puiDecryptedLen = pAttrItem->m_uiEncDefId ? pAttrItem->m_uiDecryptedDataLen : 0;
  *ppucValue = pAttrItem->getPayload();
  *puiValueLen = pAttrItem->m_uiPayloadLen;
}
