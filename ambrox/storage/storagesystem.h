// The database system object and the engine's global data record.
#ifndef AMBROX_STORAGE_STORAGESYSTEM_H
#define AMBROX_STORAGE_STORAGESYSTEM_H

#include "ambrox/ambrox.h"
#include "ambrox/storage/upperlayers.h"

#include <atomic>

class F_Database;
class F_StorageDb;
class F_GlobalCacheMgr;
class F_BlockCacheMgr;
class F_BtPool;

// One client of an event category (zero-filled when allocated).
struct F_Event {
  IF_EventClient *pEventClient; // holds one reference
  F_Event *pNext;
  F_Event *pPrev;
};

struct AMBX_EVENT_HDR {
  F_Event *pEventCBList;
  F_MUTEX hMutex;
};

inline constexpr TKUINT AMBX_NUM_EVENT_CATEGORIES = 2;
inline constexpr TKUINT AMBX_FILE_HASH_ENTRIES = 256;

// The engine's global data. Zeroed at the start of initialisation; every
// pointer is null and every number 0 until initialisation sets it.
struct AMBX_SYS_DATA {
  F_BUCKET *pDatabaseHashTbl; // every F_Database by control-file path
  F_MUTEX hShareMutex;        // database table, use counts, must-close flags
  F_MUTEX hBlockCacheMutex;
  bool bTempDirSet;
  bool bExtendedServerMemory;
  std::atomic<TKUINT32> uiMaxCPInterval; // milliseconds
  F_GlobalCacheMgr *pGlobalCacheMgr;
  F_BlockCacheMgr *pBlockCacheMgr;
  TKUINT uiRehashAfterFailureBackoffTime; // milliseconds
  IF_Thread *pMonitorThrd;
  IF_Thread *pCacheCleanupThrd;
  AMBX_STATS Stats;
  F_MUTEX hStatsMutex;
  bool bStatsInitialized;
  char szTempDir[256];
  std::atomic<TKUINT32> uiMaxUnusedTime; // milliseconds
  AMBX_EVENT_HDR EventHdrs[AMBX_NUM_EVENT_CATEGORIES];
  TKUINT64 ui64MaxFileSize;
  IF_LoggerClient *pLogger;
  TKUINT uiPendingLogMessages;
  F_MUTEX hLoggerMutex;
  F_MUTEX hIniMutex;
  F_BtPool *pBtPool;
  IF_XML *pXml;
  IF_FileSystem *pFileSystem;
  IF_ThreadMgr *pThreadMgr;
  IF_FileHdlCache *pFileHdlCache;
  TKUINT uiIndexingThreadGroup;
  TKUINT uiDbThreadGroup;
  TKUINT uiCheckpointThreadGroup;
  TKUINT uiFileOpenFlags;
  TKUINT uiFileCreateFlags;
};

extern AMBX_SYS_DATA gv_AmbxSysData;

class F_StorageSystem;
extern F_StorageSystem *gv_pAmbxDbSystem;
// 1 while held; see ambSysLock.
extern TKINT32 gv_ambSysSpinLock;
extern bool gv_bToolkitStarted;
extern TKINT32 gv_lockCount;

// The system spin lock: guards only the singleton and its count. Not
// recursive.
void ambSysLock();
void ambSysUnlock();

// The process's system object with one reference for the caller (see
// AmbAllocDbSystem in ambrox.h): the first call starts the toolkit and
// makes the object with pfnNewSystem (null: TK_ERR_MEM), then initialises
// it. The top of the engine passes the class it hands out.
RCODE ambAcquireDbSystem(F_StorageSystem *(*pfnNewSystem)(), IF_DbSystem **ppDbSystem);

// Engine-wide helpers.
IF_LogMessageClient *ambBeginLogMessage(eLogMessageType eMsgType);
void ambEndLogMessage(IF_LogMessageClient **ppLogMessage);
void ambLogError(RCODE rc, const char *pszDoing, const char *pszFileName, TKINT iLineNumber);
void ambDoEventCallback(eEventCategory eCategory, eEventType eEvent, IF_Db *pDb,
                        TKUINT64 ui64ThreadId, TKUINT64 ui64TransId, TKUINT uiIndexOrCollection,
                        TKUINT64 ui64NodeId, RCODE rc);
