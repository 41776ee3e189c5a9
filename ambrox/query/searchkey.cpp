// Search keys: the from and until keys that bound the part of an index a
// path predicate can match, built from the predicate's first key component.
#include "ambrox/query/cursors.h"

#include "ambrox/dom/dict.h"
#include "ambrox/dom/valueforms.h"
#include "ambrox/query/kycollate.h"

#include <cstring>

namespace {

// Turns the predicate on an index's first key component into two byte strings, a from key and an
// until key, that bracket the entries worth reading. ambBuildFromAndUntilKeys makes a KeyBuilder;
// its build sends plain text to buildText and other components to buildOther, which fill two Bound
// objects, and output turns those into bytes once build has succeeded. A side without a value
// keeps its marker and stays open. In a descending component the sides swap, so the predicate's
// until value makes the from key. m_bCanCompareOnKey records along the way whether the key can
// settle the predicate; its opposite asks for a node match.
constexpr TKUINT CASE_BYTE_LOW = 4;
// An inclusive ascending range ends its from key with the low byte and its until key with the high
// one; descending order or an exclusive side swaps them.
constexpr TKUINT CASE_BYTE_HIGH = 6;
// Characters that make a substring segment long enough to take at once.
constexpr TKUINT SUBSTRING_ENOUGH_CHARS = 16;

// A memory stream over bytes, released with this object.
class ValueStream {
public:
  ~ValueStream() {
    if (m_pStream) {
      m_pStream->Release();
    }
  }
  // The stream is allocated on first use and kept for later calls. The pointer handed back carries
  // no reference of its own, so it must not outlive this object.
  RCODE open(const void *pv, TKUINT uiLen, IF_PosIStream **ppStream) {
    RCODE rc;
    if (!m_pStream && (rc = AmbAllocBufferIStream(&m_pStream)) != TK_OK) {
      return rc;
    }
    m_pStream->closeStream();
    if ((rc = m_pStream->openStream(static_cast<const char *>(pv), uiLen, nullptr)) != TK_OK) {
      return rc;
    }
    *ppStream = m_pStream;
    return TK_OK;
  }

private:
  IF_BufferIStream *m_pStream = nullptr;
};

// One side of the range while it is built: a marker, or a body with the
// flags of its word.
struct Bound {
  // While this is true writeKey ignores the body and the flags. collateBound clears it before
  // collating.
  bool bMarker = true; // the word is uiMarker alone
  TKUINT uiMarker = 0;
  // These are ORed with uiBodyLen into one two-byte word, so a body length must not reach into the
  // flag bits.
  TKUINT uiWordFlags = 0; // EXCLUSIVE_*, TRUNCATED_FLAG | SEARCH_KEY_FLAG
  // Kept beside the flag in the word because writeKey must leave the inclusion marker off after an
  // exclusive bound.
  bool bExclusive = false;
  TKBYTE ucBody[KY_SEARCH_COMPONENT_MAX];
  TKUINT uiBodyLen = 0;
};

// The text of a query value without its terminating NUL; bytes after a NUL
// inside the length do not count.
void valueText(const QueryValue *pVal, const TKBYTE **ppucText, TKUINT *puiLen) {
  *ppucText = nullptr;
  *puiLen = 0;
  if (!pVal || pVal->eValType != UTF8_VAL || !pVal->val.pucBuf || !pVal->uiDataLen) {
    return;
  }
  const TKBYTE *pucText = pVal->val.pucBuf;
  // The buffer need not be terminated: four bytes "ab", NUL, "c" give a length of 2, and without a
  // NUL the whole uiDataLen counts.
  const void *pvNul = memchr(pucText, 0, pVal->uiDataLen);
  *ppucText = pucText;
  *puiLen =
      pvNul ? static_cast<TKUINT>(static_cast<const TKBYTE *>(pvNul) - pucText) : pVal->uiDataLen;
}

// A null pointer and MISSING_VAL both mean that this side of the range is open.
bool valueMissing(const QueryValue *pVal) {
  return !pVal || pVal->eValType == MISSING_VAL;
}

// The wildcard search over uiLen bytes (a NUL also ends the text).
RCODE findWildcard(const TKBYTE *pucText, TKUINT uiLen, TKINT *piPos, TKUINT *puiRules) {
  const TKBYTE *pucPos = pucText;
  const TKBYTE *pucEnd = pucText + uiLen;
  *piPos = -1;
  if (!uiLen) {
    // An empty text (its pointer may be null): nothing to read.
    return TK_OK;
  }
  for (;;) {
    // Remembers where the character starts, so the position reported is a byte offset and not a
    // character count.
    const TKBYTE *pucChar = pucPos;
    TKUINT16 uzChar = 0;
    RCODE rc = f_getCharFromUTF8Buf(&pucPos, pucEnd, &uzChar);
    if (rc != TK_OK) {
      return rc;
    }
    if (!uzChar) {
      return TK_OK;
    }
    // The wildcard itself clears the rule too: past the first character that is not a blank, a
    // blank is no longer a leading one.
    if (uzChar != ' ') {
      *puiRules &= ~static_cast<TKUINT>(COMPARE_IGNORE_LEADING_SPACE);
    }
    if (uzChar == '*') {
      *piPos = static_cast<TKINT>(pucChar - pucText);
      return TK_OK;
    }
    // The escaped character is consumed here, so it cannot be taken for a wildcard: in "a\*b*" the
    // position found is 4, not 2.
    if (uzChar == '\\') {
      if ((rc = f_getCharFromUTF8Buf(&pucPos, pucEnd, &uzChar)) != TK_OK) {
        return rc;
      }
      // A backslash with nothing after it escapes nothing, so the pattern is refused.
      if (!uzChar) {
        return TK_ERR_SYNTAX;
      }
    }
  }
}

// Collates one value of the component into the bound's body.
RCODE collateBound(ICD *pIcd, TKUINT uiLanguage, TKUINT uiDataType, TKUINT uiFlags, TKUINT uiRules,
                   const void *pvValue, TKUINT uiValueLen, bool bFirstSubstring, Bound *pBound,
                   TKUINT *puiCollationLen, TKUINT *puiCaseLen, bool *pbCut, bool *pbLost) {
  ValueStream stream;
  IF_PosIStream *pStream = nullptr;
  RCODE rc = stream.open(pvValue, uiValueLen, &pStream);
  if (rc != TK_OK) {
    return rc;
  }
  // From here the bound counts as a body, even if the collation fails; that does no harm because a
  // failed build stops the keys from being written.
  pBound->bMarker = false;
  // Goes in as the room in ucBody and is used afterwards as the length of the collated bytes.
  pBound->uiBodyLen = KY_SEARCH_COMPONENT_MAX;
  return KYCollateValue(pBound->ucBody, &pBound->uiBodyLen, pStream, uiDataType, uiFlags, uiRules,
                        pIcd->limit, puiCollationLen, puiCaseLen, uiLanguage, bFirstSubstring,
                        false, pbCut, pbLost);
}

// The number of a value as a magnitude and a sign. False for a value kind
// that is not a number.
bool numberOf(const QueryValue *pVal, TKUINT64 *pui64Mag, bool *pbNeg) {
  switch (pVal->eValType) {
  case UINT_VAL:
    *pui64Mag = pVal->val.uiVal;
    *pbNeg = false;
    return true;
  case UINT64_VAL:
    *pui64Mag = pVal->val.ui64Val;
    *pbNeg = false;
    return true;
  case INT_VAL:
  case INT64_VAL: {
    // The magnitude is formed by unsigned subtraction, because negating the lowest 64-bit value as
    // a signed number would overflow. So -5 gives magnitude 5 with the sign set.
    const TKINT64 i64 =
        pVal->eValType == INT_VAL ? static_cast<TKINT64>(pVal->val.iVal) : pVal->val.i64Val;
    *pbNeg = i64 < 0;
    *pui64Mag =
        *pbNeg ? static_cast<TKUINT64>(0) - static_cast<TKUINT64>(i64) : static_cast<TKUINT64>(i64);
    return true;
  }
  // The outputs are left as they were; buildNumberOrBinary then goes on to test for a binary
  // value.
  default:
    return false;
  }
}

// Moves a number one step up or down. False when the step leaves the
// numbers a value can hold (above 2^64 - 1, below -2^63).
bool stepNumber(TKUINT64 *pui64Mag, bool *pbNeg, bool bUp) {
  // The magnitude of the lowest signed 64-bit number, the floor for steps down.
  constexpr TKUINT64 ui64MinMag = static_cast<TKUINT64>(1) << 63;
  if (bUp) {
    if (*pbNeg) {
      // Going up from a negative number shrinks its magnitude. -1 becomes 0 with the sign cleared,
      // so there is no negative zero; a caller must not pass one in, since the decrement would
      // wrap.
      if (--*pui64Mag == 0) {
        *pbNeg = false;
      }
      return true;
    }
    // The magnitude is at its 64-bit maximum, and one more would wrap to 0 and turn the bound into
    // the lowest positive one.
    if (*pui64Mag == ~static_cast<TKUINT64>(0)) {
      return false;
    }
    ++*pui64Mag;
    return true;
  }
  if (*pbNeg) {
    if (*pui64Mag >= ui64MinMag) {
      return false;
    }
    ++*pui64Mag;
    return true;
  }
  // Zero has to change sign here, or the decrement below would wrap to the largest magnitude. The
  // step gives -1.
  if (*pui64Mag == 0) {
    *pui64Mag = 1;
    *pbNeg = true;
    return true;
  }
  --*pui64Mag;
  return true;
}

// Holds both bounds of one range while they are built. Call build first, and output only if it
// returned TK_OK. The index, predicate and vectors are borrowed and must outlive the builder.
class KeyBuilder {
public:
  // pIxd is dereferenced at once and must not be null, whereas build copes with a null predicate
  // or a null first component.
  KeyBuilder(IXD *pIxd, PathPred *pPred, F_DataVector *pFromVector, F_DataVector *pUntilVector)
      : m_pIxd(pIxd), m_pPred(pPred), m_pIcd(pIxd->firstKeyIcd), m_pFromVector(pFromVector),
        m_pUntilVector(pUntilVector) {
    // Low and high markers make the range the whole index until a bound replaces one of them.
    m_from.uiMarker = KEY_LOW_MARKER;
    m_until.uiMarker = KEY_HIGH_MARKER;
  }

