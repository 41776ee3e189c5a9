// Database header: new headers, byte-order conversion, reading and checks.
#include "ambrox/storage/dbhdr.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

// Only two sizes come out: 0 to 4096 gives 4096, and anything larger gives 8192, so 4097 is
// rounded up and 16384 is cut down.
TKUINT ambAdjustBlkSize(TKUINT uiBlockSize) {
  return uiBlockSize <= AMB_MIN_BLOCK_SIZE ? AMB_MIN_BLOCK_SIZE : AMB_MAX_BLOCK_SIZE;
}

TKUINT32 ambSysMaxFileSize(void) {
  TKUINT64 ui64Max = f_getMaxFileSize();
  if (!ui64Max) {
    ui64Max = f_getLinuxMaxFileSize();
  }
  // The limit is applied before the result is narrowed to 32 bits. The mask below then rounds down
  // to the larger block size, which also suits the smaller one: 10000 becomes 8192.
  if (ui64Max > AMB_MAX_FILE_OFFSET) {
    ui64Max = AMB_MAX_FILE_OFFSET;
  }
  // Whole blocks of either size.
  return static_cast<TKUINT32>(ui64Max & ~static_cast<TKUINT64>(AMB_MAX_BLOCK_SIZE - 1));
}

// The return value depends on bFull: the block size without it, the system's maximum file size
// with it. Without bFull the header is not cleared first, and the log positions, ends of file and
// serial numbers keep the values they had.
TKUINT ambInitDbHdr(const AMBX_CREATE_OPTS *pCreateOpts, bool bFull, bool bTempDb,
                    AMBX_DB_HDR *pDbHdr) {
  const TKUINT32 ui32SysMax = ambSysMaxFileSize();
  TKUINT uiBlockSize = AMB_MIN_BLOCK_SIZE;
  TKUINT32 ui32MinRfl = AMB_DEFAULT_MIN_RFL_SIZE;
  TKUINT32 ui32MaxRfl = AMB_DEFAULT_MAX_RFL_SIZE;

  if (bFull) {
    memset(pDbHdr, 0, sizeof(*pDbHdr));
  }
  memcpy(pDbHdr->szSignature, AMB_DB_SIGNATURE, sizeof(pDbHdr->szSignature));
  pDbHdr->ui8ByteOrder = 1;
  pDbHdr->ui8DefaultLanguage = 0;
  pDbHdr->ui8RflKeepFiles = 0;
  pDbHdr->ui8RflKeepAbortedTrans = 0;
  if (pCreateOpts) {
    uiBlockSize = ambAdjustBlkSize(pCreateOpts->uiBlockSize);
    pDbHdr->ui8DefaultLanguage = static_cast<TKBYTE>(pCreateOpts->uiDefaultLanguage);
    pDbHdr->ui8RflKeepFiles = pCreateOpts->bKeepRflFiles ? 1 : 0;
    pDbHdr->ui8RflKeepAbortedTrans = pCreateOpts->bLogAbortedTransToRfl ? 1 : 0;
    // Zero in either log size option means the default. A given maximum is raised to the lowest
    // allowed value here, while a given minimum is only limited further down.
    if (pCreateOpts->uiMinRflFileSize) {
      ui32MinRfl = static_cast<TKUINT32>(pCreateOpts->uiMinRflFileSize);
    }
    if (pCreateOpts->uiMaxRflFileSize) {
      ui32MaxRfl = static_cast<TKUINT32>(pCreateOpts->uiMaxRflFileSize);
      if (ui32MaxRfl < AMB_LOWEST_MAX_RFL_SIZE) {
        ui32MaxRfl = AMB_LOWEST_MAX_RFL_SIZE;
      }
    }
  }
  // The order matters: the maximum is first cut to what the system can hold, and the minimum is
  // then cut to that final maximum, so the minimum never ends up above it.
  if (ui32MaxRfl > ui32SysMax) {
    ui32MaxRfl = ui32SysMax;
  }
  if (ui32MinRfl > ui32MaxRfl) {
    ui32MinRfl = ui32MaxRfl;
  }
  pDbHdr->ui16BlockSize = static_cast<TKUINT16>(uiBlockSize);
  pDbHdr->ui32DbVersion = AMB_DB_VERSION;
  pDbHdr->ui8BlkChkSummingEnabled = 1;
  pDbHdr->ui32RflMinFileSize = ui32MinRfl;
  pDbHdr->ui32RflMaxFileSize = ui32MaxRfl;
  // A temporary database has no first logical-file block yet; initDbFiles makes it in cache and
  // stores its address afterwards.
  if (!bTempDb) {
    pDbHdr->ui32FirstLFBlkAddr = 1;
  }
  if (!bFull) {
    return uiBlockSize;
  }

  pDbHdr->ui32RflCurrFileNum = 1;
  pDbHdr->ui32RflLastCPFileNum = 1;
  pDbHdr->ui32RflLastCPOffset = 512;
  // As an address this is file 0 at an offset of one block, so the rollback log starts right after
  // the block that holds the header.
  pDbHdr->ui32RblEOF = static_cast<TKUINT32>(uiBlockSize);
  // The low 12 bits of an address are the file number and the rest is the offset. With 4096-byte
  // blocks this is 0x1001, file 1 at offset 4096, just past the first logical-file block at
  // address 1. A temporary database starts at 1, file 1 at offset 0, with no block made.
  pDbHdr->ui32LogicalEOF = bTempDb ? 1 : static_cast<TKUINT32>(uiBlockSize + 1);
  pDbHdr->ui32MaxFileSize = ui32SysMax;
  pDbHdr->ui32IncBackupSeqNum = 1;
  // A serial number failure leaves zeros; the header is still usable and
  // the caller's own steps renew serial numbers where they matter.
  (void)f_createSerialNumber(pDbHdr->ucDbSerialNum);
  (void)f_createSerialNumber(pDbHdr->ucLastTransRflSerialNum);
  (void)f_createSerialNumber(pDbHdr->ucNextRflSerialNum);
  (void)f_createSerialNumber(pDbHdr->ucIncBackupSerialNum);
  return ui32SysMax;
}

