// Object pools: set-up, handles, blocks, masked handles, enumeration,
// creation races and creation by handle.
#include "objects_test_support.h"
#include "orvik_testhooks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <initializer_list>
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

// The expected statuses are spelled out as literals, so a change of a code in the module fails
// these tests.
constexpr KSSTATUS kBadHandle = 0xC7FA0003;
constexpr KSSTATUS kBadArgument = 0xC7FA0004;
constexpr KSSTATUS kNoMore = 0xC7FA0009;
constexpr KSSTATUS kNotFound = 0xC7FA000B;
constexpr KSSTATUS kAlreadyInitialized = 0xC7FA1001;
constexpr KSSTATUS kNoPreallocated = 0xC7FA1003;

// A record made without compare data. The creator's reference is dropped,
// as callers do once they are done with it: the record lives on at count 0
// until it is deleted.
PVOID Create(IOM *om, UINT32 key = 0, UINT32 index = 0) {
  PVOID user = nullptr;
  // With neither compare data nor a compare routine the call cannot match an existing record, so
  // two calls with the same key and index still make two records. The key reaches the record
  // through SetKey alone.
  EXPECT_EQ(
      om->lpVtbl->CreateObject(om, &key, SetKey, nullptr, nullptr, index, 0, 0, &user, nullptr),
      0u);
  // Both access arguments above were 0, so no record lock is held at this point and dropping the
  // reference is all the clean-up needed.
  EXPECT_EQ(om->lpVtbl->DecrementReference(om, user), 0u);
  return user;
}

// A pool of Rec records, released at the end of the test.
class PoolTest : public ::testing::Test {
protected:
  // The comma operator runs StartModule before ReadCharges, so the baseline already holds whatever
  // starting the module charges and TearDown compares only what the test itself added.
  void SetUp() override { before_ = (omtest::StartModule(), omtest::ReadCharges()); }
  void TearDown() override {
    // Tests that build a pool of their own leave om_ null and release that pool themselves. For
    // om_ the count must reach 0 here, so a test that leaks an interface reference fails. The
    // charges are read only after the release, since records left at count 0 go with the pool.
    if (om_ != nullptr) {
      EXPECT_EQ(om_->lpVtbl->Release(om_), 0u);
    }
    EXPECT_TRUE(omtest::ChargesReturnTo(before_))
        << "now " << ::testing::PrintToString(omtest::ReadCharges());
  }
  // The pool is kept in om_ for TearDown to release, so call this once per test: a second call
  // would overwrite the first pointer and that pool would stay charged.
  IOM *MakePool(UINT32 perBlock, UINT32 level = 0, UINT32 hashSize = 1, UINT32 permBlocks = 0) {
    om_ = omtest::NewPool();
    EXPECT_EQ(om_->lpVtbl->Initialize(om_, sizeof(Rec), perBlock, level, hashSize, nullptr, nullptr,
                                      nullptr, permBlocks),
              0u);
    return om_;
  }

  IOM *om_ = nullptr;
  omtest::Charges before_{};
};

// ---- handles -------------------------------------------------------------------

class objects_handles : public PoolTest {};

// From the top, a handle holds the slot counted from 1 (8 bits), an instance byte (8 bits) and the
// block id (16 bits): 0x02010001 is slot 2, instance 1, block 1. Reusing slot 2 gives the same
// address but instance 2, hence 0x02020001, and the old handle no longer matches.
TEST_F(objects_handles, FirstHandlesAndAReusedSlotGetANewInstance) {
  IOM *om = MakePool(4);
  PVOID a = Create(om);
  PVOID b = Create(om);
  EXPECT_EQ(HandleOf(om, a), 0x01010001u);
  EXPECT_EQ(HandleOf(om, b), 0x02010001u);

  ASSERT_EQ(om->lpVtbl->DeleteObject(om, b, 0), 0u); // its only reference: freed
  // The freed slot went to the tail of the free list, behind slots 3 and 4.
  PVOID c = Create(om);
  PVOID d = Create(om);
  PVOID e = Create(om);
  EXPECT_EQ(HandleOf(om, c), 0x03010001u);
  EXPECT_EQ(HandleOf(om, d), 0x04010001u);
  EXPECT_EQ(e, b);
  EXPECT_EQ(HandleOf(om, e), 0x02020001u);

  // Cleared so that the count checked after the failed lookups covers them alone.
  OrvikTestClearStatusRing();
  // Starts non-null to show that a failed lookup writes null instead of leaving the output
  // untouched.
  PVOID user = reinterpret_cast<PVOID>(1);
  // The slot is live again, but with instance 2, so the handle with instance 1 is refused.
  EXPECT_EQ(om->lpVtbl->ReferenceObjectByHandle(om, AsHandle(0x02010001), 0, &user), kBadHandle);
  EXPECT_EQ(user, nullptr);
  EXPECT_EQ(om->lpVtbl->ReferenceObjectByHandle(om, AsHandle(0x00FFFFFF), 0, &user), kBadHandle);
  EXPECT_EQ(om->lpVtbl->ReferenceObjectByHandle(om, AsHandle(0x05010001), 0, &user), kBadHandle)
      << "index above the block";
  EXPECT_EQ(om->lpVtbl->ReferenceObjectByHandle(om, AsHandle(0x01010007), 0, &user), kBadHandle)
      << "no such block";
  EXPECT_EQ(synctest::RingCount(kBadHandle), 0u) << "a miss is not reported";

  // The current handle works, and only its low 32 bits count.
  HANDLE noisy = reinterpret_cast<HANDLE>(0xABCD000002020001ull);
  ASSERT_EQ(om->lpVtbl->ReferenceObjectByHandle(om, noisy, 0, &user), 0u);
  EXPECT_EQ(user, e);
  // Create dropped its own reference, so the one taken by the lookup is the only one.
  EXPECT_EQ(CountOf(e), 1u);
  EXPECT_EQ(om->lpVtbl->DereferenceObject(om, user, 0), 0u);
}

