// Internals of the IP transport `portis`, shared by its sources and by its
// white-box tests (library `portis_internal`). Nothing here is exported from
// the shared object, whose exports are DllGetClassObject, CVCOM_Table,
// DllRegisterServer and DllUnregisterServer.
//
// Module start: the first DllGetClassObject runs InitDriver under
// g_hModuleMutex; it takes the module's own IKstl (kept for the life of the
// process), starts the I/O event monitor, the broker and the two transports,
// and undoes what it did when a step fails. portis has no stop.
//
// Threads: the broker's rescan runs once at module start and then on a
// thread started from a kstl timer (`StartUpdateNetThread`); handlers that
// callers register run on that thread and on the registering thread. Each
// I/O event monitor is a kstl thread serving up to 50 sockets; the
// transports' event handlers and receive callbacks run on it, and the
// IO_SHUTDOWN calls of a deleted monitor's entries run on kstl work items.
//
// Lock order: the broker's report lock (hBrokerReportMutex), then a broker
// instance's record lock, then the object pools' own locks. Only
// RegTransportNotificationHandler and DeRegTransportNotificationHandler take
// an instance's lock; handlers run under it. A transport socket's record
// lock comes before a monitor's record lock; a monitor thread never holds
// its monitor's lock while it calls a handler.
#ifndef TOLVAR_PORTIS_INTERNAL_H
#define TOLVAR_PORTIS_INTERNAL_H

#include "ks_classfactory.h"
#include "ks_component.h"
#include "ks_platform.h"
#include "ks_transport.h"

#include <netinet/in.h>
#include <pthread.h>

// Failure words of the shared code and of the TCP and UDP transports, built
// with the caller's position.
#define TCP_STATUS(code) KsStatusBuild_log(3, KS_FACILITY_TCP, (code), __FILE__, __LINE__, __func__)
#define UDP_STATUS(code) KsStatusBuild_log(3, KS_FACILITY_UDP, (code), __FILE__, __LINE__, __func__)
// Failure words of the broker's operations and of its factory.
#define BROKER_STATUS(code)                                                                        \
  KsStatusBuild_log(3, KS_FACILITY_TRANSPORT_BROKER, (code), "broker", __LINE__, __func__)
#define BRKRFACT_STATUS(code)                                                                      \
  KsStatusBuild_log(3, KS_FACILITY_TRANSPORT_BROKER, (code), "brkrfact", __LINE__, __func__)

// DllGetClassObject's one failure value.
inline constexpr UINT32 PORTIS_DLL_FAILURE = 0xFFFFFFFF;

// ---- module state -----------------------------------------------------------

extern pthread_mutex_t g_hModuleMutex; // serialises the module start
extern BOOLEAN g_bInitialized;         // read with acquire, written with release
extern IKstl *pIKstl;                  // the module's own instance

extern CFInstance iBrokerClassFactory;
extern CFInstance iTcpClassFactory;
extern CFInstance iUdpClassFactory;
extern ORVIK_IClassFactoryVtbl vtBrokerCF; // filled by InitBrokerOrvikInterface
extern ORVIK_IClassFactoryVtbl vtTcpCF;    // filled by InitTcpOrvikInterface
extern ORVIK_IClassFactoryVtbl vtUdpCF;    // filled by InitUdpOrvikInterface
// Filled by the first CreateInstance of their class.
extern ITBVtbl vtBrokerInterface;
extern I_CONNECTION_TPVtbl vtTransInterface;
extern I_CONNECTIONLESS_TPVtbl vtDTransInterface;

// The module start, with g_hModuleMutex held. 0, or the failing step's
// status after the steps already done have been undone and pIKstl released.
KSSTATUS InitDriver();

extern "C" {
ORVIK_EXPORT KSSTATUS DllRegisterServer(void);   // does nothing, 0
ORVIK_EXPORT KSSTATUS DllUnregisterServer(void); // does nothing, 0
}

// ---- services started by the module (steps 3, 5 and 6) ----------------------

KSSTATUS InitIOEvent();
void UnInitIOEvent();
KSSTATUS InitTcpMapper();
void UnInitTcpMapper();
KSSTATUS InitUdpMapper();
void UnInitUdpMapper();

// ---- TCP and UDP interface instances ----------------------------------------

