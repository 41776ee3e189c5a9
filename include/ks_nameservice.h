// Name services: the name-space provider interface (`INSP`) with its query
// and result records, the DHCP driver (`IDHCP`), the simple name service
// (`ISNS`, `IIoctl`) and host-to-address resolution (`IHTA`).
//
// A result is one `NSPServiceInfo` built inside the caller's buffer, every
// pointer of it pointing into that buffer: the 120-byte head, the provider's
// class identifier, optionally the service class, the packed address entries
// (each 20 + SockaddrMax bytes) and a `NameDescriptor` followed by the name.
#ifndef TOLVAR_INCLUDE_KS_NAMESERVICE_H
#define TOLVAR_INCLUDE_KS_NAMESERVICE_H

#include "ks_component.h"
#include "ks_transport.h"

extern "C" {

// ---- records ----------------------------------------------------------------

// A counted name; the first three fields line up with STRING/UNICODE_STRING.
typedef struct _NameDescriptor {
  UINT16 nameLength; // bytes (UTF-16: characters x 2)
  UINT16 bufferSize; // bytes available at pName
  PVOID pName;       // not necessarily terminated
  UINT16 stringType; // 1 8-bit text, 2 UTF-16
  UINT16 nameFormat;
  UINT16 codePage;
  UINT16 countryCode;
} NameDescriptor;

enum : UINT16 {
  NAME_STRING_TYPE_8BIT = 1,
  NAME_STRING_TYPE_UTF16 = 2,
};

typedef struct _NSPVersion {
  UINT32 dwVersion;
  UINT32 ecHow; // COMP_EQUAL 0, COMP_NOTLESS 1
} NSPVersion;

enum : UINT32 {
  COMP_EQUAL = 0,
  COMP_NOTLESS = 1,
};

typedef struct _AFPROTOCOLS {
  UINT32 iAddressFamily;
  UINT32 iProtocol;
} AFPROTOCOLS;

typedef struct _NSAttributeInfo {
  NameDescriptor *pAttributeName;
  UINT32 valueType; // 1 opaque bytes, 2 UINT32, 3 string, 4 boolean
  UINT32 valueSize;
  PVOID pValue;
} NSAttributeInfo;

// Query, registration and result record. `size` must be 120.
typedef struct _NSPServiceInfo {
  UINT32 size;
  NameDescriptor *pDescServiceInstanceName;
  GUID *pServiceClassId;
  NSPVersion *pVersion;
  NameDescriptor *pDescComment;
  UINT32 nameSpace;
  GUID *pProviderId;
  NameDescriptor *pDescContext;
  UINT32 afProtocolCount;
  AFPROTOCOLS *pAfProtocols;
  NameDescriptor *pDescQueryString;
  UINT32 addrInfoCount;
  PVOID pAddrInfo; // packed address entries
  UINT32 outputFlags;
  UINT32 attributeCount;
  NSAttributeInfo *pAttributes;
} NSPServiceInfo;

typedef struct _NSClassInfo {
  NameDescriptor *pName;
  UINT32 nameSpace;
  UINT32 valueType;
  UINT32 valueSize;
  PVOID pValue;
} NSClassInfo;

// The value of a class-info entry of name space 11 or 12.
typedef struct _NSClassInfoValue {
  UINT32 dwSktType;
  UINT32 dwProtocol;
  UINT32 dwPort;
} NSClassInfoValue;

typedef struct _NSPServiceClassInfo {
  GUID *pServiceClassId;
  NameDescriptor *pDescServiceClassName;
  UINT32 classInfoCount;
  NSClassInfo *pClassInfos;
} _NSPServiceClassInfo, NSPServiceClassInfo;

// Names one provider for the simple name service; `status` is written back.
typedef struct _NSPPolicy {
  GUID *pProviderId;
  GUID *pInterfaceId;
  UINT32 nameSpace;
  UINT32 status;
} NSPPolicy;

// Name-space numbers.
enum : UINT32 {
  NS_ANY = 0,
  NS_SLP_GENERIC = 5,
  NS_DHCP_SERVERS = 6,
  NS_SLP_DIRECTORY = 9,
  NS_HOST_NAMES = 11,
  NS_HOST_NAMES_RESULT = 12,
};

// Control flags of a lookup.
enum : UINT32 {
  NSP_FLAG_NOT_SERVED = 0x0002,
  NSP_RETURN_NAME = 0x0010,
  NSP_RETURN_CLASS = 0x0020,
  NSP_RETURN_ADDRESSES = 0x0100,
  NSP_CACHE_ONLY = 0x4000,
  NSP_NETWORK = 0x8000,
};

// Service classes recognised by rule (see KsServiceClassId).
inline constexpr UINT32 NSP_TCP_PORT_CLASS = 0x00090000;     // | port
inline constexpr UINT32 NSP_UDP_PORT_CLASS = 0x000A0000;     // | port
inline constexpr UINT32 NSP_SERVICE_TYPE_CLASS = 0x000B0000; // | service type
inline constexpr GUID NSP_DIRECTORY_CLASS_ID = KsServiceClassId(0x000B0278);
inline constexpr GUID NSP_SERVER_CLASS_ID = KsServiceClassId(0x000B0004);

// ---- name-space provider (INSP) ---------------------------------------------

struct INSP;
typedef struct INSPVtbl {
  KSSTATUS (*QueryInterface)(struct INSP *This, const GUID *pIId, void **ppInterface);
  UINT32 (*AddRef)(struct INSP *This);
  UINT32 (*Release)(struct INSP *This);
  KSSTATUS(*NspLookupServiceBegin)
  (struct INSP *This, NSPServiceInfo *pQuery, NSPServiceClassInfo *pClassInfo, UINT32 controlFlags,
   HANDLE hEvent, HANDLE *phLookup);
  KSSTATUS(*NspLookupServiceNext)
  (struct INSP *This, HANDLE hLookup, UINT32 *pBufferSize, NSPServiceInfo *pResult);
  KSSTATUS (*NspLookupServiceEnd)(struct INSP *This, HANDLE hLookup);
  KSSTATUS(*NspSetService)
  (struct INSP *This, NSPServiceInfo *pRegister, NSPServiceClassInfo *pClassInfo, UINT32 operation,
   UINT32 controlFlags);
} INSPVtbl;

typedef struct INSP {
  const INSPVtbl *lpVtbl;
} INSP;

// ---- DHCP driver (IDHCP) ----------------------------------------------------

// status 0: one option (tag, data, length); status 2: the request is over.
// Return 0 to take the option, 2 to end the request at once.
typedef UINT32 (*DHCP_CALLBACK)(UINT32 status, UCHAR tag, PUCHAR pData, UINT32 length,
                                PVOID pContext);

struct IDHCP;
typedef struct IDHCPVtbl {
  KSSTATUS (*QueryInterface)(struct IDHCP *This, const GUID *pIId, void **ppInterface);
  UINT32 (*AddRef)(struct IDHCP *This);
  UINT32 (*Release)(struct IDHCP *This);
  KSSTATUS(*GetDhcpInfo)
  (struct IDHCP *This, UCHAR *pOptionCodes, UINT8 count, PLSockaddr *pInterfaceAddress,
   DHCP_CALLBACK callback, PVOID pContext, HANDLE *phRequest);
  KSSTATUS (*CancelGetDhcpInfo)(struct IDHCP *This, HANDLE hRequest);
} IDHCPVtbl;

typedef struct IDHCP {
  const IDHCPVtbl *lpVtbl;
} IDHCP;

// ---- simple name service (ISNS, IIoctl) -------------------------------------

// policyCount 0xFFFFFFFF asks for the registry policies.
inline constexpr UINT32 SNS_REGISTRY_POLICIES = 0xFFFFFFFF;

struct ISNS;
typedef struct ISNSVtbl {
  KSSTATUS (*QueryInterface)(struct ISNS *This, const GUID *pIId, void **ppInterface);
  UINT32 (*AddRef)(struct ISNS *This);
  UINT32 (*Release)(struct ISNS *This);
  KSSTATUS(*SnsLookupServiceBegin)
  (struct ISNS *This, UINT32 policyCount, NSPPolicy *pPolicy, NSPServiceInfo *pQuery,
   NSPServiceClassInfo *pClassInfo, UINT32 controlFlags, HANDLE *phLookup);
  KSSTATUS(*SnsLookupServiceNext)
  (struct ISNS *This, HANDLE hLookup, UINT32 relativeTimeout, UINT32 *pBufferSize,
   NSPServiceInfo *pResult);
  KSSTATUS(*SnsLookupServiceEnd)
  (struct ISNS *This, HANDLE hLookup, UINT32 policyCount, NSPPolicy *pPolicy);
  KSSTATUS(*SnsSetService)
  (struct ISNS *This, UINT32 policyCount, NSPPolicy *pPolicy, NSPServiceInfo *pRegister,
   NSPServiceClassInfo *pClassInfo, UINT32 operation, UINT32 controlFlags);
} ISNSVtbl;

typedef struct ISNS {
  const ISNSVtbl *lpVtbl;
} ISNS;

typedef enum _SNS_IOCTL_METHODS : UINT32 {
  METHOD_ID_SNS_LOOKUP_SERVICE_BEGIN = 1,
  METHOD_ID_SNS_LOOKUP_SERVICE_NEXT = 2,
  METHOD_ID_SNS_LOOKUP_SERVICE_END = 3,
  METHOD_ID_SNS_SET_SERVICE = 4,
  METHOD_ID_SNS_LOOKUP_SERVICE_BEGIN_2 = 5,
  METHOD_ID_SNS_LOOKUP_SERVICE_NEXT_2 = 6,
  METHOD_ID_SNS_LOOKUP_SERVICE_END_2 = 7,
} SNS_IOCTL_METHODS;

// Head of every control block; the result is written into `status`.
typedef struct _IoctlControl {
  PVOID pThis;
  UINT32 methodId;
  SCHANDLE hSC; // not read
  KSSTATUS status;
} IoctlControl;

typedef struct _KsSnsLookupServiceBegin_ {
  IoctlControl control;
  UINT32 policyCount;
  NSPPolicy *pPolicy;
  NSPServiceInfo *pNSPQuerySet;
  NSPServiceClassInfo *pServiceClassInfo;
  UINT32 controlFlags;
  HANDLE *pHandle;
} KsSnsLookupServiceBegin;

typedef struct _KsSnsLookupServiceNext_ {
  IoctlControl control;
  HANDLE handle;
  UINT32 relativeTimeout;
  UINT32 *pBufferSize;
  NSPServiceInfo *pNSPResultSet;
} KsSnsLookupServiceNext;

typedef struct _KsSnsLookupServiceEnd_ {
  IoctlControl control;
  HANDLE handle;
  UINT32 policyCount;
  NSPPolicy *pPolicy;
} KsSnsLookupServiceEnd;

typedef struct _KsSnsSetService_ {
  IoctlControl control;
  UINT32 policyCount;
  NSPPolicy *pPolicy;
  NSPServiceInfo *pNSPRegisterSet;
  NSPServiceClassInfo *pServiceClassInfo;
  UINT32 operation;
  UINT32 controlFlags;
} KsSnsSetService;

struct IIoctl;
typedef struct IIoctlVtbl {
  KSSTATUS (*QueryInterface)(struct IIoctl *This, const GUID *pIId, void **ppInterface);
  UINT32 (*AddRef)(struct IIoctl *This);
  UINT32 (*Release)(struct IIoctl *This);
  KSSTATUS (*SnsIoctlDispatch)(struct IIoctl *This, IoctlControl *pControl);
} IIoctlVtbl;

typedef struct IIoctl {
  const IIoctlVtbl *lpVtbl;
} IIoctl;

// ---- host-to-address resolution (IHTA) --------------------------------------

typedef enum _ServiceClass : UINT32 {
  UNKNOWN_CLASS = 0,
  DIRECTORY_CLASS = 1,
  SERVER_CLASS = 2,
} ServiceClass;

struct IHTA;
typedef struct IHTAVtbl {
  KSSTATUS (*QueryInterface)(struct IHTA *This, const GUID *pIId, void **ppInterface);
  UINT32 (*AddRef)(struct IHTA *This);
  UINT32 (*Release)(struct IHTA *This);
  // *pAddressCount: capacity in entries on entry, entries written on return.
  KSSTATUS(*SnsHostToAddress)
  (struct IHTA *This, UINT32 policyCount, NSPPolicy *pPolicy, UINT32 serviceClass,
   NameDescriptor *pHost, UINT32 relativeMaximumTimeout, UINT32 *pAddressCount,
   PLSockaddr *pSockAddr);
} IHTAVtbl;

typedef struct IHTA {
  const IHTAVtbl *lpVtbl;
} IHTA;

} // extern "C"

