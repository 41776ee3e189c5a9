// Expression evaluation for one candidate: the walkers of the axes over the
// DOM, the steps' node tests, predicates and positions, paths delivering
// their nodes one at a time in either direction, node values, caller
// functions, operators with three-valued logic, and comparisons that hold
// as soon as one combination of their operands' values makes them hold.
#include "ambrox/query/query.h"

#include "ambrox/dom/nodeaccess.h"
#include "ambrox/query/indexdb.h"
#include "ambrox/query/querywalk.h"
#include "umbo/base/walkguard.h"

#include <cstring>
#include <memory>
#include <new>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

bool isComparisonOp(eQueryOperators eOp) {
  return eOp >= AMBX_EQ_OP && eOp <= AMBX_GE_OP;
}
bool isArithmeticOp(eQueryOperators eOp) {
  return eOp >= AMBX_BITAND_OP && eOp <= AMBX_NEG_OP;
}

// Whether a value counts as true on its own: a true boolean, a non-zero
// number, non-empty bytes.
bool valueIsTrue(const QueryValue &v) {
  switch (v.eValType) {
  case BOOL_VAL:
    return v.val.eBool == TRUE_BOOL;
  case UINT_VAL:
    return v.val.uiVal != 0;
  case INT_VAL:
    return v.val.iVal != 0;
  case UINT64_VAL:
  case INT64_VAL:
    return v.val.ui64Val != 0;
  case BINARY_VAL:
  case UTF8_VAL:
    if (v.uiFlags & VAL_IS_STREAM) {
      return v.uiDataLen > (v.eValType == UTF8_VAL ? 1u : 0u);
    }
    return v.uiDataLen > (v.eValType == UTF8_VAL ? 1u : 0u);
  default:
    return false;
  }
}

// Whether distinct context nodes give a step distinct candidates: on these
// axes each candidate has one context. A node source may give anything.
bool axisKeepsNodesApart(const XPathComponent *c) {
  if (c->pNodeSource) {
    return false;
  }
  switch (c->eXPathAxis) {
  case CHILD_AXIS:
  case ATTRIBUTE_AXIS:
  case NAMESPACE_AXIS:
  case SELF_AXIS:
  case META_AXIS:
    return true;
  default:
    return false;
  }
}

void markExprRecurrences(QueryNode *pNode, bool bRecurs, bool bNoContext);

// Marks the steps of a path walked from contexts that may recur (bRecurs),
// or with no context node (bNoContext: the first step's document walk meets
// each node once).
void markPathRecurrences(QueryXPath *pXPath, bool bRecurs, bool bNoContext) {
  for (XPathComponent *c = pXPath->pFirstComponent; c; c = c->pNext) {
    const bool bApart =
        c == pXPath->pFirstComponent && bNoContext ? !c->pNodeSource : axisKeepsNodesApart(c);
    c->bContextRecurs = bRecurs;
    c->bCandidateRecurs = bRecurs || !bApart;
    // A predicate's truth and a position expression's value are worked
    // out once per candidate (remembered where candidates recur).
    if (c->pExpr) {
      markExprRecurrences(c->pExpr, false, false);
    }
    if (c->pContextPosExpr) {
      markExprRecurrences(c->pContextPosExpr, false, false);
    }
    bRecurs = c->bCandidateRecurs;
  }
}

void markExprRecurrences(QueryNode *pNode, bool bRecurs, bool bNoContext) {
  switch (pNode->eNodeType) {
  case FQ_XPATH:
    markPathRecurrences(pNode->nd.pXPath, bRecurs, bNoContext);
    return;
  case FQ_FUNCTION:
    // The argument is walked again for every value asked of the function.
    for (QueryFuncArg *pArg = pNode->nd.pQFunction->pFirstArg; pArg; pArg = pArg->pNext) {
      markExprRecurrences(pArg->pExpr, true, bNoContext);
    }
    return;
  default:
    for (QueryNode *pChild = pNode->pFirstChild; pChild; pChild = pChild->pNextSib) {
      markExprRecurrences(pChild, bRecurs, bNoContext);
    }
    return;
  }
}

} // namespace

// A stream value's bytes start where the stream stood when it was read
// (past a stored text's character count): uiDataLen bytes before its end.
void fqRewindValue(QueryValue *pVal) {
  if ((pVal->uiFlags & VAL_IS_STREAM) && pVal->val.pIStream) {
    IF_PosIStream *pStream = pVal->val.pIStream;
    const TKUINT64 ui64Total = pStream->totalSize();
    pStream->positionTo(ui64Total >= pVal->uiDataLen ? ui64Total - pVal->uiDataLen : 0);
  }
}

// ---------------------------------------------------------------------------
// Checks
// ---------------------------------------------------------------------------

RCODE F_Query::queryStatus() {
  if (m_uiTimeLimit) {
    const TKUINT32 uiNow = AMB_GET_TIMER();
    if (AMB_ELAPSED_TIME(uiNow, m_uiStartTime) > m_uiTimeLimit) {
      return DB_ERR_TIMEOUT;
    }
  }
  if (m_bStopBuildingResultSet.load(std::memory_order_relaxed)) {
    return DB_ERR_CALLBACK_ABORT;
  }
  if (m_pQueryStatus) {
    return m_pQueryStatus->queryStatus(m_pQueryStats ? m_pQueryStats : &m_scanOptInfo);
  }
  return TK_OK;
}

RCODE F_Query::incrNodesRead() {
  if (m_pQueryStats) {
    m_pQueryStats->ui64NodesRead++;
  }
  return queryStatus();
}

// ---------------------------------------------------------------------------
// The evaluator
// ---------------------------------------------------------------------------

class QueryEvaluator {
public:
  QueryEvaluator(F_Query *pQuery, bool bForward) : m_q(*pQuery), m_bForward(bForward) {}

  // ---- DOM steps: each gives a new reference or null at the end ----
  // A failure, or a stop (the time limit, the status object) after the
  // node was read, gives null: callers hold nothing on any failure, so a
  // query stopped mid-walk leaves no node in use.
  RCODE nav(RCODE rc, IF_DOMNode **ppOut) {
    if (rc == TK_OK && *ppOut) {
      rc = m_q.incrNodesRead();
    }
    if (rc != TK_OK && *ppOut) {
      (*ppOut)->Release();
      *ppOut = nullptr;
    }
    return rc == DB_ERR_DOM_NOT_FOUND || rc == TK_ERR_EOF ? TK_OK : rc;
  }
  bool isAttr(IF_DOMNode *p) { return p->getNodeType() == ATTRIBUTE_NODE; }
  RCODE firstChild(IF_DOMNode *p, IF_DOMNode **pp) {
    *pp = nullptr;
    if (isAttr(p)) {
      return TK_OK;
    }
    return nav(p->getFirstChild(m_q.m_pDb, pp), pp);
  }
  RCODE lastChild(IF_DOMNode *p, IF_DOMNode **pp) {
    *pp = nullptr;
    if (isAttr(p)) {
      return TK_OK;
    }
    return nav(p->getLastChild(m_q.m_pDb, pp), pp);
  }
  RCODE nextSib(IF_DOMNode *p, IF_DOMNode **pp) { return sibling(p, true, pp); }
  RCODE prevSib(IF_DOMNode *p, IF_DOMNode **pp) { return sibling(p, false, pp); }
  RCODE sibling(IF_DOMNode *p, bool bNext, IF_DOMNode **pp) {
    *pp = nullptr;
    RCODE rc;
    if (isAttr(p)) {
      // An attribute handle steps to its neighbour through itself: the
      // walk hands over a second reference on it.
      IF_DOMNode *pWalk = p;
      p->AddRef();
      rc = bNext ? p->getNextSibling(m_q.m_pDb, &pWalk) : p->getPreviousSibling(m_q.m_pDb, &pWalk);
      if (rc != TK_OK || pWalk == p) {
        if (pWalk) {
          pWalk->Release();
        }
        pWalk = nullptr;
      }
      *pp = pWalk;
      return nav(rc == TK_OK && !pWalk ? DB_ERR_DOM_NOT_FOUND : rc, pp);
    }
    rc = bNext ? p->getNextSibling(m_q.m_pDb, pp) : p->getPreviousSibling(m_q.m_pDb, pp);
    return nav(rc, pp);
  }
  RCODE parent(IF_DOMNode *p, IF_DOMNode **pp) {
    *pp = nullptr;
    return nav(p->getParentNode(m_q.m_pDb, pp), pp);
  }
  RCODE firstAttr(IF_DOMNode *p, IF_DOMNode **pp) {
    *pp = nullptr;
    if (p->getNodeType() != ELEMENT_NODE) {
      return TK_OK;
    }
    return nav(p->getFirstAttribute(m_q.m_pDb, pp), pp);
  }
  // An element's attribute of that name.
  RCODE namedAttr(IF_DOMNode *p, TKUINT uiName, IF_DOMNode **pp) {
    *pp = nullptr;
    if (p->getNodeType() != ELEMENT_NODE) {
      return TK_OK;
    }
    return nav(p->getAttribute(m_q.m_pDb, uiName, pp), pp);
  }

  // Identity of a node: its id and, for an attribute, its name.
  RCODE identity(IF_DOMNode *p, TKUINT64 *pui64Id, TKUINT *puiAttr) {
    *puiAttr = 0;
    if (isAttr(p)) {
      RCODE rc = p->getParentId(m_q.m_pDb, pui64Id);
      return rc == TK_OK ? p->getNameId(m_q.m_pDb, puiAttr) : rc;
    }
    return p->getNodeId(m_q.m_pDb, pui64Id);
  }
  RCODE same(IF_DOMNode *a, IF_DOMNode *b, bool *pbSame) {
    TKUINT64 ui64A = 0, ui64B = 0;
    TKUINT uiA = 0, uiB = 0;
    RCODE rc;
    if ((rc = identity(a, &ui64A, &uiA)) != TK_OK || (rc = identity(b, &ui64B, &uiB)) != TK_OK) {
      return rc;
    }
    *pbSame = ui64A == ui64B && uiA == uiB;
    return TK_OK;
  }

