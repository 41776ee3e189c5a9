// The query object (IF_Query): its expression tree, the records that
// predicate gathering and planning hang from it, and the class itself.
//
// Every record below comes from the query's pool and lives until the query
// is cleared; what a record holds outside the pool (node handles, streams,
// a step's walk state) is reached through the query's chains of all
// expression nodes and all steps, so that resetting and clearing never
// depend on the shape of a tree that building or gathering left half done.
//
// Threading: a query is used by one thread at a time. Only the database's
// list of queries is shared; it is changed under F_Database::m_hMutex. A
// query with a result set may be used by several threads at once: the
// store's mutex then guards the store, its builder, waiters and counts
// (queryrset.h), and only the building thread evaluates.
#ifndef AMBROX_QUERY_QUERY_H
#define AMBROX_QUERY_QUERY_H

#include "ambrox/ambrox.h"
#include "ambrox/query/indexdb.h"
#include "ambrox/query/operand.h"
#include "umbo/base/walkguard.h"

#include <atomic>
#include <vector>

class F_IndexDb;
class F_Database;
class F_DataVector;
class F_QueryResultSet;
struct IXD;
struct ICD;
struct RS_WAITER;
class FSIndexCursor;
class FSCollectionCursor;

// A path node's value when the path is known to pass and nothing was read.
inline constexpr TKUINT PASSING_VAL = 0xFFFF;

enum QueryNodeTypes { FQ_OPERATOR = 0, FQ_VALUE = 1, FQ_XPATH = 2, FQ_FUNCTION = 3 };

// Iteration states.
enum eQueryStates {
  QUERY_NOT_POSITIONED = 0,
  QUERY_AT_BOF = 1,
  QUERY_AT_FIRST = 2,
  QUERY_POSITIONED = 4,
  QUERY_AT_LAST = 5,
  QUERY_AT_EOF = 6
};

// Costs: all ones means no plan; below this a plan is good enough.
inline constexpr TKUINT64 QOPT_NO_PLAN_COST = ~static_cast<TKUINT64>(0);
inline constexpr TKUINT64 QOPT_GOOD_ENOUGH_COST = 8;

struct QueryNode;
struct QueryXPath;
struct XPathComponent;
struct OP_CONTEXT;
struct CONTEXT_PATH;
struct PathPred;
class StepWalk;
class EvalMemo;

struct QueryFuncArg {
  QueryNode *pExpr;
  QueryFuncArg *pNext;
  QueryFuncArg *pPrev;
};

struct QueryFunction {
  eQueryFunctions eFunction;
  IF_QueryValFunc *pFuncObj;
  QueryFuncArg *pFirstArg;
  QueryFuncArg *pLastArg;
  F_DynaBuf *pValBuf; // evaluation: the bytes of the current value
};

struct QueryNode {
  QueryNodeTypes eNodeType;
  TKUINT uiNestLevel;
  OP_CONTEXT *pContext;
  QueryValue currVal;
  bool bUsedValue;
  bool bLastValue;
  bool bNotted;
  QueryNode *pParent;
  QueryNode *pPrevSib;
  QueryNode *pNextSib;
  QueryNode *pFirstChild;
  QueryNode *pLastChild;
  union {
    eQueryOperators eOperator;
    QueryXPath *pXPath;
    QueryFunction *pQFunction;
  } nd;
  TKUINT uiCompareRules;
  IF_OperandComparer *pOpComparer;
  QueryNode *pNextAlloc; // chain of every node of the query
};

struct QueryXPath {
  bool bGettingNodes;
  bool bIsSource;
  XPathComponent *pSourceComponent;
  bool bHavePassingNode;
  XPathComponent *pFirstComponent;
  XPathComponent *pLastComponent;
};

