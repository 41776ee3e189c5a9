// Work items end to end, on the module's eight workers.
#include "kso_timer.h"
#include "sync_test_support.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

using synctest::WaitUntil;

constexpr KSSTATUS kBusy = 0xC7F11003;

struct Task {
  IKstl *k = nullptr;
  HANDLE release = nullptr; // waited for first, when set
  std::atomic<int> *started = nullptr;
  std::atomic<int> runs{0};
  int reschedules = 0;
};

void TaskRoutine(HANDLE h, PVOID context) {
  auto *task = static_cast<Task *>(context);
  IKstl *k = task->k;
  if (task->started != nullptr) {
    task->started->fetch_add(1);
  }
  if (task->release != nullptr) {
    EXPECT_EQ(k->lpVtbl->KsoWaitForSingleEvent(k, task->release, 10000000), 0u);
  }
  // The count is the routine's last look at its task: once it is in, the
  // test may end and take the task (on its stack) with it.
  const int reschedules = task->reschedules;
  // Counted before the item is queued again: the next run may start on
  // another worker before this one returns.
  const int run = task->runs.fetch_add(1) + 1;
  if (run <= reschedules) {
    EXPECT_EQ(k->lpVtbl->KsoScheduleWorkItem(k, h, KSO_PRIORITY_NORMAL), 0u);
  }
}

class workitems : public synctest::KstlTest {
protected:
  static void SetUpTestSuite() { synctest::StartModule(); }
  void TearDown() override {
    for (HANDLE h : items_) {
      EXPECT_EQ(v_->KsoDestroyWorkItem(k_, h), 0u);
    }
    EXPECT_EQ(synctest::Counter(KstlInstance(k_)->WorkItemInUse), 0u);
    KstlTest::TearDown();
  }
  HANDLE Make(Task *task) {
    HANDLE h = nullptr;
    EXPECT_EQ(v_->KsoAllocWorkItem(k_, TaskRoutine, task, &h), 0u);
    items_.push_back(h);
    return h;
  }

  std::vector<HANDLE> items_;
};

TEST_F(workitems, NinthItemWaitsForAFreeWorker) {
  std::atomic<int> started{0};
  Task blocked[8];
  HANDLE releases[8] = {};
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(v_->KsoAllocEvent(k_, KsoNotificationEvent, &releases[i]), 0u);
    blocked[i].k = k_;
    blocked[i].release = releases[i];
    blocked[i].started = &started;
    ASSERT_EQ(v_->KsoScheduleWorkItem(k_, Make(&blocked[i]), KSO_PRIORITY_IDLE), 0u);
  }
  ASSERT_TRUE(WaitUntil([&] { return started.load() == 8; }));

  Task ninth;
  ninth.k = k_;
  HANDLE item = Make(&ninth);
  ASSERT_EQ(v_->KsoScheduleWorkItem(k_, item, KSO_PRIORITY_REALTIME), 0u);
  EXPECT_EQ(v_->KsoScheduleWorkItem(k_, item, KSO_PRIORITY_NORMAL), kBusy) << "still pending";
  EXPECT_EQ(v_->KsoDestroyWorkItem(k_, item), kBusy) << "still pending";
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(ninth.runs.load(), 0);

  v_->KsoSignalEvent(k_, releases[3], nullptr);
  ASSERT_TRUE(WaitUntil([&] { return ninth.runs.load() == 1; }));
  EXPECT_EQ(blocked[3].runs.load(), 1);
  int others = 0;
  for (int i = 0; i < 8; ++i) {
    others += i != 3 ? blocked[i].runs.load() : 0;
  }
  EXPECT_EQ(others, 0);

  for (HANDLE ev : releases) {
    v_->KsoSignalEvent(k_, ev, nullptr);
  }
  ASSERT_TRUE(WaitUntil([&] {
    int done = 0;
    for (const Task &t : blocked) {
      done += t.runs.load();
    }
    return done == 8;
  }));
  // A routine's last step is its count; give the workers a moment to leave
  // the events before they are destroyed.
  for (HANDLE ev : releases) {
    EXPECT_TRUE(WaitUntil([&] { return v_->KsoDestroyEvent(k_, ev) == 0; }));
  }
}

TEST_F(workitems, ItemRescheduledFromItsOwnRoutineRunsAgain) {
  Task task;
  task.k = k_;
  task.reschedules = 2;
  HANDLE item = Make(&task);
  ASSERT_EQ(v_->KsoScheduleWorkItem(k_, item, KSO_PRIORITY_NORMAL), 0u);
  ASSERT_TRUE(WaitUntil([&] { return task.runs.load() == 3; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(task.runs.load(), 3);
}

TEST_F(workitems, BadArguments) {
  Task task;
  task.k = k_;
  HANDLE item = Make(&task);
  EXPECT_EQ(v_->KsoScheduleWorkItem(k_, item, static_cast<KSO_PRIORITY>(3)), 0xC7F10004u);
  EXPECT_EQ(v_->KsoScheduleWorkItem(nullptr, item, KSO_PRIORITY_NORMAL), 0xC7F10003u);
  EXPECT_EQ(v_->KsoDestroyWorkItem(nullptr, item), 0xC7F10003u);
  HANDLE h = reinterpret_cast<HANDLE>(1);
  EXPECT_EQ(v_->KsoAllocWorkItem(k_, nullptr, nullptr, &h), 0xC7F10004u);
  EXPECT_EQ(v_->KsoAllocWorkItem(k_, TaskRoutine, nullptr, nullptr), 0xC7F10004u);
  alignas(8) char bogus[sizeof(KSO_WORK_ITEM_HANDLE)] = {};
  EXPECT_EQ(v_->KsoScheduleWorkItem(k_, bogus, KSO_PRIORITY_NORMAL), 0xC7F10003u);
  EXPECT_EQ(task.runs.load(), 0);
}

} // namespace
