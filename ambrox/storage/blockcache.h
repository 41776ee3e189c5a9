// The block cache: one process-wide cache of database blocks shared by every
// open database.
//
// For each block address of each database the cache keeps a chain of
// versions, newest first: the current version and older versions that read
// transactions still see. A version is valid for transaction ids from the id
// in its image's block header up to and including its highTransId (all ones
// for the current version).
//
// Threading: all list, hash, flag, use-count and counter changes happen with
// gv_AmbxSysData.hBlockCacheMutex held. That mutex is taken before any
// database's own mutex; it is released only around disk reads, the writers
// of reduction and inside notify waits.
//
// Ownership: each F_CachedBlock lives in one cell of the manager's multi-size
// allocator, its image directly after the object. A pointer to a block held
// outside the manager's own lists must carry a use (ScaUseCache), because
// defragmentation moves any cell whose use count is 0.
#ifndef AMBROX_STORAGE_BLOCKCACHE_H
#define AMBROX_STORAGE_BLOCKCACHE_H

#include <atomic>

#include "ambrox/ambrox.h"
#include "ambrox/storage/block.h"

class F_StorageDb;
class F_Database;
class F_BlockCacheMgr;

// Flags of F_CachedBlock. A block is on the replace list exactly when its
// flags are 0.
inline constexpr TKUINT16 CB_DIRTY = 0x0001;
inline constexpr TKUINT16 CB_UPDATE_HELD = 0x0002;
inline constexpr TKUINT16 CB_READ_PENDING = 0x0004;
inline constexpr TKUINT16 CB_ROLLBACK_IMAGE = 0x0008;
inline constexpr TKUINT16 CB_CHECKPOINT_IMAGE = 0x0010;
inline constexpr TKUINT16 CB_SUPERSEDED_DIRTY = 0x0020;
inline constexpr TKUINT16 CB_WRITE_PENDING = 0x0040;
inline constexpr TKUINT16 CB_ON_WRITE_LIST = 0x0080;
inline constexpr TKUINT16 CB_ON_FREE_LIST = 0x0100;
inline constexpr TKUINT16 CB_ON_LOG_LIST = 0x0200;
inline constexpr TKUINT16 CB_ON_NEW_LIST = 0x0400;
inline constexpr TKUINT16 CB_LINKING = 0x0800;
// Goes with CB_SUPERSEDED_DIRTY when the replaced version was on the new
// list (never written), so that an abort puts it back there.
inline constexpr TKUINT16 CB_SUPERSEDED_NEW = 0x1000;

// The highTransId of a current version.
inline constexpr TKUINT64 AMB_CURRENT_VERSION = ~static_cast<TKUINT64>(0);

// Size of the object part of a cell; the two cell sizes of the cache are
// this plus 4096 and plus 8192.
inline constexpr TKUINT AMB_CACHED_BLOCK_OBJ_SIZE = 160;
inline constexpr TKUINT AMB_CACHED_BLOCK_CELL_4K = AMB_CACHED_BLOCK_OBJ_SIZE + 4096;
inline constexpr TKUINT AMB_CACHED_BLOCK_CELL_8K = AMB_CACHED_BLOCK_OBJ_SIZE + 8192;

// Common base of the cached items of the block and the node cache.
class F_CachedItem : public F_Object {
public:
  F_CachedItem() {}
  ~F_CachedItem() override {}
};

// One cached version of one block. Created only through
// F_BlockCacheMgr::allocBlock; freed only through unlinkCache or the
// manager. Every member is guarded by the block-cache mutex.
class F_CachedBlock : public F_CachedItem {
public:
  // Builds the object in a cell that operator new gave; the image pointer
  // is the bytes right after the object.
  explicit F_CachedBlock(TKUINT uiBlockSize);
  // Subtracts the cell from the manager's counts (and its old-version
  // share) and may shrink or grow the hash table.
  ~F_CachedBlock() override;

