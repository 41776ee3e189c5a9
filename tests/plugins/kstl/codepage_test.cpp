// Code-page conversions in the C locale, where both 8-bit pages are
// "ANSI_X3.4-1968": the escape, the euro byte, the path characters, the
// capacity rules, working space and UTF-8.
#include "plugin_instance.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Before kstl loads: its start-up takes the locale from the environment.
const bool kCLocale = [] {
  setenv("LC_ALL", "C", 1);
  unsetenv("CORVANE_CODE_PAGE");
  return true;
}();

constexpr KSSTATUS kUnconvertible = 0xC7F10001;
constexpr KSSTATUS kBadArgument = 0xC7F10004;
constexpr KSSTATUS kNoMemory = 0xC7F10005;
constexpr KSSTATUS kTooSmall = 0xC7F10007;
constexpr UINT32 kAnsi = 1;
constexpr UINT32 kOem = 2;
constexpr UINT32 kUtf8 = 3;

// All tests share one instance, so its counters carry over from test to test and have to be
// compared as differences. ToWide and ToBytes do the plain conversions with room to spare; tests
// about capacity, bad arguments or working space call the function table directly.
class CodePages : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // Reading the flag ties the suite to the environment set-up above, which has to be done before
    // the instance is created.
    ASSERT_TRUE(kCLocale);
    k_ = kstltest::NewInstance("CPTEST");
  }
  static IKstl *k_;

  // 8-bit to UTF-16 with ample room; the units, or empty on failure.
  static KSSTATUS ToWide(UINT32 page, const std::string &in, std::u16string *out) {
    // The '#' filler makes the terminator check below meaningful: a zero found at buffer[count]
    // must have been written by the call. No input here gives more units than it has bytes, so the
    // terminator fits.
    std::vector<char16_t> buffer(in.size() + 8, u'#');
    UINT32 count = static_cast<UINT32>(buffer.size());
    KSSTATUS status =
        k_->lpVtbl->KsoMultiByteToWideChar(k_, page, const_cast<char *>(in.data()),
                                           static_cast<INT32>(in.size()), buffer.data(), &count);
    // A failed conversion gives an empty string, whatever the call left in the buffer. That is why
    // failing rows in the tables expect empty text.
    out->assign(status == 0 ? std::u16string(buffer.data(), count) : std::u16string());
    if (status == 0) {
      // The count excludes the terminator, so the terminator sits exactly at that index.
      EXPECT_EQ(buffer[count], u'\0');
    }
    return status;
  }

  static KSSTATUS ToBytes(UINT32 page, const std::u16string &in, std::string *out) {
    // The longest form of a unit is the six-byte escape, so twelve bytes per unit never run short
    // and the capacity rules stay out of these tests.
    std::vector<char> buffer(12 * in.size() + 8, '#');
    UINT32 count = static_cast<UINT32>(buffer.size());
    KSSTATUS status =
        k_->lpVtbl->KsoWideCharToMultiByte(k_, page, const_cast<char16_t *>(in.data()),
                                           static_cast<INT32>(in.size()), buffer.data(), &count);
    out->assign(status == 0 ? std::string(buffer.data(), count) : std::string());
    if (status == 0) {
      EXPECT_EQ(buffer[count], '\0');
    }
    return status;
  }
};

IKstl *CodePages::k_ = nullptr;

