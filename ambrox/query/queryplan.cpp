// Plan choice: each predicate is priced by the cursor that would serve it
// (an index's key range, a node-id range, a caller's node source); an AND
// context keeps its cheapest alternative, an OR context needs all of its
// alternatives; a context without a plan is scanned.
//
// An index component serves a predicate only when every value the
// predicate accepts lies in the key range built for it; otherwise a plan
// would return fewer nodes than a scan. So components whose keys collate
// under other rules, hold single words or substrings, or whose data type
// does not take the predicate's kind of value are not priced, and text
// components take no ordering ranges (key order is collation bytes first,
// while comparisons go character by character).
#include "ambrox/query/query.h"

#include "ambrox/dom/dict.h"
#include "ambrox/dom/nametable.h"
#include "ambrox/query/cursors.h"
#include "ambrox/query/indexdb.h"

#include <cstring>

namespace {

// The state before pricing, and the result when pricing finds nothing. hasPlan() recognizes it by
// the option type, not by the cost.
void noPlan(PathPred *pPred) {
  memset(&pPred->OptInfo, 0, sizeof(pPred->OptInfo));
  pPred->OptInfo.eOptType = QOPT_FULL_COLLECTION_SCAN;
  pPred->OptInfo.uiCost = QOPT_NO_PLAN_COST;
}

// QOPT_NONE counts as a plan here, because optimizePredicate uses it for a node source.
bool hasPlan(const PathPred *pPred) {
  return pPred->OptInfo.eOptType != QOPT_FULL_COLLECTION_SCAN;
}

bool isNumberKind(QueryValueTypes e) {
  return e == UINT_VAL || e == UINT64_VAL || e == INT_VAL || e == INT64_VAL;
}

// Whether a component of this data type can hold a value of this kind.
bool kindFits(TKUINT uiDataType, const QueryValue *pVal) {
  // An open bound or an operator without a value puts no demand on the data type.
  if (!pVal) {
    return true;
  }
  switch (uiDataType) {
  case TEXT_DATA_TYPE:
    return pVal->eValType == UTF8_VAL;
  case NUMBER_DATA_TYPE:
    return isNumberKind(pVal->eValType);
  case BINARY_DATA_TYPE:
    return pVal->eValType == BINARY_VAL;
  default:
    return false;
  }
}

// Whether the key range of pIcd holds every value pPred accepts.
bool componentServes(const ICD *pIcd, const PathPred *pPred) {
  const TKUINT uiFlags = pIcd->icdFlags;
  const eQueryOperators eOp = pPred->eOperator;
  if (uiFlags & ICD_ON_PRESENCE) {
    return true; // every node of the name has its key
  }
  if (uiFlags & ICD_ON_EACHWORD) {
    return false;
  }
  if ((uiFlags & ICD_ON_SUBSTRING) && eOp != AMBX_MATCH_OP) {
    return false;
  }
  // Exists accepts any value, so the data type and the comparison rules below do not matter for
  // it.
  if (eOp == AMBX_EXISTS_OP) {
    return true;
  }
  if (uiFlags & ICD_ON_METAPHONE) {
    // Sound codes of words: only a sound-alike text finds its values.
    return eOp == AMBX_APPROX_EQ_OP && pPred->pFromValue && pPred->pFromValue->eValType == UTF8_VAL;
  }
  const TKUINT uiType = uiFlags & ICD_DATA_TYPE_MASK;
  if (!kindFits(uiType, pPred->pFromValue) || !kindFits(uiType, pPred->pUntilValue)) {
    return false;
  }
  if (uiType == TEXT_DATA_TYPE) {
    // Case is masked out, so a component that ignores case can still serve a case-sensitive
    // predicate. priceIndexComponent then has the node itself compared.
    if ((pIcd->compareRules & ~COMPARE_CASE_INSENSITIVE) !=
        (pPred->uiCompareRules & ~COMPARE_CASE_INSENSITIVE)) {
      return false;
    }
    // Equality arrives as a range whose two bounds are the same QueryValue object. The test
    // compares pointers, so two separate bounds with equal text still count as an ordering range
    // and are refused.
    if (eOp == AMBX_RANGE_OP && (!pPred->pFromValue || pPred->pFromValue != pPred->pUntilValue)) {
      return false;
    }
  }
  return true;
}

// The step before pComp on the way up: the previous step of its path, or
// the step whose predicate holds the path.
XPathComponent *stepBefore(XPathComponent *pComp) {
  return pComp->pPrev ? pComp->pPrev : pComp->pXPathContext;
}

} // namespace

// Drops whatever plan the predicate holds. The pointers are set to null, so calling it again, as
// repricing does, has no effect. The cost and type in OptInfo stay as they were.
void F_Query::releasePredPlan(PathPred *pPred) {
  if (pPred->pFSIndexCursor) {
    pPred->pFSIndexCursor->Release();
    pPred->pFSIndexCursor = nullptr;
  }
  if (pPred->pFSCollectionCursor) {
    pPred->pFSCollectionCursor->Release();
    pPred->pFSCollectionCursor = nullptr;
  }
  if (pPred->pNodeSource) {
    pPred->pNodeSource->releaseResources();
    pPred->pNodeSource->Release();
    pPred->pNodeSource = nullptr;
  }
}

