// The node cache manager: lookups, reads, creation, write copies, removal,
// the lists, the hash table, memory reduction, and the DOM node objects it
// hands out.
#include <string.h>

#include <initializer_list>

#include "ambrox/dom/dict.h"
#include "ambrox/dom/documentdb.h"
#include "ambrox/dom/nodecache.h"
#include "ambrox/dom/nodestreams.h"
#include "ambrox/storage/btree.h"
#include "ambrox/storage/cachemgr.h"

// The code keeps database nodes in memory as versions, each good for a range of transaction ids,
// and hands them out through pooled, counted DOM handles. A read looks for the version its
// transaction sees; on a miss an empty version is linked in, filled from the B-tree with the mutex
// released, and passed to the threads that waited for it. A change closes the old version one
// transaction earlier and links a new one above it. One mutex guards the lists, the hash table,
// the use counts and the handle pool. A version is freed only while no handle or reader uses it.
AMBX_NODE_CACHE_DATA gv_AmbxNodeCacheData = {F_MUTEX_NULL, nullptr, nullptr};

namespace {

// Goes through the global cache manager, which must exist; the destructor below tests for it
// before calling this.
inline IF_SlabManager *slabManager() {
  return gv_AmbxSysData.pGlobalCacheMgr->getSlabManager();
}

// Drops one use of a version and frees it when it is purged and idle.
void dropUse(F_CachedNode *pNode) {
  // The use goes first, because isIdle must see the count without it. A purged version lives on
  // only for its users, so whoever drops the last use frees it here. The caller holds the node
  // cache mutex.
  pNode->decrUseCount();
  if (pNode->isPurged() && pNode->isIdle()) {
    pNode->freePurged();
  }
}

} // namespace

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------

F_NodeCacheMgr::F_NodeCacheMgr() {
  // The relocator given to the node allocator in initCache reaches the manager through this
  // pointer, so it is set before any version can exist or be moved.
  m_nodeRelocator.m_pMgr = this;
}

// Tears down in order of dependence: pooled handles, hash table, versions, then the allocators.
// Pooled handles hold no version (insertDOMNode dropped it), so deleting them does not take the
// mutex.
F_NodeCacheMgr::~F_NodeCacheMgr() {
  while (m_pFirstDOMNode) {
    F_DOMNode *pDOMNode = m_pFirstDOMNode;
    m_pFirstDOMNode = pDOMNode->m_pNextInPool;
    pDOMNode->m_pNextInPool = nullptr;
    delete pDOMNode;
  }
  // The table goes first: deleting versions then never resizes it.
  if (m_ppHashBuckets) {
    // The byte count is kept by the slab manager, which is reached through the global cache
    // manager; if that is already gone there is no count left to correct.
    if (gv_AmbxSysData.pGlobalCacheMgr) {
      slabManager()->decrementTotalBytesAllocated(m_uiNumBuckets * sizeof(F_CachedNode *));
    }
    f_free(&m_ppHashBuckets);
    m_uiNumBuckets = 0;
    m_uiHashMask = 0;
  }
  // Every database has been closed (its versions freed); what is left is
  // deleted without touching a database.
  while (m_pLRUNode) {
    F_CachedNode *pNode = m_pLRUNode;
    unlinkFromLRU(pNode);
    pNode->m_uiCacheFlags &= ~VERSION_LINKED_TO_DB;
    delete pNode;
  }
  while (m_pPurgeList) {
    F_CachedNode *pNode = m_pPurgeList;
    unlinkFromPurgeList(pNode);
    delete pNode;
  }
  // The allocators that initCache set up for versions, attribute items and buffers go last, after
  // the versions that use them.
  for (IF_FixedAlloc **ppAlloc : {&m_pNodeAllocator, &m_pAttrItemAllocator}) {
    if (*ppAlloc) {
      (*ppAlloc)->Release();
      *ppAlloc = nullptr;
    }
  }
  if (m_pBufAllocator) {
    m_pBufAllocator->Release();
    m_pBufAllocator = nullptr;
  }
}

// Makes the smallest hash table and the three allocators, which all report into one usage record.
// A failure part way returns at once and leaves what was already made to the destructor, which
// tests each pointer.
RCODE F_NodeCacheMgr::initCache() {
  IF_SlabManager *pSlabMgr = slabManager();
  RCODE rc = f_calloc(NODE_CACHE_MIN_BUCKETS * sizeof(F_CachedNode *), &m_ppHashBuckets);
  if (rc != TK_OK) {
    return rc;
  }
  m_uiNumBuckets = NODE_CACHE_MIN_BUCKETS;
  // The mask picks a bucket from the low bits of a node id, which needs a bucket count that is a
  // power of two.
  m_uiHashMask = NODE_CACHE_MIN_BUCKETS - 1;
  pSlabMgr->incrementTotalBytesAllocated(NODE_CACHE_MIN_BUCKETS * sizeof(F_CachedNode *));
  AMB_SLAB_USAGE *pUsage = &m_Usage.slabUsage;
  if ((rc = AmbAllocFixedAllocator(&m_pNodeAllocator)) != TK_OK ||
      (rc = m_pNodeAllocator->setup(false, pSlabMgr, &m_nodeRelocator, sizeof(F_CachedNode), pUsage,
                                    &pUsage->ui64SlabBytes)) != TK_OK ||
      (rc = AmbAllocBufferAllocator(&m_pBufAllocator)) != TK_OK ||
      (rc = m_pBufAllocator->setup(false, pSlabMgr, nullptr, pUsage, &pUsage->ui64SlabBytes)) !=
          TK_OK ||
      (rc = AmbAllocFixedAllocator(&m_pAttrItemAllocator)) != TK_OK ||
      (rc = m_pAttrItemAllocator->setup(false, pSlabMgr, &m_attrItemRelocator, sizeof(F_AttrItem),
                                        pUsage, &pUsage->ui64SlabBytes)) != TK_OK) {
    return rc;
  }
  return TK_OK;
}

// ---------------------------------------------------------------------------
// Lists (mutex held)
// ---------------------------------------------------------------------------

