// The block cache: block objects, their lists, the manager, relocation and
// hash-table sizing.
#include "ambrox/storage/blockcache.h"

#include "ambrox/storage/cachemgr.h"
#include "ambrox/storage/database.h"
#include "ambrox/storage/storagesystem.h"

// The block image starts directly behind the object in the same cell, so a change in the object's
// size changes the cell that a block needs.
static_assert(sizeof(F_CachedBlock) == AMB_CACHED_BLOCK_OBJ_SIZE,
              "the cell sizes of the cache assume this object size");

namespace {

// The global pointer can be null. The allocation operators and the destructor test for that; the
// list methods do not and need a manager in place.
inline F_BlockCacheMgr *mgr() {
  return gv_AmbxSysData.pBlockCacheMgr;
}

// Smallest and largest hash table.
constexpr TKUINT MIN_HASH_BUCKETS = 0x10000;
// Equals MIN_HASH_BUCKETS shifted left by 13, the last size that caGetBestHashTblSize tries.
constexpr TKUINT MAX_HASH_BUCKETS = 0x20000000;

// A new cell is zero in its object part until the constructor has run, so
// that a defragmentation in between never sees it as constructed.
void initBlockCell(void *pvAlloc, TKUINT) {
  f_memset(pvAlloc, 0, sizeof(F_CachedBlock));
}

} // namespace

// ---------------------------------------------------------------------------
// Hash-table sizing
// ---------------------------------------------------------------------------

TKUINT caGetBestHashTblSize(TKUINT uiCurrItemCount) {
  // Tries the powers of two from the smallest to the largest table, keeps those with between a
  // quarter and four blocks per bucket, and takes the one whose middle value lies nearest the
  // count. For 100,000 blocks, 65,536 buckets give a middle of 122,880 and a distance of 22,880,
  // while 131,072 buckets give 245,760 and 145,760, so 65,536 wins.
  TKUINT uiBest = 0;
  TKUINT uiBestDist = 0;
  for (TKUINT uiShift = 0; uiShift <= 13; uiShift++) {
    const TKUINT uiBuckets = MIN_HASH_BUCKETS << uiShift;
    if (uiBuckets / 4 > uiCurrItemCount || uiCurrItemCount > uiBuckets * 4) {
      continue;
    }
    const TKUINT uiMid = (uiBuckets * 4 - uiBuckets / 4) / 2;
    const TKUINT uiDist =
        uiCurrItemCount > uiMid ? uiCurrItemCount - uiMid : uiMid - uiCurrItemCount;
    if (!uiBest || uiDist < uiBestDist) {
      uiBest = uiBuckets;
      uiBestDist = uiDist;
    }
  }
  if (!uiBest) {
    // No size fits when the count is below 16,384 or above four times the largest table, so one
    // comparison tells the two ends apart.
    uiBest = uiCurrItemCount < 0x4000 ? MIN_HASH_BUCKETS : MAX_HASH_BUCKETS;
  }
  return uiBest;
}

// The wide band prevents resizing back and forth. A table of 65,536 buckets grows at 262,145
// blocks to 131,072 buckets, which then serve from 32,768 to 524,288 blocks. The bucket tests stop
// requests to go beyond either end.
bool shouldRehash(TKUINT uiItemCount, TKUINT uiBuckets) {
  return (uiItemCount > uiBuckets * 4 && uiBuckets < MAX_HASH_BUCKETS) ||
         (uiItemCount < uiBuckets / 4 && uiBuckets > MIN_HASH_BUCKETS);
}