TEST_F(objects_handles, GetObjectHandleWritesOnlyTheLow32Bits) {
  IOM *om = MakePool(2);
  PVOID a = Create(om);
  // The upper half is filled with a pattern that must survive the call. A caller that later uses
  // all 64 bits has to start from nullptr, or old upper bits stay in the handle.
  HANDLE h = reinterpret_cast<HANDLE>(0x7777777700000000ull);
  ASSERT_EQ(om->lpVtbl->GetObjectHandle(om, a, &h), 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(h), 0x7777777701010001ull);
}

// One record per block makes each create add a block and each delete empty one. With no permanent
// blocks the emptied block 2 is given back, and the next new block takes id 2 before 4. Its
// instance byte starts at 1 again, so r4 gets the very handle r2 had.
TEST_F(objects_handles, MissingBlockIdIsFilledInItsSortedPlace) {
  IOM *om = MakePool(1);
  PVOID r1 = Create(om);
  PVOID r2 = Create(om);
  PVOID r3 = Create(om);
  EXPECT_EQ(HandleOf(om, r2), 0x01010002u);
  ASSERT_EQ(om->lpVtbl->DeleteObject(om, r2, 0), 0u);
  EXPECT_EQ(StatsOf(om), (Stats{2, 2, 0})) << "block 2 was returned";

  PVOID r4 = Create(om); // blocks 1 and 3 are full
  EXPECT_EQ(HandleOf(om, r4), 0x01010002u);
  HANDLE scan = nullptr;
  PVOID user = nullptr;
  std::vector<PVOID> order;
  // Each successful step returns a referenced record, which has to be dereferenced before the scan
  // goes on, or the counts would never fall back.
  while (om->lpVtbl->EnumerateObjects(om, &scan, nullptr, nullptr, 0, &user) == 0) {
    order.push_back(user);
    om->lpVtbl->DereferenceObject(om, user, 0);
  }
  EXPECT_EQ(order, (std::vector<PVOID>{r1, r4, r3}));
  // Ids 1 to 3 are now taken and their blocks full, so the next block gets id 4.
  EXPECT_EQ(HandleOf(om, Create(om)), 0x01010004u);
}

// Through IOM_2 a handle is XORed with the low 32 bits of pIKstl on the way out and again on the
// way in. Applying the same mask twice restores the value, so the masked handle finds the record
// while the raw one is for inspection. This pool is not stored in om_, so the test releases it
// itself.
TEST_F(objects_handles, MaskedHandlesOfIom2) {
  auto *om2 = omtest::NewPool<IOM_2>(IID_IObjectManager_2);
  ASSERT_EQ(om2->lpVtbl->Initialize(om2, sizeof(Rec), 4, 0, 1, nullptr, nullptr, nullptr, 0), 0u);
  PVOID a = nullptr;
  ASSERT_EQ(
      om2->lpVtbl->CreateObject(om2, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, &a, nullptr), 0u);
  HANDLE masked = nullptr;
  HANDLE raw = nullptr;
  ASSERT_EQ(om2->lpVtbl->GetObjectHandle(om2, a, &masked), 0u);
  ASSERT_EQ(om2->lpVtbl->GetRawObjectHandle(om2, a, &raw), 0u);
  const auto mask = static_cast<UINT32>(reinterpret_cast<uintptr_t>(pIKstl));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(raw), 0x01010001u);
  EXPECT_EQ(static_cast<UINT32>(reinterpret_cast<uintptr_t>(masked)) ^ mask, 0x01010001u);

  PVOID user = nullptr;
  ASSERT_EQ(om2->lpVtbl->ReferenceObjectByHandle(om2, masked, 0, &user), 0u);
  EXPECT_EQ(user, a);
  EXPECT_EQ(om2->lpVtbl->DereferenceObject(om2, user, 0), 0u);
  // The raw handle names block 1 ^ the mask's low bits: another block.
  if ((mask & 0xFFFF) != 0) {
    // Unmasking changes the block id only if the mask has low bits set. With those 16 bits at zero
    // the handle would still name block 1, so the check is skipped.
    EXPECT_EQ(om2->lpVtbl->ReferenceObjectByHandle(om2, raw, 0, &user), kBadHandle);
  }
  // This record was not made through Create, so the creator's reference is still held and is
  // dropped by hand.
  om2->lpVtbl->DecrementReference(om2, a);
  // Slot 10 of IOM_2 is GetRawObjectHandle, where IOM has FindObject.
  EXPECT_EQ(reinterpret_cast<void *const *>(om2->lpVtbl)[10],
            reinterpret_cast<const void *>(om2->lpVtbl->GetRawObjectHandle));
  EXPECT_EQ(om2->lpVtbl->Release(om2), 0u);
}

