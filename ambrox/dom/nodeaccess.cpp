// Node access: the transaction rule, handle freshness, the database handle's
// node and document operations, node writing and the changed-document list.
#include "ambrox/dom/nodeaccess.h"
#include "ambrox/dom/documentdb.h"

#include <string.h>

#include "ambrox/dom/dict.h"
#include "ambrox/dom/nodestreams.h"
#include "ambrox/dom/streamread.h"
#include "ambrox/dom/valueforms.h"
#include "ambrox/storage/btpool.h"
#include "ambrox/storage/btree.h"
#include "ambrox/storage/cryptor.h"
#include "ambrox/storage/storagesystem.h"

namespace {

// The collation key of a node id (at most 9 bytes).
RCODE nodeIdKey(TKUINT64 ui64NodeId, TKBYTE *pucKey, TKUINT *puiKeyLen) {
  *puiKeyLen = AMB_MAX_NUM_BUF_SIZE;
  // The length is set to the full room before the call and afterwards holds the length callers use
  // for the key, so pucKey must have AMB_MAX_NUM_BUF_SIZE bytes.
  return ambNumber64ToStorage(ui64NodeId, puiKeyLen, pucKey, false, true);
}

// Reads the stored value of a node whose value stays in its B-tree entry
// (a data node: the value follows the header) into pucValue.
RCODE readStoredValue(F_DocumentDb *pDb, F_CachedNode *pNode, TKBYTE *pucValue, TKUINT uiValueLen) {
  // Opens a stream on the entry at the block address and offset index the cached node remembers,
  // reads the header through it, then copies the value. The parsed header in `info` is not used:
  // ambReadNodeInfo is called for moving the stream past the header to the first value byte.
  F_BTreeIStream *pStream = nullptr;
  F_NODE_INFO info;
  RCODE rc;
  if ((rc = gv_AmbxNodeCacheData.pNodePool->allocBTreeIStream(&pStream)) != TK_OK) {
    return rc;
  }
  if ((rc = pStream->openStream(pDb, pNode->getCollection(), pNode->getNodeId(),
                                pNode->m_ui32BlkAddr, pNode->m_uiOffsetIndex)) == TK_OK &&
      (rc = ambReadNodeInfo(pNode->getCollection(), pNode->getNodeId(), pStream,
                            pStream->totalSize(), false, &info, nullptr, nullptr)) == TK_OK) {
    rc = ambReadFromStream(pStream, pucValue, uiValueLen, nullptr);
  }
  pStream->Release();
  // An entry that ends before uiValueLen bytes contradicts the length its node records, so the end
  // of the stream becomes a data error. Passed on as it is, it could be taken for an ordinary end
  // of input.
  return rc == TK_ERR_EOF ? TK_ERR_DATA_ERROR : rc;
}

} // namespace

// ---------------------------------------------------------------------------
// The transaction rule
// ---------------------------------------------------------------------------

AmbDomTrans::~AmbDomTrans() {
  // A return path that skipped end() arrives here with the transaction still open, and it is
  // aborted, not committed. One that begin() merely joined is left running, because m_bStarted is
  // set only when begin() itself started it.
  if (m_bStarted) {
    m_bStarted = false;
    (void)m_pDb->abortOwnTrans();
  }
}

// Joins the running transaction where that will do and starts one otherwise. A read request
// accepts whatever transaction is running, while an update request joins only an update
// transaction and is refused inside a read transaction. Operations that call each other, such as
// getDocument calling getNode, therefore share the outermost one's transaction.
RCODE AmbDomTrans::begin(bool bUpdate) {
  const eDbTransType eType = m_pDb->m_eTransType;
  // The status outlives its transaction until the next one begins; only a
  // running transaction is bound by it.
  if (eType != AMBX_NO_TRANS && m_pDb->m_AbortRc != TK_OK) {
    return m_pDb->m_AbortRc;
  }
  m_bUpdate = bUpdate;
  if (bUpdate) {
    if (eType == AMBX_UPDATE_TRANS) {
      return TK_OK;
    }
    if (eType == AMBX_READ_TRANS) {
      return DB_ERR_READ_TRANS_UPDATE;
    }
  } else if (eType != AMBX_NO_TRANS) {
    return TK_OK;
  }
  RCODE rc = m_pDb->beginOwnTrans(bUpdate ? AMBX_UPDATE_TRANS : AMBX_READ_TRANS);
  if (rc == TK_OK) {
    m_bStarted = true;
  }
  return rc;
}

// For a joined transaction this only passes rc through, which leaves the outcome to the operation
// that started it. A transaction of its own is committed if it was for update and rc is TK_OK;
// otherwise it is aborted, which is also how a successful read ends. The result of the abort is
// dropped so that the caller gets the first error.
RCODE AmbDomTrans::end(RCODE rc) {
  if (!m_bStarted) {
    return rc;
  }
  // Cleared before the commit or abort, so that the destructor does not try to end the same
  // transaction again.
  m_bStarted = false;
  if (m_bUpdate && rc == TK_OK) {
    rc = m_pDb->commitOwnTrans();
    // A failed commit may have ended the transaction already. m_eTransType tells, and only one
    // that is still running is aborted.
    if (rc != TK_OK && m_pDb->m_eTransType != AMBX_NO_TRANS) {
      (void)m_pDb->abortOwnTrans();
    }
    return rc;
  }
  (void)m_pDb->abortOwnTrans();
  return rc;
}

// ---------------------------------------------------------------------------
// Handle freshness
// ---------------------------------------------------------------------------

void F_DOMNode::lookAtVersion(F_DocumentDb *pDb, bool *pbOtherDatabase, bool *pbStale,
                              bool *pbStreams) {
  F_CachedNode *pNode = m_pCachedNode;
  // Another thread may relink, change the range and the cache flags of a
  // version this handle sees (a write copy closes it, reductions purge it),
  // so all of them are read under the cache mutex.
  const TKUINT64 ui64TransId = pDb->m_ui64CurrTransID;
  // A version serves a transaction whose id lies within its low and high ids, both included: with
  // low 5 and high 9, transaction 7 can use it, while 4 and 10 find it stale. A version that is
  // unlinked or purged is stale whatever its range.
  f_mutexLock(gv_AmbxNodeCacheData.hNodeCacheMutex);
  *pbOtherDatabase = pNode->m_pDatabase != pDb->m_pDatabase;
  *pbStale = !(pNode->m_uiCacheFlags & VERSION_LINKED_TO_DB) || pNode->isPurged() ||
             ui64TransId < pNode->m_ui64LowTransId || ui64TransId > pNode->m_ui64HighTransId;
  *pbStreams = pNode->m_uiStreamUseCount != 0;
  f_mutexUnlock(gv_AmbxNodeCacheData.hNodeCacheMutex);
}

// For callers that do not need to know whether the version belongs to the running transaction.
RCODE F_DOMNode::syncFromDb(F_DocumentDb *pDb) {
  bool bOwnVersion;
  return syncFromDb(pDb, &bOwnVersion);
}

// Brings the handle to the version of its node that the running transaction sees, reading again
// only when the one it holds is stale. *pbOwnVersion becomes true only if that version was
// current, has no stream open and was made by this update transaction. After a re-read it stays
// false, whatever version came back.
RCODE F_DOMNode::syncFromDb(F_DocumentDb *pDb, bool *pbOwnVersion) {
  *pbOwnVersion = false;
  F_CachedNode *pNode = m_pCachedNode;
  if (!pNode) {
    return DB_ERR_NODE_DELETED;
  }
  bool bOtherDatabase;
  bool bSync;
  bool bStreams;
  lookAtVersion(pDb, &bOtherDatabase, &bSync, &bStreams);
  // Tested before staleness, because a re-read through pDb would look up this node's collection
  // and id in a database the node does not belong to.
  if (bOtherDatabase) {
    return TK_ERR_ILLEGAL_OP;
  }
  if (bSync) {
    return _syncFromDb(pDb);
  }
  *pbOwnVersion = !bStreams && pDb->m_eTransType == AMBX_UPDATE_TRANS &&
                  pNode->m_ui64LowTransId >= pDb->m_ui64CurrTransID;
  // An attribute handle holds its element's cached node plus the attribute's name id. If the
  // element is still there but no longer carries the attribute, the handle counts as deleted.
  if (m_uiAttrNameId && !pNode->getAttribute(m_uiAttrNameId, nullptr)) {
    return DB_ERR_NODE_DELETED;
  }
  return TK_OK;
}

