// Toolkit B-tree: the object, its blocks, the search and key stepping.
#include "umbo/btree/btree.h"

namespace {

// The format's fields are 16 bits wide: a larger block could not be
// described, a much smaller one not hold the extended header and an entry.
constexpr TKUINT kMinBlockSize = 64;
constexpr TKUINT kMaxBlockSize = 65536;
// The pool's block size while the tree is closed.
constexpr TKUINT kClosedPoolBlockSize = 4096;

} // namespace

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
  memset(m_Stack, 0, sizeof(m_Stack));
  m_pBlockMgr->AddRef();
}

F_ToolkitBtree::~F_ToolkitBtree() {
  btClose();
  m_pBlockMgr->Release();
  m_pool.poolFree();
}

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

RCODE F_ToolkitBtree::getBlk(TKUINT32 ui32Addr, BlkRef *pRef) {
  IF_Block *pBlock = nullptr;
  TKBYTE *pucBlk = nullptr;
  RCODE rc = m_pBlockMgr->getBlock(ui32Addr, &pBlock, &pucBlk);
  if (rc != TK_OK) {
    return rc;
  }
  if (!pBlock || !pucBlk) {
    if (pBlock) {
      pBlock->Release();
    }
    return TK_ERR_BTREE_ERROR;
  }
  pRef->pBlock = pBlock;
  pRef->pucBlk = pucBlk;
  pRef->ui32Addr = ui32Addr;
  return TK_OK;
}

RCODE F_ToolkitBtree::getTreeBlock(TKUINT32 ui32Addr, BlkRef *pRef) {
  RCODE rc = getBlk(ui32Addr, pRef);
  if (rc != TK_OK) {
    return rc;
  }
  if ((rc = btCheckBlkHdr(pRef->pucBlk, m_uiBlockSize)) != TK_OK) {
    releaseBlk(pRef);
  }
  return rc;
}

void F_ToolkitBtree::releaseBlk(BlkRef *pRef) {
  if (pRef->pBlock) {
    pRef->pBlock->Release();
  }
  pRef->pBlock = nullptr;
  pRef->pucBlk = nullptr;
  pRef->ui32Addr = 0;
}

RCODE F_ToolkitBtree::prepBlk(BlkRef *pRef) {
  if (!pRef->pBlock) {
    return TK_ERR_BTREE_ERROR;
  }
  m_uiTreeChanges++;
  RCODE rc = m_pBlockMgr->prepareForUpdate(&pRef->pBlock, &pRef->pucBlk);
  if (rc == TK_OK && (!pRef->pBlock || !pRef->pucBlk)) {
    rc = TK_ERR_BTREE_ERROR;
  }
  return rc;
}

RCODE F_ToolkitBtree::writableStackBlk(SearchLevel *pStack) {
  if (!pStack->pBlock) {
    return TK_ERR_BTREE_ERROR;
  }
  m_uiTreeChanges++;
  RCODE rc = m_pBlockMgr->prepareForUpdate(&pStack->pBlock, &pStack->pucBlk);
  if (rc == TK_OK && (!pStack->pBlock || !pStack->pucBlk)) {
    rc = TK_ERR_BTREE_ERROR;
  }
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
    return TK_ERR_BTREE_ERROR;
  }
  if (bTreeChange) {
    m_uiTreeChanges++;
  }
  btSetU32(pucBlk + BLK_ADDR_OFFSET, ui32Addr);
  btSetU32(pucBlk + BLK_PREV_OFFSET, 0);
  btSetU32(pucBlk + BLK_NEXT_OFFSET, 0);
  btSetU16(pucBlk + BLK_BYTES_AVAIL_OFFSET, 0);
  pucBlk[BLK_FLAGS_OFFSET] = 0;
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
  if (m_bDamaged) {
    return TK_ERR_BTREE_ERROR;
  }
  return m_bOpened ? TK_OK : TK_ERR_BTREE_BAD_STATE;
}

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
  m_pool.poolFree();
  m_pool.setBlockSize(uiBlockSize);
  void *pvReplace = nullptr;
  if ((rc = m_pool.poolAlloc(BT_MAX_LEVELS * sizeof(ReplaceRecord), &pvReplace)) != TK_OK) {
    m_pool.setBlockSize(kClosedPoolBlockSize);
    return rc;
  }
  m_pReplaceStruct = static_cast<ReplaceRecord *>(pvReplace);
  m_uiBlockSize = uiBlockSize;
  m_uiDefragThreshold = uiBlockSize / 20;
  m_uiOverflowThreshold = uiBlockSize * 8 / 5;
  m_ui32RootBlkAddr = ui32RootBlkAddr;
  m_bCounts = bCounts != 0;
  m_bData = bData != 0;
  m_pCompare = pCompare;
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
  TKUINT uiAvail = uiBlockSize - 2 - uiEntrySize - uiArrayStart;
  btSetU16(pucBlk + BT_HEAP_SIZE_OFFSET, uiAvail);
  btSetU16(pucBlk + BLK_BYTES_AVAIL_OFFSET, uiAvail);
  releaseBlk(&root);
  *pui32RootBlkAddr = m_ui32RootBlkAddr;
  return TK_OK;
}

