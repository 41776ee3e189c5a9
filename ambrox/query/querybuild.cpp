// Query building: the query object's life, its settings, the building
// operations that arrange items arriving in infix order into a tree,
// copying another query's criteria, and clearing.
#include "ambrox/query/query.h"

#include "ambrox/dom/valueforms.h"
#include "ambrox/query/indexdb.h"
#include "ambrox/query/querywalk.h"
#include "ambrox/query/xpath.h"

#include <cstring>
#include <new>

// AND, OR, NOT, EQ, NE, APPROX_EQ, LT, LE, GT, GE, BITAND, BITOR, BITXOR,
// MULT, DIV, MOD, PLUS, MINUS, NEG, LPAREN, RPAREN.
const TKUINT uiPrecedenceTable[21] = {2, 1, 10, 6, 6, 6, 7, 7,  7, 7, 5,
                                      3, 4, 9,  9, 9, 8, 8, 10, 0, 0};

namespace {

// These two take a single operand that follows them, so doAddOperator accepts them where an
// operand may stand and refuses them where a binary operator is due.
bool isUnary(eQueryOperators eOp) {
  return eOp == AMBX_NOT_OP || eOp == AMBX_NEG_OP;
}

// The table is indexed from zero while operators start at 1, so AND (1) reads entry 0 and gets 2,
// and NEG (19) reads entry 18 and gets 10. The range test keeps commas, brackets and unknown
// values from reading past the 21 entries; they get 0.
TKUINT precedence(eQueryOperators eOp) {
  return (eOp >= 1 && eOp <= 21) ? uiPrecedenceTable[eOp - 1] : 0;
}

// Appends pChild as the last child. The child's own links are overwritten without repairing its
// old neighbours, so a node that still hangs in a tree must pass through unlinkNode first; a root
// or a fresh node can be linked directly.
void linkLastChild(QueryNode *pParent, QueryNode *pChild) {
  pChild->pParent = pParent;
  pChild->pNextSib = nullptr;
  pChild->pPrevSib = pParent->pLastChild;
  if (pParent->pLastChild) {
    pParent->pLastChild->pNextSib = pChild;
  } else {
    pParent->pFirstChild = pChild;
  }
  pParent->pLastChild = pChild;
}

// Takes the node, with its subtree, out of its parent's child list. The parent's first and last
// pointers are corrected when the node stood at either end, and the node's own links are cleared
// so that linkLastChild can place it elsewhere. On a node without a parent it just clears those
// links.
void unlinkNode(QueryNode *pNode) {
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

} // namespace

void fqReleaseQueryValue(QueryValue *pVal) {
  // Constants belong to the criteria, not to one evaluation: they must survive so that the query
  // can run again, and their bytes lie in the query's pool.
  if (pVal->uiFlags & VAL_IS_CONSTANT) {
    return;
  }
  if ((pVal->uiFlags & VAL_IS_STREAM) && pVal->val.pIStream) {
    pVal->val.pIStream->Release();
  }
  // Zeroing the value also drops the stream flag and pointer, so a second call on the same value
  // does not release the stream twice. Text and binary buffers are not freed here.
  memset(pVal, 0, sizeof(*pVal));
}

// ---------------------------------------------------------------------------
// Life
// ---------------------------------------------------------------------------

F_Query::F_Query() : m_pool(1024) {
  m_rcBuild = TK_OK;
  m_pQuery = nullptr;
  m_bScan = m_bScanIndex = m_bResetAllXPaths = false;
  memset(&m_scanOptInfo, 0, sizeof(m_scanOptInfo));
  m_pQueryStats = nullptr;
  m_bEmpty = m_bPositioningEnabled = m_bEncryptResultSet = false;
  m_pCurExprState = nullptr;
  m_bOptimized = false;
  m_uiLanguage = 0;
  m_uiCollection = AMBX_DATA_COLLECTION;
  m_pCurrDoc = m_pCurrResult = nullptr;
  m_eState = QUERY_NOT_POSITIONED;
  m_pQueryStatus = nullptr;
  m_pQueryValidator = nullptr;
  m_pDatabase = nullptr;
  m_pDb = nullptr;
  m_pNextQuery = m_pPrevQuery = nullptr;
  m_bLinked = false;
  m_bRemoveDups = false;
  m_pDupCheckSet = nullptr;
  m_uiIndex = 0;
  m_bIndexSet = false;
  m_uiTimeLimit = m_uiStartTime = 0;
  m_pFirstAllocNode = nullptr;
  m_pFirstAllocComp = nullptr;
  m_pTopExprState = nullptr;
  m_bTopGathered = false;
  m_bParseRefused = false;
}

F_Query::~F_Query() {
  // The clearing walks nodes and steps that live in the pool and releases what they hold outside
  // it, so it has to run before the pool's memory is freed.
  clearQuery();
  m_pool.poolFree();
  delete m_pEvalMemo;
}

RCODE F_UpperLayersQueryCreate(IF_Query **ifppQuery) {
  // The null test below relies on an allocation that reports failure by a null pointer; the caller
  // then receives both a null query and the memory error.
  F_Query *pQuery = f_new F_Query;
  *ifppQuery = pQuery;
  return pQuery ? TK_OK : TK_ERR_MEM;
}

// Releases whatever evaluation holds outside the pool: node values, the
// function buffers, every step's walk.
void F_Query::releaseEvalState() {
  // The allocation list is walked instead of the expression tree, so nodes are reached even when
  // they never got into the tree or were taken out of it by later rewriting.
  for (QueryNode *pNode = m_pFirstAllocNode; pNode; pNode = pNode->pNextAlloc) {
    fqReleaseQueryValue(&pNode->currVal);
    pNode->bUsedValue = pNode->bLastValue = false;
    // A path node can be on the list without its path, because allocNode lists the node before the
    // caller allocates the QueryXPath and that second allocation may fail.
    if (pNode->eNodeType == FQ_XPATH && pNode->nd.pXPath) {
      pNode->nd.pXPath->bGettingNodes = false;
      pNode->nd.pXPath->bHavePassingNode = false;
    }
  }
  for (XPathComponent *pComp = m_pFirstAllocComp; pComp; pComp = pComp->pNextAlloc) {
    if (pComp->pWalk) {
      // The walk object is emptied but kept, since the step needs it again at the next evaluation;
      // clearQuery is what deletes it.
      pComp->pWalk->clear();
    }
    pComp->pCurrNode = nullptr;
    if (pComp->pKeyNode) {
      pComp->pKeyNode->Release();
      pComp->pKeyNode = nullptr;
    }
    pComp->bIsSource = false;
    pComp->pOptPred = nullptr;
    pComp->pExprXPathSource = nullptr;
  }
  for (QueryNode *pNode = m_pFirstAllocNode; pNode; pNode = pNode->pNextAlloc) {
    if (pNode->eNodeType == FQ_XPATH && pNode->nd.pXPath) {
      pNode->nd.pXPath->bIsSource = false;
      pNode->nd.pXPath->pSourceComponent = nullptr;
    }
  }
}

// Appends the query at the tail of the database's list of queries, under the database's mutex. A
// query that is already linked returns at once, because appending it a second time would tie the
// list into a loop.
void F_Query::linkToDatabase(F_Database *pDatabase) {
  if (m_bLinked) {
    return;
  }
  m_pDatabase = pDatabase;
  f_mutexLock(pDatabase->m_hMutex);
  F_Query *pLast = static_cast<F_Query *>(pDatabase->m_pFirstQuery);
  while (pLast && pLast->m_pNextQuery) {
    pLast = pLast->m_pNextQuery;
  }
  m_pPrevQuery = pLast;
  m_pNextQuery = nullptr;
  if (pLast) {
    pLast->m_pNextQuery = this;
  } else {
    pDatabase->m_pFirstQuery = this;
  }
  m_bLinked = true;
  f_mutexUnlock(pDatabase->m_hMutex);
}

void F_Query::unlinkFromDatabase() {
  // A query that was never linked has no list to leave, so no mutex is touched and clearQuery can
  // call this without checking first.
  if (!m_bLinked || !m_pDatabase) {
    m_bLinked = false;
    return;
  }
  F_Database *pDatabase = m_pDatabase;
  f_mutexLock(pDatabase->m_hMutex);
  // With no predecessor the query was the head of the list, so the database's first pointer moves
  // on to its successor, which may be null.
  if (m_pPrevQuery) {
    m_pPrevQuery->m_pNextQuery = m_pNextQuery;
  } else {
    pDatabase->m_pFirstQuery = m_pNextQuery;
  }
  if (m_pNextQuery) {
    m_pNextQuery->m_pPrevQuery = m_pPrevQuery;
  }
  m_pNextQuery = m_pPrevQuery = nullptr;
  m_bLinked = false;
  f_mutexUnlock(pDatabase->m_hMutex);
}

// Brings the query back to an empty state for new criteria. The order matters: the list of the
// database is left while m_pDatabase is still set, objects outside the pool are released while the
// node and step lists can still be walked, and the pool is reset last because those lists live in
// it.
void F_Query::clearQuery() {
  // A build of another thread ends first; the store goes with its files.
  releaseResultSet();
  resetQuery();
  unlinkFromDatabase();
  if (m_pCurrDoc) {
    m_pCurrDoc->Release();
    m_pCurrDoc = nullptr;
  }
  if (m_pCurrResult) {
    m_pCurrResult->Release();
    m_pCurrResult = nullptr;
  }
  releaseEvalState();
  releasePlan();
  for (QueryNode *pNode = m_pFirstAllocNode; pNode; pNode = pNode->pNextAlloc) {
    // The value buffer is a counted object held by the function node, not pool memory, so
    // resetting the pool would lose the reference. The null tests cover a node whose QueryFunction
    // could not be allocated.
    if (pNode->eNodeType == FQ_FUNCTION && pNode->nd.pQFunction && pNode->nd.pQFunction->pValBuf) {
      pNode->nd.pQFunction->pValBuf->Release();
      pNode->nd.pQFunction->pValBuf = nullptr;
    }
  }
  for (XPathComponent *pComp = m_pFirstAllocComp; pComp; pComp = pComp->pNextAlloc) {
    // StepWalk objects come from the heap, and the step list is the way to reach them, so they are
    // deleted before that list is dropped below.
    delete pComp->pWalk;
    pComp->pWalk = nullptr;
  }
  m_bRecurrencesMarked = false;
  // Gives back the references taken by holdObject: node sources, function objects and operand
  // comparers. An object that was added twice stands in the list twice and is released twice,
  // which matches its two AddRef calls.
  while (!m_objects.empty()) {
    m_objects.back()->Release();
    m_objects.pop_back();
  }
  if (m_pDupCheckSet) {
    m_pDupCheckSet->Release();
    m_pDupCheckSet = nullptr;
  }
  if (m_pQueryStatus) {
    m_pQueryStatus->Release();
    m_pQueryStatus = nullptr;
  }
  if (m_pQueryValidator) {
    m_pQueryValidator->Release();
    m_pQueryValidator = nullptr;
  }
  m_rcBuild = TK_OK;
  m_pQuery = nullptr;
  m_bScan = m_bScanIndex = m_bResetAllXPaths = false;
  memset(&m_scanOptInfo, 0, sizeof(m_scanOptInfo));
  m_pQueryStats = nullptr;
  m_bEmpty = m_bPositioningEnabled = m_bEncryptResultSet = false;
  m_pCurExprState = nullptr;
  m_pTopExprState = nullptr;
  m_bOptimized = false;
  m_eState = QUERY_NOT_POSITIONED;
  m_pDatabase = nullptr;
  m_pDb = nullptr;
  m_bRemoveDups = false;
  m_uiIndex = 0;
  m_bIndexSet = false;
  m_uiTimeLimit = m_uiStartTime = 0;
  // Both list heads must be emptied together with the pool reset below; otherwise the next
  // clearing would walk nodes in recycled memory.
  m_pFirstAllocNode = nullptr;
  m_pFirstAllocComp = nullptr;
  m_bTopGathered = false;
  m_bParseRefused = false;
  m_pool.poolReset(nullptr, true);
}

// ---------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------

RCODE F_Query::setLanguage(TKUINT uiLanguage) {
  // The language can change until the query is optimized. After that a plan exists that was made
  // under the old setting, so the call is refused and the value stays as it was.
  if (m_bOptimized) {
    return DB_ERR_Q_ALREADY_OPTIMIZED;
  }
  m_uiLanguage = uiLanguage;
  return TK_OK;
}

RCODE F_Query::setCollection(TKUINT uiCollection) {
  if (m_bOptimized) {
    return DB_ERR_Q_ALREADY_OPTIMIZED;
  }
  m_uiCollection = uiCollection;
  return TK_OK;
}

RCODE F_Query::setIndex(TKUINT uiIndex) {
  if (m_bOptimized) {
    return TK_ERR_ILLEGAL_OP;
  }
  m_uiIndex = uiIndex;
  // The separate flag keeps an index number of 0 that was set on purpose distinct from no call at
  // all.
  m_bIndexSet = true;
  return TK_OK;
}

void F_Query::enableResultSetEncryption() {
  m_bEncryptResultSet = true;
}

void F_Query::setDupHandling(bool bRemoveDups) {
  m_bRemoveDups = bRemoveDups;
  // Turning the removal off drops the set of results already seen. Turning it on creates nothing
  // here; it just records the wish.
  if (!bRemoveDups && m_pDupCheckSet) {
    m_pDupCheckSet->Release();
    m_pDupCheckSet = nullptr;
  }
}

// The query holds its own reference to the status object until another object or a null takes its
// place, or until clearQuery runs. The caller keeps the reference it came with.
void F_Query::setQueryStatusObject(IF_QueryStatus *pQueryStatus) {
  if (m_pQueryStatus) {
    m_pQueryStatus->Release();
  }
  m_pQueryStatus = pQueryStatus;
  if (pQueryStatus) {
    pQueryStatus->AddRef();
  }
}

void F_Query::setQueryValidatorObject(IF_QueryValidator *pQueryValidator) {
  if (m_pQueryValidator) {
    m_pQueryValidator->Release();
  }
  m_pQueryValidator = pQueryValidator;
  if (pQueryValidator) {
    pQueryValidator->AddRef();
  }
}

// ---------------------------------------------------------------------------
// Parts left to later work
// ---------------------------------------------------------------------------

RCODE F_Query::setupQueryExpr(IF_Db *pDb, const TKUINT16 *puzQuery) {
  // The earlier criteria are thrown away before the new text is looked at, so they are gone even
  // if the text is then refused.
  clearQuery();
  // The same text in UTF-8, character by character (a surrogate keeps its
  // own three-byte form, as everywhere in this engine).
  TKBYTE ucInitial[256];
  F_DynaBuf text(ucInitial, sizeof(ucInitial));
  RCODE rc = TK_OK;
  // Each 16-bit unit is converted on its own and takes at most three bytes, which is why the small
  // buffer is enough. A null pointer runs the loop zero times and leaves an empty text, the same
  // as the char overload makes of a null.
  for (const TKUINT16 *puz = puzQuery; puz && *puz && rc == TK_OK; puz++) {
    TKBYTE ucBuf[3];
    TKUINT uiLen = sizeof(ucBuf);
    if ((rc = f_uni2UTF8(*puz, ucBuf, &uiLen)) == TK_OK) {
      rc = text.appendData(ucBuf, uiLen);
    }
  }
  if (rc == TK_OK) {
    // The parser takes a C string, so the collected bytes need a closing NUL. The buffer lives
    // until this method returns, which covers the whole parse.
    const TKBYTE ucNul = 0;
    rc = text.appendData(&ucNul, 1);
  }
  if (rc != TK_OK) {
    return refuseText(rc);
  }
  return parseText(pDb, reinterpret_cast<const char *>(text.getBufferPtr()));
}

RCODE F_Query::setupQueryExpr(IF_Db *pDb, const char *pszQuery) {
  clearQuery();
  return parseText(pDb, pszQuery ? pszQuery : "");
}

// The parser builds the criteria by calling back into this query. The database is remembered and
// the query linked to it after the parse has succeeded, so a refused text leaves the query outside
// the database's list. The handle must really be an F_IndexDb, as the cast does not check it.
RCODE F_Query::parseText(IF_Db *pDb, const char *pszQuery) {
  if (!pDb) {
    return refuseText(TK_ERR_INVALID_PARM);
  }
  F_IndexDb *pFDb = static_cast<F_IndexDb *>(pDb);
  F_XPath parser;
  RCODE rc = parser.parseQuery(pFDb, pszQuery, this);
  if (rc != TK_OK) {
    return refuseText(rc);
  }
  m_pDb = pFDb;
  linkToDatabase(pFDb->m_pDatabase);
  return TK_OK;
}

// A refused text: what was built stays, but the query does not run and
// every later building call answers the same status.
RCODE F_Query::refuseText(RCODE rc) {
  // The first failure wins: if a building call already stored a status during the parse, that one
  // stays and is what later building calls return.
  if (m_rcBuild == TK_OK) {
    m_rcBuild = rc;
  }
  m_bParseRefused = true;
  return rc;
}

// ---------------------------------------------------------------------------
// Building
// ---------------------------------------------------------------------------

RCODE F_Query::holdObject(F_Object *pObject) {
  try {
    // The slot is taken before the reference. If the list cannot grow, the object's count is
    // unchanged and the caller has nothing to undo; after success the reference lasts until
    // clearQuery.
    m_objects.push_back(pObject);
  } catch (const std::bad_alloc &) {
    return TK_ERR_MEM;
  }
  pObject->AddRef();
  return TK_OK;
}

RCODE F_Query::allocNode(QueryNodeTypes eType, QueryNode **ppNode) {
  // The zeroed memory matters: links, flags and the current value of a new node are relied on to
  // be null or zero without being set one by one. Putting the node on the allocation list is what
  // lets the clearing methods find it.
  RCODE rc = m_pool.poolCalloc(sizeof(QueryNode), ppNode);
  if (rc == TK_OK) {
    (*ppNode)->eNodeType = eType;
    (*ppNode)->pNextAlloc = m_pFirstAllocNode;
    m_pFirstAllocNode = *ppNode;
  }
  return rc;
}

RCODE F_Query::allocComponent(XPathComponent **ppComp) {
  RCODE rc = m_pool.poolCalloc(sizeof(XPathComponent), ppComp);
  if (rc != TK_OK) {
    return rc;
  }
  (*ppComp)->pWalk = new (std::nothrow) StepWalk;
  // On this failure the step is not yet on the allocation list, so no later walk meets a step
  // without its walk object; the step's memory returns with the pool.
  if (!(*ppComp)->pWalk) {
    return TK_ERR_MEM;
  }
  (*ppComp)->pNextAlloc = m_pFirstAllocComp;
  m_pFirstAllocComp = *ppComp;
  return TK_OK;
}

// A new level below the current one (reusing a finished one kept there).
RCODE F_Query::newExprState(EXPR_STATE **ppState) {
  EXPR_STATE *pCur = m_pCurExprState;
  // Closing a bracket or a function just steps back to pPrev and leaves the finished level linked
  // as pNext. The next level opened there uses that memory again, so a long row of predicates does
  // not take a new state for each one.
  EXPR_STATE *pState = pCur ? pCur->pNext : nullptr;
  if (pState) {
    // The link to still deeper levels is saved across the memset; without it those states would be
    // cut off from reuse.
    EXPR_STATE *pKeepNext = pState->pNext;
    memset(pState, 0, sizeof(*pState));
    pState->pNext = pKeepNext;
  } else {
    RCODE rc = m_pool.poolCalloc(sizeof(EXPR_STATE), &pState);
    if (rc != TK_OK) {
      return rc;
    }
    if (pCur) {
      pCur->pNext = pState;
    }
  }
  pState->pPrev = pCur;
  // One argument is the default; doAddFunction overwrites it with 0 or 1 for the level that
  // collects a function's arguments.
  pState->uiNumExpectedArgs = 1;
  m_pCurExprState = pState;
  if (!pCur) {
    m_pTopExprState = pState;
  }
  *ppState = pState;
  return TK_OK;
}

// The common entry of the building calls. A status stored by an earlier failed call is returned at
// once, so a caller may issue a whole series of calls and still get the first error at the end.
// The outermost level is created at the first call.
RCODE F_Query::startBuild() {
  if (m_rcBuild != TK_OK) {
    return m_rcBuild;
  }
  if (!m_pCurExprState) {
    EXPR_STATE *pState = nullptr;
    RCODE rc = newExprState(&pState);
    if (rc != TK_OK) {
      m_rcBuild = rc;
      return rc;
    }
  }
  return TK_OK;
}

RCODE F_Query::placeOperand(QueryNode *pNode) {
  EXPR_STATE *pState = m_pCurExprState;
  // The operand goes under the most recent operator, or becomes the whole expression when there is
  // none. Precedence is not considered here: for a OR b AND c, b is first hung under OR and is
  // moved under AND when that operator arrives.
  if (pState->pCurOperatorNode) {
    linkLastChild(pState->pCurOperatorNode, pNode);
  } else {
    pState->pExpr = pNode;
  }
  pState->pLastNode = pNode;
  pState->bExpectingOperator = true;
  return TK_OK;
}

RCODE F_Query::addXPathComponent(eXPathAxisTypes eXPathAxis, eDomNodeType eNodeType,
                                 TKUINT uiDictNum, IF_QueryNodeSource *pNodeSource) {
  RCODE rc = startBuild();
  if (rc != TK_OK) {
    return rc;
  }
  EXPR_STATE *pState = m_pCurExprState;
  XPathComponent *pComp = nullptr;
  QueryNode *pLast = pState->pLastNode;
  // A step may come where an operand is expected, starting a new path, or directly after a path,
  // extending it. After a value, a function or any other node an operator has to come first.
  if (pState->bExpectingOperator && (!pLast || pLast->eNodeType != FQ_XPATH)) {
    rc = DB_ERR_Q_UNEXPECTED_XPATH;
    goto Exit;
  }
  if (eXPathAxis == META_AXIS && (uiDictNum < 1 || uiDictNum > 8)) {
    rc = DB_ERR_Q_BAD_META_TYPE;
    goto Exit;
  }
  if ((rc = allocComponent(&pComp)) != TK_OK) {
    goto Exit;
  }
  pComp->eXPathAxis = eXPathAxis;
  pComp->eNodeType = static_cast<TKUINT>(eNodeType);
  pComp->uiDictNum = uiDictNum;
  if (pNodeSource) {
    if ((rc = holdObject(pNodeSource)) != TK_OK) {
      goto Exit;
    }
    pComp->pNodeSource = pNodeSource;
  }
  // Inside a predicate or a function argument the path is relative to the step that owns the
  // enclosing bracket. At the outermost level there is no such step and the context stays null.
  if (pState->pPrev && pState->pXPathComponent) {
    pComp->pXPathContext = pState->pXPathComponent;
  }
  // Two cases: either the step is appended to the path just built, without a new node in the
  // expression, or a new path node is made with this step as both first and last. For a/b the
  // second call takes the first branch, and the tree still holds one operand.
  if (pState->bExpectingOperator) {
    QueryXPath *pXPath = pLast->nd.pXPath;
    pComp->pPrev = pXPath->pLastComponent;
    pXPath->pLastComponent->pNext = pComp;
    pXPath->pLastComponent = pComp;
    pComp->pXPathNode = pLast;
  } else {
    QueryNode *pNode = nullptr;
    QueryXPath *pXPath = nullptr;
    if ((rc = allocNode(FQ_XPATH, &pNode)) != TK_OK ||
        (rc = m_pool.poolCalloc(sizeof(QueryXPath), &pXPath)) != TK_OK) {
      goto Exit;
    }
    pNode->nd.pXPath = pXPath;
    pXPath->pFirstComponent = pXPath->pLastComponent = pComp;
    pComp->pXPathNode = pNode;
    placeOperand(pNode);
  }
Exit:
  // The result is stored on success too; startBuild has already ruled out an earlier error, so
  // nothing is overwritten by TK_OK.
  m_rcBuild = rc;
  return rc;
}

// Checks that a value may stand here, then makes a constant node and places it as an operand.
// Buffer space is reserved for non-empty text and binary data; the caller fills in the value
// afterwards. Nothing is placed in the tree if an allocation fails.
RCODE F_Query::allocValueNode(TKUINT uiDataLen, QueryValueTypes eType, QueryNode **ppNode) {
  EXPR_STATE *pState = m_pCurExprState;
  if (pState->bExpectingLParen) {
    return DB_ERR_Q_EXPECTING_LPAREN;
  }
  if (pState->bExpectingOperator) {
    return DB_ERR_Q_UNEXPECTED_VALUE;
  }
  QueryNode *pNode = nullptr;
  RCODE rc = allocNode(FQ_VALUE, &pNode);
  if (rc != TK_OK) {
    return rc;
  }
  pNode->currVal.eValType = eType;
  // This flag makes fqReleaseQueryValue leave the node alone, so the constant is still there for
  // the next evaluation.
  pNode->currVal.uiFlags = VAL_IS_CONSTANT;
  pNode->currVal.uiDataLen = uiDataLen;
  if ((eType == BINARY_VAL || eType == UTF8_VAL) && uiDataLen) {
    if ((rc = m_pool.poolAlloc(uiDataLen, &pNode->currVal.val.pucBuf)) != TK_OK) {
      return rc;
    }
  }
  placeOperand(pNode);
  *ppNode = pNode;
  return TK_OK;
}

RCODE F_Query::addUINTValue(TKUINT uiVal) {
  RCODE rc = startBuild();
  QueryNode *pNode = nullptr;
  if (rc == TK_OK && (rc = allocValueNode(0, UINT_VAL, &pNode)) == TK_OK) {
    pNode->currVal.val.uiVal = uiVal;
  }
  return m_rcBuild = rc;
}

RCODE F_Query::addINTValue(TKINT iVal) {
  RCODE rc = startBuild();
  QueryNode *pNode = nullptr;
  if (rc == TK_OK && (rc = allocValueNode(0, INT_VAL, &pNode)) == TK_OK) {
    pNode->currVal.val.iVal = iVal;
  }
  return m_rcBuild = rc;
}

RCODE F_Query::addUINT64Value(TKUINT64 ui64Val) {
  RCODE rc = startBuild();
  QueryNode *pNode = nullptr;
  if (rc == TK_OK && (rc = allocValueNode(0, UINT64_VAL, &pNode)) == TK_OK) {
    pNode->currVal.val.ui64Val = ui64Val;
  }
  return m_rcBuild = rc;
}

RCODE F_Query::addINT64Value(TKINT64 i64Val) {
  RCODE rc = startBuild();
  QueryNode *pNode = nullptr;
  if (rc == TK_OK && (rc = allocValueNode(0, INT64_VAL, &pNode)) == TK_OK) {
    pNode->currVal.val.i64Val = i64Val;
  }
  return m_rcBuild = rc;
}

RCODE F_Query::addBoolean(bool bVal, bool bUnknown) {
  RCODE rc = startBuild();
  QueryNode *pNode = nullptr;
  if (rc == TK_OK && (rc = allocValueNode(0, BOOL_VAL, &pNode)) == TK_OK) {
    pNode->currVal.val.eBool = bUnknown ? UNKNOWN_BOOL : (bVal ? TRUE_BOOL : FALSE_BOOL);
  }
  return m_rcBuild = rc;
}

RCODE F_Query::addBinaryValue(const void *pvVal, TKUINT uiValLen) {
  RCODE rc = startBuild();
  QueryNode *pNode = nullptr;
  // A null pointer counts as length 0 whatever uiValLen says. The node is still created, as an
  // empty binary constant without a buffer.
  if (rc == TK_OK && (rc = allocValueNode(pvVal ? uiValLen : 0, BINARY_VAL, &pNode)) == TK_OK &&
      pvVal && uiValLen) {
    memcpy(pNode->currVal.val.pucBuf, pvVal, uiValLen);
  }
  return m_rcBuild = rc;
}

// A text constant from UTF-8 bytes (no NUL among them). The bytes are kept
// as given, escaping backslashes included: the comparison reads every text
// constant as a pattern, where a backslash takes the next character
// literally, so a constant stripped of its escapes would turn the escaped
// star of "Foo\*" back into a wildcard that matches "FooBar". The scan only
// notes whether an unescaped '*' makes the constant a wildcard match.
RCODE F_Query::addTextValue(const TKBYTE *pucText, TKUINT uiLen, bool bWildScan) {
  bool bWild = false;
  if (bWildScan) {
    for (TKUINT ui = 0; ui < uiLen; ui++) {
      if (pucText[ui] == '\\') {
        // Skips the character after the backslash, so an escaped star is not noted, and in two
        // backslashes followed by a star the star is noted, because the second backslash was the
        // escaped character.
        ui++;
      } else if (pucText[ui] == '*') {
        bWild = true;
      }
    }
  }
  const TKBYTE *pucSrc = pucText;
  const TKUINT uiSrcLen = uiLen;
  QueryNode *pNode = nullptr;
  if (!uiSrcLen) {
    return allocValueNode(0, UTF8_VAL, &pNode);
  }
  TKUINT uiStoredLen = 0;
  // The first call, without a buffer, just measures; the second one below fills a buffer of that
  // size from the pool.
  RCODE rc = ambUTF8ToStorage(pucSrc, uiSrcLen, nullptr, &uiStoredLen);
  if (rc != TK_OK) {
    return rc;
  }
  TKBYTE *pucStored = nullptr;
  if ((rc = m_pool.poolAlloc(uiStoredLen ? uiStoredLen : 1, &pucStored)) != TK_OK ||
      (rc = ambUTF8ToStorage(pucSrc, uiSrcLen, pucStored, &uiStoredLen)) != TK_OK) {
    return rc;
  }
  // Length 0 is passed so that no second buffer is reserved; the node is pointed into the stored
  // copy below. The expectation checks are made in this call, so a misplaced text is refused at
  // this point.
  if ((rc = allocValueNode(0, UTF8_VAL, &pNode)) != TK_OK) {
    return rc;
  }
  if (uiStoredLen) {
    // The stored form starts with a length prefix whose own size can be read from its first byte.
    // The constant begins after it: with a one-byte prefix and a stored length of 6, the data
    // starts at offset 1 and is 5 bytes long.
    const TKUINT uiSENLen = f_getSENLength(pucStored[0]);
    pNode->currVal.val.pucBuf = pucStored + uiSENLen;
    pNode->currVal.uiDataLen = uiStoredLen - uiSENLen;
  }
  if (bWild) {
    pNode->currVal.uiFlags |= VAL_HAS_WILDCARDS;
  }
  return TK_OK;
}

RCODE F_Query::addUTF8Value(const char *pszVal, TKUINT uiValLen) {
  RCODE rc = startBuild();
  if (rc != TK_OK) {
    return rc;
  }
  TKUINT uiLen = 0;
  if (pszVal) {
    // Stops at the NUL or at uiValLen, whichever comes first, and 0 means no limit. For the text
    // abc a limit of 2 takes two bytes, while 0 or 10 takes all three.
    while ((!uiValLen || uiLen < uiValLen) && pszVal[uiLen]) {
      uiLen++;
    }
  }
  rc = addTextValue(reinterpret_cast<const TKBYTE *>(pszVal), uiLen, true);
  return m_rcBuild = rc;
}

RCODE F_Query::addUnicodeValue(const TKUINT16 *puzVal) {
  RCODE rc = startBuild();
  if (rc != TK_OK) {
    return rc;
  }
  TKUINT uiStoredLen = 0;
  TKBYTE *pucStored = nullptr;
  if (!puzVal || !*puzVal) {
    rc = addTextValue(nullptr, 0, true);
  } else if ((rc = ambUnicode2Storage(puzVal, 0, nullptr, &uiStoredLen, nullptr)) == TK_OK &&
             (rc = f_alloc(uiStoredLen, &pucStored)) == TK_OK &&
             (rc = ambUnicode2Storage(puzVal, 0, pucStored, &uiStoredLen, nullptr)) == TK_OK) {
    const TKUINT uiSENLen = f_getSENLength(pucStored[0]);
    // The UTF-8 bytes without their NUL.
    rc = addTextValue(pucStored + uiSENLen, uiStoredLen - uiSENLen - 1, true);
  }
  // The temporary buffer is freed on success and on failure alike; addTextValue has made its own
  // copy in the pool.
  if (pucStored) {
    f_free(&pucStored);
  }
  return m_rcBuild = rc;
}

RCODE F_Query::addFunction(eQueryFunctions eFunction) {
  RCODE rc = startBuild();
  if (rc != TK_OK) {
    return rc;
  }
  // Built-in functions have no evaluation in this engine.
  (void)eFunction;
  // The refusal is stored like any other building error, so the query's later building calls
  // return it as well.
  return m_rcBuild = TK_ERR_UNSUPPORTED;
}

RCODE F_Query::addFunction(IF_QueryValFunc *pFuncObj, bool bHasXPathExpr) {
  RCODE rc = startBuild();
  if (rc != TK_OK) {
    return rc;
  }
  return m_rcBuild = doAddFunction(0, pFuncObj, bHasXPathExpr);
}

// Places a function node as an operand and opens a new level for its arguments. The caller must
// then add a left parenthesis, the argument if one was announced, and a right parenthesis, which
// closes the level through closeFunctionArgs.
RCODE F_Query::doAddFunction(eQueryFunctions eFunction, IF_QueryValFunc *pFuncObj,
                             bool bHasXPathExpr) {
  EXPR_STATE *pState = m_pCurExprState;
  if (!pFuncObj) {
    return TK_ERR_UNSUPPORTED;
  }
  if (pState->bExpectingOperator) {
    return DB_ERR_Q_UNEXPECTED_FUNCTION;
  }
  QueryNode *pNode = nullptr;
  QueryFunction *pFunc = nullptr;
  RCODE rc;
  if ((rc = allocNode(FQ_FUNCTION, &pNode)) != TK_OK ||
      (rc = m_pool.poolCalloc(sizeof(QueryFunction), &pFunc)) != TK_OK) {
    return rc;
  }
  pFunc->eFunction = eFunction;
  pFunc->pFuncObj = pFuncObj;
  pNode->nd.pQFunction = pFunc;
  placeOperand(pNode);
  if ((rc = holdObject(pFuncObj)) != TK_OK) {
    return rc;
  }
  // Read before the new level is opened and handed on to it, so that a path inside the argument of
  // a function used in a predicate is still relative to that predicate's step.
  XPathComponent *pInherited = pState->pXPathComponent;
  EXPR_STATE *pNew = nullptr;
  if ((rc = newExprState(&pNew)) != TK_OK) {
    return rc;
  }
  pNew->bExpectingLParen = true;
  pNew->pQFunction = pFunc;
  pNew->pXPathComponent = pInherited;
  pNew->uiNumExpectedArgs = bHasXPathExpr ? 1 : 0;
  return TK_OK;
}

RCODE F_Query::addOperator(eQueryOperators eOperator, TKUINT uiCompareRules,
                           IF_OperandComparer *pOpComparer) {
  RCODE rc = startBuild();
  if (rc != TK_OK) {
    return rc;
  }
  return m_rcBuild = doAddOperator(eOperator, uiCompareRules, pOpComparer);
}

RCODE F_Query::doAddOperator(eQueryOperators eOperator, TKUINT uiCompareRules,
                             IF_OperandComparer *pOpComparer) {
  EXPR_STATE *pState = m_pCurExprState;
  const TKUINT uiOp = static_cast<TKUINT>(eOperator);
  if (pState->bExpectingLParen && eOperator != AMBX_LPAREN_OP) {
    return DB_ERR_Q_EXPECTING_LPAREN;
  }
  // An operator with one operand stands where an operand is expected; right after a complete
  // operand it is refused.
  if (isUnary(eOperator)) {
    if (pState->bExpectingOperator) {
      return DB_ERR_Q_UNEXPECTED_FUNCTION;
    }
  } else if ((uiOp >= 1 && uiOp <= 18) || uiOp < 3 || uiOp > 24) {
    if (!pState->bExpectingOperator) {
      return DB_ERR_Q_EXPECTING_OPERAND;
    }
    if (uiOp < 1 || uiOp > 24) {
      return DB_ERR_Q_BAD_OPERATOR;
    }
  }
  // Ignoring all whitespace already covers compressing it or skipping it at either end, so the
  // combination is refused as contradictory.
  if ((uiCompareRules & COMPARE_NO_WHITESPACE) &&
      (uiCompareRules & (COMPARE_COMPRESS_WHITESPACE | COMPARE_IGNORE_LEADING_SPACE |
                         COMPARE_IGNORE_TRAILING_SPACE))) {
    return DB_ERR_Q_BAD_COMPARE_FLAGS;
  }
  RCODE rc;
  // Values 1 to 19 are the operators that become tree nodes, AND up to NEG. Parentheses, comma and
  // brackets only change the building state and are handled in the switch.
  if (uiOp >= 1 && uiOp <= 19) {
    QueryNode *pNew = nullptr;
    if ((rc = allocNode(FQ_OPERATOR, &pNew)) != TK_OK) {
      return rc;
    }
    pNew->nd.eOperator = eOperator;
    pNew->uiCompareRules = uiCompareRules;
    pNew->pOpComparer = pOpComparer;
    // The depth of parentheses is kept in the node, since the parentheses themselves leave no
    // node. The climb below compares it before the precedence.
    pNew->uiNestLevel = pState->uiNestLevel;
    if (!pState->pExpr) {
      pState->pExpr = pNew;
    } else if (isUnary(eOperator) && !pState->bExpectingOperator && pState->pCurOperatorNode) {
      // An operator where an operand is expected is that operand (so NOT,
      // NOT, a nests as NOT(NOT(a))).
      linkLastChild(pState->pCurOperatorNode, pNew);
    } else {
      QueryNode *pStop = pState->pCurOperatorNode;
      const TKUINT uiPrec = precedence(eOperator);
      // Climbs from the latest operator past those that bind at least as tightly or stand in
      // deeper parentheses. Equal precedence climbs too, which groups to the left: in a - b - c
      // the second minus passes the first and takes a - b as its left operand.
      while (pStop && (pStop->uiNestLevel > pNew->uiNestLevel ||
                       (pStop->uiNestLevel == pNew->uiNestLevel &&
                        precedence(pStop->nd.eOperator) >= uiPrec))) {
        pStop = pStop->pParent;
      }
      // Every earlier operator binds tighter, so the whole expression becomes the left operand. In
      // a AND b OR c, OR (1) climbs past AND (2) and becomes the new root above it.
      if (!pStop) {
        QueryNode *pOld = pState->pExpr;
        linkLastChild(pNew, pOld);
        pState->pExpr = pNew;
      } else if (isUnary(eOperator)) {
        linkLastChild(pStop, pNew);
      } else {
        // The climb stopped at a looser operator, which gives up its right operand to the new one.
        // In a OR b AND c, AND (2) stops below OR (1), takes b from it and is hung in its place,
        // giving a OR (b AND c).
        QueryNode *pOperand = isUnary(pStop->nd.eOperator) ? pStop->pFirstChild : pStop->pLastChild;
        if (pOperand) {
          unlinkNode(pOperand);
          linkLastChild(pNew, pOperand);
        }
        linkLastChild(pStop, pNew);
      }
    }
    // The new operator is now the one that receives the next operand, and expecting an operand
    // again is what lets a unary operator or a left parenthesis follow.
    pState->pCurOperatorNode = pNew;
    pState->pLastNode = pNew;
    pState->bExpectingOperator = false;
    if (pOpComparer) {
      if ((rc = holdObject(pOpComparer)) != TK_OK) {
        return rc;
      }
    }
    return TK_OK;
  }
  switch (eOperator) {
  case AMBX_LPAREN_OP:
    if (pState->bExpectingOperator) {
      return DB_ERR_Q_UNEXPECTED_LPAREN;
    }
    // The count belongs to the current level and starts at zero in each, so parentheses have to
    // balance within one predicate or argument list.
    pState->uiNestLevel++;
    pState->bExpectingLParen = false;
    return TK_OK;
  case AMBX_RPAREN_OP: {
    // A function taking no argument is closed by an empty pair.
    const bool bEmptyArgs = pState->pQFunction && !pState->uiNumExpectedArgs &&
                            pState->uiNestLevel == 1 && !pState->pExpr;
    if (!pState->bExpectingOperator && !bEmptyArgs) {
      return DB_ERR_Q_UNEXPECTED_RPAREN;
    }
    if (!pState->uiNestLevel) {
      return DB_ERR_Q_UNMATCHED_RPAREN;
    }
    pState->uiNestLevel--;
    // The parenthesis that brings the count back to zero on a function's level is the one that
    // ends its argument list. In f((a)) the inner one merely lowers the count from 2 to 1.
    if (!pState->uiNestLevel && pState->pPrev && pState->pQFunction) {
      return closeFunctionArgs();
    }
    return TK_OK;
  }
  case AMBX_COMMA_OP:
    // No function takes more than one argument.
    return DB_ERR_Q_UNEXPECTED_COMMA;
  case AMBX_LBRACKET_OP: {
    QueryNode *pLast = pState->pLastNode;
    if (!pLast || pLast->eNodeType != FQ_XPATH || !pState->bExpectingOperator) {
      return DB_ERR_Q_UNEXPECTED_LBRACKET;
    }
    XPathComponent *pComp = pLast->nd.pXPath->pLastComponent;
    // Once a step has a position, no further bracket may follow: a[2][b] is refused, while a[b][2]
    // passes because a plain predicate sets neither field.
    if (pComp->uiContextPosNeeded || pComp->pContextPosExpr) {
      return DB_ERR_Q_PREDICATE_TWICE;
    }
    EXPR_STATE *pNew = nullptr;
    if ((rc = newExprState(&pNew)) != TK_OK) {
      return rc;
    }
    // The step becomes the context of paths inside the bracket, and closePredicate later finds
    // through it where the expression belongs.
    pNew->pXPathComponent = pComp;
    return TK_OK;
  }
  case AMBX_RBRACKET_OP:
    return closePredicate();
  default:
    return DB_ERR_Q_BAD_OPERATOR;
  }
}

RCODE F_Query::closeFunctionArgs() {
  EXPR_STATE *pState = m_pCurExprState;
  QueryFunction *pFunc = pState->pQFunction;
  RCODE rc;
  if (pState->pExpr) {
    // Counts the collected expression as one argument. A function announced without a path
    // argument expects 0, so any expression between its parentheses makes the count 1 and is
    // refused.
    if (++pState->uiNumArgs > pState->uiNumExpectedArgs) {
      return DB_ERR_Q_BAD_ARG_COUNT;
    }
    QueryFuncArg *pArg = nullptr;
    if ((rc = m_pool.poolCalloc(sizeof(QueryFuncArg), &pArg)) != TK_OK) {
      return rc;
    }
    pArg->pExpr = pState->pExpr;
    pArg->pPrev = pFunc->pLastArg;
    if (pFunc->pLastArg) {
      pFunc->pLastArg->pNext = pArg;
    } else {
      pFunc->pFirstArg = pArg;
    }
    pFunc->pLastArg = pArg;
    // The address of the argument's pointer is passed because gathering may put another node at
    // the root; the type test below has to look at the node that is there afterwards.
    if ((rc = getPredicates(&pArg->pExpr, nullptr, pState->pXPathComponent)) != TK_OK) {
      return rc;
    }
    if (pFunc->pFuncObj && pArg->pExpr->eNodeType != FQ_XPATH) {
      return DB_ERR_Q_BAD_FUNCTION_PREDICATE;
    }
  }
  if (pState->uiNumArgs < pState->uiNumExpectedArgs) {
    return DB_ERR_Q_BAD_ARG_COUNT;
  }
  // Returns to the level that holds the function node. placeOperand has already marked that level
  // as expecting an operator, so building goes on as after any operand.
  m_pCurExprState = pState->pPrev;
  return TK_OK;
}

namespace {

// The position a constant asks for, or 0 when it is not one.
TKUINT positionOf(const QueryValue &v) {
  switch (v.eValType) {
  case UINT_VAL:
    return v.val.uiVal;
  case UINT64_VAL:
    return static_cast<TKUINT>(v.val.ui64Val);
  case INT_VAL:
    // Positions count from 1, so 0 and negative numbers such as -3 give 0, which closePredicate
    // refuses.
    return v.val.iVal > 0 ? static_cast<TKUINT>(v.val.iVal) : 0;
  default:
    return 0;
  }
}

} // namespace

// Ends a bracket and hands its expression to the step. A constant becomes a fixed position, an
// arithmetic or bit expression a computed position, and anything else a condition, which is ANDed
// with conditions from earlier brackets of the same step.
RCODE F_Query::closePredicate() {
  EXPR_STATE *pState = m_pCurExprState;
  XPathComponent *pStep = pState->pXPathComponent;
  // Refuses a bracket closed on the outermost level, inside a function's argument list, or while a
  // parenthesis is still open.
  if (!pState->pPrev || !pStep || pState->pQFunction || pState->uiNestLevel) {
    return DB_ERR_Q_UNEXPECTED_RBRACKET;
  }
  // An empty pair of brackets is accepted and leaves the step unchanged.
  if (!pState->pExpr && !pState->bExpectingOperator) {
    m_pCurExprState = pState->pPrev;
    return TK_OK;
  }
  if (!pState->bExpectingOperator) {
    return DB_ERR_Q_UNEXPECTED_RBRACKET;
  }
  QueryNode *pExpr = pState->pExpr;
  RCODE rc;
  if (pExpr->eNodeType == FQ_VALUE) {
    if (!(pStep->uiContextPosNeeded = positionOf(pExpr->currVal))) {
      return DB_ERR_Q_BAD_POSITION;
    }
  } else if (pExpr->eNodeType == FQ_OPERATOR && pExpr->nd.eOperator >= AMBX_BITAND_OP &&
             pExpr->nd.eOperator <= AMBX_NEG_OP) {
    pStep->pContextPosExpr = pExpr;
    if ((rc = getPredicates(&pStep->pContextPosExpr, nullptr, pStep)) != TK_OK) {
      return rc;
    }
    // Gathering can reduce the expression to a single constant. It is then treated like a directly
    // written position and the expression pointer is cleared, so the step does not carry both
    // forms.
    if (pStep->pContextPosExpr->eNodeType == FQ_VALUE) {
      if (!(pStep->uiContextPosNeeded = positionOf(pStep->pContextPosExpr->currVal))) {
        return DB_ERR_Q_BAD_POSITION;
      }
      pStep->pContextPosExpr = nullptr;
    }
  } else if (!pStep->pExpr) {
    pStep->pExpr = pExpr;
    if ((rc = getPredicates(&pStep->pExpr, nullptr, pStep)) != TK_OK) {
      return rc;
    }
  } else {
    // A further bracket: its expression is gathered on its own and ANDed
    // with the earlier ones.
    QueryNode *pOld = pStep->pExpr;
    if ((rc = getPredicates(&pExpr, nullptr, pStep)) != TK_OK) {
      return rc;
    }
    QueryNode *pAnd = nullptr;
    if ((rc = allocNode(FQ_OPERATOR, &pAnd)) != TK_OK) {
      return rc;
    }
    pAnd->nd.eOperator = AMBX_AND_OP;
    // Both sides are roots without siblings, so they can be linked without unlinking them first.
    // The older condition comes first.
    linkLastChild(pAnd, pOld);
    linkLastChild(pAnd, pExpr);
    pStep->pExpr = pAnd;
    if ((rc = andContexts(pAnd, pOld, pExpr)) != TK_OK) {
      return rc;
    }
  }
  m_pCurExprState = pState->pPrev;
  return TK_OK;
}

// Tells whether building could stop here: no open bracket, function or parenthesis, and no
// operator waiting for its operand. A query with no criteria at all counts as complete.
bool F_Query::buildingComplete() const {
  const EXPR_STATE *pState = m_pCurExprState;
  if (!pState) {
    return true;
  }
  if (pState->pPrev || pState->uiNestLevel) {
    return false;
  }
  return !pState->pExpr || pState->bExpectingOperator;
}

QueryNode *F_Query::topExpr() const {
  return m_pTopExprState ? m_pTopExprState->pExpr : nullptr;
}

// ---------------------------------------------------------------------------
// Copying criteria
// ---------------------------------------------------------------------------

RCODE F_Query::copyNode(const F_Query *pSrc, QueryNode *pSrcNode, XPathComponent *pXPathContext,
                        QueryNode **ppNewNode) {
  QueryNode *pNew = nullptr;
  RCODE rc = allocNode(pSrcNode->eNodeType, &pNew);
  if (rc != TK_OK) {
    return rc;
  }
  *ppNewNode = pNew;
  pNew->bNotted = pSrcNode->bNotted;
  pNew->uiNestLevel = pSrcNode->uiNestLevel;
  switch (pSrcNode->eNodeType) {
  case FQ_VALUE: {
    pNew->currVal = pSrcNode->currVal;
    // The copy takes no reference on a stream, so it must not carry the flag that would have one
    // released.
    pNew->currVal.uiFlags &= ~VAL_IS_STREAM;
    if ((pNew->currVal.eValType == BINARY_VAL || pNew->currVal.eValType == UTF8_VAL) &&
        pNew->currVal.uiDataLen) {
      // The bytes of the source lie in its own pool and vanish when that query is cleared, so the
      // copy needs them in this query's pool.
      if ((rc = m_pool.poolAlloc(pNew->currVal.uiDataLen, &pNew->currVal.val.pucBuf)) != TK_OK) {
        return rc;
      }
      memcpy(pNew->currVal.val.pucBuf, pSrcNode->currVal.val.pucBuf, pNew->currVal.uiDataLen);
    }
    break;
  }
  case FQ_OPERATOR:
    pNew->nd.eOperator = pSrcNode->nd.eOperator;
    pNew->uiCompareRules = pSrcNode->uiCompareRules;
    pNew->pOpComparer = pSrcNode->pOpComparer;
    // A comparer is shared between both queries, each with its own reference, unlike node sources
    // and function objects, which are duplicated below.
    if (pNew->pOpComparer && (rc = holdObject(pNew->pOpComparer)) != TK_OK) {
      return rc;
    }
    break;
  case FQ_XPATH: {
    QueryXPath *pXPath = nullptr;
    if ((rc = m_pool.poolCalloc(sizeof(QueryXPath), &pXPath)) != TK_OK) {
      return rc;
    }
    pNew->nd.pXPath = pXPath;
    for (XPathComponent *pSrcComp = pSrcNode->nd.pXPath->pFirstComponent; pSrcComp;
         pSrcComp = pSrcComp->pNext) {
      XPathComponent *pComp = nullptr;
      if ((rc = allocComponent(&pComp)) != TK_OK) {
        return rc;
      }
      pComp->eXPathAxis = pSrcComp->eXPathAxis;
      pComp->eNodeType = pSrcComp->eNodeType;
      pComp->uiDictNum = pSrcComp->uiDictNum;
      pComp->uiContextPosNeeded = pSrcComp->uiContextPosNeeded;
      // The copied steps refer to the copied context, never to the source's step; the step's own
      // predicates in turn get pComp as their context in the recursive calls below.
      pComp->pXPathContext = pXPathContext;
      pComp->pXPathNode = pNew;
      if (pSrcComp->pNodeSource) {
        // The copy gets a source of its own: a source keeps the position
        // of the query that runs it.
        IF_QueryNodeSource *pCopy = nullptr;
        if ((rc = pSrcComp->pNodeSource->copySource(&pCopy)) != TK_OK) {
          return rc;
        }
        // holdObject adds the query's reference, and the Release then gives up the one that came
        // with the new object. If holding failed, that Release drops the reference, so the pointer
        // is stored in the step after the check.
        rc = holdObject(pCopy);
        pCopy->Release();
        if (rc != TK_OK) {
          return rc;
        }
        pComp->pNodeSource = pCopy;
      }
      pComp->pPrev = pXPath->pLastComponent;
      if (pXPath->pLastComponent) {
        pXPath->pLastComponent->pNext = pComp;
      } else {
        pXPath->pFirstComponent = pComp;
      }
      pXPath->pLastComponent = pComp;
      if (pSrcComp->pContextPosExpr && (rc = copyNode(pSrc, pSrcComp->pContextPosExpr, pComp,
                                                      &pComp->pContextPosExpr)) != TK_OK) {
        return rc;
      }
      if (pSrcComp->pExpr &&
          (rc = copyNode(pSrc, pSrcComp->pExpr, pComp, &pComp->pExpr)) != TK_OK) {
        return rc;
      }
    }
    break;
  }
  case FQ_FUNCTION: {
    QueryFunction *pFunc = nullptr;
    QueryFunction *pSrcFunc = pSrcNode->nd.pQFunction;
    if ((rc = m_pool.poolCalloc(sizeof(QueryFunction), &pFunc)) != TK_OK) {
      return rc;
    }
    pNew->nd.pQFunction = pFunc;
    pFunc->eFunction = pSrcFunc->eFunction;
    if (pSrcFunc->pFuncObj) {
      IF_QueryValFunc *pClone = nullptr;
      if ((rc = pSrcFunc->pFuncObj->cloneSelf(&pClone)) != TK_OK) {
        return rc;
      }
      rc = holdObject(pClone);
      pClone->Release();
      if (rc != TK_OK) {
        return rc;
      }
      pFunc->pFuncObj = pClone;
    }
    // Arguments hang on the function and not in the node's child list, so the loop over children
    // at the end does not reach them. They keep the context of the function itself.
    for (QueryFuncArg *pSrcArg = pSrcFunc->pFirstArg; pSrcArg; pSrcArg = pSrcArg->pNext) {
      QueryFuncArg *pArg = nullptr;
      if ((rc = m_pool.poolCalloc(sizeof(QueryFuncArg), &pArg)) != TK_OK ||
          (rc = copyNode(pSrc, pSrcArg->pExpr, pXPathContext, &pArg->pExpr)) != TK_OK) {
        return rc;
      }
      pArg->pPrev = pFunc->pLastArg;
      if (pFunc->pLastArg) {
        pFunc->pLastArg->pNext = pArg;
      } else {
        pFunc->pFirstArg = pArg;
      }
      pFunc->pLastArg = pArg;
    }
    break;
  }
  }
  // Operands of an operator are copied in their original order, which matters for operators such
  // as minus.
  for (QueryNode *pChild = pSrcNode->pFirstChild; pChild; pChild = pChild->pNextSib) {
    QueryNode *pNewChild = nullptr;
    if ((rc = copyNode(pSrc, pChild, pXPathContext, &pNewChild)) != TK_OK) {
      return rc;
    }
    linkLastChild(pNew, pNewChild);
  }
  return TK_OK;
}

// Replaces this query's criteria with a deep copy of the other's. The checks come before the
// clearing, so copying a query onto itself or from an unfinished one is refused with the present
// criteria intact.
RCODE F_Query::copyCriteria(IF_Query *pSrcQuery) {
  F_Query *pSrc = static_cast<F_Query *>(pSrcQuery);
  if (pSrc == this) {
    return TK_ERR_ILLEGAL_OP;
  }
  if (!pSrc->buildingComplete()) {
    return DB_ERR_Q_INCOMPLETE_EXPR;
  }
  clearQuery();
  // The planned form when the source has run (negations already pushed
  // down: kept as they are), else what it built.
  QueryNode *pFrom = pSrc->m_pQuery;
  if (!pFrom) {
    pFrom = pSrc->topExpr();
  }
  // A planned expression, or a copy, has its negations pushed down.
  const bool bPlanned = pSrc->m_pQuery != nullptr || pSrc->m_bTopGathered;
  RCODE rc = TK_OK;
  EXPR_STATE *pState = nullptr;
  if ((rc = newExprState(&pState)) != TK_OK) {
    goto Exit;
  }
  if (pFrom) {
    QueryNode *pCopy = nullptr;
    if ((rc = copyNode(pSrc, pFrom, nullptr, &pCopy)) != TK_OK) {
      goto Exit;
    }
    // Step predicates first (each with its step), then the whole.
    if ((rc = gatherCopiedSteps(pCopy, bPlanned)) != TK_OK) {
      goto Exit;
    }
    if ((rc = gatherTree(&pCopy, nullptr, nullptr, bPlanned)) != TK_OK) {
      goto Exit;
    }
    // The copy is installed as a finished operand on the outermost level, so more criteria can be
    // added after it with an operator, as if it had been built here.
    pState->pExpr = pCopy;
    pState->pLastNode = pCopy;
    pState->bExpectingOperator = true;
  }
  // Remembered so that a later copy made from this query knows that its expression has already
  // been gathered; this is read above as part of bPlanned.
  m_bTopGathered = true;
Exit:
  if (rc != TK_OK) {
    m_rcBuild = rc;
  }
  return rc;
}

// ---------------------------------------------------------------------------
// The database's destruction
// ---------------------------------------------------------------------------

void ambDetachQueries(F_Database *pDatabase) {
  // A database whose open failed early has neither queries nor a mutex.
  if (!pDatabase->m_pFirstQuery || !pDatabase->m_hMutex) {
    return;
  }
  f_mutexLock(pDatabase->m_hMutex);
  F_Query *pQuery = static_cast<F_Query *>(pDatabase->m_pFirstQuery);
  // The list is taken off the database as a whole while the mutex is held, then each query is
  // detached. The successor is read before detaching, so the walk does not depend on the links of
  // a query that has already let go.
  pDatabase->m_pFirstQuery = nullptr;
  while (pQuery) {
    F_Query *pNext = pQuery->nextQuery();
    pQuery->detachFromDatabase();
    pQuery = pNext;
  }
  f_mutexUnlock(pDatabase->m_hMutex);
}
