// Helpers of the synchronisation, thread, timer and work-item tests, which
// link kstl's internal library.
#pragma once

#include "kstl_internal.h"
#include "orvik_testhooks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

namespace synctest {

// A new IKstl straight from the factory; the module need not be started.
inline IKstl *NewKstl() {
  void *out = nullptr;
  KSSTATUS st =
      KstlFactoryCreateInstance(reinterpret_cast<ORVIK_IClassFactory *>(&IKstlClassFactory),
                                nullptr, &IID_ITolvarKstl_1, &out);
  EXPECT_EQ(st, 0u);
  return static_cast<IKstl *>(out);
}

// A fixture with a fresh IKstl for each test: k_ and its table v_. A suite
// that checks what its test left behind does so in its own TearDown, then
// calls this one, which releases the instance.
class KstlTest : public ::testing::Test {
protected:
  void SetUp() override {
    k_ = NewKstl();
    ASSERT_NE(k_, nullptr);
    v_ = k_->lpVtbl;
  }
  void TearDown() override { v_->Release(k_); }

  IKstl *k_ = nullptr;
  const IKstlVtbl *v_ = nullptr;
};

// Runs the module's first-call start-up: timer thread and work-item threads.
inline void StartModule() {
  void *out = nullptr;
  ASSERT_EQ(DllGetClassObject(&CLSID_TolvarKstl, &IID_IClassFactory, &out), 0u);
}

inline UINT32 Counter(const UINT32 &c) {
  return __atomic_load_n(&c, __ATOMIC_RELAXED);
}

inline INT64 NowMicros() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<INT64>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

// Polls `done` every millisecond for up to `ms` milliseconds of the clock: a
// limit that only catches a hang, however slow or loaded the machine.
template <class Pred> bool WaitUntil(Pred done, int ms = 120000) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) {
      return done();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// How many words equal to `word` liborvik's status ring holds.
inline size_t RingCount(KSSTATUS word) {
  static std::vector<OrvikTestStatusRecord> records(ORVIK_TEST_STATUS_RING_SIZE);
  size_t n = OrvikTestSnapshotStatusRing(records.data(), records.size());
  size_t count = 0;
  for (size_t i = 0; i < n; ++i) {
    count += records[i].word == word ? 1 : 0;
  }
  return count;
}

} // namespace synctest
