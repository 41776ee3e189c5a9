// The collation stream and text comparison: the cases of each compare rule,
// wildcards, and the remembered wildcard retries against the plain
// recursion they replace.
#include "support/memory_stream.h"
#include "support/seams.h"
#include "support/text_env.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

using umbo_test::MemoryIStream;

namespace {

// Counts the reads that reach the stream.
class CountingIStream : public MemoryIStream {
public:
  // The counter belongs to the caller and has to outlive the stream. Two streams may share one, as
  // in the cost test, to add up the reads of both sides.
  explicit CountingIStream(std::string data, TKUINT64 *pui64Reads)
      : MemoryIStream(std::move(data)), m_pui64Reads(pui64Reads) {}
  // Counts calls and not bytes, and counts before reading, so calls that fail or meet the end are
  // included.
  RCODE read(void *pvBuffer, TKUINT uiBytesToRead, TKUINT *puiBytesRead) override {
    (*m_pui64Reads)++;
    return MemoryIStream::read(pvBuffer, uiBytesToRead, puiBytesRead);
  }

private:
  TKUINT64 *m_pui64Reads;
};

std::string utf8(const std::u16string &text) {
  // Each 16-bit unit is converted alone and takes at most three bytes, so texts outside the Basic
  // Multilingual Plane do not work here.
  std::string out;
  for (char16_t c : text) {
    TKBYTE buf[3];
    // In goes the size of the buffer, out comes the number of bytes written, so it is set anew for
    // each character.
    TKUINT uiLen = sizeof(buf);
    EXPECT_EQ(TK_OK, f_uni2UTF8(static_cast<TKUINT16>(c), buf, &uiLen));
    out.append(reinterpret_cast<char *>(buf), uiLen);
  }
  return out;
}

struct Outcome {
  RCODE rc;
  TKINT iResult;
};

Outcome compareUtf8(const std::string &s1, bool bWild1, const std::string &s2, bool bWild2,
                    TKUINT32 ui32Rules, TKUINT uiLang) {
  MemoryIStream stream1(s1);
  MemoryIStream stream2(s2);
  // A comparison gives -1, 0 or 1, so a remaining 99 shows that no result was written.
  Outcome o{TK_OK, 99};
  o.rc = f_compareUTF8Streams(&stream1, bWild1, &stream2, bWild2, ui32Rules, uiLang, &o.iResult);
  return o;
}

class CollStreamTest : public TextEnv {};

struct CompareCase {
  const char *name;
  std::u16string s1;
  // Decides whether '*' and the backslash are special in this text. Without it "a*" is two plain
  // characters, and "abc" sorts after it instead of matching.
  bool bWild1;
  std::u16string s2;
  bool bWild2;
  TKUINT32 ui32Rules;
  TKUINT uiLang;
  // -1 when the first text sorts before the second. Swapping the sides turns the sign, for failed
  // wildcards too: "abc" against "*d" gives -1 and "*d" against "abc" gives 1.
  TKINT iResult;
};

class CompareTest : public TextEnv, public ::testing::WithParamInterface<CompareCase> {};

// Runs each case in both encodings and expects the same answer, so a rule cannot depend on how the
// text is stored.
TEST_P(CompareTest, Utf8AndUnicodeAgree) {
  const CompareCase &c = GetParam();
  Outcome o = compareUtf8(utf8(c.s1), c.bWild1, utf8(c.s2), c.bWild2, c.ui32Rules, c.uiLang);
  EXPECT_EQ(TK_OK, o.rc);
  EXPECT_EQ(c.iResult, o.iResult);

  // The length is given in bytes, because the 16-bit form of ASCII text is full of zero bytes that
  // would cut the string short.
  MemoryIStream stream1(std::string(reinterpret_cast<const char *>(c.s1.data()), c.s1.size() * 2));
  MemoryIStream stream2(std::string(reinterpret_cast<const char *>(c.s2.data()), c.s2.size() * 2));
  TKINT iResult = 99;
  EXPECT_EQ(TK_OK, f_compareUnicodeStreams(&stream1, c.bWild1, &stream2, c.bWild2, c.ui32Rules,
                                           c.uiLang, &iResult));
  EXPECT_EQ(c.iResult, iResult);
}

constexpr TKUINT32 CI = COMPARE_CASE_INSENSITIVE;
// Shrinks a run of spaces to one but does not drop it: "a   b" equals "a b" and still differs from
// "ab".
constexpr TKUINT32 MIN = COMPARE_COMPRESS_WHITESPACE;
// Affects only spaces at the end of the text. "a  b" and "a b" stay different unless MIN is added.
constexpr TKUINT32 TRAIL = COMPARE_IGNORE_TRAILING_SPACE;
constexpr TKUINT32 LEAD = COMPARE_IGNORE_LEADING_SPACE;

// A star that finds no match is not settled by comparing letters: the side without the star runs
// out of text, and that side counts as smaller. "cha" matches "c*" in language 5 because pairs are
// not joined once a side may hold wildcards; a joined "ch" would leave no 'c' to match. A
// backslash with nothing behind it stands for itself.
INSTANTIATE_TEST_SUITE_P(
    Cases, CompareTest,
    ::testing::Values(
        CompareCase{"AbcAbd", u"abc", false, u"abd", false, 0, 0, -1},
        CompareCase{"AbcAb", u"abc", false, u"ab", false, 0, 0, 1},
        CompareCase{"AbAbc", u"ab", false, u"abc", false, 0, 0, -1},
        CompareCase{"AbCapitalAb", u"ab", false, u"Ab", false, 0, 0, -1},
        CompareCase{"Equal", u"abc", false, u"abc", false, 0, 0, 0},
        CompareCase{"BothEmpty", u"", false, u"", false, 0, 0, 0},
        // Character by character: the case of the first letter decides
        // before the letters after it.
        CompareCase{"CaseBeforeLaterLetters", u"ab", false, u"Aa", false, 0, 0, -1},
        CompareCase{"CaseInsensitive", u"ab", false, u"AB", false, CI, 0, 0},
        CompareCase{"CaseInsensitiveAccent", u"\u00E9", false, u"\u00C9", false, CI, 0, 0},
        CompareCase{"AccentAfterBase", u"e", false, u"\u00E9", false, 0, 0, -1},
        CompareCase{"AcuteBeforeGrave", u"\u00E9", false, u"\u00E8", false, 0, 0, -1},
        CompareCase{"CaseSensitiveAccent", u"\u00E9", false, u"\u00C9", false, 0, 0, -1},
        CompareCase{"MinSpaces", u"a   b", false, u"a b", false, MIN, 0, 0},
        CompareCase{"MinSpacesKeepsOne", u"a   b", false, u"ab", false, MIN, 0, -1},
        CompareCase{"MinSpacesAtEnd", u"a  ", false, u"a ", false, MIN, 0, 0},
        CompareCase{"TrailingSpaces", u"a ", false, u"a", false, TRAIL, 0, 0},
        CompareCase{"TrailingInnerKept", u"a  b", false, u"a b", false, TRAIL, 0, -1},
        CompareCase{"MinAndTrailing", u"a  b  ", false, u"a b", false, MIN | TRAIL, 0, 0},
        CompareCase{"LeadingSpaces", u" a", false, u"a", false, LEAD, 0, 0},
        CompareCase{"LeadingOnlyLeading", u" a b", false, u"ab", false, LEAD, 0, -1},
        CompareCase{"NoDashes", u"a-b", false, u"ab", false, COMPARE_NO_DASHES, 0, 0},
        CompareCase{"NoSpaces", u"a b", false, u"ab", false, COMPARE_NO_WHITESPACE, 0, 0},
        CompareCase{"Underscores", u"a_b", false, u"a b", false, COMPARE_NO_UNDERSCORES, 0, 0},
        CompareCase{"CzChAfterH", u"cha", false, u"hz", false, 0, 5, 1},
        CompareCase{"UsChBeforeH", u"cha", false, u"hz", false, 0, 0, -1},
        CompareCase{"CzChBeforeI", u"ch", false, u"i", false, 0, 5, -1},
        CompareCase{"EsLlAfterL", u"llama", false, u"lz", false, 0, 29, 1},
        CompareCase{"CzJoinedCaseFirstUpper", u"Ch", false, u"CH", false, 0, 5, 1},
        CompareCase{"CzJoinedLowerFirst", u"ch", false, u"Ch", false, 0, 5, -1},
        CompareCase{"DeSharpSIsSs", u"\u00DF", false, u"ss", false, 0, 16, 0},
        CompareCase{"UsSharpSAfterS", u"\u00DF", false, u"s", false, 0, 0, 1},
        CompareCase{"NlIjIsIJ", u"\u0132s", false, u"IJs", false, 0, 7, 0},
        CompareCase{"SvDiaeresisAfterRing", u"\u00E4", false, u"\u00E5", false, 0, 30, 1},
        CompareCase{"DkOrder", u"\u00E6", false, u"\u00F8", false, 0, 6, -1},
        CompareCase{"UnmappedAfterLetters", u"\u4E00", false, u"z", false, 0, 0, 1},
        CompareCase{"UnmappedByCharacter", u"\u4E00", false, u"\u4E01", false, 0, 0, -1},
        CompareCase{"GreekBeforeLatin", u"\u03B1", false, u"a", false, 0, 0, -1},
        CompareCase{"CyrillicAfterLatin", u"\u0430", false, u"z", false, 0, 0, 1},
        CompareCase{"HebrewLanguage", u"\u05D0", false, u"\u05D1", false, 0, 19, -1},
        // Wildcards.
        CompareCase{"StarAtEnd", u"abc", false, u"a*", true, 0, 0, 0},
        CompareCase{"StarAtStart", u"abc", false, u"*c", true, 0, 0, 0},
        CompareCase{"StarsAround", u"abc", false, u"*b*", true, 0, 0, 0},
        CompareCase{"StarAlone", u"abc", false, u"*", true, 0, 0, 0},
        CompareCase{"StarNoMatch", u"abc", false, u"*d", true, 0, 0, -1},
        CompareCase{"TrailingStars", u"abc", false, u"abc***", true, 0, 0, 0},
        CompareCase{"EmptyAgainstStars", u"", false, u"**", true, 0, 0, 0},
        CompareCase{"StarOnLeft", u"a*", true, u"abc", false, 0, 0, 0},
        CompareCase{"StarOnLeftNoMatch", u"*d", true, u"abc", false, 0, 0, 1},
        CompareCase{"StarNotWild", u"abc", false, u"a*", false, 0, 0, 1},
        CompareCase{"EscapedStar", u"a*", false, u"a\\*", true, 0, 0, 0},
        CompareCase{"EscapedStarIsLiteral", u"ab", false, u"a\\*", true, 0, 0, 1},
        CompareCase{"EscapeAtEnd", u"a\\", false, u"a\\", true, 0, 0, 0},
        CompareCase{"WildKeepsPairsApart", u"cha", false, u"c*", true, 0, 5, 0},
        CompareCase{"WildCaseInsensitive", u"ABC", false, u"a*C", true, CI, 0, 0}),
    [](const ::testing::TestParamInfo<CompareCase> &info) { return info.param.name; });

TEST_F(CollStreamTest, UnicodeZeroUnitsAreSkipped) {
  const char16_t text1[] = u"a\0b";
  const char16_t text2[] = u"ab";
  // 6 bytes are three units, so the zero in the middle is part of the text while the literal's own
  // terminator is left out.
  MemoryIStream stream1(std::string(reinterpret_cast<const char *>(text1), 6));
  MemoryIStream stream2(std::string(reinterpret_cast<const char *>(text2), 4));
  TKINT iResult = 99;
  EXPECT_EQ(TK_OK, f_compareUnicodeStreams(&stream1, false, &stream2, false, 0, 0, &iResult));
  EXPECT_EQ(0, iResult);
}

TEST_F(CollStreamTest, StringForms) {
  const TKBYTE *pszHello = reinterpret_cast<const TKBYTE *>("hello world");
  bool bSub = false;
  EXPECT_EQ(TK_OK, f_utf8IsSubStr(pszHello, reinterpret_cast<const TKBYTE *>("o w"), 0, 0, &bSub));
  EXPECT_TRUE(bSub);
  EXPECT_EQ(TK_OK, f_utf8IsSubStr(pszHello, reinterpret_cast<const TKBYTE *>("xyz"), 0, 0, &bSub));
  EXPECT_FALSE(bSub);
  EXPECT_EQ(TK_OK, f_utf8IsSubStr(pszHello, reinterpret_cast<const TKBYTE *>("O W"),
                                  COMPARE_CASE_INSENSITIVE, 0, &bSub));
  EXPECT_TRUE(bSub);
  EXPECT_EQ(TK_OK, f_utf8IsSubStr(pszHello, reinterpret_cast<const TKBYTE *>(""), 0, 0, &bSub));
  EXPECT_TRUE(bSub);
  {
    // While this object lives, allocations fail, so the search cannot be set up.
    umbo_test::ScopedAllocFailure fail(umbo_test::ScopedAllocFailure::kAll);
    // Starts as true, so the check below proves that the function clears the answer when it fails.
    bSub = true;
    EXPECT_EQ(TK_ERR_MEM,
              f_utf8IsSubStr(pszHello, reinterpret_cast<const TKBYTE *>("o"), 0, 0, &bSub));
    EXPECT_FALSE(bSub);
  }

  TKINT iResult = 99;
  const TKBYTE szAbc[] = "abc";
  const TKBYTE szAbd[] = "abd";
  // The lengths leave out the terminating zero.
  EXPECT_EQ(TK_OK, f_compareUTF8Strings(szAbc, 3, false, szAbd, 3, false, 0, 0, &iResult));
  EXPECT_EQ(-1, iResult);
  // The length bounds the text.
  EXPECT_EQ(TK_OK, f_compareUTF8Strings(szAbc, 2, false, szAbd, 2, false, 0, 0, &iResult));
  EXPECT_EQ(0, iResult);
  EXPECT_EQ(TK_OK, f_compareUTF8Strings(szAbc, 3, false, reinterpret_cast<const TKBYTE *>("a*"), 2,
                                        true, 0, 0, &iResult));
  EXPECT_EQ(0, iResult);

  // A 0 unit inside the length is skipped; a null text is empty.
  const TKUINT16 uzWithZero[] = {'a', 0, 'b'};
  const TKUINT16 uzAb[] = {'a', 'b'};
  // The length is in bytes, not units: sizeof gives 6 for the three units.
  EXPECT_EQ(TK_OK, f_compareUnicodeStrings(uzWithZero, sizeof(uzWithZero), false, uzAb,
                                           sizeof(uzAb), false, 0, 0, &iResult));
  EXPECT_EQ(0, iResult);
  // The length of 10 has no effect when the pointer is null.
  EXPECT_EQ(TK_OK, f_compareUnicodeStrings(nullptr, 10, false, uzAb, 0, false, 0, 0, &iResult));
  EXPECT_EQ(0, iResult);
  EXPECT_EQ(TK_OK,
            f_compareUnicodeStrings(nullptr, 0, false, uzAb, sizeof(uzAb), false, 0, 0, &iResult));
  EXPECT_EQ(-1, iResult);
  const TKUINT16 uzStar[] = {'*'};
  // A star can stand for nothing, so it matches the null text.
  EXPECT_EQ(TK_OK, f_compareUnicodeStrings(nullptr, 0, false, uzStar, sizeof(uzStar), true, 0, 0,
                                           &iResult));
  EXPECT_EQ(0, iResult);
}

TEST_F(CollStreamTest, UnicodeOddByteEndsTheText) {
  // Three bytes make one whole unit, 'a', and half of another. The half is dropped without an
  // error, which leaves the same text as the two bytes below.
  MemoryIStream stream1(std::string("a\0b", 3));
  MemoryIStream stream2(std::string("a\0", 2));
  TKINT iResult = 99;
  EXPECT_EQ(TK_OK, f_compareUnicodeStreams(&stream1, false, &stream2, false, 0, 0, &iResult));
  EXPECT_EQ(0, iResult);
}

TEST_F(CollStreamTest, FailuresEndTheComparison) {
  // The first letters are equal, so the comparison has to go on to the broken sequence behind
  // them.
  EXPECT_EQ(TK_ERR_BAD_UTF8, compareUtf8("a\xC3(", false, "ab", false, 0, 0).rc);
  // Here the bad byte is met while the star is being matched. It has to come out as an error and
  // must not pass for a try that did not match.
  EXPECT_EQ(TK_ERR_BAD_UTF8, compareUtf8("a*", true, "a\xFF(", false, 0, 0).rc);
  {
    MemoryIStream stream1("abcdef");
    MemoryIStream stream2("abcdef");
    // Both texts are the same, so no earlier difference can end the comparison before it reaches
    // the failing read.
    stream2.failAt(3, TK_ERR_READ_FAILED);
    TKINT iResult;
    EXPECT_EQ(TK_ERR_READ_FAILED,
              f_compareUTF8Streams(&stream1, false, &stream2, false, 0, 0, &iResult));
  }
  {
    // There is no wildcard in these texts, so this shows that even a plain comparison needs
    // memory.
    umbo_test::ScopedAllocFailure fail(umbo_test::ScopedAllocFailure::kAll);
    EXPECT_EQ(TK_ERR_MEM, compareUtf8("abc", false, "abc", false, 0, 0).rc);
  }
  // The remembered results need memory once a wildcard shows up; each
  // allocation that fails ends the comparison.
  TKUINT64 uiAllocs;
  {
    // With 0 no allocation fails and the object just counts them. The loop below then fails the
    // first, the second and so on up to that count, which works because the same input allocates
    // in the same order.
    umbo_test::ScopedAllocFailure count(0);
    EXPECT_EQ(0, compareUtf8("a*b*c", true, "aaaaaaaaaaaaaaaaaaaabc", false, 0, 0).iResult);
    uiAllocs = count.count();
  }
  // Makes sure the text really drives the comparison into the allocations for remembered results,
  // so the loop has something to fail.
  EXPECT_GT(uiAllocs, 3u);
  for (TKUINT64 uiFailAt = 1; uiFailAt <= uiAllocs; uiFailAt++) {
    umbo_test::ScopedAllocFailure fail(uiFailAt);
    EXPECT_EQ(TK_ERR_MEM, compareUtf8("a*b*c", true, "aaaaaaaaaaaaaaaaaaaabc", false, 0, 0).rc)
        << uiFailAt;
  }
  // Wildcards nest the retries; past a bound the comparison refuses rather
  // than run the stack out.
  EXPECT_EQ(TK_ERR_MEM, compareUtf8(std::string(4001, '*') + "b", true, "a", false, 0, 0).rc);
  // 3999 stars are still carried out and 4001 are refused, so a change to the bound has to keep it
  // between the two or change this test. The result is 1 because "a" runs out without a 'b'.
  Outcome o = compareUtf8(std::string(3999, '*') + "b", true, "a", false, 0, 0);
  EXPECT_EQ(TK_OK, o.rc);
  EXPECT_EQ(1, o.iResult);
}

TEST_F(CollStreamTest, StreamOperations) {
  // The streams are created on the heap because the test follows their reference counts down to
  // the final Release.
  MemoryIStream *pIn = f_new MemoryIStream(utf8(u"Cha x"));
  ASSERT_NE(nullptr, pIn);
  F_CollIStream *pColl = f_new F_CollIStream;
  ASSERT_NE(nullptr, pColl);
  TKUINT16 uzChar = 0;
  // Reading before a stream is opened is refused, and the size is 0 until then.
  EXPECT_EQ(TK_ERR_ILLEGAL_OP, pColl->read(true, &uzChar, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(0u, pColl->totalSize());
  ASSERT_EQ(TK_OK, pColl->openStream(pIn, false, 5, 0, false));
  // The collation stream holds a reference of its own from openStream to closeStream.
  EXPECT_EQ(2, pIn->getRefCount());
  // The cast picks the form that takes a number. A bare 0 would fit the pointer form equally well
  // and not compile.
  EXPECT_EQ(TK_ERR_UNSUPPORTED, pColl->positionTo(static_cast<TKUINT64>(0)));
  EXPECT_EQ(0u, pColl->getCurrPosition());
  EXPECT_EQ(5u, pColl->totalSize());

  // "Ch" joined: one above 'h', case 16 (first letter upper only).
  bool bWild = true;
  TKUINT16 ui16Col = 0;
  TKUINT16 ui16Sub = 99;
  TKBYTE ucCase = 0;
  // The first argument allows pairs to be joined, and it is what turns "Ch" into one read here.
  ASSERT_EQ(TK_OK, pColl->read(true, &uzChar, &bWild, &ui16Col, &ui16Sub, &ucCase));
  EXPECT_EQ('H', uzChar);
  EXPECT_FALSE(bWild);
  EXPECT_EQ(139, ui16Col);
  EXPECT_EQ(0, ui16Sub);
  EXPECT_EQ(16, ucCase);

  // A place in the text is saved and restored through this structure, since the form that takes a
  // plain number is unsupported.
  F_CollStreamPos pos;
  ASSERT_EQ(TK_OK, pColl->getCurrPosition(&pos));
  ASSERT_EQ(TK_OK, pColl->read(true, &uzChar, nullptr, &ui16Col, nullptr, &ucCase));
  EXPECT_EQ('a', uzChar);
  EXPECT_EQ(0, ucCase);
  // Goes back to just behind the pair, so 'a' is read a second time.
  ASSERT_EQ(TK_OK, pColl->positionTo(&pos));
  ASSERT_EQ(TK_OK, pColl->read(true, &uzChar, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ('a', uzChar);
  // Outputs the caller does not need may be null.
  ASSERT_EQ(TK_OK, pColl->read(true, &uzChar, nullptr, &ui16Col, nullptr, nullptr));
  EXPECT_EQ(' ', uzChar);
  EXPECT_EQ(32, ui16Col);
  ASSERT_EQ(TK_OK, pColl->read(true, &uzChar, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ('x', uzChar);
  EXPECT_EQ(TK_ERR_EOF, pColl->read(true, &uzChar, nullptr, nullptr, nullptr, nullptr));

  // Closing gives back the reference taken on opening, so the count is 1 again and the test's own
  // Release is the last.
  EXPECT_EQ(TK_OK, pColl->closeStream());
  EXPECT_EQ(1, pIn->getRefCount());
  pColl->Release();
  pIn->Release();
}

TEST_F(CollStreamTest, JoinedPairBothUpperIsCase3AndExpansionIsHeldBack) {
  MemoryIStream in(utf8(u"CH\u00DF"));
  MemoryIStream de(utf8(u"\u00DFa"));
  F_CollIStream coll; // destroyed first: it releases the stream it holds
  ASSERT_EQ(TK_OK, coll.openStream(&in, false, 29, 0, false));
  TKUINT16 uzChar;
  TKBYTE ucCase;
  TKUINT16 ui16Col;
  ASSERT_EQ(TK_OK, coll.read(true, &uzChar, nullptr, &ui16Col, nullptr, &ucCase));
  // The case value tells the pairs apart: 3 for two upper case letters, against 16 for "Ch" in the
  // test above, where just the first is upper case.
  EXPECT_EQ(3, ucCase);
  EXPECT_EQ(132, ui16Col);
  // ß in ES: no expansion there, the letter itself.
  ASSERT_EQ(TK_OK, coll.read(true, &uzChar, nullptr, &ui16Col, nullptr, nullptr));
  EXPECT_EQ(0x00DF, uzChar);

  // The same object is opened on a second text without being closed first, now with language 16,
  // in which ß expands.
  ASSERT_EQ(TK_OK, coll.openStream(&de, false, 16, 0, false));
  F_CollStreamPos pos;
  ASSERT_EQ(TK_OK, coll.read(true, &uzChar, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ('s', uzChar);
  ASSERT_EQ(TK_OK, coll.getCurrPosition(&pos));
  // One ß gives two reads. After the first, the second 's' waits in the position, because the
  // stream below has already moved past the ß.
  EXPECT_EQ('s', pos.uNextChar);
  ASSERT_EQ(TK_OK, coll.read(true, &uzChar, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ('s', uzChar);
  // If the saved position lacked the waiting letter, the next read would give 'a' instead of the
  // second 's'.
  ASSERT_EQ(TK_OK, coll.positionTo(&pos));
  ASSERT_EQ(TK_OK, coll.read(true, &uzChar, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ('s', uzChar);
  ASSERT_EQ(TK_OK, coll.read(true, &uzChar, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ('a', uzChar);
}

// ---------------------------------------------------------------------------
// Wildcards: the remembered comparison against the plain recursion
// ---------------------------------------------------------------------------

struct PlainChar {
  TKUINT16 uzChar;
  // True for a '*' that acts as a wildcard, false for an escaped one or on a side opened without
  // wildcards.
  bool bWild;
  // This value and the two after it are compared in this order, and the first difference decides.
  TKUINT16 ui16Col;
  TKUINT16 ui16Sub;
  TKBYTE ucCase;
};

RCODE readPlain(F_CollIStream *pStream, bool bWildPossible, PlainChar *p) {
  // Pairs may be joined only when neither side can hold a wildcard, hence the negation.
  return pStream->read(!bWildPossible, &p->uzChar, &p->bWild, &p->ui16Col, &p->ui16Sub, &p->ucCase);
}

// The comparison exactly as a direct recursion: each '*' retries the rest
// at every later position.
RCODE plainCompare(F_CollIStream *s1, F_CollIStream *s2, bool bWild, TKINT *piResult) {
  RCODE rc;
  PlainChar c1;
  PlainChar c2;
  for (;;) {
    // Saved before the character is read, because a star on the other side may need this character
    // again.
    F_CollStreamPos before1;
    s1->getCurrPosition(&before1);
    if ((rc = readPlain(s1, bWild, &c1)) == TK_ERR_EOF) {
      // The first text is used up. The second still matches if nothing but stars is left in it;
      // any other character makes the first text the smaller one.
      for (;;) {
        if ((rc = readPlain(s2, bWild, &c2)) == TK_ERR_EOF) {
          *piResult = 0;
          return TK_OK;
        }
        if (rc != TK_OK) {
          return rc;
        }
        if (!c2.bWild) {
          *piResult = -1;
          return TK_OK;
        }
      }
    }
    if (rc != TK_OK) {
      return rc;
    }
    if (c1.bWild) {
      // The star has been read. The first round lets it stand for nothing, and each further round
      // lets it take one more character of the second text.
      for (;;) {
        F_CollStreamPos p1;
        F_CollStreamPos p2;
        // Both places are saved in each round, because the recursive call moves both streams.
        s1->getCurrPosition(&p1);
        s2->getCurrPosition(&p2);
        // A match or an error ends the search. Any other result is dropped, since the star may
        // still match further on.
        if ((rc = plainCompare(s1, s2, bWild, piResult)) != TK_OK || *piResult == 0) {
          return rc;
        }
        s2->positionTo(&p2);
        // Skips the character the star now covers. When there is none left, every start has been
        // tried and the result is 1, whatever the last try gave.
        if ((rc = readPlain(s2, bWild, &c2)) == TK_ERR_EOF) {
          *piResult = 1;
          return TK_OK;
        }
        if (rc != TK_OK) {
          return rc;
        }
        // The left side returns to the place right behind the star, while the right side stays one
        // character further on.
        s1->positionTo(&p1);
      }
    }
    if ((rc = readPlain(s2, bWild, &c2)) == TK_ERR_EOF) {
      *piResult = 1;
      return TK_OK;
    }
    if (rc != TK_OK) {
      return rc;
    }
    if (c2.bWild) {
      // Gives back the character already read from the left, since a star may stand for nothing:
      // with "abc" against "*abc" the 'a' has to be compared again.
      s1->positionTo(&before1);
      for (;;) {
        F_CollStreamPos p1;
        F_CollStreamPos p2;
        s1->getCurrPosition(&p1);
        s2->getCurrPosition(&p2);
        if ((rc = plainCompare(s1, s2, bWild, piResult)) != TK_OK || *piResult == 0) {
          return rc;
        }
        s2->positionTo(&p2);
        s1->positionTo(&p1);
        // The mirror of the branch above: here the left text runs out, so the result is -1.
        if ((rc = readPlain(s1, bWild, &c1)) == TK_ERR_EOF) {
          *piResult = -1;
          return TK_OK;
        }
        if (rc != TK_OK) {
          return rc;
        }
      }
    }
    if (c1.ui16Col != c2.ui16Col) {
      *piResult = c1.ui16Col < c2.ui16Col ? -1 : 1;
      return TK_OK;
    }
    if (c1.ui16Sub != c2.ui16Sub) {
      *piResult = c1.ui16Sub < c2.ui16Sub ? -1 : 1;
      return TK_OK;
    }
    // Case counts last, but still within this one character. Only when it is equal too does the
    // loop go on to the next character.
    if (c1.ucCase != c2.ucCase) {
      *piResult = c1.ucCase < c2.ucCase ? -1 : 1;
      return TK_OK;
    }
  }
}

TEST_F(CollStreamTest, RememberedWildcardsGiveThePlainResults) {
  // A fixed seed makes a failing pair come back on the next run. The numbers are used directly
  // with %, because the sequence of mt19937 is set by the standard while the library's
  // distributions may differ between platforms.
  std::mt19937 rng(20261214);
  // Few different characters make stars, escapes and equal letters frequent, so that random texts
  // match often enough.
  const char szAlphabet[] = "ab*\\ ";
  const char szDoubles[] = "ab*\\ lcCh";
  const TKUINT32 ruleSets[] = {
      0, CI, MIN, TRAIL, LEAD, MIN | TRAIL | LEAD, COMPARE_NO_WHITESPACE, CI | MIN | LEAD};
  const TKUINT langs[] = {0, 5, 29};
  auto randomText = [&](bool bDoubles) {
    std::string s;
    // Lengths run from 0 to 8. The plain recursion tries the star placements one by one, so longer
    // texts would soon cost too much.
    size_t uiLen = rng() % 9;
    const char *pszFrom = bDoubles ? szDoubles : szAlphabet;
    // The 1 taken off is the terminating zero, which must not be drawn as a character.
    size_t uiCount = bDoubles ? sizeof(szDoubles) - 1 : sizeof(szAlphabet) - 1;
    for (size_t ui = 0; ui < uiLen; ui++) {
      s += pszFrom[rng() % uiCount];
    }
    return s;
  };

  TKUINT uiMatches = 0;
  for (int i = 0; i < 6000; i++) {
    bool bDoubles = (i % 3) == 0;
    std::string s1 = randomText(bDoubles);
    std::string s2 = randomText(bDoubles);
    int iSides = i % 3; // wildcards on the left, the right or both
    // 0 puts wildcards on the left, 1 on the right and 2 on both sides, so at least one side has
    // them in each round.
    bool bWild1 = iSides != 1;
    bool bWild2 = iSides != 0;
    TKUINT32 ui32Rules = ruleSets[rng() % (sizeof(ruleSets) / sizeof(ruleSets[0]))];
    TKUINT uiLang = langs[rng() % 3];

    MemoryIStream in1(s1);
    MemoryIStream in2(s2);
    F_CollIStream coll1;
    F_CollIStream coll2;
    coll1.openStream(&in1, false, uiLang, ui32Rules, bWild1);
    coll2.openStream(&in2, false, uiLang, ui32Rules, bWild2);
    TKINT iPlain = 99;
    // True fits each round, because one side is always opened with wildcards. It has to agree with
    // how the compared function treats pairs, or the two would read different characters.
    RCODE rcPlain = plainCompare(&coll1, &coll2, true, &iPlain);

    // Starts from the strings again, since the plain comparison has moved the streams above.
    Outcome o = compareUtf8(s1, bWild1, s2, bWild2, ui32Rules, uiLang);
    // The errors have to agree as well as the results, so this is checked before the result is
    // looked at.
    ASSERT_EQ(rcPlain, o.rc) << "'" << s1 << "' '" << s2 << "' rules " << ui32Rules;
    ASSERT_EQ(iPlain, o.iResult) << "'" << s1 << "' " << bWild1 << " '" << s2 << "' " << bWild2
                                 << " rules " << ui32Rules << " language " << uiLang;
    uiMatches += o.iResult == 0;
  }
  // The pairs exercise both outcomes.
  EXPECT_GT(uiMatches, 300u);
}

// The work of a comparison grows with the product of the lengths, not with
// the number of ways the stars can be placed.
struct CostCase {
  const char *name;
  std::string s1;
  bool bWild1;
  std::string s2;
  bool bWild2;
  TKINT iResult;
};

std::string repeat(const std::string &s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) {
    out += s;
  }
  return out;
}

class WildcardCostTest : public TextEnv, public ::testing::WithParamInterface<CostCase> {};

TEST_P(WildcardCostTest, ReadsStayWithinTheProductOfTheLengths) {
  // Both streams add to the same counter, so the bound applies to the sum of their reads.
  const CostCase &c = GetParam();
  TKUINT64 ui64Reads = 0;
  CountingIStream in1(c.s1, &ui64Reads);
  CountingIStream in2(c.s2, &ui64Reads);
  TKINT iResult = 99;
  ASSERT_EQ(TK_OK, f_compareUTF8Streams(&in1, c.bWild1, &in2, c.bWild2, COMPARE_CASE_INSENSITIVE, 0,
                                        &iResult));
  EXPECT_EQ(c.iResult, iResult);
  // The added 1 counts the end of the text as a position. For StarsLeft, with 41 and 40
  // characters, the bound is 16 * 42 * 41 = 27552 reads; the factor 16 leaves room for several
  // reads per pair of positions.
  TKUINT64 ui64Bound = 16 * (c.s1.size() + 1) * (c.s2.size() + 1);
  EXPECT_LE(ui64Reads, ui64Bound);
}

// In StarsLeft, StarsRight and LongComponent the 'b' is missing from the other text, so no
// placement of the stars can succeed and the search cannot end early. The last case and
// StarsBothSides do match and show that the saving does not lose a match.
INSTANTIATE_TEST_SUITE_P(
    Cases, WildcardCostTest,
    ::testing::Values(
        CostCase{"StarsLeft", repeat("*a", 20) + "b", true, std::string(40, 'a'), false, 1},
        CostCase{"StarsRight", std::string(40, 'a'), false, repeat("*a", 20) + "b", true, -1},
        CostCase{"StarsBothSides", repeat("*a", 20) + "b", true, repeat("a*", 20), true, 0},
        CostCase{"LongComponent", std::string(127, '*') + std::string(128, 'a') + "b", true,
                 std::string(255, 'a'), false, 1},
        CostCase{"LongComponentAlternating", repeat("*a", 127) + "*", true,
                 std::string(254, 'a') + "b", false, 0}),
    [](const ::testing::TestParamInfo<CostCase> &info) { return info.param.name; });

} // namespace
