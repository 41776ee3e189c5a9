// B-tree entry layouts, end markers, room arithmetic and the checked entry
// access that guards against damaged images.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ambrox/storage/block.h"
#include "umbo/btree/btformat.h"

namespace {

// Checks the B-tree format functions on plain byte buffers, with no database or file behind them.
// Entries are made through btBuildEntry, compared byte for byte with the expected layout and read
// back through the access functions. Block images made by hand then feed the room arithmetic and
// the bounds checks, with one value damaged at a time. This helper serves most of the tests: it
// returns the entry cut to its reported size, so comparing vectors checks the length too, and for
// a refused entry it returns an empty vector after checking that the first byte is untouched.
std::vector<TKBYTE> build(TKUINT uiType, TKBYTE ucFlags, const std::string &key,
                          const std::string &data, TKUINT uiOverall = 0, TKUINT32 ui32Child = 0,
                          TKUINT32 ui32Count = 0, RCODE *pRc = nullptr, TKUINT uiBufSize = 9000) {
  // The fill value makes a write by a refused call visible; the check below looks at the first
  // byte.
  std::vector<TKBYTE> buf(uiBufSize + 1, 0xEE);
  TKUINT uiSize = 0;
  RCODE rc = btBuildEntry(uiType, ucFlags, key.data(), static_cast<TKUINT>(key.size()), data.data(),
                          static_cast<TKUINT>(data.size()), uiOverall, ui32Child, ui32Count,
                          buf.data(), uiBufSize, &uiSize);
  if (pRc) {
    *pRc = rc;
  }
  if (rc != TK_OK) {
    EXPECT_EQ(0xEE, buf[0]) << "a refused entry writes nothing";
    return {};
  }
  buf.resize(uiSize);
  return buf;
}

// Takes int values so that the tables can list bytes above 127 without a cast for each.
std::vector<TKBYTE> bytes(std::initializer_list<int> l) {
  std::vector<TKBYTE> v;
  for (int i : l) {
    v.push_back(static_cast<TKBYTE>(i));
  }
  return v;
}

std::vector<TKBYTE> cat(std::vector<TKBYTE> a, const std::string &s) {
  a.insert(a.end(), s.begin(), s.end());
  return a;
}

// A type 5 entry is a flag byte, key length, data length, an optional four-byte overall length,
// key and data, with numbers stored low byte first: 5000 is 0x1388 and appears as 88 13 00 00.
// Flag 0x80 widens the key length to two bytes, 0x40 the data length, and 0x20 announces the
// overall length, which only a first piece carries.
TEST(BtFormat, GoldenEntries) {
  // 255 is the largest length that fits one byte, 256 the first that needs two.
  const std::string k255(255, 'k'), d255(255, 'd'), k256(256, 'K'), d256(256, 'D');
  struct Case {
    const char *name;
    std::vector<TKBYTE> got;
    std::vector<TKBYTE> want;
  } cases[] = {
      {"k255 d255 whole", build(5, BTE_FIRST | BTE_LAST, k255, d255),
       cat(cat(bytes({0x0C, 255, 255}), k255), d255)},
      {"k256 sets KEY_LEN_16", build(5, BTE_FIRST | BTE_LAST, k256, "x"),
       cat(cat(bytes({0x8C, 0x00, 0x01, 1}), k256), "x")},
      {"d256 sets DATA_LEN_16", build(5, BTE_FIRST | BTE_LAST, "a", d256),
       cat(cat(bytes({0x4C, 1, 0x00, 0x01}), "a"), d256)},
      {"first piece with overall", build(5, BTE_FIRST, "ab", "xyz", 5000),
       cat(bytes({0x28, 2, 3, 0x88, 0x13, 0, 0, 'a', 'b'}), "xyz")},
      {"middle piece drops overall", build(5, 0, "ab", "xyz", 5000),
       cat(bytes({0x00, 2, 3, 'a', 'b'}), "xyz")},
      {"last piece drops overall", build(5, BTE_LAST, "ab", "xyz", 5000),
       cat(bytes({0x04, 2, 3, 'a', 'b'}), "xyz")},
      {"first piece without overall", build(5, BTE_FIRST | BTE_LAST, "ab", "xyz", 0),
       cat(bytes({0x0C, 2, 3, 'a', 'b'}), "xyz")},
      {"callers' width flags are recomputed", build(5, 0xEC, "a", "b", 0),
       bytes({0x0C, 1, 1, 'a', 'b'})},
      {"type-5 end marker", build(5, BTE_FIRST | BTE_LAST, "", ""), bytes({0x0C, 0, 0})},
      {"type-2 end marker", build(2, 0, "", ""), bytes({0, 0})},
      {"type 2", build(2, 0, "key", "ignored"), bytes({3, 0, 'k', 'e', 'y'})},
      {"type 3", build(3, 0, "ab", "", 0, 0x11223344),
       bytes({0x44, 0x33, 0x22, 0x11, 2, 0, 'a', 'b'})},
      {"type 4", build(4, 0, "ab", "", 0, 0x11223344, 0x0A0B0C0D),
       bytes({0x44, 0x33, 0x22, 0x11, 0x0D, 0x0C, 0x0B, 0x0A, 2, 0, 'a', 'b'})},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.want, c.got) << c.name;
  }
  // Three bytes of flags and lengths plus 255 + 255.
  EXPECT_EQ(513u, build(5, BTE_FIRST | BTE_LAST, k255, d255).size());
}

