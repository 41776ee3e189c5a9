// Elapsed calendar time between two time stamps.
#include "ambrox/storage/stats.h"

namespace {

// Century years are leap only when 400 divides them: 1900 has 365 days, 2000 has 366.
bool isLeapYear(TKUINT uiYear) {
  return (uiYear % 4 == 0 && uiYear % 100 != 0) || uiYear % 400 == 0;
}

// Months count from 0, and uiMonth indexes the table unchecked, so a caller must keep it below 12.
TKUINT daysInMonth(TKUINT uiYear, TKUINT uiMonth) {
  return ui8NumDaysPerMonth[isLeapYear(uiYear) ? 1 : 0][uiMonth];
}

bool validStamp(const F_TMSTAMP &stamp) {
  // The month test must come first, because daysInMonth would read outside its table for a month
  // of 12 or more.
  return stamp.month < 12 && stamp.day >= 1 && stamp.day <= daysInMonth(stamp.year, stamp.month) &&
         stamp.hour < 24 && stamp.minute < 60 && stamp.second < 60 && stamp.hundredth < 100;
}

// -1, 0 or 1 by every field, hundredths included.
int compareStamps(const F_TMSTAMP &a, const F_TMSTAMP &b) {
  // Coarsest field first, so the first difference decides the order.
  const TKUINT uiA[] = {a.year, a.month, a.day, a.hour, a.minute, a.second, a.hundredth};
  const TKUINT uiB[] = {b.year, b.month, b.day, b.hour, b.minute, b.second, b.hundredth};
  for (size_t ui = 0; ui < sizeof(uiA) / sizeof(uiA[0]); ui++) {
    if (uiA[ui] != uiB[ui]) {
      return uiA[ui] < uiB[ui] ? -1 : 1;
    }
  }
  return 0;
}

// Steps a copy of the start up to the boundaries of coarser fields, summing
// seconds and hundredths on the way.
class Stepper {
public:
  // Between calls, the start plus the two sums equals m_t. Each step runs the next finer one
  // first, so a field is rounded up only when the finer fields already stand at their lowest
  // value.
  explicit Stepper(const F_TMSTAMP &start) : m_t(start) {}

  F_TMSTAMP m_t;
  TKUINT64 m_ui64Seconds = 0;
  TKUINT64 m_ui64Hundredths = 0;

  void toNextSecond() {
    // A field already on its boundary is skipped; otherwise a full unit would be counted that did
    // not pass.
    if (m_t.hundredth) {
      m_ui64Hundredths += 100 - m_t.hundredth;
      m_t.hundredth = 0;
      ambAdjustTime(&m_t, AMB_TIME_SECOND);
    }
  }
  void toNextMinute() {
    toNextSecond();
    if (m_t.second) {
      m_ui64Seconds += 60 - m_t.second;
      m_t.second = 0;
      ambAdjustTime(&m_t, AMB_TIME_MINUTE);
    }
  }
  void toNextHour() {
    toNextMinute();
    if (m_t.minute) {
      m_ui64Seconds += 3600 - 60 * static_cast<TKUINT64>(m_t.minute);
      m_t.minute = 0;
      ambAdjustTime(&m_t, AMB_TIME_HOUR);
    }
  }
  void toNextDay() {
    toNextHour();
    if (m_t.hour) {
      m_ui64Seconds += 86400 - 3600 * static_cast<TKUINT64>(m_t.hour);
      m_t.hour = 0;
      ambAdjustTime(&m_t, AMB_TIME_DAY);
    }
  }
  void toNextMonth() {
    toNextDay();
    if (m_t.day != 1) {
      // The current day counts in full because toNextDay left m_t at midnight: day 30 of a 31-day
      // month adds 31 - 30 + 1 = 2 days.
      m_ui64Seconds += (daysInMonth(m_t.year, m_t.month) - m_t.day + 1) * 86400ULL;
      m_t.day = 1;
      ambAdjustTime(&m_t, AMB_TIME_MONTH);
    }
  }
};

} // namespace

