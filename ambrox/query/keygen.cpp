// Index key generation: updateIndexKeys, the gathering walk, the key build
// steps, the id tail and the old-value list's saving of a node's value.
#include "ambrox/query/keygen.h"
#include "ambrox/query/indexdb.h"

#include "ambrox/dom/dict.h"
#include "ambrox/dom/nodeaccess.h"
#include "ambrox/dom/streamread.h"
#include "ambrox/dom/valueforms.h"
#include "ambrox/query/datavector.h"
#include "ambrox/query/ixkey.h"
#include "ambrox/query/kref.h"
#include "ambrox/query/kycollate.h"
#include "ambrox/query/wordparse.h"

#include <cstring>

namespace {

// ---------------------------------------------------------------------------
// Nodes as the walk sees them
// ---------------------------------------------------------------------------

struct NodeFacts {
  eDomNodeType eType;
  TKUINT uiNameId;
  TKUINT64 ui64Id; // an attribute: its element's
  TKUINT64 ui64ParentId;
  TKUINT64 ui64DocId;
  TKUINT uiCollection;
};

// Copies the facts out, so they remain usable after the node is released; the sibling walks depend
// on this.
NodeFacts nodeFacts(F_DOMNode *pNode) {
  F_CachedNode *pCached = pNode->m_pCachedNode;
  NodeFacts f;
  f.ui64DocId = pCached->m_nodeInfo.ui64DocumentId;
  f.uiCollection = pCached->getCollection();
  // An attribute has no cached node of its own here: it shares its element's and is told apart by
  // m_uiAttrNameId.
  if (pNode->m_uiAttrNameId) {
    f.eType = ATTRIBUTE_NODE;
    f.uiNameId = pNode->m_uiAttrNameId;
    f.ui64Id = pCached->getNodeId();
    // Id and parent id are both the element's. Hence fetchParent of an attribute gives its
    // element, and sameNode must compare names as well for attributes.
    f.ui64ParentId = pCached->getNodeId();
  } else {
    f.eType = pCached->getNodeType();
    f.uiNameId = static_cast<TKUINT>(pCached->m_nodeInfo.ui64NameId);
    f.ui64Id = pCached->getNodeId();
    f.ui64ParentId = pCached->m_nodeInfo.ui64ParentId;
  }
  return f;
}

// A document's id is the node id of its root. The type test is needed because an attribute of the
// root carries that same id.
inline bool isDocRoot(const NodeFacts &f) {
  return (f.eType == ELEMENT_NODE || f.eType == DOCUMENT_NODE) && f.ui64Id == f.ui64DocId;
}

// Collections are not compared, so both nodes must come from the same one.
inline bool sameNode(const NodeFacts &a, const NodeFacts &b) {
  return a.eType == b.eType && a.ui64Id == b.ui64Id &&
         (a.eType != ATTRIBUTE_NODE || a.uiNameId == b.uiNameId);
}

inline bool sameNameAndType(const NodeFacts &a, const NodeFacts &b) {
  return a.eType == b.eType && a.uiNameId == b.uiNameId;
}

// Type and number are compared together, so an attribute component cannot take an element with an
// equal number. A root component takes a root of any name, provided it has no parent.
bool compMatches(const ICD *pIcd, const NodeFacts &f) {
  if (pIcd->icdFlags & ICD_ATTRIBUTE) {
    return f.eType == ATTRIBUTE_NODE && f.uiNameId == pIcd->dictNum;
  }
  if (pIcd->dictNum == ELM_ROOT_TAG) {
    return isDocRoot(f) && !f.ui64ParentId;
  }
  return f.eType == ELEMENT_NODE && f.uiNameId == pIcd->dictNum;
}

// A node by id in the handle's transaction; null (status 0) when there is
// none.
RCODE fetchNode(F_IndexDb *pDb, TKUINT uiCollection, TKUINT64 ui64Id, F_DOMNode **ppNode) {
  *ppNode = nullptr;
  if (!ui64Id) {
    return TK_OK;
  }
  RCODE rc = pDb->getNode(uiCollection, ui64Id, ppNode);
  if (rc == DB_ERR_DOM_NOT_FOUND) {
    // Should a node come along with the not-found status, it is released, so that callers see
    // either a held node or null.
    if (*ppNode) {
      (*ppNode)->Release();
      *ppNode = nullptr;
    }
    return TK_OK;
  }
  return rc;
}

// Like fetchNode, a missing attribute is null with status 0; callers have to test the pointer as
// well as the status.
RCODE fetchAttr(F_IndexDb *pDb, TKUINT uiCollection, TKUINT64 ui64ElementId, TKUINT uiNameId,
                F_DOMNode **ppNode) {
  *ppNode = nullptr;
  RCODE rc = pDb->getAttribute(uiCollection, ui64ElementId, uiNameId, ppNode);
  if (rc == DB_ERR_DOM_NOT_FOUND) {
    if (*ppNode) {
      (*ppNode)->Release();
      *ppNode = nullptr;
    }
    return TK_OK;
  }
  return rc;
}

// The parent of a node: an attribute's element, an element's parent node.
RCODE fetchParent(F_IndexDb *pDb, F_DOMNode *pNode, F_DOMNode **ppParent) {
  const NodeFacts f = nodeFacts(pNode);
  return fetchNode(pDb, f.uiCollection, f.ui64ParentId, ppParent);
}

} // namespace

// Replaces the contents of pBuf with the value in its storage form. An empty value gives status 0
// and an empty buffer, and the type stays NO_DATA_TYPE when the stream cannot be opened.
RCODE kyReadStoredValue(F_IndexDb *pDb, F_DOMNode *pNode, F_DynaBuf *pBuf, TKUINT *puiDataType) {
  IF_PosIStream *pStream = nullptr;
  TKUINT uiDataType = 0;
  TKUINT uiLen = 0;
  RCODE rc;
  pBuf->truncateData(0);
  *puiDataType = NO_DATA_TYPE;
  if (pNode->m_uiAttrNameId) {
    rc = pNode->m_pCachedNode->getIStream(pDb, pNode->m_uiAttrNameId, nullptr, &pStream,
                                          &uiDataType, &uiLen);
  } else {
    rc = pNode->m_pCachedNode->getIStream(pDb, nullptr, &pStream, &uiDataType, &uiLen);
  }
  if (rc != TK_OK) {
    return rc;
  }
  void *pv = nullptr;
  if (uiLen && (rc = pBuf->allocSpace(uiLen, &pv)) == TK_OK) {
    rc = ambReadFromStream(pStream, pv, uiLen, nullptr);
    // The stream ended before the length it had announced. That is a data error, and passing on
    // TK_ERR_EOF could look like a normal end to a caller.
    if (rc == TK_ERR_EOF) {
      rc = TK_ERR_DATA_ERROR;
    }
  }
  pStream->Release();
  *puiDataType = uiDataType;
  return rc;
}