void F_ToolkitBtree::btClose() {
  if (!m_bOpened) {
    return;
  }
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
  m_pReplaceStruct = nullptr;
  m_pReplaceInfo = nullptr;
  m_uiReplaceLevels = 0;
  m_ui32RootBlkAddr = 0;
  m_bSetupForRead = m_bSetupForWrite = m_bSetupForReplace = false;
  m_bOpened = false;
}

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
    m_pStack = nullptr;
  }
}

void F_ToolkitBtree::releaseCurrBlock() {
  releaseBlk(&m_curBlk);
}

// ---------------------------------------------------------------------------
// Search
// ---------------------------------------------------------------------------

// Reads a block into the path at its own level. A block whose level does
// not fit the path (not one below its parent) is damage.
RCODE F_ToolkitBtree::loadLevel(TKUINT32 ui32BlkAddr, SearchLevel **ppStack) {
  BlkRef ref;
  RCODE rc = getTreeBlock(ui32BlkAddr, &ref);
  if (rc != TK_OK) {
    return rc;
  }
  TKUINT uiLevel = btLevel(ref.pucBlk);
  if (*ppStack && (*ppStack)->uiLevel != uiLevel + 1) {
    releaseBlk(&ref);
    return TK_ERR_BTREE_ERROR;
  }
  SearchLevel *pStack = &m_Stack[uiLevel];
  takeStackBlk(pStack, &ref);
  pStack->uiLevel = uiLevel;
  pStack->uiCurOffset = 0;
  *ppStack = pStack;
  return TK_OK;
}

RCODE F_ToolkitBtree::stackEntry(SearchLevel *pStack, TKUINT uiIndex, const TKBYTE **ppucEntry) {
  if (!pStack->pucBlk) {
    return TK_ERR_BTREE_ERROR;
  }
  return btGetCheckedEntry(pStack->pucBlk, m_uiBlockSize, uiIndex, ppucEntry);
}

// Whether entry i holds the search key (an empty entry key never does).
RCODE F_ToolkitBtree::entryEqualsKey(SearchLevel *pStack, TKUINT uiIndex, bool *pbEqual) {
  const TKBYTE *pucKey;
  TKUINT uiKeyLen;
  RCODE rc = stackEntryKey(pStack, uiIndex, &pucKey, &uiKeyLen);
  *pbEqual = false;
  if (rc != TK_OK || !uiKeyLen) {
    return rc;
  }
  TKINT iCmp;
  if ((rc = compareKeys(pucKey, uiKeyLen, pStack->pucKeyBuf, pStack->uiKeyLen, &iCmp)) == TK_OK) {
    *pbEqual = iCmp == 0;
  }
  return rc;
}

