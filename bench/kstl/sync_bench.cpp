// Synchronisation and timers: the per-call costs of the locking that every
// plug-in builds on, and of scheduling a timer (one lock, one push).
#include "kstl_bench_instance.h"

#include <benchmark/benchmark.h>

namespace {

using kstlbench::Instance;

void BM_MutexAcquireRelease(benchmark::State &state) {
  IKstl *k = Instance();
  HANDLE m = nullptr;
  k->lpVtbl->KsoAllocMutex(k, 0, &m);
  for (auto _ : state) {
    k->lpVtbl->KsoAcquireMutex(k, m);
    k->lpVtbl->KsoReleaseMutex(k, m);
  }
  k->lpVtbl->KsoDestroyMutex(k, m);
}
BENCHMARK(BM_MutexAcquireRelease);

void BM_SignalThenWaitSingle(benchmark::State &state) {
  IKstl *k = Instance();
  HANDLE ev = nullptr;
  k->lpVtbl->KsoAllocEvent(k, KsoSynchronizationEvent, &ev);
  for (auto _ : state) {
    k->lpVtbl->KsoSignalEvent(k, ev, nullptr);
    benchmark::DoNotOptimize(k->lpVtbl->KsoWaitForSingleEvent(k, ev, -1));
  }
  k->lpVtbl->KsoDestroyEvent(k, ev);
}
BENCHMARK(BM_SignalThenWaitSingle);

// The second of two events is signalled: the first gets a wait entry, which
// the wait frees again.
void BM_WaitForAnyOfTwo(benchmark::State &state) {
  IKstl *k = Instance();
  HANDLE ev[2] = {};
  k->lpVtbl->KsoAllocEvent(k, KsoSynchronizationEvent, &ev[0]);
  k->lpVtbl->KsoAllocEvent(k, KsoSynchronizationEvent, &ev[1]);
  for (auto _ : state) {
    k->lpVtbl->KsoSignalEvent(k, ev[1], nullptr);
    benchmark::DoNotOptimize(k->lpVtbl->KsoWaitForMultipleEvents(k, 2, ev, FALSE, 1000000));
  }
  k->lpVtbl->KsoDestroyEvent(k, ev[0]);
  k->lpVtbl->KsoDestroyEvent(k, ev[1]);
}
BENCHMARK(BM_WaitForAnyOfTwo);

void Nothing(HANDLE, PVOID) {}

void BM_ScheduleCancelTimer(benchmark::State &state) {
  IKstl *k = Instance();
  HANDLE t = nullptr;
  k->lpVtbl->KsoAllocTimer(k, Nothing, nullptr, FALSE, &t);
  for (auto _ : state) {
    k->lpVtbl->KsoScheduleTimer(k, t, 10000000);
    benchmark::DoNotOptimize(k->lpVtbl->KsoCancelTimer(k, t));
  }
  k->lpVtbl->KsoDestroyTimer(k, t);
}
BENCHMARK(BM_ScheduleCancelTimer)->ThreadRange(1, 4);

} // namespace
