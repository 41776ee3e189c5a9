// Toolkit B-tree long values: pieces cut to fit a block, data-only chains
// built, written over, cut and freed, values in pieces written over in
// place.
#include "umbo/btree/btree.h"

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

// The chain's current block, held and writable.
RCODE F_ToolkitBtree::holdChainBlock() {
  RCODE rc;
  if (!m_doBlk.pBlock) {
    if ((rc = getBlk(m_ui32DOCurBlk, &m_doBlk)) != TK_OK) {
      return rc;
    }
  }
  if (btBlkType(m_doBlk.pucBlk) != BLK_TYPE_DATA_ONLY ||
      m_uiDOSpaceLeft > m_uiBlockSize - btDataOnlyHdrSize(m_doBlk.pucBlk)) {
    return BT_DAMAGE(m_doBlk.ui32Addr);
  }
  return prepBlk(&m_doBlk);
}

// The value's key heads the first block of its chain; the bytes it takes
// are used space like the value's own.
RCODE F_ToolkitBtree::writeChainKey(const TKBYTE *pucKey, TKUINT uiKeyLen) {
  if (m_uiDOSpaceLeft < 2 + uiKeyLen) {
    return BT_DAMAGE(m_ui32DOCurBlk);
  }
  TKBYTE *pucBlk = m_doBlk.pucBlk;
  TKUINT uiHdr = btDataOnlyHdrSize(pucBlk);
  btSetU16(pucBlk + uiHdr, uiKeyLen);
  memcpy(pucBlk + uiHdr + 2, pucKey, uiKeyLen);
  m_uiDOSpaceLeft -= 2 + uiKeyLen;
  btSetU16(pucBlk + BLK_BYTES_AVAIL_OFFSET, m_uiDOSpaceLeft);
  return TK_OK;
}

// Writing goes on in the chain's next block, held and writable.
void F_ToolkitBtree::continueChainIn(BlkRef *pNext) {
  releaseBlk(&m_doBlk);
  m_doBlk = *pNext;
  *pNext = BlkRef();
  m_ui32DOCurBlk = m_doBlk.ui32Addr;
  m_uiDOSpaceLeft = m_uiBlockSize - btDataOnlyHdrSize(m_doBlk.pucBlk);
}

RCODE F_ToolkitBtree::storeDataOnlyBlocks(const TKBYTE *pucKey, TKUINT uiKeyLen, bool bFirst,
                                          const TKBYTE *pucData, TKUINT uiDataLen) {
  RCODE rc;
  if ((rc = holdChainBlock()) != TK_OK) {
    return rc;
  }
  if (bFirst && (rc = writeChainKey(pucKey, uiKeyLen)) != TK_OK) {
    return rc;
  }
  while (uiDataLen) {
    if ((rc = holdChainBlock()) != TK_OK) {
      return rc;
    }
    TKBYTE *pucBlk = m_doBlk.pucBlk;
    TKUINT uiCopy = uiDataLen < m_uiDOSpaceLeft ? uiDataLen : m_uiDOSpaceLeft;
    memcpy(pucBlk + m_uiBlockSize - m_uiDOSpaceLeft, pucData, uiCopy);
    m_uiDOSpaceLeft -= uiCopy;
    btSetU16(pucBlk + BLK_BYTES_AVAIL_OFFSET, m_uiDOSpaceLeft);
    m_uiDOTotal += uiCopy;
    pucData += uiCopy;
    uiDataLen -= uiCopy;
    if (uiDataLen && !m_uiDOSpaceLeft) {
      // Full: the chain goes on in a new block.
      BlkRef fresh;
      if ((rc = newDataOnlyBlock(m_ui32DOCurBlk, &fresh)) != TK_OK) {
        return rc;
      }
      btSetU32(pucBlk + BLK_NEXT_OFFSET, fresh.ui32Addr);
      continueChainIn(&fresh);
    }
  }
  return TK_OK;
}

