// B-tree block and entry format, shared by the toolkit B-tree and the
// database B-tree: block types and header sizes, the 8-byte B-tree header
// after the block header, the entry offset array, the four entry layouts,
// end markers, data-only blocks, key order and the room arithmetic that
// decides whether an entry fits. Beside the format stand the names both
// trees use in their interfaces: search modes, update steps, the check's
// report with its finding codes and messages, and the deletion progress
// receiver.
//
// Every function works on a block image already in memory that the caller
// owns or holds; none keeps state and all may be called from any thread.
// Numbers inside an image are in the machine's order, which on every
// machine this system builds for is little-endian; the accessors read and
// write little-endian bytes and never assume alignment.
//
// A block image may have been damaged or crafted: the checked helpers
// (btCheckBlkHdr, btGetCheckedEntry, btCheckDataOnlyBlk) refuse every number
// that would lead outside the image with TK_ERR_BTREE_ERROR. The unchecked
// helpers trust their entry and are used only on entries those checks have
// passed or on entries just built.
#ifndef UMBO_BTREE_BTFORMAT_H
#define UMBO_BTREE_BTFORMAT_H

#include <string.h>

#include "umbo/base/base.h"
#include "umbo/base/walkguard.h"

// Stored blocks hold their numbers in the writer's order and the accessors
// below read little-endian bytes: a port to a big-endian machine has to
// choose how blocks are converted before this assertion can go.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "B-tree blocks are read and written in little-endian order");

// ---- Block types (header byte 31) ----
inline constexpr TKBYTE BLK_TYPE_FREE = 0;
inline constexpr TKBYTE BLK_TYPE_LFH = 1; // database logical-file header block
inline constexpr TKBYTE BLK_TYPE_BT_LEAF = 2;
inline constexpr TKBYTE BLK_TYPE_BT_NON_LEAF = 3;
inline constexpr TKBYTE BLK_TYPE_BT_NON_LEAF_COUNTS = 4;
inline constexpr TKBYTE BLK_TYPE_BT_LEAF_DATA = 5;
inline constexpr TKBYTE BLK_TYPE_DATA_ONLY = 6;

// Block flag (header byte 30): the headers are 48 bytes long.
inline constexpr TKBYTE BLK_FLAG_ENCRYPTED = 0x04;

// Header lengths: the block header; the block header with the B-tree
// header; either of them when BLK_FLAG_ENCRYPTED is set.
inline constexpr TKUINT AMB_BLK_HDR_SIZE = 32;
inline constexpr TKUINT AMB_BTREE_BLK_HDR_SIZE = 40;
inline constexpr TKUINT AMB_ENC_BLK_HDR_SIZE = 48;

// Entry flags of a leaf with data (type 5).
inline constexpr TKBYTE BTE_KEY_LEN_16 = 0x80;  // key length is 2 bytes (k >= 256)
inline constexpr TKBYTE BTE_DATA_LEN_16 = 0x40; // data length is 2 bytes
inline constexpr TKBYTE BTE_OVERALL_LEN = 0x20; // a u32 overall length follows the lengths
inline constexpr TKBYTE BTE_DATA_ONLY = 0x10;   // data = u32 address of a data-only chain
inline constexpr TKBYTE BTE_FIRST = 0x08;       // first piece of a value
inline constexpr TKBYTE BTE_LAST = 0x04;        // last piece of a value

// B-tree flags (header byte 37).
inline constexpr TKBYTE BT_FLAG_ROOT = 0x01;
inline constexpr TKBYTE BT_FLAG_INDEX = 0x02; // database trees of an index

// B-tree header fields after the 32-byte block header.
inline constexpr TKUINT BT_LF_NUM_OFFSET = 32;    // u16
inline constexpr TKUINT BT_KEY_COUNT_OFFSET = 34; // u16
inline constexpr TKUINT BT_LEVEL_OFFSET = 36;     // u8
inline constexpr TKUINT BT_FLAGS_OFFSET = 37;     // u8
inline constexpr TKUINT BT_HEAP_SIZE_OFFSET = 38; // u16

