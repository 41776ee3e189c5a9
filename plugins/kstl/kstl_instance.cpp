// IKstl instances: reference counting, the interface list with its
// statistics, the module name and the debug print.
#include "kstl_internal.h"

#include "kso_list.h"
#include "kso_memory.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <syslog.h>

// Keeps the process-wide circular list of live IKstl instances and the reference counts that
// decide how long each one stays on it. When the last reference goes, the record is unlinked under
// InterfaceMutex and then freed, so a statistics walk holding the same mutex can't step onto a
// freed record. Module names are written under that mutex too, while the usage counters are read
// atomically without stopping the threads that change them. The function table through which
// callers reach the platform operations is also defined here.
LIST_ENTRY InterfaceList = {&InterfaceList, &InterfaceList};
pthread_mutex_t InterfaceMutex = PTHREAD_MUTEX_INITIALIZER;
// Must stay equal to the number of entries on InterfaceList, since the statistics call sizes its
// output from this count and not from a walk. Change both under one hold of InterfaceMutex.
UINT32 InterfaceCount = 0;

// Callers pick an operation by its position, so the order is a binary contract. Swapping two
// neighbours of the same signature, such as slots 25 and 26, would still compile and silently
// misroute calls.
const IKstlVtbl vtKstl = {
    KstlQueryInterface,             // 0
    KstlAddReference,               // 1
    KstlReleaseReference,           // 2
    KsoCloseKey,                    // 3
    KsoCreateKey,                   // 4
    KsoDeleteKey,                   // 5
    KsoEnumerateKey,                // 6
    KsoEnumerateValueKey,           // 7
    KsoOpenKey,                     // 8
    KsoQueryValueKey,               // 9
    KsoSetValueKey,                 // 10
    KsoDebugBreakPoint,             // 11
    KsoDebugPrintf,                 // 12
    KsoInitializeListHead,          // 13
    KsoInsertEntryAfter,            // 14
    KsoInsertEntryBefore,           // 15
    KsoInsertHeadList,              // 16
    KsoInsertTailList,              // 17
    KsoIsListEmpty,                 // 18
    KsoRemoveEntryList,             // 19
    KsoRemoveHeadList,              // 20
    KsoRemoveTailList,              // 21
    KsoCharUpperBuff,               // 22
    KsoMultiByteToWideChar,         // 23
    KsoWideCharToMultiByte,         // 24
    KsoAllocNonPagedMemory,         // 25
    KsoAllocPagedMemory,            // 26
    KsoFreeMemory,                  // 27
    KsoAllocTimer,                  // 28
    KsoAllocWorkItem,               // 29
    KsoCancelTimer,                 // 30
    KsoDestroyTimer,                // 31
    KsoDestroyWorkItem,             // 32
    KsoScheduleTimer,               // 33
    KsoScheduleWorkItem,            // 34
    KsoSleep,                       // 35
    KsoCompareMemory,               // 36
    KsoCopyMemory,                  // 37
    KsoFillMemory,                  // 38
    KsoMoveMemory,                  // 39
    KsoStrHash,                     // 40
    KsoStrHashW,                    // 41
    KsoStrlen,                      // 42
    KsoStrlenW,                     // 43
    KsoZeroMemory,                  // 44
    KsoAppendUnicodeStringToString, // 45
    KsoAppendUnicodeToString,       // 46
    KsoCompareString,               // 47
    KsoCompareUnicodeString,        // 48
    KsoCopyString,                  // 49
    KsoCopyUnicodeString,           // 50
    KsoEqualString,                 // 51
    KsoEqualUnicodeString,          // 52
    KsoInitString,                  // 53
    KsoInitUnicodeString,           // 54
    KsoIntegerToUnicodeString,      // 55
    KsoUnicodeStringToInteger,      // 56
    KsoAcquireLockForReadAccess,    // 57
    KsoAcquireLockForWriteAccess,   // 58
    KsoAcquireMutex,                // 59
    KsoAcquireSpinLock,             // 60
    KsoAllocEvent,                  // 61
    KsoAllocMutex,                  // 62
    KsoAllocReadWriteLock,          // 63
    KsoAllocSpinLock,               // 64
    KsoDestroyEvent,                // 65
    KsoDestroyMutex,                // 66
    KsoDestroyReadWriteLock,        // 67
    KsoDestroySpinLock,             // 68
    KsoGetCurrentIrql,              // 69
    KsoInterlockedDecrement,        // 70
    KsoInterlockedExchange,         // 71
    KsoInterlockedIncrement,        // 72
    KsoReleaseMutex,                // 73
    KsoReleaseReadWriteLock,        // 74
    KsoReleaseSpinLock,             // 75
    KsoResetEvent,                  // 76
    KsoSignalEvent,                 // 77
    KsoWaitForMultipleEvents,       // 78
    KsoWaitForSingleEvent,          // 79
    KsoCreateThread,                // 80
    KsoDestroyThread,               // 81
    KsoExitThread,                  // 82
    KsoGetThreadExitStatus,         // 83
    KsoSetThreadPriority,           // 84
    KsoWaitForThreadExit,           // 85
    KsoGetSystemTime,               // 86
    KsoRegisterModuleName,          // 87
    KsoGetGeneralKstlStatistics,    // 88
    KsoDeleteValue,                 // 89
};

