// Query text round trip: random expressions drawn from the text grammar are
// rendered as text (random white space where the grammar allows it, both
// spellings of and, or and equality, both quotes, compare-rule lists in
// short and long names, declaration blocks) and must parse to exactly the
// build calls the expression implies.
//
// Long runs: --xpathtext-cases=N (texts, default 2000) and
// --xpathtext-seed=S|random. A failure prints the seed and the text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "xpath_support.h"

using namespace xpath_test;

namespace {

// Each production appends to the text and to the expected calls side by side, in the order in
// which the parser is to make those calls. The expected string uses the notation that
// RecordingQuery writes, so a change to either notation must be made in both places. The depth
// argument passed down through expr, operand and path keeps the recursion finite.
class Gen {
public:
  explicit Gen(unsigned uiSeed) : m_rng(uiSeed) {}

  // One query: text and the expected calls.
  void query(std::string *pText, std::string *pCalls) {
    m_text.clear();
    m_calls.clear();
    // Declarations hold for one text only. A flag left over from the previous text would render
    // "p:x" without its declaration or expect the wrong id for x.
    m_bPrefix = m_bDefault = false;
    if (chance(25)) {
      declarations();
    }
    expr(0);
    *pText = m_text;
    *pCalls = m_calls;
  }

private:
  // n must be above 0. The generator's state carries on from one query to the next, so a failing
  // text is reached again only with the same seed and all the draws before it.
  int pick(int n) { return static_cast<int>(m_rng() % static_cast<unsigned>(n)); }
  bool chance(int iPercent) { return pick(100) < iPercent; }

  // White space that may stand between two tokens; bNeeded when the two
  // would otherwise run together.
  void ws(bool bNeeded = false) {
    static const char *const kWs[] = {" ", "  ", "\t", "\n", " \r\n "};
    if (bNeeded || chance(30)) {
      m_text += kWs[pick(5)];
    }
  }
  // Calls are joined by one blank, exactly as RecordingQuery::calls() joins them.
  void call(const std::string &c) { m_calls += (m_calls.empty() ? "" : " ") + c; }
  static std::string step(TKUINT uiAxis, TKUINT uiType, TKUINT uiId) {
    return "S" + std::to_string(uiAxis) + ":" + std::to_string(uiType) + ":" + std::to_string(uiId);
  }

  void declarations() {
    m_text += "{";
    const int iKind = pick(3); // prefix, default, both
    bool bFirst = true;
    // Kind 0 enters only this block, kind 1 only the next, and kind 2 both, which is the case that
    // needs the comma.
    if (iKind != 1) {
      ws();
      m_text += "xmlns:p";
      ws();
      m_text += "=";
      ws();
      m_text += quoted("urn:p");
      m_bPrefix = true;
      bFirst = false;
    }
    if (iKind != 0) {
      ws();
      if (!bFirst) {
        m_text += ",";
        ws();
      }
      m_text += "xmlns";
      ws();
      // The default declaration is written with "==" and the prefix one with "=", so both
      // spellings are exercised.
      m_text += "==";
      ws();
      m_text += quoted("urn:d");
      m_bDefault = true;
    }
    ws();
    m_text += "}";
    ws();
  }

  // The content is not escaped, so callers must pass text without either quote character.
  std::string quoted(const std::string &s) {
    const char q = chance(50) ? '\'' : '"';
    return q + s + q;
  }

  // expr: operands joined by binary operators (one to three).
  void expr(int iDepth) {
    // Beyond depth 2 an expression is a single operand. Calls are expected in plain text order,
    // with no regard to precedence: "a = 1 and b" gives the step, O4, the number, O1, the step.
    operand(iDepth);
    const int iOps = iDepth > 2 ? 0 : pick(3);
    for (int i = 0; i < iOps; i++) {
      binaryOp();
      operand(iDepth);
    }
  }

