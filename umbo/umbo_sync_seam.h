// Internal: a test seam that makes semaphore waits fail, so that the paths
// taken when a wait breaks can be exercised.
#ifndef UMBO_UMBO_SYNC_SEAM_H
#define UMBO_UMBO_SYNC_SEAM_H

// While set, every f_semWait that would block (the count is 0) fails at
// once as a broken wait does.
void f_semFailBlockingWaits(bool bFail);

#endif // UMBO_UMBO_SYNC_SEAM_H
