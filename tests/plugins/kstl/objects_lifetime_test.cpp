// The end of records and pools: delete, deallocate, dereference, deferred
// deletion, permanent blocks and the release of a pool; and lookups that
// wait for a record to be ready.
#include "kso_sync.h"
#include "objects_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

using omtest::AsHandle;
using omtest::CountOf;
using omtest::HandleOf;
using omtest::KeyEquals;
using omtest::Rec;
using omtest::SetKey;
using omtest::Stats;
using omtest::StatsOf;
using omtest::Within;

// Follows records and pools to their end and checks who deletes them, when and on which thread. A
// record goes when DeleteObject has marked it and its last reference is dropped; a count of 0
// alone leaves it in the pool, where it can still be found. Releasing a pool deletes what nobody
// holds, and the pool itself lasts until the held records are gone. The pool's routines report
// into the current test's Seen through a global pointer, and the fixture compares memory charges
// before and after. The last tests hold a creator at a seam to examine lookups of a record that is
// not ready.
constexpr KSSTATUS kBadHandle = 0xC7FA0003;
constexpr KSSTATUS kNotFound = 0xC7FA000B;
constexpr KSSTATUS kPoolEnded = 0xC7FA1004;

// What the pool's routines saw.
struct Seen {
  std::mutex lock;
  std::vector<std::thread::id> deleteThreads;
  std::vector<PVOID> deleted;
  std::vector<PVOID> deallocated;
  // Number of OnDelete calls in progress; a call that finds it above 0 on entry counts as an
  // overlap.
  std::atomic<int> running{0};
  std::atomic<int> overlaps{0};
  // Routines that ran on a thread marked as a caller's (thread ids alone
  // cannot tell: a joined caller's id may be given to the deletion thread).
  std::atomic<int> onCallerThread{0};
  // Set before the deletions start; it stretches OnDelete so that routines running side by side
  // would be caught.
  int delayMs = 0;
};
// The routines receive only the record, so they find the test's Seen through this pointer.
Seen *g_seen = nullptr;
thread_local bool t_isCaller = false;

// The entry check and the sleep come before the lock is taken. If the lock covered them, it would
// itself keep the calls apart and no overlap could be seen.
void OnDelete(PVOID user) {
  if (g_seen->running.fetch_add(1) != 0) {
    g_seen->overlaps.fetch_add(1);
  }
  if (g_seen->delayMs > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(g_seen->delayMs));
  }
  {
    std::lock_guard<std::mutex> guard(g_seen->lock);
    g_seen->deleteThreads.push_back(std::this_thread::get_id());
    g_seen->deleted.push_back(user);
  }
  if (t_isCaller) {
    g_seen->onCallerThread.fetch_add(1);
  }
  g_seen->running.fetch_sub(1);
}

void OnDeallocate(PVOID user) {
  std::lock_guard<std::mutex> guard(g_seen->lock);
  g_seen->deallocated.push_back(user);
}

size_t DeletedCount() {
  std::lock_guard<std::mutex> guard(g_seen->lock);
  return g_seen->deleted.size();
}

class LifetimeTest : public ::testing::Test {
protected:
  void SetUp() override {
    omtest::StartModule();
    // Read before a pool exists, so the comparison in TearDown covers the pool as well as its
    // records.
    before_ = omtest::ReadCharges();
    g_seen = &seen_;
  }
  void TearDown() override {
    // Tests that release the pool themselves set om_ to null first, which prevents a second
    // Release here.
    if (om_ != nullptr) {
      EXPECT_EQ(om_->lpVtbl->Release(om_), 0u);
    }
    EXPECT_TRUE(omtest::ChargesReturnTo(before_))
        << "now " << ::testing::PrintToString(omtest::ReadCharges());
    // Cleared after the charges have been compared, because a deferred OnDelete may run up to that
    // point and reads g_seen.
    g_seen = nullptr;
  }
  IOM *MakePool(UINT32 perBlock, UINT32 level, UINT32 permBlocks = 0) {
    om_ = omtest::NewPool();
    EXPECT_EQ(om_->lpVtbl->Initialize(om_, sizeof(Rec), perBlock, level, 1, OnDelete, OnDeallocate,
                                      nullptr, permBlocks),
              0u);
    return om_;
  }
  // Creates a record and keeps the creator's reference.
  PVOID CreateHeld(IOM *om) {
    PVOID user = nullptr;
    EXPECT_EQ(
        om->lpVtbl->CreateObject(om, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, &user, nullptr),
        0u);
    return user;
  }