// The table pointer belongs to the instance, so asking for another interface changes the calls
// available to everyone holding the same pointer. IID_IUnknown keeps whichever table is set, and a
// refused id changes neither the table nor the count.
TEST_F(objects_handles, QueryInterfaceSwitchesTheTableOfTheInstance) {
  IOM *om = MakePool(2);
  void *out = nullptr;
  ASSERT_EQ(om->lpVtbl->QueryInterface(om, &IID_IObjectManager_2, &out), 0u);
  EXPECT_EQ(out, om);
  EXPECT_EQ(static_cast<const void *>(om->lpVtbl), static_cast<const void *>(&vtObject_2));
  ASSERT_EQ(om->lpVtbl->QueryInterface(om, &IID_IUnknown, &out), 0u);
  EXPECT_EQ(static_cast<const void *>(om->lpVtbl), static_cast<const void *>(&vtObject_2));
  ASSERT_EQ(om->lpVtbl->QueryInterface(om, &IID_IObjectManager_1, &out), 0u);
  EXPECT_EQ(om->lpVtbl, &vtObject);
  EXPECT_EQ(om->lpVtbl->QueryInterface(om, &IID_ITolvarKstl_1, &out), 0xC7FA0002u);
  EXPECT_EQ(out, nullptr);
  // Three queries succeeded, taking the count from 1 to 4; the refused one added nothing. These
  // releases bring it back to 1, and TearDown drops the last reference.
  EXPECT_EQ(om->lpVtbl->Release(om), 3u);
  EXPECT_EQ(om->lpVtbl->Release(om), 2u);
  EXPECT_EQ(om->lpVtbl->Release(om), 1u);
}