// Fetches the node again by collection and id without asking whether the held version is stale.
// syncFromDb calls it once it has found that out.
RCODE F_DOMNode::_syncFromDb(F_DocumentDb *pDb) {
  F_CachedNode *pNode = m_pCachedNode;
  if (!pNode) {
    return DB_ERR_NODE_DELETED;
  }
  f_mutexLock(gv_AmbxNodeCacheData.hNodeCacheMutex);
  const bool bStreams = pNode->m_uiStreamUseCount != 0;
  f_mutexUnlock(gv_AmbxNodeCacheData.hNodeCacheMutex);
  // An open stream depends on the version it was opened on, so the handle is not moved to another
  // version while the use count is above zero.
  if (bStreams) {
    return TK_ERR_ILLEGAL_OP;
  }
  // This same handle is passed in to be refilled, so pointers to it stay valid. pNode still names
  // the version held before the call, which is why the attribute test below goes through
  // m_pCachedNode again.
  F_DOMNode *pThis = this;
  RCODE rc =
      ambNodeCacheMgr()->retrieveNode(pDb, pNode->getCollection(), pNode->getNodeId(), &pThis);
  if (rc != TK_OK) {
    // The handle shows that the node once existed, so not finding it now is reported as a
    // deletion.
    return rc == DB_ERR_DOM_NOT_FOUND ? DB_ERR_NODE_DELETED : rc;
  }
  if (m_uiAttrNameId && !m_pCachedNode->getAttribute(m_uiAttrNameId, nullptr)) {
    return DB_ERR_NODE_DELETED;
  }
  return TK_OK;
}

// To be called before a node's fields are changed. A version older than the running transaction
// may still be in use by readers, so the handle is moved to a copy: with current transaction 9, a
// version with low id 7 is copied, and one with low id 9 is changed in place. The in-place case is
// refused while a stream is open on the version.
RCODE F_DOMNode::makeWriteCopy(F_DocumentDb *pDb) {
  F_CachedNode *pNode = m_pCachedNode;
  if (!pNode) {
    return DB_ERR_NODE_DELETED;
  }
  if (pNode->m_ui64LowTransId < pDb->m_ui64CurrTransID) {
    return ambNodeCacheMgr()->_makeWriteCopy(pDb, &m_pCachedNode);
  }
  f_mutexLock(gv_AmbxNodeCacheData.hNodeCacheMutex);
  const bool bStreams = pNode->m_uiStreamUseCount != 0;
  f_mutexUnlock(gv_AmbxNodeCacheData.hNodeCacheMutex);
  return bStreams ? TK_ERR_ILLEGAL_OP : TK_OK;
}

// ---------------------------------------------------------------------------
// Finding and reading nodes
// ---------------------------------------------------------------------------

RCODE F_DocumentDb::findNode(TKUINT uiCollection, TKUINT64 *pui64NodeId, TKUINT uiFlags) {
  // Turns a search flag and a starting id into the id of a stored node, by opening a stream there
  // and asking which node it landed on. It sees only what is in the B-tree, so changes still
  // waiting in the cache must be flushed first, as getNode does. *pui64NodeId is written only on
  // success.
  F_Btree *pBTree = nullptr;
  F_BTreeIStream stream;
  RCODE rc;
  if ((rc = getCachedBTree(uiCollection, &pBTree)) != TK_OK) {
    return rc;
  }
  rc = stream.openStream(this, pBTree, uiFlags, uiCollection, *pui64NodeId, 0, 0);
  if (rc == TK_OK) {
    *pui64NodeId = stream.getNodeId();
  } else if (rc == TK_ERR_EOF || rc == TK_ERR_BOF || rc == TK_ERR_NOT_FOUND) {
    // Running off either end of the tree, like finding no match, simply means there is no such
    // node. Other errors go up unchanged.
    rc = DB_ERR_DOM_NOT_FOUND;
  }
  // The stream reads through pBTree, so it is closed before the tree is let go.
  stream.closeStream();
  pBTree->Release();
  return rc;
}

// *ppNode is both input and output. A handle already there for the same node is refreshed in
// place; otherwise a new handle is stored, and only after the read succeeded, so a failure leaves
// the caller's pointer as it was.
RCODE F_DocumentDb::getNode(TKUINT uiCollection, TKUINT64 ui64NodeId, TKUINT uiFlags,
                            F_DOMNode **ppNode) {
  AmbDomTrans trans(this);
  RCODE rc = trans.begin(false);
  if (rc != TK_OK) {
    return rc;
  }
  F_DOMNode *pOld = *ppNode;
  // Attribute handles are kept out of this shortcut: their cached node is the element, so the ids
  // would match and the caller would get the attribute back when it asked for the element.
  if (uiFlags == NODE_SEARCH_EXACT && pOld && !pOld->m_uiAttrNameId && pOld->m_pCachedNode &&
      pOld->m_pCachedNode->getNodeId() == ui64NodeId &&
      pOld->m_pCachedNode->getCollection() == uiCollection &&
      pOld->m_pCachedNode->m_pDatabase == m_pDatabase) {
    rc = pOld->syncFromDb(this);
    // This caller asked by id and not about an earlier handle, so a deleted node is reported as
    // not found, just as a fresh lookup would report it.
    if (rc == DB_ERR_NODE_DELETED) {
      rc = DB_ERR_DOM_NOT_FOUND;
    }
    return trans.end(rc);
  }
  // The other searches go by the order of the entries in the tree. Nodes made in this transaction
  // may exist only in the cache, so they are flushed first or the search would pass over them.
  // findNode then replaces the local id with the one found.
  if (uiFlags != NODE_SEARCH_EXACT) {
    if ((m_eTransType == AMBX_UPDATE_TRANS && (rc = flushDirtyNodes()) != TK_OK) ||
        (rc = findNode(uiCollection, &ui64NodeId, uiFlags)) != TK_OK) {
      return trans.end(rc);
    }
  }
  F_DOMNode *pNew = nullptr;
  if ((rc = ambNodeCacheMgr()->retrieveNode(this, uiCollection, ui64NodeId, &pNew)) == TK_OK) {
    ambStoreHandle(ppNode, pNew);
  } else if (pNew) {
    // A failed read may still have left a handle in pNew, and nobody else would release it.
    pNew->Release();
  }
  return trans.end(rc);
}

// ---------------------------------------------------------------------------
// Stored links
// ---------------------------------------------------------------------------

namespace {

// The words fit into the sentence ambLogBadLink writes, before "link of node".
const char *linkName(AmbLink eLink) {
  switch (eLink) {
  case AmbLink::FirstChild:
    return "first-child";
  case AmbLink::LastChild:
    return "last-child";
  case AmbLink::ChildElement:
    return "child-element list";
  case AmbLink::PrevSibling:
    return "previous-sibling";
  case AmbLink::NextSibling:
    return "next-sibling";
  case AmbLink::Parent:
    return "parent";
  case AmbLink::PrevDocument:
    return "previous-document";
  case AmbLink::NextDocument:
    return "next-document";
  case AmbLink::Document:
    return "document";
  case AmbLink::Annotation:
    return "annotation";
  }
  return "a";
}

// What is wrong with node pTo where link eLink of `from` put it; null when
// it fits. Kept to compares of fields the read has just filled: it runs on
// every step of every walk.
inline const char *misplaced(const AmbLinkFrom &from, AmbLink eLink, F_CachedNode *pTo) {
  // Each link is checked from the far end: the node reached must itself carry the parent and
  // document that the link implies. The text returned completes the log sentence "leads to node N,
  // ...".
  const F_NODE_INFO &to = pTo->m_nodeInfo;
  const eDomNodeType eType = to.eNodeType;
  switch (eLink) {
  case AmbLink::FirstChild:
  case AmbLink::LastChild:
  case AmbLink::ChildElement:
  case AmbLink::Annotation:
    if (to.ui64ParentId != from.ui64NodeId) {
      return "whose parent is another node";
    }
    if (to.ui64DocumentId != from.ui64DocumentId) {
      return "of another document";
    }
    // An annotation link takes only an annotation and the child-element list only elements. First
    // and last child take every kind except a document or an annotation.
    if (eLink == AmbLink::Annotation     ? eType != ANNOTATION_NODE
        : eLink == AmbLink::ChildElement ? eType != ELEMENT_NODE
                                         : eType == DOCUMENT_NODE || eType == ANNOTATION_NODE) {
      return "of a kind that cannot stand there";
    }
    return nullptr;
  case AmbLink::PrevSibling:
  case AmbLink::NextSibling:
    // Siblings are compared with the parent of `from`, where children are compared with `from`
    // itself. If `from` is node 12 under parent 10, its siblings must name 10 as their parent and
    // its children must name 12.
    if (to.ui64ParentId != from.ui64ParentId) {
      return "whose parent is another node";
    }
    if (to.ui64DocumentId != from.ui64DocumentId) {
      return "of another document";
    }
    if (eType == DOCUMENT_NODE || eType == ANNOTATION_NODE) {
      return "of a kind that cannot stand there";
    }
    return nullptr;
  case AmbLink::Parent:
    // Going up, the node was fetched by the very id the link holds, so what remains to check is
    // that it is in the same document and of a kind that can have children.
    if (to.ui64DocumentId != from.ui64DocumentId) {
      return "of another document";
    }
    if (eType != ELEMENT_NODE && eType != DOCUMENT_NODE) {
      return "of a kind that has no children";
    }
    return nullptr;
  case AmbLink::PrevDocument:
  case AmbLink::NextDocument:
  case AmbLink::Document:
    // Documents are chained root to root, so the node must be a root without a parent. Document
    // ids are not compared, since neighbours in the chain are different documents.
    return pTo->isRoot() && !to.ui64ParentId ? nullptr : "which is not a document's root";
  }
  return nullptr;
}

} // namespace