void F_NodeCacheMgr::linkToLRU(F_CachedNode *pNode, bool bMRU) {
  // The list runs from most to least recently used. reduceCache frees from the far end, so a
  // version linked with bMRU false is among the first to go.
  if (bMRU) {
    pNode->m_pPrevInGlobal = nullptr;
    pNode->m_pNextInGlobal = m_pMRUNode;
    if (m_pMRUNode) {
      m_pMRUNode->m_pPrevInGlobal = pNode;
    } else {
      m_pLRUNode = pNode;
    }
    m_pMRUNode = pNode;
  } else {
    pNode->m_pNextInGlobal = nullptr;
    pNode->m_pPrevInGlobal = m_pLRUNode;
    if (m_pLRUNode) {
      m_pLRUNode->m_pNextInGlobal = pNode;
    } else {
      m_pMRUNode = pNode;
    }
    m_pLRUNode = pNode;
  }
}

// The ends are changed only if the version really is the end, so a version that is on no list
// passes through without harm.
void F_NodeCacheMgr::unlinkFromLRU(F_CachedNode *pNode) {
  if (pNode->m_pPrevInGlobal) {
    pNode->m_pPrevInGlobal->m_pNextInGlobal = pNode->m_pNextInGlobal;
  } else if (m_pMRUNode == pNode) {
    m_pMRUNode = pNode->m_pNextInGlobal;
  }
  if (pNode->m_pNextInGlobal) {
    pNode->m_pNextInGlobal->m_pPrevInGlobal = pNode->m_pPrevInGlobal;
  } else if (m_pLRUNode == pNode) {
    m_pLRUNode = pNode->m_pPrevInGlobal;
  }
  pNode->m_pPrevInGlobal = pNode->m_pNextInGlobal = nullptr;
}

// Swaps a version with its neighbour on the more recent side, so one hit gains one place: in the
// order A B C D, a step for C gives A C B D. The version at the front stays where it is.
void F_NodeCacheMgr::stepUpInLRU(F_CachedNode *pNode) {
  F_CachedNode *pPrev = pNode->m_pPrevInGlobal;
  if (!pPrev) {
    return;
  }
  // pPrev pNode -> pNode pPrev
  F_CachedNode *pBefore = pPrev->m_pPrevInGlobal;
  // Both outer neighbours are read before any link changes. Either may be null, and then the
  // pair's new outer member becomes that end of the list.
  F_CachedNode *pAfter = pNode->m_pNextInGlobal;
  pNode->m_pPrevInGlobal = pBefore;
  pNode->m_pNextInGlobal = pPrev;
  pPrev->m_pPrevInGlobal = pNode;
  pPrev->m_pNextInGlobal = pAfter;
  if (pBefore) {
    pBefore->m_pNextInGlobal = pNode;
  } else {
    m_pMRUNode = pNode;
  }
  if (pAfter) {
    pAfter->m_pPrevInGlobal = pPrev;
  } else {
    m_pLRUNode = pPrev;
  }
}

// The purge list uses the same two link fields as the LRU list, so a version must be off the LRU
// list before it comes here and can never be on both.
void F_NodeCacheMgr::linkToPurgeList(F_CachedNode *pNode) {
  pNode->m_pPrevInGlobal = nullptr;
  pNode->m_pNextInGlobal = m_pPurgeList;
  if (m_pPurgeList) {
    m_pPurgeList->m_pPrevInGlobal = pNode;
  }
  m_pPurgeList = pNode;
}

// The version must be on the purge list: one without a predecessor is taken for its head, with no
// test as in unlinkFromLRU.
void F_NodeCacheMgr::unlinkFromPurgeList(F_CachedNode *pNode) {
  if (pNode->m_pPrevInGlobal) {
    pNode->m_pPrevInGlobal->m_pNextInGlobal = pNode->m_pNextInGlobal;
  } else {
    m_pPurgeList = pNode->m_pNextInGlobal;
  }
  if (pNode->m_pNextInGlobal) {
    pNode->m_pNextInGlobal->m_pPrevInGlobal = pNode->m_pPrevInGlobal;
  }
  pNode->m_pPrevInGlobal = pNode->m_pNextInGlobal = nullptr;
}

void F_NodeCacheMgr::linkToHeapList(F_CachedNode *pNode) {
  pNode->m_pPrevInHeapList = nullptr;
  pNode->m_pNextInHeapList = m_pHeapList;
  if (m_pHeapList) {
    m_pHeapList->m_pPrevInHeapList = pNode;
  }
  m_pHeapList = pNode;
  // The flag and the list membership change together, here and in unlinkFromHeapList. That is why
  // a write copy, which is not on the list, must not inherit the flag.
  pNode->m_uiFlags |= NODE_HEAP_ALLOC;
}

void F_NodeCacheMgr::unlinkFromHeapList(F_CachedNode *pNode) {
  if (pNode->m_pPrevInHeapList) {
    pNode->m_pPrevInHeapList->m_pNextInHeapList = pNode->m_pNextInHeapList;
  } else if (m_pHeapList == pNode) {
    m_pHeapList = pNode->m_pNextInHeapList;
  }
  if (pNode->m_pNextInHeapList) {
    pNode->m_pNextInHeapList->m_pPrevInHeapList = pNode->m_pPrevInHeapList;
  }
  pNode->m_pPrevInHeapList = pNode->m_pNextInHeapList = nullptr;
  pNode->m_uiFlags &= ~NODE_HEAP_ALLOC;
}

// Old versions have links of their own, so one can be on this list and on the LRU or purge list at
// once. cleanupOldCache walks it.
void F_NodeCacheMgr::linkToOldList(F_CachedNode *pNode) {
  pNode->m_pPrevInOldList = nullptr;
  pNode->m_pNextInOldList = m_pOldList;
  if (m_pOldList) {
    m_pOldList->m_pPrevInOldList = pNode;
  }
  m_pOldList = pNode;
}

void F_NodeCacheMgr::unlinkFromOldList(F_CachedNode *pNode) {
  if (pNode->m_pPrevInOldList) {
    pNode->m_pPrevInOldList->m_pNextInOldList = pNode->m_pNextInOldList;
  } else if (m_pOldList == pNode) {
    m_pOldList = pNode->m_pNextInOldList;
  }
  if (pNode->m_pNextInOldList) {
    pNode->m_pNextInOldList->m_pPrevInOldList = pNode->m_pPrevInOldList;
  }
  pNode->m_pPrevInOldList = pNode->m_pNextInOldList = nullptr;
}

// ---------------------------------------------------------------------------
// Lookup and reading
// ---------------------------------------------------------------------------