// With three slots per block, r1 to r3 fill block 1 and r4 and r5 open block 2. A preallocated
// record such as r4 is enumerated like a created one.
TEST_F(objects_handles, EnumerationOrderPreallocatedAndDeletedRecords) {
  IOM *om = MakePool(3);
  PVOID r1 = Create(om);
  PVOID r2 = Create(om);
  PVOID r3 = Create(om);
  PVOID r4 = nullptr;
  ASSERT_EQ(om->lpVtbl->AllocateObject(om, &r4), 0u);
  PVOID r5 = Create(om);
  EXPECT_EQ(HandleOf(om, r4), 0x01010002u);
  // r3 is deleted but still held: it stays, yet no enumeration sees it.
  ASSERT_EQ(om->lpVtbl->IncrementReference(om, r3), 0u); // a holder's
  ASSERT_EQ(om->lpVtbl->IncrementReference(om, r3), 0u); // the one the delete drops
  ASSERT_EQ(om->lpVtbl->DeleteObject(om, r3, 0), 0u);
  EXPECT_EQ(CountOf(r3), 1u);

  // Pairs the record a step must return with the position it must leave in the scan handle.
  struct Step {
    PVOID user;
    UINT32 scanAfter;
  };
  // The scan handle names the slot to look at next, not the one just returned. After r2 it is
  // 0x03010001, the slot of the deleted r3; the next call passes over it, returns r4 from slot 1
  // of block 2 and leaves 0x02010002.
  const Step steps[] = {{r1, 0x02010001}, {r2, 0x03010001}, {r4, 0x02010002}, {r5, 0x03010002}};
  OrvikTestClearStatusRing();
  HANDLE scan = nullptr;
  for (const Step &step : steps) {
    PVOID user = nullptr;
    ASSERT_EQ(om->lpVtbl->EnumerateObjects(om, &scan, nullptr, nullptr, 2, &user), 0u);
    EXPECT_EQ(user, step.user);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(scan), step.scanAfter);
    om->lpVtbl->DereferenceObject(om, user, 2);
  }
  PVOID user = nullptr;
  EXPECT_EQ(om->lpVtbl->EnumerateObjects(om, &scan, nullptr, nullptr, 0, &user), kNoMore);
  EXPECT_EQ(synctest::RingCount(kNoMore), 0u);

  // Bits 16-23 of a scan handle are ignored; past the last block it is id + 1.
  scan = AsHandle(0x02FF0001);
  ASSERT_EQ(om->lpVtbl->EnumerateObjects(om, &scan, nullptr, nullptr, 0, &user), 0u);
  EXPECT_EQ(user, r2);
  om->lpVtbl->DereferenceObject(om, user, 0);
  PVOID r6 = Create(om); // the last slot of the last block
  scan = AsHandle(0x03000002);
  // Slot 3 is the last one in block 2, so the position moves on to slot 0 of block 3. That block
  // does not exist, and the value 3 still ends the scan properly on the next call.
  ASSERT_EQ(om->lpVtbl->EnumerateObjects(om, &scan, nullptr, nullptr, 0, &user), 0u);
  EXPECT_EQ(user, r6);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(scan), 3u);
  om->lpVtbl->DereferenceObject(om, user, 0);
  EXPECT_EQ(om->lpVtbl->EnumerateObjects(om, &scan, nullptr, nullptr, 0, &user), kNoMore);
  // A scan that wrapped past block 65535 is at its end.
  scan = AsHandle(0x00010000);
  // 0xFFFF + 1 is 0x10000, whose block id bits are 0. The handle as a whole is not null, so it is
  // taken as the end and does not start the enumeration over.
  EXPECT_EQ(om->lpVtbl->EnumerateObjects(om, &scan, nullptr, nullptr, 0, &user), kNoMore);

  // With a compare routine only matching records qualify.
  static_cast<Rec *>(r5)->key = 9;
  UINT32 nine = 9;
  scan = nullptr;
  ASSERT_EQ(om->lpVtbl->EnumerateObjects(om, &scan, &nine, KeyEquals, 0, &user), 0u);
  EXPECT_EQ(user, r5);
  om->lpVtbl->DereferenceObject(om, user, 0);
  // The scan resumes behind r5, and r6 there has key 0, so nothing else matches.
  EXPECT_EQ(om->lpVtbl->EnumerateObjects(om, &scan, &nine, KeyEquals, 0, &user), kNoMore);

  // Drops the holder's reference to r3, the last one after the delete took the other.
  om->lpVtbl->DereferenceObject(om, r3, 0);
}

TEST_F(objects_handles, FindMissesAreNotReported) {
  IOM *om = MakePool(2, 0, 4);
  OrvikTestClearStatusRing();
  PVOID user = nullptr;
  UINT32 key = 3;
  EXPECT_EQ(om->lpVtbl->FindObject(om, &key, KeyEquals, 3, 0, &user), kNotFound) << "empty list";
  // Key 4 is filed in list 3 on purpose: the caller chooses the list and the pool does not check
  // it against the key. The search for key 3 thus meets a record and has to reject it by
  // comparing.
  Create(om, 4, 3);
  EXPECT_EQ(om->lpVtbl->FindObject(om, &key, KeyEquals, 3, 0, &user), kNotFound) << "no match";
  EXPECT_EQ(synctest::RingCount(kNotFound), 0u);
  // Without a compare routine the first record of the list is accepted.
  ASSERT_EQ(om->lpVtbl->FindObject(om, nullptr, nullptr, 3, 0, &user), 0u) << "first of the list";
  EXPECT_EQ(static_cast<Rec *>(user)->key, 4u);
  om->lpVtbl->DereferenceObject(om, user, 0);
}

// ---- set-up ------------------------------------------------------------------------

class objects_init : public PoolTest {};

struct InitCase {
  const char *name;
  UINT32 objectSize, perBlock, level, hashSize, permBlocks;
  KSSTATUS expected;
};

