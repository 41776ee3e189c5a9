// Walks over a damaged database B-tree whose links lead back to where the
// walk has been. Each link on its own looks sound (every block names its
// neighbour back), so only the walk as a whole can tell: it must end with
// TK_ERR_BTREE_ERROR and say in the engine's log where it stopped.
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/btree_env.h"
#include "support/rec_logger.h"

using namespace storage_test;

namespace {

// More steps than the tree has keys: a walk that gets this far goes round.
constexpr int kLoopStepCap = 1000;

struct LoopWalk {
  RCODE rc = TK_OK;
  int iSteps = 0;
};

// Positions on a key, then steps with btNextEntry (bForward) or
// btPrevEntry until a call fails or the cap is reached.
LoopWalk loopStep(F_Btree *bt, const std::string &start, bool bForward) {
  LoopWalk w;
  TKBYTE key[64];
  memcpy(key, start.data(), start.size());
  TKUINT uiLen = static_cast<TKUINT>(start.size());
  if ((w.rc = bt->btLocateEntry(key, sizeof(key), &uiLen, MATCH_EXACT)) != TK_OK) {
    return w;
  }
  while (w.iSteps < kLoopStepCap) {
    w.rc = bForward ? bt->btNextEntry(key, sizeof(key), &uiLen)
                    : bt->btPrevEntry(key, sizeof(key), &uiLen);
    if (w.rc != TK_OK) {
      break;
    }
    w.iSteps++;
  }
  return w;
}

// Points a block image's previous and next links.
void loopLink(BtTreeEnv &env, TKUINT32 ui32Addr, TKUINT32 ui32Prev, TKUINT32 ui32Next) {
  std::vector<TKBYTE> &img = env.builder().image(ui32Addr);
  btSetU32(img.data() + BLK_PREV_OFFSET, ui32Prev);
  btSetU32(img.data() + BLK_NEXT_OFFSET, ui32Next);
}

// The first key stored in a leaf.
std::string loopFirstKey(BtTreeEnv &env, TKUINT32 ui32Leaf) {
  std::vector<TKBYTE> &img = env.builder().image(ui32Leaf);
  const TKBYTE *pucKey = nullptr;
  TKUINT uiLen = btEntryKeyLength(btEntryPtr(img.data(), 0), btBlkType(img.data()), &pucKey);
  return std::string(reinterpret_cast<const char *>(pucKey), uiLen);
}

} // namespace

TEST(BtLoop, WalksOverLeavesThatLinkInALoopEnd) {
  // Ten leaves of three keys; leaves 3 and 4 name each other as previous
  // and next as well, so that a walk started inside either goes round
  // them, every step passing the check of its back link.
  struct LoopCase {
    const char *name;
    std::function<RCODE(BtTreeEnv &, const std::vector<TKUINT32> &)> run;
    const char *pszWalk; // as the log names it
  };
  const LoopCase kCases[] = {
      {"key stepping forward from a key inside the loop",
       [](BtTreeEnv &env, const std::vector<TKUINT32> &lv) {
         LoopWalk w = loopStep(env.bt(), loopFirstKey(env, lv[3]), true);
         EXPECT_LT(w.iSteps, 20);
         return w.rc;
       },
       "the key stepping"},
      {"key stepping back from a key inside the loop",
       [](BtTreeEnv &env, const std::vector<TKUINT32> &lv) {
         LoopWalk w = loopStep(env.bt(), loopFirstKey(env, lv[4]), false);
         EXPECT_LT(w.iSteps, 20);
         return w.rc;
       },
       "the key stepping"},
      {"key stepping of a cursor that changes direction inside the loop",
       [](BtTreeEnv &env, const std::vector<TKUINT32> &lv) {
         // Back and forth over the same leaves is no loop; going on in one
         // direction afterwards still ends.
         TKBYTE key[64];
         std::string start = loopFirstKey(env, lv[4]);
         memcpy(key, start.data(), start.size());
         TKUINT uiLen = static_cast<TKUINT>(start.size());
         RCODE rc = env.bt()->btLocateEntry(key, sizeof(key), &uiLen, MATCH_EXACT);
         for (int i = 0; rc == TK_OK && i < 4; i++) {
           rc = (i % 2) ? env.bt()->btNextEntry(key, sizeof(key), &uiLen)
                        : env.bt()->btPrevEntry(key, sizeof(key), &uiLen);
         }
         EXPECT_EQ(TK_OK, rc) << "a change of direction is not a loop";
         for (int i = 0; rc == TK_OK && i < kLoopStepCap; i++) {
           rc = env.bt()->btNextEntry(key, sizeof(key), &uiLen);
         }
         return rc;
       },
       "the key stepping"},
  };
  for (const LoopCase &c : kCases) {
    SCOPED_TRACE(c.name);
    BtShape shape;
    shape.uiLeafEntries = 3;
    BtTreeEnv env;
    ASSERT_EQ(TK_OK, env.setUp(shape, btSampleKeys(29, 10), false));
    const std::vector<TKUINT32> lv = env.builder().levels()[0];
    ASSERT_EQ(10u, lv.size());
    loopLink(env, lv[3], lv[4], lv[4]);
    loopLink(env, lv[4], lv[3], lv[3]);
    ASSERT_EQ(TK_OK, env.write());
    ASSERT_EQ(TK_OK, env.open());
    RecLogger *pLogger = new RecLogger;
    env.fx().dbSystem()->setLogger(pLogger);
    EXPECT_EQ(TK_ERR_BTREE_ERROR, c.run(env, lv));
    const std::string logged = pLogger->text();
    env.fx().dbSystem()->setLogger(nullptr);
    pLogger->Release();
    EXPECT_NE(logged.find(std::string(c.pszWalk) + " of logical file 100 stopped at block 0x"),
              std::string::npos)
        << logged;
  }
}

