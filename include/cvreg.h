// Registry client API of libcvreg and libcvregeng.
//
// Programs and plug-ins reach the registry through these calls. Both
// libraries export the same ten registry calls and CVRegForkHandler; the
// engine library (libcvregeng) also exports the three maintenance calls at
// the end. Each call checks its arguments, sends its request to the registry
// daemon cvregd over the local socket "/var/opt/tolvar/corvane/cvregd/
// reg-socket", and copies the daemon's answer into the caller's variables.
//
// Results are KSSTATUS words (ks_base.h): 0 is success, a call failed when
// status >> 30 == 3. Failures made by the library itself are built by
// KsStatusBuild_log, which the host process supplies (liborvik), with facility
// 2033, severity 3 and the source name "client":
//   - code 4 (KSSTATUS_INVALID_PARAMETER): a required argument is missing
//     (see each call), a key or value name contains the pair CR LF, or the
//     request would exceed the protocol's payload limit (16 MiB). Nothing is
//     sent and no connection is made;
//   - code 7 (KSSTATUS_BUFFER_TOO_SMALL): a caller's buffer is too small; the
//     length argument then holds the size needed;
//   - code 1 (KSSTATUS_UNSUCCESSFUL): the request could not be built, the
//     reply could not be parsed (the daemon's "ProcessingError" included), or
//     the exchange with the daemon failed and no in-process answer is allowed.
// Any other failure is the registry's own status, passed on unchanged.
//
// Key handles are 64-bit values handed out by whoever serves the process (the
// daemon, or in libcvregeng the in-process engine), or the two roots below.
// A handle from an earlier run of the daemon is not open in the new run and
// gets code 4. Never keep a handle in 32 bits.
//
// Connection and waiting (kept as they are; callers should know them):
//   - One connection per process, shared by every thread; requests are
//     matched to replies by id, so any number of threads may call at once.
//   - First use (after load or fork): up to CORVANE_MAX_REGIPC_SETUP_TIME
//     attempts (hexadecimal, default 1; 0 or below: none at all), each failed
//     attempt followed by a one-second sleep, the last one included. The
//     library's lock is held meanwhile, so every other thread of the process
//     that calls in waits for those attempts too. Later calls make one
//     attempt each, without sleeping.
//   - A request whose connection is lost is sent again, up to three attempts
//     in all, even when the daemon may already have run it: a create can
//     leave an extra open handle behind, and a delete can report
//     KSSTATUS_OBJECT_NOT_FOUND although it succeeded.
//   - A caller waits for its reply without a time-out; thread cancellation is
//     disabled while it waits.
//   - The environment (CORVANE_MAX_REGIPC_SETUP_TIME, and
//     CORVANE_DO_NOT_BYPASS_REG_DAEMON, which counts as set even when empty)
//     is read once, when the library is loaded.
//
// In-process fallback (libcvregeng only): a process that has never reached
// the daemon (since load or fork) runs every call on its own in-process
// registry engine once an exchange fails, unless
// CORVANE_DO_NOT_BYPASS_REG_DAEMON is set; from then on it never contacts the
// daemon. A process that reached the daemon once never falls back (code 1
// while the daemon is away). The child of a process that fell back never uses
// the inherited engine: it uses the daemon, or gets code 1. In-process, name
// lengths count the terminating NUL after a copy (the engine's rule), and a
// query with neither a data buffer nor a length gets code 4.
//
// Value names: for query and set, a NULL or empty name or exactly "@" means
// the value "default"; delete takes the name as given.
//
// Logging goes to syslog only, under the host's identity: error lines at
// LOG_INFO, trace lines at LOG_DEBUG when CDebugLevel is above 0.
#ifndef TOLVAR_INCLUDE_CVREG_H
#define TOLVAR_INCLUDE_CVREG_H

#include "ks_base.h"

#define CVREG_EXPORT __attribute__((visibility("default")))

// The predefined root keys.
#define HKEY_CLASSES_ROOT ((HANDLE)(uintptr_t)0x80000000u)
#define HKEY_LOCAL_MACHINE ((HANDLE)(uintptr_t)0x80000002u)

