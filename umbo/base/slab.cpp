// Slab manager, fixed, buffer and multi allocators.
#include "umbo/base/slab.h"
#include "umbo/base/alloc_seam.h"
#include "umbo/base/services.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

// ===========================================================================
// Layout
// ===========================================================================

// The header at the start of every slab of a fixed allocator.
struct FIXEDSLAB {
  // Links a slab to its allocator. freeCellImp and freeSlab compare it with this before they touch
  // any list, and ownerOf uses it to get from a bare buffer back to its allocator.
  void *pvAllocator; // the owning F_FixedAlloc
  FIXEDSLAB *pNext;  // list of all slabs, newest first
  FIXEDSLAB *pPrev;
  // A second list, threaded through the slabs whose ui16AvailCellCount is above zero. A slab joins
  // when its first cell is freed and leaves when its last free cell is handed out or the slab
  // itself goes.
  FIXEDSLAB *pNextSlabWithAvailCells;
  FIXEDSLAB *pPrevSlabWithAvailCells;
  TKBYTE *pLocalAvailCellListHead; // first free cell (its header)
  // Cells below this index have a valid header; above it the memory is still raw. defragmentImp
  // therefore walks only this many cells.
  TKUINT16 ui16NextNeverUsedCell;  // cells carved so far
  TKUINT16 ui16AvailCellCount;     // free cells on the chain
  TKUINT16 ui16AllocatedCells;     // cells in use
};
// The first cell starts AMB_SLAB_HDR_SIZE bytes into the slab, so a field added here moves every
// cell. With 8-byte pointers the fields take 54 bytes, padded to 56.
static_assert(sizeof(FIXEDSLAB) == AMB_SLAB_HDR_SIZE, "slab header size");

// The short header, used when the allocator has a default relocator. Its one word finds the slab
// of a cell and also tells used cells from free ones.
struct CELLHEADER {
  FIXEDSLAB *pContainingSlab; // null while the cell is free
};

// The long header, used when each cell brings its own relocator. The slab pointer stays first, so
// code that needs only that word can read either kind as CELLHEADER.
struct CELLHEADER2 {
  CELLHEADER cellHeader;
  IF_Relocator *pRelocator;
};
static_assert(sizeof(CELLHEADER) == AMB_CELL_HDR_SIZE_DEFAULT_RELOC, "cell header size");
static_assert(sizeof(CELLHEADER2) == AMB_CELL_HDR_SIZE_OWN_RELOC, "cell header size");

// A slab from the system, page-aligned and not zero-filled; null when the
// system (or the allocation-failure seam) has none.
void *systemSlabAlloc(TKUINT uiSlabSize) {
  // Looked up once, on the first call. posix_memalign needs an alignment that is a power of two
  // and a multiple of the pointer size, which a page size is. Memory from it is given back with
  // plain free().
  static const TKUINT uiPageSize = static_cast<TKUINT>(sysconf(_SC_PAGESIZE));
  if (umbo_internal::allocSeamFails()) {
    return nullptr;
  }
  void *pvSlab = nullptr;
  if (posix_memalign(&pvSlab, uiPageSize, uiSlabSize) != 0) {
    return nullptr;
  }
  return pvSlab;
}

// Sort callbacks over an array of slab pointers, by address.
TKINT slabAddrCompareFunc(void *pvBuffer, TKUINT uiPos1, TKUINT uiPos2) {
  // Only -1 or 1 comes back. The slabs in one list are distinct, so two different positions never
  // hold equal addresses.
  void **ppSlabs = static_cast<void **>(pvBuffer);
  return reinterpret_cast<TKUINT>(ppSlabs[uiPos1]) < reinterpret_cast<TKUINT>(ppSlabs[uiPos2]) ? -1
                                                                                               : 1;
}

void slabAddrSwapFunc(void *pvBuffer, TKUINT uiPos1, TKUINT uiPos2) {
  void **ppSlabs = static_cast<void **>(pvBuffer);
  void *pvTmp = ppSlabs[uiPos1];
  ppSlabs[uiPos1] = ppSlabs[uiPos2];
  ppSlabs[uiPos2] = pvTmp;
}

// Sorting happens in a stack array up to this many slabs.
constexpr TKUINT kSmallSortCount = 256;

// ===========================================================================
// Slab manager
// ===========================================================================

// Free slabs link through their own first two words.
inline void *&freePrev(void *pvSlab) {
  // The links lie over the start of the slab, where FIXEDSLAB sits while the slab is in use. A
  // slab taken from the free list thus has stale header bytes, which getCell clears.
  return static_cast<void **>(pvSlab)[0];
}
inline void *&freeNext(void *pvSlab) {
  return static_cast<void **>(pvSlab)[1];
}

// Hands out slabs of one size and keeps returned ones on a doubly linked free list. One mutex
// guards the list and the counters, and m_uiTotalSlabs equals m_uiAvailSlabs plus m_uiInUseSlabs
// whenever it is released. No method calls back into an allocator, so allocators may call in while
// holding their own mutex.
class F_SlabManager : public IF_SlabManager {
public:
  F_SlabManager() {}
  F_SlabManager(const F_SlabManager &) = delete;
  F_SlabManager &operator=(const F_SlabManager &) = delete;
  ~F_SlabManager() override;

  RCODE setup(TKUINT uiPreallocSize) override;
  RCODE allocSlab(void **ppSlab) override;
  void freeSlab(void **ppSlab) override;
  void setFreeReserve(TKUINT uiSlabs) override;
  RCODE resize(TKUINT uiNumBytes, bool bPreallocate, TKUINT *puiActualSize) override;
  void incrementTotalBytesAllocated(TKUINT uiCount) override;
  void decrementTotalBytesAllocated(TKUINT uiCount) override;
  // Read without the mutex, since the size is set once in setup and does not change afterwards.
  TKUINT getSlabSize() override { return m_uiSlabSize; }
  TKUINT getTotalSlabs() override;
  TKUINT totalBytesAllocated() override;
  TKUINT getTotalSlabBytesAllocated() override;
  TKUINT availSlabs() override;

private:
  RCODE sortSlabList();
  void freeAllSlabs();
  void releaseToSystem(void *pvSlab);

  F_MUTEX m_hMutex = F_MUTEX_NULL;
  // Slab bytes plus whatever the allocators report through incrementTotalBytesAllocated, such as
  // heap buffers. It can therefore exceed getTotalSlabBytesAllocated.
  TKUINT m_uiTotalBytesAllocated = 0;
  void *m_pFirstInSlabList = nullptr;
  void *m_pLastInSlabList = nullptr;
  TKUINT m_uiSlabSize = 0;
  TKUINT m_uiTotalSlabs = 0;
  TKUINT m_uiAvailSlabs = 0;
  TKUINT m_uiInUseSlabs = 0;
  // The slab total reached by the last successful resize with bPreallocate, else 0. freeSlab does
  // not let the total fall below it.
  TKUINT m_uiPreallocSlabs = 0;
  TKUINT m_uiReserveSlabs = 0;
};

F_SlabManager::~F_SlabManager() {
  // Only slabs on the free list are released here. Each allocator holds a reference on the manager
  // until it has returned its slabs, so the manager outlives them.
  if (m_hMutex) {
    f_mutexLock(m_hMutex);
    freeAllSlabs();
    f_mutexUnlock(m_hMutex);
  }
  f_mutexDestroy(&m_hMutex);
}

RCODE F_SlabManager::setup(TKUINT uiPreallocSize) {
  RCODE rc = f_mutexCreate(&m_hMutex);
  if (rc != TK_OK) {
    return rc;
  }
  // Must be set before resize, which divides by it.
  m_uiSlabSize = AMB_SLAB_SIZE;
  if (uiPreallocSize) {
    rc = resize(uiPreallocSize, true, nullptr);
  }
  return rc;
}

