// Predicate gathering: pushes negations down to the leaves, folds constant
// arithmetic and logic, checks that every operator stands where it can be
// evaluated, and groups the comparisons of paths with constants into AND and
// OR contexts whose predicates a plan could answer.
#include "ambrox/query/query.h"

#include <cstring>

namespace {

// This range test, like the two after it, relies on the declaration order of eQueryOperators: an
// operator counts as logical because its value lies between AMBX_AND_OP and AMBX_NOT_OP. Moving or
// inserting enumerators changes which operators walk() accepts under which parent.
bool isLogical(eQueryOperators eOp) {
  return eOp >= AMBX_AND_OP && eOp <= AMBX_NOT_OP;
}
bool isComparison(eQueryOperators eOp) {
  return eOp >= AMBX_EQ_OP && eOp <= AMBX_GE_OP;
}
bool isArithmetic(eQueryOperators eOp) {
  return eOp >= AMBX_BITAND_OP && eOp <= AMBX_NEG_OP;
}

// Gives AMBX_UNKNOWN_OP both for a root and for a node whose parent is not an operator, so callers
// that must tell these cases apart test pParent as well.
eQueryOperators parentOp(const QueryNode *pNode) {
  const QueryNode *pParent = pNode->pParent;
  return pParent && pParent->eNodeType == FQ_OPERATOR ? pParent->nd.eOperator : AMBX_UNKNOWN_OP;
}

// Operators without an opposite in this table come back unchanged. For them the negation lives on
// only in the node's bNotted flag, which newPred() copies into the predicate.
eQueryOperators negated(eQueryOperators eOp) {
  switch (eOp) {
  case AMBX_EQ_OP:
    return AMBX_NE_OP;
  case AMBX_NE_OP:
    return AMBX_EQ_OP;
  case AMBX_LT_OP:
    return AMBX_GE_OP;
  case AMBX_LE_OP:
    return AMBX_GT_OP;
  case AMBX_GT_OP:
    return AMBX_LE_OP;
  case AMBX_GE_OP:
    return AMBX_LT_OP;
  default:
    return eOp;
  }
}

// Gives the operator that keeps a comparison's meaning when its two operands change sides: 5 < x
// is the same as x > 5. This is not negation, so equality and inequality stay as they are.
eQueryOperators mirrored(eQueryOperators eOp) {
  switch (eOp) {
  case AMBX_LT_OP:
    return AMBX_GT_OP;
  case AMBX_LE_OP:
    return AMBX_GE_OP;
  case AMBX_GT_OP:
    return AMBX_LT_OP;
  case AMBX_GE_OP:
    return AMBX_LE_OP;
  default:
    return eOp;
  }
}

// Kinds of bound for range merging: every number kind is one kind.
int boundKind(const QueryValue *pVal) {
  switch (pVal->eValType) {
  case UINT_VAL:
  case UINT64_VAL:
  case INT_VAL:
  case INT64_VAL:
    return 1;
  case BOOL_VAL:
    return 2;
  case BINARY_VAL:
    return 3;
  case UTF8_VAL:
    return 4;
  // Types outside the list share kind 0, so two such bounds count as being of the same kind.
  default:
    return 0;
  }
}

// The child must be unlinked already, because its old sibling pointers are overwritten without
// mending the list it came from.
void linkFirst(QueryNode *pParent, QueryNode *pChild) {
  pChild->pParent = pParent;
  pChild->pPrevSib = nullptr;
  pChild->pNextSib = pParent->pFirstChild;
  if (pParent->pFirstChild) {
    pParent->pFirstChild->pPrevSib = pChild;
  } else {
    pParent->pLastChild = pChild;
  }
  pParent->pFirstChild = pChild;
}

// Clears the node's own links too, so it can be linked elsewhere at once. A node without a parent
// passes through with no list to mend.
void unlink(QueryNode *pNode) {
  QueryNode *pParent = pNode->pParent;
  if (pParent) {
    if (pNode->pPrevSib) {
      pNode->pPrevSib->pNextSib = pNode->pNextSib;
    } else {
      pParent->pFirstChild = pNode->pNextSib;
    }
    if (pNode->pNextSib) {
      pNode->pNextSib->pPrevSib = pNode->pPrevSib;
    } else {
      pParent->pLastChild = pNode->pPrevSib;
    }
  }
  pNode->pParent = pNode->pPrevSib = pNode->pNextSib = nullptr;
}

void unlinkCtx(OP_CONTEXT *pCtx) {
  OP_CONTEXT *pParent = pCtx->pParent;
  if (pParent) {
    if (pCtx->pPrevSib) {
      pCtx->pPrevSib->pNextSib = pCtx->pNextSib;
    } else {
      pParent->pFirstChild = pCtx->pNextSib;
    }
    if (pCtx->pNextSib) {
      pCtx->pNextSib->pPrevSib = pCtx->pPrevSib;
    } else {
      pParent->pLastChild = pCtx->pPrevSib;
    }
  }
  pCtx->pParent = pCtx->pPrevSib = pCtx->pNextSib = nullptr;
}

void linkCtxLast(OP_CONTEXT *pParent, OP_CONTEXT *pCtx) {
  pCtx->pParent = pParent;
  pCtx->pNextSib = nullptr;
  pCtx->pPrevSib = pParent->pLastChild;
  if (pParent->pLastChild) {
    pParent->pLastChild->pNextSib = pCtx;
  } else {
    pParent->pFirstChild = pCtx;
  }
  pParent->pLastChild = pCtx;
}

// Moves the child contexts and paths of pFrom to the end of pTo's.
void mergeCtx(OP_CONTEXT *pTo, OP_CONTEXT *pFrom) {
  // Children are taken from the front and added at the back, so their order is kept. unlinkCtx()
  // moves pFirstChild on each round, which is what ends the loop.
  while (pFrom->pFirstChild) {
    OP_CONTEXT *pChild = pFrom->pFirstChild;
    unlinkCtx(pChild);
    linkCtxLast(pTo, pChild);
  }
  // The whole path list is spliced on in one go, with its predicates untouched: paths for the same
  // leaf in both contexts stay separate entries. pFrom ends up empty but still hangs under its own
  // parent, so a caller that wants it gone unlinks it.
  if (pFrom->pFirstPath) {
    pFrom->pFirstPath->pPrev = pTo->pLastPath;
    if (pTo->pLastPath) {
      pTo->pLastPath->pNext = pFrom->pFirstPath;
    } else {
      pTo->pFirstPath = pFrom->pFirstPath;
    }
    pTo->pLastPath = pFrom->pLastPath;
    pFrom->pFirstPath = pFrom->pLastPath = nullptr;
  }
  // The need for a scan is sticky: once either context has it, the merged one does too.
  pTo->bForceOptToScan = pTo->bForceOptToScan || pFrom->bForceOptToScan;
}

OP_CONTEXT *rootCtx(OP_CONTEXT *pCtx) {
  while (pCtx && pCtx->pParent) {
    pCtx = pCtx->pParent;
  }
  return pCtx;
}

} // namespace

// Rewrites one expression tree in a single depth-first pass and builds the tree of contexts beside
// it. walk() settles a node's operator and context before it visits the children, because they
// read both through pParent; folding and simplifying come after the children. Comparisons and
// paths end in pathPredicates(), which makes a predicate and files it in a context. Changes are
// made in place, so an error return leaves the tree partly rewritten.
class QueryGatherer {
public:
  QueryGatherer(F_Query *pQuery, QueryNode **ppRoot, XPathComponent *pStep, bool bKeep)
      : m_pQuery(pQuery), m_ppRoot(ppRoot), m_pStep(pStep), m_bKeep(bKeep) {}

