// The storage tests' stand-in for the layers above storage: a node cache
// that holds no nodes, hooks that do nothing, statistics that keep only the
// collecting flag and the times, and a dictionary that knows only the
// reserved collections and indexes.
#ifndef TESTS_AMBROX_STORAGE_SUPPORT_MINIMAL_UPPER_H
#define TESTS_AMBROX_STORAGE_SUPPORT_MINIMAL_UPPER_H

#include "fake_node.h"

#include "ambrox/storage/database.h"
#include "ambrox/storage/upperlayers.h"

#include <atomic>
#include <map>

// The stand-in's index definition: its logical file and tree flags.
struct IXD {
  LFILE lfInfo;
  bool bCounts;
  bool bData;
};

// The stand-in's class is exposed so that a test program with its own
// implementation of the seam can build on it (deriving and overriding only
// what it needs); such a program supplies its own ambGetUpperLayers() and
// leaves out minimal_upper_instance.cpp.
namespace minimal_upper {

inline std::atomic<TKUINT> g_nodeCaches{0};
inline std::atomic<TKUINT> g_nodePools{0};
inline std::atomic<TKUINT> g_reduceCalls{0};
inline std::atomic<TKUINT> g_indexingStarts{0};

// Stand-ins for the layers' objects: reference counted, holding nothing.
class MinimalObject : public F_Object {};

// The minimal dictionary: the reserved logical files that have a record,
// each null until its record is found, and the tests' own collections and
// indexes, taken from their records when the dictionary is read. A copy
// (dictClone) is a whole new object.
struct MinimalDict {
  static constexpr TKUINT kCollections = 3;
  static constexpr TKUINT kIndexes = 2;
  static constexpr TKUINT kCollectionNums[kCollections] = {
      AMBX_MAINT_COLLECTION, AMBX_DATA_COLLECTION, AMBX_DICT_COLLECTION};
  static constexpr TKUINT kIndexNums[kIndexes] = {AMBX_DICT_NUMBER_INDEX, AMBX_DICT_NAME_INDEX};

  F_COLLECTION collections[kCollections] = {};
  IXD indexes[kIndexes] = {};
  bool bHaveCollection[kCollections] = {};
  bool bHaveIndex[kIndexes] = {};
  std::map<TKUINT, F_COLLECTION> userCollections;
  std::map<TKUINT, IXD> userIndexes;
  TKUINT uiUseCount = 0;
  F_Database *pDatabase = nullptr;

  // A logical file deleted in a transaction (its type 0) is gone for the
  // lookups, as the dictionary's definition would be.
  F_COLLECTION *collectionAt(TKUINT ui) {
    return bHaveCollection[ui] && collections[ui].lfInfo.eLfType != AMB_LF_INVALID
               ? &collections[ui]
               : nullptr;
  }
  F_COLLECTION *collection(TKUINT uiNum) {
    for (TKUINT ui = 0; ui < kCollections; ui++) {
      if (kCollectionNums[ui] == uiNum) {
        return collectionAt(ui);
      }
    }
    auto it = userCollections.find(uiNum);
    return it == userCollections.end() || it->second.lfInfo.eLfType == AMB_LF_INVALID ? nullptr
                                                                                      : &it->second;
  }
  IXD *ixd(TKUINT uiNum) {
    for (TKUINT ui = 0; ui < kIndexes; ui++) {
      if (kIndexNums[ui] == uiNum) {
        return bHaveIndex[ui] && indexes[ui].lfInfo.eLfType != AMB_LF_INVALID ? &indexes[ui]
                                                                              : nullptr;
      }
    }
    auto it = userIndexes.find(uiNum);
    return it == userIndexes.end() || it->second.lfInfo.eLfType == AMB_LF_INVALID ? nullptr
                                                                                  : &it->second;
  }
  LFILE *index(TKUINT uiNum) {
    IXD *pIxd = ixd(uiNum);
    return pIxd ? &pIxd->lfInfo : nullptr;
  }
};

inline MinimalDict *asDict(F_Dict *pDict) {
  return reinterpret_cast<MinimalDict *>(pDict);
}

// The statistics record a test set, and what the B-tree counted into it.
inline AMBX_LFILE_STATS *s_pLFileStats = nullptr;
inline TKUINT s_uiBlockSplits = 0;
inline TKUINT s_uiBlockCombines = 0;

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
  // Without a documents layer there are no nodes to read, and no sweep.
  RCODE nodeGetId(F_DOMNode *, F_Db *, TKUINT64 *) override { return TK_ERR_UNSUPPORTED; }
  RCODE nodeGetNameId(F_DOMNode *, F_Db *, TKUINT *) override { return TK_ERR_UNSUPPORTED; }
  RCODE nodeGetFirstChildElement(F_DOMNode *, F_Db *, TKUINT, F_DOMNode **ppChild) override {
    *ppChild = nullptr;
    return TK_ERR_UNSUPPORTED;
  }
  RCODE nodeGetNextSibling(F_DOMNode *, F_Db *, F_DOMNode **ppSibling) override {
    *ppSibling = nullptr;
    return TK_ERR_UNSUPPORTED;
  }
  RCODE nodeGetAttrValueUINT64(F_DOMNode *, F_Db *, TKUINT, TKUINT64 *) override {
    return TK_ERR_UNSUPPORTED;
  }
  RCODE sweep(F_Db *, IF_Thread *) override { return TK_ERR_UNSUPPORTED; }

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

