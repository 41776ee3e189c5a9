// Internals of the platform layer `kstl`, shared by its sources and by its
// white-box tests. Nothing here is exported from the shared object.
#ifndef TOLVAR_KSTL_INTERNAL_H
#define TOLVAR_KSTL_INTERNAL_H

#include "ks_classfactory.h"
#include "ks_component.h"
#include "ks_platform.h"

#include <pthread.h>

// Four-character record signatures, first character in the lowest byte.
constexpr UINT32 KstlSignature(char a, char b, char c, char d) {
  return static_cast<UINT32>(static_cast<unsigned char>(a)) |
         static_cast<UINT32>(static_cast<unsigned char>(b)) << 8 |
         static_cast<UINT32>(static_cast<unsigned char>(c)) << 16 |
         static_cast<UINT32>(static_cast<unsigned char>(d)) << 24;
}
inline constexpr UINT32 KSTL_SIGNATURE = KstlSignature('K', 'S', 'T', 'L');

// Written into both words of every list entry the platform layer unlinks.
inline constexpr uintptr_t KSTL_UNLINKED = 0xbaadf00d;

// An `IKstl` instance. `lpVtbl` first, so the record is its own interface.
// The twelve counters change atomically from many threads and wrap as UINT32.
typedef struct _KstlObjInfo_ {
  const IKstlVtbl *lpVtbl;
  UINT32 cReference; // atomic
  CHAR ModuleName[32];
  LIST_ENTRY Link; // on InterfaceList
  LIST_ENTRY Link2;
  UINT32 Signature;                   // 'KSTL'
  pthread_mutex_t ProtectionMutex;    // paged-memory list and its counters
  pthread_mutex_t ProtectionSpinLock; // non-paged-memory list and its counters
  LIST_ENTRY EventList;
  LIST_ENTRY KeyList;
  LIST_ENTRY LockList;
  LIST_ENTRY MemoryNonPagedList;
  LIST_ENTRY MemoryPagedList;
  LIST_ENTRY MutexList;
  LIST_ENTRY SpinLockList;
  LIST_ENTRY TimerList;
  LIST_ENTRY WorkItemList;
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
} KstlObjInfo;

inline KstlObjInfo *KstlInstance(IKstl *This) {
  return reinterpret_cast<KstlObjInfo *>(This);
}

// Builds a facility-2033 failure with the caller's position.
#define KSTL_STATUS(code)                                                                          \
  KsStatusBuild_log(3, KS_FACILITY_PLATFORM, (code), __FILE__, __LINE__, __func__)

// ---- module state -----------------------------------------------------------

extern pthread_mutex_t g_hModuleMutex; // serialises the first-call start-up
extern BOOLEAN g_bKstlInitialized;     // read with acquire, written with release
extern IKstl *pIKstl;                  // the module's own instance
extern LIST_ENTRY InterfaceList;       // every live instance, creation order
extern pthread_mutex_t InterfaceMutex; // guards InterfaceList and InterfaceCount
extern UINT32 InterfaceCount;          // live instances
extern UINT64 g_KstlMaxThreads;        // limit of KsoCreateThread
extern UINT32 g_KstlMaxFiles;          // computed at DllStart, not used further

extern CFInstance IKstlClassFactory;
extern CFInstance IOmClassFactory;
extern const ORVIK_IClassFactoryVtbl vtKstlCF;
extern const ORVIK_IClassFactoryVtbl vtOmCF;
extern const IKstlVtbl vtKstl;

// ---- module entry helpers ---------------------------------------------------

// The thread limit from RLIMIT_NPROC's current value: value - value / 50
// - 9 (the work-item and timer threads), 251 - 9 when unreadable, never
// below 0.
UINT64 KstlComputeMaxThreads(bool readable, UINT64 current);
// 0 -> 0, low 16 bits 2 -> 0x80004002, anything else -> 0x80080001.
UINT32 KstlMapStatusToHresult(KSSTATUS status);
void KstlForkChildHandler();
// The first-call start-up; called with g_hModuleMutex held.
KSSTATUS KstlInitialize();

KSSTATUS KstlFactoryCreateInstance(ORVIK_IClassFactory *This, ORVIK_IUnknown *pOuter,
                                   const GUID *pIId, void **ppInterface);
KSSTATUS OMFactoryCreateInstance(ORVIK_IClassFactory *This, ORVIK_IUnknown *pOuter,
                                 const GUID *pIId, void **ppInterface);

