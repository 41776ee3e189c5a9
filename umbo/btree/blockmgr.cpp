// The in-memory block manager of the toolkit B-tree.
#include "umbo/btree/blockmgr.h"
#include "umbo/btree/btformat.h"

namespace {

// The table never grows. A block sits in the bucket of its address modulo 1024, so addresses 1,
// 1025 and 2049 share one chain.
constexpr TKUINT kHashBuckets = 1024;

} // namespace

F_Block::~F_Block() {
  if (m_pucBlk) {
    f_free(&m_pucBlk);
  }
}

F_BlockMgr::~F_BlockMgr() {
  // Blocks are made only once the table exists, so without a table there is nothing to release.
  if (!m_ppHashTbl) {
    return;
  }
  for (TKUINT uiBucket = 0; uiBucket < m_uiHashBuckets; uiBucket++) {
    F_Block *pBlock = m_ppHashTbl[uiBucket];
    while (pBlock) {
      // Read first, because Release may destroy the block that holds the link.
      F_Block *pNext = pBlock->m_pNextInBucket;
      // A block that a caller still holds outlives the table, so it must not keep links to
      // neighbours that may be gone.
      pBlock->m_pPrevInBucket = nullptr;
      pBlock->m_pNextInBucket = nullptr;
      pBlock->Release();
      pBlock = pNext;
    }
  }
  f_free(&m_ppHashTbl);
}

RCODE F_BlockMgr::setup(TKUINT uiBlockSize) {
  // The manager defines byte 30 of every block it makes: a smaller block
  // could not hold it.
  if (uiBlockSize < AMB_BLK_HDR_SIZE) {
    return TK_ERR_INVALID_PARM;
  }
  RCODE rc = f_calloc(kHashBuckets * sizeof(F_Block *), &m_ppHashTbl);
  if (rc != TK_OK) {
    return rc;
  }
  m_uiBlockSize = uiBlockSize;
  m_uiHashBuckets = kHashBuckets;
  return TK_OK;
}

RCODE F_BlockMgr::getBlock(TKUINT32 ui32BlkAddr, IF_Block **ppBlock, TKBYTE **ppucBlk) {
  if (!m_ppHashTbl) {
    return TK_ERR_NOT_FOUND;
  }
  for (F_Block *pBlock = m_ppHashTbl[ui32BlkAddr % m_uiHashBuckets]; pBlock;
       pBlock = pBlock->m_pNextInBucket) {
    if (pBlock->m_ui32Addr == ui32BlkAddr) {
      // The caller's reference, on top of the one the table keeps.
      pBlock->AddRef();
      *ppBlock = pBlock;
      *ppucBlk = pBlock->m_pucBlk;
      return TK_OK;
    }
  }
  return TK_ERR_NOT_FOUND;
}

RCODE F_BlockMgr::createBlock(IF_Block **ppBlock, TKBYTE **ppucBlk, TKUINT32 *pui32BlkAddr) {
  if (!m_ppHashTbl) {
    return TK_ERR_FAILURE;
  }
  F_Block *pBlock = f_new F_Block;
  if (!pBlock) {
    return TK_ERR_MEM;
  }
  // The buffer comes before the address and the linking, so a failure here uses up no address and
  // leaves the table untouched.
  RCODE rc = f_alloc(m_uiBlockSize, &pBlock->m_pucBlk);
  if (rc != TK_OK) {
    pBlock->Release();
    return rc;
  }
  pBlock->m_ui32Addr = m_ui32NextAddr++;
  // New blocks go in at the head: when 1025 joins a bucket that holds 1, the chain reads 1025, 1.
  F_Block **ppBucket = &m_ppHashTbl[pBlock->m_ui32Addr % m_uiHashBuckets];
  pBlock->m_pNextInBucket = *ppBucket;
  if (*ppBucket) {
    (*ppBucket)->m_pPrevInBucket = pBlock;
  }
  *ppBucket = pBlock;
  pBlock->m_pucBlk[BLK_FLAGS_OFFSET] = 0;
  // The table keeps the reference the block was made with; this one is the
  // caller's.
  pBlock->AddRef();
  *ppBlock = pBlock;
  *ppucBlk = pBlock->m_pucBlk;
  *pui32BlkAddr = pBlock->m_ui32Addr;
  return TK_OK;
}

RCODE F_BlockMgr::freeBlock(IF_Block **ppBlock, TKBYTE **ppucBlk) {
  // A handle that is already null is accepted. The table's own reference stays, so getBlock still
  // finds the address afterwards.
  if (*ppBlock) {
    (*ppBlock)->Release();
    *ppBlock = nullptr;
  }
  *ppucBlk = nullptr;
  return TK_OK;
}

RCODE F_BlockMgr::prepareForUpdate(IF_Block **, TKBYTE **) {
  return TK_OK;
}

RCODE AmbAllocBlockMgr(TKUINT uiBlockSize, IF_BlockMgr **ppBlockMgr) {
  F_BlockMgr *pBlockMgr = f_new F_BlockMgr;
  if (!pBlockMgr) {
    return TK_ERR_MEM;
  }
  RCODE rc = pBlockMgr->setup(uiBlockSize);
  if (rc != TK_OK) {
    // Drops the only reference; the destructor copes with a manager that has no table.
    pBlockMgr->Release();
    return rc;
  }
  *ppBlockMgr = pBlockMgr;
  return TK_OK;
}
