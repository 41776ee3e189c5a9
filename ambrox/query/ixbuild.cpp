// Index builds: the keys of whole documents (indexDocument), a run over a
// collection's documents (indexSetOfDocuments), the build a new definition
// asks for (buildIndex), the recording of an index's state and position
// (setIxStateInfo) with the transaction's pending positions, the start and
// stop lists of background builds, and the progress message.
#include "ambrox/query/ixbuild.h"
#include "ambrox/dom/refs.h"

#include "ambrox/dom/dict.h"
#include "ambrox/dom/nodeaccess.h"
#include "ambrox/query/keygen.h"
#include "ambrox/query/kref.h"
#include "ambrox/storage/database.h"
#include "ambrox/storage/dbsystem.h"
#include "ambrox/storage/rfl.h"
#include "ambrox/upper_impl.h"

namespace {

using ambx_refs::NodeRef;

constexpr TKUINT64 kAllOnes = ~static_cast<TKUINT64>(0);
constexpr TKUINT kProtected = NODE_READ_ONLY | NODE_CANNOT_DELETE;
constexpr TKUINT ATTR_LAST_DOC_INDEXED_TAG = 0xFFFFFE0F;
// Progress is reported after the first document, then at most this often.
constexpr TKUINT kReportMillis = 10000;

// Raises the log's logging-off count for a scope: an index's keys are never
// logged, so neither may the state that says how far they reach.
class LoggingOff {
public:
  explicit LoggingOff(F_Db *pDb) : m_pRfl(pDb->m_pDatabase ? pDb->m_pDatabase->m_pRfl : nullptr) {
    if (m_pRfl) {
      m_pRfl->disableLogging();
    }
  }
  ~LoggingOff() {
    if (m_pRfl) {
      m_pRfl->enableLogging();
    }
  }
  LoggingOff(const LoggingOff &) = delete;
  LoggingOff &operator=(const LoggingOff &) = delete;

private:
  F_Rfl *m_pRfl;
};

// One element on the walk's path (from the handle's temporary pool).
struct WalkRec {
  F_DOMNode *pNode; // held
  WalkRec *pParent;
};

// Whether a top-level component takes the element.
bool topMatches(const ICD *pIcd, F_CachedNode *pCached) {
  if (pIcd->icdFlags & ICD_ATTRIBUTE) {
    return false;
  }
  if (pIcd->dictNum == ELM_ROOT_TAG) {
    return pCached->isRoot() && !pCached->m_nodeInfo.ui64ParentId;
  }
  return pCached->getNodeType() == ELEMENT_NODE &&
         static_cast<TKUINT>(pCached->m_nodeInfo.ui64NameId) == pIcd->dictNum;
}

// Writes a protected attribute value of a definition document: its
// protection lifted, the value set, the protection restored.
template <class SetFn>
RCODE writeProtected(F_Db *pDb, F_DOMNode *pRoot, TKUINT uiAttr, bool bCreate, SetFn set,
                     bool *pbWritten) {
  NodeRef attr;
  RCODE rc = pRoot->getAttribute(pDb, uiAttr, &attr.p);
  *pbWritten = false;
  if (rc == DB_ERR_DOM_NOT_FOUND) {
    if (!bCreate) {
      return TK_OK;
    }
    if ((rc = pRoot->createAttribute(pDb, uiAttr, &attr.p)) != TK_OK) {
      return rc;
    }
  } else if (rc != TK_OK || (rc = attr.f()->removeModeFlags(pDb, kProtected)) != TK_OK) {
    return rc;
  }
  if ((rc = set(attr.p)) != TK_OK || (rc = attr.f()->addModeFlags(pDb, kProtected)) != TK_OK) {
    return rc;
  }
  *pbWritten = true;
  return TK_OK;
}

const char *stateWord(TKUINT uiState) {
  switch (uiState) {
  case IXD_STATE_SUSPENDED:
    return "suspended";
  case IXD_STATE_OFFLINE:
    return "offline";
  default:
    return "online";
  }
}

} // namespace