// Goes through m_pricedPreds rather than the selected plan, so predicates that were priced but not
// chosen give up their cursors too. optimizePredicate adds them again when they are next priced.
void F_Query::releasePlan() {
  for (PathPred *pPred : m_pricedPreds) {
    releasePredPlan(pPred);
  }
  m_pricedPreds.clear();
  if (m_pFSIndexCursor) {
    m_pFSIndexCursor->Release();
    m_pFSIndexCursor = nullptr;
  }
  m_pCurrContext = nullptr;
  m_pCurrContextPath = nullptr;
  m_pCurrPred = nullptr;
  m_pSourceXPathNode = nullptr;
  m_pSourceComp = nullptr;
  m_bPredStarted = false;
  m_planIndexes.clear();
}

// Closes the trees but keeps the cursor objects and the plan; the references are given up later by
// releasePlan. The list pointers are only cleared here, and the neighbours' links are not changed.
void F_Query::detachFromDatabase() {
  for (PathPred *pPred : m_pricedPreds) {
    if (pPred->pFSIndexCursor) {
      pPred->pFSIndexCursor->closeBTree();
    }
    if (pPred->pFSCollectionCursor) {
      pPred->pFSCollectionCursor->closeBTree();
    }
  }
  if (m_pFSIndexCursor) {
    m_pFSIndexCursor->closeBTree();
  }
  m_pDatabase = nullptr;
  m_pNextQuery = m_pPrevQuery = nullptr;
  m_bLinked = false;
}

// A META_AXIS predicate on node ids or document ids.
RCODE F_Query::priceMetaPredicate(XPathComponent *pComp, PathPred *pPred) {
  const TKUINT uiKind = pComp->uiDictNum;
  // Returning TK_OK without touching OptInfo means no plan, since optimizePredicate has already
  // called noPlan. A forced index rules out id lookups, because the plan may then use only that
  // index.
  if ((uiKind != 1 && uiKind != 2) || (m_bIndexSet && m_uiIndex)) {
    return TK_OK;
  }
  AMBX_OPT_INFO &info = pPred->OptInfo;
  const QueryValue *pFrom = pPred->pFromValue;
  const QueryValue *pUntil = pPred->pUntilValue;
  if (pPred->eOperator == AMBX_APPROX_EQ_OP) {
    if (!pFrom || pFrom->eValType != UINT64_VAL) {
      return TK_OK;
    }
    // A single id needs no cursor and no estimate: both ends get the same id and the cost is the
    // lowest used, 1.
    info.eOptType = QOPT_SINGLE_NODE_ID;
    info.uiCost = 1;
    info.ui64NodeId = info.ui64EndNodeId = pFrom->val.ui64Val;
    info.bMustVerifyPath = true;
    return TK_OK;
  }
  // A range needs both bounds, and numbers: one bound gives no id range,
  // and a value of another kind fails when it is evaluated.
  if (pPred->eOperator != AMBX_RANGE_OP || !pFrom || !pUntil || pFrom->eValType != UINT64_VAL ||
      pUntil->eValType != UINT64_VAL) {
    return TK_OK;
  }
  // The bounds are turned into inclusive ones: above 10 and below 20 becomes 11 to 19, and above 4
  // and below 6 becomes the single id 5.
  TKUINT64 ui64First = pFrom->val.ui64Val;
  TKUINT64 ui64Last = pUntil->val.ui64Val;
  if (!pPred->bInclFrom) {
    // Nothing lies above the largest id, and adding 1 would wrap to 0 and turn an empty range into
    // a full one.
    if (ui64First == ~static_cast<TKUINT64>(0)) {
      return TK_OK;
    }
    ui64First++;
  }
  if (!pPred->bInclUntil) {
    // Likewise nothing lies below 0, and subtracting 1 would wrap to the largest id.
    if (!ui64Last) {
      return TK_OK;
    }
    ui64Last--;
  }
  if (ui64First > ui64Last) {
    return TK_OK; // no id can match: the scan finds nothing either
  }
  info.ui64NodeId = ui64First;
  info.ui64EndNodeId = ui64Last;
  info.bMustVerifyPath = true;
  if (ui64First == ui64Last) {
    info.eOptType = QOPT_SINGLE_NODE_ID;
    info.uiCost = 1;
    return TK_OK;
  }
  FSCollectionCursor *pCursor = f_new FSCollectionCursor;
  if (!pCursor) {
    return TK_ERR_MEM;
  }
  TKUINT uiKeys = 0, uiSecond = 0;
  bool bEstimated = false;
  RCODE rc = pCursor->setupRange(m_pDb, m_uiCollection, uiKind == 2, ui64First, ui64Last, &uiKeys,
                                 &uiSecond, &bEstimated);
  // The predicate does not own the cursor yet, so it is released here; after the assignment below,
  // releasePredPlan is responsible for it.
  if (rc != TK_OK) {
    pCursor->Release();
    return rc;
  }
  pPred->pFSCollectionCursor = pCursor;
  info.eOptType = QOPT_NODE_ID_RANGE;
  // An estimate of no keys still costs 1, the same as a single lookup, so a plan never has cost 0
  // here.
  info.uiCost = uiKeys ? uiKeys : 1;
  return TK_OK;
}

