// Saved queries. The statistics records these sit beside are storage's
// (storage/stats.h).
//
// The saved-query list (gv_AmbxSavedQueries, this layer's own) keeps the
// newest queries up to a maximum (IF_DbSystem::setQuerySaveMax; 0 keeps
// nothing). An entry refers to its query without holding it, and nothing
// reads the entries: a query released while its entry is still listed
// leaves an entry that nobody dereferences.
//
// Threading: the saved-query list, its count and maximum change only under
// the saved-query mutex (gv_AmbxSavedQueries.hQueryMutex).
#ifndef AMBROX_QUERY_SAVEDQUERIES_H
#define AMBROX_QUERY_SAVEDQUERIES_H

#include "ambrox/storage/stats.h"

#include <mutex>

class F_Query;

// One entry of the saved-query list, newest at the head.
struct F_SAVED_QUERY {
  F_Query *pQuery;       // not held
  F_SAVED_QUERY *pOlder; // towards the tail
  F_SAVED_QUERY *pNewer; // towards the head
};

// The saved-query list, zero (empty, maximum 0) until a maximum is set; the
// system's end empties it again (ambEndSavedQueries).
struct AMBX_SAVED_QUERIES {
  std::mutex hQueryMutex;
  F_SAVED_QUERY *pNewestQuery = nullptr;
  F_SAVED_QUERY *pOldestQuery = nullptr;
  TKUINT uiQueryCnt = 0;
  TKUINT uiMaxQueries = 0;
  // The maximum was set by the start of statistics, which their stop takes
  // back.
  bool bNeedToUnsetMaxQueries = false;
};
extern AMBX_SAVED_QUERIES gv_AmbxSavedQueries;

// Puts a query at the head of the saved-query list and trims the list to
// its maximum; with a maximum of 0, or when no entry can be allocated, the
// query is not saved. Takes the saved-query mutex.
void ambSaveQuery(F_Query *pQuery);

// Trims the saved-query list to its maximum (the oldest entries go). Takes
// the saved-query mutex unless bMutexHeld, and always releases it before
// returning; the entries cut off are freed after that, their queries left
// alone.
void ambFreeSavedQueries(bool bMutexHeld);

// The bodies of the system object's saved-query slots and of the query
// layer's part of its statistics slots (IF_DbSystem, ambrox.h). Each takes
// the saved-query mutex.
void ambSetSavedQueryMax(TKUINT uiMaxToSave);
TKUINT ambGetSavedQueryMax();
// Statistics started: a maximum of 0 becomes 20 until they stop.
void ambSavedQueriesStatsStarted();
// Statistics stopped: a maximum their start set goes back to 0.
void ambSavedQueriesStatsStopped();
// Statistics reset: every saved query goes, the maximum stays.
void ambSavedQueriesStatsReset();
// The system's end: every saved query goes, the maximum back to 0.
void ambEndSavedQueries();

#endif // AMBROX_QUERY_SAVEDQUERIES_H