TEST(BtFormat, BuildRefusals) {
  RCODE rc;
  // The entry needs 3 + 3 + 3 = 9 bytes, so a buffer of 8 is refused and one of exactly 9 is
  // enough.
  build(5, BTE_FIRST | BTE_LAST, "abc", "def", 0, 0, 0, &rc, 8);
  EXPECT_EQ(TK_ERR_BUFFER_OVERFLOW, rc);
  build(5, BTE_FIRST | BTE_LAST, "abc", "def", 0, 0, 0, &rc, 9);
  EXPECT_EQ(TK_OK, rc);
  // Type 4 needs 4 + 4 + 2 + 2 = 12 bytes: child address, count, key length and key.
  build(4, 0, "ab", "", 0, 1, 1, &rc, 11);
  EXPECT_EQ(TK_ERR_BUFFER_OVERFLOW, rc);
  for (TKUINT uiType : {0u, 1u, 6u, 7u}) {
    build(uiType, 0, "ab", "", 0, 0, 0, &rc);
    EXPECT_EQ(TK_ERR_BTREE_ERROR, rc) << uiType;
  }
}

TEST(BtFormat, ReadBackEveryLayout) {
  const std::string key(300, 'q'), data(700, 'z');
  // Both lengths need two bytes here and the overall length is present, so the key starts at byte
  // 9 and the entry takes 9 + 300 + 700 = 1009 bytes.
  std::vector<TKBYTE> e = build(5, BTE_FIRST, key, data, 12345);
  const TKBYTE *pucKey;
  const TKBYTE *pucData;
  TKUINT uiOverall;
  // Starts as true so that the call has to clear it for an entry that is not data-only.
  bool bDO = true;
  EXPECT_EQ(300u, btEntryKeyLength(e.data(), 5, &pucKey));
  EXPECT_EQ(0, memcmp(pucKey, key.data(), 300));
  EXPECT_EQ(700u, btGetEntryDataLength(e.data(), &pucData, &uiOverall, &bDO));
  EXPECT_EQ(12345u, uiOverall);
  EXPECT_FALSE(bDO);
  EXPECT_EQ(0, memcmp(pucData, data.data(), 700));
  EXPECT_EQ(e.size(), btStoredEntrySize(e.data(), 5));
  std::vector<TKBYTE> out(700);
  TKUINT uiLen = 0;
  EXPECT_EQ(TK_ERR_BUFFER_OVERFLOW, btGetEntryData(e.data(), out.data(), 699, &uiLen));
  EXPECT_EQ(TK_OK, btGetEntryData(e.data(), out.data(), 700, &uiLen));
  EXPECT_EQ(700u, uiLen);

  std::vector<TKBYTE> w = build(5, BTE_FIRST | BTE_LAST, "k", "v");
  // The data pointer and the data-only flag are optional outputs; null skips them.
  EXPECT_EQ(1u, btGetEntryDataLength(w.data(), nullptr, &uiOverall, nullptr));
  EXPECT_EQ(1u, uiOverall) << "without an overall length the data length stands for it";

  for (TKUINT uiType : {2u, 3u, 4u}) {
    std::vector<TKBYTE> n = build(uiType, 0, "abc", "", 0, 7, 9);
    EXPECT_EQ(3u, btEntryKeyLength(n.data(), uiType, &pucKey));
    EXPECT_EQ(0, memcmp(pucKey, "abc", 3));
    EXPECT_EQ(n.size(), btStoredEntrySize(n.data(), uiType));
  }
  // An unknown block type yields length 0 and a null key pointer instead of an error status, so a
  // caller must look at one of them.
  EXPECT_EQ(0u, btEntryKeyLength(w.data(), 6, &pucKey));
  EXPECT_EQ(nullptr, pucKey);
}

