// The security-attribute stand-in itself, reached through liborvik as the
// secure object manager reaches it: atomic create-or-open, failing init,
// deferred release of ended attributes, concurrent creators, the cursor of
// its enumeration, deregistration and the test controls.
#include "sa_standin.h"

#include "orvik_testhooks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

// The handles are plain numbers compared by value and never followed. All contexts made here share
// one type, so the id alone tells them apart.
SCHANDLE Ctx(uintptr_t id) {
  return SCHANDLE{reinterpret_cast<HANDLE>(uintptr_t{0x5A}), reinterpret_cast<HANDLE>(id)};
}

const GUID kOwner = {0x5A5A0001, 0x0001, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 1}};

// What the routines of the registration under test saw, in order.
struct Events {
  // Atomic because the concurrent test may run the init routine on any of its threads. The vectors
  // have no lock: in these tests the release and clean-up routines run on the main thread.
  std::atomic<int> inits{0};
  std::vector<std::string> order; // "release <data>", "cleanup <data>"
  std::vector<UINT64> releasedData;
} g_events;

// Both pointers lead to a UINT64, which is why the tests register a data size of 8.
KSSTATUS StoreInit(PVOID data, PVOID init) {
  g_events.inits.fetch_add(1);
  *static_cast<UINT64 *>(data) = *static_cast<UINT64 *>(init);
  return 0;
}

KSSTATUS FailingInit(PVOID, PVOID) {
  return 0xC0DE0042;
}

void OnRelease(PVOID data) {
  g_events.order.push_back("release");
  // Reading the value here also checks that the data is still there when the release routine runs.
  g_events.releasedData.push_back(*static_cast<UINT64 *>(data));
}

void OnCleanup(SCHANDLE, PVOID) {
  g_events.order.push_back("cleanup");
}

class sa_standin : public ::testing::Test {
protected:
  void SetUp() override {
    sastandin::Install();
    // The counters and pending failures are shared by the whole process, so leftovers of an
    // earlier test are cleared before this one makes its instance.
    sastandin::ResetCounts();
    g_events.inits = 0;
    g_events.order.clear();
    g_events.releasedData.clear();
    ASSERT_EQ(OrvikCreateInstance(&CLSID_SecurityAttributeManager, nullptr,
                                  &IID_IContextAttribute_1, reinterpret_cast<void **>(&isa_)),
              0u);
    ASSERT_EQ(isa_->lpVtbl->SARegisterAttribute(isa_, &kOwner, 8, OnCleanup, OnRelease, &reg_), 0u);
  }
  void TearDown() override {
    // Deregistering needs the instance, so it comes before the release. It finishes every
    // attribute that nobody references, so a test that forgot a Dereference shows up in the
    // LiveAttributes check below.
    EXPECT_EQ(isa_->lpVtbl->SADeregisterAttribute(isa_, reg_), 0u);
    EXPECT_EQ(isa_->lpVtbl->Release(isa_), 0u);
    EXPECT_EQ(sastandin::LiveAttributes(), 0u);
    EXPECT_EQ(sastandin::LiveInstances(), 0u);
  }

  // Asks for exclusive access (1) on a new attribute and shared (2) on an existing one. The
  // address of the local `value` is good enough because the init routine runs before SACreate
  // returns.
  KSSTATUS Create(SCHANDLE c, UINT64 value, Attribute **out, UINT32 *mode,
                  PFN_SA_INIT init = StoreInit) {
    return isa_->lpVtbl->SACreate(isa_, c, reg_, &value, init, 1, 2, out, mode);
  }
  UINT64 DataOf(Attribute *a) { return *static_cast<UINT64 *>(a->pData); }

  ISA *isa_ = nullptr;
  HANDLE reg_ = nullptr;
};

