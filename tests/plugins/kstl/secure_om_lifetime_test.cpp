// The life of a context's pool: released when the context ends, later when
// a record is still held, after the call when the context ends during a
// create, on the pool's own thread with deferred deletion, and with every
// context when the secure instance is released.
#include "secure_om_test_support.h"

#include <initializer_list>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace scomtest;

std::mutex g_mu;
std::vector<SCHANDLE> g_cleanups;
std::vector<std::thread::id> g_deleteThreads;

void RecordCleanup(SCHANDLE hSC, PVOID) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_cleanups.push_back(hSC);
}

std::vector<SCHANDLE> Cleanups() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_cleanups;
}

void RecordDeleteThread(PVOID user) {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_deleteThreads.push_back(std::this_thread::get_id());
  }
  RecordDelete(user);
}

class secure_om_lifetime : public SecureTest {
protected:
  void SetUp() override {
    SecureTest::SetUp();
    std::lock_guard<std::mutex> lock(g_mu);
    g_cleanups.clear();
    g_deleteThreads.clear();
  }
};

TEST_F(secure_om_lifetime, EndingAContextReleasesItsPool) {
  // Two records a block: the five records fill three blocks.
  ISCOM_2 *sc = Manager(0, 2, 1, RecordDelete, RecordCleanup);
  ASSERT_NE(sc, nullptr);
  const SCHANDLE c = Context(20, 1);
  const SCHANDLE other = Context(20, 2);
  const OwnCounters start = ReadOwnCounters();
  std::multiset<PVOID> made;
  for (UINT32 key = 0; key < 5; ++key) {
    made.insert(Create(sc, c, key, true, true));
  }
  PVOID kept = Create(sc, other, 9, true, true);

  sastandin::EndContext(c);
  EXPECT_EQ(TheDeletes().Seen(), made) << "once per record, with the caller's pointer";
  const std::vector<SCHANDLE> cleanups = Cleanups();
  ASSERT_EQ(cleanups.size(), 1u);
  EXPECT_TRUE(SameContext(cleanups[0], c));
  UINT32 allocated = 7, inUse = 7, preallocated = 7;
  EXPECT_EQ(sc->lpVtbl->GetObjectStats(sc, c, &allocated, &inUse, &preallocated), 0u);
  EXPECT_EQ(allocated + inUse + preallocated, 0u);

  // The other context is untouched.
  UINT32 key = 9;
  PVOID found = nullptr;
  ASSERT_EQ(sc->lpVtbl->FindObject(sc, other, &key, KeyEquals, 0, 0, &found), 0u);
  EXPECT_EQ(found, kept);
  EXPECT_EQ(sc->lpVtbl->DecrementReference(sc, found), 0u);
  sastandin::EndContext(other);
  EXPECT_TRUE(OwnCountersReturnTo(start));

  // The context's name may come back: its first create makes a new pool.
  UINT32 mode = 0;
  EXPECT_NE(Create(sc, c, 1, true, true, &mode), nullptr);
  EXPECT_EQ(mode, KSO_OBJECT_CREATED);
  sastandin::EndContext(c);
  EXPECT_TRUE(OwnCountersReturnTo(start));
}

TEST_F(secure_om_lifetime, HeldRecordKeepsItsPoolUntilItsLastReference) {
  ISCOM_2 *sc = Manager(0, 4, 1, RecordDelete, RecordCleanup);
  ASSERT_NE(sc, nullptr);
  for (bool byDelete : {false, true}) {
    SCOPED_TRACE(byDelete ? "dropped by DeleteObject" : "dropped by DereferenceObject");
    TheDeletes().Clear();
    const OwnCounters start = ReadOwnCounters();
    const SCHANDLE c = Context(21, byDelete ? 2 : 1);
    PVOID held = Create(sc, c, 1); // the creator's reference is kept
    PVOID loose = Create(sc, c, 2, true, true);

    sastandin::EndContext(c);
    EXPECT_EQ(TheDeletes().Seen(), (std::multiset<PVOID>{loose}));
    EXPECT_FALSE(ReadOwnCounters() == start) << "the held record keeps its pool";
    UINT32 key = 1;
    PVOID found = reinterpret_cast<PVOID>(1);
    EXPECT_EQ(sc->lpVtbl->FindObject(sc, c, &key, KeyEquals, 0, 0, &found), kNoMore)
        << "the ended context has no pool for new lookups";
    // The held record is still whole.
    EXPECT_EQ(static_cast<Rec *>(held)->key, 1u);
    SCHANDLE owner{};
    EXPECT_EQ(sc->lpVtbl->GetObjectSecurityContext(sc, held, &owner), 0u);
    EXPECT_TRUE(SameContext(owner, c));

    const KSSTATUS st = byDelete ? sc->lpVtbl->DeleteObject(sc, held, 0)
                                 : sc->lpVtbl->DereferenceObject(sc, held, 0);
    EXPECT_EQ(st, byDelete ? kPoolEnded : 0u);
    EXPECT_EQ(TheDeletes().Seen(), (std::multiset<PVOID>{loose, held}));
    EXPECT_TRUE(OwnCountersReturnTo(start));
  }
}

