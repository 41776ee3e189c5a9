// The seam calls of DOM navigation and tree edits (storage/upperlayers.h):
// the tree edits and node reading that storage still asks for. Each runs in
// the handle's transaction, or in one of its own as the DOM operation does.
#include "ambrox/dom/nodeaccess.h"
#include "ambrox/upper_impl.h"

// ---------------------------------------------------------------------------
// Tree edits
// ---------------------------------------------------------------------------

RCODE F_UpperLayers::nodeCreateNode(F_DOMNode *pNode, F_Db *pDb, TKUINT uiNodeType, TKUINT uiNameId,
                                    TKUINT uiLocation, IF_DOMNode **ppNewNode,
                                    TKUINT64 *pui64NodeId) {
  return pNode->createNode(pDb, static_cast<eDomNodeType>(uiNodeType), uiNameId,
                           static_cast<eNodeInsertLoc>(uiLocation), ppNewNode, pui64NodeId);
}

RCODE F_UpperLayers::nodeDeleteNode(F_DOMNode *pNode, F_Db *pDb) {
  return pNode->deleteNode(pDb);
}

// ---------------------------------------------------------------------------
// Node reading of replay
// ---------------------------------------------------------------------------

RCODE F_UpperLayers::nodeGetFirstChildElement(F_DOMNode *pNode, F_Db *pDb, TKUINT uiNameId,
                                              F_DOMNode **ppChild) {
  *ppChild = nullptr;
  return pNode->getChildElement(pDb, uiNameId, reinterpret_cast<IF_DOMNode **>(ppChild), 0);
}