  // One allocator cell of size + uiBlockSize bytes with the cache's
  // relocator; null when memory runs out (no constructor runs then).
  static void *operator new(size_t uiSize, TKUINT uiBlockSize) noexcept;
  // Blocks are never made without their image: these return null.
  static void *operator new(size_t uiSize) noexcept;
  static void *operator new[](size_t uiSize) noexcept;
  // Gives the cell back to the allocator.
  static void operator delete(void *ptr);
  // Only for a constructor that throws (none does).
  static void operator delete(void *ptr, TKUINT uiBlockSize);
  static void operator delete[](void *ptr);

  // The image's header, its lowest valid transaction id and its prior-image
  // address (all in this machine's order once the block is in the cache).
  AmbBlockHdrTag *blockHeader() { return reinterpret_cast<AmbBlockHdrTag *>(m_pucBlk); }
  TKUINT64 getLowTransID() { return blockHeader()->ui64TransID; }
  TKUINT32 getPriorImageAddress() { return blockHeader()->ui32PriorBlkImgAddr; }
  TKUINT64 getHighTransID() { return m_ui64HighTransID.load(std::memory_order_relaxed); }
  TKBYTE *getBlockPtr() { return m_pucBlk; }
  F_Database *getDatabase() { return m_pDatabase; }
  TKUINT32 getBlockAddress() { return static_cast<TKUINT32>(m_uiBlkAddress); }
  TKUINT getUseCount() { return m_uiUseCount; }
  TKUINT16 getFlags() { return m_ui16Flags; }
  bool isCurrentVersion() { return getHighTransID() == AMB_CURRENT_VERSION; }
  bool isReadPending() { return (m_ui16Flags & CB_READ_PENDING) != 0; }
  bool isDirty() { return (m_ui16Flags & CB_DIRTY) != 0; }

  // List operations; each does only what its name says and keeps the
  // manager's counters. Mutex held.
  void linkToGlobalListAsMRU();
  void linkToGlobalListAsLRU();
  // Also takes the block off the replace list when its flags are 0.
  void unlinkFromGlobalList();
  void linkToReplaceListAsMRU();
  void linkToReplaceListAsLRU();
  void unlinkFromReplaceList();
  // Puts an unused block that belongs to no database at the newest end of
  // the free list, as an unconstrained current version, with the timer
  // value in its address field and CB_ON_FREE_LIST as its only flag.
  void linkToFreeList(TKUINT uiFreeTime);
  void unlinkFromFreeList();
  // Puts the block at the end of the database's block list (clean blocks
  // follow dirty ones).
  void linkToDatabase(F_Database *pDatabase);
  // Takes the block off its database's block list or write-in-progress
  // list (clearing CB_ON_WRITE_LIST).
  void unlinkFromDatabase();
  // Flags going from 0 to non-zero take the block off the replace list;
  // flags becoming 0 put it back.
  void setFlags(TKUINT16 ui16FlagsToSet);
  void clearFlags(TKUINT16 ui16FlagsToClear);
  // Sets highTransId and keeps oldVersionCount and oldVersionBytes right
  // when the version turns old or current.
  void setTransID(TKUINT64 ui64NewTransID);
  // The allocator's true size of the cell.
  TKUINT memSize();
  // Takes the block out of every list and its version chain. With bFreeIt
  // the waiters get rc and the object is destroyed; otherwise it stays for
  // reuse by the caller.
  void unlinkCache(bool bFreeIt, RCODE rc);
  // Puts the place of the block after its flags became 0: see the cache's
  // replace-list rule.
  void linkToReplaceList();
  // Passes a dropped version's prior-image address on to its newer version
  // when that one has none of its own.
  void savePrevBlkAddress();
  // The lists of block versions (block-versions code). Mutex held.
  // Links a current version whose prior-image address is 0 and that has an
  // older version at the head of its database's log list (CB_ON_LOG_LIST);
  // any other block is left alone.
  void linkToLogList();
  // Appends a block to its database's new list (CB_ON_NEW_LIST).
  void linkToNewList();
  // Clears CB_DIRTY and lowers the dirty count; the block leaves the log
  // list, or else the new list, and goes back to the replace list when no
  // flag remains.
  void unsetDirtyFlag();
  // Hash-bucket chain (newest versions only).
  void linkToHashBucket(F_CachedBlock **ppBucket);
  void unlinkFromHashBucket(F_CachedBlock **ppBucket);
  // The bucket of this block's address in the manager's table.
  F_CachedBlock **hashBucket();
  // Whether the block is on the global list, the replace list, or (an
  // older version) its database's transaction-log list.
  bool onGlobalList();
  bool onReplaceList();
  bool onTransLogList();
  // Leave the database's log, new and transaction-log lists, keeping the
  // database's counts (the flags CB_ON_LOG_LIST / CB_ON_NEW_LIST are cleared
  // without touching the replace list: callers put the block where it
  // belongs).
  void unlinkFromLogList();
  void unlinkFromNewList();
  void unlinkFromTransLogList();

