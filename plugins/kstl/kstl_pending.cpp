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