// Frees every database still in the table (system clean-up).
void ambFreeDatabaseTable();
// Frees an event entry that is already out of its list.
void ambFreeEvent(F_Event *pEvent);

// The storage part of the system object: everything but the operations of
// the layers above (rebuild, check, data vectors, queries, string compares,
// node information, saved queries and the statistics slots that include
// them), which the top system class (ambrox/db/) adds. The
// system object is made from the top (AmbAllocDbSystem, ambrox/db/), which
// hands ambAcquireDbSystem the class to make.
class F_StorageSystem : public IF_DbSystem, public F_OSBase {
public:
  F_StorageSystem();
  ~F_StorageSystem() override;

  TKINT AddRef() override;
  TKINT Release() override;
  TKINT getRefCount() override;

  RCODE updateIniFile(const char *pszParamName, const char *pszValue) override;
  RCODE getFileSystem(IF_FileSystem **ppFileSystem) override;
  RCODE dbCreate(const char *pszFilePath, const char *pszDataDir, const char *pszRflDir,
                 const char *pszDictFileName, const char *pszDictBuf, AMBX_CREATE_OPTS *pCreateOpts,
                 IF_Db **ppDb) override;
  RCODE dbOpen(const char *pszFilePath, const char *pszDataDir, const char *pszRflDir,
               const char *pszPassword, bool bAllowLimited, IF_Db **ppDb) override;
  RCODE dbOpenReadOnly(const char *pszFilePath, const char *pszDataDir, const char *pszRflDir,
                       const char *pszPassword, IF_Db **ppDb) override;
  RCODE dbCopy(const char *pszSrcDbName, const char *pszSrcDataDir, const char *pszSrcRflDir,
               const char *pszDestDbName, const char *pszDestDataDir, const char *pszDestRflDir,
               IF_DbCopyStatus *ifpStatus) override;
  RCODE dbRename(const char *pszDbName, const char *pszDataDir, const char *pszRflDir,
                 const char *pszNewDbName, bool bOverwriteDestOk,
                 IF_DbRenameStatus *ifpStatus) override;
  RCODE dbRemove(const char *pszDbName, const char *pszDataDir, const char *pszRflDir,
                 bool bRemoveRflFiles) override;
  RCODE dbRestore(const char *pszDbPath, const char *pszDataDir, const char *pszRflDir,
                  const char *pszBackupPath, const char *pszPassword, IF_RestoreClient *pRestoreObj,
                  IF_RestoreStatus *pRestoreStatus) override;
  RCODE dbDup(IF_Db *ifpDbToDup, IF_Db **ppDb) override;
  RCODE openBufferIStream(const char *pucBuffer, TKUINT uiLength,
                          IF_PosIStream **ppIStream) override;
  RCODE openFileIStream(const char *pszPath, IF_PosIStream **ppIStream) override;
  RCODE openMultiFileIStream(const char *pszDirectory, const char *pszBaseName,
                             IF_IStream **ppIStream) override;
  RCODE openBufferedIStream(IF_IStream *pIStream, TKUINT uiBufferSize,
                            IF_IStream **ppIStream) override;
  RCODE openUncompressingIStream(IF_IStream *pIStream, IF_IStream **ppIStream) override;
  RCODE openFileOStream(const char *pszFileName, bool bTruncateIfExists,
                        IF_OStream **ppOStream) override;
  RCODE openMultiFileOStream(const char *pszDirectory, const char *pszBaseName,
                             TKUINT uiMaxFileSize, bool bOkToOverwrite,
                             IF_OStream **ppStream) override;
  RCODE removeMultiFileStream(const char *pszDirectory, const char *pszBaseName) override;
  RCODE openBufferedOStream(IF_OStream *pOStream, TKUINT uiBufferSize,
                            IF_OStream **ppOStream) override;
  RCODE openCompressingOStream(IF_OStream *pOStream, IF_OStream **ppOStream) override;
  RCODE writeToOStream(IF_IStream *pIStream, IF_OStream *pOStream) override;
  RCODE openBase64Encoder(IF_IStream *pInputStream, bool bInsertLineBreaks,
                          IF_IStream **ppEncodedStream) override;
  RCODE openBase64Decoder(IF_IStream *pInputStream, IF_IStream **ppDecodedStream) override;
  RCODE createIFResultSet(IF_ResultSet **ifppResultSet) override;
  void freeMem(void **ppMem) override;
  RCODE setDynamicMemoryLimit(TKUINT uiCacheAdjustPercent, TKUINT64 ui64CacheAdjustMin,
                              TKUINT64 ui64CacheAdjustMax,
                              TKUINT64 ui64CacheAdjustMinToLeave) override;
  RCODE setHardMemoryLimit(TKUINT uiPercent, bool bPercentOfAvail, TKUINT64 ui64Min,
                           TKUINT64 ui64Max, TKUINT64 ui64MinToLeave, bool bPreallocate) override;
  bool getDynamicCacheSupported() override;
  RCODE getCacheInfo(AMBX_CACHE_INFO *pCacheInfo) override;
  void enableCacheDebug(bool bDebug) override;
  bool cacheDebugEnabled() override;
  RCODE closeUnusedFiles(TKUINT uiSeconds) override;
  RCODE getStats(AMBX_STATS *pDbStats) override;
  void freeStats(AMBX_STATS *pDbStats) override;
  RCODE setTempDir(const char *pszPath) override;
  RCODE getTempDir(char *pszPath) override;
  void setCheckpointInterval(TKUINT uiSeconds) override;
  TKUINT getCheckpointInterval() override;
  void setCacheAdjustInterval(TKUINT uiSeconds) override;
  TKUINT getCacheAdjustInterval() override;
  void setCacheCleanupInterval(TKUINT uiSeconds) override;
  TKUINT getCacheCleanupInterval() override;
  void setUnusedCleanupInterval(TKUINT uiSeconds) override;
  TKUINT getUnusedCleanupInterval() override;
  void setMaxUnusedTime(TKUINT uiSeconds) override;
  TKUINT getMaxUnusedTime() override;
  void setLogger(IF_LoggerClient *pLogger) override;
  void enableExtendedServerMemory(bool bEnable) override;
  bool extendedServerMemoryEnabled() override;
  void deactivateOpenDb(const char *pszDbPath, const char *pszDataDir) override;
  void setDirtyCacheLimits(TKUINT64 ui64MaxDirty, TKUINT64 ui64LowDirty) override;
  void getDirtyCacheLimits(TKUINT64 *pui64MaxDirty, TKUINT64 *pui64LowDirty) override;
  RCODE getThreadInfo(IF_ThreadInfo **ifppThreadInfo) override;
  RCODE registerForEvent(eEventCategory eCategory, IF_EventClient *ifpEventClient) override;
  void deregisterForEvent(eEventCategory eCategory, IF_EventClient *ifpEventClient) override;
  RCODE getNextMetaphone(IF_IStream *ifpIStream, TKUINT *puiMetaphone,
                         TKUINT *puiAltMetaphone) override;
  bool uniIsUpper(TKUINT16 uzChar) override;
  bool uniIsLower(TKUINT16 uzChar) override;
  bool uniIsAlpha(TKUINT16 uzChar) override;
  bool uniIsDecimalDigit(TKUINT16 uzChar) override;
  TKUINT16 uniToLower(TKUINT16 uzChar) override;
  RCODE nextUCS2Char(const TKBYTE **ppszUTF8, const TKBYTE *pszEndOfUTF8String,
                     TKUINT16 *puzChar) override;
  RCODE numUCS2Chars(const TKBYTE *pszUTF8, TKUINT *puiNumChars) override;
  RCODE waitToClose(const char *pszDbPath) override;
  RCODE createIFBTreeInfo(IF_BTreeInfo **ifppBTreeInfo) override;
  RCODE clearCache(IF_Db *pDb) override;

