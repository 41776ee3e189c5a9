// Registry keys and values from many threads through two module instances
// against one daemon. A long test: --registry-rounds=N sets the rounds per
// thread (a few hundred by default).
#include "registry_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using kstltest::GuardedRecord;
using kstltest::KeyInUse;

// KeyInUse finds an instance's statistics entry by this name and returns the first match, so the
// two names must differ within their first 32 characters.
const char *const kModules[] = {"REGTHREADS_A", "REGTHREADS_B"};

class registry_threads : public cvplugintest::RegistryTest {};

// One round: create a key, write two values, read them back by query and
// enumeration, open a second handle, close both.
bool Round(IKstl *k, std::u16string key, UINT32 round, std::string *error) {
  // Always returns false, so the steps outside the loop can return it directly. Inside the loop
  // the result is dropped and ok simply stays false.
  auto fail = [&](const char *what, KSSTATUS st) {
    *error = std::string(what) + " gave " + std::to_string(st);
    return false;
  };
  HANDLE h = nullptr;
  KSSTATUS st = k->lpVtbl->KsoCreateKey(k, key.data(), KSO_KEY_ALL_ACCESS, &h);
  if (st != 0) {
    return fail("create", st);
  }
  std::u16string number = u"n", text = u"t";
  std::u16string value = u"round " + cvplugintest::Wide(std::to_string(round));
  bool ok = false;
  // The loop runs once. It lets a failing step break to the one close of h below, so a failed
  // round does not leave its key open.
  do {
    if ((st = k->lpVtbl->KsoSetValueKey(k, h, number.data(), KSO_REG_UINT32, &round, 4)) != 0) {
      fail("set number", st);
      break;
    }
    // The length is in bytes and counts the 0 unit: "round 7" is 7 units, so 2 * 7 + 2 = 16.
    if ((st = k->lpVtbl->KsoSetValueKey(k, h, text.data(), KSO_REG_SZ, value.data(),
                                        static_cast<UINT32>(2 * value.size() + 2))) != 0) {
      fail("set text", st);
      break;
    }
    GuardedRecord record(128);
    UINT32 result = 0;
    if ((st = k->lpVtbl->KsoQueryValueKey(k, h, number.data(), record.data(), record.length(),
                                          &result)) != 0) {
      fail("query", st);
      break;
    }
    UINT32 read = 0;
    std::memcpy(&read, record.data() + record.value()->ValueOffset, 4);
    if (read != round) {
      *error = "query read another round";
      break;
    }
    // Only the status counts here, since index 0 may be either value. The record is reused, so the
    // guard check further down covers both the query and the enumeration.
    if ((st = k->lpVtbl->KsoEnumerateValueKey(k, h, 0, record.data(), record.length(), &result)) !=
        0) {
      fail("enumerate", st);
      break;
    }
    HANDLE second = nullptr;
    if ((st = k->lpVtbl->KsoOpenKey(k, key.data(), KSO_KEY_READ, &second)) != 0) {
      fail("open", st);
      break;
    }
    if ((st = k->lpVtbl->KsoCloseKey(k, second)) != 0) {
      fail("close second", st);
      break;
    }
    ok = record.intact();
  } while (false);
  // The close stands before the test of ok, so it runs after a failed step too. Testing ok second
  // keeps the first error from being replaced by the close's.
  if ((st = k->lpVtbl->KsoCloseKey(k, h)) != 0 && ok) {
    return fail("close", st);
  }
  return ok;
}

TEST_F(registry_threads, EightThreadsThroughTwoInstances) {
  const long rounds = cvplugintest::Flag("registry-rounds", 200);
  IKstl *instances[2] = {kstltest::NewInstance(kModules[0]), kstltest::NewInstance(kModules[1])};
  ASSERT_NE(instances[0], nullptr);
  ASSERT_NE(instances[1], nullptr);
  constexpr int kThreads = 8;
  std::vector<std::u16string> keys;
  for (int t = 0; t < kThreads; ++t) {
    // One key per thread, "T0" to "T7": the number a round reads back can then only be its own.
    keys.push_back(TestKey(u"T" + cvplugintest::Wide(std::to_string(t))));
  }
  std::atomic<int> failures{0};
  // Sized before the threads start. Each thread writes only its own element, so no lock is needed
  // as long as the vector does not grow.
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it. The rest is captured by reference and
    // outlives the threads, which are joined below. The first failure in one thread stops the
    // others before their next round.
    threads.emplace_back([&, t] {
      for (long r = 0; r < rounds && failures.load() == 0; ++r) {
        // Threads share both instances; each key closes through the
        // instance that opened it.
        IKstl *k = instances[(t + r) % 2];
        if (!Round(k, keys[t], static_cast<UINT32>(r), &errors[t])) {
          failures.fetch_add(1);
        }
      }
    });
  }
  for (auto &thread : threads) {
    thread.join();
  }
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_TRUE(errors[t].empty()) << "thread " << t << ": " << errors[t];
  }
  EXPECT_EQ(failures.load(), 0);
  // Both instances were made by this test, so the counts must be 0 and need no earlier reading.
  // They are read through the instances and therefore before the releases.
  EXPECT_EQ(KeyInUse(instances[0], kModules[0]), 0u);
  EXPECT_EQ(KeyInUse(instances[1], kModules[1]), 0u);
  // Later rounds create the same eight keys again, which must not add subkeys.
  EXPECT_EQ(cvplugintest::RawSubkeys(RawTestKey()).size(), static_cast<size_t>(kThreads));
  EXPECT_EQ(instances[0]->lpVtbl->Release(instances[0]), 0u);
  EXPECT_EQ(instances[1]->lpVtbl->Release(instances[1]), 0u);
}

} // namespace
