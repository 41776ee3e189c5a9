// The UTF-8 conversions: the worked examples, malformed input (which ends
// the text where it stops decoding, never reading past the NUL), the size
// rule of the converters, and the UTF-16 copy with its 16-bit limit.
#include "fresh_child.h"
#include "internal.h"
#include "plugin_instance.h"
#include "utf8.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// A heap copy of `bytes` with its NUL and nothing after it, so that ASan
// sees a read past the NUL.
std::unique_ptr<UCHAR[]> Exact(const std::string &bytes) {
  std::unique_ptr<UCHAR[]> copy(new UCHAR[bytes.size() + 1]);
  std::memcpy(copy.get(), bytes.data(), bytes.size());
  copy[bytes.size()] = 0;
  return copy;
}

std::u16string ToUcs2(const std::string &bytes, UINT32 *needed = nullptr) {
  auto text = Exact(bytes);
  const UINT32 size = UTF8ToUCS2(text.get(), nullptr, 0);
  std::vector<WCHAR> out(size / 2 + 4, 0xFFFF);
  EXPECT_EQ(UTF8ToUCS2(text.get(), out.data(), size), size);
  if (needed != nullptr) {
    *needed = size;
  }
  EXPECT_EQ(out[size / 2 - 1], 0) << "terminator";
  EXPECT_EQ(out[size / 2], 0xFFFF) << "written past the size";
  return std::u16string(out.data(), size / 2 - 1);
}

std::string FromUcs4(std::vector<UINT32> text) {
  text.push_back(0);
  const UINT32 size = UTF8FromUCS4(text.data(), nullptr, 0);
  std::string out(size, '\xEE');
  EXPECT_EQ(UTF8FromUCS4(text.data(), reinterpret_cast<UCHAR *>(&out[0]), size), size);
  EXPECT_EQ(out.back(), '\0');
  out.pop_back();
  return out;
}

TEST(utf8, WorkedExamples) {
  UINT32 needed = 0;
  EXPECT_EQ(ToUcs2("TREE", &needed), u"TREE");
  EXPECT_EQ(needed, 10u);
  EXPECT_EQ(ToUcs2("\xF0\x9F\x98\x80"), std::u16string({0xD83D, 0xDE00}));
  EXPECT_EQ(FromUcs4({0x800}), "\xE0\xA0\x80");
  EXPECT_EQ(FromUcs4({0x10000}), "\xF0\x90\x80\x80");

  // A buffer of 4 bytes for three characters: the first two, then counting.
  auto text = Exact("abc");
  WCHAR out[4] = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
  EXPECT_EQ(UTF8ToUCS2(text.get(), out, 4), 8u);
  EXPECT_EQ(out[0], u'a');
  EXPECT_EQ(out[1], u'b');
  EXPECT_EQ(out[2], 0xFFFF);
}

