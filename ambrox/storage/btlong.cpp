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
  return BT_CHECKED(btContinuesValue(m_pStack->pucBlk, m_uiBlockSize, m_pStack->uiCurOffset, pucKey,
                                     uiKeyLen, pbLast),
                    m_pStack->ui32BlkAddr);
}
