// SmartPtr across threads: many threads copy and drop references to one
// object; it is deleted exactly once, after the last drop, and every write a
// thread made to it happens before the deletion (TSan checks the ordering).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "smartptr.h"

namespace {

class Shared : public ObjRef {
public:
  explicit Shared(std::atomic<int> *pDeletes) : m_pDeletes(pDeletes) {}
  ~Shared() override {
    // Reads what the other threads wrote: a data race here if the final drop
    // did not order their writes before the deletion.
    long sum = 0;
    for (int value : m_plainWrites) {
      sum += value;
    }
    m_sum.store(sum, std::memory_order_relaxed);
    m_pDeletes->fetch_add(1);
  }
  // Plain writes, one slot per thread, ordered before the deletion only by
  // the reference count.
  void touch(int thread, int value) { m_plainWrites[thread] = value; }

  static constexpr int kSlots = 16;
  int m_plainWrites[kSlots] = {};
  std::atomic<long> m_sum{0};

private:
  std::atomic<int> *m_pDeletes;
};

TEST(SmartPtrThreads, ManyThreadsCopyAndDrop) {
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> deletes{0};
    std::vector<std::thread> threads;
    {
      SmartPtr<Shared> origin(new Shared(&deletes));
      for (int t = 0; t < Shared::kSlots; ++t) {
        SmartPtr<Shared> mine(origin);
        threads.emplace_back([mine, t] {
          for (int i = 0; i < 200; ++i) {
            SmartPtr<Shared> copy(mine);
            SmartPtr<Shared> other;
            other = copy;
            other->touch(t, i);
          }
        });
      }
    } // the main thread's references are gone; the threads hold the last ones
    for (std::thread &thread : threads) {
      thread.join();
    }
    EXPECT_EQ(deletes.load(), 1);
  }
}

} // namespace
