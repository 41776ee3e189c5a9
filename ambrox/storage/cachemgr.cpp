// The global cache manager, its threads and the engine ini file.
#include "ambrox/storage/cachemgr.h"

#include "ambrox/storage/database.h"
#include "ambrox/storage/storagesystem.h"

// ---------------------------------------------------------------------------
// The limit rule
// ---------------------------------------------------------------------------

TKUINT64 ambCalcCacheBytes(TKUINT64 ui64TotalMem, TKUINT64 ui64AvailMem, TKUINT64 ui64Percent,
                           TKUINT64 ui64Min, TKUINT64 ui64Max, TKUINT64 ui64MinToLeave,
                           bool bCalcOnTotalPlusInUse, TKUINT64 ui64BytesInUse) {
  // The two memory figures may disagree, so the available amount is held to the total before
  // either is used as a base.
  if (ui64AvailMem > ui64TotalMem) {
    ui64AvailMem = ui64TotalMem;
  }
  TKUINT64 ui64Base;
  if (bCalcOnTotalPlusInUse) {
    ui64Base = ui64TotalMem + ui64BytesInUse;
    // Unsigned addition wraps on overflow, and a sum smaller than one of its parts shows that it
    // did. The base then becomes the largest 64-bit value instead of a tiny one.
    if (ui64Base < ui64TotalMem) {
      ui64Base = ~static_cast<TKUINT64>(0);
    }
  } else {
    ui64Base = ui64AvailMem;
  }
  // A maximum of 0 means none was given, and only then does ui64MinToLeave count: a base of 1000
  // with 200 to leave gives a maximum of 800. When the base is no larger than the amount to leave,
  // the maximum stays 0 and the result ends up as ui64Min.
  if (ui64Max == 0) {
    if (ui64MinToLeave == 0) {
      ui64Max = ui64Base;
    } else if (ui64Base > ui64MinToLeave) {
      ui64Max = ui64Base - ui64MinToLeave;
    }
  }
  TKUINT64 ui64Limit;
  // The bound is the largest 64-bit value divided by 100, so for percentages up to 100 the product
  // below it cannot overflow. Larger bases are divided first, which loses only a few bytes to
  // rounding.
  if (ui64Base <= 0x28F5C28F5C28F5CULL) {
    ui64Limit = (ui64Percent * ui64Base) / 100;
  } else {
    ui64Limit = (ui64Base / 100) * ui64Percent;
  }
  // The maximum is applied before the minimum, so the minimum wins when the two conflict. With 8
  // GiB as the base, 70 percent is about 5.6 GiB, which a maximum of 0xE0000000 cuts to 3.5 GiB.
  if (ui64Limit > ui64Max) {
    ui64Limit = ui64Max;
  }
  if (ui64Limit < ui64Min) {
    ui64Limit = ui64Min;
  }
  return ui64Limit;
}

RCODE ambGetCacheBytes(TKUINT64 ui64Percent, TKUINT64 ui64Min, TKUINT64 ui64Max,
                       TKUINT64 ui64MinToLeave, bool bCalcOnTotalPlusInUse, TKUINT64 ui64BytesInUse,
                       TKUINT64 *pui64CacheBytes) {
  TKUINT64 ui64TotalMem = 0;
  TKUINT64 ui64AvailMem = 0;
  RCODE rc = f_getMemoryInfo(&ui64TotalMem, &ui64AvailMem);
  // The output is written on this path too, so a caller that ignores the status, as the
  // constructor does, still has a defined limit of 0.
  if (rc != TK_OK) {
    *pui64CacheBytes = 0;
    return rc;
  }
  *pui64CacheBytes = ambCalcCacheBytes(ui64TotalMem, ui64AvailMem, ui64Percent, ui64Min, ui64Max,
                                       ui64MinToLeave, bCalcOnTotalPlusInUse, ui64BytesInUse);
  return TK_OK;
}

// ---------------------------------------------------------------------------
// F_GlobalCacheMgr
// ---------------------------------------------------------------------------

