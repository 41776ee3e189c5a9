// Records kept per security context: equal handles in different contexts,
// a record's own context, the caller's whole record beside its header, the
// record operations reaching the record's own pool, eight threads racing to
// make a fresh context's pool, and the access that a create or a find keeps
// across the drop of the context's reference.
#include "secure_om_test_support.h"

#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace scomtest;

class secure_om_contexts : public SecureTest {};

TEST_F(secure_om_contexts, EqualHandlesStayApart) {
  ISCOM_2 *sc = Manager();
  ASSERT_NE(sc, nullptr);
  const SCHANDLE a = Context(10, 1);
  const SCHANDLE b = Context(10, 2);
  PVOID a1 = Create(sc, a, 1, true, true);
  PVOID a2 = Create(sc, a, 2, true, true);
  PVOID b1 = Create(sc, b, 11, true, true);
  PVOID b2 = Create(sc, b, 12, true, true);
  PVOID b3 = Create(sc, b, 13, true, true);
  EXPECT_EQ(HandleOf(sc, a1), 0x01010001u);
  EXPECT_EQ(HandleOf(sc, b1), 0x01010001u);
  EXPECT_EQ(HandleOf(sc, a2), HandleOf(sc, b2));

  // A find in A never returns B's record.
  PVOID found = reinterpret_cast<PVOID>(1);
  UINT32 key = 11;
  EXPECT_EQ(sc->lpVtbl->FindObject(sc, a, &key, KeyEquals, 0, 0, &found), kNotFound);
  EXPECT_EQ(found, nullptr);
  key = 1;
  ASSERT_EQ(sc->lpVtbl->FindObject(sc, a, &key, KeyEquals, 0, 0, &found), 0u);
  EXPECT_EQ(found, a1);
  EXPECT_EQ(sc->lpVtbl->DecrementReference(sc, found), 0u);

  // B's handles used in A name A's record with that handle, or nothing.
  ASSERT_EQ(sc->lpVtbl->ReferenceObjectByHandle(sc, a, AsHandle(HandleOf(sc, b2)), 0, &found), 0u);
  EXPECT_EQ(found, a2);
  EXPECT_EQ(sc->lpVtbl->DecrementReference(sc, found), 0u);
  EXPECT_EQ(sc->lpVtbl->ReferenceObjectByHandle(sc, a, AsHandle(HandleOf(sc, b3)), 0, &found),
            kBadHandle);
  EXPECT_EQ(found, nullptr);

  // Each record carries its context; a pair is compared as a pair.
  const std::map<PVOID, SCHANDLE> owners = {{a1, a}, {a2, a}, {b1, b}, {b2, b}, {b3, b}};
  for (const auto &[rec, owner] : owners) {
    SCHANDLE got{};
    ASSERT_EQ(sc->lpVtbl->GetObjectSecurityContext(sc, rec, &got), 0u);
    EXPECT_TRUE(SameContext(got, owner)) << static_cast<Rec *>(rec)->key;
  }
  SCHANDLE got{};
  EXPECT_EQ(sc->lpVtbl->GetObjectSecurityContext(sc, nullptr, &got), kBadArgument);
  EXPECT_EQ(sc->lpVtbl->GetObjectSecurityContext(sc, a1, nullptr), kBadArgument);
  key = 1;
  EXPECT_EQ(sc->lpVtbl->FindObject(sc, Context(11, 1), &key, KeyEquals, 0, 0, &found), kNoMore)
      << "the same id under another type is another context";
}

// Records larger than the tests' usual ones, filled to their last byte by
// the init routine: neighbours in a block, and the header before each, stay
// whole.
struct Wide {
  unsigned char bytes[41];
};

KSSTATUS FillWide(PVOID user, PVOID data) {
  std::memset(user, *static_cast<unsigned char *>(data), sizeof(Wide));
  return 0;
}

