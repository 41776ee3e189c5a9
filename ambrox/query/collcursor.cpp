// The collection cursor: a node-id range walked over the collection's
// B-tree.
#include "ambrox/query/cursors.h"
#include "ambrox/query/indexdb.h"

#include "ambrox/dom/dict.h"
#include "ambrox/dom/nodeaccess.h"
#include "ambrox/dom/valueforms.h"
#include "ambrox/storage/btpool.h"
#include "ambrox/storage/btree.h"
#include "ambrox/storage/storagesystem.h"

namespace {

// Walks the nodes of one collection in id order between two inclusive bounds, optionally stopping
// at document roots only. setupRange comes first, since it sets the collection and the bounds the
// other calls rely on. Each walking call then synchronises with the handle's transaction, finds an
// id through the B-tree or the document list, checks it against the range and hands out the node,
// its id or both. The position is just m_ui64CurrNodeId and two end flags, with 0 meaning no
// position, so the tree can be closed and reopened between calls.
constexpr TKUINT64 MAX_NODE_ID = ~static_cast<TKUINT64>(0);

// Releases a node handle of the search on every exit.
class NodeHolder {
public:
  ~NodeHolder() {
    if (m_pNode) {
      m_pNode->Release();
    }
  }
  IF_DOMNode *m_pNode = nullptr;
};

// Whether the node is a document root.
RCODE isDocumentRoot(F_IndexDb *pDb, IF_DOMNode *pNode, bool *pbRoot) {
  *pbRoot = false;
  const eDomNodeType eType = pNode->getNodeType();
  if (eType != DOCUMENT_NODE && eType != ELEMENT_NODE) {
    return TK_OK;
  }
  // A root carries its own id as document id: node 40 in document 40 is one, node 41 in document
  // 40 is not.
  TKUINT64 ui64NodeId = 0;
  TKUINT64 ui64DocId = 0;
  RCODE rc;
  if ((rc = pNode->getNodeId(pDb, &ui64NodeId)) != TK_OK ||
      (rc = pNode->getDocumentId(pDb, &ui64DocId)) != TK_OK) {
    return rc;
  }
  *pbRoot = ui64NodeId == ui64DocId;
  return TK_OK;
}

// The whole key must be one non-negative number. A sign, or bytes left over after the number, is
// reported as a damaged tree.
RCODE decodeNodeId(const TKBYTE *pucKey, TKUINT uiKeyLen, TKUINT64 *pui64NodeId) {
  bool bNeg = false;
  TKUINT uiUsed = 0;
  RCODE rc = ambCollation2Number(uiKeyLen, pucKey, pui64NodeId, &bNeg, &uiUsed);
  if (rc == TK_OK && (bNeg || uiUsed != uiKeyLen)) {
    rc = TK_ERR_BTREE_ERROR;
  }
  return rc;
}

} // namespace

// m_bTreeOpen has to be false before the body runs, because resetCursor calls closeBTree, which
// tests it before using m_pBTree.
FSCollectionCursor::FSCollectionCursor()
    : m_ui64CurrTransId(0), m_uiBlkChangeCnt(0), m_uiCollection(0), m_pCollection(nullptr),
      m_bDocumentIds(false), m_pLFile(nullptr), m_pDb(nullptr), m_eTransType(AMBX_NO_TRANS),
      m_ui64FromNodeId(0), m_ui64UntilNodeId(0), m_bAtBOF(true), m_bAtEOF(false),
      m_ui64CurrNodeId(0), m_pBTree(nullptr), m_bTreeOpen(false) {
  resetCursor();
}

// closeBTree leaves the tree object reserved for reuse, so the cursor gives it back to the pool
// here.
FSCollectionCursor::~FSCollectionCursor() {
  closeBTree();
  if (m_pBTree) {
    gv_AmbxSysData.pBtPool->btpReturnBtree(&m_pBTree);
  }
}

// Drops the collection number and the position but not the id bounds, so setupRange is needed
// before the next walk.
void FSCollectionCursor::resetCursor() {
  closeBTree();
  m_uiCollection = 0;
  m_bDocumentIds = false;
  m_ui64CurrTransId = 0;
  m_uiBlkChangeCnt = 0;
  m_ui64CurrNodeId = 0;
  m_bAtBOF = true;
  m_bAtEOF = false;
}

