// Crash recovery from the roll-forward log.
#include "ambrox/storage/database.h"
#include "ambrox/storage/rfl.h"

bool F_Rfl::atEndOfLog() {
  return !m_pRestore && m_uiFileEOF && m_uiRflReadOffset == m_pCurrentBuf->uiRflBufBytes &&
         m_pCurrentBuf->uiRflFileOffset + m_pCurrentBuf->uiRflBufBytes >= m_uiFileEOF &&
         m_pCurrentBuf->uiCurrFileNum == m_uiLastRecoverFileNum;
}

RCODE F_Rfl::recover(F_Db *pDb, IF_RestoreClient *pRestore, IF_RestoreStatus *) {
  F_Database *pDatabase = m_pDatabase;
  AMBX_DB_HDR *pHdr = &pDatabase->m_lastCommittedDbHdr;
  IF_UpperLayers *pUpper = ambGetUpperLayers();
  RCODE rc = TK_OK;

  if (pRestore) {
    // Restore replays through the backup and restore code.
    return TK_ERR_UNSUPPORTED;
  }
  pUpper->setDictOverride(pDb, true);
  disableLogging();
  pDb->m_uiFlags |= DBF_REPLAYING_RFL;
  m_bKeepRflFiles = pHdr->ui8RflKeepFiles != 0;
  m_uiLastRecoverFileNum = pHdr->ui32RflCurrFileNum;
  const TKUINT uiEnd = pHdr->ui32RflLastTransOffset ? pHdr->ui32RflLastTransOffset : 512;
  if (pHdr->ui32RflLastCPFileNum != m_uiLastRecoverFileNum || pHdr->ui32RflLastCPOffset != uiEnd) {
    // Replay of logged transactions comes with the reader.
    rc = TK_ERR_UNSUPPORTED;
    goto Exit;
  }
  // Nothing applied: the checkpoint state is made current without writing.
  pDatabase->m_rblState.ui32FirstCPImageAddr = 0;
  pDatabase->m_uiLastCheckpointTime = AMB_GET_TIMER();
  pDatabase->m_checkpointDbHdr = pDatabase->m_lastCommittedDbHdr;
  closeFile();
  enableLogging();
  pDb->m_uiFlags &= ~DBF_REPLAYING_RFL;
  rc = pDb->doCheckpoint(0);
  pUpper->setDictOverride(pDb, false);
  return rc;
Exit:
  closeFile();
  enableLogging();
  pDb->m_uiFlags &= ~DBF_REPLAYING_RFL;
  pUpper->setDictOverride(pDb, false);
  return rc;
}