TEST(utf8, MalformedInputEndsTheText) {
  struct Case {
    const char *what;
    std::string bytes;
    std::u16string expected;
  } cases[] = {
      {"stray continuation byte",
       "ab\x80"
       "cd",
       u"ab"},
      {"lead without its continuation",
       "x\xC3"
       "A",
       u"x"},
      {"0xFF",
       "x\xFF"
       "y",
       u"x"},
      {"0xFE", "x\xFE\x80\x80\x80\x80\x80\x80", u"x"},
      {"above U+10FFFF",
       "x\xF4\x90\x80\x80"
       "y",
       u"x"},
      {"5-byte form",
       "x\xF8\x88\x80\x80\x80"
       "y",
       u"x"},
      {"6-byte form",
       "x\xFC\x84\x80\x80\x80\x80"
       "y",
       u"x"},
      {"truncated at the NUL", "ok\xE2\x82", u"ok"},
      {"lead as the last byte", "ok\xF0", u"ok"},
      {"U+10FFFF still decodes", "\xF4\x8F\xBF\xBF", std::u16string({0xDBFF, 0xDFFF})},
      {"two-byte form", "\xC3\x84", u"\u00C4"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(ToUcs2(c.bytes), c.expected) << c.what;
    // UCS-4 stops at the same place.
    auto text = Exact(c.bytes);
    const UINT32 size = UTF8ToUCS4(text.get(), nullptr, 0);
    EXPECT_EQ(size / 4 - 1, [&] {
      size_t units = 0;
      for (char16_t u : c.expected) {
        units += (u >= 0xDC00 && u <= 0xDFFF) ? 0 : 1;
      }
      return units;
    }()) << c.what;
  }
}

TEST(utf8, CharacterRoutines) {
  EXPECT_EQ(UTF8_CountLeadingBits(0x00), 0u);
  EXPECT_EQ(UTF8_CountLeadingBits(0x80), 1u);
  EXPECT_EQ(UTF8_CountLeadingBits(0xE0), 3u);
  EXPECT_EQ(UTF8_CountLeadingBits(0xFF), 8u);

  auto text = Exact("a\xC3\x84\xE2\x82\xAC");
  const UCHAR *p = text.get();
  EXPECT_EQ(UTF8CharSize(p), 1u);
  EXPECT_EQ(UTF8CharSize(p + 1), 2u);
  EXPECT_EQ(UTF8CharSize(p + 2), 0u);
  EXPECT_EQ(UTF8CharSize(p + 3), 3u);
  EXPECT_EQ(UTF8AlignCharPtr(p + 4), p + 6 + 0); // skips 82 AC to the NUL
  EXPECT_EQ(UTF8AdvanceCharPtr(p), p + 1);
  EXPECT_EQ(UTF8AdvanceCharPtr(p + 1), p + 3);
  EXPECT_EQ(UTF8AdvanceCharPtr(p + 2), p + 3); // from a continuation byte
  EXPECT_EQ(UTF8AdvanceCharPtr(p + 3), p + 6);
  EXPECT_EQ(UTF8AdvanceCharPtr(p + 6), p + 6); // stays on the NUL

  const UCHAR *walk = p;
  EXPECT_EQ(UTF8NextUcs4Advance(&walk), UINT32{'a'});
  EXPECT_EQ(UTF8NextUcs4Advance(&walk), 0xC4u);
  EXPECT_EQ(UTF8NextUcs4Advance(&walk), 0x20ACu);
  EXPECT_EQ(walk, p + 6);
  EXPECT_EQ(UTF8NextUcs4Advance(&walk), 0u);
  EXPECT_EQ(walk, p + 6);

  // A truncated sequence: the advance stops on the NUL inside it.
  auto cut = Exact("\xE2\x82");
  EXPECT_EQ(UTF8AdvanceCharPtr(cut.get()), cut.get() + 2);
  EXPECT_EQ(UTF8DecodeToUcs4(cut.get()), 0u);

  EXPECT_TRUE(IsUtf8Ascii(nullptr));
  EXPECT_TRUE(IsUtf8Ascii(Exact("plain").get()));
  EXPECT_FALSE(IsUtf8Ascii(Exact("pl\xC3\xA4in").get()));
}

TEST(utf8, EncodingSizesAndForms) {
  struct Case {
    UINT32 codePoint;
    UINT32 size;
    std::string bytes;
  } cases[] = {
      {0x41, 1, "A"},
      {0x7F, 1, "\x7F"},
      {0x80, 2, "\xC2\x80"},
      {0x7FF, 2, "\xDF\xBF"},
      {0x800, 3, "\xE0\xA0\x80"},
      {0xFFFF, 3, "\xEF\xBF\xBF"},
      {0x10000, 4, "\xF0\x90\x80\x80"},
      {0x1FFFFF, 4, "\xF7\xBF\xBF\xBF"},
      {0x200000, 5, "\xF8\x88\x80\x80\x80"},
      {0x3FFFFFF, 5, "\xFB\xBF\xBF\xBF\xBF"},
      {0x4000000, 6, "\xFC\x84\x80\x80\x80\x80"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(UTF8_UCS4EncodedSize(c.codePoint), c.size) << std::hex << c.codePoint;
    UCHAR out[8] = {};
    UTF8_EncodeUcs4AsUtf8(c.codePoint, out, c.size);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), c.size), c.bytes)
        << std::hex << c.codePoint;
  }
}