TEST_F(sa_standin, CreateOpensWhatExistsAndReferenceNeedsOne) {
  // Starts as a non-null value, so the null below proves that the failing call cleared it.
  Attribute *none = reinterpret_cast<Attribute *>(1);
  EXPECT_EQ(isa_->lpVtbl->SAReference(isa_, Ctx(1), reg_, 2, &none), sastandin::kNoAttribute);
  EXPECT_EQ(none, nullptr);

  Attribute *first = nullptr;
  Attribute *second = nullptr;
  UINT32 mode = 0;
  ASSERT_EQ(Create(Ctx(1), 7, &first, &mode), 0u);
  EXPECT_EQ(mode, 1u);
  ASSERT_EQ(Create(Ctx(1), 8, &second, &mode), 0u);
  EXPECT_EQ(mode, 2u);
  EXPECT_EQ(first, second);
  EXPECT_EQ(g_events.inits.load(), 1) << "the init routine runs for a new attribute only";
  // The 8 passed by the second call was ignored, as opening does not run the init routine.
  EXPECT_EQ(DataOf(first), 7u);
  EXPECT_TRUE(first->hSC.hTypeId == Ctx(1).hTypeId && first->hSC.hId == Ctx(1).hId);

  Attribute *ref = nullptr;
  ASSERT_EQ(isa_->lpVtbl->SAReference(isa_, Ctx(1), reg_, 2, &ref), 0u);
  EXPECT_EQ(ref, first);
  SCHANDLE got{};
  EXPECT_EQ(isa_->lpVtbl->SAGetSCHandle(isa_, ref, &got), 0u);
  EXPECT_EQ(got.hId, Ctx(1).hId);
  // A pair is compared as a pair: the same id under another type is another context.
  SCHANDLE otherType{reinterpret_cast<HANDLE>(uintptr_t{0x5B}), Ctx(1).hId};
  EXPECT_EQ(isa_->lpVtbl->SAReference(isa_, otherType, reg_, 0, &none), sastandin::kNoAttribute);

  EXPECT_EQ(isa_->lpVtbl->SADereference(isa_, 2, ref), 0u);
  EXPECT_EQ(isa_->lpVtbl->SADereference(isa_, 2, second), 0u);
  EXPECT_EQ(isa_->lpVtbl->SADereference(isa_, 1, first), 0u);
  // Two creates and one reference made three references, and the three calls above dropped them.
  // The attribute still exists but has no holder, so a fourth drop is refused.
  EXPECT_EQ(isa_->lpVtbl->SADereference(isa_, 1, first), sastandin::kBadArgument)
      << "no reference left to drop";
  EXPECT_EQ(sastandin::AttributesMade(), 1u);
  EXPECT_TRUE(g_events.order.empty()) << "nothing released while the context lives";
}

TEST_F(sa_standin, FailingInitLeavesNoAttribute) {
  Attribute *a = reinterpret_cast<Attribute *>(1);
  UINT32 mode = 0;
  EXPECT_EQ(Create(Ctx(2), 1, &a, &mode, FailingInit), 0xC0DE0042u);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(sastandin::LiveAttributes(), 0u);
  EXPECT_EQ(isa_->lpVtbl->SAReference(isa_, Ctx(2), reg_, 2, &a), sastandin::kNoAttribute);
  // Mode 1 shows that the failed try left nothing behind to open: this call made the attribute
  // itself.
  ASSERT_EQ(Create(Ctx(2), 2, &a, &mode), 0u);
  EXPECT_EQ(mode, 1u);
  EXPECT_EQ(isa_->lpVtbl->SADereference(isa_, 1, a), 0u);
  EXPECT_TRUE(g_events.order.empty()) << "a failed attribute is never released";
}

