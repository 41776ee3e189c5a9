// Threads under the process-wide limit, the system time and the sleep.
#include "kso_thread.h"
#include "sync_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>
#include <unistd.h>

namespace {

using synctest::Counter;
using synctest::NowMicros;
using synctest::WaitUntil;

// Runs threads through their whole life: creation, waiting, the ways to end, and destruction, and
// checks the statuses and the usage counters at each stage. A test describes a thread's behaviour
// in a Job, which RunJob carries out on the new thread; an event holds the thread back until the
// test has looked at it while running. The fixture waits for the process-wide thread count to
// reach zero before it checks for leaks. Two further tests cover the system time and the sleep
// without an instance.
constexpr KSSTATUS kBusy = 0xC7F11003;
constexpr KSSTATUS kBadHandle = 0xC7F10003;
constexpr KSSTATUS kBadArgument = 0xC7F10004;
constexpr KSSTATUS kTimedOut = 0xC7F1000A;

// What a test thread does, handed to it as its context.
struct Job {
  IKstl *k = nullptr;
  HANDLE go = nullptr; // the thread waits for this event first, when set
  enum { kReturn, kExitKeep, kExitDestroy } how = kReturn;
  KSSTATUS status = 0;
  std::atomic<int> *finished = nullptr;
};

// Waits for the go event if there is one, counts itself as finished, then ends in the way the job
// asks for. The job is read on the new thread, so it must stay alive until the thread is done with
// it.
void RunJob(HANDLE self, PVOID context) {
  auto *job = static_cast<Job *>(context);
  IKstl *k = job->k;
  if (job->go != nullptr) {
    EXPECT_EQ(k->lpVtbl->KsoWaitForSingleEvent(k, job->go, 10000000), 0u);
  }
  if (job->finished != nullptr) {
    job->finished->fetch_add(1);
  }
  switch (job->how) {
  case Job::kReturn:
    return;
  case Job::kExitKeep:
    k->lpVtbl->KsoExitThread(k, self, job->status, FALSE);
    break;
  case Job::kExitDestroy:
    k->lpVtbl->KsoExitThread(k, self, job->status, TRUE);
    break;
  }
  // Reached only if KsoExitThread came back, which it must not do for a thread's own handle.
  ADD_FAILURE() << "KsoExitThread returned";
}

class threads : public synctest::KstlTest {
protected:
  static void SetUpTestSuite() { DllStart(); }
  void SetUp() override {
    // A fatal failure in the base SetUp leaves only that function; without this wrapper the next
    // line would go on with a null instance.
    ASSERT_NO_FATAL_FAILURE(KstlTest::SetUp());
    ASSERT_EQ(v_->KsoAllocEvent(k_, KsoNotificationEvent, &go_), 0u);
  }
  void TearDown() override {
    // Threads that destroy themselves cannot be waited for by handle, so the process-wide count is
    // polled. The event and the instance may go only after the last thread has ended.
    EXPECT_TRUE(
        WaitUntil([] { return __atomic_load_n(&g_KstlCurrentThreads, __ATOMIC_ACQUIRE) == 0; }));
    EXPECT_EQ(v_->KsoDestroyEvent(k_, go_), 0u);
    EXPECT_EQ(Counter(KstlInstance(k_)->ThreadInUse), 0u);
    EXPECT_EQ(Counter(KstlInstance(k_)->MemoryPagedInUse), 0u);
    // Comes last because the checks above still read the instance's counters.
    KstlTest::TearDown();
  }