struct XPathComponent {
  bool bIsSource;
  PathPred *pOptPred;
  IF_DOMNode *pCurrNode; // not held: the walk's list holds it
  IF_DOMNode *pKeyNode;
  XPathComponent *pXPathContext;
  XPathComponent *pNext;
  XPathComponent *pPrev;
  QueryNode *pXPathNode;
  eXPathAxisTypes eXPathAxis;
  TKUINT eNodeType; // eDomNodeType or AMBX_ANY_NODE_TYPE
  IF_QueryNodeSource *pNodeSource;
  TKUINT uiDictNum;
  TKUINT uiContextPosNeeded;
  QueryNode *pContextPosExpr;
  QueryNode *pExpr;
  QueryNode *pExprXPathSource;
  // Predicate-driven iteration: the step accepts only the node the plan
  // found (pKeyNode, held with one reference; on META_AXIS, whatever node
  // has that node's id).
  bool bKeyFilter;
  StepWalk *pWalk;            // evaluation: the candidates for the current context
  XPathComponent *pNextAlloc; // chain of every step of the query
  // Whether one evaluation may enter the step from the same context node
  // twice, or meet the same candidate twice (set by the first evaluation
  // after building; queryeval.cpp).
  bool bContextRecurs;
  bool bCandidateRecurs;
};

struct EXPR_STATE {
  QueryNode *pExpr;
  QueryNode *pCurOperatorNode;
  QueryNode *pLastNode;
  TKUINT uiNestLevel;
  bool bExpectingOperator;
  bool bExpectingLParen;
  QueryFunction *pQFunction;
  XPathComponent *pXPathComponent;
  TKUINT uiNumExpectedArgs;
  TKUINT uiNumArgs;
  EXPR_STATE *pPrev;
  EXPR_STATE *pNext;
};

struct OP_CONTEXT {
  bool bIntersect;
  bool bMustScan;
  bool bForceOptToScan;
  QueryNode *pQueryNode;
  TKUINT64 ui64Cost;
  OP_CONTEXT *pSelectedChild;
  CONTEXT_PATH *pSelectedPath;
  OP_CONTEXT *pParent;
  OP_CONTEXT *pFirstChild;
  OP_CONTEXT *pLastChild;
  OP_CONTEXT *pNextSib;
  OP_CONTEXT *pPrevSib;
  CONTEXT_PATH *pFirstPath;
  CONTEXT_PATH *pLastPath;
  bool bImpossible; // gathering: an intersection found no common value
};

struct CONTEXT_PATH {
  XPathComponent *pXPathComponent;
  TKUINT64 ui64Cost;
  bool bMustScan;
  PathPred *pSelectedPred;
  PathPred *pFirstPred;
  PathPred *pLastPred;
  CONTEXT_PATH *pNext;
  CONTEXT_PATH *pPrev;
};

struct XPATH_NODE_LIST {
  QueryNode *pXPathNode;
  XPATH_NODE_LIST *pNext;
};

struct PathPred {
  XPATH_NODE_LIST *pXPathNodeList;
  eQueryOperators eOperator;
  TKUINT uiCompareRules;
  IF_OperandComparer *pOpComparer;
  QueryNode *pContextNode;
  bool bNotted;
  QueryValue *pFromValue;
  bool bInclFrom;
  QueryValue *pUntilValue;
  bool bInclUntil;
  AMBX_OPT_INFO OptInfo;
  FSIndexCursor *pFSIndexCursor;           // index plan (one reference)
  FSCollectionCursor *pFSCollectionCursor; // id-range plan (one reference)
  IF_QueryNodeSource *pNodeSource;         // source plan (one reference)
  PathPred *pNext;
  PathPred *pPrev;
};

// The order of operators by how tightly they bind, indexed by operator - 1.
extern const TKUINT uiPrecedenceTable[21];

class F_Query : public IF_Query {
public:
  F_Query();
  ~F_Query() override;

