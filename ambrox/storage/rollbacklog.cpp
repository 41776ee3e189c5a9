// The rollback log writer and reader, physical rollback and the header
// writer.
#include "ambrox/storage/rollbacklog.h"

#include <string.h>

#include "ambrox/storage/dbstats.h"
#include "ambrox/storage/fileset.h"

namespace {

// ambWriteDbHdr allocates its buffer at this size but writes only the first AMB_DB_HDR_SIZE bytes
// of it.
inline constexpr TKUINT AMB_HDR_BUFFER_SIZE = 8192;

} // namespace

// Drops the buffer without writing it, so images still in it are lost unless ambRblFlushLogBuffer
// ran first. A second call, such as the destructor's after an explicit release, changes nothing
// more.
void F_RollbackLogState::releaseLogBuffer() {
  if (pLogBuffer) {
    pLogBuffer->Release();
    pLogBuffer = nullptr;
  }
  uiLogBufferFill = 0;
}

// ambRblReadImage steps with this, so it has to land where ambRblOutputBlock put the next image.
// With 4096-byte blocks and a maximum file size of 1048576, an image at offset 1040384 ends at
// 1044480 and the next one follows in the same file. The image at 1044480 ends exactly at the
// maximum, so the next address is offset 0 of the next log file.
RCODE ambRblNextAddress(TKUINT32 ui32Addr, TKUINT uiBlockSize, TKUINT uiMaxFileSize,
                        TKUINT32 *pui32NextAddr) {
  const TKUINT uiFileNum = ambFileNumber(ui32Addr);
  // Widened before the addition, so that an offset near the top of the range cannot wrap to a
  // small value and pass the comparison below.
  const TKUINT64 ui64End = static_cast<TKUINT64>(ambFileOffset(ui32Addr)) + uiBlockSize;
  if (ui64End < uiMaxFileSize) {
    *pui32NextAddr = ambBlockAddress(uiFileNum, static_cast<TKUINT>(ui64End));
    return TK_OK;
  }
  TKUINT uiNextFile = uiFileNum == 0 ? AMB_FIRST_LOG_FILE_NUM : uiFileNum + 1;
  if (uiNextFile > AMB_MAX_LOG_FILE_NUM) {
    return DB_ERR_DB_FULL;
  }
  *pui32NextAddr = ambBlockAddress(uiNextFile, 0);
  return TK_OK;
}

// When the last image fills a log file exactly, the log end stays at that file's maximum offset,
// because ambRblOutputBlock changes files only at the next append. The reader has by then stepped
// to offset 0 of the next file. Comparing file numbers first counts that position as past the end,
// which stops the loop in ambRblPhysRollback.
bool ambRblAtOrPastEnd(TKUINT32 ui32Addr, TKUINT32 ui32LogEnd) {
  // Log files run 0, 2048, 2049, ...: plain file numbers keep that order.
  const TKUINT uiFile = ambFileNumber(ui32Addr);
  const TKUINT uiEndFile = ambFileNumber(ui32LogEnd);
  return uiFile > uiEndFile ||
         (uiFile == uiEndFile && ambFileOffset(ui32Addr) >= ambFileOffset(ui32LogEnd));
}

RCODE ambRblFlushLogBuffer(F_RollbackLogState *pState, AMBX_DB_STATS *pStats,
                           F_SuperFileHdl *pSFileHdl) {
  RCODE rc = TK_OK;
  IF_IOBuffer *pBuffer = pState->pLogBuffer;
  if (!pBuffer) {
    return TK_OK;
  }
  // Detached before the write starts, so that on each path below the state has no open buffer and
  // the next ambRblOutputBlock call gets a new one.
  pState->pLogBuffer = nullptr;
  if (pState->uiLogBufferFill) {
    if (pStats) {
      pStats->bHaveStats = 1;
      pStats->ui64RblWrites++;
      pStats->ui64RblWriteBytes += pState->uiLogBufferFill;
    }
    // The callback and its data are set before writeBlock, because the write can complete at any
    // moment after it starts. The state has to outlive the write, since lgWriteComplete reads its
    // mutex.
    pBuffer->setCompletionCallback(lgWriteComplete, pStats);
    if (RC_OK(rc = pBuffer->addCallbackData(pState))) {
      rc = pSFileHdl->writeBlock(pState->ui32LogBufferStart, pState->uiLogBufferFill, pBuffer);
    } else {
      // The write never starts: complete the buffer so its manager does not
      // wait for it.
      pBuffer->setCompletionCallback(nullptr, nullptr);
      // With the callback cleared first, this does not run lgWriteComplete, so no time is added
      // for a write that never ran.
      pBuffer->notifyComplete(rc);
    }
    if (RC_BAD(rc) && pStats) {
      pStats->ui64RblWriteErrors++;
    }
  }
  pState->uiLogBufferFill = 0;
  pBuffer->Release();
  return rc;
}