void convert16(TKUINT16 *pui16) {
  *pui16 = __builtin_bswap16(*pui16);
}
void convert32(TKUINT32 *pui32) {
  *pui32 = __builtin_bswap32(*pui32);
}
void convert64(TKUINT64 *pui64) {
  *pui64 = __builtin_bswap64(*pui64);
}

namespace {
// The packed fields are copied out and back so no unaligned reference is
// ever formed.
template <typename T, void (*fn)(T *)> void swapField(void *pvField) {
  T value;
  memcpy(&value, pvField, sizeof(T));
  fn(&value);
  memcpy(pvField, &value, sizeof(T));
}
} // namespace

// Swaps the header's multi-byte fields in place by byte offset, so a change to the header's layout
// must be matched in these tables. A second call would swap the fields back, which is why callers
// test ui8ByteOrder first.
void convertDbHdr(AMBX_DB_HDR *pDbHdr) {
  TKBYTE *pucHdr = reinterpret_cast<TKBYTE *>(pDbHdr);
  static const TKUINT kOffsets32[] = {12, 20, 32, 36, 40,  44,  56,  60, 80,
                                      84, 88, 92, 96, 100, 112, 116, 252};
  static const TKUINT kOffsets64[] = {24, 48, 64, 72, 104};
  swapField<TKUINT16, convert16>(pucHdr + 10);
  for (TKUINT uiOffset : kOffsets32) {
    swapField<TKUINT32, convert32>(pucHdr + uiOffset);
  }
  for (TKUINT uiOffset : kOffsets64) {
    swapField<TKUINT64, convert64>(pucHdr + uiOffset);
  }
  // Marks the fields as being in this machine's order, so that a later test of the flag does not
  // convert them again.
  pDbHdr->ui8ByteOrder = 1;
}