  RCODE build(bool *pbCanCompareOnKey);
  void output(TKBYTE *pucFromKey, TKUINT *puiFromKeyLen, TKBYTE *pucUntilKey,
              TKUINT *puiUntilKeyLen);

private:
  void fullRange() {
    // Fresh bounds also drop a body, flags or exclusiveness already set on a side, which
    // emptyRange relies on.
    m_from = Bound();
    m_until = Bound();
    m_from.uiMarker = KEY_LOW_MARKER;
    m_until.uiMarker = KEY_HIGH_MARKER;
  }
  // A range no key can fall in: the from key above every key, the until
  // key below every key.
  void emptyRange() {
    fullRange();
    m_from.uiMarker = KEY_HIGH_MARKER;
    m_until.uiMarker = KEY_LOW_MARKER;
  }
  bool ascending() const { return !(m_pIcd->icdFlags & ICD_SORT_DESCENDING); }
  // keyComponent counts from 1 and the vector's slots from 0, so component 2 goes to slot 1; a 0
  // is also sent to slot 0.
  TKUINT vectorComponent() const { return m_pIcd->keyComponent ? m_pIcd->keyComponent - 1 : 0; }
  // The flag that puts an exclusive bound past the keys equal to it in the
  // component's direction (the comparison turns the flags round with it).
  TKUINT exclusiveFlag(bool bFromKey) const {
    // Ascending gives the from key the GT flag and the until key the LT flag; descending gives
    // them the other way round.
    return (bFromKey == ascending()) ? EXCLUSIVE_GT_FLAG : EXCLUSIVE_LT_FLAG;
  }
  RCODE buildOther();
  RCODE buildNumberOrBinary(Bound *pBound, const QueryValue *pVal, bool bIncl, bool bFromKey,
                            bool *pbEmpty);
  RCODE cutShort(Bound *pBound, F_DataVector *pVector, TKUINT uiDataType, const void *pvValue,
                 TKUINT uiLen);
  RCODE buildText();
  RCODE buildTextBound(Bound *pBound, bool bFromKey, const TKBYTE *pucText, TKUINT uiLen,
                       bool bIncl, bool bFirstSubstring, bool bReplaceCase);
  RCODE chooseSegment(const TKBYTE *pucText, TKUINT uiLen, TKUINT uiRules, const TKBYTE **ppucSeg,
                      TKUINT *puiSegLen, bool *pbAtStart, bool *pbLast, bool *pbHasWild,
                      bool *pbUse);

