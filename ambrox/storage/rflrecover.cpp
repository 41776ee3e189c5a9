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
#include "ambrox/storage/rflapplier.h"
#include "ambrox/storage/storagesystem.h"

#include <atomic>
#include <cstdio>
#include <vector>

namespace {

std::atomic<RFL_READ_HOOK> gv_pfnReadHook{nullptr};
std::atomic<IF_RestoreStatus *> gv_pReplayStatus{nullptr};

// Reads a packet body field by field. Any field that is missing, or a
// number wider than what it feeds, marks the body bad; done() then says
// whether the body was sound and ended right after the last field.
class BodyReader {
public:
  BodyReader(const TKBYTE *pucBody, TKUINT uiLen) : m_puc(pucBody), m_pucEnd(pucBody + uiLen) {}
  TKUINT64 num64() {
    TKUINT64 ui64 = 0;
    if (!m_bBad && RC_BAD(f_decodeSEN64(&m_puc, m_pucEnd, &ui64))) {
      m_bBad = true;
    }
    return ui64;
  }
  // Collections, names, prefixes, flags, counts, lengths and block
  // addresses are 32-bit wherever they are kept.
  TKUINT num32() {
    const TKUINT64 ui64 = num64();
    if (ui64 > 0xFFFFFFFF) {
      m_bBad = true;
      return 0;
    }
    return static_cast<TKUINT>(ui64);
  }
  TKBYTE byte() {
    if (m_bBad || m_puc >= m_pucEnd) {
      m_bBad = true;
      return 0;
    }
    return *m_puc++;
  }
  // A flag byte: 0 or 1.
  bool flag() {
    const TKBYTE uc = byte();
    if (uc > 1) {
      m_bBad = true;
    }
    return uc == 1;
  }
  const TKBYTE *bytes(TKUINT uiLen) {
    if (m_bBad || static_cast<TKUINT>(m_pucEnd - m_puc) < uiLen) {
      m_bBad = true;
      return nullptr;
    }
    const TKBYTE *puc = m_puc;
    m_puc += uiLen;
    return puc;
  }
  void fail() { m_bBad = true; }
  bool done() const { return !m_bBad && m_puc == m_pucEnd; }

private:
  const TKBYTE *m_puc;
  const TKBYTE *m_pucEnd;
  bool m_bBad = false;
};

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

// What may follow the id of an end packet: nothing (earlier releases), or
// fewer than a sector's zeros and the 4-byte transaction check.
bool endCheckForm(const TKBYTE *pucAfterId, const TKBYTE *pucEnd) {
  const ptrdiff_t len = pucEnd - pucAfterId;
  if (len < static_cast<ptrdiff_t>(RFL_TRANS_CHECK_SIZE) ||
      len >= static_cast<ptrdiff_t>(RFL_SECTOR_SIZE + RFL_TRANS_CHECK_SIZE)) {
    return false;
  }
  for (const TKBYTE *puc = pucAfterId; puc < pucEnd - RFL_TRANS_CHECK_SIZE; puc++) {
    if (*puc) {
      return false;
    }
  }
  return true;
}

} // namespace

void rflSetReadHook(RFL_READ_HOOK pfnHook) {
  gv_pfnReadHook.store(pfnHook);
}