TEST_F(sa_standin, EndedAttributeIsReleasedAtItsLastReference) {
  Attribute *held = nullptr;
  UINT32 mode = 0;
  ASSERT_EQ(Create(Ctx(3), 30, &held, &mode), 0u);
  // The creator's reference is still out, so this only marks the attribute as ended and takes it
  // off the lists.
  sastandin::EndContext(Ctx(3));
  EXPECT_TRUE(g_events.order.empty()) << "held by its creator";
  Attribute *none = nullptr;
  EXPECT_EQ(isa_->lpVtbl->SAReference(isa_, Ctx(3), reg_, 2, &none), sastandin::kNoAttribute);

  // The context's name may be used again: a new attribute beside the ended one.
  Attribute *fresh = nullptr;
  ASSERT_EQ(Create(Ctx(3), 31, &fresh, &mode), 0u);
  EXPECT_EQ(mode, 1u);
  EXPECT_NE(fresh, held);
  EXPECT_EQ(sastandin::LiveAttributes(), 2u);

  // Drops the last reference of an attribute that has already ended, so both routines run inside
  // this call, for the value 30 only.
  EXPECT_EQ(isa_->lpVtbl->SADereference(isa_, 1, held), 0u);
  EXPECT_EQ(g_events.order, (std::vector<std::string>{"release", "cleanup"}));
  EXPECT_EQ(g_events.releasedData, (std::vector<UINT64>{30}));
  // The same drop to zero, but this attribute has not ended, so nothing is released until the
  // context ends below.
  EXPECT_EQ(isa_->lpVtbl->SADereference(isa_, 1, fresh), 0u);
  EXPECT_EQ(sastandin::LiveAttributes(), 1u) << "the fresh one lives on with its context";

  // Ending a context whose attribute nobody holds releases it at once.
  sastandin::EndContext(Ctx(3));
  EXPECT_EQ(g_events.releasedData, (std::vector<UINT64>{30, 31}));
  EXPECT_EQ(sastandin::LiveAttributes(), 0u);
}

// The delay keeps the attribute unready long enough for the other threads to arrive and wait for
// it, which an instant init would rarely show.
KSSTATUS SlowInit(PVOID data, PVOID init) {
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return StoreInit(data, init);
}

TEST_F(sa_standin, ConcurrentCreatorsGetOneAttribute) {
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::vector<Attribute *> got(kThreads);
  std::vector<UINT32> modes(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      // Holds every thread back until all eight have started, so that their creates overlap.
      while (ready.load() < kThreads) {
      }
      UINT64 value = 100 + t;
      ASSERT_EQ(
          isa_->lpVtbl->SACreate(isa_, Ctx(4), reg_, &value, SlowInit, 1, 2, &got[t], &modes[t]),
          0u);
      // The creator holds the attribute exclusively (access 1), the others
      // shared (access 2): each drops what its mode says it holds, and the
      // openers wait for the creator's drop.
      EXPECT_EQ(isa_->lpVtbl->SADereference(isa_, modes[t], got[t]), 0u);
    });
  }
  // Each thread writes only its own elements of `got` and `modes`, so no lock is needed, but they
  // may be read only after the joins.
  for (auto &th : threads) {
    th.join();
  }
  int created = 0;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(got[t], got[0]);
    created += modes[t] == 1 ? 1 : 0;
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(g_events.inits.load(), 1);
  EXPECT_EQ(sastandin::AttributesMade(), 1u);
}

TEST_F(sa_standin, EnumerationFollowsCreationOrderWithItsCursor) {
  UINT32 mode = 0;
  Attribute *a[3] = {};
  for (uintptr_t i = 0; i < 3; ++i) {
    // The ids go down, 50, 49, 48, while the attributes are made in the order 0, 1, 2. A walk in
    // key order would give the third before the first, so the result tells the two orders apart.
    ASSERT_EQ(Create(Ctx(50 - i), i, &a[i], &mode), 0u);
    EXPECT_EQ(isa_->lpVtbl->SADereference(isa_, 1, a[i]), 0u);
  }
  // Nobody holds it any more, so it is freed at once and the enumeration has to step over the gap
  // in the sequence.
  sastandin::EndContext(Ctx(49)); // the second one made

  SCHANDLE type{};
  // A zeroed cursor starts before the first attribute. The same variable is passed on every round,
  // as each call stores its position in it.
  SCHANDLE cursor{};
  std::vector<Attribute *> seen;
  for (;;) {
    Attribute *next = nullptr;
    KSSTATUS st =
        isa_->lpVtbl->SAEnumerate(isa_, nullptr, reg_, &type, &cursor, nullptr, nullptr, 2, &next);
    if (st != 0) {
      EXPECT_EQ(st, sastandin::kNoMoreContexts);
      break;
    }
    seen.push_back(next);
    EXPECT_EQ(isa_->lpVtbl->SADereference(isa_, 2, next), 0u);
  }
  EXPECT_EQ(seen, (std::vector<Attribute *>{a[0], a[2]}));
}

