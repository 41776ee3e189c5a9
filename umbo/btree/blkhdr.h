// The block-header record that the toolkit B-tree and the database's block
// header lay over the start of every block. Its layout is part of every
// stored block, so the field offsets never change; all integers are in the
// byte order of the machine that wrote the block.
#ifndef UMBO_BTREE_BLKHDR_H
#define UMBO_BTREE_BLKHDR_H

#include <cstddef>

#include "umbo/base/base.h"

// The 32 bytes at the start of every block.
struct F_BLK_HDR {
  TKUINT32 ui32BlkAddr;         // 0: the block's own address
  TKUINT32 ui32PrevBlkInChain;  // 4: previous block of its level or chain; 0 none
  TKUINT32 ui32NextBlkInChain;  // 8: next block of its level or chain; 0 none
  TKUINT32 ui32PriorBlkImgAddr; // 12: database blocks: prior image's address
  TKUINT64 ui64TransID;         // 16: database blocks: transaction id
  TKUINT32 ui32BlkCRC;          // 24: database blocks: block checksum
  TKUINT16 ui16BlkBytesAvail;   // 28: free bytes of the block
  TKUINT8 ui8BlkFlags;          // 30: block flag bits
  TKUINT8 ui8BlkType;           // 31: block type
};

// The B-tree header that continues it up to byte 40.
struct F_BTREE_BLK_HDR {
  F_BLK_HDR stdBlkHdr;      // 0-31
  TKUINT16 ui16LogicalFile; // 32: logical-file number
  TKUINT16 ui16NumKeys;     // 34: entries in the block
  TKUINT8 ui8BlkLevel;      // 36: 0 for leaves
  TKUINT8 ui8BTreeFlags;    // 37: B-tree flag bits
  TKUINT16 ui16HeapSize;    // 38: contiguous free bytes
};

// The offsets of the stored format.
inline constexpr TKUINT F_BLK_HDR_BLK_ADDR_OFFSET = 0;
inline constexpr TKUINT F_BLK_HDR_PREV_BLK_OFFSET = 4;
inline constexpr TKUINT F_BLK_HDR_NEXT_BLK_OFFSET = 8;
inline constexpr TKUINT F_BLK_HDR_PRIOR_IMG_OFFSET = 12;
inline constexpr TKUINT F_BLK_HDR_TRANS_ID_OFFSET = 16;
inline constexpr TKUINT F_BLK_HDR_CRC_OFFSET = 24;
inline constexpr TKUINT F_BLK_HDR_BYTES_AVAIL_OFFSET = 28;
inline constexpr TKUINT F_BLK_HDR_FLAGS_OFFSET = 30;
inline constexpr TKUINT F_BLK_HDR_TYPE_OFFSET = 31;
inline constexpr TKUINT F_BTREE_BLK_HDR_LF_NUM_OFFSET = 32;
inline constexpr TKUINT F_BTREE_BLK_HDR_NUM_KEYS_OFFSET = 34;
inline constexpr TKUINT F_BTREE_BLK_HDR_LEVEL_OFFSET = 36;
inline constexpr TKUINT F_BTREE_BLK_HDR_FLAGS_OFFSET = 37;
inline constexpr TKUINT F_BTREE_BLK_HDR_HEAP_SIZE_OFFSET = 38;

inline constexpr TKUINT F_BLK_HDR_SIZE = 32;
inline constexpr TKUINT F_BTREE_BLK_HDR_SIZE = 40;

#define F_BTREE_HDR_OFFSET(field) ((TKUINT)offsetof(F_BTREE_BLK_HDR, field))

static_assert(F_BTREE_HDR_OFFSET(stdBlkHdr.ui32BlkAddr) == F_BLK_HDR_BLK_ADDR_OFFSET);
static_assert(F_BTREE_HDR_OFFSET(stdBlkHdr.ui32PrevBlkInChain) == F_BLK_HDR_PREV_BLK_OFFSET);
static_assert(F_BTREE_HDR_OFFSET(stdBlkHdr.ui32NextBlkInChain) == F_BLK_HDR_NEXT_BLK_OFFSET);
static_assert(F_BTREE_HDR_OFFSET(stdBlkHdr.ui32PriorBlkImgAddr) == F_BLK_HDR_PRIOR_IMG_OFFSET);
static_assert(F_BTREE_HDR_OFFSET(stdBlkHdr.ui64TransID) == F_BLK_HDR_TRANS_ID_OFFSET);
static_assert(F_BTREE_HDR_OFFSET(stdBlkHdr.ui32BlkCRC) == F_BLK_HDR_CRC_OFFSET);
static_assert(F_BTREE_HDR_OFFSET(stdBlkHdr.ui16BlkBytesAvail) == F_BLK_HDR_BYTES_AVAIL_OFFSET);
static_assert(F_BTREE_HDR_OFFSET(stdBlkHdr.ui8BlkFlags) == F_BLK_HDR_FLAGS_OFFSET);
static_assert(F_BTREE_HDR_OFFSET(stdBlkHdr.ui8BlkType) == F_BLK_HDR_TYPE_OFFSET);
static_assert(F_BTREE_HDR_OFFSET(ui16LogicalFile) == F_BTREE_BLK_HDR_LF_NUM_OFFSET);
static_assert(F_BTREE_HDR_OFFSET(ui16NumKeys) == F_BTREE_BLK_HDR_NUM_KEYS_OFFSET);
static_assert(F_BTREE_HDR_OFFSET(ui8BlkLevel) == F_BTREE_BLK_HDR_LEVEL_OFFSET);
static_assert(F_BTREE_HDR_OFFSET(ui8BTreeFlags) == F_BTREE_BLK_HDR_FLAGS_OFFSET);
static_assert(F_BTREE_HDR_OFFSET(ui16HeapSize) == F_BTREE_BLK_HDR_HEAP_SIZE_OFFSET);
static_assert(sizeof(F_BLK_HDR) == F_BLK_HDR_SIZE);
static_assert(sizeof(F_BTREE_BLK_HDR) == F_BTREE_BLK_HDR_SIZE);

// Sets *pRc to TK_ERR_STRUCT_OFFSET when the two offsets differ and *pRc is
// still 0; any other status is left as it is.
void f_verifyOffset(TKUINT uiActual, TKUINT uiExpected, RCODE *pRc);

// Compares every field's offset in the record with the stored format's, in
// field order. 0, or TK_ERR_STRUCT_OFFSET from the first mismatch. The
// toolkit's start-up fails with that status.
RCODE f_verifyDiskStructOffsets();

#endif // UMBO_BTREE_BLKHDR_H