void lgWriteComplete(IF_IOBuffer *pIOBuffer, void *pvStats) {
  AMBX_DB_STATS *pStats = static_cast<AMBX_DB_STATS *>(pvStats);
  F_RollbackLogState *pState = static_cast<F_RollbackLogState *>(pIOBuffer->getCallbackData(0));
  if (!pStats) {
    return;
  }
  const TKUINT uiElapsed = pIOBuffer->getElapsedTime();
  // Without a mutex the time is added unlocked, which suits only a record that no other thread
  // touches at that moment.
  if (pState && pState->hStatsMutex != F_MUTEX_NULL) {
    f_mutexLock(pState->hStatsMutex);
    pStats->ui64RblWriteMilli += uiElapsed;
    f_mutexUnlock(pState->hStatsMutex);
  } else {
    pStats->ui64RblWriteMilli += uiElapsed;
  }
}

// The flag, the encryption check and the checksum are applied to the copy in the log buffer;
// pucImage stays as it was. *pui32LogEnd can move even when an error is returned: once a new log
// file has been created it names offset 0 of that file, so the next call does not try to create
// the file again.
RCODE ambRblOutputBlock(F_RollbackLogState *pState, AMBX_DB_STATS *pStats,
                        F_SuperFileHdl *pSFileHdl, const TKBYTE *pucImage, bool bRollbackImage,
                        bool bLimitedMode, IF_BlockEncDefLookup *pLookup,
                        AmbBlockHdrTag *pNewerBlkHdr, TKUINT32 *pui32LogEnd) {
  RCODE rc;
  const TKUINT uiBlockSize = pState->uiBlockSize;
  TKUINT32 ui32LogEnd = *pui32LogEnd;

  // An open buffer must continue exactly at the log end; anything else
  // would put images at the wrong place, so write out what it holds first.
  if (pState->pLogBuffer && pState->ui32LogBufferStart + pState->uiLogBufferFill != ui32LogEnd) {
    if (RC_BAD(rc = ambRblFlushLogBuffer(pState, pStats, pSFileHdl))) {
      return rc;
    }
  }

  if (ambFileOffset(ui32LogEnd) >= pState->uiMaxFileSize) {
    const TKUINT uiFileNum = ambFileNumber(ui32LogEnd);
    const TKUINT uiNextFile = uiFileNum == 0 ? AMB_FIRST_LOG_FILE_NUM : uiFileNum + 1;
    if (uiNextFile > AMB_MAX_LOG_FILE_NUM) {
      return DB_ERR_DB_FULL;
    }
    // The gathered images belong to the end of the old file, and one buffer is written at one
    // start address, so they go out before the log continues in the new file.
    if (pState->pLogBuffer && pState->uiLogBufferFill) {
      if (RC_BAD(rc = ambRblFlushLogBuffer(pState, pStats, pSFileHdl))) {
        return rc;
      }
    }
    if (RC_BAD(rc = pSFileHdl->createFile(uiNextFile, nullptr))) {
      return rc;
    }
    ui32LogEnd = ambBlockAddress(uiNextFile, 0);
    *pui32LogEnd = ui32LogEnd;
  }

  if (!pState->pLogBuffer) {
    TKUINT uiSize = AMB_RBL_BUFFER_SIZE;
    for (;;) {
      rc = pState->pBufferMgr->getBuffer(uiSize, &pState->pLogBuffer);
      if (RC_OK(rc)) {
        break;
      }
      pState->pLogBuffer = nullptr;
      // Only a memory shortage leads to a smaller request. With 4096-byte blocks the sizes run
      // 262144, 131072 and so on down to 4096; half of that would not hold a block, so the error
      // is returned.
      if (rc != TK_ERR_MEM || uiSize / 2 < uiBlockSize) {
        return rc;
      }
      uiSize /= 2;
    }
    pState->ui32LogBufferStart = ui32LogEnd;
    pState->uiLogBufferFill = 0;
  }

  // A whole block fits here, because the check after each append writes the buffer out as soon as
  // another block would not fit.
  TKBYTE *pucDest = pState->pLogBuffer->getBufferPtr() + pState->uiLogBufferFill;
  memcpy(pucDest, pucImage, uiBlockSize);
  AmbBlockHdrTag *pImgHdr = reinterpret_cast<AmbBlockHdrTag *>(pucDest);
  if (bRollbackImage) {
    pImgHdr->ui8BlkFlags |= BLK_FLAG_BEFORE_IMAGE;
  } else {
    // A flag already present in pucImage must not reach the log, or an abort would restore this
    // image too.
    pImgHdr->ui8BlkFlags &= static_cast<TKBYTE>(~BLK_FLAG_BEFORE_IMAGE);
  }
  if (RC_BAD(rc = ambCheckBlockEncryption(bLimitedMode, pLookup, pImgHdr)) ||
      RC_BAD(rc = ambPrepareBlockToWrite(uiBlockSize, pImgHdr))) {
    // The slot is not counted, so the next image overwrites it.
    return rc;
  }
  pState->uiLogBufferFill += uiBlockSize;
  // In a buffer of 262144 bytes with 4096-byte blocks, the 64th image brings the fill to 262144,
  // so the buffer goes out now and not at the next append.
  if (pState->uiLogBufferFill + uiBlockSize > pState->pLogBuffer->getBufferSize() &&
      RC_BAD(rc = ambRblFlushLogBuffer(pState, pStats, pSFileHdl))) {
    return rc;
  }
  pNewerBlkHdr->ui32PriorBlkImgAddr = ui32LogEnd;
  *pui32LogEnd = ui32LogEnd + uiBlockSize;
  return TK_OK;
}

