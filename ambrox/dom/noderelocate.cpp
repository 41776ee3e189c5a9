// The node cache's relocators: the allocators' defragmentation moves an idle
// cell and these fix every pointer to it. They run with the node-cache mutex
// held (defragmentation is started only under it).
#include "ambrox/dom/nodecache.h"

namespace {

// The owner word at the start of a node buffer's header.
inline F_CachedNode *bufferOwner(void *pvAlloc) {
  return *static_cast<F_CachedNode **>(pvAlloc);
}

inline bool ownerIdle(F_CachedNode *pNode) {
  return pNode && pNode->m_bLive && pNode->isIdle();
}

} // namespace

// ---- Version cells ----

bool F_NodeRelocator::canRelocate(void *pvAlloc) {
  return ownerIdle(static_cast<F_CachedNode *>(pvAlloc));
}

void F_NodeRelocator::relocate(void *pvOldAlloc, void *pvNewAlloc) {
  F_CachedNode *pOld = static_cast<F_CachedNode *>(pvOldAlloc);
  F_CachedNode *pNew = static_cast<F_CachedNode *>(pvNewAlloc);
  F_NodeCacheMgr *pMgr = m_pMgr;

  // Buffers and attribute items name their owner.
  if (pNew->m_pucData) {
    *reinterpret_cast<F_CachedNode **>(pNew->m_pucData - NODE_BUF_HDR_SIZE) = pNew;
  }
  if (pNew->m_pChildElms) {
    *reinterpret_cast<F_CachedNode **>(reinterpret_cast<TKBYTE *>(pNew->m_pChildElms) -
                                       NODE_BUF_HDR_SIZE) = pNew;
  }
  if (pNew->m_ppAttrList) {
    *reinterpret_cast<F_CachedNode **>(reinterpret_cast<TKBYTE *>(pNew->m_ppAttrList) -
                                       NODE_BUF_HDR_SIZE) = pNew;
    for (TKUINT uiLoop = 0; uiLoop < pNew->m_uiAttrCount; uiLoop++) {
      if (pNew->m_ppAttrList[uiLoop]) {
        pNew->m_ppAttrList[uiLoop]->m_pCachedNode = pNew;
      }
    }
  }

  // LRU list, or the purged list on the same links.
  if (pNew->m_pPrevInGlobal) {
    pNew->m_pPrevInGlobal->m_pNextInGlobal = pNew;
  } else if (pMgr->m_pMRUNode == pOld) {
    pMgr->m_pMRUNode = pNew;
  } else if (pMgr->m_pPurgeList == pOld) {
    pMgr->m_pPurgeList = pNew;
  }
  if (pNew->m_pNextInGlobal) {
    pNew->m_pNextInGlobal->m_pPrevInGlobal = pNew;
  } else if (pMgr->m_pLRUNode == pOld) {
    pMgr->m_pLRUNode = pNew;
  }

  // Bucket (only the newest version is on it).
  if (pNew->m_pPrevInBucket) {
    pNew->m_pPrevInBucket->m_pNextInBucket = pNew;
  } else if (pMgr->m_ppHashBuckets && *pMgr->bucket(pNew->getNodeId()) == pOld) {
    *pMgr->bucket(pNew->getNodeId()) = pNew;
  }
  if (pNew->m_pNextInBucket) {
    pNew->m_pNextInBucket->m_pPrevInBucket = pNew;
  }

  // Database list and its three pointers.
  if (pNew->m_uiCacheFlags & VERSION_LINKED_TO_DB) {
    F_Database *pDatabase = pNew->m_pDatabase;
    if (pNew->m_pPrevInDatabase) {
      pNew->m_pPrevInDatabase->m_pNextInDatabase = pNew;
    } else if (pDatabase->m_pDocDatabase->m_pFirstNode == pOld) {
      pDatabase->m_pDocDatabase->m_pFirstNode = pNew;
    }
    if (pNew->m_pNextInDatabase) {
      pNew->m_pNextInDatabase->m_pPrevInDatabase = pNew;
    } else if (pDatabase->m_pDocDatabase->m_pLastNode == pOld) {
      pDatabase->m_pDocDatabase->m_pLastNode = pNew;
    }
    if (pDatabase->m_pDocDatabase->m_pLastDirtyNode == pOld) {
      pDatabase->m_pDocDatabase->m_pLastDirtyNode = pNew;
    }
  }

  // Version chain.
  if (pNew->m_pOlderVersion) {
    pNew->m_pOlderVersion->m_pNewerVersion = pNew;
  }
  if (pNew->m_pNewerVersion) {
    pNew->m_pNewerVersion->m_pOlderVersion = pNew;
  }

  // Heap and old-version lists.
  if (pNew->m_pPrevInHeapList) {
    pNew->m_pPrevInHeapList->m_pNextInHeapList = pNew;
  } else if (pMgr->m_pHeapList == pOld) {
    pMgr->m_pHeapList = pNew;
  }
  if (pNew->m_pNextInHeapList) {
    pNew->m_pNextInHeapList->m_pPrevInHeapList = pNew;
  }
  if (pNew->m_pPrevInOldList) {
    pNew->m_pPrevInOldList->m_pNextInOldList = pNew;
  } else if (pMgr->m_pOldList == pOld) {
    pMgr->m_pOldList = pNew;
  }
  if (pNew->m_pNextInOldList) {
    pNew->m_pNextInOldList->m_pPrevInOldList = pNew;
  }
  // The old cell is freed next: it is no version any more.
  pOld->m_bLive = false;
}