// A B-tree block image with the given bytes available and heap.
std::vector<TKBYTE> roomBlock(TKUINT uiB, TKBYTE ucType, TKUINT uiAvail, TKUINT uiHeap) {
  // Only the header fields that the room decision needs are set; the block holds no entries, and
  // the two numbers need not agree with its contents.
  std::vector<TKBYTE> img(uiB, 0);
  img[BLK_TYPE_OFFSET] = ucType;
  btSetU16(&img[BLK_BYTES_AVAIL_OFFSET], uiAvail);
  btSetU16(&img[BT_HEAP_SIZE_OFFSET], uiHeap);
  return img;
}

TEST(BtFormat, RoomDecisions) {
  struct Case {
    const char *name;
    TKUINT uiB;
    TKBYTE ucType;
    TKUINT uiAvail, uiHeap, k, d;
    // The size counts everything the entry may cost: for type 5 the 3 fixed bytes, 4 for an
    // overall length and 2 for the offset slot, so 10 + 50 + 9 = 69. Two-byte lengths add one
    // each, giving 256 + 256 + 11. Types 2, 3 and 4 add 4, 8 and 12 to the key.
    TKUINT uiSize;
    // When the heap is too small but the available bytes suffice, the block is worth defragmenting
    // only from a twentieth of its size upward: 4096 / 20 gives 204 and 8192 / 20 gives 409, so
    // one byte less means no room.
    bool bRoom, bDefrag;
  } cases[] = {
      {"heap fits", 4096, 5, 500, 200, 10, 50, 69, true, false},
      {"larger than available", 4096, 5, 60, 0, 10, 50, 69, false, false},
      {"203 in holes at 4K", 4096, 5, 203, 0, 10, 81, 100, false, false},
      {"204 in holes at 4K", 4096, 5, 204, 0, 10, 81, 100, true, true},
      {"408 in holes at 8K", 8192, 5, 408, 0, 10, 81, 100, false, false},
      {"409 in holes at 8K", 8192, 5, 409, 0, 10, 81, 100, true, true},
      {"type 2", 4096, 2, 300, 300, 10, 0, 14, true, false},
      {"type 3", 4096, 3, 300, 300, 10, 0, 18, true, false},
      {"type 4", 4096, 4, 300, 300, 10, 0, 22, true, false},
      {"16-bit key and data", 8192, 5, 2000, 2000, 256, 256, 256 + 256 + 11, true, false},
  };
  for (const Case &c : cases) {
    std::vector<TKBYTE> img = roomBlock(c.uiB, c.ucType, c.uiAvail, c.uiHeap);
    TKUINT uiSize = 0;
    // Starting from the opposite of the expected answers makes an output that was not set fail the
    // test.
    bool bRoom = !c.bRoom, bDefrag = !c.bDefrag;
    EXPECT_EQ(TK_OK, btCalcNewEntrySize(img.data(), c.uiB, c.k, c.d, &uiSize, &bRoom, &bDefrag))
        << c.name;
    EXPECT_EQ(c.uiSize, uiSize) << c.name;
    EXPECT_EQ(c.bRoom, bRoom) << c.name;
    EXPECT_EQ(c.bDefrag, bDefrag) << c.name;
  }
  std::vector<TKBYTE> img = roomBlock(4096, 6, 100, 100);
  TKUINT uiSize = 1;
  bool bRoom, bDefrag;
  EXPECT_EQ(TK_ERR_BTREE_ERROR,
            btCalcNewEntrySize(img.data(), 4096, 1, 1, &uiSize, &bRoom, &bDefrag));
  // On an unknown block type the size is reset to 0, not left at the 1 set above.
  EXPECT_EQ(0u, uiSize);

  // The data-only threshold: key + data above B x 8 / 5.
  EXPECT_EQ(6553u, 4096u * 8 / 5);
  EXPECT_EQ(13107u, 8192u * 8 / 5);

  // Optimal piece length on both sides of r = 256 (r = space - k - 8).
  struct Piece {
    // Above r = 256 the piece is r - 2: 1018 - 10 - 8 = 1000 gives 998, and with the long key 1000
    // - 300 - 9 = 691 gives 689. Space too small for the key gives 0 instead of wrapping around,
    // and so do types 2 to 4, whose entries carry no data.
    TKUINT uiType, k, d, uiSpace, uiWant;
  } pieces[] = {
      {5, 10, 5000, 274, 255},                             // r = 256: r - 1
      {5, 10, 5000, 275, 255},                             // r = 257: r - 2
      {5, 10, 5000, 1018, 998}, {5, 300, 5000, 1000, 689}, // k >= 256: r = space - k - 9
      {5, 10, 100, 1018, 100},                             // capped at the data length
      {5, 10, 100, 10, 0},                                 // no room at all
      {2, 10, 100, 1000, 0},    {3, 10, 100, 1000, 0},     {4, 10, 100, 1000, 0},
  };
  for (const Piece &p : pieces) {
    TKUINT uiLen = 99999;
    EXPECT_EQ(TK_OK, btCalcOptimalDataLength(p.uiType, p.k, p.d, p.uiSpace, &uiLen));
    EXPECT_EQ(p.uiWant, uiLen) << p.uiType << " " << p.uiSpace;
  }
  TKUINT uiLen;
  // Unlike types 2 to 4, which succeed with length 0, these types are an error.
  for (TKUINT uiType : {0u, 1u, 6u}) {
    EXPECT_EQ(TK_ERR_BTREE_ERROR, btCalcOptimalDataLength(uiType, 1, 1, 100, &uiLen));
  }
}