RCODE F_ToolkitBtree::scanBlock(SearchLevel *pStack, TKUINT uiMatch) {
  RCODE rc = TK_OK;
  TKUINT uiKeyCount = btKeyCount(pStack->pucBlk);
  TKBYTE ucType = btBlkType(pStack->pucBlk);
  const TKBYTE *pucKey;
  TKUINT uiKeyLen;
  TKINT iCmp;
  if (!uiKeyCount) {
    return TK_ERR_BOF;
  }
  if (uiMatch == MATCH_FIRST) {
    pStack->uiCurOffset = 0;
    return TK_OK;
  }
  if (uiMatch == MATCH_LAST || !pStack->uiKeyLen) {
    pStack->uiCurOffset = uiKeyCount - 1;
    return TK_OK;
  }

  // Entry 0 at or after the key (an empty key sorts after every key).
  if ((rc = stackEntryKey(pStack, 0, &pucKey, &uiKeyLen)) != TK_OK) {
    return rc;
  }
  iCmp = 1;
  if (uiKeyLen &&
      (rc = compareKeys(pucKey, uiKeyLen, pStack->pucKeyBuf, pStack->uiKeyLen, &iCmp)) != TK_OK) {
    return rc;
  }
  if (iCmp >= 0) {
    pStack->uiCurOffset = 0;
    rc = (iCmp == 0 || uiMatch != MATCH_EXACT) ? TK_OK : TK_ERR_NOT_FOUND;
    goto Matched;
  }

  // The last entry.
  if ((rc = stackEntryKey(pStack, uiKeyCount - 1, &pucKey, &uiKeyLen)) != TK_OK) {
    return rc;
  }
  iCmp = 1;
  if (uiKeyLen &&
      (rc = compareKeys(pucKey, uiKeyLen, pStack->pucKeyBuf, pStack->uiKeyLen, &iCmp)) != TK_OK) {
    return rc;
  }
  if (iCmp <= 0) {
    pStack->uiCurOffset = uiKeyCount - 1;
    rc = (iCmp == 0 || uiMatch == MATCH_INCL) ? TK_OK : TK_ERR_NOT_FOUND;
    goto Matched;
  }

  {
    TKUINT uiLow = uiKeyCount > 1 ? 1 : 0;
    TKUINT uiHigh = uiKeyCount - 1;
    bool bFound = false;
    while (uiLow != uiHigh) {
      TKUINT uiMid = (uiLow + uiHigh) / 2;
      if ((rc = stackEntryKey(pStack, uiMid, &pucKey, &uiKeyLen)) != TK_OK) {
        return rc;
      }
      iCmp = 1;
      if (uiKeyLen && (rc = compareKeys(pucKey, uiKeyLen, pStack->pucKeyBuf, pStack->uiKeyLen,
                                        &iCmp)) != TK_OK) {
        return rc;
      }
      if (iCmp > 0) {
        uiHigh = uiMid;
      } else if (iCmp == 0) {
        uiLow = uiMid;
        bFound = true;
        break;
      } else {
        uiLow = uiMid + 1;
      }
    }
    pStack->uiCurOffset = uiLow;
    rc = (bFound || uiMatch != MATCH_EXACT) ? TK_OK : TK_ERR_NOT_FOUND;
  }

Matched:
  if (uiMatch == MATCH_EXCL) {
    if (!btIsLeafType(ucType)) {
      return rc;
    }
    // Past every entry of the key, into the next leaves when the key's
    // pieces reach there.
    F_BtChainGuard guard;
    for (;;) {
      bool bEqual;
      RCODE rc2 = entryEqualsKey(pStack, pStack->uiCurOffset, &bEqual);
      if (rc2 != TK_OK) {
        return rc2;
      }
      if (!bEqual) {
        break;
      }
      if (pStack->uiCurOffset + 1 < btKeyCount(pStack->pucBlk)) {
        pStack->uiCurOffset++;
      } else {
        SearchLevel *pSaved = m_pStack;
        m_pStack = pStack;
        rc2 = stepPath(true, &guard);
        m_pStack = pSaved;
        if (rc2 != TK_OK) {
          return rc2;
        }
        rc = TK_OK;
      }
    }
    if (pStack->uiCurOffset + 1 == btKeyCount(pStack->pucBlk) && !btNextBlk(pStack->pucBlk)) {
      rc = TK_ERR_EOF;
    }
    return rc;
  }

  // Back to the first entry of this key within the block.
  for (;;) {
    bool bEqual;
    if (!pStack->uiCurOffset) {
      break;
    }
    RCODE rc2 = entryEqualsKey(pStack, pStack->uiCurOffset, &bEqual);
    if (rc2 != TK_OK) {
      return rc2;
    }
    if (!bEqual) {
      break;
    }
    if ((rc2 = entryEqualsKey(pStack, pStack->uiCurOffset - 1, &bEqual)) != TK_OK) {
      return rc2;
    }
    if (!bEqual) {
      break;
    }
    pStack->uiCurOffset--;
  }
  return rc;
}

