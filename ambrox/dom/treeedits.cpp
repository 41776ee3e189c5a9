// DOM tree edits: creating, moving and deleting nodes, and the child-element
// list of elements whose child elements are unique. Every public edit runs
// the update transaction rule and the freshness check, keeps the log
// suspended while it works (nested edits log nothing) and writes its one
// packet at the end. Handles on nodes that a nested step may have copied
// are brought to the transaction's version again before they are used.
#include <string.h>

#include "ambrox/dom/dict.h"
#include "ambrox/dom/documentdb.h"
#include "ambrox/dom/nodeaccess.h"
#include "umbo/base/walkguard.h"

namespace {

F_DocumentDb *dbOf(IF_Db *pDb) {
  return static_cast<F_DocumentDb *>(pDb);
}

// Reads a node that a link names: a missing one is a broken link.
RCODE readLinked(F_DocumentDb *pDb, TKUINT uiCollection, TKUINT64 ui64NodeId, F_DOMNode **ppNode) {
  RCODE rc = pDb->getNode(uiCollection, ui64NodeId, ppNode);
  return rc == DB_ERR_DOM_NOT_FOUND || rc == DB_ERR_NODE_DELETED ? TK_ERR_DATA_ERROR : rc;
}

// The transaction's own version of the handle's node, after bringing the
// handle up to date (another handle may have copied the node meanwhile).
RCODE writeCopy(F_DocumentDb *pDb, F_DOMNode *pNode) {
  RCODE rc = pNode->syncFromDb(pDb);
  return rc == TK_OK ? pNode->makeWriteCopy(pDb) : rc;
}

// writeCopy with one hold of the node-cache mutex where the two steps
// would take it twice (the version already being the transaction's own).
RCODE syncForWrite(F_DocumentDb *pDb, F_DOMNode *pHandle) {
  F_CachedNode *pNode = pHandle->m_pCachedNode;
  if (!pNode) {
    return DB_ERR_NODE_DELETED;
  }
  bool bOtherDatabase;
  bool bSync;
  bool bStreams;
  pHandle->lookAtVersion(pDb, &bOtherDatabase, &bSync, &bStreams);
  if (bOtherDatabase) {
    return TK_ERR_ILLEGAL_OP;
  }
  if (bSync) {
    return writeCopy(pDb, pHandle);
  }
  if (pHandle->m_uiAttrNameId && !pNode->getAttribute(pHandle->m_uiAttrNameId, nullptr)) {
    return DB_ERR_NODE_DELETED;
  }
  if (pNode->m_ui64LowTransId < pDb->m_ui64CurrTransID) {
    return pHandle->makeWriteCopy(pDb);
  }
  return bStreams ? TK_ERR_ILLEGAL_OP : TK_OK;
}

// Reads a linked node into *ppNode and gives the transaction its own copy.
RCODE readForWrite(F_DocumentDb *pDb, TKUINT uiCollection, TKUINT64 ui64NodeId,
                   F_DOMNode **ppNode) {
  RCODE rc = readLinked(pDb, uiCollection, ui64NodeId, ppNode);
  return rc == TK_OK ? writeCopy(pDb, *ppNode) : rc;
}

// Points one link of a linked node (read into *ppNode) at ui64Target and
// writes that node.
RCODE setLink(F_DocumentDb *pDb, TKUINT uiCollection, TKUINT64 ui64NodeId,
              TKUINT64 F_NODE_INFO::*pLink, TKUINT64 ui64Target, TKUINT uiUpdateFlags,
              F_DOMNode **ppNode) {
  RCODE rc = readForWrite(pDb, uiCollection, ui64NodeId, ppNode);
  if (rc != TK_OK) {
    return rc;
  }
  (*ppNode)->m_pCachedNode->m_nodeInfo.*pLink = ui64Target;
  return pDb->updateNode((*ppNode)->m_pCachedNode, uiUpdateFlags);
}

// Gives the caller a created node's id and handle, either of which it may
// not want; the handle moves out of *ppNew and replaces what *ppOut held.
void handOutNew(TKUINT64 ui64NodeId, F_DOMNode **ppNew, TKUINT64 *pui64NodeId, IF_DOMNode **ppOut) {
  if (pui64NodeId) {
    *pui64NodeId = ui64NodeId;
  }
  if (ppOut) {
    if (*ppOut) {
      (*ppOut)->Release();
    }
    *ppOut = *ppNew;
    *ppNew = nullptr;
  }
}

// A caller-given node id is honoured only on a rebuild handle, and only for
// an id no node has: *pui64NodeId becomes the id to create (0: the next).
RCODE checkGivenId(F_DocumentDb *pDb, TKUINT uiCollection, TKUINT64 *pui64NodeId) {
  if (!(pDb->m_uiFlags & DBF_REBUILD_IDS) || !*pui64NodeId) {
    *pui64NodeId = 0;
    return TK_OK;
  }
  F_DOMNode *pExisting = nullptr;
  RCODE rc = ambNodeCacheMgr()->retrieveNode(pDb, uiCollection, *pui64NodeId, &pExisting);
  if (pExisting) {
    pExisting->Release();
  }
  if (rc == DB_ERR_DOM_NOT_FOUND) {
    return TK_OK;
  }
  return rc == TK_OK ? TK_ERR_ILLEGAL_OP : rc;
}

// Key updates of one operation: the first call is flagged as such.
class KeyUpdates {
public:
  explicit KeyUpdates(F_DocumentDb *pDb) : m_pDb(pDb) {}
  RCODE update(TKUINT uiCollection, F_DOMNode *pNode, IxActionTag eAction, TKUINT *puiOut) {
    const bool bFirst = m_bFirst;
    m_bFirst = false;
    bool bIndexed = false;
    const RCODE rc = m_pDb->updateIndexKeys(uiCollection, pNode, eAction, bFirst, &bIndexed);
    if (bFirst) {
      m_pFirstNode = pNode;
      m_bFirstIndexed = bIndexed;
    }
    if (puiOut) {
      *puiOut = bIndexed ? 1 : 0;
    }
    return rc;
  }
  // Like update, but a later call about the node of the operation's first
  // call is left out when that call found no index that takes keys from
  // it: no later one can (the first call started the operation's key work
  // and queued nothing, so the later one has nothing to apply either).
  RCODE updateIfIndexed(TKUINT uiCollection, F_DOMNode *pNode, IxActionTag eAction) {
    if (!m_bFirst && pNode == m_pFirstNode && !m_bFirstIndexed) {
      return TK_OK;
    }
    return update(uiCollection, pNode, eAction, nullptr);
  }
  bool m_bFirst = true;

private:
  F_DocumentDb *m_pDb;
  F_DOMNode *m_pFirstNode = nullptr;
  bool m_bFirstIndexed = true;
};

// Sets the element definition's data type and unique-children flag on a new
// element or data node.
void applyElementDef(F_CachedNode *pNode, const F_AttrElmInfo &defInfo) {
  pNode->m_nodeInfo.ui64DataType = defInfo.dataType;
  if (pNode->getNodeType() == ELEMENT_NODE && (defInfo.itemFlags & ITEM_FLAG_UNIQUE_CHILDREN)) {
    pNode->m_uiFlags |= NODE_UNIQUE_CHILD_ELMS;
  }
}

// The same after looking the definition up.
RCODE applyElementDef(F_DocumentDb *pDb, F_CachedNode *pNode, TKUINT uiNameId) {
  F_Dict *pDict = nullptr;
  F_AttrElmInfo defInfo;
  RCODE rc;
  if ((rc = pDb->getDictionary(&pDict)) != TK_OK ||
      (rc = pDict->getElement(pDb, uiNameId, &defInfo)) != TK_OK) {
    return rc;
  }
  applyElementDef(pNode, defInfo);
  return TK_OK;
}

// Whether a document node holds an element child other than pExcept.
RCODE documentHasElement(F_DocumentDb *pDb, F_DOMNode *pDocument, F_DOMNode *pExcept, bool *pbHas) {
  *pbHas = false;
  IF_DOMNode *pChild = nullptr;
  RCODE rc = pDocument->getChild(pDb, ELEMENT_NODE, &pChild);
  if (rc == TK_OK) {
    F_CachedNode *pFound = static_cast<F_DOMNode *>(pChild)->m_pCachedNode;
    *pbHas = !pExcept || !pExcept->m_pCachedNode ||
             pFound->getNodeId() != pExcept->m_pCachedNode->getNodeId();
    pChild->Release();
  } else if (rc == DB_ERR_DOM_NOT_FOUND) {
    rc = TK_OK;
  }
  return rc;
}

// Links pNew, a node this operation has just made (no parent, siblings or
// children yet; the parent's document), as pParent's last child. It is
// what insertChild does for such a node, in the same order, with the same
// checks and failures, less the steps a node never linked cannot need:
// taking it out of an old place, the ancestor walk and fresh copies of it.
// The caller brought pParent's handle up to date, and nothing since made
// a copy of the parent.
// The parent's side of a link just made (its count of data children) and
// the child's (its parent, and a data child's type and name from its
// element), both written; a unique-children parent takes only children
// made after it.
RCODE adoptChild(F_DocumentDb *pDb, F_CachedNode *pThisNode, F_CachedNode *pChildNode) {
  const bool bDataOfElement =
      pChildNode->getNodeType() == DATA_NODE && pThisNode->getNodeType() == ELEMENT_NODE;
  const TKUINT64 ui64ThisId = pThisNode->getNodeId();
  RCODE rc;
  if (bDataOfElement) {
    pThisNode->m_nodeInfo.ui64DataChildCount++;
  }
  if ((rc = pDb->updateNode(pThisNode, UPD_NO_DOC_LIST)) != TK_OK) {
    return rc;
  }
  pChildNode->m_nodeInfo.ui64ParentId = ui64ThisId;
  if (bDataOfElement) {
    const TKUINT64 ui64ElementType = pThisNode->m_nodeInfo.ui64DataType;
    if (pChildNode->m_nodeInfo.ui64DataType &&
        pChildNode->m_nodeInfo.ui64DataType != ui64ElementType) {
      return TK_ERR_ILLEGAL_OP;
    }
    pChildNode->m_nodeInfo.ui64DataType = ui64ElementType;
    pChildNode->m_nodeInfo.ui64NameId = pThisNode->m_nodeInfo.ui64NameId;
  }
  if ((pThisNode->m_uiFlags & NODE_UNIQUE_CHILD_ELMS) && pChildNode->getNodeId() < ui64ThisId) {
    return DB_ERR_UNIQUE_CHILD_ORDER;
  }
  return pDb->updateNode(pChildNode, UPD_NO_DOC_LIST);
}

RCODE appendNewChild(F_DocumentDb *pDb, F_DOMNode *pParent, F_DOMNode *pNew, KeyUpdates *pKeys,
                     bool bParentOwnVersion) {
  RCODE rc = TK_OK;
  F_CachedNode *pThisNode = pParent->m_pCachedNode;
  F_CachedNode *pChildNode = pNew->m_pCachedNode;
  const TKUINT uiCollection = pThisNode->getCollection();
  const TKUINT64 ui64ChildId = pChildNode->getNodeId();
  const eDomNodeType eChildType = pChildNode->getNodeType();
  const TKUINT64 ui64NameId = pChildNode->m_nodeInfo.ui64NameId;
  const bool bThisHadChildren = pThisNode->m_nodeInfo.ui64FirstChildId != 0;
  F_DOMNode *pSibling = nullptr;
  TKUINT64 ui64LastId = 0;

  if (pThisNode->m_uiFlags & NODE_UNIQUE_CHILD_ELMS) {
    TKUINT uiPos = 0;
    if (eChildType != ELEMENT_NODE) {
      return DB_ERR_BAD_CHILD_TYPE;
    }
    if (pThisNode->findChildElm(ui64NameId, &uiPos)) {
      return DB_ERR_DUPLICATE_CHILD_ELEMENT;
    }
    if ((rc = pParent->makeWriteCopy(pDb)) != TK_OK ||
        (rc = pParent->m_pCachedNode->insertChildElm(uiPos, ui64NameId, ui64ChildId)) != TK_OK) {
      return rc;
    }
    pThisNode = pParent->m_pCachedNode;
  }
  if ((rc = pParent->isChildTypeValid(eChildType)) != TK_OK) {
    return rc;
  }
  if (pChildNode->m_nodeInfo.ui64DocumentId != pThisNode->m_nodeInfo.ui64DocumentId) {
    return DB_ERR_WRONG_DOCUMENT;
  }
  if (pThisNode->getNodeType() == DOCUMENT_NODE && eChildType == ELEMENT_NODE && bThisHadChildren) {
    bool bHasElement = false;
    if ((rc = documentHasElement(pDb, pParent, pNew, &bHasElement)) != TK_OK) {
      return rc;
    }
    if (bHasElement) {
      return DB_ERR_BAD_INSERT_LOCATION;
    }
  }
  if (ui64NameId && (rc = eChildType == DATA_NODE
                              ? pKeys->updateIfIndexed(uiCollection, pParent, IX_DEL_VALUE)
                              : pKeys->updateIfIndexed(uiCollection, pNew, IX_DEL_NODE)) != TK_OK) {
    return rc;
  }
  // The child search and the key work read through handles of their own.
  // Linking the last child changes only that child, so the parent's write
  // copy is made here, with the one look at the version's state, unless
  // the caller's look found the version already the transaction's own.
  if (!bParentOwnVersion && (rc = syncForWrite(pDb, pParent)) != TK_OK) {
    return rc;
  }
  ui64LastId = pParent->m_pCachedNode->m_nodeInfo.ui64LastChildId;
  if (ui64LastId) {
    if ((rc = readLinked(pDb, uiCollection, ui64LastId, &pSibling)) != TK_OK ||
        (rc = pSibling->makeWriteCopy(pDb)) != TK_OK) {
      goto Exit;
    }
    pSibling->m_pCachedNode->m_nodeInfo.ui64NextSibId = ui64ChildId;
    if ((rc = pDb->updateNode(pSibling->m_pCachedNode, UPD_NO_DOC_LIST)) != TK_OK) {
      goto Exit;
    }
  }
  pChildNode->m_nodeInfo.ui64PrevSibId = ui64LastId;
  pThisNode = pParent->m_pCachedNode;
  pThisNode->m_nodeInfo.ui64LastChildId = ui64ChildId;
  if (!ui64LastId) {
    pThisNode->m_nodeInfo.ui64FirstChildId = ui64ChildId;
  }
  if ((rc = adoptChild(pDb, pThisNode, pChildNode)) != TK_OK) {
    goto Exit;
  }
  if (pChildNode->m_nodeInfo.ui64NameId) {
    rc = eChildType == DATA_NODE ? pKeys->updateIfIndexed(uiCollection, pParent, IX_ADD_VALUE)
                                 : pKeys->updateIfIndexed(uiCollection, pNew, IX_ADD_NODE);
  }
Exit:
  if (pSibling) {
    pSibling->Release();
  }
  return rc;
}

} // namespace

