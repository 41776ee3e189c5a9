// The global cache manager: the one memory budget of the block cache and the
// node cache, its limit rules, the two threads that serve it, and the engine
// ini file that sets it at start.
#ifndef AMBROX_STORAGE_CACHEMGR_H
#define AMBROX_STORAGE_CACHEMGR_H

#include "ambrox/ambrox.h"

#include <atomic>

// The ini file's name, appended to the directory that ambGetIniFileName
// chooses.
#define AMBX_INI_FILE_NAME "_ambx.ini"

// Limits of a new manager's dynamic budget.
inline constexpr TKUINT64 AMBX_DEFAULT_CACHE_PERCENT = 70;
inline constexpr TKUINT64 AMBX_DEFAULT_CACHE_MIN = 0x1000000;
inline constexpr TKUINT64 AMBX_DEFAULT_CACHE_MAX = 0xE0000000;

// The limit rule over given memory figures (total and available bytes):
// see README, "Cache budget". Pure; any thread.
TKUINT64 ambCalcCacheBytes(TKUINT64 ui64TotalMem, TKUINT64 ui64AvailMem, TKUINT64 ui64Percent,
                           TKUINT64 ui64Min, TKUINT64 ui64Max, TKUINT64 ui64MinToLeave,
                           bool bCalcOnTotalPlusInUse, TKUINT64 ui64BytesInUse);

// The limit rule over the machine's memory figures (f_getMemoryInfo). A
// failed reading gives limit 0 and its status.
RCODE ambGetCacheBytes(TKUINT64 ui64Percent, TKUINT64 ui64Min, TKUINT64 ui64Max,
                       TKUINT64 ui64MinToLeave, bool bCalcOnTotalPlusInUse, TKUINT64 ui64BytesInUse,
                       TKUINT64 *pui64CacheBytes);

// The settings of an ini "cache" value.
struct AMBX_CACHE_PARAMS {
  bool bDynamic;
  TKUINT64 ui64Percent;
  TKUINT64 ui64Min;
  TKUINT64 ui64Max;
  TKUINT64 ui64MinToLeave;
  bool bCalcOnTotalPlusInUse;
  bool bPreallocate;
};

// Reads the number at *ppszParam: its decimal digits, then skips anything
// up to a separator (",", ":" or ";", which is skipped too) or to the end of
// the list (space, tab, CR, LF or NUL, where *pbEndOfList is set). Numbers
// too large for 64 bits saturate.
TKUINT64 ambGetNumParam(const char **ppszParam, bool *pbEndOfList);

// Parses an ini "cache" value onto the starting settings in *pParams. Any
// text is accepted; what is not understood becomes a hard limit.
void ambParseCacheParam(const char *pszValue, AMBX_CACHE_PARAMS *pParams);

// The ini file's path into pszIniPath (uiBufSize bytes): the directory in
// AMBX_INI_PATH when set and not empty, else "data" when the working
// directory holds a directory of that name, else "."; then "_ambx.ini".
// TK_ERR_FAILURE for a size of 0, TK_ERR_PATH_TOO_LONG when it does not fit.
RCODE ambGetIniFileName(char *pszIniPath, TKUINT uiBufSize);

// A number or flag from the ini file, or the default when the key is
// absent (or has no value).
void ambGetUintParam(const char *pszParamName, TKUINT uiDefault, TKUINT *puiParam,
                     IF_IniFile *pIniFile);
void ambGetBoolParam(const char *pszParamName, bool bDefault, bool *pbParam, IF_IniFile *pIniFile);

// Reads the ini file and applies its settings to the running system. A
// missing or unreadable file changes nothing and is returned.
RCODE readIniFile(IF_DbSystem *pDbSystem);

// Thread bodies of "DB Monitor" and "Cache Cleanup Thread".
RCODE monitorThrd(IF_Thread *pThread);
RCODE cacheCleanupThrd(IF_Thread *pThread);

// The budget's one client beside the block cache: the node cache, which the
// layer above owns and hands to storage through the seam
// (IF_UpperLayers::cacheBudgetClient). Storage makes, trims, measures and
// ends it through these calls and never sees the cache itself.
//
// Every call is made with no mutex held; the cache's own mutex is the
// client's (it takes it in the calls marked "under the cache's mutex"). Each
// copes with a cache or pool that is not there (not made yet, or released).
class IF_CacheBudgetClient {
public:
  virtual ~IF_CacheBudgetClient() {}

