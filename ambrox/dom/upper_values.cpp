// The seam call of storage that changes node values (the maintenance
// documents): the DOM operation itself.
#include "ambrox/upper_impl.h"

#include "ambrox/dom/nodecache.h"
#include "ambrox/storage/database.h"

RCODE F_UpperLayers::nodeSetAttrValueUINT64(F_DOMNode *pNode, F_Db *pDb, TKUINT uiAttrNameId,
                                            TKUINT64 ui64Value, TKUINT uiEncDefId) {
  return pNode->setAttributeValueNumber(pDb, uiAttrNameId, 0, ui64Value, uiEncDefId);
}