  IXD *m_pIxd;
  PathPred *m_pPred;
  ICD *m_pIcd;
  // Either vector may be null. They receive a value only when its collated form was cut.
  F_DataVector *m_pFromVector;
  F_DataVector *m_pUntilVector;
  Bound m_from;
  Bound m_until;
  // Starts true and is cleared wherever the key cannot settle the predicate, for example after a
  // cut value or for a case-sensitive predicate on a component without case.
  bool m_bCanCompareOnKey = true;
};

// Handles a value whose collated form was cut. The body then stands for just the front of the
// value, so the key alone no longer decides; the word is flagged, and the whole uncollated value
// goes into the vector for that side.
RCODE KeyBuilder::cutShort(Bound *pBound, F_DataVector *pVector, TKUINT uiDataType,
                           const void *pvValue, TKUINT uiLen) {
  m_bCanCompareOnKey = false;
  pBound->uiWordFlags |= TRUNCATED_FLAG | SEARCH_KEY_FLAG;
  // Without a vector the bound keeps its flags and the cut body, and that is not an error.
  if (!pVector) {
    return TK_OK;
  }
  if (uiDataType == TEXT_DATA_TYPE) {
    // setUTF8 takes a length of 0 as "up to the NUL": a bound is never
    // empty when it was cut.
    return pVector->setUTF8(vectorComponent(), static_cast<const TKBYTE *>(pvValue), uiLen);
  }
  return pVector->setBinary(vectorComponent(), pvValue, uiLen);
}

// Builds one side from a number or from bytes. A missing value leaves the marker in place.
// *pbEmpty is set when an exclusive number has no neighbour on the wanted side, and the bound is
// then left unbuilt.
RCODE KeyBuilder::buildNumberOrBinary(Bound *pBound, const QueryValue *pVal, bool bIncl,
                                      bool bFromKey, bool *pbEmpty) {
  if (valueMissing(pVal)) {
    return TK_OK; // stays a marker
  }
  const TKUINT uiDataType = m_pIcd->icdFlags & ICD_DATA_TYPE_MASK;
  TKBYTE ucNum[AMB_MAX_NUM_BUF_SIZE];
  const void *pvValue = ucNum;
  TKUINT uiLen = sizeof(ucNum);
  RCODE rc;
  TKUINT64 ui64Mag = 0;
  bool bNeg = false;
  if (numberOf(pVal, &ui64Mag, &bNeg)) {
    // An exclusive number is turned into an inclusive one by moving it one step. Ascending, "above
    // 5" starts at 6 and "below 5" ends at 4. Descending, "below 5" makes the from key, which
    // starts at 4.
    if (!bIncl) {
      // The from key moves up and the until key down in the component's
      // order: in a descending one that is the other way in value.
      const bool bUp = bFromKey == ascending();
      if (!stepNumber(&ui64Mag, &bNeg, bUp)) {
        *pbEmpty = true;
        return TK_OK;
      }
    }
    if ((rc = ambNumber64ToStorage(ui64Mag, &uiLen, ucNum, bNeg, false)) != TK_OK) {
      return rc;
    }
  } else if (pVal->eValType == BINARY_VAL) {
    // A length without bytes is refused, while a null pointer with a length of 0 passes as an
    // empty value.
    if (pVal->uiDataLen && !pVal->val.pucBuf) {
      return DB_ERR_BAD_QUERY_OPERATOR;
    }
    pvValue = pVal->val.pucBuf;
    uiLen = pVal->uiDataLen;
    // Bytes are not stepped as numbers are, so the bound keeps its value and the word carries the
    // exclusion.
    if (!bIncl) {
      pBound->uiWordFlags |= exclusiveFlag(bFromKey);
      pBound->bExclusive = true;
    }
  } else {
    // Other kinds, text among them, cannot bound a component handled here.
    return DB_ERR_BAD_QUERY_OPERATOR;
  }
  bool bCut = false;
  // The compare rules are passed as 0, since they concern text.
  if ((rc = collateBound(m_pIcd, m_pIxd->language, uiDataType, m_pIcd->icdFlags, 0, pvValue, uiLen,
                         false, pBound, nullptr, nullptr, &bCut, nullptr)) != TK_OK) {
    return rc;
  }
  if (bCut) {
    return cutShort(pBound, bFromKey ? m_pFromVector : m_pUntilVector, uiDataType, pvValue, uiLen);
  }
  return TK_OK;
}

// Builds the bounds for presence and metaphone components, for the exists operator, and for
// numbers and binary values. The component's flags are tested before the operator, so a presence
// component gives the same range for each operator.
RCODE KeyBuilder::buildOther() {
  const TKUINT uiIcdFlags = m_pIcd->icdFlags;
  const eQueryOperators eOp = m_pPred->eOperator;
  if (uiIcdFlags & ICD_ON_PRESENCE) {
    Bound b;
    b.bMarker = false;
    // Presence keys hold the component's dictionary number, high byte first: 0x0102 becomes 00 00
    // 01 02. Both sides get the same body, and the markers writeKey adds after it open the range
    // to the keys that share it.
    b.uiBodyLen = 4;
    b.ucBody[0] = static_cast<TKBYTE>(m_pIcd->dictNum >> 24);
    b.ucBody[1] = static_cast<TKBYTE>(m_pIcd->dictNum >> 16);
    b.ucBody[2] = static_cast<TKBYTE>(m_pIcd->dictNum >> 8);
    b.ucBody[3] = static_cast<TKBYTE>(m_pIcd->dictNum);
    m_from = b;
    m_until = b;
    return TK_OK;
  }
  if (uiIcdFlags & ICD_ON_METAPHONE) {
    // The value may sit on either side of the predicate; the from side is taken first.
    const QueryValue *pVal = m_pPred->pFromValue ? m_pPred->pFromValue : m_pPred->pUntilValue;
    // Set before the early return below, so that an exists test on the whole index can still be
    // settled on the key.
    m_bCanCompareOnKey = eOp == AMBX_EXISTS_OP;
    if (eOp != AMBX_APPROX_EQ_OP || !pVal ||
        (pVal->eValType != UINT_VAL && pVal->eValType != UINT64_VAL)) {
      // A text value's sounds are priced one code at a time by the plans:
      // here it gives the whole index.
      fullRange();
      return TK_OK;
    }
    m_bCanCompareOnKey = false;
    TKBYTE ucNum[AMB_MAX_NUM_BUF_SIZE];
    TKUINT uiLen = sizeof(ucNum);
    RCODE rc = pVal->eValType == UINT_VAL
                   ? AmbUINT2Storage(pVal->val.uiVal, &uiLen, ucNum)
                   : ambNumber64ToStorage(pVal->val.ui64Val, &uiLen, ucNum, false, false);
    // collateBound runs only if the number was stored, and m_until is copied from m_from only
    // after both succeeded.
    if (rc != TK_OK ||
        (rc = collateBound(m_pIcd, m_pIxd->language, NUMBER_DATA_TYPE, uiIcdFlags, 0, ucNum, uiLen,
                           false, &m_from, nullptr, nullptr, nullptr, nullptr)) != TK_OK) {
      return rc;
    }
    m_until = m_from;
    return TK_OK;
  }
  // These operators do not describe one stretch of keys, so the bounds stay open;
  // m_bCanCompareOnKey is left as it is, and the test can still be made on the key.
  if (eOp == AMBX_NE_OP || eOp == AMBX_APPROX_EQ_OP || eOp == AMBX_EXISTS_OP) {
    fullRange();
    return TK_OK;
  }
  if (eOp != AMBX_RANGE_OP) {
    return DB_ERR_BAD_QUERY_OPERATOR;
  }
  // A descending component meets its high values first. For values from 3 to 9 the from key is
  // built from 9 and the until key from 3, and the two inclusion settings swap along with the
  // values.
  const bool bAsc = ascending();
  const QueryValue *pFromVal = bAsc ? m_pPred->pFromValue : m_pPred->pUntilValue;
  const bool bFromIncl = bAsc ? m_pPred->bInclFrom : m_pPred->bInclUntil;
  const QueryValue *pUntilVal = bAsc ? m_pPred->pUntilValue : m_pPred->pFromValue;
  const bool bUntilIncl = bAsc ? m_pPred->bInclUntil : m_pPred->bInclFrom;
  bool bEmpty = false;
  RCODE rc;
  // Once the from side has shown the range to be empty, the until side is not built.
  if ((rc = buildNumberOrBinary(&m_from, pFromVal, bFromIncl, true, &bEmpty)) != TK_OK ||
      (!bEmpty &&
       (rc = buildNumberOrBinary(&m_until, pUntilVal, bUntilIncl, false, &bEmpty)) != TK_OK)) {
    return rc;
  }
  // Comes after both sides, because it has to replace a bound that the other side may already have
  // built.
  if (bEmpty) {
    emptyRange();
  }
  return TK_OK;
}

// Builds one side of a text range. The text is collated as escaped text under the component's own
// compare rules, not the predicate's, since the result has to line up with the keys stored in the
// index.
RCODE KeyBuilder::buildTextBound(Bound *pBound, bool bFromKey, const TKBYTE *pucText, TKUINT uiLen,
                                 bool bIncl, bool bFirstSubstring, bool bReplaceCase) {
  TKUINT uiColLen = 0;
  TKUINT uiCaseLen = 0;
  bool bCut = false;
  bool bLost = false;
  RCODE rc = collateBound(m_pIcd, m_pIxd->language, TEXT_DATA_TYPE,
                          m_pIcd->icdFlags | KY_ESCAPED_TEXT, m_pIcd->compareRules, pucText, uiLen,
                          bFirstSubstring, pBound, &uiColLen, &uiCaseLen, &bCut, &bLost);
  if (rc != TK_OK) {
    return rc;
  }
  if (!bIncl) {
    pBound->uiWordFlags |= exclusiveFlag(bFromKey);
    pBound->bExclusive = true;
  }
  if (bLost) {
    m_bCanCompareOnKey = false;
  }
  // An empty body has no case part to replace; writing one would turn it into a body of one byte.
  if (bReplaceCase && pBound->uiBodyLen) {
    // The exclusive setting flips the byte: ascending, an inclusive from key ends with 4 and an
    // exclusive one with 6, which puts it beyond the case variants of the same text instead of
    // before them.
    if (bFromKey) {
      setFromCaseByte(pBound->ucBody, &pBound->uiBodyLen, uiCaseLen,
                      kyIsAsianLang(m_pIxd->language), ascending(), !bIncl);
    } else {
      setUntilCaseByte(pBound->ucBody, &pBound->uiBodyLen, uiCaseLen,
                       kyIsAsianLang(m_pIxd->language), ascending(), !bIncl);
    }
  }
  if (bCut) {
    return cutShort(pBound, bFromKey ? m_pFromVector : m_pUntilVector, TEXT_DATA_TYPE, pucText,
                    uiLen);
  }
  return TK_OK;
}

// The substring segment to search for (see ambCountCharacters for the
// counting). *pbUse false: no segment is worth a search (the whole index).
RCODE KeyBuilder::chooseSegment(const TKBYTE *pucText, TKUINT uiLen, TKUINT uiRules,
                                const TKBYTE **ppucSeg, TKUINT *puiSegLen, bool *pbAtStart,
                                bool *pbLast, bool *pbHasWild, bool *pbUse) {
  RCODE rc;
  // The segments between unescaped wildcards, as offsets.
  struct Seg {
    TKUINT uiStart;
    TKUINT uiLen;
  };
  Seg segs[64];
  TKUINT uiSegs = 0;
  TKUINT uiPos = 0;
  bool bMore = true;
  *pbHasWild = false;
  while (bMore) {
    TKINT iWild = -1;
    // findWildcard clears the leading-space rule in what it is given, so each search gets a copy
    // and uiRules stays intact for the counting below.
    TKUINT uiScratchRules = uiRules;
    if ((rc = findWildcard(pucText + uiPos, uiLen - uiPos, &iWild, &uiScratchRules)) != TK_OK) {
      return rc;
    }
    // The position is relative to uiPos. "ab*cde" gives the segments {0,2} and {3,3}; "ab*" gives
    // {0,2} and an empty {3,0}, which is how a trailing wildcard shows up.
    const TKUINT uiSegLen = iWild < 0 ? uiLen - uiPos : static_cast<TKUINT>(iWild);
    if (iWild >= 0) {
      *pbHasWild = true;
    }
    if (uiSegs == sizeof(segs) / sizeof(segs[0])) {
      // Past this many segments the rest is one: only its count matters.
      segs[uiSegs - 1].uiLen = uiLen - segs[uiSegs - 1].uiStart;
      break;
    }
    segs[uiSegs++] = {uiPos, uiSegLen};
    bMore = iWild >= 0;
    uiPos += uiSegLen + (iWild >= 0 ? 1 : 0);
  }

  TKUINT uiBest = 0;
  TKUINT uiCount = 0;
  // The leading-space rule can apply to the first segment alone; the loop below takes it out for
  // the others, where a blank follows a wildcard and counts.
  TKUINT uiCountRules = uiRules;
  if ((rc = ambCountCharacters(pucText + segs[0].uiStart, segs[0].uiLen, SUBSTRING_ENOUGH_CHARS,
                               &uiCountRules, &uiCount)) != TK_OK) {
    return rc;
  }
  TKUINT uiBestCount = uiCount;
  if (uiCount < SUBSTRING_ENOUGH_CHARS) {
    // The first segment is favoured: a later one must have twice its characters, and the bar rises
    // by 2 for each one turned down. With counts 3, 4 and 9 the bar is 6, the 4 fails and lifts it
    // to 8, and the 9 wins.
    TKUINT uiThreshold = uiCount * 2;
    for (TKUINT ui = 1; ui < uiSegs; ui++) {
      const bool bLastSeg = ui + 1 == uiSegs;
      if (bLastSeg && !segs[ui].uiLen) {
        break; // a trailing wildcard
      }
      if (!segs[ui].uiLen) {
        continue; // two wildcards in a row are one
      }
      uiCountRules = uiRules & ~static_cast<TKUINT>(COMPARE_IGNORE_LEADING_SPACE);
      if ((rc = ambCountCharacters(pucText + segs[ui].uiStart, segs[ui].uiLen,
                                   SUBSTRING_ENOUGH_CHARS, &uiCountRules, &uiCount)) != TK_OK) {
        return rc;
      }
      // Counts stop at 16, so a best segment of 9 or more sets a bar of at least 18 that no later
      // one can reach.
      if (uiCount >= uiThreshold) {
        uiBest = ui;
        uiBestCount = uiCount;
        uiThreshold = uiCount * 2;
      } else {
        uiThreshold += 2;
      }
      if (uiCount >= SUBSTRING_ENOUGH_CHARS) {
        break;
      }
    }
  }
  *ppucSeg = pucText + segs[uiBest].uiStart;
  *puiSegLen = segs[uiBest].uiLen;
  *pbAtStart = uiBest == 0;
  *pbLast = uiBest + 1 == uiSegs;
  *pbUse = uiBestCount >= 2 || kyIsAsianLang(m_pIxd->language);
  // One character is enough in an Asian language, but a segment that counts as nothing is not.
  if (!uiBestCount) {
    *pbUse = false;
  }
  return TK_OK;
}

// Builds the bounds of a plain text component. A range collates each side by itself, while a match
// derives both sides from one piece of the pattern. Operators that no stretch of keys describes
// get the whole index.
RCODE KeyBuilder::buildText() {
  const eQueryOperators eOp = m_pPred->eOperator;
  const bool bIcdNoCase = (m_pIcd->compareRules & COMPARE_CASE_INSENSITIVE) != 0;
  const bool bPredNoCase = (m_pPred->uiCompareRules & COMPARE_CASE_INSENSITIVE) != 0;
  const bool bAsian = kyIsAsianLang(m_pIxd->language);
  // Case bytes are replaced when the index keeps case and the predicate ignores it, so that the
  // range takes in the other case forms; Asian languages have theirs replaced in either case.
  const bool bReplaceCase = bAsian || (!bIcdNoCase && bPredNoCase);
  const bool bSubstring = (m_pIcd->icdFlags & ICD_ON_SUBSTRING) != 0;
  const bool bAsc = ascending();
  RCODE rc;

  if (eOp == AMBX_APPROX_EQ_OP) {
    fullRange();
    if (bIcdNoCase) {
      m_bCanCompareOnKey = false;
    }
    return TK_OK;
  }
  if (eOp == AMBX_NE_OP) {
    fullRange();
    return TK_OK;
  }
  // The index has folded case away, so its keys cannot tell "Abc" from "abc" for a predicate that
  // cares.
  if (bIcdNoCase && !bPredNoCase) {
    m_bCanCompareOnKey = false;
  }

  if (eOp == AMBX_RANGE_OP) {
    const QueryValue *pFromVal = bAsc ? m_pPred->pFromValue : m_pPred->pUntilValue;
    const bool bFromIncl = bAsc ? m_pPred->bInclFrom : m_pPred->bInclUntil;
    const QueryValue *pUntilVal = bAsc ? m_pPred->pUntilValue : m_pPred->pFromValue;
    const bool bUntilIncl = bAsc ? m_pPred->bInclUntil : m_pPred->bInclFrom;
    // Side 0 is the from key and side 1 the until key. A side without a value is skipped and keeps
    // its marker.
    for (int iSide = 0; iSide < 2; iSide++) {
      const QueryValue *pVal = iSide ? pUntilVal : pFromVal;
      if (valueMissing(pVal)) {
        continue;
      }
      if (pVal->eValType != UTF8_VAL) {
        return DB_ERR_BAD_QUERY_OPERATOR;
      }
      const TKBYTE *pucText = nullptr;
      TKUINT uiLen = 0;
      valueText(pVal, &pucText, &uiLen);
      if ((rc = buildTextBound(iSide ? &m_until : &m_from, !iSide, pucText, uiLen,
                               iSide ? bUntilIncl : bFromIncl, bSubstring, bReplaceCase)) !=
          TK_OK) {
        return rc;
      }
    }
    return TK_OK;
  }
  if (eOp != AMBX_MATCH_OP) {
    return DB_ERR_BAD_QUERY_OPERATOR;
  }

  // A match has one pattern, taken from whichever side holds it.
  const QueryValue *pVal = m_pPred->pFromValue ? m_pPred->pFromValue : m_pPred->pUntilValue;
  if (!pVal || pVal->eValType != UTF8_VAL) {
    return DB_ERR_BAD_QUERY_OPERATOR;
  }
  const TKBYTE *pucText = nullptr;
  TKUINT uiLen = 0;
  valueText(pVal, &pucText, &uiLen);
  TKUINT uiRules = m_pIcd->compareRules;
  TKINT iWild = -1;
  if ((rc = findWildcard(pucText, uiLen, &iWild, &uiRules)) != TK_OK) {
    return rc;
  }

  const TKBYTE *pucSeg = pucText;
  TKUINT uiSegLen = 0;
  bool bPrefixRange = true;
  bool bFirstSubstring = false;
  if (!bSubstring) {
    // Position 0 means that no fixed text comes before the wildcard, and -1 that there is no
    // wildcard; both give the whole index. "abc*" gives 3, and "abc" becomes the prefix.
    if (iWild <= 0) {
      fullRange();
      return TK_OK;
    }
    uiSegLen = static_cast<TKUINT>(iWild);
  } else {
    bool bAtStart = false;
    bool bLast = false;
    bool bHasWild = false;
    bool bUse = false;
    if ((rc = chooseSegment(pucText, uiLen, m_pIcd->compareRules, &pucSeg, &uiSegLen, &bAtStart,
                            &bLast, &bHasWild, &bUse)) != TK_OK) {
      return rc;
    }
    if (!bUse) {
      fullRange();
      return TK_OK;
    }
    // A piece from inside the pattern says nothing about the text before it, so a key in the range
    // may still fail the predicate.
    if (!bAtStart) {
      m_bCanCompareOnKey = false;
    }
    bFirstSubstring = bAtStart;
    // Without a wildcard, or when the pattern opens with one and the chosen piece is its last, as
    // in "*abc", the piece must reach the end of the value. The range is then for that exact text,
    // not for whatever starts with it.
    if (!bHasWild || (bLast && iWild == 0)) {
      bPrefixRange = false;
    }
  }

  // Both bounds come from the one segment.
  Bound value;
  TKUINT uiColLen = 0;
  TKUINT uiCaseLen = 0;
  bool bCut = false;
  bool bLost = false;
  if ((rc = collateBound(m_pIcd, m_pIxd->language, TEXT_DATA_TYPE,
                         m_pIcd->icdFlags | KY_ESCAPED_TEXT, m_pIcd->compareRules, pucSeg, uiSegLen,
                         bFirstSubstring, &value, &uiColLen, &uiCaseLen, &bCut, &bLost)) != TK_OK) {
    return rc;
  }
  if (bLost) {
    m_bCanCompareOnKey = false;
  }
  if (!value.uiBodyLen) {
    // A segment that collates to nothing bounds nothing.
    fullRange();
    return TK_OK;
  }
  // For a prefix one side is the collated text itself and the other its collation bytes filled up
  // with 0xFF, which sorts at or above longer texts that start the same way.
  if (bPrefixRange) {
    Bound filled;
    filled.bMarker = false;
    // Copies no more than the body holds. What follows the collation bytes is dropped, because it
    // would otherwise stand where longer texts have further collation bytes.
    const TKUINT uiKeep = uiColLen < value.uiBodyLen ? uiColLen : value.uiBodyLen;
    memcpy(filled.ucBody, value.ucBody, uiKeep);
    memset(filled.ucBody + uiKeep, 0xFF, KY_SEARCH_COMPONENT_MAX - uiKeep);
    // At this full length writeKey adds no inclusion marker, and the fill already reaches high
    // enough.
    filled.uiBodyLen = KY_SEARCH_COMPONENT_MAX;
    // Only the side with the text has a case part; the filled side has 0xFF there.
    if (bReplaceCase) {
      if (bAsc) {
        setFromCaseByte(value.ucBody, &value.uiBodyLen, uiCaseLen, bAsian, true, false);
      } else {
        setUntilCaseByte(value.ucBody, &value.uiBodyLen, uiCaseLen, bAsian, false, false);
      }
    }
    // The filled side is the high one in value, so it ends an ascending range and starts a
    // descending one.
    m_from = bAsc ? value : filled;
    m_until = bAsc ? filled : value;
  } else {
    m_from = value;
    m_until = value;
    if (bFirstSubstring) {
      // Leave the first-substring marker out of one side, so that the range
      // also holds the same text found further inside a value.
      Bound *pDrop = bAsc ? &m_until : &m_from;
      const TKUINT uiMarkLen = bAsian ? 2 : 1;
      // The marker sits right behind the collation bytes. With 3 of those, a body of 6 and a
      // marker of 1, the bytes at 4 and 5 move down to 3 and 4, and the length becomes 5.
      if (uiColLen + uiMarkLen <= pDrop->uiBodyLen) {
        memmove(pDrop->ucBody + uiColLen, pDrop->ucBody + uiColLen + uiMarkLen,
                pDrop->uiBodyLen - uiColLen - uiMarkLen);
        pDrop->uiBodyLen -= uiMarkLen;
      }
    }
    // The case part is counted from the end of the body, so taking the marker out further forward
    // does not disturb it.
    if (bReplaceCase) {
      setFromCaseByte(m_from.ucBody, &m_from.uiBodyLen, uiCaseLen, bAsian, bAsc, false);
      setUntilCaseByte(m_until.ucBody, &m_until.uiBodyLen, uiCaseLen, bAsian, bAsc, false);
    }
  }
  // Both sides come from the same piece, so both are flagged and each vector gets that piece as it
  // stands in the pattern, escapes included.
  if (bCut) {
    if ((rc = cutShort(&m_from, m_pFromVector, TEXT_DATA_TYPE, pucSeg, uiSegLen)) != TK_OK ||
        (rc = cutShort(&m_until, m_pUntilVector, TEXT_DATA_TYPE, pucSeg, uiSegLen)) != TK_OK) {
      return rc;
    }
  }
  return TK_OK;
}

RCODE KeyBuilder::build(bool *pbCanCompareOnKey) {
  RCODE rc = TK_OK;
  // With no predicate or no key component the markers set by the constructor stand: the whole
  // index is read and nodes must be matched.
  if (!m_pPred || !m_pIcd) {
    m_bCanCompareOnKey = false;
  } else {
    const TKUINT uiIcdFlags = m_pIcd->icdFlags;
    // An exists test on text goes to buildOther, which gives the whole index without looking at a
    // value.
    const bool bPlainText = (uiIcdFlags & ICD_DATA_TYPE_MASK) == TEXT_DATA_TYPE &&
                            !(uiIcdFlags & (ICD_ON_PRESENCE | ICD_ON_METAPHONE)) &&
                            m_pPred->eOperator != AMBX_EXISTS_OP;
    rc = bPlainText ? buildText() : buildOther();
  }
  *pbCanCompareOnKey = m_bCanCompareOnKey;
  return rc;
}

// Writes one key: the word, the body and, after an inclusive bound, the
// inclusion marker.
TKUINT writeKey(ICD *pIcd, const Bound &b, bool bFromKey, TKBYTE *pucKey) {
  // A marker is the whole key: its two-byte word, with no body and no inclusion marker after it.
  if (b.bMarker || !pIcd) {
    ambPutKeyWord(pucKey, b.uiMarker);
    return 2;
  }
  ambPutKeyWord(pucKey, b.uiWordFlags | b.uiBodyLen);
  memcpy(pucKey + 2, b.ucBody, b.uiBodyLen);
  TKUINT uiLen = 2 + b.uiBodyLen;
  // A body that leaves no space below the component maximum also goes without the marker. The room
  // passed on counts from MAX_KEY_BUF_SIZE, so the caller's buffers must be that large.
  if (!b.bExclusive && uiLen < KY_SEARCH_COMPONENT_MAX) {
    uiLen += kyAddInclComponent(pIcd, pucKey + uiLen, bFromKey, MAX_KEY_BUF_SIZE - uiLen);
  }
  return uiLen;
}

void KeyBuilder::output(TKBYTE *pucFromKey, TKUINT *puiFromKeyLen, TKBYTE *pucUntilKey,
                        TKUINT *puiUntilKeyLen) {
  *puiFromKeyLen = writeKey(m_pIcd, m_from, true, pucFromKey);
  *puiUntilKeyLen = writeKey(m_pIcd, m_until, false, pucUntilKey);
}

// Cuts the case part off the end of a key and puts one byte in its place. A key of 10 bytes with a
// case part of 3 becomes 8 bytes; in an Asian language it becomes 9, as one marker byte is kept.
void replaceCaseByte(TKBYTE *pucKey, TKUINT *puiKeyLen, TKUINT uiCaseLen, bool bIsAsian,
                     TKUINT uiByte) {
  TKUINT uiLen = *puiKeyLen;
  // A case part reported as longer than the key removes the whole key, where a plain subtraction
  // would wrap.
  const TKUINT uiCut = uiCaseLen <= uiLen ? uiCaseLen : uiLen;
  uiLen -= uiCut;
  if (bIsAsian && uiCut) {
    uiLen++; // the first byte of the two-byte case marker stays
  }
  // Makes room for the byte by giving up the last one of a full key.
  if (uiLen >= KY_SEARCH_COMPONENT_MAX) {
    uiLen = KY_SEARCH_COMPONENT_MAX - 1;
  }
  pucKey[uiLen++] = static_cast<TKBYTE>(uiByte);
  *puiKeyLen = uiLen;
}

} // namespace

