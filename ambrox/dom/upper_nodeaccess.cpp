// The seam calls of node access (storage/upperlayers.h): storage's commit
// and abort hooks, the node operations the maintenance code drives, and
// the handle's document slots.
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

void F_UpperLayers::endPendingInput(F_Database *pDatabase) {
  pDatabase->endPendingInput();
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

void F_UpperLayers::changedDocClear(F_NodeList *pList) {
  if (pList) {
    pList->clearNodes();
  }
}

RCODE F_UpperLayers::documentDone(F_Db *pDb, TKUINT uiCollection, TKUINT64 ui64DocumentId) {
  return pDb->_documentDone(uiCollection, ui64DocumentId);
}

RCODE F_UpperLayers::flushDirtyNodes(F_Db *pDb) {
  return pDb->flushDirtyNodes();
}

// ---------------------------------------------------------------------------
// Node access and the node edits of maintenance
// ---------------------------------------------------------------------------

RCODE F_UpperLayers::getNode(F_Db *pDb, TKUINT uiCollection, TKUINT64 ui64NodeId, TKUINT uiFlags,
                             F_DOMNode **ppNode) {
  return pDb->getNode(uiCollection, ui64NodeId, uiFlags, ppNode);
}

RCODE F_UpperLayers::getDocument(F_Db *pDb, TKUINT uiCollection, TKUINT uiFlags,
                                 TKUINT64 ui64DocumentId, IF_DOMNode **ppDocument) {
  return pDb->getDocument(uiCollection, uiFlags, ui64DocumentId,
                          reinterpret_cast<F_DOMNode **>(ppDocument));
}

RCODE F_UpperLayers::getAttribute(F_Db *pDb, TKUINT uiCollection, TKUINT64 ui64ElementId,
                                  TKUINT uiAttrNameId, IF_DOMNode **ppAttr) {
  return pDb->getAttribute(uiCollection, ui64ElementId, uiAttrNameId,
                           reinterpret_cast<F_DOMNode **>(ppAttr));
}

RCODE F_UpperLayers::createRootNode(F_Db *pDb, TKUINT uiCollection, TKUINT uiNameId,
                                    TKUINT uiNodeType, F_DOMNode **ppNewNode,
                                    TKUINT64 *pui64NodeId) {
  return pDb->createRootNode(uiCollection, uiNameId, static_cast<eDomNodeType>(uiNodeType),
                             ppNewNode, pui64NodeId);
}

RCODE F_UpperLayers::nodeAddModeFlags(F_DOMNode *pNode, F_Db *pDb, TKUINT uiFlags) {
  return pNode->addModeFlags(pDb, uiFlags);
}

RCODE F_UpperLayers::nodeRemoveModeFlags(F_DOMNode *pNode, F_Db *pDb, TKUINT uiFlags) {
  return pNode->removeModeFlags(pDb, uiFlags);
}

RCODE F_UpperLayers::nodeCreateAttribute(F_DOMNode *pNode, F_Db *pDb, TKUINT uiNameId,
                                         IF_DOMNode **ppAttr) {
  return pNode->createAttribute(pDb, uiNameId, ppAttr);
}

void F_UpperLayers::releaseNode(F_DOMNode **ppNode) {
  if (*ppNode) {
    (*ppNode)->Release();
    *ppNode = nullptr;
  }
}

// ---------------------------------------------------------------------------
// The handle's document slots
// ---------------------------------------------------------------------------

namespace {

// createDocument and createRootElement: the maintenance collection is the
// engine's own.
RCODE createRoot(F_Db *pDb, TKUINT uiCollection, TKUINT uiNameId, eDomNodeType eType,
                 IF_DOMNode **ppNode, TKUINT64 *pui64NodeId) {
  if (uiCollection == AMBX_MAINT_COLLECTION) {
    return TK_ERR_ILLEGAL_OP;
  }
  return pDb->createRootNode(uiCollection, uiNameId, eType, reinterpret_cast<F_DOMNode **>(ppNode),
                             pui64NodeId);
}

} // namespace

RCODE F_UpperLayers::createRootElement(F_Db *pDb, TKUINT uiCollection, TKUINT uiNameId,
                                       IF_DOMNode **ppElementNode, TKUINT64 *pui64NodeId) {
  return createRoot(pDb, uiCollection, uiNameId, ELEMENT_NODE, ppElementNode, pui64NodeId);
}

RCODE F_UpperLayers::createDocument(F_Db *pDb, TKUINT uiCollection, IF_DOMNode **ppDocument,
                                    TKUINT64 *pui64NodeId) {
  return createRoot(pDb, uiCollection, 0, DOCUMENT_NODE, ppDocument, pui64NodeId);
}

RCODE F_UpperLayers::getFirstDocument(F_Db *pDb, TKUINT uiCollection, IF_DOMNode **ppDocument) {
  return pDb->getFirstDocument(uiCollection, reinterpret_cast<F_DOMNode **>(ppDocument));
}

RCODE F_UpperLayers::getLastDocument(F_Db *pDb, TKUINT uiCollection, IF_DOMNode **ppDocument) {
  return pDb->getLastDocument(uiCollection, reinterpret_cast<F_DOMNode **>(ppDocument));
}

RCODE F_UpperLayers::documentDoneNode(F_Db *pDb, IF_DOMNode *pDocument) {
  if (!pDocument) {
    return TK_ERR_INVALID_PARM;
  }
  return pDb->documentDone(static_cast<F_DOMNode *>(pDocument));
}