  // The axes walk along stored node links. Each walk feeds the nodes it
  // enters to a guard of its own: in a document each is entered once
  // (a chain of siblings, of parents, of last children; document order
  // through first-child and next-sibling links, whose climbs back up pass
  // each ancestor once), so links of a damaged database that lead back to
  // a node passed end the step with TK_ERR_DATA_ERROR, logged, instead of
  // walking for ever. Attributes are positions in their element and need
  // no guard.
  RCODE enter(F_WalkGuard<TKUINT64> *pGuard, IF_DOMNode *p) {
    F_DOMNode *pNode = static_cast<F_DOMNode *>(p);
    if (pNode->m_uiAttrNameId) {
      // Its element's id: a walk up from it enters that element next.
      return TK_OK;
    }
    F_CachedNode *pCached = pNode->m_pCachedNode;
    return ambNodeWalkStep(m_q.m_pDb, pGuard, "a query's step", pCached->getCollection(),
                           pCached->getNodeId());
  }

  // The next node in document order after p within the subtree of pBound
  // (none: the whole document); attributes are not entered.
  RCODE docNext(IF_DOMNode *p, IF_DOMNode *pBound, IF_DOMNode **pp) {
    RCODE rc = firstChild(p, pp);
    if (rc != TK_OK || *pp) {
      return rc;
    }
    IF_DOMNode *pCur = p;
    pCur->AddRef();
    F_WalkGuard<TKUINT64> climbed;
    for (;;) {
      bool bAtBound = false;
      if (pBound && (rc = same(pCur, pBound, &bAtBound)) != TK_OK) {
        break;
      }
      if (bAtBound) {
        break;
      }
      if ((rc = nextSib(pCur, pp)) != TK_OK || *pp) {
        break;
      }
      IF_DOMNode *pUp = nullptr;
      if ((rc = parent(pCur, &pUp)) != TK_OK || !pUp) {
        break;
      }
      pCur->Release();
      pCur = pUp;
      if ((rc = enter(&climbed, pCur)) != TK_OK) {
        break;
      }
    }
    pCur->Release();
    return rc;
  }

  // ---- Candidates of a step from a context node, in the axis's order ----
  // Each candidate goes to pfnTake (which takes the reference); a false
  // *pbStop from it ends the walk.
  template <typename F> RCODE forEachFromContext(XPathComponent *c, IF_DOMNode *pCtx, F take) {
    RCODE rc = TK_OK;
    bool bStop = false;
    IF_DOMNode *pNode = nullptr;
    F_WalkGuard<TKUINT64> entered;
    auto emitNew = [&](IF_DOMNode *p) -> RCODE {
      // p is a new reference handed to take.
      return take(p, &bStop);
    };
    auto self = [&]() -> IF_DOMNode * {
      pCtx->AddRef();
      return pCtx;
    };
    switch (c->eXPathAxis) {
    case CHILD_AXIS:
      for (rc = firstChild(pCtx, &pNode); rc == TK_OK && pNode && !bStop;) {
        IF_DOMNode *pNext = nullptr;
        if ((rc = enter(&entered, pNode)) != TK_OK || (rc = nextSib(pNode, &pNext)) != TK_OK) {
          break;
        }
        rc = emitNew(pNode);
        pNode = pNext;
      }
      if (pNode) {
        pNode->Release();
      }
      break;
    case PARENT_AXIS:
      if ((rc = parent(pCtx, &pNode)) == TK_OK && pNode) {
        rc = emitNew(pNode);
      }
      break;
    case ANCESTOR_AXIS:
    case ANCESTOR_OR_SELF_AXIS:
      if (c->eXPathAxis == ANCESTOR_OR_SELF_AXIS) {
        pNode = self();
      } else if ((rc = parent(pCtx, &pNode)) != TK_OK) {
        break;
      }
      while (pNode && rc == TK_OK && !bStop) {
        IF_DOMNode *pUp = nullptr;
        if ((rc = enter(&entered, pNode)) != TK_OK || (rc = parent(pNode, &pUp)) != TK_OK) {
          break;
        }
        rc = emitNew(pNode);
        pNode = pUp;
      }
      if (pNode) {
        pNode->Release();
      }
      break;
    case DESCENDANT_AXIS:
    case DESCENDANT_OR_SELF_AXIS:
      if (c->eXPathAxis == DESCENDANT_OR_SELF_AXIS) {
        pNode = self();
      } else if ((rc = firstChild(pCtx, &pNode)) != TK_OK) {
        break;
      }
      while (pNode && rc == TK_OK && !bStop) {
        IF_DOMNode *pNext = nullptr;
        if ((rc = enter(&entered, pNode)) != TK_OK ||
            (rc = docNext(pNode, pCtx, &pNext)) != TK_OK) {
          break;
        }
        rc = emitNew(pNode);
        pNode = pNext;
      }
      if (pNode) {
        pNode->Release();
      }
      break;
    case FOLLOWING_SIBLING_AXIS:
    case PRECEDING_SIBLING_AXIS: {
      if (isAttr(pCtx)) {
        break;
      }
      const bool bNext = c->eXPathAxis == FOLLOWING_SIBLING_AXIS;
      rc = bNext ? nextSib(pCtx, &pNode) : prevSib(pCtx, &pNode);
      while (rc == TK_OK && pNode && !bStop) {
        IF_DOMNode *pNext = nullptr;
        if ((rc = enter(&entered, pNode)) != TK_OK ||
            (rc = bNext ? nextSib(pNode, &pNext) : prevSib(pNode, &pNext)) != TK_OK) {
          break;
        }
        rc = emitNew(pNode);
        pNode = pNext;
      }
      if (pNode) {
        pNode->Release();
      }
      break;
    }
    case FOLLOWING_AXIS:
    case PRECEDING_AXIS:
      rc = followingOrPreceding(c->eXPathAxis == FOLLOWING_AXIS, pCtx, emitNew, &bStop);
      break;
    case ATTRIBUTE_AXIS:
    case NAMESPACE_AXIS:
      if (c->uiDictNum && c->eXPathAxis == ATTRIBUTE_AXIS) {
        if ((rc = namedAttr(pCtx, c->uiDictNum, &pNode)) == TK_OK && pNode) {
          rc = emitNew(pNode);
        }
        break;
      }
      for (rc = firstAttr(pCtx, &pNode); rc == TK_OK && pNode && !bStop;) {
        IF_DOMNode *pNext = nullptr;
        if ((rc = nextSib(pNode, &pNext)) != TK_OK) {
          break;
        }
        bool bDecl = true;
        if (c->eXPathAxis == NAMESPACE_AXIS &&
            (rc = pNode->isNamespaceDecl(m_q.m_pDb, &bDecl)) != TK_OK) {
          if (pNext) {
            pNext->Release();
          }
          break;
        }
        if (bDecl) {
          rc = emitNew(pNode);
        } else {
          pNode->Release();
        }
        pNode = pNext;
      }
      if (pNode) {
        pNode->Release();
      }
      break;
    case SELF_AXIS:
    case META_AXIS:
      rc = emitNew(self());
      break;
    default:
      break;
    }
    return rc;
  }

  // *pp replaced by its last descendant that has no children (itself when
  // it has none), along a chain of last children that enters each node once.
  RCODE deepestLast(IF_DOMNode **pp) {
    F_WalkGuard<TKUINT64> descended;
    RCODE rc;
    for (;;) {
      IF_DOMNode *pLast = nullptr;
      if ((rc = enter(&descended, *pp)) != TK_OK || (rc = lastChild(*pp, &pLast)) != TK_OK ||
          !pLast) {
        return rc;
      }
      (*pp)->Release();
      *pp = pLast;
    }
  }

  // Nodes after (before) the context in document order, its descendants
  // (ancestors) left out, nearest first; an attribute stands for its
  // element.
  template <typename F>
  RCODE followingOrPreceding(bool bFollowing, IF_DOMNode *pCtx, F emit, bool *pbStop) {
    RCODE rc;
    IF_DOMNode *pBase = nullptr;
    if (isAttr(pCtx)) {
      if ((rc = parent(pCtx, &pBase)) != TK_OK) {
        return rc;
      }
      if (!pBase) {
        return TK_ERR_DATA_ERROR;
      }
    } else {
      pBase = pCtx;
      pBase->AddRef();
    }
    IF_DOMNode *pCur = pBase;
    pCur->AddRef();
    IF_DOMNode *pNode = nullptr;
    rc = TK_OK;
    // Climb to the first ancestor-or-self with a sibling on that side. The
    // climbs pass each ancestor of the base once; the nodes given out are
    // each entered once.
    F_WalkGuard<TKUINT64> climbed;
    F_WalkGuard<TKUINT64> entered;
    for (;;) {
      if ((rc = bFollowing ? nextSib(pCur, &pNode) : prevSib(pCur, &pNode)) != TK_OK || pNode) {
        break;
      }
      IF_DOMNode *pUp = nullptr;
      if ((rc = parent(pCur, &pUp)) != TK_OK || !pUp) {
        break;
      }
      pCur->Release();
      pCur = pUp;
      if ((rc = enter(&climbed, pCur)) != TK_OK) {
        break;
      }
    }
    pCur->Release();
    if (bFollowing) {
      while (rc == TK_OK && pNode && !*pbStop) {
        IF_DOMNode *pNext = nullptr;
        if ((rc = enter(&entered, pNode)) != TK_OK ||
            (rc = docNext(pNode, nullptr, &pNext)) != TK_OK) {
          pNode->Release();
          pNode = nullptr;
          break;
        }
        rc = emit(pNode);
        pNode = pNext;
      }
    } else {
      // Reverse document order: a sibling's last descendant first, then up
      // through the sibling's subtree; ancestors of the context are skipped.
      while (rc == TK_OK && pNode && !*pbStop) {
        // pNode is a preceding sibling of an ancestor-or-self of the base:
        // walk its subtree backwards.
        IF_DOMNode *pSubRoot = pNode;
        IF_DOMNode *pDeep = pSubRoot;
        pDeep->AddRef();
        if ((rc = deepestLast(&pDeep)) != TK_OK) {
          pDeep->Release();
          pDeep = nullptr;
        }
        IF_DOMNode *pWalk = pDeep;
        while (rc == TK_OK && pWalk && !*pbStop) {
          bool bRoot = false;
          if ((rc = enter(&entered, pWalk)) != TK_OK ||
              (rc = same(pWalk, pSubRoot, &bRoot)) != TK_OK) {
            break;
          }
          IF_DOMNode *pPrevNode = nullptr;
          if (!bRoot) {
            if ((rc = prevSib(pWalk, &pPrevNode)) != TK_OK) {
              break;
            }
            if (pPrevNode) {
              if ((rc = deepestLast(&pPrevNode)) != TK_OK) {
                pPrevNode->Release();
                break;
              }
            } else if ((rc = parent(pWalk, &pPrevNode)) != TK_OK) {
              break;
            }
          }
          rc = emit(pWalk);
          pWalk = pPrevNode;
        }
        if (pWalk) {
          pWalk->Release();
        }
        // The next preceding sibling along the ancestor chain.
        IF_DOMNode *pNextRoot = nullptr;
        if (rc == TK_OK && !*pbStop) {
          if ((rc = prevSib(pSubRoot, &pNextRoot)) == TK_OK && !pNextRoot) {
            IF_DOMNode *pUp = nullptr;
            rc = parent(pSubRoot, &pUp);
            while (rc == TK_OK && pUp) {
              // pUp is an ancestor of the base: skipped.
              if ((rc = enter(&climbed, pUp)) != TK_OK ||
                  (rc = prevSib(pUp, &pNextRoot)) != TK_OK || pNextRoot) {
                break;
              }
              IF_DOMNode *pUp2 = nullptr;
              rc = parent(pUp, &pUp2);
              pUp->Release();
              pUp = pUp2;
            }
            if (pUp) {
              pUp->Release();
            }
          }
        }
        pSubRoot->Release();
        pNode = pNextRoot;
      }
    }
    if (pNode) {
      pNode->Release();
    }
    pBase->Release();
    return rc;
  }