RCODE F_SlabManager::allocSlab(void **ppSlab) {
  f_mutexLock(m_hMutex);
  // Takes the head, which is the slab most recently freed, so a burst of frees and allocations
  // reuses the same memory without going to the system.
  if (m_pFirstInSlabList) {
    void *pvSlab = m_pFirstInSlabList;
    m_pFirstInSlabList = freeNext(pvSlab);
    if (m_pFirstInSlabList) {
      freePrev(m_pFirstInSlabList) = nullptr;
    } else {
      m_pLastInSlabList = nullptr;
    }
    freeNext(pvSlab) = nullptr;
    --m_uiAvailSlabs;
    ++m_uiInUseSlabs;
    f_mutexUnlock(m_hMutex);
    *ppSlab = pvSlab;
    return TK_OK;
  }
  TKUINT uiSlabSize = m_uiSlabSize;
  // The mutex is dropped around the system call so that other threads are not held up by it. A
  // slab freed in the meantime does no harm: the new slab goes straight to the caller and never
  // touches the list.
  f_mutexUnlock(m_hMutex);

  void *pvSlab = systemSlabAlloc(uiSlabSize);
  if (!pvSlab) {
    return TK_ERR_MEM;
  }
  f_mutexLock(m_hMutex);
  // Counted only once the memory is there, so a failed allocation leaves the counters as they
  // were.
  ++m_uiTotalSlabs;
  ++m_uiInUseSlabs;
  m_uiTotalBytesAllocated += m_uiSlabSize;
  f_mutexUnlock(m_hMutex);
  *ppSlab = pvSlab;
  return TK_OK;
}

void F_SlabManager::freeSlab(void **ppSlab) {
  void *pvSlab = *ppSlab;
  if (!pvSlab) {
    return;
  }
  *ppSlab = nullptr;
  f_mutexLock(m_hMutex);
  // The slab goes back to the system only while the total, in use and free together, is above both
  // floors. With 4 preallocated and a reserve of 6, a free at 7 slabs releases one and leaves 6;
  // the next free finds 6 and keeps its slab on the list.
  if (m_uiPreallocSlabs < m_uiTotalSlabs && m_uiReserveSlabs < m_uiTotalSlabs) {
    --m_uiTotalSlabs;
    --m_uiInUseSlabs;
    m_uiTotalBytesAllocated -= m_uiSlabSize;
    f_mutexUnlock(m_hMutex);
    free(pvSlab);
    return;
  }
  // These writes overwrite the first two words of the slab, so the caller must be done with its
  // header by now.
  freePrev(pvSlab) = nullptr;
  freeNext(pvSlab) = m_pFirstInSlabList;
  if (m_pFirstInSlabList) {
    freePrev(m_pFirstInSlabList) = pvSlab;
  } else {
    m_pLastInSlabList = pvSlab;
  }
  m_pFirstInSlabList = pvSlab;
  --m_uiInUseSlabs;
  ++m_uiAvailSlabs;
  f_mutexUnlock(m_hMutex);
}

void F_SlabManager::setFreeReserve(TKUINT uiSlabs) {
  f_mutexLock(m_hMutex);
  // Affects later freeSlab calls only; slabs already on the list stay there until resize or the
  // destructor. The number is compared with all slabs, not just the free ones.
  m_uiReserveSlabs = uiSlabs;
  f_mutexUnlock(m_hMutex);
}

// A free slab goes back to the system; it must already be off the list.
// Called under the mutex.
void F_SlabManager::releaseToSystem(void *pvSlab) {
  free(pvSlab);
  --m_uiTotalSlabs;
  --m_uiAvailSlabs;
  m_uiTotalBytesAllocated -= m_uiSlabSize;
}

void F_SlabManager::freeAllSlabs() {
  while (m_pFirstInSlabList) {
    void *pvSlab = m_pFirstInSlabList;
    // The link lives inside the slab, so it is read before the slab is freed.
    m_pFirstInSlabList = freeNext(pvSlab);
    releaseToSystem(pvSlab);
  }
  m_pLastInSlabList = nullptr;
}

RCODE F_SlabManager::sortSlabList() {
  // With no slab, uiCount - 1 below would wrap around, and one slab is already in order.
  if (m_uiAvailSlabs < 2) {
    return TK_OK;
  }
  void *smallArray[kSmallSortCount];
  void **ppSlabs = smallArray;
  // Sized by the counter but filled by walking the list, so the two must agree. A failed
  // allocation returns before any link has changed.
  if (m_uiAvailSlabs > kSmallSortCount) {
    RCODE rc = f_alloc(sizeof(void *) * m_uiAvailSlabs, &ppSlabs);
    if (rc != TK_OK) {
      return rc;
    }
  }
  TKUINT uiCount = 0;
  for (void *pvSlab = m_pFirstInSlabList; pvSlab; pvSlab = freeNext(pvSlab)) {
    ppSlabs[uiCount++] = pvSlab;
  }
  f_qsort(ppSlabs, 0, uiCount - 1, slabAddrCompareFunc, slabAddrSwapFunc);
  // Both links of each slab are rebuilt from its neighbours in the array; the old links are no
  // longer needed, because the walk above has finished.
  for (TKUINT uiLoop = 0; uiLoop < uiCount; ++uiLoop) {
    freePrev(ppSlabs[uiLoop]) = uiLoop ? ppSlabs[uiLoop - 1] : nullptr;
    freeNext(ppSlabs[uiLoop]) = uiLoop + 1 < uiCount ? ppSlabs[uiLoop + 1] : nullptr;
  }
  m_pFirstInSlabList = ppSlabs[0];
  m_pLastInSlabList = ppSlabs[uiCount - 1];
  if (ppSlabs != smallArray) {
    f_free(&ppSlabs);
  }
  return TK_OK;
}

// Grows or shrinks the total to the number of slabs that cover uiNumBytes. Only free slabs can be
// released: with 10 slabs, 7 of them in use, a request for 5 releases the 3 free ones and ends at
// 7. An error leaves through Exit without writing puiActualSize or m_uiPreallocSlabs.
RCODE F_SlabManager::resize(TKUINT uiNumBytes, bool bPreallocate, TKUINT *puiActualSize) {
  RCODE rc = TK_OK;
  f_mutexLock(m_hMutex);
  // Rounds up by quotient and remainder, since adding the slab size minus 1 first could overflow.
  // One byte more than a single slab gives 2.
  TKUINT uiWanted = uiNumBytes / m_uiSlabSize + (uiNumBytes % m_uiSlabSize ? 1 : 0);

  // When everything is free and nothing is wanted, the whole list can go without being sorted.
  if (!uiWanted && !m_uiInUseSlabs) {
    freeAllSlabs();
  } else if (uiWanted < m_uiTotalSlabs) {
    rc = sortSlabList();
    if (rc != TK_OK) {
      freeAllSlabs();
      goto Exit;
    }
    // After the sort the tail is the highest address, so the free slabs that remain are the low
    // ones, in ascending order from the head.
    while (m_pLastInSlabList && m_uiTotalSlabs > uiWanted) {
      void *pvSlab = m_pLastInSlabList;
      m_pLastInSlabList = freePrev(pvSlab);
      if (m_pLastInSlabList) {
        freeNext(m_pLastInSlabList) = nullptr;
      } else {
        m_pFirstInSlabList = nullptr;
      }
      releaseToSystem(pvSlab);
    }
  } else if (bPreallocate) {
    while (m_uiTotalSlabs < uiWanted) {
      void *pvSlab = systemSlabAlloc(m_uiSlabSize);
      if (!pvSlab) {
        // Drops every free slab, including those that were on the list before this call, not just
        // the ones added by this loop.
        freeAllSlabs();
        rc = TK_ERR_MEM;
        goto Exit;
      }
      // Writing the whole slab touches each of its pages, so the memory is really backed now and
      // not at first use.
      memset(pvSlab, 0, m_uiSlabSize);
      freePrev(pvSlab) = nullptr;
      freeNext(pvSlab) = m_pFirstInSlabList;
      if (m_pFirstInSlabList) {
        freePrev(m_pFirstInSlabList) = pvSlab;
      } else {
        m_pLastInSlabList = pvSlab;
      }
      m_pFirstInSlabList = pvSlab;
      ++m_uiTotalSlabs;
      ++m_uiAvailSlabs;
      m_uiTotalBytesAllocated += m_uiSlabSize;
    }
  }

  if (puiActualSize) {
    *puiActualSize = m_uiTotalSlabs * m_uiSlabSize;
  }
  // Without bPreallocate the floor falls to 0, and freeSlab may then shrink the total down to the
  // reserve set by setFreeReserve.
  m_uiPreallocSlabs = bPreallocate ? m_uiTotalSlabs : 0;

Exit:
  f_mutexUnlock(m_hMutex);
  return rc;
}

void F_SlabManager::incrementTotalBytesAllocated(TKUINT uiCount) {
  f_mutexLock(m_hMutex);
  m_uiTotalBytesAllocated += uiCount;
  f_mutexUnlock(m_hMutex);
}