namespace {

inline RCODE readStoredValue(F_IndexDb *pDb, F_DOMNode *pNode, F_DynaBuf *pBuf,
                             TKUINT *puiDataType) {
  return kyReadStoredValue(pDb, pNode, pBuf, puiDataType);
}

// The node's value as UTF-8 text with its NUL (empty for an empty value).
RCODE readTextValue(F_IndexDb *pDb, F_DOMNode *pNode, F_DynaBuf *pText) {
  TKBYTE ucStored[128];
  F_DynaBuf stored(ucStored, sizeof(ucStored));
  TKUINT uiDataType = 0;
  RCODE rc;
  pText->truncateData(0);
  if ((rc = readStoredValue(pDb, pNode, &stored, &uiDataType)) != TK_OK) {
    return rc;
  }
  if (!stored.getDataLength()) {
    return TK_OK;
  }
  if (uiDataType == TEXT_DATA_TYPE) {
    const TKBYTE *puc = stored.getBufferPtr();
    TKUINT uiChars = 0;
    TKUINT uiSENLen = 0;
    // Stored text starts with its character count. The call moves puc past it, so what remains is
    // the text with its NUL.
    if ((rc = ambGetCharCountFromStorageBuf(&puc, stored.getDataLength(), &uiChars, &uiSENLen)) !=
        TK_OK) {
      return rc;
    }
    const TKUINT uiTextLen = stored.getDataLength() - uiSENLen;
    // With a count of 0 nothing is appended, not even the NUL, because callers recognize an empty
    // text by a data length of 0.
    return uiChars ? pText->appendData(puc, uiTextLen) : TK_OK;
  }
  // Values that are neither text nor number have no text form here, and their component is built
  // as an empty one.
  if (uiDataType != NUMBER_DATA_TYPE) {
    return TK_OK;
  }
  TKUINT uiLen = 0;
  // The first call, without a buffer, only measures; the second writes. The length leaves out the
  // NUL, so the number 42 measures 2 and gets 3 bytes.
  if ((rc = ambStorage2UTF8(uiDataType, stored.getDataLength(), stored.getBufferPtr(), &uiLen,
                            nullptr)) != TK_OK) {
    return rc;
  }
  void *pv = nullptr;
  if ((rc = pText->allocSpace(uiLen + 1, &pv)) != TK_OK) {
    return rc;
  }
  uiLen++;
  return ambStorage2UTF8(uiDataType, stored.getDataLength(), stored.getBufferPtr(), &uiLen,
                         static_cast<TKBYTE *>(pv));
}

// A memory stream over bytes, released with this object.
class BufStream {
public:
  ~BufStream() {
    if (m_pStream) {
      m_pStream->Release();
    }
  }
  // The stream handed out is borrowed: this object keeps the only reference, and another open()
  // moves that stream to other bytes.
  RCODE open(const void *pv, TKUINT uiLen, IF_PosIStream **ppStream) {
    RCODE rc;
    if (!m_pStream && (rc = AmbAllocBufferIStream(&m_pStream)) != TK_OK) {
      return rc;
    }
    m_pStream->closeStream();
    if ((rc = m_pStream->openStream(static_cast<const char *>(pv), uiLen, nullptr)) != TK_OK) {
      return rc;
    }
    *ppStream = m_pStream;
    return TK_OK;
  }

private:
  IF_BufferIStream *m_pStream = nullptr;
};

// The room for a body once its two-byte word is placed. It is 0 when the word reaches or passes
// the end of the buffer, where a plain subtraction could wrap.
inline TKUINT keyRoom(TKUINT uiKeyPos) {
  return uiKeyPos + 2 < MAX_KEY_BUF_SIZE ? MAX_KEY_BUF_SIZE - (uiKeyPos + 2) : 0;
}

// ---------------------------------------------------------------------------
// The gathering walk
// ---------------------------------------------------------------------------

// One element still to descend into, with the component it matched.
struct WalkRec {
  // No reference of its own is held, so a record must not outlive the entry lists that
  // kyReleaseCdls empties.
  F_DOMNode *pNode; // held by its list entry
  ICD *pIcd;
  // True when this element or one above it in the walk is the changed node. It passes down to
  // whatever is found below.
  bool bChanged;
  WalkRec *pNext;
};

// Fills the list of each component with the nodes that can take its place in a key together with
// the changed node. On the path from the top level down to that node only the anchors stand for
// their names; below it and beside the path all matching nodes are taken. Keys that do not involve
// the changed node are thereby left alone.
class Gatherer {
public:
  Gatherer(F_IndexDb *pDb, CdlHdrTag *pCdlTbl, const NodeFacts &changed, F_DOMNode **ppAnchors,
           TKUINT uiNumAnchors)
      : m_pDb(pDb), m_pCdlTbl(pCdlTbl), m_changed(changed), m_ppAnchors(ppAnchors),
        m_uiNumAnchors(uiNumAnchors) {}

  RCODE run(ICD *pTopIcd, F_DOMNode *pTopParent);

private:
  RCODE addEntry(ICD *pIcd, F_DOMNode *pNode, TKUINT64 ui64ParentId, bool bChanged);
  RCODE addPlaceholder(ICD *pIcd, TKUINT64 ui64ParentId, bool bChanged);
  RCODE push(F_DOMNode *pNode, ICD *pIcd, bool bChanged);
  // Matches the level of components starting at pFirstIcd against the
  // children and attributes of pParent (may be null), the anchored node
  // pAnchor (may be null) taking the place of its name.
  RCODE matchLevel(ICD *pFirstIcd, F_DOMNode *pParent, F_DOMNode *pAnchor, bool bParentChanged);
  RCODE matchNode(ICD *pFirstIcd, F_DOMNode *pNode, TKUINT64 ui64ParentId, bool bParentChanged,
                  bool *pbTaken);
  // The anchored child of an element on the climbed path, or null.
  F_DOMNode *anchoredChild(const NodeFacts &parent) {
    // Anchors run from the changed node at index 0 up to the top one, so the entry before a parent
    // is its child on the path. The changed node itself yields null, and everything below it is
    // matched freely.
    for (TKUINT ui = 0; ui + 1 < m_uiNumAnchors; ui++) {
      if (sameNode(nodeFacts(m_ppAnchors[ui + 1]), parent)) {
        return m_ppAnchors[ui];
      }
    }
    return nullptr;
  }

