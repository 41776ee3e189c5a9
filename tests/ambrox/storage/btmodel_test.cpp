// The B-tree write side against a std::map model: random inserts, replaces,
// removes and lookups in real databases, batch by batch in update
// transactions (some aborted), with the whole tree, its free blocks and its
// positions checked after every batch; and the depth limit of a tree.
//
// Reproducing a failure: every message names the seed, the configuration,
// the batch and the operation index. Run the one configuration again with
//   ambrox_storage_tests --gtest_filter='BtModel*' --btmodel-seed=<seed>
// (or BTMODEL_SEED=<seed>). --btmodel-ops=<n> (or BTMODEL_OPS) sets the
// operations per configuration; the default keeps the whole run near a
// minute (less under a sanitizer), long runs use 100000 or more.
// --btmodel-seed=random picks a seed from the clock.
#include <string.h>
#include <time.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ambrox/db/db.h"
#include "ambrox/storage/blockcache.h"
#include "ambrox/storage/btree.h"
#include "ambrox/storage/database.h"
#include "ambrox/storage/dbhdr.h"
#include "sanitizers.h"
#include "support/bt_walk.h"
#include "support/btree_env.h"
#include "support/btwrite_env.h"
#include "support/storage_env.h"

using namespace storage_test;

namespace {

// ---- Run parameters ----

std::string argValue(const char *pszName) {
  const std::string prefix = std::string("--") + pszName + "=";
  for (const std::string &arg : ::testing::internal::GetArgvs()) {
    if (arg.compare(0, prefix.size(), prefix) == 0) {
      return arg.substr(prefix.size());
    }
  }
  return std::string();
}

std::string paramValue(const char *pszArg, const char *pszEnv) {
  std::string value = argValue(pszArg);
  if (value.empty()) {
    const char *psz = getenv(pszEnv);
    value = psz ? psz : "";
  }
  return value;
}

TKUINT64 runSeed() {
  static const TKUINT64 ui64Seed = [] {
    const std::string value = paramValue("btmodel-seed", "BTMODEL_SEED");
    if (value == "random") {
      struct timespec ts;
      clock_gettime(CLOCK_REALTIME, &ts);
      return static_cast<TKUINT64>(ts.tv_sec) * 1000003u + static_cast<TKUINT64>(ts.tv_nsec);
    }
    return static_cast<TKUINT64>(value.empty() ? 0x5EEDB7EEull
                                               : strtoull(value.c_str(), nullptr, 0));
  }();
  return ui64Seed;
}

TKUINT runOps(TKUINT uiDefault) {
  const std::string value = paramValue("btmodel-ops", "BTMODEL_OPS");
  return value.empty() ? uiDefault : static_cast<TKUINT>(strtoul(value.c_str(), nullptr, 0));
}

// splitmix64: small, fast and the same everywhere.
class Rng {
public:
  explicit Rng(TKUINT64 ui64Seed) : m_state(ui64Seed) {}
  TKUINT64 next() {
    TKUINT64 z = (m_state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // 0 .. n - 1
  TKUINT below(TKUINT n) { return n ? static_cast<TKUINT>(next() % n) : 0; }
  // lo .. hi inclusive
  TKUINT range(TKUINT lo, TKUINT hi) { return lo + below(hi - lo + 1); }
  bool chance(TKUINT uiPercent) { return below(100) < uiPercent; }

private:
  TKUINT64 m_state;
};

const TKBYTE *kp(const std::string &s) {
  return reinterpret_cast<const TKBYTE *>(s.data());
}
TKUINT len(const std::string &s) {
  return static_cast<TKUINT>(s.size());
}
std::string hex(TKUINT64 v) {
  char sz[24];
  snprintf(sz, sizeof(sz), "0x%llX", static_cast<unsigned long long>(v));
  return sz;
}

// ---- Configurations ----

struct BtConfig {
  const char *pszName;
  TKUINT uiBlockSize;
  bool bCounts;
  bool bData;
  bool bLongKeys; // most keys 600-1024 bytes: a deep tree
  TKUINT uiDefaultOps;
  TKUINT uiMaxKeys; // the operation mix keeps the model near this size
};

// Test names and messages show a configuration by its name.
void PrintTo(const BtConfig &cfg, std::ostream *pOs) {
  *pOs << cfg.pszName;
}

// The model of a tree: each key's value and whether it lives in a
// data-only chain (which decides what a replace without truncation does).
struct ModelValue {
  std::string value;
  bool bChain = false;
  // Where the write side last said the value starts: a search hint for a
  // later replace, possibly stale (the tree moved on, or the batch that
  // gave it was aborted).
  TKUINT32 ui32HintBlk = 0;
  TKUINT uiHintIndex = 0;
};
using Model = std::map<std::string, ModelValue>;

constexpr TKUINT kLfNum = 200;

// One database with one tree in it, and the model that follows it.
class BtModelRun {
public:
  BtModelRun(IF_DbSystem *pSys, const std::string &dir, const BtConfig &cfg, TKUINT64 ui64Seed)
      : m_pSys(pSys), m_path(dir + "/model.db"), m_cfg(cfg), m_rng(ui64Seed),
        m_uiThreshold(cfg.uiBlockSize * 8 / 5) {}
  ~BtModelRun() {
    closeTree();
    if (m_pIfDb) {
      if (m_pDb->getTransType() != AMBX_NO_TRANS) {
        (void)m_pDb->transAbort();
      }
      m_pIfDb->Release();
    }
    (void)m_pSys->dbRemove(m_path.c_str(), nullptr, nullptr, true);
  }

  TKUINT maxRootLevel() const { return m_uiMaxRootLevel; }
  // What the run did, for the log.
  std::string summary() const {
    return std::to_string(m_stats[0]) + " inserts (" + std::to_string(m_stats[1]) + " streamed), " +
           std::to_string(m_stats[2]) + " replaces (" + std::to_string(m_stats[3]) + " streamed, " +
           std::to_string(m_stats[4]) + " overwriting), " + std::to_string(m_stats[5]) +
           " removes, " + std::to_string(m_stats[6]) + " lookups, " + std::to_string(m_stats[7]) +
           " refusals, " + std::to_string(m_uiBatch) + " batches (" + std::to_string(m_stats[8]) +
           " aborted), up to " + std::to_string(m_stats[9]) + " keys, root level up to " +
           std::to_string(m_uiMaxRootLevel);
  }
  const Model &model() const { return m_model; }

  // Creates the database and the tree; "" or the failure.
  std::string create() {
    AMBX_CREATE_OPTS opts{};
    opts.uiBlockSize = m_cfg.uiBlockSize;
    RCODE rc =
        m_pSys->dbCreate(m_path.c_str(), nullptr, nullptr, nullptr, nullptr, &opts, &m_pIfDb);
    if (rc != TK_OK) {
      return "dbCreate: " + hex(rc);
    }
    m_pDb = static_cast<F_Db *>(m_pIfDb);
    if ((rc = m_pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0)) != TK_OK) {
      return "transBegin: " + hex(rc);
    }
    F_Database *pDatabase = m_pDb->m_pDatabase;
    if ((rc = pDatabase->lFileCreate(m_pDb, &m_lf, nullptr, kLfNum, AMB_LF_INDEX, m_cfg.bCounts,
                                     m_cfg.bData, 0)) != TK_OK) {
      return "lFileCreate: " + hex(rc);
    }
    if ((rc = m_pDb->transCommit()) != TK_OK) {
      return "commit of lFileCreate: " + hex(rc);
    }
    m_ui32Root = m_lf.ui32RootBlkAddr;
    // Everything the database holds besides this tree and its free blocks.
    if ((rc = m_pDb->transBegin(AMBX_READ_TRANS, 255, 0)) != TK_OK) {
      return "transBegin (read): " + hex(rc);
    }
    std::string err;
    BtWalk walk = btWalkTree(m_pDb, &m_lf, m_cfg.bCounts, m_cfg.bData);
    std::set<TKUINT32> all = btAllBlocks(m_pDb, &err);
    std::set<TKUINT32> avail = btWalkAvailList(m_pDb, m_pDb->m_ui32FirstAvailBlkAddr, &err);
    (void)m_pDb->transCommit();
    if (!walk.error.empty() || !err.empty()) {
      return "new tree: " + walk.error + err;
    }
    for (TKUINT32 ui32 : all) {
      if (!walk.treeBlocks.count(ui32) && !avail.count(ui32)) {
        m_base.insert(ui32);
      }
    }
    return std::string();
  }

  // Runs uiOps random operations in batches; "" or the failure.
  std::string runOps(TKUINT uiOps) {
    TKUINT uiDone = 0;
    while (uiDone < uiOps) {
      const TKUINT uiBatch = std::min(uiOps - uiDone, m_rng.range(150, 450));
      const bool bAbort = m_rng.below(5) == 0;
      std::string err = runBatch(uiBatch, bAbort);
      if (!err.empty()) {
        return err;
      }
      uiDone += uiBatch;
      m_uiBatch++;
    }
    return std::string();
  }

  // Checkpoint, close, open again and compare.
  std::string reopen() {
    RCODE rc;
    if ((rc = m_pDb->doCheckpoint(255)) != TK_OK) {
      return "doCheckpoint: " + hex(rc);
    }
    m_pIfDb->Release();
    m_pIfDb = nullptr;
    m_pDb = nullptr;
    if ((rc = m_pSys->dbOpen(m_path.c_str(), nullptr, nullptr, nullptr, true, &m_pIfDb)) != TK_OK) {
      return "dbOpen: " + hex(rc);
    }
    m_pDb = static_cast<F_Db *>(m_pIfDb);
    if ((rc = m_pDb->transBegin(AMBX_READ_TRANS, 255, 0)) != TK_OK) {
      return "transBegin (read): " + hex(rc);
    }
    LFILE lf = m_lf;
    lf.ui32RootBlkAddr = 0;
    rc = m_pDb->m_pDatabase->lFileRead(m_pDb, &lf, nullptr);
    (void)m_pDb->transCommit();
    if (rc != TK_OK) {
      return "lFileRead after reopen: " + hex(rc);
    }
    if (lf.ui32RootBlkAddr != m_ui32Root || lf.uiLfNum != kLfNum) {
      return "after reopen the record names root " + hex(lf.ui32RootBlkAddr);
    }
    m_ctx = "after reopen";
    return checkAfterBatch();
  }

  // Removes every key (committed batches); then the tree must be one block
  // per level holding its end marker, and every other block it used free.
  std::string removeAll() {
    std::vector<std::string> keys;
    for (const auto &kv : m_model) {
      keys.push_back(kv.first);
    }
    for (size_t i = keys.size(); i > 1; i--) {
      std::swap(keys[i - 1], keys[m_rng.below(static_cast<TKUINT>(i))]);
    }
    size_t uiNext = 0;
    while (uiNext < keys.size()) {
      RCODE rc;
      if ((rc = beginUpdate()) != TK_OK) {
        return "transBegin: " + hex(rc);
      }
      const size_t uiEnd = std::min(keys.size(), uiNext + 400);
      for (; uiNext < uiEnd; uiNext++) {
        m_ctx = "removing all, key " + std::to_string(uiNext);
        if ((rc = m_pBt->btRemoveEntry(kp(keys[uiNext]), len(keys[uiNext]))) != TK_OK) {
          return fail("btRemoveEntry: " + hex(rc));
        }
        m_model.erase(keys[uiNext]);
      }
      closeTree();
      if ((rc = m_pDb->transCommit()) != TK_OK) {
        return fail("commit: " + hex(rc));
      }
      std::string err = checkAfterBatch();
      if (!err.empty()) {
        return err;
      }
    }
    if ((m_pDb->transBegin(AMBX_READ_TRANS, 255, 0)) != TK_OK) {
      return "transBegin (read)";
    }
    BtWalk walk = btWalkTree(m_pDb, &m_lf, m_cfg.bCounts, m_cfg.bData);
    (void)m_pDb->transCommit();
    m_ctx = "all keys removed";
    if (!walk.error.empty()) {
      return fail(walk.error);
    }
    for (TKUINT uiLevel = 0; uiLevel <= walk.uiRootLevel; uiLevel++) {
      if (walk.levels[uiLevel].size() != 1) {
        return fail("level " + std::to_string(uiLevel) + " keeps " +
                    std::to_string(walk.levels[uiLevel].size()) + " blocks");
      }
    }
    if (walk.leafEntries.size() != 1 || !walk.dataOnlyBlocks.empty()) {
      return fail("the leaf keeps " + std::to_string(walk.leafEntries.size()) + " entries");
    }
    if (walk.uiRootLevel != m_uiRootLevelFloor) {
      return fail("the root lost levels: " + std::to_string(walk.uiRootLevel) + " of " +
                  std::to_string(m_uiRootLevelFloor));
    }
    return std::string();
  }

  // ---- Pieces used by the depth-limit test ----
  F_Db *db() { return m_pDb; }
  LFILE *lf() { return &m_lf; }
  F_Btree *tree() { return m_pBt; }
  Model &modelRef() { return m_model; }
  RCODE beginUpdate() {
    RCODE rc = m_pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0);
    return rc == TK_OK ? openTree() : rc;
  }
  void closeTree() {
    if (m_pBt) {
      m_pBt->btClose();
      m_pBt->Release();
      m_pBt = nullptr;
    }
  }
  std::string checkAfterBatch() {
    RCODE rc;
    if ((rc = m_pDb->transBegin(AMBX_READ_TRANS, 255, 0)) != TK_OK) {
      return fail("transBegin (read): " + hex(rc));
    }
    std::string err = checkTree();
    (void)m_pDb->transCommit();
    return err.empty() ? err : fail(err);
  }
  // The whole comparison inside the handle's current transaction.
  std::string checkTree() {
    const bool bUpdate = m_pDb->getTransType() == AMBX_UPDATE_TRANS;
    BtWalk walk = btWalkTree(m_pDb, &m_lf, m_cfg.bCounts, m_cfg.bData);
    if (!walk.error.empty()) {
      return "walk: " + walk.error;
    }
    // The root never loses a level (an abort may take back one it gained).
    if (walk.uiRootLevel < m_uiRootLevelFloor) {
      return "the root went down to level " + std::to_string(walk.uiRootLevel) + " from " +
             std::to_string(m_uiRootLevelFloor);
    }
    m_uiMaxRootLevel = std::max(m_uiMaxRootLevel, walk.uiRootLevel);
    if (!bUpdate) {
      m_uiRootLevelFloor = walk.uiRootLevel;
    }
    if (m_lf.ui32RootBlkAddr != m_ui32Root) {
      return "the root moved to " + hex(m_lf.ui32RootBlkAddr);
    }
    std::string err = compareWalk(walk);
    if (err.empty() && !m_bChainLeftBehind) {
      err = checkAccounting(walk);
    }
    if (err.empty()) {
      err = checkWithTree(walk);
    }
    return err;
  }

private:
  std::string fail(const std::string &what) {
    return "run seed " + hex(runSeed()) + " config " + m_cfg.pszName + " batch " +
           std::to_string(m_uiBatch) + " " + m_ctx + ": " + what;
  }

