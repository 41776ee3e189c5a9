// Timer, clock, time stamps and sleep.
#include "umbo/base/time.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
#include <sys/time.h>

namespace {

// Marks "no injected time". f_timeSetNow never stores it, so one atomic holds both the injected
// value and whether there is one.
constexpr TKINT64 kRealClock = INT64_MIN;
std::atomic<TKINT64> g_i64InjectedNow{kRealClock};

// Microseconds since 1970: the injected "now" when a test set one, else the
// time of day.
TKINT64 nowMicroseconds() {
  TKINT64 i64Now = g_i64InjectedNow.load(std::memory_order_relaxed);
  if (i64Now != kRealClock) {
    return i64Now;
  }
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<TKINT64>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

time_t nowSeconds() {
  return static_cast<time_t>(nowMicroseconds() / 1000000);
}

inline bool isLeapYear(TKUINT uiYear) {
  return (uiYear % 4 == 0 && uiYear % 100 != 0) || uiYear % 400 == 0;
}

// Leap years in [1, uiYear].
inline TKINT64 leapYearsThrough(TKINT64 i64Year) {
  // Through 1969 this gives 492 - 19 + 4 = 477.
  return i64Year / 4 - i64Year / 100 + i64Year / 400;
}

// Seconds of a stamp on a linear calendar (days counted from 1970), without
// clamping; used to measure calendar differences.
TKINT64 stampToLinearSeconds(const F_TMSTAMP &stamp) {
  // Whole years, leap days before this year, days before the month and the day less one add up to
  // days since 1970. For 1 March 1972 that is 730 + 0 + 60 + 0 = 790. A month above 11 is read as
  // December to keep the table index in range.
  TKINT64 i64Year = stamp.year;
  TKUINT uiMonth = stamp.month < 12 ? stamp.month : 11;
  TKINT64 i64Days = (i64Year - 1970) * 365 +
                    (leapYearsThrough(i64Year - 1) - leapYearsThrough(1969)) +
                    ui16NumDaysFromJan1st[isLeapYear(stamp.year) ? 1 : 0][uiMonth] + stamp.day - 1;
  return ((i64Days * 24 + stamp.hour) * 60 + stamp.minute) * 60 + stamp.second;
}

void tmToStamp(const struct tm &tmv, F_TMSTAMP *pStamp) {
  // struct tm counts years from 1900, while its months already start at 0 as the stamp's do.
  pStamp->year = static_cast<TKUINT16>(tmv.tm_year + 1900);
  pStamp->month = static_cast<TKUINT8>(tmv.tm_mon);
  pStamp->day = static_cast<TKUINT8>(tmv.tm_mday);
  pStamp->hour = static_cast<TKUINT8>(tmv.tm_hour);
  pStamp->minute = static_cast<TKUINT8>(tmv.tm_min);
  pStamp->second = static_cast<TKUINT8>(tmv.tm_sec);
  pStamp->hundredth = 0;
}

// Comes to 49709 days and 4294897200 seconds, which still fits in 32 bits.
const F_TMSTAMP kMaxDate = {2106, 1, 6, 11, 0, 0, 0};

} // namespace

const TKUINT8 ui8NumDaysPerMonth[2][12] = {{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
                                           {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31}};

const TKUINT16 ui16NumDaysFromJan1st[2][12] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335}};

void f_timeSetNow(TKINT64 i64MicroSeconds) {
  // A caller passing the marker value itself gets the next microsecond instead, so the clock still
  // counts as injected.
  g_i64InjectedNow.store(i64MicroSeconds == kRealClock ? kRealClock + 1 : i64MicroSeconds,
                         std::memory_order_relaxed);
}

void f_timeClearNow() {
  g_i64InjectedNow.store(kRealClock, std::memory_order_relaxed);
}

TKUINT32 f_timeGetMilliTime() {
  return static_cast<TKUINT32>(nowMicroseconds() / 1000);
}

TKUINT f_timeGetSeconds(TKUINT *puiSeconds) {
  TKUINT uiSeconds = static_cast<TKUINT>(nowSeconds());
  if (puiSeconds) {
    *puiSeconds = uiSeconds;
  }
  return uiSeconds;
}

void f_sleep(TKUINT uiMilliseconds) {
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(uiMilliseconds / 1000);
  // nanosleep accepts only nanoseconds below one second, hence the split: 2500 ms becomes 2 s and
  // 500000000 ns.
  ts.tv_nsec = static_cast<long>(uiMilliseconds % 1000) * 1000000;
  (void)nanosleep(&ts, nullptr);
}

