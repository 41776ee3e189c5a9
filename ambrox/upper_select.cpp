// The engine's choice of the seam implementation, alone in its file: a
// program that defines its own ambGetUpperLayers() (the storage tests) never
// pulls this member out of the library.
#include "ambrox/upper_impl.h"

IF_UpperLayers *ambGetUpperLayers() {
  static F_UpperLayers s_upperLayers;
  return &s_upperLayers;
}
