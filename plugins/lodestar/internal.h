// Internals of the SLP provider `lodestar`, shared by its sources and by its
// white-box tests (library `lodestar_internal`). The shared object exports
// only DllGetClassObject and CVCOM_Table.
//
// lodestar serves two classes with the name-space provider interface INSP:
// CLSID_PellorLODESTAR (name space 9: directory trees and servers found by
// name, with fallbacks over the name's components, answers kept in the
// module's lookup cache) and CLSID_OpenLODESTAR (name space 5: a caller's SLP
// service type and predicate, and registration of service URLs). It speaks
// SLP only through "libslp.so.1", opened at run time (binding.cpp).
//
// Module start: the first DllGetClassObject, under g_hModuleMutex, takes the
// module's IKstl, registers the module name "LODESTAR", allocates the class
// mutex, fills the factory table and both factory records, and binds the
// library. A failure releases all of that and the start is tried again by
// the next call; meanwhile every call answers 0xC7D90002. Class start: the
// first CreateInstance, under the class mutex: both INSP tables, the
// instance and lookup pools, and the cache (key "Client\Lodestar\Parameters").
// Nothing tears the module down.
//
// Threads: one worker per lookup (KsoCreateThread, ended by KsoExitThread(h,
// 0, TRUE); nobody waits for it). It holds a reference to its lookup record;
// the record's spin lock (a pool of level 2) guards the counters, the scan
// position, the reply pool pointer and the ended bit. The worker fills the
// lookup's own reply pool unseen and publishes the count under the lock.
//
// Statuses: facility 2043, built only when returned as failures.
#ifndef TOLVAR_LODESTAR_INTERNAL_H
#define TOLVAR_LODESTAR_INTERNAL_H

#include "ks_classfactory.h"
#include "ks_component.h"
#include "ks_nameservice.h"
#include "ks_platform.h"
#include "nsp_common.h"
#include "slp_api.h"

#include <pthread.h>

#define LDS_STATUS(code) KsStatusBuild_log(3, KS_FACILITY_SLP, (code), __FILE__, __LINE__, __func__)

inline constexpr KSSTATUS LDS_WORD(UINT32 code) {
  return KsStatusMake(3, KS_FACILITY_SLP, code);
}

// Codes of facility 2043 beyond the common ones.
enum : UINT32 {
  LDS_NO_MORE = 0x1001,   // every reply handed out
  LDS_NOT_FOUND = 0x1002, // nothing found, or a lookup this provider does not serve
};

// Service types (the class's low 16 bits in network byte order).
enum : UINT16 {
  LDS_TREE_SERVICE = 0x7802,
  LDS_SERVER_SERVICE = 0x0400,
};

// ---- module state -----------------------------------------------------------

extern pthread_mutex_t g_hModuleMutex;
extern BOOLEAN g_bModuleInitialized; // read with acquire, written with release
extern BOOLEAN g_bClassInitialized;  // the same, under g_hClassMutex
extern IKstl *pIKstl;
extern HANDLE g_hClassMutex;
extern ORVIK_IClassFactoryVtbl vtLodestarCF; // one table for both factories
extern CFInstance iPellorClassFactory;       // name space 9
extern CFInstance iOpenClassFactory;         // name space 5
extern INSPVtbl vtPellorNsp;
extern INSPVtbl vtOpenNsp;
extern IOM *pInstancePool;
extern IOM *pLookupPool;
extern NspCache g_SlpCache;

extern const WCHAR kLodestarParametersKey[];

// ---- records ----------------------------------------------------------------

// A provider instance (a record of pInstancePool, the interface itself).
typedef struct _NspInstance {
  const INSPVtbl *lpVtbl;
  UINT32 cReference; // interlocked
  UINT32 nameSpace;  // 9 or 5
} NspInstance;

// One attribute text of a reply; the text follows the record in the same
// allocation.
typedef struct _Attributes {
  LIST_ENTRY link;
  PCHAR pAttributeData; // NUL-terminated
} Attributes;

// One service URL found (a record of a lookup's reply pool). Written by the
// worker before the lookup publishes it, only read afterwards (also by the
// cache-only lookups that share a cached pool).
typedef struct _ServiceInfo {
  UNICODE_STRING serviceUrl; // owned, NUL-terminated
  UNICODE_STRING site;       // into serviceUrl
  UNICODE_STRING urlPath;    // into serviceUrl
  UINT16 port;               // as written in the URL, 0 without one
  UINT16 sockAddrCount;
  UINT8 *pSockAddrs; // packed 36-byte IPv4 entries, owned
  LIST_ENTRY attrList;
} ServiceInfo;
static_assert(sizeof(ServiceInfo) == 80);