void ambAdjustTime(F_TMSTAMP *pStamp, eAmbTimeField eField) {
  switch (eField) {
  case AMB_TIME_HUNDREDTH:
    if (++pStamp->hundredth < 100) {
      return;
    }
    pStamp->hundredth = 0;
    [[fallthrough]];
  case AMB_TIME_SECOND:
    if (++pStamp->second < 60) {
      return;
    }
    pStamp->second = 0;
    [[fallthrough]];
  case AMB_TIME_MINUTE:
    if (++pStamp->minute < 60) {
      return;
    }
    pStamp->minute = 0;
    [[fallthrough]];
  case AMB_TIME_HOUR:
    if (++pStamp->hour < 24) {
      return;
    }
    pStamp->hour = 0;
    [[fallthrough]];
  case AMB_TIME_DAY:
    // The length comes from the stamp's own year and month, so 28 February moves to the 29th only
    // in a leap year.
    if (++pStamp->day <= daysInMonth(pStamp->year, pStamp->month)) {
      return;
    }
    pStamp->day = 1;
    [[fallthrough]];
  case AMB_TIME_MONTH:
    if (++pStamp->month <= 11) {
      return;
    }
    pStamp->month = 0;
    [[fallthrough]];
  case AMB_TIME_YEAR:
    pStamp->year++;
    return;
  }
}

TKUINT64 ambElapsedMilli(const F_TMSTAMP *pStart, const F_TMSTAMP *pNow) {
  const F_TMSTAMP &n = *pNow;
  if (!validStamp(*pStart) || !validStamp(n) || compareStamps(*pStart, n) >= 0) {
    return 0;
  }
  Stepper s(*pStart);
  F_TMSTAMP &t = s.m_t;

  // Works from the coarsest differing field down. From 31 December 23:59:59.50 to 1 January
  // 00:00:00.25, toNextMonth adds 50 hundredths and carries into the new year, the last step adds
  // 25, and the result is 750.
  if (t.year < n.year) {
    s.toNextMonth();
    // Month 0 means t already stands at the start of a year, possibly n's own after a carry out of
    // December.
    if (t.month > 0) {
      TKUINT64 ui64Days = 0;
      for (TKUINT uiMonth = t.month; uiMonth < 12; uiMonth++) {
        ui64Days += daysInMonth(t.year, uiMonth);
      }
      s.m_ui64Seconds += ui64Days * 86400;
      t.month = 0;
      t.year++;
    }
    while (t.year < n.year) {
      s.m_ui64Seconds += (isLeapYear(t.year) ? 366 : 365) * 86400ULL;
      t.year++;
    }
  }
  // Since the start lies before n, rounding up cannot pass n. It may land on n's field exactly,
  // and then the difference added below is 0.
  if (t.month < n.month) {
    s.toNextMonth();
    TKUINT64 ui64Days = 0;
    for (; t.month < n.month; t.month++) {
      ui64Days += daysInMonth(t.year, t.month);
    }
    s.m_ui64Seconds += ui64Days * 86400;
  }
  if (t.day < n.day) {
    s.toNextDay();
    s.m_ui64Seconds += static_cast<TKUINT64>(n.day - t.day) * 86400;
    t.day = n.day;
  }
  if (t.hour < n.hour) {
    s.toNextHour();
    s.m_ui64Seconds += static_cast<TKUINT64>(n.hour - t.hour) * 3600;
    t.hour = n.hour;
  }
  if (t.minute < n.minute) {
    s.toNextMinute();
    s.m_ui64Seconds += static_cast<TKUINT64>(n.minute - t.minute) * 60;
    t.minute = n.minute;
  }
  if (t.second < n.second) {
    s.toNextSecond();
    s.m_ui64Seconds += static_cast<TKUINT64>(n.second - t.second);
    t.second = n.second;
  }
  if (t.hundredth < n.hundredth) {
    s.m_ui64Hundredths += static_cast<TKUINT64>(n.hundredth - t.hundredth);
  }
  return s.m_ui64Seconds * 1000 + s.m_ui64Hundredths * 10;
}

void ambAddElapTime(const F_TMSTAMP *pStartTime, TKUINT64 *pui64ElapMilli) {
  F_TMSTAMP now;
  f_timeGetTimeStamp(&now);
  *pui64ElapMilli += ambElapsedMilli(pStartTime, &now);
}
