// Running a planned query: the delivering calls, the scans of a collection
// forwards and backwards, the pass test with duplicate elimination and the
// validator, and the plan report.
#include "ambrox/query/query.h"

#include "ambrox/dom/nodeaccess.h"
#include "ambrox/query/cursors.h"
#include "ambrox/query/indexdb.h"
#include "ambrox/query/queryrset.h"
#include "ambrox/storage/storagesystem.h"

#include <cstring>

namespace {

// Orders document ids for the duplicate set. The bytes are copied out because an entry need not be
// aligned for a 64-bit read. The ids are compared rather than subtracted, since a 64-bit
// difference does not fit the int result.
int compareIds(const void *pv1, const void *pv2, void *) {
  TKUINT64 ui1 = 0, ui2 = 0;
  memcpy(&ui1, pv1, sizeof(ui1));
  memcpy(&ui2, pv2, sizeof(ui2));
  return ui1 < ui2 ? -1 : (ui1 > ui2 ? 1 : 0);
}

} // namespace

// Converts the limit to timer units once, so later checks compare it directly with elapsed timer
// values. A stored limit of 0 means none, and exitCall returns it to 0 after each call.
void F_Query::startTimeLimit(TKUINT uiTimeLimit) {
  m_uiTimeLimit = AMB_MILLI_TO_TIMER_UNITS(uiTimeLimit);
  m_uiStartTime = AMB_GET_TIMER();
}

// The common entry: the caller's node is released, the handle checked.
RCODE F_Query::enterCall(IF_Db *pDb, IF_DOMNode **ppNode, bool bCheckDb) {
  m_pDb = static_cast<F_IndexDb *>(pDb);
  // The caller's node is given up before any check, so *ppNode is null whenever the call fails.
  if (ppNode && *ppNode) {
    (*ppNode)->Release();
    *ppNode = nullptr;
  }
  RCODE rc;
  // Callers that pass false make the same comparison later themselves, so that their position
  // errors are reported first. A query without m_pDatabase is not tied to a database.
  if (bCheckDb && m_pDatabase && m_pDb->m_pDatabase != m_pDatabase) {
    return DB_ERR_Q_OTHER_DATABASE;
  }
  if ((rc = m_pDb->checkState(__FILE__, __LINE__)) != TK_OK) {
    return rc;
  }
  if (m_pDb->getTransType() == AMBX_NO_TRANS) {
    return DB_ERR_NO_TRANS_ACTIVE;
  }
  // The transaction's own abort code is replaced by one common code.
  if ((rc = m_pDb->getAbortRC()) != TK_OK) {
    return DB_ERR_ABORT_TRANS;
  }
  return TK_OK;
}

// The common exit: the previous result goes; a delivered one is held.
RCODE F_Query::exitCall(RCODE rc, IF_DOMNode **ppNode, IF_DOMNode *pResult) {
  // Ends a delivering call. A result is held twice, once as m_pCurrResult and once for the caller
  // if it asked for the node. Without a result the current document is dropped too, so a later
  // getNext cannot continue from a half-finished step.
  if (m_pCurrResult) {
    m_pCurrResult->Release();
    m_pCurrResult = nullptr;
  }
  if (rc == TK_OK && pResult) {
    m_pCurrResult = pResult;
    pResult->AddRef();
    if (ppNode) {
      *ppNode = pResult;
      pResult->AddRef();
    }
  } else if (m_pCurrDoc) {
    m_pCurrDoc->Release();
    m_pCurrDoc = nullptr;
  }
  m_uiTimeLimit = 0;
  return rc;
}

// Makes the set of delivered document ids, with entries as wide as one id. m_pDupCheckSet is
// assigned only after setup has succeeded, because a non-null pointer is taken elsewhere for a
// usable set.
RCODE F_Query::makeDupCheckSet() {
  char szDir[256];
  RCODE rc = ambDupSetDirectory(m_pDb, szDir);
  if (rc != TK_OK) {
    return rc;
  }
  F_DynSearchSet *pSet = f_new F_DynSearchSet;
  if (!pSet) {
    return TK_ERR_MEM;
  }
  pSet->setCompareFunc(compareIds, nullptr);
  if ((rc = pSet->setup(szDir, sizeof(TKUINT64))) != TK_OK) {
    pSet->Release();
    return rc;
  }
  m_pDupCheckSet = pSet;
  return TK_OK;
}