  // ---- Fields, in the order of the cell ----
  F_CachedBlock *m_pPrevInGlobal; // towards the head (MRU)
  F_CachedBlock *m_pNextInGlobal; // towards the tail (LRU)
  // The database's block list, its write-in-progress list, or the free list.
  F_CachedBlock *m_pPrevInDatabase;
  F_CachedBlock *m_pNextInDatabase;
  TKBYTE *m_pucBlk;        // the image: the bytes right after the object
  F_Database *m_pDatabase; // null while on the free list
  TKUINT m_uiBlkAddress;   // the address (a timer value on the free list)
  // The replace list, the log list or the new list: at most one of them.
  F_CachedBlock *m_pPrevInReplaceList;
  F_CachedBlock *m_pNextInReplaceList;
  // The hash bucket chain; an older version kept for rollback uses the same
  // links for its database's transaction-log list.
  F_CachedBlock *m_pPrevInHashBucket;
  F_CachedBlock *m_pNextInHashBucket;
  F_CachedBlock *m_pNewerVersion;
  F_CachedBlock *m_pOlderVersion;
  F_NOTIFY_LIST_ITEM *m_pNotifyList; // waiters for a read in progress
  // Written under the block cache mutex; a B-tree reader that holds the
  // block reads it without the mutex while a writer makes it an old version.
  std::atomic<TKUINT64> m_ui64HighTransID;
  TKUINT m_uiUseCount;
  TKUINT16 m_ui16Flags;
  TKUINT16 m_ui16BlkSize;
  TKUINT m_uiConstructed; // non-zero once built and counted
};

// Moves unused block cells while the allocator defragments (mutex held).
class F_BlockRelocator : public IF_Relocator {
public:
  F_BlockRelocator() {}
  ~F_BlockRelocator() override {}
  // Constructed and not in use.
  bool canRelocate(void *pvAlloc) override;
  // Points every link and list end that named the old object at the new one
  // and sets the image pointer to the bytes after the new object.
  void relocate(void *pvOldAlloc, void *pvNewAlloc) override;
};

// The cache itself; one object in gv_AmbxSysData.pBlockCacheMgr. Every call
// is made with the block-cache mutex held unless it says otherwise.
class F_BlockCacheMgr : public F_Object {
public:
  // Empty lists and counters; allocates nothing.
  F_BlockCacheMgr();
  // Frees the hash table (giving its size back to the slab manager's count)
  // and releases the allocator. Every block must be gone.
  ~F_BlockCacheMgr() override;

