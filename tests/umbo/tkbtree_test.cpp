// The toolkit B-tree: format, search, reading, positions, updates,
// reorganisation, check, deletion and block moves, case by case.
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/tk_btree_env.h"

using namespace tk_test;

namespace {

// Zero padding makes byte order match numeric order up to n = 9999999: keyN(42) is "k0000042". A
// uiLen above 8 pads with 'x'; one below 8 cuts off low digits, so different n can give the same
// key.
std::string keyN(TKUINT n, TKUINT uiLen = 8) {
  char sz[16];
  snprintf(sz, sizeof(sz), "k%07u", static_cast<unsigned>(n));
  std::string s(sz);
  s.resize(uiLen, 'x');
  return s;
}

// The bytes depend on n and position, so a value stored under the wrong key tends to show:
// valueOf(1, 3) is "huh". Values of n that are 26 apart give the same letters.
std::string valueOf(TKUINT n, TKUINT uiLen) {
  std::string s(uiLen, '\0');
  for (TKUINT i = 0; i < uiLen; i++) {
    s[i] = static_cast<char>('a' + (n * 7 + i * 13) % 26);
  }
  return s;
}

TEST(TkBtreeTest, SmokeInsertScanRemove) {
  for (bool bCounts : {false, true}) {
    for (bool bData : {false, true}) {
      TreeEnv env(4096, bCounts, bData);
      ASSERT_EQ(TK_OK, env.rcCreate);
      std::map<std::string, std::string> model;
      for (TKUINT n = 0; n < 3000; n++) {
        // 7919 and 3000 share no factor, so m takes each value below 3000 once, in scattered
        // order: 0, 1919, 838.
        TKUINT m = (n * 7919) % 3000;
        std::string v = bData ? valueOf(m, m % 300) : std::string();
        ASSERT_EQ(TK_OK, env.insert(keyN(m), v)) << n;
        model[keyN(m)] = v;
      }
      ASSERT_EQ(TK_OK, env.check());
      ASSERT_EQ(TK_OK, env.pTree->checkDownLinks());
      std::vector<std::pair<std::string, std::string>> all;
      ASSERT_EQ(TK_OK, env.scan(&all));
      ASSERT_EQ(model.size(), all.size());
      // The map iterates in byte order, so walking both together checks the scan's order too.
      auto it = model.begin();
      for (auto &kv : all) {
        ASSERT_EQ(it->first, kv.first);
        ASSERT_EQ(it->second, kv.second);
        ++it;
      }
      for (TKUINT n = 0; n < 3000; n += 2) {
        ASSERT_EQ(TK_OK, env.remove(keyN(n))) << n;
        model.erase(keyN(n));
      }
      ASSERT_EQ(TK_OK, env.check());
      ASSERT_EQ(TK_OK, env.scan(&all));
      ASSERT_EQ(model.size(), all.size());
      EXPECT_EQ(0u, env.pMgr->heldBlocks());
    }
  }
}

} // namespace
