// Test hooks of liborvik. Only tests call these; no deliverable does.
//
// They let a test stand in outside components, point the manager at its own
// plug-ins, inject failures and read what the manager recorded. All of them
// are thread-safe.
#ifndef TOLVAR_ORVIK_TESTHOOKS_H
#define TOLVAR_ORVIK_TESTHOOKS_H

#include "ks_component.h"

extern "C" {

// One status word as the builder recorded it. `file` and `function` are
// copies, cut to fit and always NUL-terminated (empty for NULL).
typedef struct OrvikTestStatusRecord {
  int severity;
  int facility;
  int code;
  int line;
  KSSTATUS word;
  UINT64 thread; // kernel thread id of the caller
  char file[96];
  char function[64];
} OrvikTestStatusRecord;

// Number of records the ring keeps; older ones are overwritten.
enum { ORVIK_TEST_STATUS_RING_SIZE = 4096 };

// Sets the plug-in list (same form as `ORVIK_PLUGIN_PATH`, which it
// overrides). Returns 0, or 0xC7D90001 once the plug-ins have been loaded.
ORVIK_EXPORT KSSTATUS OrvikTestSetPluginPath(const char *path);

// Serves `clsid` from an in-process factory; it wins over every plug-in.
// The manager calls only `CreateInstance` on it and takes no reference. A
// NULL factory removes the registration. The factory must outlive its use.
ORVIK_EXPORT void OrvikTestRegisterFactory(const GUID *clsid, ORVIK_IClassFactory *factory);

// The next `count` creations of `clsid` fail with `status` before any
// plug-in or factory is asked (0 ends an earlier request).
ORVIK_EXPORT void OrvikTestFailCreations(const GUID *clsid, UINT32 count, KSSTATUS status);

// Copies up to `max` recorded status words, oldest first, and returns how
// many were copied.
ORVIK_EXPORT size_t OrvikTestSnapshotStatusRing(OrvikTestStatusRecord *out, size_t max);
ORVIK_EXPORT void OrvikTestClearStatusRing(void);
// Runs `fn(context)` while holding the ring's lock (fork-safety tests).
ORVIK_EXPORT void OrvikTestWithStatusRingLocked(void (*fn)(void *), void *context);

// Counters of the manager since the process started.
ORVIK_EXPORT UINT32 OrvikTestLoadCount(void);     // plug-ins loaded
ORVIK_EXPORT UINT32 OrvikTestDllStartCount(void); // `DllStart` calls made
ORVIK_EXPORT UINT32 OrvikTestDllStopCount(void);  // `DllStop` calls made
// Successful `OrvikCreateInstance` calls for `clsid`.
ORVIK_EXPORT UINT32 OrvikTestCreationCount(const GUID *clsid);

} // extern "C"

#endif // TOLVAR_ORVIK_TESTHOOKS_H
