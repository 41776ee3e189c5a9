// Appending before-images to the rollback log.
#include "ambrox/storage/database.h"

#include <string.h>

RCODE F_Database::lgOutputBlock(AMBX_DB_STATS *pStats, F_SuperFileHdl *pSFileHdl,
                                F_CachedBlock *pLogBlock, AmbBlockHdrTag *pNewerBlkHdr,
                                TKUINT32 *pui32LogEnd) {
  RCODE rc;
  if (!m_pBufferMgr && RC_BAD(rc = AmbAllocIOBufferMgr(1024, 0x400000, true, &m_pBufferMgr))) {
    return rc;
  }
  m_rblState.uiBlockSize = m_uiBlockSize;
  m_rblState.uiMaxFileSize = m_uiMaxFileSize;
  m_rblState.pBufferMgr = m_pBufferMgr;
  m_rblState.hStatsMutex = m_hMutex;
  m_rblState.pvOwner = this;
  const bool bRollbackImage = (pLogBlock->m_ui16Flags & CB_ROLLBACK_IMAGE) != 0;

  // The image is encrypted in the log exactly as it would be in its data
  // file: run the database's own hook on a copy first, so that its refusal
  // (limited mode, no cipher) reaches the caller before anything is
  // appended.
  if (m_pucBlockBuf == nullptr || m_uiBlockBufSize < m_uiBlockSize) {
    f_freeAlignedBuffer(&m_pucBlockBuf);
    m_uiBlockBufSize = 0;
    if (RC_BAD(rc = f_allocAlignedBuffer(m_uiBlockSize, &m_pucBlockBuf))) {
      return rc;
    }
    m_uiBlockBufSize = m_uiBlockSize;
  }
  memcpy(m_pucBlockBuf, pLogBlock->m_pucBlk, m_uiBlockSize);
  if (RC_BAD(rc = encryptBlock(m_pDictList, m_pucBlockBuf))) {
    return rc;
  }
  // The hook has decided; the writer's own check has nothing left to do.
  return ambRblOutputBlock(&m_rblState, pStats, pSFileHdl, m_pucBlockBuf, bRollbackImage, false,
                           nullptr, pNewerBlkHdr, pui32LogEnd);
}
