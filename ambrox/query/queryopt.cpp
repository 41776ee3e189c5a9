// Planning: the kind of plan a query runs with. Predicates are priced
// against no index in this build, so every query scans its collection or
// can select nothing.
#include "ambrox/query/query.h"

#include "ambrox/storage/database.h"

#include <cstring>

namespace {

// No plan for a predicate.
void priceNoPlan(PathPred *pPred) {
  memset(&pPred->OptInfo, 0, sizeof(pPred->OptInfo));
  pPred->OptInfo.eOptType = QOPT_FULL_COLLECTION_SCAN;
  pPred->OptInfo.uiCost = QOPT_NO_PLAN_COST;
}

void optimizePath(CONTEXT_PATH *pPath, bool bAndMode) {
  pPath->ui64Cost = QOPT_NO_PLAN_COST;
  pPath->bMustScan = true;
  pPath->pSelectedPred = nullptr;
  for (PathPred *pPred = pPath->pFirstPred; pPred; pPred = pPred->pNext) {
    priceNoPlan(pPred);
    if (!bAndMode) {
      break; // a predicate without a plan ends an OR path's pricing
    }
  }
}

// Children first; every context ends without a plan.
void optimizeContext(OP_CONTEXT *pCtx) {
  for (OP_CONTEXT *pChild = pCtx->pFirstChild; pChild; pChild = pChild->pNextSib) {
    optimizeContext(pChild);
  }
  pCtx->pSelectedChild = nullptr;
  pCtx->pSelectedPath = nullptr;
  if (!pCtx->bForceOptToScan) {
    for (CONTEXT_PATH *pPath = pCtx->pFirstPath; pPath; pPath = pPath->pNext) {
      optimizePath(pPath, pCtx->bIntersect);
    }
  }
  pCtx->ui64Cost = QOPT_NO_PLAN_COST;
  pCtx->bMustScan = true;
}

OP_CONTEXT *rootContextOf(QueryNode *pNode) {
  OP_CONTEXT *pCtx = pNode->pContext;
  while (pCtx && pCtx->pParent) {
    pCtx = pCtx->pParent;
  }
  return pCtx;
}

} // namespace

RCODE F_Query::optimize() {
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
  m_bScan = m_bEmpty = false;
  const bool bIndexForced = m_bIndexSet && m_uiIndex;
  if (!pExpr) {
    m_bScan = true;
  } else if (pExpr->eNodeType == FQ_VALUE) {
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
    if (pRoot) {
      optimizeContext(pRoot);
    }
    m_bScan = true;
  }
  if (m_bScan && bIndexForced) {
    // Reading every key of a named index is not built yet.
    m_bScan = false;
    return TK_ERR_UNSUPPORTED;
  }
  memset(&m_scanOptInfo, 0, sizeof(m_scanOptInfo));
  m_scanOptInfo.eOptType = m_bEmpty ? QOPT_NONE : QOPT_FULL_COLLECTION_SCAN;
  m_scanOptInfo.uiCost = QOPT_NO_PLAN_COST;
  m_pQueryStats = &m_scanOptInfo;
  if (!m_bEmpty) {
    if ((rc = queryStatus()) != TK_OK) {
      return rc;
    }
    if (m_pQueryStatus && (rc = m_pQueryStatus->newSource(m_pQueryStats)) != TK_OK) {
      return rc;
    }
  }
  if ((rc = finishSortPlan()) != TK_OK) {
    return rc;
  }
  m_eState = QUERY_NOT_POSITIONED;
  m_bOptimized = true;
  return TK_OK;
}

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
  // A scan or an empty query reads no index.
  return rc;
}
