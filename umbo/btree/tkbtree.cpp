// Toolkit B-tree: the object, its blocks, the search and key stepping.
#include "umbo/btree/tkbtree.h"
#include "umbo/base/log.h"

namespace {

// The format's fields are 16 bits wide: a larger block could not be
// described, a much smaller one not hold the extended header and an entry.
constexpr TKUINT kMinBlockSize = 64;
constexpr TKUINT kMaxBlockSize = 65536;
// The pool's block size while the tree is closed.
constexpr TKUINT kClosedPoolBlockSize = 4096;

} // namespace

// The object starts closed, with a reference of its own on the block manager that the destructor
// gives back.
F_ToolkitBtree::F_ToolkitBtree(IF_BlockMgr *pBlockMgr)
    : m_pBlockMgr(pBlockMgr), m_pool(kClosedPoolBlockSize), m_bCounts(false), m_bData(false),
      m_bSetupForRead(false), m_bSetupForWrite(false), m_bSetupForReplace(false), m_bOpened(false),
      m_bDataOnlyBlock(false), m_bOrigInDOBlocks(false), m_bStackSetup(false), m_bDamaged(false),
      m_pStack(nullptr), m_pReplaceInfo(nullptr), m_pReplaceStruct(nullptr), m_uiReplaceLevels(0),
      m_pucDataPtr(nullptr), m_uiBlockSize(0), m_uiDefragThreshold(0), m_uiOverflowThreshold(0),
      m_uiStackLevels(0), m_uiRootLevel(0), m_uiDataLength(0), m_uiPrimaryDataLen(0),
      m_uiOADataLength(0), m_uiDataRemaining(0), m_uiOADataRemaining(0), m_uiPrimaryOffset(0),
      m_uiCurOffset(0), m_uiOffsetAtStart(0), m_uiSearchLevel(BT_MAX_LEVELS), m_ui32RootBlkAddr(0),
      m_ui32PrimaryBlkAddr(0), m_ui32DOBlkAddr(0), m_ui32CurBlkAddr(0), m_pCompare(nullptr) {
  // releaseBlocks looks at each level's block pointer, so these have to be null before the first
  // search.
  memset(m_Stack, 0, sizeof(m_Stack));
  m_pBlockMgr->AddRef();
}

F_ToolkitBtree::~F_ToolkitBtree() {
  // Closing comes first because it gives back held blocks, and the manager they came from must
  // still be there.
  btClose();
  m_pBlockMgr->Release();
  m_pool.poolFree();
}

// On success the caller gets a closed tree and has to call btOpen or btCreate before using it. If
// memory runs out, *ppBTree is left as it was.
RCODE AmbAllocBTree(IF_BlockMgr *pBlockMgr, IF_BTree **ppBTree) {
  F_ToolkitBtree *pBTree = f_new F_ToolkitBtree(pBlockMgr);
  if (!pBTree) {
    return TK_ERR_MEM;
  }
  *ppBTree = pBTree;
  return TK_OK;
}

// ---------------------------------------------------------------------------
// Blocks
// ---------------------------------------------------------------------------

void F_ToolkitBtree::logDamage(const char *pszFile, int iLine, TKUINT32 ui32BlkAddr) {
  // Writes one message naming the block, the logical file and the place in the source where the
  // damage was found. Without a log client nothing is done.
  IF_LogMessageClient *pMsg = f_beginLogMessage(0, 2);
  if (!pMsg) {
    return;
  }
  TKUINT uiLfNum = 0;
  IF_Block *pBlock = nullptr;
  TKBYTE *pucRoot = nullptr;
  // The manager is asked directly and not through getBlk, which raises damage itself. If the root
  // cannot be read, the message still goes out with logical file 0.
  if (m_ui32RootBlkAddr && m_pBlockMgr->getBlock(m_ui32RootBlkAddr, &pBlock, &pucRoot) == TK_OK &&
      pucRoot) {
    uiLfNum = btLfNum(pucRoot);
  }
  if (pBlock) {
    pBlock->Release();
  }
  pMsg->changeColor(AMB_YELLOW, AMB_BLACK);
  f_logPrintf(pMsg, "B-tree damaged: block 0x%X of logical file %u, found at File=%s, Line=%d: %e.",
              static_cast<unsigned>(ui32BlkAddr), static_cast<unsigned>(uiLfNum),
              pszFile ? pszFile : "", iLine, TK_ERR_BTREE_ERROR);
  f_endLogMessage(&pMsg);
}

