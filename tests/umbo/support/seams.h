// Scoped use of the toolkit's test seams, so a failing assertion cannot leave
// a seam armed for the rest of the test program.
#ifndef TESTS_UMBO_SUPPORT_SEAMS_H
#define TESTS_UMBO_SUPPORT_SEAMS_H

#include "umbo/umbo.h"

#include <string>

namespace umbo_test {

// Arms the allocation-failure seam for the life of the object.
//   ScopedAllocFailure fail(ScopedAllocFailure::kAll);  every allocation fails
//   ScopedAllocFailure fail(3);                          the third one fails
//   ScopedAllocFailure count(0);                         only counts
class ScopedAllocFailure {
public:
  static constexpr TKUINT64 kAll = ~static_cast<TKUINT64>(0);

  explicit ScopedAllocFailure(TKUINT64 uiFailAt) {
    if (uiFailAt == kAll) {
      f_allocFailureSet(0, true);
    } else {
      f_allocFailureSet(uiFailAt, false);
    }
  }
  ~ScopedAllocFailure() { f_allocFailureClear(); }
  ScopedAllocFailure(const ScopedAllocFailure &) = delete;
  ScopedAllocFailure &operator=(const ScopedAllocFailure &) = delete;

  // Allocations attempted since the seam was armed.
  TKUINT64 count() const { return f_allocFailureCount(); }
};

// Fixes the clock functions' "now" for the life of the object.
class ScopedNow {
public:
  explicit ScopedNow(TKINT64 i64MicroSeconds) { f_timeSetNow(i64MicroSeconds); }
  ~ScopedNow() { f_timeClearNow(); }
  void set(TKINT64 i64MicroSeconds) { f_timeSetNow(i64MicroSeconds); }
  ScopedNow(const ScopedNow &) = delete;
  ScopedNow &operator=(const ScopedNow &) = delete;
};

// Sets the process's time zone (the TZ variable) for the life of the object
// and restores the previous one afterwards.
class ScopedTimeZone {
public:
  explicit ScopedTimeZone(const char *pszZone);
  ~ScopedTimeZone();
  ScopedTimeZone(const ScopedTimeZone &) = delete;
  ScopedTimeZone &operator=(const ScopedTimeZone &) = delete;

private:
  bool m_bHadZone;
  std::string m_oldZone;
};

// Microseconds since 1970 of a UTC calendar time (month 1-12).
TKINT64 utcMicroseconds(int year, int month, int day, int hour, int minute, int second);

} // namespace umbo_test

#endif // TESTS_UMBO_SUPPORT_SEAMS_H
