// B-tree block and entry format.
#include "umbo/btree/btformat.h"

RCODE btGetEntryData(const TKBYTE *pucEntry, TKBYTE *pucBuffer, TKUINT uiBufSize, TKUINT *puiLen) {
  const TKBYTE *pucData;
  // The data pointer leads into the entry itself. For a data-only entry the bytes copied below are
  // the 4-byte chain address, not the value.
  TKUINT uiDataLen = btGetEntryDataLength(pucEntry, &pucData, nullptr, nullptr);
  if (uiDataLen > uiBufSize) {
    return TK_ERR_BUFFER_OVERFLOW;
  }
  // With no data, memcpy is skipped, so a null pucBuffer is acceptable for an empty value.
  if (uiDataLen) {
    memcpy(pucBuffer, pucData, uiDataLen);
  }
  if (puiLen) {
    *puiLen = uiDataLen;
  }
  return TK_OK;
}

TKUINT btGetEntrySize(const TKBYTE *pucBlk, TKUINT uiIndex, const TKBYTE **ppucEntry) {
  TKUINT uiType = btBlkType(pucBlk);
  // Other block types have no offset array, so the slot must not be read before this test. uiIndex
  // itself is not checked against the key count.
  if (!btIsTreeType(uiType)) {
    if (ppucEntry) {
      *ppucEntry = nullptr;
    }
    return 0;
  }
  const TKBYTE *pucEntry = btEntryPtr(pucBlk, uiIndex);
  if (ppucEntry) {
    *ppucEntry = pucEntry;
  }
  return btStoredEntrySize(pucEntry, uiType) + 2;
}

RCODE btBuildEntry(TKUINT uiBlkType, TKBYTE ucFlags, const void *pvKey, TKUINT uiKeyLen,
                   const void *pvData, TKUINT uiDataLen, TKUINT uiOverallLen,
                   TKUINT32 ui32ChildAddr, TKUINT32 ui32Count, TKBYTE *pucBuf, TKUINT uiBufSize,
                   TKUINT *puiStoredSize) {
  if (!btIsTreeType(uiBlkType)) {
    return TK_ERR_BTREE_ERROR;
  }
  // A length that its field cannot hold could never be read back.
  if (uiKeyLen > 0xFFFF || uiDataLen > 0xFFFF) {
    return TK_ERR_BUFFER_OVERFLOW;
  }
  TKUINT uiSize;
  if (uiBlkType == BLK_TYPE_BT_LEAF_DATA) {
    // The length bits are derived again from the actual lengths, whatever the caller passed. The
    // two low bits are cleared because btGetCheckedEntry refuses an entry that has them set.
    ucFlags &= static_cast<TKBYTE>(~(BTE_KEY_LEN_16 | BTE_DATA_LEN_16 | BTE_OVERALL_LEN | 0x03));
    if (uiKeyLen >= 256) {
      ucFlags |= BTE_KEY_LEN_16;
    }
    if (uiDataLen >= 256) {
      ucFlags |= BTE_DATA_LEN_16;
    }
    // A data-only entry always carries its overall length, also 0 (an
    // empty value streamed in): without it a reader would take the 4-byte
    // chain address for the value's length.
    if ((ucFlags & BTE_FIRST) && (uiOverallLen || (ucFlags & BTE_DATA_ONLY))) {
      ucFlags |= BTE_OVERALL_LEN;
    }
    // For example, a first piece with a 300-byte key, 10 data bytes and an overall length has a
    // prefix of 1 + 2 + 1 + 4 = 8 and a size of 318.
    uiSize = btLeafDataPrefix(ucFlags) + uiKeyLen + uiDataLen;
  } else {
    uiSize = btKeyLenOffset(uiBlkType) + 2 + uiKeyLen;
  }
  // The size is tested before the first byte is written, so a failed call leaves pucBuf untouched.
  if (uiSize > uiBufSize) {
    return TK_ERR_BUFFER_OVERFLOW;
  }
  TKBYTE *puc = pucBuf;
  if (uiBlkType == BLK_TYPE_BT_LEAF_DATA) {
    *puc++ = ucFlags;
    if (ucFlags & BTE_KEY_LEN_16) {
      btSetU16(puc, uiKeyLen);
      puc += 2;
    } else {
      *puc++ = static_cast<TKBYTE>(uiKeyLen);
    }
    if (ucFlags & BTE_DATA_LEN_16) {
      btSetU16(puc, uiDataLen);
      puc += 2;
    } else {
      *puc++ = static_cast<TKBYTE>(uiDataLen);
    }
    if (ucFlags & BTE_OVERALL_LEN) {
      btSetU32(puc, static_cast<TKUINT32>(uiOverallLen));
      puc += 4;
    }
  } else {
    if (uiBlkType != BLK_TYPE_BT_LEAF) {
      btSetU32(puc, ui32ChildAddr);
      puc += 4;
    }
    if (uiBlkType == BLK_TYPE_BT_NON_LEAF_COUNTS) {
      btSetU32(puc, ui32Count);
      puc += 4;
    }
    // Types 2 to 4 store the key length in 2 bytes even for a short key; they have no flag byte to
    // tell widths apart.
    btSetU16(puc, uiKeyLen);
    puc += 2;
  }
  // End markers are built with an empty key, for which pvKey may be null.
  if (uiKeyLen) {
    memcpy(puc, pvKey, uiKeyLen);
    puc += uiKeyLen;
  }
  if (uiBlkType == BLK_TYPE_BT_LEAF_DATA && uiDataLen) {
    memcpy(puc, pvData, uiDataLen);
  }
  if (puiStoredSize) {
    *puiStoredSize = uiSize;
  }
  return TK_OK;
}

