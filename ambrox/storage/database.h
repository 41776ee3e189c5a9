// The two objects every storage layer shares: F_Database, the one object of
// an open file set, and F_StorageDb, the storage part of a database handle.
//
// Their methods are spread over the storage, document and query code; each
// subject keeps its fields in its own section below and its methods in its
// own source files. Fields are public: the code of every subject reads the
// others' state under the mutex that guards it.
//
// Guarding:
//   - block-cache fields: gv_AmbxSysData.hBlockCacheMutex;
//   - header copies, read-transaction lists, must-close state:
//     F_Database::m_hMutex (the block-cache mutex is taken before it), the
//     must-close marks also under gv_AmbxSysData.hShareMutex;
//   - a handle's own fields: the one thread that uses the handle.
#ifndef AMBROX_STORAGE_DATABASE_H
#define AMBROX_STORAGE_DATABASE_H

#include "ambrox/ambrox.h"
#include "ambrox/storage/blockcache.h"
#include "ambrox/storage/dbhdr.h"
#include "ambrox/storage/lfile.h"
#include "ambrox/storage/rollbacklog.h"
#include "ambrox/storage/upperlayers.h"

#include <atomic>
#include <mutex>

class F_Rfl;
class IF_TransVersionWork;
struct AmbCommitState;
struct AmbAbortState;
class F_StorageDb;
class F_Btree;
class F_Cryptor;
struct CP_INFO;
class F_DocDatabase;
// The dictionary versions a database and its handles hold; storage reaches
// into them only through the directory of logical files (lfiledir.h).
class F_Dict;

// Transaction types of a handle: eDbTransType in ambrox.h.

// Handle flags (F_StorageDb::m_uiFlags).
inline constexpr TKUINT DBF_DICT_UPDATED = 0x0001;
inline constexpr TKUINT DBF_TRUNCATE_AT_EOF = 0x0002;
inline constexpr TKUINT DBF_HAS_DB_LOCK = 0x0004;
inline constexpr TKUINT DBF_DB_LOCK_SHARED = 0x0008;
inline constexpr TKUINT DBF_DB_LOCK_IMPLICIT = 0x0010;
inline constexpr TKUINT DBF_DONT_KILL_TRANS = 0x0020;
inline constexpr TKUINT DBF_INTERNAL = 0x0040;
inline constexpr TKUINT DBF_KEEP_CACHE_ORDER = 0x0080;
inline constexpr TKUINT DBF_REPLAYING_RFL = 0x0200;
inline constexpr TKUINT DBF_REPLAYING_COMMIT = 0x0400;
inline constexpr TKUINT DBF_BACKGROUND_INDEXING = 0x0800;
inline constexpr TKUINT DBF_HAS_WRITE_LOCK = 0x1000;
// 0x2000 belongs to the documents layer; 0x4000 is reserved for a
// per-transaction flag of the documents layer (cleared at every
// transaction end).
inline constexpr TKUINT DBF_DOC_TRANS_FLAG = 0x4000;
// Documents layer: the handle runs the dictionary sweep (also set for the
// whole of a log replay); the dictionary then accepts changes only internal
// maintenance may make.
inline constexpr TKUINT DBF_DICT_OVERRIDE = 0x8000;

// transBegin flags.
inline constexpr TKUINT TRANS_FLAG_NOT_KILLABLE = 0x0001;
inline constexpr TKUINT TRANS_FLAG_KEEP_CACHE_ORDER = 0x0002;

// Open flags of openDb and openDatabase.
inline constexpr TKUINT AMBX_DONT_RECOVER = 0x0040;       // no recovery, no threads
inline constexpr TKUINT AMBX_ONLY_CP_THREAD = 0x0080;     // no index builds, no maintenance
inline constexpr TKUINT AMBX_ALLOW_LIMITED_MODE = 0x0400; // a key that cannot load is fine
inline constexpr TKUINT AMBX_OPEN_READ_ONLY = 0x0800;     // see IF_DbSystem::dbOpenReadOnly

// F_Database::m_uiFlags.
inline constexpr TKUINT DBF_BEING_OPENED = 0x0001;
inline constexpr TKUINT DBF_BEING_CLOSED = 0x0002;

class F_Database : public F_Object {
public:
  // An object with nothing open: the header copies zeroed, the block size
  // taken from uiBlockSize (4096 or 8192; 0 leaves it for the header
  // reader), the mutex not yet made (setup makes it).
  F_Database(bool bTempDb, TKUINT uiBlockSize = 0);
  // Frees every cached block of the database and its own buffers.
  ~F_Database() override;

  // Makes the database's mutex and its pools. TK_ERR_MEM, or the mutex's
  // failure.
  RCODE setup();
  // Block size and the shift that goes with it (4096 or 8192).
  void setBlockSize(TKUINT uiBlockSize);
  TKUINT getBlockSize() { return m_uiBlockSize; }
  TKUINT getMaxFileSize() { return m_uiMaxFileSize; }
  // Hands the super file handle the database's extend size and maximum file
  // size (the system's until a header has set one): every block write passes
  // them on to its file handle.
  void setSFileLimits(F_SuperFileHdl *pSFileHdl);
  bool isTemporary() { return m_bTempDb; }

  // ------------------------------------------------------------------
  // Block cache
  // ------------------------------------------------------------------

  // The version of a block that the handle's transaction may see, with one
  // use added; release it with ScaReleaseCache. With puiNumLooks the call
  // only looks: a block or version not cached gives 0, a null block and the
  // probe count. TK_ERR_DATA_ERROR: the address lies at or beyond the
  // transaction's logical EOF, or the file set is damaged. DB_ERR_OLD_VIEW:
  // the older version the transaction needs can no longer be rebuilt (and,
  // from a read, only for a read transaction killed by the checkpoint).
  // TK_ERR_MEM and the errors of reading otherwise.
  RCODE getBlock(F_StorageDb *pDb, LFILE *pLFile, TKUINT32 ui32BlkAddress, TKUINT *puiNumLooks,
                 F_CachedBlock **ppSCache);
  // Reads a version into the cache between pPrevInVerList (newer) and
  // pNextInVerList (older); either may be null. Mutex held on entry and
  // exit. *pbGotFromDisk tells whether the block was read now.
  RCODE readIntoCache(F_StorageDb *pDb, LFILE *pLFile, TKUINT32 ui32BlkAddress,
                      F_CachedBlock *pPrevInVerList, F_CachedBlock *pNextInVerList,
                      F_CachedBlock **ppSCache, bool *pbGotFromDisk);
  // Reads the image of a new (read-pending) version, following prior-image
  // addresses as far as the transaction needs. *ppSCache may be replaced by
  // an identical older version already cached; *pbMutexLocked tells whether
  // the mutex is held on return. A block failing its checksum
  // (DB_ERR_BLOCK_CHECKSUM) is logged here, once (logBlockDamage).
  RCODE readBlock(F_StorageDb *pDb, LFILE *pLFile, TKUINT uiFilePos, TKUINT32 ui32BlkAddress,
                  TKUINT64 ui64NewerBlkLowTransID, F_CachedBlock **ppSCache, bool *pbMutexLocked);
  // One disk read into pucBlk, checked, converted and decrypted.
  RCODE readTheBlock(F_StorageDb *pDb, TKUINT32 ui32ReadAddress, TKUINT32 ui32BlkAddress,
                     TKBYTE *pucBlk);
  // Whether an active read transaction has an id in low..high (inclusive).
  // Takes the database mutex (after the block-cache mutex).
  bool neededByReadTrans(TKUINT64 ui64LowTransId, TKUINT64 ui64HighTransId);
  // Frees every cached block of the database; blocks still in use go to the
  // cache's free list. Takes the block-cache mutex.
  void freeBlockCache();
  // Destruction in two halves around the cache's own (see the destructor).
  void beginDestroy();
  void endDestroy();
  bool m_bDestroyLocked = false; // the table mutex was held at destruction