TEST_F(objects_init, RefusedCallsLeaveThePoolUninitialised) {
  // The size cases go past 32 bits: 255 records of 0xFFFFFF00 bytes, and 0x10000000 list heads,
  // which at 16 bytes each already make 4 GiB. Block ids are 16 bits wide and 0 is not a valid
  // one, so 0x10000 permanent blocks are one more than can be numbered.
  const InitCase cases[] = {
      {"level 1", 8, 4, 1, 1, 0, kBadArgument},
      {"level 4", 8, 4, 4, 1, 0, kBadArgument},
      {"0 per block", 8, 0, 0, 1, 0, kBadArgument},
      {"256 per block", 8, 256, 0, 1, 0, kBadArgument},
      {"block beyond 4 GiB", 0xFFFFFF00, 255, 0, 1, 0, kBadArgument},
      {"heads beyond 4 GiB", 8, 4, 0, 0x10000000, 0, kBadArgument},
      {"block ids run out", 1, 1, 0, 1, 0x10000, 0xC7FA0005},
  };
  // One pool goes through all the cases, so every call after the first also shows that the refusal
  // before it left nothing half set up.
  om_ = omtest::NewPool();
  for (const InitCase &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(om_->lpVtbl->Initialize(om_, c.objectSize, c.perBlock, c.level, c.hashSize, nullptr,
                                      nullptr, nullptr, c.permBlocks),
              c.expected);
    EXPECT_EQ(omtest::Info(om_)->flags, 0u);
    EXPECT_EQ(omtest::ReadCharges().locks, before_.locks) << "no lock left behind";
    PVOID user = nullptr;
    EXPECT_EQ(om_->lpVtbl->AllocateObject(om_, &user), kBadArgument);
  }
  // A corrected call then succeeds; a second one is refused.
  ASSERT_EQ(om_->lpVtbl->Initialize(om_, 8, 4, 0, 1, nullptr, nullptr, nullptr, 2), 0u);
  // Two permanent blocks of four records give eight slots at once, none in use.
  EXPECT_EQ(StatsOf(om_), (Stats{8, 0, 0}));
  EXPECT_EQ(om_->lpVtbl->Initialize(om_, 8, 4, 0, 1, nullptr, nullptr, nullptr, 2),
            kAlreadyInitialized);
}

TEST_F(objects_init, LevelsAndDeferredDeletion) {
  struct LevelCase {
    UINT32 accessLevel, level, poolFlags;
    // A pointer to member, so that each row names the lock counter its level is expected to raise.
    UINT32 KstlObjInfo::*counter;
  };
  const LevelCase cases[] = {
      {0, 0, 0x1, &KstlObjInfo::LockInUse},
      {0x10000000, 0, 0x5, &KstlObjInfo::LockInUse},
      {2, 2, 0x1, &KstlObjInfo::SpinLockInUse},
      {0x80000003, 3, 0x5, &KstlObjInfo::MutexInUse},
  };
  for (const LevelCase &c : cases) {
    SCOPED_TRACE(c.accessLevel);
    KstlObjInfo *k = KstlInstance(pIKstl);
    // Read before the pool exists, so the checks below see only the locks this round adds.
    UINT32 locksBefore = synctest::Counter(k->*c.counter);
    IOM *om = omtest::NewPool();
    // The smallest inputs: a record of one byte and no hash lists. The pool has to round both up,
    // as the next checks show.
    ASSERT_EQ(om->lpVtbl->Initialize(om, 1, 7, c.accessLevel, 0, nullptr, nullptr, nullptr, 1), 0u);
    ObjectInfo *oi = omtest::Info(om);
    EXPECT_EQ(oi->accessLevel, c.level);
    EXPECT_EQ(oi->flags, c.poolFlags);
    EXPECT_EQ(oi->hashSize, 1u) << "hash size 0 becomes 1";
    EXPECT_EQ(oi->objectSize % 8, 0u) << "records stay aligned";
    // The permanent block already provides seven slots, yet only one lock is counted. A record's
    // lock is made when the record is created, not with its block, which is why the count rises
    // again after Create.
    EXPECT_EQ(synctest::Counter(k->*c.counter), locksBefore + 1) << "the pool lock";
    PVOID user = Create(om);
    EXPECT_EQ(synctest::Counter(k->*c.counter), locksBefore + 2) << "and the record's";
    EXPECT_EQ(reinterpret_cast<uintptr_t>(user) % 8, 0u);
    EXPECT_EQ(om->lpVtbl->Release(om), 0u);
  }
}