void F_NodeCacheMgr::findNode(F_DocumentDb *pDb, TKUINT uiCollection, TKUINT64 ui64NodeId,
                              TKUINT64 ui64TransId, bool bDontPoisonCache, TKUINT *puiNumLooks,
                              F_CachedNode **ppNode, F_CachedNode **ppNewerNode,
                              F_CachedNode **ppOlderNode) {
  // Looks for the version of a node that transaction ui64TransId sees. A bucket holds only the
  // newest version of each node; older ones hang below it. Without a match, ppNewerNode and
  // ppOlderNode name the neighbours between which a version read from disk belongs. The mutex is
  // held on entry and on return, but may be let go while waiting for another thread's read.
  F_Database *pDatabase = pDb->m_pDatabase;
  TKUINT uiLooks;
  F_CachedNode *pNode;
Start:
  uiLooks = 0;
  *ppNode = *ppNewerNode = *ppOlderNode = nullptr;
  for (pNode = *bucket(ui64NodeId); pNode; pNode = pNode->m_pNextInBucket) {
    uiLooks++;
    if (pNode->getNodeId() == ui64NodeId && pNode->getCollection() == uiCollection &&
        pNode->m_pDatabase == pDatabase) {
      break;
    }
  }
  if (pNode) {
    F_CachedNode *pNewer = nullptr;
    for (;;) {
      // A version being read gets its transaction range only when the read is done, so this test
      // comes before any comparison of ids.
      if (pNode->readingInProgress()) {
        m_ui64IoWaits++;
        F_CachedNode *pWaited = pNode;
        // The notifier counted a use for this thread, so that the version would survive until it
        // woke. The search starts over and needs no such use, so it is dropped. The wait's status
        // is ignored: after a failed read the new search simply misses, and the caller reads the
        // node itself.
        if (waitNotify(pDb, &pWaited) == TK_OK && pWaited) {
          dropUse(pWaited);
        }
        // Other threads may have changed buckets and chains during the wait, so nothing found
        // before it can be trusted.
        goto Start;
      }
      // Take versions 20 to 30 and 5 to 9. Transaction 25 stops at the first. Transaction 15 is
      // below 20, steps down, and is above 9: no match, with the first as newer neighbour and the
      // second as older. Transaction 3 passes both and gets only a newer neighbour, the second.
      if (ui64TransId < pNode->m_ui64LowTransId) {
        pNewer = pNode;
        if (!pNode->m_pOlderVersion) {
          *ppNewerNode = pNode;
          break;
        }
        pNode = pNode->m_pOlderVersion;
        uiLooks++;
        continue;
      }
      *ppNewerNode = pNewer;
      *ppOlderNode = pNode;
      if (ui64TransId <= pNode->m_ui64HighTransId) {
        *ppNode = pNode;
      }
      break;
    }
  }
  // Passing a count pointer marks a real read. createNode and removeNode pass null, so their
  // lookups neither count as hits nor change the LRU order.
  if (puiNumLooks) {
    *puiNumLooks = uiLooks;
    if (*ppNode) {
      m_Usage.ui64CacheHits++;
      m_Usage.ui64CacheHitLooks += uiLooks;
      // A gentle reader moves a hit up by one place instead of to the front, so that a long scan
      // does not push out what others use.
      if (bDontPoisonCache) {
        stepUpInLRU(*ppNode);
      } else if (m_pMRUNode != *ppNode) {
        unlinkFromLRU(*ppNode);
        linkToLRU(*ppNode, true);
      }
    }
  }
}

RCODE F_NodeCacheMgr::waitNotify(F_DocumentDb *pDb, F_CachedNode **ppNode) {
  // The version is kept in a local because the wait may outlast it; only pResult, filled by the
  // notifier together with a counted use, is valid afterwards. It stays null when the read failed.
  F_CachedNode *pNode = *ppNode;
  F_CachedNode *pResult = nullptr;
  RCODE rc = f_notifyWait(gv_AmbxNodeCacheData.hNodeCacheMutex, pDb->m_hWaitSem, &pResult,
                          &pNode->m_pNotifyList);
  *ppNode = pResult;
  return rc;
}

void F_NodeCacheMgr::notifyWaiters(F_NOTIFY_LIST_ITEM *pNotify, F_CachedNode *pUseNode, RCODE rc) {
  while (pNotify) {
    // Everything needed from the record is read, and the result stored, before the signal. The use
    // is counted on the waiter's behalf while the mutex is still held, so the version cannot be
    // freed between the signal and the waiter's waking.
    F_NOTIFY_LIST_ITEM *pNext = pNotify->pNext;
    F_SEM hSem = pNotify->hSem;
    *pNotify->pRc = rc;
    if (rc == TK_OK && pUseNode) {
      *static_cast<F_CachedNode **>(pNotify->pvData) = pUseNode;
      pUseNode->incrUseCount();
    }
    // The waiter's record may vanish once it wakes.
    f_semSignal(hSem);
    pNotify = pNext;
  }
}

RCODE F_NodeCacheMgr::readNodeFromDisk(F_DocumentDb *pDb, TKUINT uiCollection, TKUINT64 ui64NodeId,
                                       F_CachedNode *pNode, TKUINT64 *pui64LowTransId,
                                       bool *pbMostCurrent) {
  // Runs without the node cache mutex; the caller's VERSION_READING mark and use keep the version
  // in place. Besides the node it delivers the transaction id from which the version holds and
  // whether the blocks read were current ones.
  F_Btree *pBTree = nullptr;
  // A stream of the read's own: nothing keeps it past the read, so it
  // needs neither the pool nor the pool's mutex.
  F_BTreeIStream stream;
  const TKBYTE *pucEntry = nullptr;
  RCODE rc;
  // The hint counts only for the collection read last. If that read ended at index 7 of a block,
  // this one is pointed at index 8 of the same block; for another collection both values are 0.
  const bool bHint = pDb->m_uiNodeReadColl == uiCollection;
  const TKUINT32 ui32Hint = bHint ? pDb->m_ui32NodeReadBlk : 0;
  // Nodes are mostly read in id order: the entry after the last one read.
  const TKUINT uiHintIndex = bHint ? pDb->m_uiNodeReadIndex + 1 : 0;
  if ((rc = pDb->getCachedBTree(uiCollection, &pBTree)) != TK_OK) {
    return rc;
  }
  if ((rc = stream.openWholeEntry(pDb, pBTree, uiCollection, ui64NodeId, ui32Hint, uiHintIndex,
                                  &pucEntry)) != TK_OK) {
    goto Exit;
  }
  // Stored as soon as the entry is found, before decoding; a failed open leaves the earlier hint
  // in place.
  pDb->m_uiNodeReadColl = uiCollection;
  pDb->m_ui32NodeReadBlk = stream.getBlkAddr();
  pDb->m_uiNodeReadIndex = stream.getOffsetIndex();
  // Decoded where the entry lies when the stream's first read holds it
  // all; else read through the stream, which goes on from what it holds.
  rc = pucEntry ? pNode->decodeNode(pDb, uiCollection, ui64NodeId, pucEntry,
                                    static_cast<TKUINT>(stream.totalSize()), nullptr)
                : pNode->readNode(pDb, uiCollection, ui64NodeId, &stream,
                                  static_cast<TKUINT>(stream.totalSize()), nullptr);
  if (rc != TK_OK) {
    // The entry was found, so running out of bytes while decoding means that its contents are cut
    // short. It is reported as damage, lest a caller take it for an ordinary end of data.
    if (rc == TK_ERR_EOF) {
      rc = TK_ERR_DATA_ERROR;
    }
    goto Exit;
  }
  pNode->m_ui32BlkAddr = stream.getBlkAddr();
  pNode->m_uiOffsetIndex = stream.getOffsetIndex();
  *pui64LowTransId = pBTree->btGetHighTransID();
  *pbMostCurrent = pBTree->btBlocksWereCurrent();
Exit:
  // The stream reads through the B-tree object, so it is closed before the B-tree is released.
  stream.closeStream();
  pBTree->Release();
  return rc;
}

