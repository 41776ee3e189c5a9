// Query text: the tokenizer and the translator that turns XPath-like text
// into the query builder's calls (addXPathComponent, addOperator, the value
// calls, addBoolean and addFunction).
//
// The translator keeps almost no grammar of its own: precedence,
// parentheses, predicates and function arguments are arranged and checked
// by the builder. What it owns is the reading of tokens, the resolution of
// names to dictionary numbers, of prefixes to the namespaces declared in
// the text's leading {...} block, and a bound on how deep the text may nest
// (the builder's tree is walked recursively by gathering, planning and
// evaluation, so outside text must not make it arbitrarily deep).
//
// Ownership: a parser object lives for one F_Query::setupQueryExpr call on
// that caller's stack; the tokenizer holds its stream (one reference) only
// while a parse runs. Threading: one parser belongs to one thread and
// takes no locks; the name table is used with a reference held for the
// whole parse.
//
// Statuses a parse returns (besides 0):
//   TK_ERR_SYNTAX (0xC045)            any text not described by the grammar,
//                                     an undeclared prefix, an unknown name,
//                                     a text nested deeper than
//                                     XPATH_MAX_DEPTH
//   TK_ERR_NUM_OVERFLOW (0xC020)      a number above 2^64 - 1
//   DB_ERR_BAD_BINARY_LITERAL (0xD196) the text ends inside a literal or a
//                                     binary literal
//   TK_ERR_UNSUPPORTED (0xC05F)       a prefix wildcard or
//                                     processing-instruction() after an
//                                     explicit axis; every built-in function
//                                     (the builder refuses them)
//   DB_ERR_Q_BAD_META_TYPE (0xD315)   an unknown name on the meta:: axis
//   DB_ERR_Q_EXPECTING_LPAREN (0xD307), DB_ERR_Q_UNEXPECTED_TOKEN (0xD319)
//                                     true(), false(), unknown() not
//                                     followed by "(" and ")"
//   TK_ERR_MEM (0xC037); the stream's, the name table's and the builder's
//   own statuses unchanged (TK_ERR_BAD_UTF8 for bad UTF-8 text).
#ifndef AMBROX_QUERY_XPATH_H
#define AMBROX_QUERY_XPATH_H

#include "ambrox/ambrox.h"
#include "ambrox/dom/xmlns.h"
#include "ambrox/query/indexdb.h"

class F_IndexDb;

// Token types; 1-24 are the eQueryOperators codes.
enum eXPathTokenTypes {
  XPTOK_NONE = 0,
  XPTOK_AND = 1,
  XPTOK_OR = 2,
  XPTOK_NOT = 3,
  XPTOK_EQ = 4,
  XPTOK_NE = 5,
  XPTOK_APPROX_EQ = 6,
  XPTOK_LT = 7,
  XPTOK_LE = 8,
  XPTOK_GT = 9,
  XPTOK_GE = 10,
  XPTOK_BITAND = 11,
  XPTOK_BITOR = 12,
  XPTOK_BITXOR = 13,
  XPTOK_MULT = 14,
  XPTOK_DIV = 15,
  XPTOK_MOD = 16,
  XPTOK_PLUS = 17,
  XPTOK_MINUS = 18,
  XPTOK_LPAREN = 20,
  XPTOK_RPAREN = 21,
  XPTOK_LBRACKET = 23,
  XPTOK_RBRACKET = 24,
  XPTOK_SLASH = 25,
  XPTOK_DSLASH = 26,
  XPTOK_UNION = 27,
  XPTOK_DOT = 28,
  XPTOK_DOTDOT = 29,
  XPTOK_COMMA = 30,
  XPTOK_AXIS_SEP = 31,
  XPTOK_ANY_NAME = 32,
  XPTOK_PREFIX_WILD = 33,
  XPTOK_NAME = 34,
  XPTOK_COMMENT = 35,
  XPTOK_TEXT = 36,
  XPTOK_PI = 37,
  XPTOK_NODE = 38,
  XPTOK_AXIS_FIRST = 39, // ancestor; 39-51 the axis names in table order
  XPTOK_AXIS_SELF = 51,
  XPTOK_ATTR_SIGN = 52,
  XPTOK_META_AXIS = 53,
  XPTOK_LITERAL = 54,
  XPTOK_NUMBER = 55,
  XPTOK_VARIABLE = 56,
  XPTOK_LBRACE = 57,
  XPTOK_RBRACE = 58,
  XPTOK_FUNC_FIRST = 59, // last; 59-85 the function names in table order
  XPTOK_TRUE = 77,
  XPTOK_FALSE = 78,
  XPTOK_UNKNOWN = 79,
  XPTOK_FUNC_LAST = 85,
  XPTOK_BINARY = 86,
  XPTOK_FUNCCB = 87,
  XPTOK_END = 88
};

// The deepest nesting a text may have: open parentheses and brackets, plus
// the unary and binary operators inside each open level.
inline constexpr TKUINT XPATH_MAX_DEPTH = 256;

// Whether a name or "*" after a token of this type is an operand (a name
// test) rather than an operator.
bool xpathOperandExpected(TKUINT uiLastTokenType);

