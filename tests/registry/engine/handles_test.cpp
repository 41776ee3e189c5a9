// Handle numbers: above 2^32, rising, never a root value, and never ahead
// of the boot clock.
#include "engine_test_util.h"
#include "registry_db_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>

using namespace regtest;

namespace {

// Opens and closes keys and compares the numbers behind the returned handles. One fixture leaves
// the engine's clock alone; the other puts a counter in its place that the test moves by hand, so
// waits and restarts give exact numbers. That second fixture needs a process whose handle counter
// still stands at 2^32, since the counter outlives each test's database.
constexpr unsigned long kTwo32 = 1ul << 32;

class Handles : public EngineTest {};

TEST_F(Handles, RiseAboveTwoToThe32AndNeverRepeat) {
  std::set<unsigned long> seen;
  unsigned long last = 0;
  for (int i = 0; i < 20; i++) {
    HANDLE a = OpenKey(kHKLM, "Software");
    // Both handles are open at once, so the second open cannot pass by reusing a number just
    // closed.
    HANDLE b = OpenKey(kHKLM, "software");
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    for (HANDLE h : {a, b}) {
      EXPECT_GT(Num(h), kTwo32);
      EXPECT_GT(Num(h), last);
      EXPECT_FALSE(regengine::IsRootHandle(Num(h)));
      EXPECT_TRUE(seen.insert(Num(h)).second);
      last = Num(h);
    }
    EXPECT_EQ(0u, RegCloseKey(a));
    EXPECT_EQ(0u, RegCloseKey(b));
  }
  HANDLE c = CreateKey(kHKLM, "Software\\New");
  EXPECT_GT(Num(c), last);
  ClearReports();
  EXPECT_EQ(0u, RegCloseKey(c));
  EXPECT_EQ(kInvalidParameter, RegCloseKey(c));
  EXPECT_EQ(1u, CountReports(kInvalidParameter));
}

std::atomic<uint64_t> s_bootClock{1000};
uint64_t SeamClock() {
  return s_bootClock.load();
}

// The boot clock below 2^32: the counter starts at 2^32 and the first open
// waits until the clock has passed its number.
class HandlesEarlyBoot : public EngineTest {
protected:
  void SetUp() override {
    if (regengine::LastKeyHandle() != kTwo32) {
      GTEST_SKIP() << "the handle counter was raised earlier in this process";
    }
    s_bootClock = 1000;
    // Set before the base SetUp, so a clock read during the start already gives 1000.
    regengine::SetBootClockSeam(SeamClock);
    EngineTest::SetUp();
  }
  void TearDown() override {
    EngineTest::TearDown();
    regengine::SetBootClockSeam(nullptr);
  }
};

TEST_F(HandlesEarlyBoot, FirstHandleWaitsForTheClock) {
  std::future<HANDLE> first = std::async(std::launch::async, [] { return OpenKey(kHKLM, ""); });
  EXPECT_EQ(std::future_status::timeout, first.wait_for(std::chrono::milliseconds(200)));
  s_bootClock = kTwo32;
  // The first number is 2^32 + 1, so a clock at 2^32 is still one short.
  EXPECT_EQ(std::future_status::timeout, first.wait_for(std::chrono::milliseconds(100)));
  s_bootClock = kTwo32 + 1;
  ASSERT_EQ(std::future_status::ready, first.wait_for(std::chrono::seconds(10)));
  EXPECT_EQ(kTwo32 + 1, Num(first.get()));

  // A restart raises the counter to the clock, and never lowers it.
  s_bootClock = kTwo32 + 1000;
  ASSERT_EQ(0, m_db.restart());
  s_bootClock = kTwo32 + 2000;
  // The restart took the counter to 2^32 + 1000; the clock has moved on since, so this open need
  // not wait.
  EXPECT_EQ(kTwo32 + 1001, Num(OpenKey(kHKLM, "")));
  s_bootClock = kTwo32 + 5000;
  ASSERT_EQ(0, m_db.restart());
  s_bootClock = kTwo32 + 3000;
  ASSERT_EQ(0, m_db.restart());
  s_bootClock = kTwo32 + 1000000;
  EXPECT_EQ(kTwo32 + 5001, Num(OpenKey(kHKLM, "")));
}

} // namespace