// Block header fields the B-trees read.
inline constexpr TKUINT BLK_ADDR_OFFSET = 0;
inline constexpr TKUINT BLK_PREV_OFFSET = 4;
inline constexpr TKUINT BLK_NEXT_OFFSET = 8;
inline constexpr TKUINT BLK_TRANS_ID_OFFSET = 16;
inline constexpr TKUINT BLK_BYTES_AVAIL_OFFSET = 28;
inline constexpr TKUINT BLK_FLAGS_OFFSET = 30;
inline constexpr TKUINT BLK_TYPE_OFFSET = 31;

// A search path has this many levels; a block's level indexes it.
inline constexpr TKUINT BT_MAX_LEVELS = 8;
// Longest key.
inline constexpr TKUINT BT_MAX_KEY_SIZE = 1024;

// ---- Search modes ----
inline constexpr TKUINT MATCH_INCL = 0x10;   // the first key at or after the search key
inline constexpr TKUINT MATCH_EXCL = 0x20;   // the first key after the search key
inline constexpr TKUINT MATCH_EXACT = 0x40;  // the key itself (TK_ERR_NOT_FOUND when absent)
inline constexpr TKUINT MATCH_FIRST = 0x100; // the first key; the search key is ignored
inline constexpr TKUINT MATCH_LAST = 0x200;  // the last key; the search key is ignored

// ---- The change an update applies at one level ----
enum F_ELM_UPD_ACTION {
  UPD_INSERT_DATA_ONLY = 0,  // a leaf entry whose value lives in a data-only chain
  UPD_INSERT = 1,            // a new entry before the path's entry
  UPD_REPLACE_DATA_ONLY = 2, // the path's entry becomes a data-only entry
  UPD_REPLACE = 3,           // the path's entry gets a new value (non-leaf: key, child, count)
  UPD_REMOVE = 4,            // the path's entry goes
  UPD_INVALID = 5,           // never valid (TK_ERR_BTREE_ERROR)
  UPD_LEVEL_DONE = 6         // the level is finished: look for pending work
};

// ---- The check's report ----
struct BTREE_LEVEL_STATS {
  TKUINT64 ui64KeyCount;      // entries
  TKUINT64 ui64FirstKeyCount; // entries that start a value
  TKUINT64 ui64BlkCount;      // blocks
  TKUINT64 ui64BytesUsed;     // block size - bytes available, summed
  TKUINT64 ui64DOBlkCount;    // data-only blocks
  TKUINT64 ui64DOBytesUsed;   // their block size - bytes available
};
struct BTREE_ERR_STRUCT {
  TKUINT64 ui64BlkAddr;      // where the finding was made
  TKUINT64 ui64BlockSize;    // B
  TKUINT64 ui64NumBlocks;    // blocks visited
  TKUINT64 ui64AvgFreeSpace; // running average of bytes available
  TKUINT64 ui64NumLevels;    // the root level counts as 1
  TKUINT64 ui64NumKeys;
  TKUINT64 ui64FreeSpace;                      // bytes available summed
  BTREE_LEVEL_STATS LevelStats[BT_MAX_LEVELS]; // the root first
  char szMsg[64];
  TKUINT32 ui32Type; // finding code, 0 = none
};
// Finding codes of BTREE_ERR_STRUCT, each with its message (formatted by
// f_snprintf; "%ul" prints the number followed by the letter l).
inline constexpr TKUINT32 BT_CHECK_KEY_ORDER = 2;
inline constexpr const char *BT_CHECK_MSG_KEY_ORDER = "Key Number %ul"; // entry index
inline constexpr TKUINT32 BT_CHECK_END_MARKER = 4;
inline constexpr const char *BT_CHECK_MSG_END_MARKER = "Invalid Infinity Marker %ul";
inline constexpr TKUINT32 BT_CHECK_READ_FAILED = 6;
inline constexpr const char *BT_CHECK_MSG_READ_FAILED = "Failed to get block at %X";
inline constexpr TKUINT32 BT_CHECK_NO_OVERALL_LEN = 7;
inline constexpr const char *BT_CHECK_MSG_NO_OVERALL_LEN = "OverallDataLength field is missing";
inline constexpr TKUINT32 BT_CHECK_DO_BLK_TYPE = 8;
inline constexpr TKUINT32 BT_CHECK_DO_CHAIN_LEN = 9;
// Codes 8 and 9, with the address of the chain's first block.
inline constexpr const char *BT_CHECK_MSG_DO_CHAIN = "Corrupt DO chain starting at %X";
inline constexpr TKUINT32 BT_CHECK_COUNTS = 10;
// Stored count, counted count.
inline constexpr const char *BT_CHECK_MSG_COUNTS = "Counts do not match.  Expected %d, got %d";
// Numbers in a block lead outside it.
inline constexpr TKUINT32 BT_CHECK_BLOCK_DAMAGE = 11;
inline constexpr const char *BT_CHECK_MSG_BLOCK_DAMAGE = "Corrupt block at %X";
inline constexpr TKUINT32 BT_CHECK_DO_ADDR = 999;
inline constexpr const char *BT_CHECK_MSG_DO_ADDR = "getEntryData couldn't get the DO blk addr.";

