// Internals of the DHCP plug-in `dhcp`, shared by its sources and by its
// white-box tests (library `dhcp_internal`). The shared object exports only
// DllGetClassObject, CVCOM_Table, DllRegisterServer and DllUnregisterServer.
//
// Classes: CLSID_DhcpDriver, the DHCP INFORM client with the interface IDHCP,
// and CLSID_PellorDHCPNSP, the DHCP-learned server provider with the
// name-space provider interface INSP (name space 6).
//
// Module start: the first DllGetClassObject, under g_hModuleMutex, takes the
// module's IKstl (kept for the life of the process), registers the module
// name "DHCP", allocates the two class-start mutexes and fills both factory
// tables. A failure undoes that, builds code 1 of facility 2035 and answers
// 0xFFFFFFFF; the next call starts again. Every call of DllGetClassObject
// writes its "DHCP -DllGetClassObject- ..." lines on standard error.
//
// Client start: the first CreateInstance of the client, under its start
// mutex: the IDHCP table, scheduleReqMutex, the request pool, the transport
// broker, the datagram transport that the broker names, getDhcpInfoEvent
// and the broadcast destination. Nothing tears it down.
//
// Requests: GetDhcpInfo queues a request (a record of the request pool,
// named to the caller by its handle) and starts the worker thread when none
// runs; the worker serves the queue in order, one request at a time, over a
// socket bound to the interface address, port 68: up to three DHCPINFORM
// broadcasts with waits of 250, 500 and 1,000 ms. Replies reach
// IncomingDhcpIndication on the transport's monitor thread; a reply counts
// only with bp_op 2, the request's transaction id and the request's hardware
// address in bp_chaddr. The caller's callback sees each wanted option
// (status 0, on the monitor thread, holding the socket's and the request's
// locks), then once the end of the request (status 2, on the thread that
// drops the request's last reference) unless it ended the request with 2.
//
// Statuses: facility 2035 (0xC7F3....) for the client, 2034 (0xC7F2....)
// for the provider and UTF8ToUnicode; built only when returned as failures.
#ifndef TOLVAR_DHCP_INTERNAL_H
#define TOLVAR_DHCP_INTERNAL_H

#include "ks_classfactory.h"
#include "ks_component.h"
#include "ks_nameservice.h"
#include "ks_platform.h"
#include "ks_transport.h"
#include "nsp_common.h"
#include "utf8.h"

#include <cstddef>
#include <pthread.h>

#define DHCP_STATUS(code)                                                                          \
  KsStatusBuild_log(3, KS_FACILITY_DHCP_CLIENT, (code), __FILE__, __LINE__, __func__)
#define DHCP_NSP_STATUS(code)                                                                      \
  KsStatusBuild_log(3, KS_FACILITY_DHCP_NSP, (code), __FILE__, __LINE__, __func__)

// DllGetClassObject's refusal: a failed module start or a class not served.
inline constexpr UINT32 DHCP_DLL_FAILURE = 0xFFFFFFFF;

// ---- the DHCPINFORM message ---------------------------------------------------

inline constexpr UINT32 kDhcpMessageSize = 548;
inline constexpr UINT32 kDhcpVendorOffset = 236; // options start here
inline constexpr UINT32 kDhcpChaddrOffset = 28;
inline constexpr UINT32 kDhcpChaddrSize = 16;
inline constexpr UINT32 kDhcpMaxOptionCodes = 5;
inline constexpr UCHAR kDhcpCookie[4] = {99, 130, 83, 99};

// ---- records ------------------------------------------------------------------

// One request: an 88-byte record of pGetInfoReqPool, spin-lock protected.
// Everything but the three flags is written by GetDhcpInfo before the worker
// can see the request (xId by the worker before the first send) and never
// changes afterwards; the flags are read and written under the record's
// exclusive lock.
typedef struct _GetInfoRequest {
  UCHAR optionCodes[kDhcpMaxOptionCodes];
  UCHAR numberOptionCodes; // 1 to 5
  UINT32 localAddress;     // network byte order
  DHCP_CALLBACK callbackRtn;
  PVOID pContext;
  UINT32 xId;
  UINT32 ipInterfaceAddrLength;
  UCHAR ipInterfaceType; // always 1
  UCHAR ipInterfaceHardwareAddr[32];
  BOOLEAN completed;
  BOOLEAN cancelled;
  BOOLEAN noCompleteCallback;
  HANDLE waitForReplyEvent; // notification event
} GetInfoRequest;

