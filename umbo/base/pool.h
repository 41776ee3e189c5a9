// Memory pools: an arena allocator that carves many small allocations from a
// chain of larger blocks and gives them back all at once, completely or back
// to a mark taken earlier.
//
// Threading: none. A pool belongs to one thread, or to an owner that
// serialises its use.
#ifndef UMBO_BASE_POOL_H
#define UMBO_BASE_POOL_H

#include "umbo/base/base.h"

// Usage statistics that let pools of one kind choose their block size from
// what earlier pools of that kind needed. Owned by the caller, which must
// keep it alive while a pool has it attached.
struct POOL_STATS {
  TKUINT64 ui64TotalBytes; // bytes used over all samples
  TKUINT64 ui64Samples;    // number of samples
};

// The 32-byte header at the start of every pool block.
struct POOL_BLOCK_HDR {
  POOL_BLOCK_HDR *pPrevBlock; // the block made before this one (null: oldest)
  TKUINT64 ui64BlockSize;     // total size of the block, header included
  TKUINT64 ui64FreeOffset;    // offset from the block's start of the next free byte
  TKUINT64 ui64FreeBytes;     // bytes still free in the block
};

class F_Pool : public F_Object {
public:
  // A new pool has no block, nothing allocated and no statistics. The first
  // block it makes holds at least uiBlockSize data bytes.
  explicit F_Pool(TKUINT uiBlockSize = 2048)
      : m_pNewestBlock(nullptr), m_uiBlockSize(uiBlockSize), m_uiBytesAllocated(0),
        m_pPoolStats(nullptr) {}
  F_Pool(const F_Pool &) = delete;
  F_Pool &operator=(const F_Pool &) = delete;
  ~F_Pool() override { poolFree(); }

  // Sets the data size of the first block the pool makes from now on.
  void setBlockSize(TKUINT uiBlockSize) { m_uiBlockSize = uiBlockSize; }
  TKUINT getBlockSize() const { return m_uiBlockSize; }

  // Allocates uiSize bytes, rounded up to a multiple of 8, valid until a
  // reset to an earlier mark, a full reset or poolFree. TK_ERR_MEM (with
  // *ppvPtr set to null and the pool unchanged) when no block can be had or
  // when the rounded size does not fit in 31 bits.
  RCODE poolAlloc(TKUINT uiSize, void **ppvPtr);
  // As poolAlloc; the uiSize bytes are zero-filled.
  RCODE poolCalloc(TKUINT uiSize, void **ppvPtr);

  template <typename T> RCODE poolAlloc(TKUINT uiSize, T **ppObj) {
    void *pv = nullptr;
    RCODE rc = poolAlloc(uiSize, &pv);
    *ppObj = static_cast<T *>(pv);
    return rc;
  }
  template <typename T> RCODE poolCalloc(TKUINT uiSize, T **ppObj) {
    void *pv = nullptr;
    RCODE rc = poolCalloc(uiSize, &pv);
    *ppObj = static_cast<T *>(pv);
    return rc;
  }

  // The current mark: the address of the next free byte of the newest
  // block, or null when the pool has no block.
  void *poolMark() const {
    return m_pNewestBlock
               ? reinterpret_cast<TKBYTE *>(m_pNewestBlock) + m_pNewestBlock->ui64FreeOffset
               : nullptr;
  }

  // Gives back everything allocated after pvMark. A null mark gives back
  // everything: the oldest block is kept, emptied, for reuse, unless
  // bFreeOldest is set and its data area is larger than the block size.
  // Folds the bytes allocated into attached statistics first, and after a
  // full reset recomputes the block size from them.
  void poolReset(void *pvMark, bool bFreeOldest);
  // The mark part of poolReset, without the statistics step. A mark that no
  // block holds empties the pool.
  void freeToMark(void *pvMark);
  // Frees every block (then folds the bytes allocated into the statistics).
  void poolFree();
  // Attaches a statistics record (or detaches with null) and sets the block
  // size from it: average + average / 10, at least 512; 2048 without
  // samples or without a record.
  void smartPoolInit(POOL_STATS *pPoolStats);

  // Bytes handed out since the last fold into the statistics.
  TKUINT getBytesAllocated() const { return m_uiBytesAllocated; }
  POOL_BLOCK_HDR *getNewestBlock() const { return m_pNewestBlock; }

private:
  void updateStats();
  void setBlockSizeFromStats();

  POOL_BLOCK_HDR *m_pNewestBlock;
  TKUINT m_uiBlockSize;
  TKUINT m_uiBytesAllocated;
  POOL_STATS *m_pPoolStats;
};

#endif // UMBO_BASE_POOL_H
