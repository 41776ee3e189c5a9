// The engine's implementation of the seam through which storage calls the
// layers above it (storage/upperlayers.h).
//
// One class, F_UpperLayers, holds every call; each hands out an object the
// layer that owns it makes (the documents layer's node cache as the cache
// budget's client and its directory of logical files). Every layer is built:
// no call is left pending. This is glue of the top: no file below ambrox/db/
// includes it.
//
// Selection: ambGetUpperLayers() is defined alone in ambrox/db/upper_select.cpp
// and returns one process-wide F_UpperLayers. A program that defines its own
// ambGetUpperLayers() (the storage tests, which derive from this class to
// count calls and serve fake nodes) never pulls that member out of the
// library, so there is no switch at run time.
//
// Threading: the class keeps no state; every call may come from any thread
// and takes the locks its documentation in upperlayers.h names.
#ifndef AMBROX_DB_UPPER_IMPL_H
#define AMBROX_DB_UPPER_IMPL_H

#include "ambrox/storage/upperlayers.h"

class F_UpperLayers : public IF_UpperLayers {
public:
  // The log replay's appliers (storage/rflapplier.h) and the callbacks of
  // storage's create, open and close (storage/dblayers.h) come with the
  // layers: every seam implementation, the engine's and the tests', is made
  // before any database opens. A test layer may register stand-ins after
  // this. The body is ambrox/db/upper_layers.cpp.
  F_UpperLayers();
  ~F_UpperLayers() override {}

  // The node cache as the cache budget's client (which makes the manager
  // and the pool): ambNodeCacheBudget(), ambrox/dom/upper_nodecache.cpp.
  IF_CacheBudgetClient *cacheBudgetClient() override;

  // The directory of logical files over the dictionary versions:
  // ambLFileDirectory(), ambrox/dom/upper_dict.cpp.
  IF_LFileDirectory *lfileDirectory() override;
};

#endif // AMBROX_DB_UPPER_IMPL_H
