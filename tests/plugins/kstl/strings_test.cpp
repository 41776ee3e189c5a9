// Byte helpers, counted strings, the integer conversions and the lists of
// IKstl, called through the table of a loaded instance.
#include "plugin_instance.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Calls the byte, string, conversion and list functions through the table of one shared instance
// and compares results, lengths and the memory around them. Counted strings carry their lengths in
// bytes, so a 16-bit string has twice as many bytes as units, and the small helpers build and read
// such strings. Many tests fill a buffer with '#' first, so that an untouched position can be told
// from a written terminator. Failing calls are checked for what they leave unchanged as well as
// for their status.
constexpr KSSTATUS kBadArgument = 0xC7F10004;
constexpr KSSTATUS kTooSmall = 0xC7F10007;
// Both links of an entry hold this value once it has been taken out of a list.
PLIST_ENTRY const kPoison = reinterpret_cast<PLIST_ENTRY>(0xbaadf00dUL);

class KstlStrings : public ::testing::Test {
protected:
  // Runs once before the first test of the suite, so all its tests share this instance.
  static void SetUpTestSuite() { k_ = kstltest::NewInstance("STRTEST"); }
  static IKstl *k_;
  const IKstlVtbl *v() const { return k_->lpVtbl; }
};

IKstl *KstlStrings::k_ = nullptr;

// MaximumLength equals Length, so the terminator lies outside the counted string and a callee has
// no claim on it. The text is not copied: it must outlive the result and, being const underneath,
// must not be written through it.
STRING Str(const char *s) {
  return STRING{static_cast<UINT16>(std::strlen(s)), static_cast<UINT16>(std::strlen(s)),
                const_cast<char *>(s)};
}

// Counts units up to the NUL and stores bytes: u"abc" gives 6 for both lengths. As with Str, the
// buffer is borrowed and the terminator is not counted.
UNICODE_STRING UStr(const char16_t *s) {
  UINT16 n = 0;
  while (s[n] != 0) {
    ++n;
  }
  return UNICODE_STRING{static_cast<UINT16>(2 * n), static_cast<UINT16>(2 * n),
                        const_cast<char16_t *>(s)};
}

// Goes by Length alone, so it also reads strings that have no terminator.
std::u16string Text(const UNICODE_STRING &s) {
  return std::u16string(s.Buffer, s.Length / 2);
}

// Reduces a result to -1, 0 or 1, for comparisons where only the direction matters.
int Sign(INT32 v) {
  return (v > 0) - (v < 0);
}

TEST_F(KstlStrings, CompareMemoryCountsMatchingLeadingBytes) {
  struct Row {
    const char *a;
    const char *b;
    UINT32 length;
    UINT32 expected;
  };
  // The result is the index of the first difference, or the whole length when there is none:
  // "abcde" and "abXde" agree in 2 bytes, and a length of 4 hides the differing fifth byte.
  const Row rows[] = {
      {"abcde", "abcde", 5, 5}, {"abcde", "abXde", 5, 2}, {"abcde", "Xbcde", 5, 0},
      {"abcde", "abcdX", 4, 4}, {"abcde", "abcde", 0, 0},
  };
  for (const Row &row : rows) {
    EXPECT_EQ(
        v()->KsoCompareMemory(k_, const_cast<char *>(row.a), const_cast<char *>(row.b), row.length),
        row.expected)
        << row.a << " " << row.b;
  }
  EXPECT_EQ(v()->KsoCompareMemory(k_, nullptr, const_cast<char *>("a"), 1), 0u);
  EXPECT_EQ(v()->KsoCompareMemory(k_, const_cast<char *>("a"), nullptr, 1), 0u);
}

