// Query operand arithmetic and comparison.
#include "ambrox/query/operand.h"

#include <climits>

const TKUINT gv_uiMaxSignedIntVal = static_cast<TKUINT>(INTPTR_MAX);
const TKUINT64 gv_ui64MaxSignedIntVal = static_cast<TKUINT64>(INT64_MAX);

// ---------------------------------------------------------------------------
// Arithmetic
// ---------------------------------------------------------------------------

namespace {

inline bool isUnsignedKind(QueryValueTypes eType) {
  return eType == UINT_VAL || eType == UINT64_VAL;
}
inline bool isSignedKind(QueryValueTypes eType) {
  return eType == INT_VAL || eType == INT64_VAL;
}
inline bool isNumericKind(QueryValueTypes eType) {
  return isUnsignedKind(eType) || isSignedKind(eType);
}
inline bool isNativeKind(QueryValueTypes eType) {
  return eType == UINT_VAL || eType == INT_VAL;
}

// The two operands of one cell as 64-bit patterns, and the path taken.
struct CellOperands {
  TKUINT64 ui64Left;
  TKUINT64 ui64Right;
  bool bNative;
};

// An operand read as a 64-bit number on one side of a cell.
TKUINT64 readOperand(const QueryValue *pValue, bool bSignedSide) {
  if (isUnsignedKind(pValue->eValType)) {
    return pValue->val.ui64Val;
  }
  if (isSignedKind(pValue->eValType)) {
    if (bSignedSide || pValue->val.i64Val >= 0) {
      return pValue->val.ui64Val;
    }
  }
  return 0;
}

CellOperands cellOperands(const QueryValue *pLValue, const QueryValue *pRValue, bool bLeftSigned,
                          bool bRightSigned) {
  CellOperands ops;
  ops.bNative = isNativeKind(pLValue->eValType) && isNativeKind(pRValue->eValType);
  if (ops.bNative) {
    ops.ui64Left = pLValue->val.ui64Val;
    ops.ui64Right = pRValue->val.ui64Val;
  } else {
    ops.ui64Left = readOperand(pLValue, bLeftSigned);
    ops.ui64Right = readOperand(pRValue, bRightSigned);
  }
  return ops;
}

inline TKUINT64 maxSigned(bool bNative) {
  return bNative ? static_cast<TKUINT64>(gv_uiMaxSignedIntVal) : gv_ui64MaxSignedIntVal;
}

inline TKINT64 asSigned(TKUINT64 ui64Value) {
  return static_cast<TKINT64>(ui64Value);
}

void setUnsigned(QueryValue *pResult, bool bNative, TKUINT64 ui64Value) {
  pResult->eValType = bNative ? UINT_VAL : UINT64_VAL;
  pResult->val.ui64Val = ui64Value;
}

void setSigned(QueryValue *pResult, bool bNative, TKUINT64 ui64Value) {
  pResult->eValType = bNative ? INT_VAL : INT64_VAL;
  pResult->val.ui64Val = ui64Value;
}

void setBySign(QueryValue *pResult, bool bNative, TKUINT64 ui64Value) {
  if (asSigned(ui64Value) < 0) {
    setSigned(pResult, bNative, ui64Value);
  } else {
    setUnsigned(pResult, bNative, ui64Value);
  }
}

void setMissing(QueryValue *pResult) {
  pResult->eValType = MISSING_VAL;
  pResult->val.ui64Val = 0;
}

// ---- Bit operators (one function for every cell) ----

void fqOpUUBitAND(QueryValue *pL, QueryValue *pR, QueryValue *pResult) {
  const CellOperands ops = cellOperands(pL, pR, false, false);
  setUnsigned(pResult, ops.bNative, ops.ui64Left & ops.ui64Right);
}
void fqOpUUBitOR(QueryValue *pL, QueryValue *pR, QueryValue *pResult) {
  const CellOperands ops = cellOperands(pL, pR, false, false);
  setUnsigned(pResult, ops.bNative, ops.ui64Left | ops.ui64Right);
}
void fqOpUUBitXOR(QueryValue *pL, QueryValue *pR, QueryValue *pResult) {
  const CellOperands ops = cellOperands(pL, pR, false, false);
  setUnsigned(pResult, ops.bNative, ops.ui64Left ^ ops.ui64Right);
}

// ---- Multiplication ----

void fqOpUUMult(QueryValue *pL, QueryValue *pR, QueryValue *pResult) {
  const CellOperands ops = cellOperands(pL, pR, false, false);
  setUnsigned(pResult, ops.bNative, ops.ui64Left * ops.ui64Right);
}
void fqOpUSMult(QueryValue *pL, QueryValue *pR, QueryValue *pResult) {
  const CellOperands ops = cellOperands(pL, pR, false, true);
  setSigned(pResult, ops.bNative, ops.ui64Left * ops.ui64Right);
}
void fqOpSUMult(QueryValue *pL, QueryValue *pR, QueryValue *pResult) {
  const CellOperands ops = cellOperands(pL, pR, true, false);
  setSigned(pResult, ops.bNative, ops.ui64Left * ops.ui64Right);
}
void fqOpSSMult(QueryValue *pL, QueryValue *pR, QueryValue *pResult) {
  const CellOperands ops = cellOperands(pL, pR, true, true);
  setBySign(pResult, ops.bNative, ops.ui64Left * ops.ui64Right);
}

// ---- Division and remainder (a divisor of 0 gives a missing value) ----

void fqOpUUDiv(QueryValue *pL, QueryValue *pR, QueryValue *pResult) {
  const CellOperands ops = cellOperands(pL, pR, false, false);
  if (!ops.ui64Right) {
    setMissing(pResult);
    return;
  }
  setUnsigned(pResult, ops.bNative, ops.ui64Left / ops.ui64Right);
}
void fqOpUSDiv(QueryValue *pL, QueryValue *pR, QueryValue *pResult) {
  const CellOperands ops = cellOperands(pL, pR, false, true);
  if (!ops.ui64Right) {
    setMissing(pResult);
    return;
  }
  setSigned(pResult, ops.bNative, ops.ui64Left / ops.ui64Right);
}
void fqOpSUDiv(QueryValue *pL, QueryValue *pR, QueryValue *pResult) {
  const CellOperands ops = cellOperands(pL, pR, true, false);
  if (!ops.ui64Right) {
    setMissing(pResult);
    return;
  }
  setSigned(pResult, ops.bNative, ops.ui64Left / ops.ui64Right);
}
void fqOpSSDiv(QueryValue *pL, QueryValue *pR, QueryValue *pResult) {
  const CellOperands ops = cellOperands(pL, pR, true, true);
  if (!ops.ui64Right) {
    setMissing(pResult);
    return;
  }
  // The one quotient that does not fit (and traps in hardware) wraps to
  // the dividend, like every other overflowing cell.
  if (asSigned(ops.ui64Left) == INT64_MIN && asSigned(ops.ui64Right) == -1) {
    setBySign(pResult, ops.bNative, ops.ui64Left);
    return;
  }
  setBySign(pResult, ops.bNative,
            static_cast<TKUINT64>(asSigned(ops.ui64Left) / asSigned(ops.ui64Right)));
}

void fqOpUUMod(QueryValue *pL, QueryValue *pR, QueryValue *pResult) {
  const CellOperands ops = cellOperands(pL, pR, false, false);
  if (!ops.ui64Right) {
    setMissing(pResult);
    return;
  }
  setUnsigned(pResult, ops.bNative, ops.ui64Left % ops.ui64Right);
}
void fqOpUSMod(QueryValue *pL, QueryValue *pR, QueryValue *pResult) {
  const CellOperands ops = cellOperands(pL, pR, false, true);
  if (!ops.ui64Right) {
    setMissing(pResult);
    return;
  }
  setSigned(pResult, ops.bNative, ops.ui64Left % ops.ui64Right);
}
void fqOpSUMod(QueryValue *pL, QueryValue *pR, QueryValue *pResult) {
  const CellOperands ops = cellOperands(pL, pR, true, false);
  if (!ops.ui64Right) {
    setMissing(pResult);
    return;
  }
  setSigned(pResult, ops.bNative, ops.ui64Left % ops.ui64Right);
}
void fqOpSSMod(QueryValue *pL, QueryValue *pR, QueryValue *pResult) {
  const CellOperands ops = cellOperands(pL, pR, true, true);
  if (!ops.ui64Right) {
    setMissing(pResult);
    return;
  }
  if (asSigned(ops.ui64Right) == -1) {
    // Every remainder by -1 is 0; computing it for the smallest value traps.
    setBySign(pResult, ops.bNative, 0);
    return;
  }
  setBySign(pResult, ops.bNative,
            static_cast<TKUINT64>(asSigned(ops.ui64Left) % asSigned(ops.ui64Right)));
}

// ---- Addition and subtraction ----

void fqOpUUPlus(QueryValue *pL, QueryValue *pR, QueryValue *pResult) {
  const CellOperands ops = cellOperands(pL, pR, false, false);
  setUnsigned(pResult, ops.bNative, ops.ui64Left + ops.ui64Right);
}
void fqOpUSPlus(QueryValue *pL, QueryValue *pR, QueryValue *pResult) {
  const CellOperands ops = cellOperands(pL, pR, false, true);
  const TKUINT64 ui64Sum = ops.ui64Left + ops.ui64Right;
  if (asSigned(ops.ui64Right) < 0 && ops.ui64Left <= maxSigned(ops.bNative)) {
    setBySign(pResult, ops.bNative, ui64Sum);
  } else {
    setUnsigned(pResult, ops.bNative, ui64Sum);
  }
}
void fqOpSUPlus(QueryValue *pL, QueryValue *pR, QueryValue *pResult) {
  const CellOperands ops = cellOperands(pL, pR, true, false);
  const TKUINT64 ui64Sum = ops.ui64Left + ops.ui64Right;
  if (asSigned(ops.ui64Left) < 0 && ops.ui64Right <= maxSigned(ops.bNative)) {
    setBySign(pResult, ops.bNative, ui64Sum);
  } else {
    setUnsigned(pResult, ops.bNative, ui64Sum);
  }
}
void fqOpSSPlus(QueryValue *pL, QueryValue *pR, QueryValue *pResult) {
  const CellOperands ops = cellOperands(pL, pR, true, true);
  setBySign(pResult, ops.bNative, ops.ui64Left + ops.ui64Right);
}

void fqOpUUMinus(QueryValue *pL, QueryValue *pR, QueryValue *pResult) {
  const CellOperands ops = cellOperands(pL, pR, false, false);
  const TKUINT64 ui64Diff = ops.ui64Left - ops.ui64Right;
  if (ops.ui64Left < ops.ui64Right) {
    setSigned(pResult, ops.bNative, ui64Diff);
  } else {
    setUnsigned(pResult, ops.bNative, ui64Diff);
  }
}
void fqOpUSMinus(QueryValue *pL, QueryValue *pR, QueryValue *pResult) {
  const CellOperands ops = cellOperands(pL, pR, false, true);
  const TKUINT64 ui64Diff = ops.ui64Left - ops.ui64Right;
  if (asSigned(ops.ui64Right) < 0) {
    setUnsigned(pResult, ops.bNative, ui64Diff);
  } else {
    setBySign(pResult, ops.bNative, ui64Diff);
  }
}
void fqOpSUMinus(QueryValue *pL, QueryValue *pR, QueryValue *pResult) {
  const CellOperands ops = cellOperands(pL, pR, true, false);
  const TKUINT64 ui64Diff = ops.ui64Left - ops.ui64Right;
  if (ops.ui64Right > maxSigned(ops.bNative)) {
    setSigned(pResult, ops.bNative, ui64Diff);
  } else {
    setBySign(pResult, ops.bNative, ui64Diff);
  }
}
void fqOpSSMinus(QueryValue *pL, QueryValue *pR, QueryValue *pResult) {
  const CellOperands ops = cellOperands(pL, pR, true, true);
  const TKUINT64 ui64Diff = ops.ui64Left - ops.ui64Right;
  if (asSigned(ops.ui64Left) > 0 && asSigned(ops.ui64Right) < 0) {
    setUnsigned(pResult, ops.bNative, ui64Diff);
  } else {
    setBySign(pResult, ops.bNative, ui64Diff);
  }
}

// ---- Negation: 0 of the operand's kind minus the operand ----

void fqOpNeg(QueryValue *, QueryValue *pR, QueryValue *pResult) {
  QueryValue zero = {};
  zero.eValType = pR->eValType;
  if (isSignedKind(pR->eValType)) {
    fqOpSSMinus(&zero, pR, pResult);
  } else {
    fqOpUUMinus(&zero, pR, pResult);
  }
}

} // namespace