// ---- layout checks ----------------------------------------------------------

static_assert(sizeof(NameDescriptor) == 24);
static_assert(offsetof(NameDescriptor, nameLength) == 0);
static_assert(offsetof(NameDescriptor, bufferSize) == 2);
static_assert(offsetof(NameDescriptor, pName) == 8);
static_assert(offsetof(NameDescriptor, stringType) == 16);
static_assert(offsetof(NameDescriptor, nameFormat) == 18);
static_assert(offsetof(NameDescriptor, codePage) == 20);
static_assert(offsetof(NameDescriptor, countryCode) == 22);
static_assert(sizeof(NSPServiceInfo) == 120);
static_assert(offsetof(NSPServiceInfo, size) == 0);
static_assert(offsetof(NSPServiceInfo, pDescServiceInstanceName) == 8);
static_assert(offsetof(NSPServiceInfo, pServiceClassId) == 16);
static_assert(offsetof(NSPServiceInfo, pVersion) == 24);
static_assert(offsetof(NSPServiceInfo, pDescComment) == 32);
static_assert(offsetof(NSPServiceInfo, nameSpace) == 40);
static_assert(offsetof(NSPServiceInfo, pProviderId) == 48);
static_assert(offsetof(NSPServiceInfo, pDescContext) == 56);
static_assert(offsetof(NSPServiceInfo, afProtocolCount) == 64);
static_assert(offsetof(NSPServiceInfo, pAfProtocols) == 72);
static_assert(offsetof(NSPServiceInfo, pDescQueryString) == 80);
static_assert(offsetof(NSPServiceInfo, addrInfoCount) == 88);
static_assert(offsetof(NSPServiceInfo, pAddrInfo) == 96);
static_assert(offsetof(NSPServiceInfo, outputFlags) == 104);
static_assert(offsetof(NSPServiceInfo, attributeCount) == 108);
static_assert(offsetof(NSPServiceInfo, pAttributes) == 112);
static_assert(sizeof(AFPROTOCOLS) == 8);
static_assert(sizeof(NSPPolicy) == 24);
static_assert(offsetof(NSPPolicy, nameSpace) == 16);
static_assert(offsetof(NSPPolicy, status) == 20);
static_assert(sizeof(NSPServiceClassInfo) == 32);
static_assert(sizeof(NSClassInfoValue) == 12);
static_assert(sizeof(IoctlControl) == 40);
static_assert(offsetof(IoctlControl, methodId) == 8);
static_assert(offsetof(IoctlControl, hSC) == 16);
static_assert(offsetof(IoctlControl, status) == 32);