// Fetches a block without looking at what is in it. pRef is filled only on success, and the caller
// then owes one releaseBlk.
RCODE F_ToolkitBtree::getBlk(TKUINT32 ui32Addr, BlkRef *pRef) {
  IF_Block *pBlock = nullptr;
  TKBYTE *pucBlk = nullptr;
  RCODE rc = m_pBlockMgr->getBlock(ui32Addr, &pBlock, &pucBlk);
  if (rc != TK_OK) {
    return rc;
  }
  // A manager that reports success but leaves out the block or its bytes is treated as damage, and
  // a hold it did give is returned.
  if (!pBlock || !pucBlk) {
    if (pBlock) {
      pBlock->Release();
    }
    return BT_DAMAGE(ui32Addr);
  }
  pRef->pBlock = pBlock;
  pRef->pucBlk = pucBlk;
  pRef->ui32Addr = ui32Addr;
  return TK_OK;
}

// For blocks of the tree proper, adds the header check to getBlk. Data-only blocks are checked by
// btCheckDataOnlyBlk instead. On a failed check pRef comes back empty, so the caller has nothing
// to release.
RCODE F_ToolkitBtree::getTreeBlock(TKUINT32 ui32Addr, BlkRef *pRef) {
  RCODE rc = getBlk(ui32Addr, pRef);
  if (rc != TK_OK) {
    return rc;
  }
  if ((rc = BT_CHECKED(btCheckBlkHdr(pRef->pucBlk, m_uiBlockSize), btBlkAddr(pRef->pucBlk))) !=
      TK_OK) {
    releaseBlk(pRef);
  }
  return rc;
}

// Empties the reference after giving back the hold, so calling it again on the same reference, or
// on one that was not filled, does nothing.
void F_ToolkitBtree::releaseBlk(BlkRef *pRef) {
  if (pRef->pBlock) {
    pRef->pBlock->Release();
  }
  pRef->pBlock = nullptr;
  pRef->pucBlk = nullptr;
  pRef->ui32Addr = 0;
}

// Must come before the first write to a block. The manager gets both pointers by address and may
// exchange them, so pointers into the block taken earlier have to be worked out again.
RCODE F_ToolkitBtree::prepBlk(BlkRef *pRef) {
  if (!pRef->pBlock) {
    return BT_DAMAGE(pRef->ui32Addr);
  }
  m_uiTreeChanges++;
  RCODE rc = m_pBlockMgr->prepareForUpdate(&pRef->pBlock, &pRef->pucBlk);
  if (rc == TK_OK && (!pRef->pBlock || !pRef->pucBlk)) {
    rc = BT_DAMAGE(pRef->ui32Addr);
  }
  return rc;
}

// Does for a block held by the path what prepBlk does for a separate reference.
RCODE F_ToolkitBtree::writableStackBlk(SearchLevel *pStack) {
  if (!pStack->pBlock) {
    return BT_DAMAGE(pStack->ui32BlkAddr);
  }
  m_uiTreeChanges++;
  RCODE rc = m_pBlockMgr->prepareForUpdate(&pStack->pBlock, &pStack->pucBlk);
  if (rc == TK_OK && (!pStack->pBlock || !pStack->pucBlk)) {
    rc = BT_DAMAGE(pStack->ui32BlkAddr);
  }
  // The offset array pointer leads into the block's bytes, so it has to follow when
  // prepareForUpdate exchanges them.
  pStack->pucOffsetArray = pStack->pucBlk ? pStack->pucBlk + btArrayStart(pStack->pucBlk) : nullptr;
  return rc;
}

