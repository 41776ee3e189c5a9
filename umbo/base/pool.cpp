// Memory pools.
#include "umbo/base/pool.h"

#include <cstring>

namespace {

// Serves requests by moving an offset through the newest block or the one before it, and makes a
// new block when neither has room. Blocks are chained from newest to oldest, and resets walk that
// chain, freeing blocks until they reach the mark or the oldest one. A running byte count feeds an
// attached statistics record, which in turn sets the size of an empty pool's first block.
constexpr TKUINT64 kBlockHdrSize = sizeof(POOL_BLOCK_HDR);
// As 32 is a multiple of 8, offsets that start after the header and advance by rounded sizes stay
// 8-byte aligned.
static_assert(sizeof(POOL_BLOCK_HDR) == 32, "pool block header is four 64-bit words");

// Sizes are rounded to 8 within 31 bits; a request that would round past
// that cannot be served (it would otherwise wrap to 0 usable bytes).
constexpr TKUINT64 kMaxRoundedSize = 0x7FFFFFF8;

// Newest-block growth stops once blocks reach this total size.
constexpr TKUINT64 kGrowLimit = 32769;

constexpr TKUINT kMinSmartBlockSize = 512;
constexpr TKUINT kDefaultSmartBlockSize = 2048;

inline TKBYTE *blockBytes(POOL_BLOCK_HDR *pBlock) {
  return reinterpret_cast<TKBYTE *>(pBlock);
}

// f_freeImp nulls the pointer it is given, so it gets a local copy. Callers must read pPrevBlock
// before this call.
void freeBlock(POOL_BLOCK_HDR *pBlock) {
  void *pv = pBlock;
  f_freeImp(&pv, false);
}

} // namespace

// A request for 13 bytes takes 16. A request for 0 returns the current free address and uses
// nothing, so a later request may get the same address.
RCODE F_Pool::poolAlloc(TKUINT uiSize, void **ppvPtr) {
  TKUINT64 ui64Size = uiSize;
  if (ui64Size & 7) {
    if (ui64Size > kMaxRoundedSize) {
      *ppvPtr = nullptr;
      return TK_ERR_MEM;
    }
    ui64Size = (ui64Size + 7) & ~static_cast<TKUINT64>(7);
  } else if (ui64Size > kMaxRoundedSize) {
    *ppvPtr = nullptr;
    return TK_ERR_MEM;
  }

  POOL_BLOCK_HDR *pBlock = m_pNewestBlock;
  if (pBlock && pBlock->ui64FreeBytes < ui64Size) {
    // The block before the newest one may still have room; it keeps its
    // place in the chain.
    pBlock = pBlock->pPrevBlock;
    if (pBlock && pBlock->ui64FreeBytes < ui64Size) {
      pBlock = nullptr;
    }
  }

  if (!pBlock) {
    TKUINT64 ui64DataSize;
    if (!m_pNewestBlock) {
      ui64DataSize = ui64Size > m_uiBlockSize ? ui64Size : m_uiBlockSize;
    } else {
      // This size includes the header. After a first block of 2048 data bytes (2080 in total), the
      // next one gets 2080 + 1040 = 3120 data bytes, unless the request itself is larger than
      // 2080.
      TKUINT64 ui64Last = m_pNewestBlock->ui64BlockSize;
      if (ui64Size > ui64Last) {
        ui64DataSize = ui64Size;
      } else {
        ui64DataSize = ui64Last;
        if (ui64Last <= kGrowLimit) {
          ui64DataSize += ui64DataSize / 2;
        }
      }
    }
    void *pv = nullptr;
    if (f_allocImp(static_cast<TKUINT>(ui64DataSize + kBlockHdrSize), &pv, false, __FILE__,
                   __LINE__) != TK_OK) {
      *ppvPtr = nullptr;
      return TK_ERR_MEM;
    }
    pBlock = static_cast<POOL_BLOCK_HDR *>(pv);
    // The block is linked in only after its allocation succeeded, so a failure leaves the chain as
    // it was.
    pBlock->pPrevBlock = m_pNewestBlock;
    pBlock->ui64BlockSize = ui64DataSize + kBlockHdrSize;
    pBlock->ui64FreeOffset = kBlockHdrSize;
    pBlock->ui64FreeBytes = ui64DataSize;
    m_pNewestBlock = pBlock;
  }

  *ppvPtr = blockBytes(pBlock) + pBlock->ui64FreeOffset;
  pBlock->ui64FreeOffset += ui64Size;
  pBlock->ui64FreeBytes -= ui64Size;
  m_uiBytesAllocated += static_cast<TKUINT>(ui64Size);
  return TK_OK;
}

RCODE F_Pool::poolCalloc(TKUINT uiSize, void **ppvPtr) {
  RCODE rc = poolAlloc(uiSize, ppvPtr);
  if (rc == TK_OK) {
    // Needed each time, because blocks arrive uncleared and are reused after resets. The rounding
    // bytes past uiSize are not cleared.
    std::memset(*ppvPtr, 0, uiSize);
  }
  return rc;
}

