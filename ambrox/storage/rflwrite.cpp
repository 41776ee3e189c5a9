// Writing the roll-forward log: packet framing, the two buffers and their
// sector-aligned writes, transaction framing and the group commit.
#include "ambrox/storage/rfl.h"

#include "ambrox/storage/rfl_seam.h"
#include "ambrox/storage/storagesystem.h"

#include <atomic>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include <cstring>
#include <initializer_list>

namespace {

void putLE32(TKBYTE *puc, TKUINT32 ui32) {
  puc[0] = static_cast<TKBYTE>(ui32);
  puc[1] = static_cast<TKBYTE>(ui32 >> 8);
  puc[2] = static_cast<TKBYTE>(ui32 >> 16);
  puc[3] = static_cast<TKBYTE>(ui32 >> 24);
}

bool isMissing(RCODE rc) {
  return rc == TK_ERR_PATH_NOT_FOUND || rc == TK_ERR_INVALID_PATH;
}

} // namespace

void rflFramePacketHead(TKBYTE *pucPacket, TKUINT32 ui32Address, TKUINT uiType, TKUINT uiBodyLen) {
  putLE32(pucPacket + RFL_PACKET_ADDRESS_OFFSET, ui32Address);
  pucPacket[RFL_PACKET_TYPE_OFFSET] = static_cast<TKBYTE>(uiType);
  pucPacket[RFL_PACKET_BODY_LENGTH_OFFSET] = static_cast<TKBYTE>(uiBodyLen);
  pucPacket[RFL_PACKET_BODY_LENGTH_OFFSET + 1] = static_cast<TKBYTE>(uiBodyLen >> 8);
}

void rflFramePacket(TKBYTE *pucPacket, TKUINT32 ui32Address, TKUINT uiType, TKUINT uiBodyLen) {
  rflFramePacketHead(pucPacket, ui32Address, uiType, uiBodyLen);
  pucPacket[RFL_PACKET_CHECKSUM_OFFSET] =
      f_calcPacketChecksum(pucPacket + RFL_PACKET_TYPE_OFFSET, uiBodyLen + 3);
}

void rflSumPackets(TKBYTE *pucPackets, TKUINT uiLen) {
  while (uiLen >= RFL_PACKET_OVERHEAD) {
    const TKUINT uiBodyLen = pucPackets[RFL_PACKET_BODY_LENGTH_OFFSET] |
                             static_cast<TKUINT>(pucPackets[RFL_PACKET_BODY_LENGTH_OFFSET + 1])
                                 << 8;
    const TKUINT uiPacketLen = uiBodyLen + RFL_PACKET_OVERHEAD;
    if (uiPacketLen > uiLen) {
      break;
    }
    pucPackets[RFL_PACKET_CHECKSUM_OFFSET] =
        f_calcPacketChecksum(pucPackets + RFL_PACKET_TYPE_OFFSET, uiBodyLen + 3);
    pucPackets += uiPacketLen;
    uiLen -= uiPacketLen;
  }
}

namespace {

// CRC-32 (reflected, polynomial 0xEDB88320) eight bytes a step: table k
// gives the remainder of a byte followed by k zero bytes, so the eight
// lookups of a step sum to what eight single-byte steps give. An import
// logs about twice its input, and one byte a step was the larger part of
// finishing its packets.
struct CrcTable {
  TKUINT32 aui32[8][256];
  constexpr CrcTable() : aui32() {
    for (TKUINT32 ui = 0; ui < 256; ui++) {
      TKUINT32 ui32 = ui;
      for (int iBit = 0; iBit < 8; iBit++) {
        ui32 = (ui32 & 1) ? (ui32 >> 1) ^ 0xEDB88320u : ui32 >> 1;
      }
      aui32[0][ui] = ui32;
    }
    for (TKUINT32 ui = 0; ui < 256; ui++) {
      for (int iTable = 1; iTable < 8; iTable++) {
        const TKUINT32 ui32Prev = aui32[iTable - 1][ui];
        aui32[iTable][ui] = (ui32Prev >> 8) ^ aui32[0][ui32Prev & 0xFF];
      }
    }
  }
};
constexpr CrcTable gv_crcTable;

std::atomic<bool> gv_bLegacyEnds{false};

} // namespace

void rflSetWriteLegacyEnds(bool bLegacy) {
  gv_bLegacyEnds.store(bLegacy);
}