// A new block with its own address in bytes 0-3, its links cleared and
// nothing past the block header; bytes 12-27 are left to the manager.
RCODE F_ToolkitBtree::createBlk(BlkRef *pRef, bool bTreeChange) {
  IF_Block *pBlock = nullptr;
  TKBYTE *pucBlk = nullptr;
  TKUINT32 ui32Addr = 0;
  RCODE rc = m_pBlockMgr->createBlock(&pBlock, &pucBlk, &ui32Addr);
  if (rc != TK_OK) {
    return rc;
  }
  if (!pBlock || !pucBlk || !ui32Addr) {
    if (pBlock) {
      pBlock->Release();
    }
    return BT_DAMAGE(ui32Addr);
  }
  // btCreate passes false, as its block does not belong to a tree yet. newDataOnlyBlock passes
  // true.
  if (bTreeChange) {
    m_uiTreeChanges++;
  }
  btSetU32(pucBlk + BLK_ADDR_OFFSET, ui32Addr);
  btSetU32(pucBlk + BLK_PREV_OFFSET, 0);
  btSetU32(pucBlk + BLK_NEXT_OFFSET, 0);
  btSetU16(pucBlk + BLK_BYTES_AVAIL_OFFSET, 0);
  pucBlk[BLK_FLAGS_OFFSET] = 0;
  // The block counts as free until the caller gives it a real type, so one left half set up is not
  // taken for part of a tree or chain.
  pucBlk[BLK_TYPE_OFFSET] = BLK_TYPE_FREE;
  memset(pucBlk + AMB_BLK_HDR_SIZE, 0, m_uiBlockSize - AMB_BLK_HDR_SIZE);
  pRef->pBlock = pBlock;
  pRef->pucBlk = pucBlk;
  pRef->ui32Addr = ui32Addr;
  return TK_OK;
}

// Gives a block back to the manager for good. It is marked free first, so
// that a chain leading to it again is seen as broken.
RCODE F_ToolkitBtree::freeBlk(BlkRef *pRef) {
  // pRef is empty afterwards whether the call worked or not, so callers that need the block's
  // links must read them first, as removeDOBlocks does with the next address.
  RCODE rc = prepBlk(pRef);
  if (rc != TK_OK) {
    releaseBlk(pRef);
    return rc;
  }
  pRef->pucBlk[BLK_TYPE_OFFSET] = BLK_TYPE_FREE;
  rc = m_pBlockMgr->freeBlock(&pRef->pBlock, &pRef->pucBlk);
  if (pRef->pBlock) {
    // A manager that refused keeps nothing of ours.
    releaseBlk(pRef);
  }
  pRef->pBlock = nullptr;
  pRef->pucBlk = nullptr;
  pRef->ui32Addr = 0;
  return rc;
}

RCODE F_ToolkitBtree::checkUsableBlockSize(TKUINT uiBlockSize) {
  return uiBlockSize < kMinBlockSize || uiBlockSize > kMaxBlockSize ? TK_ERR_INVALID_PARM : TK_OK;
}

// The path level takes over a held block.
void F_ToolkitBtree::takeStackBlk(SearchLevel *pStack, BlkRef *pRef) {
  // The hold moves without a new reference: the level's old block is released, and pRef is emptied
  // so that the hold is given back once. pRef must hold a block, since the offset array is worked
  // out from its bytes.
  if (pStack->pBlock) {
    pStack->pBlock->Release();
  }
  pStack->pBlock = pRef->pBlock;
  pStack->pucBlk = pRef->pucBlk;
  pStack->ui32BlkAddr = pRef->ui32Addr;
  pStack->pucOffsetArray = pStack->pucBlk + btArrayStart(pStack->pucBlk);
  pRef->pBlock = nullptr;
  pRef->pucBlk = nullptr;
  pRef->ui32Addr = 0;
}

// ---------------------------------------------------------------------------
// Opening and closing
// ---------------------------------------------------------------------------

RCODE F_ToolkitBtree::checkOpen() {
  // Damage is tested before the open state and outlasts closing: neither btClose nor btResetBtree
  // clears the flag, and btOpen and btCreate refuse while it is set.
  if (m_bDamaged) {
    return TK_ERR_BTREE_ERROR;
  }
  return m_bOpened ? TK_OK : TK_ERR_BTREE_BAD_STATE;
}