  // ---- IF_Query ----
  RCODE setLanguage(TKUINT uiLanguage) override;
  RCODE setCollection(TKUINT uiCollection) override;
  RCODE setupQueryExpr(IF_Db *pDb, const TKUINT16 *puzQuery) override;
  RCODE setupQueryExpr(IF_Db *pDb, const char *pszQuery) override;
  RCODE copyCriteria(IF_Query *pSrcQuery) override;
  RCODE addXPathComponent(eXPathAxisTypes eXPathAxis, eDomNodeType eNodeType, TKUINT uiDictNum,
                          IF_QueryNodeSource *pNodeSource) override;
  RCODE addOperator(eQueryOperators eOperator, TKUINT uiCompareRules,
                    IF_OperandComparer *pOpComparer) override;
  RCODE addUnicodeValue(const TKUINT16 *puzVal) override;
  RCODE addUTF8Value(const char *pszVal, TKUINT uiValLen) override;
  RCODE addBinaryValue(const void *pvVal, TKUINT uiValLen) override;
  RCODE addUINTValue(TKUINT uiVal) override;
  RCODE addINTValue(TKINT iVal) override;
  RCODE addUINT64Value(TKUINT64 ui64Val) override;
  RCODE addINT64Value(TKINT64 i64Val) override;
  RCODE addBoolean(bool bVal, bool bUnknown) override;
  RCODE addFunction(eQueryFunctions eFunction) override;
  RCODE addFunction(IF_QueryValFunc *pFuncObj, bool bHasXPathExpr) override;
  RCODE getFirst(IF_Db *pDb, IF_DOMNode **ppNode, TKUINT uiTimeLimit) override;
  RCODE getLast(IF_Db *pDb, IF_DOMNode **ppNode, TKUINT uiTimeLimit) override;
  RCODE getNext(IF_Db *pDb, IF_DOMNode **ppNode, TKUINT uiTimeLimit, TKUINT uiNumToSkip,
                TKUINT *puiNumSkipped) override;
  RCODE getPrev(IF_Db *pDb, IF_DOMNode **ppNode, TKUINT uiTimeLimit, TKUINT uiNumToSkip,
                TKUINT *puiNumSkipped) override;
  RCODE getCurrent(IF_Db *pDb, IF_DOMNode **ppNode) override;
  void resetQuery() override;
  RCODE getStatsAndOptInfo(TKUINT *puiNumOptInfos, AMBX_OPT_INFO **ppOptInfo) override;
  void freeStatsAndOptInfo(AMBX_OPT_INFO **ppOptInfo) override;
  void setDupHandling(bool bRemoveDups) override;
  RCODE setIndex(TKUINT uiIndex) override;
  RCODE getIndex(IF_Db *pDb, TKUINT *puiIndex, bool *pbHaveMultiple) override;
  RCODE addSortKey(void *pvSortKeyContext, bool bChildToContext, bool bElement, TKUINT uiNameId,
                   TKUINT uiCompareRules, TKUINT uiLimit, TKUINT uiKeyComponent,
                   bool bSortDescending, bool bSortMissingHigh, void **ppvContext) override;
  RCODE enablePositioning() override;
  RCODE positionTo(IF_Db *pDb, IF_DOMNode **ppNode, TKUINT uiTimeLimit, TKUINT uiPosition) override;
  RCODE positionTo(IF_Db *pDb, IF_DOMNode **ppNode, TKUINT uiTimeLimit, IF_DataVector *pSearchKey,
                   TKUINT uiFlags) override;
  RCODE getPosition(IF_Db *pDb, TKUINT *puiPosition) override;
  RCODE buildResultSet(IF_Db *pDb, TKUINT uiTimeLimit) override;
  void stopBuildingResultSet() override;
  RCODE getCounts(IF_Db *pDb, TKUINT uiTimeLimit, bool bPartialCountOk, TKUINT *puiReadCount,
                  TKUINT *puiPassedCount, TKUINT *puiPositionableToCount,
                  bool *pbDoneBuildingResultSet) override;
  void enableResultSetEncryption() override;
  void setQueryStatusObject(IF_QueryStatus *pQueryStatus) override;
  void setQueryValidatorObject(IF_QueryValidator *pQueryValidator) override;

  // ---- Internal ----
  // Back to the created state (language and collection kept).
  void clearQuery();
  // The database is going away: forget it without touching its list, and
  // close the plan's cursors' B-trees while the database still exists.
  void detachFromDatabase();
  // Predicate gathering of the expression under *ppRoot (from pStartNode
  // when given); pXPathComponent is the step whose predicate it is.
  RCODE getPredicates(QueryNode **ppRoot, QueryNode *pStartNode, XPathComponent *pXPathComponent) {
    return gatherTree(ppRoot, pStartNode, pXPathComponent, false);
  }
  // The same; with bKeepNegations the tree's negations were pushed down
  // already (a copied planned expression) and are kept as they are.
  RCODE gatherTree(QueryNode **ppRoot, QueryNode *pStartNode, XPathComponent *pXPathComponent,
                   bool bKeepNegations);
  // Plans the query: empty, a collection scan, a scan of the index named
  // by setIndex, or the predicates chosen over the context tree.
  RCODE optimize();
  // Evaluation of the expression pExpr for a candidate.
  RCODE evalExpr(IF_DOMNode *pContextNode, bool bForward, bool bUseKeyNodes, QueryNode *pExpr,
                 bool *pbPassed, IF_DOMNode **ppNode);
  // The value of a node: its data (uiMetaKind 0) or a meta datum (1-8);
  // MISSING_VAL for a datum the node lacks (an attribute's node id, the
  // child and sibling ids of anything but an element).
  RCODE fqGetValueFromNode(IF_DOMNode *pNode, TKUINT uiMetaKind, QueryValue *pVal);
  // Whether a value satisfies a gathered predicate.
  RCODE fqPredCompare(PathPred *pPred, QueryValue *pVal, bool *pbPasses);
  // Time limit, stop request and status object after a read.
  RCODE queryStatus();
  RCODE incrNodesRead();