// An interface instance of either transport: zero-filled non-paged memory
// of pIKstl. It owns the sockets opened through it.
typedef struct _IInstance {
  const void *lpVtbl; // vtTransInterface or vtDTransInterface
  UINT32 cReference;  // atomic
} IInstance;

void InitTcpOrvikInterface();
void InitUdpOrvikInterface();
KSSTATUS TcpFactoryCreateInstance(ORVIK_IClassFactory *This, ORVIK_IUnknown *pOuter,
                                  const GUID *pIId, void **ppInterface);
KSSTATUS UdpFactoryCreateInstance(ORVIK_IClassFactory *This, ORVIK_IUnknown *pOuter,
                                  const GUID *pIId, void **ppInterface);

// Instance operations (slots 0-2). `This` may be NULL when the factory
// continues here: then IID_IUnknown has nothing to hand back (code 2).
// Statuses: code 4 for a NULL out, code 5 without memory, code 2 for any
// other identifier (facility 2030 for TCP, 2029 for UDP).
KSSTATUS TcpApiQueryInterface(I_CONNECTION_TP *This, const GUID *pIId, void **ppInterface);
UINT32 TcpApiAddRef(I_CONNECTION_TP *This);
UINT32 TcpApiRelease(I_CONNECTION_TP *This); // at 0: closes its sockets, frees it
KSSTATUS UdpApiQueryInterface(I_CONNECTIONLESS_TP *This, const GUID *pIId, void **ppInterface);
UINT32 UdpApiAddRef(I_CONNECTIONLESS_TP *This);
UINT32 UdpApiRelease(I_CONNECTIONLESS_TP *This);

// Close every socket opened through `instance` and wait until each is gone.
void TcpCloseInterfaceSockets(IInstance *instance);
void UdpCloseInterfaceSockets(IInstance *instance);

// Fill the remaining slots of the transports' tables (3-12 and 3-9).
void FillTcpTransportSlots(I_CONNECTION_TPVtbl *table);
void FillUdpTransportSlots(I_CONNECTIONLESS_TPVtbl *table);

// ---- doubly linked lists with a head -----------------------------------------
// An unlinked entry has NULL links.

inline void ListInit(LIST_ENTRY *head) {
  head->Flink = head;
  head->Blink = head;
}
inline bool ListEmpty(const LIST_ENTRY *head) {
  return head->Flink == head;
}
inline void ListInsertHead(LIST_ENTRY *head, LIST_ENTRY *link) {
  link->Flink = head->Flink;
  link->Blink = head;
  head->Flink->Blink = link;
  head->Flink = link;
}
inline void ListInsertTail(LIST_ENTRY *head, LIST_ENTRY *link) {
  link->Flink = head;
  link->Blink = head->Blink;
  head->Blink->Flink = link;
  head->Blink = link;
}
inline void ListRemove(LIST_ENTRY *link) {
  link->Blink->Flink = link->Flink;
  link->Flink->Blink = link->Blink;
  link->Flink = nullptr;
  link->Blink = nullptr;
}
inline LIST_ENTRY *ListRemoveHead(LIST_ENTRY *head) {
  LIST_ENTRY *link = head->Flink;
  ListRemove(link);
  return link;
}

// ---- IPv4 addresses of both transports ----------------------------------------

// An IPv4 transport address of the socket kind `kind` (SockaddrLen 16, Af 2).
bool IsIp4Address(const PLSockaddr *address, const PLSktType &kind);
// The fixed fields of a socket's addresses of kind `kind`, port and address 0.
void InitIp4Address(PLSockaddr *address, const PLSktType &kind);
// Copies the port and the IPv4 address (both network byte order).
void CopyPortAndAddress(PLSockaddr *to, const PLSockaddr *from);
void StoreSystemAddress(PLSockaddr *to, const sockaddr_in &from);
sockaddr_in SystemAddressOf(const PLSockaddr *address);
// The port or the address is 0: not yet known, the system picks it at bind.
bool AddressIsZero(const PLSockaddr *address);
// A packet a transport can complete: it has a completion list.
bool HasCompletion(const AsyncPkt *pkt);

// ---- packets and deferred calls ---------------------------------------------

typedef void (*PFN_WORKITEM_HANDLER)(PVOID pContext1, PVOID pContext2);