namespace {

TKUINT32 checkUpdateTables(TKUINT32 ui32Crc, const TKBYTE *puc, TKUINT uiLen) {
  const auto &t = gv_crcTable.aui32;
  for (; uiLen >= 8; uiLen -= 8, puc += 8) {
    // Byte by byte, so the result does not depend on the host's order.
    const TKUINT32 ui32Lo =
        ui32Crc ^ (static_cast<TKUINT32>(puc[0]) | static_cast<TKUINT32>(puc[1]) << 8 |
                   static_cast<TKUINT32>(puc[2]) << 16 | static_cast<TKUINT32>(puc[3]) << 24);
    ui32Crc = t[7][ui32Lo & 0xFF] ^ t[6][(ui32Lo >> 8) & 0xFF] ^ t[5][(ui32Lo >> 16) & 0xFF] ^
              t[4][ui32Lo >> 24] ^ t[3][puc[4]] ^ t[2][puc[5]] ^ t[1][puc[6]] ^ t[0][puc[7]];
  }
  // Packets are short: what is left is mostly more than four bytes.
  if (uiLen >= 4) {
    const TKUINT32 ui32Word =
        ui32Crc ^ (static_cast<TKUINT32>(puc[0]) | static_cast<TKUINT32>(puc[1]) << 8 |
                   static_cast<TKUINT32>(puc[2]) << 16 | static_cast<TKUINT32>(puc[3]) << 24);
    ui32Crc = t[3][ui32Word & 0xFF] ^ t[2][(ui32Word >> 8) & 0xFF] ^ t[1][(ui32Word >> 16) & 0xFF] ^
              t[0][ui32Word >> 24];
    uiLen -= 4;
    puc += 4;
  }
  for (; uiLen; uiLen--, puc++) {
    ui32Crc = (ui32Crc >> 8) ^ t[0][(ui32Crc ^ *puc) & 0xFF];
  }
  return ui32Crc;
}

std::atomic<bool> gv_bCheckPortable{false};

#if defined(__x86_64__) && defined(__GNUC__)

// Carry-less multiplication folds 64 bytes a step where the CPU has it:
// the check of a whole log buffer then costs a small part of the tables'.
//
// In the reflected form the first byte's low bit is the highest power, so
// a 64-bit lane holds x^63 in bit 0 and the product of two lanes comes out
// one power higher than the polynomials' product: every constant is
// x^(n-1) mod P for a step that has to multiply by x^n.
constexpr TKUINT64 xPowModReflected(unsigned uiPower) {
  TKUINT64 ui64 = 1; // x^0, normal form: bit d holds x^d
  for (unsigned ui = 0; ui < uiPower; ui++) {
    ui64 <<= 1;
    if (ui64 & 0x100000000ULL) {
      ui64 ^= 0x104C11DB7ULL;
    }
  }
  TKUINT64 ui64Reflected = 0;
  for (unsigned uiBit = 0; uiBit < 32; uiBit++) {
    if (ui64 & (1ULL << uiBit)) {
      ui64Reflected |= 1ULL << (63 - uiBit);
    }
  }
  return ui64Reflected;
}

// A block X = A x^64 + B (A in the low lane) moved uiBits further on: A
// and B are multiplied by x^(uiBits+64) and x^uiBits, both mod P.
struct FoldConstants {
  TKUINT64 ui64Low;
  TKUINT64 ui64High;
};
constexpr FoldConstants foldBy(unsigned uiBits) {
  return {xPowModReflected(uiBits + 63), xPowModReflected(uiBits - 1)};
}
constexpr FoldConstants gv_fold512 = foldBy(512);
constexpr FoldConstants gv_fold128 = foldBy(128);
constexpr TKUINT64 gv_ui64XPow96 = xPowModReflected(95);
constexpr TKUINT64 gv_ui64XPow64 = xPowModReflected(63);

__attribute__((target("pclmul,sse4.1"))) inline __m128i fold(__m128i x, __m128i k, __m128i next) {
  return _mm_xor_si128(
      _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

__attribute__((target("pclmul,sse4.1"))) inline __m128i load128(const TKBYTE *puc) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(puc));
}

// uiLen is at least 64.
__attribute__((target("pclmul,sse4.1"))) TKUINT32
checkUpdateClmul(TKUINT32 ui32Crc, const TKBYTE *puc, TKUINT uiLen) {
  // The register stands for the message's first four bytes.
  __m128i x0 = _mm_xor_si128(load128(puc), _mm_cvtsi32_si128(static_cast<int>(ui32Crc)));
  __m128i x1 = load128(puc + 16);
  __m128i x2 = load128(puc + 32);
  __m128i x3 = load128(puc + 48);
  puc += 64;
  uiLen -= 64;
  const __m128i k512 = _mm_set_epi64x(static_cast<long long>(gv_fold512.ui64High),
                                      static_cast<long long>(gv_fold512.ui64Low));
  // Four independent chains keep the multiplier busy.
  for (; uiLen >= 64; uiLen -= 64, puc += 64) {
    x0 = fold(x0, k512, load128(puc));
    x1 = fold(x1, k512, load128(puc + 16));
    x2 = fold(x2, k512, load128(puc + 32));
    x3 = fold(x3, k512, load128(puc + 48));
  }
  const __m128i k128 = _mm_set_epi64x(static_cast<long long>(gv_fold128.ui64High),
                                      static_cast<long long>(gv_fold128.ui64Low));
  __m128i x = fold(fold(fold(x0, k128, x1), k128, x2), k128, x3);
  for (; uiLen >= 16; uiLen -= 16, puc += 16) {
    x = fold(x, k128, load128(puc));
  }

  // The register is X x^32 mod P. First to 96 bits: A x^96 + B x^32.
  const __m128i kReduce =
      _mm_set_epi64x(static_cast<long long>(gv_ui64XPow64), static_cast<long long>(gv_ui64XPow96));
  const __m128i s = _mm_xor_si128(_mm_clmulepi64_si128(x, kReduce, 0x00),
                                  _mm_slli_si128(_mm_srli_si128(x, 8), 4));
  // Then to 64: the top 32 bits (the low lane's upper half) times x^64.
  const __m128i t = _mm_xor_si128(_mm_clmulepi64_si128(s, kReduce, 0x10), s);
  const TKUINT64 ui64T = static_cast<TKUINT64>(_mm_extract_epi64(t, 1));
  // And the last 32 powers through the tables, as four zero bytes would.
  const auto &tbl = gv_crcTable.aui32;
  const TKUINT32 ui32High = static_cast<TKUINT32>(ui64T);
  ui32Crc = tbl[3][ui32High & 0xFF] ^ tbl[2][(ui32High >> 8) & 0xFF] ^
            tbl[1][(ui32High >> 16) & 0xFF] ^ tbl[0][ui32High >> 24] ^
            static_cast<TKUINT32>(ui64T >> 32);
  return checkUpdateTables(ui32Crc, puc, uiLen);
}

bool hasClmul() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}

#endif

} // namespace

void rflSetCheckPortable(bool bPortable) {
  gv_bCheckPortable.store(bPortable, std::memory_order_relaxed);
}

TKUINT32 rflCheckUpdate(TKUINT32 ui32Crc, const void *pvData, TKUINT uiLen) {
  const TKBYTE *puc = static_cast<const TKBYTE *>(pvData);
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool bClmul = hasClmul();
  if (uiLen >= 64 && bClmul && !gv_bCheckPortable.load(std::memory_order_relaxed)) {
    return checkUpdateClmul(ui32Crc, puc, uiLen);
  }
#endif
  return checkUpdateTables(ui32Crc, puc, uiLen);
}

void F_Rfl::finishUnchecked() {
  // Long after the packets' bytes were stored one at a time: read back
  // whole words at once, they come from the cache rather than stalling
  // on the stores.
  TKBYTE *pucStart =
      m_pCurrentBuf->pIOBuffer->getBufferPtr() + m_pCurrentBuf->uiRflBufBytes - m_uiUncheckedBytes;
  rflSumPackets(pucStart, m_uiUncheckedBytes);
  m_ui32TransCheck = rflCheckUpdate(m_ui32TransCheck, pucStart, m_uiUncheckedBytes);
  m_uiUncheckedBytes = 0;
}

TKUINT32 rflCheckStart(const TKBYTE *pucSerialNum) {
  return rflCheckUpdate(0xFFFFFFFFu, pucSerialNum, AMB_SERIAL_NUM_SIZE);
}

TKUINT32 rflCheckEndPacket(TKUINT32 ui32Crc, const TKBYTE *pucPacket, TKUINT uiIdLen) {
  // Everything but the packet checksum, which covers the check itself.
  ui32Crc = rflCheckUpdate(ui32Crc, pucPacket + RFL_PACKET_ADDRESS_OFFSET, 4);
  ui32Crc = rflCheckUpdate(ui32Crc, pucPacket + RFL_PACKET_TYPE_OFFSET, 3);
  return rflCheckUpdate(ui32Crc, pucPacket + RFL_PACKET_OVERHEAD, uiIdLen);
}

// ---------------------------------------------------------------------------
// Buffers and positions
// ---------------------------------------------------------------------------

