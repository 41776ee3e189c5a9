// The toolkit B-tree against a std::map model: random inserts (whole and
// streamed), replaces (truncating or not, whole or streamed), removes and
// lookups (with stale hints), with the whole tree checked after every
// batch: the check, the down links, a full scan with values, an
// independent walk of the blocks (keys, values, ordinals, and an account
// of every block the manager made), and for trees with counts the
// ordinals through btPositionTo and btGetPosition.
//
// Reproducing a failure: every message names the seed, the configuration,
// the batch and the operation. Run the one configuration again with
//   umbo_tests --gtest_filter='*TkBtreeModel*<config>*' --tkbtmodel-seed=<seed>
// (or TKBTMODEL_SEED=<seed>). --tkbtmodel-ops=<n> (or TKBTMODEL_OPS) sets
// the operations per configuration; the default keeps the whole run near
// fifteen seconds, long runs use 100000 or more. --tkbtmodel-seed=random
// picks a seed from the clock.
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sanitizers.h"
#include "support/tk_btree_env.h"

using namespace tk_test;

namespace {

// ---- Run parameters ----

std::string paramValue(const char *pszArg, const char *pszEnv) {
  // The prefix ends in "=", so "--tkbtmodel-seed=5" yields "5", while a bare "--tkbtmodel-seed"
  // does not match and the environment decides.
  const std::string prefix = std::string("--") + pszArg + "=";
  for (const std::string &arg : ::testing::internal::GetArgvs()) {
    if (arg.compare(0, prefix.size(), prefix) == 0) {
      return arg.substr(prefix.size());
    }
  }
  const char *psz = getenv(pszEnv);
  // An unset variable gives an empty string, which both callers read as "take the default". The
  // first matching argument has already won over the environment by then.
  return psz ? psz : "";
}

// The static local is computed on the first call, so all configurations of one run and all their
// messages share one seed, even when "random" took it from the clock.
TKUINT64 runSeed() {
  static const TKUINT64 ui64Seed = [] {
    const std::string value = paramValue("tkbtmodel-seed", "TKBTMODEL_SEED");
    if (value == "random") {
      struct timespec ts;
      clock_gettime(CLOCK_REALTIME, &ts);
      return static_cast<TKUINT64>(ts.tv_sec) * 1000003u + static_cast<TKUINT64>(ts.tv_nsec);
    }
    // Base 0 lets strtoull accept decimal as well as 0x notation, so the hexadecimal seed printed
    // by where() can be pasted back as it is.
    return static_cast<TKUINT64>(value.empty() ? 0x7B7E5EEDull
                                               : strtoull(value.c_str(), nullptr, 0));
  }();
  return ui64Seed;
}

// The division for sanitizers touches the default alone: 50000 becomes 10000, but a count given by
// hand is run in full.
TKUINT runOps(TKUINT uiDefault) {
  const std::string value = paramValue("tkbtmodel-ops", "TKBTMODEL_OPS");
#if defined(CV_TEST_ASAN) || defined(CV_TEST_TSAN)
  // Each operation costs ten times as much under a sanitizer.
  uiDefault /= 5;
#endif
  return value.empty() ? uiDefault : static_cast<TKUINT>(strtoul(value.c_str(), nullptr, 0));
}

// splitmix64: small, fast and the same everywhere.
class Rng {
public:
  explicit Rng(TKUINT64 ui64Seed) : m_state(ui64Seed) {}
  TKUINT64 next() {
    // The state moves on by an odd constant and thus passes through all 2^64 values before it
    // repeats. The mixing below changes the result and not the state.
    TKUINT64 z = (m_state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // The result lies in 0 to n - 1. For n = 0 it is 0 and nothing is drawn, so the stream does not
  // advance.
  TKUINT below(TKUINT n) { return n ? static_cast<TKUINT>(next() % n) : 0; }
  // Both ends are included. It needs lo <= hi, because the difference is unsigned.
  TKUINT range(TKUINT lo, TKUINT hi) { return lo + below(hi - lo + 1); }
  bool chance(TKUINT uiPercent) { return below(100) < uiPercent; }

private:
  TKUINT64 m_state;
};

std::string hex(TKUINT64 v) {
  char sz[24];
  // "0x", at most 16 digits and the terminator take 19 of the 24 bytes.
  snprintf(sz, sizeof(sz), "0x%llX", static_cast<unsigned long long>(v));
  return sz;
}

// ---- Configurations ----

struct TkConfig {
  // The name is also the gtest instance name and is mixed into the seed, so renaming a
  // configuration gives it another stream of operations.
  const char *pszName;
  TKUINT uiBlockSize;
  bool bCounts;
  // Without data the tree keeps no value, and the model holds an empty string for the key.
  bool bData;
  bool bReverse;       // a comparator that reverses the byte order
  bool bCopyOnPrepare; // the manager hands a new buffer when it can
  TKUINT uiDefaultOps;
  TKUINT uiMaxKeys; // the mix of operations keeps the model near this size
};

// The eight rows pair each block size with each combination of counts and data. The reversed order
// and the swapped buffers are spread over them.
const TkConfig kConfigs[] = {
    {"b4k", 4096, false, false, false, false, 50000, 2500},
    {"b4k_counts", 4096, true, false, false, true, 50000, 2500},
    {"b4k_data", 4096, false, true, false, true, 20000, 300},
    {"b4k_data_counts", 4096, true, true, false, false, 20000, 300},
    {"b8k", 8192, false, false, true, false, 50000, 2500},
    {"b8k_counts", 8192, true, false, false, false, 50000, 2500},
    {"b8k_data", 8192, false, true, true, true, 20000, 300},
    {"b8k_data_counts", 8192, true, true, false, true, 20000, 300},
};

// gtest names the configuration in its messages.
void PrintTo(const TkConfig &cfg, std::ostream *pOs) {
  *pOs << cfg.pszName;
}

// Negating the result swaps before and after and leaves 0 alone, so equal keys stay equal and
// duplicates are still found.
class ReverseCompare : public IF_ResultSetCompare {
public:
  RCODE compare(const void *pv1, TKUINT ui1, const void *pv2, TKUINT ui2, TKINT *piCmp) override {
    *piCmp = -btCompareBytes(pv1, ui1, pv2, ui2);
    return TK_OK;
  }
};

// The model must sort as the tree does: verify() compares the two position by position, and
// lookup() relies on lower_bound and upper_bound meaning the same as the tree's match modes.
struct KeyOrder {
  bool bReverse;
  bool operator()(const std::string &a, const std::string &b) const {
    TKINT iCmp = btCompareBytes(a.data(), a.size(), b.data(), b.size());
    return bReverse ? iCmp > 0 : iCmp < 0;
  }
};

using Model = std::map<std::string, std::string, KeyOrder>;

class TkBtreeModelTest : public ::testing::TestWithParam<TkConfig> {
protected:
  void SetUp() override {
    const TkConfig &cfg = GetParam();
    m_pEnv = new TreeEnv(cfg.uiBlockSize, cfg.bCounts, cfg.bData);
    ASSERT_EQ(TK_OK, m_pEnv->rcCreate);
    m_pEnv->pMgr->m_bCopyOnPrepare = cfg.bCopyOnPrepare;
    if (cfg.bReverse) {
      ReverseCompare *pCmp = new ReverseCompare;
      // TreeEnv created and opened the tree in byte order. An open tree refuses a second open, so
      // it is closed first; the order can still change because the tree holds no keys yet.
      m_pEnv->pTree->btClose();
      ASSERT_EQ(TK_OK, m_pEnv->pTree->btOpen(m_pEnv->ui32Root, cfg.bCounts, cfg.bData, pCmp));
      // The tree took its own reference when it was opened, so the one from new is given up here.
      pCmp->Release();
    }
    // The order is part of the map object, so the whole map is replaced while it is empty.
    m_model = Model(KeyOrder{cfg.bReverse});
    // Each configuration runs its own stream of operations.
    TKUINT64 ui64Mix = 0;
    for (const char *p = cfg.pszName; *p; p++) {
      // A polynomial hash of the name: "b4k" gives (98 * 131 + 52) * 131 + 107 = 1688697.
      ui64Mix = ui64Mix * 131 + static_cast<TKBYTE>(*p);
    }
    // The stream depends on the seed and the name alone, not on which configurations ran before,
    // so a single configuration run by itself repeats its failure.
    m_rng = Rng(runSeed() ^ ui64Mix);
  }
  // gtest also calls this after a fatal failure in SetUp. The pointer starts as null, so deleting
  // it is harmless even then.
  void TearDown() override { delete m_pEnv; }

  std::string where() const {
    return std::string("seed ") + hex(runSeed()) + " config " + GetParam().pszName + " batch " +
           std::to_string(m_uiBatch) + " op " + std::to_string(m_uiOp);
  }

  // Lengths run from 1 to 1024: 70 % up to 40 bytes, 20 % up to 300 and the rest above. An empty
  // key is not produced, since the tree refuses to insert one.
  std::string randomKey() {
    TKUINT uiPick = m_rng.below(100);
    TKUINT uiLen = uiPick < 70 ? m_rng.range(1, 40)
                               : (uiPick < 90 ? m_rng.range(41, 300) : m_rng.range(301, 1024));
    std::string key(uiLen, '\0');
    // A small alphabet makes shared prefixes and near keys common.
    for (TKUINT i = 0; i < uiLen; i++) {
      // Nine bytes in ten are 'a' to 'd'; the others take any value, zero included, so lengths and
      // not terminators must delimit keys.
      key[i] = static_cast<char>(m_rng.chance(90) ? 'a' + m_rng.below(4) : m_rng.below(256));
    }
    return key;
  }
  std::string randomValue() {
    if (!GetParam().bData) {
      // The tree must ignore this text. stored() turns it into the empty value that is expected
      // back.
      return m_rng.chance(50) ? std::string() : std::string(m_rng.below(50), 'n');
    }
    TKUINT uiPick = m_rng.below(100);
    // The bands are 50, 25, 15 and 10 %. The last two straddle the sizes at which a value moves
    // from leaf entries to a chain, 6553 bytes in 4096-byte blocks and 13107 in 8192-byte ones.
    TKUINT uiLen =
        uiPick < 50
            ? m_rng.below(101)
            : (uiPick < 75 ? m_rng.range(101, 3000)
                           : (uiPick < 90 ? m_rng.range(3001, 8000) : m_rng.range(8001, 20000)));
    std::string value(uiLen, '\0');
    TKUINT64 ui64 = m_rng.next();
    for (TKUINT i = 0; i < uiLen; i++) {
      // One draw supplies the whole value: eight bytes are taken from the word, lowest first, then
      // the word is stepped on. The value's length therefore does not change how far m_rng
      // advances.
      value[i] = static_cast<char>(ui64 >> (8 * (i % 8)));
      if (i % 8 == 7) {
        ui64 = ui64 * 6364136223846793005ull + 1442695040888963407ull;
      }
    }
    return value;
  }
  // A value cut into 1 to 3 calls (pieces may be empty).
  std::vector<std::string> cut(const std::string &value) {
    // One piece makes the caller use the plain call, two or three the streamed one.
    TKUINT uiCalls = m_rng.range(1, 3);
    std::vector<std::string> pieces;
    TKUINT uiPos = 0;
    for (TKUINT i = 1; i < uiCalls; i++) {
      // The cut may fall anywhere from uiPos to the end, both included. Ten bytes cut at 4 and
      // again at 4 give pieces of 4, 0 and 6 bytes, which joined are the value again.
      TKUINT uiEnd = uiPos + m_rng.below(static_cast<TKUINT>(value.size()) - uiPos + 1);
      pieces.push_back(value.substr(uiPos, uiEnd - uiPos));
      uiPos = uiEnd;
    }
    pieces.push_back(value.substr(uiPos));
    return pieces;
  }
  // The model must not be empty, or begin() could not be dereferenced. runOneOp() and lookup() see
  // to that before they call.
  std::string existingKey() {
    auto it = m_model.begin();
    std::advance(it, m_rng.below(static_cast<TKUINT>(m_model.size())));
    return it->first;
  }
  std::string stored(const std::string &value) const { return GetParam().bData ? value : ""; }

  void runOneOp();
  void lookup();
  void verify();

  TreeEnv *m_pEnv = nullptr;
  Model m_model;
  Rng m_rng{0};
  TKUINT m_uiBatch = 0;
  TKUINT m_uiOp = 0;
  // Leaf addresses and entry indexes from earlier lookups. They are kept across updates on
  // purpose, so many name a block that has since been split, merged or freed.
  std::vector<std::pair<TKUINT32, TKUINT>> m_hints;
};

// One draw from 0 to 99 picks the operation. Each branch predicts the return code from the model
// before changing it, so tree and model stay in step unless an assertion fails.
void TkBtreeModelTest::runOneOp() {
  F_ToolkitBtree *pTree = m_pEnv->pTree;
  pTree->btResetBtree();
  const TkConfig &cfg = GetParam();
  TKUINT uiPick = m_rng.below(100);
  bool bFull = m_model.size() >= cfg.uiMaxKeys;
  // An empty model forces an insert, since most other branches need an existing key. A full one
  // skips this branch, and its share goes to the duplicate insert below.
  if (m_model.empty() || (!bFull && uiPick < 30)) {
    std::string key = randomKey();
    std::string value = randomValue();
    std::vector<std::string> pieces = cut(value);
    RCODE rc =
        pieces.size() == 1 ? m_pEnv->insert(key, value) : m_pEnv->insertStreamed(key, pieces);
    ASSERT_EQ(m_model.count(key) ? TK_ERR_NOT_UNIQUE : TK_OK, rc) << where() << " insert";
    // For a duplicate key emplace leaves the old value in place, just as the refused insert does
    // in the tree.
    m_model.emplace(key, stored(value));
  } else if (uiPick < 35) {
    std::string key = existingKey();
    ASSERT_EQ(TK_ERR_NOT_UNIQUE, m_pEnv->insert(key, randomValue())) << where() << " insert again";
  } else if (uiPick < 55) {
    std::string key = existingKey();
    std::string value = randomValue();
    bool bTruncate = m_rng.chance(60);
    std::vector<std::string> pieces = cut(value);
    RCODE rc = pieces.size() == 1 ? m_pEnv->replace(key, value, bTruncate)
                                  : m_pEnv->replaceStreamed(key, pieces, bTruncate);
    ASSERT_EQ(TK_OK, rc) << where() << " replace " << (bTruncate ? "truncating" : "over");
    std::string &old = m_model[key];
    std::string fresh = stored(value);
    // Without truncation the new bytes overlay the old ones: 4 new bytes over 10 old leave the 4
    // followed by the old last 6. A value at least as long replaces the old one whole.
    old = bTruncate || fresh.size() >= old.size() ? fresh : fresh + old.substr(fresh.size());
  } else if (uiPick < 58) {
    std::string key = randomKey();
    // Short keys over a small alphabet do collide, so a key that exists is passed over here.
    if (!m_model.count(key)) {
      ASSERT_EQ(TK_ERR_NOT_FOUND, m_pEnv->replace(key, "x")) << where() << " replace missing";
    }
  } else if (uiPick < 78 || bFull) {
    // With a full model this branch covers 58 to 99 instead of 58 to 77, so removes rise from 20
    // to 42 % and bring the size down again.
    std::string key = existingKey();
    ASSERT_EQ(TK_OK, m_pEnv->remove(key)) << where() << " remove";
    m_model.erase(key);
  } else if (uiPick < 81) {
    std::string key = randomKey();
    ASSERT_EQ(m_model.count(key) ? TK_OK : TK_ERR_NOT_FOUND, m_pEnv->remove(key))
        << where() << " remove maybe missing";
    m_model.erase(key);
  } else {
    lookup();
  }
}

void TkBtreeModelTest::lookup() {
  F_ToolkitBtree *pTree = m_pEnv->pTree;
  TKUINT uiMode = m_rng.below(3);
  std::string key = m_rng.chance(60) && !m_model.empty() ? existingKey() : randomKey();
  // The three modes correspond to find, lower_bound and upper_bound: the key itself, the first key
  // not before it, and the first key after it.
  TKUINT uiMatch = uiMode == 0 ? MATCH_EXACT : (uiMode == 1 ? MATCH_INCL : MATCH_EXCL);
  auto want = m_model.end();
  if (uiMatch == MATCH_EXACT) {
    want = m_model.find(key);
  } else if (uiMatch == MATCH_INCL) {
    want = m_model.lower_bound(key);
  } else {
    want = m_model.upper_bound(key);
  }
  // The buffer carries the search key in and the found key out, so it has room for the longest key
  // whatever the search key's length.
  std::vector<TKBYTE> buf(BT_MAX_KEY_SIZE);
  memcpy(buf.data(), key.data(), key.size());
  TKUINT uiKeyLen = len(key);
  TKUINT uiDataLen = 0;
  TKUINT32 ui32Hint = 0;
  TKUINT uiIndex = 0;
  if (!m_hints.empty() && m_rng.chance(50)) {
    // The hint comes from some other lookup and perhaps from before several updates. The result
    // must be the same as without it.
    const auto &hint = m_hints[m_rng.below(static_cast<TKUINT>(m_hints.size()))];
    ui32Hint = hint.first;
    uiIndex = hint.second;
  }
  RCODE rc = pTree->btLocateEntry(buf.data(), buf.size(), &uiKeyLen, uiMatch, nullptr, &uiDataLen,
                                  &ui32Hint, &uiIndex);
  if (want == m_model.end()) {
    // A miss has two codes: an exact search says not found, the other two say that the end was
    // reached.
    ASSERT_EQ(uiMatch == MATCH_EXACT ? TK_ERR_NOT_FOUND : TK_ERR_EOF, rc)
        << where() << " lookup " << uiMatch;
    return;
  }
  ASSERT_EQ(TK_OK, rc) << where() << " lookup " << uiMatch;
  std::string found =
      uiMatch == MATCH_EXACT ? key : std::string(reinterpret_cast<char *>(buf.data()), uiKeyLen);
  ASSERT_EQ(want->first, found) << where() << " lookup " << uiMatch;
  ASSERT_EQ(want->second.size(), uiDataLen) << where();
  if (m_hints.size() < 32) {
    m_hints.emplace_back(ui32Hint, uiIndex);
  } else {
    // Once 32 hints are held a random one is replaced, so some survive for many batches and grow
    // very stale.
    m_hints[m_rng.below(32)] = std::make_pair(ui32Hint, uiIndex);
  }
  std::string value;
  // The value is read from the position that the locate has just left, so nothing may move the
  // tree in between.
  ASSERT_EQ(TK_OK, m_pEnv->readCurrent(found, uiDataLen, &value, m_rng.range(1, 5000))) << where();
  ASSERT_EQ(want->second, value) << where() << " lookup value";
}

void TkBtreeModelTest::verify() {
  F_ToolkitBtree *pTree = m_pEnv->pTree;
  pTree->btResetBtree();
  BTREE_ERR_STRUCT err;
  RCODE rc = pTree->btCheck(&err);
  ASSERT_TRUE(rc == TK_OK && !err.ui32Type)
      << where() << " check " << hex(rc) << " code " << err.ui32Type << " " << err.szMsg;
  ASSERT_EQ(TK_OK, pTree->checkDownLinks()) << where();
  // With the position reset and the checks done, a block still held would be one that some call
  // failed to give back.
  ASSERT_EQ(0u, m_pEnv->pMgr->heldBlocks()) << where();

  // The blocks as stored.
  TreeWalk walk = walkTree(*m_pEnv->pMgr, pTree->getRootBlockId());
  ASSERT_TRUE(walk.error.empty()) << where() << " " << walk.error;
  ASSERT_EQ(m_model.size(), walk.keys.size()) << where();
  std::set<TKUINT32> live(walk.treeBlocks.begin(), walk.treeBlocks.end());
  live.insert(walk.chainBlocks.begin(), walk.chainBlocks.end());
  // The set drops repeats. With 10 tree blocks and 3 chain blocks, one of them reached twice, it
  // would hold 12 instead of 13.
  ASSERT_EQ(walk.treeBlocks.size() + walk.chainBlocks.size(), live.size()) << where();
  for (TKUINT32 ui32 : m_pEnv->pMgr->made()) {
    bool bFreed = m_pEnv->pMgr->freed().count(ui32) != 0;
    // Exactly one of the two must hold: both would mean a freed block still in use, neither a
    // block that is lost.
    ASSERT_NE(bFreed, live.count(ui32) != 0) << where() << " block " << ui32;
    const TKBYTE *puc = m_pEnv->pMgr->raw(ui32);
    if (bFreed) {
      ASSERT_EQ(BLK_TYPE_FREE, puc[31]) << where() << " block " << ui32;
    }
    // Bytes 12 to 27 belong to the block manager. The first and the last of them must still carry
    // its pattern after all rewriting of the block.
    ASSERT_EQ(reservedByte(ui32, 12), puc[12]) << where() << " block " << ui32;
    ASSERT_EQ(reservedByte(ui32, 27), puc[27]) << where() << " block " << ui32;
  }
  ASSERT_EQ(0u, m_pEnv->pMgr->m_uiDoubleFrees) << where();
  TKUINT i = 0;
  for (auto &kv : m_model) {
    // walk.keys has one element per key, however many pieces its value has, so the index runs
    // along with the map. The sizes were compared above, which keeps it in range.
    ASSERT_EQ(kv.first, walk.keys[i]) << where() << " key " << i;
    ASSERT_EQ(kv.second, walk.values[i]) << where() << " value of key " << i;
    i++;
  }

  // The same through the interface.
  std::vector<std::pair<std::string, std::string>> all;
  ASSERT_EQ(TK_OK, m_pEnv->scan(&all)) << where();
  ASSERT_EQ(m_model.size(), all.size()) << where();
  i = 0;
  for (auto &kv : m_model) {
    ASSERT_EQ(kv.first, all[i].first) << where() << " scan key " << i;
    ASSERT_EQ(kv.second, all[i].second) << where() << " scan value " << i;
    i++;
  }

  if (!GetParam().bCounts) {
    pTree->btResetBtree();
    return;
  }
  // Ordinals: the leaf entries in front of each key's first piece.
  TKUINT uiEnd = static_cast<TKUINT>(walk.leaves.size()) - 1;
  std::vector<TKBYTE> buf(BT_MAX_KEY_SIZE);
  TKUINT uiKeyLen = 0;
  ASSERT_EQ(TK_ERR_EOF, pTree->btPositionTo(uiEnd, buf.data(), buf.size(), &uiKeyLen)) << where();
  ASSERT_EQ(TK_ERR_BTREE_ERROR, pTree->btPositionTo(uiEnd + 1, buf.data(), buf.size(), &uiKeyLen))
      << where();
  TKUINT uiSamples = static_cast<TKUINT>(walk.keys.size());
  for (TKUINT s = 0; s < 24 && uiSamples; s++) {
    // The first and the last key are sampled first, then random ones. An empty model skips the
    // loop.
    TKUINT k = s == 0 ? 0 : (s == 1 ? uiSamples - 1 : m_rng.below(uiSamples));
    // Ordinals count entries and not keys: when the first key's value lies in three pieces, the
    // second key has ordinal 3.
    TKUINT uiOrdinal = walk.ordinals[k];
    ASSERT_EQ(TK_OK, pTree->btPositionTo(uiOrdinal, buf.data(), buf.size(), &uiKeyLen)) << where();
    ASSERT_EQ(walk.keys[k], std::string(reinterpret_cast<char *>(buf.data()), uiKeyLen))
        << where() << " position " << uiOrdinal;
    TKUINT uiPos = 0;
    ASSERT_EQ(TK_OK, pTree->btGetPosition(&uiPos)) << where();
    ASSERT_EQ(uiOrdinal, uiPos) << where();
    memcpy(buf.data(), walk.keys[k].data(), walk.keys[k].size());
    uiKeyLen = len(walk.keys[k]);
    TKUINT uiLocated = 0;
    ASSERT_EQ(TK_OK, pTree->btLocateEntry(buf.data(), buf.size(), &uiKeyLen, MATCH_EXACT,
                                          &uiLocated, nullptr, nullptr, nullptr))
        << where();
    // The search by key adds up counts on its way down and must arrive at the same ordinal as the
    // search by position.
    ASSERT_EQ(uiOrdinal, uiLocated) << where() << " located ordinal";
    // A step on and back keeps the ordinals.
    TKUINT uiDataLen = 0;
    if (k + 1 < uiSamples) {
      ASSERT_EQ(TK_OK,
                pTree->btNextEntry(buf.data(), buf.size(), &uiKeyLen, &uiDataLen, nullptr, nullptr))
          << where();
      ASSERT_EQ(TK_OK, pTree->btGetPosition(&uiPos)) << where();
      // The step must pass over the remaining pieces of the current key, so the ordinal may grow
      // by more than one.
      ASSERT_EQ(walk.ordinals[k + 1], uiPos) << where() << " ordinal after a step";
    }
  }
  pTree->btResetBtree();
}

TEST_P(TkBtreeModelTest, RandomOperationsAgainstAMap) {
  const TKUINT uiOps = runOps(GetParam().uiDefaultOps);
  const TKUINT uiBatch = 100;
  for (m_uiOp = 0; m_uiOp < uiOps; m_uiOp++) {
    // An ASSERT in a helper returns from the helper alone. This wrapper stops the test as well, so
    // that later operations do not bury the first failure.
    ASSERT_NO_FATAL_FAILURE(runOneOp());
    // The last operation is checked even if the count is not a multiple of 100: 250 operations are
    // verified after 100, 200 and 250.
    if ((m_uiOp + 1) % uiBatch == 0 || m_uiOp + 1 == uiOps) {
      ASSERT_NO_FATAL_FAILURE(verify());
      m_uiBatch++;
    }
  }
  // Emptied again: the levels stay, each with the end marker alone.
  while (!m_model.empty()) {
    // Taking the first key again and again empties the tree from its front, one leaf after the
    // other.
    ASSERT_EQ(TK_OK, m_pEnv->remove(m_model.begin()->first)) << where() << " emptying";
    m_model.erase(m_model.begin());
  }
  ASSERT_NO_FATAL_FAILURE(verify());
  TreeWalk walk = walkTree(*m_pEnv->pMgr, m_pEnv->pTree->getRootBlockId());
  // As many blocks as levels means one block on each level.
  EXPECT_EQ(walk.levels, walk.treeBlocks.size()) << where();
}

INSTANTIATE_TEST_SUITE_P(Configs, TkBtreeModelTest, ::testing::ValuesIn(kConfigs),
                         [](const ::testing::TestParamInfo<TkConfig> &info) {
                           // gtest accepts letters, digits and underscores here, which the
                           // configuration names keep to.
                           return std::string(info.param.pszName);
                         });

} // namespace