// Prices one index component for the predicate: *ppCursor and *pInfo get
// the plan, or *ppCursor stays null when the component cannot serve it.
RCODE F_Query::priceIndexComponent(XPathComponent *pComp, PathPred *pPred, ICD *pIcd,
                                   FSIndexCursor **ppCursor, AMBX_OPT_INFO *pInfo) {
  *ppCursor = nullptr;
  IXD *pIxd = pIcd->ixd;
  // Only the leading key component gives a contiguous key range for its value; for a later one the
  // matching keys are spread over the whole index.
  if (pIcd->keyComponent != 1 || !pIxd) {
    return TK_OK;
  }
  // Where a later required component is missing no key exists, so a plan on this index would miss
  // nodes that a scan finds.
  for (ICD *pLater = pIcd->nextKeyOrContext; pLater; pLater = pLater->nextKeyOrContext) {
    if (pLater->keyComponent && (pLater->icdFlags & ICD_REQUIRED)) {
      return TK_OK;
    }
  }
  // The index must cover this collection and be online, or it may lack keys for existing nodes.
  // With a forced index, all others drop out here.
  if (pIxd->collectionNum != m_uiCollection ||
      (pIxd->ixdFlags & IXD_STATE_MASK) != IXD_STATE_ONLINE ||
      (m_bIndexSet && pIxd->indexNum != m_uiIndex)) {
    return TK_OK;
  }
  if (!componentServes(pIcd, pPred)) {
    return TK_OK;
  }

  // The component's ancestors against the path, backwards.
  bool bMustVerifyPath = pComp->pExpr != nullptr;
  // Example: component B under A under the root, and path /A/B. The first pass matches A with the
  // step before B, the second matches the root tag with the step before A, and pCur ends on the
  // root step. Any mismatch leaves *ppCursor null.
  XPathComponent *pCur = pComp;
  for (ICD *pAnc = pIcd->parent; pAnc; pAnc = pAnc->parent) {
    // A self step stands for the step before it.
    while (pCur->eXPathAxis == SELF_AXIS) {
      // The self step must not narrow the step before it: a different node type or name would be
      // lost when pCur moves on, so such a path is not served.
      XPathComponent *pPrev = stepBefore(pCur);
      if (!pPrev ||
          (pCur->eNodeType != AMBX_ANY_NODE_TYPE && pCur->eNodeType != pPrev->eNodeType) ||
          (pCur->uiDictNum && pCur->uiDictNum != pPrev->uiDictNum)) {
        return TK_OK;
      }
      pCur = pPrev;
      bMustVerifyPath = bMustVerifyPath || pCur->pExpr;
    }
    // The index has keys only below this ancestor. Unless the path guarantees the same direct
    // parent, through a child or attribute axis, matching nodes elsewhere would have no key.
    XPathComponent *pPrev = stepBefore(pCur);
    if (pAnc->dictNum == ELM_ROOT_TAG) {
      if (!pPrev || pPrev->eXPathAxis != ROOT_AXIS ||
          (pCur->eXPathAxis != CHILD_AXIS && pCur->eXPathAxis != ATTRIBUTE_AXIS)) {
        return TK_OK;
      }
    } else if ((pCur->eXPathAxis != CHILD_AXIS && pCur->eXPathAxis != ATTRIBUTE_AXIS) || !pPrev ||
               pPrev->eNodeType != ELEMENT_NODE || pPrev->uiDictNum != pAnc->dictNum ||
               (pAnc->icdFlags & ICD_ATTRIBUTE)) {
      return TK_OK;
    }
    pCur = pPrev;
    // Expressions on the steps passed are not covered by the key, so the path has to be checked
    // for each node found.
    bMustVerifyPath = bMustVerifyPath || pCur->pExpr;
  }
  // Steps are left that the index definition did not confirm, or the path is anchored at the root;
  // either way the key alone does not prove the path.
  if (stepBefore(pCur) || pCur->eXPathAxis == ROOT_AXIS) {
    bMustVerifyPath = true;
  }

  // The key decides on its own only when its value is compared under the
  // predicate's rules.
  bool bCanCompare = true;
  // A presence key tells that the node exists but not its value, so any operator other than exists
  // needs the node.
  if ((pIcd->icdFlags & ICD_ON_PRESENCE) && pPred->eOperator != AMBX_EXISTS_OP) {
    bCanCompare = false;
  }
  if ((pIcd->icdFlags & ICD_DATA_TYPE_MASK) == TEXT_DATA_TYPE &&
      !(pIcd->icdFlags & ICD_ON_PRESENCE)) {
    const bool bPredNoCase = (pPred->uiCompareRules & COMPARE_CASE_INSENSITIVE) != 0;
    const bool bIcdNoCase = (pIcd->compareRules & COMPARE_CASE_INSENSITIVE) != 0;
    // A key that ignores case finds "SMITH" for a predicate that wants exactly "Smith", so the
    // text of the node must decide.
    if ((bIcdNoCase && !bPredNoCase) || (pIcd->compareRules & ~COMPARE_CASE_INSENSITIVE) !=
                                            (pPred->uiCompareRules & ~COMPARE_CASE_INSENSITIVE)) {
      bCanCompare = false;
    }
  }

  RCODE rc;
  FSIndexCursor *pCursor = nullptr;
  TKUINT64 ui64Cost = QOPT_NO_PLAN_COST;
  bool bDoNodeMatch = true;
  if ((pIcd->icdFlags & ICD_ON_METAPHONE) && pPred->eOperator == AMBX_APPROX_EQ_OP) {
    // One sound code at a time: any word of the text finds a superset of
    // the values, so the cheapest code serves.
    const QueryValue *pVal = pPred->pFromValue;
    IF_PosIStream *pText = nullptr;
    // The last byte counted in uiDataLen is left out of the stream. A length of 0 stays 0 instead
    // of wrapping to a huge one.
    if ((rc = AmbOpenBufferIStream(reinterpret_cast<const char *>(pVal->val.pucBuf),
                                   pVal->uiDataLen ? pVal->uiDataLen - 1 : 0, &pText)) != TK_OK) {
      return rc;
    }
    for (;;) {
      TKUINT uiCode = 0, uiAlt = 0;
      rc = f_getNextMetaphone(pText, &uiCode, &uiAlt);
      // End of text is the normal way out. It stays in rc and is told apart from real errors once
      // the stream has been released.
      if (rc == TK_ERR_EOF) {
        break;
      }
      if (rc != TK_OK) {
        break;
      }
      QueryValue code;
      memset(&code, 0, sizeof(code));
      code.eValType = UINT64_VAL;
      // The primary code even when it is 0: keys hold each word's primary
      // code, so the alternative one would miss them.
      code.val.ui64Val = uiCode;
      (void)uiAlt;
      // A copy is changed, so the caller's predicate keeps its text value. Both bounds point at
      // the one code, which makes it an inclusive single-value lookup.
      PathPred codePred = *pPred;
      codePred.pFromValue = codePred.pUntilValue = &code;
      codePred.bInclFrom = codePred.bInclUntil = true;
      FSIndexCursor *pTry = f_new FSIndexCursor;
      if (!pTry) {
        rc = TK_ERR_MEM;
        break;
      }
      bool bMatch = true, bCmp = false, bEst = false;
      TKUINT uiKeys = 0, uiSecond = 0;
      if ((rc = pTry->setupKeys(m_pDb, pIxd, &codePred, &bMatch, &bCmp, &uiKeys, &uiSecond,
                                &bEst)) != TK_OK) {
        pTry->Release();
        break;
      }
      TKUINT64 ui64Try = static_cast<TKUINT64>(uiKeys) + uiSecond;
      ui64Try = ui64Try ? ui64Try : 1;
      // At most one cursor is kept: if codes cost 40 and then 12, the first cursor is released and
      // the second stays, provided 40 was not already good enough to end the loop. Equal costs
      // keep the earlier one.
      if (ui64Try < ui64Cost) {
        if (pCursor) {
          pCursor->Release();
        }
        pCursor = pTry;
        ui64Cost = ui64Try;
      } else {
        pTry->Release();
      }
      if (ui64Cost < QOPT_GOOD_ENOUGH_COST) {
        break;
      }
    }
    pText->Release();
    // The loop ends with TK_OK when a cheap code was found and with TK_ERR_EOF when the text ran
    // out; anything else is a failure, and the best cursor so far must be released.
    if (rc != TK_OK && rc != TK_ERR_EOF) {
      if (pCursor) {
        pCursor->Release();
      }
      return rc;
    }
    // A matching code only shows that one word sounds alike, so the full predicate is always
    // tested on the node.
    bCanCompare = false;
    bDoNodeMatch = true;
    if (!pCursor) {
      return TK_OK; // no word: no code to look up
    }
  } else {
    pCursor = f_new FSIndexCursor;
    if (!pCursor) {
      return TK_ERR_MEM;
    }
    bool bCmp = false, bEst = false;
    TKUINT uiKeys = 0, uiSecond = 0;
    // Besides the estimates, setupKeys reports whether nodes must still be matched and whether the
    // key can be compared; both answers are combined with the findings above.
    rc = pCursor->setupKeys(m_pDb, pIxd, pPred, &bDoNodeMatch, &bCmp, &uiKeys, &uiSecond, &bEst);
    if (rc == DB_ERR_BAD_QUERY_OPERATOR) {
      pCursor->Release();
      return TK_OK; // a bound this component cannot hold: not this way
    }
    if (rc != TK_OK) {
      pCursor->Release();
      return rc;
    }
    bCanCompare = bCanCompare && bCmp;
    // If the key cannot decide, the node must, whatever setupKeys reported.
    bDoNodeMatch = bDoNodeMatch || !bCanCompare;
    // The two estimates are added as 64-bit values, and a total of 0 is raised to 1.
    ui64Cost = static_cast<TKUINT64>(uiKeys) + uiSecond;
    ui64Cost = ui64Cost ? ui64Cost : 1;
  }

  // The plan is written only after the calls that can fail, so on every earlier return *ppCursor
  // is still null. From here the caller owns the cursor.
  memset(pInfo, 0, sizeof(*pInfo));
  pInfo->eOptType = QOPT_USING_INDEX;
  pInfo->uiCost = ui64Cost;
  pInfo->uiIxNum = pIxd->indexNum;
  pInfo->bMustVerifyPath = bMustVerifyPath;
  pInfo->bDoNodeMatch = bDoNodeMatch;
  pInfo->bCanCompareOnKey = bCanCompare;
  TKUINT uiNameSize = sizeof(pInfo->szIxName);
  // The name is only informative: if the lookup fails it is left empty and the plan still stands.
  if (ambGetDictionaryName(m_pDb, false, ELM_INDEX_TAG, pIxd->indexNum, pInfo->szIxName,
                           &uiNameSize, nullptr, nullptr) != TK_OK) {
    pInfo->szIxName[0] = 0;
  }
  pInfo->szIxName[sizeof(pInfo->szIxName) - 1] = 0;
  *ppCursor = pCursor;
  return TK_OK;
}