void F_SlabManager::decrementTotalBytesAllocated(TKUINT uiCount) {
  f_mutexLock(m_hMutex);
  m_uiTotalBytesAllocated -= uiCount;
  f_mutexUnlock(m_hMutex);
}

TKUINT F_SlabManager::getTotalSlabs() {
  f_mutexLock(m_hMutex);
  TKUINT uiCount = m_uiTotalSlabs;
  f_mutexUnlock(m_hMutex);
  return uiCount;
}

TKUINT F_SlabManager::totalBytesAllocated() {
  f_mutexLock(m_hMutex);
  TKUINT uiCount = m_uiTotalBytesAllocated;
  f_mutexUnlock(m_hMutex);
  return uiCount;
}

TKUINT F_SlabManager::getTotalSlabBytesAllocated() {
  f_mutexLock(m_hMutex);
  TKUINT uiCount = m_uiTotalSlabs * m_uiSlabSize;
  f_mutexUnlock(m_hMutex);
  return uiCount;
}

TKUINT F_SlabManager::availSlabs() {
  f_mutexLock(m_hMutex);
  TKUINT uiCount = m_uiAvailSlabs;
  f_mutexUnlock(m_hMutex);
  return uiCount;
}

// ===========================================================================
// Fixed allocator
// ===========================================================================

class F_FixedAlloc : public IF_FixedAlloc {
public:
  // Unusable until setup succeeds. The destructor copes with a setup that failed, because
  // m_pSlabManager and m_pRelocator are set only after the checks have passed.
  F_FixedAlloc() {}
  F_FixedAlloc(const F_FixedAlloc &) = delete;
  F_FixedAlloc &operator=(const F_FixedAlloc &) = delete;
  ~F_FixedAlloc() override;

  RCODE setup(bool bMultiThreaded, IF_SlabManager *pSlabMgr, IF_Relocator *pDefaultRelocator,
              TKUINT uiCellSize, AMB_SLAB_USAGE *pUsageStats,
              TKUINT64 *pui64AllocatedBytes) override;
  void *allocCell(IF_Relocator *pRelocator, const void *pvInitialData, TKUINT uiDataSize) override;
  void *allocCell(IF_Relocator *pRelocator, F_ALLOC_INIT_FUNC fnAllocInit) override;
  void freeCell(void *ptr) override;
  void freeUnused() override;
  void freeAll() override;
  TKUINT getCellSize() override { return m_uiCellSize; }
  void defragmentMemory() override;

  // For the buffer and multi allocators, which hold their own mutex around
  // these (their fixed allocators have none).
  void *getCell(IF_Relocator *pRelocator);
  // Takes no null check and no lock: freeCell and the buffer and multi allocators do both before
  // they call it.
  void freeCellImp(void *ptr);
  void defragmentImp();
  void freeUnusedImp();

  // The allocator that owns a cell of an allocator without a default
  // relocator (a 16-byte cell header); null for a free cell.
  static F_FixedAlloc *ownerOf(void *ptr) {
    // Reads 16 bytes before ptr, so ptr must not be null and must come from an allocator with the
    // long header. With the short header this address would fall outside the cell's own header.
    FIXEDSLAB *pSlab =
        reinterpret_cast<CELLHEADER *>(static_cast<TKBYTE *>(ptr) - AMB_CELL_HDR_SIZE_OWN_RELOC)
            ->pContainingSlab;
    return pSlab ? static_cast<F_FixedAlloc *>(pSlab->pvAllocator) : nullptr;
  }

private:
  void freeSlab(FIXEDSLAB *pSlab);
  bool sortAvailSlabs();
  void lockMutex() {
    // Without a mutex, which is the case when setup got bMultiThreaded false, locking does nothing
    // and the caller has to serialise the calls.
    if (m_hMutex) {
      f_mutexLock(m_hMutex);
    }
  }
  void unlockMutex() {
    if (m_hMutex) {
      f_mutexUnlock(m_hMutex);
    }
  }

  IF_SlabManager *m_pSlabManager = nullptr;
  FIXEDSLAB *m_pFirstSlab = nullptr; // newest
  FIXEDSLAB *m_pLastSlab = nullptr;
  FIXEDSLAB *m_pFirstSlabWithAvailCells = nullptr;
  FIXEDSLAB *m_pLastSlabWithAvailCells = nullptr;
  IF_Relocator *m_pRelocator = nullptr;
  // True while the available list is known to ascend by address. freeCellImp clears it when it
  // puts a higher slab in front of a lower one, and defragmentImp sorts only when it is false.
  bool m_bAvailListSorted = true;
  TKUINT m_uiSlabsWithAvailCells = 0;
  TKUINT m_uiSlabHeaderSize = AMB_SLAB_HDR_SIZE;
  TKUINT m_uiCellHeaderSize = 0;
  TKUINT m_uiCellSize = 0;
  TKUINT m_uiSizeOfCellAndHeader = 0;
  // Free cells on the chains of all slabs. Cells not yet carved are not counted.
  TKUINT m_uiTotalFreeCells = 0;
  TKUINT m_uiCellsPerSlab = 0;
  TKUINT m_uiSlabSize = 0;
  AMB_SLAB_USAGE *m_pUsageStats = nullptr;
  TKUINT64 *m_pui64AllocatedBytes = nullptr;
  F_MUTEX m_hMutex = F_MUTEX_NULL;
};

// The data of a free cell holds the next free cell of its slab.
inline TKBYTE *&nextFreeCell(TKBYTE *pucCell, TKUINT uiCellHeaderSize) {
  // The link goes in the data area, not the header, because the first header word has to stay null
  // while the cell is free. Freeing a cell therefore overwrites its first 8 bytes.
  return *reinterpret_cast<TKBYTE **>(pucCell + uiCellHeaderSize);
}

F_FixedAlloc::~F_FixedAlloc() {
  if (m_pSlabManager) {
    // Slabs must go back before the manager is released, since that may drop the last reference to
    // it.
    freeAll();
    m_pSlabManager->Release();
  }
  if (m_pRelocator) {
    m_pRelocator->Release();
  }
  f_mutexDestroy(&m_hMutex);
}

RCODE F_FixedAlloc::setup(bool bMultiThreaded, IF_SlabManager *pSlabMgr,
                          IF_Relocator *pDefaultRelocator, TKUINT uiCellSize,
                          AMB_SLAB_USAGE *pUsageStats, TKUINT64 *pui64AllocatedBytes) {
  // The default relocator decides the layout for the life of the allocator. With one, each cell
  // saves a pointer.
  TKUINT uiCellHeaderSize =
      pDefaultRelocator ? AMB_CELL_HDR_SIZE_DEFAULT_RELOC : AMB_CELL_HDR_SIZE_OWN_RELOC;
  // A free cell keeps its successor in its first 8 bytes.
  uiCellSize = uiCellSize ? (uiCellSize + 7) & ~static_cast<TKUINT>(7) : 8;
  TKUINT uiSlabSize = pSlabMgr->getSlabSize();
  // The first test keeps the sum in the second from overflowing on a huge cell size. Together they
  // make sure that at least one cell fits, so m_uiCellsPerSlab is never 0.
  if (uiCellSize > uiSlabSize || uiSlabSize - AMB_SLAB_HDR_SIZE < uiCellSize + uiCellHeaderSize) {
    return TK_ERR_INVALID_PARM;
  }
  if (bMultiThreaded) {
    RCODE rc = f_mutexCreate(&m_hMutex);
    if (rc != TK_OK) {
      return rc;
    }
  }
  m_pUsageStats = pUsageStats;
  m_pui64AllocatedBytes = pui64AllocatedBytes;
  m_pSlabManager = pSlabMgr;
  m_pSlabManager->AddRef();
  if (pDefaultRelocator) {
    m_pRelocator = pDefaultRelocator;
    m_pRelocator->AddRef();
  }
  m_uiCellHeaderSize = uiCellHeaderSize;
  m_uiCellSize = uiCellSize;
  m_uiSizeOfCellAndHeader = m_uiCellSize + m_uiCellHeaderSize;
  m_uiSlabSize = uiSlabSize;
  // Space left over at the end of the slab is unused. For example, a 20-byte cell with its own
  // relocator rounds to 24 and takes 40 with its header; a slab of 4096 bytes would hold (4096 -
  // 56) / 40 = 101 of them.
  m_uiCellsPerSlab = (m_uiSlabSize - m_uiSlabHeaderSize) / m_uiSizeOfCellAndHeader;
  return TK_OK;
}

