// Each-word and substring parsing: characters under the blank rules, the
// words and suffixes of values, and pieces that do not fit.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ambrox/query/wordparse.h"
#include "support/storage_env.h"

namespace {

// Drives the character, word and substring parsers over in-memory text and compares their output
// with literal lists. The helpers characters(), words() and substrings() each open one stream and
// call their parser until it signals the end with a zero character or a zero length. One rules
// variable is passed by pointer through all calls on a stream, so whatever a parser changes in it
// carries over to the next call. The remaining tests call the parsers directly to look at that
// state and at error codes.
class KeyWordParse : public storage_test::ToolkitTest {};

// A stream over the text (without its NUL), released with this object.
class TextStream {
public:
  // The stream reads from m_text, this object's own copy, so a temporary passed as the argument
  // may die straight after construction.
  explicit TextStream(const std::string &text) : m_text(text) {
    EXPECT_EQ(TK_OK,
              AmbOpenBufferIStream(m_text.data(), static_cast<TKUINT>(m_text.size()), &m_pStream));
  }
  ~TextStream() {
    // The destructor body runs before the members are destroyed, so the stream is released while
    // the buffer it reads still exists.
    if (m_pStream) {
      m_pStream->Release();
    }
  }
  IF_PosIStream *get() { return m_pStream; }

private:
  std::string m_text;
  IF_PosIStream *m_pStream = nullptr;
};

std::string toUTF8(TKUINT16 uzChar) {
  TKBYTE buf[4];
  // Goes in as the buffer's capacity and comes back as the bytes written. A 16-bit character needs
  // at most three bytes in UTF-8, so four are enough.
  TKUINT uiLen = sizeof(buf);
  EXPECT_EQ(TK_OK, f_uni2UTF8(uzChar, buf, &uiLen));
  return std::string(reinterpret_cast<char *>(buf), uiLen);
}

// Every character ambGetCharacter gives, up to its 0.
std::string characters(const std::string &text, TKUINT uiRules) {
  TextStream stream(text);
  std::string out;
  // The bound keeps a parser that never reports the end from hanging the test; the texts used here
  // are far shorter.
  for (int i = 0; i < 1000; i++) {
    TKUINT16 uzChar = 0;
    TKUINT16 ui16YC = 0;
    EXPECT_EQ(TK_OK, ambGetCharacter(stream.get(), &uiRules, &ui16YC, &uzChar));
    if (!uzChar) {
      break;
    }
    out += toUTF8(uzChar);
  }
  return out;
}

std::vector<std::string> words(const std::string &text, TKUINT uiRules, TKUINT uiLimit = 0) {
  TextStream stream(text);
  std::vector<std::string> out;
  for (int i = 0; i < 1000; i++) {
    TKBYTE buf[64];
    TKUINT uiLen = sizeof(buf);
    EXPECT_EQ(TK_OK, KYEachWordParse(stream.get(), &uiRules, uiLimit, buf, &uiLen));
    if (!uiLen) {
      break;
    }
    EXPECT_EQ(0, buf[uiLen - 1]);
    // The reported length includes the terminating NUL: "hello" comes back as 6 and the string is
    // built from 5 bytes. That is why a length of 0 can mean the end.
    out.emplace_back(reinterpret_cast<char *>(buf), uiLen - 1);
  }
  return out;
}

std::vector<std::string> substrings(const std::string &text, TKUINT uiRules, TKUINT uiLimit = 0,
                                    std::vector<TKUINT> *pCounts = nullptr) {
  TextStream stream(text);
  std::vector<std::string> out;
  for (int i = 0; i < 1000; i++) {
    TKBYTE buf[128];
    TKUINT uiLen = sizeof(buf);
    TKUINT uiChars = 0;
    EXPECT_EQ(TK_OK, KYSubstringParse(stream.get(), &uiRules, uiLimit, buf, &uiLen, &uiChars));
    if (!uiLen) {
      EXPECT_EQ(0u, uiChars);
      break;
    }
    out.emplace_back(reinterpret_cast<char *>(buf), uiLen - 1);
    if (pCounts) {
      pCounts->push_back(uiChars);
    }
  }
  return out;
}

constexpr TKUINT MIN = COMPARE_COMPRESS_WHITESPACE;
constexpr TKUINT LEAD = COMPARE_IGNORE_LEADING_SPACE;
constexpr TKUINT TRAIL = COMPARE_IGNORE_TRAILING_SPACE;

TEST_F(KeyWordParse, CharactersUnderBlankRules) {
  struct Case {
    const char *pszText;
    TKUINT uiRules;
    const char *pszExpected;
  };
  // TRAIL must tell a run of blanks at the end from one inside the text, hence "a  b" keeps both
  // blanks. MIN alone still leaves one blank at the end of "ab  ". In "a_b-c" the underscore turns
  // into a blank while the dash vanishes.
  const Case cases[] = {
      {"ab   cd", MIN, "ab cd"},
      {"ab   cd", 0, "ab   cd"},
      {"  ab  cd", LEAD, "ab  cd"},
      {"  ab  cd  ", LEAD | TRAIL, "ab  cd"},
      {"ab  ", TRAIL, "ab"},
      {"a  b", TRAIL, "a  b"},
      {"ab  ", MIN, "ab "},
      {"ab  ", MIN | TRAIL, "ab"},
      {"  a   b  ", MIN | LEAD | TRAIL, "a b"},
      {"a_b-c", COMPARE_NO_UNDERSCORES | COMPARE_NO_DASHES, "a bc"},
      {"a b c", COMPARE_NO_WHITESPACE, "abc"},
      {"", MIN, ""},
      {"   ", LEAD, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string("'") + c.pszText + "' rules " + std::to_string(c.uiRules));
    EXPECT_EQ(c.pszExpected, characters(c.pszText, c.uiRules));
  }
}

TEST_F(KeyWordParse, LeadingRuleIsClearedAtFirstCharacter) {
  TextStream stream("  x ");
  TKUINT uiRules = LEAD;
  TKUINT16 uzChar = 0;
  TKUINT16 ui16YC = 0;
  ASSERT_EQ(TK_OK, ambGetCharacter(stream.get(), &uiRules, &ui16YC, &uzChar));
  EXPECT_EQ('x', uzChar);
  EXPECT_EQ('x', ui16YC);
  // With the flag gone, the blank after x counts as text; had it stayed set, the next call would
  // skip that blank too. The second call also shows that the previous-character pointer may be
  // null.
  EXPECT_EQ(0u, uiRules & LEAD);
  ASSERT_EQ(TK_OK, ambGetCharacter(stream.get(), &uiRules, nullptr, &uzChar));
  EXPECT_EQ(' ', uzChar);
}

TEST_F(KeyWordParse, Words) {
  using V = std::vector<std::string>;
  struct Case {
    const char *pszText;
    TKUINT uiRules;
    TKUINT uiLimit;
    V expected;
  };
  // Digits belong to words, while apostrophe, dot, dash and at sign separate them. Text made only
  // of separators gives no words, just as empty text does. Cases with a limit of 0 expect uncut
  // words.
  const Case cases[] = {
      {"hello world", MIN, 0, V{"hello", "world"}},
      {"a.b", 0, 0, V{"a", "b"}},
      {"don't", 0, 0, V{"don", "t"}},
      {"  ,;. !", 0, 0, V{}},
      {"", 0, 0, V{}},
      {"x1 y2-z3", 0, 0, V{"x1", "y2", "z3"}},
      {"mail@host.example", 0, 0, V{"mail", "host", "example"}},
      {"caf\xc3\xa9 na\xc3\xafve", 0, 0, V{"caf\xc3\xa9", "na\xc3\xafve"}},
      // The limit counts a word's first character: 1 cuts every word there.
      {"abc", 0, 1, V{"a", "b", "c"}},
      {"abc de", 0, 2, V{"abc", "de"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pszText);
    EXPECT_EQ(c.expected, words(c.pszText, c.uiRules, c.uiLimit));
  }
}

TEST_F(KeyWordParse, Substrings) {
  std::vector<TKUINT> counts;
  // Each piece starts one character after the one before and runs to the end of the value, so
  // three characters give three pieces.
  EXPECT_EQ((std::vector<std::string>{"abc", "bc", "c"}), substrings("abc", 0, 0, &counts));
  EXPECT_EQ((std::vector<TKUINT>{3, 2, 1}), counts);
  // The limit bounds every piece at limit + 1 characters.
  EXPECT_EQ((std::vector<std::string>{"abc", "bcd", "cde", "de", "e"}), substrings("abcde", 0, 2));
  // Blanks under the rules.
  EXPECT_EQ((std::vector<std::string>{"a b", " b", "b"}), substrings("a   b", MIN));
  EXPECT_EQ((std::vector<std::string>{}), substrings("", 0));
  // Multi-byte characters count once.
  counts.clear();
  // The value has three bytes but two characters: the second piece starts at x, not at the
  // continuation byte. The counts were emptied first because substrings() appends to them.
  EXPECT_EQ((std::vector<std::string>{"\xc3\xa9x", "x"}), substrings("\xc3\xa9x", 0, 0, &counts));
  EXPECT_EQ((std::vector<TKUINT>{2, 1}), counts);
}

TEST_F(KeyWordParse, PieceThatDoesNotFit) {
  const std::string longWord(40, 'w');
  {
    TextStream stream(longWord);
    TKUINT uiRules = 0;
    TKBYTE buf[16];
    TKUINT uiLen = sizeof(buf);
    EXPECT_EQ(TK_ERR_BUFFER_OVERFLOW, KYEachWordParse(stream.get(), &uiRules, 0, buf, &uiLen));
  }
  {
    // A word of exactly the buffer less its terminator fits.
    TextStream stream(std::string(15, 'w'));
    TKUINT uiRules = 0;
    TKBYTE buf[16];
    TKUINT uiLen = sizeof(buf);
    EXPECT_EQ(TK_OK, KYEachWordParse(stream.get(), &uiRules, 0, buf, &uiLen));
    EXPECT_EQ(16u, uiLen);
  }
  {
    TextStream stream(longWord);
    TKUINT uiRules = 0;
    // The first piece is the whole 40-character value, so the very first call already overflows.
    TKBYTE buf[8];
    TKUINT uiLen = sizeof(buf);
    TKUINT uiChars = 0;
    EXPECT_EQ(TK_ERR_BUFFER_OVERFLOW,
              KYSubstringParse(stream.get(), &uiRules, 0, buf, &uiLen, &uiChars));
  }
}

TEST_F(KeyWordParse, BadUTF8IsReported) {
  // The literal is split because a hex escape takes in every hex digit that follows, and A is one.
  // The byte FF cannot occur in UTF-8, and the error is returned in place of the word "ab" read
  // before it.
  TextStream stream("ab\xff"
                    "A");
  TKUINT uiRules = 0;
  TKBYTE buf[16];
  TKUINT uiLen = sizeof(buf);
  EXPECT_EQ(TK_ERR_BAD_UTF8, KYEachWordParse(stream.get(), &uiRules, 0, buf, &uiLen));
}

} // namespace
