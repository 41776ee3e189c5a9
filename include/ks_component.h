// The component model and the component manager's API.
//
// Plug-ins are shared objects that export `DllGetClassObject` and
// `CVCOM_Table` (and, for `kstl`, `DllStart` and `DllStop`). The component
// manager, liborvik, maps class identifiers to plug-ins through their
// `CVCOM_Table`, asks the plug-in for its static class factory and makes
// instances through it. Plug-ins never call each other directly: they ask the
// manager with `OrvikCreateInstance`.
//
// Interfaces are C records whose first field points at a table of function
// pointers; every table starts with QueryInterface, AddRef and Release. Every
// interface or instance handed to a caller carries one reference, which the
// caller ends with Release.
#ifndef TOLVAR_INCLUDE_KS_COMPONENT_H
#define TOLVAR_INCLUDE_KS_COMPONENT_H

#include "ks_base.h"
#include "ks_guids.h"

// Marks the few symbols a shared object exports; everything else is hidden.
#define ORVIK_EXPORT __attribute__((visibility("default")))

extern "C" {

// ---- interface heads --------------------------------------------------------

struct ORVIK_IUnknown;
typedef struct ORVIK_IUnknownVtbl {
  KSSTATUS (*QueryInterface)(struct ORVIK_IUnknown *This, const GUID *pIId, void **ppInterface);
  UINT32 (*AddRef)(struct ORVIK_IUnknown *This);
  UINT32 (*Release)(struct ORVIK_IUnknown *This);
} ORVIK_IUnknownVtbl;

// The head of every interface instance.
typedef struct ORVIK_IUnknown {
  const ORVIK_IUnknownVtbl *lpVtbl;
  UINT32 cReference;
  PVOID pThis;
} ORVIK_IUnknown;

struct ORVIK_IClassFactory;
// The five slots of a class factory, in this order.
typedef struct ORVIK_IClassFactoryVtbl {
  KSSTATUS(*QueryInterface)
  (struct ORVIK_IClassFactory *This, const GUID *pIId, void **ppInterface);
  UINT32 (*AddRef)(struct ORVIK_IClassFactory *This);
  UINT32 (*Release)(struct ORVIK_IClassFactory *This);
  // Makes a new instance and hands out `pIId` of it with one reference.
  KSSTATUS(*CreateInstance)
  (struct ORVIK_IClassFactory *This, ORVIK_IUnknown *pOuter, const GUID *pIId, void **ppInterface);
  // TRUE raises the factory's lock count, anything else lowers it.
  KSSTATUS (*LockServer)(struct ORVIK_IClassFactory *This, BOOLEAN bLock);
} ORVIK_IClassFactoryVtbl;

typedef struct ORVIK_IClassFactory {
  const ORVIK_IClassFactoryVtbl *lpVtbl;
} ORVIK_IClassFactory;

// The static factory object a plug-in hands out. It is never freed, so its
// counts only record use.
typedef struct CFInstance {
  const ORVIK_IClassFactoryVtbl *lpVtbl;
  UINT32 cReference;
  UINT32 cLock;
} CFInstance;

// ---- module entry points of a plug-in ---------------------------------------

// Answers the static factory of `rclsid` in `*ppv` (0) or a plug-in's own
// failure value (kstl: 0x80004002 not served, 0x80080001 other failure).
typedef UINT32 (*PFN_DllGetClassObject)(const GUID *rclsid, const GUID *riid, void **ppv);
// Called once right after the manager loaded the plug-in; returns 0.
typedef KSSTATUS (*PFN_DllStart)(void);
// Called once when the host stops; final for the process.
typedef void (*PFN_DllStop)(void);

ORVIK_EXPORT UINT32 DllGetClassObject(const GUID *rclsid, const GUID *riid, void **ppv);
ORVIK_EXPORT KSSTATUS DllStart(void);
ORVIK_EXPORT void DllStop(void);
// NULL-terminated list of the classes a plug-in serves.
ORVIK_EXPORT extern const GUID *const CVCOM_Table[];

// ---- the component manager (liborvik) ---------------------------------------

// Makes an instance of `clsid` and hands out its interface `iid` with one
// reference in `*ppInterface`. `pOuter` is passed to the factory unchanged
// (callers pass NULL). Thread-safe, and re-entrant: a plug-in's first
// `DllGetClassObject` may call it again. No lock of the manager is held while
// plug-in code runs.
//
// The first call (once per process) loads every plug-in of the plug-in list:
// the colon-separated files or directories in `ORVIK_PLUGIN_PATH`, else the
// directory liborvik was loaded from; each "*.so" is opened
// RTLD_NOW | RTLD_LOCAL and its `DllStart` called when it exports one. A file
// that will not load, and a class that an earlier plug-in already serves, are
// reported on standard error and skipped.
//
// Results:
//   - 0 on success;
//   - 0xC7D90004 (facility 2009, code 4): `ppInterface` is NULL;
//   - 0xC7D90002 (facility 2009, code 2): no plug-in serves the class, or its
//     `DllGetClassObject` failed with a value of severity other than 3;
//   - a severity-3 value of `DllGetClassObject`, unchanged;
//   - 0xC7D90001 (facility 2009, code 1): the manager has been shut down;
//   - otherwise the factory's `CreateInstance` status, unchanged.
ORVIK_EXPORT KSSTATUS OrvikCreateInstance(const GUID *clsid, ORVIK_IUnknown *pOuter,
                                          const GUID *iid, void **ppInterface);

// Orderly stop for a host: calls `DllStop` once on each loaded plug-in that
// exports it, newest first. Afterwards every `OrvikCreateInstance` fails with
// 0xC7D90001. Later calls do nothing. Call it once the host's own users of
// the plug-ins have stopped; it is final for the process.
ORVIK_EXPORT void OrvikShutdown(void);

// Builds `s << 30 | f << 16 | e` (unsigned 32-bit, without masking; callers
// pass the parts in range) and records it with the caller's source position.
// Never fails. Any thread; async-signal use is not supported. liborvik keeps
// the last 4096 words in memory and echoes each to standard error when the
// environment variable ORVIK_STATUS_TRACE is set when the first word is built.
//   s: severity; f: facility; e: code; F: source file name (may be NULL);
//   L: source line; fc: function name (may be NULL).
ORVIK_EXPORT KSSTATUS KsStatusBuild_log(int s, int f, int e, const char *F, int L, const char *fc);
// The logger behind `KsStatusBuild_log`, looked up by name by a host that has
// its own builder; same arguments, same result.
ORVIK_EXPORT KSSTATUS corvane_master_log(int s, int f, int e, const char *F, int L, const char *fc);

// Packet-trace switches read by the TCP transport; nothing in the system
// writes them. 0 by default.
ORVIK_EXPORT extern INT32 corvane_master_debug;
// Bit 1: trace received packets; bit 2: trace sent packets.
ORVIK_EXPORT extern UINT8 corvane_master_debug_log_packets;

} // extern "C"

