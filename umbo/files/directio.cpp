// Direct I/O: sector-aligned reads and writes of any offset, length and
// address through the handle's bounce buffer, and pre-extension of files
// written this way.
#include <string.h>

#include "umbo/files/file_imp.h"

namespace {

// The three values must all be aligned. With 512-byte sectors, offset 1024 and length 512 still
// count as misaligned when the memory address ends in 0x10. Callers ask again on each pass,
// because offset, length and address all change as a transfer moves on.
inline bool misaligned(TKUINT64 ui64Offset, TKUINT uiLength, const void *pv, TKUINT64 ui64Mask) {
  return (ui64Offset & ui64Mask) != 0 || (uiLength & ui64Mask) != 0 ||
         ((TKUINT64)(uintptr_t)pv & ui64Mask) != 0;
}

} // namespace

// Works out how far to grow the file ahead of a write. The result is the configured step, cut down
// to what still fits under the growth limit, and it is not compared with the length of the write.
// Zero bytes with TK_OK means that no extension is wanted.
RCODE F_FileHdl::getPreWriteExtendSize(TKUINT64 ui64WriteOffset, TKUINT uiBytesToWrite,
                                       TKUINT64 *pui64CurrFileSize, TKUINT64 *pui64BytesToExtend) {
  RCODE rc;
  TKUINT64 ui64CurrSize;

  *pui64BytesToExtend = 0;
  if (RC_BAD(rc = size(&ui64CurrSize))) {
    return rc;
  }
  *pui64CurrFileSize = ui64CurrSize;
  // A write that ends exactly at the current size needs no growth. The test against the limit also
  // protects the subtraction below, which is unsigned and would wrap if the file were already
  // larger than the limit.
  if (ui64WriteOffset + uiBytesToWrite <= ui64CurrSize || !m_ui64ExtendSize ||
      ui64CurrSize > m_ui64MaxAutoExtendSize) {
    return TK_OK;
  }
  // The room is rounded down to whole sectors. If TK_SECTOR_SIZE were 512, 1300 bytes of room
  // would count as 1024, and fewer than 512 as none.
  TKUINT64 ui64Room = (m_ui64MaxAutoExtendSize - ui64CurrSize) & ~(TKUINT64)(TK_SECTOR_SIZE - 1);
  *pui64BytesToExtend = m_ui64ExtendSize < ui64Room ? m_ui64ExtendSize : ui64Room;
  return TK_OK;
}

