// The storage tests' layer over the engine's seam implementation
// (F_UpperLayers, ambrox/upper_impl.h): it counts the calls the tests watch
// (node caches and pools alive, cache reductions, background-indexing
// starts), lets a test hide a collection from the dictionary, and gives
// index trees no key comparer. Everything else, the dictionary included, is the library's.
#ifndef TESTS_AMBROX_STORAGE_SUPPORT_MINIMAL_UPPER_H
#define TESTS_AMBROX_STORAGE_SUPPORT_MINIMAL_UPPER_H

#include "ambrox/db/db.h"
#include "ambrox/upper_impl.h"

// The layer itself. The storage test programs get it from
// ambGetUpperLayers() (minimal_upper_instance.cpp); a test program with a
// seam layer of its own derives from it and defines its own
// ambGetUpperLayers() instead.
class MinimalUpperLayers : public F_UpperLayers {
public:
  // ---- Counted ----
  // The library's node cache behind a client that counts (see
  // minimalUpperCounts), or the one a test set (minimalUpperSetBudgetClient).
  IF_CacheBudgetClient *cacheBudgetClient() override;
  RCODE startBackgroundIndexing(F_StorageDb *pDb) override;

  // ---- A collection the dictionary denies ----
  RCODE dictGetCollection(F_Dict *pDict, TKUINT uiCollection, F_COLLECTION **ppCollection,
                          bool bAnyState) override;

  // ---- Index keys ----
  // Success and no comparer, so that test index trees order their keys
  // bytewise (a comparer that called different keys equal would send the
  // tree's searches to wrong entries).
  RCODE allocIXKeyCompare(F_StorageDb *pDb, IXD *pIxd, IF_ResultSetCompare **ppCompare) override;
};

// Calls the test layer has seen (for tests of the system object).
struct MinimalUpperCounts {
  TKUINT uiNodeCachesAlive; // node cache managers not yet released
  TKUINT uiNodePoolsAlive;
  TKUINT uiReduceCalls;
  TKUINT uiIndexingStarts; // startBackgroundIndexing calls
};
MinimalUpperCounts minimalUpperCounts();

// Puts a test's own cache budget client in place of the counting one (null
// restores it). A test that sets one restores it before the engine shuts
// down, or the library's node cache is never released.
void minimalUpperSetBudgetClient(IF_CacheBudgetClient *pClient);

// Makes the dictionary deny a collection number (DB_ERR_BAD_COLLECTION from
// dictGetCollection), as it does for one that was deleted; 0 ends that.
void minimalUpperHideCollection(TKUINT uiCollection);

#endif
