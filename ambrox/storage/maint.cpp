// The maintenance thread and the freeing of a deleted index's block chains.
//
// A deleted index leaves a "Delete" document in collection 0xFFFD that names
// the first block of each of its levels; the thread frees them a few blocks
// per transaction, so that user transactions are not held up. The thread
// also runs the dictionary sweep that "Sweep" documents ask for.
#include "ambrox/storage/btree.h"
#include "ambrox/storage/database.h"
#include "ambrox/storage/dbsystem.h"
#include "ambrox/storage/rfl.h"

namespace {

IF_UpperLayers *up() {
  return ambGetUpperLayers();
}

// Releases a node a seam call handed out as an IF_DOMNode (the same object).
void releaseIFNode(IF_DOMNode **ppNode) {
  F_DOMNode *pNode = reinterpret_cast<F_DOMNode *>(*ppNode);
  *ppNode = nullptr;
  up()->releaseNode(&pNode);
}

// Deletes a maintenance document: its root gives up its protection first.
RCODE deleteMaintDocument(F_Db *pDb, F_DOMNode *pRoot) {
  RCODE rc = up()->nodeRemoveModeFlags(pRoot, pDb, AMBX_MODE_PROTECTED);
  if (RC_OK(rc)) {
    rc = up()->nodeDeleteNode(pRoot, pDb);
  }
  return rc;
}

// After part of a chain was freed: the element keeps the chain's next block
// in its "address", or goes when the chain ended.
RCODE updateChainElement(F_Db *pDb, F_DOMNode *pChain, TKUINT32 ui32NextAddr) {
  RCODE rc = up()->nodeRemoveModeFlags(pChain, pDb, AMBX_MODE_PROTECTED);
  if (RC_BAD(rc)) {
    return rc;
  }
  if (!ui32NextAddr) {
    return up()->nodeDeleteNode(pChain, pDb);
  }
  TKUINT64 ui64ChainId = 0;
  IF_DOMNode *pIfAttr = nullptr;
  if (RC_BAD(rc = up()->nodeGetId(pChain, pDb, &ui64ChainId)) ||
      RC_BAD(rc = up()->getAttribute(pDb, AMBX_MAINT_COLLECTION, ui64ChainId, AMBX_ADDRESS_ATTR,
                                     &pIfAttr))) {
    releaseIFNode(&pIfAttr);
    return rc;
  }
  F_DOMNode *pAttr = reinterpret_cast<F_DOMNode *>(pIfAttr);
  if (RC_OK(rc = up()->nodeRemoveModeFlags(pAttr, pDb, AMBX_MODE_PROTECTED)) &&
      RC_OK(rc = up()->nodeSetAttrValueUINT64(pChain, pDb, AMBX_ADDRESS_ATTR, ui32NextAddr, 0)) &&
      RC_OK(rc = up()->nodeAddModeFlags(pAttr, pDb, AMBX_MODE_PROTECTED))) {
    rc = up()->nodeAddModeFlags(pChain, pDb, AMBX_MODE_PROTECTED);
  }
  releaseIFNode(&pIfAttr);
  return rc;
}

} // namespace

// ---------------------------------------------------------------------------
// maintBlockChainFree
// ---------------------------------------------------------------------------

RCODE F_Db::maintBlockChainFree(TKUINT64 ui64MaintDocId, TKUINT uiMaxCount, TKUINT32 ui32EndAddr,
                                TKUINT *puiCount) {
  if (puiCount) {
    *puiCount = 0;
  }
  if (m_eTransType != AMBX_UPDATE_TRANS || !uiMaxCount) {
    return TK_ERR_ILLEGAL_OP;
  }
  F_DOMNode *pRoot = nullptr;
  RCODE rc = up()->getNode(this, AMBX_MAINT_COLLECTION, ui64MaintDocId, AMBX_NODE_EXACT, &pRoot);
  if (RC_BAD(rc)) {
    up()->releaseNode(&pRoot);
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
    rc = up()->nodeGetFirstChildElement(pRoot, this, AMBX_BLOCK_CHAIN_TAG, &pChain);
    if (rc == DB_ERR_DOM_NOT_FOUND) {
      rc = deleteMaintDocument(this, pRoot);
      bDocDeleted = true;
      break;
    }
    if (RC_BAD(rc)) {
      break;
    }
    TKUINT64 ui64Addr = 0;
    rc = up()->nodeGetAttrValueUINT64(pChain, this, AMBX_ADDRESS_ATTR, &ui64Addr);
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
      rc = up()->documentDone(this, AMBX_MAINT_COLLECTION, ui64MaintDocId);
    }
    up()->releaseNode(&pChain);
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
    rc = up()->nodeGetFirstChildElement(pRoot, this, AMBX_BLOCK_CHAIN_TAG, &pChain);
    up()->releaseNode(&pChain);
    if (rc == DB_ERR_DOM_NOT_FOUND) {
      rc = deleteMaintDocument(this, pRoot);
    }
  }
  up()->releaseNode(&pRoot);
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
// The maintenance thread
// ---------------------------------------------------------------------------

