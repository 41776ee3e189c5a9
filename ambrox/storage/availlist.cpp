// The avail list: free blocks chained through their previous and next
// fields, handed out again before the database files grow. The head lives
// in the handle and in the uncommitted header (offset 88), changed together;
// every block change goes through logPhysBlk, so an abort undoes it.
#include <string.h>

#include "ambrox/storage/database.h"
#include "ambrox/storage/storagesystem.h"

namespace {

// A block on the avail list must be a plain free block. Anything else means
// a damaged list, and following it would overwrite the chain fields of a
// block in use.
bool isPlainFreeBlock(F_CachedBlock *pSCache) {
  const AmbBlockHdrTag *pHdr = pSCache->blockHeader();
  return pHdr->ui8BlkType == BLK_TYPE_FREE && !(pHdr->ui8BlkFlags & BLK_FLAG_ENCRYPTED);
}

void setAvailHead(F_Database *pDatabase, F_StorageDb *pDb, TKUINT32 ui32Addr) {
  pDb->m_ui32FirstAvailBlkAddr = ui32Addr;
  pDatabase->m_uncommittedDbHdr.ui32FirstAvailBlkAddr = ui32Addr;
}

} // namespace

// Gets a free block of the list and makes it writable; on failure nothing is
// held.
static RCODE getFreeBlockForUpdate(F_Database *pDatabase, F_StorageDb *pDb, TKUINT32 ui32Addr,
                                   F_CachedBlock **ppSCache) {
  RCODE rc;
  F_CachedBlock *pSCache = nullptr;
  *ppSCache = nullptr;
  if (RC_BAD(rc = pDatabase->getBlock(pDb, nullptr, ui32Addr, nullptr, &pSCache))) {
    return rc;
  }
  if (!isPlainFreeBlock(pSCache)) {
    ScaReleaseCache(pSCache, false);
    return TK_ERR_DATA_ERROR;
  }
  if (RC_BAD(rc = pDatabase->logPhysBlk(pDb, &pSCache))) {
    ScaReleaseCache(pSCache, false);
    return rc;
  }
  *ppSCache = pSCache;
  return TK_OK;
}

RCODE F_Database::blockFree(F_StorageDb *pDb, F_CachedBlock *pSCache) {
  RCODE rc;
  F_CachedBlock *pOldHead = nullptr;
  const TKUINT32 ui32OldHead = m_uncommittedDbHdr.ui32FirstAvailBlkAddr;
  AmbBlockHdrTag *pHdr;

  if (RC_BAD(rc = logPhysBlk(pDb, &pSCache))) {
    goto Exit;
  }
  pHdr = pSCache->blockHeader();
  if (pHdr->ui8BlkFlags & BLK_FLAG_ENCRYPTED) {
    // A free block is never encrypted: its old contents must not stay
    // behind in the clear.
    pHdr->ui8BlkFlags &= static_cast<TKBYTE>(~BLK_FLAG_ENCRYPTED);
    memset(pSCache->m_pucBlk + AMB_BLK_HDR_SIZE, 0, m_uiBlockSize - AMB_BLK_HDR_SIZE);
  }
  pHdr->ui8BlkType = BLK_TYPE_FREE;
  pHdr->ui16BlkBytesAvail = static_cast<TKUINT16>(m_uiBlockSize - AMB_BLK_HDR_SIZE);

  if (ui32OldHead) {
    if (RC_BAD(rc = getFreeBlockForUpdate(this, pDb, ui32OldHead, &pOldHead))) {
      goto Exit;
    }
    pOldHead->blockHeader()->ui32PrevBlkInChain = pSCache->getBlockAddress();
    ScaReleaseCache(pOldHead, false);
  }
  pHdr->ui32PrevBlkInChain = 0;
  pHdr->ui32NextBlkInChain = ui32OldHead;
  setAvailHead(this, pDb, pSCache->getBlockAddress());

Exit:
  ScaReleaseCache(pSCache, false);
  // Blocks may already have changed: the transaction can only be undone.
  pDb->setMustAbortTrans(rc);
  return rc;
}

