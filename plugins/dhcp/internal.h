// Internals of the DHCP plug-in `dhcp`, shared by its sources and by its
// white-box tests (library `dhcp_internal`). The shared object exports only
// DllGetClassObject, CVCOM_Table, DllRegisterServer and DllUnregisterServer.
//
// Classes: CLSID_DhcpDriver, the DHCP INFORM client with the interface IDHCP,
// and CLSID_PellorDHCPNSP, the DHCP-learned server provider, whose factory
// answers CreateInstance with code 2 of facility 2034 until the provider is
// built.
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
extern HANDLE scheduleReqMutex;          // guards the list and requestProcessingActive
extern LIST_ENTRY getDhcpInfoReqList;
extern BOOLEAN requestProcessingActive;
extern IOM *pGetInfoReqPool;
extern ITB *pTransportBroker;
extern I_CONNECTIONLESS_TP *pDatagramTransport;
extern HANDLE getDhcpInfoEvent; // notification event: completes sends and closes
extern PLSockaddr dhcpSendAddress;

// Test seams. The pause after a failed socket open, in microseconds
// (5,000,000); and, when not NULL, the transaction id every request uses in
// place of a random one.
extern UINT64 g_DhcpSocketRetryPause;
extern const UINT32 *g_pDhcpFixedXid;

KSSTATUS DhcpClientCreateInstance(ORVIK_IClassFactory *This, ORVIK_IUnknown *pOuter,
                                  const GUID *pIId, void **ppInterface);
// The client start, under g_hClientStartMutex; returns at once once done.
KSSTATUS StartDhcpComponent();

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
// or cancelled before). The final callback of a request still queued runs
// on the calling thread before this returns. Must not be called from the
// request's own status-0 callback.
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

// ---- the provider's placeholder (module.cpp) ---------------------------------------

KSSTATUS DhcpNspCreateInstance(ORVIK_IClassFactory *This, ORVIK_IUnknown *pOuter, const GUID *pIId,
                               void **ppInterface);

#endif // TOLVAR_DHCP_INTERNAL_H