  // Block encryption hooks around writes and reads. 0 when there is
  // nothing to do; DB_ERR_DB_NOT_ENCRYPTED for an encrypted block (limited
  // mode, or a definition exists and this system has no cipher); a
  // dictionary lookup failure otherwise.
  RCODE encryptBlock(F_Dict *pDict, TKBYTE *pucBuffer);
  RCODE decryptBlock(F_Dict *pDict, TKBYTE *pucBuffer);

  // ------------------------------------------------------------------
  // Block versions, free-block list and rollback log
  // ------------------------------------------------------------------
  // Only the update transaction of the database (holding its write lock)
  // calls the version and free-list operations; they take the block-cache
  // mutex themselves unless they say otherwise.

  // Makes *ppSCache writable for the handle's update transaction. The
  // first change of a block in a transaction copies it: the copy becomes
  // the current, dirty version and the old version is kept for readers and
  // the rollback log. A block already made by this transaction (its id is
  // the handle's) is only marked dirty again; one at or beyond the EOF at
  // transaction start is changed in place. On success *ppSCache names the
  // writable version with one use; the old version goes, with its use, to
  // *ppOldSCache when that is given, else it is released. Errors
  // (TK_ERR_MEM, the cache reduction's) are also set as the handle's
  // must-abort status; *ppSCache then still names the caller's block.
  RCODE logPhysBlk(F_StorageDb *pDb, F_CachedBlock **ppSCache,
                   F_CachedBlock **ppOldSCache = nullptr);
  // A new zeroed, dirty block at the handle's logical EOF (starting the
  // next data file when the EOF has reached the maximum file size), or the
  // first block of the avail list unchanged. The block has one use.
  // DB_ERR_DB_FULL past data file 2047; file creation errors; TK_ERR_MEM;
  // TK_ERR_DATA_ERROR for a damaged avail list. Every error is also set as
  // the handle's must-abort status and *ppSCache is null.
  RCODE createBlock(F_StorageDb *pDb, F_CachedBlock **ppSCache);
  // Marks a version dirty (or keeps it so), makes it the last dirty block
  // of the database and the most recently used one, and sets
  // CB_UPDATE_HELD. Mutex held.
  void setBlkDirty(F_CachedBlock *pSCache);
  // Commit: frees the versions the transaction replaced unless a reader or
  // the rollback log still needs them. Takes the mutex.
  void releaseLogBlocks();
  // Abort of transaction ui64TransId: makes the replaced versions current
  // again (with their dirtiness) and frees the versions the transaction
  // made, waiting in 10 ms steps for other threads that still use one.
  // Takes the mutex.
  void freeModifiedBlocks(TKUINT64 ui64TransId);
  // First step of freeModifiedBlocks. Mutex held.
  void unlinkTransLogBlocks();

  // The avail list of free blocks. Every change goes through logPhysBlk.
  // Puts the block at the head of the avail list; its use is released in
  // every case.
  RCODE blockFree(F_StorageDb *pDb, F_CachedBlock *pSCache);
  // Takes the first block of the avail list: writable, with one use, for
  // the caller to format. TK_ERR_DATA_ERROR when a block on the list is not
  // a plain free block.
  RCODE blockUseNextAvail(F_StorageDb *pDb, F_CachedBlock **ppSCache);
  // Takes a given free block out of the avail list (the block itself is
  // not changed).
  RCODE freeAvailBlk(F_StorageDb *pDb, TKUINT32 ui32BlkAddr);

  // The rollback log (write-lock holder, block-cache mutex not held).
  // Appends the image of pLogBlock (with BLK_FLAG_BEFORE_IMAGE when it
  // carries CB_ROLLBACK_IMAGE) and stores its address in the newer
  // version's header; see ambRblOutputBlock.
  RCODE lgOutputBlock(AMBX_DB_STATS *pStats, F_SuperFileHdl *pSFileHdl, F_CachedBlock *pLogBlock,
                      AmbBlockHdrTag *pNewerBlkHdr, TKUINT32 *pui32LogEnd);
  // Writes what the log buffer holds; see ambRblFlushLogBuffer.
  RCODE lgFlushLogBuffer(AMBX_DB_STATS *pStats, F_SuperFileHdl *pSFileHdl);
  // The only writer of the database header; see ambWriteDbHdr. A temporary
  // database writes nothing; limited mode does not matter. Header writes
  // are serialised (one buffer, and the record of what the disk holds).
  // eMark decides the log-end mark (dbhdr.h): HDR_MARK_KEEP writes it as
  // the disk has it (set: with the header's own transaction ids),
  // HDR_MARK_CLEAR clears it: the writer vouches that the recorded log end
  // is the end of everything committed (a checkpoint, which waits for the
  // log writes first; a create).
  enum eHdrLogMark { HDR_MARK_KEEP, HDR_MARK_CLEAR, HDR_MARK_SET };
  RCODE writeDbHdr(AMBX_DB_STATS *pStats, F_SuperFileHdl *pSFileHdl, AMBX_DB_HDR *pDbHdr,
                   AMBX_DB_HDR *pCPDbHdr, bool bCopyAll, eHdrLogMark eMark = HDR_MARK_KEEP);
  // The group commit's header, once its log write is durable. Writes the
  // header (with the mark set) unless bHdrRequired is false and the disk
  // already holds this very header, or one with the mark that differs from
  // it only in the recorded log end (recovery then finds the commit by
  // reading past that end): then nothing is written. *pbWritten (may be
  // null) tells which.
  RCODE writeCommitHdr(AMBX_DB_STATS *pStats, F_SuperFileHdl *pSFileHdl, const AMBX_DB_HDR *pDbHdr,
                       const AMBX_DB_HDR *pCPDbHdr, bool bHdrRequired, bool *pbWritten);
  // After a failed log write: when the disk holds the mark, rewrites the
  // header with the log end of the last durable commit and the mark
  // cleared, so that recovery never reads what the failed write may have
  // left past it (a commit that failed must not come back). Best effort:
  // the write's own failure is returned and changes nothing else.
  RCODE withdrawLogMark(AMBX_DB_STATS *pStats, F_SuperFileHdl *pSFileHdl);
  // Whether the header read at open held the mark; its transaction id.
  bool logMarkAtOpen(TKUINT64 *pui64LastTransId) {
    *pui64LastTransId = m_ui64LogMarkTransAtOpen;
    return m_bLogMarkAtOpen;
  }
  // Gives back the log buffer, the header buffer and the buffer manager
  // (after waiting for its pending writes). Called by the destructor.
  void freeRollbackState();

  // ------------------------------------------------------------------
  // Must-close state
  // ------------------------------------------------------------------

