// Predicate-driven iteration: the walk over the plan's selected predicates,
// the candidates each predicate's plan yields (index keys, node ids, a
// caller's node source), the whole-index scan, and the plan reports.
//
// A candidate is a node the plan found (the key node) and its document.
// The query is then evaluated on that document as a scan would evaluate
// it, except that the step the predicate tests (the source step) accepts
// only the key node. Every step before the source step is walked again
// from the document, which also checks the whole path, positions and
// predicates included. The source step is not restricted when it lies in
// the predicate of a step that has a position (or inside such a step's
// predicate): restricting it would change which nodes count for that
// position. The candidate's document then yields all its results, which
// is still a part of what a scan yields.
#include "ambrox/query/query.h"

#include "ambrox/query/cursors.h"
#include "ambrox/query/indexdb.h"

#include <cstring>

namespace {

// Forward end, backward end and an id that names no node count as the same thing here. idFetch
// relies on this: a plan for a node id that does not exist yields no candidate, while keyFetch
// treats a missing node as damaged data.
bool isEnd(RCODE rc) {
  return rc == TK_ERR_EOF || rc == TK_ERR_BOF || rc == DB_ERR_DOM_NOT_FOUND;
}

// Where the plan walk enters an OR context's own paths: the first (last)
// predicate of its first (last) path that has one.
bool orPathsEntry(OP_CONTEXT *pCtx, bool bForward, CONTEXT_PATH **ppPath, PathPred **ppPred) {
  // Paths without predicates are passed over, and the out parameters are written only when a
  // predicate is found, so a caller must not read them after false.
  for (CONTEXT_PATH *pPath = bForward ? pCtx->pFirstPath : pCtx->pLastPath; pPath;
       pPath = bForward ? pPath->pNext : pPath->pPrev) {
    PathPred *pPred = bForward ? pPath->pFirstPred : pPath->pLastPred;
    if (pPred) {
      *ppPath = pPath;
      *ppPred = pPred;
      return true;
    }
  }
  return false;
}

// The value of a key's first component as a query value; pBuf holds its
// bytes where the vector does not.
RCODE keyValue(F_DataVector *pKey, QueryValue *pVal) {
  // The default case below depends on this clearing, since it returns TK_OK without setting a
  // type.
  memset(pVal, 0, sizeof(*pVal));
  RCODE rc;
  switch (pKey->getDataType(0)) {
  case TEXT_DATA_TYPE: {
    const TKBYTE *puc = nullptr;
    TKUINT uiLen = 0;
    if ((rc = pKey->getUTF8Ptr(0, &puc, &uiLen)) != TK_OK) {
      return rc;
    }
    pVal->eValType = UTF8_VAL;
    // The value borrows the bytes of the key vector. It must not outlive the key or be released,
    // which is why keyFetch calls fqReleaseQueryValue only for values it read from a node.
    pVal->val.pucBuf = const_cast<TKBYTE *>(puc);
    pVal->uiDataLen = uiLen;
    return TK_OK;
  }
  case NUMBER_DATA_TYPE: {
    // Unsigned is tried first, and a number that getUINT64 refuses, such as -5, is read again as
    // signed. An error is returned only when both reads fail.
    rc = pKey->getUINT64(0, &pVal->val.ui64Val);
    if (rc == TK_OK) {
      pVal->eValType = UINT64_VAL;
      return TK_OK;
    }
    if ((rc = pKey->getINT64(0, &pVal->val.i64Val)) != TK_OK) {
      return rc;
    }
    pVal->eValType = INT64_VAL;
    return TK_OK;
  }
  case BINARY_DATA_TYPE:
    pVal->eValType = BINARY_VAL;
    pVal->val.pucBuf = static_cast<TKBYTE *>(const_cast<void *>(pKey->getDataPtr(0)));
    pVal->uiDataLen = pKey->getDataLength(0);
    return TK_OK;
  default:
    return TK_OK; // missing: the comparison fails
  }
}

} // namespace

// ---------------------------------------------------------------------------
// The plan walk
// ---------------------------------------------------------------------------

bool F_Query::descendPlan(OP_CONTEXT *pCtx, bool bForward) {
  // Finds the first predicate at or below pCtx that drives the plan. An intersecting context needs
  // only its selected branch, because every result must satisfy that branch anyway. In an OR
  // context each alternative can bring results of its own, so its children are entered before its
  // own paths. Going forward, an OR with children A and B and an own predicate p is visited as A,
  // B, p, where descendPlan finds A and later climbPlan calls reach B and p.
  for (;;) {
    if (pCtx->bIntersect) {
      if (pCtx->pSelectedChild) {
        pCtx = pCtx->pSelectedChild;
        continue;
      }
      // The four members set here describe one position of the walk and must change together.
      // getStatsAndOptInfo and getIndex save and restore exactly these four.
      if (pCtx->pSelectedPath && pCtx->pSelectedPath->pSelectedPred) {
        m_pCurrContext = pCtx;
        m_pCurrContextPath = pCtx->pSelectedPath;
        m_pCurrPred = pCtx->pSelectedPath->pSelectedPred;
        m_pQueryStats = &m_pCurrPred->OptInfo;
        return true;
      }
      // An intersecting context with nothing selected has no predicate to drive, so the walk goes
      // on above it instead of failing.
      return climbPlan(pCtx, bForward);
    }
    OP_CONTEXT *pChild = bForward ? pCtx->pFirstChild : pCtx->pLastChild;
    if (pChild) {
      pCtx = pChild;
      continue;
    }
    CONTEXT_PATH *pPath = nullptr;
    PathPred *pPred = nullptr;
    if (orPathsEntry(pCtx, bForward, &pPath, &pPred)) {
      m_pCurrContext = pCtx;
      m_pCurrContextPath = pPath;
      m_pCurrPred = pPred;
      m_pQueryStats = &pPred->OptInfo;
      return true;
    }
    return climbPlan(pCtx, bForward);
  }
}

