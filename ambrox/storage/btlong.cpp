// B-tree long values: pieces cut to fit a block, data-only chains built,
// written over, cut and freed, values in pieces written over in place.
#include "ambrox/storage/btree.h"

// Only type-6 blocks are freed, so a chain that loops or leads into live
// blocks stops with TK_ERR_BTREE_ERROR instead of freeing a block twice.
RCODE btFreeDataOnlyChain(F_StorageDb *pDb, LFILE *pLFile, TKUINT32 ui32Addr, TKUINT *puiFreed) {
  F_Database *pDatabase = pDb->getDatabase();
  while (ui32Addr) {
    F_CachedBlock *pSCache = nullptr;
    RCODE rc = pDatabase->getBlock(pDb, pLFile, ui32Addr, nullptr, &pSCache);
    if (rc != TK_OK) {
      return rc;
    }
    if (btBlkType(pSCache->getBlockPtr()) != BLK_TYPE_DATA_ONLY) {
      ScaReleaseCache(pSCache, false);
      return BT_DB_DAMAGE(pDb, pLFile, ui32Addr);
    }
    TKUINT32 ui32Next = btNextBlk(pSCache->getBlockPtr());
    if ((rc = pDatabase->blockFree(pDb, pSCache)) != TK_OK) {
      return rc;
    }
    if (puiFreed) {
      (*puiFreed)++;
    }
    ui32Addr = ui32Next;
  }
  return TK_OK;
}

RCODE F_Btree::removeDOBlocks(TKUINT32 ui32FirstAddr, TKUINT *puiFreed) {
  return btFreeDataOnlyChain(m_pDb, m_pLFile, ui32FirstAddr, puiFreed);
}

RCODE F_Btree::newDataOnlyBlock(TKUINT32 ui32PrevAddr, F_CachedBlock **ppSCache) {
  RCODE rc;
  F_CachedBlock *pNew = nullptr;
  if ((rc = newClearBlock(&pNew)) != TK_OK) {
    return rc;
  }
  TKBYTE *pucBlk = pNew->getBlockPtr();
  btSetU32(pucBlk + BLK_PREV_OFFSET, ui32PrevAddr);
  btSetU32(pucBlk + BLK_NEXT_OFFSET, 0);
  pucBlk[BLK_TYPE_OFFSET] = BLK_TYPE_DATA_ONLY;
  if (m_pLFile->uiEncDefId) {
    pucBlk[BLK_FLAGS_OFFSET] |= BLK_FLAG_ENCRYPTED;
    btSetU32(pucBlk + AMB_BLK_HDR_SIZE, static_cast<TKUINT32>(m_pLFile->uiEncDefId));
  } else {
    pucBlk[BLK_FLAGS_OFFSET] &= static_cast<TKBYTE>(~BLK_FLAG_ENCRYPTED);
  }
  btSetU16(pucBlk + BLK_BYTES_AVAIL_OFFSET, m_uiBlockSize - btDataOnlyHdrSize(pucBlk));
  *ppSCache = pNew;
  return TK_OK;
}

RCODE F_Btree::startDataOnlyChain(F_CachedBlock **ppSCache) {
  RCODE rc;
  if ((rc = newDataOnlyBlock(0, ppSCache)) != TK_OK) {
    return rc;
  }
  TKBYTE *pucBlk = (*ppSCache)->getBlockPtr();
  m_uiDOSpaceLeft = m_uiBlockSize - btDataOnlyHdrSize(pucBlk);
  m_uiDOTotal = 0;
  m_ui32DOFirstBlk = m_ui32DOCurBlk = (*ppSCache)->getBlockAddress();
  return TK_OK;
}

