// Tracked memory and code-page conversion: the per-call costs that every
// plug-in pays (block header, index of live blocks, one descriptor per call).
#include "kstl_bench_instance.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

namespace {

using kstlbench::Instance;

// Times a paged allocation and its free through the IKstl function table, next to plain malloc and
// free with the same sizes and thread counts as the baseline. The other two benchmarks convert one
// key name in each direction.
void BM_AllocFreePaged(benchmark::State &state) {
  IKstl *k = Instance();
  const auto size = static_cast<UINT32>(state.range(0));
  for (auto _ : state) {
    void *p = k->lpVtbl->KsoAllocPagedMemory(k, size);
    benchmark::DoNotOptimize(p);
    k->lpVtbl->KsoFreeMemory(k, p);
  }
}
BENCHMARK(BM_AllocFreePaged)->Arg(16)->Arg(256)->Arg(4096)->ThreadRange(1, 8);

void BM_MallocFree(benchmark::State &state) {
  const auto size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void *p = std::malloc(size);
    // Makes the pointer count as used, so the compiler cannot drop the malloc and free pair.
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
}
BENCHMARK(BM_MallocFree)->Arg(16)->Arg(256)->Arg(4096)->ThreadRange(1, 8);

void BM_KeyNameToOem(benchmark::State &state) {
  IKstl *k = Instance();
  std::u16string name = u"Software\\Tolvar\\Client\\Parameters\\TcpWindowSize";
  char out[512];
  for (auto _ : state) {
    // Set again in each round, because the call gets its address and may change it.
    UINT32 count = sizeof out;
    k->lpVtbl->KsoWideCharToMultiByte(k, 2, name.data(), -1, out, &count);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_KeyNameToOem);

void BM_KeyNameFromOem(benchmark::State &state) {
  IKstl *k = Instance();
  char name[] = "Software\\Tolvar\\Client\\Parameters\\TcpWindowSize";
  char16_t out[128];
  for (auto _ : state) {
    // The room in 16-bit characters, not bytes: sizeof out would be 256.
    UINT32 count = 128;
    k->lpVtbl->KsoMultiByteToWideChar(k, 2, name, -1, out, &count);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_KeyNameFromOem);

} // namespace
