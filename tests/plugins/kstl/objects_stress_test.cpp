// Eight threads on one pool of each access level, with and without deferred
// deletion: creating, finding, enumerating, referencing by handle, deleting
// and dereferencing; then the pool is released. Every record made runs its
// delete routine exactly once and the pool gives everything back.
#include "objects_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

namespace {

using omtest::KeyEquals;
using omtest::Rec;
using omtest::SetKey;

std::atomic<int> g_deletes{0};
std::atomic<int> g_made{0};

// Runs once for every record made, whoever is then reported as its creator.
KSSTATUS CountingInit(PVOID user, PVOID data) {
  g_made.fetch_add(1);
  return SetKey(user, data);
}

void CountDelete(PVOID user) {
  // The record is still whole while its routine runs.
  EXPECT_LT(static_cast<Rec *>(user)->key, 64u);
  g_deletes.fetch_add(1);
}

class objects_stress : public ::testing::TestWithParam<UINT32> {};

TEST_P(objects_stress, EightThreadsThenRelease) {
  omtest::StartModule();
  const omtest::Charges before = omtest::ReadCharges();
  g_deletes = 0;
  g_made = 0;
  IOM *om = omtest::NewPool();
  constexpr UINT32 kHash = 4;
  ASSERT_EQ(om->lpVtbl->Initialize(om, sizeof(Rec), 5, GetParam(), kHash, CountDelete, nullptr,
                                   nullptr, 1),
            0u);

  constexpr int kThreads = 8;
  constexpr int kRounds = 1500;
  std::atomic<int> created{0};
  std::atomic<UINT32> lastHandle{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t) * 7919u + 1u);
      for (int round = 0; round < kRounds; ++round) {
        UINT32 key = rng() % 64;
        UINT32 index = key % kHash;
        UINT32 access = rng() % 3;
        PVOID user = nullptr;
        switch (rng() % 6) {
        case 0:
        case 1: { // create or open, keep the access, then let go
          UINT32 mode = 0;
          ASSERT_EQ(om->lpVtbl->CreateObject(om, &key, CountingInit, &key, KeyEquals, index, access,
                                             access, &user, &mode),
                    0u);
          EXPECT_EQ(static_cast<Rec *>(user)->key, key);
          if (mode == KSO_OBJECT_CREATED) {
            created.fetch_add(1);
          }
          HANDLE h = nullptr;
          om->lpVtbl->GetObjectHandle(om, user, &h);
          lastHandle.store(static_cast<UINT32>(reinterpret_cast<uintptr_t>(h)));
          om->lpVtbl->DereferenceObject(om, user, access);
          break;
        }
        case 2: // find and delete
          if (om->lpVtbl->FindObject(om, &key, KeyEquals, index, access, &user) == 0) {
            EXPECT_EQ(static_cast<Rec *>(user)->key, key);
            om->lpVtbl->DeleteObject(om, user, access);
          }
          break;
        case 3: // find, keep a second reference past the lock, let go
          if (om->lpVtbl->FindObject(om, &key, KeyEquals, index, access, &user) == 0) {
            om->lpVtbl->IncrementReference(om, user);
            om->lpVtbl->DereferenceObject(om, user, access);
            // Takes the pool lock: never while holding the record's lock.
            om->lpVtbl->DecrementReference(om, user);
          }
          break;
        case 4: { // a few steps of an enumeration
          HANDLE scan = nullptr;
          for (int step = 0; step < 8; ++step) {
            if (om->lpVtbl->EnumerateObjects(om, &scan, nullptr, nullptr, access, &user) != 0) {
              break;
            }
            om->lpVtbl->DereferenceObject(om, user, access);
          }
          break;
        }
        default: { // a handle that may have gone stale
          UINT32 h = lastHandle.load();
          if (h != 0 &&
              om->lpVtbl->ReferenceObjectByHandle(om, omtest::AsHandle(h), access, &user) == 0) {
            om->lpVtbl->DereferenceObject(om, user, access);
          }
          break;
        }
        }
      }
    });
  }
  for (std::thread &th : threads) {
    th.join();
  }
  EXPECT_EQ(om->lpVtbl->Release(om), 0u);
  EXPECT_TRUE(synctest::WaitUntil([&] { return g_deletes.load() == g_made.load(); }, 20000))
      << g_deletes.load() << " of " << g_made.load();
  EXPECT_GE(g_made.load(), created.load());
  EXPECT_TRUE(omtest::ChargesReturnTo(before))
      << "now " << ::testing::PrintToString(omtest::ReadCharges());
}

INSTANTIATE_TEST_SUITE_P(levels, objects_stress,
                         ::testing::Values(0u, 2u, 3u, 0x10000000u, 0x10000002u, 0x10000003u));

} // namespace