void ambLogIndexingProgress(TKUINT uiIndexNum, TKUINT64 ui64LastDocumentIndexed) {
  IF_LogMessageClient *pMsg = ambBeginLogMessage(AMBX_GENERAL_MESSAGE);
  if (!pMsg) {
    return;
  }
  char szMsg[128];
  if (ui64LastDocumentIndexed) {
    f_snprintf(szMsg, sizeof(szMsg),
               "Indexing progress: Index %u is offline.  Last document processed = %I64u.",
               static_cast<unsigned>(uiIndexNum), ui64LastDocumentIndexed);
  } else {
    f_snprintf(szMsg, sizeof(szMsg), "Indexing progress: Index %u is online.",
               static_cast<unsigned>(uiIndexNum));
  }
  pMsg->changeColor(AMB_YELLOW, AMB_BLACK);
  pMsg->appendString(szMsg);
  ambEndLogMessage(&pMsg);
}

// ---------------------------------------------------------------------------
// One document
// ---------------------------------------------------------------------------

RCODE F_Db::indexDocument(IXD *pIxd, F_DOMNode *pDocNode) {
  F_CachedNode *pDocCached = pDocNode->m_pCachedNode;
  const TKUINT64 ui64DocId = pDocCached->m_nodeInfo.ui64DocumentId;
  const TKUINT uiCollection = pDocCached->getCollection();
  void *pvMark = m_tempPool.poolMark();
  WalkRec *pTop = nullptr;
  WalkRec *pFree = nullptr;
  RCODE rc;

  if (pIxd->indexNum && m_bKrefSetup) {
    rc = krefCntrlCheck();
  } else if (!m_bKrefSetup) {
    rc = krefCntrlCheck();
  } else if (m_eTransType == AMBX_UPDATE_TRANS) {
    // Sort keys of a caller's definition: the table must hold only this
    // document's keys, and the pending references belong in the trees.
    rc = keysCommit(false, true);
  } else {
    krefCntrlFree();
    rc = krefCntrlCheck();
  }
  if (rc != TK_OK) {
    return rc;
  }

  // The element walk: every node a top-level component takes is the
  // anchor of one gathering, which produces every key the node's instance
  // of the index gives. Keys gathered twice (from sibling top-level
  // components) are thinned before they are applied.
  pDocNode->AddRef();
  F_DOMNode *pCur = pDocNode;
  for (;;) {
    F_CachedNode *pCached = pCur->m_pCachedNode;
    if (pCached->getNodeType() == ELEMENT_NODE || pCached->getNodeType() == DOCUMENT_NODE) {
      for (ICD *pIcd = pIxd->icdTree; pIcd && rc == TK_OK; pIcd = pIcd->nextSibling) {
        if (pIcd->icdFlags & ICD_ATTRIBUTE) {
          if (pCached->getNodeType() != ELEMENT_NODE ||
              !pCached->getAttribute(pIcd->dictNum, nullptr)) {
            continue;
          }
          F_DOMNode *pAttr = nullptr;
          rc = getAttribute(uiCollection, pCached->getNodeId(), pIcd->dictNum, &pAttr);
          if (rc == TK_OK) {
            void *pvGen = m_tempPool.poolMark();
            rc = genIndexKeys(ui64DocId, pAttr, pIxd, pIcd, IX_ADD_VALUE);
            m_tempPool.poolReset(pvGen, false);
          }
          if (pAttr) {
            pAttr->Release();
          }
        } else if (topMatches(pIcd, pCached)) {
          void *pvGen = m_tempPool.poolMark();
          rc = genIndexKeys(ui64DocId, pCur, pIxd, pIcd, IX_ADD_VALUE);
          m_tempPool.poolReset(pvGen, false);
        }
      }
    }
    if (rc != TK_OK) {
      pCur->Release();
      break;
    }
    // Down to the first child, else on to the next sibling, else up until
    // an ancestor below the document's root has one.
    TKUINT64 ui64NextId = pCached->m_nodeInfo.ui64FirstChildId;
    if (ui64NextId) {
      WalkRec *pRec = pFree;
      if (pRec) {
        pFree = pRec->pParent;
      } else if ((rc = m_tempPool.poolAlloc(sizeof(WalkRec), &pRec)) != TK_OK) {
        pCur->Release();
        break;
      }
      pRec->pNode = pCur;
      pRec->pParent = pTop;
      pTop = pRec;
    } else {
      for (;;) {
        ui64NextId = pTop ? pCur->m_pCachedNode->m_nodeInfo.ui64NextSibId : 0;
        pCur->Release();
        pCur = nullptr;
        if (ui64NextId || !pTop) {
          break;
        }
        WalkRec *pRec = pTop;
        pTop = pRec->pParent;
        pCur = pRec->pNode;
        pRec->pParent = pFree;
        pFree = pRec;
      }
      if (!ui64NextId) {
        break;
      }
    }
    pCur = nullptr;
    if ((rc = getNode(uiCollection, ui64NextId, &pCur)) != TK_OK) {
      if (rc == DB_ERR_DOM_NOT_FOUND) {
        rc = TK_ERR_DATA_ERROR;
      }
      if (pCur) {
        pCur->Release();
      }
      break;
    }
  }
  while (pTop) {
    pTop->pNode->Release();
    pTop = pTop->pParent;
  }
  m_tempPool.poolReset(pvMark, false);
  if (rc != TK_OK) {
    return rc;
  }

  if (!pIxd->indexNum) {
    return processDupKeys(pIxd);
  }
  return TK_OK;
}

