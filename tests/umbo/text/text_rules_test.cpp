// The growable byte buffer and the compare rules applied to text.
#include <gtest/gtest.h>

#include <string>

#include "support/memory_stream.h"
#include "support/seams.h"
#include "support/text_env.h"
#include "umbo/umbo.h"

namespace {

// Checks the growable byte buffer, then the rules that drop or replace characters, and last the
// formatter that reads a stream through those rules into such a buffer. The buffer tests start on
// a caller's stack array and compare pointer, capacity and length to see when data moves to the
// heap and what a failed allocation leaves behind. The formatter tests depend on that growth
// behaviour and compare whole contents. This helper builds its string from the stored length, so 0
// bytes inside or at the end of the buffer count in every comparison.
std::string contents(const F_DynaBuf &buf) {
  return std::string(reinterpret_cast<const char *>(buf.getBufferPtr()), buf.getDataLength());
}

TEST(DynaBuf, GrowsFromInlineStorageKeepingContents) {
  TKBYTE ucInline[64];
  F_DynaBuf buf(ucInline, sizeof(ucInline));
  std::string first(40, 'x');
  ASSERT_EQ(TK_OK, buf.appendData(first.data(), first.size()));
  // 40 bytes stay below the capacity of 64, so the data must still lie in the caller's array.
  EXPECT_EQ(ucInline, buf.getBufferPtr());

  // used + n reaching the capacity grows too: 0 + 64 >= 64.
  TKBYTE ucInline2[64];
  F_DynaBuf buf2(ucInline2, sizeof(ucInline2));
  std::string data(64, 'a');
  for (int i = 0; i < 64; i++) {
    // Varied letters make a shifted or partly copied block show, which a run of one letter would
    // hide.
    data[i] = static_cast<char>('A' + i % 26);
  }
  ASSERT_EQ(TK_OK, buf2.appendData(data.data(), 64));
  EXPECT_NE(ucInline2, buf2.getBufferPtr());
  // Growth leaves 512 bytes beyond what is needed: 64 + 512 = 576. The later sizes follow the same
  // sum, 104 + 512 = 616 and 704 + 512 = 1216; half of 616 on top gives only 924, so the fixed
  // margin decides there.
  EXPECT_EQ(576u, buf2.getBufferSize());
  EXPECT_EQ(data, contents(buf2));

  // The first growth copies the inline bytes: 40 + 64 -> 616.
  ASSERT_EQ(TK_OK, buf.appendData(data.data(), 64));
  EXPECT_EQ(616u, buf.getBufferSize());
  EXPECT_EQ(first + data, contents(buf));
  // A heap buffer is reallocated: 104 + 600 -> 1216.
  std::string more(600, 'z');
  ASSERT_EQ(TK_OK, buf.appendData(more.data(), more.size()));
  EXPECT_EQ(1216u, buf.getBufferSize());
  EXPECT_EQ(first + data + more, contents(buf));
}

TEST(DynaBuf, AllocSpaceReturnsTheReservedBytes) {
  TKBYTE ucInline[16];
  F_DynaBuf buf(ucInline, sizeof(ucInline));
  ASSERT_EQ(TK_OK, buf.appendData("a", 1));
  void *pv = nullptr;
  ASSERT_EQ(TK_OK, buf.allocSpace(3, &pv));
  // The returned pointer is the old end of the data, and the length already covers the reserved
  // bytes before the caller fills them.
  EXPECT_EQ(buf.getBufferPtr() + 1, pv);
  EXPECT_EQ(4u, buf.getDataLength());
  memcpy(pv, "bcd", 3);
  // 4 + 100 passes the 16 inline bytes, so the data moves and the earlier pointer no longer points
  // into the buffer. The new one has to be measured from a fresh getBufferPtr().
  ASSERT_EQ(TK_OK, buf.allocSpace(100, &pv));
  EXPECT_EQ(buf.getBufferPtr() + 4, pv);
  EXPECT_EQ(104u, buf.getDataLength());
  EXPECT_EQ("abcd", contents(buf).substr(0, 4));

  buf.truncateData(2);
  EXPECT_EQ("ab", contents(buf));
  // Truncating can only shorten: 50 is beyond the length of 2, so nothing changes.
  buf.truncateData(50);
  EXPECT_EQ(2u, buf.getDataLength());
}

TEST(DynaBuf, FailedGrowthChangesNothing) {
  TKBYTE ucInline[64];
  F_DynaBuf buf(ucInline, sizeof(ucInline));
  ASSERT_EQ(TK_OK, buf.appendData("0123456789", 10));

  std::string big(100, 'q');
  {
    // The failure is confined to this block, because the append after it must be able to allocate
    // again.
    umbo_test::ScopedAllocFailure fail(umbo_test::ScopedAllocFailure::kAll);
    EXPECT_EQ(TK_ERR_MEM, buf.appendData(big.data(), big.size()));
    void *pv = reinterpret_cast<void *>(1);
    EXPECT_EQ(TK_ERR_MEM, buf.allocSpace(100, &pv));
  }
  EXPECT_EQ(ucInline, buf.getBufferPtr());
  EXPECT_EQ(64u, buf.getBufferSize());
  EXPECT_EQ("0123456789", contents(buf));

  // Once on the heap, a failed reallocation keeps the old block.
  ASSERT_EQ(TK_OK, buf.appendData(big.data(), big.size()));
  // Pointer and size are taken after the move to the heap, so the checks below compare against the
  // heap block and not the inline array.
  TKBYTE *pucHeap = buf.getBufferPtr();
  TKUINT uiSize = buf.getBufferSize();
  std::string huge(2000, 'h');
  {
    umbo_test::ScopedAllocFailure fail(umbo_test::ScopedAllocFailure::kAll);
    EXPECT_EQ(TK_ERR_MEM, buf.appendData(huge.data(), huge.size()));
  }
  EXPECT_EQ(pucHeap, buf.getBufferPtr());
  EXPECT_EQ(uiSize, buf.getBufferSize());
  EXPECT_EQ("0123456789" + big, contents(buf));
}

// Filled a little at a time, the buffer grows by half its size, not by a
// fixed step: a megabyte in pieces of 64 bytes moves it a few dozen times,
// not once every 512 bytes (the square of the length in bytes copied).
TEST(DynaBuf, GrowsByHalfItsSize) {
  // 16384 pieces of 64 bytes make 1048576 bytes, which is 1 << 20. A change in capacity is counted
  // as one growth; fixed steps of 512 would give around two thousand, far over the limit of 40.
  TKBYTE ucInline[64];
  F_DynaBuf buf(ucInline, sizeof(ucInline));
  const std::string piece(64, 'p');
  TKUINT uiGrowths = 0;
  TKUINT uiSize = buf.getBufferSize();
  for (int i = 0; i < 16384; i++) {
    ASSERT_EQ(TK_OK, buf.appendData(piece.data(), piece.size()));
    if (buf.getBufferSize() != uiSize) {
      uiGrowths++;
      uiSize = buf.getBufferSize();
    }
  }
  EXPECT_EQ(1u << 20, buf.getDataLength());
  EXPECT_LE(uiGrowths, 40u);
}

using ConvertCharTest = TextEnv;

// A result of 0 means the character is dropped. Replacements come before the blank rules: an
// underscore first turns into a blank, which the no-whitespace rule then removes. A trailing blank
// comes back unchanged, since a single character can't show whether more text follows.
TEST_F(ConvertCharTest, EachRule) {
  const struct {
    TKUINT16 uzIn;
    TKUINT32 ui32Rules;
    TKUINT16 uzOut;
  } rows[] = {
      {' ', 0, ' '},
      {' ', COMPARE_NO_WHITESPACE, 0},
      {' ', COMPARE_IGNORE_LEADING_SPACE, 0},
      {' ', COMPARE_COMPRESS_WHITESPACE, ' '},
      {' ', COMPARE_IGNORE_TRAILING_SPACE, ' '},
      {'_', 0, '_'},
      {'_', COMPARE_NO_UNDERSCORES, ' '},
      {'_', COMPARE_NO_UNDERSCORES | COMPARE_NO_WHITESPACE, 0},
      {'-', 0, '-'},
      {'-', COMPARE_NO_DASHES, 0},
      {'\t', 0, '\t'},
      {'\t', COMPARE_WHITESPACE_AS_SPACE, ' '},
      {'\n', COMPARE_WHITESPACE_AS_SPACE, ' '},
      {'\r', COMPARE_WHITESPACE_AS_SPACE | COMPARE_IGNORE_LEADING_SPACE, 0},
      {0x00A0, COMPARE_WHITESPACE_AS_SPACE, 0x00A0},
      {'a', 0xFF, 'a'},
      {'A', COMPARE_CASE_INSENSITIVE, 'A'},
  };
  for (const auto &r : rows) {
    EXPECT_EQ(r.uzOut, f_convertChar(r.uzIn, r.ui32Rules))
        << "char " << r.uzIn << " rules " << std::hex << r.ui32Rules;
  }
}

// One formatter run. Input and output are std::string so that they can hold 0 bytes, which is why
// the rows pass explicit lengths.
struct FormatCase {
  const char *pszName;
  std::string input;
  bool bEscapes;
  TKUINT32 ui32Rules;
  std::string output; // with the 0 byte
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in place of its raw
// bytes.
void PrintTo(const FormatCase &c, std::ostream *os) {
  *os << c.pszName;
}

class FormatUtf8Test : public TextEnv, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(FormatUtf8Test, Formats) {
  const FormatCase &c = GetParam();
  TKBYTE ucInline[64];
  F_DynaBuf buf(ucInline, sizeof(ucInline));
  umbo_test::MemoryIStream stream(c.input);
  ASSERT_EQ(TK_OK, f_formatUTF8Text(&stream, c.bEscapes, c.ui32Rules, &buf));
  EXPECT_EQ(c.output, contents(buf));
}

// Together these reduce "  a   b  " to "a b": the outer blanks go and the inner run shrinks to
// one.
const TKUINT32 kMinLeadTrail =
    COMPARE_COMPRESS_WHITESPACE | COMPARE_IGNORE_LEADING_SPACE | COMPARE_IGNORE_TRAILING_SPACE;

// Each output ends in the 0 byte the formatter appends. In EscapeAtEnd the backslash has no
// character after it and yields a 0 of its own, so "ab" is followed by two. The last argument
// names each test from its row, so names must be unique and free of spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, FormatUtf8Test,
    ::testing::Values(
        FormatCase{"NoRules", "  a   b  ", false, 0, std::string("  a   b  \0", 10)},
        FormatCase{"MinSpaces", "  a   b  ", false, COMPARE_COMPRESS_WHITESPACE,
                   std::string(" a b \0", 6)},
        FormatCase{"MinSpacesLeadingTrailing", "  a   b  ", false, kMinLeadTrail,
                   std::string("a b\0", 4)},
        FormatCase{"NoSpaces", "  a   b  ", false, COMPARE_NO_WHITESPACE, std::string("ab\0", 3)},
        FormatCase{"NoDashes", "a-b", false, COMPARE_NO_DASHES, std::string("ab\0", 3)},
        FormatCase{"TrailingOnly", "a  b  ", false, COMPARE_IGNORE_TRAILING_SPACE,
                   std::string("a  b\0", 5)},
        FormatCase{"LeadingOnly", "  a  ", false, COMPARE_IGNORE_LEADING_SPACE,
                   std::string("a  \0", 4)},
        FormatCase{"UnderscoresAsBlanks", "a__b", false,
                   COMPARE_NO_UNDERSCORES | COMPARE_COMPRESS_WHITESPACE, std::string("a b\0", 4)},
        FormatCase{"WhitespaceAsSpace", "a\t\r\nb", false,
                   COMPARE_WHITESPACE_AS_SPACE | COMPARE_COMPRESS_WHITESPACE,
                   std::string("a b\0", 4)},
        FormatCase{"Utf8Kept", "\xC3\xA9  \xE2\x82\xAC", false, COMPARE_COMPRESS_WHITESPACE,
                   std::string("\xC3\xA9 \xE2\x82\xAC\0", 7)},
        // An escaped character is taken as it is: the escaped dash stays and
        // the escaped blank survives "nospaces".
        FormatCase{"Escapes", "a\\-b\\ c-d", true, COMPARE_NO_DASHES | COMPARE_NO_WHITESPACE,
                   std::string("a-b cd\0", 7)},
        FormatCase{"EscapesOff", "a\\-b", false, COMPARE_NO_DASHES, std::string("a\\b\0", 4)},
        FormatCase{"EscapeAtEnd", "ab\\", true, 0, std::string("ab\0\0", 4)},
        FormatCase{"OnlyBlanksTrailing", "   ", false, kMinLeadTrail, std::string("\0", 1)},
        FormatCase{"StopsAtNul", std::string("ab\0cd", 5), false, 0, std::string("ab\0", 3)}),
    [](const ::testing::TestParamInfo<FormatCase> &info) { return info.param.pszName; });

// Old contents are discarded even when there is nothing to read. An empty stream leaves length 0
// without a 0 byte, unlike input of blanks that are all stripped, which leaves one.
TEST_F(TextEnv, FormatEmptyStreamEmptiesTheBuffer) {
  TKBYTE ucInline[64];
  F_DynaBuf buf(ucInline, sizeof(ucInline));
  ASSERT_EQ(TK_OK, buf.appendData("old", 3));
  umbo_test::MemoryIStream stream("");
  ASSERT_EQ(TK_OK, f_formatUTF8Text(&stream, false, 0, &buf));
  EXPECT_EQ(0u, buf.getDataLength());
}

// On failure the buffer keeps the characters formatted so far, with no 0 byte after them, so
// callers must go by the return code. Each block builds a new buffer over the same array, starting
// at length 0.
TEST_F(TextEnv, FormatReportsReadAndMemoryFailures) {
  TKBYTE ucInline[64];
  {
    F_DynaBuf buf(ucInline, sizeof(ucInline));
    // 0xC3 opens a two-byte sequence and "(" can't continue it, so the error comes after "ab" is
    // stored.
    umbo_test::MemoryIStream stream("ab\xC3(");
    EXPECT_EQ(TK_ERR_BAD_UTF8, f_formatUTF8Text(&stream, false, 0, &buf));
    EXPECT_EQ("ab", contents(buf));
  }
  {
    F_DynaBuf buf(ucInline, sizeof(ucInline));
    umbo_test::MemoryIStream stream("abcdef");
    stream.failAt(3, TK_ERR_READ_FAILED);
    EXPECT_EQ(TK_ERR_READ_FAILED, f_formatUTF8Text(&stream, false, 0, &buf));
    EXPECT_EQ("abc", contents(buf));
  }
  {
    F_DynaBuf buf(ucInline, sizeof(ucInline));
    std::string text(100, 'x');
    umbo_test::MemoryIStream stream(text);
    {
      umbo_test::ScopedAllocFailure fail(umbo_test::ScopedAllocFailure::kAll);
      EXPECT_EQ(TK_ERR_MEM, f_formatUTF8Text(&stream, false, 0, &buf));
    }
    // The 64th byte would make 63 + 1 reach the capacity of 64, which already calls for the heap,
    // so 63 bytes are the most that fit inline.
    EXPECT_EQ(63u, buf.getDataLength());
  }
  {
    // Long text grows the buffer on the heap.
    F_DynaBuf buf(ucInline, sizeof(ucInline));
    std::string text(3000, 'y');
    umbo_test::MemoryIStream stream(text);
    ASSERT_EQ(TK_OK, f_formatUTF8Text(&stream, false, 0, &buf));
    EXPECT_EQ(text + std::string(1, '\0'), contents(buf));
  }
}

} // namespace