TEST_F(KstlStrings, CopyFillZeroMoveAndLengths) {
  char buffer[16] = "0123456789";
  // The target begins inside the source. A plain forward copy would read bytes it had just written
  // and give "0101010101".
  v()->KsoMoveMemory(k_, buffer + 2, buffer, 8); // overlapping
  EXPECT_STREQ(buffer, "0101234567");
  v()->KsoCopyMemory(k_, buffer, const_cast<char *>("ab"), 2);
  EXPECT_STREQ(buffer, "ab01234567");
  v()->KsoFillMemory(k_, buffer, 3, 'z');
  EXPECT_STREQ(buffer, "zzz1234567");
  // Clears only the '2' at index 4, which ends the string after "zzz1".
  v()->KsoZeroMemory(k_, buffer + 4, 1);
  EXPECT_STREQ(buffer, "zzz1");
  // NULL pointers are ignored.
  v()->KsoCopyMemory(k_, nullptr, buffer, 4);
  v()->KsoMoveMemory(k_, buffer, nullptr, 4);
  v()->KsoFillMemory(k_, nullptr, 4, 1);
  v()->KsoZeroMemory(k_, nullptr, 4);

  EXPECT_EQ(v()->KsoStrlen(k_, const_cast<char *>("hello")), 5u);
  EXPECT_EQ(v()->KsoStrlen(k_, nullptr), 0u);
  // Five units, though the accented letter would take two bytes in UTF-8.
  EXPECT_EQ(v()->KsoStrlenW(k_, const_cast<char16_t *>(u"h\u00e9llo")), 5u);
  EXPECT_EQ(v()->KsoStrlenW(k_, nullptr), 0u);
}

TEST_F(KstlStrings, CompareAndEqualString) {
  struct Row {
    const char *a;
    const char *b;
    BOOLEAN caseInsensitive;
    int sign;
    BOOLEAN equal;
  };
  // Case matters only when the flag is FALSE: 'a' (0x61) then sorts after 'A' (0x41), which gives
  // the sign 1. A string that is a prefix of the other sorts first.
  const Row rows[] = {
      {"abc", "abc", FALSE, 0, TRUE}, {"abc", "ABC", FALSE, 1, FALSE},
      {"abc", "ABC", TRUE, 0, TRUE},  {"abc", "abd", FALSE, -1, FALSE},
      {"abc", "ab", FALSE, 1, FALSE}, {"ab", "abc", TRUE, -1, FALSE},
      {"", "", FALSE, 0, TRUE},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(std::string(row.a) + "/" + row.b);
    STRING a = Str(row.a);
    STRING b = Str(row.b);
    EXPECT_EQ(Sign(v()->KsoCompareString(k_, &a, &b, row.caseInsensitive)), row.sign);
    EXPECT_EQ(v()->KsoEqualString(k_, &a, &b, row.caseInsensitive), row.equal);
  }
  // The tie is broken by the exact length difference.
  STRING abc = Str("abc");
  STRING ab = Str("ab");
  EXPECT_EQ(v()->KsoCompareString(k_, &abc, &ab, FALSE), 1);
  EXPECT_EQ(v()->KsoCompareString(k_, &ab, &abc, TRUE), -1);
  // A null string gives -1 from the comparison and FALSE from the equality test, with no status to
  // tell it from a real difference.
  EXPECT_EQ(v()->KsoCompareString(k_, nullptr, &ab, FALSE), -1);
  EXPECT_EQ(v()->KsoEqualString(k_, &abc, nullptr, FALSE), FALSE);
}

