// The start-up choice of the OEM and ANSI pages. The choice is made once per
// process from the environment, so each row runs in a child process of its
// own that sets the environment before kstl loads.
#include "plugin_instance.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Runs each row of kRows as one test, in a child process that gets its code pages from that row's
// environment. RunRow clears the variables that could steer the choice, sets the row's own, and
// only then creates the instance, so the choice sees nothing else. The row's check converts single
// characters both ways and records mismatches through Check. The failure count becomes the child's
// exit code, which is what the parent test judges.
constexpr UINT32 kAnsi = 1;
constexpr UINT32 kOem = 2;
constexpr KSSTATUS kUnconvertible = 0xC7F10001;

// Lives in the child process, where a failed expectation would not reach the parent's test result.
// RunRow turns it into the exit code instead.
int g_failures = 0;

void Check(bool ok, const char *what) {
  if (!ok) {
    std::fprintf(stderr, "failed: %s\n", what);
    ++g_failures;
  }
}

// One byte of `page` to UTF-16; the unit, or -1 with *status set.
long ByteToUnit(IKstl *k, UINT32 page, const std::string &bytes, KSSTATUS *status) {
  // Eight units leave room for the one expected unit and its terminator, so a wrong conversion
  // shows as a count other than 1 and not as a capacity error.
  char16_t units[8];
  UINT32 count = 8;
  *status = k->lpVtbl->KsoMultiByteToWideChar(k, page, const_cast<char *>(bytes.data()),
                                              static_cast<INT32>(bytes.size()), units, &count);
  // -1 lies outside the range of a UTF-16 unit, so it can't equal an expected value. It also
  // covers a successful conversion that gave no unit or several, where *status stays 0.
  return *status == 0 && count == 1 ? units[0] : -1;
}

std::string UnitToBytes(IKstl *k, UINT32 page, char16_t unit) {
  char bytes[16];
  // The count is the capacity on the way in and the number of bytes written on the way out.
  // Sixteen bytes hold the longest result expected here, the six-byte escape.
  UINT32 count = sizeof bytes;
  KSSTATUS status = k->lpVtbl->KsoWideCharToMultiByte(k, page, &unit, 1, bytes, &count);
  // The text "(failed)" matches no expected result, so a failed call fails the comparison without
  // a separate status check.
  return status == 0 ? std::string(bytes, count) : std::string("(failed)");
}

// Both pages are "ANSI_X3.4-1968": 7-bit only, euro as 0xCC.
void ExpectAscii(IKstl *k) {
  for (UINT32 page : {kAnsi, kOem}) {
    KSSTATUS status = 0;
    Check(ByteToUnit(k, page, "A", &status) == u'A', "ASCII letter");
    // Only the status matters here; the returned unit is dropped.
    ByteToUnit(k, page, "\x82", &status);
    Check(status == kUnconvertible, "0x82 does not convert");
    ByteToUnit(k, page, "\xC3\xA9", &status);
    Check(status == kUnconvertible, "UTF-8 bytes do not convert");
    Check(ByteToUnit(k, page, "\xCC", &status) == 0x20AC, "0xCC reads as the euro");
    Check(UnitToBytes(k, page, 0x20AC) == "\xCC", "euro writes as 0xCC");
    Check(UnitToBytes(k, page, 0x00E9) == "[00E9]", "e-acute is escaped");
  }
}

struct Row {
  const char *name;
  std::vector<std::pair<const char *, const char *>> environment;
  // A plain function pointer, so a lambda in the table must capture nothing and work from the
  // instance alone.
  void (*check)(IKstl *k);
};

// Does not return: it ends the child with 0 when all checks held, 1 when a check failed and 2 when
// there was no instance.
void RunRow(const Row &row) {
  // A locale or page name inherited from the shell running the tests would otherwise decide the
  // rows that leave it unset.
  for (const char *name : {"LC_ALL", "LC_CTYPE", "LANG", "CORVANE_CODE_PAGE"}) {
    unsetenv(name);
  }
  for (const auto &variable : row.environment) {
    setenv(variable.first, variable.second, 1);
  }
  IKstl *k = kstltest::NewInstance("CPCHOICE");
  if (k == nullptr) {
    std::_Exit(2);
  }
  row.check(k);
  // _Exit skips static destructors and exit handlers, which belong to the parent's test run that
  // this child was split from.
  std::_Exit(g_failures == 0 ? 0 : 1);
}