// Counts a candidate the evaluation passed or not: duplicates of documents
// already delivered drop out, the validator has the last word.
RCODE F_Query::testPassed(bool *pbPassed, IF_DOMNode **ppNode, bool *pbDup) {
  RCODE rc;
  bool bCounted = false;
  *pbDup = false;
  const bool bDocQuery = !isPathQuery();
  // Only the building thread evaluates while the query has a store.
  const bool bBuilding = m_pSortResultSet != nullptr;
  if (bDocQuery || m_bRemoveDups) {
    if (*pbPassed) {
      // Made only when a first document passes, so a query without results never needs the set or
      // its directory.
      if (!m_pDupCheckSet && (rc = makeDupCheckSet()) != TK_OK) {
        return rc;
      }
      TKUINT64 ui64Id = 0;
      if ((rc = m_pCurrDoc->getNodeId(m_pDb, &ui64Id)) != TK_OK) {
        return rc;
      }
      // Adding and testing are one step: TK_ERR_EXISTS means the document was delivered before in
      // this pass. A new one makes the document itself the result, replacing whatever node the
      // evaluation found.
      rc = m_pDupCheckSet->addEntry(&ui64Id);
      if (rc == TK_ERR_EXISTS) {
        m_pQueryStats->ui64DupDocsEliminated++;
        *pbDup = true;
        *pbPassed = false;
        bCounted = true;
      } else if (rc != TK_OK) {
        return rc;
      } else {
        *ppNode = m_pCurrDoc;
      }
    }
    if (!*pbDup) {
      m_pQueryStats->ui64DocsRead++;
      bCounted = true;
      if (bBuilding) {
        // The lock guards the counters against threads that use the store while this one is
        // filling it.
        m_pSortResultSet->lock();
        m_ui64RSDocsRead++;
        m_pSortResultSet->unlock();
      }
    }
  }
  // The validator runs after the document has entered the duplicate set. A document it refuses is
  // therefore not offered again when another key or predicate leads to it.
  if (*pbPassed && m_pQueryValidator) {
    if ((rc = m_pQueryValidator->validateNode(m_pDb, *ppNode, pbPassed)) != TK_OK) {
      return rc;
    }
    if (!*pbPassed) {
      m_pQueryStats->ui64NodesFailedValidation++;
      if (bDocQuery || m_bRemoveDups) {
        m_pQueryStats->ui64DocsFailedValidation++;
      }
      bCounted = true;
    }
  }
  if (*pbPassed) {
    m_pQueryStats->ui64DocsPassed++;
    bCounted = true;
    if (bBuilding && (rc = addToResultSet()) != TK_OK) {
      return rc;
    }
  }
  // For a path query that keeps duplicates, an evaluation without a result changes no counter, so
  // there is nothing to report.
  if (!bCounted) {
    return TK_OK;
  }
  if ((rc = queryStatus()) != TK_OK) {
    return rc;
  }
  if (bBuilding && m_pQueryStatus) {
    // The counters are copied under the lock and the callback runs after it is released, so a slow
    // callback does not hold up other users of the store.
    m_pSortResultSet->lock();
    const TKUINT64 ui64Read = m_ui64RSDocsRead;
    const TKUINT64 ui64Added = m_ui64RSDocsAdded;
    m_pSortResultSet->unlock();
    return m_pQueryStatus->resultSetStatus(ui64Read, ui64Added, m_bEntriesInOrder);
  }
  return TK_OK;
}

// The document list's links of a damaged database may lead back to a
// document passed: the scan, whose walk goes on over the calls that
// continue it, would then deliver the same documents for ever. Every
// document entered is fed to a cycle test. A walk starts again when it
// turns, and in another transaction (the list may have changed between).
RCODE F_Query::stepDocumentWalk(bool bForward, bool bStart) {
  // Turning round or changing transaction must clear the history, because documents met again are
  // then legitimate and would look like a cycle.
  if (bStart || bForward != m_bDocumentWalkForward ||
      m_pDb->m_ui64CurrTransID != m_ui64DocumentWalkTrans) {
    m_documentWalk.reset();
    m_bDocumentWalkForward = bForward;
    m_ui64DocumentWalkTrans = m_pDb->m_ui64CurrTransID;
  }
  return ambNodeWalkStep(m_pDb, &m_documentWalk, "a query's walk over documents", m_pCurrDoc);
}