// A cell's data address, or null when no slab can be had. Under the mutex.
void *F_FixedAlloc::getCell(IF_Relocator *pRelocator) {
  TKBYTE *pucCell;
  // Freed cells are reused before new ones are carved. They come from the head of the list, which
  // is the lowest slab once the list is sorted, and defragmentImp relies on that.
  FIXEDSLAB *pSlab = m_pFirstSlabWithAvailCells;
  if (pSlab) {
    pucCell = pSlab->pLocalAvailCellListHead;
    pSlab->pLocalAvailCellListHead = nextFreeCell(pucCell, m_uiCellHeaderSize);
    pSlab->ui16AllocatedCells++;
    pSlab->ui16AvailCellCount--;
    m_uiTotalFreeCells--;
    // The slab gave its last free cell and leaves the list. It was the head, so only its successor
    // and the ends of the list need repair.
    if (!pSlab->ui16AvailCellCount) {
      m_pFirstSlabWithAvailCells = pSlab->pNextSlabWithAvailCells;
      if (m_pFirstSlabWithAvailCells) {
        m_pFirstSlabWithAvailCells->pPrevSlabWithAvailCells = nullptr;
      } else {
        m_pLastSlabWithAvailCells = nullptr;
      }
      pSlab->pNextSlabWithAvailCells = nullptr;
      m_uiSlabsWithAvailCells--;
    }
  } else {
    // Only the newest slab can have uncarved cells, because another slab is fetched only when the
    // newest is fully carved. Looking at the older ones would find nothing.
    pSlab = m_pFirstSlab;
    if (!pSlab || pSlab->ui16NextNeverUsedCell >= m_uiCellsPerSlab) {
      void *pvSlab = nullptr;
      if (m_pSlabManager->allocSlab(&pvSlab) != TK_OK) {
        return nullptr;
      }
      pSlab = static_cast<FIXEDSLAB *>(pvSlab);
      // Clears the header only. The cells keep whatever the memory held before, so a caller that
      // gives no initial data must not expect zeros.
      memset(pSlab, 0, sizeof(FIXEDSLAB));
      pSlab->pvAllocator = this;
      if (m_pUsageStats) {
        m_pUsageStats->ui64Slabs++;
      }
      if (m_pui64AllocatedBytes) {
        *m_pui64AllocatedBytes += m_uiSlabSize;
      }
      pSlab->pNext = m_pFirstSlab;
      if (m_pFirstSlab) {
        m_pFirstSlab->pPrev = pSlab;
      } else {
        m_pLastSlab = pSlab;
      }
      m_pFirstSlab = pSlab;
    }
    pucCell = reinterpret_cast<TKBYTE *>(pSlab) + m_uiSlabHeaderSize +
              pSlab->ui16NextNeverUsedCell * m_uiSizeOfCellAndHeader;
    pSlab->ui16NextNeverUsedCell++;
    pSlab->ui16AllocatedCells++;
  }

  // A non-null slab pointer marks the cell as used, both for freeCellImp and for the walk in
  // defragmentImp.
  reinterpret_cast<CELLHEADER *>(pucCell)->pContainingSlab = pSlab;
  // With a default relocator the header is a single word, and this write would land in the cell's
  // data.
  if (!m_pRelocator) {
    reinterpret_cast<CELLHEADER2 *>(pucCell)->pRelocator = pRelocator;
  }
  if (m_pUsageStats) {
    m_pUsageStats->ui64AllocatedCells++;
  }
  return pucCell + m_uiCellHeaderSize;
}

void *F_FixedAlloc::allocCell(IF_Relocator *pRelocator, const void *pvInitialData,
                              TKUINT uiDataSize) {
  lockMutex();
  void *pvCell = getCell(pRelocator);
  // Done under the mutex, so that a defragmentation in another thread cannot move the cell while
  // it is half filled. uiDataSize is not checked and must not exceed the cell size.
  if (pvCell && pvInitialData) {
    memcpy(pvCell, pvInitialData, uiDataSize);
  }
  unlockMutex();
  return pvCell;
}

void *F_FixedAlloc::allocCell(IF_Relocator *pRelocator, F_ALLOC_INIT_FUNC fnAllocInit) {
  lockMutex();
  void *pvCell = getCell(pRelocator);
  if (pvCell && fnAllocInit) {
    // The callback gets the rounded cell size and runs with the mutex held, so it should not call
    // back into this allocator.
    fnAllocInit(pvCell, m_uiCellSize);
  }
  unlockMutex();
  return pvCell;
}

// Gives a slab without a cell in use back to the slab manager. Under the
// mutex.
void F_FixedAlloc::freeSlab(FIXEDSLAB *pSlab) {
  if (pSlab->ui16AllocatedCells || pSlab->pvAllocator != this) {
    return;
  }
  if (pSlab->pNext) {
    pSlab->pNext->pPrev = pSlab->pPrev;
  } else {
    m_pLastSlab = pSlab->pPrev;
  }
  if (pSlab->pPrev) {
    pSlab->pPrev->pNext = pSlab->pNext;
  } else {
    m_pFirstSlab = pSlab->pNext;
  }
  // A slab with no free cell is not on the available list; unlinking it would damage the ends of
  // that list.
  if (pSlab->ui16AvailCellCount) {
    if (pSlab->pNextSlabWithAvailCells) {
      pSlab->pNextSlabWithAvailCells->pPrevSlabWithAvailCells = pSlab->pPrevSlabWithAvailCells;
    } else {
      m_pLastSlabWithAvailCells = pSlab->pPrevSlabWithAvailCells;
    }
    if (pSlab->pPrevSlabWithAvailCells) {
      pSlab->pPrevSlabWithAvailCells->pNextSlabWithAvailCells = pSlab->pNextSlabWithAvailCells;
    } else {
      m_pFirstSlabWithAvailCells = pSlab->pNextSlabWithAvailCells;
    }
    m_uiSlabsWithAvailCells--;
    // All free cells of the slab disappear with it, so the whole count is taken off at once.
    m_uiTotalFreeCells -= pSlab->ui16AvailCellCount;
  }
  // The manager nulls the pointer it is given, and from here on the slab's memory may be gone.
  void *pvSlab = pSlab;
  m_pSlabManager->freeSlab(&pvSlab);
  if (m_pUsageStats) {
    m_pUsageStats->ui64Slabs--;
  }
  if (m_pui64AllocatedBytes) {
    *m_pui64AllocatedBytes -= m_uiSlabSize;
  }
}

// Under the mutex.
void F_FixedAlloc::freeCellImp(void *ptr) {
  TKBYTE *pucCell = static_cast<TKBYTE *>(ptr) - m_uiCellHeaderSize;
  CELLHEADER *pHeader = reinterpret_cast<CELLHEADER *>(pucCell);
  FIXEDSLAB *pSlab = pHeader->pContainingSlab;
  // A null slab pointer means the cell is already free, and another pvAllocator means it belongs
  // elsewhere. Either way nothing is changed.
  if (!pSlab || pSlab->pvAllocator != this) {
    return;
  }
  pHeader->pContainingSlab = nullptr;
  if (!m_pRelocator) {
    reinterpret_cast<CELLHEADER2 *>(pucCell)->pRelocator = nullptr;
  }
  nextFreeCell(pucCell, m_uiCellHeaderSize) = pSlab->pLocalAvailCellListHead;
  pSlab->pLocalAvailCellListHead = pucCell;
  pSlab->ui16AvailCellCount++;
  pSlab->ui16AllocatedCells--;

  // A list with a single slab is in order by definition, so the flag becomes true again.
  if (!m_pFirstSlabWithAvailCells) {
    pSlab->pNextSlabWithAvailCells = nullptr;
    pSlab->pPrevSlabWithAvailCells = nullptr;
    m_pFirstSlabWithAvailCells = pSlab;
    m_pLastSlabWithAvailCells = pSlab;
    m_uiSlabsWithAvailCells++;
    m_bAvailListSorted = true;
  } else if (pSlab->ui16AvailCellCount == 1) {
    // The slab goes in front, which keeps ascending order only if its address is lower. With the
    // head at 0x5000, a slab at 0x9000 clears the flag and one at 0x3000 leaves it alone.
    if (reinterpret_cast<TKUINT>(m_pFirstSlabWithAvailCells) < reinterpret_cast<TKUINT>(pSlab)) {
      m_bAvailListSorted = false;
    }
    pSlab->pPrevSlabWithAvailCells = nullptr;
    pSlab->pNextSlabWithAvailCells = m_pFirstSlabWithAvailCells;
    m_pFirstSlabWithAvailCells->pPrevSlabWithAvailCells = pSlab;
    m_pFirstSlabWithAvailCells = pSlab;
    m_uiSlabsWithAvailCells++;
  }
  m_uiTotalFreeCells++;

  // Must follow the linking and the counting above, as freeSlab undoes both. If the last used of 3
  // carved cells is freed, the slab's count is 3 and m_uiTotalFreeCells includes them, so
  // subtracting 3 comes out right.
  if (!pSlab->ui16AllocatedCells) {
    freeSlab(pSlab);
  }
  if (m_pUsageStats) {
    m_pUsageStats->ui64AllocatedCells--;
  }
}

