// Test seam of the checkpoint thread: its passes that nothing forces (the
// look it takes once a second at a database with committed work, and the
// one a full dirty cache asks for) can be held, so that a test that counts
// file writes sees the same writes in every run, however the thread's
// looks fall between the test's commits. Passes a stop or the interval
// forces (the final checkpoint of a close) still run.
#ifndef AMBROX_STORAGE_CHECKPOINT_SEAM_H
#define AMBROX_STORAGE_CHECKPOINT_SEAM_H

// Holds (true) or lets run (false) the unforced passes of every
// database's checkpoint thread. Any thread; a pass already past its check
// finishes.
void cpHoldUnforcedPasses(bool bHold);

#endif // AMBROX_STORAGE_CHECKPOINT_SEAM_H
