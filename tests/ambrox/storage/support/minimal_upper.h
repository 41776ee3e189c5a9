// The storage tests' layer over the engine's seam implementation
// (F_UpperLayers, ambrox/upper_impl.h): it defines ambGetUpperLayers() for
// the storage test programs, counts the calls the tests watch (node caches
// and pools alive, cache reductions, background-indexing starts), hands out
// statistics records that storage counts into, lets a test hide a
// collection from the dictionary, and serves the roll-forward log writers
// the fake nodes of fake_node.h. Everything else, the dictionary included,
// is the library's.
#ifndef TESTS_AMBROX_STORAGE_SUPPORT_MINIMAL_UPPER_H
#define TESTS_AMBROX_STORAGE_SUPPORT_MINIMAL_UPPER_H

#include "ambrox/storage/upperlayers.h"

#include <vector>

// Calls the test layer has seen (for tests of the system object).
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

// Statistics: while the engine collects (IF_DbSystem::startStats), every
// statistics block that asks gets a database record of its own with room
// for 16 logical files, found or added by number and type; a block's merge
// adds its counters into one set of merged totals (all databases, all
// blocks) and zeroes them. The B-tree's split and combine counts go into
// the logical file's record unless a record was set above.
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
