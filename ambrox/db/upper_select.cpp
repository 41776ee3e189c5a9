// The engine's choice of the seam implementation, alone in its file: a
// program that defines its own ambGetUpperLayers() (the storage tests) never
// pulls this member out of the library.
#include "ambrox/db/upper_impl.h"

IF_UpperLayers *ambGetUpperLayers() {
  // Never destroyed: a process that exits without shutting the engine down
  // still has its cache threads running while static objects are destroyed,
  // and they call through this object until the very end.
  static F_UpperLayers *const s_pUpperLayers = new F_UpperLayers;
  return s_pUpperLayers;
}
