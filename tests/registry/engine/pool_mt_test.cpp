// The handle pool and the open-key table under several threads.
#include "engine_test_util.h"
#include "registry_db_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>

using namespace regtest;
using namespace regengine;

namespace {

using std::chrono::milliseconds;

// The pool and its counters belong to the process, not to a test object, so each test that borrows
// holders also returns them before it ends.
class Pool : public EngineTest {
protected:
  void SetUp() override {
    // ZzTerminationWakesWaitersWithNoHolder leaves the engine terminated for the rest of the
    // process. A repeated or shuffled run that comes after it skips here, before the base fixture
    // is set up.
    if (terminating.load()) {
      GTEST_SKIP() << "the engine was terminated earlier in this process";
    }
    EngineTest::SetUp();
  }

  // Borrows every holder the pool can have.
  std::vector<DbObjHolder *> BorrowAll() {
    std::vector<DbObjHolder *> holders;
    // Expects a pool with nothing lent out: a borrow beyond maxDbObjs waits, so with one holder
    // already gone the last call of this loop would block the test.
    for (int i = 0; i < maxDbObjs; i++) {
      DbObjHolder *p = ObtainAvailableDbObjHolder();
      EXPECT_NE(nullptr, p);
      holders.push_back(p);
    }
    EXPECT_EQ(maxDbObjs, GetPoolCounts().total);
    EXPECT_EQ(0, GetPoolCounts().available);
    return holders;
  }

