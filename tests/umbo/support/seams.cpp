/*
 * Switches the process's time zone for a test and converts UTC calendar times to microseconds. The
 * previous TZ is saved before it is overwritten, and tzset follows each change so that the C
 * library takes it up.
 */
#include "seams.h"

#include <cstdlib>
#include <ctime>

namespace umbo_test {

ScopedTimeZone::ScopedTimeZone(const char *pszZone) {
  const char *pszOld = std::getenv("TZ");
  m_bHadZone = pszOld != nullptr;
  if (pszOld) {
    // Copied, because the setenv below may invalidate the pointer from getenv.
    m_oldZone = pszOld;
  }
  setenv("TZ", pszZone, 1);
  tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
  if (m_bHadZone) {
    setenv("TZ", m_oldZone.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TKINT64 utcMicroseconds(int year, int month, int day, int hour, int minute, int second) {
  struct tm tmv = {};
  tmv.tm_year = year - 1900;
  tmv.tm_mon = month - 1;
  tmv.tm_mday = day;
  tmv.tm_hour = hour;
  tmv.tm_min = minute;
  tmv.tm_sec = second;
  return static_cast<TKINT64>(timegm(&tmv)) * 1000000;
}

} // namespace umbo_test