static_assert(sizeof(GetInfoRequest) == 88);

// A queued request: 24 bytes of platform memory in getDhcpInfoReqList.
typedef struct _WorkOrderRequest {
  LIST_ENTRY link;
  HANDLE getInfoReqHandle;
} WorkOrderRequest;

static_assert(sizeof(WorkOrderRequest) == 24);

// An IDHCP instance: 16 bytes of platform memory.
typedef struct _DhcpInstance {
  const IDHCPVtbl *lpVtbl;
  UINT32 cReference; // atomic
  UINT32 reserved;
} DhcpInstance;

static_assert(sizeof(DhcpInstance) == 16);

// ---- module state (module.cpp) --------------------------------------------------

extern pthread_mutex_t g_hModuleMutex; // serialises the module start
extern BOOLEAN g_bModuleInitialized;   // read with acquire, written with release
extern IKstl *pIKstl;                  // the module's own instance, shared by both classes
extern HANDLE g_hClientStartMutex;     // kstl mutexes serialising the class starts
extern HANDLE g_hNspStartMutex;
extern CFInstance iDhcpClientFactory;
extern CFInstance iDhcpNspFactory;
extern ORVIK_IClassFactoryVtbl vtDhcpClientFactory;
extern ORVIK_IClassFactoryVtbl vtDhcpNspFactory;

// The module start, with g_hModuleMutex held: 0, or code 1 of facility 2035
// with everything undone. Writes its "DHCP -PreInitDriver- ..." lines.
KSSTATUS PreInitDriver();

// ---- the client (client.cpp) ------------------------------------------------------

extern IDHCPVtbl vtDhcpInterface;
extern BOOLEAN dhcpComponentInitialized; // read with acquire, written with release
// Guards the list and requestProcessingActive; comes before the request
// pool's lock (the worker references a request by handle under it).
extern HANDLE scheduleReqMutex;
extern LIST_ENTRY getDhcpInfoReqList;
extern BOOLEAN requestProcessingActive;
extern IOM *pGetInfoReqPool;
extern ITB *pTransportBroker;
extern I_CONNECTIONLESS_TP *pDatagramTransport;
extern HANDLE getDhcpInfoEvent; // notification event: completes sends and closes
extern PLSockaddr dhcpSendAddress;

// Test seams. The pause after a failed socket open, in microseconds
// (5,000,000); when not NULL, the transaction id every request uses in place
// of a random one; and, when not NULL, a routine GetDhcpInfo calls with the
// handle of each request it creates, after the record exists (and so can be
// reached by its handle) and before the record is filled in and queued.
extern UINT64 g_DhcpSocketRetryPause;
extern const UINT32 *g_pDhcpFixedXid;
extern void (*g_pDhcpRequestCreatedSeam)(HANDLE hRequest);

KSSTATUS DhcpClientCreateInstance(ORVIK_IClassFactory *This, ORVIK_IUnknown *pOuter,
                                  const GUID *pIId, void **ppInterface);
// The client start, under g_hClientStartMutex; returns at once once done.
KSSTATUS StartDhcpComponent();

// A class start shared by the client and the provider: runs `steps` under
// `hMutex` unless `*pbStarted` (read with acquire, written with release)
// says it is done; a failed start runs `undo`, so the next call tries again.
KSSTATUS StartComponentOnce(HANDLE hMutex, BOOLEAN *pbStarted, KSSTATUS (*steps)(), void (*undo)());

KSSTATUS DhcpQueryInterface(IDHCP *This, const GUID *pIId, void **ppInterface);
UINT32 DhcpAddRef(IDHCP *This);
UINT32 DhcpRelease(IDHCP *This); // at 0 the instance is freed
// Queues a request for `count` (1 to 5) option codes on the interface of
// `pInterfaceAddress` (a known, up IPv4 interface of the broker) and writes
// its handle, zero-extended, to *phRequest when given. 0, after which every
// outcome comes through the callback; or code 4 (NULL codes, address or
// callback, a count outside 1..5), the broker's code 2 for an unknown
// interface, code 5 without memory, or the pool's, the event's or the
// thread's failure: then no callback is ever made.
KSSTATUS GetDhcpInfo(IDHCP *This, UCHAR *pOptionCodes, UINT8 count, PLSockaddr *pInterfaceAddress,
                     DHCP_CALLBACK callback, PVOID pContext, HANDLE *phRequest);