RCODE F_Database::blockUseNextAvail(F_StorageDb *pDb, F_CachedBlock **ppSCache) {
  RCODE rc;
  F_CachedBlock *pSCache = nullptr;
  F_CachedBlock *pNewHead = nullptr;
  TKUINT32 ui32NewHead;

  *ppSCache = nullptr;
  if (!pDb->m_ui32FirstAvailBlkAddr) {
    return TK_ERR_DATA_ERROR;
  }
  if (RC_BAD(rc = getFreeBlockForUpdate(this, pDb, pDb->m_ui32FirstAvailBlkAddr, &pSCache))) {
    return rc;
  }
  ui32NewHead = pSCache->blockHeader()->ui32NextBlkInChain;
  setAvailHead(this, pDb, ui32NewHead);
  pSCache->blockHeader()->ui32NextBlkInChain = 0;

  if (ui32NewHead) {
    if (RC_BAD(rc = getFreeBlockForUpdate(this, pDb, ui32NewHead, &pNewHead))) {
      ScaReleaseCache(pSCache, false);
      pDb->setMustAbortTrans(rc);
      return rc;
    }
    pNewHead->blockHeader()->ui32PrevBlkInChain = 0;
    ScaReleaseCache(pNewHead, false);
  }
  *ppSCache = pSCache;
  return TK_OK;
}

RCODE F_Database::freeAvailBlk(F_StorageDb *pDb, TKUINT32 ui32BlkAddr) {
  RCODE rc;
  if (ui32BlkAddr == pDb->m_ui32FirstAvailBlkAddr) {
    F_CachedBlock *pSCache = nullptr;
    if (RC_BAD(rc = blockUseNextAvail(pDb, &pSCache))) {
      return rc;
    }
    ScaReleaseCache(pSCache, false);
    return TK_OK;
  }

  TKBYTE ucHdr[AMB_BTREE_BLK_HDR_SIZE];
  if (RC_BAD(rc = pDb->readBlkHdr(ui32BlkAddr, ucHdr, nullptr))) {
    return rc;
  }
  AmbBlockHdrTag hdr;
  memcpy(&hdr, ucHdr, sizeof(hdr));
  if (hdr.ui8BlkType != BLK_TYPE_FREE) {
    return TK_ERR_DATA_ERROR;
  }
  F_CachedBlock *pNeighbour = nullptr;
  if (hdr.ui32PrevBlkInChain) {
    if (RC_BAD(rc = getFreeBlockForUpdate(this, pDb, hdr.ui32PrevBlkInChain, &pNeighbour))) {
      pDb->setMustAbortTrans(rc);
      return rc;
    }
    pNeighbour->blockHeader()->ui32NextBlkInChain = hdr.ui32NextBlkInChain;
    ScaReleaseCache(pNeighbour, false);
  }
  if (hdr.ui32NextBlkInChain) {
    if (RC_BAD(rc = getFreeBlockForUpdate(this, pDb, hdr.ui32NextBlkInChain, &pNeighbour))) {
      pDb->setMustAbortTrans(rc);
      return rc;
    }
    pNeighbour->blockHeader()->ui32PrevBlkInChain = hdr.ui32PrevBlkInChain;
    ScaReleaseCache(pNeighbour, false);
  }
  return TK_OK;
}

RCODE F_StorageDb::readBlkHdr(TKUINT32 ui32BlkAddress, TKBYTE *pucBlkHdr, TKBYTE *pui8BlkType) {
  RCODE rc;
  F_CachedBlock *pSCache = nullptr;
  TKUINT uiNumLooks = 0;

  if (RC_BAD(rc = m_pDatabase->getBlock(this, nullptr, ui32BlkAddress, &uiNumLooks, &pSCache))) {
    return rc;
  }
  if (pSCache) {
    memcpy(pucBlkHdr, pSCache->m_pucBlk, AMB_BTREE_BLK_HDR_SIZE);
    ScaReleaseCache(pSCache, false);
  } else {
    TKUINT uiBytesRead = 0;
    rc = m_pSFileHdl->readBlock(ui32BlkAddress, AMB_BTREE_BLK_HDR_SIZE, pucBlkHdr, &uiBytesRead);
    if (RC_BAD(rc)) {
      if (rc != TK_ERR_MEM && rc != TK_ERR_FILE_EOF) {
        m_pSFileHdl->releaseFiles();
      }
      return rc;
    }
    AmbBlockHdrTag *pHdr = reinterpret_cast<AmbBlockHdrTag *>(pucBlkHdr);
    if (!(pHdr->ui8BlkFlags & BLK_FLAG_NATIVE_ORDER)) {
      convertBlkHdr(pHdr);
    }
  }
  if (pui8BlkType) {
    *pui8BlkType = pucBlkHdr[offsetof(AmbBlockHdrTag, ui8BlkType)];
  }
  return TK_OK;
}