// Start-up seam for tests: when set, it is called at the start of start-up
// steps 2 to 5 with the step number, and a non-zero result fails that step.
extern KSSTATUS (*g_KstlStartupSeam)(int step);

// ---- services started and stopped by the module entry -----------------------
// Code pages, the timer queue and the work-item queue land with their own
// operations; until then these succeed and do nothing.

KSSTATUS KstlCodePagesInit();
void KstlCodePagesRelease(); // undo of a failed start-up
void KstlCodePagesFree();    // at DllStop
KSSTATUS KstlTimerMutexInit();
void KstlTimerUninit();
KSSTATUS KstlWorkQueueInit();
void KstlStartServiceThreads();
void KstlUninitialize();         // asks the timer and work-item threads to end
UINT32 KstlLiveServiceThreads(); // timer plus work-item threads still running

// ---- the 90 operations of IKstl ---------------------------------------------

KSSTATUS KstlQueryInterface(IKstl *This, const GUID *pIId, void **ppInterface); // slot 0
UINT32 KstlAddReference(IKstl *This);                                           // slot 1
UINT32 KstlReleaseReference(IKstl *This);                                       // slot 2
KSSTATUS KsoCloseKey(IKstl *This, HANDLE Handle);                               // slot 3
KSSTATUS KsoCreateKey(IKstl *This, PWCHAR pKeyNameW, UINT32 DesiredAccess,
                      HANDLE *pHandle);            // slot 4
KSSTATUS KsoDeleteKey(IKstl *This, HANDLE Handle); // slot 5
KSSTATUS KsoEnumerateKey(IKstl *This, HANDLE Handle, UINT32 Index, PVOID pKeyInformation,
                         UINT32 Length, PUINT32 pResultLength); // slot 6
KSSTATUS KsoEnumerateValueKey(IKstl *This, HANDLE Handle, UINT32 Index, PVOID pKeyValueInformation,
                              UINT32 Length, PUINT32 pResultLength);                       // slot 7
KSSTATUS KsoOpenKey(IKstl *This, PWCHAR pKeyNameW, UINT32 DesiredAccess, HANDLE *pHandle); // slot 8
KSSTATUS KsoQueryValueKey(IKstl *This, HANDLE Handle, PWCHAR pValueNameW, PVOID pKeyValueInfo,
                          UINT32 Length, PUINT32 pResultLength); // slot 9
KSSTATUS KsoSetValueKey(IKstl *This, HANDLE Handle, PWCHAR pValueNameW, KSO_REG_TYPE DataType,
                        PVOID pData, UINT32 DataLength);         // slot 10
void KsoDebugBreakPoint(IKstl *This);                            // slot 11
void KsoDebugPrintf(IKstl *This, PCHAR pFormatStr, ...);         // slot 12
void KsoInitializeListHead(IKstl *This, PLIST_ENTRY pListEntry); // slot 13
void KsoInsertEntryAfter(IKstl *This, PLIST_ENTRY pListHead, PLIST_ENTRY pListEntry,
                         PLIST_ENTRY pAfterEntry); // slot 14
void KsoInsertEntryBefore(IKstl *This, PLIST_ENTRY pListHead, PLIST_ENTRY pListEntry,
                          PLIST_ENTRY pBeforeEntry);                                // slot 15
void KsoInsertHeadList(IKstl *This, PLIST_ENTRY pListHead, PLIST_ENTRY pListEntry); // slot 16
void KsoInsertTailList(IKstl *This, PLIST_ENTRY pListHead, PLIST_ENTRY pListEntry); // slot 17
BOOLEAN KsoIsListEmpty(IKstl *This, PLIST_ENTRY pListHead);                         // slot 18
void KsoRemoveEntryList(IKstl *This, PLIST_ENTRY pListEntry);                       // slot 19
PLIST_ENTRY KsoRemoveHeadList(IKstl *This, PLIST_ENTRY pListHead);                  // slot 20
PLIST_ENTRY KsoRemoveTailList(IKstl *This, PLIST_ENTRY pListHead);                  // slot 21
KSSTATUS KsoCharUpperBuff(IKstl *This, UINT32 Length, PWCHAR pWideStr);             // slot 22
KSSTATUS KsoMultiByteToWideChar(IKstl *This, UINT32 CodePage, PCHAR pMultiByteStr,
                                INT32 MultiByteStrLen, PWCHAR pWideCharStr,
                                PUINT32 pWideCharStrLen); // slot 23
KSSTATUS KsoWideCharToMultiByte(IKstl *This, UINT32 CodePage, PWCHAR pWideCharStr,
                                INT32 WideCharStrLen, PCHAR pMultiByteStr,
                                PUINT32 pMultiByteStrLen); // slot 24
