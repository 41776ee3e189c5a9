// Timer, clock, time stamps and sleep.
#include "support/seams.h"
#include "umbo/umbo.h"

#include <chrono>
#include <ctime>
#include <gtest/gtest.h>

using umbo_test::ScopedNow;
using umbo_test::ScopedTimeZone;
using umbo_test::utcMicroseconds;

namespace {

// Checks the timer macros, the seconds clock, sleeping, and the conversions between calendar
// stamps and seconds since 1970. Most tests fix the current time with ScopedNow and the zone with
// ScopedTimeZone, which hold for the enclosing scope, so the results do not depend on the machine.
// Months need care: stamps count them from 0, as built here, while utcMicroseconds and utcSeconds
// count from 1, so June is 5 in one and 6 in the other. Expected values come from those helpers,
// from gmtime_r or from constants.
F_TMSTAMP stamp(int year, int month0, int day, int hour = 0, int minute = 0, int second = 0,
                int hundredth = 0) {
  F_TMSTAMP s;
  s.year = static_cast<TKUINT16>(year);
  s.month = static_cast<TKUINT8>(month0);
  s.day = static_cast<TKUINT8>(day);
  s.hour = static_cast<TKUINT8>(hour);
  s.minute = static_cast<TKUINT8>(minute);
  s.second = static_cast<TKUINT8>(second);
  s.hundredth = static_cast<TKUINT8>(hundredth);
  return s;
}

TEST(TimerTest, ElapsedTimeAcrossTheWrap) {
  struct Case {
    // In the first row the true distance is 21, but the wrapped case adds 0xFFFFFFFF - 0xFFFFFFF0
    // = 15 and 5, which gives 20. By the same rule, going from 0xFFFFFFFF to 0 counts as no time
    // at all.
    TKUINT32 later, earlier, elapsed;
  } cases[] = {
      {5, 0xFFFFFFF0, 20}, // wrapped: counted one short of 2^32
      {100, 40, 60},       {40, 40, 0}, {0, 0xFFFFFFFF, 0}, {0xFFFFFFFF, 0, 0xFFFFFFFF},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(AMB_ELAPSED_TIME(c.later, c.earlier), c.elapsed) << c.later << " " << c.earlier;
  }
  EXPECT_EQ(AMB_SECS_TO_TIMER_UNITS(7), 7000);
  // Whole seconds only: the remaining 999 ms are dropped.
  EXPECT_EQ(AMB_TIMER_UNITS_TO_SECS(7999), 7);
  EXPECT_EQ(AMB_TIMER_UNITS_TO_MILLI(123), 123);
  EXPECT_EQ(AMB_MILLI_TO_TIMER_UNITS(123), 123);
}

TEST(TimerTest, InjectedNowDrivesTheClocks) {
  const TKINT64 i64Now = utcMicroseconds(2021, 6, 1, 12, 0, 0) + 456789;
  ScopedNow now(i64Now);
  // The millisecond value is cut to 32 bits, which is why elapsed times have to cope with a wrap.
  EXPECT_EQ(AMB_GET_TIMER(), static_cast<TKUINT32>(i64Now / 1000));
  TKUINT uiSeconds = 0;
  EXPECT_EQ(f_timeGetSeconds(&uiSeconds), static_cast<TKUINT>(i64Now / 1000000));
  EXPECT_EQ(uiSeconds, static_cast<TKUINT>(i64Now / 1000000));
  EXPECT_EQ(f_timeGetSeconds(nullptr), uiSeconds);
  // Moves the clock by 2.5 ms, from 456789 to 459289 us within the second. Both ends are cut to
  // whole milliseconds, 456 and 459, so the difference is 3.
  now.set(i64Now + 2500);
  EXPECT_EQ(AMB_ELAPSED_TIME(AMB_GET_TIMER(), static_cast<TKUINT32>(i64Now / 1000)), 3u);
}

TEST(TimerTest, RealClockFollowsTheSystem) {
  TKUINT uiBefore = static_cast<TKUINT>(time(nullptr));
  TKUINT uiSeconds = f_timeGetSeconds(nullptr);
  EXPECT_GE(uiSeconds, uiBefore);
  // The allowance covers a second boundary passing between the two calls.
  EXPECT_LE(uiSeconds, uiBefore + 2);
}

TEST(SleepTest, SleepsAtLeastTheTimeAsked) {
  auto start = std::chrono::steady_clock::now();
  // More than a full second, so the part below a second has to be slept as well.
  f_sleep(1020);
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), 1020);
}

TEST(LocalOffsetTest, FollowsTheZone) {
  ScopedNow now(utcMicroseconds(2021, 1, 15, 12, 0, 0));
  {
    ScopedTimeZone zone("UTC0");
    EXPECT_EQ(f_timeGetLocalOffset(), 0);
  }
  {
    // In POSIX zone strings a positive number lies west of UTC. The offset has the same sign: it
    // is what must be added to local time to get UTC.
    ScopedTimeZone zone("EST5");
    EXPECT_EQ(f_timeGetLocalOffset(), 5 * 3600);
  }
}