// Gives the caller a handle on the version its transaction sees, reading it from disk on a miss. A
// handle passed in is reused in place, and on failure it still stands on its old node.
RCODE F_NodeCacheMgr::retrieveNode(F_DocumentDb *pDb, TKUINT uiCollection, TKUINT64 ui64NodeId,
                                   F_DOMNode **ppDOMNode) {
  F_Database *pDatabase = pDb->m_pDatabase;
  if (pDatabase->mustClose()) {
    pDatabase->logMustCloseReason("src/ncache", __LINE__);
    return DB_ERR_MUST_CLOSE_DB;
  }
  const TKUINT64 ui64TransId = pDb->m_ui64CurrTransID;
  // Gentle mode affects both cases: a hit climbs one place, and a version read in enters at the
  // least recently used end.
  const bool bGentle = (pDb->m_uiFlags & DBF_KEEP_CACHE_ORDER) != 0;
  F_CachedNode *pNode;
  F_CachedNode *pNewer;
  F_CachedNode *pOlder;
  F_DOMNode *pDOMNode = *ppDOMNode;
  RCODE rc = TK_OK;

  f_mutexLock(gv_AmbxNodeCacheData.hNodeCacheMutex);
  for (;;) {
    TKUINT uiLooks = 0;
    findNode(pDb, uiCollection, ui64NodeId, ui64TransId, bGentle, &uiLooks, &pNode, &pNewer,
             &pOlder);
    if (pNode) {
      break;
    }
    m_Usage.ui64CacheFaults++;
    m_Usage.ui64CacheFaultLooks += uiLooks;
    if ((rc = allocNode(&pNode, true)) != TK_OK) {
      goto Exit;
    }
    pNode->m_nodeInfo.ui64NodeId = ui64NodeId;
    pNode->m_nodeInfo.ui64CollectionId = uiCollection;
    pNode->m_pDatabase = pDatabase;
    // The still empty version is linked in before the read, so that another thread wanting the
    // same node finds it and waits instead of reading it a second time.
    linkIntoNodeCache(pNewer, pOlder, pNode, !bGentle);
    pNode->m_uiCacheFlags |= VERSION_READING;
    // This use keeps the version from being taken for idle while the mutex is released for the
    // disk read.
    pNode->incrUseCount();
    pNode->m_pNotifyList = nullptr;
    f_mutexUnlock(gv_AmbxNodeCacheData.hNodeCacheMutex);

    TKUINT64 ui64LowTransId = 0;
    bool bMostCurrent = false;
    rc = readNodeFromDisk(pDb, uiCollection, ui64NodeId, pNode, &ui64LowTransId, &bMostCurrent);

    f_mutexLock(gv_AmbxNodeCacheData.hNodeCacheMutex);
    if (rc == TK_OK) {
      // Must come before the reading mark is cleared: it gives the version its transaction range,
      // which searches compare as soon as the mark is gone.
      pNode->linkToDatabase(pDatabase, pDb, ui64LowTransId, bMostCurrent);
    }
    pNode->m_uiCacheFlags &= ~VERSION_READING;
    // The list is detached before the waiters are told, so the version keeps no pointer to records
    // that vanish as they wake.
    F_NOTIFY_LIST_ITEM *pNotify = pNode->m_pNotifyList;
    pNode->m_pNotifyList = nullptr;
    notifyWaiters(pNotify, rc == TK_OK ? pNode : nullptr, rc);
    pNode->decrUseCount();
    if (rc != TK_OK) {
      // The waiters received no use for a failed read. The argument tells freeCache whether
      // somebody still holds the version, in which case it cannot be freed outright.
      pNode->freeCache(pNode->getUseCount() != 0);
      goto Exit;
    }
    // The version may have been purged while the mutex was released. It then serves no new handle:
    // it is freed unless waiters still hold it, and the loop searches again.
    if (!pNode->isPurged()) {
      break;
    }
    if (pNode->isIdle()) {
      pNode->freePurged();
    }
  }

  if (!pDOMNode) {
    if ((rc = allocDOMNode(&pDOMNode)) != TK_OK) {
      goto Exit;
    }
  } else if (pDOMNode->m_pCachedNode) {
    dropUse(pDOMNode->m_pCachedNode);
  }
  pDOMNode->m_pCachedNode = pNode;
  // The mutex has been held since the version was found or filled, so it could not be freed in the
  // moments before the handle's use was counted.
  pNode->incrUseCount();
  *ppDOMNode = pDOMNode;
Exit:
  f_mutexUnlock(gv_AmbxNodeCacheData.hNodeCacheMutex);
  return rc;
}

// ---------------------------------------------------------------------------
// Versions: allocation, linking, creation, copies, removal
// ---------------------------------------------------------------------------