// A caller's receiver of deletion progress (B-tree deletion, and the
// database handle's setDeleteStatusObject). The system supplies none.
// reportDelete gets the blocks freed so far and the block size; a status
// other than 0 stops the deletion with that status (blocks already freed
// stay freed).
class IF_DeleteStatus : public F_Object {
public:
  // Slot 5.
  virtual RCODE reportDelete(TKUINT uiBlocksDeleted, TKUINT uiBlockSize) = 0;
};

// ---- Walks along block links ----

// The guard of a walk along block addresses (umbo/base/walkguard.h).
using F_BtChainGuard = F_WalkGuard<TKUINT32>;

// ---- Little-endian access that never assumes alignment ----
inline TKUINT16 btGetU16(const TKBYTE *puc) {
  return static_cast<TKUINT16>(puc[0] | (puc[1] << 8));
}
inline TKUINT32 btGetU32(const TKBYTE *puc) {
  return static_cast<TKUINT32>(puc[0]) | (static_cast<TKUINT32>(puc[1]) << 8) |
         (static_cast<TKUINT32>(puc[2]) << 16) | (static_cast<TKUINT32>(puc[3]) << 24);
}
inline TKUINT64 btGetU64(const TKBYTE *puc) {
  return static_cast<TKUINT64>(btGetU32(puc)) | (static_cast<TKUINT64>(btGetU32(puc + 4)) << 32);
}
inline void btSetU16(TKBYTE *puc, TKUINT uiValue) {
  puc[0] = static_cast<TKBYTE>(uiValue);
  puc[1] = static_cast<TKBYTE>(uiValue >> 8);
}
inline void btSetU32(TKBYTE *puc, TKUINT32 ui32Value) {
  for (TKUINT uiLoop = 0; uiLoop < 4; uiLoop++) {
    puc[uiLoop] = static_cast<TKBYTE>(ui32Value >> (8 * uiLoop));
  }
}
inline void btSetU64(TKBYTE *puc, TKUINT64 ui64Value) {
  btSetU32(puc, static_cast<TKUINT32>(ui64Value));
  btSetU32(puc + 4, static_cast<TKUINT32>(ui64Value >> 32));
}

