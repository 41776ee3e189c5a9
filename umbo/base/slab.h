// Slab allocators: the memory behind the engine's block and node caches.
//
// A slab manager hands out 64 KiB page-aligned slabs and keeps a list of
// free ones. A fixed allocator carves cells of one size out of slabs, keeps
// freed cells for reuse, gives a slab back as soon as its last cell is
// freed, and can defragment itself by moving live cells out of sparsely used
// slabs with the help of relocation callbacks. A buffer allocator offers 22
// size classes on top of 22 fixed allocators and takes larger buffers from
// the heap; a multi allocator offers a caller-chosen list of cell sizes.
// All of them count slabs and cells into the caller's usage record.
//
// Layout (the caches size themselves from it): a slab is AMB_SLAB_SIZE
// bytes; it starts with an AMB_SLAB_HDR_SIZE-byte header, followed by the
// cells. Each cell is a header (the owning slab, then, when the allocator
// has no default relocator, the cell's own relocator) and the data, which is
// the cell size rounded up to a multiple of 8. A fixed allocator holds
// (AMB_SLAB_SIZE - AMB_SLAB_HDR_SIZE) / (cell size + cell header) cells per
// slab. Callers see only the data address. A cell finds its slab through its
// header, never through its address: slabs are aligned to the page only.
//
// Threading: the slab manager always has a mutex and may be shared by any
// number of allocators and threads. A fixed, buffer or multi allocator locks
// only when set up with the multi-threaded flag; otherwise its owner
// serialises every call, including the use of the usage record. Relocation
// callbacks run with the allocator's mutex held, so they must not call back
// into the allocator.
//
// Included by umbo.h; later layers include umbo.h.
#ifndef UMBO_BASE_SLAB_H
#define UMBO_BASE_SLAB_H

#include "umbo/base/base.h"

inline constexpr TKUINT AMB_SLAB_SIZE = 65536;
inline constexpr TKUINT AMB_SLAB_HDR_SIZE = 56;
// Cell header of an allocator with a default relocator: the owning slab.
inline constexpr TKUINT AMB_CELL_HDR_SIZE_DEFAULT_RELOC = 8;
// Cell header of an allocator without one: the owning slab and the cell's
// relocator.
inline constexpr TKUINT AMB_CELL_HDR_SIZE_OWN_RELOC = 16;

// The buffer allocator's size classes and its largest cell.
inline constexpr TKUINT AMB_BUFFER_CLASS_COUNT = 22;
inline constexpr TKUINT AMB_MAX_BUFFER_CELL_SIZE = 21796;

// Usage counters that the allocators keep for their owner. The allocators
// add and subtract slabs and cells; the slab bytes are the owner's to keep.
struct AMB_SLAB_USAGE {
  TKUINT64 ui64Slabs;
  TKUINT64 ui64SlabBytes;
  TKUINT64 ui64AllocatedCells;
};

// Called with a new cell's data address and its size, to fill it.
typedef void (*F_ALLOC_INIT_FUNC)(void *pvAlloc, TKUINT uiSize);

// Lets an allocator move a live cell. Implemented by the owner of the
// cells (the block cache, the node cache). Both calls come with the
// allocator's mutex held.
class IF_Relocator : public F_Object {
public:
  // The contents of pvOldAlloc now live at pvNewAlloc: fix every pointer
  // to it. The old cell is freed right after.
  virtual void relocate(void *pvOldAlloc, void *pvNewAlloc) = 0;
  // Whether the cell may be moved now.
  virtual bool canRelocate(void *pvAlloc) = 0;
};

class IF_SlabManager : public F_Object {
public:
  // Creates the mutex (its failure is returned), sets the slab size to
  // AMB_SLAB_SIZE and, for a non-zero uiPreallocSize, preallocates as
  // resize(uiPreallocSize, true, null) does (its failure is returned).
  virtual RCODE setup(TKUINT uiPreallocSize) = 0;
  // A slab from the free list, or from the system (not zero-filled).
  // TK_ERR_MEM with the counts unchanged when the system has none.
  virtual RCODE allocSlab(void **ppSlab) = 0;
  // Gives a slab back and sets the pointer to null. While the manager
  // holds more slabs than were preallocated and more than the free
  // reserve, the slab goes back to the system; otherwise it joins the free
  // list.
  virtual void freeSlab(void **ppSlab) = 0;
  // The free reserve: freed slabs are kept on the free list (not zero-
  // filled) for the next allocations while the manager holds at most this
  // many slabs, so that memory given back and taken again soon after (a
  // cache emptied and filled again) is not returned to the system and
  // faulted in anew. 0 (the default) keeps only preallocated slabs. Slabs
  // already held are not released by a lower reserve; resize does that.
  virtual void setFreeReserve(TKUINT uiSlabs) = 0;
  // Aims at ceil(uiNumBytes / slab size) slabs:
  //   0 slabs and none in use: every free slab goes back to the system;
  //   fewer than held: free slabs go back, highest address first, until
  //     the total is reached or the free list is empty;
  //   more than held with bPreallocate: zero-filled slabs are added to the
  //     free list until the total is reached.
  // The slabs held (total times slab size) go to *puiActualSize when given;
  // the preallocated count becomes the total with bPreallocate, else 0.
  // TK_ERR_MEM when a slab or the sort's array cannot be had: every free
  // slab has then been given back to the system.
  virtual RCODE resize(TKUINT uiNumBytes, bool bPreallocate, TKUINT *puiActualSize) = 0;
  // A running figure of bytes that the allocators and the engine take
  // besides slabs (heap buffers, tables); slabs from the system count in it
  // as well.
  virtual void incrementTotalBytesAllocated(TKUINT uiCount) = 0;
  virtual void decrementTotalBytesAllocated(TKUINT uiCount) = 0;
  virtual TKUINT getSlabSize() = 0;
  // Every slab the manager holds, in use and free; the slabs in use are
  // getTotalSlabs() - availSlabs().
  virtual TKUINT getTotalSlabs() = 0;
  virtual TKUINT totalBytesAllocated() = 0;
  // getTotalSlabs() times the slab size.
  virtual TKUINT getTotalSlabBytesAllocated() = 0;
  // Slabs on the free list.
  virtual TKUINT availSlabs() = 0;
};

