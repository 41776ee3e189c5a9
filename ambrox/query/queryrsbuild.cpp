// Filling a query's result-set store and serving reads from it: one
// building thread at a time, waiters for a number of entries, counts,
// positions, and the delivering calls of threads that do not build.
#include "ambrox/query/query.h"

#include "ambrox/query/datavector.h"
#include "ambrox/query/indexdb.h"
#include "ambrox/query/queryrset.h"

namespace {

constexpr TKUINT kAll = ~static_cast<TKUINT>(0);
constexpr TKUINT kNoPos = ~static_cast<TKUINT>(0);

enum { WALK_FIRST, WALK_LAST, WALK_NEXT, WALK_PREV };

// Milliseconds left of a limit started at ui32Start; false when none is
// left.
bool timeLeft(TKUINT uiLimitMs, TKUINT32 ui32Start, TKUINT *puiLeft) {
  const TKUINT32 uiElapsed = AMB_ELAPSED_TIME(AMB_GET_TIMER(), ui32Start);
  const TKUINT uiLimit = AMB_MILLI_TO_TIMER_UNITS(uiLimitMs);
  if (uiElapsed >= uiLimit) {
    *puiLeft = 0;
    return false;
  }
  *puiLeft = AMB_TIMER_UNITS_TO_MILLI(uiLimit - uiElapsed);
  if (!*puiLeft) {
    *puiLeft = 1;
  }
  return true;
}

void releaseNode(IF_DOMNode **ppNode) {
  if (ppNode && *ppNode) {
    (*ppNode)->Release();
    *ppNode = nullptr;
  }
}

// A handle that reads from an existing store: of the query's database and
// inside a transaction.
RCODE checkReader(F_IndexDb *pDb, F_Database *pDatabase) {
  if (!pDb) {
    return TK_ERR_INVALID_PARM;
  }
  if (pDatabase && pDb->m_pDatabase != pDatabase) {
    return DB_ERR_Q_OTHER_DATABASE;
  }
  RCODE rc;
  if ((rc = pDb->checkState(__FILE__, __LINE__)) != TK_OK) {
    return rc;
  }
  if (pDb->getTransType() == AMBX_NO_TRANS) {
    return DB_ERR_NO_TRANS_ACTIVE;
  }
  return pDb->getAbortRC() != TK_OK ? DB_ERR_ABORT_TRANS : TK_OK;
}

} // namespace

// ---------------------------------------------------------------------------
// Who reads from the store
// ---------------------------------------------------------------------------

bool F_Query::readsFromResultSet() {
  F_QueryResultSet *pRS = m_pSortResultSet;
  if (!pRS) {
    return false;
  }
  pRS->lock();
  const bool bFromStore = m_bResultSetComplete || !m_bBuilding || m_uiBuildThreadId != f_threadId();
  pRS->unlock();
  return bFromStore;
}

TKUINT F_Query::resultSetWaiterCount() {
  F_QueryResultSet *pRS = m_pSortResultSet;
  if (!pRS) {
    return 0;
  }
  TKUINT uiCount = 0;
  pRS->lock();
  for (RS_WAITER *pWaiter = m_pFirstWaiter; pWaiter; pWaiter = pWaiter->pNext) {
    uiCount++;
  }
  pRS->unlock();
  return uiCount;
}

// The checks of the application-facing calls while the query has no store:
// the handle, planning, and a store at the end of it.
RCODE F_Query::resultSetEntry(IF_Db *pDb) {
  if (!pDb) {
    return TK_ERR_INVALID_PARM;
  }
  if (m_pSortResultSet) {
    return checkReader(static_cast<F_IndexDb *>(pDb), m_pDatabase);
  }
  RCODE rc = enterCall(pDb, nullptr, true);
  if (rc != TK_OK) {
    return rc;
  }
  if (!m_bOptimized && (rc = optimize()) != TK_OK) {
    return rc;
  }
  return m_pSortResultSet ? TK_OK : DB_ERR_Q_POSITIONING_DISABLED;
}

// ---------------------------------------------------------------------------
// Building and waiting
// ---------------------------------------------------------------------------