// ---- Header fields of a block image ----
inline TKUINT32 btBlkAddr(const TKBYTE *pucBlk) {
  return btGetU32(pucBlk + BLK_ADDR_OFFSET);
}
inline TKBYTE btBlkType(const TKBYTE *pucBlk) {
  return pucBlk[BLK_TYPE_OFFSET];
}
inline bool btIsEncrypted(const TKBYTE *pucBlk) {
  return (pucBlk[BLK_FLAGS_OFFSET] & BLK_FLAG_ENCRYPTED) != 0;
}
inline TKUINT32 btPrevBlk(const TKBYTE *pucBlk) {
  return btGetU32(pucBlk + BLK_PREV_OFFSET);
}
inline TKUINT32 btNextBlk(const TKBYTE *pucBlk) {
  return btGetU32(pucBlk + BLK_NEXT_OFFSET);
}
inline TKUINT64 btBlkTransId(const TKBYTE *pucBlk) {
  return btGetU64(pucBlk + BLK_TRANS_ID_OFFSET);
}
inline TKUINT btBytesAvail(const TKBYTE *pucBlk) {
  return btGetU16(pucBlk + BLK_BYTES_AVAIL_OFFSET);
}
inline TKUINT btLfNum(const TKBYTE *pucBlk) {
  return btGetU16(pucBlk + BT_LF_NUM_OFFSET);
}
inline TKUINT btKeyCount(const TKBYTE *pucBlk) {
  return btGetU16(pucBlk + BT_KEY_COUNT_OFFSET);
}
inline TKUINT btLevel(const TKBYTE *pucBlk) {
  return pucBlk[BT_LEVEL_OFFSET];
}
inline TKBYTE btTreeFlags(const TKBYTE *pucBlk) {
  return pucBlk[BT_FLAGS_OFFSET];
}
inline TKUINT btHeapSize(const TKBYTE *pucBlk) {
  return btGetU16(pucBlk + BT_HEAP_SIZE_OFFSET);
}
// Array start A: 40, or 48 for an encrypted block.
inline TKUINT btArrayStart(const TKBYTE *pucBlk) {
  return btIsEncrypted(pucBlk) ? AMB_ENC_BLK_HDR_SIZE : AMB_BTREE_BLK_HDR_SIZE;
}
// Header length of a data-only block: 32, or 48 encrypted.
inline TKUINT btDataOnlyHdrSize(const TKBYTE *pucBlk) {
  return btIsEncrypted(pucBlk) ? AMB_ENC_BLK_HDR_SIZE : AMB_BLK_HDR_SIZE;
}
inline bool btIsLeafType(TKUINT uiType) {
  return uiType == BLK_TYPE_BT_LEAF || uiType == BLK_TYPE_BT_LEAF_DATA;
}
inline bool btIsTreeType(TKUINT uiType) {
  return uiType >= BLK_TYPE_BT_LEAF && uiType <= BLK_TYPE_BT_LEAF_DATA;
}
// Offset of entry i (unchecked: the caller knows i < key count and the
// array inside the block).
inline TKUINT btEntryOffset(const TKBYTE *pucBlk, TKUINT uiIndex) {
  return btGetU16(pucBlk + btArrayStart(pucBlk) + 2 * uiIndex);
}
inline const TKBYTE *btEntryPtr(const TKBYTE *pucBlk, TKUINT uiIndex) {
  return pucBlk + btEntryOffset(pucBlk, uiIndex);
}
// Child address of a non-leaf entry (types 3 and 4), count of a type-4 one.
inline TKUINT32 btChildBlkAddr(const TKBYTE *pucEntry) {
  return btGetU32(pucEntry);
}
inline TKUINT32 btEntryCount(const TKBYTE *pucEntry) {
  return btGetU32(pucEntry + 4);
}

// ---- Entries (unchecked) ----
// Inline: every key comparison of a search reads them.

// Fixed part of a type-5 entry before its key: flags, lengths, overall
// length.
inline TKUINT btLeafDataPrefix(TKBYTE ucFlags) {
  return 1 + ((ucFlags & BTE_KEY_LEN_16) ? 2 : 1) + ((ucFlags & BTE_DATA_LEN_16) ? 2 : 1) +
         ((ucFlags & BTE_OVERALL_LEN) ? 4 : 0);
}