  RCODE openTree() {
    closeTree();
    if ((m_pBt = f_new F_Btree) == nullptr) {
      return TK_ERR_MEM;
    }
    RCODE rc = m_pBt->btOpen(m_pDb, &m_lf, m_cfg.bCounts, m_cfg.bData);
    if (rc == TK_OK && m_bKeepLeaf) {
      m_pBt->btKeepAppendLeaf(true);
    }
    return rc;
  }

  // ---- Generators ----

  std::string newKey() {
    if (m_iRunStep != 0) {
      // A run of neighbouring keys, ascending or descending: inserts land
      // at the same end of a block again and again.
      char sz[16];
      snprintf(sz, sizeof(sz), "%08u", static_cast<unsigned>(m_uiRunNext));
      m_uiRunNext += static_cast<TKUINT>(m_iRunStep);
      std::string key = m_runPrefix + sz;
      if (!m_model.count(key)) {
        return key;
      }
    }
    static const char *const kPrefixes[] = {"",      "a",      "ab",       "abc",
                                            "node/", "node/1", "\xff\xff", "\x00\x01"};
    TKUINT uiLen;
    if (m_cfg.bLongKeys) {
      uiLen = m_rng.chance(85) ? m_rng.range(600, BT_MAX_KEY_SIZE) : m_rng.range(1, 100);
    } else {
      const TKUINT r = m_rng.below(100);
      uiLen = r < 70   ? m_rng.range(1, 32)
              : r < 92 ? m_rng.range(33, 300)
                       : m_rng.range(301, BT_MAX_KEY_SIZE);
    }
    for (;;) {
      const TKUINT uiPrefix = m_rng.below(8);
      std::string key(kPrefixes[uiPrefix], uiPrefix == 7 ? 2 : strlen(kPrefixes[uiPrefix]));
      if (key.size() > uiLen) {
        key.resize(uiLen);
      }
      // A small alphabet makes long shared prefixes, and now and then a
      // byte at either end of the range.
      while (key.size() < uiLen) {
        const TKUINT r = m_rng.below(40);
        key.push_back(r == 0 ? '\0' : r == 1 ? '\xff' : static_cast<char>('a' + r % 4));
      }
      if (!m_model.count(key)) {
        return key;
      }
      uiLen = std::min<TKUINT>(BT_MAX_KEY_SIZE, uiLen + 1);
    }
  }