  // ---- Candidates of a first step, which has no context node: the
  // document walk, filtered by what the axis could reach ----
  template <typename F> RCODE forEachWithoutContext(XPathComponent *c, F take) {
    IF_DOMNode *pDoc = m_q.m_pCurrDoc;
    RCODE rc = TK_OK;
    bool bStop = false;
    if (!pDoc) {
      return TK_OK;
    }
    if (c->eXPathAxis == ROOT_AXIS) {
      return rootElement(take, &bStop);
    }
    const eXPathAxisTypes eAxis = c->eXPathAxis;
    const bool bAttrs = eAxis == ATTRIBUTE_AXIS || eAxis == NAMESPACE_AXIS || eAxis == SELF_AXIS ||
                        eAxis == META_AXIS;
    const bool bOnlyAttrs = eAxis == ATTRIBUTE_AXIS || eAxis == NAMESPACE_AXIS;
    IF_DOMNode *pNode = pDoc;
    pNode->AddRef();
    F_WalkGuard<TKUINT64> entered;
    while (rc == TK_OK && pNode && !bStop) {
      if ((rc = enter(&entered, pNode)) != TK_OK) {
        break;
      }
      // Attributes of an element come right after it.
      if (bAttrs && pNode->getNodeType() == ELEMENT_NODE) {
        IF_DOMNode *pAttr = nullptr;
        if (eAxis == ATTRIBUTE_AXIS && c->uiDictNum) {
          rc = namedAttr(pNode, c->uiDictNum, &pAttr);
          if (rc == TK_OK && pAttr) {
            rc = take(pAttr, &bStop);
          }
        } else {
          rc = firstAttr(pNode, &pAttr);
          while (rc == TK_OK && pAttr && !bStop) {
            IF_DOMNode *pNextAttr = nullptr;
            if ((rc = nextSib(pAttr, &pNextAttr)) != TK_OK) {
              pAttr->Release();
              break;
            }
            bool bDecl = true;
            if (eAxis == NAMESPACE_AXIS) {
              rc = pAttr->isNamespaceDecl(m_q.m_pDb, &bDecl);
            }
            if (rc == TK_OK && bDecl) {
              rc = take(pAttr, &bStop);
            } else {
              pAttr->Release();
            }
            pAttr = pNextAttr;
          }
          if (pAttr) {
            pAttr->Release();
          }
        }
      }
      bool bTake = false;
      if (rc == TK_OK && !bStop && !bOnlyAttrs) {
        rc = reachable(eAxis, pNode, &bTake);
      }
      IF_DOMNode *pNext = nullptr;
      if (rc == TK_OK && !bStop) {
        rc = docNext(pNode, pDoc, &pNext);
      }
      if (rc == TK_OK && bTake && !bStop) {
        rc = take(pNode, &bStop);
      } else {
        pNode->Release();
      }
      pNode = pNext;
    }
    if (pNode) {
      pNode->Release();
    }
    return rc;
  }

  // Whether the document walk's node could be reached on the axis from
  // some node of the document.
  RCODE reachable(eXPathAxisTypes eAxis, IF_DOMNode *p, bool *pbTake) {
    RCODE rc = TK_OK;
    bool b = false;
    TKUINT64 ui64Parent = 0;
    switch (eAxis) {
    case CHILD_AXIS:
      b = p->getNodeType() != DOCUMENT_NODE;
      break;
    case PARENT_AXIS:
    case ANCESTOR_AXIS: {
      IF_DOMNode *pChild = nullptr;
      rc = firstChild(p, &pChild);
      b = pChild != nullptr;
      if (pChild) {
        pChild->Release();
      }
      break;
    }
    case DESCENDANT_AXIS:
      rc = p->getParentId(m_q.m_pDb, &ui64Parent);
      b = ui64Parent != 0;
      break;
    case ANCESTOR_OR_SELF_AXIS:
    case DESCENDANT_OR_SELF_AXIS:
    case SELF_AXIS:
    case META_AXIS:
      b = true;
      break;
    case FOLLOWING_SIBLING_AXIS:
    case PRECEDING_SIBLING_AXIS:
      rc = hasSibling(p, eAxis == FOLLOWING_SIBLING_AXIS, &b);
      break;
    case FOLLOWING_AXIS:
    case PRECEDING_AXIS: {
      IF_DOMNode *pCur = p;
      pCur->AddRef();
      F_WalkGuard<TKUINT64> climbed;
      while (rc == TK_OK && pCur && !b && (rc = enter(&climbed, pCur)) == TK_OK) {
        rc = hasSibling(pCur, eAxis == FOLLOWING_AXIS, &b);
        IF_DOMNode *pUp = nullptr;
        if (rc == TK_OK && !b) {
          rc = parent(pCur, &pUp);
        }
        pCur->Release();
        pCur = pUp;
      }
      if (pCur) {
        pCur->Release();
      }
      break;
    }
    default:
      break;
    }
    *pbTake = rc == TK_OK && b;
    return rc;
  }

  // Whether a node has a sibling before it (bBefore) or after it; a node
  // without parent has none (roots' links chain documents).
  RCODE hasSibling(IF_DOMNode *p, bool bBefore, bool *pb) {
    *pb = false;
    if (isAttr(p)) {
      return TK_OK;
    }
    IF_DOMNode *pOther = nullptr;
    RCODE rc = parent(p, &pOther);
    if (rc != TK_OK || !pOther) {
      return rc;
    }
    pOther->Release();
    pOther = nullptr;
    if ((rc = bBefore ? prevSib(p, &pOther) : nextSib(p, &pOther)) == TK_OK && pOther) {
      *pb = true;
      pOther->Release();
    }
    return rc;
  }

  template <typename F> RCODE rootElement(F take, bool *pbStop) {
    IF_DOMNode *pDoc = m_q.m_pCurrDoc;
    if (pDoc->getNodeType() == DOCUMENT_NODE) {
      IF_DOMNode *pChild = nullptr;
      RCODE rc = firstChild(pDoc, &pChild);
      F_WalkGuard<TKUINT64> entered;
      while (rc == TK_OK && pChild && pChild->getNodeType() != ELEMENT_NODE) {
        IF_DOMNode *pNext = nullptr;
        if ((rc = enter(&entered, pChild)) == TK_OK) {
          rc = nextSib(pChild, &pNext);
        }
        pChild->Release();
        pChild = pNext;
      }
      if (rc != TK_OK || !pChild) {
        return rc;
      }
      return take(pChild, pbStop);
    }
    if (pDoc->getNodeType() != ELEMENT_NODE) {
      return TK_ERR_DATA_ERROR;
    }
    pDoc->AddRef();
    return take(pDoc, pbStop);
  }

  // ---- A step ----
  RCODE nodeTest(XPathComponent *c, IF_DOMNode *p, bool *pbPass) {
    *pbPass = true;
    if (c->eXPathAxis == META_AXIS) {
      return TK_OK;
    }
    const eDomNodeType eType = p->getNodeType();
    if (c->eNodeType != AMBX_ANY_NODE_TYPE && static_cast<TKUINT>(eType) != c->eNodeType) {
      *pbPass = false;
      return TK_OK;
    }
    if (c->uiDictNum && (eType == ELEMENT_NODE || eType == DATA_NODE || eType == ATTRIBUTE_NODE)) {
      TKUINT uiName = 0;
      RCODE rc = p->getNameId(m_q.m_pDb, &uiName);
      if (rc != TK_OK) {
        return rc;
      }
      *pbPass = uiName == c->uiDictNum;
    }
    return TK_OK;
  }