TEST(utf8, FromUcs2JoinsPairsAndHandlesNull) {
  const WCHAR pair[] = {u'a', 0xD83D, 0xDE00, u'b', 0};
  UCHAR out[16] = {};
  EXPECT_EQ(UTF8FromUCS2(pair, out, sizeof out), 7u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(out)), "a\xF0\x9F\x98\x80"
                                                        "b");

  // A lone high surrogate passes through as a unit of its own.
  const WCHAR lone[] = {0xD800, u'x', 0};
  EXPECT_EQ(UTF8FromUCS2(lone, out, sizeof out), 5u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(out)), "\xED\xA0\x80x");

  // A NULL text writes one 0 byte when there is room, and needs 1.
  out[0] = 0x55;
  EXPECT_EQ(UTF8FromUCS2(nullptr, out, 1), 1u);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(UTF8FromUCS2(nullptr, nullptr, 0), 1u);

  // Only whole sequences are written: a 2-byte buffer takes "a" but not
  // the 4-byte sequence after it.
  std::memset(out, 0x55, sizeof out);
  EXPECT_EQ(UTF8FromUCS2(pair, out, 2), 7u);
  EXPECT_EQ(out[0], 'a');
  EXPECT_EQ(out[1], 0x55);

  UNICODE_STRING string{};
  WCHAR buffer[] = {u'o', u'k', 0};
  string.Buffer = buffer;
  string.Length = 4;
  string.MaximumLength = 6;
  EXPECT_EQ(UTF8FromUnicode(out, sizeof out, &string), 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(out)), "ok");
}

TEST(utf8, UnicodeCopiesAndTheirLimit) {
  InFreshChild([] {
    plugintest::UsePlugins({KSTL_SO_PATH});
    void *cf = nullptr;
    ASSERT_EQ(DllGetClassObject(&CLSID_PellorDHCPNSP, &IID_IClassFactory, &cf), 0u);
    const kstltest::Counters before = kstltest::ReadCounters(pIKstl, "DHCP");

    UNICODE_STRING copy{};
    ASSERT_EQ(UTF8ToUnicode(&copy, Exact("TREE").get()), 0u);
    EXPECT_EQ(copy.MaximumLength, 10);
    EXPECT_EQ(copy.Length, 8);
    EXPECT_EQ(std::u16string(copy.Buffer), u"TREE");
    FreeUTF8Unicode(&copy);
    FreeUTF8Unicode(&copy); // MaximumLength 0 now: nothing

    // 32,767 characters need 65,536 bytes with the terminator: refused,
    // nothing allocated.
    const std::string tooLong(32767, 'x');
    copy.MaximumLength = 7;
    EXPECT_EQ(UTF8ToUnicode(&copy, Exact(tooLong).get()), 0xC7F20001u);
    EXPECT_EQ(copy.MaximumLength, 0);
    EXPECT_EQ(copy.Buffer, nullptr);
    // One character less fits exactly.
    ASSERT_EQ(UTF8ToUnicode(&copy, Exact(tooLong.substr(1)).get()), 0u);
    EXPECT_EQ(copy.MaximumLength, 65534);
    EXPECT_EQ(copy.Buffer[32765], u'x');
    EXPECT_EQ(copy.Buffer[32766], 0);
    FreeUTF8Unicode(&copy);

    EXPECT_EQ(kstltest::ReadCounters(pIKstl, "DHCP").nonPagedInUse, before.nonPagedInUse);
  });
}

} // namespace