// The chain's current block, held and writable.
static RCODE holdChainBlock(F_StorageDb *pDb, LFILE *pLFile, TKUINT32 ui32Addr,
                            F_CachedBlock **ppSCache) {
  RCODE rc;
  F_Database *pDatabase = pDb->getDatabase();
  if (!*ppSCache) {
    if ((rc = pDatabase->getBlock(pDb, pLFile, ui32Addr, nullptr, ppSCache)) != TK_OK) {
      *ppSCache = nullptr;
      return rc;
    }
  }
  if (btBlkType((*ppSCache)->getBlockPtr()) != BLK_TYPE_DATA_ONLY) {
    return BT_DB_DAMAGE(pDb, pLFile, ui32Addr);
  }
  return pDatabase->logPhysBlk(pDb, ppSCache);
}

// The value's key heads the first block of its chain; the bytes it takes
// are used space like the value's own.
static RCODE writeChainKey(F_CachedBlock *pSCache, const TKBYTE *pucKey, TKUINT uiKeyLen,
                           TKUINT *puiSpaceLeft) {
  if (*puiSpaceLeft < 2 + uiKeyLen) {
    return TK_ERR_BTREE_ERROR;
  }
  TKBYTE *pucBlk = pSCache->getBlockPtr();
  TKUINT uiHdr = btDataOnlyHdrSize(pucBlk);
  btSetU16(pucBlk + uiHdr, uiKeyLen);
  memcpy(pucBlk + uiHdr + 2, pucKey, uiKeyLen);
  *puiSpaceLeft -= 2 + uiKeyLen;
  btSetU16(pucBlk + BLK_BYTES_AVAIL_OFFSET, *puiSpaceLeft);
  return TK_OK;
}

// Writing goes on in the chain's next block, held and writable.
void F_Btree::continueChainIn(F_CachedBlock *pNext) {
  ScaReleaseCache(m_pDOSCache, false);
  m_pDOSCache = pNext;
  m_ui32DOCurBlk = pNext->getBlockAddress();
  m_uiDOSpaceLeft = m_uiBlockSize - btDataOnlyHdrSize(pNext->getBlockPtr());
}

RCODE F_Btree::storeDataOnlyBlocks(const TKBYTE *pucKey, TKUINT uiKeyLen, bool bFirst,
                                   const TKBYTE *pucData, TKUINT uiDataLen) {
  RCODE rc;
  if ((rc = holdChainBlock(m_pDb, m_pLFile, m_ui32DOCurBlk, &m_pDOSCache)) != TK_OK) {
    return rc;
  }
  if (bFirst && (rc = BT_CHECKED(writeChainKey(m_pDOSCache, pucKey, uiKeyLen, &m_uiDOSpaceLeft),
                                 m_ui32DOCurBlk)) != TK_OK) {
    return rc;
  }
  while (uiDataLen) {
    if ((rc = holdChainBlock(m_pDb, m_pLFile, m_ui32DOCurBlk, &m_pDOSCache)) != TK_OK) {
      return rc;
    }
    TKBYTE *pucBlk = m_pDOSCache->getBlockPtr();
    TKUINT uiCopy = uiDataLen < m_uiDOSpaceLeft ? uiDataLen : m_uiDOSpaceLeft;
    memcpy(pucBlk + m_uiBlockSize - m_uiDOSpaceLeft, pucData, uiCopy);
    m_uiDOSpaceLeft -= uiCopy;
    btSetU16(pucBlk + BLK_BYTES_AVAIL_OFFSET, m_uiDOSpaceLeft);
    m_uiDOTotal += uiCopy;
    pucData += uiCopy;
    uiDataLen -= uiCopy;
    if (uiDataLen && !m_uiDOSpaceLeft) {
      // Full: the chain goes on in a new block.
      F_CachedBlock *pNew = nullptr;
      if ((rc = newDataOnlyBlock(m_ui32DOCurBlk, &pNew)) != TK_OK) {
        return rc;
      }
      btSetU32(pucBlk + BLK_NEXT_OFFSET, pNew->getBlockAddress());
      continueChainIn(pNew);
    }
  }
  return TK_OK;
}