// ---------------------------------------------------------------------------
// A run of documents
// ---------------------------------------------------------------------------

RCODE F_Db::indexSetOfDocuments(TKUINT uiIndexNum, TKUINT64 ui64StartDocId, TKUINT64 ui64EndDocId,
                                IF_IxStatus *pIxStatus, IF_IxClient *pIxClient,
                                AMBX_INDEX_STATUS *pIndexStatus, bool *pbHitEnd,
                                IF_Thread *pThread) {
  (void)pThread;
  IXD *pIxd = nullptr;
  NodeRef doc;
  TKUINT64 ui64LastDoc = 0;
  TKUINT64 ui64Count = 0;
  bool bHitEnd = false;
  TKUINT32 ui32LastReport = 0;
  TKUINT uiCollection = 0;
  void *pvMark = m_tempPool.poolMark();
  RCODE rc;

  if (pbHitEnd) {
    *pbHitEnd = false;
  }
  if ((rc = krefCntrlCheck()) != TK_OK) {
    goto Exit;
  }
  if ((rc = m_pDict->getIndex(uiIndexNum, nullptr, &pIxd, true)) != TK_OK) {
    goto Exit;
  }
  uiCollection = pIxd->collectionNum;

  // The first document root at or after the first id.
  {
    TKUINT64 ui64Id = ui64StartDocId;
    rc = findNode(uiCollection, &ui64Id, NODE_SEARCH_INCL);
    while (rc == TK_OK) {
      F_DOMNode *pNode = nullptr;
      if ((rc = getNode(uiCollection, ui64Id, &pNode)) != TK_OK) {
        if (pNode) {
          pNode->Release();
        }
        if (rc == DB_ERR_DOM_NOT_FOUND) {
          rc = TK_ERR_DATA_ERROR;
        }
        goto Exit;
      }
      if (pNode->m_pCachedNode->isRoot()) {
        doc.p = pNode;
        break;
      }
      pNode->Release();
      rc = findNode(uiCollection, &ui64Id, NODE_SEARCH_EXCL);
    }
    if (rc == DB_ERR_DOM_NOT_FOUND) {
      rc = TK_OK;
      bHitEnd = true;
    } else if (rc != TK_OK) {
      goto Exit;
    }
  }

  while (doc.p) {
    const TKUINT64 ui64DocId = doc.f()->m_pCachedNode->getNodeId();
    if (ui64DocId > ui64EndDocId) {
      break;
    }
    if ((rc = indexDocument(pIxd, doc.f())) != TK_OK) {
      break;
    }
    if (pIxClient && (rc = pIxClient->doIndexing(this, uiIndexNum, uiCollection, doc.p)) != TK_OK) {
      break;
    }
    ui64LastDoc = ui64DocId;
    ui64Count++;
    if (pIndexStatus) {
      pIndexStatus->ui64LastDocumentIndexed = ui64DocId;
      pIndexStatus->ui64DocumentsIndexed++;
    }
    if (ui64Count == 1 || AMB_ELAPSED_TIME(AMB_GET_TIMER(), ui32LastReport) >= kReportMillis) {
      ui32LastReport = AMB_GET_TIMER();
      if (pIxStatus && (rc = pIxStatus->reportIndexProgress(ui64LastDoc)) != TK_OK) {
        break;
      }
      ambDoEventCallback(AMBX_EVENT_UPDATES, AMBX_EVENT_INDEXING_PROGRESS, this, f_threadId(),
                         m_ui64CurrTransID, uiIndexNum, ui64Count, TK_OK);
      ambLogIndexingProgress(uiIndexNum, ui64LastDoc);
    }
    IF_DOMNode *pNext = nullptr;
    rc = doc.p->getNextDocument(this, &pNext);
    if (rc == DB_ERR_DOM_NOT_FOUND) {
      if (pNext) {
        pNext->Release();
      }
      rc = TK_OK;
      bHitEnd = true;
      break;
    }
    if (rc != TK_OK) {
      if (pNext) {
        pNext->Release();
      }
      break;
    }
    doc.reset();
    doc.p = pNext;
  }
  doc.reset();

  {
    // The keys first, then how far they reach.
    RCODE rcKeys = keysCommit(true, true);
    if (rc == TK_OK) {
      rc = rcKeys;
    }
    if (rcKeys == TK_OK) {
      RCODE rcState = TK_OK;
      if (rc == TK_OK && bHitEnd) {
        rcState = setIxStateInfo(uiIndexNum, kAllOnes, 0);
      } else if (ui64Count) {
        rcState = setIxStateInfo(uiIndexNum, ui64LastDoc, IXD_STATE_OFFLINE);
      }
      if (rc == TK_OK) {
        rc = rcState;
      }
    }
  }

Exit:
  if (pIxd) {
    const TKUINT64 ui64Reported = rc == TK_OK && bHitEnd ? 0 : ui64LastDoc;
    ambDoEventCallback(AMBX_EVENT_UPDATES, AMBX_EVENT_INDEXING_PROGRESS, this, f_threadId(),
                       m_ui64CurrTransID, uiIndexNum, ui64Count, rc);
    ambLogIndexingProgress(uiIndexNum, ui64Reported);
    if (pIxStatus) {
      RCODE rcStatus = pIxStatus->reportIndexProgress(ui64Reported ? ui64Reported : kAllOnes);
      if (rc == TK_OK) {
        rc = rcStatus;
      }
    }
  }
  if (pbHitEnd) {
    *pbHitEnd = rc == TK_OK && bHitEnd;
  }
  krefCntrlFree();
  m_tempPool.poolReset(pvMark, false);
  return rc;
}

