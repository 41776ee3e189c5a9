// B-tree check on built trees with crafted damage: each finding with its
// code, block address, exact message and result; and the down-link check.
#include <string.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "support/btree_env.h"

using namespace storage_test;

namespace {

// Builds a B-tree as block images in memory, spoils one place in them, writes and opens the tree,
// and compares what btCheck or checkDownLinks reports. A damage case changes the images and also
// works out the block address and message to expect, since both depend on where the builder put
// things. Damage must come before write, and open after it, so those tests call setUp with false;
// the tests of unharmed trees let setUp do it all. checkShape and checkKeys fix the tree's form,
// and the numbers expected below follow from them.
std::string hex(TKUINT32 ui32) {
  char sz[16];
  snprintf(sz, sizeof(sz), "%X", ui32);
  return sz;
}

// Small blocks give a deep tree: 40 keys and the end marker are 41 entries, so five to a leaf and
// four to a non-leaf block make 9 leaves, 3 parents and a root.
BtShape checkShape(bool bCounts) {
  BtShape s;
  s.bCounts = bCounts;
  s.uiLeafEntries = 5;
  s.uiNonLeafEntries = 4;
  s.uiDataOnlyFrom = 5000;
  return s;
}

// Keys with two data-only values (k00003, k00011) among short ones.
KeyValues checkKeys() {
  KeyValues kv = btSampleKeys(40, 20);
  // A chain block has 32 header bytes, and the first one also holds 2 + 6 bytes for the key, so
  // these 9000 bytes split into 4056, 4064 and 880: three blocks. The 5000 bytes below take 4056 +
  // 944, two blocks.
  kv[3].second = std::string(9000, 'D');
  kv[11].second = std::string(5000, 'E');
  return kv;
}

// ui32Finding is compared with ui32Type in the report, rc with the return value of btCheck. The
// name becomes part of the test name, so names must still differ once punctuation has turned into
// underscores.
struct DamageCase {
  const char *name;
  bool bCounts;
  // Damages the images; returns the block address the finding names and
  // the message it should carry.
  std::function<void(BtBuilder &, TKUINT32 *, std::string *)> damage;
  TKUINT32 ui32Finding;
  RCODE rc;
};

// Lays the whole block out again instead of patching bytes, because the new entry may have another
// length than the old one.
void replaceEntry(BtBuilder &b, TKUINT32 ui32Blk, TKUINT uiIndex, const std::vector<TKBYTE> &e) {
  auto entries = b.entries(ui32Blk);
  entries[uiIndex] = e;
  b.setEntries(ui32Blk, entries);
}

const DamageCase kDamage[] = {
    {"swapped keys", false,
     [](BtBuilder &b, TKUINT32 *pAddr, std::string *pMsg) {
       TKUINT32 ui32Leaf = b.levels()[0][2];
       auto entries = b.entries(ui32Leaf);
       // Entries 0 and 1 still ascend after the swap; entry 2 is the first one below its
       // predecessor, hence the 2 in the message.
       std::swap(entries[1], entries[2]);
       b.setEntries(ui32Leaf, entries);
       *pAddr = ui32Leaf;
       *pMsg = "Key Number 2l";
     },
     BT_CHECK_KEY_ORDER, TK_ERR_BTREE_ERROR},
    {"a key on the end marker", false,
     [](BtBuilder &b, TKUINT32 *pAddr, std::string *pMsg) {
       TKUINT32 ui32Leaf = b.levels()[0].back();
       TKUINT n = btKeyCount(b.image(ui32Leaf).data());
       // "zzz" sorts after the sample keys, so the key order stays intact and only the missing end
       // marker is left to find.
       replaceEntry(b, ui32Leaf, n - 1, btEntryBytes(5, BTE_FIRST | BTE_LAST, "zzz", ""));
       *pAddr = ui32Leaf;
       *pMsg = "Invalid Infinity Marker " + std::to_string(n - 1) + "l";
     },
     BT_CHECK_END_MARKER, TK_ERR_BTREE_ERROR},
    {"an unreadable block", false,
     [](BtBuilder &b, TKUINT32 *pAddr, std::string *pMsg) {
       TKUINT32 ui32Parent = b.levels()[1][0];
       auto entries = b.entries(ui32Parent);
       // Ten blocks past the end of the tree; adding a multiple of 4096 keeps the low 12 bits,
       // which hold the file number.
       TKUINT32 ui32Gone = b.endAddr() + 4096 * 10;
       btSetU32(entries[1].data(), ui32Gone);
       b.setEntries(ui32Parent, entries);
       *pAddr = ui32Gone;
       *pMsg = "Failed to get block at " + hex(ui32Gone);
     },
     BT_CHECK_READ_FAILED, TK_ERR_DATA_ERROR},
    {"a data-only entry without overall length", false,
     [](BtBuilder &b, TKUINT32 *pAddr, std::string *pMsg) {
       const BtKeyPlace &p = b.place("k00003");
       // Laid out by hand: the entry builder always gives a data-only
       // entry its overall length.
       const std::string key = "k00003";
       // A well-formed entry apart from the omission: flags, key length 6, data length 4, then the
       // key and the chain's address, 13 bytes in all. The address stays right, so the chain
       // itself gives no cause for a finding.
       std::vector<TKBYTE> e = {BTE_DATA_ONLY | BTE_FIRST | BTE_LAST,
                                static_cast<TKBYTE>(key.size()), 4};
       e.insert(e.end(), key.begin(), key.end());
       e.resize(e.size() + 4);
       btSetU32(&e[e.size() - 4], p.ui32DOAddr);
       replaceEntry(b, p.ui32BlkAddr, p.uiIndex, e);
       *pAddr = p.ui32BlkAddr;
       *pMsg = "OverallDataLength field is missing";
     },
     BT_CHECK_NO_OVERALL_LEN, TK_ERR_BTREE_ERROR},
    {"a chain block of another type", false,
     [](BtBuilder &b, TKUINT32 *pAddr, std::string *pMsg) {
       const BtKeyPlace &p = b.place("k00003");
       // The finding names the second block, where the wrong type is met, while the message names
       // the start of the chain.
       TKUINT32 ui32Second = btNextBlk(b.image(p.ui32DOAddr).data());
       b.image(ui32Second)[BLK_TYPE_OFFSET] = BLK_TYPE_BT_LEAF;
       *pAddr = ui32Second;
       *pMsg = "Corrupt DO chain starting at " + hex(p.ui32DOAddr);
     },
     BT_CHECK_DO_BLK_TYPE, TK_ERR_BTREE_ERROR},
    {"a chain one byte too long", false,
     [](BtBuilder &b, TKUINT32 *pAddr, std::string *pMsg) {
       const BtKeyPlace &p = b.place("k00011");
       TKUINT32 ui32Last = btNextBlk(b.image(p.ui32DOAddr).data());
       std::vector<TKBYTE> &img = b.image(ui32Last);
       // One byte less available means one byte more in use: the chain adds up to 5001 against the
       // 5000 recorded in the entry. Only the total shows this, so the finding names the first
       // block.
       btSetU16(&img[BLK_BYTES_AVAIL_OFFSET], btBytesAvail(img.data()) - 1);
       *pAddr = p.ui32DOAddr;
       *pMsg = "Corrupt DO chain starting at " + hex(p.ui32DOAddr);
     },
     BT_CHECK_DO_CHAIN_LEN, TK_ERR_BTREE_ERROR},
    {"a wrong count", true,
     [](BtBuilder &b, TKUINT32 *pAddr, std::string *pMsg) {
       auto entries = b.entries(b.root());
       TKUINT32 ui32Count = btEntryCount(entries[1].data());
       // The count follows the four-byte child address. The subtree is unchanged, so a child that
       // counts 20 gives "Expected 21, got 20".
       btSetU32(entries[1].data() + 4, ui32Count + 1);
       b.setEntries(b.root(), entries);
       *pAddr = btChildBlkAddr(entries[1].data());
       *pMsg = "Counts do not match.  Expected " + std::to_string(ui32Count + 1) + ", got " +
               std::to_string(ui32Count);
     },
     BT_CHECK_COUNTS, TK_ERR_BTREE_ERROR},
    {"an unreadable data-only address", false,
     [](BtBuilder &b, TKUINT32 *pAddr, std::string *pMsg) {
       const BtKeyPlace &p = b.place("k00003");
       // The data should be a four-byte address; five bytes do not fit, which explains the
       // overflow status instead of the usual B-tree error.
       replaceEntry(b, p.ui32BlkAddr, p.uiIndex,
                    btEntryBytes(5, BTE_DATA_ONLY | BTE_FIRST | BTE_LAST, "k00003", "12345", 9000));
       *pAddr = p.ui32BlkAddr;
       *pMsg = "getEntryData couldn't get the DO blk addr.";
     },
     BT_CHECK_DO_ADDR, TK_ERR_BUFFER_OVERFLOW},
    // Numbers inside a block that lead outside it.
    {"an offset past the block end", false,
     [](BtBuilder &b, TKUINT32 *pAddr, std::string *pMsg) {
       TKUINT32 ui32Leaf = b.levels()[0][1];
       btSetU16(&b.image(ui32Leaf)[AMB_BTREE_BLK_HDR_SIZE + 2], 4096);
       *pAddr = ui32Leaf;
       *pMsg = "Corrupt block at " + hex(ui32Leaf);
     },
     BT_CHECK_BLOCK_DAMAGE, TK_ERR_BTREE_ERROR},
    {"a key count whose array passes the block end", false,
     [](BtBuilder &b, TKUINT32 *pAddr, std::string *pMsg) {
       TKUINT32 ui32Leaf = b.levels()[0][1];
       // The offset array starts at byte 40, so 2029 slots of two bytes would end at 4098, past
       // the block's 4096.
       btSetU16(&b.image(ui32Leaf)[BT_KEY_COUNT_OFFSET], 2029);
       *pAddr = ui32Leaf;
       *pMsg = "Corrupt block at " + hex(ui32Leaf);
     },
     BT_CHECK_BLOCK_DAMAGE, TK_ERR_BTREE_ERROR},
    {"a key length past the block end", false,
     [](BtBuilder &b, TKUINT32 *pAddr, std::string *pMsg) {
       TKUINT32 ui32Leaf = b.levels()[0][1];
       std::vector<TKBYTE> &img = b.image(ui32Leaf);
       TKUINT uiOff = btEntryOffset(img.data(), 0);
       img[uiOff + 1] = 250;
       *pAddr = ui32Leaf;
       *pMsg = "Corrupt block at " + hex(ui32Leaf);
     },
     BT_CHECK_BLOCK_DAMAGE, TK_ERR_BTREE_ERROR},
    {"a level of 8", false,
     [](BtBuilder &b, TKUINT32 *pAddr, std::string *pMsg) {
       TKUINT32 ui32Root = b.root();
       b.image(ui32Root)[BT_LEVEL_OFFSET] = 8;
       *pAddr = ui32Root;
       *pMsg = "Corrupt block at " + hex(ui32Root);
     },
     BT_CHECK_BLOCK_DAMAGE, TK_ERR_BTREE_ERROR},
    {"a child whose level does not follow its parent's", false,
     [](BtBuilder &b, TKUINT32 *pAddr, std::string *pMsg) {
       TKUINT32 ui32Parent = b.levels()[1][0];
       auto entries = b.entries(ui32Parent);
       TKUINT32 ui32Other = b.levels()[1][1];
       // The sibling is a sound block, but it is on level 1 where a leaf of level 0 must follow;
       // the finding names this child, not the parent.
       btSetU32(entries[2].data(), ui32Other);
       b.setEntries(ui32Parent, entries);
       *pAddr = ui32Other;
       *pMsg = "Corrupt block at " + hex(ui32Other);
     },
     BT_CHECK_BLOCK_DAMAGE, TK_ERR_BTREE_ERROR},
};

class BtCheckDamage : public ::testing::TestWithParam<DamageCase> {};

TEST_P(BtCheckDamage, FindingCodeAddressAndMessage) {
  const DamageCase &dc = GetParam();
  BtTreeEnv env;
  ASSERT_EQ(TK_OK, env.setUp(checkShape(dc.bCounts), checkKeys(), false));
  // The cases index a second block on level 1, which exists only if the root lies above that
  // level.
  ASSERT_GE(env.builder().levels().size(), 3u);
  TKUINT32 ui32Addr = 0;
  std::string msg;
  dc.damage(env.builder(), &ui32Addr, &msg);
  ASSERT_EQ(TK_OK, env.write());
  ASSERT_EQ(TK_OK, env.open());
  BTREE_ERR_STRUCT err;
  // A nonzero fill shows that btCheck sets the compared fields itself, also when it fails.
  memset(&err, 0xAB, sizeof(err));
  EXPECT_EQ(dc.rc, env.bt()->btCheck(&err));
  EXPECT_EQ(dc.ui32Finding, err.ui32Type);
  EXPECT_EQ(ui32Addr, err.ui64BlkAddr);
  EXPECT_STREQ(msg.c_str(), err.szMsg);
  EXPECT_EQ(4096u, err.ui64BlockSize);
}

INSTANTIATE_TEST_SUITE_P(Findings, BtCheckDamage, ::testing::ValuesIn(kDamage),
                         [](const ::testing::TestParamInfo<DamageCase> &info) {
                           std::string s;
                           for (const char *p = info.param.name; *p; p++) {
                             // Test names may hold only letters, digits and underscores: "a level
                             // of 8" becomes "a_level_of_8". The cast is needed because isalnum is
                             // undefined for negative char values.
                             s += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return s;
                         });

TEST(BtCheck, SoundTreesPass) {
  for (bool bCounts : {false, true}) {
    BtTreeEnv env;
    ASSERT_EQ(TK_OK, env.setUp(checkShape(bCounts), checkKeys()));
    BTREE_ERR_STRUCT err;
    ASSERT_EQ(TK_OK, env.bt()->btCheck(&err));
    EXPECT_EQ(0u, err.ui32Type);
    EXPECT_EQ(env.builder().levels().size(), err.ui64NumLevels);
    TKUINT uiBlocks = 0;
    for (const auto &level : env.builder().levels()) {
      uiBlocks += static_cast<TKUINT>(level.size());
    }
    EXPECT_EQ(uiBlocks, err.ui64NumBlocks);
    // The 40 keys plus the end marker; a data-only value still has a single entry in its leaf, so
    // the count of first pieces is the same.
    EXPECT_EQ(41u, err.LevelStats[err.ui64NumLevels - 1].ui64KeyCount) << "leaves are last";
    EXPECT_EQ(41u, err.LevelStats[err.ui64NumLevels - 1].ui64FirstKeyCount);
    // Three chain blocks for the 9000-byte value and two for the 5000-byte one; they are not part
    // of ui64NumBlocks.
    EXPECT_EQ(5u, err.LevelStats[err.ui64NumLevels - 1].ui64DOBlkCount);
    EXPECT_EQ(TK_OK, env.bt()->checkDownLinks());
  }
}

TEST(BtCheck, EndMarkerOnlyTree) {
  BtTreeEnv env;
  ASSERT_EQ(TK_OK, env.setUp(checkShape(false), {}));
  BTREE_ERR_STRUCT err;
  ASSERT_EQ(TK_OK, env.bt()->btCheck(&err));
  EXPECT_EQ(1u, err.ui64NumLevels);
  EXPECT_EQ(1u, err.ui64NumBlocks);
  EXPECT_EQ(1u, err.ui64NumKeys);
  EXPECT_EQ(1u, err.LevelStats[0].ui64FirstKeyCount);
  // The 45 bytes in use are the 40-byte header, one two-byte offset and the three-byte end marker.
  EXPECT_EQ(4096u - 45, err.ui64FreeSpace);
  EXPECT_EQ(4096u - 45, err.ui64AvgFreeSpace);
  EXPECT_STREQ("", err.szMsg);
}

TEST(BtCheck, DownLinkThatDiffersFromTheChildsLastKey) {
  BtTreeEnv env;
  ASSERT_EQ(TK_OK, env.setUp(checkShape(false), checkKeys(), false));
  TKUINT32 ui32Parent = env.builder().levels()[1][0];
  auto entries = env.builder().entries(ui32Parent);
  const TKBYTE *pucKey;
  TKUINT uiLen = btEntryKeyLength(entries[1].data(), 3, &pucKey);
  ASSERT_GT(uiLen, 0u);
  // In a non-leaf entry without counts the key starts at byte 6, after the child address and the
  // key length. Flipping the lowest bit turns k00009 into k00008, for instance; an empty key would
  // make the index wrap, hence the assertion above.
  entries[1][6 + uiLen - 1] ^= 0x01;
  env.builder().setEntries(ui32Parent, entries);
  ASSERT_EQ(TK_OK, env.write());
  ASSERT_EQ(TK_OK, env.open());
  EXPECT_EQ(TK_ERR_BTREE_ERROR, env.bt()->checkDownLinks());
}

TEST(BtCheck, NeedsATransaction) {
  BtTreeEnv env;
  ASSERT_EQ(TK_OK, env.setUp(checkShape(false), checkKeys()));
  // Takes away the transaction that setUp left in place, so btCheck must refuse before it reports
  // anything.
  env.fx().setTrans(env.db(), AMBX_NO_TRANS, 0, 0);
  BTREE_ERR_STRUCT err;
  EXPECT_EQ(DB_ERR_NO_TRANS_ACTIVE, env.bt()->btCheck(&err));
}

} // namespace