namespace {

// The free slabs kept for reuse once a database's cache has gone (a check
// or a tool opening and closing a database in turn would otherwise give
// the cache back to the system at every close and fault it in again at the
// next open): at most this much, and at most an eighth of the limit, so
// that the kept slabs never push the cache over its limit.
constexpr TKUINT64 kFreeReserveBytes = 8 * 1024 * 1024;

// Turns the byte reserve into whole slabs and has to run again whenever the slab limit changes.
// With 64 KiB slabs, for example, 8 MiB is 128 slabs, but a limit of 400 slabs cuts the reserve to
// 50. A limit below 8 slabs keeps none.
void setFreeReserve(IF_SlabManager *pSlabManager, TKUINT64 ui64MaxSlabs) {
  TKUINT64 ui64Reserve = kFreeReserveBytes / pSlabManager->getSlabSize();
  if (ui64Reserve > ui64MaxSlabs / 8) {
    ui64Reserve = ui64MaxSlabs / 8;
  }
  pSlabManager->setFreeReserve(static_cast<TKUINT>(ui64Reserve));
}

} // namespace

// The object is not usable until setup() has succeeded, because the mutex and the slab manager do
// not exist yet. The slab limit stays 0 until then, since it needs the slab size. Dynamic
// adjustment starts on only where the platform can report its memory.
F_GlobalCacheMgr::F_GlobalCacheMgr()
    : m_uiCacheAdjustInterval(AMB_SECS_TO_TIMER_UNITS(15)),
      m_uiCacheCleanupInterval(AMB_SECS_TO_TIMER_UNITS(15)),
      m_uiUnusedCleanupInterval(AMB_SECS_TO_TIMER_UNITS(2)), m_pSlabManager(nullptr),
      m_ui64MaxBytes(0), m_ui64MaxSlabs(0), m_bCachePreallocated(false),
      m_bDynamicCacheAdjust(f_canGetMemoryInfo()),
      m_ui64CacheAdjustPercent(AMBX_DEFAULT_CACHE_PERCENT),
      m_ui64CacheAdjustMin(AMBX_DEFAULT_CACHE_MIN), m_ui64CacheAdjustMax(AMBX_DEFAULT_CACHE_MAX),
      m_ui64CacheAdjustMinToLeave(0), m_hMutex(F_MUTEX_NULL) {
  (void)ambGetCacheBytes(m_ui64CacheAdjustPercent, m_ui64CacheAdjustMin, m_ui64CacheAdjustMax,
                         m_ui64CacheAdjustMinToLeave, true, 0, &m_ui64MaxBytes);
}

F_GlobalCacheMgr::~F_GlobalCacheMgr() {
  // The pointer is null when setup() never ran or failed while making or setting up the slab
  // manager.
  if (m_pSlabManager) {
    m_pSlabManager->Release();
  }
  f_mutexDestroy(&m_hMutex);
}

RCODE F_GlobalCacheMgr::setup() {
  RCODE rc = f_mutexCreate(&m_hMutex);
  if (rc != TK_OK) {
    return rc;
  }
  if ((rc = AmbAllocSlabManager(&m_pSlabManager)) != TK_OK) {
    return rc;
  }
  char szPrealloc[32];
  f_getenv("AMBX_PREALLOC_CACHE_SIZE", szPrealloc, sizeof(szPrealloc), nullptr);
  TKINT iPrealloc = f_atoi(szPrealloc);
  // A setting that reads as zero or less is passed on as 0 bytes to preallocate.
  if ((rc = m_pSlabManager->setup(iPrealloc > 0 ? static_cast<TKUINT>(iPrealloc) : 0)) != TK_OK) {
    // Clearing the pointer after the release keeps the destructor from releasing the same object
    // again.
    m_pSlabManager->Release();
    m_pSlabManager = nullptr;
    return rc;
  }
  // Converts the byte limit computed by the constructor, now that there is a slab manager to give
  // the slab size. The division rounds down, so a partial slab does not count.
  m_ui64MaxSlabs = m_ui64MaxBytes / m_pSlabManager->getSlabSize();
  setFreeReserve(m_pSlabManager, m_ui64MaxSlabs);
  return TK_OK;
}

