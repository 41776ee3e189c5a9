// Background index builds (ambrox/query/bgindex.cpp). An index that is
// offline and not suspended is built by a thread of the engine's indexing
// group ("BldIX <index> (<control file name>)", application id = the index
// number) in batches, each its own update transaction on an internal
// handle, until the index is online. Builds start after the commit that
// asked for them (the start list of F_IndexDb), stop before the commit that
// suspended or dropped the index ends (the stop list), and restart when
// the database is opened.
//
// Threading: the build record of a running thread is looked up, cleared
// and its status copied or restored only under the database-table mutex
// (gv_AmbxSysData.hShareMutex); its thread writes the live status with
// relaxed atomic stores, readers copy it with relaxed atomic loads.
#ifndef AMBROX_QUERY_BGINDEX_H
#define AMBROX_QUERY_BGINDEX_H

#include "ambrox/ambrox.h"
#include "ambrox/query/indexdb.h"

class F_Database;

// The record a build thread gets as its first parameter; it frees it. The
// database comes first: closing a database stops every thread of the group
// whose first parameter points at it, without knowing the record.
struct F_BKGND_IX {
  F_Database *pDatabase;
  AMBX_INDEX_STATUS indexStatus;
};

// The record of the running build of the index of that database, or null.
// *puiThreadId (may be null): its thread. Takes the database-table mutex
// unless bMutexLocked; the record may only be used while it is held.
F_BKGND_IX *ambBackgroundIndexGet(F_Database *pDatabase, TKUINT uiIndexNum, bool bMutexLocked,
                                  F_THREAD_ID *puiThreadId);

// The thread function of a build: batches on an internal handle until the
// index is online, the thread is told to stop or the database closes.
// Memory, full-disk and log-device failures are logged and retried after
// 500 ms on a fresh handle; any other failure is logged as unrecoverable
// and ends the thread, leaving the index offline.
RCODE ambBackgroundIndexBuildThrd(IF_Thread *pThread);

// One more document in a live status: its id is the last document indexed.
void ambIndexStatusAdd(AMBX_INDEX_STATUS *pStatus, TKUINT64 ui64LastDoc);

// Test hook: when set, called after every batch that indexed without a
// failure, before its commit; a non-zero status fails the batch as if the
// indexing had returned it. Set it only while no build runs.
extern RCODE (*gv_pfnBgIndexBatchHook)(TKUINT uiIndexNum);

#endif // AMBROX_QUERY_BGINDEX_H