const FQ_OPERATION FQ_ArithOpTable[9][4] = {
    {fqOpUUBitAND, fqOpUUBitAND, fqOpUUBitAND, fqOpUUBitAND},
    {fqOpUUBitOR, fqOpUUBitOR, fqOpUUBitOR, fqOpUUBitOR},
    {fqOpUUBitXOR, fqOpUUBitXOR, fqOpUUBitXOR, fqOpUUBitXOR},
    {fqOpUUMult, fqOpUSMult, fqOpSUMult, fqOpSSMult},
    {fqOpUUDiv, fqOpUSDiv, fqOpSUDiv, fqOpSSDiv},
    {fqOpUUMod, fqOpUSMod, fqOpSUMod, fqOpSSMod},
    {fqOpUUPlus, fqOpUSPlus, fqOpSUPlus, fqOpSSPlus},
    {fqOpUUMinus, fqOpUSMinus, fqOpSUMinus, fqOpSSMinus},
    {fqOpNeg, fqOpNeg, fqOpNeg, fqOpNeg}};

RCODE fqArithmeticOperator(QueryValue *pLValue, QueryValue *pRValue, eQueryOperators eOperator,
                           QueryValue *pResult) {
  if (eOperator < AMBX_BITAND_OP || eOperator > AMBX_NEG_OP) {
    return TK_ERR_SYNTAX;
  }
  if (pLValue->eValType == MISSING_VAL || pRValue->eValType == MISSING_VAL) {
    setMissing(pResult);
    return TK_OK;
  }
  TKUINT uiCell = 0; // UU
  if (isNumericKind(pLValue->eValType)) {
    if (!isNumericKind(pRValue->eValType)) {
      return TK_ERR_UNSUPPORTED;
    }
    uiCell = (isSignedKind(pLValue->eValType) ? 2 : 0) + (isSignedKind(pRValue->eValType) ? 1 : 0);
  }
  FQ_ArithOpTable[eOperator - AMBX_BITAND_OP][uiCell](pLValue, pRValue, pResult);
  return TK_OK;
}

