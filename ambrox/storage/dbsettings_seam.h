// Test seam: holds setRflKeepFilesFlag at the point where it owns the
// uncommitted header, so that tests can watch what other threads do
// meanwhile.
#ifndef AMBROX_STORAGE_DBSETTINGS_SEAM_H
#define AMBROX_STORAGE_DBSETTINGS_SEAM_H

#include "umbo/base/base.h"

// Called by setRflKeepFilesFlag right after it has copied the committed
// header into the uncommitted one and set the new keep byte, with the write
// lock held, on the caller's thread.
using AMBX_KEEP_FLAG_HOOK = void (*)();

// Installs the hook (null removes it). Any thread; a call already running
// may still use the old one.
void ambSetKeepFlagHook(AMBX_KEEP_FLAG_HOOK pfnHook);

#endif // AMBROX_STORAGE_DBSETTINGS_SEAM_H