bool checkHashFailTime(TKUINT *puiHashFailTime) {
  // Zero stands for no failed rehash on record, so a rehash may be tried at once.
  if (*puiHashFailTime == 0) {
    return true;
  }
  TKUINT32 ui32Backoff = static_cast<TKUINT32>(gv_AmbxSysData.uiRehashAfterFailureBackoffTime);
  if (!ui32Backoff) {
    ui32Backoff = AMB_SECS_TO_TIMER_UNITS(60);
  }
  // Once the backoff has passed the record is cleared, and a new failure in rehash starts a new
  // wait.
  if (AMB_ELAPSED_TIME(AMB_GET_TIMER(), *puiHashFailTime) >= ui32Backoff) {
    *puiHashFailTime = 0;
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// F_CachedBlock: allocation
// ---------------------------------------------------------------------------

void *F_CachedBlock::operator new(size_t uiSize, TKUINT uiBlockSize) noexcept {
  // One cell holds the object and the image behind it. Because the operator is noexcept, a null
  // return makes the new expression yield null without running the constructor, which allocBlock
  // relies on.
  F_BlockCacheMgr *pMgr = mgr();
  TKBYTE *pucCell = nullptr;
  if (!pMgr || !pMgr->m_pAllocator ||
      pMgr->m_pAllocator->allocBuf(&pMgr->m_relocator, uiSize + uiBlockSize, initBlockCell,
                                   &pucCell) != TK_OK) {
    return nullptr;
  }
  return pucCell;
}

// A block cannot be made without its block size, so the plain form fails instead of handing out a
// cell with no room for the image.
void *F_CachedBlock::operator new(size_t) noexcept {
  return nullptr;
}

void *F_CachedBlock::operator new[](size_t) noexcept {
  return nullptr;
}

void F_CachedBlock::operator delete(void *ptr) {
  TKBYTE *pucCell = static_cast<TKBYTE *>(ptr);
  if (pucCell && mgr() && mgr()->m_pAllocator) {
    mgr()->m_pAllocator->freeBuf(&pucCell);
  }
}

// The language pairs this form with the sized operator new, for a constructor that throws.
void F_CachedBlock::operator delete(void *ptr, TKUINT) {
  F_CachedBlock::operator delete(ptr);
}

void F_CachedBlock::operator delete[](void *) {}

// The object starts on no list, as a current version and with m_uiConstructed at 0. allocBlock
// sets that to 1 after counting the block; until then the destructor leaves the counters alone and
// the relocator refuses to move the cell.
F_CachedBlock::F_CachedBlock(TKUINT uiBlockSize)
    : m_pPrevInGlobal(nullptr), m_pNextInGlobal(nullptr), m_pPrevInDatabase(nullptr),
      m_pNextInDatabase(nullptr), m_pucBlk(reinterpret_cast<TKBYTE *>(this) + sizeof(*this)),
      m_pDatabase(nullptr), m_uiBlkAddress(0), m_pPrevInReplaceList(nullptr),
      m_pNextInReplaceList(nullptr), m_pPrevInHashBucket(nullptr), m_pNextInHashBucket(nullptr),
      m_pNewerVersion(nullptr), m_pOlderVersion(nullptr), m_pNotifyList(nullptr),
      m_ui64HighTransID(AMB_CURRENT_VERSION), m_uiUseCount(0), m_ui16Flags(0),
      m_ui16BlkSize(static_cast<TKUINT16>(uiBlockSize)), m_uiConstructed(0) {}

// Takes the block out of the manager's totals and may shrink the hash table. It does not touch the
// lists: the block must already be off all of them, since rehash walks the bucket chains.
F_CachedBlock::~F_CachedBlock() {
  F_BlockCacheMgr *pMgr = mgr();
  if (!m_uiConstructed || !pMgr) {
    return;
  }
  const TKUINT uiSize = memSize();
  pMgr->m_ui64TotalBytes -= uiSize;
  pMgr->m_ui64BlockCount--;
  if (!isCurrentVersion()) {
    pMgr->m_ui64OldVerCount--;
    pMgr->m_ui64OldVerBytes -= uiSize;
  }
  m_uiConstructed = 0;
  // A failed rehash can be ignored here because the old table stays in use and the failure time
  // holds off the next try.
  if (shouldRehash(static_cast<TKUINT>(pMgr->m_ui64BlockCount), pMgr->m_uiHashBuckets) &&
      checkHashFailTime(&pMgr->m_uiRehashFailTime)) {
    (void)pMgr->rehash();
  }
}

// The byte counters all use this size from the allocator rather than object plus image, so that
// what is added for a block is also what is taken off.
TKUINT F_CachedBlock::memSize() {
  return mgr()->m_pAllocator->getTrueSize(reinterpret_cast<TKBYTE *>(this));
}

// ---------------------------------------------------------------------------
// F_CachedBlock: lists
// ---------------------------------------------------------------------------

bool F_CachedBlock::onGlobalList() {
  // A block that is alone on the list has two null links, so the list head is compared as well.
  return m_pPrevInGlobal || m_pNextInGlobal || mgr()->m_pMRUBlock == this;
}

// The log and new lists use the same two links, and blocks on them carry a flag. Non-null links
// therefore mean the replace list only while no flag is set.
bool F_CachedBlock::onReplaceList() {
  return !m_ui16Flags &&
         (m_pPrevInReplaceList || m_pNextInReplaceList || mgr()->m_pMRUReplace == this);
}

// The transaction-log list borrows the hash links. Only a block without a newer version sits in a
// bucket, so for one that has a newer version these links can only mean the log list.
bool F_CachedBlock::onTransLogList() {
  return m_pNewerVersion && m_pDatabase &&
         (m_pPrevInHashBucket || m_pNextInHashBucket || m_pDatabase->m_pTransLogList == this);
}

// Puts a block of a non-free type directly behind the insert marker and makes it the new marker; a
// free-type block goes to the head. From A (marker), B, linking C and then D gives A, C, D, B with
// the marker on D. The block type in the image must be set before the call.
void F_CachedBlock::linkToGlobalListAsMRU() {
  F_BlockCacheMgr *pMgr = mgr();
  if (!pMgr->m_pMRUBlock) {
    m_pPrevInGlobal = m_pNextInGlobal = nullptr;
    pMgr->m_pMRUBlock = pMgr->m_pLRUBlock = pMgr->m_pInsertMarker = this;
  } else if (blockHeader()->ui8BlkType != BLK_TYPE_FREE && pMgr->m_pInsertMarker) {
    F_CachedBlock *pMarker = pMgr->m_pInsertMarker;
    m_pPrevInGlobal = pMarker;
    m_pNextInGlobal = pMarker->m_pNextInGlobal;
    if (m_pNextInGlobal) {
      m_pNextInGlobal->m_pPrevInGlobal = this;
    } else {
      pMgr->m_pLRUBlock = this;
    }
    pMarker->m_pNextInGlobal = this;
    pMgr->m_pInsertMarker = this;
  } else {
    m_pPrevInGlobal = nullptr;
    m_pNextInGlobal = pMgr->m_pMRUBlock;
    pMgr->m_pMRUBlock->m_pPrevInGlobal = this;
    pMgr->m_pMRUBlock = this;
  }
  // A block with a flag set stays off the replace list; clearFlags links it there when the last
  // flag goes.
  if (!m_ui16Flags) {
    linkToReplaceList();
  }
}

// The mirror of linkToGlobalListAsMRU: non-free types go to the tail, where cleanupLRUCache
// starts, and free types go behind the insert marker.
void F_CachedBlock::linkToGlobalListAsLRU() {
  F_BlockCacheMgr *pMgr = mgr();
  if (!pMgr->m_pMRUBlock) {
    m_pPrevInGlobal = m_pNextInGlobal = nullptr;
    pMgr->m_pMRUBlock = pMgr->m_pLRUBlock = pMgr->m_pInsertMarker = this;
  } else if (blockHeader()->ui8BlkType != BLK_TYPE_FREE) {
    m_pNextInGlobal = nullptr;
    m_pPrevInGlobal = pMgr->m_pLRUBlock;
    pMgr->m_pLRUBlock->m_pNextInGlobal = this;
    pMgr->m_pLRUBlock = this;
  } else if (pMgr->m_pInsertMarker) {
    F_CachedBlock *pMarker = pMgr->m_pInsertMarker;
    m_pPrevInGlobal = pMarker;
    m_pNextInGlobal = pMarker->m_pNextInGlobal;
    if (m_pNextInGlobal) {
      m_pNextInGlobal->m_pPrevInGlobal = this;
    } else {
      pMgr->m_pLRUBlock = this;
    }
    pMarker->m_pNextInGlobal = this;
    pMgr->m_pInsertMarker = this;
  } else {
    m_pPrevInGlobal = nullptr;
    m_pNextInGlobal = pMgr->m_pMRUBlock;
    pMgr->m_pMRUBlock->m_pPrevInGlobal = this;
    pMgr->m_pMRUBlock = this;
    pMgr->m_pInsertMarker = this;
  }
  if (!m_ui16Flags) {
    linkToReplaceList();
  }
}

void F_CachedBlock::unlinkFromGlobalList() {
  F_BlockCacheMgr *pMgr = mgr();
  // Must come before the global links are cleared, so that no block stays replaceable after
  // leaving the global list.
  if (onReplaceList()) {
    unlinkFromReplaceList();
  }
  if (pMgr->m_pInsertMarker == this) {
    // The marker moves to a neighbour, preferring the one towards the head, so it becomes null
    // only when the list empties.
    pMgr->m_pInsertMarker = m_pPrevInGlobal ? m_pPrevInGlobal : m_pNextInGlobal;
  }
  if (m_pPrevInGlobal) {
    // Comparing the head with this block lets the method run harmlessly on a block that is on no
    // global list.
    m_pPrevInGlobal->m_pNextInGlobal = m_pNextInGlobal;
  } else if (pMgr->m_pMRUBlock == this) {
    pMgr->m_pMRUBlock = m_pNextInGlobal;
  }
  if (m_pNextInGlobal) {
    m_pNextInGlobal->m_pPrevInGlobal = m_pPrevInGlobal;
  } else if (pMgr->m_pLRUBlock == this) {
    pMgr->m_pLRUBlock = m_pPrevInGlobal;
  }
  m_pPrevInGlobal = m_pNextInGlobal = nullptr;
}

// Overwrites both links without looking at them, so the block must be off the log and new lists,
// which share them.
void F_CachedBlock::linkToReplaceListAsMRU() {
  F_BlockCacheMgr *pMgr = mgr();
  m_pPrevInReplaceList = nullptr;
  m_pNextInReplaceList = pMgr->m_pMRUReplace;
  if (pMgr->m_pMRUReplace) {
    pMgr->m_pMRUReplace->m_pPrevInReplaceList = this;
  } else {
    pMgr->m_pLRUReplace = this;
  }
  pMgr->m_pMRUReplace = this;
  pMgr->m_ui64ReplaceCount++;
  pMgr->m_ui64ReplaceBytes += memSize();
}

void F_CachedBlock::linkToReplaceListAsLRU() {
  F_BlockCacheMgr *pMgr = mgr();
  m_pNextInReplaceList = nullptr;
  m_pPrevInReplaceList = pMgr->m_pLRUReplace;
  if (pMgr->m_pLRUReplace) {
    pMgr->m_pLRUReplace->m_pNextInReplaceList = this;
  } else {
    pMgr->m_pMRUReplace = this;
  }
  pMgr->m_pLRUReplace = this;
  pMgr->m_ui64ReplaceCount++;
  pMgr->m_ui64ReplaceBytes += memSize();
}

// Call only for a block that onReplaceList confirms: for any other the null links would be taken
// for the ends of the list, emptying it, and the counters would drop.
void F_CachedBlock::unlinkFromReplaceList() {
  F_BlockCacheMgr *pMgr = mgr();
  if (m_pPrevInReplaceList) {
    m_pPrevInReplaceList->m_pNextInReplaceList = m_pNextInReplaceList;
  } else {
    pMgr->m_pMRUReplace = m_pNextInReplaceList;
  }
  if (m_pNextInReplaceList) {
    m_pNextInReplaceList->m_pPrevInReplaceList = m_pPrevInReplaceList;
  } else {
    pMgr->m_pLRUReplace = m_pPrevInReplaceList;
  }
  m_pPrevInReplaceList = m_pNextInReplaceList = nullptr;
  pMgr->m_ui64ReplaceCount--;
  pMgr->m_ui64ReplaceBytes -= memSize();
}

void F_CachedBlock::linkToReplaceList() {
  // Current versions and versions a reader needs go to the most recent end. An older version
  // nobody needs goes to the least recent end, where allocBlock and the clean-ups start looking.
  if (mgr()->m_pMRUBlock == this || isCurrentVersion() ||
      (m_pDatabase && m_pDatabase->neededByReadTrans(getLowTransID(), getHighTransID()))) {
    linkToReplaceListAsMRU();
  } else {
    linkToReplaceListAsLRU();
  }
}

// The block must already be off its other lists. The free list reuses the database links,
// m_uiBlkAddress holds the time while the block is here, and the flag assignment drops all earlier
// flags. Setting the transaction to the current version first takes an older version out of the
// old-version totals.
void F_CachedBlock::linkToFreeList(TKUINT uiFreeTime) {
  F_BlockCacheMgr *pMgr = mgr();
  setTransID(AMB_CURRENT_VERSION);
  m_pDatabase = nullptr;
  m_uiBlkAddress = uiFreeTime;
  m_ui16Flags = CB_ON_FREE_LIST;
  m_pPrevInDatabase = nullptr;
  m_pNextInDatabase = pMgr->m_pFirstFree;
  if (pMgr->m_pFirstFree) {
    pMgr->m_pFirstFree->m_pPrevInDatabase = this;
  } else {
    pMgr->m_pLastFree = this;
  }
  pMgr->m_pFirstFree = this;
  pMgr->m_ui64FreeCount++;
  pMgr->m_ui64FreeBytes += memSize();
}

void F_CachedBlock::unlinkFromFreeList() {
  F_BlockCacheMgr *pMgr = mgr();
  if (m_pPrevInDatabase) {
    m_pPrevInDatabase->m_pNextInDatabase = m_pNextInDatabase;
  } else {
    pMgr->m_pFirstFree = m_pNextInDatabase;
  }
  if (m_pNextInDatabase) {
    m_pNextInDatabase->m_pPrevInDatabase = m_pPrevInDatabase;
  } else {
    pMgr->m_pLastFree = m_pPrevInDatabase;
  }
  m_pPrevInDatabase = m_pNextInDatabase = nullptr;
  // The block address still holds the free time afterwards, so whoever takes the block has to give
  // it a real address before hashing it.
  m_ui16Flags &= ~CB_ON_FREE_LIST;
  pMgr->m_ui64FreeCount--;
  pMgr->m_ui64FreeBytes -= memSize();
}

// Dirty blocks form the front of the list, up to m_pLastDirtyBlk, and a new block is linked right
// at that boundary. With D1, D2, C1, a clean X gives D1, D2, X, C1, and a dirty X gives the same
// order but becomes the last dirty block. CB_DIRTY must therefore be set before the call.
void F_CachedBlock::linkToDatabase(F_Database *pDatabase) {
  m_pDatabase = pDatabase;
  F_CachedBlock *pAfter = pDatabase->m_pLastDirtyBlk;
  m_pPrevInDatabase = pAfter;
  m_pNextInDatabase = pAfter ? pAfter->m_pNextInDatabase : pDatabase->m_pSCacheList;
  if (m_pNextInDatabase) {
    m_pNextInDatabase->m_pPrevInDatabase = this;
  }
  if (pAfter) {
    pAfter->m_pNextInDatabase = this;
  } else {
    pDatabase->m_pSCacheList = this;
  }
  if (m_ui16Flags & CB_DIRTY) {
    pDatabase->m_pLastDirtyBlk = this;
  }
}

void F_CachedBlock::unlinkFromDatabase() {
  F_Database *pDatabase = m_pDatabase;
  if (!pDatabase) {
    return;
  }
  // The write-in-progress list uses the same links under its own head, so its blocks must not
  // touch m_pSCacheList or the dirty boundary.
  if (m_ui16Flags & CB_ON_WRITE_LIST) {
    if (m_pPrevInDatabase) {
      m_pPrevInDatabase->m_pNextInDatabase = m_pNextInDatabase;
    } else {
      pDatabase->m_pPendingWriteList = m_pNextInDatabase;
    }
    m_ui16Flags &= ~CB_ON_WRITE_LIST;
  } else {
    // The block before the last dirty one is dirty too, or there is none, so the boundary can
    // simply step back.
    if (pDatabase->m_pLastDirtyBlk == this) {
      pDatabase->m_pLastDirtyBlk = m_pPrevInDatabase;
    }
    if (m_pPrevInDatabase) {
      m_pPrevInDatabase->m_pNextInDatabase = m_pNextInDatabase;
    } else {
      pDatabase->m_pSCacheList = m_pNextInDatabase;
    }
  }
  if (m_pNextInDatabase) {
    m_pNextInDatabase->m_pPrevInDatabase = m_pPrevInDatabase;
  }
  m_pPrevInDatabase = m_pNextInDatabase = nullptr;
  m_pDatabase = nullptr;
}

namespace {
// Points the neighbours of a moved block on one doubly linked list (given by
// its two links) at the block's new place.
void relinkNeighbours(F_CachedBlock *pNew, F_CachedBlock *F_CachedBlock::*pPrev,
                      F_CachedBlock *F_CachedBlock::*pNext) {
  if (pNew->*pPrev) {
    (pNew->*pPrev)->*pNext = pNew;
  }
  if (pNew->*pNext) {
    (pNew->*pNext)->*pPrev = pNew;
  }
}

// The log and new lists of a database share the blocks' replace-list links;
// takes the block out of the list whose head and tail are given.
void unlinkFromReplaceLinks(F_CachedBlock *pBlk, F_CachedBlock **ppFirst, F_CachedBlock **ppLast) {
  if (pBlk->m_pPrevInReplaceList) {
    pBlk->m_pPrevInReplaceList->m_pNextInReplaceList = pBlk->m_pNextInReplaceList;
  } else {
    *ppFirst = pBlk->m_pNextInReplaceList;
  }
  if (pBlk->m_pNextInReplaceList) {
    pBlk->m_pNextInReplaceList->m_pPrevInReplaceList = pBlk->m_pPrevInReplaceList;
  } else {
    *ppLast = pBlk->m_pPrevInReplaceList;
  }
  pBlk->m_pPrevInReplaceList = pBlk->m_pNextInReplaceList = nullptr;
}
} // namespace

// Clears the flag directly instead of through clearFlags, which could put the block on the replace
// list. A caller that keeps the block in the cache has to do that itself, as savePrevBlkAddress
// does.
void F_CachedBlock::unlinkFromLogList() {
  F_Database *pDatabase = m_pDatabase;
  unlinkFromReplaceLinks(this, &pDatabase->m_pFirstInLogList, &pDatabase->m_pLastInLogList);
  pDatabase->m_uiLogListCount--;
  m_ui16Flags &= ~CB_ON_LOG_LIST;
}

void F_CachedBlock::unlinkFromNewList() {
  F_Database *pDatabase = m_pDatabase;
  unlinkFromReplaceLinks(this, &pDatabase->m_pFirstInNewList, &pDatabase->m_pLastInNewList);
  pDatabase->m_uiNewCount--;
  m_ui16Flags &= ~CB_ON_NEW_LIST;
}

// Needs m_pDatabase for the list head and count, so it must run before unlinkFromDatabase.
void F_CachedBlock::unlinkFromTransLogList() {
  F_Database *pDatabase = m_pDatabase;
  if (m_pPrevInHashBucket) {
    m_pPrevInHashBucket->m_pNextInHashBucket = m_pNextInHashBucket;
  } else {
    pDatabase->m_pTransLogList = m_pNextInHashBucket;
  }
  if (m_pNextInHashBucket) {
    m_pNextInHashBucket->m_pPrevInHashBucket = m_pPrevInHashBucket;
  }
  m_pPrevInHashBucket = m_pNextInHashBucket = nullptr;
  pDatabase->m_uiLogCacheCount--;
}

// With a shift of 12, address 0x5000 becomes block 5 and, under the mask 0xFFFF, bucket 5.
// Databases share the table, so a chain can hold equal addresses of different databases. The block
// must still have its database and address.
F_CachedBlock **F_CachedBlock::hashBucket() {
  F_BlockCacheMgr *pMgr = mgr();
  return &pMgr->m_ppHashBuckets[(m_uiBlkAddress >> m_pDatabase->m_uiBlockSizeShift) &
                                pMgr->m_uiHashMask];
}

// Sets both links without reading their old values, so rehash can move a block straight from the
// old table to the new one, and a block coming from the transaction-log list must have left it
// first.
void F_CachedBlock::linkToHashBucket(F_CachedBlock **ppBucket) {
  m_pPrevInHashBucket = nullptr;
  m_pNextInHashBucket = *ppBucket;
  if (*ppBucket) {
    (*ppBucket)->m_pPrevInHashBucket = this;
  }
  *ppBucket = this;
}

void F_CachedBlock::unlinkFromHashBucket(F_CachedBlock **ppBucket) {
  if (m_pPrevInHashBucket) {
    m_pPrevInHashBucket->m_pNextInHashBucket = m_pNextInHashBucket;
  } else if (*ppBucket == this) {
    *ppBucket = m_pNextInHashBucket;
  }
  if (m_pNextInHashBucket) {
    m_pNextInHashBucket->m_pPrevInHashBucket = m_pPrevInHashBucket;
  }
  m_pPrevInHashBucket = m_pNextInHashBucket = nullptr;
}

void F_CachedBlock::setFlags(TKUINT16 ui16FlagsToSet) {
  // The block has to leave the replace list before the flag is stored, because onReplaceList
  // answers no once any flag is set.
  if (!m_ui16Flags && ui16FlagsToSet && onReplaceList()) {
    unlinkFromReplaceList();
  }
  m_ui16Flags |= ui16FlagsToSet;
}

void F_CachedBlock::clearFlags(TKUINT16 ui16FlagsToClear) {
  const TKUINT16 ui16Old = m_ui16Flags;
  m_ui16Flags &= ~ui16FlagsToClear;
  // The block becomes replaceable again when its last flag goes, provided it is still linked and
  // owned by a database. A call that clears nothing on an unflagged block must not link it twice,
  // hence the test of the old flags.
  if (ui16Old && !m_ui16Flags && m_pDatabase && onGlobalList()) {
    linkToReplaceList();
  }
}

void F_CachedBlock::setTransID(TKUINT64 ui64NewTransID) {
  F_BlockCacheMgr *pMgr = mgr();
  const bool bWasOld = !isCurrentVersion();
  const bool bIsOld = ui64NewTransID != AMB_CURRENT_VERSION;
  // The old-version totals change only when a block crosses between current and older. Going from
  // 50 to 60 leaves them alone; going from the current version to 50 adds the block.
  if (bWasOld != bIsOld) {
    const TKUINT uiSize = memSize();
    if (bIsOld) {
      pMgr->m_ui64OldVerCount++;
      pMgr->m_ui64OldVerBytes += uiSize;
    } else {
      pMgr->m_ui64OldVerCount--;
      pMgr->m_ui64OldVerBytes -= uiSize;
    }
  }
  // The relaxed store gives concurrent readers a whole value but puts no order on the other fields
  // of the block.
  m_ui64HighTransID.store(ui64NewTransID, std::memory_order_relaxed);
}

void F_CachedBlock::savePrevBlkAddress() {
  F_CachedBlock *pNewer = m_pNewerVersion;
  const TKUINT32 ui32PriorAddr = getPriorImageAddress();
  // Passes this block's prior-image address to the newer version, so that the way to still older
  // images survives when this block goes. Nothing is done when there is no address to pass, or
  // when the newer version is still being read or has an address already.
  if (!pNewer || !ui32PriorAddr || pNewer->isReadPending() || pNewer->getPriorImageAddress()) {
    return;
  }
  // The use keeps the newer version where it is while its header changes.
  ScaUseCache(pNewer, true);
  pNewer->blockHeader()->ui32PriorBlkImgAddr = ui32PriorAddr;
  // With the address in place the newer version is taken off the log list, and it becomes
  // replaceable if that was its last flag.
  if (pNewer->m_ui16Flags & CB_ON_LOG_LIST) {
    pNewer->unlinkFromLogList();
    if (!pNewer->m_ui16Flags && pNewer->onGlobalList()) {
      pNewer->linkToReplaceList();
    }
  }
  ScaReleaseCache(pNewer, true);
}

// Takes the block out of every structure that can reach it, then either destroys it with its
// waiters told rc, or leaves the bare object for allocBlock to reuse. The caller holds the block
// cache mutex and must read any neighbour it needs before the call.
void F_CachedBlock::unlinkCache(bool bFreeIt, RCODE rc) {
  if (m_ui16Flags & CB_ON_FREE_LIST) {
    unlinkFromFreeList();
  } else {
    unlinkFromGlobalList();
  }
  // Blocks from the free list have no database any more, so they skip all of this.
  if (m_pDatabase) {
    if (m_ui16Flags & CB_ON_LOG_LIST) {
      unlinkFromLogList();
    } else if (m_ui16Flags & CB_ON_NEW_LIST) {
      unlinkFromNewList();
    }
    if (m_pNewerVersion) {
      // Runs while the version links still stand, since it reaches the newer version through them;
      // onTransLogList needs the same link.
      savePrevBlkAddress();
      if (onTransLogList()) {
        unlinkFromTransLogList();
      }
      m_pNewerVersion->m_pOlderVersion = m_pOlderVersion;
      if (m_pOlderVersion) {
        m_pOlderVersion->m_pNewerVersion = m_pNewerVersion;
      }
    } else {
      // The newest version is the one found through the hash table, so when it leaves, the next
      // older one takes its place in the same bucket.
      F_CachedBlock **ppBucket = hashBucket();
      unlinkFromHashBucket(ppBucket);
      if (m_pOlderVersion) {
        F_CachedBlock *pOlder = m_pOlderVersion;
        // The log-list test needs the older block's newer link, and the bucket needs its hash
        // links, so the older block leaves the log list before either changes.
        if (pOlder->onTransLogList()) {
          pOlder->unlinkFromTransLogList();
        }
        pOlder->m_pNewerVersion = nullptr;
        pOlder->linkToHashBucket(ppBucket);
      }
    }
    m_pNewerVersion = m_pOlderVersion = nullptr;
    // Comes last because it clears m_pDatabase, which the log, new, transaction-log and hash steps
    // depend on.
    unlinkFromDatabase();
  }
  if (bFreeIt) {
    if (m_pNotifyList) {
      F_NOTIFY_LIST_ITEM *pNotify = m_pNotifyList;
      // The list is detached before the waiters are woken, so the block no longer refers to
      // records that may vanish.
      m_pNotifyList = nullptr;
      ScaNotify(pNotify, nullptr, rc);
    }
    delete this;
  }
}

// ---------------------------------------------------------------------------
// Uses and waiters
// ---------------------------------------------------------------------------

void ScaUseCache(F_CachedBlock *pSCache, bool bMutexLocked) {
  if (!bMutexLocked) {
    f_mutexLock(gv_AmbxSysData.hBlockCacheMutex);
  }
  F_BlockCacheMgr *pMgr = mgr();
  if (!pSCache->m_uiUseCount) {
    pMgr->m_ui64BlocksInUse++;
  }
  // A use keeps the block from being relocated and from being chosen by allocBlock and the
  // clean-ups, so a pointer held across such calls needs one.
  pSCache->m_uiUseCount++;
  pMgr->m_ui64TotalUseCount++;
  if (!bMutexLocked) {
    f_mutexUnlock(gv_AmbxSysData.hBlockCacheMutex);
  }
}

void ScaReleaseCache(F_CachedBlock *pSCache, bool bMutexLocked) {
  if (!bMutexLocked) {
    f_mutexLock(gv_AmbxSysData.hBlockCacheMutex);
  }
  F_BlockCacheMgr *pMgr = mgr();
  // The flag is dropped while the last use still counts, which can put the block back on the
  // replace list through clearFlags.
  if (pSCache->m_uiUseCount == 1 && (pSCache->m_ui16Flags & CB_UPDATE_HELD)) {
    pSCache->clearFlags(CB_UPDATE_HELD);
  }
  // Releasing a block without uses changes nothing, so the totals cannot wrap below zero.
  if (pSCache->m_uiUseCount) {
    pSCache->m_uiUseCount--;
    pMgr->m_ui64TotalUseCount--;
    if (!pSCache->m_uiUseCount) {
      pMgr->m_ui64BlocksInUse--;
    }
  }
  if (!bMutexLocked) {
    f_mutexUnlock(gv_AmbxSysData.hBlockCacheMutex);
  }
}

void ScaReleaseCacheBlocks(F_CachedBlock *const *ppBlocks, TKUINT uiCount) {
  bool bLocked = false;
  for (TKUINT uiLoop = 0; uiLoop < uiCount; uiLoop++) {
    if (ppBlocks[uiLoop]) {
      // The mutex is taken at the first entry that is not null, so an array of nulls never locks
      // it, and one lock serves all the releases.
      if (!bLocked) {
        f_mutexLock(gv_AmbxSysData.hBlockCacheMutex);
        bLocked = true;
      }
      ScaReleaseCache(ppBlocks[uiLoop], true);
    }
  }
  if (bLocked) {
    f_mutexUnlock(gv_AmbxSysData.hBlockCacheMutex);
  }
}

void ScaNotify(F_NOTIFY_LIST_ITEM *pNotify, F_CachedBlock *pUseSCache, RCODE rc) {
  // Every waiter gets its block before any is woken: a woken waiter's record
  // may vanish at once.
  for (F_NOTIFY_LIST_ITEM *pItem = pNotify; pItem; pItem = pItem->pNext) {
    F_CachedBlock **ppBlock = static_cast<F_CachedBlock **>(pItem->pvData);
    if (rc == TK_OK && pUseSCache) {
      // Each waiter gets a use of its own, even one that passed no place for the pointer, and has
      // to release it.
      ScaUseCache(pUseSCache, true);
      if (ppBlock) {
        *ppBlock = pUseSCache;
      }
    } else if (ppBlock) {
      *ppBlock = nullptr;
    }
  }
  f_notifySignal(pNotify, rc);
}

// ---------------------------------------------------------------------------
// F_BlockRelocator
// ---------------------------------------------------------------------------

bool F_BlockRelocator::canRelocate(void *pvAlloc) {
  F_CachedBlock *pBlock = static_cast<F_CachedBlock *>(pvAlloc);
  // A block in use may be pointed at from outside the lists, and relocate cannot find such
  // pointers.
  return pBlock->m_uiConstructed && !pBlock->m_uiUseCount;
}

void F_BlockRelocator::relocate(void *pvOldAlloc, void *pvNewAlloc) {
  F_CachedBlock *pOld = static_cast<F_CachedBlock *>(pvOldAlloc);
  F_CachedBlock *pNew = static_cast<F_CachedBlock *>(pvNewAlloc);
  F_BlockCacheMgr *pMgr = mgr();
  // The fields of the new cell are read as a copy of the old object, so what is left to correct
  // are the references others hold to it. The old address serves only for comparison.
  F_Database *pDatabase = pNew->m_pDatabase;
  auto fix = [pOld, pNew](F_CachedBlock *&pRef) {
    if (pRef == pOld) {
      pRef = pNew;
    }
  };

  // Global list.
  relinkNeighbours(pNew, &F_CachedBlock::m_pPrevInGlobal, &F_CachedBlock::m_pNextInGlobal);
  fix(pMgr->m_pMRUBlock);
  fix(pMgr->m_pLRUBlock);
  fix(pMgr->m_pInsertMarker);

  // Database block list, write-in-progress list or free list.
  relinkNeighbours(pNew, &F_CachedBlock::m_pPrevInDatabase, &F_CachedBlock::m_pNextInDatabase);
  fix(pMgr->m_pFirstFree);
  fix(pMgr->m_pLastFree);

  // Replace, log or new list.
  relinkNeighbours(pNew, &F_CachedBlock::m_pPrevInReplaceList,
                   &F_CachedBlock::m_pNextInReplaceList);
  fix(pMgr->m_pMRUReplace);
  fix(pMgr->m_pLRUReplace);

  // Bucket chain or transaction-log list.
  relinkNeighbours(pNew, &F_CachedBlock::m_pPrevInHashBucket, &F_CachedBlock::m_pNextInHashBucket);

  // Version chain.
  relinkNeighbours(pNew, &F_CachedBlock::m_pNewerVersion, &F_CachedBlock::m_pOlderVersion);

  if (pDatabase) {
    fix(pDatabase->m_pSCacheList);
    fix(pDatabase->m_pLastDirtyBlk);
    fix(pDatabase->m_pPendingWriteList);
    fix(pDatabase->m_pFirstInLogList);
    fix(pDatabase->m_pLastInLogList);
    fix(pDatabase->m_pFirstInNewList);
    fix(pDatabase->m_pLastInNewList);
    fix(pDatabase->m_pTransLogList);
    // Just the newest version can be the head of a bucket; older versions were handled as
    // neighbours or as the transaction-log head.
    if (!pNew->m_pNewerVersion) {
      fix(*pNew->hashBucket());
    }
  }
  // The copied pointer would still lead to the image in the old cell.
  pNew->m_pucBlk = reinterpret_cast<TKBYTE *>(pNew) + sizeof(F_CachedBlock);
}

// ---------------------------------------------------------------------------
// F_BlockCacheMgr
// ---------------------------------------------------------------------------

F_BlockCacheMgr::F_BlockCacheMgr()
    : m_pMRUBlock(nullptr), m_pLRUBlock(nullptr), m_pInsertMarker(nullptr), m_pMRUReplace(nullptr),
      m_pLRUReplace(nullptr), m_pFirstFree(nullptr), m_pLastFree(nullptr), m_ui64TotalBytes(0),
      m_ui64BlockCount(0), m_ui64OldVerCount(0), m_ui64OldVerBytes(0), m_ui64CacheHits(0),
      m_ui64HitProbes(0), m_ui64CacheFaults(0), m_ui64FaultProbes(0), m_slabUsage(),
      m_ui64FreeBytes(0), m_ui64FreeCount(0), m_ui64ReplaceCount(0), m_ui64ReplaceBytes(0),
      m_bAutoDirtyLimits(true), m_ui64MaxDirtyBytes(0), m_ui64LowDirtyBytes(0),
      m_ui64TotalUseCount(0), m_ui64BlocksInUse(0), m_ui64PendingReads(0), m_ui64NotifyWaits(0),
      m_ppHashBuckets(nullptr), m_uiHashBuckets(0), m_uiHashMask(0), m_uiRehashFailTime(0),
      m_pAllocator(nullptr), m_bReducing(false) {}

F_BlockCacheMgr::~F_BlockCacheMgr() {
  // Blocks left on the free list belong to nobody any more.
  while (m_pFirstFree) {
    // The block's unlinking and destructor reach the manager through the global pointer, so that
    // must still be set here. They may also rehash, which is why the table and the allocator are
    // freed after this loop.
    m_pFirstFree->unlinkCache(true, TK_OK);
  }
  if (m_ppHashBuckets) {
    IF_SlabManager *pSlabMgr =
        gv_AmbxSysData.pGlobalCacheMgr ? gv_AmbxSysData.pGlobalCacheMgr->getSlabManager() : nullptr;
    if (pSlabMgr) {
      // Takes back what initCache or the last rehash counted for the table.
      pSlabMgr->decrementTotalBytesAllocated(m_uiHashBuckets * sizeof(F_CachedBlock *));
    }
    f_free(&m_ppHashBuckets);
  }
  if (m_pAllocator) {
    m_pAllocator->Release();
    m_pAllocator = nullptr;
  }
}

// Needs the global cache manager to be set up. On failure the hash table stays allocated, and the
// destructor frees it.
RCODE F_BlockCacheMgr::initCache() {
  IF_SlabManager *pSlabMgr = gv_AmbxSysData.pGlobalCacheMgr->getSlabManager();
  RCODE rc = f_calloc(MIN_HASH_BUCKETS * sizeof(F_CachedBlock *), &m_ppHashBuckets);
  if (rc != TK_OK) {
    return rc;
  }
  m_uiHashBuckets = MIN_HASH_BUCKETS;
  m_uiHashMask = MIN_HASH_BUCKETS - 1;
  pSlabMgr->incrementTotalBytesAllocated(MIN_HASH_BUCKETS * sizeof(F_CachedBlock *));
  if ((rc = AmbAllocMultiAllocator(&m_pAllocator)) != TK_OK) {
    return rc;
  }
  // One cell size for each of the two block sizes; the zero ends the list.
  TKUINT uiCellSizes[] = {AMB_CACHED_BLOCK_CELL_4K, AMB_CACHED_BLOCK_CELL_8K, 0};
  if ((rc = m_pAllocator->setup(false, pSlabMgr, nullptr, uiCellSizes, &m_slabUsage, nullptr)) !=
      TK_OK) {
    // Leaving the pointer null makes the sized operator new fail cleanly instead of using an
    // allocator that was not set up.
    m_pAllocator->Release();
    m_pAllocator = nullptr;
  }
  return rc;
}

namespace {

// An older version that cannot be read again (its newer version has no
// prior-image address) and that a read transaction still needs.
bool olderVersionIrreplaceable(F_CachedBlock *pBlock) {
  if (pBlock->isCurrentVersion() || !pBlock->m_pDatabase) {
    return false;
  }
  F_CachedBlock *pNewer = pBlock->m_pNewerVersion;
  return pNewer && !pNewer->isReadPending() && !pNewer->getPriorImageAddress() &&
         pBlock->m_pDatabase->neededByReadTrans(pBlock->getLowTransID(), pBlock->getHighTransID());
}

// An older version that a read transaction of its database still needs. A
// current version can always be read again from its own address.
bool neededOlderVersion(F_CachedBlock *pBlock) {
  return !pBlock->isCurrentVersion() && pBlock->m_pDatabase &&
         pBlock->m_pDatabase->neededByReadTrans(pBlock->getLowTransID(), pBlock->getHighTransID());
}

bool blockCacheAboveHalf() {
  return gv_AmbxSysData.pBlockCacheMgr->m_slabUsage.ui64Slabs >
         gv_AmbxSysData.pGlobalCacheMgr->getMaxSlabs() / 2;
}

bool cacheOverLimit() {
  return gv_AmbxSysData.pGlobalCacheMgr->cacheOverLimit();
}

} // namespace

RCODE F_BlockCacheMgr::allocBlock(F_StorageDb *pDb, F_CachedBlock **ppSCache) {
  // Runs under the block cache mutex. The block comes back with one use, as a current version and
  // on no list; its address, database and links are left to the caller. On failure the transaction
  // is marked as one that must abort.
  const TKUINT uiBlockSize = pDb->m_pDatabase->m_uiBlockSize;
  F_CachedBlock *pBlock = nullptr;
  RCODE rc = TK_OK;

  // 1. A block that its database let go while it was in use.
  for (F_CachedBlock *p = m_pFirstFree; p; p = p->m_pNextInDatabase) {
    // A block on the free list may still have users from before its database let it go, so one
    // with uses is passed over.
    if (!p->m_uiUseCount && p->m_ui16BlkSize == uiBlockSize) {
      p->unlinkFromFreeList();
      pBlock = p;
      break;
    }
  }

  // 2. Reuse or free replaceable blocks while over the limit.
  if (!pBlock) {
    F_CachedBlock *p = m_pLRUReplace;
    while (p && cacheOverLimit()) {
      // Read first, because unlinkCache may destroy the block.
      F_CachedBlock *pPrev = p->m_pPrevInReplaceList;
      if (p->m_uiUseCount || p->m_ui16Flags || olderVersionIrreplaceable(p)) {
        p = pPrev;
        continue;
      }
      if (p->m_ui16BlkSize == uiBlockSize) {
        // The matching block keeps its cell, so it is reused without any allocation even though
        // the cache is over its limit.
        p->unlinkCache(false, TK_OK);
        pBlock = p;
        break;
      }
      // A block of the other size cannot be reused but is freed all the same to bring the cache
      // down, and the search goes on while the limit is exceeded.
      p->unlinkCache(true, TK_OK);
      p = pPrev;
    }
  }

  if (pBlock) {
    // 4. A reused object starts afresh.
    pBlock->m_ui16Flags = 0;
    pBlock->m_uiUseCount = 0;
    // A reused block may have been an older version; this takes it out of the old-version totals.
    pBlock->setTransID(AMB_CURRENT_VERSION);
  } else {
    // 3. A new object.
    pBlock = new (uiBlockSize) F_CachedBlock(uiBlockSize);
    if (!pBlock) {
      rc = TK_ERR_MEM;
      pDb->setMustAbortTrans(rc);
      return rc;
    }
    m_ui64BlockCount++;
    m_ui64TotalBytes += pBlock->memSize();
    // Set only after both totals include the block, because the destructor subtracts from them
    // whenever this is set.
    pBlock->m_uiConstructed = 1;
    if (shouldRehash(static_cast<TKUINT>(m_ui64BlockCount), m_uiHashBuckets) &&
        checkHashFailTime(&m_uiRehashFailTime)) {
      if ((rc = rehash()) != TK_OK) {
        // The block is on no list yet and already counted, so a plain delete gives back its cell
        // and corrects the totals.
        delete pBlock;
        pDb->setMustAbortTrans(rc);
        return rc;
      }
    }
  }
  ScaUseCache(pBlock, true);
  *ppSCache = pBlock;
  return TK_OK;
}

// Moves the chains into a table of the best size. The new table is allocated before the old one is
// touched, so a failure leaves the cache working as before. Older versions are not in the chains
// and move with their newest version.
RCODE F_BlockCacheMgr::rehash() {
  const TKUINT uiNewBuckets = caGetBestHashTblSize(static_cast<TKUINT>(m_ui64BlockCount));
  if (uiNewBuckets == m_uiHashBuckets) {
    return TK_OK;
  }
  F_CachedBlock **ppNew = nullptr;
  RCODE rc = f_calloc(uiNewBuckets * sizeof(F_CachedBlock *), &ppNew);
  if (rc != TK_OK) {
    m_uiRehashFailTime = AMB_GET_TIMER();
    // Zero would read as no failure in checkHashFailTime, so a timer value of 0 is stored as 1.
    if (!m_uiRehashFailTime) {
      m_uiRehashFailTime = 1;
    }
    return rc;
  }
  IF_SlabManager *pSlabMgr = gv_AmbxSysData.pGlobalCacheMgr->getSlabManager();
  pSlabMgr->incrementTotalBytesAllocated(uiNewBuckets * sizeof(F_CachedBlock *));
  pSlabMgr->decrementTotalBytesAllocated(m_uiHashBuckets * sizeof(F_CachedBlock *));
  // The mask works as a remainder because every size caGetBestHashTblSize returns is a power of
  // two.
  const TKUINT uiNewMask = uiNewBuckets - 1;
  for (TKUINT uiLoop = 0; uiLoop < m_uiHashBuckets; uiLoop++) {
    F_CachedBlock *p = m_ppHashBuckets[uiLoop];
    while (p) {
      // Read before linkToHashBucket overwrites the link.
      F_CachedBlock *pNext = p->m_pNextInHashBucket;
      p->linkToHashBucket(
          &ppNew[(p->m_uiBlkAddress >> p->m_pDatabase->m_uiBlockSizeShift) & uiNewMask]);
      p = pNext;
    }
  }
  f_free(&m_ppHashBuckets);
  m_ppHashBuckets = ppNew;
  m_uiHashBuckets = uiNewBuckets;
  m_uiHashMask = uiNewMask;
  return TK_OK;
}

// Can move every block without a use, so after this call a block pointer is valid only if its
// holder has a use of the block.
void F_BlockCacheMgr::defragmentMemory(bool bMutexLocked) {
  if (!bMutexLocked) {
    f_mutexLock(gv_AmbxSysData.hBlockCacheMutex);
  }
  if (m_pAllocator) {
    m_pAllocator->defragmentMemory();
  }
  if (!bMutexLocked) {
    f_mutexUnlock(gv_AmbxSysData.hBlockCacheMutex);
  }
}

void F_BlockCacheMgr::cleanupReplaceList() {
  F_CachedBlock *p = m_pLRUReplace;
  // Stops early once no older versions are left, since nothing else is freed here.
  while (p && m_ui64OldVerBytes) {
    F_CachedBlock *pPrev = p->m_pPrevInReplaceList;
    // Stricter than the test in allocBlock: an older version a reader needs is kept even if it
    // could be read back from the rollback log.
    if (!p->m_uiUseCount && !p->m_ui16Flags && !p->isCurrentVersion() && !neededOlderVersion(p)) {
      p->unlinkCache(true, TK_OK);
    }
    p = pPrev;
  }
}

void F_BlockCacheMgr::cleanupFreeCache() {
  F_CachedBlock *p = m_pFirstFree;
  while (p) {
    F_CachedBlock *pNext = p->m_pNextInDatabase;
    // Blocks in use stay on the list until a later clean-up or allocBlock finds them released.
    if (!p->m_uiUseCount) {
      p->unlinkCache(true, TK_OK);
    }
    p = pNext;
  }
}

void F_BlockCacheMgr::cleanupLRUCache() {
  // Walks the whole global list from its tail and defragments each time about a slab's worth of
  // bytes has been freed, rather than after each block.
  TKUINT64 ui64Start = m_ui64TotalBytes;
  bool bFreedSinceDefrag = false;
  F_CachedBlock *p = m_pLRUBlock;
  while (p) {
    F_CachedBlock *pPrev = p->m_pPrevInGlobal;
    if (p->m_uiUseCount || p->m_ui16Flags || neededOlderVersion(p)) {
      p = pPrev;
      continue;
    }
    p->unlinkCache(true, TK_OK);
    bFreedSinceDefrag = true;
    // Adding the slab size on the left avoids an unsigned subtraction that could wrap.
    if (m_ui64TotalBytes + AMB_SLAB_SIZE <= ui64Start) {
      // The use keeps the next block in place while cells move.
      if (pPrev) {
        ScaUseCache(pPrev, true);
      }
      defragmentMemory(true);
      if (pPrev) {
        ScaReleaseCache(pPrev, true);
      }
      bFreedSinceDefrag = false;
      ui64Start = m_ui64TotalBytes;
      // Tested only after a defragmentation, because freed cells scattered over several slabs need
      // not lower the slab count that the half-way test uses.
      if (!blockCacheAboveHalf() || !cacheOverLimit()) {
        return;
      }
    }
    p = pPrev;
  }
  // Covers the frees since the last defragmentation that did not add up to a slab.
  if (bFreedSinceDefrag) {
    defragmentMemory(true);
  }
}

void F_BlockCacheMgr::reduceReuseList() {
  TKUINT64 ui64Start = m_ui64TotalBytes;
  bool bFreedSinceDefrag = false;
  F_CachedBlock *p = m_pLRUReplace;
  while (p) {
    F_CachedBlock *pPrev = p->m_pPrevInReplaceList;
    // Unlike cleanupLRUCache, this also frees older versions that a reader needs, as long as the
    // newer version's prior-image address lets them be read again.
    if (p->m_uiUseCount || p->m_ui16Flags || olderVersionIrreplaceable(p)) {
      p = pPrev;
      continue;
    }
    p->unlinkCache(true, TK_OK);
    bFreedSinceDefrag = true;
    if (m_ui64TotalBytes + AMB_SLAB_SIZE <= ui64Start) {
      if (pPrev) {
        ScaUseCache(pPrev, true);
      }
      defragmentMemory(true);
      if (pPrev) {
        ScaReleaseCache(pPrev, true);
      }
      bFreedSinceDefrag = false;
      ui64Start = m_ui64TotalBytes;
      // Goes on until the block cache is down to half of the slabs, whether or not the total limit
      // is still exceeded.
      if (!blockCacheAboveHalf()) {
        return;
      }
    }
    p = pPrev;
  }
  if (bFreedSinceDefrag) {
    defragmentMemory(true);
  }
}

RCODE F_BlockCacheMgr::reduceCache(F_StorageDb *pDb) {
  // The flag keeps out a second reduction while the mutex is released for writing further down.
  // The caller holds the mutex on entry and again on every return.
  if (!cacheOverLimit() || m_bReducing) {
    return TK_OK;
  }
  m_bReducing = true;
  auto done = [] { return !blockCacheAboveHalf() || !cacheOverLimit(); };
  // While the blocks hold no more than half of the slabs, nothing is taken from them, even if the
  // cache as a whole is over its limit.
  if (!blockCacheAboveHalf()) {
    goto Exit;
  }
  // The steps go from the cheapest loss to the dearest: older versions nobody needs, blocks
  // without a database, clean blocks in LRU order, and last the blocks that must be written first.
  if (m_ui64OldVerBytes) {
    cleanupReplaceList();
    defragmentMemory(true);
    if (done()) {
      goto Exit;
    }
  }
  if (m_ui64FreeBytes) {
    cleanupFreeCache();
    defragmentMemory(true);
    if (done()) {
      goto Exit;
    }
  }
  cleanupLRUCache();
  if (cacheOverLimit() && pDb && pDb->m_pDatabase &&
      (pDb->m_eTransType == AMBX_UPDATE_TRANS || pDb->m_pDatabase->m_bTempDb)) {
    // Write the database's before-images, then its new blocks, then its
    // dirty blocks, so that the clean-ups after them find clean blocks to
    // free. The writers release the mutex around their I/O.
    F_Database *pDatabase = pDb->m_pDatabase;
    F_SuperFileHdl *pSFileHdl = pDb->m_pSFileHdl;
    if (pSFileHdl) {
      bool bForce = false;
      bool bDone = false;
      // Other threads may change the lists from here on, so no block pointer is carried across the
      // writes.
      f_mutexUnlock(gv_AmbxSysData.hBlockCacheMutex);
      RCODE rcWrite =
          pDatabase->flushLogBlocks(pDb->m_hWaitSem, nullptr, pSFileHdl, false, 0, &bForce, &bDone);
      TKUINT uiNewWritten = 0;
      if (RC_OK(rcWrite)) {
        rcWrite = pDatabase->reduceNewBlocks(nullptr, pSFileHdl, &uiNewWritten);
      }
      f_mutexLock(gv_AmbxSysData.hBlockCacheMutex);
      // The limit is tested again because the first two writes and other threads may have changed
      // the picture meanwhile.
      if (RC_OK(rcWrite) && cacheOverLimit()) {
        f_mutexUnlock(gv_AmbxSysData.hBlockCacheMutex);
        rcWrite = pDatabase->reduceDirtyCache(nullptr, pSFileHdl);
        f_mutexLock(gv_AmbxSysData.hBlockCacheMutex);
      }
      if (RC_BAD(rcWrite)) {
        // This return bypasses Exit, so the flag is reset here; left set, it would turn every
        // later reduction into a no-op.
        m_bReducing = false;
        return rcWrite;
      }
    }
    cleanupFreeCache();
    reduceReuseList();
    defragmentMemory(true);
  }
Exit:
  m_bReducing = false;
  return TK_OK;
}

// Takes no lock itself, so the figures fit together only if the caller holds the block cache
// mutex.
void F_BlockCacheMgr::getUsage(AMBX_CACHE_USAGE *pUsage) {
  pUsage->ui64ByteCount = m_ui64TotalBytes;
  pUsage->ui64Count = m_ui64BlockCount;
  pUsage->ui64OldVerCount = m_ui64OldVerCount;
  pUsage->ui64OldVerBytes = m_ui64OldVerBytes;
  pUsage->ui64CacheHits = m_ui64CacheHits;
  pUsage->ui64CacheHitLooks = m_ui64HitProbes;
  pUsage->ui64CacheFaults = m_ui64CacheFaults;
  pUsage->ui64CacheFaultLooks = m_ui64FaultProbes;
  pUsage->slabUsage = m_slabUsage;
}