void rflSetReplayStatus(IF_RestoreStatus *pStatus) {
  gv_pReplayStatus.store(pStatus);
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
  if (m_pRestore) {
    return readFromClient(uiBytesWanted);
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

RCODE F_Rfl::readFromClient(TKUINT uiBytesWanted) {
  RFL_BUFFER *pBuf = m_pCurrentBuf;
  TKBYTE *pucBuf = pBuf->pIOBuffer->getBufferPtr();
  RCODE rc;

  // The unread bytes move to the buffer's start.
  if (m_uiRflReadOffset) {
    const TKUINT uiUnread = pBuf->uiRflBufBytes - m_uiRflReadOffset;
    memmove(pucBuf, pucBuf + m_uiRflReadOffset, uiUnread);
    pBuf->uiRflFileOffset += m_uiRflReadOffset;
    pBuf->uiRflBufBytes = uiUnread;
    m_uiRflReadOffset = 0;
  }
  TKUINT64 ui64ReadLen = m_uiRflBufSize - pBuf->uiRflBufBytes;
  if (m_uiFileEOF) {
    const TKUINT64 ui64End = static_cast<TKUINT64>(pBuf->uiRflFileOffset) + pBuf->uiRflBufBytes;
    const TKUINT64 ui64Left = m_uiFileEOF > ui64End ? m_uiFileEOF - ui64End : 0;
    if (ui64ReadLen > ui64Left) {
      ui64ReadLen = ui64Left;
    }
  }
  if (pBuf->uiRflBufBytes + ui64ReadLen < uiBytesWanted) {
    return DB_ERR_BAD_RFL_PACKET;
  }
  TKUINT uiRead = 0;
  rc = m_pRestore->read(static_cast<TKUINT>(ui64ReadLen), pucBuf + pBuf->uiRflBufBytes, &uiRead);
  if (RC_BAD(rc) && rc != TK_ERR_FILE_EOF) {
    return rc;
  }
  if (uiRead > ui64ReadLen) {
    // A client that claims more than it was asked for is not believed.
    return DB_ERR_BAD_RFL_PACKET;
  }
  if (RC_BAD(rc = reportRead(pBuf->uiCurrFileNum, uiRead))) {
    return rc;
  }
  if (pBuf->uiRflBufBytes + uiRead < uiBytesWanted) {
    return DB_ERR_BAD_RFL_PACKET;
  }
  pBuf->uiRflBufBytes += uiRead;
  return TK_OK;
}

RCODE F_Rfl::reportOpen(TKUINT uiFileNum) {
  if (!m_pRestoreStatus) {
    return TK_OK;
  }
  eRestoreAction eAction = RESTORE_CONTINUE;
  RCODE rc = m_pRestoreStatus->reportOpenRflFile(&eAction, uiFileNum);
  return RC_OK(rc) && eAction == RESTORE_STOP ? DB_ERR_CALLBACK_ABORT : rc;
}

RCODE F_Rfl::reportRead(TKUINT uiFileNum, TKUINT uiBytes) {
  if (!m_pRestoreStatus) {
    return TK_OK;
  }
  eRestoreAction eAction = RESTORE_CONTINUE;
  RCODE rc = m_pRestoreStatus->reportRflRead(&eAction, uiFileNum, uiBytes);
  return RC_OK(rc) && eAction == RESTORE_STOP ? DB_ERR_CALLBACK_ABORT : rc;
}

RCODE F_Rfl::openClientFile(TKUINT uiFileNum, const TKBYTE *pucSerialNum) {
  TKBYTE ucHdr[RFL_HDR_SIZE];
  TKUINT uiRead = 0;
  RCODE rc;
  if (RC_BAD(rc = m_pRestore->openRflFile(uiFileNum))) {
    return rc;
  }
  if (RC_BAD(rc = reportOpen(uiFileNum))) {
    return rc;
  }
  rc = m_pRestore->read(RFL_HDR_SIZE, ucHdr, &uiRead);
  if (RC_BAD(rc) && rc != TK_ERR_FILE_EOF) {
    return rc;
  }
  if (RC_BAD(rc = reportRead(uiFileNum, uiRead))) {
    return rc;
  }
  if (uiRead < RFL_HDR_SIZE) {
    return DB_ERR_NOT_RFL_FILE;
  }
  return verifyHeader(ucHdr, uiFileNum, pucSerialNum);
}

RCODE F_Rfl::openNextClientFile() {
  RCODE rc;
  for (;;) {
    const TKUINT uiNext = m_pCurrentBuf->uiCurrFileNum + 1;
    TKBYTE ucExpected[AMB_SERIAL_NUM_SIZE];
    memcpy(ucExpected, m_ucNextSerialNum, sizeof(ucExpected));
    (void)m_pRestore->close();
    if (RC_BAD(rc = openClientFile(uiNext, ucExpected))) {
      return isMissing(rc) ? DB_ERR_RFL_END : rc;
    }
    m_pCurrentBuf->uiCurrFileNum = uiNext;
    m_pCurrentBuf->uiRflFileOffset = RFL_HDR_SIZE;
    m_uiRflReadOffset = 0;
    m_pCurrentBuf->uiRflBufBytes = 0;
    rc = readPacket(RFL_PACKET_OVERHEAD);
    if (RC_OK(rc) || m_uiFileEOF != RFL_HDR_SIZE) {
      return rc;
    }
    // A file without packets is passed over.
  }
}

RCODE F_Rfl::startRestoreRead(TKUINT uiFileNum, TKUINT uiStartOffset, bool *pbAtEnd,
                              bool *pbMissing) {
  const AMBX_DB_HDR *pHdr = &m_pDatabase->m_lastCommittedDbHdr;
  RFL_BUFFER *pBuf = m_pCurrentBuf;
  RCODE rc;

  *pbMissing = false;
  *pbAtEnd = false;
  for (;;) {
    if (RC_BAD(rc = m_pRestore->openRflFile(uiFileNum))) {
      if (isMissing(rc)) {
        // Nothing was logged after the backup.
        pBuf->uiCurrFileNum = uiFileNum;
        *pbMissing = true;
        return TK_OK;
      }
      return rc;
    }
    if (RC_BAD(rc = reportOpen(uiFileNum))) {
      return rc;
    }
    TKBYTE ucHdr[RFL_HDR_SIZE];
    TKUINT uiRead = 0;
    rc = m_pRestore->read(RFL_HDR_SIZE, ucHdr, &uiRead);
    if (RC_BAD(rc) && rc != TK_ERR_FILE_EOF) {
      return rc;
    }
    if (RC_BAD(rc = reportRead(uiFileNum, uiRead))) {
      return rc;
    }
    if (uiRead < RFL_HDR_SIZE) {
      return DB_ERR_NOT_RFL_FILE;
    }
    if (RC_OK(rc = verifyHeader(ucHdr, uiFileNum, pHdr->ucLastTransRflSerialNum))) {
      break;
    }
    if (!m_pRestoreStatus) {
      return rc;
    }
    eRestoreAction eAction = RESTORE_CONTINUE;
    const RCODE rcReport = m_pRestoreStatus->reportError(&eAction, rc);
    if (RC_BAD(rcReport)) {
      return rcReport;
    }
    if (eAction != RESTORE_RETRY) {
      return rc;
    }
    (void)m_pRestore->close();
  }
  *pbAtEnd = !m_uiFileEOF || m_uiFileEOF == uiStartOffset;
  // The packets before the backup's position are in the backup already.
  TKUINT64 ui64Skip = uiStartOffset > RFL_HDR_SIZE ? uiStartOffset - RFL_HDR_SIZE : 0;
  while (ui64Skip) {
    const TKUINT uiChunk =
        static_cast<TKUINT>(ui64Skip < m_uiRflBufSize ? ui64Skip : m_uiRflBufSize);
    TKUINT uiRead = 0;
    rc = m_pRestore->read(uiChunk, pBuf->pIOBuffer->getBufferPtr(), &uiRead);
    if (RC_BAD(rc) && rc != TK_ERR_FILE_EOF) {
      return rc;
    }
    if (RC_BAD(rc = reportRead(uiFileNum, uiRead < uiChunk ? uiRead : uiChunk))) {
      return rc;
    }
    if (uiRead < uiChunk) {
      return DB_ERR_RFL_INCOMPLETE;
    }
    ui64Skip -= uiChunk;
  }
  pBuf->uiCurrFileNum = uiFileNum;
  return TK_OK;
}

RCODE F_Rfl::openNextReadFile(F_StorageDb *pDb) {
  const AMBX_DB_HDR *pHdr = &m_pDatabase->m_lastCommittedDbHdr;
  RCODE rc;

  if (!m_bKeepRflFiles) {
    return DB_ERR_RFL_END;
  }
  if (m_pRestore) {
    return openNextClientFile();
  }
  for (;;) {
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

namespace {

// A window over the open log file for findLogEnd: whole packets are made
// available at their file offset, read in pieces of up to the buffer's
// size; nothing is read past the file's size.
class LogWindow {
public:
  LogWindow(IF_FileHdl *pFileHdl, TKBYTE *pucBuf, TKUINT uiBufSize, TKUINT64 ui64FileSize)
      : m_pFileHdl(pFileHdl), m_pucBuf(pucBuf), m_uiBufSize(uiBufSize),
        m_ui64FileSize(ui64FileSize) {}
  // Points *ppuc at uiLen bytes from ui64Offset; false at the end of the
  // file (or a read failure, in *prc).
  bool get(TKUINT64 ui64Offset, TKUINT uiLen, const TKBYTE **ppuc, RCODE *prc) {
    if (ui64Offset + uiLen > m_ui64FileSize) {
      return false;
    }
    if (ui64Offset < m_ui64Start || ui64Offset + uiLen > m_ui64Start + m_uiLen) {
      TKUINT64 ui64Want = m_ui64FileSize - ui64Offset;
      if (ui64Want > m_uiBufSize) {
        ui64Want = m_uiBufSize;
      }
      TKUINT uiRead = 0;
      RCODE rc = m_pFileHdl->read(ui64Offset, static_cast<TKUINT>(ui64Want), m_pucBuf, &uiRead);
      m_ui64Start = ui64Offset;
      m_uiLen = uiRead;
      if (RC_BAD(rc) && rc != TK_ERR_FILE_EOF) {
        m_uiLen = 0;
        *prc = rc;
        return false;
      }
      if (RFL_READ_HOOK pfnHook = gv_pfnReadHook.load()) {
        pfnHook(0, static_cast<TKUINT>(ui64Offset), uiRead);
      }
      if (uiLen > m_uiLen) {
        return false;
      }
    }
    *ppuc = m_pucBuf + (ui64Offset - m_ui64Start);
    return true;
  }

private:
  IF_FileHdl *m_pFileHdl;
  TKBYTE *m_pucBuf;
  TKUINT m_uiBufSize;
  TKUINT64 m_ui64FileSize;
  TKUINT64 m_ui64Start = 0;
  TKUINT m_uiLen = 0;
};

// One packet at ui64Offset whose frame checks out (address, length within
// the file, checksum); *ppucPacket points at its frame.
bool framedPacketAt(LogWindow &win, TKUINT64 ui64Offset, const TKBYTE **ppucPacket,
                    TKUINT *puiBodyLen, RCODE *prc) {
  const TKBYTE *puc = nullptr;
  if (ui64Offset + RFL_PACKET_OVERHEAD > RFL_MAX_FILE_OFFSET ||
      !win.get(ui64Offset, RFL_PACKET_OVERHEAD, &puc, prc) ||
      getLE32(puc + RFL_PACKET_ADDRESS_OFFSET) != ui64Offset) {
    return false;
  }
  const TKUINT uiBodyLen = static_cast<TKUINT>(puc[RFL_PACKET_BODY_LENGTH_OFFSET]) |
                           (static_cast<TKUINT>(puc[RFL_PACKET_BODY_LENGTH_OFFSET + 1]) << 8);
  if (uiBodyLen > RFL_MAX_PACKET_BODY_SIZE ||
      !win.get(ui64Offset, uiBodyLen + RFL_PACKET_OVERHEAD, &puc, prc) ||
      f_calcPacketChecksum(puc + RFL_PACKET_TYPE_OFFSET, uiBodyLen + 3) !=
          puc[RFL_PACKET_CHECKSUM_OFFSET]) {
    return false;
  }
  *ppucPacket = puc;
  *puiBodyLen = uiBodyLen;
  return true;
}

} // namespace

RCODE F_Rfl::findLogEnd(TKUINT uiStart, TKUINT64 ui64LastTransId, TKUINT *puiEnd) {
  RCODE rc = TK_OK;
  TKUINT64 ui64Size = 0;

  *puiEnd = uiStart;
  if (!m_pFileHdl) {
    return TK_OK;
  }
  if (RC_BAD(rc = m_pFileHdl->size(&ui64Size))) {
    return ioFailed(rc);
  }
  // The second buffer is idle while the log is read.
  LogWindow win(m_pFileHdl, m_Buf2.pIOBuffer->getBufferPtr(), m_uiRflBufSize, ui64Size);
  TKUINT64 ui64Pos = uiStart;
  for (;;) {
    const TKBYTE *pucPacket = nullptr;
    TKUINT uiBodyLen = 0;
    if (!framedPacketAt(win, ui64Pos, &pucPacket, &uiBodyLen, &rc) ||
        pucPacket[RFL_PACKET_TYPE_OFFSET] != RFL_TRANS_BEGIN_PACKET) {
      break;
    }
    const TKBYTE *pucBody = pucPacket + RFL_PACKET_OVERHEAD;
    TKUINT64 ui64TransId = 0;
    if (RC_BAD(
            f_decodeSEN64(&pucBody, pucPacket + RFL_PACKET_OVERHEAD + uiBodyLen, &ui64TransId)) ||
        pucBody != pucPacket + RFL_PACKET_OVERHEAD + uiBodyLen || ui64TransId <= ui64LastTransId) {
      break;
    }
    TKUINT32 ui32Check = rflCheckStart(m_ucCurrSerialNum);
    ui32Check = rflCheckUpdate(ui32Check, pucPacket, uiBodyLen + RFL_PACKET_OVERHEAD);
    ui64Pos += uiBodyLen + RFL_PACKET_OVERHEAD;
    bool bEnded = false;
    for (;;) {
      if (!framedPacketAt(win, ui64Pos, &pucPacket, &uiBodyLen, &rc)) {
        break;
      }
      const TKUINT uiType = pucPacket[RFL_PACKET_TYPE_OFFSET];
      if (uiType == RFL_TRANS_COMMIT_PACKET || uiType == RFL_TRANS_ABORT_PACKET) {
        const TKBYTE *pucId = pucPacket + RFL_PACKET_OVERHEAD;
        const TKBYTE *pucEnd = pucId + uiBodyLen;
        TKUINT64 ui64EndId = 0;
        if (RC_BAD(f_decodeSEN64(&pucId, pucEnd, &ui64EndId)) || ui64EndId != ui64TransId ||
            !endCheckForm(pucId, pucEnd)) {
          break;
        }
        const TKUINT uiCheckAt = uiBodyLen - RFL_TRANS_CHECK_SIZE;
        if (rflCheckFinish(rflCheckEndPacket(ui32Check, pucPacket, uiCheckAt)) !=
            getLE32(pucEnd - RFL_TRANS_CHECK_SIZE)) {
          break;
        }
        ui64Pos += uiBodyLen + RFL_PACKET_OVERHEAD;
        bEnded = true;
        break;
      }
      if (!uiType || uiType > RFL_NODE_CLEAR_VALUE_PACKET || beginsTransaction(uiType)) {
        break;
      }
      ui32Check = rflCheckUpdate(ui32Check, pucPacket, uiBodyLen + RFL_PACKET_OVERHEAD);
      ui64Pos += uiBodyLen + RFL_PACKET_OVERHEAD;
    }
    if (!bEnded) {
      break;
    }
    *puiEnd = static_cast<TKUINT>(ui64Pos);
    ui64LastTransId = ui64TransId;
  }
  return RC_BAD(rc) ? ioFailed(rc) : TK_OK;
}

RCODE F_Rfl::settleLogEnd(F_StorageDb *pDb) {
  F_Database *pDatabase = m_pDatabase;
  AMBX_DB_HDR *pHdr = &pDatabase->m_lastCommittedDbHdr;
  RCODE rc;
  TKUINT64 ui64MarkTransId = 0;
  const bool bMark = pDatabase->logMarkAtOpen(&ui64MarkTransId);
  const TKUINT uiRecorded = pHdr->ui32RflLastTransOffset;

  if (!bMark && !uiRecorded) {
    // No packets in the last file, and nothing after them: the next
    // transaction makes the file anew.
    return TK_OK;
  }
  if (RC_BAD(rc = openFile(pDb->m_hWaitSem, pHdr->ui32RflCurrFileNum,
                           pHdr->ucLastTransRflSerialNum))) {
    if (isMissing(rc) && uiRecorded &&
        (pHdr->ui32RflLastCPFileNum != pHdr->ui32RflCurrFileNum ||
         pHdr->ui32RflLastCPOffset != uiRecorded)) {
      // The header says the file holds committed work the replay needs.
      return headerNamesMissingLog("current log file (offset 20)", pHdr->ui32RflCurrFileNum,
                                   pHdr->ui32RflCurrFileNum, nullptr);
    }
    // The replay reports what else it needs of the file.
    return TK_OK;
  }
  TKUINT uiEnd = uiRecorded ? uiRecorded : RFL_HDR_SIZE;
  TKUINT64 ui64Size = 0;
  if (RC_BAD(rc = m_pFileHdl->size(&ui64Size))) {
    return ioFailed(rc);
  }
  if (ui64Size < uiEnd) {
    // Every commit's packets reach the file before the header that names
    // their end: an end past the file is the header's damage (or the
    // file's), never a state a stop leaves.
    return headerNamesMissingLog("log end (offset 36)", uiEnd, pHdr->ui32RflCurrFileNum, &ui64Size);
  }
  if (bMark) {
    TKUINT64 ui64After = ui64MarkTransId;
    if (pHdr->ui64RflLastCPTransID > ui64After) {
      ui64After = pHdr->ui64RflLastCPTransID;
    }
    if (RC_BAD(rc = findLogEnd(uiEnd, ui64After, &uiEnd))) {
      return rc;
    }
    if (uiEnd > (uiRecorded ? uiRecorded : RFL_HDR_SIZE)) {
      f_mutexLock(pDatabase->m_hMutex);
      pHdr->ui32RflLastTransOffset = static_cast<TKUINT32>(uiEnd);
      f_mutexUnlock(pDatabase->m_hMutex);
    }
  }
  if (!pHdr->ui32RflLastTransOffset) {
    return TK_OK;
  }
  // Whatever lies past the end is no committed work: a transaction cut off
  // by the stop, or one that was never acknowledged. Cut it off, so that
  // what this session appends at the end is never followed by a remnant
  // that would pass as its successor. Zeros written ahead are no remnant:
  // when nothing else follows the end they stay, and so an open whose
  // replay then fails leaves the file as it found it.
  if (RC_BAD(rc = m_pFileHdl->size(&ui64Size))) {
    return ioFailed(rc);
  }
  m_ui64WrittenAhead.store(0, std::memory_order_relaxed);
  if (ui64Size <= uiEnd) {
    return TK_OK;
  }
  bool bZeros = false;
  if (RC_BAD(rc = onlyZerosBetween(uiEnd, ui64Size, &bZeros))) {
    return ioFailed(rc);
  }
  if (!bZeros &&
      (RC_BAD(rc = m_pFileHdl->truncateFile(uiEnd)) || RC_BAD(rc = m_pFileHdl->flush()))) {
    return ioFailed(rc);
  }
  return TK_OK;
}

RCODE F_Rfl::onlyZerosBetween(TKUINT64 ui64Start, TKUINT64 ui64End, bool *pbZeros) {
  // The second buffer is idle while the log is read.
  TKBYTE *pucBuf = m_Buf2.pIOBuffer->getBufferPtr();
  *pbZeros = false;
  for (TKUINT64 ui64Pos = ui64Start; ui64Pos < ui64End;) {
    const TKUINT uiWant = static_cast<TKUINT>(ui64End - ui64Pos < m_uiRflBufSize ? ui64End - ui64Pos
                                                                                 : m_uiRflBufSize);
    TKUINT uiRead = 0;
    RCODE rc = m_pFileHdl->read(ui64Pos, uiWant, pucBuf, &uiRead);
    if (RC_BAD(rc) && rc != TK_ERR_FILE_EOF) {
      return rc;
    }
    for (TKUINT ui = 0; ui < uiRead; ui++) {
      if (pucBuf[ui]) {
        return TK_OK;
      }
    }
    if (uiRead < uiWant) {
      // The file ended before its size said: the reading ends there.
      break;
    }
    ui64Pos += uiRead;
  }
  *pbZeros = true;
  return TK_OK;
}

RCODE F_Rfl::getPacket(F_StorageDb *pDb, bool bForceNextFile, TKUINT *puiPacketType,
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
      // The transaction check, when the writer gave one, was for finding
      // the log's end (findLogEnd); the replay has its own checks.
      if (pucBody != pucEnd) {
        if (!endCheckForm(pucBody, pucEnd)) {
          return DB_ERR_BAD_RFL_PACKET;
        }
        pucBody = pucEnd;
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

namespace {

// A handler's body, with what its report needs. ends() is where every
// handler stops before it applies anything: a body that did not end right
// after its last field (DB_ERR_BAD_RFL_PACKET); with a status object, a
// report that failed (its status) or answered RESTORE_STOP (0). rc() is
// then what the handler returns. The body is checked first, so that no
// report speaks of a packet the replay refuses.
class ReportedBody : public BodyReader {
public:
  ReportedBody(const TKBYTE *pucBody, TKUINT uiLen, IF_RestoreStatus *pStatus, TKUINT64 ui64TransId,
               eRestoreAction *peAction)
      : BodyReader(pucBody, uiLen), m_pStatus(pStatus), m_ui64TransId(ui64TransId),
        m_peAction(peAction) {}
  template <typename... Params, typename... Args>
  bool ends(RCODE (IF_RestoreStatus::*pfnReport)(eRestoreAction *, TKUINT64, Params...),
            Args... args) {
    if (!done()) {
      m_rc = DB_ERR_BAD_RFL_PACKET;
      return true;
    }
    if (!m_pStatus) {
      return false;
    }
    m_rc = (m_pStatus->*pfnReport)(m_peAction, m_ui64TransId, args...);
    return RC_BAD(m_rc) || *m_peAction == RESTORE_STOP;
  }
  RCODE rc() const { return m_rc; }

private:
  IF_RestoreStatus *m_pStatus;
  TKUINT64 m_ui64TransId;
  eRestoreAction *m_peAction;
  RCODE m_rc = TK_OK;
};

// The applier's reader of the data packets that follow its packet.
template <typename Next> class DataReader final : public IF_RflDataReader {
public:
  explicit DataReader(Next next) : m_next(next) {}
  RCODE next(TKUINT uiRemaining, const TKBYTE **ppucData, TKUINT *puiLen) override {
    return m_next(uiRemaining, ppucData, puiLen);
  }

private:
  Next m_next;
};

// The appliers the layers above registered, by packet type. Zero at
// start: a type nobody registered has none.
std::atomic<IF_RflApplier *> gv_pAppliers[RFL_NODE_CLEAR_VALUE_PACKET + 1];

} // namespace

void rflSetApplier(TKUINT uiPacketType, IF_RflApplier *pApplier) {
  if (uiPacketType <= RFL_NODE_CLEAR_VALUE_PACKET) {
    gv_pAppliers[uiPacketType].store(pApplier);
  }
}

IF_RflApplier *rflGetApplier(TKUINT uiPacketType) {
  return uiPacketType <= RFL_NODE_CLEAR_VALUE_PACKET ? gv_pAppliers[uiPacketType].load() : nullptr;
}

RCODE IF_RflDataReader::collect(TKUINT uiLength, std::vector<TKBYTE> *pValue) {
  TKUINT uiRemaining = uiLength;
  while (uiRemaining) {
    const TKBYTE *pucData = nullptr;
    TKUINT uiLen = 0;
    const RCODE rc = next(uiRemaining, &pucData, &uiLen);
    if (RC_BAD(rc)) {
      return rc;
    }
    pValue->insert(pValue->end(), pucData, pucData + uiLen);
    uiRemaining -= uiLen;
  }
  return TK_OK;
}

RCODE F_Rfl::getDataPacket(F_StorageDb *pDb, TKUINT uiRemaining, const TKBYTE **ppucData,
                           TKUINT *puiLen) {
  TKUINT uiType = 0;
  RCODE rc = getPacket(pDb, false, &uiType, ppucData, puiLen);
  if (RC_BAD(rc)) {
    // The log ends inside the value: the value is cut short.
    return rc == DB_ERR_RFL_END ? DB_ERR_BAD_RFL_PACKET : rc;
  }
  if (uiType != RFL_DATA_PACKET || *puiLen > uiRemaining) {
    return DB_ERR_BAD_RFL_PACKET;
  }
  return TK_OK;
}

RCODE F_Rfl::handOver(F_StorageDb *pDb, const RFL_NODE_PACKET &packet) {
  IF_RflApplier *pApplier = rflGetApplier(packet.uiType);
  if (!pApplier) {
    // Nothing above took this type: going on without it would lose the
    // change the packet logged.
    return TK_ERR_UNSUPPORTED;
  }
  DataReader data([this, pDb](TKUINT uiRemaining, const TKBYTE **ppucData, TKUINT *puiLen) {
    return getDataPacket(pDb, uiRemaining, ppucData, puiLen);
  });
  return pApplier->apply(pDb, packet, &data);
}

RCODE F_Rfl::recovTransBegin(F_StorageDb *pDb, const TKBYTE *pucBody, TKUINT uiBodyLen,
                             eRestoreAction *peAction) {
  ReportedBody body(pucBody, uiBodyLen, m_pRestoreStatus, m_ui64CurrTransID, peAction);
  if (body.ends(&IF_RestoreStatus::reportBeginTrans)) {
    if (RC_OK(body.rc())) {
      m_ui64CurrTransID = 0;
    }
    return body.rc();
  }
  return pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr);
}

RCODE F_Rfl::recovReduce(F_StorageDb *pDb, const TKBYTE *pucBody, TKUINT uiBodyLen,
                         eRestoreAction *peAction) {
  ReportedBody body(pucBody, uiBodyLen, m_pRestoreStatus, m_ui64CurrTransID, peAction);
  const TKUINT uiCount = body.num32();
  if (body.ends(&IF_RestoreStatus::reportReduce, uiCount)) {
    return body.rc();
  }
  // The reduction runs as the original did, in a transaction of its own
  // that takes this packet's id; its commit forces a checkpoint at the
  // reader's position, right after this packet.
  return pDb->reduceSize(uiCount, nullptr);
}

RCODE F_Rfl::recovUpgrade(F_StorageDb *pDb, const TKBYTE *pucBody, TKUINT uiBodyLen,
                          eRestoreAction *peAction) {
  ReportedBody body(pucBody, uiBodyLen, m_pRestoreStatus, m_ui64CurrTransID, peAction);
  const TKUINT uiOldVersion = body.num32();
  const TKUINT uiNewVersion = body.num32();
  if (body.ends(&IF_RestoreStatus::reportUpgrade, uiOldVersion, uiNewVersion)) {
    return body.rc();
  }
  if (uiNewVersion > RFL_UPGRADE_NEW_VERSION) {
    return DB_ERR_UPGRADE_REFUSED;
  }
  if (uiNewVersion > m_pDatabase->m_lastCommittedDbHdr.ui32DbVersion) {
    return pDb->upgrade(nullptr);
  }
  return TK_OK;
}

RCODE F_Rfl::recovIndexSuspendResume(F_StorageDb *pDb, TKUINT uiType, const TKBYTE *pucBody,
                                     TKUINT uiBodyLen, eRestoreAction *peAction) {
  ReportedBody body(pucBody, uiBodyLen, m_pRestoreStatus, m_ui64CurrTransID, peAction);
  RFL_NODE_PACKET packet;
  packet.uiType = uiType;
  packet.uiIndexNum = body.num32();
  const bool bSuspend = uiType == RFL_INDEX_SUSPEND_PACKET;
  if (body.ends(bSuspend ? &IF_RestoreStatus::reportIndexSuspend
                         : &IF_RestoreStatus::reportIndexResume,
                packet.uiIndexNum)) {
    return body.rc();
  }
  return handOver(pDb, packet);
}

RCODE F_Rfl::recovBlockChainFree(F_StorageDb *pDb, const TKBYTE *pucBody, TKUINT uiBodyLen,
                                 eRestoreAction *peAction) {
  ReportedBody body(pucBody, uiBodyLen, m_pRestoreStatus, m_ui64CurrTransID, peAction);
  RFL_NODE_PACKET packet;
  packet.uiType = RFL_BLOCK_CHAIN_FREE_PACKET;
  packet.uiCollection = AMBX_MAINT_COLLECTION;
  packet.ui64NodeId = body.num64();
  const TKUINT uiStartAddr = body.num32();
  packet.uiEndAddr = body.num32();
  packet.uiCount = body.num32();
  if (body.ends(&IF_RestoreStatus::reportBlockChainFree, packet.ui64NodeId, uiStartAddr,
                packet.uiEndAddr, packet.uiCount)) {
    return body.rc();
  }
  return handOver(pDb, packet);
}

RCODE F_Rfl::recovEncryptionKey(F_StorageDb *pDb, TKUINT uiType, const TKBYTE *pucBody,
                                TKUINT uiBodyLen, eRestoreAction *peAction) {
  ReportedBody body(pucBody, uiBodyLen, m_pRestoreStatus, m_ui64CurrTransID, peAction);
  const TKUINT uiKeyLen = body.num32();
  const TKBYTE *pucKey = body.bytes(uiKeyLen);
  const bool bEnable = uiType == RFL_ENABLE_ENCRYPTION_PACKET;
  if (m_pRestoreStatus && !bEnable && uiType != RFL_WRAP_KEY_PACKET) {
    // No report fits any other packet.
    body.fail();
  }
  if (body.ends(bEnable ? &IF_RestoreStatus::reportEnableEncryption
                        : &IF_RestoreStatus::reportWrapKey)) {
    return body.rc();
  }
  if (!uiKeyLen) {
    return TK_OK;
  }
  RCODE rc;
  if (RC_BAD(rc = pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr))) {
    return rc;
  }
  if (uiKeyLen > AMB_MAX_DB_KEY_LEN) {
    rc = DB_ERR_BAD_KEY_LENGTH;
  } else {
    f_mutexLock(m_pDatabase->m_hMutex);
    AMBX_DB_HDR &unc = m_pDatabase->m_uncommittedDbHdr;
    memcpy(unc.DbKey, pucKey, uiKeyLen);
    unc.ui32DbKeyLen = static_cast<TKUINT32>(uiKeyLen);
    f_mutexUnlock(m_pDatabase->m_hMutex);
    pDb->m_bHadUpdOper = true;
    rc = pDb->commitTrans(0, true, nullptr);
  }
  if (RC_BAD(rc) && pDb->getTransType() != AMBX_NO_TRANS) {
    // The first failure is the one reported; what follows only ends the
    // transaction.
    if (RC_BAD(pDb->commitTrans(0, true, nullptr)) && pDb->getTransType() != AMBX_NO_TRANS) {
      (void)pDb->abortTrans();
    }
  }
  return rc;
}

RCODE F_Rfl::recovNodeDelete(F_StorageDb *pDb, const TKBYTE *pucBody, TKUINT uiBodyLen,
                             eRestoreAction *peAction) {
  ReportedBody body(pucBody, uiBodyLen, m_pRestoreStatus, m_ui64CurrTransID, peAction);
  RFL_NODE_PACKET packet;
  packet.uiType = RFL_NODE_DELETE_PACKET;
  packet.uiCollection = body.num32();
  packet.ui64NodeId = body.num64();
  if (body.ends(&IF_RestoreStatus::reportNodeDelete, packet.uiCollection, packet.ui64NodeId)) {
    return body.rc();
  }
  return handOver(pDb, packet);
}

RCODE F_Rfl::recovNodeChildrenDelete(F_StorageDb *pDb, const TKBYTE *pucBody, TKUINT uiBodyLen,
                                     eRestoreAction *peAction) {
  ReportedBody body(pucBody, uiBodyLen, m_pRestoreStatus, m_ui64CurrTransID, peAction);
  RFL_NODE_PACKET packet;
  packet.uiType = RFL_NODE_CHILDREN_DELETE_PACKET;
  packet.uiCollection = body.num32();
  packet.ui64NodeId = body.num64();
  packet.uiNameId = body.num32();
  if (body.ends(&IF_RestoreStatus::reportNodeChildrenDelete, packet.uiCollection, packet.ui64NodeId,
                packet.uiNameId)) {
    return body.rc();
  }
  return handOver(pDb, packet);
}

RCODE F_Rfl::recovNodeCreate(F_StorageDb *pDb, const TKBYTE *pucBody, TKUINT uiBodyLen,
                             eRestoreAction *peAction) {
  ReportedBody body(pucBody, uiBodyLen, m_pRestoreStatus, m_ui64CurrTransID, peAction);
  RFL_NODE_PACKET packet;
  packet.uiType = RFL_NODE_CREATE_PACKET;
  packet.uiCollection = body.num32();
  packet.ui64NodeId = body.num64();
  packet.uiNameId = body.num32();
  packet.ui64NewNodeId = body.num64();
  packet.uiNodeType = body.byte();
  packet.uiLocation = body.byte();
  if (body.ends(&IF_RestoreStatus::reportNodeCreate, packet.uiCollection, packet.ui64NodeId,
                packet.uiNodeType, packet.uiNameId, packet.uiLocation)) {
    return body.rc();
  }
  return handOver(pDb, packet);
}

RCODE F_Rfl::recovDocumentDone(F_StorageDb *pDb, const TKBYTE *pucBody, TKUINT uiBodyLen,
                               eRestoreAction *peAction) {
  ReportedBody body(pucBody, uiBodyLen, m_pRestoreStatus, m_ui64CurrTransID, peAction);
  RFL_NODE_PACKET packet;
  packet.uiType = RFL_DOCUMENT_DONE_PACKET;
  packet.uiCollection = body.num32();
  packet.ui64NodeId = body.num64();
  if (body.ends(&IF_RestoreStatus::reportDocumentDone, packet.uiCollection, packet.ui64NodeId)) {
    return body.rc();
  }
  return handOver(pDb, packet);
}

RCODE F_Rfl::recovInsertBefore(F_StorageDb *pDb, const TKBYTE *pucBody, TKUINT uiBodyLen,
                               eRestoreAction *peAction) {
  ReportedBody body(pucBody, uiBodyLen, m_pRestoreStatus, m_ui64CurrTransID, peAction);
  RFL_NODE_PACKET packet;
  packet.uiType = RFL_INSERT_BEFORE_PACKET;
  packet.uiCollection = body.num32();
  packet.ui64NodeId = body.num64();
  packet.ui64ChildId = body.num64();
  packet.ui64RefChildId = body.num64();
  if (body.ends(&IF_RestoreStatus::reportInsertBefore, packet.uiCollection, packet.ui64NodeId,
                packet.ui64ChildId, packet.ui64RefChildId)) {
    return body.rc();
  }
  return handOver(pDb, packet);
}

RCODE F_Rfl::recovNodeFlagsUpdate(F_StorageDb *pDb, const TKBYTE *pucBody, TKUINT uiBodyLen,
                                  eRestoreAction *peAction) {
  ReportedBody body(pucBody, uiBodyLen, m_pRestoreStatus, m_ui64CurrTransID, peAction);
  RFL_NODE_PACKET packet;
  packet.uiType = RFL_NODE_FLAGS_UPDATE_PACKET;
  packet.uiCollection = body.num32();
  packet.ui64NodeId = body.num64();
  packet.uiAttrName = body.num32();
  packet.uiFlags = body.num32();
  packet.bAdd = body.flag();
  if (body.ends(&IF_RestoreStatus::reportNodeFlagsUpdate, packet.uiCollection, packet.ui64NodeId,
                packet.uiFlags, packet.bAdd)) {
    return body.rc();
  }
  return handOver(pDb, packet);
}

RCODE F_Rfl::recovNodeSetPrefixId(F_StorageDb *pDb, const TKBYTE *pucBody, TKUINT uiBodyLen,
                                  eRestoreAction *peAction) {
  ReportedBody body(pucBody, uiBodyLen, m_pRestoreStatus, m_ui64CurrTransID, peAction);
  RFL_NODE_PACKET packet;
  packet.uiType = RFL_NODE_SET_PREFIX_ID_PACKET;
  packet.uiCollection = body.num32();
  packet.ui64NodeId = body.num64();
  packet.uiAttrName = body.num32();
  packet.uiPrefix = body.num32();
  if (body.ends(&IF_RestoreStatus::reportNodeSetPrefixId, packet.uiCollection, packet.ui64NodeId,
                packet.uiAttrName, packet.uiPrefix)) {
    return body.rc();
  }
  return handOver(pDb, packet);
}

RCODE F_Rfl::recovSetNextNodeId(F_StorageDb *pDb, const TKBYTE *pucBody, TKUINT uiBodyLen,
                                eRestoreAction *peAction) {
  ReportedBody body(pucBody, uiBodyLen, m_pRestoreStatus, m_ui64CurrTransID, peAction);
  const TKUINT uiCollection = body.num32();
  const TKUINT64 ui64NextNodeId = body.num64();
  if (body.ends(&IF_RestoreStatus::reportSetNextNodeId, uiCollection, ui64NextNodeId)) {
    return body.rc();
  }
  return pDb->setNextNodeId(uiCollection, ui64NextNodeId);
}

RCODE F_Rfl::recovEncryptedNodeUpdate(F_StorageDb *pDb, const TKBYTE *pucBody, TKUINT uiBodyLen,
                                      eRestoreAction *peAction) {
  ReportedBody body(pucBody, uiBodyLen, m_pRestoreStatus, m_ui64CurrTransID, peAction);
  RFL_NODE_PACKET packet;
  packet.uiType = RFL_ENCRYPTED_NODE_UPDATE_PACKET;
  packet.uiCollection = body.num32();
  packet.ui64NodeId = body.num64();
  // The node's new record follows in data packets.
  packet.uiValueLen = body.num32();
  packet.bContinued = true;
  if (body.ends(&IF_RestoreStatus::reportEncryptedNodeUpdate, packet.uiCollection,
                packet.ui64NodeId)) {
    return body.rc();
  }
  return handOver(pDb, packet);
}

RCODE F_Rfl::recovNodeSetNumberValue(F_StorageDb *pDb, const TKBYTE *pucBody, TKUINT uiBodyLen,
                                     eRestoreAction *peAction) {
  ReportedBody body(pucBody, uiBodyLen, m_pRestoreStatus, m_ui64CurrTransID, peAction);
  RFL_NODE_PACKET packet;
  packet.uiType = RFL_NODE_SET_NUMBER_VALUE_PACKET;
  packet.uiCollection = body.num32();
  packet.ui64NodeId = body.num64();
  packet.ui64Number = body.num64();
  packet.bNegative = body.flag();
  if (packet.bNegative && packet.ui64Number > (1ULL << 63)) {
    // No 64-bit signed value has that magnitude.
    body.fail();
  }
  if (body.ends(&IF_RestoreStatus::reportNodeSetValue, packet.uiCollection, packet.ui64NodeId)) {
    return body.rc();
  }
  return handOver(pDb, packet);
}

RCODE F_Rfl::recovNodeSetValue(F_StorageDb *pDb, TKUINT uiType, const TKBYTE *pucBody,
                               TKUINT uiBodyLen, eRestoreAction *peAction) {
  ReportedBody body(pucBody, uiBodyLen, m_pRestoreStatus, m_ui64CurrTransID, peAction);
  RFL_NODE_PACKET packet;
  packet.uiType = uiType;
  packet.uiCollection = body.num32();
  packet.ui64NodeId = body.num64();
  packet.uiValueLen = body.num32();
  const TKUINT64 ui64Continued = body.num64();
  if (ui64Continued > 1) {
    body.fail();
  }
  // A continued value is read by the applier, after it found the node.
  packet.bContinued = ui64Continued != 0;
  packet.pucValue = packet.bContinued ? nullptr : body.bytes(packet.uiValueLen);
  if (body.ends(&IF_RestoreStatus::reportNodeSetValue, packet.uiCollection, packet.ui64NodeId)) {
    return body.rc();
  }
  return handOver(pDb, packet);
}

RCODE F_Rfl::recovRollOverDbKey(F_StorageDb *pDb, const TKBYTE *pucBody, TKUINT uiBodyLen,
                                eRestoreAction *peAction) {
  ReportedBody body(pucBody, uiBodyLen, m_pRestoreStatus, m_ui64CurrTransID, peAction);
  if (body.ends(&IF_RestoreStatus::reportRollOverDbKey)) {
    return body.rc();
  }
  return pDb->rollOverDbKey();
}

RCODE F_Rfl::recovEncDefKey(F_StorageDb *pDb, const TKBYTE *pucBody, TKUINT uiBodyLen,
                            eRestoreAction *) {
  BodyReader body(pucBody, uiBodyLen);
  RFL_NODE_PACKET packet;
  packet.uiType = RFL_ENC_DEF_KEY_PACKET;
  packet.uiCollection = AMBX_DICT_COLLECTION;
  packet.ui64NodeId = body.num64();
  packet.uiKeySize = body.num32();
  packet.uiValueLen = body.num32();
  packet.pucValue = body.bytes(packet.uiValueLen);
  if (!body.done()) {
    return DB_ERR_BAD_RFL_PACKET;
  }
  // No report: the definition's document is reported as it is built.
  return handOver(pDb, packet);
}

RCODE F_Rfl::recovNodeSetMetaValue(F_StorageDb *pDb, const TKBYTE *pucBody, TKUINT uiBodyLen,
                                   eRestoreAction *peAction) {
  ReportedBody body(pucBody, uiBodyLen, m_pRestoreStatus, m_ui64CurrTransID, peAction);
  RFL_NODE_PACKET packet;
  packet.uiType = RFL_NODE_SET_META_VALUE_PACKET;
  packet.uiCollection = body.num32();
  packet.ui64NodeId = body.num64();
  packet.ui64Number = body.num64();
  if (body.ends(&IF_RestoreStatus::reportNodeSetMetaValue, packet.uiCollection, packet.ui64NodeId,
                packet.ui64Number)) {
    return body.rc();
  }
  return handOver(pDb, packet);
}

RCODE F_Rfl::recovAttrSetValue(F_StorageDb *pDb, const TKBYTE *pucBody, TKUINT uiBodyLen,
                               eRestoreAction *peAction) {
  ReportedBody body(pucBody, uiBodyLen, m_pRestoreStatus, m_ui64CurrTransID, peAction);
  RFL_NODE_PACKET packet;
  packet.uiType = RFL_ATTR_SET_VALUE_PACKET;
  packet.uiCollection = body.num32();
  packet.ui64NodeId = body.num64();
  packet.uiAttrName = body.num32();
  const TKUINT uiEncDefId = body.num32();
  TKUINT uiIVLen = 0;
  TKUINT uiPlainLen = 0;
  if (uiEncDefId) {
    uiIVLen = body.num32();
    uiPlainLen = body.num32();
  }
  // Refused above 32 bits before any buffer is made for it.
  const TKUINT uiStoredLen = body.num32();
  const TKUINT64 ui64Continued = body.num64();
  if (ui64Continued > 1) {
    body.fail();
  }
  const TKBYTE *pucInline = ui64Continued ? nullptr : body.bytes(uiStoredLen);
  if (uiIVLen > uiStoredLen) {
    body.fail();
  }
  if (body.ends(&IF_RestoreStatus::reportAttributeSetValue, packet.uiCollection, packet.ui64NodeId,
                packet.uiAttrName)) {
    return body.rc();
  }

  // The stored bytes, whole, before anything is applied: a continued value
  // is collected as its data packets arrive, and must add up to exactly the
  // stored length.
  RCODE rc;
  std::vector<TKBYTE> collected;
  packet.pucValue = pucInline;
  packet.uiValueLen = uiStoredLen;
  if (ui64Continued) {
    DataReader data([this, pDb](TKUINT uiRemaining, const TKBYTE **ppucData, TKUINT *puiLen) {
      return getDataPacket(pDb, uiRemaining, ppucData, puiLen);
    });
    if (RC_BAD(rc = data.collect(uiStoredLen, &collected))) {
      return rc;
    }
    packet.pucValue = collected.data();
  }
  if (uiEncDefId) {
    // Decrypting needs the database key, which this system cannot hold.
    (void)uiPlainLen;
    return DB_ERR_ENCRYPTION_UNAVAILABLE;
  }
  return handOver(pDb, packet);
}

RCODE F_Rfl::recovAttributeCreate(F_StorageDb *pDb, const TKBYTE *pucBody, TKUINT uiBodyLen,
                                  eRestoreAction *peAction) {
  ReportedBody body(pucBody, uiBodyLen, m_pRestoreStatus, m_ui64CurrTransID, peAction);
  RFL_NODE_PACKET packet;
  packet.uiType = RFL_ATTRIBUTE_CREATE_PACKET;
  packet.uiCollection = body.num32();
  packet.ui64NodeId = body.num64();
  packet.uiAttrName = body.num32();
  (void)body.num32(); // the prefix: always written as 0, never used
  if (body.ends(&IF_RestoreStatus::reportNodeCreate, packet.uiCollection, packet.ui64NodeId,
                ATTRIBUTE_NODE, packet.uiAttrName, AMBX_ATTRIBUTE)) {
    return body.rc();
  }
  return handOver(pDb, packet);
}

RCODE F_Rfl::recovAttributeDelete(F_StorageDb *pDb, const TKBYTE *pucBody, TKUINT uiBodyLen,
                                  eRestoreAction *peAction) {
  ReportedBody body(pucBody, uiBodyLen, m_pRestoreStatus, m_ui64CurrTransID, peAction);
  RFL_NODE_PACKET packet;
  packet.uiType = RFL_ATTRIBUTE_DELETE_PACKET;
  packet.uiCollection = body.num32();
  packet.ui64NodeId = body.num64();
  packet.uiAttrName = body.num32();
  if (body.ends(&IF_RestoreStatus::reportAttributeDelete, packet.uiCollection, packet.ui64NodeId,
                packet.uiAttrName)) {
    return body.rc();
  }
  return handOver(pDb, packet);
}

RCODE F_Rfl::recovNodeClearValue(F_StorageDb *pDb, const TKBYTE *pucBody, TKUINT uiBodyLen,
                                 eRestoreAction *peAction) {
  ReportedBody body(pucBody, uiBodyLen, m_pRestoreStatus, m_ui64CurrTransID, peAction);
  RFL_NODE_PACKET packet;
  packet.uiType = RFL_NODE_CLEAR_VALUE_PACKET;
  packet.uiCollection = body.num32();
  packet.ui64NodeId = body.num64();
  packet.uiAttrName = body.num32();
  if (packet.uiAttrName ? body.ends(&IF_RestoreStatus::reportAttributeSetValue, packet.uiCollection,
                                    packet.ui64NodeId, packet.uiAttrName)
                        : body.ends(&IF_RestoreStatus::reportNodeSetValue, packet.uiCollection,
                                    packet.ui64NodeId)) {
    return body.rc();
  }
  return handOver(pDb, packet);
}

RCODE F_Rfl::applyPacket(F_StorageDb *pDb, TKUINT uiType, const TKBYTE *pucBody, TKUINT uiBodyLen,
                         eRestoreAction *peAction) {
  switch (uiType) {
  case RFL_TRANS_BEGIN_PACKET:
    return recovTransBegin(pDb, pucBody, uiBodyLen, peAction);
  case RFL_REDUCE_PACKET:
    return recovReduce(pDb, pucBody, uiBodyLen, peAction);
  case RFL_UPGRADE_PACKET:
    return recovUpgrade(pDb, pucBody, uiBodyLen, peAction);
  case RFL_INDEX_SUSPEND_PACKET:
  case RFL_INDEX_RESUME_PACKET:
    return recovIndexSuspendResume(pDb, uiType, pucBody, uiBodyLen, peAction);
  case RFL_BLOCK_CHAIN_FREE_PACKET:
    return recovBlockChainFree(pDb, pucBody, uiBodyLen, peAction);
  case RFL_ENABLE_ENCRYPTION_PACKET:
  case RFL_WRAP_KEY_PACKET:
    return recovEncryptionKey(pDb, uiType, pucBody, uiBodyLen, peAction);
  case RFL_NODE_DELETE_PACKET:
    return recovNodeDelete(pDb, pucBody, uiBodyLen, peAction);
  case RFL_NODE_CHILDREN_DELETE_PACKET:
    return recovNodeChildrenDelete(pDb, pucBody, uiBodyLen, peAction);
  case RFL_NODE_CREATE_PACKET:
    return recovNodeCreate(pDb, pucBody, uiBodyLen, peAction);
  case RFL_DOCUMENT_DONE_PACKET:
    return recovDocumentDone(pDb, pucBody, uiBodyLen, peAction);
  case RFL_INSERT_BEFORE_PACKET:
    return recovInsertBefore(pDb, pucBody, uiBodyLen, peAction);
  case RFL_NODE_FLAGS_UPDATE_PACKET:
    return recovNodeFlagsUpdate(pDb, pucBody, uiBodyLen, peAction);
  case RFL_NODE_SET_PREFIX_ID_PACKET:
    return recovNodeSetPrefixId(pDb, pucBody, uiBodyLen, peAction);
  case RFL_SET_NEXT_NODE_ID_PACKET:
    return recovSetNextNodeId(pDb, pucBody, uiBodyLen, peAction);
  case RFL_ENCRYPTED_NODE_UPDATE_PACKET:
    return recovEncryptedNodeUpdate(pDb, pucBody, uiBodyLen, peAction);
  case RFL_NODE_SET_NUMBER_VALUE_PACKET:
    return recovNodeSetNumberValue(pDb, pucBody, uiBodyLen, peAction);
  case RFL_NODE_SET_TEXT_VALUE_PACKET:
  case RFL_NODE_SET_BINARY_VALUE_PACKET:
    return recovNodeSetValue(pDb, uiType, pucBody, uiBodyLen, peAction);
  case RFL_ROLL_OVER_DB_KEY_PACKET:
    return recovRollOverDbKey(pDb, pucBody, uiBodyLen, peAction);
  case RFL_ENC_DEF_KEY_PACKET:
    return recovEncDefKey(pDb, pucBody, uiBodyLen, peAction);
  case RFL_NODE_SET_META_VALUE_PACKET:
    return recovNodeSetMetaValue(pDb, pucBody, uiBodyLen, peAction);
  case RFL_ATTR_SET_VALUE_PACKET:
    return recovAttrSetValue(pDb, pucBody, uiBodyLen, peAction);
  case RFL_ATTRIBUTE_CREATE_PACKET:
    return recovAttributeCreate(pDb, pucBody, uiBodyLen, peAction);
  case RFL_ATTRIBUTE_DELETE_PACKET:
    return recovAttributeDelete(pDb, pucBody, uiBodyLen, peAction);
  case RFL_NODE_CLEAR_VALUE_PACKET:
    return recovNodeClearValue(pDb, pucBody, uiBodyLen, peAction);
  default:
    // Commit and abort are framed by the main loop; a data packet here is
    // outside any value; any other number names no packet type.
    return DB_ERR_BAD_RFL_PACKET;
  }
}

// ---------------------------------------------------------------------------
// Replay
// ---------------------------------------------------------------------------

namespace {

bool isKnownPacketType(TKUINT uiType) {
  return uiType >= RFL_TRANS_BEGIN_PACKET && uiType <= RFL_NODE_CLEAR_VALUE_PACKET &&
         uiType != RFL_DATA_PACKET;
}

} // namespace

RCODE F_Rfl::recover(F_StorageDb *pDb, IF_RestoreClient *pRestore,
                     IF_RestoreStatus *pRestoreStatus) {
  F_Database *pDatabase = m_pDatabase;
  AMBX_DB_HDR *pHdr = &pDatabase->m_lastCommittedDbHdr;
  RCODE rc = TK_OK;
  bool bTransActive = false;
  bool bApplied = false;
  bool bForceNextFile = false;
  // A restore: whether the last file read was read to its recorded end,
  // so that the restored database's log may continue its chain.
  bool bAtEnd = false;
  TKUINT uiStartOffset = 0;

  m_pCurrentBuf = &m_Buf1;
  m_ui64LastLoggedCommitTransID = 0;
  // The log holds the dictionary changes of internal maintenance too.
  pDb->m_uiFlags |= DBF_DICT_OVERRIDE;
  disableLogging();
  pDb->m_uiFlags |= DBF_REPLAYING_RFL;
  m_bKeepRflFiles = pHdr->ui8RflKeepFiles != 0;
  m_pRestore = pRestore;
  // Crash recovery reports to nobody, unless a test installed a status
  // object (rfl_seam.h).
  m_pRestoreStatus = pRestore ? pRestoreStatus : gv_pReplayStatus.load();
  m_ui64CurrTransID = 0;

  if (pRestore) {
    if (!m_bKeepRflFiles) {
      rc = DB_ERR_RFL_NOT_KEPT;
      goto Exit;
    }
    uiStartOffset = pHdr->ui32RflLastTransOffset ? pHdr->ui32RflLastTransOffset : RFL_HDR_SIZE;
    bool bMissing = false;
    if (RC_BAD(rc =
                   startRestoreRead(pHdr->ui32RflCurrFileNum, uiStartOffset, &bAtEnd, &bMissing))) {
      goto Exit;
    }
    if (bMissing) {
      goto Finish;
    }
    m_uiLastRecoverFileNum = pHdr->ui32RflCurrFileNum;
  } else {
    m_uiLastRecoverFileNum = pHdr->ui32RflCurrFileNum;
    if (RC_BAD(rc = settleLogEnd(pDb))) {
      goto Exit;
    }
    const TKUINT uiStartFile = pHdr->ui32RflLastCPFileNum;
    const TKUINT uiEnd = pHdr->ui32RflLastTransOffset ? pHdr->ui32RflLastTransOffset : RFL_HDR_SIZE;
    uiStartOffset = pHdr->ui32RflLastCPOffset;
    if (uiStartFile == m_uiLastRecoverFileNum && uiStartOffset == uiEnd) {
      goto Finish;
    }
    const bool bStartIsLast = uiStartFile == m_uiLastRecoverFileNum;
    if (RC_BAD(rc = openFile(pDb->m_hWaitSem, uiStartFile,
                             bStartIsLast ? pHdr->ucLastTransRflSerialNum : nullptr))) {
      if (isMissing(rc)) {
        // The header names the file the committed work since the last
        // checkpoint starts in.
        rc = headerNamesMissingLog("last checkpoint's log file (offset 40)", uiStartFile,
                                   uiStartFile, nullptr);
      }
      goto Exit;
    }
    if (bStartIsLast) {
      m_uiFileEOF = uiEnd;
    }
  }
  m_ui64LastTransID = pHdr->ui64RflLastCPTransID;
  m_ui64LastLoggedCommitTransID = pHdr->ui64LastRflCommitID;
  m_pCurrentBuf->uiRflFileOffset = uiStartOffset;
  m_uiRflReadOffset = 0;
  m_pCurrentBuf->uiRflBufBytes = 0;

  for (;;) {
    TKUINT uiType = 0;
    const TKBYTE *pucBody = nullptr;
    TKUINT uiBodyLen = 0;
    eRestoreAction eAction = RESTORE_CONTINUE;

    rc = getPacket(pDb, bForceNextFile, &uiType, &pucBody, &uiBodyLen);
    if (rc == DB_ERR_RFL_END) {
      if (!m_pRestore && (m_pCurrentBuf->uiCurrFileNum != m_uiLastRecoverFileNum || bTransActive)) {
        rc = DB_ERR_RFL_INCOMPLETE;
        goto Exit;
      }
      if (bTransActive) {
        (void)pDb->transAbort();
        bTransActive = false;
      }
      m_ui64CurrTransID = 0;
      rc = TK_OK;
      break;
    }
    if (rc == DB_ERR_BAD_RFL_PACKET && m_pRestore && !m_uiFileEOF) {
      // The file was still being written when it was copied: what follows
      // its last whole packet is not the log's. The rest of it is skipped.
      if (bTransActive) {
        (void)pDb->transAbort();
        bTransActive = false;
      }
      m_ui64CurrTransID = 0;
      bAtEnd = true;
      bForceNextFile = true;
      continue;
    }
    if (RC_BAD(rc)) {
      goto Exit;
    }
    if (m_pRestore && !m_uiFileEOF && !isKnownPacketType(uiType)) {
      // The same, found by a packet that checks out but means nothing.
      if (bTransActive) {
        (void)pDb->transAbort();
        bTransActive = false;
      }
      m_ui64CurrTransID = 0;
      rc = TK_OK;
      break;
    }

    const TKUINT64 ui64TransId = m_ui64CurrTransID;
    if (uiType == RFL_TRANS_COMMIT_PACKET || uiType == RFL_TRANS_ABORT_PACKET) {
      if (uiBodyLen) {
        rc = DB_ERR_BAD_RFL_PACKET;
        goto Exit;
      }
      if (m_pRestoreStatus) {
        rc = uiType == RFL_TRANS_COMMIT_PACKET
                 ? m_pRestoreStatus->reportCommitTrans(&eAction, ui64TransId)
                 : m_pRestoreStatus->reportAbortTrans(&eAction, ui64TransId);
        if (RC_BAD(rc)) {
          goto Exit;
        }
        if (eAction == RESTORE_STOP) {
          goto Stop;
        }
      }
      if (uiType == RFL_TRANS_COMMIT_PACKET) {
        pDb->m_uiFlags |= DBF_REPLAYING_COMMIT;
        rc = pDb->transCommit(nullptr);
        pDb->m_uiFlags &= ~DBF_REPLAYING_COMMIT;
      } else {
        rc = pDb->transAbort();
      }
      // Commit and abort end the transaction whatever their outcome.
      bTransActive = false;
      if (RC_BAD(rc)) {
        goto Exit;
      }
      if (uiType == RFL_TRANS_COMMIT_PACKET) {
        m_ui64LastLoggedCommitTransID = ui64TransId;
      }
      m_ui64CurrTransID = 0;
    } else {
      rc = applyPacket(pDb, uiType, pucBody, uiBodyLen, &eAction);
      if (beginsTransaction(uiType) && uiType != RFL_TRANS_BEGIN_PACKET) {
        // A one-packet transaction ends with its handler.
        m_ui64CurrTransID = 0;
      }
      if (RC_BAD(rc)) {
        goto Exit;
      }
      if (eAction == RESTORE_STOP) {
        goto Stop;
      }
      if (uiType == RFL_TRANS_BEGIN_PACKET) {
        bTransActive = true;
      }
    }
    if (!bTransActive && uiType != RFL_TRANS_BEGIN_PACKET) {
      // A transaction ended here: is the file read to its recorded end?
      bAtEnd = !m_uiFileEOF ||
               (m_uiRflReadOffset == m_pCurrentBuf->uiRflBufBytes &&
                static_cast<TKUINT64>(m_uiFileEOF) ==
                    static_cast<TKUINT64>(m_uiRflReadOffset) + m_pCurrentBuf->uiRflFileOffset);
    }
    bApplied = true;
    bForceNextFile = false;
  }
  goto Finish;

Stop:
  // The operation reported was not applied; the replay ends at the last
  // committed transaction.
  if (bTransActive) {
    (void)pDb->transAbort();
    bTransActive = false;
  }
  m_ui64CurrTransID = 0;
  bAtEnd = false;
  rc = TK_OK;

Finish:
  if (m_pRestore) {
    // The restored database's log goes on in a new file. It continues the
    // old chain of serial numbers only when the last file was read to its
    // recorded end; otherwise later files of the old log can never apply.
    f_mutexLock(pDatabase->m_hMutex);
    pHdr->ui32RflCurrFileNum = m_pCurrentBuf->uiCurrFileNum + 1;
    pHdr->ui32RflLastTransOffset = 0;
    if (bAtEnd) {
      memcpy(pHdr->ucLastTransRflSerialNum, m_ucNextSerialNum, AMB_SERIAL_NUM_SIZE);
    } else {
      (void)f_createSerialNumber(pHdr->ucLastTransRflSerialNum);
    }
    if (m_ui64LastLoggedCommitTransID) {
      pHdr->ui64LastRflCommitID = m_ui64LastLoggedCommitTransID;
    }
    (void)f_createSerialNumber(pHdr->ucNextRflSerialNum);
    f_mutexUnlock(pDatabase->m_hMutex);
  }
  if (!bApplied) {
    // Nothing applied: the checkpoint state is made current without
    // writing.
    f_mutexLock(pDatabase->m_hMutex);
    pDatabase->m_rblState.ui32FirstCPImageAddr = 0;
    pDatabase->m_uiLastCheckpointTime = AMB_GET_TIMER();
    pDatabase->m_checkpointDbHdr = pDatabase->m_lastCommittedDbHdr;
    f_mutexUnlock(pDatabase->m_hMutex);
  }
  closeReader();
  enableLogging();
  pDb->m_uiFlags &= ~DBF_REPLAYING_RFL;
  rc = pDb->doCheckpoint(0);
  pDb->m_uiFlags &= ~DBF_DICT_OVERRIDE;
  return rc;

Exit:
  if (bTransActive) {
    // The transaction replay began goes; its failure changes nothing of
    // the status the open reports.
    (void)pDb->transAbort();
  }
  m_ui64CurrTransID = 0;
  closeReader();
  enableLogging();
  pDb->m_uiFlags &= ~(DBF_REPLAYING_RFL | DBF_REPLAYING_COMMIT);
  pDb->m_uiFlags &= ~DBF_DICT_OVERRIDE;
  return rc;
}

RCODE F_Rfl::headerNamesMissingLog(const char *pszField, TKUINT uiValue, TKUINT uiFileNum,
                                   const TKUINT64 *pui64FileSize) {
  char szPath[RFL_PATH_SIZE];
  TKUINT uiSize = sizeof(szPath);
  bool bTruncated = false;
  getFullRflFileName(uiFileNum, szPath, &uiSize, &bTruncated);
  char szField[RFL_PATH_SIZE + 128];
  if (pui64FileSize) {
    snprintf(szField, sizeof(szField), "%s 0x%X lies past the end of %s (%llu bytes)", pszField,
             static_cast<unsigned>(uiValue), szPath,
             static_cast<unsigned long long>(*pui64FileSize));
  } else {
    snprintf(szField, sizeof(szField), "%s %u names %s, which is missing", pszField,
             static_cast<unsigned>(uiValue), szPath);
  }
  return m_pDatabase->logHeaderDamage(szField);
}

void F_Rfl::closeReader() {
  closeFile();
  if (m_pRestore) {
    (void)m_pRestore->close();
  }
  m_pRestore = nullptr;
  m_pRestoreStatus = nullptr;
}