  // Marks the database as one that must be closed (first status kept) and
  // every handle on it; takes gv_AmbxSysData.hShareMutex unless
  // bMutexLocked. A failure status also stops every later checkpoint: the
  // cache may hold a transaction committed in memory whose log writes
  // failed, and only the log decides what a restart keeps.
  void setMustCloseFlags(RCODE rcMustClose, bool bMutexLocked);
  // True once a failure made the database must-close; takes the share
  // mutex.
  bool checkpointsStopped();
  // Logs why the database must be closed; nothing without a logger.
  void logMustCloseReason(const char *pszFileName, TKINT iLineNumber);
  // Logs where a walk over stored structures stopped because it did not
  // move forward (links leading back to where it had been, keys out of
  // order, more steps than the chain can hold), in the form of the
  // must-close notice: the walk, the logical file (collection or index
  // number) and the block address, or the node id when bNodeId. Nothing
  // without a logger. Returns rc, the walk's data-integrity status.
  RCODE logWalkStopped(RCODE rc, const char *pszWalk, TKUINT uiLfNum, TKUINT64 ui64Place,
                       bool bNodeId = false);
  // Logs where damage was first found, in the same form: the block, its
  // logical file (0 when not known) and the source file and line that
  // found it; the B-trees' damage and a block failing its checksum. Nothing
  // without a logger. Returns rc.
  RCODE logBlockDamage(RCODE rc, TKUINT uiLfNum, TKUINT32 ui32BlkAddr, const char *pszFile,
                       TKINT iLine);
  // Logs a header field found damaged, in the same form: "Database (path)
  // is damaged: in its header, the <field>: <status>." Nothing without a
  // logger. Returns DB_ERR_BAD_HDR_FIELD.
  [[gnu::cold]] RCODE logHeaderDamage(const char *pszField);
  bool mustClose() { return m_bMustClose; }
  RCODE getMustCloseRC() { return m_rcMustClose; }

  // ------------------------------------------------------------------
  // Open and close (the database table, lock file, header, threads)
  // ------------------------------------------------------------------
  // The caller holds gv_AmbxSysData.hShareMutex (the database-table mutex)
  // where a call says "table mutex".

  // Paths in storage form into one buffer, the object's mutex, header
  // buffer, I/O buffer manager and both lock objects; links the object at
  // the front of its bucket with the first open marked running. Table
  // mutex. TK_ERR_MEM and the failures of what it makes.
  RCODE setupDatabase(const char *pszDbPath, const char *pszDataDir);
  // Puts the object at the front of its bucket's chain. Table mutex.
  RCODE linkToBucket();
  // Waits for a first open that is still running (table mutex held on
  // entry and exit, released while waiting) and returns its status;
  // TK_ERR_ACCESS_DENIED when the object is being destroyed. *pbWaited
  // tells whether it waited.
  RCODE verifyOkToUse(bool *pbWaited);
  // Header, log object, lock file and recovery of an open (see openDb).
  RCODE physOpen(F_StorageDb *pDb, const char *pszFilePath, const char *pszRflDir,
                 const char *pszPassword, TKUINT uiOpenFlags, bool bNewDatabase,
                 IF_RestoreClient *pRestoreObj, IF_RestoreStatus *pRestoreStatus);
  // Reads and verifies the header into the committed copy and enters
  // limited mode (always, in this system). The header reader's statuses.
  RCODE readDbHdr(const char *pszDbPath, AMBX_DB_STATS *pDbStats, const char *pszPassword,
                  bool bAllowLimited);
  // Takes the lock file once for the object; concurrent callers wait for
  // the one creating it and get its status (TK_ERR_ACCESS_DENIED when
  // another process holds it). Opened read-only, the lock is shared and
  // taken only when the lock file exists.
  RCODE getExclAccess(const char *pszDbPath);
  // Whether every data file the header's logical end of file (offset 96)
  // says holds blocks is there: DB_ERR_BAD_HDR_FIELD (logged) for one that
  // is missing, the files' other failures.
  RCODE checkDataFiles(F_StorageDb *pDb);
  // Whether the header just read says that recovery would change anything:
  // before-images to put back, log work past the last checkpoint, or
  // commits that may follow the recorded log end.
  bool needsRecovery() const;
  // Opened by dbOpenReadOnly: nothing of the database is ever written.
  bool readOnly() const { return m_bReadOnly; }
  // The flags the database's files are opened with.
  TKUINT fileOpenFlags() const;
  // Rollback of the uncommitted rollback log, then roll-forward from the
  // last checkpoint. A rollback-log file the header names that is missing
  // is the header's damage (DB_ERR_BAD_HDR_FIELD, logged).
  RCODE doRecover(F_StorageDb *pDb, IF_RestoreClient *pRestoreObj,
                  IF_RestoreStatus *pRestoreStatus);
  // Hands rc to every thread waiting for the first open and ends it. Table
  // mutex.
  void newDatabaseFinish(RCODE rc);
  // Marks the object as being destroyed and releases it (nothing when it
  // is marked already). Table mutex, held again on return.
  void freeDatabase();
  // Stops the threads that work on this database. Table mutex (released
  // while it waits).
  void shutdownDatabaseThreads();
  // The caller's own statistics entry of this database, or null.
  AMBX_DB_STATS *getDbStats(F_StorageDb *pDb);

  // ---- Database table, handles, paths (open/close) ----
  F_Database *m_pNext;
  F_Database *m_pPrev;
  void *m_pFirstQuery;
  TKUINT m_uiBlockSize;
  TKUINT m_uiDefaultLanguage;
  TKUINT m_uiMaxFileSize; // 0 until a header has been read
  TKUINT m_uiOpenIFDbCount;
  bool m_bTempDb;
  F_StorageDb *m_pFirstDb;
  char *m_pszDbPath;
  char *m_pszDataDir;

  // ---- Block cache state (block cache) ----
  // Block list: dirty blocks first, in the order they became dirty, then
  // clean ones.
  F_CachedBlock *m_pSCacheList;
  F_CachedBlock *m_pLastDirtyBlk;
  F_CachedBlock *m_pPendingWriteList; // write-in-progress list
  F_CachedBlock *m_pFirstInLogList;
  F_CachedBlock *m_pLastInLogList;
  TKUINT m_uiLogListCount; // blocks on the log list
  F_CachedBlock *m_pFirstInNewList;
  F_CachedBlock *m_pLastInNewList;
  TKUINT m_uiNewCount;            // blocks on the new list (never written)
  F_CachedBlock *m_pTransLogList; // older versions kept for rollback
  TKUINT m_uiDirtyCacheCount;     // dirty blocks
  TKUINT m_uiLogCacheCount;       // blocks on the transaction-log list

  // ---- The documents layer's part (ambrox/dom/docdatabase.h) ----
  // Its node versions of the database, pending value input and changed
  // documents. Made by the layers' setupDatabase and released by their
  // releaseDatabase (storage/dblayers.h); storage never looks inside. Null
  // without the documents layer (storage alone).
  F_DocDatabase *m_pDocDatabase = nullptr;

  // ---- Open and close ----
  F_NOTIFY_LIST_ITEM *m_pOpenNotifies;
  F_NOTIFY_LIST_ITEM *m_pCloseNotifies;
  F_Dict *m_pDictList;
  // Written under gv_AmbxSysData.hShareMutex (the status before the mark);
  // read without it on hot paths (the node cache), hence atomic.
  std::atomic<bool> m_bMustClose;
  RCODE m_rcMustClose;
  // Set with a failure status by setMustCloseFlags (any call, not only the
  // first); guarded by gv_AmbxSysData.hShareMutex.
  bool m_bStopCheckpoints;
  F_Pool *m_pPool;           // 64 KiB blocks; made by the open code
  TKUINT m_uiBlockSizeShift; // log2 of the block size: the hash shift
  // Bytes by which a direct-I/O data file grows ahead of a write past its
  // end (IF_Db::setFileExtendSize; 0: none). Read by every writer of the
  // database's files, on any thread.
  std::atomic<TKUINT> m_uiFileExtendSize;