static_assert(sizeof(INSPVtbl) == 7 * 8);
KS_ASSERT_SLOT(INSPVtbl, NspLookupServiceBegin, 3);
KS_ASSERT_SLOT(INSPVtbl, NspLookupServiceNext, 4);
KS_ASSERT_SLOT(INSPVtbl, NspLookupServiceEnd, 5);
KS_ASSERT_SLOT(INSPVtbl, NspSetService, 6);
static_assert(sizeof(IDHCPVtbl) == 5 * 8);
KS_ASSERT_SLOT(IDHCPVtbl, GetDhcpInfo, 3);
KS_ASSERT_SLOT(IDHCPVtbl, CancelGetDhcpInfo, 4);
static_assert(sizeof(ISNSVtbl) == 7 * 8);
KS_ASSERT_SLOT(ISNSVtbl, SnsLookupServiceBegin, 3);
KS_ASSERT_SLOT(ISNSVtbl, SnsLookupServiceNext, 4);
KS_ASSERT_SLOT(ISNSVtbl, SnsLookupServiceEnd, 5);
KS_ASSERT_SLOT(ISNSVtbl, SnsSetService, 6);
static_assert(sizeof(IIoctlVtbl) == 4 * 8);
KS_ASSERT_SLOT(IIoctlVtbl, SnsIoctlDispatch, 3);
static_assert(sizeof(IHTAVtbl) == 4 * 8);
KS_ASSERT_SLOT(IHTAVtbl, SnsHostToAddress, 3);

#endif // TOLVAR_INCLUDE_KS_NAMESERVICE_H