  // Builds the step's candidates for the context: node test, predicate,
  // then the position among those that passed.
  RCODE buildStep(XPathComponent *c, IF_DOMNode *pCtx, bool bCount) {
    StepWalk *pWalk = c->pWalk;
    pWalk->clear();
    TKUINT uiPos = 0;
    RCODE rcTake = TK_OK;
    auto take = [&](IF_DOMNode *p, bool *pbStop) -> RCODE {
      RCODE rc;
      if (bCount && m_q.m_pQueryStats) {
        m_q.m_pQueryStats->ui64NodesTested++;
        if ((rc = m_q.queryStatus()) != TK_OK) {
          p->Release();
          return rc;
        }
      }
      bool bPass = false;
      if ((rc = nodeTest(c, p, &bPass)) != TK_OK || !bPass) {
        p->Release();
        return rc;
      }
      if (c->bKeyFilter && c->pKeyNode && c->pNodeSource) {
        // The plan's node from a source skips the step's own tests.
        if ((rc = isKeyNode(c, p, &bPass)) != TK_OK || !bPass) {
          p->Release();
          return rc;
        }
        return rcTake = pWalk->add(p);
      }
      if (c->pExpr && ((rc = predicateHolds(c, p, &bPass)) != TK_OK || !bPass)) {
        p->Release();
        return rc;
      }
      if (c->uiContextPosNeeded || c->pContextPosExpr) {
        uiPos++;
        TKUINT64 ui64Want = c->uiContextPosNeeded;
        if (c->pContextPosExpr && (rc = positionWanted(c, p, &ui64Want)) != TK_OK) {
          p->Release();
          return rc;
        }
        if (uiPos != ui64Want) {
          p->Release();
          return TK_OK;
        }
        if (!c->pContextPosExpr) {
          *pbStop = true; // one node per context
        }
      }
      if (c->bKeyFilter && c->pKeyNode) {
        if ((rc = isKeyNode(c, p, &bPass)) != TK_OK || !bPass) {
          p->Release();
          return rc;
        }
      }
      return rcTake = pWalk->add(p);
    };
    // A step fed by a node source's plan is walked on its axis (the source
    // keeps the plan's own position) and keeps only the plan's node.
    const bool bSourceWalk = c->pNodeSource && !(c->bKeyFilter && c->pKeyNode);
    RCODE rc = bSourceWalk ? forEachFromSource(c, pCtx, take)
               : pCtx      ? forEachFromContext(c, pCtx, take)
                           : forEachWithoutContext(c, take);
    return rc != TK_OK ? rc : rcTake;
  }

  // The query's evaluation memory, made when a step first needs it.
  RCODE memo(EvalMemo **ppMemo) {
    if (!m_q.m_pEvalMemo && !(m_q.m_pEvalMemo = new (std::nothrow) EvalMemo)) {
      return TK_ERR_MEM;
    }
    *ppMemo = m_q.m_pEvalMemo;
    return TK_OK;
  }

  // What step c works out for candidate p (compute(p, &value)) depends on
  // p alone: a step that can meet p again works it out once per
  // evaluation, remembered in the map of the evaluation memory that
  // pick(memo) names.
  template <typename T, typename Pick, typename Compute>
  RCODE onceFor(XPathComponent *c, IF_DOMNode *p, Pick pick, Compute compute, T *pValue) {
    EvalMemo *pMemo = nullptr;
    StepNodeKey key = {c, 0, 0};
    RCODE rc;
    if (c->bCandidateRecurs && (rc = memo(&pMemo)) != TK_OK) {
      return rc;
    }
    if (pMemo) {
      if ((rc = identity(p, &key.ui64Id, &key.uiAttr)) != TK_OK) {
        return rc;
      }
      const auto &known = pick(pMemo);
      const auto it = known.find(key);
      if (it != known.end()) {
        *pValue = it->second;
        return TK_OK;
      }
    }
    if ((rc = compute(p, pValue)) != TK_OK || !pMemo) {
      return rc;
    }
    try {
      pick(pMemo).emplace(key, *pValue);
    } catch (...) {
      return TK_ERR_MEM;
    }
    return TK_OK;
  }

  // A step's predicate for candidate p.
  RCODE predicateHolds(XPathComponent *c, IF_DOMNode *p, bool *pbPass) {
    return onceFor(
        c, p, [](EvalMemo * m) -> auto & { return m->m_predicates; },
        [&](IF_DOMNode *n, bool *pb) {
          QueryEvaluator inner(&m_q, true);
          return inner.truthOfPredicate(c->pExpr, n, pb);
        },
        pbPass);
  }

  // The position a step's position expression asks for with candidate p
  // (0, none, for anything but a positive number).
  RCODE positionWanted(XPathComponent *c, IF_DOMNode *p, TKUINT64 *pui64Want) {
    return onceFor(
        c, p, [](EvalMemo * m) -> auto & { return m->m_positions; },
        [&](IF_DOMNode *n, TKUINT64 *pWant) {
          QueryEvaluator inner(&m_q, true);
          QueryValue v;
          memset(&v, 0, sizeof(v));
          RCODE rc = inner.scalar(c->pContextPosExpr, n, &v);
          if (rc != TK_OK) {
            return rc;
          }
          TKUINT64 ui64Want = 0;
          if (v.eValType == UINT_VAL) {
            ui64Want = v.val.uiVal;
          } else if (v.eValType == UINT64_VAL) {
            ui64Want = v.val.ui64Val;
          } else if (v.eValType == INT_VAL && v.val.iVal > 0) {
            ui64Want = static_cast<TKUINT64>(v.val.iVal);
          } else if (v.eValType == INT64_VAL && v.val.i64Val > 0) {
            ui64Want = static_cast<TKUINT64>(v.val.i64Val);
          }
          fqReleaseQueryValue(&v);
          *pWant = ui64Want;
          return TK_OK;
        },
        pui64Want);
  }

  // Whether p is the node the plan found for the step (on META_AXIS: has
  // its id).
  RCODE isKeyNode(XPathComponent *c, IF_DOMNode *p, bool *pbSame) {
    if (c->eXPathAxis == META_AXIS) {
      TKUINT64 ui64A = 0, ui64B = 0;
      RCODE rc;
      if (p->getNodeType() == ATTRIBUTE_NODE) {
        // No node id of its own: not the node the plan found by id.
        *pbSame = false;
        return TK_OK;
      }
      if ((rc = p->getNodeId(m_q.m_pDb, &ui64A)) != TK_OK ||
          (rc = c->pKeyNode->getNodeId(m_q.m_pDb, &ui64B)) != TK_OK) {
        return rc;
      }
      *pbSame = ui64A == ui64B;
      return TK_OK;
    }
    return same(p, c->pKeyNode, pbSame);
  }

  // A step's candidates from its node source, in the source's order. A
  // first step (no context node) takes the source's nodes that lie in the
  // current document.
  template <typename F> RCODE forEachFromSource(XPathComponent *c, IF_DOMNode *pCtx, F take) {
    IF_QueryNodeSource *pSource = c->pNodeSource;
    TKUINT64 ui64Doc = 0;
    RCODE rc;
    if (!pCtx) {
      if (!m_q.m_pCurrDoc) {
        return TK_OK;
      }
      if ((rc = m_q.m_pCurrDoc->getDocumentId(m_q.m_pDb, &ui64Doc)) != TK_OK) {
        return rc;
      }
    }
    bool bStop = false;
    bool bFirst = true;
    while (!bStop) {
      TKUINT uiRemaining = 0;
      if (m_q.m_uiTimeLimit) {
        const TKUINT uiElapsed = AMB_ELAPSED_TIME(AMB_GET_TIMER(), m_q.m_uiStartTime);
        if (uiElapsed >= m_q.m_uiTimeLimit) {
          return DB_ERR_TIMEOUT;
        }
        uiRemaining = AMB_TIMER_UNITS_TO_MILLI(m_q.m_uiTimeLimit - uiElapsed);
        uiRemaining = uiRemaining ? uiRemaining : 1;
      }
      IF_DOMNode *pNode = nullptr;
      rc = bFirst ? pSource->getFirstSourceNode(m_q.m_pDb, pCtx, &pNode, uiRemaining,
                                                m_q.m_pQueryStatus)
                  : pSource->getNextSourceNode(m_q.m_pDb, pCtx, &pNode, uiRemaining,
                                               m_q.m_pQueryStatus);
      bFirst = false;
      if (rc == TK_ERR_EOF || rc == TK_ERR_BOF || (rc == TK_OK && !pNode)) {
        if (pNode) {
          pNode->Release();
        }
        return TK_OK;
      }
      if (rc != TK_OK) {
        if (pNode) {
          pNode->Release();
        }
        return rc;
      }
      if (!pCtx) {
        TKUINT64 ui64NodeDoc = 0;
        if ((rc = pNode->getDocumentId(m_q.m_pDb, &ui64NodeDoc)) != TK_OK) {
          pNode->Release();
          return rc;
        }
        if (ui64NodeDoc != ui64Doc) {
          pNode->Release();
          continue;
        }
      }
      if ((rc = take(pNode, &bStop)) != TK_OK) {
        return rc;
      }
    }
    return TK_OK;
  }

  // ---- A path: its next node in the walk's direction ----
  // The walk goes through the tuples of nodes the steps select, depth
  // first. A step entered from a context through which the path reached no
  // node before (in this evaluation) is passed over: without that, a path
  // that finds nothing would try every tuple, a number that grows as the
  // document's size to the power of its steps. With pSeen, the path delivers
  // each node once, the first time the walk reaches it, and passes over a
  // step context it met before: everything behind it was delivered then.
  RCODE pathNext(QueryXPath *pXPath, IF_DOMNode *pCtx, bool bCountLast, IF_DOMNode **ppNode,
                 StepNodeSet *pSeen = nullptr) {
    *ppNode = nullptr;
    XPathComponent *c;
    RCODE rc;
    if (!pXPath->bGettingNodes) {
      for (c = pXPath->pFirstComponent; c; c = c->pNext) {
        c->pWalk->clear();
        c->pCurrNode = nullptr;
      }
      c = pXPath->pFirstComponent;
      if ((rc = buildStep(c, pCtx, bCountLast && !c->pNext)) != TK_OK) {
        return rc;
      }
      c->pWalk->start(m_bForward);
    } else {
      c = pXPath->pLastComponent;
      c->pWalk->move(m_bForward);
    }
    for (;;) {
      IF_DOMNode *pCur = c->pWalk->current();
      c->pCurrNode = pCur;
      if (pCur) {
        if (!c->pNext) {
          bool bNew = true;
          if (pSeen && (rc = meetOnce(pSeen, nullptr, pCur, &bNew)) != TK_OK) {
            return rc;
          }
          if (c->pPrev) {
            markYielded(pXPath, nullptr);
          }
          if (!bNew) {
            c->pWalk->move(m_bForward);
            continue;
          }
          pXPath->bGettingNodes = true;
          *ppNode = pCur;
          return TK_OK;
        }
        c = c->pNext;
        if ((rc = enterStep(pXPath, c, pCur, bCountLast, pSeen)) != TK_OK) {
          return rc;
        }
        continue;
      }
      if (c->bContextRecurs && c->pPrev && !c->pWalk->yielded() &&
          (rc = recordDeadEnd(c)) != TK_OK) {
        return rc;
      }
      c->pWalk->clear();
      if (!c->pPrev) {
        pXPath->bGettingNodes = false;
        return TK_OK;
      }
      c = c->pPrev;
      c->pWalk->move(m_bForward);
    }
  }