TEST_F(sa_standin, DeregisteringEndsEveryContextOfTheAttribute) {
  HANDLE other = nullptr;
  // The same component id may be registered twice; each registration gets its own handle and its
  // own attributes.
  ASSERT_EQ(isa_->lpVtbl->SARegisterAttribute(isa_, &kOwner, 8, OnCleanup, OnRelease, &other), 0u);
  UINT32 mode = 0;
  Attribute *a = nullptr;
  UINT64 value = 60;
  for (uintptr_t i = 60; i < 63; ++i) {
    ASSERT_EQ(isa_->lpVtbl->SACreate(isa_, Ctx(i), other, &value, StoreInit, 0, 0, &a, &mode), 0u);
    EXPECT_EQ(isa_->lpVtbl->SADereference(isa_, 0, a), 0u);
  }
  // Context 60 now has two attributes, one for each registration, and only one of them may go
  // below.
  ASSERT_EQ(Create(Ctx(60), 64, &a, &mode), 0u); // the other registration, same context
  EXPECT_EQ(isa_->lpVtbl->SADereference(isa_, 1, a), 0u);

  EXPECT_EQ(isa_->lpVtbl->SADeregisterAttribute(isa_, other), 0u);
  // The three attributes of contexts 60 to 62 go; the one left is the fixture's own in context 60.
  EXPECT_EQ(g_events.releasedData.size(), 3u);
  EXPECT_EQ(sastandin::LiveAttributes(), 1u);
  EXPECT_EQ(isa_->lpVtbl->SADeregisterAttribute(isa_, other), sastandin::kBadArgument);
  // A deregistered handle is refused as a bad argument, even though the context had an attribute
  // under it before.
  EXPECT_EQ(isa_->lpVtbl->SACreate(isa_, Ctx(60), other, &value, StoreInit, 0, 0, &a, &mode),
            sastandin::kBadArgument);
}

TEST_F(sa_standin, AcquireHoldsOthersOutAndDeleteEndsTheAttribute) {
  Attribute *a = nullptr;
  UINT32 mode = 0;
  // Without an init routine the eight bytes stay zero, which the release routine can still read at
  // the end. Access 0 leaves the lock free for the SAAcquire below.
  ASSERT_EQ(isa_->lpVtbl->SACreate(isa_, Ctx(8), reg_, nullptr, nullptr, 0, 0, &a, &mode), 0u);
  Attribute *held = nullptr;
  ASSERT_EQ(isa_->lpVtbl->SAReference(isa_, Ctx(8), reg_, 0, &held), 0u);
  ASSERT_EQ(held, a);

  // An exclusive hold keeps a shared reference waiting until its release.
  ASSERT_EQ(isa_->lpVtbl->SAAcquire(isa_, a, 1), 0u);
  std::atomic<bool> in{false};
  std::thread reader([&] {
    Attribute *r = nullptr;
    // Waits for the attribute's lock with the state's lock already dropped; otherwise the
    // SARelease on the main thread could not get in to end the wait.
    EXPECT_EQ(isa_->lpVtbl->SAReference(isa_, Ctx(8), reg_, 2, &r), 0u);
    in.store(true);
    EXPECT_EQ(isa_->lpVtbl->SADereference(isa_, 2, r), 0u);
  });
  // Gives the reader time to reach the lock. On a slow machine the check still passes, because
  // `in` cannot be set while the exclusive hold lasts.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(in.load());
  EXPECT_EQ(isa_->lpVtbl->SARelease(isa_, a), 0u);
  reader.join();
  EXPECT_TRUE(in.load());

  // Delete drops the caller's reference and ends the attribute; the other
  // reference keeps it until its drop.
  EXPECT_EQ(isa_->lpVtbl->SADelete(isa_, a, 0), 0u);
  Attribute *none = nullptr;
  EXPECT_EQ(isa_->lpVtbl->SAReference(isa_, Ctx(8), reg_, 2, &none), sastandin::kNoAttribute);
  EXPECT_TRUE(g_events.order.empty());
  SCHANDLE owner{};
  // A holder can still use an ended attribute; only new references are refused.
  EXPECT_EQ(isa_->lpVtbl->SAGetSCHandle(isa_, held, &owner), 0u);
  EXPECT_EQ(owner.hId, Ctx(8).hId);
  EXPECT_EQ(isa_->lpVtbl->SAGetSCHandle(isa_, nullptr, &owner), sastandin::kBadArgument);
  EXPECT_EQ(isa_->lpVtbl->SADereference(isa_, 0, held), 0u);
  EXPECT_EQ(g_events.order, (std::vector<std::string>{"release", "cleanup"}));
  // The attribute has been freed, and the stale pointer is only looked up among the live ones, so
  // the call is refused without following it.
  EXPECT_EQ(isa_->lpVtbl->SAAcquire(isa_, held, 1), sastandin::kBadArgument) << "gone";
}