RCODE ambRblReadImage(const F_RollbackReader &reader, TKUINT32 ui32LogEnd, TKUINT32 *pui32Addr,
                      TKBYTE *pucBuf, bool *pbBeforeImage) {
  RCODE rc;
  const TKUINT32 ui32Addr = *pui32Addr;
  const TKUINT uiFile = ambFileNumber(ui32Addr);
  const TKUINT uiEndFile = ambFileNumber(ui32LogEnd);
  AMBX_DB_STATS *pStats = reader.pStats;

  if (uiFile > uiEndFile ||
      (uiFile == uiEndFile && static_cast<TKUINT64>(ambFileOffset(ui32Addr)) + reader.uiBlockSize >
                                  ambFileOffset(ui32LogEnd))) {
    return DB_ERR_ROLLBACK_LOG_INCOMPLETE;
  }

  TKUINT uiBytesRead = 0;
  const TKUINT32 ui32Start = AMB_GET_TIMER();
  rc = reader.pSFileHdl->readBlock(ui32Addr, reader.uiBlockSize, pucBuf, &uiBytesRead);
  // Counted before rc is examined, so failed and short reads also add their bytes and time.
  if (pStats) {
    ambCountTransfer(pStats, &pStats->ui64RblReads, &pStats->ui64RblReadBytes,
                     &pStats->ui64RblReadMilli, uiBytesRead, ui32Start);
  }
  if (rc == TK_ERR_FILE_EOF) {
    return DB_ERR_ROLLBACK_LOG_INCOMPLETE;
  }
  if (RC_BAD(rc)) {
    if (pStats) {
      pStats->ui64RblReadErrors++;
    }
    return rc;
  }
  if (uiBytesRead < reader.uiBlockSize) {
    if (pStats) {
      pStats->ui64RblCheckErrors++;
    }
    return TK_ERR_DATA_ERROR;
  }
  AmbBlockHdrTag *pHdr = reinterpret_cast<AmbBlockHdrTag *>(pucBuf);
  if (RC_BAD(rc = ambPrepareBlockForUse(reader.uiBlockSize, pHdr))) {
    if (pStats) {
      pStats->ui64RblCheckErrors++;
    }
    return rc;
  }
  *pbBeforeImage = (pHdr->ui8BlkFlags & BLK_FLAG_BEFORE_IMAGE) != 0;
  // Cleared only after the checksum was verified, since that was calculated with the flag as
  // logged. The change makes the checksum stale, so ambRblProcessBeforeImage runs
  // ambPrepareBlockToWrite before the block goes back to its data file.
  pHdr->ui8BlkFlags &= static_cast<TKBYTE>(~BLK_FLAG_BEFORE_IMAGE);
  return ambRblNextAddress(ui32Addr, reader.uiBlockSize, reader.uiMaxFileSize, pui32Addr);
}

