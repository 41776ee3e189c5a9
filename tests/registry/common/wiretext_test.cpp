// The bounded base-16 reader against strtoul, the name reader, the line
// cursor and the writers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "wiretext.h"

namespace {

using namespace cvreg::wire;

// Reads text as a heap copy of exactly its size, so a read past the end
// trips ASan.
uint64_t ReadExact(const std::string &text) {
  std::vector<char> exact(text.begin(), text.end());
  return ReadHex(exact.data(), exact.data() + exact.size());
}

// Gives the expected value for ReadHex. strtoul skips leading white space, takes a sign and an 0x
// prefix, and stops at the first character that is no digit of the base, a NUL included; with no
// digits it returns 0.
uint64_t Reference(const std::string &text) {
  std::string copy = text; // NUL-terminated
  return std::strtoul(copy.c_str(), nullptr, 16);
}

TEST(HexReader, MatchesStrtoulOnTable) {
  // The long entries probe the 64-bit limit: sixteen F digits still fit, while a 1 followed by
  // sixteen zeros overflows, for which strtoul returns ULONG_MAX. A minus negates a value that
  // fits, so -FFFFFFFFFFFFFFFF reads as 1, but an overflow stays ULONG_MAX even with the minus.
  const std::vector<std::string> cases = {
      "",
      "0",
      "1A",
      "1a",
      "0x1a",
      "0X1A",
      "0x",
      "0X",
      "0xg",
      "0x 5",
      "x5",
      "+5",
      "-5",
      "-0x5",
      "+-5",
      "--5",
      "- 5",
      " 5",
      "\t\n\v\f\r 7f",
      "   ",
      "(nil)",
      "nil",
      "12345678",
      "123456789",
      "FFFFFFFF",
      "100000000",
      "FFFFFFFFFFFFFFFF",
      "10000000000000000",
      "123456789ABCDEF01",
      "-FFFFFFFFFFFFFFFF",
      "-10000000000000000",
      "0000000000000000000000001",
      "00000123456789",
      "5 6",
      "5\r6",
      "5\n",
      std::string("5\0"
                  "6",
                  3),
      std::string("\0"
                  "5",
                  2),
      "0x0x5",
      "0b11",
      "Gabc",
      "abcG",
      "0xFFFFFFFFFFFFFFFF",
      "0x10000000000000000",
  };
  for (const std::string &text : cases) {
    EXPECT_EQ(ReadExact(text), Reference(text)) << "text '" << text << "'";
  }
}

TEST(HexReader, MatchesStrtoulOnRandomTexts) {
  // The fixed seed gives the same texts on every run, so a mismatch can be reproduced.
  std::mt19937 gen(7);
  const char alphabet[] = " \t\r\n\v\f+-0xX123456789abcdefABCDEFgG(nil)\0";
  for (int i = 0; i < 20000; ++i) {
    // Lengths run from 0 to 23, which covers the empty text and leaves room for more than 16
    // digits.
    std::string text(gen() % 24, ' ');
    for (char &c : text) {
      // sizeof counts the written NUL and the literal's own terminator, so NULs turn up inside the
      // texts too.
      c = alphabet[gen() % (sizeof alphabet)];
    }
    ASSERT_EQ(ReadExact(text), Reference(text)) << "text '" << text << "'";
  }
}

TEST(HexReader, StopsAtTheRangeEnd) {
  const char text[] = "12345";
  // The digits 345 lie directly behind the range and must not be read: the end pointer alone stops
  // the reader here.
  EXPECT_EQ(ReadHex(text, text + 2), 0x12u);
  EXPECT_EQ(ReadHex(text, text), 0u);
}

TEST(NameReader, CutsAtTheFirstNul) {
  const char text[] = "Po\0rt";
  EXPECT_EQ(ReadName(text, text + 5), "Po");
  EXPECT_EQ(ReadName(text, text + 2), "Po");
  EXPECT_EQ(ReadName(text, text), "");
}

TEST(FindCrLf, FindsOnlyPairsInsideTheRange) {
  const std::string text = "ab\rc\r\nd\r";
  // The CR at offset 2 is followed by c and is passed over; the pair starts at offset 4.
  EXPECT_EQ(FindCrLf(text.data(), text.data() + text.size()), text.data() + 4);
  EXPECT_EQ(FindCrLf(text.data(), text.data() + 5), nullptr); // CR at the end, LF outside
  EXPECT_EQ(FindCrLf(text.data() + 6, text.data() + text.size()), nullptr);
}

TEST(LineCursor, SplitsLinesAsTheProtocolDoes) {
  const std::string text = "a\rb\r\n\r\nlast";
  LineCursor lines(text.data(), text.data() + text.size());
  const char *b;
  const char *e;
  bool empty;
  ASSERT_TRUE(lines.next(&b, &e, &empty));
  EXPECT_FALSE(empty);
  EXPECT_EQ(std::string(b, e), "a\rb"); // a lone CR stays inside its line
  // The second CR LF follows the first directly, so the line between them has no bytes and sets
  // the flag.
  ASSERT_TRUE(lines.next(&b, &e, &empty));
  EXPECT_TRUE(empty);
  ASSERT_TRUE(lines.next(&b, &e, &empty));
  EXPECT_EQ(std::string(b, e), "last"); // no CR LF: the line runs to the end
  EXPECT_FALSE(lines.next(&b, &e, &empty));

  const std::string single = "x";
  LineCursor one(single.data(), single.data() + 1);
  // A refused call leaves the cursor where it was, so the unread byte can still be found through
  // pos().
  EXPECT_FALSE(one.next(&b, &e, &empty)); // fewer than 2 bytes left
  EXPECT_EQ(one.pos(), single.data());
}

TEST(Writers, FormatLikePrintf) {
  struct Case {
    uint64_t value;
    const char *pointer;
    const char *shortHex;
    const char *fixed8;
    const char *fixed16;
  };
  // The 32-bit writers get only the low half of the value: 0x123456789 comes out as 23456789 in
  // shortHex and fixed8, and whole in the other two.
  const Case cases[] = {
      {0, "(nil)", "0", "00000000", "0000000000000000"},
      {5, "0x5", "5", "00000005", "0000000000000005"},
      {0x80000002u, "0x80000002", "80000002", "80000002", "0000000080000002"},
      {0xC7F10004u, "0xc7f10004", "C7F10004", "C7F10004", "00000000C7F10004"},
      {0xFFFFFFFFFFFFFFFFull, "0xffffffffffffffff", "FFFFFFFF", "FFFFFFFF", "FFFFFFFFFFFFFFFF"},
      {0x123456789ull, "0x123456789", "23456789", "23456789", "0000000123456789"},
  };
  for (const Case &c : cases) {
    char out[32];
    // Each writer returns the end of what it wrote, and the string is built from that range, so no
    // terminating NUL is needed. The longest text, 0x and 16 digits, takes 18 of the 32 bytes.
    EXPECT_EQ(std::string(out, WritePointer(out, c.value)), c.pointer);
    EXPECT_EQ(std::string(out, WriteHexShort(out, static_cast<uint32_t>(c.value))), c.shortHex);
    EXPECT_EQ(std::string(out, WriteHexFixed(out, static_cast<uint32_t>(c.value), 8)), c.fixed8);
    EXPECT_EQ(std::string(out, WriteHexFixed(out, c.value, 16)), c.fixed16);

    // The same as glibc's own formatting.
    char ref[40];
    // Checks the table itself against the C library; (nil) for a null pointer is glibc's spelling,
    // and other C libraries may print it differently.
    std::snprintf(ref, sizeof ref, "%p", reinterpret_cast<void *>(c.value));
    EXPECT_STREQ(c.pointer, ref);
    // Without a width the 0 flag pads nothing, so 5 prints as 5.
    std::snprintf(ref, sizeof ref, "%0X", static_cast<unsigned>(c.value));
    EXPECT_STREQ(c.shortHex, ref);
    std::snprintf(ref, sizeof ref, "%016llX", static_cast<unsigned long long>(c.value));
    EXPECT_STREQ(c.fixed16, ref);
  }
}

} // namespace