  HANDLE go_ = nullptr;
};

TEST_F(threads, RunningThreadIsNotEndedYet) {
  Job job;
  job.k = k_;
  job.go = go_;
  HANDLE h = nullptr;
  ASSERT_EQ(v_->KsoCreateThread(k_, KSO_PRIORITY_NORMAL, RunJob, &job, &h), 0u);
  EXPECT_EQ(Counter(KstlInstance(k_)->ThreadInUse), 1u);
  // While the thread is held at the event, its status cannot be read and its handle cannot be
  // destroyed; both calls report busy and leave the handle usable.
  EXPECT_EQ(v_->KsoGetThreadExitStatus(k_, h), kBusy);
  EXPECT_EQ(v_->KsoDestroyThread(k_, h), kBusy);
  // A time-out of 0 only asks whether the thread has ended, and does not wait.
  EXPECT_EQ(v_->KsoWaitForThreadExit(k_, h, 0), kTimedOut);
  EXPECT_EQ(v_->KsoWaitForThreadExit(k_, h, 1000), kTimedOut);
  EXPECT_EQ(v_->KsoSetThreadPriority(k_, h, KSO_PRIORITY_IDLE), 0u);
  EXPECT_EQ(v_->KsoSetThreadPriority(k_, h, KSO_PRIORITY_REALTIME), 0u);
  EXPECT_EQ(v_->KsoSetThreadPriority(k_, h, static_cast<KSO_PRIORITY>(3)), kBadArgument);
  v_->KsoSignalEvent(k_, go_, nullptr);
  EXPECT_EQ(v_->KsoWaitForThreadExit(k_, h, -1), 0u);
  EXPECT_EQ(v_->KsoGetThreadExitStatus(k_, h), 0u);
  EXPECT_EQ(v_->KsoDestroyThread(k_, h), 0u);
  EXPECT_EQ(Counter(KstlInstance(k_)->ThreadInUse), 0u);
}

struct ExitCase {
  const char *name;
  // An int, because the enumeration in Job has no name; the test casts it back with decltype.
  int how;
  KSSTATUS status;
  KSSTATUS recorded;
};

TEST_F(threads, ExitTable) {
  // Both rows hand 7 to the job. It is recorded only when passed to KsoExitThread; a routine that
  // simply returns records 0.
  const ExitCase cases[] = {
      {"KsoExitThread keeps the handle", Job::kExitKeep, 7, 7},
      {"a routine that returns", Job::kReturn, 7, 0},
  };
  for (const ExitCase &c : cases) {
    SCOPED_TRACE(c.name);
    // A notification event stays signalled, so without the reset the second row's thread would run
    // through before the waiters were in place.
    v_->KsoResetEvent(k_, go_, nullptr);
    Job job;
    job.k = k_;
    job.go = go_;
    job.how = static_cast<decltype(job.how)>(c.how);
    job.status = c.status;
    HANDLE h = nullptr;
    ASSERT_EQ(v_->KsoCreateThread(k_, KSO_PRIORITY_REALTIME, RunJob, &job, &h), 0u);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i) {
      // Two waiters on one handle show that an exit wakes all of them, not just one.
      waiters.emplace_back([&] {
        EXPECT_EQ(v_->KsoWaitForThreadExit(k_, h, 10000000), 0u);
        woken.fetch_add(1);
      });
    }
    // Gives the waiters time to block; neither may return while the thread is still held.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(woken.load(), 0);
    v_->KsoSignalEvent(k_, go_, nullptr);
    for (std::thread &t : waiters) {
      t.join();
    }
    EXPECT_EQ(woken.load(), 2);
    EXPECT_EQ(v_->KsoGetThreadExitStatus(k_, h), c.recorded);
    EXPECT_EQ(v_->KsoWaitForThreadExit(k_, h, 0), 0u);
    // Only now, with both waiters joined, is nobody else using the handle.
    EXPECT_EQ(v_->KsoDestroyThread(k_, h), 0u);
  }
}

TEST_F(threads, ThreadInUseFollowsThreadsThatDestroyThemselves) {
  constexpr int kThreads = 40;
  std::atomic<int> finished{0};
  std::vector<Job> jobs(kThreads);
  UINT32 highest = 0;
  for (Job &job : jobs) {
    job.k = k_;
    job.how = Job::kExitDestroy;
    job.finished = &finished;
    HANDLE h = reinterpret_cast<HANDLE>(1);
    ASSERT_EQ(v_->KsoCreateThread(k_, KSO_PRIORITY_NORMAL, RunJob, &job, &h), 0u);
    // The thread may already have destroyed itself, so only the value of the handle is looked at
    // and it is not used again.
    EXPECT_NE(h, nullptr);
    highest = std::max(highest, Counter(KstlInstance(k_)->ThreadInUse));
  }
  // The counter is unsigned. If a quick thread were subtracted before its creation was added, 0 -
  // 1 would show as 4294967295, far above 40.
  EXPECT_LE(highest, static_cast<UINT32>(kThreads)) << "the counter wrapped below 0";
  ASSERT_TRUE(WaitUntil([&] { return finished.load() == kThreads; }));
  ASSERT_TRUE(WaitUntil([&] { return Counter(KstlInstance(k_)->ThreadInUse) == 0; }));
  // A creation without a place for the handle works too. The job outlives
  // the test body, which the thread may outlast.
  static Job job;
  job.k = k_;
  job.how = Job::kExitDestroy;
  ASSERT_EQ(v_->KsoCreateThread(k_, KSO_PRIORITY_IDLE, RunJob, &job, nullptr), 0u);
}

