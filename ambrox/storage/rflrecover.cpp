// Crash recovery from the roll-forward log: the reader of log files and
// the replay of the committed transactions logged after the last
// checkpoint.
//
// The log is outside input as far as this code is concerned: a file may be
// damaged or cut short. Every length and offset taken from it is checked
// against the buffer and the file's known end before it is used, and a
// packet that does not check out ends the replay with
// DB_ERR_BAD_RFL_PACKET.
#include "ambrox/storage/database.h"
#include "ambrox/storage/rfl.h"
#include "ambrox/storage/rfl_seam.h"

#include <atomic>

namespace {

std::atomic<RFL_READ_HOOK> gv_pfnReadHook{nullptr};

TKUINT32 getLE32(const TKBYTE *puc) {
  return static_cast<TKUINT32>(puc[0]) | (static_cast<TKUINT32>(puc[1]) << 8) |
         (static_cast<TKUINT32>(puc[2]) << 16) | (static_cast<TKUINT32>(puc[3]) << 24);
}

bool beginsTransaction(TKUINT uiType) {
  switch (uiType) {
  case RFL_TRANS_BEGIN_PACKET:
  case RFL_REDUCE_PACKET:
  case RFL_UPGRADE_PACKET:
  case RFL_ENABLE_ENCRYPTION_PACKET:
  case RFL_WRAP_KEY_PACKET:
  case RFL_ROLL_OVER_DB_KEY_PACKET:
    return true;
  default:
    return false;
  }
}

bool isMissing(RCODE rc) {
  return rc == TK_ERR_PATH_NOT_FOUND || rc == TK_ERR_INVALID_PATH;
}

} // namespace

void rflSetReadHook(RFL_READ_HOOK pfnHook) {
  gv_pfnReadHook.store(pfnHook);
}

bool F_Rfl::atEndOfLog() {
  return !m_pRestore && m_uiFileEOF && m_uiRflReadOffset == m_pCurrentBuf->uiRflBufBytes &&
         m_pCurrentBuf->uiRflFileOffset + m_pCurrentBuf->uiRflBufBytes >= m_uiFileEOF &&
         m_pCurrentBuf->uiCurrFileNum == m_uiLastRecoverFileNum;
}

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------

RCODE F_Rfl::readPacket(TKUINT uiBytesWanted) {
  RFL_BUFFER *pBuf = m_pCurrentBuf;
  RCODE rc;

  if (pBuf->uiRflBufBytes - m_uiRflReadOffset >= uiBytesWanted) {
    return TK_OK;
  }
  // Reads start on a sector: keep the unread part's offset inside it.
  if (m_uiRflReadOffset) {
    pBuf->uiRflFileOffset += m_uiRflReadOffset & ~(RFL_SECTOR_SIZE - 1);
    m_uiRflReadOffset &= RFL_SECTOR_SIZE - 1;
  } else if (pBuf->uiRflFileOffset & (RFL_SECTOR_SIZE - 1)) {
    m_uiRflReadOffset = pBuf->uiRflFileOffset & (RFL_SECTOR_SIZE - 1);
    pBuf->uiRflFileOffset -= m_uiRflReadOffset;
  }
  pBuf->uiRflBufBytes = 0;

  // 64-bit arithmetic: offsets from a damaged file may be near the top of
  // the 32-bit range.
  const TKUINT64 ui64Start = pBuf->uiRflFileOffset;
  TKUINT64 ui64ReadLen = m_uiRflBufSize;
  if (m_uiFileEOF) {
    ui64ReadLen = m_uiFileEOF > ui64Start ? m_uiFileEOF - ui64Start : 0;
    if (ui64ReadLen > m_uiRflBufSize) {
      ui64ReadLen = m_uiRflBufSize;
    }
  }
  if (ui64ReadLen < static_cast<TKUINT64>(m_uiRflReadOffset) + uiBytesWanted) {
    return DB_ERR_BAD_RFL_PACKET;
  }
  if (!m_pFileHdl) {
    return DB_ERR_BAD_RFL_PACKET;
  }
  TKUINT uiRead = 0;
  rc = m_pFileHdl->read(ui64Start, static_cast<TKUINT>(ui64ReadLen),
                        pBuf->pIOBuffer->getBufferPtr(), &uiRead);
  if (RC_BAD(rc) && rc != TK_ERR_FILE_EOF) {
    return ioFailed(rc);
  }
  if (RFL_READ_HOOK pfnHook = gv_pfnReadHook.load()) {
    pfnHook(pBuf->uiCurrFileNum, static_cast<TKUINT>(ui64Start), uiRead);
  }
  if (uiRead < ui64ReadLen) {
    return DB_ERR_BAD_RFL_PACKET;
  }
  pBuf->uiRflBufBytes = static_cast<TKUINT>(ui64ReadLen);
  return TK_OK;
}