  RCODE run(QueryNode *pStart) {
    QueryNode *pRoot = pStart ? pStart : *m_ppRoot;
    if (!pRoot) {
      return TK_OK;
    }
    // An expression that is only a value or arithmetic selects nothing by truth, so no predicates
    // or contexts are made for the paths and functions in it. The operators are still checked and
    // constants still folded.
    m_bNoPreds = pRoot->eNodeType == FQ_VALUE ||
                 (pRoot->eNodeType == FQ_OPERATOR && isArithmetic(pRoot->nd.eOperator));
    if (pStart && pStart != *m_ppRoot) {
      // Normalised as an expression of its own.
      m_ppRoot = &m_pStartRoot;
      // replace() writes through m_ppRoot when a parentless node is replaced. Pointing it at a
      // member gives a separate start node its own root slot and leaves the caller's root alone.
      m_pStartRoot = pStart;
    }
    return walk(pRoot, false);
  }

private:
  // A given parent gets the new context as its last child. pOwner is the node that answers for the
  // context: only the owner may turn into a constant when the context proves impossible, and
  // simplifyLogical() hands the ownership on when an operand takes the owner's place.
  RCODE newCtx(OP_CONTEXT *pParent, bool bIntersect, QueryNode *pOwner, OP_CONTEXT **ppCtx) {
    RCODE rc = m_pQuery->m_pool.poolCalloc(sizeof(OP_CONTEXT), ppCtx);
    if (rc != TK_OK) {
      return rc;
    }
    OP_CONTEXT *pCtx = *ppCtx;
    pCtx->bIntersect = bIntersect;
    pCtx->pQueryNode = pOwner;
    // An AND context starts without a plan and an OR context at cost zero. andContexts() builds
    // its AND context by hand and must set the same start value.
    pCtx->ui64Cost = bIntersect ? QOPT_NO_PLAN_COST : 0;
    if (pParent) {
      linkCtxLast(pParent, pCtx);
    }
    return TK_OK;
  }

  // pOld's place in the tree goes to pNew (already unlinked).
  void replace(QueryNode *pOld, QueryNode *pNew) {
    // pNew takes over the exact position among the siblings, so a loop in walk() that saved the
    // next sibling beforehand can go on. pOld ends detached but keeps its children.
    QueryNode *pParent = pOld->pParent;
    if (!pParent) {
      if (*m_ppRoot == pOld) {
        *m_ppRoot = pNew;
      }
      pNew->pParent = pNew->pPrevSib = pNew->pNextSib = nullptr;
      return;
    }
    pNew->pParent = pParent;
    pNew->pPrevSib = pOld->pPrevSib;
    pNew->pNextSib = pOld->pNextSib;
    if (pOld->pPrevSib) {
      pOld->pPrevSib->pNextSib = pNew;
    } else {
      pParent->pFirstChild = pNew;
    }
    if (pOld->pNextSib) {
      pOld->pNextSib->pPrevSib = pNew;
    } else {
      pParent->pLastChild = pNew;
    }
    pOld->pParent = pOld->pPrevSib = pOld->pNextSib = nullptr;
  }

  // Turns the node into a constant in place, so pointers to it from its parent and siblings stay
  // valid. The operands are detached first, and since nd is wiped, whatever is still needed from
  // the operator or the children must be read before the call.
  void makeBool(QueryNode *pNode, AmbxBoolType eBool) {
    while (pNode->pFirstChild) {
      unlink(pNode->pFirstChild);
    }
    pNode->eNodeType = FQ_VALUE;
    memset(&pNode->nd, 0, sizeof(pNode->nd));
    memset(&pNode->currVal, 0, sizeof(pNode->currVal));
    pNode->currVal.eValType = BOOL_VAL;
    pNode->currVal.uiFlags = VAL_IS_CONSTANT;
    pNode->currVal.val.eBool = eBool;
    pNode->bNotted = false;
    pNode->uiCompareRules = 0;
    pNode->pOpComparer = nullptr;
  }

  // The owner of an impossible context becomes a constant false, belonging
  // to the parent context.
  void dropImpossible(QueryNode *pNode, OP_CONTEXT *pCtx) {
    // The parent has to be read first, since unlinkCtx() clears pCtx->pParent. The constant false
    // left behind can then be folded by simplifyLogical() in the operator above: for (. > 5 and .
    // < 3) or b, the AND becomes false and the OR shrinks to b.
    OP_CONTEXT *pParentCtx = pCtx->pParent;
    unlinkCtx(pCtx);
    makeBool(pNode, FALSE_BOOL);
    pNode->pContext = pParentCtx;
  }

