// The seam calls of node access (storage/upperlayers.h): storage's commit
// and abort hooks, the node operations the maintenance code drives, and
// the handle's document slots.
#include "ambrox/dom/documentdb.h"
#include "ambrox/dom/nodeaccess.h"
#include "ambrox/dom/valueforms.h"
#include "ambrox/upper_impl.h"

// ---------------------------------------------------------------------------
// The changed-document list and pending input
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

bool F_UpperLayers::hasPendingInput(F_Database *pDatabase) {
  return pDatabase->m_pPendingInput != nullptr;
}

TKUINT F_UpperLayers::changedDocCount(F_NodeList *pList) {
  return pList ? pList->getCount() : 0;
}

void F_UpperLayers::changedDocFirst(F_NodeList *pList, TKUINT *puiCollection,
                                    TKUINT64 *pui64DocumentId) {
  if (!pList || !pList->getCount()) {
    *puiCollection = 0;
    *pui64DocumentId = 0;
    return;
  }
  *puiCollection = static_cast<TKUINT>(pList->item(0).ui64Collection);
  *pui64DocumentId = pList->item(0).ui64DocumentId;
}

RCODE F_UpperLayers::documentDone(F_StorageDb *pStorageDb, TKUINT uiCollection,
                                  TKUINT64 ui64DocumentId) {
  F_DocumentDb *pDb = ambDocumentDb(pStorageDb);
  return pDb->_documentDone(uiCollection, ui64DocumentId);
}

// ---------------------------------------------------------------------------
// Node access and the node edits of maintenance
// ---------------------------------------------------------------------------

RCODE F_UpperLayers::getNode(F_StorageDb *pStorageDb, TKUINT uiCollection, TKUINT64 ui64NodeId,
                             TKUINT uiFlags, F_DOMNode **ppNode) {
  F_DocumentDb *pDb = ambDocumentDb(pStorageDb);
  return pDb->getNode(uiCollection, ui64NodeId, uiFlags, ppNode);
}

RCODE F_UpperLayers::getDocument(F_StorageDb *pStorageDb, TKUINT uiCollection, TKUINT uiFlags,
                                 TKUINT64 ui64DocumentId, IF_DOMNode **ppDocument) {
  F_DocumentDb *pDb = ambDocumentDb(pStorageDb);
  return pDb->getDocument(uiCollection, uiFlags, ui64DocumentId,
                          reinterpret_cast<F_DOMNode **>(ppDocument));
}

RCODE F_UpperLayers::getAttribute(F_StorageDb *pStorageDb, TKUINT uiCollection,
                                  TKUINT64 ui64ElementId, TKUINT uiAttrNameId,
                                  IF_DOMNode **ppAttr) {
  F_DocumentDb *pDb = ambDocumentDb(pStorageDb);
  return pDb->getAttribute(uiCollection, ui64ElementId, uiAttrNameId,
                           reinterpret_cast<F_DOMNode **>(ppAttr));
}

RCODE F_UpperLayers::createRootNode(F_StorageDb *pStorageDb, TKUINT uiCollection, TKUINT uiNameId,
                                    TKUINT uiNodeType, F_DOMNode **ppNewNode,
                                    TKUINT64 *pui64NodeId) {
  F_DocumentDb *pDb = ambDocumentDb(pStorageDb);
  return pDb->createRootNode(uiCollection, uiNameId, static_cast<eDomNodeType>(uiNodeType),
                             ppNewNode, pui64NodeId);
}

RCODE F_UpperLayers::nodeAddModeFlags(F_DOMNode *pNode, F_StorageDb *pStorageDb, TKUINT uiFlags) {
  F_DocumentDb *pDb = ambDocumentDb(pStorageDb);
  return pNode->addModeFlags(pDb, uiFlags);
}

RCODE F_UpperLayers::nodeRemoveModeFlags(F_DOMNode *pNode, F_StorageDb *pStorageDb,
                                         TKUINT uiFlags) {
  F_DocumentDb *pDb = ambDocumentDb(pStorageDb);
  return pNode->removeModeFlags(pDb, uiFlags);
}

RCODE F_UpperLayers::nodeCreateAttribute(F_DOMNode *pNode, F_StorageDb *pStorageDb, TKUINT uiNameId,
                                         IF_DOMNode **ppAttr) {
  F_DocumentDb *pDb = ambDocumentDb(pStorageDb);
  return pNode->createAttribute(pDb, uiNameId, ppAttr);
}

void F_UpperLayers::releaseNode(F_DOMNode **ppNode) {
  if (*ppNode) {
    (*ppNode)->Release();
    *ppNode = nullptr;
  }
}