  F_IndexDb *m_pDb;
  CdlHdrTag *m_pCdlTbl;
  NodeFacts m_changed;
  F_DOMNode **m_ppAnchors;
  TKUINT m_uiNumAnchors;
  WalkRec *m_pStack = nullptr;
  // Used records are kept for the next push, so the pool grows with the deepest stack and not with
  // the number of elements visited.
  WalkRec *m_pFree = nullptr;
};

// The entry takes its own reference on the node, which kyReleaseCdls gives back. New entries go to
// the head of the list.
RCODE Gatherer::addEntry(ICD *pIcd, F_DOMNode *pNode, TKUINT64 ui64ParentId, bool bChanged) {
  CdlHdrTag *pHdr = &m_pCdlTbl[pIcd->position];
  CdlEntry *pFirst = pHdr->pCdlList;
  pNode->AddRef();
  // The first real node under a parent takes over the placeholder made for that parent. This works
  // only while the placeholder is still the head, which is why run() adds placeholders right
  // before it matches the level below them.
  if (pFirst && !pFirst->pNode && pFirst->ui64ParentId == ui64ParentId) {
    pFirst->pNode = pNode;
    pFirst->bChanged = bChanged;
    return TK_OK;
  }
  CdlEntry *pEntry = nullptr;
  RCODE rc = m_pDb->m_tempPool.poolAlloc(sizeof(CdlEntry), &pEntry);
  if (rc != TK_OK) {
    pNode->Release();
    return rc;
  }
  pEntry->pNode = pNode;
  pEntry->ui64ParentId = ui64ParentId;
  pEntry->bChanged = bChanged;
  pEntry->pNext = pFirst;
  pHdr->pCdlList = pEntry;
  return TK_OK;
}

// Records that a parent has no node for this component, so that keys of that parent are still
// built with an empty place. It takes the parent's changed mark, since it comes and goes with that
// parent.
RCODE Gatherer::addPlaceholder(ICD *pIcd, TKUINT64 ui64ParentId, bool bChanged) {
  CdlHdrTag *pHdr = &m_pCdlTbl[pIcd->position];
  CdlEntry *pEntry = nullptr;
  RCODE rc = m_pDb->m_tempPool.poolAlloc(sizeof(CdlEntry), &pEntry);
  if (rc != TK_OK) {
    return rc;
  }
  pEntry->pNode = nullptr;
  pEntry->ui64ParentId = ui64ParentId;
  pEntry->bChanged = bChanged;
  pEntry->pNext = pHdr->pCdlList;
  pHdr->pCdlList = pEntry;
  return TK_OK;
}

RCODE Gatherer::push(F_DOMNode *pNode, ICD *pIcd, bool bChanged) {
  WalkRec *pRec = m_pFree;
  if (pRec) {
    m_pFree = pRec->pNext;
  } else {
    RCODE rc = m_pDb->m_tempPool.poolAlloc(sizeof(WalkRec), &pRec);
    if (rc != TK_OK) {
      return rc;
    }
  }
  pRec->pNode = pNode;
  pRec->pIcd = pIcd;
  pRec->bChanged = bChanged;
  pRec->pNext = m_pStack;
  m_pStack = pRec;
  return TK_OK;
}

// One node may match several components of a level, so the loop goes on after a match. addEntry
// comes before push because the stack record relies on the reference the entry holds.
RCODE Gatherer::matchNode(ICD *pFirstIcd, F_DOMNode *pNode, TKUINT64 ui64ParentId,
                          bool bParentChanged, bool *pbTaken) {
  const NodeFacts f = nodeFacts(pNode);
  // Everything below the changed node counts as changed too: its keys vanish or appear together
  // with that node.
  const bool bChanged = bParentChanged || sameNode(f, m_changed);
  RCODE rc;
  *pbTaken = false;
  for (ICD *pIcd = pFirstIcd; pIcd; pIcd = pIcd->nextSibling) {
    if (!compMatches(pIcd, f)) {
      continue;
    }
    *pbTaken = true;
    if ((rc = addEntry(pIcd, pNode, ui64ParentId, bChanged)) != TK_OK) {
      return rc;
    }
    if (pIcd->firstChild && f.eType == ELEMENT_NODE &&
        (rc = push(pNode, pIcd, bChanged)) != TK_OK) {
      return rc;
    }
  }
  return TK_OK;
}

// The anchor is matched first, then the parent's other children and attributes. Nodes with the
// type and name of the anchor are left out, because keys made with them do not contain the changed
// node.
RCODE Gatherer::matchLevel(ICD *pFirstIcd, F_DOMNode *pParent, F_DOMNode *pAnchor,
                           bool bParentChanged) {
  NodeFacts parent = {};
  NodeFacts anchor = {};
  bool bTaken = false;
  RCODE rc;
  if (pParent) {
    parent = nodeFacts(pParent);
  }
  if (pAnchor) {
    anchor = nodeFacts(pAnchor);
    // Without a parent node the id recorded in the anchor itself serves, so that the entry still
    // names a parent.
    const TKUINT64 ui64ParentId = pParent ? parent.ui64Id : anchor.ui64ParentId;
    if ((rc = matchNode(pFirstIcd, pAnchor, ui64ParentId, bParentChanged, &bTaken)) != TK_OK) {
      return rc;
    }
  }
  // Only an element has children and attributes to offer; otherwise the anchor is all the level
  // gets.
  if (!pParent || parent.eType != ELEMENT_NODE) {
    return TK_OK;
  }
  // What the level still needs from the parent's children and attributes.
  TKUINT uiElementComps = 0;
  TKUINT uiAttrComps = 0;
  ICD *pOnlyAttr = nullptr;
  for (ICD *pIcd = pFirstIcd; pIcd; pIcd = pIcd->nextSibling) {
    const bool bAttr = (pIcd->icdFlags & ICD_ATTRIBUTE) != 0;
    if (pAnchor && pIcd->dictNum == anchor.uiNameId && bAttr == (anchor.eType == ATTRIBUTE_NODE)) {
      // The anchored node stands for its name on this level.
      continue;
    }
    if (bAttr) {
      uiAttrComps++;
      pOnlyAttr = pIcd;
    } else {
      uiElementComps++;
    }
  }
  if (uiElementComps) {
    TKUINT64 ui64ChildId = pParent->m_pCachedNode->m_nodeInfo.ui64FirstChildId;
    // Sibling links of a damaged document may lead back to a child passed.
    F_WalkGuard<TKUINT64> siblings;
    while (ui64ChildId) {
      F_DOMNode *pChild = nullptr;
      if ((rc = ambNodeWalkStep(m_pDb, &siblings, "the key generation's look at children",
                                parent.uiCollection, ui64ChildId)) != TK_OK ||
          (rc = fetchNode(m_pDb, parent.uiCollection, ui64ChildId, &pChild)) != TK_OK) {
        return rc;
      }
      // A link to a node that does not exist ends the walk without an error, and the children
      // found so far are used.
      if (!pChild) {
        break;
      }
      const NodeFacts child = nodeFacts(pChild);
      if (child.eType == ELEMENT_NODE && !(pAnchor && sameNameAndType(child, anchor))) {
        rc = matchNode(pFirstIcd, pChild, parent.ui64Id, bParentChanged, &bTaken);
      }
      // The next id is read before the child is released, and the release comes before the status
      // test so that a failed match does not keep the child. Matched children live on through
      // their entries.
      ui64ChildId = pChild->m_pCachedNode->m_nodeInfo.ui64NextSibId;
      pChild->Release();
      if (rc != TK_OK) {
        return rc;
      }
    }
  }
  if (uiAttrComps) {
    // A single attribute component is looked up directly by its number. An element without that
    // attribute gives null and status 0, which leaves the placeholder in its list.
    if (uiAttrComps == 1) {
      F_DOMNode *pAttr = nullptr;
      if ((rc = fetchAttr(m_pDb, parent.uiCollection, parent.ui64Id, pOnlyAttr->dictNum, &pAttr)) !=
          TK_OK) {
        return rc;
      }
      if (pAttr) {
        rc = matchNode(pFirstIcd, pAttr, parent.ui64Id, bParentChanged, &bTaken);
        pAttr->Release();
      }
      return rc;
    }
    // With several components each wanted attribute is fetched once, even when two components name
    // it, since matchNode offers it to the whole level.
    F_CachedNode *pCached = pParent->m_pCachedNode;
    for (TKUINT uiPos = 0; uiPos < pCached->m_uiAttrCount; uiPos++) {
      const TKUINT uiNameId = pCached->m_ppAttrList[uiPos]->m_uiNameId;
      if (pAnchor && anchor.eType == ATTRIBUTE_NODE && anchor.uiNameId == uiNameId) {
        continue;
      }
      bool bWanted = false;
      for (ICD *pIcd = pFirstIcd; pIcd; pIcd = pIcd->nextSibling) {
        bWanted = bWanted || ((pIcd->icdFlags & ICD_ATTRIBUTE) && pIcd->dictNum == uiNameId);
      }
      if (!bWanted) {
        continue;
      }
      F_DOMNode *pAttr = nullptr;
      if ((rc = fetchAttr(m_pDb, parent.uiCollection, parent.ui64Id, uiNameId, &pAttr)) != TK_OK) {
        return rc;
      }
      if (pAttr) {
        rc = matchNode(pFirstIcd, pAttr, parent.ui64Id, bParentChanged, &bTaken);
        pAttr->Release();
        if (rc != TK_OK) {
          return rc;
        }
      }
    }
  }
  return TK_OK;
}

RCODE Gatherer::run(ICD *pTopIcd, F_DOMNode *pTopParent) {
  RCODE rc;
  ICD *pFirst = pTopIcd;
  // The index component may sit anywhere among its siblings, while matchLevel follows nextSibling
  // only. So the level is entered at its first component.
  while (pFirst->prevSibling) {
    pFirst = pFirst->prevSibling;
  }
  // The last anchor is the topmost node of the path. Nothing above it has changed, so the mark
  // starts out false.
  if ((rc = matchLevel(pFirst, pTopParent, m_ppAnchors[m_uiNumAnchors - 1], false)) != TK_OK) {
    return rc;
  }
  while (m_pStack) {
    WalkRec *pRec = m_pStack;
    m_pStack = pRec->pNext;
    // The record goes to the free list while its fields are still needed. That holds because
    // addPlaceholder takes no record and the arguments of matchLevel are read before a push inside
    // it can reuse this one. Do not read pRec after that call.
    pRec->pNext = m_pFree;
    m_pFree = pRec;
    // Placeholders for all the components below come first, so that those without a match keep
    // theirs.
    for (ICD *pChild = pRec->pIcd->firstChild; pChild; pChild = pChild->nextSibling) {
      if ((rc = addPlaceholder(pChild, nodeFacts(pRec->pNode).ui64Id, pRec->bChanged)) != TK_OK) {
        return rc;
      }
    }
    if ((rc = matchLevel(pRec->pIcd->firstChild, pRec->pNode, anchoredChild(nodeFacts(pRec->pNode)),
                         pRec->bChanged)) != TK_OK) {
      return rc;
    }
  }
  return TK_OK;
}

// ---------------------------------------------------------------------------
// Key pieces
// ---------------------------------------------------------------------------

// Every component of the index in tree order.
template <class F> bool forEachIcd(IXD *pIxd, F f) {
  for (ICD *pIcd = pIxd->icdTree; pIcd; pIcd = F_Dict::nextIcdInTree(pIcd)) {
    if (!f(pIcd)) {
      return false;
    }
  }
  return true;
}

// A placeholder has no node and does not count. A changed entry counts only when the keys with the
// changed node are wanted.
inline bool usable(const CdlEntry *pEntry, bool bIncludeChanged) {
  return pEntry->pNode && (bIncludeChanged || !pEntry->bChanged);
}

} // namespace

// ---------------------------------------------------------------------------
// Id tail, siblings, lists
// ---------------------------------------------------------------------------