  // bNeg is the parity of the NOT operators passed on the way down. NOT (a < 5 AND b = 1) drops
  // the NOT, walks the AND with bNeg set and makes it OR, then turns the comparisons into a >= 5
  // and b != 1. With m_bKeep the flag comes from each node instead, and no operator is changed.
  RCODE walk(QueryNode *pNode, bool bNeg) {
    if (m_bKeep) {
      bNeg = pNode->bNotted;
    } else {
      // The flag stays set even though the operator itself is flipped below. It tells the
      // predicate code that x >= 5 came from NOT (x < 5), which also holds where x is missing,
      // unlike a plain x >= 5.
      pNode->bNotted = bNeg;
    }
    QueryNode *pParent = pNode->pParent;
    const eQueryOperators eParentOp = parentOp(pNode);
    RCODE rc;
    switch (pNode->eNodeType) {
    case FQ_OPERATOR: {
      eQueryOperators eOp = pNode->nd.eOperator;
      if (eOp == AMBX_AND_OP || eOp == AMBX_OR_OP) {
        if (pParent && !isLogical(eParentOp)) {
          return DB_ERR_Q_BAD_PREDICATE;
        }
        if (bNeg && !m_bKeep) {
          // De Morgan's rule: a negated AND is an OR of negated operands and the reverse. The new
          // operator is stored before the children are walked, since they compare their own
          // operator with it.
          eOp = pNode->nd.eOperator = eOp == AMBX_AND_OP ? AMBX_OR_OP : AMBX_AND_OP;
        }
        OP_CONTEXT *pCtx = nullptr;
        // Nested operators of the same kind share one context, so (a AND b) AND c puts its
        // predicates side by side. The test uses the operators after flipping. A node that shares
        // is not the owner, which the checks on pQueryNode below depend on.
        if (pParent && eParentOp == eOp && pParent->pContext) {
          pCtx = pParent->pContext;
        } else if ((rc = newCtx(pParent ? pParent->pContext : nullptr, eOp == AMBX_AND_OP, pNode,
                                &pCtx)) != TK_OK) {
          return rc;
        }
        pNode->pContext = pCtx;
        for (QueryNode *pChild = pNode->pFirstChild; pChild;) {
          // The next sibling is saved before the walk, because a NOT is replaced by its operand
          // and pChild may then no longer be in the list.
          QueryNode *pNext = pChild->pNextSib;
          if ((rc = walk(pChild, bNeg)) != TK_OK) {
            return rc;
          }
          // Once the context this node owns is impossible, the remaining operands cannot change
          // the result. An inner operator that merely shares the context carries on and leaves the
          // flag for the owner.
          if (pCtx->pQueryNode == pNode && pCtx->bImpossible) {
            break;
          }
          pChild = pNext;
        }
        if (pCtx->pQueryNode == pNode && pCtx->bImpossible) {
          dropImpossible(pNode, pCtx);
          return TK_OK;
        }
        return simplifyLogical(pNode);
      }
      if (eOp == AMBX_NOT_OP) {
        if (pParent && !isLogical(eParentOp)) {
          return DB_ERR_Q_BAD_PREDICATE;
        }
        QueryNode *pOperand = pNode->pFirstChild;
        if (!pOperand) {
          return DB_ERR_Q_BAD_PREDICATE;
        }
        if (m_bKeep) {
          // Negations were pushed down already; one added later stays.
          pNode->pContext = pParent ? pParent->pContext : nullptr;
          // The operand's own flag is passed on rather than its inverse, since this NOT stays in
          // the tree and does the inverting itself.
          return walk(pOperand, pOperand->bNotted);
        }
        // The operand is cut loose first because replace() expects an unlinked node. It then
        // stands directly under the NOT's parent, so the walk checks its place and picks its
        // context as if the NOT had not been there. Two NOTs in a row cancel out, as bNeg flips
        // twice.
        unlink(pOperand);
        replace(pNode, pOperand);
        return walk(pOperand, !bNeg);
      }
      if (isComparison(eOp)) {
        if (pParent && !isLogical(eParentOp)) {
          return DB_ERR_Q_BAD_PREDICATE;
        }
        if (bNeg && !m_bKeep) {
          pNode->nd.eOperator = negated(eOp);
        }
        OP_CONTEXT *pCtx = pParent ? pParent->pContext : nullptr;
        // A comparison on its own, with no logical operator to supply a context, owns a new AND
        // context. Otherwise its predicates go into the context of the operator above.
        if (!pCtx && (rc = newCtx(nullptr, true, pNode, &pCtx)) != TK_OK) {
          return rc;
        }
        pNode->pContext = pCtx;
        for (QueryNode *pChild = pNode->pFirstChild; pChild;) {
          // pathPredicates() may move a path from the right side to the front while it is being
          // walked. For 5 < x, following pNextSib afterwards would lead back to the 5; the saved
          // pointer ends the loop.
          QueryNode *pNext = pChild->pNextSib;
          if ((rc = walk(pChild, bNeg)) != TK_OK) {
            return rc;
          }
          if (pNode->eNodeType != FQ_OPERATOR) {
            return TK_OK; // became a constant (its context was impossible)
          }
          pChild = pNext;
        }
        // Without a path (constants, functions) the comparison gives no
        // predicate, and may hold in any document: a union that has it as
        // an operand finds its documents only by a scan.
        if (!hasPath(pNode) && !pCtx->bIntersect) {
          pCtx->bForceOptToScan = true;
        }
        if (pCtx->pQueryNode == pNode && pCtx->bImpossible) {
          dropImpossible(pNode, pCtx);
        }
        return TK_OK;
      }
      if (isArithmetic(eOp)) {
        if (pParent && !isComparison(eParentOp) && !isArithmetic(eParentOp)) {
          return DB_ERR_Q_BAD_PREDICATE;
        }
        pNode->pContext = pParent ? pParent->pContext : nullptr;
        // Children are folded before their parent, so constants collapse from the bottom up: in (2
        // + 3) * 4 the sum becomes 5 first, and the product then sees two values and becomes 20.
        for (QueryNode *pChild = pNode->pFirstChild; pChild;) {
          QueryNode *pNext = pChild->pNextSib;
          if ((rc = walk(pChild, bNeg)) != TK_OK) {
            return rc;
          }
          pChild = pNext;
        }
        return fold(pNode);
      }
      return TK_ERR_UNSUPPORTED;
    }
    case FQ_VALUE:
      if (pNode->currVal.eValType == BOOL_VAL) {
        // Inverting an unknown gives an unknown, so only true and false are swapped.
        if (bNeg && !m_bKeep && pNode->currVal.val.eBool != UNKNOWN_BOOL) {
          pNode->currVal.val.eBool = pNode->currVal.val.eBool == TRUE_BOOL ? FALSE_BOOL : TRUE_BOOL;
        }
        // Booleans may stand only under logical operators or alone. Other constants are held to
        // the opposite rule in the next branch: a number as an operand of AND is rejected, and so
        // is a boolean in a comparison.
        if (pParent && !isLogical(eParentOp)) {
          return DB_ERR_Q_BAD_PREDICATE;
        }
      } else if (pParent && !isComparison(eParentOp) && !isArithmetic(eParentOp)) {
        return DB_ERR_Q_BAD_PREDICATE;
      }
      pNode->pContext = pParent ? pParent->pContext : nullptr;
      return TK_OK;
    case FQ_XPATH:
      if (pParent && pParent->eNodeType != FQ_OPERATOR) {
        return DB_ERR_Q_BAD_PREDICATE;
      }
      return m_bNoPreds ? TK_OK : pathPredicates(pNode);
    case FQ_FUNCTION:
      if (pParent && pParent->eNodeType != FQ_OPERATOR) {
        return DB_ERR_Q_BAD_PREDICATE;
      }
      if (m_bNoPreds) {
        return TK_OK;
      }
      if (!pParent) {
        OP_CONTEXT *pCtx = nullptr;
        if ((rc = newCtx(nullptr, true, pNode, &pCtx)) != TK_OK) {
          return rc;
        }
        // A function that makes up the whole condition gives no predicate to search by, so its
        // documents are found by a scan.
        pCtx->bForceOptToScan = true;
        pNode->pContext = pCtx;
      } else {
        pNode->pContext = pParent->pContext;
        // In an OR the function alone can make a document match, so the other operands' predicates
        // would not find every result.
        if (eParentOp == AMBX_OR_OP && pParent->pContext) {
          pParent->pContext->bForceOptToScan = true;
        }
      }
      return TK_OK;
    }
    return TK_OK;
  }

  // Constant arithmetic becomes its value.
  RCODE fold(QueryNode *pNode) {
    const eQueryOperators eOp = pNode->nd.eOperator;
    QueryNode *pLeft = pNode->pFirstChild;
    // Negation has a single operand, which is passed as both sides. This keeps the check below the
    // same for one and two operands.
    QueryNode *pRight = eOp == AMBX_NEG_OP ? pLeft : (pLeft ? pLeft->pNextSib : nullptr);
    // Not an error: with a path, a function or an unfolded operator among the operands, the
    // arithmetic is left to be evaluated later.
    if (!pLeft || !pRight || pLeft->eNodeType != FQ_VALUE || pRight->eNodeType != FQ_VALUE) {
      return TK_OK;
    }
    QueryValue result;
    memset(&result, 0, sizeof(result));
    RCODE rc = fqArithmeticOperator(&pLeft->currVal, &pRight->currVal, eOp, &result);
    if (rc != TK_OK) {
      return rc;
    }
    // The result was computed into a local before the operands are detached and nd is wiped, so
    // nothing is read from the node after it changes.
    while (pNode->pFirstChild) {
      unlink(pNode->pFirstChild);
    }
    pNode->eNodeType = FQ_VALUE;
    memset(&pNode->nd, 0, sizeof(pNode->nd));
    pNode->currVal = result;
    pNode->currVal.uiFlags = VAL_IS_CONSTANT;
    return TK_OK;
  }