void F_Rfl::copyLastSector(RFL_BUFFER *pBuffer, TKBYTE *pucOldBuffer, TKBYTE *pucNewBuffer,
                           TKUINT uiCurrPacketLen, bool bStartingNewFile) {
  const TKUINT uiBytes = pBuffer->uiRflBufBytes;
  TKUINT uiKeep;

  if (bStartingNewFile) {
    uiKeep = 0;
    pBuffer->uiRflFileOffset = RFL_HDR_SIZE;
  } else if (uiBytes < RFL_SECTOR_SIZE) {
    uiKeep = uiBytes;
    if (pucOldBuffer != pucNewBuffer) {
      memcpy(pucNewBuffer, pucOldBuffer, uiBytes);
    }
  } else {
    uiKeep = uiBytes % RFL_SECTOR_SIZE;
    if (uiKeep) {
      memmove(pucNewBuffer, pucOldBuffer + uiBytes - uiKeep, uiKeep);
    }
    pBuffer->uiRflFileOffset += uiBytes - uiKeep;
  }
  pBuffer->uiRflBufBytes = uiKeep;
  if (uiCurrPacketLen) {
    memmove(pucNewBuffer + uiKeep, pucOldBuffer + uiBytes, uiCurrPacketLen);
  }
}

RCODE F_Rfl::flush(F_StorageDb *pDb, RFL_BUFFER *pBuffer, bool bFinalWrite, TKUINT uiCurrPacketLen,
                   bool bStartingNewFile) {
  RCODE rc;
  TKUINT uiWritten = 0;

  if (!bFinalWrite) {
    // The current buffer's packets move below.
    catchUpCheck();
  }
  if (!m_pFileHdl || !pBuffer->uiRflBufBytes) {
    return TK_OK;
  }
  f_mutexLock(m_hBufMutex);
  const bool bIsCommitBuf = (pBuffer == m_pCommitBuf);
  f_mutexUnlock(m_hBufMutex);
  if (!bIsCommitBuf) {
    // A flush never overtakes a commit write; that write's failure went to
    // its own committers.
    (void)waitForCommit(pDb->m_hWaitSem);
  }
  writeAhead(static_cast<TKUINT64>(pBuffer->uiRflFileOffset) + pBuffer->uiRflBufBytes);
  TKBYTE *pucBuf = pBuffer->pIOBuffer->getBufferPtr();
  if (RC_BAD(rc = m_pFileHdl->write(pBuffer->uiRflFileOffset, pBuffer->uiRflBufBytes, pucBuf,
                                    &uiWritten))) {
    return writeFailed(rc);
  }
  if (!bFinalWrite) {
    // A transaction's log written before its commit would all be synced
    // by the commit: a large one (an import) then waits for tens of
    // megabytes at once. Started now, the device writes it beside the
    // work; whole pages only, as the partial last one is written again.
    const TKUINT64 ui64Start = pBuffer->uiRflFileOffset & ~static_cast<TKUINT64>(4095);
    const TKUINT64 ui64End = (static_cast<TKUINT64>(pBuffer->uiRflFileOffset) + uiWritten) &
                             ~static_cast<TKUINT64>(4095);
    if (ui64End > ui64Start) {
      m_pFileHdl->startWriteBack(ui64Start, ui64End - ui64Start);
    }
    copyLastSector(pBuffer, pucBuf, pucBuf, uiCurrPacketLen, bStartingNewFile);
  }
  return TK_OK;
}

// A write past the end of the file changes its size and allocates blocks,
// and the flush after it then also makes that durable (the inode block
// written and waited for, or the file system's journal committed): a
// device wait of its own in every commit, beside the data's. Zeros
// written ahead in steps of RFL_WRITE_AHEAD leave that to one commit in a
// step (the one whose flush first covers them). Recovery needs nothing of
// it: past the last commit it finds zeros, whose first packet frame names
// the wrong address, just as it would find the end of the file; and every
// recovery still cuts the file at the end of the work it recovered. The
// zeros lie past the file's end, so they never cover a byte of a commit.
void F_Rfl::writeAhead(TKUINT64 ui64End) {
  (void)extendAhead(ui64End);
}

RCODE F_Rfl::extendAhead(TKUINT64 ui64End) {
  if (ui64End <= m_ui64WrittenAhead.load(std::memory_order_relaxed)) {
    return TK_OK;
  }
  const TKUINT uiMax = m_uiRflMaxFileSize.load(std::memory_order_relaxed);
  TKUINT64 ui64Limit = uiMax ? uiMax : RFL_MAX_FILE_OFFSET;
  if (ui64Limit > RFL_MAX_FILE_OFFSET) {
    ui64Limit = RFL_MAX_FILE_OFFSET;
  }
  TKUINT64 ui64Target = (ui64End / RFL_WRITE_AHEAD + 1) * RFL_WRITE_AHEAD;
  if (ui64Target > ui64Limit) {
    ui64Target = ui64Limit & ~static_cast<TKUINT64>(RFL_SECTOR_SIZE - 1);
  }
  if (ui64Target <= ui64End) {
    return TK_OK;
  }
  // extendFile reads the size first and writes only past it. A failure (a
  // full disk, an I/O error) may leave the file longer, its new part
  // unwritten: it is cut back, or the next extension would take the unwritten
  // part as room.
  TKUINT64 ui64Before = 0;
  RCODE rc = m_pFileHdl->size(&ui64Before);
  if (RC_OK(rc)) {
    rc = m_pFileHdl->extendFile(ui64Target);
  }
  if (RC_BAD(rc)) {
    TKUINT64 ui64After = 0;
    if (ui64Before && RC_OK(m_pFileHdl->size(&ui64After)) && ui64After > ui64Before) {
      (void)m_pFileHdl->truncateFile(ui64Before);
    }
    return rc;
  }
  m_ui64WrittenAhead.store(ui64Target, std::memory_order_relaxed);
  return TK_OK;
}

RCODE F_Rfl::reserveCommitRoom(F_StorageDb *pDb) {
  const TKUINT64 ui64End =
      static_cast<TKUINT64>(m_pCurrentBuf->uiRflFileOffset) + m_pCurrentBuf->uiRflBufBytes;
  if (!m_pFileHdl || ui64End <= m_ui64WrittenAhead.load(std::memory_order_relaxed)) {
    return TK_OK;
  }
  // A running group write may pass the file's end itself; zeros put there
  // now could land on its bytes. No other write starts while this
  // transaction is in progress.
  (void)waitForCommit(pDb->m_hWaitSem);
  RCODE rc = extendAhead(ui64End);
  return RC_OK(rc) ? TK_OK : writeFailed(rc);
}