RCODE kyAddIDsToKey(TKUINT64 ui64DocId, IXD *pIxd, CdlHdrTag *pCdlTbl, TKBYTE *pucPos,
                    TKUINT uiRoom, TKUINT *puiTailLen) {
  // The id tail has its own limit, however much room the key buffer still has.
  if (uiRoom > MAX_ID_TAIL_SIZE) {
    uiRoom = MAX_ID_TAIL_SIZE;
  }
  TKBYTE *pucStart = pucPos;
  const TKBYTE *pucEnd = pucPos + uiRoom;
  *puiTailLen = 0;
  auto put = [&](TKUINT64 ui64Id) -> RCODE {
    // A SEN takes at most nine bytes, so with nine or more left it is written straight into the
    // key. Nearer the end it is encoded aside and copied only if it fits: with 3 bytes left a
    // 2-byte id goes in, and a 4-byte id gives DB_ERR_KEY_OVERFLOW.
    if (pucEnd - pucPos > 8) {
      f_encodeSENKnownLength(ui64Id, f_getSENByteCount(ui64Id), &pucPos);
      return TK_OK;
    }
    TKBYTE ucAside[9];
    TKBYTE *pucAside = ucAside;
    const TKUINT uiLen = f_getSENByteCount(ui64Id);
    if (uiLen > static_cast<TKUINT>(pucEnd - pucPos)) {
      return DB_ERR_KEY_OVERFLOW;
    }
    f_encodeSENKnownLength(ui64Id, uiLen, &pucAside);
    memcpy(pucPos, ucAside, uiLen);
    pucPos += uiLen;
    return TK_OK;
  };
  RCODE rc;
  if ((rc = put(ui64DocId)) != TK_OK) {
    return rc;
  }
  auto nodeIdOf = [&](ICD *pIcd) -> TKUINT64 {
    // Relies on pCurrent as the build steps set it for this combination. A component without a
    // node still writes a 0, which keeps the positions of the later ids.
    const CdlEntry *pEntry = pCdlTbl[pIcd->position].pCurrent;
    return pEntry && pEntry->pNode ? nodeFacts(pEntry->pNode).ui64Id : 0;
  };
  // Key, data, then context: F_DataVector::inputKey reads the ids back in exactly this order.
  for (ICD *pIcd = pIxd->firstKeyIcd; pIcd; pIcd = pIcd->nextKeyOrContext) {
    if ((rc = put(nodeIdOf(pIcd))) != TK_OK) {
      return rc;
    }
  }
  for (ICD *pIcd = pIxd->firstDataIcd; pIcd; pIcd = pIcd->nextData) {
    if ((rc = put(nodeIdOf(pIcd))) != TK_OK) {
      return rc;
    }
  }
  for (ICD *pIcd = pIxd->firstContextIcd; pIcd; pIcd = pIcd->nextKeyOrContext) {
    if ((rc = put(nodeIdOf(pIcd))) != TK_OK) {
      return rc;
    }
  }
  *puiTailLen = static_cast<TKUINT>(pucPos - pucStart);
  return TK_OK;
}

// Tells whether another element of the same name stands under the same parent. genIndexKeys uses
// it to decide whether keys with an empty place have to be exchanged. Attributes give false, as an
// element holds a name only once among them.
RCODE kySeeIfRepeatingSibs(F_IndexDb *pDb, F_DOMNode *pNode, bool *pbRepeating) {
  *pbRepeating = false;
  const NodeFacts node = nodeFacts(pNode);
  if (node.eType != ELEMENT_NODE) {
    return TK_OK;
  }
  F_DOMNode *pParent = nullptr;
  RCODE rc;
  if ((rc = fetchParent(pDb, pNode, &pParent)) != TK_OK || !pParent) {
    return rc;
  }
  TKUINT64 ui64ChildId = pParent->m_pCachedNode->m_nodeInfo.ui64FirstChildId;
  pParent->Release();
  F_WalkGuard<TKUINT64> siblings;
  while (ui64ChildId && !*pbRepeating) {
    F_DOMNode *pChild = nullptr;
    if ((rc = ambNodeWalkStep(pDb, &siblings, "the key generation's look at siblings",
                              node.uiCollection, ui64ChildId)) != TK_OK ||
        (rc = fetchNode(pDb, node.uiCollection, ui64ChildId, &pChild)) != TK_OK || !pChild) {
      return rc;
    }
    const NodeFacts child = nodeFacts(pChild);
    *pbRepeating = child.ui64Id != node.ui64Id && sameNameAndType(child, node);
    ui64ChildId = pChild->m_pCachedNode->m_nodeInfo.ui64NextSibId;
    pChild->Release();
  }
  return TK_OK;
}

// Gives back the node references only; the entries themselves are pool memory. It has to run
// before the pool is reset, since the lists are the only way to the held nodes. A second call
// finds empty lists.
void kyReleaseCdls(IXD *pIxd, CdlHdrTag *pCdlTbl) {
  for (TKUINT uiPos = 0; uiPos < pIxd->icdCount; uiPos++) {
    for (CdlEntry *pEntry = pCdlTbl[uiPos].pCdlList; pEntry; pEntry = pEntry->pNext) {
      if (pEntry->pNode) {
        pEntry->pNode->Release();
        pEntry->pNode = nullptr;
      }
    }
    pCdlTbl[uiPos].pCdlList = nullptr;
    pCdlTbl[uiPos].pCurrent = nullptr;
  }
}

// ---------------------------------------------------------------------------
// Saving old values
// ---------------------------------------------------------------------------

RCODE F_OldNodeList::addNodeToList(F_IndexDb *pDb, F_DOMNode *pNode) {
  const NodeFacts f = nodeFacts(pNode);
  const TKUINT uiType = f.eType == ATTRIBUTE_NODE ? ATTRIBUTE_NODE : ELEMENT_NODE;
  // The first value saved for a node wins. Later changes within the same update must not replace
  // the value its key references were built from.
  if (findNodeInList(uiType, f.uiCollection, f.ui64Id, f.uiNameId, nullptr, nullptr, nullptr)) {
    return TK_OK;
  }
  TKBYTE ucStored[128];
  F_DynaBuf stored(ucStored, sizeof(ucStored));
  TKUINT uiDataType = 0;
  RCODE rc;
  if ((rc = readStoredValue(pDb, pNode, &stored, &uiDataType)) != TK_OK) {
    return rc;
  }
  // Binary values are kept as they are and all others as UTF-16, the two forms in which the
  // comparison asks for full values.
  if (uiDataType == BINARY_DATA_TYPE) {
    return saveValue(uiType, f.uiCollection, f.ui64Id, f.uiNameId, stored.getBufferPtr(),
                     stored.getDataLength());
  }
  TKBYTE ucUni[256];
  F_DynaBuf uni(ucUni, sizeof(ucUni));
  if ((rc = ambStorage2Unicode(uiDataType, stored.getDataLength(), stored.getBufferPtr(), &uni)) !=
      TK_OK) {
    return rc;
  }
  return saveValue(uiType, f.uiCollection, f.ui64Id, f.uiNameId, uni.getBufferPtr(),
                   uni.getDataLength());
}

// ---------------------------------------------------------------------------
// updateIndexKeys
// ---------------------------------------------------------------------------

