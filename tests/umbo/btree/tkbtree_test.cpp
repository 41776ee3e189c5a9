// The toolkit B-tree case by case: search and format, reading and
// positions, updates, splits and merges, check, deletion and block moves,
// and the faults the tree mends.
#include <string.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/tk_btree_env.h"

using namespace tk_test;

namespace {

// The number is zero-padded to seven digits, so byte order is numeric order. The key is then
// filled up with 'x' or cut to uiLen: keyN(12) is "k0000012", keyN(12, 10) is "k0000012xx". Below
// eight bytes digits are lost, and different numbers can give the same key.
std::string keyN(TKUINT n, TKUINT uiLen = 8) {
  char sz[16];
  snprintf(sz, sizeof(sz), "k%07u", static_cast<unsigned>(n));
  std::string s(sz);
  s.resize(uiLen, 'x');
  return s;
}

// The bytes follow from n and the offset, so a test can rebuild the expected value instead of
// keeping it: valueOf(1, 4) is "huhu". A shorter value is a prefix of a longer one with the same
// n.
std::string valueOf(TKUINT n, TKUINT uiLen) {
  std::string s(uiLen, '\0');
  for (TKUINT i = 0; i < uiLen; i++) {
    s[i] = static_cast<char>('a' + (n * 7 + i * 13) % 26);
  }
  return s;
}

// The key the tree hands back from a locate.
struct Found {
  RCODE rc;
  // Stays the search key when the tree found nothing, as the table of match modes below expects.
  std::string key;
  TKUINT uiDataLen;
};

Found locate(F_ToolkitBtree *pTree, const std::string &key, TKUINT uiMatch,
             TKUINT32 *pui32Hint = nullptr, TKUINT *puiIndex = nullptr) {
  // The extra bytes make room for the 1025-byte key that the length test passes in, one more than
  // a search accepts.
  std::vector<TKBYTE> buf(BT_MAX_KEY_SIZE + 8);
  memcpy(buf.data(), key.data(), key.size());
  TKUINT uiKeyLen = len(key);
  TKUINT uiDataLen = 0;
  Found f;
  f.rc = pTree->btLocateEntry(buf.data(), buf.size(), &uiKeyLen, uiMatch, nullptr, &uiDataLen,
                              pui32Hint, puiIndex);
  f.key.assign(reinterpret_cast<const char *>(buf.data()), uiKeyLen);
  f.uiDataLen = uiDataLen;
  return f;
}

// The leaf entries that hold pieces of a key.
std::vector<LeafEntry> piecesOf(TreeEnv &env, const std::string &key) {
  // The walk reads the stored blocks directly, so the result does not depend on the search code
  // under test.
  TreeWalk walk = walkTree(*env.pMgr, env.pTree->getRootBlockId());
  std::vector<LeafEntry> out;
  for (const LeafEntry &le : walk.leaves) {
    // A value split over leaves repeats its key in each piece. A value in a chain has a single
    // entry.
    if (le.key == key) {
      out.push_back(le);
    }
  }
  return out;
}

// The leaf block addresses in order.
std::vector<TKUINT32> leafBlocks(TreeEnv &env) {
  TKUINT32 ui32Chains[BT_MAX_LEVELS];
  TKUINT uiLevels = 0;
  std::vector<TKUINT32> out;
  // A failure gives an empty list, so callers compare the size before they index into it.
  if (env.pTree->btGetBlockChains(ui32Chains, &uiLevels) != TK_OK || !uiLevels) {
    return out;
  }
  // The last chain address given is that of the leaf level. Bytes 8 to 11 of a block hold the next
  // address and 0 ends the level. Links that loop would not end here, so the tests that make loops
  // take the list first.
  for (TKUINT32 ui32 = ui32Chains[uiLevels - 1]; ui32; ui32 = rd32(env.pMgr->raw(ui32) + 8)) {
    out.push_back(ui32);
  }
  return out;
}

std::vector<std::string> leafKeys(TreeEnv &env, TKUINT32 ui32Leaf) {
  const TKBYTE *puc = env.pMgr->raw(ui32Leaf);
  std::vector<std::string> out;
  // Bit 0x04 of byte 30 selects the 48-byte header. The array of two-byte entry offsets starts
  // right behind the header, so a wrong choice would read header bytes as offsets.
  TKUINT uiA = (puc[30] & 0x04) ? 48 : 40;
  for (TKUINT i = 0; i < rd16(puc + 34); i++) {
    const TKBYTE *pe = puc + rd16(puc + uiA + 2 * i);
    const TKBYTE *pucKey;
    TKUINT uiKeyLen = btEntryKeyLength(pe, puc[31], &pucKey);
    // The end marker has an empty key and shows up as "" at the end of the last leaf's list.
    out.emplace_back(reinterpret_cast<const char *>(pucKey), uiKeyLen);
  }
  return out;
}

// Every block the manager made is in the tree, in a chain of it, or freed
// and marked free; none twice.
::testing::AssertionResult blocksAccounted(TreeEnv &env) {
  TreeWalk walk = walkTree(*env.pMgr, env.pTree->getRootBlockId());
  if (!walk.error.empty()) {
    return ::testing::AssertionFailure() << walk.error;
  }
  std::set<TKUINT32> live(walk.treeBlocks.begin(), walk.treeBlocks.end());
  live.insert(walk.chainBlocks.begin(), walk.chainBlocks.end());
  for (TKUINT32 ui32 : env.pMgr->made()) {
    bool bFreed = env.pMgr->freed().count(ui32) != 0;
    // The count is 0 or 1, so equality means either freed and still in use or neither, which is a
    // lost block.
    if (live.count(ui32) == bFreed) {
      return ::testing::AssertionFailure()
             << "block " << ui32 << (bFreed ? " freed and in use" : " lost");
    }
    // The manager's own list is not enough: the tree must also have written the free type into
    // byte 31 before it let the block go.
    if (bFreed && env.pMgr->raw(ui32)[31] != BLK_TYPE_FREE) {
      return ::testing::AssertionFailure() << "freed block " << ui32 << " not marked free";
    }
  }
  if (env.pMgr->m_uiDoubleFrees) {
    return ::testing::AssertionFailure() << "a block freed twice";
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult treeMatches(TreeEnv &env,
                                       const std::map<std::string, std::string> &model) {
  // The checks go from structure to content: the tree's own check, the down links, a scan against
  // the model, then the account of blocks. Damage is thus reported as such and not as a wrong key.
  BTREE_ERR_STRUCT err;
  RCODE rc = env.pTree->btCheck(&err);
  if (rc != TK_OK || err.ui32Type) {
    return ::testing::AssertionFailure() << "check " << std::hex << rc << std::dec << " code "
                                         << err.ui32Type << " " << err.szMsg;
  }
  if ((rc = env.pTree->checkDownLinks()) != TK_OK) {
    return ::testing::AssertionFailure() << "down links " << std::hex << rc;
  }
  std::vector<std::pair<std::string, std::string>> all;
  if ((rc = env.scan(&all)) != TK_OK) {
    return ::testing::AssertionFailure() << "scan " << std::hex << rc;
  }
  // Equal sizes are established first, so the iterator below cannot run past the model's end.
  if (all.size() != model.size()) {
    return ::testing::AssertionFailure() << all.size() << " keys, model " << model.size();
  }
  // The model is sorted by bytes, so this suits trees without a comparator of their own.
  auto it = model.begin();
  for (auto &kv : all) {
    if (kv.first != it->first || kv.second != it->second) {
      return ::testing::AssertionFailure() << "differs at key " << it->first;
    }
    ++it;
  }
  // Lets go of the position that the scan left.
  env.pTree->btResetBtree();
  return blocksAccounted(env);
}

// ---------------------------------------------------------------------------
// Creating, opening and searching
// ---------------------------------------------------------------------------

TEST(TkBtreeTest, ANewTreeHoldsOnlyTheEndMarker) {
  TreeEnv env(4096, false, true);
  ASSERT_EQ(TK_OK, env.rcCreate);
  EXPECT_EQ(1u, env.ui32Root);
  EXPECT_EQ(env.ui32Root, env.pTree->getRootBlockId());
  const TKBYTE *puc = env.pMgr->raw(env.ui32Root);
  EXPECT_EQ(BLK_TYPE_BT_LEAF_DATA, puc[31]);
  // The end marker is present from the start: the entry count in bytes 34 and 35 is 1 although no
  // key was inserted.
  EXPECT_EQ(7u, rd16(puc + 32));
  EXPECT_EQ(1u, rd16(puc + 34));
  EXPECT_EQ(BT_FLAG_ROOT, puc[37]);
  // The 40-byte header, the marker's 2-byte offset and its 3-byte entry leave 4051 bytes. Bytes 28
  // and 29 hold all that is available, bytes 38 and 39 the unbroken gap between offsets and
  // entries; without holes both are equal.
  EXPECT_EQ(4096u - 2 - 3 - 40, rd16(puc + 28));
  EXPECT_EQ(4096u - 2 - 3 - 40, rd16(puc + 38));
  // Entries are laid from the block's end downwards, so the 3-byte marker sits at 4093.
  EXPECT_EQ(4096u - 3, rd16(puc + 40));

  // The end marker is no key. A search for the first key runs into the end and one for the last
  // key into the beginning.
  EXPECT_EQ(TK_ERR_EOF, locate(env.pTree, "", MATCH_FIRST).rc);
  EXPECT_EQ(TK_ERR_BOF, locate(env.pTree, "", MATCH_LAST).rc);
  EXPECT_EQ(TK_ERR_NOT_FOUND, locate(env.pTree, "a", MATCH_EXACT).rc);
  TKBYTE key[16];
  TKUINT uiKeyLen = 0;
  // On an empty tree btLastEntry answers with the end, unlike the MATCH_LAST search above.
  EXPECT_EQ(TK_ERR_EOF,
            env.pTree->btLastEntry(key, sizeof(key), &uiKeyLen, nullptr, nullptr, nullptr));
  EXPECT_EQ(TK_ERR_EOF,
            env.pTree->btFirstEntry(key, sizeof(key), &uiKeyLen, nullptr, nullptr, nullptr));

  BTREE_ERR_STRUCT err;
  ASSERT_EQ(TK_OK, env.pTree->btCheck(&err));
  EXPECT_EQ(0u, err.ui32Type);
  EXPECT_EQ(4096u, err.ui64BlockSize);
  EXPECT_EQ(1u, err.ui64NumLevels);
  EXPECT_EQ(1u, err.ui64NumBlocks);
  // The check counts the end marker as a key, so an empty tree reports one.
  EXPECT_EQ(1u, err.ui64NumKeys);
  EXPECT_EQ(1u, err.LevelStats[0].ui64KeyCount);
  EXPECT_EQ(1u, err.LevelStats[0].ui64FirstKeyCount);
  EXPECT_EQ(1u, err.LevelStats[0].ui64BlkCount);
  // Bytes 12-27 belong to the manager.
  for (TKUINT uiOff = 12; uiOff < 28; uiOff++) {
    EXPECT_EQ(reservedByte(1, uiOff), puc[uiOff]);
  }
}

TEST(TkBtreeTest, OpeningAndCreatingRefuseWrongStates) {
  TreeEnv env(4096, true, true);
  ASSERT_EQ(TK_OK, env.rcCreate);
  TKUINT32 ui32Root = 0;
  // An open tree refuses both another open and a create until it is closed.
  EXPECT_EQ(TK_ERR_BTREE_BAD_STATE, env.pTree->btOpen(env.ui32Root, 1, 1, nullptr));
  EXPECT_EQ(TK_ERR_BTREE_BAD_STATE, env.pTree->btCreate(1, 1, 1, &ui32Root));
  env.pTree->btClose();
  EXPECT_EQ(0u, env.pTree->getRootBlockId());
  // Closing clears the root address, but the counts flag keeps its last value.
  EXPECT_TRUE(env.pTree->btHasCounts());
  EXPECT_EQ(TK_ERR_BTREE_BAD_STATE, locate(env.pTree, "a", MATCH_EXACT).rc);
  EXPECT_EQ(TK_ERR_BTREE_BAD_STATE, env.insert("a", "b"));
  // Address 0 cannot be a root: it is what ends a chain of blocks.
  EXPECT_EQ(TK_ERR_FAILURE, env.pTree->btOpen(0, 1, 1, nullptr));
  // The flags come from the call. The tree was made with counts, yet opened without them it
  // reports none.
  ASSERT_EQ(TK_OK, env.pTree->btOpen(env.ui32Root, 0, 1, nullptr));
  EXPECT_FALSE(env.pTree->btHasCounts());
  EXPECT_TRUE(env.pTree->btHasData());

  // A block size the format cannot describe.
  for (TKUINT uiBad : {32u, 63u, 65537u}) {
    TreeEnv bad(uiBad, false, true);
    EXPECT_EQ(TK_ERR_INVALID_PARM, bad.rcCreate) << uiBad;
    EXPECT_TRUE(bad.pMgr->made().empty());
  }
}

TEST(TkBtreeTest, MatchModesAndKeyLengths) {
  TreeEnv env(4096, false, true);
  for (const char *psz : {"b", "d", "f"}) {
    ASSERT_EQ(TK_OK, env.insert(psz, std::string("v") + psz));
  }
  // The tree holds "b", "d" and "f". On a miss the key buffer must come back unchanged, which is
  // why "g" and "e" are expected as found keys.
  struct Case {
    const char *pszKey;
    TKUINT uiMatch;
    RCODE rc;
    const char *pszFound;
  } cases[] = {
      {"c", MATCH_INCL, TK_OK, "d"},
      {"d", MATCH_INCL, TK_OK, "d"},
      {"a", MATCH_INCL, TK_OK, "b"},
      {"g", MATCH_INCL, TK_ERR_EOF, "g"},
      {"d", MATCH_EXCL, TK_OK, "f"},
      {"c", MATCH_EXCL, TK_OK, "d"},
      {"f", MATCH_EXCL, TK_ERR_EOF, "f"},
      {"d", MATCH_EXACT, TK_OK, "d"},
      {"e", MATCH_EXACT, TK_ERR_NOT_FOUND, "e"},
      {"zz", MATCH_FIRST, TK_OK, "b"},
      {"a", MATCH_LAST, TK_OK, "f"},
  };
  for (const Case &c : cases) {
    Found f = locate(env.pTree, c.pszKey, c.uiMatch);
    EXPECT_EQ(c.rc, f.rc) << c.pszKey << " " << c.uiMatch;
    EXPECT_EQ(c.pszFound, f.key) << c.pszKey << " " << c.uiMatch;
    if (c.rc == TK_OK) {
      // The values are "v" and the key, two bytes for each of the three.
      EXPECT_EQ(2u, f.uiDataLen);
    }
  }
  // The longest search key is 1024 bytes.
  EXPECT_EQ(TK_ERR_NOT_FOUND, locate(env.pTree, std::string(1024, 'q'), MATCH_EXACT).rc);
  EXPECT_EQ(TK_ERR_KEY_TOO_LARGE, locate(env.pTree, std::string(1025, 'q'), MATCH_EXACT).rc);
  // A key buffer too small for the found key: the position stands.
  EXPECT_EQ(TK_OK, env.insert("dddd", "x"));
  // The key after "d" is now "dddd", four bytes for a buffer of one. The call fails, yet the tree
  // stands on "dddd", and the read below must deliver its value.
  TKBYTE ucSmall[1] = {'d'};
  TKUINT uiKeyLen = 1;
  EXPECT_EQ(TK_ERR_BUFFER_OVERFLOW, env.pTree->btLocateEntry(ucSmall, 1, &uiKeyLen, MATCH_EXCL,
                                                             nullptr, nullptr, nullptr, nullptr));
  std::string value;
  EXPECT_EQ(TK_OK, env.readCurrent("dddd", 1, &value));
  EXPECT_EQ("x", value);
}

// A reverse order for the comparator test.
class ReverseCompare : public IF_ResultSetCompare {
public:
  // Negation leaves 0 as it is, so the comparator agrees with byte order on which keys are equal.
  RCODE compare(const void *pv1, TKUINT ui1, const void *pv2, TKUINT ui2, TKINT *piCmp) override {
    *piCmp = -btCompareBytes(pv1, ui1, pv2, ui2);
    return TK_OK;
  }
};

TEST(TkBtreeTest, KeyOrderIsBytesOrTheComparators) {
  {
    TreeEnv env(4096, false, false);
    // A key that is a prefix of another sorts in front of it: "ab", "abc", "b".
    for (const char *psz : {"abc", "b", "ab"}) {
      ASSERT_EQ(TK_OK, env.insert(psz, ""));
    }
    std::vector<std::pair<std::string, std::string>> all;
    ASSERT_EQ(TK_OK, env.scan(&all));
    ASSERT_EQ(3u, all.size());
    EXPECT_EQ("ab", all[0].first);
    EXPECT_EQ("abc", all[1].first);
    EXPECT_EQ("b", all[2].first);
  }
  TreeEnv env(512, false, true);
  ReverseCompare *pCmp = new ReverseCompare;
  // The tree was created in byte order and is still empty, so it can be reopened with another
  // order.
  env.pTree->btClose();
  ASSERT_EQ(TK_OK, env.pTree->btOpen(env.ui32Root, 0, 1, pCmp));
  // One reference is the test's, the other the tree's, held for as long as it is open.
  EXPECT_EQ(2, pCmp->getRefCount());
  std::map<std::string, std::string, std::greater<std::string>> model;
  for (TKUINT n = 0; n < 300; n++) {
    // 37 shares no factor with 300, so each number comes up once, but lengths below eight cut off
    // digits. Both n = 0 and n = 20 (number 140) give "k0000", and the second is skipped.
    std::string k = keyN((n * 37) % 300, 5 + n % 20);
    if (model.count(k)) {
      continue;
    }
    ASSERT_EQ(TK_OK, env.insert(k, valueOf(n, n % 50)));
    model[k] = valueOf(n, n % 50);
  }
  std::vector<std::pair<std::string, std::string>> all;
  ASSERT_EQ(TK_OK, env.scan(&all));
  ASSERT_EQ(model.size(), all.size());
  auto it = model.begin();
  for (auto &kv : all) {
    EXPECT_EQ(it->first, kv.first);
    ++it;
  }
  EXPECT_EQ(TK_OK, env.check());
  EXPECT_EQ(TK_OK, env.pTree->checkDownLinks());
  env.pTree->btClose();
  // Closing gives up the tree's reference, so the count is back to the test's own.
  EXPECT_EQ(1, pCmp->getRefCount());
  pCmp->Release();
}

// A root leaf in the 48-byte header layout, made by hand: read throughout
// with the longer headers.
TEST(TkBtreeTest, ExtendedHeaderBlocksAreReadWithTheirLayout) {
  // The block is built by hand and handed to the manager as stored, because creating a tree gives
  // the 40-byte header.
  TestBlockMgr *pMgr = new TestBlockMgr(512);
  std::vector<TKBYTE> img(512, 0);
  img[30] = BLK_FLAG_ENCRYPTED;
  img[31] = BLK_TYPE_BT_LEAF_DATA;
  img[37] = BT_FLAG_ROOT;
  TKUINT uiPos = 512;
  // The entries must be in key order with the empty key last, since nothing sorts them here and
  // the search relies on it.
  std::vector<std::pair<std::string, std::string>> entries = {
      {"k1", "value-1"}, {"k2", "value-22"}, {"", ""}};
  // Offsets grow upwards from the end of the 48-byte header while entries grow downwards from the
  // end of the block.
  TKUINT uiSlot = 48;
  for (auto &kv : entries) {
    TKBYTE buf[64];
    TKUINT uiSize = 0;
    ASSERT_EQ(TK_OK, btBuildEntry(BLK_TYPE_BT_LEAF_DATA, BTE_FIRST | BTE_LAST, kv.first.data(),
                                  len(kv.first), kv.second.data(), len(kv.second), 0, 0, 0, buf,
                                  sizeof(buf), &uiSize));
    // The three entries take 12, 13 and 3 bytes, so the last begins at 484. The offsets end at 54,
    // which leaves 430 bytes between them.
    uiPos -= uiSize;
    memcpy(&img[uiPos], buf, uiSize);
    btSetU16(&img[uiSlot], uiPos);
    uiSlot += 2;
  }
  btSetU16(&img[34], 3);
  // No holes lie between the entries, so the gap and the total available space get the same
  // number.
  btSetU16(&img[38], uiPos - uiSlot);
  btSetU16(&img[28], uiPos - uiSlot);
  TKUINT32 ui32Root = pMgr->addImage(img);
  IF_BTree *pIf = nullptr;
  ASSERT_EQ(TK_OK, AmbAllocBTree(pMgr, &pIf));
  F_ToolkitBtree *pTree = static_cast<F_ToolkitBtree *>(pIf);
  ASSERT_EQ(TK_OK, pTree->btOpen(ui32Root, 0, 1, nullptr));
  Found f = locate(pTree, "k2", MATCH_EXACT);
  EXPECT_EQ(TK_OK, f.rc);
  EXPECT_EQ(8u, f.uiDataLen);
  BTREE_ERR_STRUCT err;
  EXPECT_EQ(TK_OK, pTree->btCheck(&err));
  // Two keys and the end marker.
  EXPECT_EQ(3u, err.ui64NumKeys);
  // An insert into the block keeps the layout.
  pTree->btResetBtree();
  ASSERT_EQ(TK_OK, pTree->btInsertEntry(kp("k0"), 2, 2, kp("v0"), 2, 1, 1, nullptr, nullptr));
  EXPECT_EQ(TK_OK, pTree->btCheck(&err));
  EXPECT_EQ(TK_OK, locate(pTree, "k0", MATCH_EXACT).rc);
  // The flag must survive the rewriting of the block. Were it lost, the next read would look for
  // the offsets at 40 instead of 48.
  EXPECT_EQ(BLK_FLAG_ENCRYPTED, pMgr->raw(ui32Root)[30]);
  // The tree goes first, since it works on the manager's blocks.
  pTree->Release();
  pMgr->Release();
}

// ---------------------------------------------------------------------------
// Reading and positions
// ---------------------------------------------------------------------------

TEST(TkBtreeTest, ALongValueReadsInChunksThenEof) {
  TreeEnv env(4096, false, true);
  std::string big = valueOf(3, 10000);
  ASSERT_EQ(TK_OK, env.insert("big", big));
  // A 4096-byte block has 4056 bytes behind its header, so 10000 bytes need three.
  ASSERT_EQ(3u, walkTree(*env.pMgr, env.ui32Root).chainBlocks.size());
  Found f = locate(env.pTree, "big", MATCH_EXACT);
  ASSERT_EQ(TK_OK, f.rc);
  EXPECT_EQ(10000u, f.uiDataLen);
  std::string got;
  TKBYTE buf[1000];
  // Ten calls of 1000 bytes use up the value exactly, each going on where the last one stopped.
  // Several of them cross from one chain block to the next.
  for (int i = 0; i < 10; i++) {
    TKUINT uiGot = 0;
    ASSERT_EQ(TK_OK, env.pTree->btGetEntry(kp("big"), 3, buf, sizeof(buf), &uiGot)) << i;
    ASSERT_EQ(1000u, uiGot);
    got.append(reinterpret_cast<char *>(buf), uiGot);
  }
  // The count starts at 7 so that the 0 below is known to come from the call.
  TKUINT uiGot = 7;
  EXPECT_EQ(TK_ERR_EOF, env.pTree->btGetEntry(kp("big"), 3, buf, sizeof(buf), &uiGot));
  EXPECT_EQ(0u, uiGot);
  EXPECT_EQ(big, got);
  // Even in the middle of a value's chain the tree must not keep hold of a block once a call has
  // returned.
  EXPECT_EQ(0u, env.pMgr->heldBlocks());
}

// Values in leaf pieces and in a chain: offsets move back and forth.
TEST(TkBtreeTest, ReadPositionsMoveWithinAValue) {
  TreeEnv env(4096, false, true);
  // A leaf partly full, so that a long value goes into three pieces.
  ASSERT_EQ(TK_OK, env.insert("f", valueOf(1, 3000)));
  // 6000 bytes stay below the chain threshold of 6553 and go into leaves: one piece fills the rest
  // of the first leaf, one a whole leaf, and the last holds what remains.
  std::string pieced = valueOf(2, 6000);
  ASSERT_EQ(TK_OK, env.insert("g", pieced));
  std::vector<LeafEntry> pieces = piecesOf(env, "g");
  ASSERT_EQ(3u, pieces.size());
  // 9000 bytes are past the threshold, so this value lies in a chain and the same steps below run
  // over the other kind of storage.
  std::string chained = valueOf(4, 9000);
  ASSERT_EQ(TK_OK, env.insert("h", chained));

  for (const std::string &key : {std::string("g"), std::string("h")}) {
    const std::string &value = key == "g" ? pieced : chained;
    SCOPED_TRACE(key);
    ASSERT_EQ(TK_OK, locate(env.pTree, key, MATCH_EXACT).rc);
    TKUINT uiLen = len(value);
    // An offset past the value is the caller's error, not damage.
    EXPECT_EQ(TK_ERR_INVALID_PARM, env.pTree->btSetReadPosition(kp(key), 1, uiLen));
    // The last valid offset. The read asks for 100 bytes and must deliver the single one that is
    // left.
    ASSERT_EQ(TK_OK, env.pTree->btSetReadPosition(kp(key), 1, uiLen - 1));
    TKBYTE buf[100];
    TKUINT uiGot = 0;
    ASSERT_EQ(TK_OK, env.pTree->btGetEntry(kp(key), 1, buf, sizeof(buf), &uiGot));
    EXPECT_EQ(1u, uiGot);
    EXPECT_EQ(value.back(), static_cast<char>(buf[0]));
    // Into the last piece, then back into the first.
    ASSERT_EQ(TK_OK, env.pTree->btSetReadPosition(kp(key), 1, uiLen - 50));
    ASSERT_EQ(TK_OK, env.pTree->btGetEntry(kp(key), 1, buf, 10, &uiGot));
    EXPECT_EQ(value.substr(uiLen - 50, 10), std::string(reinterpret_cast<char *>(buf), 10));
    // From near the end back to offset 17: the tree has to return from the last piece or chain
    // block to the first, not just move within the current one.
    ASSERT_EQ(TK_OK, env.pTree->btSetReadPosition(kp(key), 1, 17));
    TKUINT uiPos = 0;
    ASSERT_EQ(TK_OK, env.pTree->btGetReadPosition(&uiPos));
    EXPECT_EQ(17u, uiPos);
    ASSERT_EQ(TK_OK, env.pTree->btGetEntry(kp(key), 1, buf, 30, &uiGot));
    EXPECT_EQ(value.substr(17, 30), std::string(reinterpret_cast<char *>(buf), 30));
    // Rewind after a partial read.
    ASSERT_EQ(TK_OK, env.pTree->btRewind());
    ASSERT_EQ(TK_OK, env.pTree->btGetReadPosition(&uiPos));
    EXPECT_EQ(0u, uiPos);
    std::string all;
    // After the rewind the whole value must come back, whatever was read before.
    ASSERT_EQ(TK_OK, env.readCurrent(key, uiLen, &all, 999));
    EXPECT_EQ(value, all);
  }
  env.pTree->btResetBtree();
  // Without a position there is no value to move in, and the three calls answer with a bad state.
  EXPECT_EQ(TK_ERR_BTREE_BAD_STATE, env.pTree->btRewind());
  TKUINT uiPos;
  EXPECT_EQ(TK_ERR_BTREE_BAD_STATE, env.pTree->btGetReadPosition(&uiPos));
  EXPECT_EQ(TK_ERR_BTREE_BAD_STATE, env.pTree->btSetReadPosition(kp("g"), 1, 0));
}

TEST(TkBtreeTest, SteppingStopsAtBothEnds) {
  for (bool bData : {false, true}) {
    // Counts are on in both rounds, because the ordinals are compared further down.
    TreeEnv env(512, true, bData);
    for (TKUINT n = 0; n < 200; n++) {
      ASSERT_EQ(TK_OK, env.insert(keyN(n), bData ? valueOf(n, 20) : ""));
    }
    TKBYTE key[64];
    TKUINT uiKeyLen = 0;
    // The 99 must be overwritten even in the tree without data, where the length is 0.
    TKUINT uiDataLen = 99;
    ASSERT_EQ(TK_OK,
              env.pTree->btLastEntry(key, sizeof(key), &uiKeyLen, &uiDataLen, nullptr, nullptr));
    EXPECT_EQ(keyN(199), std::string(reinterpret_cast<char *>(key), uiKeyLen));
    EXPECT_EQ(bData ? 20u : 0u, uiDataLen);
    EXPECT_EQ(TK_ERR_EOF,
              env.pTree->btNextEntry(key, sizeof(key), &uiKeyLen, &uiDataLen, nullptr, nullptr));
    // The set stands on the end marker: one step back is the last key.
    ASSERT_EQ(TK_OK,
              env.pTree->btPrevEntry(key, sizeof(key), &uiKeyLen, &uiDataLen, nullptr, nullptr));
    EXPECT_EQ(keyN(199), std::string(reinterpret_cast<char *>(key), uiKeyLen));
    ASSERT_EQ(TK_OK,
              env.pTree->btFirstEntry(key, sizeof(key), &uiKeyLen, &uiDataLen, nullptr, nullptr));
    EXPECT_EQ(keyN(0), std::string(reinterpret_cast<char *>(key), uiKeyLen));
    // Stepping back from the first key does not move: the next step forward gives key 1, not key
    // 0. At the other end the step does move, onto the end marker.
    EXPECT_EQ(TK_ERR_BOF,
              env.pTree->btPrevEntry(key, sizeof(key), &uiKeyLen, &uiDataLen, nullptr, nullptr));
    ASSERT_EQ(TK_OK,
              env.pTree->btNextEntry(key, sizeof(key), &uiKeyLen, &uiDataLen, nullptr, nullptr));
    EXPECT_EQ(keyN(1), std::string(reinterpret_cast<char *>(key), uiKeyLen));
    // Ordinals after steps across leaves.
    TKUINT uiPos = 0;
    // The tree stands on key 1 here. Each entry holds a whole value, so key number and ordinal
    // agree all the way across the leaves.
    for (TKUINT n = 2; n < 200; n++) {
      ASSERT_EQ(TK_OK,
                env.pTree->btNextEntry(key, sizeof(key), &uiKeyLen, &uiDataLen, nullptr, nullptr));
      ASSERT_EQ(TK_OK, env.pTree->btGetPosition(&uiPos));
      ASSERT_EQ(n, uiPos);
    }
    env.pTree->btResetBtree();
    // A step needs a position to start from, and the reset took it away.
    EXPECT_EQ(TK_ERR_BTREE_BAD_STATE,
              env.pTree->btNextEntry(key, sizeof(key), &uiKeyLen, &uiDataLen, nullptr, nullptr));
  }
}

TEST(TkBtreeTest, OrdinalsCountLeafEntries) {
  TreeEnv env(512, true, true);
  for (TKUINT n = 0; n < 500; n++) {
    // 13 shares no factor with 500, so each key is inserted once and in scattered order. The
    // counts in the upper levels are thus changed all over the tree.
    ASSERT_EQ(TK_OK, env.insert(keyN((n * 13) % 500), valueOf(n, n % 40)));
  }
  TKBYTE key[64];
  TKUINT uiKeyLen = 0;
  for (TKUINT n = 0; n < 500; n += 7) {
    // Values of at most 39 bytes stay in one entry here, so ordinal n is key n.
    ASSERT_EQ(TK_OK, env.pTree->btPositionTo(n, key, sizeof(key), &uiKeyLen));
    EXPECT_EQ(keyN(n), std::string(reinterpret_cast<char *>(key), uiKeyLen));
    TKUINT uiPos = 0;
    ASSERT_EQ(TK_OK, env.pTree->btGetPosition(&uiPos));
    EXPECT_EQ(n, uiPos);
    TKUINT uiLocated = 0;
    std::string k = keyN(n);
    uiKeyLen = len(k);
    // The found key equals the search key, so the string's own eight bytes are enough as a buffer.
    ASSERT_EQ(TK_OK, env.pTree->btLocateEntry(reinterpret_cast<TKBYTE *>(&k[0]), len(k), &uiKeyLen,
                                              MATCH_EXACT, &uiLocated, nullptr, nullptr, nullptr));
    EXPECT_EQ(n, uiLocated);
  }
  // The end marker is the last ordinal; one beyond is damage.
  EXPECT_EQ(TK_ERR_EOF, env.pTree->btPositionTo(500, key, sizeof(key), &uiKeyLen));
  EXPECT_EQ(TK_ERR_BTREE_ERROR, env.pTree->btPositionTo(501, key, sizeof(key), &uiKeyLen));
  // MATCH_LAST reports the entry it lands on.
  TKUINT uiLast = 0;
  // The key length is 0, since this mode takes no notice of the key.
  uiKeyLen = 0;
  ASSERT_EQ(TK_OK, env.pTree->btLocateEntry(key, sizeof(key), &uiKeyLen, MATCH_LAST, &uiLast,
                                            nullptr, nullptr, nullptr));
  EXPECT_EQ(499u, uiLast);

  // Counting keys between two positions of the same tree.
  IF_BTree *pIf2 = nullptr;
  // A second object on the same blocks has a position of its own. The count needs two paths, one
  // from each object, for the two ends of the range.
  ASSERT_EQ(TK_OK, AmbAllocBTree(env.pMgr, &pIf2));
  F_ToolkitBtree *pOther = static_cast<F_ToolkitBtree *>(pIf2);
  ASSERT_EQ(TK_OK, pOther->btOpen(env.ui32Root, 1, 1, nullptr));
  for (auto range : {std::make_pair(10u, 20u), std::make_pair(3u, 480u), std::make_pair(0u, 499u),
                     std::make_pair(250u, 250u)}) {
    ASSERT_EQ(TK_OK, locate(env.pTree, keyN(range.first), MATCH_EXACT).rc);
    ASSERT_EQ(TK_OK, locate(pOther, keyN(range.second), MATCH_EXACT).rc);
    TKUINT uiBlocks = 0;
    TKUINT uiKeys = 0;
    bool bEstimated = true;
    // The flag starts as true, and the first path must belong to the lower key.
    ASSERT_EQ(TK_OK, env.pTree->computeCounts(env.pTree->btGetPathLevel(), pOther->btGetPathLevel(),
                                              &uiBlocks, &uiKeys, &bEstimated, 384));
    // Both ends are included: 10 to 20 makes 11 keys, and 250 to 250 makes one.
    EXPECT_EQ(range.second - range.first + 1, uiKeys) << range.first << ".." << range.second;
  }
  pOther->Release();
}

TEST(TkBtreeTest, ATreeWithoutDataReportsLengthZero) {
  TreeEnv env(4096, false, false);
  ASSERT_EQ(TK_OK, env.insert("a", "ignored"));
  // In a tree with data 9000 bytes would go to a chain. Here the value is dropped, and so are the
  // streamed pieces below, so no chain block appears.
  ASSERT_EQ(TK_OK, env.insert("b", std::string(9000, 'z')));
  ASSERT_EQ(TK_OK, env.insertStreamed("c", {"x", "y"}));
  EXPECT_TRUE(walkTree(*env.pMgr, env.ui32Root).chainBlocks.empty());
  TKBYTE key[8];
  TKUINT uiKeyLen = 0;
  TKUINT uiDataLen = 99;
  ASSERT_EQ(TK_OK,
            env.pTree->btFirstEntry(key, sizeof(key), &uiKeyLen, &uiDataLen, nullptr, nullptr));
  EXPECT_EQ(0u, uiDataLen);
  uiDataLen = 99;
  ASSERT_EQ(TK_OK,
            env.pTree->btNextEntry(key, sizeof(key), &uiKeyLen, &uiDataLen, nullptr, nullptr));
  EXPECT_EQ(0u, uiDataLen);
  TKUINT uiGot = 5;
  // The key buffer doubles as the data buffer, which is harmless because no data is delivered.
  EXPECT_EQ(TK_ERR_EOF, env.pTree->btGetEntry(key, uiKeyLen, key, sizeof(key), &uiGot));
  EXPECT_TRUE(blocksAccounted(env));
}

// ---------------------------------------------------------------------------
// Updates
// ---------------------------------------------------------------------------

TEST(TkBtreeTest, InsertingAnExistingKeyChangesNothing) {
  TreeEnv env(4096, true, true);
  ASSERT_EQ(TK_OK, env.insert("k", "first"));
  // A copy of the whole block, so that any changed byte counts, header included.
  std::vector<TKBYTE> before(env.pMgr->raw(env.ui32Root), env.pMgr->raw(env.ui32Root) + 4096);
  size_t uiMade = env.pMgr->made().size();
  EXPECT_EQ(TK_ERR_NOT_UNIQUE, env.insert("k", "second"));
  // This value is long enough for a chain, so blocks may be made before the duplicate is noticed.
  // 8000 bytes need two blocks, which is the limit allowed below, and they must be freed again.
  EXPECT_EQ(TK_ERR_NOT_UNIQUE, env.insert("k", std::string(8000, 's')));
  EXPECT_EQ(before,
            std::vector<TKBYTE>(env.pMgr->raw(env.ui32Root), env.pMgr->raw(env.ui32Root) + 4096));
  EXPECT_TRUE(blocksAccounted(env));
  EXPECT_LE(env.pMgr->made().size(), uiMade + 2);
  TKUINT32 ui32Blk = 0;
  TKUINT uiIndex = 0;
  // "j" sorts in front of "k", so the new entry is reported at index 0 of the one leaf, which is
  // also the root.
  ASSERT_EQ(TK_OK, env.pTree->btInsertEntry(kp("j"), 1, 1, kp("v"), 1, 1, 1, &ui32Blk, &uiIndex));
  EXPECT_EQ(env.ui32Root, ui32Blk);
  EXPECT_EQ(0u, uiIndex);
  // The empty key is reserved for the end marker, so neither an insert nor a replace may use it.
  EXPECT_EQ(TK_ERR_ILLEGAL_OP, env.insert("", "v"));
  EXPECT_EQ(TK_ERR_ILLEGAL_OP, env.replace("", "v"));
  EXPECT_EQ(TK_ERR_NOT_FOUND, env.replace("zz", "v"));
  EXPECT_EQ(TK_ERR_NOT_FOUND, env.remove("zz"));
}

// Key and data of B x 8 / 5 bytes stay in leaf entries, one byte more
// goes to a chain; a streamed value always does.
TEST(TkBtreeTest, ValuesGoToChainsPastTheThresholdOrWhenStreamed) {
  TreeEnv env(4096, false, true);
  std::map<std::string, std::string> model;
  // 4096 * 8 / 5 is 6553 in whole numbers. The one-byte key and 6552 bytes make exactly that and
  // stay in the leaves; "b" is one byte over.
  model["a"] = valueOf(1, 6552);
  model["b"] = valueOf(2, 6553);
  ASSERT_EQ(TK_OK, env.insert("a", model["a"]));
  ASSERT_EQ(TK_OK, env.insert("b", model["b"]));
  TreeWalk walk = walkTree(*env.pMgr, env.ui32Root);
  for (const LeafEntry &le : walk.leaves) {
    // The flag must be set for "b" and clear for the pieces of "a" and the end marker.
    EXPECT_EQ(le.key == "b", (le.ucFlags & BTE_DATA_ONLY) != 0) << le.key;
  }
  // 6552 bytes exceed a 4096-byte leaf, so staying out of a chain means being split.
  EXPECT_GE(piecesOf(env, "a").size(), 2u);
  model["c"] = "xy";
  ASSERT_EQ(TK_OK, env.insertStreamed("c", {"x", "y"}));
  std::vector<LeafEntry> c = piecesOf(env, "c");
  ASSERT_EQ(1u, c.size());
  // The entry of a chained value holds the chain's address instead of the bytes. The value's
  // length therefore has to be stored separately, even for two bytes.
  EXPECT_EQ(BTE_FIRST | BTE_LAST | BTE_DATA_ONLY | BTE_OVERALL_LEN, c[0].ucFlags);
  EXPECT_EQ(2u, c[0].ui32Overall);
  model["d"] = valueOf(5, 12345);
  // Calls of 5000, 1 and 7344 bytes. Their borders fall inside blocks and must leave no gap in the
  // chain.
  ASSERT_EQ(TK_OK, env.insertStreamed("d", {model["d"].substr(0, 5000), model["d"].substr(5000, 1),
                                            model["d"].substr(5001)}));
  EXPECT_TRUE(treeMatches(env, model));
}

TEST(TkBtreeTest, ReplacingAValueInPieces) {
  TreeEnv env(4096, true, true);
  std::map<std::string, std::string> model;
  model["f"] = valueOf(1, 3000);
  model["g"] = valueOf(2, 6000);
  ASSERT_EQ(TK_OK, env.insert("f", model["f"]));
  ASSERT_EQ(TK_OK, env.insert("g", model["g"]));
  // "f" leaves about 1000 bytes in the first leaf, so "g" is spread over three.
  ASSERT_EQ(3u, piecesOf(env, "g").size());
  // Shorter but still too long for one entry: just the pieces needed.
  model["g"] = valueOf(3, 4500);
  ASSERT_EQ(TK_OK, env.replace("g", model["g"]));
  std::vector<LeafEntry> pieces = piecesOf(env, "g");
  // The surplus third piece must go, and with it its place in the counts above the leaves, which
  // the full check at the end confirms.
  ASSERT_EQ(2u, pieces.size());
  EXPECT_EQ(BTE_FIRST | BTE_OVERALL_LEN,
            pieces[0].ucFlags & (BTE_FIRST | BTE_LAST | BTE_OVERALL_LEN));
  // The first piece carries the length of the whole value, which must be the new one and not the
  // 6000 it had.
  EXPECT_EQ(4500u, pieces[0].ui32Overall);
  EXPECT_EQ(BTE_LAST, pieces[1].ucFlags & (BTE_FIRST | BTE_LAST));
  EXPECT_TRUE(treeMatches(env, model));
  // A value that fits the first piece's place: one entry.
  model["g"] = valueOf(4, 100);
  // The second piece is no longer needed. If it stayed, the leaves would hold an entry of "g"
  // without a beginning.
  ASSERT_EQ(TK_OK, env.replace("g", model["g"]));
  pieces = piecesOf(env, "g");
  ASSERT_EQ(1u, pieces.size());
  EXPECT_EQ(BTE_FIRST | BTE_LAST, pieces[0].ucFlags & (BTE_FIRST | BTE_LAST));
  EXPECT_TRUE(treeMatches(env, model));
}

TEST(TkBtreeTest, ReplacingWithoutTruncationKeepsTheOldTail) {
  TreeEnv env(4096, false, true);
  std::map<std::string, std::string> model;
  // The three lengths cover the three ways to store a value: 300 bytes in one entry, 5000 in
  // pieces and 9000 in a chain.
  for (TKUINT uiLen : {300u, 5000u, 9000u}) {
    std::string k = "k" + std::to_string(uiLen);
    model[k] = valueOf(uiLen, uiLen);
    ASSERT_EQ(TK_OK, env.insert(k, model[k]));
    std::string fresh = valueOf(uiLen + 1, 100);
    ASSERT_EQ(TK_OK, env.replace(k, fresh, false));
    // The first 100 bytes are new, and the old value goes on from byte 100.
    model[k].replace(0, 100, fresh);
    // Longer than the old value: the new one, whole.
    std::string longer = valueOf(uiLen + 2, uiLen + 50);
    // Fifty bytes longer than what is stored, so nothing of the old value is left over.
    ASSERT_EQ(TK_OK, env.replace(k, longer, false));
    model[k] = longer;
  }
  EXPECT_TRUE(treeMatches(env, model));
}

// Replacing a value that alone fills a leaf by one too long for any leaf
// removes the old entry and inserts the new one in its place: the insert
// must not go on at the end of the previous leaf, which would leave this
// one empty in the tree.
TEST(TkBtreeTest, ReplacingByRemoveAndInsertLeavesNoEmptyLeaf) {
  for (bool bCounts : {false, true}) {
    SCOPED_TRACE(bCounts ? "with counts" : "without counts");
    TreeEnv env(8192, bCounts, true);
    std::map<std::string, std::string> model;
    for (const char *psz : {"a", "b", "c", "d"}) {
      // An 8192-byte block has 8152 bytes behind the header, so two values of 5000 bytes do not
      // fit together.
      model[psz] = valueOf(psz[0], 5000);
      ASSERT_EQ(TK_OK, env.insert(psz, model[psz]));
    }
    // Each value fills a leaf of its own.
    std::vector<TKUINT32> leaves = leafBlocks(env);
    ASSERT_EQ(4u, leaves.size());
    // "b" must be alone in a middle leaf, or the removal inside the replace would not empty it.
    ASSERT_EQ(std::vector<std::string>{"b"}, leafKeys(env, leaves[1]));
    // 9000 bytes are too long for one leaf but below the chain threshold of 13107 for this block
    // size, so the new value is split.
    model["b"] = valueOf('B', 9000);
    ASSERT_EQ(TK_OK, env.replace("b", model["b"]));
    EXPECT_GT(piecesOf(env, "b").size(), 1u);
    for (TKUINT32 ui32Leaf : leafBlocks(env)) {
      // An empty list means a leaf with no entry at all. The last leaf passes because the end
      // marker counts.
      EXPECT_FALSE(leafKeys(env, ui32Leaf).empty()) << "leaf " << ui32Leaf;
    }
    EXPECT_TRUE(treeMatches(env, model));
  }
}

TEST(TkBtreeTest, AChainReplacedByASmallValueIsFreed) {
  TreeEnv env(4096, false, true);
  ASSERT_EQ(TK_OK, env.insert("k", valueOf(1, 20000)));
  // The list is taken before the replace, since afterwards nothing in the tree leads to these
  // blocks.
  std::vector<TKUINT32> chain = walkTree(*env.pMgr, env.ui32Root).chainBlocks;
  // Four blocks hold 16224 bytes, so 20000 need a fifth.
  ASSERT_EQ(5u, chain.size());
  ASSERT_EQ(TK_OK, env.replace("k", "small"));
  for (TKUINT32 ui32 : chain) {
    EXPECT_EQ(1u, env.pMgr->freed().count(ui32));
  }
  EXPECT_TRUE(treeMatches(env, {{"k", "small"}}));
}

// One value per leaf: removing the only key of a leaf that is not the last
// deletes the leaf and its parent entry.
TEST(TkBtreeTest, RemovingTheOnlyKeyOfALeafDeletesIt) {
  TreeEnv env(4096, true, true);
  std::map<std::string, std::string> model;
  for (const char *psz : {"a", "b", "c"}) {
    model[psz] = valueOf(psz[0], 3000);
    ASSERT_EQ(TK_OK, env.insert(psz, model[psz]));
  }
  std::vector<TKUINT32> leaves = leafBlocks(env);
  ASSERT_EQ(3u, leaves.size());
  ASSERT_EQ(std::vector<std::string>{"a"}, leafKeys(env, leaves[0]));
  // The root is the parent of the leaves here. Its entry count is noted before the removal so that
  // the lost entry shows.
  TKUINT uiRootCount = rd16(env.pMgr->raw(env.ui32Root) + 34);
  ASSERT_EQ(TK_OK, env.remove("a"));
  model.erase("a");
  // The leaf itself is freed and not just emptied.
  EXPECT_EQ(1u, env.pMgr->freed().count(leaves[0]));
  EXPECT_EQ(uiRootCount - 1, rd16(env.pMgr->raw(env.ui32Root) + 34));
  EXPECT_TRUE(treeMatches(env, model));
}

// ---------------------------------------------------------------------------
// Splits, moves and merges
// ---------------------------------------------------------------------------

TEST(TkBtreeTest, ARootSplitKeepsTheRootAddress) {
  TreeEnv env(4096, true, true);
  // Ascending keys: the last leaf splits at the insertion point.
  TKUINT n = 0;
  // The first split is the one of the root, which until then is the tree's sole leaf. An entry and
  // its offset take 113 bytes, so 35 fit into the 4051 free ones and the 36th splits the block.
  while (leafBlocks(env).size() < 2) {
    ASSERT_EQ(TK_OK, env.insert(keyN(n), valueOf(n, 100))) << n;
    n++;
  }
  // Callers keep the root's address, so the split moves the content down and turns this same block
  // into a non-leaf.
  EXPECT_EQ(env.ui32Root, env.pTree->getRootBlockId());
  const TKBYTE *pucRoot = env.pMgr->raw(env.ui32Root);
  EXPECT_EQ(BLK_TYPE_BT_NON_LEAF_COUNTS, pucRoot[31]);
  // Byte 36 is the level counted from the leaves, which are 0.
  EXPECT_EQ(1u, pucRoot[36]);
  EXPECT_EQ(2u, rd16(pucRoot + 34));
  std::vector<TKUINT32> leaves = leafBlocks(env);
  std::vector<std::string> last = leafKeys(env, leaves[1]);
  // The split falls at the insertion point: the new key goes to the right with the end marker, and
  // the 35 older ones stay together on the left. Ascending inserts thus leave full leaves behind.
  EXPECT_EQ((std::vector<std::string>{keyN(n - 1), ""}), last);
  EXPECT_EQ(n - 1, leafKeys(env, leaves[0]).size());
  // The root's entries: the left block's high key and the end marker.
  const TKBYTE *pe0 = pucRoot + rd16(pucRoot + 40);
  const TKBYTE *pe1 = pucRoot + rd16(pucRoot + 42);
  EXPECT_EQ(leaves[0], rd32(pe0));
  EXPECT_EQ(n - 1, rd32(pe0 + 4));
  // The key is the highest one in the child, number n - 2, because n - 1 was the key that caused
  // the split.
  EXPECT_EQ(keyN(n - 2), std::string(reinterpret_cast<const char *>(pe0 + 10), rd16(pe0 + 8)));
  EXPECT_EQ(leaves[1], rd32(pe1));
  // The last entry has an empty key and so takes every search that lies beyond the other entries.
  EXPECT_EQ(0u, rd16(pe1 + 8));
}

TEST(TkBtreeTest, SplittingAtIndexZeroAndPastTheEnd) {
  std::string v1900 = valueOf(1, 1900);
  {
    // A full root leaf takes a key smaller than all: every old entry stays
    // in the current block, the new one goes to the new left block.
    TreeEnv env(4096, false, true);
    // Each entry and its offset take 1907 bytes. Two of them leave 237 of the 4051 free, so a
    // third has to split the leaf.
    ASSERT_EQ(TK_OK, env.insert("m", v1900));
    ASSERT_EQ(TK_OK, env.insert("n", v1900));
    ASSERT_EQ(TK_OK, env.insert("a", v1900));
    std::vector<TKUINT32> leaves = leafBlocks(env);
    ASSERT_EQ(2u, leaves.size());
    EXPECT_EQ(std::vector<std::string>{"a"}, leafKeys(env, leaves[0]));
    EXPECT_EQ((std::vector<std::string>{"m", "n", ""}), leafKeys(env, leaves[1]));
  }
  {
    // The insertion point lies past the last entry of a full leaf: all its
    // entries go to the new left block, the new entry stays alone.
    TreeEnv env(4096, false, true);
    ASSERT_EQ(TK_OK, env.insert("b", v1900));
    ASSERT_EQ(TK_OK, env.insert("y", v1900));
    // The large value cannot share a leaf with the other two, which leaves "b" and "y" in a leaf
    // without the end marker.
    ASSERT_EQ(TK_OK, env.insert("z", valueOf(2, 3900)));
    std::vector<TKUINT32> leaves = leafBlocks(env);
    ASSERT_EQ(2u, leaves.size());
    ASSERT_EQ((std::vector<std::string>{"b", "y"}), leafKeys(env, leaves[0]));
    // "yy" lies between the leaves. The right one has just 144 bytes free, and the left one is
    // full as well.
    ASSERT_EQ(TK_OK, env.insert("yy", v1900));
    std::vector<TKUINT32> after = leafBlocks(env);
    ASSERT_EQ(3u, after.size());
    EXPECT_EQ((std::vector<std::string>{"b", "y"}), leafKeys(env, after[0]));
    // The block that was split keeps its address and the new entry. The older entries went to a
    // new block on its left, so the parent's existing entry still leads to the right place.
    EXPECT_EQ(leaves[0], after[1]);
    EXPECT_EQ(std::vector<std::string>{"yy"}, leafKeys(env, after[1]));
    EXPECT_EQ((std::vector<std::string>{"z", ""}), leafKeys(env, after[2]));
    EXPECT_EQ(TK_OK, env.check());
    EXPECT_EQ(TK_OK, env.pTree->checkDownLinks());
  }
}

// Two pieces of one value that meet when blocks merge become one entry,
// without an overall length when they make the whole value.
TEST(TkBtreeTest, PiecesThatMeetAreJoined) {
  // In key order "ff" stands between "f" and "g". The two short values nearly fill a leaf, so the
  // insert of "ff" splits its value over two leaves.
  TreeEnv env(4096, false, true);
  std::map<std::string, std::string> model;
  model["f"] = valueOf(1, 1900);
  model["g"] = valueOf(2, 1900);
  model["ff"] = valueOf(3, 2500);
  for (const char *psz : {"f", "g", "ff"}) {
    ASSERT_EQ(TK_OK, env.insert(psz, model[psz]));
  }
  ASSERT_EQ(2u, piecesOf(env, "ff").size());
  // With both neighbours gone the two leaves are mostly empty and can merge, which brings the
  // pieces side by side.
  ASSERT_EQ(TK_OK, env.remove("f"));
  ASSERT_EQ(TK_OK, env.remove("g"));
  model.erase("f");
  model.erase("g");
  std::vector<LeafEntry> joined = piecesOf(env, "ff");
  ASSERT_EQ(1u, joined.size());
  // An entry that is first and last at once holds the whole value, and its own data length is
  // enough.
  EXPECT_EQ(BTE_FIRST | BTE_LAST, joined[0].ucFlags & (BTE_FIRST | BTE_LAST | BTE_OVERALL_LEN));
  EXPECT_TRUE(treeMatches(env, model));
}

// After a removal a leaf more than 64 % free merges with a neighbour whose
// entries fit with its own, into the right-hand block of the two: at 4096
// bytes 2663 available is 65 % and merges, 2662 is 64 % and does not.
TEST(TkBtreeTest, MergingStartsAboveSixtyFourPercentFree) {
  // The two lengths lie on either side of the limit. With 1381 the last leaf has 2663 bytes
  // available after the removals, with 1382 it has 2662.
  for (TKUINT uiD : {1381u, 1382u}) {
    SCOPED_TRACE(uiD);
    TreeEnv env(4096, true, true);
    // This order of inserts gives two leaves, "a" with "b" and "d" with "e" and the end marker.
    ASSERT_EQ(TK_OK, env.insert("a", valueOf(1, 100)));
    ASSERT_EQ(TK_OK, env.insert("b", valueOf(2, 3000)));
    ASSERT_EQ(TK_OK, env.insert("d", valueOf(3, uiD)));
    ASSERT_EQ(TK_OK, env.insert("e", valueOf(4, 2600)));
    std::vector<TKUINT32> leaves = leafBlocks(env);
    ASSERT_EQ(2u, leaves.size());
    ASSERT_EQ(TK_OK, env.remove("b"));
    // "a" alone leaves its leaf almost empty, yet nothing merges: its 106 bytes do not fit into
    // the 56 or fewer left beside "d" and "e".
    ASSERT_EQ(2u, leafBlocks(env).size());
    ASSERT_EQ(TK_OK, env.remove("e"));
    // The block less the header, less "d" with its 5 bytes of entry overhead and 2 of offset, less
    // 5 for the end marker: 4096 - 40 - 1388 - 5 = 2663 for 1381.
    TKUINT uiAvail = 4096 - 40 - (uiD + 5 + 2) - 5;
    std::vector<TKUINT32> after = leafBlocks(env);
    // The percentage is cut to a whole number before the comparison: 2663 gives 65 and merges,
    // 2662 gives 64 and does not.
    if (uiAvail * 100 / 4096 > 64) {
      ASSERT_EQ(1u, after.size());
      // The right-hand block survives, since it holds the end marker and the parent's last entry
      // leads to it.
      EXPECT_EQ(leaves[1], after[0]);
      EXPECT_EQ(1u, env.pMgr->freed().count(leaves[0]));
      EXPECT_EQ((std::vector<std::string>{"a", "d", ""}), leafKeys(env, after[0]));
    } else {
      EXPECT_EQ(leaves, after);
      EXPECT_EQ(uiAvail, rd16(env.pMgr->raw(after[1]) + 28));
    }
    EXPECT_TRUE(treeMatches(env, {{"a", valueOf(1, 100)}, {"d", valueOf(3, uiD)}}));
  }
}

// At 512-byte blocks with 100-byte keys a tree reaches 8 levels (some
// 27000 keys in random order); the next root split cannot happen after the
// levels below have split, and the object refuses to go on. The check
// still runs and finds the new blocks the root does not reach.
TEST(TkBtreeTest, TheNinthLevelIsRefusedAndTheTreeMarkedDamaged) {
  TreeEnv env(512, false, false);
  RCODE rc = TK_OK;
  TKUINT n = 0;
  // 7919 shares no factor with 100000, so no key repeats and the loop cannot end early with a
  // duplicate. The keys arrive scattered over the whole range.
  for (; n < 100000 && rc == TK_OK; n++) {
    rc = env.insert(keyN((n * 7919) % 100000, 100), "");
  }
  ASSERT_EQ(TK_ERR_BTREE_FULL, rc);
  EXPECT_GT(n, 1000u);
  // The leaves are level 0, so a root at 7 makes eight levels.
  EXPECT_EQ(7u, env.pMgr->raw(env.ui32Root)[36]);
  BTREE_ERR_STRUCT err;
  // The check is the one call here that still looks at the tree. It reports damage because the
  // splits made blocks that were never entered above.
  EXPECT_EQ(TK_ERR_BTREE_ERROR, env.pTree->btCheck(&err));
  EXPECT_EQ(BT_CHECK_BLOCK_DAMAGE, err.ui32Type);
  TKBYTE key[128];
  TKUINT uiKeyLen = 0;
  TKUINT32 ui32Chains[BT_MAX_LEVELS];
  TKUINT uiLevels;
  TKUINT uiPos;
  // Once marked, the object gives the same answer to searches, updates, steps, positions, deletion
  // and moves, before it touches a block.
  EXPECT_EQ(TK_ERR_BTREE_ERROR, locate(env.pTree, keyN(1, 100), MATCH_EXACT).rc);
  EXPECT_EQ(TK_ERR_BTREE_ERROR, env.insert("x", ""));
  EXPECT_EQ(TK_ERR_BTREE_ERROR, env.replace(keyN(1, 100), ""));
  EXPECT_EQ(TK_ERR_BTREE_ERROR, env.remove(keyN(1, 100)));
  EXPECT_EQ(TK_ERR_BTREE_ERROR,
            env.pTree->btFirstEntry(key, sizeof(key), &uiKeyLen, nullptr, nullptr, nullptr));
  EXPECT_EQ(TK_ERR_BTREE_ERROR, env.pTree->btGetBlockChains(ui32Chains, &uiLevels));
  EXPECT_EQ(TK_ERR_BTREE_ERROR, env.pTree->btGetPosition(&uiPos));
  EXPECT_EQ(TK_ERR_BTREE_ERROR, env.pTree->btRewind());
  EXPECT_EQ(TK_ERR_BTREE_ERROR, env.pTree->checkDownLinks());
  EXPECT_EQ(TK_ERR_BTREE_ERROR, env.pTree->btDeleteTree(nullptr));
  EXPECT_EQ(TK_ERR_BTREE_ERROR, env.pTree->btMoveBlock(2, 3));
  env.pTree->btClose();
  // Closing does not clear the mark, so the same object cannot be used to open the tree again.
  EXPECT_EQ(TK_ERR_BTREE_ERROR, env.pTree->btOpen(env.ui32Root, 0, 0, nullptr));
  EXPECT_EQ(0u, env.pMgr->heldBlocks());
}

// ---------------------------------------------------------------------------
// The check
// ---------------------------------------------------------------------------

// A two-level tree with counts and data: 40 small values and one in a
// chain of three blocks ("zz").
struct DamageTree {
  TreeEnv env{4096, true, true};
  // A constructor cannot use gtest's ASSERT, so the results are not looked at here. The tests
  // confirm the tree before or while they use it.
  DamageTree() {
    for (TKUINT n = 0; n < 40; n++) {
      env.insert(keyN(n), valueOf(n, 200));
    }
    // "zz" sorts behind all keys that begin with 'k', so its entry is in the last leaf, in front
    // of the end marker. 10000 bytes are past the chain threshold.
    env.insert("zz", valueOf(99, 10000));
  }
  std::vector<TKUINT32> leaves() { return leafBlocks(env); }
  // The leaf holding "zz" and the entry's offset in it.
  TKBYTE *doEntry(TKUINT32 *pui32Leaf) {
    for (TKUINT32 ui32 : leaves()) {
      TKBYTE *puc = env.pMgr->raw(ui32);
      for (TKUINT i = 0; i < rd16(puc + 34); i++) {
        TKBYTE *pe = puc + rd16(puc + 40 + 2 * i);
        // "zz" is the one chained value, so the flag identifies its entry without comparing keys.
        if (pe[0] & BTE_DATA_ONLY) {
          *pui32Leaf = ui32;
          return pe;
        }
      }
    }
    return nullptr;
  }
  // at() throws if the walk found no chain, instead of handing back an arbitrary address.
  TKUINT32 chainFirst() { return walkTree(*env.pMgr, env.ui32Root).chainBlocks.at(0); }
};

TEST(TkBtreeTest, TheCheckReportsEachKindOfDamage) {
  struct Case {
    const char *pszName;
    std::function<TKUINT32(DamageTree &)> damage; // returns the address reported
    RCODE rc;
    TKUINT32 ui32Type;
    // Left empty where the text depends on numbers in the tree. Those two texts are compared by
    // the separate blocks after the loop.
    std::function<std::string(TKUINT32)> message;
  };
  auto hex = [](const char *pszFormat) {
    // The inner function keeps the format by pointer, which is enough because the formats are
    // string literals.
    return [pszFormat](TKUINT32 ui32Addr) {
      char sz[64];
      snprintf(sz, sizeof(sz), pszFormat, static_cast<unsigned>(ui32Addr));
      return std::string(sz);
    };
  };
  std::vector<Case> cases = {
      {"key order",
       [](DamageTree &t) {
         TKUINT32 ui32Leaf = t.leaves()[0];
         TKBYTE *puc = t.env.pMgr->raw(ui32Leaf);
         // The second entry of the leaf. Its key now begins with 'z', which is still in order
         // after the first entry, so the fault shows at the entry behind it, number 2 counted from
         // 0.
         TKBYTE *pe = puc + rd16(puc + 40 + 2);
         const TKBYTE *pucKey;
         btEntryKeyLength(pe, puc[31], &pucKey);
         const_cast<TKBYTE *>(pucKey)[0] = 'z';
         return ui32Leaf;
       },
       TK_ERR_BTREE_ERROR, BT_CHECK_KEY_ORDER,
       [](TKUINT32) { return std::string("Key Number 2l"); }},
      {"end marker",
       [](DamageTree &t) {
         TKUINT32 ui32Leaf = t.leaves().back();
         TKBYTE *puc = t.env.pMgr->raw(ui32Leaf);
         // Lowering the count hides the last entry without touching its bytes, so the leaf seems
         // to end with "zz".
         btSetU16(puc + 34, rd16(puc + 34) - 1);
         return ui32Leaf;
       },
       TK_ERR_BTREE_ERROR, BT_CHECK_END_MARKER, nullptr},
      {"unreadable child",
       [](DamageTree &t) {
         TKBYTE *puc = t.env.pMgr->raw(t.env.ui32Root);
         // The manager has no block 99999, and its own error must come through the check
         // unchanged. The message shows the address as 1869F.
         btSetU32(puc + rd16(puc + 40), 99999);
         return 99999u;
       },
       TK_ERR_NOT_FOUND, BT_CHECK_READ_FAILED, hex("Failed to get block at %X")},
      {"no overall length",
       [](DamageTree &t) {
         TKUINT32 ui32Leaf;
         TKBYTE *pe = t.doEntry(&ui32Leaf);
         TKBYTE ucAddr[4];
         // The flags, two one-byte lengths, the four-byte overall length and the two-byte key come
         // first, so the chain address starts at offset 9.
         memcpy(ucAddr, pe + 9, 4);
         // The same entry without the overall length: the key moves to offset 3 and the address to
         // 5. It is four bytes shorter than the original, so it fits in its place.
         TKBYTE rebuilt[] = {BTE_FIRST | BTE_LAST | BTE_DATA_ONLY, 2, 4, 'z', 'z', 0, 0, 0, 0};
         memcpy(rebuilt + 5, ucAddr, 4);
         memcpy(pe, rebuilt, sizeof(rebuilt));
         return ui32Leaf;
       },
       TK_ERR_BTREE_ERROR, BT_CHECK_NO_OVERALL_LEN,
       [](TKUINT32) { return std::string("OverallDataLength field is missing"); }},
      {"chain block type",
       [](DamageTree &t) {
         TreeWalk walk = walkTree(*t.env.pMgr, t.env.ui32Root);
         // The second block of the chain is the damaged one, but the report names the first, where
         // the chain starts.
         t.env.pMgr->raw(walk.chainBlocks[1])[31] = BLK_TYPE_BT_LEAF_DATA;
         return walk.chainBlocks[0];
       },
       TK_ERR_BTREE_ERROR, BT_CHECK_DO_BLK_TYPE, hex("Corrupt DO chain starting at %X")},
      {"short chain",
       [](DamageTree &t) {
         // The chain now ends after its first block, far short of the 10000 bytes the entry
         // states.
         btSetU32(t.env.pMgr->raw(t.chainFirst()) + 8, 0);
         return t.chainFirst();
       },
       TK_ERR_BTREE_ERROR, BT_CHECK_DO_CHAIN_LEN, hex("Corrupt DO chain starting at %X")},
      {"count",
       [](DamageTree &t) {
         TKBYTE *puc = t.env.pMgr->raw(t.env.ui32Root);
         TKBYTE *pe = puc + rd16(puc + 40);
         // Only the number in the parent is changed. The report names the child whose entries do
         // not add up to it.
         btSetU32(pe + 4, rd32(pe + 4) + 1);
         return rd32(pe);
       },
       TK_ERR_BTREE_ERROR, BT_CHECK_COUNTS, nullptr},
      {"block bounds",
       [](DamageTree &t) {
         TKUINT32 ui32Leaf = t.leaves()[0];
         // 65535 offsets would need 131070 bytes, so the check has to refuse the count before it
         // follows an offset out of the block.
         btSetU16(t.env.pMgr->raw(ui32Leaf) + 34, 0xFFFF);
         return ui32Leaf;
       },
       TK_ERR_BTREE_ERROR, BT_CHECK_BLOCK_DAMAGE, hex("Corrupt block at %X")},
      {"chain address",
       [](DamageTree &t) {
         TKUINT32 ui32Leaf;
         TKBYTE *pe = t.doEntry(&ui32Leaf);
         // The data length is 3, one byte too few for a chain address. The overall length in the
         // middle is 0x2710, the true 10000, so nothing else is wrong with the entry.
         TKBYTE rebuilt[] = {BTE_FIRST | BTE_LAST | BTE_DATA_ONLY | BTE_OVERALL_LEN,
                             2,
                             3,
                             0x10,
                             0x27,
                             0,
                             0,
                             'z',
                             'z',
                             1,
                             2,
                             3};
         memcpy(pe, rebuilt, sizeof(rebuilt));
         return ui32Leaf;
       },
       TK_ERR_BTREE_ERROR, BT_CHECK_DO_ADDR,
       [](TKUINT32) { return std::string("getEntryData couldn't get the DO blk addr."); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pszName);
    // Each case damages a tree of its own, since nothing repairs it afterwards.
    DamageTree tree;
    ASSERT_GE(tree.leaves().size(), 2u);
    // The tree must pass before the damage, or the report could be about something else.
    ASSERT_EQ(TK_OK, tree.env.check());
    TKUINT32 ui32Where = c.damage(tree);
    BTREE_ERR_STRUCT err;
    // The report is filled with a pattern, so a field the check failed to set would not pass for a
    // result.
    memset(&err, 0xCC, sizeof(err));
    EXPECT_EQ(c.rc, tree.env.pTree->btCheck(&err));
    EXPECT_EQ(c.ui32Type, err.ui32Type);
    EXPECT_EQ(ui32Where, err.ui64BlkAddr);
    if (c.message) {
      EXPECT_EQ(c.message(ui32Where), err.szMsg);
    }
    EXPECT_EQ(4096u, err.ui64BlockSize);
    EXPECT_EQ(0u, tree.env.pMgr->heldBlocks());
  }
  {
    DamageTree tree;
    TKBYTE *puc = tree.env.pMgr->raw(tree.leaves().back());
    TKUINT uiCount = rd16(puc + 34);
    btSetU16(puc + 34, uiCount - 1);
    BTREE_ERR_STRUCT err;
    EXPECT_EQ(TK_ERR_BTREE_ERROR, tree.env.pTree->btCheck(&err));
    char sz[64];
    // The message gives the index of the last visible entry: with a stored count of 10 lowered to
    // 9 that is 8, hence uiCount - 2. The letter after the number is part of the text.
    snprintf(sz, sizeof(sz), "Invalid Infinity Marker %ul", static_cast<unsigned>(uiCount - 2));
    EXPECT_STREQ(sz, err.szMsg);
  }
  {
    DamageTree tree;
    TKBYTE *puc = tree.env.pMgr->raw(tree.env.ui32Root);
    TKBYTE *pe = puc + rd16(puc + 40);
    TKUINT32 ui32Stored = rd32(pe + 4);
    btSetU32(pe + 4, ui32Stored + 1);
    BTREE_ERR_STRUCT err;
    EXPECT_EQ(TK_ERR_BTREE_ERROR, tree.env.pTree->btCheck(&err));
    char sz[64];
    // "Expected" is the number stored in the parent and "got" what the child really holds.
    snprintf(sz, sizeof(sz), "Counts do not match.  Expected %d, got %d",
             static_cast<int>(ui32Stored + 1), static_cast<int>(ui32Stored));
    EXPECT_STREQ(sz, err.szMsg);
  }
}

// The report's statistics for a healthy two-level tree.
TEST(TkBtreeTest, TheCheckCountsLevelsKeysAndChains) {
  DamageTree tree;
  BTREE_ERR_STRUCT err;
  ASSERT_EQ(TK_OK, tree.env.pTree->btCheck(&err));
  TreeWalk walk = walkTree(*tree.env.pMgr, tree.env.ui32Root);
  EXPECT_EQ(2u, err.ui64NumLevels);
  EXPECT_EQ(walk.treeBlocks.size(), err.ui64NumBlocks);
  // Levels are numbered from the root, so in this two-level tree 1 is the leaf level. This count
  // includes further pieces of a value, the one below counts each key once.
  EXPECT_EQ(walk.leaves.size(), err.LevelStats[1].ui64KeyCount);
  EXPECT_EQ(42u, err.LevelStats[1].ui64FirstKeyCount); // 41 keys and the end marker
  EXPECT_EQ(3u, err.LevelStats[1].ui64DOBlkCount);
  EXPECT_EQ(1u, err.LevelStats[0].ui64BlkCount);
  // The total covers the root's entries as well as those in the leaves.
  EXPECT_EQ(walk.leaves.size() + err.LevelStats[0].ui64KeyCount, err.ui64NumKeys);
}

// ---------------------------------------------------------------------------
// Deletion and block moves
// ---------------------------------------------------------------------------

class CountingStatus : public IF_DeleteStatus {
public:
  explicit CountingStatus(RCODE rcAnswer) : m_rcAnswer(rcAnswer) {}
  // Notes the number it is given and answers with the fixed code, so one class serves both for
  // going on and for stopping the deletion.
  RCODE reportDelete(TKUINT uiBlocksDeleted, TKUINT uiBlockSize) override {
    m_calls.push_back(uiBlocksDeleted);
    m_uiBlockSize = uiBlockSize;
    return m_rcAnswer;
  }
  RCODE m_rcAnswer;
  std::vector<TKUINT> m_calls;
  TKUINT m_uiBlockSize = 0;
};

TEST(TkBtreeTest, FreeingAChainReportsEveryTwentyFiveBlocks) {
  // One value per leaf: a leaf level of more than 60 blocks.
  auto build = [](TreeEnv &env) {
    for (TKUINT n = 0; n < 80; n++) {
      // Two values of 300 bytes do not fit into a 512-byte block.
      env.insert(keyN(n), valueOf(n, 300));
    }
  };
  {
    TreeEnv env(512, false, true);
    build(env);
    std::vector<TKUINT32> leaves = leafBlocks(env);
    ASSERT_GT(leaves.size(), 60u);
    CountingStatus status(TK_OK);
    TKUINT uiFreed = 0;
    TKUINT32 ui32Stop = 0;
    // The limit of 60 ends the run in the middle of the level, and the address of the next block
    // comes back so that the caller can go on from there.
    ASSERT_EQ(TK_OK, env.pTree->btFreeBlockChain(leaves[0], 60, &uiFreed, &ui32Stop, &status));
    EXPECT_EQ(60u, uiFreed);
    EXPECT_EQ(leaves[60], ui32Stop);
    // The call comes with the twenty-fifth block, before that one is counted, so the numbers are
    // 24 and 49. A third would need 75 blocks.
    EXPECT_EQ((std::vector<TKUINT>{24, 49}), status.m_calls);
    EXPECT_EQ(512u, status.m_uiBlockSize);
    for (TKUINT i = 0; i < 60; i++) {
      EXPECT_EQ(BLK_TYPE_FREE, env.pMgr->raw(leaves[i])[31]);
    }
  }
  {
    TreeEnv env(512, false, true);
    build(env);
    std::vector<TKUINT32> leaves = leafBlocks(env);
    CountingStatus status(TK_ERR_FAILURE);
    TKUINT uiFreed = 0;
    TKUINT32 ui32Stop = 0;
    EXPECT_EQ(TK_ERR_FAILURE,
              env.pTree->btFreeBlockChain(leaves[0], 0, &uiFreed, &ui32Stop, &status));
    // The block in hand when the callback refuses is still freed. The count and the stop address
    // both include that, so a later call would miss none and repeat none.
    EXPECT_EQ(25u, uiFreed);
    EXPECT_EQ(leaves[25], ui32Stop);
    EXPECT_EQ(std::vector<TKUINT>{24}, status.m_calls);
    EXPECT_NE(BLK_TYPE_FREE, env.pMgr->raw(leaves[25])[31]);
  }
}

TEST(TkBtreeTest, DeletingATreeFreesEveryBlock) {
  TreeEnv env(512, true, true);
  for (TKUINT n = 0; n < 300; n++) {
    // Each third key has a 2000-byte value in a chain, so the deletion has to free chains as well
    // as the levels. The 60-byte keys make the tree at least three levels deep.
    ASSERT_EQ(TK_OK, env.insert(keyN(n, 60), valueOf(n, n % 3 ? 20 : 2000)));
  }
  TKUINT32 ui32Chains[BT_MAX_LEVELS];
  TKUINT uiLevels = 0;
  ASSERT_EQ(TK_OK, env.pTree->btGetBlockChains(ui32Chains, &uiLevels));
  EXPECT_EQ(env.ui32Root, ui32Chains[0]);
  EXPECT_GE(uiLevels, 3u);
  ASSERT_EQ(TK_OK, env.pTree->btDeleteTree(nullptr));
  // Blocks freed during the inserts are in both lists too, so equal sizes cover the tree's whole
  // life.
  EXPECT_EQ(env.pMgr->made().size(), env.pMgr->freed().size());
  for (TKUINT32 ui32 : env.pMgr->made()) {
    EXPECT_EQ(BLK_TYPE_FREE, env.pMgr->raw(ui32)[31]);
  }
  EXPECT_EQ(0u, env.pMgr->m_uiDoubleFrees);
}

// The target of a move is a block the manager delivers, formatted free by
// the caller.
TKUINT32 freeTarget(TestBlockMgr *pMgr) {
  // The zeroed image counts as a free block. It is also entered among the blocks made, so it must
  // be in use once the move is done.
  return pMgr->addImage(std::vector<TKBYTE>(pMgr->m_uiBlockSize, 0));
}

TEST(TkBtreeTest, MovingBlocks) {
  TreeEnv env(512, true, true);
  std::map<std::string, std::string> model;
  for (TKUINT n = 0; n < 150; n++) {
    // 1500 bytes are past the 819 allowed in leaves at this block size, so 15 of the keys have
    // chains.
    model[keyN(n, 60)] = valueOf(n, n % 10 ? 30 : 1500);
    ASSERT_EQ(TK_OK, env.insert(keyN(n, 60), model[keyN(n, 60)]));
  }
  // A target that is not free: nothing changes.
  std::vector<TKUINT32> leaves = leafBlocks(env);
  std::map<TKUINT32, std::vector<TKBYTE>> before;
  // All blocks are copied, since a move that failed late could have changed a neighbour or a
  // parent and not just the two blocks named.
  for (auto &e : env.pMgr->m_table) {
    before[e.first] = e.second->m_buf;
  }
  // The target is a leaf in use and must be refused before the first write. Moving a block onto
  // itself is refused with a code of its own.
  EXPECT_EQ(TK_ERR_BTREE_ERROR, env.pTree->btMoveBlock(leaves[3], leaves[5]));
  EXPECT_EQ(TK_ERR_INVALID_PARM, env.pTree->btMoveBlock(leaves[3], leaves[3]));
  for (auto &e : env.pMgr->m_table) {
    EXPECT_EQ(before[e.first], e.second->m_buf) << e.first;
  }
  // A leaf, a non-leaf, the root, a chain's first and a later block.
  TreeWalk walk = walkTree(*env.pMgr, env.ui32Root);
  TKUINT32 ui32Chain0 = walk.chainBlocks[0];
  TKUINT32 ui32Chain1 = walk.chainBlocks[1];
  TKUINT32 ui32Chains[BT_MAX_LEVELS];
  TKUINT uiLevels = 0;
  ASSERT_EQ(TK_OK, env.pTree->btGetBlockChains(ui32Chains, &uiLevels));
  ASSERT_GE(uiLevels, 3u);
  // Different links point at each kind: a parent entry and both neighbours at a leaf, the tree
  // object at the root, a leaf entry at a chain's first block, and the block before it at a later
  // one.
  for (TKUINT32 ui32From : {leaves[3], ui32Chains[1], env.ui32Root, ui32Chain0, ui32Chain1}) {
    TKUINT32 ui32To = freeTarget(env.pMgr);
    bool bRoot = ui32From == env.pTree->getRootBlockId();
    // Copied before the move, to show below that the source is read and not rewritten.
    std::vector<TKBYTE> old = env.pMgr->m_table[ui32From]->m_buf;
    ASSERT_EQ(TK_OK, env.pTree->btMoveBlock(ui32From, ui32To)) << ui32From;
    if (bRoot) {
      EXPECT_EQ(ui32To, env.pTree->getRootBlockId());
    }
    // The old block is left to the caller, as it was.
    EXPECT_EQ(old, env.pMgr->m_table[ui32From]->m_buf);
    // Freeing the source is the caller's part. It is done by hand here, or the account of blocks
    // in treeMatches would report it as lost.
    env.pMgr->raw(ui32From)[31] = BLK_TYPE_FREE;
    env.pMgr->m_freed.insert(ui32From);
    env.ui32Root = env.pTree->getRootBlockId();
    ASSERT_TRUE(treeMatches(env, model)) << ui32From;
  }
  env.pTree->btResetBtree();
  ASSERT_EQ(TK_OK, locate(env.pTree, keyN(1, 60), MATCH_EXACT).rc);
  // A move is refused while a position is held, since the position could refer to the block that
  // moves.
  EXPECT_EQ(TK_ERR_BTREE_BAD_STATE, env.pTree->btMoveBlock(leaves[4], freeTarget(env.pMgr)));
}

// ---------------------------------------------------------------------------
// Faults the tree mends
// ---------------------------------------------------------------------------

TEST(TkBtreeTest, AnEmptyKeyIsNeverRemoved) {
  TreeEnv env(512, true, true);
  std::map<std::string, std::string> model;
  for (TKUINT n = 0; n < 50; n++) {
    model[keyN(n)] = valueOf(n, 40);
    ASSERT_EQ(TK_OK, env.insert(keyN(n), model[keyN(n)]));
  }
  // An empty key would match the end marker, and without the marker the last leaf has no end. A
  // null key of length 0 must be refused in the same way.
  EXPECT_EQ(TK_ERR_ILLEGAL_OP, env.pTree->btRemoveEntry(kp(""), 0, 0));
  EXPECT_EQ(TK_ERR_ILLEGAL_OP, env.pTree->btRemoveEntry(nullptr, 0, 0));
  EXPECT_TRUE(treeMatches(env, model));
}

TEST(TkBtreeTest, KeysTooLargeAreRefusedBeforeAnyBlockIsMade) {
  TreeEnv env(4096, false, true);
  size_t uiMade = env.pMgr->made().size();
  std::string k1025(1025, 'k');
  // The first call of a stream, whose chain would be written before the key is needed. The length
  // must be tested up front, so that no block is left behind.
  EXPECT_EQ(TK_ERR_KEY_TOO_LARGE,
            env.pTree->btInsertEntry(kp(k1025), 1025, 1025, kp("v"), 1, 1, 0, nullptr, nullptr));
  EXPECT_EQ(uiMade, env.pMgr->made().size());
  // The refused first call started nothing.
  EXPECT_EQ(TK_ERR_BTREE_BAD_STATE,
            env.pTree->btInsertEntry(kp(k1025), 1025, 1025, kp("v"), 1, 0, 1, nullptr, nullptr));
  std::string k1024(1024, 'k');
  // The longest key allowed also works when the value is streamed, where the entry has to hold the
  // overall length and an address as well.
  EXPECT_EQ(TK_OK, env.insertStreamed(k1024, {"a", "b"}));
  EXPECT_TRUE(treeMatches(env, {{k1024, "ab"}}));
  // In small blocks a key must leave room for its entry.
  TreeEnv small(512, false, true);
  // 452 bytes are the most a 512-byte block takes, so 453 is the first length refused, whole and
  // streamed alike.
  for (TKUINT uiLen : {453u, 478u}) {
    std::string k(uiLen, 'q');
    EXPECT_EQ(TK_ERR_KEY_TOO_LARGE, small.insert(k, "v")) << uiLen;
    EXPECT_EQ(TK_ERR_KEY_TOO_LARGE, small.insertStreamed(k, {"v", "w"})) << uiLen;
  }
  std::string k452(452, 'q');
  EXPECT_EQ(TK_OK, small.insert(k452, "v"));
  EXPECT_TRUE(treeMatches(small, {{k452, "v"}}));
}

TEST(TkBtreeTest, LaterCallsWithoutAStreamAreRefused) {
  TreeEnv env(4096, false, true);
  // Both kinds of later call are tried, one from the middle of a stream and one that would end it.
  for (TKUINT bLast : {0u, 1u}) {
    EXPECT_EQ(TK_ERR_BTREE_BAD_STATE,
              env.pTree->btInsertEntry(kp("k"), 1, 1, kp("v"), 1, 0, bLast, nullptr, nullptr));
    EXPECT_EQ(TK_ERR_BTREE_BAD_STATE,
              env.pTree->btReplaceEntry(kp("k"), 1, 1, kp("v"), 1, 0, bLast, 1, nullptr, nullptr));
  }
  // The refused calls must neither free a chain nor make one: the single block made is the root.
  EXPECT_TRUE(env.pMgr->freed().empty());
  EXPECT_EQ(1u, env.pMgr->made().size());
  EXPECT_TRUE(treeMatches(env, {}));
}

TEST(TkBtreeTest, AStreamedReplaceWithoutTruncationKeepsTheOldTail) {
  TreeEnv env(4096, true, true);
  std::string old = valueOf(1, 3000);
  ASSERT_EQ(TK_OK, env.insert("k", old));
  ASSERT_EQ(TK_OK, env.replaceStreamed("k", {std::string(500, 'A'), std::string(500, 'B')}, false));
  // The two calls together cover bytes 0 to 999. The tail starts where the whole stream ends, not
  // where the first call ended, and the length stays 3000.
  std::string want = std::string(500, 'A') + std::string(500, 'B') + old.substr(1000);
  EXPECT_TRUE(treeMatches(env, {{"k", want}}));
  // Truncating, it is the new value alone.
  ASSERT_EQ(TK_OK, env.replaceStreamed("k", {"x", "y"}, true));
  EXPECT_TRUE(treeMatches(env, {{"k", "xy"}}));
}

TEST(TkBtreeTest, AnEmptyStreamedValueReadsBackEmpty) {
  TreeEnv env(4096, false, true);
  // Both pieces are empty, so the value has no bytes, yet the entry must still state its overall
  // length as 0.
  ASSERT_EQ(TK_OK, env.insertStreamed("e", {"", ""}));
  std::vector<LeafEntry> entry = piecesOf(env, "e");
  ASSERT_EQ(1u, entry.size());
  EXPECT_TRUE(entry[0].ucFlags & BTE_OVERALL_LEN);
  EXPECT_EQ(0u, entry[0].ui32Overall);
  Found f = locate(env.pTree, "e", MATCH_EXACT);
  ASSERT_EQ(TK_OK, f.rc);
  EXPECT_EQ(0u, f.uiDataLen);
  TKBYTE buf[4];
  TKUINT uiGot = 9;
  // The first read already meets the end, and the locate above has reported length 0.
  EXPECT_EQ(TK_ERR_EOF, env.pTree->btGetEntry(kp("e"), 1, buf, sizeof(buf), &uiGot));
  EXPECT_TRUE(treeMatches(env, {{"e", ""}}));
}

// A chain whose links loop, even with consistent back links, stops with
// 0xC012 at its second visit: freed blocks are marked free first.
TEST(TkBtreeTest, LoopingChainsStopWhenFreed) {
  {
    TreeEnv env(4096, false, true);
    ASSERT_EQ(TK_OK, env.insert("k", valueOf(1, 10000)));
    std::vector<TKUINT32> chain = walkTree(*env.pMgr, env.ui32Root).chainBlocks;
    ASSERT_EQ(3u, chain.size());
    // The last block leads back to the first, and the first names the last as its previous one, so
    // a comparison of links finds nothing wrong.
    btSetU32(env.pMgr->raw(chain[2]) + 8, chain[0]);
    btSetU32(env.pMgr->raw(chain[0]) + 4, chain[2]);
    EXPECT_EQ(TK_ERR_BTREE_ERROR, env.remove("k"));
    EXPECT_EQ(0u, env.pMgr->m_uiDoubleFrees);
    // Each block is freed once. The walk stops when it comes back to the first and finds it marked
    // free.
    EXPECT_EQ(3u, env.pMgr->freed().size());
    // The tree lost its value's chain half way: no more updates.
    EXPECT_EQ(TK_ERR_BTREE_ERROR, env.insert("j", "v"));
  }
  {
    TreeEnv env(512, false, true);
    for (TKUINT n = 0; n < 20; n++) {
      ASSERT_EQ(TK_OK, env.insert(keyN(n), valueOf(n, 300)));
    }
    std::vector<TKUINT32> leaves = leafBlocks(env);
    ASSERT_GE(leaves.size(), 4u);
    // The loop begins at the second leaf and not at the start, so a comparison with the first
    // address would not end the walk.
    btSetU32(env.pMgr->raw(leaves[3]) + 8, leaves[1]);
    btSetU32(env.pMgr->raw(leaves[1]) + 4, leaves[3]);
    TKUINT uiFreed = 0;
    EXPECT_EQ(TK_ERR_BTREE_ERROR,
              env.pTree->btFreeBlockChain(leaves[0], 0, &uiFreed, nullptr, nullptr));
    // Leaves 0 to 3 are freed, then leaf 1 comes up again with the free mark and the call ends.
    EXPECT_EQ(4u, uiFreed);
    EXPECT_EQ(0u, env.pMgr->m_uiDoubleFrees);
  }
}

// Reading a value whose chain loops with consistent links in both
// directions, and whose entry claims 4 billion bytes: every call ends.
// A non-leaf entry whose child address is 0 leads nowhere: positioning by
// ordinal and searching by key through it end with the block manager's
// answer for a block it does not have, as an unreadable child does.
TEST(TkBtreeTest, AChildAddressOfZeroIsDamage) {
  DamageTree t;
  TKBYTE *puc = t.env.pMgr->raw(t.env.ui32Root);
  // Only the root's first entry is changed, so the leaves under the other entries stay reachable.
  btSetU32(puc + rd16(puc + 40), 0);
  TKBYTE key[BT_MAX_KEY_SIZE];
  TKUINT uiKeyLen = 0;
  EXPECT_EQ(TK_ERR_NOT_FOUND, t.env.pTree->btPositionTo(0, key, sizeof(key), &uiKeyLen));
  EXPECT_EQ(TK_ERR_NOT_FOUND, locate(t.env.pTree, keyN(0), MATCH_EXACT).rc);
  // The rest of the tree is still reached.
  EXPECT_EQ(TK_OK, locate(t.env.pTree, "zz", MATCH_EXACT).rc);
}

TEST(TkBtreeTest, ReadingALoopingChainEnds) {
  TreeEnv env(512, false, true);
  ASSERT_EQ(TK_OK, env.insert("k", valueOf(1, 2000)));
  std::vector<TKUINT32> chain = walkTree(*env.pMgr, env.ui32Root).chainBlocks;
  ASSERT_EQ(5u, chain.size());
  // Links that agree in both directions leave the reader no sign of the loop, so it has to end by
  // count.
  btSetU32(env.pMgr->raw(chain[4]) + 8, chain[0]);
  btSetU32(env.pMgr->raw(chain[0]) + 4, chain[4]);
  TKBYTE *pucLeaf = env.pMgr->raw(env.ui32Root);
  for (TKUINT i = 0; i < rd16(pucLeaf + 34); i++) {
    TKBYTE *pe = pucLeaf + rd16(pucLeaf + 40 + 2 * i);
    if (pe[0] & BTE_DATA_ONLY) {
      // With the true length the read would stop after 2000 bytes and not reach the loop.
      // 4000000000 still fits in 32 bits.
      btSetEntryOverallLength(pe, 4000000000u);
    }
  }
  Found f = locate(env.pTree, "k", MATCH_EXACT);
  ASSERT_EQ(TK_OK, f.rc);
  EXPECT_EQ(4000000000u, f.uiDataLen);
  // The offset lies within the length claimed, so it is not refused as the caller's mistake. The
  // walk towards it has to give up by itself.
  EXPECT_EQ(TK_ERR_BTREE_ERROR, env.pTree->btSetReadPosition(kp("k"), 1, 3999999999u));
  ASSERT_EQ(TK_OK, env.pTree->btRewind());
  std::vector<TKBYTE> buf(100000);
  TKUINT uiGot = 0;
  // A read ends when the buffer is full. It goes round the 2000 bytes of the chain about fifty
  // times to fill 100000 and still returns success.
  EXPECT_EQ(TK_OK, env.pTree->btGetEntry(kp("k"), 1, buf.data(), buf.size(), &uiGot));
  EXPECT_EQ(buf.size(), uiGot);
  BTREE_ERR_STRUCT err;
  EXPECT_EQ(TK_ERR_BTREE_ERROR, env.pTree->btCheck(&err));
  // That some damage is reported is what counts. The kind is left open.
  EXPECT_NE(0u, err.ui32Type);
}

// A block holding only middle pieces of a value ends with the same key as
// the block before it: the move walks along the level to find it.
TEST(TkBtreeTest, ABlockOfMiddlePiecesMoves) {
  TreeEnv env(4096, false, true);
  std::map<std::string, std::string> model;
  model["f"] = valueOf(1, 3000);
  model["g"] = valueOf(2, 6000);
  ASSERT_EQ(TK_OK, env.insert("f", model["f"]));
  ASSERT_EQ(TK_OK, env.insert("g", model["g"]));
  std::vector<TKUINT32> leaves = leafBlocks(env);
  // The leaves hold "f" with the first piece, the middle piece alone, and the last piece with the
  // end marker.
  ASSERT_EQ(3u, leaves.size());
  ASSERT_EQ(std::vector<std::string>{"g"}, leafKeys(env, leaves[1]));
  std::vector<LeafEntry> pieces = piecesOf(env, "g");
  // Neither flag is set, so the block has no entry that a search for the key would stop at.
  ASSERT_EQ(0, pieces[1].ucFlags & (BTE_FIRST | BTE_LAST));
  TKUINT32 ui32To = freeTarget(env.pMgr);
  // The parent's entries for the first two leaves have the same key, so the key alone finds the
  // first of them and not the one to be changed.
  ASSERT_EQ(TK_OK, env.pTree->btMoveBlock(leaves[1], ui32To));
  EXPECT_EQ(ui32To, leafBlocks(env)[1]);
  env.pMgr->raw(leaves[1])[31] = BLK_TYPE_FREE;
  // The old block is entered as freed by hand, as the caller of a move has to do.
  env.pMgr->m_freed.insert(leaves[1]);
  EXPECT_TRUE(treeMatches(env, model));
}

// A hint is used only when the key lies within the hinted leaf, never for
// the first and last key.
TEST(TkBtreeTest, StaleHintsGiveTheRightKey) {
  TreeEnv env(512, false, true);
  // Even numbers exist and odd ones do not, so a search for n with MATCH_INCL must find n + 1.
  for (TKUINT n = 0; n < 200; n += 2) {
    ASSERT_EQ(TK_OK, env.insert(keyN(n), valueOf(n, 10)));
  }
  TKUINT32 ui32Hint = 0;
  TKUINT uiIndex = 0;
  ASSERT_EQ(TK_OK, locate(env.pTree, keyN(100), MATCH_EXACT, &ui32Hint, &uiIndex).rc);
  // The hinted leaf must have keys on both sides of it, so the last leaf would not do.
  ASSERT_NE(leafBlocks(env).back(), ui32Hint);
  // The hint itself.
  TKUINT32 ui32H = ui32Hint;
  TKUINT uiI = uiIndex;
  EXPECT_EQ(keyN(100), locate(env.pTree, keyN(100), MATCH_EXACT, &ui32H, &uiI).key);
  // Far beyond the hinted leaf and in front of it.
  for (TKUINT n : {151u, 181u, 11u, 99u, 101u}) {
    // A locate writes its own result into the hint, so the old one is put back before each search.
    ui32H = ui32Hint;
    uiI = uiIndex;
    Found f = locate(env.pTree, keyN(n), MATCH_INCL, &ui32H, &uiI);
    EXPECT_EQ(TK_OK, f.rc) << n;
    EXPECT_EQ(keyN(n + 1), f.key) << n;
    ui32H = ui32Hint;
    uiI = uiIndex;
    // From the even key in front, MATCH_EXCL must skip that key and arrive at the same one as
    // above.
    f = locate(env.pTree, keyN(n - 1), MATCH_EXCL, &ui32H, &uiI);
    EXPECT_EQ(keyN(n + 1), f.key) << n;
  }
  TKBYTE key[64];
  TKUINT uiKeyLen = 0;
  ui32H = ui32Hint;
  uiI = uiIndex;
  // These calls take no search key. If the hint were followed, they would find the ends of the
  // hinted leaf instead of the ends of the tree.
  ASSERT_EQ(TK_OK, env.pTree->btFirstEntry(key, sizeof(key), &uiKeyLen, nullptr, &ui32H, &uiI));
  EXPECT_EQ(keyN(0), std::string(reinterpret_cast<char *>(key), uiKeyLen));
  ui32H = ui32Hint;
  ASSERT_EQ(TK_OK, env.pTree->btLastEntry(key, sizeof(key), &uiKeyLen, nullptr, &ui32H, &uiI));
  EXPECT_EQ(keyN(198), std::string(reinterpret_cast<char *>(key), uiKeyLen));
  // A hint naming a freed block, a chain block or nothing.
  env.pTree->btResetBtree();
  ASSERT_EQ(TK_OK, env.insert("zz", valueOf(1, 2000)));
  TKUINT32 ui32Chain = walkTree(*env.pMgr, env.ui32Root).chainBlocks.at(0);
  // The hinted leaf has changed since the hint was taken, so the stored index may now point at
  // another entry.
  ASSERT_EQ(TK_OK, env.remove(keyN(100)));
  // The addresses stand for a leaf that has changed, a block of the wrong kind, one the manager
  // does not have, and a block above the leaves. None may lead to an error or a wrong key.
  for (TKUINT32 ui32Bad : {ui32Hint, ui32Chain, 77777u, env.ui32Root}) {
    ui32H = ui32Bad;
    uiI = 1;
    Found f = locate(env.pTree, keyN(101), MATCH_INCL, &ui32H, &uiI);
    EXPECT_EQ(keyN(102), f.key) << ui32Bad;
  }
}

// A last leaf that holds only the end marker says nothing of where its
// keys would begin: its hint is not taken.
TEST(TkBtreeTest, AHintToALeafOfOnlyTheEndMarkerIsNotTaken) {
  TreeEnv env(512, false, true);
  for (const char *psz : {"a", "b", "c", "d"}) {
    // An entry of 456 data bytes takes 463 with its offset. That leaves 9 of 472, enough for the
    // end marker but not for another value.
    ASSERT_EQ(TK_OK, env.insert(psz, valueOf(psz[0], 456)));
  }
  std::vector<TKUINT32> leaves = leafBlocks(env);
  ASSERT_GT(leaves.size(), 1u);
  // Its neighbour is too full for a merge, so the last leaf is left with
  // the end marker once "d" goes; made so by hand.
  TKBYTE *puc = env.pMgr->raw(leaves.back());
  ASSERT_EQ((std::vector<std::string>{"d", ""}), leafKeys(env, leaves.back()));
  // The size is read before the next line overwrites the only offset that leads to the entry.
  TKUINT uiSize = btStoredEntrySize(puc + rd16(puc + 40), BLK_TYPE_BT_LEAF_DATA);
  // The marker's offset moves to the first place and the count drops to 1. The bytes of "d" stay
  // where they are but belong to no entry.
  btSetU16(puc + 40, rd16(puc + 42));
  btSetU16(puc + 34, 1);
  // The available space grows by the entry and its offset, the gap behind the offsets just by the
  // 2 bytes of the offset, since the entry leaves a hole and not more gap.
  btSetU16(puc + 28, rd16(puc + 28) + uiSize + 2);
  btSetU16(puc + 38, rd16(puc + 38) + 2);
  // The hand-made state must pass all checks, so the searches below run on a sound tree.
  ASSERT_TRUE(treeMatches(
      env, {{"a", valueOf('a', 456)}, {"b", valueOf('b', 456)}, {"c", valueOf('c', 456)}}));
  TKUINT32 ui32Hint = leaves.back();
  TKUINT uiIndex = 0;
  // The end marker sorts behind "b0". Taken at its word the hint would put the search at the end
  // of the tree, although "c" in the leaf before is the answer.
  Found f = locate(env.pTree, "b0", MATCH_INCL, &ui32Hint, &uiIndex);
  EXPECT_EQ(TK_OK, f.rc);
  EXPECT_EQ("c", f.key);
  ui32Hint = leaves.back();
  EXPECT_EQ(TK_OK, locate(env.pTree, "c", MATCH_EXACT, &ui32Hint, &uiIndex).rc);
}

// A refused last call of a streamed insert frees what the earlier calls
// wrote and ends the insert; so does a failure before the tree changed.
TEST(TkBtreeTest, AFailedStreamedInsertLeavesNoBlocksAndNoStream) {
  TreeEnv env(4096, false, true);
  std::map<std::string, std::string> model;
  model["k"] = "v";
  ASSERT_EQ(TK_OK, env.insert("k", "v"));
  EXPECT_EQ(TK_ERR_NOT_UNIQUE,
            env.insertStreamed("k", {valueOf(1, 5000), valueOf(2, 5000), valueOf(3, 10)}));
  EXPECT_TRUE(blocksAccounted(env));
  EXPECT_EQ(3u, env.pMgr->freed().size());
  model["j"] = "w";
  // A stream left open would get in the way of this insert.
  ASSERT_EQ(TK_OK, env.insert("j", "w"));
  EXPECT_TRUE(treeMatches(env, model));
  // The manager cannot make the second chain block: nothing of the value
  // stays and the tree goes on.
  env.pMgr->m_uiFailCreateAt = env.pMgr->m_uiCreates + 2;
  EXPECT_EQ(TK_ERR_MEM, env.insertStreamed("m", {valueOf(4, 6000), "x"}));
  model["n"] = "z";
  ASSERT_EQ(TK_OK, env.insert("n", "z"));
  EXPECT_TRUE(treeMatches(env, model));
}

// A failure after the tree changed leaves it without undo: the object
// refuses to go on (the check still runs).
TEST(TkBtreeTest, AFailureAfterAChangeMarksTheTreeDamaged) {
  TreeEnv env(512, false, true);
  // The root leaf splits: a new level is added (the root changes), then
  // the split's new block cannot be made.
  env.pMgr->m_uiFailCreateAt = env.pMgr->m_uiCreates + 2;
  RCODE rc = TK_OK;
  TKUINT n = 0;
  // The bound keeps the loop finite should the failure not come. The sixth entry still fits, the
  // seventh splits the leaf.
  while (rc == TK_OK && n < 100) {
    rc = env.insert(keyN(n), valueOf(n, 60));
    n++;
  }
  ASSERT_EQ(TK_ERR_MEM, rc);
  BTREE_ERR_STRUCT err;
  // The result is left open, since it depends on how far the split got. What matters is that the
  // check still runs on a tree that refuses other calls.
  EXPECT_NE(TK_ERR_BTREE_BAD_STATE, env.pTree->btCheck(&err));
  EXPECT_EQ(TK_ERR_BTREE_ERROR, env.insert("x", "y"));
  EXPECT_EQ(TK_ERR_BTREE_ERROR, locate(env.pTree, keyN(3), MATCH_EXACT).rc);
  // A failure before any change does not.
  TreeEnv fresh(512, false, true);
  // The very next block read fails, before anything is written. The same insert succeeds
  // afterwards, so the failure left no mark.
  fresh.pMgr->m_uiFailGetAt = fresh.pMgr->m_uiGets + 1;
  EXPECT_EQ(TK_ERR_MEM, fresh.insert("a", "b"));
  EXPECT_EQ(TK_OK, fresh.insert("a", "b"));
  EXPECT_TRUE(treeMatches(fresh, {{"a", "b"}}));
}

// The manager may put another buffer in place of one made writable: the
// tree always writes to the one it finds.
TEST(TkBtreeTest, ABufferSwappedOnPrepareIsFollowed) {
  TreeEnv env(512, true, true);
  env.pMgr->m_bCopyOnPrepare = true;
  std::map<std::string, std::string> model;
  for (TKUINT n = 0; n < 400; n++) {
    // 211 shares no factor with 400, so each key is inserted once, in scattered order.
    TKUINT m = (n * 211) % 400;
    // Each seventh key has 1200 bytes and so a chain, which lets buffers be swapped in chain
    // blocks as well as in leaves and upper levels.
    model[keyN(m)] = valueOf(m, m % 7 ? m % 90 : 1200);
    ASSERT_EQ(TK_OK, env.insert(keyN(m), model[keyN(m)])) << n;
  }
  for (TKUINT n = 0; n < 400; n += 3) {
    ASSERT_EQ(TK_OK, env.remove(keyN(n)));
    model.erase(keyN(n));
  }
  // The removed keys are the multiples of 3, so the replaced ones, 1, 4, 7 and so on, all still
  // exist. The lengths change both ways between chain and leaf entry.
  for (TKUINT n = 1; n < 400; n += 3) {
    model[keyN(n)] = valueOf(n + 1, n % 5 ? 10 : 900);
    ASSERT_EQ(TK_OK, env.replace(keyN(n), model[keyN(n)]));
  }
  // Shows that the manager did hand out other buffers. Without swaps the test would pass without
  // testing them.
  EXPECT_GT(env.pMgr->m_uiSwaps, 100u);
  EXPECT_TRUE(treeMatches(env, model));
}

} // namespace

// Two leaves in the middle of the tree name each other as previous and
// next as well, so that a key stepping started inside them goes round,
// each step passing the check of its back link. Over the whole run of
// calls the walk must end at its second pass of a leaf, in either
// direction, and a change of direction is no loop.
TEST(TkBtreeTest, KeySteppingOverLeavesThatLinkInALoopEnds) {
  TreeEnv env(512, false, true);
  for (TKUINT n = 0; n < 60; n++) {
    ASSERT_EQ(TK_OK, env.insert(keyN(n), valueOf(n, 40)));
  }
  std::vector<TKUINT32> leaves = leafBlocks(env);
  ASSERT_GE(leaves.size(), 8u);
  const TKUINT32 ui32A = leaves[3];
  const TKUINT32 ui32B = leaves[4];
  // The leaves already link from A on to B and from B back to A. The two writes add the opposite
  // pair, so that both directions lead round and each back link agrees.
  btSetU32(env.pMgr->raw(ui32A) + 4, ui32B);
  btSetU32(env.pMgr->raw(ui32B) + 8, ui32A);
  const std::string start = leafKeys(env, ui32A).front();
  // Counted from the leaves themselves, as the limit for the number of steps depends on how many
  // entries they hold.
  const TKUINT uiLoopKeys =
      static_cast<TKUINT>(leafKeys(env, ui32A).size() + leafKeys(env, ui32B).size());
  for (int iDir : {1, -1, 0}) {
    SCOPED_TRACE(iDir == 1 ? "forward" : iDir == -1 ? "back" : "back and forth, then forward");
    // Each direction starts with a new locate, so the walk before it does not count.
    ASSERT_EQ(TK_OK, locate(env.pTree, start, MATCH_EXACT).rc);
    TKBYTE key[BT_MAX_KEY_SIZE];
    memcpy(key, start.data(), start.size());
    TKUINT uiLen = len(start);
    RCODE rc = TK_OK;
    if (iDir == 0) {
      // Three steps on and three back end where they began. They must all succeed, since coming
      // back to an entry by turning round is no loop.
      for (int i = 0; rc == TK_OK && i < 6; i++) {
        rc = (i % 2) ? env.pTree->btPrevEntry(key, sizeof(key), &uiLen, nullptr, nullptr, nullptr)
                     : env.pTree->btNextEntry(key, sizeof(key), &uiLen, nullptr, nullptr, nullptr);
      }
      ASSERT_EQ(TK_OK, rc);
    }
    TKUINT uiSteps = 0;
    // Without the bound a walk that never noticed the loop would hang the test instead of failing
    // it.
    while (rc == TK_OK && uiSteps < 100) {
      rc = iDir >= 0 ? env.pTree->btNextEntry(key, sizeof(key), &uiLen, nullptr, nullptr, nullptr)
                     : env.pTree->btPrevEntry(key, sizeof(key), &uiLen, nullptr, nullptr, nullptr);
      // Adds 1 for a step that succeeded and 0 for the one that ended the walk.
      uiSteps += rc == TK_OK;
    }
    EXPECT_EQ(TK_ERR_BTREE_ERROR, rc);
    // The walk may start inside the first leaf and has to come back to it before the loop shows,
    // so somewhat more than one round is allowed, up to two.
    EXPECT_LE(uiSteps, 2 * uiLoopKeys) << "the walk went round more than once";
  }
}
