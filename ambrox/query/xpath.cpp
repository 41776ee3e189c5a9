// Query text: tokenizer and translator into build calls.
#include "ambrox/query/xpath.h"

#include "ambrox/dom/nametable.h"
#include "ambrox/query/indexdb.h"

#include <cstring>

namespace {

// Keywords that are tokens of their own only when "(" or "::" follows
// them directly; anything else with these spellings is a name.
const XPathKeyword kKeywords[] = {
    {"comment", XPTOK_COMMENT, 0, true},
    {"text", XPTOK_TEXT, 0, true},
    {"processing-instruction", XPTOK_PI, 0, true},
    {"node", XPTOK_NODE, 0, true},
    {"ancestor", 39, ANCESTOR_AXIS, false},
    {"ancestor-or-self", 40, ANCESTOR_OR_SELF_AXIS, false},
    {"attribute", 41, ATTRIBUTE_AXIS, false},
    {"child", 42, CHILD_AXIS, false},
    {"descendant", 43, DESCENDANT_AXIS, false},
    {"descendant-or-self", 44, DESCENDANT_OR_SELF_AXIS, false},
    {"following", 45, FOLLOWING_AXIS, false},
    {"following-sibling", 46, FOLLOWING_SIBLING_AXIS, false},
    {"namespace", 47, NAMESPACE_AXIS, false},
    {"parent", 48, PARENT_AXIS, false},
    {"preceding", 49, PRECEDING_AXIS, false},
    {"preceding-sibling", 50, PRECEDING_SIBLING_AXIS, false},
    {"self", 51, SELF_AXIS, false},
    {"meta", XPTOK_META_AXIS, META_AXIS, false},
    {"last", 59, 0, true},
    {"position", 60, 0, true},
    {"count", 61, 0, true},
    {"id", 62, 0, true},
    {"local-name", 63, 0, true},
    {"namespace-uri", 64, 0, true},
    {"name", 65, 0, true},
    {"string", 66, 0, true},
    {"concat", 67, 0, true},
    {"starts-with", 68, 0, true},
    {"contains", 69, 0, true},
    {"substring-before", 70, 0, true},
    {"substring-after", 71, 0, true},
    {"substring", 72, 0, true},
    {"string-length", 73, 0, true},
    {"normalize-space", 74, 0, true},
    {"translate", 75, 0, true},
    {"not", 76, 0, true},
    {"true", XPTOK_TRUE, 0, true},
    {"false", XPTOK_FALSE, 0, true},
    {"unknown", XPTOK_UNKNOWN, 0, true},
    {"lang", 80, 0, true},
    {"number", 81, 0, true},
    {"sum", 82, 0, true},
    {"floor", 83, 0, true},
    {"ceiling", 84, 0, true},
    {"round", 85, 0, true},
    {"binary", XPTOK_BINARY, 0, true},
    {"funcCB", XPTOK_FUNCCB, 0, true},
};

// Names read as operators where an operator is expected.
const struct {
  const char *pszName;
  TKUINT uiType;
} kOperatorNames[] = {{"and", XPTOK_AND},     {"or", XPTOK_OR},         {"bitand", XPTOK_BITAND},
                      {"bitor", XPTOK_BITOR}, {"bitxor", XPTOK_BITXOR}, {"div", XPTOK_DIV},
                      {"mod", XPTOK_MOD}};

// The bits are distinct powers of two, so getCompareRules can OR a list into one mask: "{ci,cs}"
// gives 0x1 | 0x2 = 0x3. A new rule needs a free bit and must not be 0, which the lookup uses for
// "no match".
const struct {
  const char *pszShort;
  const char *pszLong;
  TKUINT uiBit;
} kCompareRules[] = {
    {"ci", "caseinsensitive", 0x1},
    {"cs", "compressspace", 0x2},
    {"ns", "nospace", 0x4},
    {"nu", "nounderscores", 0x8},
    {"nd", "nodashes", 0x10},
    {"wstosp", "whitespaceasspace", 0x20},
    {"ignls", "ignoreleadingspace", 0x40},
    {"ignts", "ignoretrailingspace", 0x80},
};

// Names accepted after the meta axis, with the number passed on as the step's name id. Numbering
// starts at 1 because explicitStep takes 0 as "not found".
const struct {
  const char *pszName;
  TKUINT uiMeta;
} kMetaNames[] = {{"nodeid", 1},        {"documentid", 2},  {"parentid", 3},
                  {"firstchildid", 4},  {"lastchildid", 5}, {"nextsiblingid", 6},
                  {"prevsiblingid", 7}, {"value", 8}};

// Longest compare-rule name read.
constexpr TKUINT MAX_RULE_NAME = 69;

// Exact, case-sensitive comparison of a 0-terminated UTF-16 name with an ASCII one. A null name
// equals nothing, not even an empty string.
bool uniEqualsAscii(const TKUINT16 *puz, const char *psz) {
  if (!puz) {
    return false;
  }
  while (*puz && *psz) {
    // Going through unsigned char keeps a byte above 0x7F from being sign-extended into a large
    // 16-bit value.
    if (*puz != static_cast<TKUINT16>(static_cast<unsigned char>(*psz))) {
      return false;
    }
    puz++;
    psz++;
  }
  return *puz == 0 && *psz == 0;
}

// Gives the digit's value, 0 to 15, in *pucVal; for any other character *pucVal is left unset, so
// callers must test the result first.
bool isHexDigit(TKUINT16 uz, TKBYTE *pucVal) {
  if (uz >= '0' && uz <= '9') {
    *pucVal = static_cast<TKBYTE>(uz - '0');
  } else if (uz >= 'a' && uz <= 'f') {
    *pucVal = static_cast<TKBYTE>(uz - 'a' + 10);
  } else if (uz >= 'A' && uz <= 'F') {
    *pucVal = static_cast<TKBYTE>(uz - 'A' + 10);
  } else {
    return false;
  }
  return true;
}

// Accepts ASCII letters and the underscore only, which is why getCompareRules can narrow these
// characters to char without losing anything.
bool isRuleChar(TKUINT16 uz) {
  return (uz >= 'a' && uz <= 'z') || (uz >= 'A' && uz <= 'Z') || uz == '_';
}

} // namespace