void FSCollectionCursor::closeBTree() {
  if (m_bTreeOpen) {
    m_pBTree->btClose();
    m_bTreeOpen = false;
  }
}

// Looks the collection up again in the handle's dictionary. m_pLFile points into the entry found,
// so both are replaced together and a tree opened on the former entry is closed.
RCODE FSCollectionCursor::resetTransaction(F_IndexDb *pDb) {
  F_Dict *pDict = nullptr;
  F_COLLECTION *pCollection = nullptr;
  RCODE rc;
  if ((rc = pDb->getDictionary(&pDict)) != TK_OK ||
      (rc = pDict->getCollection(m_uiCollection, &pCollection)) != TK_OK) {
    return rc;
  }
  if (pCollection != m_pCollection) {
    m_pCollection = pCollection;
    m_pLFile = &pCollection->lfInfo;
    closeBTree();
    m_pDb = pDb;
    m_eTransType = pDb->getTransType();
  } else if (pDb->m_ui64CurrTransID != m_ui64CurrTransId) {
    // A tree opened in an earlier transaction holds that transaction's view.
    closeBTree();
  }
  // synchronise compares these two values to decide whether this method has to run again.
  m_ui64CurrTransId = pDb->m_ui64CurrTransID;
  m_uiBlkChangeCnt = pDb->m_uiDirtyBlkCount;
  // The document list may have changed since the walk's last step.
  m_documentWalk.reset();
  return TK_OK;
}

RCODE FSCollectionCursor::synchronise(F_IndexDb *pDb) {
  RCODE rc;
  // The B-tree must hold the transaction's own node changes.
  if (pDb->m_uiDirtyNodeCount && (rc = pDb->flushDirtyNodes()) != TK_OK) {
    return rc;
  }
  // The cached entry or tree may be stale after a change of handle or transaction, or after block
  // changes within the same transaction. The flush comes before this test so that blocks it
  // dirties are noticed as well.
  if (pDb != m_pDb || !m_pCollection || pDb->m_ui64CurrTransID != m_ui64CurrTransId ||
      pDb->m_uiDirtyBlkCount != m_uiBlkChangeCnt) {
    return resetTransaction(pDb);
  }
  return TK_OK;
}

// An open tree is reused only for the same handle and transaction type. Otherwise it is closed and
// the same reserved object is opened again.
RCODE FSCollectionCursor::openBTree(F_IndexDb *pDb) {
  if (m_bTreeOpen) {
    if (m_pDb == pDb && m_eTransType == pDb->getTransType()) {
      return TK_OK;
    }
    closeBTree();
  }
  RCODE rc;
  if (!m_pBTree && (rc = gv_AmbxSysData.pBtPool->btpReserveBtree(&m_pBTree)) != TK_OK) {
    return rc;
  }
  if ((rc = m_pBTree->btOpen(pDb, m_pLFile, false, false, nullptr)) != TK_OK) {
    return rc;
  }
  m_bTreeOpen = true;
  m_pDb = pDb;
  m_eTransType = pDb->getTransType();
  return TK_OK;
}

