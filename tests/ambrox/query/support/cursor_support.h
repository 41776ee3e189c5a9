// Support of the cursor and search-key tests: path predicates built
// directly (no query), the search keys of a predicate as the tests compare
// them, and a model of an index's contents beside its real B-tree.
#ifndef TESTS_AMBROX_QUERY_SUPPORT_CURSOR_SUPPORT_H
#define TESTS_AMBROX_QUERY_SUPPORT_CURSOR_SUPPORT_H

#include <memory>
#include <string>
#include <vector>

#include "ambrox/query/cursors.h"
#include "support/ixkey_support.h"

namespace cursor_test {

using ixkey_test::Bytes;

// One query value with the bytes it points at.
struct Value {
  QueryValue qv{};
  std::string bytes; // text (UTF-8 and NUL) or binary bytes

  static Value none();
  static Value u(TKUINT uiVal);
  static Value u64(TKUINT64 ui64Val);
  static Value i(TKINT iVal);
  static Value i64(TKINT64 i64Val);
  static Value bin(const Bytes &b);
  // Text as a query constant: a '*' not after a backslash is a wildcard.
  static Value text(const std::string &s);
  // Only the kind (for refused kinds such as booleans).
  static Value kind(QueryValueTypes eType);
};

// A path predicate built directly: operator, compare rules, bounds and
// inclusive flags. The values live as long as the object.
class Pred {
public:
  explicit Pred(eQueryOperators eOp, TKUINT uiRules = 0);
  Pred(const Pred &) = delete;
  Pred &operator=(const Pred &) = delete;
  Pred &from(const Value &v, bool bIncl = true);
  Pred &until(const Value &v, bool bIncl = true);
  // Both bounds the one value, included.
  Pred &equals(const Value &v);
  PathPred *get() { return &m_pred; }
  std::string describe() const;

private:
  PathPred m_pred{};
  std::unique_ptr<Value> m_from;
  std::unique_ptr<Value> m_until;
  void fix(std::unique_ptr<Value> &slot, const Value &v, QueryValue **ppqv);
};

// The search keys of a predicate as hex, with the two flags and the full
// values the two vectors received for key component 1 ("-" when none).
struct Keys {
  RCODE rc = 0;
  std::string from;
  std::string until;
  TKUINT uiFromLen = 0;
  TKUINT uiUntilLen = 0;
  bool bCanCompareOnKey = false;
  bool bDoNodeMatch = false;
  std::string fromVector;
  std::string untilVector;
};
Keys searchKeys(IXD *pIxd, PathPred *pPred);
// Hex of a key, long runs of one byte written "FFx1020".
std::string shortHex(const TKBYTE *puc, TKUINT uiLen);

// One entry of an index model: the value of key component 1 (stored form:
// text, number or binary), an optional second component, the ids.
struct ModelEntry {
  TKUINT uiDataType; // TEXT_DATA_TYPE, NUMBER_DATA_TYPE, BINARY_DATA_TYPE
  std::string text;  // UTF-8
  TKUINT64 ui64Mag = 0;
  bool bNeg = false;
  Bytes bin;
  bool bHasSecond = false;
  TKUINT64 ui64Second = 0;
  TKUINT64 ui64DocId = 0;
  TKUINT64 ui64NodeId = 0;
  TKUINT64 ui64SecondNodeId = 0;
};

// The entry as a query value (pointing into the entry).
QueryValue modelValue(ModelEntry &e);
// The vector of the entry's stored key.
RCODE modelVector(const ModelEntry &e, F_DataVector *pVector);

} // namespace cursor_test

#endif