// Init data of a create whose init routine ends the record's context.
struct EndingInit {
  UINT32 key;
  SCHANDLE context;
};

KSSTATUS InitThenEnd(PVOID user, PVOID data) {
  auto *init = static_cast<EndingInit *>(data);
  static_cast<Rec *>(user)->key = init->key;
  sastandin::EndContext(init->context);
  return 0;
}

TEST_F(secure_om_lifetime, ContextEndedDuringACreateGoesAfterTheCall) {
  // Level 0: a read-write record lock, which its holder cannot take twice,
  // so a lock held across the drop of the context would hang the call.
  ISCOM_2 *sc = Manager(0, 4, 1, RecordDelete, RecordCleanup);
  ASSERT_NE(sc, nullptr);
  const OwnCounters start = ReadOwnCounters();
  for (UINT32 access : {0u, 1u, 2u}) {
    SCOPED_TRACE(access);
    TheDeletes().Clear();
    const SCHANDLE c = Context(22, access);
    EndingInit init{7, c};
    PVOID user = nullptr;
    // The record's lock belongs to the thread that took it, so the kept
    // access is given back on the same watched thread.
    Within(20, [&] {
      UINT32 mode = 0;
      ASSERT_EQ(sc->lpVtbl->CreateObject(sc, c, &init, InitThenEnd, nullptr, nullptr, 0, access,
                                         access, &user, &mode),
                0u);
      EXPECT_EQ(mode, KSO_OBJECT_CREATED);
      ASSERT_NE(user, nullptr);
      EXPECT_EQ(static_cast<Rec *>(user)->key, 7u);
      EXPECT_TRUE(TheDeletes().Seen().empty()) << "the caller holds it";
      EXPECT_FALSE(Cleanups().empty()) << "released when the call dropped the context";
      EXPECT_EQ(sc->lpVtbl->DereferenceObject(sc, user, access), 0u);
    });
    EXPECT_EQ(TheDeletes().Seen(), (std::multiset<PVOID>{user}));
    EXPECT_TRUE(OwnCountersReturnTo(start));
  }
}

TEST_F(secure_om_lifetime, DeferredDeletionRunsOnThePoolsThread) {
  ISCOM_2 *sc = Manager(0x10000000 | 2, 4, 1, RecordDeleteThread);
  ASSERT_NE(sc, nullptr);
  for (uintptr_t id = 1; id <= 2; ++id) {
    for (UINT32 key = 0; key < 3; ++key) {
      Create(sc, Context(23, id), key, true, true);
    }
  }
  sastandin::EndContext(Context(23, 1));
  sastandin::EndContext(Context(23, 2));
  ASSERT_TRUE(WaitUntil([] { return TheDeletes().Seen().size() == 6; }));
  std::lock_guard<std::mutex> lock(g_mu);
  for (const std::thread::id &id : g_deleteThreads) {
    EXPECT_NE(id, std::this_thread::get_id());
  }
}

TEST_F(secure_om_lifetime, ReleasingTheInstanceLeavesNoPool) {
  ISCOM_2 *sc = Manager(3, 2, 1, RecordDelete, RecordCleanup);
  ASSERT_NE(sc, nullptr);
  Forget(sc);
  std::multiset<PVOID> made;
  for (uintptr_t id = 1; id <= 3; ++id) {
    for (UINT32 key = 0; key < 3; ++key) {
      made.insert(Create(sc, Context(24, id), key, true, true));
    }
  }
  const unsigned deregistrations = sastandin::Calls(sastandin::Slot::DeregisterAttribute);
  EXPECT_EQ(sc->lpVtbl->Release(sc), 0u);
  EXPECT_EQ(sastandin::Calls(sastandin::Slot::DeregisterAttribute), deregistrations + 1);
  EXPECT_EQ(sastandin::Registrations(), registrationsBefore_);
  EXPECT_EQ(sastandin::LiveAttributes(), attributesBefore_);
  EXPECT_EQ(TheDeletes().Seen(), made);
  EXPECT_EQ(Cleanups().size(), 3u);
  // TearDown sees the instance and every pool given back.
}

} // namespace