RCODE ambRblProcessBeforeImage(const F_RollbackReader &reader, TKUINT32 ui32LogEnd,
                               TKUINT32 *pui32Addr, TKBYTE *pucBuf, bool bRecovery,
                               TKUINT64 ui64LastCPTransId) {
  RCODE rc;
  bool bBeforeImage = false;
  if (RC_BAD(rc = ambRblReadImage(reader, ui32LogEnd, pui32Addr, pucBuf, &bBeforeImage))) {
    return rc;
  }
  AmbBlockHdrTag *pHdr = reinterpret_cast<AmbBlockHdrTag *>(pucBuf);

  // Before-images only ever restore data blocks. A damaged or crafted image
  // that still checksums could otherwise overwrite the header, the log
  // itself or straddle two blocks.
  const TKUINT32 ui32BlkAddr = pHdr->ui32BlkAddr;
  const TKUINT uiFile = ambFileNumber(ui32BlkAddr);
  if (uiFile < 1 || uiFile > AMB_MAX_DATA_FILE_NUM ||
      ambFileOffset(ui32BlkAddr) % reader.uiBlockSize != 0) {
    if (reader.pStats) {
      reader.pStats->ui64RblCheckErrors++;
    }
    return TK_ERR_DATA_ERROR;
  }

  // Recovery ignores the flag: with a last checkpoint id of 50, an image of transaction 50 is
  // written back and one of 51 is skipped. An abort ignores the id. Skipping still makes progress,
  // because ambRblReadImage has already advanced *pui32Addr.
  const bool bApply = bRecovery ? pHdr->ui64TransID <= ui64LastCPTransId : bBeforeImage;
  if (!bApply) {
    return TK_OK;
  }
  if (RC_BAD(rc = ambPrepareBlockToWrite(reader.uiBlockSize, pHdr))) {
    return rc;
  }
  // With 4096-byte blocks and 4000 bytes available, the used part is 96 bytes; if the header is
  // larger than that, the header size is written instead.
  TKUINT uiLength = reader.uiBlockSize;
  if (pHdr->ui8BlkType == BLK_TYPE_FREE || pHdr->ui8BlkType == BLK_TYPE_LFH) {
    // ambPrepareBlockToWrite has checked bytes available against the size.
    uiLength = reader.uiBlockSize - pHdr->ui16BlkBytesAvail;
    if (uiLength < AMB_BLK_HDR_SIZE) {
      uiLength = AMB_BLK_HDR_SIZE;
    }
  }
  TKUINT uiWritten = 0;
  const TKUINT32 ui32Start = AMB_GET_TIMER();
  rc = reader.pSFileHdl->writeBlock(ui32BlkAddr, uiLength, pucBuf, &uiWritten);
  if (reader.pStats) {
    ambCountTransfer(reader.pStats, &reader.pStats->ui64RblImageWrites,
                     &reader.pStats->ui64RblImageWriteBytes, &reader.pStats->ui64RblImageWriteMilli,
                     uiWritten, ui32Start);
    if (RC_BAD(rc)) {
      reader.pStats->ui64RblWriteErrors++;
    }
  }
  return rc;
}

RCODE ambRblPhysRollback(const F_RollbackReader &reader, TKUINT32 ui32LogEnd,
                         TKUINT32 ui32StartAddr, bool bRecovery, TKUINT64 ui64LastCPTransId) {
  RCODE rc = TK_OK;
  if (ui32LogEnd == reader.uiBlockSize || ui32StartAddr == 0) {
    return TK_OK;
  }
  TKBYTE *pucBuf = nullptr;
  if (RC_BAD(rc = f_allocAlignedBuffer(reader.uiBlockSize, &pucBuf))) {
    return rc;
  }
  TKUINT32 ui32Addr = ui32StartAddr;
  while (!ambRblAtOrPastEnd(ui32Addr, ui32LogEnd)) {
    if (RC_BAD(rc = ambRblProcessBeforeImage(reader, ui32LogEnd, &ui32Addr, pucBuf, bRecovery,
                                             ui64LastCPTransId))) {
      break;
    }
  }
  // After an error the flush is skipped and the images already written stay written, so the caller
  // has to treat the files as partly rolled back.
  if (RC_OK(rc)) {
    rc = reader.pSFileHdl->flush();
  }
  f_freeAlignedBuffer(&pucBuf);
  return rc;
}