// The CRC field itself is counted as four zero bytes, so the result is the same before and after
// the checksum is stored. The sum and XOR carry over through the three calls, which therefore must
// run in this order.
TKUINT32 ambCalcDbHdrChecksum(const AMBX_DB_HDR *pDbHdr) {
  const TKBYTE *pucHdr = reinterpret_cast<const TKBYTE *>(pDbHdr);
  const TKUINT uiCRCOffset = offsetof(AMBX_DB_HDR, ui32HdrCRC);
  static const TKBYTE kZeros[4] = {0, 0, 0, 0};
  TKUINT uiSum = 0;
  TKUINT uiXOR = 0;
  f_calcFastChecksum(pucHdr, uiCRCOffset, &uiSum, &uiXOR);
  f_calcFastChecksum(kZeros, 4, &uiSum, &uiXOR);
  return f_calcFastChecksum(pucHdr + uiCRCOffset + 4, AMB_DB_HDR_SIZE - uiCRCOffset - 4, &uiSum,
                            &uiXOR);
}

namespace {

// A log file's packets start after its 512-byte header and end by its
// largest offset (rfl.h).
constexpr TKUINT32 kLogFirstPacket = 512;
constexpr TKUINT32 kLogMaxOffset = AMB_DEFAULT_MAX_RFL_SIZE;

// Blocks start at multiples of 4096, which leaves the low 12 bits of an offset free for the file
// number: 0x2003 is file 3 at offset 0x2000.
TKUINT addrFile(TKUINT32 ui32Addr) {
  return ui32Addr & 0xFFF;
}
TKUINT32 addrOffset(TKUINT32 ui32Addr) {
  return ui32Addr & 0xFFFFF000;
}
// An offset equal to the maximum file size passes, so an end-of-file address may stand right
// behind the last block of a full file.
bool wholeBlocks(TKUINT32 ui32Offset, TKUINT uiBlockSize, TKUINT32 ui32MaxFileSize) {
  return ui32Offset % uiBlockSize == 0 && ui32Offset <= ui32MaxFileSize;
}
// A data file's address (files 1 to 2047).
bool dataAddress(TKUINT32 ui32Addr, TKUINT uiBlockSize, TKUINT32 ui32MaxFileSize) {
  return addrFile(ui32Addr) >= 1 && addrFile(ui32Addr) <= 2047 &&
         wholeBlocks(addrOffset(ui32Addr), uiBlockSize, ui32MaxFileSize);
}
// A rollback-log address: file 0 after the header's block, or files 2048
// to 4095.
bool rollbackAddress(TKUINT32 ui32Addr, TKUINT uiBlockSize, TKUINT32 ui32MaxFileSize) {
  // In file 0 the first block belongs to the header, so rollback offsets start at one block. Files
  // from 2048 need no upper test, because a 12-bit number ends at 4095.
  const TKUINT uiFile = addrFile(ui32Addr);
  return (uiFile == 0 ? addrOffset(ui32Addr) >= uiBlockSize : uiFile >= 2048) &&
         wholeBlocks(addrOffset(ui32Addr), uiBlockSize, ui32MaxFileSize);
}
// Whether address A comes before B in file order (files in number order,
// which is also the rollback log's order: 0, then 2048 on).
bool before(TKUINT32 ui32A, TKUINT32 ui32B) {
  // Comparing the raw values would put the offset ahead of the file number: 0x1001 (file 1, offset
  // 4096) comes before 0x0002 (file 2, offset 0) though its value is larger.
  return addrFile(ui32A) < addrFile(ui32B) ||
         (addrFile(ui32A) == addrFile(ui32B) && addrOffset(ui32A) < addrOffset(ui32B));
}

// The field checks; false with the finding's text filled when one fails.
[[gnu::format(printf, 2, 3)]] bool found(AMB_HDR_FINDING *pFinding, const char *pszFormat, ...) {
  // A null pFinding drops the text but not the result. Longer text is cut to the field's size. The
  // constant false lets a check report and fail in one return statement.
  if (pFinding) {
    va_list args;
    va_start(args, pszFormat);
    vsnprintf(pFinding->szField, sizeof(pFinding->szField), pszFormat, args);
    va_end(args);
  }
  return false;
}

// Stops at the first field that fails, so a finding names one problem even if there are more.
// Later checks rely on values that earlier ones have passed.
bool fieldsSound(const AMBX_DB_HDR &h, AMB_HDR_FINDING *pFinding) {
  const unsigned uiB = h.ui16BlockSize;
  const TKUINT32 ui32Max = h.ui32MaxFileSize;
  const unsigned long long ullCP = h.ui64RflLastCPTransID;
  const unsigned long long ullLast = h.ui64CurrTransID;
  // The block size and file size feed shifts, divisions and address
  // arithmetic: they come first.
  if (uiB != AMB_MIN_BLOCK_SIZE && uiB != AMB_MAX_BLOCK_SIZE) {
    return found(pFinding, "block size (offset 10) %u is neither 4096 nor 8192", uiB);
  }
  // Zero needs its own test because it is a multiple of any block size. The modulo is possible
  // only because the block size was checked above.
  if (ui32Max == 0 || ui32Max % uiB != 0 || ui32Max > AMB_MAX_FILE_OFFSET) {
    return found(pFinding,
                 "maximum file size (offset 100) 0x%X is not a whole number of blocks up to "
                 "0x%X",
                 ui32Max, AMB_MAX_FILE_OFFSET);
  }
  // The roll-forward log's positions: where recovery starts and ends.
  const TKUINT32 ui32Curr = h.ui32RflCurrFileNum;
  const TKUINT32 ui32End = h.ui32RflLastTransOffset;
  const TKUINT32 ui32CPFile = h.ui32RflLastCPFileNum;
  const TKUINT32 ui32CPOffset = h.ui32RflLastCPOffset;
  if (!ui32Curr) {
    return found(pFinding, "current log file (offset 20) is 0");
  }
  // A log end of 0 is accepted here and is treated below as the position of the first packet.
  if (ui32End && (ui32End < kLogFirstPacket || ui32End > kLogMaxOffset)) {
    return found(pFinding, "log end (offset 36) 0x%X lies outside a log file's packets", ui32End);
  }
  if (!ui32CPFile || ui32CPFile > ui32Curr) {
    return found(pFinding,
                 "last checkpoint's log file (offset 40) %u is not one from 1 to the current "
                 "log file (offset 20) %u",
                 ui32CPFile, ui32Curr);
  }
  if (ui32CPOffset < kLogFirstPacket || ui32CPOffset > kLogMaxOffset) {
    return found(pFinding,
                 "last checkpoint's log offset (offset 44) 0x%X lies outside a log file's "
                 "packets",
                 ui32CPOffset);
  }
  // Positions can be compared only within one file. A new header passes: file 1, checkpoint offset
  // 512 and log end 0, which counts as 512.
  if (ui32CPFile == ui32Curr && ui32CPOffset > (ui32End ? ui32End : kLogFirstPacket)) {
    return found(pFinding,
                 "last checkpoint's log offset (offset 44) 0x%X lies past the log end (offset "
                 "36) 0x%X in the same file",
                 ui32CPOffset, ui32End);
  }
  // The checkpoint's log file must not be among the deleted ones. In a new header 0 is below 1, so
  // it passes.
  if (h.ui32RflLastFileNumDeleted >= ui32CPFile) {
    return found(pFinding,
                 "last log file deleted (offset 32) %u is not before the last checkpoint's log "
                 "file (offset 40) %u",
                 h.ui32RflLastFileNumDeleted, ui32CPFile);
  }
  if (ullCP > ullLast) {
    return found(pFinding,
                 "last checkpoint's transaction (offset 48) %llu is after the last committed "
                 "one (offset 64) %llu",
                 ullCP, ullLast);
  }
  // The rollback log recovery puts back.
  const TKUINT32 ui32RblEnd = h.ui32RblEOF;
  const TKUINT32 ui32RblFirst = h.ui32RblFirstCPBlkAddr;
  if (!rollbackAddress(ui32RblEnd, uiB, ui32Max)) {
    return found(pFinding, "rollback log end (offset 80) 0x%X is not a rollback-log address",
                 ui32RblEnd);
  }
  // Zero means there is no first image, and the check is skipped. An image address equal to the
  // log's end still passes.
  if (ui32RblFirst &&
      (!rollbackAddress(ui32RblFirst, uiB, ui32Max) || before(ui32RblEnd, ui32RblFirst))) {
    return found(pFinding,
                 "first rollback image (offset 84) 0x%X is not a rollback-log address up to "
                 "the log's end (offset 80) 0x%X",
                 ui32RblFirst, ui32RblEnd);
  }
  // The data files: where blocks are made and the chains that start them.
  const TKUINT32 ui32EOF = h.ui32LogicalEOF;
  // The end of file is checked first because the next two checks compare their addresses with it.
  if (!dataAddress(ui32EOF, uiB, ui32Max)) {
    return found(pFinding, "logical end of file (offset 96) 0x%X is not a data-file address",
                 ui32EOF);
  }
  // Zero stands for an empty free list. Any other head must lie strictly below the end of file.
  if (h.ui32FirstAvailBlkAddr && (!dataAddress(h.ui32FirstAvailBlkAddr, uiB, ui32Max) ||
                                  !before(h.ui32FirstAvailBlkAddr, ui32EOF))) {
    return found(pFinding,
                 "free list head (offset 88) 0x%X is not a data block below the logical end "
                 "of file (offset 96) 0x%X",
                 h.ui32FirstAvailBlkAddr, ui32EOF);
  }
  // Zero is not excused here: it names file 0, which is no data file. A temporary database's
  // header therefore passes only once its first block's address has been filled in.
  if (!dataAddress(h.ui32FirstLFBlkAddr, uiB, ui32Max) || !before(h.ui32FirstLFBlkAddr, ui32EOF)) {
    return found(pFinding,
                 "first logical-file block (offset 92) 0x%X is not a data block below the "
                 "logical end of file (offset 96) 0x%X",
                 h.ui32FirstLFBlkAddr, ui32EOF);
  }
  return true;
}

} // namespace