// Site types of a parsed URL.
enum : UINT32 {
  SITE_NO_HOST = 1,
  SITE_DOTTED = 2,
  SITE_HOST_NAME = 3,
};

enum : UINT32 {
  LDS_LOOKUP_ENDED = 0x2,
  LDS_QUERY_HAS_CLASS = 0x10000,
};

// One lookup (a record of pLookupPool, zero-filled when created).
typedef struct _LookupInfo {
  UINT16 protocol;    // the address attribute's protocol filter (0: any)
  UINT16 serviceType; // name space 9: LDS_TREE_SERVICE or LDS_SERVER_SERVICE
  UINT32 controlFlags;
  HANDLE eventObject;
  UINT32 queryState;
  GUID serviceClassId;
  IOM *pIOMServiceReplies; // own pool, or a counted reference to a cached one
  UINT32 servicesReceived;
  UINT32 servicesReturned;
  HANDLE enumHandle;
  STRING originalInstance; // name space 9: the name, 8-bit
  STRING serviceTypeString;
  STRING query;
} LookupInfo;

// ---- texts (texts.cpp) --------------------------------------------------------

// Parses reply->serviceUrl (UTF-16, serviceUrl.Length bytes) into site,
// port and path, and for a dotted host one address entry. Every scan stays
// within the URL. Code 8 for a URL that has no "scheme:type://" head, no
// character after "//", or a host part without a closing '/'; code 5 when
// the entry cannot be allocated. *pSiteType gets SITE_*.
KSSTATUS ParseUrl(ServiceInfo *reply, UINT32 *pSiteType);

// `length` characters of `text` as an unsigned number in `base` (strtoul on
// a terminated copy): code 5 when the copy cannot be allocated, code 1 for
// 0 with EINVAL. Empty or non-numeric text reads 0.
KSSTATUS MyStrtoul(const CHAR *text, UINT32 length, UINT32 base, UINT32 *pValue);

// Decodes one "svcaddr-ws" attribute text (`length` bytes, no NUL needed)
// into packed 36-byte IPv4 entries: the entries of family 2 whose protocol
// is `protocolFilter` (any when 0). Success: *pCount entries in *ppEntries
// (paged memory of pIKstl, NULL when 0). Code 8 for a text that does not
// read (empty, no entry, no '=', an entry without three '-', short hex
// runs, an entry not ended by ',' or ')'), code 5 out of memory; then 0 and
// NULL.
KSSTATUS DecodeAttributeData(const CHAR *text, UINT32 length, UINT16 protocolFilter, UINT32 *pCount,
                             UINT8 **ppEntries);

// The predicate of attempt k over lookup->originalInstance for its service
// type, with every reserved character of the name escaped as "\HH". Code 4
// for another service type, code 5 out of memory. *pOut owns a new buffer.
KSSTATUS BuildWhereClause(LookupInfo *lookup, UINT32 k, BOOLEAN leadingDot, BOOLEAN trailingDot,
                          STRING *pOut);

// The registration attribute list of `count` attributes. Code 4 for a name
// with a reserved character or '*', or a value that its type cannot be read
// from; code 1 for a name that does not convert; code 5 out of memory.
KSSTATUS InitializeAttributes(NSAttributeInfo *pAttributes, UINT32 count, STRING *pOut);

// count/2 bytes as upper-case hexadecimal pairs and a NUL.
void HexToString(const UINT8 *bytes, PCHAR out, UINT32 nibbleCount);

KSSTATUS AppendStringToString(STRING *dest, const STRING *src);
KSSTATUS AppendCharsToString(STRING *dest, const CHAR *text);
// Appends `length` bytes; the shared worker of the two above. Code 5 when
// out of memory or when the result would not fit a STRING.
KSSTATUS AppendBytesToString(STRING *dest, const CHAR *bytes, UINT32 length);
void FreeString(STRING *s);

// A name descriptor as 8-bit text (ANSI page), NUL-terminated: code 4 for a
// NULL descriptor, name or output; code 1 for a string type other than 1 or
// 2 or a failed conversion; code 5 out of memory.
KSSTATUS InitializeName(const NameDescriptor *name, STRING *pOut);

