// Index builds: the keys of whole documents (indexDocument), a run over a
// collection's documents (indexSetOfDocuments), the build a new definition
// asks for (buildIndex), the recording of an index's state and position
// (setIxStateInfo) with the transaction's pending positions, the start and
// stop lists of background builds, and the progress message.
#include "ambrox/query/ixbuild.h"
#include "ambrox/dom/refs.h"
#include "ambrox/query/bgindex.h"

#include "ambrox/dom/dict.h"
#include "ambrox/dom/nodeaccess.h"
#include "ambrox/query/indexdb.h"
#include "ambrox/query/keygen.h"
#include "ambrox/query/kref.h"
#include "ambrox/storage/rfl.h"
#include "ambrox/storage/storagesystem.h"

#include <new>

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
  explicit LoggingOff(F_IndexDb *pDb)
      : m_pRfl(pDb->m_pDatabase ? pDb->m_pDatabase->m_pRfl : nullptr) {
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

// Writes a protected attribute value of a definition document: its
// protection lifted, the value set, the protection restored.
template <class SetFn>
RCODE writeProtected(F_IndexDb *pDb, F_DOMNode *pRoot, TKUINT uiAttr, bool bCreate, SetFn set,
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

// Whether a build thread's batch stops after ui64Done documents: told to
// stop; a waiter for the write lock (the checkpoint thread or another
// build) once 500 ms have passed and either 50 documents are done or the
// waiter ranks above a build; else, a waiter for the database lock (an
// ordinary updater) once the checkpoint interval has passed.
bool batchEnds(F_Database *pDatabase, IF_Thread *pThread, TKUINT32 ui32Start, TKUINT64 ui64Done) {
  if (pThread->getShutdownFlag()) {
    return true;
  }
  const TKUINT32 ui32Elapsed = AMB_ELAPSED_TIME(AMB_GET_TIMER(), ui32Start);
  if (pDatabase->m_pWriteLockObj->getWaiterCount()) {
    return ui32Elapsed >= AMB_MILLI_TO_TIMER_UNITS(500) &&
           (ui64Done > 49 || pDatabase->m_pWriteLockObj->haveHigherPriorityWaiter(-100));
  }
  return ui32Elapsed > gv_AmbxSysData.uiMaxCPInterval.load() &&
         pDatabase->m_pDatabaseLockObj->getWaiterCount();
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

namespace {

// Where the walk took an element with a component that has children: the
// element's own children and attributes are matched against them.
struct Placement {
  IxContextTag *pContext;
  ICD *pIcd;
  Placement *pNext;
};

// One element on the walk's path (from the handle's temporary pool).
struct WalkRec {
  F_DOMNode *pNode; // held
  TKUINT64 ui64NextChildId;
  bool bAttrsDone;
  Placement *pPlacements;
  // The context opened at this node as an instance of a top-level
  // component, and the one of its children that are instances of the
  // index's several top-level components; both finished when the walk
  // leaves the node.
  IxContextTag *pOwnContext;
  IxContextTag *pGroupContext;
  WalkRec *pParent;
  WalkRec *pChild; // kept for reuse
};

// What a node is to the matching.
struct WalkNode {
  eDomNodeType eType;
  TKUINT uiNameId;
  TKUINT64 ui64Id; // an attribute: its element's
  TKUINT64 ui64ParentId;
  bool bDocRoot;
};

WalkNode walkNode(F_DOMNode *pNode) {
  F_CachedNode *pCached = pNode->m_pCachedNode;
  WalkNode w;
  w.ui64Id = pCached->getNodeId();
  if (pNode->m_uiAttrNameId) {
    w.eType = ATTRIBUTE_NODE;
    w.uiNameId = pNode->m_uiAttrNameId;
    w.ui64ParentId = w.ui64Id;
    w.bDocRoot = false;
  } else {
    w.eType = pCached->getNodeType();
    w.uiNameId = static_cast<TKUINT>(pCached->m_nodeInfo.ui64NameId);
    w.ui64ParentId = pCached->m_nodeInfo.ui64ParentId;
    w.bDocRoot = (w.eType == ELEMENT_NODE || w.eType == DOCUMENT_NODE) &&
                 w.ui64Id == pCached->m_nodeInfo.ui64DocumentId;
  }
  return w;
}

bool takes(const ICD *pIcd, const WalkNode &w) {
  if (pIcd->icdFlags & ICD_ATTRIBUTE) {
    return w.eType == ATTRIBUTE_NODE && w.uiNameId == pIcd->dictNum;
  }
  if (pIcd->dictNum == ELM_ROOT_TAG) {
    return w.bDocRoot && !w.ui64ParentId;
  }
  return w.eType == ELEMENT_NODE && w.uiNameId == pIcd->dictNum;
}

// Whether a component of the level starting at pFirstIcd takes the
// attribute.
bool attrWanted(const ICD *pFirstIcd, TKUINT uiNameId) {
  for (const ICD *pIcd = pFirstIcd; pIcd; pIcd = pIcd->nextSibling) {
    if ((pIcd->icdFlags & ICD_ATTRIBUTE) && pIcd->dictNum == uiNameId) {
      return true;
    }
  }
  return false;
}

RCODE newContext(IXD *pIxd, IxContextTag **ppContexts, IxContextTag **ppNew) {
  IxContextTag *pCtx = new (std::nothrow) IxContextTag;
  RCODE rc;
  *ppNew = nullptr;
  if (!pCtx) {
    return TK_ERR_MEM;
  }
  pCtx->pFreeList = nullptr;
  pCtx->pPrev = nullptr;
  pCtx->pAnchorIcd = nullptr;
  if ((rc = pCtx->pool.poolCalloc(sizeof(CdlHdrTag) * pIxd->icdCount, &pCtx->pCdlTbl)) != TK_OK) {
    delete pCtx;
    return rc;
  }
  pCtx->pNext = *ppContexts;
  if (pCtx->pNext) {
    pCtx->pNext->pPrev = pCtx;
  }
  *ppContexts = pCtx;
  *ppNew = pCtx;
  return TK_OK;
}

CdlEntry *takeEntry(IxContextTag *pCtx) {
  CdlEntry *pEntry = pCtx->pFreeList;
  if (pEntry) {
    pCtx->pFreeList = pEntry->pNext;
    return pEntry;
  }
  return pCtx->pool.poolAlloc(sizeof(CdlEntry), &pEntry) == TK_OK ? pEntry : nullptr;
}

// The node joins the component's list: it fills the list's first entry
// when that is a placeholder of the same parent, else comes first.
RCODE addEntry(IxContextTag *pCtx, ICD *pIcd, F_DOMNode *pNode, TKUINT64 ui64ParentId) {
  CdlHdrTag *pHdr = &pCtx->pCdlTbl[pIcd->position];
  CdlEntry *pFirst = pHdr->pCdlList;
  if (pFirst && !pFirst->pNode && pFirst->ui64ParentId == ui64ParentId) {
    pNode->AddRef();
    pFirst->pNode = pNode;
    return TK_OK;
  }
  CdlEntry *pEntry = takeEntry(pCtx);
  if (!pEntry) {
    return TK_ERR_MEM;
  }
  pNode->AddRef();
  pEntry->pNode = pNode;
  pEntry->ui64ParentId = ui64ParentId;
  pEntry->bChanged = false;
  pEntry->pNext = pFirst;
  pHdr->pCdlList = pEntry;
  return TK_OK;
}

// The element was taken with a component that has children: each child
// component gets a placeholder under it, and the element's children and
// attributes are matched against them.
RCODE place(F_Pool *pTempPool, WalkRec *pRec, IxContextTag *pCtx, ICD *pIcd) {
  for (ICD *pChild = pIcd->firstChild; pChild; pChild = pChild->nextSibling) {
    CdlEntry *pEntry = takeEntry(pCtx);
    if (!pEntry) {
      return TK_ERR_MEM;
    }
    CdlHdrTag *pHdr = &pCtx->pCdlTbl[pChild->position];
    pEntry->pNode = nullptr;
    pEntry->ui64ParentId = walkNode(pRec->pNode).ui64Id;
    pEntry->bChanged = false;
    pEntry->pNext = pHdr->pCdlList;
    pHdr->pCdlList = pEntry;
  }
  Placement *pPlace = nullptr;
  RCODE rc = pTempPool->poolAlloc(sizeof(Placement), &pPlace);
  if (rc != TK_OK) {
    return rc;
  }
  pPlace->pContext = pCtx;
  pPlace->pIcd = pIcd;
  pPlace->pNext = pRec->pPlacements;
  pRec->pPlacements = pPlace;
  return TK_OK;
}

// Moves every entry of the component's list to the free list.
void recycleList(IxContextTag *pCtx, ICD *pIcd) {
  CdlHdrTag *pHdr = &pCtx->pCdlTbl[pIcd->position];
  while (pHdr->pCdlList) {
    CdlEntry *pEntry = pHdr->pCdlList;
    pHdr->pCdlList = pEntry->pNext;
    if (pEntry->pNode) {
      pEntry->pNode->Release();
      pEntry->pNode = nullptr;
    }
    pEntry->pNext = pCtx->pFreeList;
    pCtx->pFreeList = pEntry;
  }
  pHdr->pCurrent = nullptr;
}

// With components that branch only at their leaves, a component list
// emptied by recycling means that every key through the instance above it
// was built already; a placeholder keeps the list non-empty.
bool keysLeft(IXD *pIxd, IxContextTag *pCtx, ICD *pFirstIcd) {
  if (!(pIxd->ixdFlags & IXD_LEAF_BRANCHING)) {
    return true;
  }
  for (ICD *pIcd = pFirstIcd; pIcd; pIcd = pIcd->nextSibling) {
    if (!pCtx->pCdlTbl[pIcd->position].pCdlList) {
      return false;
    }
  }
  return true;
}

} // namespace

void kyFreeIxContext(IXD *pIxd, IxContextTag *pContext, IxContextTag **ppContexts) {
  if (pContext->pPrev) {
    pContext->pPrev->pNext = pContext->pNext;
  } else if (*ppContexts == pContext) {
    *ppContexts = pContext->pNext;
  }
  if (pContext->pNext) {
    pContext->pNext->pPrev = pContext->pPrev;
  }
  kyReleaseCdls(pIxd, pContext->pCdlTbl);
  pContext->pool.poolFree();
  delete pContext;
}

RCODE F_IndexDb::outputContextKeys(TKUINT64 ui64DocId, IXD *pIxd, IxContextTag *pContext,
                                   IxContextTag **ppContexts) {
  RCODE rc = TK_OK;
  if (!pContext->pAnchorIcd || keysLeft(pIxd, pContext, pContext->pAnchorIcd->firstChild)) {
    void *pvMark = m_tempPool.poolMark();
    rc = buildKeys(ui64DocId, pIxd, pContext->pCdlTbl, true, true);
    m_tempPool.poolReset(pvMark, false);
  }
  kyFreeIxContext(pIxd, pContext, ppContexts);
  if (rc == TK_OK && pIxd->indexNum) {
    rc = krefCntrlCheck();
  }
  return rc;
}

RCODE F_IndexDb::removeCdls(TKUINT64 ui64DocId, IXD *pIxd, IxContextTag *pContext, ICD *pFirstIcd) {
  RCODE rc = TK_OK;
  if (keysLeft(pIxd, pContext, pFirstIcd)) {
    void *pvMark = m_tempPool.poolMark();
    rc = buildKeys(ui64DocId, pIxd, pContext->pCdlTbl, true, true);
    m_tempPool.poolReset(pvMark, false);
    if (rc == TK_OK && pIxd->indexNum) {
      rc = krefCntrlCheck();
    }
  }
  for (ICD *pIcd = pFirstIcd; pIcd; pIcd = pIcd->nextSibling) {
    recycleList(pContext, pIcd);
  }
  if (pFirstIcd && pFirstIcd->parent) {
    recycleList(pContext, pFirstIcd->parent);
  }
  return rc;
}

namespace {

// The keys of one document: one walk, depth first, children before
// attributes. A node taken by a top-level component opens a context (for
// an index with several top-level components, the context of their
// instances under one element, opened at that element); inside a context
// an element taken by a component is the parent for the matches of the
// component's children. The same key set per-node generation gives:
// every context holds exactly the entries one gathering of it would.
// Without bBelowRoot only the root and its attributes are matched: the
// caller knows that no node below the root can be taken by a component.
RCODE walkDocument(F_IndexDb *pDb, IXD *pIxd, F_DOMNode *pDocNode, bool bBelowRoot) {
  F_CachedNode *pDocCached = pDocNode->m_pCachedNode;
  const TKUINT64 ui64DocId = pDocCached->m_nodeInfo.ui64DocumentId;
  const TKUINT uiCollection = pDocCached->getCollection();
  const bool bGroupTop = pIxd->icdTree && pIxd->icdTree->nextSibling;
  const bool bLeafBranching = (pIxd->ixdFlags & IXD_LEAF_BRANCHING) != 0;
  void *pvMark = pDb->m_tempPool.poolMark();
  IxContextTag *pContexts = nullptr;
  WalkRec *pTop = nullptr;
  WalkRec *pFree = nullptr;
  RCODE rc;

  if (pIxd->indexNum && pDb->m_bKrefSetup) {
    rc = pDb->krefCntrlCheck();
  } else if (!pDb->m_bKrefSetup) {
    rc = pDb->krefCntrlCheck();
  } else if (pDb->m_eTransType == AMBX_UPDATE_TRANS) {
    // Sort keys of a caller's definition: the table must hold only this
    // document's keys, and the pending references belong in the trees.
    rc = pDb->keysCommit(false, true);
  } else {
    pDb->krefCntrlFree();
    rc = pDb->krefCntrlCheck();
  }
  if (rc != TK_OK) {
    return rc;
  }

  // Matches one node (an element or attribute; the document's root has no
  // record above it) against the components its parent was taken with and
  // against the top-level components. pRec: the node's own record (an
  // element), else null.
  auto match = [&](F_DOMNode *pNode, WalkRec *pParentRec, WalkRec *pRec) -> RCODE {
    const WalkNode w = walkNode(pNode);
    const bool bElement = w.eType == ELEMENT_NODE;
    RCODE rcMatch;
    for (Placement *pPlace = pParentRec ? pParentRec->pPlacements : nullptr; pPlace;
         pPlace = pPlace->pNext) {
      for (ICD *pIcd = pPlace->pIcd->firstChild; pIcd; pIcd = pIcd->nextSibling) {
        if (!takes(pIcd, w)) {
          continue;
        }
        if ((rcMatch = addEntry(pPlace->pContext, pIcd, pNode,
                                walkNode(pParentRec->pNode).ui64Id)) != TK_OK) {
          return rcMatch;
        }
        if (bElement && pIcd->firstChild && pRec &&
            (rcMatch = place(&pDb->m_tempPool, pRec, pPlace->pContext, pIcd)) != TK_OK) {
          return rcMatch;
        }
      }
    }
    const bool bParentElement =
        pParentRec && pParentRec->pNode->m_pCachedNode->getNodeType() == ELEMENT_NODE;
    for (ICD *pIcd = pIxd->icdTree; pIcd; pIcd = pIcd->nextSibling) {
      if (!takes(pIcd, w)) {
        continue;
      }
      IxContextTag *pCtx = nullptr;
      const bool bGroup = bGroupTop && bParentElement;
      if (bGroup) {
        if (!pParentRec->pGroupContext &&
            (rcMatch = newContext(pIxd, &pContexts, &pParentRec->pGroupContext)) != TK_OK) {
          return rcMatch;
        }
        pCtx = pParentRec->pGroupContext;
      } else if ((rcMatch = newContext(pIxd, &pContexts, &pCtx)) != TK_OK) {
        return rcMatch;
      }
      if ((rcMatch = addEntry(pCtx, pIcd, pNode, w.ui64ParentId)) != TK_OK) {
        return rcMatch;
      }
      if (bElement && pIcd->firstChild && pRec) {
        if ((rcMatch = place(&pDb->m_tempPool, pRec, pCtx, pIcd)) != TK_OK) {
          return rcMatch;
        }
        if (!bGroup) {
          pCtx->pAnchorIcd = pIcd;
        }
      }
      if (!bGroup) {
        if (pRec) {
          pRec->pOwnContext = pCtx;
        } else if ((rcMatch = pDb->outputContextKeys(ui64DocId, pIxd, pCtx, &pContexts)) != TK_OK) {
          return rcMatch;
        }
      }
    }
    return TK_OK;
  };

  auto push = [&](F_DOMNode *pNode) -> RCODE {
    WalkRec *pRec = pFree;
    if (pRec) {
      pFree = pRec->pParent;
    } else {
      RCODE rcAlloc = pDb->m_tempPool.poolAlloc(sizeof(WalkRec), &pRec);
      if (rcAlloc != TK_OK) {
        pNode->Release();
        return rcAlloc;
      }
    }
    pRec->pNode = pNode;
    pRec->ui64NextChildId = pNode->m_pCachedNode->m_nodeInfo.ui64FirstChildId;
    pRec->bAttrsDone = false;
    pRec->pPlacements = nullptr;
    pRec->pOwnContext = nullptr;
    pRec->pGroupContext = nullptr;
    pRec->pParent = pTop;
    pRec->pChild = nullptr;
    if (pTop) {
      pTop->pChild = pRec;
    }
    pTop = pRec;
    return match(pNode, pRec->pParent, pRec);
  };

  // Leaving an element: the instances below it that it ends.
  auto leave = [&](WalkRec *pRec) -> RCODE {
    RCODE rcLeave = TK_OK;
    if (bLeafBranching) {
      for (Placement *pPlace = pRec->pPlacements; pPlace && rcLeave == TK_OK;
           pPlace = pPlace->pNext) {
        if (pPlace->pContext != pRec->pOwnContext) {
          rcLeave = pDb->removeCdls(ui64DocId, pIxd, pPlace->pContext, pPlace->pIcd->firstChild);
        }
      }
    }
    if (rcLeave == TK_OK && pRec->pGroupContext) {
      IxContextTag *pCtx = pRec->pGroupContext;
      pRec->pGroupContext = nullptr;
      rcLeave = pDb->outputContextKeys(ui64DocId, pIxd, pCtx, &pContexts);
    }
    if (rcLeave == TK_OK && pRec->pOwnContext) {
      IxContextTag *pCtx = pRec->pOwnContext;
      pRec->pOwnContext = nullptr;
      rcLeave = pDb->outputContextKeys(ui64DocId, pIxd, pCtx, &pContexts);
    }
    return rcLeave;
  };

  // Each node is entered once, through its parent's first-child link or its
  // previous sibling's next link: links of a damaged document that lead
  // back to a node entered would keep the walk going (deeper and deeper).
  F_WalkGuard<TKUINT64> entered;
  pDocNode->AddRef();
  rc = ambNodeWalkStep(pDb, &entered, "the keys of a document", uiCollection,
                       pDocCached->getNodeId());
  if (rc == TK_OK) {
    rc = push(pDocNode);
  } else {
    pDocNode->Release();
  }
  while (rc == TK_OK && pTop) {
    WalkRec *pRec = pTop;
    if (bBelowRoot && pRec->ui64NextChildId) {
      F_DOMNode *pChild = nullptr;
      if ((rc = ambNodeWalkStep(pDb, &entered, "the keys of a document", uiCollection,
                                pRec->ui64NextChildId)) != TK_OK) {
        break;
      }
      if ((rc = pDb->getNode(uiCollection, pRec->ui64NextChildId, &pChild)) != TK_OK) {
        if (rc == DB_ERR_DOM_NOT_FOUND) {
          rc = TK_ERR_DATA_ERROR;
        }
        if (pChild) {
          pChild->Release();
        }
        break;
      }
      pRec->ui64NextChildId = pChild->m_pCachedNode->m_nodeInfo.ui64NextSibId;
      const eDomNodeType eType = pChild->m_pCachedNode->getNodeType();
      if (eType == ELEMENT_NODE || eType == DOCUMENT_NODE) {
        rc = push(pChild);
      } else {
        pChild->Release();
      }
      continue;
    }
    if (!pRec->bAttrsDone) {
      pRec->bAttrsDone = true;
      F_CachedNode *pCached = pRec->pNode->m_pCachedNode;
      if (pCached->getNodeType() != ELEMENT_NODE || !pCached->m_uiAttrCount) {
        continue;
      }
      const TKUINT64 ui64Id = pCached->getNodeId();
      // The names a component asks for first: reading an attribute may
      // replace the node's cached version.
      void *pvNames = pDb->m_tempPool.poolMark();
      TKUINT *puiNames = nullptr;
      TKUINT uiCount = 0;
      if ((rc = pDb->m_tempPool.poolAlloc(sizeof(TKUINT) * pCached->m_uiAttrCount, &puiNames)) !=
          TK_OK) {
        break;
      }
      for (TKUINT ui = 0; ui < pCached->m_uiAttrCount; ui++) {
        const TKUINT uiName = pCached->m_ppAttrList[ui]->m_uiNameId;
        if (attrWanted(pIxd->icdTree, uiName)) {
          puiNames[uiCount++] = uiName;
          continue;
        }
        for (Placement *pPlace = pRec->pPlacements; pPlace; pPlace = pPlace->pNext) {
          if (attrWanted(pPlace->pIcd->firstChild, uiName)) {
            puiNames[uiCount++] = uiName;
            break;
          }
        }
      }
      for (TKUINT ui = 0; ui < uiCount && rc == TK_OK; ui++) {
        F_DOMNode *pAttr = nullptr;
        if ((rc = pDb->getAttribute(uiCollection, ui64Id, puiNames[ui], &pAttr)) == TK_OK) {
          rc = match(pAttr, pRec, nullptr);
        }
        if (pAttr) {
          pAttr->Release();
        }
      }
      pDb->m_tempPool.poolReset(pvNames, false);
      continue;
    }
    rc = leave(pRec);
    pTop = pRec->pParent;
    if (pTop) {
      pTop->pChild = nullptr;
    }
    pRec->pNode->Release();
    pRec->pParent = pFree;
    pFree = pRec;
  }
  while (pTop) {
    pTop->pNode->Release();
    pTop = pTop->pParent;
  }
  while (pContexts) {
    kyFreeIxContext(pIxd, pContexts, &pContexts);
  }
  pDb->m_tempPool.poolReset(pvMark, false);
  if (rc != TK_OK) {
    return rc;
  }

  if (!pIxd->indexNum) {
    return pDb->processDupKeys(pIxd);
  }
  return pDb->krefCntrlCheck();
}

} // namespace

RCODE F_IndexDb::indexDocument(IXD *pIxd, F_DOMNode *pDocNode) {
  return walkDocument(this, pIxd, pDocNode, true);
}

RCODE kyIndexDocumentRoot(F_IndexDb *pDb, IXD *pIxd, F_DOMNode *pDocNode) {
  return walkDocument(pDb, pIxd, pDocNode, false);
}

// ---------------------------------------------------------------------------
// A run of documents
// ---------------------------------------------------------------------------

RCODE F_IndexDb::indexSetOfDocuments(TKUINT uiIndexNum, TKUINT64 ui64StartDocId,
                                     TKUINT64 ui64EndDocId, IF_IxStatus *pIxStatus,
                                     IF_IxClient *pIxClient, AMBX_INDEX_STATUS *pIndexStatus,
                                     bool *pbHitEnd, IF_Thread *pThread) {
  const TKUINT32 ui32Start = AMB_GET_TIMER();
  IXD *pIxd = nullptr;
  NodeRef doc;
  TKUINT64 ui64LastDoc = 0;
  TKUINT64 ui64Count = 0;
  bool bHitEnd = false;
  TKUINT32 ui32LastReport = 0;
  TKUINT uiCollection = 0;
  void *pvMark = m_tempPool.poolMark();
  // The documents follow their list's links: links that lead back to a
  // document indexed would index it again for ever.
  F_WalkGuard<TKUINT64> docs;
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
      // Each search starts after the node found before: one that does not
      // come after it would bring the look back to it.
      const TKUINT64 ui64PrevId = ui64Id;
      if ((rc = findNode(uiCollection, &ui64Id, NODE_SEARCH_EXCL)) == TK_OK &&
          ui64Id <= ui64PrevId) {
        rc = m_pDatabase->logWalkStopped(TK_ERR_DATA_ERROR,
                                         "the look for an index build's first document",
                                         uiCollection, ui64Id, true);
      }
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
    if ((rc = ambNodeWalkStep(this, &docs, "an index build", uiCollection, ui64DocId)) != TK_OK) {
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
      ambIndexStatusAdd(pIndexStatus, ui64DocId);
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
    // A build thread's batch gives the database up when others wait.
    if (pThread && batchEnds(m_pDatabase, pThread, ui32Start, ui64Count)) {
      break;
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

RCODE F_IndexDb::buildIndex(TKUINT uiIndexNum, TKUINT uiStateFlags) {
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

RCODE F_IndexDb::setIxStateInfo(TKUINT uiIndexNum, TKUINT64 ui64LastDocIndexed,
                                TKUINT uiStateFlags) {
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

void F_IndexDb::dropIxStateRecord(TKUINT uiIndexNum) {
  for (IxStateRec **ppRec = &m_pIxStateRecs; *ppRec; ppRec = &(*ppRec)->pNext) {
    if ((*ppRec)->uiIndexNum == uiIndexNum) {
      IxStateRec *pRec = *ppRec;
      *ppRec = pRec->pNext;
      f_free(&pRec);
      return;
    }
  }
}

TKUINT64 F_IndexDb::ixPendingLastDoc(TKUINT uiIndexNum, TKUINT64 ui64Definition) {
  for (IxStateRec *pRec = m_pIxStateRecs; pRec; pRec = pRec->pNext) {
    if (pRec->uiIndexNum == uiIndexNum) {
      return pRec->ui64LastDocIndexed;
    }
  }
  return ui64Definition;
}

void F_IndexDb::commitIxStateRecords() {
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

void F_IndexDb::freeIxStateRecords() {
  while (IxStateRec *pRec = m_pIxStateRecs) {
    m_pIxStateRecs = pRec->pNext;
    f_free(&pRec);
  }
}

// ---------------------------------------------------------------------------
// Start and stop lists
// ---------------------------------------------------------------------------

namespace {

bool onList(F_IndexDb::IxListItem *pList, TKUINT uiIndexNum) {
  for (; pList; pList = pList->pNext) {
    if (pList->uiIndexNum == uiIndexNum) {
      return true;
    }
  }
  return false;
}

RCODE addToList(F_IndexDb::IxListItem **ppList, TKUINT uiIndexNum) {
  if (onList(*ppList, uiIndexNum)) {
    return TK_OK;
  }
  F_IndexDb::IxListItem *pItem = nullptr;
  RCODE rc = f_calloc(sizeof(F_IndexDb::IxListItem), &pItem);
  if (rc == TK_OK) {
    pItem->uiIndexNum = uiIndexNum;
    pItem->pNext = *ppList;
    *ppList = pItem;
  }
  return rc;
}

void removeFromList(F_IndexDb::IxListItem **ppList, TKUINT uiIndexNum) {
  while (*ppList) {
    if ((*ppList)->uiIndexNum == uiIndexNum) {
      F_IndexDb::IxListItem *pItem = *ppList;
      *ppList = pItem->pNext;
      f_free(&pItem);
    } else {
      ppList = &(*ppList)->pNext;
    }
  }
}

void freeList(F_IndexDb::IxListItem **ppList) {
  while (F_IndexDb::IxListItem *pItem = *ppList) {
    *ppList = pItem->pNext;
    f_free(&pItem);
  }
}

} // namespace

RCODE F_IndexDb::addToStartList(TKUINT uiIndexNum) {
  if (m_uiFlags & DBF_REPLAYING_RFL) {
    return TK_OK;
  }
  return addToList(&m_pIxStartList, uiIndexNum);
}

RCODE F_IndexDb::addToStopList(TKUINT uiIndexNum) {
  if (m_uiFlags & DBF_REPLAYING_RFL) {
    return TK_OK;
  }
  // An index defined and dropped in one transaction has no build to start.
  removeFromList(&m_pIxStartList, uiIndexNum);
  return addToList(&m_pIxStopList, uiIndexNum);
}

void F_IndexDb::indexingAfterAbort() {
  freeList(&m_pIxStartList);
  freeList(&m_pIxStopList);
}

// ---------------------------------------------------------------------------
// The seam's calls
// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------
// Its part of a transaction
// ---------------------------------------------------------------------------

RCODE F_IndexDb::commitIndexWrites() {
  RCODE rc = keysCommit(true, true);
  if (rc != TK_OK) {
    ambLogError(rc, "calling keysCommit from commitTrans", nullptr, 0);
    return rc;
  }
  commitIxStateRecords();
  return TK_OK;
}

void F_IndexDb::abortIndexWork(bool bHadChanges) {
  krefCntrlFree();
  if (bHadChanges) {
    indexingAfterAbort();
  }
}

void F_IndexDb::dropKeyRefs() {
  krefCntrlFree();
}

void F_IndexDb::dropBuildPositions() {
  freeIxStateRecords();
}

void F_IndexDb::buildsAfterAbort() {
  indexingAfterAbort();
}