TEST_F(KstlStrings, CompareAndEqualUnicodeString) {
  struct Row {
    const char16_t *a;
    const char16_t *b;
    BOOLEAN caseInsensitive;
    int sign;
    BOOLEAN equal;
  };
  // Without case folding 'K' (0x4B) sorts before 'k' (0x6B), hence -1 in the third row. The last
  // row has a character without case, which folding must leave equal to itself.
  const Row rows[] = {
      {u"abc", u"abc", FALSE, 0, TRUE},
      {u"Key9", u"kEY9", TRUE, 0, TRUE},
      {u"Key9", u"kEY9", FALSE, -1, FALSE},
      {u"abc", u"ab", TRUE, 1, FALSE},
      {u"", u"", TRUE, 0, TRUE},
      {u"", u"a", TRUE, -1, FALSE},
      {u"\u4e2d", u"\u4e2d", TRUE, 0, TRUE},
  };
  for (const Row &row : rows) {
    UNICODE_STRING a = UStr(row.a);
    UNICODE_STRING b = UStr(row.b);
    EXPECT_EQ(Sign(v()->KsoCompareUnicodeString(k_, &a, &b, row.caseInsensitive)), row.sign);
    EXPECT_EQ(v()->KsoEqualUnicodeString(k_, &a, &b, row.caseInsensitive), row.equal);
  }
  // The caller's strings are compared through copies and stay as they were.
  char16_t lower[] = u"abc";
  // The buffer is a writable array, so folding in place would show up in the check of its contents
  // below.
  UNICODE_STRING a = UStr(lower);
  UNICODE_STRING b = UStr(u"ABC");
  EXPECT_EQ(v()->KsoCompareUnicodeString(k_, &a, &b, TRUE), 0);
  EXPECT_EQ(std::u16string(lower), u"abc");
  UNICODE_STRING abc = UStr(u"abc");
  UNICODE_STRING ab = UStr(u"ab");
  // The difference is 6 - 4 bytes, not one unit as a reader of the narrow test might expect.
  EXPECT_EQ(v()->KsoCompareUnicodeString(k_, &abc, &ab, FALSE), 2); // bytes
  EXPECT_EQ(v()->KsoCompareUnicodeString(k_, &abc, nullptr, FALSE), -1);
  EXPECT_EQ(v()->KsoEqualUnicodeString(k_, nullptr, &ab, FALSE), FALSE);
}

TEST_F(KstlStrings, InitString) {
  // Starts with wrong lengths, so the checks prove that the call overwrites them.
  STRING s{9, 9, nullptr};
  v()->KsoInitString(k_, &s, const_cast<char *>("hello"));
  EXPECT_EQ(s.Length, 5);
  // Unlike Str, the function counts the terminator in MaximumLength: 5 + 1 here, and 10 + 2 bytes
  // for the wide string below.
  EXPECT_EQ(s.MaximumLength, 6);
  v()->KsoInitString(k_, &s, nullptr);
  EXPECT_EQ(s.Length, 0);
  EXPECT_EQ(s.MaximumLength, 0);
  EXPECT_EQ(s.Buffer, nullptr);
  // A null destination must simply return; there is no result to check.
  v()->KsoInitString(k_, nullptr, const_cast<char *>("x"));

  UNICODE_STRING u{9, 9, nullptr};
  v()->KsoInitUnicodeString(k_, &u, const_cast<char16_t *>(u"hello"));
  EXPECT_EQ(u.Length, 10);
  EXPECT_EQ(u.MaximumLength, 12);
  v()->KsoInitUnicodeString(k_, &u, nullptr);
  EXPECT_EQ(u.Length, 0);
  EXPECT_EQ(u.MaximumLength, 0);
}

TEST_F(KstlStrings, CopyStringWithAndWithoutRoomForTheNul) {
  struct Row {
    UINT16 maximum;
    const char *expected;
    UINT16 length;
    bool terminated;
  };
  // The copy is cut to the maximum, and a terminator is added only if a byte is left over. With 6
  // the five letters and the NUL fit; with 5 the letters fill the string; with 3 only "hel" is
  // stored.
  const Row rows[] = {
      {8, "hello", 5, true},
      {6, "hello", 5, true},
      {5, "hello", 5, false},
      {3, "hel", 3, false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.maximum);
    char buffer[10];
    // The buffer is larger than any maximum in the table, so the byte after the copy can be
    // inspected: it is '\0' if terminated and still '#' if not.
    std::memset(buffer, '#', sizeof buffer);
    STRING dest{0, row.maximum, buffer};
    STRING src = Str("hello");
    v()->KsoCopyString(k_, &dest, &src);
    EXPECT_EQ(dest.Length, row.length);
    EXPECT_EQ(std::string(buffer, row.length), row.expected);
    EXPECT_EQ(buffer[row.length], row.terminated ? '\0' : '#');
  }
  char buffer[4] = "abc";
  STRING dest{3, 4, buffer};
  // A null source empties the destination instead of leaving the old length of 3.
  v()->KsoCopyString(k_, &dest, nullptr);
  EXPECT_EQ(dest.Length, 0);
  v()->KsoCopyString(k_, nullptr, &dest);
}