  // Whether a path lies below the node.
  static bool hasPath(const QueryNode *pNode) {
    if (pNode->eNodeType == FQ_XPATH) {
      return true;
    }
    // Only child links are followed. A function's arguments hang on its own list, so a path that
    // appears just as an argument does not count, and the comparison is treated as having none.
    for (const QueryNode *pChild = pNode->pFirstChild; pChild; pChild = pChild->pNextSib) {
      if (hasPath(pChild)) {
        return true;
      }
    }
    return false;
  }

  static bool isBoolConst(const QueryNode *pNode) {
    return pNode->eNodeType == FQ_VALUE && pNode->currVal.eValType == BOOL_VAL;
  }

  // AND and OR with boolean constants among their operands.
  RCODE simplifyLogical(QueryNode *pNode) {
    QueryNode *pA = pNode->pFirstChild;
    QueryNode *pB = pA ? pA->pNextSib : nullptr;
    // Only the form with exactly two operands is simplified; others keep their constants.
    if (!pA || !pB || pB->pNextSib) {
      return TK_OK;
    }
    const bool bAnd = pNode->nd.eOperator == AMBX_AND_OP;
    OP_CONTEXT *pCtx = pNode->pContext;
    const bool bOwner = pCtx && pCtx->pQueryNode == pNode;
    // The context the result will belong to: an owner's context goes away with the operator, so
    // the result moves up to its parent; a shared context is already the parent's.
    OP_CONTEXT *pParentCtx = bOwner ? pCtx->pParent : pCtx;
    if (isBoolConst(pA) && isBoolConst(pB)) {
      const AmbxBoolType a = pA->currVal.val.eBool, b = pB->currVal.val.eBool;
      AmbxBoolType r;
      if (bAnd) {
        // Three-valued logic: false decides an AND and true decides an OR whatever the other side
        // is. Thus unknown AND false is false, while unknown AND true stays unknown.
        r = (a == FALSE_BOOL || b == FALSE_BOOL) ? FALSE_BOOL
            : (a == TRUE_BOOL && b == TRUE_BOOL) ? TRUE_BOOL
                                                 : UNKNOWN_BOOL;
      } else {
        r = (a == TRUE_BOOL || b == TRUE_BOOL)         ? TRUE_BOOL
            : (a == UNKNOWN_BOOL || b == UNKNOWN_BOOL) ? UNKNOWN_BOOL
                                                       : FALSE_BOOL;
      }
      return becomeValue(pNode, r, bOwner, pCtx, pParentCtx);
    }
    QueryNode *pConst = isBoolConst(pA) ? pA : (isBoolConst(pB) ? pB : nullptr);
    if (!pConst) {
      return TK_OK;
    }
    QueryNode *pOther = pConst == pA ? pB : pA;
    const AmbxBoolType c = pConst->currVal.val.eBool;
    // Here the constant settles the result. x AND false is false, x OR true is true, and x AND
    // unknown can at best be unknown, so it becomes unknown. In the remaining cases, such as x AND
    // true or x OR false, the result is true exactly when x is, so x can stand alone.
    if (bAnd ? c != TRUE_BOOL : c == TRUE_BOOL) {
      return becomeValue(pNode, c, bOwner, pCtx, pParentCtx);
    }
    // The other operand takes the operator's place.
    unlink(pOther);
    replace(pNode, pOther);
    // The operand's predicates already sit in the context shared with the parent, so nothing has
    // to move.
    if (!bOwner) {
      return TK_OK;
    }
    switch (pOther->eNodeType) {
    case FQ_FUNCTION:
      if (pParentCtx) {
        unlinkCtx(pCtx);
        pOther->pContext = pParentCtx;
      } else {
        pCtx->bIntersect = true;
        pCtx->pQueryNode = pOther;
      }
      break;
    case FQ_XPATH:
    case FQ_OPERATOR:
      if (pOther->eNodeType == FQ_OPERATOR && isLogical(pOther->nd.eOperator) && pOther->pContext &&
          pOther->pContext != pCtx) {
        // The operand has a context of its own because its operator differs from this one. With
        // this operator gone, it meets a parent context of its own kind: in ((a OR b) AND true) OR
        // c, the paths of a and b move into the outer OR's context, next to c. Without a parent
        // context the operand's own becomes a root.
        OP_CONTEXT *pOwn = pOther->pContext;
        unlinkCtx(pCtx);
        unlinkCtx(pOwn);
        if (pParentCtx) {
          mergeCtx(pParentCtx, pOwn);
          reassignCtx(pOther, pOwn, pParentCtx);
        }
        break;
      }
      if (pOther->eNodeType == FQ_OPERATOR && isLogical(pOther->nd.eOperator)) {
        // Same operator as this node, so the operand was already sharing the context. It only
        // takes over as owner.
        pCtx->pQueryNode = pOther;
        break;
      }
      if (!pParentCtx) {
        // A lone path or comparison at the top has an AND context, just as walk() would have given
        // it, even if the removed operator was an OR.
        pCtx->bIntersect = true;
        pCtx->pQueryNode = pOther;
      } else if ((pCtx->pFirstPath && pCtx->pFirstPath != pCtx->pLastPath) || pCtx->pFirstChild) {
        pCtx->pQueryNode = pOther;
      } else {
        unlinkCtx(pCtx);
        mergeCtx(pParentCtx, pCtx);
        reassignCtx(pOther, pCtx, pParentCtx);
      }
      break;
    default:
      unlinkCtx(pCtx);
      pOther->pContext = pParentCtx;
      break;
    }
    return TK_OK;
  }

  // Nodes of the subtree that named pFrom now name pTo.
  void reassignCtx(QueryNode *pNode, OP_CONTEXT *pFrom, OP_CONTEXT *pTo) {
    if (pNode->pContext == pFrom) {
      pNode->pContext = pTo;
    }
    for (QueryNode *pChild = pNode->pFirstChild; pChild; pChild = pChild->pNextSib) {
      reassignCtx(pChild, pFrom, pTo);
    }
  }

  // The context is unlinked together with the predicates gathered for the operand that no longer
  // matters. A node that shares its context leaves them in place; its parent has the same
  // operator, so with two operands the same constant settles the parent in turn.
  RCODE becomeValue(QueryNode *pNode, AmbxBoolType eBool, bool bOwner, OP_CONTEXT *pCtx,
                    OP_CONTEXT *pParentCtx) {
    makeBool(pNode, eBool);
    if (bOwner) {
      unlinkCtx(pCtx);
    }
    pNode->pContext = pParentCtx;
    return TK_OK;
  }