TEST_F(objects_init, CallsOnAPoolAndTheirArguments) {
  // With two hash lists the valid indexes are 0 and 1, so index 2 in the calls below is the first
  // one out of range.
  IOM *om = MakePool(4, 0, 2);
  UINT32 key = 1;
  PVOID user = nullptr;
  UINT32 mode = 0;
  EXPECT_EQ(om->lpVtbl->CreateObject(om, nullptr, nullptr, &key, KeyEquals, 2, 0, 0, &user, &mode),
            kBadArgument);
  EXPECT_EQ(om->lpVtbl->OpenObject(om, nullptr, nullptr, &key, KeyEquals, 2, 0, 0, &user, &mode),
            kBadArgument);
  EXPECT_EQ(om->lpVtbl->FindObject(om, &key, KeyEquals, 2, 0, &user), kBadArgument);
  // The index is valid this time. OpenObject can find an existing record or take a preallocated
  // one, but it never allocates, and this pool has neither.
  EXPECT_EQ(om->lpVtbl->OpenObject(om, nullptr, nullptr, &key, KeyEquals, 1, 0, 0, &user, &mode),
            kNoPreallocated);
  EXPECT_EQ(
      om->lpVtbl->CreateObject(om, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, nullptr, nullptr),
      kBadArgument);
  EXPECT_EQ(
      om->lpVtbl->CreateObject(om, nullptr, nullptr, nullptr, nullptr, 0, 3, 0, &user, nullptr),
      kBadArgument)
      << "no access type 3";
  // None of the refused calls got as far as allocating a block.
  EXPECT_EQ(StatsOf(om), (Stats{0, 0, 0}));

  IOM *fresh = omtest::NewPool();
  EXPECT_EQ(fresh->lpVtbl->GetObjectStats(fresh, nullptr, nullptr, nullptr), kBadArgument);
  EXPECT_EQ(fresh->lpVtbl->FindObject(fresh, nullptr, nullptr, 0, 0, &user), kBadArgument);
  EXPECT_EQ(fresh->lpVtbl->Release(fresh), 0u) << "an uninitialised pool is simply freed";

  // The factory's other answers: a secure instance for each secure table
  // (charged to kstl like a pool, as TearDown checks), code 2 for anything
  // else, code 4 for an outer object.
  void *out = reinterpret_cast<void *>(1);
  ORVIK_IClassFactory *cf = omtest::Factory();
  for (const GUID *iid : {&IID_ISCObjectManager_1, &IID_ISCObjectManager_2}) {
    ASSERT_EQ(cf->lpVtbl->CreateInstance(cf, nullptr, iid, &out), 0u);
    ASSERT_NE(out, nullptr);
    auto *unknown = static_cast<ORVIK_IUnknown *>(out);
    EXPECT_EQ(unknown->lpVtbl->Release(unknown), 0u);
  }
  out = reinterpret_cast<void *>(1);
  EXPECT_EQ(cf->lpVtbl->CreateInstance(cf, nullptr, &IID_ITolvarKstl_1, &out), 0xC7FA0002u);
  EXPECT_EQ(out, nullptr);
  // The factory pointer serves merely as a non-null outer object.
  EXPECT_EQ(cf->lpVtbl->CreateInstance(cf, reinterpret_cast<ORVIK_IUnknown *>(cf),
                                       &IID_IObjectManager_1, &out),
            kBadArgument);
}

// ---- creation ----------------------------------------------------------------------

class objects_create : public PoolTest, public ::testing::WithParamInterface<UINT32> {};

// Shared by all racing threads and by each run of the parameterised test, so the test sets it to 0
// before starting them.
std::atomic<int> g_inits{0};
KSSTATUS CountingInit(PVOID user, PVOID data) {
  g_inits.fetch_add(1);
  return SetKey(user, data);
}

// Eight threads ask for the same key at once. One makes the record and runs the init routine; the
// others must end up with that same record and be told it was opened. The creator keeps access 1
// and the openers access 2.
TEST_P(objects_create, RacingCreatorsShareOneRecord) {
  IOM *om = MakePool(4, GetParam(), 3);
  g_inits = 0;
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  // Each thread writes only its own element, and the arrays are read after the joins, so they need
  // no lock.
  PVOID got[kThreads] = {};
  UINT32 modes[kThreads] = {};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      UINT32 key = 42;
      ready.fetch_add(1);
      // Spins until all eight threads are running, so that their create calls overlap as much as
      // possible.
      while (ready.load() < kThreads) {
      }
      EXPECT_EQ(om->lpVtbl->CreateObject(om, &key, CountingInit, &key, KeyEquals, 2, 1, 2, &got[t],
                                         &modes[t]),
                0u);
      // Gives up the access but keeps the reference, so other threads can get in and the count
      // still shows one reference per thread after the joins.
      om->lpVtbl->ReleaseObject(om, got[t]);
    });
  }
  for (std::thread &th : threads) {
    th.join();
  }
  int created = 0;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(got[t], got[0]);
    created += modes[t] == KSO_OBJECT_CREATED ? 1 : 0;
    EXPECT_TRUE(modes[t] == KSO_OBJECT_CREATED || modes[t] == KSO_OBJECT_OPENED);
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(g_inits.load(), 1);
  // One reference from the creator and seven from the openers.
  EXPECT_EQ(CountOf(got[0]), 8u);
  EXPECT_EQ(StatsOf(om), (Stats{4, 1, 0}));
  for (int t = 0; t < kThreads; ++t) {
    om->lpVtbl->DecrementReference(om, got[0]);
  }
}