// One entry of the keyword table: names that become tokens of their own
// when "(" (bParen) or "::" (otherwise) follows them directly.
struct XPathKeyword {
  const char *pszName;
  TKUINT uiTokenType;
  TKUINT uiAxis; // axis code of an axis name, else 0
  bool bParen;
};
// The table and its length; lookup by exact name and follower.
const XPathKeyword *xpathFindKeyword(const TKUINT16 *puzName, bool bParen);

class F_XPathBase : public F_Object {
public:
  F_XPathBase() = default;
  ~F_XPathBase() override = default;
};

// One token. The buffer holds UTF-16 text (names, literals) or the bytes
// of a binary literal; it is owned and freed by the destructor.
class F_XPathToken : public F_XPathBase {
public:
  F_XPathToken() = default;
  ~F_XPathToken() override;
  F_XPathToken(const F_XPathToken &) = delete;
  F_XPathToken &operator=(const F_XPathToken &) = delete;

  void reset() {
    m_uiType = XPTOK_NONE;
    m_uiCompareRules = 0;
    m_ui64Num = 0;
    m_puzPrefix = nullptr;
    m_puzLocal = nullptr;
    m_uiBinaryLen = 0;
  }
  // Makes room for uiBytes bytes, keeping the contents; TK_ERR_MEM.
  RCODE reserve(TKUINT uiBytes);

  TKUINT m_uiType = XPTOK_NONE;
  TKUINT m_uiCompareRules = 0;
  TKBYTE *m_pucBuf = nullptr;
  TKUINT m_uiBufSize = 0;
  TKUINT m_uiBinaryLen = 0;
  TKUINT64 m_ui64Num = 0; // number, or the axis code of an axis token
  TKUINT16 *m_puzPrefix = nullptr;
  TKUINT16 *m_puzLocal = nullptr;
};

class F_XPathTokenizer : public F_XPathBase, public F_XMLNamespaceMgr {
public:
  F_XPathTokenizer() = default;
  ~F_XPathTokenizer() override { setup(nullptr); }

  // Releases the previous stream and holds the new one (null: release only).
  // The last token type starts again at none.
  void setup(IF_IStream *pStream);

  // The next token; the last token type is updated on every return.
  RCODE getNextToken(F_XPathToken *pToken);

  // Characters: 0 at the end of the text (the stream's end or a NUL),
  // and from then on.
  RCODE getChar(TKUINT16 *puzChar);
  RCODE peekChar(TKUINT16 *puzChar);
  // Character 0 is ignored; a fifth pushed character is
  // DB_ERR_BUFFER_OVERFLOW.
  RCODE ungetChar(TKUINT16 uzChar);
  RCODE skipWhitespace();
  TKUINT lastTokenType() const { return m_uiLastType; }

private:
  RCODE readToken(F_XPathToken *pToken);
  RCODE getNumber(TKUINT16 uzFirst, F_XPathToken *pToken);
  RCODE getLiteral(TKUINT16 uzQuote, F_XPathToken *pToken);
  RCODE getBinary(F_XPathToken *pToken);
  RCODE getName(TKUINT16 uzFirst, F_XPathToken *pToken);
  RCODE getCompareRules(F_XPathToken *pToken);
  RCODE consumeEmptyParens();

  IF_IStream *m_pStream = nullptr;
  TKUINT16 m_uzPushed[4] = {};
  TKUINT m_uiPushed = 0;
  bool m_bAtEnd = false; // the end was read: the stream is not read again
  TKUINT m_uiLastType = XPTOK_NONE;
};

class F_XPath : public F_XPathBase, public F_XMLNamespaceMgr {
public:
  F_XPath() = default;
  ~F_XPath() override = default;

  // The NUL-terminated UTF-8 text over a memory stream.
  RCODE parseQuery(F_IndexDb *pDb, const char *pszText, IF_Query *pQuery);
  // The whole stream, as build calls on pQuery. The query keeps what was
  // built before a failure.
  RCODE parseQuery(F_IndexDb *pDb, IF_IStream *pStream, IF_Query *pQuery);
  RCODE getNextToken() { return m_tokenizer.getNextToken(&m_token); }

private:
  RCODE parseDeclarations();
  RCODE translate(F_IndexDb *pDb, IF_Query *pQuery);
  RCODE lookupName(F_IndexDb *pDb, TKUINT uiTagType, bool bExplicitAxis, TKUINT *puiId);
  RCODE explicitStep(F_IndexDb *pDb, IF_Query *pQuery, bool bAfterDSlash);

  F_XPathTokenizer m_tokenizer;
  F_XPathToken m_token;
  class F_NameTable *m_pNameTable = nullptr;
};

// The function object of the funcCB keyword: it answers true, once.
class AMBROX_QueryValFunc : public IF_QueryValFunc {
public:
  RCODE getValue(IF_Db *pDb, IF_DOMNode *pContextNode, ValIterator eValueToGet,
                 QueryValueTypes *peValType, bool *pbLastValue, void *pvVal,
                 F_DynaBuf *pDynaBuf) override;
  RCODE cloneSelf(IF_QueryValFunc **ppNewObj) override;
};

#endif // AMBROX_QUERY_XPATH_H
