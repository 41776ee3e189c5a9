// Internals of the host-by-name provider `quillon`, shared by its sources and
// by its white-box tests (library `quillon_internal`). The shared object
// exports only DllGetClassObject and CVCOM_Table.
//
// quillon serves one class, CLSID_GetHostByNameNsp, with the name-space
// provider interface INSP for the host-name name spaces 11 and 12. Each
// lookup resolves its name with the system resolver (gethostbyname_r, IPv4)
// on a kstl thread of its own and keeps the answer in the module's lookup
// cache (nsp_common.h, host variant), so that a later cache-only lookup is
// answered without traffic and a name that produced nothing is not asked
// again until the cache is flushed.
//
// Module start: the first DllGetClassObject, under g_hModuleMutex, takes the
// module's IKstl (kept for the life of the process), registers the module
// name "GETHOSTBYNAME", allocates the class mutex and fills the factory. A
// failure undoes that, prints "HOSTBYNAME -DllGetClassObject- Module
// initialization failed" on standard error, answers 0xC7A50002 and leaves
// the start to the next call. Class start: the first CreateInstance, under
// the class mutex, makes the instance and lookup pools and starts the cache
// (key "Client\HostByName\Parameters"); a failure undoes it and the next
// CreateInstance tries again. Nothing tears the module down.
//
// Threads: one resolver thread per lookup (KsoCreateThread, ended by
// KsoExitThread(h, 0, TRUE); nobody waits for it). It holds a reference to
// its lookup record; the record's exclusive lock orders its publication
// against NspLookupServiceNext and NspLookupServiceEnd.
//
// Statuses: facility 1957, built only when returned as failures.
#ifndef TOLVAR_QUILLON_INTERNAL_H
#define TOLVAR_QUILLON_INTERNAL_H

#include "ks_classfactory.h"
#include "ks_component.h"
#include "ks_nameservice.h"
#include "ks_platform.h"
#include "nsp_common.h"

#include <pthread.h>

#define HBN_STATUS(code)                                                                           \
  KsStatusBuild_log(3, KS_FACILITY_HOSTBYNAME, (code), __FILE__, __LINE__, __func__)

// The refusal of DllGetClassObject (facility 1957, code 2).
inline constexpr KSSTATUS HBN_ENTRY_FAILURE = KsStatusMake(3, KS_FACILITY_HOSTBYNAME, 2);

// ---- module state -----------------------------------------------------------

extern pthread_mutex_t g_hModuleMutex; // serialises the module start
extern BOOLEAN g_bModuleInitialized;   // read with acquire, written with release
extern BOOLEAN g_bClassInitialized;    // the same, under g_hClassMutex
extern IKstl *pIKstl;                  // the module's own instance
extern HANDLE g_hClassMutex;           // a kstl mutex: serialises the class start
extern CFInstance iHostByNameClassFactory;
extern ORVIK_IClassFactoryVtbl vtHostByNameCF;
extern INSPVtbl vtNspInterface;
extern IOM *pInstancePool; // provider instances (NspInstance)
extern IOM *pLookupPool;   // lookup records (LookupInfo)
extern NspCache g_HostCache;

// The registry key of the cache settings, below "Software\Tolvar\".
extern const WCHAR kHostByNameParametersKey[];

// ---- records ----------------------------------------------------------------

// A provider instance: a 16-byte record of pInstancePool, which is the
// interface itself. The pool's creation reference lasts until Release
// brings cReference to 0 and deletes the record.
typedef struct _NspInstance {
  const INSPVtbl *lpVtbl;
  UINT32 cReference; // atomic
  UINT32 providerWord;
} NspInstance;

// queryState bits.
enum : UINT32 {
  HBN_RESULT_HANDED_OUT = 0x1,
  HBN_QUERY_HAS_CLASS = 0x10000,
};