// Bytes before the key length field of types 2 to 4.
inline TKUINT btKeyLenOffset(TKUINT uiBlkType) {
  switch (uiBlkType) {
  case BLK_TYPE_BT_NON_LEAF:
    return 4;
  case BLK_TYPE_BT_NON_LEAF_COUNTS:
    return 8;
  default:
    return 0;
  }
}

// Key length of an entry and, when ppucKey is not null, its key; 0 and a null
// key for a block type other than 2 to 5.
inline TKUINT btEntryKeyLength(const TKBYTE *pucEntry, TKUINT uiBlkType, const TKBYTE **ppucKey) {
  TKUINT uiKeyLen = 0;
  const TKBYTE *pucKey = nullptr;
  switch (uiBlkType) {
  case BLK_TYPE_BT_LEAF:
  case BLK_TYPE_BT_NON_LEAF:
  case BLK_TYPE_BT_NON_LEAF_COUNTS: {
    TKUINT uiOff = btKeyLenOffset(uiBlkType);
    uiKeyLen = btGetU16(pucEntry + uiOff);
    pucKey = pucEntry + uiOff + 2;
    break;
  }
  case BLK_TYPE_BT_LEAF_DATA: {
    TKBYTE ucFlags = pucEntry[0];
    uiKeyLen = (ucFlags & BTE_KEY_LEN_16) ? btGetU16(pucEntry + 1) : pucEntry[1];
    pucKey = pucEntry + btLeafDataPrefix(ucFlags);
    break;
  }
  default:
    break;
  }
  if (ppucKey) {
    *ppucKey = pucKey;
  }
  return uiKeyLen;
}

// Data length of a type-5 entry. *ppucData (may be null) gets the data,
// *puiOverallLen (may be null) the u32 overall length when BTE_OVERALL_LEN is
// set, else this entry's data length, *pbDataOnly (may be null) whether the
// value lives in data-only blocks.
inline TKUINT btGetEntryDataLength(const TKBYTE *pucEntry, const TKBYTE **ppucData,
                                   TKUINT *puiOverallLen, bool *pbDataOnly) {
  TKBYTE ucFlags = pucEntry[0];
  const TKBYTE *puc = pucEntry + 1;
  TKUINT uiKeyLen;
  if (ucFlags & BTE_KEY_LEN_16) {
    uiKeyLen = btGetU16(puc);
    puc += 2;
  } else {
    uiKeyLen = *puc++;
  }
  TKUINT uiDataLen;
  if (ucFlags & BTE_DATA_LEN_16) {
    uiDataLen = btGetU16(puc);
    puc += 2;
  } else {
    uiDataLen = *puc++;
  }
  TKUINT uiOverall = uiDataLen;
  if (ucFlags & BTE_OVERALL_LEN) {
    uiOverall = btGetU32(puc);
    puc += 4;
  }
  if (ppucData) {
    *ppucData = puc + uiKeyLen;
  }
  if (puiOverallLen) {
    *puiOverallLen = uiOverall;
  }
  if (pbDataOnly) {
    *pbDataOnly = (ucFlags & BTE_DATA_ONLY) != 0;
  }
  return uiDataLen;
}

// Copies a type-5 entry's data into pucBuffer; *puiLen (may be null) gets
// its length. TK_ERR_BUFFER_OVERFLOW when the buffer is smaller than the
// data (nothing is written).
RCODE btGetEntryData(const TKBYTE *pucEntry, TKBYTE *pucBuffer, TKUINT uiBufSize, TKUINT *puiLen);

