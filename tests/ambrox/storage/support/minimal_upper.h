// The storage tests' layer over the engine's seam implementation
// (F_UpperLayers, ambrox/db/upper_impl.h): it counts the calls the tests watch
// (node caches and pools alive, cache reductions, background-indexing
// starts), lets a test hide a collection from the dictionary, and gives
// index trees no key comparer. Everything else, the dictionary included, is the library's.
#ifndef TESTS_AMBROX_STORAGE_SUPPORT_MINIMAL_UPPER_H
#define TESTS_AMBROX_STORAGE_SUPPORT_MINIMAL_UPPER_H

#include "ambrox/db/db.h"
#include "ambrox/db/upper_impl.h"
#include "ambrox/storage/dblayers.h"
#include "ambrox/storage/lfiledir.h"

class MinimalUpperLayers;

// The library's directory of logical files as the test layer shows it: the
// hidden collection unknown to lookups, and the layer's key comparers.
class MinimalLFileDirectory final : public IF_LFileDirectory {
public:
  MinimalLFileDirectory(MinimalUpperLayers *pLayer, IF_LFileDirectory *pLibrary)
      : m_pLayer(pLayer), m_pLibrary(pLibrary) {}
  RCODE lookup(F_Dict *pDict, bool bIndex, TKUINT uiLfNum, AMB_LFILE_ENTRY *pEntry) override;
  bool next(F_Dict *pDict, bool bIndex, TKUINT uiLfNum, AMB_LFILE_ENTRY *pEntry) override {
    return m_pLibrary->next(pDict, bIndex, uiLfNum, pEntry);
  }
  RCODE encDefId(F_Dict *pDict, bool bIndex, TKUINT uiLfNum, TKUINT *puiEncDefId) override {
    return m_pLibrary->encDefId(pDict, bIndex, uiLfNum, puiEncDefId);
  }
  RCODE encDefExists(F_Dict *pDict, TKUINT uiEncDefId) override {
    return m_pLibrary->encDefExists(pDict, uiEncDefId);
  }
  RCODE name(F_StorageDb *pDb, bool bIndex, TKUINT uiLfNum, char *pszName,
             TKUINT *puiBufSize) override {
    return m_pLibrary->name(pDb, bIndex, uiLfNum, pszName, puiBufSize);
  }
  RCODE allocKeyCompare(F_StorageDb *pDb, IXD *pIxd, IF_ResultSetCompare **ppCompare) override;
  RCODE ownCopy(F_StorageDb *pDb) override { return m_pLibrary->ownCopy(pDb); }

private:
  MinimalUpperLayers *m_pLayer;
  IF_LFileDirectory *m_pLibrary;
};

// The layer itself. The storage test programs get it from
// ambGetUpperLayers() (minimal_upper_instance.cpp); a test program with a
// seam layer of its own derives from it and defines its own
// ambGetUpperLayers() instead. Making it registers the library's database
// layers (storage/dblayers.h) behind ones that count.
class MinimalUpperLayers : public F_UpperLayers {
public:
  MinimalUpperLayers();

  // ---- Counted ----
  // The library's node cache behind a client that counts (see
  // minimalUpperCounts), or the one a test set (minimalUpperSetBudgetClient).
  IF_CacheBudgetClient *cacheBudgetClient() override;

  // The directory of logical files storage asks (MinimalLFileDirectory, or
  // the one a test set with minimalUpperSetDirectory).
  IF_LFileDirectory *lfileDirectory() override;

  // ---- Index keys ----
  // Success and no comparer, so that test index trees order their keys
  // bytewise (a comparer that called different keys equal would send the
  // tree's searches to wrong entries).
  // The directory's comparers; a test layer may refuse some.
  virtual RCODE allocKeyCompare(F_StorageDb *pDb, IXD *pIxd, IF_ResultSetCompare **ppCompare);

private:
  MinimalLFileDirectory m_directory{this, F_UpperLayers::lfileDirectory()};
};

// Calls the test layer has seen (for tests of the system object).
struct MinimalUpperCounts {
  TKUINT uiNodeCachesAlive; // node cache managers not yet released
  TKUINT uiNodePoolsAlive;
  TKUINT uiReduceCalls;
  TKUINT uiIndexingStarts; // startDatabaseWork calls (background builds)
};
MinimalUpperCounts minimalUpperCounts();

// Puts a test's own cache budget client in place of the counting one (null
// restores it). A test that sets one restores it before the engine shuts
// down, or the library's node cache is never released.
void minimalUpperSetBudgetClient(IF_CacheBudgetClient *pClient);

// Puts a test's own directory of logical files in place of the library's
// (null restores it): storage then sees only the trees it knows.
void minimalUpperSetDirectory(IF_LFileDirectory *pDirectory);

// Makes the directory's lookup deny a collection number
// (DB_ERR_BAD_COLLECTION), as the dictionary does for one that was deleted;
// 0 ends that.
void minimalUpperHideCollection(TKUINT uiCollection);

#endif