  // ---- Roll-forward log (roll-forward log) ----
  F_Rfl *m_pRfl;

  // ---- Header copies ----
  AMBX_DB_HDR m_lastCommittedDbHdr;
  AMBX_DB_HDR m_checkpointDbHdr;
  AMBX_DB_HDR m_uncommittedDbHdr;

  // ---- Block versions, free-block list and rollback log ----
  // (block versions / rollback-log lane)
  // For asynchronous block and log writes: at most 1024 buffers and 4 MiB
  // (made on the first log write when the open has not made it).
  IF_IOBufferMgr *m_pBufferMgr;
  // The log buffer, its fill and start, the first log address of the
  // running update transaction and the first checkpoint image since the
  // last checkpoint.
  F_RollbackLogState m_rblState;

  // Header-write buffer (8 KiB aligned; not for a temporary database).
  TKBYTE *m_pucWriteHdrBuf;
  // Serialises header writes and guards the record of the disk's header:
  // the image last written (known only after a write that returned), its
  // mark, and the end of the last commit made durable in its log file
  // without a header write.
  std::mutex m_hdrWriteMutex;
  bool m_bDiskHdrKnown = false;
  bool m_bLogMarkOnDisk = false;
  AMBX_DB_HDR m_diskDbHdr;
  TKUINT32 m_ui32DurableLogEnd = 0;
  // The mark as the open read it (recovery decides by it).
  bool m_bLogMarkAtOpen = false;
  TKUINT64 m_ui64LogMarkTransAtOpen = 0;
  // Block-image working buffer of the block code.
  TKBYTE *m_pucBlockBuf;
  TKUINT m_uiBlockBufSize;

  // ---- B-tree state and work area (B-tree) ----
  // Shared by the trees opened for update or on a temporary database (one
  // update transaction at a time): 2 x B for the node layer's streamed
  // values (the documents layer's pending buffer), then the trees' entry, copy and offset-array
  // buffers and the saved-replacement records. Made by the first such tree; freed here.
  TKBYTE *m_pucBtWorkArea = nullptr;

  // ---- Transactions, locks, read-transaction list, checkpoint ----
  IF_LockObject *m_pDatabaseLockObj;
  IF_LockObject *m_pWriteLockObj;
  IF_FileHdl *m_pLockFileHdl;
  F_NOTIFY_LIST_ITEM *m_pLockFileNotifies;
  bool m_bBeingLocked;
  // Set before the first open's header read, never changed afterwards.
  bool m_bReadOnly = false;
  // Active read transactions, oldest first, and killed ones.
  F_StorageDb *m_pFirstReadTrans;
  F_StorageDb *m_pLastReadTrans;
  F_StorageDb *m_pFirstKilledTrans;
  // When the last checkpoint finished (AMB_GET_TIMER). Written by the
  // write-lock holder that checkpoints; the checkpoint thread reads it
  // without that lock to decide whether its pass is due.
  std::atomic<TKUINT> m_uiLastCheckpointTime;
  IF_Thread *m_pCPThrd;
  CP_INFO *m_pCPInfo;
  bool m_bForceCheckpoint;
  TKUINT m_uiFlags;  // DBF_BEING_OPENED, DBF_BEING_CLOSED
  TKUINT m_uiBucket; // 0xFFFF when not in the table
  bool m_bBackupActive;
  IF_Thread *m_pMaintThrd;
  F_SEM m_hMaintSem;
  // The writers' blocks array: 2 x m_uiBlocksArrayCap pointers (see
  // allocBlocksArray). Used by the write-lock holder only.
  F_CachedBlock **m_ppBlocksArray = nullptr;
  TKUINT m_uiBlocksArrayCap = 0;
  // Status of the last failed forced checkpoint; update transactions are
  // refused while it is set. Written by the write-lock holder that
  // checkpoints; the checkpoint thread reads it without that lock.
  std::atomic<RCODE> m_CheckpointRc{TK_OK};

  // ---- Key and limited mode ----
  char *m_pszDbPasswd;
  F_Cryptor *m_pWrappingKey; // the database key object
  bool m_bHaveEncKey;
  bool m_bAllowLimitedMode;
  // No usable key: encrypted blocks and encryption definitions are refused
  // with m_rcLimitedCode. Every database of this system is opened this way.
  bool m_bInLimitedMode;
  RCODE m_rcLimitedCode;

  // Header copies, dictionary list, read-transaction lists, lock file.
  F_MUTEX m_hMutex;

  // ------------------------------------------------------------------
  // Checkpoint and dirty-block writing
  // ------------------------------------------------------------------
  // Every writer runs while its caller holds the write lock (or, for the
  // reduction writers, inside the update transaction that needs room); they
  // take the block-cache mutex themselves and release it around I/O.

