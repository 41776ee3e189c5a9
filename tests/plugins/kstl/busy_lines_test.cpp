// The log lines of refused timer and work-item operations, read from a
// datagram socket bound at /dev/log inside a private mount namespace. The
// module is not started, so queued timers and items stay queued.
#include "kstl_internal.h"
#include "fresh_child.h"
#include "sync_test_support.h"
#include "syslog_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

namespace {

using syslogtest::BindPrivateDevLog;
using syslogtest::NextLine;

void Nothing(HANDLE, PVOID) {}

TEST(busy_lines, RefusalsOfQueuedTimersAndPendingItemsAreLoggedAtUserInfo) {
  InFreshChild([] {
    int fd = BindPrivateDevLog();
    ASSERT_GE(fd, 0) << "no private mount namespace";
    unsetenv("KSTL_DO_NOT_OVERWRITE_OPENLOG");
    EXPECT_EQ(DllStart(), 0u);
    IKstl *k = synctest::NewKstl();
    const IKstlVtbl *v = k->lpVtbl;
    HANDLE timer = nullptr;
    HANDLE item = nullptr;
    ASSERT_EQ(v->KsoAllocTimer(k, Nothing, nullptr, FALSE, &timer), 0u);
    ASSERT_EQ(v->KsoAllocWorkItem(k, Nothing, nullptr, &item), 0u);
    ASSERT_EQ(v->KsoScheduleTimer(k, timer, 10000), 0u);
    ASSERT_EQ(v->KsoScheduleWorkItem(k, item, KSO_PRIORITY_NORMAL), 0u);

    const struct {
      std::function<KSSTATUS()> refused;
      const char *line;
    } cases[] = {
        {[&] { return v->KsoScheduleTimer(k, timer, 10000); }, "KsoScheduleTimer: Timer pending"},
        {[&] { return v->KsoDestroyTimer(k, timer); }, "KsoDestroyTimer: Timer in use"},
        {[&] { return v->KsoDestroyWorkItem(k, item); }, "KsoDestroyWorkItem: Work Item pending"},
    };
    for (const auto &c : cases) {
      EXPECT_EQ(c.refused(), 0xC7F11003u) << c.line;
      std::string got = NextLine(fd);
      EXPECT_EQ(got.rfind("<14>", 0), 0u) << got;
      EXPECT_NE(got.find(c.line), std::string::npos) << got;
    }
    // A second schedule of a pending item is refused without a line.
    EXPECT_EQ(v->KsoScheduleWorkItem(k, item, KSO_PRIORITY_NORMAL), 0xC7F11003u);
    EXPECT_EQ(v->KsoCancelTimer(k, timer), TRUE);
    EXPECT_EQ(v->KsoDestroyTimer(k, timer), 0u);
    v->KsoDebugPrintf(k, const_cast<char *>("end"));
    std::string last = NextLine(fd);
    EXPECT_NE(last.find("end"), std::string::npos) << last;
  });
}

} // namespace