TEST_F(secure_om_contexts, WholeRecordsBesideTheirHeaders) {
  ISCOM_2 *sc = NewManager<ISCOM_2>(IID_ISCObjectManager_2);
  ASSERT_NE(sc, nullptr);
  managers_.push_back(sc);
  ASSERT_EQ(sc->lpVtbl->Initialize(sc, &kComponent, sizeof(Wide), 3, 0, 1, RecordDelete, nullptr,
                                   nullptr, 0),
            0u);
  std::vector<std::pair<PVOID, SCHANDLE>> made;
  for (unsigned char fill = 1; fill <= 14; ++fill) {
    const SCHANDLE c = Context(14, fill % 2);
    PVOID user = nullptr;
    ASSERT_EQ(
        sc->lpVtbl->CreateObject(sc, c, &fill, FillWide, nullptr, nullptr, 0, 0, 0, &user, nullptr),
        0u);
    made.emplace_back(user, c);
  }
  for (size_t i = 0; i < made.size(); ++i) {
    const auto *bytes = static_cast<const unsigned char *>(made[i].first);
    for (size_t at = 0; at < sizeof(Wide); ++at) {
      ASSERT_EQ(bytes[at], i + 1) << "record " << i << ", byte " << at;
    }
    SCHANDLE owner{};
    EXPECT_EQ(sc->lpVtbl->GetObjectSecurityContext(sc, made[i].first, &owner), 0u);
    EXPECT_TRUE(SameContext(owner, made[i].second)) << "record " << i;
    EXPECT_EQ(sc->lpVtbl->DecrementReference(sc, made[i].first), 0u);
  }
  sastandin::EndContext(Context(14, 0));
  sastandin::EndContext(Context(14, 1));
  EXPECT_EQ(TheDeletes().Seen().size(), made.size());
}

// The calls that take only a record find the record's own pool, whichever
// context it is in.
TEST_F(secure_om_contexts, RecordCallsReachTheRecordsOwnPool) {
  ISCOM_2 *sc = Manager();
  ASSERT_NE(sc, nullptr);
  const SCHANDLE a = Context(15, 1);
  const SCHANDLE b = Context(15, 2);
  PVOID inA = Create(sc, a, 1, true, true);
  PVOID inB = Create(sc, b, 2, true, true);
  ASSERT_EQ(HandleOf(sc, inA), HandleOf(sc, inB));

  // A reference taken on B's record keeps it past the end of B.
  EXPECT_EQ(sc->lpVtbl->IncrementReference(sc, inB), 0u);
  sastandin::EndContext(b);
  EXPECT_TRUE(TheDeletes().Seen().empty());
  EXPECT_EQ(static_cast<Rec *>(inB)->key, 2u);
  EXPECT_EQ(sc->lpVtbl->DecrementReference(sc, inB), 0u);
  EXPECT_EQ(TheDeletes().Seen(), (std::multiset<PVOID>{inB}));

  // A's record, with two references taken, held exclusively and deleted:
  // the delete drops one, and the handle names nothing in A from then on.
  EXPECT_EQ(sc->lpVtbl->IncrementReference(sc, inA), 0u);
  EXPECT_EQ(sc->lpVtbl->IncrementReference(sc, inA), 0u);
  EXPECT_EQ(sc->lpVtbl->AcquireObject(sc, inA, KSO_OBJECT_EXCLUSIVE_ACCESS), 0u);
  const UINT32 handle = HandleOf(sc, inA);
  EXPECT_EQ(sc->lpVtbl->DeleteObject(sc, inA, KSO_OBJECT_EXCLUSIVE_ACCESS), 0u);
  PVOID user = reinterpret_cast<PVOID>(1);
  EXPECT_EQ(sc->lpVtbl->ReferenceObjectByHandle(sc, a, AsHandle(handle), 0, &user), kBadHandle);
  EXPECT_EQ(user, nullptr);
  EXPECT_EQ(TheDeletes().Seen(), (std::multiset<PVOID>{inB})) << "one reference is left";
  EXPECT_EQ(sc->lpVtbl->DereferenceObject(sc, inA, 0), 0u);
  EXPECT_EQ(TheDeletes().Seen(), (std::multiset<PVOID>{inA, inB}));
  sastandin::EndContext(a);
}

