// Internals of the simple name service `tallis`, shared by its sources and by
// its white-box tests (library `tallis_internal`). The shared object exports
// only DllGetClassObject and CVCOM_Table.
//
// Two classes:
//   - CLSID_PellorSimpleNameService: one service instance with two faces,
//     ISNS and IIoctl, which runs a lookup on several name-space providers at
//     once and hands their results out one at a time (sns.cpp);
//   - CLSID_HostToAddressService: IHTA, which turns a host name into a list
//     of transport addresses through its own service instance (hta.cpp).
// The providers are named by the caller's policies or by the registry's,
// loaded once per network type and never reloaded (policy.cpp).
//
// Module start: the first DllGetClassObject, under g_hModuleMutex, takes the
// module's IKstl (kept for the life of the process), registers the module
// name "SNS", allocates the two class mutexes and fills both factories. A
// failure undoes that, prints "TALLIS -DllGetClassObject- Module
// initialization failed" on standard error, answers 0xC7D90002 and leaves
// the start to the next call. Nothing tears the module down.
//
// Threads: tallis starts none. Lookups and host-to-address passes run on the
// callers' threads and wait on the providers' events; the broker handler
// runs on the broker's registering and rescan threads.
//
// Statuses: facility 2045, built only when returned as failures; a lookup
// that ran out of time answers the bare value 10.
#ifndef TOLVAR_TALLIS_INTERNAL_H
#define TOLVAR_TALLIS_INTERNAL_H

#include "ks_classfactory.h"
#include "ks_component.h"
#include "ks_nameservice.h"
#include "ks_platform.h"
#include "ks_transport.h"
#include "nsp_common.h"

#include <pthread.h>

#define SNS_STATUS(code) KsStatusBuild_log(3, KS_FACILITY_SNS, (code), __FILE__, __LINE__, __func__)

// The bare time-out answer of SnsLookupServiceNext (severity 0).
inline constexpr KSSTATUS SNS_TIMED_OUT = 10;

// ---- module state -----------------------------------------------------------

extern pthread_mutex_t g_hModuleMutex; // serialises the module start
extern BOOLEAN g_bInitialized;         // read with acquire, written with release
extern IKstl *pIKstl;                  // the module's own instance
extern HANDLE hSnsClassMutex;          // kstl mutexes: serialise the class starts
extern HANDLE hHtaClassMutex;
extern CFInstance ISnsClassFactory;
extern CFInstance IHtaClassFactory;
extern ORVIK_IClassFactoryVtbl vtSnsCF;
extern ORVIK_IClassFactoryVtbl vtHtaCF;
extern ISNSVtbl vtSnsInterface;
extern IIoctlVtbl vtSnsIoctl;
extern IHTAVtbl vtHtaInterface;
extern BOOLEAN g_bSnsClassInitialized; // acquire/release, under hSnsClassMutex
extern BOOLEAN g_bHtaClassInitialized; // acquire/release, under hHtaClassMutex
extern IOM *pSnsInstancePool;          // _SNSIInstanceData records
extern IOM *pHtaInstancePool;          // _HTAIInstanceData records

// ---- policies, networks and the local subnet (policy.cpp) ----------------------

inline constexpr UINT32 SNS_MAX_NETWORKS = 2;
inline constexpr UINT32 SNS_MAX_POLICIES = 8;

// The arrays only grow. A writer (under g_hPolicyMutex) fills an entry and
// then publishes the count with release ordering; readers load the count
// with acquire and read only the entries below it.
extern AFPROTOCOLS Networks[SNS_MAX_NETWORKS];
extern UINT32 NetworkCount;
extern NSPPolicy Policies[SNS_MAX_POLICIES];
extern GUID Providers[SNS_MAX_POLICIES];
extern UINT32 PolicyCount;
extern pthread_mutex_t g_hPolicyMutex;

// The time unit of host-to-address resolution: 10 shipped, not configurable.
// White-box tests lower it (SetSnsTimeoutForTest) before the first call.
extern UINT32 SnsTimeout;
void SetSnsTimeoutForTest(UINT32 units);

// The subnet of the interface last reported up (network order); read and
// written under g_hPolicyMutex.
extern UINT32 g_ipSubnetMask;
extern UINT32 g_ipLocalSubnet;
extern BOOLEAN g_ipInterfaceInfoGathered;
extern ITB *pITB; // the broker, held for the life of the process once had

// Loads the registry policies of a network type once; see policy.cpp.
// 0, the registry's status, or the bare value 5 without memory.
KSSTATUS InitHtaSnsPolicy(UINT32 networkType);
// Parses "{8-4-4-4-12}" (hexadecimal digits of either case) of exactly
// `units` UTF-16 units into *out. False for anything else.
bool RegistryKeyToGUID(const WCHAR *text, UINT32 units, GUID *out);
// The broker's interface handler.
void TransportNotificationHandler(UINT32 code, NotificationInfo *pInfo);

// Snapshot readers.
UINT32 LoadPolicyCount();
UINT32 LoadNetworkCount();
// Copies the registry policies (at most SNS_MAX_POLICIES) and returns their count.
UINT32 CopyRegistryPolicies(NSPPolicy *out);
// The local subnet: false when no interface was reported up yet.
bool LocalSubnet(UINT32 *mask, UINT32 *subnet);

// ---- the service (sns.cpp) -----------------------------------------------------