// A deferred call, non-paged memory of pIKstl; the worker frees it.
typedef struct _WorkItem {
  PVOID pContext1;
  PVOID pContext2;
  PFN_WORKITEM_HANDLER handler;
  HANDLE workHandle; // the kstl work item that runs it
} WorkItem;

// Completes a packet whose status and bytesTransferred are set: signals the
// first CompEntry's event (type other than 0) or calls its routine with the
// packet (type 0), on the calling thread. A packet without a CompEntry
// (compList.Flink NULL or the list empty) is left alone.
void CompleteAsyncPkt(AsyncPkt *pPkt);
// A transport's CloseSocket, called with the instance the socket was opened
// through.
typedef KSSTATUS (*PFN_CLOSE_OWNED_SOCKET)(IInstance *instance, HANDLE hSocket, AsyncPkt *pPkt);
// Closes, one at a time, every record of the socket pool `pool` that `owned`
// matches with `instance`, and waits until each is gone: for its close
// packet, or, when closeSocket refuses it because another caller is
// closing it, until its handle names no record. The packet is completed
// through an event of pIKstl, or by a polled flag when no event can be made.
void CloseOwnedSockets(IOM *pool, IInstance *instance, PFN_OBJECT_COMPARE owned,
                       PFN_CLOSE_OWNED_SOCKET closeSocket);
// Runs handler(pContext1, pContext2) on a kstl work-item thread. 0, code 5
// (facility 2030) without memory, or kstl's status when the work item cannot
// be made or scheduled (nothing is left behind then).
KSSTATUS ScheduleWorkItem(PFN_WORKITEM_HANDLER handler, PVOID pContext1, PVOID pContext2);
// The kstl routine behind ScheduleWorkItem: runs the call, then destroys the
// work item and frees the record.
void WorkerHandler(HANDLE hWorkItem, PVOID pItem);
// Adds O_NONBLOCK to the descriptor's status flags. 0, or code 1 (facility
// 2030) when either fcntl fails.
KSSTATUS MakeSocketNonBlocking(int descriptor);

// A pool of `size`-byte records from kstl's object manager: access level 0
// (a read-write lock per record), one hash list, one permanent block, and
// `release` as its delete routine. 0, or the object manager's status.
KSSTATUS CreateRecordPool(UINT32 size, UINT32 perBlock, PFN_OBJECT_ROUTINE release, IOM **ppPool);
// Releases a pool made by CreateRecordPool (NULL does nothing) and clears it.
void ReleaseRecordPool(IOM **ppPool);

// ---- transport broker -------------------------------------------------------

// An ITB instance: a record of the broker-instance pool whose user data is
// the interface itself.
typedef struct _BrokerInstance {
  const ITBVtbl *lpVtbl;
  UINT32 cReference;                          // atomic
  PFN_TRANNOTIFICATION pNotificationCallback; // under the record's lock
  // The rescan report during which a handler (of another instance) registered
  // this one, or 0; that report skips it. Under the report lock.
  UINT64 registeredInReport;
} BrokerInstance;

// One transport interface of the provider database, with its own pool of
// providers.
typedef struct _TranInterface {
  GUID interfaceId;
  IOM *pProviderHandle;
} TranInterface;

typedef struct _Provider {
  PLSktType sktType;
  UINT32 secAttribFlags;
  GUID providerClassId;
} Provider;

// One known network interface. Only the rescan touches `cycle`; the rest is
// set when the record is made and never changes.
typedef struct _NetInterface {
  UINT32 cycle; // the rescan that last saw it
  PLSockaddr netIfAddr;
  InterfaceInfo interfaceInfo;
} NetInterface;

// What a rescan read for one interface.
typedef struct _NetInterfaceInitData {
  UINT32 address; // network byte order
  UINT32 mask;    // network byte order
  BOOLEAN pointToPoint;
  UINT32 mtu;
  UINT32 speed;
  UINT32 hwAddrLen;
  UINT8 hwAddr[32];
} NetInterfaceInitData;

extern IOM *pBrokerInstancePool;
extern IOM *pTranInterfacePool;
extern IOM *pNetInterfacePool;
extern UINT32 netIfChangeCycle;         // the current rescan; atomic
extern HANDLE netChangeTimerHandle;     // under hBrokerInitMutex
extern UINT64 monitorNetChangeInterval; // microseconds; atomic
extern HANDLE hBrokerInitMutex;         // guards the timer's creation
extern HANDLE hBrokerReportMutex;       // the report lock (recursive)
extern UINT32 numBrokerInstanceObjects; // live records, atomic
extern UINT32 numTranInterfaceObjects;
extern UINT32 numProviderObjects;
extern UINT32 numNetInterfaceObjects;