// Prices one predicate from scratch and leaves its cheapest plan in OptInfo and the matching
// cursor. TK_OK with hasPlan() false is a normal result and means that only a scan can serve it;
// an error code means pricing itself failed.
RCODE F_Query::optimizePredicate(XPathComponent *pComp, PathPred *pPred) {
  RCODE rc;
  // The old cursors go first, because noPlan overwrites only OptInfo and would leave them attached
  // to a predicate without a plan.
  releasePredPlan(pPred);
  noPlan(pPred);
  try {
    // The predicate is recorded once, before it can own anything, so releasePlan finds it even
    // when a later step fails. An exception from the vector becomes TK_ERR_MEM.
    bool bKnown = false;
    for (PathPred *p : m_pricedPreds) {
      bKnown = bKnown || p == pPred;
    }
    if (!bKnown) {
      m_pricedPreds.push_back(pPred);
    }
  } catch (...) {
    return TK_ERR_MEM;
  }

  // A node source is asked before the tests for negation, because it receives bNotted and decides
  // for itself whether it can serve the predicate.
  if (pComp->pNodeSource) {
    TKUINT uiCost = 0;
    bool bMustScan = false;
    if ((rc = pComp->pNodeSource->searchCost(m_pDb, pPred->bNotted, &uiCost, &bMustScan)) !=
        TK_OK) {
      return rc;
    }
    if (bMustScan) {
      return TK_OK;
    }
    // The predicate takes its own reference, which releasePredPlan gives back; the step keeps its
    // own pointer.
    pPred->pNodeSource = pComp->pNodeSource;
    pPred->pNodeSource->AddRef();
    pPred->OptInfo.eOptType = QOPT_NONE;
    pPred->OptInfo.uiCost = uiCost;
    return TK_OK;
  }
  // A predicate under a negated path (its own, or the path of a step
  // whose predicate holds it) says what must not be there.
  pPred->pContextNode = pComp->pXPathNode;
  // The key range would find the nodes that match, while a negated predicate wants the others, so
  // it keeps no plan.
  if (pPred->bNotted) {
    return TK_OK;
  }
  // Climbs from the step to its path, and from there to the step whose predicate holds that path,
  // until a path has no holder.
  for (XPathComponent *pStep = pComp; pStep;
       pStep = pStep->pXPathNode ? pStep->pXPathNode->nd.pXPath->pFirstComponent->pXPathContext
                                 : nullptr) {
    if (pStep->pXPathNode && pStep->pXPathNode->bNotted) {
      return TK_OK;
    }
  }
  if (pComp->eXPathAxis == META_AXIS) {
    return priceMetaPredicate(pComp, pPred);
  }
  // Index components are found through the definition of a named element or attribute; a step
  // without a name or of another node type has no definition to look up.
  if (!pComp->uiDictNum ||
      (pComp->eNodeType != ELEMENT_NODE && pComp->eNodeType != ATTRIBUTE_NODE)) {
    return TK_OK;
  }
  F_AttrElmInfo defInfo;
  rc = pComp->eNodeType == ELEMENT_NODE
           ? m_pDb->m_pDict->getElement(m_pDb, pComp->uiDictNum, &defInfo)
           : m_pDb->m_pDict->getAttribute(m_pDb, pComp->uiDictNum, &defInfo);
  if (rc != TK_OK) {
    return rc;
  }
  FSIndexCursor *pBest = nullptr;
  // The loop relies on key components standing at the front of the chain: the first one with
  // neither flag ends the search.
  for (ICD *pIcd = defInfo.firstIcd; pIcd && (pIcd->icdFlags & (ICD_REQUIRED | ICD_KEY_NEEDED));
       pIcd = pIcd->nextInChain) {
    FSIndexCursor *pCursor = nullptr;
    AMBX_OPT_INFO info;
    // The best cursor is still held only by the local variable, so it must be released before
    // returning an error.
    if ((rc = priceIndexComponent(pComp, pPred, pIcd, &pCursor, &info)) != TK_OK) {
      if (pBest) {
        pBest->Release();
      }
      return rc;
    }
    if (!pCursor) {
      continue;
    }
    // The first usable component is taken whatever its cost; later ones must be strictly cheaper.
    // OptInfo and pBest change together, so the stored cost always belongs to the cursor kept.
    if (!pBest || info.uiCost < pPred->OptInfo.uiCost) {
      if (pBest) {
        pBest->Release();
      }
      pBest = pCursor;
      pPred->OptInfo = info;
      if (info.uiCost < QOPT_GOOD_ENOUGH_COST) {
        break;
      }
    } else {
      pCursor->Release();
    }
  }
  // Ownership passes to the predicate. If no component served, this is null and OptInfo still says
  // no plan.
  pPred->pFSIndexCursor = pBest;
  return TK_OK;
}

