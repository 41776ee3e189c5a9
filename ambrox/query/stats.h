// Saved queries. The statistics records these sit beside are storage's
// (storage/stats.h).
//
// The saved-query list of gv_AmbxSysData keeps the newest queries up to a
// maximum (IF_DbSystem::setQuerySaveMax; 0 keeps nothing). An entry refers
// to its query without holding it, and nothing reads the entries: a query
// released while its entry is still listed leaves an entry that nobody
// dereferences.
//
// Threading: the saved-query list changes only under the saved-query mutex.
#ifndef AMBROX_QUERY_STATS_H
#define AMBROX_QUERY_STATS_H

#include "ambrox/storage/stats.h"

class F_Query;

// One entry of the saved-query list, newest at the head.
struct F_SAVED_QUERY {
  F_Query *pQuery;       // not held
  F_SAVED_QUERY *pOlder; // towards the tail
  F_SAVED_QUERY *pNewer; // towards the head
};

// Puts a query at the head of the saved-query list and trims the list to
// its maximum; with a maximum of 0, or when no entry can be allocated, the
// query is not saved. Takes the saved-query mutex.
void ambSaveQuery(F_Query *pQuery);

// Trims the saved-query list to its maximum (the oldest entries go). Takes
// the saved-query mutex unless bMutexHeld, and always releases it before
// returning; the entries cut off are freed after that, their queries left
// alone.
void ambFreeSavedQueries(bool bMutexHeld);

#endif // AMBROX_QUERY_STATS_H