typedef struct _SNSIInstanceData {
  const void *lpVtbl; // the face last asked for; atomic
  UINT32 cReference;  // atomic
  IOM *pIOLookup;     // the instance's lookups (_SNSLookupInfo)
} _SNSIInstanceData;

typedef struct _ProviderInfo {
  GUID providerId;
  UINT32 nameSpace;
  INSP *pINsp;        // NULL when it could not be created
  HANDLE eventObject; // a synchronisation event owned by the lookup
  HANDLE nspHandle;
  UINT32 status; // the provider's last answer
} _ProviderInfo;

typedef struct _SNSLookupInfo {
  UINT32 providerCount;
  _ProviderInfo *pProviders;
  HANDLE *pEvents;             // scratch of one wait: the live providers' events
  _ProviderInfo **ppProviders; // scratch of one wait: the live providers
  BOOLEAN dataReturned;
} _SNSLookupInfo;

KSSTATUS SnsFactoryQueryInterface(ORVIK_IClassFactory *This, const GUID *pIId, void **ppv);
KSSTATUS SnsFactoryCreateInstance(ORVIK_IClassFactory *This, ORVIK_IUnknown *pOuter,
                                  const GUID *pIId, void **ppInterface);
KSSTATUS SnsQueryInterface(ISNS *This, const GUID *pIId, void **ppInterface);
UINT32 SnsAddRef(ISNS *This);
UINT32 SnsRelease(ISNS *This);
KSSTATUS SnsLookupServiceBegin(ISNS *This, UINT32 policyCount, NSPPolicy *pPolicy,
                               NSPServiceInfo *pQuery, NSPServiceClassInfo *pClassInfo,
                               UINT32 controlFlags, HANDLE *phLookup);
KSSTATUS SnsLookupServiceNext(ISNS *This, HANDLE hLookup, UINT32 relativeTimeout,
                              UINT32 *pBufferSize, NSPServiceInfo *pResult);
KSSTATUS SnsLookupServiceEnd(ISNS *This, HANDLE hLookup, UINT32 policyCount, NSPPolicy *pPolicy);
KSSTATUS SnsSetService(ISNS *This, UINT32 policyCount, NSPPolicy *pPolicy,
                       NSPServiceInfo *pRegister, NSPServiceClassInfo *pClassInfo, UINT32 operation,
                       UINT32 controlFlags);
KSSTATUS SnsIoctlDispatch(IIoctl *This, IoctlControl *pControl);

// Lookup records: the init routine takes a UINT32 provider count; the
// release routine ends and releases providers still held, destroys the
// events and frees the arrays.
KSSTATUS SnsLookupInitialize(PVOID pUserData, PVOID pInitData);
void SnsLookupRelease(PVOID pUserData);

// ---- host-to-address resolution (hta.cpp) --------------------------------------

typedef struct _HTAIInstanceData {
  const IHTAVtbl *lpVtbl;
  UINT32 cReference; // atomic
  ISNS *pISns;       // the instance's own service, released with the record
} _HTAIInstanceData;

typedef struct _AddressEntry_ {
  LIST_ENTRY ListEntry;
  PLSockaddr SockAddr;
} _AddressEntry_;

KSSTATUS HtaFactoryCreateInstance(ORVIK_IClassFactory *This, ORVIK_IUnknown *pOuter,
                                  const GUID *pIId, void **ppInterface);
KSSTATUS HtaQueryInterface(IHTA *This, const GUID *pIId, void **ppInterface);
UINT32 HtaAddRef(IHTA *This);
UINT32 HtaRelease(IHTA *This);
KSSTATUS HtaHostToAddress(IHTA *This, UINT32 policyCount, NSPPolicy *pPolicy, UINT32 serviceClass,
                          NameDescriptor *pHost, UINT32 relativeMaximumTimeout,
                          UINT32 *pAddressCount, PLSockaddr *pSockAddr);

// Dotted IPv4 into pSockAddr[0] (SockaddrMax 16): 0, else the bare value 4
// (nothing reported).
KSSTATUS CheckForAddress(const NameDescriptor *pHost, PLSockaddr *pSockAddr);

// One pass of the plan: flags, class, and times in SnsTimeout units from the
// pass's start (costUnits 0: the cost time of the pass before is kept).
typedef struct _HtaPass {
  UINT32 flags;
  const GUID *pClassId;
  UINT32 costUnits;
  UINT32 deadlineUnits;
} HtaPass;
inline constexpr UINT32 HTA_CACHE_FLAGS = 0x80004100;
inline constexpr UINT32 HTA_NETWORK_FLAGS = 0x80008100;
inline constexpr UINT32 HTA_MAX_PASSES = 4;
// The plan of a request class; returns the number of passes (0 for a class
// that is none of the three).
UINT32 HtaPassPlan(UINT32 serviceClass, HtaPass *passes);

// The address list; its head is a LIST_ENTRY of the caller.
bool CostAddressList(const GUID *pClassId, UINT64 costTime, PLIST_ENTRY list);
void ProcessAddressInfo(const void *result, UINT32 bufferSize, PLIST_ENTRY list);
KSSTATUS BuildAddressResult(PLIST_ENTRY list, UINT32 *pAddressCount, PLSockaddr *pSockAddr);
void FreeAddressList(PLIST_ENTRY list);

#endif // TOLVAR_TALLIS_INTERNAL_H