// Broker start (step 4): the mutexes, the pools, the provider database, the
// factory, and one rescan. Undone in full on failure.
KSSTATUS InitTransportBroker();
// Undo after a failed module start: the timer, the pools, the mutexes.
void UnInitTransportBroker();
void InitBrokerOrvikInterface();
void InitBrokerDataBase();
// Adds one row of the provider database; failures are not reported.
KSSTATUS AddProviderInterface(const GUID *pIId, const PLSktType *pSktType, UINT32 secAttribFlags,
                              const GUID *pClassId);
// Makes sure the rescan timer exists and is scheduled.
void CheckTransportBrokerInitialization();
// One rescan of the system's IPv4 interfaces, reporting each new interface
// up and each vanished one down to every registered handler. Holds the
// report lock throughout; any thread (tests call it as "rescan now").
void Ip4NetIfChangeHandler();
// The rescan timer's routine: starts a thread that rescans and schedules
// the timer again.
void StartUpdateNetThread(HANDLE hTimer, PVOID pContext);
// Release routine of the network-interface pool.
void RelNetInterfaceObj(PVOID pUserData);

KSSTATUS BrokerFactoryCreateInstance(ORVIK_IClassFactory *This, ORVIK_IUnknown *pOuter,
                                     const GUID *pIId, void **ppInterface);
KSSTATUS BrokerQueryInterface(ITB *This, const GUID *pIId, void **ppInterface);
UINT32 BrokerAddRef(ITB *This);
UINT32 BrokerRelease(ITB *This);
KSSTATUS GetTransportProvider(ITB *This, const GUID *pIId, PLSktType *pSktType,
                              UINT32 secAttribFlags, GUID *pClassId);
KSSTATUS EnumTransportProviders(ITB *This, const GUID *pIId, HANDLE *pScan, GUID *pClassId,
                                PLSktType *pSktType, UINT32 *pFlags);
KSSTATUS RegTransportNotificationHandler(ITB *This, PFN_TRANNOTIFICATION handler);
void DeRegTransportNotificationHandler(ITB *This);
KSSTATUS GetNetworkInterfaceInfo(ITB *This, PLSockaddr *pAddress, InterfaceInfo *pInfo);
KSSTATUS EnumNetworkInterfaces(ITB *This, HANDLE *pScan, PLSockaddr *pAddress);

// ---- I/O event monitor -----------------------------------------------------------
//
// A monitor is a record of pIoEventMonitorPool with one thread and its own
// epoll instance; it watches at most 50 entries. Sockets of the transports
// embed a MonitorEntry, hand it to AddMonitorEntry, and get exactly one
// IO_SHUTDOWN call back once they are no longer watched.

// The event type handed to an entry's handler.
typedef enum _IO_EVENT_TYPES : UINT32 {
  READ_PENDING = 1,
  WRITE_PENDING = 2,
  EXCEPT_PENDING = 3,
  IO_SHUTDOWN = 4,
} IO_EVENT_TYPES;

// Bits of an entry's event mask: what it waits for.
enum : UINT32 {
  IO_EVENT_MASK_READ = 1,   // EPOLLIN
  IO_EVENT_MASK_WRITE = 2,  // EPOLLOUT
  IO_EVENT_MASK_EXCEPT = 4, // EPOLLPRI
};

struct _MonitorEntry;
// Runs on the monitor thread with one of the types 1 to 3; TRUE asks the
// monitor to stop watching the entry. Then, and after RemoveMonitorEntry or
// the deletion of the monitor, it is called once more with IO_SHUTDOWN (its
// result ignored), after which the monitor never touches the entry again.
typedef BOOLEAN (*PFN_IO_EVENT_HANDLER)(struct _MonitorEntry *pEntry, UINT32 eventType);