RCODE F_IndexDb::updateIndexKeys(TKUINT uiCollection, F_DOMNode *pNode, IxActionTag eAction,
                                 bool bStartOfUpdate, bool *pbIsIndexed) {
  RCODE rc;
  if (pbIsIndexed) {
    *pbIsIndexed = false;
  }
  // The range test relies on the order of the action values: IX_DEL_NODE comes first and
  // IX_NEW_ATTR last.
  if (eAction < IX_DEL_NODE || eAction > IX_NEW_ATTR) {
    return TK_ERR_UNSUPPORTED;
  }
  if (bStartOfUpdate) {
    // The check comes before the list is emptied, so when it fails the saved values are still
    // there.
    if ((rc = krefCntrlCheck()) != TK_OK) {
      return rc;
    }
    if (m_pOldNodeList) {
      m_pOldNodeList->resetList();
    }
  } else if (eAction == IX_ADD_VALUE && m_pOldNodeList && m_pOldNodeList->getNodeCount()) {
    // A value changed after the deletes of this update saved values: every
    // queued reference and stored key naming those nodes holds the values
    // from before. Apply them now, while the saved values are the ones to
    // compare with; the adds to come are built from the present values.
    if ((rc = keysCommit(false, true)) != TK_OK) {
      return rc;
    }
    m_pOldNodeList->resetList();
    // The rest of this update may delete a key again that the table just
    // took out (an element's keys go out before and after a data child
    // leaves it): such a delete and a later add must both be applied.
    m_bKrefKeepPairs = true;
  }
  NodeFacts f = nodeFacts(pNode);
  // A node without a name number cannot match a component.
  if (!f.uiNameId) {
    return TK_OK;
  }
  F_Dict *pDict = m_pDict;
  F_AttrElmInfo info;
  F_DOMNode *pParentElm = nullptr;
  switch (f.eType) {
  case ELEMENT_NODE:
    rc = pDict->getElement(this, f.uiNameId, &info);
    break;
  case ATTRIBUTE_NODE:
    rc = pDict->getAttribute(this, f.uiNameId, &info);
    break;
  case DATA_NODE:
    // A data node carries the number of its element, and its value counts as that element's. From
    // here on the parent stands for it, with its facts read afresh.
    if ((rc = pDict->getElement(this, f.uiNameId, &info)) != TK_OK) {
      break;
    }
    // A name no component names, in a dictionary without components for
    // document roots, leaves nothing to do: the parent is not worth a read.
    if (!info.firstIcd && !pDict->getRootIcdList()) {
      return TK_OK;
    }
    // With no parent to be found there is no element to index, and status 0 is returned.
    if ((rc = fetchParent(this, pNode, &pParentElm)) != TK_OK || !pParentElm) {
      return rc;
    }
    pNode = pParentElm;
    f = nodeFacts(pNode);
    break;
  default:
    return TK_OK;
  }
  if (rc != TK_OK) {
    if (pParentElm) {
      pParentElm->Release();
    }
    return rc;
  }
  const bool bDocRoot = isDocRoot(f);
  ICD *pChain = info.firstIcd;
  bool bRootChain = false;
  // A root element whose name has no components goes straight to the list of root components.
  // Otherwise that list follows after the element's own chain, and bRootChain keeps it from being
  // walked twice.
  if (!pChain && bDocRoot) {
    pChain = pDict->getRootIcdList();
    bRootChain = true;
  }
  // This says that components exist for the node, even if each of their indexes is skipped below.
  if (pChain && pbIsIndexed) {
    *pbIsIndexed = true;
  }
  // Each index starts with the pool back at this mark, so temporary memory does not add up over
  // the chain. genIndexKeys must have released its nodes by then.
  void *pvMark = m_tempPool.poolMark();
  rc = TK_OK;
  for (ICD *pIcd = pChain; pIcd && rc == TK_OK;) {
    IXD *pIxd = pIcd->ixd;
    IxActionTag eIcdAction = eAction;
    // Documents past lastDocIndexed are not in this index yet. If it is 50, a change in document
    // 51 is skipped and one in document 50 is handled.
    bool bSkip = pIxd->collectionNum != uiCollection || pIxd->lastDocIndexed < f.ui64DocId;
    // A component with relatives in the tree matters by the mere presence of its node, because
    // that decides which combinations exist. One that stands alone matters only by its value.
    const bool bContext = pIcd->parent || pIcd->nextSibling || pIcd->prevSibling;
    const bool bKeyOrData = pIcd->keyComponent || pIcd->dataComponent;
    // A new attribute brings node and value at once. One pass covers both: as an added node where
    // the component has relatives, else as an added value, and not at all where it is neither key
    // nor data.
    if (!bSkip && eIcdAction == IX_NEW_ATTR) {
      if (bContext) {
        eIcdAction = IX_ADD_NODE;
      } else if (bKeyOrData) {
        eIcdAction = IX_ADD_VALUE;
      } else {
        bSkip = true;
      }
    }
    if (!bSkip && (eIcdAction == IX_DEL_NODE || eIcdAction == IX_ADD_NODE) && !bContext) {
      bSkip = true;
    }
    if (!bSkip && (eIcdAction == IX_DEL_VALUE || eIcdAction == IX_ADD_VALUE) && !bKeyOrData) {
      bSkip = true;
    }
    if (!bSkip) {
      rc = genIndexKeys(f.ui64DocId, pNode, pIxd, pIcd, eIcdAction);
      m_tempPool.poolReset(pvMark, false);
    }
    pIcd = pIcd->nextInChain;
    if (!pIcd && bDocRoot && !bRootChain) {
      pIcd = pDict->getRootIcdList();
      bRootChain = true;
    }
  }
  if (pParentElm) {
    pParentElm->Release();
  }
  return rc;
}

// ---------------------------------------------------------------------------
// One index
// ---------------------------------------------------------------------------

RCODE F_IndexDb::genIndexKeys(TKUINT64 ui64DocId, F_DOMNode *pNode, IXD *pIxd, ICD *pIcd,
                              IxActionTag eAction) {
  RCODE rc = TK_OK;
  const NodeFacts changed = nodeFacts(pNode);
  CdlHdrTag *pCdlTbl = nullptr;
  F_DOMNode *pTopParent = nullptr;
  bool bRepeating = false;

  // The anchors: the node, then each ancestor its parent component names.
  F_DOMNode **ppAnchors = nullptr;
  TKUINT uiNumAnchors = 0;
  TKUINT uiDepth = 1;
  // Counts the component and its ancestors, the most anchors the climb can collect. A component
  // two levels below the top gives 3.
  for (ICD *pUp = pIcd->parent; pUp; pUp = pUp->parent) {
    uiDepth++;
  }
  if ((rc = m_tempPool.poolCalloc(sizeof(F_DOMNode *) * uiDepth, &ppAnchors)) != TK_OK) {
    return rc;
  }
  // Each anchor holds one reference, the changed node included, so that Exit can release them all
  // alike.
  pNode->AddRef();
  ppAnchors[uiNumAnchors++] = pNode;
  ICD *pTopIcd = pIcd;
  while (pTopIcd->parent) {
    F_DOMNode *pParent = nullptr;
    // A missing parent, or one that its component does not name, means that the node lies outside
    // this index's path. That is no error: status 0 is returned and no key is built.
    if ((rc = fetchParent(this, ppAnchors[uiNumAnchors - 1], &pParent)) != TK_OK || !pParent) {
      goto Exit;
    }
    const NodeFacts pf = nodeFacts(pParent);
    // Entered before the name is tested, so that Exit releases the parent on that way out too.
    ppAnchors[uiNumAnchors++] = pParent;
    if (!compMatches(pTopIcd->parent, pf)) {
      goto Exit;
    }
    pTopIcd = pTopIcd->parent;
  }
  if ((rc = fetchParent(this, ppAnchors[uiNumAnchors - 1], &pTopParent)) != TK_OK) {
    goto Exit;
  }
  // A root component can only be met by a node without a parent.
  if (pTopIcd->dictNum == ELM_ROOT_TAG && pTopParent) {
    goto Exit;
  }
  if ((eAction == IX_DEL_NODE || eAction == IX_ADD_NODE) &&
      (rc = kySeeIfRepeatingSibs(this, pNode, &bRepeating)) != TK_OK) {
    goto Exit;
  }
  // The table has one header per component, found by ICD position, and starts zeroed, so that all
  // the lists are empty.
  if ((rc = m_tempPool.poolCalloc(sizeof(CdlHdrTag) * pIxd->icdCount, &pCdlTbl)) != TK_OK) {
    goto Exit;
  }
  {
    // The block keeps the jumps to Exit from crossing the initialization of gatherer, which C++
    // does not allow.
    Gatherer gatherer(this, pCdlTbl, changed, ppAnchors, uiNumAnchors);
    if ((rc = gatherer.run(pTopIcd, pTopParent)) != TK_OK) {
      goto Exit;
    }
  }
  switch (eAction) {
  case IX_DEL_NODE:
    // First the keys holding the node are deleted. If no sibling of the same name remains, keys
    // with an empty place are then added for what is left. With such a sibling the place is still
    // filled, and no empty one arises.
    if ((rc = buildKeys(ui64DocId, pIxd, pCdlTbl, true, false)) == TK_OK && !bRepeating) {
      rc = buildKeys(ui64DocId, pIxd, pCdlTbl, false, true);
    }
    break;
  case IX_ADD_NODE:
    // The reverse of the delete: the first node of its name takes the place of the empty one, so
    // the keys without it are deleted before those with it are added. With a sibling of the same
    // name there were no such keys.
    if (bRepeating || (rc = buildKeys(ui64DocId, pIxd, pCdlTbl, false, false)) == TK_OK) {
      rc = buildKeys(ui64DocId, pIxd, pCdlTbl, true, true);
    }
    break;
  case IX_DEL_VALUE:
    rc = buildKeys(ui64DocId, pIxd, pCdlTbl, true, false);
    break;
  // IX_ADD_VALUE ends here; IX_NEW_ATTR was turned into another action by updateIndexKeys.
  default:
    rc = buildKeys(ui64DocId, pIxd, pCdlTbl, true, true);
    break;
  }

Exit:
  if (pCdlTbl) {
    kyReleaseCdls(pIxd, pCdlTbl);
  }
  if (pTopParent) {
    pTopParent->Release();
  }
  for (TKUINT ui = 0; ui < uiNumAnchors; ui++) {
    ppAnchors[ui]->Release();
  }
  return rc;
}

