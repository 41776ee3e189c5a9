// Damage in a toolkit B-tree is logged where it is first found: one line
// through the process's logger naming the block, the tree's logical file
// and the source place, however many callers the status then passes.
#include <stdio.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/recording_log.h"
#include "support/tk_btree_env.h"

using namespace tk_test;

namespace {

std::string tkdmgKey(TKUINT n) {
  char sz[16];
  snprintf(sz, sizeof(sz), "key%04u", static_cast<unsigned>(n));
  return sz;
}

// The leaves left to right, read from the stored format alone.
std::vector<TKUINT32> tkdmgLeaves(TreeEnv &env) {
  std::vector<TKUINT32> leaves;
  for (TKUINT32 ui32 : walkTree(*env.pMgr, env.ui32Root).treeBlocks) {
    if (btLevel(env.pMgr->raw(ui32)) == 0) {
      leaves.push_back(ui32);
    }
  }
  return leaves;
}

std::string tkdmgFirstKey(TreeEnv &env, TKUINT32 ui32Leaf) {
  const TKBYTE *puc = env.pMgr->raw(ui32Leaf);
  const TKBYTE *pucKey = nullptr;
  TKUINT uiLen = btEntryKeyLength(btEntryPtr(puc, 0), btBlkType(puc), &pucKey);
  return std::string(reinterpret_cast<const char *>(pucKey), uiLen);
}

RCODE tkdmgLocate(TreeEnv &env, const std::string &key, TKBYTE *pucKey, TKUINT *puiLen) {
  memcpy(pucKey, key.data(), key.size());
  *puiLen = len(key);
  return env.pTree->btLocateEntry(pucKey, BT_MAX_KEY_SIZE, puiLen, MATCH_EXACT, nullptr, nullptr,
                                  nullptr, nullptr);
}

} // namespace

