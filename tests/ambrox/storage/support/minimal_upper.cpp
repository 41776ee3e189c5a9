// The storage tests' layer over the engine's seam implementation: it counts
// and feeds, then leaves the call to the library (the real node cache and
// node pool included).
#include "minimal_upper.h"

#include "fake_node.h"

#include "ambrox/storage/btformat.h"
#include "ambrox/storage/database.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace {

std::atomic<TKUINT> g_nodeCaches{0};
std::atomic<TKUINT> g_nodePools{0};
std::atomic<TKUINT> g_reduceCalls{0};
std::atomic<TKUINT> g_indexingStarts{0};

// The statistics record a test set, and what the B-tree counted into it.
AMBX_LFILE_STATS *s_pLFileStats = nullptr;
TKUINT s_uiBlockSplits = 0;
TKUINT s_uiBlockCombines = 0;

// A collection number the dictionary is made to deny (0: none).
std::atomic<TKUINT> g_hiddenCollection{0};

// Statistics: every block that asks gets a database record of its own with
// room for kLFileRoom logical files; statUpdate adds a block's counters into
// the merged totals and zeroes them.
constexpr TKUINT kLFileRoom = 16;
struct BlockRecords {
  AMBX_DB_STATS db{};
  AMBX_LFILE_STATS lfiles[kLFileRoom]{};
};
std::mutex g_statsMutex;
std::map<AMBX_STATS *, std::unique_ptr<BlockRecords>> g_blockRecords; // guarded
BlockRecords g_merged;                                                // guarded
TKUINT g_uiHandedOut = 0;                                             // guarded

void addBlockIO(AMBX_BLOCKIO_STATS *pDest, const AMBX_BLOCKIO_STATS &src) {
  TKUINT64 *puiDest = reinterpret_cast<TKUINT64 *>(pDest);
  const TKUINT64 *puiSrc = reinterpret_cast<const TKUINT64 *>(&src);
  for (size_t ui = 0; ui < sizeof(src) / sizeof(TKUINT64); ui++) {
    puiDest[ui] += puiSrc[ui];
  }
}

// The counters of a database record after its name and before its
// logical-file generation, and after its free-list record to its end.
void addDbCounters(AMBX_DB_STATS *pDest, const AMBX_DB_STATS &src) {
  pDest->bHaveStats |= src.bHaveStats;
  for (auto range :
       {std::make_pair(offsetof(AMBX_DB_STATS, ui64ReadTransactions),
                       offsetof(AMBX_DB_STATS, ui64LFileAllocSeq)),
        std::make_pair(offsetof(AMBX_DB_STATS, LFHBlockStats), sizeof(AMBX_DB_STATS))}) {
    for (size_t uiOff = range.first; uiOff < range.second; uiOff += sizeof(TKUINT64)) {
      *reinterpret_cast<TKUINT64 *>(reinterpret_cast<TKBYTE *>(pDest) + uiOff) +=
          *reinterpret_cast<const TKUINT64 *>(reinterpret_cast<const TKBYTE *>(&src) + uiOff);
    }
  }
}

void zeroDbCounters(AMBX_DB_STATS *pDb) {
  AMBX_LFILE_STATS *pLFiles = pDb->pLFileStats;
  const TKUINT uiCount = pDb->uiNumLFileStats;
  const TKUINT uiRoom = pDb->uiLFileStatArraySize;
  for (TKUINT ui = 0; ui < uiCount; ui++) {
    const TKUINT64 ui64Num = pLFiles[ui].ui64LFileNum;
    const TKUINT32 ui32Type = pLFiles[ui].ui32LfType;
    pLFiles[ui] = AMBX_LFILE_STATS{};
    pLFiles[ui].ui64LFileNum = ui64Num;
    pLFiles[ui].ui32LfType = ui32Type;
  }
  *pDb = AMBX_DB_STATS{};
  pDb->pLFileStats = pLFiles;
  pDb->uiNumLFileStats = uiCount;
  pDb->uiLFileStatArraySize = uiRoom;
}