  // Every step before pUpTo (all with none) has led to a node of the last.
  static void markYielded(QueryXPath *pXPath, XPathComponent *pUpTo) {
    for (XPathComponent *s = pXPath->pFirstComponent; s != pUpTo; s = s->pNext) {
      s->pWalk->setYielded();
    }
  }

  // Whether p is met for the first time as a context of pStep (a delivered
  // node with none), and remembers it.
  RCODE meetOnce(StepNodeSet *pSeen, XPathComponent *pStep, IF_DOMNode *p, bool *pbNew) {
    StepNodeKey key = {pStep, 0, 0};
    RCODE rc = identity(p, &key.ui64Id, &key.uiAttr);
    if (rc != TK_OK) {
      return rc;
    }
    try {
      *pbNew = pSeen->insert(key).second;
    } catch (...) {
      return TK_ERR_MEM;
    }
    return TK_OK;
  }

  // Step c (not a path's first) entered from context node pCtx: its
  // candidates, or none when that context is known to lead nowhere, or was
  // met before by a walk that delivers each node once. Only a step that can
  // meet a context again looks.
  RCODE enterStep(QueryXPath *pXPath, XPathComponent *c, IF_DOMNode *pCtx, bool bCountLast,
                  StepNodeSet *pSeen) {
    StepNodeKey key = {c, 0, 0};
    RCODE rc;
    c->pWalk->clear();
    EvalMemo *pMemo = nullptr;
    if (c->bContextRecurs) {
      if ((rc = memo(&pMemo)) != TK_OK ||
          (rc = identity(pCtx, &key.ui64Id, &key.uiAttr)) != TK_OK) {
        return rc;
      }
      if (pMemo->m_deadEnds.count(key)) {
        c->pWalk->start(m_bForward);
        return TK_OK;
      }
    }
    if (pSeen && c->bContextRecurs) {
      bool bNew = true;
      try {
        bNew = pSeen->insert(key).second;
      } catch (...) {
        return TK_ERR_MEM;
      }
      if (!bNew) {
        // Met before and no dead end: it led to nodes, delivered then.
        markYielded(pXPath, c);
        c->pWalk->start(m_bForward);
        c->pWalk->setYielded();
        return TK_OK;
      }
    }
    if ((rc = buildStep(c, pCtx, bCountLast && !c->pNext)) != TK_OK) {
      return rc;
    }
    c->pWalk->start(m_bForward);
    return TK_OK;
  }

  // Step c's walk from its context (the previous step's node) ended without
  // the path reaching a node of its last step.
  RCODE recordDeadEnd(XPathComponent *c) {
    StepNodeKey key = {c, 0, 0};
    EvalMemo *pMemo = nullptr;
    RCODE rc;
    if ((rc = memo(&pMemo)) != TK_OK ||
        (rc = identity(c->pPrev->pCurrNode, &key.ui64Id, &key.uiAttr)) != TK_OK) {
      return rc;
    }
    try {
      pMemo->m_deadEnds.insert(key);
    } catch (...) {
      return TK_ERR_MEM;
    }
    return TK_OK;
  }

  void resetPath(QueryXPath *pXPath) {
    for (XPathComponent *c = pXPath->pFirstComponent; c; c = c->pNext) {
      c->pWalk->clear();
      c->pCurrNode = nullptr;
    }
    pXPath->bGettingNodes = false;
  }

  // Resets every path under pNode and releases the values of its nodes.
  void resetTree(QueryNode *pNode) {
    fqReleaseQueryValue(&pNode->currVal);
    pNode->bUsedValue = pNode->bLastValue = false;
    if (pNode->eNodeType == FQ_XPATH) {
      resetPath(pNode->nd.pXPath);
    }
    for (QueryNode *pChild = pNode->pFirstChild; pChild; pChild = pChild->pNextSib) {
      resetTree(pChild);
    }
  }

  // ---- Values ----
  RCODE valueOfPathNode(QueryXPath *pXPath, IF_DOMNode *pNode, QueryValue *pVal) {
    XPathComponent *pLast = pXPath->pLastComponent;
    return m_q.fqGetValueFromNode(pNode, pLast->eXPathAxis == META_AXIS ? pLast->uiDictNum : 0,
                                  pVal);
  }

  // A leaf's first (bFirst) or next value into its currVal; *pbHave false
  // when it has none left (the value is then missing). With pSeen, a path
  // gives each node's value once (see pathNext).
  RCODE leafValue(QueryNode *pLeaf, IF_DOMNode *pCtx, bool bFirst, bool *pbHave,
                  StepNodeSet *pSeen = nullptr) {
    fqReleaseQueryValue(&pLeaf->currVal);
    *pbHave = false;
    RCODE rc;
    if (pLeaf->eNodeType == FQ_XPATH) {
      if (bFirst) {
        resetPath(pLeaf->nd.pXPath);
      }
      IF_DOMNode *pNode = nullptr;
      if ((rc = pathNext(pLeaf->nd.pXPath, pCtx, false, &pNode, pSeen)) != TK_OK) {
        return rc;
      }
      if (!pNode) {
        return TK_OK;
      }
      *pbHave = true;
      return valueOfPathNode(pLeaf->nd.pXPath, pNode, &pLeaf->currVal);
    }
    return functionValue(pLeaf, pCtx, bFirst, pbHave);
  }

  RCODE functionValue(QueryNode *pLeaf, IF_DOMNode *pCtx, bool bFirst, bool *pbHave) {
    QueryFunction *pFunc = pLeaf->nd.pQFunction;
    *pbHave = false;
    if (!pFunc->pFuncObj) {
      return TK_ERR_UNSUPPORTED;
    }
    if (!bFirst && pLeaf->bLastValue) {
      return TK_OK;
    }
    RCODE rc;
    IF_DOMNode *pArgNode = nullptr;
    if (pFunc->pFirstArg && pFunc->pFirstArg->pExpr->eNodeType == FQ_XPATH) {
      QueryEvaluator argEval(&m_q, true);
      QueryXPath *pArgPath = pFunc->pFirstArg->pExpr->nd.pXPath;
      argEval.resetPath(pArgPath);
      if ((rc = argEval.pathNext(pArgPath, pCtx, false, &pArgNode)) != TK_OK) {
        return rc;
      }
    }
    if (!pFunc->pValBuf) {
      pFunc->pValBuf = f_new F_DynaBuf(nullptr, 0);
      if (!pFunc->pValBuf) {
        return TK_ERR_MEM;
      }
    }
    pFunc->pValBuf->truncateData(0);
    const ValIterator eWhich = bFirst ? (m_bForward ? GET_FIRST_VAL : GET_LAST_VAL)
                                      : (m_bForward ? GET_NEXT_VAL : GET_PREV_VAL);
    QueryValueTypes eType = MISSING_VAL;
    bool bLast = false;
    union {
      TKUINT64 ui64;
      TKUINT ui;
      TKINT i;
      TKINT64 i64;
      AmbxBoolType eBool;
    } raw;
    memset(&raw, 0, sizeof(raw));
    rc = pFunc->pFuncObj->getValue(m_q.m_pDb, pArgNode, eWhich, &eType, &bLast, &raw,
                                   pFunc->pValBuf);
    if (pArgNode && pFunc->pFirstArg) {
      resetPath(pFunc->pFirstArg->pExpr->nd.pXPath);
    }
    if (rc == TK_ERR_EOF || rc == TK_ERR_BOF) {
      pLeaf->bLastValue = true;
      return TK_OK;
    }
    if (rc != TK_OK) {
      return rc;
    }
    pLeaf->bLastValue = bLast;
    QueryValue &v = pLeaf->currVal;
    memset(&v, 0, sizeof(v));
    v.eValType = eType;
    switch (eType) {
    case BOOL_VAL:
      v.val.eBool = raw.eBool;
      break;
    case UINT_VAL:
      v.val.uiVal = raw.ui;
      break;
    case INT_VAL:
      v.val.iVal = raw.i;
      break;
    case UINT64_VAL:
      v.val.ui64Val = raw.ui64;
      break;
    case INT64_VAL:
      v.val.i64Val = raw.i64;
      break;
    case BINARY_VAL:
    case UTF8_VAL:
      v.val.pucBuf = pFunc->pValBuf->getBufferPtr();
      v.uiDataLen = pFunc->pValBuf->getDataLength();
      break;
    case MISSING_VAL:
      break;
    default:
      v.eValType = MISSING_VAL;
      break;
    }
    *pbHave = eType != MISSING_VAL;
    return TK_OK;
  }

  static bool metaPath(const QueryNode *pNode) {
    return pNode && pNode->eNodeType == FQ_XPATH &&
           pNode->nd.pXPath->pLastComponent->eXPathAxis == META_AXIS;
  }

  // A number compared with a meta-data path becomes a node id. Any other
  // value (a node's text, binary or boolean value, a function's) is no
  // node id and compares with nothing: failing instead would make the
  // outcome depend on the plan, since only some nodes have such values and
  // a plan visits other nodes than a scan. Constants of those kinds are
  // refused when the query is gathered, whatever the plan.
  static void toNodeId(QueryValue *pVal) {
    switch (pVal->eValType) {
    case MISSING_VAL:
    case UINT64_VAL:
      return;
    case UINT_VAL:
      pVal->val.ui64Val = pVal->val.uiVal;
      break;
    case INT_VAL:
      pVal->val.ui64Val = static_cast<TKUINT64>(pVal->val.iVal);
      break;
    case INT64_VAL:
      break;
    default:
      // A copy of the leaf's value: the leaf still owns any stream.
      memset(pVal, 0, sizeof(*pVal));
      pVal->eValType = MISSING_VAL;
      return;
    }
    pVal->eValType = UINT64_VAL;
  }

  static void rewind(QueryValue *pVal) { fqRewindValue(pVal); }