// Finds the nearest node at or after the id going forward, or at or before it going back. With
// m_bDocumentIds set, it goes on in that direction until it meets a document root. A tree passed
// in must already be open and stays open on failure.
RCODE FSCollectionCursor::setNodePosition(F_IndexDb *pDb, bool bForward, TKUINT64 ui64NodeId,
                                          TKUINT64 *pui64FoundNodeId, F_Btree *pBTree) {
  RCODE rc;
  const bool bOwn = !pBTree;
  NodeHolder node;
  TKBYTE ucKey[AMB_MAX_NUM_BUF_SIZE];
  TKUINT uiKeyLen = sizeof(ucKey);

  if (bOwn) {
    if ((rc = openBTree(pDb)) != TK_OK) {
      return rc;
    }
    pBTree = m_pBTree;
  }
  if ((rc = ambNumber64ToStorage(ui64NodeId, &uiKeyLen, ucKey, false, true)) != TK_OK) {
    goto Exit;
  }
  // MATCH_INCL lands on the id or the next larger key, so a backward search needs a correction.
  // With keys 5 and 9, going back from 7 lands on 9 and steps to 5, while 9 itself stays. For 12
  // the search reports TK_ERR_EOF and the last key, 9, is taken.
  rc = pBTree->btLocateEntry(ucKey, sizeof(ucKey), &uiKeyLen, MATCH_INCL);
  if (bForward) {
    if (rc != TK_OK) {
      goto Exit;
    }
  } else if (rc == TK_ERR_EOF) {
    uiKeyLen = sizeof(ucKey);
    if ((rc = pBTree->btLastEntry(ucKey, sizeof(ucKey), &uiKeyLen)) != TK_OK) {
      // An empty tree: nothing at or before the id.
      rc = rc == TK_ERR_EOF ? TK_ERR_BOF : rc;
      goto Exit;
    }
  } else if (rc != TK_OK) {
    goto Exit;
  } else {
    TKUINT64 ui64Found = 0;
    if ((rc = decodeNodeId(ucKey, uiKeyLen, &ui64Found)) != TK_OK) {
      goto Exit;
    }
    if (ui64Found > ui64NodeId &&
        (rc = pBTree->btPrevEntry(ucKey, sizeof(ucKey), &uiKeyLen)) != TK_OK) {
      goto Exit;
    }
  }

  for (;;) {
    TKUINT64 ui64Found = 0;
    if ((rc = decodeNodeId(ucKey, uiKeyLen, &ui64Found)) != TK_OK) {
      goto Exit;
    }
    // When all nodes count, the first key found is the answer, and checking the range is left to
    // the caller.
    if (!m_bDocumentIds) {
      *pui64FoundNodeId = ui64Found;
      break;
    }
    // The scan for a root has to watch the bounds itself. Otherwise a range without roots would be
    // read on to the end of the tree, loading each node on the way.
    if (bForward && ui64Found > m_ui64UntilNodeId) {
      rc = TK_ERR_EOF;
      goto Exit;
    }
    if (!bForward && ui64Found < m_ui64FromNodeId) {
      rc = TK_ERR_BOF;
      goto Exit;
    }
    if ((rc = pDb->getNode(m_uiCollection, ui64Found,
                           reinterpret_cast<F_DOMNode **>(&node.m_pNode))) != TK_OK) {
      // A key without its node is damage.
      rc = rc == DB_ERR_DOM_NOT_FOUND ? TK_ERR_DATA_ERROR : rc;
      goto Exit;
    }
    bool bRoot = false;
    if ((rc = isDocumentRoot(pDb, node.m_pNode, &bRoot)) != TK_OK) {
      goto Exit;
    }
    if (bRoot) {
      *pui64FoundNodeId = ui64Found;
      break;
    }
    uiKeyLen = sizeof(ucKey);
    rc = bForward ? pBTree->btNextEntry(ucKey, sizeof(ucKey), &uiKeyLen)
                  : pBTree->btPrevEntry(ucKey, sizeof(ucKey), &uiKeyLen);
    if (rc != TK_OK) {
      goto Exit;
    }
  }

Exit:
  // After a failed search the cursor's tree has no position to rely on, so the next search opens
  // it afresh.
  if (rc != TK_OK && bOwn) {
    closeBTree();
  }
  return rc;
}

// Tests only the bound in the direction of travel and sets the matching end flag. In a range from
// 10 to 20, a forward step to 23 gives TK_ERR_EOF.
RCODE FSCollectionCursor::checkIfNodeInRange(bool bForward) {
  if (bForward && m_ui64CurrNodeId > m_ui64UntilNodeId) {
    m_bAtEOF = true;
    return TK_ERR_EOF;
  }
  if (!bForward && m_ui64CurrNodeId < m_ui64FromNodeId) {
    m_bAtBOF = true;
    return TK_ERR_BOF;
  }
  return TK_OK;
}