  TKUINT valueLength(const std::string &key) {
    if (!m_cfg.bData) {
      return 0;
    }
    const TKUINT r = m_rng.below(100);
    if (r < 4 && len(key) < m_uiThreshold) {
      // Either side of the data-only threshold.
      return m_uiThreshold - len(key) + m_rng.below(2);
    }
    return r < 50   ? m_rng.range(0, 100)
           : r < 75 ? m_rng.range(101, 2000)
           : r < 90 ? m_rng.range(2001, 7000)
                    : m_rng.range(7001, 20000);
  }

  std::string newValue(TKUINT uiLen) {
    std::string value(uiLen, '\0');
    TKUINT64 ui64 = m_rng.next();
    for (TKUINT i = 0; i < uiLen; i++) {
      if (i % 8 == 0) {
        ui64 = ui64 * 6364136223846793005ull + 1442695040888963407ull;
      }
      value[i] = static_cast<char>(ui64 >> (8 * (i % 8)));
    }
    return value;
  }

  // A value cut into 1 to 3 calls (0 means whole).
  std::vector<std::string> cut(const std::string &value, TKUINT uiCalls) {
    std::vector<std::string> parts;
    size_t uiPos = 0;
    for (TKUINT i = 0; i + 1 < uiCalls; i++) {
      const size_t uiTake = m_rng.below(static_cast<TKUINT>(value.size() - uiPos + 1));
      parts.push_back(value.substr(uiPos, uiTake));
      uiPos += uiTake;
    }
    parts.push_back(value.substr(uiPos));
    return parts;
  }

  const std::string &randomKey() {
    auto it = m_model.begin();
    std::advance(it, m_rng.below(static_cast<TKUINT>(m_model.size())));
    return it->first;
  }

  // ---- Operations ----

  std::string opInsert(bool bAborting) {
    const bool bDuplicate = !m_model.empty() && m_rng.chance(5);
    const std::string key = bDuplicate ? randomKey() : newKey();
    const std::string value = newValue(valueLength(key));
    // A streamed value always goes to a chain; a tree without data takes
    // keys only.
    TKUINT uiCalls = m_cfg.bData && m_rng.chance(30) ? m_rng.range(2, 3) : 1;
    if (bDuplicate && uiCalls > 1) {
      if (!bAborting) {
        // The chain of a refused streamed insert stays behind until the
        // transaction is aborted: only aborted batches try it.
        uiCalls = 1;
      } else {
        m_bChainLeftBehind = true;
      }
    }
    m_ctx += uiCalls > 1 ? " streamed insert" : " insert";
    m_ctx += " key " + std::to_string(key.size()) + " value " + std::to_string(value.size());
    std::vector<std::string> parts = cut(value, uiCalls);
    RCODE rc = TK_OK;
    TKUINT32 ui32Blk = 0;
    TKUINT uiIndex = 0;
    for (size_t i = 0; i < parts.size() && rc == TK_OK; i++) {
      rc = m_pBt->btInsertEntry(kp(key), len(key), kp(parts[i]), len(parts[i]), i == 0,
                                i + 1 == parts.size(), &ui32Blk, &uiIndex);
      if (rc != TK_OK && i + 1 < parts.size()) {
        return "btInsertEntry call " + std::to_string(i) + ": " + hex(rc);
      }
    }
    m_stats[bDuplicate ? 7 : 0]++;
    m_stats[1] += !bDuplicate && uiCalls > 1;
    if (bDuplicate) {
      if (rc != TK_ERR_NOT_UNIQUE) {
        return "duplicate btInsertEntry: " + hex(rc);
      }
      // The refused insert leaves its streamed state: a caller opens again.
      return openTree() == TK_OK ? std::string() : "btOpen";
    }
    if (rc != TK_OK) {
      return "btInsertEntry: " + hex(rc);
    }
    ModelValue &mv = m_model[key];
    mv.value = value;
    mv.bChain = m_cfg.bData && (uiCalls > 1 || key.size() + value.size() > m_uiThreshold);
    mv.ui32HintBlk = ui32Blk;
    mv.uiHintIndex = uiIndex;
    return std::string();
  }