  // The value of an operand under a comparison or arithmetic, with the
  // leaves' current values.
  RCODE operandValue(QueryNode *pNode, QueryValue *pOut) {
    if (pNode->eNodeType != FQ_OPERATOR) {
      *pOut = pNode->currVal;
      rewind(pOut);
      return TK_OK;
    }
    QueryNode *pL = nullptr;
    QueryNode *pR = nullptr;
    memset(pOut, 0, sizeof(*pOut));
    if (!operandsOf(pNode, &pL, &pR)) {
      return TK_OK;
    }
    QueryValue l, r;
    RCODE rc;
    if ((rc = operandValue(pL, &l)) != TK_OK) {
      return rc;
    }
    // A negation's one operand is worked out once: twice per level would
    // double the work with every negation in a chain.
    if (pR == pL) {
      r = l;
    } else if ((rc = operandValue(pR, &r)) != TK_OK) {
      return rc;
    }
    return applyOperator(pNode, l, r, pOut);
  }

  // The operands of an operator (a negation's one operand on both sides);
  // false when it lacks one.
  static bool operandsOf(QueryNode *pNode, QueryNode **ppL, QueryNode **ppR) {
    *ppL = pNode->pFirstChild;
    *ppR = pNode->nd.eOperator == AMBX_NEG_OP ? *ppL : (*ppL ? (*ppL)->pNextSib : nullptr);
    return *ppL && *ppR;
  }

  // An arithmetic or comparison operator over its operands' values; any
  // other operator gives a missing value.
  RCODE applyOperator(QueryNode *pNode, QueryValue l, QueryValue r, QueryValue *pOut) {
    const eQueryOperators eOp = pNode->nd.eOperator;
    QueryNode *pL = nullptr;
    QueryNode *pR = nullptr;
    memset(pOut, 0, sizeof(*pOut));
    operandsOf(pNode, &pL, &pR);
    if (metaPath(pL)) {
      toNodeId(&r);
    }
    if (metaPath(pR) && eOp != AMBX_NEG_OP) {
      toNodeId(&l);
    }
    RCODE rc = TK_OK;
    if (isArithmeticOp(eOp)) {
      // A number with a value of another kind has no result, like a
      // missing operand: only some nodes hold such values, so failing
      // would make the outcome depend on the plan. Constants of the two
      // kinds are refused when the query is gathered.
      rc = fqArithmeticOperator(&l, &r, eOp, pOut);
      if (rc == TK_ERR_UNSUPPORTED) {
        memset(pOut, 0, sizeof(*pOut));
        pOut->eValType = MISSING_VAL;
        rc = TK_OK;
      }
      return rc;
    }
    if (isComparisonOp(eOp)) {
      AmbxBoolType eResult = FALSE_BOOL;
      if ((rc = fqCompareOperands(m_q.m_uiLanguage, &l, &r, eOp, pNode->uiCompareRules,
                                  pNode->pOpComparer, pNode->bNotted, &eResult)) != TK_OK) {
        return rc;
      }
      pOut->eValType = BOOL_VAL;
      pOut->val.eBool = eResult;
    }
    return TK_OK;
  }

  static void collectLeaves(QueryNode *pNode, std::vector<QueryNode *> *pLeaves) {
    if (pNode->eNodeType == FQ_XPATH || pNode->eNodeType == FQ_FUNCTION) {
      pLeaves->push_back(pNode);
      return;
    }
    for (QueryNode *pChild = pNode->pFirstChild; pChild; pChild = pChild->pNextSib) {
      collectLeaves(pChild, pLeaves);
    }
  }

  // ---- Comparisons ----
  // A comparison holds as soon as one combination of its leaves' values
  // (a path's nodes, a function's values) makes it hold; a negated one is
  // tried again while it holds. The combinations go in order, the last leaf
  // moving fastest, so the outcome is the first one that differs from a
  // failing comparison's, else the failing one.
  //
  // Trying every combination costs the product of the leaves' counts, which
  // grows as the document's size to the power of the number of compared
  // paths. Instead each node of the comparison's tree is a sequence of
  // values: a leaf's values, an operator's outcomes over the pairs of its
  // operands' values in that same order (left moving slowest), each outcome
  // once. Leaving out a repeat changes nothing: an operand's outcome is all
  // that its parent sees, so the combinations that repeat it repeat
  // outcomes already met, and no earlier than their first meeting. For the
  // same reason a path gives each node once. What a parent asks for again
  // (its right operand, once for each left value) is kept; the rest is
  // dropped as soon as the next value comes.
  struct ScalarHash {
    size_t operator()(const std::pair<int, TKUINT64> &k) const {
      return static_cast<size_t>(k.second * 0x9E3779B97F4A7C15ULL) ^ static_cast<size_t>(k.first);
    }
  };

  struct OperandSeq {
    enum Kind { CONSTANT, LEAF, OPERATOR };
    QueryNode *pNode = nullptr;
    Kind eKind = CONSTANT;
    int iLeft = -1;
    int iRight = -1; // none for a negation
    bool bKeep = false;
    bool bStarted = false;
    bool bDone = false;
    size_t uiCount = 0;           // values given so far
    QueryValue cur = {};          // the last one, when they are not kept
    std::vector<QueryValue> kept; // all of them, when kept
    size_t uiLeftPos = 0;         // operator: the next pair
    size_t uiRightPos = 0;
    std::unique_ptr<std::unordered_set<std::pair<int, TKUINT64>, ScalarHash>> pGiven; // operator
    std::unique_ptr<StepNodeSet> pSeen;            // a path whose last step can meet a node twice
    std::vector<std::unique_ptr<TKBYTE[]>> copies; // kept function values' bytes
  };

  // A scalar value as a key (false for text and binary values, which an
  // operator never gives).
  static bool scalarKey(const QueryValue &v, std::pair<int, TKUINT64> *pKey) {
    TKUINT64 ui64 = 0;
    switch (v.eValType) {
    case MISSING_VAL:
      break;
    case BOOL_VAL:
      ui64 = static_cast<TKUINT64>(v.val.eBool);
      break;
    case UINT_VAL:
      ui64 = v.val.uiVal;
      break;
    case INT_VAL:
      ui64 = static_cast<TKUINT64>(static_cast<TKINT64>(v.val.iVal));
      break;
    case UINT64_VAL:
    case INT64_VAL:
      ui64 = v.val.ui64Val;
      break;
    default:
      return false;
    }
    *pKey = std::make_pair(static_cast<int>(v.eValType), ui64);
    return true;
  }

  // Makes the sequence of pNode and those below it (*piSeq its index).
  RCODE addOperand(std::vector<OperandSeq> &seqs, QueryNode *pNode, bool bKeep, int *piSeq) {
    const int i = static_cast<int>(seqs.size());
    try {
      seqs.emplace_back();
    } catch (...) {
      return TK_ERR_MEM;
    }
    *piSeq = i;
    seqs[i].pNode = pNode;
    seqs[i].bKeep = bKeep;
    QueryNode *pL = nullptr;
    QueryNode *pR = nullptr;
    switch (pNode->eNodeType) {
    case FQ_VALUE:
      seqs[i].cur = pNode->currVal;
      seqs[i].uiCount = 1;
      seqs[i].bDone = true;
      return TK_OK;
    case FQ_XPATH:
      seqs[i].eKind = OperandSeq::LEAF;
      if (pNode->nd.pXPath->pLastComponent->bCandidateRecurs) {
        seqs[i].pSeen.reset(new (std::nothrow) StepNodeSet);
        if (!seqs[i].pSeen) {
          return TK_ERR_MEM;
        }
      }
      return TK_OK;
    case FQ_FUNCTION:
      seqs[i].eKind = OperandSeq::LEAF;
      return TK_OK;
    case FQ_OPERATOR:
      break;
    }
    const eQueryOperators eOp = pNode->nd.eOperator;
    if (!operandsOf(pNode, &pL, &pR) || !(isArithmeticOp(eOp) || isComparisonOp(eOp))) {
      // Its value is missing whatever its operands hold.
      seqs[i].uiCount = 1;
      seqs[i].bDone = true;
      return TK_OK;
    }
    seqs[i].eKind = OperandSeq::OPERATOR;
    int iSeq = -1;
    RCODE rc;
    if ((rc = addOperand(seqs, pL, false, &iSeq)) != TK_OK) {
      return rc;
    }
    seqs[i].iLeft = iSeq;
    if (eOp != AMBX_NEG_OP) {
      if ((rc = addOperand(seqs, pR, true, &iSeq)) != TK_OK) {
        return rc;
      }
      seqs[i].iRight = iSeq;
    }
    return TK_OK;
  }

  // Value uiPos of sequence i; *pbHave false past its end. A sequence that
  // is not kept answers only for its last value and the next one.
  RCODE seqValue(std::vector<OperandSeq> &seqs, int i, size_t uiPos, IF_DOMNode *pCtx,
                 QueryValue *pOut, bool *pbHave) {
    OperandSeq &s = seqs[i];
    RCODE rc;
    *pbHave = false;
    while (uiPos >= s.uiCount && !s.bDone) {
      if ((rc = produce(seqs, i, pCtx)) != TK_OK) {
        return rc;
      }
    }
    if (uiPos >= s.uiCount) {
      return TK_OK;
    }
    if (s.bKeep && s.eKind != OperandSeq::CONSTANT) {
      *pOut = s.kept[uiPos];
    } else if (uiPos + 1 == s.uiCount) {
      *pOut = s.cur;
    } else {
      return TK_ERR_FAILURE;
    }
    rewind(pOut);
    *pbHave = true;
    return TK_OK;
  }

  // Takes over v as sequence s's next value.
  static RCODE store(OperandSeq &s, QueryValue v) {
    if (s.bKeep) {
      try {
        s.kept.push_back(v);
      } catch (...) {
        fqReleaseQueryValue(&v);
        return TK_ERR_MEM;
      }
    } else {
      fqReleaseQueryValue(&s.cur);
      s.cur = v;
    }
    s.uiCount++;
    return TK_OK;
  }