// ---------------------------------------------------------------------------
// The child-element list
// ---------------------------------------------------------------------------

RCODE F_CachedNode::insertChildElm(TKUINT uiPos, TKUINT64 ui64NameId, TKUINT64 ui64NodeId) {
  const TKUINT uiCount = getChildElmCount();
  RCODE rc = resizeChildElmList(uiCount + 1, false);
  if (rc != TK_OK) {
    return rc;
  }
  memmove(&m_pChildElms[uiPos + 1], &m_pChildElms[uiPos], (uiCount - uiPos) * sizeof(F_CHILD_ELM));
  m_pChildElms[uiPos].ui64NameId = ui64NameId;
  m_pChildElms[uiPos].ui64NodeId = ui64NodeId;
  return TK_OK;
}

RCODE F_CachedNode::removeChildElm(TKUINT uiPos) {
  const TKUINT uiCount = getChildElmCount();
  memmove(&m_pChildElms[uiPos], &m_pChildElms[uiPos + 1],
          (uiCount - uiPos - 1) * sizeof(F_CHILD_ELM));
  return resizeChildElmList(uiCount - 1, false);
}

// ---------------------------------------------------------------------------
// Child rules
// ---------------------------------------------------------------------------

RCODE F_DOMNode::isChildTypeValid(eDomNodeType eChildType) {
  if (!m_pCachedNode) {
    return DB_ERR_BAD_CHILD_TYPE;
  }
  const TKUINT uiParentType = getNodeType();
  switch (uiParentType) {
  case DATA_NODE:
  case COMMENT_NODE:
  case CDATA_SECTION_NODE:
  case PROCESSING_INSTRUCTION_NODE:
  case ATTRIBUTE_NODE:
    return DB_ERR_BAD_CHILD_TYPE;
  case ELEMENT_NODE:
    switch (eChildType) {
    case ELEMENT_NODE:
    case COMMENT_NODE:
    case CDATA_SECTION_NODE:
    case PROCESSING_INSTRUCTION_NODE:
      return TK_OK;
    case DATA_NODE:
      // Data children hold the value of an element that has a type and no
      // value of its own.
      return m_pCachedNode->m_nodeInfo.ui64DataType != NO_DATA_TYPE &&
                     !m_pCachedNode->m_nodeInfo.ui64DataLength
                 ? TK_OK
                 : DB_ERR_BAD_CHILD_TYPE;
    default:
      return DB_ERR_BAD_CHILD_TYPE;
    }
  case DOCUMENT_NODE:
    return eChildType == ELEMENT_NODE || eChildType == COMMENT_NODE ||
                   eChildType == PROCESSING_INSTRUCTION_NODE
               ? TK_OK
               : DB_ERR_BAD_CHILD_TYPE;
  default:
    return TK_ERR_UNSUPPORTED;
  }
}

