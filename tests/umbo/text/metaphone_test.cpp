// Phonetic codes: word assembly, the Double Metaphone rules with this
// system's deviations, the code numbers and the step helper.
#include <gtest/gtest.h>

#include <string>

#include "support/memory_stream.h"
#include "support/text_env.h"
#include "umbo/umbo.h"

namespace {

using umbo_test::MemoryIStream;

struct Coded {
  RCODE rc;
  TKUINT uiPrimary;
  TKUINT uiAlternate;
};

// Codes the next word of the stream; the codes start as a marker so that a
// call that leaves them alone shows.
Coded nextCodes(IF_IStream *pStream) {
  Coded c = {TK_OK, 0xFFFF, 0xFFFF};
  c.rc = f_getNextMetaphone(pStream, &c.uiPrimary, &c.uiAlternate);
  return c;
}

Coded codeText(const std::string &text) {
  MemoryIStream *pStream = f_new MemoryIStream(text);
  Coded c = nextCodes(pStream);
  pStream->Release();
  return c;
}

struct WordCase {
  const char *pszWord;
  const char *pszPrimary;
  const char *pszAlternate;
};

void PrintTo(const WordCase &c, std::ostream *os) {
  *os << c.pszWord;
}

// The coder's tests all need the started toolkit for its white-space test.
class MetaphoneTest : public TextEnv {};

class MetaphoneWordTest : public TextEnv, public ::testing::WithParamInterface<WordCase> {};

TEST_P(MetaphoneWordTest, Codes) {
  const WordCase &w = GetParam();
  Coded c = codeText(w.pszWord);
  ASSERT_EQ(TK_OK, c.rc);
  EXPECT_EQ(f_metaStrToNum(w.pszPrimary), c.uiPrimary) << "primary " << w.pszPrimary;
  EXPECT_EQ(f_metaStrToNum(w.pszAlternate), c.uiAlternate) << "alternate " << w.pszAlternate;
}

// Each row worked by hand through the published rules.
INSTANTIATE_TEST_SUITE_P(
    MetaphoneTest, MetaphoneWordTest,
    ::testing::Values(WordCase{"Smith", "SM0", "XMT"},       // initial s before m; "th"
                      WordCase{"Schmidt", "XMT", "SMT"},     // Schlesinger's rule; "dt"
                      WordCase{"Thomas", "TMS", "TMS"},      // "thomas" keeps t
                      WordCase{"Thumb", "0M", "TM"},         // silent b after m
                      WordCase{"Michael", "MKL", "MXL"},     // "chae"
                      WordCase{"Caesar", "SSR", "SSR"},      // initial "caesar"
                      WordCase{"Czerny", "SRN", "XRN"},      // "cz"
                      WordCase{"Knight", "NT", "NT"},        // silent k; "gh" after i
                      WordCase{"Gough", "KF", "KF"},         // "gh" as f
                      WordCase{"Edge", "AJ", "AJ"},          // initial vowel; "dge"
                      WordCase{"Xavier", "SF", "SFR"},       // initial x; French "-ier"
                      WordCase{"Arnow", "ARN", "ARNF"},      // final w after a vowel
                      WordCase{"Wasserman", "ASRM", "FSRM"}, // initial w before a vowel
                      WordCase{"Filipowicz", "FLPT", "FLPF"},
                      WordCase{"Jose", "HS", "HS"}, // Spanish j
                      WordCase{"Zhao", "J", "J"},
                      // Rules that test Slavo-Germanic words, marked only by a capital.
                      WordCase{"Wagner", "AKNR", "FKNR"}, WordCase{"Kuzma", "KSM", "KTSM"},
                      // The deviations of this coder from the published text.
                      WordCase{"Garçon", "KRSN", "KRSN"}, // c cedilla codes S
                      WordCase{"GARÇON", "KRSN", "KRSN"}, // ... lower-cased first
                      WordCase{"Señor", "SNR", "SNR"},    // n tilde codes N
                      WordCase{"Raj", "RJ", "R"},         // final j: nothing for the alternate
                      WordCase{"Cabrillo", "KPRL",
                               "KPR"}, // Spanish "ll": nothing for the alternate
                      WordCase{"Gallegos", "KLKS", "KKS"},   // ... and the alternate goes on
                      WordCase{"Sandix", "SNTK", "SNTK"},    // "ks" cut at the fourth character
                      WordCase{"Alexander", "ALKS", "ALKS"}, // the walk stops when both are full
                      WordCase{"Alexis", "ALKS", "ALKS"}));

TEST_F(MetaphoneTest, SmithNumbers) {
  Coded c = codeText("Smith");
  ASSERT_EQ(TK_OK, c.rc);
  EXPECT_EQ(0xB700u, c.uiPrimary);
  EXPECT_EQ(0xD7C0u, c.uiAlternate);

  // The alternate code is optional.
  MemoryIStream *pStream = f_new MemoryIStream("Smith");
  TKUINT uiPrimary = 0;
  ASSERT_EQ(TK_OK, f_getNextMetaphone(pStream, &uiPrimary, nullptr));
  EXPECT_EQ(0xB700u, uiPrimary);
  pStream->Release();
}

TEST_F(MetaphoneTest, JoinsPrefixWithNextWord) {
  const std::string text = "  van Gogh next";
  MemoryIStream *pStream = f_new MemoryIStream(text);
  Coded c = nextCodes(pStream);
  ASSERT_EQ(TK_OK, c.rc);
  // "van gogh" as one word: F N, the blank skipped, then K K.
  EXPECT_EQ(0x2855u, c.uiPrimary);
  EXPECT_EQ(0x2855u, c.uiAlternate);
  // Consumed up to and including the blank after "Gogh".
  EXPECT_EQ(text.find("next"), pStream->getCurrPosition());
  c = nextCodes(pStream);
  ASSERT_EQ(TK_OK, c.rc);
  EXPECT_EQ(f_metaStrToNum("NKST"), c.uiPrimary);
  c = nextCodes(pStream);
  EXPECT_EQ(TK_ERR_EOF, c.rc);
  EXPECT_EQ(0u, c.uiPrimary);
  EXPECT_EQ(0u, c.uiAlternate);
  pStream->Release();
}

TEST_F(MetaphoneTest, PrefixBeforeMoreWhiteSpaceStandsAlone) {
  const std::string text = "van  gogh";
  MemoryIStream *pStream = f_new MemoryIStream(text);
  Coded c = nextCodes(pStream);
  ASSERT_EQ(TK_OK, c.rc);
  EXPECT_EQ(f_metaStrToNum("FN"), c.uiPrimary);
  // Both blanks were consumed.
  EXPECT_EQ(5u, pStream->getCurrPosition());
  c = nextCodes(pStream);
  ASSERT_EQ(TK_OK, c.rc);
  EXPECT_EQ(f_metaStrToNum("KK"), c.uiPrimary);
  pStream->Release();

  // Every joining prefix, and a word that only looks like one.
  EXPECT_EQ(f_metaStrToNum("SNHS"), codeText("san jose").uiPrimary); // "san " makes j an h
  // "mac g": the g after the blank is passed over with the c.
  EXPECT_EQ(f_metaStrToNum("MKRK"), codeText("mac gregor").uiPrimary);
  EXPECT_EQ(f_metaStrToNum("FNKK"), codeText("von gogh").uiPrimary);
  EXPECT_EQ(f_metaStrToNum("FNS"), codeText("vans gogh").uiPrimary);
  // The prefix at the end of the stream, or before white space at its end.
  EXPECT_EQ(f_metaStrToNum("FN"), codeText("van").uiPrimary);
  EXPECT_EQ(f_metaStrToNum("FN"), codeText("van ").uiPrimary);
}

TEST_F(MetaphoneTest, KeepsTwentySevenCharacters) {
  // 27 vowels code as "A"; the letters after them would add P K T.
  const std::string word = std::string(27, 'a') + "bcd";
  MemoryIStream *pStream = f_new MemoryIStream(word + " next");
  Coded c = nextCodes(pStream);
  ASSERT_EQ(TK_OK, c.rc);
  EXPECT_EQ(0x1000u, c.uiPrimary);
  EXPECT_EQ(0x1000u, c.uiAlternate);
  // The dropped letters were read: the next word follows.
  c = nextCodes(pStream);
  ASSERT_EQ(TK_OK, c.rc);
  EXPECT_EQ(f_metaStrToNum("NKST"), c.uiPrimary);
  pStream->Release();
  EXPECT_EQ(f_metaStrToNum("APKT"), codeText(std::string(24, 'a') + "bcd").uiPrimary);

  // The cap counts a joined prefix and its blank: 23 characters fit behind
  // "van ", so the final s is dropped.
  EXPECT_EQ(f_metaStrToNum("FN"), codeText("van " + std::string(23, 'a') + "s").uiPrimary);
  EXPECT_EQ(f_metaStrToNum("FNS"), codeText("van " + std::string(22, 'a') + "s").uiPrimary);
}

TEST_F(MetaphoneTest, EndAndErrors) {
  // A 0 byte ends the text as the end of the stream does.
  for (const std::string &text :
       {std::string(), std::string(" \t\r\n "), std::string("\0abc", 4)}) {
    Coded c = codeText(text);
    EXPECT_EQ(TK_ERR_EOF, c.rc);
    EXPECT_EQ(0u, c.uiPrimary);
    EXPECT_EQ(0u, c.uiAlternate);
  }
  // A bad sequence inside a word and before any word.
  for (const std::string &text : {std::string("Sm\xC3(th"), std::string("  \xFF"
                                                                        "ab")}) {
    Coded c = codeText(text);
    EXPECT_EQ(TK_ERR_BAD_UTF8, c.rc);
    EXPECT_EQ(0u, c.uiPrimary);
    EXPECT_EQ(0u, c.uiAlternate);
  }
  // A stream failure is passed up.
  MemoryIStream *pStream = f_new MemoryIStream("Smith");
  pStream->failAt(2, TK_ERR_READ_FAILED);
  Coded c = nextCodes(pStream);
  EXPECT_EQ(TK_ERR_READ_FAILED, c.rc);
  EXPECT_EQ(0u, c.uiPrimary);
  EXPECT_EQ(0u, c.uiAlternate);
  pStream->Release();
}

TEST_F(MetaphoneTest, SkipsCharactersOutsideTheRules) {
  // Digits and punctuation code nothing; a word of them codes as 0.
  Coded c = codeText("1234-!");
  ASSERT_EQ(TK_OK, c.rc);
  EXPECT_EQ(0u, c.uiPrimary);
  EXPECT_EQ(0u, c.uiAlternate);
  EXPECT_EQ(f_metaStrToNum("SM0"), codeText("S-m1ith").uiPrimary);
}

TEST_F(MetaphoneTest, CodeNumbers) {
  const struct {
    const char *pszCode;
    TKUINT uiNum;
  } cases[] = {
      {"SM0", 0xB700},   {"SM", 0xB700},   {"XMT", 0xD7C0},  {"AFHJ", 0x1234},
      {"KLMN", 0x5678},  {"PRST", 0x9ABC}, {"X", 0xD000},    {"", 0},
      {"ABCDE", 0x1000}, {"0000", 0},      {"TSKX", 0xCB5D}, {"J", 0x4000},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.uiNum, f_metaStrToNum(c.pszCode)) << c.pszCode;
  }
  EXPECT_EQ(0u, f_metaStrToNum(nullptr));
}