// Find-or-insert by number and type in a record's logical-file array; null
// when it is full.
AMBX_LFILE_STATS *lfileRecord(AMBX_DB_STATS *pDb, TKUINT64 ui64Num, TKUINT32 ui32Type) {
  for (TKUINT ui = 0; ui < pDb->uiNumLFileStats; ui++) {
    AMBX_LFILE_STATS &lf = pDb->pLFileStats[ui];
    if (lf.ui64LFileNum == ui64Num && lf.ui32LfType == ui32Type) {
      return &lf;
    }
  }
  if (pDb->uiNumLFileStats >= pDb->uiLFileStatArraySize) {
    return nullptr;
  }
  AMBX_LFILE_STATS &lf = pDb->pLFileStats[pDb->uiNumLFileStats++];
  lf = AMBX_LFILE_STATS{};
  lf.ui64LFileNum = ui64Num;
  lf.ui32LfType = ui32Type;
  return &lf;
}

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

// ---- A collection the dictionary denies ----
RCODE MinimalUpperLayers::dictGetCollection(F_Dict *pDict, TKUINT uiCollection,
                                            F_COLLECTION **ppCollection, bool bAnyState) {
  if (uiCollection && uiCollection == g_hiddenCollection.load()) {
    if (ppCollection) {
      *ppCollection = nullptr;
    }
    return DB_ERR_BAD_COLLECTION;
  }
  return F_UpperLayers::dictGetCollection(pDict, uiCollection, ppCollection, bAnyState);
}