// ---- The node's three buffers: the owner's pointer moves ----

bool F_NodeDataRelocator::canRelocate(void *pvAlloc) {
  return ownerIdle(bufferOwner(pvAlloc));
}

void F_NodeDataRelocator::relocate(void *, void *pvNewAlloc) {
  bufferOwner(pvNewAlloc)->m_pucData = static_cast<TKBYTE *>(pvNewAlloc) + NODE_BUF_HDR_SIZE;
}

bool F_NodeListRelocator::canRelocate(void *pvAlloc) {
  return ownerIdle(bufferOwner(pvAlloc));
}

void F_NodeListRelocator::relocate(void *, void *pvNewAlloc) {
  bufferOwner(pvNewAlloc)->m_pChildElms =
      reinterpret_cast<F_CHILD_ELM *>(static_cast<TKBYTE *>(pvNewAlloc) + NODE_BUF_HDR_SIZE);
}

bool F_AttrListRelocator::canRelocate(void *pvAlloc) {
  return ownerIdle(bufferOwner(pvAlloc));
}

void F_AttrListRelocator::relocate(void *, void *pvNewAlloc) {
  bufferOwner(pvNewAlloc)->m_ppAttrList =
      reinterpret_cast<F_AttrItem **>(static_cast<TKBYTE *>(pvNewAlloc) + NODE_BUF_HDR_SIZE);
}

// ---- Attribute items and their payload buffers ----

bool F_AttrItemRelocator::canRelocate(void *pvAlloc) {
  return ownerIdle(static_cast<F_AttrItem *>(pvAlloc)->m_pCachedNode);
}

void F_AttrItemRelocator::relocate(void *pvOldAlloc, void *pvNewAlloc) {
  F_AttrItem *pNew = static_cast<F_AttrItem *>(pvNewAlloc);
  F_CachedNode *pNode = pNew->m_pCachedNode;
  for (TKUINT uiLoop = 0; uiLoop < pNode->m_uiAttrCount; uiLoop++) {
    if (pNode->m_ppAttrList[uiLoop] == pvOldAlloc) {
      pNode->m_ppAttrList[uiLoop] = pNew;
      break;
    }
  }
  if (pNew->m_uiPayloadLen > ATTR_INLINE_PAYLOAD) {
    *reinterpret_cast<F_AttrItem **>(pNew->m_pucPayload - ATTR_BUF_HDR_SIZE) = pNew;
  }
}

bool F_AttrBufferRelocator::canRelocate(void *pvAlloc) {
  F_AttrItem *pItem = *static_cast<F_AttrItem **>(pvAlloc);
  return pItem && ownerIdle(pItem->m_pCachedNode);
}

void F_AttrBufferRelocator::relocate(void *, void *pvNewAlloc) {
  (*static_cast<F_AttrItem **>(pvNewAlloc))->m_pucPayload =
      static_cast<TKBYTE *>(pvNewAlloc) + ATTR_BUF_HDR_SIZE;
}