TEST_F(sa_standin, ControlsCountFailAndRecord) {
  const unsigned creates = sastandin::Calls(sastandin::Slot::Create);
  sastandin::FailNext(sastandin::Slot::Create, 0xC0DE0001, 2);
  Attribute *a = nullptr;
  UINT32 mode = 0;
  EXPECT_EQ(Create(Ctx(7), 1, &a, &mode), 0xC0DE0001u);
  EXPECT_EQ(Create(Ctx(7), 1, &a, &mode), 0xC0DE0001u);
  EXPECT_EQ(sastandin::LiveAttributes(), 0u);
  // Both injected failures are used up, so the third call does the work. All three are counted, as
  // the last check of this part shows.
  ASSERT_EQ(Create(Ctx(7), 1, &a, &mode), 0u);
  EXPECT_EQ(isa_->lpVtbl->SADereference(isa_, 1, a), 0u);
  EXPECT_EQ(sastandin::Calls(sastandin::Slot::Create), creates + 3);

  // Drops the record of the creation made in SetUp, so that `asked` holds just the two requests
  // below.
  sastandin::ResetCounts();
  ISA *passive = nullptr;
  void *refused = reinterpret_cast<void *>(1);
  ASSERT_EQ(OrvikCreateInstance(&CLSID_SecurityAttributeManager, nullptr,
                                &IID_IPassiveContextAttribute_1,
                                reinterpret_cast<void **>(&passive)),
            0u);
  // The expected status is severity 3 in the top two bits, facility 2009 (0x7D9) below them and
  // code 2: 0xC0000000 + 0x07D90000 + 2 = 0xC7D90002.
  EXPECT_EQ(
      OrvikCreateInstance(&CLSID_SecurityAttributeManager, nullptr, &IID_ITolvarKstl_1, &refused),
      0xC7D90002u);
  EXPECT_EQ(refused, nullptr);
  const std::vector<GUID> asked = sastandin::AskedInterfaces();
  // The refused request is listed too, because the factory records the id before it decides.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_TRUE(KsIsEqualGuid(&asked[0], &IID_IPassiveContextAttribute_1));
  EXPECT_TRUE(KsIsEqualGuid(&asked[1], &IID_ITolvarKstl_1));
  // The fixture's instance and `passive`; the refused creation made none.
  EXPECT_EQ(sastandin::LiveInstances(), 2u);
  EXPECT_EQ(passive->lpVtbl->Release(passive), 0u);
  sastandin::EndContext(Ctx(7));
}

} // namespace
