// Threads and the thread manager. Every test waits until its threads have
// left the manager's list before it ends: threads are detached, and one
// still running at the end would be reported by the sanitizers.
#include "umbo/umbo.h"

#include "support/seams.h"
#include "support/toolkit_env.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <pthread.h>
#include <set>
#include <signal.h>
#include <string>
#include <thread>
#include <vector>

namespace {

class ThreadTest : public testing::Test {
protected:
  // The process's manager comes from the toolkit's start-up; each test
  // works in a group of its own and waits for it to empty.
  void SetUp() override {
    m_mgr = f_getThreadMgrPtr();
    ASSERT_NE(m_mgr, nullptr);
    m_group = m_mgr->allocGroupId();
  }
  void TearDown() override {
    if (m_mgr) {
      m_mgr->shutdownThreadGroup(m_group);
      waitForGroupEmpty();
    }
  }

  void waitForGroupEmpty() {
    while (m_mgr->getThreadGroupCount(m_group)) {
      f_sleep(5);
    }
  }

  IF_ThreadMgr *m_mgr = nullptr;
  TKUINT m_group = 0;
};

RCODE returnAtOnce(IF_Thread *) {
  return 0xC123;
}

// Runs until asked to stop.
RCODE cooperative(IF_Thread *pThread) {
  while (!pThread->getShutdownFlag()) {
    pThread->sleep(5);
  }
  return TK_OK;
}

// Waits for the release flag in parm 2, without looking at the shutdown
// flag.
RCODE waitForRelease(IF_Thread *pThread) {
  std::atomic<bool> *release = static_cast<std::atomic<bool> *>(pThread->getParm2());
  while (!release->load()) {
    f_sleep(2);
  }
  return TK_OK;
}

TEST_F(ThreadTest, ThreadThatReturnsAtOnceLeavesTheList) {
  IF_Thread *thread = nullptr;
  ASSERT_EQ(m_mgr->createThread(&thread, returnAtOnce, "quick", m_group, 0, nullptr, nullptr, 0),
            TK_OK);
  ASSERT_NE(thread, nullptr);
  thread->waitToComplete();
  waitForGroupEmpty();
  EXPECT_FALSE(thread->isThreadRunning());
  EXPECT_EQ(thread->getExitCode(), 0xC123);
  EXPECT_EQ(m_mgr->getThreadGroupCount(m_group), 0u);
  // The thread's own reference goes with the last step of its end, just
  // after the waiters are woken (it kept the object alive until then).
  for (int i = 0; i < 2000 && thread->getRefCount() != 1; i++) {
    f_sleep(5);
  }
  EXPECT_EQ(thread->getRefCount(), 1);
  thread->Release();
}

TEST_F(ThreadTest, CreateWithoutOutArgumentFreesTheObject) {
  ASSERT_EQ(
      f_threadCreate(nullptr, returnAtOnce, "fire and forget", m_group, 0, nullptr, nullptr, 16384),
      TK_OK);
  // The object goes with the list's reference; LeakSanitizer checks that.
  waitForGroupEmpty();
}

TEST_F(ThreadTest, CreationFailuresLeaveNothingBehind) {
  IF_Thread *thread = reinterpret_cast<IF_Thread *>(1);
  for (TKUINT64 failAt = 1; failAt <= 3; failAt++) {
    RCODE rc;
    {
      umbo_test::ScopedAllocFailure fail(failAt);
      rc = m_mgr->createThread(&thread, cooperative, "named", m_group, 0, nullptr, nullptr, 0);
    }
    // The object, its mutex and its name: each failure is out of memory.
    EXPECT_EQ(rc, TK_ERR_MEM) << failAt;
    EXPECT_EQ(thread, nullptr);
    EXPECT_EQ(m_mgr->getThreadGroupCount(m_group), 0u);
  }
}

// A sleep without the flag lasts its time; the flag ends a sleep of ten
// minutes at once. The wait for the thread's end is generous: it only has to
// tell "woken by the flag" from "slept its ten minutes".
TEST_F(ThreadTest, SleepReturnsSoonAfterTheFlagIsSet) {
  struct Probe {
    std::atomic<bool> sleeping{false};
    std::chrono::steady_clock::duration shortSleep{};
  } probe;
  auto sleeper = [](IF_Thread *pThread) -> RCODE {
    Probe *p = static_cast<Probe *>(pThread->getParm1());
    auto start = std::chrono::steady_clock::now();
    pThread->sleep(100);
    p->shortSleep = std::chrono::steady_clock::now() - start;
    p->sleeping = true;
    pThread->sleep(10 * 60 * 1000);
    return TK_OK;
  };
  IF_Thread *thread = nullptr;
  ASSERT_EQ(m_mgr->createThread(&thread, sleeper, "sleeper", m_group, 0, &probe, nullptr, 0),
            TK_OK);
  while (!probe.sleeping) {
    f_sleep(1);
  }
  thread->setShutdownFlag();
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (thread->isThreadRunning() && std::chrono::steady_clock::now() < limit) {
    f_sleep(5);
  }
  EXPECT_FALSE(thread->isThreadRunning()) << "the flag did not end the sleep";
  thread->waitToComplete();
  EXPECT_GE(probe.shortSleep, std::chrono::milliseconds(100));
  thread->Release();
}

TEST_F(ThreadTest, ShutdownThreadGroupWaitsForCooperativeThreads) {
  // An empty group returns at once, without the wait between its polls: a
  // hundred of them take far less than a single wait of 200 ms each.
  TKUINT empty = m_mgr->allocGroupId();
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; i++) {
    m_mgr->shutdownThreadGroup(empty);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(f_threadCreate(nullptr, cooperative, "worker", m_group, 0, nullptr, nullptr, 0),
              TK_OK);
  }
  EXPECT_EQ(m_mgr->getThreadGroupCount(m_group), 3u);
  m_mgr->shutdownThreadGroup(m_group);
  EXPECT_EQ(m_mgr->getThreadGroupCount(m_group), 0u);
}