TEST_F(secure_om_contexts, AllOnesPairIsNoContext) {
  ISCOM_2 *sc = Manager();
  ASSERT_NE(sc, nullptr);
  UINT32 key = 1;
  PVOID user = reinterpret_cast<PVOID>(1);
  EXPECT_EQ(sc->lpVtbl->CreateObject(sc, kAllContexts, &key, SetKey, nullptr, nullptr, 0, 0, 0,
                                     &user, nullptr),
            kBadArgument);
  EXPECT_EQ(user, nullptr);
  EXPECT_EQ(sastandin::Calls(sastandin::Slot::Create), 0u);
  // Only one half all ones is an ordinary context.
  const SCHANDLE half = Context(~uintptr_t{0}, 1);
  PVOID rec = Create(sc, half, 1, true, true);
  EXPECT_NE(rec, nullptr);
  EXPECT_EQ(sc->lpVtbl->FindObject(sc, half, &key, KeyEquals, 0, 0, &user), 0u);
  EXPECT_EQ(user, rec);
  EXPECT_EQ(sc->lpVtbl->DecrementReference(sc, user), 0u);
}

TEST_F(secure_om_contexts, FirstCreatesRaceForOnePool) {
  // Level 3: the pool lock and every record lock are mutexes, so the
  // counters show every lock of a pool left behind as well as its memory.
  ISCOM_2 *sc = Manager(3, 8, 1);
  ASSERT_NE(sc, nullptr);
  constexpr int kThreads = 8;
  constexpr UINT32 kKeys = 4;
  const SCHANDLE race = Context(12, 1);
  const SCHANDLE calm = Context(12, 2);
  const OwnCounters start = ReadOwnCounters();
  const UINT32 poolsBefore = OrvikTestCreationCount(&CLSID_ObjectManagerDataStore);

  PVOID got[kThreads] = {};
  UINT32 modes[kThreads] = {};
  Within(60, [&] {
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        UINT32 key = static_cast<UINT32>(t) % kKeys;
        ready.fetch_add(1);
        while (ready.load() < kThreads) {
        }
        EXPECT_EQ(sc->lpVtbl->CreateObject(sc, race, &key, SetKey, &key, KeyEquals, 0, 0, 0,
                                           &got[t], &modes[t]),
                  0u);
      });
    }
    for (auto &th : threads) {
      th.join();
    }
  });
  for (UINT32 key = 0; key < kKeys; ++key) {
    SCOPED_TRACE(key);
    int creators = 0;
    for (int t = 0; t < kThreads; ++t) {
      if (static_cast<UINT32>(t) % kKeys == key) {
        EXPECT_EQ(got[t], got[key]);
        creators += modes[t] == KSO_OBJECT_CREATED ? 1 : 0;
      }
    }
    EXPECT_EQ(creators, 1);
  }
  EXPECT_EQ(sastandin::AttributesMade(), 1u);
  const UINT32 poolsMade = OrvikTestCreationCount(&CLSID_ObjectManagerDataStore) - poolsBefore;
  EXPECT_GE(poolsMade, 1u);
  EXPECT_LE(poolsMade, static_cast<UINT32>(kThreads));

  // Only the winner's pool lives: the race costs kstl what the same calls
  // cost one after another in another context.
  const OwnCounters afterRace = ReadOwnCounters();
  for (int t = 0; t < kThreads; ++t) {
    UINT32 key = static_cast<UINT32>(t) % kKeys;
    PVOID user = nullptr;
    ASSERT_EQ(
        sc->lpVtbl->CreateObject(sc, calm, &key, SetKey, &key, KeyEquals, 0, 0, 0, &user, nullptr),
        0u);
    EXPECT_EQ(sc->lpVtbl->DecrementReference(sc, user), 0u);
  }
  const OwnCounters afterCalm = ReadOwnCounters();
  EXPECT_EQ(afterRace.info.MemoryPagedInUse - start.info.MemoryPagedInUse,
            afterCalm.info.MemoryPagedInUse - afterRace.info.MemoryPagedInUse);
  EXPECT_EQ(afterRace.info.MutexInUse - start.info.MutexInUse,
            afterCalm.info.MutexInUse - afterRace.info.MutexInUse);
  EXPECT_GT(afterRace.info.MutexInUse, start.info.MutexInUse);

  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(sc->lpVtbl->DecrementReference(sc, got[t]), 0u);
  }
  sastandin::EndContext(race);
  sastandin::EndContext(calm);
  EXPECT_EQ(TheDeletes().Seen().size(), 2 * kKeys);
  EXPECT_TRUE(OwnCountersReturnTo(start)) << "now " << ::testing::PrintToString(ReadOwnCounters());
}