// Scans the collection from pCurrDoc; a counted result moves the state;
// stops at the uiNumToSkip-th result (counted in *puiSkipped).
RCODE F_Query::scan(bool bForward, bool bFirst, TKUINT uiNumToSkip, TKUINT *puiSkipped,
                    IF_DOMNode **ppResult) {
  const bool bPathQuery = isPathQuery();
  const bool bStayInDoc = bPathQuery && !m_bRemoveDups;
  RCODE rc;
  // A continuing call stays in the current document when a path may have more results there.
  // Otherwise that document is finished and the walk moves on first.
  bool bAdvance = !bFirst && !bStayInDoc;
  for (;;) {
    if (bAdvance && m_bScanIndex) {
      if ((rc = indexScanDoc(bForward, false)) != TK_OK) {
        return rc;
      }
      m_bResetAllXPaths = true;
    } else if (bAdvance) {
      IF_DOMNode *pNext = nullptr;
      // The neighbour is asked for before the current document is released, since the link is read
      // from that document. At the end pNext is null and m_pCurrDoc becomes null with it.
      rc = bForward ? m_pCurrDoc->getNextDocument(m_pDb, &pNext)
                    : m_pCurrDoc->getPreviousDocument(m_pDb, &pNext);
      m_pCurrDoc->Release();
      m_pCurrDoc = pNext;
      if (rc == DB_ERR_DOM_NOT_FOUND) {
        m_eState = bForward ? QUERY_AT_EOF : QUERY_AT_BOF;
        return bForward ? TK_ERR_EOF : TK_ERR_BOF;
      }
      if (rc != TK_OK || (rc = stepDocumentWalk(bForward, false)) != TK_OK ||
          (rc = incrNodesRead()) != TK_OK) {
        return rc;
      }
      // The paths still stand in the previous document and must start again in the new one.
      m_bResetAllXPaths = true;
    }
    // Moving on is the default for the next turn. After a deleted node the loop therefore
    // continues with the next document, and only the test at the bottom keeps it in place.
    bAdvance = true;
    bool bPassed = false;
    IF_DOMNode *pNode = nullptr;
    rc = evalExpr(nullptr, bForward, true, m_pQuery, &bPassed, &pNode);
    if (rc == DB_ERR_NODE_DELETED) {
      m_bResetAllXPaths = true;
      continue;
    }
    if (rc != TK_OK) {
      return rc;
    }
    if (bPassed && m_bScanIndex) {
      m_pQueryStats->ui64KeysPassed++;
      if (m_pQueryStatus && (rc = m_pQueryStatus->queryStatus(m_pQueryStats)) != TK_OK) {
        return rc;
      }
    }
    bool bDup = false;
    if ((rc = testPassed(&bPassed, &pNode, &bDup)) != TK_OK) {
      return rc;
    }
    if (bPassed) {
      if (bForward) {
        m_eState = m_eState < QUERY_AT_FIRST ? QUERY_AT_FIRST : QUERY_POSITIONED;
      } else {
        // Going backward, the first result after a fresh start or after the forward end is the
        // last one of the query. A later result only counts as positioned.
        m_eState = (m_eState == QUERY_NOT_POSITIONED || m_eState == QUERY_AT_EOF)
                       ? QUERY_AT_LAST
                       : QUERY_POSITIONED;
      }
      (*puiSkipped)++;
      // Skipping 0 or 1 returns the first result found; skipping 5 counts four results and returns
      // the fifth.
      if (uiNumToSkip < 2 || *puiSkipped >= uiNumToSkip) {
        *ppResult = pNode;
        return TK_OK;
      }
    }
    // A path may have further results in the same document.
    if (bStayInDoc && pNode) {
      bAdvance = false;
    }
  }
}

