// The seam calls of storage that change node values (the log replay and
// the maintenance documents): each is the DOM operation itself.
#include "ambrox/upper_impl.h"

#include "ambrox/dom/nodecache.h"
#include "ambrox/storage/database.h"

RCODE F_UpperLayers::nodeSetMetaValue(F_DOMNode *pNode, F_Db *pDb, TKUINT64 ui64Value) {
  return pNode->setMetaValue(pDb, ui64Value);
}

RCODE F_UpperLayers::nodeSetUINT64(F_DOMNode *pNode, F_Db *pDb, TKUINT64 ui64Value,
                                   TKUINT uiEncDefId) {
  return pNode->setNumber64(pDb, 0, ui64Value, uiEncDefId);
}

RCODE F_UpperLayers::nodeSetINT64(F_DOMNode *pNode, F_Db *pDb, TKINT64 i64Value,
                                  TKUINT uiEncDefId) {
  return pNode->setNumber64(pDb, i64Value, 0, uiEncDefId);
}

RCODE F_UpperLayers::nodeSetUTF8(F_DOMNode *pNode, F_Db *pDb, const void *pvValue, TKUINT uiLength,
                                 bool bLast, TKUINT uiEncDefId) {
  return pNode->setUTF8(pDb, static_cast<const TKBYTE *>(pvValue), uiLength, bLast, uiEncDefId);
}

RCODE F_UpperLayers::nodeSetBinary(F_DOMNode *pNode, F_Db *pDb, const void *pvValue,
                                   TKUINT uiLength, bool bLast, TKUINT uiEncDefId) {
  return pNode->setBinary(pDb, pvValue, uiLength, bLast, uiEncDefId);
}

RCODE F_UpperLayers::nodeSetAttrValueUTF8(F_DOMNode *pNode, F_Db *pDb, TKUINT uiAttrNameId,
                                          const TKBYTE *pucValue, TKUINT uiLength,
                                          TKUINT uiEncDefId) {
  return pNode->setAttributeValueText(pDb, uiAttrNameId, pucValue, uiLength, uiEncDefId);
}

RCODE F_UpperLayers::nodeSetAttrValueBinary(F_DOMNode *pNode, F_Db *pDb, TKUINT uiAttrNameId,
                                            const void *pvValue, TKUINT uiLength,
                                            TKUINT uiEncDefId) {
  return pNode->setAttributeValueBytes(pDb, uiAttrNameId, pvValue, uiLength, uiEncDefId);
}

RCODE F_UpperLayers::nodeSetAttrValueUINT64(F_DOMNode *pNode, F_Db *pDb, TKUINT uiAttrNameId,
                                            TKUINT64 ui64Value, TKUINT uiEncDefId) {
  return pNode->setAttributeValueNumber(pDb, uiAttrNameId, 0, ui64Value, uiEncDefId);
}

RCODE F_UpperLayers::nodeSetAttrValueINT64(F_DOMNode *pNode, F_Db *pDb, TKUINT uiAttrNameId,
                                           TKINT64 i64Value, TKUINT uiEncDefId) {
  return pNode->setAttributeValueNumber(pDb, uiAttrNameId, i64Value, 0, uiEncDefId);
}

RCODE F_UpperLayers::nodeClearValue(F_DOMNode *pNode, F_Db *pDb) {
  return pNode->clearNodeValue(pDb);
}
