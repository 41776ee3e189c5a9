// Node access: an exact getNode on a cached node (the handle refreshed in
// place), a root element made and committed, and 1,000 dirty nodes written.
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "scratch_db.h"

namespace {

// Times three node operations, each against a scratch database that the benchmark function makes
// for itself, so no state passes from one benchmark to the next. Setup runs before the timed loop,
// and a failure there ends the run through SkipWithError. Within a loop one node pointer is handed
// back to the database on every pass and released once at the end.
constexpr TKUINT kColl = AMBX_DATA_COLLECTION;
constexpr TKUINT kElement = 1;

// A database whose dictionary defines element 1.
class AccessBenchDb : public ScratchDb {
public:
  AccessBenchDb()
      : ScratchDb("accessbench", kColl, {{false, kElement, TEXT_DATA_TYPE | ITEM_STATE_ACTIVE}}) {}
};

void BM_GetNodeExactCached(benchmark::State &state) {
  AccessBenchDb bench;
  IF_DOMNode *pRoot = nullptr;
  TKUINT64 ui64Id = 0;
  if (!bench.ok() || bench.db()->createRootElement(kColl, kElement, &pRoot, &ui64Id) != TK_OK ||
      bench.db()->transBegin(AMBX_READ_TRANS, 255, 0, nullptr) != TK_OK) {
    state.SkipWithError("setup failed");
    return;
  }
  // pNode takes over the reference held in pRoot, so the one Release after the loop covers both
  // names.
  F_DOMNode *pNode = static_cast<F_DOMNode *>(pRoot);
  for (auto _ : state) {
    if (bench.db()->getNode(kColl, ui64Id, &pNode) != TK_OK) {
      state.SkipWithError("getNode failed");
      break;
    }
  }
  (void)bench.db()->transAbort();
  pNode->Release();
}
BENCHMARK(BM_GetNodeExactCached);

void BM_CreateRootElementAndCommit(benchmark::State &state) {
  AccessBenchDb bench;
  if (!bench.ok()) {
    state.SkipWithError("setup failed");
    return;
  }
  // Declared outside the loop so that each pass hands the previous handle back in. It stays null
  // if no element was made, hence the test before Release.
  IF_DOMNode *pRoot = nullptr;
  for (auto _ : state) {
    TKUINT64 ui64Id = 0;
    if (bench.db()->createRootElement(kColl, kElement, &pRoot, &ui64Id) != TK_OK) {
      state.SkipWithError("createRootElement failed");
      break;
    }
  }
  if (pRoot) {
    pRoot->Release();
  }
}
BENCHMARK(BM_CreateRootElementAndCommit)->Unit(benchmark::kMicrosecond);

// 1,000 roots are made dirty (a mode flag each) in an update transaction
// and written by flushDirtyNodes; the transaction is then aborted.
void BM_FlushThousandDirtyNodes(benchmark::State &state) {
  AccessBenchDb bench;
  F_Db *pDb = bench.db();
  std::vector<TKUINT64> ids;
  if (bench.ok() && pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr) == TK_OK) {
    for (int i = 0; i < 1000; i++) {
      IF_DOMNode *pRoot = nullptr;
      TKUINT64 ui64Id = 0;
      if (pDb->createRootElement(kColl, kElement, &pRoot, &ui64Id) != TK_OK) {
        break;
      }
      // The loop below finds the nodes again by id, so no handle is kept.
      pRoot->Release();
      ids.push_back(ui64Id);
    }
    if (pDb->transCommit(nullptr) != TK_OK) {
      // An empty list makes the size test below catch a failed commit as well as a failed open,
      // begin or create.
      ids.clear();
    }
  }
  if (ids.size() != 1000) {
    state.SkipWithError("setup failed");
    return;
  }
  F_DOMNode *pNode = nullptr;
  for (auto _ : state) {
    state.PauseTiming();
    bool bOk = pDb->transBegin(AMBX_UPDATE_TRANS, 255, 0, nullptr) == TK_OK;
    // After the first failure bOk skips the calls for the remaining ids, and the result is tested
    // once the timer runs again.
    for (TKUINT64 ui64Id : ids) {
      bOk = bOk && pDb->getNode(kColl, ui64Id, &pNode) == TK_OK &&
            pNode->addModeFlags(pDb, NODE_MODE_FLAG_4) == TK_OK;
    }
    state.ResumeTiming();
    if (!bOk || pDb->flushDirtyNodes() != TK_OK) {
      state.SkipWithError("flush failed");
      break;
    }
    // The abort discards the flags just written, so the next pass can dirty the same 1,000
    // committed nodes again, untimed.
    state.PauseTiming();
    (void)pDb->transAbort();
    state.ResumeTiming();
  }
  // Leaving the loop after a failed flush skips the abort inside it, so the transaction may still
  // be open here.
  if (pDb->getTransType() != AMBX_NO_TRANS) {
    (void)pDb->transAbort();
  }
  if (pNode) {
    pNode->Release();
  }
}
BENCHMARK(BM_FlushThousandDirtyNodes)->Unit(benchmark::kMillisecond);

} // namespace
