// Test seam: watches the reads crash recovery makes from log files.
#ifndef AMBROX_STORAGE_RFL_SEAM_H
#define AMBROX_STORAGE_RFL_SEAM_H

#include "umbo/umbo_base.h"

// Called after every read of packets from a log file with the file number,
// the file offset read from and the bytes that came back. Runs on the
// opening thread, inside the open.
using RFL_READ_HOOK = void (*)(TKUINT uiFileNum, TKUINT uiOffset, TKUINT uiBytesRead);

// Installs the hook (null removes it). Any thread; reads already running
// may still call the old one.
void rflSetReadHook(RFL_READ_HOOK pfnHook);

#endif // AMBROX_STORAGE_RFL_SEAM_H