// Stored size of an entry without its slot; 0 for a block type other than 2
// to 5.
inline TKUINT btStoredEntrySize(const TKBYTE *pucEntry, TKUINT uiBlkType) {
  switch (uiBlkType) {
  case BLK_TYPE_BT_LEAF:
    return btGetU16(pucEntry) + 2;
  case BLK_TYPE_BT_NON_LEAF:
    return btGetU16(pucEntry + 4) + 6;
  case BLK_TYPE_BT_NON_LEAF_COUNTS:
    return btGetU16(pucEntry + 8) + 10;
  case BLK_TYPE_BT_LEAF_DATA: {
    TKUINT uiKeyLen = btEntryKeyLength(pucEntry, uiBlkType, nullptr);
    TKUINT uiDataLen = btGetEntryDataLength(pucEntry, nullptr, nullptr, nullptr);
    return btLeafDataPrefix(pucEntry[0]) + uiKeyLen + uiDataLen;
  }
  default:
    return 0;
  }
}

// Entry size of entry i including its 2-byte slot, *ppucEntry (may be null)
// its start; 0 for a block type other than 2 to 5.
TKUINT btGetEntrySize(const TKBYTE *pucBlk, TKUINT uiIndex, const TKBYTE **ppucEntry);

// Writes one entry in the layout of a block type into pucBuf. Type 5 takes
// the flags with BTE_KEY_LEN_16, BTE_DATA_LEN_16 and BTE_OVERALL_LEN
// recomputed (overall length only on a first piece given one, and always on
// a data-only first piece, whose overall length may be 0); types 3 and
// 4 take the child address (and count); type 2 only the key.
// *puiStoredSize (may be null) gets the stored size.
// TK_ERR_BUFFER_OVERFLOW: the entry does not fit the buffer, or a length
//   does not fit its field (nothing is written).
// TK_ERR_BTREE_ERROR: a block type other than 2 to 5.
RCODE btBuildEntry(TKUINT uiBlkType, TKBYTE ucFlags, const void *pvKey, TKUINT uiKeyLen,
                   const void *pvData, TKUINT uiDataLen, TKUINT uiOverallLen,
                   TKUINT32 ui32ChildAddr, TKUINT32 ui32Count, TKBYTE *pucBuf, TKUINT uiBufSize,
                   TKUINT *puiStoredSize);

// Keys counted by a block: the sum of the entries' counts of a type-4
// block (checked entries; damage gives TK_ERR_BTREE_ERROR), the key count of
// any other.
RCODE btCountKeys(const TKBYTE *pucBlk, TKUINT uiBlkSize, TKUINT *puiCount);

// Key order without a comparator: unsigned bytes over the shorter length, a
// shorter key first when those bytes are equal. Returns -1, 0 or 1.
// Eight bytes are compared at a time as big-endian numbers, whose order is
// that of their bytes: keys mostly differ within their first bytes, and a
// search compares a key with a score of entries.
inline TKINT btCompareBytes(const void *pvKey1, TKUINT uiLen1, const void *pvKey2, TKUINT uiLen2) {
  const TKBYTE *puc1 = static_cast<const TKBYTE *>(pvKey1);
  const TKBYTE *puc2 = static_cast<const TKBYTE *>(pvKey2);
  TKUINT uiLen = uiLen1 < uiLen2 ? uiLen1 : uiLen2;
  while (uiLen >= 8) {
    TKUINT64 ui64A;
    TKUINT64 ui64B;
    memcpy(&ui64A, puc1, 8);
    memcpy(&ui64B, puc2, 8);
    if (ui64A != ui64B) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
      ui64A = __builtin_bswap64(ui64A);
      ui64B = __builtin_bswap64(ui64B);
#endif
      return ui64A < ui64B ? -1 : 1;
    }
    puc1 += 8;
    puc2 += 8;
    uiLen -= 8;
  }
  for (; uiLen; uiLen--, puc1++, puc2++) {
    if (*puc1 != *puc2) {
      return *puc1 < *puc2 ? -1 : 1;
    }
  }
  return uiLen1 == uiLen2 ? 0 : (uiLen1 < uiLen2 ? -1 : 1);
}