void F_Query::wakeWaiter(RS_WAITER *pWaiter, RCODE rc) {
  *pWaiter->pRc = rc;
  if (pWaiter->pPrev) {
    pWaiter->pPrev->pNext = pWaiter->pNext;
  } else {
    m_pFirstWaiter = pWaiter->pNext;
  }
  if (pWaiter->pNext) {
    pWaiter->pNext->pPrev = pWaiter->pPrev;
  }
  pWaiter->pNext = pWaiter->pPrev = nullptr;
  pWaiter->bLinked = false;
  f_semSignal(pWaiter->hSem);
}

void F_Query::checkResultSetWaiters(RCODE rcStatus) {
  F_QueryResultSet *pRS = m_pSortResultSet;
  if (!pRS) {
    return;
  }
  pRS->lock();
  if (!m_bResultSetComplete) {
    const TKUINT32 ui32Now = AMB_GET_TIMER();
    RS_WAITER *pNext = nullptr;
    for (RS_WAITER *pWaiter = m_pFirstWaiter; pWaiter; pWaiter = pNext) {
      pNext = pWaiter->pNext;
      if (rcStatus != TK_OK) {
        wakeWaiter(pWaiter, rcStatus);
      } else if (pRS->countLocked() >= pWaiter->uiNumWanted) {
        wakeWaiter(pWaiter, TK_OK);
      } else if (pWaiter->uiTimeLimit &&
                 AMB_ELAPSED_TIME(ui32Now, pWaiter->uiStartTime) > pWaiter->uiTimeLimit) {
        wakeWaiter(pWaiter, DB_ERR_TIMEOUT);
      }
    }
  }
  pRS->unlock();
}

// Called and left with the store's mutex held; sleeps without it.
RCODE F_Query::waitResultSetBuild(F_IndexDb *, F_SEM hSem, TKUINT uiTimeLimit, TKUINT uiWanted) {
  F_QueryResultSet *pRS = m_pSortResultSet;
  if (m_bResultSetComplete || pRS->countLocked() >= uiWanted) {
    return TK_OK;
  }
  RCODE rcResult = TK_ERR_FAILURE;
  RS_WAITER waiter;
  waiter.uiThreadId = f_threadId();
  waiter.hSem = hSem;
  waiter.pRc = &rcResult;
  waiter.uiStartTime = AMB_GET_TIMER();
  waiter.uiTimeLimit = AMB_MILLI_TO_TIMER_UNITS(uiTimeLimit);
  waiter.uiNumWanted = uiWanted;
  waiter.bLinked = true;
  waiter.pPrev = nullptr;
  waiter.pNext = m_pFirstWaiter;
  if (m_pFirstWaiter) {
    m_pFirstWaiter->pPrev = &waiter;
  }
  m_pFirstWaiter = &waiter;
  pRS->unlock();

  // The waiter's own limit is kept even while the builder adds nothing.
  const RCODE rcWait = f_semWait(hSem, uiTimeLimit ? uiTimeLimit : F_WAITFOREVER);
  pRS->lock();
  if (rcWait == TK_OK) {
    return rcResult;
  }
  if (waiter.bLinked) {
    // Nobody woke it: out of the list, and no signal will come.
    RS_WAITER *pPrev = waiter.pPrev;
    if (pPrev) {
      pPrev->pNext = waiter.pNext;
    } else {
      m_pFirstWaiter = waiter.pNext;
    }
    if (waiter.pNext) {
      waiter.pNext->pPrev = pPrev;
    }
    return rcWait == TK_ERR_TIMEOUT ? DB_ERR_TIMEOUT : rcWait;
  }
  // Woken between the time-out and the mutex: the signal was given under
  // the mutex, so it is there to take and none is left behind on a
  // semaphore that the handle's lock waits use too.
  (void)f_semWait(hSem, F_WAITFOREVER);
  return rcResult;
}