// ---------------------------------------------------------------------------
// A new index
// ---------------------------------------------------------------------------

RCODE F_Db::buildIndex(TKUINT uiIndexNum, TKUINT uiStateFlags) {
  RCODE rc;
  IXD *pIxd = nullptr;
  if ((rc = keysCommit(true, true)) != TK_OK || (rc = krefCntrlCheck()) != TK_OK ||
      (rc = m_pDict->getIndex(uiIndexNum, nullptr, &pIxd, true)) != TK_OK) {
    return rc;
  }
  if (uiStateFlags & IXD_STATE_OFFLINE) {
    if ((rc = setIxStateInfo(uiIndexNum, 0, uiStateFlags)) != TK_OK) {
      return rc;
    }
    if (!(uiStateFlags & 0x08) && !(m_uiFlags & DBF_REPLAYING_RFL)) {
      rc = addToStartList(uiIndexNum);
    }
    return rc;
  }
  if ((rc = flushDirtyNodes()) != TK_OK) {
    return rc;
  }
  return indexSetOfDocuments(uiIndexNum, 1, kAllOnes, m_pIxStatus, m_pIxClient, nullptr, nullptr,
                             nullptr);
}

// ---------------------------------------------------------------------------
// State and position
// ---------------------------------------------------------------------------

