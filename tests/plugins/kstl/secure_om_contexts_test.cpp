// Records kept per security context: equal handles in different contexts,
// a record's own context, eight threads racing to make a fresh context's
// pool, and the access that a create or a find keeps across the drop of
// the context's reference.
#include "secure_om_test_support.h"

#include <atomic>
#include <map>
#include <thread>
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