extern "C" {

// The library's trace level: 0 at load; nothing in the system changes it.
// Each library keeps its own.
CVREG_EXPORT extern int CDebugLevel;

// Opens the existing key pKeyName (backslash-separated) below parentHandle.
// Required: parentHandle, pKeyName, pKeyHandle. flags and access are passed
// on. *pKeyHandle is set from the daemon's reply whatever its status (it means
// nothing after a failure).
CVREG_EXPORT KSSTATUS CVRegOpenKeyExA(HANDLE parentHandle, const char *pKeyName, UINT32 flags,
                                      UINT32 access, HANDLE *pKeyHandle);

// Opens pKeyName below parentHandle, creating what is missing. Required:
// parentHandle, pKeyName, pKeyHandle. *pKeyHandle, and *pDisposition when
// given (1 created, 2 existed), are set from the reply whatever its status.
// reserved, pUnused0 and pUnused1 are ignored.
CVREG_EXPORT KSSTATUS CVRegCreateKeyExA(HANDLE parentHandle, const char *pKeyName, UINT32 reserved,
                                        void *pUnused0, UINT32 flags, UINT32 access, void *pUnused1,
                                        HANDLE *pKeyHandle, UINT32 *pDisposition);

// Closes a handle. Required: keyHandle.
CVREG_EXPORT KSSTATUS CVRegCloseKey(HANDLE keyHandle);

// Deletes the key pKeyName below parentKey. Required: both.
CVREG_EXPORT KSSTATUS CVRegDeleteKeyA(HANDLE parentKey, const char *pKeyName);

// Deletes a value. Required: keyHandle, pValueName (no "default" mapping; an
// empty name is sent as it is).
CVREG_EXPORT KSSTATUS CVRegDeleteValueA(HANDLE keyHandle, const char *pValueName);

// Names subkey number index. Required: keyHandle, pSubKeyNameLength (bytes).
// Without pSubKeyName, *pSubKeyNameLength gets the name's length + 1 (status
// 0). With a buffer, a name shorter than *pSubKeyNameLength is copied with
// its NUL and *pSubKeyNameLength gets its length without the NUL (in-process:
// with it); otherwise code 7 and the length + 1. A length of 0 or below is
// always too small. *pLastWriteTime is set on success when given. pReserved,
// pUnused0 and pUnused1 are ignored.
CVREG_EXPORT KSSTATUS CVRegEnumKeyExA(HANDLE keyHandle, UINT32 index, char *pSubKeyName,
                                      int *pSubKeyNameLength, void *pReserved, void *pUnused0,
                                      UINT32 *pUnused1, UINT64 *pLastWriteTime);

// Value number index: its name by the rule of CVRegEnumKeyExA, its data by
// the rule of CVRegQueryValueExA, *pValueType when given. Required:
// keyHandle, pValueNameLength; pDataLength when pData is given. pReserved is
// ignored.
CVREG_EXPORT KSSTATUS CVRegEnumValueA(HANDLE keyHandle, UINT32 index, char *pValueName,
                                      int *pValueNameLength, UINT32 *pReserved, UINT32 *pValueType,
                                      void *pData, UINT32 *pDataLength);

// Reads a value. Required: keyHandle; pDataLength when pData is given. With
// pData, a *pDataLength below the value's size gives code 7, else the data is
// copied; either way *pDataLength gets the size. Without pData, *pDataLength
// (when given) gets the size. *pValueType (when given) is set on success and
// with code 7. pReserved is ignored.
CVREG_EXPORT KSSTATUS CVRegQueryValueExA(HANDLE keyHandle, const char *pValueName,
                                         UINT32 *pReserved, UINT32 *pValueType, void *pData,
                                         UINT32 *pDataLength);

// Writes a value of type 0-4 (KSO_REG_*). Required: keyHandle, pData, a
// length above 0 (so an empty value cannot be written). reserved is ignored.
CVREG_EXPORT KSSTATUS CVRegSetValueExA(HANDLE keyHandle, const char *pValueName, UINT32 reserved,
                                       UINT32 type, void *pData, UINT32 length);

// Counts and maxima of a key, each into its argument when given, whatever the
// status (meaningless after a failure). *pMaxClassLength is never written.
// Required: keyHandle. pUnused0, pUnused1, pReserved and pUnused2 are ignored.
CVREG_EXPORT KSSTATUS CVRegQueryInfoKeyA(HANDLE keyHandle, char *pUnused0, UINT32 *pUnused1,
                                         UINT32 *pReserved, UINT32 *pSubKeyCount,
                                         UINT32 *pMaxSubKeyLength, UINT32 *pMaxClassLength,
                                         UINT32 *pValueCount, UINT32 *pMaxValueNameLength,
                                         UINT32 *pMaxValueLength, UINT32 *pUnused2,
                                         UINT64 *pLastWriteTime);

// The library's fork handler, registered with pthread_atfork at load. In the
// child of a fork it drops the inherited connection without touching the
// parent's (the child's first call connects anew with the first-use
// attempts) and, where the parent ran in-process, forbids the fallback. Called
// in the process that owns the connection, it only closes that connection;
// the next call reconnects.
CVREG_EXPORT void CVRegForkHandler(void);

// Engine library only. Each passes straight to the registry engine's import,
// export or check of the registry database file and returns its status; the
// daemon is never involved. Not for use while the daemon or another process
// holds the database.
CVREG_EXPORT KSSTATUS CVRegImportToDb(char *pXmlRegFilePath);
CVREG_EXPORT KSSTATUS CVRegExportFromDb(char *pXmlRegFilePath);
CVREG_EXPORT KSSTATUS CVRegCheckDb(void);

} // extern "C"

#endif