  IOM *om_ = nullptr;
  Seen seen_;
  omtest::Charges before_{};
};

// ---- records -------------------------------------------------------------------------

class objects_lifetime : public LifetimeTest, public ::testing::WithParamInterface<UINT32> {};

// The delete drops the count from 2 to 1 and hides the record from lookups by handle and by
// search, but its memory stays valid for the remaining holder. The last dereference then runs
// OnDelete on the calling thread.
TEST_P(objects_lifetime, DeletedRecordLivesUntilItsLastReference) {
  IOM *om = MakePool(4, GetParam());
  PVOID rec = CreateHeld(om); // count 1
  UINT32 handle = HandleOf(om, rec);
  PVOID user = nullptr;
  ASSERT_EQ(om->lpVtbl->ReferenceObjectByHandle(om, AsHandle(handle), 2, &user), 0u);
  EXPECT_EQ(CountOf(rec), 2u);
  // The 2 matches the access taken with the reference above, so the delete gives up that access
  // along with the reference.
  ASSERT_EQ(om->lpVtbl->DeleteObject(om, user, 2), 0u);
  EXPECT_EQ(om->lpVtbl->ReferenceObjectByHandle(om, AsHandle(handle), 0, &user), kBadHandle);
  EXPECT_EQ(om->lpVtbl->FindObject(om, nullptr, nullptr, 0, 0, &user), kNotFound);
  EXPECT_EQ(DeletedCount(), 0u);
  // One record in use makes the pool keep a whole block of 4; the third figure counts
  // pre-allocated records.
  EXPECT_EQ(StatsOf(om), (Stats{4, 1, 0}));

  ASSERT_EQ(om->lpVtbl->DereferenceObject(om, rec, 0), 0u);
  ASSERT_EQ(DeletedCount(), 1u);
  EXPECT_EQ(seen_.deleted[0], rec);
  EXPECT_EQ(seen_.deleteThreads[0], std::this_thread::get_id());
  EXPECT_EQ(StatsOf(om), (Stats{0, 0, 0})) << "its block went back";
}

// Deleting a record that is already marked succeeds and still takes a reference: the count goes 3,
// 2, 1, and the final decrement to 0 runs OnDelete once.
TEST_P(objects_lifetime, DeleteTwiceDropsTwoReferences) {
  IOM *om = MakePool(4, GetParam());
  PVOID rec = CreateHeld(om);
  om->lpVtbl->IncrementReference(om, rec);
  om->lpVtbl->IncrementReference(om, rec);
  ASSERT_EQ(om->lpVtbl->AcquireObject(om, rec, 1), 0u);
  ASSERT_EQ(om->lpVtbl->DeleteObject(om, rec, 1), 0u);
  ASSERT_EQ(om->lpVtbl->DeleteObject(om, rec, 0), 0u);
  EXPECT_EQ(CountOf(rec), 1u);
  EXPECT_EQ(DeletedCount(), 0u);
  ASSERT_EQ(om->lpVtbl->DecrementReference(om, rec), 0u);
  EXPECT_EQ(DeletedCount(), 1u);
}