// The header must have passed btCheckBlkHdr, since btGetCheckedEntry reads the slot without
// checking that the array lies inside the block. On damage *puiCount is left unset.
RCODE btCountKeys(const TKBYTE *pucBlk, TKUINT uiBlkSize, TKUINT *puiCount) {
  TKUINT uiKeyCount = btKeyCount(pucBlk);
  if (btBlkType(pucBlk) != BLK_TYPE_BT_NON_LEAF_COUNTS) {
    *puiCount = uiKeyCount;
    return TK_OK;
  }
  TKUINT uiTotal = 0;
  for (TKUINT uiLoop = 0; uiLoop < uiKeyCount; uiLoop++) {
    const TKBYTE *pucEntry;
    RCODE rc = btGetCheckedEntry(pucBlk, uiBlkSize, uiLoop, &pucEntry);
    if (rc != TK_OK) {
      return rc;
    }
    uiTotal += btEntryCount(pucEntry);
  }
  *puiCount = uiTotal;
  return TK_OK;
}

RCODE btCalcNewEntrySize(const TKBYTE *pucBlk, TKUINT uiBlkSize, TKUINT uiKeyLen, TKUINT uiDataLen,
                         TKUINT *puiEntrySize, bool *pbHaveRoom, bool *pbDefragBlk) {
  TKUINT uiSize;
  *pbHaveRoom = false;
  *pbDefragBlk = false;
  switch (btBlkType(pucBlk)) {
  case BLK_TYPE_BT_LEAF:
    // 2 bytes of key length and 2 of slot. The non-leaf types below add 4 for the child address,
    // and type 4 another 4 for the count.
    uiSize = uiKeyLen + 4;
    break;
  case BLK_TYPE_BT_NON_LEAF:
    uiSize = uiKeyLen + 8;
    break;
  case BLK_TYPE_BT_NON_LEAF_COUNTS:
    uiSize = uiKeyLen + 12;
    break;
  case BLK_TYPE_BT_LEAF_DATA:
    // The 9 is flags 1, key length 1, data length 1, overall length 4 and slot 2; each length of
    // 256 or more widens its field by a byte. A 300-byte key with 20 data bytes gives 330.
    uiSize = uiKeyLen + uiDataLen + 9 + (uiKeyLen >= 256 ? 1 : 0) + (uiDataLen >= 256 ? 1 : 0);
    break;
  default:
    *puiEntrySize = 0;
    return TK_ERR_BTREE_ERROR;
  }
  *puiEntrySize = uiSize;
  // Bytes available counts the heap and the holes between entries, while an entry needs contiguous
  // heap. In a 4096-byte block the limit below is 4096 / 20 = 204: an entry of 100 with a heap of
  // 40 is refused when 150 bytes are available, but fits after defragmentation when 300 are.
  TKUINT uiAvail = btBytesAvail(pucBlk);
  if (uiSize <= btHeapSize(pucBlk)) {
    *pbHaveRoom = true;
  } else if (uiSize > uiAvail) {
    // No room, not even after defragmentation.
  } else if (uiAvail < uiBlkSize / 20) {
    // Holes this small are not worth a defragmentation.
  } else {
    *pbHaveRoom = true;
    *pbDefragBlk = true;
  }
  return TK_OK;
}