// An instance answers to two interface ids with the same pointer, because the table pointer is the
// record's first field. On an unknown id the output has already been set to null, so the caller
// never keeps a stale pointer.
KSSTATUS KstlQueryInterface(IKstl *This, const GUID *pIId, void **ppInterface) {
  if (ppInterface == nullptr) {
    return KSTL_STATUS(KSSTATUS_INVALID_PARAMETER);
  }
  *ppInterface = nullptr;
  if (KsIsEqualGuid(pIId, &IID_IUnknown) || KsIsEqualGuid(pIId, &IID_ITolvarKstl_1)) {
    *ppInterface = This;
    // The returned pointer carries its own reference, which the caller gives back through
    // KstlReleaseReference.
    KstlAddReference(This);
    return 0;
  }
  // Code 2 is the one that KstlMapStatusToHresult is documented to turn into 0x80004002, the COM
  // result for an unsupported interface.
  return KSTL_STATUS(2);
}

// The caller must already hold a reference: the increment doesn't check for zero, so it can't
// rescue a record whose final release has begun.
UINT32 KstlAddReference(IKstl *This) {
  return __atomic_add_fetch(&KstlInstance(This)->cReference, 1, __ATOMIC_ACQ_REL);
}

UINT32 KstlReleaseReference(IKstl *This) {
  KstlObjInfo *rec = KstlInstance(This);
  // The value the decrement produced: once it is above 0 another thread's
  // final release may free the record at any moment.
  UINT32 count = __atomic_sub_fetch(&rec->cReference, 1, __ATOMIC_ACQ_REL);
  if (count != 0) {
    return count;
  }
  // Only the thread that took the count to 0 gets here. Unlinking comes before any teardown, and
  // waiting for the mutex lets a running statistics walk finish with this record first.
  pthread_mutex_lock(&InterfaceMutex);
  KstlListRemove(&rec->Link);
  --InterfaceCount;
  pthread_mutex_unlock(&InterfaceMutex);
  // Memory still charged to the instance stays allocated, but no later
  // instance made at the same address may free it.
  KstlMemoryOrphanBlocks(This);
  // Neither lock may be held at this point, as destroying a locked pthread mutex is undefined.
  pthread_mutex_destroy(&rec->ProtectionMutex);
  pthread_mutex_destroy(&rec->ProtectionSpinLock);
  std::free(rec);
  return 0;
}

// Does nothing; it fills slot 11 so that the call is valid.
void KsoDebugBreakPoint(IKstl *) {}

// The instance is ignored, so messages don't show which one sent them. The arguments must match
// the conversions in the format, which vsyslog interprets.
void KsoDebugPrintf(IKstl *, PCHAR pFormatStr, ...) {
  if (pFormatStr == nullptr) {
    return;
  }
  va_list args;
  va_start(args, pFormatStr);
  vsyslog(LOG_USER | LOG_INFO, pFormatStr, args);
  va_end(args);
}

KSSTATUS KsoRegisterModuleName(IKstl *This, PCHAR pModuleName) {
  if (This == nullptr || pModuleName == nullptr) {
    return KSTL_STATUS(KSSTATUS_INVALID_PARAMETER);
  }
  KstlObjInfo *rec = KstlInstance(This);
  size_t n = std::strlen(pModuleName) + 1;
  // A name of up to 31 characters is kept whole with its NUL; a longer one
  // keeps its first 31 characters, and the last byte, zero since creation,
  // is never written with a character.
  if (n > sizeof rec->ModuleName - 1) {
    // With a 40-character name n starts at 41 and becomes 31, so no NUL is copied and the
    // untouched last byte ends the string. With 31 characters n is 32 and stays, NUL included.
    n = n == sizeof rec->ModuleName ? n : sizeof rec->ModuleName - 1;
  }
  // Under the list's lock, so a statistics walk never copies half a name.
  pthread_mutex_lock(&InterfaceMutex);
  // A shorter name set later overwrites only up to its own NUL; the tail of the earlier name stays
  // behind it.
  std::memcpy(rec->ModuleName, pModuleName, n);
  pthread_mutex_unlock(&InterfaceMutex);
  return 0;
}