// Ends a request: 0, or code 1 when the handle names no live request (ended
// or cancelled before). A request still queued has its order taken off the
// list (under scheduleReqMutex) before its record can be freed, since a
// freed record's handle may name a new request; its final callback then runs
// on the calling thread, without the mutex, before this returns. Must not be
// called from the request's own status-0 callback.
KSSTATUS CancelGetDhcpInfo(IDHCP *This, HANDLE hRequest);

// The worker; the context is unused.
void GetDhcpInfoThread(HANDLE hThread, PVOID pContext);

// Builds the DHCPINFORM message of `request` into `message`
// (kDhcpMessageSize bytes).
void BuildDhcpInform(const GetInfoRequest *request, UCHAR *message);

// Broadcasts one DHCPINFORM of `request` on `hSocket`; failures are not
// reported (the retries cover them).
void SendDhcpRequest(HANDLE hSocket, const GetInfoRequest *request);

// The socket's receive routine; the context is the request's handle.
void IncomingDhcpIndication(PVOID pContext, PLSockaddr *pFrom, UINT32 flags, UINT32 length,
                            PVOID pData);

// Whether a datagram of `length` bytes answers `request` (the caller holds
// it exclusively): longer than 236 bytes, bp_op 2, the request's bp_xid and
// its hardware address in bp_chaddr.
bool ReplyMatches(const GetInfoRequest *request, const UCHAR *data, UINT32 length);

// Walks the options of a reply (`length` bytes from bp_vend on) for
// `request`, which the caller holds exclusively, calling its callback for
// each wanted option. TRUE when the reply answered the request: an option
// was taken or the callback ended the request with 2; `completed` (and for 2
// `noCompleteCallback`) is then set, and the caller signals the event. A
// reply without the cookie, with nothing after it, or with an option cut
// short answers nothing (options before a cut one have been delivered).
// Reads only `length` bytes; needs no event, socket or pool.
BOOLEAN ProcessVendorSection(GetInfoRequest *request, const UCHAR *options, UINT32 length);

// The request pool's delete routine: the final callback (status 2) unless
// noCompleteCallback is set, and the event destroyed.
void GetInfoRequestRecRelease(PVOID pUserData);

// ---- the DHCP-learned server provider (provider.cpp, interfaces.cpp) ------------------
//
// Provider start: the first CreateInstance of CLSID_PellorDHCPNSP, under
// g_hNspStartMutex: the INSP table, dhcpNameAddressResource, the lookup,
// address and tree-name pools, addressMgmtEvent and addressMgmtSpinLock, the
// transport broker, the registration of TransportNotificationHandler (the
// broker reports every known interface at once, and the reports are queued
// without waking anybody since addressProcessingActive is already TRUE) and
// the permanent event thread. A failure undoes what was made, in reverse, and
// is returned; the next CreateInstance tries again. Nothing tears a started
// provider down.
//
// Threads: the broker calls TransportNotificationHandler on the registering
// thread and on its rescan thread; it only queues (under the spin lock) and
// never waits for the event thread. The event thread handles the queued
// interface events one at a time in arrival order: an interface coming up
// asks the DHCP client for the options the registry calls for and blocks
// until the client is done (about 20 s at most); later events wait.
//
// Stores: address and tree-name records change only with
// dhcpNameAddressResource held for writing (interface handling); lookups
// walk them holding it for reading, so a lookup never sees a half-stored
// interface. Lock order: a lookup record's own lock, dhcpNameAddressResource,
// then the stores' pools.

// One learned server: a 16-byte record of pAddressPool, keyed by
// (ipInterface, ipAddress).
typedef struct _AddressInfo {
  UINT32 ipAddress;      // network byte order, as received
  UINT32 ipInterface;    // the interface's IPv4 address, network byte order
  HANDLE treeNameHandle; // the interface's tree-name record when stored, or NULL
} AddressInfo;

static_assert(sizeof(AddressInfo) == 16);

