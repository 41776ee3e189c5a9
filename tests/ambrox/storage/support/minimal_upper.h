// The storage tests' layer over the engine's seam implementation
// (F_UpperLayers, ambrox/upper_impl.h): it counts the calls the tests watch
// (node caches and pools alive, cache reductions, background-indexing
// starts), hands out statistics records that storage counts into, lets a
// test hide a collection from the dictionary, serves the roll-forward log
// writers the fake nodes of fake_node.h, and gives index trees no key
// comparer. Everything else, the dictionary included, is the library's.
#ifndef TESTS_AMBROX_STORAGE_SUPPORT_MINIMAL_UPPER_H
#define TESTS_AMBROX_STORAGE_SUPPORT_MINIMAL_UPPER_H

#include "ambrox/upper_impl.h"

#include <vector>

// The layer itself. The storage test programs get it from
// ambGetUpperLayers() (minimal_upper_instance.cpp); a test program with a
// seam layer of its own derives from it and defines its own
// ambGetUpperLayers() instead.
class MinimalUpperLayers : public F_UpperLayers {
public:
  // ---- Counted ----
  RCODE allocNodeCacheMgr(F_NodeCacheMgr **pp) override;
  void releaseNodeCacheMgr(F_NodeCacheMgr **pp) override;
  RCODE allocNodePool(F_NodePool **pp) override;
  void releaseNodePool(F_NodePool **pp) override;
  void nodeCacheReduce(F_NodeCacheMgr *p) override;
  RCODE startBackgroundIndexing(F_Db *pDb) override;

  // ---- A collection the dictionary denies ----
  RCODE dictGetCollection(F_Dict *pDict, TKUINT uiCollection, F_COLLECTION **ppCollection,
                          bool bAnyState) override;

  // ---- Statistics records (see minimalUpperMergedStats below) ----
  RCODE statGetDb(AMBX_STATS *pStats, F_Database *pDatabase, TKUINT uiLowStart,
                  AMBX_DB_STATS **ppDbStats, TKUINT *puiDBAllocSeq, TKUINT *puiDbTblPos) override;
  AMBX_LFILE_STATS *statGetLFile(AMBX_DB_STATS *pDbStats, TKUINT uiLFileNum,
                                 TKUINT uiLfType) override;
  AMBX_LFILE_STATS *getLFileStatPtr(F_Db *pDb, LFILE *pLFile) override;
  void statCountBlockChange(AMBX_LFILE_STATS *pLFileStats, bool bCombine) override;
  AMBX_BLOCKIO_STATS *getBlockIOStatPtr(AMBX_DB_STATS *pDbStats, AMBX_LFILE_STATS *pLFileStats,
                                        const TKBYTE *pucBlkHdr) override;
  void addElapTime(F_TMSTAMP *pStartTime, TKUINT64 *pui64ElapMilli) override;
  void statUpdate(AMBX_STATS *pSrcStats) override;
  void statReset(AMBX_STATS *pStats, bool bFree) override;

  // ---- Node values: the tests' fakes (fake_node.h); null does not exist ----
  RCODE cachedNodeGetIStream(F_CachedNode *pNode, F_Db *pDb, F_NodeBufferIStream *pStackStream,
                             IF_PosIStream **ppIStream, TKUINT *puiDataType,
                             TKUINT *puiStorageLength) override;
  RCODE cachedNodeGetRawIStream(F_CachedNode *pNode, F_Db *pDb, IF_PosIStream **ppIStream) override;
  bool cachedNodeGetValueBytes(F_CachedNode *pNode, const TKBYTE **ppucValue,
                               TKUINT *puiLength) override;
  F_AttrItem *cachedNodeGetAttribute(F_CachedNode *pNode, TKUINT uiAttrNameId,
                                     TKUINT *puiInsertPos) override;
  void cachedNodeGetIds(F_CachedNode *pNode, TKUINT *puiCollection, TKUINT64 *pui64NodeId,
                        TKUINT *puiEncDefId) override;
  void attrItemGetValue(F_AttrItem *pAttrItem, TKUINT *puiEncDefId, TKUINT *puiIVLen,
                        TKUINT *puiDecryptedLen, const TKBYTE **ppucValue,
                        TKUINT *puiValueLen) override;

  // ---- Index keys ----
  // Success and no comparer, so that test index trees order their keys
  // bytewise (a comparer that called different keys equal would send the
  // tree's searches to wrong entries).
  RCODE allocIXKeyCompare(F_Db *pDb, IXD *pIxd, IF_ResultSetCompare **ppCompare) override;
};

// Calls the test layer has seen (for tests of the system object).
struct MinimalUpperCounts {
  TKUINT uiNodeCachesAlive; // node cache managers not yet released
  TKUINT uiNodePoolsAlive;
  TKUINT uiReduceCalls;
  TKUINT uiIndexingStarts; // startBackgroundIndexing calls
};
MinimalUpperCounts minimalUpperCounts();

// A statistics record getLFileStatPtr hands out for every logical file
// (null, the default, leaves the choice to the records below) and the split
// and combine counts the B-tree reported for it since it was set.
void minimalUpperSetLFileStats(AMBX_LFILE_STATS *pLFileStats);
TKUINT minimalUpperBlockSplits();
TKUINT minimalUpperBlockCombines();

// Statistics: while the engine collects (IF_DbSystem::startStats), every
// statistics block that asks gets a database record of its own with room
// for 16 logical files, found or added by number and type; a block's merge
// adds its counters into one set of merged totals (all databases, all
// blocks) and zeroes them.
struct MinimalUpperStats {
  AMBX_DB_STATS db;                     // merged counters (no name, no array)
  std::vector<AMBX_LFILE_STATS> lfiles; // merged logical-file records
  TKUINT uiRecordsHandedOut;            // database records made since the reset
  const AMBX_LFILE_STATS *lfile(TKUINT64 ui64Num, TKUINT32 ui32Type) const {
    for (const AMBX_LFILE_STATS &lf : lfiles) {
      if (lf.ui64LFileNum == ui64Num && lf.ui32LfType == ui32Type) {
        return &lf;
      }
    }
    return nullptr;
  }
};
// Forgets the merged totals and the count of records handed out.
void minimalUpperResetStats();
MinimalUpperStats minimalUpperMergedStats();

// Makes the dictionary deny a collection number (DB_ERR_BAD_COLLECTION from
// dictGetCollection), as it does for one that was deleted; 0 ends that.
void minimalUpperHideCollection(TKUINT uiCollection);

#endif