// Begins a new pass from either end and delivers the uiNumToSkip-th result. It plans the query on
// first use, then chooses between the result store, the plan's predicates, the whole-index scan
// and the document list. Apart from the store, the ways out pass through exitCall, which settles
// the references and clears the time limit.
RCODE F_Query::doFirstOrLast(bool bForward, IF_Db *pDb, IF_DOMNode **ppNode, TKUINT uiTimeLimit,
                             TKUINT *puiSkipped, TKUINT uiNumToSkip) {
  IF_DOMNode *pResult = nullptr;
  RCODE rc = enterCall(pDb, ppNode, true);
  if (rc != TK_OK) {
    goto Exit;
  }
  if (!m_bOptimized && (rc = optimize()) != TK_OK) {
    goto Exit;
  }
  if (m_bEmpty) {
    m_eState = bForward ? QUERY_AT_EOF : QUERY_AT_BOF;
    rc = bForward ? TK_ERR_EOF : TK_ERR_BOF;
    goto Exit;
  }
  // Planning may have made a store: the caller then reads from it.
  if (readsFromResultSet()) {
    // The next and previous calls are used because, unlike the first and last ones, they take a
    // skip count.
    return bForward ? getNextFromResultSet(m_pDb, ppNode, uiTimeLimit, uiNumToSkip, puiSkipped)
                    : getPrevFromResultSet(m_pDb, ppNode, uiTimeLimit, uiNumToSkip, puiSkipped);
  }
  // Each pass starts with an empty duplicate set.
  if (m_pDupCheckSet) {
    m_pDupCheckSet->Release();
    m_pDupCheckSet = nullptr;
  }
  startTimeLimit(uiTimeLimit);
  // Must come before a first document is fetched, because it releases m_pCurrDoc and returns the
  // state to not positioned.
  resetQuery();
  m_pQueryStats = &m_scanOptInfo;
  m_bLastForward = bForward;
  if (!m_bScan && !m_bScanIndex) {
    rc = firstOfPlan(bForward, uiNumToSkip, puiSkipped, &pResult);
    goto Exit;
  }
  if (m_bScanIndex) {
    if ((rc = indexScanDoc(bForward, true)) != TK_OK) {
      goto Exit;
    }
    m_bResetAllXPaths = true;
    rc = scan(bForward, true, uiNumToSkip, puiSkipped, &pResult);
    goto Exit;
  }
  rc = bForward
           ? m_pDb->getFirstDocument(m_uiCollection, reinterpret_cast<F_DOMNode **>(&m_pCurrDoc))
           : m_pDb->getLastDocument(m_uiCollection, reinterpret_cast<F_DOMNode **>(&m_pCurrDoc));
  // An empty collection is a normal end, reported in the same way as running past the last
  // document.
  if (rc == DB_ERR_DOM_NOT_FOUND) {
    m_eState = bForward ? QUERY_AT_EOF : QUERY_AT_BOF;
    rc = bForward ? TK_ERR_EOF : TK_ERR_BOF;
    goto Exit;
  }
  if (rc != TK_OK || (rc = stepDocumentWalk(bForward, true)) != TK_OK ||
      (rc = incrNodesRead()) != TK_OK) {
    goto Exit;
  }
  m_bResetAllXPaths = true;
  m_bLastForward = bForward;
  rc = scan(bForward, true, uiNumToSkip, puiSkipped, &pResult);
Exit:
  return exitCall(rc, ppNode, pResult);
}

RCODE F_Query::getFirst(IF_Db *pDb, IF_DOMNode **ppNode, TKUINT uiTimeLimit) {
  if (readsFromResultSet()) {
    return getFirstFromResultSet(static_cast<F_IndexDb *>(pDb), ppNode, uiTimeLimit);
  }
  TKUINT uiSkipped = 0;
  return doFirstOrLast(true, pDb, ppNode, uiTimeLimit, &uiSkipped, 1);
}

RCODE F_Query::getLast(IF_Db *pDb, IF_DOMNode **ppNode, TKUINT uiTimeLimit) {
  if (readsFromResultSet()) {
    return getLastFromResultSet(static_cast<F_IndexDb *>(pDb), ppNode, uiTimeLimit);
  }
  TKUINT uiSkipped = 0;
  return doFirstOrLast(false, pDb, ppNode, uiTimeLimit, &uiSkipped, 1);
}

// Continues in the given direction. A query not yet positioned, or standing at the opposite end,
// starts a new pass: getPrev after the forward end delivers the last result, and getNext after the
// backward end the first.
RCODE F_Query::doNextOrPrev(bool bForward, IF_Db *pDb, IF_DOMNode **ppNode, TKUINT uiTimeLimit,
                            TKUINT uiNumToSkip, TKUINT *puiNumSkipped) {
  TKUINT uiSkipped = 0;
  IF_DOMNode *pResult = nullptr;
  RCODE rc;
  const bool bStartAfresh = bForward
                                ? (m_eState == QUERY_NOT_POSITIONED || m_eState == QUERY_AT_BOF)
                                : (m_eState == QUERY_NOT_POSITIONED || m_eState == QUERY_AT_EOF);
  if (bStartAfresh) {
    rc = doFirstOrLast(bForward, pDb, ppNode, uiTimeLimit, &uiSkipped, uiNumToSkip);
    if (puiNumSkipped) {
      *puiNumSkipped = uiSkipped;
    }
    return rc;
  }
  if ((rc = enterCall(pDb, ppNode, false)) != TK_OK) {
    goto Exit;
  }
  if (m_eState == (bForward ? QUERY_AT_EOF : QUERY_AT_BOF)) {
    rc = bForward ? TK_ERR_EOF : TK_ERR_BOF;
    goto Exit;
  }
  // An earlier call that failed has dropped the document or the result, so there is no place to
  // continue from and the caller must start again.
  if (!m_pCurrResult || !m_pCurrDoc) {
    rc = DB_ERR_Q_NOT_POSITIONED;
    goto Exit;
  }
  // Turning round: the results behind are delivered again, so the
  // documents already delivered must not count as duplicates.
  if (bForward != m_bLastForward && m_pDupCheckSet) {
    m_pDupCheckSet->Release();
    m_pDupCheckSet = nullptr;
  }
  if (m_pDatabase && m_pDb->m_pDatabase != m_pDatabase) {
    rc = DB_ERR_Q_OTHER_DATABASE;
    goto Exit;
  }
  startTimeLimit(uiTimeLimit);
  m_bLastForward = bForward;
  // m_pQueryStats is set again only for scans; a plan walk keeps pointing to the statistics of its
  // current predicate.
  if (m_bScan || m_bScanIndex) {
    m_pQueryStats = &m_scanOptInfo;
    rc = scan(bForward, false, uiNumToSkip, &uiSkipped, &pResult);
  } else {
    rc = stepIndexPlan(bForward, false, uiNumToSkip, &uiSkipped, &pResult);
  }
Exit:
  if (puiNumSkipped) {
    *puiNumSkipped = uiSkipped;
  }
  return exitCall(rc, ppNode, pResult);
}