// Returns TK_ERR_DATA_ERROR in every case, even when no log message could be begun, so callers can
// hand its result straight back.
RCODE ambLogBadLink(F_DocumentDb *pDb, const AmbLinkFrom &from, AmbLink eLink, TKUINT64 ui64To,
                    const char *pszWhy) {
  const RCODE rc = TK_ERR_DATA_ERROR;
  IF_LogMessageClient *pMsg = ambBeginLogMessage(AMBX_GENERAL_MESSAGE);
  if (!pMsg) {
    return rc;
  }
  const char *pszPath = pDb->getDatabase()->m_pszDbPath;
  pMsg->changeColor(AMB_YELLOW, AMB_BLACK);
  f_logPrintf(pMsg,
              "Database (%s) is damaged: the %s link of node %lu of logical file %u leads to "
              "node %lu, %s: %e.",
              pszPath ? pszPath : "", linkName(eLink), from.ui64NodeId,
              static_cast<unsigned>(from.uiCollection), ui64To, pszWhy, rc);
  ambEndLogMessage(&pMsg);
  return rc;
}

// Follows one stored link and checks the node before giving it out. *ppTo is replaced only when
// the node fits, so a failure leaves the caller with the handle it had. That lets a walk use a
// single handle variable for all its steps.
RCODE ambReadLinked(F_DocumentDb *pDb, const AmbLinkFrom &from, AmbLink eLink, TKUINT64 ui64To,
                    F_DOMNode **ppTo) {
  F_DOMNode *pTo = nullptr;
  // The caller runs inside the handle's transaction (the rule was applied
  // by the operation that follows the link).
  RCODE rc = ambNodeCacheMgr()->retrieveNode(pDb, from.uiCollection, ui64To, &pTo);
  if (rc == TK_OK) {
    if (const char *pszWhy = misplaced(from, eLink, pTo->m_pCachedNode)) {
      pTo->Release();
      return ambLogBadLink(pDb, from, eLink, ui64To, pszWhy);
    }
    ambStoreHandle(ppTo, pTo);
    return TK_OK;
  }
  if (pTo) {
    pTo->Release();
  }
  // A stored link promises that its target exists, so a missing node is damage here, whereas a
  // caller asking getNode for an id gets a plain not-found.
  return rc == DB_ERR_DOM_NOT_FOUND ? ambLogBadLink(pDb, from, eLink, ui64To, "which is missing")
                                    : rc;
}

// Walks from the first child along the next-sibling links to the first data node. It expects an
// element that counts data among its children, so reaching the end without any, or having no first
// child, is reported as damage. On success *ppChild is overwritten without releasing what it held,
// so it should come in empty.
RCODE ambFirstDataChild(F_DocumentDb *pDb, F_CachedNode *pElement, F_DOMNode **ppChild) {
  const AmbLinkFrom element(pElement);
  AmbLinkFrom from = element;
  AmbLink eLink = AmbLink::FirstChild;
  TKUINT64 ui64ChildId = pElement->m_nodeInfo.ui64FirstChildId;
  F_DOMNode *pChild = nullptr;
  RCODE rc = TK_OK;
  // Only the steps past a child that holds no data are watched: the first
  // child usually is the data.
  F_WalkGuard<TKUINT64> guard;
  while (ui64ChildId) {
    if ((rc = ambReadLinked(pDb, from, eLink, ui64ChildId, &pChild)) != TK_OK) {
      break;
    }
    F_CachedNode *pNode = pChild->m_pCachedNode;
    if (pNode->getNodeType() == DATA_NODE) {
      *ppChild = pChild;
      return TK_OK;
    }
    ui64ChildId = pNode->m_nodeInfo.ui64NextSibId;
    // The guard is asked before the step is taken and its error ends the walk. Without such a
    // check, sibling links that lead back on themselves would keep this loop running for ever.
    if (ui64ChildId && (rc = ambNodeWalkStep(pDb, &guard, "the look for a data child",
                                             from.uiCollection, ui64ChildId)) != TK_OK) {
      break;
    }
    // The next node is checked against this one as its sibling, so `from` moves along with the
    // walk. Left at the element, the parent comparison would use the element's own parent.
    from = AmbLinkFrom(pNode);
    eLink = AmbLink::NextSibling;
  }
  if (pChild) {
    pChild->Release();
  }
  // The complaint names the element and its first-child link, where the search began, and not the
  // last sibling visited.
  return rc != TK_OK ? rc
                     : ambLogBadLink(pDb, element, AmbLink::FirstChild,
                                     pElement->m_nodeInfo.ui64FirstChildId,
                                     "and no child along it is the data the element counts");
}

// Reads the element, makes sure it carries the attribute, and makes a handle from the element's
// cached node plus the name id. A node that is no element gives TK_ERR_ILLEGAL_OP, and a missing
// attribute gives DB_ERR_DOM_NOT_FOUND. *ppAttr changes only on success.
RCODE F_DocumentDb::getAttribute(TKUINT uiCollection, TKUINT64 ui64ElementId, TKUINT uiAttrNameId,
                                 F_DOMNode **ppAttr) {
  AmbDomTrans trans(this);
  RCODE rc = trans.begin(false);
  if (rc != TK_OK) {
    return rc;
  }
  F_DOMNode *pElement = nullptr;
  if ((rc = getNode(uiCollection, ui64ElementId, &pElement)) == TK_OK) {
    F_CachedNode *pNode = pElement->m_pCachedNode;
    if (pNode->getNodeType() != ELEMENT_NODE) {
      rc = TK_ERR_ILLEGAL_OP;
    } else if (!pNode->getAttribute(uiAttrNameId, nullptr)) {
      rc = DB_ERR_DOM_NOT_FOUND;
    } else {
      F_DOMNode *pAttr = nullptr;
      if ((rc = ambNodeCacheMgr()->newAttrHandle(pNode, uiAttrNameId, &pAttr)) == TK_OK) {
        ambStoreHandle(ppAttr, pAttr);
      }
    }
  }
  // Released only now, because pNode above is reached through this handle.
  if (pElement) {
    pElement->Release();
  }
  return trans.end(rc);
}

// ---------------------------------------------------------------------------
// Documents
// ---------------------------------------------------------------------------

RCODE F_DocumentDb::getFirstDocument(TKUINT uiCollection, F_DOMNode **ppDocument) {
  // The id 0 is not looked at: for the first and last document getDocument takes the id from the
  // collection's record.
  return getDocument(uiCollection, NODE_SEARCH_FIRST, 0, ppDocument);
}

RCODE F_DocumentDb::getLastDocument(TKUINT uiCollection, F_DOMNode **ppDocument) {
  return getDocument(uiCollection, NODE_SEARCH_LAST, 0, ppDocument);
}