void F_FixedAlloc::freeCell(void *ptr) {
  if (!ptr) {
    return;
  }
  lockMutex();
  freeCellImp(ptr);
  unlockMutex();
}

void F_FixedAlloc::freeUnusedImp() {
  FIXEDSLAB *pSlab = m_pFirstSlabWithAvailCells;
  if (pSlab && !pSlab->ui16AllocatedCells) {
    freeSlab(pSlab);
  }
  // Read afresh, since the call above may have released this very slab and moved the head.
  pSlab = m_pFirstSlab;
  if (pSlab && !pSlab->ui16AllocatedCells) {
    freeSlab(pSlab);
  }
}

void F_FixedAlloc::freeUnused() {
  lockMutex();
  freeUnusedImp();
  unlockMutex();
}

void F_FixedAlloc::freeAll() {
  lockMutex();
  FIXEDSLAB *pSlab = m_pFirstSlab;
  while (pSlab) {
    // Read first, because freeSlab may hand the slab's memory back.
    FIXEDSLAB *pNext = pSlab->pNext;
    if (!pSlab->ui16AllocatedCells) {
      freeSlab(pSlab);
    }
    pSlab = pNext;
  }
  m_pFirstSlab = nullptr;
  m_pLastSlab = nullptr;
  m_pFirstSlabWithAvailCells = nullptr;
  m_pLastSlabWithAvailCells = nullptr;
  m_uiSlabsWithAvailCells = 0;
  m_bAvailListSorted = true;
  m_uiTotalFreeCells = 0;
  unlockMutex();
}

// Relinks the list of slabs with free cells by ascending address. False
// when the array for a long list cannot be had.
bool F_FixedAlloc::sortAvailSlabs() {
  void *smallArray[kSmallSortCount];
  void **ppSlabs = smallArray;
  // The list must hold at least one slab, or uiCount - 1 below wraps around. defragmentImp calls
  // this only with two or more.
  if (m_uiSlabsWithAvailCells > kSmallSortCount) {
    if (f_alloc(sizeof(void *) * m_uiSlabsWithAvailCells, &ppSlabs) != TK_OK) {
      return false;
    }
  }
  TKUINT uiCount = 0;
  for (FIXEDSLAB *pSlab = m_pFirstSlabWithAvailCells; pSlab;
       pSlab = pSlab->pNextSlabWithAvailCells) {
    ppSlabs[uiCount++] = pSlab;
  }
  f_qsort(ppSlabs, 0, uiCount - 1, slabAddrCompareFunc, slabAddrSwapFunc);
  for (TKUINT uiLoop = 0; uiLoop < uiCount; ++uiLoop) {
    FIXEDSLAB *pSlab = static_cast<FIXEDSLAB *>(ppSlabs[uiLoop]);
    pSlab->pPrevSlabWithAvailCells =
        uiLoop ? static_cast<FIXEDSLAB *>(ppSlabs[uiLoop - 1]) : nullptr;
    pSlab->pNextSlabWithAvailCells =
        uiLoop + 1 < uiCount ? static_cast<FIXEDSLAB *>(ppSlabs[uiLoop + 1]) : nullptr;
  }
  m_pFirstSlabWithAvailCells = static_cast<FIXEDSLAB *>(ppSlabs[0]);
  m_pLastSlabWithAvailCells = static_cast<FIXEDSLAB *>(ppSlabs[uiCount - 1]);
  m_bAvailListSorted = true;
  if (ppSlabs != smallArray) {
    f_free(&ppSlabs);
  }
  return true;
}

// Under the mutex.
void F_FixedAlloc::defragmentImp() {
  // Emptying a fully carved slab uses up that many free cells, so with fewer there is not enough
  // room to gain one. At 100 cells per slab, 99 free cells leave everything as it is.
  if (m_uiTotalFreeCells < m_uiCellsPerSlab) {
    return;
  }
  if (!m_bAvailListSorted && m_uiSlabsWithAvailCells > 1) {
    // Without the order, cells could move upwards and fill the slabs that should empty, so nothing
    // is moved this time.
    if (!sortAvailSlabs()) {
      return;
    }
  }

  // New cells come from the first (lowest) slab of the list, so cells move
  // downwards and the highest slabs empty.
  FIXEDSLAB *pSlab = m_pLastSlabWithAvailCells;
  while (pSlab && pSlab != m_pFirstSlabWithAvailCells && pSlab->ui16AvailCellCount &&
         m_uiTotalFreeCells >= m_uiCellsPerSlab) {
    FIXEDSLAB *pPrevSlab = pSlab->pPrevSlabWithAvailCells;
    if (!pSlab->ui16AllocatedCells) {
      freeSlab(pSlab);
      pSlab = pPrevSlab;
      continue;
    }

    bool bSlabFreed = false;
    TKBYTE *pucCell = reinterpret_cast<TKBYTE *>(pSlab) + m_uiSlabHeaderSize;
    TKUINT uiCarved = pSlab->ui16NextNeverUsedCell;
    for (TKUINT uiCell = 0; uiCell < uiCarved; ++uiCell, pucCell += m_uiSizeOfCellAndHeader) {
      // Filling lower slabs can make this slab the first of the list; a
      // cell would then only move within it.
      if (pSlab == m_pFirstSlabWithAvailCells || m_uiTotalFreeCells < m_uiCellsPerSlab) {
        return;
      }
      if (!reinterpret_cast<CELLHEADER *>(pucCell)->pContainingSlab) {
        continue;
      }
      IF_Relocator *pRelocator =
          m_pRelocator ? m_pRelocator : reinterpret_cast<CELLHEADER2 *>(pucCell)->pRelocator;
      void *pvOld = pucCell + m_uiCellHeaderSize;
      if (!pRelocator || !pRelocator->canRelocate(pvOld)) {
        continue;
      }
      // The list is not empty and its head is another slab, so this takes a free cell from there
      // and neither carves a cell nor fetches a slab. The relocator is passed on so that the new
      // cell can be moved again later.
      void *pvNew = getCell(pRelocator);
      if (!pvNew) {
        return;
      }
      // Copy, notify, free, in that order: relocate sees both cells intact, while freeCellImp
      // overwrites the first bytes of the old one with the chain link.
      memcpy(pvNew, pvOld, m_uiCellSize);
      pRelocator->relocate(pvOld, pvNew);
      // The slab may leave with this cell: its neighbour in the list is read
      // now, while the list is current.
      pPrevSlab = pSlab->pPrevSlabWithAvailCells;
      // Read before the free, which returns the slab to the manager when this was its last used
      // cell. After that neither the slab nor its cells may be touched.
      bool bLast = pSlab->ui16AllocatedCells == 1;
      freeCellImp(pvOld);
      if (bLast) {
        bSlabFreed = true;
        break;
      }
    }
    // A slab that survived is still linked, so its current neighbour is used; a freed one can only
    // go by the pointer saved above.
    pSlab = bSlabFreed ? pPrevSlab : pSlab->pPrevSlabWithAvailCells;
  }
}

void F_FixedAlloc::defragmentMemory() {
  lockMutex();
  defragmentImp();
  unlockMutex();
}

// ===========================================================================
// Buffer allocator
// ===========================================================================

constexpr TKUINT kBufferClassSizes[AMB_BUFFER_CLASS_COUNT] = {
    16,   32,   64,   128,  192,  320,  512,  672,  832,   1088,  1344,
    1760, 2176, 2848, 3520, 4608, 5152, 5696, 8164, 13068, 16340, 21796};
// The last class has to equal the limit that allocBuf, reallocBuf and freeBuf test against, or a
// size could pass the test and find no class large enough.
static_assert(kBufferClassSizes[AMB_BUFFER_CLASS_COUNT - 1] == AMB_MAX_BUFFER_CELL_SIZE,
              "largest class");