// Leaves pCtx upwards: the next alternative of the OR above, else that OR
// context's own paths, else further up.
bool F_Query::climbPlan(OP_CONTEXT *pCtx, bool bForward) {
  for (;;) {
    OP_CONTEXT *pParent = pCtx->pParent;
    if (!pParent) {
      return false;
    }
    // An intersecting parent is passed without a look at its other children: only the selected one
    // belongs to the plan, and the walk has just left it.
    if (!pParent->bIntersect) {
      OP_CONTEXT *pSib = bForward ? pCtx->pNextSib : pCtx->pPrevSib;
      if (pSib) {
        // The result can be returned as it stands, because descendPlan climbs on from the sibling
        // by itself when that holds no predicate.
        return descendPlan(pSib, bForward);
      }
      CONTEXT_PATH *pPath = nullptr;
      PathPred *pPred = nullptr;
      if (orPathsEntry(pParent, bForward, &pPath, &pPred)) {
        m_pCurrContext = pParent;
        m_pCurrContextPath = pPath;
        m_pCurrPred = pPred;
        m_pQueryStats = &pPred->OptInfo;
        return true;
      }
    }
    pCtx = pParent;
  }
}

// Moves the walk from m_pCurrPred to the next predicate of the plan. Under an OR these are the
// remaining predicates of the same path, then those of the following paths, then whatever
// climbPlan finds above. An intersecting context has one driving predicate, so it is left at once.
// On false the current position is unchanged and still names the last predicate visited.
bool F_Query::nextPlanPred(bool bForward) {
  OP_CONTEXT *pCtx = m_pCurrContext;
  if (!pCtx) {
    return false;
  }
  if (!pCtx->bIntersect) {
    PathPred *pPred = bForward ? m_pCurrPred->pNext : m_pCurrPred->pPrev;
    CONTEXT_PATH *pPath = m_pCurrContextPath;
    // With paths holding {a, b}, {} and {c}, going forward from b passes the empty path and stops
    // at c. The members are written only after a predicate is found, so running off the last path
    // leaves them intact for climbPlan.
    while (!pPred) {
      pPath = bForward ? pPath->pNext : pPath->pPrev;
      if (!pPath) {
        break;
      }
      pPred = bForward ? pPath->pFirstPred : pPath->pLastPred;
    }
    if (pPred) {
      m_pCurrContextPath = pPath;
      m_pCurrPred = pPred;
      m_pQueryStats = &pPred->OptInfo;
      return true;
    }
  }
  return climbPlan(pCtx, bForward);
}

// ---------------------------------------------------------------------------
// Candidates
// ---------------------------------------------------------------------------

RCODE F_Query::setupCurrPredicate(bool bForward) {
  PathPred *pPred = m_pCurrPred;
  // The previous predicate's document and held result are dropped before new marks are set. The
  // duplicate set is not touched by resetQuery, so a document already delivered through one
  // alternative of an OR is recognised when another alternative finds it again.
  resetQuery();
  m_pQueryStats = &pPred->OptInfo;
  RCODE rc;
  if ((rc = queryStatus()) != TK_OK) {
    return rc;
  }
  if (m_pQueryStatus && (rc = m_pQueryStatus->newSource(m_pQueryStats)) != TK_OK) {
    return rc;
  }
  QueryNode *pPathNode = pPred->pXPathNodeList ? pPred->pXPathNodeList->pXPathNode : nullptr;
  // The source step is the last step of the path the predicate tests. A predicate without a path
  // node of its own belongs to the step of the context path itself.
  XPathComponent *pComp =
      pPathNode ? pPathNode->nd.pXPath->pLastComponent : m_pCurrContextPath->pXPathComponent;
  m_pSourceComp = pComp;
  pComp->bIsSource = true;
  pComp->pOptPred = pPred;
  m_pSourceXPathNode = pComp->pXPathNode;
  if (m_pSourceXPathNode) {
    m_pSourceXPathNode->nd.pXPath->bIsSource = true;
    m_pSourceXPathNode->nd.pXPath->pSourceComponent = pComp;
  }
  // Outwards through the steps whose predicates hold the driven path.
  for (XPathComponent *pOwner = pComp->pXPathNode
                                    ? pComp->pXPathNode->nd.pXPath->pFirstComponent->pXPathContext
                                    : nullptr;
       pOwner; pOwner = pOwner->pXPathNode->nd.pXPath->pFirstComponent->pXPathContext) {
    // For a[b/c = 5] the source step is c in the path b/c. The first step of that path points to a
    // as its owner, so a is marked as a source and told that b/c feeds it. The loop repeats this
    // for each enclosing path and ends with m_pSourceXPathNode at the outermost one.
    pOwner->bIsSource = true;
    // The inner path must be stored before the next line replaces m_pSourceXPathNode with the
    // owner's path.
    pOwner->pExprXPathSource = m_pSourceXPathNode;
    m_pSourceXPathNode = pOwner->pXPathNode;
    m_pSourceXPathNode->nd.pXPath->bIsSource = true;
    m_pSourceXPathNode->nd.pXPath->pSourceComponent = pOwner;
  }
  m_bPredStarted = false;
  return nextCandidate(bForward, true);
}