TEST(BtFormat, KeyOrder) {
  std::string ff(1024, '\xFF');
  EXPECT_LT(btCompareBytes("ab", 2, "b", 1), 0);
  EXPECT_LT(btCompareBytes("ab", 2, "abc", 3), 0) << "a prefix sorts first";
  // A comparison of signed chars would take 0x80 as negative and turn this order around.
  EXPECT_GT(btCompareBytes("\x80", 1, "\x7F", 1), 0) << "bytes are unsigned";
  EXPECT_EQ(0, btCompareBytes("ab", 2, "ab", 2));
  // Even with the highest byte value throughout, the longer key sorts last.
  EXPECT_GT(btCompareBytes(ff.data(), 1024, ff.data(), 1023), 0);
}

// A block with entries laid out by hand, for the bounds checks.
struct Blk {
  // The zeroed header leaves the level at 0, which a leaf must have to pass the header check.
  explicit Blk(TKBYTE ucType = 5, TKUINT uiB = 4096) : img(uiB, 0), uiB(uiB) {
    img[BLK_TYPE_OFFSET] = ucType;
  }
  // Entries are stacked downward from the block end while their offsets grow upward behind the
  // header. There is no check for a collision, so the caller must add no more than fits.
  void add(const std::vector<TKBYTE> &e) {
    TKUINT n = btKeyCount(img.data());
    // A top of 0 means that no entry has been added yet; the first one then ends at the block end.
    // A 5-byte entry lands at 4091 and a 3-byte one after it at 4088.
    top = (top ? top : uiB) - static_cast<TKUINT>(e.size());
    memcpy(&img[top], e.data(), e.size());
    btSetU16(&img[AMB_BTREE_BLK_HDR_SIZE + 2 * n], top);
    btSetU16(&img[BT_KEY_COUNT_OFFSET], n + 1);
  }
  std::vector<TKBYTE> img;
  TKUINT uiB;
  TKUINT top = 0;
};