// The reply pool's delete routine: the attribute texts, the URL, the entries.
void ServiceInfoCleanup(PVOID pUserData);

// True for a character that a predicate or an attribute value must escape.
bool IsReservedChar(UCHAR c);

// ---- binding (binding.cpp) --------------------------------------------------------

void *open_library(const char *name, int flag);
void *get_symbol(void *handle, const char *name);
void close_library(void *handle);

extern void *slpModHandle;
extern SLPOpenFn SLPOpenPtr;
extern SLPCloseFn SLPClosePtr;
extern SLPFindSrvsFn SLPFindSrvsPtr;
extern SLPFindAttrsFn SLPFindAttrsPtr;
extern SLPRegFn SLPRegPtr;
extern SLPDeregFn SLPDeregPtr;
extern SLPSetPropertyFn SLPSetPropertyPtr;
extern SLPHandle hSlpInit;

// Binds "libslp.so.1" and opens hSlpInit: code 11 when the library or a
// symbol is missing, the low 16 bits of SLPOpen's error when it fails; the
// library is closed again on every failure.
KSSTATUS SlpInit();
BOOLEAN SlpStatusOk();
// 0, or -1 (not bound, no handle, the call failed, an error reported or no
// report at all).
int SlpRegister(const char *url, const char *serviceType, const char *attributes);
int SlpDeregister(const char *url);
int SlpSetConfigurationOption(const char *name, const char *value);
void SlpUnInit();
void RegisterSrvsCallback(SLPHandle hSLP, SLPError errCode, void *pvCookie);

// ---- module (module.cpp) ------------------------------------------------------------

KSSTATUS InitModule();
KSSTATUS InitClass();
KSSTATUS LdsFactoryCreateInstance(ORVIK_IClassFactory *This, ORVIK_IUnknown *pOuter,
                                  const GUID *pIId, void **ppInterface);
KSSTATUS LdsQueryInterface(INSP *This, const GUID *pIId, void **ppInterface);
UINT32 LdsAddRef(INSP *This);
UINT32 LdsRelease(INSP *This);

// ---- lookups (lookup.cpp) -----------------------------------------------------------

KSSTATUS PlNspLookupServiceBegin(INSP *This, NSPServiceInfo *pQuery,
                                 NSPServiceClassInfo *pClassInfo, UINT32 controlFlags,
                                 HANDLE hEvent, HANDLE *phLookup);
KSSTATUS ONspLookupServiceBegin(INSP *This, NSPServiceInfo *pQuery, NSPServiceClassInfo *pClassInfo,
                                UINT32 controlFlags, HANDLE hEvent, HANDLE *phLookup);
KSSTATUS NspLookupServiceNext(INSP *This, HANDLE hLookup, UINT32 *pBufferSize,
                              NSPServiceInfo *pResult);
KSSTATUS NspLookupServiceEnd(INSP *This, HANDLE hLookup);
KSSTATUS PlNspSetService(INSP *This, NSPServiceInfo *pRegister, NSPServiceClassInfo *pClassInfo,
                         UINT32 operation, UINT32 controlFlags);
KSSTATUS ONspSetService(INSP *This, NSPServiceInfo *pRegister, NSPServiceClassInfo *pClassInfo,
                        UINT32 operation, UINT32 controlFlags);

void QueryForServiceThread(HANDLE hThread, PVOID pContext);
void QueryForPlServiceThread(HANDLE hThread, PVOID pContext);
// Runs one SLP search into lookup->pIOMServiceReplies; the number of URLs
// seen (dropped ones included). *pKept gets the replies kept.
UINT32 SlpLookup(LookupInfo *lookup, const char *serviceType, const char *predicate, UINT32 *pKept);
SLPBoolean FindSrvsCallback(SLPHandle hSLP, const char *pcSrvURL, unsigned short sLifetime,
                            SLPError errCode, void *pvCookie);
SLPBoolean FindAttrsCallback(SLPHandle hSLP, const char *pcAttrList, SLPError errCode,
                             void *pvCookie);
// The addresses of a reply whose site is a host name, through host-to-address
// resolution; with a port in the URL every address takes it.
KSSTATUS RequestAddressFromDns(ServiceInfo *reply);

void LookupCleanup(PVOID pUserData);
void SlpCacheEntryCleanup(PVOID pUserData);
// A new reply pool (80-byte records, 16 per block, spin locks).
KSSTATUS MakeReplyPool(IOM **out);

#endif // TOLVAR_LODESTAR_INTERNAL_H