// Reads in passes. A misaligned pass goes through the bounce buffer and is copied out, an aligned
// one lands directly in the caller's memory. The count in *puiBytesRead is also set when the read
// fails part way, so it tells how much of the buffer is filled.
RCODE F_FileHdl::directRead(TKUINT64 ui64ReadOffset, TKUINT uiBytesToRead, void *pvBuffer,
                            IF_IOBuffer *pIOBuffer, TKUINT *puiBytesRead) {
  RCODE rc = TK_OK;
  TKUINT uiTotal = 0;
  bool bHitEOF = false;
  TKBYTE *pucDest;

  if (puiBytesRead) {
    *puiBytesRead = 0;
  }
  if (!m_bFileOpened || !m_bDoDirectIO || !uiBytesToRead) {
    return TK_ERR_ILLEGAL_OP;
  }
  if (!pvBuffer) {
    if (!pIOBuffer) {
      return TK_ERR_ILLEGAL_OP;
    }
    pvBuffer = pIOBuffer->getBufferPtr();
  }
  if (ui64ReadOffset == TK_IO_CURRENT_POS) {
    ui64ReadOffset = m_ui64CurrentPos;
  } else {
    m_ui64CurrentPos = ui64ReadOffset;
  }

  pucDest = (TKBYTE *)pvBuffer;
  TKUINT uiLeft = uiBytesToRead;
  for (;;) {
    TKUINT uiGot = 0;
    TKUINT uiDelivered;

    if (misaligned(ui64ReadOffset, uiLeft, pucDest, m_ui64NotOnSectorBoundMask)) {
      if (m_bRequireAlignedIO) {
        rc = TK_ERR_MISALIGNED_IO;
        break;
      }
      if (RC_BAD(rc = needBounceBuffer())) {
        break;
      }
      const TKUINT uiSkip = (TKUINT)(ui64ReadOffset & m_ui64NotOnSectorBoundMask);
      // Widens the request to whole sectors on both sides. With 512-byte sectors, 100 bytes at
      // offset 1000 give uiSkip 488 and a length of (100 + 511 + 488) rounded down to 1024, read
      // from offset 512. That covers bytes 512 to 1535, which include 1000 to 1099.
      TKUINT64 ui64Want =
          ((TKUINT64)uiLeft + m_ui64NotOnSectorBoundMask + uiSkip) & m_ui64GetSectorBoundMask;
      if (ui64Want > m_ui64AlignedBuffSize) {
        ui64Want = m_ui64AlignedBuffSize;
      }
      rc = lowLevelRead(ui64ReadOffset - uiSkip, (TKUINT)ui64Want, m_pucAlignedBuff, nullptr,
                        &uiGot);
      // The end of the file is only noted here, because the bytes that came before it still have
      // to be copied and counted.
      if (rc == TK_ERR_FILE_EOF) {
        bHitEOF = true;
        rc = TK_OK;
      } else if (RC_BAD(rc)) {
        break;
      }
      // The leading skip is not the caller's data. In the example above, a file of 1050 bytes
      // brings 538 bytes, of which 50 are delivered. A read that ends inside the skip delivers
      // nothing.
      uiDelivered = uiGot > uiSkip ? uiGot - uiSkip : 0;
      if (uiDelivered > uiLeft) {
        uiDelivered = uiLeft;
      }
      memcpy(pucDest, m_pucAlignedBuff + uiSkip, uiDelivered);
    } else {
      // Only the first pass can still be the buffer's own memory.
      IF_IOBuffer *pPassBuffer =
          (pIOBuffer && pucDest == pIOBuffer->getBufferPtr()) ? pIOBuffer : nullptr;
      rc = lowLevelRead(ui64ReadOffset, uiLeft, pucDest, pPassBuffer, &uiGot);
      if (rc == TK_ERR_FILE_EOF) {
        bHitEOF = true;
        rc = TK_OK;
      } else if (RC_BAD(rc)) {
        break;
      }
      uiDelivered = uiGot < uiLeft ? uiGot : uiLeft;
    }

    uiTotal += uiDelivered;
    uiLeft -= uiDelivered;
    // This test comes before the one for the end of the file, so a request that was filled
    // completely returns TK_OK even if the sectors around it ran past the end.
    if (!uiLeft) {
      break;
    }
    if (bHitEOF) {
      rc = TK_ERR_FILE_EOF;
      break;
    }
    // The next pass tests alignment afresh, so a request larger than the bounce buffer can go on
    // directly once offset, length and address all allow it.
    ui64ReadOffset += uiDelivered;
    pucDest += uiDelivered;
  }

  if (puiBytesRead) {
    *puiBytesRead = uiTotal;
  }
  return rc;
}

