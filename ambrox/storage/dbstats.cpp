// Binding statistics records to a handle or the checkpoint thread, choosing
// the record a block counts in, and counting a transaction's end.
#include "ambrox/storage/dbstats.h"

#include "ambrox/storage/block.h"
#include "ambrox/storage/database.h"
#include "ambrox/storage/lfile.h"
#include "ambrox/storage/stats.h"
#include "ambrox/storage/storagesystem.h"
#include "umbo/btree/btformat.h"

// Gives each counting site the record to count in, or null when there is nothing to count.
// F_StorageDb::bindStats keeps the handle's record in m_pDbStats, and endTransStats later counts
// the transaction there and merges m_Stats through ambStatUpdate. The system's collecting state is
// copied under hStatsMutex, which is released before the private block is touched.
AMBX_DB_STATS *ambBindStats(AMBX_STATS *pStats, F_Database *pDatabase) {
  AMBX_SYS_DATA &sd = gv_AmbxSysData;
  f_mutexLock(sd.hStatsMutex);
  const bool bCollecting = sd.Stats.bCollectingStats != 0;
  const TKUINT64 ui64SysStart = sd.Stats.ui64StartTime;
  f_mutexUnlock(sd.hStatsMutex);
  if (!bCollecting) {
    return nullptr;
  }
  if (!pStats->bCollectingStats) {
    pStats->bCollectingStats = 1;
    ambStatReset(pStats, true);
  } else if (pStats->ui64StartTime < ui64SysStart) {
    // The comparison is strict: a block started at 100 is reset when the system started at 200,
    // while one started at 200 keeps its counts.
    ambStatReset(pStats, false);
  }
  AMBX_DB_STATS *pDbStats = nullptr;
  if (ambStatGetDb(pStats, pDatabase, 0, &pDbStats, nullptr, nullptr) != TK_OK) {
    return nullptr;
  }
  return pDbStats;
}

AMBX_BLOCKIO_STATS *ambBlockIOStats(AMBX_DB_STATS *pDbStats, AMBX_LFILE_STATS *pLFileStats,
                                    const TKBYTE *pucBlk) {
  if (!pDbStats) {
    return nullptr;
  }
  // The logical file number and index flag are read only from blocks of a tree type; a failed
  // lookup still goes on with a null record.
  if (!pLFileStats && btIsTreeType(btBlkType(pucBlk))) {
    if (ambStatGetLFile(pDbStats, btLfNum(pucBlk),
                        (btTreeFlags(pucBlk) & BT_FLAG_INDEX) ? AMB_LF_INDEX : AMB_LF_COLLECTION, 0,
                        &pLFileStats, nullptr, nullptr) != TK_OK) {
      pLFileStats = nullptr;
    }
  }
  return ambGetBlockIOStatPtr(pDbStats, pLFileStats, pucBlk);
}

void F_StorageDb::bindStats(bool bTransBegin) {
  m_pDbStats = ambBindStats(&m_Stats, m_pDatabase);
  // endTransStats measures elapsed time from this stamp.
  if (m_pDbStats && bTransBegin) {
    f_timeGetTimeStamp(&m_TransStartStamp);
  }
}

void F_StorageDb::endTransStats(eDbTransType eTransType, bool bCommitted) {
  AMBX_DB_STATS *pDbStats = m_pDbStats;
  if (!pDbStats) {
    return;
  }
  pDbStats->bHaveStats = 1;
  // A read transaction counts the same whatever bCommitted says; an aborted update adds no time.
  if (eTransType == AMBX_READ_TRANS) {
    pDbStats->ui64ReadTransactions++;
    ambAddElapTime(&m_TransStartStamp, &pDbStats->ui64ReadTransMilli);
  } else if (bCommitted) {
    pDbStats->ui64UpdateTransCommits++;
    ambAddElapTime(&m_TransStartStamp, &pDbStats->ui64UpdateTransCommitMilli);
  } else {
    pDbStats->ui64UpdateTransAborts++;
  }
  // A merge that fails leaves the handle's counts for its next merge.
  (void)ambStatUpdate(&m_Stats);
}