TEST(TimeStampTest, CurrentStampIsLocalTime) {
  ScopedTimeZone zone("CET-1");
  // One hour east of UTC, 23:30:15 on 31 December is already 00:30:15 on 1 January, so day, month
  // and year all roll over. The extra 990000 us must not show up in the hundredths.
  ScopedNow now(utcMicroseconds(2021, 12, 31, 23, 30, 15) + 990000);
  F_TMSTAMP s;
  f_timeGetTimeStamp(&s);
  EXPECT_EQ(s.year, 2022);
  EXPECT_EQ(s.month, 0);
  EXPECT_EQ(s.day, 1);
  EXPECT_EQ(s.hour, 0);
  EXPECT_EQ(s.minute, 30);
  EXPECT_EQ(s.second, 15);
  EXPECT_EQ(s.hundredth, 0);
}

TEST(TimeStampTest, CompareModes) {
  F_TMSTAMP a = stamp(2020, 5, 10, 8, 0, 0);
  F_TMSTAMP b = stamp(2020, 5, 10, 23, 59, 59);
  F_TMSTAMP c = stamp(2020, 6, 1, 8, 0, 0, 99);
  EXPECT_EQ(f_timeCompareTimeStamps(&a, &b, F_COMPARE_DATE), 0);
  EXPECT_EQ(f_timeCompareTimeStamps(&a, &b, F_COMPARE_DATE_AND_TIME), -1);
  EXPECT_EQ(f_timeCompareTimeStamps(&b, &a, F_COMPARE_TIME), 1);
  EXPECT_EQ(f_timeCompareTimeStamps(&a, &c, F_COMPARE_TIME), 0); // hundredths ignored
  EXPECT_EQ(f_timeCompareTimeStamps(&c, &b, F_COMPARE_DATE_AND_TIME), 1);
  // c has the later date but the earlier time of day, so this mode gives the opposite of the full
  // comparison above.
  EXPECT_EQ(f_timeCompareTimeStamps(&c, &b, F_COMPARE_TIME), -1);
  EXPECT_EQ(f_timeCompareTimeStamps(&a, &a, F_COMPARE_DATE_AND_TIME), 0);
}

TKUINT utcSeconds(int year, int month1, int day, int hour = 0, int minute = 0, int second = 0) {
  return static_cast<TKUINT>(utcMicroseconds(year, month1, day, hour, minute, second) / 1000000);
}

// Day 790 is 365 + 365 + 31 + 29, which includes the leap day of 1972. With a year of 0 the month
// and day are ignored and only the time counts: 3600 + 120 + 3 = 3723.
TEST(TimeStampTest, DateToSecondsCases) {
  struct Case {
    const char *pszName;
    F_TMSTAMP s;
    TKUINT uiSeconds;
  } cases[] = {
      {"1972-03-01 is day 790", stamp(1972, 2, 1), 790u * 86400},
      {"the epoch", stamp(1970, 0, 1), 0},
      {"a year of 0 is day 0", stamp(0, 5, 17, 1, 2, 3), 3723},
      {"2000 is a leap year", stamp(2000, 2, 1), 951868800},
      {"1900 rule: 2100 is not", stamp(2100, 2, 1), utcSeconds(2100, 3, 1)},
      {"2100-02-28 23:59:59", stamp(2100, 1, 28, 23, 59, 59), utcSeconds(2100, 2, 28, 23, 59, 59)},
      {"2000-02-29", stamp(2000, 1, 29, 12), utcSeconds(2000, 2, 29, 12)},
      {"the latest stamp", stamp(2106, 1, 6, 11), utcSeconds(2106, 2, 6, 11)},
  };
  for (auto &c : cases) {
    // Starts at 1 so that the 0 expected for the epoch must really be written.
    TKUINT uiSeconds = 1;
    f_timeDateToSeconds(&c.s, &uiSeconds);
    EXPECT_EQ(uiSeconds, c.uiSeconds) << c.pszName;
  }
}

