// The engine's implementation of the seam through which storage calls the
// layers above it (storage/upperlayers.h).
//
// One class, F_UpperLayers, holds every call. Its bodies live with the layer
// that owns them: the documents layer's in ambrox/dom/, the indexing and
// query layer's in ambrox/query/. Every layer is built: no call is left
// pending.
//
// Selection: ambGetUpperLayers() is defined alone in ambrox/upper_select.cpp
// and returns one process-wide F_UpperLayers. A program that defines its own
// ambGetUpperLayers() (the storage tests, which derive from this class to
// count calls and serve fake nodes) never pulls that member out of the
// library, so there is no switch at run time.
//
// Threading: the class keeps no state; every call may come from any thread
// and takes the locks its documentation in upperlayers.h names.
#ifndef AMBROX_UPPER_IMPL_H
#define AMBROX_UPPER_IMPL_H

#include "ambrox/storage/lfiledir.h"
#include "ambrox/storage/upperlayers.h"

// The directory of logical files over the dictionary versions: its lookups,
// walks, names, encryption answers and an update transaction's own copy live
// with the dictionary (dom/upper_dict.cpp), its key comparer with the index keys
// (query/upper_query.cpp). No state; one object per process.
class F_LFileDirectory : public IF_LFileDirectory {
public:
  RCODE lookup(F_Dict *pDict, bool bIndex, TKUINT uiLfNum, AMB_LFILE_ENTRY *pEntry) override;
  bool next(F_Dict *pDict, bool bIndex, TKUINT uiLfNum, AMB_LFILE_ENTRY *pEntry) override;
  RCODE encDefId(F_Dict *pDict, bool bIndex, TKUINT uiLfNum, TKUINT *puiEncDefId) override;
  RCODE encDefExists(F_Dict *pDict, TKUINT uiEncDefId) override;
  RCODE name(F_StorageDb *pDb, bool bIndex, TKUINT uiLfNum, char *pszName,
             TKUINT *puiBufSize) override;
  RCODE allocKeyCompare(F_StorageDb *pDb, IXD *pIxd, IF_ResultSetCompare **ppCompare) override;
  RCODE ownCopy(F_StorageDb *pDb) override;
};

class F_UpperLayers : public IF_UpperLayers {
public:
  // The log replay's appliers (storage/rflapplier.h) and the callbacks of
  // storage's create, open and close (storage/dblayers.h) come with the
  // layers: every seam implementation, the engine's and the tests', is made
  // before any database opens. A test layer may register stand-ins after
  // this. The body is ambrox/upper_layers.cpp: this header is included by
  // the layers whose calls it holds, and includes nothing of them.
  F_UpperLayers();
  ~F_UpperLayers() override {}

  // ==== Documents layer: node cache (ambrox/dom/upper_nodecache.cpp) ====

  // The node cache as the cache budget's client (which makes the manager
  // and the pool).
  IF_CacheBudgetClient *cacheBudgetClient() override;

  // ==== Documents layer: dictionary (ambrox/dom/upper_dict.cpp) ====

  // The directory of logical files (one F_LFileDirectory).
  IF_LFileDirectory *lfileDirectory() override;
};

#endif // AMBROX_UPPER_IMPL_H