RCODE F_Query::buildResultSet(F_IndexDb *pDb, TKUINT uiTimeLimit, TKUINT uiWanted) {
  F_QueryResultSet *pRS = m_pSortResultSet;
  const TKUINT32 ui32Start = AMB_GET_TIMER();
  TKUINT uiLeft = uiTimeLimit;
  RCODE rc = TK_OK;
  bool bFinished = false;
  bool bBuilder = false;
  bool bOwnTimeOut = false;

  pRS->lock();
  for (;;) {
    if (m_bResultSetComplete || pRS->countLocked() >= uiWanted) {
      break;
    }
    if (!m_bBuilding) {
      m_bBuilding = true;
      m_uiBuildThreadId = f_threadId();
      bBuilder = true;
      pRS->unlock();
      for (;;) {
        if (m_bStopBuildingResultSet) {
          rc = DB_ERR_CALLBACK_ABORT;
          bFinished = true;
          break;
        }
        IF_DOMNode *pNode = nullptr;
        rc = getNext(pDb, &pNode, uiLeft, 0, nullptr);
        if (pNode) {
          pNode->Release();
        }
        if (rc == TK_ERR_EOF) {
          rc = TK_OK;
          bFinished = true;
          break;
        }
        if (rc == DB_ERR_CALLBACK_ABORT && m_bStopBuildingResultSet) {
          // Stopped while evaluating: what was added stays.
          bFinished = true;
          break;
        }
        if (rc != TK_OK) {
          bOwnTimeOut = rc == DB_ERR_TIMEOUT;
          break;
        }
        if (uiTimeLimit && !timeLeft(uiTimeLimit, ui32Start, &uiLeft)) {
          rc = DB_ERR_TIMEOUT;
          bOwnTimeOut = true;
          break;
        }
        checkResultSetWaiters(TK_OK);
        if (pRS->getCount() >= uiWanted) {
          break;
        }
      }
      pRS->lock();
      break;
    }
    // Another thread builds: wait for it.
    rc = waitResultSetBuild(pDb, pDb->m_hWaitSem, uiLeft, uiWanted);
    if (rc != TK_OK || m_bResultSetComplete || pRS->countLocked() >= uiWanted) {
      break;
    }
    if (uiTimeLimit && !timeLeft(uiTimeLimit, ui32Start, &uiLeft)) {
      rc = DB_ERR_TIMEOUT;
      break;
    }
  }

  if (bFinished && !m_bResultSetComplete) {
    m_bResultSetComplete = true;
    m_bPositioningEnabled = true;
    if (rc == TK_OK && m_pQueryStatus) {
      // Told without the mutex (it may ask the query for its counts); the
      // build is still this thread's meanwhile.
      const TKUINT64 ui64Read = m_ui64RSDocsRead;
      const TKUINT64 ui64Added = m_ui64RSDocsAdded;
      pRS->unlock();
      rc = m_pQueryStatus->resultSetComplete(ui64Read, ui64Added);
      pRS->lock();
    }
  }
  if (bBuilder) {
    // A time limit of the builder's own is not the waiters' failure: they
    // take the build over (or time out by their own limits).
    const RCODE rcWaiters = bOwnTimeOut ? TK_OK : rc;
    while (m_pFirstWaiter) {
      wakeWaiter(m_pFirstWaiter, rcWaiters);
    }
    m_bBuilding = false;
    m_uiBuildThreadId = 0;
  }
  pRS->unlock();
  return rc;
}

void F_Query::stopBuildingResultSet() {
  F_QueryResultSet *pRS = m_pSortResultSet;
  if (!pRS) {
    return;
  }
  pRS->lock();
  if (!m_bBuilding) {
    m_bResultSetComplete = true;
  } else {
    m_bStopBuildingResultSet = true;
    // The builder itself (from a callback) only asks; any other thread
    // waits for the build to end, on a semaphore of its own (this call has
    // no handle).
    F_SEM hSem = F_SEM_NULL;
    if (m_uiBuildThreadId != f_threadId() && f_semCreate(&hSem) == TK_OK) {
      (void)waitResultSetBuild(nullptr, hSem, 0, kAll);
      f_semDestroy(&hSem);
    }
  }
  pRS->unlock();
}

RCODE F_Query::buildResultSet(IF_Db *pDb, TKUINT uiTimeLimit) {
  RCODE rc;
  if (!pDb) {
    return TK_ERR_INVALID_PARM;
  }
  if (!m_pSortResultSet) {
    if ((rc = enterCall(pDb, nullptr, true)) != TK_OK) {
      return rc;
    }
    if (!m_bOptimized) {
      m_bPositioningEnabled = true;
      if ((rc = optimize()) != TK_OK) {
        return rc;
      }
    } else {
      return TK_ERR_ILLEGAL_OP;
    }
    if (!m_pSortResultSet) {
      return DB_ERR_Q_POSITIONING_DISABLED;
    }
  } else if ((rc = checkReader(static_cast<F_IndexDb *>(pDb), m_pDatabase)) != TK_OK) {
    return rc;
  }
  if (m_bEmpty) {
    m_eState = QUERY_AT_BOF;
    return TK_ERR_BOF;
  }
  return buildResultSet(static_cast<F_IndexDb *>(pDb), uiTimeLimit, kAll);
}

