// The platform interface `IKstl` and the object managers of `kstl`, with the
// records that other plug-ins read from `kstl`'s answers.
//
// Every plug-in gets its own `IKstl` instance once, through
// `OrvikCreateInstance(CLSID_TolvarKstl, NULL, IID_ITolvarKstl_1, ...)`, and
// passes it as the first argument of every platform operation; allocations
// are charged to it. Callers reach each operation by its slot, so the order
// of `IKstlVtbl` is fixed. Object managers come from
// `CLSID_ObjectManagerDataStore` with `IID_IObjectManager_1`/`_2` (`IOM`,
// `IOM_2`) or `IID_ISCObjectManager_1`/`_2` (`ISCOM`, `ISCOM_2`).
#ifndef TOLVAR_INCLUDE_KS_PLATFORM_H
#define TOLVAR_INCLUDE_KS_PLATFORM_H

#include "ks_component.h"

extern "C" {

// ---- IKstl ------------------------------------------------------------------

struct IKstl;

// The 90 platform operations. Slot 12 is variadic: call it only through a
// pointer of this type.
typedef struct IKstlVtbl {
  /*  0 */ KSSTATUS (*QueryInterface)(struct IKstl *This, const GUID *pIId, void **ppInterface);
  /*  1 */ UINT32 (*AddRef)(struct IKstl *This);
  /*  2 */ UINT32 (*Release)(struct IKstl *This);
  /*  3 */ KSSTATUS (*KsoCloseKey)(struct IKstl *This, HANDLE Handle);
  /*  4 */ KSSTATUS (*KsoCreateKey)(struct IKstl *This, PWCHAR pKeyNameW, UINT32 DesiredAccess,
                                    HANDLE *pHandle);
  /*  5 */ KSSTATUS (*KsoDeleteKey)(struct IKstl *This, HANDLE Handle);
  /*  6 */ KSSTATUS (*KsoEnumerateKey)(struct IKstl *This, HANDLE Handle, UINT32 Index,
                                       PVOID pKeyInformation, UINT32 Length, PUINT32 pResultLength);
  /*  7 */ KSSTATUS (*KsoEnumerateValueKey)(struct IKstl *This, HANDLE Handle, UINT32 Index,
                                            PVOID pKeyValueInformation, UINT32 Length,
                                            PUINT32 pResultLength);
  /*  8 */ KSSTATUS (*KsoOpenKey)(struct IKstl *This, PWCHAR pKeyNameW, UINT32 DesiredAccess,
                                  HANDLE *pHandle);
  /*  9 */ KSSTATUS (*KsoQueryValueKey)(struct IKstl *This, HANDLE Handle, PWCHAR pValueNameW,
                                        PVOID pKeyValueInfo, UINT32 Length, PUINT32 pResultLength);
  /* 10 */ KSSTATUS (*KsoSetValueKey)(struct IKstl *This, HANDLE Handle, PWCHAR pValueNameW,
                                      KSO_REG_TYPE DataType, PVOID pData, UINT32 DataLength);
  /* 11 */ void (*KsoDebugBreakPoint)(struct IKstl *This);
  /* 12 */ void (*KsoDebugPrintf)(struct IKstl *This, PCHAR pFormatStr, ...);
  /* 13 */ void (*KsoInitializeListHead)(struct IKstl *This, PLIST_ENTRY pListEntry);
  /* 14 */ void (*KsoInsertEntryAfter)(struct IKstl *This, PLIST_ENTRY pListHead,
                                       PLIST_ENTRY pListEntry, PLIST_ENTRY pAfterEntry);
  /* 15 */ void (*KsoInsertEntryBefore)(struct IKstl *This, PLIST_ENTRY pListHead,
                                        PLIST_ENTRY pListEntry, PLIST_ENTRY pBeforeEntry);
  /* 16 */ void (*KsoInsertHeadList)(struct IKstl *This, PLIST_ENTRY pListHead,
                                     PLIST_ENTRY pListEntry);
  /* 17 */ void (*KsoInsertTailList)(struct IKstl *This, PLIST_ENTRY pListHead,
                                     PLIST_ENTRY pListEntry);
  /* 18 */ BOOLEAN (*KsoIsListEmpty)(struct IKstl *This, PLIST_ENTRY pListHead);
  /* 19 */ void (*KsoRemoveEntryList)(struct IKstl *This, PLIST_ENTRY pListEntry);
  /* 20 */ PLIST_ENTRY (*KsoRemoveHeadList)(struct IKstl *This, PLIST_ENTRY pListHead);
  /* 21 */ PLIST_ENTRY (*KsoRemoveTailList)(struct IKstl *This, PLIST_ENTRY pListHead);
  /* 22 */ KSSTATUS (*KsoCharUpperBuff)(struct IKstl *This, UINT32 Length, PWCHAR pWideStr);
  /* 23 */ KSSTATUS (*KsoMultiByteToWideChar)(struct IKstl *This, UINT32 CodePage,
                                              PCHAR pMultiByteStr, INT32 MultiByteStrLen,
                                              PWCHAR pWideCharStr, PUINT32 pWideCharStrLen);
  /* 24 */ KSSTATUS (*KsoWideCharToMultiByte)(struct IKstl *This, UINT32 CodePage,
                                              PWCHAR pWideCharStr, INT32 WideCharStrLen,
                                              PCHAR pMultiByteStr, PUINT32 pMultiByteStrLen);
  /* 25 */ PVOID (*KsoAllocNonPagedMemory)(struct IKstl *This, UINT32 Size);
  /* 26 */ PVOID (*KsoAllocPagedMemory)(struct IKstl *This, UINT32 Size);
  /* 27 */ KSSTATUS (*KsoFreeMemory)(struct IKstl *This, PVOID pMemory);
  /* 28 */ KSSTATUS (*KsoAllocTimer)(struct IKstl *This, PKSO_TIMER_ROUTINE pTimerRoutine,
                                     PVOID pContext, BOOLEAN bDispatchLevel, PHANDLE pHandle);
  /* 29 */ KSSTATUS (*KsoAllocWorkItem)(struct IKstl *This, PKSO_WORK_ITEM_ROUTINE pWorkItemRoutine,
                                        PVOID pContext, HANDLE *pHandle);
  /* 30 */ BOOLEAN (*KsoCancelTimer)(struct IKstl *This, HANDLE hTimer);
  /* 31 */ KSSTATUS (*KsoDestroyTimer)(struct IKstl *This, HANDLE hTimer);
  /* 32 */ KSSTATUS (*KsoDestroyWorkItem)(struct IKstl *This, HANDLE hWork);
  /* 33 */ KSSTATUS (*KsoScheduleTimer)(struct IKstl *This, HANDLE hTimer, UINT64 Timeout);
  /* 34 */ KSSTATUS (*KsoScheduleWorkItem)(struct IKstl *This, HANDLE hWorkItem,
                                           KSO_PRIORITY Priority);
  /* 35 */ void (*KsoSleep)(struct IKstl *This, UINT64 Interval);
  /* 36 */ UINT32 (*KsoCompareMemory)(struct IKstl *This, PVOID pMemory1, PVOID pMemory2,
                                      UINT32 Length);
  /* 37 */ void (*KsoCopyMemory)(struct IKstl *This, PVOID pDest, PVOID pSrc, UINT32 Length);
  /* 38 */ void (*KsoFillMemory)(struct IKstl *This, PVOID pDest, UINT32 Length, UCHAR Fill);
  /* 39 */ void (*KsoMoveMemory)(struct IKstl *This, PVOID pDest, PVOID pSrc, UINT32 Length);
  /* 40 */ UINT32 (*KsoStrHash)(struct IKstl *This, PCHAR pString, UINT32 HashTableSize);
  /* 41 */ UINT32 (*KsoStrHashW)(struct IKstl *This, PWCHAR pStringW, UINT32 HashTableSize);
  /* 42 */ UINT32 (*KsoStrlen)(struct IKstl *This, PCHAR pString);
  /* 43 */ UINT32 (*KsoStrlenW)(struct IKstl *This, PWCHAR pStringW);
  /* 44 */ void (*KsoZeroMemory)(struct IKstl *This, PVOID pDest, UINT32 Length);
  /* 45 */ KSSTATUS (*KsoAppendUnicodeStringToString)(struct IKstl *This,
                                                      PUNICODE_STRING pDestStringU,
                                                      PUNICODE_STRING pSrcStringU);
  /* 46 */ KSSTATUS (*KsoAppendUnicodeToString)(struct IKstl *This, PUNICODE_STRING pDestStringU,
                                                PWSTR pSrcStringW);
  /* 47 */ INT32 (*KsoCompareString)(struct IKstl *This, PSTRING pString1, PSTRING pString2,
                                     BOOLEAN CaseInsensitive);
  /* 48 */ INT32 (*KsoCompareUnicodeString)(struct IKstl *This, PUNICODE_STRING pString1,
                                            PUNICODE_STRING pString2, BOOLEAN CaseInsensitive);
  /* 49 */ void (*KsoCopyString)(struct IKstl *This, PSTRING pDestString, PSTRING pSrcString);
  /* 50 */ void (*KsoCopyUnicodeString)(struct IKstl *This, PUNICODE_STRING pDestStringU,
                                        PUNICODE_STRING pSrcStringU);
  /* 51 */ BOOLEAN (*KsoEqualString)(struct IKstl *This, PSTRING pString1, PSTRING pString2,
                                     BOOLEAN CaseInsensitive);
  /* 52 */ BOOLEAN (*KsoEqualUnicodeString)(struct IKstl *This, PUNICODE_STRING pString1,
                                            PUNICODE_STRING pString2, BOOLEAN CaseInsensitive);
  /* 53 */ void (*KsoInitString)(struct IKstl *This, PSTRING pDestString, PCHAR pSrcString);
  /* 54 */ void (*KsoInitUnicodeString)(struct IKstl *This, PUNICODE_STRING pDestStringU,
                                        PWCHAR pSrcStringW);
  /* 55 */ KSSTATUS (*KsoIntegerToUnicodeString)(struct IKstl *This, UINT32 Value, UINT32 Base,
                                                 PUNICODE_STRING pStringU);
  /* 56 */ KSSTATUS (*KsoUnicodeStringToInteger)(struct IKstl *This, PUNICODE_STRING pStringU,
                                                 UINT32 Base, PUINT32 pValue);
  /* 57 */ KSSTATUS (*KsoAcquireLockForReadAccess)(struct IKstl *This, HANDLE Handle,
                                                   BOOLEAN bWait);
  /* 58 */ KSSTATUS (*KsoAcquireLockForWriteAccess)(struct IKstl *This, HANDLE Handle,
                                                    BOOLEAN bWait);
  /* 59 */ KSSTATUS (*KsoAcquireMutex)(struct IKstl *This, HANDLE Handle);
  /* 60 */ KSSTATUS (*KsoAcquireSpinLock)(struct IKstl *This, HANDLE Handle,
                                          PKSSPIN_STATE pPrevState);
  /* 61 */ KSSTATUS (*KsoAllocEvent)(struct IKstl *This, KSO_EVENT_TYPE EventType, HANDLE *pHandle);
  /* 62 */ KSSTATUS (*KsoAllocMutex)(struct IKstl *This, UINT32 Level, HANDLE *pHandle);
  /* 63 */ KSSTATUS (*KsoAllocReadWriteLock)(struct IKstl *This, HANDLE *pHandle);
  /* 64 */ KSSTATUS (*KsoAllocSpinLock)(struct IKstl *This, HANDLE *pHandle);
  /* 65 */ KSSTATUS (*KsoDestroyEvent)(struct IKstl *This, HANDLE Handle);
  /* 66 */ KSSTATUS (*KsoDestroyMutex)(struct IKstl *This, HANDLE Handle);
  /* 67 */ KSSTATUS (*KsoDestroyReadWriteLock)(struct IKstl *This, HANDLE Handle);
  /* 68 */ KSSTATUS (*KsoDestroySpinLock)(struct IKstl *This, HANDLE Handle);
  /* 69 */ IRQ_LEVEL (*KsoGetCurrentIrql)(struct IKstl *This);
  /* 70 */ UINT32 (*KsoInterlockedDecrement)(struct IKstl *This, PUINT32 pValue);
  /* 71 */ UINT32 (*KsoInterlockedExchange)(struct IKstl *This, PUINT32 pTarget, UINT32 Value);
  /* 72 */ UINT32 (*KsoInterlockedIncrement)(struct IKstl *This, PUINT32 pValue);
  /* 73 */ KSSTATUS (*KsoReleaseMutex)(struct IKstl *This, HANDLE Handle);
  /* 74 */ KSSTATUS (*KsoReleaseReadWriteLock)(struct IKstl *This, HANDLE Handle);
  /* 75 */ KSSTATUS (*KsoReleaseSpinLock)(struct IKstl *This, HANDLE Handle,
                                          KSSPIN_STATE prevState);
  /* 76 */ KSSTATUS (*KsoResetEvent)(struct IKstl *This, HANDLE Handle, PBOOLEAN pPrevState);
  /* 77 */ KSSTATUS (*KsoSignalEvent)(struct IKstl *This, HANDLE Handle, PBOOLEAN pPrevState);
  /* 78 */ KSSTATUS (*KsoWaitForMultipleEvents)(struct IKstl *This, UINT32 Count, HANDLE *Handles,
                                                BOOLEAN bWaitAll, INT64 Timeout);
  /* 79 */ KSSTATUS (*KsoWaitForSingleEvent)(struct IKstl *This, HANDLE Handle, INT64 Timeout);
  /* 80 */ KSSTATUS (*KsoCreateThread)(struct IKstl *This, KSO_PRIORITY Priority,
                                       PKSO_THREAD_ROUTINE pThreadRoutine, PVOID pContext,
                                       HANDLE *pHandle);
  /* 81 */ KSSTATUS (*KsoDestroyThread)(struct IKstl *This, HANDLE Handle);
  /* 82 */ void (*KsoExitThread)(struct IKstl *This, HANDLE Handle, KSSTATUS ExitStatus,
                                 BOOLEAN bDestroyThread);
  /* 83 */ KSSTATUS (*KsoGetThreadExitStatus)(struct IKstl *This, HANDLE Handle);
  /* 84 */ KSSTATUS (*KsoSetThreadPriority)(struct IKstl *This, HANDLE Handle,
                                            KSO_PRIORITY priority);
  /* 85 */ KSSTATUS (*KsoWaitForThreadExit)(struct IKstl *This, HANDLE Handle, INT64 TimeOut);
  /* 86 */ void (*KsoGetSystemTime)(struct IKstl *This, PUINT64 pCurrentTime);
  /* 87 */ KSSTATUS (*KsoRegisterModuleName)(struct IKstl *This, PCHAR pModuleName);
  /* 88 */ KSSTATUS (*KsoGetGeneralKstlStatistics)(struct IKstl *This, PUINT32 pSize,
                                                   PVOID pStatBuf);
  /* 89 */ KSSTATUS (*KsoDeleteValue)(struct IKstl *This, HANDLE Handle, PWCHAR pValueNameW);
} IKstlVtbl;

typedef struct IKstl {
  const IKstlVtbl *lpVtbl;
} IKstl;

// One entry of the statistics: the module name and the twelve counters of an
// instance, in this order.
typedef struct _GEN_KSTL_STATS_INFO {
  CHAR ModuleName[32];
  UINT32 EventInUse;
  UINT32 KeyInUse;
  UINT32 LockInUse;
  UINT32 MemoryNonPagedTotalAllocated;
  UINT32 MemoryNonPagedInUse;
  UINT32 MemoryPagedTotalAllocated;
  UINT32 MemoryPagedInUse;
  UINT32 MutexInUse;
  UINT32 SpinLockInUse;
  UINT32 ThreadInUse;
  UINT32 TimerInUse;
  UINT32 WorkItemInUse;
} GEN_KSTL_STATS_INFO;

// The caller's buffer of `KsoGetGeneralKstlStatistics`: a head and one entry
// per live instance (the array runs past its declared length).
typedef struct _GEN_KSTL_STATS_INFO_BUF {
  UINT32 InterfaceCount;
  UINT32 GenKstlStatsInfoSize; // 80
  GEN_KSTL_STATS_INFO GenKstlStatsInfo[1];
} GEN_KSTL_STATS_INFO_BUF;

// Written by `KsoEnumerateKey` into the caller's buffer.
typedef struct _KSO_KEY_INFORMATION {
  UINT64 LastWriteTime;
  UINT32 Reserved;      // not written
  UINT32 KeyNameLength; // bytes of KeyName with its 0 terminator
  WCHAR KeyName[1];     // 0-terminated, runs past its declared length
} KSO_KEY_INFORMATION;

// Written by `KsoQueryValueKey` and `KsoEnumerateValueKey`. The data start
// `ValueOffset` (24 + KeyValueNameLength) bytes after the record start.
typedef struct _KSO_KEY_VALUE_INFORMATION {
  UINT32 Reserved;
  UINT32 ValueType; // KSO_REG_TYPE
  UINT32 ValueOffset;
  UINT32 ValueLength;
  UINT32 KeyValueNameLength; // bytes of KeyValueName with its 0 terminator
  WCHAR KeyValueName[1];     // 0-terminated, runs past its declared length
} KSO_KEY_VALUE_INFORMATION;

// ---- object managers --------------------------------------------------------

// Called with a record's user data (delete, deallocate and debug routines).
typedef void (*PFN_OBJECT_ROUTINE)(PVOID pUserData);
// Fills a new record: (user data, init data) -> status; a failure undoes it.
typedef KSSTATUS (*PFN_OBJECT_INIT)(PVOID pUserData, PVOID pInitData);
// Matches a record: (user data, compare data) -> TRUE for a match.
typedef BOOLEAN (*PFN_OBJECT_COMPARE)(PVOID pUserData, PVOID pCompareData);

// Access types of the record operations.
enum : UINT32 {
  KSO_OBJECT_NO_ACCESS = 0,
  KSO_OBJECT_EXCLUSIVE_ACCESS = 1,
  KSO_OBJECT_SHARED_ACCESS = 2,
};
// Opened modes: the caller created the record (1) or opened an existing one (2).
enum : UINT32 {
  KSO_OBJECT_CREATED = 1,
  KSO_OBJECT_OPENED = 2,
};

// Object managers (`IOM`, `IOM_2`): one pool of fixed-size records per
// instance. `Initialize(objectSize, objectsPerBlock 1-255, accessLevel,
// hashSize, pfDelete, pfDeallocate, pfDebug, permBlocks)` sets it up once:
// level 0 read-write locks, 2 spin locks, 3 recursive mutexes (any of bits
// 28-31 runs the delete and deallocate routines on a per-pool thread); the
// pool lock and every record's own lock are of that kind.
//
// Records: the caller sees a user-data pointer. Each record has a 32-bit
// handle (block id bits 0-15, instance 16-23, index 24-31; only the low 32
// bits of a HANDLE count, and GetObjectHandle writes only those), a
// reference count and a lock. Create, Open, Find, Enumerate and
// ReferenceObjectByHandle hand out one reference, kept with the access asked
// for; DereferenceObject (with that access) and DeleteObject or
// DeallocateObject drop one. A deleted record is unreachable at once and is
// freed, with its routine called, when its last reference goes. Release at
// the last interface reference deletes every record; the pool ends with the
// free of the last record still held, after which nothing of it may be used.
// Pool memory and locks are charged to kstl's own IKstl instance.
//
// Threading: any thread. The pool lock comes before a record's lock: while
// holding a record's lock, call only AcquireObject, ReleaseObject,
// IncrementReference, GetObjectHandle, and DereferenceObject, DeleteObject
// or DeallocateObject with the access held (they release it first); any
// other call may deadlock. Compare and init
// routines run under the pool lock and must not call into the same pool;
// delete and deallocate routines run without it.
//
// Statuses (facility 2042): 0xC7FA0002 interface not served; 0xC7FA0003
// bad or stale handle; 0xC7FA0004 bad argument, pool not initialised,
// refused level or size, CompareIndex at or above hashSize; 0xC7FA0005 no
// memory, no lock or no block id left; 0xC7FA0009 end of an enumeration;
// 0xC7FA000B nothing found; 0xC7FA1001 already initialised; 0xC7FA1003 no
// pre-allocated record; 0xC7FA1004 (Delete, Deallocate) this free ended the
// pool. 0xC7FA0003, 0xC7FA0009 and 0xC7FA000B are returned without being
// reported to the status builder. Init routines' failures are passed on.
struct IOM;
struct IOM_2;

#define KS_IOM_SLOTS_0_TO_8(This_t)                                                                \
  KSSTATUS (*QueryInterface)(This_t * This, const GUID *pIId, void **ppInterface);                 \
  UINT32 (*AddRef)(This_t * This);                                                                 \
  UINT32 (*Release)(This_t * This);                                                                \
  KSSTATUS(*Initialize)                                                                            \
  (This_t * This, UINT32 objectSize, UINT32 objectsPerBlock, UINT32 accessLevel, UINT32 hashSize,  \
   PFN_OBJECT_ROUTINE pfDelete, PFN_OBJECT_ROUTINE pfDeallocate, PFN_OBJECT_ROUTINE pfDebug,       \
   UINT32 permBlocks);                                                                             \
  KSSTATUS(*CreateObject)                                                                          \
  (This_t * This, PVOID pInitData, PFN_OBJECT_INIT pInitRoutine, PVOID pCompareData,               \
   PFN_OBJECT_COMPARE pCompareRoutine, UINT32 CompareIndex, UINT32 createAccess,                   \
   UINT32 openAccess, PVOID * ppUserData, PUINT32 pOpenedMode);                                    \
  KSSTATUS (*DeleteObject)(This_t * This, PVOID pUserData, UINT32 accessType);                     \
  KSSTATUS(*ReferenceObjectByHandle)                                                               \
  (This_t * This, HANDLE handle, UINT32 accessType, PVOID * ppUserData);                           \
  KSSTATUS (*DereferenceObject)(This_t * This, PVOID pUserData, UINT32 accessType);                \
  KSSTATUS(*EnumerateObjects)                                                                      \
  (This_t * This, HANDLE * pscanHandle, PVOID pCompareData, PFN_OBJECT_COMPARE pCompareRoutine,    \
   UINT32 accessType, PVOID * ppUserData);                                                         \
  KSSTATUS (*GetObjectHandle)(This_t * This, PVOID pUserData, HANDLE * pHandle);

#define KS_IOM_SLOTS_10_TO_19(This_t)                                                              \
  KSSTATUS(*FindObject)                                                                            \
  (This_t * This, PVOID pCompareData, PFN_OBJECT_COMPARE pCompareRoutine, UINT32 CompareIndex,     \
   UINT32 accessType, PVOID * ppUserData);                                                         \
  KSSTATUS (*AcquireObject)(This_t * This, PVOID pUserData, UINT32 accessType);                    \
  KSSTATUS (*ReleaseObject)(This_t * This, PVOID pUserData);                                       \
  KSSTATUS (*IncrementReference)(This_t * This, PVOID pUserData);                                  \
  KSSTATUS (*DecrementReference)(This_t * This, PVOID pUserData);                                  \
  KSSTATUS(*CreateObjectByHandle)                                                                  \
  (This_t * This, HANDLE handle, PVOID pInitData, PFN_OBJECT_INIT pInitRoutine,                    \
   UINT32 createAccess, UINT32 openAccess, PVOID * ppUserData, PUINT32 pOpenedMode);               \
  KSSTATUS (*AllocateObject)(This_t * This, PVOID * ppUserData);                                   \
  KSSTATUS (*DeallocateObject)(This_t * This, PVOID pUserData, UINT32 accessType);                 \
  KSSTATUS(*OpenObject)                                                                            \
  (This_t * This, PVOID pInitData, PFN_OBJECT_INIT pInitRoutine, PVOID pCompareData,               \
   PFN_OBJECT_COMPARE pCompareRoutine, UINT32 CompareIndex, UINT32 allocAccess, UINT32 openAccess, \
   PVOID * ppUserData, PUINT32 pOpenedMode);                                                       \
  KSSTATUS(*GetObjectStats)                                                                        \
  (This_t * This, PUINT32 pObjectsAllocated, PUINT32 pObjectsInUse, PUINT32 pObjectsPreallocated);

// `IOM`: handles are the records' raw handles.
typedef struct IOMVtbl {
  KS_IOM_SLOTS_0_TO_8(struct IOM)
  KS_IOM_SLOTS_10_TO_19(struct IOM)
} IOMVtbl;

typedef struct IOM {
  const IOMVtbl *lpVtbl;
} IOM;

// `IOM_2`: handles are masked per process; `GetRawObjectHandle` gives the
// unmasked one.
typedef struct IOM_2Vtbl {
  KS_IOM_SLOTS_0_TO_8(struct IOM_2)
  KSSTATUS (*GetRawObjectHandle)(struct IOM_2 *This, PVOID pUserData, HANDLE *pHandle);
  KS_IOM_SLOTS_10_TO_19(struct IOM_2)
} IOM_2Vtbl;

typedef struct IOM_2 {
  const IOM_2Vtbl *lpVtbl;
} IOM_2;

#undef KS_IOM_SLOTS_0_TO_8
#undef KS_IOM_SLOTS_10_TO_19

// Secure object managers (`ISCOM`, `ISCOM_2`): records kept per security
// context. A context is an `SCHANDLE` pair, compared as a pair; the pair
// with both halves all ones is reserved for `ISCOM_2`'s enumeration of every
// context. They need an outside security-attribute manager
// (`CLSID_SecurityAttributeManager`, ks_outside.h), which the project does
// not ship: `Initialize(pComponentId, objectSize, objectsPerBlock,
// accessLevel, hashSize, pDeleteRoutine, pDeallocateRoutine (ignored),
// pSCCleanupRoutine, permBlocks)` creates it (level 2 or 3 asks for
// `IID_IContextAttribute_1`, level 0 for `IID_IPassiveContextAttribute_1`)
// and registers the instance's attribute, once. The first CreateObject in a
// context makes that context's own pool (an `IOM` as above, with the same
// sizes and level) and attaches it to the context; the attribute manager
// releases it when the context ends, and records still held keep it until
// their last reference. Release of the instance deregisters the attribute.
//
// Records: the caller's pointer follows a 24-byte header in the pool record.
// Handles, scan handles and statistics are those of the context's own pool:
// one handle value names different records in different contexts, so the
// calls that take a handle also take the context. The calls that take only
// a record (delete, dereference, handle, access, references, security
// context) reach the record's own pool, with the pools' rules.
//
// Threading: any thread, as the pools. The calls reach the component and
// attribute managers; a record's lock is never held while a context's
// reference is dropped, so a caller that keeps access gets the lock back
// after the call, and another thread may take the record in between.
//
// Statuses (facility 2042), beside the pools' and the attribute manager's,
// which are passed on: 0xC7FA0004 bad argument, access type above 2, refused
// level, records per block above 255, `objectSize` + 24 above 32 bits, any
// call but QueryInterface, AddRef, Release and Initialize before Initialize,
// CreateObject in the all-ones pair; 0xC7FA0009 FindObject in a context
// without a pool (not reported to the status builder), EnumerateObjects of
// such a context, or the end of every context's enumeration; 0xC7FA000D
// AllocateObject, DeallocateObject and OpenObject; 0xC7FA0010 `ISCOM`'s
// GetObjectStats; 0xC7FA1001 already initialised. `ISCOM_2`'s GetObjectStats
// of a context without a pool gives zeros and 0.

// Called by the attribute manager when a security context ends.
typedef void (*PFN_SC_CLEANUP)(SCHANDLE hSC, PVOID pAttributeData);

// Cursor of an `ISCOM_2` enumeration over every context.
typedef struct _ScanData {
  SCHANDLE hEnumSCType;
  SCHANDLE hEnumSC;
  HANDLE hEnumObject;
  SCHANDLE hLastSC;
} ScanData;

struct ISCOM;
struct ISCOM_2;

#define KS_ISCOM_SLOTS_0_TO_14(This_t, ScanArg)                                                    \
  KSSTATUS (*QueryInterface)(This_t * This, const GUID *pIId, void **ppInterface);                 \
  UINT32 (*AddRef)(This_t * This);                                                                 \
  UINT32 (*Release)(This_t * This);                                                                \
  KSSTATUS(*Initialize)                                                                            \
  (This_t * This, const GUID *pComponentId, UINT32 objectSize, UINT32 objectsPerBlock,             \
   UINT32 accessLevel, UINT32 hashSize, PFN_OBJECT_ROUTINE pDeleteRoutine,                         \
   PFN_OBJECT_ROUTINE pDeallocateRoutine, PFN_SC_CLEANUP pSCCleanupRoutine, UINT32 permBlocks);    \
  KSSTATUS(*CreateObject)                                                                          \
  (This_t * This, SCHANDLE hSC, PVOID pInitData, PFN_OBJECT_INIT pInitRoutine, PVOID pCompareData, \
   PFN_OBJECT_COMPARE pCompareRoutine, UINT32 CompareIndex, UINT32 createAccess,                   \
   UINT32 openAccess, PVOID * ppUserData, PUINT32 pOpenedMode);                                    \
  KSSTATUS (*DeleteObject)(This_t * This, PVOID pUserData, UINT32 accessType);                     \
  KSSTATUS(*ReferenceObjectByHandle)                                                               \
  (This_t * This, SCHANDLE hSC, HANDLE handle, UINT32 accessType, PVOID * ppUserData);             \
  KSSTATUS (*DereferenceObject)(This_t * This, PVOID pUserData, UINT32 accessType);                \
  KSSTATUS(*EnumerateObjects)                                                                      \
  (This_t * This, SCHANDLE hSC, ScanArg, PVOID pCompareData, PFN_OBJECT_COMPARE pCompareRoutine,   \
   UINT32 accessType, PVOID * ppUserData);                                                         \
  KSSTATUS (*GetObjectHandle)(This_t * This, PVOID pUserData, HANDLE * phandle);                   \
  KSSTATUS(*FindObject)                                                                            \
  (This_t * This, SCHANDLE hSC, PVOID pCompareData, PFN_OBJECT_COMPARE pCompareRoutine,            \
   UINT32 CompareIndex, UINT32 accessType, PVOID * ppUserData);                                    \
  KSSTATUS (*AcquireObject)(This_t * This, PVOID pUserData, UINT32 accessType);                    \
  KSSTATUS (*ReleaseObject)(This_t * This, PVOID pUserData);                                       \
  KSSTATUS (*IncrementReference)(This_t * This, PVOID pUserData);                                  \
  KSSTATUS (*DecrementReference)(This_t * This, PVOID pUserData);

// `ISCOM`: records kept per security context (20 slots).
typedef struct ISCOMVtbl {
  KS_ISCOM_SLOTS_0_TO_14(struct ISCOM, HANDLE *pscanHandle)
  KSSTATUS (*GetObjectSecurityContext)(struct ISCOM *This, PVOID pUserData, SCHANDLE *phSC);
  KSSTATUS (*AllocateObject)(struct ISCOM *This, PVOID *ppUserData);
  KSSTATUS (*DeallocateObject)(struct ISCOM *This, PVOID pUserData, UINT32 accessType);
  KSSTATUS(*OpenObject)
  (struct ISCOM *This, SCHANDLE hSC, PVOID pInitData, PFN_OBJECT_INIT pInitRoutine,
   PVOID pCompareData, PFN_OBJECT_COMPARE pCompareRoutine, UINT32 CompareIndex, UINT32 allocAccess,
   UINT32 openAccess, PVOID *ppUserData, PUINT32 pOpenedMode);
  KSSTATUS(*GetObjectStats)
  (struct ISCOM *This, PUINT32 pObjectsAllocated, PUINT32 pObjectsInUse,
   PUINT32 pObjectsPreallocated);
} ISCOMVtbl;

typedef struct ISCOM {
  const ISCOMVtbl *lpVtbl;
} ISCOM;

// `ISCOM_2` (17 slots): enumeration across contexts, statistics per context.
typedef struct ISCOM_2Vtbl {
  KS_ISCOM_SLOTS_0_TO_14(struct ISCOM_2, ScanData *pScanData)
  KSSTATUS (*GetObjectSecurityContext)(struct ISCOM_2 *This, PVOID pUserData, SCHANDLE *phSC);
  KSSTATUS(*GetObjectStats)
  (struct ISCOM_2 *This, SCHANDLE hSC, PUINT32 pObjectsAllocated, PUINT32 pObjectsInUse,
   PUINT32 pObjectsPreallocated);
} ISCOM_2Vtbl;

typedef struct ISCOM_2 {
  const ISCOM_2Vtbl *lpVtbl;
} ISCOM_2;

#undef KS_ISCOM_SLOTS_0_TO_14

} // extern "C"

