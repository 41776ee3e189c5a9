// Status words built by liborvik: exact values, the record of each build,
// concurrent builders and a fork while the record's lock is held.
#include "ks_component.h"
#include "orvik_testhooks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Returns the records oldest first. The vector is sized for a full ring, then cut to the number
// actually copied.
std::vector<OrvikTestStatusRecord> Snapshot() {
  std::vector<OrvikTestStatusRecord> recs(ORVIK_TEST_STATUS_RING_SIZE);
  recs.resize(OrvikTestSnapshotStatusRing(recs.data(), recs.size()));
  return recs;
}

struct WordCase {
  int s, f, e;
  KSSTATUS word;
};

// A word is severity << 30 | facility << 16 | code. Facility 2033 is 0x7F1, so 3, 2033, 11 gives
// 0xC0000000 | 0x07F10000 | 0xB = 0xC7F1000B.
const WordCase kWords[] = {
    {3, 2033, 1, 0xC7F10001},
    {3, 2033, 11, 0xC7F1000B},
    {3, 2042, 3, 0xC7FA0003},
    {0, 2030, 0x1001, 0x07EE1001},
};

using Builder = KSSTATUS (*)(int, int, int, const char *, int, const char *);

// Runs the table through one builder and checks that each call left exactly one record, in call
// order. The ring is cleared first, or older records would upset the count and the positions. Line
// numbers rise from 100, which ties record i to case i.
void CheckTable(Builder build) {
  OrvikTestClearStatusRing();
  int line = 100;
  for (const WordCase &c : kWords) {
    EXPECT_EQ(build(c.s, c.f, c.e, "regengine", line++, "RegQueryValueExA"), c.word);
  }
  auto recs = Snapshot();
  ASSERT_EQ(recs.size(), std::size(kWords));
  for (size_t i = 0; i < recs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(recs[i].severity, kWords[i].s);
    EXPECT_EQ(recs[i].facility, kWords[i].f);
    EXPECT_EQ(recs[i].code, kWords[i].e);
    EXPECT_EQ(recs[i].word, kWords[i].word);
    EXPECT_EQ(recs[i].line, 100 + static_cast<int>(i));
    EXPECT_STREQ(recs[i].file, "regengine");
    EXPECT_STREQ(recs[i].function, "RegQueryValueExA");
    EXPECT_EQ(recs[i].thread, static_cast<UINT64>(gettid()));
  }
}

TEST(status, BuilderGivesExactWordsAndRecordsThem) {
  CheckTable(&KsStatusBuild_log);
}

TEST(status, MasterLogGivesTheSameWords) {
  // The exact count in CheckTable also shows that this entry does not record a word twice.
  CheckTable(&corvane_master_log);
}

TEST(status, ComposeAndTestFunctionsAgreeWithTheBuilder) {
  for (const WordCase &c : kWords) {
    EXPECT_EQ(KsStatusMake(c.s, c.f, c.e), c.word);
    EXPECT_EQ(KsStatusFailed(c.word), c.s == 3);
    EXPECT_EQ(KsStatusFacility(c.word), static_cast<UINT32>(c.f));
    EXPECT_EQ(KsStatusCode(c.word), static_cast<UINT32>(c.e));
  }
  // Severity 2 words (kstl's module-entry answers) are no failure.
  EXPECT_FALSE(KsStatusFailed(0x80004002));
  // Both top bits are set, so this is severity 3 and counts as a failure.
  EXPECT_TRUE(KsStatusFailed(0xFFFFFFFF));
}

TEST(status, NullNamesAndLongNamesAreRecordedSafely) {
  OrvikTestClearStatusRing();
  // Longer than the record's name arrays: the names must be cut to the array size less one, which
  // leaves room for the terminator. Null names are recorded as empty strings.
  std::string longName(500, 'x');
  EXPECT_EQ(KsStatusBuild_log(3, 2009, 2, nullptr, 1, nullptr), 0xC7D90002u);
  EXPECT_EQ(KsStatusBuild_log(3, 2009, 2, longName.c_str(), 2, longName.c_str()), 0xC7D90002u);
  auto recs = Snapshot();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_STREQ(recs[0].file, "");
  EXPECT_STREQ(recs[0].function, "");
  EXPECT_EQ(std::strlen(recs[1].file), sizeof recs[1].file - 1);
  EXPECT_EQ(std::strlen(recs[1].function), sizeof recs[1].function - 1);
}