RCODE ambCheckHdrFields(const AMBX_DB_HDR *pDbHdr, AMB_HDR_FINDING *pFinding) {
  return fieldsSound(*pDbHdr, pFinding) ? TK_OK : DB_ERR_BAD_HDR_FIELD;
}

// The checksum is taken over the bytes as stored, so it must come before the conversion, while the
// fields can be compared only after it. The caller's header is left in this machine's order even
// when a check fails.
RCODE ambVerifyHdrImage(AMBX_DB_HDR *pDbHdr, TKUINT32 *pui32CalcCRC, AMB_HDR_FINDING *pFinding) {
  const TKUINT32 ui32CalcCRC = ambCalcDbHdrChecksum(pDbHdr);
  if (pui32CalcCRC) {
    *pui32CalcCRC = ui32CalcCRC;
  }
  if (pDbHdr->ui8ByteOrder != 1) {
    convertDbHdr(pDbHdr);
  }
  // The signature and version are tested before the checksum, so a foreign file or another version
  // gets its own error instead of a checksum error. Only the first 7 signature bytes are compared.
  if (memcmp(pDbHdr->szSignature, AMB_DB_SIGNATURE, 7) != 0) {
    return DB_ERR_NOT_DB_FILE;
  }
  if (pDbHdr->ui32DbVersion < AMB_DB_VERSION) {
    return DB_ERR_UNSUPPORTED_VERSION;
  }
  if (pDbHdr->ui32DbVersion > AMB_DB_VERSION) {
    return DB_ERR_NEWER_VERSION;
  }
  if (pDbHdr->ui32HdrCRC != ui32CalcCRC) {
    return DB_ERR_HDR_CHECKSUM;
  }
  // A matching checksum only shows that the bytes are those written, so the values are still
  // checked for sense.
  return ambCheckHdrFields(pDbHdr, pFinding);
}