RCODE F_Db::setIxStateInfo(TKUINT uiIndexNum, TKUINT64 ui64LastDocIndexed, TKUINT uiStateFlags) {
  // Keys are never logged, so neither is how far they reach: a replay
  // must not restore a position whose keys went back to the checkpoint.
  LoggingOff off(this);
  IXD *pIxd = nullptr;
  RCODE rc;
  bool bChanged = false;
  // The pending records live only as long as an update transaction.
  if (m_eTransType != AMBX_UPDATE_TRANS) {
    return m_eTransType == AMBX_READ_TRANS ? DB_ERR_READ_TRANS_UPDATE : DB_ERR_NO_TRANS_ACTIVE;
  }
  if ((rc = m_pDict->getIndex(uiIndexNum, nullptr, &pIxd, true)) != TK_OK) {
    return rc;
  }
  IxStateRec *pRec = m_pIxStateRecs;
  while (pRec && pRec->uiIndexNum != uiIndexNum) {
    pRec = pRec->pNext;
  }
  if (!pRec) {
    if ((rc = f_calloc(sizeof(IxStateRec), &pRec)) != TK_OK) {
      return rc;
    }
    pRec->uiIndexNum = uiIndexNum;
    pRec->ui64LastDocIndexed = pIxd->lastDocIndexed;
    pRec->pNext = m_pIxStateRecs;
    m_pIxStateRecs = pRec;
  }
  const TKUINT uiNewState =
      (uiStateFlags & 0x08) ? IXD_STATE_SUSPENDED : (uiStateFlags & IXD_STATE_OFFLINE);
  NodeRef root;
  auto readRoot = [&]() -> RCODE {
    if (root.p) {
      return TK_OK;
    }
    F_DOMNode *pRoot = nullptr;
    RCODE rcRead = getNode(AMBX_DICT_COLLECTION, pIxd->defDocId, &pRoot);
    if (rcRead != TK_OK) {
      if (pRoot) {
        pRoot->Release();
      }
      return rcRead == DB_ERR_DOM_NOT_FOUND ? TK_ERR_DATA_ERROR : rcRead;
    }
    root.p = pRoot;
    return TK_OK;
  };
  auto makePrivate = [&]() -> RCODE {
    if (m_uiFlags & DBF_DICT_UPDATED) {
      return TK_OK;
    }
    RCODE rcClone = dictClone();
    if (rcClone == TK_OK) {
      rcClone = m_pDict->getIndex(uiIndexNum, nullptr, &pIxd, true);
    }
    return rcClone;
  };

  if (ui64LastDocIndexed != pRec->ui64LastDocIndexed) {
    pRec->ui64LastDocIndexed = ui64LastDocIndexed;
    bool bWritten = false;
    if ((rc = readRoot()) != TK_OK) {
      goto Exit;
    }
    if (ui64LastDocIndexed == kAllOnes) {
      rc = writeProtected(
          this, root.f(), ATTR_LAST_DOC_INDEXED_TAG, false,
          [&](IF_DOMNode *pAttr) { return pAttr->setUINT64(this, kAllOnes, 0); }, &bWritten);
    } else if ((rc = makePrivate()) == TK_OK) {
      rc = writeProtected(
          this, root.f(), ATTR_LAST_DOC_INDEXED_TAG, true,
          [&](IF_DOMNode *pAttr) { return pAttr->setUINT64(this, ui64LastDocIndexed, 0); },
          &bWritten);
    }
    bChanged = bChanged || bWritten;
    if (rc != TK_OK) {
      goto Exit;
    }
  }
  if (uiNewState != (pIxd->ixdFlags & IXD_STATE_MASK)) {
    bool bWritten = false;
    if ((rc = readRoot()) != TK_OK || (rc = makePrivate()) != TK_OK) {
      goto Exit;
    }
    const char *pszWord = stateWord(uiNewState);
    rc = writeProtected(
        this, root.f(), ATTR_STATE_TAG, true,
        [&](IF_DOMNode *pAttr) {
          return pAttr->setUTF8(this, reinterpret_cast<const TKBYTE *>(pszWord),
                                static_cast<TKUINT>(f_strlen(pszWord)), true, 0);
        },
        &bWritten);
    bChanged = bChanged || bWritten;
    if (rc != TK_OK) {
      goto Exit;
    }
    pIxd->ixdFlags = (pIxd->ixdFlags & ~IXD_STATE_MASK) | uiNewState;
  }

Exit:
  if (rc != TK_OK && (bChanged || rc == TK_ERR_DATA_ERROR)) {
    setMustAbortTrans(rc);
  }
  return rc;
}

void F_Db::dropIxStateRecord(TKUINT uiIndexNum) {
  for (IxStateRec **ppRec = &m_pIxStateRecs; *ppRec; ppRec = &(*ppRec)->pNext) {
    if ((*ppRec)->uiIndexNum == uiIndexNum) {
      IxStateRec *pRec = *ppRec;
      *ppRec = pRec->pNext;
      f_free(&pRec);
      return;
    }
  }
}