// ---- layout checks ----------------------------------------------------------

static_assert(sizeof(IKstlVtbl) == 720);
KS_ASSERT_SLOT(IKstlVtbl, QueryInterface, 0);
KS_ASSERT_SLOT(IKstlVtbl, AddRef, 1);
KS_ASSERT_SLOT(IKstlVtbl, Release, 2);
KS_ASSERT_SLOT(IKstlVtbl, KsoCloseKey, 3);
KS_ASSERT_SLOT(IKstlVtbl, KsoCreateKey, 4);
KS_ASSERT_SLOT(IKstlVtbl, KsoDeleteKey, 5);
KS_ASSERT_SLOT(IKstlVtbl, KsoEnumerateKey, 6);
KS_ASSERT_SLOT(IKstlVtbl, KsoEnumerateValueKey, 7);
KS_ASSERT_SLOT(IKstlVtbl, KsoOpenKey, 8);
KS_ASSERT_SLOT(IKstlVtbl, KsoQueryValueKey, 9);
KS_ASSERT_SLOT(IKstlVtbl, KsoSetValueKey, 10);
KS_ASSERT_SLOT(IKstlVtbl, KsoDebugBreakPoint, 11);
KS_ASSERT_SLOT(IKstlVtbl, KsoDebugPrintf, 12);
KS_ASSERT_SLOT(IKstlVtbl, KsoInitializeListHead, 13);
KS_ASSERT_SLOT(IKstlVtbl, KsoInsertEntryAfter, 14);
KS_ASSERT_SLOT(IKstlVtbl, KsoInsertEntryBefore, 15);
KS_ASSERT_SLOT(IKstlVtbl, KsoInsertHeadList, 16);
KS_ASSERT_SLOT(IKstlVtbl, KsoInsertTailList, 17);
KS_ASSERT_SLOT(IKstlVtbl, KsoIsListEmpty, 18);
KS_ASSERT_SLOT(IKstlVtbl, KsoRemoveEntryList, 19);
KS_ASSERT_SLOT(IKstlVtbl, KsoRemoveHeadList, 20);
KS_ASSERT_SLOT(IKstlVtbl, KsoRemoveTailList, 21);
KS_ASSERT_SLOT(IKstlVtbl, KsoCharUpperBuff, 22);
KS_ASSERT_SLOT(IKstlVtbl, KsoMultiByteToWideChar, 23);
KS_ASSERT_SLOT(IKstlVtbl, KsoWideCharToMultiByte, 24);
KS_ASSERT_SLOT(IKstlVtbl, KsoAllocNonPagedMemory, 25);
KS_ASSERT_SLOT(IKstlVtbl, KsoAllocPagedMemory, 26);
KS_ASSERT_SLOT(IKstlVtbl, KsoFreeMemory, 27);
KS_ASSERT_SLOT(IKstlVtbl, KsoAllocTimer, 28);
KS_ASSERT_SLOT(IKstlVtbl, KsoAllocWorkItem, 29);
KS_ASSERT_SLOT(IKstlVtbl, KsoCancelTimer, 30);
KS_ASSERT_SLOT(IKstlVtbl, KsoDestroyTimer, 31);
KS_ASSERT_SLOT(IKstlVtbl, KsoDestroyWorkItem, 32);
KS_ASSERT_SLOT(IKstlVtbl, KsoScheduleTimer, 33);
KS_ASSERT_SLOT(IKstlVtbl, KsoScheduleWorkItem, 34);
KS_ASSERT_SLOT(IKstlVtbl, KsoSleep, 35);
KS_ASSERT_SLOT(IKstlVtbl, KsoCompareMemory, 36);
KS_ASSERT_SLOT(IKstlVtbl, KsoCopyMemory, 37);
KS_ASSERT_SLOT(IKstlVtbl, KsoFillMemory, 38);
KS_ASSERT_SLOT(IKstlVtbl, KsoMoveMemory, 39);
KS_ASSERT_SLOT(IKstlVtbl, KsoStrHash, 40);
KS_ASSERT_SLOT(IKstlVtbl, KsoStrHashW, 41);
KS_ASSERT_SLOT(IKstlVtbl, KsoStrlen, 42);
KS_ASSERT_SLOT(IKstlVtbl, KsoStrlenW, 43);
KS_ASSERT_SLOT(IKstlVtbl, KsoZeroMemory, 44);
KS_ASSERT_SLOT(IKstlVtbl, KsoAppendUnicodeStringToString, 45);
KS_ASSERT_SLOT(IKstlVtbl, KsoAppendUnicodeToString, 46);
KS_ASSERT_SLOT(IKstlVtbl, KsoCompareString, 47);
KS_ASSERT_SLOT(IKstlVtbl, KsoCompareUnicodeString, 48);
KS_ASSERT_SLOT(IKstlVtbl, KsoCopyString, 49);
KS_ASSERT_SLOT(IKstlVtbl, KsoCopyUnicodeString, 50);
KS_ASSERT_SLOT(IKstlVtbl, KsoEqualString, 51);
KS_ASSERT_SLOT(IKstlVtbl, KsoEqualUnicodeString, 52);
KS_ASSERT_SLOT(IKstlVtbl, KsoInitString, 53);
KS_ASSERT_SLOT(IKstlVtbl, KsoInitUnicodeString, 54);
KS_ASSERT_SLOT(IKstlVtbl, KsoIntegerToUnicodeString, 55);
KS_ASSERT_SLOT(IKstlVtbl, KsoUnicodeStringToInteger, 56);
KS_ASSERT_SLOT(IKstlVtbl, KsoAcquireLockForReadAccess, 57);
KS_ASSERT_SLOT(IKstlVtbl, KsoAcquireLockForWriteAccess, 58);
KS_ASSERT_SLOT(IKstlVtbl, KsoAcquireMutex, 59);
KS_ASSERT_SLOT(IKstlVtbl, KsoAcquireSpinLock, 60);
KS_ASSERT_SLOT(IKstlVtbl, KsoAllocEvent, 61);
KS_ASSERT_SLOT(IKstlVtbl, KsoAllocMutex, 62);
KS_ASSERT_SLOT(IKstlVtbl, KsoAllocReadWriteLock, 63);
KS_ASSERT_SLOT(IKstlVtbl, KsoAllocSpinLock, 64);
KS_ASSERT_SLOT(IKstlVtbl, KsoDestroyEvent, 65);
KS_ASSERT_SLOT(IKstlVtbl, KsoDestroyMutex, 66);
KS_ASSERT_SLOT(IKstlVtbl, KsoDestroyReadWriteLock, 67);
KS_ASSERT_SLOT(IKstlVtbl, KsoDestroySpinLock, 68);
KS_ASSERT_SLOT(IKstlVtbl, KsoGetCurrentIrql, 69);
KS_ASSERT_SLOT(IKstlVtbl, KsoInterlockedDecrement, 70);
KS_ASSERT_SLOT(IKstlVtbl, KsoInterlockedExchange, 71);
KS_ASSERT_SLOT(IKstlVtbl, KsoInterlockedIncrement, 72);
KS_ASSERT_SLOT(IKstlVtbl, KsoReleaseMutex, 73);
KS_ASSERT_SLOT(IKstlVtbl, KsoReleaseReadWriteLock, 74);
KS_ASSERT_SLOT(IKstlVtbl, KsoReleaseSpinLock, 75);
KS_ASSERT_SLOT(IKstlVtbl, KsoResetEvent, 76);
KS_ASSERT_SLOT(IKstlVtbl, KsoSignalEvent, 77);
KS_ASSERT_SLOT(IKstlVtbl, KsoWaitForMultipleEvents, 78);
KS_ASSERT_SLOT(IKstlVtbl, KsoWaitForSingleEvent, 79);
KS_ASSERT_SLOT(IKstlVtbl, KsoCreateThread, 80);
KS_ASSERT_SLOT(IKstlVtbl, KsoDestroyThread, 81);
KS_ASSERT_SLOT(IKstlVtbl, KsoExitThread, 82);
KS_ASSERT_SLOT(IKstlVtbl, KsoGetThreadExitStatus, 83);
KS_ASSERT_SLOT(IKstlVtbl, KsoSetThreadPriority, 84);
KS_ASSERT_SLOT(IKstlVtbl, KsoWaitForThreadExit, 85);
KS_ASSERT_SLOT(IKstlVtbl, KsoGetSystemTime, 86);
KS_ASSERT_SLOT(IKstlVtbl, KsoRegisterModuleName, 87);
KS_ASSERT_SLOT(IKstlVtbl, KsoGetGeneralKstlStatistics, 88);
KS_ASSERT_SLOT(IKstlVtbl, KsoDeleteValue, 89);

