// The status builder and its in-memory record.
//
// Every deliverable but the daemon calls `KsStatusBuild_log` from here; the
// daemon's own builder calls `corvane_master_log`. Both return the word they
// were asked to build and record it in a bounded ring that tests read. Words
// are recorded whatever their severity: callers build words on success paths
// too, and one severity-0 word exists.
#include "orvik_internal.h"
#include "orvik_testhooks.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

extern "C" {
ORVIK_EXPORT INT32 corvane_master_debug = 0;
ORVIK_EXPORT UINT8 corvane_master_debug_log_packets = 0;
}

namespace {

pthread_mutex_t g_ringMutex = PTHREAD_MUTEX_INITIALIZER;
OrvikTestStatusRecord g_ring[ORVIK_TEST_STATUS_RING_SIZE];
size_t g_ringNext = 0;  // next slot to write
size_t g_ringCount = 0; // records held, at most the ring size

void LockRing() {
  pthread_mutex_lock(&g_ringMutex);
}
void UnlockRing() {
  pthread_mutex_unlock(&g_ringMutex);
}

// The ring's lock must not be copied held into a forked child, so a fork
// waits for it. The handlers are registered on first use (nothing happens at
// library load). The state holds 0 (none), the pid of the process whose
// thread is registering, or -1 (done): a child forked in the middle of a
// registration sees its parent's pid, knows that no thread of its own is
// registering, and registers itself.
std::atomic<pid_t> g_forkState{0};

void ForkChild() {
  g_forkState.store(-1, std::memory_order_release);
  UnlockRing();
}

void EnsureForkHandlers() {
  for (;;) {
    pid_t state = g_forkState.load(std::memory_order_acquire);
    if (state == -1) {
      return;
    }
    pid_t self = getpid();
    if (state == self) {
      sched_yield(); // another thread of this process is registering
      continue;
    }
    if (g_forkState.compare_exchange_strong(state, self, std::memory_order_acq_rel)) {
      // Registration fails only without memory; the ring still works, only
      // a fork during a build may then leave the child a held lock.
      pthread_atfork(LockRing, UnlockRing, ForkChild);
      pid_t expected = self;
      g_forkState.compare_exchange_strong(expected, -1, std::memory_order_acq_rel);
      return;
    }
  }
}

void CopyText(char *dst, size_t size, const char *src) {
  if (src == nullptr) {
    dst[0] = '\0';
    return;
  }
  size_t n = strnlen(src, size - 1);
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

bool EchoWanted() {
  // Read once: the switch is set before the process starts.
  static const bool wanted = std::getenv("ORVIK_STATUS_TRACE") != nullptr;
  return wanted;
}

} // namespace

namespace orvik {

KSSTATUS BuildStatus(int s, int f, int e, const char *file, int line, const char *function) {
  KSSTATUS word =
      static_cast<UINT32>(s) << 30 | static_cast<UINT32>(f) << 16 | static_cast<UINT32>(e);
  EnsureForkHandlers();

  OrvikTestStatusRecord rec;
  rec.severity = s;
  rec.facility = f;
  rec.code = e;
  rec.line = line;
  rec.word = word;
  rec.thread = static_cast<UINT64>(gettid());
  CopyText(rec.file, sizeof rec.file, file);
  CopyText(rec.function, sizeof rec.function, function);

  LockRing();
  g_ring[g_ringNext] = rec;
  g_ringNext = (g_ringNext + 1) % ORVIK_TEST_STATUS_RING_SIZE;
  if (g_ringCount < ORVIK_TEST_STATUS_RING_SIZE) {
    ++g_ringCount;
  }
  UnlockRing();

  if (EchoWanted()) {
    std::fprintf(stderr, "orvik: status %#010x (%d, %d, %#x) %s:%d %s tid %llu\n", word, s, f, e,
                 rec.file, line, rec.function, static_cast<unsigned long long>(rec.thread));
  }
  return word;
}

} // namespace orvik

extern "C" {

ORVIK_EXPORT KSSTATUS KsStatusBuild_log(int s, int f, int e, const char *F, int L, const char *fc) {
  return orvik::BuildStatus(s, f, e, F, L, fc);
}

ORVIK_EXPORT KSSTATUS corvane_master_log(int s, int f, int e, const char *F, int L,
                                         const char *fc) {
  return orvik::BuildStatus(s, f, e, F, L, fc);
}

} // extern "C"

namespace orvik {

size_t SnapshotRing(OrvikTestStatusRecord *out, size_t max) {
  if (out == nullptr) {
    return 0;
  }
  LockRing();
  size_t n = g_ringCount < max ? g_ringCount : max;
  // Oldest first: the oldest record sits `g_ringCount` slots behind the next.
  size_t start =
      (g_ringNext + ORVIK_TEST_STATUS_RING_SIZE - g_ringCount) % ORVIK_TEST_STATUS_RING_SIZE;
  for (size_t i = 0; i < n; ++i) {
    out[i] = g_ring[(start + i) % ORVIK_TEST_STATUS_RING_SIZE];
  }
  UnlockRing();
  return n;
}

void ClearRing() {
  LockRing();
  g_ringNext = 0;
  g_ringCount = 0;
  UnlockRing();
}

void WithRingLocked(void (*fn)(void *), void *context) {
  EnsureForkHandlers();
  LockRing();
  if (fn != nullptr) {
    fn(context);
  }
  UnlockRing();
}

} // namespace orvik