  // Writes missing before-images, then every dirty block, then the header
  // that names the new checkpoint. With bForce the writers never give way
  // to waiting updaters; eForceReason is recorded in the checkpoint state.
  // ui32CPFileNum/ui32CPOffset give the roll-forward checkpoint position
  // during replay (0 otherwise). A failure of a forced checkpoint is kept in
  // m_CheckpointRc. Returns the first failure; DB_ERR_MUST_CLOSE_DB, writing
  // nothing, once a failure made the database must-close (the thread's
  // passes and the close's final checkpoint included).
  RCODE doCheckpoint(F_SEM hWaitSem, AMBX_DB_STATS *pStats, F_SuperFileHdl *pSFileHdl,
                     bool bTruncate, bool bForce, TKUINT uiForceReason, TKUINT32 ui32CPFileNum,
                     TKUINT32 ui32CPOffset);
  // Writes the before-images the rollback log still lacks. *pbForce may
  // turn true (checkpoint interval passed); *pbCompleted false when it gave
  // way to waiting updaters.
  RCODE flushLogBlocks(F_SEM hWaitSem, AMBX_DB_STATS *pStats, F_SuperFileHdl *pSFileHdl,
                       bool bIsCPThread, TKUINT64 ui64MaxDirtyCache, bool *pbForceCheckpoint,
                       bool *pbCompleted);
  // Writes dirty blocks whose before-image is on disk, in address order.
  RCODE flushDirtyBlocks(AMBX_DB_STATS *pStats, F_SuperFileHdl *pSFileHdl,
                         TKUINT64 ui64MaxDirtyCache, bool *pbForceCheckpoint, bool bIsCPThread,
                         bool *pbCompleted);
  // Writes the first uiNumSortedBlocks entries of the blocks array (sorted
  // by address, one use each, which the call drops) in runs of up to 16
  // blocks.
  RCODE writeSortedBlocks(AMBX_DB_STATS *pStats, F_SuperFileHdl *pSFileHdl,
                          TKUINT64 ui64MaxDirtyCache, TKUINT64 *pui64DirtyCacheBytes,
                          bool *pbForceCheckpoint, bool bIsCPThread, TKUINT uiNumSortedBlocks,
                          bool *pbCompleted);
  // The header work of a checkpoint (readers, rollback-log restart,
  // roll-forward log position and files, header write, truncation,
  // automatic dirty limits).
  RCODE finishCheckpoint(F_SEM hWaitSem, AMBX_DB_STATS *pStats, F_SuperFileHdl *pSFileHdl,
                         bool bTruncate, TKUINT32 ui32CPFileNum, TKUINT32 ui32CPOffset,
                         TKUINT uiCPStartTime, TKUINT uiTotalToWrite);
  // Cache-reduction writers (block cache reduction, mutex NOT held).
  RCODE reduceNewBlocks(AMBX_DB_STATS *pStats, F_SuperFileHdl *pSFileHdl, TKUINT *puiBlocksFlushed);
  RCODE reduceDirtyCache(AMBX_DB_STATS *pStats, F_SuperFileHdl *pSFileHdl);
  // Grows the blocks array to 2 x uiNewSize pointers (0: capacity + 500);
  // unless bOneArray, the second half moves to the new middle. TK_ERR_MEM.
  RCODE allocBlocksArray(TKUINT uiNewSize, bool bOneArray);
  // ---- Logical-file records ----
  // Refreshes pLFile (and pCollection's counters, clearing its
  // needs-writing flag) from its record as the handle sees it. The block's
  // read errors; TK_ERR_DATA_ERROR for a record outside its block.
  RCODE lFileRead(F_StorageDb *pDb, LFILE *pLFile, F_COLLECTION *pCollection);
  // Writes the record through logPhysBlk in the handle's update
  // transaction: type 0 zeroes it (and the number becomes 0); a collection
  // writes its counters (clearing its needs-writing flag), an index zeros.
  RCODE lFileWrite(F_StorageDb *pDb, F_COLLECTION *pCollection, LFILE *pLFile);
  // Makes a logical file in the handle's update transaction: a record slot
  // in the header-block chain (a free slot first, else one more at the end
  // of the last block, else a new header block linked after it), an empty
  // B-tree, and the record written. A collection never has counts and
  // always has data; with pCollection it starts with next node id 1 and no
  // documents. pLFile (which may be &pCollection->lfInfo) gets the new
  // logical file. TK_ERR_EXISTS when a record of the same number and type
  // is already in use (nothing changes); TK_ERR_INVALID_PARM for a type
  // other than collection or index; DB_ERR_READ_TRANS_UPDATE /
  // DB_ERR_NO_TRANS_ACTIVE outside an update transaction; TK_ERR_DATA_ERROR
  // for a missing, looping or damaged header chain; the block and B-tree
  // errors (also the handle's must-abort status where the block code sets
  // it). On failure the caller aborts the transaction.
  RCODE lFileCreate(F_StorageDb *pDb, LFILE *pLFile, F_COLLECTION *pCollection, TKUINT uiLfNum,
                    eLFileType eLfType, bool bCounts, bool bHaveData, TKUINT uiEncDefId);
  // Deletes a logical file in the handle's update transaction. A
  // collection's tree is freed at once (the handle's delete-status object
  // hears the progress and may stop it with its status). An index's blocks
  // are left for the maintenance thread, which is woken: the caller has
  // recorded the index's chains (lFileBlockChains) where the thread finds
  // them, in the same transaction. bCounts and bData are the tree flags (a
  // collection has data and no counts whatever is given). Then pLFile's
  // record becomes a zeroed slot (root and type 0; pCollection, when given,
  // is not written). DB_ERR_READ_TRANS_UPDATE / DB_ERR_NO_TRANS_ACTIVE
  // outside an update transaction (a temporary database needs none);
  // TK_ERR_INVALID_PARM for a logical file of another type; the B-tree and
  // block errors, which also make the transaction must-abort.
  RCODE lFileDelete(F_StorageDb *pDb, F_COLLECTION *pCollection, LFILE *pLFile, bool bCounts,
                    bool bData);
  // The first block of each level of an index's tree, root level first
  // (pui32Chains has room for BT_MAX_LEVELS), read before lFileDelete so
  // that the caller can record them; nothing changes. The refusals of
  // lFileDelete (TK_ERR_INVALID_PARM also for a collection) and a tree
  // object's TK_ERR_MEM; the B-tree and block errors, which also make the
  // transaction must-abort. *puiLevels is 0 on failure.
  RCODE lFileBlockChains(F_StorageDb *pDb, LFILE *pLFile, bool bCounts, bool bData,
                         TKUINT32 *pui32Chains, TKUINT *puiLevels);

  // ---- The maintenance thread ----
  // Starts "Maintenance (<file name>)" with its semaphore, signalled once so
  // that the first pass runs at once. Open and create call it; nothing else
  // does. The thread's failure to start (the semaphore is then gone).
  RCODE startMaintThread();
  // The thread's body (parameter 1: the database). It works on a handle of
  // its own, which does not keep the database open: each walk over the
  // maintenance documents is the layers' above (IF_MaintenanceWalk,
  // storage/dblayers.h). After a walk that did no work it sleeps on the
  // semaphore; after a failure it starts over with a new handle 250 ms
  // later. It ends when told to stop or when the database is being closed.
  // Always 0.
  static RCODE maintenanceThread(IF_Thread *pThread);

  // ---- Size reduction's block moves ----
  // Both run in the handle's update transaction and take the target from
  // the head of the avail list; the block moved from is left as it was.
  // Every failure is also set as the handle's must-abort status.
  // Moves a logical-file header block (not the first of the chain, whose
  // address the header keeps: TK_ERR_DATA_ERROR) and points the
  // logical files of its records, in the handle's private dictionary copy
  // (made by the directory's ownCopy when the transaction has none yet), and its chain
  // neighbours at the new address. TK_ERR_DATA_ERROR for a block that is
  // not a header block or a record whose logical file the dictionary does
  // not know.
  RCODE moveLFHBlk(F_StorageDb *pDb, TKUINT32 ui32BlkAddr);
  // Moves a B-tree or data-only block of the logical file (the dictionary's
  // lookup status when it does not know it, or when it cannot give an
  // index its key comparer), through its tree (F_Btree::btMoveBlock). A
  // root moves only in the handle's private dictionary copy.
  RCODE moveBtreeBlk(F_StorageDb *pDb, TKUINT32 ui32BlkAddr, TKUINT uiLfNum, eLFileType eLfType);

  // The thread's state for getCheckpointInfo (all zeros without a thread).
  // Block-cache mutex and database mutex held.
  void getCPInfo(AMBX_CHECKPOINT_INFO *pCheckpointInfo);
  // Starts the checkpoint thread (not for a temporary database).
  RCODE startCPThread();
  // One pass of the checkpoint thread; true when the thread must end.
  bool tryCheckpoint(IF_Thread *pThread, CP_INFO *pCPInfo);
  // Dirty-cache bytes: (dirty + log-image count) x block size. Block-cache
  // mutex held.
  TKUINT64 dirtyCacheBytes() {
    return static_cast<TKUINT64>(m_uiDirtyCacheCount + m_uiLogCacheCount) * m_uiBlockSize;
  }
};

// Checkpoint reasons.
inline constexpr TKUINT CP_REASON_NONE = 0;
inline constexpr TKUINT CP_REASON_INTERVAL = 1;
inline constexpr TKUINT CP_REASON_SHUTDOWN = 2;
inline constexpr TKUINT CP_REASON_RFL_FAILED = 3;

// State of a database's checkpoint thread, and the checkpoint writer's
// progress (written under the database mutex).
struct CP_INFO {
  F_Database *pDatabase;
  F_SuperFileHdl *pSFileHdl;
  F_SEM hWaitSem;
  AMBX_STATS Stats;
  bool bStatsInitialized;
  bool bDoingCheckpoint;
  TKUINT uiStartTime;
  bool bForcingCheckpoint;
  TKUINT uiForceCheckpointStartTime;
  TKUINT uiForceCheckpointReason;
  TKUINT uiLogBlocksWritten;
  bool bWritingDataBlocks;
  TKUINT uiDataBlocksWritten;
  TKUINT uiStartWaitTruncateTime;
};