// Readies the object for a tree that exists already. The root block is not read here, so a wrong
// address shows up at the first search. Checks and the pool allocation come before the tree's own
// fields are set, so a failed open leaves the object closed.
RCODE F_ToolkitBtree::btOpen(TKUINT32 ui32RootBlkAddr, TKUINT bCounts, TKUINT bData,
                             IF_ResultSetCompare *pCompare) {
  if (m_bDamaged) {
    return TK_ERR_BTREE_ERROR;
  }
  if (m_bOpened) {
    return TK_ERR_BTREE_BAD_STATE;
  }
  if (!ui32RootBlkAddr) {
    return TK_ERR_FAILURE;
  }
  TKUINT uiBlockSize = m_pBlockMgr->getBlockSize();
  RCODE rc = checkUsableBlockSize(uiBlockSize);
  if (rc != TK_OK) {
    return rc;
  }
  // The pool is emptied before its block size changes, then gives one replace record per possible
  // level.
  m_pool.poolFree();
  m_pool.setBlockSize(uiBlockSize);
  void *pvReplace = nullptr;
  if ((rc = m_pool.poolAlloc(BT_MAX_LEVELS * sizeof(ReplaceRecord), &pvReplace)) != TK_OK) {
    m_pool.setBlockSize(kClosedPoolBlockSize);
    return rc;
  }
  m_pReplaceStruct = static_cast<ReplaceRecord *>(pvReplace);
  m_uiBlockSize = uiBlockSize;
  // For 4096-byte blocks the two thresholds come to 4096 / 20 = 204 and 4096 * 8 / 5 = 6553 bytes,
  // both rounded down.
  m_uiDefragThreshold = uiBlockSize / 20;
  m_uiOverflowThreshold = uiBlockSize * 8 / 5;
  m_ui32RootBlkAddr = ui32RootBlkAddr;
  m_bCounts = bCounts != 0;
  m_bData = bData != 0;
  m_pCompare = pCompare;
  // The comparer may be null. If there is one, the tree holds its own reference until btClose.
  if (m_pCompare) {
    m_pCompare->AddRef();
  }
  m_pReplaceInfo = nullptr;
  m_uiReplaceLevels = 0;
  m_uiSearchLevel = BT_MAX_LEVELS;
  m_bSetupForRead = m_bSetupForWrite = m_bSetupForReplace = false;
  m_bDataOnlyBlock = m_bOrigInDOBlocks = false;
  m_bStackSetup = false;
  m_uiDataLength = m_uiPrimaryDataLen = m_uiOADataLength = 0;
  m_uiDataRemaining = m_uiOADataRemaining = m_uiOffsetAtStart = 0;
  m_ui32PrimaryBlkAddr = m_ui32CurBlkAddr = m_ui32DOBlkAddr = 0;
  m_uiPrimaryOffset = m_uiCurOffset = 0;
  m_bOpened = true;
  return TK_OK;
}

