// Base types and status words shared by every plug-in, the registry code and
// the component manager.
//
// Everything here crosses shared-object boundaries: the records are
// standard-layout C records whose sizes are checked below, so two
// deliverables built at different times still agree on them. The header is
// C++17 (it uses constexpr functions and inline variables); the records and
// function types have C linkage.
//
// Status words (`KSSTATUS`): an unsigned 32-bit word,
//   severity (bits 31-30) << 30 | facility (bits 29-16) << 16 | code (15-0).
// 0 is success; a call failed exactly when `status >> 30 == 3`. Failure words
// are normally made by `KsStatusBuild_log` (ks_component.h), which also
// reports them; `KsStatusMake` below makes the same word without a report,
// for the few words that a miss must not report as a failure.
#ifndef TOLVAR_INCLUDE_KS_BASE_H
#define TOLVAR_INCLUDE_KS_BASE_H

#include <cstddef>
#include <cstdint>

extern "C" {

// ---- scalar types -----------------------------------------------------------

typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
typedef uint64_t UINT64;
typedef int8_t INT8;
typedef int16_t INT16;
typedef int32_t INT32;
typedef int64_t INT64;
typedef unsigned char UCHAR;
typedef char CHAR;
typedef UINT8 BOOLEAN; // one byte: FALSE 0, TRUE 1
typedef void *PVOID;
typedef void *HANDLE; // pointer-sized opaque handle
typedef HANDLE *PHANDLE;
typedef CHAR *PCHAR;
typedef UCHAR *PUCHAR;
typedef UINT32 *PUINT32;
typedef UINT64 *PUINT64;
typedef BOOLEAN *PBOOLEAN;

// UTF-16 code unit. Never `wchar_t`, which is 32 bits on this platform.
typedef char16_t WCHAR;
typedef WCHAR *PWCHAR;
typedef WCHAR *PWSTR;

#ifndef FALSE
#define FALSE 0
#endif
#ifndef TRUE
#define TRUE 1
#endif

typedef UINT32 KSSTATUS;

// ---- identifiers ------------------------------------------------------------

// A 16-byte class or interface identifier. Two identifiers are the same when
// all 16 bytes are equal (`KsIsEqualGuid`); never compare their addresses.
typedef struct _GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
} GUID;

// ---- lists and strings ------------------------------------------------------

// Link of a circular doubly linked list; an empty list's head points to
// itself both ways.
typedef struct _LIST_ENTRY {
  struct _LIST_ENTRY *Flink;
  struct _LIST_ENTRY *Blink;
} LIST_ENTRY, *PLIST_ENTRY;

// A security context: a pair of handles, passed by value.
typedef struct _SCHANDLE {
  HANDLE hTypeId;
  HANDLE hId;
} SCHANDLE;

// Counted 8-bit string; both lengths in bytes, `Length` without a NUL.
typedef struct _STRING {
  UINT16 Length;
  UINT16 MaximumLength;
  PCHAR Buffer;
} STRING, *PSTRING;