void F_Db::commitIxStateRecords() {
  while (IxStateRec *pRec = m_pIxStateRecs) {
    m_pIxStateRecs = pRec->pNext;
    IXD *pIxd = nullptr;
    // A changed position always came with the private copy: a shared
    // version is never written.
    if (m_pDict && (m_uiFlags & DBF_DICT_UPDATED) &&
        m_pDict->getIndex(pRec->uiIndexNum, nullptr, &pIxd, true) == TK_OK &&
        pIxd->lastDocIndexed != pRec->ui64LastDocIndexed) {
      pIxd->lastDocIndexed = pRec->ui64LastDocIndexed;
    }
    f_free(&pRec);
  }
}

void F_Db::freeIxStateRecords() {
  while (IxStateRec *pRec = m_pIxStateRecs) {
    m_pIxStateRecs = pRec->pNext;
    f_free(&pRec);
  }
}

// ---------------------------------------------------------------------------
// Start and stop lists
// ---------------------------------------------------------------------------

namespace {

bool onList(F_Db::IxListItem *pList, TKUINT uiIndexNum) {
  for (; pList; pList = pList->pNext) {
    if (pList->uiIndexNum == uiIndexNum) {
      return true;
    }
  }
  return false;
}

RCODE addToList(F_Db::IxListItem **ppList, TKUINT uiIndexNum) {
  if (onList(*ppList, uiIndexNum)) {
    return TK_OK;
  }
  F_Db::IxListItem *pItem = nullptr;
  RCODE rc = f_calloc(sizeof(F_Db::IxListItem), &pItem);
  if (rc == TK_OK) {
    pItem->uiIndexNum = uiIndexNum;
    pItem->pNext = *ppList;
    *ppList = pItem;
  }
  return rc;
}

void removeFromList(F_Db::IxListItem **ppList, TKUINT uiIndexNum) {
  while (*ppList) {
    if ((*ppList)->uiIndexNum == uiIndexNum) {
      F_Db::IxListItem *pItem = *ppList;
      *ppList = pItem->pNext;
      f_free(&pItem);
    } else {
      ppList = &(*ppList)->pNext;
    }
  }
}

void freeList(F_Db::IxListItem **ppList) {
  while (F_Db::IxListItem *pItem = *ppList) {
    *ppList = pItem->pNext;
    f_free(&pItem);
  }
}

} // namespace

RCODE F_Db::addToStartList(TKUINT uiIndexNum) {
  if (m_uiFlags & DBF_REPLAYING_RFL) {
    return TK_OK;
  }
  return addToList(&m_pIxStartList, uiIndexNum);
}

RCODE F_Db::addToStopList(TKUINT uiIndexNum) {
  if (m_uiFlags & DBF_REPLAYING_RFL) {
    return TK_OK;
  }
  // An index defined and dropped in one transaction has no build to start.
  removeFromList(&m_pIxStartList, uiIndexNum);
  return addToList(&m_pIxStopList, uiIndexNum);
}

void F_Db::indexingAfterAbort() {
  freeList(&m_pIxStartList);
  freeList(&m_pIxStopList);
}

// ---------------------------------------------------------------------------
// The seam's calls
// ---------------------------------------------------------------------------

RCODE F_UpperLayers::buildIndex(F_Db *pDb, TKUINT uiIndexNum, TKUINT uiStateFlags) {
  return pDb->buildIndex(uiIndexNum, uiStateFlags);
}

RCODE F_UpperLayers::addToStopList(F_Db *pDb, TKUINT uiIndexNum) {
  return pDb->addToStopList(uiIndexNum);
}

void F_UpperLayers::dropIxStateRecord(F_Db *pDb, TKUINT uiIndexNum) {
  pDb->dropIxStateRecord(uiIndexNum);
}

void F_UpperLayers::commitIxStateRecords(F_Db *pDb) {
  pDb->commitIxStateRecords();
}

void F_UpperLayers::freeIxStateRecords(F_Db *pDb) {
  pDb->freeIxStateRecords();
}

void F_UpperLayers::indexingAfterAbort(F_Db *pDb) {
  pDb->indexingAfterAbort();
}