TEST_P(objects_lifetime, DeallocatedRecordReturnsToThePreallocatedList) {
  IOM *om = MakePool(4, GetParam());
  PVOID spare = nullptr;
  ASSERT_EQ(om->lpVtbl->AllocateObject(om, &spare), 0u);
  // Pre-allocating brings in a block of 4 and sets one record aside, which is not yet counted as
  // in use.
  EXPECT_EQ(StatsOf(om), (Stats{4, 0, 1}));
  UINT32 key = 3;
  PVOID user = nullptr;
  UINT32 mode = 0;
  ASSERT_EQ(om->lpVtbl->OpenObject(om, &key, SetKey, &key, KeyEquals, 0, 1, 2, &user, &mode), 0u);
  EXPECT_EQ(user, spare);
  EXPECT_EQ(mode, KSO_OBJECT_CREATED);
  UINT32 handle = HandleOf(om, user);
  // The pool lock is never taken while a record's lock is held.
  ASSERT_EQ(om->lpVtbl->ReleaseObject(om, user), 0u);
  EXPECT_EQ(StatsOf(om), (Stats{4, 1, 0}));
  ASSERT_EQ(om->lpVtbl->AcquireObject(om, user, 1), 0u);

  ASSERT_EQ(om->lpVtbl->DeallocateObject(om, user, 1), 0u);
  EXPECT_EQ(seen_.deallocated, std::vector<PVOID>{spare});
  // Deallocation runs its own routine and not OnDelete, because the record stays set aside for a
  // later open.
  EXPECT_EQ(DeletedCount(), 0u);
  EXPECT_EQ(StatsOf(om), (Stats{4, 0, 1}));
  EXPECT_EQ(om->lpVtbl->ReferenceObjectByHandle(om, AsHandle(handle), 0, &user), kBadHandle);

  // Opened again without a new AllocateObject; its data were kept.
  ASSERT_EQ(om->lpVtbl->OpenObject(om, nullptr, nullptr, &key, KeyEquals, 0, 0, 0, &user, &mode),
            0u);
  EXPECT_EQ(user, spare);
  // No initialising routine was passed this time, so the 3 can only be left from the first use.
  EXPECT_EQ(static_cast<Rec *>(user)->key, 3u);
  EXPECT_EQ(mode, KSO_OBJECT_CREATED);
  // The instance is the second-highest byte of the handle: 0x01010001 becomes 0x01020001, so the
  // old handle cannot reach the record's new use.
  EXPECT_EQ(HandleOf(om, user), handle + 0x10000) << "a new instance byte";
  om->lpVtbl->DecrementReference(om, user);
}

TEST_P(objects_lifetime, UnopenedPreallocatedRecordsCanBeDeletedOrDeallocated) {
  IOM *om = MakePool(4, GetParam());
  PVOID a = nullptr;
  PVOID b = nullptr;
  ASSERT_EQ(om->lpVtbl->AllocateObject(om, &a), 0u);
  ASSERT_EQ(om->lpVtbl->AllocateObject(om, &b), 0u);
  ASSERT_EQ(om->lpVtbl->DeleteObject(om, a, 0), 0u);
  EXPECT_EQ(StatsOf(om), (Stats{4, 0, 1})) << "back to its block";
  ASSERT_EQ(om->lpVtbl->DeallocateObject(om, b, 0), 0u);
  EXPECT_EQ(StatsOf(om), (Stats{4, 0, 1})) << "still pre-allocated, once";
  EXPECT_EQ(seen_.deallocated, std::vector<PVOID>{b});
  PVOID user = nullptr;
  ASSERT_EQ(om->lpVtbl->OpenObject(om, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, &user, nullptr),
            0u);
  EXPECT_EQ(user, b);
  // The single pre-allocated record is taken and OpenObject does not make a new one, so it fails.
  EXPECT_EQ(om->lpVtbl->OpenObject(om, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, &user, nullptr),
            0xC7FA1003u);
  om->lpVtbl->DecrementReference(om, b);
  PVOID next = CreateHeld(om);
  // The handle holds the entry in the top byte, then the instance, then the block in the low half:
  // entry 3, instance 1, block 1. Entry 2 is still b, whose count of 0 does not free it, and entry
  // 1 waits behind 3 and 4.
  EXPECT_EQ(HandleOf(om, next), 0x03010001u) << "a went to the tail of the free list";
  om->lpVtbl->DecrementReference(om, next);
}