// Fails with a status of its own, which the create calls have to hand back unchanged.
KSSTATUS FailingInit(PVOID, PVOID) {
  return 0xC7FA0042;
}

// The permanent block has four slots: first takes 1 and spare 2. A create whose init fails takes
// slot 3 and puts it back at the front with its instance byte unchanged, so the next create gets
// 0x03010001. A deleted record's slot, in contrast, goes to the tail and gets a new instance.
TEST_P(objects_create, FailingInitPutsTheSlotBack) {
  IOM *om = MakePool(4, GetParam(), 1, 1);
  PVOID first = Create(om);
  PVOID spare = nullptr;
  ASSERT_EQ(om->lpVtbl->AllocateObject(om, &spare), 0u);
  const Stats stats = StatsOf(om);
  const omtest::Charges charges = omtest::ReadCharges();
  PVOID user = reinterpret_cast<PVOID>(1);
  EXPECT_EQ(
      om->lpVtbl->CreateObject(om, nullptr, FailingInit, nullptr, nullptr, 0, 0, 0, &user, nullptr),
      0xC7FA0042u);
  EXPECT_EQ(user, nullptr);
  // The failed open must leave spare preallocated, or the successful open further down would find
  // nothing to take.
  EXPECT_EQ(
      om->lpVtbl->OpenObject(om, nullptr, FailingInit, nullptr, nullptr, 0, 0, 0, &user, nullptr),
      0xC7FA0042u);
  // Names slot 4 directly, the other free slot, so the path by handle has to undo its work as
  // well.
  EXPECT_EQ(om->lpVtbl->CreateObjectByHandle(om, AsHandle(0x04010001), nullptr, FailingInit, 0, 0,
                                             &user, nullptr),
            0xC7FA0042u);
  EXPECT_EQ(StatsOf(om), stats);
  EXPECT_EQ(omtest::ReadCharges(), charges);
  EXPECT_EQ(HandleOf(om, Create(om)), 0x03010001u) << "the same slot again";
  UINT32 mode = 0;
  ASSERT_EQ(om->lpVtbl->OpenObject(om, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, &user, &mode),
            0u);
  EXPECT_EQ(user, spare);
  // Taking over a preallocated record counts as creating it, even through OpenObject.
  EXPECT_EQ(mode, KSO_OBJECT_CREATED);
  // In use are first, the record made in slot 3 and spare.
  EXPECT_EQ(StatsOf(om), (Stats{4, 3, 0}));
  om->lpVtbl->DecrementReference(om, user);
  (void)first;
}

// The two access arguments are the access kept after creating and the one kept after opening. The
// creator asks for 1 and stays exclusive; the opener asks for 0 and keeps none, but still has to
// wait for the record's lock before it gets the record. That is why it only drops its reference.
TEST_P(objects_create, KeptAccessIsTheAskedOne) {
  IOM *om = MakePool(4, GetParam(), 1);
  UINT32 key = 5;
  PVOID user = nullptr;
  UINT32 mode = 0;
  ASSERT_EQ(om->lpVtbl->CreateObject(om, &key, SetKey, &key, KeyEquals, 0, 1, 0, &user, &mode), 0u);
  EXPECT_EQ(mode, KSO_OBJECT_CREATED);
  // Held exclusively: an opener waits until it is released.
  std::atomic<bool> opened{false};
  std::thread opener([&] {
    PVOID other = nullptr;
    UINT32 otherMode = 0;
    EXPECT_EQ(
        om->lpVtbl->CreateObject(om, &key, SetKey, &key, KeyEquals, 0, 1, 0, &other, &otherMode),
        0u);
    EXPECT_EQ(otherMode, KSO_OBJECT_OPENED);
    opened.store(true);
    om->lpVtbl->DecrementReference(om, other);
  });
  // Gives the opener time to reach the lock. If it starts late the check still holds, since it
  // cannot finish before the release below.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(opened.load());
  EXPECT_EQ(om->lpVtbl->ReleaseObject(om, user), 0u);
  opener.join();
  EXPECT_TRUE(opened.load());
  // Succeeds only because the opener kept no access. The creator's reference is still held, and
  // the dereference that follows drops it together with the access.
  EXPECT_EQ(om->lpVtbl->AcquireObject(om, user, 1), 0u);
  EXPECT_EQ(om->lpVtbl->DereferenceObject(om, user, 1), 0u);
}

INSTANTIATE_TEST_SUITE_P(levels, objects_create, ::testing::Values(0u, 2u, 3u));

// ---- creation by handle ------------------------------------------------------------

class objects_by_handle : public PoolTest {};