// First and last come from the collection's record, an exact id from reading that node, and the
// inclusive and exclusive searches from a walk over the B-tree. When no document answers the
// request the result is DB_ERR_DOM_NOT_FOUND, and *ppDocument is replaced only on success.
RCODE F_DocumentDb::getDocument(TKUINT uiCollection, TKUINT uiFlags, TKUINT64 ui64DocumentId,
                                F_DOMNode **ppDocument) {
  AmbDomTrans trans(this);
  RCODE rc = trans.begin(false);
  if (rc != TK_OK) {
    return rc;
  }
  F_Dict *pDict = nullptr;
  F_COLLECTION *pCollection = nullptr;
  if ((rc = getDictionary(&pDict)) != TK_OK ||
      (rc = pDict->getCollection(uiCollection, &pCollection)) != TK_OK) {
    return trans.end(rc);
  }
  switch (uiFlags) {
  case NODE_SEARCH_FIRST:
  case NODE_SEARCH_LAST: {
    const TKUINT64 ui64Id =
        uiFlags == NODE_SEARCH_FIRST ? pCollection->ui64FirstDocId : pCollection->ui64LastDocId;
    // An id of 0 in the record means that the collection holds no document.
    if (!ui64Id) {
      rc = DB_ERR_DOM_NOT_FOUND;
      break;
    }
    // The collection names its first and last document: a node missing
    // there, or one that is no root, is damage.
    F_DOMNode *pNode = nullptr;
    if ((rc = getNode(uiCollection, ui64Id, &pNode)) == TK_OK && !pNode->m_pCachedNode->isRoot()) {
      rc = TK_ERR_DATA_ERROR;
    }
    if (rc == TK_OK) {
      ambStoreHandle(ppDocument, pNode);
      pNode = nullptr;
    } else if (rc == DB_ERR_DOM_NOT_FOUND || rc == TK_ERR_DATA_ERROR) {
      rc = m_pDatabase->logWalkStopped(TK_ERR_DATA_ERROR,
                                       uiFlags == NODE_SEARCH_FIRST
                                           ? "the collection's link to its first document"
                                           : "the collection's link to its last document",
                                       uiCollection, ui64Id, true);
    }
    if (pNode) {
      pNode->Release();
    }
    break;
  }
  case NODE_SEARCH_EXACT: {
    F_DOMNode *pNode = nullptr;
    if ((rc = getNode(uiCollection, ui64DocumentId, &pNode)) == TK_OK) {
      // Roots and the nodes below them share one range of ids, so the id of an inner node can be
      // asked for. It names no document, which makes it not found rather than damage.
      if (pNode->m_pCachedNode->isRoot()) {
        ambStoreHandle(ppDocument, pNode);
        pNode = nullptr;
      } else {
        rc = DB_ERR_DOM_NOT_FOUND;
      }
    }
    if (pNode) {
      pNode->Release();
    }
    break;
  }
  case NODE_SEARCH_INCL:
  case NODE_SEARCH_EXCL: {
    // The walk reads entries from the tree, so the nodes this transaction has changed must be
    // there first.
    if (m_eTransType == AMBX_UPDATE_TRANS && (rc = flushDirtyNodes()) != TK_OK) {
      break;
    }
    F_Btree *pBTree = nullptr;
    // The walk takes a tree of its own from the pool, so that its position is not shared with the
    // cached tree that other operations use.
    if ((rc = gv_AmbxSysData.pBtPool->btpReserveBtree(&pBTree)) != TK_OK) {
      break;
    }
    TKBYTE ucKey[AMB_MAX_NUM_BUF_SIZE];
    TKUINT uiKeyLen = 0;
    F_DOMNode *pNode = nullptr;
    if ((rc = pBTree->btOpen(this, &pCollection->lfInfo, false, true)) == TK_OK &&
        (rc = nodeIdKey(ui64DocumentId, ucKey, &uiKeyLen)) == TK_OK) {
      // Both searches start inclusively, at the first entry whose id is ui64DocumentId or higher.
      // The exclusive one takes its extra step after the loop.
      rc = pBTree->btLocateEntry(ucKey, sizeof(ucKey), &uiKeyLen, NODE_SEARCH_INCL);
      // Steps over entries until one is a root. With roots 10 and 20 and inner nodes 11 and 12, an
      // inclusive search from 11 passes 11 and 12 and stops at 20. Each key is decoded back into a
      // node id before the node is read.
      while (rc == TK_OK) {
        TKUINT64 ui64NodeId = 0;
        if ((rc = ambCollation2Number(uiKeyLen, ucKey, &ui64NodeId, nullptr, nullptr)) != TK_OK) {
          break;
        }
        if ((rc = getNode(uiCollection, ui64NodeId, &pNode)) != TK_OK) {
          // An entry whose node cannot be found is damage.
          if (rc == DB_ERR_DOM_NOT_FOUND) {
            rc = m_pDatabase->logWalkStopped(TK_ERR_DATA_ERROR, "the walk over documents",
                                             uiCollection, ui64NodeId, true);
          }
          break;
        }
        if (pNode->m_pCachedNode->isRoot()) {
          break;
        }
        rc = pBTree->btNextEntry(ucKey, sizeof(ucKey), &uiKeyLen);
      }
      if (rc == TK_ERR_EOF || rc == TK_ERR_NOT_FOUND) {
        rc = DB_ERR_DOM_NOT_FOUND;
      }
    }
    gv_AmbxSysData.pBtPool->btpReturnBtree(&pBTree);
    // Needed only if the walk stopped on the starting id itself. In the example above, an
    // exclusive search from 10 stops at 10 and follows its link to 20, while one from 11 has
    // already stopped at 20 and must not move on.
    if (rc == TK_OK && uiFlags == NODE_SEARCH_EXCL &&
        pNode->m_pCachedNode->getNodeId() == ui64DocumentId) {
      // The next document along the chain of roots.
      const TKUINT64 ui64NextId = pNode->m_pCachedNode->m_nodeInfo.ui64NextSibId;
      rc = ui64NextId ? ambReadLinked(this, AmbLinkFrom(pNode->m_pCachedNode),
                                      AmbLink::NextDocument, ui64NextId, &pNode)
                      : DB_ERR_DOM_NOT_FOUND;
    }
    if (rc == TK_OK) {
      ambStoreHandle(ppDocument, pNode);
      pNode = nullptr;
    }
    if (pNode) {
      pNode->Release();
    }
    break;
  }
  default:
    rc = TK_ERR_ILLEGAL_OP;
    break;
  }
  return trans.end(rc);
}

// Creates a document node or a bare element as the root of a new document and appends it to the
// collection's chain. The node is made first, then the collection's record, the node's own fields,
// the link from the former last document, the index keys and finally the log packet.
RCODE F_DocumentDb::createRootNode(TKUINT uiCollection, TKUINT uiNameId, eDomNodeType eNodeType,
                                   F_DOMNode **ppNewNode, TKUINT64 *pui64NodeId) {
  AmbDomTrans trans(this);
  RCODE rc = trans.begin(true);
  if (rc != TK_OK) {
    return rc;
  }
  if (eNodeType != DOCUMENT_NODE && eNodeType != ELEMENT_NODE) {
    return trans.end(TK_ERR_ILLEGAL_OP);
  }
  // The caller's id counts only while ids are being rebuilt. Otherwise 0 is passed to createNode,
  // and the id is read back from the node it made.
  TKUINT64 ui64NodeId = (m_uiFlags & DBF_REBUILD_IDS) && pui64NodeId ? *pui64NodeId : 0;
  if (ui64NodeId) {
    F_DOMNode *pExisting = nullptr;
    rc = ambNodeCacheMgr()->retrieveNode(this, uiCollection, ui64NodeId, &pExisting);
    if (pExisting) {
      pExisting->Release();
    }
    // A chosen id may be used only if the lookup says there is no such node. Finding one is an
    // illegal operation, and other errors are passed on.
    if (rc != DB_ERR_DOM_NOT_FOUND) {
      return trans.end(rc == TK_OK ? TK_ERR_ILLEGAL_OP : rc);
    }
    rc = TK_OK;
  }

  // These are declared ahead of the first goto, because C++ does not allow a jump to Exit to cross
  // an initialised variable of the same scope.
  AmbRflSuspend logging(this);
  F_DOMNode *pNew = nullptr;
  F_DOMNode *pPrev = nullptr;
  F_Dict *pDict = nullptr;
  F_COLLECTION *pCollection = nullptr;
  TKUINT64 ui64PrevDocId = 0;
  F_CachedNode *pNode = nullptr;
  if (eNodeType == ELEMENT_NODE && (rc = checkAndUpdateState(ELEMENT_NODE, uiNameId)) != TK_OK) {
    goto Exit;
  }
  // Logging is held off during the separate steps, so that the creation goes into the log as the
  // one packet written below.
  logging.suspend();
  if ((rc = ambNodeCacheMgr()->createNode(this, uiCollection, ui64NodeId, &pNew)) != TK_OK) {
    goto Exit;
  }
  pNode = pNew->m_pCachedNode;
  ui64NodeId = pNode->getNodeId();

  // The collection record changes: the transaction needs its own copy of
  // the dictionary, which commit writes back and links.
  if ((!(m_uiFlags & DBF_DICT_UPDATED) && (rc = dictClone()) != TK_OK) ||
      (rc = getDictionary(&pDict)) != TK_OK ||
      (rc = pDict->getCollection(uiCollection, &pCollection)) != TK_OK) {
    goto Exit;
  }
  // The old last document is remembered for the links in both directions. With first 3, last 8 and
  // new node 12, last becomes 12, node 12 points back to 8 and node 8 forward to 12, while first
  // stays 3. In an empty collection both first and last become 12.
  ui64PrevDocId = pCollection->ui64LastDocId;
  if (!ui64PrevDocId) {
    pCollection->ui64FirstDocId = ui64NodeId;
  }
  pCollection->ui64LastDocId = ui64NodeId;
  pCollection->bNeedToUpdateNodes = true;

  if (eNodeType == ELEMENT_NODE) {
    F_AttrElmInfo defInfo;
    if ((rc = pDict->getElement(this, uiNameId, &defInfo)) != TK_OK) {
      goto Exit;
    }
    // An element takes its name and data type from its definition, which may also demand unique
    // child elements. A document node has neither name nor data type.
    pNode->m_nodeInfo.ui64NameId = uiNameId;
    pNode->m_nodeInfo.ui64DataType = defInfo.dataType;
    if (defInfo.itemFlags & ITEM_FLAG_UNIQUE_CHILDREN) {
      pNode->m_uiFlags |= NODE_UNIQUE_CHILD_ELMS;
    }
  } else {
    pNode->m_nodeInfo.ui64DataType = NO_DATA_TYPE;
  }
  pNode->m_nodeInfo.eNodeType = eNodeType;
  // A root is its own document, so its document id is its node id. Its sibling fields hold the
  // chain of documents.
  pNode->m_nodeInfo.ui64DocumentId = ui64NodeId;
  pNode->m_nodeInfo.ui64PrevSibId = ui64PrevDocId;
  if ((rc = updateNode(pNode, UPD_NEW_NODE)) != TK_OK) {
    goto Exit;
  }
  if (ui64PrevDocId) {
    // The former last document may be a version that other transactions still read, so it gets a
    // write copy before its next link is changed.
    if ((rc = getNode(uiCollection, ui64PrevDocId, &pPrev)) != TK_OK ||
        (rc = pPrev->makeWriteCopy(this)) != TK_OK) {
      goto Exit;
    }
    pPrev->m_pCachedNode->m_nodeInfo.ui64NextSibId = ui64NodeId;
    // Only the chain link of that document changed, not its content. The flag keeps it off the
    // changed-document list, where a document of the dictionary collection would otherwise be put.
    if ((rc = updateNode(pPrev->m_pCachedNode, UPD_NO_DOC_LIST)) != TK_OK) {
      goto Exit;
    }
  }
  if (eNodeType == ELEMENT_NODE &&
      (rc = updateIndexKeys(uiCollection, pNew, IX_ADD_VALUE, true, nullptr)) != TK_OK) {
    goto Exit;
  }
  // Resumed before the packet is written, since this one is meant to reach the log.
  logging.resume();
  // A document root is logged with reference node 0 (the packet's owner
  // fixes that form; replay creates the root from the collection alone).
  if (logging.rfl() &&
      (rc = logging.rfl()->logNodeCreate(this, uiCollection, 0, eNodeType, uiNameId, AMBX_ROOT,
                                         ui64NodeId)) != TK_OK) {
    goto Exit;
  }
  if (pui64NodeId) {
    *pui64NodeId = ui64NodeId;
  }
  ambStoreHandle(ppNewNode, pNew);
  // Cleared so that the release after Exit does not take back the reference just given to the
  // caller.
  pNew = nullptr;
Exit:
  // Failures jump here with logging possibly still suspended, so it is resumed on this path too.
  logging.resume();
  // By now the collection's record, the links and the index keys may be partly changed. Nothing
  // here undoes them one by one, so the whole transaction is marked to be aborted.
  if (rc != TK_OK) {
    setMustAbortTrans(rc);
  }
  if (pPrev) {
    pPrev->Release();
  }
  if (pNew) {
    pNew->Release();
  }
  return trans.end(rc);
}

