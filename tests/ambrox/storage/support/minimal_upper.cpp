// The minimal implementation of the upper-layer seam, linked into storage
// tests only.
#include "minimal_upper.h"

#include "fake_node.h"

#include "ambrox/storage/block.h"
#include "ambrox/storage/blockcache.h"
#include "ambrox/storage/database.h"
#include "ambrox/storage/dbsystem.h"

#include <new>
#include <set>

#include <atomic>

namespace {

std::atomic<TKUINT> g_nodeCaches{0};
std::atomic<TKUINT> g_nodePools{0};
std::atomic<TKUINT> g_reduceCalls{0};
std::atomic<TKUINT> g_indexingStarts{0};

// Stand-ins for the layers' objects: reference counted, holding nothing.
class MinimalObject : public F_Object {};

// The minimal dictionary: the reserved logical files that have a record,
// each null until its record is found.
struct MinimalDict {
  static constexpr TKUINT kCollections = 3;
  static constexpr TKUINT kIndexes = 2;
  static constexpr TKUINT kCollectionNums[kCollections] = {
      AMBX_MAINT_COLLECTION, AMBX_DATA_COLLECTION, AMBX_DICT_COLLECTION};
  static constexpr TKUINT kIndexNums[kIndexes] = {AMBX_DICT_NUMBER_INDEX, AMBX_DICT_NAME_INDEX};

  F_COLLECTION collections[kCollections] = {};
  LFILE indexes[kIndexes] = {};
  bool bHaveCollection[kCollections] = {};
  bool bHaveIndex[kIndexes] = {};
  TKUINT uiUseCount = 0;
  F_Database *pDatabase = nullptr;

  F_COLLECTION *collectionAt(TKUINT ui) { return bHaveCollection[ui] ? &collections[ui] : nullptr; }
  F_COLLECTION *collection(TKUINT uiNum) {
    for (TKUINT ui = 0; ui < kCollections; ui++) {
      if (kCollectionNums[ui] == uiNum) {
        return collectionAt(ui);
      }
    }
    return nullptr;
  }
  LFILE *index(TKUINT uiNum) {
    for (TKUINT ui = 0; ui < kIndexes; ui++) {
      if (kIndexNums[ui] == uiNum) {
        return bHaveIndex[ui] ? &indexes[ui] : nullptr;
      }
    }
    return nullptr;
  }
};

MinimalDict *asDict(F_Dict *pDict) {
  return reinterpret_cast<MinimalDict *>(pDict);
}

// The statistics record a test set, and what the B-tree counted into it.
AMBX_LFILE_STATS *s_pLFileStats = nullptr;
TKUINT s_uiBlockSplits = 0;
TKUINT s_uiBlockCombines = 0;

class MinimalUpperLayers : public IF_UpperLayers {
public:
  RCODE allocNodeCacheMgr(F_NodeCacheMgr **pp) override {
    MinimalObject *p = f_new MinimalObject;
    if (!p) {
      return TK_ERR_MEM;
    }
    g_nodeCaches++;
    *pp = reinterpret_cast<F_NodeCacheMgr *>(p);
    return TK_OK;
  }
  RCODE nodeCacheInit(F_NodeCacheMgr *) override { return TK_OK; }
  void nodeCacheReduce(F_NodeCacheMgr *) override { g_reduceCalls++; }
  bool nodeCacheHasPurged(F_NodeCacheMgr *) override { return false; }
  void nodeCacheCleanupPurged(F_NodeCacheMgr *) override {}
  void nodeCacheGetUsage(F_NodeCacheMgr *, AMBX_CACHE_USAGE *pUsage) override {
    f_memset(pUsage, 0, sizeof(*pUsage));
  }
  void nodeCacheDefragment(F_NodeCacheMgr *) override {}
  void nodeCacheResetStats(F_NodeCacheMgr *) override {}
  void releaseNodeCacheMgr(F_NodeCacheMgr **pp) override {
    if (*pp) {
      reinterpret_cast<MinimalObject *>(*pp)->Release();
      *pp = nullptr;
      g_nodeCaches--;
    }
  }

