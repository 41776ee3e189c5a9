// The seam calls of DOM navigation and tree edits (storage/upperlayers.h):
// the tree edits and node reading that storage still asks for. Each runs in
// the handle's transaction, or in one of its own as the DOM operation does.
#include "ambrox/dom/documentdb.h"
#include "ambrox/dom/nodeaccess.h"
#include "ambrox/upper_impl.h"

// ---------------------------------------------------------------------------
// Tree edits
// ---------------------------------------------------------------------------

RCODE F_UpperLayers::nodeCreateNode(F_DOMNode *pNode, F_StorageDb *pStorageDb, TKUINT uiNodeType,
                                    TKUINT uiNameId, TKUINT uiLocation, IF_DOMNode **ppNewNode,
                                    TKUINT64 *pui64NodeId) {
  F_DocumentDb *pDb = ambDocumentDb(pStorageDb);
  return pNode->createNode(pDb, static_cast<eDomNodeType>(uiNodeType), uiNameId,
                           static_cast<eNodeInsertLoc>(uiLocation), ppNewNode, pui64NodeId);
}

RCODE F_UpperLayers::nodeDeleteNode(F_DOMNode *pNode, F_StorageDb *pStorageDb) {
  F_DocumentDb *pDb = ambDocumentDb(pStorageDb);
  return pNode->deleteNode(pDb);
}

// ---------------------------------------------------------------------------
// Node reading of replay
// ---------------------------------------------------------------------------

RCODE F_UpperLayers::nodeGetFirstChildElement(F_DOMNode *pNode, F_StorageDb *pStorageDb,
                                              TKUINT uiNameId, F_DOMNode **ppChild) {
  F_DocumentDb *pDb = ambDocumentDb(pStorageDb);
  *ppChild = nullptr;
  return pNode->getChildElement(pDb, uiNameId, reinterpret_cast<IF_DOMNode **>(ppChild), 0);
}