TEST_F(ThreadTest, GroupWalkSnapshotAndLookups) {
  std::atomic<bool> release{false};
  std::vector<IF_Thread *> threads;
  const char *names[] = {"alpha", "beta", "gamma"};
  for (int i = 0; i < 3; i++) {
    IF_Thread *t = nullptr;
    ASSERT_EQ(
        m_mgr->createThread(&t, waitForRelease, names[i], m_group, 100 + i, nullptr, &release, 0),
        TK_OK);
    threads.push_back(t);
  }
  threads[1]->setThreadStatusStr("busy");

  // Walk from 0: ascending ids, then the end with all ones.
  std::set<F_THREAD_ID> ids;
  for (IF_Thread *t : threads) {
    ids.insert(t->getThreadId());
  }
  std::vector<F_THREAD_ID> walked;
  F_THREAD_ID id = 0;
  IF_Thread *found = nullptr;
  while (m_mgr->getNextGroupThread(&found, m_group, &id) == TK_OK) {
    EXPECT_EQ(found->getThreadId(), id);
    walked.push_back(id);
    found->Release();
  }
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(id, F_THREAD_ID_NONE);
  EXPECT_EQ(walked, std::vector<F_THREAD_ID>(ids.begin(), ids.end()));
  id = 0;
  EXPECT_EQ(m_mgr->getNextGroupThread(&found, m_group + 1000, &id), TK_ERR_NOT_FOUND);
  EXPECT_EQ(id, F_THREAD_ID_NONE);

  // Snapshot: sorted by id, with copies of the texts.
  IF_ThreadInfo *info = nullptr;
  ASSERT_EQ(AmbGetThreadInfo(&info), TK_OK);
  ASSERT_EQ(info->getNumThreads(), 3u);
  F_THREAD_ID prev = 0;
  for (TKUINT i = 0; i < 3; i++) {
    F_THREAD_ID tid;
    TKUINT group, appId, start;
    const char *name;
    const char *status;
    info->getThreadInfo(i, &tid, &group, &appId, &start, &name, &status);
    EXPECT_GT(tid, prev);
    prev = tid;
    EXPECT_EQ(group, m_group);
    ASSERT_NE(name, nullptr);
    int which = static_cast<int>(appId) - 100;
    ASSERT_GE(which, 0);
    ASSERT_LT(which, 3);
    EXPECT_STREQ(name, names[which]);
    EXPECT_EQ(tid, threads[which]->getThreadId());
    if (which == 1) {
      EXPECT_STREQ(status, "busy");
    } else {
      EXPECT_EQ(status, nullptr);
    }
  }
  F_THREAD_ID tid = 1;
  const char *name = "x";
  info->getThreadInfo(3, &tid, nullptr, nullptr, nullptr, &name, nullptr);
  EXPECT_EQ(tid, 0u);
  EXPECT_EQ(name, nullptr);
  info->Release();

  // findThread by group and application id.
  ASSERT_EQ(m_mgr->findThread(&found, m_group, 102, false), TK_OK);
  EXPECT_EQ(found, threads[2]);
  found->Release();
  EXPECT_EQ(m_mgr->findThread(&found, m_group, 999, true), TK_ERR_NOT_FOUND);
  EXPECT_EQ(found, nullptr);

  // Names: a short buffer still gets its NUL.
  char buf[4] = {'#', '#', '#', '#'};
  TKUINT len = sizeof(buf);
  ASSERT_EQ(m_mgr->getThreadName(threads[0]->getThreadId(), buf, &len), TK_OK);
  EXPECT_EQ(len, 3u);
  EXPECT_STREQ(buf, "alp");
  char big[32];
  len = sizeof(big);
  ASSERT_EQ(m_mgr->getThreadName(threads[2]->getThreadId(), big, &len), TK_OK);
  EXPECT_EQ(len, 5u);
  EXPECT_STREQ(big, "gamma");
  EXPECT_EQ(m_mgr->getThreadName(F_THREAD_ID_NONE - 1, big, &len), TK_ERR_NOT_FOUND);

  release = true;
  for (IF_Thread *t : threads) {
    f_threadDestroy(&t);
    EXPECT_EQ(t, nullptr);
  }
  EXPECT_EQ(m_mgr->getThreadGroupCount(m_group), 0u);

  // With nothing listed the snapshot is empty.
  ASSERT_EQ(AmbGetThreadInfo(&info), TK_OK);
  EXPECT_EQ(info->getNumThreads(), 0u);
  info->Release();
}