// ---------------------------------------------------------------------------
// Changes: state check, recording, documents done
// ---------------------------------------------------------------------------

RCODE F_DocumentDb::checkAndUpdateState(eDomNodeType eNodeType, TKUINT uiNameId,
                                        F_AttrElmInfo *pElementDef) {
  // Finds out whether a new node may use a name id: its definition must exist and must not be in
  // the purge state. Kinds listed first need no definition and pass at once, and a data node is
  // looked up only if it has a name id, then among the elements.
  bool bAttr = false;
  switch (eNodeType) {
  case DOCUMENT_NODE:
  case COMMENT_NODE:
  case CDATA_SECTION_NODE:
  case PROCESSING_INSTRUCTION_NODE:
  case ANNOTATION_NODE:
    return TK_OK;
  case DATA_NODE:
    if (!uiNameId) {
      return TK_OK;
    }
    break;
  case ELEMENT_NODE:
    break;
  case ATTRIBUTE_NODE:
    bAttr = true;
    break;
  default:
    return TK_ERR_UNSUPPORTED;
  }
  F_Dict *pDict = nullptr;
  F_AttrElmInfo localInfo;
  // An element's definition is read straight into the caller's record, which spares it a second
  // lookup. For the other kinds *pElementDef is left untouched.
  F_AttrElmInfo &defInfo = pElementDef && eNodeType == ELEMENT_NODE ? *pElementDef : localInfo;
  RCODE rc;
  if ((rc = getDictionary(&pDict)) != TK_OK ||
      (rc = bAttr ? pDict->getAttribute(this, uiNameId, &defInfo)
                  : pDict->getElement(this, uiNameId, &defInfo)) != TK_OK) {
    return rc;
  }
  // Ids from this bound upwards have no state to check. They pass once the lookup above has found
  // them.
  if (uiNameId >= (bAttr ? AMB_RESERVED_TAG_FIRST : AMB_MAX_ELEMENT_NUM + 1)) {
    return TK_OK;
  }
  // A definition being checked would be made active here; definition
  // documents, which alone can put one in that state, come later.
  if (defInfo.state == ITEM_STATE_PURGE) {
    return bAttr ? DB_ERR_ATTRIBUTE_PURGED : DB_ERR_ELEMENT_PURGED;
  }
  return TK_OK;
}

// Records that a node has changed; nothing is written to the tree here. An ordinary change only
// sets the dirty mark, and a node already dirty needs nothing more. Flagged calls and the
// dictionary collection go through _updateNode, which also looks after the next node id and the
// changed-document list.
RCODE F_DocumentDb::updateNode(F_CachedNode *pNode, TKUINT uiFlags) {
  if (uiFlags || pNode->getCollection() == AMBX_DICT_COLLECTION) {
    return _updateNode(pNode, uiFlags);
  }
  if (!pNode->nodeIsDirty()) {
    pNode->setNodeDirty(this, false);
  }
  return TK_OK;
}

RCODE F_DocumentDb::_updateNode(F_CachedNode *pNode, TKUINT uiFlags) {
  const bool bNew = (uiFlags & UPD_NEW_NODE) != 0;
  RCODE rc;
  pNode->setNodeDirty(this, bNew);
  if (bNew) {
    F_Dict *pDict = nullptr;
    F_COLLECTION *pCollection = nullptr;
    if ((rc = getDictionary(&pDict)) != TK_OK ||
        (rc = pDict->getCollection(pNode->getCollection(), &pCollection)) != TK_OK) {
      return rc;
    }
    // Keeps the next id above the ids in use. With next id 20, a new node 25 raises it to 26,
    // while a new node 7 leaves it alone. That matters when the id was chosen by the caller
    // instead of handed out in order.
    if (pNode->getNodeId() >= pCollection->ui64NextNodeId) {
      pCollection->ui64NextNodeId = pNode->getNodeId() + 1;
      pCollection->bNeedToUpdateNodes = true;
    }
  } else if (!pNode->getNodeId()) {
    return DB_ERR_READ_TRANS_UPDATE;
  }
  // A changed node of the dictionary collection puts its whole document on the list, with 0 in
  // place of a node id, so many changes to one document make one entry. The entry stays until
  // _documentDone takes it off.
  if (!(uiFlags & UPD_NO_DOC_LIST) && pNode->getCollection() == AMBX_DICT_COLLECTION) {
    F_NodeList *pList = m_pDatabase->m_pDocDatabase->m_pChangedDocList;
    rc = pList ? pList->addNode(AMBX_DICT_COLLECTION, pNode->m_nodeInfo.ui64DocumentId, 0)
               : TK_ERR_MEM;
    if (rc != TK_OK) {
      // A new node is already marked dirty and the next id may have moved, so the transaction
      // cannot go on without its list entry.
      if (bNew) {
        setMustAbortTrans(rc);
      }
      return rc;
    }
  }
  return TK_OK;
}

RCODE F_DocumentDb::_documentDone(TKUINT uiCollection, TKUINT64 ui64DocumentId) {
  AmbDomTrans trans(this);
  RCODE rc = trans.begin(true);
  if (rc != TK_OK) {
    return rc;
  }
  F_NodeList *pList = m_pDatabase->m_pDocDatabase->m_pChangedDocList;
  TKUINT uiPos = 0;
  // A document that is not on the list has nothing to finish, so calling this twice, or for an
  // unchanged document, succeeds and does nothing.
  if (!pList || !pList->findNode(uiCollection, ui64DocumentId, 0, &uiPos)) {
    return trans.end(TK_OK);
  }
  AmbRflSuspend logging(this);
  logging.suspend();
  if (uiCollection == AMBX_DICT_COLLECTION) {
    TKUINT uiRootNameId = 0;
    if ((rc = dictDocumentDone(ui64DocumentId, false, &uiRootNameId)) != TK_OK) {
      return trans.end(rc);
    }
    // An encryption definition's key would be logged here; this system
    // cannot make one (dictDocumentDone refuses them).
  }
  // Taken off only after the dictionary has accepted the document. A failure above returns with
  // the entry still listed, so the document is not forgotten.
  pList->removeNode(uiCollection, ui64DocumentId, 0);
  logging.resume();
  if (logging.rfl()) {
    rc = logging.rfl()->logDocumentDone(this, uiCollection, ui64DocumentId);
  }
  return trans.end(rc);
}

