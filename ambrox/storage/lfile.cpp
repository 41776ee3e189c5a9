// Reading and writing logical-file header records.
#include "ambrox/storage/database.h"

#include <string.h>

namespace {

bool recordInBlock(const LFILE *pLFile, TKUINT uiBlockSize) {
  return pLFile->uiOffsetInBlk >= AMB_LFH_FIRST_RECORD &&
         pLFile->uiOffsetInBlk + AMB_LFH_RECORD_SIZE <= uiBlockSize;
}

} // namespace

RCODE F_Database::lFileRead(F_Db *pDb, LFILE *pLFile, F_COLLECTION *pCollection) {
  if (!recordInBlock(pLFile, m_uiBlockSize)) {
    return TK_ERR_DATA_ERROR;
  }
  F_CachedBlock *pSCache = nullptr;
  RCODE rc = getBlock(pDb, pLFile, pLFile->ui32BlkAddress, nullptr, &pSCache);
  if (RC_BAD(rc)) {
    return rc;
  }
  AmbLfHdrTag rec;
  memcpy(&rec, pSCache->getBlockPtr() + pLFile->uiOffsetInBlk, sizeof(rec));
  ScaReleaseCache(pSCache, false);

  pLFile->eLfType = static_cast<eLFileType>(rec.ui32LfType);
  if (rec.ui32LfType != AMB_LF_INVALID) {
    pLFile->uiLfNum = rec.ui32LfNumber;
    pLFile->ui32RootBlkAddr = rec.ui32RootBlkAddr;
    pLFile->uiEncDefId = rec.ui32EncDefId;
    if (pCollection) {
      pCollection->ui64NextNodeId = rec.ui64NextNodeId;
      pCollection->ui64FirstDocId = rec.ui64FirstDocId;
      pCollection->ui64LastDocId = rec.ui64LastDocId;
      pCollection->bNeedToUpdateNodes = false;
    }
  }
  return TK_OK;
}

RCODE F_Database::lFileWrite(F_Db *pDb, F_COLLECTION *pCollection, LFILE *pLFile) {
  if (!recordInBlock(pLFile, m_uiBlockSize)) {
    return TK_ERR_DATA_ERROR;
  }
  F_CachedBlock *pSCache = nullptr;
  RCODE rc = getBlock(pDb, pLFile, pLFile->ui32BlkAddress, nullptr, &pSCache);
  if (RC_BAD(rc)) {
    return rc;
  }
  if (RC_BAD(rc = logPhysBlk(pDb, &pSCache))) {
    ScaReleaseCache(pSCache, false);
    return rc;
  }
  AmbLfHdrTag rec;
  memset(&rec, 0, sizeof(rec));
  if (pLFile->eLfType == AMB_LF_INVALID) {
    pLFile->uiLfNum = 0;
  } else {
    rec.ui32LfNumber = static_cast<TKUINT32>(pLFile->uiLfNum);
    rec.ui32LfType = static_cast<TKUINT32>(pLFile->eLfType);
    rec.ui32RootBlkAddr = pLFile->ui32RootBlkAddr;
    rec.ui32EncDefId = static_cast<TKUINT32>(pLFile->uiEncDefId);
    if (pCollection) {
      rec.ui64NextNodeId = pCollection->ui64NextNodeId;
      rec.ui64FirstDocId = pCollection->ui64FirstDocId;
      rec.ui64LastDocId = pCollection->ui64LastDocId;
      pCollection->bNeedToUpdateNodes = false;
    }
  }
  memcpy(pSCache->getBlockPtr() + pLFile->uiOffsetInBlk, &rec, sizeof(rec));
  ScaReleaseCache(pSCache, false);
  return TK_OK;
}
