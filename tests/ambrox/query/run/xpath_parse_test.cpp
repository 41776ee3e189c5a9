// Query text: the tokenizer over memory streams, and the build calls that
// texts turn into, over a database whose dictionary defines the names.
#include <gtest/gtest.h>

#include <cstdio>

#include "ambrox/db/db.h"
#include "ambrox/query/xpath.h"
#include "xpath_support.h"

using namespace xpath_test;

namespace {

// One database for the suites of this file.
class XPathDb : public ::testing::Test {
protected:
  // gtest runs this once for each suite that inherits it, so XPathTokenize and XPathParse each get
  // a database in turn, both through the same static s_pDb. The tests of one suite share it, and
  // the names defineNames puts into its dictionary are what the parser tests resolve their texts
  // against.
  static void SetUpTestSuite() {
    s_pDb = new def_test::DefDb;
    ASSERT_EQ(TK_OK, s_pDb->create());
    ASSERT_EQ(TK_OK, defineNames(s_pDb->db()));
  }
  // Runs after the last test of a suite. The pointer goes back to null so that it does not name a
  // deleted database until the next suite's set-up replaces it.
  static void TearDownTestSuite() {
    delete s_pDb;
    s_pDb = nullptr;
  }
  // Dereferences s_pDb, so it may be called only after the suite's set-up and before its
  // tear-down.
  static F_Db *db() { return s_pDb->db(); }
  static def_test::DefDb *s_pDb;
};
def_test::DefDb *XPathDb::s_pDb = nullptr;

// ---------------------------------------------------------------------------
// Tokenizer
// ---------------------------------------------------------------------------

std::string tokenText(const F_XPathToken &tok) {
  // The text starts with the token's type as a decimal number, and what follows depends on the
  // kind of token. The name p:x gives "34:p:x": type 34, prefix p, local part x. The expected
  // strings hold these numbers literally, so renumbering the XPTOK_ values breaks the rows that
  // use them.
  std::string s = std::to_string(tok.m_uiType);
  char sz[32];
  switch (tok.m_uiType) {
  case XPTOK_NAME:
  case XPTOK_VARIABLE:
    s += ":";
    // A name without a prefix has a null pointer here and is printed with one colon, as in "34:a".
    if (tok.m_puzPrefix) {
      s += toUTF8(tok.m_puzPrefix) + ":";
    }
    s += toUTF8(tok.m_puzLocal);
    break;
  case XPTOK_PREFIX_WILD:
    s += ":" + toUTF8(tok.m_puzPrefix);
    break;
  case XPTOK_LITERAL:
    // Quotes inside the literal are not escaped, so "a'b" in double quotes prints as 54'a'b'. The
    // outermost quotes are the ones added here.
    s += "'" + toUTF8(tok.m_puzLocal) + "'";
    break;
  case XPTOK_NUMBER:
    s += "=" + std::to_string(tok.m_ui64Num);
    break;
  case XPTOK_BINARY:
    s += "#";
    // Each byte becomes two upper-case digits. The text binary('0A 1b c') holds five digits, and
    // the row expects the three bytes 0A 1B C0: a last digit without a partner is the high half of
    // its byte.
    for (TKUINT i = 0; i < tok.m_uiBinaryLen; i++) {
      snprintf(sz, sizeof(sz), "%02X", tok.m_pucBuf[i]);
      s += sz;
    }
    break;
  default:
    // Axis tokens also carry the axis number, which differs from the token type: child is 42@1 and
    // ancestor is 39@3. The range takes in the attribute sign as well, which prints as 52@9, while
    // the written-out attribute axis is 41@9.
    if (tok.m_uiType >= XPTOK_AXIS_FIRST && tok.m_uiType <= XPTOK_META_AXIS) {
      s += "@" + std::to_string(tok.m_ui64Num);
    }
    break;
  }
  // The rules are bits, printed in hex and only when there are some. {ci,caseinsensitive, cs}
  // gives {3}: ci and its long form both set 1, cs sets 2, and naming a rule twice changes
  // nothing.
  if (tok.m_uiCompareRules) {
    snprintf(sz, sizeof(sz), "{%x}", static_cast<unsigned>(tok.m_uiCompareRules));
    s += sz;
  }
  return s;
}

// Every token of the text up to the end token or the first failure
// ("!status").
std::string tokenize(const std::string &text) {
  IF_PosIStream *pStream = nullptr;
  if (AmbOpenBufferIStream(text.data(), static_cast<TKUINT>(text.size()), &pStream) != TK_OK) {
    return "no stream";
  }
  F_XPathTokenizer tokenizer;
  tokenizer.setup(pStream);
  // The tokenizer goes on reading after this release, so the test relies on setup having taken a
  // reference of its own.
  pStream->Release();
  F_XPathToken tok;
  std::string out;
  // The limit stops a tokenizer that never comes to the end token. A text with more tokens than
  // this would be cut off without a mark; the longest one here, the list of function names, needs
  // 27 * 3 + 1 = 82.
  for (int i = 0; i < 200; i++) {
    RCODE rc = tokenizer.getNextToken(&tok);
    if (rc != TK_OK) {
      // Tokens read before the failure stay in the result. "34:a !C045" means that the name was
      // read and the token after it failed, while "!C045" alone means that the very first token
      // failed.
      return out + (out.empty() ? "!" : " !") + hexStatus(rc);
    }
    out += (out.empty() ? "" : " ") + tokenText(tok);
    // The check comes after the token was added, so a text read to its end closes with 88. An
    // empty text gives just "88".
    if (tok.m_uiType == XPTOK_END) {
      break;
    }
  }
  return out;
}

class XPathTokenize : public XPathDb {};

TEST_F(XPathTokenize, TextsGiveTokens) {
  // The text is a std::string and not a character pointer because one row holds a NUL, with its
  // length of 3 given, and another is put together at run time. In the expected column the same
  // "*" shows up under two numbers: "* * *" gives 32 14 32, an operand, the operator, and an
  // operand again.
  static const struct {
    std::string text;
    const char *pszTokens;
  } kRows[] = {
      // "*" and names: operand or operator by the token before.
      {"a*b", "34:a 14 34:b 88"},
      {"/a/*", "25 34:a 25 32 88"},
      {"* * *", "32 14 32 88"},
      {"a and b", "34:a 1 34:b 88"},
      {"and and and", "34:and 1 34:and 88"},
      {"a && b || c", "34:a 1 34:b 2 34:c 88"},
      {"a or b div c mod d", "34:a 2 34:b 15 34:c 16 34:d 88"},
      {"a b", "34:a !C045"},
      {"(a)*(b)", "20 34:a 21 14 20 34:b 21 88"},
      {"a[1]*2", "34:a 23 55=1 24 14 55=2 88"},
      {"@*", "52@9 32 88"},
      {"child::*", "42@1 31 32 88"},
      // The operand rule covers every operator, "{" and "}".
      {"!a", "3 34:a 88"},
      {"a[!b]", "34:a 23 3 34:b 24 88"},
      {"!*", "3 32 88"},
      {"a bitand b", "34:a 11 34:b 88"},
      {"a & b", "34:a 11 34:b 88"},
      {"a bitor b bitxor c", "34:a 12 34:b 13 34:c 88"},
      {"a bitor * bitxor *", "34:a 12 32 13 32 88"},
      {"a ~= b", "34:a 6 34:b 88"},
      {"a ~= *", "34:a 6 32 88"},
      {"a~b", "34:a !C045"},
      {"{xmlns:p=\"urn:p\"}*", "57 34:xmlns:p 4 54'urn:p' 58 32 88"},
      {"{xmlns:p=\"urn:p\"}and", "57 34:xmlns:p 4 54'urn:p' 58 34:and 88"},
      // Operators and punctuation.
      {"a = b != c < d <= e > f >= g == h",
       "34:a 4 34:b 5 34:c 7 34:d 8 34:e 9 34:f 10 34:g 4 34:h 88"},
      {"a div b mod c * d + e - f", "34:a 15 34:b 16 34:c 14 34:d 17 34:e 18 34:f 88"},
      {"a - -1", "34:a 18 18 55=1 88"},
      {"a-b", "34:a-b 88"},
      {"(a)[1]", "20 34:a 21 23 55=1 24 88"},
      {"a|b , c", "34:a 27 34:b 30 34:c 88"},
      {"a//b/./..", "34:a 26 34:b 25 28 25 29 88"},
      {".5", "28 55=5 88"},
      {"{ } , ::", "57 58 30 31 88"},
      {"$v", "56:v 88"},
      {"$1", "!C045"},
      // Axes, in table order, and the attribute sign.
      {"ancestor::a ancestor-or-self::a attribute::a child::a descendant::a "
       "descendant-or-self::a following::a following-sibling::a namespace::a parent::a "
       "preceding::a preceding-sibling::a self::a meta::a",
       "39@3 31 34:a 40@13 31 34:a 41@9 31 34:a 42@1 31 34:a 43@4 31 34:a 44@12 31 34:a "
       "45@7 31 34:a 46@5 31 34:a 47@10 31 34:a 48@2 31 34:a 49@8 31 34:a 50@6 31 34:a "
       "51@11 31 34:a 53@14 31 34:a 88"},
      {"@x @ *", "52@9 34:x 52@9 32 88"},
      {"child :: a", "34:child 31 34:a 88"},
      {"nochild::a", "!C045"},
      // Names with prefixes, prefix wildcards.
      {"p:* p:x", "33:p 34:p:x 88"},
      {"p:x:*", "34:p:x !C045"},
      {"a:b:c", "!C045"},
      {"a: b", "34:a !C045"},
      {"p:text()", "34:p:text 20 21 88"},
      {"_x", "34:_x 88"},
      {"\xC3\xA9 = '\xE2\x82\xAC'", "34:\xC3\xA9 4 54'\xE2\x82\xAC' 88"},
      // Node types and keywords; keywords only directly before "(" or "::".
      {"comment() text( ) processing-instruction(x) node()", "35 36 37 20 34:x 21 38 88"},
      {"text(x)", "!C045"},
      {"text", "34:text 88"},
      {"true x", "34:true !C045"},
      {"true (", "34:true 20 88"},
      {"true() false() unknown()", "77 20 21 78 20 21 79 20 21 88"},
      {"foo(", "!C045"},
      {"funcCB(a)", "87 20 34:a 21 88"},
      // Literals: either quote, no escapes.
      {"'it''s'", "54'it' 54's' 88"},
      {"\"a'b\"", "54'a'b' 88"},
      {"''", "54'' 88"},
      {"'abc", "!D196"},
      {"\"", "!D196"},
      // Numbers.
      {"0 18446744073709551615 12]", "55=0 55=18446744073709551615 55=12 24 88"},
      {"18446744073709551616", "!C020"},
      {"99999999999999999999", "!C020"},
      {"1a", "55=1 !C045"},
      // Binary literals.
      {"binary('0A 1b c')", "86#0A1BC0 88"},
      {"binary( \" f F \" ) ", "86#FF 88"},
      {"binary('')", "86# 88"},
      {"binary('0g')", "!C045"},
      {"binary('0A", "!D196"},
      {"binary(", "!D196"},
      {"binary('0A'", "!C045"},
      {"binary(0A)", "!C045"},
      // Compare rules, after comparison tokens only.
      {"a = {ci}'x'", "34:a 4{1} 54'x' 88"},
      {"@x=={ci,caseinsensitive, cs}'x'", "52@9 34:x 4{3} 54'x' 88"},
      {"a != {wstosp,ignls,ignts,nu,nd,ns} b", "34:a 5{fc} 34:b 88"},
      {"a < {compressspace,nospace,nounderscores,nodashes,whitespaceasspace,"
       "ignoreleadingspace,ignoretrailingspace} b",
       "34:a 7{fe} 34:b 88"},
      {"a<={ci}b>{cs}c>={ns}d", "34:a 8{1} 34:b 9{2} 34:c 10{4} 34:d 88"},
      {"a ~= {ci}", "34:a 6 57 34:ci 58 88"},
      {"a = {ci }'x'", "34:a !C045"},
      {"a = {}", "34:a !C045"},
      {"a = {xx}", "34:a !C045"},
      {"a = {ci", "34:a !C045"},
      {"a = {" + std::string(70, 'c') + "}", "34:a !C045"},
      {"#", "!C045"},
      // A NUL ends the text.
      {std::string("a\0b", 3), "34:a 88"},
      {"", "88"},
      {" \t\r\n", "88"},
  };
  for (const auto &row : kRows) {
    EXPECT_EQ(row.pszTokens, tokenize(row.text)) << "text: " << row.text;
  }
}

// The token types of the functions are consecutive, in the order of this list, so a name's place
// decides its number. "true" stands at index 18 and is 77 in the table above, which makes "last"
// 59 and "round", at index 26, 85. Moving a name here or in the enumeration shifts the numbers and
// fails the test.
TEST_F(XPathTokenize, FunctionNamesInTableOrder) {
  static const char *const kNames[] = {"last",
                                       "position",
                                       "count",
                                       "id",
                                       "local-name",
                                       "namespace-uri",
                                       "name",
                                       "string",
                                       "concat",
                                       "starts-with",
                                       "contains",
                                       "substring-before",
                                       "substring-after",
                                       "substring",
                                       "string-length",
                                       "normalize-space",
                                       "translate",
                                       "not",
                                       "true",
                                       "false",
                                       "unknown",
                                       "lang",
                                       "number",
                                       "sum",
                                       "floor",
                                       "ceiling",
                                       "round"};
  std::string text;
  std::string expected;
  TKUINT uiType = XPTOK_FUNC_FIRST;
  for (const char *pszName : kNames) {
    // The parentheses are needed: without them the word would be read as a plain name. They add
    // the tokens 20 and 21 after each function.
    text += std::string(pszName) + "()";
    expected += std::to_string(uiType++) + " 20 21 ";
  }
  // After the loop uiType is one past the last name's type. This fails when the enumeration has
  // more or fewer functions than the list, which the comparison of the tokens alone would not
  // point out.
  EXPECT_EQ(XPTOK_FUNC_LAST + 1, uiType);
  EXPECT_EQ(expected + "88", tokenize(text));
}

TEST_F(XPathTokenize, PushBackHoldsFourCharacters) {
  F_XPathTokenizer tokenizer;
  // With no stream behind the tokenizer, the characters it can give are those pushed back below.
  tokenizer.setup(nullptr);
  EXPECT_EQ(TK_OK, tokenizer.ungetChar(0)); // ignored
  for (TKUINT16 uz : {'a', 'b', 'c', 'd'}) {
    EXPECT_EQ(TK_OK, tokenizer.ungetChar(uz));
  }
  // The fifth character is refused and the four already held stay as they were, as the reads below
  // show. Pushing back 0 succeeds even when the buffer is full, since it stores nothing.
  EXPECT_EQ(DB_ERR_BUFFER_OVERFLOW, tokenizer.ungetChar('e'));
  EXPECT_EQ(TK_OK, tokenizer.ungetChar(0));
  // Starts as 1 so that the final 0 must come from getChar. The characters come back last in,
  // first out, as d, c, b, a; the fifth call finds nothing left and answers 0 with TK_OK, not an
  // error.
  TKUINT16 uz = 1;
  std::string got;
  for (int i = 0; i < 5; i++) {
    ASSERT_EQ(TK_OK, tokenizer.getChar(&uz));
    got += uz ? static_cast<char>(uz) : '0';
  }
  EXPECT_EQ("dcba0", got);
}

TEST_F(XPathTokenize, LastTypeKeptOnFailure) {
  // After a failed token the next "*" is read by the failed token's type
  // (none: an operand).
  IF_PosIStream *pStream = nullptr;
  const std::string text = "a ~ *";
  ASSERT_EQ(TK_OK, AmbOpenBufferIStream(text.data(), static_cast<TKUINT>(text.size()), &pStream));
  F_XPathTokenizer tokenizer;
  tokenizer.setup(pStream);
  pStream->Release();
  F_XPathToken tok;
  ASSERT_EQ(TK_OK, tokenizer.getNextToken(&tok));
  EXPECT_EQ(XPTOK_NAME, tokenizer.lastTokenType());
  // The "~" fails because it is not followed by "=". The failing call has used it up, so the next
  // call starts at the "*". Had the last type stayed XPTOK_NAME, that "*" would come out as the
  // operator, as it does in "a*b".
  EXPECT_EQ(TK_ERR_SYNTAX, tokenizer.getNextToken(&tok));
  EXPECT_EQ(XPTOK_NONE, tokenizer.lastTokenType());
  ASSERT_EQ(TK_OK, tokenizer.getNextToken(&tok));
  EXPECT_EQ(XPTOK_ANY_NAME, tok.m_uiType);
}

// ---------------------------------------------------------------------------
// Parser
// ---------------------------------------------------------------------------

class XPathParse : public XPathDb {
protected:
  // The calls of the text and the parse's status, through setupQueryExpr
  // of a recording query that passes the calls on to the builder.
  static std::string parse(const std::string &text, bool bForward = true) {
    // With bForward the status can also be the builder's refusal. For "a - -1" both O18:0 calls
    // are recorded and the status is D304, so a refused call still shows in the list. The calls
    // must be copied out before Release, which may destroy the query.
    RecordingQuery *pQuery = f_new RecordingQuery(bForward);
    RCODE rc = pQuery->setupQueryExpr(db(), text.c_str());
    std::string s = pQuery->calls();
    pQuery->Release();
    return s + (s.empty() ? "=" : " =") + hexStatus(rc);
  }
};

// Writes a step as the recording query does: axis, node type, name id. S(1, 2, E_A) is an element
// named a on the child axis; id 0 stands for any name, so "*" is S1:2:0.
std::string S(TKUINT uiAxis, TKUINT uiType, TKUINT uiId) {
  return "S" + std::to_string(uiAxis) + ":" + std::to_string(uiType) + ":" + std::to_string(uiId);
}

// Besides S for a step, the calls are O for an operator with its compare rules, N for a number, U
// for text, B for binary, L for a boolean and its unknown flag, and F for a function. The
// operators carry the same numbers as their tokens above: "=" is 4 and "[" is 23, so "a = {ci}'v'"
// would record O4:1.
TEST_F(XPathParse, TextsGiveBuildCalls) {
  const std::string sa = S(1, 2, E_A), sb = S(1, 2, E_B), sc = S(1, 2, E_C);
  const std::string any = "65535";
  // The extra step "//" may need, with its trailing space so that it can stand before another
  // step. Before a plain name there is none: "a//b" becomes a single step on axis 4. A leading
  // "//@x", in a path or in a predicate, has none either.
  const std::string dos = "S12:65535:0 ";
  // Binds both a prefix and the default namespace. The same name x then resolves to three ids: p:x
  // to E_X_P, a bare x to E_X_D, and child::x to E_X, because an explicit axis does not look at
  // the default declaration.
  const std::string decl = "{xmlns:p=\"urn:p\", xmlns=\"urn:d\"}";
  const struct {
    std::string text;
    std::string calls;
  } kRows[] = {
      // Paths and their axes.
      {"a", sa + " =0"},
      {"/a", sa + " =0"},
      {"//a", S(4, 2, E_A) + " =0"},
      {"a/b//c", sa + " " + sb + " " + S(4, 2, E_C) + " =0"},
      {"a/*", sa + " S1:2:0 =0"},
      {"*", "S1:2:0 =0"},
      {"a/.", sa + " S11:" + any + ":0 =0"},
      {"a/..", sa + " S2:" + any + ":0 =0"},
      {"a/../b", sa + " S2:65535:0 " + sb + " =0"},
      // A step after ".." that is not separated from it is on the child
      // axis, like after any other step.
      {"a/..[b]", sa + " S2:65535:0 O23:0 " + sb + " O24:0 =0"},
      {"a/.. and b", sa + " S2:65535:0 O1:0 " + sb + " =0"},
      {"a/text()", sa + " S1:3:0 =0"},
      {"a/comment()", sa + " S1:4:0 =0"},
      {"a/node()", sa + " S1:65535:0 =0"},
      {"a/@x", sa + " " + S(9, 8, A_X) + " =0"},
      {"a/@*", sa + " S9:8:0 =0"},
      {"a/@y = 'v'", sa + " " + S(9, 8, A_Y) + " O4:0 U'v' =0"},
      // Explicit axes and their default node types.
      {"a/ancestor::*", sa + " S3:2:0 =0"},
      {"a/ancestor-or-self::b", sa + " " + S(13, 2, E_B) + " =0"},
      {"a/attribute::*", sa + " S9:8:0 =0"},
      {"a/attribute::y", sa + " " + S(9, 8, A_Y) + " =0"},
      {"a/child::text()", sa + " S1:3:0 =0"},
      {"a/descendant::comment()", sa + " S4:4:0 =0"},
      {"a/descendant-or-self::node()", sa + " S12:65535:0 =0"},
      {"a/following::*", sa + " S7:2:0 =0"},
      {"a/following-sibling::c", sa + " " + S(5, 2, E_C) + " =0"},
      {"a/namespace::*", sa + " S10:8:0 =0"},
      {"a/parent::*", sa + " S2:2:0 =0"},
      {"a/preceding::*", sa + " S8:2:0 =0"},
      {"a/preceding-sibling::b", sa + " " + S(6, 2, E_B) + " =0"},
      {"a/self::*", sa + " S11:65535:0 =0"},
      // A name on the self axis is an element name (as on the child axis).
      {"a/self::a", sa + " " + S(11, 2, E_A) + " =0"},
      {"a/child", sa + " =C045"},
      {"a/child::", sa + " =C045"},
      {"a/child::'x'", sa + " =C045"},
      {"@", "=C045"},
      // Meta data.
      {"a[meta::documentid = 5]", sa + " O23:0 S14:65535:2 O4:0 N5 O24:0 =0"},
      {"meta::nodeid", "S14:65535:1 =0"},
      {"meta::value", "S14:65535:8 =0"},
      {"meta::bogus", "=D315"},
      {"meta::*", "S14:65535:0 =D315"}, // the builder's answer
      // Operators, values, compare rules.
      {"a = 'x' and b != 2 or c", sa + " O4:0 U'x' O1:0 " + sb + " O5:0 N2 O2:0 " + sc + " =0"},
      {"a && b || c", sa + " O1:0 " + sb + " O2:0 " + sc + " =0"},
      {"a == b", sa + " O4:0 " + sb + " =0"},
      {"a/@x = {ci}'v'", sa + " " + S(9, 8, A_X) + " O4:1 U'v' =0"},
      {"a < {ci,cs} 'v'", sa + " O7:3 U'v' =0"},
      {"a < {cs,ns} 'v'", sa + " O7:6 =D311"}, // conflicting rules: the builder's answer
      {"a = 18446744073709551615", sa + " O4:0 N18446744073709551615 =0"},
      {"a = 18446744073709551616", sa + " O4:0 =C020"},
      {"a = 'x", sa + " O4:0 =D196"},
      {"a = '\xC3\xA9\xE2\x82\xAC'", sa + " O4:0 U'\xC3\xA9\xE2\x82\xAC' =0"},
      {"a = '\xFF'", sa + " O4:0 =C501"},
      {"a = b div 2 mod 3 * 4 + 5 - 6",
       sa + " O4:0 " + sb + " O15:0 N2 O16:0 N3 O14:0 N4 O17:0 N5 O18:0 N6 =0"},
      {"a - -1", sa + " O18:0 O18:0 =D304"},
      {"(a)", "O20:0 " + sa + " O21:0 =0"},
      {"a[b][c]", sa + " O23:0 " + sb + " O24:0 O23:0 " + sc + " O24:0 =0"},
      {"a[2]", sa + " O23:0 N2 O24:0 =0"},
      // Names that are keywords elsewhere.
      {"and", S(1, 2, E_AND) + " =0"},
      {"and and and", S(1, 2, E_AND) + " O1:0 " + S(1, 2, E_AND) + " =0"},
      {"true", S(1, 2, E_TRUE) + " =0"},
      {"true x", S(1, 2, E_TRUE) + " =C045"},
      {"binary", S(1, 2, E_BINARY) + " =0"},
      {"\xC3\xA9", S(1, 2, E_E) + " =0"},
      // Booleans.
      {"true()", "L1:0 =0"},
      {"a = false()", sa + " O4:0 L0:0 =0"},
      {"unknown()", "L0:1 =0"},
      {"true(x)", "L1:0 =D319"},
      {"true(", "L1:0 =D319"},
      // Binary literals.
      {"binary('0A 1b c')", "B0a1bc0 =0"},
      {"a = binary('ff')", sa + " O4:0 Bff =0"},
      {"a = binary('f')", sa + " O4:0 Bf0 =0"},
      // The caller-function keyword; built-in functions are refused.
      {"a[funcCB(b)]", sa + " O23:0 FC1 O20:0 " + sb + " O21:0 O24:0 =0"},
      {"funcCB(1)", "FC1 O20:0 N1 O21:0 =D318"},
      {"count(a)", "F0 =C05F"},
      {"not(a)", "F0 =C05F"},
      {"a[position() = 1]", sa + " O23:0 F0 =C05F"},
      // Declarations and name resolution.
      {"{xmlns:p=\"urn:p\"}p:x", S(1, 2, E_X_P) + " =0"},
      {decl + "p:x/x", S(1, 2, E_X_P) + " " + S(1, 2, E_X_D) + " =0"},
      {decl + "x", S(1, 2, E_X_D) + " =0"},
      {"x", S(1, 2, E_X) + " =0"},
      {"{xmlns=\"urn:d\"}a", sa + " =0"}, // default namespace falls back to none
      {"{xmlns=\"urn:d\"}d", S(1, 2, E_D_D) + " =0"},
      {"d", "=C045"},                      // only in urn:d
      {"q:x", "=C045"},                    // undeclared prefix
      {"{xmlns:p=\"urn:p\"}p:a", "=C045"}, // no fall-back with a prefix
      {"zz", "=C045"},                     // unknown name
      {"{xmlns:p='urn:p'}p:*", "=C045"},   // prefix wildcard in the main loop
      {"{xmlns:q='urn:p'}q:x", S(1, 2, E_X_P) + " =0"},
      {"{xmlns:p='urn:p',xmlns:p='urn:d'}p:x", S(1, 2, E_X_D) + " =0"}, // the last one wins
      // Explicit axes: unprefixed names in no namespace, then in any.
      {decl + "a/child::x", sa + " " + S(1, 2, E_X) + " =0"},
      {"a/child::d", sa + " " + S(1, 2, E_D_D) + " =0"},
      {"a/child::m", sa + " =C045"}, // in two namespaces
      {"a/@z", sa + " " + S(9, 8, A_Z_P) + " =0"},
      {decl + "a/@p:x", sa + " " + S(9, 8, A_X_P) + " =0"},
      {decl + "a/@p:y", sa + " =C045"},
      {"a/@q:x", sa + " =C045"},
      {"a/@nothing", sa + " =C045"},
      {decl + "a/child::p:*", sa + " =C05F"},
      {"a/child::processing-instruction()", sa + " =C05F"},
      {"a/processing-instruction()", sa + " =C045"},
      // Declaration blocks that are not.
      {"{xmlns:p=\"urn:p\"", "=C045"},
      {"{foo=\"u\"}a", "=C045"},
      {"{xmlns:p=1}a", "=C045"},
      {"{xmlns:p={ci}'u'}a", "=C045"},
      {"{}a", "=C045"},
      {"{xmlns:p=\"urn:p\" xmlns:q=\"u\"}a", "=C045"},
      {"a{xmlns:p='urn:p'}", sa + " =C045"},
      // Tokens the parser does not take.
      {"a | b", sa + " =C045"},
      {"a, b", sa + " =C045"},
      {"$v", "=C045"},
      {"a::b", "=C045"},
      {"}", "=C045"},
      // "//" before ".", "..", "@" and an explicit axis within a path:
      // descendant-or-self first.
      {"a//@x", sa + " " + dos + S(9, 8, A_X) + " =0"},
      {"a//.", sa + " " + dos + "S11:65535:0 =0"},
      {"a//..", sa + " " + dos + "S2:65535:0 =0"},
      {"a//child::b", sa + " " + dos + sb + " =0"},
      {"a[b]//@x", sa + " O23:0 " + sb + " O24:0 " + dos + S(9, 8, A_X) + " =0"},
      {"a//b", sa + " " + S(4, 2, E_B) + " =0"},
      {"a//*", sa + " S4:2:0 =0"},
      {"a//text()", sa + " S4:3:0 =0"},
      {"//@x", S(9, 8, A_X) + " =0"},
      {"a[//@x]", sa + " O23:0 " + S(9, 8, A_X) + " O24:0 =0"},
      // Operators that expect an operand, then a name or "*".
      {"!a", "O3:0 " + sa + " =0"},
      {"a[!b]", sa + " O23:0 O3:0 " + sb + " O24:0 =0"},
      {"a bitand b", sa + " O11:0 " + sb + " =0"},
      {"a bitor b bitxor c", sa + " O12:0 " + sb + " O13:0 " + sc + " =0"},
      {"a & *", sa + " O11:0 S1:2:0 =0"},
      {"a ~= 'x'", sa + " O6:0 U'x' =0"},
      {"{xmlns:p=\"urn:p\"}*", "S1:2:0 =0"},
      // Unfinished texts parse; the first run refuses them.
      {"a[", sa + " O23:0 =0"},
      {"a and", sa + " O1:0 =0"},
      {"(a", "O20:0 " + sa + " =0"},
      {"", "=0"},
      {"/", "=0"},
  };
  // One string comparison covers the calls and the status, so a failing row also fixes how far the
  // parse got: "a | b" has recorded the step for a before it ends with C045.
  for (const auto &row : kRows) {
    EXPECT_EQ(row.calls, parse(row.text)) << "text: " << row.text;
  }
}

TEST_F(XPathParse, FailedParseKeepsWhatWasBuilt) {
  RecordingQuery *pQuery = f_new RecordingQuery(true);
  EXPECT_EQ(TK_ERR_SYNTAX, pQuery->setupQueryExpr(db(), "a[b] | c"));
  // The builder holds the steps made before the failure, answers the
  // parse's status from now on, and the query is bound to no database.
  EXPECT_NE(nullptr, pQuery->topExpr());
  EXPECT_EQ(TK_ERR_SYNTAX, pQuery->buildStatus());
  EXPECT_EQ(TK_ERR_SYNTAX, pQuery->addUINT64Value(1));
  EXPECT_EQ(nullptr, pQuery->database());
  // A new text starts afresh.
  EXPECT_EQ(TK_OK, pQuery->setupQueryExpr(db(), "a"));
  EXPECT_EQ(TK_OK, pQuery->buildStatus());
  EXPECT_EQ(db()->m_pDatabase, pQuery->database());
  pQuery->Release();
}

TEST_F(XPathParse, DeclarationsDoNotOutliveTheirParse) {
  // One parser serves both parses, so a declaration left over from the first would let the second
  // resolve p:x.
  F_XPath parser;
  RecordingQuery *pQuery = f_new RecordingQuery(false);
  EXPECT_EQ(TK_OK, parser.parseQuery(db(), "{xmlns:p='urn:p'}p:x", pQuery));
  // Without this the list would still hold the first parse's step. The list must then stay empty,
  // as the undeclared prefix fails before a step is made.
  pQuery->clearCalls();
  EXPECT_EQ(TK_ERR_SYNTAX, parser.parseQuery(db(), "p:x", pQuery));
  EXPECT_EQ("", pQuery->calls());
  // Only the default declaration is left.
  EXPECT_EQ(1u, parser.getNamespaceCount());
  pQuery->Release();
}

TEST_F(XPathParse, NestingIsBounded) {
  // Each repetition of "open" costs its parentheses, brackets and
  // operators; the bound is on their sum over the open levels.
  struct Row {
    std::string what;
    std::string open;
    std::string middle;
    std::string close;
    // The most repetitions that still parse; one more must fail. "(a or !" costs three levels, for
    // the parenthesis, the "or" and the "!", hence the division. Rounding down keeps both sides
    // right: with a bound of 100 it gives 33, where 99 levels fit and 34 repetitions would need
    // 102.
    TKUINT uiMostOk;
  } const kRows[] = {
      {"parentheses", "(", "a", ")", XPATH_MAX_DEPTH},
      {"predicates", "a[", "a", "]", XPATH_MAX_DEPTH},
      {"negations", "!", "a", "", XPATH_MAX_DEPTH},
      {"and chain", "a and ", "a", "", XPATH_MAX_DEPTH},
      {"mixed", "(a or !", "a", ")", XPATH_MAX_DEPTH / 3},
  };
  for (const Row &row : kRows) {
    for (TKUINT uiN : {row.uiMostOk, row.uiMostOk + 1}) {
      std::string text;
      for (TKUINT i = 0; i < uiN; i++) {
        text += row.open;
      }
      text += row.middle;
      // The closing parts come after all the opening ones, so every level is open at once when the
      // middle is reached. Negations and "and" chains have nothing to close.
      for (TKUINT i = 0; i < uiN; i++) {
        text += row.close;
      }
      // The calls are recorded but not passed on, so the status comes from the parser's own bound
      // and not from the builder.
      RecordingQuery *pQuery = f_new RecordingQuery(false);
      const RCODE rc = pQuery->setupQueryExpr(db(), text.c_str());
      pQuery->Release();
      EXPECT_EQ(uiN <= row.uiMostOk ? TK_OK : TK_ERR_SYNTAX, rc) << row.what << " x" << uiN;
    }
  }
  // Closed levels give their depth back.
  std::string text;
  for (int i = 0; i < 1000; i++) {
    text += "(a) and ";
  }
  // Cuts the last " and ", five characters, so that the text ends in "(a)" and is complete. The
  // parentheses close each time, but the 999 operators add up at the outer level, so the refusal
  // comes from them. This needs XPATH_MAX_DEPTH to stay well below 1000.
  text.resize(text.size() - 5);
  RecordingQuery *pQuery = f_new RecordingQuery(false);
  EXPECT_EQ(TK_ERR_SYNTAX, pQuery->setupQueryExpr(db(), text.c_str())); // 999 and's at one level
  text.clear();
  for (int i = 0; i < 1000; i++) {
    // Each round opens a bracket and a parenthesis and closes both before the separator, so the
    // depth never passes two however long the path grows. The last round, i = 999, adds "/", and
    // the "c" after the loop gives that separator the step it needs.
    text += "a[(b)]";
    text += i % 2 ? "/" : "//";
  }
  text += "c";
  EXPECT_EQ(TK_OK, pQuery->setupQueryExpr(db(), text.c_str()));
  pQuery->Release();
}

} // namespace