  // Whether the query delivers the nodes of a path (a negated path is a
  // condition on documents).
  bool isPathQuery() const {
    return m_pQuery && m_pQuery->eNodeType == FQ_XPATH && !m_pQuery->bNotted;
  }
  // ---- Sort keys and result sets (querysort.cpp, queryrset.cpp) ----
  // Checks the sort-key definition at optimisation (drops one without key
  // components). 0xD31E, 0xD31D, 0xD320, 0xD321, dictionary statuses.
  RCODE verifySortKeys();
  // Makes the result-set store (optimiser). TK_ERR_MEM, the store's
  // creation statuses, DB_ERR_ENCRYPTION_UNAVAILABLE.
  RCODE createResultSet();
  // Adds the current document to the store (pass test).
  RCODE addToResultSet();
  // Whether index uiIndexNum delivers the sort order (sets
  // m_bIndexInSortOrder). Dictionary statuses.
  RCODE checkSortIndex(TKUINT uiIndexNum);
  // Steps of planning that concern sort keys and positioning, run once the
  // plan is chosen: the index scan's sort check, duplicate handling and
  // the store.
  RCODE finishSortPlan();
  // Whether a delivering call of this thread is served from the store.
  bool readsFromResultSet();
  // The internal build: up to uiWanted entries (all ones: all).
  RCODE buildResultSet(F_IndexDb *pDb, TKUINT uiTimeLimit, TKUINT uiWanted);
  RCODE getFirstFromResultSet(F_IndexDb *pDb, IF_DOMNode **ppNode, TKUINT uiTimeLimit);
  RCODE getLastFromResultSet(F_IndexDb *pDb, IF_DOMNode **ppNode, TKUINT uiTimeLimit);
  RCODE getNextFromResultSet(F_IndexDb *pDb, IF_DOMNode **ppNode, TKUINT uiTimeLimit,
                             TKUINT uiNumToSkip, TKUINT *puiNumSkipped);
  RCODE getPrevFromResultSet(F_IndexDb *pDb, IF_DOMNode **ppNode, TKUINT uiTimeLimit,
                             TKUINT uiNumToSkip, TKUINT *puiNumSkipped);
  RCODE getCurrentFromResultSet(F_IndexDb *pDb, IF_DOMNode **ppNode);
  // Threads waiting for the build (tests).
  TKUINT resultSetWaiterCount();
  IXD *sortIxd() const { return m_pSortIxd; }
  F_QueryResultSet *resultSet() const { return m_pSortResultSet; }
  bool indexInSortOrder() const { return m_bIndexInSortOrder; }
  bool removesDups() const { return m_bRemoveDups; }
  // Tests: the first number the store's file names are made from (0: the
  // store's address, as normal).
  static void setResultSetNameSeedForTest(TKUINT32 ui32Seed);

  // Read access for tests and the layer's own files.
  QueryNode *topExpr() const;
  QueryNode *optimizedExpr() const { return m_pQuery; }
  RCODE buildStatus() const { return m_rcBuild; }
  TKUINT language() const { return m_uiLanguage; }
  TKUINT collection() const { return m_uiCollection; }
  bool isOptimized() const { return m_bOptimized; }
  bool isEmpty() const { return m_bEmpty; }
  bool isScan() const { return m_bScan; }
  bool isIndexScan() const { return m_bScanIndex; }
  // The indexes the chosen plan reads, each once, in plan-walk order: the
  // index of a whole-index scan, else every selected predicate's index (a
  // node source's getSourceIndex answer, else its uiIxNum). Empty for a
  // collection scan, an empty query and plans on node ids only. Set by
  // optimize; sort-order checks read it.
  const std::vector<TKUINT> &planIndexes() const { return m_planIndexes; }
  // The index that drives a predicate plan of one selected predicate
  // alone; 0 for every other plan. Only such a plan delivers in its index's
  // order: several predicates (an OR) deliver one after the other.
  TKUINT singlePredicateIndex() const { return m_uiSinglePredIndex; }
  eQueryStates state() const { return m_eState; }
  F_DynSearchSet *dupCheckSet() const { return m_pDupCheckSet; }
  F_Database *database() const { return m_pDatabase; }
  F_Query *nextQuery() const { return m_pNextQuery; }

private:
  friend class QueryGatherer;
  friend class QueryEvaluator;
  friend class QueryCopier;