// ---------------------------------------------------------------------------
// Comparison
// ---------------------------------------------------------------------------

namespace {

// An operand as a positionable stream: its own when it is one, else a
// memory stream over its bytes, released with this object.
class OperandStream {
public:
  OperandStream() = default;
  ~OperandStream() {
    if (m_pBufStream) {
      m_pBufStream->Release();
    }
  }
  OperandStream(const OperandStream &) = delete;
  OperandStream &operator=(const OperandStream &) = delete;

  RCODE open(QueryValue *pValue) {
    if (pValue->uiFlags & VAL_IS_STREAM) {
      m_pStream = pValue->val.pIStream;
      return TK_OK;
    }
    RCODE rc;
    if ((rc = AmbAllocBufferIStream(&m_pBufStream)) != TK_OK) {
      return rc;
    }
    if ((rc = m_pBufStream->openStream(reinterpret_cast<const char *>(pValue->val.pucBuf),
                                       pValue->val.pucBuf ? pValue->uiDataLen : 0, nullptr)) !=
        TK_OK) {
      return rc;
    }
    m_pStream = m_pBufStream;
    return TK_OK;
  }
  IF_PosIStream *get() { return m_pStream; }

private:
  IF_BufferIStream *m_pBufStream = nullptr;
  IF_PosIStream *m_pStream = nullptr;
};

// Reads up to uiWanted bytes; *puiRead what came. End of data is no error.
RCODE readSome(IF_PosIStream *pStream, TKBYTE *pucBuf, TKUINT uiWanted, TKUINT *puiRead) {
  *puiRead = 0;
  RCODE rc = pStream->read(pucBuf, uiWanted, puiRead);
  return rc == TK_ERR_EOF ? TK_OK : rc;
}

RCODE compareBinaryStreams(IF_PosIStream *pLeft, IF_PosIStream *pRight, TKINT *piCmp) {
  TKBYTE ucLeft[64];
  TKBYTE ucRight[64];
  RCODE rc;
  for (;;) {
    TKUINT uiLeft = 0;
    TKUINT uiRight = 0;
    if ((rc = readSome(pLeft, ucLeft, sizeof(ucLeft), &uiLeft)) != TK_OK ||
        (rc = readSome(pRight, ucRight, sizeof(ucRight), &uiRight)) != TK_OK) {
      return rc;
    }
    const TKUINT uiCommon = uiLeft < uiRight ? uiLeft : uiRight;
    for (TKUINT uiLoop = 0; uiLoop < uiCommon; uiLoop++) {
      if (ucLeft[uiLoop] != ucRight[uiLoop]) {
        *piCmp = ucLeft[uiLoop] < ucRight[uiLoop] ? -1 : 1;
        return TK_OK;
      }
    }
    if (uiLeft != uiRight) {
      // Both streams deliver full chunks until their end, so the shorter
      // read is the end of the shorter value.
      *piCmp = uiLeft < uiRight ? -1 : 1;
      return TK_OK;
    }
    if (!uiLeft) {
      *piCmp = 0;
      return TK_OK;
    }
  }
}

RCODE fqCompareText(IF_OperandComparer *pOpComparer, QueryValue *pLValue, QueryValue *pRValue,
                    TKUINT uiCompareRules, bool bWildcards, TKUINT uiLanguage, TKINT *piCmp) {
  if (pLValue->eValType != UTF8_VAL || pRValue->eValType != UTF8_VAL) {
    return TK_ERR_UNSUPPORTED;
  }
  OperandStream left;
  OperandStream right;
  RCODE rc;
  if ((rc = left.open(pLValue)) != TK_OK || (rc = right.open(pRValue)) != TK_OK) {
    return rc;
  }
  if (pOpComparer) {
    return pOpComparer->compare(left.get(), right.get(), piCmp);
  }
  const bool bLeftWild = bWildcards && (pLValue->uiFlags & VAL_IS_CONSTANT);
  const bool bRightWild = bWildcards && (pRValue->uiFlags & VAL_IS_CONSTANT);
  return f_compareUTF8Streams(left.get(), bLeftWild, right.get(), bRightWild,
                              static_cast<TKUINT32>(uiCompareRules), uiLanguage, piCmp);
}

// Whether every word of the outer operand has a word of the same primary
// phonetic code in the inner one (*piCmp 0), else -1 with the left operand
// outer and 1 with the right one outer.
RCODE fqApproxCompare(QueryValue *pLValue, QueryValue *pRValue, TKINT *piCmp) {
  OperandStream left;
  OperandStream right;
  RCODE rc;
  if ((rc = left.open(pLValue)) != TK_OK || (rc = right.open(pRValue)) != TK_OK) {
    return rc;
  }
  const bool bLeftOuter =
      (pLValue->uiFlags & VAL_IS_CONSTANT) || !(pRValue->uiFlags & VAL_IS_CONSTANT);
  IF_PosIStream *pOuter = bLeftOuter ? left.get() : right.get();
  IF_PosIStream *pInner = bLeftOuter ? right.get() : left.get();

  for (;;) {
    TKUINT uiOuterCode = 0;
    if ((rc = f_getNextMetaphone(pOuter, &uiOuterCode, nullptr)) != TK_OK) {
      if (rc == TK_ERR_EOF) {
        *piCmp = 0;
        return TK_OK;
      }
      return rc;
    }
    const TKUINT64 ui64Start = pInner->getCurrPosition();
    for (;;) {
      TKUINT uiInnerCode = 0;
      if ((rc = f_getNextMetaphone(pInner, &uiInnerCode, nullptr)) != TK_OK) {
        if (rc == TK_ERR_EOF) {
          *piCmp = bLeftOuter ? -1 : 1;
          return TK_OK;
        }
        return rc;
      }
      if (uiInnerCode == uiOuterCode) {
        break;
      }
    }
    if ((rc = pInner->positionTo(ui64Start)) != TK_OK) {
      return rc;
    }
  }
}

} // namespace