// Frees a CP_INFO (super file handle, statistics, semaphore) and clears the
// pointer; null does nothing.
void ambFreeCPInfo(CP_INFO **ppCPInfo);
// The checkpoint thread's body.
RCODE ambCPThread(IF_Thread *pThread);
// Block ordering for the writers: file number, then offset.
TKINT scaSortCompare(void *pvBuffer, TKUINT uiPos1, TKUINT uiPos2);
void scaSortSwap(void *pvBuffer, TKUINT uiPos1, TKUINT uiPos2);
// Completion of a dirty-block write (I/O buffer callback).
void scaWriteComplete(IF_IOBuffer *pIOBuffer, void *pvStats);

// The storage part of a database handle, the base of the handle chain
// (F_DocumentDb in dom/, F_IndexDb in query/, F_Db in db/ derive from it in
// that order, each holding its own layer's state). It implements the
// interface slots storage owns; the slots of the layers above are the top
// class's. Storage code works on this class only.
class F_StorageDb : public IF_Db {
public:
  // A handle on pDatabase (which may be null in tests that only need the
  // transaction fields), not linked to it, no transaction, no super file
  // handle.
  explicit F_StorageDb(F_Database *pDatabase);
  ~F_StorageDb() override;

  // Makes the handle's semaphore. Its failure is returned.
  RCODE setup();

  // ---- Open and close ----
  // Puts the handle on the database's handle list and counts it (unless
  // internal); makes its super file handle, reading the header for the
  // maximum file size on a first link. Table mutex. TK_ERR_MEM and the
  // header reader's statuses.
  RCODE linkToDatabase(F_Database *pDatabase);
  // Takes the handle off the list and, for the last counted handle, frees
  // the database. Table mutex.
  void unlinkFromDatabase();
  // Ends an open or create: a failed first open hands its status to every
  // waiter and frees the database; a failed later open releases the handle.
  void completeOpenOrCreate(RCODE rc, bool bNewDatabase);
  // Writes the files of a new database (create).
  RCODE initDbFiles(const char *pszRflDir, const char *pszDictFileName, const char *pszDictBuf,
                    AMBX_CREATE_OPTS *pCreateOpts);
  // A new database key object (this system: the key object's 0xD18F).
  RCODE createDbKey();
  // Whether the handle is on its database's handle list.
  bool isLinked() { return m_bLinked; }
  // The close of a linked handle (destructor): abort, release, unlink.
  void closeHandle();
  bool m_bLinked = false;
  // DB_ERR_MUST_CLOSE_DB (after logging why) when the database must be
  // closed, else 0. Every checked operation starts with it.
  RCODE checkState(const char *pszFileName, TKINT iLineNumber);

  // ---- IF_Db slots of the open and close code (see ambrox.h) ----
  eDbTransType getTransType() override { return m_eTransType; }
  RCODE transBegin(IF_Db *pDb) override;
  RCODE enableEncryption() override;
  RCODE wrapKey(const char *pszPassword) override;
  RCODE rollOverDbKey() override;
  // Shrinks the database files: blocks at the logical EOF are moved into
  // free blocks nearer the start (free ones at the end are just taken off
  // the avail list), from the EOF downwards and across data files, until
  // the avail list is empty or uiCount blocks (0: no limit) have been
  // processed; then the reduction is logged, committed with the new EOF and
  // a forced checkpoint cuts the files there. Takes the database lock when
  // the handle does not hold it. *puiCount (may be null) gets the blocks
  // processed, 0 after any failure, which aborts and changes nothing.
  // DB_ERR_MUST_CLOSE_DB, DB_ERR_TRANS_ACTIVE (0xD124), DB_ERR_SHARED_LOCK_HELD
  // (0xD123) before anything; TK_ERR_BTREE_ERROR (0xC012) for a block of
  // an unknown type at the end; TK_ERR_DATA_ERROR for a damaged avail
  // list, a header block that cannot move, or a data-only chain no tree
  // owns; the dictionary's lookup status for a block of a logical file it
  // does not know (a deleted index whose blocks still wait for the
  // maintenance thread); the lock's, the log's, the moves' and the
  // commit's failures.
  RCODE reduceSize(TKUINT uiCount, TKUINT *puiCount) override;
  RCODE upgrade(IF_UpgradeClient *pUpgradeClient) override;
  RCODE backupBegin(eDbBackupType eBackupType, eDbTransType eTransType, TKUINT uiMaxLockWait,
                    IF_Backup **ppBackup) override;
  RCODE setNextNodeId(TKUINT uiCollection, TKUINT64 ui64NextNodeId) override;
  RCODE setRflKeepFilesFlag(bool bKeep) override;
  RCODE getRflKeepFlag(bool *pbKeep) override;
  RCODE setRflDir(const char *pszNewRflDir) override;
  void getRflDir(char *pszRflDir) override;
  RCODE getRflFileNum(TKUINT *puiRflFileNum) override;
  RCODE getHighestNotUsedRflFileNum(TKUINT *puiHighestNotUsedRflFileNum) override;
  RCODE setRflFileSizeLimits(TKUINT uiMinRflSize, TKUINT uiMaxRflSize) override;
  RCODE getRflFileSizeLimits(TKUINT *puiRflMinFileSize, TKUINT *puiRflMaxFileSize) override;
  RCODE rflRollToNextFile() override;
  RCODE setKeepAbortedTransInRflFlag(bool bKeep) override;
  RCODE getKeepAbortedTransInRflFlag(bool *pbKeep) override;
  RCODE setAutoTurnOffKeepRflFlag(bool bAutoTurnOff) override;
  RCODE getAutoTurnOffKeepRflFlag(bool *pbAutoTurnOff) override;
  void setFileExtendSize(TKUINT uiFileExtendSize) override;
  TKUINT getFileExtendSize() override;
  void setAppData(void *pvAppData) override { m_pvAppData = pvAppData; }
  void *getAppData() override { return m_pvAppData; }
  void setDeleteStatusObject(IF_DeleteStatus *pDeleteStatus) override;
  void setCommitClientObject(IF_CommitClient *pCommitClient) override;
  void setIndexingClientObject(IF_IxClient *pIxClient) override;
  void setIndexingStatusObject(IF_IxStatus *pIxStatus) override;
  TKUINT getDbVersion() override;
  TKUINT getBlockSize() override;
  TKUINT getDefaultLanguage() override;
  RCODE getDbControlFileName(char *pszControlFileName, TKUINT uiControlFileBufSize) override;
  RCODE getLockWaiters(IF_LockInfoClient *pLockInfo) override;
  RCODE getLastBackupTransID(TKUINT64 *pui64LastBackupTransID) override;
  RCODE getBlocksChangedSinceBackup(TKUINT *puiBlocksChangedSinceBackup) override;
  RCODE getNextIncBackupSequenceNum(TKUINT *puiNextIncBackupSequenceNum) override;
  void getSerialNumber(char *pucSerialNumber) override;
  RCODE getDiskSpaceUsage(TKUINT64 *pui64DataSize, TKUINT64 *pui64RollbackSize,
                          TKUINT64 *pui64RflSize) override;

  // Records rc as the reason the transaction can only be aborted: nothing
  // for 0, and a status already recorded is kept.
  void setMustAbortTrans(RCODE rc) override;
  // The must-abort status (0 while the transaction may still commit).
  RCODE getAbortRC() override { return m_AbortRc; }
  // The database's must-close status (0 when none).
  RCODE getMustCloseRC() override;