void ambBuildDbHdrImage(AMBX_DB_HDR *pOut, const AMBX_DB_HDR *pDbHdr, const AMBX_DB_HDR *pCPHdr,
                        bool bCopyAll, const TKBYTE *pucMark) {
  memcpy(pOut, pDbHdr, sizeof(AMBX_DB_HDR));
  if (!bCopyAll && pCPHdr) {
    // The files still hold the checkpoint's state: the header on disk must
    // describe that state in these fields.
    pOut->ui64LastRflCommitID = pCPHdr->ui64LastRflCommitID;
    pOut->ui32RflLastCPFileNum = pCPHdr->ui32RflLastCPFileNum;
    pOut->ui32RflLastCPOffset = pCPHdr->ui32RflLastCPOffset;
    pOut->ui64CurrTransID = pCPHdr->ui64CurrTransID;
    pOut->ui64TransCommitCnt = pCPHdr->ui64TransCommitCnt;
    pOut->ui32FirstAvailBlkAddr = pCPHdr->ui32FirstAvailBlkAddr;
    pOut->ui32LogicalEOF = pCPHdr->ui32LogicalEOF;
    pOut->ui32BlksChangedSinceBackup = pCPHdr->ui32BlksChangedSinceBackup;
  }
  if (pucMark) {
    memcpy(pOut->ucReserved, pucMark, AMB_HDR_LOG_MARK_SIZE);
  } else {
    // The copy at the top brought along whatever pDbHdr holds in these bytes; clearing them keeps
    // an old mark from reaching the disk.
    memset(pOut->ucReserved, 0, AMB_HDR_LOG_MARK_SIZE);
  }
  pOut->ui8ByteOrder = 1;
  // The checksum covers its own field, so the field is 0 during the calculation. This comes last
  // because each earlier assignment changes bytes that the sum covers.
  pOut->ui32HdrCRC = 0;
  pOut->ui32HdrCRC = ambCalcDbHdrChecksum(pOut);
}

RCODE ambWriteDbHdr(TKBYTE **ppucHdrBuf, AMBX_DB_STATS *pStats, F_SuperFileHdl *pSFileHdl,
                    const AMBX_DB_HDR *pDbHdr, const AMBX_DB_HDR *pCPHdr, bool bCopyAll,
                    bool bTempDb, const TKBYTE *pucMark, AMBX_DB_HDR *pWritten) {
  RCODE rc;
  if (RC_BAD(rc = pSFileHdl->flush())) {
    return rc;
  }
  // Tested after the flush, so a temporary database still has its files flushed and still reports
  // an error from that.
  if (bTempDb) {
    return TK_OK;
  }
  if (!*ppucHdrBuf && RC_BAD(rc = f_allocAlignedBuffer(AMB_HDR_BUFFER_SIZE, ppucHdrBuf))) {
    return rc;
  }
  AMBX_DB_HDR *pOut = reinterpret_cast<AMBX_DB_HDR *>(*ppucHdrBuf);
  ambBuildDbHdrImage(pOut, pDbHdr, pCPHdr, bCopyAll, pucMark);
  if (pWritten) {
    memcpy(pWritten, pOut, sizeof(AMBX_DB_HDR));
  }

  TKUINT uiWritten = 0;
  const TKUINT32 ui32Start = AMB_GET_TIMER();
  rc = pSFileHdl->writeBlock(ambBlockAddress(0, 0), AMB_DB_HDR_SIZE, pOut, &uiWritten);
  if (pStats) {
    ambCountTransfer(pStats, &pStats->ui64HdrWrites, &pStats->ui64HdrWriteBytes,
                     &pStats->ui64HdrWriteMilli, uiWritten, ui32Start);
    if (RC_BAD(rc)) {
      pStats->ui64HdrWriteErrors++;
    }
  }
  if (RC_BAD(rc)) {
    return rc;
  }
  // Success has to mean that the header itself went out, so the result of this flush is the result
  // of the call.
  return pSFileHdl->flush();
}