// Asks whether the document is already in the duplicate set, without adding it; testPassed adds a
// document when it passes. Without a set nothing counts as a duplicate. The fetch functions ask
// this early, so that a document already delivered is not evaluated again. TK_ERR_NOT_FOUND is the
// normal answer for a new document, not a failure.
RCODE F_Query::checkDupDoc(TKUINT64 ui64DocId, bool *pbDup) {
  *pbDup = false;
  if (!m_pDupCheckSet) {
    return TK_OK;
  }
  RCODE rc = m_pDupCheckSet->search(&ui64DocId);
  if (rc == TK_ERR_NOT_FOUND) {
    return TK_OK;
  }
  if (rc != TK_OK) {
    return rc;
  }
  *pbDup = true;
  m_pQueryStats->ui64KeyHadDupDoc++;
  return queryStatus();
}

// pCurrDoc = the document of that id (a node the plan names must exist).
RCODE F_Query::docOfNode(IF_DOMNode *pNode, TKUINT64 ui64DocId) {
  RCODE rc;
  TKUINT64 ui64NodeId = 0;
  // An attribute is not asked for its id. ui64NodeId then stays 0 and the document is fetched by
  // its own id below.
  if (pNode && pNode->getNodeType() != ATTRIBUTE_NODE &&
      (rc = pNode->getNodeId(m_pDb, &ui64NodeId)) != TK_OK) {
    return rc;
  }
  // The candidate is itself the document, so it is reused instead of being read again. m_pCurrDoc
  // needs its own reference because nextCandidate releases it separately from the key node.
  if (pNode && ui64NodeId == ui64DocId) {
    pNode->AddRef();
    m_pCurrDoc = pNode;
    return TK_OK;
  }
  rc = m_pDb->getNode(m_uiCollection, ui64DocId, reinterpret_cast<F_DOMNode **>(&m_pCurrDoc));
  if (rc == DB_ERR_DOM_NOT_FOUND) {
    return TK_ERR_DATA_ERROR;
  }
  return rc != TK_OK ? rc : incrNodesRead();
}