// Installs a new limit in bytes and slabs, then trims both caches if it shrank. A failed
// preallocation does not stop this: the limit is still applied without preallocation, and the
// failure is returned at the end.
RCODE F_GlobalCacheMgr::setCacheLimit(TKUINT64 ui64NewLimit, bool bPreallocate) {
  RCODE rc = TK_OK;
  TKUINT64 ui64OldLimit = m_ui64MaxBytes;
  if (bPreallocate) {
    // A dynamic limit is recomputed over and over, so preallocation is dropped without an error
    // while adjustment is on. Callers must therefore set m_bDynamicCacheAdjust before they call.
    if (m_bDynamicCacheAdjust) {
      bPreallocate = false;
    } else {
      TKUINT uiActual = 0;
      RCODE rcResize = m_pSlabManager->resize(ui64NewLimit, true, &uiActual);
      if (rcResize != TK_OK) {
        bPreallocate = false;
        rc = rcResize;
      } else {
        // The limit follows the size the slab manager reports it reached, which may differ from
        // the one asked for.
        ui64NewLimit = uiActual;
      }
    }
  }
  // The new limits have to be in place before the caches are reduced below, because trimming works
  // towards the limit that the manager holds at that moment.
  m_ui64MaxBytes = ui64NewLimit;
  m_ui64MaxSlabs = ui64NewLimit / m_pSlabManager->getSlabSize();
  setFreeReserve(m_pSlabManager, m_ui64MaxSlabs);
  m_bCachePreallocated = bPreallocate;
  if (ui64NewLimit < ui64OldLimit) {
    ambGetUpperLayers()->cacheBudgetClient()->reduce();
    // The limit can be set while there is no block cache, in which case only the node cache is
    // trimmed.
    if (gv_AmbxSysData.pBlockCacheMgr) {
      f_mutexLock(gv_AmbxSysData.hBlockCacheMutex);
      (void)gv_AmbxSysData.pBlockCacheMgr->reduceCache(nullptr);
      f_mutexUnlock(gv_AmbxSysData.hBlockCacheMutex);
    }
  }
  // Without preallocation the slab manager is resized last, after the caches have had the chance
  // to give slabs back. In the preallocated case it was already resized above.
  if (!bPreallocate) {
    (void)m_pSlabManager->resize(ui64NewLimit, false, nullptr);
  }
  return rc;
}

// Fixes the limit until the next call that sets one. With bPercentOfAvail true, the percentage is
// taken of total memory plus the bytes the slab manager holds; with false, it is taken of the
// memory available now.
RCODE F_GlobalCacheMgr::setHardMemoryLimit(TKUINT64 ui64Percent, bool bPercentOfAvail,
                                           TKUINT64 ui64Min, TKUINT64 ui64Max,
                                           TKUINT64 ui64MinToLeave, bool bPreallocate) {
  RCODE rc = TK_OK;
  f_mutexLock(m_hMutex);
  // Cleared before setCacheLimit() runs, which would otherwise refuse to preallocate. It also
  // stops adjustCache() from replacing the fixed limit later.
  m_bDynamicCacheAdjust = false;
  // With a percentage of 0 the maximum itself is the limit, and the minimum and the amount to
  // leave are ignored. This is how a plain byte count from the ini file arrives here.
  TKUINT64 ui64Limit = ui64Max;
  if (ui64Percent) {
    rc = ambGetCacheBytes(ui64Percent, ui64Min, ui64Max, ui64MinToLeave, bPercentOfAvail,
                          m_pSlabManager->totalBytesAllocated(), &ui64Limit);
  }
  if (rc == TK_OK) {
    rc = setCacheLimit(ui64Limit, bPreallocate);
  }
  f_mutexUnlock(m_hMutex);
  return rc;
}

RCODE F_GlobalCacheMgr::setDynamicMemoryLimit(TKUINT64 ui64Percent, TKUINT64 ui64Min,
                                              TKUINT64 ui64Max, TKUINT64 ui64MinToLeave) {
  // Checked before anything is changed, so an unsupported platform keeps its present mode and
  // limit.
  if (!f_canGetMemoryInfo()) {
    return TK_ERR_UNSUPPORTED;
  }
  f_mutexLock(m_hMutex);
  m_bDynamicCacheAdjust = true;
  // These settings are kept because adjustCache() computes the limit from them again at each
  // interval.
  m_ui64CacheAdjustPercent = ui64Percent;
  m_ui64CacheAdjustMin = ui64Min;
  m_ui64CacheAdjustMax = ui64Max;
  m_ui64CacheAdjustMinToLeave = ui64MinToLeave;
  TKUINT64 ui64Limit = 0;
  RCODE rc = ambGetCacheBytes(ui64Percent, ui64Min, ui64Max, ui64MinToLeave, true,
                              m_pSlabManager->totalBytesAllocated(), &ui64Limit);
  if (rc == TK_OK) {
    rc = setCacheLimit(ui64Limit, false);
  }
  f_mutexUnlock(m_hMutex);
  return rc;
}