// Any node of the document will do, since its document id is what counts. The handle is synced
// first so that the id comes from the version this transaction sees.
RCODE F_DocumentDb::documentDone(F_DOMNode *pNode) {
  AmbDomTrans trans(this);
  RCODE rc = trans.begin(true);
  if (rc != TK_OK) {
    return rc;
  }
  if ((rc = pNode->syncFromDb(this)) == TK_OK) {
    F_CachedNode *pCached = pNode->m_pCachedNode;
    rc = _documentDone(pCached->getCollection(), pCached->m_nodeInfo.ui64DocumentId);
  }
  return trans.end(rc);
}

// Removes one node's entry from the tree and the node from the cache. Parent, sibling and
// collection links that name it are not changed, nor are its children, so the caller must have
// dealt with those.
RCODE F_DocumentDb::purgeNode(TKUINT uiCollection, TKUINT64 ui64NodeId) {
  AmbDomTrans trans(this);
  RCODE rc = trans.begin(true);
  if (rc != TK_OK) {
    return rc;
  }
  F_Btree *pBTree = nullptr;
  TKBYTE ucKey[AMB_MAX_NUM_BUF_SIZE];
  TKUINT uiKeyLen = 0;
  if ((rc = getCachedBTree(uiCollection, &pBTree)) != TK_OK) {
    return trans.end(rc);
  }
  if ((rc = nodeIdKey(ui64NodeId, ucKey, &uiKeyLen)) == TK_OK) {
    rc = pBTree->btRemoveEntry(ucKey, uiKeyLen);
    // No entry in the tree is acceptable, because a node made in this transaction and not yet
    // flushed exists only in the cache.
    if (rc == TK_OK || rc == TK_ERR_NOT_FOUND) {
      rc = ambNodeCacheMgr()->removeNode(this, uiCollection, ui64NodeId);
    } else {
      setMustAbortTrans(rc);
    }
  }
  pBTree->Release();
  return trans.end(rc);
}

// An attribute counts as indexed when its definition has a firstIcd. On failure *pbIsInIndexDef is
// not written.
RCODE F_DocumentDb::attrIsInIndexDef(TKUINT uiAttrNameId, bool *pbIsInIndexDef) {
  F_Dict *pDict = nullptr;
  F_AttrElmInfo defInfo;
  RCODE rc;
  if ((rc = getDictionary(&pDict)) != TK_OK ||
      (rc = pDict->getAttribute(this, uiAttrNameId, &defInfo)) != TK_OK) {
    return rc;
  }
  *pbIsInIndexDef = defInfo.firstIcd != nullptr;
  return TK_OK;
}

// ---------------------------------------------------------------------------
// Writing nodes
// ---------------------------------------------------------------------------

RCODE F_DocumentDb::flushNode(F_Btree *pBTree, F_CachedNode *pNode, bool bMarkClean) {
  // Builds a node's whole entry and puts it into the tree. The order is header, then an element's
  // child-element list and attribute list, then the IV if the value is enciphered, then the value.
  // Only a version that belongs to the running transaction may be written.
  if (pNode->m_ui64LowTransId != m_ui64CurrTransID) {
    return TK_ERR_ILLEGAL_OP;
  }
  // The entry is built in a buffer of its own: the database's update
  // buffer belongs to streamed values, which may be pending meanwhile.
  TKBYTE ucInline[512];
  F_DynaBuf buf(ucInline, sizeof(ucInline));
  const bool bFixedHeader = (pNode->m_uiFlags & NODE_FIXED_HEADER) != 0;
  const bool bValueInBTree = (pNode->m_uiFlags & NODE_VALUE_IN_BTREE) != 0;
  const TKUINT uiDataLen = static_cast<TKUINT>(pNode->m_nodeInfo.ui64DataLength);
  bool bTruncate = true;
  F_Dict *pDict = nullptr;
  F_COLLECTION *pCollection = nullptr;
  TKBYTE ucKey[AMB_MAX_NUM_BUF_SIZE];
  TKUINT uiKeyLen = 0;
  void *pvHdr = nullptr;
  TKUINT uiHdrLen = 0;
  const TKUINT uiHdrRoom = bFixedHeader ? NODE_FIXED_HEADER_SIZE : NODE_MAX_COMPACT_HEADER_SIZE;
  RCODE rc;

  if ((rc = buf.allocSpace(uiHdrRoom, &pvHdr)) != TK_OK ||
      (rc = pNode->headerToBuf(bFixedHeader, static_cast<TKBYTE *>(pvHdr), &uiHdrLen, nullptr,
                               this)) != TK_OK) {
    return rc;
  }
  // Room was taken for the largest header. Cutting it back to the bytes really written lets the
  // next part follow directly.
  buf.truncateData(uiHdrLen);
  if ((rc = getDictionary(&pDict)) != TK_OK ||
      (rc = pDict->getCollection(pNode->getCollection(), &pCollection)) != TK_OK ||
      (rc = nodeIdKey(pNode->getNodeId(), ucKey, &uiKeyLen)) != TK_OK) {
    return rc;
  }
  if (pNode->getNodeType() == ELEMENT_NODE) {
    if (pNode->getChildElmCount() &&
        (rc = ambExportChildElmList(pNode->m_pChildElms, pNode->getChildElmCount(),
                                    pNode->getNodeId(), &buf)) != TK_OK) {
      return rc;
    }
    if (pNode->m_uiAttrCount && (rc = pNode->exportAttributeList(this, &buf, nullptr)) != TK_OK) {
      return rc;
    }
  }
  if (uiDataLen) {
    // A fixed header takes the same room at every write, so the value behind it can stay in place:
    // only the front of the entry is replaced, and without truncation the rest is kept. A compact
    // header can change its length, so a value stored in the entry is read back below and written
    // again behind the new header.
    if (bValueInBTree && bFixedHeader) {
      // The value stays behind the fixed header in the entry.
      bTruncate = false;
    } else {
      const TKUINT uiEncDefId = static_cast<TKUINT>(pNode->m_nodeInfo.ui64EncDefId);
      TKUINT uiValueRoom = uiDataLen;
      TKBYTE *pucIV = nullptr;
      TKUINT uiIVLen = 0;
      void *pvValue = nullptr;
      // An enciphered value gets a newly generated IV at every write, stored just ahead of it. Its
      // room is rounded up to a multiple of 16: a length of 37 takes 48 bytes, and 32 stays 32.
      // The header still carries the true length.
      if (uiEncDefId) {
        F_ENCDEF *pEncDef = nullptr;
        if ((rc = pDict->getEncDef(uiEncDefId, &pEncDef)) != TK_OK) {
          return rc;
        }
        uiIVLen = pEncDef->pCcs->getIVLen();
        void *pvIV = nullptr;
        if ((rc = buf.allocSpace(uiIVLen, &pvIV)) != TK_OK ||
            (rc = pEncDef->pCcs->generateIV(uiIVLen, static_cast<TKBYTE *>(pvIV))) != TK_OK) {
          return rc;
        }
        pucIV = static_cast<TKBYTE *>(pvIV);
        uiValueRoom = (uiDataLen + 15) & ~static_cast<TKUINT>(15);
      }
      // Kept as an offset because the buffer may move when more room is taken.
      const TKUINT uiValueOffset = buf.getDataLength();
      if ((rc = buf.allocSpace(uiValueRoom, &pvValue)) != TK_OK) {
        return rc;
      }
      if (bValueInBTree) {
        rc = readStoredValue(this, pNode, static_cast<TKBYTE *>(pvValue), uiDataLen);
      } else {
        // The value is copied before encryption, which works in place, so the cached node keeps
        // its clear value.
        memcpy(pvValue, pNode->m_pucData, uiDataLen);
      }
      if (rc == TK_OK && uiEncDefId) {
        TKUINT uiEncLen = 0;
        // Taking room for the value may have moved the buffer, so the IV is found again from the
        // offset instead of through the pointer set before. It ends where the value begins.
        pucIV = buf.getBufferPtr() + uiValueOffset - uiIVLen;
        rc = encryptData(uiEncDefId, pucIV, buf.getBufferPtr() + uiValueOffset, uiValueRoom,
                         uiDataLen, &uiEncLen);
      }
      if (rc != TK_OK) {
        return rc;
      }
    }
  }
  if (pNode->m_uiFlags & NODE_NEW) {
    // A value kept in the tree entry presupposes an entry, which a node never written does not
    // have. The two flags together contradict each other.
    if (bValueInBTree) {
      return TK_ERR_FAILURE;
    }
    rc = pBTree->btInsertEntry(ucKey, uiKeyLen, buf.getBufferPtr(), buf.getDataLength(), true, true,
                               &pNode->m_ui32BlkAddr, &pNode->m_uiOffsetIndex);
    if (rc == TK_ERR_NOT_UNIQUE) {
      rc = TK_ERR_EXISTS;
    }
  } else {
    // Insert and replace both store the entry's new block address and offset index in the node.
    // readStoredValue relies on these to open its stream.
    rc = pBTree->btReplaceEntry(ucKey, uiKeyLen, buf.getBufferPtr(), buf.getDataLength(), true,
                                true, bTruncate, &pNode->m_ui32BlkAddr, &pNode->m_uiOffsetIndex);
  }
  // flushDirtyNodes passes false here and clears the marks itself, while it holds the node cache
  // mutex for its list.
  if (rc == TK_OK && bMarkClean) {
    pNode->unsetNodeDirtyAndNew(this, false);
  }
  return rc;
}