TEST_F(threads, CreationRefusesBadArguments) {
  Job job;
  job.k = k_;
  // Starts as a non-null value, so the check below proves that a refused creation clears it.
  HANDLE h = reinterpret_cast<HANDLE>(1);
  EXPECT_EQ(v_->KsoCreateThread(k_, static_cast<KSO_PRIORITY>(3), RunJob, &job, &h), kBadArgument);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(v_->KsoCreateThread(k_, KSO_PRIORITY_NORMAL, nullptr, &job, &h), kBadArgument);
  EXPECT_EQ(v_->KsoCreateThread(nullptr, KSO_PRIORITY_NORMAL, RunJob, &job, &h), kBadArgument);
  // Zero bytes with the size and alignment of a real handle, so the calls can read it as one and
  // must reject its contents.
  alignas(8) char bogus[sizeof(KSO_THREAD_HANDLE)] = {};
  EXPECT_EQ(v_->KsoGetThreadExitStatus(k_, bogus), kBadHandle);
  EXPECT_EQ(v_->KsoWaitForThreadExit(k_, bogus, 0), kBadHandle);
  EXPECT_EQ(v_->KsoDestroyThread(k_, bogus), kBadHandle);
  EXPECT_EQ(v_->KsoSetThreadPriority(k_, bogus, KSO_PRIORITY_NORMAL), kBadHandle);
  v_->KsoExitThread(k_, bogus, 0, TRUE); // returns without effect
}

TEST(threads_time, SystemTimeIsTheRealTimeClockSince1601) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // The clock's value in units of 100 ns: seconds times 10,000,000 plus nanoseconds divided by
  // 100. The constant is the span from 1601 to 1970, 11,644,473,600 seconds, in the same units.
  const UINT64 expected = static_cast<UINT64>(now.tv_sec) * 10000000ULL +
                          static_cast<UINT64>(now.tv_nsec) / 100 + 116444736000000000ULL;
  UINT64 got = 0;
  KsoGetSystemTime(nullptr, &got);
  const UINT64 diff = got > expected ? got - expected : expected - got;
  // Allows one second between the two clock readings.
  EXPECT_LT(diff, 10000000ULL);
}

// Does nothing, but must be installed: the default action of SIGUSR1 would end the process.
void Interrupted(int) {}

TEST(threads_time, SleepLastsThroughSignals) {
  struct sigaction sa {};
  sa.sa_handler = Interrupted;
  sa.sa_flags = 0; // no SA_RESTART
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  // Signals are sent to this very thread, since one sent to the process could be delivered to
  // another thread and not disturb the sleep.
  const pthread_t sleeper = pthread_self();
  std::thread interrupter([sleeper] {
    for (int i = 0; i < 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      pthread_kill(sleeper, SIGUSR1);
    }
  });
  const INT64 start = NowMicros();
  // The signals come about 5 and 10 ms into a sleep of 20 ms. Each can cut a system sleep short,
  // so the full time is reached only if the rest is slept afterwards.
  KsoSleep(nullptr, 20000);
  const INT64 slept = NowMicros() - start;
  // Join before the old handler is restored, or a late signal would meet the old action.
  interrupter.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_GE(slept, 20000);

  const INT64 before = NowMicros();
  // A sleep of zero must come back promptly; the 50 ms bound leaves room for a loaded machine.
  KsoSleep(nullptr, 0);
  EXPECT_LT(NowMicros() - before, 50000);
}

} // namespace
