/*
 * Supplies the fixed names, the text conversions and the recording query object that the query
 * text tests rest on. defineNames creates elements and attributes under numbers known in advance,
 * so tests can compare ids with constants. The recording object overrides the build calls of
 * F_Query, notes each as a short token and then either passes it on or answers TK_OK, as
 * m_bForward says. A test runs a setup, reads calls() and clears the list before the next text.
 */
#include "xpath_support.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace xpath_test {

RCODE defineNames(F_Db *pDb) {
  struct Def {
    bool bElement;
    // Null stands for no namespace. The name x exists without one, in urn:p and in urn:d, so a
    // test can tell which namespace was applied.
    const char *pszNs;
    const char *pszName;
    TKUINT uiNum;
  } static const kDefs[] = {
      {true, nullptr, "a", E_A},        {true, nullptr, "b", E_B},
      {true, nullptr, "c", E_C},        {true, nullptr, "and", E_AND},
      {true, nullptr, "true", E_TRUE},  {true, nullptr, "binary", E_BINARY},
      {true, nullptr, "x", E_X},        {true, "urn:p", "x", E_X_P},
      {true, "urn:d", "x", E_X_D},      {true, "urn:d", "d", E_D_D},
      {true, "urn:p", "m", E_M_P},      {true, "urn:d", "m", E_M_D},
      {true, nullptr, "\xC3\xA9", E_E}, {false, nullptr, "x", A_X},
      {false, nullptr, "y", A_Y},       {false, "urn:p", "x", A_X_P},
      {false, "urn:p", "z", A_Z_P},
  };
  for (const Def &def : kDefs) {
    // The number is passed by address and may be written to, so a copy protects the constant
    // table.
    TKUINT uiNum = def.uiNum;
    RCODE rc =
        def.bElement
            ? pDb->createElementDef(def.pszNs, def.pszName, TEXT_DATA_TYPE, &uiNum, nullptr)
            : pDb->createAttributeDef(def.pszNs, def.pszName, TEXT_DATA_TYPE, &uiNum, nullptr);
    if (rc != TK_OK) {
      return rc;
    }
    // The database must have kept the requested number, since the tests' expected ids are
    // constants.
    if (uiNum != def.uiNum) {
      return TK_ERR_FAILURE;
    }
  }
  return TK_OK;
}

std::string hexStatus(RCODE rc) {
  if (rc == TK_OK) {
    return "0";
  }
  // Four hex digits in capitals: 0xC045 gives "C045".
  char sz[16];
  snprintf(sz, sizeof(sz), "%04X", static_cast<unsigned>(rc));
  return sz;
}

// Takes each 16-bit unit by itself and stops at 0; a null pointer gives an empty string. The unit
// 0x20AC becomes E2 82 AC.
std::string toUTF8(const TKUINT16 *puz) {
  std::string s;
  for (; puz && *puz; puz++) {
    const unsigned u = *puz;
    if (u < 0x80) {
      s += static_cast<char>(u);
    } else if (u < 0x800) {
      s += static_cast<char>(0xC0 | (u >> 6));
      s += static_cast<char>(0x80 | (u & 0x3F));
    } else {
      s += static_cast<char>(0xE0 | (u >> 12));
      s += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (u & 0x3F));
    }
  }
  return s;
}

// Handles sequences of one to three bytes without checking them: C3 A9 becomes (3 << 6) | 0x29 =
// 0xE9. A sequence cut short at the end stops the conversion.
std::vector<TKUINT16> toUTF16(const std::string &s) {
  std::vector<TKUINT16> out;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(c);
      i++;
    } else if ((c & 0xE0) == 0xC0 && i + 1 < s.size()) {
      out.push_back(static_cast<TKUINT16>(((c & 0x1F) << 6) | (s[i + 1] & 0x3F)));
      i += 2;
    } else if (i + 2 < s.size()) {
      out.push_back(
          static_cast<TKUINT16>(((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F)));
      i += 3;
    } else {
      break;
    }
  }
  // The terminator is added even to an empty text, so data() can be passed wherever a
  // NUL-terminated text is wanted.
  out.push_back(0);
  return out;
}