// An escape is exactly a bracket, four hex digits in either case and a closing bracket. Anything
// that falls short of this is kept as literal text and is not an error, whereas a byte the page
// lacks fails the whole conversion.
TEST_F(CodePages, EightBitToWide) {
  struct Row {
    const char *name;
    std::string in;
    KSSTATUS status;
    std::u16string out;
  };
  const std::vector<Row> rows = {
      {"escape", "[4E2D]", 0, u"\u4e2d"},
      {"lower-case escape", "[4e2d]", 0, u"\u4e2d"},
      {"escape amid text", "a[0041]b", 0, u"aAb"},
      {"escape of a zero unit", "[0000]", 0, std::u16string(1, u'\0')},
      {"non-hex escape is literal", "[zzzz]", 0, u"[zzzz]"},
      {"signs are not digits", "[-1--]", 0, u"[-1--]"},
      {"escape without its bracket", "[4E2D", 0, u"[4E2D"},
      {"escape cut by the end", "ab[4E2", 0, u"ab[4E2"},
      {"euro byte", "\xCC", 0, u"\u20ac"},
      {"path characters", "\\/:", 0, u"\\/:"},
      {"no byte-order mark", "AB", 0, u"AB"},
      {"byte outside the page", "\x82", kUnconvertible, u""},
      {"byte outside the page after text", "abc\xE9", kUnconvertible, u""},
  };
  // Pages 4 and 5 must give the same results as the two named 8-bit pages. BadArguments refuses 0
  // and 6, so the accepted range is 1 to 5.
  for (UINT32 page : {kAnsi, kOem, 4u, 5u}) {
    for (const Row &row : rows) {
      SCOPED_TRACE(std::string(row.name) + " page " + std::to_string(page));
      std::u16string out;
      EXPECT_EQ(ToWide(page, row.in, &out), row.status);
      EXPECT_EQ(out, row.out);
    }
  }
}

// A unit the page lacks is written as an escape, so these conversions don't fail. Even a lone
// surrogate survives the trip as [D800], while the UTF-8 page refuses it.
TEST_F(CodePages, WideToEightBit) {
  struct Row {
    const char *name;
    std::u16string in;
    std::string out;
  };
  const std::vector<Row> rows = {
      {"escape", u"\u4e2d", "[4E2D]"}, {"escape amid text", u"a\u00e9b", "a[00E9]b"},
      {"euro", u"\u20ac", "\xCC"},     {"path characters", u"\\/:", "\\/:"},
      {"plain", u"AB", "AB"},          {"lone surrogate", u"\xd800", "[D800]"},
  };
  for (UINT32 page : {kAnsi, kOem}) {
    for (const Row &row : rows) {
      SCOPED_TRACE(std::string(row.name) + " page " + std::to_string(page));
      std::string out;
      EXPECT_EQ(ToBytes(page, row.in, &out), 0u);
      EXPECT_EQ(out, row.out);
      // And back again.
      std::u16string back;
      EXPECT_EQ(ToWide(page, out, &back), 0u);
      // The round trip is exact because no input here contains brackets. Text that already looked
      // like an escape would be read back as a single unit.
      EXPECT_EQ(back, row.in);
    }
  }
}

// The returned count has two meanings. A size query for "abc" gives 4, terminator included; a
// conversion gives the units written, terminator excluded. A buffer of exactly 3 succeeds without
// a terminator, and a smaller one is filled to its capacity and reported as too small.
TEST_F(CodePages, CapacityRulesToWide) {
  struct Row {
    const char *name;
    bool withBuffer;
    UINT32 capacity;
    KSSTATUS status;
    UINT32 count;       // *pWideCharStrLen afterwards
    std::u16string out; // the buffer's first five units afterwards
  };
  const Row rows[] = {
      {"size query", false, 0, 0, 4, u"#####"},
      {"size query by capacity 0", true, 0, 0, 4, u"#####"},
      {"capacity 1", true, 1, kTooSmall, 1, u"a####"},
      {"capacity 2", true, 2, kTooSmall, 2, u"ab###"},
      {"capacity 3", true, 3, 0, 3, u"abc##"},
      {"capacity 4", true, 4, 0, 3, std::u16string(u"abc") + u'\0' + u"#"},
      {"capacity 5", true, 5, 0, 3, std::u16string(u"abc") + u'\0' + u"#"},
  };
  // All three lengths must give identical results: -1 stops at the NUL, 3 leaves it out and 4
  // includes it.
  for (INT32 length : {-1, 3, 4}) { // 4: a NUL inside the length is not counted
    for (const Row &row : rows) {
      SCOPED_TRACE(std::string(row.name) + " length " + std::to_string(length));
      // One unit more than the text and its terminator need, so a write past the terminator would
      // replace the last '#'.
      char16_t buffer[5] = {u'#', u'#', u'#', u'#', u'#'};
      UINT32 count = row.capacity;
      EXPECT_EQ(k_->lpVtbl->KsoMultiByteToWideChar(k_, kAnsi, const_cast<char *>("abc"), length,
                                                   row.withBuffer ? buffer : nullptr, &count),
                row.status);
      EXPECT_EQ(count, row.count);
      // Built from an explicit length so that the comparison runs past an embedded NUL and covers
      // the untouched units too.
      EXPECT_EQ(std::u16string(buffer, 5), row.out);
    }
  }
}