// The next key of the predicate's index whose node passes the key test.
RCODE F_Query::keyFetch(bool bForward, bool bFirst, IF_DOMNode **ppNode) {
  // Leaves m_pCurrDoc and *ppNode set for an accepted key. At the end of the range it returns
  // TK_OK with both untouched, and nextCandidate tells the two cases apart by m_pCurrDoc. The
  // tests run from cheap to costly: the duplicate set, the value in the key, the node's value, and
  // only then the read of the document.
  PathPred *pPred = m_pCurrPred;
  FSIndexCursor *pCursor = pPred->pFSIndexCursor;
  const AMBX_OPT_INFO &info = pPred->OptInfo;
  const bool bExists = pPred->eOperator == AMBX_EXISTS_OP;
  F_DataVector key;
  bool bSkip = false;
  RCODE rc;
  for (;;) {
    key.reset();
    if (bFirst) {
      rc = bForward ? pCursor->firstKey(m_pDb, &key) : pCursor->lastKey(m_pDb, &key);
      bFirst = false;
    } else {
      rc = bForward ? pCursor->nextKey(m_pDb, &key, bSkip) : pCursor->prevKey(m_pDb, &key, bSkip);
    }
    // The request to skip holds for one move of the cursor only. Without this reset a later key
    // rejected for another reason, such as a duplicate document, would also skip its equals, which
    // may belong to documents not yet seen.
    bSkip = false;
    if (rc == TK_ERR_EOF || rc == TK_ERR_BOF) {
      return TK_OK;
    }
    if (rc != TK_OK) {
      return rc;
    }
    m_pQueryStats->ui64KeysRead++;
    if ((rc = queryStatus()) != TK_OK) {
      return rc;
    }
    const TKUINT64 ui64DocId = key.getDocumentID();
    bool bDup = false;
    if ((rc = checkDupDoc(ui64DocId, &bDup)) != TK_OK) {
      return rc;
    }
    if (bDup) {
      continue;
    }
    // A value cut short by the component's limit, or a substring that is
    // not the value's start, says nothing about the whole value: its node
    // decides.
    // A component without a value is the key of an empty value (an empty
    // text compares equal to ''), or of a node without one: the node
    // decides too.
    F_VECTOR_ELEMENT *pElm = key.getVectorElement(0);
    // Suppose a component keeps only 'black' of the value 'blackbird'. Testing the key for
    // equality with 'black' would pass although the node's value fails, so such a key is flagged
    // here and tested on the node.
    const bool bPartial = !pElm || !(pElm->uiFlags & VECT_SLOT_HAS_DATA) ||
                          (pElm->uiFlags & (VECT_SLOT_RIGHT_TRUNCATED | VECT_SLOT_LEFT_TRUNCATED));
    // An existence test needs no value: the key being there is enough, so both this comparison and
    // the one on the node are left out for it.
    if (info.bCanCompareOnKey && !bExists && !bPartial) {
      bool bPass = false;
      QueryValue v;
      if ((rc = keyValue(&key, &v)) != TK_OK || (rc = fqPredCompare(pPred, &v, &bPass)) != TK_OK) {
        return rc;
      }
      if (!bPass) {
        // Keys equal to this one fail the same test.
        bSkip = true;
        continue;
      }
    }
    const TKUINT64 ui64NodeId = key.getID(0);
    // A key whose first component carries no node id has no key node to offer and is passed over.
    if (!ui64NodeId) {
      continue;
    }
    IF_DOMNode *pNode = nullptr;
    F_DOMNode **ppFound = reinterpret_cast<F_DOMNode **>(&pNode);
    // An attribute is looked up by an id together with its name id, both of which the key holds;
    // other nodes need the id alone.
    rc = key.isAttr(0) ? m_pDb->getAttribute(m_uiCollection, ui64NodeId, key.getNameId(0), ppFound)
                       : m_pDb->getNode(m_uiCollection, ui64NodeId, ppFound);
    // The index names this node, so its absence means that index and collection disagree. Passing
    // the code on unchanged could be mistaken for an ordinary end of the walk.
    if (rc == DB_ERR_DOM_NOT_FOUND) {
      return TK_ERR_DATA_ERROR;
    }
    // The failure may come from incrNodesRead after a successful lookup, in which case pNode
    // already holds a reference that must go.
    if (rc != TK_OK || (rc = incrNodesRead()) != TK_OK) {
      if (pNode) {
        pNode->Release();
      }
      return rc;
    }
    // The node's value is read when the key could not decide, or when bDoNodeMatch asks for it
    // even though the key passed. A complete, comparable key without that flag is accepted on the
    // key test alone.
    if ((info.bDoNodeMatch || !info.bCanCompareOnKey || bPartial) && !bExists) {
      QueryValue v;
      bool bPass = false;
      if ((rc = fqGetValueFromNode(pNode, 0, &v)) == TK_OK) {
        rc = fqPredCompare(pPred, &v, &bPass);
        fqReleaseQueryValue(&v);
      }
      if (rc != TK_OK) {
        pNode->Release();
        return rc;
      }
      if (!bPass) {
        pNode->Release();
        continue;
      }
    }
    // The key already supplies the document id, so no node is offered for reuse and the document
    // is fetched.
    if ((rc = docOfNode(nullptr, ui64DocId)) != TK_OK) {
      pNode->Release();
      return rc;
    }
    m_pQueryStats->ui64KeysPassed++;
    if ((rc = queryStatus()) != TK_OK) {
      pNode->Release();
      return rc;
    }
    *ppNode = pNode;
    return TK_OK;
  }
}