RCODE fqCompare(QueryValue *pLValue, QueryValue *pRValue, TKUINT uiCompareRules,
                IF_OperandComparer *pOpComparer, TKUINT uiLanguage, TKINT *piCmp) {
  switch (pLValue->eValType) {
  case BOOL_VAL: {
    const TKINT32 iLeft = static_cast<TKINT32>(pLValue->val.eBool);
    const TKINT32 iRight = static_cast<TKINT32>(pRValue->val.eBool);
    *piCmp = iLeft < iRight ? -1 : (iLeft > iRight ? 1 : 0);
    return TK_OK;
  }
  case UINT_VAL:
  case UINT64_VAL:
  case INT_VAL:
  case INT64_VAL: {
    if (!isNumericKind(pRValue->eValType)) {
      return TK_ERR_UNSUPPORTED;
    }
    const TKUINT64 ui64Left = pLValue->val.ui64Val;
    const TKUINT64 ui64Right = pRValue->val.ui64Val;
    const bool bLeftSigned = isSignedKind(pLValue->eValType);
    const bool bRightSigned = isSignedKind(pRValue->eValType);
    if (bLeftSigned && bRightSigned) {
      const TKINT64 iL = asSigned(ui64Left);
      const TKINT64 iR = asSigned(ui64Right);
      *piCmp = iL < iR ? -1 : (iL > iR ? 1 : 0);
      return TK_OK;
    }
    if (!bLeftSigned && bRightSigned && asSigned(ui64Right) < 0) {
      *piCmp = 1;
      return TK_OK;
    }
    if (bLeftSigned && !bRightSigned && asSigned(ui64Left) < 0) {
      *piCmp = -1;
      return TK_OK;
    }
    *piCmp = ui64Left < ui64Right ? -1 : (ui64Left > ui64Right ? 1 : 0);
    return TK_OK;
  }
  case BINARY_VAL: {
    *piCmp = 0;
    if (pRValue->eValType != BINARY_VAL) {
      return TK_ERR_UNSUPPORTED;
    }
    OperandStream left;
    OperandStream right;
    RCODE rc;
    if ((rc = left.open(pLValue)) != TK_OK || (rc = right.open(pRValue)) != TK_OK) {
      return rc;
    }
    if (pOpComparer) {
      return pOpComparer->compare(left.get(), right.get(), piCmp);
    }
    return compareBinaryStreams(left.get(), right.get(), piCmp);
  }
  case UTF8_VAL:
    return fqCompareText(pOpComparer, pLValue, pRValue, uiCompareRules, false, uiLanguage, piCmp);
  default:
    return TK_OK;
  }
}

