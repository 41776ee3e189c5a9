// The printf engine: conversions, the bounded entry point, f_printf and log
// mode with its staging buffer and colour calls.
#include "umbo/umbo.h"

#include "support/recording_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Checks the printf engine's text, return values, buffer limits and log calls against exact
// expected results. The variadic helper formats through f_vsprintf into a 1024-byte local buffer,
// checks that the returned length equals the length of the string, and returns the text, so the
// conversion table can be written as plain data. That call is given no capacity, so a table case
// has to stay below 1024 characters. The other tests call the bounded, member, stdout and log
// entry points directly. Log output arrives in a RecordingMessage as a list of strings, which pins
// the order and grouping of the calls.
std::string fmt(const char *pszFormat, ...) {
  char buf[1024];
  va_list args;
  va_start(args, pszFormat);
  TKINT len = f_vsprintf(buf, pszFormat, args);
  va_end(args);
  EXPECT_EQ(static_cast<TKUINT>(len), f_strlen(buf));
  return buf;
}

TEST(Printf, ConversionTable) {
  // Printable ASCII passes through %U unchanged; 0x00E9, the newline 0x0A and 0x20AC come out as
  // ~[E9], ~[A] and ~[20AC], in hex without leading zeros.
  const TKUINT16 uni[] = {'A', 0x00E9, 'z', 0x0A, 0x20AC, 0};
  // The first byte is the count, 3, so X and Y lie beyond the string and must not appear in the %S
  // result.
  const TKBYTE lenPrefixed[] = {3, 'a', 'b', 'c', 'X', 'Y'};
  struct Case {
    std::string got;
    const char *want;
  };
  // Some rows differ from standard printf. An unknown conversion prints ? and takes no argument,
  // so "%q%d" with 7 gives ?7, and in "%llu" the second l is the unknown one, which leaves ?u. %hu
  // does not narrow its argument, and colour codes print nothing in string mode.
  const Case cases[] = {
      {fmt("%08x", 0x1A), "0000001a"},
      {fmt("%08X", 10), "0000000A"},
      {fmt("%e", 0xC037), "0xC037"},
      {fmt("%E", 5), "0x05"},
      {fmt("%e", 0), "0000"},
      {fmt("%,d", 1234567), "1,234,567"},
      {fmt("%,u", 999), "999"},
      {fmt("%,u", 1000), "1,000"},
      {fmt("%5d", 42), "   42"},
      {fmt("%-5d|", 42), "42   |"},
      {fmt("%+d", 42), "+42"},
      {fmt("%+5d", 42), "  +42"},
      {fmt("%d", -42), "-42"},
      {fmt("%05d", -42), "-0042"},
      {fmt("%ld", static_cast<TKINT64>(-9223372036854775807LL - 1)), "-9223372036854775808"},
      {fmt("%d", 0xFFFFFFFF), "-1"},
      {fmt("%u", 0xFFFFFFFF), "4294967295"},
      {fmt("%s", static_cast<const char *>(nullptr)), "<null>"},
      {fmt("%6s|%-6s|", "ab", "cd"), "    ab|cd    |"},
      {fmt("%.3s", "abcdef"), "abc"},
      {fmt("%q%d", 7), "?7"},
      {fmt("%llu", 5ULL), "?u"},
      {fmt("%I64u", 18446744073709551615ULL), "18446744073709551615"},
      {fmt("%lu", 18446744073709551615ULL), "18446744073709551615"},
      {fmt("%hu", 65536u + 5), "65541"},
      {fmt("%U", uni), "A~[E9]z~[A]~[20AC]"},
      {fmt("%.2U", uni), "A~[E9]"},
      {fmt("%S", lenPrefixed), "abc"},
      {fmt("%p", reinterpret_cast<void *>(0xABCDEF0123ULL)), "0xabcdef0123"},
      {fmt("%p", static_cast<void *>(nullptr)), "0"},
      {fmt("%#x %#X %#x", 255, 255, 0), "0xff 0xFF 0"},
      {fmt("%o %#o", 8, 8), "10 10"},
      {fmt("%c%c", 'o', 'k'), "ok"},
      {fmt("100%%"), "100%"},
      {fmt("%*d|%-*d", 4, 7, 3, 8), "   7|8  "},
      {fmt("%.*d", 5, 42), "00042"},
      {fmt("%*.*lu", 50, 50, static_cast<TKUINT64>(12)),
       "00000000000000000000000000000000000000000000000012"},
      {fmt("%F%B%+F%-B"), ""},
      {fmt("%s.%08X", "base", 1), "base.00000001"},
      {fmt("tail %"), "tail "},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(Printf, BoundedEntryPointTruncatesAndTerminates) {
  // A heap block of exactly the capacity, so ASan catches any byte beyond.
  for (TKUINT capacity = 1; capacity <= 12; capacity++) {
    char *buf = new char[capacity];
    // The result is the number of characters stored, unlike standard snprintf, which returns the
    // length the whole text would have had.
    TKINT len = f_snprintf(buf, capacity, "%s-%08X-%,d", "abc", 0xBEEF, 1234567);
    const std::string full = "abc-0000BEEF-1,234,567";
    // One byte goes to the terminator: capacity 1 gives an empty string, capacity 12 gives the 11
    // characters abc-0000BEE. The full text has 22, so each pass truncates.
    TKUINT want = capacity - 1 < full.size() ? capacity - 1 : full.size();
    EXPECT_EQ(static_cast<TKUINT>(len), want);
    EXPECT_EQ(std::string(buf), full.substr(0, want));
    delete[] buf;
  }

  char untouched = 'x';
  // With capacity 0 there is no room even for a terminator, so the byte must keep its value.
  EXPECT_EQ(f_snprintf(&untouched, 0, "abc"), 0);
  EXPECT_EQ(untouched, 'x');

  // Huge widths and precisions cost nothing once the buffer is full.
  char small[8];
  EXPECT_EQ(f_snprintf(small, sizeof(small), "%2000000000d", 1), 7);
  EXPECT_STREQ(small, "       ");
  EXPECT_EQ(f_snprintf(small, sizeof(small), "%.2000000000d", 1), 7);
  EXPECT_STREQ(small, "0000000");

  F_Printf engine;
  char out[6];
  // Six bytes hold five characters and the terminator, so the replacement text for a null string
  // is itself cut by the bound.
  EXPECT_EQ(engine.strnPrintf(out, sizeof(out), "%U", static_cast<const TKUINT16 *>(nullptr)), 5);
  EXPECT_STREQ(out, "<null");
}

TEST(Printf, StringModeMembers) {
  F_Printf engine;
  char buf[32];
  EXPECT_EQ(engine.strPrintf(buf, "%d-%s", 12, "x"), 4);
  EXPECT_STREQ(buf, "12-x");
}

TEST(Printf, PrintfWritesAtMost511Characters) {
  std::string text(600, 'q');
  testing::internal::CaptureStdout();
  TKINT len = f_printf("%s", text.c_str());
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(len, 511);
  EXPECT_EQ(out, text.substr(0, 511));
}

TEST(Printf, LogModeSendsPiecesOf255) {
  std::string text(600, 'a');
  RecordingMessage msg;
  // Log mode splits long text instead of cutting it: 255 + 255 + 90 = 600, and the return value
  // counts all of it.
  EXPECT_EQ(f_logPrintf(&msg, "%s", text.c_str()), 600);
  ASSERT_EQ(msg.calls.size(), 4u);
  EXPECT_EQ(msg.calls[0], "color(7,0)");
  EXPECT_EQ(msg.calls[1], "append:" + std::string(255, 'a'));
  EXPECT_EQ(msg.calls[2], "append:" + std::string(255, 'a'));
  EXPECT_EQ(msg.calls[3], "append:" + std::string(90, 'a'));
}

TEST(Printf, LogModeColourCalls) {
  RecordingMessage msg;
  F_Printf engine;
  // Starts in 0 on 7; an unchanged colour makes no call; the staging buffer
  // goes out before every colour call.
  EXPECT_EQ(engine.logPrintf(&msg, "a%0Fb%4Fc%*Bd%+Fe%-Ff%+Bg%-B", 2), 7);
  // %*B takes its colour from the argument 2, and the + and - forms push and pop a colour. The
  // result 7 counts the letters a to g only, not the colour codes.
  const std::vector<std::string> want = {
      "color(0,7)", "append:ab", "color(4,7)", "append:c", "color(4,2)", "append:d", "pushFore",
      "append:e",   "popFore",   "append:f",   "pushBack", "append:g",   "popBack"};
  EXPECT_EQ(msg.calls, want);

  RecordingMessage vmsg;
  // f_logPrintf starts in 7 on 0, the reverse of the member function above, so %7F changes nothing
  // and only %1B causes a second colour call.
  EXPECT_EQ(f_logPrintf(&vmsg, "%7Fx%1By"), 2);
  const std::vector<std::string> vwant = {"color(7,0)", "append:x", "color(7,1)", "append:y"};
  EXPECT_EQ(vmsg.calls, vwant);

  // Nothing to log to: nothing happens.
  EXPECT_EQ(f_logPrintf(nullptr, "abc"), 0);
}

} // namespace