  // Sequence i's next value, or its end.
  RCODE produce(std::vector<OperandSeq> &seqs, int i, IF_DOMNode *pCtx) {
    OperandSeq &s = seqs[i];
    RCODE rc;
    bool bHave = false;
    QueryValue v;
    memset(&v, 0, sizeof(v));
    if (s.eKind == OperandSeq::LEAF) {
      if ((rc = leafValue(s.pNode, pCtx, !s.bStarted, &bHave, s.pSeen.get())) != TK_OK) {
        return rc;
      }
      s.bStarted = true;
      if (!bHave) {
        s.bDone = true;
        // A leaf without values stands in the combinations as missing.
        return s.uiCount ? TK_OK : store(s, v);
      }
      v = s.pNode->currVal;
      memset(&s.pNode->currVal, 0, sizeof(s.pNode->currVal));
      // A function's bytes live in its buffer until its next value.
      if (s.bKeep && s.pNode->eNodeType == FQ_FUNCTION && !(v.uiFlags & VAL_IS_STREAM) &&
          (v.eValType == BINARY_VAL || v.eValType == UTF8_VAL) && v.val.pucBuf) {
        std::unique_ptr<TKBYTE[]> pCopy(new (std::nothrow) TKBYTE[v.uiDataLen ? v.uiDataLen : 1]);
        if (!pCopy) {
          return TK_ERR_MEM;
        }
        memcpy(pCopy.get(), v.val.pucBuf, v.uiDataLen);
        v.val.pucBuf = pCopy.get();
        try {
          s.copies.push_back(std::move(pCopy));
        } catch (...) {
          return TK_ERR_MEM;
        }
      }
      return store(s, v);
    }
    for (;;) {
      if ((rc = nextOutcome(seqs, i, pCtx, &v, &bHave)) != TK_OK) {
        return rc;
      }
      if (!bHave) {
        s.bDone = true;
        return TK_OK;
      }
      std::pair<int, TKUINT64> key;
      bool bNew = true;
      if (scalarKey(v, &key)) {
        try {
          if (!s.pGiven) {
            s.pGiven.reset(new std::unordered_set<std::pair<int, TKUINT64>, ScalarHash>);
          }
          bNew = s.pGiven->insert(key).second;
        } catch (...) {
          return TK_ERR_MEM;
        }
      }
      if (bNew) {
        return store(s, v);
      }
    }
  }

  // Operator sequence i's outcome over its operands' next pair of values.
  RCODE nextOutcome(std::vector<OperandSeq> &seqs, int i, IF_DOMNode *pCtx, QueryValue *pOut,
                    bool *pbHave) {
    OperandSeq &s = seqs[i];
    RCODE rc;
    *pbHave = false;
    for (;;) {
      QueryValue l, r;
      bool bHave = false;
      if ((rc = seqValue(seqs, s.iLeft, s.uiLeftPos, pCtx, &l, &bHave)) != TK_OK || !bHave) {
        return rc;
      }
      if (s.iRight < 0) {
        r = l;
        s.uiLeftPos++;
      } else {
        if ((rc = seqValue(seqs, s.iRight, s.uiRightPos, pCtx, &r, &bHave)) != TK_OK) {
          return rc;
        }
        if (!bHave) {
          s.uiLeftPos++;
          s.uiRightPos = 0;
          continue;
        }
        s.uiRightPos++;
      }
      if ((rc = applyOperator(s.pNode, l, r, pOut)) != TK_OK) {
        return rc;
      }
      // Pairs read no node: the time limit and the status object are
      // asked between them as well.
      if ((++m_uiPairs & 0xFF) == 0 && (rc = m_q.queryStatus()) != TK_OK) {
        return rc;
      }
      *pbHave = true;
      return TK_OK;
    }
  }

  // The leaves and nodes of a comparison's tree; *ppLeaf one of the leaves.
  static void countOperands(QueryNode *pNode, size_t *puiLeaves, size_t *puiNodes,
                            QueryNode **ppLeaf) {
    (*puiNodes)++;
    if (pNode->eNodeType == FQ_XPATH || pNode->eNodeType == FQ_FUNCTION) {
      (*puiLeaves)++;
      *ppLeaf = pNode;
      return;
    }
    for (QueryNode *pChild = pNode->pFirstChild; pChild; pChild = pChild->pNextSib) {
      countOperands(pChild, puiLeaves, puiNodes, ppLeaf);
    }
  }

  RCODE compare(QueryNode *pCmp, IF_DOMNode *pCtx, AmbxBoolType *peResult) {
    size_t uiLeaves = 0;
    size_t uiNodes = 0;
    QueryNode *pLeaf = nullptr;
    countOperands(pCmp, &uiLeaves, &uiNodes, &pLeaf);
    if (uiLeaves <= 1) {
      return compareOneLeaf(pCmp, pLeaf, pCtx, peResult);
    }
    std::vector<OperandSeq> seqs;
    try {
      seqs.reserve(uiNodes);
    } catch (...) {
      return TK_ERR_MEM;
    }
    int iRoot = -1;
    RCODE rc = addOperand(seqs, pCmp, false, &iRoot);
    if (rc == TK_OK && seqs[iRoot].eKind != OperandSeq::OPERATOR) {
      *peResult = FALSE_BOOL;
    } else if (rc == TK_OK) {
      const AmbxBoolType eFailing = pCmp->bNotted ? TRUE_BOOL : FALSE_BOOL;
      for (;;) {
        QueryValue v;
        bool bHave = false;
        if ((rc = nextOutcome(seqs, iRoot, pCtx, &v, &bHave)) != TK_OK || !bHave) {
          break;
        }
        *peResult = v.eValType == BOOL_VAL ? v.val.eBool : FALSE_BOOL;
        if (*peResult != eFailing) {
          break;
        }
      }
    }
    for (OperandSeq &s : seqs) {
      if (s.eKind != OperandSeq::LEAF) {
        continue;
      }
      fqReleaseQueryValue(&s.cur);
      for (QueryValue &v : s.kept) {
        fqReleaseQueryValue(&v);
      }
      fqReleaseQueryValue(&s.pNode->currVal);
      if (s.pNode->eNodeType == FQ_XPATH) {
        resetPath(s.pNode->nd.pXPath);
      }
    }
    return rc;
  }

  // A comparison with one leaf at most: its values in turn. A path whose
  // last step can meet a node twice gives each node once.
  RCODE compareOneLeaf(QueryNode *pCmp, QueryNode *pLeaf, IF_DOMNode *pCtx,
                       AmbxBoolType *peResult) {
    StepNodeSet seen;
    StepNodeSet *pSeen =
        pLeaf && pLeaf->eNodeType == FQ_XPATH && pLeaf->nd.pXPath->pLastComponent->bCandidateRecurs
            ? &seen
            : nullptr;
    const AmbxBoolType eFailing = pCmp->bNotted ? TRUE_BOOL : FALSE_BOOL;
    bool bHave = false;
    RCODE rc = pLeaf ? leafValue(pLeaf, pCtx, true, &bHave, pSeen) : TK_OK;
    while (rc == TK_OK) {
      QueryValue v;
      if ((rc = operandValue(pCmp, &v)) != TK_OK) {
        break;
      }
      *peResult = v.eValType == BOOL_VAL ? v.val.eBool : FALSE_BOOL;
      if (*peResult != eFailing || !pLeaf ||
          (rc = leafValue(pLeaf, pCtx, false, &bHave, pSeen)) != TK_OK || !bHave) {
        break;
      }
    }
    if (pLeaf) {
      fqReleaseQueryValue(&pLeaf->currVal);
      if (pLeaf->eNodeType == FQ_XPATH) {
        resetPath(pLeaf->nd.pXPath);
      }
    }
    return rc;
  }

  // The truth of a node standing where a truth is wanted.
  RCODE truth(QueryNode *pNode, IF_DOMNode *pCtx, AmbxBoolType *peResult) {
    RCODE rc;
    switch (pNode->eNodeType) {
    case FQ_VALUE:
      *peResult = pNode->currVal.eValType == BOOL_VAL
                      ? pNode->currVal.val.eBool
                      : (valueIsTrue(pNode->currVal) ? TRUE_BOOL : FALSE_BOOL);
      return TK_OK;
    case FQ_XPATH: {
      resetPath(pNode->nd.pXPath);
      IF_DOMNode *pFound = nullptr;
      rc = pathNext(pNode->nd.pXPath, pCtx, false, &pFound);
      const bool bHas = pFound != nullptr;
      resetPath(pNode->nd.pXPath);
      *peResult = (bHas != pNode->bNotted) ? TRUE_BOOL : FALSE_BOOL;
      return rc;
    }
    case FQ_FUNCTION: {
      bool bHave = false;
      rc = functionValue(pNode, pCtx, true, &bHave);
      const bool bTrue = bHave && valueIsTrue(pNode->currVal);
      fqReleaseQueryValue(&pNode->currVal);
      *peResult = (bTrue != pNode->bNotted) ? TRUE_BOOL : FALSE_BOOL;
      return rc;
    }
    case FQ_OPERATOR:
      break;
    }
    const eQueryOperators eOp = pNode->nd.eOperator;
    if (eOp == AMBX_AND_OP || eOp == AMBX_OR_OP) {
      const bool bAnd = eOp == AMBX_AND_OP;
      AmbxBoolType eAll = bAnd ? TRUE_BOOL : FALSE_BOOL;
      for (QueryNode *pChild = pNode->pFirstChild; pChild; pChild = pChild->pNextSib) {
        AmbxBoolType e = FALSE_BOOL;
        if ((rc = truth(pChild, pCtx, &e)) != TK_OK) {
          return rc;
        }
        if (e == (bAnd ? FALSE_BOOL : TRUE_BOOL)) {
          *peResult = e;
          return TK_OK;
        }
        if (e == UNKNOWN_BOOL) {
          eAll = UNKNOWN_BOOL;
        }
      }
      *peResult = eAll;
      return TK_OK;
    }
    if (eOp == AMBX_NOT_OP) {
      AmbxBoolType e = FALSE_BOOL;
      if (pNode->pFirstChild && (rc = truth(pNode->pFirstChild, pCtx, &e)) != TK_OK) {
        return rc;
      }
      *peResult = e == UNKNOWN_BOOL ? e : (e == TRUE_BOOL ? FALSE_BOOL : TRUE_BOOL);
      return TK_OK;
    }
    if (isComparisonOp(eOp)) {
      return compare(pNode, pCtx, peResult);
    }
    if (isArithmeticOp(eOp)) {
      QueryValue v;
      memset(&v, 0, sizeof(v));
      if ((rc = scalar(pNode, pCtx, &v)) != TK_OK) {
        return rc;
      }
      *peResult = valueIsTrue(v) ? TRUE_BOOL : FALSE_BOOL;
      fqReleaseQueryValue(&v);
      return TK_OK;
    }
    *peResult = FALSE_BOOL;
    return TK_OK;
  }