bool xpathOperandExpected(TKUINT uiLastTokenType) {
  if (uiLastTokenType <= XPTOK_MINUS) {
    return true; // nothing yet, or any operator
  }
  switch (uiLastTokenType) {
  case XPTOK_LPAREN:
  case XPTOK_LBRACKET:
  case XPTOK_SLASH:
  case XPTOK_DSLASH:
  case XPTOK_UNION:
  case XPTOK_COMMA:
  case XPTOK_AXIS_SEP:
  case XPTOK_LBRACE:
  // A closing brace ends the namespace declarations, so the query proper starts after it and an
  // operand is due.
  case XPTOK_RBRACE:
    return true;
  default:
    return uiLastTokenType >= XPTOK_AXIS_FIRST && uiLastTokenType <= XPTOK_META_AXIS;
  }
}

// Searches one half of the table: bParen true for words that need "(" after them, false for axis
// names that need "::". The spelling must match in case. The result points into the static table
// and is not to be freed; null means no keyword.
const XPathKeyword *xpathFindKeyword(const TKUINT16 *puzName, bool bParen) {
  for (const XPathKeyword &kw : kKeywords) {
    if (kw.bParen == bParen && uniEqualsAscii(puzName, kw.pszName)) {
      return &kw;
    }
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Token
// ---------------------------------------------------------------------------

F_XPathToken::~F_XPathToken() {
  if (m_pucBuf) {
    f_free(&m_pucBuf);
  }
}

// Makes the buffer hold at least uiBytes, keeping its contents and the two name pointers valid
// across a move. It never shrinks. Callers must fetch m_pucBuf again after each call, as the old
// address may be gone.
RCODE F_XPathToken::reserve(TKUINT uiBytes) {
  if (uiBytes <= m_uiBufSize) {
    return TK_OK;
  }
  // Sizes start at 64 and double, so a request for 65 bytes gives 128 and a long literal grown one
  // character at a time is reallocated rarely.
  TKUINT uiNew = m_uiBufSize ? m_uiBufSize : 64;
  while (uiNew < uiBytes) {
    // Doubling past this point would wrap round and the loop might never reach uiBytes.
    if (uiNew > (~static_cast<TKUINT>(0)) / 2) {
      return TK_ERR_MEM;
    }
    uiNew *= 2;
  }
  // The name pointers point into the buffer: keep them as offsets.
  const size_t uiPrefixOff = m_puzPrefix ? reinterpret_cast<TKBYTE *>(m_puzPrefix) - m_pucBuf : 0;
  const size_t uiLocalOff = m_puzLocal ? reinterpret_cast<TKBYTE *>(m_puzLocal) - m_pucBuf : 0;
  RCODE rc = m_pucBuf ? f_realloc(uiNew, &m_pucBuf) : f_alloc(uiNew, &m_pucBuf);
  if (rc != TK_OK) {
    return rc;
  }
  m_uiBufSize = uiNew;
  if (m_puzPrefix) {
    m_puzPrefix = reinterpret_cast<TKUINT16 *>(m_pucBuf + uiPrefixOff);
  }
  if (m_puzLocal) {
    m_puzLocal = reinterpret_cast<TKUINT16 *>(m_pucBuf + uiLocalOff);
  }
  return TK_OK;
}

// ---------------------------------------------------------------------------
// Tokenizer
// ---------------------------------------------------------------------------

void F_XPathTokenizer::setup(IF_IStream *pStream) {
  if (m_pStream) {
    m_pStream->Release();
  }
  m_pStream = pStream;
  if (pStream) {
    pStream->AddRef();
  }
  // Pushed-back characters and the previous token type belong to the old text; left in place they
  // would be read as the start of the new one.
  m_uiPushed = 0;
  m_bAtEnd = false;
  m_uiLastType = XPTOK_NONE;
}

// Pushed-back characters come first, last one in first out, and are served even after the stream
// has ended. The end is reported as character 0 with TK_OK, not as an error.
RCODE F_XPathTokenizer::getChar(TKUINT16 *puzChar) {
  if (m_uiPushed) {
    *puzChar = m_uzPushed[--m_uiPushed];
    return TK_OK;
  }
  *puzChar = 0;
  if (!m_pStream || m_bAtEnd) {
    return TK_OK;
  }
  RCODE rc = f_readUTF8CharAsUnicode(m_pStream, puzChar);
  if (rc == TK_ERR_EOF) {
    *puzChar = 0;
    rc = TK_OK;
  }
  // A 0 character in the text ends it just as the stream's end does. The flag makes the end
  // permanent, so later calls return 0 without touching the stream.
  if (rc == TK_OK && !*puzChar) {
    m_bAtEnd = true;
  }
  return rc;
}

// Puts a character back for the next getChar. To restore several, push them in reverse order of
// reading. The buffer is a small fixed array, so a caller that looks further ahead than it does
// now must check its size.
RCODE F_XPathTokenizer::ungetChar(TKUINT16 uzChar) {
  // The end mark need not be stored, since getChar keeps returning 0 once the end is reached.
  // Callers can therefore push back whatever they read without testing it.
  if (!uzChar) {
    return TK_OK;
  }
  if (m_uiPushed >= sizeof(m_uzPushed) / sizeof(m_uzPushed[0])) {
    return DB_ERR_BUFFER_OVERFLOW;
  }
  m_uzPushed[m_uiPushed++] = uzChar;
  return TK_OK;
}

RCODE F_XPathTokenizer::peekChar(TKUINT16 *puzChar) {
  RCODE rc = getChar(puzChar);
  return rc == TK_OK ? ungetChar(*puzChar) : rc;
}

// Reads until the first character that is not white space and puts that one back, so the next
// getChar returns it, or 0 at the end.
RCODE F_XPathTokenizer::skipWhitespace() {
  IF_XML *pXml = f_getXmlObjPtr();
  for (;;) {
    TKUINT16 uz;
    RCODE rc = getChar(&uz);
    if (rc != TK_OK) {
      return rc;
    }
    if (!uz || !pXml->isWhitespace(uz)) {
      return ungetChar(uz);
    }
  }
}

RCODE F_XPathTokenizer::getNextToken(F_XPathToken *pToken) {
  pToken->reset();
  RCODE rc = readToken(pToken);
  // The next "*" or name is told apart by this, failures included.
  m_uiLastType = pToken->m_uiType;
  return rc;
}

// Skips white space, then picks the token from its first character. Punctuation is settled here
// with at most one character of lookahead; numbers, literals and names go to their own readers.
// Comparisons other than "~=" also take an optional rule list, so a "{" after them belongs to the
// operator.
RCODE F_XPathTokenizer::readToken(F_XPathToken *pToken) {
  RCODE rc;
  TKUINT16 uz;
  TKUINT16 uzNext;
  if ((rc = skipWhitespace()) != TK_OK || (rc = getChar(&uz)) != TK_OK) {
    return rc;
  }
  // A two-character token when uzNext follows, else the one-character one.
  auto pair = [&](TKUINT16 uzSecond, TKUINT uiTwo, TKUINT uiOne) -> RCODE {
    RCODE rc2 = getChar(&uzNext);
    if (rc2 != TK_OK) {
      return rc2;
    }
    if (uzNext == uzSecond) {
      pToken->m_uiType = uiTwo;
      return TK_OK;
    }
    pToken->m_uiType = uiOne;
    return ungetChar(uzNext);
  };
  switch (uz) {
  case 0:
    pToken->m_uiType = XPTOK_END;
    return TK_OK;
  case '&':
    return pair('&', XPTOK_AND, XPTOK_BITAND);
  case '|':
    return pair('|', XPTOK_OR, XPTOK_UNION);
  case '!':
    // Only "!=" is a comparison; a lone "!" returns at once and leaves a following "{" unread.
    if ((rc = pair('=', XPTOK_NE, XPTOK_NOT)) != TK_OK || pToken->m_uiType == XPTOK_NOT) {
      return rc;
    }
    return getCompareRules(pToken);
  case '=':
    // Both outcomes are XPTOK_EQ, so "=" and "==" are the same operator.
    if ((rc = pair('=', XPTOK_EQ, XPTOK_EQ)) != TK_OK) {
      return rc;
    }
    return getCompareRules(pToken);
  case '~':
    if ((rc = getChar(&uzNext)) != TK_OK) {
      return rc;
    }
    if (uzNext != '=') {
      return TK_ERR_SYNTAX;
    }
    pToken->m_uiType = XPTOK_APPROX_EQ;
    return TK_OK;
  case '<':
    if ((rc = pair('=', XPTOK_LE, XPTOK_LT)) != TK_OK) {
      return rc;
    }
    return getCompareRules(pToken);
  case '>':
    if ((rc = pair('=', XPTOK_GE, XPTOK_GT)) != TK_OK) {
      return rc;
    }
    return getCompareRules(pToken);
  case '*':
    pToken->m_uiType = xpathOperandExpected(m_uiLastType) ? XPTOK_ANY_NAME : XPTOK_MULT;
    return TK_OK;
  case '+':
    pToken->m_uiType = XPTOK_PLUS;
    return TK_OK;
  case '-':
    pToken->m_uiType = XPTOK_MINUS;
    return TK_OK;
  case '(':
    pToken->m_uiType = XPTOK_LPAREN;
    return TK_OK;
  case ')':
    pToken->m_uiType = XPTOK_RPAREN;
    return TK_OK;
  case '[':
    pToken->m_uiType = XPTOK_LBRACKET;
    return TK_OK;
  case ']':
    pToken->m_uiType = XPTOK_RBRACKET;
    return TK_OK;
  case ',':
    pToken->m_uiType = XPTOK_COMMA;
    return TK_OK;
  case '{':
    pToken->m_uiType = XPTOK_LBRACE;
    return TK_OK;
  case '}':
    pToken->m_uiType = XPTOK_RBRACE;
    return TK_OK;
  case '@':
    pToken->m_uiType = XPTOK_ATTR_SIGN;
    // Carries the axis in the same field as a spelled-out axis name, so explicitStep can read it
    // without asking which form was used.
    pToken->m_ui64Num = ATTRIBUTE_AXIS;
    return TK_OK;
  case '/':
    return pair('/', XPTOK_DSLASH, XPTOK_SLASH);
  case '.':
    return pair('.', XPTOK_DOTDOT, XPTOK_DOT);
  case ':':
    if ((rc = getChar(&uzNext)) != TK_OK) {
      return rc;
    }
    if (uzNext != ':') {
      return TK_ERR_SYNTAX;
    }
    pToken->m_uiType = XPTOK_AXIS_SEP;
    return TK_OK;
  case '"':
  case '\'':
    return getLiteral(uz, pToken);
  case '$': {
    if ((rc = getChar(&uzNext)) != TK_OK) {
      return rc;
    }
    IF_XML *pXml = f_getXmlObjPtr();
    if (uzNext != '_' && !pXml->isLetter(uzNext)) {
      return TK_ERR_SYNTAX;
    }
    // getName sets a type of its own for the text; on success it is replaced by XPTOK_VARIABLE
    // below.
    if ((rc = getName(uzNext, pToken)) != TK_OK) {
      return rc;
    }
    pToken->m_uiType = XPTOK_VARIABLE;
    return TK_OK;
  }
  default:
    break;
  }
  if (uz >= '0' && uz <= '9') {
    return getNumber(uz, pToken);
  }
  if (uz == '_' || f_getXmlObjPtr()->isLetter(uz)) {
    return getName(uz, pToken);
  }
  return TK_ERR_SYNTAX;
}

// Reads an unsigned decimal integer whose first digit is already consumed. Sign, decimal point and
// exponent are not part of it; the first character that is not a digit is put back.
RCODE F_XPathTokenizer::getNumber(TKUINT16 uzFirst, F_XPathToken *pToken) {
  TKUINT64 ui64 = 0;
  TKUINT16 uz = uzFirst;
  for (;;) {
    const TKUINT64 ui64Digit = static_cast<TKUINT64>(uz - '0');
    // Tests before multiplying, so the value never wraps. With the largest value
    // 18446744073709551615 and 1844674407370955161 read so far, a next digit of 5 gives a limit of
    // 1844674407370955161 and passes, while 6 gives a limit one lower and fails.
    if (ui64 > (~static_cast<TKUINT64>(0) - ui64Digit) / 10) {
      return TK_ERR_NUM_OVERFLOW;
    }
    ui64 = ui64 * 10 + ui64Digit;
    RCODE rc = getChar(&uz);
    if (rc != TK_OK) {
      return rc;
    }
    if (uz < '0' || uz > '9') {
      pToken->m_uiType = XPTOK_NUMBER;
      pToken->m_ui64Num = ui64;
      return ungetChar(uz);
    }
  }
}

// Collects the text up to the matching quote. There is no escape character: a literal can hold the
// other kind of quote but not its own. Text that ends before the closing quote is an error.
RCODE F_XPathTokenizer::getLiteral(TKUINT16 uzQuote, F_XPathToken *pToken) {
  TKUINT uiChars = 0;
  for (;;) {
    TKUINT16 uz;
    RCODE rc = getChar(&uz);
    if (rc != TK_OK) {
      return rc;
    }
    if (!uz) {
      return DB_ERR_BAD_BINARY_LITERAL;
    }
    // Room for this character and the terminator, requested before the quote is tested, so that
    // even an empty literal has a buffer to put its 0 in.
    if ((rc = pToken->reserve((uiChars + 2) * sizeof(TKUINT16))) != TK_OK) {
      return rc;
    }
    TKUINT16 *puzText = reinterpret_cast<TKUINT16 *>(pToken->m_pucBuf);
    if (uz == uzQuote) {
      puzText[uiChars] = 0;
      pToken->m_puzLocal = puzText;
      pToken->m_uiType = XPTOK_LITERAL;
      return TK_OK;
    }
    puzText[uiChars++] = uz;
  }
}

// After "binary": "(", a quoted run of hexadecimal digits with white space
// anywhere, ")".
RCODE F_XPathTokenizer::getBinary(F_XPathToken *pToken) {
  IF_XML *pXml = f_getXmlObjPtr();
  TKUINT16 uz;
  RCODE rc;
  if ((rc = getChar(&uz)) != TK_OK) { // the "(" seen by the caller
    return rc;
  }
  if ((rc = skipWhitespace()) != TK_OK || (rc = getChar(&uz)) != TK_OK) {
    return rc;
  }
  if (!uz) {
    return DB_ERR_BAD_BINARY_LITERAL;
  }
  if (uz != '"' && uz != '\'') {
    return TK_ERR_SYNTAX;
  }
  const TKUINT16 uzQuote = uz;
  TKUINT uiDigits = 0;
  for (;;) {
    if ((rc = getChar(&uz)) != TK_OK) {
      return rc;
    }
    if (!uz) {
      return DB_ERR_BAD_BINARY_LITERAL;
    }
    if (uz == uzQuote) {
      break;
    }
    if (pXml->isWhitespace(uz)) {
      continue;
    }
    TKBYTE ucNibble;
    if (!isHexDigit(uz, &ucNibble)) {
      return TK_ERR_SYNTAX;
    }
    // Two digits share a byte, the first in the high half. "4Af" stores 0x4A, then 0xF0, with a
    // length of (3 + 1) / 2 = 2, so an odd last digit leaves the low half 0.
    const TKUINT uiByte = uiDigits / 2;
    if ((rc = pToken->reserve(uiByte + 1)) != TK_OK) {
      return rc;
    }
    // The first digit assigns the whole byte, which wipes what the keyword's text left in this
    // buffer; only the second digit may OR into it.
    if (uiDigits % 2 == 0) {
      pToken->m_pucBuf[uiByte] = static_cast<TKBYTE>(ucNibble << 4);
    } else {
      pToken->m_pucBuf[uiByte] = static_cast<TKBYTE>(pToken->m_pucBuf[uiByte] | ucNibble);
    }
    uiDigits++;
  }
  if ((rc = skipWhitespace()) != TK_OK || (rc = getChar(&uz)) != TK_OK) {
    return rc;
  }
  if (uz != ')') {
    return TK_ERR_SYNTAX;
  }
  pToken->m_uiBinaryLen = (uiDigits + 1) / 2;
  pToken->m_uiType = XPTOK_BINARY;
  return TK_OK;
}

// After text, node and comment: "(", optional white space, ")".
RCODE F_XPathTokenizer::consumeEmptyParens() {
  TKUINT16 uz;
  RCODE rc;
  // The first character read is the "(" that getName saw and put back.
  if ((rc = getChar(&uz)) != TK_OK || (rc = skipWhitespace()) != TK_OK ||
      (rc = getChar(&uz)) != TK_OK) {
    return rc;
  }
  return uz == ')' ? TK_OK : TK_ERR_SYNTAX;
}

// Reads a name, with an optional prefix, and classifies it by what follows and by the previous
// token. "p:book" is stored as "p", 0, "book", 0 in one buffer, with m_puzPrefix at index 0 and
// m_puzLocal at index 2. The pointers are set only after the last character is stored, because the
// buffer may move while it grows.
RCODE F_XPathTokenizer::getName(TKUINT16 uzFirst, F_XPathToken *pToken) {
  IF_XML *pXml = f_getXmlObjPtr();
  RCODE rc;
  TKUINT uiChars = 0;   // characters stored, terminators included
  TKUINT uiLocalAt = 0; // where the part being read starts
  bool bPrefixed = false;
  TKUINT16 uz = uzFirst;
  for (;;) {
    if ((rc = pToken->reserve((uiChars + 2) * sizeof(TKUINT16))) != TK_OK) {
      return rc;
    }
    reinterpret_cast<TKUINT16 *>(pToken->m_pucBuf)[uiChars++] = uz;
    if ((rc = getChar(&uz)) != TK_OK) {
      return rc;
    }
    // A colon belongs to the name only when a name character follows it directly. In "child::a"
    // and "p:*" it does not, so the name stops before the colon and the code after the loop
    // decides.
    if (uz == ':') {
      TKUINT16 uzAfter;
      if ((rc = getChar(&uzAfter)) != TK_OK) {
        return rc;
      }
      if (uzAfter && uzAfter != ':' && pXml->isNameChar(uzAfter)) {
        // A second prefix, as in "a:b:c", is not a name.
        if (bPrefixed) {
          return TK_ERR_SYNTAX;
        }
        // The prefix ends here; the local part follows.
        if ((rc = pToken->reserve((uiChars + 2) * sizeof(TKUINT16))) != TK_OK) {
          return rc;
        }
        reinterpret_cast<TKUINT16 *>(pToken->m_pucBuf)[uiChars++] = 0;
        bPrefixed = true;
        uiLocalAt = uiChars;
        uz = uzAfter;
        continue;
      }
      // Pushed in reverse, so the colon is read again before the character that followed it.
      if ((rc = ungetChar(uzAfter)) != TK_OK || (rc = ungetChar(':')) != TK_OK) {
        return rc;
      }
      break;
    }
    if (!uz || !pXml->isNameChar(uz)) {
      if ((rc = ungetChar(uz)) != TK_OK) {
        return rc;
      }
      break;
    }
  }
  TKUINT16 *puzText = reinterpret_cast<TKUINT16 *>(pToken->m_pucBuf);
  puzText[uiChars] = 0;
  // A prefixed name is finished here and is never taken for a keyword or an operator.
  if (bPrefixed) {
    pToken->m_puzPrefix = puzText;
    pToken->m_puzLocal = puzText + uiLocalAt;
    pToken->m_uiType = XPTOK_NAME;
    return TK_OK;
  }
  pToken->m_puzLocal = puzText;

  // What follows decides what an unprefixed name is.
  TKUINT16 uzNext;
  if ((rc = getChar(&uzNext)) != TK_OK) {
    return rc;
  }
  if (uzNext == '(') {
    if ((rc = ungetChar(uzNext)) != TK_OK) {
      return rc;
    }
    const XPathKeyword *pKw = xpathFindKeyword(puzText, true);
    // A name directly before "(" must be one of the known words; there are no user-defined
    // functions.
    if (!pKw) {
      return TK_ERR_SYNTAX;
    }
    pToken->m_uiType = pKw->uiTokenType;
    // The empty parentheses of the node tests and the whole content of "binary" become part of
    // this token. For the other keywords the "(" stays unread and is the next token.
    switch (pKw->uiTokenType) {
    case XPTOK_TEXT:
    case XPTOK_NODE:
    case XPTOK_COMMENT:
      if ((rc = consumeEmptyParens()) != TK_OK) {
        pToken->m_uiType = XPTOK_NONE;
      }
      return rc;
    case XPTOK_BINARY:
      pToken->m_puzLocal = nullptr; // the buffer now holds bytes
      if ((rc = getBinary(pToken)) != TK_OK) {
        pToken->m_uiType = XPTOK_NONE;
      }
      return rc;
    default:
      return TK_OK;
    }
  }
  if (uzNext == ':') {
    TKUINT16 uzAfter;
    if ((rc = getChar(&uzAfter)) != TK_OK) {
      return rc;
    }
    if (uzAfter == ':') {
      // Before "::" only an axis name is valid. Its axis goes into m_ui64Num, where explicitStep
      // looks for it.
      const XPathKeyword *pKw = xpathFindKeyword(puzText, false);
      if (!pKw) {
        return TK_ERR_SYNTAX;
      }
      // "::" is the next token.
      if ((rc = ungetChar(':')) != TK_OK || (rc = ungetChar(':')) != TK_OK) {
        return rc;
      }
      pToken->m_uiType = pKw->uiTokenType;
      pToken->m_ui64Num = pKw->uiAxis;
      return TK_OK;
    }
    // "p:*" keeps just the prefix; a null m_puzLocal goes with this token type.
    if (uzAfter == '*') {
      pToken->m_puzPrefix = puzText;
      pToken->m_puzLocal = nullptr;
      pToken->m_uiType = XPTOK_PREFIX_WILD;
      return TK_OK;
    }
    if ((rc = ungetChar(uzAfter)) != TK_OK || (rc = ungetChar(':')) != TK_OK) {
      return rc;
    }
  } else if ((rc = ungetChar(uzNext)) != TK_OK) {
    return rc;
  }
  // The operator words are not reserved. In "div div div" the first and third come where an
  // operand is due and are names, while the second follows a name and becomes XPTOK_DIV.
  if (xpathOperandExpected(m_uiLastType)) {
    pToken->m_uiType = XPTOK_NAME;
    return TK_OK;
  }
  for (const auto &opName : kOperatorNames) {
    if (uniEqualsAscii(puzText, opName.pszName)) {
      pToken->m_uiType = opName.uiType;
      pToken->m_puzLocal = nullptr;
      return TK_OK;
    }
  }
  // Two names in a row with no operator between them, as in "a b", end up here.
  return TK_ERR_SYNTAX;
}

// After a comparison: an optional {rule, rule...} list.
RCODE F_XPathTokenizer::getCompareRules(F_XPathToken *pToken) {
  RCODE rc;
  TKUINT16 uz;
  if ((rc = skipWhitespace()) != TK_OK || (rc = getChar(&uz)) != TK_OK) {
    return rc;
  }
  // Without a list the character goes back and the token's rules stay as they were.
  if (uz != '{') {
    return ungetChar(uz);
  }
  for (;;) {
    if ((rc = skipWhitespace()) != TK_OK) {
      return rc;
    }
    // Holds MAX_RULE_NAME characters and the 0; the length test below refuses the 70th character
    // before it could be written.
    char szName[MAX_RULE_NAME + 1];
    TKUINT uiLen = 0;
    for (;;) {
      if ((rc = getChar(&uz)) != TK_OK) {
        return rc;
      }
      if (!isRuleChar(uz)) {
        break;
      }
      if (uiLen == MAX_RULE_NAME) {
        return TK_ERR_SYNTAX;
      }
      szName[uiLen++] = static_cast<char>(uz);
    }
    szName[uiLen] = 0;
    TKUINT uiBit = 0;
    for (const auto &rule : kCompareRules) {
      if (strcmp(szName, rule.pszShort) == 0 || strcmp(szName, rule.pszLong) == 0) {
        uiBit = rule.uiBit;
        break;
      }
    }
    // An empty name matches no rule either, so "{}" and a trailing comma as in "{ci,}" are syntax
    // errors.
    if (!uiBit) {
      return TK_ERR_SYNTAX;
    }
    pToken->m_uiCompareRules |= uiBit;
    if (uz == '}') {
      return TK_OK;
    }
    if (uz != ',') {
      return TK_ERR_SYNTAX;
    }
  }
}

// ---------------------------------------------------------------------------
// Translator
// ---------------------------------------------------------------------------

RCODE F_XPath::parseQuery(F_IndexDb *pDb, const char *pszText, IF_Query *pQuery) {
  // Wraps the text in a memory stream and hands it to the stream version. pszText must not be
  // null, as its length is taken with strlen.
  IF_BufferIStream *pStream = nullptr;
  RCODE rc = AmbAllocBufferIStream(&pStream);
  if (rc != TK_OK) {
    return rc;
  }
  if ((rc = pStream->openStream(pszText, static_cast<TKUINT>(strlen(pszText)), nullptr)) == TK_OK) {
    rc = parseQuery(pDb, pStream, pQuery);
  }
  pStream->Release();
  return rc;
}

// Prepares the namespaces and the tokenizer, reads the first token and translates the rest. Every
// path goes through the cleanup at the end, so neither the stream nor the name table stays
// referenced after a failure.
RCODE F_XPath::parseQuery(F_IndexDb *pDb, IF_IStream *pStream, IF_Query *pQuery) {
  RCODE rc;
  if ((rc = pDb->getNameTable(&m_pNameTable)) == TK_OK) {
    m_tokenizer.setup(pStream);
    // Bindings of an earlier query on this object must not apply to this one.
    popNamespaces(getNamespaceCount());
    // Binds the missing prefix to no namespace, so that lookupName finds an entry for an
    // unprefixed name even when the query declares no default. This has to come before the
    // declarations are parsed.
    if ((rc = pushNamespace(static_cast<const TKUINT16 *>(nullptr),
                            static_cast<const TKUINT16 *>(nullptr))) == TK_OK &&
        (rc = getNextToken()) == TK_OK) {
      if (m_token.m_uiType == XPTOK_LBRACE) {
        rc = parseDeclarations();
      }
      if (rc == TK_OK) {
        rc = translate(pDb, pQuery);
      }
    }
  }
  m_tokenizer.setup(nullptr);
  if (m_pNameTable) {
    m_pNameTable->Release();
    m_pNameTable = nullptr;
  }
  return rc;
}

// {xmlns="uri", xmlns:p="uri", ...}; leaves the token after "}" current.
RCODE F_XPath::parseDeclarations() {
  static const TKUINT16 uzXmlns[] = {'x', 'm', 'l', 'n', 's', 0};
  RCODE rc;
  for (;;) {
    if ((rc = getNextToken()) != TK_OK) {
      return rc;
    }
    // At least one declaration is required: in "{}" the brace arrives here and is refused.
    if (m_token.m_uiType != XPTOK_NAME) {
      return TK_ERR_SYNTAX;
    }
    const TKUINT16 *puzPrefix = nullptr;
    if (m_token.m_puzPrefix) {
      if (!ambUniEqual(m_token.m_puzPrefix, uzXmlns)) {
        return TK_ERR_SYNTAX;
      }
      puzPrefix = m_token.m_puzLocal;
    } else if (!ambUniEqual(m_token.m_puzLocal, uzXmlns)) {
      return TK_ERR_SYNTAX;
    }
    // The prefix lives in the token's buffer, which the next tokens reuse.
    TKUINT16 *puzPrefixCopy = nullptr;
    if (puzPrefix && (rc = ambUniDup(puzPrefix, &puzPrefixCopy)) != TK_OK) {
      return rc;
    }
    if ((rc = getNextToken()) == TK_OK) {
      // The tokenizer would accept a rule list after "=", which has no meaning in a declaration.
      if (m_token.m_uiType != XPTOK_EQ || m_token.m_uiCompareRules) {
        rc = TK_ERR_SYNTAX;
      } else if ((rc = getNextToken()) == TK_OK) {
        if (m_token.m_uiType != XPTOK_LITERAL) {
          rc = TK_ERR_SYNTAX;
        } else {
          // Both arguments are short-lived: the copy is freed just below and the literal lies in
          // the token buffer. A null prefix sets the default namespace.
          rc = pushNamespace(puzPrefixCopy, m_token.m_puzLocal);
        }
      }
    }
    if (puzPrefixCopy) {
      f_free(&puzPrefixCopy);
    }
    if (rc != TK_OK || (rc = getNextToken()) != TK_OK) {
      return rc;
    }
    if (m_token.m_uiType == XPTOK_RBRACE) {
      return getNextToken();
    }
    if (m_token.m_uiType != XPTOK_COMMA) {
      return TK_ERR_SYNTAX;
    }
  }
}

// A name test's dictionary number. Main-loop steps (bExplicitAxis false)
// resolve an unprefixed element name in the default namespace, then in no
// namespace; explicit axes resolve it in no namespace, then in any.
RCODE F_XPath::lookupName(F_IndexDb *pDb, TKUINT uiTagType, bool bExplicitAxis, TKUINT *puiId) {
  const TKUINT16 *puzPrefix = m_token.m_puzPrefix;
  const TKUINT16 *puzURI = nullptr;
  F_XMLNamespace *pNs = nullptr;
  RCODE rc;
  if (puzPrefix || !bExplicitAxis) {
    // A prefix that was never declared is a syntax error in the query, not a "not found" for the
    // caller.
    if (findNamespace(puzPrefix, &pNs) != TK_OK) {
      return TK_ERR_SYNTAX;
    }
    puzURI = pNs->getURI();
  }
  rc = m_pNameTable->getFromTagTypeAndName(pDb, uiTagType, m_token.m_puzLocal, nullptr, true,
                                           puzURI, puiId, nullptr);
  // The second attempt is for unprefixed names only; a prefix names one namespace, and looking
  // elsewhere would match the wrong name. The main-loop case skips it when puzURI is null, as the
  // first lookup already tried no namespace.
  if (rc == TK_ERR_NOT_FOUND && !puzPrefix) {
    if (bExplicitAxis) {
      rc = m_pNameTable->getFromTagTypeAndName(pDb, uiTagType, m_token.m_puzLocal, nullptr, false,
                                               nullptr, puiId, nullptr);
    } else if (puzURI) {
      rc = m_pNameTable->getFromTagTypeAndName(pDb, uiTagType, m_token.m_puzLocal, nullptr, true,
                                               nullptr, puiId, nullptr);
    }
    if (rc != TK_OK) {
      rc = TK_ERR_SYNTAX;
    }
  } else if (rc == TK_ERR_NOT_FOUND) {
    rc = TK_ERR_SYNTAX;
  }
  if (pNs) {
    pNs->Release();
  }
  return rc;
}

// An axis name or "@" is current: the step it opens.
RCODE F_XPath::explicitStep(F_IndexDb *pDb, IF_Query *pQuery, bool bAfterDSlash) {
  // The axis must be saved first, since reading the node test overwrites m_token.
  const TKUINT uiAxisToken = m_token.m_uiType;
  const eXPathAxisTypes eAxis = static_cast<eXPathAxisTypes>(m_token.m_ui64Num);
  TKUINT uiType;
  // The type a bare "*" or name stands for on this axis; comment(), text() and node() below
  // replace it.
  if (eAxis == ATTRIBUTE_AXIS || eAxis == NAMESPACE_AXIS) {
    uiType = ATTRIBUTE_NODE;
  } else if (eAxis == SELF_AXIS || eAxis == META_AXIS) {
    uiType = AMBX_ANY_NODE_TYPE;
  } else {
    uiType = ELEMENT_NODE;
  }
  RCODE rc;
  // "@" is complete in itself, while a spelled-out axis still has its "::" to consume.
  if (uiAxisToken != XPTOK_ATTR_SIGN) {
    if ((rc = getNextToken()) != TK_OK) {
      return rc;
    }
    if (m_token.m_uiType != XPTOK_AXIS_SEP) {
      return TK_ERR_SYNTAX;
    }
  }
  if ((rc = getNextToken()) != TK_OK) {
    return rc;
  }
  TKUINT uiId = 0;
  switch (m_token.m_uiType) {
  case XPTOK_ANY_NAME:
    break;
  case XPTOK_COMMENT:
    uiType = COMMENT_NODE;
    break;
  case XPTOK_TEXT:
    uiType = DATA_NODE;
    break;
  case XPTOK_NODE:
    uiType = AMBX_ANY_NODE_TYPE;
    break;
  case XPTOK_PREFIX_WILD:
  case XPTOK_PI:
    return TK_ERR_UNSUPPORTED;
  case XPTOK_NAME:
    if (eAxis == META_AXIS) {
      uiId = 0;
      // Meta names take no prefix, so "p:nodeid" leaves the id at 0 and is refused below.
      if (!m_token.m_puzPrefix) {
        for (const auto &meta : kMetaNames) {
          if (uniEqualsAscii(m_token.m_puzLocal, meta.pszName)) {
            uiId = meta.uiMeta;
            break;
          }
        }
      }
      if (!uiId) {
        return DB_ERR_Q_BAD_META_TYPE;
      }
    } else {
      // The self axis's principal node type is the element, as on the
      // child axis: a name there is an element name.
      const bool bAttr = uiType == ATTRIBUTE_NODE;
      if (eAxis == SELF_AXIS) {
        uiType = ELEMENT_NODE;
      }
      if ((rc = lookupName(pDb, bAttr ? ELM_ATTRIBUTE_TAG : ELM_ELEMENT_TAG, true, &uiId)) !=
          TK_OK) {
        return rc;
      }
    }
    break;
  default:
    return TK_ERR_SYNTAX;
  }
  if (bAfterDSlash && (rc = pQuery->addXPathComponent(DESCENDANT_OR_SELF_AXIS,
                                                      static_cast<eDomNodeType>(AMBX_ANY_NODE_TYPE),
                                                      0, nullptr)) != TK_OK) {
    return rc;
  }
  return pQuery->addXPathComponent(eAxis, static_cast<eDomNodeType>(uiType), uiId, nullptr);
}

// Turns tokens into build calls in reading order, without building a tree: operators, values and
// steps go to pQuery as they come. Between tokens it remembers the axis the last "/" or "//" chose
// and how deep the expression is nested. For "a//b" it adds a on the child axis, then b on the
// descendant axis. On failure the calls already made on pQuery are not undone.
RCODE F_XPath::translate(F_IndexDb *pDb, IF_Query *pQuery) {
  RCODE rc = TK_OK;
  eXPathAxisTypes eAxis = CHILD_AXIS;
  // Whether the "//" that set the descendant axis continues a path (it
  // followed a step) rather than starting one.
  bool bDSlashInPath = false;
  // Nesting bound: per open level, the operators inside it.
  TKUINT uiLevelOps[XPATH_MAX_DEPTH + 2];
  TKUINT uiLevel = 0;
  TKUINT uiDepth = 0;
  uiLevelOps[0] = 0;
  TKUINT uiPrevType = XPTOK_NONE;

  // Each "continue" below runs the step here, which records the token current at that moment and
  // reads the next. After "true()" or an explicit axis that is the last token those branches
  // consumed, not the one they started with.
  for (;; uiPrevType = m_token.m_uiType, rc = getNextToken()) {
    if (rc != TK_OK) {
      return rc;
    }
    const TKUINT uiType = m_token.m_uiType;
    const bool bMendDSlash = eAxis == DESCENDANT_AXIS && bDSlashInPath;
    switch (uiType) {
    case XPTOK_END:
      return TK_OK;
    case XPTOK_LPAREN:
    case XPTOK_LBRACKET:
      // Operators count towards the depth as well as brackets. uiLevel never exceeds uiDepth, so
      // this test also keeps the index into uiLevelOps in range.
      if (++uiDepth > XPATH_MAX_DEPTH) {
        return TK_ERR_SYNTAX;
      }
      uiLevelOps[++uiLevel] = 0;
      break;
    case XPTOK_RPAREN:
    case XPTOK_RBRACKET:
      // Closing a level gives back its bracket and the operators inside it. For "(a + b)" the
      // depth goes 1, 2, then 2 - (1 + 1) = 0. Operators outside all brackets are never given
      // back. A closing bracket with no open level leaves the count alone, which keeps it from
      // wrapping below 0.
      if (uiLevel) {
        uiDepth -= uiLevelOps[uiLevel--] + 1;
      }
      break;
    default:
      if (uiType <= XPTOK_MINUS) {
        if (++uiDepth > XPATH_MAX_DEPTH) {
          return TK_ERR_SYNTAX;
        }
        uiLevelOps[uiLevel]++;
      }
      break;
    }
    // The token number is passed straight through as the operator, so tokens up to XPTOK_RBRACKET
    // must keep the same values as eQueryOperators.
    if (uiType <= XPTOK_RBRACKET) {
      if ((rc = pQuery->addOperator(static_cast<eQueryOperators>(uiType), m_token.m_uiCompareRules,
                                    nullptr)) != TK_OK) {
        return rc;
      }
      continue;
    }
    TKUINT uiNodeType = ELEMENT_NODE;
    TKUINT uiId = 0;
    switch (uiType) {
    // A slash adds nothing itself; it only sets the axis for the step that follows.
    case XPTOK_SLASH:
      eAxis = CHILD_AXIS;
      continue;
    case XPTOK_DSLASH:
      eAxis = DESCENDANT_AXIS;
      // In "a//b" the previous token is a name, so the path continues and this is true. At the
      // start of the query or after "[" an operand was due, so it is false.
      bDSlashInPath = !xpathOperandExpected(uiPrevType);
      continue;
    case XPTOK_DOT:
    case XPTOK_DOTDOT:
      // "//" before them means descendant-or-self, then the step.
      if (bMendDSlash &&
          (rc = pQuery->addXPathComponent(DESCENDANT_OR_SELF_AXIS,
                                          static_cast<eDomNodeType>(AMBX_ANY_NODE_TYPE), 0,
                                          nullptr)) != TK_OK) {
        return rc;
      }
      if ((rc = pQuery->addXPathComponent(uiType == XPTOK_DOT ? SELF_AXIS : PARENT_AXIS,
                                          static_cast<eDomNodeType>(AMBX_ANY_NODE_TYPE), 0,
                                          nullptr)) != TK_OK) {
        return rc;
      }
      // Like every step, ".." hands the next one the child axis: a name
      // after it belongs to a predicate or another operand, never to the
      // parent axis.
      eAxis = CHILD_AXIS;
      continue;
    case XPTOK_ANY_NAME:
      break;
    case XPTOK_NAME:
      if ((rc = lookupName(pDb, ELM_ELEMENT_TAG, false, &uiId)) != TK_OK) {
        return rc;
      }
      break;
    case XPTOK_COMMENT:
      uiNodeType = COMMENT_NODE;
      break;
    case XPTOK_TEXT:
      uiNodeType = DATA_NODE;
      break;
    case XPTOK_NODE:
      uiNodeType = AMBX_ANY_NODE_TYPE;
      break;
    case XPTOK_LITERAL:
      // The text is in the token's buffer, which the next token overwrites.
      if ((rc = pQuery->addUnicodeValue(m_token.m_puzLocal)) != TK_OK) {
        return rc;
      }
      continue;
    case XPTOK_NUMBER:
      if ((rc = pQuery->addUINT64Value(m_token.m_ui64Num)) != TK_OK) {
        return rc;
      }
      continue;
    case XPTOK_TRUE:
    case XPTOK_FALSE:
    case XPTOK_UNKNOWN:
      // The first flag is the value and the second marks "unknown": true gives (true, false),
      // false gives (false, false), unknown gives (false, true). The parentheses are consumed
      // here, so they reach neither addOperator nor the depth count.
      if ((rc = pQuery->addBoolean(uiType == XPTOK_TRUE, uiType == XPTOK_UNKNOWN)) != TK_OK ||
          (rc = getNextToken()) != TK_OK) {
        return rc;
      }
      if (m_token.m_uiType != XPTOK_LPAREN) {
        return DB_ERR_Q_EXPECTING_LPAREN;
      }
      if ((rc = getNextToken()) != TK_OK) {
        return rc;
      }
      if (m_token.m_uiType != XPTOK_RPAREN) {
        return DB_ERR_Q_UNEXPECTED_TOKEN;
      }
      continue;
    case XPTOK_BINARY:
      if ((rc = pQuery->addBinaryValue(m_token.m_pucBuf, m_token.m_uiBinaryLen)) != TK_OK) {
        return rc;
      }
      continue;
    case XPTOK_FUNCCB: {
      AMBROX_QueryValFunc *pFunc = f_new AMBROX_QueryValFunc;
      if (!pFunc) {
        return TK_ERR_MEM;
      }
      rc = pQuery->addFunction(pFunc, true);
      // Gives up the reference from creation whether or not the call succeeded, so on failure the
      // object is not leaked.
      pFunc->Release();
      if (rc != TK_OK) {
        return rc;
      }
      continue;
    }
    default:
      // explicitStep consumes the axis, its separator and the node test, leaving the test as the
      // current token.
      if (uiType >= XPTOK_AXIS_FIRST && uiType <= XPTOK_META_AXIS) {
        if ((rc = explicitStep(pDb, pQuery, bMendDSlash)) != TK_OK) {
          return rc;
        }
        eAxis = CHILD_AXIS;
        continue;
      }
      if (uiType >= XPTOK_FUNC_FIRST && uiType <= XPTOK_FUNC_LAST) {
        if ((rc = pQuery->addFunction(static_cast<eQueryFunctions>(0))) != TK_OK) {
          return rc;
        }
        continue;
      }
      return TK_ERR_SYNTAX;
    }
    // A node test on the current axis.
    if ((rc = pQuery->addXPathComponent(eAxis, static_cast<eDomNodeType>(uiNodeType), uiId,
                                        nullptr)) != TK_OK) {
      return rc;
    }
    // A "//" applies to one step only: in "a//b[c]" the name c is back on the child axis.
    eAxis = CHILD_AXIS;
  }
}

// ---------------------------------------------------------------------------
// funcCB's function object
// ---------------------------------------------------------------------------

RCODE AMBROX_QueryValFunc::getValue(IF_Db *, IF_DOMNode *, ValIterator eValueToGet,
                                    QueryValueTypes *peValType, bool *pbLastValue, void *pvVal,
                                    F_DynaBuf *pDynaBuf) {
  // Removes what an earlier value may have left in the caller's buffer; the boolean below goes out
  // through pvVal instead.
  if (pDynaBuf && pDynaBuf->getDataLength()) {
    pDynaBuf->truncateData(0);
  }
  // Behaves as a sequence holding the single value true. First and last are that value, and moving
  // on ends at once with TK_ERR_EOF. Requests other than these three get TK_ERR_BOF, as nothing
  // comes before it.
  switch (eValueToGet) {
  case GET_FIRST_VAL:
  case GET_LAST_VAL:
    *peValType = BOOL_VAL;
    *static_cast<AmbxBoolType *>(pvVal) = TRUE_BOOL;
    *pbLastValue = true;
    return TK_OK;
  case GET_NEXT_VAL:
    return TK_ERR_EOF;
  default:
    return TK_ERR_BOF;
  }
}

// Hands out the same object with one more reference, which the receiver must release. This suits
// getValue, which keeps no position or other state in the object; adding such state would require
// a real copy here.
RCODE AMBROX_QueryValFunc::cloneSelf(IF_QueryValFunc **ppNewObj) {
  AddRef();
  *ppNewObj = this;
  return TK_OK;
}