  // At the system's start: makes the node cache (its mutex and manager), and
  // in a later step the node pool.
  // TK_ERR_MEM, or the setup's status; what was made before a failure stays
  // for the matching stop call.
  virtual RCODE startCache() = 0;
  virtual RCODE startPool() = 0;
  // At the system's end: frees the purged versions nobody uses, then
  // releases the cache; releases the pool (and, the cache gone, the cache's
  // mutex).
  virtual void stopCache() = 0;
  virtual void stopPool() = 0;

  // Under the cache's mutex: frees clean versions until the cache is within the
  // budget's limit.
  virtual void reduce() = 0;
  // Under the cache's mutex: frees old versions no reader needs, when enough have
  // gathered (cheap when there are few).
  virtual void cleanupOld() = 0;
  // Under the cache's mutex: defragments the cache's allocators.
  virtual void defragment() = 0;
  // Under the cache's mutex: the cache's usage record (zeroes without a cache).
  virtual void getUsage(AMBX_CACHE_USAGE *pUsage) = 0;
  // Under the cache's mutex: zeroes the hit, hit-probe, fault and fault-probe
  // counters and the wait counter.
  virtual void resetCounters() = 0;
};

// The block-cache mutex belongs to gv_AmbxSysData, the node cache's to the
// client; the manager's own mutex is taken before either (the client's
// calls take theirs inside it). Interval fields are milliseconds and may be read from
// any thread; the limit fields change under the manager's mutex.
class F_GlobalCacheMgr : public F_Object {
public:
  // The starting values: a dynamic 70 % budget between 16 MiB and
  // 0xE0000000 bytes, computed with nothing in use.
  F_GlobalCacheMgr();
  ~F_GlobalCacheMgr() override;

  // Creates the mutex and the slab manager, preallocating the bytes in
  // AMBX_PREALLOC_CACHE_SIZE. TK_ERR_MEM, the mutex's or the slab
  // manager's status.
  RCODE setup();

  // The manager's mutex is held by the caller.
  RCODE setCacheLimit(TKUINT64 ui64NewLimit, bool bPreallocate);
  RCODE setHardMemoryLimit(TKUINT64 ui64Percent, bool bPercentOfAvail, TKUINT64 ui64Min,
                           TKUINT64 ui64Max, TKUINT64 ui64MinToLeave, bool bPreallocate);
  RCODE setDynamicMemoryLimit(TKUINT64 ui64Percent, TKUINT64 ui64Min, TKUINT64 ui64Max,
                              TKUINT64 ui64MinToLeave);
  // Recomputes a dynamic limit once the adjust interval has passed; both
  // times become the current one when it did.
  RCODE adjustCache(TKUINT32 *pui32CurrTime, TKUINT32 *pui32LastAdjustTime);
  RCODE clearCache(IF_Db *pDb);
  void getCacheInfo(AMBX_CACHE_INFO *pMemInfo);
  // The slab manager holds more slabs than the limit allows.
  bool cacheOverLimit();

  IF_SlabManager *getSlabManager() { return m_pSlabManager; }
  // The slab count the limit allows (limit / slab size).
  TKUINT64 getMaxSlabs() { return m_ui64MaxSlabs; }

  std::atomic<TKUINT32> m_uiCacheAdjustInterval;
  std::atomic<TKUINT32> m_uiCacheCleanupInterval;
  std::atomic<TKUINT32> m_uiUnusedCleanupInterval;

private:
  IF_SlabManager *m_pSlabManager;
  TKUINT64 m_ui64MaxBytes;
  std::atomic<TKUINT64> m_ui64MaxSlabs;
  bool m_bCachePreallocated;
  std::atomic<bool> m_bDynamicCacheAdjust;
  TKUINT64 m_ui64CacheAdjustPercent;
  TKUINT64 m_ui64CacheAdjustMin;
  TKUINT64 m_ui64CacheAdjustMax;
  TKUINT64 m_ui64CacheAdjustMinToLeave;
  F_MUTEX m_hMutex;
};

#endif // AMBROX_STORAGE_CACHEMGR_H
