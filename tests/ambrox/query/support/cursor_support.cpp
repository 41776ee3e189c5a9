/*
 * Supplies test inputs and printable results for index key building. Values made by the factories
 * carry no buffer pointer until a predicate copies them and points the copy at its own bytes, so a
 * binary or text value is usable only through a predicate. The search-key function passes such a
 * predicate to the key builder and renders the outcome as strings that tests can compare. Model
 * entries take a separate path: one converter exposes an entry as a query value that borrows the
 * entry's memory, the other loads it into a key vector.
 */
#include "support/cursor_support.h"

#include <cstdio>
#include <cstring>

#include "ambrox/query/operand.h"

namespace cursor_test {

Value Value::none() {
  return Value();
}

Value Value::u(TKUINT uiVal) {
  Value v;
  v.qv.eValType = UINT_VAL;
  v.qv.val.uiVal = uiVal;
  v.qv.uiFlags = VAL_IS_CONSTANT;
  return v;
}

Value Value::u64(TKUINT64 ui64Val) {
  Value v;
  v.qv.eValType = UINT64_VAL;
  v.qv.val.ui64Val = ui64Val;
  v.qv.uiFlags = VAL_IS_CONSTANT;
  return v;
}

Value Value::i(TKINT iVal) {
  Value v;
  v.qv.eValType = INT_VAL;
  v.qv.val.iVal = iVal;
  v.qv.uiFlags = VAL_IS_CONSTANT;
  return v;
}

Value Value::i64(TKINT64 i64Val) {
  Value v;
  v.qv.eValType = INT64_VAL;
  v.qv.val.i64Val = i64Val;
  v.qv.uiFlags = VAL_IS_CONSTANT;
  return v;
}

Value Value::bin(const Bytes &b) {
  Value v;
  v.qv.eValType = BINARY_VAL;
  v.qv.uiFlags = VAL_IS_CONSTANT;
  v.bytes.assign(b.begin(), b.end());
  v.qv.uiDataLen = static_cast<TKUINT>(b.size());
  return v;
}

// The length counts the closing NUL, except that empty text has length 0. For example, "a*" gets
// length 3 and the wildcard flag, while "a\*" gets length 4 and no flag. The backslash stays in
// the stored bytes.
Value Value::text(const std::string &s) {
  Value v;
  v.qv.eValType = UTF8_VAL;
  v.qv.uiFlags = VAL_IS_CONSTANT;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\') {
      // Skips the escaped character. After a trailing backslash the index merely passes the end
      // and the loop stops.
      i++;
    } else if (s[i] == '*') {
      v.qv.uiFlags |= VAL_HAS_WILDCARDS;
    }
  }
  v.bytes = s;
  v.bytes.push_back('\0');
  v.qv.uiDataLen = s.empty() ? 0 : static_cast<TKUINT>(v.bytes.size());
  return v;
}

Value Value::kind(QueryValueTypes eType) {
  Value v;
  v.qv.eValType = eType;
  return v;
}

Pred::Pred(eQueryOperators eOp, TKUINT uiRules) {
  m_pred.eOperator = eOp;
  m_pred.uiCompareRules = uiRules;
}

// The copy must exist before its address is taken: pointing into the caller's value would dangle
// once a temporary is gone. The heap slot keeps that address stable for the predicate's lifetime,
// and setting a bound again frees the earlier copy.
void Pred::fix(std::unique_ptr<Value> &slot, const Value &v, QueryValue **ppqv) {
  slot = std::make_unique<Value>(v);
  if (slot->qv.eValType == BINARY_VAL || slot->qv.eValType == UTF8_VAL) {
    slot->qv.val.pucBuf =
        slot->bytes.empty() ? nullptr : reinterpret_cast<TKBYTE *>(&slot->bytes[0]);
  }
  *ppqv = slot->qv.eValType == MISSING_VAL && v.bytes.empty() ? nullptr : &slot->qv;
}

Pred &Pred::from(const Value &v, bool bIncl) {
  fix(m_from, v, &m_pred.pFromValue);
  m_pred.bInclFrom = bIncl;
  return *this;
}

Pred &Pred::until(const Value &v, bool bIncl) {
  fix(m_until, v, &m_pred.pUntilValue);
  m_pred.bInclUntil = bIncl;
  return *this;
}

Pred &Pred::equals(const Value &v) {
  // Each bound gets its own copy, so the two pointers differ even though the values match.
  from(v, true);
  return until(v, true);
}

namespace {

std::string valueText(const QueryValue *pqv) {
  if (!pqv) {
    return "none";
  }
  char sz[64];
  switch (pqv->eValType) {
  case UINT_VAL:
    snprintf(sz, sizeof(sz), "u%llu", static_cast<unsigned long long>(pqv->val.uiVal));
    return sz;
  case UINT64_VAL:
    snprintf(sz, sizeof(sz), "u64:%llu", static_cast<unsigned long long>(pqv->val.ui64Val));
    return sz;
  case INT_VAL:
    snprintf(sz, sizeof(sz), "i%lld", static_cast<long long>(pqv->val.iVal));
    return sz;
  case INT64_VAL:
    snprintf(sz, sizeof(sz), "i64:%lld", static_cast<long long>(pqv->val.i64Val));
    return sz;
  case BINARY_VAL:
    return "bin[" + ixkey_test::hex(pqv->val.pucBuf, pqv->uiDataLen) + "]";
  case UTF8_VAL:
    // Reads up to the NUL, so the stored text must be terminated; the length only tells empty from
    // non-empty.
    return pqv->uiDataLen ? "'" + std::string(reinterpret_cast<const char *>(pqv->val.pucBuf)) + "'"
                          : "''";
  default:
    return "kind" + std::to_string(pqv->eValType);
  }
}

} // namespace

