// The seam's statistics calls: storage finds, counts into, merges, copies
// and resets the records of query/stats.h through them.
#include "ambrox/upper_impl.h"

#include "ambrox/query/stats.h"
#include "ambrox/storage/database.h"

void F_UpperLayers::statReset(AMBX_STATS *pStats, bool bFree) {
  ambStatReset(pStats, bFree);
}

RCODE F_UpperLayers::statCopy(AMBX_STATS *pDestStats, AMBX_STATS *pSrcStats) {
  return ambStatCopy(pDestStats, pSrcStats);
}

void F_UpperLayers::statUpdate(AMBX_STATS *pSrcStats) {
  // A merge that fails leaves the handle's counts for its next merge.
  (void)ambStatUpdate(pSrcStats);
}

RCODE F_UpperLayers::statGetDb(AMBX_STATS *pStats, F_Database *pDatabase, TKUINT uiLowStart,
                               AMBX_DB_STATS **ppDbStats, TKUINT *puiDBAllocSeq,
                               TKUINT *puiDbTblPos) {
  TKUINT64 ui64AllocSeq = 0;
  RCODE rc = ambStatGetDb(pStats, pDatabase, uiLowStart, ppDbStats, &ui64AllocSeq, puiDbTblPos);
  if (rc == TK_OK && puiDBAllocSeq) {
    *puiDBAllocSeq = static_cast<TKUINT>(ui64AllocSeq);
  }
  return rc;
}

AMBX_LFILE_STATS *F_UpperLayers::statGetLFile(AMBX_DB_STATS *pDbStats, TKUINT uiLFileNum,
                                              TKUINT uiLfType) {
  AMBX_LFILE_STATS *pLFileStats = nullptr;
  if (ambStatGetLFile(pDbStats, uiLFileNum, static_cast<TKUINT32>(uiLfType), 0, &pLFileStats,
                      nullptr, nullptr) != TK_OK) {
    return nullptr;
  }
  return pLFileStats;
}

AMBX_LFILE_STATS *F_UpperLayers::getLFileStatPtr(F_Db *pDb, LFILE *pLFile) {
  return pDb->getLFileStatPtr(pLFile);
}

void F_UpperLayers::statCountBlockChange(AMBX_LFILE_STATS *pLFileStats, bool bCombine) {
  pLFileStats->bHaveStats = 1;
  (bCombine ? pLFileStats->ui64BlockCombines : pLFileStats->ui64BlockSplits)++;
}

AMBX_BLOCKIO_STATS *F_UpperLayers::getBlockIOStatPtr(AMBX_DB_STATS *pDbStats,
                                                     AMBX_LFILE_STATS *pLFileStats,
                                                     const TKBYTE *pucBlkHdr) {
  return ambGetBlockIOStatPtr(pDbStats, pLFileStats, pucBlkHdr);
}

void F_UpperLayers::addElapTime(F_TMSTAMP *pStartTime, TKUINT64 *pui64ElapMilli) {
  ambAddElapTime(pStartTime, pui64ElapMilli);
}

void F_UpperLayers::freeSavedQueries(bool bMutexHeld) {
  ambFreeSavedQueries(bMutexHeld);
}
