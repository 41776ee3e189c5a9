// The database check over a database of 10,000 registry-shaped documents
// (a key element with a name attribute, two value elements with a name,
// a type and a text), with an index on the key names: the whole check
// without and with the index keys compared with the documents. The
// counter "blocks/s" is the blocks the check read per second.
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include <benchmark/benchmark.h>

#include "registry_db.h"

namespace {

class BytesStatus : public IF_DbCheckStatus {
public:
  RCODE reportCheckProgress(AMBX_CHECK_PROGRESS *pProgress) override {
    ui64Bytes = pProgress->ui64BytesExamined;
    return TK_OK;
  }
  RCODE reportCheckCorruption(AMBX_CORRUPTION_REPORT *, TKUINT64 *) override {
    uiReports++;
    return TK_OK;
  }
  TKUINT64 ui64Bytes = 0;
  unsigned uiReports = 0;
};

RegistryShapedDb &checkDb() {
  static RegistryShapedDb *s_pDb = new RegistryShapedDb("check");
  return *s_pDb;
}

void runCheck(benchmark::State &state, TKUINT uiFlags) {
  RegistryShapedDb &db = checkDb();
  if (!db.ok()) {
    state.SkipWithError("the database could not be made");
    return;
  }
  double dBlocks = 0;
  for (auto _ : state) {
    BytesStatus status;
    const RCODE rc =
        db.sys()->dbCheck(db.path().c_str(), nullptr, nullptr, nullptr, uiFlags, nullptr, &status);
    if (rc != TK_OK || status.uiReports) {
      state.SkipWithError("the check found something");
      return;
    }
    dBlocks += static_cast<double>(status.ui64Bytes) / 4096.0;
  }
  state.counters["blocks/s"] = benchmark::Counter(dBlocks, benchmark::Counter::kIsRate);
}

void BM_DbCheck(benchmark::State &state) {
  runCheck(state, 0);
}
BENCHMARK(BM_DbCheck)->Unit(benchmark::kMillisecond)->UseRealTime();

// Without the DOM links (phase 5 looks up seven links of every node in a
// sorted set): where the rest of the time goes.
void BM_DbCheckSkipDomLinks(benchmark::State &state) {
  runCheck(state, AMBX_CHECK_SKIP_DOM_LINKS);
}
BENCHMARK(BM_DbCheckSkipDomLinks)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DbCheckIndexKeys(benchmark::State &state) {
  runCheck(state, AMBX_CHECK_INDEX_KEYS);
}
BENCHMARK(BM_DbCheckIndexKeys)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