// Builds until the store holds uiNeeded entries (0: none needed), or all
// of them when the entries do not arrive in their final order.
RCODE F_Query::makeStoreReach(F_IndexDb *pDb, TKUINT uiTimeLimit, TKUINT uiNeeded) {
  F_QueryResultSet *pRS = m_pSortResultSet;
  pRS->lock();
  const bool bDone = m_bResultSetComplete ||
                     (m_bEntriesInOrder && uiNeeded != kAll && pRS->countLocked() >= uiNeeded);
  const bool bInOrder = m_bEntriesInOrder;
  pRS->unlock();
  if (bDone) {
    return TK_OK;
  }
  return buildResultSet(pDb, uiTimeLimit, bInOrder ? uiNeeded : kAll);
}

// ---------------------------------------------------------------------------
// Counts and positions
// ---------------------------------------------------------------------------

RCODE F_Query::getCounts(IF_Db *pDb, TKUINT uiTimeLimit, bool bPartialCountOk, TKUINT *puiReadCount,
                         TKUINT *puiPassedCount, TKUINT *puiPositionableToCount,
                         bool *pbDoneBuildingResultSet) {
  TKUINT uiRead = 0, uiPassed = 0, uiPositionable = 0;
  bool bDone = false;
  RCODE rc = resultSetEntry(pDb);
  if (rc == TK_OK) {
    F_QueryResultSet *pRS = m_pSortResultSet;
    pRS->lock();
    const bool bComplete = m_bResultSetComplete;
    pRS->unlock();
    if (!bComplete && !bPartialCountOk) {
      rc = buildResultSet(static_cast<F_IndexDb *>(pDb), uiTimeLimit, kAll);
    }
    if (rc == TK_OK) {
      pRS->lock();
      uiRead = static_cast<TKUINT>(m_ui64RSDocsRead);
      uiPassed = pRS->countLocked();
      bDone = m_bResultSetComplete;
      uiPositionable = bDone || m_bEntriesInOrder ? uiPassed : 0;
      pRS->unlock();
    }
  }
  if (puiReadCount) {
    *puiReadCount = uiRead;
  }
  if (puiPassedCount) {
    *puiPassedCount = uiPassed;
  }
  if (puiPositionableToCount) {
    *puiPositionableToCount = uiPositionable;
  }
  if (pbDoneBuildingResultSet) {
    *pbDoneBuildingResultSet = bDone;
  }
  return rc;
}

RCODE F_Query::getPosition(IF_Db *pDb, TKUINT *puiPosition) {
  if (puiPosition) {
    *puiPosition = 0;
  }
  RCODE rc = resultSetEntry(pDb);
  if (rc != TK_OK) {
    return rc;
  }
  const TKUINT uiPos = m_pSortResultSet->getCurrPos();
  if (uiPos == kNoPos) {
    return TK_ERR_BOF;
  }
  if (puiPosition) {
    *puiPosition = uiPos;
  }
  return TK_OK;
}

RCODE F_Query::readStoreDoc(F_IndexDb *pDb, const TKBYTE *pucKey, TKUINT uiKeyLen,
                            IF_DOMNode **ppNode) {
  TKUINT64 ui64DocId = 0;
  RCODE rc =
      fqGetDocId(m_pSortResultSet->isSorted() ? m_pSortIxd : nullptr, pucKey, uiKeyLen, &ui64DocId);
  if (rc != TK_OK) {
    return rc;
  }
  return pDb->getNode(m_uiCollection, ui64DocId, reinterpret_cast<F_DOMNode **>(ppNode));
}