PVOID KsoAllocNonPagedMemory(IKstl *This, UINT32 Size);    // slot 25
PVOID KsoAllocPagedMemory(IKstl *This, UINT32 Size);       // slot 26
KSSTATUS KsoFreeMemory(IKstl *This, PVOID pMemory);        // slot 27
KSSTATUS KsoAllocTimer(IKstl *This, PKSO_TIMER_ROUTINE pTimerRoutine, PVOID pContext,
                       BOOLEAN bDispatchLevel, PHANDLE pHandle); // slot 28
KSSTATUS KsoAllocWorkItem(IKstl *This, PKSO_WORK_ITEM_ROUTINE pWorkItemRoutine, PVOID pContext,
                          HANDLE *pHandle);                                          // slot 29
BOOLEAN KsoCancelTimer(IKstl *This, HANDLE hTimer);                                  // slot 30
KSSTATUS KsoDestroyTimer(IKstl *This, HANDLE hTimer);                                // slot 31
KSSTATUS KsoDestroyWorkItem(IKstl *This, HANDLE hWork);                              // slot 32
KSSTATUS KsoScheduleTimer(IKstl *This, HANDLE hTimer, UINT64 Timeout);               // slot 33
KSSTATUS KsoScheduleWorkItem(IKstl *This, HANDLE hWorkItem, KSO_PRIORITY Priority);  // slot 34
void KsoSleep(IKstl *This, UINT64 Interval);                                         // slot 35
UINT32 KsoCompareMemory(IKstl *This, PVOID pMemory1, PVOID pMemory2, UINT32 Length); // slot 36
void KsoCopyMemory(IKstl *This, PVOID pDest, PVOID pSrc, UINT32 Length);             // slot 37
void KsoFillMemory(IKstl *This, PVOID pDest, UINT32 Length, UCHAR Fill);             // slot 38
void KsoMoveMemory(IKstl *This, PVOID pDest, PVOID pSrc, UINT32 Length);             // slot 39
UINT32 KsoStrHash(IKstl *This, PCHAR pString, UINT32 HashTableSize);                 // slot 40
UINT32 KsoStrHashW(IKstl *This, PWCHAR pStringW, UINT32 HashTableSize);              // slot 41
UINT32 KsoStrlen(IKstl *This, PCHAR pString);                                        // slot 42
UINT32 KsoStrlenW(IKstl *This, PWCHAR pStringW);                                     // slot 43
void KsoZeroMemory(IKstl *This, PVOID pDest, UINT32 Length);                         // slot 44
KSSTATUS KsoAppendUnicodeStringToString(IKstl *This, PUNICODE_STRING pDestStringU,
                                        PUNICODE_STRING pSrcStringU); // slot 45
KSSTATUS KsoAppendUnicodeToString(IKstl *This, PUNICODE_STRING pDestStringU,
                                  PWSTR pSrcStringW); // slot 46
INT32 KsoCompareString(IKstl *This, PSTRING pString1, PSTRING pString2,
                       BOOLEAN CaseInsensitive); // slot 47
INT32 KsoCompareUnicodeString(IKstl *This, PUNICODE_STRING pString1, PUNICODE_STRING pString2,
                              BOOLEAN CaseInsensitive);                   // slot 48
void KsoCopyString(IKstl *This, PSTRING pDestString, PSTRING pSrcString); // slot 49
void KsoCopyUnicodeString(IKstl *This, PUNICODE_STRING pDestStringU,
                          PUNICODE_STRING pSrcStringU); // slot 50
BOOLEAN KsoEqualString(IKstl *This, PSTRING pString1, PSTRING pString2,
                       BOOLEAN CaseInsensitive); // slot 51
BOOLEAN KsoEqualUnicodeString(IKstl *This, PUNICODE_STRING pString1, PUNICODE_STRING pString2,
                              BOOLEAN CaseInsensitive);                                   // slot 52
void KsoInitString(IKstl *This, PSTRING pDestString, PCHAR pSrcString);                   // slot 53
void KsoInitUnicodeString(IKstl *This, PUNICODE_STRING pDestStringU, PWCHAR pSrcStringW); // slot 54
KSSTATUS KsoIntegerToUnicodeString(IKstl *This, UINT32 Value, UINT32 Base,
                                   PUNICODE_STRING pStringU); // slot 55
KSSTATUS KsoUnicodeStringToInteger(IKstl *This, PUNICODE_STRING pStringU, UINT32 Base,
                                   PUINT32 pValue);                                // slot 56