  // Slot 84: adds one reference; bLocked says the caller holds the spin
  // lock.
  virtual TKINT AddRef(bool bLocked);

  // True for the statuses that mean a damaged file.
  static bool errorIsFileCorrupt(RCODE rc);

  // ---- What the system class above adds to storage's work ----
  // A new handle on no database (the open links it), of the engine's full
  // handle class, so that the layers above find their part of every handle
  // storage makes. Null when memory runs out.
  virtual F_StorageDb *newHandle() = 0;
  // The system's end, before any database is freed: frees every saved
  // query and saves none from then on. Storage keeps no queries: its own
  // does nothing.
  virtual void freeSavedQueries();

  // ---- Storage's part of the statistics slots ----
  // (startStats, stopStats and resetStats of IF_DbSystem are the top's: the
  // layers above add theirs.) Start: collecting on, the counters zeroed.
  // Stop: collecting off, the stop time set. Reset: the block cache's and
  // node cache's counters and the statistics zeroed.
  void startStorageStats();
  void stopStorageStats();
  void resetStorageStats();

  // ---- Database open, create, close and removal ----
  // Open of a database by path (open flags AMBX_*; see openDatabase).
  // TK_ERR_INVALID_PATH for a null or empty path.
  RCODE openDb(const char *pszDbPath, const char *pszDataDir, const char *pszRflDir,
               const char *pszPassword, TKUINT uiOpenFlags, IF_Db **ppDb);
  // The open of a database, or of a further handle on pDatabase when given.
  RCODE openDatabase(F_Database *pDatabase, const char *pszDbPath, const char *pszDataDir,
                     const char *pszRflDir, const char *pszPassword, TKUINT uiOpenFlags,
                     bool bInternalOpen, IF_RestoreClient *pRestoreObj,
                     IF_RestoreStatus *pRestoreStatus, IF_FileHdl *pLockFileHdl, IF_Db **ppDb);
  // The copy proper (see dbCopy), run while the source's database lock and
  // write lock are held and its files hold its last commit.
  RCODE copyDb(const char *pszSrcDbName, const char *pszSrcDataDir, const char *pszSrcRflDir,
               const char *pszDestDbName, const char *pszDestDataDir, const char *pszDestRflDir,
               IF_DbCopyStatus *ifpStatus);
  // Create, optionally of a temporary database.
  RCODE dbCreate(const char *pszFilePath, const char *pszDataDir, const char *pszRflDir,
                 const char *pszDictFileName, const char *pszDictBuf, AMBX_CREATE_OPTS *pCreateOpts,
                 bool bTempDb, IF_Db **ppDb);
  // The object of an open path (null when none), waiting for one being
  // destroyed. Table mutex held. DB_ERR_DATA_DIR_MISMATCH; path statuses.
  static RCODE findDatabase(const char *pszDbPath, const char *pszDataDir, F_Database **ppDatabase);
  // DB_ERR_DATABASE_OPEN when the path is open in this process.
  static RCODE checkDatabaseClosed(const char *pszDbPath, const char *pszDataDir);
  // A new object in the table with its first open marked running. Table
  // mutex held.
  static RCODE allocDatabase(const char *pszDbPath, const char *pszDataDir, bool bTempDb,
                             F_Database **ppDatabase);
  // A new handle (internal ones do not count in the use count), of the
  // class newHandle makes.
  RCODE allocDb(F_StorageDb **ppDb, bool bInternalOpen);

  // Builds the engine's globals; on failure everything built is cleaned up
  // again (the toolkit included) and the failing step's status returned.
  RCODE init();
  // Tears the globals down in order and stops the toolkit; nothing when the
  // toolkit was never started. Safe to call twice.
  void cleanup();

private:
  // The singleton's own reference plus one per caller; changed only under
  // the spin lock.
  std::atomic<TKINT32> m_iOwnRefCnt;
};

#endif // AMBROX_STORAGE_STORAGESYSTEM_H