RCODE F_Rfl::positionTo(TKUINT uiFileOffset) {
  RCODE rc;
  RFL_BUFFER *pBuf = m_pCurrentBuf;
  TKUINT uiBytesRead = 0;

  if (pBuf->uiRflBufBytes && uiFileOffset >= pBuf->uiRflFileOffset &&
      uiFileOffset <= pBuf->uiRflFileOffset + pBuf->uiRflBufBytes) {
    pBuf->uiRflBufBytes = uiFileOffset - pBuf->uiRflFileOffset;
    return TK_OK;
  }
  pBuf->uiRflFileOffset = uiFileOffset & ~(RFL_SECTOR_SIZE - 1);
  pBuf->uiRflBufBytes = uiFileOffset & (RFL_SECTOR_SIZE - 1);
  if (pBuf->uiRflBufBytes && !m_pFileHdl) {
    pBuf->uiRflBufBytes = 0;
    return DB_ERR_NOT_RFL_FILE;
  }
  if (pBuf->uiRflBufBytes) {
    rc = m_pFileHdl->read(pBuf->uiRflFileOffset, pBuf->uiRflBufBytes,
                          pBuf->pIOBuffer->getBufferPtr(), &uiBytesRead);
    if (rc == TK_ERR_FILE_EOF || (RC_OK(rc) && uiBytesRead < pBuf->uiRflBufBytes)) {
      pBuf->uiRflBufBytes = 0;
      return DB_ERR_NOT_RFL_FILE;
    }
    if (RC_BAD(rc)) {
      pBuf->uiRflBufBytes = 0;
      return ioFailed(rc);
    }
  }
  return TK_OK;
}

void F_Rfl::switchBuffers() {
  RFL_BUFFER *pOld = m_pCurrentBuf;
  RFL_BUFFER *pNew = (pOld == &m_Buf1) ? &m_Buf2 : &m_Buf1;

  pNew->bTransInProgress = pOld->bTransInProgress;
  pNew->bHdrRequired = false;
  pNew->uiCurrFileNum = pOld->uiCurrFileNum;
  pNew->uiRflBufBytes = pOld->uiRflBufBytes;
  pNew->uiRflFileOffset = pOld->uiRflFileOffset;
  if (pOld->uiRflBufBytes) {
    copyLastSector(pNew, pOld->pIOBuffer->getBufferPtr(), pNew->pIOBuffer->getBufferPtr(), 0,
                   false);
  }
  m_pCurrentBuf = pNew;
}

void F_Rfl::finalizeTransaction() {
  AMBX_DB_HDR *pHdr = &m_pDatabase->m_uncommittedDbHdr;
  pHdr->ui32RflCurrFileNum = static_cast<TKUINT32>(m_pCurrentBuf->uiCurrFileNum);
  pHdr->ui32RflLastTransOffset =
      static_cast<TKUINT32>(m_pCurrentBuf->uiRflFileOffset + m_pCurrentBuf->uiRflBufBytes);
  memcpy(pHdr->ucLastTransRflSerialNum, m_ucCurrSerialNum, AMB_SERIAL_NUM_SIZE);
  memcpy(pHdr->ucNextRflSerialNum, m_ucNextSerialNum, AMB_SERIAL_NUM_SIZE);
}

void F_Rfl::clearBufHdrs(SavedBufHdrs *pSaved) {
  f_mutexLock(m_hBufMutex);
  if (pSaved) {
    pSaved->pBuf = m_pCurrentBuf;
    pSaved->bValid = m_pCurrentBuf->bOkToWriteHdrs;
    if (pSaved->bValid) {
      memcpy(&pSaved->dbHdr, &m_pCurrentBuf->dbHdr, sizeof(AMBX_DB_HDR));
      memcpy(&pSaved->cpHdr, &m_pCurrentBuf->cpHdr, sizeof(AMBX_DB_HDR));
    }
  }
  m_pCurrentBuf->bOkToWriteHdrs = false;
  f_mutexUnlock(m_hBufMutex);
}

void F_Rfl::putBackBufHdrs(const SavedBufHdrs *pSaved) {
  f_mutexLock(m_hBufMutex);
  if (pSaved->bValid && pSaved->pBuf == m_pCurrentBuf && !m_pCurrentBuf->bOkToWriteHdrs) {
    memcpy(&m_pCurrentBuf->dbHdr, &pSaved->dbHdr, sizeof(AMBX_DB_HDR));
    memcpy(&m_pCurrentBuf->cpHdr, &pSaved->cpHdr, sizeof(AMBX_DB_HDR));
    m_pCurrentBuf->bOkToWriteHdrs = true;
  }
  f_mutexUnlock(m_hBufMutex);
}

void F_Rfl::setBufHdrs(const AMBX_DB_HDR *pDbHdr, const AMBX_DB_HDR *pCpHdr) {
  f_mutexLock(m_hBufMutex);
  memcpy(&m_pCurrentBuf->dbHdr, pDbHdr, sizeof(AMBX_DB_HDR));
  memcpy(&m_pCurrentBuf->cpHdr, pCpHdr, sizeof(AMBX_DB_HDR));
  m_pCurrentBuf->bOkToWriteHdrs = true;
  f_mutexUnlock(m_hBufMutex);
}

// ---------------------------------------------------------------------------
// Packets
// ---------------------------------------------------------------------------

