// The rebuild of a healthy source of 10,000 registry-shaped documents (a
// key element with a name attribute, two value elements with a name, a
// type and a text), with an index on the key names, into a fresh
// destination. The counter "docs/s" is the documents recreated per second.
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include <benchmark/benchmark.h>

#include "registry_db.h"

namespace rebuild_bench {

RegistryShapedDb &rebuildSource() {
  static RegistryShapedDb *s_pDb = new RegistryShapedDb("rebuild");
  return *s_pDb;
}

void BM_DbRebuild(benchmark::State &state) {
  RegistryShapedDb &db = rebuildSource();
  if (!db.ok()) {
    state.SkipWithError("the database could not be made");
    return;
  }
  const std::string dest = db.path().substr(0, db.path().size() - 9) + "rebuilt.db";
  double dDocs = 0;
  for (auto _ : state) {
    TKUINT64 ui64Found = 0, ui64Recovered = 0, ui64Discarded = 0;
    const RCODE rc =
        db.sys()->dbRebuild(db.path().c_str(), nullptr, dest.c_str(), nullptr, nullptr, nullptr,
                            nullptr, nullptr, &ui64Found, &ui64Recovered, &ui64Discarded, nullptr);
    state.PauseTiming();
    (void)db.sys()->waitToClose(dest.c_str());
    state.ResumeTiming();
    if (rc != TK_OK || ui64Discarded) {
      state.SkipWithError("the rebuild failed");
      return;
    }
    dDocs += kRegistryDocuments;
  }
  db.sys()->dbRemove(dest.c_str(), nullptr, nullptr, true);
  state.counters["docs/s"] = benchmark::Counter(dDocs, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DbRebuild)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace rebuild_bench