TEST_P(objects_lifetime, PermanentBlocksStayLaterBlocksGo) {
  IOM *om = MakePool(2, GetParam(), 1);
  // The permanent block is made by Initialize, before a record is asked for.
  EXPECT_EQ(StatsOf(om), (Stats{2, 0, 0}));
  std::vector<PVOID> recs;
  for (int i = 0; i < 4; ++i) {
    recs.push_back(CreateHeld(om));
  }
  // With 2 records to a block, the fourth is entry 2 of block 2.
  EXPECT_EQ(HandleOf(om, recs[3]), 0x02010002u);
  EXPECT_EQ(StatsOf(om), (Stats{4, 4, 0}));
  for (PVOID rec : recs) {
    ASSERT_EQ(om->lpVtbl->DeleteObject(om, rec, 0), 0u);
  }
  EXPECT_EQ(StatsOf(om), (Stats{2, 0, 0}));
  EXPECT_EQ(DeletedCount(), 4u);
  PVOID next = CreateHeld(om);
  // Entry 1 of block 1 again, now instance 2: the permanent block kept its instance numbers when
  // its records were deleted.
  EXPECT_EQ(HandleOf(om, next), 0x01020001u) << "the permanent block, next instance";
  om->lpVtbl->DecrementReference(om, next);
}

INSTANTIATE_TEST_SUITE_P(levels, objects_lifetime, ::testing::Values(0u, 2u, 3u));

class objects_lifetime_deferred : public LifetimeTest {};

TEST_F(objects_lifetime_deferred, RoutinesRunOnTheirOwnThreadOneAtATime) {
  // Level 2 with a high bit added that moves deletion to a separate thread.
  IOM *om = MakePool(4, 0x10000002);
  seen_.delayMs = 5;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5;
  std::vector<PVOID> recs;
  for (int i = 0; i < kThreads * kPerThread; ++i) {
    recs.push_back(CreateHeld(om));
  }
  // The main thread is marked as well, so a routine that ran on it would also be counted.
  t_isCaller = true;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      t_isCaller = true;
      for (int i = 0; i < kPerThread; ++i) {
        // The ranges do not overlap: thread 2 with i = 3 deletes record 13. All 20 records are
        // thus deleted once.
        EXPECT_EQ(om->lpVtbl->DeleteObject(om, recs[t * kPerThread + i], 0), 0u);
      }
    });
  }
  for (std::thread &th : threads) {
    th.join();
  }
  ASSERT_TRUE(synctest::WaitUntil([] { return DeletedCount() == kThreads * kPerThread; }));
  t_isCaller = false;
  EXPECT_EQ(seen_.overlaps.load(), 0);
  EXPECT_EQ(seen_.onCallerThread.load(), 0) << "a deferred routine ran on a deleting thread";
}

// ---- pool release -----------------------------------------------------------------------

class objects_lifetime_release : public LifetimeTest,
                                 public ::testing::WithParamInterface<UINT32> {};

TEST_P(objects_lifetime_release, EmptyPoolGoesAtOnce) {
  IOM *om = MakePool(3, GetParam(), 2);
  EXPECT_FALSE(omtest::ReadCharges() == before_);
  om_ = nullptr;
  EXPECT_EQ(om->lpVtbl->Release(om), 0u);
  // Compared at once even for the deferred levels, since an empty pool has no routine left to run.
  // The 2 permanent blocks go too.
  EXPECT_EQ(omtest::ReadCharges(), before_);
}

