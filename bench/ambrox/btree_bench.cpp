// B-tree throughput in a real database: inserts, exact lookups with the
// value read back, and removes, for 4 KiB and 8 KiB blocks. Keys are 8-40
// bytes in random order, values 100 bytes; every 500 changes commit.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "ambrox/db/db.h"
#include "ambrox/storage/btree.h"
#include "ambrox/storage/database.h"
#include "ambrox/storage/dbhdr.h"

namespace {

constexpr TKUINT kCommitEvery = 500;

// Multiplying by an odd constant and xoring with a right shift can both be undone in 64 bits, so
// different counters give different first eight bytes. The key can therefore be made again from
// its number alone, which the lookups and removes rely on.
std::string keyOf(TKUINT64 ui64N) {
  // A scrambled counter: unique keys in no particular order.
  TKUINT64 z = ui64N * 0x9E3779B97F4A7C15ull;
  z ^= z >> 29;
  // Lengths run from 8 to 40: counter 0 gives 8, 32 gives 40 and 33 gives 8 again. Bytes after the
  // eighth stay 'k'.
  std::string key(8 + ui64N % 33, 'k');
  for (size_t i = 0; i < 8; i++) {
    key[i] = static_cast<char>(z >> (8 * i));
  }
  return key;
}

// The pointer lasts only as long as the string stays alive and unchanged.
const TKBYTE *kp(const std::string &s) {
  return reinterpret_cast<const TKBYTE *>(s.data());
}

// One database with one tree; the handle in an update transaction while
// the tree is open.
class BenchDb {
public:
  // An early return leaves m_bOk false, so callers must test ok() before they touch the tree. The
  // destructor copes with a half-built object by testing its pointers.
  explicit BenchDb(TKUINT uiBlockSize) {
    char szDir[] = "/tmp/ambrox-bench-XXXXXX";
    if (!mkdtemp(szDir) || AmbAllocDbSystem(&m_pSys) != TK_OK) {
      return;
    }
    m_dir = szDir;
    m_path = m_dir + "/bench.db";
    AMBX_CREATE_OPTS opts{};
    opts.uiBlockSize = uiBlockSize;
    if (m_pSys->dbCreate(m_path.c_str(), nullptr, nullptr, nullptr, nullptr, &opts, &m_pIfDb) !=
        TK_OK) {
      return;
    }
    m_pDb = static_cast<F_Db *>(m_pIfDb);
    // The tree's logical file is created and committed in a transaction of its own; begin() then
    // opens the transaction that the changes run in.
    if (m_pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0) != TK_OK ||
        m_pDb->m_pDatabase->lFileCreate(m_pDb, &m_lf, nullptr, 200, AMB_LF_INDEX, false, true, 0) !=
            TK_OK ||
        m_pDb->transCommit() != TK_OK) {
      return;
    }
    m_bOk = begin() == TK_OK;
  }
  // The order matters: the tree is closed before its transaction ends, the handle is released
  // before the database is removed, and rmdir() comes last because it takes only an empty
  // directory.
  ~BenchDb() {
    close();
    if (m_pIfDb) {
      // A failed commit or begin may have left no transaction, so the type is asked first.
      if (m_pDb->getTransType() != AMBX_NO_TRANS) {
        (void)m_pDb->transCommit();
      }
      m_pIfDb->Release();
      m_pSys->dbRemove(m_path.c_str(), nullptr, nullptr, true);
    }
    if (m_pSys) {
      m_pSys->Release();
    }
    rmdir(m_dir.c_str());
  }
  bool ok() const { return m_bOk; }
  F_Btree *tree() { return m_pBt; }

  // Makes a new F_Btree for the new transaction. If btOpen() fails, m_pBt stays set and the next
  // close() releases it.
  RCODE begin() {
    RCODE rc = m_pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0);
    if (rc == TK_OK && (m_pBt = f_new F_Btree) == nullptr) {
      rc = TK_ERR_MEM;
    }
    return rc == TK_OK ? m_pBt->btOpen(m_pDb, &m_lf, false, true) : rc;
  }
  void close() {
    if (m_pBt) {
      m_pBt->btClose();
      m_pBt->Release();
      // Clearing the pointer makes a second call do nothing, as when the destructor follows a
      // changed() whose commit failed.
      m_pBt = nullptr;
    }
  }
  // Every insert counts as a change, whether timed or filling.
  RCODE insert(const std::string &key, const std::string &value) {
    RCODE rc =
        m_pBt->btInsertEntry(kp(key), static_cast<TKUINT>(key.size()), kp(value),
                             static_cast<TKUINT>(value.size()), true, true, nullptr, nullptr);
    // changed() may close the tree and open another, so a pointer from tree() must not be kept
    // across insert() or changed().
    return rc == TK_OK ? changed() : rc;
  }
  // Commits and goes on in a new transaction after every kCommitEvery
  // changes.
  RCODE changed() {
    // Changes 1 to 499 return here; the 500th goes on to commit.
    if (++m_uiChanges % kCommitEvery) {
      return TK_OK;
    }
    // The tree belongs to the transaction about to end, so it is closed first; begin() opens its
    // successor.
    close();
    RCODE rc = m_pDb->transCommit();
    return rc == TK_OK ? begin() : rc;
  }

private:
  IF_DbSystem *m_pSys = nullptr;
  IF_Db *m_pIfDb = nullptr;
  F_Db *m_pDb = nullptr;
  F_Btree *m_pBt = nullptr;
  LFILE m_lf{};
  std::string m_dir;
  std::string m_path;
  TKUINT m_uiChanges = 0;
  bool m_bOk = false;
};

