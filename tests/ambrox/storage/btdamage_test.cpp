// Damage in a database B-tree is logged where it is first found: one line
// naming the block, the tree's logical file and the source place, however
// many callers the status then passes through.
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/btree_env.h"
#include "support/rec_logger.h"

using namespace storage_test;

namespace {

// Flips one bit of a written block in its data file (file 1 of the set:
// "<base>.01", at the address less its file number).
void dmgFlipBit(const std::string &dbPath, TKUINT32 ui32Addr, size_t uiByte) {
  char szExt[8];
  snprintf(szExt, sizeof(szExt), ".%02x", static_cast<unsigned>(ui32Addr & 0xFFF));
  const std::string file = dbPath.substr(0, dbPath.size() - 3) + szExt;
  std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
  const std::streamoff off = static_cast<std::streamoff>((ui32Addr & 0xFFFFF000) + uiByte);
  f.seekg(off);
  char c = 0;
  f.read(&c, 1);
  c = static_cast<char>(c ^ 0x08);
  f.seekp(off);
  f.write(&c, 1);
}

std::string dmgFirstKey(BtTreeEnv &env, TKUINT32 ui32Leaf) {
  std::vector<TKBYTE> &img = env.builder().image(ui32Leaf);
  const TKBYTE *pucKey = nullptr;
  TKUINT uiLen = btEntryKeyLength(btEntryPtr(img.data(), 0), btBlkType(img.data()), &pucKey);
  return std::string(reinterpret_cast<const char *>(pucKey), uiLen);
}

size_t dmgCount(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    n++;
  }
  return n;
}

std::string dmgHex(TKUINT32 ui32) {
  char sz[16];
  snprintf(sz, sizeof(sz), "0x%X", static_cast<unsigned>(ui32));
  return sz;
}

} // namespace