TEST_F(objects_by_handle, OnlyFreeSlotsAndTheNamedRecord) {
  IOM *om = MakePool(4);
  PVOID live = Create(om); // 0x01010001
  PVOID held = Create(om); // 0x02010001, deleted but still held
  // Two references, as the delete consumes one: the record stays deleted but held, and its slot is
  // not free.
  ASSERT_EQ(om->lpVtbl->IncrementReference(om, held), 0u);
  ASSERT_EQ(om->lpVtbl->IncrementReference(om, held), 0u);
  ASSERT_EQ(om->lpVtbl->DeleteObject(om, held, 0), 0u);

  struct Case {
    const char *name;
    UINT32 handle;
    KSSTATUS status;
    UINT32 mode;
  };
  // The order matters, as the second use of 0x03050001 opens what the first one made. A new record
  // takes the instance byte of the handle as given, 5 here, and block 9 is made without blocks 2
  // to 8. Afterwards two blocks give eight slots with four in use: live, held and the two created
  // ones.
  const Case cases[] = {
      {"block id 0", 0x01010000, kBadHandle, 0},
      {"at or below 0xFFFFFF", 0x00FFFFFF, kBadHandle, 0},
      {"index above the block", 0x05010001, kBadHandle, 0},
      {"live slot, other instance byte", 0x01020001, kBadHandle, 0},
      {"deleted slot", 0x02010001, kBadHandle, 0},
      {"free slot", 0x03050001, 0, KSO_OBJECT_CREATED},
      {"the same handle again", 0x03050001, 0, KSO_OBJECT_OPENED},
      {"the live record itself", 0x01010001, 0, KSO_OBJECT_OPENED},
      {"a missing block", 0x02070009, 0, KSO_OBJECT_CREATED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    PVOID user = nullptr;
    UINT32 mode = 0;
    UINT32 key = 77;
    EXPECT_EQ(
        om->lpVtbl->CreateObjectByHandle(om, AsHandle(c.handle), &key, SetKey, 0, 0, &user, &mode),
        c.status);
    if (c.status == 0) {
      EXPECT_EQ(mode, c.mode);
      EXPECT_EQ(HandleOf(om, user), c.handle);
      if (c.mode == KSO_OBJECT_CREATED) {
        EXPECT_EQ(static_cast<Rec *>(user)->key, 77u);
      }
      // Both access arguments were 0, so only the reference has to go; the record itself stays in
      // the pool.
      om->lpVtbl->DecrementReference(om, user);
    } else {
      EXPECT_EQ(user, nullptr);
    }
  }
  EXPECT_EQ(HandleOf(om, live), 0x01010001u) << "the live record kept its handle";
  PVOID user = nullptr;
  ASSERT_EQ(om->lpVtbl->ReferenceObjectByHandle(om, AsHandle(0x01010001), 0, &user), 0u);
  EXPECT_EQ(user, live);
  om->lpVtbl->DecrementReference(om, user);
  // Blocks 1 and 9, sorted; block 0 was never made. The deleted record is
  // in use until its last reference goes.
  EXPECT_EQ(StatsOf(om), (Stats{8, 4, 0}));
  ObjectInfo *oi = omtest::Info(om);
  // The list links point at blockLink, so these casts hold only while blockLink is the first
  // member of BlockHeader.
  auto *first = reinterpret_cast<BlockHeader *>(oi->blockList.Flink);
  auto *second = reinterpret_cast<BlockHeader *>(first->blockLink.Flink);
  EXPECT_EQ(first->blockId, 1u);
  EXPECT_EQ(second->blockId, 9u);
  // The list is circular: the last block points back to the head in the pool, which is not a block
  // itself.
  EXPECT_EQ(second->blockLink.Flink, &oi->blockList);
  // The next create fills the lowest missing id.
  PVOID r = nullptr;
  // Slot 4 is the last free slot of block 1 and is used before the free slots of block 9, giving
  // 0x04010001.
  ASSERT_EQ(om->lpVtbl->AllocateObject(om, &r), 0u);
  EXPECT_EQ(HandleOf(om, r), 0x04010001u);
  om->lpVtbl->DecrementReference(om, held);
}

// The call takes no list index, so with two lists nothing would say where the record belongs. It
// is refused before any block is made, although the handle itself is well formed.
TEST_F(objects_by_handle, OnlyPoolsWithOneHashList) {
  IOM *om = MakePool(4, 0, 2);
  PVOID user = nullptr;
  UINT32 mode = 0;
  EXPECT_EQ(om->lpVtbl->CreateObjectByHandle(om, AsHandle(0x01010001), nullptr, nullptr, 0, 0,
                                             &user, &mode),
            kBadArgument);
  EXPECT_EQ(StatsOf(om), (Stats{0, 0, 0}));
}

} // namespace