class IF_FixedAlloc : public F_Object {
public:
  // Once, before use. bMultiThreaded: the allocator gets its own mutex (its
  // failure is returned). The allocator keeps a reference on pSlabMgr and on
  // pDefaultRelocator; without a default relocator each cell carries the
  // relocator given to allocCell. uiCellSize is raised to a multiple of 8 (at
  // least 8). pUsageStats and pui64AllocatedBytes (the slab bytes this
  // allocator holds) may be null; the caller keeps them alive.
  // TK_ERR_INVALID_PARM when a cell does not fit a slab.
  virtual RCODE setup(bool bMultiThreaded, IF_SlabManager *pSlabMgr,
                      IF_Relocator *pDefaultRelocator, TKUINT uiCellSize,
                      AMB_SLAB_USAGE *pUsageStats, TKUINT64 *pui64AllocatedBytes) = 0;
  // A cell with uiDataSize bytes (at most the cell size) of pvInitialData
  // copied in (none when it is null), or null when no slab can be had.
  virtual void *allocCell(IF_Relocator *pRelocator, const void *pvInitialData,
                          TKUINT uiDataSize) = 0;
  // A cell passed to fnAllocInit (when given) with the cell size; null
  // when no slab can be had.
  virtual void *allocCell(IF_Relocator *pRelocator, F_ALLOC_INIT_FUNC fnAllocInit) = 0;
  // Frees a cell of this allocator. A pointer whose header names no slab of
  // this allocator (a cell already freed) is ignored; the header must still
  // be readable, so a cell whose slab has been given back cannot be freed
  // twice. The slab goes back to the slab manager with its last cell.
  virtual void freeCell(void *ptr) = 0;
  // Gives back the first slab with free cells and the newest slab when
  // either has no cell in use.
  virtual void freeUnused() = 0;
  // Gives back every slab without a cell in use and forgets the rest; for
  // use once every cell has been freed.
  virtual void freeAll() = 0;
  // The cell size after rounding.
  virtual TKUINT getCellSize() = 0;
  // Moves live cells from the highest-addressed slabs with free cells into
  // free cells of lower ones, asking each cell's relocator (canRelocate,
  // then relocate), and gives emptied slabs back. Does anything only while
  // at least a slab's worth of cells is free.
  virtual void defragmentMemory() = 0;
};