// Embedded in a transport's socket record. Before AddMonitorEntry the
// caller sets hSocket, eventMask and ioEventHandler, clears stopMonitoring,
// and takes a reference on its record that only the IO_SHUTDOWN call gives
// back.
typedef struct _MonitorEntry {
  LIST_ENTRY listEntry;     // on one of its monitor's two lists
  uintptr_t stopMonitoring; // atomic; set by RemoveMonitorEntry, cleared by the monitor
  int hSocket;              // the descriptor watched
  PFN_IO_EVENT_HANDLER ioEventHandler;
  // Changed only by the handler on the monitor thread or by code holding the
  // owning socket's lock, with atomic stores; the monitor reads it atomically
  // when it adds the descriptor again or rebuilds.
  UINT32 eventMask;
  // Watched by a monitor (handed over or waiting to be): set by
  // AddMonitorEntry, cleared when the monitor decides to deliver
  // IO_SHUTDOWN. Only under the monitor's lock.
  BOOLEAN attached;
} MonitorEntry;

// One monitor, a record of pIoEventMonitorPool. The record lock (exclusive)
// guards addMonitorEntryList, resetFds, numMonitorEntries and the entries'
// `attached`; the thread holds it only to take new entries and to decide
// whether to go on, never while it waits or calls handlers.
typedef struct _IoEventMonitor {
  HANDLE objHandle;               // its own handle in the pool; sockets keep it
  UINT32 numMonitorEntries;       // entries assigned (waiting or watched); atomic
  UINT32 maxMonitorEntries;       // 50
  int hWakeEvent;                 // eventfd that wakes the thread
  LIST_ENTRY monitorEntryList;    // watched entries; the thread's alone
  LIST_ENTRY addMonitorEntryList; // handed over, not yet taken; newest first
  BOOLEAN resetFds;               // an entry is to be removed
  UINT64 waitRounds;              // epoll_wait calls; atomic
  UINT64 waitTimeouts;            // of them, those that timed out; atomic
} IoEventMonitor;

extern IOM *pIoEventMonitorPool;
extern BOOLEAN shutdownIoEventMonitors; // atomic
extern UINT32 numIoEventMonitorObjects; // live monitors, atomic
extern UINT64 monitorShutdownWaitTime;  // microseconds, 1,000,000

// Service start (step 3): the monitor pool. 0, or code 5 (facility 2030)
// when the pool cannot be made.
KSSTATUS InitIOEvent();
// Service stop, only after a failed module start: asks every monitor to
// end, waits in 1-second steps until none is left, then half a second more,
// and releases the pool.
void UnInitIOEvent();
// Starts watching `pEntry` on the first monitor with room, making a new
// monitor (and its thread) when none has. 0 with the monitor's handle in
// *phMonitor; code 1 (facility 2030) once the service is shutting down; the
// object manager's or kstl's status when no monitor can be made (code 5 of
// 2030 when its event descriptor cannot).
KSSTATUS AddMonitorEntry(MonitorEntry *pEntry, HANDLE *phMonitor);
// Wakes the monitor after the caller changed an entry's eventMask. 0, or
// the object manager's status for a handle that names no monitor.
KSSTATUS MonitorEntryEventMaskChange(HANDLE hMonitor);
// Stops watching `pEntry`. Returns 0 once the handler has seen IO_SHUTDOWN,
// or at once when the monitor no longer holds the entry (its IO_SHUTDOWN is
// then on its way); the object manager's status, without waiting, for a
// handle that names no monitor. Never call it on a monitor thread (from a
// handler): it would wait for itself.
KSSTATUS RemoveMonitorEntry(MonitorEntry *pEntry, HANDLE hMonitor);

// ---- UDP transport ---------------------------------------------------------------

// One UDP socket, a record of pUdpSocketPool (5 per block, access level 0).
// The record lock (exclusive) guards every field but the receive buffer,
// which only the monitor thread and the release routine touch. The
// descriptor stays open until the record is freed, so an operation that
// holds a reference may use it with the lock released.
typedef struct _UdpSocket {
  HANDLE objHandle;           // its handle, given to the caller
  int hSocket;                // closed by the release routine
  MonitorEntry monitorEntry;  // mask 1 (read)
  HANDLE hIoEventMonitor;     // NULL when not watched
  IInstance *interfaceHandle; // the instance it was opened through
  PVOID pUserContext;
  PFN_RECVDATAGRAMCALLBACK pRecvCallback;
  PVOID pRecvBuffer; // paged memory, made on the first datagram
  UINT32 recvBufferSz;
  PLSockaddr localAddr;  // the bound address
  PLSockaddr remoteAddr; // the connected peer
  PLSockaddr fromAddr;   // the sender of the last datagram
  AsyncPkt *pClosePkt;   // completed with status 0 when the record is freed
  BOOLEAN closed;
  BOOLEAN connected;
} UdpSocket;

