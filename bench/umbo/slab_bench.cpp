// Cell allocation from a fixed allocator against the C library's malloc,
// and the cost of defragmenting a sparse allocator.
#include "umbo/umbo.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <vector>

namespace {

// Every cell may move. A cell holds its index in the owner's table in its
// first word, so a move is one store.
class TableRelocator : public IF_Relocator {
public:
  void relocate(void *, void *pvNew) override {
    (*m_pCells)[*static_cast<size_t *>(pvNew)] = pvNew;
  }
  bool canRelocate(void *) override { return true; }
  std::vector<void *> *m_pCells = nullptr;
};

struct Allocators {
  Allocators(TKUINT uiCellSize, IF_Relocator *pRelocator, TKUINT uiPreallocSlabs = 0) {
    AmbAllocSlabManager(&pMgr);
    pMgr->setup(uiPreallocSlabs * AMB_SLAB_SIZE);
    AmbAllocFixedAllocator(&pFixed);
    pFixed->setup(false, pMgr, pRelocator, uiCellSize, &usage, nullptr);
  }
  ~Allocators() {
    pFixed->Release();
    pMgr->Release();
  }
  IF_SlabManager *pMgr = nullptr;
  IF_FixedAlloc *pFixed = nullptr;
  AMB_SLAB_USAGE usage = {};
};

// A working set of cells, one freed and one allocated per iteration.
void BM_FixedAllocCycle(benchmark::State &state) {
  Allocators a(static_cast<TKUINT>(state.range(0)), nullptr);
  std::vector<void *> cells(4096);
  for (void *&pv : cells) {
    pv = a.pFixed->allocCell(nullptr, nullptr, 0);
  }
  size_t i = 0;
  for (auto _ : state) {
    a.pFixed->freeCell(cells[i]);
    cells[i] = a.pFixed->allocCell(nullptr, nullptr, 0);
    benchmark::DoNotOptimize(cells[i]);
    i = (i * 7 + 1) & 4095;
  }
  for (void *pv : cells) {
    a.pFixed->freeCell(pv);
  }
}
BENCHMARK(BM_FixedAllocCycle)->Arg(64)->Arg(384);

void BM_MallocCycle(benchmark::State &state) {
  size_t uiSize = static_cast<size_t>(state.range(0));
  std::vector<void *> cells(4096);
  for (void *&pv : cells) {
    pv = malloc(uiSize);
  }
  size_t i = 0;
  for (auto _ : state) {
    free(cells[i]);
    cells[i] = malloc(uiSize);
    benchmark::DoNotOptimize(cells[i]);
    i = (i * 7 + 1) & 4095;
  }
  for (void *pv : cells) {
    free(pv);
  }
}
BENCHMARK(BM_MallocCycle)->Arg(64)->Arg(384);

// 20000 cells of 384 bytes with every eighth left live, defragmented; only
// the defragmentation is timed. The slabs are preallocated, so that emptied
// slabs go to the free list and the C library's own trimming stays out of
// the figure.
void BM_DefragmentSparse(benchmark::State &state) {
  TableRelocator reloc;
  std::vector<void *> cells(20000);
  reloc.m_pCells = &cells;
  for (auto _ : state) {
    Allocators a(384, &reloc, 128);
    for (size_t i = 0; i < cells.size(); ++i) {
      cells[i] = a.pFixed->allocCell(nullptr, &i, sizeof(i));
    }
    for (size_t i = 0; i < cells.size(); ++i) {
      if (i % 8) {
        a.pFixed->freeCell(cells[i]);
        cells[i] = nullptr;
      }
    }
    auto start = std::chrono::steady_clock::now();
    a.pFixed->defragmentMemory();
    auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    for (void *pv : cells) {
      a.pFixed->freeCell(pv);
    }
  }
}
BENCHMARK(BM_DefragmentSparse)->UseManualTime();

} // namespace