// Both outputs are optional, and a caller who wants just the id causes no node to be read.
RCODE FSCollectionCursor::populateNode(F_IndexDb *pDb, IF_DOMNode **ppNode, TKUINT64 *pui64NodeId) {
  if (pui64NodeId) {
    *pui64NodeId = m_ui64CurrNodeId;
  }
  if (ppNode) {
    return pDb->getNode(m_uiCollection, m_ui64CurrNodeId, reinterpret_cast<F_DOMNode **>(ppNode));
  }
  return TK_OK;
}

// Sets the bounds and, when a count is wanted, also finds the first node. In that case m_bAtBOF
// stays true beside a nonzero id, which firstNode recognises as a search already done.
RCODE FSCollectionCursor::setupRange(F_IndexDb *pDb, TKUINT uiCollection, bool bDocumentIds,
                                     TKUINT64 ui64FromId, TKUINT64 ui64UntilId, TKUINT *puiKeyCount,
                                     TKUINT *puiSecondCount, bool *pbTotalEstimated) {
  RCODE rc;
  m_bAtBOF = true;
  m_bAtEOF = false;
  if (uiCollection != m_uiCollection) {
    // Another collection's entry must be looked up whatever the handle.
    m_pCollection = nullptr;
    closeBTree();
  }
  m_uiCollection = uiCollection;
  m_bDocumentIds = bDocumentIds;
  // The collection number must be stored before this call, because the dictionary lookup uses it.
  if ((rc = synchronise(pDb)) != TK_OK) {
    return rc;
  }
  m_ui64FromNodeId = ui64FromId;
  m_ui64UntilNodeId = ui64UntilId;
  m_ui64CurrNodeId = 0;
  m_documentWalk.reset();
  if (!puiKeyCount && !puiSecondCount) {
    return TK_OK;
  }
  if (puiKeyCount) {
    *puiKeyCount = 0;
  }
  if (puiSecondCount) {
    *puiSecondCount = 0;
  }
  if (pbTotalEstimated) {
    *pbTotalEstimated = false;
  }
  if ((rc = setNodePosition(pDb, true, ui64FromId, &m_ui64CurrNodeId)) != TK_OK) {
    m_ui64CurrNodeId = 0;
    // No node at or after the lower bound is an empty range, not a failure: the counts stay 0.
    return rc == TK_ERR_EOF ? TK_OK : rc;
  }
  if (m_ui64CurrNodeId >= ui64UntilId) {
    return TK_OK;
  }
  // Counting needs two positions at once, so m_pBTree stays on the first node while a second tree
  // is placed on the last. The final argument to btComputeCounts is three quarters of the block
  // size, for example 3072 for 4096.
  F_Btree *pUntilTree = nullptr;
  if ((rc = gv_AmbxSysData.pBtPool->btpReserveBtree(&pUntilTree)) != TK_OK) {
    return rc;
  }
  TKUINT64 ui64LastId = 0;
  TKUINT uiKeys = 0;
  TKUINT uiBlocks = 0;
  bool bEstimated = false;
  if ((rc = pUntilTree->btOpen(pDb, m_pLFile, false, false, nullptr)) == TK_OK &&
      (rc = setNodePosition(pDb, false, ui64UntilId, &ui64LastId, pUntilTree)) == TK_OK &&
      (rc = m_pBTree->btComputeCounts(pUntilTree, &uiBlocks, &uiKeys, &bEstimated,
                                      (pDb->getBlockSize() * 3) >> 2)) == TK_OK) {
    if (puiKeyCount) {
      *puiKeyCount = uiKeys;
    }
    if (puiSecondCount) {
      *puiSecondCount = uiBlocks;
    }
    if (pbTotalEstimated) {
      *pbTotalEstimated = bEstimated;
    }
  }
  gv_AmbxSysData.pBtPool->btpReturnBtree(&pUntilTree);
  return rc;
}

// Clears the position on any failure, the end of the range included. An id beyond the range
// therefore cannot be mistaken by firstNode for one that setupRange found.
RCODE FSCollectionCursor::finishWalk(RCODE rc) {
  if (rc != TK_OK) {
    m_ui64CurrNodeId = 0;
  }
  return rc;
}