static_assert(sizeof(GEN_KSTL_STATS_INFO) == 80);
static_assert(offsetof(GEN_KSTL_STATS_INFO, ModuleName) == 0);
static_assert(offsetof(GEN_KSTL_STATS_INFO, EventInUse) == 32);
static_assert(offsetof(GEN_KSTL_STATS_INFO, WorkItemInUse) == 76);
static_assert(offsetof(GEN_KSTL_STATS_INFO_BUF, InterfaceCount) == 0);
static_assert(offsetof(GEN_KSTL_STATS_INFO_BUF, GenKstlStatsInfoSize) == 4);
static_assert(offsetof(GEN_KSTL_STATS_INFO_BUF, GenKstlStatsInfo) == 8);
static_assert(offsetof(KSO_KEY_INFORMATION, LastWriteTime) == 0);
static_assert(offsetof(KSO_KEY_INFORMATION, Reserved) == 8);
static_assert(offsetof(KSO_KEY_INFORMATION, KeyNameLength) == 12);
static_assert(offsetof(KSO_KEY_INFORMATION, KeyName) == 16);
static_assert(offsetof(KSO_KEY_VALUE_INFORMATION, Reserved) == 0);
static_assert(offsetof(KSO_KEY_VALUE_INFORMATION, ValueType) == 4);
static_assert(offsetof(KSO_KEY_VALUE_INFORMATION, ValueOffset) == 8);
static_assert(offsetof(KSO_KEY_VALUE_INFORMATION, ValueLength) == 12);
static_assert(offsetof(KSO_KEY_VALUE_INFORMATION, KeyValueNameLength) == 16);
static_assert(offsetof(KSO_KEY_VALUE_INFORMATION, KeyValueName) == 20);

