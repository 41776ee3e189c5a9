// The callback quicksort, the ASCII string helpers, the base-24 digits and
// the environment reader.
#include "umbo/umbo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

// Counts callback calls and checks that they stay inside the array.
struct Counted {
  // f_qsort gets only indices and an opaque pointer, so the size of this vector is the bound that
  // both callbacks check against.
  std::vector<TKUINT> values;
  TKUINT compares = 0;
  TKUINT swaps = 0;
  bool outOfRange = false;
};

// pv is the Counted object, not its array. A bad index sets a flag instead of reading outside the
// vector, and the 0 returned lets the sort run on to the point where the test checks the flag.
TKINT countedCompare(void *pv, TKUINT i, TKUINT j) {
  Counted *c = static_cast<Counted *>(pv);
  c->compares++;
  // The comparison with size() is unsigned, so an index stepped down past 0 wraps to a huge value
  // and is caught here too.
  if (i >= c->values.size() || j >= c->values.size()) {
    c->outOfRange = true;
    return 0;
  }
  return f_qsortUINTCompare(c->values.data(), i, j);
}

void countedSwap(void *pv, TKUINT i, TKUINT j) {
  Counted *c = static_cast<Counted *>(pv);
  c->swaps++;
  if (i >= c->values.size() || j >= c->values.size()) {
    c->outOfRange = true;
    return;
  }
  f_qsortUINTSwap(c->values.data(), i, j);
}

TEST(Qsort, SortsTheWordsOfTheExample) {
  TKUINT words[] = {5, 1, 4, 1};
  // Both bounds are inclusive: 0 and 3 cover all four words.
  f_qsort(words, 0, 3, f_qsortUINTCompare, f_qsortUINTSwap);
  EXPECT_EQ(std::vector<TKUINT>(words, words + 4), (std::vector<TKUINT>{1, 1, 4, 5}));
}

TEST(Qsort, OneElementRangeCallsNothing) {
  Counted c;
  c.values = {3, 2, 1};
  // Equal bounds mean a single element. Its neighbours are out of order, yet neither callback may
  // run.
  f_qsort(&c, 1, 1, countedCompare, countedSwap);
  EXPECT_EQ(c.compares, 0u);
  EXPECT_EQ(c.swaps, 0u);
}

TEST(Qsort, AgreesWithStdSortOnRandomArrays) {
  // The fixed seed gives the same arrays on each run, so the round number printed on a failure is
  // enough to reproduce it.
  std::mt19937 gen(4242);
  for (int round = 0; round < 400; round++) {
    TKUINT size = gen() % 301;
    // Few distinct values in most rounds: duplicates are where partitioning
    // goes wrong.
    TKUINT spread = (round % 3 == 0) ? 1000000 : (round % 3 == 1 ? 4 : 1 + gen() % 20);
    Counted c;
    for (TKUINT i = 0; i < size; i++) {
      c.values.push_back(gen() % spread);
    }
    std::vector<TKUINT> expected = c.values;
    std::sort(expected.begin(), expected.end());
    // The upper bound is the last index, so for an empty array size - 1 would wrap round to the
    // largest TKUINT. Size 0 is possible, since sizes run from 0 to 300.
    if (size) {
      f_qsort(&c, 0, size - 1, countedCompare, countedSwap);
    }
    ASSERT_FALSE(c.outOfRange) << round;
    ASSERT_EQ(c.values, expected) << "round " << round << " size " << size;
  }
}

TEST(Qsort, SortsASubrangeOnly) {
  std::mt19937 gen(7);
  for (int round = 0; round < 100; round++) {
    Counted c;
    for (int i = 0; i < 60; i++) {
      c.values.push_back(gen() % 10);
    }
    std::vector<TKUINT> expected = c.values;
    TKUINT lo = gen() % 30;
    // lo is at most 29 and hi at most 58, which stays inside the 60 elements. The two may be
    // equal.
    TKUINT hi = lo + gen() % 30;
    // std::sort excludes its end, f_qsort includes it, hence the + 1: lo 3 and hi 5 cover elements
    // 3, 4 and 5.
    std::sort(expected.begin() + lo, expected.begin() + hi + 1);
    f_qsort(&c, lo, hi, countedCompare, countedSwap);
    ASSERT_FALSE(c.outOfRange);
    ASSERT_EQ(c.values, expected) << lo << ".." << hi;
  }
}

TEST(Qsort, AlreadySortedAndReversedInputs) {
  for (bool reversed : {false, true}) {
    std::vector<TKUINT> v(300);
    for (TKUINT i = 0; i < v.size(); i++) {
      // Gives 300 down to 1 or 0 up to 299, both without duplicates.
      v[i] = reversed ? v.size() - i : i;
    }
    std::vector<TKUINT> expected = v;
    std::sort(expected.begin(), expected.end());
    f_qsort(v.data(), 0, v.size() - 1, f_qsortUINTCompare, f_qsortUINTSwap);
    EXPECT_EQ(v, expected);
  }
}

