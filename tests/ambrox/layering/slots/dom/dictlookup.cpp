// A documents-layer file that retrieves a key through the interface of its
// handle instead of the layer's hook: the slot is the top handle's, so the
// call would go up and back down. The slot check must refuse it.
#include "ambrox/dom/documentdb.h"

RCODE dictLookupKey(F_DocumentDb *pDb, IF_DataVector *pSearch, IF_DataVector *pFound) {
  IF_Db *pIfDb = pDb;
  return pIfDb->keyRetrieve(AMBX_DICT_NAME_INDEX, pSearch, SEARCH_EXACT, pFound);
}
