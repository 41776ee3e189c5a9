// Result sets against std::sort and std::unique: random configurations
// (fixed and variable entries, with and without duplicate drop, small
// blocks that force many blocks and odd run counts), finalized, then walked
// forwards and backwards, positioned and searched.
//
// Reproducing a failure: every message names the seed and the round. Run
//   umbo_tests --gtest_filter='ResultSetModel*' --rsmodel-seed=<seed>
// (or RSMODEL_SEED=<seed>). --rsmodel-ops=<n> (or RSMODEL_OPS) sets the
// entries added over all rounds; the default keeps the run to a few
// seconds, long runs use 10000000 or more. --rsmodel-seed=random picks a
// seed from the clock.
#include "support/resultset_support.h"
#include "support/umbo_file_fixture.h"

#include <time.h>

#include <algorithm>
#include <sstream>

#include "umbo/btree/resultset_imp.h"

using umbo_test::ByteCompare;
using umbo_test::compareBytes;
using umbo_test::frsEntries;
using umbo_test::RecordingStatus;
using umbo_test::ScratchDir;

namespace {

// Returns the text after '=' of the first matching argument. An absent argument and one with
// nothing after '=' both give an empty string, which callers take as not set.
std::string argValue(const char *pszName) {
  const std::string prefix = std::string("--") + pszName + "=";
  for (const std::string &arg : ::testing::internal::GetArgvs()) {
    if (arg.compare(0, prefix.size(), prefix) == 0) {
      return arg.substr(prefix.size());
    }
  }
  return std::string();
}

// The command line goes first; the environment variable is read only if it gave nothing.
std::string paramValue(const char *pszArg, const char *pszEnv) {
  std::string value = argValue(pszArg);
  if (value.empty()) {
    const char *psz = getenv(pszEnv);
    value = psz ? psz : "";
  }
  return value;
}

TKUINT64 runSeed() {
  const std::string value = paramValue("rsmodel-seed", "RSMODEL_SEED");
  if (value == "random") {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // The nanoseconds make two runs within the same second get different seeds.
    return static_cast<TKUINT64>(ts.tv_sec) * 1000003u + static_cast<TKUINT64>(ts.tv_nsec);
  }
  // Base 0 takes decimal and 0x numbers, so the decimal seed from a failure message can be passed
  // back as it is.
  return value.empty() ? 0x5EED5E75ull : strtoull(value.c_str(), nullptr, 0);
}

TKUINT64 runOps(TKUINT64 ui64Default) {
  const std::string value = paramValue("rsmodel-ops", "RSMODEL_OPS");
  return value.empty() ? ui64Default : strtoull(value.c_str(), nullptr, 0);
}

// splitmix64
class Rng {
public:
  explicit Rng(TKUINT64 ui64Seed) : m_state(ui64Seed) {}
  TKUINT64 next() {
    // The state only moves on by a constant; the lines below scramble a copy of it. Any seed will
    // do, 0 included.
    TKUINT64 z = (m_state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Gives 0 to n - 1, and 0 for n = 0 instead of dividing by zero.
  TKUINT below(TKUINT n) { return n ? static_cast<TKUINT>(next() % n) : 0; }
  // Both ends are included, and hi must not be below lo: range(1, 24) is 1 plus 0 to 23.
  TKUINT range(TKUINT lo, TKUINT hi) { return lo + below(hi - lo + 1); }
  bool chance(TKUINT uiPercent) { return below(100) < uiPercent; }

private:
  TKUINT64 m_state;
};

// Must give the same order as the ByteCompare passed to the set, as the model is sorted and
// searched with it.
bool lessBytes(const std::string &a, const std::string &b) {
  return compareBytes(a.data(), a.size(), b.data(), b.size()) < 0;
}

TEST(ResultSetModelTest, AgainstSortAndUnique) {
  const TKUINT64 ui64Seed = runSeed();
  const TKUINT64 ui64Ops = runOps(150000);
  ScratchDir dir("/dev/shm");
  ASSERT_TRUE(dir.ok());
  ByteCompare cmp;
  Rng rng(ui64Seed);
  TKUINT64 ui64Added = 0;

  for (unsigned uiRound = 0; ui64Added < ui64Ops; uiRound++) {
    // Size 0 stands for entries of variable length; half of the rounds use it.
    const TKUINT uiEntrySize = rng.chance(50) ? 0 : rng.range(1, 24);
    const TKUINT uiMaxLen = uiEntrySize ? uiEntrySize : rng.range(0, 40);
    // The smallest block allowed here holds one fixed entry. For variable ones it is the longest
    // length rounded up to 8, plus 8 more: 13 gives 16 + 8 = 24.
    const TKUINT uiMinBlock = uiEntrySize ? uiEntrySize : ((uiMaxLen + 7) & ~7u) + 8;
    const TKUINT uiBlockSize = rng.range(uiMinBlock, uiMinBlock * rng.range(1, 20) + 64);
    const bool bDrop = rng.chance(50);
    const TKUINT uiCount = rng.range(0, 4000);
    // With only two to six letters, short entries repeat often, which gives the duplicate drop
    // something to do.
    const TKUINT uiAlphabet = rng.range(2, 6);
    std::ostringstream where;
    where << "seed=" << ui64Seed << " round=" << uiRound << " entry size=" << uiEntrySize
          << " block=" << uiBlockSize << " drop=" << bDrop << " count=" << uiCount;
    SCOPED_TRACE(where.str());

    F_ResultSet *pSet = new F_ResultSet(uiBlockSize);
    ASSERT_EQ(TK_OK,
              pSet->setupResultSet(dir.path().c_str(), &cmp, uiEntrySize, bDrop, false, nullptr));
    std::vector<std::string> model;
    for (TKUINT uiLoop = 0; uiLoop < uiCount; uiLoop++) {
      std::string entry(uiEntrySize ? uiEntrySize : rng.range(0, uiMaxLen), 0);
      for (char &c : entry) {
        c = (char)('a' + rng.below(uiAlphabet));
      }
      ASSERT_EQ(TK_OK, pSet->addEntry(entry.data(), (TKUINT)entry.size())) << uiLoop;
      model.push_back(entry);
      // Both chances together flush after about one entry in 500, so runs also end at places where
      // the block is not full.
      if (rng.chance(1) && rng.chance(20)) {
        ASSERT_EQ(TK_OK, pSet->flushToFile());
      }
    }
    // The extra 1 lets a round without entries count too, so that the outer loop always comes to
    // an end.
    ui64Added += uiCount + 1;

    RecordingStatus status;
    TKUINT64 ui64Total = 0;
    ASSERT_EQ(TK_OK, pSet->finalizeResultSet(rng.chance(50) ? &status : nullptr, &ui64Total));
    std::sort(model.begin(), model.end(), lessBytes);
    // The set counts its total after dropping duplicates, so the model has to drop them before the
    // sizes are compared.
    if (bDrop) {
      model.erase(std::unique(model.begin(), model.end()), model.end());
    }
    ASSERT_EQ(model.size(), ui64Total);

    // Forwards, then backwards.
    char buf[64];
    TKUINT uiLen;
    RCODE rc;
    std::vector<std::string> got;
    // A finalized set stands before its first entry, so getNext needs no positioning.
    while (RC_OK(rc = pSet->getNext(buf, sizeof(buf), &uiLen))) {
      got.emplace_back(buf, uiLen);
    }
    ASSERT_EQ(TK_ERR_EOF, rc);
    ASSERT_EQ(model, got);
    got.clear();
    // From no position, getPrev starts at the last entry.
    ASSERT_EQ(TK_OK, pSet->setPosition(TK_RS_POSITION_NONE));
    while (RC_OK(rc = pSet->getPrev(buf, sizeof(buf), &uiLen))) {
      got.emplace_back(buf, uiLen);
    }
    ASSERT_EQ(TK_ERR_BOF, rc);
    std::reverse(got.begin(), got.end());
    ASSERT_EQ(model, got);

    // Positions and keys.
    for (int i = 0; i < 30 && !model.empty(); i++) {
      const TKUINT64 ui64Pos = rng.below((TKUINT)model.size());
      ASSERT_EQ(TK_OK, pSet->setPosition(ui64Pos));
      ASSERT_EQ(TK_OK, pSet->getCurrent(buf, sizeof(buf), &uiLen));
      ASSERT_EQ(model[ui64Pos], std::string(buf, uiLen)) << ui64Pos;

      std::string key(uiEntrySize ? uiEntrySize : rng.range(0, uiMaxLen), 0);
      for (char &c : key) {
        // One letter more than the entries use, so that some keys are certain to be absent: with
        // entries of 'a' and 'b', a key may contain 'c'.
        c = (char)('a' + rng.below(uiAlphabet + 1));
      }
      // The run of entries equal to the key. With duplicates kept, findMatch may stop at any of
      // them, so its position is checked against the run and not against one index.
      auto range = std::equal_range(model.begin(), model.end(), key, lessBytes);
      rc = pSet->findMatch(key.data(), (TKUINT)key.size(), buf, &uiLen);
      if (range.first == range.second) {
        ASSERT_EQ(TK_ERR_NOT_FOUND, rc) << key;
      } else {
        ASSERT_EQ(TK_OK, rc) << key;
        ASSERT_EQ(key, std::string(buf, uiLen));
        const TKUINT64 ui64At = pSet->getPosition();
        ASSERT_GE(ui64At, (TKUINT64)(range.first - model.begin()));
        ASSERT_LT(ui64At, (TKUINT64)(range.second - model.begin()));
      }
    }
    pSet->Release();
    // Checked in every round, so a temporary file left behind is reported with the configuration
    // that made it.
    ASSERT_TRUE(frsEntries(dir.path()).empty());
  }
}

} // namespace