TEST_F(ThreadTest, StatusTextsAndAnUnnamedThread) {
  std::atomic<bool> release{false};
  IF_Thread *thread = nullptr;
  ASSERT_EQ(m_mgr->createThread(&thread, waitForRelease, "", m_group, 0, nullptr, &release, 0),
            TK_OK);

  const struct {
    eThreadStatus status;
    const char *text;
  } words[] = {
      {F_THREAD_STATUS_INITIALIZING, "Initializing"}, {F_THREAD_STATUS_RUNNING, "Running"},
      {F_THREAD_STATUS_SLEEPING, "Sleeping"},         {F_THREAD_STATUS_TERMINATING, "Terminating"},
      {static_cast<eThreadStatus>(5), "Unknown"},     {static_cast<eThreadStatus>(0), "Unknown"}};
  for (const auto &w : words) {
    ASSERT_EQ(thread->setThreadStatus(w.status), TK_OK);
    IF_ThreadInfo *info = nullptr;
    ASSERT_EQ(AmbGetThreadInfo(&info), TK_OK);
    const char *status = nullptr;
    info->getThreadInfo(0, nullptr, nullptr, nullptr, nullptr, nullptr, &status);
    EXPECT_STREQ(status, w.text);
    info->Release();
  }

  // A 300-character formatted status keeps 127 characters.
  std::string longText(300, 'z');
  ASSERT_EQ(thread->setThreadStatus("%s", longText.c_str()), TK_OK);
  IF_ThreadInfo *info = nullptr;
  ASSERT_EQ(AmbGetThreadInfo(&info), TK_OK);
  const char *status = nullptr;
  info->getThreadInfo(0, nullptr, nullptr, nullptr, nullptr, nullptr, &status);
  EXPECT_EQ(std::string(status), longText.substr(0, 127));
  info->Release();

  // The plain form stores the whole text.
  ASSERT_EQ(thread->setThreadStatusStr(longText.c_str()), TK_OK);
  ASSERT_EQ(AmbGetThreadInfo(&info), TK_OK);
  info->getThreadInfo(0, nullptr, nullptr, nullptr, nullptr, nullptr, &status);
  EXPECT_EQ(std::string(status), longText);
  info->Release();

  // A failed allocation keeps the previous text.
  std::string longer(400, 'y');
  {
    umbo_test::ScopedAllocFailure fail(umbo_test::ScopedAllocFailure::kAll);
    EXPECT_EQ(thread->setThreadStatusStr(longer.c_str()), TK_ERR_MEM);
  }
  ASSERT_EQ(AmbGetThreadInfo(&info), TK_OK);
  info->getThreadInfo(0, nullptr, nullptr, nullptr, nullptr, nullptr, &status);
  EXPECT_EQ(std::string(status), longText);
  info->Release();

  // No name: an empty text, and the length stays as it was.
  char buf[8] = "abc";
  TKUINT len = sizeof(buf);
  ASSERT_EQ(m_mgr->getThreadName(thread->getThreadId(), buf, &len), TK_OK);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(len, sizeof(buf));

  thread->setThreadAppId(77);
  EXPECT_EQ(thread->getThreadAppId(), 77u);
  EXPECT_EQ(thread->getThreadGroup(), m_group);

  release = true;
  f_threadDestroy(&thread);
}

