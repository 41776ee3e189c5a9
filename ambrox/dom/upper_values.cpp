// The seam call of storage that changes node values (the maintenance
// documents): the DOM operation itself.
#include "ambrox/upper_impl.h"

#include "ambrox/dom/documentdb.h"
#include "ambrox/dom/nodecache.h"

RCODE F_UpperLayers::nodeSetAttrValueUINT64(F_DOMNode *pNode, F_StorageDb *pStorageDb,
                                            TKUINT uiAttrNameId, TKUINT64 ui64Value,
                                            TKUINT uiEncDefId) {
  F_DocumentDb *pDb = ambDocumentDb(pStorageDb);
  return pNode->setAttributeValueNumber(pDb, uiAttrNameId, 0, ui64Value, uiEncDefId);
}