  RCODE pathPredicates(QueryNode *pPathNode) {
    QueryXPath *pXPath = pPathNode->nd.pXPath;
    XPathComponent *pLeaf = pXPath->pLastComponent;
    QueryNode *pParent = pPathNode->pParent;
    const eQueryOperators eParentOp = parentOp(pPathNode);
    const bool bOneStep = pXPath->pFirstComponent == pLeaf;
    RCODE rc;

    // "." inside a step's predicate names that step's node.
    if (m_pStep && bOneStep && pLeaf->eXPathAxis == SELF_AXIS && !pLeaf->uiDictNum &&
        (pLeaf->eNodeType == m_pStep->eNodeType || pLeaf->eNodeType == AMBX_ANY_NODE_TYPE)) {
      // In foo[. = 5] the "." takes on foo's number and node type. The leaf then names a definite
      // node, which makes it testable below and lets several "." predicates of one step share a
      // path entry.
      pLeaf->uiDictNum = m_pStep->uiDictNum;
      pLeaf->eNodeType = m_pStep->eNodeType;
      if (m_pStep->eXPathAxis == META_AXIS) {
        pLeaf->eXPathAxis = META_AXIS;
      }
    }

    bool bStepPreds = false;
    for (XPathComponent *pComp = pXPath->pFirstComponent; pComp; pComp = pComp->pNext) {
      bStepPreds = bStepPreds || pComp->pExpr;
    }
    OP_CONTEXT *pParentCtx = pParent ? pParent->pContext : nullptr;
    OP_CONTEXT *pCtx = pParentCtx;
    // Step predicates must hold together with the leaf's. In a[b = 1]/c = 5 OR d = 2, filing b = 1
    // straight into the union would let it match alone, so the path gets an AND context of its own
    // under the OR. Under an AND the parent's context serves.
    if (!pParentCtx || (bStepPreds && !pParentCtx->bIntersect)) {
      if ((rc = newCtx(pParentCtx, true, pPathNode, &pCtx)) != TK_OK) {
        return rc;
      }
    }
    pPathNode->pContext = pCtx;

    // The leaf's predicate.
    PathPred *pPred = nullptr;
    bool bNoPred = false;
    const bool bTestable = pLeaf->eXPathAxis == META_AXIS || pLeaf->eNodeType == ELEMENT_NODE ||
                           pLeaf->eNodeType == DATA_NODE || pLeaf->eNodeType == ATTRIBUTE_NODE;
    // A path used as a condition asks only whether the node exists; under a negation it asks
    // whether it is missing. A leaf with a node source gets this test wherever it stands, even in
    // a comparison.
    if (pLeaf->pNodeSource || (bTestable && (!pParent || isLogical(eParentOp)))) {
      if ((rc = newPred(AMBX_EXISTS_OP, nullptr, 0, nullptr, pPathNode->bNotted, &pPred)) !=
          TK_OK) {
        return rc;
      }
    } else if (bTestable && isComparison(eParentOp)) {
      QueryNode *pOther =
          pPathNode == pParent->pFirstChild ? pPathNode->pNextSib : pParent->pFirstChild;
      if (pOther && pOther->eNodeType == FQ_VALUE) {
        eQueryOperators eOp = pParent->nd.eOperator;
        bool bMake = true;
        // Predicates are made with the path on the left, so a constant on the left changes sides
        // and the operator is mirrored. Negation was applied earlier, so NOT (5 < x) was already 5
        // >= x when it gets here and becomes x <= 5. AMBX_APPROX_EQ_OP is not swapped and yields
        // no predicate in this position.
        if (pPathNode != pParent->pFirstChild) {
          if (eOp == AMBX_APPROX_EQ_OP) {
            bMake = false;
          } else {
            unlink(pPathNode);
            linkFirst(pParent, pPathNode);
            eOp = pParent->nd.eOperator = mirrored(eOp);
          }
        }
        if (bMake && (rc = newPred(eOp, &pOther->currVal, pParent->uiCompareRules,
                                   pParent->pOpComparer, pParent->bNotted, &pPred)) != TK_OK) {
          return rc;
        }
        bNoPred = !bMake;
      } else {
        // The other side is not a constant, for example another path, so there is no bound to
        // search with.
        bNoPred = true;
      }
    } else {
      // Under arithmetic too: a sum of paths names no value an index or an
      // id range could find, so a union holding it is found only by a scan.
      bNoPred = true;
    }
    if (bNoPred && !pCtx->bIntersect) {
      pCtx->bForceOptToScan = true;
    }

    // The contexts of the steps' own predicates join the path's.
    for (XPathComponent *pComp = pXPath->pFirstComponent; pComp; pComp = pComp->pNext) {
      // Relies on the step expressions having been gathered before the path that holds them. The
      // root is taken because the expression's top node may name a nested context.
      OP_CONTEXT *pStepCtx = pComp->pExpr ? rootCtx(pComp->pExpr->pContext) : nullptr;
      // A context already in this tree is skipped, as linking it again would corrupt the sibling
      // lists.
      if (!pStepCtx || pStepCtx == rootCtx(pCtx)) {
        continue;
      }
      // Two AND contexts mean the same when put together, so the step's paths join directly. An OR
      // from a step such as a[b = 1 or c = 2] has to stay a context of its own below the path's.
      if (pStepCtx->bIntersect && pCtx->bIntersect) {
        mergeCtx(pCtx, pStepCtx);
      } else {
        linkCtxLast(pCtx, pStepCtx);
      }
    }

    if (pPred) {
      if ((rc = addPredicateToContext(pCtx, pLeaf, bOneStep, pPred, pPathNode)) != TK_OK) {
        return rc;
      }
      // Only a context owned by this path is resolved here. If the path shares one, the flag is
      // left for the owner further up the walk.
      if (pCtx->bImpossible && pCtx->pQueryNode == pPathNode) {
        dropImpossible(pPathNode, pCtx);
      }
    }
    return TK_OK;
  }

  RCODE newPred(eQueryOperators eOp, const QueryValue *pValue, TKUINT uiRules,
                IF_OperandComparer *pComparer, bool bNotted, PathPred **ppPred) {
    F_Pool &pool = m_pQuery->m_pool;
    PathPred *pPred = nullptr;
    RCODE rc = pool.poolCalloc(sizeof(PathPred), &pPred);
    if (rc != TK_OK) {
      return rc;
    }
    // The predicate gets its own QueryValue, since addPredicateToContext() may convert it to
    // another number type. The constant in the query tree must keep its type.
    QueryValue *pVal = nullptr;
    if (pValue) {
      if ((rc = pool.poolAlloc(sizeof(QueryValue), &pVal)) != TK_OK) {
        return rc;
      }
      *pVal = *pValue;
    }
    pPred->bNotted = bNotted;
    pPred->pOpComparer = pComparer;
    // Comparison rules matter only for strings. Zeroing them otherwise keeps two number ranges
    // mergeable even if their comparisons carried different rules.
    pPred->uiCompareRules = pValue && pValue->eValType == UTF8_VAL ? uiRules : 0;
    pPred->OptInfo.eOptType = QOPT_NONE;
    switch (eOp) {
    case AMBX_EXISTS_OP:
    case AMBX_NE_OP:
      pPred->eOperator = eOp;
      pPred->pFromValue = pVal;
      break;
    case AMBX_APPROX_EQ_OP:
      pPred->eOperator = eOp;
      pPred->pFromValue = pVal;
      pPred->bInclFrom = pPred->bInclUntil = true;
      break;
    case AMBX_EQ_OP:
      // A pattern has no fixed bounds, so it becomes a match test. Other equalities turn into a
      // range closed at both ends: x = 5 is the range from 5 to 5, which lets it merge with x > 3.
      if (pVal->eValType == UTF8_VAL && (pVal->uiFlags & VAL_HAS_WILDCARDS)) {
        pPred->eOperator = AMBX_MATCH_OP;
        pPred->pFromValue = pVal;
      } else {
        pPred->eOperator = AMBX_RANGE_OP;
        pPred->pFromValue = pPred->pUntilValue = pVal;
        pPred->bInclFrom = pPred->bInclUntil = true;
      }
      break;
    case AMBX_LT_OP:
    case AMBX_LE_OP:
      pPred->eOperator = AMBX_RANGE_OP;
      // A bound left null is open on that side: x < 5 has only an excluded upper bound, x >= 5
      // only an included lower one.
      pPred->pUntilValue = pVal;
      pPred->bInclUntil = eOp == AMBX_LE_OP;
      break;
    case AMBX_GT_OP:
    case AMBX_GE_OP:
      pPred->eOperator = AMBX_RANGE_OP;
      pPred->pFromValue = pVal;
      pPred->bInclFrom = eOp == AMBX_GE_OP;
      break;
    default:
      return TK_ERR_UNSUPPORTED;
    }
    *ppPred = pPred;
    return TK_OK;
  }

