// Block header, checksum and byte-order conversion.
#include "ambrox/storage/block.h"

#include <string.h>

#include "ambrox/storage/dbhdr.h"

namespace {

// The memcpy reads the value at whatever alignment it has in the image; a cast pointer dereference
// would need aligned fields.
template <typename T> T getField(const void *pv) {
  T value;
  memcpy(&value, pv, sizeof(T));
  return value;
}
template <typename T> void putField(void *pv, T value) {
  memcpy(pv, &value, sizeof(T));
}
void swap16At(TKBYTE *puc) {
  putField<TKUINT16>(puc, __builtin_bswap16(getField<TKUINT16>(puc)));
}
void swap32At(TKBYTE *puc) {
  putField<TKUINT32>(puc, __builtin_bswap32(getField<TKUINT32>(puc)));
}
void swap64At(TKBYTE *puc) {
  putField<TKUINT64>(puc, __builtin_bswap64(getField<TKUINT64>(puc)));
}

// This is 24 by the packed header, so bytes 24 to 27 are the ones the checksum treats as zero.
const TKUINT kCRCOffset = offsetof(AmbBlockHdrTag, ui32BlkCRC);

} // namespace

TKUINT ambBlkHdrSize(const AmbBlockHdrTag *pBlkHdr) {
  const TKBYTE ui8Type = pBlkHdr->ui8BlkType;
  // The encrypted flag is not looked at for types up to BLK_TYPE_LFH, so these keep the 32-byte
  // header whatever their flags say.
  if (ui8Type <= BLK_TYPE_LFH) {
    return AMB_BLK_HDR_SIZE;
  }
  if (pBlkHdr->ui8BlkFlags & BLK_FLAG_ENCRYPTED) {
    return AMB_ENC_BLK_HDR_SIZE;
  }
  return ui8Type == BLK_TYPE_DATA_ONLY ? AMB_BLK_HDR_SIZE : AMB_BTREE_BLK_HDR_SIZE;
}

// Feeds three pieces into one running sum and XOR, so the stored checksum never influences the
// result. For a logical-file header block of 4096 bytes with 1000 available, uiLen is 3096: bytes
// 0 to 23, four zeros, then the 3068 bytes from 28 on. For such blocks uiBytesAvail must leave at
// least the header, or the unsigned length of the last piece wraps; both callers check it first.
TKUINT32 ambCalcBlkChecksum(TKUINT uiBlockSize, const TKBYTE *pucBlk, TKUINT uiBytesAvail) {
  const TKBYTE ui8Type = pucBlk[31];
  TKUINT uiLen = uiBlockSize;
  if (ui8Type <= BLK_TYPE_LFH) {
    uiLen = uiBlockSize - uiBytesAvail;
  }
  static const TKBYTE kZeros[4] = {0, 0, 0, 0};
  TKUINT uiSum = 0;
  TKUINT uiXOR = 0;
  f_calcFastChecksum(pucBlk, kCRCOffset, &uiSum, &uiXOR);
  f_calcFastChecksum(kZeros, 4, &uiSum, &uiXOR);
  return f_calcFastChecksum(pucBlk + kCRCOffset + 4, uiLen - kCRCOffset - 4, &uiSum, &uiXOR);
}

RCODE ambPrepareBlockToWrite(TKUINT uiBlockSize, AmbBlockHdrTag *pBlkHdr) {
  const TKUINT uiHdrSize = ambBlkHdrSize(pBlkHdr);
  const TKUINT uiAvail = pBlkHdr->ui16BlkBytesAvail;
  if (uiAvail > uiBlockSize - uiHdrSize) {
    return DB_ERR_BLOCK_CHECKSUM;
  }
  pBlkHdr->ui32BlkCRC = 0;
  pBlkHdr->ui32BlkCRC =
      ambCalcBlkChecksum(uiBlockSize, reinterpret_cast<const TKBYTE *>(pBlkHdr), uiAvail);
  return 0;
}

RCODE ambPrepareBlockForUse(TKUINT uiBlockSize, AmbBlockHdrTag *pBlkHdr) {
  const TKBYTE *pucBlk = reinterpret_cast<const TKBYTE *>(pBlkHdr);
  const bool bNative = (pBlkHdr->ui8BlkFlags & BLK_FLAG_NATIVE_ORDER) != 0;
  // Swaps a local copy, because the image itself has to stay as stored until its checksum has been
  // taken.
  TKUINT16 ui16Avail = pBlkHdr->ui16BlkBytesAvail;
  if (!bNative) {
    ui16Avail = __builtin_bswap16(ui16Avail);
  }
  const TKUINT uiHdrSize = ambBlkHdrSize(pBlkHdr);
  bool bBad = false;
  TKUINT32 ui32Calc;
  // An out-of-range count could wrap the length in ambCalcBlkChecksum, so just the header is
  // summed here, and bBad alone is enough to refuse the block.
  if (ui16Avail > uiBlockSize - uiHdrSize) {
    bBad = true;
    TKUINT uiSum = 0;
    TKUINT uiXOR = 0;
    static const TKBYTE kZeros[4] = {0, 0, 0, 0};
    f_calcFastChecksum(pucBlk, kCRCOffset, &uiSum, &uiXOR);
    f_calcFastChecksum(kZeros, 4, &uiSum, &uiXOR);
    ui32Calc =
        f_calcFastChecksum(pucBlk + kCRCOffset + 4, uiHdrSize - kCRCOffset - 4, &uiSum, &uiXOR);
  } else {
    ui32Calc = ambCalcBlkChecksum(uiBlockSize, pucBlk, ui16Avail);
  }
  // The conversion comes after the sum because it sets the native-order flag, which changes a
  // summed byte. It comes before the comparison because ui32BlkCRC has to be in native order for
  // that.
  if (!bNative) {
    convertBlk(uiBlockSize, pBlkHdr);
  }
  if (bBad || ui32Calc != pBlkHdr->ui32BlkCRC) {
    return DB_ERR_BLOCK_CHECKSUM;
  }
  return 0;
}

