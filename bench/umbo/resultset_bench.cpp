// Result sets and dynamic search sets: adding, finalizing and walking one
// million 16-byte entries in memory and spilled (to tmpfs and to a disk
// directory, where every spill write is synchronous), and adding entries to
// a dynamic search set while it is a hash block, a leaf and a tree.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "umbo/btree/dynset_imp.h"
#include "umbo/btree/resultset_imp.h"
#include "umbo/umbo.h"

namespace {

class ByteOrder : public IF_ResultSetCompare {
public:
  RCODE compare(const void *pv1, TKUINT ui1, const void *pv2, TKUINT ui2,
                TKINT *piCompare) override {
    const int i = memcmp(pv1, pv2, ui1 < ui2 ? ui1 : ui2);
    *piCompare = i ? i : (TKINT)ui1 - (TKINT)ui2;
    return TK_OK;
  }
};

// A scratch directory below the parent, removed (empty) afterwards.
class Scratch {
public:
  explicit Scratch(const char *pszParent) {
    std::string templ = std::string(pszParent) + "/umbo-rs-bench-XXXXXX";
    m_path.assign(templ.begin(), templ.end());
    if (!mkdtemp(&m_path[0])) {
      m_path.clear();
    }
  }
  ~Scratch() {
    if (!m_path.empty()) {
      rmdir(m_path.c_str());
    }
  }
  bool ok() const { return !m_path.empty(); }
  const char *path() const { return m_path.c_str(); }

private:
  std::string m_path;
};

constexpr TKUINT64 kEntries = 1000000;
constexpr TKUINT kEntrySize = 16;

// The entry of index i: a scrambled 16-byte key.
void makeEntry(TKUINT64 i, TKBYTE *pucEntry) {
  TKUINT64 a = i * 0x9E3779B97F4A7C15ull;
  TKUINT64 b = a ^ (a >> 29);
  memcpy(pucEntry, &a, 8);
  memcpy(pucEntry + 8, &b, 8);
}

void runResultSet(benchmark::State &state, TKUINT uiBlockSize, const char *pszParent) {
  if (umboStartup() != TK_OK) {
    state.SkipWithError("no toolkit");
    return;
  }
  Scratch dir(pszParent);
  if (!dir.ok()) {
    state.SkipWithError("no scratch directory");
    umboShutdown();
    return;
  }
  ByteOrder order;
  TKBYTE ucEntry[kEntrySize];
  for (auto _ : state) {
    F_ResultSet *pSet = new F_ResultSet(uiBlockSize);
    if (pSet->setupResultSet(dir.path(), &order, kEntrySize, false, false, nullptr) != TK_OK) {
      state.SkipWithError("setup failed");
      pSet->Release();
      break;
    }
    for (TKUINT64 i = 0; i < kEntries; i++) {
      makeEntry(i, ucEntry);
      pSet->addEntry(ucEntry, kEntrySize);
    }
    TKUINT64 ui64Total = 0;
    if (pSet->finalizeResultSet(nullptr, &ui64Total) != TK_OK || ui64Total != kEntries) {
      state.SkipWithError("finalize failed");
      pSet->Release();
      break;
    }
    TKUINT uiLen;
    while (pSet->getNext(ucEntry, sizeof(ucEntry), &uiLen) == TK_OK) {
      benchmark::DoNotOptimize(ucEntry);
    }
    pSet->Release();
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
  umboShutdown();
}

// One block holds all entries.
void BM_ResultSetInMemory(benchmark::State &state) {
  runResultSet(state, 16u << 20, "/dev/shm");
}
// 512 KiB blocks: 31 runs and five merge passes.
void BM_ResultSetSpilledTmpfs(benchmark::State &state) {
  runResultSet(state, TK_RS_BLOCK_SIZE, "/dev/shm");
}
void BM_ResultSetSpilledDisk(benchmark::State &state) {
  const char *pszDir = getenv("UMBO_BENCH_DISK_DIR");
  runResultSet(state, TK_RS_BLOCK_SIZE, pszDir ? pszDir : "/var/tmp");
}

BENCHMARK(BM_ResultSetInMemory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResultSetSpilledTmpfs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResultSetSpilledDisk)->Unit(benchmark::kMillisecond);

// Adds state.range(0) distinct 8-byte node ids to a new set per iteration:
// 700 stay in the hash block, 2,000 end in the leaf, 200,000 in a tree
// with its temporary file.
int compareNodeIds(const void *pv1, const void *pv2, void *) {
  TKUINT64 a, b;
  memcpy(&a, pv1, 8);
  memcpy(&b, pv2, 8);
  return a < b ? -1 : (a > b ? 1 : 0);
}

void BM_DynSearchSetAdd(benchmark::State &state) {
  if (umboStartup() != TK_OK) {
    state.SkipWithError("no toolkit");
    return;
  }
  Scratch dir("/dev/shm");
  const TKUINT64 ui64Count = (TKUINT64)state.range(0);
  for (auto _ : state) {
    F_DynSearchSet *pSet = new F_DynSearchSet;
    pSet->setup(dir.path(), 8);
    pSet->setCompareFunc(compareNodeIds, nullptr);
    for (TKUINT64 i = 1; i <= ui64Count; i++) {
      const TKUINT64 id = i * 0x9E3779B97F4A7C15ull;
      benchmark::DoNotOptimize(pSet->addEntry(&id));
    }
    pSet->Release();
  }
  state.SetItemsProcessed(state.iterations() * (int64_t)ui64Count);
  umboShutdown();
}

BENCHMARK(BM_DynSearchSetAdd)->Arg(700)->Arg(2000)->Arg(200000)->Unit(benchmark::kMicrosecond);

} // namespace