  // Polls about once a millisecond, 5000 times, so it gives up after roughly five seconds. The
  // count must match exactly: n is the total number of waiters, not the number added since the
  // last call. Starting a std::async task does not mean that its thread already waits, which is
  // why the tests call this before they go on.
  static bool WaitForWaiters(int n) {
    for (int i = 0; i < 5000; i++) {
      if (GetPoolCounts().waiters == n) {
        return true;
      }
      std::this_thread::sleep_for(milliseconds(1));
    }
    return false;
  }
};

TEST_F(Pool, TheEleventhWaitsAndGetsTheFirstReturnedHolder) {
  std::vector<DbObjHolder *> holders = BorrowAll();
  std::future<DbObjHolder *> eleventh =
      std::async(std::launch::async, [] { return ObtainAvailableDbObjHolder(); });
  // The twelfth borrow starts only once the eleventh is known to be waiting. That fixes their
  // order in the queue, which the checks below depend on.
  ASSERT_TRUE(WaitForWaiters(1));
  std::future<DbObjHolder *> twelfth =
      std::async(std::launch::async, [] { return ObtainAvailableDbObjHolder(); });
  ASSERT_TRUE(WaitForWaiters(2));
  EXPECT_EQ(std::future_status::timeout, eleventh.wait_for(milliseconds(50)));

  // Neither the first nor the last holder borrowed, so the equality below shows that the waiter
  // got this very object and not one picked by position.
  DbObjHolder *pFirstBack = holders[3];
  MakeAvailDbObjHolder(pFirstBack);
  EXPECT_EQ(pFirstBack, eleventh.get());
  EXPECT_EQ(std::future_status::timeout, twelfth.wait_for(milliseconds(50)));
  DbObjHolder *pSecondBack = holders[7];
  MakeAvailDbObjHolder(pSecondBack);
  EXPECT_EQ(pSecondBack, twelfth.get());
  EXPECT_EQ(0, GetPoolCounts().available) << "handed over, never idle";
  // The list still names every holder, including the two that passed to the waiting threads, so
  // one return for each pointer empties the loan completely.
  for (DbObjHolder *p : holders) {
    MakeAvailDbObjHolder(p);
  }
  EXPECT_EQ(maxDbObjs, GetPoolCounts().available);
  EXPECT_EQ(0, numAvailableDbObjHolderWaiterObjects.load());
}

TEST_F(Pool, OperationsWaitForAHolderAndRunWhenOneComesBack) {
  std::vector<DbObjHolder *> holders = BorrowAll();
  std::future<HANDLE> open =
      std::async(std::launch::async, [] { return regtest::OpenKey(kHKLM, "Software"); });
  ASSERT_TRUE(WaitForWaiters(1));
  MakeAvailDbObjHolder(holders.back());
  // This holder now belongs to the opening thread, whose operation borrows it and gives it back.
  // Leaving it in the list would return it a second time in the loop below.
  holders.pop_back();
  EXPECT_NE(nullptr, open.get());
  for (DbObjHolder *p : holders) {
    MakeAvailDbObjHolder(p);
  }
}

TEST_F(Pool, FreeWaitsForTheLentHolder) {
  DbObjHolder *p = ObtainAvailableDbObjHolder();
  ASSERT_NE(nullptr, p);
  std::future<void> freed = std::async(std::launch::async, [] { FreeDbObjHolders(); });
  EXPECT_EQ(std::future_status::timeout, freed.wait_for(milliseconds(1500)));
  // The stop has already disposed of whatever was idle; the one object left is the lent holder it
  // waits for.
  EXPECT_EQ(1, numDbObjHolderObjects.load());
  // No borrow while the stop runs.
  EXPECT_EQ(nullptr, ObtainAvailableDbObjHolder());
  MakeAvailDbObjHolder(p);
  ASSERT_EQ(std::future_status::ready, freed.wait_for(milliseconds(5000)));
  EXPECT_EQ(0, numDbObjHolderObjects.load());
  EXPECT_EQ(0, GetPoolCounts().total);
  // With the pool gone an operation does not wait for a holder but fails at once with a status.
  HANDLE h = nullptr;
  EXPECT_EQ(kInsufficientResources, RegOpenKeyExA(kHKLM, "", 0, 0, &h));
}

TEST_F(Pool, OpenKeyStaysValidWhileAReferenceIsHeld) {
  // Counted relative to a baseline, so keys that are already open do not disturb the checks.
  const int baseline = numOpenKeyObjects.load();
  HANDLE h = regtest::OpenKey(kHKLM, "Software\\Tolvar");
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(baseline + 1, numOpenKeyObjects.load());
  // The lookup returns a heap object that owns one reference to the key. The caller must delete
  // it, and the key object lives until the last such reference goes.
  SmartOpenKey *pHeld = GetOpenKeyFromHandle(Num(h));
  ASSERT_NE(nullptr, pHeld);
  std::thread closer([h] { EXPECT_EQ(0u, RegCloseKey(h)); });
  closer.join();
  // The closed handle is gone from the table, its key lives on.
  EXPECT_EQ(nullptr, GetOpenKeyFromHandle(Num(h)));
  EXPECT_EQ(baseline + 1, numOpenKeyObjects.load());
  // Three parts for the two names opened, because the root key is the first part of the path.
  ASSERT_EQ(3u, (*pHeld)->m_keyPath.size());
  EXPECT_STREQ("Tolvar", (*pHeld)->m_keyPath[2]);
  int len = 0;
  EXPECT_EQ(kInvalidParameter, RegEnumKeyExA(h, 0, nullptr, &len, nullptr));
  delete pHeld;
  EXPECT_EQ(baseline, numOpenKeyObjects.load());
}

TEST_F(Pool, CloseDuringOperationsOnTheSameHandle) {
  const int baseline = numOpenKeyObjects.load();
  for (int round = 0; round < 20; round++) {
    HANDLE h = regtest::OpenKey(kHKLM, "Software");
    ASSERT_NE(nullptr, h);
    std::atomic<bool> go{false};
    std::thread user([&] {
      // Holds the enumerations back until the main thread is about to close the handle, so that
      // the two overlap.
      while (!go.load()) {
      }
      for (int i = 0; i < 5; i++) {
        int len = 0;
        KSSTATUS st = RegEnumKeyExA(h, 0, nullptr, &len, nullptr);
        // An enumeration that looked up the handle before the close finishes normally, and one
        // that comes later finds no such handle. No third outcome is allowed.
        EXPECT_TRUE(st == 0 || st == kInvalidParameter) << std::hex << st;
      }
    });
    go = true;
    EXPECT_EQ(0u, RegCloseKey(h));
    user.join();
  }
  EXPECT_EQ(baseline, numOpenKeyObjects.load());
}

// Termination cannot be undone within the process, so this test stands last in its suite; gtest by
// default runs the tests of a suite in the order they are defined.
TEST_F(Pool, ZzTerminationWakesWaitersWithNoHolder) {
  std::vector<DbObjHolder *> holders = BorrowAll();
  std::future<DbObjHolder *> waiter =
      std::async(std::launch::async, [] { return ObtainAvailableDbObjHolder(); });
  std::future<KSSTATUS> op = std::async(std::launch::async, [] {
    HANDLE h = nullptr;
    return RegOpenKeyExA(kHKLM, "Software", 0, 0, &h);
  });
  // One waiter is the bare borrow, the other the borrow inside RegOpenKeyExA.
  ASSERT_TRUE(WaitForWaiters(2));
  ClearReports();
  BeginEngineTermination();
  EXPECT_EQ(nullptr, waiter.get());
  EXPECT_EQ(kInsufficientResources, op.get());
  // Both waiters came back empty, yet only the operation reports it; the bare borrow just returns
  // null.
  EXPECT_EQ(1u, CountReports(kInsufficientResources));
  for (DbObjHolder *p : holders) {
    MakeAvailDbObjHolder(p);
  }
  EXPECT_EQ(0, numDbObjHolderObjects.load()) << "returned holders are closed";
  EXPECT_EQ(0, numAvailableDbObjHolderWaiterObjects.load());
}

// Many threads creating, opening, enumerating and closing in one subtree.
TEST(OpenKeyTable, SixteenThreadsLoseNoKeyAndShareNoHandle) {
  if (terminating.load()) {
    GTEST_SKIP() << "the engine was terminated earlier in this process";
  }
  RegistryDb db;
  ASSERT_EQ(0, db.create(kBasicRegistry));
  ASSERT_EQ(0, db.start());
  // The operations run in cycles of four: create, open, enumerate, close. The default of 200 gives
  // each thread 50 cycles and 100 handles, 1600 handles in all.
  const int opsPerThread = static_cast<int>(TestFlag("reg-thread-ops", 200));
  constexpr int kThreads = 16;
  const int baseline = numOpenKeyObjects.load();
  std::mutex mutex;
  std::vector<unsigned long> handles;
  std::vector<std::string> created;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      std::vector<unsigned long> mine;
      std::vector<std::string> names;
      HANDLE self = nullptr;
      for (int i = 0; i < opsPerThread; i++) {
        switch (i % 4) {
        case 0: {
          std::string name = "Stress\\T" + std::to_string(t) + "\\K" + std::to_string(i);
          UINT32 disp = 0;
          HANDLE h = CreateKey(kHKLM, name.c_str(), &disp);
          EXPECT_NE(nullptr, h) << name;
          // The thread and step numbers make each name unique, so every create must report a new
          // key.
          EXPECT_EQ(1u, disp) << name;
          if (h) {
            mine.push_back(Num(h));
            names.push_back(name);
            EXPECT_EQ(0u, RegCloseKey(h));
          }
          break;
        }
        case 1:
          self = regtest::OpenKey(kHKLM, ("Stress\\T" + std::to_string(t)).c_str());
          EXPECT_NE(nullptr, self);
          if (self) {
            mine.push_back(Num(self));
          }
          break;
        case 2:
          if (self) {
            // Only this thread creates keys below its own T key, so the count is exact: at i = 2
            // there is K0, and 2 / 4 + 1 = 1; at i = 6 there are K0 and K4, and 6 / 4 + 1 = 2.
            EXPECT_EQ(static_cast<size_t>(i / 4 + 1), SubkeyNames(self).size());
          }
          break;
        case 3:
          if (self) {
            EXPECT_EQ(0u, RegCloseKey(self));
            self = nullptr;
          }
          break;
        }
      }
      // Reached with an open handle when the operation count leaves a remainder of 2 or 3 by four,
      // as with 202, where the last step is an open.
      if (self) {
        EXPECT_EQ(0u, RegCloseKey(self));
      }
      // Results are gathered per thread and merged once, so this lock does not serialize the
      // engine calls under test.
      std::lock_guard<std::mutex> lock(mutex);
      handles.insert(handles.end(), mine.begin(), mine.end());
      created.insert(created.end(), names.begin(), names.end());
    });
  }
  for (std::thread &t : threads) {
    t.join();
  }
  // The list holds closed handles too, so this also demands that a number is not reused after its
  // close.
  EXPECT_EQ(handles.size(), std::set<unsigned long>(handles.begin(), handles.end()).size())
      << "a handle number was handed out twice";
  for (const std::string &name : created) {
    HANDLE h = regtest::OpenKey(kHKLM, name.c_str());
    EXPECT_NE(nullptr, h) << name << " was lost";
    RegCloseKey(h);
  }
  EXPECT_EQ(baseline, numOpenKeyObjects.load());
  db.stop();
}

} // namespace