RCODE ambReadAndVerifyHdrInfo(AMBX_DB_STATS *pStats, IF_FileHdl *pCFileHdl, AMBX_DB_HDR *pDbHdr,
                              TKUINT32 *pui32CalcCRC, AMB_HDR_FINDING *pFinding) {
  TKUINT uiBytesRead = 0;
  // Clearing first means that after a short read the bytes not reached are zeros, and the checksum
  // does not depend on what the buffer held before.
  memset(pDbHdr, 0, sizeof(*pDbHdr));
  RCODE rc = pCFileHdl->read(0, AMB_DB_HDR_SIZE, pDbHdr, &uiBytesRead);
  // The end-of-file error is returned as it is, but the caller still gets the checksum and
  // whatever fields were read, converted if needed. An empty file has order byte 0, so its zeros
  // are swapped without effect and the byte becomes 1.
  if (rc == TK_ERR_FILE_EOF) {
    if (pui32CalcCRC) {
      *pui32CalcCRC = ambCalcDbHdrChecksum(pDbHdr);
    }
    if (pDbHdr->ui8ByteOrder != 1) {
      convertDbHdr(pDbHdr);
    }
    return rc;
  }
  // Only real read failures are counted in the statistics; a file that is too short is not. The
  // header is not converted on this path.
  if (RC_BAD(rc)) {
    if (pStats) {
      pStats->bHaveStats = 1;
      pStats->ui64HdrReadErrors++;
    }
    return rc;
  }
  // A short count that came without an error is handled like the end of file above, but is
  // reported as not being a database.
  if (uiBytesRead < AMB_DB_HDR_SIZE) {
    if (pui32CalcCRC) {
      *pui32CalcCRC = ambCalcDbHdrChecksum(pDbHdr);
    }
    if (pDbHdr->ui8ByteOrder != 1) {
      convertDbHdr(pDbHdr);
    }
    return DB_ERR_NOT_DB_FILE;
  }
  return ambVerifyHdrImage(pDbHdr, pui32CalcCRC, pFinding);
}