// ---------------------------------------------------------------------------
// Creating nodes
// ---------------------------------------------------------------------------

RCODE F_DOMNode::createNode(IF_Db *ifpDb, eDomNodeType eNodeType, TKUINT uiNameId,
                            eNodeInsertLoc eLocation, IF_DOMNode **ppNewNode,
                            TKUINT64 *pui64NodeId) {
  if (eNodeType == ATTRIBUTE_NODE) {
    return TK_ERR_UNSUPPORTED;
  }
  F_DocumentDb *pDb = dbOf(ifpDb);
  AmbDomTrans trans(pDb);
  RCODE rc = trans.begin(true);
  if (rc != TK_OK) {
    return rc;
  }
  bool bOwnVersion = false;
  if ((rc = syncFromDb(pDb, &bOwnVersion)) != TK_OK) {
    return trans.end(rc);
  }
  AmbRflSuspend logging(pDb);
  logging.suspend();
  switch (eLocation) {
  case AMBX_FIRST_CHILD:
  case AMBX_LAST_CHILD:
    rc = isChildTypeValid(eNodeType);
    break;
  case AMBX_PREV_SIB:
  case AMBX_NEXT_SIB:
    // The parent's rules are checked when the node is linked.
    rc = eNodeType == ELEMENT_NODE || eNodeType == DATA_NODE || eNodeType == COMMENT_NODE ||
                 eNodeType == CDATA_SECTION_NODE || eNodeType == PROCESSING_INSTRUCTION_NODE
             ? TK_OK
             : TK_ERR_ILLEGAL_OP;
    break;
  default:
    rc = TK_ERR_UNSUPPORTED;
    break;
  }
  F_CachedNode *pThisNode = m_pCachedNode;
  const TKUINT uiCollection = pThisNode->getCollection();
  const TKUINT64 ui64ThisId = m_uiAttrNameId ? 0 : pThisNode->getNodeId();
  TKUINT64 ui64NodeId = pui64NodeId ? *pui64NodeId : 0;
  // An element's definition, found by the state check, is the one it gets.
  F_AttrElmInfo elementDef;
  if (rc != TK_OK || (rc = checkGivenId(pDb, uiCollection, &ui64NodeId)) != TK_OK ||
      (rc = pDb->checkAndUpdateState(eNodeType, uiNameId, &elementDef)) != TK_OK) {
    return trans.end(rc);
  }

  F_DOMNode *pNew = nullptr;
  F_DOMNode *pParent = nullptr;
  F_DOMNode *pRef = nullptr;
  KeyUpdates keys(pDb);
  F_CachedNode *pNode = nullptr;
  TKUINT uiNodeNameId = 0;
  if ((rc = ambNodeCacheMgr()->createNode(pDb, uiCollection, ui64NodeId, &pNew)) != TK_OK) {
    return trans.end(rc);
  }
  pNode = pNew->m_pCachedNode;
  ui64NodeId = pNode->getNodeId();
  pNode->m_nodeInfo.eNodeType = eNodeType;
  if (eNodeType == ELEMENT_NODE) {
    uiNodeNameId = uiNameId;
  } else if (eNodeType == DATA_NODE) {
    // A data node carries its element's name.
    uiNodeNameId =
        m_uiAttrNameId ? m_uiAttrNameId : static_cast<TKUINT>(pThisNode->m_nodeInfo.ui64NameId);
  }
  pNode->m_nodeInfo.ui64NameId = uiNodeNameId;
  if (eNodeType == ELEMENT_NODE) {
    applyElementDef(pNode, elementDef);
  } else if (eNodeType == DATA_NODE && uiNodeNameId &&
             (rc = applyElementDef(pDb, pNode, uiNodeNameId)) != TK_OK) {
    goto Exit;
  }
  pNode->m_nodeInfo.ui64DocumentId = pThisNode->m_nodeInfo.ui64DocumentId;
  if ((rc = pDb->updateNode(pNode, UPD_NEW_NODE)) != TK_OK) {
    goto Exit;
  }
  if (eNodeType == ELEMENT_NODE &&
      (rc = keys.update(uiCollection, pNew, IX_ADD_VALUE, nullptr)) != TK_OK) {
    goto Exit;
  }

  // Where the node goes: a parent and the child it goes before.
  switch (eLocation) {
  case AMBX_LAST_CHILD:
    pParent = this;
    break;
  case AMBX_FIRST_CHILD:
    pParent = this;
    if (pThisNode->m_nodeInfo.ui64FirstChildId &&
        (rc = readLinked(pDb, uiCollection, pThisNode->m_nodeInfo.ui64FirstChildId, &pRef)) !=
            TK_OK) {
      goto Exit;
    }
    break;
  default: {
    const TKUINT64 ui64ParentId =
        m_uiAttrNameId ? pThisNode->getNodeId() : pThisNode->m_nodeInfo.ui64ParentId;
    if (!ui64ParentId) {
      rc = DB_ERR_BAD_INSERT_LOCATION;
      goto Exit;
    }
    if ((rc = readLinked(pDb, uiCollection, ui64ParentId, &pParent)) != TK_OK) {
      goto Exit;
    }
    if (eLocation == AMBX_PREV_SIB) {
      AddRef();
      pRef = this;
    } else if (!m_uiAttrNameId && pThisNode->m_nodeInfo.ui64NextSibId &&
               (rc = readLinked(pDb, uiCollection, pThisNode->m_nodeInfo.ui64NextSibId, &pRef)) !=
                   TK_OK) {
      goto Exit;
    }
    break;
  }
  }
  if (eLocation == AMBX_LAST_CHILD) {
    rc = appendNewChild(pDb, this, pNew, &keys, bOwnVersion);
  } else {
    rc = pParent->insertChild(pDb, pNew, pRef, &keys.m_bFirst);
  }
  if (rc != TK_OK) {
    goto Exit;
  }
  logging.resume();
  if (logging.rfl() &&
      (rc = logging.rfl()->logNodeCreate(pDb, uiCollection, ui64ThisId, eNodeType, uiNameId,
                                         eLocation, ui64NodeId)) != TK_OK) {
    goto Exit;
  }
  handOutNew(ui64NodeId, &pNew, pui64NodeId, ppNewNode);
Exit:
  // The node exists in the cache: any failure leaves the transaction to be
  // aborted.
  if (rc != TK_OK) {
    pDb->setMustAbortTrans(rc);
  }
  if (pRef) {
    pRef->Release();
  }
  if (pParent && pParent != this) {
    pParent->Release();
  }
  if (pNew) {
    pNew->Release();
  }
  logging.resume();
  return trans.end(rc);
}