typedef struct _UdpSocketInitData {
  PVOID pContext;
  PFN_RECVDATAGRAMCALLBACK pCallbackProcedure;
  IInstance *interfaceHandle;
  int hSocket;
  const PLSockaddr *pLocal; // the address asked for, or NULL
} UdpSocketInitData;

extern IOM *pUdpSocketPool;

// ---- TCP transport ---------------------------------------------------------------

struct _TcpRecvBlock;

// One TCP socket, a record of pTcpSocketPool (5 per block, access level 0).
// The record lock (exclusive) guards every field; listenMutex (re-entrant)
// serialises accept handling with SetListenMode, CloseSocket and the making
// of pre-made sockets. Counters marked interlocked change without the lock.
//
// Descriptors: a descriptor that was connected or listening is never closed
// while the record lives. Ending a connection abortively (SO_LINGER 0) puts
// a placeholder socket in its place with dup2, which resets the connection
// at once and keeps the number reserved, so that a send or accept that let
// go of the lock meets the placeholder rather than another open's socket.
// The release routine closes whatever descriptor remains.
typedef struct _TcpSocket {
  UINT32 connectState;         // CONNECT_STATES
  UINT32 listenMode;           // 0 until SetListenMode
  UINT32 outstandingSendBytes; // queued, not yet completed
  UINT32 highSendThreshold;    // 0: none
  UINT32 lowSendThreshold;
  UINT32 recvWindow; // recorded only
  HANDLE objHandle;
  int hSocket; // -1 when none
  MonitorEntry monitorEntry;
  HANDLE hIoEventMonitor;           // NULL when not watched
  HANDLE listenMutex;               // NULL for pre-made sockets
  IOM *pTcpListenHandle;            // multi-listen: the pool of _TcpListen records
  struct _TcpSocket *pListenSocket; // pre-made socket: its listener (referenced)
  UINT32 numListenObjects;          // interlocked
  UINT32 preAllocateNumber;
  UINT32 maxActiveConnections; // 0xFFFF: no limit
  UINT32 activeConnections;    // interlocked
  PFN_CONNCALLBACK pConnCallback;
  IInstance *interfaceHandle;
  PVOID pUserContext;
  PFN_RECVCALLBACK pRecvCallback;
  PFN_DISCCALLBACK pDiscCallback;
  PLSockaddr localAddr;
  PLSockaddr remoteAddr;
  AsyncPkt *pConnectPkt;
  AsyncPkt *pDisconnectPkt;
  AsyncPkt *pClosePkt;
  LIST_ENTRY sendQueueHead; // _TcpSendTracking, oldest first
  struct _TcpRecvBlock *pRecvBlock;
  UINT32 recvBytesToConsume;
  UINT32 recvBytesTaken;
  BOOLEAN doNotLingerOnClose;
  BOOLEAN dynamicallyCreated;
  BOOLEAN buildDynamicSockets;
  BOOLEAN connectionCounted;
  BOOLEAN issueLowSendThresholdSignal;
  BOOLEAN disconnectIssued;
  BOOLEAN closed;
  BOOLEAN readPendingEventWhileConnecting;
  BOOLEAN sendServicing;      // a thread is serving the send queue
  BOOLEAN descriptorReleased; // the connection's socket was given up (placeholder in place)
} TcpSocket;

typedef struct _TcpRecvBlock {
  UINT32 bufferSize; // 1500
  UINT8 *pBuffer;    // buffer
  UINT8 buffer[1500];
} TcpRecvBlock;

typedef struct _TcpSendTracking {
  LIST_ENTRY listEntry;
  AsyncPkt *pAsyncPkt; // completed by the release routine when set
  UINT32 numBytesSent;
} TcpSendTracking;

typedef struct _TcpListen {
  TcpSocket *pSocket;       // referenced
  TcpSocket *pListenSocket; // referenced
  BOOLEAN deleteSocketObj;
} TcpListen;