// ---- Statistics records ----
RCODE MinimalUpperLayers::statGetDb(AMBX_STATS *pStats, F_Database *pDatabase, TKUINT uiLowStart,
                                    AMBX_DB_STATS **ppDbStats, TKUINT *puiDBAllocSeq,
                                    TKUINT *puiDbTblPos) {
  if (!pStats) {
    return F_UpperLayers::statGetDb(pStats, pDatabase, uiLowStart, ppDbStats, puiDBAllocSeq,
                                    puiDbTblPos);
  }
  std::lock_guard<std::mutex> lock(g_statsMutex);
  std::unique_ptr<BlockRecords> &pRecs = g_blockRecords[pStats];
  if (!pRecs) {
    pRecs.reset(new BlockRecords);
    pRecs->db.pLFileStats = pRecs->lfiles;
    pRecs->db.uiLFileStatArraySize = kLFileRoom;
    g_uiHandedOut++;
  }
  *ppDbStats = &pRecs->db;
  if (puiDBAllocSeq) {
    *puiDBAllocSeq = 0;
  }
  if (puiDbTblPos) {
    *puiDbTblPos = 0;
  }
  return TK_OK;
}
AMBX_LFILE_STATS *MinimalUpperLayers::statGetLFile(AMBX_DB_STATS *pDbStats, TKUINT uiLFileNum,
                                                   TKUINT uiLfType) {
  return pDbStats ? lfileRecord(pDbStats, uiLFileNum, static_cast<TKUINT32>(uiLfType)) : nullptr;
}
AMBX_LFILE_STATS *MinimalUpperLayers::getLFileStatPtr(F_Db *pDb, LFILE *pLFile) {
  if (s_pLFileStats) {
    return s_pLFileStats;
  }
  if (!pLFile || !pDb->m_pDbStats) {
    return nullptr;
  }
  return lfileRecord(pDb->m_pDbStats, pLFile->uiLfNum, pLFile->eLfType);
}
void MinimalUpperLayers::statCountBlockChange(AMBX_LFILE_STATS *pLFileStats, bool bCombine) {
  if (pLFileStats && pLFileStats == s_pLFileStats) {
    (bCombine ? s_uiBlockCombines : s_uiBlockSplits)++;
    return;
  }
  pLFileStats->bHaveStats = 1;
  (bCombine ? pLFileStats->ui64BlockCombines : pLFileStats->ui64BlockSplits)++;
}
// The category a block counts in: header and free blocks in the database's
// records, B-tree blocks alone on their level as roots, other non-leaf
// blocks apart, everything else as leaves.
AMBX_BLOCKIO_STATS *MinimalUpperLayers::getBlockIOStatPtr(AMBX_DB_STATS *pDbStats,
                                                          AMBX_LFILE_STATS *pLFileStats,
                                                          const TKBYTE *pucBlkHdr) {
  const TKUINT uiType = btBlkType(pucBlkHdr);
  if (uiType == BLK_TYPE_FREE || uiType == BLK_TYPE_LFH) {
    pDbStats->bHaveStats = 1;
    return uiType == BLK_TYPE_FREE ? &pDbStats->AvailBlockStats : &pDbStats->LFHBlockStats;
  }
  if (!pLFileStats) {
    return nullptr;
  }
  pDbStats->bHaveStats = 1;
  pLFileStats->bHaveStats = 1;
  if (btIsTreeType(uiType)) {
    if (!btPrevBlk(pucBlkHdr) && !btNextBlk(pucBlkHdr)) {
      return &pLFileStats->RootBlockStats;
    }
    if (!btIsLeafType(uiType)) {
      return &pLFileStats->MiddleBlockStats;
    }
  }
  return &pLFileStats->LeafBlockStats;
}
void MinimalUpperLayers::addElapTime(F_TMSTAMP *pStartTime, TKUINT64 *pui64ElapMilli) {
  f_addElapsedTime(pStartTime, pui64ElapMilli);
}
void MinimalUpperLayers::statUpdate(AMBX_STATS *pSrcStats) {
  std::lock_guard<std::mutex> lock(g_statsMutex);
  auto it = g_blockRecords.find(pSrcStats);
  if (it == g_blockRecords.end()) {
    return;
  }
  AMBX_DB_STATS &src = it->second->db;
  addDbCounters(&g_merged.db, src);
  for (TKUINT ui = 0; ui < src.uiNumLFileStats; ui++) {
    const AMBX_LFILE_STATS &lf = src.pLFileStats[ui];
    AMBX_LFILE_STATS *pDest = lfileRecord(&g_merged.db, lf.ui64LFileNum, lf.ui32LfType);
    if (pDest) {
      pDest->bHaveStats |= lf.bHaveStats;
      addBlockIO(&pDest->RootBlockStats, lf.RootBlockStats);
      addBlockIO(&pDest->MiddleBlockStats, lf.MiddleBlockStats);
      addBlockIO(&pDest->LeafBlockStats, lf.LeafBlockStats);
      pDest->ui64BlockSplits += lf.ui64BlockSplits;
      pDest->ui64BlockCombines += lf.ui64BlockCombines;
    }
  }
  zeroDbCounters(&src);
}
void MinimalUpperLayers::statReset(AMBX_STATS *pStats, bool bFree) {
  {
    std::lock_guard<std::mutex> lock(g_statsMutex);
    auto it = g_blockRecords.find(pStats);
    if (it != g_blockRecords.end()) {
      if (bFree) {
        g_blockRecords.erase(it);
      } else {
        zeroDbCounters(&it->second->db);
      }
    }
  }
  F_UpperLayers::statReset(pStats, bFree);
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
bool MinimalUpperLayers::cachedNodeGetValueBytes(F_CachedNode *pRealNode, const TKBYTE **ppucValue,
                                                 TKUINT *puiLength) {
  FakeCachedNode *pNode = fake(pRealNode);
  if (!pNode || pNode->bStreamOnly) {
    return false;
  }
  *ppucValue = pNode->stored.data();
  *puiLength = static_cast<TKUINT>(pNode->stored.size());
  return true;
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

void minimalUpperResetStats() {
  std::lock_guard<std::mutex> lock(g_statsMutex);
  g_merged = BlockRecords{};
  g_merged.db.pLFileStats = g_merged.lfiles;
  g_merged.db.uiLFileStatArraySize = kLFileRoom;
  g_uiHandedOut = 0;
}

MinimalUpperStats minimalUpperMergedStats() {
  std::lock_guard<std::mutex> lock(g_statsMutex);
  MinimalUpperStats out;
  out.db = g_merged.db;
  out.db.pLFileStats = nullptr;
  out.db.uiLFileStatArraySize = 0;
  out.db.uiNumLFileStats = 0;
  out.lfiles.assign(g_merged.lfiles, g_merged.lfiles + g_merged.db.uiNumLFileStats);
  out.uiRecordsHandedOut = g_uiHandedOut;
  return out;
}

void minimalUpperHideCollection(TKUINT uiCollection) {
  g_hiddenCollection = uiCollection;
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