// ---------------------------------------------------------------------------
// Building the keys of one index
// ---------------------------------------------------------------------------

RCODE F_IndexDb::buildKeys(TKUINT64 ui64DocId, IXD *pIxd, CdlHdrTag *pCdlTbl, bool bIncludeChanged,
                           bool bAdd) {
  // A look ahead that saves the recursion: no key can result when a required key component has no
  // usable node, or when no key component has one at all.
  bool bAnyKey = false;
  for (ICD *pIcd = pIxd->firstKeyIcd; pIcd; pIcd = pIcd->nextKeyOrContext) {
    bool bFound = false;
    for (CdlEntry *pEntry = pCdlTbl[pIcd->position].pCdlList; pEntry && !bFound;
         pEntry = pEntry->pNext) {
      bFound = usable(pEntry, bIncludeChanged);
    }
    if (!bFound && (pIcd->icdFlags & ICD_REQUIRED)) {
      return TK_OK;
    }
    bAnyKey = bAnyKey || bFound;
  }
  if (!bAnyKey || !pIxd->firstKeyIcd) {
    return TK_OK;
  }
  TKBYTE ucDataBuf[64];
  // The recursive steps share these members instead of passing them along, so only one build can
  // run on a handle at a time.
  m_ui64KeyGenDocId = ui64DocId;
  m_pKeyGenIxd = pIxd;
  m_bKeyGenAsian = kyIsAsianLang(pIxd->language);
  m_bKeyGenCompound = pIxd->keyIcdCount > 1;
  m_pKeyGenCdlTbl = pCdlTbl;
  m_bKeyGenIncludeChanged = bIncludeChanged;
  m_bKeyGenAdd = bAdd;
  // Entry data starts in this function's stack buffer, and buildData moves it to the heap when it
  // grows. The pointer is therefore cleared before returning, and only a heap buffer is freed.
  m_pucKeyGenData = ucDataBuf;
  m_uiKeyGenDataBufSize = sizeof(ucDataBuf);
  m_bKeyGenDataOnHeap = false;
  m_pucKeyGenWordBuf = nullptr;
  RCODE rc = buildKeys(pIxd->firstKeyIcd, 0);
  if (m_bKeyGenDataOnHeap) {
    f_free(&m_pucKeyGenData);
  }
  m_pucKeyGenData = nullptr;
  m_uiKeyGenDataBufSize = 0;
  m_bKeyGenDataOnHeap = false;
  m_pKeyGenCdlTbl = nullptr;
  m_pucKeyGenWordBuf = nullptr;
  return rc;
}

// Each call handles one key component and runs the rest of the key once for each of its entries.
// Two components with 2 and 3 entries give 6 combinations, from which verifyKeyContext drops those
// that do not belong together. uiKeyPos is passed by value, so each entry starts writing at the
// same place behind the finished components.
RCODE F_IndexDb::buildKeys(ICD *pIcd, TKUINT uiKeyPos) {
  CdlHdrTag *pHdr = &m_pKeyGenCdlTbl[pIcd->position];
  bool bTaken = false;
  RCODE rc;
  for (CdlEntry *pEntry = pHdr->pCdlList; pEntry; pEntry = pEntry->pNext) {
    if (pEntry->bChanged && !m_bKeyGenIncludeChanged) {
      continue;
    }
    bTaken = true;
    // Names the entry of this component in the present combination; the id tail and
    // verifyKeyContext read it at the end of the recursion.
    pHdr->pCurrent = pEntry;
    // A presence component of text type takes the name number and not the text, so it goes the
    // other way.
    const bool bText = (pIcd->icdFlags & ICD_DATA_TYPE_MASK) == TEXT_DATA_TYPE &&
                       !(pIcd->icdFlags & ICD_ON_PRESENCE);
    rc = pEntry->pNode && bText ? genTextKeyComponents(pEntry->pNode, pIcd, uiKeyPos)
                                : genOtherKeyComponent(pEntry->pNode, pIcd, uiKeyPos);
    if (rc != TK_OK) {
      pHdr->pCurrent = nullptr;
      return rc;
    }
  }
  // Nothing was usable, so the component takes part once with an empty body and no node.
  if (!bTaken) {
    pHdr->pCurrent = nullptr;
    rc = genOtherKeyComponent(nullptr, pIcd, uiKeyPos);
  } else {
    rc = TK_OK;
  }
  // Cleared on the way back, so that no later combination sees an entry left over from this one.
  pHdr->pCurrent = nullptr;
  return rc;
}

namespace {

// Writes a component's word at uiKeyPos.
inline void putWord(TKBYTE *pucKeyBuf, TKUINT uiKeyPos, TKUINT uiLen, bool bCut) {
  ambPutKeyWord(pucKeyBuf + uiKeyPos, uiLen | (bCut ? TRUNCATED_FLAG : 0));
}

} // namespace

// Writes the component as an empty word, a name number or one collated value, and passes on to the
// next piece of the key. Text values reach it only without a node, as genTextKeyComponents handles
// the others.
RCODE F_IndexDb::genOtherKeyComponent(F_DOMNode *pNode, ICD *pIcd, TKUINT uiKeyPos) {
  TKBYTE *pucKey = m_pucKrefKeyBuf;
  const TKUINT uiRoom = keyRoom(uiKeyPos);
  RCODE rc;
  if (uiKeyPos + 2 > MAX_KEY_BUF_SIZE) {
    return DB_ERR_KEY_OVERFLOW;
  }
  if (!pNode) {
    putWord(pucKey, uiKeyPos, 0, false);
    return finishKeyComponent(pIcd, uiKeyPos + 2);
  }
  if (pIcd->icdFlags & ICD_ON_PRESENCE) {
    if (uiRoom < 4) {
      return DB_ERR_KEY_OVERFLOW;
    }
    const TKUINT uiNum = nodeFacts(pNode).uiNameId;
    TKBYTE *pucBody = pucKey + uiKeyPos + 2;
    // The same four bytes, highest first, as the data vector writes for a presence component, so
    // search keys and stored keys match.
    pucBody[0] = static_cast<TKBYTE>(uiNum >> 24);
    pucBody[1] = static_cast<TKBYTE>(uiNum >> 16);
    pucBody[2] = static_cast<TKBYTE>(uiNum >> 8);
    pucBody[3] = static_cast<TKBYTE>(uiNum);
    putWord(pucKey, uiKeyPos, 4, false);
    return finishKeyComponent(pIcd, uiKeyPos + 6);
  }
  TKBYTE ucStored[128];
  F_DynaBuf stored(ucStored, sizeof(ucStored));
  TKUINT uiDataType = 0;
  if ((rc = readStoredValue(this, pNode, &stored, &uiDataType)) != TK_OK) {
    return rc;
  }
  const TKUINT uiIcdType = pIcd->icdFlags & ICD_DATA_TYPE_MASK;
  TKUINT uiLen = 0;
  bool bCut = false;
  // A value whose stored type is not the component's is treated like an empty one: the key is
  // still made, with length 0 here.
  if (stored.getDataLength() && uiDataType == uiIcdType) {
    BufStream buf;
    IF_PosIStream *pStream = nullptr;
    if ((rc = buf.open(stored.getBufferPtr(), stored.getDataLength(), &pStream)) != TK_OK) {
      return rc;
    }
    uiLen = uiRoom;
    if ((rc = KYCollateValue(pucKey + uiKeyPos + 2, &uiLen, pStream, uiIcdType, pIcd->icdFlags, 0,
                             pIcd->limit, nullptr, nullptr, m_pKeyGenIxd->language, false, false,
                             &bCut, nullptr)) != TK_OK) {
      return rc;
    }
  }
  // A cut body may later have to be compared by the full value. The node is about to lose it on a
  // delete, so it is saved before the reference is queued. An add needs no copy, because the node
  // keeps the value.
  if (bCut && !m_bKeyGenAdd) {
    if ((rc = saveOldValue(pNode)) != TK_OK) {
      return rc;
    }
  }
  putWord(pucKey, uiKeyPos, uiLen, bCut);
  return finishKeyComponent(pIcd, uiKeyPos + 2 + uiLen);
}

