// Key resolution under threads: one thread deletes a key and creates it
// again, over and over, and sets its value to the round's number; other
// threads read the value through handles opened before all that and
// through paths opened afresh, and create and delete keys of their own
// beside it. A read that ran while the writer stood still must give the
// writer's state exactly: nothing while the key is deleted, the round's
// value while it exists.
//
// "--resolve-rounds=N" (default 60; 20 under ThreadSanitizer).
#include "engine_test_util.h"
#include "registry_db_fixture.h"
#include "sanitizers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace regtest;

namespace {

#if defined(CV_TEST_TSAN)
constexpr long kDefaultRounds = 20;
#else
constexpr long kDefaultRounds = 60;
#endif

const std::string kKeyAbsent = "[0xc7f10001]";

class ResolveThreads : public EngineTest {};

TEST_F(ResolveThreads, ReadersSeeEveryDeleteAndEveryNewKeyOfTheirPath) {
  const long rounds = TestFlag("resolve-rounds", kDefaultRounds);
  HANDLE parent = CreateKey(kHKLM, "Software\\Churn");
  ASSERT_NE(nullptr, parent);
  HANDLE first = CreateKey(parent, "K");
  ASSERT_NE(nullptr, first);
  ASSERT_EQ(0u, SetString(first, "v", "0"));
  ASSERT_EQ(0u, RegCloseKey(first));

  // The writer's state: the round, and what it stands at.
  struct State {
    long round;
    int phase; // 0 the key deleted, 1 the key there with value round, 2 changing
  };
  std::mutex stateMutex;
  State state{0, 1};
  std::atomic<bool> done{false};
  std::atomic<int> strictReads{0};
  std::mutex notesMutex;
  std::vector<std::string> notes;
  auto note = [&](const std::string &text) {
    std::lock_guard<std::mutex> lock(notesMutex);
    if (notes.size() < 20)
      notes.push_back(text);
  };
  auto snapshot = [&] {
    std::lock_guard<std::mutex> lock(stateMutex);
    return state;
  };
  auto publish = [&](long round, int phase) {
    std::lock_guard<std::mutex> lock(stateMutex);
    state = State{round, phase};
  };

  // Handles opened before the churn begins, kept throughout.
  constexpr int kReaders = 4;
  HANDLE olds[kReaders];
  HANDLE oldParents[kReaders];
  for (int t = 0; t < kReaders; t++) {
    olds[t] = OpenKey(kHKLM, "Software\\Churn\\K");
    oldParents[t] = OpenKey(kHKLM, "Software\\Churn");
    ASSERT_NE(nullptr, olds[t]);
    ASSERT_NE(nullptr, oldParents[t]);
  }

  std::thread writer([&] {
    for (long round = 1; round <= rounds; round++) {
      publish(round - 1, 2);
      if (RegDeleteKeyA(parent, "K") != 0)
        note("delete failed in round " + std::to_string(round));
      publish(round - 1, 0);
      // A read of its own, so that the readers meet the deleted state.
      (void)GetString(parent, "none");
      publish(round, 2);
      HANDLE h = CreateKey(parent, round % 2 ? "k" : "K");
      if (!h || SetString(h, "v", std::to_string(round)) != 0)
        note("create or set failed in round " + std::to_string(round));
      if (h)
        RegCloseKey(h);
      publish(round, 1);
      (void)GetString(parent, "none");
    }
    done = true;
  });

  auto check = [&](const State &before, const State &after, const std::string &got,
                   const char *pszHow) {
    if (before.round != after.round || before.phase != after.phase || before.phase == 2)
      return;
    strictReads++;
    const std::string want = before.phase == 1 ? std::to_string(before.round) : kKeyAbsent;
    if (got != want)
      note(std::string(pszHow) + ": read " + got + " where the writer stood at " + want);
  };

  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; t++) {
    readers.emplace_back([&, t] {
      HANDLE old = olds[t];
      HANDLE oldParent = oldParents[t];
      int i = 0;
      while (!done.load()) {
        State before = snapshot();
        std::string got = GetString(old, "v");
        State after = snapshot();
        check(before, after, got, "old handle");

        before = snapshot();
        HANDLE h = nullptr;
        KSSTATUS st = RegOpenKeyExA(oldParent, (t % 2) ? "k" : "K", 0, 0, &h);
        got = st == 0 ? GetString(h, "v") : kKeyAbsent;
        if (h)
          RegCloseKey(h);
        after = snapshot();
        check(before, after, got, "open below the old parent");

        // Keys of its own beside the churning one move the clock too.
        const std::string mine = "R" + std::to_string(t) + "_" + std::to_string(i++ % 3);
        HANDLE own = CreateKey(oldParent, mine.c_str());
        if (!own) {
          note("reader " + std::to_string(t) + " could not create " + mine);
        } else {
          RegCloseKey(own);
          if (RegDeleteKeyA(oldParent, mine.c_str()) != 0)
            note("reader " + std::to_string(t) + " could not delete " + mine);
        }
      }
      RegCloseKey(old);
      RegCloseKey(oldParent);
    });
  }
  writer.join();
  for (std::thread &r : readers)
    r.join();
  for (const std::string &text : notes)
    ADD_FAILURE() << text;
  // The writer stands still between its steps: some reads fall there.
  RecordProperty("strict_reads", strictReads.load());
  HANDLE h = OpenKey(parent, "K");
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(std::to_string(rounds), GetString(h, "v"));
  EXPECT_EQ(0u, RegCloseKey(h));
  EXPECT_EQ(0u, RegCloseKey(parent));
}

} // namespace