// The class of a size up to the largest class.
TKUINT bufferClass(TKUINT uiSize) {
  TKUINT uiLow = 0;
  TKUINT uiHigh = AMB_BUFFER_CLASS_COUNT - 1;
  while (uiLow < uiHigh) {
    TKUINT uiMid = (uiLow + uiHigh) / 2;
    if (kBufferClassSizes[uiMid] < uiSize) {
      uiLow = uiMid + 1;
    } else {
      uiHigh = uiMid;
    }
  }
  return uiLow;
}

// Serves small sizes from one fixed allocator per class and larger ones from the heap. The caller
// keeps the size and passes it back, and that size alone tells later calls where the buffer lives.
// One mutex covers all classes, so a move between two of them is a single locked step.
class F_BufferAlloc : public IF_BufferAlloc {
public:
  F_BufferAlloc() {}
  F_BufferAlloc(const F_BufferAlloc &) = delete;
  F_BufferAlloc &operator=(const F_BufferAlloc &) = delete;
  ~F_BufferAlloc() override;

  RCODE setup(bool bMultiThreaded, IF_SlabManager *pSlabMgr, IF_Relocator *pDefaultRelocator,
              AMB_SLAB_USAGE *pUsageStats, TKUINT64 *pui64AllocatedBytes) override;
  RCODE allocBuf(IF_Relocator *pRelocator, TKUINT uiSize, const void *pvInitialData,
                 TKUINT uiDataSize, TKBYTE **ppucBuffer, bool *pbAllocatedOnHeap) override;
  RCODE allocBuf(IF_Relocator *pRelocator, TKUINT uiSize, F_ALLOC_INIT_FUNC fnAllocInit,
                 TKBYTE **ppucBuffer, bool *pbAllocatedOnHeap) override;
  RCODE reallocBuf(IF_Relocator *pRelocator, TKUINT uiOldSize, TKUINT uiNewSize,
                   const void *pvInitialData, TKUINT uiDataSize, TKBYTE **ppucBuffer,
                   bool *pbAllocatedOnHeap) override;
  void freeBuf(TKUINT uiSize, TKBYTE **ppucBuffer) override;
  TKUINT getTrueSize(TKUINT uiSize, TKBYTE *pucBuffer) override;
  TKUINT getMaxCellSize() override { return AMB_MAX_BUFFER_CELL_SIZE; }
  void defragmentMemory() override;

private:
  void lockMutex() {
    if (m_hMutex) {
      f_mutexLock(m_hMutex);
    }
  }
  void unlockMutex() {
    if (m_hMutex) {
      f_mutexUnlock(m_hMutex);
    }
  }
  RCODE heapAlloc(TKUINT uiSize, TKBYTE **ppucBuffer);
  void heapFree(TKBYTE **ppucBuffer);

  IF_SlabManager *m_pSlabManager = nullptr;
  F_FixedAlloc *m_ppAllocators[AMB_BUFFER_CLASS_COUNT] = {};
  F_MUTEX m_hMutex = F_MUTEX_NULL;
};

F_BufferAlloc::~F_BufferAlloc() {
  // Copes with a setup that stopped halfway, where the later entries are still null.
  for (F_FixedAlloc *&pAlloc : m_ppAllocators) {
    if (pAlloc) {
      pAlloc->Release();
      pAlloc = nullptr;
    }
  }
  if (m_pSlabManager) {
    m_pSlabManager->Release();
  }
  f_mutexDestroy(&m_hMutex);
}

RCODE F_BufferAlloc::setup(bool bMultiThreaded, IF_SlabManager *pSlabMgr,
                           IF_Relocator *pDefaultRelocator, AMB_SLAB_USAGE *pUsageStats,
                           TKUINT64 *pui64AllocatedBytes) {
  if (bMultiThreaded) {
    RCODE rc = f_mutexCreate(&m_hMutex);
    if (rc != TK_OK) {
      return rc;
    }
  }
  m_pSlabManager = pSlabMgr;
  m_pSlabManager->AddRef();
  for (TKUINT uiLoop = 0; uiLoop < AMB_BUFFER_CLASS_COUNT; ++uiLoop) {
    F_FixedAlloc *pAlloc = f_new F_FixedAlloc;
    if (!pAlloc) {
      return TK_ERR_MEM;
    }
    m_ppAllocators[uiLoop] = pAlloc;
    // No mutex for the inner allocators: every use of them from here goes through m_hMutex. The
    // size is rounded up to a multiple of 8, so the 8164 class really has cells of 8168 bytes.
    RCODE rc = pAlloc->setup(false, pSlabMgr, pDefaultRelocator, kBufferClassSizes[uiLoop],
                             pUsageStats, pui64AllocatedBytes);
    if (rc != TK_OK) {
      return rc;
    }
  }
  return TK_OK;
}

RCODE F_BufferAlloc::heapAlloc(TKUINT uiSize, TKBYTE **ppucBuffer) {
  TKBYTE *pucBuf = nullptr;
  RCODE rc = f_alloc(uiSize, &pucBuf);
  if (rc != TK_OK) {
    return rc;
  }
  // Counts the block size reported by f_msize, not uiSize. heapFree subtracts the same measure, so
  // the total comes back to where it was.
  m_pSlabManager->incrementTotalBytesAllocated(f_msize(pucBuf));
  *ppucBuffer = pucBuf;
  return TK_OK;
}

void F_BufferAlloc::heapFree(TKBYTE **ppucBuffer) {
  // The size has to be read while the block still exists.
  m_pSlabManager->decrementTotalBytesAllocated(f_msize(*ppucBuffer));
  f_free(ppucBuffer);
}

RCODE F_BufferAlloc::allocBuf(IF_Relocator *pRelocator, TKUINT uiSize, const void *pvInitialData,
                              TKUINT uiDataSize, TKBYTE **ppucBuffer, bool *pbAllocatedOnHeap) {
  *pbAllocatedOnHeap = false;
  if (uiSize <= AMB_MAX_BUFFER_CELL_SIZE) {
    lockMutex();
    void *pvCell = m_ppAllocators[bufferClass(uiSize)]->getCell(pRelocator);
    if (pvCell && pvInitialData) {
      memcpy(pvCell, pvInitialData, uiDataSize);
    }
    unlockMutex();
    // On failure *ppucBuffer is left alone and the heap flag is false.
    if (!pvCell) {
      return TK_ERR_MEM;
    }
    *ppucBuffer = static_cast<TKBYTE *>(pvCell);
    return TK_OK;
  }
  // The heap path needs no lock here: it touches no class allocator, and the slab manager guards
  // its total itself.
  TKBYTE *pucBuf = nullptr;
  RCODE rc = heapAlloc(uiSize, &pucBuf);
  if (rc != TK_OK) {
    return rc;
  }
  if (pvInitialData) {
    memcpy(pucBuf, pvInitialData, uiDataSize);
  }
  *ppucBuffer = pucBuf;
  *pbAllocatedOnHeap = true;
  return TK_OK;
}

RCODE F_BufferAlloc::allocBuf(IF_Relocator *pRelocator, TKUINT uiSize,
                              F_ALLOC_INIT_FUNC fnAllocInit, TKBYTE **ppucBuffer,
                              bool *pbAllocatedOnHeap) {
  *pbAllocatedOnHeap = false;
  if (uiSize <= AMB_MAX_BUFFER_CELL_SIZE) {
    lockMutex();
    void *pvCell = m_ppAllocators[bufferClass(uiSize)]->getCell(pRelocator);
    if (pvCell && fnAllocInit) {
      // The callback gets the requested size, not the larger cell size that getTrueSize reports.
      fnAllocInit(pvCell, uiSize);
    }
    unlockMutex();
    if (!pvCell) {
      return TK_ERR_MEM;
    }
    *ppucBuffer = static_cast<TKBYTE *>(pvCell);
    return TK_OK;
  }
  TKBYTE *pucBuf = nullptr;
  RCODE rc = heapAlloc(uiSize, &pucBuf);
  if (rc != TK_OK) {
    return rc;
  }
  if (fnAllocInit) {
    fnAllocInit(pucBuf, uiSize);
  }
  *ppucBuffer = pucBuf;
  *pbAllocatedOnHeap = true;
  return TK_OK;
}