// The caller must test the native-order flag first: a second call would swap the fields back and
// still leave the flag set.
void convertBlkHdr(AmbBlockHdrTag *pBlkHdr) {
  TKBYTE *puc = reinterpret_cast<TKBYTE *>(pBlkHdr);
  swap32At(puc + 0);
  swap32At(puc + 4);
  swap32At(puc + 8);
  swap32At(puc + 12);
  swap64At(puc + 16);
  swap32At(puc + 24);
  swap16At(puc + 28);
  if (pBlkHdr->ui8BlkType > BLK_TYPE_LFH) {
    swap16At(puc + AMB_BT_LF_NUM_OFFSET);
    swap16At(puc + AMB_BT_KEY_CNT_OFFSET);
  }
  pBlkHdr->ui8BlkFlags |= BLK_FLAG_NATIVE_ORDER;
}

// The swaps cover bytes 0 to 39 of the 64-byte record; the rest stays as stored.
void convertLfHdr(TKBYTE *pucLfHdr) {
  swap32At(pucLfHdr + 0);
  swap32At(pucLfHdr + 4);
  swap32At(pucLfHdr + 8);
  swap32At(pucLfHdr + 12);
  swap64At(pucLfHdr + 16);
  swap64At(pucLfHdr + 24);
  swap64At(pucLfHdr + 32);
}

void convertBlk(TKUINT uiBlockSize, AmbBlockHdrTag *pBlkHdr) {
  convertBlkHdr(pBlkHdr);
  if (pBlkHdr->ui8BlkType != BLK_TYPE_LFH) {
    return;
  }
  // Readable only after convertBlkHdr has swapped it. It can still be out of range, since
  // ambPrepareBlockForUse converts blocks that fail its check too, and the test below then skips
  // the records.
  const TKUINT uiAvail = pBlkHdr->ui16BlkBytesAvail;
  if (uiAvail > uiBlockSize - AMB_BLK_HDR_SIZE) {
    return;
  }
  const TKUINT uiUsedEnd = uiBlockSize - uiAvail;
  TKBYTE *puc = reinterpret_cast<TKBYTE *>(pBlkHdr);
  // With 4096-byte blocks and 3936 bytes available the used end is 160, so the records at 32 and
  // 96 are converted. A remainder shorter than a record is left alone.
  for (TKUINT uiPos = AMB_BLK_HDR_SIZE; uiPos + AMB_LF_HDR_SIZE <= uiUsedEnd;
       uiPos += AMB_LF_HDR_SIZE) {
    convertLfHdr(puc + uiPos);
  }
}

RCODE ambCheckBlockEncryption(bool bLimitedMode, IF_BlockEncDefLookup *pLookup,
                              const AmbBlockHdrTag *pBlkHdr) {
  const TKBYTE *puc = reinterpret_cast<const TKBYTE *>(pBlkHdr);
  if (pBlkHdr->ui8BlkType <= BLK_TYPE_LFH || !(pBlkHdr->ui8BlkFlags & BLK_FLAG_ENCRYPTED)) {
    return 0;
  }
  // Limited mode is decided before any lookup, so it refuses even blocks of a deleted logical
  // file.
  if (bLimitedMode) {
    return DB_ERR_DB_NOT_ENCRYPTED;
  }
  if (!pLookup) {
    return 0;
  }
  TKUINT uiEncDefId = 0;
  // A data-only block carries its definition number itself, while a B-tree block names its
  // collection or index and needs the dictionary to find the definition.
  if (pBlkHdr->ui8BlkType == BLK_TYPE_DATA_ONLY) {
    uiEncDefId = getField<TKUINT32>(puc + AMB_DATA_ONLY_ENC_DEF_OFFSET);
  } else {
    const TKUINT uiLfNum = getField<TKUINT16>(puc + AMB_BT_LF_NUM_OFFSET);
    const bool bIndex = (puc[AMB_BT_FLAGS_OFFSET] & AMB_BT_FLAG_INDEX) != 0;
    const RCODE rc = pLookup->getLfEncDefId(uiLfNum, bIndex, &uiEncDefId);
    if (rc == DB_ERR_BAD_INDEX || rc == DB_ERR_BAD_COLLECTION) {
      // The logical file was deleted: its blocks are used as they are.
      return 0;
    }
    if (RC_BAD(rc)) {
      return rc;
    }
  }
  if (!uiEncDefId) {
    return 0;
  }
  const RCODE rc = pLookup->getEncDef(uiEncDefId);
  if (RC_BAD(rc)) {
    return rc;
  }
  // No cipher is built in: a block under a real definition can be neither
  // read nor written.
  return DB_ERR_DB_NOT_ENCRYPTED;
}