RCODE F_NodeCacheMgr::allocNode(F_CachedNode **ppNode, bool bMutexLocked) {
  if (!bMutexLocked) {
    f_mutexLock(gv_AmbxNodeCacheData.hNodeCacheMutex);
  }
  RCODE rc = TK_OK;
  F_CachedNode *pNode = new F_CachedNode;
  if (!pNode) {
    rc = TK_ERR_MEM;
  } else {
    // Counted before checkRehash, which sizes the table from this number. The new version is in no
    // bucket yet, so a rehash does not meet it.
    m_Usage.ui64Count++;
    m_Usage.ui64ByteCount += pNode->memSize();
    // A failed resize keeps the old table; the version is good either way.
    checkRehash();
    *ppNode = pNode;
  }
  if (!bMutexLocked) {
    f_mutexUnlock(gv_AmbxNodeCacheData.hNodeCacheMutex);
  }
  return rc;
}

void F_NodeCacheMgr::linkIntoNodeCache(F_CachedNode *pNewerNode, F_CachedNode *pOlderNode,
                                       F_CachedNode *pNode, bool bLinkAsMRU) {
  // Puts a version between its two neighbours in the version chain; either may be null. With a
  // newer neighbour it joins the chain alone. Without one it is the newest and takes the older
  // version's place in the bucket.
  linkToLRU(pNode, bLinkAsMRU);
  if (pNewerNode) {
    pNode->m_pNewerVersion = pNewerNode;
    pNewerNode->m_pOlderVersion = pNode;
  } else {
    // The bucket is worked out here and not carried over from the search, because allocNode may
    // have replaced the whole table in between.
    F_CachedNode **ppBucket = bucket(pNode->getNodeId());
    if (pOlderNode) {
      // The older version leaves the bucket: only the newest is on it.
      if (pOlderNode->m_pPrevInBucket) {
        pOlderNode->m_pPrevInBucket->m_pNextInBucket = pOlderNode->m_pNextInBucket;
      } else {
        *ppBucket = pOlderNode->m_pNextInBucket;
      }
      if (pOlderNode->m_pNextInBucket) {
        pOlderNode->m_pNextInBucket->m_pPrevInBucket = pOlderNode->m_pPrevInBucket;
      }
      pOlderNode->m_pPrevInBucket = pOlderNode->m_pNextInBucket = nullptr;
    }
    pNode->m_pPrevInBucket = nullptr;
    pNode->m_pNextInBucket = *ppBucket;
    if (*ppBucket) {
      (*ppBucket)->m_pPrevInBucket = pNode;
    }
    *ppBucket = pNode;
  }
  pNode->m_pOlderVersion = pOlderNode;
  if (pOlderNode) {
    pOlderNode->m_pNewerVersion = pNode;
  }
}

RCODE F_NodeCacheMgr::createNode(F_DocumentDb *pDb, TKUINT uiCollection, TKUINT64 ui64NodeId,
                                 F_DOMNode **ppDOMNode) {
  const TKUINT64 ui64TransId = pDb->m_ui64CurrTransID;
  F_CachedNode *pNode = nullptr;
  F_CachedNode *pNewer = nullptr;
  F_CachedNode *pOlder = nullptr;
  F_CachedNode *pNew = nullptr;
  F_DOMNode *pDOMNode = nullptr;
  F_DOMNode *pOldDOMNode = *ppDOMNode;
  RCODE rc;

  // Node id 0 asks for the collection's next free id. It is only read here; the counter is not
  // advanced.
  if (!ui64NodeId) {
    F_Dict *pDict = nullptr;
    F_COLLECTION *pCollection = nullptr;
    if ((rc = pDb->getDictionary(&pDict)) != TK_OK ||
        (rc = pDict->getCollection(uiCollection, &pCollection)) != TK_OK) {
      return rc;
    }
    ui64NodeId = pCollection->ui64NextNodeId;
  }
  f_mutexLock(gv_AmbxNodeCacheData.hNodeCacheMutex);
  findNode(pDb, uiCollection, ui64NodeId, ui64TransId, false, nullptr, &pNode, &pNewer, &pOlder);
  if (pNode) {
    // A visible version that starts at this transaction was made by it, so the id is taken. One
    // from an earlier transaction is closed instead: in transaction 12 it ends at 11 and the new
    // version starts at 12.
    if (pNode->m_ui64LowTransId >= ui64TransId) {
      rc = TK_ERR_EXISTS;
      goto Exit;
    }
    pNode->setTransID(ui64TransId - 1);
    pNode->m_uiCacheFlags |= VERSION_UNCOMMITTED | VERSION_CLOSED_BY_UPDATE;
    pNode->unlinkFromDatabase();
    // Moved after its range changed, so that it stands at the head of the database's list with the
    // mark of an uncommitted close.
    pNode->linkToDatabaseAtHead(pDb->m_pDatabase);
  }
  if ((rc = allocNode(&pNew, true)) != TK_OK) {
    goto Exit;
  }
  pNew->m_nodeInfo.ui64NodeId = ui64NodeId;
  pNew->m_nodeInfo.ui64CollectionId = uiCollection;
  pNew->m_pDatabase = pDb->m_pDatabase;
  pNew->m_ui32BlkAddr = 0;
  pNew->m_uiOffsetIndex = 0;
  linkIntoNodeCache(pNewer, pOlder, pNew, true);
  pNew->linkToDatabase(pDb->m_pDatabase, pDb, ui64TransId, true);
  if ((rc = allocDOMNode(&pDOMNode)) != TK_OK) {
    goto Exit;
  }
  pDOMNode->m_pCachedNode = pNew;
  pNew->incrUseCount();
  *ppDOMNode = pDOMNode;
Exit:
  f_mutexUnlock(gv_AmbxNodeCacheData.hNodeCacheMutex);
  // Release takes the mutex itself, so the old handle is let go after the unlock. On failure it is
  // not released and stays with the caller.
  if (rc == TK_OK && pOldDOMNode) {
    pOldDOMNode->Release();
  }
  return rc;
}