RCODE F_Query::positionOnStore(F_IndexDb *pDb, IF_DOMNode **ppNode, TKUINT uiTimeLimit, bool bByKey,
                               TKUINT uiPosition, IF_DataVector *pSearchKey, TKUINT uiFlags) {
  releaseNode(ppNode);
  RCODE rc;
  if (!pDb) {
    return TK_ERR_INVALID_PARM;
  }
  if (!m_pSortResultSet) {
    if ((rc = resultSetEntry(pDb)) != TK_OK) {
      return rc;
    }
  } else {
    if ((rc = checkReader(pDb, m_pDatabase)) != TK_OK) {
      return rc;
    }
    uiTimeLimit = 0;
  }
  F_QueryResultSet *pRS = m_pSortResultSet;
  if (bByKey && (!m_pSortIxd || !pRS->isSorted())) {
    return DB_ERR_Q_POSITIONING_DISABLED;
  }
  // A position in a store whose entries arrive in order needs only the
  // entries up to it; a key may sit anywhere until the store is complete.
  const TKUINT uiNeeded = !bByKey && uiPosition != kAll ? uiPosition + 1 : kAll;
  if ((rc = makeStoreReach(pDb, uiTimeLimit, uiNeeded)) != TK_OK) {
    return rc;
  }
  TKBYTE ucKey[RS_KEY_BUF_SIZE];
  TKUINT uiKeyLen = 0;
  rc = bByKey ? pRS->positionToEntry(pDb, m_pSortIxd, static_cast<F_DataVector *>(pSearchKey),
                                     uiFlags, ucKey, &uiKeyLen)
              : pRS->positionToEntry(uiPosition, ucKey, &uiKeyLen);
  if (rc != TK_OK) {
    return rc;
  }
  rc = readStoreDoc(pDb, ucKey, uiKeyLen, ppNode);
  return rc == DB_ERR_DOM_NOT_FOUND ? DB_ERR_Q_NOT_POSITIONED : rc;
}

RCODE F_Query::positionTo(IF_Db *pDb, IF_DOMNode **ppNode, TKUINT uiTimeLimit, TKUINT uiPosition) {
  return positionOnStore(static_cast<F_IndexDb *>(pDb), ppNode, uiTimeLimit, false, uiPosition,
                         nullptr, 0);
}

RCODE F_Query::positionTo(IF_Db *pDb, IF_DOMNode **ppNode, TKUINT uiTimeLimit,
                          IF_DataVector *pSearchKey, TKUINT uiFlags) {
  return positionOnStore(static_cast<F_IndexDb *>(pDb), ppNode, uiTimeLimit, true, 0, pSearchKey,
                         uiFlags);
}

// ---------------------------------------------------------------------------
// Delivering calls served from the store
// ---------------------------------------------------------------------------

RCODE F_Query::walkResultSet(F_IndexDb *pDb, IF_DOMNode **ppNode, TKUINT uiTimeLimit, int iHow,
                             TKUINT uiNumToSkip, TKUINT *puiNumSkipped) {
  releaseNode(ppNode);
  if (puiNumSkipped) {
    *puiNumSkipped = 0;
  }
  RCODE rc = checkReader(pDb, m_pDatabase);
  if (rc != TK_OK) {
    return rc;
  }
  F_QueryResultSet *pRS = m_pSortResultSet;
  const TKUINT32 ui32Start = AMB_GET_TIMER();
  const TKUINT uiSteps =
      (iHow == WALK_NEXT || iHow == WALK_PREV) && uiNumToSkip > 1 ? uiNumToSkip : 1;
  TKUINT uiStepped = 0;
  TKBYTE ucKey[RS_KEY_BUF_SIZE];
  TKUINT uiKeyLen = 0;
  for (;;) {
    TKUINT uiLeft = uiTimeLimit;
    if (uiTimeLimit && !timeLeft(uiTimeLimit, ui32Start, &uiLeft)) {
      return DB_ERR_TIMEOUT;
    }
    // Far enough for this step.
    const TKUINT uiCurr = pRS->getCurrPos();
    TKUINT uiNeeded = 0;
    if (iHow == WALK_FIRST) {
      uiNeeded = 1;
    } else if (iHow == WALK_NEXT) {
      uiNeeded = uiCurr == kNoPos ? 1 : uiCurr + 2;
    } else if (iHow == WALK_LAST || uiCurr == kNoPos) {
      // Backwards from the end: the end must be known.
      uiNeeded = kAll;
    }
    if ((rc = makeStoreReach(pDb, uiLeft, uiNeeded)) != TK_OK) {
      return rc;
    }
    switch (iHow) {
    case WALK_FIRST:
      rc = pRS->getFirst(ucKey, &uiKeyLen);
      iHow = WALK_NEXT;
      break;
    case WALK_LAST:
      rc = pRS->getLast(ucKey, &uiKeyLen);
      iHow = WALK_PREV;
      break;
    case WALK_NEXT:
      rc = pRS->getNext(ucKey, &uiKeyLen);
      break;
    default:
      rc = pRS->getPrev(ucKey, &uiKeyLen);
      break;
    }
    if (rc != TK_OK) {
      return rc;
    }
    uiStepped++;
    if (puiNumSkipped) {
      *puiNumSkipped = uiStepped;
    }
    if (uiStepped < uiSteps) {
      continue;
    }
    rc = readStoreDoc(pDb, ucKey, uiKeyLen, ppNode);
    if (rc != DB_ERR_DOM_NOT_FOUND) {
      return rc;
    }
    // Deleted since it was added: the next one the same way.
  }
}