  // ---- Building (querybuild.cpp) ----
  RCODE startBuild();
  RCODE newExprState(EXPR_STATE **ppState);
  RCODE allocNode(QueryNodeTypes eType, QueryNode **ppNode);
  RCODE allocComponent(XPathComponent **ppComp);
  RCODE placeOperand(QueryNode *pNode);
  RCODE allocValueNode(TKUINT uiDataLen, QueryValueTypes eType, QueryNode **ppNode);
  RCODE holdObject(F_Object *pObject);
  RCODE doAddOperator(eQueryOperators eOperator, TKUINT uiCompareRules,
                      IF_OperandComparer *pOpComparer);
  RCODE doAddFunction(eQueryFunctions eFunction, IF_QueryValFunc *pFuncObj, bool bHasXPathExpr);
  RCODE addTextValue(const TKBYTE *pucStored, TKUINT uiStoredLen, bool bWild);
  RCODE closePredicate();
  RCODE andContexts(QueryNode *pAnd, QueryNode *pOld, QueryNode *pNew);
  RCODE gatherCopiedSteps(QueryNode *pNode, bool bKeepNegations);
  RCODE closeFunctionArgs();
  RCODE parseText(IF_Db *pDb, const char *pszQuery);
  RCODE refuseText(RCODE rc);
  bool buildingComplete() const;
  RCODE copyNode(const F_Query *pSrc, QueryNode *pSrcNode, XPathComponent *pXPathContext,
                 QueryNode **ppNewNode);
  RCODE copyComponentTail(XPathComponent *pSrcComp, XPathComponent *pNewComp);
  void releaseEvalState();
  void unlinkFromDatabase();
  void linkToDatabase(F_Database *pDatabase);

  // ---- Planning (queryplan.cpp) ----
  RCODE planContextTree(OP_CONTEXT *pCtx);
  RCODE optimizeContext(OP_CONTEXT *pCtx, CONTEXT_PATH *pGivenPath, PathPred *pGivenPred);
  RCODE optimizePath(CONTEXT_PATH *pPath, PathPred *pGivenPred, bool bAndMode);
  RCODE optimizePredicate(XPathComponent *pComp, PathPred *pPred);
  RCODE priceMetaPredicate(XPathComponent *pComp, PathPred *pPred);
  RCODE priceIndexComponent(XPathComponent *pComp, PathPred *pPred, ICD *pIcd,
                            FSIndexCursor **ppCursor, AMBX_OPT_INFO *pInfo);
  RCODE setupIndexScan();
  RCODE collectPlanIndexes();
  // Gives up a predicate's cursor or node source.
  void releasePredPlan(PathPred *pPred);
  // Every cursor and node source of the plan (clearing).
  void releasePlan();

  // ---- Predicate-driven iteration (queryindex.cpp) ----
  // The plan walk: the first (last) selected predicate under pCtx, or the
  // one after (before) the current one; false when none is left.
  bool descendPlan(OP_CONTEXT *pCtx, bool bForward);
  bool climbPlan(OP_CONTEXT *pCtx, bool bForward);
  bool nextPlanPred(bool bForward);
  RCODE setupCurrPredicate(bool bForward);
  RCODE nextCandidate(bool bForward, bool bFirst);
  RCODE keyFetch(bool bForward, bool bFirst, IF_DOMNode **ppNode);
  RCODE idFetch(bool bForward, bool bFirst, IF_DOMNode **ppNode);
  RCODE sourceFetch(bool bForward, bool bFirst, IF_DOMNode **ppNode);
  RCODE docOfNode(IF_DOMNode *pNode, TKUINT64 ui64DocId);
  RCODE checkDupDoc(TKUINT64 ui64DocId, bool *pbDup);
  RCODE stepIndexPlan(bool bForward, bool bFirst, TKUINT uiNumToSkip, TKUINT *puiSkipped,
                      IF_DOMNode **ppResult);
  RCODE indexScanDoc(bool bForward, bool bFirst);
  RCODE firstOfPlan(bool bForward, TKUINT uiNumToSkip, TKUINT *puiSkipped, IF_DOMNode **ppResult);
  bool stayOnCandidate() const;

