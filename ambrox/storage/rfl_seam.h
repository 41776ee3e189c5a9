// Test seams of crash recovery: the reads it makes from log files, and a
// status object for the replay.
#ifndef AMBROX_STORAGE_RFL_SEAM_H
#define AMBROX_STORAGE_RFL_SEAM_H

#include "umbo/base/base.h"

class IF_RestoreStatus;

// Called after every read of packets from a log file with the file number,
// the file offset read from and the bytes that came back. Runs on the
// opening thread, inside the open.
using RFL_READ_HOOK = void (*)(TKUINT uiFileNum, TKUINT uiOffset, TKUINT uiBytesRead);

// Installs the hook (null removes it). Any thread; reads already running
// may still call the old one.
void rflSetReadHook(RFL_READ_HOOK pfnHook);

// Crash recovery has no status object of its own; while one is installed
// here (null removes it), every crash recovery that starts reports to it as
// a restore's replay would, and obeys its answers. The caller keeps the
// object alive while opens may run; no reference is taken.
void rflSetReplayStatus(IF_RestoreStatus *pStatus);

// While set, the log is written as earlier releases wrote it: end packets
// carry the transaction id alone (no padding, no check), and every commit
// is followed by a header write that leaves the log-end mark cleared. For
// tests of old logs; set and cleared while no transaction runs.
void rflSetWriteLegacyEnds(bool bLegacy);

// While set, the transaction check is computed with the tables alone even
// where the CPU could multiply without carries; both give the same check.
// For tests of the portable way.
void rflSetCheckPortable(bool bPortable);

#endif // AMBROX_STORAGE_RFL_SEAM_H
