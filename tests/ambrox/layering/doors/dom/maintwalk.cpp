// A documents-layer file that ends the transaction of its walk through the
// handle's door instead of the layer's own commit: the door's body is the
// top handle's, so the call would run the layers above from below without
// the interface's checks. The door check must refuse it.
#include "ambrox/dom/documentdb.h"

RCODE maintWalkEnd(F_DocumentDb *pDb) {
  return pDb->commitTrans(0, false, nullptr);
}
