// Block checksums, byte-order conversion and the encryption test.
#include <string.h>

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "ambrox/storage/block.h"
#include "support/storage_env.h"

namespace {

// Builds block images in memory and runs them through the routines that stamp a block before a
// write, check and convert it after a read, and test it for encryption. Tests start from
// makeBlock(), change bytes through hdr() or p(), and compare return codes, checksums or whole
// images. The checksum covers the bytes as stored, flags included, so an image altered in a
// covered byte must be stamped again before ambPrepareBlockForUse accepts it. The encryption test
// swaps the dictionary for FakeDict, whose answers are set between calls.
const TKUINT kBlk = 4096;

// hdr() and p() are two views of the same bytes, so a write through one shows in the other.
// Copying an Image copies its bytes, which lets a test keep a snapshot.
struct Image {
  explicit Image(TKUINT uiSize = kBlk) : bytes(uiSize, 0) {}
  AmbBlockHdrTag *hdr() { return reinterpret_cast<AmbBlockHdrTag *>(bytes.data()); }
  TKBYTE *p() { return bytes.data(); }
  std::vector<TKBYTE> bytes;
};

Image makeBlock(TKBYTE ui8Type, TKUINT uiAvail, TKUINT uiSize = kBlk) {
  Image img(uiSize);
  AmbBlockHdrTag *h = img.hdr();
  h->ui32BlkAddr = 0x5001;
  h->ui32PrevBlkInChain = 0x4001;
  h->ui32NextBlkInChain = 0x6001;
  h->ui32PriorBlkImgAddr = 0x3000;
  // Eight different bytes, so a byte left in the wrong place by a conversion changes the value.
  h->ui64TransID = 0x1122334455667788ull;
  h->ui16BlkBytesAvail = static_cast<TKUINT16>(uiAvail);
  h->ui8BlkFlags = BLK_FLAG_NATIVE_ORDER;
  h->ui8BlkType = ui8Type;
  const TKUINT uiUsed = uiSize - uiAvail;
  // Fills from the end of the 32-byte common header up to the free tail, which stays zero: with
  // 1000 bytes available in 4096, bytes 32 to 3095. In B-tree blocks this also covers the extra
  // header fields, so a test that needs values there must write them afterwards.
  for (TKUINT i = 32; i < uiUsed; i++) {
    img.bytes[i] = static_cast<TKBYTE>(i * 7 + 3);
  }
  return img;
}

class Block : public storage_test::ToolkitTest {};

TEST_F(Block, FreeTailDoesNotCount) {
  for (TKBYTE ui8Type : {BLK_TYPE_FREE, BLK_TYPE_LFH}) {
    Image clean = makeBlock(ui8Type, 1000);
    Image dirty = clean;
    for (TKUINT i = kBlk - 1000; i < kBlk; i++) {
      dirty.bytes[i] = static_cast<TKBYTE>(i ^ 0x5A);
    }
    ASSERT_EQ(0, ambPrepareBlockToWrite(kBlk, clean.hdr()));
    ASSERT_EQ(0, ambPrepareBlockToWrite(kBlk, dirty.hdr()));
    EXPECT_EQ(clean.hdr()->ui32BlkCRC, dirty.hdr()->ui32BlkCRC);
    EXPECT_EQ(0, ambPrepareBlockForUse(kBlk, dirty.hdr()));
  }
  // Every other type covers the whole block.
  Image a = makeBlock(BLK_TYPE_BT_LEAF, 1000);
  Image b = a;
  // This byte lies in the free tail, yet it changes a leaf block's checksum.
  b.bytes[kBlk - 1] = 0x77;
  ASSERT_EQ(0, ambPrepareBlockToWrite(kBlk, a.hdr()));
  ASSERT_EQ(0, ambPrepareBlockToWrite(kBlk, b.hdr()));
  EXPECT_NE(a.hdr()->ui32BlkCRC, b.hdr()->ui32BlkCRC);
  b.bytes[kBlk - 1] = 0x78;
  EXPECT_EQ(DB_ERR_BLOCK_CHECKSUM, ambPrepareBlockForUse(kBlk, b.hdr()));
}

TEST_F(Block, BytesAvailableBoundary) {
  // uiHdr is the expected header size. The encrypted flag raises a data-only header from 32 to 48
  // bytes but leaves a logical-file header block at 32.
  const struct {
    TKBYTE ui8Type;
    TKBYTE ui8Flags;
    TKUINT uiHdr;
  } cases[] = {
      {BLK_TYPE_FREE, 0, 32},
      {BLK_TYPE_LFH, BLK_FLAG_ENCRYPTED, 32},
      {BLK_TYPE_BT_LEAF, 0, 40},
      {BLK_TYPE_BT_NON_LEAF_COUNTS, 0, 40},
      {BLK_TYPE_BT_LEAF_DATA, BLK_FLAG_ENCRYPTED, 48},
      {BLK_TYPE_DATA_ONLY, 0, 32},
      {BLK_TYPE_DATA_ONLY, BLK_FLAG_ENCRYPTED, 48},
  };
  for (TKUINT uiSize : {4096u, 8192u}) {
    for (const auto &c : cases) {
      SCOPED_TRACE(testing::Message() << uiSize << " type " << int(c.ui8Type));
      // The largest value allowed: a block holding nothing but its header, such as 4096 - 40 =
      // 4056 for a plain leaf.
      Image ok = makeBlock(c.ui8Type, uiSize - c.uiHdr, uiSize);
      ok.hdr()->ui8BlkFlags |= c.ui8Flags;
      EXPECT_EQ(c.uiHdr, ambBlkHdrSize(ok.hdr()));
      ASSERT_EQ(0, ambPrepareBlockToWrite(uiSize, ok.hdr()));
      EXPECT_EQ(0, ambPrepareBlockForUse(uiSize, ok.hdr()));

      // One byte more would leave a used length shorter than the header itself, 39 bytes for that
      // leaf.
      Image bad = makeBlock(c.ui8Type, uiSize - c.uiHdr + 1, uiSize);
      bad.hdr()->ui8BlkFlags |= c.ui8Flags;
      // A marker value: the comparison with the snapshot shows that a refused block is left
      // untouched, checksum field included.
      bad.hdr()->ui32BlkCRC = 0xDEAD;
      const Image before = bad;
      EXPECT_EQ(DB_ERR_BLOCK_CHECKSUM, ambPrepareBlockToWrite(uiSize, bad.hdr()));
      EXPECT_EQ(before.bytes, bad.bytes);
      // Even a checksum that matches the header cannot make it valid.
      bad.hdr()->ui32BlkCRC = 0;
      TKUINT uiSum = 0, uiXOR = 0;
      // The checksum field lies within the bytes being summed, so it has to be zero while the sum
      // is taken.
      bad.hdr()->ui32BlkCRC = f_calcFastChecksum(bad.p(), c.uiHdr, &uiSum, &uiXOR);
      EXPECT_EQ(DB_ERR_BLOCK_CHECKSUM, ambPrepareBlockForUse(uiSize, bad.hdr()));
    }
  }
  // A bytes-available field of all ones never reads past the image.
  Image wild = makeBlock(BLK_TYPE_FREE, 0);
  // 4096 - 65535 wraps around in unsigned arithmetic to a huge used length, so the field must be
  // checked before it serves as a length.
  wild.hdr()->ui16BlkBytesAvail = 0xFFFF;
  EXPECT_EQ(DB_ERR_BLOCK_CHECKSUM, ambPrepareBlockForUse(kBlk, wild.hdr()));
}

void rev(TKBYTE *p, size_t off, size_t len) {
  std::reverse(p + off, p + off + len);
}

// The image as a machine of the other byte order would have written it.
Image otherOrder(const Image &native, bool bBtree, TKUINT uiLfRecords) {
  Image img = native;
  TKBYTE *p = img.p();
  // Each multi-byte field is reversed on its own: five of 4 bytes here, then the 8-byte and the
  // 2-byte one. The flags and type are single bytes and stay as they are.
  for (size_t off : {0, 4, 8, 12, 24}) {
    rev(p, off, 4);
  }
  rev(p, 16, 8);
  rev(p, 28, 2);
  if (bBtree) {
    rev(p, 32, 2);
    rev(p, 34, 2);
  }
  for (TKUINT i = 0; i < uiLfRecords; i++) {
    // Records are 64 bytes long and follow the 32-byte header, so the second starts at byte 96.
    // Bytes 40 to 63 of a record are not swapped.
    TKBYTE *pRec = p + 32 + i * 64;
    for (size_t off : {0, 4, 8, 12}) {
      rev(pRec, off, 4);
    }
    for (size_t off : {16, 24, 32}) {
      rev(pRec, off, 8);
    }
  }
  img.hdr()->ui8BlkFlags &= ~BLK_FLAG_NATIVE_ORDER;
  return img;
}

TEST_F(Block, OtherByteOrderAccepted) {
  // A B-tree block.
  Image bt = makeBlock(BLK_TYPE_BT_LEAF_DATA, 500);
  ASSERT_EQ(0, ambPrepareBlockToWrite(kBlk, bt.hdr()));
  Image btOther = otherOrder(bt, true, 0);
  // The flag byte changed: restamp the checksum as the writer would have.
  btOther.hdr()->ui32BlkCRC = 0;
  // The free byte count is passed in because the header's own field is now reversed: 500 is 0x01F4
  // and would read as 0xF401, or 62465.
  TKUINT32 ui32CRC = ambCalcBlkChecksum(kBlk, btOther.p(), 500);
  btOther.hdr()->ui32BlkCRC = __builtin_bswap32(ui32CRC);
  ASSERT_EQ(0, ambPrepareBlockForUse(kBlk, btOther.hdr()));
  EXPECT_EQ(BLK_FLAG_NATIVE_ORDER, btOther.hdr()->ui8BlkFlags);
  // Conversion swaps the stored checksum but does not recompute it, so the native image needs the
  // same value before the two can match byte for byte.
  bt.hdr()->ui32BlkCRC = ui32CRC;
  EXPECT_EQ(bt.bytes, btOther.bytes);

  // A logical-file header block with two whole records and part of a third.
  const TKUINT uiAvail = kBlk - 32 - 2 * 64 - 20;
  Image lfh = makeBlock(BLK_TYPE_LFH, uiAvail);
  // The used part is 180 bytes: the header, two records and 20 bytes of a third. Only the two
  // whole records are reversed here, so the final comparison also shows that conversion leaves the
  // partial one alone.
  Image lfhOther = otherOrder(lfh, false, 2);
  lfhOther.hdr()->ui32BlkCRC = 0;
  ui32CRC = ambCalcBlkChecksum(kBlk, lfhOther.p(), uiAvail);
  lfhOther.hdr()->ui32BlkCRC = __builtin_bswap32(ui32CRC);
  ASSERT_EQ(0, ambPrepareBlockForUse(kBlk, lfhOther.hdr()));
  lfh.hdr()->ui32BlkCRC = ui32CRC;
  EXPECT_EQ(lfh.bytes, lfhOther.bytes);

  // A checksum mismatch still converts.
  Image badOther = otherOrder(bt, true, 0);
  // The image carried a valid checksum up to here, since bt was given the one computed for its
  // reversed form. This flipped bit is the only mismatch.
  badOther.hdr()->ui32BlkCRC ^= 0x01000000;
  EXPECT_EQ(DB_ERR_BLOCK_CHECKSUM, ambPrepareBlockForUse(kBlk, badOther.hdr()));
  EXPECT_EQ(0x5001u, badOther.hdr()->ui32BlkAddr);
  EXPECT_EQ(500, badOther.hdr()->ui16BlkBytesAvail);
}

class FakeDict : public IF_BlockEncDefLookup {
public:
  RCODE getLfEncDefId(TKUINT uiLfNum, bool bIndex, TKUINT *puiEncDefId) override {
    lastLf = uiLfNum;
    lastIndex = bIndex;
    *puiEncDefId = encDef;
    // The definition number is handed out even when the lookup is set to fail.
    return lfRc;
  }
  RCODE getEncDef(TKUINT uiEncDefId) override {
    lastEncDef = uiEncDefId;
    return encDefRc;
  }
  RCODE lfRc = 0;
  RCODE encDefRc = 0;
  TKUINT encDef = 0;
  // Stays 0 until the first lookup, which lets the test prove that limited mode made none.
  TKUINT lastLf = 0;
  bool lastIndex = false;
  TKUINT lastEncDef = 0;
};

TEST_F(Block, EncryptionTest) {
  FakeDict dict;
  Image bt = makeBlock(BLK_TYPE_BT_LEAF, 100);
  TKUINT16 ui16Lf = 321;
  // Bytes 32 and 33 hold the number of the index or collection, and the flag in byte 37 decides
  // which of the two is looked up.
  memcpy(bt.p() + 32, &ui16Lf, 2);
  bt.p()[37] = AMB_BT_FLAG_INDEX;
  // Not encrypted, or a free or logical-file header block: nothing to do.
  EXPECT_EQ(0, ambCheckBlockEncryption(true, &dict, bt.hdr()));
  Image lfh = makeBlock(BLK_TYPE_LFH, 100);
  lfh.hdr()->ui8BlkFlags |= BLK_FLAG_ENCRYPTED;
  EXPECT_EQ(0, ambCheckBlockEncryption(true, &dict, lfh.hdr()));

  bt.hdr()->ui8BlkFlags |= BLK_FLAG_ENCRYPTED;
  // Limited mode refuses before anything is looked up.
  dict.lfRc = DB_ERR_BAD_INDEX;
  // Outside limited mode this lookup error would lead to success, so the refusal can only come
  // from the mode.
  EXPECT_EQ(DB_ERR_DB_NOT_ENCRYPTED, ambCheckBlockEncryption(true, &dict, bt.hdr()));
  EXPECT_EQ(0u, dict.lastLf);
  // Outside limited mode a deleted index or collection is used unchanged.
  const Image before = bt;
  EXPECT_EQ(0, ambCheckBlockEncryption(false, &dict, bt.hdr()));
  EXPECT_EQ(321u, dict.lastLf);
  EXPECT_TRUE(dict.lastIndex);
  EXPECT_EQ(before.bytes, bt.bytes);
  bt.p()[37] = 0;
  dict.lfRc = DB_ERR_BAD_COLLECTION;
  EXPECT_EQ(0, ambCheckBlockEncryption(false, &dict, bt.hdr()));
  EXPECT_FALSE(dict.lastIndex);
  // Another lookup failure is returned; no definition is fine.
  dict.lfRc = TK_ERR_MEM;
  EXPECT_EQ(TK_ERR_MEM, ambCheckBlockEncryption(false, &dict, bt.hdr()));
  dict.lfRc = 0;
  EXPECT_EQ(0, ambCheckBlockEncryption(false, &dict, bt.hdr()));
  // A real definition: no cipher, so refused; its lookup failure returned.
  dict.encDef = 9;
  EXPECT_EQ(DB_ERR_DB_NOT_ENCRYPTED, ambCheckBlockEncryption(false, &dict, bt.hdr()));
  EXPECT_EQ(9u, dict.lastEncDef);
  dict.encDefRc = TK_ERR_MEM;
  EXPECT_EQ(TK_ERR_MEM, ambCheckBlockEncryption(false, &dict, bt.hdr()));

  // A data-only block names its definition itself.
  Image dataOnly = makeBlock(BLK_TYPE_DATA_ONLY, 100);
  dataOnly.hdr()->ui8BlkFlags |= BLK_FLAG_ENCRYPTED;
  TKUINT32 ui32Def = 44;
  memcpy(dataOnly.p() + 32, &ui32Def, 4);
  dict.encDefRc = 0;
  EXPECT_EQ(DB_ERR_DB_NOT_ENCRYPTED, ambCheckBlockEncryption(false, &dict, dataOnly.hdr()));
  // The dictionary would still answer 9, so 44 must have come from the block's own bytes 32 to 35.
  // encDefRc was reset first, or its memory error would have been returned instead of the refusal.
  EXPECT_EQ(44u, dict.lastEncDef);
}

} // namespace