// Creates a tree of a single leaf that is also the root, holding nothing but the end marker, and
// leaves it open without a comparer. *pui32RootBlkAddr is 0 unless the whole call succeeds.
RCODE F_ToolkitBtree::btCreate(TKUINT16 ui16LogicalFile, TKUINT bCounts, TKUINT bData,
                               TKUINT32 *pui32RootBlkAddr) {
  if (m_bDamaged) {
    return TK_ERR_BTREE_ERROR;
  }
  if (m_bOpened) {
    return TK_ERR_BTREE_BAD_STATE;
  }
  *pui32RootBlkAddr = 0;
  TKUINT uiBlockSize = m_pBlockMgr->getBlockSize();
  RCODE rc = checkUsableBlockSize(uiBlockSize);
  if (rc != TK_OK) {
    return rc;
  }
  // createBlk clears the block up to this size, so it has to be set before btOpen would set it.
  m_uiBlockSize = uiBlockSize;
  BlkRef root;
  if ((rc = createBlk(&root, false)) != TK_OK) {
    return rc;
  }
  if ((rc = btOpen(root.ui32Addr, bCounts, bData, nullptr)) != TK_OK) {
    // The block never became a tree: give it back marked free.
    (void)freeBlk(&root);
    return rc;
  }
  TKBYTE *pucBlk = root.pucBlk;
  TKBYTE ucType = m_bData ? BLK_TYPE_BT_LEAF_DATA : BLK_TYPE_BT_LEAF;
  pucBlk[BLK_TYPE_OFFSET] = ucType;
  btSetU16(pucBlk + BT_LF_NUM_OFFSET, ui16LogicalFile);
  // The end marker counts as an entry, so an empty tree has a key count of 1 and not 0.
  btSetU16(pucBlk + BT_KEY_COUNT_OFFSET, 1);
  pucBlk[BT_LEVEL_OFFSET] = 0;
  pucBlk[BT_FLAGS_OFFSET] = BT_FLAG_ROOT;
  // The end marker, at the very end of the block in slot 0.
  TKBYTE ucMarker[3];
  TKUINT uiEntrySize = 0;
  (void)btBuildEntry(ucType, BTE_FIRST | BTE_LAST, nullptr, 0, nullptr, 0, 0, 0, 0, ucMarker,
                     sizeof(ucMarker), &uiEntrySize);
  memcpy(pucBlk + uiBlockSize - uiEntrySize, ucMarker, uiEntrySize);
  TKUINT uiArrayStart = btArrayStart(pucBlk);
  btSetU16(pucBlk + uiArrayStart, uiBlockSize - uiEntrySize);
  // The free space lies between the one 2-byte slot and the marker. If the array began at byte 40
  // and the marker took 3 bytes of a 4096-byte block, the marker would lie at 4093 and 4096 - 2 -
  // 3 - 40 = 4051 bytes would be free.
  TKUINT uiAvail = uiBlockSize - 2 - uiEntrySize - uiArrayStart;
  // All free bytes lie in one run in a new leaf, so the heap size and the bytes available start
  // out equal.
  btSetU16(pucBlk + BT_HEAP_SIZE_OFFSET, uiAvail);
  btSetU16(pucBlk + BLK_BYTES_AVAIL_OFFSET, uiAvail);
  releaseBlk(&root);
  *pui32RootBlkAddr = m_ui32RootBlkAddr;
  return TK_OK;
}

void F_ToolkitBtree::btClose() {
  // Closing a closed tree does nothing, which lets the destructor call this in any state.
  if (!m_bOpened) {
    return;
  }
  // releaseBlocks leaves the key buffer pointers alone even on a full reset, so they are cleared
  // here.
  for (TKUINT uiLoop = 0; uiLoop < BT_MAX_LEVELS; uiLoop++) {
    m_Stack[uiLoop].pucKeyBuf = nullptr;
  }
  releaseBlocks(true);
  releaseCurrBlock();
  releaseBlk(&m_doBlk);
  if (m_pCompare) {
    m_pCompare->Release();
    m_pCompare = nullptr;
  }
  m_pool.poolFree();
  m_pool.setBlockSize(kClosedPoolBlockSize);
  // The replace records lay in the pool just freed, so the pointers to them must not outlive it.
  // The next btOpen allocates new ones.
  m_pReplaceStruct = nullptr;
  m_pReplaceInfo = nullptr;
  m_uiReplaceLevels = 0;
  m_ui32RootBlkAddr = 0;
  m_bSetupForRead = m_bSetupForWrite = m_bSetupForReplace = false;
  m_bOpened = false;
}

// Drops positions, holds and any write or replace under way, but leaves the tree open: root
// address, comparer, pool and thresholds stay. A new search is needed before reading or stepping.
void F_ToolkitBtree::btResetBtree() {
  releaseBlocks(true);
  releaseCurrBlock();
  releaseBlk(&m_doBlk);
  m_bSetupForRead = m_bSetupForWrite = m_bSetupForReplace = false;
  m_bDataOnlyBlock = m_bOrigInDOBlocks = m_bCopiedOld = false;
  m_ui32PrimaryBlkAddr = m_ui32CurBlkAddr = m_ui32DOBlkAddr = 0;
  m_ui32DOFirstBlk = m_ui32DOCurBlk = 0;
  m_uiPrimaryOffset = m_uiCurOffset = 0;
  m_uiDataLength = m_uiPrimaryDataLen = m_uiOADataLength = 0;
  m_uiDataRemaining = m_uiOADataRemaining = m_uiOffsetAtStart = 0;
  m_uiSearchLevel = BT_MAX_LEVELS;
}