// ---------------------------------------------------------------------------
// Public helpers
// ---------------------------------------------------------------------------

RCODE ambUTF8FindWildcard(const TKBYTE *pucText, TKINT *piWildcardPos, TKUINT *puiCompareRules) {
  // A null text counts as empty and reports position -1.
  return findWildcard(
      pucText, pucText ? static_cast<TKUINT>(strlen(reinterpret_cast<const char *>(pucText))) : 0,
      piWildcardPos, puiCompareRules);
}

// Counts the characters that remain after the compare rules, up to uiMaxCount. *puiCompareRules is
// changed: the leading-space rule goes at the first character that counts, so later blanks are not
// taken as leading.
RCODE ambCountCharacters(const TKBYTE *pucText, TKUINT uiLen, TKUINT uiMaxCount,
                         TKUINT *puiCompareRules, TKUINT *puiCount) {
  const TKBYTE *pucPos = pucText;
  const TKBYTE *pucEnd = pucText + uiLen;
  TKUINT uiCount = 0;
  TKUINT uiBlanks = 0; // a run of blanks not counted yet
  RCODE rc = TK_OK;
  *puiCount = 0;
  if (!uiLen) {
    return TK_OK;
  }
  while (uiCount < uiMaxCount) {
    TKUINT16 uzChar = 0;
    if ((rc = f_getCharFromUTF8Buf(&pucPos, pucEnd, &uzChar)) != TK_OK) {
      return rc;
    }
    if (!uzChar) {
      break;
    }
    bool bEscaped = false;
    if (uzChar == '\\') {
      TKUINT16 uzNext = 0;
      if ((rc = f_getCharFromUTF8Buf(&pucPos, pucEnd, &uzNext)) != TK_OK) {
        return rc;
      }
      // A lone backslash at the end stops the count without an error, unlike in findWildcard.
      if (!uzNext) {
        break;
      }
      uzChar = uzNext;
      bEscaped = true;
    }
    // An escaped character counts as it stands: the rules neither convert nor drop it, and an
    // escaped blank is not held back with a run.
    if (!bEscaped) {
      uzChar = f_convertChar(uzChar, static_cast<TKUINT32>(*puiCompareRules));
      if (!uzChar) {
        continue; // dropped
      }
    }
    // Blanks wait until it is known whether something follows. "a", two blanks and "b" count as 3
    // with whitespace compressed and as 4 without.
    if (uzChar == ' ' && !bEscaped) {
      uiBlanks++;
      continue;
    }
    *puiCompareRules &= ~static_cast<TKUINT>(COMPARE_IGNORE_LEADING_SPACE);
    if (uiBlanks) {
      uiCount += (*puiCompareRules & COMPARE_COMPRESS_WHITESPACE) ? 1 : uiBlanks;
      uiBlanks = 0;
      if (uiCount >= uiMaxCount) {
        break;
      }
    }
    uiCount++;
  }
  // A run still waiting here ends the text, so it counts unless trailing blanks are ignored.
  if (uiBlanks && !(*puiCompareRules & COMPARE_IGNORE_TRAILING_SPACE)) {
    uiCount += (*puiCompareRules & COMPARE_COMPRESS_WHITESPACE) ? 1 : uiBlanks;
  }
  *puiCount = uiCount < uiMaxCount ? uiCount : uiMaxCount;
  return TK_OK;
}