  // Inside a transaction its id; outside one, the last committed id while
  // the handle holds the database lock, else 0.
  TKUINT64 getTransID() override;
  TKUINT32 getLogicalEOF() { return m_ui32LogicalEOF; }
  F_Database *getDatabase() { return m_pDatabase; }
  F_SuperFileHdl *getSFileHdl() { return m_pSFileHdl; }
  // A read transaction the checkpoint killed.
  bool transKilled() { return m_eTransType == AMBX_READ_TRANS && m_uiKilledTime != 0; }

  // ---- Block versions, free-block list and rollback log ----
  // The first 40 bytes of a block (its header and a B-tree header), from
  // the cache when the block is cached, else from disk (no checksum test,
  // converted to this machine's order); the type goes to *pui8BlkType when
  // given. Read errors; TK_ERR_DATA_ERROR past the logical EOF.
  RCODE readBlkHdr(TKUINT32 ui32BlkAddress, TKBYTE *pucBlkHdr, TKBYTE *pui8BlkType);
  // The rollback log through this handle's super file handle; see
  // ambRblReadImage, ambRblProcessBeforeImage and ambRblPhysRollback.
  RCODE readRollbackLog(TKUINT32 ui32LogEOF, TKUINT32 *pui32CurrAddr, TKBYTE *pucBlk,
                        bool *pbIsBeforeImageBlk);
  RCODE processBeforeImage(TKUINT32 ui32LogEOF, TKUINT32 *pui32CurrAddrRV, TKBYTE *pucBlk,
                           bool bDoingRecovery, TKUINT64 ui64MaxTransID);
  RCODE physRollback(TKUINT32 ui32LogEOF, TKUINT32 ui32FirstLogBlkAddr, bool bDoingRecovery,
                     TKUINT64 ui64MaxTransID);

  // ---- Database, dictionary, handle list ----
  F_Database *m_pDatabase;
  F_Dict *m_pDict;
  F_StorageDb *m_pNextForDatabase;
  F_StorageDb *m_pPrevForDatabase;
  void *m_pvAppData;
  // Set by setMustCloseFlags on whichever thread meets the failure, read by
  // the handle's own thread (checkState).
  std::atomic<bool> m_bMustClose;
  F_SuperFileHdl *m_pSFileHdl;
  TKUINT m_uiFlags; // DBF_*

  // ---- Transactions ----
  TKUINT m_uiTransCount;
  eDbTransType m_eTransType;
  RCODE m_AbortRc;
  TKUINT64 m_ui64CurrTransID;
  TKUINT32 m_ui32FirstAvailBlkAddr;
  TKUINT32 m_ui32LogicalEOF;
  TKUINT32 m_ui32TransEOF; // logical EOF when the update transaction began
  bool m_bHadUpdOper;
  TKUINT m_uiThreadId;
  // Read transactions: reset by every block access (block-cache mutex);
  // set and read by the checkpoint (database mutex), hence atomic.
  std::atomic<TKUINT> m_uiInactiveTime;
  TKUINT m_uiKilledTime;
  F_StorageDb *m_pNextReadTrans;
  F_StorageDb *m_pPrevReadTrans;
  TKUINT64 m_ui64TransStartTime;

  // ---- Block versions, free-block list and rollback log ----
  // Calls of logPhysBlk (the had-updates flag is m_bHadUpdOper).
  TKUINT m_uiLogPhysBlkCount = 0;

  // ---- Transactions (entry points and their internal steps) ----
  // transBegin: eTransType AMBX_READ_TRANS or AMBX_UPDATE_TRANS; uiMaxLockWait
  // seconds for the database lock (the write lock always waits without
  // limit); uiFlags TRANS_FLAG_NOT_KILLABLE (read only) and
  // TRANS_FLAG_KEEP_CACHE_ORDER; pDbHeader receives the header the
  // transaction starts from. DB_ERR_BAD_TRANS_TYPE, DB_ERR_TRANS_ACTIVE,
  // DB_ERR_SHARED_LOCK_HELD, DB_ERR_MUST_CLOSE_DB, DB_ERR_RFL_DEVICE_FAILED,
  // the locks' and the log's failures.
  RCODE transBegin(eDbTransType eTransType, TKUINT uiMaxLockWait, TKUINT uiFlags,
                   AMBX_DB_HDR *pDbHeader = nullptr) override;
  // A read transaction with pDb's view. DB_ERR_TRANS_ACTIVE; DB_ERR_BAD_TRANS_TYPE
  // when pDb is not in a read transaction.
  RCODE transBegin(F_StorageDb *pDb);
  // DB_ERR_NO_TRANS_ACTIVE; DB_ERR_ABORT_TRANS (nothing changed, the
  // transaction stays open); DB_ERR_MUST_CLOSE_DB after a commit on a
  // database that must now be closed; the commit's failures.
  RCODE transCommit(bool *pbEmpty = nullptr) override;
  // DB_ERR_NO_TRANS_ACTIVE; DB_ERR_MUST_CLOSE_DB; a logging failure (the
  // transaction is still rolled back).
  RCODE transAbort() override;
  // A forced checkpoint in an empty update transaction. DB_ERR_MUST_CLOSE_DB,
  // DB_ERR_TRANS_ACTIVE, the checkpoint's failures.
  RCODE doCheckpoint(TKUINT uiMaxLockWait) override;
  // TK_ERR_ILLEGAL_OP for a bad type or a lock already held;
  // DB_ERR_MUST_CLOSE_DB; the lock's failure (TK_ERR_LOCK_TIMEOUT).
  RCODE dbLock(eLockType eLockType, TKINT iPriority, TKUINT uiMaxLockWait) override;
  // TK_ERR_ILLEGAL_OP unless the lock was taken by dbLock outside an update.
  RCODE dbUnlock() override;
  RCODE getLockType(eLockType *peLockType, bool *pbImplicit) override;
  RCODE getLockInfo(TKINT iPriority, eLockType *peLockType, F_THREAD_ID *puiThreadId,
                    TKUINT *puiLockHeldTime, TKUINT *puiNumExclQueued, TKUINT *puiNumSharedQueued,
                    TKUINT *puiPriorityCount) override;
  // The database's checkpoint-thread state under the database mutex.
  RCODE getCheckpointInfo(AMBX_CHECKPOINT_INFO *pCheckpointInfo) override;

  // ---- The whole transaction: the doors ----
  // Storage's own code enters a transaction here (implicit transactions,
  // the replay, checkpoints, backups, settings, close), and the interface
  // slots above lead here too. Each is virtual: the handle on top overrides
  // it with the whole transaction, the work of the layers above included
  // (ambrox/db/dbtrans.cpp); storage's own runs its steps alone.
  virtual RCODE beginTrans(eDbTransType eTransType, TKUINT uiMaxLockWait, TKUINT uiFlags,
                           AMBX_DB_HDR *pDbHdr);
  virtual RCODE beginTrans(F_StorageDb *pDb);
  // ui32NewLogicalEOF 0 keeps the handle's EOF.
  virtual RCODE commitTrans(TKUINT32 ui32NewLogicalEOF, bool bForceCheckpoint, bool *pbEmpty);
  virtual RCODE abortTrans(bool bOkToLogAbort = true);
  // Ends the handle's transaction: releases the write lock (and a database
  // lock the transaction took) and sets the type back to none.
  virtual void unlinkFromTransList(bool bCommitting);