RCODE btCalcOptimalDataLength(TKUINT uiBlkType, TKUINT uiKeyLen, TKUINT uiDataLen, TKUINT uiSpace,
                              TKUINT *puiPieceLen) {
  *puiPieceLen = 0;
  switch (uiBlkType) {
  case BLK_TYPE_BT_LEAF:
  case BLK_TYPE_BT_NON_LEAF:
  case BLK_TYPE_BT_NON_LEAF_COUNTS:
    return TK_OK;
  case BLK_TYPE_BT_LEAF_DATA:
    break;
  default:
    return TK_ERR_BTREE_ERROR;
  }
  // The same sum as in btCalcNewEntrySize but without the data length field: flags 1, key length 1
  // or 2, overall length 4, slot 2.
  TKUINT uiOverhead = uiKeyLen + (uiKeyLen >= 256 ? 9 : 8);
  // Nothing would be left for the data length field, and the subtraction below would wrap around.
  // The piece length stays 0, which is not an error.
  if (uiSpace <= uiOverhead) {
    return TK_OK;
  }
  TKUINT uiRoom = uiSpace - uiOverhead;
  // The data length field comes out of the room: 256 bytes still hold a 1-byte length and 255 data
  // bytes, beyond that the field takes 2. A 10-byte key in a space of 300 leaves 282 and gives a
  // piece of 280.
  TKUINT uiPiece = uiRoom > 256 ? uiRoom - 2 : uiRoom - 1;
  *puiPieceLen = uiPiece < uiDataLen ? uiPiece : uiDataLen;
  return TK_OK;
}

RCODE btCheckBlkHdr(const TKBYTE *pucBlk, TKUINT uiBlkSize) {
  if (!btIsTreeType(btBlkType(pucBlk)) || btLevel(pucBlk) >= BT_MAX_LEVELS) {
    return TK_ERR_BTREE_ERROR;
  }
  TKUINT uiArrayEnd = btArrayStart(pucBlk) + 2 * btKeyCount(pucBlk);
  // The first test must come first: it keeps uiBlkSize - uiArrayEnd from wrapping around in the
  // second.
  if (uiArrayEnd > uiBlkSize || btHeapSize(pucBlk) > uiBlkSize - uiArrayEnd) {
    return TK_ERR_BTREE_ERROR;
  }
  // Leaves mark their ends with a level of 0 only.
  if (btIsLeafType(btBlkType(pucBlk)) != (btLevel(pucBlk) == 0)) {
    return TK_ERR_BTREE_ERROR;
  }
  return TK_OK;
}

