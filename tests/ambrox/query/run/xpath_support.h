// Support of the query text tests: a database whose dictionary defines the
// names the texts use, and a query that records the build calls a parse
// makes (and, when asked, passes them on to the real builder).
#ifndef TESTS_AMBROX_QUERY_RUN_XPATH_SUPPORT_H
#define TESTS_AMBROX_QUERY_RUN_XPATH_SUPPORT_H

#include <string>
#include <vector>

#include "ambrox/db/db.h"
#include "ambrox/query/query.h"
#include "support/def_db.h"

namespace xpath_test {

// Element numbers.
inline constexpr TKUINT E_A = 1001;
inline constexpr TKUINT E_B = 1002;
inline constexpr TKUINT E_C = 1003;
inline constexpr TKUINT E_AND = 1004;
inline constexpr TKUINT E_TRUE = 1005;
inline constexpr TKUINT E_BINARY = 1006;
inline constexpr TKUINT E_X = 1010;   // x, no namespace
inline constexpr TKUINT E_X_P = 1011; // x in urn:p
inline constexpr TKUINT E_X_D = 1012; // x in urn:d
inline constexpr TKUINT E_D_D = 1013; // d, only in urn:d
inline constexpr TKUINT E_M_P = 1014; // m in urn:p
inline constexpr TKUINT E_M_D = 1015; // m in urn:d
inline constexpr TKUINT E_E = 1016;   // é
// Attribute numbers.
inline constexpr TKUINT A_X = 2001;
inline constexpr TKUINT A_Y = 2002;
inline constexpr TKUINT A_X_P = 2003; // x in urn:p
inline constexpr TKUINT A_Z_P = 2004; // z, only in urn:p

// Defines the names above in pDb (definition documents, numbers as given).
RCODE defineNames(F_Db *pDb);

// A query that records every build call as text ("S axis:type:id",
// "O op:rules", "U'text'", "N n", "B hex", "L value:unknown", "F code",
// "FC flag"); with bForward it also makes the call on the real builder
// and returns its status, else it returns 0.
class RecordingQuery : public F_Query {
public:
  explicit RecordingQuery(bool bForward) : m_bForward(bForward) {}
  RCODE addXPathComponent(eXPathAxisTypes eXPathAxis, eDomNodeType eNodeType, TKUINT uiDictNum,
                          IF_QueryNodeSource *pNodeSource) override;
  RCODE addOperator(eQueryOperators eOperator, TKUINT uiCompareRules,
                    IF_OperandComparer *pOpComparer) override;
  RCODE addUnicodeValue(const TKUINT16 *puzVal) override;
  RCODE addBinaryValue(const void *pvVal, TKUINT uiValLen) override;
  RCODE addUINT64Value(TKUINT64 ui64Val) override;
  RCODE addBoolean(bool bVal, bool bUnknown) override;
  RCODE addFunction(eQueryFunctions eFunction) override;
  RCODE addFunction(IF_QueryValFunc *pFuncObj, bool bHasXPathExpr) override;

  // The calls so far, separated by blanks.
  std::string calls() const;
  void clearCalls() { m_calls.clear(); }

private:
  bool m_bForward;
  std::vector<std::string> m_calls;
};

// A status as four hex digits ("0" for success).
std::string hexStatus(RCODE rc);
// UTF-16 text as UTF-8 (for the characters the tests use).
std::string toUTF8(const TKUINT16 *puz);
// UTF-8 text (up to three-byte forms) as UTF-16 with its NUL.
std::vector<TKUINT16> toUTF16(const std::string &s);

// A value of a long-run flag: --name=value on the command line, else "".
std::string flagValue(const char *pszName);

} // namespace xpath_test

#endif