// In OR mode all predicates of the path are needed, so their costs are added and pSelectedPred
// stays null. In AND mode one predicate is enough and the others are tested on the nodes it finds,
// so only the cheapest keeps its cursor.
RCODE F_Query::optimizePath(CONTEXT_PATH *pPath, PathPred *pGivenPred, bool bAndMode) {
  RCODE rc;
  XPathComponent *pComp = pPath->pXPathComponent;
  pPath->pSelectedPred = nullptr;
  if (!bAndMode) {
    pPath->ui64Cost = 0;
    pPath->bMustScan = false;
    for (PathPred *pPred = pPath->pFirstPred; pPred; pPred = pPred->pNext) {
      if ((rc = optimizePredicate(pComp, pPred)) != TK_OK) {
        return rc;
      }
      const TKUINT64 ui64Sum = pPath->ui64Cost + pPred->OptInfo.uiCost;
      // Costs 5 and 7 give 12. A sum that wraps around or equals the no-plan value cannot serve as
      // a cost, so the path is scanned. Cursors already opened stay with their predicates until
      // these are priced again or releasePlan runs.
      if (!hasPlan(pPred) || ui64Sum < pPath->ui64Cost || ui64Sum == QOPT_NO_PLAN_COST) {
        pPath->bMustScan = true;
        pPath->ui64Cost = QOPT_NO_PLAN_COST;
        return TK_OK;
      }
      pPath->ui64Cost = ui64Sum;
    }
    return TK_OK;
  }
  pPath->ui64Cost = QOPT_NO_PLAN_COST;
  pPath->bMustScan = true;
  // The caller has already chosen, so the other predicates of the path are not priced at all.
  if (pGivenPred) {
    if ((rc = optimizePredicate(pComp, pGivenPred)) != TK_OK) {
      return rc;
    }
    pPath->pSelectedPred = pGivenPred;
    pPath->ui64Cost = pGivenPred->OptInfo.uiCost;
    pPath->bMustScan = !hasPlan(pGivenPred);
    return TK_OK;
  }
  for (PathPred *pPred = pPath->pFirstPred; pPred; pPred = pPred->pNext) {
    if ((rc = optimizePredicate(pComp, pPred)) != TK_OK) {
      return rc;
    }
    // With costs 30, 12 and 20, none of them good enough to stop early, 12 replaces 30 and 20 is
    // dropped. Losers release their cursors at once.
    if (!hasPlan(pPred) || (pPath->pSelectedPred && pPred->OptInfo.uiCost >= pPath->ui64Cost)) {
      releasePredPlan(pPred);
      continue;
    }
    if (pPath->pSelectedPred) {
      releasePredPlan(pPath->pSelectedPred);
    }
    pPath->pSelectedPred = pPred;
    pPath->ui64Cost = pPred->OptInfo.uiCost;
    pPath->bMustScan = false;
    // Pricing more predicates would cost more than a better plan could save, so the rest stay
    // unpriced.
    if (pPath->ui64Cost < QOPT_GOOD_ENOUGH_COST) {
      break;
    }
  }
  return TK_OK;
}