// With false, the blocks are given back but addresses, indexes and levels stay, so stepping and
// ordinals can go on from the path later. With true, the path is forgotten too.
void F_ToolkitBtree::releaseBlocks(bool bResetStack) {
  for (TKUINT uiLevel = 0; uiLevel < BT_MAX_LEVELS; uiLevel++) {
    SearchLevel &stk = m_Stack[uiLevel];
    if (stk.pBlock) {
      stk.pBlock->Release();
      stk.pBlock = nullptr;
    }
    stk.pucBlk = nullptr;
    stk.pucOffsetArray = nullptr;
    if (bResetStack) {
      stk.ui32BlkAddr = 0;
      stk.uiKeyLen = 0;
      stk.uiCurOffset = 0;
      stk.uiLevel = 0;
    }
  }
  if (bResetStack) {
    m_uiStackLevels = 0;
    m_uiRootLevel = 0;
    m_bStackSetup = false;
    // With no current level, stepEntry answers TK_ERR_BTREE_BAD_STATE until a search sets the path
    // again.
    m_pStack = nullptr;
  }
}

void F_ToolkitBtree::releaseCurrBlock() {
  releaseBlk(&m_curBlk);
}

// ---------------------------------------------------------------------------
// Search
// ---------------------------------------------------------------------------

RCODE F_ToolkitBtree::stackEntry(SearchLevel *pStack, TKUINT uiIndex, const TKBYTE **ppucEntry) {
  // A path kept by releaseBlocks(false) has addresses but no bytes, so its blocks must be fetched
  // again before entries can be looked up.
  if (!pStack->pucBlk) {
    return BT_DAMAGE(pStack->ui32BlkAddr);
  }
  return BT_CHECKED(btGetCheckedEntry(pStack->pucBlk, m_uiBlockSize, uiIndex, ppucEntry),
                    btBlkAddr(pStack->pucBlk));
}

F_BtChainGuard *F_ToolkitBtree::stepGuard(TKINT iDir) {
  // Steps one way share a guard across calls, so a loop in the links can be noticed even by a
  // caller that takes one entry at a time. Turning round starts afresh, and so does a new search,
  // which sets the direction to 0 so that it matches neither 1 nor -1.
  if (m_iStepDir != iDir) {
    m_stepGuard.reset();
    m_iStepDir = iDir;
  }
  return &m_stepGuard;
}

// Makes the entry at uiIndex of a held leaf the current value: records the
// position, sets up the read state and returns the key. The read position
// stays set also on the end marker (TK_ERR_EOF) and for a key buffer that
// is too small (TK_ERR_BUFFER_OVERFLOW).
RCODE F_ToolkitBtree::finishPositioning(BlkRef *pBlk, TKUINT uiIndex, TKBYTE *pucKey,
                                        TKUINT uiKeyBufSize, TKUINT *puiKeyLen, TKUINT *puiDataLen,
                                        TKUINT32 *pui32BlkAddr, TKUINT *puiOffsetIndex,
                                        bool bReturnKey) {
  const TKBYTE *pucEntry;
  RCODE rc = BT_CHECKED(btGetCheckedEntry(pBlk->pucBlk, m_uiBlockSize, uiIndex, &pucEntry),
                        btBlkAddr(pBlk->pucBlk));
  if (rc != TK_OK) {
    return rc;
  }
  if (!btIsLeafType(btBlkType(pBlk->pucBlk))) {
    return BT_DAMAGE(pBlk->ui32Addr);
  }
  // Recorded before setupReadState, which moves m_ui32CurBlkAddr on to the chain if the value lies
  // in data-only blocks.
  m_ui32PrimaryBlkAddr = m_ui32CurBlkAddr = pBlk->ui32Addr;
  m_uiPrimaryOffset = m_uiCurOffset = uiIndex;
  if ((rc = setupReadState(pBlk->pucBlk, pucEntry)) != TK_OK) {
    return rc;
  }
  if (puiDataLen) {
    *puiDataLen = m_uiOADataLength;
  }
  if (pui32BlkAddr) {
    *pui32BlkAddr = m_ui32PrimaryBlkAddr;
  }
  if (puiOffsetIndex) {
    *puiOffsetIndex = m_uiPrimaryOffset;
  }
  // Set before the key is returned, which is why the codes for the end marker and a short buffer
  // leave the value readable. Callers clear it again for other errors.
  m_bSetupForRead = true;
  if (bReturnKey) {
    rc = setReturnKey(pucEntry, btBlkType(pBlk->pucBlk), pucKey, puiKeyLen, uiKeyBufSize);
  }
  return rc;
}