TEST(BtFormat, CheckedAccessRefusesWhatLeadsOutside) {
  Blk b;
  b.add(build(5, BTE_FIRST | BTE_LAST, "a", "1"));
  b.add(build(5, BTE_FIRST | BTE_LAST, "", ""));
  const TKBYTE *pucEntry;
  ASSERT_EQ(TK_OK, btCheckBlkHdr(b.img.data(), 4096));
  ASSERT_EQ(TK_OK, btGetCheckedEntry(b.img.data(), 4096, 0, &pucEntry));
  ASSERT_EQ(TK_OK, btGetCheckedEntry(b.img.data(), 4096, 1, &pucEntry));
  // Index 2 equals the key count and is the first one outside the array.
  EXPECT_EQ(TK_ERR_BTREE_ERROR, btGetCheckedEntry(b.img.data(), 4096, 2, &pucEntry));

  struct Case {
    const char *name;
    // The cases reach entry 0 through its offset slot at byte 40. With two slots the array covers
    // bytes 40 to 43, so an offset of 41 points into it.
    void (*damage)(std::vector<TKBYTE> &);
    bool bHeader; // refused by the header check (else by the entry check)
  } cases[] = {
      {"offset past the block end", [](std::vector<TKBYTE> &i) { btSetU16(&i[40], 4096); }, false},
      {"offset inside the offset array", [](std::vector<TKBYTE> &i) { btSetU16(&i[40], 41); },
       false},
      {"key length past the block end",
       [](std::vector<TKBYTE> &i) { i[btGetU16(&i[40]) + 1] = 200; }, false},
      {"data length past the block end",
       [](std::vector<TKBYTE> &i) { i[btGetU16(&i[40]) + 2] = 255; }, false},
      {"reserved flag bits", [](std::vector<TKBYTE> &i) { i[btGetU16(&i[40])] |= 0x01; }, false},
      {"key count whose array passes the block end",
       [](std::vector<TKBYTE> &i) { btSetU16(&i[BT_KEY_COUNT_OFFSET], 2029); }, true},
      {"level 8", [](std::vector<TKBYTE> &i) { i[BT_LEVEL_OFFSET] = 8; }, true},
      {"leaf above level 0", [](std::vector<TKBYTE> &i) { i[BT_LEVEL_OFFSET] = 1; }, true},
      {"not a B-tree block", [](std::vector<TKBYTE> &i) { i[BLK_TYPE_OFFSET] = 6; }, true},
  };
  for (const Case &c : cases) {
    // Each case starts from a fresh copy, so damage does not add up.
    std::vector<TKBYTE> img = b.img;
    c.damage(img);
    RCODE rcHdr = btCheckBlkHdr(img.data(), 4096);
    if (c.bHeader) {
      EXPECT_EQ(TK_ERR_BTREE_ERROR, rcHdr) << c.name;
      continue;
    }
    // The header must still pass here, which shows that the refusal comes from the entry check
    // alone.
    EXPECT_EQ(TK_OK, rcHdr) << c.name;
    EXPECT_EQ(TK_ERR_BTREE_ERROR, btGetCheckedEntry(img.data(), 4096, 0, &pucEntry)) << c.name;
  }
  // 2028 slots end exactly at the block end: still inside.
  std::vector<TKBYTE> img = b.img;
  // 40 + 2 x 2028 = 4096; the 2029 used above is the first count to fail.
  btSetU16(&img[BT_KEY_COUNT_OFFSET], 2028);
  EXPECT_EQ(TK_OK, btCheckBlkHdr(img.data(), 4096));
}

TEST(BtFormat, DataOnlyBlockBounds) {
  std::vector<TKBYTE> img(4096, 0);
  img[BLK_TYPE_OFFSET] = BLK_TYPE_DATA_ONLY;
  btSetU16(&img[BLK_BYTES_AVAIL_OFFSET], 1000);
  // The first block of a chain starts with a two-byte key length and the key, here 2 + 10 = 12
  // bytes that are not data.
  btSetU16(&img[32], 10); // key prefix of a first block
  TKUINT uiBytes, uiOff;
  ASSERT_EQ(TK_OK, btCheckDataOnlyBlk(img.data(), 4096, true, &uiBytes, &uiOff));
  EXPECT_EQ(4096u - 32 - 1000 - 12, uiBytes);
  // 32 header bytes and the 12 of the key prefix; the data starts behind both.
  EXPECT_EQ(44u, uiOff);
  // Passing false treats the block as a later one of the chain, so the same bytes count as data
  // and nothing is taken off.
  ASSERT_EQ(TK_OK, btCheckDataOnlyBlk(img.data(), 4096, false, &uiBytes, &uiOff));
  EXPECT_EQ(4096u - 32 - 1000, uiBytes);
  // The block uses 4096 - 32 - 1000 = 3064 bytes, fewer than the 3102 that this prefix claims.
  btSetU16(&img[32], 3100); // a key prefix longer than the block's bytes
  EXPECT_EQ(TK_ERR_BTREE_ERROR, btCheckDataOnlyBlk(img.data(), 4096, true, &uiBytes, &uiOff));
  // At most 4064 bytes can be available behind the header; with 4065 the unsigned count of used
  // bytes would wrap.
  btSetU16(&img[BLK_BYTES_AVAIL_OFFSET], 4065);
  EXPECT_EQ(TK_ERR_BTREE_ERROR, btCheckDataOnlyBlk(img.data(), 4096, false, &uiBytes, &uiOff));
}

} // namespace