// Steps the path's current level one entry forward, moving to the next
// block of the level (and the levels above along) at a block's end. With
// pNext the current level moves to that block (the caller's reference is
// taken over) and the levels above step. TK_ERR_EOF when the level stepped
// is at its last entry (the path is unchanged). A neighbour that does not
// name the block just left, or lies at another level, is damage (a
// looping chain would never end), and so is a parent that cannot follow a
// child that moved.
RCODE F_ToolkitBtree::moveStackToNext(BlkRef *pNext) {
  SearchLevel *pStack = m_pStack;
  bool bMoved = false;
  RCODE rc;
  if (pNext) {
    TKBYTE *pucBlk = pNext->pucBlk;
    if (!pStack->pucBlk || btNextBlk(pStack->pucBlk) != pNext->ui32Addr ||
        pNext->ui32Addr == pStack->ui32BlkAddr || btLevel(pucBlk) != pStack->uiLevel) {
      releaseBlk(pNext);
      return TK_ERR_BTREE_ERROR;
    }
    takeStackBlk(pStack, pNext);
    pStack->uiCurOffset = 0;
    pStack++;
    bMoved = true;
  }
  for (; pStack < m_Stack + BT_MAX_LEVELS; pStack++) {
    if (!pStack->ui32BlkAddr) {
      // Above the part of the path that a hinted search filled.
      return TK_OK;
    }
    if (!pStack->pBlock) {
      BlkRef ref;
      if ((rc = getTreeBlock(pStack->ui32BlkAddr, &ref)) != TK_OK) {
        return rc;
      }
      if (btLevel(ref.pucBlk) != pStack->uiLevel) {
        releaseBlk(&ref);
        return TK_ERR_BTREE_ERROR;
      }
      takeStackBlk(pStack, &ref);
    }
    if (pStack->uiCurOffset + 1 < btKeyCount(pStack->pucBlk)) {
      pStack->uiCurOffset++;
      return TK_OK;
    }
    TKUINT32 ui32Next = btNextBlk(pStack->pucBlk);
    if ((btTreeFlags(pStack->pucBlk) & BT_FLAG_ROOT) || !ui32Next) {
      return bMoved ? TK_ERR_BTREE_ERROR : TK_ERR_EOF;
    }
    if (ui32Next == pStack->ui32BlkAddr) {
      return TK_ERR_BTREE_ERROR;
    }
    BlkRef next;
    if ((rc = getTreeBlock(ui32Next, &next)) != TK_OK) {
      return rc;
    }
    if (btLevel(next.pucBlk) != pStack->uiLevel || !btKeyCount(next.pucBlk) ||
        btPrevBlk(next.pucBlk) != pStack->ui32BlkAddr) {
      releaseBlk(&next);
      return TK_ERR_BTREE_ERROR;
    }
    takeStackBlk(pStack, &next);
    pStack->uiCurOffset = 0;
    bMoved = true;
  }
  return TK_OK;
}

// The mirror of moveStackToNext: TK_ERR_BOF at the level's first entry.
RCODE F_ToolkitBtree::moveStackToPrev(BlkRef *pPrev) {
  SearchLevel *pStack = m_pStack;
  bool bMoved = false;
  RCODE rc;
  if (pPrev) {
    TKBYTE *pucBlk = pPrev->pucBlk;
    if (!pStack->pucBlk || btPrevBlk(pStack->pucBlk) != pPrev->ui32Addr ||
        pPrev->ui32Addr == pStack->ui32BlkAddr || btLevel(pucBlk) != pStack->uiLevel ||
        !btKeyCount(pucBlk)) {
      releaseBlk(pPrev);
      return TK_ERR_BTREE_ERROR;
    }
    takeStackBlk(pStack, pPrev);
    pStack->uiCurOffset = btKeyCount(pStack->pucBlk) - 1;
    pStack++;
    bMoved = true;
  }
  for (; pStack < m_Stack + BT_MAX_LEVELS; pStack++) {
    if (!pStack->ui32BlkAddr) {
      return TK_OK;
    }
    if (!pStack->pBlock) {
      BlkRef ref;
      if ((rc = getTreeBlock(pStack->ui32BlkAddr, &ref)) != TK_OK) {
        return rc;
      }
      if (btLevel(ref.pucBlk) != pStack->uiLevel) {
        releaseBlk(&ref);
        return TK_ERR_BTREE_ERROR;
      }
      takeStackBlk(pStack, &ref);
    }
    if (pStack->uiCurOffset > 0) {
      if (pStack->uiCurOffset > btKeyCount(pStack->pucBlk)) {
        return TK_ERR_BTREE_ERROR;
      }
      pStack->uiCurOffset--;
      return TK_OK;
    }
    TKUINT32 ui32Prev = btPrevBlk(pStack->pucBlk);
    if ((btTreeFlags(pStack->pucBlk) & BT_FLAG_ROOT) || !ui32Prev) {
      return bMoved ? TK_ERR_BTREE_ERROR : TK_ERR_BOF;
    }
    if (ui32Prev == pStack->ui32BlkAddr) {
      return TK_ERR_BTREE_ERROR;
    }
    BlkRef prev;
    if ((rc = getTreeBlock(ui32Prev, &prev)) != TK_OK) {
      return rc;
    }
    if (btLevel(prev.pucBlk) != pStack->uiLevel || !btKeyCount(prev.pucBlk) ||
        btNextBlk(prev.pucBlk) != pStack->ui32BlkAddr) {
      releaseBlk(&prev);
      return TK_ERR_BTREE_ERROR;
    }
    takeStackBlk(pStack, &prev);
    pStack->uiCurOffset = btKeyCount(pStack->pucBlk) - 1;
    bMoved = true;
  }
  return TK_OK;
}

