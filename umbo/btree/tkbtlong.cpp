// Toolkit B-tree long values: pieces cut to fit a block, data-only chains
// built, written over, cut and freed, values in pieces written over in
// place.
#include "umbo/btree/tkbtree.h"

// Only type-6 blocks are freed, each marked free first, so a chain that
// loops or leads into live blocks stops with TK_ERR_BTREE_ERROR instead of
// freeing a block twice.
RCODE F_ToolkitBtree::removeDOBlocks(TKUINT32 ui32Addr, TKUINT *puiFreed) {
  while (ui32Addr) {
    BlkRef ref;
    RCODE rc = getBlk(ui32Addr, &ref);
    if (rc != TK_OK) {
      return rc;
    }
    if (btBlkType(ref.pucBlk) != BLK_TYPE_DATA_ONLY) {
      releaseBlk(&ref);
      return BT_DAMAGE(ui32Addr);
    }
    TKUINT32 ui32Next = btNextBlk(ref.pucBlk);
    if ((rc = freeBlk(&ref)) != TK_OK) {
      return rc;
    }
    if (puiFreed) {
      (*puiFreed)++;
    }
    ui32Addr = ui32Next;
  }
  return TK_OK;
}

// A chain written for a value that never reached the tree goes back to the
// manager; a failure here leaves its blocks allocated.
void F_ToolkitBtree::dropUnlinkedChain() {
  releaseBlk(&m_doBlk);
  if (m_ui32DOFirstBlk && !m_bDOChainLinked) {
    (void)removeDOBlocks(m_ui32DOFirstBlk);
  }
  m_ui32DOFirstBlk = m_ui32DOCurBlk = 0;
  m_uiDOTotal = 0;
}

// A new empty data-only block after ui32PrevAddr (0 for a chain's first).
RCODE F_ToolkitBtree::newDataOnlyBlock(TKUINT32 ui32PrevAddr, BlkRef *pRef) {
  RCODE rc;
  if ((rc = createBlk(pRef, true)) != TK_OK) {
    return rc;
  }
  TKBYTE *pucBlk = pRef->pucBlk;
  btSetU32(pucBlk + BLK_PREV_OFFSET, ui32PrevAddr);
  pucBlk[BLK_TYPE_OFFSET] = BLK_TYPE_DATA_ONLY;
  btSetU16(pucBlk + BLK_BYTES_AVAIL_OFFSET, m_uiBlockSize - btDataOnlyHdrSize(pucBlk));
  return TK_OK;
}

RCODE F_ToolkitBtree::startDataOnlyChain() {
  RCODE rc;
  releaseBlk(&m_doBlk);
  if ((rc = newDataOnlyBlock(0, &m_doBlk)) != TK_OK) {
    return rc;
  }
  m_uiDOSpaceLeft = m_uiBlockSize - btDataOnlyHdrSize(m_doBlk.pucBlk);
  m_uiDOTotal = 0;
  m_ui32DOFirstBlk = m_ui32DOCurBlk = m_doBlk.ui32Addr;
  return TK_OK;
}

// Steps the path to the value's next piece, which must be there: the
// value has not ended yet.
RCODE F_ToolkitBtree::nextPieceOfValue(const TKBYTE *pucKey, TKUINT uiKeyLen, bool *pbLast,
                                       F_BtChainGuard *pGuard) {
  RCODE rc;
  if ((rc = stepPath(true, pGuard)) != TK_OK) {
    return rc == TK_ERR_EOF ? BT_DAMAGE(m_pStack->ui32BlkAddr) : rc;
  }
  return BT_CHECKED(btContinuesValue(m_pStack->pucBlk, m_uiBlockSize, m_pStack->uiCurOffset, pucKey,
                                     uiKeyLen, pbLast),
                    m_pStack->ui32BlkAddr);
}