RCODE F_Database::startMaintThread() {
  char szDir[256];
  char szName[256];
  char szThreadName[256 + 16];
  if (RC_BAD(f_getFileSysPtr()->pathReduce(m_pszDbPath, szDir, szName))) {
    szName[0] = 0;
  }
  f_snprintf(szThreadName, sizeof(szThreadName), "Maintenance (%s)", szName);
  RCODE rc = f_semCreate(&m_hMaintSem);
  if (RC_BAD(rc)) {
    return rc;
  }
  if (RC_BAD(rc = gv_AmbxSysData.pThreadMgr->createThread(
                 &m_pMaintThrd, maintenanceThread, szThreadName, 0, 0, this, nullptr, 32000))) {
    m_pMaintThrd = nullptr;
    f_semDestroy(&m_hMaintSem);
    return rc;
  }
  // The first pass runs at once.
  f_semSignal(m_hMaintSem);
  return TK_OK;
}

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
bool maintDocumentAhead(F_Db *pDb, IF_Thread *pThread, TKUINT64 ui64DocId) {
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
  if (RC_BAD(pDb->beginTrans(AMBX_READ_TRANS, 0, 0, nullptr))) {
    return true;
  }
  IF_DOMNode *pDoc = nullptr;
  const RCODE rc = up()->getDocument(pDb, AMBX_MAINT_COLLECTION, AMBX_DOC_INCL, ui64DocId, &pDoc);
  releaseIFNode(&pDoc);
  (void)pDb->commitTrans(0, false, nullptr);
  return RC_OK(rc);
}

// Deletes the "Sweep" requests that the sweep just run has answered: from
// the document id on, every "Sweep" asked for by a transaction not newer
// than the one remembered (the background transaction the request was
// found in), up to a newer request or the last document, which goes too
// when it is answered (left, it would bring the thread back to it at every
// wake-up). Other documents are passed over.
RCODE removeSweepRequests(F_Db *pDb, TKUINT64 ui64DocId, TKUINT64 ui64SweepTransId) {
  IF_DOMNode *pIfDoc = nullptr;
  RCODE rc = up()->getDocument(pDb, AMBX_MAINT_COLLECTION, AMBX_DOC_INCL, ui64DocId, &pIfDoc);
  F_DOMNode *pDoc = reinterpret_cast<F_DOMNode *>(pIfDoc);
  while (RC_OK(rc)) {
    TKUINT uiNameId = 0;
    if (RC_BAD(rc = up()->nodeGetNameId(pDoc, pDb, &uiNameId))) {
      break;
    }
    bool bDelete = false;
    if (uiNameId == AMBX_SWEEP_TAG) {
      TKUINT64 ui64TransId = 0;
      rc = up()->nodeGetAttrValueUINT64(pDoc, pDb, AMBX_TRANSACTION_ATTR, &ui64TransId);
      if (rc == DB_ERR_DOM_NOT_FOUND) {
        rc = TK_OK;
        ui64TransId = 0;
      }
      if (RC_BAD(rc) || ui64TransId > ui64SweepTransId) {
        break;
      }
      bDelete = true;
    }
    F_DOMNode *pNext = nullptr;
    rc = up()->nodeGetNextSibling(pDoc, pDb, &pNext);
    if (RC_BAD(rc) && rc != DB_ERR_DOM_NOT_FOUND) {
      up()->releaseNode(&pNext);
      break;
    }
    const RCODE rcNext = rc;
    rc = bDelete ? deleteMaintDocument(pDb, pDoc) : TK_OK;
    up()->releaseNode(&pDoc);
    pDoc = pNext;
    if (RC_OK(rc)) {
      rc = rcNext;
    }
  }
  up()->releaseNode(&pDoc);
  return rc == DB_ERR_DOM_NOT_FOUND ? TK_OK : rc;
}

