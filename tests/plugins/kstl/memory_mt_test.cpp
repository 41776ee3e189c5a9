// Tracked memory from many threads at once through two instances.
#include "plugin_instance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using kstltest::Counters;
using kstltest::NewInstance;
using kstltest::ReadCounters;

// Drives tracked allocation and free from several threads, first with mixed traffic on two
// instances and then with four threads competing to free one block. Counters are read while no
// worker runs, so comparing them shows whether concurrent calls lost or doubled an update. Workers
// report through atomics, which the main thread judges after joining them. In the mixed test the
// in-use figures must return to their start while the totals must have grown.
TEST(TrackedMemoryThreads, EightThreadsTwoInstances) {
  IKstl *instances[2] = {NewInstance("MEMMT-A"), NewInstance("MEMMT-B")};
  const char *names[2] = {"MEMMT-A", "MEMMT-B"};
  ASSERT_NE(instances[0], nullptr);
  ASSERT_NE(instances[1], nullptr);
  const Counters before[2] = {ReadCounters(instances[0], names[0]),
                                 ReadCounters(instances[1], names[1])};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      IKstl *k = instances[t % 2];
      std::vector<void *> held;
      for (int i = 0; i < 2000; ++i) {
        // Sizes run from 1 to 300. With t = 1 and i = 10, (370 + 11) % 300 is 81, so 82 bytes are
        // asked for, and (10 + 1) % 3 is 2, which picks the paged pool.
        const uint32_t size = 1 + static_cast<uint32_t>((i * 37 + t * 11) % 300);
        void *p = (i + t) % 3 == 0 ? k->lpVtbl->KsoAllocNonPagedMemory(k, size)
                                   : k->lpVtbl->KsoAllocPagedMemory(k, size);
        if (p == nullptr) {
          failures.fetch_add(1);
          continue;
        }
        std::memset(p, t, size);
        held.push_back(p);
        // The seventeenth block pushes out the oldest, so frees overlap with other threads'
        // allocations and at most 16 blocks remain for the final loop.
        if (held.size() > 16) {
          if (k->lpVtbl->KsoFreeMemory(k, held.front()) != 0) {
            failures.fetch_add(1);
          }
          held.erase(held.begin());
        }
        if (i % 97 == 0) {
          // A stale or foreign free racing the others is refused.
          int onStack = 0;
          if (k->lpVtbl->KsoFreeMemory(k, &onStack) != 0xC7F11001u) {
            failures.fetch_add(1);
          }
        }
      }
      for (void *p : held) {
        if (k->lpVtbl->KsoFreeMemory(k, p) != 0) {
          failures.fetch_add(1);
        }
      }
    });
  }
  for (std::thread &thread : threads) {
    thread.join();
  }
  EXPECT_EQ(failures.load(), 0);
  for (int i = 0; i < 2; ++i) {
    const Counters after = ReadCounters(instances[i], names[i]);
    EXPECT_EQ(after.pagedInUse, before[i].pagedInUse);
    EXPECT_EQ(after.nonPagedInUse, before[i].nonPagedInUse);
    EXPECT_GT(after.pagedTotal, before[i].pagedTotal);
    EXPECT_GT(after.nonPagedTotal, before[i].nonPagedTotal);
  }
}

TEST(TrackedMemoryThreads, RacingDoubleFreesFreeOnce) {
  IKstl *k = NewInstance("MEMMT-RACE");
  ASSERT_NE(k, nullptr);
  for (int round = 0; round < 200; ++round) {
    void *block = k->lpVtbl->KsoAllocPagedMemory(k, 32);
    ASSERT_NE(block, nullptr);
    std::atomic<int> freed{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        KSSTATUS status = k->lpVtbl->KsoFreeMemory(k, block);
        (status == 0 ? freed : refused).fetch_add(1);
      });
    }
    for (std::thread &thread : threads) {
      thread.join();
    }
    // If finding the block and removing it were not one atomic step, two threads could both get
    // status 0.
    ASSERT_EQ(freed.load(), 1);
    ASSERT_EQ(refused.load(), 3);
  }
  // A winning free subtracted twice, or not at all, would leave this off zero after 200 rounds of
  // 32 bytes.
  EXPECT_EQ(ReadCounters(k, "MEMMT-RACE").pagedInUse, 0u);
}

} // namespace