TEST_F(KstlStrings, CopyUnicodeStringWithAndWithoutRoomForTheNul) {
  struct Row {
    UINT16 maximum;
    UINT16 length;
    bool terminated;
  };
  // Maxima are in bytes. With 11 the ten bytes of text leave one over, which is too little for a
  // two-byte NUL, so the result is unterminated just as with 10.
  const Row rows[] = {
      {14, 10, true}, {12, 10, true}, {11, 10, false}, {10, 10, false}, {6, 6, false}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.maximum);
    char16_t buffer[10];
    for (char16_t &c : buffer) {
      c = u'#';
    }
    UNICODE_STRING dest{0, row.maximum, buffer};
    UNICODE_STRING src = UStr(u"hello");
    v()->KsoCopyUnicodeString(k_, &dest, &src);
    EXPECT_EQ(dest.Length, row.length);
    EXPECT_EQ(Text(dest), std::u16string(u"hello").substr(0, row.length / 2));
    EXPECT_EQ(buffer[row.length / 2], row.terminated ? u'\0' : u'#');
  }
  char16_t buffer[4] = u"abc";
  UNICODE_STRING dest{6, 8, buffer};
  v()->KsoCopyUnicodeString(k_, &dest, nullptr);
  EXPECT_EQ(dest.Length, 0);
}

TEST_F(KstlStrings, AppendUnicode) {
  char16_t buffer[8] = u"ab";
  // Both lengths are bytes: two units in use, eight units of room.
  UNICODE_STRING dest{4, 16, buffer};
  UNICODE_STRING cd = UStr(u"cd");
  EXPECT_EQ(v()->KsoAppendUnicodeStringToString(k_, &dest, &cd), 0u);
  EXPECT_EQ(Text(dest), u"abcd");
  EXPECT_EQ(buffer[4], u'\0');
  // The text now takes 14 bytes and the terminator the last two of the 16.
  EXPECT_EQ(v()->KsoAppendUnicodeToString(k_, &dest, const_cast<char16_t *>(u"efg")), 0u);
  EXPECT_EQ(Text(dest), u"abcdefg");
  EXPECT_EQ(buffer[7], u'\0');

  // Overflow: code 7 and nothing changes.
  UNICODE_STRING xy = UStr(u"xy");
  // Two more units would need 14 + 4 = 18 bytes, more than the 16 available. Both append calls
  // must refuse as a whole and not append a part.
  EXPECT_EQ(v()->KsoAppendUnicodeStringToString(k_, &dest, &xy), kTooSmall);
  EXPECT_EQ(v()->KsoAppendUnicodeToString(k_, &dest, const_cast<char16_t *>(u"xy")), kTooSmall);
  EXPECT_EQ(dest.Length, 14);
  EXPECT_EQ(Text(dest), u"abcdefg");
  EXPECT_EQ(buffer[7], u'\0');

  // Exactly full: appended without a terminator.
  char16_t exact[4] = {u'a', u'#', u'#', u'#'};
  // Room for two units in an array of four, so a terminator written past the maximum would replace
  // the '#' at index 2.
  UNICODE_STRING small{2, 4, exact};
  UNICODE_STRING b = UStr(u"b");
  EXPECT_EQ(v()->KsoAppendUnicodeStringToString(k_, &small, &b), 0u);
  EXPECT_EQ(Text(small), u"ab");
  EXPECT_EQ(exact[2], u'#');

  // An empty source may have a null buffer: there is nothing to copy, so the append succeeds.
  UNICODE_STRING empty{0, 0, nullptr};
  EXPECT_EQ(v()->KsoAppendUnicodeStringToString(k_, &small, &empty), 0u);
  EXPECT_EQ(v()->KsoAppendUnicodeStringToString(k_, nullptr, &b), kBadArgument);
  EXPECT_EQ(v()->KsoAppendUnicodeStringToString(k_, &small, nullptr), kBadArgument);
  EXPECT_EQ(v()->KsoAppendUnicodeToString(k_, nullptr, const_cast<char16_t *>(u"x")), kBadArgument);
  // A null text counts as nothing to append and succeeds, whereas a null STRING source above is a
  // bad argument.
  EXPECT_EQ(v()->KsoAppendUnicodeToString(k_, &small, nullptr), 0u);
}