TEST(TimeStampTest, DateToSecondsAgreesWithTheCalendar) {
  // Every 13th day and a few hours from 1970 to 2105.
  for (TKINT64 i64T = 0; i64T < 4290000000LL; i64T += 13 * 86400 + 3 * 3600 + 17) {
    time_t t = static_cast<time_t>(i64T);
    struct tm tmv;
    gmtime_r(&t, &tmv);
    // tm_year counts from 1900 and needs the correction, while tm_mon already starts at 0 like the
    // stamp.
    F_TMSTAMP s =
        stamp(tmv.tm_year + 1900, tmv.tm_mon, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
    TKUINT uiSeconds = 0;
    f_timeDateToSeconds(&s, &uiSeconds);
    ASSERT_EQ(uiSeconds, static_cast<TKUINT>(i64T));
    F_TMSTAMP back;
    // Converting back must give the same stamp, which ties the two directions to each other as
    // well as to gmtime_r.
    f_timeSecondsToDate(uiSeconds, &back);
    ASSERT_EQ(f_timeCompareTimeStamps(&back, &s, F_COMPARE_DATE_AND_TIME), 0);
  }
}

TEST(TimeStampTest, StampsBeyondTheLatestAreClamped) {
  // The first case is a single second past the latest stamp, the last uses the largest year that
  // 16 bits hold.
  const F_TMSTAMP cases[] = {stamp(2106, 1, 6, 11, 0, 1), stamp(2107, 0, 1), stamp(65535, 11, 31)};
  // A copy, because the conversion writes the clamped date back into the stamp it is given.
  for (F_TMSTAMP s : cases) {
    TKUINT uiSeconds = 0;
    f_timeDateToSeconds(&s, &uiSeconds);
    EXPECT_EQ(uiSeconds, utcSeconds(2106, 2, 6, 11));
    EXPECT_EQ(s.year, 2106);
    EXPECT_EQ(s.month, 1);
    EXPECT_EQ(s.day, 6);
    EXPECT_EQ(s.hour, 11);
    EXPECT_EQ(s.minute, 0);
    EXPECT_EQ(s.second, 0);
  }
}

TEST(TimeStampTest, SecondsToDateIgnoresTheZone) {
  ScopedTimeZone zone("EST5");
  F_TMSTAMP s;
  // 951868800 is midnight on 1 March 2000 and 3661 s is 1:01:01. Using the zone by mistake would
  // give 20:01:01 on 29 February.
  f_timeSecondsToDate(951868800 + 3661, &s);
  EXPECT_EQ(s.year, 2000);
  EXPECT_EQ(s.month, 2);
  EXPECT_EQ(s.day, 1);
  EXPECT_EQ(s.hour, 1);
  EXPECT_EQ(s.minute, 1);
  EXPECT_EQ(s.second, 1);
  EXPECT_EQ(s.hundredth, 0);
}

TEST(TimeStampTest, MonthTables) {
  for (int leap = 0; leap < 2; ++leap) {
    TKUINT uiDays = 0;
    for (int m = 0; m < 12; ++m) {
      // The day table must equal the running sum of the month lengths before it, starting at 0 for
      // January.
      EXPECT_EQ(ui16NumDaysFromJan1st[leap][m], uiDays);
      uiDays += ui8NumDaysPerMonth[leap][m];
    }
    EXPECT_EQ(uiDays, leap ? 366u : 365u);
  }
}

struct ElapsedCase {
  const char *pszName;
  F_TMSTAMP start;
  TKINT64 i64NowUtc;
  // Expected increase in milliseconds, although the current time beside it is in microseconds.
  TKUINT64 ui64Added;
};

TEST(ElapsedTimeTest, AddsTheCalendarDifference) {
  ScopedTimeZone zone("UTC0");
  // From 23:00 on 28 February to 01:00 on 1 March 2020 is 1 + 24 + 1 = 26 hours because of the
  // leap day. Fifty hundredths are 500 ms, so two seconds shrink to 1500 ms. A start later than
  // the current time adds 0 instead of wrapping to a huge total.
  const ElapsedCase cases[] = {
      {"across the new year", stamp(2020, 11, 31, 23, 59, 50), utcMicroseconds(2021, 1, 1, 0, 0, 5),
       15000},
      {"across a leap day", stamp(2020, 1, 28, 23, 0, 0), utcMicroseconds(2020, 3, 1, 1, 0, 0),
       26 * 3600 * 1000ull},
      {"hundredths count ten each", stamp(2021, 5, 1, 10, 0, 0, 50),
       utcMicroseconds(2021, 6, 1, 10, 0, 2), 1500},
      {"same moment", stamp(2021, 5, 1, 10, 0, 0), utcMicroseconds(2021, 6, 1, 10, 0, 0), 0},
      {"clock set back", stamp(2021, 0, 1, 0, 0, 5), utcMicroseconds(2020, 12, 31, 23, 59, 50), 0},
  };
  for (const auto &c : cases) {
    ScopedNow now(c.i64NowUtc);
    // A nonzero start shows that the time is added to the total and does not replace it.
    TKUINT64 ui64Total = 1000;
    f_addElapsedTime(&c.start, &ui64Total);
    EXPECT_EQ(ui64Total, 1000 + c.ui64Added) << c.pszName;
  }
}

TEST(ElapsedTimeTest, MeasuresLocalTime) {
  // The stamp is local time; in a zone one hour east the same instant reads
  // an hour later.
  ScopedTimeZone zone("CET-1");
  // 00:00:05 UTC reads 01:00:05 in this zone, 15 s after the local start of 00:59:50.
  ScopedNow now(utcMicroseconds(2021, 1, 1, 0, 0, 5));
  F_TMSTAMP start = stamp(2021, 0, 1, 0, 59, 50);
  TKUINT64 ui64Total = 0;
  f_addElapsedTime(&start, &ui64Total);
  EXPECT_EQ(ui64Total, 15000u);
}

} // namespace