RCODE F_GlobalCacheMgr::adjustCache(TKUINT32 *pui32CurrTime, TKUINT32 *pui32LastAdjustTime) {
  RCODE rc = TK_OK;
  // This first test reads only atomics and the caller's times, so the frequent calls that have
  // nothing to do never take the mutex.
  if (!m_bDynamicCacheAdjust ||
      AMB_ELAPSED_TIME(*pui32CurrTime, *pui32LastAdjustTime) < m_uiCacheAdjustInterval) {
    return TK_OK;
  }
  f_mutexLock(m_hMutex);
  // Tested again under the mutex, because another thread may have switched to a hard limit while
  // this one waited.
  if (m_bDynamicCacheAdjust &&
      AMB_ELAPSED_TIME(*pui32CurrTime, *pui32LastAdjustTime) >= m_uiCacheAdjustInterval) {
    TKUINT64 ui64Limit = 0;
    rc = ambGetCacheBytes(m_ui64CacheAdjustPercent, m_ui64CacheAdjustMin, m_ui64CacheAdjustMax,
                          m_ui64CacheAdjustMinToLeave, true, m_pSlabManager->totalBytesAllocated(),
                          &ui64Limit);
    if (rc == TK_OK) {
      rc = setCacheLimit(ui64Limit, false);
    }
  }
  // Both times are then set from a fresh timer reading whatever the status was, so a failed memory
  // reading is not tried again until another full interval has passed.
  f_mutexUnlock(m_hMutex);
  *pui32LastAdjustTime = *pui32CurrTime = AMB_GET_TIMER();
  return rc;
}

// Empties the caches as far as they can be reduced, by setting the limit to 0 for a moment and
// putting it back afterwards. The manager's mutex is held throughout, so no other change of limit
// can be lost when the saved values return. The status is that of the block cache.
RCODE F_GlobalCacheMgr::clearCache(IF_Db *) {
  f_mutexLock(m_hMutex);
  TKUINT64 ui64SaveMaxBytes = m_ui64MaxBytes;
  TKUINT64 ui64SaveMaxSlabs = m_ui64MaxSlabs;
  m_ui64MaxBytes = 0;
  // cacheOverLimit() reads this without the mutex, so the cleanup thread may see the 0 and start
  // trimming as well.
  m_ui64MaxSlabs = 0;
  ambGetUpperLayers()->cacheBudgetClient()->reduce();
  // The handle's interface is not yet joined to the storage handle, so the
  // block cache is reduced without one (no dirty-block writes).
  f_mutexLock(gv_AmbxSysData.hBlockCacheMutex);
  RCODE rc = gv_AmbxSysData.pBlockCacheMgr->reduceCache(nullptr);
  f_mutexUnlock(gv_AmbxSysData.hBlockCacheMutex);
  m_ui64MaxBytes = ui64SaveMaxBytes;
  m_ui64MaxSlabs = ui64SaveMaxSlabs;
  f_mutexUnlock(m_hMutex);
  return rc;
}