// Searches from the caller's key or for an end of the tree, then makes the entry found the current
// value. It is refused while a write or replace is set up, because it would take over the path and
// read state these use.
RCODE F_ToolkitBtree::btLocateEntry(TKBYTE *pucKey, TKUINT uiKeyBufSize, TKUINT *puiKeyLen,
                                    TKUINT uiMatch, TKUINT *puiPosition, TKUINT *puiDataLen,
                                    TKUINT32 *pui32BlkAddr, TKUINT *puiOffsetIndex) {
  RCODE rc = checkOpen();
  if (rc != TK_OK) {
    return rc;
  }
  if (m_bSetupForWrite || m_bSetupForReplace) {
    return TK_ERR_BTREE_BAD_STATE;
  }
  // Cleared first, so that a failed search leaves no old position to read or step from.
  m_bSetupForRead = false;
  m_iStepDir = 0;
  releaseCurrBlock();
  TKUINT uiKeyLen = puiKeyLen ? *puiKeyLen : 0;
  for (TKUINT uiLoop = 0; uiLoop < BT_MAX_LEVELS; uiLoop++) {
    m_Stack[uiLoop].uiKeyBufSize = uiKeyBufSize;
  }
  if ((rc = findEntry(pucKey, uiKeyLen, uiMatch, puiPosition, pui32BlkAddr, puiOffsetIndex)) ==
      TK_OK) {
    // A borrowed view of the path's leaf: the hold belongs to the path and is given back by
    // releaseBlocks below.
    BlkRef leaf{m_pStack->pBlock, m_pStack->pucBlk, m_pStack->ui32BlkAddr};
    // findEntry was already given the block address and offset outputs, so they are null here. For
    // an exact match the caller has the key, and it is not copied back.
    rc = finishPositioning(&leaf, m_pStack->uiCurOffset, pucKey, uiKeyBufSize, puiKeyLen,
                           puiDataLen, nullptr, nullptr, uiMatch != MATCH_EXACT);
    if (rc != TK_OK && rc != TK_ERR_EOF && rc != TK_ERR_BUFFER_OVERFLOW) {
      m_bSetupForRead = false;
    }
  }
  // The bytes are let go but the path's addresses stay, and btNextEntry and btPrevEntry go on from
  // them.
  releaseBlocks(false);
  releaseCurrBlock();
  return rc;
}

// No key is searched for, but btLocateEntry still reads *puiKeyLen as the incoming length, so it
// should hold a value when it is passed.
RCODE F_ToolkitBtree::btFirstEntry(TKBYTE *pucKey, TKUINT uiKeyBufSize, TKUINT *puiKeyLen,
                                   TKUINT *puiDataLen, TKUINT32 *pui32BlkAddr,
                                   TKUINT *puiOffsetIndex) {
  return btLocateEntry(pucKey, uiKeyBufSize, puiKeyLen, MATCH_FIRST, nullptr, puiDataLen,
                       pui32BlkAddr, puiOffsetIndex);
}

RCODE F_ToolkitBtree::btLastEntry(TKBYTE *pucKey, TKUINT uiKeyBufSize, TKUINT *puiKeyLen,
                                  TKUINT *puiDataLen, TKUINT32 *pui32BlkAddr,
                                  TKUINT *puiOffsetIndex) {
  RCODE rc = btLocateEntry(pucKey, uiKeyBufSize, puiKeyLen, MATCH_LAST, nullptr, puiDataLen,
                           pui32BlkAddr, puiOffsetIndex);
  // Running off the front while looking for the last entry is reported as TK_ERR_EOF, so callers
  // need not handle TK_ERR_BOF here.
  return rc == TK_ERR_BOF ? TK_ERR_EOF : rc;
}

// ---------------------------------------------------------------------------
// Stepping
// ---------------------------------------------------------------------------