F_BtChainGuard *F_ToolkitBtree::stepGuard(TKINT iDir) {
  if (m_iStepDir != iDir) {
    m_stepGuard.reset();
    m_iStepDir = iDir;
  }
  return &m_stepGuard;
}

// One step of a walk along the path's current level. The guard sees every
// block the walk stands on, so that a level whose links loop ends the walk.
RCODE F_ToolkitBtree::stepPath(bool bForward, F_BtChainGuard *pGuard) {
  if (pGuard->at(m_pStack->ui32BlkAddr)) {
    return TK_ERR_BTREE_ERROR;
  }
  RCODE rc = bForward ? moveStackToNext(nullptr) : moveStackToPrev(nullptr);
  if (rc == TK_OK && pGuard->at(m_pStack->ui32BlkAddr)) {
    rc = TK_ERR_BTREE_ERROR;
  }
  return rc;
}

// A hint is taken only when the key lies within the hinted leaf: not
// before its first entry (unless it is the level's first block) and not
// after its last. Otherwise the search goes down from the root.
RCODE F_ToolkitBtree::findInBlock(const TKBYTE *pucKey, TKUINT uiKeyLen, TKUINT uiMatch,
                                  TKUINT *puiPosition, TKUINT32 *pui32BlkAddr,
                                  TKUINT *puiOffsetIndex) {
  BlkRef ref;
  RCODE rc = getTreeBlock(*pui32BlkAddr, &ref);
  if (rc != TK_OK) {
    return rc;
  }
  TKBYTE *pucBlk = ref.pucBlk;
  if (btLevel(pucBlk) != 0 || !btIsLeafType(btBlkType(pucBlk)) ||
      (m_bData != (btBlkType(pucBlk) == BLK_TYPE_BT_LEAF_DATA))) {
    releaseBlk(&ref);
    return TK_ERR_NOT_FOUND;
  }
  SearchLevel *pStack = &m_Stack[0];
  takeStackBlk(pStack, &ref);
  pStack->uiLevel = 0;
  pStack->uiCurOffset = 0;
  pStack->pucKeyBuf = pucKey;
  pStack->uiKeyLen = uiKeyLen;
  m_uiStackLevels = 1;
  m_uiRootLevel = 0;
  m_pStack = pStack;
  TKUINT uiKeyCount = btKeyCount(pucBlk);
  bool bDirect = false;
  if (puiOffsetIndex && *puiOffsetIndex < uiKeyCount) {
    const TKBYTE *pucEntryKey;
    TKUINT uiEntryKeyLen;
    if ((rc = stackEntryKey(pStack, *puiOffsetIndex, &pucEntryKey, &uiEntryKeyLen)) != TK_OK) {
      return rc;
    }
    if (uiEntryKeyLen == uiKeyLen && uiKeyLen && !memcmp(pucEntryKey, pucKey, uiKeyLen) &&
        uiMatch != MATCH_EXCL) {
      pStack->uiCurOffset = *puiOffsetIndex;
      bDirect = true;
    }
  }
  if (!bDirect) {
    if (!uiKeyCount) {
      return TK_ERR_NOT_FOUND;
    }
    const TKBYTE *pucEntryKey;
    TKUINT uiEntryKeyLen;
    TKINT iCmp;
    if ((rc = stackEntryKey(pStack, 0, &pucEntryKey, &uiEntryKeyLen)) != TK_OK) {
      return rc;
    }
    if (btPrevBlk(pucBlk)) {
      // A leaf holding only the end marker says nothing of where it begins.
      if (!uiEntryKeyLen) {
        return TK_ERR_NOT_FOUND;
      }
      if ((rc = compareKeys(pucEntryKey, uiEntryKeyLen, pucKey, uiKeyLen, &iCmp)) != TK_OK) {
        return rc;
      }
      if (iCmp > 0) {
        return TK_ERR_NOT_FOUND;
      }
    }
    if ((rc = stackEntryKey(pStack, uiKeyCount - 1, &pucEntryKey, &uiEntryKeyLen)) != TK_OK) {
      return rc;
    }
    if (uiEntryKeyLen) {
      if ((rc = compareKeys(pucEntryKey, uiEntryKeyLen, pucKey, uiKeyLen, &iCmp)) != TK_OK) {
        return rc;
      }
      if (iCmp < 0 || (iCmp == 0 && uiMatch == MATCH_EXCL)) {
        return TK_ERR_NOT_FOUND;
      }
    }
    if ((rc = scanBlock(pStack, uiMatch)) != TK_OK) {
      return rc;
    }
  }
  if (btBlkType(pStack->pucBlk) == BLK_TYPE_BT_LEAF_DATA) {
    // Back to the value's first piece, which may lie in an earlier leaf.
    F_BtChainGuard guard;
    for (;;) {
      const TKBYTE *pucEntry;
      if ((rc = stackEntry(pStack, pStack->uiCurOffset, &pucEntry)) != TK_OK) {
        return rc;
      }
      if (pucEntry[0] & BTE_FIRST) {
        break;
      }
      if ((rc = stepPath(false, &guard)) != TK_OK) {
        return rc == TK_ERR_BOF ? TK_ERR_BTREE_ERROR : rc;
      }
    }
  }
  *pui32BlkAddr = pStack->ui32BlkAddr;
  if (puiOffsetIndex) {
    *puiOffsetIndex = pStack->uiCurOffset;
  }
  if (m_bCounts && puiPosition) {
    *puiPosition = pStack->uiCurOffset;
  }
  m_bStackSetup = true;
  return TK_OK;
}