RCODE btCheckDataOnlyBlk(const TKBYTE *pucBlk, TKUINT uiBlkSize, bool bFirst, TKUINT *puiValueBytes,
                         TKUINT *puiDataOffset) {
  if (btBlkType(pucBlk) != BLK_TYPE_DATA_ONLY) {
    return TK_ERR_BTREE_ERROR;
  }
  TKUINT uiHdr = btDataOnlyHdrSize(pucBlk);
  TKUINT uiAvail = btBytesAvail(pucBlk);
  if (uiHdr > uiBlkSize || uiAvail > uiBlkSize - uiHdr) {
    return TK_ERR_BTREE_ERROR;
  }
  // The used bytes follow the header directly and the free ones lie at the end of the block, so
  // this is the used length.
  TKUINT uiBody = uiBlkSize - uiHdr - uiAvail;
  TKUINT uiStart = uiHdr;
  if (bFirst) {
    // A chain's first block starts with a 2-byte key length and the key. Testing for 2 bytes first
    // keeps uiBody - 2 from wrapping around.
    if (uiBody < 2 || btGetU16(pucBlk + uiHdr) > uiBody - 2) {
      return TK_ERR_BTREE_ERROR;
    }
    // With 4096-byte blocks, a 32-byte header and 1000 bytes available the body is 3064; a 10-byte
    // key makes the prefix 12, leaving 3052 value bytes from offset 44.
    TKUINT uiPrefix = 2 + btGetU16(pucBlk + uiHdr);
    uiBody -= uiPrefix;
    uiStart += uiPrefix;
  }
  if (puiValueBytes) {
    *puiValueBytes = uiBody;
  }
  if (puiDataOffset) {
    *puiDataOffset = uiStart;
  }
  return TK_OK;
}

// ---- Changing a block image ----

namespace {

void setKeyCount(TKBYTE *pucBlk, TKUINT uiCount) {
  btSetU16(pucBlk + BT_KEY_COUNT_OFFSET, uiCount);
}
void setHeap(TKBYTE *pucBlk, TKUINT uiHeap) {
  btSetU16(pucBlk + BT_HEAP_SIZE_OFFSET, uiHeap);
}
void setAvail(TKBYTE *pucBlk, TKUINT uiAvail) {
  btSetU16(pucBlk + BLK_BYTES_AVAIL_OFFSET, uiAvail);
}

// Offset of a type-5 entry's data-length field and its width.
TKUINT dataLenField(const TKBYTE *pucEntry, TKUINT *puiWidth) {
  // The data length follows the flag byte and the key length, so its place depends on the key
  // length's width: offset 2 or 3.
  TKUINT uiPos = 1 + ((pucEntry[0] & BTE_KEY_LEN_16) ? 2 : 1);
  *puiWidth = (pucEntry[0] & BTE_DATA_LEN_16) ? 2 : 1;
  return uiPos;
}

} // namespace

RCODE btCheckEntries(const TKBYTE *pucBlk, TKUINT uiBlkSize) {
  RCODE rc = btCheckBlkHdr(pucBlk, uiBlkSize);
  // The key count is used only once the header has passed; the first failure ends the loop and is
  // returned.
  for (TKUINT uiLoop = 0; rc == TK_OK && uiLoop < btKeyCount(pucBlk); uiLoop++) {
    const TKBYTE *pucEntry;
    rc = btGetCheckedEntry(pucBlk, uiBlkSize, uiLoop, &pucEntry);
  }
  return rc;
}

bool btIsEndMarker(const TKBYTE *pucEntry, TKUINT uiBlkType) {
  if (btEntryKeyLength(pucEntry, uiBlkType, nullptr)) {
    return false;
  }
  // In a leaf with data, an empty key that carries data is an ordinary entry. For non-leaf types
  // the child address plays no part.
  return uiBlkType != BLK_TYPE_BT_LEAF_DATA ||
         !btGetEntryDataLength(pucEntry, nullptr, nullptr, nullptr);
}

