// The block manager behind a toolkit B-tree (umbo/btree/tkbtree.h): the tree
// never reads or writes storage itself, it asks a block manager for every
// block and holds each through a block handle.
//
// IF_BlockMgr is implemented by the caller that creates a tree, or by the
// toolkit's own F_BlockMgr (AmbAllocBlockMgr), which keeps every block in
// memory.
//
// Ownership: every successful getBlock and createBlock hands the caller one
// reference on the block handle; the caller gives it back with Release on
// the handle, or hands it over with freeBlock. A handle keeps its buffer
// alive while a reference is held.
//
// Threading: none. A manager and its blocks belong to one user at a time;
// nothing is locked.
#ifndef UMBO_BTREE_BLOCKMGR_H
#define UMBO_BTREE_BLOCKMGR_H

#include "umbo/base/base.h"

// A handle on one block of a block manager. It has no operations beyond
// those of F_Object.
class IF_Block : public F_Object {};

class IF_BlockMgr : public F_Object {
public:
  // Slot 5: the block size in bytes; it never changes.
  virtual TKUINT getBlockSize() = 0;
  // Slot 6: the block at an address (0 names no block). The caller gets one
  // reference on *ppBlock and the buffer in *ppucBlk. A failure leaves the
  // outputs as they were; F_BlockMgr answers TK_ERR_NOT_FOUND (0xC006) for
  // an address it never handed out.
  virtual RCODE getBlock(TKUINT32 ui32BlkAddr, IF_Block **ppBlock, TKBYTE **ppucBlk) = 0;
  // Slot 7: a new block of block-size bytes with a new address. Only byte
  // 30 (the block flags) is defined, and reads 0. The caller gets one
  // reference, the buffer and the address. TK_ERR_MEM (0xC037) when the
  // block cannot be made; nothing is left half-made.
  virtual RCODE createBlock(IF_Block **ppBlock, TKBYTE **ppucBlk, TKUINT32 *pui32BlkAddr) = 0;
  // Slot 8: the caller is done with the block for good. The manager takes
  // over the caller's reference and sets both of its pointers to null.
  virtual RCODE freeBlock(IF_Block **ppBlock, TKBYTE **ppucBlk) = 0;
  // Slot 9: makes the block writable. A manager may put another handle and
  // buffer in place of the caller's (handing over the caller's reference);
  // the caller uses what it finds there afterwards.
  virtual RCODE prepareForUpdate(IF_Block **ppBlock, TKBYTE **ppucBlk) = 0;
};

// One block of F_BlockMgr. The buffer is owned and freed with the block.
class F_Block : public IF_Block {
public:
  F_Block()
      : m_pucBlk(nullptr), m_pPrevInBucket(nullptr), m_pNextInBucket(nullptr), m_ui32Addr(0) {}
  F_Block(const F_Block &) = delete;
  F_Block &operator=(const F_Block &) = delete;
  ~F_Block() override;

private:
  friend class F_BlockMgr;
  TKBYTE *m_pucBlk;
  F_Block *m_pPrevInBucket;
  F_Block *m_pNextInBucket;
  TKUINT32 m_ui32Addr;
};

// The toolkit's block manager: every block it ever made stays in memory,
// findable by its address and with its content, until the manager is
// destroyed. Addresses start at 1 and are never reused; freeBlock only
// gives back the caller's reference.
class F_BlockMgr : public IF_BlockMgr {
public:
  F_BlockMgr() : m_ppHashTbl(nullptr), m_uiHashBuckets(0), m_uiBlockSize(0), m_ui32NextAddr(1) {}
  F_BlockMgr(const F_BlockMgr &) = delete;
  F_BlockMgr &operator=(const F_BlockMgr &) = delete;
  // Releases the table's reference on every block. A block a caller still
  // holds lives on, with its buffer, until that caller releases it.
  ~F_BlockMgr() override;

  // Records the block size and makes the table of 1024 buckets.
  // TK_ERR_MEM when the table cannot be made.
  RCODE setup(TKUINT uiBlockSize);

  TKUINT getBlockSize() override { return m_uiBlockSize; }
  RCODE getBlock(TKUINT32 ui32BlkAddr, IF_Block **ppBlock, TKBYTE **ppucBlk) override;
  RCODE createBlock(IF_Block **ppBlock, TKBYTE **ppucBlk, TKUINT32 *pui32BlkAddr) override;
  // Always 0; the block stays in the table with its content.
  RCODE freeBlock(IF_Block **ppBlock, TKBYTE **ppucBlk) override;
  // Always 0: blocks in memory are always writable.
  RCODE prepareForUpdate(IF_Block **ppBlock, TKBYTE **ppucBlk) override;

private:
  F_Block **m_ppHashTbl;
  TKUINT m_uiHashBuckets;
  TKUINT m_uiBlockSize;
  TKUINT32 m_ui32NextAddr;
};

// A new F_BlockMgr for blocks of uiBlockSize bytes, with one reference for
// the caller. TK_ERR_MEM when it or its table cannot be made (*ppBlockMgr
// is then left as it was).
UMBO_API RCODE AmbAllocBlockMgr(TKUINT uiBlockSize, IF_BlockMgr **ppBlockMgr);

#endif // UMBO_BTREE_BLOCKMGR_H