TEST(BtDamage, TheFirstDetectionLogsOneLineNamingTheBlockAndLogicalFile) {
  // Blocks of three entries over 40 keys (four levels); every case damages
  // one block and then locates the first key of a leaf (read before the
  // damage), stepping back from it where the damage lies behind.
  struct DamageCase {
    const char *name;
    // Damages the images before they are written and returns the block
    // the line must name; bFlipOnDisk: a bit of that block is flipped in
    // the file after the write instead.
    std::function<TKUINT32(BtTreeEnv &)> damage;
    bool bFlipOnDisk;
    TKUINT uiLeaf;
    bool bStepBack;
    RCODE rcExpected;
    // The source file the line names (the steps both trees share are in
    // btree/btsteps.h).
    const char *pszPlace;
    // What meets the damage instead of the locate (null: the locate).
    std::function<RCODE(BtTreeEnv &)> meet;
  };
  const DamageCase kCases[] = {
      {"a block failing its checksum", [](BtTreeEnv &env) { return env.builder().levels()[0][2]; },
       true, 2, false, DB_ERR_BLOCK_CHECKSUM, "storage/blockread.cpp", nullptr},
      {"a child address leading back to its own level",
       [](BtTreeEnv &env) {
         // The root's first entry names the root again.
         const TKUINT32 ui32Root = env.builder().root();
         std::vector<TKBYTE> &img = env.builder().image(ui32Root);
         btSetU32(const_cast<TKBYTE *>(btEntryPtr(img.data(), 0)), ui32Root);
         return ui32Root;
       },
       false, 0, false, TK_ERR_BTREE_ERROR, "btree/btsteps.h", nullptr},
      {"an entry whose offset lies outside its block",
       [](BtTreeEnv &env) {
         const TKUINT32 ui32Leaf = env.builder().levels()[0][2];
         std::vector<TKBYTE> &img = env.builder().image(ui32Leaf);
         btSetU16(img.data() + btArrayStart(img.data()), 0xFFF0);
         return ui32Leaf;
       },
       false, 2, false, TK_ERR_BTREE_ERROR, "storage/btree.cpp", nullptr},
      {"a leaf whose previous block does not name it back",
       [](BtTreeEnv &env) {
         // Leaf 4 names leaf 2 as its previous block; leaf 2's next is
         // leaf 3.
         const std::vector<TKUINT32> &lv = env.builder().levels()[0];
         btSetU32(env.builder().image(lv[4]).data() + BLK_PREV_OFFSET, lv[2]);
         return lv[2];
       },
       false, 4, true, TK_ERR_BTREE_ERROR, "btree/btsteps.h", nullptr},
      {"an entry outside its block met while its leaf chain is freed",
       [](BtTreeEnv &env) {
         const TKUINT32 ui32Leaf = env.builder().levels()[0][2];
         std::vector<TKBYTE> &img = env.builder().image(ui32Leaf);
         btSetU16(img.data() + btArrayStart(img.data()), 0xFFF0);
         return ui32Leaf;
       },
       false, 0, false, TK_ERR_BTREE_ERROR, "storage/btservices.cpp",
       [](BtTreeEnv &env) {
         env.fx().setTrans(env.db(), AMBX_UPDATE_TRANS, env.shape().ui64TransId + 2,
                           env.builder().endAddr());
         TKUINT uiFreed = 0;
         TKUINT32 ui32Stop = 0;
         return btFreeBlockChain(env.db(), &env.lf(), env.builder().levels()[0][0], 0, &uiFreed,
                                 &ui32Stop, nullptr);
       }},
      {"a leaf of the tree found free when it is moved",
       [](BtTreeEnv &env) {
         const TKUINT32 ui32Leaf = env.builder().levels()[0][2];
         env.builder().image(ui32Leaf)[BLK_TYPE_OFFSET] = BLK_TYPE_FREE;
         return ui32Leaf;
       },
       false, 0, false, TK_ERR_BTREE_ERROR, "storage/btservices.cpp",
       [](BtTreeEnv &env) {
         env.fx().setTrans(env.db(), AMBX_UPDATE_TRANS, env.shape().ui64TransId + 2,
                           env.builder().endAddr());
         return env.bt()->btMoveBlock(env.builder().levels()[0][2], env.builder().endAddr());
       }},
  };
  for (const DamageCase &c : kCases) {
    SCOPED_TRACE(c.name);
    BtShape shape;
    shape.uiLeafEntries = 3;
    shape.uiNonLeafEntries = 3;
    BtTreeEnv env;
    ASSERT_EQ(TK_OK, env.setUp(shape, btSampleKeys(40, 10), false));
    ASSERT_GE(env.builder().levels().size(), 3u);
    const std::string start = dmgFirstKey(env, env.builder().levels()[0][c.uiLeaf]);
    const TKUINT32 ui32Named = c.damage(env);
    ASSERT_EQ(TK_OK, env.write());
    if (c.bFlipOnDisk) {
      dmgFlipBit(env.fx().dbPath(), ui32Named, 200);
    }
    ASSERT_EQ(TK_OK, env.open());
    RecLogger *pLogger = new RecLogger;
    env.fx().dbSystem()->setLogger(pLogger);
    TKBYTE key[64];
    memcpy(key, start.data(), start.size());
    TKUINT uiLen = static_cast<TKUINT>(start.size());
    RCODE rc =
        c.meet ? c.meet(env) : env.bt()->btLocateEntry(key, sizeof(key), &uiLen, MATCH_EXACT);
    if (rc == TK_OK && c.bStepBack) {
      rc = env.bt()->btPrevEntry(key, sizeof(key), &uiLen);
    }
    EXPECT_EQ(c.rcExpected, rc);
    const std::string logged = pLogger->text();
    env.fx().dbSystem()->setLogger(nullptr);
    pLogger->Release();
    EXPECT_EQ(1u, dmgCount(logged, "is damaged")) << logged;
    EXPECT_NE(std::string::npos,
              logged.find("block " + dmgHex(ui32Named) +
                          " of logical file 100, found at File=" + c.pszPlace + ", Line="))
        << logged;
    EXPECT_NE(std::string::npos, logged.find(", Line=")) << logged;
  }
}

