// B-tree search, key stepping, value reading, positions and counts on trees
// laid out by the builder, checked against a std::map reference.
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ambrox/db/db.h"
#include "ambrox/storage/blockcache.h"
#include "ambrox/storage/storagesystem.h"
#include "support/btree_env.h"
#include "support/rfl_env.h"

using namespace storage_test;

namespace {

// The pointer lives only as long as the string. A temporary, as in kp("big"), is good until the
// end of the full call expression it stands in.
const TKBYTE *kp(const std::string &s) {
  return reinterpret_cast<const TKBYTE *>(s.data());
}

// Tests take this figure before and after a run of calls. Equal values mean that each use taken on
// a cached block was given back.
TKUINT64 cacheUses() {
  return gv_AmbxSysData.pBlockCacheMgr->m_ui64TotalUseCount;
}

// What one search gave. Check rc first: after a failure the block and index may still be the hint
// that went in, and the lengths may be their initial 0.
struct Located {
  RCODE rc;
  std::string key;
  TKUINT uiDataLen = 0;
  TKUINT uiPosition = 0;
  TKUINT32 ui32Blk = 0;
  TKUINT uiIndex = 0;
};

// Runs one search on a copy of the key. Without pHint the block address and index go in as 0,
// which means no hint.
Located locate(F_Btree *bt, const std::string &key, TKUINT uiMatch,
               const BtKeyPlace *pHint = nullptr, TKUINT uiBufSize = 1100) {
  Located r;
  // The vector is at least as long as the key so the copy fits, while the tree is told uiBufSize.
  // That lets a test claim a buffer of 299 bytes and look for the overflow error.
  std::vector<TKBYTE> buf(std::max<size_t>(uiBufSize, key.size()));
  memcpy(buf.data(), key.data(), key.size());
  TKUINT uiLen = static_cast<TKUINT>(key.size());
  r.ui32Blk = pHint ? pHint->ui32BlkAddr : 0;
  r.uiIndex = pHint ? pHint->uiIndex : 0;
  // Block address and index work both ways: the hint goes in and the place of the entry found
  // comes out.
  r.rc = bt->btLocateEntry(buf.data(), uiBufSize, &uiLen, uiMatch, &r.uiPosition, &r.uiDataLen,
                           &r.ui32Blk, &r.uiIndex);
  r.key.assign(reinterpret_cast<char *>(buf.data()), uiLen);
  return r;
}

// One tree layout with the number of levels it must come out with, the leaf level included. The
// level check catches a layout that no longer exercises the depth its name promises.
struct ShapeCase {
  const char *name;
  BtShape shape;
  TKUINT uiKeys;
  TKUINT uiMaxValue;
  size_t uiLevels;
};

BtShape shapeOf(TKUINT uiB, bool bData, bool bCounts, TKUINT uiLeaf, TKUINT uiNonLeaf,
                TKUINT uiPiece = 0, TKUINT uiDOFrom = 0) {
  BtShape s;
  s.uiBlockSize = uiB;
  s.bData = bData;
  s.bCounts = bCounts;
  s.uiLeafEntries = uiLeaf;
  s.uiNonLeafEntries = uiNonLeaf;
  s.uiMaxPiece = uiPiece;
  s.uiDataOnlyFrom = uiDOFrom;
  return s;
}

// The end marker takes an entry too, which matters for the level counts. For 200 keys at 6 a leaf,
// 201 entries make 34 leaves; at 8 a block these need 5 blocks above them and then one root, so 3
// levels.
const ShapeCase kShapes[] = {
    {"one level with data", shapeOf(4096, true, false, 0, 0), 12, 60, 1},
    {"one level, keys only, counts", shapeOf(4096, false, true, 0, 0), 30, 0, 1},
    {"two levels, pieces", shapeOf(4096, true, false, 8, 0, 100), 60, 300, 2},
    {"two levels, counts, pieces", shapeOf(4096, true, true, 8, 0, 100), 60, 300, 2},
    {"three levels, keys only, counts", shapeOf(4096, false, true, 6, 8), 200, 0, 3},
    {"three levels, keys only", shapeOf(4096, false, false, 6, 8), 200, 0, 3},
    {"four levels, counts, pieces and data-only", shapeOf(4096, true, true, 4, 6, 150, 600), 150,
     700, 4},
    {"four levels, data-only, no counts", shapeOf(8192, true, false, 3, 4, 0, 300), 90, 400, 4},
    // Blocks of one and two entries: the smallest a search divides.
    {"one entry a leaf, two a non-leaf", shapeOf(4096, true, false, 1, 2), 10, 40, 5},
    {"two entries a leaf, pieces", shapeOf(4096, true, false, 2, 3, 30), 20, 100, 4},
};

// Each TEST_P of this suite runs once for each entry of kShapes.
class BtSearch : public ::testing::TestWithParam<ShapeCase> {};

// The std::map gives the key and value a search must find, and the builder's record gives the
// block, index and ordinal. Neither answer comes from the tree code under test.
TEST_P(BtSearch, EveryKeyEveryModeMatchesTheReference) {
  const ShapeCase &sc = GetParam();
  BtTreeEnv env;
  ASSERT_EQ(TK_OK, env.setUp(sc.shape, btSampleKeys(sc.uiKeys, sc.uiMaxValue)));
  ASSERT_EQ(sc.uiLevels, env.builder().levels().size());
  F_Btree *bt = env.bt();
  const auto &ref = env.ref();
  TKUINT64 ui64Uses = cacheUses();

  std::vector<std::string> probes;
  for (const auto &p : ref) {
    probes.push_back(p.first);
    // A key that is not stored and sorts just after its neighbour: "k00007!" lies after "k00007"
    // and before "k00008". It makes the searches end between two entries.
    probes.push_back(p.first + "!");
  }
  probes.push_back("a");
  probes.push_back("z");
  for (const std::string &probe : probes) {
    bool bStored = ref.count(probe) != 0;
    for (TKUINT uiMatch : {MATCH_EXACT, MATCH_INCL, MATCH_EXCL}) {
      // upper_bound is the first key greater than the probe, as MATCH_EXCL wants; lower_bound is
      // the first key not less than it, which serves the other two modes.
      auto it = uiMatch == MATCH_EXCL ? ref.upper_bound(probe) : ref.lower_bound(probe);
      RCODE rcWant = TK_OK;
      // Tested before the end of the map, because an exact search for a missing key must say not
      // found even when the probe sorts after the last key, as "z" does.
      if (uiMatch == MATCH_EXACT && !bStored) {
        rcWant = TK_ERR_NOT_FOUND;
      } else if (it == ref.end()) {
        rcWant = TK_ERR_EOF;
      }
      for (bool bHint : {false, true}) {
        // The hint is the builder's recorded place of the probe itself, so a probe that is not
        // stored has none.
        if (bHint && !bStored) {
          continue;
        }
        const BtKeyPlace *pHint = bHint ? &env.builder().place(probe) : nullptr;
        Located r = locate(bt, probe, uiMatch, pHint);
        SCOPED_TRACE(std::string(sc.name) + " probe " + probe + " mode " + std::to_string(uiMatch) +
                     (bHint ? " hinted" : ""));
        ASSERT_EQ(rcWant, r.rc);
        if (rcWant != TK_OK) {
          continue;
        }
        if (uiMatch != MATCH_EXACT) {
          EXPECT_EQ(it->first, r.key);
        }
        // Taken for the key found, not the probe. For "k00007!" in MATCH_INCL the place to compare
        // with is that of the next key.
        const BtKeyPlace &place = env.builder().place(it->first);
        EXPECT_EQ(it->second.size(), r.uiDataLen);
        EXPECT_EQ(place.ui32BlkAddr, r.ui32Blk);
        EXPECT_EQ(place.uiIndex, r.uiIndex);
        if (sc.shape.bCounts && !bHint) {
          EXPECT_EQ(place.uiPosition, r.uiPosition);
        }
        if (sc.shape.bData && uiMatch == MATCH_INCL && !bHint) {
          std::string value;
          // readValue goes on from where the tree stands, so it has to follow the search for this
          // same key with no other search between.
          ASSERT_EQ(TK_OK, env.readValue(it->first, &value, 777));
          EXPECT_EQ(it->second, value);
        }
      }
    }
  }
  EXPECT_EQ(ui64Uses, cacheUses()) << "a tree holds no block between calls";

  // First and last, and the walks both ways.
  TKBYTE key[1100];
  TKUINT uiLen = 0, uiDataLen = 0;
  // Positions on the first key, which the loop below records before it takes its first step. That
  // is why the loop is a do-while.
  ASSERT_EQ(TK_OK, bt->btFirstEntry(key, sizeof(key), &uiLen, &uiDataLen));
  EXPECT_EQ(ref.begin()->first, std::string(reinterpret_cast<char *>(key), uiLen));
  std::vector<std::string> forward;
  RCODE rc;
  do {
    forward.emplace_back(reinterpret_cast<char *>(key), uiLen);
    // at() throws for a key the map does not hold, so a stray key ends the test here instead of
    // being inserted with an empty value.
    EXPECT_EQ(ref.at(forward.back()).size(), uiDataLen);
  } while ((rc = bt->btNextEntry(key, sizeof(key), &uiLen, &uiDataLen)) == TK_OK);
  EXPECT_EQ(TK_ERR_EOF, rc);
  EXPECT_EQ(TK_ERR_EOF, bt->btNextEntry(key, sizeof(key), &uiLen)) << "stays on the end marker";
  std::vector<std::string> backward;
  // Starts from the end marker the forward walk stopped on, so the first step back gives the last
  // key. Without the walk to the end before it, the list would come out short.
  while ((rc = bt->btPrevEntry(key, sizeof(key), &uiLen, &uiDataLen)) == TK_OK) {
    backward.emplace_back(reinterpret_cast<char *>(key), uiLen);
  }
  EXPECT_EQ(TK_ERR_BOF, rc);
  std::vector<std::string> keys;
  for (const auto &p : ref) {
    keys.push_back(p.first);
  }
  // Comparing whole lists shows missing, repeated and misordered keys alike; a value stored in
  // several pieces must still give its key once.
  EXPECT_EQ(keys, forward);
  std::vector<std::string> reversed(keys.rbegin(), keys.rend());
  EXPECT_EQ(reversed, backward);

  ASSERT_EQ(TK_OK, bt->btLastEntry(key, sizeof(key), &uiLen));
  EXPECT_EQ(ref.rbegin()->first, std::string(reinterpret_cast<char *>(key), uiLen));
  EXPECT_EQ(ui64Uses, cacheUses());
}

// Locating a key and reading its value's first bytes in one call gives
// what the search followed by the first read gives, whatever the hint, the
// buffer and the value's pieces; the reads after it go on from there; a
// value in data-only blocks is left to them.
TEST_P(BtSearch, LocateAndReadIsTheSearchAndTheFirstRead) {
  const ShapeCase &sc = GetParam();
  // Shapes with keys only have no value to read, so they pass without a check.
  if (!sc.shape.bData) {
    return;
  }
  BtTreeEnv env;
  ASSERT_EQ(TK_OK, env.setUp(sc.shape, btSampleKeys(sc.uiKeys, sc.uiMaxValue)));
  F_Btree *bt = env.bt();
  const TKUINT64 ui64Uses = cacheUses();
  // The rest of the value, read on until its end.
  auto readRest = [&](const std::string &key, std::string *pValue) {
    // Reads on from wherever the tree stands, so it completes what the combined call began. If
    // that call already gave the whole value, the first read here returns TK_ERR_EOF and nothing
    // is appended. 97 divides neither 100 nor 150, so reads do not stay in step with pieces of
    // those sizes.
    std::vector<TKBYTE> buf(97);
    TKUINT uiLen = 0;
    RCODE rc;
    while ((rc = bt->btGetEntry(kp(key), 0, static_cast<TKUINT>(key.size()), buf.data(),
                                static_cast<TKUINT>(buf.size()), &uiLen)) == TK_OK) {
      pValue->append(reinterpret_cast<char *>(buf.data()), uiLen);
    }
    EXPECT_EQ(TK_ERR_EOF, rc);
  };
  for (const auto &p : env.ref()) {
    const std::string &key = p.first;
    const BtKeyPlace &place = env.builder().place(key);
    for (bool bHint : {false, true}) {
      // The sizes run from a single byte to 100000, which is larger than either block size in use,
      // so both a cut-off first read and one that could take a whole value are tried.
      for (TKUINT uiBufSize : {1u, 10u, 100u, 512u, 100000u}) {
        SCOPED_TRACE(std::string(sc.name) + " key " + key + (bHint ? " hinted" : "") + " buffer " +
                     std::to_string(uiBufSize));
        std::vector<TKBYTE> buf(uiBufSize);
        TKBYTE ucKey[1100];
        memcpy(ucKey, key.data(), key.size());
        TKUINT uiDataLen = 0;
        TKUINT32 ui32Blk = bHint ? place.ui32BlkAddr : 0;
        TKUINT uiIndex = bHint ? place.uiIndex : 0;
        // Preset to a value other than 0, so the check for a data-only value fails if the call
        // leaves the count untouched.
        TKUINT uiRead = 99;
        ASSERT_EQ(TK_OK, bt->btLocateAndRead(ucKey, static_cast<TKUINT>(key.size()), &uiDataLen,
                                             &ui32Blk, &uiIndex, buf.data(), uiBufSize, &uiRead));
        EXPECT_EQ(p.second.size(), uiDataLen);
        EXPECT_EQ(place.ui32BlkAddr, ui32Blk);
        EXPECT_EQ(place.uiIndex, uiIndex);
        // The first read is expected to run through pieces: a 300-byte value in pieces of 100 with
        // a 512-byte buffer wants 300 bytes, not 100.
        const TKUINT uiWant = std::min<TKUINT>(uiBufSize, uiDataLen);
        if (place.ui32DOAddr) {
          EXPECT_EQ(0u, uiRead);
        } else {
          EXPECT_EQ(uiWant, uiRead);
        }
        // Both must be saved before the rest is read, since reading further blocks can raise the
        // highest transaction id.
        const TKUINT64 ui64High = bt->btGetHighTransID();
        const bool bCurrent = bt->btBlocksWereCurrent();
        std::string value(reinterpret_cast<char *>(buf.data()), uiRead);
        readRest(key, &value);
        EXPECT_EQ(p.second, value);
        // The same search and first read in two calls.
        Located r = locate(bt, key, MATCH_EXACT, bHint ? &place : nullptr);
        ASSERT_EQ(TK_OK, r.rc);
        TKUINT uiFirst = 0;
        // An empty value has no first read to compare: btGetEntry would answer TK_ERR_EOF, and
        // uiFirst rightly stays 0.
        if (uiDataLen) {
          ASSERT_EQ(TK_OK, bt->btGetEntry(kp(key), 0, static_cast<TKUINT>(key.size()), buf.data(),
                                          uiBufSize, &uiFirst));
        }
        EXPECT_EQ(uiWant, uiFirst);
        // For a data-only value the combined call read no data while the separate read went into
        // the data-only blocks, so the two need not have seen the same blocks.
        if (!place.ui32DOAddr) {
          EXPECT_EQ(ui64High, bt->btGetHighTransID());
          EXPECT_EQ(bCurrent, bt->btBlocksWereCurrent());
        }
      }
    }
    EXPECT_EQ(ui64Uses, cacheUses()) << "a tree holds no block between calls";
  }
  TKBYTE ucMissing[] = {'a'};
  TKUINT uiDataLen = 0;
  TKUINT uiRead = 0;
  TKBYTE b;
  // The block address and index may be null when the caller has no hint and does not want the
  // place. A miss must leave the count of bytes read at 0 and hold no block.
  EXPECT_EQ(TK_ERR_NOT_FOUND,
            bt->btLocateAndRead(ucMissing, 1, &uiDataLen, nullptr, nullptr, &b, 1, &uiRead));
  EXPECT_EQ(0u, uiRead);
  EXPECT_EQ(ui64Uses, cacheUses());
}

INSTANTIATE_TEST_SUITE_P(Shapes, BtSearch, ::testing::ValuesIn(kShapes),
                         [](const ::testing::TestParamInfo<ShapeCase> &info) {
                           // gtest allows only letters, digits and underscores in a test name, so
                           // "one level with data" becomes "one_level_with_data". The cast matters
                           // because isalnum is undefined for negative char values.
                           std::string s;
                           for (const char *p = info.param.name; *p; p++) {
                             s += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           }
                           return s;
                         });

// A tree without keys still has its end marker, so first, last and inclusive searches report the
// end instead of an error.
TEST(BtSearchEdges, EmptyTree) {
  BtTreeEnv env;
  ASSERT_EQ(TK_OK, env.setUp(shapeOf(4096, true, false, 0, 0), {}));
  TKBYTE key[100];
  TKUINT uiLen = 0;
  EXPECT_EQ(TK_ERR_EOF, env.bt()->btFirstEntry(key, sizeof(key), &uiLen));
  EXPECT_EQ(TK_ERR_EOF, env.bt()->btLastEntry(key, sizeof(key), &uiLen));
  EXPECT_EQ(TK_ERR_EOF, locate(env.bt(), "abc", MATCH_INCL).rc);
  EXPECT_EQ(TK_ERR_NOT_FOUND, locate(env.bt(), "abc", MATCH_EXACT).rc);
  // This differs from a walk that runs off the end: there the tree stays on the end marker and a
  // further step gives TK_ERR_EOF again.
  EXPECT_EQ(TK_ERR_BTREE_BAD_STATE, env.bt()->btNextEntry(key, sizeof(key), &uiLen))
      << "a failed search leaves the tree unpositioned";
}

TEST(BtSearchEdges, PiecesWithinAndAcrossLeaves) {
  // Leaf 1: a1 a2 a3 (one value in three pieces); leaf 2: b, then c's
  // three pieces spread so that c's last piece ends the leaf; leaf 3: d.
  BtShape s = shapeOf(4096, true, false, 3, 0, 10);
  // With 10 bytes a piece and 3 entries a leaf, the 30 bytes of a give three entries that fill
  // leaf 1. Then b and the two pieces of c fill leaf 2, and d shares leaf 3 with the end marker.
  KeyValues kv = {
      {"a", std::string(30, 'A')}, {"b", "bee"}, {"c", std::string(20, 'C')}, {"d", "dee"}};
  BtTreeEnv env;
  ASSERT_EQ(TK_OK, env.setUp(s, kv));
  const auto &leaves = env.builder().levels()[0];
  ASSERT_EQ(3u, leaves.size());
  Located r = locate(env.bt(), "a", MATCH_EXACT);
  ASSERT_EQ(TK_OK, r.rc);
  EXPECT_EQ(leaves[0], r.ui32Blk);
  EXPECT_EQ(0u, r.uiIndex) << "an exact match lands on the first of the pieces";
  EXPECT_EQ(30u, r.uiDataLen);
  // Going past a means skipping its remaining pieces, not just one entry. They end leaf 1, so the
  // search has to move to leaf 2 to find b.
  r = locate(env.bt(), "a", MATCH_EXCL);
  ASSERT_EQ(TK_OK, r.rc);
  EXPECT_EQ("b", r.key) << "the pieces ending a leaf lead into the next one";
  EXPECT_EQ(leaves[1], r.ui32Blk);
  r = locate(env.bt(), "c", MATCH_EXCL);
  ASSERT_EQ(TK_OK, r.rc);
  EXPECT_EQ("d", r.key);
  // Nothing follows d but the end marker, which is reported as the end and never as a key.
  r = locate(env.bt(), "d", MATCH_EXCL);
  EXPECT_EQ(TK_ERR_EOF, r.rc);
  // A hint at a middle piece steps back to the first piece.
  BtKeyPlace hint = env.builder().place("a");
  // The pieces of a lie at 0, 1 and 2 of leaf 1, so the index that comes back must be 0 although 2
  // went in. Starting at 2 would lose the first 20 bytes of the value.
  hint.uiIndex = 2;
  r = locate(env.bt(), "a", MATCH_EXACT, &hint);
  ASSERT_EQ(TK_OK, r.rc);
  EXPECT_EQ(0u, r.uiIndex);
  ASSERT_EQ(TK_OK, locate(env.bt(), "c", MATCH_EXACT).rc);
  std::string value;
  ASSERT_EQ(TK_OK, env.readValue("c", &value, 7));
  EXPECT_EQ(std::string(20, 'C'), value) << "pieces read across the leaf boundary";
}

TEST(BtSearchEdges, ForeignHintsAreIgnored) {
  BtTreeEnv env;
  KeyValues kv = btSampleKeys(40, 20);
  // The last argument keeps setUp from writing and opening the tree, so the extra block can be
  // added to the images first. write and open then follow by hand, in that order.
  ASSERT_EQ(TK_OK, env.setUp(shapeOf(4096, true, false, 5, 0), kv, false));
  // A leaf of another logical file holding the key with other data.
  std::vector<TKBYTE> *pImg;
  TKUINT32 ui32Foreign = env.builder().newBlock(BLK_TYPE_BT_LEAF_DATA, &pImg);
  // Gives the block another logical file number. Apart from that it is a well-formed data leaf
  // with the wanted key at index 0, so nothing but its owner tells it from a good hint.
  btSetU16(&(*pImg)[BT_LF_NUM_OFFSET], 999);
  // The entry is a complete one-piece value of 99 bytes, so a search that took the hint would
  // report 99 as the data length. The empty key after it is the leaf's end marker.
  env.builder().setEntries(ui32Foreign,
                           {btEntryBytes(5, BTE_FIRST | BTE_LAST, "k00007", std::string(99, 'x')),
                            btEntryBytes(5, BTE_FIRST | BTE_LAST, "", "")});
  ASSERT_EQ(TK_OK, env.write());
  ASSERT_EQ(TK_OK, env.open());
  BtKeyPlace hint{};
  hint.ui32BlkAddr = ui32Foreign;
  hint.uiIndex = 0;
  Located r = locate(env.bt(), "k00007", MATCH_EXACT, &hint);
  ASSERT_EQ(TK_OK, r.rc);
  EXPECT_EQ(kv[7].second.size(), r.uiDataLen);
  EXPECT_EQ(env.builder().place("k00007").ui32BlkAddr, r.ui32Blk);
  // With 40 keys at 5 a leaf the root is not a leaf, so the hinted index does not point at a key
  // entry. The search must fall back to the normal descent and find the same place.
  hint.ui32BlkAddr = env.builder().root(); // a non-leaf block
  r = locate(env.bt(), "k00007", MATCH_INCL, &hint);
  ASSERT_EQ(TK_OK, r.rc);
  EXPECT_EQ("k00007", r.key);
  EXPECT_EQ(env.builder().place("k00007").ui32BlkAddr, r.ui32Blk);
  // A hint at the wrong leaf of the right tree.
  hint = env.builder().place("k00030");
  // This hint passes for block type and logical file, and only the keys in the leaf show that
  // k00007 is not among them.
  r = locate(env.bt(), "k00007", MATCH_INCL, &hint);
  ASSERT_EQ(TK_OK, r.rc);
  EXPECT_EQ("k00007", r.key);
}

// A last leaf holding only the end marker says nothing of where its keys
// would begin: a hint to it is not taken.
TEST(BtSearchEdges, AHintToALeafOfOnlyTheEndMarkerIsNotTaken) {
  BtTreeEnv env;
  // Five keys at 5 a leaf fill the first leaf exactly, which pushes the end marker alone into the
  // second.
  KeyValues kv = btSampleKeys(5, 20);
  ASSERT_EQ(TK_OK, env.setUp(shapeOf(4096, true, false, 5, 0), kv));
  const auto &leaves = env.builder().levels()[0];
  ASSERT_EQ(2u, leaves.size());
  BtKeyPlace hint{};
  hint.ui32BlkAddr = leaves[1];
  hint.uiIndex = 0;
  // "k00001x" sorts between k00001 and k00002. If the hint were taken, the first entry not less
  // than it would be the end marker, and the search would report the end although k00002 exists.
  Located r = locate(env.bt(), "k00001x", MATCH_INCL, &hint);
  ASSERT_EQ(TK_OK, r.rc);
  EXPECT_EQ("k00002", r.key);
  EXPECT_EQ(leaves[0], r.ui32Blk);
}

TEST(BtSearchEdges, KeyLengthsAndBuffers) {
  BtTreeEnv env;
  // The first key found by any search for "a" is the one of 300 bytes, which the buffer checks
  // below rely on.
  KeyValues kv = {{std::string(300, 'm'), "v"}, {"z", "w"}};
  ASSERT_EQ(TK_OK, env.setUp(shapeOf(4096, true, false, 0, 0), kv));
  // The longest key a search takes is 1024 bytes: 1025 is refused, and 1024 is searched for
  // normally in the next check.
  EXPECT_EQ(TK_ERR_KEY_TOO_LARGE, locate(env.bt(), std::string(1025, 'a'), MATCH_INCL).rc);
  EXPECT_EQ(TK_ERR_EOF, locate(env.bt(), std::string(1024, '\xFF'), MATCH_INCL).rc)
      << "the end marker sorts after the largest key";
  // MATCH_FIRST ignores the key, whatever its length.
  std::vector<TKBYTE> buf(5000, 'q');
  // 5000 is well above the key length limit, so success here shows that the length is not checked
  // in this mode. It is replaced by the length of the key found.
  TKUINT uiLen = 5000;
  ASSERT_EQ(TK_OK, env.bt()->btLocateEntry(buf.data(), 5000, &uiLen, MATCH_FIRST));
  EXPECT_EQ(300u, uiLen);
  // The buffer has to hold the key found, not the key searched for: 300 bytes are needed, so 299
  // fails and 300 is just enough.
  EXPECT_EQ(TK_ERR_BUFFER_OVERFLOW, locate(env.bt(), "a", MATCH_INCL, nullptr, 299).rc);
  EXPECT_EQ(TK_OK, locate(env.bt(), "a", MATCH_INCL, nullptr, 300).rc);
}

TEST(BtSearchEdges, StateAndTransactionErrors) {
  BtTreeEnv env;
  ASSERT_EQ(TK_OK, env.setUp(shapeOf(4096, true, false, 0, 0), btSampleKeys(5)));
  F_Btree *bt = env.bt();
  // setUp left the tree open, and an open tree must be closed before it can be opened again.
  EXPECT_EQ(TK_ERR_BTREE_BAD_STATE, bt->btOpen(env.db(), &env.lf(), false, true));
  TKBYTE key[50];
  TKUINT uiLen = 0, uiRead = 0;
  // The tree is open but no search has placed it on an entry yet, so stepping and reading are
  // refused.
  EXPECT_EQ(TK_ERR_BTREE_BAD_STATE, bt->btPrevEntry(key, sizeof(key), &uiLen));
  EXPECT_EQ(TK_ERR_BTREE_BAD_STATE, bt->btGetEntry(key, 50, 0, key, 50, &uiRead));
  EXPECT_EQ(TK_ERR_BTREE_BAD_STATE, bt->btPositionTo(0, key, 50, &uiLen)) << "no counts";
  // Takes the transaction away under the open tree: the next search must notice this itself and
  // not rely on the check made at opening.
  env.fx().setTrans(env.db(), AMBX_NO_TRANS, 0, 0);
  EXPECT_EQ(DB_ERR_NO_TRANS_ACTIVE, locate(bt, "k00001", MATCH_INCL).rc);
  bt->btClose();
  EXPECT_FALSE(bt->isOpen());
  // The failed open leaves the tree closed, which is why the search after it reports a bad state
  // and not the missing transaction.
  EXPECT_EQ(DB_ERR_NO_TRANS_ACTIVE, bt->btOpen(env.db(), &env.lf(), false, true));
  EXPECT_EQ(TK_ERR_BTREE_BAD_STATE, locate(bt, "k00001", MATCH_INCL).rc);
  LFILE none{};
  // A read transaction is put back first, so the failure that follows comes from the empty LFILE
  // with its root address of 0 and not from the missing transaction.
  env.fx().setTrans(env.db(), AMBX_READ_TRANS, 5, env.builder().endAddr());
  EXPECT_EQ(TK_ERR_FAILURE, bt->btOpen(env.db(), &none, false, true));
}

// ---- Reading ----

TEST(BtRead, TwoPiecesInParts) {
  BtShape s = shapeOf(4096, true, false, 0, 0, 2500);
  std::string big(5000, '\0');
  for (size_t i = 0; i < big.size(); i++) {
    // Since 7 is odd, the pattern runs through all 256 byte values before it repeats, so data
    // taken from a wrong offset shows unless the error is a multiple of 256.
    big[i] = static_cast<char>(i * 7);
  }
  BtTreeEnv env;
  ASSERT_EQ(TK_OK, env.setUp(s, {{"big", big}, {"next", "n"}}));
  // 5000 bytes at 2500 a piece give two, and a 4096-byte block cannot hold both, so the value
  // spans two leaves.
  ASSERT_EQ(2u, env.builder().place("big").uiPieces);
  F_Btree *bt = env.bt();
  ASSERT_EQ(TK_OK, locate(bt, "big", MATCH_EXACT).rc);
  std::vector<TKBYTE> buf(3000);
  TKUINT uiLen = 0;
  // One call fills the buffer from both pieces: 2500 bytes of the first and 500 of the second.
  ASSERT_EQ(TK_OK, bt->btGetEntry(kp("big"), 3, 3, buf.data(), 3000, &uiLen));
  EXPECT_EQ(3000u, uiLen);
  EXPECT_EQ(0, memcmp(buf.data(), big.data(), 3000));
  TKUINT uiPos = 0;
  ASSERT_EQ(TK_OK, bt->btGetReadPosition(kp("big"), 3, &uiPos));
  EXPECT_EQ(3000u, uiPos);
  // Goes on at 3000, where only 2000 of the 5000 bytes are left. A short read is still TK_OK; the
  // end is reported by the next call, with a length of 0.
  ASSERT_EQ(TK_OK, bt->btGetEntry(kp("big"), 3, 3, buf.data(), 3000, &uiLen));
  EXPECT_EQ(2000u, uiLen);
  EXPECT_EQ(0, memcmp(buf.data(), big.data() + 3000, 2000));
  EXPECT_EQ(TK_ERR_EOF, bt->btGetEntry(kp("big"), 3, 3, buf.data(), 3000, &uiLen));
  EXPECT_EQ(0u, uiLen);

  // Back into the first piece, from the second.
  ASSERT_EQ(TK_OK, bt->btSetReadPosition(kp("big"), 3, 0));
  ASSERT_EQ(TK_OK, bt->btGetEntry(kp("big"), 3, 3, buf.data(), 10, &uiLen));
  EXPECT_EQ(0, memcmp(buf.data(), big.data(), 10));
  // Ten bytes before the end, so a request for 100 gives 10.
  ASSERT_EQ(TK_OK, bt->btSetReadPosition(kp("big"), 3, 4990));
  ASSERT_EQ(TK_OK, bt->btGetEntry(kp("big"), 3, 3, buf.data(), 100, &uiLen));
  EXPECT_EQ(10u, uiLen);
  EXPECT_EQ(0, memcmp(buf.data(), big.data() + 4990, 10));
  // Offsets run from 0 to 4999; the value's length itself is already out of range.
  EXPECT_EQ(TK_ERR_INVALID_PARM, bt->btSetReadPosition(kp("big"), 3, 5000));

  // A null buffer skips.
  TKUINT uiKeyLen = 3;
  TKBYTE key[10] = {'b', 'i', 'g'};
  ASSERT_EQ(TK_OK, bt->btRewind(key, sizeof(key), &uiKeyLen));
  // Skipping 2600 bytes passes the end of the first piece at 2500, so the read after it has to
  // begin 100 bytes into the second.
  ASSERT_EQ(TK_OK, bt->btGetEntry(kp("big"), 3, 3, nullptr, 2600, &uiLen));
  EXPECT_EQ(2600u, uiLen);
  ASSERT_EQ(TK_OK, bt->btGetEntry(kp("big"), 3, 3, buf.data(), 5, &uiLen));
  EXPECT_EQ(0, memcmp(buf.data(), big.data() + 2600, 5));
  // Stepping from the second piece goes on to the next key.
  uiKeyLen = 3;
  ASSERT_EQ(TK_OK, bt->btNextEntry(key, sizeof(key), &uiKeyLen));
  EXPECT_EQ("next", std::string(reinterpret_cast<char *>(key), uiKeyLen));
}

TEST(BtRead, DataOnlyValue) {
  BtShape s = shapeOf(4096, true, false, 0, 0, 0, 0);
  // 9000 bytes do not fit in one 4096-byte block, and with no piece size set the builder puts the
  // value in a chain of data-only blocks.
  std::string big(9000, '\0');
  for (size_t i = 0; i < big.size(); i++) {
    big[i] = static_cast<char>('A' + i % 23);
  }
  BtTreeEnv env;
  ASSERT_EQ(TK_OK, env.setUp(s, {{"doc", big}}));
  ASSERT_NE(0u, env.builder().place("doc").ui32DOAddr);
  F_Btree *bt = env.bt();
  Located r = locate(bt, "doc", MATCH_EXACT);
  ASSERT_EQ(TK_OK, r.rc);
  EXPECT_EQ(9000u, r.uiDataLen);
  TKBYTE b1 = 0;
  TKUINT uiLen;
  ASSERT_EQ(TK_OK, bt->btGetEntry(kp("doc"), 3, 3, &b1, 1, &uiLen));
  EXPECT_EQ(static_cast<TKBYTE>(big[0]), b1) << "the first byte follows the key prefix";
  std::string rest;
  // One byte has been read already, so the rest starts at offset 1 and has 8999 bytes.
  ASSERT_EQ(TK_OK, env.readValue("doc", &rest, 4000));
  EXPECT_EQ(big.substr(1), rest);
  TKBYTE key[10] = {'d', 'o', 'c'};
  TKUINT uiKeyLen = 3;
  // The rewind has to return to the start of the data, not the start of the block, or the first
  // byte read would belong to the key.
  ASSERT_EQ(TK_OK, bt->btRewind(key, sizeof(key), &uiKeyLen));
  ASSERT_EQ(TK_OK, bt->btGetEntry(kp("doc"), 3, 3, &b1, 1, &uiLen));
  EXPECT_EQ(static_cast<TKBYTE>(big[0]), b1) << "also after a rewind";
  // The order matters: from the last byte, 8999, the position goes back three times and then
  // forward again, so a seek cannot pass by moving in one direction only.
  for (TKUINT uiAt : {8999u, 4060u, 4059u, 100u, 4070u}) {
    ASSERT_EQ(TK_OK, bt->btSetReadPosition(kp("doc"), 3, uiAt)) << uiAt;
    ASSERT_EQ(TK_OK, bt->btGetEntry(kp("doc"), 3, 3, &b1, 1, &uiLen));
    EXPECT_EQ(static_cast<TKBYTE>(big[uiAt]), b1) << uiAt;
  }
  EXPECT_TRUE(bt->btBlocksWereCurrent());
  EXPECT_EQ(1u, bt->btGetHighTransID());
}

TEST(BtRead, HighestTransactionOfTheValueBlocks) {
  BtShape s = shapeOf(4096, true, false, 2, 0, 100);
  BtTreeEnv env;
  ASSERT_EQ(TK_OK, env.setUp(s, {{"a", "x"}, {"v", std::string(300, 'p')}}, false));
  // The value's second leaf was written by a later transaction.
  const BtKeyPlace &p = env.builder().place("v");
  // Two entries a leaf put a and the first 100 bytes of v in one leaf, and the other two pieces of
  // v in the next. The link to that leaf is read from the built image.
  TKUINT32 ui32Second = btNextBlk(env.builder().image(p.ui32BlkAddr).data());
  ASSERT_NE(0u, ui32Second);
  // The id has to be set before the images are written. The reader runs as transaction 5 below, so
  // a block stamped 4 is still within its view.
  btSetU64(&env.builder().image(ui32Second)[BLK_TRANS_ID_OFFSET], 4);
  ASSERT_EQ(TK_OK, env.write());
  env.fx().setTrans(env.db(), AMBX_READ_TRANS, 5, env.builder().endAddr());
  ASSERT_EQ(TK_OK, env.open());
  ASSERT_EQ(TK_OK, locate(env.bt(), "v", MATCH_EXACT).rc);
  EXPECT_EQ(1u, env.bt()->btGetHighTransID()) << "positioning saw the first piece's leaf";
  std::string value;
  ASSERT_EQ(TK_OK, env.readValue("v", &value));
  EXPECT_EQ(300u, value.size());
  // The figure covers the blocks the value was read from, so it goes from 1 to 4 once the second
  // leaf has been read.
  EXPECT_EQ(4u, env.bt()->btGetHighTransID());
  EXPECT_TRUE(env.bt()->btBlocksWereCurrent());
}

// The same update transaction changes the leaf under a positioned tree.
class BtChangedLeaf : public ::testing::Test {
protected:
  // The built blocks carry transaction 1 and the tree is opened under update transaction 2.
  // Changes that rewrite makes with the same handle are therefore visible to the open tree at
  // once.
  void SetUp() override {
    ASSERT_EQ(TK_OK, env.setUp(shapeOf(4096, true, false, 4, 0), btSampleKeys(20, 10, 3), false));
    ASSERT_EQ(TK_OK, env.write());
    env.fx().setTrans(env.db(), AMBX_UPDATE_TRANS, 2, env.builder().endAddr());
    ASSERT_EQ(TK_OK, env.open());
  }
  // logPhysBlk on a leaf, then the entries given written into the new
  // version.
  void rewrite(TKUINT32 ui32Leaf, const std::vector<std::vector<TKBYTE>> &entries) {
    // Pins the current version. logPhysBlk takes the pointer's address because the pin moves to
    // the new version, and the pointer must be used from there on.
    F_CachedBlock *pSCache = nullptr;
    ASSERT_EQ(TK_OK, env.fx().database()->getBlock(env.db(), nullptr, ui32Leaf, nullptr, &pSCache));
    ASSERT_EQ(TK_OK, env.fx().database()->logPhysBlk(env.db(), &pSCache));
    std::vector<TKBYTE> &img = env.builder().image(ui32Leaf);
    // Has to come before the copy: img refers to the builder's image, which this call fills with
    // the new entries.
    env.builder().setEntries(ui32Leaf, entries);
    // The block header is left out, so the new version keeps the header it has in the cache, with
    // its own transaction id. The free byte count lies in that header and is therefore set
    // separately.
    memcpy(pSCache->getBlockPtr() + AMB_BLK_HDR_SIZE, img.data() + AMB_BLK_HDR_SIZE,
           img.size() - AMB_BLK_HDR_SIZE);
    pSCache->blockHeader()->ui16BlkBytesAvail = btBytesAvail(img.data());
    // Gives back the use taken by getBlock; without it the block would stay pinned and the use
    // count would be off.
    ScaReleaseCache(pSCache, false);
  }
  BtTreeEnv env;
};

TEST_F(BtChangedLeaf, NextKeyIsFoundAgainWhenTheCurrentOneIsGone) {
  const BtKeyPlace p = env.builder().place("k00005");
  ASSERT_EQ(TK_OK, locate(env.bt(), "k00005", MATCH_EXACT).rc);
  std::vector<std::vector<TKBYTE>> entries = env.builder().entries(p.ui32BlkAddr);
  // Entries and keys match one to one here, as the values are short enough for one piece, so
  // removing one entry removes the whole key.
  entries.erase(entries.begin() + p.uiIndex);
  rewrite(p.ui32BlkAddr, entries);
  TKBYTE key[20];
  memcpy(key, "k00005", 6);
  TKUINT uiLen = 6;
  // The remembered index now points at a different entry. The tree has to notice the changed leaf
  // and search by the key in the buffer, so the buffer must still hold k00005 on entry.
  ASSERT_EQ(TK_OK, env.bt()->btNextEntry(key, sizeof(key), &uiLen));
  EXPECT_EQ("k00006", std::string(reinterpret_cast<char *>(key), uiLen));
  uiLen = 6;
  memcpy(key, "k00006", 6);
  // The tree now stands on k00006 in the changed leaf; with k00005 gone, the key before it is
  // k00004.
  ASSERT_EQ(TK_OK, env.bt()->btPrevEntry(key, sizeof(key), &uiLen));
  EXPECT_EQ("k00004", std::string(reinterpret_cast<char *>(key), uiLen));
}

TEST_F(BtChangedLeaf, ReaderFindsTheKeyAgainUntilReadingBegan) {
  const BtKeyPlace p = env.builder().place("k00009");
  ASSERT_EQ(TK_OK, locate(env.bt(), "k00009", MATCH_EXACT).rc);
  std::vector<std::vector<TKBYTE>> entries = env.builder().entries(p.ui32BlkAddr);
  entries[p.uiIndex] = btEntryBytes(5, BTE_FIRST | BTE_LAST, "k00009", "changed!");
  rewrite(p.ui32BlkAddr, entries);
  std::string value;
  // No byte was read before the change, so the tree may look the key up again and give the new
  // value whole. The transaction id of 2 shows that the data came from the new version.
  ASSERT_EQ(TK_OK, env.readValue("k00009", &value, 3));
  EXPECT_EQ("changed!", value);
  EXPECT_EQ(2u, env.bt()->btGetHighTransID());
  EXPECT_TRUE(env.bt()->btBlocksWereCurrent());

  // Changed again after reading began: the reader must position again.
  TKBYTE key[20];
  memcpy(key, "k00009", 6);
  TKUINT uiKeyLen = 6;
  // Puts the tree back at the start of the value, so that the single byte read next marks this
  // reading as begun.
  ASSERT_EQ(TK_OK, env.bt()->btRewind(key, sizeof(key), &uiKeyLen));
  TKBYTE b;
  TKUINT uiLen;
  ASSERT_EQ(TK_OK, env.bt()->btGetEntry(kp("k00009"), 6, 6, &b, 1, &uiLen));
  entries[p.uiIndex] = btEntryBytes(5, BTE_FIRST | BTE_LAST, "k00009", "again");
  rewrite(p.ui32BlkAddr, entries);
  // One byte of "changed!" has been handed out. Going on in "again" would join parts of two
  // values, so the read is refused instead of the key being looked up again.
  EXPECT_EQ(TK_ERR_BTREE_BAD_STATE, env.bt()->btGetEntry(kp("k00009"), 6, 6, &b, 1, &uiLen));
}

// ---- Positions and counts ----

TEST(BtPositions, EveryOrdinalOfACountsTree) {
  for (bool bData : {false, true}) {
    BtTreeEnv env;
    KeyValues kv = btSampleKeys(120, bData ? 30 : 0);
    ASSERT_EQ(TK_OK, env.setUp(shapeOf(4096, bData, true, 5, 4), kv));
    // 120 keys and the end marker at 5 a leaf make 25 leaves; at 4 a block that gives 7, then 2,
    // then the root. The counts are thus added up over three levels above the leaves.
    ASSERT_EQ(4u, env.builder().levels().size());
    F_Btree *bt = env.bt();
    TKBYTE key[100];
    TKUINT uiLen = 0, uiPos = 0;
    for (TKUINT i = 0; i < kv.size(); i++) {
      // Ordinals start at 0, so each must lead to the key at the same index of the sorted input,
      // and btGetPosition must give the ordinal back.
      ASSERT_EQ(TK_OK, bt->btPositionTo(i, key, sizeof(key), &uiLen)) << i;
      EXPECT_EQ(kv[i].first, std::string(reinterpret_cast<char *>(key), uiLen));
      ASSERT_EQ(TK_OK, bt->btGetPosition(key, uiLen, &uiPos));
      EXPECT_EQ(i, uiPos);
      std::string value;
      ASSERT_EQ(TK_OK, env.readValue(kv[i].first, &value));
      EXPECT_EQ(bData ? kv[i].second : "", value);
    }
    // The end marker has ordinal 120 and is reported as the end. 121 lies beyond anything counted
    // and is an error.
    EXPECT_EQ(TK_ERR_EOF, bt->btPositionTo(120, key, sizeof(key), &uiLen)) << "the end marker";
    EXPECT_EQ(TK_ERR_BTREE_ERROR, bt->btPositionTo(121, key, sizeof(key), &uiLen));
    // Stepping across leaf boundaries keeps positions right.
    ASSERT_EQ(TK_OK, bt->btFirstEntry(key, sizeof(key), &uiLen));
    for (TKUINT i = 0; i < kv.size(); i++) {
      ASSERT_EQ(TK_OK, bt->btGetPosition(key, uiLen, &uiPos));
      EXPECT_EQ(i, uiPos);
      RCODE rc = bt->btNextEntry(key, sizeof(key), &uiLen);
      // Steps from 0 to 118 succeed, and the step from 119, the last key, reaches the end marker.
      ASSERT_EQ(i + 1 < kv.size() ? TK_OK : TK_ERR_EOF, rc);
    }
  }
}

TEST(BtPositions, ComputeCounts) {
  for (bool bCounts : {true, false}) {
    BtTreeEnv env;
    KeyValues kv = btSampleKeys(100, 0);
    ASSERT_EQ(TK_OK, env.setUp(shapeOf(4096, false, bCounts, 10, 3), kv));
    F_Btree *other = f_new F_Btree;
    // A second tree object on the same LFILE, because btComputeCounts takes the range between the
    // positions of two trees, with env.bt() at its start.
    ASSERT_EQ(TK_OK, other->btOpen(env.db(), &env.lf(), bCounts, false));
    // Ten keys a leaf put key i in leaf i / 10. 11..18 share a leaf, 5..14 and 12..27 are in
    // neighbouring leaves, and 1..95 and 15..47 have leaves between them. The count is expected to
    // be exact up to the neighbouring leaf and an estimate beyond.
    struct Case {
      TKUINT i, j;
      bool bEstimated;
    } cases[] = {{11, 18, false}, {0, 9, false}, {3, 3, false}, {5, 14, false},
                 {12, 27, false}, {1, 95, true}, {15, 47, true}};
    for (const Case &c : cases) {
      ASSERT_EQ(TK_OK, locate(env.bt(), kv[c.i].first, MATCH_EXACT).rc);
      ASSERT_EQ(TK_OK, locate(other, kv[c.j].first, MATCH_EXACT).rc);
      // These start with values that cannot be right, and bEst with the opposite of what is
      // expected, so an output that is never written fails the checks.
      TKUINT uiBlocks = 99, uiKeys = 0;
      bool bEst = !c.bEstimated;
      bool bNeighbours = c.i / 10 + 1 == c.j / 10;
      ASSERT_EQ(TK_OK, env.bt()->btComputeCounts(other, &uiBlocks, &uiKeys, &bEst, 3072));
      EXPECT_EQ(c.bEstimated, bEst) << c.i << ".." << c.j;
      if (!bEst) {
        // Both ends count: 5..14 gives 10 keys, and 3..3 gives 1.
        EXPECT_EQ(c.j - c.i + 1, uiKeys)
            << c.i << ".." << c.j << (bNeighbours ? " neighbours" : "");
        EXPECT_EQ(0u, uiBlocks);
      } else {
        EXPECT_GT(uiBlocks, 0u);
      }
    }
    // Two different trees.
    BtTreeEnv env2;
    ASSERT_EQ(TK_OK, env2.setUp(shapeOf(4096, false, bCounts, 10, 3), btSampleKeys(30, 0)));
    ASSERT_EQ(TK_OK, locate(env2.bt(), "k00001", MATCH_EXACT).rc);
    TKUINT uiBlocks, uiKeys;
    bool bEst;
    env2.lf().ui32RootBlkAddr += 0x10000; // another tree as far as the count knows
    EXPECT_EQ(TK_ERR_FAILURE,
              env.bt()->btComputeCounts(env2.bt(), &uiBlocks, &uiKeys, &bEst, 3072));
    env2.lf().ui32RootBlkAddr -= 0x10000;
    other->Release();
  }
}

} // namespace