TKINT f_timeGetLocalOffset() {
  time_t now = nowSeconds();
  struct tm utc;
  gmtime_r(&now, &utc);
  // mktime reads the UTC fields as local time, so a zone one hour ahead of UTC gives -3600.
  // gmtime_r leaves tm_isdst at 0, so the fields are taken as standard time even while daylight
  // saving is in force.
  time_t asLocal = mktime(&utc);
  return static_cast<TKINT>(asLocal - now);
}

void f_timeGetTimeStamp(F_TMSTAMP *pStamp) {
  time_t now = nowSeconds();
  struct tm local;
  localtime_r(&now, &local);
  tmToStamp(local, pStamp);
}

// Fields are compared from the largest unit down and the first difference decides. A flag other
// than F_COMPARE_DATE or F_COMPARE_TIME compares both halves.
TKINT f_timeCompareTimeStamps(const F_TMSTAMP *pStamp1, const F_TMSTAMP *pStamp2, TKUINT uiFlag) {
  auto cmp = [](TKUINT a, TKUINT b) -> TKINT { return a < b ? -1 : (a > b ? 1 : 0); };
  TKINT iResult = 0;
  if (uiFlag != F_COMPARE_TIME) {
    if ((iResult = cmp(pStamp1->year, pStamp2->year)) != 0 ||
        (iResult = cmp(pStamp1->month, pStamp2->month)) != 0 ||
        (iResult = cmp(pStamp1->day, pStamp2->day)) != 0) {
      return iResult;
    }
  }
  if (uiFlag != F_COMPARE_DATE) {
    if ((iResult = cmp(pStamp1->hour, pStamp2->hour)) != 0 ||
        (iResult = cmp(pStamp1->minute, pStamp2->minute)) != 0 ||
        (iResult = cmp(pStamp1->second, pStamp2->second)) != 0) {
      return iResult;
    }
  }
  return 0;
}

// Uses gmtime_r, so it pairs with f_timeDateToSeconds and not with the local stamps of
// f_timeGetTimeStamp.
void f_timeSecondsToDate(TKUINT uiSeconds, F_TMSTAMP *pStamp) {
  time_t t = static_cast<time_t>(uiSeconds);
  struct tm tmv;
  gmtime_r(&t, &tmv);
  tmToStamp(tmv, pStamp);
}

void f_timeDateToSeconds(F_TMSTAMP *pStamp, TKUINT *puiSeconds) {
  // Limiting the stamp first keeps the seconds computed below within 32 bits and bounds the year
  // loop.
  if (f_timeCompareTimeStamps(pStamp, &kMaxDate, F_COMPARE_DATE_AND_TIME) > 0) {
    *pStamp = kMaxDate;
  }
  TKUINT uiDays = 0;
  // Year 0 skips only the day count; the time of day is still added, so 10:00:00 gives 36000.
  if (pStamp->year) {
    TKUINT uiYear = pStamp->year;
    TKUINT uiLeapYears = 0;
    for (TKUINT uiY = 1970; uiY < uiYear; ++uiY) {
      if (isLeapYear(uiY)) {
        ++uiLeapYears;
      }
    }
    // The constant 719051 is 1970 * 365 + 1, the 1 because days of the month start at 1. For 1
    // March 1972 the sum is 0 + 719780 + 1 + 60 = 719841, which leaves 790 days.
    TKUINT uiMonth = pStamp->month < 12 ? pStamp->month : 11;
    // Stamps before 1970 have no seconds since 1970: they give day 0.
    TKINT64 i64Days = static_cast<TKINT64>(uiLeapYears) + static_cast<TKINT64>(uiYear) * 365 +
                      pStamp->day + ui16NumDaysFromJan1st[isLeapYear(uiYear) ? 1 : 0][uiMonth] -
                      719051;
    uiDays = i64Days > 0 ? static_cast<TKUINT>(i64Days) : 0;
  }
  *puiSeconds = ((uiDays * 24 + pStamp->hour) * 60 + pStamp->minute) * 60 + pStamp->second;
}

void f_addElapsedTime(const F_TMSTAMP *pStartStamp, TKUINT64 *pui64ElapsedMilli) {
  F_TMSTAMP now;
  f_timeGetTimeStamp(&now);
  // Both stamps are local calendar time, so a daylight-saving change between them is part of the
  // difference.
  TKINT64 i64Milli = (stampToLinearSeconds(now) - stampToLinearSeconds(*pStartStamp)) * 1000 +
                     (static_cast<TKINT64>(now.hundredth) - pStartStamp->hundredth) * 10;
  // The total is unsigned, so adding a negative difference would wrap it; such a difference is
  // dropped.
  if (i64Milli > 0) {
    *pui64ElapsedMilli += static_cast<TKUINT64>(i64Milli);
  }
}