// Gives the update transaction a version of its own to change, while readers keep the old one. The
// caller's counted use moves from the old version to the copy, and its pointer is changed to
// match.
RCODE F_NodeCacheMgr::_makeWriteCopy(F_DocumentDb *pDb, F_CachedNode **ppCachedNode) {
  const TKUINT64 ui64TransId = pDb->m_ui64CurrTransID;
  F_CachedNode *pOld = *ppCachedNode;
  F_CachedNode *pCopy = nullptr;
  RCODE rc;

  f_mutexLock(gv_AmbxNodeCacheData.hNodeCacheMutex);
  if ((rc = allocNode(&pCopy, true)) != TK_OK) {
    goto Exit;
  }
  // Close the old version at T - 1.
  pOld->setTransID(ui64TransId - 1);
  pOld->m_uiCacheFlags |= VERSION_UNCOMMITTED | VERSION_CLOSED_BY_UPDATE;
  pOld->unlinkFromDatabase();
  pOld->linkToDatabaseAtHead(pOld->m_pDatabase);

  pCopy->m_pDatabase = pOld->m_pDatabase;
  // The copy is on no heap list yet, so it must not claim to be.
  pCopy->m_uiFlags = pOld->m_uiFlags & ~NODE_HEAP_ALLOC;
  pCopy->m_ui32BlkAddr = pOld->m_ui32BlkAddr;
  pCopy->m_uiOffsetIndex = pOld->m_uiOffsetIndex;
  pCopy->m_nodeInfo = pOld->m_nodeInfo;
  // The node info was copied whole, but the copy has no child-element list yet. Its count starts
  // at 0 and grows with the resize below.
  pCopy->m_nodeInfo.ui64ChildElmCount = 0;
  // The quick value means something only when one of the two number flags is set.
  if (pOld->m_uiFlags & (NODE_NUMBER_NEGATIVE | NODE_NUMBER_NON_NEGATIVE)) {
    pCopy->m_i64QuickVal = pOld->m_i64QuickVal;
  }
  if (pOld->getChildElmCount()) {
    if ((rc = pCopy->resizeChildElmList(pOld->getChildElmCount(), true)) != TK_OK) {
      goto Failed;
    }
    memcpy(pCopy->m_pChildElms, pOld->m_pChildElms, pOld->getChildElmCount() * sizeof(F_CHILD_ELM));
  }
  if (!(pOld->m_uiFlags & NODE_VALUE_IN_BTREE) && pOld->m_uiDataBufSize) {
    // The buffer size includes a header in front of the data, while m_pucData points past it, so
    // only the bytes after the header are copied.
    const TKUINT uiLen = pOld->m_uiDataBufSize - NODE_BUF_HDR_SIZE;
    if ((rc = pCopy->resizeDataBuffer(uiLen, true)) != TK_OK) {
      goto Failed;
    }
    memcpy(pCopy->m_pucData, pOld->m_pucData, uiLen);
  }
  if (pOld->m_uiAttrCount && (rc = pCopy->importAttributeList(pDb, pOld, true)) != TK_OK) {
    goto Failed;
  }
  {
    // The copy becomes the newest version.
    F_CachedNode *pNewest = pOld;
    // Only the newest version is on the bucket, and linkIntoNodeCache expects exactly that one as
    // the older neighbour when it is given no newer one.
    while (pNewest->m_pNewerVersion) {
      pNewest = pNewest->m_pNewerVersion;
    }
    linkIntoNodeCache(nullptr, pNewest, pCopy, true);
  }
  pCopy->linkToDatabase(pCopy->m_pDatabase, pDb, ui64TransId, true);
  dropUse(pOld);
  pCopy->incrUseCount();
  *ppCachedNode = pCopy;
  goto Exit;
Failed:
  delete pCopy;
Exit:
  f_mutexUnlock(gv_AmbxNodeCacheData.hNodeCacheMutex);
  return rc;
}

void F_NodeCacheMgr::removeNode(F_DocumentDb *pDb, F_CachedNode *pNode, bool bDecrementUseCount,
                                bool bMutexLocked) {
  if (!bMutexLocked) {
    f_mutexLock(gv_AmbxNodeCacheData.hNodeCacheMutex);
  }
  const TKUINT64 ui64TransId = pDb->m_ui64CurrTransID;
  // A caller that gives up its own use does so first, so that the count tested below shows only
  // the other holders.
  if (bDecrementUseCount) {
    pNode->decrUseCount();
  }
  pNode->unsetNodeDirtyAndNew(pDb, true);
  // An earlier transaction's version must stay for readers that still see it: removed in
  // transaction 12, it ends at 11. A version this transaction made was seen by nobody else and is
  // freed, or purged while still in use.
  if (pNode->m_ui64LowTransId < ui64TransId) {
    pNode->setTransID(ui64TransId - 1);
    pNode->m_uiCacheFlags |= VERSION_UNCOMMITTED | VERSION_CLOSED_BY_UPDATE;
    pNode->unlinkFromDatabase();
    pNode->linkToDatabaseAtHead(pNode->m_pDatabase);
  } else {
    pNode->freeCache(pNode->getUseCount() != 0);
  }
  if (!bMutexLocked) {
    f_mutexUnlock(gv_AmbxNodeCacheData.hNodeCacheMutex);
  }
}

RCODE F_NodeCacheMgr::removeNode(F_DocumentDb *pDb, TKUINT uiCollection, TKUINT64 ui64NodeId) {
  F_CachedNode *pNode;
  F_CachedNode *pNewer;
  F_CachedNode *pOlder;
  f_mutexLock(gv_AmbxNodeCacheData.hNodeCacheMutex);
  findNode(pDb, uiCollection, ui64NodeId, pDb->m_ui64CurrTransID, false, nullptr, &pNode, &pNewer,
           &pOlder);
  // A node that is not cached needs no work and is no error. The inner call is told that the mutex
  // is already held.
  if (pNode) {
    removeNode(pDb, pNode, false, true);
  }
  f_mutexUnlock(gv_AmbxNodeCacheData.hNodeCacheMutex);
  return TK_OK;
}

// ---------------------------------------------------------------------------
// DOM node objects
// ---------------------------------------------------------------------------

RCODE F_NodeCacheMgr::allocDOMNode(F_DOMNode **ppDOMNode) {
  // Takes a handle from the pool before making one. The mutex guards the pool, so callers hold it.
  // A pooled handle is ready for use: it has no version, no attribute id and a reference count of
  // 1.
  F_DOMNode *pDOMNode = m_pFirstDOMNode;
  if (pDOMNode) {
    m_pFirstDOMNode = pDOMNode->m_pNextInPool;
    pDOMNode->m_pNextInPool = nullptr;
  } else if ((pDOMNode = f_new F_DOMNode) == nullptr) {
    return TK_ERR_MEM;
  }
  *ppDOMNode = pDOMNode;
  return TK_OK;
}