  std::string opReplace() {
    if (m_model.empty() || m_rng.chance(5)) {
      const std::string key = newKey();
      m_ctx += " replace of an absent key";
      m_stats[7]++;
      RCODE rc =
          m_pBt->btReplaceEntry(kp(key), len(key), kp(key), 0, true, true, true, nullptr, nullptr);
      return rc == TK_ERR_NOT_FOUND ? std::string() : "btReplaceEntry: " + hex(rc);
    }
    const std::string key = randomKey();
    ModelValue &old = m_model[key];
    const std::string value = newValue(valueLength(key));
    const TKUINT uiCalls = m_cfg.bData && m_rng.chance(30) ? m_rng.range(2, 3) : 1;
    const bool bTruncate = !m_cfg.bData || m_rng.chance(60);
    m_ctx += std::string(uiCalls > 1 ? " streamed" : "") +
             (bTruncate ? " truncating" : " overwriting") + " replace key " +
             std::to_string(key.size()) + " value " + std::to_string(old.value.size()) + " -> " +
             std::to_string(value.size()) + (old.bChain ? " (old in a chain)" : "");
    m_stats[2]++;
    m_stats[3] += uiCalls > 1;
    m_stats[4] += !bTruncate;
    std::vector<std::string> parts = cut(value, uiCalls);
    // Half the replaces start from the hint the last change gave.
    const bool bHint = m_rng.chance(50);
    TKUINT32 ui32Blk = bHint ? old.ui32HintBlk : 0;
    TKUINT uiIndex = bHint ? old.uiHintIndex : 0;
    m_ctx += bHint ? " hinted" : "";
    for (size_t i = 0; i < parts.size(); i++) {
      RCODE rc = m_pBt->btReplaceEntry(kp(key), len(key), kp(parts[i]), len(parts[i]), i == 0,
                                       i + 1 == parts.size(), bTruncate, &ui32Blk, &uiIndex);
      if (rc != TK_OK) {
        return "btReplaceEntry call " + std::to_string(i) + ": " + hex(rc);
      }
    }
    old.ui32HintBlk = ui32Blk;
    old.uiHintIndex = uiIndex;
    if (!m_cfg.bData) {
      return std::string();
    }
    // Which form the write side takes: a chain for a streamed value, for
    // an overwrite of a chain, and for a long value. Without truncation the
    // old value is written over from its start in every form (a new chain
    // starts as a copy of the old value).
    const bool bChainMode =
        uiCalls > 1 || (!bTruncate && old.bChain) || key.size() + value.size() > m_uiThreshold;
    if (!bTruncate && value.size() < old.value.size()) {
      old.value = value + old.value.substr(value.size());
    } else {
      old.value = value;
    }
    old.bChain = bChainMode;
    return std::string();
  }

  std::string opRemove() {
    if (m_model.empty() || m_rng.chance(5)) {
      const std::string key = newKey();
      m_ctx += " remove of an absent key";
      m_stats[7]++;
      RCODE rc = m_pBt->btRemoveEntry(kp(key), len(key));
      return rc == TK_ERR_NOT_FOUND ? std::string() : "btRemoveEntry: " + hex(rc);
    }
    const std::string key = randomKey();
    m_ctx += " remove key " + std::to_string(key.size());
    RCODE rc = m_pBt->btRemoveEntry(kp(key), len(key));
    if (rc != TK_OK) {
      return "btRemoveEntry: " + hex(rc);
    }
    m_model.erase(key);
    m_stats[5]++;
    return std::string();
  }

  // A search in one of the modes, and the value read back; the tree is
  // then opened again, as insert and replace refuse a positioned tree.
  std::string opLookup() {
    const TKUINT uiMode = m_rng.below(4);
    const bool bExisting = !m_model.empty() && m_rng.chance(70);
    const std::string key = bExisting ? randomKey() : newKey();
    const TKUINT uiMatch = uiMode == 0 || uiMode == 1 ? MATCH_EXACT
                           : uiMode == 2              ? MATCH_INCL
                                                      : MATCH_EXCL;
    m_ctx += " lookup mode " + hex(uiMatch) + " key " + std::to_string(key.size());
    m_stats[6]++;
    std::vector<TKBYTE> buf(BT_MAX_KEY_SIZE);
    memcpy(buf.data(), key.data(), key.size());
    TKUINT uiKeyLen = len(key);
    TKUINT uiDataLen = 0;
    RCODE rc =
        m_pBt->btLocateEntry(buf.data(), BT_MAX_KEY_SIZE, &uiKeyLen, uiMatch, nullptr, &uiDataLen);
    Model::const_iterator want = m_model.end();
    if (uiMatch == MATCH_EXACT) {
      want = m_model.find(key);
    } else if (uiMatch == MATCH_INCL) {
      want = m_model.lower_bound(key);
    } else {
      want = m_model.upper_bound(key);
    }
    std::string err;
    if (want == m_model.end()) {
      const RCODE rcWant = uiMatch == MATCH_EXACT ? TK_ERR_NOT_FOUND : TK_ERR_EOF;
      if (rc != rcWant) {
        err = "lookup gave " + hex(rc) + ", expected " + hex(rcWant);
      }
    } else if (rc != TK_OK) {
      err = "lookup gave " + hex(rc);
    } else {
      const std::string found = uiMatch == MATCH_EXACT
                                    ? key
                                    : std::string(reinterpret_cast<char *>(buf.data()), uiKeyLen);
      std::string value;
      if (found != want->first) {
        err = "lookup found another key";
      } else if (uiDataLen != want->second.value.size()) {
        err = "lookup data length " + std::to_string(uiDataLen);
      } else if ((rc = readValue(m_pBt, found, &value)) != TK_OK) {
        err = "reading the value: " + hex(rc);
      } else if (value != want->second.value) {
        err = "the value read differs from the model";
      }
    }
    if (openTree() != TK_OK) {
      err += " (btOpen failed)";
    }
    return err;
  }