// Counted UTF-16 string; both lengths in bytes, `Length` without a NUL.
typedef struct _UNICODE_STRING {
  UINT16 Length;
  UINT16 MaximumLength;
  PWCHAR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;

// ---- platform enumerations --------------------------------------------------

// Registry value types.
typedef enum _KSO_REG_TYPE_ : UINT32 {
  KSO_REG_BINARY = 0,
  KSO_REG_UINT32 = 1,
  KSO_REG_SZ = 2,
  KSO_REG_MULTI_SZ = 3,
  KSO_REG_UINT64 = 4,
} KSO_REG_TYPE;

// Access asked for when a registry key is opened.
typedef enum _KSO_KEY_ACCESS_ : UINT32 {
  KSO_KEY_READ = 0,
  KSO_KEY_WRITE = 1,
  KSO_KEY_ALL_ACCESS = 2,
} KSO_KEY_ACCESS;

// Thread and work-item priorities.
typedef enum _KSO_PRIORITY_ : UINT32 {
  KSO_PRIORITY_IDLE = 0,
  KSO_PRIORITY_NORMAL = 1,
  KSO_PRIORITY_REALTIME = 2,
} KSO_PRIORITY;

// Event kinds: a synchronisation event wakes one waiter and clears itself; a
// notification event stays signalled until it is reset.
typedef enum _KSO_EVENT_TYPE_ : UINT32 {
  KsoSynchronizationEvent = 0,
  KsoNotificationEvent = 1,
} KSO_EVENT_TYPE;

// Memory kinds of the platform layer.
typedef enum _POOL_TYPE_ : UINT32 {
  NonPagedPool = 0,
  PagedPool = 1,
} POOL_TYPE;

// The thread's cancellation type, saved by a spin-lock acquire and handed
// back to its release.
typedef UINT32 KSSPIN_STATE;
typedef KSSPIN_STATE *PKSSPIN_STATE;

// Interrupt level; always 0 on this platform.
typedef UINT32 IRQ_LEVEL;

// ---- routine types ----------------------------------------------------------

// Timer routine: (timer handle, context). Runs on the platform's timer thread.
typedef void (*PKSO_TIMER_ROUTINE)(HANDLE hTimer, PVOID pContext);
// Work-item routine: (work-item handle, context). Runs on a work-item thread.
typedef void (*PKSO_WORK_ITEM_ROUTINE)(HANDLE hWorkItem, PVOID pContext);
// Thread routine: (thread handle, context).
typedef void (*PKSO_THREAD_ROUTINE)(HANDLE hThread, PVOID pContext);

} // extern "C"

// ---- status words -----------------------------------------------------------

// Facilities (bits 29-16 of a status word).
enum : UINT32 {
  KS_FACILITY_COMPONENT_MANAGER = 2009, // a class nobody serves, the manager
  KS_FACILITY_HOSTBYNAME = 1957,        // host-by-name provider
  KS_FACILITY_UDP = 2029,               // UDP transport
  KS_FACILITY_TCP = 2030,               // TCP transport and I/O events
  KS_FACILITY_TRANSPORT_BROKER = 2031,  // transport broker
  KS_FACILITY_REGISTRY = 2033,          // registry code and platform layer
  KS_FACILITY_DHCP_NSP = 2034,          // DHCP-learned server provider
  KS_FACILITY_DHCP_CLIENT = 2035,       // DHCP INFORM client
  KS_FACILITY_OBJECT_MANAGER = 2042,    // object managers
  KS_FACILITY_SLP = 2043,               // SLP provider
  KS_FACILITY_SNS = 2045,               // simple name service
};

// The platform layer shares the registry's facility.
inline constexpr UINT32 KS_FACILITY_PLATFORM = KS_FACILITY_REGISTRY;

// Severities (bits 31-30).
enum : UINT32 {
  KS_SEVERITY_SUCCESS = 0,
  KS_SEVERITY_ERROR = 3,
};

// Codes of facility 2033 as the registry code uses them.
enum : UINT32 {
  KSSTATUS_UNSUCCESSFUL = 1,
  KSSTATUS_INVALID_HANDLE = 3,
  KSSTATUS_INVALID_PARAMETER = 4,
  KSSTATUS_INSUFFICIENT_RESOURCES = 5,
  KSSTATUS_BUFFER_TOO_SMALL = 7,
  KSSTATUS_NO_MORE_ENTRIES = 9,
  KSSTATUS_OBJECT_NOT_FOUND = 11,
  KSSTATUS_OPEN_FAILED = 15,
  KSSTATUS_NOT_SUPPORTED = 28,
};

// Codes of the platform layer (facility 2033).
enum : UINT32 {
  KSSTATUS_BAD_BLOCK = 0x1001,         // bad memory block at free; pool already set up
  KSSTATUS_LOCK_NOT_ACQUIRED = 0x1002, // read-write lock not acquired without waiting
  KSSTATUS_BUSY = 0x1003,              // pending, in use, running; no pre-allocated record
  KSSTATUS_POOL_ENDED = 0x1004,        // the object pool ended with this free
};

