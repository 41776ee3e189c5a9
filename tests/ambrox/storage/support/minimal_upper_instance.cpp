// The seam implementation of the storage test programs.
#include "minimal_upper.h"

IF_UpperLayers *ambGetUpperLayers() {
  static MinimalUpperLayers s_upper;
  return &s_upper;
}