// Fills in the cost and the selection of one context. The children must have been planned before,
// since only their results are read here. An AND context selects either a child or a path, never
// both; an OR context selects neither, because all its parts run.
RCODE F_Query::optimizeContext(OP_CONTEXT *pCtx, CONTEXT_PATH *pGivenPath, PathPred *pGivenPred) {
  RCODE rc;
  pCtx->pSelectedChild = nullptr;
  pCtx->pSelectedPath = nullptr;
  // Starts as a scan, so each early return with TK_OK below leaves the context without a plan.
  pCtx->ui64Cost = QOPT_NO_PLAN_COST;
  pCtx->bMustScan = true;
  if (pCtx->bForceOptToScan || (!pCtx->pFirstPath && !pCtx->pFirstChild)) {
    return TK_OK;
  }
  if (pCtx->bIntersect) {
    // Used by planContextTree for an exact id. The children may not have been planned yet, so they
    // must not be looked at here.
    if (pGivenPath) {
      if ((rc = optimizePath(pGivenPath, pGivenPred, true)) != TK_OK) {
        return rc;
      }
      pCtx->pSelectedPath = pGivenPath;
      pCtx->ui64Cost = pGivenPath->ui64Cost;
      pCtx->bMustScan = pGivenPath->bMustScan;
      return TK_OK;
    }
    bool bChosen = false;
    for (OP_CONTEXT *pChild = pCtx->pFirstChild; pChild; pChild = pChild->pNextSib) {
      // bChosen is tested as well as the cost, so the first child with a plan is accepted whatever
      // its cost.
      if (!pChild->bMustScan && (!bChosen || pChild->ui64Cost < pCtx->ui64Cost)) {
        pCtx->pSelectedChild = pChild;
        pCtx->ui64Cost = pChild->ui64Cost;
        bChosen = true;
      }
    }
    // Pricing a path can open cursors, so it is skipped when a child is already cheap enough.
    if (pCtx->ui64Cost >= QOPT_GOOD_ENOUGH_COST) {
      for (CONTEXT_PATH *pPath = pCtx->pFirstPath; pPath; pPath = pPath->pNext) {
        if ((rc = optimizePath(pPath, nullptr, true)) != TK_OK) {
          return rc;
        }
        // A path must be strictly cheaper than the selected child or an earlier path. Taking it
        // clears pSelectedChild, so the context has a single selection.
        if (!pPath->bMustScan && (!bChosen || pPath->ui64Cost < pCtx->ui64Cost)) {
          pCtx->pSelectedChild = nullptr;
          pCtx->pSelectedPath = pPath;
          pCtx->ui64Cost = pPath->ui64Cost;
          bChosen = true;
          if (pPath->ui64Cost < QOPT_GOOD_ENOUGH_COST) {
            break;
          }
        }
      }
    }
    pCtx->bMustScan = !bChosen;
    if (!bChosen) {
      pCtx->ui64Cost = QOPT_NO_PLAN_COST;
    }
    return TK_OK;
  }
  // OR: every alternative is needed.
  TKUINT64 ui64Cost = 0;
  // Children costing 5 and 7 and a path costing 8 give 20. If one part has no plan the whole
  // context is scanned, since the nodes only that part finds would otherwise be missing.
  for (OP_CONTEXT *pChild = pCtx->pFirstChild; pChild; pChild = pChild->pNextSib) {
    const TKUINT64 ui64Sum = ui64Cost + pChild->ui64Cost;
    if (pChild->bMustScan || ui64Sum < ui64Cost || ui64Sum == QOPT_NO_PLAN_COST) {
      return TK_OK;
    }
    ui64Cost = ui64Sum;
  }
  for (CONTEXT_PATH *pPath = pCtx->pFirstPath; pPath; pPath = pPath->pNext) {
    if ((rc = optimizePath(pPath, nullptr, false)) != TK_OK) {
      return rc;
    }
    const TKUINT64 ui64Sum = ui64Cost + pPath->ui64Cost;
    if (pPath->bMustScan || ui64Sum < ui64Cost || ui64Sum == QOPT_NO_PLAN_COST) {
      return TK_OK;
    }
    ui64Cost = ui64Sum;
  }
  // Written only when all parts have a plan; until then the context still holds the scan values
  // set at the top.
  pCtx->ui64Cost = ui64Cost;
  pCtx->bMustScan = false;
  return TK_OK;
}

