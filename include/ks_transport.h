// Transport records and interfaces of `portis`, shared with its callers.
//
// Transport addresses (`PLSockaddr`) are handed between plug-ins and packed
// into name-service results, so their layout is fixed. Ports and IPv4
// addresses inside them are in network byte order.
#ifndef TOLVAR_INCLUDE_KS_TRANSPORT_H
#define TOLVAR_INCLUDE_KS_TRANSPORT_H

#include "ks_component.h"

extern "C" {

// ---- addresses and interfaces -----------------------------------------------

// A socket kind, numbered as in the Windows socket interface: family 2 IPv4
// (6 IPX), type 1 stream and 2 datagram, protocol 6 TCP and 17 UDP.
typedef struct _PLSktType {
  INT32 Family;
  INT32 Type;
  INT32 Protocol;
} PLSktType;

typedef struct _PLSockaddrStd {
  UINT16 sa_family;
  UINT8 sa_data[14];
} PLSockaddrStd;

typedef struct _PLSockaddrIn {
  INT16 sin_family;
  UINT16 sin_port;   // network byte order
  UINT8 sin_addr[4]; // network byte order
  UINT8 sin_zero[8];
} PLSockaddrIn;

typedef struct _PLSockaddrIn6 {
  INT16 sin6_family;
  UINT16 sin6_port;
  UINT32 sin6_flowinfo;
  UINT8 sin6_addr[16];
} PLSockaddrIn6;

typedef struct _PLSockaddrIpx {
  UINT16 sa_family;
  UINT8 sa_netnum[4];
  UINT8 sa_nodenum[6];
  UINT16 sa_socket;
} PLSockaddrIpx;

typedef struct _ATM_ADDRESS {
  UINT32 AddressType;
  UINT32 NumofDigits;
  UINT8 Addr[20];
} ATM_ADDRESS;

// The socket address of a transport address; every member starts at byte 0.
typedef union _StdSockaddr {
  UINT8 Default[32];
  UINT16 Af; // address family of whichever member is in use
  PLSockaddrStd Std;
  PLSockaddrIn Ip4;
  PLSockaddrIn6 Ip6;
  PLSockaddrIpx Ipx;
  ATM_ADDRESS Atm;
} StdSockaddr;

// A transport address (52 bytes). The transports of this system use only the
// IPv4 form: Sock {2, 1, 6} or {2, 2, 17}, SockaddrLen 16, Af 2.
typedef struct _PLSockaddr {
  PLSktType Sock;
  INT32 SockaddrMax; // bytes of Sockaddr present
  INT32 SockaddrLen; // bytes of Sockaddr in use
  StdSockaddr Sockaddr;
} PLSockaddr;

typedef struct _Ip4IfInfo {
  UINT32 netMask; // network byte order
  UINT32 maxTransmittionUnit;
  UINT32 speed; // always 0
  UINT32 hardwareAddrLength;
  UINT8 hardwareAddr[32];
  BOOLEAN pointToPoint;
} Ip4IfInfo;

// What the broker knows about a network interface.
typedef union _InterfaceInfo {
  Ip4IfInfo Ip4IfInfo;
} InterfaceInfo;

typedef enum _TRANSPORT_NOTIFICATION_CODES : UINT32 {
  CTL_IF_UP_NOTIFICATION_CODE = 1,
  CTL_IF_DN_NOTIFICATION_CODE = 2,
} TRANSPORT_NOTIFICATION_CODES;

// The address belongs to the broker and is valid only during the call.
typedef union _NotificationInfo {
  struct {
    PLSockaddr *pInterfaceAddress;
  } IFUpInfo;
  struct {
    PLSockaddr *pInterfaceAddress;
  } IFDownInfo;
} NotificationInfo;

typedef void (*PFN_TRANNOTIFICATION)(UINT32 code, NotificationInfo *pInfo);

// ---- asynchronous packets ---------------------------------------------------

// One buffer fragment: the data are `byteCount` bytes at pBuffer + byteOffset.
typedef struct _FragEntry {
  LIST_ENTRY listEntry;
  UINT32 flags; // not read
  PVOID pBuffer;
  UINT32 byteOffset;
  UINT32 byteCount;
} FragEntry;

typedef enum _COMPLETION_TYPES : UINT32 {
  CTL_CALLBACK_COMPLETION_TYPE = 0,
  CTL_SIGNAL_EVENT_COMPLETION_TYPE = 1,
} COMPLETION_TYPES;

struct _AsyncPkt;
typedef void (*PFN_COMPCALLBACK)(struct _AsyncPkt *pPkt);

// How a packet is completed: signal `event` (type 1) or call the routine with
// the packet (type 0).
typedef struct _CompEntry {
  LIST_ENTRY listEntry;
  UINT32 completionType;
  union {
    HANDLE event;
    PFN_COMPCALLBACK pCallbackProcedure;
  };
} CompEntry;

// An asynchronous request. The caller owns it and keeps it alive until it
// has been completed.
typedef struct _AsyncPkt {
  LIST_ENTRY list;       // free for the caller
  LIST_ENTRY attribList; // not used by the transports
  LIST_ENTRY compList;   // CompEntry records; only the first is used
  LIST_ENTRY fragList;   // FragEntry records in data order
  KSSTATUS status;
  UINT32 flags;
  UINT32 bytesToTransfer;
  UINT32 bytesTransferred;
} AsyncPkt;

// The transports' "pending" answer: the result comes through the packet.
inline constexpr KSSTATUS KS_TRANSPORT_PENDING = 14;

// ---- transport broker (ITB) -------------------------------------------------

struct ITB;
typedef struct ITBVtbl {
  KSSTATUS (*QueryInterface)(struct ITB *This, const GUID *pIId, void **ppInterface);
  UINT32 (*AddRef)(struct ITB *This);
  UINT32 (*Release)(struct ITB *This);
  KSSTATUS(*GetTransportProvider)
  (struct ITB *This, const GUID *pIId, PLSktType *pSktType, UINT32 secAttribFlags, GUID *pClassId);
  KSSTATUS(*EnumTransportProviders)
  (struct ITB *This, const GUID *pIId, HANDLE *pScan, GUID *pClassId, PLSktType *pSktType,
   UINT32 *pFlags);
  KSSTATUS (*RegTransportNotificationHandler)(struct ITB *This, PFN_TRANNOTIFICATION handler);
  void (*DeRegTransportNotificationHandler)(struct ITB *This);
  KSSTATUS (*GetNetworkInterfaceInfo)(struct ITB *This, PLSockaddr *pAddress, InterfaceInfo *pInfo);
  KSSTATUS (*EnumNetworkInterfaces)(struct ITB *This, HANDLE *pScan, PLSockaddr *pAddress);
} ITBVtbl;

typedef struct ITB {
  const ITBVtbl *lpVtbl;
} ITB;

// ---- TCP connection transport (I_CONNECTION_TP) -----------------------------

typedef enum _CONNECT_STATES : UINT32 {
  NOT_CONNECTED = 0,
  LISTENING = 1,
  CONNECT_PENDING = 2,
  CONNECTED = 3,
  DISCONNECTING = 4,
  DISCONNECTED = 5,
  ABORTING = 6,
  TERMINATED = 7,
} CONNECT_STATES;

typedef enum _LISTEN_MODES : UINT32 {
  CTL_SINGLE_LISTEN_MODE = 1,
  CTL_MULTI_LISTEN_MODE = 2,
} LISTEN_MODES;

typedef enum _CONNECTION_ORIENTED_CONTROL_CODES : UINT32 {
  CTL_SET_TCP_RECV_WINDOW_CONTROL_CODE = 1,
  CTL_SET_SEND_QUEUE_THRESHOLDS_CONTROL_CODE = 2,
  CTL_SEC_SET_AUTHEN_PEER_CONTROL_CODE = 3,
  CTL_SEC_GET_PEER_CERT_CONTROL_CODE = 4,
  CTL_SEC_SET_CERT_MAPPING_CONTROL_CODE = 5,
  CTL_SEC_SET_LOCAL_AUTHEN_MATERIALS_CONTROL_CODE = 6,
  CTL_SEC_SET_PRE_LOGOUT_HANDLER_CONTROL_CODE = 7,
  CTL_SEC_GET_CLIENT_SECURITY_CONTEXT_CONTROL_CODE = 8,
} CONNECTION_ORIENTED_CONTROL_CODES;

typedef struct _Set_tcp_recv_window {
  UINT32 windowSize;
} Set_tcp_recv_window;

typedef struct _Set_send_queue_thresholds {
  UINT32 highThreshold;
  UINT32 lowThreshold;
} Set_send_queue_thresholds;

// Data have arrived: set *pConsumed to the bytes taken.
typedef void (*PFN_RECVCALLBACK)(PVOID pContext, UINT32 flags, UINT32 length, PVOID pData,
                                 UINT32 *pConsumed);
// The connection has ended: reason 1 orderly close by the peer, 2 otherwise.
typedef void (*PFN_DISCCALLBACK)(PVOID pContext, UINT32 reason);
// A connection was accepted; 0 takes it and fills the three outs.
typedef KSSTATUS (*PFN_CONNCALLBACK)(PVOID pListenContext, PLSockaddr *pRemote, HANDLE hNewSocket,
                                     void **ppContext, PFN_DISCCALLBACK *pDiscCallback,
                                     AsyncPkt **ppConnectPkt);

struct I_CONNECTION_TP;
typedef struct I_CONNECTION_TPVtbl {
  KSSTATUS (*QueryInterface)(struct I_CONNECTION_TP *This, const GUID *pIId, void **ppInterface);
  UINT32 (*AddRef)(struct I_CONNECTION_TP *This);
  UINT32 (*Release)(struct I_CONNECTION_TP *This);
  KSSTATUS(*OpenSocket)
  (struct I_CONNECTION_TP *This, SCHANDLE hSC, PVOID pContext, PFN_RECVCALLBACK pRecvCallback,
   PLSockaddr *pLocal, UINT32 openFlags, HANDLE *phSocket);
  KSSTATUS (*CloseSocket)(struct I_CONNECTION_TP *This, HANDLE hSocket, AsyncPkt *pPkt);
  KSSTATUS(*Connect)
  (struct I_CONNECTION_TP *This, HANDLE hSocket, PLSockaddr *pRemote, UINT32 connectFlags,
   AsyncPkt *pPkt, PFN_DISCCALLBACK pDiscCallback);
  KSSTATUS(*SetListenMode)
  (struct I_CONNECTION_TP *This, HANDLE hSocket, UINT32 listenMode, UINT32 preAllocNumber,
   UINT32 maxConnections, PFN_CONNCALLBACK pConnCallback);
  KSSTATUS (*Recv)(struct I_CONNECTION_TP *This, HANDLE hSocket, AsyncPkt *pPkt);
  KSSTATUS (*Send)(struct I_CONNECTION_TP *This, HANDLE hSocket, UINT32 sendFlags, AsyncPkt *pPkt);
  KSSTATUS(*Disconnect)
  (struct I_CONNECTION_TP *This, HANDLE hSocket, UINT32 discFlags, AsyncPkt *pPkt);
  KSSTATUS(*GetLocalAddress)
  (struct I_CONNECTION_TP *This, HANDLE hSocket, PLSockaddr *pAddress, UINT32 *pLength);
  KSSTATUS(*GetRemoteAddress)
  (struct I_CONNECTION_TP *This, HANDLE hSocket, PLSockaddr *pAddress, UINT32 *pLength);
  KSSTATUS(*Control)
  (struct I_CONNECTION_TP *This, HANDLE hSocket, UINT32 code, PVOID pInput, UINT32 inputLength,
   PVOID pOutput, UINT32 *pOutputLength);
} I_CONNECTION_TPVtbl;

typedef struct I_CONNECTION_TP {
  const I_CONNECTION_TPVtbl *lpVtbl;
} I_CONNECTION_TP;

// ---- UDP datagram transport (I_CONNECTIONLESS_TP) ---------------------------
//
// Sockets are named by handles (the upper 32 bits of the HANDLE are 0) and
// belong to the instance they were opened through; its last Release closes
// them and waits until each is gone. An IPv4 UDP address below is a
// PLSockaddr with Sock {2, 2, 17}, SockaddrLen 16 and Af 2. Statuses are of
// facility 2029 unless noted; "closed" means CloseSocket has been called.
//   OpenSocket(context, callback, local or NULL, flags, out): bound to `local`
//     (else any address, a system port); flag 1 sets SO_REUSEADDR; 0.
//     Code 4: NULL callback or out, local not an IPv4 UDP address; code 5
//     (2030): no socket or record; code 24 (2030): the bind failed. A socket
//     that no monitor can watch is still returned: it sends, but never
//     receives.
//   CloseSocket(h, pkt): 14; the packet completes with status 0 when the
//     socket is gone (possibly before the call returns). Code 4: packet
//     without completion entry, no such or closed socket.
//   Connect(h, remote) / Disconnect(h): only set or clear the default
//     destination, which is then also the only sender heard; 0, or code 4.
//   Send(h, to, pkt): one datagram of the fragments, up to bytesToTransfer
//     bytes, to `remoteAddr` when connected (`to` ignored), else to `to`.
//     14 with the packet already completed (status 0, bytesTransferred);
//     code 4 for a packet without completion entry or fragment list, no such
//     or closed socket, or a missing or bad `to`; code 1 when the system
//     refused the send (EAGAIN included) and code 5 (2030) without memory
//     for more than 10 fragments: the packet is not completed then.
//   GetLocalAddress(h, out, length): the first 36 bytes of the bound address
//     (the system's port and address when either was 0); 0. Code 4: NULL
//     length, no such or closed socket; code 7 with *length 36 for a length
//     of 0 or a NULL address; code 7 (2030) with *length 36 for 1 to 35.
//   Control(h, code, ...): 1 joins and 2 leaves the group of the input's
//     IPv4 UDP address on the socket's local address (a wildcard socket
//     needs a route to the group); 0, code 4 (short input, bad address, no
//     such or closed socket) or code 1 (the system refused). 3 reports
//     UseUnboundSocketsToRecv TRUE (groups reach sockets bound to the
//     wildcard) when *outputLength is 1 and an output record is given (0),
//     else code 7; *outputLength becomes 1; no length pointer gives code 4.
//     Other codes give code 4.
// Threads: any thread may call; the receive callback runs on a monitor
// thread holding the socket's lock, so it must not call operations of its
// own socket (Send included) nor close it.

typedef enum _CONNECTIONLESS_CONTROL_CODES : UINT32 {
  CTL_JOIN_IP_MULTICAST_GROUP_CONTROL_CODE = 1,
  CTL_LEAVE_IP_MULTICAST_GROUP_CONTROL_CODE = 2,
  CTL_GET_IP_MULTICAST_INFO_CONTROL_CODE = 3,
} CONNECTIONLESS_CONTROL_CODES;

typedef struct _Join_ip_multicast_group {
  PLSockaddr *pMulticastAddress;
  UINT8 multicastRadius;
} Join_ip_multicast_group;

typedef struct _Leave_ip_multicast_group {
  PLSockaddr *pMulticastAddress;
} Leave_ip_multicast_group;

typedef struct _Get_ip_multicast_info {
  BOOLEAN UseUnboundSocketsToRecv;
} Get_ip_multicast_info;

// One datagram arrived; data and address are valid only during the call.
typedef void (*PFN_RECVDATAGRAMCALLBACK)(PVOID pContext, PLSockaddr *pFrom, UINT32 flags,
                                         UINT32 length, PVOID pData);

struct I_CONNECTIONLESS_TP;
typedef struct I_CONNECTIONLESS_TPVtbl {
  KSSTATUS(*QueryInterface)
  (struct I_CONNECTIONLESS_TP *This, const GUID *pIId, void **ppInterface);
  UINT32 (*AddRef)(struct I_CONNECTIONLESS_TP *This);
  UINT32 (*Release)(struct I_CONNECTIONLESS_TP *This);
  KSSTATUS(*OpenSocket)
  (struct I_CONNECTIONLESS_TP *This, PVOID pContext, PFN_RECVDATAGRAMCALLBACK pRecvCallback,
   PLSockaddr *pLocal, UINT32 openFlags, HANDLE *phSocket);
  KSSTATUS (*CloseSocket)(struct I_CONNECTIONLESS_TP *This, HANDLE hSocket, AsyncPkt *pPkt);
  KSSTATUS (*Connect)(struct I_CONNECTIONLESS_TP *This, HANDLE hSocket, PLSockaddr *pRemote);
  KSSTATUS(*Send)
  (struct I_CONNECTIONLESS_TP *This, HANDLE hSocket, PLSockaddr *pTo, AsyncPkt *pPkt);
  KSSTATUS (*Disconnect)(struct I_CONNECTIONLESS_TP *This, HANDLE hSocket);
  KSSTATUS(*GetLocalAddress)
  (struct I_CONNECTIONLESS_TP *This, HANDLE hSocket, PLSockaddr *pAddress, UINT32 *pLength);
  KSSTATUS(*Control)
  (struct I_CONNECTIONLESS_TP *This, HANDLE hSocket, UINT32 code, PVOID pInput, UINT32 inputLength,
   PVOID pOutput, UINT32 *pOutputLength);
} I_CONNECTIONLESS_TPVtbl;

typedef struct I_CONNECTIONLESS_TP {
  const I_CONNECTIONLESS_TPVtbl *lpVtbl;
} I_CONNECTIONLESS_TP;

} // extern "C"