void btPackImage(TKBYTE *pucBlk, TKBYTE *pucCopy, TKUINT uiBlkSize) {
  // Entries are written from the block's end downwards and may land on others not yet moved, so
  // slots and entries are read from the copy.
  memcpy(pucCopy, pucBlk, uiBlkSize);
  TKUINT uiArrayStart = btArrayStart(pucBlk);
  TKUINT uiKeyCount = btKeyCount(pucBlk);
  TKUINT uiType = btBlkType(pucBlk);
  TKUINT uiPos = uiBlkSize;
  for (TKUINT uiLoop = 0; uiLoop < uiKeyCount; uiLoop++) {
    const TKBYTE *pucEntry = btEntryPtr(pucCopy, uiLoop);
    TKUINT uiSize = btStoredEntrySize(pucEntry, uiType);
    // In a 4096-byte block, entries of 50 and 30 bytes go to offsets 4046 and 4016. With the array
    // ending at 44, the heap is then 3972.
    uiPos -= uiSize;
    memcpy(pucBlk + uiPos, pucEntry, uiSize);
    btSetU16(pucBlk + uiArrayStart + 2 * uiLoop, uiPos);
  }
  TKUINT uiHeap = uiPos - (uiArrayStart + 2 * uiKeyCount);
  memset(pucBlk + uiArrayStart + 2 * uiKeyCount, 0, uiHeap);
  setHeap(pucBlk, uiHeap);
  setAvail(pucBlk, uiHeap);
}

RCODE btImgInsert(TKBYTE *pucBlk, TKUINT uiBlkSize, TKUINT uiIndex, const TKBYTE *pucEntry,
                  TKUINT uiSize, TKBYTE *pucCopy) {
  TKUINT uiArrayStart = btArrayStart(pucBlk);
  TKUINT uiKeyCount = btKeyCount(pucBlk);
  // An index equal to the key count appends. Both tests run before anything changes.
  if (uiIndex > uiKeyCount || btBytesAvail(pucBlk) < uiSize + 2) {
    return TK_ERR_BTREE_ERROR;
  }
  if (btHeapSize(pucBlk) < uiSize + 2) {
    // Packing rewrites both pucBlk and pucCopy before the new entry is copied, so pucEntry must
    // lie in neither.
    btPackImage(pucBlk, pucCopy, uiBlkSize);
    // Packing recomputes the heap from the entries themselves, which may yield less than the
    // stored bytes available promised. The block stays packed on this failure.
    if (btHeapSize(pucBlk) < uiSize + 2) {
      return TK_ERR_BTREE_ERROR;
    }
  }
  // Read only now, because packing may have changed the heap size.
  TKUINT uiHeap = btHeapSize(pucBlk);
  // The lowest entry starts where the heap ends. With the array at 40, 3 keys and a heap of 100
  // that is 146, so a 20-byte entry goes to 126; afterwards the array ends at 48 and the heap is
  // 78, again meeting at 126.
  TKUINT uiLowest = uiArrayStart + 2 * uiKeyCount + uiHeap;
  TKUINT uiOffset = uiLowest - uiSize;
  memcpy(pucBlk + uiOffset, pucEntry, uiSize);
  TKBYTE *pucSlot = pucBlk + uiArrayStart + 2 * uiIndex;
  // The slots move up by one and overlap themselves, hence memmove. The last one moves into the
  // heap's first 2 bytes, which the room test included.
  memmove(pucSlot + 2, pucSlot, 2 * (uiKeyCount - uiIndex));
  btSetU16(pucSlot, uiOffset);
  setKeyCount(pucBlk, uiKeyCount + 1);
  setHeap(pucBlk, uiHeap - uiSize - 2);
  setAvail(pucBlk, btBytesAvail(pucBlk) - uiSize - 2);
  return TK_OK;
}

RCODE btImgReplace(TKBYTE *pucBlk, TKUINT uiBlkSize, TKUINT uiIndex, const TKBYTE *pucEntry,
                   TKUINT uiSize) {
  const TKBYTE *pucOld;
  RCODE rc = btGetCheckedEntry(pucBlk, uiBlkSize, uiIndex, &pucOld);
  if (rc != TK_OK) {
    return rc;
  }
  TKUINT uiOffset = static_cast<TKUINT>(pucOld - pucBlk);
  TKUINT uiOldSize = btStoredEntrySize(pucOld, btBlkType(pucBlk));
  // A larger entry would run into its neighbour. To grow an entry, remove it and insert the new
  // one.
  if (uiSize > uiOldSize) {
    return TK_ERR_BTREE_ERROR;
  }
  memcpy(pucBlk + uiOffset, pucEntry, uiSize);
  // What the entry no longer uses becomes a hole; the heap stays.
  setAvail(pucBlk, btBytesAvail(pucBlk) + uiOldSize - uiSize);
  return TK_OK;
}