  std::string runBatch(TKUINT uiOps, bool bAbort) {
    RCODE rc;
    m_ctx = "begin";
    if ((rc = beginUpdate()) != TK_OK) {
      return fail("transBegin/btOpen: " + hex(rc));
    }
    const Model saved = bAbort ? m_model : Model();
    m_bChainLeftBehind = false;
    // Every other batch keeps the rightmost leaf between appends, with all
    // the other operations of the batch in between (decided without the
    // generator, whose sequence the other choices follow).
    m_bKeepLeaf = m_uiBatch % 2 != 0;
    if (m_bKeepLeaf) {
      m_pBt->btKeepAppendLeaf(true);
    }
    // One batch in five inserts a run of neighbouring keys.
    m_iRunStep = 0;
    if (m_rng.chance(20)) {
      m_iRunStep = m_rng.chance(50) ? 1 : -1;
      m_uiRunNext = m_iRunStep > 0 ? m_rng.below(1000) : 90000000 + m_rng.below(1000);
      m_runPrefix = std::string(m_cfg.bLongKeys ? m_rng.range(600, 1000) : m_rng.range(0, 40),
                                static_cast<char>('a' + m_rng.below(4)));
      if (m_iRunStep > 0 && m_rng.chance(40)) {
        // Past nearly every other key: the run goes in at the right edge
        // of the tree, each insert after the one before, while the other
        // operations of the batch change that edge under it.
        m_runPrefix.assign(m_rng.range(3, 6), '\xff');
      }
    }
    // Inserts lead while the tree is small, removes once it is large; now
    // and then a batch leans hard one way or the other.
    TKUINT uiInsertPct = m_model.size() < m_cfg.uiMaxKeys / 2 ? 50
                         : m_model.size() < m_cfg.uiMaxKeys   ? 35
                                                              : 20;
    if (m_rng.chance(20)) {
      uiInsertPct = m_rng.chance(50) ? 65 : 5;
    }
    for (TKUINT i = 0; i < uiOps; i++) {
      m_ctx = "op " + std::to_string(i) + (bAbort ? " (aborting)" : "");
      const TKUINT r = m_rng.below(100);
      std::string err;
      if (r < uiInsertPct) {
        err = opInsert(bAbort);
      } else if (r < uiInsertPct + 20) {
        err = opReplace();
      } else if (r < 85) {
        err = opRemove();
      } else {
        err = opLookup();
      }
      if (!err.empty()) {
        return fail(err);
      }
      m_stats[9] = std::max<TKUINT64>(m_stats[9], m_model.size());
    }
    m_stats[8] += bAbort;
    closeTree();
    m_bKeepLeaf = false;
    m_ctx = "end of batch";
    if (bAbort) {
      // The state inside the transaction, then the abort.
      std::string err = checkTree();
      if (!err.empty()) {
        return fail("before abort: " + err);
      }
      if ((rc = m_pDb->transAbort()) != TK_OK) {
        return fail("transAbort: " + hex(rc));
      }
      m_model = saved;
      m_bChainLeftBehind = false;
      m_ctx = "after abort";
    } else if ((rc = m_pDb->transCommit()) != TK_OK) {
      return fail("transCommit: " + hex(rc));
    }
    return checkAfterBatch();
  }

  // ---- Checks ----

  static RCODE readValue(F_Btree *pBt, const std::string &key, std::string *pValue,
                         TKUINT uiChunk = 4096) {
    pValue->clear();
    std::vector<TKBYTE> buf(uiChunk);
    for (;;) {
      TKUINT uiLen = 0;
      RCODE rc = pBt->btGetEntry(kp(key), len(key), len(key), buf.data(), uiChunk, &uiLen);
      if (rc == TK_ERR_EOF) {
        return TK_OK;
      }
      if (rc != TK_OK) {
        return rc;
      }
      pValue->append(reinterpret_cast<const char *>(buf.data()), uiLen);
    }
  }

  // The blocks, read on their own, against the model.
  std::string compareWalk(const BtWalk &walk) {
    auto it = m_model.begin();
    for (const BtWalkEntry &e : walk.leafEntries) {
      if (e.key.empty()) {
        break;
      }
      if (m_cfg.bData && !(e.ucFlags & BTE_FIRST)) {
        continue;
      }
      if (it == m_model.end() || it->first != e.key) {
        return "the leaves hold a key the model does not have there";
      }
      if (m_cfg.bData && e.bDataOnly != it->second.bChain) {
        return std::string("a value is ") + (e.bDataOnly ? "" : "not ") +
               "in a data-only chain, the model says otherwise (key " +
               std::to_string(e.key.size()) + ", value " + std::to_string(it->second.value.size()) +
               ")";
      }
      ++it;
    }
    if (it != m_model.end()) {
      return "the leaves lack keys of the model";
    }
    if (m_cfg.bData) {
      for (const auto &kv : m_model) {
        auto found = walk.values.find(kv.first);
        if (found == walk.values.end() || found->second != kv.second.value) {
          return "a value in the blocks differs from the model (key " +
                 std::to_string(kv.first.size()) + ", value " +
                 std::to_string(kv.second.value.size()) + ")";
        }
      }
    }
    return std::string();
  }

  // Every block of data file 1 is the database's own, the tree's or free,
  // and only one of them.
  std::string checkAccounting(const BtWalk &walk) {
    std::string err;
    // The handle's transaction holds the head of the list it sees.
    std::set<TKUINT32> avail = btWalkAvailList(m_pDb, m_pDb->m_ui32FirstAvailBlkAddr, &err);
    std::set<TKUINT32> all = btAllBlocks(m_pDb, &err);
    if (!err.empty()) {
      return err;
    }
    for (TKUINT32 ui32 : all) {
      const int iOwners =
          static_cast<int>(m_base.count(ui32)) + static_cast<int>(walk.treeBlocks.count(ui32)) +
          static_cast<int>(walk.dataOnlyBlocks.count(ui32)) + static_cast<int>(avail.count(ui32));
      if (iOwners != 1) {
        return "block " + hex(ui32) + (iOwners ? " has two owners" : " is lost") + " (base " +
               std::to_string(m_base.count(ui32)) + ", tree " +
               std::to_string(walk.treeBlocks.count(ui32)) + ", data-only " +
               std::to_string(walk.dataOnlyBlocks.count(ui32)) + ", free " +
               std::to_string(avail.count(ui32)) + ")";
      }
    }
    const std::set<TKUINT32> *const owned[] = {&walk.treeBlocks, &walk.dataOnlyBlocks, &avail};
    for (const std::set<TKUINT32> *pSet : owned) {
      for (TKUINT32 ui32 : *pSet) {
        if (!all.count(ui32)) {
          return "block " + hex(ui32) + " lies beyond the logical EOF";
        }
      }
    }
    return std::string();
  }

