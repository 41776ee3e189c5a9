// Clocks and random numbers: the 32-bit millisecond timer, wall-clock
// seconds, calendar time stamps, a sleep, the random-number generator with
// its shared instance, and database serial numbers.
//
// Threading: the timer, clock and stamp functions are thread-safe. A
// generator object is not locked: the shared generator is used only through
// f_getRandomByte, f_getRandomUINT32 and f_createSerialNumber, which hold
// gv_hRandomGenMutex; private generators belong to one user.
#ifndef UMBO_BASE_TIME_H
#define UMBO_BASE_TIME_H

#include "umbo/base/base.h"
#include "umbo/base/sync.h"

// ---------------------------------------------------------------------------
// Millisecond timer: milliseconds since 1970 truncated to 32 bits (it wraps
// about every 49.7 days).
// ---------------------------------------------------------------------------

TKUINT32 f_timeGetMilliTime();

#define AMB_GET_TIMER() f_timeGetMilliTime()
// later - earlier; when the timer wrapped in between, later - earlier +
// 0xFFFFFFFF (one short of 2^32, as the toolkit has always counted it).
#define AMB_ELAPSED_TIME(later, earlier)                                                           \
  ((TKUINT32)(later) >= (TKUINT32)(earlier)                                                        \
       ? (TKUINT32)((TKUINT32)(later) - (TKUINT32)(earlier))                                       \
       : (TKUINT32)((TKUINT32)(later) - (TKUINT32)(earlier) + (TKUINT32)0xFFFFFFFF))
#define AMB_SECS_TO_TIMER_UNITS(s) ((s)*1000)
#define AMB_TIMER_UNITS_TO_SECS(t) ((t) / 1000)
#define AMB_TIMER_UNITS_TO_MILLI(t) (t)
#define AMB_MILLI_TO_TIMER_UNITS(ms) (ms)

// ---------------------------------------------------------------------------
// Clock and sleep
// ---------------------------------------------------------------------------

// Seconds since 1970 from the system clock, also stored through puiSeconds
// when it is not null.
TKUINT f_timeGetSeconds(TKUINT *puiSeconds);
// Sleeps uiMilliseconds; an interrupting signal ends the sleep early.
void f_sleep(TKUINT uiMilliseconds);
// The current time read as UTC and converted back as if it were local time,
// minus the current time, in seconds.
TKINT f_timeGetLocalOffset();

// ---------------------------------------------------------------------------
// Calendar time stamps (local time)
// ---------------------------------------------------------------------------

struct F_TMSTAMP {
  TKUINT16 year;
  TKUINT8 month;     // 0 = January ... 11 = December
  TKUINT8 day;       // 1-31
  TKUINT8 hour;      // 0-23
  TKUINT8 minute;    // 0-59
  TKUINT8 second;    // 0-59
  TKUINT8 hundredth; // always 0 in stamps the toolkit makes
};

// Days per month, ordinary year then leap year (index [leap][month]).
extern const TKUINT8 ui8NumDaysPerMonth[2][12];
// Days before each month, ordinary year then leap year.
extern const TKUINT16 ui16NumDaysFromJan1st[2][12];

// Comparison modes of f_timeCompareTimeStamps.
inline constexpr TKUINT F_COMPARE_DATE_AND_TIME = 0;
inline constexpr TKUINT F_COMPARE_DATE = 1;
inline constexpr TKUINT F_COMPARE_TIME = 2;

// The current local time; hundredths 0.
void f_timeGetTimeStamp(F_TMSTAMP *pStamp);
// -1, 0 or 1: mode 0 compares date and time, 1 only the date, 2 only the
// time. Hundredths are not compared.
TKINT f_timeCompareTimeStamps(const F_TMSTAMP *pStamp1, const F_TMSTAMP *pStamp2, TKUINT uiFlag);
// Seconds since 1970, without a time-zone adjustment, to a stamp.
void f_timeSecondsToDate(TKUINT uiSeconds, F_TMSTAMP *pStamp);
// A stamp to seconds since 1970 (no time-zone adjustment). A stamp after the
// latest one representable (2106, month 1, day 6, 11:00:00) is first replaced
// by it: the caller's stamp changes. A year of 0 counts as day 0.
void f_timeDateToSeconds(F_TMSTAMP *pStamp, TKUINT *puiSeconds);
// Adds to *pui64ElapsedMilli the calendar time from pStartStamp to the
// current local time, in milliseconds (hundredths count 10 each). A stamp
// after the current time (the clock was set back) adds 0.
void f_addElapsedTime(const F_TMSTAMP *pStartStamp, TKUINT64 *pui64ElapsedMilli);

// ---------------------------------------------------------------------------
// Clock test seam: an injected "now" replaces the system clock for
// f_timeGetMilliTime, f_timeGetSeconds, f_timeGetLocalOffset,
// f_timeGetTimeStamp and so f_addElapsedTime. Sleeps and semaphore waits keep
// the real clocks. Safe from any thread.
// ---------------------------------------------------------------------------

// Microseconds since 1970 that the clock functions report from now on.
void f_timeSetNow(TKINT64 i64MicroSeconds);
// Back to the system clock.
void f_timeClearNow();

// ---------------------------------------------------------------------------
// Random numbers: the minimal-standard multiplicative congruential
// generator, multiplier 48271, modulus 2^31 - 1.
// ---------------------------------------------------------------------------

class IF_RandomGenerator : public F_Object {
public:
  // Seeds from the clock: (seconds since 1970) % 0x7FFFFFFE + 1.
  virtual void randomize() = 0;
  // Seeds 1..0x7FFFFFFE as given; 0 becomes 1; larger values are reduced by
  // 0x7FFFFFFE until they fall in range.
  virtual void setSeed(TKUINT32 ui32Seed) = 0;
  virtual TKUINT32 getSeed() = 0;
  // A number in [ui32Min, ui32Max], with ui32Max limited to 0x7FFFFFFE; 0
  // when ui32Max < ui32Min (also after that limit).
  virtual TKUINT32 getUINT32(TKUINT32 ui32Min, TKUINT32 ui32Max) = 0;
  // getUINT32(1, 100) <= 50.
  virtual bool getBoolean() = 0;
};

// Creates an unseeded generator; call setSeed or randomize before drawing.
// TK_ERR_MEM when memory runs out. The caller owns one reference.
UMBO_API RCODE AmbAllocRandomGenerator(IF_RandomGenerator **ppRandGen);

// The shared generator, the mutex that guards its use, and the number of
// start-ups that created it.
extern IF_RandomGenerator *gv_pRandomGenerator;
extern F_MUTEX gv_hRandomGenMutex;
extern TKUINT gv_uiRandomGenInitCount;

// Counts one start-up; the first creates gv_hRandomGenMutex and the shared
// generator, seeded with the low 32 bits of (seconds since 1970) XOR the
// process id. On failure nothing is left behind and the count is unchanged.
// Callers serialise start-up and shutdown.
RCODE f_initRandomGenerator();
// Drops one start-up count; the last releases the generator and its mutex.
// Does nothing when the count is 0.
void f_freeRandomGenerator();

// 0..255 from the shared generator.
TKUINT f_getRandomByte();
// A number in [ui32Min, ui32Max] from the shared generator (see getUINT32).
TKUINT32 f_getRandomUINT32(TKUINT32 ui32Min, TKUINT32 ui32Max);
// Fills 16 bytes with four little-endian 32-bit numbers, each at most
// 0x7FFFFFFE, from the shared generator. Returns TK_OK.
RCODE f_createSerialNumber(TKBYTE *pucSerialNum);

#endif // UMBO_BASE_TIME_H