  void binaryOp() {
    // uiCode is the number expected in the "O" call, and two spellings of one operator share it.
    // bRules marks the operators that may be followed by a compare-rule list in braces.
    struct Op {
      TKUINT uiCode;
      const char *pszText;
      bool bWord;
      bool bRules;
    } static const kOps[] = {
        {1, "and", true, false},     {1, "&&", false, false}, {2, "or", true, false},
        {2, "||", false, false},     {4, "=", false, true},   {4, "==", false, true},
        {5, "!=", false, true},      {6, "~=", false, false}, {7, "<", false, true},
        {8, "<=", false, true},      {9, ">", false, true},   {10, ">=", false, true},
        {11, "bitand", true, false}, {11, "&", false, false}, {12, "bitor", true, false},
        {13, "bitxor", true, false}, {14, "*", false, false}, {15, "div", true, false},
        {16, "mod", true, false},    {17, "+", false, false}, {18, "-", false, false},
    };
    const Op &op = kOps[pick(sizeof(kOps) / sizeof(kOps[0]))];
    // A word operator, and "-" after a name, must stand apart.
    ws(op.bWord || op.uiCode == 18);
    m_text += op.pszText;
    // Rule i of the name tables sets bit i: "{ci,nospace}" gives 1 | 4 = 5. A name drawn twice
    // changes nothing, so "{ci,ci}" stays 1.
    TKUINT uiRules = 0;
    if (op.bRules && chance(30)) {
      // Both tables must keep the same order, since one index picks the name in either and also
      // the bit.
      static const char *const kShort[] = {"ci", "cs",     "ns",    "nu",
                                           "nd", "wstosp", "ignls", "ignts"};
      static const char *const kLong[] = {
          "caseinsensitive",    "compressspace",      "nospace",
          "nounderscores",      "nodashes",           "whitespaceasspace",
          "ignoreleadingspace", "ignoretrailingspace"};
      ws();
      m_text += "{";
      const int iNames = 1 + pick(3);
      for (int i = 0; i < iNames; i++) {
        const int iRule = pick(8);
        if (chance(50)) {
          m_text += " ";
        }
        m_text += chance(50) ? kShort[iRule] : kLong[iRule];
        m_text += i + 1 < iNames ? "," : "}";
        uiRules |= 1u << iRule;
      }
    }
    call("O" + std::to_string(op.uiCode) + ":" + std::to_string(uiRules));
    ws(op.bWord);
  }

  void operand(int iDepth) {
    // Kinds 0 to 3 cannot nest any further: literals, and a path that takes no predicate at depth
    // 3. This is what ends the recursion.
    const int iKind = iDepth > 2 ? pick(4) : pick(9);
    switch (iKind) {
    case 0: {
      // The literal is expected back unchanged, backslash and asterisk included. Drawing the first
      // byte of é adds both of its bytes and drawing the second adds nothing, so no broken UTF-8
      // arises and the literal can come out shorter than iLen.
      static const char kChars[] = "abc xyz\xC3\xA9*\\-_09";
      std::string lit;
      const int iLen = pick(5);
      for (int i = 0; i < iLen; i++) {
        const int iAt = pick(static_cast<int>(sizeof(kChars) - 1));
        if (kChars[iAt] == '\xC3') {
          lit += "\xC3\xA9";
        } else if (kChars[iAt] != '\xA9') {
          lit += kChars[iAt];
        }
      }
      m_text += quoted(lit);
      call("U'" + lit + "'");
      break;
    }
    case 1: {
      // One in ten is 18446744073709551615, the largest value 64 bits can hold.
      const TKUINT64 ui64 =
          chance(10) ? ~static_cast<TKUINT64>(0) : static_cast<TKUINT64>(pick(1000));
      m_text += std::to_string(ui64);
      call("N" + std::to_string(ui64));
      break;
    }
    case 2: {
      // The call shows value and unknown flag, so unknown() is L0:1. The entries of both tables
      // belong together by index.
      static const char *const kBools[] = {"true()", "false()", "unknown()", "true( )"};
      static const char *const kCalls[] = {"L1:0", "L0:0", "L0:1", "L1:0"};
      const int i = pick(4);
      m_text += kBools[i];
      call(kCalls[i]);
      break;
    }
    case 3:
      path(iDepth);
      break;
    case 4: {
      static const char kHex[] = "0123456789abcdefABCDEF";
      std::string digits;
      std::string bytes;
      // Zero digits are possible; the expected call is then a bare "B".
      const int iDigits = pick(7);
      int iHigh = 0;
      for (int i = 0; i < iDigits; i++) {
        const char ch = kHex[pick(22)];
        // Setting bit 0x20 turns a capital into a small letter: 'C' becomes 'c', which gives 12.
        const int iVal = ch <= '9' ? ch - '0' : (ch | 0x20) - 'a' + 10;
        digits += ch;
        // Blanks between digits have no effect on the expected bytes, even when they split a pair.
        if (chance(20)) {
          digits += ' ';
        }
        if (i % 2 == 0) {
          iHigh = iVal;
        } else {
          char sz[4];
          snprintf(sz, sizeof(sz), "%02x", iHigh * 16 + iVal);
          bytes += sz;
        }
      }
      // A last digit without a partner is the high half of a byte: "abc" gives ab and then c0.
      if (iDigits % 2) {
        char sz[4];
        snprintf(sz, sizeof(sz), "%02x", iHigh * 16);
        bytes += sz;
      }
      m_text += "binary(";
      ws();
      m_text += quoted(digits);
      ws();
      m_text += ")";
      call("B" + bytes);
      break;
    }
    case 5:
      m_text += "(";
      call("O20:0");
      ws();
      expr(iDepth + 1);
      ws();
      m_text += ")";
      call("O21:0");
      break;
    case 6:
      m_text += "!";
      // The negation covers just the one operand that follows, not the rest of the expression.
      call("O3:0");
      ws();
      operand(iDepth + 1);
      break;
    case 7:
      m_text += "funcCB(";
      // The 1 says that a path argument follows; its steps then stand between the calls for the
      // opening and closing parenthesis.
      call("FC1");
      call("O20:0");
      ws();
      path(iDepth + 1);
      ws();
      m_text += ")";
      call("O21:0");
      break;
    default:
      path(iDepth);
      break;
    }
  }