// Searches for a key from the root (or in a hinted leaf) and leaves the
// path on the entry found. The path is valid (m_bStackSetup) only when the
// search got down to its stop level: a TK_ERR_NOT_FOUND from a block the
// manager could not deliver leaves it invalid.
RCODE F_ToolkitBtree::findEntry(const TKBYTE *pucKey, TKUINT uiKeyLen, TKUINT uiMatch,
                                TKUINT *puiPosition, TKUINT32 *pui32BlkAddr,
                                TKUINT *puiOffsetIndex) {
  RCODE rc;
  SearchLevel *pStack = nullptr;
  TKUINT32 ui32BlkAddr;
  releaseBlocks(true);
  if (uiMatch == MATCH_FIRST || uiMatch == MATCH_LAST) {
    uiKeyLen = 0;
  } else if (uiKeyLen > BT_MAX_KEY_SIZE) {
    return TK_ERR_KEY_TOO_LARGE;
  }
  if (pui32BlkAddr && *pui32BlkAddr && uiMatch != MATCH_FIRST && uiMatch != MATCH_LAST &&
      uiKeyLen) {
    TKUINT32 ui32Hint = *pui32BlkAddr;
    TKUINT uiHintIndex = puiOffsetIndex ? *puiOffsetIndex : 0;
    if (findInBlock(pucKey, uiKeyLen, uiMatch, puiPosition, pui32BlkAddr, puiOffsetIndex) ==
        TK_OK) {
      return TK_OK;
    }
    releaseBlocks(true);
    *pui32BlkAddr = ui32Hint;
    if (puiOffsetIndex) {
      *puiOffsetIndex = uiHintIndex;
    }
  }

  ui32BlkAddr = m_ui32RootBlkAddr;
  for (;;) {
    if ((rc = loadLevel(ui32BlkAddr, &pStack)) != TK_OK) {
      goto Exit;
    }
    if (!m_uiStackLevels) {
      m_uiRootLevel = pStack->uiLevel;
    }
    m_uiStackLevels++;
    pStack->pucKeyBuf = pucKey;
    pStack->uiKeyLen = uiKeyLen;
    rc = scanBlock(pStack, uiMatch);
    if (rc != TK_OK && rc != TK_ERR_NOT_FOUND && rc != TK_ERR_EOF) {
      goto Exit;
    }
    if (btIsLeafType(btBlkType(pStack->pucBlk)) || m_uiStackLevels - 1 >= m_uiSearchLevel) {
      break;
    }
    const TKBYTE *pucEntry;
    RCODE rc2 = stackEntry(pStack, pStack->uiCurOffset, &pucEntry);
    if (rc2 != TK_OK) {
      rc = rc2;
      goto Exit;
    }
    ui32BlkAddr = btChildBlkAddr(pucEntry);
  }
  m_pStack = pStack;
  if (btIsLeafType(btBlkType(pStack->pucBlk)) &&
      (m_bData != (btBlkType(pStack->pucBlk) == BLK_TYPE_BT_LEAF_DATA))) {
    // Leaves of the other kind than the tree was opened for.
    rc = TK_ERR_BTREE_ERROR;
    goto Exit;
  }

  if (uiMatch == MATCH_LAST) {
    F_BtChainGuard guard;
    RCODE rc2 = stepPath(false, &guard);
    while (rc2 == TK_OK && btBlkType(m_pStack->pucBlk) == BLK_TYPE_BT_LEAF_DATA) {
      const TKBYTE *pucEntry;
      if ((rc2 = stackEntry(m_pStack, m_pStack->uiCurOffset, &pucEntry)) != TK_OK ||
          (pucEntry[0] & BTE_FIRST)) {
        break;
      }
      rc2 = stepPath(false, &guard);
    }
    if (rc2 != TK_OK) {
      rc = rc2;
      goto Exit;
    }
  }
  if (m_bCounts && puiPosition) {
    RCODE rc2 = pathPosition(puiPosition);
    if (rc2 != TK_OK) {
      rc = rc2;
      goto Exit;
    }
  }
  if (pui32BlkAddr) {
    *pui32BlkAddr = m_pStack->ui32BlkAddr;
  }
  if (puiOffsetIndex) {
    *puiOffsetIndex = m_pStack->uiCurOffset;
  }
  m_bStackSetup = true;
  return rc;
Exit:
  releaseBlocks(true);
  return rc;
}