RCODE FSCollectionCursor::firstNode(F_IndexDb *pDb, IF_DOMNode **ppNode, TKUINT64 *pui64NodeId) {
  RCODE rc;
  if ((rc = synchronise(pDb)) != TK_OK) {
    return finishWalk(rc);
  }
  m_documentWalk.reset();
  if (m_bAtBOF && m_ui64CurrNodeId) {
    // setupRange found the first node already.
    m_bAtBOF = false;
  } else {
    m_bAtBOF = false;
    m_bAtEOF = false;
    if ((rc = setNodePosition(pDb, true, m_ui64FromNodeId, &m_ui64CurrNodeId)) != TK_OK) {
      if (rc == TK_ERR_EOF) {
        m_bAtEOF = true;
      }
      return finishWalk(rc);
    }
  }
  if ((rc = checkIfNodeInRange(true)) != TK_OK) {
    return finishWalk(rc);
  }
  return finishWalk(populateNode(pDb, ppNode, pui64NodeId));
}

// Always searches, since setupRange prepares only the first node.
RCODE FSCollectionCursor::lastNode(F_IndexDb *pDb, IF_DOMNode **ppNode, TKUINT64 *pui64NodeId) {
  RCODE rc;
  if ((rc = synchronise(pDb)) != TK_OK) {
    return finishWalk(rc);
  }
  m_documentWalk.reset();
  m_bAtBOF = false;
  m_bAtEOF = false;
  if ((rc = setNodePosition(pDb, false, m_ui64UntilNodeId, &m_ui64CurrNodeId)) != TK_OK) {
    if (rc == TK_ERR_BOF) {
      m_bAtBOF = true;
    }
    return finishWalk(rc);
  }
  if ((rc = checkIfNodeInRange(false)) != TK_OK) {
    return finishWalk(rc);
  }
  return finishWalk(populateNode(pDb, ppNode, pui64NodeId));
}

// In documents-only mode: from a current document root to its neighbour
// through the document list. *pbDone false: the current node is gone or no
// root, and the B-tree step has to find the way.
RCODE FSCollectionCursor::stepFromDocument(F_IndexDb *pDb, bool bForward, bool *pbDone) {
  NodeHolder node;
  RCODE rc =
      pDb->getNode(m_uiCollection, m_ui64CurrNodeId, reinterpret_cast<F_DOMNode **>(&node.m_pNode));
  *pbDone = false;
  if (rc == DB_ERR_DOM_NOT_FOUND) {
    return TK_OK;
  }
  if (rc != TK_OK) {
    return rc;
  }
  bool bRoot = false;
  if ((rc = isDocumentRoot(pDb, node.m_pNode, &bRoot)) != TK_OK || !bRoot) {
    return rc;
  }
  *pbDone = true;
  NodeHolder neighbour;
  rc = bForward ? node.m_pNode->getNextDocument(pDb, &neighbour.m_pNode)
                : node.m_pNode->getPreviousDocument(pDb, &neighbour.m_pNode);
  if (rc == DB_ERR_DOM_NOT_FOUND) {
    if (bForward) {
      m_bAtEOF = true;
      return TK_ERR_EOF;
    }
    m_bAtBOF = true;
    return TK_ERR_BOF;
  }
  // The current id is replaced before the checks that follow. If one fails, nextNode and prevNode
  // clear it through finishWalk.
  if (rc != TK_OK || (rc = neighbour.m_pNode->getNodeId(pDb, &m_ui64CurrNodeId)) != TK_OK) {
    return rc;
  }
  // The list's links of a damaged database may lead back to a document the
  // walk has passed: every step over the calls of one walk is watched.
  if (bForward != m_bDocumentWalkForward) {
    // After a turn the walk rightly meets documents it has already passed, so the watch starts
    // again.
    m_documentWalk.reset();
    m_bDocumentWalkForward = bForward;
  }
  if ((rc = ambNodeWalkStep(pDb, &m_documentWalk, "a collection cursor's walk over documents",
                            m_uiCollection, m_ui64CurrNodeId)) != TK_OK) {
    return rc;
  }
  return checkIfNodeInRange(bForward);
}