TEST_P(objects_lifetime_release, HeldRecordKeepsThePoolUntilItsDereference) {
  IOM *om = MakePool(2, GetParam(), 1);
  PVOID held = CreateHeld(om);
  PVOID other = CreateHeld(om);
  PVOID third = CreateHeld(om);
  PVOID spare = nullptr;
  ASSERT_EQ(om->lpVtbl->AllocateObject(om, &spare), 0u);
  // This leaves a count of 0 without a delete, so the record stays in the pool until the release
  // removes it.
  om->lpVtbl->DecrementReference(om, other);
  om->lpVtbl->DecrementReference(om, third);
  om_ = nullptr;
  EXPECT_EQ(om->lpVtbl->Release(om), 0u);
  // Everything but the held record went (deferred routines run later).
  ASSERT_TRUE(synctest::WaitUntil([] { return DeletedCount() == 3; }));
  {
    std::lock_guard<std::mutex> guard(seen_.lock);
    EXPECT_EQ(std::set<PVOID>(seen_.deleted.begin(), seen_.deleted.end()),
              (std::set<PVOID>{other, third, spare}));
  }
  EXPECT_FALSE(omtest::ReadCharges() == before_);
  // held and other fill the first block of 2, third and spare the second. Only the first must
  // stay, and om can still be read because the held record keeps the pool alive.
  EXPECT_TRUE(synctest::WaitUntil([&] { return StatsOf(om).allocated == 2; }))
      << "only the held record's block is left";

  EXPECT_EQ(om->lpVtbl->DereferenceObject(om, held, 0), 0u);
  EXPECT_TRUE(omtest::ChargesReturnTo(before_));
  // Checked after the charges are back, because a deferred level runs the last OnDelete after the
  // dereference has returned.
  EXPECT_EQ(DeletedCount(), 4u);
}

TEST_P(objects_lifetime_release, DeleteThatEndsThePoolSaysSo) {
  // Not deferred: the free runs on the deleting thread and reports the end.
  IOM *om = MakePool(2, GetParam() & 3);
  PVOID held = CreateHeld(om);
  // Two references for two deletes: the first goes from 2 to 1, the second reaches 0 and takes the
  // pool with it.
  om->lpVtbl->IncrementReference(om, held);
  om_ = nullptr;
  EXPECT_EQ(om->lpVtbl->Release(om), 0u);
  EXPECT_EQ(om->lpVtbl->DeleteObject(om, held, 0), 0u) << "deleted by the release already";
  EXPECT_EQ(om->lpVtbl->DeleteObject(om, held, 0), kPoolEnded);
  EXPECT_EQ(omtest::ReadCharges(), before_);
}

INSTANTIATE_TEST_SUITE_P(levels, objects_lifetime_release,
                         ::testing::Values(0u, 2u, 3u, 0x10000000u, 0x20000002u, 0x40000003u));

// ---- waits for the ready flag ----------------------------------------------------------------

class objects_ready : public LifetimeTest {};

TEST_F(objects_ready, RecordMadeByHandleIsFoundLocked) {
  IOM *om = MakePool(4, 0);
  PVOID made = nullptr;
  // The caller chooses the handle: entry 1, instance 1 of block 3, in a pool that has no blocks
  // yet.
  ASSERT_EQ(om->lpVtbl->CreateObjectByHandle(om, AsHandle(0x01010003), nullptr, nullptr, 0, 0,
                                             &made, nullptr),
            0u);
  om->lpVtbl->DecrementReference(om, made);
  // A lookup with access waits for the record to be ready, so the time limit turns an endless wait
  // into a failure.
  Within(10, [&] {
    PVOID user = nullptr;
    ASSERT_EQ(om->lpVtbl->FindObject(om, nullptr, nullptr, 0, 1, &user), 0u);
    EXPECT_EQ(user, made);
    auto *lock = static_cast<PKSO_LOCK_HANDLE>(OmObjectOf(user)->protect.handle);
    EXPECT_EQ(__atomic_load_n(&lock->holders, __ATOMIC_ACQUIRE), 1u) << "held";
    // Gives back the access and the reference that FindObject took together.
    om->lpVtbl->DereferenceObject(om, user, 1);
  });
}

TEST_F(objects_ready, EnumerationWithAccessPassesPreallocatedRecords) {
  IOM *om = MakePool(4, 0);
  PVOID spare = nullptr;
  ASSERT_EQ(om->lpVtbl->AllocateObject(om, &spare), 0u);
  Within(10, [&] {
    HANDLE scan = nullptr;
    PVOID user = nullptr;
    ASSERT_EQ(om->lpVtbl->EnumerateObjects(om, &scan, nullptr, nullptr, 2, &user), 0u);
    // The scan returns the record although it was never opened, and access 2 must not wait on it.
    EXPECT_EQ(user, spare);
    om->lpVtbl->DereferenceObject(om, user, 2);
  });
}