// Writes a single node ahead of the others, and does nothing if it is clean.
RCODE F_DocumentDb::flushDirtyNode(F_CachedNode *pNode) {
  if (!pNode->nodeIsDirty()) {
    return TK_OK;
  }
  F_Btree *pBTree = nullptr;
  RCODE rc = getCachedBTree(pNode->getCollection(), &pBTree);
  if (rc != TK_OK) {
    return rc;
  }
  AmbRflSuspend logging(this);
  logging.suspend();
  f_mutexLock(gv_AmbxNodeCacheData.hNodeCacheMutex);
  // The use count keeps this version from being freed while it is written, since the mutex is not
  // held during the tree work.
  pNode->incrUseCount();
  f_mutexUnlock(gv_AmbxNodeCacheData.hNodeCacheMutex);
  rc = flushNode(pBTree, pNode);
  f_mutexLock(gv_AmbxNodeCacheData.hNodeCacheMutex);
  pNode->decrUseCount();
  f_mutexUnlock(gv_AmbxNodeCacheData.hNodeCacheMutex);
  pBTree->Release();
  return rc;
}

RCODE F_DocumentDb::finishChangedDocuments() {
  // Each finish takes its document off the list; a failure leaves it there
  // and stops the commit.
  for (F_NodeList *pList = m_pDatabase->m_pDocDatabase->m_pChangedDocList;
       pList && pList->getCount(); pList = m_pDatabase->m_pDocDatabase->m_pChangedDocList) {
    // Both ids are copied out before the call, because finishing the document removes item 0 and
    // moves the others down.
    const TKUINT uiCollection = static_cast<TKUINT>(pList->item(0).ui64Collection);
    const TKUINT64 ui64DocumentId = pList->item(0).ui64DocumentId;
    RCODE rc = finishChangedDocument(uiCollection, ui64DocumentId);
    if (rc != TK_OK) {
      return rc;
    }
  }
  return TK_OK;
}

// Lets go of a streamed value that is still pending and empties the changed-document list, so that
// neither is carried into the next transaction.
void F_DocumentDb::abortDocumentWork() {
  m_pDatabase->m_pDocDatabase->endPendingInput();
  if (m_pDatabase->m_pDocDatabase->m_pChangedDocList) {
    m_pDatabase->m_pDocDatabase->m_pChangedDocList->clearNodes();
  }
}

// commitNodeCache is called with the node cache mutex held, unlike freeModifiedNodes below, which
// is called without it.
void F_DocumentDb::commitNodeVersions() {
  f_mutexLock(gv_AmbxNodeCacheData.hNodeCacheMutex);
  m_pDatabase->m_pDocDatabase->commitNodeCache();
  f_mutexUnlock(gv_AmbxNodeCacheData.hNodeCacheMutex);
}

void F_DocumentDb::freeNodeVersions(TKUINT64 ui64TransId) {
  m_pDatabase->m_pDocDatabase->freeModifiedNodes(this, ui64TransId);
}

// Writes the dirty nodes of this handle to their trees, one after another, until none is left or
// one fails. Searches that read the tree directly depend on this in an update transaction.
RCODE F_DocumentDb::flushDirtyNodes() {
  if (!m_uiDirtyNodeCount) {
    return TK_OK;
  }
  AmbRflSuspend logging(this);
  logging.suspend();
  F_Btree *pBTree = nullptr;
  TKUINT uiCollection = 0;
  RCODE rc = TK_OK;
  F_CachedNode *pWritten = nullptr;
  // Oldest first: nodes are dirtied in the order they are made, so new
  // nodes reach the tree in ascending id order, each one an append at its
  // right edge (newest first put every insert just before the one written
  // before it, and cost an eighth more of an import). The tree keeps its
  // rightmost leaf between those appends until the batch ends.
  // One hold of the node cache mutex per node: a written node is marked
  // clean and let go, and the next one taken, together.
  f_mutexLock(gv_AmbxNodeCacheData.hNodeCacheMutex);
  for (;;) {
    // pWritten is the node from the previous round, still held by its use count. If its write
    // failed it keeps its dirty and new marks, its hold is dropped and the loop ends.
    if (pWritten) {
      if (rc == TK_OK) {
        pWritten->unsetNodeDirtyAndNew(this, true);
      }
      pWritten->decrUseCount();
      pWritten = nullptr;
      if (rc != TK_OK) {
        break;
      }
    }
    // Clearing the mark of the node just written is what makes room for the next one here. A
    // missing or clean node in this place means that no dirty one is left.
    F_CachedNode *pNode = m_pDatabase->m_pDocDatabase->m_pLastDirtyNode;
    if (!pNode || !pNode->nodeIsDirty()) {
      break;
    }
    pNode->incrUseCount();
    f_mutexUnlock(gv_AmbxNodeCacheData.hNodeCacheMutex);
    // Neighbouring nodes mostly share a collection, so the tree is kept until the collection
    // changes. The old tree must give up its kept leaf before it is released.
    if (!pBTree || pNode->getCollection() != uiCollection) {
      if (pBTree) {
        pBTree->btKeepAppendLeaf(false);
        pBTree->Release();
        pBTree = nullptr;
      }
      uiCollection = pNode->getCollection();
      if ((rc = getCachedBTree(uiCollection, &pBTree)) == TK_OK) {
        pBTree->btKeepAppendLeaf(true);
      }
    }
    // If no tree could be had nothing is written, but the node still passes through pWritten, so
    // that its use count is dropped before the loop stops.
    if (rc == TK_OK) {
      rc = flushNode(pBTree, pNode, false);
      // A node that is not new must already have an entry to replace. If there is none, the tree
      // and the node disagree, which is damage.
      if (rc == TK_ERR_NOT_FOUND) {
        rc = TK_ERR_DATA_ERROR;
      }
    }
    f_mutexLock(gv_AmbxNodeCacheData.hNodeCacheMutex);
    pWritten = pNode;
  }
  f_mutexUnlock(gv_AmbxNodeCacheData.hNodeCacheMutex);
  if (pBTree) {
    // Before the transaction can end, and outside the node cache mutex.
    pBTree->btKeepAppendLeaf(false);
    pBTree->Release();
  }
  // The nodes just written are clean and may go; a writer that makes nodes
  // faster than the cleanup thread wakes would otherwise take every cell
  // of several times the limit from fresh memory.
  if (rc == TK_OK) {
    gv_AmbxNodeCacheData.pNodeCacheMgr->reduceIfOverLimit();
  }
  return rc;
}

// ---------------------------------------------------------------------------
// The changed-document list
// ---------------------------------------------------------------------------

namespace {

// Orders items by collection, then document, then node, and tells on which side of the given ids
// `a` lies. The item (2, 9, 0) comes before (3, 1, 0), because the collection decides first.
int compareItem(const NODE_LIST_ITEM &a, TKUINT64 ui64Collection, TKUINT64 ui64DocumentId,
                TKUINT64 ui64NodeId) {
  if (a.ui64Collection != ui64Collection) {
    return a.ui64Collection < ui64Collection ? -1 : 1;
  }
  if (a.ui64DocumentId != ui64DocumentId) {
    return a.ui64DocumentId < ui64DocumentId ? -1 : 1;
  }
  if (a.ui64NodeId != ui64NodeId) {
    return a.ui64NodeId < ui64NodeId ? -1 : 1;
  }
  return 0;
}

} // namespace

F_NodeList::~F_NodeList() {
  f_free(&m_pItems);
}

// Binary search over the sorted items. On a miss *puiPos is the place where the item would have to
// go: among documents 4, 8 and 15 of one collection, looking for 9 ends at position 2. addNode
// inserts there.
bool F_NodeList::findNode(TKUINT uiCollection, TKUINT64 ui64DocumentId, TKUINT64 ui64NodeId,
                          TKUINT *puiPos) {
  TKUINT uiLow = 0;
  TKUINT uiHigh = m_uiCount;
  while (uiLow < uiHigh) {
    const TKUINT uiMid = uiLow + (uiHigh - uiLow) / 2;
    const int iCmp = compareItem(m_pItems[uiMid], uiCollection, ui64DocumentId, ui64NodeId);
    if (iCmp == 0) {
      *puiPos = uiMid;
      return true;
    }
    if (iCmp < 0) {
      uiLow = uiMid + 1;
    } else {
      uiHigh = uiMid;
    }
  }
  *puiPos = uiLow;
  return false;
}

