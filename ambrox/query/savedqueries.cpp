// The saved-query list.
#include "ambrox/query/stats.h"

#include "ambrox/storage/dbsystem.h"

void ambSaveQuery(F_Query *pQuery) {
  AMBX_SYS_DATA &sd = gv_AmbxSysData;
  F_SAVED_QUERY *pEntry;
  if (f_calloc(sizeof(F_SAVED_QUERY), &pEntry) != TK_OK) {
    return;
  }
  pEntry->pQuery = pQuery;
  f_mutexLock(sd.hQueryMutex);
  if (!sd.uiMaxQueries) {
    f_mutexUnlock(sd.hQueryMutex);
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
    f_mutexUnlock(sd.hQueryMutex);
  }
}

void ambFreeSavedQueries(bool bMutexHeld) {
  AMBX_SYS_DATA &sd = gv_AmbxSysData;
  if (!bMutexHeld) {
    f_mutexLock(sd.hQueryMutex);
  }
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
  f_mutexUnlock(sd.hQueryMutex);
  while (pCut) {
    F_SAVED_QUERY *pOlder = pCut->pOlder;
    f_free(&pCut);
    pCut = pOlder;
  }
}