  RCODE allocNodePool(F_NodePool **pp) override {
    MinimalObject *p = f_new MinimalObject;
    if (!p) {
      return TK_ERR_MEM;
    }
    g_nodePools++;
    *pp = reinterpret_cast<F_NodePool *>(p);
    return TK_OK;
  }
  RCODE nodePoolSetup(F_NodePool *) override { return TK_OK; }
  void releaseNodePool(F_NodePool **pp) override {
    if (*pp) {
      reinterpret_cast<MinimalObject *>(*pp)->Release();
      *pp = nullptr;
      g_nodePools--;
    }
  }

  void commitNodeCache(F_Database *) override {}
  void freeModifiedNodes(F_Database *, F_Db *, TKUINT64) override {}
  void freeNodeCache(F_Database *) override {}
  void endPendingInput(F_Database *) override {}
  bool hasPendingInput(F_Database *) override { return false; }
  TKUINT changedDocCount(F_NodeList *) override { return 0; }
  void changedDocFirst(F_NodeList *, TKUINT *puiCollection, TKUINT64 *pui64DocumentId) override {
    *puiCollection = 0;
    *pui64DocumentId = 0;
  }
  void changedDocClear(F_NodeList *) override {}
  RCODE documentDone(F_Db *, TKUINT, TKUINT64) override { return TK_OK; }
  RCODE flushDirtyNodes(F_Db *) override { return TK_OK; }

  RCODE getNode(F_Db *, TKUINT, TKUINT64, TKUINT, F_DOMNode **ppNode) override {
    (void)ppNode;
    return DB_ERR_DOM_NOT_FOUND;
  }
  RCODE getDocument(F_Db *, TKUINT, TKUINT, TKUINT64, IF_DOMNode **ppDocument) override {
    *ppDocument = nullptr;
    return DB_ERR_DOM_NOT_FOUND;
  }
  RCODE getAttribute(F_Db *, TKUINT, TKUINT64, TKUINT, IF_DOMNode **ppAttr) override {
    *ppAttr = nullptr;
    return DB_ERR_DOM_NOT_FOUND;
  }
  RCODE createRootNode(F_Db *, TKUINT, TKUINT, TKUINT, F_DOMNode **, TKUINT64 *) override {
    return TK_OK;
  }
  RCODE nodeAddModeFlags(F_DOMNode *, F_Db *, TKUINT) override { return TK_OK; }
  RCODE nodeRemoveModeFlags(F_DOMNode *, F_Db *, TKUINT) override { return TK_OK; }
  RCODE nodeCreateNode(F_DOMNode *, F_Db *, TKUINT, TKUINT, TKUINT, IF_DOMNode **,
                       TKUINT64 *) override {
    return TK_OK;
  }
  RCODE nodeDeleteNode(F_DOMNode *, F_Db *) override { return TK_OK; }
  RCODE nodeDeleteChildren(F_DOMNode *, F_Db *, TKUINT) override { return TK_OK; }
  RCODE nodeCreateAttribute(F_DOMNode *, F_Db *, TKUINT, IF_DOMNode **) override { return TK_OK; }
  RCODE nodeDeleteAttribute(F_DOMNode *, F_Db *, TKUINT) override { return TK_OK; }
  RCODE nodeInsertBefore(F_DOMNode *, F_Db *, IF_DOMNode *, IF_DOMNode *) override { return TK_OK; }
  RCODE nodeSetPrefixId(F_DOMNode *, F_Db *, TKUINT) override { return TK_OK; }
  RCODE nodeSetMetaValue(F_DOMNode *, F_Db *, TKUINT64) override { return TK_OK; }
  RCODE nodeSetUINT64(F_DOMNode *, F_Db *, TKUINT64, TKUINT) override { return TK_OK; }
  RCODE nodeSetINT64(F_DOMNode *, F_Db *, TKINT64, TKUINT) override { return TK_OK; }
  RCODE nodeSetUTF8(F_DOMNode *, F_Db *, const void *, TKUINT, bool, TKUINT) override {
    return TK_OK;
  }
  RCODE nodeSetBinary(F_DOMNode *, F_Db *, const void *, TKUINT, bool, TKUINT) override {
    return TK_OK;
  }
  RCODE nodeSetAttrValueUTF8(F_DOMNode *, F_Db *, TKUINT, const TKBYTE *, TKUINT, TKUINT) override {
    return TK_OK;
  }
  RCODE nodeSetAttrValueBinary(F_DOMNode *, F_Db *, TKUINT, const void *, TKUINT, TKUINT) override {
    return TK_OK;
  }
  RCODE nodeSetAttrValueUINT64(F_DOMNode *, F_Db *, TKUINT, TKUINT64, TKUINT) override {
    return TK_OK;
  }
  RCODE nodeSetAttrValueINT64(F_DOMNode *, F_Db *, TKUINT, TKINT64, TKUINT) override {
    return TK_OK;
  }
  RCODE nodeClearValue(F_DOMNode *, F_Db *) override { return TK_OK; }
  void releaseNode(F_DOMNode **ppNode) override { *ppNode = nullptr; }