// One document's work in a background transaction (begun by the caller):
// committed on success, aborted on failure or when there is nothing to do.
// *pbWorked tells whether a document was worked on.
RCODE workOnDocument(F_Db *pDb, IF_Thread *pThread, IF_DOMNode *pIfDoc, TKUINT64 ui64DocId,
                     bool *pbWorked) {
  F_DOMNode *pRoot = reinterpret_cast<F_DOMNode *>(pIfDoc);
  TKUINT uiNameId = 0;
  RCODE rc = up()->nodeGetNameId(pRoot, pDb, &uiNameId);
  *pbWorked = false;
  if (RC_OK(rc) && uiNameId == AMBX_DELETE_TAG) {
    up()->releaseNode(&pRoot);
    if (RC_OK(rc = pDb->maintBlockChainFree(ui64DocId, 25, 0, nullptr))) {
      *pbWorked = true;
      return pDb->commitTrans(0, false, nullptr);
    }
  } else if (RC_OK(rc) && uiNameId == AMBX_SWEEP_TAG) {
    // Every request this transaction sees was committed before it began,
    // so the sweep run next answers it; a request made while the sweep
    // runs has a later transaction's number and waits for the next pass.
    const TKUINT64 ui64SweepTransId = pDb->getTransID();
    up()->releaseNode(&pRoot);
    (void)pDb->abortTrans(true);
    if (RC_BAD(rc = up()->sweep(pDb, pThread)) || RC_BAD(rc = pDb->beginBackgroundTrans(pThread))) {
      return rc;
    }
    if (RC_OK(rc = removeSweepRequests(pDb, ui64DocId, ui64SweepTransId))) {
      *pbWorked = true;
      return pDb->commitTrans(0, false, nullptr);
    }
  }
  up()->releaseNode(&pRoot);
  (void)pDb->abortTrans(true);
  return rc;
}

// The thread's passes over collection 0xFFFD on its handle, until it is
// told to stop (*pbStop) or a failure ends them (returned).
RCODE runMaintenance(F_Db *pDb, IF_Thread *pThread, bool *pbStop) {
  F_Database *pDatabase = pDb->m_pDatabase;
  TKUINT64 ui64DocId = 0;
  // A walk that worked on a document walks again from the start: a
  // "Delete" document with blocks left must not wait for the next wake-up.
  bool bWorked = false;
  for (;;) {
    if (pThread->getShutdownFlag()) {
      *pbStop = true;
      return TK_OK;
    }
    IF_DOMNode *pDoc = nullptr;
    bool bFound = maintDocumentAhead(pDb, pThread, ui64DocId);
    if (bFound) {
      RCODE rc = pDb->beginBackgroundTrans(pThread);
      if (RC_BAD(rc)) {
        return rc;
      }
      if (RC_BAD(up()->getDocument(pDb, AMBX_MAINT_COLLECTION, AMBX_DOC_INCL, ui64DocId, &pDoc))) {
        releaseIFNode(&pDoc);
        (void)pDb->abortTrans(true);
        bFound = false;
      }
    }
    if (!bFound) {
      ui64DocId = 0;
      if (bWorked) {
        bWorked = false;
        continue;
      }
      pThread->setThreadStatus(F_THREAD_STATUS_SLEEPING);
      (void)f_semWait(pDatabase->m_hMaintSem, F_WAITFOREVER);
      pThread->setThreadStatus(F_THREAD_STATUS_RUNNING);
      continue;
    }
    RCODE rc = up()->nodeGetId(reinterpret_cast<F_DOMNode *>(pDoc), pDb, &ui64DocId);
    if (RC_BAD(rc)) {
      releaseIFNode(&pDoc);
      (void)pDb->abortTrans(true);
      return rc;
    }
    bool bDocWorked = false;
    if (RC_BAD(rc = workOnDocument(pDb, pThread, pDoc, ui64DocId, &bDocWorked))) {
      return rc;
    }
    bWorked = bWorked || bDocWorked;
    ui64DocId++;
  }
}

} // namespace

RCODE F_Database::maintenanceThread(IF_Thread *pThread) {
  F_Database *pDatabase = static_cast<F_Database *>(pThread->getParm1());
  for (;;) {
    pThread->setThreadStatus(F_THREAD_STATUS_INITIALIZING);
    IF_Db *pIfDb = nullptr;
    RCODE rc = gv_pAmbxDbSystem->openDatabase(pDatabase, nullptr, nullptr, nullptr, nullptr, 0,
                                              true, nullptr, nullptr, nullptr, &pIfDb);
    if (rc == TK_ERR_ACCESS_DENIED) {
      // The database is being closed.
      break;
    }
    if (RC_OK(rc)) {
      pThread->setThreadStatus(F_THREAD_STATUS_RUNNING);
      bool bStop = false;
      rc = runMaintenance(static_cast<F_Db *>(pIfDb), pThread, &bStop);
      pIfDb->Release();
      if (bStop) {
        break;
      }
    }
    pThread->setThreadStatus(F_THREAD_STATUS_TERMINATING);
    pThread->sleep(250);
    if (pThread->getShutdownFlag()) {
      break;
    }
    f_semSignal(pDatabase->m_hMaintSem);
  }
  pThread->setThreadStatus(F_THREAD_STATUS_TERMINATING);
  return TK_OK;
}