// Ends a step: the entry the path reached becomes the current value, also
// when the step ended at either end of the tree. The path stays on it, so
// that the ordinal of the current key can be counted along it.
RCODE F_ToolkitBtree::finishStep(RCODE rc, TKBYTE *pucKey, TKUINT uiKeyBufSize, TKUINT *puiKeyLen,
                                 TKUINT *puiDataLen, TKUINT32 *pui32BlkAddr,
                                 TKUINT *puiOffsetIndex) {
  if (rc == TK_OK || rc == TK_ERR_EOF || rc == TK_ERR_BOF) {
    BlkRef leaf{m_pStack->pBlock, m_pStack->pucBlk, m_pStack->ui32BlkAddr};
    RCODE rc2 = leaf.pBlock ? TK_OK : BT_DAMAGE(m_pStack->ui32BlkAddr);
    if (rc2 == TK_OK) {
      // The key is returned only for a step that succeeded. At either end of the tree the position
      // is still set, but the key buffer is left alone.
      rc2 = finishPositioning(&leaf, m_pStack->uiCurOffset, pucKey, uiKeyBufSize, puiKeyLen,
                              puiDataLen, pui32BlkAddr, puiOffsetIndex, rc == TK_OK);
    }
    // After a good step the positioning result counts, including TK_ERR_EOF for the end marker.
    // After a step that hit an end, its own code is kept unless positioning failed.
    if (rc == TK_OK || rc2 != TK_OK) {
      rc = rc2;
    }
  }
  if (rc != TK_OK && rc != TK_ERR_EOF && rc != TK_ERR_BOF && rc != TK_ERR_BUFFER_OVERFLOW) {
    // The path may be anywhere: no position to step from.
    m_bSetupForRead = false;
    releaseBlocks(true);
  }
  releaseBlocks(false);
  releaseCurrBlock();
  return rc;
}

// Steps to the nearest entry that starts a value, so a value in several pieces is passed as one.
// Going back from B over A's first and second pieces stops on the second, sees no BTE_FIRST and
// goes on to the first.
template <bool bNext>
RCODE F_ToolkitBtree::stepEntry(TKBYTE *pucKey, TKUINT uiKeyBufSize, TKUINT *puiKeyLen,
                                TKUINT *puiDataLen, TKUINT32 *pui32BlkAddr,
                                TKUINT *puiOffsetIndex) {
  RCODE rc = checkOpen();
  if (rc != TK_OK) {
    return rc;
  }
  // The step starts from the path's entry, so it needs both a current value and a path that was
  // not reset.
  if (!m_bSetupForRead || m_bSetupForWrite || m_bSetupForReplace || !m_pStack) {
    return TK_ERR_BTREE_BAD_STATE;
  }
  F_BtChainGuard *pGuard = stepGuard(bNext ? 1 : -1);
  rc = stepPath(bNext, pGuard);
  // Pieces occur in leaves with data alone, so in other leaves a single step is enough.
  while (rc == TK_OK && btBlkType(m_pStack->pucBlk) == BLK_TYPE_BT_LEAF_DATA) {
    const TKBYTE *pucEntry;
    // Leaves the loop either with the error or with TK_OK on a first piece, and finishStep tells
    // the two apart by rc.
    if ((rc = stackEntry(m_pStack, m_pStack->uiCurOffset, &pucEntry)) != TK_OK ||
        (pucEntry[0] & BTE_FIRST)) {
      break;
    }
    rc = stepPath(bNext, pGuard);
  }
  return finishStep(rc, pucKey, uiKeyBufSize, puiKeyLen, puiDataLen, pui32BlkAddr, puiOffsetIndex);
}

RCODE F_ToolkitBtree::btNextEntry(TKBYTE *pucKey, TKUINT uiKeyBufSize, TKUINT *puiKeyLen,
                                  TKUINT *puiDataLen, TKUINT32 *pui32BlkAddr,
                                  TKUINT *puiOffsetIndex) {
  return stepEntry<true>(pucKey, uiKeyBufSize, puiKeyLen, puiDataLen, pui32BlkAddr, puiOffsetIndex);
}

RCODE F_ToolkitBtree::btPrevEntry(TKBYTE *pucKey, TKUINT uiKeyBufSize, TKUINT *puiKeyLen,
                                  TKUINT *puiDataLen, TKUINT32 *pui32BlkAddr,
                                  TKUINT *puiOffsetIndex) {
  return stepEntry<false>(pucKey, uiKeyBufSize, puiKeyLen, puiDataLen, pui32BlkAddr,
                          puiOffsetIndex);
}