TEST_F(secure_om_contexts, KeptAccessHoldsTheRecordAfterTheCall) {
  // Level 0: read-write record locks, so shared holders meet and an
  // exclusive holder keeps them out.
  ISCOM_2 *sc = Manager(0);
  ASSERT_NE(sc, nullptr);
  const SCHANDLE c = Context(13, 1);
  UINT32 key = 5;
  PVOID mine = nullptr;
  UINT32 mode = 0;
  ASSERT_EQ(sc->lpVtbl->CreateObject(sc, c, &key, SetKey, &key, KeyEquals, 0,
                                     KSO_OBJECT_EXCLUSIVE_ACCESS, KSO_OBJECT_SHARED_ACCESS, &mine,
                                     &mode),
            0u);
  EXPECT_EQ(mode, KSO_OBJECT_CREATED);

  // A shared find elsewhere waits for the creator's exclusive hold.
  std::atomic<bool> found{false};
  std::thread finder([&] {
    UINT32 k = 5;
    PVOID user = nullptr;
    EXPECT_EQ(sc->lpVtbl->FindObject(sc, c, &k, KeyEquals, 0, KSO_OBJECT_SHARED_ACCESS, &user), 0u);
    found.store(true);
    EXPECT_EQ(sc->lpVtbl->DereferenceObject(sc, user, KSO_OBJECT_SHARED_ACCESS), 0u);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(found.load()) << "the creator's exclusive access was not kept";
  EXPECT_EQ(sc->lpVtbl->ReleaseObject(sc, mine), 0u);
  finder.join();
  EXPECT_TRUE(found.load());

  // An opener keeps the open access: shared, so another shared holder
  // gets in while it holds the record.
  PVOID again = nullptr;
  ASSERT_EQ(sc->lpVtbl->CreateObject(sc, c, &key, SetKey, &key, KeyEquals, 0,
                                     KSO_OBJECT_EXCLUSIVE_ACCESS, KSO_OBJECT_SHARED_ACCESS, &again,
                                     &mode),
            0u);
  EXPECT_EQ(mode, KSO_OBJECT_OPENED);
  EXPECT_EQ(again, mine);
  Within(10, [&] {
    PVOID user = nullptr;
    UINT32 k = 5;
    EXPECT_EQ(sc->lpVtbl->FindObject(sc, c, &k, KeyEquals, 0, KSO_OBJECT_SHARED_ACCESS, &user), 0u);
    EXPECT_EQ(sc->lpVtbl->DereferenceObject(sc, user, KSO_OBJECT_SHARED_ACCESS), 0u);
  });
  EXPECT_EQ(sc->lpVtbl->DereferenceObject(sc, again, KSO_OBJECT_SHARED_ACCESS), 0u);
  EXPECT_EQ(sc->lpVtbl->DecrementReference(sc, mine), 0u);
}

} // namespace