RCODE F_IndexDb::saveOldValue(F_DOMNode *pNode) {
  // The list is made when the first value has to be saved; updates that cut nothing go without it.
  if (!m_pOldNodeList && (m_pOldNodeList = f_new F_OldNodeList) == nullptr) {
    return TK_ERR_MEM;
  }
  return m_pOldNodeList->addNodeToList(this, pNode);
}

// Turns one text value into one key piece or several: the whole value, each word, each substring
// or each phonetic code. Each piece runs through the rest of the key on its own, so a value of
// three words gives three keys per combination of the other components.
RCODE F_IndexDb::genTextKeyComponents(F_DOMNode *pNode, ICD *pIcd, TKUINT uiKeyPos) {
  TKBYTE *pucKey = m_pucKrefKeyBuf;
  const TKUINT uiRoom = keyRoom(uiKeyPos);
  TKBYTE *pucBody = pucKey + uiKeyPos + 2;
  TKBYTE ucText[128];
  F_DynaBuf text(ucText, sizeof(ucText));
  RCODE rc;

  if (uiKeyPos + 2 > MAX_KEY_BUF_SIZE) {
    return DB_ERR_KEY_OVERFLOW;
  }
  if ((rc = readTextValue(this, pNode, &text)) != TK_OK) {
    return rc;
  }
  if (!text.getDataLength()) {
    putWord(pucKey, uiKeyPos, 0, false);
    return finishKeyComponent(pIcd, uiKeyPos + 2);
  }
  const TKUINT uiLanguage = m_pKeyGenIxd->language;
  if (!(pIcd->icdFlags & (ICD_ON_EACHWORD | ICD_ON_SUBSTRING | ICD_ON_METAPHONE))) {
    // Most values are short plain text: their key needs no stream.
    TKUINT uiLen = uiRoom;
    // When this returns false, the stream path below starts over at the same place with its own
    // length. A key made here is not cut, so no old value has to be saved.
    if (kyCollatePlainText(pucBody, &uiLen, text.getBufferPtr(), text.getDataLength(),
                           pIcd->icdFlags, pIcd->compareRules, pIcd->limit, uiLanguage)) {
      putWord(pucKey, uiKeyPos, uiLen, false);
      return finishKeyComponent(pIcd, uiKeyPos + 2 + uiLen);
    }
  }
  BufStream valueBuf;
  IF_PosIStream *pValue = nullptr;
  if ((rc = valueBuf.open(text.getBufferPtr(), text.getDataLength(), &pValue)) != TK_OK) {
    return rc;
  }
  // The parsers get the full rules while they take the pieces apart, so only the case rule is left
  // to apply when a piece is collated.
  const TKUINT uiCaseRule = pIcd->compareRules & COMPARE_CASE_INSENSITIVE;

  // One key for one collated piece.
  auto emit = [&](IF_PosIStream *pPiece, TKUINT uiDataType, TKUINT uiRules,
                  bool bFirstSubstring) -> RCODE {
    // Set anew for each piece, because KYCollateValue replaces the room with the length used.
    TKUINT uiLen = uiRoom;
    bool bCut = false;
    RCODE rcPiece =
        KYCollateValue(pucBody, &uiLen, pPiece, uiDataType, pIcd->icdFlags, uiRules, pIcd->limit,
                       nullptr, nullptr, uiLanguage, bFirstSubstring, false, &bCut, nullptr);
    if (rcPiece != TK_OK) {
      return rcPiece;
    }
    // What is saved is the node's whole value and not the piece. Further cut pieces of the same
    // node find it in the list already.
    if (bCut && !m_bKeyGenAdd && (rcPiece = saveOldValue(pNode)) != TK_OK) {
      return rcPiece;
    }
    putWord(pucKey, uiKeyPos, uiLen, bCut);
    return finishKeyComponent(pIcd, uiKeyPos + 2 + uiLen);
  };

  if (pIcd->icdFlags & (ICD_ON_EACHWORD | ICD_ON_SUBSTRING)) {
    // The shared word buffer of this build step.
    TKBYTE *pucWord = nullptr;
    if ((rc = m_tempPool.poolAlloc(KY_WORD_BUF_SIZE, &pucWord)) != TK_OK) {
      return rc;
    }
    BufStream pieceBuf;
    TKUINT uiRules = pIcd->compareRules;
    if (pIcd->icdFlags & ICD_ON_EACHWORD) {
      uiRules |= COMPARE_COMPRESS_WHITESPACE;
    }
    bool bAny = false;
    bool bFirst = true;
    for (;;) {
      // Reset on each round, as the parser returns the length of the piece in it; 0 means that no
      // piece is left.
      TKUINT uiLen = KY_WORD_BUF_SIZE;
      TKUINT uiChars = 0;
      if (pIcd->icdFlags & ICD_ON_EACHWORD) {
        rc = KYEachWordParse(pValue, &uiRules, pIcd->limit, pucWord, &uiLen);
      } else {
        rc = KYSubstringParse(pValue, &uiRules, pIcd->limit, pucWord, &uiLen, &uiChars);
      }
      if (rc != TK_OK) {
        return rc;
      }
      if (!uiLen) {
        break;
      }
      // A one-character suffix ends the series (not in the Asian languages).
      if (!bFirst && (pIcd->icdFlags & ICD_ON_SUBSTRING) && uiChars <= 1 && !m_bKeyGenAsian) {
        break;
      }
      bAny = true;
      IF_PosIStream *pPiece = nullptr;
      if ((rc = pieceBuf.open(pucWord, uiLen, &pPiece)) != TK_OK ||
          (rc = emit(pPiece, TEXT_DATA_TYPE, uiCaseRule,
                     (pIcd->icdFlags & ICD_ON_SUBSTRING) && bFirst)) != TK_OK) {
        return rc;
      }
      bFirst = false;
    }
    // A text in which the parser finds nothing still makes an empty component, so that the values
    // of the other components can be found through the index.
    if (!bAny) {
      putWord(pucKey, uiKeyPos, 0, false);
      return finishKeyComponent(pIcd, uiKeyPos + 2);
    }
    return TK_OK;
  }

  if (pIcd->icdFlags & ICD_ON_METAPHONE) {
    bool bAny = false;
    BufStream numBuf;
    for (;;) {
      TKUINT uiCode = 0;
      if ((rc = f_getNextMetaphone(pValue, &uiCode, nullptr)) != TK_OK) {
        // Running out of words is the normal end of the series here; other statuses are errors.
        if (rc == TK_ERR_EOF) {
          break;
        }
        return rc;
      }
      bAny = true;
      TKBYTE ucNum[AMB_MAX_NUM_BUF_SIZE];
      TKUINT uiNumLen = sizeof(ucNum);
      IF_PosIStream *pPiece = nullptr;
      // The code is collated as a number, just as the data vector does for a search key, so that
      // the two bodies agree.
      if ((rc = ambNumber64ToStorage(uiCode, &uiNumLen, ucNum, false, false)) != TK_OK ||
          (rc = numBuf.open(ucNum, uiNumLen, &pPiece)) != TK_OK ||
          (rc = emit(pPiece, NUMBER_DATA_TYPE, 0, false)) != TK_OK) {
        return rc;
      }
    }
    if (!bAny) {
      putWord(pucKey, uiKeyPos, 0, false);
      return finishKeyComponent(pIcd, uiKeyPos + 2);
    }
    return TK_OK;
  }

  // The whole value is one piece, and as no parser has applied the rules, the collation gets all
  // of them.
  return emit(pValue, TEXT_DATA_TYPE, pIcd->compareRules, false);
}