RCODE F_Rfl::finishPacket(F_StorageDb *pDb, TKUINT uiPacketType, TKUINT uiPacketBodyLen,
                          bool bTransBegin, bool bSealed) {
  RCODE rc;
  TKUINT uiPacketLen = uiPacketBodyLen + RFL_PACKET_OVERHEAD;

  if (uiPacketType == RFL_TRANS_BEGIN_PACKET) {
    // The check starts again below.
    m_uiUncheckedBytes = 0;
  } else {
    catchUpCheck();
  }
  // An end packet may grow by its padding below. Only kept files roll
  // over, so the common case skips the call.
  if (m_bKeepRflFiles &&
      RC_BAD(rc = seeIfNeedNewFile(pDb, bSealed ? uiPacketLen + RFL_SECTOR_SIZE - 1 : uiPacketLen,
                                   bTransBegin))) {
    return rc;
  }
  const TKUINT uiAddress = m_pCurrentBuf->uiRflFileOffset + m_pCurrentBuf->uiRflBufBytes;
  TKBYTE *pucPacket = m_pCurrentBuf->pIOBuffer->getBufferPtr() + m_pCurrentBuf->uiRflBufBytes;
  TKUINT uiCheckAt = 0;
  if (bSealed) {
    // The transaction ends on a sector boundary (zeros before the check),
    // so that no later write rewrites a sector that holds a commit: the
    // next one begins in a sector of its own, and a write torn there can
    // only damage what was not acknowledged yet.
    uiCheckAt = uiPacketBodyLen - RFL_TRANS_CHECK_SIZE;
    const TKUINT uiPad =
        (RFL_SECTOR_SIZE - (uiAddress + uiPacketLen) % RFL_SECTOR_SIZE) % RFL_SECTOR_SIZE;
    memset(pucPacket + RFL_PACKET_OVERHEAD + uiCheckAt, 0, uiPad);
    uiCheckAt += uiPad;
    uiPacketBodyLen += uiPad;
    uiPacketLen += uiPad;
  }
  // Packet addresses are 32-bit: a file that is not kept grows until the
  // next checkpoint, and a packet beyond the limit could never be read back.
  if (static_cast<TKUINT64>(uiAddress) + uiPacketLen > RFL_MAX_FILE_OFFSET) {
    pDb->setMustAbortTrans(DB_ERR_DB_FULL);
    return DB_ERR_DB_FULL;
  }
  if (uiPacketType == RFL_TRANS_BEGIN_PACKET) {
    // The check starts in the file the transaction begins in (a roll-over
    // above may just have made it).
    m_ui32TransCheck = rflCheckStart(m_ucCurrSerialNum);
  }
  if (bSealed) {
    // Framed once for the check (which covers the address, type and
    // length) and again for the checksum (which covers the check).
    rflFramePacket(pucPacket, static_cast<TKUINT32>(uiAddress), uiPacketType, uiPacketBodyLen);
    putLE32(pucPacket + RFL_PACKET_OVERHEAD + uiCheckAt,
            rflCheckFinish(rflCheckEndPacket(m_ui32TransCheck, pucPacket, uiCheckAt)));
  }
  rflFramePacket(pucPacket, static_cast<TKUINT32>(uiAddress), uiPacketType, uiPacketBodyLen);
  if (!bSealed) {
    m_ui32TransCheck = rflCheckUpdate(m_ui32TransCheck, pucPacket, uiPacketLen);
  }
  m_uiPacketAddress = uiAddress;
  m_pCurrentBuf->uiRflBufBytes += uiPacketLen;
  return TK_OK;
}

RCODE F_Rfl::ensureRoom(F_StorageDb *pDb, TKUINT uiRoom, bool bFlushAtEqual) {
  RCODE rc;
  if (bFlushAtEqual ? freeBytes() <= uiRoom : freeBytes() < uiRoom) {
    if (RC_BAD(rc = flush(pDb, m_pCurrentBuf))) {
      return rc;
    }
    // Only an open file makes room; without one the packet cannot be built.
    if (freeBytes() < uiRoom) {
      return DB_ERR_RFL_DEVICE_FAILED;
    }
  }
  return TK_OK;
}

RCODE F_Rfl::makeRoom(F_StorageDb *pDb, TKUINT uiAdditionalBytesNeeded, TKUINT *puiCurrPacketLenRV,
                      TKUINT uiPacketType, TKUINT *puiBytesAvailableRV) {
  RCODE rc = TK_OK;
  const TKUINT uiPacketLen = *puiCurrPacketLenRV;
  (void)uiPacketType;

  if (static_cast<TKUINT64>(uiAdditionalBytesNeeded) + uiPacketLen <= RFL_MAX_PACKET_SIZE) {
    if (freeBytes() < uiAdditionalBytesNeeded + uiPacketLen) {
      rc = flush(pDb, m_pCurrentBuf, false, uiPacketLen);
    }
    *puiBytesAvailableRV = uiAdditionalBytesNeeded;
  } else {
    // A full-size data packet always begins a fresh write.
    *puiBytesAvailableRV = RFL_MAX_PACKET_SIZE - uiPacketLen;
    rc = flush(pDb, m_pCurrentBuf, false, uiPacketLen);
  }
  if (RC_OK(rc) && freeBytes() < uiPacketLen + *puiBytesAvailableRV) {
    rc = DB_ERR_RFL_DEVICE_FAILED;
  }
  return rc;
}

// ---------------------------------------------------------------------------
// Transactions
// ---------------------------------------------------------------------------

void F_Rfl::setFileLimits(F_StorageDb *pDb) {
  AMBX_DB_HDR *pHdr = &m_pDatabase->m_lastCommittedDbHdr;
  TKUINT64 ui64SysMax = gv_AmbxSysData.ui64MaxFileSize ? gv_AmbxSysData.ui64MaxFileSize
                                                       : static_cast<TKUINT64>(RFL_MAX_FILE_OFFSET);
  if (ui64SysMax > RFL_MAX_FILE_OFFSET) {
    ui64SysMax = RFL_MAX_FILE_OFFSET;
  }
  TKUINT64 ui64Max = pHdr->ui32RflMaxFileSize & ~static_cast<TKUINT32>(RFL_SECTOR_SIZE - 1);
  if (ui64Max > ui64SysMax) {
    ui64Max = ui64SysMax;
  }
  if (ui64Max <= 0xFDFF) {
    ui64Max = AMB_LOWEST_MAX_RFL_SIZE;
  }
  const TKUINT uiMax = static_cast<TKUINT>(ui64Max);
  m_uiRflMaxFileSize.store(uiMax, std::memory_order_relaxed);
  m_uiRflMinFileSize = pHdr->ui32RflMinFileSize < uiMax ? pHdr->ui32RflMinFileSize : uiMax;
  // Set once per open file: a group-commit write may be using the handle.
  if (m_pFileHdl && !m_bFileLimitsSet) {
    m_pFileHdl->setMaxAutoExtendSize(uiMax);
    m_pFileHdl->setExtendSize(pDb->m_pDatabase ? pDb->m_pDatabase->m_uiFileExtendSize.load() : 0);
    m_bFileLimitsSet = true;
  }
}

RCODE F_Rfl::setupTransaction(F_StorageDb *pDb) {
  RCODE rc;
  AMBX_DB_HDR *pCommitted = &m_pDatabase->m_lastCommittedDbHdr;

  f_mutexLock(m_hBufMutex);
  m_pCurrentBuf->bTransInProgress = true;
  f_mutexUnlock(m_hBufMutex);

  memcpy(m_ucCurrSerialNum, pCommitted->ucLastTransRflSerialNum, AMB_SERIAL_NUM_SIZE);
  memcpy(m_ucNextSerialNum, pCommitted->ucNextRflSerialNum, AMB_SERIAL_NUM_SIZE);
  const TKUINT uiFileNum = pCommitted->ui32RflCurrFileNum;
  const TKUINT uiEnd = pCommitted->ui32RflLastTransOffset;

  if (uiEnd) {
    rc = openFile(pDb->m_hWaitSem, uiFileNum, m_ucCurrSerialNum);
    if (RC_OK(rc)) {
      rc = positionTo(uiEnd);
    } else if (isMissing(rc)) {
      rc = uiEnd > RFL_HDR_SIZE ? DB_ERR_RFL_FILE_MISSING
                                : createFile(pDb, uiFileNum, m_ucCurrSerialNum, m_ucNextSerialNum,
                                             pCommitted->ui8RflKeepFiles != 0);
    }
  } else {
    (void)waitForCommit(pDb->m_hWaitSem);
    closeFile();
    rc = createFile(pDb, uiFileNum, m_ucCurrSerialNum, m_ucNextSerialNum,
                    pCommitted->ui8RflKeepFiles != 0);
  }
  if (RC_BAD(rc)) {
    // No transaction will append: committers queued on this buffer must
    // still be able to have it written.
    f_mutexLock(m_hBufMutex);
    m_pCurrentBuf->bTransInProgress = false;
    f_mutexUnlock(m_hBufMutex);
    return rc;
  }
  m_bKeepRflFiles = pCommitted->ui8RflKeepFiles != 0;
  setFileLimits(pDb);
  m_uiOperCount = 0;
  return TK_OK;
}