RCODE btImgRemoveRange(TKBYTE *pucBlk, TKUINT uiBlkSize, TKUINT uiFirst, TKUINT uiLast) {
  RCODE rc;
  TKUINT uiKeyCount = btKeyCount(pucBlk);
  if (!uiKeyCount || uiFirst > uiLast || uiLast >= uiKeyCount) {
    return TK_ERR_BTREE_ERROR;
  }
  TKUINT uiArrayStart = btArrayStart(pucBlk);
  TKUINT uiFreed = 0;
  // All entries of the range are checked and summed before the image changes, so a damaged one
  // leaves the block as it was.
  for (TKUINT uiLoop = uiFirst; uiLoop <= uiLast; uiLoop++) {
    const TKBYTE *pucEntry;
    if ((rc = btGetCheckedEntry(pucBlk, uiBlkSize, uiLoop, &pucEntry)) != TK_OK) {
      return rc;
    }
    uiFreed += btStoredEntrySize(pucEntry, btBlkType(pucBlk)) + 2;
  }
  TKUINT uiRemoved = uiLast - uiFirst + 1;
  TKBYTE *pucSlot = pucBlk + uiArrayStart + 2 * uiFirst;
  // Only slots move; the remaining entries keep their offsets. Removing 3..5 of 10 moves slots 6
  // to 9, which is 2 * (10 - 5 - 1) = 8 bytes.
  memmove(pucSlot, pucSlot + 2 * uiRemoved, 2 * (uiKeyCount - uiLast - 1));
  uiKeyCount -= uiRemoved;
  setKeyCount(pucBlk, uiKeyCount);
  setAvail(pucBlk, btBytesAvail(pucBlk) + uiFreed);
  // Slot order says nothing about where entries lie, so all remaining offsets are searched. Freed
  // bytes above the lowest one stay holes, counted in bytes available but not in the heap.
  TKUINT uiLowest = uiBlkSize;
  for (TKUINT uiLoop = 0; uiLoop < uiKeyCount; uiLoop++) {
    TKUINT uiOffset = btEntryOffset(pucBlk, uiLoop);
    if (uiOffset < uiLowest) {
      uiLowest = uiOffset;
    }
  }
  setHeap(pucBlk, uiLowest - (uiArrayStart + 2 * uiKeyCount));
  return TK_OK;
}