inline constexpr KSSTATUS ORVIK_E_NOT_SERVED = KsStatusMake(3, KS_FACILITY_COMPONENT_MANAGER, 2);
inline constexpr KSSTATUS ORVIK_E_INVALID_PARAMETER =
    KsStatusMake(3, KS_FACILITY_COMPONENT_MANAGER, 4);
inline constexpr KSSTATUS ORVIK_E_SHUT_DOWN = KsStatusMake(3, KS_FACILITY_COMPONENT_MANAGER, 1);
static_assert(ORVIK_E_NOT_SERVED == 0xC7D90002);
static_assert(ORVIK_E_INVALID_PARAMETER == 0xC7D90004);

static_assert(sizeof(ORVIK_IUnknown) == 24);
static_assert(offsetof(ORVIK_IUnknown, lpVtbl) == 0);
static_assert(offsetof(ORVIK_IUnknown, cReference) == 8);
static_assert(offsetof(ORVIK_IUnknown, pThis) == 16);
static_assert(sizeof(ORVIK_IUnknownVtbl) == 3 * 8);
static_assert(sizeof(ORVIK_IClassFactoryVtbl) == 5 * 8);
static_assert(offsetof(ORVIK_IClassFactoryVtbl, QueryInterface) == 0);
static_assert(offsetof(ORVIK_IClassFactoryVtbl, AddRef) == 8);
static_assert(offsetof(ORVIK_IClassFactoryVtbl, Release) == 16);
static_assert(offsetof(ORVIK_IClassFactoryVtbl, CreateInstance) == 24);
static_assert(offsetof(ORVIK_IClassFactoryVtbl, LockServer) == 32);
static_assert(sizeof(CFInstance) == 16);
static_assert(offsetof(CFInstance, lpVtbl) == 0);
static_assert(offsetof(CFInstance, cReference) == 8);
static_assert(offsetof(CFInstance, cLock) == 12);

#endif // TOLVAR_INCLUDE_KS_COMPONENT_H
