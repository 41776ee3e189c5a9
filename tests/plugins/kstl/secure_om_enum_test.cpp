// Enumeration and statistics: every context's records through ISCOM_2 with
// both halves of the context all ones, one context's records with the
// position kept in ScanData (and ISCOM's scan handle), a context that ends
// between two calls, contexts without a pool, and statistics per context.
#include "secure_om_test_support.h"

#include <map>
#include <tuple>
#include <vector>

namespace {

using namespace scomtest;

class secure_om_enum : public SecureTest {};

BOOLEAN EvenKey(PVOID user, PVOID) {
  return static_cast<Rec *>(user)->key % 2 == 0 ? TRUE : FALSE;
}

// Runs an ISCOM_2 enumeration of `hSC` to its end; the records' keys in the
// order visited, with the context that GetObjectSecurityContext gives for
// each. Each record is taken with `access` and let go before the next call.
struct Visit {
  UINT32 key;
  SCHANDLE context;
};
std::vector<Visit> EnumerateAll(ISCOM_2 *sc, SCHANDLE hSC, PFN_OBJECT_COMPARE compare,
                                UINT32 access) {
  std::vector<Visit> visits;
  ScanData scan{};
  for (;;) {
    PVOID user = nullptr;
    KSSTATUS st = sc->lpVtbl->EnumerateObjects(sc, hSC, &scan, nullptr, compare, access, &user);
    if (st != 0) {
      EXPECT_EQ(st, kNoMore);
      EXPECT_EQ(user, nullptr);
      // The cursor stays at the end.
      EXPECT_EQ(sc->lpVtbl->EnumerateObjects(sc, hSC, &scan, nullptr, compare, access, &user),
                kNoMore);
      return visits;
    }
    Visit v{static_cast<Rec *>(user)->key, {}};
    EXPECT_EQ(sc->lpVtbl->GetObjectSecurityContext(sc, user, &v.context), 0u);
    if (SameContext(hSC, kAllContexts)) {
      EXPECT_TRUE(SameContext(scan.hLastSC, v.context)) << "hLastSC names the context scanned";
    }
    visits.push_back(v);
    EXPECT_EQ(sc->lpVtbl->DereferenceObject(sc, user, access), 0u);
  }
}

TEST_F(secure_om_enum, EveryContextsRecordsOnce) {
  ISCOM_2 *sc = Manager(0, 2, 1);
  ASSERT_NE(sc, nullptr);
  EXPECT_TRUE(EnumerateAll(sc, kAllContexts, nullptr, 0).empty()) << "no context yet";

  // Contexts in the order their pools were made, records in handle order;
  // an emptied pool gives nothing; key = context * 10 + record.
  const std::map<uintptr_t, UINT32> records = {{1, 3}, {2, 0}, {3, 1}, {4, 5}};
  std::vector<UINT32> expected;
  for (const auto &[id, count] : records) {
    if (count == 0) {
      PVOID gone = Create(sc, Context(30, id), 99, true, false);
      EXPECT_EQ(sc->lpVtbl->DeleteObject(sc, gone, 0), 0u);
    }
    for (UINT32 i = 0; i < count; ++i) {
      UINT32 key = static_cast<UINT32>(id) * 10 + i;
      Create(sc, Context(30, id), key, true, true);
      expected.push_back(key);
    }
  }
  for (UINT32 access : {0u, 1u, 2u}) {
    SCOPED_TRACE(access);
    std::vector<UINT32> keys;
    for (const Visit &v : EnumerateAll(sc, kAllContexts, nullptr, access)) {
      keys.push_back(v.key);
      EXPECT_TRUE(SameContext(v.context, Context(30, v.key / 10)));
    }
    EXPECT_EQ(keys, expected);
  }

  std::vector<UINT32> even;
  for (UINT32 key : expected) {
    if (key % 2 == 0) {
      even.push_back(key);
    }
  }
  std::vector<UINT32> keys;
  for (const Visit &v : EnumerateAll(sc, kAllContexts, EvenKey, 0)) {
    keys.push_back(v.key);
  }
  EXPECT_EQ(keys, even) << "the compare routine chooses in every context";
}

TEST_F(secure_om_enum, OneContextKeepsItsPositionInScanData) {
  ISCOM_2 *sc = Manager(0, 2, 1);
  ASSERT_NE(sc, nullptr);
  const SCHANDLE a = Context(31, 1);
  const SCHANDLE b = Context(31, 2);
  for (UINT32 key = 0; key < 5; ++key) {
    Create(sc, a, key, true, true);
  }
  for (UINT32 key = 10; key < 12; ++key) {
    Create(sc, b, key, true, true);
  }

  // Two scans side by side; each keeps its pool's scan handle.
  ScanData sa{};
  ScanData sb{};
  std::vector<UINT32> seenA;
  std::vector<UINT32> seenB;
  KSSTATUS stA = 0;
  KSSTATUS stB = 0;
  while (stA == 0 || stB == 0) {
    for (auto [hSC, scan, seen, st] :
         {std::make_tuple(a, &sa, &seenA, &stA), std::make_tuple(b, &sb, &seenB, &stB)}) {
      if (*st != 0) {
        continue;
      }
      PVOID user = nullptr;
      *st = sc->lpVtbl->EnumerateObjects(sc, hSC, scan, nullptr, nullptr, 0, &user);
      if (*st == 0) {
        seen->push_back(static_cast<Rec *>(user)->key);
        if (seen->size() == 1) {
          EXPECT_EQ(reinterpret_cast<uintptr_t>(scan->hEnumObject), 0x02010001u)
              << "next: index 2 of block 1";
        }
        EXPECT_EQ(sc->lpVtbl->DecrementReference(sc, user), 0u);
      }
    }
  }
  EXPECT_EQ(stA, kNoMore);
  EXPECT_EQ(stB, kNoMore);
  EXPECT_EQ(seenA, (std::vector<UINT32>{0, 1, 2, 3, 4}));
  EXPECT_EQ(seenB, (std::vector<UINT32>{10, 11}));

  // ISCOM keeps the pool's scan handle in the caller's HANDLE.
  ISCOM *sc1 = nullptr;
  ASSERT_EQ(
      sc->lpVtbl->QueryInterface(sc, &IID_ISCObjectManager_1, reinterpret_cast<void **>(&sc1)), 0u);
  HANDLE scan = nullptr;
  std::vector<UINT32> seen;
  PVOID user = nullptr;
  while (sc1->lpVtbl->EnumerateObjects(sc1, a, &scan, nullptr, nullptr, 0, &user) == 0) {
    seen.push_back(static_cast<Rec *>(user)->key);
    EXPECT_EQ(sc1->lpVtbl->DecrementReference(sc1, user), 0u);
  }
  EXPECT_EQ(seen, seenA);
  // Back to ISCOM_2 for the fixture's release.
  ISCOM_2 *back = nullptr;
  ASSERT_EQ(
      sc1->lpVtbl->QueryInterface(sc1, &IID_ISCObjectManager_2, reinterpret_cast<void **>(&back)),
      0u);
  EXPECT_EQ(back->lpVtbl->Release(back), 2u);
  EXPECT_EQ(sc1->lpVtbl->Release(sc1), 1u);
}

TEST_F(secure_om_enum, ContextEndedBetweenTwoCallsFailsTheNext) {
  ISCOM_2 *sc = Manager(0, 4, 1);
  ASSERT_NE(sc, nullptr);
  const SCHANDLE a = Context(32, 1);
  const SCHANDLE b = Context(32, 2);
  Create(sc, a, 1, true, true);
  Create(sc, a, 2, true, true);
  Create(sc, b, 3, true, true);

  ScanData scan{};
  PVOID user = nullptr;
  ASSERT_EQ(sc->lpVtbl->EnumerateObjects(sc, kAllContexts, &scan, nullptr, nullptr, 0, &user), 0u);
  EXPECT_EQ(static_cast<Rec *>(user)->key, 1u);
  EXPECT_TRUE(SameContext(scan.hLastSC, a));
  EXPECT_EQ(sc->lpVtbl->DecrementReference(sc, user), 0u);
  sastandin::EndContext(a);
  EXPECT_EQ(sc->lpVtbl->EnumerateObjects(sc, kAllContexts, &scan, nullptr, nullptr, 0, &user),
            sastandin::kNoAttribute);
  EXPECT_EQ(user, nullptr);

  // A new scan visits what is left.
  std::vector<UINT32> keys;
  for (const Visit &v : EnumerateAll(sc, kAllContexts, nullptr, 0)) {
    keys.push_back(v.key);
  }
  EXPECT_EQ(keys, (std::vector<UINT32>{3}));
}

TEST_F(secure_om_enum, ContextWithoutPoolEndsAtOnce) {
  ISCOM_2 *sc = Manager(0, 4, 1);
  ASSERT_NE(sc, nullptr);
  const SCHANDLE none = Context(33, 1);
  const SCHANDLE some = Context(33, 2);
  Create(sc, some, 1, true, true);
  ISCOM *sc1 = nullptr;
  ASSERT_EQ(
      sc->lpVtbl->QueryInterface(sc, &IID_ISCObjectManager_1, reinterpret_cast<void **>(&sc1)), 0u);

  OrvikTestClearStatusRing();
  HANDLE scan = nullptr;
  PVOID user = reinterpret_cast<PVOID>(1);
  EXPECT_EQ(sc1->lpVtbl->EnumerateObjects(sc1, none, &scan, nullptr, nullptr, 0, &user), kNoMore);
  EXPECT_EQ(user, nullptr);
  EXPECT_EQ(RingCount(kNoMore), 1u) << "an enumeration without a pool is reported";
  UINT32 key = 1;
  user = reinterpret_cast<PVOID>(1);
  EXPECT_EQ(sc1->lpVtbl->FindObject(sc1, none, &key, KeyEquals, 0, 0, &user), kNoMore);
  EXPECT_EQ(user, nullptr);
  EXPECT_EQ(RingCount(kNoMore), 1u) << "a find's miss is not";
  // The end of a pool that exists is a miss as well.
  scan = nullptr;
  while (sc1->lpVtbl->EnumerateObjects(sc1, some, &scan, nullptr, nullptr, 0, &user) == 0) {
    EXPECT_EQ(sc1->lpVtbl->DecrementReference(sc1, user), 0u);
  }
  EXPECT_EQ(RingCount(kNoMore), 1u);

  ISCOM_2 *sc2 = nullptr;
  ASSERT_EQ(
      sc1->lpVtbl->QueryInterface(sc1, &IID_ISCObjectManager_2, reinterpret_cast<void **>(&sc2)),
      0u);
  ScanData data{};
  EXPECT_EQ(sc2->lpVtbl->EnumerateObjects(sc2, none, &data, nullptr, nullptr, 0, &user), kNoMore);
  EXPECT_EQ(RingCount(kNoMore), 2u) << "ISCOM_2's one-context enumeration works as ISCOM's";
  EXPECT_EQ(sc2->lpVtbl->Release(sc2), 2u);
  EXPECT_EQ(sc1->lpVtbl->Release(sc1), 1u);
}

TEST_F(secure_om_enum, StatisticsPerContext) {
  // One permanent block of four records in every context's pool.
  ISCOM_2 *sc = Manager(0, 4, 1, RecordDelete, nullptr, 1);
  ASSERT_NE(sc, nullptr);
  const SCHANDLE a = Context(34, 1);
  const SCHANDLE b = Context(34, 2);
  for (UINT32 key = 0; key < 3; ++key) {
    Create(sc, a, key, true, true);
  }
  PVOID last = nullptr;
  for (UINT32 key = 0; key < 5; ++key) {
    last = Create(sc, b, key, true, true);
  }
  struct Case {
    SCHANDLE context;
    UINT32 allocated, inUse;
  };
  auto check = [sc](const Case &c) {
    UINT32 allocated = 7, inUse = 7, preallocated = 7;
    EXPECT_EQ(sc->lpVtbl->GetObjectStats(sc, c.context, &allocated, &inUse, &preallocated), 0u);
    EXPECT_EQ(allocated, c.allocated);
    EXPECT_EQ(inUse, c.inUse);
    EXPECT_EQ(preallocated, 0u);
  };
  for (const Case &c : {Case{a, 4, 3}, Case{b, 8, 5}, Case{Context(34, 3), 0, 0}}) {
    check(c);
  }
  EXPECT_EQ(sc->lpVtbl->DeleteObject(sc, last, 0), 0u);
  check(Case{b, 4, 4}); // its block went back
  UINT32 inUse = 0;
  EXPECT_EQ(sc->lpVtbl->GetObjectStats(sc, a, nullptr, &inUse, nullptr), 0u);
  EXPECT_EQ(inUse, 3u);
}

} // namespace
