// The saved-query list.
#include "ambrox/query/savedqueries.h"

// Keeps the newest queries in a doubly linked list and trims it from the old end whenever an entry
// is added or the maximum changes. Functions that trim take the mutex and hand it to
// ambFreeSavedQueries(true), which unlocks it, so they must not unlock it again.
AMBX_SAVED_QUERIES gv_AmbxSavedQueries;

void ambSaveQuery(F_Query *pQuery) {
  AMBX_SAVED_QUERIES &sd = gv_AmbxSavedQueries;
  F_SAVED_QUERY *pEntry;
  // Allocated before the mutex is taken, to keep the locked part short; with a maximum of 0 the
  // entry is freed again.
  if (f_calloc(sizeof(F_SAVED_QUERY), &pEntry) != TK_OK) {
    return;
  }
  pEntry->pQuery = pQuery;
  sd.hQueryMutex.lock();
  if (!sd.uiMaxQueries) {
    sd.hQueryMutex.unlock();
    f_free(&pEntry);
    return;
  }
  pEntry->pOlder = sd.pNewestQuery;
  if (sd.pNewestQuery) {
    sd.pNewestQuery->pNewer = pEntry;
  } else {
    sd.pOldestQuery = pEntry;
  }
  sd.pNewestQuery = pEntry;
  if (++sd.uiQueryCnt > sd.uiMaxQueries) {
    ambFreeSavedQueries(true);
  } else {
    sd.hQueryMutex.unlock();
  }
}

void ambFreeSavedQueries(bool bMutexHeld) {
  AMBX_SAVED_QUERIES &sd = gv_AmbxSavedQueries;
  if (!bMutexHeld) {
    sd.hQueryMutex.lock();
  }
  // With a maximum of 2 and A, B, C from old to new, pOldestQuery moves to B and the count to 2; A
  // is then cut off behind B. With a maximum of 0 it runs to null and the whole list is cut.
  while (sd.uiQueryCnt > sd.uiMaxQueries && sd.pOldestQuery) {
    sd.pOldestQuery = sd.pOldestQuery->pNewer;
    sd.uiQueryCnt--;
  }
  F_SAVED_QUERY *pCut;
  if (sd.pOldestQuery) {
    pCut = sd.pOldestQuery->pOlder;
    sd.pOldestQuery->pOlder = nullptr;
    if (pCut) {
      pCut->pNewer = nullptr;
    }
  } else {
    pCut = sd.pNewestQuery;
    sd.pNewestQuery = nullptr;
    sd.uiQueryCnt = 0;
  }
  sd.hQueryMutex.unlock();
  // The cut chain can no longer be reached from the list, so it is freed without the mutex.
  while (pCut) {
    F_SAVED_QUERY *pOlder = pCut->pOlder;
    f_free(&pCut);
    pCut = pOlder;
  }
}

void ambSetSavedQueryMax(TKUINT uiMaxToSave) {
  AMBX_SAVED_QUERIES &sd = gv_AmbxSavedQueries;
  sd.hQueryMutex.lock();
  sd.uiMaxQueries = uiMaxToSave;
  // An explicit maximum is no longer the statistics' own, so their stop leaves it alone.
  sd.bNeedToUnsetMaxQueries = false;
  ambFreeSavedQueries(true);
}

TKUINT ambGetSavedQueryMax() {
  AMBX_SAVED_QUERIES &sd = gv_AmbxSavedQueries;
  std::lock_guard<std::mutex> hold(sd.hQueryMutex);
  return sd.uiMaxQueries;
}

void ambSavedQueriesStatsStarted() {
  AMBX_SAVED_QUERIES &sd = gv_AmbxSavedQueries;
  std::lock_guard<std::mutex> hold(sd.hQueryMutex);
  if (sd.uiMaxQueries == 0) {
    sd.uiMaxQueries = 20;
    sd.bNeedToUnsetMaxQueries = true;
  }
}

void ambSavedQueriesStatsStopped() {
  AMBX_SAVED_QUERIES &sd = gv_AmbxSavedQueries;
  sd.hQueryMutex.lock();
  if (sd.bNeedToUnsetMaxQueries) {
    sd.uiMaxQueries = 0;
    sd.bNeedToUnsetMaxQueries = false;
    ambFreeSavedQueries(true);
  } else {
    sd.hQueryMutex.unlock();
  }
}

void ambSavedQueriesStatsReset() {
  AMBX_SAVED_QUERIES &sd = gv_AmbxSavedQueries;
  sd.hQueryMutex.lock();
  const TKUINT uiSaveMax = sd.uiMaxQueries;
  // A maximum of 0 makes the trim drop everything. The trim releases the mutex, so it is taken
  // anew to restore the maximum; a query offered in between is not saved.
  sd.uiMaxQueries = 0;
  ambFreeSavedQueries(true);
  if (uiSaveMax) {
    std::lock_guard<std::mutex> hold(sd.hQueryMutex);
    sd.uiMaxQueries = uiSaveMax;
  }
}

void ambEndSavedQueries() {
  AMBX_SAVED_QUERIES &sd = gv_AmbxSavedQueries;
  sd.hQueryMutex.lock();
  sd.uiMaxQueries = 0;
  sd.bNeedToUnsetMaxQueries = false;
  ambFreeSavedQueries(true);
}
