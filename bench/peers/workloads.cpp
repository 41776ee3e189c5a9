// The workloads, each run on every store. Keys are 8-40 bytes from a
// scrambled counter (unique, in no particular order), values 100 bytes.
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>

#include "peers.h"
#include "stores.h"

namespace peers {
namespace {

// Defines the timed workloads and registers each of them for every engine. Lookups and scans share
// one filled data set per engine, built on first use and rebuilt when the key count differs;
// inserts and commits each get a scratch store of their own. Keys are computed from a counter, so
// a reader can recreate any stored key without a list. The options must be set before
// registerWorkloads runs, and dropDataSets frees the data sets still held.
std::string keyOf(uint64_t ui64N) {
  // Multiplying by an odd number and xoring with a right shift can both be undone in 64 bits, so
  // different counters give different first 8 bytes and thus unique keys.
  uint64_t z = ui64N * 0x9E3779B97F4A7C15ull;
  z ^= z >> 29;
  // Lengths cycle with the counter: 0 gives 8 bytes, 32 gives 40 and 33 gives 8 again. dataBytes
  // repeats this formula and must change with it.
  std::string key(8 + ui64N % 33, 'k');
  for (size_t i = 0; i < 8; i++) {
    key[i] = static_cast<char>(z >> (8 * i));
  }
  return key;
}

const std::string &valueOf() {
  static const std::string value(100, 'v');
  return value;
}

// Bytes of keys and values in a data set of n keys.
uint64_t dataBytes(uint64_t ui64Keys) {
  // For 33 keys the key bytes are 33 * 8 + 528 = 792 and the values 3300, so the result is 4092.
  uint64_t ui64Bytes = 0;
  for (uint64_t i = 0; i < ui64Keys; i++) {
    ui64Bytes += 8 + i % 33 + valueOf().size();
  }
  return ui64Bytes;
}

constexpr uint64_t kLargeCache = uint64_t{1} << 30;
constexpr uint64_t kCommitEvery = 500;
// Used by the untimed fill: batches a hundred times larger than the timed ones need far fewer
// flushes, while the size of a transaction stays bounded.
constexpr uint64_t kFillCommitEvery = 50000;

typedef std::unique_ptr<Store> (*StoreMaker)();
struct Engine {
  const char *pszName;
  StoreMaker make;
};
// The registered benchmarks keep references to these entries, so the table must have static
// lifetime. The name also serves as data set key and as part of the folder name.
const Engine kEngines[] = {
    {"ambrox", makeAmbroxStore}, {"sqlite", makeSqliteStore}, {"lmdb", makeLmdbStore}};

// A store in a fresh folder, removed with it.
class ScratchStore {
public:
  // A constructor cannot return failure, so callers check ok() before using store(), which has no
  // object to refer to if the folder could not be made.
  explicit ScratchStore(const Engine &engine) {
    std::string pattern = options().scratchDir + "/peers-" + engine.pszName + "-XXXXXX";
    if (!mkdtemp(pattern.data())) {
      m_error = "cannot make a folder below " + options().scratchDir;
      return;
    }
    m_dir = pattern;
    m_store = engine.make();
    // The cache size comes before create because creating a store already applies it.
    if (!m_store->setCacheBytes(kLargeCache) || !m_store->create(m_dir)) {
      m_error = m_store->error();
      return;
    }
    m_bOk = true;
  }
  ~ScratchStore() {
    // The store closes its files before the folder goes. The error_code overload keeps a failed
    // removal from throwing out of the destructor.
    m_store.reset();
    if (!m_dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(m_dir, ec);
    }
  }
  bool ok() const { return m_bOk; }
  Store &store() { return *m_store; }
  const std::string &error() const { return m_error; }

private:
  std::string m_dir;
  std::unique_ptr<Store> m_store;
  std::string m_error;
  bool m_bOk = false;
};

// Data sets live from the first workload that reads them until a workload
// of the same store needs another size.
struct DataSet {
  std::unique_ptr<ScratchStore> scratch;
  uint64_t ui64Keys = 0;
};
std::map<std::string, DataSet> &dataSets() {
  static std::map<std::string, DataSet> sets;
  return sets;
}

// Fills a store with keys 0..n-1 in their scrambled order.
bool fill(Store &store, uint64_t ui64Keys, std::string *pError) {
  std::unique_ptr<Session> s = store.session();
  if (!s) {
    *pError = store.error();
    return false;
  }
  bool bOk = s->begin();
  for (uint64_t i = 0; bOk && i < ui64Keys; i++) {
    bOk = s->put(keyOf(i), valueOf());
    // With 100000 keys this commits after 50000 and after 100000 puts, and the commit below the
    // loop then closes an empty transaction.
    if (bOk && (i + 1) % kFillCommitEvery == 0) {
      bOk = s->commit() && s->begin();
    }
  }
  bOk = bOk && s->commit();
  if (!bOk) {
    *pError = s->error();
  } else if (!store.settle()) {
    *pError = store.error();
    bOk = false;
  }
  return bOk;
}

// Returns the engine's filled store, or null with the reason in *pError. The pointer stays valid
// until another key count is asked for or dropDataSets runs.
Store *dataSet(const Engine &engine, uint64_t ui64Keys, std::string *pError) {
  DataSet &set = dataSets()[engine.pszName];
  if (set.scratch && set.ui64Keys == ui64Keys) {
    return &set.scratch->store();
  }
  // The old set is removed before the new one is built, so the disk need not hold both. If filling
  // fails, the slot stays empty and the next caller tries again.
  set.scratch.reset();
  auto scratch = std::make_unique<ScratchStore>(engine);
  if (!scratch->ok()) {
    *pError = scratch->error();
    return nullptr;
  }
  if (!fill(scratch->store(), ui64Keys, pError)) {
    return nullptr;
  }
  set.scratch = std::move(scratch);
  set.ui64Keys = ui64Keys;
  return &set.scratch->store();
}

// Random exact lookups with the value read back, in one read transaction.
// A first untimed pass reads every key: LMDB's map is otherwise faulted in
// page by page by the timed lookups, and with a cache of a tenth of the
// data the cache is full before the clock starts.
void lookup(benchmark::State &state, const Engine &engine, uint64_t ui64Keys, bool bSmallCache) {
  std::string error;
  Store *pStore = dataSet(engine, ui64Keys, &error);
  if (!pStore) {
    state.SkipWithError(error.c_str());
    return;
  }
  const uint64_t ui64Cache = bSmallCache ? dataBytes(ui64Keys) / 10 : kLargeCache;
  std::unique_ptr<Session> s;
  // The cache size must be set before the session is taken, since a SQLite session reads it only
  // on opening. For 33 keys the small cache would be 4092 / 10 = 409 bytes.
  if (!pStore->setCacheBytes(ui64Cache) || !(s = pStore->session()) || !s->beginRead()) {
    state.SkipWithError((s ? s->error() : pStore->error()).c_str());
    return;
  }
  char buf[128];
  size_t uiLen = 0;
  for (uint64_t i = 0; i < ui64Keys; i++) {
    // 7919 is prime, so the steps reach every key once unless the key count is a multiple of it.
    // Ten keys are read in the order 3, 2, 1, 0, 9 and so on; the count must not be zero.
    if (!s->get(keyOf((i * 7919 + 13) % ui64Keys), buf, sizeof(buf), &uiLen)) {
      state.SkipWithError(s->error().c_str());
      return;
    }
  }
  uint64_t ui64N = 0;
  for (auto _ : state) {
    if (!s->get(keyOf(ui64N++ * 7919 % ui64Keys), buf, sizeof(buf), &uiLen) ||
        uiLen != valueOf().size()) {
      state.SkipWithError(s->error().c_str());
      break;
    }
    benchmark::DoNotOptimize(buf);
  }
  s->endRead();
  // The data set is shared with later workloads, so the small-cache session ends and the large
  // cache is restored for the sessions that follow.
  s.reset();
  pStore->setCacheBytes(kLargeCache);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// A full ordered scan, one entry (key and value copied out) an iteration;
// it starts over at the end.
void scan(benchmark::State &state, const Engine &engine, uint64_t ui64Keys) {
  std::string error;
  Store *pStore = dataSet(engine, ui64Keys, &error);
  if (!pStore) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::unique_ptr<Session> s = pStore->session();
  if (!s || !s->beginRead()) {
    state.SkipWithError((s ? s->error() : pStore->error()).c_str());
    return;
  }
  int iRc = s->scanFirst();
  uint64_t ui64Seen = 0;
  for (auto _ : state) {
    // iRc describes an entry fetched ahead. With 3 keys, the third iteration's scanNext returns 0;
    // the fourth checks that 3 were seen, resets the count and starts over.
    if (iRc == 0) {
      if (ui64Seen != ui64Keys) {
        state.SkipWithError("the scan did not see every key");
        break;
      }
      ui64Seen = 0;
      iRc = s->scanFirst();
    }
    if (iRc < 0) {
      state.SkipWithError(s->error().c_str());
      break;
    }
    ui64Seen++;
    iRc = s->scanNext();
  }
  s->endRead();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Durable inserts in random order into a new store, a commit every 500.
void insert(benchmark::State &state, const Engine &engine) {
  ScratchStore scratch(engine);
  std::unique_ptr<Session> s;
  if (!scratch.ok() || !(s = scratch.store().session()) || !s->begin()) {
    // The reason lies with whichever object got furthest: the session if there is one, else the
    // store, else the scratch folder's set-up.
    state.SkipWithError((s              ? s->error()
                         : scratch.ok() ? scratch.store().error()
                                        : scratch.error())
                            .c_str());
    return;
  }
  // Taken after set-up, so the flushes of creating the store are left out of the ratio.
  const uint64_t ui64Syncs = scratch.store().syncCalls();
  uint64_t ui64N = 0;
  uint64_t ui64Commits = 0;
  for (auto _ : state) {
    if (!s->put(keyOf(ui64N++), valueOf())) {
      state.SkipWithError(s->error().c_str());
      break;
    }
    // The counter has already moved on, so the first commit follows the 500th put.
    if (ui64N % kCommitEvery == 0) {
      if (!s->commit() || !s->begin()) {
        state.SkipWithError(s->error().c_str());
        break;
      }
      ui64Commits++;
    }
  }
  // The clock stopped with the loop.
  (void)s->commit();
  // A run too short for one full batch has no ratio to report, and dividing by zero is avoided.
  if (ui64Commits) {
    state.counters["syncs_per_commit"] =
        static_cast<double>(scratch.store().syncCalls() - ui64Syncs) /
        static_cast<double>(ui64Commits);
  }
  s.reset();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Durable commits of one new key each from several threads at once, for
// a fixed time; one benchmark iteration is the whole run.
void commits(benchmark::State &state, const Engine &engine, int iThreads) {
  ScratchStore scratch(engine);
  if (!scratch.ok()) {
    state.SkipWithError(scratch.error().c_str());
    return;
  }
  // Declared after scratch, so the sessions are destroyed before their store on every way out.
  // They are all opened here by one thread, and each worker then uses only its own.
  std::vector<std::unique_ptr<Session>> sessions;
  for (int i = 0; i < iThreads; i++) {
    sessions.push_back(scratch.store().session());
    if (!sessions.back()) {
      state.SkipWithError(scratch.store().error().c_str());
      return;
    }
  }
  for (auto _ : state) {
    std::atomic<uint64_t> ui64Commits{0};
    std::atomic<bool> bFailed{false};
    std::string error;
    const auto duration = std::chrono::duration<double>(options().commitSeconds);
    const uint64_t ui64Syncs = scratch.store().syncCalls();
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < iThreads; t++) {
      threads.emplace_back([&, t] {
        Session &s = *sessions[t];
        // Gives each thread its own counter range, 2^40 for the first and 2^41 for the second, so
        // no two insert the same key. A second iteration on this store would repeat the counters;
        // registering with Iterations(1) prevents that.
        const uint64_t ui64Base = static_cast<uint64_t>(t + 1) << 40;
        for (uint64_t i = 0; !bFailed && std::chrono::steady_clock::now() - start < duration; i++) {
          if (!s.begin() || !s.put(keyOf(ui64Base + i), valueOf()) || !s.commit()) {
            // Only the first thread to fail writes the shared text, and it is read after the
            // joins, so it needs no lock. The flag also stops the other threads.
            if (!bFailed.exchange(true)) {
              error = s.error();
            }
            break;
          }
          ui64Commits++;
        }
      });
    }
    for (std::thread &th : threads) {
      th.join();
    }
    // Measured after the joins, because commits begun just before the deadline still finish and
    // are counted.
    const double dSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (bFailed) {
      state.SkipWithError(error.c_str());
      break;
    }
    state.SetIterationTime(dSeconds);
    const double dCommits = static_cast<double>(ui64Commits.load());
    state.counters["commits_per_s"] = dCommits / dSeconds;
    // A value below 1 means that several commits shared one flush.
    state.counters["syncs_per_commit"] =
        static_cast<double>(scratch.store().syncCalls() - ui64Syncs) / dCommits;
  }
}

} // namespace

void registerWorkloads() {
  const uint64_t ui64Small = options().ui64SmallKeys;
  const uint64_t ui64Large = options().ui64LargeKeys;
  // The lambdas outlive this call: they copy the key counts, which are locals, and refer to the
  // static engine entries.
  for (const Engine &e : kEngines) {
    benchmark::RegisterBenchmark(
        (std::string("lookup_small/") + e.pszName).c_str(),
        [&e, ui64Small](benchmark::State &st) { lookup(st, e, ui64Small, false); })
        ->UseRealTime();
  }
  // Benchmarks run in registration order by default. Keeping the three workloads on the large set
  // together after the small one means each engine is filled only twice.
  for (const Engine &e : kEngines) {
    benchmark::RegisterBenchmark(
        (std::string("lookup_large/") + e.pszName).c_str(),
        [&e, ui64Large](benchmark::State &st) { lookup(st, e, ui64Large, false); })
        ->UseRealTime();
  }
  for (const Engine &e : kEngines) {
    benchmark::RegisterBenchmark((std::string("scan_large/") + e.pszName).c_str(),
                                 [&e, ui64Large](benchmark::State &st) { scan(st, e, ui64Large); })
        ->UseRealTime();
  }
  for (const Engine &e : kEngines) {
    benchmark::RegisterBenchmark(
        (std::string("lookup_large_cache10/") + e.pszName).c_str(),
        [&e, ui64Large](benchmark::State &st) { lookup(st, e, ui64Large, true); })
        ->UseRealTime();
  }
  for (const Engine &e : kEngines) {
    // Real time is used because waiting for a flush takes hardly any CPU time.
    benchmark::RegisterBenchmark((std::string("insert_commit500/") + e.pszName).c_str(),
                                 [&e](benchmark::State &st) { insert(st, e); })
        ->UseRealTime();
  }
  for (int iThreads : {1, 8}) {
    for (const Engine &e : kEngines) {
      // The workload starts its own threads and times itself, hence a single iteration with manual
      // time.
      benchmark::RegisterBenchmark(
          (std::string("commit_threads") + std::to_string(iThreads) + "/" + e.pszName).c_str(),
          [&e, iThreads](benchmark::State &st) { commits(st, e, iThreads); })
          ->Iterations(1)
          ->UseManualTime();
    }
  }
}

// Closes the stores and deletes their folders at a chosen moment instead of during static
// destruction at exit; pointers from dataSet are dead afterwards.
void dropDataSets() {
  dataSets().clear();
}

} // namespace peers