RCODE F_Query::getFirstFromResultSet(F_IndexDb *pDb, IF_DOMNode **ppNode, TKUINT uiTimeLimit) {
  return walkResultSet(pDb, ppNode, uiTimeLimit, WALK_FIRST, 1, nullptr);
}

RCODE F_Query::getLastFromResultSet(F_IndexDb *pDb, IF_DOMNode **ppNode, TKUINT uiTimeLimit) {
  return walkResultSet(pDb, ppNode, uiTimeLimit, WALK_LAST, 1, nullptr);
}

RCODE F_Query::getNextFromResultSet(F_IndexDb *pDb, IF_DOMNode **ppNode, TKUINT uiTimeLimit,
                                    TKUINT uiNumToSkip, TKUINT *puiNumSkipped) {
  return walkResultSet(pDb, ppNode, uiTimeLimit, WALK_NEXT, uiNumToSkip, puiNumSkipped);
}

RCODE F_Query::getPrevFromResultSet(F_IndexDb *pDb, IF_DOMNode **ppNode, TKUINT uiTimeLimit,
                                    TKUINT uiNumToSkip, TKUINT *puiNumSkipped) {
  return walkResultSet(pDb, ppNode, uiTimeLimit, WALK_PREV, uiNumToSkip, puiNumSkipped);
}

RCODE F_Query::getCurrentFromResultSet(F_IndexDb *pDb, IF_DOMNode **ppNode) {
  releaseNode(ppNode);
  RCODE rc = checkReader(pDb, m_pDatabase);
  if (rc != TK_OK) {
    return rc;
  }
  F_QueryResultSet *pRS = m_pSortResultSet;
  pRS->lock();
  const bool bSettled = m_bResultSetComplete || m_bEntriesInOrder;
  pRS->unlock();
  if (!bSettled) {
    // Entries still arrive in front of the current one.
    return DB_ERR_Q_NOT_POSITIONED;
  }
  TKBYTE ucKey[RS_KEY_BUF_SIZE];
  TKUINT uiKeyLen = 0;
  if ((rc = pRS->getCurrent(ucKey, &uiKeyLen)) != TK_OK) {
    return rc == TK_ERR_BOF || rc == TK_ERR_EOF ? DB_ERR_Q_NOT_POSITIONED : rc;
  }
  rc = readStoreDoc(pDb, ucKey, uiKeyLen, ppNode);
  return rc == DB_ERR_DOM_NOT_FOUND ? DB_ERR_Q_NOT_POSITIONED : rc;
}

// ---------------------------------------------------------------------------
// Clearing
// ---------------------------------------------------------------------------

void F_Query::releaseResultSet() {
  stopBuildingResultSet();
  if (m_pSortResultSet) {
    m_pSortResultSet->Release();
    m_pSortResultSet = nullptr;
  }
  m_pSortIxd = nullptr;
  m_pFirstWaiter = nullptr;
  m_bStopBuildingResultSet = false;
  m_bBuilding = false;
  m_uiBuildThreadId = 0;
  m_bResultSetComplete = false;
  m_bEntriesInOrder = false;
  m_bIndexInSortOrder = false;
  m_ui64RSDocsRead = 0;
  m_ui64RSDocsAdded = 0;
}