// The creator is held between hashing its record and locking it.
struct Gate {
  std::mutex lock;
  std::condition_variable changed;
  bool arrived = false;
  bool open = false;
  PVOID user = nullptr;
};
Gate *g_gate = nullptr;

// Stops the creating thread at the seam and publishes its record. Waiting on the condition
// releases the mutex, so the test can read the gate meanwhile. The creator's second attempt passes
// straight through, since arrived stays true.
void HoldCreator(PVOID user) {
  std::unique_lock<std::mutex> guard(g_gate->lock);
  if (g_gate->arrived) {
    return; // only the first attempt waits
  }
  g_gate->arrived = true;
  g_gate->user = user;
  g_gate->changed.notify_all();
  g_gate->changed.wait(guard, [] { return g_gate->open; });
}

// The creator is stopped with its record visible but not ready, a second thread waits for that
// record, and the main thread deletes it. The waiter must give up while the creator is still
// stopped, and the creator must then succeed with another record.
TEST_F(objects_ready, WaiterReturnsWhenTheUnreadyRecordIsDeleted) {
  IOM *om = MakePool(4, 0);
  Gate gate;
  g_gate = &gate;
  g_KstlObjectCreateSeam = HoldCreator;

  PVOID created = nullptr;
  UINT32 mode = 0;
  std::thread creator([&] {
    UINT32 key = 8;
    EXPECT_EQ(om->lpVtbl->CreateObject(om, &key, SetKey, &key, KeyEquals, 0, 0, 0, &created, &mode),
              0u);
  });
  {
    std::unique_lock<std::mutex> guard(gate.lock);
    ASSERT_TRUE(
        gate.changed.wait_for(guard, std::chrono::seconds(10), [&] { return gate.arrived; }));
  }
  PVOID first = gate.user;

  std::atomic<bool> waiterDone{false};
  KSSTATUS waiterStatus = 0;
  std::thread waiter([&] {
    PVOID user = nullptr;
    waiterStatus = om->lpVtbl->FindObject(om, nullptr, nullptr, 0, 1, &user);
    waiterDone.store(true);
  });
  // The waiter has found the record once it holds a reference.
  ASSERT_TRUE(synctest::WaitUntil([&] { return CountOf(first) == 2; }));

  Within(10, [&] {
    PVOID user = nullptr;
    // Access 0 does not wait for readiness, so this returns the record at once. It raises the
    // count to 3, and the delete takes it back to 2.
    ASSERT_EQ(om->lpVtbl->FindObject(om, nullptr, nullptr, 0, 0, &user), 0u);
    EXPECT_EQ(user, first);
    EXPECT_EQ(om->lpVtbl->DeleteObject(om, user, 0), 0u);
  });
  EXPECT_TRUE(synctest::WaitUntil([&] { return waiterDone.load(); })) << "the waiter still spins";
  if (!waiterDone.load()) {
    // Joining a waiter that still spins would hang the test run, so the process ends here instead.
    std::_Exit(1);
  }
  waiter.join();
  EXPECT_EQ(waiterStatus, kNotFound);

  {
    std::lock_guard<std::mutex> guard(gate.lock);
    // Changed under the mutex, so the creator cannot miss it between testing the condition and
    // going to sleep.
    gate.open = true;
  }
  gate.changed.notify_all();
  creator.join();
  // Cleared after the creator has been joined, because HoldCreator uses g_gate and the gate is a
  // local of this test.
  g_KstlObjectCreateSeam = nullptr;
  g_gate = nullptr;
  // The creator started again with a new record once its first went away.
  EXPECT_EQ(mode, KSO_OBJECT_CREATED);
  EXPECT_EQ(CountOf(created), 1u);
  // Just the first record was deleted; the replacement is alive with the creator's single
  // reference.
  EXPECT_EQ(DeletedCount(), 1u);
  om->lpVtbl->DecrementReference(om, created);
}

} // namespace