  // ---- Iteration (queryiter.cpp) ----
  RCODE enterCall(IF_Db *pDb, IF_DOMNode **ppNode, bool bCheckDb);
  RCODE exitCall(RCODE rc, IF_DOMNode **ppNode, IF_DOMNode *pResult);
  RCODE scanForward(bool bFirst, TKUINT uiNumToSkip, TKUINT *puiSkipped, IF_DOMNode **ppResult);
  RCODE scanBackward(bool bFirst, TKUINT uiNumToSkip, TKUINT *puiSkipped, IF_DOMNode **ppResult);
  RCODE scan(bool bForward, bool bFirst, TKUINT uiNumToSkip, TKUINT *puiSkipped,
             IF_DOMNode **ppResult);
  RCODE testPassed(bool *pbPassed, IF_DOMNode **ppNode, bool *pbDup);
  // A step of the scan onto m_pCurrDoc along the document list (bStart:
  // its first document). TK_ERR_DATA_ERROR when the list leads back to a
  // document the walk has passed.
  RCODE stepDocumentWalk(bool bForward, bool bStart);
  RCODE makeDupCheckSet();
  void startTimeLimit(TKUINT uiTimeLimit);
  RCODE doFirstOrLast(bool bForward, IF_Db *pDb, IF_DOMNode **ppNode, TKUINT uiTimeLimit,
                      TKUINT *puiSkipped, TKUINT uiNumToSkip);
  RCODE doNextOrPrev(bool bForward, IF_Db *pDb, IF_DOMNode **ppNode, TKUINT uiTimeLimit,
                     TKUINT uiNumToSkip, TKUINT *puiNumSkipped);

  // ---- Result sets (queryrset.cpp) ----
  RCODE resultSetEntry(IF_Db *pDb);
  RCODE waitResultSetBuild(F_IndexDb *pDb, F_SEM hSem, TKUINT uiTimeLimit, TKUINT uiWanted);
  void checkResultSetWaiters(RCODE rcStatus);
  void wakeWaiter(RS_WAITER *pWaiter, RCODE rc);
  RCODE makeStoreReach(F_IndexDb *pDb, TKUINT uiTimeLimit, TKUINT uiNeeded);
  RCODE readStoreDoc(F_IndexDb *pDb, const TKBYTE *pucKey, TKUINT uiKeyLen, IF_DOMNode **ppNode);
  RCODE walkResultSet(F_IndexDb *pDb, IF_DOMNode **ppNode, TKUINT uiTimeLimit, int iHow,
                      TKUINT uiNumToSkip, TKUINT *puiNumSkipped);
  RCODE positionOnStore(F_IndexDb *pDb, IF_DOMNode **ppNode, TKUINT uiTimeLimit, bool bByKey,
                        TKUINT uiPosition, IF_DataVector *pSearchKey, TKUINT uiFlags);
  // Clearing: stops a build and releases the store and the sort keys.
  void releaseResultSet();