// Relaxed order suffices for a single untorn value. Counters read one after another aren't a joint
// snapshot, since work-item calls, for one, change theirs without InterfaceMutex.
static UINT32 Counter(const UINT32 *p) {
  return __atomic_load_n(p, __ATOMIC_RELAXED);
}

// Reports on every listed instance, not just This. Size 0 with a null buffer is the size query;
// size 0 with a buffer, or a non-zero size without one, is rejected.
KSSTATUS KsoGetGeneralKstlStatistics(IKstl *This, PUINT32 pSize, PVOID pStatBuf) {
  if (This == nullptr || pSize == nullptr || (*pSize == 0 && pStatBuf != nullptr) ||
      (*pSize != 0 && pStatBuf == nullptr)) {
    return KSTL_STATUS(KSSTATUS_INVALID_PARAMETER);
  }
  constexpr UINT32 kEntry = sizeof(GEN_KSTL_STATS_INFO);
  constexpr UINT32 kHead = offsetof(GEN_KSTL_STATS_INFO_BUF, GenKstlStatsInfo);

  pthread_mutex_lock(&InterfaceMutex);
  // Succeeds with size 0 and leaves the buffer untouched, its header included.
  if (KstlListIsEmpty(&InterfaceList)) {
    *pSize = 0;
    pthread_mutex_unlock(&InterfaceMutex);
    return 0;
  }
  UINT32 n = InterfaceCount;
  // The size query ends here too, so its normal answer is the too-small status plus a size to
  // allocate. Instances can be added before the second call, so callers should be ready to retry.
  if (*pSize < kEntry * n + kHead) {
    // Callers have long been told 500 bytes more than needed; keep the slack.
    *pSize = kEntry * n + 508;
    pthread_mutex_unlock(&InterfaceMutex);
    return KSTL_STATUS(KSSTATUS_BUFFER_TOO_SMALL);
  }
  auto *buf = static_cast<GEN_KSTL_STATS_INFO_BUF *>(pStatBuf);
  buf->InterfaceCount = n;
  buf->GenKstlStatsInfoSize = kEntry;
  UINT32 written = 0;
  // The buffer was checked for n entries only, so the second condition keeps the walk inside it
  // even if list and count disagree.
  for (LIST_ENTRY *e = InterfaceList.Flink; e != &InterfaceList && written < n; e = e->Flink) {
    // List links point at the Link field inside a record, so its offset is subtracted to reach the
    // start.
    const KstlObjInfo *rec = reinterpret_cast<const KstlObjInfo *>(
        reinterpret_cast<const char *>(e) - offsetof(KstlObjInfo, Link));
    GEN_KSTL_STATS_INFO *out = &buf->GenKstlStatsInfo[0] + written;
    // Copies the whole field, including bytes after the NUL. The output field must not be larger
    // than the record's 32 bytes.
    std::memcpy(out->ModuleName, rec->ModuleName, sizeof out->ModuleName);
    out->EventInUse = Counter(&rec->EventInUse);
    out->KeyInUse = Counter(&rec->KeyInUse);
    out->LockInUse = Counter(&rec->LockInUse);
    out->MemoryNonPagedTotalAllocated = Counter(&rec->MemoryNonPagedTotalAllocated);
    out->MemoryNonPagedInUse = Counter(&rec->MemoryNonPagedInUse);
    out->MemoryPagedTotalAllocated = Counter(&rec->MemoryPagedTotalAllocated);
    out->MemoryPagedInUse = Counter(&rec->MemoryPagedInUse);
    out->MutexInUse = Counter(&rec->MutexInUse);
    out->SpinLockInUse = Counter(&rec->SpinLockInUse);
    out->ThreadInUse = Counter(&rec->ThreadInUse);
    out->TimerInUse = Counter(&rec->TimerInUse);
    out->WorkItemInUse = Counter(&rec->WorkItemInUse);
    ++written;
  }
  pthread_mutex_unlock(&InterfaceMutex);
  *pSize = kHead + kEntry * written;
  return 0;
}