RCODE F_BufferAlloc::reallocBuf(IF_Relocator *pRelocator, TKUINT uiOldSize, TKUINT uiNewSize,
                                const void *pvInitialData, TKUINT uiDataSize, TKBYTE **ppucBuffer,
                                bool *pbAllocatedOnHeap) {
  // An old size of 0 means there is no buffer yet. Only here are pvInitialData and uiDataSize
  // used; otherwise the content comes from the old buffer.
  if (!uiOldSize) {
    return allocBuf(pRelocator, uiNewSize, pvInitialData, uiDataSize, ppucBuffer,
                    pbAllocatedOnHeap);
  }
  bool bOldInClass = uiOldSize <= AMB_MAX_BUFFER_CELL_SIZE;
  bool bNewInClass = uiNewSize <= AMB_MAX_BUFFER_CELL_SIZE;
  // The cell is already large enough, so neither the pointer nor the flag is written. Going from
  // 100 to 120 stays in the 128 class, while 100 to 200 moves to the 320 class and copies 100
  // bytes.
  if (bOldInClass && bNewInClass && bufferClass(uiOldSize) == bufferClass(uiNewSize)) {
    return TK_OK;
  }
  *pbAllocatedOnHeap = false;
  TKUINT uiKeep = uiOldSize < uiNewSize ? uiOldSize : uiNewSize;
  TKBYTE *pucOld = *ppucBuffer;

  if (bOldInClass) {
    TKBYTE *pucNew = nullptr;
    if (bNewInClass) {
      lockMutex();
      pucNew = static_cast<TKBYTE *>(m_ppAllocators[bufferClass(uiNewSize)]->getCell(pRelocator));
      if (pucNew) {
        // The copy comes before the free, which overwrites the start of the old cell. If no new
        // cell could be had, the old one is kept untouched.
        memcpy(pucNew, pucOld, uiKeep);
        m_ppAllocators[bufferClass(uiOldSize)]->freeCellImp(pucOld);
      }
      unlockMutex();
      if (!pucNew) {
        return TK_ERR_MEM;
      }
    } else {
      RCODE rc = heapAlloc(uiNewSize, &pucNew);
      if (rc != TK_OK) {
        return rc;
      }
      memcpy(pucNew, pucOld, uiKeep);
      lockMutex();
      m_ppAllocators[bufferClass(uiOldSize)]->freeCellImp(pucOld);
      unlockMutex();
      *pbAllocatedOnHeap = true;
    }
    *ppucBuffer = pucNew;
    return TK_OK;
  }

  if (!bNewInClass) {
    // Taken before f_realloc, which may free the old block.
    TKUINT uiOldBlockSize = f_msize(pucOld);
    // Works on a copy, so the caller's pointer still names the old buffer if f_realloc fails.
    TKBYTE *pucNew = pucOld;
    RCODE rc = f_realloc(uiNewSize, &pucNew);
    // Failed or not, the buffer is on the heap.
    *pbAllocatedOnHeap = true;
    if (rc != TK_OK) {
      return rc;
    }
    m_pSlabManager->decrementTotalBytesAllocated(uiOldBlockSize);
    m_pSlabManager->incrementTotalBytesAllocated(f_msize(pucNew));
    *ppucBuffer = pucNew;
    return TK_OK;
  }

  lockMutex();
  TKBYTE *pucNew =
      static_cast<TKBYTE *>(m_ppAllocators[bufferClass(uiNewSize)]->getCell(pRelocator));
  if (pucNew) {
    memcpy(pucNew, pucOld, uiKeep);
  }
  unlockMutex();
  if (!pucNew) {
    // The old buffer stays where it was: on the heap.
    *pbAllocatedOnHeap = true;
    return TK_ERR_MEM;
  }
  // Freed last, once the content is in the new cell, so a failure above still leaves the caller
  // with a valid buffer.
  heapFree(&pucOld);
  *ppucBuffer = pucNew;
  return TK_OK;
}

void F_BufferAlloc::freeBuf(TKUINT uiSize, TKBYTE **ppucBuffer) {
  if (!*ppucBuffer) {
    return;
  }
  if (uiSize <= AMB_MAX_BUFFER_CELL_SIZE) {
    lockMutex();
    // The size picks the allocator and must be in the same class as the buffer's current one. In
    // another class freeCellImp would see a foreign slab and ignore the cell.
    m_ppAllocators[bufferClass(uiSize)]->freeCellImp(*ppucBuffer);
    unlockMutex();
    *ppucBuffer = nullptr;
  } else {
    heapFree(ppucBuffer);
  }
}

TKUINT F_BufferAlloc::getTrueSize(TKUINT uiSize, TKBYTE *pucBuffer) {
  if (!uiSize) {
    return 0;
  }
  if (uiSize <= AMB_MAX_BUFFER_CELL_SIZE) {
    // Gives the rounded cell size, such as 8168 for a request of 8000, without looking at the
    // buffer.
    return m_ppAllocators[bufferClass(uiSize)]->getCellSize();
  }
  return f_msize(pucBuffer);
}

void F_BufferAlloc::defragmentMemory() {
  lockMutex();
  for (TKUINT uiLoop = 0; uiLoop < AMB_BUFFER_CLASS_COUNT; uiLoop += 2) {
    m_ppAllocators[uiLoop]->defragmentImp();
    m_ppAllocators[uiLoop]->freeUnusedImp();
  }
  unlockMutex();
}

// ===========================================================================
// Multi allocator
// ===========================================================================

class F_MultiAlloc : public IF_MultiAlloc {
public:
  F_MultiAlloc() {}
  F_MultiAlloc(const F_MultiAlloc &) = delete;
  F_MultiAlloc &operator=(const F_MultiAlloc &) = delete;
  ~F_MultiAlloc() override { cleanup(); }

  RCODE setup(bool bMultiThreaded, IF_SlabManager *pSlabMgr, IF_Relocator *pDefaultRelocator,
              TKUINT *puiCellSizes, AMB_SLAB_USAGE *pUsageStats,
              TKUINT64 *pui64AllocatedBytes) override;
  RCODE allocBuf(IF_Relocator *pRelocator, TKUINT uiSize, TKBYTE **ppucBuffer) override;
  RCODE allocBuf(IF_Relocator *pRelocator, TKUINT uiSize, F_ALLOC_INIT_FUNC fnAllocInit,
                 TKBYTE **ppucBuffer) override;
  RCODE reallocBuf(IF_Relocator *pRelocator, TKUINT uiNewSize, TKBYTE **ppucBuffer) override;
  void freeBuf(TKBYTE **ppucBuffer) override;
  void defragmentMemory() override;
  TKUINT getTrueSize(TKBYTE *pucBuffer) override;

private:
  void cleanup();
  F_FixedAlloc *getAllocator(TKUINT uiSize);
  void lockMutex() {
    if (m_hMutex) {
      f_mutexLock(m_hMutex);
    }
  }
  void unlockMutex() {
    if (m_hMutex) {
      f_mutexUnlock(m_hMutex);
    }
  }

  IF_SlabManager *m_pSlabManager = nullptr;
  // Written only in setup and cleanup, so getAllocator may read it without the mutex. Its index
  // matches that of m_ppAllocators.
  TKUINT *m_puiCellSizes = nullptr; // ascending, ending with 0
  F_FixedAlloc **m_ppAllocators = nullptr;
  F_MUTEX m_hMutex = F_MUTEX_NULL;
};

void F_MultiAlloc::cleanup() {
  if (m_ppAllocators) {
    // The loop ends at the 0 in m_puiCellSizes, so that array has to be freed after the
    // allocators.
    for (TKUINT uiLoop = 0; m_puiCellSizes[uiLoop]; ++uiLoop) {
      if (m_ppAllocators[uiLoop]) {
        m_ppAllocators[uiLoop]->Release();
      }
    }
    m_pSlabManager->decrementTotalBytesAllocated(f_msize(m_ppAllocators));
    f_free(&m_ppAllocators);
  }
  if (m_puiCellSizes) {
    m_pSlabManager->decrementTotalBytesAllocated(f_msize(m_puiCellSizes));
    f_free(&m_puiCellSizes);
  }
  // Released last, because the steps above still report to it. It is null when setup failed before
  // taking its reference.
  if (m_pSlabManager) {
    m_pSlabManager->Release();
    m_pSlabManager = nullptr;
  }
  f_mutexDestroy(&m_hMutex);
}