RCODE fqCompareOperands(TKUINT uiLanguage, QueryValue *pLValue, QueryValue *pRValue,
                        eQueryOperators eOperator, TKUINT uiCompareRules,
                        IF_OperandComparer *pOpComparer, bool bNotted, AmbxBoolType *peResult) {
  if (!pLValue || !pRValue || pLValue->eValType == MISSING_VAL ||
      pRValue->eValType == MISSING_VAL ||
      (pLValue->eValType != pRValue->eValType &&
       !(isNumericKind(pLValue->eValType) && isNumericKind(pRValue->eValType)))) {
    *peResult = bNotted ? TRUE_BOOL : FALSE_BOOL;
    return TK_OK;
  }
  TKINT iCmp = 0;
  RCODE rc;
  switch (eOperator) {
  case AMBX_EQ_OP:
  case AMBX_NE_OP:
    rc = pLValue->eValType == UTF8_VAL
             ? fqCompareText(pOpComparer, pLValue, pRValue, uiCompareRules, true, uiLanguage, &iCmp)
             : fqCompare(pLValue, pRValue, uiCompareRules, pOpComparer, uiLanguage, &iCmp);
    if (rc != TK_OK) {
      return rc;
    }
    *peResult = (eOperator == AMBX_EQ_OP ? iCmp == 0 : iCmp != 0) ? TRUE_BOOL : FALSE_BOOL;
    return TK_OK;
  case AMBX_APPROX_EQ_OP:
    // Only words sound: two numbers (or binaries) are not comparable by
    // sound. Failing here instead would make a query's outcome depend on
    // its plan: an index visits other nodes than a scan, and a scan's
    // AND and OR stop at the first operand that decides.
    if (pLValue->eValType != UTF8_VAL || pRValue->eValType != UTF8_VAL) {
      *peResult = bNotted ? TRUE_BOOL : FALSE_BOOL;
      return TK_OK;
    }
    if ((rc = fqApproxCompare(pLValue, pRValue, &iCmp)) != TK_OK) {
      return rc;
    }
    *peResult = iCmp == 0 ? TRUE_BOOL : FALSE_BOOL;
    return TK_OK;
  case AMBX_LT_OP:
  case AMBX_LE_OP:
  case AMBX_GT_OP:
  case AMBX_GE_OP: {
    if ((rc = fqCompare(pLValue, pRValue, uiCompareRules, pOpComparer, uiLanguage, &iCmp)) !=
        TK_OK) {
      return rc;
    }
    bool bTrue = false;
    switch (eOperator) {
    case AMBX_LT_OP:
      bTrue = iCmp < 0;
      break;
    case AMBX_LE_OP:
      bTrue = iCmp <= 0;
      break;
    case AMBX_GT_OP:
      bTrue = iCmp > 0;
      break;
    default:
      bTrue = iCmp >= 0;
      break;
    }
    *peResult = bTrue ? TRUE_BOOL : FALSE_BOOL;
    return TK_OK;
  }
  default:
    *peResult = UNKNOWN_BOOL;
    return DB_ERR_BAD_QUERY_OPERATOR;
  }
}