// Adds what lets an inclusive bound take in the keys equal to it, and returns the bytes added. If
// another key component follows, its place gets a low marker in the from key or a high one in the
// until key. Otherwise the until key gets an 0xFF to pass what follows the component, and the from
// key needs nothing, since the shorter key sorts first.
TKUINT kyAddInclComponent(ICD *pIcd, TKBYTE *pucKey, bool bFromKey, TKUINT uiRoom) {
  if (pIcd->nextKeyOrContext && pIcd->nextKeyOrContext->keyComponent) {
    // The marker is a two-byte word; with less room nothing is written.
    if (uiRoom > 1) {
      ambPutKeyWord(pucKey, bFromKey ? KEY_LOW_MARKER : KEY_HIGH_MARKER);
      return 2;
    }
    return 0;
  }
  if (!bFromKey && uiRoom) {
    pucKey[0] = 0xFF;
    return 1;
  }
  return 0;
}

// Ascending inclusive and descending exclusive give the low byte, the other two combinations the
// high one. setUntilCaseByte mirrors this.
void setFromCaseByte(TKBYTE *pucKey, TKUINT *puiKeyLen, TKUINT uiCaseLen, bool bIsAsian,
                     bool bAscending, bool bExclusive) {
  const bool bLow = bAscending != bExclusive;
  replaceCaseByte(pucKey, puiKeyLen, uiCaseLen, bIsAsian, bLow ? CASE_BYTE_LOW : CASE_BYTE_HIGH);
}