RCODE F_Rfl::openNextReadFile(F_Db *pDb) {
  const AMBX_DB_HDR *pHdr = &m_pDatabase->m_lastCommittedDbHdr;
  RCODE rc;

  for (;;) {
    if (!m_bKeepRflFiles) {
      return DB_ERR_RFL_END;
    }
    const TKUINT uiCurr = m_pCurrentBuf->uiCurrFileNum;
    if (uiCurr == m_uiLastRecoverFileNum) {
      return DB_ERR_RFL_END;
    }
    const TKUINT uiNext = uiCurr + 1;
    if (uiNext == m_uiLastRecoverFileNum && !pHdr->ui32RflLastTransOffset) {
      // The last file holds no packets: the log ends here.
      closeFile();
      m_pCurrentBuf->uiCurrFileNum = m_uiLastRecoverFileNum;
      return DB_ERR_RFL_END;
    }
    TKBYTE ucExpected[AMB_SERIAL_NUM_SIZE];
    memcpy(ucExpected, m_ucNextSerialNum, sizeof(ucExpected));
    if (RC_BAD(rc = openFile(pDb->m_hWaitSem, uiNext, ucExpected))) {
      // A file missing in the middle ends the log before the last file,
      // which the main loop reports as an incomplete log.
      return isMissing(rc) ? DB_ERR_RFL_END : rc;
    }
    if (uiNext == m_uiLastRecoverFileNum) {
      m_uiFileEOF = pHdr->ui32RflLastTransOffset ? pHdr->ui32RflLastTransOffset : RFL_HDR_SIZE;
    }
    m_pCurrentBuf->uiRflFileOffset = RFL_HDR_SIZE;
    m_uiRflReadOffset = 0;
    m_pCurrentBuf->uiRflBufBytes = 0;
    rc = readPacket(RFL_PACKET_OVERHEAD);
    if (RC_OK(rc)) {
      return TK_OK;
    }
    if (m_uiFileEOF != RFL_HDR_SIZE) {
      return rc;
    }
    // A file without packets is passed over.
  }
}

RCODE F_Rfl::getPacket(F_Db *pDb, bool bForceNextFile, TKUINT *puiPacketType,
                       const TKBYTE **ppucBody, TKUINT *puiBodyLen) {
  RCODE rc;
  RFL_BUFFER *pBuf = m_pCurrentBuf;

  if (bForceNextFile || (m_uiFileEOF && m_uiRflReadOffset == pBuf->uiRflBufBytes &&
                         static_cast<TKUINT64>(m_uiFileEOF) ==
                             static_cast<TKUINT64>(m_uiRflReadOffset) + pBuf->uiRflFileOffset)) {
    if (RC_BAD(rc = openNextReadFile(pDb))) {
      return rc;
    }
  }

  if (RC_BAD(rc = readPacket(RFL_PACKET_OVERHEAD))) {
    return rc;
  }
  const TKBYTE *pucPacket = pBuf->pIOBuffer->getBufferPtr() + m_uiRflReadOffset;
  const TKUINT32 ui32Address = getLE32(pucPacket + RFL_PACKET_ADDRESS_OFFSET);
  if (static_cast<TKUINT64>(ui32Address) !=
      static_cast<TKUINT64>(pBuf->uiRflFileOffset) + m_uiRflReadOffset) {
    return DB_ERR_BAD_RFL_PACKET;
  }
  const TKUINT uiType = pucPacket[RFL_PACKET_TYPE_OFFSET] & 0x7F;
  const TKUINT uiBodyLen = static_cast<TKUINT>(pucPacket[RFL_PACKET_BODY_LENGTH_OFFSET]) |
                           (static_cast<TKUINT>(pucPacket[RFL_PACKET_BODY_LENGTH_OFFSET + 1]) << 8);
  if (RC_BAD(rc = readPacket(uiBodyLen + RFL_PACKET_OVERHEAD))) {
    return rc;
  }
  // The read may have moved the packet to the buffer's start.
  pucPacket = pBuf->pIOBuffer->getBufferPtr() + m_uiRflReadOffset;
  if (f_calcPacketChecksum(pucPacket + RFL_PACKET_TYPE_OFFSET, uiBodyLen + 3) !=
      pucPacket[RFL_PACKET_CHECKSUM_OFFSET]) {
    return DB_ERR_BAD_RFL_PACKET;
  }

  const TKBYTE *pucBody = pucPacket + RFL_PACKET_OVERHEAD;
  const TKBYTE *pucEnd = pucBody + uiBodyLen;
  if (beginsTransaction(uiType)) {
    TKUINT64 ui64TransId = 0;
    if (m_ui64CurrTransID || RC_BAD(f_decodeSEN64(&pucBody, pucEnd, &ui64TransId)) ||
        ui64TransId <= m_ui64LastTransID) {
      return DB_ERR_BAD_RFL_PACKET;
    }
    m_ui64CurrTransID = ui64TransId;
  } else {
    if (!m_ui64CurrTransID) {
      return DB_ERR_BAD_RFL_PACKET;
    }
    if (uiType == RFL_TRANS_COMMIT_PACKET || uiType == RFL_TRANS_ABORT_PACKET) {
      TKUINT64 ui64TransId = 0;
      if (RC_BAD(f_decodeSEN64(&pucBody, pucEnd, &ui64TransId)) ||
          ui64TransId != m_ui64CurrTransID) {
        return DB_ERR_BAD_RFL_PACKET;
      }
    }
  }
  m_uiPacketAddress = ui32Address;
  m_uiRflReadOffset += uiBodyLen + RFL_PACKET_OVERHEAD;
  *puiPacketType = uiType;
  *ppucBody = pucBody;
  *puiBodyLen = static_cast<TKUINT>(pucEnd - pucBody);
  return TK_OK;
}