TEST(status, RingKeepsTheNewestRecords) {
  OrvikTestClearStatusRing();
  const int total = ORVIK_TEST_STATUS_RING_SIZE + 10;
  for (int i = 0; i < total; ++i) {
    KsStatusBuild_log(3, 2033, 4, "f", i, "g");
  }
  auto recs = Snapshot();
  ASSERT_EQ(recs.size(), static_cast<size_t>(ORVIK_TEST_STATUS_RING_SIZE));
  EXPECT_EQ(recs.front().line, 10);
  EXPECT_EQ(recs.back().line, total - 1);
}

TEST(status, ConcurrentBuildersEachGetTheirWord) {
  OrvikTestClearStatusRing();
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < kPerThread; ++i) {
        Builder b = (i % 2 == 0) ? &KsStatusBuild_log : &corvane_master_log;
        // The thread's number is the code, so a word mixed up between threads shows as a mismatch,
        // and the records can be counted per thread afterwards.
        if (b(3, 2033, t, "mt", i, "worker") != KsStatusMake(3, 2033, t)) {
          ++wrong;
        }
      }
    });
  }
  for (auto &th : threads) {
    th.join();
  }
  EXPECT_EQ(wrong.load(), 0);
  auto recs = Snapshot();
  // Holds only while the ring has room for 8 * 200 = 1600 records; with a smaller ring the oldest
  // would be gone.
  ASSERT_EQ(recs.size(), static_cast<size_t>(kThreads * kPerThread));
  std::vector<int> perCode(kThreads, 0);
  for (const auto &r : recs) {
    // The code is used as an index below, so a bad one must end the test here.
    ASSERT_GE(r.code, 0);
    ASSERT_LT(r.code, kThreads);
    EXPECT_EQ(r.word, KsStatusMake(3, 2033, r.code));
    ++perCode[r.code];
  }
  for (int n : perCode) {
    EXPECT_EQ(n, kPerThread);
  }
}

// A thread holds the ring's lock while the main thread forks: the fork must
// wait for it, so the child can build words without deadlocking.
TEST(status, ForkedChildLogsWhileParentThreadHeldTheLock) {
  struct Shared {
    std::atomic<bool> holding{false};
  } shared;
  std::thread holder([&shared] {
    OrvikTestWithStatusRingLocked(
        [](void *ctx) {
          auto *s = static_cast<Shared *>(ctx);
          s->holding = true;
          // Long enough that the fork below starts while the lock is held.
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
        },
        &shared);
  });
  // Without this wait the fork could run before the lock is taken, and the test would pass without
  // trying the case it is for.
  while (!shared.holding) {
    std::this_thread::yield();
  }
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child has only the thread that called fork. A lock copied while the holder had it would
  // never be released there, and building a word would hang until the alarm.
  if (child == 0) {
    alarm(10); // watchdog: a deadlocked child dies of SIGALRM
    KSSTATUS w = KsStatusBuild_log(3, 2033, 5, "child", 1, "child");
    OrvikTestStatusRecord rec[ORVIK_TEST_STATUS_RING_SIZE];
    size_t n = OrvikTestSnapshotStatusRing(rec, ORVIK_TEST_STATUS_RING_SIZE);
    // The outcome travels in the exit code, because a test failure noted in the child's memory
    // would never reach the parent.
    bool ok = w == 0xC7F10005 && n > 0 && std::strcmp(rec[n - 1].file, "child") == 0;
    // Straight to the kernel: a sanitizer's exit checks would count the
    // parent's threads, which the child inherits only as records.
    syscall(SYS_exit_group, ok ? 0 : 1);
  }
  // The holder uses shared, a local of this test, so it must finish before the test returns.
  holder.join();
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