RCODE F_Rfl::logBeginTransaction(F_StorageDb *pDb) {
  RCODE rc;

  if (m_uiDisableCount) {
    return TK_OK;
  }
  if (RC_BAD(rc = setupTransaction(pDb)) || RC_BAD(rc = ensureRoom(pDb, 16, true))) {
    return rc;
  }
  const TKUINT uiLen = rflEncodeTransBody(getPacketBodyPtr(), pDb->m_ui64CurrTransID);
  if (RC_BAD(rc = finishPacket(pDb, RFL_TRANS_BEGIN_PACKET, uiLen, true))) {
    return rc;
  }
  m_uiTransStartFile = m_pCurrentBuf->uiCurrFileNum;
  m_uiTransStartAddr = m_uiPacketAddress;
  m_ui64CurrTransID = pDb->m_ui64CurrTransID;
  return TK_OK;
}

RCODE F_Rfl::logEndTransaction(F_StorageDb *pDb, TKUINT uiPacketType, bool bThrowLogAway,
                               bool *pbLoggedTransEnd) {
  RCODE rc = TK_OK;

  if (pbLoggedTransEnd) {
    *pbLoggedTransEnd = false;
  }
  if (m_uiDisableCount) {
    m_ui64CurrTransID = 0;
    return TK_OK;
  }
  if (!bThrowLogAway && m_uiOperCount) {
    if (RC_OK(rc = ensureRoom(pDb, RFL_END_PACKET_ROOM + RFL_SECTOR_SIZE - 1, true))) {
      const TKUINT uiLen = rflEncodeTransBody(getPacketBodyPtr(), m_ui64CurrTransID);
      const bool bLegacy = gv_bLegacyEnds.load();
      if (RC_OK(rc = bLegacy ? finishPacket(pDb, uiPacketType, uiLen, false)
                             : finishPacket(pDb, uiPacketType, uiLen + RFL_TRANS_CHECK_SIZE, false,
                                            true))) {
        if (uiPacketType == RFL_TRANS_COMMIT_PACKET && RC_BAD(rc = reserveCommitRoom(pDb))) {
          // No room for the commit: it fails here, before it is
          // published, and none of its packets may reach the file with a
          // later group's write.
          (void)dropTransaction(pDb);
        } else {
          finalizeTransaction();
          if (pbLoggedTransEnd) {
            *pbLoggedTransEnd = true;
          }
        }
      }
    }
  } else {
    rc = dropTransaction(pDb);
  }
  // Whatever was not taken in belongs to a transaction that is over.
  m_uiUncheckedBytes = 0;
  m_ui64CurrTransID = 0;
  return rc;
}

RCODE F_Rfl::dropTransaction(F_StorageDb *pDb) {
  RCODE rc = TK_OK;
  if (m_pCurrentBuf->uiCurrFileNum == m_uiTransStartFile) {
    // The begin packet and all after it are overwritten by the next one.
    rc = positionTo(m_uiTransStartAddr);
  } else {
    // The transaction rolled the log over: its newer files go.
    const TKUINT uiLastFile = m_pCurrentBuf->uiCurrFileNum;
    if (RC_OK(rc = waitForCommit(pDb->m_hWaitSem))) {
      closeFile();
      for (TKUINT uiFile = m_uiTransStartFile + 1; uiFile <= uiLastFile; uiFile++) {
        deleteFile(uiFile);
      }
    }
  }
  return rc;
}

// ---------------------------------------------------------------------------
// Group commit
// ---------------------------------------------------------------------------

RCODE F_Rfl::waitForWrites(F_SEM hWaitSem, RFL_BUFFER *pBuffer, bool bIsWriter,
                           F_StorageDb *pUnlinkDb, bool bCommitting) {
  RCODE rc = TK_ERR_FAILURE;
  RFL_WAITER waiter;

  waiter.uiThreadId = f_threadId();
  waiter.bIsWriter = bIsWriter;
  waiter.hESem = hWaitSem;
  waiter.pRc = &rc;
  waiter.pNext = nullptr;
  if (pBuffer->pLastWaiter) {
    pBuffer->pLastWaiter->pNext = &waiter;
  } else {
    pBuffer->pFirstWaiter = &waiter;
  }
  pBuffer->pLastWaiter = &waiter;
  f_mutexUnlock(m_hBufMutex);

  if (pUnlinkDb) {
    pUnlinkDb->unlinkFromTransList(bCommitting);
  }
  RCODE rcWait = f_semWait(hWaitSem, F_WAITFOREVER);
  if (RC_BAD(rcWait)) {
    // The waiter lives in this frame: take it off whatever queue holds it.
    f_mutexLock(m_hBufMutex);
    for (RFL_BUFFER *pBuf : {&m_Buf1, &m_Buf2}) {
      RFL_WAITER *pPrev = nullptr;
      for (RFL_WAITER *p = pBuf->pFirstWaiter; p; pPrev = p, p = p->pNext) {
        if (p == &waiter) {
          if (pPrev) {
            pPrev->pNext = p->pNext;
          } else {
            pBuf->pFirstWaiter = p->pNext;
          }
          if (pBuf->pLastWaiter == p) {
            pBuf->pLastWaiter = pPrev;
          }
          break;
        }
      }
    }
    f_mutexUnlock(m_hBufMutex);
    return rcWait;
  }
  return rc;
}

void F_Rfl::wakeUpWaiter(RCODE rc, bool bIsWriter) {
  RFL_WAITER *pWaiter = m_pCommitBuf->pFirstWaiter;
  (void)bIsWriter;
  if (!pWaiter) {
    return;
  }
  *pWaiter->pRc = rc;
  m_pCommitBuf->pFirstWaiter = pWaiter->pNext;
  if (!m_pCommitBuf->pFirstWaiter) {
    m_pCommitBuf->pLastWaiter = nullptr;
  }
  // The waiter's frame may be gone once it runs: signal last.
  F_SEM hSem = pWaiter->hESem;
  f_semSignal(hSem);
}