RCODE btCombineEntries(const TKBYTE *pucSrcBlk, TKUINT uiSrcIndex, const TKBYTE *pucDstBlk,
                       TKUINT uiDstIndex, TKUINT uiBlkSize, bool bSrcFirst, TKBYTE *pucData,
                       TKUINT uiDataBufSize, TKBYTE *pucEntryBuf, TKUINT uiEntryBufSize,
                       bool *pbCombined, TKUINT *puiCombinedSize) {
  RCODE rc;
  *pbCombined = false;
  if (btBlkType(pucSrcBlk) != BLK_TYPE_BT_LEAF_DATA ||
      btBlkType(pucDstBlk) != BLK_TYPE_BT_LEAF_DATA || !btKeyCount(pucDstBlk)) {
    return TK_OK;
  }
  if (!btKeyCount(pucSrcBlk)) {
    return TK_ERR_BTREE_ERROR;
  }
  const TKBYTE *pucSrc;
  const TKBYTE *pucDst;
  if ((rc = btGetCheckedEntry(pucSrcBlk, uiBlkSize, uiSrcIndex, &pucSrc)) != TK_OK ||
      (rc = btGetCheckedEntry(pucDstBlk, uiBlkSize, uiDstIndex, &pucDst)) != TK_OK) {
    return rc;
  }
  const TKBYTE *pucSrcKey;
  const TKBYTE *pucDstKey;
  TKUINT uiSrcKeyLen = btEntryKeyLength(pucSrc, BLK_TYPE_BT_LEAF_DATA, &pucSrcKey);
  TKUINT uiDstKeyLen = btEntryKeyLength(pucDst, BLK_TYPE_BT_LEAF_DATA, &pucDstKey);
  // An empty key may be an end marker and is never joined. Data-only entries hold a chain address,
  // which cannot be concatenated with value bytes.
  if (!uiSrcKeyLen || uiSrcKeyLen != uiDstKeyLen || memcmp(pucSrcKey, pucDstKey, uiSrcKeyLen) ||
      ((pucSrc[0] | pucDst[0]) & BTE_DATA_ONLY)) {
    return TK_OK;
  }
  const TKBYTE *pucSrcData;
  const TKBYTE *pucDstData;
  TKUINT uiSrcOA;
  TKUINT uiDstOA;
  TKUINT uiSrcLen = btGetEntryDataLength(pucSrc, &pucSrcData, &uiSrcOA, nullptr);
  TKUINT uiDstLen = btGetEntryDataLength(pucDst, &pucDstData, &uiDstOA, nullptr);
  TKUINT uiSum = uiSrcLen + uiDstLen;
  if (uiSum > uiDataBufSize) {
    return TK_ERR_BTREE_ERROR;
  }
  // An overall length matters only while pieces are still missing. Pieces of 100 and 200 bytes
  // with an overall length of 1000 keep it; with 300 the joined entry is the whole value, and the
  // 0 makes btBuildEntry leave the field out.
  TKUINT uiOA = 0;
  if ((pucSrc[0] & BTE_OVERALL_LEN) && uiSrcOA > uiSum) {
    uiOA = uiSrcOA;
  } else if ((pucDst[0] & BTE_OVERALL_LEN) && uiDstOA > uiSum) {
    uiOA = uiDstOA;
  }
  // btBuildEntry takes the data as one run, so both pieces are gathered in pucData first.
  if (bSrcFirst) {
    memcpy(pucData, pucSrcData, uiSrcLen);
    memcpy(pucData + uiSrcLen, pucDstData, uiDstLen);
  } else {
    memcpy(pucData, pucDstData, uiDstLen);
    memcpy(pucData + uiDstLen, pucSrcData, uiSrcLen);
  }
  // Joining a first piece with a last piece gives an entry with both flags, a complete value.
  // btBuildEntry sets the length flags anew for the joined size.
  TKBYTE ucFlags = static_cast<TKBYTE>((pucSrc[0] | pucDst[0]) & (BTE_FIRST | BTE_LAST));
  if ((rc = btBuildEntry(BLK_TYPE_BT_LEAF_DATA, ucFlags, pucSrcKey, uiSrcKeyLen, pucData, uiSum,
                         uiOA, 0, 0, pucEntryBuf, uiEntryBufSize, puiCombinedSize)) != TK_OK) {
    return rc;
  }
  *pbCombined = true;
  return TK_OK;
}

// Readers take the width from the flag, so a 2-byte field may hold a length below 256, while a
// 1-byte field holds at most 255. The stored size shrinks with the length, but the block's bytes
// available is not adjusted here.
void btSetEntryDataLength(TKBYTE *pucEntry, TKUINT uiDataLen) {
  TKUINT uiWidth;
  TKUINT uiPos = dataLenField(pucEntry, &uiWidth);
  if (uiWidth == 2) {
    btSetU16(pucEntry + uiPos, uiDataLen);
  } else {
    pucEntry[uiPos] = static_cast<TKBYTE>(uiDataLen);
  }
}

void btSetEntryOverallLength(TKBYTE *pucEntry, TKUINT32 ui32OverallLen) {
  if (!(pucEntry[0] & BTE_OVERALL_LEN)) {
    return;
  }
  TKUINT uiWidth;
  // The overall length directly follows the data length: offset 3 when both lengths are 1 byte
  // wide, 5 when both take 2.
  TKUINT uiPos = dataLenField(pucEntry, &uiWidth) + uiWidth;
  btSetU32(pucEntry + uiPos, ui32OverallLen);
}