  // A path: an optional leading separator, steps joined by "/" or "//".
  void path(int iDepth) {
    // A single leading "/" adds nothing to the expected calls: "/a" and "a" give the same step.
    const int iLead = pick(3);
    bool bDSlash = false;
    if (iLead == 1) {
      m_text += "/";
    } else if (iLead == 2) {
      m_text += "//";
      bDSlash = true;
    }
    const int iSteps = 1 + pick(3);
    for (int i = 0; i < iSteps; i++) {
      if (i) {
        ws();
        bDSlash = chance(40);
        m_text += bDSlash ? "//" : "/";
        ws();
      } else if (iLead) {
        ws();
      }
      // Within a path, "//" before ".", "..", "@" and an explicit axis is
      // descendant-or-self first.
      nodeTest(bDSlash ? (i ? 2 : 1) : 0);
      // The condition's calls stand between O23 and O24, straight after the step they belong to.
      // The depth limit goes with the one in operand.
      if (iDepth < 3 && chance(20)) {
        ws();
        m_text += "[";
        call("O23:0");
        ws();
        expr(iDepth + 1);
        ws();
        m_text += "]";
        call("O24:0");
      }
    }
  }

  // iDSlash: 0 none, 1 leading "//", 2 "//" within the path.
  void nodeTest(int iDSlash) {
    // After "//" a plain name or node test simply moves from the child axis (1) to the descendant
    // axis (4), with no extra step.
    const TKUINT uiAxis = iDSlash ? 4 : 1;
    const std::string dos = iDSlash == 2 ? "S12:65535:0" : "";
    // For steps that bring their own axis, which "//" cannot change. "a//@x" expects S12:65535:0
    // before the attribute step, while "a//b" expects one step on axis 4, and a leading "//@x"
    // gets no extra step.
    auto withDos = [&](const std::string &c) {
      if (!dos.empty()) {
        call(dos);
      }
      call(c);
    };
    switch (pick(12)) {
    case 0:
      m_text += "*";
      call(step(uiAxis, 2, 0));
      break;
    case 1: {
      m_text += "@";
      ws();
      if (chance(30)) {
        m_text += "*";
        withDos(step(9, 8, 0));
      } else if (m_bPrefix && chance(30)) {
        m_text += "p:x";
        withDos(step(9, 8, A_X_P));
      } else {
        // The default declaration does not reach attributes: an unprefixed x is A_X whether or not
        // it is declared.
        const bool bY = chance(50);
        m_text += bY ? "y" : "x";
        withDos(step(9, 8, bY ? A_Y : A_X));
      }
      break;
    }
    case 2:
      m_text += ".";
      withDos(step(11, 65535, 0));
      break;
    case 3:
      m_text += "..";
      withDos(step(2, 65535, 0));
      break;
    case 4: {
      static const char *const kTypes[] = {"text()", "comment()", "node()", "text( )"};
      static const TKUINT kCodes[] = {3, 4, 65535, 3};
      const int i = pick(4);
      m_text += kTypes[i];
      call(step(uiAxis, kCodes[i], 0));
      break;
    }
    case 5: {
      // uiType is the type expected for "*". For self that is 65535, while "self::x" still expects
      // type 2, as a name asks for an element.
      struct Axis {
        const char *pszName;
        TKUINT uiAxis;
        TKUINT uiType;
      } static const kAxes[] = {
          {"ancestor", 3, 2},  {"ancestor-or-self", 13, 2}, {"attribute", 9, 8},
          {"child", 1, 2},     {"descendant", 4, 2},        {"descendant-or-self", 12, 2},
          {"following", 7, 2}, {"following-sibling", 5, 2}, {"namespace", 10, 8},
          {"parent", 2, 2},    {"preceding", 8, 2},         {"preceding-sibling", 6, 2},
          {"self", 11, 65535}};
      const Axis &axis = kAxes[pick(13)];
      m_text += axis.pszName;
      m_text += "::";
      ws();
      const int iTest = pick(3);
      if (iTest == 0) {
        m_text += "*";
        withDos(step(axis.uiAxis, axis.uiType, 0));
      } else if (iTest == 1) {
        m_text += "node()";
        withDos(step(axis.uiAxis, 65535, 0));
      } else if (axis.uiType == 8) {
        m_text += "y";
        withDos(step(axis.uiAxis, 8, A_Y));
      } else {
        // Unprefixed on an explicit axis: no namespace, whatever the
        // default declaration.
        m_text += "x";
        withDos(step(axis.uiAxis, 2, E_X));
      }
      break;
    }
    case 6:
      m_text += "meta::documentid";
      withDos(step(14, 65535, 2));
      break;
    default: {
      // x is the only name here whose id depends on the default declaration; the rest are defined
      // without a namespace and must still be found when one is declared. "and", "true" and
      // "binary" check that words of the grammar also work as element names.
      struct Name {
        const char *pszName;
        TKUINT uiId;
        TKUINT uiDefaultId; // with xmlns="urn:d" declared
      } static const kNames[] = {{"a", E_A, E_A},
                                 {"b", E_B, E_B},
                                 {"c", E_C, E_C},
                                 {"x", E_X, E_X_D},
                                 {"and", E_AND, E_AND},
                                 {"true", E_TRUE, E_TRUE},
                                 {"binary", E_BINARY, E_BINARY},
                                 {"\xC3\xA9", E_E, E_E}};
      // The prefix may be used only if this text declared it.
      if (m_bPrefix && chance(20)) {
        m_text += "p:x";
        call(step(uiAxis, 2, E_X_P));
        break;
      }
      const Name &name = kNames[pick(8)];
      m_text += name.pszName;
      call(step(uiAxis, 2, m_bDefault ? name.uiDefaultId : name.uiId));
      break;
    }
    }
  }