// The next node of a node-id or document-id plan that passes the meta test.
RCODE F_Query::idFetch(bool bForward, bool bFirst, IF_DOMNode **ppNode) {
  // Yields nodes named directly by id or found through a collection cursor. As in keyFetch, TK_OK
  // with no m_pCurrDoc means that nothing is left.
  PathPred *pPred = m_pCurrPred;
  const AMBX_OPT_INFO &info = pPred->OptInfo;
  const TKUINT uiKind = m_pSourceComp->uiDictNum;
  RCODE rc;
  for (;;) {
    IF_DOMNode *pNode = nullptr;
    if (info.eOptType == QOPT_SINGLE_NODE_ID) {
      // A plan for a single id has one candidate. This also ends the loop when that one node was
      // rejected, because bFirst is false on the second turn.
      if (!bFirst) {
        return TK_OK;
      }
      F_DOMNode **ppFound = reinterpret_cast<F_DOMNode **>(&pNode);
      rc = uiKind == 2 ? m_pDb->getDocument(m_uiCollection, SEARCH_EXACT, info.ui64NodeId, ppFound)
                       : m_pDb->getNode(m_uiCollection, info.ui64NodeId, ppFound);
    } else {
      FSCollectionCursor *pCursor = pPred->pFSCollectionCursor;
      rc = bFirst ? (bForward ? pCursor->firstNode(m_pDb, &pNode, nullptr)
                              : pCursor->lastNode(m_pDb, &pNode, nullptr))
                  : (bForward ? pCursor->nextNode(m_pDb, &pNode, nullptr)
                              : pCursor->prevNode(m_pDb, &pNode, nullptr));
    }
    bFirst = false;
    if (isEnd(rc)) {
      if (pNode) {
        pNode->Release();
      }
      return TK_OK;
    }
    if (rc != TK_OK || (rc = incrNodesRead()) != TK_OK) {
      if (pNode) {
        pNode->Release();
      }
      return rc;
    }
    TKUINT64 ui64DocId = 0;
    // bPass first receives the duplicate answer and is then inverted. A document already in the
    // set gives true, which becomes false, so the value test is skipped and the node released.
    bool bPass = true;
    if ((rc = pNode->getDocumentId(m_pDb, &ui64DocId)) == TK_OK &&
        (rc = checkDupDoc(ui64DocId, &bPass)) == TK_OK) {
      bPass = !bPass;
      if (bPass && pPred->eOperator != AMBX_EXISTS_OP) {
        QueryValue v;
        if ((rc = fqGetValueFromNode(pNode, uiKind, &v)) == TK_OK) {
          rc = fqPredCompare(pPred, &v, &bPass);
        }
      }
    }
    if (rc == TK_OK && bPass) {
      // The node is passed along because it may itself be the document, which saves a second read.
      rc = docOfNode(pNode, ui64DocId);
    }
    if (rc != TK_OK || !bPass) {
      pNode->Release();
      if (rc != TK_OK) {
        return rc;
      }
      continue;
    }
    *ppNode = pNode;
    return TK_OK;
  }
}

// The next node of the step's node source.
RCODE F_Query::sourceFetch(bool bForward, bool bFirst, IF_DOMNode **ppNode) {
  // Takes candidates from the caller's source, which does not know about the duplicate set, so
  // documents already delivered are filtered out here. The value is not compared here; the
  // evaluation of the query on the document decides.
  IF_QueryNodeSource *pSource = m_pCurrPred->pNodeSource;
  RCODE rc;
  for (;;) {
    TKUINT uiRemaining = 0;
    if (m_uiTimeLimit) {
      // Worked out anew on each turn, since a long run of duplicates could otherwise use up the
      // time limit inside this loop.
      const TKUINT uiElapsed = AMB_ELAPSED_TIME(AMB_GET_TIMER(), m_uiStartTime);
      if (uiElapsed >= m_uiTimeLimit) {
        return DB_ERR_TIMEOUT;
      }
      uiRemaining = AMB_TIMER_UNITS_TO_MILLI(m_uiTimeLimit - uiElapsed);
      // A remainder below one millisecond converts to 0, the value also passed when there is no
      // limit at all. It is raised to 1 so that an almost expired call does not look unlimited.
      uiRemaining = uiRemaining ? uiRemaining : 1;
    }
    IF_DOMNode *pNode = nullptr;
    if (bFirst) {
      rc = bForward
               ? pSource->getFirstSourceNode(m_pDb, nullptr, &pNode, uiRemaining, m_pQueryStatus)
               : pSource->getLastSourceNode(m_pDb, nullptr, &pNode, uiRemaining, m_pQueryStatus);
    } else {
      rc = bForward
               ? pSource->getNextSourceNode(m_pDb, nullptr, &pNode, uiRemaining, m_pQueryStatus)
               : pSource->getPrevSourceNode(m_pDb, nullptr, &pNode, uiRemaining, m_pQueryStatus);
    }
    bFirst = false;
    if (rc == TK_ERR_EOF || rc == TK_ERR_BOF) {
      if (pNode) {
        pNode->Release();
      }
      return TK_OK;
    }
    // Success without a node breaks what this loop needs from a source and is reported as a data
    // error. A node handed over together with an error is still released.
    if (rc != TK_OK || !pNode) {
      if (pNode) {
        pNode->Release();
      }
      return rc != TK_OK ? rc : TK_ERR_DATA_ERROR;
    }
    TKUINT64 ui64DocId = 0;
    bool bDup = false;
    if ((rc = pNode->getDocumentId(m_pDb, &ui64DocId)) != TK_OK ||
        (rc = checkDupDoc(ui64DocId, &bDup)) != TK_OK) {
      pNode->Release();
      return rc;
    }
    if (bDup) {
      pNode->Release();
      continue;
    }
    if ((rc = m_pDb->getNode(m_uiCollection, ui64DocId,
                             reinterpret_cast<F_DOMNode **>(&m_pCurrDoc))) != TK_OK) {
      pNode->Release();
      return rc;
    }
    *ppNode = pNode;
    return TK_OK;
  }
}