RCODE F_Query::getNext(IF_Db *pDb, IF_DOMNode **ppNode, TKUINT uiTimeLimit, TKUINT uiNumToSkip,
                       TKUINT *puiNumSkipped) {
  if (readsFromResultSet()) {
    return getNextFromResultSet(static_cast<F_IndexDb *>(pDb), ppNode, uiTimeLimit, uiNumToSkip,
                                puiNumSkipped);
  }
  return doNextOrPrev(true, pDb, ppNode, uiTimeLimit, uiNumToSkip, puiNumSkipped);
}

RCODE F_Query::getPrev(IF_Db *pDb, IF_DOMNode **ppNode, TKUINT uiTimeLimit, TKUINT uiNumToSkip,
                       TKUINT *puiNumSkipped) {
  if (readsFromResultSet()) {
    return getPrevFromResultSet(static_cast<F_IndexDb *>(pDb), ppNode, uiTimeLimit, uiNumToSkip,
                                puiNumSkipped);
  }
  return doNextOrPrev(false, pDb, ppNode, uiTimeLimit, uiNumToSkip, puiNumSkipped);
}

// Hands out the held result again without moving. Success leaves the document and result in place,
// while any error in this path drops both, so a positioned query then answers getNext with
// DB_ERR_Q_NOT_POSITIONED.
RCODE F_Query::getCurrent(IF_Db *pDb, IF_DOMNode **ppNode) {
  if (readsFromResultSet()) {
    return getCurrentFromResultSet(static_cast<F_IndexDb *>(pDb), ppNode);
  }
  RCODE rc = enterCall(pDb, ppNode, false);
  if (rc == TK_OK) {
    if (m_eState == QUERY_NOT_POSITIONED || m_eState == QUERY_AT_BOF) {
      rc = TK_ERR_BOF;
    } else if (m_eState == QUERY_AT_EOF) {
      rc = TK_ERR_EOF;
    } else if (m_pDatabase && m_pDb->m_pDatabase != m_pDatabase) {
      rc = DB_ERR_Q_OTHER_DATABASE;
    } else if (!m_pCurrResult) {
      rc = DB_ERR_Q_NOT_POSITIONED;
    } else {
      if (ppNode) {
        *ppNode = m_pCurrResult;
        m_pCurrResult->AddRef();
      }
      return TK_OK;
    }
  }
  if (m_pCurrDoc) {
    m_pCurrDoc->Release();
    m_pCurrDoc = nullptr;
  }
  if (m_pCurrResult) {
    m_pCurrResult->Release();
    m_pCurrResult = nullptr;
  }
  return rc;
}

// Returns the query to the unpositioned state but keeps the plan and the duplicate set. The set
// must survive because setupCurrPredicate calls this between the predicates of one pass;
// doFirstOrLast discards it when a new pass begins.
void F_Query::resetQuery() {
  releaseEvalState();
  m_eState = QUERY_NOT_POSITIONED;
  if (m_pCurrDoc) {
    m_pCurrDoc->Release();
    m_pCurrDoc = nullptr;
  }
  if (m_pCurrResult) {
    m_pCurrResult->Release();
    m_pCurrResult = nullptr;
  }
}

// Releases the array handed out by getStatsAndOptInfo. A null array, as returned for a query not
// yet planned, is accepted, and the caller's pointer is null afterwards.
void F_Query::freeStatsAndOptInfo(AMBX_OPT_INFO **ppOptInfo) {
  if (*ppOptInfo) {
    f_free(ppOptInfo);
  }
  *ppOptInfo = nullptr;
}
