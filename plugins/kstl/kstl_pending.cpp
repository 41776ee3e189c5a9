// Operations of IKstl whose own issues have not landed yet. Each gives its
// fixed answer: a status slot facility 2033 code 28, a pointer slot NULL, a
// BOOLEAN slot FALSE, a counting slot 0, a void slot nothing.
#include "kstl_internal.h"

KSSTATUS KsoCloseKey(IKstl *, HANDLE) {
  return KSTL_NOT_YET();
}

KSSTATUS KsoCreateKey(IKstl *, PWCHAR, UINT32, HANDLE *) {
  return KSTL_NOT_YET();
}

KSSTATUS KsoDeleteKey(IKstl *, HANDLE) {
  return KSTL_NOT_YET();
}

KSSTATUS KsoEnumerateKey(IKstl *, HANDLE, UINT32, PVOID, UINT32, PUINT32) {
  return KSTL_NOT_YET();
}

KSSTATUS KsoEnumerateValueKey(IKstl *, HANDLE, UINT32, PVOID, UINT32, PUINT32) {
  return KSTL_NOT_YET();
}

KSSTATUS KsoOpenKey(IKstl *, PWCHAR, UINT32, HANDLE *) {
  return KSTL_NOT_YET();
}

KSSTATUS KsoQueryValueKey(IKstl *, HANDLE, PWCHAR, PVOID, UINT32, PUINT32) {
  return KSTL_NOT_YET();
}

KSSTATUS KsoSetValueKey(IKstl *, HANDLE, PWCHAR, KSO_REG_TYPE, PVOID, UINT32) {
  return KSTL_NOT_YET();
}

void KsoInitializeListHead(IKstl *, PLIST_ENTRY) {}

void KsoInsertEntryAfter(IKstl *, PLIST_ENTRY, PLIST_ENTRY, PLIST_ENTRY) {}

void KsoInsertEntryBefore(IKstl *, PLIST_ENTRY, PLIST_ENTRY, PLIST_ENTRY) {}

void KsoInsertHeadList(IKstl *, PLIST_ENTRY, PLIST_ENTRY) {}

void KsoInsertTailList(IKstl *, PLIST_ENTRY, PLIST_ENTRY) {}

BOOLEAN KsoIsListEmpty(IKstl *, PLIST_ENTRY) {
  return FALSE;
}

void KsoRemoveEntryList(IKstl *, PLIST_ENTRY) {}

PLIST_ENTRY KsoRemoveHeadList(IKstl *, PLIST_ENTRY) {
  return nullptr;
}

PLIST_ENTRY KsoRemoveTailList(IKstl *, PLIST_ENTRY) {
  return nullptr;
}

KSSTATUS KsoCharUpperBuff(IKstl *, UINT32, PWCHAR) {
  return KSTL_NOT_YET();
}

KSSTATUS KsoMultiByteToWideChar(IKstl *, UINT32, PCHAR, INT32, PWCHAR, PUINT32) {
  return KSTL_NOT_YET();
}

KSSTATUS KsoWideCharToMultiByte(IKstl *, UINT32, PWCHAR, INT32, PCHAR, PUINT32) {
  return KSTL_NOT_YET();
}

PVOID KsoAllocNonPagedMemory(IKstl *, UINT32) {
  return nullptr;
}

PVOID KsoAllocPagedMemory(IKstl *, UINT32) {
  return nullptr;
}

KSSTATUS KsoFreeMemory(IKstl *, PVOID) {
  return KSTL_NOT_YET();
}

KSSTATUS KsoAllocTimer(IKstl *, PKSO_TIMER_ROUTINE, PVOID, BOOLEAN, PHANDLE) {
  return KSTL_NOT_YET();
}

KSSTATUS KsoAllocWorkItem(IKstl *, PKSO_WORK_ITEM_ROUTINE, PVOID, HANDLE *) {
  return KSTL_NOT_YET();
}

BOOLEAN KsoCancelTimer(IKstl *, HANDLE) {
  return FALSE;
}

KSSTATUS KsoDestroyTimer(IKstl *, HANDLE) {
  return KSTL_NOT_YET();
}

KSSTATUS KsoDestroyWorkItem(IKstl *, HANDLE) {
  return KSTL_NOT_YET();
}

KSSTATUS KsoScheduleTimer(IKstl *, HANDLE, UINT64) {
  return KSTL_NOT_YET();
}

KSSTATUS KsoScheduleWorkItem(IKstl *, HANDLE, KSO_PRIORITY) {
  return KSTL_NOT_YET();
}

void KsoSleep(IKstl *, UINT64) {}

UINT32 KsoCompareMemory(IKstl *, PVOID, PVOID, UINT32) {
  return 0;
}

void KsoCopyMemory(IKstl *, PVOID, PVOID, UINT32) {}

void KsoFillMemory(IKstl *, PVOID, UINT32, UCHAR) {}

void KsoMoveMemory(IKstl *, PVOID, PVOID, UINT32) {}

UINT32 KsoStrHash(IKstl *, PCHAR, UINT32) {
  return 0;
}

UINT32 KsoStrHashW(IKstl *, PWCHAR, UINT32) {
  return 0;
}

UINT32 KsoStrlen(IKstl *, PCHAR) {
  return 0;
}

UINT32 KsoStrlenW(IKstl *, PWCHAR) {
  return 0;
}

void KsoZeroMemory(IKstl *, PVOID, UINT32) {}

KSSTATUS KsoAppendUnicodeStringToString(IKstl *, PUNICODE_STRING, PUNICODE_STRING) {
  return KSTL_NOT_YET();
}