static_assert(sizeof(IOMVtbl) == 20 * 8);
KS_ASSERT_SLOT(IOMVtbl, QueryInterface, 0);
KS_ASSERT_SLOT(IOMVtbl, AddRef, 1);
KS_ASSERT_SLOT(IOMVtbl, Release, 2);
KS_ASSERT_SLOT(IOMVtbl, Initialize, 3);
KS_ASSERT_SLOT(IOMVtbl, CreateObject, 4);
KS_ASSERT_SLOT(IOMVtbl, DeleteObject, 5);
KS_ASSERT_SLOT(IOMVtbl, ReferenceObjectByHandle, 6);
KS_ASSERT_SLOT(IOMVtbl, DereferenceObject, 7);
KS_ASSERT_SLOT(IOMVtbl, EnumerateObjects, 8);
KS_ASSERT_SLOT(IOMVtbl, GetObjectHandle, 9);
KS_ASSERT_SLOT(IOMVtbl, FindObject, 10);
KS_ASSERT_SLOT(IOMVtbl, AcquireObject, 11);
KS_ASSERT_SLOT(IOMVtbl, ReleaseObject, 12);
KS_ASSERT_SLOT(IOMVtbl, IncrementReference, 13);
KS_ASSERT_SLOT(IOMVtbl, DecrementReference, 14);
KS_ASSERT_SLOT(IOMVtbl, CreateObjectByHandle, 15);
KS_ASSERT_SLOT(IOMVtbl, AllocateObject, 16);
KS_ASSERT_SLOT(IOMVtbl, DeallocateObject, 17);
KS_ASSERT_SLOT(IOMVtbl, OpenObject, 18);
KS_ASSERT_SLOT(IOMVtbl, GetObjectStats, 19);