// Reduces a result to its direction, because the size of a nonzero result depends on the
// characters compared.
int sign(TKINT v) {
  return v < 0 ? -1 : (v > 0 ? 1 : 0);
}

TEST(Strings, CaseInsensitiveComparison) {
  struct Case {
    const char *a;
    const char *b;
    TKINT n; // for f_strnicmp
    int stricmpSign;
    int strnicmpSign;
  };
  // "abc" and "ABD" match over 2 characters but not over 3, while the unlimited comparison gives
  // -1 both times. A length of 0 makes any pair equal, and a null sorts before a non-null string.
  const Case cases[] = {
      {"Data", "DATA", 4, 0, 0}, {"abc", "ABD", 2, -1, 0},    {"abc", "ABD", 3, -1, -1},
      {"abc", "abcd", 3, -1, 0}, {"abcd", "abc", 10, 1, 1},   {"", "", 5, 0, 0},
      {"x", "y", 0, -1, 0},      {"[", "a", 1, 1, 1}, // '[' sorts after 'A' once 'a' is folded
      {"\xE9", "a", 1, 1, 1},    {nullptr, nullptr, 3, 0, 0}, {nullptr, "a", 3, -1, -1},
      {"a", nullptr, 3, 1, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << (c.a ? c.a : "(null)") << " / " << (c.b ? c.b : "(null)"));
    EXPECT_EQ(sign(f_stricmp(c.a, c.b)), c.stricmpSign);
    EXPECT_EQ(sign(f_strnicmp(c.a, c.b, c.n)), c.strnicmpSign);
  }
  // The result is the difference of the folded characters.
  EXPECT_EQ(f_stricmp("a", "C"), 'A' - 'C');
}

TEST(Strings, UpperCaseAndMemoryHelpers) {
  // This has to be a writable array, since the conversion happens in place.
  char text[] = "Mixed case 123 z";
  char *end = f_strupr(text);
  EXPECT_STREQ(text, "MIXED CASE 123 Z");
  EXPECT_EQ(end, text + f_strlen(text));
  EXPECT_EQ(*end, 0);

  // 0x7F and 0x80 change order if bytes are read as signed (127 and -128), so the expected -1 pins
  // an unsigned comparison.
  const TKBYTE lo[] = {0x01, 0x7F};
  const TKBYTE hi[] = {0x01, 0x80};
  EXPECT_EQ(f_memcmp(lo, hi, 2), -1);
  EXPECT_EQ(f_memcmp(hi, lo, 2), 1);
  EXPECT_EQ(f_memcmp(lo, lo, 2), 0);
  EXPECT_EQ(f_memcmp(lo, hi, 0), 0);

  TKBYTE one = 0;
  f_memcpy(&one, &hi[1], 1);
  EXPECT_EQ(one, 0x80);
}

TEST(Strings, Base24Digits) {
  const char expected[] = "0123456789ghjkmnpqstwxyz";
  for (TKBYTE d = 0; d < 24; d++) {
    EXPECT_EQ(f_getBase24DigitChar(d), expected[d]) << int(d);
  }
  EXPECT_EQ(f_getBase24DigitChar(20), 'w');
  // 24 is the first value past the last digit and yields a marker character.
  EXPECT_EQ(f_getBase24DigitChar(24), '?');
}

TEST(Strings, GetenvUnsetFitsAndDoesNotFit) {
  const char *name = "UMBO_SERVICES_TEST_VAR";
  unsetenv(name);
  // Eight bytes hold at most seven characters and the terminator, the boundary the next steps
  // probe from both sides.
  char buf[8];
  // A nonzero start shows that the 0 for an unset variable is really written.
  TKUINT len = 99;

  f_memset(buf, 'x', sizeof(buf));
  f_getenv(name, buf, sizeof(buf), &len);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(len, 0u);

  setenv(name, "1234567", 1);
  f_getenv(name, buf, sizeof(buf), &len);
  EXPECT_STREQ(buf, "1234567");
  EXPECT_EQ(len, 7u);

  // Eight characters leave no room for the terminator. The buffer becomes an empty string instead
  // of a cut-off value, while len still gives the full length.
  setenv(name, "12345678", 1);
  f_memset(buf, 'x', sizeof(buf));
  f_getenv(name, buf, sizeof(buf), &len);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(len, 8u);

  // A size of 0 touches nothing and reports 0.
  buf[0] = 'x';
  // len holds 8 from the previous call, so the 0 expected below must come from this one.
  f_getenv(name, buf, 0, &len);
  EXPECT_EQ(buf[0], 'x');
  EXPECT_EQ(len, 0u);
  unsetenv(name);
}

} // namespace