void setUntilCaseByte(TKBYTE *pucKey, TKUINT *puiKeyLen, TKUINT uiCaseLen, bool bIsAsian,
                      bool bAscending, bool bExclusive) {
  const bool bHigh = bAscending != bExclusive;
  replaceCaseByte(pucKey, puiKeyLen, uiCaseLen, bIsAsian, bHigh ? CASE_BYTE_HIGH : CASE_BYTE_LOW);
}

// Outputs are set before the build, so a failure leaves both key lengths at 0 and the key buffers
// unwritten. The two flags are opposites of each other, also on failure.
RCODE ambBuildFromAndUntilKeys(IXD *pIxd, PathPred *pPred, F_DataVector *pFromSearchKey,
                               TKBYTE *pucFromKey, TKUINT *puiFromKeyLen,
                               F_DataVector *pUntilSearchKey, TKBYTE *pucUntilKey,
                               TKUINT *puiUntilKeyLen, bool *pbDoNodeMatch,
                               bool *pbCanCompareOnKey) {
  *puiFromKeyLen = 0;
  *puiUntilKeyLen = 0;
  *pbCanCompareOnKey = true;
  *pbDoNodeMatch = false;
  KeyBuilder builder(pIxd, pPred, pFromSearchKey, pUntilSearchKey);
  bool bCanCompareOnKey = true;
  RCODE rc = builder.build(&bCanCompareOnKey);
  *pbCanCompareOnKey = bCanCompareOnKey;
  *pbDoNodeMatch = !bCanCompareOnKey;
  if (rc != TK_OK) {
    return rc;
  }
  builder.output(pucFromKey, puiFromKeyLen, pucUntilKey, puiUntilKeyLen);
  return TK_OK;
}