// The current predicate's next candidate: pCurrDoc and the source step's
// key node, or no pCurrDoc when the predicate is exhausted.
RCODE F_Query::nextCandidate(bool bForward, bool bFirst) {
  // The old document and key node are released before fetching, because the fetch functions leave
  // m_pCurrDoc alone at the end of their range. A stale pointer there would be taken for a new
  // candidate.
  XPathComponent *pComp = m_pSourceComp;
  if (m_pCurrDoc) {
    m_pCurrDoc->Release();
    m_pCurrDoc = nullptr;
  }
  if (pComp->pKeyNode) {
    pComp->pKeyNode->Release();
    pComp->pKeyNode = nullptr;
  }
  pComp->bKeyFilter = false;
  m_bResetAllXPaths = true;
  IF_DOMNode *pNode = nullptr;
  RCODE rc;
  // A node source takes precedence over the predicate's plan type. What is neither a source nor an
  // index plan goes to idFetch.
  if (m_pCurrPred->pNodeSource) {
    rc = sourceFetch(bForward, bFirst, &pNode);
  } else if (m_pCurrPred->OptInfo.eOptType == QOPT_USING_INDEX) {
    rc = keyFetch(bForward, bFirst, &pNode);
  } else {
    rc = idFetch(bForward, bFirst, &pNode);
  }
  m_bPredStarted = true;
  // Three outcomes leave this function: an error with neither document nor key node held, TK_OK
  // without a document when the predicate is exhausted, and TK_OK with both when there is a
  // candidate.
  if (rc != TK_OK || !m_pCurrDoc) {
    if (pNode) {
      pNode->Release();
    }
    if (rc != TK_OK && m_pCurrDoc) {
      m_pCurrDoc->Release();
      m_pCurrDoc = nullptr;
    }
    return rc;
  }
  // A document-id plan names documents: every node of one has its id.
  bool bFilter = !(pComp->eXPathAxis == META_AXIS && pComp->uiDictNum == 2);
  // Take a[b = 5][2] with b as the source step. Restricting b to one key node would let at most
  // one a through the first predicate, so there would never be a second one to count. One
  // enclosing step with a position is enough to turn the filter off for the candidate.
  for (XPathComponent *pOwner = pComp->pXPathNode
                                    ? pComp->pXPathNode->nd.pXPath->pFirstComponent->pXPathContext
                                    : nullptr;
       pOwner && bFilter; pOwner = pOwner->pXPathNode->nd.pXPath->pFirstComponent->pXPathContext) {
    if (pOwner->uiContextPosNeeded || pOwner->pContextPosExpr) {
      bFilter = false;
    }
  }
  // The reference taken by the fetch passes to the source step, and the next call of nextCandidate
  // releases it.
  pComp->pKeyNode = pNode;
  pComp->bKeyFilter = bFilter;
  return TK_OK;
}

// Tells whether a continuing call should evaluate the same candidate again. For a[b = 5]/c one key
// node b can lead to several c, so the candidate is kept. When the source step is the query's last
// step the key node is itself the result, and the next candidate is due. The path query test must
// come first, because the last operand reads the query as a path.
bool F_Query::stayOnCandidate() const {
  return isPathQuery() && !m_bRemoveDups && m_pSourceComp &&
         m_pSourceComp != m_pQuery->nd.pXPath->pLastComponent;
}

// Steps through the plan's candidates from the current one (bFirst: the
// current one has not been evaluated yet).
RCODE F_Query::stepIndexPlan(bool bForward, bool bFirst, TKUINT uiNumToSkip, TKUINT *puiSkipped,
                             IF_DOMNode **ppResult) {
  RCODE rc;
  // On the first call the candidate was set up by firstOfPlan and still has to be evaluated, so
  // fetching here would lose it.
  bool bFetch = !bFirst && !stayOnCandidate();
  for (;;) {
    if (bFetch && (rc = nextCandidate(bForward, false)) != TK_OK) {
      return rc;
    }
    bFetch = true;
    // Runs through predicates without candidates until one has a document. setupCurrPredicate
    // fetches the first candidate itself, so nothing more is fetched inside this loop.
    while (!m_pCurrDoc) {
      if (!nextPlanPred(bForward)) {
        m_eState = bForward ? QUERY_AT_EOF : QUERY_AT_BOF;
        return bForward ? TK_ERR_EOF : TK_ERR_BOF;
      }
      if ((rc = setupCurrPredicate(bForward)) != TK_OK) {
        return rc;
      }
    }
    bool bPassed = false;
    IF_DOMNode *pNode = nullptr;
    rc = evalExpr(nullptr, bForward, true, m_pQuery, &bPassed, &pNode);
    // The evaluation met a deleted node. The paths are reset and, as bFetch is true by now, the
    // loop goes on with the next candidate.
    if (rc == DB_ERR_NODE_DELETED) {
      m_bResetAllXPaths = true;
      continue;
    }
    if (rc != TK_OK) {
      return rc;
    }
    bool bDup = false;
    if ((rc = testPassed(&bPassed, &pNode, &bDup)) != TK_OK) {
      return rc;
    }
    if (bPassed) {
      if (bForward) {
        // The comparison relies on the order of the state values: those below QUERY_AT_FIRST stand
        // for a walk that has not yet delivered going forward.
        m_eState = m_eState < QUERY_AT_FIRST ? QUERY_AT_FIRST : QUERY_POSITIONED;
      } else {
        m_eState = (m_eState == QUERY_NOT_POSITIONED || m_eState == QUERY_AT_EOF)
                       ? QUERY_AT_LAST
                       : QUERY_POSITIONED;
      }
      (*puiSkipped)++;
      // Values 0 and 1 both deliver the next result. With 3, the first two results raise
      // *puiSkipped to 1 and 2 and the loop goes on; the third is returned.
      if (uiNumToSkip < 2 || *puiSkipped >= uiNumToSkip) {
        *ppResult = pNode;
        return TK_OK;
      }
    }
    // A path may find further results in the same candidate.
    if (pNode && !bDup && isPathQuery() && !m_bRemoveDups) {
      bFetch = false;
    }
  }
}