RCODE F_NodeCacheMgr::newAttrHandle(F_CachedNode *pNode, TKUINT uiAttrNameId, F_DOMNode **ppAttr) {
  f_mutexLock(gv_AmbxNodeCacheData.hNodeCacheMutex);
  RCODE rc = allocDOMNode(ppAttr);
  if (rc == TK_OK) {
    (*ppAttr)->m_pCachedNode = pNode;
    // The handle shares the element's version and counts a use like any other; only the attribute
    // name id sets it apart from a handle on the element itself.
    pNode->incrUseCount();
    (*ppAttr)->m_uiAttrNameId = uiAttrNameId;
  }
  f_mutexUnlock(gv_AmbxNodeCacheData.hNodeCacheMutex);
  return rc;
}

void F_NodeCacheMgr::insertDOMNode(F_DOMNode *pDOMNode) {
  // Cleared now because allocDOMNode hands the object out as it is. The version's use is dropped
  // too, or a resting handle would keep the version from being freed.
  pDOMNode->m_uiAttrNameId = 0;
  if (pDOMNode->m_pCachedNode) {
    dropUse(pDOMNode->m_pCachedNode);
    pDOMNode->m_pCachedNode = nullptr;
  }
  pDOMNode->m_pNextInPool = m_pFirstDOMNode;
  m_pFirstDOMNode = pDOMNode;
}

// Takes the mutex only if a version is still held, as with a handle deleted directly because no
// manager was left to pool it.
F_DOMNode::~F_DOMNode() {
  if (m_pCachedNode) {
    f_mutexLock(gv_AmbxNodeCacheData.hNodeCacheMutex);
    dropUse(m_pCachedNode);
    m_pCachedNode = nullptr;
    f_mutexUnlock(gv_AmbxNodeCacheData.hNodeCacheMutex);
  }
}

TKINT F_DOMNode::Release() {
  const TKINT iCount = --m_refCnt;
  if (iCount == 0) {
    F_NodeCacheMgr *pMgr = ambNodeCacheMgr();
    if (pMgr) {
      // The count is set back before pooling, since another thread may take the handle as soon as
      // the mutex is free. The caller still gets 0, from the value saved above.
      m_refCnt = 1;
      f_mutexLock(gv_AmbxNodeCacheData.hNodeCacheMutex);
      pMgr->insertDOMNode(this);
      f_mutexUnlock(gv_AmbxNodeCacheData.hNodeCacheMutex);
    } else {
      delete this;
    }
  }
  return iCount;
}

// Empties a handle without pooling it or touching its reference count, so the caller goes on
// owning it. bMutexLocked says whether the caller already holds the mutex.
void F_DOMNode::resetDOMNode(bool bMutexLocked) {
  if (!bMutexLocked) {
    f_mutexLock(gv_AmbxNodeCacheData.hNodeCacheMutex);
  }
  m_pNextInPool = nullptr;
  m_uiAttrNameId = 0;
  if (m_pCachedNode) {
    dropUse(m_pCachedNode);
    m_pCachedNode = nullptr;
  }
  if (!bMutexLocked) {
    f_mutexUnlock(gv_AmbxNodeCacheData.hNodeCacheMutex);
  }
}

// ---------------------------------------------------------------------------
// Hash table
// ---------------------------------------------------------------------------

void F_NodeCacheMgr::checkRehash() {
  // Without a table, before initCache or during destruction, there is nothing to resize.
  if (!m_ppHashBuckets) {
    return;
  }
  const TKUINT64 ui64Count = m_Usage.ui64Count;
  // The limits lie far apart so that the table does not swing back and forth: 4096 buckets grow
  // from 16385 versions on and shrink only below 1024. The upper bound on the bucket count stops
  // further doubling.
  const bool bGrow =
      ui64Count > static_cast<TKUINT64>(m_uiNumBuckets) * 4 && m_uiNumBuckets <= 0x1FFFFFFF;
  const bool bShrink = ui64Count < m_uiNumBuckets / 4 && m_uiNumBuckets > NODE_CACHE_MIN_BUCKETS;
  if (!bGrow && !bShrink) {
    return;
  }
  // After a failed allocation new attempts wait for the backoff time, or every new version would
  // try again while memory is short. A configured time of 0 means 60 seconds.
  if (m_uiHashFailTime) {
    TKUINT uiBackoff = gv_AmbxSysData.uiRehashAfterFailureBackoffTime;
    if (!uiBackoff) {
      uiBackoff = AMB_SECS_TO_TIMER_UNITS(60);
    }
    if (AMB_ELAPSED_TIME(AMB_GET_TIMER(), m_uiHashFailTime) < uiBackoff) {
      return;
    }
    m_uiHashFailTime = 0;
  }
  (void)rehash();
}

RCODE F_NodeCacheMgr::rehash() {
  const TKUINT uiNewBuckets = caGetBestHashTblSize(static_cast<TKUINT>(m_Usage.ui64Count));
  // The best size may equal the present one even though a limit was crossed; then nothing is
  // moved.
  if (uiNewBuckets == m_uiNumBuckets) {
    return TK_OK;
  }
  F_CachedNode **ppNew = nullptr;
  RCODE rc = f_calloc(uiNewBuckets * sizeof(F_CachedNode *), &ppNew);
  if (rc != TK_OK) {
    m_uiHashFailTime = AMB_GET_TIMER();
    // A fail time of 0 means that no failure is pending, so a timer reading of exactly 0 is stored
    // as 1.
    if (!m_uiHashFailTime) {
      m_uiHashFailTime = 1;
    }
    return rc;
  }
  IF_SlabManager *pSlabMgr = slabManager();
  pSlabMgr->incrementTotalBytesAllocated(uiNewBuckets * sizeof(F_CachedNode *));
  pSlabMgr->decrementTotalBytesAllocated(m_uiNumBuckets * sizeof(F_CachedNode *));
  const TKUINT uiNewMask = uiNewBuckets - 1;
  for (TKUINT uiLoop = 0; uiLoop < m_uiNumBuckets; uiLoop++) {
    F_CachedNode *pNode = m_ppHashBuckets[uiLoop];
    while (pNode) {
      // Read before the links are rewritten for the new table. Only newest versions are moved; the
      // older ones hang below them and come along unchanged.
      F_CachedNode *pNext = pNode->m_pNextInBucket;
      // With 8 buckets the mask is 7 and node 21 lands in bucket 5; with 16 the mask is 15 and it
      // lands there again, while node 29 moves from 5 to 13.
      F_CachedNode **ppBucket = &ppNew[static_cast<TKUINT>(pNode->getNodeId()) & uiNewMask];
      pNode->m_pPrevInBucket = nullptr;
      pNode->m_pNextInBucket = *ppBucket;
      if (*ppBucket) {
        (*ppBucket)->m_pPrevInBucket = pNode;
      }
      *ppBucket = pNode;
      pNode = pNext;
    }
  }
  f_free(&m_ppHashBuckets);
  m_ppHashBuckets = ppNew;
  m_uiNumBuckets = uiNewBuckets;
  m_uiHashMask = uiNewMask;
  return TK_OK;
}