KSSTATUS KsoAcquireLockForReadAccess(IKstl *This, HANDLE Handle, BOOLEAN bWait);   // slot 57
KSSTATUS KsoAcquireLockForWriteAccess(IKstl *This, HANDLE Handle, BOOLEAN bWait);  // slot 58
KSSTATUS KsoAcquireMutex(IKstl *This, HANDLE Handle);                              // slot 59
KSSTATUS KsoAcquireSpinLock(IKstl *This, HANDLE Handle, PKSSPIN_STATE pPrevState); // slot 60
KSSTATUS KsoAllocEvent(IKstl *This, KSO_EVENT_TYPE EventType, HANDLE *pHandle);    // slot 61
KSSTATUS KsoAllocMutex(IKstl *This, UINT32 Level, HANDLE *pHandle);                // slot 62
KSSTATUS KsoAllocReadWriteLock(IKstl *This, HANDLE *pHandle);                      // slot 63
KSSTATUS KsoAllocSpinLock(IKstl *This, HANDLE *pHandle);                           // slot 64
KSSTATUS KsoDestroyEvent(IKstl *This, HANDLE Handle);                              // slot 65
KSSTATUS KsoDestroyMutex(IKstl *This, HANDLE Handle);                              // slot 66
KSSTATUS KsoDestroyReadWriteLock(IKstl *This, HANDLE Handle);                      // slot 67
KSSTATUS KsoDestroySpinLock(IKstl *This, HANDLE Handle);                           // slot 68
IRQ_LEVEL KsoGetCurrentIrql(IKstl *This);                                          // slot 69
UINT32 KsoInterlockedDecrement(IKstl *This, PUINT32 pValue);                       // slot 70
UINT32 KsoInterlockedExchange(IKstl *This, PUINT32 pTarget, UINT32 Value);         // slot 71
UINT32 KsoInterlockedIncrement(IKstl *This, PUINT32 pValue);                       // slot 72
KSSTATUS KsoReleaseMutex(IKstl *This, HANDLE Handle);                              // slot 73
KSSTATUS KsoReleaseReadWriteLock(IKstl *This, HANDLE Handle);                      // slot 74
KSSTATUS KsoReleaseSpinLock(IKstl *This, HANDLE Handle, KSSPIN_STATE prevState);   // slot 75
KSSTATUS KsoResetEvent(IKstl *This, HANDLE Handle, PBOOLEAN pPrevState);           // slot 76
KSSTATUS KsoSignalEvent(IKstl *This, HANDLE Handle, PBOOLEAN pPrevState);          // slot 77
KSSTATUS KsoWaitForMultipleEvents(IKstl *This, UINT32 Count, HANDLE *Handles, BOOLEAN bWaitAll,
                                  INT64 Timeout);                          // slot 78
KSSTATUS KsoWaitForSingleEvent(IKstl *This, HANDLE Handle, INT64 Timeout); // slot 79
KSSTATUS KsoCreateThread(IKstl *This, KSO_PRIORITY Priority, PKSO_THREAD_ROUTINE pThreadRoutine,
                         PVOID pContext, HANDLE *pHandle); // slot 80
KSSTATUS KsoDestroyThread(IKstl *This, HANDLE Handle);     // slot 81
void KsoExitThread(IKstl *This, HANDLE Handle, KSSTATUS ExitStatus,
                   BOOLEAN bDestroyThread);                                       // slot 82
KSSTATUS KsoGetThreadExitStatus(IKstl *This, HANDLE Handle);                      // slot 83
KSSTATUS KsoSetThreadPriority(IKstl *This, HANDLE Handle, KSO_PRIORITY priority); // slot 84
KSSTATUS KsoWaitForThreadExit(IKstl *This, HANDLE Handle, INT64 TimeOut);         // slot 85
void KsoGetSystemTime(IKstl *This, PUINT64 pCurrentTime);                         // slot 86
KSSTATUS KsoRegisterModuleName(IKstl *This, PCHAR pModuleName);                   // slot 87
KSSTATUS KsoGetGeneralKstlStatistics(IKstl *This, PUINT32 pSize, PVOID pStatBuf); // slot 88
KSSTATUS KsoDeleteValue(IKstl *This, HANDLE Handle, PWCHAR pValueNameW);          // slot 89

extern "C" ORVIK_EXPORT KSSTATUS KsoSystemRelThreadHandleObj(HANDLE hThread);

#endif // TOLVAR_KSTL_INTERNAL_H