  // The tree's own reading, check and positions.
  std::string checkWithTree(const BtWalk &walk) {
    F_Btree *pBt = f_new F_Btree;
    if (!pBt) {
      return "out of memory";
    }
    std::string err = checkWithTree(pBt, walk);
    pBt->btClose();
    pBt->Release();
    return err;
  }

  std::string checkWithTree(F_Btree *pBt, const BtWalk &walk) {
    RCODE rc;
    if ((rc = pBt->btOpen(m_pDb, &m_lf, m_cfg.bCounts, m_cfg.bData)) != TK_OK) {
      return "btOpen: " + hex(rc);
    }
    BTREE_ERR_STRUCT errStruct;
    if ((rc = pBt->btCheck(&errStruct)) != TK_OK || errStruct.ui32Type != 0) {
      return "btCheck: " + hex(rc) + " finding " + std::to_string(errStruct.ui32Type) + " \"" +
             errStruct.szMsg + "\" at " + hex(errStruct.ui64BlkAddr);
    }
    if ((rc = pBt->checkDownLinks()) != TK_OK) {
      return "checkDownLinks: " + hex(rc);
    }
    // A full scan with values.
    std::vector<TKBYTE> buf(BT_MAX_KEY_SIZE);
    TKUINT uiKeyLen = 0;
    TKUINT uiDataLen = 0;
    rc = pBt->btFirstEntry(buf.data(), BT_MAX_KEY_SIZE, &uiKeyLen, &uiDataLen);
    auto it = m_model.begin();
    const TKUINT uiChunk = m_rng.range(1, 9000);
    while (rc == TK_OK) {
      const std::string key(reinterpret_cast<char *>(buf.data()), uiKeyLen);
      if (it == m_model.end() || it->first != key) {
        return "the scan finds a key the model does not have there";
      }
      std::string value;
      if (uiDataLen != it->second.value.size()) {
        return "the scan reports a value length of " + std::to_string(uiDataLen) + ", model " +
               std::to_string(it->second.value.size());
      }
      if ((rc = readValue(pBt, key, &value, uiChunk)) != TK_OK) {
        return "reading a value in the scan: " + hex(rc);
      }
      if (value != it->second.value) {
        return "a value read in the scan differs from the model (key " +
               std::to_string(key.size()) + ", value " + std::to_string(value.size()) + ")";
      }
      ++it;
      rc = pBt->btNextEntry(buf.data(), BT_MAX_KEY_SIZE, &uiKeyLen, &uiDataLen);
    }
    if (rc != TK_ERR_EOF) {
      return "the scan ended with " + hex(rc);
    }
    if (it != m_model.end()) {
      return "the scan misses keys of the model";
    }
    return m_cfg.bCounts ? checkPositions(pBt, walk) : std::string();
  }

  // Positions count every leaf entry, pieces included: the model's ordinal
  // of a key plus the continuation pieces before it (none without data).
  std::string checkPositions(F_Btree *pBt, const BtWalk &walk) {
    std::vector<TKUINT> firstPos; // position of each model key in order
    for (size_t i = 0; i + 1 < walk.leafEntries.size(); i++) {
      if (!m_cfg.bData || (walk.leafEntries[i].ucFlags & BTE_FIRST)) {
        firstPos.push_back(static_cast<TKUINT>(i));
      }
    }
    if (firstPos.size() != m_model.size()) {
      return "the leaves hold " + std::to_string(firstPos.size()) + " values";
    }
    const TKUINT uiEntries = static_cast<TKUINT>(walk.leafEntries.size());
    std::vector<TKBYTE> buf(BT_MAX_KEY_SIZE);
    RCODE rc;
    // Keys to position: all of a small tree, else a sample and both ends.
    std::vector<TKUINT> ordinals;
    if (m_model.size() <= 600) {
      for (TKUINT i = 0; i < m_model.size(); i++) {
        ordinals.push_back(i);
      }
    } else {
      ordinals = {0, static_cast<TKUINT>(m_model.size() - 1)};
      for (TKUINT i = 0; i < 300; i++) {
        ordinals.push_back(m_rng.below(static_cast<TKUINT>(m_model.size())));
      }
    }
    std::vector<const std::string *> keys;
    for (const auto &kv : m_model) {
      keys.push_back(&kv.first);
    }
    for (TKUINT uiOrd : ordinals) {
      const std::string &key = *keys[uiOrd];
      const TKUINT uiWant = firstPos[uiOrd];
      if (!m_cfg.bData && uiWant != uiOrd) {
        return "a keys-only leaf level holds pieces";
      }
      memcpy(buf.data(), key.data(), key.size());
      TKUINT uiKeyLen = len(key);
      TKUINT uiPos = 0;
      if ((rc = pBt->btLocateEntry(buf.data(), BT_MAX_KEY_SIZE, &uiKeyLen, MATCH_EXACT, &uiPos)) !=
          TK_OK) {
        return "btLocateEntry of ordinal " + std::to_string(uiOrd) + ": " + hex(rc);
      }
      TKUINT uiGot = 0;
      if (uiPos != uiWant || (rc = pBt->btGetPosition(kp(key), len(key), &uiGot)) != TK_OK ||
          uiGot != uiWant) {
        return "ordinal " + std::to_string(uiOrd) + ": search position " + std::to_string(uiPos) +
               ", btGetPosition " + std::to_string(uiGot) + " (" + hex(rc) + "), expected " +
               std::to_string(uiWant);
      }
      uiKeyLen = 0;
      if ((rc = pBt->btPositionTo(uiWant, buf.data(), BT_MAX_KEY_SIZE, &uiKeyLen)) != TK_OK ||
          std::string(reinterpret_cast<char *>(buf.data()), uiKeyLen) != key) {
        return "btPositionTo(" + std::to_string(uiWant) + "): " + hex(rc) +
               (rc == TK_OK ? " and another key" : "");
      }
    }
    // The end marker, and one past it.
    TKUINT uiKeyLen = 0;
    if ((rc = pBt->btPositionTo(uiEntries - 1, buf.data(), BT_MAX_KEY_SIZE, &uiKeyLen)) !=
        TK_ERR_EOF) {
      return "btPositionTo the end marker: " + hex(rc);
    }
    if ((rc = pBt->btPositionTo(uiEntries, buf.data(), BT_MAX_KEY_SIZE, &uiKeyLen)) !=
        TK_ERR_BTREE_ERROR) {
      return "btPositionTo past the end marker: " + hex(rc);
    }
    return std::string();
  }

