// The storage tests' layer over the engine's seam implementation
// (F_UpperLayers, ambrox/upper_impl.h): it defines ambGetUpperLayers() for
// the storage test programs, counts the calls the tests watch (node caches
// and pools alive, cache reductions, background-indexing starts), feeds the
// B-tree a statistics record, and serves the roll-forward log writers the
// fake nodes of fake_node.h. Everything else, the dictionary included, is
// the library's.
#ifndef TESTS_AMBROX_STORAGE_SUPPORT_MINIMAL_UPPER_H
#define TESTS_AMBROX_STORAGE_SUPPORT_MINIMAL_UPPER_H

#include "ambrox/storage/upperlayers.h"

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

#endif
