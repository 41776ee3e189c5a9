// The seam calls of node access (storage/upperlayers.h): storage's commit
// and abort hooks and the changed-document list.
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