  RCODE m_rcBuild;
  QueryNode *m_pQuery;
  bool m_bScan;
  bool m_bScanIndex;
  bool m_bResetAllXPaths;
  AMBX_OPT_INFO m_scanOptInfo;
  AMBX_OPT_INFO *m_pQueryStats;
  bool m_bEmpty;
  bool m_bPositioningEnabled;
  bool m_bEncryptResultSet;
  EXPR_STATE *m_pCurExprState;
  F_Pool m_pool;
  bool m_bOptimized;
  TKUINT m_uiLanguage;
  TKUINT m_uiCollection;
  IF_DOMNode *m_pCurrDoc;
  IF_DOMNode *m_pCurrResult;
  eQueryStates m_eState;
  IF_QueryStatus *m_pQueryStatus;
  IF_QueryValidator *m_pQueryValidator;
  F_Database *m_pDatabase;
  F_IndexDb *m_pDb;
  F_Query *m_pNextQuery;
  F_Query *m_pPrevQuery;
  bool m_bLinked;
  std::vector<F_Object *> m_objects; // caller objects held, one reference each
  bool m_bRemoveDups;
  F_DynSearchSet *m_pDupCheckSet;
  TKUINT m_uiIndex;
  bool m_bIndexSet;
  TKUINT m_uiTimeLimit;
  TKUINT m_uiStartTime;
  // Chains of every node and every step made since the last clear.
  QueryNode *m_pFirstAllocNode;
  XPathComponent *m_pFirstAllocComp;
  // The top-level building level.
  EXPR_STATE *m_pTopExprState;
  // The top-level expression is normalised already (a copy).
  bool m_bTopGathered;
  // setupQueryExpr refused the text: running the query is refused too,
  // with the parse's status (kept in m_rcBuild).
  bool m_bParseRefused;
  // The direction of the last delivering call.
  bool m_bLastForward = true;
  // The scan's walk along the document list, one walk over the delivering
  // calls that continue it: a new one at every first or last call, turn
  // and transaction.
  F_WalkGuard<TKUINT64> m_documentWalk;
  bool m_bDocumentWalkForward = true;
  TKUINT64 m_ui64DocumentWalkTrans = 0;
  // What the current evaluation has learnt (queryeval.cpp); made when a
  // step first needs it, emptied when each evaluation ends.
  EvalMemo *m_pEvalMemo = nullptr;
  // The steps' bContextRecurs and bCandidateRecurs are set.
  bool m_bRecurrencesMarked = false;

  // ---- Sort keys and the result-set store ----
  // The sort-key definition (index number 0), from the pool; null: none.
  IXD *m_pSortIxd = nullptr;
  // The store, made by the optimiser; null: none.
  F_QueryResultSet *m_pSortResultSet = nullptr;
  // Waiters for the build, newest first; the store's mutex guards them.
  RS_WAITER *m_pFirstWaiter = nullptr;
  // Read by the evaluation after every node without the store's mutex.
  std::atomic<bool> m_bStopBuildingResultSet{false};
  // The building thread (valid while m_bBuilding), the complete flag and
  // the counts: under the store's mutex.
  bool m_bBuilding = false;
  F_THREAD_ID m_uiBuildThreadId = 0;
  bool m_bResultSetComplete = false;
  // Entries arrive in their final order (no sort keys, or an index that
  // gives the order).
  bool m_bEntriesInOrder = false;
  bool m_bIndexInSortOrder = false;
  // Candidates the pass test counted, and entries added, while building.
  TKUINT64 m_ui64RSDocsRead = 0;
  TKUINT64 m_ui64RSDocsAdded = 0;
  // ---- The plan ----
  // Cursor of the whole-index scan (bScanIndex), one reference.
  FSIndexCursor *m_pFSIndexCursor = nullptr;
  // Position of predicate-driven iteration: the context, path and
  // predicate being run, and the path the predicate drives.
  OP_CONTEXT *m_pCurrContext = nullptr;
  CONTEXT_PATH *m_pCurrContextPath = nullptr;
  PathPred *m_pCurrPred = nullptr;
  QueryNode *m_pSourceXPathNode = nullptr;
  // The step fed by the current predicate, and whether its key node
  // restricts the step's candidates (see queryindex.cpp).
  XPathComponent *m_pSourceComp = nullptr;
  // The current predicate has delivered its first candidate.
  bool m_bPredStarted = false;
  // See planIndexes().
  std::vector<TKUINT> m_planIndexes;
  TKUINT m_uiSinglePredIndex = 0;
  // Every predicate planning gave a cursor or node source to, so that
  // clearing gives them up whatever became of the context tree.
  std::vector<PathPred *> m_pricedPreds;
};

// A new query with one reference (IF_DbSystem slot 32); TK_ERR_MEM.
RCODE F_UpperLayersQueryCreate(IF_Query **ifppQuery);

// At the database's destruction: forgets the database in every query
// planned on it. Takes the database's mutex.
void ambDetachQueries(F_Database *pDatabase);

// Moves a stream value back to the start of its bytes.
void fqRewindValue(QueryValue *pVal);

// Releases a node's non-constant value (a stream is released) and empties it.
void fqReleaseQueryValue(QueryValue *pVal);

#endif // AMBROX_QUERY_QUERY_H
