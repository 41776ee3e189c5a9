// The storage tests' stand-in for the layers above storage: a node cache
// that holds no nodes, hooks that do nothing, statistics that keep only the
// collecting flag and the times, and a dictionary that knows only the
// reserved collections and indexes.
#ifndef TESTS_AMBROX_STORAGE_SUPPORT_MINIMAL_UPPER_H
#define TESTS_AMBROX_STORAGE_SUPPORT_MINIMAL_UPPER_H

#include "ambrox/storage/upperlayers.h"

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