// Compose a status word. The parts are shifted and combined as unsigned
// 32-bit values without masking: callers pass them in range.
constexpr KSSTATUS KsStatusMake(UINT32 severity, UINT32 facility, UINT32 code) {
  return severity << 30 | facility << 16 | code;
}
// True when the word reports a failure (severity 3).
constexpr bool KsStatusFailed(KSSTATUS status) {
  return status >> 30 == 3;
}
constexpr UINT32 KsStatusSeverity(KSSTATUS status) {
  return status >> 30;
}
constexpr UINT32 KsStatusFacility(KSSTATUS status) {
  return status >> 16 & 0x3FFF;
}
constexpr UINT32 KsStatusCode(KSSTATUS status) {
  return status & 0xFFFF;
}

// Words returned without the status builder, so that a miss or a time-out is
// not reported as a failure.
inline constexpr KSSTATUS KSSTATUS_WAIT_TIMEOUT_WORD = 0xC7F1000A; // single-event wait
inline constexpr KSSTATUS KSSTATUS_OM_BAD_HANDLE_WORD = 0xC7FA0003;
inline constexpr KSSTATUS KSSTATUS_OM_NO_MORE_WORD = 0xC7FA0009;
inline constexpr KSSTATUS KSSTATUS_OM_NOT_FOUND_WORD = 0xC7FA000B;

static_assert(KsStatusMake(3, KS_FACILITY_REGISTRY, 10) == KSSTATUS_WAIT_TIMEOUT_WORD);
static_assert(KsStatusMake(3, KS_FACILITY_OBJECT_MANAGER, 3) == KSSTATUS_OM_BAD_HANDLE_WORD);
static_assert(KsStatusMake(3, KS_FACILITY_OBJECT_MANAGER, 9) == KSSTATUS_OM_NO_MORE_WORD);
static_assert(KsStatusMake(3, KS_FACILITY_OBJECT_MANAGER, 11) == KSSTATUS_OM_NOT_FOUND_WORD);

// ---- layout checks ----------------------------------------------------------

// Slot `k` of an operation table sits at byte 8k.
#define KS_ASSERT_SLOT(Table, Field, k) static_assert(offsetof(Table, Field) == 8 * (k))

static_assert(sizeof(BOOLEAN) == 1);
static_assert(sizeof(WCHAR) == 2);
static_assert(sizeof(HANDLE) == 8);
static_assert(sizeof(GUID) == 16);
static_assert(offsetof(GUID, Data1) == 0);
static_assert(offsetof(GUID, Data2) == 4);
static_assert(offsetof(GUID, Data3) == 6);
static_assert(offsetof(GUID, Data4) == 8);
static_assert(sizeof(LIST_ENTRY) == 16);
static_assert(offsetof(LIST_ENTRY, Flink) == 0);
static_assert(offsetof(LIST_ENTRY, Blink) == 8);
static_assert(sizeof(SCHANDLE) == 16);
static_assert(sizeof(STRING) == 16);
static_assert(offsetof(STRING, Length) == 0);
static_assert(offsetof(STRING, MaximumLength) == 2);
static_assert(offsetof(STRING, Buffer) == 8);
static_assert(sizeof(UNICODE_STRING) == 16);
static_assert(offsetof(UNICODE_STRING, Length) == 0);
static_assert(offsetof(UNICODE_STRING, MaximumLength) == 2);
static_assert(offsetof(UNICODE_STRING, Buffer) == 8);
static_assert(sizeof(KSO_REG_TYPE) == 4);
static_assert(sizeof(KSO_PRIORITY) == 4);
static_assert(sizeof(KSO_EVENT_TYPE) == 4);
static_assert(sizeof(POOL_TYPE) == 4);

#endif // TOLVAR_INCLUDE_KS_BASE_H