// The ordinal of the path's current entry: the counts left of the path at
// every level from the root down, the leaf adding its entry index.
RCODE F_ToolkitBtree::pathPosition(TKUINT *puiPosition) {
  TKUINT uiPosition = 0;
  for (TKUINT uiLevel = m_pStack->uiLevel; uiLevel <= m_uiRootLevel && uiLevel < BT_MAX_LEVELS;
       uiLevel++) {
    SearchLevel *pStack = &m_Stack[uiLevel];
    RCODE rc;
    if (!pStack->ui32BlkAddr) {
      break;
    }
    if (!pStack->pBlock) {
      BlkRef ref;
      if ((rc = getTreeBlock(pStack->ui32BlkAddr, &ref)) != TK_OK) {
        return rc;
      }
      takeStackBlk(pStack, &ref);
    }
    TKUINT uiCount;
    if ((rc = countRangeOfKeys(pStack->pucBlk, 0, pStack->uiCurOffset, &uiCount)) != TK_OK) {
      return rc;
    }
    uiPosition += uiCount;
  }
  *puiPosition = uiPosition;
  return TK_OK;
}

RCODE F_ToolkitBtree::setReturnKey(const TKBYTE *pucEntry, TKUINT uiBlkType, TKBYTE *pucKey,
                                   TKUINT *puiKeyLen, TKUINT uiKeyBufSize) {
  const TKBYTE *pucEntryKey;
  TKUINT uiKeyLen = btEntryKeyLength(pucEntry, uiBlkType, &pucEntryKey);
  if (!uiKeyLen) {
    return TK_ERR_EOF;
  }
  if (uiKeyLen > uiKeyBufSize || !pucKey) {
    return TK_ERR_BUFFER_OVERFLOW;
  }
  memcpy(pucKey, pucEntryKey, uiKeyLen);
  if (puiKeyLen) {
    *puiKeyLen = uiKeyLen;
  }
  return TK_OK;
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
  RCODE rc = btGetCheckedEntry(pBlk->pucBlk, m_uiBlockSize, uiIndex, &pucEntry);
  if (rc != TK_OK) {
    return rc;
  }
  if (!btIsLeafType(btBlkType(pBlk->pucBlk))) {
    return TK_ERR_BTREE_ERROR;
  }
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
  m_bSetupForRead = true;
  if (bReturnKey) {
    rc = setReturnKey(pucEntry, btBlkType(pBlk->pucBlk), pucKey, puiKeyLen, uiKeyBufSize);
  }
  return rc;
}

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
  m_bSetupForRead = false;
  m_iStepDir = 0;
  releaseCurrBlock();
  TKUINT uiKeyLen = puiKeyLen ? *puiKeyLen : 0;
  for (TKUINT uiLoop = 0; uiLoop < BT_MAX_LEVELS; uiLoop++) {
    m_Stack[uiLoop].uiKeyBufSize = uiKeyBufSize;
  }
  if ((rc = findEntry(pucKey, uiKeyLen, uiMatch, puiPosition, pui32BlkAddr, puiOffsetIndex)) ==
      TK_OK) {
    BlkRef leaf{m_pStack->pBlock, m_pStack->pucBlk, m_pStack->ui32BlkAddr};
    rc = finishPositioning(&leaf, m_pStack->uiCurOffset, pucKey, uiKeyBufSize, puiKeyLen,
                           puiDataLen, nullptr, nullptr, uiMatch != MATCH_EXACT);
    if (rc != TK_OK && rc != TK_ERR_EOF && rc != TK_ERR_BUFFER_OVERFLOW) {
      m_bSetupForRead = false;
    }
  }
  releaseBlocks(false);
  releaseCurrBlock();
  return rc;
}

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
    RCODE rc2 = leaf.pBlock ? TK_OK : TK_ERR_BTREE_ERROR;
    if (rc2 == TK_OK) {
      rc2 = finishPositioning(&leaf, m_pStack->uiCurOffset, pucKey, uiKeyBufSize, puiKeyLen,
                              puiDataLen, pui32BlkAddr, puiOffsetIndex, rc == TK_OK);
    }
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