TEST_F(KstlStrings, IntegerToUnicodeString) {
  struct Row {
    UINT32 value;
    UINT32 base;
    const char16_t *text;
  };
  // Bases 16, 8 and 10 give what they say, with lower-case hex digits, while base 2 comes out as
  // decimal: 255 becomes "255". The largest value shows that the number is treated as unsigned.
  const Row rows[] = {
      {255, 16, u"ff"},
      {255, 8, u"377"},
      {255, 10, u"255"},
      {255, 2, u"255"},
      {0, 16, u"0"},
      {4294967295u, 10, u"4294967295"},
      {4294967295u, 16, u"ffffffff"},
  };
  for (const Row &row : rows) {
    char16_t buffer[16];
    UNICODE_STRING dest{0, sizeof buffer, buffer};
    EXPECT_EQ(v()->KsoIntegerToUnicodeString(k_, row.value, row.base, &dest), 0u);
    EXPECT_EQ(Text(dest), row.text);
  }
  // Room for the digits but not the terminator: copied, no terminator.
  char16_t tight[3] = {u'#', u'#', u'#'};
  // Three digits take exactly the 6 bytes of room.
  UNICODE_STRING dest{0, 6, tight};
  EXPECT_EQ(v()->KsoIntegerToUnicodeString(k_, 255, 10, &dest), 0u);
  EXPECT_EQ(Text(dest), u"255");
  // Too small: a truncated copy, code 7, Length unchanged.
  dest = UNICODE_STRING{0, 4, tight};
  // Four digits need 8 bytes and only 4 are there. Length stays 0, so a caller must not read the
  // partial digits as a result.
  EXPECT_EQ(v()->KsoIntegerToUnicodeString(k_, 1234, 10, &dest), kTooSmall);
  EXPECT_EQ(dest.Length, 0);
  // No room for one unit, or no buffer: code 7 and dest untouched.
  for (UINT16 maximum : {UINT16{0}, UINT16{1}}) {
    // The Length of 3 is only a marker that shows whether the failing call wrote to the structure.
    UNICODE_STRING none{3, maximum, tight};
    EXPECT_EQ(v()->KsoIntegerToUnicodeString(k_, 7, 10, &none), kTooSmall);
    EXPECT_EQ(none.Length, 3);
    EXPECT_EQ(none.MaximumLength, maximum);
  }
  UNICODE_STRING noBuffer{5, 32, nullptr};
  EXPECT_EQ(v()->KsoIntegerToUnicodeString(k_, 7, 10, &noBuffer), kTooSmall);
  EXPECT_EQ(noBuffer.Length, 5);
  EXPECT_EQ(v()->KsoIntegerToUnicodeString(k_, 7, 10, nullptr), kBadArgument);
}