  // Nodes are the tests' fakes (fake_node.h); a null node does not exist.
  RCODE cachedNodeGetIStream(F_CachedNode *pNode, F_Db *, F_NodeBufferIStream *,
                             IF_PosIStream **ppIStream, TKUINT *puiDataType,
                             TKUINT *puiStorageLength) override {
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
  RCODE cachedNodeGetRawIStream(F_CachedNode *pNode, F_Db *, IF_PosIStream **ppIStream) override {
    *ppIStream = nullptr;
    if (!pNode) {
      return DB_ERR_DOM_NOT_FOUND;
    }
    return AmbOpenBufferIStream(reinterpret_cast<const char *>(pNode->rawRecord.data()),
                                static_cast<TKUINT>(pNode->rawRecord.size()), ppIStream);
  }
  F_AttrItem *cachedNodeGetAttribute(F_CachedNode *pNode, TKUINT uiAttrNameId, TKUINT *) override {
    if (!pNode) {
      return nullptr;
    }
    auto it = pNode->attrs.find(uiAttrNameId);
    return it == pNode->attrs.end() ? nullptr : &it->second;
  }
  void cachedNodeGetIds(F_CachedNode *pNode, TKUINT *puiCollection, TKUINT64 *pui64NodeId,
                        TKUINT *puiEncDefId) override {
    *puiCollection = pNode->uiCollection;
    *pui64NodeId = pNode->ui64NodeId;
    *puiEncDefId = pNode->uiEncDefId;
  }
  void attrItemGetValue(F_AttrItem *pAttrItem, TKUINT *puiEncDefId, TKUINT *puiIVLen,
                        TKUINT *puiDecryptedLen, const TKBYTE **ppucValue,
                        TKUINT *puiValueLen) override {
    *puiEncDefId = pAttrItem->uiEncDefId;
    *puiIVLen = pAttrItem->uiIVLen;
    *puiDecryptedLen = pAttrItem->uiDecryptedLen;
    *ppucValue = pAttrItem->stored.data();
    *puiValueLen = static_cast<TKUINT>(pAttrItem->stored.size());
  }

  // The reserved logical files are made at create and rebuilt from their
  // records at open. There is no parser for dictionary definitions: a
  // create with any is refused before anything is made.
  RCODE dictOpen(F_Db *pDb) override;
  RCODE dictCreate(F_Db *pDb, const char *pszDictPath, const char *pszDictBuf) override;
  RCODE dictClone(F_Db *) override { return TK_OK; }
  RCODE dictGetCollection(F_Dict *pDict, TKUINT uiCollection, F_COLLECTION **ppCollection,
                          bool) override {
    if (ppCollection) {
      *ppCollection = nullptr;
    }
    if (!isReservedCollection(uiCollection)) {
      return DB_ERR_BAD_COLLECTION;
    }
    if (ppCollection && pDict) {
      *ppCollection = asDict(pDict)->collection(uiCollection);
    }
    return TK_OK;
  }
  RCODE dictGetIndex(F_Dict *pDict, TKUINT uiIndexNum, LFILE **ppLFile, IXD **ppIxd,
                     bool) override {
    if (ppLFile) {
      *ppLFile = nullptr;
    }
    if (ppIxd) {
      *ppIxd = nullptr;
    }
    if (uiIndexNum != AMBX_DICT_NUMBER_INDEX && uiIndexNum != AMBX_DICT_NAME_INDEX) {
      return DB_ERR_BAD_INDEX;
    }
    if (ppLFile && pDict) {
      *ppLFile = asDict(pDict)->index(uiIndexNum);
    }
    return TK_OK;
  }
  F_COLLECTION *dictGetNextCollection(F_Dict *pDict, TKUINT uiCollection, bool) override {
    if (!pDict) {
      return nullptr;
    }
    F_COLLECTION *pNext = nullptr;
    for (TKUINT ui = 0; ui < MinimalDict::kCollections; ui++) {
      F_COLLECTION *p = asDict(pDict)->collectionAt(ui);
      if (p && p->lfInfo.uiLfNum > uiCollection &&
          (!pNext || p->lfInfo.uiLfNum < pNext->lfInfo.uiLfNum)) {
        pNext = p;
      }
    }
    return pNext;
  }
  IXD *dictGetNextIndex(F_Dict *, TKUINT, bool) override { return nullptr; }
  RCODE dictGetEncDef(F_Dict *, TKUINT, F_ENCDEF **ppEncDef) override {
    *ppEncDef = nullptr;
    return DB_ERR_BAD_ENCDEF_NUMBER;
  }
  RCODE dictGetAttribute(F_Dict *, F_Db *, TKUINT, F_AttrElmInfo *) override {
    return DB_ERR_BAD_ATTRIBUTE_NUMBER;
  }
  RCODE dictSetNextDictNum(F_Dict *, F_Db *, TKUINT, TKUINT) override { return TK_OK; }
  LFILE *collectionLFile(F_COLLECTION *pCollection) override {
    return pCollection ? &pCollection->lfInfo : nullptr;
  }
  LFILE *ixdLFile(IXD *) override { return nullptr; }
  // Use counts and the database's dictionary list are kept under the
  // database mutex by the callers.
  void dictLinkToDatabase(F_Dict *pDict, F_Database *pDatabase) override;
  void dictUnlinkFromDatabase(F_Dict *pDict) override;
  TKUINT dictGetUseCount(F_Dict *pDict) override { return pDict ? asDict(pDict)->uiUseCount : 0; }
  void dictIncrUseCount(F_Dict *pDict) override {
    if (pDict) {
      asDict(pDict)->uiUseCount++;
    }
  }
  void dictDecrUseCount(F_Dict *pDict) override {
    if (pDict && asDict(pDict)->uiUseCount) {
      asDict(pDict)->uiUseCount--;
    }
  }
  F_Dict *dictGetNext(F_Dict *) override { return nullptr; }
  F_Dict *dictGetPrev(F_Dict *) override { return nullptr; }
  F_Database *dictGetDatabase(F_Dict *pDict) override {
    return pDict ? asDict(pDict)->pDatabase : nullptr;
  }
  bool dictInLimitedMode(F_Dict *) override { return false; }
  void dictClearLimitedMode(F_Dict *) override {}
  void dictRelease(F_Dict **ppDict) override { *ppDict = nullptr; }
  void setDictOverride(F_Db *, bool) override {}

  RCODE keysCommit(F_Db *, bool, bool) override { return TK_OK; }
  void krefCntrlFree(F_Db *) override {}
  RCODE updateIndexKeys(F_Db *, TKUINT, F_DOMNode *, IxActionTag, bool, TKUINT *puiCount) override {
    if (puiCount) {
      *puiCount = 0;
    }
    return TK_OK;
  }
  void indexingAfterCommit(F_Db *) override {}
  void indexingAfterAbort(F_Db *) override {}
  RCODE startBackgroundIndexing(F_Db *) override {
    g_indexingStarts++;
    return TK_OK;
  }
  RCODE indexSuspend(F_Db *, TKUINT) override { return TK_OK; }
  RCODE indexResume(F_Db *, TKUINT) override { return TK_OK; }
  RCODE allocIXKeyCompare(F_Db *, IXD *, IF_ResultSetCompare **ppCompare) override {
    *ppCompare = nullptr;
    return TK_ERR_UNSUPPORTED;
  }

  void statReset(AMBX_STATS *pStats, bool) override {
    pStats->ui64StartTime = 0;
    pStats->ui64StopTime = 0;
    if (pStats->bCollectingStats) {
      pStats->ui64StartTime = f_timeGetSeconds(nullptr);
    }
  }
  RCODE statCopy(AMBX_STATS *pDestStats, AMBX_STATS *pSrcStats) override {
    f_memset(pDestStats, 0, sizeof(*pDestStats));
    pDestStats->bCollectingStats = pSrcStats->bCollectingStats;
    pDestStats->ui64StartTime = pSrcStats->ui64StartTime;
    pDestStats->ui64StopTime = pSrcStats->ui64StopTime;
    return TK_OK;
  }
  void statUpdate(AMBX_STATS *) override {}
  RCODE statGetDb(AMBX_STATS *, F_Database *, TKUINT, AMBX_DB_STATS **ppDbStats, TKUINT *,
                  TKUINT *) override {
    *ppDbStats = nullptr;
    return TK_OK;
  }
  AMBX_LFILE_STATS *statGetLFile(AMBX_DB_STATS *, TKUINT, TKUINT) override { return nullptr; }
  AMBX_LFILE_STATS *getLFileStatPtr(F_Db *, LFILE *) override { return s_pLFileStats; }
  void statCountBlockChange(AMBX_LFILE_STATS *pLFileStats, bool bCombine) override {
    if (pLFileStats == s_pLFileStats) {
      (bCombine ? s_uiBlockCombines : s_uiBlockSplits)++;
    }
  }
  AMBX_BLOCKIO_STATS *getBlockIOStatPtr(AMBX_DB_STATS *, AMBX_LFILE_STATS *,
                                        const TKBYTE *) override {
    return nullptr;
  }
  void addElapTime(F_TMSTAMP *, TKUINT64 *) override {}
  // The saved-query list is always empty.
  void freeSavedQueries(bool bMutexHeld) override {
    if (!bMutexHeld) {
      f_mutexLock(gv_AmbxSysDataQueryMutex());
    }
    f_mutexUnlock(gv_AmbxSysDataQueryMutex());
  }
  void detachQueries(F_Database *) override {}

  RCODE dbRebuild(const char *, const char *, const char *, const char *, const char *,
                  const char *, const char *, AMBX_CREATE_OPTS *, TKUINT64 *, TKUINT64 *,
                  TKUINT64 *, IF_DbRebuildStatus *) override {
    return TK_ERR_UNSUPPORTED;
  }
  RCODE dbCheck(const char *, const char *, const char *, const char *, TKUINT, IF_DbInfo **,
                IF_DbCheckStatus *) override {
    return TK_ERR_UNSUPPORTED;
  }
  const char *checkErrorToStr(TKINT) override { return ""; }
  RCODE createIFDataVector(IF_DataVector **pp) override {
    *pp = nullptr;
    return TK_ERR_UNSUPPORTED;
  }
  RCODE createIFQuery(IF_Query **pp) override {
    *pp = nullptr;
    return TK_ERR_UNSUPPORTED;
  }
  RCODE compareUTF8Strings(const TKBYTE *, TKUINT, bool, const TKBYTE *, TKUINT, bool, TKUINT,
                           TKUINT, TKINT *) override {
    return TK_ERR_UNSUPPORTED;
  }
  RCODE compareUnicodeStrings(const TKUINT16 *, TKUINT, bool, const TKUINT16 *, TKUINT, bool,
                              TKUINT, TKUINT, TKINT *) override {
    return TK_ERR_UNSUPPORTED;
  }
  RCODE utf8IsSubStr(const TKBYTE *, const TKBYTE *, TKUINT, TKUINT, bool *) override {
    return TK_ERR_UNSUPPORTED;
  }
  RCODE createIFNodeInfo(IF_NodeInfo **pp) override {
    *pp = nullptr;
    return TK_ERR_UNSUPPORTED;
  }

  // The handle's IF_Db operations of the layers above: there are no such
  // layers here, so every one is refused.
  RCODE indexStatus(F_Db *, TKUINT, AMBX_INDEX_STATUS *) override { return TK_ERR_UNSUPPORTED; }
  RCODE indexGetNext(F_Db *, TKUINT *) override { return TK_ERR_UNSUPPORTED; }
  RCODE keyRetrieve(F_Db *, TKUINT, IF_DataVector *, TKUINT, IF_DataVector *) override {
    return TK_ERR_UNSUPPORTED;
  }
  RCODE changeItemState(F_Db *, TKUINT, TKUINT, const char *) override {
    return TK_ERR_UNSUPPORTED;
  }
  RCODE createRootElement(F_Db *, TKUINT, TKUINT, IF_DOMNode **, TKUINT64 *) override {
    return TK_ERR_UNSUPPORTED;
  }
  RCODE createDocument(F_Db *, TKUINT, IF_DOMNode **, TKUINT64 *) override {
    return TK_ERR_UNSUPPORTED;
  }
  RCODE getFirstDocument(F_Db *, TKUINT, IF_DOMNode **) override { return TK_ERR_UNSUPPORTED; }
  RCODE getLastDocument(F_Db *, TKUINT, IF_DOMNode **) override { return TK_ERR_UNSUPPORTED; }
  RCODE documentDoneNode(F_Db *, IF_DOMNode *) override { return TK_ERR_UNSUPPORTED; }
  RCODE createElemOrAttrDef(F_Db *, bool, bool, const void *, const void *, TKUINT, bool, TKUINT *,
                            F_DOMNode **) override {
    return TK_ERR_UNSUPPORTED;
  }
  RCODE createPrefixDef(F_Db *, bool, const void *, TKUINT *) override {
    return TK_ERR_UNSUPPORTED;
  }
  RCODE createEncDef(F_Db *, bool, const void *, const void *, TKUINT, TKUINT *) override {
    return TK_ERR_UNSUPPORTED;
  }
  RCODE createCollectionDef(F_Db *, bool, const void *, TKUINT *, TKUINT) override {
    return TK_ERR_UNSUPPORTED;
  }
  RCODE getElementNameId(F_Db *, bool, const void *, const void *, TKUINT *) override {
    return TK_ERR_UNSUPPORTED;
  }
  RCODE getAttributeNameId(F_Db *, bool, const void *, const void *, TKUINT *) override {
    return TK_ERR_UNSUPPORTED;
  }
  RCODE getPrefixId(F_Db *, bool, const void *, TKUINT *) override { return TK_ERR_UNSUPPORTED; }
  RCODE getEncDefId(F_Db *, bool, const void *, TKUINT *) override { return TK_ERR_UNSUPPORTED; }
  RCODE getCollectionNumber(F_Db *, bool, const void *, TKUINT *) override {
    return TK_ERR_UNSUPPORTED;
  }
  RCODE getIndexNumber(F_Db *, bool, const void *, TKUINT *) override { return TK_ERR_UNSUPPORTED; }
  RCODE getDictionaryDef(F_Db *, TKUINT, TKUINT, IF_DOMNode **) override {
    return TK_ERR_UNSUPPORTED;
  }
  RCODE getDictionaryName(F_Db *, bool, TKUINT, TKUINT, void *, TKUINT *, void *,
                          TKUINT *) override {
    return TK_ERR_UNSUPPORTED;
  }
  RCODE getDataType(F_Db *, TKUINT, TKUINT, TKUINT *) override { return TK_ERR_UNSUPPORTED; }
  RCODE importXML(F_Db *, IF_IStream *, TKUINT, IF_DOMNode *, TKUINT,
                  AMBX_IMPORT_STATS *) override {
    return TK_ERR_UNSUPPORTED;
  }
  RCODE importDocument(F_Db *, IF_IStream *, TKUINT, IF_DOMNode **, AMBX_IMPORT_STATS *) override {
    return TK_ERR_UNSUPPORTED;
  }
  RCODE exportXML(F_Db *, IF_DOMNode *, IF_OStream *, TKUINT) override {
    return TK_ERR_UNSUPPORTED;
  }

private:
  // With the database mutex held: the handle drops its old dictionary
  // (unlinked once nobody uses it and it is not the database's current
  // one) and takes the new one as its only user.
  void giveHandleDict(F_Db *pDb, MinimalDict *pDict) {
    if (pDb->m_pDict) {
      F_Dict *pOld = pDb->m_pDict;
      pDb->m_pDict = nullptr;
      dictDecrUseCount(pOld);
      if (!dictGetUseCount(pOld) && pDb->m_pDatabase->m_pDictList != pOld) {
        dictUnlinkFromDatabase(pOld);
      }
    }
    pDict->uiUseCount = 1;
    pDb->m_pDict = reinterpret_cast<F_Dict *>(pDict);
  }
  static bool isReservedCollection(TKUINT uiCollection) {
    return uiCollection == AMBX_DICT_COLLECTION || uiCollection == AMBX_DATA_COLLECTION ||
           uiCollection == AMBX_MAINT_COLLECTION;
  }
  static F_MUTEX gv_AmbxSysDataQueryMutex();
};

} // namespace

F_MUTEX MinimalUpperLayers::gv_AmbxSysDataQueryMutex() {
  return gv_AmbxSysData.hQueryMutex;
}

// Walks the chain of logical-file header blocks from header offset 92 and
// takes every record of a reserved collection or index. Slots are read over
// the whole block: the record writer does not keep the block's
// bytes-available, so a written record may lie past the used part.
RCODE MinimalUpperLayers::dictOpen(F_Db *pDb) {
  F_Database *pDatabase = pDb->m_pDatabase;
  MinimalDict *pDict = new (std::nothrow) MinimalDict;
  if (!pDict) {
    return TK_ERR_MEM;
  }
  f_mutexLock(pDatabase->m_hMutex);
  TKUINT32 ui32BlkAddr = pDatabase->m_lastCommittedDbHdr.ui32FirstLFBlkAddr;
  f_mutexUnlock(pDatabase->m_hMutex);
  const TKUINT uiBlockSize = pDatabase->m_uiBlockSize;
  std::set<TKUINT32> visited;
  RCODE rc = TK_OK;
  while (ui32BlkAddr) {
    if (!visited.insert(ui32BlkAddr).second) {
      rc = TK_ERR_DATA_ERROR; // the chain loops
      break;
    }
    F_CachedBlock *pSCache = nullptr;
    if (RC_BAD(rc = pDatabase->getBlock(pDb, nullptr, ui32BlkAddr, nullptr, &pSCache))) {
      break;
    }
    const AmbBlockHdrTag *pHdr = reinterpret_cast<const AmbBlockHdrTag *>(pSCache->getBlockPtr());
    const bool bLfh = pHdr->ui8BlkType == BLK_TYPE_LFH;
    const TKUINT32 ui32Next = pHdr->ui32NextBlkInChain;
    ScaReleaseCache(pSCache, false);
    if (!bLfh) {
      rc = TK_ERR_DATA_ERROR;
      break;
    }
    for (TKUINT uiOffset = AMB_LFH_FIRST_RECORD; uiOffset + AMB_LFH_RECORD_SIZE <= uiBlockSize;
         uiOffset += AMB_LFH_RECORD_SIZE) {
      F_COLLECTION rec{};
      rec.lfInfo.ui32BlkAddress = ui32BlkAddr;
      rec.lfInfo.uiOffsetInBlk = uiOffset;
      if (RC_BAD(rc = pDatabase->lFileRead(pDb, &rec.lfInfo, &rec))) {
        break;
      }
      if (rec.lfInfo.eLfType == AMB_LF_COLLECTION) {
        for (TKUINT ui = 0; ui < MinimalDict::kCollections; ui++) {
          if (MinimalDict::kCollectionNums[ui] == rec.lfInfo.uiLfNum) {
            pDict->collections[ui] = rec;
            pDict->bHaveCollection[ui] = true;
          }
        }
      } else if (rec.lfInfo.eLfType == AMB_LF_INDEX) {
        for (TKUINT ui = 0; ui < MinimalDict::kIndexes; ui++) {
          if (MinimalDict::kIndexNums[ui] == rec.lfInfo.uiLfNum) {
            pDict->indexes[ui] = rec.lfInfo;
            pDict->bHaveIndex[ui] = true;
          }
        }
      }
    }
    if (RC_BAD(rc)) {
      break;
    }
    ui32BlkAddr = ui32Next;
  }
  bool bAny = false;
  for (bool b : pDict->bHaveCollection) {
    bAny = bAny || b;
  }
  for (bool b : pDict->bHaveIndex) {
    bAny = bAny || b;
  }
  // Without any reserved record the handle keeps no dictionary: every
  // lookup answers as for a dictionary without logical files.
  if (RC_BAD(rc) || !bAny) {
    delete pDict;
    return rc;
  }
  // The handle holds the new dictionary; readDictionary links it to the
  // database.
  f_mutexLock(pDatabase->m_hMutex);
  giveHandleDict(pDb, pDict);
  f_mutexUnlock(pDatabase->m_hMutex);
  return TK_OK;
}

// The reserved logical files in the order the full dictionary makes them:
// collections 0xFFFE and 0xFFFF, the number index 0xFFFE without data, the name index 0xFFFF
// with data, collection 0xFFFD; none with counts or encryption. The handle
// gets the new dictionary only when all five exist.
RCODE MinimalUpperLayers::dictCreate(F_Db *pDb, const char *pszDictPath, const char *pszDictBuf) {
  if ((pszDictPath && *pszDictPath) || (pszDictBuf && *pszDictBuf)) {
    return TK_ERR_UNSUPPORTED;
  }
  F_Database *pDatabase = pDb->m_pDatabase;
  MinimalDict *pDict = new (std::nothrow) MinimalDict;
  if (!pDict) {
    return TK_ERR_MEM;
  }
  struct Step {
    eLFileType eType;
    TKUINT uiNum;
    bool bData;
  };
  static constexpr Step kSteps[] = {
      {AMB_LF_COLLECTION, AMBX_DATA_COLLECTION, true},
      {AMB_LF_COLLECTION, AMBX_DICT_COLLECTION, true},
      {AMB_LF_INDEX, AMBX_DICT_NUMBER_INDEX, false},
      {AMB_LF_INDEX, AMBX_DICT_NAME_INDEX, true},
      {AMB_LF_COLLECTION, AMBX_MAINT_COLLECTION, true},
  };
  RCODE rc = TK_OK;
  for (const Step &step : kSteps) {
    if (step.eType == AMB_LF_COLLECTION) {
      TKUINT ui = 0;
      while (MinimalDict::kCollectionNums[ui] != step.uiNum) {
        ui++;
      }
      F_COLLECTION *pColl = &pDict->collections[ui];
      rc = pDatabase->lFileCreate(pDb, &pColl->lfInfo, pColl, step.uiNum, step.eType, false,
                                  step.bData, 0);
      pDict->bHaveCollection[ui] = RC_OK(rc);
    } else {
      TKUINT ui = 0;
      while (MinimalDict::kIndexNums[ui] != step.uiNum) {
        ui++;
      }
      rc = pDatabase->lFileCreate(pDb, &pDict->indexes[ui], nullptr, step.uiNum, step.eType, false,
                                  step.bData, 0);
      pDict->bHaveIndex[ui] = RC_OK(rc);
    }
    if (RC_BAD(rc)) {
      delete pDict;
      return rc;
    }
  }
  f_mutexLock(pDatabase->m_hMutex);
  giveHandleDict(pDb, pDict);
  if (pDatabase->m_pDictList && pDatabase->m_pDictList != pDb->m_pDict &&
      !dictGetUseCount(pDatabase->m_pDictList)) {
    dictUnlinkFromDatabase(pDatabase->m_pDictList);
  }
  dictLinkToDatabase(pDb->m_pDict, pDatabase);
  f_mutexUnlock(pDatabase->m_hMutex);
  return TK_OK;
}

void MinimalUpperLayers::dictLinkToDatabase(F_Dict *pDict, F_Database *pDatabase) {
  asDict(pDict)->pDatabase = pDatabase;
  pDatabase->m_pDictList = pDict;
}

// Takes the dictionary off its database; one no handle uses is freed.
void MinimalUpperLayers::dictUnlinkFromDatabase(F_Dict *pDict) {
  MinimalDict *p = asDict(pDict);
  if (p->pDatabase && p->pDatabase->m_pDictList == pDict) {
    p->pDatabase->m_pDictList = nullptr;
  }
  p->pDatabase = nullptr;
  if (!p->uiUseCount) {
    delete p;
  }
}

IF_UpperLayers *ambGetUpperLayers() {
  static MinimalUpperLayers s_upper;
  return &s_upper;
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