RCODE FSCollectionCursor::btreeStep(F_IndexDb *pDb, bool bForward) {
  // Beyond these limits there is nothing to search for: the largest id plus 1 would wrap to 0, and
  // below 1 there is only 0, which stands for no position.
  if (bForward ? m_ui64CurrNodeId == MAX_NODE_ID : m_ui64CurrNodeId <= 1) {
    if (bForward) {
      m_bAtEOF = true;
      return TK_ERR_EOF;
    }
    m_bAtBOF = true;
    return TK_ERR_BOF;
  }
  if (m_bTreeOpen && (m_pDb != pDb || m_eTransType != pDb->getTransType())) {
    closeBTree();
  }
  // A step is a new search one id further on, so it works even if the current node has been
  // deleted. From 7, forward looks for 8 or more and back for 6 or less.
  const TKUINT64 ui64From = m_ui64CurrNodeId;
  RCODE rc =
      setNodePosition(pDb, bForward, bForward ? ui64From + 1 : ui64From - 1, &m_ui64CurrNodeId);
  if (rc != TK_OK) {
    if (rc == TK_ERR_EOF) {
      m_bAtEOF = true;
    } else if (rc == TK_ERR_BOF) {
      m_bAtBOF = true;
    }
    return rc;
  }
  // Each step searches from beyond the node before: a tree whose keys are
  // out of order could bring the walk back to it, one call at a time.
  if (bForward ? m_ui64CurrNodeId <= ui64From : m_ui64CurrNodeId >= ui64From) {
    return pDb->getDatabase()->logWalkStopped(TK_ERR_DATA_ERROR, "a collection cursor",
                                              m_uiCollection, m_ui64CurrNodeId, true);
  }
  return checkIfNodeInRange(bForward);
}

RCODE FSCollectionCursor::nextNode(F_IndexDb *pDb, IF_DOMNode **ppNode, TKUINT64 *pui64NodeId) {
  RCODE rc;
  if ((rc = synchronise(pDb)) != TK_OK) {
    return finishWalk(rc);
  }
  if (m_bAtEOF) {
    return finishWalk(TK_ERR_EOF);
  }
  // At the start, or after a failure that cleared the position, the walk begins with the first
  // node of the range.
  if (m_bAtBOF || !m_ui64CurrNodeId) {
    return firstNode(pDb, ppNode, pui64NodeId);
  }
  bool bDone = false;
  // The document list is tried first in documents-only mode. If it cannot help, bDone stays false
  // and the B-tree search below takes over.
  if (m_bDocumentIds && (rc = stepFromDocument(pDb, true, &bDone)) != TK_OK) {
    return finishWalk(rc);
  }
  if (!bDone && (rc = btreeStep(pDb, true)) != TK_OK) {
    return finishWalk(rc);
  }
  return finishWalk(populateNode(pDb, ppNode, pui64NodeId));
}

RCODE FSCollectionCursor::prevNode(F_IndexDb *pDb, IF_DOMNode **ppNode, TKUINT64 *pui64NodeId) {
  RCODE rc;
  if ((rc = synchronise(pDb)) != TK_OK) {
    return finishWalk(rc);
  }
  if (m_bAtBOF) {
    return finishWalk(TK_ERR_BOF);
  }
  // Once the end has been passed, going back yields the last node of the range, not the one before
  // it.
  if (m_bAtEOF || !m_ui64CurrNodeId) {
    return lastNode(pDb, ppNode, pui64NodeId);
  }
  bool bDone = false;
  if (m_bDocumentIds && (rc = stepFromDocument(pDb, false, &bDone)) != TK_OK) {
    return finishWalk(rc);
  }
  if (!bDone && (rc = btreeStep(pDb, false)) != TK_OK) {
    return finishWalk(rc);
  }
  return finishWalk(populateNode(pDb, ppNode, pui64NodeId));
}

// Does not move, so failures are returned without finishWalk and the position is kept for the next
// call.
RCODE FSCollectionCursor::currentNode(F_IndexDb *pDb, IF_DOMNode **ppNode, TKUINT64 *pui64NodeId) {
  RCODE rc;
  if ((rc = synchronise(pDb)) != TK_OK) {
    return rc;
  }
  if (m_bAtBOF) {
    return TK_ERR_BOF;
  }
  if (m_bAtEOF) {
    return TK_ERR_EOF;
  }
  return populateNode(pDb, ppNode, pui64NodeId);
}