namespace {

// ---- Creating a tree ----

struct CreateCase {
  const char *name;
  bool bData;
  bool bIndex;
  TKUINT uiEncDefId;
  TKUINT uiAvail;
};

TEST(BtCreate, GoldenRootLeaf) {
  // Free space differs by the end marker: 45 is 3 marker bytes and 42 others, 44 is 2 marker bytes
  // and the same 42. The encrypted leaf gives up 8 bytes more, which makes 53.
  const CreateCase cases[] = {
      {"collection with data", true, false, 0, 4096 - 45},
      {"index without data", false, true, 0, 4096 - 44},
      {"encrypted index with data", true, true, 3, 4096 - 53},
  };
  for (const CreateCase &c : cases) {
    SCOPED_TRACE(c.name);
    StorageFixture fx;
    ASSERT_EQ(TK_OK, fx.setUp());
    F_Db *pDb = fx.newDb();
    ASSERT_NE(nullptr, pDb);
    LFILE lf{};
    lf.uiLfNum = 77;
    lf.eLfType = c.bIndex ? AMB_LF_INDEX : AMB_LF_COLLECTION;
    lf.uiEncDefId = c.uiEncDefId;
    F_Btree *bt = f_new F_Btree;
    // The two refused calls must leave the tree closed, as the create after them on the same
    // object has to succeed. A read transaction and no transaction give different errors.
    fx.setTrans(pDb, AMBX_READ_TRANS, 1, fx.newLogicalEOF());
    EXPECT_EQ(DB_ERR_READ_TRANS_UPDATE, bt->btCreate(pDb, &lf, false, c.bData));
    fx.setTrans(pDb, AMBX_NO_TRANS, 0, 0);
    EXPECT_EQ(DB_ERR_NO_TRANS_ACTIVE, bt->btCreate(pDb, &lf, false, c.bData));
    fx.setTrans(pDb, AMBX_UPDATE_TRANS, 2, fx.newLogicalEOF());
    ASSERT_EQ(TK_OK, bt->btCreate(pDb, &lf, false, c.bData));
    // The root is the first block allocated, so it lies at the logical end of file the transaction
    // started with.
    EXPECT_EQ(fx.newLogicalEOF(), lf.ui32RootBlkAddr);
    EXPECT_TRUE(bt->isOpen());
    EXPECT_EQ(TK_ERR_BTREE_BAD_STATE, bt->btCreate(pDb, &lf, false, c.bData));

    F_CachedBlock *pSCache = nullptr;
    ASSERT_EQ(TK_OK, fx.database()->getBlock(pDb, nullptr, lf.ui32RootBlkAddr, nullptr, &pSCache));
    const TKBYTE *b = pSCache->getBlockPtr();
    EXPECT_EQ(c.bData ? BLK_TYPE_BT_LEAF_DATA : BLK_TYPE_BT_LEAF, btBlkType(b));
    EXPECT_EQ(c.uiEncDefId != 0, btIsEncrypted(b));
    EXPECT_EQ(0u, btPrevBlk(b));
    EXPECT_EQ(0u, btNextBlk(b));
    EXPECT_EQ(77u, btLfNum(b));
    // The one entry is the end marker; a leaf of an empty tree is never without it.
    EXPECT_EQ(1u, btKeyCount(b));
    EXPECT_EQ(0u, btLevel(b));
    EXPECT_EQ(BT_FLAG_ROOT | (c.bIndex ? BT_FLAG_INDEX : 0), btTreeFlags(b));
    EXPECT_EQ(c.uiAvail, btBytesAvail(b));
    // Equal to the bytes available, because nothing has been removed from the leaf yet and its
    // free space is in one stretch.
    EXPECT_EQ(c.uiAvail, btHeapSize(b));
    TKUINT uiMarker = c.bData ? 3 : 2;
    // Entries are stored against the end of the block: the 3-byte marker starts at 4093 and the
    // 2-byte one at 4094.
    EXPECT_EQ(4096u - uiMarker, btEntryOffset(b, 0));
    std::vector<TKBYTE> tail(b + 4096 - uiMarker, b + 4096);
    EXPECT_EQ(c.bData ? std::vector<TKBYTE>({0x0C, 0, 0}) : std::vector<TKBYTE>({0, 0}), tail);
    ScaReleaseCache(pSCache, false);

    if (!c.uiEncDefId) {
      TKBYTE key[10];
      TKUINT uiLen = 0;
      EXPECT_EQ(TK_ERR_EOF, bt->btFirstEntry(key, sizeof(key), &uiLen));
      BTREE_ERR_STRUCT err;
      EXPECT_EQ(TK_OK, bt->btCheck(&err));
    }
    bt->Release();
  }
}

// A reader whose view is older than an update sees the replaced version,
// which is no longer the current one.
TEST(BtRead, OlderVersionIsReportedAsNotCurrent) {
  BtTreeEnv env;
  ASSERT_EQ(TK_OK, env.setUp(shapeOf(4096, true, false, 4, 0), btSampleKeys(20, 10, 3)));
  const BtKeyPlace p = env.builder().place("k00009");
  F_Db *pWriter = env.fx().newDb();
  ASSERT_NE(nullptr, pWriter);
  env.fx().setTrans(pWriter, AMBX_UPDATE_TRANS, 3, env.builder().endAddr());
  F_CachedBlock *pSCache = nullptr;
  ASSERT_EQ(TK_OK,
            env.fx().database()->getBlock(pWriter, nullptr, p.ui32BlkAddr, nullptr, &pSCache));
  // Makes a new version under transaction 3 without touching its entries. Both trees then find the
  // same key, and only the transaction id and the currency flag tell the versions apart.
  ASSERT_EQ(TK_OK, env.fx().database()->logPhysBlk(pWriter, &pSCache));
  ScaReleaseCache(pSCache, false);

  ASSERT_EQ(TK_OK, locate(env.bt(), "k00009", MATCH_EXACT).rc);
  EXPECT_FALSE(env.bt()->btBlocksWereCurrent());
  EXPECT_EQ(1u, env.bt()->btGetHighTransID());

  F_Btree *writerTree = f_new F_Btree;
  ASSERT_EQ(TK_OK, writerTree->btOpen(pWriter, &env.lf(), false, true));
  // The writer sees its own version before any commit, so for this tree the block is the current
  // one.
  ASSERT_EQ(TK_OK, locate(writerTree, "k00009", MATCH_EXACT).rc);
  EXPECT_TRUE(writerTree->btBlocksWereCurrent());
  EXPECT_EQ(3u, writerTree->btGetHighTransID());
  writerTree->Release();
  // The transaction was set by hand and not begun, so it is also taken off by hand.
  env.fx().setTrans(pWriter, AMBX_NO_TRANS, 0, 0);
}

// An old reader's leaf version left the cache after a checkpoint; the
// version rebuilt from the rollback log carries the older transaction's id
// and is not current, while a new reader sees the committed change.
TEST(BtRead, VersionRebuiltFromTheRollbackLogIsReportedAsNotCurrent) {
  ScratchDir dir;
  RflEnv env;
  ASSERT_TRUE(env.open(dir));
  F_Database *pDatabase = env.db();
  BtShape shape = shapeOf(4096, true, false, 4, 0);
  // After the reserved trees the create made: the dictionary reads those.
  shape.uiFirstBlock = ambFileOffset(env.fx().newLogicalEOF()) / shape.uiBlockSize;
  BtBuilder builder(shape);
  const KeyValues kv = btSampleKeys(20, 10, 3);
  builder.build(kv);
  ASSERT_EQ(TK_OK, builder.writeAll(env.fx()));
  // The built blocks are the database's last committed state.
  for (AMBX_DB_HDR *pHdr : {&env.committed(), &env.uncommitted(), &env.fx().checkpointHdr()}) {
    // The three headers must agree. Transactions begun below take their end of file and starting
    // id from this state, and with old values the built blocks would lie outside their view.
    pHdr->ui32LogicalEOF = builder.endAddr();
    pHdr->ui64CurrTransID = shape.ui64TransId;
  }
  LFILE lf = builder.lfile();
  const BtKeyPlace p = builder.place("k00009");
  auto readK9 = [&](F_Db *pDb, std::string *pValue, TKUINT64 *pHigh, bool *pCurrent) {
    // A fresh tree each time, so no position or transaction figure from the earlier read can reach
    // the second one.
    F_Btree *bt = f_new F_Btree;
    ASSERT_NE(nullptr, bt);
    ASSERT_EQ(TK_OK, bt->btOpen(pDb, &lf, false, true));
    ASSERT_EQ(TK_OK, locate(bt, "k00009", MATCH_EXACT).rc);
    pValue->clear();
    TKBYTE buf[64];
    TKUINT uiLen = 0;
    RCODE rc;
    while ((rc = bt->btGetEntry(kp("k00009"), 6, 6, buf, sizeof(buf), &uiLen)) == TK_OK) {
      pValue->append(reinterpret_cast<char *>(buf), uiLen);
    }
    EXPECT_EQ(TK_ERR_EOF, rc);
    *pHigh = bt->btGetHighTransID();
    *pCurrent = bt->btBlocksWereCurrent();
    bt->Release();
  };

  F_Db *pReader = env.fx().newDb();
  ASSERT_NE(nullptr, pReader);
  // Must begin before the writer commits, since that fixes the reader's view to the old version of
  // the leaf.
  ASSERT_EQ(TK_OK, pReader->transBegin(AMBX_READ_TRANS, 0, 0));
  F_Db *pWriter = env.handle();
  ASSERT_EQ(TK_OK, pWriter->transBegin(AMBX_UPDATE_TRANS, 0, 0));
  const TKUINT64 ui64NewId = pWriter->getTransID();
  // If the new id were not greater, the two versions could not be told apart by the id checks at
  // the end.
  ASSERT_LT(shape.ui64TransId, ui64NewId);
  F_CachedBlock *pSCache = nullptr;
  ASSERT_EQ(TK_OK, pDatabase->getBlock(pWriter, nullptr, p.ui32BlkAddr, nullptr, &pSCache));
  ASSERT_EQ(TK_OK, pDatabase->logPhysBlk(pWriter, &pSCache));
  std::vector<std::vector<TKBYTE>> entries = builder.entries(p.ui32BlkAddr);
  entries[p.uiIndex] = btEntryBytes(5, BTE_FIRST | BTE_LAST, "k00009", "changed!");
  builder.setEntries(p.ui32BlkAddr, entries);
  const std::vector<TKBYTE> &img = builder.image(p.ui32BlkAddr);
  // As in the fixture's rewrite, the header stays as the cache has it and the free byte count is
  // set on its own.
  memcpy(pSCache->getBlockPtr() + AMB_BLK_HDR_SIZE, img.data() + AMB_BLK_HDR_SIZE,
         img.size() - AMB_BLK_HDR_SIZE);
  pSCache->blockHeader()->ui16BlkBytesAvail = btBytesAvail(img.data());
  ScaReleaseCache(pSCache, false);
  ASSERT_EQ(TK_OK, pWriter->transCommit());
  // The checkpoint writes the old image to the rollback log; dropping the
  // cache leaves the reader's version only there.
  ASSERT_EQ(TK_OK, pWriter->doCheckpoint(0));
  // A reader whose transaction was killed could no longer read its old view, so the test stops
  // here instead of failing later for a less clear reason.
  ASSERT_FALSE(pReader->transKilled());
  pDatabase->freeBlockCache();

  std::string value;
  TKUINT64 ui64High = 0;
  bool bCurrent = true;
  readK9(pReader, &value, &ui64High, &bCurrent);
  EXPECT_EQ(kv[9].second, value) << "the reader keeps its view";
  // The rebuilt block has the id it was built with, not the id of the transaction that changed it
  // or of the reader.
  EXPECT_EQ(shape.ui64TransId, ui64High);
  EXPECT_FALSE(bCurrent);
  ASSERT_EQ(TK_OK, pReader->transCommit());

  F_Db *pNewReader = env.fx().newDb();
  ASSERT_NE(nullptr, pNewReader);
  // Begun after the commit and the checkpoint, so this view takes in the change. The same read now
  // gives the new value, the writer's id and a current block.
  ASSERT_EQ(TK_OK, pNewReader->transBegin(AMBX_READ_TRANS, 0, 0));
  readK9(pNewReader, &value, &ui64High, &bCurrent);
  EXPECT_EQ("changed!", value);
  EXPECT_EQ(ui64NewId, ui64High);
  EXPECT_TRUE(bCurrent);
  ASSERT_EQ(TK_OK, pNewReader->transCommit());
}

} // namespace