  // Tells whether two leaves inside one step's predicate must name the very same node. That holds
  // for the step itself, its metadata, and an attribute, of which an element has at most one by
  // each name. Child elements do not qualify: in a[b > 1 and b < 9] two different b elements may
  // satisfy the two conditions, so their ranges must not be merged.
  static bool sameOneStepLeaf(const XPathComponent *a, const XPathComponent *b) {
    if (a->eXPathAxis == META_AXIS || b->eXPathAxis == META_AXIS) {
      return a->eXPathAxis == b->eXPathAxis && a->uiDictNum == b->uiDictNum;
    }
    if (a->eNodeType == ATTRIBUTE_NODE && b->eNodeType == ATTRIBUTE_NODE) {
      return a->uiDictNum == b->uiDictNum && a->eXPathAxis == b->eXPathAxis;
    }
    return a->eXPathAxis == SELF_AXIS && b->eXPathAxis == SELF_AXIS &&
           (a->eNodeType == ELEMENT_NODE || a->eNodeType == DATA_NODE) &&
           a->eNodeType == b->eNodeType && a->uiDictNum == b->uiDictNum;
  }

  RCODE addPredicateToContext(OP_CONTEXT *pCtx, XPathComponent *pLeaf, bool bOneStep,
                              PathPred *pPred, QueryNode *pPathNode) {
    RCODE rc;
    if (pLeaf->eXPathAxis == META_AXIS && pPred->eOperator != AMBX_EXISTS_OP) {
      // For an equality both pointers lead to the same value, so the body runs on it twice. The
      // second pass finds UINT64_VAL already set and leaves the number as it is.
      for (QueryValue *pVal : {pPred->pFromValue, pPred->pUntilValue}) {
        if (!pVal) {
          continue;
        }
        switch (pVal->eValType) {
        case UINT_VAL:
        case UINT64_VAL:
        case INT_VAL:
        case INT64_VAL:
          pVal->val.ui64Val = pVal->eValType == UINT_VAL  ? static_cast<TKUINT64>(pVal->val.uiVal)
                              : pVal->eValType == INT_VAL ? static_cast<TKUINT64>(pVal->val.iVal)
                                                          : pVal->val.ui64Val;
          pVal->eValType = UINT64_VAL;
          break;
        default:
          // Metadata is compared as a number, so a string, binary or boolean operand is an error
          // rather than a condition that fails to match.
          return DB_ERR_Q_NOT_NODE_ID;
        }
      }
    }
    CONTEXT_PATH *pPath = nullptr;
    // Sharing an entry is what allows predicates to be merged. Outside a step's predicate each one
    // gets a new path entry with an empty list, so it stays apart from the others.
    if (m_pStep && bOneStep && !pLeaf->pNodeSource) {
      for (CONTEXT_PATH *p = pCtx->pFirstPath; p; p = p->pNext) {
        if (p->pXPathComponent && !p->pXPathComponent->pPrev && !p->pXPathComponent->pNext &&
            sameOneStepLeaf(p->pXPathComponent, pLeaf)) {
          pPath = p;
          break;
        }
      }
    }
    if (!pPath) {
      if ((rc = m_pQuery->m_pool.poolCalloc(sizeof(CONTEXT_PATH), &pPath)) != TK_OK) {
        return rc;
      }
      pPath->pXPathComponent = pLeaf;
      pPath->pPrev = pCtx->pLastPath;
      if (pCtx->pLastPath) {
        pCtx->pLastPath->pNext = pPath;
      } else {
        pCtx->pFirstPath = pPath;
      }
      pCtx->pLastPath = pPath;
    }
    bool bImpossible = false;
    PathPred *pInto = nullptr;
    rc = pCtx->bIntersect ? intersect(pPath, pPred, &pInto, &bImpossible)
                          : unite(pPath, pPred, &pInto);
    if (rc != TK_OK) {
      return rc;
    }
    // The predicate is not recorded; the flag alone tells the owner of the context to turn into a
    // constant false.
    if (bImpossible) {
      pCtx->bImpossible = true;
      return TK_OK;
    }
    XPATH_NODE_LIST *pEntry = nullptr;
    if ((rc = m_pQuery->m_pool.poolCalloc(sizeof(XPATH_NODE_LIST), &pEntry)) != TK_OK) {
      return rc;
    }
    // pInto may be an older predicate that took this one in, so its list names every path node it
    // stands for, the newest first.
    pEntry->pXPathNode = pPathNode;
    pEntry->pNext = pInto->pXPathNodeList;
    pInto->pXPathNodeList = pEntry;
    return TK_OK;
  }

  static void appendPred(CONTEXT_PATH *pPath, PathPred *pPred) {
    pPred->pNext = nullptr;
    pPred->pPrev = pPath->pLastPred;
    if (pPath->pLastPred) {
      pPath->pLastPred->pNext = pPred;
    } else {
      pPath->pFirstPred = pPred;
    }
    pPath->pLastPred = pPred;
  }

  // The predicate's node list is not touched. A caller that drops a predicate for good has to move
  // the list to the one that replaces it.
  static void removePred(CONTEXT_PATH *pPath, PathPred *pPred) {
    if (pPred->pPrev) {
      pPred->pPrev->pNext = pPred->pNext;
    } else {
      pPath->pFirstPred = pPred->pNext;
    }
    if (pPred->pNext) {
      pPred->pNext->pPrev = pPred->pPrev;
    } else {
      pPath->pLastPred = pPred->pPrev;
    }
    pPred->pNext = pPred->pPrev = nullptr;
  }

  // Orders two bound points: a missing lower bound lies below everything,
  // a missing upper one above; at equal values an excluded lower bound lies
  // just above the value and an excluded upper one just below it.
  RCODE comparePoints(const QueryValue *pA, bool bALower, bool bAIncl, const QueryValue *pB,
                      bool bBLower, bool bBIncl, TKUINT uiRules, int *piCmp) {
    const int iAInf = pA ? 0 : (bALower ? -1 : 1);
    const int iBInf = pB ? 0 : (bBLower ? -1 : 1);
    // Two open ends on the same side compare as equal, so merging leaves the existing bound in
    // place.
    if (iAInf || iBInf) {
      *piCmp = iAInf < iBInf ? -1 : (iAInf > iBInf ? 1 : 0);
      return TK_OK;
    }
    TKINT iCmp = 0;
    RCODE rc = fqCompare(const_cast<QueryValue *>(pA), const_cast<QueryValue *>(pB), uiRules,
                         nullptr, m_pQuery->m_uiLanguage, &iCmp);
    if (rc != TK_OK) {
      return rc;
    }
    if (iCmp) {
      *piCmp = iCmp < 0 ? -1 : 1;
      return TK_OK;
    }
    // Offsets order bounds that share a value: x > 5 starts at offset 1 and x >= 5 at 0, so x > 5
    // is the higher lower bound. x < 5 ends at -1, which makes the range of x > 5 and x < 5 empty,
    // while x >= 5 and x <= 5 meet at 0 and leave the single point 5.
    const int iAOff = bAIncl ? 0 : (bALower ? 1 : -1);
    const int iBOff = bBIncl ? 0 : (bBLower ? 1 : -1);
    *piCmp = iAOff < iBOff ? -1 : (iAOff > iBOff ? 1 : 0);
    return TK_OK;
  }