// Room for a new entry in a block: *puiEntrySize gets the entry size for the
// room test (slot included; type 5 always counts an overall length), *pbRoom
// whether it fits, *pbDefrag whether only after defragmentation.
// TK_ERR_BTREE_ERROR (entry size 0): a block type other than 2 to 5.
RCODE btCalcNewEntrySize(const TKBYTE *pucBlk, TKUINT uiBlkSize, TKUINT uiKeyLen, TKUINT uiDataLen,
                         TKUINT *puiEntrySize, bool *pbHaveRoom, bool *pbDefragBlk);

// The longest piece of a value of a type-5 block that fits a free space;
// 0 for types 2 to 4. TK_ERR_BTREE_ERROR for other types.
RCODE btCalcOptimalDataLength(TKUINT uiBlkType, TKUINT uiKeyLen, TKUINT uiDataLen, TKUINT uiSpace,
                              TKUINT *puiPieceLen);

// ---- Checked access for images that may be damaged ----

// A B-tree block's header: type 2 to 5, offset array inside the block
// (A + 2 x key count <= B), level below 8, heap within the block.
// TK_ERR_BTREE_ERROR otherwise.
RCODE btCheckBlkHdr(const TKBYTE *pucBlk, TKUINT uiBlkSize);

// Entry i of a block whose header passed btCheckBlkHdr: i below the key
// count, the entry's offset and every field of it inside
// [A + 2 x key count, B). TK_ERR_BTREE_ERROR otherwise.
inline RCODE btGetCheckedEntry(const TKBYTE *pucBlk, TKUINT uiBlkSize, TKUINT uiIndex,
                               const TKBYTE **ppucEntry) {
  TKUINT uiType = btBlkType(pucBlk);
  TKUINT uiKeyCount = btKeyCount(pucBlk);
  if (uiIndex >= uiKeyCount) {
    return TK_ERR_BTREE_ERROR;
  }
  TKUINT uiLow = btArrayStart(pucBlk) + 2 * uiKeyCount;
  TKUINT uiOffset = btEntryOffset(pucBlk, uiIndex);
  if (uiOffset < uiLow || uiOffset >= uiBlkSize) {
    return TK_ERR_BTREE_ERROR;
  }
  TKUINT uiRoom = uiBlkSize - uiOffset;
  const TKBYTE *pucEntry = pucBlk + uiOffset;
  TKUINT uiFixed;
  switch (uiType) {
  case BLK_TYPE_BT_LEAF:
  case BLK_TYPE_BT_NON_LEAF:
  case BLK_TYPE_BT_NON_LEAF_COUNTS:
    uiFixed = btKeyLenOffset(uiType) + 2;
    break;
  case BLK_TYPE_BT_LEAF_DATA:
    uiFixed = btLeafDataPrefix(pucEntry[0]);
    if (pucEntry[0] & 0x03) {
      return TK_ERR_BTREE_ERROR;
    }
    break;
  default:
    return TK_ERR_BTREE_ERROR;
  }
  if (uiFixed > uiRoom || btStoredEntrySize(pucEntry, uiType) > uiRoom) {
    return TK_ERR_BTREE_ERROR;
  }
  *ppucEntry = pucEntry;
  return TK_OK;
}

// A data-only block: type 6 and bytes available within the body; a chain's
// first block (bFirst) must also hold its key prefix. *puiValueBytes (may be
// null) gets the value bytes the block holds, *puiDataOffset (may be null)
// the offset of its first value byte. TK_ERR_BTREE_ERROR otherwise.
RCODE btCheckDataOnlyBlk(const TKBYTE *pucBlk, TKUINT uiBlkSize, bool bFirst, TKUINT *puiValueBytes,
                         TKUINT *puiDataOffset);

// ---- Changing a block image ----
// The image functions below work on a writable B-tree block image of
// uiBlkSize bytes whose header passed btCheckBlkHdr. Scratch buffers are
// the caller's: pucCopy holds a block image (uiBlkSize bytes).

// Every entry of a block lies inside it: btCheckBlkHdr and
// btGetCheckedEntry for each entry. TK_ERR_BTREE_ERROR otherwise.
RCODE btCheckEntries(const TKBYTE *pucBlk, TKUINT uiBlkSize);