RCODE F_Btree::replaceDataOnlyBlocks(const TKBYTE *pucKey, TKUINT uiKeyLen, bool bWriteKey,
                                     const TKBYTE *pucData, TKUINT uiDataLen, bool bLast,
                                     bool bTruncate) {
  RCODE rc;
  if ((rc = holdChainBlock(m_pDb, m_pLFile, m_ui32DOCurBlk, &m_pDOSCache)) != TK_OK) {
    return rc;
  }
  if (bWriteKey && (rc = BT_CHECKED(writeChainKey(m_pDOSCache, pucKey, uiKeyLen, &m_uiDOSpaceLeft),
                                    m_ui32DOCurBlk)) != TK_OK) {
    return rc;
  }
  while (uiDataLen) {
    if ((rc = holdChainBlock(m_pDb, m_pLFile, m_ui32DOCurBlk, &m_pDOSCache)) != TK_OK) {
      return rc;
    }
    TKBYTE *pucBlk = m_pDOSCache->getBlockPtr();
    if (m_uiDOSpaceLeft > m_uiBlockSize - btDataOnlyHdrSize(pucBlk)) {
      return BT_DAMAGE(m_ui32DOCurBlk);
    }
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
      F_CachedBlock *pNext = nullptr;
      if (ui32Next) {
        if ((rc = holdChainBlock(m_pDb, m_pLFile, ui32Next, &pNext)) != TK_OK) {
          if (pNext) {
            ScaReleaseCache(pNext, false);
          }
          return rc;
        }
        if (btPrevBlk(pNext->getBlockPtr()) != m_ui32DOCurBlk) {
          ScaReleaseCache(pNext, false);
          return BT_DAMAGE(ui32Next);
        }
      } else {
        if ((rc = newDataOnlyBlock(m_ui32DOCurBlk, &pNext)) != TK_OK) {
          return rc;
        }
        btSetU32(pucBlk + BLK_NEXT_OFFSET, pNext->getBlockAddress());
      }
      continueChainIn(pNext);
    }
  }
  if (bLast && bTruncate) {
    // The value ends here: the rest of the old chain goes.
    if ((rc = holdChainBlock(m_pDb, m_pLFile, m_ui32DOCurBlk, &m_pDOSCache)) != TK_OK) {
      return rc;
    }
    TKBYTE *pucBlk = m_pDOSCache->getBlockPtr();
    btSetU16(pucBlk + BLK_BYTES_AVAIL_OFFSET, m_uiDOSpaceLeft);
    TKUINT32 ui32Rest = btNextBlk(pucBlk);
    btSetU32(pucBlk + BLK_NEXT_OFFSET, 0);
    if (ui32Rest && (rc = removeDOBlocks(ui32Rest)) != TK_OK) {
      return rc;
    }
  }
  return TK_OK;
}

// The path's entry continues the value of the key: same key, not a first
// piece. *pbLast tells whether it is the value's last piece.
static RCODE continuesValue(const TKBYTE *pucBlk, TKUINT uiBlkSize, TKUINT uiIndex,
                            const TKBYTE *pucKey, TKUINT uiKeyLen, bool *pbLast) {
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

// Steps the path to the value's next piece, which must be there: the
// value has not ended yet.
RCODE F_Btree::nextPieceOfValue(const TKBYTE *pucKey, TKUINT uiKeyLen, bool *pbLast,
                                F_BtChainGuard *pGuard) {
  RCODE rc;
  if (pGuard->at(m_pStack->ui32BlkAddr)) {
    return BT_DAMAGE(m_pStack->ui32BlkAddr);
  }
  if ((rc = moveStackToNext(nullptr)) != TK_OK) {
    return rc == TK_ERR_EOF ? BT_DAMAGE(m_pStack->ui32BlkAddr) : rc;
  }
  if (pGuard->at(m_pStack->ui32BlkAddr)) {
    return BT_DAMAGE(m_pStack->ui32BlkAddr);
  }
  return BT_CHECKED(continuesValue(m_pStack->pucBlk, m_uiBlockSize, m_pStack->uiCurOffset, pucKey,
                                   uiKeyLen, pbLast),
                    m_pStack->ui32BlkAddr);
}