// One learned tree name: a 32-byte record of pTreeNamePool, keyed by
// (ipInterface, name without regard to case). Its clean-up frees the name.
typedef struct _TreeNameInfo {
  UNICODE_STRING uniTreeName; // own buffer, paged memory of pIKstl, 0-terminated
  UINT32 ipInterface;
  HANDLE objHandle; // the record's own handle
} TreeNameInfo;

static_assert(sizeof(TreeNameInfo) == 32);

// queryState bits of a lookup.
enum : UINT32 {
  DHCP_NSP_RESULT_HANDED_OUT = 0x1,
};

// Room of uniServiceInfo: the first 128 characters of an asked name.
inline constexpr UINT16 kDhcpNspMatchBytes = 256;
// The longest names a query may give.
inline constexpr UINT32 kDhcpNspMaxUtf16NameBytes = 510;
inline constexpr UINT32 kDhcpNspMaxNarrowNameBytes = 255;

// One lookup: a 1088-byte record of pLookupPool. Written by Begin; the scan
// position and queryState change in Next under the record's exclusive lock.
typedef struct _LookupInfo {
  UINT32 controlFlags;
  HANDLE pEventObject; // the caller's
  UINT32 queryState;
  HANDLE scanHandle;               // the position in pAddressPool
  UNICODE_STRING uniServiceInfo;   // over uniServiceName, at most 256 bytes; no buffer: no name
  WCHAR uniServiceName[256];       //
  UNICODE_STRING originalInstance; // over originalName: a UTF-16 name as given
  WCHAR originalName[256];
} LookupInfo;

static_assert(sizeof(LookupInfo) == 1088);

// A provider instance: 16 bytes of platform memory.
typedef struct _DhcpNspInstance {
  const INSPVtbl *lpVtbl;
  UINT32 cReference; // atomic
  UINT32 reserved;
} DhcpNspInstance;

static_assert(sizeof(DhcpNspInstance) == 16);

// One queued interface event: 72 bytes of non-paged platform memory.
typedef struct _AddressEventData {
  LIST_ENTRY link;
  PLSockaddr sockAddr; // the interface's address as the broker reported it
  BOOLEAN addressUp;
} AddressEventData;

static_assert(sizeof(AddressEventData) == 72);

// What an interface-up handling asks for and what the client delivered.
// The callback fills it on the client's threads until it signals `event`;
// the event thread reads it only after the event.
typedef struct _GetDhcpInfoCtx {
  PUCHAR pServersInfo; // option 85 as received
  UINT32 serversInfoLen;
  PUCHAR pTreeNameInfo;    // option 86, NUL-terminated copy
  PUCHAR pContextNameInfo; // option 87, NUL-terminated copy
  HANDLE event;            // notification event
  BOOLEAN option85;        // wanted
  BOOLEAN option86;
  BOOLEAN option87;
} GetDhcpInfoCtx;

extern INSPVtbl vtDhcpNspInterface;
extern BOOLEAN dhcpNspComponentInitialized; // read with acquire, written with release
extern HANDLE dhcpNameAddressResource;      // kstl read-write lock over both stores
extern IOM *pLookupPool;
extern IOM *pAddressPool;
extern IOM *pTreeNamePool;
extern HANDLE addressMgmtEvent;    // notification event: wakes the event thread
extern HANDLE addressMgmtSpinLock; // guards addressEventList and addressProcessingActive
extern LIST_ENTRY addressEventList;
extern BOOLEAN addressProcessingActive; // the event thread is busy (or not yet waiting)
extern ITB *pNspTransportBroker;

// The factory's CreateInstance: code 4 (facility 2034) for an outer object or
// a NULL out; the provider start's failure; code 5 without memory; the
// instance's QueryInterface failure (the instance is freed).
KSSTATUS DhcpNspCreateInstance(ORVIK_IClassFactory *This, ORVIK_IUnknown *pOuter, const GUID *pIId,
                               void **ppInterface);
// The provider start, under g_hNspStartMutex; returns 0 at once once done.
KSSTATUS StartDhcpNspComponent();

KSSTATUS DhcpNspQueryInterface(INSP *This, const GUID *pIId, void **ppInterface);
UINT32 DhcpNspAddRef(INSP *This);
UINT32 DhcpNspRelease(INSP *This); // at 0 the instance is freed