// Starts a pass over the plan from its first or last predicate. The query's own context need not
// be the top one, so the walk begins at the root above it. A plan without a driving predicate ends
// at once, with the state set as after a full pass.
RCODE F_Query::firstOfPlan(bool bForward, TKUINT uiNumToSkip, TKUINT *puiSkipped,
                           IF_DOMNode **ppResult) {
  OP_CONTEXT *pRoot = m_pQuery->pContext;
  while (pRoot->pParent) {
    pRoot = pRoot->pParent;
  }
  if (!descendPlan(pRoot, bForward)) {
    m_eState = bForward ? QUERY_AT_EOF : QUERY_AT_BOF;
    return bForward ? TK_ERR_EOF : TK_ERR_BOF;
  }
  RCODE rc = setupCurrPredicate(bForward);
  if (rc != TK_OK) {
    return rc;
  }
  return stepIndexPlan(bForward, true, uiNumToSkip, puiSkipped, ppResult);
}

// ---------------------------------------------------------------------------
// The whole-index scan
// ---------------------------------------------------------------------------

// pCurrDoc = the document of the next (first) key of the index.
RCODE F_Query::indexScanDoc(bool bForward, bool bFirst) {
  // Released first because docOfNode overwrites m_pCurrDoc without releasing what it held.
  if (m_pCurrDoc) {
    m_pCurrDoc->Release();
    m_pCurrDoc = nullptr;
  }
  F_DataVector key;
  RCODE rc;
  for (;;) {
    key.reset();
    if (bFirst) {
      rc = bForward ? m_pFSIndexCursor->firstKey(m_pDb, &key)
                    : m_pFSIndexCursor->lastKey(m_pDb, &key);
      bFirst = false;
    } else {
      rc = bForward ? m_pFSIndexCursor->nextKey(m_pDb, &key, false)
                    : m_pFSIndexCursor->prevKey(m_pDb, &key, false);
    }
    // The end state is set here, so scan and doFirstOrLast can hand the code back without looking
    // at it.
    if (rc == TK_ERR_EOF) {
      m_eState = QUERY_AT_EOF;
    } else if (rc == TK_ERR_BOF) {
      m_eState = QUERY_AT_BOF;
    }
    if (rc != TK_OK) {
      return rc;
    }
    m_pQueryStats->ui64KeysRead++;
    if ((rc = queryStatus()) != TK_OK) {
      return rc;
    }
    bool bDup = false;
    if ((rc = checkDupDoc(key.getDocumentID(), &bDup)) != TK_OK) {
      return rc;
    }
    // Several keys may belong to one document. Once testPassed has entered it in the duplicate
    // set, its later keys are stepped over here without reading the document.
    if (!bDup) {
      return docOfNode(nullptr, key.getDocumentID());
    }
  }
}

// ---------------------------------------------------------------------------
// Reports
// ---------------------------------------------------------------------------