// Passes a finished component on in a fixed order: the remaining key components, then data, then
// context, then the reference itself. Each stage leads to the next that the index has.
RCODE F_IndexDb::finishKeyComponent(ICD *pIcd, TKUINT uiKeyPos) {
  if (pIcd->nextKeyOrContext) {
    return buildKeys(pIcd->nextKeyOrContext, uiKeyPos);
  }
  if (m_pKeyGenIxd->firstDataIcd) {
    return buildData(m_pKeyGenIxd->firstDataIcd, uiKeyPos, 0);
  }
  if (m_pKeyGenIxd->firstContextIcd) {
    return buildContext(m_pKeyGenIxd->firstContextIcd, uiKeyPos, 0);
  }
  return finishReference(uiKeyPos, 0);
}

RCODE F_IndexDb::finishReference(TKUINT uiKeyLen, TKUINT uiDataLen) {
  bool bValid = false;
  RCODE rc;
  // A combination that does not belong together is dropped with status 0, and the recursion goes
  // on with the next one.
  if ((rc = verifyKeyContext(&bValid)) != TK_OK || !bValid) {
    return rc;
  }
  TKUINT uiTailLen = 0;
  // The id tail needs at least one byte, and the test keeps the subtraction for its room from
  // wrapping.
  if (uiKeyLen >= MAX_KEY_BUF_SIZE) {
    return DB_ERR_KEY_OVERFLOW;
  }
  if ((rc = kyAddIDsToKey(m_ui64KeyGenDocId, m_pKeyGenIxd, m_pKeyGenCdlTbl,
                          m_pucKrefKeyBuf + uiKeyLen, MAX_KEY_BUF_SIZE - uiKeyLen, &uiTailLen)) !=
      TK_OK) {
    return rc;
  }
  return addToKrefTbl(uiKeyLen + uiTailLen, uiDataLen);
}

// Adds one data component per level, each with its length in front, and runs the rest once for
// each of its entries. Data is appended at uiDataPos, so the components before it stay valid for
// all entries.
RCODE F_IndexDb::buildData(ICD *pIcd, TKUINT uiKeyLen, TKUINT uiDataPos) {
  CdlHdrTag *pHdr = &m_pKeyGenCdlTbl[pIcd->position];
  bool bTaken = false;
  RCODE rc = TK_OK;
  TKBYTE ucStored[128];
  F_DynaBuf stored(ucStored, sizeof(ucStored));

  auto one = [&](CdlEntry *pEntry) -> RCODE {
    RCODE rcOne;
    TKUINT uiDataType = 0;
    // All entries of this level share the buffer, so the value of the one before must go. For an
    // entry without a node it then stays empty.
    stored.truncateData(0);
    if (pEntry && pEntry->pNode &&
        (rcOne = readStoredValue(this, pEntry->pNode, &stored, &uiDataType)) != TK_OK) {
      return rcOne;
    }
    const TKUINT uiValueLen = stored.getDataLength();
    // The end of this component and the start of the next. At position 10, a value of 100 bytes
    // with a one-byte length gives 111; if the buffer still has its first 64 bytes, one of 623 is
    // allocated.
    const TKUINT uiNeed = uiDataPos + f_getSENByteCount(uiValueLen) + uiValueLen;
    if (uiNeed > m_uiKeyGenDataBufSize) {
      TKBYTE *pucNew = nullptr;
      if ((rcOne = f_alloc(uiNeed + 512, &pucNew)) != TK_OK) {
        return rcOne;
      }
      // Only the finished components in front are carried over; the present one is written right
      // after.
      memcpy(pucNew, m_pucKeyGenData, uiDataPos);
      if (m_bKeyGenDataOnHeap) {
        f_free(&m_pucKeyGenData);
      }
      m_pucKeyGenData = pucNew;
      m_uiKeyGenDataBufSize = uiNeed + 512;
      m_bKeyGenDataOnHeap = true;
    }
    // Computed from the member after any growth. Deeper levels may move the buffer again, so no
    // pointer into it is kept across calls.
    TKBYTE *pucPos = m_pucKeyGenData + uiDataPos;
    f_encodeSENKnownLength(uiValueLen, f_getSENByteCount(uiValueLen), &pucPos);
    if (uiValueLen) {
      memcpy(pucPos, stored.getBufferPtr(), uiValueLen);
    }
    const TKUINT uiDataEnd = uiNeed;
    if (pIcd->nextData) {
      return buildData(pIcd->nextData, uiKeyLen, uiDataEnd);
    }
    if (m_pKeyGenIxd->firstContextIcd) {
      return buildContext(m_pKeyGenIxd->firstContextIcd, uiKeyLen, uiDataEnd);
    }
    return finishReference(uiKeyLen, uiDataEnd);
  };

  for (CdlEntry *pEntry = pHdr->pCdlList; pEntry && rc == TK_OK; pEntry = pEntry->pNext) {
    if (pEntry->bChanged && !m_bKeyGenIncludeChanged) {
      continue;
    }
    bTaken = true;
    pHdr->pCurrent = pEntry;
    rc = one(pEntry);
  }
  // With no usable entry the component is written once as empty, which keeps the position of those
  // that follow.
  if (!bTaken && rc == TK_OK) {
    pHdr->pCurrent = nullptr;
    rc = one(nullptr);
  }
  pHdr->pCurrent = nullptr;
  return rc;
}

// Context components add nothing to key body or data. They are stepped through so that their node
// ids enter the tail and verifyKeyContext can test how they hang together with the rest.
RCODE F_IndexDb::buildContext(ICD *pIcd, TKUINT uiKeyLen, TKUINT uiDataLen) {
  CdlHdrTag *pHdr = &m_pKeyGenCdlTbl[pIcd->position];
  bool bTaken = false;
  RCODE rc = TK_OK;
  auto next = [&]() -> RCODE {
    return pIcd->nextKeyOrContext ? buildContext(pIcd->nextKeyOrContext, uiKeyLen, uiDataLen)
                                  : finishReference(uiKeyLen, uiDataLen);
  };
  for (CdlEntry *pEntry = pHdr->pCdlList; pEntry && rc == TK_OK; pEntry = pEntry->pNext) {
    if (pEntry->bChanged && !m_bKeyGenIncludeChanged) {
      continue;
    }
    bTaken = true;
    pHdr->pCurrent = pEntry;
    rc = next();
  }
  if (!bTaken && rc == TK_OK) {
    pHdr->pCurrent = nullptr;
    rc = next();
  }
  pHdr->pCurrent = nullptr;
  return rc;
}

// Decides whether the current entries form a real key. A required key component must have a node,
// and each entry below another component must belong to the node chosen there.
RCODE F_IndexDb::verifyKeyContext(bool *pbVerified) {
  CdlHdrTag *pCdlTbl = m_pKeyGenCdlTbl;
  // A combination in which no key component has a node makes no key: the
  // gathering around one node may hold a key value on another branch while
  // the gathering around another node does not, so such a key would be
  // made or not depending on the order of the changes, and no later
  // change would find it again to delete it.
  bool bKeyNode = false;
  for (ICD *pIcd = m_pKeyGenIxd->firstKeyIcd; pIcd && !bKeyNode; pIcd = pIcd->nextKeyOrContext) {
    const CdlEntry *pCur = pCdlTbl[pIcd->position].pCurrent;
    bKeyNode = pCur && pCur->pNode;
  }
  if (!bKeyNode) {
    *pbVerified = false;
    return TK_OK;
  }
  *pbVerified = forEachIcd(m_pKeyGenIxd, [&](ICD *pIcd) {
    const CdlEntry *pCur = pCdlTbl[pIcd->position].pCurrent;
    const bool bRequiredKey = pIcd->keyComponent && (pIcd->icdFlags & ICD_REQUIRED);
    // No entry at all is different from a placeholder: it names no parent, so only the required
    // flag is tested.
    if (!pCur) {
      return !bRequiredKey;
    }
    if (!pCur->pNode && bRequiredKey) {
      return false;
    }
    if (pIcd->parent) {
      const CdlEntry *pParentCur = pCdlTbl[pIcd->parent->position].pCurrent;
      // The combinations are formed without regard to parents, so mixed ones are sorted out here.
      // With two elements of ids 10 and 20 that have one child each, the child of 20 is refused
      // while 10 is the current parent. Components at the top need no such test, as they were all
      // gathered under one parent.
      if (!pParentCur || !pParentCur->pNode ||
          pCur->ui64ParentId != nodeFacts(pParentCur->pNode).ui64Id) {
        return false;
      }
    }
    return true;
  });
  return TK_OK;
}