  // A value from the first value of each leaf (positional expressions).
  RCODE scalar(QueryNode *pExpr, IF_DOMNode *pCtx, QueryValue *pOut) {
    std::vector<QueryNode *> leaves;
    try {
      collectLeaves(pExpr, &leaves);
    } catch (...) {
      return TK_ERR_MEM;
    }
    RCODE rc = TK_OK;
    bool bHave = false;
    for (QueryNode *pLeaf : leaves) {
      if ((rc = leafValue(pLeaf, pCtx, true, &bHave)) != TK_OK) {
        break;
      }
    }
    if (rc == TK_OK) {
      QueryValue v;
      if ((rc = operandValue(pExpr, &v)) == TK_OK) {
        *pOut = v;
        if (pOut->uiFlags & VAL_IS_STREAM) {
          memset(pOut, 0, sizeof(*pOut)); // a stream stays with its leaf
        }
      }
    }
    for (QueryNode *pLeaf : leaves) {
      fqReleaseQueryValue(&pLeaf->currVal);
      if (pLeaf->eNodeType == FQ_XPATH) {
        resetPath(pLeaf->nd.pXPath);
      }
    }
    return rc;
  }

  // A step's predicate: a path passes when it finds a node, anything else
  // when it is true.
  RCODE truthOfPredicate(QueryNode *pExpr, IF_DOMNode *pCtx, bool *pbPass) {
    AmbxBoolType e = FALSE_BOOL;
    resetTree(pExpr);
    RCODE rc = truth(pExpr, pCtx, &e);
    *pbPass = e == TRUE_BOOL;
    return rc;
  }

  F_Query &m_q;
  bool m_bForward;
  // Operand pairs a comparison has tried (see nextOutcome).
  TKUINT m_uiPairs = 0;
};

// ---------------------------------------------------------------------------
// Entry points
// ---------------------------------------------------------------------------

RCODE F_Query::evalExpr(IF_DOMNode *pContextNode, bool bForward, bool, QueryNode *pExpr,
                        bool *pbPassed, IF_DOMNode **ppNode) {
  *pbPassed = false;
  *ppNode = nullptr;
  if (!pExpr) {
    *pbPassed = true;
    *ppNode = m_pCurrDoc;
    return TK_OK;
  }
  // What this evaluation learns holds for it alone.
  struct MemoScope {
    F_Query *pQuery;
    ~MemoScope() {
      if (pQuery->m_pEvalMemo) {
        pQuery->m_pEvalMemo->clear();
      }
    }
  } memoScope{this};
  if (!m_bRecurrencesMarked) {
    // The expression is evaluated with no context node.
    markExprRecurrences(pExpr, false, true);
    m_bRecurrencesMarked = true;
  }
  QueryEvaluator eval(this, bForward);
  RCODE rc;
  if (pExpr->eNodeType == FQ_XPATH && !pExpr->bNotted) {
    if (m_bResetAllXPaths) {
      eval.resetPath(pExpr->nd.pXPath);
      m_bResetAllXPaths = false;
    }
    IF_DOMNode *pNode = nullptr;
    if ((rc = eval.pathNext(pExpr->nd.pXPath, pContextNode, true, &pNode)) != TK_OK) {
      return rc;
    }
    if (pNode) {
      if (m_pQueryStats) {
        m_pQueryStats->ui64NodesPassed++;
      }
      if ((rc = queryStatus()) != TK_OK) {
        return rc;
      }
      *pbPassed = true;
      *ppNode = pNode;
    }
    return TK_OK;
  }
  m_bResetAllXPaths = false;
  eval.resetTree(pExpr);
  AmbxBoolType e = FALSE_BOOL;
  if ((rc = eval.truth(pExpr, pContextNode, &e)) != TK_OK) {
    return rc;
  }
  if (e == TRUE_BOOL) {
    *pbPassed = true;
    *ppNode = m_pCurrDoc;
  }
  return TK_OK;
}

RCODE F_Query::fqGetValueFromNode(IF_DOMNode *pNode, TKUINT uiMetaKind, QueryValue *pVal) {
  memset(pVal, 0, sizeof(*pVal));
  RCODE rc = TK_OK;
  TKUINT64 ui64 = 0;
  if (uiMetaKind) {
    // An attribute has no node id of its own, and only elements have
    // links to children and siblings: such a node lacks the datum, as a
    // node without a value lacks one, and compares with nothing. Failing
    // on it would fail a walk only where it meets such a node, so the
    // outcome would depend on the plan.
    const eDomNodeType eType = pNode->getNodeType();
    if ((uiMetaKind == 1 && eType == ATTRIBUTE_NODE) ||
        (uiMetaKind >= 4 && uiMetaKind <= 7 && eType != ELEMENT_NODE)) {
      pVal->eValType = MISSING_VAL;
      return TK_OK;
    }
    switch (uiMetaKind) {
    case 1:
      rc = pNode->getNodeId(m_pDb, &ui64);
      break;
    case 2:
      rc = pNode->getDocumentId(m_pDb, &ui64);
      break;
    case 3:
      rc = pNode->getParentId(m_pDb, &ui64);
      break;
    case 4:
      rc = pNode->getFirstChildId(m_pDb, &ui64);
      break;
    case 5:
      rc = pNode->getLastChildId(m_pDb, &ui64);
      break;
    case 6:
      rc = pNode->getNextSibId(m_pDb, &ui64);
      break;
    case 7:
      rc = pNode->getPrevSibId(m_pDb, &ui64);
      break;
    case 8:
      rc = pNode->getMetaValue(m_pDb, &ui64);
      break;
    default:
      return DB_ERR_Q_BAD_META_TYPE;
    }
    if (rc == TK_OK) {
      pVal->eValType = UINT64_VAL;
      pVal->val.ui64Val = ui64;
    }
    return rc;
  }
  TKUINT uiType = 0;
  if ((rc = pNode->getDataType(m_pDb, &uiType)) != TK_OK) {
    return rc;
  }
  switch (uiType) {
  case NO_DATA_TYPE:
    pVal->eValType = BOOL_VAL;
    pVal->val.eBool = TRUE_BOOL;
    return TK_OK;
  case TEXT_DATA_TYPE: {
    IF_PosIStream *pStream = nullptr;
    TKUINT uiChars = 0;
    if ((rc = pNode->getTextIStream(m_pDb, &pStream, &uiChars)) != TK_OK) {
      return rc;
    }
    pVal->eValType = UTF8_VAL;
    pVal->uiFlags = VAL_IS_STREAM;
    pVal->val.pIStream = pStream;
    pVal->uiDataLen = static_cast<TKUINT>(pStream->remainingSize());
    return TK_OK;
  }
  case BINARY_DATA_TYPE: {
    IF_PosIStream *pStream = nullptr;
    TKUINT uiDataType = 0, uiLen = 0;
    if ((rc = pNode->getIStream(m_pDb, &pStream, &uiDataType, &uiLen)) != TK_OK) {
      return rc;
    }
    pVal->eValType = BINARY_VAL;
    pVal->uiFlags = VAL_IS_STREAM;
    pVal->val.pIStream = pStream;
    pVal->uiDataLen = static_cast<TKUINT>(pStream->remainingSize());
    (void)uiLen;
    return TK_OK;
  }
  case NUMBER_DATA_TYPE: {
    if ((rc = pNode->getUINT(m_pDb, &pVal->val.uiVal)) == TK_OK) {
      pVal->eValType = UINT_VAL;
      return TK_OK;
    }
    if (rc == TK_ERR_NUM_OVERFLOW) {
      if ((rc = pNode->getUINT64(m_pDb, &pVal->val.ui64Val)) == TK_OK) {
        pVal->eValType = UINT64_VAL;
        return TK_OK;
      }
    }
    if (rc == DB_ERR_NUMBER_OVERFLOW) {
      if ((rc = pNode->getINT(m_pDb, &pVal->val.iVal)) == TK_OK) {
        pVal->eValType = INT_VAL;
        return TK_OK;
      }
      if (rc == DB_ERR_NUMBER_OVERFLOW || rc == TK_ERR_NUM_OVERFLOW) {
        if ((rc = pNode->getINT64(m_pDb, &pVal->val.i64Val)) == TK_OK) {
          pVal->eValType = INT64_VAL;
        }
      }
    }
    return rc;
  }
  default:
    return TK_ERR_UNSUPPORTED;
  }
}

RCODE F_Query::fqPredCompare(PathPred *pPred, QueryValue *pVal, bool *pbPasses) {
  AmbxBoolType e = TRUE_BOOL;
  RCODE rc = TK_OK;
  auto cmp = [&](QueryValue *pBound, eQueryOperators eOp) {
    fqRewindValue(pVal);
    return fqCompareOperands(m_uiLanguage, pVal, pBound, eOp, pPred->uiCompareRules,
                             pPred->pOpComparer, pPred->bNotted, &e);
  };
  switch (pPred->eOperator) {
  case AMBX_NE_OP:
  case AMBX_APPROX_EQ_OP:
    rc = cmp(pPred->pFromValue, pPred->eOperator);
    break;
  case AMBX_EXISTS_OP:
    break;
  case AMBX_MATCH_OP:
    rc = cmp(pPred->pFromValue, AMBX_EQ_OP);
    break;
  case AMBX_RANGE_OP:
    if (pPred->pFromValue && pPred->pFromValue == pPred->pUntilValue) {
      rc = cmp(pPred->pFromValue, AMBX_EQ_OP);
      break;
    }
    if (pPred->pFromValue) {
      rc = cmp(pPred->pFromValue, pPred->bInclFrom ? AMBX_GE_OP : AMBX_GT_OP);
    }
    if (rc == TK_OK && e != FALSE_BOOL && pPred->pUntilValue) {
      rc = cmp(pPred->pUntilValue, pPred->bInclUntil ? AMBX_LE_OP : AMBX_LT_OP);
    }
    break;
  default:
    return TK_ERR_UNSUPPORTED;
  }
  *pbPasses = rc == TK_OK && e != FALSE_BOOL;
  return rc;
}