// Children first; an AND context with an exact node-id or document-id
// predicate takes it at once and leaves its children unplanned.
RCODE F_Query::planContextTree(OP_CONTEXT *pCtx) {
  RCODE rc;
  // The shortcut is skipped with a forced index, because priceMetaPredicate gives no id plan then.
  if (pCtx->bIntersect && !pCtx->bForceOptToScan && !(m_bIndexSet && m_uiIndex)) {
    for (CONTEXT_PATH *pPath = pCtx->pFirstPath; pPath; pPath = pPath->pNext) {
      XPathComponent *pComp = pPath->pXPathComponent;
      if (!pComp || pComp->eXPathAxis != META_AXIS || pComp->pNodeSource ||
          (pComp->uiDictNum != 1 && pComp->uiDictNum != 2)) {
        continue;
      }
      for (PathPred *pPred = pPath->pFirstPred; pPred; pPred = pPred->pNext) {
        if (pPred->eOperator != AMBX_RANGE_OP || pPred->bNotted || !pPred->pFromValue ||
            !pPred->pUntilValue || pPred->pFromValue->eValType != UINT64_VAL ||
            pPred->pUntilValue->eValType != UINT64_VAL) {
          continue;
        }
        TKUINT64 ui64First = pPred->pFromValue->val.ui64Val;
        TKUINT64 ui64Last = pPred->pUntilValue->val.ui64Val;
        // The inclusive bound is written back into the predicate, and the flag changes with it, so
        // a second pass does not shift it again. Example: above 6 and up to 7 becomes 7 to 7, a
        // single id. At the largest id the bound stays exclusive, and the test for one id fails.
        if (!pPred->bInclFrom && ui64First != ~static_cast<TKUINT64>(0)) {
          ui64First++;
          pPred->bInclFrom = true;
          pPred->pFromValue->val.ui64Val = ui64First;
        }
        if (!pPred->bInclUntil && ui64Last) {
          ui64Last--;
          pPred->bInclUntil = true;
          pPred->pUntilValue->val.ui64Val = ui64Last;
        }
        if (pPred->bInclFrom && pPred->bInclUntil && ui64First == ui64Last) {
          return optimizeContext(pCtx, pPath, pPred);
        }
      }
    }
  }
  // A parent reads the cost and bMustScan of its children, so all of them are planned before the
  // context itself.
  for (OP_CONTEXT *pChild = pCtx->pFirstChild; pChild; pChild = pChild->pNextSib) {
    if ((rc = planContextTree(pChild)) != TK_OK) {
      return rc;
    }
  }
  return optimizeContext(pCtx, nullptr, nullptr);
}

