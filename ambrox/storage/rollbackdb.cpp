// The rollback log as the database and its handles use it: the log buffer
// of the database, and rollback through a handle's super file handle. Kept
// apart from the writer and reader themselves, which need no database.
#include "ambrox/storage/database.h"

RCODE F_Database::lgFlushLogBuffer(AMBX_DB_STATS *pStats, F_SuperFileHdl *pSFileHdl) {
  m_rblState.hStatsMutex = m_hMutex;
  setSFileLimits(pSFileHdl);
  return ambRblFlushLogBuffer(&m_rblState, pStats, pSFileHdl);
}

void F_Database::freeRollbackState() {
  if (m_pBufferMgr) {
    // A buffer handed to an asynchronous write lives until that write is
    // waited for, and every buffer must be back before the manager goes.
    m_pBufferMgr->waitForAllPendingIO();
  }
  m_rblState.releaseLogBuffer();
  if (m_pBufferMgr) {
    m_pBufferMgr->Release();
    m_pBufferMgr = nullptr;
  }
  f_freeAlignedBuffer(&m_pucWriteHdrBuf);
  f_freeAlignedBuffer(&m_pucBlockBuf);
  m_uiBlockBufSize = 0;
}

RCODE F_StorageDb::readRollbackLog(TKUINT32 ui32LogEOF, TKUINT32 *pui32CurrAddr, TKBYTE *pucBlk,
                                   bool *pbIsBeforeImageBlk) {
  const F_RollbackReader reader = {m_pSFileHdl, m_pDatabase->m_uiBlockSize,
                                   m_pDatabase->m_uiMaxFileSize, m_pDbStats};
  return ambRblReadImage(reader, ui32LogEOF, pui32CurrAddr, pucBlk, pbIsBeforeImageBlk);
}

RCODE F_StorageDb::processBeforeImage(TKUINT32 ui32LogEOF, TKUINT32 *pui32CurrAddrRV,
                                      TKBYTE *pucBlk, bool bDoingRecovery,
                                      TKUINT64 ui64MaxTransID) {
  m_pDatabase->setSFileLimits(m_pSFileHdl);
  const F_RollbackReader reader = {m_pSFileHdl, m_pDatabase->m_uiBlockSize,
                                   m_pDatabase->m_uiMaxFileSize, m_pDbStats};
  return ambRblProcessBeforeImage(reader, ui32LogEOF, pui32CurrAddrRV, pucBlk, bDoingRecovery,
                                  ui64MaxTransID);
}

RCODE F_StorageDb::physRollback(TKUINT32 ui32LogEOF, TKUINT32 ui32FirstLogBlkAddr,
                                bool bDoingRecovery, TKUINT64 ui64MaxTransID) {
  // The images go back to data files, which grow as every block write grows
  // them.
  m_pDatabase->setSFileLimits(m_pSFileHdl);
  const F_RollbackReader reader = {m_pSFileHdl, m_pDatabase->m_uiBlockSize,
                                   m_pDatabase->m_uiMaxFileSize, m_pDbStats};
  return ambRblPhysRollback(reader, ui32LogEOF, ui32FirstLogBlkAddr, bDoingRecovery,
                            ui64MaxTransID);
}