static_assert(sizeof(IOM_2Vtbl) == 21 * 8);
KS_ASSERT_SLOT(IOM_2Vtbl, GetObjectHandle, 9);
KS_ASSERT_SLOT(IOM_2Vtbl, GetRawObjectHandle, 10);
KS_ASSERT_SLOT(IOM_2Vtbl, FindObject, 11);
KS_ASSERT_SLOT(IOM_2Vtbl, GetObjectStats, 20);

static_assert(sizeof(ScanData) == 56);
static_assert(sizeof(ISCOMVtbl) == 20 * 8);
KS_ASSERT_SLOT(ISCOMVtbl, Initialize, 3);
KS_ASSERT_SLOT(ISCOMVtbl, CreateObject, 4);
KS_ASSERT_SLOT(ISCOMVtbl, EnumerateObjects, 8);
KS_ASSERT_SLOT(ISCOMVtbl, FindObject, 10);
KS_ASSERT_SLOT(ISCOMVtbl, DecrementReference, 14);
KS_ASSERT_SLOT(ISCOMVtbl, GetObjectSecurityContext, 15);
KS_ASSERT_SLOT(ISCOMVtbl, AllocateObject, 16);
KS_ASSERT_SLOT(ISCOMVtbl, DeallocateObject, 17);
KS_ASSERT_SLOT(ISCOMVtbl, OpenObject, 18);
KS_ASSERT_SLOT(ISCOMVtbl, GetObjectStats, 19);
static_assert(sizeof(ISCOM_2Vtbl) == 17 * 8);
KS_ASSERT_SLOT(ISCOM_2Vtbl, EnumerateObjects, 8);
KS_ASSERT_SLOT(ISCOM_2Vtbl, GetObjectSecurityContext, 15);
KS_ASSERT_SLOT(ISCOM_2Vtbl, GetObjectStats, 16);

#endif // TOLVAR_INCLUDE_KS_PLATFORM_H
