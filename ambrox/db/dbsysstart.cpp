// The public entry to the engine: the system object is made here, at the
// top, as the class that adds the layers above storage; storage keeps the
// singleton, its lock and the start and stop of everything it owns.
#include "ambrox/db/dbsystem.h"

namespace {
F_StorageSystem *newDbSystem() {
  return new F_DbSystem;
}
} // namespace

RCODE AmbAllocDbSystem(IF_DbSystem **ppDbSystem) {
  // The seam's implementation registers the layers' callbacks (the replay
  // appliers, the database layers, the maintenance walk) when it is made:
  // made first, before anything of the system, so that no database ever
  // runs without them.
  (void)ambGetUpperLayers();
  return ambAcquireDbSystem(newDbSystem, ppDbSystem);
}