RCODE F_NodeList::addNode(TKUINT uiCollection, TKUINT64 ui64DocumentId, TKUINT64 ui64NodeId) {
  // Changes tend to come in runs for one document, so a repeat of the last item is answered
  // without a search. The count is tested first because an empty list has no last item.
  if (m_uiCount && compareItem(m_lastItem, uiCollection, ui64DocumentId, ui64NodeId) == 0) {
    return TK_OK;
  }
  TKUINT uiPos = 0;
  if (!findNode(uiCollection, ui64DocumentId, ui64NodeId, &uiPos)) {
    // Only a new item can be refused. One that is already listed is accepted even when the list is
    // full.
    if (m_uiCount == NODE_LIST_MAX) {
      return DB_ERR_NODE_LIST_FULL;
    }
    // The array is allocated once, at its full size, when the first item arrives. With the limit
    // tested above, the shift below has room for one more item.
    if (!m_pItems) {
      RCODE rc = f_alloc(sizeof(NODE_LIST_ITEM) * NODE_LIST_MAX, &m_pItems);
      if (rc != TK_OK) {
        return rc;
      }
      m_uiCapacity = NODE_LIST_MAX;
    }
    // Moves the tail up by one to keep the order: inserting at position 1 of 3 items moves 2. The
    // ranges overlap, which memmove allows.
    memmove(&m_pItems[uiPos + 1], &m_pItems[uiPos], (m_uiCount - uiPos) * sizeof(NODE_LIST_ITEM));
    m_pItems[uiPos] = {uiCollection, ui64DocumentId, ui64NodeId};
    m_uiCount++;
  }
  m_uiLastPos = uiPos;
  m_lastItem = m_pItems[uiPos];
  return TK_OK;
}

// Removes an item if it is listed and does nothing if it is not. The remembered position is used
// only when the array really holds the item there; otherwise a search finds it.
void F_NodeList::removeNode(TKUINT uiCollection, TKUINT64 ui64DocumentId, TKUINT64 ui64NodeId) {
  if (m_uiCount && compareItem(m_lastItem, uiCollection, ui64DocumentId, ui64NodeId) == 0 &&
      m_uiLastPos < m_uiCount &&
      compareItem(m_pItems[m_uiLastPos], uiCollection, ui64DocumentId, ui64NodeId) == 0) {
    removeNode(m_uiLastPos);
    return;
  }
  TKUINT uiPos = 0;
  if (findNode(uiCollection, ui64DocumentId, ui64NodeId, &uiPos)) {
    removeNode(uiPos);
  }
}

void F_NodeList::removeNode(TKUINT uiPos) {
  if (uiPos >= m_uiCount) {
    return;
  }
  memmove(&m_pItems[uiPos], &m_pItems[uiPos + 1], (m_uiCount - uiPos - 1) * sizeof(NODE_LIST_ITEM));
  m_uiCount--;
  // Items behind uiPos have moved down, so the remembered position may now name another item. It
  // is forgotten along with the item, or addNode could take a removed document for one still
  // listed.
  m_uiLastPos = 0;
  m_lastItem = {};
}

// ---------------------------------------------------------------------------
// Pending input and encryption
// ---------------------------------------------------------------------------

void F_DocDatabase::endPendingInput() {
  // The pending input holds a use count on its node, which is given back here under the mutex. If
  // the version was purged in the meantime and no other use remains, it is freed at once.
  F_CachedNode *pNode = static_cast<F_CachedNode *>(m_pPendingInput);
  if (pNode) {
    f_mutexLock(gv_AmbxNodeCacheData.hNodeCacheMutex);
    pNode->decrUseCount();
    if (pNode->isPurged() && pNode->isIdle()) {
      pNode->freePurged();
    }
    f_mutexUnlock(gv_AmbxNodeCacheData.hNodeCacheMutex);
    m_pPendingInput = nullptr;
  }
  F_Btree *pBTree = static_cast<F_Btree *>(m_pPendingBTree);
  if (pBTree) {
    gv_AmbxSysData.pBtPool->btpReturnBtree(&pBTree);
    m_pPendingBTree = nullptr;
  }
  // Back to the starting state, with the first-write mark set, so that the next streamed value
  // does not continue with counts left over from this one.
  m_uiPendingDataType = 0;
  m_bPendingFirstWrite = true;
  m_uiPendingBufBytes = 0;
  m_uiPendingChars = 0;
  m_uiPendingPartialLen = 0;
}

// Enciphers pucBuffer in place and reports the padded length. In limited mode it returns an error
// in every case and leaves the buffer alone.
RCODE F_DocumentDb::encryptData(TKUINT uiEncDefId, TKBYTE *pucIV, TKBYTE *pucBuffer,
                                TKUINT uiBufferSize, TKUINT uiDataLen, TKUINT *puiEncryptedLength) {
  if (m_pDatabase->m_bInLimitedMode) {
    *puiEncryptedLength = uiDataLen;
    // A limited database without a recorded reason must not report the
    // bytes it leaves in clear as enciphered.
    return m_pDatabase->m_rcLimitedCode != TK_OK ? m_pDatabase->m_rcLimitedCode
                                                 : DB_ERR_ENCRYPTION_UNAVAILABLE;
  }
  F_Dict *pDict = nullptr;
  F_ENCDEF *pEncDef = nullptr;
  RCODE rc;
  if ((rc = getDictionary(&pDict)) != TK_OK ||
      (rc = pDict->getEncDef(uiEncDefId, &pEncDef)) != TK_OK) {
    return rc;
  }
  const TKUINT uiPadded = (uiDataLen + 15) & ~static_cast<TKUINT>(15);
  // The padding is enciphered with the data, so the buffer needs room for it: 1000 bytes of data
  // need 1008.
  if (uiBufferSize < uiPadded) {
    return TK_ERR_BUFFER_OVERFLOW;
  }
  TKBYTE ucWork[512];
  // Works in pieces of at most 512 bytes through ucWork. For 1008 bytes the pieces are 512 and
  // 496, and since both numbers are multiples of 16, no cipher block is split.
  for (TKUINT uiDone = 0; uiDone < uiPadded;) {
    TKUINT uiPiece = uiPadded - uiDone < sizeof(ucWork) ? uiPadded - uiDone : sizeof(ucWork);
    TKUINT uiOutLen = sizeof(ucWork);
    if ((rc = pEncDef->pCcs->encryptToStore(pucBuffer + uiDone, uiPiece, ucWork, &uiOutLen,
                                            pucIV)) != TK_OK) {
      return rc;
    }
    memcpy(pucBuffer + uiDone, ucWork, uiPiece);
    uiDone += uiPiece;
  }
  *puiEncryptedLength = uiPadded;
  return TK_OK;
}

// Deciphers uiInLen bytes into pvOutBuf, which must hold at least as many. The output is as long
// as the input, padding included, so the caller has to cut it to the value's own length.
RCODE F_DocumentDb::decryptData(TKUINT uiEncDefId, TKBYTE *pucIV, const void *pvInBuf,
                                TKUINT uiInLen, void *pvOutBuf, TKUINT uiOutBufSize) {
  if (m_pDatabase->m_bInLimitedMode) {
    return m_pDatabase->m_rcLimitedCode != TK_OK ? m_pDatabase->m_rcLimitedCode
                                                 : DB_ERR_ENCRYPTION_UNAVAILABLE;
  }
  F_Dict *pDict = nullptr;
  F_ENCDEF *pEncDef = nullptr;
  RCODE rc;
  if ((rc = getDictionary(&pDict)) != TK_OK ||
      (rc = pDict->getEncDef(uiEncDefId, &pEncDef)) != TK_OK) {
    return rc;
  }
  // Tested after the lookup, so that an unknown encryption definition is reported even for an
  // empty value.
  if (!uiInLen) {
    return TK_OK;
  }
  if (uiOutBufSize < uiInLen) {
    return TK_ERR_BUFFER_OVERFLOW;
  }
  const TKBYTE *pucIn = static_cast<const TKBYTE *>(pvInBuf);
  TKBYTE *pucOut = static_cast<TKBYTE *>(pvOutBuf);
  // Uses the same 512-byte pieces as encryptData, so the piece boundaries fall where they did when
  // the value was enciphered.
  for (TKUINT uiDone = 0; uiDone < uiInLen;) {
    TKUINT uiPiece = uiInLen - uiDone < 512 ? uiInLen - uiDone : 512;
    TKUINT uiOutLen = uiPiece;
    if ((rc = pEncDef->pCcs->decryptFromStore(const_cast<TKBYTE *>(pucIn + uiDone), uiPiece,
                                              pucOut + uiDone, &uiOutLen, pucIV)) != TK_OK) {
      return rc;
    }
    uiDone += uiPiece;
  }
  return TK_OK;
}

// Without a return to the pool the tree is only closed, and the object stays in m_pCachedBTree.
// With one it goes back to the pool, or is released directly if there is no pool.
void F_DocumentDb::releaseCachedBTree(bool bReturnToPool) {
  if (!m_pCachedBTree) {
    return;
  }
  if (!bReturnToPool) {
    m_pCachedBTree->btClose();
  } else if (gv_AmbxSysData.pBtPool) {
    gv_AmbxSysData.pBtPool->btpReturnBtree(&m_pCachedBTree);
  } else {
    m_pCachedBTree->Release();
    m_pCachedBTree = nullptr;
  }
}