RCODE F_Rfl::waitForCommit(F_SEM hWaitSem) {
  f_mutexLock(m_hBufMutex);
  if (!m_pCommitBuf) {
    f_mutexUnlock(m_hBufMutex);
    return TK_OK;
  }
  return waitForWrites(hWaitSem, m_pCommitBuf, false);
}

bool F_Rfl::seeIfRflWritesDone(F_SEM hWaitSem, bool bForceWait) {
  f_mutexLock(m_hBufMutex);
  if (!bForceWait) {
    const bool bDone = !m_pCurrentBuf->pFirstWaiter && !m_pCommitBuf;
    if (bDone) {
      m_pCurrentBuf->uiRflBufBytes = 0;
    }
    f_mutexUnlock(m_hBufMutex);
    return bDone;
  }
  if (m_pCurrentBuf->pFirstWaiter) {
    if (m_pCommitBuf) {
      // Let the running write hand this buffer to its first waiter.
      const bool bSaved = m_pCurrentBuf->bTransInProgress;
      m_pCurrentBuf->bTransInProgress = false;
      (void)waitForWrites(hWaitSem, m_pCurrentBuf, false);
      f_mutexLock(m_hBufMutex);
      m_pCurrentBuf->bTransInProgress = bSaved;
    } else {
      m_pCommitBuf = m_pCurrentBuf;
      switchBuffers();
      wakeUpWaiter(TK_OK, true);
      (void)waitForWrites(hWaitSem, m_pCommitBuf, false);
      f_mutexLock(m_hBufMutex);
    }
    m_pCurrentBuf->uiRflBufBytes = 0;
    f_mutexUnlock(m_hBufMutex);
  } else if (m_pCommitBuf) {
    (void)waitForWrites(hWaitSem, m_pCommitBuf, false);
  } else {
    f_mutexUnlock(m_hBufMutex);
  }
  return true;
}

RCODE F_Rfl::completeTransWrites(F_StorageDb *pDb, bool bCommitting, bool bOkToUnlock) {
  RCODE rc = TK_OK;
  RFL_BUFFER *pWriteBuf;

  f_mutexLock(m_hBufMutex);
  m_pCurrentBuf->bTransInProgress = false;

  if (pDb->m_uiFlags & DBF_REPLAYING_RFL) {
    // Replay writes no log, and no header either: a replayed commit changes
    // nothing on disk that its header would describe (the data files change
    // only through checkpoints, which write their own header), and the log
    // it came from is still there should the replay be cut short. The
    // checkpoint that ends the replay writes the header once.
    m_pCurrentBuf->bOkToWriteHdrs = false;
    f_mutexUnlock(m_hBufMutex);
    if (bOkToUnlock) {
      pDb->unlinkFromTransList(bCommitting);
    }
    return rc;
  }

  if (!pDb->m_bHadUpdOper) {
    // Nothing of this transaction to write: only wait for earlier writes.
    F_StorageDb *pUnlinkDb = bOkToUnlock ? pDb : nullptr;
    if (m_pCurrentBuf->pFirstWaiter) {
      // Wait for the group queued on the current buffer: its write starts
      // now, or when the running one ends.
      RFL_BUFFER *pGroupBuf = m_pCurrentBuf;
      if (!m_pCommitBuf) {
        m_pCommitBuf = m_pCurrentBuf;
        switchBuffers();
        wakeUpWaiter(TK_OK, true);
      }
      if (pUnlinkDb) {
        f_mutexUnlock(m_hBufMutex);
        pDb->unlinkFromTransList(bCommitting);
        return TK_OK;
      }
      (void)waitForWrites(pDb->m_hWaitSem, pGroupBuf, false);
      return TK_OK;
    }
    if (m_pCommitBuf) {
      if (pUnlinkDb) {
        f_mutexUnlock(m_hBufMutex);
        pDb->unlinkFromTransList(bCommitting);
        return TK_OK;
      }
      return waitForWrites(pDb->m_hWaitSem, m_pCommitBuf, false);
    }
    f_mutexUnlock(m_hBufMutex);
    if (pUnlinkDb) {
      pDb->unlinkFromTransList(bCommitting);
    }
    return TK_OK;
  }

  if (m_pCommitBuf) {
    // A write runs: join the group forming in the current buffer. Its
    // first member writes it once the running write is done.
    const bool bIsWriter = (m_pCurrentBuf->pFirstWaiter == nullptr);
    RCODE rcWoken = waitForWrites(pDb->m_hWaitSem, m_pCurrentBuf, bIsWriter,
                                  bOkToUnlock ? pDb : nullptr, bCommitting);
    if (!bIsWriter) {
      return rcWoken;
    }
    // The previous write's failure stays this writer's result.
    rc = rcWoken;
    f_mutexLock(m_hBufMutex);
    pWriteBuf = m_pCommitBuf;
    f_mutexUnlock(m_hBufMutex);
  } else if (m_pCurrentBuf->pFirstWaiter) {
    // Earlier committers wait for this buffer: its first waiter writes it.
    m_pCommitBuf = m_pCurrentBuf;
    switchBuffers();
    wakeUpWaiter(TK_OK, true);
    return waitForWrites(pDb->m_hWaitSem, m_pCommitBuf, false, bOkToUnlock ? pDb : nullptr,
                         bCommitting);
  } else {
    m_pCommitBuf = m_pCurrentBuf;
    pWriteBuf = m_pCommitBuf;
    switchBuffers();
    f_mutexUnlock(m_hBufMutex);
    if (bOkToUnlock) {
      pDb->unlinkFromTransList(bCommitting);
    }
  }

  // This thread writes pWriteBuf; no other thread touches it or the file
  // until the end step below.
  AMBX_DB_STATS *pDbStats = pDb->m_pDbStats;
  const TKUINT32 ui32WriteStart = pDbStats ? AMB_GET_TIMER() : 0;
  TKUINT uiCarried = 1;
  {
    RCODE rcWrite = flush(pDb, pWriteBuf, true);
    if (m_pFileHdl) {
      RCODE rcFlush = m_pFileHdl->flush();
      if (RC_BAD(rcFlush)) {
        rcFlush = writeFailed(rcFlush);
        if (RC_OK(rcWrite) || rcFlush == DB_ERR_RFL_DISK_FULL) {
          rcWrite = rcFlush;
        }
      }
    }
    if (RC_BAD(rcWrite)) {
      // What this write left in the file may be whole: the header must no
      // longer send recovery past the last durable commit.
      (void)m_pDatabase->withdrawLogMark(pDb->m_pDbStats, pDb->m_pSFileHdl);
    }
    if (RC_OK(rc)) {
      rc = rcWrite;
    }
    if (RC_OK(rc) && pWriteBuf->bOkToWriteHdrs) {
      // Written only when recovery could not find the commits through the
      // log alone.
      RCODE rcHdr =
          gv_bLegacyEnds.load()
              ? m_pDatabase->writeDbHdr(pDb->m_pDbStats, pDb->m_pSFileHdl, &pWriteBuf->dbHdr,
                                        &pWriteBuf->cpHdr, false, F_Database::HDR_MARK_CLEAR)
              : m_pDatabase->writeCommitHdr(pDb->m_pDbStats, pDb->m_pSFileHdl, &pWriteBuf->dbHdr,
                                            &pWriteBuf->cpHdr, pWriteBuf->bHdrRequired, nullptr);
      if (RC_BAD(rcHdr)) {
        m_pDatabase->setMustCloseFlags(rcHdr, false);
        rc = rcHdr;
      }
    }
  }

  // End step: every member of the group gets the status; the next group
  // is handed to its first member when nobody appends to it any more.
  f_mutexLock(m_hBufMutex);
  pWriteBuf->bOkToWriteHdrs = false;
  pWriteBuf->bHdrRequired = false;
  while (m_pCommitBuf->pFirstWaiter) {
    wakeUpWaiter(rc, false);
    uiCarried++;
  }
  if (m_pCurrentBuf->pFirstWaiter && !m_pCurrentBuf->bTransInProgress) {
    m_pCommitBuf = m_pCurrentBuf;
    switchBuffers();
    wakeUpWaiter(rc, true);
  } else {
    m_pCommitBuf = nullptr;
  }
  f_mutexUnlock(m_hBufMutex);
  if (pDbStats) {
    // One log write carried the writer's transaction and every waiter's.
    pDbStats->bHaveStats = 1;
    pDbStats->ui64RflWrites++;
    pDbStats->ui64RflWriteMilli += AMB_ELAPSED_TIME(AMB_GET_TIMER(), ui32WriteStart);
    pDbStats->ui64RflWriteTransactions += uiCarried;
  }
  return rc;
}

