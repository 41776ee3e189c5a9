// Statistics: what each block read pays for finding its record (the
// handle's remembered logical-file record, then the block I/O record) with
// statistics on and off, and the merge of a handle's block with 100 logical
// files into the system's.
#include <string.h>

#include <vector>

#include <benchmark/benchmark.h>

#include "ambrox/db/db.h"
#include "ambrox/query/savedqueries.h"
#include "ambrox/storage/lfile.h"
#include "ambrox/storage/storagesystem.h"
#include "scratch_db.h"
#include "umbo/btree/btformat.h"

namespace {

// A leaf block with neighbours, as most reads find.
std::vector<TKBYTE> leafHeader() {
  std::vector<TKBYTE> blk(64, 0);
  AmbBlockHdrTag hdr{};
  hdr.ui32PrevBlkInChain = 7;
  hdr.ui32NextBlkInChain = 9;
  hdr.ui8BlkType = BLK_TYPE_BT_LEAF;
  memcpy(blk.data(), &hdr, sizeof(hdr));
  return blk;
}

// Arg 1: statistics on (the handle has a database record), 0: off.
void BM_BlockReadLookup(benchmark::State &state) {
  ScratchDb db("statsbench", AMBX_DATA_COLLECTION, {});
  if (!db.ok()) {
    state.SkipWithError("scratch database");
    return;
  }
  F_Db *pDb = db.db();
  AMBX_STATS stats{};
  AMBX_DB_STATS *pDbStats = nullptr;
  if (state.range(0)) {
    (void)ambStatGetDbByName(&stats, "bench", 0, &pDbStats, nullptr, nullptr);
  }
  AMBX_DB_STATS *pSaved = pDb->m_pDbStats;
  pDb->m_pDbStats = pDbStats;
  LFILE lfile{};
  lfile.uiLfNum = AMBX_DATA_COLLECTION;
  lfile.eLfType = AMB_LF_COLLECTION;
  const std::vector<TKBYTE> blk = leafHeader();
  for (auto _ : state) {
    AMBX_BLOCKIO_STATS *pIO = nullptr;
    if (pDb->m_pDbStats) {
      pIO = ambGetBlockIOStatPtr(pDb->m_pDbStats, pDb->getLFileStatPtr(&lfile), blk.data());
      pIO->ui64BlockReads++;
    }
    benchmark::DoNotOptimize(pIO);
  }
  pDb->m_pDbStats = pSaved;
  pDb->m_pLFileStats = nullptr;
  ambStatReset(&stats, true);
}
BENCHMARK(BM_BlockReadLookup)->Arg(0)->Arg(1);

// A handle's block with one database and 100 logical files merged into the
// system's block, which holds them already after the first merge.
void BM_StatUpdate100LFiles(benchmark::State &state) {
  IF_DbSystem *pSys = nullptr;
  if (AmbAllocDbSystem(&pSys) != TK_OK || pSys->startStats() != TK_OK) {
    state.SkipWithError("engine");
    return;
  }
  AMBX_STATS handle{};
  handle.bCollectingStats = 1;
  AMBX_DB_STATS *pDbStats = nullptr;
  (void)ambStatGetDbByName(&handle, "bench", 0, &pDbStats, nullptr, nullptr);
  for (TKUINT64 ui = 0; ui < 100; ui++) {
    AMBX_LFILE_STATS *pLf = nullptr;
    (void)ambStatGetLFile(pDbStats, ui, 1 + ui % 2, 0, &pLf, nullptr, nullptr);
  }
  for (auto _ : state) {
    handle.ui64StartTime = f_timeGetSeconds(nullptr);
    pDbStats = &handle.pDbStats[0];
    pDbStats->bHaveStats = 1;
    pDbStats->ui64ReadTransactions++;
    for (TKUINT ui = 0; ui < pDbStats->uiNumLFileStats; ui++) {
      pDbStats->pLFileStats[ui].bHaveStats = 1;
      pDbStats->pLFileStats[ui].LeafBlockStats.ui64BlockReads++;
    }
    if (ambStatUpdate(&handle) != TK_OK) {
      state.SkipWithError("merge");
      break;
    }
  }
  handle.bCollectingStats = 0;
  ambStatReset(&handle, true);
  (void)pSys->stopStats();
  pSys->Release();
}
BENCHMARK(BM_StatUpdate100LFiles);

} // namespace