RCODE F_DOMNode::createChildElement(IF_Db *ifpDb, TKUINT uiChildElementNameId,
                                    eNodeInsertLoc eLocation, IF_DOMNode **ppNewChildElementNode,
                                    TKUINT64 *pui64NodeId) {
  if (eLocation != AMBX_FIRST_CHILD && eLocation != AMBX_LAST_CHILD) {
    return TK_ERR_UNSUPPORTED;
  }
  F_DocumentDb *pDb = dbOf(ifpDb);
  AmbDomTrans trans(pDb);
  RCODE rc = trans.begin(true);
  if (rc != TK_OK) {
    return rc;
  }
  if ((rc = syncFromDb(pDb)) != TK_OK) {
    return trans.end(rc);
  }
  AmbRflSuspend logging(pDb);
  logging.suspend();
  const eDomNodeType eThisType = getNodeType();
  if (eThisType != DOCUMENT_NODE && eThisType != ELEMENT_NODE) {
    return trans.end(TK_ERR_ILLEGAL_OP);
  }
  if (eThisType == DOCUMENT_NODE && m_pCachedNode->m_nodeInfo.ui64FirstChildId) {
    bool bHasElement = false;
    if ((rc = documentHasElement(pDb, this, nullptr, &bHasElement)) != TK_OK) {
      return trans.end(rc);
    }
    if (bHasElement) {
      return trans.end(DB_ERR_BAD_INSERT_LOCATION);
    }
    // The child search may have moved this handle.
    if ((rc = syncFromDb(pDb)) != TK_OK) {
      return trans.end(rc);
    }
  }
  const TKUINT uiCollection = m_pCachedNode->getCollection();
  TKUINT64 ui64NodeId = pui64NodeId ? *pui64NodeId : 0;
  F_AttrElmInfo elementDef;
  if ((rc = checkGivenId(pDb, uiCollection, &ui64NodeId)) != TK_OK ||
      (rc = pDb->checkAndUpdateState(ELEMENT_NODE, uiChildElementNameId, &elementDef)) != TK_OK) {
    return trans.end(rc);
  }

  F_DOMNode *pNew = nullptr;
  F_DOMNode *pSibling = nullptr;
  F_CachedNode *pNode = nullptr;
  F_CachedNode *pThisNode = nullptr;
  KeyUpdates keys(pDb);
  TKUINT uiIndexed = 0;
  if ((rc = ambNodeCacheMgr()->createNode(pDb, uiCollection, ui64NodeId, &pNew)) != TK_OK) {
    return trans.end(rc);
  }
  pNode = pNew->m_pCachedNode;
  ui64NodeId = pNode->getNodeId();
  if ((rc = makeWriteCopy(pDb)) != TK_OK) {
    goto Exit;
  }
  pThisNode = m_pCachedNode;
  if (pThisNode->m_uiFlags & NODE_UNIQUE_CHILD_ELMS) {
    TKUINT uiPos = 0;
    if (pThisNode->findChildElm(uiChildElementNameId, &uiPos)) {
      rc = DB_ERR_DUPLICATE_CHILD_ELEMENT;
      goto Exit;
    }
    if ((rc = pThisNode->insertChildElm(uiPos, uiChildElementNameId, ui64NodeId)) != TK_OK) {
      goto Exit;
    }
  }
  pNode->m_nodeInfo.eNodeType = ELEMENT_NODE;
  applyElementDef(pNode, elementDef);
  pNode->m_nodeInfo.ui64ParentId = pThisNode->getNodeId();
  pNode->m_nodeInfo.ui64DocumentId = pThisNode->m_nodeInfo.ui64DocumentId;
  pNode->m_nodeInfo.ui64NameId = uiChildElementNameId;
  if (eLocation == AMBX_LAST_CHILD) {
    const TKUINT64 ui64LastId = pThisNode->m_nodeInfo.ui64LastChildId;
    if (!ui64LastId) {
      pThisNode->m_nodeInfo.ui64FirstChildId = ui64NodeId;
    } else {
      if ((rc = readLinked(pDb, uiCollection, ui64LastId, &pSibling)) != TK_OK ||
          (rc = pSibling->makeWriteCopy(pDb)) != TK_OK) {
        goto Exit;
      }
      pSibling->m_pCachedNode->m_nodeInfo.ui64NextSibId = ui64NodeId;
      pNode->m_nodeInfo.ui64PrevSibId = ui64LastId;
      if ((rc = pDb->updateNode(pSibling->m_pCachedNode, 0)) != TK_OK) {
        goto Exit;
      }
    }
    pThisNode->m_nodeInfo.ui64LastChildId = ui64NodeId;
  } else {
    const TKUINT64 ui64FirstId = pThisNode->m_nodeInfo.ui64FirstChildId;
    if (ui64FirstId) {
      if ((rc = readLinked(pDb, uiCollection, ui64FirstId, &pSibling)) != TK_OK ||
          (rc = pSibling->makeWriteCopy(pDb)) != TK_OK) {
        goto Exit;
      }
      pSibling->m_pCachedNode->m_nodeInfo.ui64PrevSibId = ui64NodeId;
      pNode->m_nodeInfo.ui64NextSibId = ui64FirstId;
      if ((rc = pDb->updateNode(pSibling->m_pCachedNode, 0)) != TK_OK) {
        goto Exit;
      }
    } else {
      pThisNode->m_nodeInfo.ui64LastChildId = ui64NodeId;
    }
    pThisNode->m_nodeInfo.ui64FirstChildId = ui64NodeId;
  }
  if ((rc = pDb->updateNode(pThisNode, 0)) != TK_OK ||
      (rc = pDb->updateNode(pNode, UPD_NEW_NODE)) != TK_OK ||
      (rc = keys.update(uiCollection, pNew, IX_ADD_VALUE, &uiIndexed)) != TK_OK ||
      (uiIndexed && (rc = keys.update(uiCollection, pNew, IX_ADD_NODE, nullptr)) != TK_OK)) {
    goto Exit;
  }
  logging.resume();
  if (logging.rfl() &&
      (rc = logging.rfl()->logNodeCreate(pDb, uiCollection, pThisNode->getNodeId(), ELEMENT_NODE,
                                         uiChildElementNameId, eLocation, ui64NodeId)) != TK_OK) {
    goto Exit;
  }
  handOutNew(ui64NodeId, &pNew, pui64NodeId, ppNewChildElementNode);
Exit:
  if (rc != TK_OK) {
    pDb->setMustAbortTrans(rc);
  }
  if (pSibling) {
    pSibling->Release();
  }
  if (pNew) {
    pNew->Release();
  }
  logging.resume();
  return trans.end(rc);
}

