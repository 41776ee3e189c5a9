// The two objects every storage layer shares: F_Database, the one object of
// an open file set, and F_Db, a database handle.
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
#include "ambrox/storage/upperlayers.h"

class F_Rfl;
class F_Db;
struct CP_INFO;

// Transaction types of a handle.
enum eDbTransType { AMBX_NO_TRANS = 0, AMBX_READ_TRANS = 1, AMBX_UPDATE_TRANS = 2 };

// Handle flags (F_Db::m_uiFlags).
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
  RCODE getBlock(F_Db *pDb, LFILE *pLFile, TKUINT32 ui32BlkAddress, TKUINT *puiNumLooks,
                 F_CachedBlock **ppSCache);
  // Reads a version into the cache between pPrevInVerList (newer) and
  // pNextInVerList (older); either may be null. Mutex held on entry and
  // exit. *pbGotFromDisk tells whether the block was read now.
  RCODE readIntoCache(F_Db *pDb, LFILE *pLFile, TKUINT32 ui32BlkAddress,
                      F_CachedBlock *pPrevInVerList, F_CachedBlock *pNextInVerList,
                      F_CachedBlock **ppSCache, bool *pbGotFromDisk);
  // Reads the image of a new (read-pending) version, following prior-image
  // addresses as far as the transaction needs. *ppSCache may be replaced by
  // an identical older version already cached; *pbMutexLocked tells whether
  // the mutex is held on return.
  RCODE readBlock(F_Db *pDb, LFILE *pLFile, TKUINT uiFilePos, TKUINT32 ui32BlkAddress,
                  TKUINT64 ui64NewerBlkLowTransID, F_CachedBlock **ppSCache, bool *pbMutexLocked);
  // One disk read into pucBlk, checked, converted and decrypted.
  RCODE readTheBlock(F_Db *pDb, TKUINT32 ui32ReadAddress, TKUINT32 ui32BlkAddress, TKBYTE *pucBlk);
  // Whether an active read transaction has an id in low..high (inclusive).
  // Takes the database mutex (after the block-cache mutex).
  bool neededByReadTrans(TKUINT64 ui64LowTransId, TKUINT64 ui64HighTransId);
  // Frees every cached block of the database; blocks still in use go to the
  // cache's free list. Takes the block-cache mutex.
  void freeBlockCache();

  // Block encryption hooks around writes and reads. 0 when there is
  // nothing to do; DB_ERR_DB_NOT_ENCRYPTED for an encrypted block (limited
  // mode, or a definition exists and this system has no cipher); a
  // dictionary lookup failure otherwise.
  RCODE encryptBlock(F_Dict *pDict, TKBYTE *pucBuffer);
  RCODE decryptBlock(F_Dict *pDict, TKBYTE *pucBuffer);

  // ------------------------------------------------------------------
  // Must-close state
  // ------------------------------------------------------------------

  // Marks the database as one that must be closed (first status kept) and
  // every handle on it; takes gv_AmbxSysData.hShareMutex unless
  // bMutexLocked.
  void setMustCloseFlags(RCODE rcMustClose, bool bMutexLocked);
  // Logs why the database must be closed; nothing without a logger.
  void logMustCloseReason(const char *pszFileName, TKINT iLineNumber);
  bool mustClose() { return m_bMustClose; }
  RCODE getMustCloseRC() { return m_rcMustClose; }

  // ---- Database table, handles, paths (open/close) ----
  F_Database *m_pNext;
  F_Database *m_pPrev;
  void *m_pFirstQuery;
  TKUINT m_uiBlockSize;
  TKUINT m_uiDefaultLanguage;
  TKUINT m_uiMaxFileSize; // 0 until a header has been read
  TKUINT m_uiOpenIFDbCount;
  bool m_bTempDb;
  F_Db *m_pFirstDb;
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
  TKUINT m_uiLogListCount;
  F_CachedBlock *m_pFirstInNewList;
  F_CachedBlock *m_pLastInNewList;
  TKUINT m_uiNewCount;            // new blocks never written
  F_CachedBlock *m_pTransLogList; // older versions kept for rollback
  TKUINT m_uiDirtyCacheCount;
  TKUINT m_uiLogCacheCount;

  // ---- Node cache state (documents layer) ----
  void *m_pFirstNode;
  void *m_pFirstUncommittedNode;

  // ---- Open and close ----
  F_NOTIFY_LIST_ITEM *m_pOpenNotifies;
  F_NOTIFY_LIST_ITEM *m_pCloseNotifies;
  F_Dict *m_pDictList;
  bool m_bMustClose;
  RCODE m_rcMustClose;
  F_Pool *m_pPool;           // 64 KiB blocks; made by the open code
  TKUINT m_uiBlockSizeShift; // log2 of the block size: the hash shift
  TKUINT m_uiFileExtendSize;

  // ---- Roll-forward log (roll-forward log) ----
  F_Rfl *m_pRfl;

  // ---- Header copies ----
  AMBX_DB_HDR m_lastCommittedDbHdr;
  AMBX_DB_HDR m_checkpointDbHdr;
  AMBX_DB_HDR m_uncommittedDbHdr;

  // ---- Block versions, free-block list and rollback log ----
  // (block versions / rollback-log lane)
  IF_IOBufferMgr *m_pBufferMgr;

  // Header-write buffer (8 KiB aligned; not for a temporary database).
  TKBYTE *m_pucWriteHdrBuf;
  // Block-image working buffer of the block code.
  TKBYTE *m_pucBlockBuf;
  TKUINT m_uiBlockBufSize;

  // ---- Pending value input (documents layer) ----
  void *m_pPendingInput;
  void *m_pPendingBTree;

  // ---- B-tree state and work area (B-tree) ----
  // Shared by the trees opened for update or on a temporary database (one
  // update transaction at a time): 2 x B for the node layer's streamed
  // values, then the trees' entry, copy and offset-array buffers and the
  // saved-replacement records. Made by the first such tree; freed here.
  TKBYTE *m_pucBtWorkArea = nullptr;

  // ---- Transactions, locks, read-transaction list, checkpoint ----
  IF_LockObject *m_pDatabaseLockObj;
  IF_LockObject *m_pWriteLockObj;
  IF_FileHdl *m_pLockFileHdl;
  F_NOTIFY_LIST_ITEM *m_pLockFileNotifies;
  bool m_bBeingLocked;
  // Active read transactions, oldest first, and killed ones.
  F_Db *m_pFirstReadTrans;
  F_Db *m_pLastReadTrans;
  F_Db *m_pFirstKilledTrans;
  TKUINT m_uiLastCheckpointTime;
  IF_Thread *m_pCPThrd;
  CP_INFO *m_pCPInfo;
  bool m_bForceCheckpoint;
  TKUINT m_uiFlags;  // DBF_BEING_OPENED, DBF_BEING_CLOSED
  TKUINT m_uiBucket; // 0xFFFF when not in the table
  bool m_bBackupActive;
  IF_Thread *m_pMaintThrd;
  F_SEM m_hMaintSem;

  // ---- Key and limited mode ----
  char *m_pszDbPasswd;
  void *m_pWrappingKey;
  bool m_bHaveEncKey;
  bool m_bAllowLimitedMode;
  // No usable key: encrypted blocks and encryption definitions are refused
  // with m_rcLimitedCode. Every database of this system is opened this way.
  bool m_bInLimitedMode;
  RCODE m_rcLimitedCode;

  // Header copies, dictionary list, read-transaction lists, lock file.
  F_MUTEX m_hMutex;
};