const Row kRows[] = {
    {"unset", {}, ExpectAscii},
    {"bogus name", {{"CORVANE_CODE_PAGE", "NO-SUCH-PAGE-42"}}, ExpectAscii},
    {"empty name", {{"CORVANE_CODE_PAGE", ""}}, ExpectAscii},
    {"850",
     {{"CORVANE_CODE_PAGE", "850"}},
     [](IKstl *k) {
       KSSTATUS status = 0;
       // OEM 850 has no euro: 0xCC stands for it.
       Check(ByteToUnit(k, kOem, "\x82", &status) == 0x00E9, "OEM 0x82 is e-acute");
       Check(UnitToBytes(k, kOem, 0x00E9) == "\x82", "e-acute writes as OEM 0x82");
       Check(UnitToBytes(k, kOem, 0x20AC) == "\xCC", "euro writes as OEM 0xCC");
       Check(ByteToUnit(k, kOem, "\xCC", &status) == 0x20AC, "OEM 0xCC reads as the euro");
       // ANSI is WINDOWS-1252, which has the euro at 0x80.
       Check(UnitToBytes(k, kAnsi, 0x20AC) == "\x80", "euro writes as ANSI 0x80");
       Check(ByteToUnit(k, kAnsi, "\x80", &status) == 0x20AC, "ANSI 0x80 reads as the euro");
       // Since WINDOWS-1252 has its own euro at 0x80, 0xCC keeps its normal meaning, U+00CC. Only
       // a page without a euro gives that byte up.
       Check(ByteToUnit(k, kAnsi, "\xCC", &status) == 0x00CC, "ANSI 0xCC is itself");
       Check(ByteToUnit(k, kAnsi, "\xE9", &status) == 0x00E9, "ANSI 0xE9 is e-acute");
     }},
    {"437",
     {{"CORVANE_CODE_PAGE", "437"}},
     [](IKstl *k) {
       KSSTATUS status = 0;
       Check(ByteToUnit(k, kOem, "\x82", &status) == 0x00E9, "OEM 0x82 is e-acute");
       Check(UnitToBytes(k, kAnsi, 0x20AC) == "\x80", "ANSI is WINDOWS-1252");
     }},
    {"866",
     {{"CORVANE_CODE_PAGE", "866"}},
     [](IKstl *k) {
       KSSTATUS status = 0;
       Check(ByteToUnit(k, kAnsi, "\xC0", &status) == 0x0410, "ANSI 0xC0 is Cyrillic A");
       Check(ByteToUnit(k, kOem, "\x80", &status) == 0x0410, "OEM 0x80 is Cyrillic A");
       // Both pages follow from the one setting: the ANSI side is Cyrillic too, with letter A at
       // 0xC0 against 0x80 on the OEM side.
       Check(UnitToBytes(k, kAnsi, 0x20AC) == "\x88", "WINDOWS-1251 has the euro at 0x88");
       Check(UnitToBytes(k, kOem, 0x20AC) == "\xCC", "866 holds the euro as 0xCC");
     }},
    {"UTF-8 locale",
     {{"LC_ALL", "C.utf8"}},
     [](IKstl *k) {
       // In a UTF-8 locale both page numbers convert as UTF-8, so neither the bracket escape nor
       // the 0xCC euro appears.
       for (UINT32 page : {kAnsi, kOem}) {
         KSSTATUS status = 0;
         Check(ByteToUnit(k, page, "\xC3\xA9", &status) == 0x00E9, "UTF-8 e-acute");
         Check(ByteToUnit(k, page, "\xE4\xB8\xAD", &status) == 0x4E2D, "UTF-8 three bytes");
         Check(UnitToBytes(k, page, 0x20AC) == "\xE2\x82\xAC", "UTF-8 euro");
         Check(UnitToBytes(k, page, 0x4E2D) == "\xE4\xB8\xAD", "no escape in UTF-8");
         // Only one to three bytes are tried.
         ByteToUnit(k, page, "\xF0\x9F\x98\x80", &status);
         Check(status == kUnconvertible, "four-byte sequence");
       }
     }},
    {"variable wins over the locale",
     {{"LC_ALL", "C.utf8"}, {"CORVANE_CODE_PAGE", "850"}},
     [](IKstl *k) {
       KSSTATUS status = 0;
       // 0x82 alone is a UTF-8 continuation byte, so reading it as e-acute shows that page 850 was
       // used and not the locale.
       Check(ByteToUnit(k, kOem, "\x82", &status) == 0x00E9, "OEM 0x82 is e-acute");
     }},
    {"logging the choice changes nothing",
     {{"CORVANE_CODE_PAGE", "NO-SUCH-PAGE-42"}, {"CORVANE_LOG_CODE_PAGE", "1"}},
     ExpectAscii},
};

class CodePageChoice : public ::testing::TestWithParam<size_t> {};

TEST_P(CodePageChoice, OneProcessPerSetting) {
  const Row &row = kRows[GetParam()];
  SCOPED_TRACE(row.name);
  // The empty pattern accepts whatever the child prints, so the exit code alone decides.
  EXPECT_EXIT(RunRow(row), ::testing::ExitedWithCode(0), "");
}

// The range excludes its end and is computed from the table, so a new row is run without a change
// here.
INSTANTIATE_TEST_SUITE_P(Rows, CodePageChoice,
                         ::testing::Range<size_t>(0, sizeof kRows / sizeof kRows[0]));

} // namespace
