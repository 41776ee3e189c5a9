// Query operands: one value of a query expression (QueryValue), the
// arithmetic and bit operators on two of them, and the comparisons.
//
// Arithmetic works on 64-bit patterns and wraps modulo 2^64; the kind of a
// result follows the signedness rules of the table FQ_ArithOpTable (one row
// per operator 11..19, cells UU, US, SU, SS by the signedness of the left
// and right operand). Division and remainder by 0 give MISSING_VAL. The
// smallest signed number divided by -1 gives itself, its remainder 0.
// Negation (AMBX_NEG_OP, one operand passed as both) is 0 minus the
// operand through the same cells, 0 taking the operand's kind.
//
// Comparisons: numbers across signedness, binary bytewise, text by the
// toolkit's collation under the compare rules. In text constants (flag
// VAL_IS_CONSTANT) compared by AMBX_EQ_OP or AMBX_NE_OP a '*' matches any
// run of characters and '\' takes the next character literally; there the
// comparison answers only "equal" or "not equal", never an order.
// AMBX_APPROX_EQ_OP compares the words of two texts by their phonetic
// codes.
//
// Threading: no state; the operands belong to the caller.
#ifndef AMBROX_QUERY_OPERAND_H
#define AMBROX_QUERY_OPERAND_H

#include "ambrox/ambrox.h"

// Value flags.
inline constexpr TKUINT VAL_IS_STREAM = 0x01;     // val.pIStream is the value
inline constexpr TKUINT VAL_IS_CONSTANT = 0x02;   // given when the query was built
inline constexpr TKUINT VAL_HAS_WILDCARDS = 0x04; // text with an unescaped '*'

// The largest signed values of the two number widths.
extern const TKUINT gv_uiMaxSignedIntVal;
extern const TKUINT64 gv_ui64MaxSignedIntVal;

struct QueryValue {
  QueryValueTypes eValType;
  TKUINT uiFlags;
  TKUINT uiDataLen; // binary bytes; text bytes with the terminating NUL
  union {
    AmbxBoolType eBool;
    TKUINT uiVal;
    TKUINT64 ui64Val;
    TKINT iVal;
    TKINT64 i64Val;
    TKBYTE *pucBuf;
    IF_PosIStream *pIStream;
  } val;
};

// One cell of the arithmetic table.
typedef void (*FQ_OPERATION)(QueryValue *pLValue, QueryValue *pRValue, QueryValue *pResult);
// Rows AMBX_BITAND_OP .. AMBX_NEG_OP; cells UU, US, SU, SS.
extern const FQ_OPERATION FQ_ArithOpTable[9][4];

// Applies arithmetic or bit operator eOperator (11..19) to the two
// operands, writing *pResult. A missing operand gives MISSING_VAL.
// TK_ERR_SYNTAX (0xC045) for another operator; TK_ERR_UNSUPPORTED (0xC05F)
// for a numeric left operand with a right operand that is not a number (a
// left operand that is not a number reads as 0).
RCODE fqArithmeticOperator(QueryValue *pLValue, QueryValue *pRValue, eQueryOperators eOperator,
                           QueryValue *pResult);

// Comparison operator eOperator (4..10) of two operands into *peResult.
// Operands that cannot be compared (missing, or of different kinds other
// than two numbers, or for AMBX_APPROX_EQ_OP anything but two texts) give
// FALSE_BOOL, or TRUE_BOOL when bNotted, status 0.
// DB_ERR_BAD_QUERY_OPERATOR (0xD141, result UNKNOWN_BOOL) for another
// operator; the comparison's failures (result unchanged).
RCODE fqCompareOperands(TKUINT uiLanguage, QueryValue *pLValue, QueryValue *pRValue,
                        eQueryOperators eOperator, TKUINT uiCompareRules,
                        IF_OperandComparer *pOpComparer, bool bNotted, AmbxBoolType *peResult);

// Orders two operands (*piCmp below 0, 0, above 0; left unchanged for a
// missing left operand). TK_ERR_UNSUPPORTED for a number against a
// non-number, binary against non-binary, text against non-text; the
// streams' failures; TK_ERR_MEM.
RCODE fqCompare(QueryValue *pLValue, QueryValue *pRValue, TKUINT uiCompareRules,
                IF_OperandComparer *pOpComparer, TKUINT uiLanguage, TKINT *piCmp);

#endif // AMBROX_QUERY_OPERAND_H