  std::mt19937 m_rng;
  std::string m_text;
  std::string m_calls;
  bool m_bPrefix = false;
  bool m_bDefault = false;
};

// Only the names are needed, because the texts are parsed and never run; no documents are created.
class XPathParseRoundTrip : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    s_pDb = new def_test::DefDb;
    ASSERT_EQ(TK_OK, s_pDb->create());
    ASSERT_EQ(TK_OK, defineNames(s_pDb->db()));
  }
  static void TearDownTestSuite() {
    delete s_pDb;
    s_pDb = nullptr;
  }
  static def_test::DefDb *s_pDb;
};
def_test::DefDb *XPathParseRoundTrip::s_pDb = nullptr;

TEST_F(XPathParseRoundTrip, RenderedExpressionsParseToTheirCalls) {
  const std::string cases = flagValue("xpathtext-cases");
  const std::string seedText = flagValue("xpathtext-seed");
  // Base 0 lets strtoul take hexadecimal with 0x as well as decimal.
  const unsigned uiCases =
      cases.empty() ? 2000u : static_cast<unsigned>(strtoul(cases.c_str(), nullptr, 0));
  // Without the flag the seed is fixed, so ordinary runs repeat the same texts; "random" draws a
  // new one.
  const unsigned uiSeed = seedText == "random" ? std::random_device()()
                          : seedText.empty()
                              ? 20261215u
                              : static_cast<unsigned>(strtoul(seedText.c_str(), nullptr, 0));
  // Printed before the loop, so the seed is known even if a text brings the process down.
  printf("[ XPathParseRoundTrip ] seed %u cases %u (--xpathtext-seed=S|random, "
         "--xpathtext-cases=N)\n",
         uiSeed, uiCases);
  Gen gen(uiSeed);
  // With false the calls are recorded but not passed on. One object takes all the texts, so each
  // setup must also start clean after the one before it.
  RecordingQuery *pQuery = f_new RecordingQuery(false);
  for (unsigned i = 0; i < uiCases; i++) {
    std::string text;
    std::string calls;
    gen.query(&text, &calls);
    const RCODE rc = pQuery->setupQueryExpr(s_pDb->db(), text.c_str());
    const std::string got = pQuery->calls();
    // The list must be emptied before the next text, or its calls would be added to these.
    pQuery->clearCalls();
    ASSERT_EQ(TK_OK, rc) << "seed " << uiSeed << ", text " << i << ": " << text;
    ASSERT_EQ(calls, got) << "seed " << uiSeed << ", text " << i << ": " << text;
  }
  pQuery->Release();
}

} // namespace