TEST_F(ThreadTest, ThreadsStartWithEverySignalBlocked) {
  struct Probe {
    std::atomic<bool> blocked{false};
  } probe;
  auto check = [](IF_Thread *pThread) -> RCODE {
    sigset_t current;
    pthread_sigmask(SIG_SETMASK, nullptr, &current);
    static_cast<Probe *>(pThread->getParm1())->blocked = sigismember(&current, SIGTERM) == 1 &&
                                                         sigismember(&current, SIGINT) == 1 &&
                                                         sigismember(&current, SIGUSR1) == 1;
    return TK_OK;
  };
  IF_Thread *thread = nullptr;
  ASSERT_EQ(m_mgr->createThread(&thread, check, "signals", m_group, 0, &probe, nullptr, 0), TK_OK);
  thread->waitToComplete();
  EXPECT_TRUE(probe.blocked);
  thread->Release();
}

TEST_F(ThreadTest, StopThreadAndShutdownFlagById) {
  IF_Thread *thread = nullptr;
  ASSERT_EQ(m_mgr->createThread(&thread, cooperative, "stoppable", m_group, 0, nullptr, nullptr, 0),
            TK_OK);
  EXPECT_TRUE(thread->isThreadRunning());
  thread->stopThread();
  EXPECT_FALSE(thread->isThreadRunning());
  EXPECT_FALSE(thread->getShutdownFlag());

  IF_Thread *other = nullptr;
  ASSERT_EQ(m_mgr->createThread(&other, cooperative, "by id", m_group, 0, nullptr, nullptr, 0),
            TK_OK);
  m_mgr->setThreadShutdownFlag(other->getThreadId());
  other->waitToComplete();
  EXPECT_EQ(m_mgr->getThreadGroupCount(m_group), 0u);
  other->Release();
  thread->Release();
}

TEST(ThreadManager, OwnManagerAndGroupIds) {
  umbo_test::ToolkitStopped stopped;
  IF_ThreadMgr *mgr = nullptr;
  ASSERT_EQ(f_allocThreadMgr(&mgr), TK_OK);
  EXPECT_EQ(mgr->allocGroupId(), 1u);
  EXPECT_EQ(mgr->allocGroupId(), 2u);
  EXPECT_EQ(mgr->getThreadGroupCount(1), 0u);

  // Without a process manager there is nothing to start threads on.
  EXPECT_EQ(f_getThreadMgrPtr(), nullptr);
  IF_Thread *thread = reinterpret_cast<IF_Thread *>(1);
  EXPECT_EQ(f_threadCreate(&thread, cooperative, "none", 0, 0, nullptr, nullptr, 0),
            TK_ERR_THREAD_START);
  EXPECT_EQ(thread, nullptr);
  IF_ThreadInfo *info = reinterpret_cast<IF_ThreadInfo *>(1);
  EXPECT_EQ(AmbGetThreadInfo(&info), TK_ERR_FAILURE);

  // Releasing a manager stops the threads still on its list.
  ASSERT_EQ(mgr->createThread(nullptr, cooperative, "left running", 1, 0, nullptr, nullptr, 0),
            TK_OK);
  mgr->Release();

  {
    umbo_test::ScopedAllocFailure fail(1);
    EXPECT_EQ(f_allocThreadMgr(&mgr), TK_ERR_MEM);
  }
  EXPECT_EQ(mgr, nullptr);

  EXPECT_GT(f_getpid(), 0u);
  EXPECT_EQ(f_threadId(), static_cast<F_THREAD_ID>(pthread_self()));
}

TEST_F(ThreadTest, StatusChurnWhileSnapshotsAreTaken) {
  auto churn = [](IF_Thread *pThread) -> RCODE {
    std::string longText(200, 'L');
    TKUINT round = 0;
    while (!pThread->getShutdownFlag()) {
      if (round % 3 == 0) {
        pThread->setThreadStatusStr(longText.c_str());
        // Growing texts keep forcing a bigger buffer.
        longText += 'L';
        if (longText.size() > 4000) {
          longText.resize(200);
        }
      } else if (round % 3 == 1) {
        pThread->setThreadStatus("short %u", static_cast<unsigned>(round));
      } else {
        pThread->setThreadStatus(F_THREAD_STATUS_RUNNING);
      }
      round++;
    }
    return TK_OK;
  };
  IF_Thread *thread = nullptr;
  ASSERT_EQ(m_mgr->createThread(&thread, churn, "churn", m_group, 0, nullptr, nullptr, 0), TK_OK);
  for (int i = 0; i < 300; i++) {
    IF_ThreadInfo *info = nullptr;
    ASSERT_EQ(AmbGetThreadInfo(&info), TK_OK);
    const char *status = nullptr;
    info->getThreadInfo(0, nullptr, nullptr, nullptr, nullptr, nullptr, &status);
    if (status) {
      std::string s(status);
      EXPECT_TRUE(s == "Running" || s.rfind("short ", 0) == 0 ||
                  s.find_first_not_of('L') == std::string::npos)
          << s;
    }
    info->Release();
  }
  f_threadDestroy(&thread);
}

} // namespace
