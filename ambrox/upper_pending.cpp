// The seam calls whose layer has not been built yet. Each answer is what is
// true while the layer is missing: no key reference or background build
// exists. What would have to change a node's tree or value, a definition or
// a key is refused with TK_ERR_UNSUPPORTED.
//
// When a layer lands, the bodies of its calls move from here into the
// layer's folder; this file goes when it is empty.
#include "ambrox/upper_impl.h"

#include "ambrox/storage/dbsystem.h"

#include <cstring>

// ---------------------------------------------------------------------------
// IF_DbSystem operations of the layers above
// ---------------------------------------------------------------------------

RCODE F_UpperLayers::dbRebuild(const char *, const char *, const char *, const char *, const char *,
                               const char *, const char *, AMBX_CREATE_OPTS *, TKUINT64 *,
                               TKUINT64 *, TKUINT64 *, IF_DbRebuildStatus *) {
  return TK_ERR_UNSUPPORTED;
}