// The same rules in the other direction, where the capacity counts bytes and not characters.
TEST_F(CodePages, CapacityRulesToEightBit) {
  struct Row {
    bool withBuffer;
    UINT32 capacity;
    KSSTATUS status;
    UINT32 count;
    std::string out;
  };
  const Row rows[] = {
      {false, 0, 0, 4, "#####"},
      {true, 0, 0, 4, "#####"},
      {true, 2, kTooSmall, 2, "ab###"},
      {true, 3, 0, 3, "abc##"},
      {true, 4, 0, 3, std::string("abc") + '\0' + "#"},
      // An escape counts six bytes.
      {true, 64, 0, 3, std::string("abc") + '\0' + "#"},
  };
  for (INT32 length : {-1, 3, 4}) {
    for (const Row &row : rows) {
      SCOPED_TRACE(std::to_string(row.capacity) + " length " + std::to_string(length));
      // As large as the biggest capacity in the table. Only the first five bytes are compared,
      // enough to show the text, its terminator and one untouched byte.
      char buffer[64];
      std::fill(buffer, buffer + sizeof buffer, '#');
      UINT32 count = row.capacity;
      EXPECT_EQ(k_->lpVtbl->KsoWideCharToMultiByte(k_, kOem, const_cast<char16_t *>(u"abc"), length,
                                                   row.withBuffer ? buffer : nullptr, &count),
                row.status);
      EXPECT_EQ(count, row.count);
      EXPECT_EQ(std::string(buffer, 5), row.out);
    }
  }
  // A unit that needs the escape: the query counts its six bytes.
  UINT32 count = 0;
  EXPECT_EQ(k_->lpVtbl->KsoWideCharToMultiByte(k_, kOem, const_cast<char16_t *>(u"\u4e2d"), -1,
                                               nullptr, &count),
            0u);
  // Six bytes for "[4E2D]" and one for the terminator.
  EXPECT_EQ(count, 7u);
}