// ---- layout checks ----------------------------------------------------------

static_assert(sizeof(PLSktType) == 12);
static_assert(offsetof(PLSktType, Family) == 0);
static_assert(offsetof(PLSktType, Type) == 4);
static_assert(offsetof(PLSktType, Protocol) == 8);
static_assert(sizeof(StdSockaddr) == 32);
static_assert(offsetof(PLSockaddrIn, sin_port) == 2);
static_assert(offsetof(PLSockaddrIn, sin_addr) == 4);
static_assert(sizeof(PLSockaddrIn) == 16);
static_assert(sizeof(PLSockaddr) == 52);
static_assert(offsetof(PLSockaddr, Sock) == 0);
static_assert(offsetof(PLSockaddr, SockaddrMax) == 12);
static_assert(offsetof(PLSockaddr, SockaddrLen) == 16);
static_assert(offsetof(PLSockaddr, Sockaddr) == 20);
static_assert(offsetof(Ip4IfInfo, hardwareAddr) == 16);
static_assert(offsetof(Ip4IfInfo, pointToPoint) == 48);
static_assert(sizeof(NotificationInfo) == 8);
static_assert(offsetof(FragEntry, flags) == 16);
static_assert(offsetof(FragEntry, pBuffer) == 24);
static_assert(offsetof(FragEntry, byteOffset) == 32);
static_assert(offsetof(FragEntry, byteCount) == 36);
static_assert(sizeof(CompEntry) == 32);
static_assert(offsetof(CompEntry, completionType) == 16);
static_assert(offsetof(CompEntry, event) == 24);
static_assert(offsetof(CompEntry, pCallbackProcedure) == 24);
static_assert(sizeof(AsyncPkt) == 80);
static_assert(offsetof(AsyncPkt, compList) == 32);
static_assert(offsetof(AsyncPkt, fragList) == 48);
static_assert(offsetof(AsyncPkt, status) == 64);
static_assert(offsetof(AsyncPkt, flags) == 68);
static_assert(offsetof(AsyncPkt, bytesToTransfer) == 72);
static_assert(offsetof(AsyncPkt, bytesTransferred) == 76);