// The first matching argument wins. A flag that is absent and one with nothing after "=" both give
// an empty string.
std::string flagValue(const char *pszName) {
  const std::string prefix = std::string("--") + pszName + "=";
  for (const std::string &arg : ::testing::internal::GetArgvs()) {
    if (arg.compare(0, prefix.size(), prefix) == 0) {
      return arg.substr(prefix.size());
    }
  }
  return "";
}

RCODE RecordingQuery::addXPathComponent(eXPathAxisTypes eXPathAxis, eDomNodeType eNodeType,
                                        TKUINT uiDictNum, IF_QueryNodeSource *pNodeSource) {
  // Noted before it is passed on, so a call that F_Query refuses is listed too.
  m_calls.push_back("S" + std::to_string(eXPathAxis) + ":" +
                    std::to_string(static_cast<TKUINT>(eNodeType)) + ":" +
                    std::to_string(uiDictNum));
  return m_bForward ? F_Query::addXPathComponent(eXPathAxis, eNodeType, uiDictNum, pNodeSource)
                    : TK_OK;
}

RCODE RecordingQuery::addOperator(eQueryOperators eOperator, TKUINT uiCompareRules,
                                  IF_OperandComparer *pOpComparer) {
  m_calls.push_back("O" + std::to_string(eOperator) + ":" + std::to_string(uiCompareRules));
  return m_bForward ? F_Query::addOperator(eOperator, uiCompareRules, pOpComparer) : TK_OK;
}

RCODE RecordingQuery::addUnicodeValue(const TKUINT16 *puzVal) {
  m_calls.push_back("U'" + toUTF8(puzVal) + "'");
  return m_bForward ? F_Query::addUnicodeValue(puzVal) : TK_OK;
}

RCODE RecordingQuery::addBinaryValue(const void *pvVal, TKUINT uiValLen) {
  // Two hex digits for each byte; a length of 0 leaves just "B".
  std::string s = "B";
  for (TKUINT i = 0; i < uiValLen; i++) {
    char sz[4];
    snprintf(sz, sizeof(sz), "%02x", static_cast<const TKBYTE *>(pvVal)[i]);
    s += sz;
  }
  m_calls.push_back(s);
  return m_bForward ? F_Query::addBinaryValue(pvVal, uiValLen) : TK_OK;
}

RCODE RecordingQuery::addUINT64Value(TKUINT64 ui64Val) {
  m_calls.push_back("N" + std::to_string(ui64Val));
  return m_bForward ? F_Query::addUINT64Value(ui64Val) : TK_OK;
}

RCODE RecordingQuery::addBoolean(bool bVal, bool bUnknown) {
  m_calls.push_back("L" + std::to_string(bVal) + ":" + std::to_string(bUnknown));
  return m_bForward ? F_Query::addBoolean(bVal, bUnknown) : TK_OK;
}

RCODE RecordingQuery::addFunction(eQueryFunctions eFunction) {
  m_calls.push_back("F" + std::to_string(eFunction));
  return m_bForward ? F_Query::addFunction(eFunction) : TK_OK;
}

RCODE RecordingQuery::addFunction(IF_QueryValFunc *pFuncObj, bool bHasXPathExpr) {
  // "FC" tells a function object from the numbered functions, which are noted as "F" and the
  // number.
  m_calls.push_back("FC" + std::to_string(bHasXPathExpr));
  return m_bForward ? F_Query::addFunction(pFuncObj, bHasXPathExpr) : TK_OK;
}

std::string RecordingQuery::calls() const {
  std::string s;
  for (const std::string &c : m_calls) {
    s += (s.empty() ? "" : " ") + c;
  }
  return s;
}

} // namespace xpath_test