TEST(BtLoop, TheWalkBackToTheLastValueOverALoopIsDamageNotAnEmptyTree) {
  // The last leaf holds a middle piece and an end marker that lost its
  // flags, the leaf before it middle pieces only, and the last leaf names
  // that one as its next block too: the walk back from the end marker to
  // the last value's first piece never meets one. Bounded by the root's
  // entries, it used to end at the root's first entry and report an empty
  // tree.
  BtShape shape;
  shape.uiLeafEntries = 3;
  BtTreeEnv env;
  ASSERT_EQ(TK_OK, env.setUp(shape, btSampleKeys(29, 10), false));
  const std::vector<TKUINT32> lv = env.builder().levels()[0];
  ASSERT_EQ(10u, lv.size());
  const TKUINT32 ui32Last = lv[9];
  const TKUINT32 ui32Before = lv[8];
  const TKBYTE ucType = BLK_TYPE_BT_LEAF_DATA;
  env.builder().setEntries(
      ui32Before, {btEntryBytes(ucType, 0, "k00028", "m"), btEntryBytes(ucType, 0, "k00028", "m")});
  env.builder().setEntries(
      ui32Last, {btEntryBytes(ucType, 0, "k00028", "m"), btEntryBytes(ucType, 0, "", "")});
  loopLink(env, ui32Before, ui32Last, ui32Last);
  loopLink(env, ui32Last, ui32Before, ui32Before);
  ASSERT_EQ(TK_OK, env.write());
  ASSERT_EQ(TK_OK, env.open());
  TKBYTE key[64];
  TKUINT uiLen = 0;
  EXPECT_EQ(TK_ERR_BTREE_ERROR, env.bt()->btLastEntry(key, sizeof(key), &uiLen));
}

TEST(BtLoop, AHintIntoLeavesOfMiddlePiecesThatLinkInALoopEnds) {
  // A hinted search fills only the leaf level of its path, so the walk back
  // from the hinted entry to its value's first piece is not held by the
  // levels above: over two leaves of middle pieces that name each other
  // both ways it went round for ever. The hint is given up and the search
  // starts from the root.
  BtShape shape;
  shape.uiLeafEntries = 3;
  BtTreeEnv env;
  ASSERT_EQ(TK_OK, env.setUp(shape, btSampleKeys(29, 10), false));
  const std::vector<TKUINT32> lv = env.builder().levels()[0];
  const std::string key = loopFirstKey(env, lv[3]);
  const TKBYTE ucType = BLK_TYPE_BT_LEAF_DATA;
  for (TKUINT32 ui32Leaf : {lv[3], lv[4]}) {
    env.builder().setEntries(
        ui32Leaf, {btEntryBytes(ucType, 0, key, "m"), btEntryBytes(ucType, 0, key, "m")});
  }
  loopLink(env, lv[3], lv[4], lv[4]);
  loopLink(env, lv[4], lv[3], lv[3]);
  ASSERT_EQ(TK_OK, env.write());
  ASSERT_EQ(TK_OK, env.open());
  RecLogger *pLogger = new RecLogger;
  env.fx().dbSystem()->setLogger(pLogger);
  TKBYTE buf[64];
  memcpy(buf, key.data(), key.size());
  TKUINT uiLen = static_cast<TKUINT>(key.size());
  TKUINT32 ui32Hint = lv[3];
  TKUINT uiIndex = 0;
  (void)env.bt()->btLocateEntry(buf, sizeof(buf), &uiLen, MATCH_EXACT, nullptr, nullptr, &ui32Hint,
                                &uiIndex);
  const std::string logged = pLogger->text();
  env.fx().dbSystem()->setLogger(nullptr);
  pLogger->Release();
  EXPECT_NE(logged.find("the walk back to a value's first piece of logical file 100 stopped"),
            std::string::npos)
      << logged;
}
