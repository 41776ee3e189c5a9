// The maintenance documents: the "Delete" document an index's deletion
// leaves, the chain freeing that works it off, and the maintenance
// thread's walk over collection 0xFFFD (which also answers "Sweep"
// requests). Storage frees the blocks (btFreeBlockChain), writes the
// block-chain-free packet and owns the thread; this file reads and changes
// the documents.
#include "ambrox/dom/maintdocs.h"

#include "ambrox/dom/nodeaccess.h"
#include "ambrox/storage/btree.h"
#include "ambrox/storage/rfl.h"

namespace {

void releaseNode(F_DOMNode **ppNode) {
  if (*ppNode) {
    (*ppNode)->Release();
    *ppNode = nullptr;
  }
}

// The element's first "BlockChain" child (one reference).
RCODE firstChainElement(F_DOMNode *pRoot, F_DocumentDb *pDb, F_DOMNode **ppChain) {
  IF_DOMNode *pChild = nullptr;
  const RCODE rc = pRoot->getChildElement(pDb, AMBX_BLOCK_CHAIN_TAG, &pChild, 0);
  *ppChain = static_cast<F_DOMNode *>(pChild);
  return rc;
}

// The number value of one of the element's attributes; DB_ERR_DOM_NOT_FOUND
// when it has none, DB_ERR_NUMBER_OVERFLOW for a negative one.
RCODE attrValueUINT64(F_DOMNode *pNode, F_DocumentDb *pDb, TKUINT uiAttrNameId,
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

RCODE nodeId(F_DOMNode *pNode, F_DocumentDb *pDb, TKUINT64 *pui64NodeId) {
  *pui64NodeId = 0;
  return pNode->getNodeId(pDb, pui64NodeId);
}

RCODE nameId(F_DOMNode *pNode, F_DocumentDb *pDb, TKUINT *puiNameId) {
  *puiNameId = 0;
  return pNode->getNameId(pDb, puiNameId);
}

// Deletes a maintenance document: its root gives up its protection first.
RCODE deleteMaintDocument(F_DocumentDb *pDb, F_DOMNode *pRoot) {
  RCODE rc = pRoot->removeModeFlags(pDb, AMBX_MODE_PROTECTED);
  if (RC_OK(rc)) {
    rc = pRoot->deleteNode(pDb);
  }
  return rc;
}

// After part of a chain was freed: the element keeps the chain's next block
// in its "address", or goes when the chain ended.
RCODE updateChainElement(F_DocumentDb *pDb, F_DOMNode *pChain, TKUINT32 ui32NextAddr) {
  RCODE rc = pChain->removeModeFlags(pDb, AMBX_MODE_PROTECTED);
  if (RC_BAD(rc)) {
    return rc;
  }
  if (!ui32NextAddr) {
    return pChain->deleteNode(pDb);
  }
  TKUINT64 ui64ChainId = 0;
  F_DOMNode *pAttr = nullptr;
  if (RC_BAD(rc = nodeId(pChain, pDb, &ui64ChainId)) ||
      RC_BAD(
          rc = pDb->getAttribute(AMBX_MAINT_COLLECTION, ui64ChainId, AMBX_ADDRESS_ATTR, &pAttr))) {
    releaseNode(&pAttr);
    return rc;
  }
  if (RC_OK(rc = pAttr->removeModeFlags(pDb, AMBX_MODE_PROTECTED)) &&
      RC_OK(rc = pChain->setAttributeValueNumber(pDb, AMBX_ADDRESS_ATTR, 0, ui32NextAddr, 0)) &&
      RC_OK(rc = pAttr->addModeFlags(pDb, AMBX_MODE_PROTECTED))) {
    rc = pChain->addModeFlags(pDb, AMBX_MODE_PROTECTED);
  }
  releaseNode(&pAttr);
  return rc;
}

// One "BlockChain" child of the "Delete" document per level, holding the
// level's first block; every node is protected from changes by anything but
// the maintenance code.
RCODE writeDeleteDocument(F_DocumentDb *pDb, const TKUINT32 *pui32Chains, TKUINT uiLevels) {
  F_DOMNode *pRoot = nullptr;
  TKUINT64 ui64RootId = 0;
  RCODE rc = pDb->createRootNode(AMBX_MAINT_COLLECTION, AMBX_DELETE_TAG, ELEMENT_NODE, &pRoot,
                                 &ui64RootId);
  for (TKUINT uiLoop = 0; RC_OK(rc) && uiLoop < uiLevels; uiLoop++) {
    IF_DOMNode *pIfElm = nullptr;
    IF_DOMNode *pIfAttr = nullptr;
    TKUINT64 ui64ElmId = 0;
    if (RC_OK(rc = pRoot->createNode(pDb, ELEMENT_NODE, AMBX_BLOCK_CHAIN_TAG, AMBX_LAST_CHILD,
                                     &pIfElm, &ui64ElmId))) {
      F_DOMNode *pElm = static_cast<F_DOMNode *>(pIfElm);
      if (RC_OK(rc = pElm->createAttribute(pDb, AMBX_ADDRESS_ATTR, &pIfAttr)) &&
          RC_OK(rc = pElm->setAttributeValueNumber(pDb, AMBX_ADDRESS_ATTR, 0, pui32Chains[uiLoop],
                                                   0)) &&
          RC_OK(rc = static_cast<F_DOMNode *>(pIfAttr)->addModeFlags(pDb, AMBX_MODE_PROTECTED))) {
        rc = pElm->addModeFlags(pDb, AMBX_MODE_PROTECTED);
      }
    }
    if (pIfAttr) {
      pIfAttr->Release();
    }
    if (pIfElm) {
      pIfElm->Release();
    }
  }
  if (RC_OK(rc)) {
    rc = pRoot->addModeFlags(pDb, AMBX_MODE_PROTECTED);
  }
  releaseNode(&pRoot);
  if (RC_OK(rc)) {
    rc = pDb->_documentDone(AMBX_MAINT_COLLECTION, ui64RootId);
  }
  return rc;
}

} // namespace

RCODE maintDeleteIndex(F_DocumentDb *pDb, LFILE *pLFile, bool bCounts, bool bData) {
  F_Database *pDatabase = pDb->m_pDatabase;
  TKUINT32 ui32Chains[BT_MAX_LEVELS];
  TKUINT uiLevels = 0;
  RCODE rc = pDatabase->lFileBlockChains(pDb, pLFile, bCounts, bData, ui32Chains, &uiLevels);
  if (RC_BAD(rc)) {
    return rc;
  }
  {
    // The document is the index's deletion itself: its replay comes from
    // the replay of what deleted the index, not from node packets.
    F_Rfl *pRfl = pDatabase->m_pRfl;
    if (pRfl) {
      pRfl->disableLogging();
    }
    rc = writeDeleteDocument(pDb, ui32Chains, uiLevels);
    if (pRfl) {
      pRfl->enableLogging();
    }
  }
  if (RC_OK(rc)) {
    return pDatabase->lFileDelete(pDb, nullptr, pLFile, bCounts, bData);
  }
  pDb->setMustAbortTrans(rc);
  return rc;
}

// ---------------------------------------------------------------------------
// maintBlockChainFree
// ---------------------------------------------------------------------------

RCODE F_DocumentDb::maintBlockChainFree(TKUINT64 ui64MaintDocId, TKUINT uiMaxCount,
                                        TKUINT32 ui32EndAddr, TKUINT *puiCount) {
  if (puiCount) {
    *puiCount = 0;
  }
  if (m_eTransType != AMBX_UPDATE_TRANS || !uiMaxCount) {
    return TK_ERR_ILLEGAL_OP;
  }
  F_DOMNode *pRoot = nullptr;
  RCODE rc = getNode(AMBX_MAINT_COLLECTION, ui64MaintDocId, AMBX_NODE_EXACT, &pRoot);
  if (RC_BAD(rc)) {
    releaseNode(&pRoot);
    return rc;
  }
  F_Rfl *pRfl = m_pDatabase->m_pRfl;
  if (pRfl) {
    pRfl->disableLogging();
  }
  TKUINT uiFreed = 0;
  TKUINT32 ui32LastStart = 0;
  TKUINT32 ui32LastNext = 0;
  bool bDocDeleted = false;
  while (uiFreed < uiMaxCount) {
    F_DOMNode *pChain = nullptr;
    rc = firstChainElement(pRoot, this, &pChain);
    if (rc == DB_ERR_DOM_NOT_FOUND) {
      rc = deleteMaintDocument(this, pRoot);
      bDocDeleted = true;
      break;
    }
    if (RC_BAD(rc)) {
      break;
    }
    TKUINT64 ui64Addr = 0;
    rc = attrValueUINT64(pChain, this, AMBX_ADDRESS_ATTR, &ui64Addr);
    if (rc == DB_ERR_DOM_NOT_FOUND) {
      rc = TK_OK;
      ui64Addr = 0;
    }
    if (RC_OK(rc) && (!ui64Addr || ui64Addr > 0xFFFFFFFF)) {
      rc = TK_ERR_DATA_ERROR;
    }
    TKUINT uiChainFreed = 0;
    TKUINT32 ui32Next = 0;
    // The index's logical file is gone: the chain's blocks are checked
    // against the chain's first block, not against a logical file.
    if (RC_OK(rc) &&
        RC_OK(rc = btFreeBlockChain(this, nullptr, static_cast<TKUINT32>(ui64Addr),
                                    uiMaxCount - uiFreed, &uiChainFreed, &ui32Next, nullptr)) &&
        RC_OK(rc = updateChainElement(this, pChain, ui32Next))) {
      rc = _documentDone(AMBX_MAINT_COLLECTION, ui64MaintDocId);
    }
    releaseNode(&pChain);
    if (RC_BAD(rc)) {
      break;
    }
    uiFreed += uiChainFreed;
    ui32LastStart = static_cast<TKUINT32>(ui64Addr);
    ui32LastNext = ui32Next;
  }
  if (RC_OK(rc) && !bDocDeleted) {
    // A call that frees exactly its maximum may leave no chain behind: the
    // document goes now, so that no later call (nor its replay) meets an
    // empty document and frees nothing.
    F_DOMNode *pChain = nullptr;
    rc = firstChainElement(pRoot, this, &pChain);
    releaseNode(&pChain);
    if (rc == DB_ERR_DOM_NOT_FOUND) {
      rc = deleteMaintDocument(this, pRoot);
    }
  }
  releaseNode(&pRoot);
  if (RC_OK(rc) && ui32EndAddr && (uiFreed != uiMaxCount || ui32LastNext != ui32EndAddr)) {
    rc = TK_ERR_DATA_ERROR;
  }
  if (pRfl) {
    pRfl->enableLogging();
  }
  if (RC_OK(rc) && uiFreed && pRfl) {
    rc = pRfl->logBlockChainFree(this, ui64MaintDocId, ui32LastStart, ui32LastNext, uiFreed);
  }
  if (RC_BAD(rc)) {
    setMustAbortTrans(rc);
    return rc;
  }
  if (puiCount) {
    *puiCount = uiFreed;
  }
  return TK_OK;
}

// ---------------------------------------------------------------------------
// The maintenance thread's walk
// ---------------------------------------------------------------------------

namespace {

// Whether collection 0xFFFD holds a document at or after the id, seen from
// a read transaction: a pass with nothing to do then takes no lock, so it
// never holds up an updater that will not wait. A document and the wake-up
// that announces it come from an update transaction, which keeps the write
// lock until its commit is complete: the look waits until no update
// transaction runs (without taking a lock), so that it cannot miss the
// document that woke the thread. A lookup that fails finds nothing, as it
// would in the update transaction (the thread then sleeps); a read
// transaction that cannot begin says yes, so that the update transaction
// meets the failure and the thread starts over. False when the thread is
// told to stop.
bool maintDocumentAhead(F_DocumentDb *pDb, IF_Thread *pThread, TKUINT64 ui64DocId) {
  IF_LockObject *pWriteLock = pDb->m_pDatabase->m_pWriteLockObj;
  for (;;) {
    eLockType eHeld = AMB_LOCK_NONE;
    (void)pWriteLock->getLockInfo(0, &eHeld, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (eHeld == AMB_LOCK_NONE) {
      break;
    }
    if (pThread->getShutdownFlag()) {
      return false;
    }
    f_sleep(10);
  }
  if (RC_BAD(pDb->beginOwnTrans(AMBX_READ_TRANS))) {
    return true;
  }
  F_DOMNode *pDoc = nullptr;
  const RCODE rc = pDb->getDocument(AMBX_MAINT_COLLECTION, AMBX_DOC_INCL, ui64DocId, &pDoc);
  releaseNode(&pDoc);
  (void)pDb->commitOwnTrans();
  return RC_OK(rc);
}

// Deletes the "Sweep" requests that the sweep just run has answered: from
// the document id on, every "Sweep" asked for by a transaction not newer
// than the one remembered (the background transaction the request was
// found in), up to a newer request or the last document, which goes too
// when it is answered (left, it would bring the thread back to it at every
// wake-up). Other documents are passed over.
RCODE removeSweepRequests(F_DocumentDb *pDb, TKUINT64 ui64DocId, TKUINT64 ui64SweepTransId) {
  F_DOMNode *pDoc = nullptr;
  RCODE rc = pDb->getDocument(AMBX_MAINT_COLLECTION, AMBX_DOC_INCL, ui64DocId, &pDoc);
  // Documents passed over stay: links that lead back to one would pass
  // them over for ever.
  F_WalkGuard<TKUINT64> guard;
  while (RC_OK(rc)) {
    TKUINT uiNameId = 0;
    if (RC_BAD(rc = ambNodeWalkStep(pDb, &guard, "the removal of answered requests", pDoc)) ||
        RC_BAD(rc = nameId(pDoc, pDb, &uiNameId))) {
      break;
    }
    bool bDelete = false;
    if (uiNameId == AMBX_SWEEP_TAG) {
      TKUINT64 ui64TransId = 0;
      rc = attrValueUINT64(pDoc, pDb, AMBX_TRANSACTION_ATTR, &ui64TransId);
      if (rc == DB_ERR_DOM_NOT_FOUND) {
        rc = TK_OK;
        ui64TransId = 0;
      }
      if (RC_BAD(rc) || ui64TransId > ui64SweepTransId) {
        break;
      }
      bDelete = true;
    }
    // A root's neighbours are the collection's other documents.
    IF_DOMNode *pIfNext = nullptr;
    rc = pDoc->isRootNode() ? pDoc->getNextDocument(pDb, &pIfNext)
                            : pDoc->getNextSibling(pDb, &pIfNext);
    F_DOMNode *pNext = static_cast<F_DOMNode *>(pIfNext);
    if (RC_BAD(rc) && rc != DB_ERR_DOM_NOT_FOUND) {
      releaseNode(&pNext);
      break;
    }
    const RCODE rcNext = rc;
    rc = bDelete ? deleteMaintDocument(pDb, pDoc) : TK_OK;
    releaseNode(&pDoc);
    pDoc = pNext;
    if (RC_OK(rc)) {
      rc = rcNext;
    }
  }
  releaseNode(&pDoc);
  return rc == DB_ERR_DOM_NOT_FOUND ? TK_OK : rc;
}

// One document's work in a background transaction (begun by the caller):
// committed on success, aborted on failure or when there is nothing to do.
// *pbWorked tells whether a document was worked on.
RCODE workOnDocument(F_DocumentDb *pDb, IF_Thread *pThread, F_DOMNode *pRoot, TKUINT64 ui64DocId,
                     bool *pbWorked) {
  TKUINT uiNameId = 0;
  RCODE rc = nameId(pRoot, pDb, &uiNameId);
  *pbWorked = false;
  if (RC_OK(rc) && uiNameId == AMBX_DELETE_TAG) {
    releaseNode(&pRoot);
    if (RC_OK(rc = pDb->maintBlockChainFree(ui64DocId, 25, 0, nullptr))) {
      *pbWorked = true;
      return pDb->commitOwnTrans();
    }
  } else if (RC_OK(rc) && uiNameId == AMBX_SWEEP_TAG) {
    // Every request this transaction sees was committed before it began,
    // so the sweep run next answers it; a request made while the sweep
    // runs has a later transaction's number and waits for the next pass.
    const TKUINT64 ui64SweepTransId = pDb->getTransID();
    releaseNode(&pRoot);
    (void)pDb->abortOwnTrans();
    if (RC_BAD(rc = pDb->sweep(pThread)) || RC_BAD(rc = pDb->beginBackgroundTrans(pThread))) {
      return rc;
    }
    if (RC_OK(rc = removeSweepRequests(pDb, ui64DocId, ui64SweepTransId))) {
      *pbWorked = true;
      return pDb->commitOwnTrans();
    }
  }
  releaseNode(&pRoot);
  (void)pDb->abortOwnTrans();
  return rc;
}

} // namespace

RCODE maintWalk(F_DocumentDb *pDb, IF_Thread *pThread, bool *pbWorked) {
  *pbWorked = false;
  TKUINT64 ui64DocId = 0;
  for (;;) {
    if (pThread->getShutdownFlag()) {
      return TK_OK;
    }
    F_DOMNode *pDoc = nullptr;
    bool bFound = maintDocumentAhead(pDb, pThread, ui64DocId);
    if (bFound) {
      RCODE rc = pDb->beginBackgroundTrans(pThread);
      if (RC_BAD(rc)) {
        return rc;
      }
      if (RC_BAD(pDb->getDocument(AMBX_MAINT_COLLECTION, AMBX_DOC_INCL, ui64DocId, &pDoc))) {
        releaseNode(&pDoc);
        (void)pDb->abortOwnTrans();
        bFound = false;
      }
    }
    if (!bFound) {
      return TK_OK;
    }
    const TKUINT64 ui64AskedId = ui64DocId;
    RCODE rc = nodeId(pDoc, pDb, &ui64DocId);
    if (RC_OK(rc) && ui64DocId < ui64AskedId) {
      // A document before the one asked for would bring the walk back to
      // documents it has done.
      rc = pDb->getDatabase()->logWalkStopped(TK_ERR_DATA_ERROR, "the maintenance walk",
                                              AMBX_MAINT_COLLECTION, ui64DocId, true);
    }
    if (RC_BAD(rc)) {
      releaseNode(&pDoc);
      (void)pDb->abortOwnTrans();
      return rc;
    }
    bool bDocWorked = false;
    if (RC_BAD(rc = workOnDocument(pDb, pThread, pDoc, ui64DocId, &bDocWorked))) {
      return rc;
    }
    *pbWorked = *pbWorked || bDocWorked;
    ui64DocId++;
  }
}
