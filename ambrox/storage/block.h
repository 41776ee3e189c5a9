// Block format: the 32-byte header every block image starts with, block
// types and flags, the block checksum and byte-order conversion.
//
// Every image is checked when read (ambPrepareBlockForUse) and stamped when
// written (ambPrepareBlockToWrite). The checksum is the toolkit's fast
// checksum (a byte sum and a byte XOR) with the checksum field as zero, over
// the used part of free and logical-file header blocks and over the whole
// block otherwise; it does not depend on byte order.
//
// The functions work on caller-owned images and keep no state.
#ifndef AMBROX_STORAGE_BLOCK_H
#define AMBROX_STORAGE_BLOCK_H

#include <stddef.h>

#include "ambrox/ambrox_status.h"
#include "umbo/umbo.h"

#pragma pack(push, 1)
struct AmbBlockHdrTag {
  TKUINT32 ui32BlkAddr;         // 0: the block's own address
  TKUINT32 ui32PrevBlkInChain;  // 4
  TKUINT32 ui32NextBlkInChain;  // 8
  TKUINT32 ui32PriorBlkImgAddr; // 12: rollback-log address of the replaced image
  TKUINT64 ui64TransID;         // 16
  TKUINT32 ui32BlkCRC;          // 24
  TKUINT16 ui16BlkBytesAvail;   // 28
  TKBYTE ui8BlkFlags;           // 30
  TKBYTE ui8BlkType;            // 31
};
#pragma pack(pop)
typedef AmbBlockHdrTag AMB_BLK_HDR;
static_assert(sizeof(AmbBlockHdrTag) == 32, "the block header is 32 bytes");

// Block types, BLK_FLAG_ENCRYPTED and the header lengths come from the
// toolkit's B-tree format (umbo/btree/btformat.h).
inline constexpr TKBYTE BLK_FLAG_NATIVE_ORDER = 0x01;
inline constexpr TKBYTE BLK_FLAG_BEFORE_IMAGE = 0x02;

// Logical-file header records in a logical-file header block.
inline constexpr TKUINT AMB_LF_HDR_SIZE = 64;
// B-tree header fields the conversion and encryption rules look at.
inline constexpr TKUINT AMB_BT_LF_NUM_OFFSET = 32;
inline constexpr TKUINT AMB_BT_KEY_CNT_OFFSET = 34;
inline constexpr TKUINT AMB_BT_FLAGS_OFFSET = 37;
inline constexpr TKBYTE AMB_BT_FLAG_INDEX = 0x02;
// An encrypted data-only block names its encryption definition here.
inline constexpr TKUINT AMB_DATA_ONLY_ENC_DEF_OFFSET = 32;

// Header length by type and encrypted flag: 32 for types 0 and 1 and an
// unencrypted data-only block, 40 for an unencrypted B-tree block, 48 for
// any encrypted block of type 2 to 6.
TKUINT ambBlkHdrSize(const AmbBlockHdrTag *pBlkHdr);

// The checksum of an image as its fields stand (checksum field as zero);
// uiBytesAvail is the bytes-available value in this machine's order.
TKUINT32 ambCalcBlkChecksum(TKUINT uiBlockSize, const TKBYTE *pucBlk, TKUINT uiBytesAvail);

// Stamps the checksum of an image about to be written (native order).
// DB_ERR_BLOCK_CHECKSUM when bytes available exceeds block size minus
// header length; the image is then left unchanged.
RCODE ambPrepareBlockToWrite(TKUINT uiBlockSize, AmbBlockHdrTag *pBlkHdr);

// Checks an image just read and converts it to native order when its
// native-order flag is clear (also when the check fails).
// DB_ERR_BLOCK_CHECKSUM: bytes available out of range or checksum mismatch.
RCODE ambPrepareBlockForUse(TKUINT uiBlockSize, AmbBlockHdrTag *pBlkHdr);

// Byte-order conversions in place. convertBlk converts the header and the
// logical-file records of a logical-file header block that lie within its
// used part; other contents are left to their owners.
void convertBlk(TKUINT uiBlockSize, AmbBlockHdrTag *pBlkHdr);
void convertBlkHdr(AmbBlockHdrTag *pBlkHdr);
void convertLfHdr(TKBYTE *pucLfHdr);

// The dictionary questions the encryption hooks ask; the dictionary layer
// answers them.
class IF_BlockEncDefLookup {
public:
  virtual ~IF_BlockEncDefLookup() {}
  // The encryption definition of a collection or index (0 = none).
  // DB_ERR_BAD_COLLECTION / DB_ERR_BAD_INDEX when the dictionary does not
  // know it; other failures as they come.
  virtual RCODE getLfEncDefId(TKUINT uiLfNum, bool bIndex, TKUINT *puiEncDefId) = 0;
  // Whether the encryption definition exists: its own lookup failure.
  virtual RCODE getEncDef(TKUINT uiEncDefId) = 0;
};

// The test shared by encrypting before a write and decrypting after a read.
// 0: nothing to do (not encrypted, a free or logical-file header block, a
// deleted logical file, or no definition). DB_ERR_DB_NOT_ENCRYPTED: the
// database is in limited mode, or a definition exists (there is no cipher).
// A lookup failure otherwise. A null lookup means no dictionary: the
// logical file counts as deleted.
RCODE ambCheckBlockEncryption(bool bLimitedMode, IF_BlockEncDefLookup *pLookup,
                              const AmbBlockHdrTag *pBlkHdr);

#endif // AMBROX_STORAGE_BLOCK_H