RCODE F_ToolkitBtree::replaceDataOnlyBlocks(const TKBYTE *pucKey, TKUINT uiKeyLen, bool bWriteKey,
                                            const TKBYTE *pucData, TKUINT uiDataLen, bool bLast,
                                            bool bTruncate) {
  RCODE rc;
  if ((rc = holdChainBlock()) != TK_OK) {
    return rc;
  }
  if (bWriteKey && (rc = writeChainKey(pucKey, uiKeyLen)) != TK_OK) {
    return rc;
  }
  while (uiDataLen) {
    if ((rc = holdChainBlock()) != TK_OK) {
      return rc;
    }
    TKBYTE *pucBlk = m_doBlk.pucBlk;
    TKUINT uiCopy = uiDataLen < m_uiDOSpaceLeft ? uiDataLen : m_uiDOSpaceLeft;
    memcpy(pucBlk + m_uiBlockSize - m_uiDOSpaceLeft, pucData, uiCopy);
    m_uiDOSpaceLeft -= uiCopy;
    m_uiDOTotal += uiCopy;
    pucData += uiCopy;
    uiDataLen -= uiCopy;
    // Without truncation the used part of a block only grows.
    if (bTruncate || m_uiDOSpaceLeft < btBytesAvail(pucBlk)) {
      btSetU16(pucBlk + BLK_BYTES_AVAIL_OFFSET, m_uiDOSpaceLeft);
    }
    if (uiDataLen && !m_uiDOSpaceLeft) {
      TKUINT32 ui32Next = btNextBlk(pucBlk);
      BlkRef next;
      if (ui32Next) {
        if (ui32Next == m_ui32DOCurBlk || (rc = getBlk(ui32Next, &next)) != TK_OK) {
          return rc != TK_OK ? rc : BT_DAMAGE(ui32Next);
        }
        if (btBlkType(next.pucBlk) != BLK_TYPE_DATA_ONLY ||
            btPrevBlk(next.pucBlk) != m_ui32DOCurBlk) {
          releaseBlk(&next);
          return BT_DAMAGE(ui32Next);
        }
      } else {
        if ((rc = newDataOnlyBlock(m_ui32DOCurBlk, &next)) != TK_OK) {
          return rc;
        }
        btSetU32(pucBlk + BLK_NEXT_OFFSET, next.ui32Addr);
      }
      continueChainIn(&next);
    }
  }
  if (bLast && bTruncate) {
    // The value ends here: the rest of the old chain goes.
    if ((rc = holdChainBlock()) != TK_OK) {
      return rc;
    }
    TKBYTE *pucBlk = m_doBlk.pucBlk;
    btSetU16(pucBlk + BLK_BYTES_AVAIL_OFFSET, m_uiDOSpaceLeft);
    TKUINT32 ui32Rest = btNextBlk(pucBlk);
    btSetU32(pucBlk + BLK_NEXT_OFFSET, 0);
    if (ui32Rest && (rc = removeDOBlocks(ui32Rest)) != TK_OK) {
      return rc;
    }
  }
  return TK_OK;
}

namespace {

// The entry continues the value of the key: same key, not a first piece.
// *pbLast tells whether it is the value's last piece.
RCODE continuesValue(const TKBYTE *pucBlk, TKUINT uiBlkSize, TKUINT uiIndex, const TKBYTE *pucKey,
                     TKUINT uiKeyLen, bool *pbLast) {
  const TKBYTE *pucEntry;
  RCODE rc = btGetCheckedEntry(pucBlk, uiBlkSize, uiIndex, &pucEntry);
  if (rc != TK_OK) {
    return rc;
  }
  if (btBlkType(pucBlk) != BLK_TYPE_BT_LEAF_DATA) {
    return TK_ERR_BTREE_ERROR;
  }
  const TKBYTE *pucEntryKey;
  TKUINT uiEntryKeyLen = btEntryKeyLength(pucEntry, BLK_TYPE_BT_LEAF_DATA, &pucEntryKey);
  if (uiEntryKeyLen != uiKeyLen || memcmp(pucEntryKey, pucKey, uiKeyLen) ||
      (pucEntry[0] & (BTE_FIRST | BTE_DATA_ONLY))) {
    return TK_ERR_BTREE_ERROR;
  }
  *pbLast = (pucEntry[0] & BTE_LAST) != 0;
  return TK_OK;
}

} // namespace

// Steps the path to the value's next piece, which must be there: the
// value has not ended yet.
RCODE F_ToolkitBtree::nextPieceOfValue(const TKBYTE *pucKey, TKUINT uiKeyLen, bool *pbLast,
                                       F_BtChainGuard *pGuard) {
  RCODE rc;
  if ((rc = stepPath(true, pGuard)) != TK_OK) {
    return rc == TK_ERR_EOF ? BT_DAMAGE(m_pStack->ui32BlkAddr) : rc;
  }
  return BT_CHECKED(continuesValue(m_pStack->pucBlk, m_uiBlockSize, m_pStack->uiCurOffset, pucKey,
                                   uiKeyLen, pbLast),
                    m_pStack->ui32BlkAddr);
}