RCODE F_ToolkitBtree::btNextEntry(TKBYTE *pucKey, TKUINT uiKeyBufSize, TKUINT *puiKeyLen,
                                  TKUINT *puiDataLen, TKUINT32 *pui32BlkAddr,
                                  TKUINT *puiOffsetIndex) {
  RCODE rc = checkOpen();
  if (rc != TK_OK) {
    return rc;
  }
  if (!m_bSetupForRead || m_bSetupForWrite || m_bSetupForReplace || !m_pStack) {
    return TK_ERR_BTREE_BAD_STATE;
  }
  // From the current value's first entry, past its further pieces.
  F_BtChainGuard *pGuard = stepGuard(1);
  rc = stepPath(true, pGuard);
  while (rc == TK_OK && btBlkType(m_pStack->pucBlk) == BLK_TYPE_BT_LEAF_DATA) {
    const TKBYTE *pucEntry;
    if ((rc = stackEntry(m_pStack, m_pStack->uiCurOffset, &pucEntry)) != TK_OK ||
        (pucEntry[0] & BTE_FIRST)) {
      break;
    }
    rc = stepPath(true, pGuard);
  }
  return finishStep(rc, pucKey, uiKeyBufSize, puiKeyLen, puiDataLen, pui32BlkAddr, puiOffsetIndex);
}

RCODE F_ToolkitBtree::btPrevEntry(TKBYTE *pucKey, TKUINT uiKeyBufSize, TKUINT *puiKeyLen,
                                  TKUINT *puiDataLen, TKUINT32 *pui32BlkAddr,
                                  TKUINT *puiOffsetIndex) {
  RCODE rc = checkOpen();
  if (rc != TK_OK) {
    return rc;
  }
  if (!m_bSetupForRead || m_bSetupForWrite || m_bSetupForReplace || !m_pStack) {
    return TK_ERR_BTREE_BAD_STATE;
  }
  F_BtChainGuard *pGuard = stepGuard(-1);
  rc = stepPath(false, pGuard);
  while (rc == TK_OK && btBlkType(m_pStack->pucBlk) == BLK_TYPE_BT_LEAF_DATA) {
    const TKBYTE *pucEntry;
    if ((rc = stackEntry(m_pStack, m_pStack->uiCurOffset, &pucEntry)) != TK_OK ||
        (pucEntry[0] & BTE_FIRST)) {
      break;
    }
    rc = stepPath(false, pGuard);
  }
  return finishStep(rc, pucKey, uiKeyBufSize, puiKeyLen, puiDataLen, pui32BlkAddr, puiOffsetIndex);
}