// INSP. Begin: the common checks (code 4, flag 0x2 code 8); flag 0x8000, no
// accepted address family (0 or 2), a class other than the directory-tree
// class, a name too long or of another string type, or an 8-bit name that
// does not convert into 128 characters: code 19; otherwise the lookup's
// handle (zero-extended) in *phLookup and the event signalled at once.
// Next: code 4 for a NULL pBufferSize, 3 for a dead handle, 7 with the size
// (the same address is offered again), 9 after at least one result, else
// 19. End: code 3 for a dead handle. SetService: code 13.
KSSTATUS DhcpNspLookupServiceBegin(INSP *This, NSPServiceInfo *pQuery,
                                   NSPServiceClassInfo *pClassInfo, UINT32 controlFlags,
                                   HANDLE hEvent, HANDLE *phLookup);
KSSTATUS DhcpNspLookupServiceNext(INSP *This, HANDLE hLookup, UINT32 *pBufferSize,
                                  NSPServiceInfo *pResult);
KSSTATUS DhcpNspLookupServiceEnd(INSP *This, HANDLE hLookup);
KSSTATUS DhcpNspSetService(INSP *This, NSPServiceInfo *pRegister, NSPServiceClassInfo *pClassInfo,
                           UINT32 operation, UINT32 controlFlags);

// Matching and size of one address for a lookup. With a name in the lookup
// the address must carry a tree-name handle that still names a record whose
// name equals the asked one without regard to case (on the first 128
// characters); otherwise 0. A match gives the result's size and fills
// *parts (which points into `address` and the tree-name record); the
// tree-name record, when used, stays referenced in *pTree (NULL otherwise)
// and the caller dereferences it. The caller holds dhcpNameAddressResource.
UINT64 GetResultSetSize(const LookupInfo *lookup, const AddressInfo *address, NspResultParts *parts,
                        TreeNameInfo **pTree);

// The broker's interface handler: queues interface up (1) and down (2) of a
// non-zero IPv4 address; everything else is ignored. Never waits.
void TransportNotificationHandler(UINT32 code, NotificationInfo *pInfo);
// The permanent event thread.
void AddressEventPassiveHandler(HANDLE hThread, PVOID pContext);
// Interface up and down, on the event thread.
void NewIpInterface(const PLSockaddr *pAddress);
void DeleteIpInterface(const PLSockaddr *pAddress);
// The harvest callback (a DHCP_CALLBACK over a GetDhcpInfoCtx).
UINT32 GetDhcpInfoCallback(UINT32 status, UCHAR tag, PUCHAR pData, UINT32 length, PVOID pContext);
// The stores' writers, with dhcpNameAddressResource held for writing. The
// tree-name record of (name, interface) is created or opened. Each complete
// 4-byte address of an option-85 value gets its record (created or opened);
// a new one takes the handle of the interface's tree-name record, if there
// is one; the first failure ends the walk. Failures are not reported.
void StoreTreeName(UNICODE_STRING *name, UINT32 ipInterface);
void StoreServers(const UCHAR *value, UINT32 length, UINT32 ipInterface);
// What an interface-up handling does with what it received.
typedef struct _HarvestUse {
  bool configured;   // store the tree name and the servers
  bool writeServers; // set "Server" (binary, the whole option value)
  bool writeTree;    // set "Tree"
} HarvestUse;
// Steps after the harvest, with dhcpNameAddressResource held for writing:
// the tree name (UTF-8 to UTF-16) stored and written as `use` says, the
// servers stored and written, the context written; `key` is "Login\DHCP"
// opened for writing, or NULL (nothing is written then). Reads each value
// only up to its length (85) or its NUL (86, 87: the copies end in two zero
// bytes).
void ApplyHarvest(const GetDhcpInfoCtx *ctx, UINT32 ipInterface, const HarvestUse *use, HANDLE key);
// Frees the option copies of a harvest.
void FreeHarvest(GetDhcpInfoCtx *ctx);
// The tree-name pool's clean-up: frees the name.
void TreeNameInfoCleanup(PVOID pUserData);

// The registry settings, below "Software\Tolvar\".
extern const WCHAR kDhcpNspConfiguredKey[]; // holds value "6" when configured
extern const WCHAR kDhcpLoginKey[];         // value "ProfilesUsingDhcp"
extern const WCHAR kDhcpLoginDhcpKey[];     // "Server", "Tree", "Context"

#endif // TOLVAR_DHCP_INTERNAL_H