RCODE F_DOMNode::createAnnotation(IF_Db *, IF_DOMNode **, TKUINT64 *) {
  // The log has no packet that recreates an annotation, so one made here
  // would be lost in recovery and would shift the ids replay gives every
  // later node of the collection. Annotations are read and deleted only.
  return TK_ERR_UNSUPPORTED;
}

// ---------------------------------------------------------------------------
// Moving nodes
// ---------------------------------------------------------------------------

RCODE F_DOMNode::insertBefore(IF_Db *pDb, IF_DOMNode *pNewChild, IF_DOMNode *pRefChild) {
  bool bFirstKeyCall = true;
  return insertChild(dbOf(pDb), static_cast<F_DOMNode *>(pNewChild),
                     static_cast<F_DOMNode *>(pRefChild), &bFirstKeyCall);
}

RCODE F_DOMNode::insertChild(F_DocumentDb *pDb, F_DOMNode *pNewChild, F_DOMNode *pRefChild,
                             bool *pbFirstKeyCall) {
  AmbDomTrans trans(pDb);
  RCODE rc = trans.begin(true);
  if (rc != TK_OK) {
    return rc;
  }
  AmbRflSuspend logging(pDb);
  logging.suspend();
  if ((rc = syncFromDb(pDb)) != TK_OK) {
    return trans.end(rc);
  }
  if (m_uiAttrNameId) {
    return trans.end(TK_ERR_UNSUPPORTED);
  }
  if (!pNewChild) {
    return trans.end(TK_ERR_ILLEGAL_OP);
  }
  if ((rc = pNewChild->syncFromDb(pDb)) != TK_OK ||
      (pRefChild && (rc = pRefChild->syncFromDb(pDb)) != TK_OK)) {
    return trans.end(rc);
  }
  F_CachedNode *pThisNode = m_pCachedNode;
  F_CachedNode *pChildNode = pNewChild->m_pCachedNode;
  const TKUINT uiCollection = pThisNode->getCollection();
  const TKUINT64 ui64ThisId = pThisNode->getNodeId();
  const TKUINT64 ui64ChildId = pChildNode->getNodeId();
  const eDomNodeType eChildType = pChildNode->getNodeType();
  const TKUINT64 ui64RefId = pRefChild ? pRefChild->m_pCachedNode->getNodeId() : 0;
  if ((pRefChild && pRefChild->m_uiAttrNameId) || pNewChild->m_uiAttrNameId ||
      pChildNode->m_pDatabase != pThisNode->m_pDatabase ||
      pChildNode->getCollection() != uiCollection) {
    return trans.end(TK_ERR_ILLEGAL_OP);
  }

  KeyUpdates keys(pDb);
  keys.m_bFirst = *pbFirstKeyCall;
  F_DOMNode *pOldParent = nullptr;
  F_DOMNode *pSibling = nullptr;
  bool bChanged = false; // a change was made: failures leave the transaction must-abort
  const TKUINT64 ui64NameId = pChildNode->m_nodeInfo.ui64NameId;
  const TKUINT64 ui64OldParentId = pChildNode->m_nodeInfo.ui64ParentId;
  bool bThisHadChildren = pThisNode->m_nodeInfo.ui64FirstChildId != 0;
  bool bDescendant = false;

  if (pThisNode->m_uiFlags & NODE_UNIQUE_CHILD_ELMS) {
    TKUINT uiPos = 0;
    if (eChildType != ELEMENT_NODE) {
      rc = DB_ERR_BAD_CHILD_TYPE;
      goto Exit;
    }
    if (pThisNode->findChildElm(ui64NameId, &uiPos)) {
      rc = DB_ERR_DUPLICATE_CHILD_ELEMENT;
      goto Exit;
    }
    bChanged = true;
    if ((rc = makeWriteCopy(pDb)) != TK_OK ||
        (rc = m_pCachedNode->insertChildElm(uiPos, ui64NameId, ui64ChildId)) != TK_OK) {
      goto Exit;
    }
    pThisNode = m_pCachedNode;
  }
  if (pRefChild) {
    F_CachedNode *pRefNode = pRefChild->m_pCachedNode;
    if (pRefNode->m_pDatabase != pThisNode->m_pDatabase ||
        pRefNode->getCollection() != uiCollection) {
      rc = TK_ERR_ILLEGAL_OP;
      goto Exit;
    }
    if (ui64RefId == ui64ChildId) {
      rc = DB_ERR_BAD_INSERT_LOCATION;
      goto Exit;
    }
    if (pRefNode->m_nodeInfo.ui64ParentId != ui64ThisId) {
      rc = DB_ERR_DOM_NOT_FOUND;
      goto Exit;
    }
  }
  if ((rc = isChildTypeValid(eChildType)) != TK_OK) {
    goto Exit;
  }
  if (pChildNode->m_nodeInfo.ui64DocumentId != pThisNode->m_nodeInfo.ui64DocumentId) {
    rc = DB_ERR_WRONG_DOCUMENT;
    goto Exit;
  }
  if (pThisNode->getNodeType() == DOCUMENT_NODE && eChildType == ELEMENT_NODE && bThisHadChildren) {
    // One element per document; the element itself may move within it.
    bool bHasElement = false;
    if ((rc = documentHasElement(pDb, this, pNewChild, &bHasElement)) != TK_OK) {
      goto Exit;
    }
    if (bHasElement) {
      rc = DB_ERR_BAD_INSERT_LOCATION;
      goto Exit;
    }
  }

  // From here on the tree changes.
  bChanged = true;
  if (ui64NameId) {
    if (eChildType == DATA_NODE) {
      if (ui64OldParentId) {
        if ((rc = readLinked(pDb, uiCollection, ui64OldParentId, &pOldParent)) != TK_OK ||
            (rc = keys.update(uiCollection, pOldParent, IX_DEL_VALUE, nullptr)) != TK_OK) {
          goto Exit;
        }
      }
      // The element's value may change with any data child that comes in,
      // not only the first child (its value is its first data child's, or
      // its own while it has none): its keys go out before, whatever
      // children it has. Keys that stay the same cancel when applied.
      if ((rc = keys.update(uiCollection, this, IX_DEL_VALUE, nullptr)) != TK_OK) {
        goto Exit;
      }
    } else if ((rc = keys.update(uiCollection, pNewChild, IX_DEL_NODE, nullptr)) != TK_OK) {
      goto Exit;
    }
  }
  if (pNewChild->getModeFlags() & (NODE_READ_ONLY | NODE_CANNOT_DELETE)) {
    rc = DB_ERR_DELETE_REFUSED;
    goto Exit;
  }
  if ((rc = pNewChild->unlinkNode(pDb, 0)) != TK_OK) {
    goto Exit;
  }
  // The old parent's keys are built from its version after the unlink,
  // which made a write copy of it through a handle of its own (read
  // through the stale one, its first data child would still be the moved
  // node).
  if (ui64NameId && eChildType == DATA_NODE && pOldParent &&
      ((rc = pOldParent->syncFromDb(pDb)) != TK_OK || (rc = syncFromDb(pDb)) != TK_OK ||
       (rc = keys.update(uiCollection, pOldParent, IX_ADD_VALUE, nullptr)) != TK_OK ||
       (rc = keys.update(uiCollection, this, IX_DEL_VALUE, nullptr)) != TK_OK)) {
    goto Exit;
  }
  // The unlink may have copied this node, the reference child or the new
  // child through handles of its own.
  if ((rc = syncFromDb(pDb)) != TK_OK || (rc = pNewChild->syncFromDb(pDb)) != TK_OK ||
      (pRefChild && (rc = pRefChild->syncFromDb(pDb)) != TK_OK)) {
    goto Exit;
  }
  if (ui64ThisId == ui64ChildId) {
    rc = DB_ERR_BAD_INSERT_LOCATION;
    goto Exit;
  }
  if ((rc = isDescendantOf(pDb, pNewChild, &bDescendant)) != TK_OK) {
    goto Exit;
  }
  if (bDescendant) {
    rc = DB_ERR_BAD_INSERT_LOCATION;
    goto Exit;
  }
  if (pNewChild->m_pCachedNode->m_nodeInfo.ui64DocumentId !=
      m_pCachedNode->m_nodeInfo.ui64DocumentId) {
    rc = DB_ERR_WRONG_DOCUMENT;
    goto Exit;
  }
  if ((rc = pNewChild->makeWriteCopy(pDb)) != TK_OK ||
      (pRefChild && (rc = pRefChild->makeWriteCopy(pDb)) != TK_OK)) {
    goto Exit;
  }
  pChildNode = pNewChild->m_pCachedNode;

  if (pRefChild) {
    F_CachedNode *pRefNode = pRefChild->m_pCachedNode;
    const TKUINT64 ui64PrevId = pRefNode->m_nodeInfo.ui64PrevSibId;
    if (ui64PrevId) {
      pChildNode->m_nodeInfo.ui64PrevSibId = ui64PrevId;
      if ((rc = setLink(pDb, uiCollection, ui64PrevId, &F_NODE_INFO::ui64NextSibId, ui64ChildId,
                        UPD_NO_DOC_LIST, &pSibling)) != TK_OK) {
        goto Exit;
      }
    } else {
      if ((rc = writeCopy(pDb, this)) != TK_OK) {
        goto Exit;
      }
      m_pCachedNode->m_nodeInfo.ui64FirstChildId = ui64ChildId;
    }
    pRefNode->m_nodeInfo.ui64PrevSibId = ui64ChildId;
    pChildNode->m_nodeInfo.ui64NextSibId = ui64RefId;
    if ((rc = pDb->updateNode(pRefNode, UPD_NO_DOC_LIST)) != TK_OK) {
      goto Exit;
    }
  } else {
    const TKUINT64 ui64LastId = m_pCachedNode->m_nodeInfo.ui64LastChildId;
    if (ui64LastId && (rc = setLink(pDb, uiCollection, ui64LastId, &F_NODE_INFO::ui64NextSibId,
                                    ui64ChildId, UPD_NO_DOC_LIST, &pSibling)) != TK_OK) {
      goto Exit;
    }
    pChildNode->m_nodeInfo.ui64PrevSibId = ui64LastId;
    if ((rc = writeCopy(pDb, this)) != TK_OK) {
      goto Exit;
    }
    m_pCachedNode->m_nodeInfo.ui64LastChildId = ui64ChildId;
    if (!ui64LastId) {
      m_pCachedNode->m_nodeInfo.ui64FirstChildId = ui64ChildId;
    }
  }
  if ((rc = writeCopy(pDb, this)) != TK_OK) {
    goto Exit;
  }
  pThisNode = m_pCachedNode;
  if ((rc = adoptChild(pDb, pThisNode, pChildNode)) != TK_OK) {
    goto Exit;
  }
  if (pChildNode->m_nodeInfo.ui64NameId) {
    rc = eChildType == DATA_NODE ? keys.update(uiCollection, this, IX_ADD_VALUE, nullptr)
                                 : keys.update(uiCollection, pNewChild, IX_ADD_NODE, nullptr);
    if (rc != TK_OK) {
      goto Exit;
    }
  }
  logging.resume();
  if (logging.rfl()) {
    rc = logging.rfl()->logInsertBefore(pDb, uiCollection, ui64ThisId, ui64ChildId, ui64RefId);
  }
Exit:
  *pbFirstKeyCall = keys.m_bFirst;
  if (rc != TK_OK && bChanged) {
    pDb->setMustAbortTrans(rc);
  }
  if (pOldParent) {
    pOldParent->Release();
  }
  if (pSibling) {
    pSibling->Release();
  }
  logging.resume();
  return trans.end(rc);
}