TEST_F(MetaphoneTest, AddStepsFillUpToFourCharacters) {
  char szPrimary[5] = "";
  char szAlternate[5] = "";
  TKUINT uiPrimary = 0;
  TKUINT uiAlternate = 0;

  EXPECT_FALSE(f_addMetaphone("S", "X", szPrimary, &uiPrimary, szAlternate, &uiAlternate));
  EXPECT_FALSE(f_addMetaphone("N", nullptr, szPrimary, &uiPrimary, szAlternate, &uiAlternate));
  // A blank alternate adds nothing; an empty primary adds nothing.
  EXPECT_FALSE(f_addMetaphone("J", " ", szPrimary, &uiPrimary, szAlternate, &uiAlternate));
  EXPECT_FALSE(f_addMetaphone("", "R", szPrimary, &uiPrimary, szAlternate, &uiAlternate));
  EXPECT_STREQ("SNJ", szPrimary);
  EXPECT_STREQ("XNR", szAlternate);
  EXPECT_EQ(3u, uiPrimary);
  EXPECT_EQ(3u, uiAlternate);
  // A two-character step is cut at the fourth character of each code.
  EXPECT_TRUE(f_addMetaphone("KS", nullptr, szPrimary, &uiPrimary, szAlternate, &uiAlternate));
  EXPECT_STREQ("SNJK", szPrimary);
  EXPECT_STREQ("XNRK", szAlternate);
  EXPECT_TRUE(f_addMetaphone("T", "T", szPrimary, &uiPrimary, szAlternate, &uiAlternate));
  EXPECT_STREQ("SNJK", szPrimary);
  EXPECT_EQ(4u, uiPrimary);

  // Without an alternate buffer only the primary code decides.
  char szOnly[5] = "";
  TKUINT uiOnly = 0;
  EXPECT_FALSE(f_addMetaphone("KS", "X", szOnly, &uiOnly, nullptr, nullptr));
  EXPECT_TRUE(f_addMetaphone("TK", nullptr, szOnly, &uiOnly, nullptr, nullptr));
  EXPECT_STREQ("KSTK", szOnly);
}

} // namespace