// ---------------------------------------------------------------------------
// Handlers
// ---------------------------------------------------------------------------

RCODE F_Rfl::recovTransBegin(F_Db *pDb, const TKBYTE *, TKUINT uiBodyLen) {
  if (uiBodyLen) {
    return DB_ERR_BAD_RFL_PACKET;
  }
  return pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr);
}

RCODE F_Rfl::recovSetNextNodeId(F_Db *pDb, const TKBYTE *pucBody, TKUINT uiBodyLen) {
  const TKBYTE *pucEnd = pucBody + uiBodyLen;
  TKUINT64 ui64Collection = 0;
  TKUINT64 ui64NextNodeId = 0;
  if (RC_BAD(f_decodeSEN64(&pucBody, pucEnd, &ui64Collection)) ||
      RC_BAD(f_decodeSEN64(&pucBody, pucEnd, &ui64NextNodeId)) || pucBody != pucEnd ||
      ui64Collection > 0xFFFFFFFF) {
    return DB_ERR_BAD_RFL_PACKET;
  }
  return pDb->setNextNodeId(static_cast<TKUINT>(ui64Collection), ui64NextNodeId);
}

// ---------------------------------------------------------------------------
// Replay
// ---------------------------------------------------------------------------

RCODE F_Rfl::recover(F_Db *pDb, IF_RestoreClient *pRestore, IF_RestoreStatus *) {
  F_Database *pDatabase = m_pDatabase;
  const AMBX_DB_HDR *pHdr = &pDatabase->m_lastCommittedDbHdr;
  IF_UpperLayers *pUpper = ambGetUpperLayers();
  RCODE rc = TK_OK;
  bool bTransActive = false;
  bool bApplied = false;
  bool bForceNextFile = false;

  if (pRestore) {
    // Restore replays through the backup and restore code.
    return TK_ERR_UNSUPPORTED;
  }
  m_pCurrentBuf = &m_Buf1;
  m_ui64LastLoggedCommitTransID = 0;
  pUpper->setDictOverride(pDb, true);
  disableLogging();
  pDb->m_uiFlags |= DBF_REPLAYING_RFL;
  m_bKeepRflFiles = pHdr->ui8RflKeepFiles != 0;
  m_pRestore = nullptr;
  m_pRestoreStatus = nullptr;
  m_ui64CurrTransID = 0;

  m_uiLastRecoverFileNum = pHdr->ui32RflCurrFileNum;
  {
    const TKUINT uiStartFile = pHdr->ui32RflLastCPFileNum;
    const TKUINT uiStartOffset = pHdr->ui32RflLastCPOffset;
    const TKUINT uiEnd = pHdr->ui32RflLastTransOffset ? pHdr->ui32RflLastTransOffset : RFL_HDR_SIZE;
    if (uiStartFile == m_uiLastRecoverFileNum && uiStartOffset == uiEnd) {
      goto Finish;
    }
    const bool bStartIsLast = uiStartFile == m_uiLastRecoverFileNum;
    if (RC_BAD(rc = openFile(pDb->m_hWaitSem, uiStartFile,
                             bStartIsLast ? pHdr->ucLastTransRflSerialNum : nullptr))) {
      goto Exit;
    }
    if (bStartIsLast) {
      m_uiFileEOF = uiEnd;
    }
    m_ui64LastTransID = pHdr->ui64RflLastCPTransID;
    m_ui64LastLoggedCommitTransID = pHdr->ui64LastRflCommitID;
    m_pCurrentBuf->uiRflFileOffset = uiStartOffset;
    m_uiRflReadOffset = 0;
    m_pCurrentBuf->uiRflBufBytes = 0;
  }

  for (;;) {
    TKUINT uiType = 0;
    const TKBYTE *pucBody = nullptr;
    TKUINT uiBodyLen = 0;

    rc = getPacket(pDb, bForceNextFile, &uiType, &pucBody, &uiBodyLen);
    if (rc == DB_ERR_RFL_END) {
      if (m_pCurrentBuf->uiCurrFileNum != m_uiLastRecoverFileNum || bTransActive) {
        rc = DB_ERR_RFL_INCOMPLETE;
        goto Exit;
      }
      rc = TK_OK;
      break;
    }
    if (RC_BAD(rc)) {
      goto Exit;
    }

    switch (uiType) {
    case RFL_TRANS_BEGIN_PACKET:
      if (RC_BAD(rc = recovTransBegin(pDb, pucBody, uiBodyLen))) {
        goto Exit;
      }
      bTransActive = true;
      break;
    case RFL_TRANS_COMMIT_PACKET: {
      if (uiBodyLen) {
        rc = DB_ERR_BAD_RFL_PACKET;
        goto Exit;
      }
      const TKUINT64 ui64TransId = m_ui64CurrTransID;
      pDb->m_uiFlags |= DBF_REPLAYING_COMMIT;
      rc = pDb->transCommit(nullptr);
      pDb->m_uiFlags &= ~DBF_REPLAYING_COMMIT;
      // The commit ended the transaction whatever its outcome.
      bTransActive = false;
      if (RC_BAD(rc)) {
        goto Exit;
      }
      m_ui64LastLoggedCommitTransID = ui64TransId;
      m_ui64CurrTransID = 0;
      break;
    }
    case RFL_TRANS_ABORT_PACKET:
      if (uiBodyLen) {
        rc = DB_ERR_BAD_RFL_PACKET;
        goto Exit;
      }
      rc = pDb->transAbort();
      bTransActive = false;
      if (RC_BAD(rc)) {
        goto Exit;
      }
      m_ui64CurrTransID = 0;
      break;
    case RFL_SET_NEXT_NODE_ID_PACKET:
      if (RC_BAD(rc = recovSetNextNodeId(pDb, pucBody, uiBodyLen))) {
        goto Exit;
      }
      break;
    default:
      // No handler for this type yet: skipping it could leave the
      // database other than it was committed, so the replay stops.
      rc = DB_ERR_BAD_RFL_PACKET;
      goto Exit;
    }
    bApplied = true;
    bForceNextFile = false;
  }

Finish:
  if (!bApplied) {
    // Nothing applied: the checkpoint state is made current without
    // writing.
    f_mutexLock(pDatabase->m_hMutex);
    pDatabase->m_rblState.ui32FirstCPImageAddr = 0;
    pDatabase->m_uiLastCheckpointTime = AMB_GET_TIMER();
    pDatabase->m_checkpointDbHdr = pDatabase->m_lastCommittedDbHdr;
    f_mutexUnlock(pDatabase->m_hMutex);
  }
  closeFile();
  m_pRestore = nullptr;
  m_pRestoreStatus = nullptr;
  enableLogging();
  pDb->m_uiFlags &= ~DBF_REPLAYING_RFL;
  rc = pDb->doCheckpoint(0);
  pUpper->setDictOverride(pDb, false);
  return rc;

Exit:
  if (bTransActive) {
    // The transaction replay began goes; its failure changes nothing of
    // the status the open reports.
    (void)pDb->transAbort();
  }
  m_ui64CurrTransID = 0;
  closeFile();
  m_pRestore = nullptr;
  m_pRestoreStatus = nullptr;
  enableLogging();
  pDb->m_uiFlags &= ~(DBF_REPLAYING_RFL | DBF_REPLAYING_COMMIT);
  pUpper->setDictOverride(pDb, false);
  return rc;
}