RCODE F_DOMNode::unlinkNode(F_DocumentDb *pDb, TKUINT uiUpdateFlags) {
  RCODE rc = syncFromDb(pDb);
  if (rc != TK_OK) {
    return rc;
  }
  if (m_uiAttrNameId) {
    return TK_ERR_ILLEGAL_OP;
  }
  F_CachedNode *pNode = m_pCachedNode;
  const TKUINT uiCollection = pNode->getCollection();
  const TKUINT64 ui64NodeId = pNode->getNodeId();
  const TKUINT64 ui64PrevId = pNode->m_nodeInfo.ui64PrevSibId;
  const TKUINT64 ui64NextId = pNode->m_nodeInfo.ui64NextSibId;
  const TKUINT64 ui64ParentId = pNode->m_nodeInfo.ui64ParentId;
  const eDomNodeType eType = pNode->getNodeType();
  const bool bRoot = !ui64ParentId && pNode->m_nodeInfo.ui64DocumentId == ui64NodeId;
  F_DOMNode *pOther = nullptr;
  bool bThisChanged = false;

  if (ui64PrevId) {
    if ((rc = setLink(pDb, uiCollection, ui64PrevId, &F_NODE_INFO::ui64NextSibId, ui64NextId,
                      uiUpdateFlags, &pOther)) != TK_OK) {
      goto Exit;
    }
    bThisChanged = true;
  }
  if (ui64NextId) {
    if ((rc = setLink(pDb, uiCollection, ui64NextId, &F_NODE_INFO::ui64PrevSibId, ui64PrevId,
                      uiUpdateFlags, &pOther)) != TK_OK) {
      goto Exit;
    }
    bThisChanged = true;
  }
  if (ui64ParentId) {
    if ((rc = readForWrite(pDb, uiCollection, ui64ParentId, &pOther)) != TK_OK) {
      goto Exit;
    }
    F_CachedNode *pParent = pOther->m_pCachedNode;
    if (eType == ANNOTATION_NODE) {
      pParent->m_nodeInfo.ui64AnnotationId = 0;
    } else {
      if (pParent->m_uiFlags & NODE_UNIQUE_CHILD_ELMS) {
        TKUINT uiPos = 0;
        if (!pParent->findChildElm(pNode->m_nodeInfo.ui64NameId, &uiPos) ||
            pParent->m_pChildElms[uiPos].ui64NodeId != ui64NodeId) {
          rc = TK_ERR_DATA_ERROR;
          goto Exit;
        }
        if ((rc = pParent->removeChildElm(uiPos)) != TK_OK) {
          goto Exit;
        }
      }
      if (eType == DATA_NODE && pParent->m_nodeInfo.ui64DataChildCount) {
        pParent->m_nodeInfo.ui64DataChildCount--;
      }
      if (!ui64PrevId) {
        pParent->m_nodeInfo.ui64FirstChildId = ui64NextId;
      }
      if (!ui64NextId) {
        pParent->m_nodeInfo.ui64LastChildId = ui64PrevId;
      }
    }
    if ((rc = pDb->updateNode(pParent, uiUpdateFlags)) != TK_OK) {
      goto Exit;
    }
    bThisChanged = true;
  }
  if (bRoot) {
    if (eType != DOCUMENT_NODE && eType != ELEMENT_NODE) {
      rc = TK_ERR_DATA_ERROR;
      goto Exit;
    }
    F_Dict *pDict = nullptr;
    F_COLLECTION *pCollection = nullptr;
    if ((rc = pDb->getDictionary(&pDict)) != TK_OK ||
        (rc = pDict->getCollection(uiCollection, &pCollection)) != TK_OK) {
      goto Exit;
    }
    if (pCollection->ui64FirstDocId == ui64NodeId || pCollection->ui64LastDocId == ui64NodeId) {
      // The collection record changes: the transaction's own dictionary.
      if ((!(pDb->m_uiFlags & DBF_DICT_UPDATED) && (rc = pDb->dictClone()) != TK_OK) ||
          (rc = pDb->getDictionary(&pDict)) != TK_OK ||
          (rc = pDict->getCollection(uiCollection, &pCollection)) != TK_OK) {
        goto Exit;
      }
      if (pCollection->ui64FirstDocId == ui64NodeId) {
        pCollection->ui64FirstDocId = ui64NextId;
      }
      if (pCollection->ui64LastDocId == ui64NodeId) {
        pCollection->ui64LastDocId = ui64PrevId;
      }
      pCollection->bNeedToUpdateNodes = true;
    }
  }
  if (eType == DATA_NODE && pNode->m_nodeInfo.ui64NameId) {
    bThisChanged = true;
  }
  if (bThisChanged) {
    if ((rc = writeCopy(pDb, this)) != TK_OK) {
      goto Exit;
    }
    pNode = m_pCachedNode;
    pNode->m_nodeInfo.ui64PrevSibId = 0;
    pNode->m_nodeInfo.ui64NextSibId = 0;
    pNode->m_nodeInfo.ui64ParentId = 0;
    if (eType == DATA_NODE) {
      // Away from its element a data node has no name.
      pNode->m_nodeInfo.ui64NameId = 0;
    }
    rc = pDb->updateNode(pNode, uiUpdateFlags);
  }
Exit:
  if (pOther) {
    pOther->Release();
  }
  if (rc != TK_OK) {
    pDb->setMustAbortTrans(rc);
  }
  return rc;
}

