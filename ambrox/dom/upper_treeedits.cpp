// The seam calls of DOM navigation and tree edits (storage/upperlayers.h):
// the tree edits and the node walk of the maintenance code. Each runs in the handle's transaction,
// or in one of its own as the DOM operation does.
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
// The maintenance thread's node walk
// ---------------------------------------------------------------------------

RCODE F_UpperLayers::nodeGetId(F_DOMNode *pNode, F_Db *pDb, TKUINT64 *pui64NodeId) {
  *pui64NodeId = 0;
  return pNode->getNodeId(pDb, pui64NodeId);
}

RCODE F_UpperLayers::nodeGetNameId(F_DOMNode *pNode, F_Db *pDb, TKUINT *puiNameId) {
  *puiNameId = 0;
  return pNode->getNameId(pDb, puiNameId);
}

RCODE F_UpperLayers::nodeGetFirstChildElement(F_DOMNode *pNode, F_Db *pDb, TKUINT uiNameId,
                                              F_DOMNode **ppChild) {
  *ppChild = nullptr;
  return pNode->getChildElement(pDb, uiNameId, reinterpret_cast<IF_DOMNode **>(ppChild), 0);
}

RCODE F_UpperLayers::nodeGetNextSibling(F_DOMNode *pNode, F_Db *pDb, F_DOMNode **ppSibling) {
  *ppSibling = nullptr;
  IF_DOMNode **ppOut = reinterpret_cast<IF_DOMNode **>(ppSibling);
  // A root's neighbours are the collection's other documents.
  if (pNode->isRootNode()) {
    return pNode->getNextDocument(pDb, ppOut);
  }
  return pNode->getNextSibling(pDb, ppOut);
}

RCODE F_UpperLayers::nodeGetAttrValueUINT64(F_DOMNode *pNode, F_Db *pDb, TKUINT uiAttrNameId,
                                            TKUINT64 *pui64Value) {
  *pui64Value = 0;
  AmbDomTrans trans(pDb);
  RCODE rc = trans.begin(false);
  if (rc != TK_OK) {
    return rc;
  }
  if ((rc = pNode->syncFromDb(pDb)) != TK_OK) {
    return trans.end(rc);
  }
  if (pNode->getNodeType() != ELEMENT_NODE) {
    return trans.end(TK_ERR_ILLEGAL_OP);
  }
  TKUINT64 ui64Value = 0;
  bool bNeg = false;
  if ((rc = pNode->m_pCachedNode->getNumber64(pDb, uiAttrNameId, &ui64Value, &bNeg)) == TK_OK) {
    if (bNeg) {
      rc = DB_ERR_NUMBER_OVERFLOW;
    } else {
      *pui64Value = ui64Value;
    }
  }
  return trans.end(rc);
}