// Needs an attached record. Restarting at a weight of 100 turns 4,000,000,000 bytes over 1,000,000
// samples into 400,000 over 100, the same average of 4000. The count is zeroed so that no byte is
// sampled twice.
void F_Pool::updateStats() {
  TKUINT64 ui64Bytes = m_uiBytesAllocated;
  POOL_STATS *pStats = m_pPoolStats;
  if (ui64Bytes + pStats->ui64TotalBytes < 0xFFFF0000) {
    pStats->ui64TotalBytes += ui64Bytes;
    pStats->ui64Samples++;
  } else if (pStats->ui64Samples) {
    // Keep the average, drop this sample, and restart the counts at a
    // weight of 100 so they cannot overflow.
    pStats->ui64TotalBytes = (pStats->ui64TotalBytes / pStats->ui64Samples) * 100;
    pStats->ui64Samples = 100;
  } else {
    // A single first sample too large to count: nothing to average yet.
    pStats->ui64TotalBytes = 0;
  }
  m_uiBytesAllocated = 0;
}

// The sample count must not be 0, which callers check. An average of 3000 gives 3300; an average
// of 400 gives 440, raised to 512.
void F_Pool::setBlockSizeFromStats() {
  TKUINT64 ui64Avg = m_pPoolStats->ui64TotalBytes / m_pPoolStats->ui64Samples;
  TKUINT64 ui64Size = ui64Avg + ui64Avg / 10;
  m_uiBlockSize =
      ui64Size < kMinSmartBlockSize ? kMinSmartBlockSize : static_cast<TKUINT>(ui64Size);
}

void F_Pool::poolReset(void *pvMark, bool bFreeOldest) {
  if (!m_pNewestBlock) {
    return;
  }
  if (m_pPoolStats && m_uiBytesAllocated) {
    updateStats();
  }
  if (pvMark) {
    freeToMark(pvMark);
    return;
  }

  POOL_BLOCK_HDR *pBlock = m_pNewestBlock;
  while (pBlock->pPrevBlock) {
    POOL_BLOCK_HDR *pPrev = pBlock->pPrevBlock;
    freeBlock(pBlock);
    pBlock = pPrev;
  }
  // Compares with the block size before the statistics change it. With a size of 2048, a first
  // block made for 5000 bytes is freed, but one of 2048 is kept.
  if (bFreeOldest && pBlock->ui64BlockSize - kBlockHdrSize > m_uiBlockSize) {
    freeBlock(pBlock);
    m_pNewestBlock = nullptr;
  } else {
    pBlock->ui64FreeOffset = kBlockHdrSize;
    pBlock->ui64FreeBytes = pBlock->ui64BlockSize - kBlockHdrSize;
    m_pNewestBlock = pBlock;
  }

  if (m_pPoolStats && m_pPoolStats->ui64Samples) {
    setBlockSizeFromStats();
  }
}

void F_Pool::freeToMark(void *pvMark) {
  TKBYTE *pucMark = static_cast<TKBYTE *>(pvMark);
  POOL_BLOCK_HDR *pBlock = m_pNewestBlock;
  while (pBlock) {
    TKBYTE *pucStart = blockBytes(pBlock);
    // The end is included because a mark taken in a full block points just past it. The start is
    // excluded because the header lies there.
    if (pucStart < pucMark && pucStart + pBlock->ui64BlockSize >= pucMark) {
      TKUINT64 ui64NewOffset = static_cast<TKUINT64>(pucMark - pucStart);
      if (m_pPoolStats && pBlock->ui64FreeOffset > ui64NewOffset) {
        TKUINT64 ui64Given = pBlock->ui64FreeOffset - ui64NewOffset;
        // Stops at 0, since an earlier fold into the statistics may have zeroed the count while
        // the bytes were still in use.
        m_uiBytesAllocated -= ui64Given < m_uiBytesAllocated ? ui64Given : m_uiBytesAllocated;
      }
      pBlock->ui64FreeOffset = ui64NewOffset;
      pBlock->ui64FreeBytes = pBlock->ui64BlockSize - ui64NewOffset;
      m_pNewestBlock = pBlock;
      return;
    }
    POOL_BLOCK_HDR *pPrev = pBlock->pPrevBlock;
    if (m_pPoolStats) {
      TKUINT64 ui64Used = pBlock->ui64FreeOffset - kBlockHdrSize;
      m_uiBytesAllocated -= ui64Used < m_uiBytesAllocated ? ui64Used : m_uiBytesAllocated;
    }
    freeBlock(pBlock);
    pBlock = pPrev;
  }
  m_pNewestBlock = nullptr;
}

void F_Pool::poolFree() {
  POOL_BLOCK_HDR *pBlock = m_pNewestBlock;
  while (pBlock) {
    POOL_BLOCK_HDR *pPrev = pBlock->pPrevBlock;
    freeBlock(pBlock);
    pBlock = pPrev;
  }
  m_pNewestBlock = nullptr;
  // Unlike freeToMark, the loop above leaves the count alone, so the whole usage enters the
  // statistics as one sample.
  if (m_pPoolStats && m_uiBytesAllocated) {
    updateStats();
  }
}

void F_Pool::smartPoolInit(POOL_STATS *pPoolStats) {
  // Existing blocks keep their size; poolAlloc reads the new figure only when the pool has no
  // block.
  m_pPoolStats = pPoolStats;
  if (m_pPoolStats && m_pPoolStats->ui64Samples) {
    setBlockSizeFromStats();
  } else {
    m_uiBlockSize = kDefaultSmartBlockSize;
  }
}