static_assert(sizeof(ITBVtbl) == 9 * 8);
KS_ASSERT_SLOT(ITBVtbl, QueryInterface, 0);
KS_ASSERT_SLOT(ITBVtbl, AddRef, 1);
KS_ASSERT_SLOT(ITBVtbl, Release, 2);
KS_ASSERT_SLOT(ITBVtbl, GetTransportProvider, 3);
KS_ASSERT_SLOT(ITBVtbl, EnumTransportProviders, 4);
KS_ASSERT_SLOT(ITBVtbl, RegTransportNotificationHandler, 5);
KS_ASSERT_SLOT(ITBVtbl, DeRegTransportNotificationHandler, 6);
KS_ASSERT_SLOT(ITBVtbl, GetNetworkInterfaceInfo, 7);
KS_ASSERT_SLOT(ITBVtbl, EnumNetworkInterfaces, 8);

static_assert(sizeof(I_CONNECTION_TPVtbl) == 13 * 8);
KS_ASSERT_SLOT(I_CONNECTION_TPVtbl, OpenSocket, 3);
KS_ASSERT_SLOT(I_CONNECTION_TPVtbl, CloseSocket, 4);
KS_ASSERT_SLOT(I_CONNECTION_TPVtbl, Connect, 5);
KS_ASSERT_SLOT(I_CONNECTION_TPVtbl, SetListenMode, 6);
KS_ASSERT_SLOT(I_CONNECTION_TPVtbl, Recv, 7);
KS_ASSERT_SLOT(I_CONNECTION_TPVtbl, Send, 8);
KS_ASSERT_SLOT(I_CONNECTION_TPVtbl, Disconnect, 9);
KS_ASSERT_SLOT(I_CONNECTION_TPVtbl, GetLocalAddress, 10);
KS_ASSERT_SLOT(I_CONNECTION_TPVtbl, GetRemoteAddress, 11);
KS_ASSERT_SLOT(I_CONNECTION_TPVtbl, Control, 12);

static_assert(sizeof(I_CONNECTIONLESS_TPVtbl) == 10 * 8);
KS_ASSERT_SLOT(I_CONNECTIONLESS_TPVtbl, OpenSocket, 3);
KS_ASSERT_SLOT(I_CONNECTIONLESS_TPVtbl, CloseSocket, 4);
KS_ASSERT_SLOT(I_CONNECTIONLESS_TPVtbl, Connect, 5);
KS_ASSERT_SLOT(I_CONNECTIONLESS_TPVtbl, Send, 6);
KS_ASSERT_SLOT(I_CONNECTIONLESS_TPVtbl, Disconnect, 7);
KS_ASSERT_SLOT(I_CONNECTIONLESS_TPVtbl, GetLocalAddress, 8);
KS_ASSERT_SLOT(I_CONNECTIONLESS_TPVtbl, Control, 9);

#endif // TOLVAR_INCLUDE_KS_TRANSPORT_H