// Length -1 is the only negative length accepted; the other tests use it for NUL-terminated input.
// Zero, other negative lengths, a null input, a null count and an unknown page are each refused
// with the same status.
TEST_F(CodePages, BadArguments) {
  char16_t wide[8];
  char bytes[8];
  UINT32 count = 8;
  auto toWide = [&](UINT32 page, const char *in, INT32 length, UINT32 *pCount) {
    return k_->lpVtbl->KsoMultiByteToWideChar(k_, page, const_cast<char *>(in), length, wide,
                                              pCount);
  };
  auto toBytes = [&](UINT32 page, const char16_t *in, INT32 length, UINT32 *pCount) {
    return k_->lpVtbl->KsoWideCharToMultiByte(k_, page, const_cast<char16_t *>(in), length, bytes,
                                              pCount);
  };
  EXPECT_EQ(toWide(kAnsi, "abc", 0, &count), kBadArgument);
  EXPECT_EQ(toWide(kAnsi, "abc", -2, &count), kBadArgument);
  EXPECT_EQ(toWide(kAnsi, nullptr, 3, &count), kBadArgument);
  EXPECT_EQ(toWide(kAnsi, "abc", 3, nullptr), kBadArgument);
  EXPECT_EQ(toBytes(kAnsi, u"abc", 0, &count), kBadArgument);
  EXPECT_EQ(toBytes(kAnsi, u"abc", -5, &count), kBadArgument);
  EXPECT_EQ(toBytes(kAnsi, nullptr, 3, &count), kBadArgument);
  EXPECT_EQ(toBytes(kAnsi, u"abc", 3, nullptr), kBadArgument);
  // The first two values lie just outside the accepted range of 1 to 5, and the last is the
  // largest a UINT32 can hold.
  for (UINT32 page : {0u, 6u, 0xFFFFFFFFu}) {
    // The count is both input and output, so it is set again before each call; a value left by the
    // previous call would change the capacity.
    count = 8;
    EXPECT_EQ(toWide(page, "abc", 3, &count), kBadArgument);
    count = 8;
    EXPECT_EQ(toBytes(page, u"abc", 3, &count), kBadArgument);
  }
  // The closing bracket beyond the given length: no escape.
  count = 8;
  // Length 5 ends right before the closing bracket. The bracket is there in memory, but the call
  // must not look at it, so five literal units come out.
  EXPECT_EQ(toWide(kAnsi, "[4E2D]", 5, &count), 0u);
  EXPECT_EQ(std::u16string(wide, count), u"[4E2D");
  // Only a NUL: nothing to convert, an empty result.
  count = 8;
  // Length 1 covers just the NUL. This succeeds with a count of 0, unlike length 0, which is a bad
  // argument.
  EXPECT_EQ(toWide(kAnsi, "", 1, &count), 0u);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(wide[0], u'\0');
}

// Inputs of 2000 characters are too long for local space, so the calls borrow memory charged to
// the instance. The total counter shows how much was borrowed, and the in-use counter shows that
// it was given back.
TEST_F(CodePages, LongInputUsesTrackedWorkingSpace) {
  const std::string text(2000, 'x');
  const std::u16string wide(2000, u'x');
  // Earlier tests used the same instance, so only the change from this point counts.
  const kstltest::Counters before = kstltest::ReadCounters(k_, "CPTEST");

  UINT32 count = 0;
  // Even a size query needs working space at this length: the text is converted just to count its
  // units.
  EXPECT_EQ(k_->lpVtbl->KsoMultiByteToWideChar(k_, kAnsi, const_cast<char *>(text.data()), -1,
                                               nullptr, &count),
            0u);
  EXPECT_EQ(count, 2001u);
  std::vector<char16_t> exact(2000);
  count = 2000; // no room for the terminator: converted elsewhere, then copied
  EXPECT_EQ(k_->lpVtbl->KsoMultiByteToWideChar(k_, kAnsi, const_cast<char *>(text.data()), 2000,
                                               exact.data(), &count),
            0u);
  EXPECT_EQ(std::u16string(exact.data(), 2000), wide);
  std::vector<char> bytes(2000);
  count = 2000;
  EXPECT_EQ(k_->lpVtbl->KsoWideCharToMultiByte(k_, kOem, const_cast<char16_t *>(wide.data()), 2000,
                                               bytes.data(), &count),
            0u);
  EXPECT_EQ(std::string(bytes.data(), 2000), text);

  const kstltest::Counters after = kstltest::ReadCounters(k_, "CPTEST");
  EXPECT_EQ(after.pagedInUse, before.pagedInUse);
  // Each conversion to UTF-16 accounts for 4002 bytes, which is 2001 units of two bytes. The
  // conversion to bytes accounts for 24000, which is 2000 units at twelve bytes each. A change to
  // how working space is sized has to be matched here.
  EXPECT_EQ(after.pagedTotal, before.pagedTotal + 4002 + 4002 + 24000);
  // Working space comes from the paged side only.
  EXPECT_EQ(after.nonPagedTotal, before.nonPagedTotal);

  // Working space is charged to `this`: a bad instance cannot have it, but
  // a short conversion needs none.
  alignas(16) static unsigned char notAnInstance[1024] = {};
  auto *bad = reinterpret_cast<IKstl *>(notAnInstance);
  count = 0;
  // The function is reached through the good instance's table while the zeroed block is passed as
  // the instance, so the call gets as far as asking for memory and fails there.
  EXPECT_EQ(k_->lpVtbl->KsoMultiByteToWideChar(bad, kAnsi, const_cast<char *>(text.data()), -1,
                                               nullptr, &count),
            kNoMemory);
  // Eight units hold "abc" and its terminator, so this conversion completes without asking the
  // instance for memory.
  char16_t small[8];
  count = 8;
  EXPECT_EQ(
      k_->lpVtbl->KsoMultiByteToWideChar(bad, kAnsi, const_cast<char *>("abc"), -1, small, &count),
      0u);
  EXPECT_EQ(count, 3u);
}