RCODE F_Query::getStatsAndOptInfo(TKUINT *puiNumOptInfos, AMBX_OPT_INFO **ppOptInfo) {
  *puiNumOptInfos = 0;
  *ppOptInfo = nullptr;
  if (!m_bOptimized) {
    return TK_OK;
  }
  RCODE rc;
  AMBX_OPT_INFO *pInfo = nullptr;
  // These plans have no predicates to walk, so the report is a single copy of m_scanOptInfo.
  if (m_bScan || m_bScanIndex || m_bEmpty) {
    if ((rc = f_alloc(sizeof(AMBX_OPT_INFO), &pInfo)) != TK_OK) {
      return rc;
    }
    *pInfo = m_scanOptInfo;
    *ppOptInfo = pInfo;
    *puiNumOptInfos = 1;
    return TK_OK;
  }
  OP_CONTEXT *pRoot = m_pQuery->pContext;
  while (pRoot->pParent) {
    pRoot = pRoot->pParent;
  }
  // The walk below moves the query's real position. It is saved so that a report taken between two
  // getNext calls does not disturb the iteration.
  OP_CONTEXT *pSaveCtx = m_pCurrContext;
  CONTEXT_PATH *pSavePath = m_pCurrContextPath;
  PathPred *pSavePred = m_pCurrPred;
  AMBX_OPT_INFO *pSaveStats = m_pQueryStats;
  std::vector<TKUINT> counts;
  TKUINT uiTotal = 0;
  rc = TK_OK;
  try {
    // The first pass only counts, because a node source may report any number of entries. An index
    // predicate, a source with 3 entries and another index predicate give counts 1, 3 and 1: five
    // entries are allocated, and the second pass writes at offsets 0, 1 and 4.
    for (bool bMore = descendPlan(pRoot, true); bMore && rc == TK_OK; bMore = nextPlanPred(true)) {
      TKUINT uiCount = 1;
      if (m_pCurrPred->pNodeSource) {
        rc = m_pCurrPred->pNodeSource->getOptInfoCount(m_pDb, &uiCount);
      }
      counts.push_back(uiCount);
      uiTotal += uiCount;
    }
  } catch (...) {
    // A failed push_back is turned into an error code, so the saved position is still restored
    // below.
    rc = TK_ERR_MEM;
  }
  if (rc == TK_OK && uiTotal) {
    rc = f_calloc(sizeof(AMBX_OPT_INFO) * uiTotal, &pInfo);
  }
  if (rc == TK_OK && uiTotal) {
    size_t i = 0;
    TKUINT uiAt = 0;
    for (bool bMore = descendPlan(pRoot, true); bMore && rc == TK_OK && i < counts.size();
         bMore = nextPlanPred(true), i++) {
      if (m_pCurrPred->pNodeSource) {
        if (counts[i]) {
          rc = m_pCurrPred->pNodeSource->getOptInfo(m_pDb, pInfo + uiAt, counts[i]);
        }
      } else {
        pInfo[uiAt] = m_pCurrPred->OptInfo;
      }
      uiAt += counts[i];
    }
  }
  // Restored before the result code is looked at, so that a failure also leaves the iteration
  // where it was.
  m_pCurrContext = pSaveCtx;
  m_pCurrContextPath = pSavePath;
  m_pCurrPred = pSavePred;
  m_pQueryStats = pSaveStats;
  if (rc != TK_OK) {
    if (pInfo) {
      f_free(&pInfo);
    }
    return rc;
  }
  *ppOptInfo = pInfo;
  *puiNumOptInfos = uiTotal;
  return TK_OK;
}

// Reports the index the query uses, planning the query first if need be. An index that was set
// explicitly is returned without touching the database. Scans and empty plans leave 0 with TK_OK.
// The plan walk stops as soon as a second index shows up: predicates using 7, 0 and 7 give 7
// alone, while 7 and 9 give 7 with the multiple flag.
RCODE F_Query::getIndex(IF_Db *pDb, TKUINT *puiIndex, bool *pbHaveMultiple) {
  *puiIndex = 0;
  if (pbHaveMultiple) {
    *pbHaveMultiple = false;
  }
  if (m_bIndexSet) {
    *puiIndex = m_uiIndex;
    return TK_OK;
  }
  RCODE rc = enterCall(pDb, nullptr, true);
  if (rc == TK_OK && !m_bOptimized) {
    rc = optimize();
  }
  if (rc != TK_OK || m_bScan || m_bScanIndex || m_bEmpty) {
    return rc;
  }
  OP_CONTEXT *pRoot = m_pQuery->pContext;
  while (pRoot->pParent) {
    pRoot = pRoot->pParent;
  }
  OP_CONTEXT *pSaveCtx = m_pCurrContext;
  CONTEXT_PATH *pSavePath = m_pCurrContextPath;
  PathPred *pSavePred = m_pCurrPred;
  AMBX_OPT_INFO *pSaveStats = m_pQueryStats;
  for (bool bMore = descendPlan(pRoot, true); bMore && rc == TK_OK; bMore = nextPlanPred(true)) {
    TKUINT uiIndex = m_pCurrPred->OptInfo.uiIxNum;
    bool bMultiple = false;
    if (m_pCurrPred->pNodeSource) {
      // A node source answers for itself, so the number in the predicate's own plan is set aside.
      uiIndex = 0;
      // Leaves the loop instead of returning, so that the saved position is restored.
      if ((rc = m_pCurrPred->pNodeSource->getSourceIndex(m_pDb, &uiIndex, &bMultiple)) != TK_OK) {
        break;
      }
    }
    if (!uiIndex) {
      continue;
    }
    if (!*puiIndex) {
      *puiIndex = uiIndex;
      if (bMultiple) {
        if (pbHaveMultiple) {
          *pbHaveMultiple = true;
        }
        break;
      }
    } else if (uiIndex != *puiIndex || bMultiple) {
      if (pbHaveMultiple) {
        *pbHaveMultiple = true;
      }
      break;
    }
  }
  m_pCurrContext = pSaveCtx;
  m_pCurrContextPath = pSavePath;
  m_pCurrPred = pSavePred;
  m_pQueryStats = pSaveStats;
  return rc;
}