KSSTATUS KsoAppendUnicodeToString(IKstl *, PUNICODE_STRING, PWSTR) {
  return KSTL_NOT_YET();
}

INT32 KsoCompareString(IKstl *, PSTRING, PSTRING, BOOLEAN) {
  return 0;
}

INT32 KsoCompareUnicodeString(IKstl *, PUNICODE_STRING, PUNICODE_STRING, BOOLEAN) {
  return 0;
}

void KsoCopyString(IKstl *, PSTRING, PSTRING) {}

void KsoCopyUnicodeString(IKstl *, PUNICODE_STRING, PUNICODE_STRING) {}

BOOLEAN KsoEqualString(IKstl *, PSTRING, PSTRING, BOOLEAN) {
  return FALSE;
}

BOOLEAN KsoEqualUnicodeString(IKstl *, PUNICODE_STRING, PUNICODE_STRING, BOOLEAN) {
  return FALSE;
}

void KsoInitString(IKstl *, PSTRING, PCHAR) {}

void KsoInitUnicodeString(IKstl *, PUNICODE_STRING, PWCHAR) {}

KSSTATUS KsoIntegerToUnicodeString(IKstl *, UINT32, UINT32, PUNICODE_STRING) {
  return KSTL_NOT_YET();
}

KSSTATUS KsoUnicodeStringToInteger(IKstl *, PUNICODE_STRING, UINT32, PUINT32) {
  return KSTL_NOT_YET();
}

KSSTATUS KsoAcquireLockForReadAccess(IKstl *, HANDLE, BOOLEAN) {
  return KSTL_NOT_YET();
}

KSSTATUS KsoAcquireLockForWriteAccess(IKstl *, HANDLE, BOOLEAN) {
  return KSTL_NOT_YET();
}

KSSTATUS KsoAcquireMutex(IKstl *, HANDLE) {
  return KSTL_NOT_YET();
}

KSSTATUS KsoAcquireSpinLock(IKstl *, HANDLE, PKSSPIN_STATE) {
  return KSTL_NOT_YET();
}

KSSTATUS KsoAllocEvent(IKstl *, KSO_EVENT_TYPE, HANDLE *) {
  return KSTL_NOT_YET();
}

KSSTATUS KsoAllocMutex(IKstl *, UINT32, HANDLE *) {
  return KSTL_NOT_YET();
}

KSSTATUS KsoAllocReadWriteLock(IKstl *, HANDLE *) {
  return KSTL_NOT_YET();
}

KSSTATUS KsoAllocSpinLock(IKstl *, HANDLE *) {
  return KSTL_NOT_YET();
}

KSSTATUS KsoDestroyEvent(IKstl *, HANDLE) {
  return KSTL_NOT_YET();
}

KSSTATUS KsoDestroyMutex(IKstl *, HANDLE) {
  return KSTL_NOT_YET();
}

KSSTATUS KsoDestroyReadWriteLock(IKstl *, HANDLE) {
  return KSTL_NOT_YET();
}

KSSTATUS KsoDestroySpinLock(IKstl *, HANDLE) {
  return KSTL_NOT_YET();
}

IRQ_LEVEL KsoGetCurrentIrql(IKstl *) {
  return 0;
}

UINT32 KsoInterlockedDecrement(IKstl *, PUINT32) {
  return 0;
}

UINT32 KsoInterlockedExchange(IKstl *, PUINT32, UINT32) {
  return 0;
}

UINT32 KsoInterlockedIncrement(IKstl *, PUINT32) {
  return 0;
}

KSSTATUS KsoReleaseMutex(IKstl *, HANDLE) {
  return KSTL_NOT_YET();
}

KSSTATUS KsoReleaseReadWriteLock(IKstl *, HANDLE) {
  return KSTL_NOT_YET();
}

KSSTATUS KsoReleaseSpinLock(IKstl *, HANDLE, KSSPIN_STATE) {
  return KSTL_NOT_YET();
}

KSSTATUS KsoResetEvent(IKstl *, HANDLE, PBOOLEAN) {
  return KSTL_NOT_YET();
}

KSSTATUS KsoSignalEvent(IKstl *, HANDLE, PBOOLEAN) {
  return KSTL_NOT_YET();
}

KSSTATUS KsoWaitForMultipleEvents(IKstl *, UINT32, HANDLE *, BOOLEAN, INT64) {
  return KSTL_NOT_YET();
}

KSSTATUS KsoWaitForSingleEvent(IKstl *, HANDLE, INT64) {
  return KSTL_NOT_YET();
}

KSSTATUS KsoCreateThread(IKstl *, KSO_PRIORITY, PKSO_THREAD_ROUTINE, PVOID, HANDLE *) {
  return KSTL_NOT_YET();
}

KSSTATUS KsoDestroyThread(IKstl *, HANDLE) {
  return KSTL_NOT_YET();
}

void KsoExitThread(IKstl *, HANDLE, KSSTATUS, BOOLEAN) {}

KSSTATUS KsoGetThreadExitStatus(IKstl *, HANDLE) {
  return KSTL_NOT_YET();
}

KSSTATUS KsoSetThreadPriority(IKstl *, HANDLE, KSO_PRIORITY) {
  return KSTL_NOT_YET();
}

KSSTATUS KsoWaitForThreadExit(IKstl *, HANDLE, INT64) {
  return KSTL_NOT_YET();
}

void KsoGetSystemTime(IKstl *, PUINT64) {}

KSSTATUS KsoDeleteValue(IKstl *, HANDLE, PWCHAR) {
  return KSTL_NOT_YET();
}
