// The seam's saved-query call: storage trims the list through it.
#include "ambrox/upper_impl.h"

#include "ambrox/query/indexdb.h"
#include "ambrox/query/stats.h"

void F_UpperLayers::freeSavedQueries(bool bMutexHeld) {
  ambFreeSavedQueries(bMutexHeld);
}