  // Hash table of 0x10000 buckets and the allocator with the two cell
  // sizes over the global slab manager. TK_ERR_MEM, or the allocator's
  // set-up failure.
  RCODE initCache();
  // A block object for the handle's database block size, with one use:
  // reused from the free or the replace list, or new. TK_ERR_MEM (also set
  // as the handle's must-abort status) or a failed rehash.
  RCODE allocBlock(F_StorageDb *pDb, F_CachedBlock **ppSCache);
  // Gives memory back while the global cache is over its limit, down to
  // half of the global maximum for blocks. pDb may be null.
  RCODE reduceCache(F_StorageDb *pDb);
  // The reduction steps.
  void cleanupReplaceList();
  void cleanupFreeCache();
  void cleanupLRUCache();
  void reduceReuseList();
  // Defragments the allocator's slabs (taking the mutex unless bMutexLocked).
  void defragmentMemory(bool bMutexLocked = true);
  // Resizes the hash table to caGetBestHashTblSize(block count). On failure
  // the old table stays, the time is remembered and the status returned.
  RCODE rehash();

  // Counts from the cache for getCacheInfo.
  void getUsage(AMBX_CACHE_USAGE *pUsage);

  // ---- Fields ----
  F_CachedBlock *m_pMRUBlock; // global list head
  F_CachedBlock *m_pLRUBlock; // global list tail
  F_CachedBlock *m_pInsertMarker;
  F_CachedBlock *m_pMRUReplace; // replace list head
  F_CachedBlock *m_pLRUReplace; // replace list tail
  F_CachedBlock *m_pFirstFree;  // newest end of the free list
  F_CachedBlock *m_pLastFree;   // oldest end of the free list
  TKUINT64 m_ui64TotalBytes;    // true size of every cached block object
  TKUINT64 m_ui64BlockCount;
  TKUINT64 m_ui64OldVerCount;
  TKUINT64 m_ui64OldVerBytes;
  TKUINT64 m_ui64CacheHits;
  TKUINT64 m_ui64HitProbes;
  TKUINT64 m_ui64CacheFaults;
  TKUINT64 m_ui64FaultProbes;
  AMB_SLAB_USAGE m_slabUsage;
  TKUINT64 m_ui64FreeBytes;
  TKUINT64 m_ui64FreeCount;
  TKUINT64 m_ui64ReplaceCount;
  TKUINT64 m_ui64ReplaceBytes;
  bool m_bAutoDirtyLimits;
  TKUINT64 m_ui64MaxDirtyBytes; // 0 = none
  TKUINT64 m_ui64LowDirtyBytes;
  TKUINT64 m_ui64TotalUseCount;
  TKUINT64 m_ui64BlocksInUse;
  TKUINT64 m_ui64PendingReads;
  TKUINT64 m_ui64NotifyWaits;
  F_CachedBlock **m_ppHashBuckets;
  TKUINT m_uiHashBuckets;
  TKUINT m_uiHashMask;
  TKUINT m_uiRehashFailTime; // timer value of the last failed growth, 0 = none
  IF_MultiAlloc *m_pAllocator;
  F_BlockRelocator m_relocator;
  bool m_bReducing;
};

// Adds one use (locking the block-cache mutex unless bMutexLocked).
void ScaUseCache(F_CachedBlock *pSCache, bool bMutexLocked);
// Drops one use; the last holder's release clears CB_UPDATE_HELD.
void ScaReleaseCache(F_CachedBlock *pSCache, bool bMutexLocked);
// ScaReleaseCache for each block of the list (null entries are skipped),
// under one hold of the block-cache mutex, which the caller does not hold.
void ScaReleaseCacheBlocks(F_CachedBlock *const *ppBlocks, TKUINT uiCount);
// Wakes the waiters of a read: each gets rc, and on success the block with
// one use added for it (pvData of each waiter receives the block pointer).
void ScaNotify(F_NOTIFY_LIST_ITEM *pNotify, F_CachedBlock *pUseSCache, RCODE rc);

// Hash-table sizing, also used by the node cache.
TKUINT caGetBestHashTblSize(TKUINT uiCurrItemCount);
bool shouldRehash(TKUINT uiItemCount, TKUINT uiBuckets);
// True when no failure is remembered or 60 seconds have passed since it
// (then the failure is forgotten).
bool checkHashFailTime(TKUINT *puiHashFailTime);

#endif // AMBROX_STORAGE_BLOCKCACHE_H