TEST(TkBtreeDamage, TheFirstDetectionLogsOneLineNamingTheBlockAndLogicalFile) {
  struct TkDamageCase {
    const char *name;
    // Damages the tree; returns the block the line must name.
    std::function<TKUINT32(TreeEnv &, const std::vector<TKUINT32> &)> damage;
    // The call that meets the damage, on the leaf given.
    TKUINT uiLeaf;
    bool bStepBack;
    // What meets the damage instead of the locate (null: the locate).
    std::function<RCODE(TreeEnv &, const std::vector<TKUINT32> &)> meet;
  };
  const TkDamageCase kCases[] = {
      {"a child address leading back to its own level",
       [](TreeEnv &env, const std::vector<TKUINT32> &) {
         TKBYTE *puc = env.pMgr->raw(env.ui32Root);
         btSetU32(const_cast<TKBYTE *>(btEntryPtr(puc, 0)), env.ui32Root);
         return env.ui32Root;
       },
       0, false, nullptr},
      {"an entry whose offset lies outside its block",
       [](TreeEnv &env, const std::vector<TKUINT32> &leaves) {
         TKBYTE *puc = env.pMgr->raw(leaves[2]);
         btSetU16(puc + btArrayStart(puc), 0xFFF0);
         return leaves[2];
       },
       2, false, nullptr},
      {"a leaf whose previous block does not name it back",
       [](TreeEnv &env, const std::vector<TKUINT32> &leaves) {
         btSetU32(env.pMgr->raw(leaves[4]) + BLK_PREV_OFFSET, leaves[2]);
         return leaves[2];
       },
       4, true, nullptr},
      {"an entry outside its block met while its leaf chain is freed",
       [](TreeEnv &env, const std::vector<TKUINT32> &leaves) {
         TKBYTE *puc = env.pMgr->raw(leaves[2]);
         btSetU16(puc + btArrayStart(puc), 0xFFF0);
         return leaves[2];
       },
       0, false,
       [](TreeEnv &env, const std::vector<TKUINT32> &leaves) {
         return env.pTree->btFreeBlockChain(leaves[0], 0, nullptr, nullptr, nullptr);
       }},
      {"a leaf of the tree found free when it is moved",
       [](TreeEnv &env, const std::vector<TKUINT32> &leaves) {
         env.pMgr->raw(leaves[3])[BLK_TYPE_OFFSET] = BLK_TYPE_FREE;
         return leaves[3];
       },
       0, false,
       [](TreeEnv &env, const std::vector<TKUINT32> &leaves) {
         return env.pTree->btMoveBlock(leaves[3], leaves[5]);
       }},
  };
  for (const TkDamageCase &c : kCases) {
    SCOPED_TRACE(c.name);
    TreeEnv env(512, false, true);
    ASSERT_EQ(TK_OK, env.rcCreate);
    for (TKUINT n = 0; n < 60; n++) {
      ASSERT_EQ(TK_OK, env.insert(tkdmgKey(n), std::string(40, static_cast<char>('a' + n % 26))));
    }
    const std::vector<TKUINT32> leaves = tkdmgLeaves(env);
    ASSERT_GE(leaves.size(), 6u);
    const std::string start = tkdmgFirstKey(env, leaves[c.uiLeaf]);
    const TKUINT32 ui32Named = c.damage(env, leaves);

    RecordingLogger *pLogger = new RecordingLogger;
    f_setLoggerClient(pLogger);
    TKBYTE key[BT_MAX_KEY_SIZE];
    TKUINT uiLen = 0;
    RCODE rc = c.meet ? c.meet(env, leaves) : tkdmgLocate(env, start, key, &uiLen);
    if (rc == TK_OK && c.bStepBack) {
      rc = env.pTree->btPrevEntry(key, sizeof(key), &uiLen, nullptr, nullptr, nullptr);
    }
    EXPECT_EQ(TK_ERR_BTREE_ERROR, rc);
    std::vector<std::string> lines;
    for (RecordingMessage *m : pLogger->messages) {
      lines.push_back(m->text());
    }
    f_setLoggerClient(nullptr);
    pLogger->Release();
    ASSERT_GE(lines.size(), 1u);
    char szWant[96];
    snprintf(szWant, sizeof(szWant), "block 0x%X of logical file 7, found at File=btree/",
             static_cast<unsigned>(ui32Named));
    EXPECT_NE(std::string::npos, lines[0].find(szWant)) << lines[0];
    EXPECT_NE(std::string::npos, lines[0].find(", Line=")) << lines[0];
    EXPECT_EQ(1u, lines.size()) << lines.back();
  }
}

// An argument the caller got wrong is not damage: its own status, no line,
// and the tree is not marked damaged.
TEST(TkBtreeDamage, ArgumentErrorsHaveTheirOwnStatusAndLogNothing) {
  TreeEnv env(512, false, true);
  ASSERT_EQ(TK_OK, env.rcCreate);
  for (TKUINT n = 0; n < 60; n++) {
    ASSERT_EQ(TK_OK, env.insert(tkdmgKey(n), std::string(40, 'v')));
  }
  const std::vector<TKUINT32> leaves = tkdmgLeaves(env);
  RecordingLogger *pLogger = new RecordingLogger;
  f_setLoggerClient(pLogger);
  // A move is asked of a tree not positioned for reading.
  EXPECT_EQ(TK_ERR_INVALID_PARM, env.pTree->btMoveBlock(leaves[2], leaves[2]));
  TKBYTE key[BT_MAX_KEY_SIZE];
  TKUINT uiLen = 0;
  ASSERT_EQ(TK_OK, tkdmgLocate(env, tkdmgKey(7), key, &uiLen));
  EXPECT_EQ(TK_ERR_INVALID_PARM, env.pTree->btSetReadPosition(key, uiLen, 40));
  EXPECT_EQ(TK_OK, env.pTree->btSetReadPosition(key, uiLen, 39));
  const size_t uiLines = pLogger->messages.size();
  f_setLoggerClient(nullptr);
  pLogger->Release();
  EXPECT_EQ(0u, uiLines);
  EXPECT_EQ(TK_OK, tkdmgLocate(env, tkdmgKey(8), key, &uiLen));
}