typedef struct _TcpSocketInitData {
  PVOID pContext;
  PFN_RECVCALLBACK pCallbackProcedure;
  IInstance *interfaceHandle;
  int hSocket;
  HANDLE listenMutex;
  TcpSocket *pListenSocket;
  BOOLEAN doNotLingerOnClose;
  BOOLEAN dynamicallyCreated;
  const PLSockaddr *pLocal; // the bound address asked for, or NULL
} TcpSocketInitData;

extern IOM *pTcpSocketPool;
extern IOM *pTcpSendTrackingPool;
extern IOM *pTcpRecvBlockPool;
// The receive window recorded in new sockets: 8760, or a non-zero
// "TcpWindowSize" of "Client\Parameters" read at transport start.
extern UINT32 tcpRecvWindowSize;

// Reads "TcpWindowSize" into tcpRecvWindowSize; every failure keeps 8760.
void TcpReadConfiguration();
void RelTcpSocketObj(PVOID pUserData);
void RelTcpSendTrackingObj(PVOID pUserData);
void RelTcpRecvBlockObj(PVOID pUserData);
void RelTcpListenObj(PVOID pUserData);
BOOLEAN CompInterfaceTcpSocketObj(PVOID pUserData, PVOID pCompareData);
BOOLEAN TcpIoEventHandler(MonitorEntry *pEntry, UINT32 eventType);
void TcpListenThread(HANDLE hThread, PVOID pListener);
void AllocateDynSocket(TcpSocket *listener);

// ---- bad-address cache client ------------------------------------------------------

// The service-cost manager's cache, obtained once per process; published
// with release ordering under g_hModuleMutex, read with acquire.
extern struct IBadAddrCache *pBadAddrIf;
extern BOOLEAN attemptedInit; // under g_hModuleMutex
BOOLEAN BadAddressInitialized();
BOOLEAN BadAddress(PLSockaddr *address);
void AddToBadAddressCache(PLSockaddr *address);

// ---- test seams ---------------------------------------------------------------
// Set only by white-box tests; the shipped module never writes them.

// Called at the start of module-start steps 3 to 6 with the step number; a
// non-zero result fails that step with it.
extern KSSTATUS (*g_PortisStartupSeam)(int step);
// The next this many creations of the rescan thread fail as if kstl had
// refused them (atomic).
extern UINT32 g_PortisFailRescanThreads;

// Places inside a rescan where the pause seam is called.
enum PortisRescanPoint : int {
  PORTIS_RESCAN_RECORD_CREATED = 1, // a new record exists, not yet reported up
  PORTIS_RESCAN_BEFORE_DELETE = 2,  // a vanished record was reported down, not yet deleted
};
// Called at those places with the interface's address; it may block.
extern void (*g_PortisRescanPause)(int point, const PLSockaddr *pAddress);

// The monitors' wait: a monitor without entries ends after this many
// consecutive waits that timed out (5), each of at most monitorWaitTime
// milliseconds (5000). Both atomic; read at every wait.
extern UINT32 monitorIdleWaitCount;
extern UINT32 monitorWaitTime;
// The next this many epoll_create1 calls of the monitors fail (atomic).
extern UINT32 g_PortisFailEpollCreates;

// What a white-box test reads of one monitor.
typedef struct _IoEventMonitorView {
  HANDLE objHandle;
  UINT32 numMonitorEntries;
  UINT64 waitRounds;
  UINT64 waitTimeouts;
} IoEventMonitorView;
// Copies up to `max` views of the live monitors, in pool order, and returns
// how many there are.
UINT32 ViewIoEventMonitors(IoEventMonitorView *pViews, UINT32 max);

// Called by the UDP Send with the socket's handle after it let go of the
// socket's lock and before its system call.
extern void (*g_PortisUdpSendSeam)(HANDLE hSocket);

// Sends of the TCP transport that needed an array of I/O vectors (more than
// ten fragments); atomic.
extern UINT32 g_PortisTcpVectorAllocations;
// When non-zero, the next accept of a listen thread fails with this errno
// (the accepted connection, if any, is still taken afterwards); atomic.
extern int g_PortisTcpAcceptError;
// Times a listen thread waited after an accept found no descriptor or no
// memory; atomic.
extern UINT32 g_PortisTcpAcceptResourceWaits;

#endif // TOLVAR_PORTIS_INTERNAL_H