// ---------------------------------------------------------------------------
// Data packets
// ---------------------------------------------------------------------------

F_RflOStream::F_RflOStream(F_Rfl *pRfl, F_StorageDb *pDb) : m_pRfl(pRfl), m_pDb(pDb) {
  if (m_pRfl) {
    m_pRfl->AddRef();
  }
}

F_RflOStream::~F_RflOStream() {
  (void)closeStream();
}

RCODE F_RflOStream::closeStream() {
  if (m_pRfl) {
    m_pRfl->Release();
    m_pRfl = nullptr;
  }
  return TK_OK;
}

RCODE F_RflOStream::write(const void *pvBuffer, TKUINT uiBytesToWrite, TKUINT *puiBytesWritten) {
  RCODE rc = TK_OK;
  const TKBYTE *pucData = static_cast<const TKBYTE *>(pvBuffer);
  TKUINT uiDone = 0;

  if (!m_pRfl) {
    rc = TK_ERR_ILLEGAL_OP;
    goto Exit;
  }
  if (m_pRfl->freeBytes() < RFL_PACKET_OVERHEAD &&
      RC_BAD(rc = m_pRfl->flush(m_pDb, m_pRfl->m_pCurrentBuf))) {
    goto Exit;
  }
  while (uiDone < uiBytesToWrite) {
    TKUINT uiPacketLen = RFL_PACKET_OVERHEAD;
    TKUINT uiAvail;
    if (RC_BAD(rc = m_pRfl->makeRoom(m_pDb, uiBytesToWrite - uiDone, &uiPacketLen, RFL_DATA_PACKET,
                                     &uiAvail))) {
      goto Exit;
    }
    RFL_BUFFER *pBuf = m_pRfl->m_pCurrentBuf;
    memcpy(pBuf->pIOBuffer->getBufferPtr() + pBuf->uiRflBufBytes + uiPacketLen, pucData + uiDone,
           uiAvail);
    if (RC_BAD(rc = m_pRfl->finishPacket(m_pDb, RFL_DATA_PACKET,
                                         uiPacketLen + uiAvail - RFL_PACKET_OVERHEAD, false))) {
      goto Exit;
    }
    uiDone += uiAvail;
  }
Exit:
  if (puiBytesWritten) {
    *puiBytesWritten = uiDone;
  }
  return rc;
}

RCODE F_RflOStream::write(IF_PosIStream *pIStream) {
  RCODE rc;
  const TKUINT64 ui64Total = pIStream->remainingSize();

  if (!ui64Total) {
    return TK_OK;
  }
  if (!m_pRfl) {
    return TK_ERR_ILLEGAL_OP;
  }
  if (m_pRfl->freeBytes() < RFL_PACKET_OVERHEAD &&
      RC_BAD(rc = m_pRfl->flush(m_pDb, m_pRfl->m_pCurrentBuf))) {
    return rc;
  }
  TKUINT64 ui64Left = ui64Total;
  while (ui64Left) {
    TKUINT uiPacketLen = RFL_PACKET_OVERHEAD;
    TKUINT uiAvail;
    const TKUINT uiWanted = ui64Left > RFL_BUFFER_SIZE ? RFL_BUFFER_SIZE : (TKUINT)ui64Left;
    if (RC_BAD(rc = m_pRfl->makeRoom(m_pDb, uiWanted, &uiPacketLen, RFL_DATA_PACKET, &uiAvail))) {
      return rc;
    }
    RFL_BUFFER *pBuf = m_pRfl->m_pCurrentBuf;
    TKUINT uiRead = 0;
    rc = pIStream->read(pBuf->pIOBuffer->getBufferPtr() + pBuf->uiRflBufBytes + uiPacketLen,
                        uiAvail, &uiRead);
    if (uiRead < uiAvail) {
      // The stream said it held more than it delivered.
      return RC_BAD(rc) ? rc : TK_ERR_EOF;
    }
    if (RC_BAD(rc) && rc != TK_ERR_EOF) {
      return rc;
    }
    if (RC_BAD(rc = m_pRfl->finishPacket(m_pDb, RFL_DATA_PACKET,
                                         uiPacketLen + uiAvail - RFL_PACKET_OVERHEAD, false))) {
      return rc;
    }
    ui64Left -= uiAvail;
  }
  return TK_OK;
}

RCODE F_Rfl::writeDbHdrs(F_StorageDb *pDb, AMBX_DB_HDR *pDbHdr, AMBX_DB_HDR *pCpHdr) {
  return m_pDatabase->writeDbHdr(pDb->m_pDbStats, pDb->m_pSFileHdl, pDbHdr, pCpHdr, false);
}