  static bool isRange(const PathPred *pPred) { return pPred->eOperator == AMBX_RANGE_OP; }

  static int kindOf(const PathPred *pPred) {
    return boundKind(pPred->pFromValue ? pPred->pFromValue : pPred->pUntilValue);
  }

  // Ranges merge only when neither is negated: a negated comparison also
  // holds where the node is missing, so its range says nothing there.
  static bool mergeable(const PathPred *pA, const PathPred *pB) {
    return isRange(pA) && isRange(pB) && !pA->bNotted && !pB->bNotted &&
           pA->uiCompareRules == pB->uiCompareRules && pA->pOpComparer == pB->pOpComparer;
  }

  RCODE intersect(CONTEXT_PATH *pPath, PathPred *pPred, PathPred **ppInto, bool *pbImpossible) {
    // An existence or missing test stands first when there is one, because the branches below put
    // it there or replace it. Looking at the first predicate is therefore enough to find it.
    PathPred *pFirst = pPath->pFirstPred;
    if (pPred->eOperator == AMBX_EXISTS_OP) {
      if (!pFirst) {
        appendPred(pPath, pPred);
        *ppInto = pPred;
      } else if (!pPred->bNotted || (pFirst->eOperator == AMBX_EXISTS_OP && pFirst->bNotted)) {
        *ppInto = pFirst;
      } else {
        // "Missing" contradicts every predicate that is not negated; a
        // negated one also holds where the node is missing, so it stays,
        // behind the missing test, which goes first where the check
        // below finds it.
        for (PathPred *p = pFirst; p; p = p->pNext) {
          if (!p->bNotted) {
            *pbImpossible = true;
            return TK_OK;
          }
        }
        pPred->pPrev = nullptr;
        pPred->pNext = pFirst;
        pFirst->pPrev = pPred;
        pPath->pFirstPred = pPred;
        *ppInto = pPred;
      }
      return TK_OK;
    }
    if (pFirst && pFirst->eOperator == AMBX_EXISTS_OP) {
      if (pFirst->bNotted) {
        // A negated comparison holds where the node is missing.
        if (pPred->bNotted) {
          *ppInto = pFirst;
        } else {
          *pbImpossible = true;
        }
        return TK_OK;
      }
      // Every predicate implies existence: the new one takes its place.
      pPred->pXPathNodeList = pFirst->pXPathNodeList;
      removePred(pPath, pFirst);
      pPred->pNext = pPath->pFirstPred;
      if (pPath->pFirstPred) {
        pPath->pFirstPred->pPrev = pPred;
      } else {
        pPath->pLastPred = pPred;
      }
      pPath->pFirstPred = pPred;
      *ppInto = pPred;
      return TK_OK;
    }
    if (isRange(pPred)) {
      // The existing range is narrowed in place and the new predicate is not linked. x > 3, then x
      // <= 7, then x < 5 leaves one range: from 3, excluded, to 7, included, and finally to 5,
      // excluded.
      for (PathPred *pRange = pFirst; pRange; pRange = pRange->pNext) {
        if (!mergeable(pRange, pPred)) {
          continue;
        }
        // Bounds of different kinds, such as a number and a string, are taken as impossible to
        // meet at once, and must not reach comparePoints() together.
        if (kindOf(pRange) != kindOf(pPred)) {
          *pbImpossible = true;
          return TK_OK;
        }
        RCODE rc;
        int iCmp = 0;
        const TKUINT uiRules = pRange->uiCompareRules;
        // The higher lower bound, the lower upper bound.
        if ((rc = comparePoints(pPred->pFromValue, true, pPred->bInclFrom, pRange->pFromValue, true,
                                pRange->bInclFrom, uiRules, &iCmp)) != TK_OK) {
          return rc;
        }
        if (iCmp > 0) {
          pRange->pFromValue = pPred->pFromValue;
          pRange->bInclFrom = pPred->bInclFrom;
        }
        if ((rc = comparePoints(pPred->pUntilValue, false, pPred->bInclUntil, pRange->pUntilValue,
                                false, pRange->bInclUntil, uiRules, &iCmp)) != TK_OK) {
          return rc;
        }
        if (iCmp < 0) {
          pRange->pUntilValue = pPred->pUntilValue;
          pRange->bInclUntil = pPred->bInclUntil;
        }
        if ((rc = comparePoints(pRange->pFromValue, true, pRange->bInclFrom, pRange->pUntilValue,
                                false, pRange->bInclUntil, uiRules, &iCmp)) != TK_OK) {
          return rc;
        }
        // The lower bound has passed the upper one, as with x > 5 and x < 3. The test is on the
        // bounds alone: x > 5 and x < 6 is kept, although no whole number lies between.
        if (iCmp > 0) {
          *pbImpossible = true;
          return TK_OK;
        }
        *ppInto = pRange;
        return TK_OK;
      }
    }
    appendPred(pPath, pPred);
    *ppInto = pPred;
    return TK_OK;
  }

  // Whether two ranges share a point.
  RCODE overlap(const PathPred *pA, const PathPred *pB, bool *pbOverlap) {
    // Each range must start no later than the other ends. Touching is not enough when one side is
    // excluded: for x < 5 and x >= 5 the second starts at 5 while the first ends just below it, so
    // they share no point and stay two ranges.
    int iCmp1 = 0, iCmp2 = 0;
    RCODE rc;
    const TKUINT uiRules = pA->uiCompareRules;
    if ((rc = comparePoints(pA->pFromValue, true, pA->bInclFrom, pB->pUntilValue, false,
                            pB->bInclUntil, uiRules, &iCmp1)) != TK_OK ||
        (rc = comparePoints(pB->pFromValue, true, pB->bInclFrom, pA->pUntilValue, false,
                            pA->bInclUntil, uiRules, &iCmp2)) != TK_OK) {
      return rc;
    }
    *pbOverlap = iCmp1 <= 0 && iCmp2 <= 0;
    return TK_OK;
  }

  // pInto takes in pOther's bounds where they reach further.
  RCODE widen(PathPred *pInto, const PathPred *pOther) {
    // Gives the smallest single range around both, so callers check overlap() first. Joining 1 to
    // 3 with 5 to 7 would also take in 4, which neither condition allows.
    int iCmp = 0;
    RCODE rc;
    const TKUINT uiRules = pInto->uiCompareRules;
    if ((rc = comparePoints(pOther->pFromValue, true, pOther->bInclFrom, pInto->pFromValue, true,
                            pInto->bInclFrom, uiRules, &iCmp)) != TK_OK) {
      return rc;
    }
    if (iCmp < 0) {
      pInto->pFromValue = pOther->pFromValue;
      pInto->bInclFrom = pOther->bInclFrom;
    }
    if ((rc = comparePoints(pOther->pUntilValue, false, pOther->bInclUntil, pInto->pUntilValue,
                            false, pInto->bInclUntil, uiRules, &iCmp)) != TK_OK) {
      return rc;
    }
    if (iCmp > 0) {
      pInto->pUntilValue = pOther->pUntilValue;
      pInto->bInclUntil = pOther->bInclUntil;
    }
    return TK_OK;
  }

