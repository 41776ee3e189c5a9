// Internal: the read-write lock's record, and a test seam that makes
// semaphore waits fail so that the paths taken when a wait breaks can be
// exercised. Tests read the record to see who holds a lock and who waits.
#ifndef UMBO_BASE_SYNC_SEAM_H
#define UMBO_BASE_SYNC_SEAM_H

#include "umbo/base/sync.h"

struct F_RWLOCK_REC {
  F_MUTEX hMutex;               // guards every field
  F_NOTIFY_LIST_ITEM *pWaiters; // newest waiter first
  TKUINT uiExclThreadId;        // the exclusive holder
  TKINT iCount;                 // 0 free, > 0 shared holders, -1 exclusive
};

// While set, every f_semWait that would block (the count is 0) fails at
// once as a broken wait does.
void f_semFailBlockingWaits(bool bFail);

#endif // UMBO_BASE_SYNC_SEAM_H