// The whole-index scan of the index named by setIndex.
RCODE F_Query::setupIndexScan() {
  LFILE *pLFile = nullptr;
  IXD *pIxd = nullptr;
  RCODE rc = m_pDb->m_pDict->getIndex(m_uiIndex, &pLFile, &pIxd);
  if (rc != TK_OK) {
    return rc;
  }
  // During pricing an index of another collection is passed over; here the caller asked for it by
  // number, so it is an error.
  if (pIxd->collectionNum != m_uiCollection) {
    return DB_ERR_BAD_INDEX;
  }
  FSIndexCursor *pCursor = f_new FSIndexCursor;
  if (!pCursor) {
    return TK_ERR_MEM;
  }
  bool bMatch = false, bCmp = false;
  // Without a predicate no bounds narrow the key range, and no estimates are requested because
  // nothing is compared with this plan.
  if ((rc = pCursor->setupKeys(m_pDb, pIxd, nullptr, &bMatch, &bCmp, nullptr, nullptr, nullptr)) !=
      TK_OK) {
    pCursor->Release();
    return rc;
  }
  // The old cursor is replaced only after the new one has been set up, so a failure leaves the
  // member unchanged.
  if (m_pFSIndexCursor) {
    m_pFSIndexCursor->Release();
  }
  m_pFSIndexCursor = pCursor;
  memset(&m_scanOptInfo, 0, sizeof(m_scanOptInfo));
  m_scanOptInfo.eOptType = QOPT_USING_INDEX;
  m_scanOptInfo.uiCost = QOPT_NO_PLAN_COST;
  m_scanOptInfo.uiIxNum = m_uiIndex;
  // The keys were not chosen by the query's expression, so both the path and the expression must
  // be checked for every node.
  m_scanOptInfo.bMustVerifyPath = true;
  m_scanOptInfo.bDoNodeMatch = true;
  TKUINT uiNameSize = sizeof(m_scanOptInfo.szIxName);
  if (ambGetDictionaryName(m_pDb, false, ELM_INDEX_TAG, m_uiIndex, m_scanOptInfo.szIxName,
                           &uiNameSize, nullptr, nullptr) != TK_OK) {
    m_scanOptInfo.szIxName[0] = 0;
  }
  m_scanOptInfo.szIxName[sizeof(m_scanOptInfo.szIxName) - 1] = 0;
  return TK_OK;
}

// The indexes of the chosen plan (planIndexes()).
RCODE F_Query::collectPlanIndexes() {
  // Cleared first, so a full scan or an empty result returns with no indexes and a single index of
  // 0.
  m_planIndexes.clear();
  m_uiSinglePredIndex = 0;
  try {
    if (m_bScanIndex) {
      m_planIndexes.push_back(m_uiIndex);
      return TK_OK;
    }
    if (m_bScan || m_bEmpty || !m_pQuery || !m_pQuery->pContext) {
      return TK_OK;
    }
    OP_CONTEXT *pRoot = m_pQuery->pContext;
    while (pRoot->pParent) {
      pRoot = pRoot->pParent;
    }
    // descendPlan and nextPlanPred keep their position in these members, so it is saved here and
    // put back after the walk.
    OP_CONTEXT *pSaveCtx = m_pCurrContext;
    CONTEXT_PATH *pSavePath = m_pCurrContextPath;
    PathPred *pSavePred = m_pCurrPred;
    RCODE rc = TK_OK;
    TKUINT uiPreds = 0;
    TKUINT uiFirstIndex = 0;
    for (bool bMore = descendPlan(pRoot, true); bMore; bMore = nextPlanPred(true)) {
      TKUINT uiIndex = m_pCurrPred->OptInfo.uiIxNum;
      if (m_pCurrPred->pNodeSource) {
        bool bMultiple = false;
        uiIndex = 0;
        // A node source may use an index of its own, which OptInfo does not know about, so the
        // source is asked.
        if ((rc = m_pCurrPred->pNodeSource->getSourceIndex(m_pDb, &uiIndex, &bMultiple)) != TK_OK) {
          break;
        }
      }
      // Counts every predicate, with or without an index; the first index matters only if no
      // second predicate follows.
      if (!uiPreds++) {
        uiFirstIndex = uiIndex;
      }
      // Index 0 means none and counts as known, so it is not added. Predicates with indexes 7, 0
      // and 7 leave just 7 in the list, and with three predicates the single index stays 0.
      bool bKnown = !uiIndex;
      for (TKUINT uiHave : m_planIndexes) {
        bKnown = bKnown || uiHave == uiIndex;
      }
      if (!bKnown) {
        m_planIndexes.push_back(uiIndex);
      }
    }
    if (uiPreds == 1) {
      m_uiSinglePredIndex = uiFirstIndex;
    }
    m_pCurrContext = pSaveCtx;
    m_pCurrContextPath = pSavePath;
    m_pCurrPred = pSavePred;
    return rc;
  } catch (...) {
    return TK_ERR_MEM;
  }
}