// A database handle. The interface operations come with the open and close
// code; storage code works on this class directly.
class F_Db : public F_Object {
public:
  // A handle on pDatabase (which may be null in tests that only need the
  // transaction fields), not linked to it, no transaction, no super file
  // handle.
  explicit F_Db(F_Database *pDatabase);
  ~F_Db() override;

  // Makes the handle's semaphore. Its failure is returned.
  RCODE setup();

  // Records rc as the reason the transaction can only be aborted: nothing
  // for 0, and a status already recorded is kept.
  void setMustAbortTrans(RCODE rc);
  // The must-abort status (0 while the transaction may still commit).
  RCODE getAbortRC() { return m_AbortRc; }
  // The database's must-close status (0 when none).
  RCODE getMustCloseRC();

  eDbTransType getTransType() { return m_eTransType; }
  TKUINT64 getTransID() { return m_ui64CurrTransID; }
  TKUINT32 getLogicalEOF() { return m_ui32LogicalEOF; }
  F_Database *getDatabase() { return m_pDatabase; }
  F_SuperFileHdl *getSFileHdl() { return m_pSFileHdl; }
  // A read transaction the checkpoint killed.
  bool transKilled() { return m_eTransType == AMBX_READ_TRANS && m_uiKilledTime != 0; }

  // ---- Database, dictionary, handle list ----
  F_Database *m_pDatabase;
  F_Dict *m_pDict;
  F_Db *m_pNextForDatabase;
  F_Db *m_pPrevForDatabase;
  void *m_pvAppData;
  bool m_bMustClose;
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
  // Read transactions: reset by every block access; set by the checkpoint.
  TKUINT m_uiInactiveTime;
  TKUINT m_uiKilledTime;
  F_Db *m_pNextReadTrans;
  F_Db *m_pPrevReadTrans;
  TKUINT64 m_ui64TransStartTime;

  // ---- Roll-forward logging state ----

  // ---- B-tree state (cached B-tree, key collector, node list) ----

  // ---- Statistics ----
  void *m_pStats;
  void *m_pDbStats;

  // The handle's semaphore for waits on locks and cache reads.
  F_SEM m_hWaitSem;
};

#endif // AMBROX_STORAGE_DATABASE_H
