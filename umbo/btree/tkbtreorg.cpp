// Toolkit B-tree block reorganisation, the toolkit tree's side of it: a
// path level's block lent to the shared steps (umbo/btree/btsteps.h),
// packing a path block, growing a level. Splitting a block, shifting
// entries to a neighbour, merging thin blocks and deleting empty ones are
// the shared steps'.
#include "umbo/btree/tkbtree.h"

namespace {

void setHeap(TKBYTE *pucBlk, TKUINT uiHeap) {
  btSetU16(pucBlk + BT_HEAP_SIZE_OFFSET, uiHeap);
}
void setAvail(TKBYTE *pucBlk, TKUINT uiAvail) {
  btSetU16(pucBlk + BLK_BYTES_AVAIL_OFFSET, uiAvail);
}

} // namespace

// A path level lends its block (and its reference) to an operation on
// block references; returnStackBlk takes back what the operation left,
// which may be another handle and buffer.
F_ToolkitBtree::BlkRef F_ToolkitBtree::lendStackBlk(SearchLevel *pStack) {
  BlkRef ref;
  ref.pBlock = pStack->pBlock;
  ref.pucBlk = pStack->pucBlk;
  ref.ui32Addr = pStack->ui32BlkAddr;
  pStack->pBlock = nullptr;
  pStack->pucBlk = nullptr;
  pStack->pucOffsetArray = nullptr;
  return ref;
}

void F_ToolkitBtree::returnStackBlk(SearchLevel *pStack, BlkRef *pRef) {
  pStack->pBlock = pRef->pBlock;
  pStack->pucBlk = pRef->pucBlk;
  pStack->pucOffsetArray = pStack->pucBlk ? pStack->pucBlk + btArrayStart(pStack->pucBlk) : nullptr;
  *pRef = BlkRef();
}

RCODE F_ToolkitBtree::defragStack(SearchLevel *pStack) {
  RCODE rc;
  if ((rc = writableStackBlk(pStack)) != TK_OK) {
    return rc;
  }
  if ((rc = BT_CHECKED(btCheckEntries(pStack->pucBlk, m_uiBlockSize), btBlkAddr(pStack->pucBlk))) !=
      TK_OK) {
    return rc;
  }
  btPackImage(pStack->pucBlk, m_pucTempDefragBlk, m_uiBlockSize);
  return TK_OK;
}

// A new empty block like another of the tree: same level, type, logical
// file and header size; not root.
RCODE F_ToolkitBtree::newTreeBlock(const TKBYTE *pucLike, BlkRef *pRef) {
  RCODE rc;
  if ((rc = createBlk(pRef, true)) != TK_OK) {
    return rc;
  }
  TKBYTE *pucBlk = pRef->pucBlk;
  pucBlk[BLK_TYPE_OFFSET] = btBlkType(pucLike);
  pucBlk[BLK_FLAGS_OFFSET] = static_cast<TKBYTE>(pucLike[BLK_FLAGS_OFFSET] & BLK_FLAG_ENCRYPTED);
  btSetU16(pucBlk + BT_LF_NUM_OFFSET, btLfNum(pucLike));
  btSetU16(pucBlk + BT_KEY_COUNT_OFFSET, 0);
  pucBlk[BT_LEVEL_OFFSET] = static_cast<TKBYTE>(btLevel(pucLike));
  pucBlk[BT_FLAGS_OFFSET] = 0;
  TKUINT uiFree = m_uiBlockSize - btArrayStart(pucBlk);
  setHeap(pucBlk, uiFree);
  setAvail(pucBlk, uiFree);
  return TK_OK;
}

RCODE F_ToolkitBtree::createNewLevel() {
  RCODE rc;
  SearchLevel *pStack = m_pStack;
  TKUINT uiLevel = pStack->uiLevel;
  if (uiLevel >= BT_MAX_LEVELS - 1) {
    // The levels below have split already and their new blocks have no
    // parent entry: the caller marks the tree damaged.
    return TK_ERR_BTREE_FULL;
  }
  BlkRef fresh;
  if ((rc = newTreeBlock(pStack->pucBlk, &fresh)) != TK_OK) {
    return rc;
  }
  if ((rc = writableStackBlk(pStack)) != TK_OK) {
    releaseBlk(&fresh);
    return rc;
  }
  TKBYTE *pucRoot = pStack->pucBlk;
  TKBYTE *pucNew = fresh.pucBlk;
  TKUINT uiArrayStart = btArrayStart(pucRoot);
  // The new block takes the root's contents.
  memcpy(pucNew + BT_KEY_COUNT_OFFSET, pucRoot + BT_KEY_COUNT_OFFSET, 2);
  memcpy(pucNew + BT_HEAP_SIZE_OFFSET, pucRoot + BT_HEAP_SIZE_OFFSET, 2);
  memcpy(pucNew + BLK_BYTES_AVAIL_OFFSET, pucRoot + BLK_BYTES_AVAIL_OFFSET, 2);
  memcpy(pucNew + uiArrayStart, pucRoot + uiArrayStart, m_uiBlockSize - uiArrayStart);
  // The root becomes an empty non-leaf one level higher.
  btSetU16(pucRoot + BT_KEY_COUNT_OFFSET, 0);
  setHeap(pucRoot, m_uiBlockSize - uiArrayStart);
  setAvail(pucRoot, m_uiBlockSize - uiArrayStart);
  memset(pucRoot + uiArrayStart, 0, m_uiBlockSize - uiArrayStart);
  if (btIsLeafType(btBlkType(pucRoot))) {
    pucRoot[BLK_TYPE_OFFSET] = m_bCounts ? BLK_TYPE_BT_NON_LEAF_COUNTS : BLK_TYPE_BT_NON_LEAF;
  }
  pucRoot[BT_LEVEL_OFFSET] = static_cast<TKBYTE>(uiLevel + 1);

  SearchLevel *pRootStack = &m_Stack[uiLevel + 1];
  if (pRootStack->pBlock) {
    pRootStack->pBlock->Release();
  }
  *pRootStack = *pStack;
  pRootStack->uiLevel = uiLevel + 1;
  pRootStack->uiCurOffset = 0;
  pStack->pBlock = nullptr;
  takeStackBlk(pStack, &fresh);

  // The root's only entry: the end marker leading to the new block.
  TKUINT uiCount = 0;
  if (m_bCounts && (rc = BT_CHECKED(btCountKeys(pStack->pucBlk, m_uiBlockSize, &uiCount),
                                    btBlkAddr(pStack->pucBlk))) != TK_OK) {
    return rc;
  }
  TKUINT uiSize = 0;
  if ((rc = btBuildEntry(btBlkType(pucRoot), 0, nullptr, 0, nullptr, 0, 0, pStack->ui32BlkAddr,
                         static_cast<TKUINT32>(uiCount), m_pucTempBlk, m_uiBlockSize, &uiSize)) !=
      TK_OK) {
    return rc;
  }
  if ((rc = BT_CHECKED(
           btImgInsert(pucRoot, m_uiBlockSize, 0, m_pucTempBlk, uiSize, m_pucTempDefragBlk),
           btBlkAddr(pucRoot))) != TK_OK) {
    return rc;
  }
  m_uiStackLevels++;
  m_uiRootLevel++;
  return TK_OK;
}
