// Query operands: the arithmetic table cell by cell, division edges (no
// signal for the smallest value by -1), negation, comparisons across kinds
// and signedness, binary prefixes, wildcards in constants, the caller's
// comparer and the sounds-like match.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "ambrox/query/operand.h"
#include "support/storage_env.h"

namespace {

// Adds nothing to ToolkitTest. It gives the tests below their own suite name while they keep that
// fixture's setup.
class QueryOperand : public storage_test::ToolkitTest {};

// Stores the 64-bit pattern as given, whatever the kind, without a range check. That is how
// num(INT64_VAL, kMinI64) makes the smallest signed value and num(MISSING_VAL, 0) an operand
// without a value. Flags and length stay 0 from the initializer.
QueryValue num(QueryValueTypes eType, TKUINT64 ui64Val) {
  QueryValue v = {};
  v.eValType = eType;
  v.val.ui64Val = ui64Val;
  return v;
}
// Turns a negative number into its two's complement pattern, so -1 becomes 64 one bits and can
// pass through the unsigned field that num fills.
QueryValue sgn(QueryValueTypes eType, TKINT64 i64Val) {
  return num(eType, static_cast<TKUINT64>(i64Val));
}
// Borrows the string instead of copying it, so psz must outlive the value; the callers pass
// literals. The const_cast is there because pucBuf is not const.
QueryValue text(const char *psz, TKUINT uiFlags = 0) {
  QueryValue v = {};
  v.eValType = UTF8_VAL;
  v.uiFlags = uiFlags;
  // The terminating NUL counts: "abc" has length 4 and the empty string 1. An empty text is
  // therefore not the same as an operand of length 0.
  v.uiDataLen = static_cast<TKUINT>(strlen(psz) + 1);
  v.val.pucBuf = reinterpret_cast<TKBYTE *>(const_cast<char *>(psz));
  return v;
}
// Takes the length from the caller, so a value may cover just the front of an array: bin(b123, 2)
// is 01 02 and equals bin(b12, 2), and bin(b12, 0) is empty. The bytes are borrowed and must
// outlive the value.
QueryValue bin(const TKBYTE *puc, TKUINT uiLen) {
  QueryValue v = {};
  v.eValType = BINARY_VAL;
  v.uiDataLen = uiLen;
  v.val.pucBuf = const_cast<TKBYTE *>(puc);
  return v;
}
// Takes the three-state type, not bool, so that UNKNOWN_BOOL can be an operand as well.
QueryValue boolean(AmbxBoolType e) {
  QueryValue v = {};
  v.eValType = BOOL_VAL;
  v.val.eBool = e;
  return v;
}

// The bit pattern of -2^63. Its negation, 2^63, is one above the largest signed 64-bit value, so a
// plain signed division by -1 overflows, which C++ leaves undefined. The cases expect the quotient
// to wrap back to this same pattern and the remainder to be 0.
constexpr TKUINT64 kMinI64 = 0x8000000000000000ULL;

// One call of fqArithmeticOperator and its outcome. With a nonzero rc the last two fields are
// placeholders that the loop does not compare.
struct ArithCase {
  const char *pszName;
  QueryValue left;
  QueryValue right;
  eQueryOperators eOp;
  RCODE rc;
  QueryValueTypes eType; // of the result
  // The expected bit pattern, also for signed results, which is why -42 is written as a cast to
  // the unsigned type. Kind and pattern together identify the result: the same bits under
  // UINT64_VAL would be a huge number.
  TKUINT64 ui64Val;
};

TEST_F(QueryOperand, ArithmeticCells) {
  // Serves two purposes: as a signed result it is -1 (2 - 3), as an unsigned operand it is the
  // largest value, so that adding 2 wraps round to 1.
  const TKUINT64 m1 = static_cast<TKUINT64>(-1);
  // The sign of the result often picks its kind: 5 + -3 gives unsigned 2, while 3 + -5 gives
  // signed -2. A native operand with a 64-bit one gives a 64-bit kind, as in -6 * 7. Signed
  // division truncates towards zero, so -7 / 2 is -3 with remainder -1. Mixed division works on
  // the raw patterns: 7 / -1 divides by 2^64 - 1 and gives 0.
  const ArithCase cases[] = {
      // Bit operators: native bits as they are; 64-bit negatives count as 0.
      {"bitand native", sgn(INT_VAL, -1), num(UINT_VAL, 0xF0), AMBX_BITAND_OP, 0, UINT_VAL, 0xF0},
      {"bitand 64 negative", sgn(INT64_VAL, -1), num(UINT64_VAL, 0xF0), AMBX_BITAND_OP, 0,
       UINT64_VAL, 0},
      {"bitor 64 negative right", num(UINT64_VAL, 0x0F), sgn(INT64_VAL, -8), AMBX_BITOR_OP, 0,
       UINT64_VAL, 0x0F},
      {"bitxor", num(UINT_VAL, 0xFF), num(UINT_VAL, 0x0F), AMBX_BITXOR_OP, 0, UINT_VAL, 0xF0},
      // Multiplication.
      {"mult UU", num(UINT_VAL, 6), num(UINT_VAL, 7), AMBX_MULT_OP, 0, UINT_VAL, 42},
      {"mult US", num(UINT64_VAL, 6), sgn(INT64_VAL, -7), AMBX_MULT_OP, 0, INT64_VAL,
       static_cast<TKUINT64>(-42)},
      {"mult SU positive stays S", sgn(INT_VAL, 6), num(UINT_VAL, 7), AMBX_MULT_OP, 0, INT_VAL, 42},
      {"mult SS by sign +", sgn(INT_VAL, -6), sgn(INT_VAL, -7), AMBX_MULT_OP, 0, UINT_VAL, 42},
      {"mult SS by sign -", sgn(INT64_VAL, -6), sgn(INT_VAL, 7), AMBX_MULT_OP, 0, INT64_VAL,
       static_cast<TKUINT64>(-42)},
      // Division and remainder.
      {"div UU", num(UINT_VAL, 7), num(UINT_VAL, 2), AMBX_DIV_OP, 0, UINT_VAL, 3},
      {"div by 0", num(UINT_VAL, 7), num(UINT_VAL, 0), AMBX_DIV_OP, 0, MISSING_VAL, 0},
      {"mod by 0", num(UINT_VAL, 7), num(UINT_VAL, 0), AMBX_MOD_OP, 0, MISSING_VAL, 0},
      {"div US patterns", num(UINT64_VAL, 7), sgn(INT64_VAL, -1), AMBX_DIV_OP, 0, INT64_VAL, 0},
      {"div SS", sgn(INT_VAL, -7), sgn(INT_VAL, 2), AMBX_DIV_OP, 0, INT_VAL,
       static_cast<TKUINT64>(-3)},
      {"mod SS", sgn(INT_VAL, -7), sgn(INT_VAL, 2), AMBX_MOD_OP, 0, INT_VAL, m1},
      {"mod SU patterns", sgn(INT64_VAL, 7), num(UINT64_VAL, 4), AMBX_MOD_OP, 0, INT64_VAL, 3},
      {"min / -1 wraps", num(INT64_VAL, kMinI64), sgn(INT64_VAL, -1), AMBX_DIV_OP, 0, INT64_VAL,
       kMinI64},
      {"min % -1 is 0", num(INT64_VAL, kMinI64), sgn(INT64_VAL, -1), AMBX_MOD_OP, 0, UINT64_VAL, 0},
      {"native min / -1", num(INT_VAL, kMinI64), sgn(INT_VAL, -1), AMBX_DIV_OP, 0, INT_VAL,
       kMinI64},
      {"native min % -1", num(INT_VAL, kMinI64), sgn(INT_VAL, -1), AMBX_MOD_OP, 0, UINT_VAL, 0},
      // Addition.
      {"5 + -3", num(UINT_VAL, 5), sgn(INT_VAL, -3), AMBX_PLUS_OP, 0, UINT_VAL, 2},
      {"3 + -5", num(UINT_VAL, 3), sgn(INT_VAL, -5), AMBX_PLUS_OP, 0, INT_VAL,
       static_cast<TKUINT64>(-2)},
      {"big U + -1 stays U", num(UINT64_VAL, 0x8000000000000005ULL), sgn(INT64_VAL, -1),
       AMBX_PLUS_OP, 0, UINT64_VAL, 0x8000000000000004ULL},
      {"-5 + 3 (SU)", sgn(INT_VAL, -5), num(UINT_VAL, 3), AMBX_PLUS_OP, 0, INT_VAL,
       static_cast<TKUINT64>(-2)},
      {"SU positive", sgn(INT64_VAL, 5), num(UINT64_VAL, 3), AMBX_PLUS_OP, 0, UINT64_VAL, 8},
      {"SS", sgn(INT_VAL, -5), sgn(INT_VAL, -3), AMBX_PLUS_OP, 0, INT_VAL,
       static_cast<TKUINT64>(-8)},
      {"UU wraps", num(UINT64_VAL, m1), num(UINT64_VAL, 2), AMBX_PLUS_OP, 0, UINT64_VAL, 1},
      // Subtraction.
      {"2 - 3 unsigned", num(UINT_VAL, 2), num(UINT_VAL, 3), AMBX_MINUS_OP, 0, INT_VAL, m1},
      {"3 - 2 unsigned", num(UINT_VAL, 3), num(UINT_VAL, 2), AMBX_MINUS_OP, 0, UINT_VAL, 1},
      {"US right negative", num(UINT_VAL, 3), sgn(INT_VAL, -2), AMBX_MINUS_OP, 0, UINT_VAL, 5},
      {"US by sign", num(UINT_VAL, 2), sgn(INT_VAL, 5), AMBX_MINUS_OP, 0, INT_VAL,
       static_cast<TKUINT64>(-3)},
      {"SU right above max", sgn(INT64_VAL, 1), num(UINT64_VAL, 0x8000000000000000ULL),
       AMBX_MINUS_OP, 0, INT64_VAL, 0x8000000000000001ULL},
      {"SU by sign", sgn(INT64_VAL, 5), num(UINT64_VAL, 3), AMBX_MINUS_OP, 0, UINT64_VAL, 2},
      {"SS left>0 right<0", sgn(INT_VAL, 5), sgn(INT_VAL, -3), AMBX_MINUS_OP, 0, UINT_VAL, 8},
      {"SS by sign", sgn(INT_VAL, -5), sgn(INT_VAL, -3), AMBX_MINUS_OP, 0, INT_VAL,
       static_cast<TKUINT64>(-2)},
      // Negation (the operand passed as both sides).
      {"neg unsigned", num(UINT_VAL, 5), num(UINT_VAL, 5), AMBX_NEG_OP, 0, INT_VAL,
       static_cast<TKUINT64>(-5)},
      {"neg signed", sgn(INT_VAL, -5), sgn(INT_VAL, -5), AMBX_NEG_OP, 0, UINT_VAL, 5},
      {"neg 64", sgn(INT64_VAL, 7), sgn(INT64_VAL, 7), AMBX_NEG_OP, 0, INT64_VAL,
       static_cast<TKUINT64>(-7)},
      {"neg 0", num(UINT64_VAL, 0), num(UINT64_VAL, 0), AMBX_NEG_OP, 0, UINT64_VAL, 0},
      // Kinds that are not numbers.
      {"text + 5", text("abc"), num(UINT_VAL, 5), AMBX_PLUS_OP, 0, UINT64_VAL, 5},
      {"text - -5 (UU cell, negative reads 0)", text("abc"), sgn(INT_VAL, -5), AMBX_MINUS_OP, 0,
       UINT64_VAL, 0},
      {"5 + text", num(UINT_VAL, 5), text("abc"), AMBX_PLUS_OP, TK_ERR_UNSUPPORTED, MISSING_VAL, 0},
      {"5 / text (refused before the divisor)", num(UINT_VAL, 5), text("x"), AMBX_DIV_OP,
       TK_ERR_UNSUPPORTED, MISSING_VAL, 0},
      {"bool / text: divisor reads 0", boolean(TRUE_BOOL), text("x"), AMBX_DIV_OP, 0, MISSING_VAL,
       0},
      {"missing left", num(MISSING_VAL, 0), num(UINT_VAL, 1), AMBX_PLUS_OP, 0, MISSING_VAL, 0},
      {"missing right", num(UINT_VAL, 1), num(MISSING_VAL, 0), AMBX_PLUS_OP, 0, MISSING_VAL, 0},
      {"not arithmetic", num(UINT_VAL, 1), num(UINT_VAL, 1), AMBX_EQ_OP, TK_ERR_SYNTAX, MISSING_VAL,
       0},
      {"past the table", num(UINT_VAL, 1), num(UINT_VAL, 1), AMBX_LPAREN_OP, TK_ERR_SYNTAX,
       MISSING_VAL, 0},
  };
  for (const ArithCase &c : cases) {
    SCOPED_TRACE(c.pszName);
    // The operands are copied so that the call works on its own values and the table keeps what
    // was written in it.
    QueryValue left = c.left;
    QueryValue right = c.right;
    // The payload starts as 0xDEAD so that an unwritten result shows. Division by 0 must succeed
    // with MISSING_VAL and a payload of 0, which fails here if the operator sets the kind and
    // leaves the value alone.
    QueryValue result = num(MISSING_VAL, 0xDEAD);
    ASSERT_EQ(c.rc, fqArithmeticOperator(&left, &right, c.eOp, &result));
    // After an expected error the result has no agreed content, so kind and value are compared for
    // successful calls alone.
    if (c.rc != TK_OK) {
      continue;
    }
    EXPECT_EQ(c.eType, result.eValType);
    EXPECT_EQ(c.ui64Val, result.val.ui64Val);
  }
}

// Nine rows fit the nine operators that ArithmeticCells computes with, and four cells the pairings
// UU, US, SU and SS in its case names. The bounds are written out here, so a new row or column in
// the table needs them changed too.
TEST_F(QueryOperand, TableHasNoEmptyCell) {
  for (int iRow = 0; iRow < 9; iRow++) {
    for (int iCell = 0; iCell < 4; iCell++) {
      EXPECT_NE(nullptr, FQ_ArithOpTable[iRow][iCell]) << iRow << "," << iCell;
    }
  }
  // 2^63 - 1 is the last unsigned value that also fits a signed 64-bit integer. The case "SU right
  // above max" uses a right side one higher, 2^63, and expects 1 - 2^63 as a signed result.
  EXPECT_EQ(0x7FFFFFFFFFFFFFFFULL, gv_ui64MaxSignedIntVal);
  EXPECT_EQ(static_cast<TKUINT>(0x7FFFFFFFFFFFFFFFULL), gv_uiMaxSignedIntVal);
}

// Unlike ArithCase, the expected result counts for failing calls too: a bad operator has to leave
// UNKNOWN_BOOL behind.
struct CmpCase {
  const char *pszName;
  QueryValue left;
  QueryValue right;
  eQueryOperators eOp;
  TKUINT uiRules;
  bool bNotted;
  RCODE rc;
  AmbxBoolType eResult;
};

TEST_F(QueryOperand, Comparisons) {
  // The arrays share beginnings on purpose: 01 02 is a prefix of 01 02 03, so length decides
  // between them, while 01 02 and 01 03 differ in the last byte.
  static const TKBYTE b123[] = {1, 2, 3};
  static const TKBYTE b12[] = {1, 2};
  static const TKBYTE b13[] = {1, 3};
  // Read as a signed char this byte would be -1 and sort below 01. As an unsigned byte it is 255
  // and sorts above, although the other value is longer.
  static const TKBYTE bFF[] = {0xFF};
  const TKUINT C = VAL_IS_CONSTANT;
  // In the sounds-like rows, the words of the constant are what must be found in the other text,
  // in whatever order. "smith" as the constant matches "john smith", but "john smith" as the
  // constant fails against "smith", since john has no partner. An empty constant has no word to
  // look for and matches. Where neither side is text, the answer is false before negation.
  const CmpCase cases[] = {
      // Numbers across kinds and signedness.
      {"u 5 == s 5", num(UINT_VAL, 5), sgn(INT64_VAL, 5), AMBX_EQ_OP, 0, false, 0, TRUE_BOOL},
      {"s -1 < u 0", sgn(INT_VAL, -1), num(UINT64_VAL, 0), AMBX_LT_OP, 0, false, 0, TRUE_BOOL},
      {"u 2^63 > s max", num(UINT64_VAL, 1ULL << 63), sgn(INT64_VAL, INT64_MAX), AMBX_GT_OP, 0,
       false, 0, TRUE_BOOL},
      {"u 0 > s -1", num(UINT_VAL, 0), sgn(INT_VAL, -1), AMBX_GT_OP, 0, false, 0, TRUE_BOOL},
      {"s -3 < s -2", sgn(INT64_VAL, -3), sgn(INT_VAL, -2), AMBX_LT_OP, 0, false, 0, TRUE_BOOL},
      {"u 7 >= u 7", num(UINT_VAL, 7), num(UINT64_VAL, 7), AMBX_GE_OP, 0, false, 0, TRUE_BOOL},
      {"u 7 <= u 6", num(UINT_VAL, 7), num(UINT_VAL, 6), AMBX_LE_OP, 0, false, 0, FALSE_BOOL},
      {"u 7 != u 6", num(UINT_VAL, 7), num(UINT_VAL, 6), AMBX_NE_OP, 0, false, 0, TRUE_BOOL},
      // Booleans.
      {"bool true > false", boolean(TRUE_BOOL), boolean(FALSE_BOOL), AMBX_GT_OP, 0, false, 0,
       TRUE_BOOL},
      {"bool eq", boolean(UNKNOWN_BOOL), boolean(UNKNOWN_BOOL), AMBX_EQ_OP, 0, false, 0, TRUE_BOOL},
      // Binary: prefixes are smaller.
      {"01 02 03 > 01 02", bin(b123, 3), bin(b12, 2), AMBX_GT_OP, 0, false, 0, TRUE_BOOL},
      {"01 02 < 01 03", bin(b12, 2), bin(b13, 2), AMBX_LT_OP, 0, false, 0, TRUE_BOOL},
      {"FF > 01 02 03 (unsigned bytes)", bin(bFF, 1), bin(b123, 3), AMBX_GT_OP, 0, false, 0,
       TRUE_BOOL},
      {"empty < 01", bin(b12, 0), bin(b12, 1), AMBX_LT_OP, 0, false, 0, TRUE_BOOL},
      {"binary eq", bin(b12, 2), bin(b123, 2), AMBX_EQ_OP, 0, false, 0, TRUE_BOOL},
      // Kinds that do not match: false, or true when negated, never an error.
      {"text vs number", text("5"), num(UINT_VAL, 5), AMBX_EQ_OP, 0, false, 0, FALSE_BOOL},
      {"text vs number negated", text("5"), num(UINT_VAL, 5), AMBX_EQ_OP, 0, true, 0, TRUE_BOOL},
      {"binary vs text", bin(b12, 2), text("ab"), AMBX_LT_OP, 0, false, 0, FALSE_BOOL},
      {"missing", num(MISSING_VAL, 0), num(MISSING_VAL, 0), AMBX_EQ_OP, 0, false, 0, FALSE_BOOL},
      {"missing negated", num(MISSING_VAL, 0), num(UINT_VAL, 0), AMBX_NE_OP, 0, true, 0, TRUE_BOOL},
      {"bad operator", num(UINT_VAL, 1), num(UINT_VAL, 1), AMBX_PLUS_OP, 0, false,
       DB_ERR_BAD_QUERY_OPERATOR, UNKNOWN_BOOL},
      {"bad operator logical", num(UINT_VAL, 1), num(UINT_VAL, 1), AMBX_AND_OP, 0, false,
       DB_ERR_BAD_QUERY_OPERATOR, UNKNOWN_BOOL},
      // Text.
      {"text ci eq", text("Hello"), text("hello"), AMBX_EQ_OP, COMPARE_CASE_INSENSITIVE, false, 0,
       TRUE_BOOL},
      {"text cs ne", text("Hello"), text("hello"), AMBX_EQ_OP, 0, false, 0, FALSE_BOOL},
      {"text lt", text("apple"), text("banana"), AMBX_LT_OP, 0, false, 0, TRUE_BOOL},
      // Wildcards: only in constants, only for EQ and NE.
      {"prefix* matches", text("regi"), text("registry"), AMBX_EQ_OP, 0, false, 0, FALSE_BOOL},
      {"const prefix* eq", text("regi*", C), text("registry"), AMBX_EQ_OP, 0, false, 0, TRUE_BOOL},
      {"const prefix* ne", text("regi*", C), text("registry"), AMBX_NE_OP, 0, false, 0, FALSE_BOOL},
      {"node text * is literal", text("registry"), text("regi*"), AMBX_EQ_OP, 0, false, 0,
       FALSE_BOOL},
      {"const right side", text("registry"), text("regi*", C), AMBX_EQ_OP, 0, false, 0, TRUE_BOOL},
      {"lt compares * literally", text("regi*", C), text("registry"), AMBX_LT_OP, 0, false, 0,
       TRUE_BOOL},
      {"escaped * is literal", text("regi\\*", C), text("registry"), AMBX_EQ_OP, 0, false, 0,
       FALSE_BOOL},
      {"escaped * matches a star", text("regi\\*", C), text("regi*"), AMBX_EQ_OP, 0, false, 0,
       TRUE_BOOL},
      {"*d against abc", text("*d", C), text("abc"), AMBX_EQ_OP, 0, false, 0, FALSE_BOOL},
      {"*d against abc ne", text("*d", C), text("abc"), AMBX_NE_OP, 0, false, 0, TRUE_BOOL},
      {"middle * ci", text("H*O", C), text("hello"), AMBX_EQ_OP, COMPARE_CASE_INSENSITIVE, false, 0,
       TRUE_BOOL},
      {"all stars", text("**********************", C), text("abcdefghijklmnopqrstuvwxyz"),
       AMBX_EQ_OP, 0, false, 0, TRUE_BOOL},
      // Sounds-like.
      {"approx two words any order", text("Smith John", C), text("jon smyth"), AMBX_APPROX_EQ_OP, 0,
       false, 0, TRUE_BOOL},
      {"approx same order", text("john smith", C), text("John Smith"), AMBX_APPROX_EQ_OP, 0, false,
       0, TRUE_BOOL},
      {"approx empty constant", text("", C), text("anything at all"), AMBX_APPROX_EQ_OP, 0, false,
       0, TRUE_BOOL},
      {"approx missing word", text("john brown", C), text("john smith"), AMBX_APPROX_EQ_OP, 0,
       false, 0, FALSE_BOOL},
      {"approx inner shorter", text("john smith", C), text("smith"), AMBX_APPROX_EQ_OP, 0, false, 0,
       FALSE_BOOL},
      {"approx constant right is outer", text("john smith"), text("smith", C), AMBX_APPROX_EQ_OP, 0,
       false, 0, TRUE_BOOL},
      {"approx non-text", num(UINT_VAL, 1), num(UINT_VAL, 1), AMBX_APPROX_EQ_OP, 0, false, 0,
       FALSE_BOOL},
      {"approx non-text negated", num(UINT_VAL, 1), num(UINT_VAL, 1), AMBX_APPROX_EQ_OP, 0, true, 0,
       TRUE_BOOL},
  };
  for (const CmpCase &c : cases) {
    SCOPED_TRACE(c.pszName);
    QueryValue left = c.left;
    QueryValue right = c.right;
    // Starting from FALSE_BOOL makes the two bad operator rows meaningful: they expect
    // UNKNOWN_BOOL, so the call has to write the result even though it fails.
    AmbxBoolType eResult = FALSE_BOOL;
    // The null comparer selects the built-in comparison; CallerComparerReplacesBuiltIn covers the
    // other way.
    ASSERT_EQ(c.rc,
              fqCompareOperands(0, &left, &right, c.eOp, c.uiRules, nullptr, c.bNotted, &eResult));
    EXPECT_EQ(c.eResult, eResult);
  }
}

// fqCompare is stricter than fqCompareOperands: a number against a text is an error here, whereas
// the table above expects plain false for the same pair. A boolean on the left is the exception
// and compares with a number.
TEST_F(QueryOperand, CompareOrdersAndRefusals) {
  struct Case {
    const char *pszName;
    QueryValue left;
    QueryValue right;
    RCODE rc;
    int iSign;
  };
  static const TKBYTE b12[] = {1, 2};
  // In the last row the flag marks "a*" as a constant, yet the star is compared as a character and
  // sorts before the b of "ab". As a pattern it would have matched and given 0.
  const Case cases[] = {
      {"number vs text", num(UINT_VAL, 1), text("a"), TK_ERR_UNSUPPORTED, 0},
      {"binary vs number", bin(b12, 2), num(UINT_VAL, 1), TK_ERR_UNSUPPORTED, 0},
      {"text vs binary", text("a"), bin(b12, 2), TK_ERR_UNSUPPORTED, 0},
      {"bool vs anything", boolean(TRUE_BOOL), num(UINT_VAL, 0), 0, 1},
      {"text order", text("b"), text("a"), 0, 1},
      {"no wildcards in fqCompare", text("a*", VAL_IS_CONSTANT), text("ab"), 0, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pszName);
    QueryValue left = c.left;
    QueryValue right = c.right;
    TKINT iCmp = 99;
    ASSERT_EQ(c.rc, fqCompare(&left, &right, 0, nullptr, 0, &iCmp));
    if (c.rc == TK_OK) {
      // Reduces the result to -1, 0 or 1, since the sign is what counts and the size of the number
      // may vary.
      EXPECT_EQ(c.iSign, iCmp < 0 ? -1 : (iCmp > 0 ? 1 : 0));
    }
  }
  // A missing left operand leaves the result as the caller set it.
  QueryValue missing = num(MISSING_VAL, 0);
  QueryValue one = num(UINT_VAL, 1);
  TKINT iCmp = 42;
  // TK_OK does not mean that iCmp was written, so a caller has to deal with missing operands
  // itself or preset the result.
  EXPECT_EQ(TK_OK, fqCompare(&missing, &one, 0, nullptr, 0, &iCmp));
  EXPECT_EQ(42, iCmp);
}

// A comparer that reverses the byte order and records that it ran.
class ReverseComparer : public IF_OperandComparer {
public:
  // Gets both operands as streams, text and binary alike, and compares them with strcmp, so bytes
  // after a first NUL play no part.
  RCODE compare(IF_PosIStream *pLeft, IF_PosIStream *pRight, TKINT *piCompare) override {
    // Counted before the failure check, so a call that is made to fail counts as well.
    m_uiCalls++;
    // Zero-filled, and read one byte short of its size, so that strcmp finds an end even for
    // binary operands that bring no NUL: the single byte 01 becomes a string of length 1.
    char szL[64] = {};
    char szR[64] = {};
    TKUINT uiL = 0;
    TKUINT uiR = 0;
    (void)pLeft->read(szL, sizeof(szL) - 1, &uiL);
    (void)pRight->read(szR, sizeof(szR) - 1, &uiR);
    // Returns before piCompare is written, as a comparer that fails midway would.
    if (m_rcFail != TK_OK) {
      return m_rcFail;
    }
    *piCompare = -strcmp(szL, szR);
    return TK_OK;
  }
  TKUINT m_uiCalls = 0;
  // Any value other than TK_OK makes later calls return that code; the test sets it for its last
  // comparison.
  RCODE m_rcFail = TK_OK;
};

TEST_F(QueryOperand, CallerComparerReplacesBuiltIn) {
  ReverseComparer comparer;
  static const TKBYTE b1[] = {1};
  static const TKBYTE b2[] = {2};
  QueryValue a = text("a");
  QueryValue b = text("b");
  AmbxBoolType eResult = FALSE_BOOL;
  // strcmp puts "a" before "b" and the comparer negates that, so "a" counts as greater and GT
  // holds. The built-in order would say false. The binary pair below turns 01 < 02 into false the
  // same way.
  ASSERT_EQ(TK_OK, fqCompareOperands(0, &a, &b, AMBX_GT_OP, 0, &comparer, false, &eResult));
  EXPECT_EQ(TRUE_BOOL, eResult);
  QueryValue x = bin(b1, 1);
  QueryValue y = bin(b2, 1);
  ASSERT_EQ(TK_OK, fqCompareOperands(0, &x, &y, AMBX_LT_OP, 0, &comparer, false, &eResult));
  EXPECT_EQ(FALSE_BOOL, eResult);
  // One call for the text pair and one for the binary pair, so a comparison asks the comparer
  // once.
  EXPECT_EQ(2u, comparer.m_uiCalls);
  // Numbers never reach it.
  QueryValue n1 = num(UINT_VAL, 1);
  QueryValue n2 = num(UINT_VAL, 2);
  ASSERT_EQ(TK_OK, fqCompareOperands(0, &n1, &n2, AMBX_LT_OP, 0, &comparer, false, &eResult));
  EXPECT_EQ(TRUE_BOOL, eResult);
  EXPECT_EQ(2u, comparer.m_uiCalls);
  // Its failure is returned and the result stays.
  comparer.m_rcFail = TK_ERR_DATA_ERROR;
  eResult = UNKNOWN_BOOL;
  EXPECT_EQ(TK_ERR_DATA_ERROR,
            fqCompareOperands(0, &a, &b, AMBX_EQ_OP, 0, &comparer, false, &eResult));
  EXPECT_EQ(UNKNOWN_BOOL, eResult);
}

TEST_F(QueryOperand, StreamOperandsAreReadWhereTheyStand) {
  // An operand that is already a stream is used as it is, from its
  // position, and is not released.
  const char szText[] = "xxhello";
  IF_PosIStream *pStream = nullptr;
  // sizeof counts the NUL, so the stream holds 8 bytes. It ends the way text() ends its buffers,
  // NUL included.
  ASSERT_EQ(TK_OK, AmbOpenBufferIStream(szText, sizeof(szText), &pStream));
  // Skips the two x characters and leaves "hello" with its NUL. A comparison that rewound the
  // stream first would see "xxhello" and give false.
  ASSERT_EQ(TK_OK, pStream->positionTo(2));
  QueryValue left = {};
  left.eValType = UTF8_VAL;
  // The flag says that the value is in pIStream instead of pucBuf. uiDataLen stays 0, so the
  // comparison has to take the extent from the stream.
  left.uiFlags = VAL_IS_STREAM;
  left.val.pIStream = pStream;
  QueryValue right = text("hello");
  AmbxBoolType eResult = FALSE_BOOL;
  ASSERT_EQ(TK_OK, fqCompareOperands(0, &left, &right, AMBX_EQ_OP, 0, nullptr, false, &eResult));
  EXPECT_EQ(TRUE_BOOL, eResult);
  // A count of 1 shows that the call neither kept a reference nor dropped the caller's. The
  // Release below then gives up the last one.
  EXPECT_EQ(1, pStream->getRefCount());
  pStream->Release();
}

} // namespace