// ---------------------------------------------------------------------------
// Deleting nodes
// ---------------------------------------------------------------------------

RCODE F_DOMNode::deleteNode(IF_Db *ifpDb) {
  F_DocumentDb *pDb = dbOf(ifpDb);
  AmbDomTrans trans(pDb);
  RCODE rc = trans.begin(true);
  if (rc != TK_OK) {
    return rc;
  }
  if ((rc = syncFromDb(pDb)) != TK_OK) {
    return trans.end(rc);
  }
  F_CachedNode *pThisNode = m_pCachedNode;
  const TKUINT uiCollection = pThisNode->getCollection();
  const TKUINT64 ui64ThisId = pThisNode->getNodeId();
  if (m_uiAttrNameId) {
    F_DOMNode *pElement = nullptr;
    if ((rc = readLinked(pDb, uiCollection, ui64ThisId, &pElement)) == TK_OK) {
      rc = pElement->deleteAttributes(pDb, m_uiAttrNameId, 0);
    }
    if (pElement) {
      pElement->Release();
    }
    return trans.end(rc);
  }
  AmbRflSuspend logging(pDb);
  logging.suspend();
  if (pThisNode->m_uiFlags & (NODE_READ_ONLY | NODE_CANNOT_DELETE)) {
    return trans.end(DB_ERR_DELETE_REFUSED);
  }
  TKUINT uiUpdateFlags = 0;
  if (pThisNode->isRoot()) {
    // The document list is no place for a document that goes.
    uiUpdateFlags = UPD_NO_DOC_LIST;
    if (uiCollection == AMBX_DICT_COLLECTION) {
      if ((rc = pDb->dictDocumentDone(ui64ThisId, true, nullptr)) != TK_OK) {
        return trans.end(rc);
      }
      if (pDb->m_pDatabase->m_pDocDatabase->m_pChangedDocList) {
        pDb->m_pDatabase->m_pDocDatabase->m_pChangedDocList->removeNode(AMBX_DICT_COLLECTION,
                                                                        ui64ThisId, 0);
      }
    }
  }

  // Post-order walk without a stack: every step reads the current node
  // again by id, and a leaf, once gone, leaves its parent with one child
  // less.
  KeyUpdates keys(pDb);
  F_DOMNode *pCur = nullptr;
  F_DOMNode *pParent = nullptr;
  TKUINT64 ui64CurId = ui64ThisId;
  // Between two nodes taken out, the walk only goes down (last children,
  // annotations), each node once: links that lead back to a node passed
  // would keep it going down for ever without taking anything out.
  F_WalkGuard<TKUINT64> down;
  while (ui64CurId) {
    if (down.visit(ui64CurId)) {
      rc = pDb->getDatabase()->logWalkStopped(TK_ERR_DATA_ERROR, "the deletion of a subtree",
                                              uiCollection, ui64CurId, true);
      break;
    }
    if ((rc = readLinked(pDb, uiCollection, ui64CurId, &pCur)) != TK_OK) {
      break;
    }
    F_CachedNode *pNode = pCur->m_pCachedNode;
    if (pNode->m_nodeInfo.ui64LastChildId) {
      ui64CurId = pNode->m_nodeInfo.ui64LastChildId;
      continue;
    }
    if (pNode->m_uiAttrCount) {
      if (pNode->getNodeType() != ELEMENT_NODE) {
        rc = TK_ERR_DATA_ERROR;
        break;
      }
      if ((rc = pCur->deleteAttributes(pDb, 0, uiUpdateFlags)) != TK_OK) {
        break;
      }
      down.reset();
      continue;
    }
    if (pNode->m_nodeInfo.ui64AnnotationId) {
      ui64CurId = pNode->m_nodeInfo.ui64AnnotationId;
      continue;
    }
    const TKUINT64 ui64ParentId = pNode->m_nodeInfo.ui64ParentId;
    const bool bData = pNode->getNodeType() == DATA_NODE && ui64ParentId;
    if (bData) {
      if ((rc = readLinked(pDb, uiCollection, ui64ParentId, &pParent)) != TK_OK ||
          (rc = keys.update(uiCollection, pParent, IX_DEL_VALUE, nullptr)) != TK_OK) {
        break;
      }
    } else {
      TKUINT uiIndexed = 0;
      if ((rc = keys.update(uiCollection, pCur, IX_DEL_VALUE, &uiIndexed)) != TK_OK ||
          (uiIndexed && (rc = keys.update(uiCollection, pCur, IX_DEL_NODE, nullptr)) != TK_OK)) {
        break;
      }
    }
    if ((rc = pCur->unlinkNode(pDb, uiUpdateFlags)) != TK_OK ||
        (rc = pDb->purgeNode(uiCollection, ui64CurId)) != TK_OK) {
      break;
    }
    if (bData && ((rc = pParent->syncFromDb(pDb)) != TK_OK ||
                  (rc = keys.update(uiCollection, pParent, IX_ADD_VALUE, nullptr)) != TK_OK)) {
      break;
    }
    // A node taken out is gone for good: a walk that comes back to it
    // fails reading it.
    down.reset();
    ui64CurId = ui64CurId == ui64ThisId ? 0 : ui64ParentId;
  }
  if (pCur) {
    pCur->Release();
  }
  if (pParent) {
    pParent->Release();
  }
  if (rc == TK_OK) {
    logging.resume();
    if (logging.rfl()) {
      rc = logging.rfl()->logNodeDelete(pDb, uiCollection, ui64ThisId);
    }
  }
  if (rc != TK_OK) {
    pDb->setMustAbortTrans(rc);
  }
  logging.resume();
  return trans.end(rc);
}