// Gathers the figures in stages, each under its own mutex and none held across the next. The
// record is therefore not one consistent snapshot: the parts may differ by whatever happened in
// between. Parts whose source does not exist stay zero.
void F_GlobalCacheMgr::getCacheInfo(AMBX_CACHE_INFO *pMemInfo) {
  f_memset(pMemInfo, 0, sizeof(*pMemInfo));
  f_mutexLock(m_hMutex);
  pMemInfo->ui64MaxBytes = m_ui64MaxBytes;
  pMemInfo->ui64TotalBytesAllocated = m_pSlabManager->totalBytesAllocated();
  pMemInfo->bDynamicCacheAdjust = m_bDynamicCacheAdjust ? 1 : 0;
  pMemInfo->ui64CacheAdjustPercent = m_ui64CacheAdjustPercent;
  pMemInfo->ui64CacheAdjustMin = m_ui64CacheAdjustMin;
  pMemInfo->ui64CacheAdjustMax = m_ui64CacheAdjustMax;
  pMemInfo->ui64CacheAdjustMinToLeave = m_ui64CacheAdjustMinToLeave;
  pMemInfo->bPreallocatedCache = m_bCachePreallocated ? 1 : 0;
  f_mutexUnlock(m_hMutex);
  if (gv_AmbxSysData.pBlockCacheMgr) {
    F_BlockCacheMgr *pBlockMgr = gv_AmbxSysData.pBlockCacheMgr;
    f_mutexLock(gv_AmbxSysData.hBlockCacheMutex);
    pBlockMgr->getUsage(&pMemInfo->BlockCache);
    pMemInfo->ui64FreeCount = pBlockMgr->m_ui64FreeCount;
    pMemInfo->ui64FreeBytes = pBlockMgr->m_ui64FreeBytes;
    pMemInfo->ui64ReplaceableCount = pBlockMgr->m_ui64ReplaceCount;
    pMemInfo->ui64ReplaceableBytes = pBlockMgr->m_ui64ReplaceBytes;
    f_mutexUnlock(gv_AmbxSysData.hBlockCacheMutex);
  }
  ambGetUpperLayers()->cacheBudgetClient()->getUsage(&pMemInfo->NodeCache);
  if (gv_AmbxSysData.pDatabaseHashTbl) {
    f_mutexLock(gv_AmbxSysData.hShareMutex);
    // The dirty, new and log counts are kept per database, so they are summed over every hash
    // bucket and its chain. The share mutex is held for the whole walk.
    for (TKUINT uiBucket = 0; uiBucket < AMBX_FILE_HASH_ENTRIES; uiBucket++) {
      for (F_Database *pDatabase =
               static_cast<F_Database *>(gv_AmbxSysData.pDatabaseHashTbl[uiBucket].pFirstInBucket);
           pDatabase; pDatabase = pDatabase->m_pNext) {
        // Block sizes can differ between databases, so bytes are added per database: 10 dirty
        // blocks of 4096 and 5 of 8192 give a count of 15 and 81920 bytes. The 64-bit type makes
        // the products 64-bit too.
        const TKUINT64 ui64BlockSize = pDatabase->m_uiBlockSize;
        pMemInfo->ui64DirtyCount += pDatabase->m_uiDirtyCacheCount;
        pMemInfo->ui64DirtyBytes += pDatabase->m_uiDirtyCacheCount * ui64BlockSize;
        pMemInfo->ui64NewCount += pDatabase->m_uiNewCount;
        pMemInfo->ui64NewBytes += pDatabase->m_uiNewCount * ui64BlockSize;
        pMemInfo->ui64LogCount += pDatabase->m_uiLogCacheCount;
        pMemInfo->ui64LogBytes += pDatabase->m_uiLogCacheCount * ui64BlockSize;
      }
    }
    f_mutexUnlock(gv_AmbxSysData.hShareMutex);
  }
}

bool F_GlobalCacheMgr::cacheOverLimit() {
  // Exactly reaching the limit does not count as over it. The slab limit is atomic, so the cleanup
  // thread can ask without the manager's mutex.
  return m_pSlabManager->getTotalSlabs() > m_ui64MaxSlabs;
}

// ---------------------------------------------------------------------------
// Threads
// ---------------------------------------------------------------------------

RCODE monitorThrd(IF_Thread *pThread) {
  TKUINT32 ui32LastAdjust = 0;
  while (!pThread->getShutdownFlag()) {
    TKUINT32 ui32Now = AMB_GET_TIMER();
    (void)gv_AmbxSysData.pGlobalCacheMgr->adjustCache(&ui32Now, &ui32LastAdjust);
    // adjustCache() returns at once until its interval has passed, so this short sleep mainly sets
    // how soon a shutdown request or a changed interval is noticed.
    pThread->sleep(250);
  }
  return TK_OK;
}

namespace {
void trimNodeCache() {
  ambGetUpperLayers()->cacheBudgetClient()->reduce();
}
// The block cache does not lock itself for this call, so its mutex is taken here. The block cache
// manager has to exist for as long as the cleanup thread runs.
void trimBlockCache() {
  f_mutexLock(gv_AmbxSysData.hBlockCacheMutex);
  (void)gv_AmbxSysData.pBlockCacheMgr->reduceCache(nullptr);
  f_mutexUnlock(gv_AmbxSysData.hBlockCacheMutex);
}
} // namespace