// One lookup, a record of pLookupPool, zero-filled when created. Everything
// but the results and `lookupEnded` is written by Begin before the resolver
// thread starts and never changes; the results, `queryState` and
// `lookupEnded` are read and written under the record's exclusive lock.
typedef struct _LookupInfo {
  UINT16 port; // host order
  UINT32 controlFlags;
  HANDLE pEventObject; // the caller's
  GUID serviceClassId;
  UINT32 queryState;
  STRING oemServiceInfo; // over oemServiceName: upper-cased, OEM page, NUL-terminated
  CHAR oemServiceName[256];
  UNICODE_STRING originalInstance; // over originalName; empty for an 8-bit query
  WCHAR originalName[256];
  UINT32 *pLookupResults; // IPv4 addresses (network order), paged memory of pIKstl
  UINT32 numAddressesFound;
  BOOLEAN lookupEnded;
} LookupInfo;

// ---- module, factory, instances (module.cpp) ----------------------------------

// The module start, with g_hModuleMutex held: 0, or the failing step's
// status with everything undone.
KSSTATUS InitModule();
// The class start, with g_hClassMutex held.
KSSTATUS InitClass();

KSSTATUS HbnFactoryCreateInstance(ORVIK_IClassFactory *This, ORVIK_IUnknown *pOuter,
                                  const GUID *pIId, void **ppInterface);
KSSTATUS HbnQueryInterface(INSP *This, const GUID *pIId, void **ppInterface);
UINT32 HbnAddRef(INSP *This);
UINT32 HbnRelease(INSP *This); // at 0 the instance record is deleted

// ---- lookups (lookup.cpp) ---------------------------------------------------------

KSSTATUS NspLookupServiceBegin(INSP *This, NSPServiceInfo *pQuery, NSPServiceClassInfo *pClassInfo,
                               UINT32 controlFlags, HANDLE hEvent, HANDLE *phLookup);
KSSTATUS NspLookupServiceNext(INSP *This, HANDLE hLookup, UINT32 *pBufferSize,
                              NSPServiceInfo *pResult);
KSSTATUS NspLookupServiceEnd(INSP *This, HANDLE hLookup);
KSSTATUS NspSetService(INSP *This, NSPServiceInfo *pRegister, NSPServiceClassInfo *pClassInfo,
                       UINT32 operation, UINT32 controlFlags);

// Fills the resolver name of `record` from the query's name: a UTF-16 name
// (at most 510 bytes, an even number) is copied into originalInstance,
// upper-cased and converted to the OEM page; an 8-bit name (at most 255
// bytes) is converted from the ANSI page to UTF-16, upper-cased and
// converted to the OEM page. false for any other string type, a name too
// long, no memory or a failed conversion (Begin answers code 19).
bool MakeResolverName(LookupInfo *record, const NameDescriptor *name);

// The lookup pool's delete routine: frees the record's addresses.
void LookupCleanup(PVOID pUserData);
// The cache pool's delete routine.
void HostCacheEntryCleanup(PVOID pUserData);

// ---- resolution (resolve.cpp) -----------------------------------------------------

// What the system resolver made of a name.
enum ResolveOutcome {
  RESOLVE_FOUND,     // IPv4 addresses, in the resolver's order
  RESOLVE_NOT_FOUND, // the name has no IPv4 address: remembered by the cache
  RESOLVE_NO_ANSWER, // no answer at all (server failure, time-out): not remembered
  RESOLVE_NOT_IPV4,  // an answer of another family: not remembered
};

// Resolves the NUL-terminated `name` with gethostbyname_r, growing its work
// buffer on ERANGE. RESOLVE_FOUND hands out *pAddresses (`*pCount` of them,
// paged memory of pIKstl); otherwise *pAddresses is NULL and *pCount 0. An
// array that cannot be allocated answers RESOLVE_NO_ANSWER.
ResolveOutcome SystemResolve(const char *name, UINT32 **pAddresses, UINT32 *pCount);

// The resolver thread of one lookup; the context is the lookup's handle.
void ResolveThread(HANDLE hThread, PVOID pContext);

#endif // TOLVAR_QUILLON_INTERNAL_H