  // The reserved logical files are made at create; they and the tests'
  // own logical files are rebuilt from their records at open. There is no
  // parser for dictionary definitions: a create with any is refused before
  // anything is made.
  RCODE dictOpen(F_Db *pDb) override;
  RCODE dictCreate(F_Db *pDb, const char *pszDictPath, const char *pszDictBuf) override;
  // A private copy for the handle's update transaction (the handle's
  // dictionary-changed flag is set); other handles keep the one they use.
  RCODE dictClone(F_Db *pDb) override;
  RCODE dictGetCollection(F_Dict *pDict, TKUINT uiCollection, F_COLLECTION **ppCollection,
                          bool) override {
    if (ppCollection) {
      *ppCollection = nullptr;
    }
    F_COLLECTION *pColl = pDict ? asDict(pDict)->collection(uiCollection) : nullptr;
    if (!pColl && !isReservedCollection(uiCollection)) {
      return DB_ERR_BAD_COLLECTION;
    }
    if (ppCollection) {
      *ppCollection = pColl;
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
    IXD *pIxd = pDict ? asDict(pDict)->ixd(uiIndexNum) : nullptr;
    if (!pIxd && uiIndexNum != AMBX_DICT_NUMBER_INDEX && uiIndexNum != AMBX_DICT_NAME_INDEX) {
      return DB_ERR_BAD_INDEX;
    }
    if (ppLFile && pIxd) {
      *ppLFile = &pIxd->lfInfo;
    }
    if (ppIxd) {
      *ppIxd = pIxd;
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
    auto it = asDict(pDict)->userCollections.upper_bound(uiCollection);
    while (it != asDict(pDict)->userCollections.end() &&
           it->second.lfInfo.eLfType == AMB_LF_INVALID) {
      ++it;
    }
    if (it != asDict(pDict)->userCollections.end() &&
        (!pNext || it->first < pNext->lfInfo.uiLfNum)) {
      pNext = &it->second;
    }
    return pNext;
  }
  IXD *dictGetNextIndex(F_Dict *pDict, TKUINT uiIndexNum, bool bIncludeReserved) override {
    if (!pDict) {
      return nullptr;
    }
    MinimalDict *p = asDict(pDict);
    auto it = p->userIndexes.upper_bound(uiIndexNum);
    while (it != p->userIndexes.end() && it->second.lfInfo.eLfType == AMB_LF_INVALID) {
      ++it;
    }
    IXD *pNext = it == p->userIndexes.end() ? nullptr : &it->second;
    for (TKUINT ui = 0; bIncludeReserved && ui < MinimalDict::kIndexes; ui++) {
      if (p->ixd(MinimalDict::kIndexNums[ui]) && MinimalDict::kIndexNums[ui] > uiIndexNum &&
          (!pNext || MinimalDict::kIndexNums[ui] < pNext->lfInfo.uiLfNum)) {
        pNext = &p->indexes[ui];
      }
    }
    return pNext;
  }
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
  LFILE *ixdLFile(IXD *pIxd) override { return pIxd ? &pIxd->lfInfo : nullptr; }
  void ixdGetTreeFlags(IXD *pIxd, bool *pbCounts, bool *pbData) override {
    *pbCounts = pIxd->bCounts;
    *pbData = pIxd->bData;
  }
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
  // No key collation here: index trees order their keys bytewise (a
  // comparer that called different keys equal would send searches to the
  // wrong entries).
  RCODE allocIXKeyCompare(F_Db *, IXD *, IF_ResultSetCompare **ppCompare) override {
    *ppCompare = nullptr;
    return TK_OK;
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

} // namespace minimal_upper

using minimal_upper::MinimalUpperLayers;

// Calls the minimal node cache has seen (for tests of the system object).
struct MinimalUpperCounts {
  TKUINT uiNodeCachesAlive; // node cache managers not yet released
  TKUINT uiNodePoolsAlive;
  TKUINT uiReduceCalls;
  TKUINT uiIndexingStarts; // startBackgroundIndexing calls
};
MinimalUpperCounts minimalUpperCounts();

// The statistics record getLFileStatPtr hands out (null, the default, means
// statistics are off) and the split and combine counts the B-tree reported
// for it since it was set.
void minimalUpperSetLFileStats(AMBX_LFILE_STATS *pLFileStats);
TKUINT minimalUpperBlockSplits();
TKUINT minimalUpperBlockCombines();

#endif