RCODE cacheCleanupThrd(IF_Thread *pThread) {
  F_GlobalCacheMgr *pMgr = gv_AmbxSysData.pGlobalCacheMgr;
  // Read once, so a change to the field reaches only a thread started after it.
  const TKUINT32 ui32CleanupInterval = pMgr->m_uiCacheCleanupInterval;
  const TKUINT32 ui32SlabCleanupInterval = AMB_SECS_TO_TIMER_UNITS(120);
  TKUINT32 ui32LastCleanup = 0;
  TKUINT32 ui32LastSlabCleanup = 0;
  bool bNodeFirst = true;
  while (!pThread->getShutdownFlag()) {
    TKUINT32 ui32Now = AMB_GET_TIMER();
    // Being over the limit triggers a trim on every pass; otherwise one is made when the cleanup
    // interval has passed.
    if (pMgr->cacheOverLimit() ||
        AMB_ELAPSED_TIME(ui32Now, ui32LastCleanup) >= ui32CleanupInterval) {
      // The order alternates because the cache trimmed first bears most of the reduction: once it
      // has brought the total down, the second has less to give up.
      if (bNodeFirst) {
        trimNodeCache();
        trimBlockCache();
      } else {
        trimBlockCache();
        trimNodeCache();
      }
      bNodeFirst = !bNodeFirst;
      ui32LastCleanup = ui32Now;
    }
    // Old node versions are freed as soon as enough have gathered, not only
    // at the cleanup interval or the cache's limit.
    ambGetUpperLayers()->cacheBudgetClient()->cleanupOld();
    // Defragmenting has its own, longer interval of 120 seconds and does not depend on whether the
    // cache is over its limit.
    if (AMB_ELAPSED_TIME(ui32Now, ui32LastSlabCleanup) >= ui32SlabCleanupInterval) {
      gv_AmbxSysData.pBlockCacheMgr->defragmentMemory(false);
      ambGetUpperLayers()->cacheBudgetClient()->defragment();
      ui32LastSlabCleanup = ui32Now;
    }
    pThread->sleep(500);
  }
  return TK_OK;
}

// ---------------------------------------------------------------------------
// The ini file
// ---------------------------------------------------------------------------

