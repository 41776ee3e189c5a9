// Starts the toolkit's base services, exercises each briefly and stops them
// again, printing one line per service that ran. Exit status 0 when all ran.
#include "umbo/umbo.h"

#include <cstdio>
#include <cstring>
#include <pthread.h>

namespace {

// Raised once per failed report; main turns a nonzero count into the failure line and exit status
// 1.
int g_failures = 0;

void report(const char *pszService, bool bOk, const char *pszDetail) {
  std::printf("%-18s %s  %s\n", pszService, bOk ? "ok  " : "FAIL", pszDetail);
  if (!bOk) {
    ++g_failures;
  }
}

void checkCrc() {
  char szDetail[96];
  bool bOk = f_initCRCTable() == TK_OK;
  TKUINT32 ui32Crc = 0xFFFFFFFF;
  if (bOk) {
    f_updateCRC("123456789", 9, &ui32Crc);
    // The running CRC starts at all ones and is inverted here at the end, as standard CRC-32
    // requires; 0xCBF43926 is that algorithm's published check value for the digits 1 to 9.
    ui32Crc = ~ui32Crc;
    bOk = ui32Crc == 0xCBF43926;
  }
  f_initFastCheckSum();
  TKBYTE aucBlock[1000];
  for (TKUINT i = 0; i < sizeof(aucBlock); ++i) {
    // The cast keeps the low byte, so the pattern wraps: i = 36 gives 255, i = 37 gives 262,
    // stored as 6. The resulting checksum is printed but not compared.
    aucBlock[i] = static_cast<TKBYTE>(i * 7 + 3);
  }
  TKUINT32 ui32Block = f_calcFastChecksum(aucBlock, sizeof(aucBlock), nullptr, nullptr);
  std::snprintf(szDetail, sizeof(szDetail), "CRC-32 check value %08X, block checksum %06X",
                static_cast<unsigned>(ui32Crc), static_cast<unsigned>(ui32Block));
  report("checksums", bOk, szDetail);
}

void checkRandom() {
  char szDetail[96];
  bool bOk = f_initRandomGenerator() == TK_OK;
  TKBYTE aucSerial[16] = {};
  if (bOk) {
    bOk = f_createSerialNumber(aucSerial) == TK_OK;
    TKUINT32 ui32Draw = f_getRandomUINT32(1, 6);
    bOk = bOk && ui32Draw >= 1 && ui32Draw <= 6;
  }
  std::snprintf(szDetail, sizeof(szDetail), "serial number %02X%02X%02X%02X...", aucSerial[0],
                aucSerial[1], aucSerial[2], aucSerial[3]);
  report("random generator", bOk, szDetail);
}

void checkAllocator() {
  char szDetail[96];
  void *pv = nullptr;
  // Each step runs only if those before it passed, while the frees below run regardless; both
  // pointers therefore start null.
  bool bOk = f_allocImp(100, &pv, true, __FILE__, __LINE__) == TK_OK && f_msize(pv) == 100;
  bOk = bOk && f_reallocImp(4000, &pv, __FILE__, __LINE__) == TK_OK && f_msize(pv) == 4000;
  f_freeImp(&pv, false);
  void *pvAligned = nullptr;
  bOk = bOk && f_allocAlignedBufferImp(8192, &pvAligned) == TK_OK;
  f_freeAlignedBufferImp(&pvAligned);
  f_memoryInit();
  TKUINT64 ui64Total = 0;
  TKUINT64 ui64Avail = 0;
  f_getMemoryInfo(&ui64Total, &ui64Avail);
  std::snprintf(szDetail, sizeof(szDetail), "memory %llu MiB, available %llu MiB",
                static_cast<unsigned long long>(ui64Total >> 20),
                static_cast<unsigned long long>(ui64Avail >> 20));
  report("allocator", bOk && ui64Avail <= ui64Total, szDetail);
}

void checkPool() {
  char szDetail[96];
  F_Pool pool(512);
  bool bOk = true;
  // 200 pieces of 37 bytes make 7400, far more than the 512 given to the constructor, and each
  // piece is written in full.
  for (int i = 0; i < 200 && bOk; ++i) {
    char *psz = nullptr;
    bOk = pool.poolAlloc(37, &psz) == TK_OK;
    if (bOk) {
      std::memset(psz, 'x', 37);
    }
  }
  // Taken after the small pieces, so resetting to it must drop only the 10000-byte piece; an equal
  // mark afterwards proves the position came back.
  void *pvMark = pool.poolMark();
  void *pv = nullptr;
  bOk = bOk && pool.poolAlloc(10000, &pv) == TK_OK;
  pool.poolReset(pvMark, false);
  bOk = bOk && pool.poolMark() == pvMark;
  TKUINT uiBytes = pool.getBytesAllocated();
  pool.poolReset(nullptr, false);
  std::snprintf(szDetail, sizeof(szDetail), "%lu bytes carved and given back",
                static_cast<unsigned long>(uiBytes));
  report("memory pool", bOk, szDetail);
}

// Lives on checkSync's stack and is reached by the workers through a pointer, so it must outlast
// them. iCounter is a plain integer that workers change only under hMutex.
struct SyncShared {
  F_MUTEX hMutex;
  F_SEM hSem;
  TKINT32 iCounter;
};

void *syncWorker(void *pvArg) {
  SyncShared *pShared = static_cast<SyncShared *>(pvArg);
  for (int i = 0; i < 1000; ++i) {
    f_mutexLock(pShared->hMutex);
    pShared->iCounter++;
    f_mutexUnlock(pShared->hMutex);
  }
  // One signal per worker, sent after its last increment, matches the one wait per started thread
  // in checkSync.
  f_semSignal(pShared->hSem);
  return nullptr;
}

void checkSync() {
  // The null handles matter because the destroy calls at the end run even when an earlier creation
  // failed and later ones were skipped.
  SyncShared shared = {F_MUTEX_NULL, F_SEM_NULL, 0};
  bool bOk = f_mutexCreate(&shared.hMutex) == TK_OK && f_semCreate(&shared.hSem) == TK_OK;
  F_RWLOCK hLock = F_RWLOCK_NULL;
  bOk = bOk && f_rwlockCreate(&hLock) == TK_OK;
  if (bOk) {
    pthread_t threads[4];
    int iStarted = 0;
    for (auto &thread : threads) {
      if (pthread_create(&thread, nullptr, syncWorker, &shared) == 0) {
        ++iStarted;
      }
    }
    for (int i = 0; i < iStarted; ++i) {
      bOk = bOk && f_semWait(shared.hSem, 5000) == TK_OK;
    }
    // Not conditional on bOk: a timed-out wait skips the remaining waits, but the workers still
    // use shared.
    for (int i = 0; i < iStarted; ++i) {
      pthread_join(threads[i], nullptr);
    }
    // Four workers times 1000 increments give 4000; a lost update would leave less. The joins make
    // the unlocked read valid.
    bOk = bOk && iStarted == 4 && shared.iCounter == 4000;
    bOk = bOk && f_rwlockAcquire(hLock, F_SEM_NULL, false) == TK_OK &&
          f_rwlockTryAcquire(hLock, true) == TK_ERR_TIMEOUT && f_rwlockRelease(hLock) == TK_OK;
    TKINT32 iAtomic = 3;
    // Order matters: the exchange returns the old 3 and leaves 5, then the increment returns the
    // new value, 6.
    bOk = bOk && f_atomicExchange(&iAtomic, 5) == 3 && f_atomicInc(&iAtomic) == 6;
  }
  f_rwlockDestroy(&hLock);
  f_semDestroy(&shared.hSem);
  f_mutexDestroy(&shared.hMutex);
  report("synchronisation", bOk, "mutex, semaphore, read-write lock and atomics across 4 threads");
}

void checkTimer() {
  char szDetail[96];
  TKUINT32 ui32Start = AMB_GET_TIMER();
  f_sleep(20);
  TKUINT32 ui32Elapsed = AMB_ELAPSED_TIME(AMB_GET_TIMER(), ui32Start);
  F_TMSTAMP stamp;
  f_timeGetTimeStamp(&stamp);
  // The month counts from 0, so January is stored as 0 and printed as 01.
  std::snprintf(szDetail, sizeof(szDetail), "slept %u ms; local time %04u-%02u-%02u %02u:%02u:%02u",
                static_cast<unsigned>(ui32Elapsed), stamp.year, stamp.month + 1u, stamp.day,
                stamp.hour, stamp.minute, stamp.second);
  report("timer", ui32Elapsed >= 19 && ui32Elapsed < 5000, szDetail);
}

} // namespace

// A failed check does not stop the later ones. The cleanup calls come last, after every check that
// uses those services.
int main() {
  checkCrc();
  checkRandom();
  checkAllocator();
  checkPool();
  checkSync();
  checkTimer();
  f_freeRandomGenerator();
  f_freeCRCTable();
  f_memoryCleanup();
  std::printf("%s\n", g_failures ? "self-check FAILED" : "self-check passed");
  return g_failures ? 1 : 0;
}
