// B-tree insertion, replacement and removal: the driver's cases on real
// blocks, looked at entry by entry.
#include <stdlib.h>
#include <string.h>

#include <map>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "support/btwrite_env.h"
#include "support/storage_env.h"

using namespace storage_test;

namespace {

class BtWrite : public ToolkitTest {};

// Starts the key with the zero-padded number, so byte order follows number order for up to eight
// digits, then pads it with letters that depend on number and position. keyOf(5, 10) gives
// 00000005no: (5 + 8) % 26 = 13 is n, then 14 is o. A length below 8 is raised to 8 so that the
// number is not cut.
std::string keyOf(TKUINT i, TKUINT uiLen) {
  char sz[24];
  snprintf(sz, sizeof(sz), "%08lu", static_cast<unsigned long>(i));
  std::string k(sz);
  while (k.size() < uiLen) {
    k += static_cast<char>('a' + (i + k.size()) % 26);
  }
  return k.substr(0, uiLen < 8 ? 8 : uiLen);
}

// The pattern repeats after 53 bytes and the seed shifts its start, which helps a misplaced piece
// or a stale value to show up in a comparison. valueOf(3, 0) gives AHO.
std::string valueOf(TKUINT uiLen, TKUINT uiSeed) {
  std::string v(uiLen, 0);
  for (TKUINT i = 0; i < uiLen; i++) {
    v[i] = static_cast<char>('A' + (i * 7 + uiSeed) % 53);
  }
  return v;
}

void dump(BtWriteEnv &env) {
  fprintf(stderr, "root %X eof %X trans %d\n", (unsigned)env.lf().ui32RootBlkAddr,
          (unsigned)env.eof(), (int)env.db()->getTransType());
  auto lv = env.levels();
  for (auto &chain : lv) {
    for (TKUINT32 a : chain) {
      auto img = env.image(a);
      fprintf(stderr, "%X(t%u kc%u av%u):", (unsigned)a, btBlkType(img.data()),
              (unsigned)imgKeyCount(img), (unsigned)imgAvail(img));
      for (TKUINT i = 0; i < imgKeyCount(img); i++) {
        const TKBYTE *e = btEntryPtr(img.data(), i);
        std::string k = imgKey(img, i).substr(0, 8);
        if (btBlkType(img.data()) == 4)
          fprintf(stderr, " [%s->%X c%u]", k.c_str(), (unsigned)btChildBlkAddr(e),
                  (unsigned)btEntryCount(e));
        else if (btBlkType(img.data()) == 5)
          fprintf(stderr, " [%s f%02X d%u]", k.c_str(), e[0], (unsigned)imgDataLen(img, i));
        else
          fprintf(stderr, " [%s]", k.c_str());
      }
      fprintf(stderr, "\n");
    }
    fprintf(stderr, "--\n");
  }
}

// A value given in uiCalls calls (the last may be empty); the last call
// reports where the entry begins.
RCODE streamed(BtWriteEnv &env, const std::string &key, const std::string &value, TKUINT uiCalls,
               bool bReplace, bool bTruncate, BtWriteEnv::Place *pPlace) {
  const TKBYTE *pucKey = reinterpret_cast<const TKBYTE *>(key.data());
  TKUINT uiKeyLen = static_cast<TKUINT>(key.size());
  // Integer division leaves the remainder to the last call: 10 bytes in 3 calls go as 3, 3 and 4,
  // while 2 bytes go as 0, 0 and 2. uiCalls must not be 0.
  TKUINT uiPart = static_cast<TKUINT>(value.size()) / uiCalls;
  for (TKUINT i = 0; i < uiCalls; i++) {
    TKUINT uiFrom = i * uiPart;
    TKUINT uiLen = i + 1 == uiCalls ? static_cast<TKUINT>(value.size()) - uiFrom : uiPart;
    const TKBYTE *pucData = reinterpret_cast<const TKBYTE *>(value.data()) + uiFrom;
    const bool bLast = i + 1 == uiCalls;
    TKUINT32 *pui32Blk = bLast ? &pPlace->ui32Blk : nullptr;
    TKUINT *puiIndex = bLast ? &pPlace->uiIndex : nullptr;
    RCODE rc = bReplace ? env.bt()->btReplaceEntry(pucKey, uiKeyLen, pucData, uiLen, i == 0, bLast,
                                                   bTruncate, pui32Blk, puiIndex)
                        : env.bt()->btInsertEntry(pucKey, uiKeyLen, pucData, uiLen, i == 0, bLast,
                                                  pui32Blk, puiIndex);
    // Stops at the first error, so a duplicate or absent key is reported from whichever call finds
    // it.
    if (rc != TK_OK) {
      return rc;
    }
  }
  return TK_OK;
}

// One tree shape. uiMaxKey and uiMaxValue are used as moduli: key lengths stay within 8 to
// uiMaxKey + 7 and value lengths within 0 to uiMaxValue - 1.
struct SmokeCase {
  TKUINT uiBlk;
  bool bCounts;
  bool bData;
  TKUINT uiMaxKey;
  TKUINT uiMaxValue;
};

class BtWriteSmoke : public ToolkitTest, public ::testing::WithParamInterface<SmokeCase> {};

// Applies each random operation to the tree and to a std::map. The map predicts the return code of
// each operation, and its contents are compared with a full scan at intervals.
TEST_P(BtWriteSmoke, RandomChangesKeepTheTreeSound) {
  const SmokeCase &c = GetParam();
  BtWriteEnv env;
  ASSERT_EQ(TK_OK, env.setUp(c.uiBlk, c.bCounts, c.bData, c.bCounts || !c.bData));
  std::mt19937 rng(getenv("BTW_SEED") ? atoi(getenv("BTW_SEED")) : 7);
  std::map<std::string, std::string> model;
  for (TKUINT uiOp = 0;
       uiOp < (getenv("BTW_OPS") ? static_cast<TKUINT>(atoi(getenv("BTW_OPS"))) : 1500u); uiOp++) {
    TKUINT uiKind = rng() % 10;
    TKUINT uiKey = rng() % 400;
    std::string key = keyOf(uiKey, 8 + rng() % c.uiMaxKey);
    // The length is a function of the number, so a number gives the same key each time and later
    // operations can hit it. With uiMaxKey 60, number 10 gives 370 % 60 = 10, a key of 18 bytes.
    key = keyOf(uiKey, 8 + (uiKey * 37) % c.uiMaxKey);
    std::string value = c.bData ? valueOf(rng() % c.uiMaxValue, uiOp) : std::string();
    bool bHave = model.count(key) != 0;
    TKUINT uiCalls = c.bData ? 1 + rng() % 3 : 1;
    // A write that succeeds names the block and entry where the key's
    // first piece now is (readers start there), splits and moves included.
    BtWriteEnv::Place place;
    const auto expectPlace = [&]() {
      const std::vector<TKBYTE> img = env.image(place.ui32Blk);
      ASSERT_LT(place.uiIndex, imgKeyCount(img)) << uiOp;
      EXPECT_EQ(key, imgKey(img, place.uiIndex)) << uiOp;
      if (c.bData) {
        EXPECT_TRUE(imgFlags(img, place.uiIndex) & BTE_FIRST) << uiOp;
      }
    };
    // Kinds 0 to 4 insert, 5 and 6 replace where entries carry data, and the rest remove. Without
    // data, 5 to 9 all remove.
    if (uiKind < 5) {
      RCODE rc = uiCalls == 1 ? env.insert(key, value, &place)
                              : streamed(env, key, value, uiCalls, false, true, &place);
      ASSERT_EQ(bHave ? TK_ERR_NOT_UNIQUE : TK_OK, rc) << uiOp;
      if (!bHave) {
        expectPlace();
        model[key] = value;
      }
    } else if (uiKind < 7 && c.bData) {
      bool bTrunc = rng() % 2;
      RCODE rc = uiCalls == 1 ? env.replace(key, value, bTrunc, &place)
                              : streamed(env, key, value, uiCalls, true, bTrunc, &place);
      ASSERT_EQ(bHave ? TK_OK : TK_ERR_NOT_FOUND, rc) << uiOp;
      if (bHave) {
        expectPlace();
        std::string &old = model[key];
        // Without truncation a shorter value overwrites the front and the old tail stays: xy over
        // ABCDE gives xyCDE. A longer value replaces the whole.
        if (bTrunc || value.size() > old.size()) {
          old = value;
        } else {
          old.replace(0, value.size(), value);
        }
      }
    } else {
      RCODE rc = env.remove(key);
      ASSERT_EQ(bHave ? TK_OK : TK_ERR_NOT_FOUND, rc) << uiOp;
      model.erase(key);
    }
    // The full comparison runs after operations 99, 199 and so on. Setting BTW_EVERY runs it after
    // each one, which narrows a failure down to the operation that caused it.
    if (uiOp % 100 == 99 || getenv("BTW_EVERY")) {
      // The check runs once to decide on the dump and again inside the assertion, because a failed
      // ASSERT leaves the test before anything could be printed.
      if (env.check() != TK_OK)
        dump(env);
      ASSERT_EQ(TK_OK, env.check()) << uiOp << " kind " << uiKind << " key " << key << " len "
                                    << value.size() << " had " << bHave;
      std::map<std::string, std::string> seen;
      if (env.scan(&seen) != TK_OK)
        dump(env);
      ASSERT_EQ(TK_OK, env.scan(&seen))
          << uiOp << " kind " << uiKind << " key " << key.substr(0, 8) << " len " << value.size()
          << " had " << bHave << " calls " << uiCalls;
      ASSERT_EQ(model.size(), seen.size()) << uiOp;
      ASSERT_TRUE(model == seen) << uiOp;
    }
  }
}

// Values can reach 8999 and 19999 bytes in the second and last shapes, more than a 4096-byte block
// holds, so one key may need several pieces. The shapes without data do not read uiMaxValue.
INSTANTIATE_TEST_SUITE_P(Shapes, BtWriteSmoke,
                         ::testing::Values(SmokeCase{4096, false, true, 60, 3000},
                                           SmokeCase{4096, true, true, 300, 9000},
                                           SmokeCase{4096, true, false, 900, 1},
                                           SmokeCase{8192, false, false, 200, 1},
                                           SmokeCase{4096, false, true, 1000, 20000}));

} // namespace