  IF_DbSystem *m_pSys;
  std::string m_path;
  BtConfig m_cfg;
  Rng m_rng;
  TKUINT m_uiThreshold;
  IF_Db *m_pIfDb = nullptr;
  F_Db *m_pDb = nullptr;
  LFILE m_lf{};
  TKUINT32 m_ui32Root = 0;
  F_Btree *m_pBt = nullptr;
  Model m_model;
  std::set<TKUINT32> m_base;
  TKUINT m_uiBatch = 0;
  TKUINT m_uiMaxRootLevel = 0;
  TKUINT m_uiRootLevelFloor = 0; // the committed tree's root level
  // A refused streamed insert left its chain in this (aborted) batch.
  bool m_bChainLeftBehind = false;
  std::string m_ctx;
  TKUINT64 m_stats[10] = {};
  // The run of neighbouring keys of this batch (step 0: none).
  TKINT m_iRunStep = 0;
  TKUINT m_uiRunNext = 0;
  std::string m_runPrefix;
  // This batch's tree keeps its rightmost leaf between appends.
  bool m_bKeepLeaf = false;
};

// The walker itself, on trees laid out by the builder: it must see them
// as they were built, and notice a wrong count and a lost block.
struct WalkShape {
  const char *pszName;
  BtShape shape;
  TKUINT uiKeys;
  TKUINT uiMaxValue;
};

BtShape walkShape(TKUINT uiB, bool bData, bool bCounts, TKUINT uiLeaf, TKUINT uiNonLeaf,
                  TKUINT uiPiece, TKUINT uiDOFrom) {
  BtShape s;
  s.uiBlockSize = uiB;
  s.bData = bData;
  s.bCounts = bCounts;
  s.bIndex = true;
  s.uiLeafEntries = uiLeaf;
  s.uiNonLeafEntries = uiNonLeaf;
  s.uiMaxPiece = uiPiece;
  s.uiDataOnlyFrom = uiDOFrom;
  return s;
}

class BtWalkTest : public ::testing::TestWithParam<WalkShape> {};

TEST_P(BtWalkTest, SeesTheBuiltTree) {
  const WalkShape &ws = GetParam();
  BtTreeEnv env;
  ASSERT_EQ(TK_OK, env.setUp(ws.shape, btSampleKeys(ws.uiKeys, ws.uiMaxValue)));
  LFILE lf = env.builder().lfile();
  lf.eLfType = AMB_LF_INDEX;
  BtWalk walk = btWalkTree(env.db(), &lf, ws.shape.bCounts, ws.shape.bData);
  ASSERT_EQ(walk.error, "");
  ASSERT_EQ(walk.levels, env.builder().levels());
  const auto &doBlocks = env.builder().dataOnlyBlocks();
  EXPECT_EQ(walk.dataOnlyBlocks, std::set<TKUINT32>(doBlocks.begin(), doBlocks.end()));
  EXPECT_EQ(walk.leafEntries.size(), env.builder().leafEntryCount());
  if (ws.shape.bData) {
    EXPECT_EQ(walk.values, env.ref());
  }
}

const WalkShape kWalkShapes[] = {
    {"one_level", walkShape(4096, true, false, 0, 0, 0, 0), 12, 60},
    {"keys_counts", walkShape(4096, false, true, 6, 8, 0, 0), 200, 0},
    {"pieces_counts", walkShape(4096, true, true, 8, 0, 100, 0), 60, 300},
    {"four_levels_do", walkShape(4096, true, true, 4, 6, 150, 600), 150, 700},
    {"b8k_do", walkShape(8192, true, false, 3, 4, 0, 300), 90, 400},
};

INSTANTIATE_TEST_SUITE_P(Shapes, BtWalkTest, ::testing::ValuesIn(kWalkShapes),
                         [](const ::testing::TestParamInfo<WalkShape> &info) {
                           return std::string(info.param.pszName);
                         });

TEST(BtWalkDamage, AWrongCountAndABrokenChainAreFound) {
  {
    BtTreeEnv env;
    ASSERT_EQ(TK_OK,
              env.setUp(walkShape(4096, false, true, 6, 8, 0, 0), btSampleKeys(200, 0), false));
    // The root's first count one too high.
    std::vector<TKBYTE> &root = env.builder().image(env.builder().root());
    TKBYTE *pucEntry = root.data() + btEntryOffset(root.data(), 0);
    btSetU32(pucEntry + 4, btEntryCount(pucEntry) + 1);
    ASSERT_EQ(TK_OK, env.write());
    LFILE lf = env.builder().lfile();
    lf.eLfType = AMB_LF_INDEX;
    BtWalk walk = btWalkTree(env.db(), &lf, true, false);
    EXPECT_NE(walk.error.find("count of child"), std::string::npos) << walk.error;
  }
  {
    BtTreeEnv env;
    ASSERT_EQ(TK_OK,
              env.setUp(walkShape(4096, false, false, 6, 8, 0, 0), btSampleKeys(200, 0), false));
    // The second leaf no longer names its neighbour.
    const TKUINT32 ui32Leaf = env.builder().levels()[0][1];
    btSetU32(env.builder().image(ui32Leaf).data() + BLK_PREV_OFFSET, 0);
    ASSERT_EQ(TK_OK, env.write());
    LFILE lf = env.builder().lfile();
    lf.eLfType = AMB_LF_INDEX;
    BtWalk walk = btWalkTree(env.db(), &lf, false, false);
    EXPECT_NE(walk.error.find("previous"), std::string::npos) << walk.error;
  }
}

// ---- Faults the model found, each in its smallest form ----

// An empty value given in several calls lives in a data-only chain with no
// value bytes; its leaf entry still carries the overall length 0, or the
// check and the reader would take the chain address for the length.
TEST(BtModelFound, AnEmptyStreamedValueKeepsItsOverallLength) {
  for (TKUINT uiCalls : {2u, 3u}) {
    BtWriteEnv env;
    ASSERT_EQ(TK_OK, env.setUp(4096, false, true, true));
    const std::string key = "key";
    for (TKUINT i = 0; i < uiCalls; i++) {
      ASSERT_EQ(TK_OK,
                env.bt()->btInsertEntry(kp(key), len(key), kp(key), 0, i == 0, i + 1 == uiCalls));
    }
    // And a streamed replace of another key by an empty value.
    const std::string other = "other";
    ASSERT_EQ(TK_OK, env.insert(other, std::string(5000, 'o')));
    ASSERT_EQ(TK_OK, env.bt()->btReplaceEntry(kp(other), len(other), kp(other), 0, true, false));
    ASSERT_EQ(TK_OK, env.bt()->btReplaceEntry(kp(other), len(other), kp(other), 0, false, true));
    EXPECT_EQ(TK_OK, env.check());
    std::map<std::string, std::string> all;
    ASSERT_EQ(TK_OK, env.scan(&all));
    EXPECT_EQ(all, (std::map<std::string, std::string>{{key, ""}, {other, ""}}));
  }
}

class BtDbTest : public ToolkitTest {
protected:
  void SetUp() override {
    ASSERT_TRUE(m_dir.ok());
    ASSERT_EQ(TK_OK, AmbAllocDbSystem(&m_pSys));
  }
  void TearDown() override {
    if (m_pSys) {
      m_pSys->Release();
    }
  }
  ScratchDir m_dir;
  IF_DbSystem *m_pSys = nullptr;
};
class BtModelTest : public BtDbTest, public ::testing::WithParamInterface<BtConfig> {};
class BtDepthTest : public BtDbTest {};

void runModel(IF_DbSystem *pSys, const std::string &dir, const BtConfig &cfg) {
  // Each configuration its own stream of numbers, all from one seed.
  TKUINT64 ui64Seed = runSeed();
  for (const char *psz = cfg.pszName; *psz; psz++) {
    ui64Seed = ui64Seed * 31 + static_cast<TKUINT64>(*psz);
  }
#if defined(CV_TEST_ASAN) || defined(CV_TEST_TSAN)
  // Each operation and each batch's whole-tree check cost several times as
  // much under a sanitizer. For trees with data a third of the operations
  // still grows each tree to the root level of a full run, so blocks split
  // at every level below the root, and the removal of every key merges them
  // again. Trees without data keep them all: their model is twice as large,
  // and with fewer operations the 8 KiB tree with counts stops a level short.
  const TKUINT uiDefaultOps = cfg.bData ? cfg.uiDefaultOps / 3 : cfg.uiDefaultOps;
#else
  const TKUINT uiDefaultOps = cfg.uiDefaultOps;
#endif
  const TKUINT uiOps = runOps(uiDefaultOps);
  printf("btmodel: %s, run seed 0x%llX, %lu operations\n", cfg.pszName,
         static_cast<unsigned long long>(runSeed()), static_cast<unsigned long>(uiOps));
  BtModelRun run(pSys, dir, cfg, ui64Seed);
  std::string err = run.create();
  ASSERT_EQ(err, "");
  err = run.runOps(uiOps);
  ASSERT_EQ(err, "");
  if (cfg.bLongKeys) {
    EXPECT_GE(run.maxRootLevel(), 3u) << "the long keys did not make a tree of depth 4";
  }
  err = run.reopen();
  ASSERT_EQ(err, "");
  err = run.removeAll();
  ASSERT_EQ(err, "");
  printf("btmodel: %s: %s\n", cfg.pszName, run.summary().c_str());
}

// Ascending 1024-byte keys with 2500-byte values: one entry per leaf and
// three keys per non-leaf block, so a few thousand keys reach root level 7.
void runDepthLimit(IF_DbSystem *pSys, const std::string &dir) {
  const BtConfig cfg = {"depth_limit", 4096, false, true, true, 0, 0};
  BtModelRun run(pSys, dir, cfg, runSeed());
  ASSERT_EQ(run.create(), "");
  const std::string value(2500, 'v');
  TKUINT uiNext = 0;
  auto keyOf = [](TKUINT i) {
    char sz[16];
    snprintf(sz, sizeof(sz), "%010u", static_cast<unsigned>(i));
    std::string key(sz);
    key.resize(BT_MAX_KEY_SIZE, 'k');
    return key;
  };
  auto rootLevel = [&run]() -> TKUINT {
    TKUINT uiLevel = 0xFFFF;
    F_CachedBlock *pSCache = nullptr;
    if (run.db()->m_pDatabase->getBlock(run.db(), run.lf(), run.lf()->ui32RootBlkAddr, nullptr,
                                        &pSCache) == TK_OK) {
      uiLevel = btLevel(pSCache->getBlockPtr());
      ScaReleaseCache(pSCache, false);
    }
    return uiLevel;
  };
  // Up to root level 7, committed in transactions of 200 inserts.
  TKUINT uiLevel = 0;
  while (uiLevel < 7 && uiNext < 40000) {
    ASSERT_EQ(run.beginUpdate(), TK_OK);
    for (TKUINT i = 0; i < 200; i++, uiNext++) {
      const std::string key = keyOf(uiNext);
      ASSERT_EQ(run.tree()->btInsertEntry(kp(key), len(key), kp(value), len(value), true, true,
                                          nullptr, nullptr),
                TK_OK)
          << "key " << uiNext;
      run.modelRef()[key].value = value;
    }
    uiLevel = rootLevel();
    run.closeTree();
    ASSERT_EQ(run.db()->transCommit(), TK_OK);
  }
  ASSERT_EQ(uiLevel, 7u) << "after " << uiNext << " keys";
  ASSERT_EQ(run.checkAfterBatch(), "");

  // The next root split cannot be made: 0xC013, and the transaction can
  // only be aborted.
  ASSERT_EQ(run.beginUpdate(), TK_OK);
  RCODE rc = TK_OK;
  const TKUINT uiFirst = uiNext;
  while (rc == TK_OK && uiNext < uiFirst + 20000) {
    const std::string key = keyOf(uiNext++);
    rc = run.tree()->btInsertEntry(kp(key), len(key), kp(value), len(value), true, true, nullptr,
                                   nullptr);
  }
  EXPECT_EQ(rc, TK_ERR_BTREE_FULL) << "after " << uiNext - uiFirst << " more keys";
  EXPECT_EQ(rootLevel(), 7u);
  run.closeTree();
  // (A commit would keep the half-made split: new blocks of the levels
  // below without parent entries.)
  ASSERT_EQ(run.db()->getAbortRC(), TK_ERR_BTREE_FULL) << "the transaction could still commit";
  EXPECT_EQ(run.db()->transCommit(), DB_ERR_ABORT_TRANS);
  ASSERT_EQ(run.db()->transAbort(), TK_OK);
  // The tree as it was before the transaction.
  ASSERT_EQ(run.checkAfterBatch(), "");
}

TEST_F(BtDepthTest, RootAtLevelSevenCannotGrow) {
  runDepthLimit(m_pSys, m_dir.path());
}

TEST_P(BtModelTest, RandomOperationsAgainstAMap) {
  runModel(m_pSys, m_dir.path(), GetParam());
}

// Block size, counts, data, long keys, default operations, model size.
const BtConfig kConfigs[] = {
    {"b4k_data", 4096, false, true, false, 30000, 1500},
    {"b4k_data_counts", 4096, true, true, false, 30000, 1500},
    {"b4k_keys", 4096, false, false, false, 40000, 3000},
    {"b4k_keys_counts", 4096, true, false, false, 40000, 3000},
    {"b8k_data", 8192, false, true, false, 30000, 1500},
    {"b8k_data_counts", 8192, true, true, false, 30000, 1500},
    {"b8k_keys", 8192, false, false, false, 40000, 3000},
    {"b8k_keys_counts", 8192, true, false, false, 40000, 3000},
    {"b4k_long_keys_counts", 4096, true, true, true, 25000, 600},
};

INSTANTIATE_TEST_SUITE_P(Configs, BtModelTest, ::testing::ValuesIn(kConfigs),
                         [](const ::testing::TestParamInfo<BtConfig> &info) {
                           return std::string(info.param.pszName);
                         });

} // namespace