RCODE F_DOMNode::deleteChildren(IF_Db *ifpDb, TKUINT uiNameId) {
  F_DocumentDb *pDb = dbOf(ifpDb);
  AmbDomTrans trans(pDb);
  RCODE rc = trans.begin(true);
  if (rc != TK_OK) {
    return rc;
  }
  if ((rc = syncFromDb(pDb)) != TK_OK) {
    return trans.end(rc);
  }
  if (m_uiAttrNameId) {
    return trans.end(TK_ERR_UNSUPPORTED);
  }
  if (m_pCachedNode->m_uiFlags & (NODE_READ_ONLY | NODE_CANNOT_DELETE)) {
    return trans.end(DB_ERR_DELETE_REFUSED);
  }
  AmbRflSuspend logging(pDb);
  logging.suspend();
  const TKUINT uiCollection = m_pCachedNode->getCollection();
  const TKUINT64 ui64ThisId = m_pCachedNode->getNodeId();
  F_DOMNode *pChild = nullptr;
  TKUINT64 ui64ChildId = m_pCachedNode->m_nodeInfo.ui64FirstChildId;
  // Children passed over by name stay: sibling links that lead back to one
  // would pass them over for ever.
  F_WalkGuard<TKUINT64> guard;
  while (ui64ChildId) {
    if (guard.visit(ui64ChildId)) {
      rc = pDb->getDatabase()->logWalkStopped(TK_ERR_DATA_ERROR, "the deletion of children",
                                              uiCollection, ui64ChildId, true);
      break;
    }
    if ((rc = readLinked(pDb, uiCollection, ui64ChildId, &pChild)) != TK_OK) {
      break;
    }
    F_CachedNode *pNode = pChild->m_pCachedNode;
    ui64ChildId = pNode->m_nodeInfo.ui64NextSibId;
    if (uiNameId && pNode->m_nodeInfo.ui64NameId != uiNameId) {
      continue;
    }
    if ((rc = pChild->deleteNode(pDb)) != TK_OK) {
      break;
    }
  }
  if (pChild) {
    pChild->Release();
  }
  if (rc == TK_OK) {
    logging.resume();
    if (logging.rfl()) {
      rc = logging.rfl()->logNodeChildrenDelete(pDb, uiCollection, ui64ThisId, uiNameId);
    }
  }
  // Children deleted before a failure are in the transaction but in no
  // packet: it must not commit.
  if (rc != TK_OK) {
    pDb->setMustAbortTrans(rc);
  }
  logging.resume();
  return trans.end(rc);
}