void insertBench(benchmark::State &state) {
  BenchDb db(static_cast<TKUINT>(state.range(0)));
  if (!db.ok()) {
    state.SkipWithError("database set-up failed");
    return;
  }
  const std::string value(100, 'v');
  TKUINT64 ui64N = 0;
  for (auto _ : state) {
    // The tree grows as the run goes on, and the commit after every 500 inserts is part of the
    // timed work.
    const std::string key = keyOf(ui64N++);
    if (db.insert(key, value) != TK_OK) {
      state.SkipWithError("insert failed");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void lookupBench(benchmark::State &state) {
  BenchDb db(static_cast<TKUINT>(state.range(0)));
  if (!db.ok()) {
    state.SkipWithError("database set-up failed");
    return;
  }
  const TKUINT64 ui64Keys = 20000;
  const std::string value(100, 'v');
  for (TKUINT64 i = 0; i < ui64Keys; i++) {
    const std::string key = keyOf(i);
    if (db.insert(key, value) != TK_OK) {
      state.SkipWithError("filling the tree failed");
      return;
    }
  }
  // btLocateEntry() takes a writable buffer with its capacity, so the buffer has room for the
  // longest key and not just for the 40 bytes used here.
  std::vector<TKBYTE> keyBuf(BT_MAX_KEY_SIZE);
  std::vector<TKBYTE> valueBuf(value.size());
  TKUINT64 ui64N = 0;
  for (auto _ : state) {
    // 7919 shares no factor with 20,000, so 20,000 lookups in a row visit each key once, out of
    // insertion order: 0, 7919, 15838, 3757 and so on.
    const std::string key = keyOf(ui64N++ * 7919 % ui64Keys);
    TKUINT uiKeyLen = static_cast<TKUINT>(key.size());
    TKUINT uiLen = 0;
    memcpy(keyBuf.data(), key.data(), key.size());
    // The key must be located before its value is fetched; if that fails, btGetEntry() is not
    // called.
    if (db.tree()->btLocateEntry(keyBuf.data(), BT_MAX_KEY_SIZE, &uiKeyLen, MATCH_EXACT) != TK_OK ||
        db.tree()->btGetEntry(kp(key), uiKeyLen, uiKeyLen, valueBuf.data(),
                              static_cast<TKUINT>(valueBuf.size()), &uiLen) != TK_OK) {
      state.SkipWithError("lookup failed");
      break;
    }
    // Makes the value count as used, so that the compiler cannot drop work whose result nobody
    // reads.
    benchmark::DoNotOptimize(valueBuf.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void removeBench(benchmark::State &state) {
  BenchDb db(static_cast<TKUINT>(state.range(0)));
  if (!db.ok()) {
    state.SkipWithError("database set-up failed");
    return;
  }
  const std::string value(100, 'v');
  const TKUINT64 ui64Fill = 20000;
  TKUINT64 ui64Inserted = 0;
  TKUINT64 ui64Removed = 0;
  for (auto _ : state) {
    // Equal counters mean an empty tree, which is also how the first iteration starts. The
    // counters run on, so the second filling uses numbers 20,000 to 39,999.
    if (ui64Removed == ui64Inserted) {
      // Refill, untimed.
      state.PauseTiming();
      for (TKUINT64 i = 0; i < ui64Fill; i++) {
        const std::string key = keyOf(ui64Inserted++);
        if (db.insert(key, value) != TK_OK) {
          state.SkipWithError("filling the tree failed");
          return;
        }
      }
      state.ResumeTiming();
    }
    const std::string key = keyOf(ui64Removed++);
    // tree() is asked again for each remove because changed() may have replaced the tree. The
    // commits are timed here, as they are for inserts.
    if (db.tree()->btRemoveEntry(kp(key), static_cast<TKUINT>(key.size())) != TK_OK ||
        db.changed() != TK_OK) {
      state.SkipWithError("remove failed");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Keys in ascending order, as node ids are given out: every insert lands
// at the end of the last leaf.
void BM_BtInsertAscending(benchmark::State &state) {
  BenchDb db(static_cast<TKUINT>(state.range(0)));
  if (!db.ok()) {
    state.SkipWithError("database set-up failed");
    return;
  }
  const std::string value(100, 'v');
  TKUINT64 ui64N = 0;
  std::string key(8, '\0');
  for (auto _ : state) {
    const TKUINT64 ui64Key = ui64N++;
    for (size_t i = 0; i < 8; i++) {
      // Highest byte first, so that comparing bytes from the left gives number order: 258 ends in
      // the bytes 1 and 2, after 257 with 1 and 1.
      key[i] = static_cast<char>(ui64Key >> (56 - 8 * i));
    }
    if (db.insert(key, value) != TK_OK) {
      state.SkipWithError("insert failed");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_BtInsert(benchmark::State &state) {
  insertBench(state);
}
void BM_BtLookup(benchmark::State &state) {
  lookupBench(state);
}
void BM_BtRemove(benchmark::State &state) {
  removeBench(state);
}

// The argument is the block size, which the benchmark reads through state.range(0).
BENCHMARK(BM_BtInsert)->Arg(4096)->Arg(8192);
BENCHMARK(BM_BtInsertAscending)->Arg(4096);
BENCHMARK(BM_BtLookup)->Arg(4096)->Arg(8192);
BENCHMARK(BM_BtRemove)->Arg(4096)->Arg(8192);

} // namespace