// ---------------------------------------------------------------------------
// Memory reduction
// ---------------------------------------------------------------------------

void F_NodeCacheMgr::defragmentMemory() {
  if (m_pAttrItemAllocator) {
    m_pAttrItemAllocator->defragmentMemory();
  }
  if (m_pBufAllocator) {
    m_pBufAllocator->defragmentMemory();
  }
  if (m_pNodeAllocator) {
    m_pNodeAllocator->defragmentMemory();
  }
}

void F_NodeCacheMgr::cleanupOldCache() {
  F_CachedNode *pNode = m_pOldList;
  while (pNode) {
    // Saved first, since the version may be freed in this round.
    F_CachedNode *pNext = pNode->m_pNextInOldList;
    // An old version stays while it is in use or while a read transaction still needs its range.
    // The database is asked only if the version is linked to one.
    if (pNode->isIdle() && !((pNode->m_uiCacheFlags & VERSION_LINKED_TO_DB) &&
                             pNode->m_pDatabase->neededByReadTrans(pNode->m_ui64LowTransId,
                                                                   pNode->m_ui64HighTransId))) {
      if (pNode->isPurged()) {
        pNode->freePurged();
      } else {
        pNode->freeCache(false);
      }
    }
    pNode = pNext;
  }
}

void F_NodeCacheMgr::cleanupOldVersions() {
  // Keeps the cost of walking the old list in proportion: if 5000 old versions survive a walk, the
  // next one waits until there are 10000, and never starts below kOldWalkMin. A reduction in
  // progress walks the list itself.
  if (m_Usage.ui64OldVerCount < m_ui64OldWalkAt || m_bReduceInProgress) {
    return;
  }
  cleanupOldCache();
  m_ui64OldWalkAt = m_Usage.ui64OldVerCount * 2;
  if (m_ui64OldWalkAt < kOldWalkMin) {
    m_ui64OldWalkAt = kOldWalkMin;
  }
}

void F_NodeCacheMgr::cleanupPurgedCache() {
  F_CachedNode *pNode = m_pPurgeList;
  while (pNode) {
    // Purged versions are linked through the LRU fields, hence this link and not one of the purge
    // list's own.
    F_CachedNode *pNext = pNode->m_pNextInGlobal;
    if (pNode->isIdle()) {
      pNode->freePurged();
    }
    pNode = pNext;
  }
}

void F_NodeCacheMgr::reduceIfOverLimit() {
  // The limit is tested before locking, so the usual case costs no mutex. reduceCache makes its
  // own test of the slab totals once the mutex is held.
  if (gv_AmbxSysData.pGlobalCacheMgr->cacheOverLimit()) {
    f_mutexLock(gv_AmbxNodeCacheData.hNodeCacheMutex);
    reduceCache();
    f_mutexUnlock(gv_AmbxNodeCacheData.hNodeCacheMutex);
  }
}

void F_NodeCacheMgr::reduceCache() {
  // Versions whose buffers came from the heap go first.
  F_CachedNode *pNode = m_pHeapList;
  while (pNode) {
    F_CachedNode *pNext = pNode->m_pNextInHeapList;
    // Dirty versions hold changes not yet written and are passed over, here and in the LRU walk
    // below. This first pass runs even when the slab limit is not exceeded.
    if (pNode->isIdle() && !pNode->nodeIsDirty()) {
      if (pNode->isPurged()) {
        pNode->freePurged();
      } else {
        pNode->freeCache(false);
      }
    }
    pNode = pNext;
  }
  IF_SlabManager *pSlabMgr = slabManager();
  const TKUINT64 ui64MaxSlabs = gv_AmbxSysData.pGlobalCacheMgr->getMaxSlabs();
  if (pSlabMgr->getTotalSlabs() <= ui64MaxSlabs || m_bReduceInProgress) {
    return;
  }
  // While this is set, a nested call ends after its heap pass and cleanupOldVersions does nothing,
  // so the lists are not walked twice at once.
  m_bReduceInProgress = true;
  cleanupOldCache();
  cleanupPurgedCache();
  // This cache gives up current versions only while it holds more than half of the allowed slabs;
  // below that, the rest of the excess is left to others.
  if (m_Usage.slabUsage.ui64Slabs > ui64MaxSlabs / 2) {
    const TKUINT64 ui64StartBytes = m_Usage.ui64ByteCount;
    const TKUINT64 ui64SlabSize = pSlabMgr->getSlabSize();
    TKUINT64 ui64DefragAt = ui64SlabSize;
    pNode = m_pLRUNode;
    while (pNode) {
      F_CachedNode *pPrev = pNode->m_pPrevInGlobal;
      if (pNode->isIdle() && !pNode->nodeIsDirty()) {
        pNode->freeCache(false);
      }
      // Freed bytes give back whole slabs only after defragmenting, which is costly, so it runs
      // once per slab's worth: with slabs of 1000 bytes, after 1000 bytes, then 2000. The first
      // comparison keeps the unsigned subtraction from wrapping.
      if (ui64StartBytes > m_Usage.ui64ByteCount &&
          ui64StartBytes - m_Usage.ui64ByteCount >= ui64DefragAt) {
        ui64DefragAt += ui64SlabSize;
        // The walk's next version must stay where it is.
        if (pPrev) {
          pPrev->incrUseCount();
        }
        defragmentMemory();
        if (pPrev) {
          pPrev->decrUseCount();
        }
        // Slab counts fall only through defragmenting, so the goal is tested only here. Either one
        // is enough: this cache down to half the limit, or all slabs within it.
        if (m_Usage.slabUsage.ui64Slabs <= ui64MaxSlabs / 2 ||
            pSlabMgr->getTotalSlabs() <= ui64MaxSlabs) {
          break;
        }
      }
      pNode = pPrev;
    }
  }
  m_bReduceInProgress = false;
}
