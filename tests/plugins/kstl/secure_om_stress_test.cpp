// Eight threads creating, finding, referencing, enumerating, deleting and
// dereferencing records across four contexts while another thread keeps
// ending those contexts; then every context ends and the instance goes.
// Every record made runs the caller's delete routine exactly once, and kstl
// and the stand-in get everything back. A short run by default;
// --scom-rounds=N gives each thread N rounds.
#include "secure_om_test_support.h"

#include <atomic>
#include <random>
#include <thread>
#include <vector>

namespace {

using namespace scomtest;

constexpr UINT32 kContexts = 4;
constexpr UINT32 kKeys = 16;
constexpr UINT32 kHash = 4;

std::atomic<int> g_made{0};
std::atomic<int> g_deleted{0};

KSSTATUS CountingInit(PVOID user, PVOID data) {
  g_made.fetch_add(1);
  return SetKey(user, data);
}

void CountDelete(PVOID user) {
  // The record is still whole while its routine runs.
  EXPECT_LT(static_cast<Rec *>(user)->key, kKeys);
  g_deleted.fetch_add(1);
}

SCHANDLE StressContext(UINT32 i) {
  return Context(40, i + 1);
}

bool IsMiss(KSSTATUS st) {
  return st == kNotFound || st == kNoMore || st == kBadHandle || st == sastandin::kNoAttribute;
}

class secure_om_stress : public SecureTest, public ::testing::WithParamInterface<UINT32> {};

// One thread's rounds: each takes a record in some way, checks it, and lets
// it go (by delete or dereference) before its next call, as the pools ask
// of callers that hold a record's lock.
void Worker(ISCOM_2 *sc, unsigned seed, long rounds, std::atomic<UINT32> *lastHandles) {
  std::mt19937 rng(seed);
  for (long round = 0; round < rounds; ++round) {
    const UINT32 ci = rng() % kContexts;
    const SCHANDLE c = StressContext(ci);
    UINT32 key = rng() % kKeys;
    const UINT32 access = rng() % 3;
    PVOID user = nullptr;
    auto letGo = [&] {
      if (rng() % 2 == 0) {
        EXPECT_EQ(sc->lpVtbl->DereferenceObject(sc, user, access), 0u);
      } else {
        KSSTATUS st = sc->lpVtbl->DeleteObject(sc, user, access);
        EXPECT_TRUE(st == 0 || st == kPoolEnded) << std::hex << st;
      }
    };
    switch (rng() % 7) {
    case 0:
    case 1: { // create or open by key
      UINT32 mode = 0;
      ASSERT_EQ(sc->lpVtbl->CreateObject(sc, c, &key, CountingInit, &key, KeyEquals, key % kHash,
                                         access, access, &user, &mode),
                0u);
      EXPECT_EQ(static_cast<Rec *>(user)->key, key);
      SCHANDLE owner{};
      EXPECT_EQ(sc->lpVtbl->GetObjectSecurityContext(sc, user, &owner), 0u);
      EXPECT_TRUE(SameContext(owner, c));
      lastHandles[ci].store(HandleOf(sc, user));
      letGo();
      break;
    }
    case 2: { // a new record every time, deleted at once
      ASSERT_EQ(sc->lpVtbl->CreateObject(sc, c, &key, CountingInit, nullptr, nullptr, key % kHash,
                                         access, access, &user, nullptr),
                0u);
      KSSTATUS st = sc->lpVtbl->DeleteObject(sc, user, access);
      EXPECT_TRUE(st == 0 || st == kPoolEnded) << std::hex << st;
      break;
    }
    case 3: { // find
      KSSTATUS st = sc->lpVtbl->FindObject(sc, c, &key, KeyEquals, key % kHash, access, &user);
      if (st == 0) {
        EXPECT_EQ(static_cast<Rec *>(user)->key, key);
        letGo();
      } else {
        EXPECT_TRUE(IsMiss(st)) << std::hex << st;
      }
      break;
    }
    case 4: { // by the last handle seen in the context
      KSSTATUS st = sc->lpVtbl->ReferenceObjectByHandle(sc, c, AsHandle(lastHandles[ci].load()),
                                                        access, &user);
      if (st == 0) {
        EXPECT_EQ(sc->lpVtbl->DereferenceObject(sc, user, access), 0u);
      } else {
        EXPECT_TRUE(IsMiss(st)) << std::hex << st;
      }
      break;
    }
    case 5: { // a few records of one context, or of all
      ScanData scan{};
      const SCHANDLE which = rng() % 2 == 0 ? c : kAllContexts;
      for (int i = 0; i < 3; ++i) {
        KSSTATUS st =
            sc->lpVtbl->EnumerateObjects(sc, which, &scan, nullptr, nullptr, access, &user);
        if (st != 0) {
          EXPECT_TRUE(IsMiss(st)) << std::hex << st;
          break;
        }
        EXPECT_LT(static_cast<Rec *>(user)->key, kKeys);
        EXPECT_EQ(sc->lpVtbl->DereferenceObject(sc, user, access), 0u);
      }
      break;
    }
    default: { // statistics
      UINT32 inUse = 0;
      EXPECT_EQ(sc->lpVtbl->GetObjectStats(sc, c, nullptr, &inUse, nullptr), 0u);
      break;
    }
    }
  }
}

TEST_P(secure_om_stress, EightThreadsWhileContextsEnd) {
  const long rounds = Flag("scom-rounds", 1000);
  g_made = 0;
  g_deleted = 0;
  ISCOM_2 *sc = Manager(GetParam(), 3, kHash, CountDelete);
  ASSERT_NE(sc, nullptr);
  Forget(sc);

  constexpr int kThreads = 8;
  std::atomic<UINT32> lastHandles[kContexts] = {};
  std::atomic<int> running{kThreads};
  std::atomic<unsigned> ends{0};
  Within(600, [&] {
    std::thread ender([&] {
      std::mt19937 rng(77);
      do {
        sastandin::EndContext(StressContext(rng() % kContexts));
        ends.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      } while (running.load() > 0);
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
      workers.emplace_back([&, t] {
        Worker(sc, static_cast<unsigned>(t) * 7919u + GetParam(), rounds, lastHandles);
        running.fetch_sub(1);
      });
    }
    for (auto &w : workers) {
      w.join();
    }
    ender.join();
  });
  EXPECT_GT(ends.load(), 0u);

  for (UINT32 i = 0; i < kContexts; ++i) {
    sastandin::EndContext(StressContext(i));
  }
  EXPECT_EQ(sc->lpVtbl->Release(sc), 0u);
  // Deferred pools run their routines on their own threads.
  EXPECT_TRUE(WaitUntil([] { return g_deleted.load() == g_made.load(); }))
      << "made " << g_made.load() << ", deleted " << g_deleted.load();
  EXPECT_GT(g_made.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Levels, secure_om_stress, ::testing::Values(0u, 2u, 3u | 0x10000000u),
                         [](const ::testing::TestParamInfo<UINT32> &info) {
                           switch (info.param) {
                           case 0:
                             return std::string("ReadWriteLocks");
                           case 2:
                             return std::string("SpinLocks");
                           default:
                             return std::string("MutexesDeferred");
                           }
                         });

} // namespace