namespace {
// White space ends the whole list and not just one setting: in "MAX:500 MIN:100" the minimum is
// never read.
bool isListEnd(char c) {
  return c == '\0' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
bool isSeparator(char c) {
  return c == ',' || c == ':' || c == ';';
}
} // namespace

TKUINT64 ambGetNumParam(const char **ppszParam, bool *pbEndOfList) {
  const char *psz = *ppszParam;
  TKUINT64 ui64Num = 0;
  while (*psz >= '0' && *psz <= '9') {
    TKUINT64 ui64Digit = static_cast<TKUINT64>(*psz - '0');
    // Tests whether appending the digit would pass the 64-bit maximum, without doing the
    // overflowing arithmetic. Once saturated, the value fails this test for every further digit
    // and so stays at the maximum.
    if (ui64Num > (~static_cast<TKUINT64>(0) - ui64Digit) / 10) {
      ui64Num = ~static_cast<TKUINT64>(0);
    } else {
      ui64Num = ui64Num * 10 + ui64Digit;
    }
    psz++;
  }
  // Text after the digits is dropped without being interpreted, so "64MB" reads as 64. A parameter
  // with no leading digit gives 0.
  while (!isListEnd(*psz) && !isSeparator(*psz)) {
    psz++;
  }
  *pbEndOfList = isListEnd(*psz);
  // Only a separator is stepped over. The end character is left in place, so the caller's pointer
  // never moves past the terminating NUL.
  if (!*pbEndOfList) {
    psz++;
  }
  *ppszParam = psz;
  return ui64Num;
}

// Works through the settings from left to right, a later one overriding an earlier one. For
// "DYN,%:75,MAX:9000", DYN sets the mode and its comma is skipped; "%" stops at the colon, and
// ambGetNumParam() reads 75 and takes the comma; MAX then reads 9000 and meets the end.
void ambParseCacheParam(const char *pszValue, AMBX_CACHE_PARAMS *pParams) {
  const char *psz = pszValue;
  bool bEnd = isListEnd(*psz);
  while (!bEnd) {
    const char *pszWord = psz;
    TKUINT uiLen = 0;
    while (!isListEnd(pszWord[uiLen]) && !isSeparator(pszWord[uiLen])) {
      uiLen++;
    }
    // The word is not NUL-terminated, so the comparison is bounded by its length. Requiring equal
    // lengths keeps "MAXI" from matching "MAX".
    auto is = [&](const char *pszKeyword) {
      return uiLen == f_strlen(pszKeyword) &&
             f_strnicmp(pszWord, pszKeyword, static_cast<TKINT>(uiLen)) == 0;
    };
    // Stays null for keywords that take no number, which decides below how the text after the word
    // is consumed.
    TKUINT64 *pui64Number = nullptr;
    if (is("MAX") || is("MAXIMUM")) {
      pui64Number = &pParams->ui64Max;
    } else if (is("MIN") || is("MINIMUM")) {
      pui64Number = &pParams->ui64Min;
    } else if (is("%") || is("PERCENT")) {
      pui64Number = &pParams->ui64Percent;
    } else if (is("LEAVE")) {
      pui64Number = &pParams->ui64MinToLeave;
    } else if (is("DYNAMIC") || is("DYN")) {
      pParams->bDynamic = true;
    } else if (is("HARD")) {
      pParams->bDynamic = false;
    } else if (is("AVAIL")) {
      // Selects total memory plus the bytes already in use as the base of the percentage, while
      // TOTAL selects the memory currently available.
      pParams->bCalcOnTotalPlusInUse = true;
    } else if (is("TOTAL")) {
      pParams->bCalcOnTotalPlusInUse = false;
    } else if (is("PRE")) {
      pParams->bPreallocate = true;
    } else {
      // Anything else is a plain number of bytes: a hard limit.
      TKINT iBytes = f_atol(pszWord);
      // A plain number replaces the other settings and ends the parse, but leaves bPreallocate
      // alone. So "PRE,1000000" preallocates, while in "1000000,PRE" the second word is never
      // reached.
      pParams->bDynamic = false;
      pParams->ui64Percent = 0;
      pParams->ui64Max = iBytes > 0 ? static_cast<TKUINT64>(iBytes) : 0;
      pParams->ui64Min = 0;
      pParams->ui64MinToLeave = 0;
      pParams->bCalcOnTotalPlusInUse = false;
      return;
    }
    psz = pszWord + uiLen;
    if (pui64Number) {
      // A number keyword takes ":" and its number; without the ":" the
      // setting that follows is read as the number.
      if (*psz == ':') {
        psz++;
      }
      *pui64Number = ambGetNumParam(&psz, &bEnd);
    } else {
      bEnd = isListEnd(*psz);
      if (!bEnd) {
        psz++;
      }
    }
  }
}

RCODE ambGetIniFileName(char *pszIniPath, TKUINT uiBufSize) {
  if (uiBufSize == 0) {
    return TK_ERR_FAILURE;
  }
  // The path is put together here and copied out only when complete, so it is limited to 255
  // characters however large the caller's buffer is.
  char szPath[256];
  TKUINT uiLen = 0;
  f_getenv("AMBX_INI_PATH", szPath, sizeof(szPath), &uiLen);
  if (uiLen >= sizeof(szPath)) {
    *pszIniPath = '\0';
    return TK_ERR_PATH_TOO_LONG;
  }
  if (uiLen == 0) {
    IF_FileSystem *pFileSystem = f_getFileSysPtr();
    f_strcpy(szPath, pFileSystem && pFileSystem->isDir("data") ? "data" : ".");
  }
  RCODE rc = f_pathAppend(szPath, AMBX_INI_FILE_NAME);
  // A length equal to the buffer size is already too long, because the terminating NUL needs a
  // byte as well.
  if (rc == TK_OK && f_strlen(szPath) >= uiBufSize) {
    rc = TK_ERR_PATH_TOO_LONG;
  }
  // The caller's buffer becomes an empty string on failure, never a partial path.
  if (rc != TK_OK) {
    *pszIniPath = '\0';
    return rc;
  }
  f_strcpy(pszIniPath, szPath);
  return TK_OK;
}

void ambGetUintParam(const char *pszParamName, TKUINT uiDefault, TKUINT *puiParam,
                     IF_IniFile *pIniFile) {
  if (!pIniFile->getParam(pszParamName, puiParam)) {
    *puiParam = uiDefault;
  }
}

void ambGetBoolParam(const char *pszParamName, bool bDefault, bool *pbParam, IF_IniFile *pIniFile) {
  if (!pIniFile->getParam(pszParamName, pbParam)) {
    *pbParam = bDefault;
  }
}

RCODE readIniFile(IF_DbSystem *pDbSystem) {
  AMBX_SYS_DATA &sd = gv_AmbxSysData;
  IF_IniFile *pIniFile = nullptr;
  char szIniPath[256];
  RCODE rc = AmbAllocIniFile(&pIniFile);
  if (rc != TK_OK) {
    return rc;
  }
  // The mutex covers only finding and reading the file; the settings are applied after it is
  // released.
  f_mutexLock(sd.hIniMutex);
  if ((rc = ambGetIniFileName(szIniPath, sizeof(szIniPath))) == TK_OK) {
    rc = pIniFile->read(szIniPath);
  }
  f_mutexUnlock(sd.hIniMutex);
  if (rc == TK_OK) {
    AMBX_CACHE_PARAMS params;
    // These starting values give 16 MiB (0x1000000) in either mode when there is no "cache" entry:
    // a hard limit with percentage 0 uses the maximum directly, and a dynamic one computes 0 and
    // is raised to the minimum. As the maximum is also 16 MiB, a percentage alone cannot raise the
    // limit; the entry needs MAX too.
    params.bDynamic = pDbSystem->getDynamicCacheSupported();
    params.ui64Percent = 0;
    params.ui64Min = AMBX_DEFAULT_CACHE_MIN;
    params.ui64Max = AMBX_DEFAULT_CACHE_MIN;
    params.ui64MinToLeave = 0;
    params.bCalcOnTotalPlusInUse = false;
    params.bPreallocate = false;
    char *pszCache = nullptr;
    if (pIniFile->getParam("cache", &pszCache) && pszCache) {
      ambParseCacheParam(pszCache, &params);
    }
    F_GlobalCacheMgr *pMgr = sd.pGlobalCacheMgr;
    // The status of either call is dropped, so a limit that could not be applied does not make
    // reading the file fail.
    if (params.bDynamic) {
      (void)pMgr->setDynamicMemoryLimit(params.ui64Percent, params.ui64Min, params.ui64Max,
                                        params.ui64MinToLeave);
    } else {
      (void)pMgr->setHardMemoryLimit(params.ui64Percent, params.bCalcOnTotalPlusInUse,
                                     params.ui64Min, params.ui64Max, params.ui64MinToLeave,
                                     params.bPreallocate);
    }
    TKUINT uiValue = 0;
    // The file gives both intervals in seconds, and a missing key sets 15 again rather than
    // keeping the present value.
    ambGetUintParam("cacheadjustinterval", 15, &uiValue, pIniFile);
    pMgr->m_uiCacheAdjustInterval = AMB_SECS_TO_TIMER_UNITS(static_cast<TKUINT32>(uiValue));
    ambGetUintParam("cachecleanupinterval", 15, &uiValue, pIniFile);
    pMgr->m_uiCacheCleanupInterval = AMB_SECS_TO_TIMER_UNITS(static_cast<TKUINT32>(uiValue));
    TKUINT uiMaxDirty = 0;
    TKUINT uiLowDirty = 0;
    ambGetUintParam("maxdirtycache", 0, &uiMaxDirty, pIniFile);
    ambGetUintParam("lowdirtycache", 0, &uiLowDirty, pIniFile);
    // A missing or zero maximum leaves the dirty limits as they are, even if "lowdirtycache" is
    // given.
    if (uiMaxDirty) {
      pDbSystem->setDirtyCacheLimits(uiMaxDirty, uiLowDirty);
    }
  }
  pIniFile->Release();
  return rc;
}

// Changes one setting in the file and does not touch the running system. The file is read first so
// that its other settings are there to be written back, and a failure at any step skips the rest,
// so nothing is written after a failed read.
RCODE F_StorageSystem::updateIniFile(const char *pszParamName, const char *pszValue) {
  IF_IniFile *pIniFile = nullptr;
  char szIniPath[256];
  RCODE rc = AmbAllocIniFile(&pIniFile);
  if (rc != TK_OK) {
    return rc;
  }
  if ((rc = ambGetIniFileName(szIniPath, sizeof(szIniPath))) == TK_OK &&
      (rc = pIniFile->read(szIniPath)) == TK_OK &&
      (rc = pIniFile->setParam(pszParamName, pszValue)) == TK_OK) {
    rc = pIniFile->write();
  }
  pIniFile->Release();
  return rc;
}