TEST_F(KstlStrings, UnicodeStringToInteger) {
  struct Row {
    std::u16string text;
    UINT32 base;
    KSSTATUS status;
    UINT32 value;
  };
  const std::u16string digits64(64, u'0');
  const std::u16string digits65(65, u'0');
  // Conversion stops at the first character that is no digit of the base, so "12ab" is 12 in base
  // 10 and 0x12ab in base 16. Base 2 is honoured here, unlike in the opposite direction. Up to 64
  // characters are accepted, leading zeros included; 65 are refused even though the value would be
  // 0.
  const Row rows[] = {
      {u"12ab", 10, 0, 12},
      {u"12ab", 16, 0, 0x12ab},
      {u"777", 8, 0, 0777},
      {u"101", 2, 0, 5},
      {digits64.substr(0, 63) + u"7", 10, 0, 7},
      {digits65, 10, kTooSmall, 0xDEAD},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.text.size());
    // The row is const and the descriptor needs a writable pointer, so it points into a copy that
    // lives for this turn of the loop.
    std::u16string text = row.text;
    UNICODE_STRING src{static_cast<UINT16>(2 * text.size()), static_cast<UINT16>(2 * text.size()),
                       text.data()};
    // A refused conversion must leave this marker in place, as the last row expects.
    UINT32 value = 0xDEAD;
    EXPECT_EQ(v()->KsoUnicodeStringToInteger(k_, &src, row.base, &value), row.status);
    EXPECT_EQ(value, row.value);
  }
  UINT32 value = 0;
  UNICODE_STRING src = UStr(u"1");
  EXPECT_EQ(v()->KsoUnicodeStringToInteger(k_, nullptr, 10, &value), kBadArgument);
  EXPECT_EQ(v()->KsoUnicodeStringToInteger(k_, &src, 10, nullptr), kBadArgument);
}

TEST_F(KstlStrings, Lists) {
  LIST_ENTRY head;
  LIST_ENTRY a, b, c, d;
  v()->KsoInitializeListHead(k_, &head);
  EXPECT_EQ(v()->KsoIsListEmpty(k_, &head), TRUE);
  // Removal from an empty list returns null and must leave the head pointing to itself.
  EXPECT_EQ(v()->KsoRemoveHeadList(k_, &head), nullptr);
  EXPECT_EQ(v()->KsoRemoveTailList(k_, &head), nullptr);
  EXPECT_EQ(head.Flink, &head);
  EXPECT_EQ(head.Blink, &head);

  v()->KsoInsertTailList(k_, &head, &b);          // b
  v()->KsoInsertHeadList(k_, &head, &a);          // a b
  // The new entry comes before the one it is placed next to: d goes after b, then c before d.
  // Neither call needs the list head, which is passed as null.
  v()->KsoInsertEntryAfter(k_, nullptr, &d, &b);  // a b d
  v()->KsoInsertEntryBefore(k_, nullptr, &c, &d); // a b c d
  EXPECT_EQ(v()->KsoIsListEmpty(k_, &head), FALSE);
  std::vector<PLIST_ENTRY> forward;
  // The list is circular, so a walk ends when it is back at the head. Walking both ways proves
  // that the forward and backward links agree.
  for (PLIST_ENTRY e = head.Flink; e != &head; e = e->Flink) {
    forward.push_back(e);
  }
  EXPECT_EQ(forward, (std::vector<PLIST_ENTRY>{&a, &b, &c, &d}));
  std::vector<PLIST_ENTRY> backward;
  for (PLIST_ENTRY e = head.Blink; e != &head; e = e->Blink) {
    backward.push_back(e);
  }
  EXPECT_EQ(backward, (std::vector<PLIST_ENTRY>{&d, &c, &b, &a}));

  // Taking b out of the middle must join its neighbours a and c to each other.
  v()->KsoRemoveEntryList(k_, &b);
  EXPECT_EQ(b.Flink, kPoison);
  EXPECT_EQ(b.Blink, kPoison);
  EXPECT_EQ(a.Flink, &c);
  EXPECT_EQ(c.Blink, &a);
  EXPECT_EQ(v()->KsoRemoveHeadList(k_, &head), &a);
  EXPECT_EQ(a.Flink, kPoison);
  EXPECT_EQ(a.Blink, kPoison);
  EXPECT_EQ(v()->KsoRemoveTailList(k_, &head), &d);
  EXPECT_EQ(d.Flink, kPoison);
  EXPECT_EQ(d.Blink, kPoison);
  EXPECT_EQ(v()->KsoRemoveHeadList(k_, &head), &c);
  EXPECT_EQ(v()->KsoIsListEmpty(k_, &head), TRUE);
  // Once the last entry is gone, the head points to itself again, as after initialisation.
  EXPECT_EQ(head.Flink, &head);
  EXPECT_EQ(head.Blink, &head);
}

} // namespace