std::string Pred::describe() const {
  return "op " + std::to_string(m_pred.eOperator) + " rules " +
         std::to_string(m_pred.uiCompareRules) + (m_pred.bInclFrom ? " [" : " (") +
         valueText(m_pred.pFromValue) + ", " + valueText(m_pred.pUntilValue) +
         (m_pred.bInclUntil ? "]" : ")");
}

// Runs of eight or more equal bytes collapse, with the count in decimal: nine 00 bytes and a 01
// give "00x9 01". Shorter runs are written byte by byte.
std::string shortHex(const TKBYTE *puc, TKUINT uiLen) {
  std::string out;
  char sz[16];
  for (TKUINT i = 0; i < uiLen;) {
    TKUINT uiRun = 1;
    while (i + uiRun < uiLen && puc[i + uiRun] == puc[i]) {
      uiRun++;
    }
    if (!out.empty()) {
      out += ' ';
    }
    if (uiRun >= 8) {
      snprintf(sz, sizeof(sz), "%02Xx%u", puc[i], static_cast<unsigned>(uiRun));
      i += uiRun;
    } else {
      snprintf(sz, sizeof(sz), "%02X", puc[i]);
      i++;
    }
    out += sz;
  }
  return out;
}

namespace {

std::string vectorValue(F_DataVector &v) {
  F_VECTOR_ELEMENT *pElement = v.getVectorElement(0);
  if (!pElement || !(pElement->uiFlags & VECT_SLOT_HAS_DATA)) {
    return "-";
  }
  return std::to_string(pElement->uiDataType) + ":" +
         ixkey_test::hex(v.valuePtr(pElement), pElement->uiDataLength);
}

} // namespace

Keys searchKeys(IXD *pIxd, PathPred *pPred) {
  Keys k;
  F_DataVector fromVector;
  F_DataVector untilVector;
  // The non-zero fill makes any byte that the builder counts but does not write show up as EE in
  // the hex.
  std::vector<TKBYTE> from(MAX_KEY_BUF_SIZE, 0xEE);
  std::vector<TKBYTE> until(MAX_KEY_BUF_SIZE, 0xEE);
  k.rc =
      ambBuildFromAndUntilKeys(pIxd, pPred, &fromVector, from.data(), &k.uiFromLen, &untilVector,
                               until.data(), &k.uiUntilLen, &k.bDoNodeMatch, &k.bCanCompareOnKey);
  // After a failure the key strings stay empty, but the vectors are still rendered.
  if (k.rc == TK_OK) {
    k.from = shortHex(from.data(), k.uiFromLen);
    k.until = shortHex(until.data(), k.uiUntilLen);
  }
  k.fromVector = vectorValue(fromVector);
  k.untilVector = vectorValue(untilVector);
  return k;
}

// The result borrows the entry's text or binary buffer, so the entry must outlive it and stay
// unchanged.
QueryValue modelValue(ModelEntry &e) {
  QueryValue qv{};
  qv.uiFlags = 0;
  switch (e.uiDataType) {
  case TEXT_DATA_TYPE:
    qv.eValType = UTF8_VAL;
    qv.val.pucBuf = reinterpret_cast<TKBYTE *>(const_cast<char *>(e.text.c_str()));
    qv.uiDataLen = e.text.empty() ? 0 : static_cast<TKUINT>(e.text.size() + 1);
    break;
  case NUMBER_DATA_TYPE:
    if (e.bNeg) {
      qv.eValType = INT64_VAL;
      // Negating in unsigned arithmetic avoids signed overflow: magnitude 5 wraps to 2^64 - 5,
      // which converts to -5, and a magnitude of 2^63 still works.
      qv.val.i64Val = static_cast<TKINT64>(static_cast<TKUINT64>(0) - e.ui64Mag);
    } else {
      qv.eValType = UINT64_VAL;
      qv.val.ui64Val = e.ui64Mag;
    }
    break;
  default:
    qv.eValType = BINARY_VAL;
    qv.val.pucBuf = e.bin.empty() ? nullptr : e.bin.data();
    qv.uiDataLen = static_cast<TKUINT>(e.bin.size());
    break;
  }
  return qv;
}

// Text length here excludes the NUL, unlike in modelValue: "abc" is passed as 3, not 4. The first
// failing setter ends the work and its code is returned, leaving the vector partly filled.
RCODE modelVector(const ModelEntry &e, F_DataVector *pVector) {
  RCODE rc;
  switch (e.uiDataType) {
  case TEXT_DATA_TYPE:
    rc = pVector->setUTF8(0, reinterpret_cast<const TKBYTE *>(e.text.c_str()),
                          static_cast<TKUINT>(e.text.size()));
    break;
  case NUMBER_DATA_TYPE:
    rc = e.bNeg ? pVector->setINT64(0, static_cast<TKINT64>(static_cast<TKUINT64>(0) - e.ui64Mag))
                : pVector->setUINT64(0, e.ui64Mag);
    break;
  default:
    rc = pVector->setBinary(0, e.bin.data(), static_cast<TKUINT>(e.bin.size()));
    break;
  }
  if (rc != TK_OK || (rc = pVector->setID(0, e.ui64NodeId)) != TK_OK) {
    return rc;
  }
  if (e.bHasSecond && ((rc = pVector->setUINT64(1, e.ui64Second)) != TK_OK ||
                       (rc = pVector->setID(1, e.ui64SecondNodeId)) != TK_OK)) {
    return rc;
  }
  pVector->setDocumentID(e.ui64DocId);
  return TK_OK;
}

} // namespace cursor_test