// The header is in file 0 of the set. Read errors are not counted here, as no statistics are
// passed, and the file handle is released whether or not the header passes.
RCODE ambGetHdrInfo(F_SuperFileHdl *pSFileHdl, AMBX_DB_HDR *pDbHdr, TKUINT32 *pui32CalcCRC) {
  IF_FileHdl *pCFileHdl = nullptr;
  RCODE rc = pSFileHdl->getFileHdl(0, false, &pCFileHdl);
  if (RC_BAD(rc)) {
    return rc;
  }
  rc = ambReadAndVerifyHdrInfo(nullptr, pCFileHdl, pDbHdr, pui32CalcCRC);
  pCFileHdl->Release();
  return rc;
}

// The mark is 4 magic bytes followed by the transaction ID in 8 bytes. Without the magic the ID is
// given as 0, so only the return value tells a missing mark from an ID of 0.
bool ambHdrLogMarkIsSet(const AMBX_DB_HDR *pDbHdr, TKUINT64 *pui64LastTransId) {
  const TKBYTE *puc = pDbHdr->ucReserved;
  const bool bSet = memcmp(puc, AMB_HDR_LOG_MARK_MAGIC, 4) == 0;
  if (pui64LastTransId) {
    TKUINT64 ui64 = 0;
    if (bSet) {
      // The lowest byte is stored first, so reading starts from the last one: the bytes 02 01
      // followed by six zeros give 0x0102, whatever the machine's byte order.
      for (int i = 7; i >= 0; i--) {
        ui64 = (ui64 << 8) | puc[4 + i];
      }
    }
    *pui64LastTransId = ui64;
  }
  return bSet;
}

// Clearing wipes the whole mark and ignores the ID. The mark is part of the header, so the
// header's checksum has to be calculated after this call.
void ambHdrSetLogMark(AMBX_DB_HDR *pDbHdr, bool bSet, TKUINT64 ui64LastTransId) {
  TKBYTE *puc = pDbHdr->ucReserved;
  if (!bSet) {
    memset(puc, 0, AMB_HDR_LOG_MARK_SIZE);
    return;
  }
  memcpy(puc, AMB_HDR_LOG_MARK_MAGIC, 4);
  for (int i = 0; i < 8; i++) {
    puc[4 + i] = static_cast<TKBYTE>(ui64LastTransId >> (8 * i));
  }
}