  RCODE unite(CONTEXT_PATH *pPath, PathPred *pPred, PathPred **ppInto) {
    RCODE rc;
    if (isRange(pPred)) {
      for (PathPred *pRange = pPath->pFirstPred; pRange; pRange = pRange->pNext) {
        if (!mergeable(pRange, pPred) || kindOf(pRange) != kindOf(pPred)) {
          continue;
        }
        bool bOverlap = false;
        if ((rc = overlap(pRange, pPred, &bOverlap)) != TK_OK) {
          return rc;
        }
        if (!bOverlap) {
          continue;
        }
        if ((rc = widen(pRange, pPred)) != TK_OK) {
          return rc;
        }
        // The wider range takes in every other range it now meets.
        for (PathPred *pOther = pPath->pFirstPred; pOther;) {
          PathPred *pNext = pOther->pNext;
          if (pOther != pRange && mergeable(pRange, pOther) && kindOf(pRange) == kindOf(pOther)) {
            if ((rc = overlap(pRange, pOther, &bOverlap)) != TK_OK) {
              return rc;
            }
            if (bOverlap) {
              if ((rc = widen(pRange, pOther)) != TK_OK) {
                return rc;
              }
              // The path nodes of the absorbed range are moved over before it is dropped, so the
              // surviving predicate still names every node it answers for. The next pointer is
              // saved because relinking overwrites it.
              XPATH_NODE_LIST *pList = pOther->pXPathNodeList;
              while (pList) {
                XPATH_NODE_LIST *pNextEntry = pList->pNext;
                pList->pNext = pRange->pXPathNodeList;
                pRange->pXPathNodeList = pList;
                pList = pNextEntry;
              }
              removePred(pPath, pOther);
              // Starts over from the front, so the widened range is tested again against those
              // already passed. Each restart follows a removal, so the loop ends.
              pNext = pPath->pFirstPred;
            }
          }
          pOther = pNext;
        }
        *ppInto = pRange;
        return TK_OK;
      }
    } else if (pPred->eOperator == AMBX_NE_OP || pPred->eOperator == AMBX_EXISTS_OP) {
      for (PathPred *p = pPath->pFirstPred; p; p = p->pNext) {
        if (p->eOperator == pPred->eOperator && p->bNotted == pPred->bNotted) {
          *ppInto = p;
          return TK_OK;
        }
      }
    }
    appendPred(pPath, pPred);
    *ppInto = pPred;
    return TK_OK;
  }

  F_Query *m_pQuery;
  // The slot holding the root of the expression; replace() updates it when a parentless node gives
  // way, for example a NOT at the top.
  QueryNode **m_ppRoot;
  QueryNode *m_pStartRoot = nullptr;
  // The step whose predicate is being gathered, or null. It gives "." its meaning and switches on
  // the sharing of path entries.
  XPathComponent *m_pStep;
  bool m_bKeep;
  bool m_bNoPreds = false;
};

// After the call the caller must read its root through ppRoot again, since a NOT or a simplified
// AND or OR at the top is replaced by another node. Without a start node the whole tree is
// gathered.
RCODE F_Query::gatherTree(QueryNode **ppRoot, QueryNode *pStartNode,
                          XPathComponent *pXPathComponent, bool bKeepNegations) {
  QueryGatherer gatherer(this, ppRoot, pXPathComponent, bKeepNegations);
  return gatherer.run(pStartNode);
}

// The copy of a second bracket's expression is ANDed with the first's: the
// AND shares the first's context when that is an AND context.
RCODE F_Query::andContexts(QueryNode *pAnd, QueryNode *pOld, QueryNode *pNew) {
  OP_CONTEXT *pOldCtx = pOld->pContext ? rootCtx(pOld->pContext) : nullptr;
  OP_CONTEXT *pCtx = pOldCtx;
  RCODE rc;
  if (!pOldCtx || !pOldCtx->bIntersect) {
    if ((rc = m_pool.poolCalloc(sizeof(OP_CONTEXT), &pCtx)) != TK_OK) {
      return rc;
    }
    pCtx->bIntersect = true;
    pCtx->ui64Cost = QOPT_NO_PLAN_COST;
    if (pOldCtx) {
      // An OR context cannot take the second condition in, so it becomes a child of the new AND
      // context, with its own owner and operands unchanged.
      linkCtxLast(pCtx, pOldCtx);
    }
  }
  pCtx->pQueryNode = pAnd;
  pAnd->pContext = pCtx;
  OP_CONTEXT *pNewCtx = pNew->pContext ? rootCtx(pNew->pContext) : nullptr;
  // Linked as a child even when it is an AND context. The check for the same context prevents
  // linking a context beneath itself.
  if (pNewCtx && pNewCtx != pCtx) {
    linkCtxLast(pCtx, pNewCtx);
  }
  return TK_OK;
}

// Gathers again, innermost first, the step predicates, positional
// expressions and function arguments of a copied tree.
RCODE F_Query::gatherCopiedSteps(QueryNode *pNode, bool bKeepNegations) {
  RCODE rc;
  if (pNode->eNodeType == FQ_XPATH) {
    for (XPathComponent *pComp = pNode->nd.pXPath->pFirstComponent; pComp; pComp = pComp->pNext) {
      if (pComp->pContextPosExpr &&
          ((rc = gatherCopiedSteps(pComp->pContextPosExpr, true)) != TK_OK ||
           (rc = gatherTree(&pComp->pContextPosExpr, nullptr, pComp, true)) != TK_OK)) {
        return rc;
      }
      // Negations are kept because the source tree already had them pushed down. A copied x >= 5
      // that carries bNotted from NOT (x < 5) would otherwise lose the flag and look like a plain
      // comparison.
      if (pComp->pExpr && ((rc = gatherCopiedSteps(pComp->pExpr, true)) != TK_OK ||
                           (rc = gatherTree(&pComp->pExpr, nullptr, pComp, true)) != TK_OK)) {
        return rc;
      }
    }
  } else if (pNode->eNodeType == FQ_FUNCTION) {
    for (QueryFuncArg *pArg = pNode->nd.pQFunction->pFirstArg; pArg; pArg = pArg->pNext) {
      if ((rc = gatherCopiedSteps(pArg->pExpr, true)) != TK_OK) {
        return rc;
      }
      XPathComponent *pStep = nullptr;
      if (pArg->pExpr->eNodeType == FQ_XPATH) {
        // An argument that is a path is gathered with the step its first component refers to, so
        // that a "." there can take on that step's node.
        pStep = pArg->pExpr->nd.pXPath->pFirstComponent->pXPathContext;
      }
      if ((rc = gatherTree(&pArg->pExpr, nullptr, pStep, true)) != TK_OK) {
        return rc;
      }
    }
  }
  (void)bKeepNegations;
  for (QueryNode *pChild = pNode->pFirstChild; pChild; pChild = pChild->pNextSib) {
    if ((rc = gatherCopiedSteps(pChild, bKeepNegations)) != TK_OK) {
      return rc;
    }
  }
  return TK_OK;
}