  // ---- The steps (storage/transsteps.h), in the order the doors run them ----
  // The interface slots' checks of their arguments and of the handle's
  // state, before the door; and after it, DB_ERR_MUST_CLOSE_DB for a
  // database that must now be closed (rc otherwise).
  RCODE transBeginCheck(eDbTransType eTransType, TKUINT uiFlags);
  RCODE transBeginCheck(F_StorageDb *pDb);
  RCODE transCommitCheck(bool *pbEmpty);
  RCODE transAfterCheck(RCODE rc);
  // Begin: DB_ERR_MUST_CLOSE_DB before anything.
  RCODE beginCheck();
  // The transaction's fields, its view of the header (pWork takes the
  // dictionary version in the same holds of the database mutex) and, for
  // an update, the database lock and write lock. A failure leaves a
  // transaction for beginFailed to end.
  RCODE beginTake(eDbTransType eTransType, TKUINT uiMaxLockWait, TKUINT uiFlags,
                  AMBX_DB_HDR *pDbHdr, IF_TransVersionWork *pWork);
  // An update's begin packet and event.
  RCODE beginLog(eDbTransType eTransType);
  // Ends what a failed begin took (through the door) and merges its
  // statistics.
  void beginFailed();
  // A read transaction with pDb's view (cannot fail after beginCheck).
  void beginShare(F_StorageDb *pDb, IF_TransVersionWork *pWork);
  // Commit of an update transaction: logging suspended while the layers
  // above write, the buffer's header images set aside.
  void commitPrepare(AmbCommitState &s);
  // The collection records the transaction changed.
  RCODE commitCollections();
  // A transaction that changed nothing: its end packet (logging back on).
  RCODE commitEmptyLog(AmbCommitState &s);
  // ... and, without a forced checkpoint, its end: the event, the log's
  // writes (which end the transaction), or without a log the end here.
  RCODE commitEmptyEnd(AmbCommitState &s);
  // A transaction with changes: its commit packet (logging back on), the
  // replay's checkpoint choice, the new header under the database mutex.
  RCODE commitLogged(AmbCommitState &s);
  // The header becomes the last committed one, pWork publishing the
  // dictionary version in the same hold; the log's blocks and the event.
  void commitPublish(AmbCommitState &s, IF_TransVersionWork *pWork);
  // The durable writes (log, or a forced checkpoint). *pbEnded tells
  // whether they ended the transaction; else the caller ends it.
  RCODE commitWrites(AmbCommitState &s, bool bKeepLock, bool *pbEnded);
  // Committed in memory, whatever its writes did.
  void commitEnd();
  // A commit that cannot go on: logging and the buffer's images as they
  // were, before the abort.
  void commitUndo(AmbCommitState &s);
  // Abort: the state of the transaction; for an update the buffer's header
  // images set aside.
  void abortPrepare(AmbAbortState &s);
  // An update's abort packet, then the rollback of its blocks and header.
  void abortLog(AmbAbortState &s, bool bOkToLogAbort);
  void abortRollback(AmbAbortState &s);
  // The event, then the log's writes of a transaction holding the write
  // lock.
  void abortWrites(AmbAbortState &s);
  // The collection records in memory back to what the rolled-back blocks
  // say.
  void abortCollections(AmbAbortState &s);
  // The abort's end (after the transaction has left the list).
  RCODE abortEnd(AmbAbortState &s);
  // End of a transaction: the write lock (the commit client told first when
  // committing), then the readers' list with pWork dropping the version in
  // the same hold, then the type and flags.
  void endLocks(bool bCommitting);
  void endLists(IF_TransVersionWork *pWork);
  void endReset();

  // An update transaction for a maintenance thread: the database lock at
  // priority -100, giving way to higher-priority waiters.
  // DB_ERR_LOCK_NOT_OBTAINED when the thread is told to stop.
  RCODE beginBackgroundTrans(IF_Thread *pThread);

  // Block changes of the running transaction (the roll-forward log's
  // change count lives in the log).
  TKUINT m_uiDirtyBlkCount = 0;

  // ---- Roll-forward logging state ----
  // Name of log file uiFileNum: the base name only, or the full path
  // through the database's log; cut to the buffer as rflGetBaseFileName
  // describes (*puiFileNameBufSize in: buffer size, out: length written).
  // Always 0.
  RCODE getRflFileName(TKUINT uiFileNum, bool bBaseOnly, char *pszFileName,
                       TKUINT *puiFileNameBufSize, bool *pbNameTruncated) override;

  // ---- Database lock and write lock ----
  // Takes the database lock exclusively (unless the handle holds it
  // already) with the wait in seconds, then the write lock without a time
  // limit. DB_ERR_SHARED_LOCK_HELD when the handle holds the database lock
  // shared; the lock objects' failures (nothing is then held that this call
  // took).
  RCODE lockExclusive(TKUINT uiMaxLockWait);
  // Releases the write lock, and the database lock when lockExclusive took
  // it.
  void unlockExclusive();
  // ---- Hooks of the handle classes above ----
  // Frees what the key-reference table keeps between transactions (the
  // handle's close and destruction); the index layer's class overrides it
  // (a plain storage handle has nothing to let go of).
  virtual void releaseKrefMemory() {}

  // ---- Statistics ----
  // The handle's own statistics block (its thread's), and the handle's
  // entry in it for this database: null while statistics are off, and then
  // nothing is counted. The entry is bound at open and create and at every
  // transaction's begin; the block is merged into the system's when the
  // transaction ends. The block is freed when the handle closes.
  AMBX_STATS m_Stats = {};
  bool m_bStatsInitialized = true;
  AMBX_DB_STATS *m_pDbStats = nullptr;
  // The logical-file record used last, and the generation of m_pDbStats'
  // logical-file array when it was found (getLFileStatPtr).
  AMBX_LFILE_STATS *m_pLFileStats = nullptr;
  TKUINT64 m_ui64LFileAllocSeq = 0;
  // The handle's logical-file record for pLFile in m_pDbStats (found or
  // added; the record used last is reused while its array has not moved).
  // Null when pLFile or m_pDbStats is null, or when the record cannot be
  // added. Kept by the statistics code of the query layer.
  AMBX_LFILE_STATS *getLFileStatPtr(LFILE *pLFile);
  // When the transaction began, for its elapsed time.
  F_TMSTAMP m_TransStartStamp = {};
  // Binds m_pDbStats (ambBindStats) and, with bTransBegin, stamps the
  // transaction's start.
  void bindStats(bool bTransBegin);
  // A transaction of the type has ended (committed or not): counts it and
  // its time and merges the handle's block into the system's.
  void endTransStats(eDbTransType eTransType, bool bCommitted);

  // ---- Status and client objects (one reference each) ----
  IF_DeleteStatus *m_pDeleteStatus = nullptr;
  IF_IxClient *m_pIxClient = nullptr;
  IF_IxStatus *m_pIxStatus = nullptr;
  IF_CommitClient *m_pCommitClient = nullptr;

  // The handle's semaphore for waits on locks and cache reads.
  F_SEM m_hWaitSem;
};

// The lock file's path: the control file's storage form, its name cut at the
// first "." and ".lck" appended (256-byte buffer). Path statuses.
RCODE ambLckFileName(const char *pszDbPath, char *pszLockPath);
// Creates and locks the lock file of a database. TK_ERR_ACCESS_DENIED when
// another holder (process or open file description) has it.
RCODE ambCreateLckFile(const char *pszDbPath, IF_FileHdl **ppLockFileHdl);

// Deletes the files of a set: control file, data files and rollback-log
// files up to the first missing number of each series, and with
// bRemoveRflFiles the log files of the log directory (the directory too when
// it held nothing else). No lock is taken. The first deletion failure other
// than a missing file.
RCODE ambRemoveFileSet(const char *pszDbName, const char *pszDataDir, const char *pszRflDir,
                       bool bRemoveRflFiles);

#endif // AMBROX_STORAGE_DATABASE_H