TEST(BtDamage, AParentThatCannotFollowItsLeafIsDamageNotTheEndOfTheTree) {
  // The search past a leaf's last key steps onto the next leaf, and the
  // leaf's parent, at its own last entry, must step along. A parent that
  // lost its next link cannot: that is damage of the parent, not a tree
  // with no key past the one searched.
  BtShape shape;
  shape.uiLeafEntries = 3;
  shape.uiNonLeafEntries = 3;
  BtTreeEnv env;
  ASSERT_EQ(TK_OK, env.setUp(shape, btSampleKeys(40, 10), false));
  ASSERT_GE(env.builder().levels().size(), 3u);
  const TKUINT32 ui32Parent = env.builder().levels()[1][0];
  std::vector<std::vector<TKBYTE>> children = env.builder().entries(ui32Parent);
  const TKUINT32 ui32Leaf = btGetU32(children.back().data());
  std::vector<std::vector<TKBYTE>> leafEntries = env.builder().entries(ui32Leaf);
  const TKBYTE *pucKey = nullptr;
  const TKUINT uiKeyLen =
      btEntryKeyLength(leafEntries.back().data(), BLK_TYPE_BT_LEAF_DATA, &pucKey);
  const std::string lastKey(reinterpret_cast<const char *>(pucKey), uiKeyLen);
  btSetU32(env.builder().image(ui32Parent).data() + BLK_NEXT_OFFSET, 0);
  ASSERT_EQ(TK_OK, env.write());
  ASSERT_EQ(TK_OK, env.open());
  RecLogger *pLogger = new RecLogger;
  env.fx().dbSystem()->setLogger(pLogger);
  TKBYTE key[64];
  memcpy(key, lastKey.data(), lastKey.size());
  TKUINT uiLen = static_cast<TKUINT>(lastKey.size());
  EXPECT_EQ(TK_ERR_BTREE_ERROR, env.bt()->btLocateEntry(key, sizeof(key), &uiLen, MATCH_EXCL));
  const std::string logged = pLogger->text();
  env.fx().dbSystem()->setLogger(nullptr);
  pLogger->Release();
  EXPECT_EQ(1u, dmgCount(logged, "is damaged")) << logged;
  EXPECT_NE(std::string::npos, logged.find("block " + dmgHex(ui32Parent) + " of logical file 100"))
      << logged;
}

// An argument the caller got wrong is not damage: its own status, no line,
// and the tree goes on as before.
TEST(BtDamage, ArgumentErrorsHaveTheirOwnStatusAndLogNothing) {
  BtShape shape;
  shape.uiLeafEntries = 3;
  shape.uiNonLeafEntries = 3;
  BtTreeEnv env;
  ASSERT_EQ(TK_OK, env.setUp(shape, btSampleKeys(40, 10)));
  RecLogger *pLogger = new RecLogger;
  env.fx().dbSystem()->setLogger(pLogger);
  // A move is asked of a tree not positioned for reading.
  env.fx().setTrans(env.db(), AMBX_UPDATE_TRANS, env.shape().ui64TransId + 2,
                    env.builder().endAddr());
  const TKUINT32 ui32Leaf = env.builder().levels()[0][1];
  EXPECT_EQ(TK_ERR_INVALID_PARM, env.bt()->btMoveBlock(ui32Leaf, ui32Leaf));
  EXPECT_EQ(TK_ERR_INVALID_PARM, btMoveDataOnlyBlock(env.db(), ui32Leaf, ui32Leaf));
  const std::string key = dmgFirstKey(env, env.builder().levels()[0][1]);
  TKBYTE buf[64];
  memcpy(buf, key.data(), key.size());
  TKUINT uiLen = static_cast<TKUINT>(key.size());
  TKUINT uiDataLen = 0;
  ASSERT_EQ(TK_OK,
            env.bt()->btLocateEntry(buf, sizeof(buf), &uiLen, MATCH_EXACT, nullptr, &uiDataLen));
  EXPECT_EQ(TK_ERR_INVALID_PARM, env.bt()->btSetReadPosition(buf, uiLen, uiDataLen));
  EXPECT_EQ(TK_ERR_INVALID_PARM, env.bt()->btSetReadPosition(buf, uiLen, uiDataLen + 1000));
  if (uiDataLen) {
    EXPECT_EQ(TK_OK, env.bt()->btSetReadPosition(buf, uiLen, uiDataLen - 1));
  }
  const std::string logged = pLogger->text();
  env.fx().dbSystem()->setLogger(nullptr);
  pLogger->Release();
  EXPECT_EQ(0u, dmgCount(logged, "is damaged")) << logged;
  uiLen = static_cast<TKUINT>(key.size());
  EXPECT_EQ(TK_OK, env.bt()->btLocateEntry(buf, sizeof(buf), &uiLen, MATCH_EXACT));
}
