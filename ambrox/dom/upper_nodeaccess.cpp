// The seam calls of node access (storage/upperlayers.h): the database's
// changed-document list, made with the database object and released in its
// teardown.
#include "ambrox/dom/documentdb.h"
#include "ambrox/dom/nodeaccess.h"
#include "ambrox/dom/valueforms.h"
#include "ambrox/upper_impl.h"

// ---------------------------------------------------------------------------
// The changed-document list
// ---------------------------------------------------------------------------

RCODE F_UpperLayers::allocChangedDocList(F_NodeList **ppList) {
  *ppList = f_new F_NodeList;
  return *ppList ? TK_OK : TK_ERR_MEM;
}

void F_UpperLayers::releaseChangedDocList(F_NodeList **ppList) {
  if (*ppList) {
    (*ppList)->Release();
    *ppList = nullptr;
  }
}
