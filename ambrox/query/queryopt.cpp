// Planning: the kind of plan a query runs with. Pricing and the choice
// among predicates are in queryplan.cpp.
#include "ambrox/query/query.h"

#include "ambrox/query/indexdb.h"

#include <cstring>

namespace {

// Walks the parent links to the topmost context. A node without a context gives null, which
// optimize() treats like a root that must be scanned.
OP_CONTEXT *rootContextOf(QueryNode *pNode) {
  OP_CONTEXT *pCtx = pNode->pContext;
  while (pCtx && pCtx->pParent) {
    pCtx = pCtx->pParent;
  }
  return pCtx;
}

} // namespace

RCODE F_Query::optimize() {
  // m_bOptimized is set only at the very end, so a call that failed can be repeated, while one
  // that succeeded cannot.
  if (m_bOptimized) {
    return DB_ERR_Q_ALREADY_OPTIMIZED;
  }
  if (m_bParseRefused) {
    return m_rcBuild != TK_OK ? m_rcBuild : TK_ERR_UNSUPPORTED;
  }
  linkToDatabase(m_pDb->m_pDatabase);
  RCODE rc;
  if ((rc = verifySortKeys()) != TK_OK) {
    return rc;
  }
  if (!buildingComplete()) {
    return DB_ERR_Q_INCOMPLETE_EXPR;
  }
  QueryNode *pExpr = topExpr();
  // getPredicates gets the address of the expression pointer and may replace the top node, so
  // pExpr and pLastNode are read again. The flag keeps a repeated call from gathering twice.
  if (pExpr && !m_bTopGathered) {
    if ((rc = getPredicates(&m_pTopExprState->pExpr, nullptr, nullptr)) != TK_OK) {
      return rc;
    }
    m_bTopGathered = true;
    pExpr = m_pTopExprState->pExpr;
    m_pTopExprState->pLastNode = pExpr;
  }
  m_pQuery = pExpr;
  m_uiLanguage = m_pDb->getDefaultLanguage();
  m_bScan = m_bScanIndex = m_bEmpty = false;
  // An index set explicitly as 0 is not forced; further down it selects the full collection scan
  // instead.
  const bool bIndexForced = m_bIndexSet && m_uiIndex;
  if (!pExpr) {
    m_bScanIndex = bIndexForced;
    m_bScan = !bIndexForced;
  } else if (pExpr->eNodeType == FQ_VALUE) {
    // A constant expression needs no predicates: only a boolean true accepts every node. False, or
    // a value of another kind, makes the result empty.
    if (pExpr->currVal.eValType == BOOL_VAL && pExpr->currVal.val.eBool == TRUE_BOOL) {
      m_bScan = true;
    } else {
      m_bEmpty = true;
    }
  } else if (pExpr->eNodeType == FQ_OPERATOR && pExpr->nd.eOperator >= AMBX_BITAND_OP &&
             pExpr->nd.eOperator <= AMBX_NEG_OP) {
    m_bEmpty = true;
  } else if (m_bIndexSet && !m_uiIndex) {
    m_bScan = true;
  } else {
    OP_CONTEXT *pRoot = rootContextOf(pExpr);
    if (pRoot && (rc = planContextTree(pRoot)) != TK_OK) {
      return rc;
    }
    // Without a usable plan the query falls back to a scan, of the forced index if there is one,
    // otherwise of the collection.
    if (!pRoot || pRoot->bMustScan) {
      m_bScanIndex = bIndexForced;
      m_bScan = !bIndexForced;
    }
  }
  if (m_bScanIndex) {
    if ((rc = setupIndexScan()) != TK_OK) {
      m_bScanIndex = false;
      return rc;
    }
  } else {
    memset(&m_scanOptInfo, 0, sizeof(m_scanOptInfo));
    m_scanOptInfo.eOptType = m_bEmpty ? QOPT_NONE : QOPT_FULL_COLLECTION_SCAN;
    m_scanOptInfo.uiCost = QOPT_NO_PLAN_COST;
  }
  m_pQueryStats = &m_scanOptInfo;
  if (m_bScan || m_bScanIndex) {
    if ((rc = queryStatus()) != TK_OK) {
      return rc;
    }
    if (m_pQueryStatus && (rc = m_pQueryStatus->newSource(m_pQueryStats)) != TK_OK) {
      return rc;
    }
  } else if (!m_bEmpty) {
    // Every selected predicate starts counting from 0.
    OP_CONTEXT *pRoot = rootContextOf(pExpr);
    // The walk moves the m_pCurr members, so they are set back to null afterwards and execution
    // starts without a position.
    for (bool bMore = descendPlan(pRoot, true); bMore; bMore = nextPlanPred(true)) {
      AMBX_OPT_INFO &info = m_pCurrPred->OptInfo;
      info.ui64KeysRead = info.ui64KeyHadDupDoc = info.ui64KeysPassed = 0;
      info.ui64NodesRead = info.ui64NodesTested = info.ui64NodesPassed = 0;
      info.ui64DocsRead = info.ui64DupDocsEliminated = 0;
      info.ui64NodesFailedValidation = info.ui64DocsFailedValidation = 0;
      info.ui64DocsPassed = 0;
    }
    m_pCurrContext = nullptr;
    m_pCurrContextPath = nullptr;
    m_pCurrPred = nullptr;
    m_pQueryStats = &m_scanOptInfo;
  }
  // This has to follow the choice of plan, because it reads the scan flags and the selected
  // predicates.
  if ((rc = collectPlanIndexes()) != TK_OK) {
    return rc;
  }
  if ((rc = finishSortPlan()) != TK_OK) {
    return rc;
  }
  m_eState = QUERY_NOT_POSITIONED;
  m_bOptimized = true;
  return TK_OK;
}