RCODE F_MultiAlloc::setup(bool bMultiThreaded, IF_SlabManager *pSlabMgr,
                          IF_Relocator *pDefaultRelocator, TKUINT *puiCellSizes,
                          AMB_SLAB_USAGE *pUsageStats, TKUINT64 *pui64AllocatedBytes) {
  RCODE rc = TK_OK;
  TKUINT uiCount = 0;

  // A buffer finds its allocator through a 16-byte cell header, which only
  // allocators without a default relocator have.
  if (pDefaultRelocator) {
    return TK_ERR_INVALID_PARM;
  }
  if (bMultiThreaded) {
    rc = f_mutexCreate(&m_hMutex);
    if (rc != TK_OK) {
      goto Exit;
    }
  }
  m_pSlabManager = pSlabMgr;
  m_pSlabManager->AddRef();

  while (puiCellSizes[uiCount]) {
    ++uiCount;
  }
  if (!uiCount) {
    rc = TK_ERR_INVALID_PARM;
    goto Exit;
  }
  // Sorts the caller's own array in place. The closing 0 is outside the sorted range and stays at
  // the end.
  f_qsort(puiCellSizes, 0, uiCount - 1, f_qsortUINTCompare, f_qsortUINTSwap);

  rc = f_alloc(sizeof(TKUINT) * (uiCount + 1), &m_puiCellSizes);
  if (rc != TK_OK) {
    goto Exit;
  }
  // The extra element copies the closing 0, which the loops over the sizes stop at.
  memcpy(m_puiCellSizes, puiCellSizes, sizeof(TKUINT) * (uiCount + 1));
  m_pSlabManager->incrementTotalBytesAllocated(f_msize(m_puiCellSizes));

  // Zeroed, so that cleanup can skip the entries not reached when a later step fails.
  rc = f_calloc(sizeof(F_FixedAlloc *) * uiCount, &m_ppAllocators);
  if (rc != TK_OK) {
    goto Exit;
  }
  m_pSlabManager->incrementTotalBytesAllocated(f_msize(m_ppAllocators));

  for (TKUINT uiLoop = 0; uiLoop < uiCount; ++uiLoop) {
    F_FixedAlloc *pAlloc = f_new F_FixedAlloc;
    if (!pAlloc) {
      rc = TK_ERR_MEM;
      goto Exit;
    }
    m_ppAllocators[uiLoop] = pAlloc;
    rc = pAlloc->setup(false, pSlabMgr, nullptr, m_puiCellSizes[uiLoop], pUsageStats,
                       pui64AllocatedBytes);
    if (rc != TK_OK) {
      goto Exit;
    }
  }

Exit:
  if (rc != TK_OK) {
    cleanup();
  }
  return rc;
}

// The allocator of the smallest cell size that holds uiSize; null above the
// largest.
F_FixedAlloc *F_MultiAlloc::getAllocator(TKUINT uiSize) {
  // With sizes 32, 64 and 256, a request for 40 gets 64 and one for 300 gets null. If a size is
  // listed twice, the first entry takes all its requests.
  for (TKUINT uiLoop = 0; m_puiCellSizes[uiLoop]; ++uiLoop) {
    if (m_puiCellSizes[uiLoop] >= uiSize) {
      return m_ppAllocators[uiLoop];
    }
  }
  return nullptr;
}

RCODE F_MultiAlloc::allocBuf(IF_Relocator *pRelocator, TKUINT uiSize, TKBYTE **ppucBuffer) {
  return allocBuf(pRelocator, uiSize, nullptr, ppucBuffer);
}

RCODE F_MultiAlloc::allocBuf(IF_Relocator *pRelocator, TKUINT uiSize, F_ALLOC_INIT_FUNC fnAllocInit,
                             TKBYTE **ppucBuffer) {
  F_FixedAlloc *pAlloc = getAllocator(uiSize);
  // There is no heap fallback here as in the buffer allocator: a size above the largest cell fails
  // with the same code as a lack of memory.
  if (!pAlloc) {
    return TK_ERR_MEM;
  }
  lockMutex();
  void *pvCell = pAlloc->getCell(pRelocator);
  if (pvCell && fnAllocInit) {
    // The callback gets the full cell size, which may be larger than uiSize.
    fnAllocInit(pvCell, pAlloc->getCellSize());
  }
  unlockMutex();
  if (!pvCell) {
    return TK_ERR_MEM;
  }
  *ppucBuffer = static_cast<TKBYTE *>(pvCell);
  return TK_OK;
}

RCODE F_MultiAlloc::reallocBuf(IF_Relocator *pRelocator, TKUINT uiNewSize, TKBYTE **ppucBuffer) {
  if (!*ppucBuffer) {
    return allocBuf(pRelocator, uiNewSize, nullptr, ppucBuffer);
  }
  F_FixedAlloc *pNewAlloc = getAllocator(uiNewSize);
  if (!pNewAlloc) {
    return TK_ERR_MEM;
  }
  RCODE rc = TK_OK;
  lockMutex();
  F_FixedAlloc *pOldAlloc = F_FixedAlloc::ownerOf(*ppucBuffer);
  // With the same allocator the cell already fits and stays. With cells of 32 and 64, going from
  // 40 to 60 changes nothing, while 60 to 20 moves to a 32-byte cell and copies 20 bytes.
  if (pOldAlloc != pNewAlloc) {
    TKUINT uiOldSize = pOldAlloc->getCellSize();
    TKBYTE *pucNew = static_cast<TKBYTE *>(pNewAlloc->getCell(pRelocator));
    if (pucNew) {
      memcpy(pucNew, *ppucBuffer, uiNewSize < uiOldSize ? uiNewSize : uiOldSize);
      pOldAlloc->freeCellImp(*ppucBuffer);
      *ppucBuffer = pucNew;
    } else {
      // The old buffer and the caller's pointer are unchanged.
      rc = TK_ERR_MEM;
    }
  }
  unlockMutex();
  return rc;
}

void F_MultiAlloc::freeBuf(TKBYTE **ppucBuffer) {
  if (!ppucBuffer || !*ppucBuffer) {
    return;
  }
  lockMutex();
  // No size is needed from the caller: the cell header leads to the slab and the slab to its
  // allocator. For a cell already free this is null and only the pointer is cleared.
  F_FixedAlloc *pAlloc = F_FixedAlloc::ownerOf(*ppucBuffer);
  if (pAlloc) {
    pAlloc->freeCellImp(*ppucBuffer);
  }
  unlockMutex();
  *ppucBuffer = nullptr;
}

void F_MultiAlloc::defragmentMemory() {
  lockMutex();
  for (TKUINT uiLoop = 0; m_puiCellSizes[uiLoop]; ++uiLoop) {
    // Each allocator moves cells only among its own slabs, so a buffer keeps its cell size. The
    // mutex is held for the whole round, including the relocator callbacks.
    m_ppAllocators[uiLoop]->defragmentImp();
    m_ppAllocators[uiLoop]->freeUnusedImp();
  }
  unlockMutex();
}

TKUINT F_MultiAlloc::getTrueSize(TKBYTE *pucBuffer) {
  lockMutex();
  F_FixedAlloc *pAlloc = F_FixedAlloc::ownerOf(pucBuffer);
  // The rounded cell size, or 0 for a cell that is free. The buffer must not be null, as its
  // header is read without a test.
  TKUINT uiSize = pAlloc ? pAlloc->getCellSize() : 0;
  unlockMutex();
  return uiSize;
}

} // namespace

// ===========================================================================
// Creators
// ===========================================================================

RCODE AmbAllocSlabManager(IF_SlabManager **ppSlabManager) {
  *ppSlabManager = f_new F_SlabManager;
  // The new object still needs a successful setup before it can hand out slabs, since both the
  // mutex and the slab size come from there.
  return *ppSlabManager ? TK_OK : TK_ERR_MEM;
}

RCODE AmbAllocFixedAllocator(IF_FixedAlloc **ppFixedAllocator) {
  *ppFixedAllocator = f_new F_FixedAlloc;
  return *ppFixedAllocator ? TK_OK : TK_ERR_MEM;
}

RCODE AmbAllocBufferAllocator(IF_BufferAlloc **ppBufferAllocator) {
  *ppBufferAllocator = f_new F_BufferAlloc;
  // The class allocators are made in setup, so the object cannot serve any buffer before that.
  return *ppBufferAllocator ? TK_OK : TK_ERR_MEM;
}

RCODE AmbAllocMultiAllocator(IF_MultiAlloc **ppMultiAllocator) {
  *ppMultiAllocator = f_new F_MultiAlloc;
  return *ppMultiAllocator ? TK_OK : TK_ERR_MEM;
}