// Writes whole sectors only. Where the caller's data covers a sector in part, the rest of that
// sector is first read from the file into the bounce buffer, the new bytes are laid over it and
// the sectors are written back.
RCODE F_FileHdl::directWrite(TKUINT64 ui64WriteOffset, TKUINT uiBytesToWrite, const void *pvBuffer,
                             IF_IOBuffer *pIOBuffer, TKUINT *puiBytesWritten) {
  RCODE rc = TK_OK;
  TKUINT uiTotal = 0;
  const TKBYTE *pucSrc;
  bool bBufferPending = false;

  if (puiBytesWritten) {
    *puiBytesWritten = 0;
  }
  if (!m_bFileOpened || !m_bDoDirectIO || !uiBytesToWrite) {
    return TK_ERR_ILLEGAL_OP;
  }
  // When both are given, pvBuffer must be the I/O buffer's own memory, since the aligned path
  // below passes on the I/O buffer alone and would ignore a different address.
  if (pIOBuffer && pvBuffer && pvBuffer != (const void *)pIOBuffer->getBufferPtr()) {
    return TK_ERR_ILLEGAL_OP;
  }
  if (!pvBuffer) {
    if (!pIOBuffer) {
      return TK_ERR_ILLEGAL_OP;
    }
    pvBuffer = pIOBuffer->getBufferPtr();
  }
  if (ui64WriteOffset == TK_IO_CURRENT_POS) {
    ui64WriteOffset = m_ui64CurrentPos;
  } else {
    m_ui64CurrentPos = ui64WriteOffset;
  }

  pucSrc = (const TKBYTE *)pvBuffer;

  // A whole aligned buffer goes down in one piece, asynchronously where the
  // handle can.
  if (pIOBuffer &&
      !misaligned(ui64WriteOffset, uiBytesToWrite, pucSrc, m_ui64NotOnSectorBoundMask)) {
    // No count is asked for here. On success the full length is reported, and a failure reports
    // zero.
    rc = lowLevelWrite(ui64WriteOffset, uiBytesToWrite, nullptr, pIOBuffer, nullptr);
    if (puiBytesWritten) {
      *puiBytesWritten = RC_OK(rc) ? uiBytesToWrite : 0;
    }
    return rc;
  }

  TKUINT uiLeft = uiBytesToWrite;
  while (uiLeft) {
    if (!misaligned(ui64WriteOffset, uiLeft, pucSrc, m_ui64NotOnSectorBoundMask)) {
      TKUINT uiWritten = 0;
      rc = lowLevelWrite(ui64WriteOffset, uiLeft, pucSrc, nullptr, &uiWritten);
      if (RC_BAD(rc)) {
        break;
      }
      uiTotal += uiWritten;
      uiLeft = 0;
      break;
    }

    if (m_bRequireAlignedIO) {
      rc = TK_ERR_MISALIGNED_IO;
      break;
    }
    if (RC_BAD(rc = needBounceBuffer())) {
      break;
    }

    // With 512-byte sectors, 100 bytes at offset 1000 give uiSkip 488, a chunk of 1024 bytes
    // starting at 512, and uiTake 100. If the chunk is capped at the buffer size, uiTake fills it
    // to its end and the next pass starts on a sector boundary.
    const TKUINT uiSkip = (TKUINT)(ui64WriteOffset & m_ui64NotOnSectorBoundMask);
    const TKUINT64 ui64ChunkStart = ui64WriteOffset - uiSkip;
    TKUINT64 ui64Chunk =
        ((TKUINT64)uiLeft + m_ui64NotOnSectorBoundMask + uiSkip) & m_ui64GetSectorBoundMask;
    if (ui64Chunk > m_ui64AlignedBuffSize) {
      ui64Chunk = m_ui64AlignedBuffSize;
    }
    const TKUINT uiChunk = (TKUINT)ui64Chunk;
    const TKUINT uiTake = uiLeft < uiChunk - uiSkip ? uiLeft : uiChunk - uiSkip;
    const TKUINT uiSector = (TKUINT)m_ui64SectorSize;
    bool bFirstSectorRead = false;

    if (uiSkip) {
      TKUINT uiGot = 0;
      // The bytes in front of the caller's data must survive; a first
      // sector the file does not hold whole cannot be kept, so the write is
      // refused rather than guessed.
      if (RC_BAD(rc = lowLevelRead(ui64ChunkStart, uiSector, m_pucAlignedBuff, nullptr, &uiGot))) {
        break;
      }
      bFirstSectorRead = true;
    }

    const TKUINT uiDataEnd = uiSkip + uiTake;
    // The last sector is read only if the data stops inside it. A one-sector chunk whose first
    // sector was read already holds its tail: 50 bytes at offset 100 need one read, not two. A
    // second read is needed in the 1000-byte example, where the data ends at 588 within the chunk.
    if ((uiDataEnd & m_ui64NotOnSectorBoundMask) != 0 &&
        !(bFirstSectorRead && uiChunk == uiSector)) {
      const TKUINT uiLastSector = uiChunk - uiSector;
      TKUINT uiGot = 0;
      rc = lowLevelRead(ui64ChunkStart + uiLastSector, uiSector, m_pucAlignedBuff + uiLastSector,
                        nullptr, &uiGot);
      if (rc == TK_ERR_FILE_EOF) {
        // Past the end of the file: zeros, but only behind what the file
        // still holds of that sector.
        memset(m_pucAlignedBuff + uiLastSector + uiGot, 0, uiSector - uiGot);
        rc = TK_OK;
      } else if (RC_BAD(rc)) {
        break;
      }
    }

    // The copy has to follow both reads, which would otherwise overwrite the caller's bytes with
    // the old contents of the file.
    memcpy(m_pucAlignedBuff + uiSkip, pucSrc, uiTake);

    if (pIOBuffer && !bBufferPending) {
      // The caller's buffer hears of the first chunk only; later chunks are
      // written without it.
      pIOBuffer->setPending();
      bBufferPending = true;
      rc = lowLevelWrite(ui64ChunkStart, uiChunk, m_pucAlignedBuff, nullptr, nullptr);
      pIOBuffer->notifyComplete(rc);
    } else {
      rc = lowLevelWrite(ui64ChunkStart, uiChunk, m_pucAlignedBuff, nullptr, nullptr);
    }
    if (RC_BAD(rc)) {
      break;
    }

    // The total counts the caller's bytes, not the sectors written around them, and grows only
    // after a chunk has succeeded. After a failure it therefore covers the finished chunks alone.
    uiTotal += uiTake;
    uiLeft -= uiTake;
    ui64WriteOffset += uiTake;
    pucSrc += uiTake;
  }

  if (puiBytesWritten) {
    *puiBytesWritten = uiTotal;
  }
  return rc;
}