class IF_BufferAlloc : public F_Object {
public:
  // Once, before use: a mutex when bMultiThreaded, a reference on
  // pSlabMgr, and one fixed allocator per size class, each sharing
  // pDefaultRelocator (or null), pUsageStats and pui64AllocatedBytes (either
  // may be null). Returns 0, TK_ERR_MEM or the mutex's failure.
  virtual RCODE setup(bool bMultiThreaded, IF_SlabManager *pSlabMgr,
                      IF_Relocator *pDefaultRelocator, AMB_SLAB_USAGE *pUsageStats,
                      TKUINT64 *pui64AllocatedBytes) = 0;
  // A buffer of uiSize bytes with uiDataSize bytes of pvInitialData (at most
  // uiSize; none when null) copied to its start. Sizes up to
  // AMB_MAX_BUFFER_CELL_SIZE come from the smallest class that holds them;
  // larger ones from the heap (f_allocImp), with *pbAllocatedOnHeap set and
  // their f_msize added to the slab manager's bytes allocated. Returns 0 or
  // TK_ERR_MEM (*ppucBuffer untouched).
  virtual RCODE allocBuf(IF_Relocator *pRelocator, TKUINT uiSize, const void *pvInitialData,
                         TKUINT uiDataSize, TKBYTE **ppucBuffer, bool *pbAllocatedOnHeap) = 0;
  // As above, with fnAllocInit (when given) called with the buffer and the
  // requested size.
  virtual RCODE allocBuf(IF_Relocator *pRelocator, TKUINT uiSize, F_ALLOC_INIT_FUNC fnAllocInit,
                         TKBYTE **ppucBuffer, bool *pbAllocatedOnHeap) = 0;
  // Resizes *ppucBuffer from uiOldSize to uiNewSize, keeping the smaller
  // size's bytes. An old size of 0 allocates (as allocBuf with the data);
  // two sizes of one class change nothing, not even the flag. Otherwise the
  // buffer moves (class to class, class to heap, heap to class) or the heap
  // block is resized, and *pbAllocatedOnHeap tells where it now is. Returns
  // 0 or TK_ERR_MEM; on failure the old buffer stays, and the flag tells
  // where it is.
  virtual RCODE reallocBuf(IF_Relocator *pRelocator, TKUINT uiOldSize, TKUINT uiNewSize,
                           const void *pvInitialData, TKUINT uiDataSize, TKBYTE **ppucBuffer,
                           bool *pbAllocatedOnHeap) = 0;
  // Frees a buffer of uiSize bytes (the size it was allocated with) and sets
  // the pointer to null; null does nothing.
  virtual void freeBuf(TKUINT uiSize, TKBYTE **ppucBuffer) = 0;
  // The bytes behind a buffer of uiSize bytes: 0 for 0, the class's cell
  // size, or the heap block's size.
  virtual TKUINT getTrueSize(TKUINT uiSize, TKBYTE *pucBuffer) = 0;
  // AMB_MAX_BUFFER_CELL_SIZE.
  virtual TKUINT getMaxCellSize() = 0;
  // Defragments, then trims, the classes of index 0, 2, 4, ..., 20 (16, 64,
  // 192, 512, 832, 1344, 2176, 3520, 5152, 8164 and 16340 bytes); the other
  // eleven classes are not visited.
  virtual void defragmentMemory() = 0;
};

class IF_MultiAlloc : public F_Object {
public:
  // Once, before use. puiCellSizes is a list of cell sizes ending with 0; it
  // is sorted in place (ascending) and copied. pDefaultRelocator must be
  // null: a buffer finds its allocator through its 16-byte cell header, and
  // relocators come with each allocation. pUsageStats and
  // pui64AllocatedBytes may be null. Returns 0, TK_ERR_INVALID_PARM (no
  // size, or a default relocator), TK_ERR_MEM, or the failure of the mutex
  // or of a fixed allocator's set-up; on failure everything built is
  // released again.
  virtual RCODE setup(bool bMultiThreaded, IF_SlabManager *pSlabMgr,
                      IF_Relocator *pDefaultRelocator, TKUINT *puiCellSizes,
                      AMB_SLAB_USAGE *pUsageStats, TKUINT64 *pui64AllocatedBytes) = 0;
  // A buffer from the smallest cell size that holds uiSize. TK_ERR_MEM
  // (*ppucBuffer untouched) when no slab can be had or uiSize is above the
  // largest cell size.
  virtual RCODE allocBuf(IF_Relocator *pRelocator, TKUINT uiSize, TKBYTE **ppucBuffer) = 0;
  // As above, with fnAllocInit (when given) called with the buffer and the
  // cell size.
  virtual RCODE allocBuf(IF_Relocator *pRelocator, TKUINT uiSize, F_ALLOC_INIT_FUNC fnAllocInit,
                         TKBYTE **ppucBuffer) = 0;
  // A null *ppucBuffer allocates. When the buffer's cell size is also the
  // one for uiNewSize nothing happens; otherwise the buffer moves to a cell
  // of the new size with the smaller size's bytes. TK_ERR_MEM with the old
  // buffer kept when no cell can be had or uiNewSize is above the largest
  // cell size.
  virtual RCODE reallocBuf(IF_Relocator *pRelocator, TKUINT uiNewSize, TKBYTE **ppucBuffer) = 0;
  // Frees a buffer and sets the pointer to null; a null pointer or buffer
  // does nothing.
  virtual void freeBuf(TKBYTE **ppucBuffer) = 0;
  // Defragments, then trims, every cell size.
  virtual void defragmentMemory() = 0;
  // The cell size behind a buffer.
  virtual TKUINT getTrueSize(TKBYTE *pucBuffer) = 0;
};

// Creators: a new, empty object that must be set up before use; the caller
// owns one reference. Each returns 0, or TK_ERR_MEM with the pointer null.
UMBO_API RCODE AmbAllocSlabManager(IF_SlabManager **ppSlabManager);
UMBO_API RCODE AmbAllocFixedAllocator(IF_FixedAlloc **ppFixedAllocator);
UMBO_API RCODE AmbAllocBufferAllocator(IF_BufferAlloc **ppBufferAllocator);
UMBO_API RCODE AmbAllocMultiAllocator(IF_MultiAlloc **ppMultiAllocator);

#endif // UMBO_BASE_SLAB_H