// Whether an entry is a proper end marker for its block type: an empty key
// and, in a leaf with data, no data.
bool btIsEndMarker(const TKBYTE *pucEntry, TKUINT uiBlkType);

// Packs a block whose entries passed btCheckEntries: entry 0 ends at the
// end of the block and every entry lies directly below the one before, so
// all free space is the heap (heap size = bytes available). The heap is
// cleared. pucCopy receives the old image.
void btPackImage(TKBYTE *pucBlk, TKBYTE *pucCopy, TKUINT uiBlkSize);

// Puts a built entry of uiSize bytes (without its slot) at slot uiIndex,
// just below the lowest entry; packs the block first (through pucCopy)
// when only its holes have the room. Key count grows by 1, heap size and
// bytes available drop by uiSize + 2.
// TK_ERR_BTREE_ERROR: uiIndex past the key count, or no room even packed.
RCODE btImgInsert(TKBYTE *pucBlk, TKUINT uiBlkSize, TKUINT uiIndex, const TKBYTE *pucEntry,
                  TKUINT uiSize, TKBYTE *pucCopy);

// Writes a built entry of uiSize bytes over entry uiIndex, which is at least
// as large; the bytes it no longer uses become a hole (bytes available
// grows, the heap stays). TK_ERR_BTREE_ERROR: a bad index, a larger entry,
// or an old entry that does not lie inside the block.
RCODE btImgReplace(TKBYTE *pucBlk, TKUINT uiBlkSize, TKUINT uiIndex, const TKBYTE *pucEntry,
                   TKUINT uiSize);

// Removes entries uiFirst..uiLast (checked): their bytes and slots become
// free, the slots after them move down, and the heap reaches up to the
// lowest remaining entry (the block's end when none remain).
// TK_ERR_BTREE_ERROR: an empty block, a bad range, or a damaged entry.
RCODE btImgRemoveRange(TKBYTE *pucBlk, TKUINT uiBlkSize, TKUINT uiFirst, TKUINT uiLast);

// Joins two pieces of one value that meet when entries move between leaves
// with data: entry uiSrcIndex of the source block and entry uiDstIndex of
// the target. Nothing is joined (*pbCombined false, status 0) unless both
// blocks are leaves with data, the target has entries, and both entries
// carry the same non-empty key without a data-only chain. The joined entry
// takes both entries' BTE_FIRST and BTE_LAST, the key, and the data in
// value order (the source's first when bSrcFirst); it keeps an overall
// length only when one the entries carry (the source's first) exceeds the
// joined data. The data is gathered in pucData (uiDataBufSize bytes), the
// entry built in pucEntryBuf (uiEntryBufSize bytes); *puiCombinedSize gets
// its stored size.
// TK_ERR_BTREE_ERROR: the source block is empty while the target has
// entries, a damaged entry, or joined data longer than pucData.
// TK_ERR_BUFFER_OVERFLOW: the joined entry does not fit pucEntryBuf.
RCODE btCombineEntries(const TKBYTE *pucSrcBlk, TKUINT uiSrcIndex, const TKBYTE *pucDstBlk,
                       TKUINT uiDstIndex, TKUINT uiBlkSize, bool bSrcFirst, TKBYTE *pucData,
                       TKUINT uiDataBufSize, TKBYTE *pucEntryBuf, TKUINT uiEntryBufSize,
                       bool *pbCombined, TKUINT *puiCombinedSize);

// A type-5 entry's data length field set in place to a shorter length
// (the field keeps its width).
void btSetEntryDataLength(TKBYTE *pucEntry, TKUINT uiDataLen);
// A type-5 first piece's overall length set in place; nothing when the
// entry carries no overall-length field.
void btSetEntryOverallLength(TKBYTE *pucEntry, TKUINT32 ui32OverallLen);

#endif // UMBO_BTREE_BTFORMAT_H