// Page 3 follows different rules from the 8-bit pages: a bracketed code stays six literal
// characters, and input that can't be converted is an error. Sequences of up to three bytes are
// read; four-byte, cut and malformed ones fail.
TEST_F(CodePages, Utf8) {
  struct Row {
    const char *name;
    std::string bytes;
    KSSTATUS status;
    std::u16string wide;
  };
  const std::vector<Row> rows = {
      {"two-byte", "\xC3\xA9", 0, u"\u00e9"},
      {"three-byte", "\xE4\xB8\xAD", 0, u"\u4e2d"},
      {"mixed", "a\xC3\xA9/\xE2\x82\xAC", 0, u"a\u00e9/\u20ac"},
      {"four-byte", "\xF0\x9F\x98\x80", kUnconvertible, u""},
      {"cut sequence", "a\xE4\xB8", kUnconvertible, u""},
      {"lone continuation byte", "\x80", kUnconvertible, u""},
      {"invalid lead byte", "\xFF", kUnconvertible, u""},
      {"escapes are not read", "[4E2D]", 0, u"[4E2D]"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    std::u16string wide;
    EXPECT_EQ(ToWide(kUtf8, row.bytes, &wide), row.status);
    EXPECT_EQ(wide, row.wide);
    // Only rows that converted have text to turn back into bytes.
    if (row.status == 0) {
      std::string back;
      EXPECT_EQ(ToBytes(kUtf8, wide, &back), 0u);
      EXPECT_EQ(back, row.bytes);
    }
  }
  std::string bytes;
  // Half a surrogate pair has no valid UTF-8 form, and this page has no escape to fall back on, so
  // both halves are refused.
  EXPECT_EQ(ToBytes(kUtf8, u"a\xd800", &bytes), kUnconvertible);
  EXPECT_EQ(ToBytes(kUtf8, u"\xdc00", &bytes), kUnconvertible);
}

// Upper-casing works in place and changes only the letters a to z; digits, e-acute and the Chinese
// character stay as they are.
TEST_F(CodePages, CharUpperBuff) {
  char16_t text[] = u"az AZ 09 \u00e9\u4e2d";
  // Measured through a string, so the terminator is not counted.
  const UINT32 length = static_cast<UINT32>(std::u16string(text).size());
  EXPECT_EQ(k_->lpVtbl->KsoCharUpperBuff(k_, length, text), 0u);
  EXPECT_EQ(std::u16string(text), u"AZ AZ 09 \u00e9\u4e2d");
  // Only the given units.
  char16_t partial[] = u"abc";
  // With length 2 the third letter stays lower case, which shows that the length is the limit and
  // not the terminator.
  EXPECT_EQ(k_->lpVtbl->KsoCharUpperBuff(k_, 2, partial), 0u);
  EXPECT_EQ(std::u16string(partial), u"ABc");
  EXPECT_EQ(k_->lpVtbl->KsoCharUpperBuff(k_, 0, partial), kBadArgument);
  EXPECT_EQ(k_->lpVtbl->KsoCharUpperBuff(k_, 3, nullptr), kBadArgument);
}

} // namespace
