// Test support for the text code: an in-memory positionable input stream with
// fault injection, and the set-up of the process's XML object and YC mapping
// tables that toolkit start-up does (fixture in text_env.h).
#ifndef TESTS_UMBO_SUPPORT_TEXT_SUPPORT_H
#define TESTS_UMBO_SUPPORT_TEXT_SUPPORT_H

#include <cstring>
#include <string>

#include "umbo/umbo.h"

// Reads a byte string. Options: deliver the last byte together with
// TK_ERR_EOF (as some streams do), or fail with a chosen status once the
// read position reaches a given offset.
class TextMemStream : public IF_PosIStream {
public:
  explicit TextMemStream(std::string data) : m_data(std::move(data)) {}

  void failAt(TKUINT uiOffset, RCODE rc) {
    m_uiFailAt = uiOffset;
    m_failRc = rc;
  }
  void eofWithLastByte() { m_bEofWithLast = true; }

  RCODE read(void *pvBuffer, TKUINT uiBytesToRead, TKUINT *puiBytesRead) override {
    TKUINT uiDone = 0;
    RCODE rc = TK_OK;
    while (uiDone < uiBytesToRead) {
      if (m_failRc != TK_OK && m_uiPos >= m_uiFailAt) {
        rc = m_failRc;
        break;
      }
      if (m_uiPos >= m_data.size()) {
        rc = TK_ERR_EOF;
        break;
      }
      if (pvBuffer) {
        static_cast<TKBYTE *>(pvBuffer)[uiDone] = static_cast<TKBYTE>(m_data[m_uiPos]);
      }
      m_uiPos++;
      uiDone++;
    }
    if (rc == TK_OK && m_bEofWithLast && m_uiPos >= m_data.size()) {
      rc = TK_ERR_EOF;
    }
    if (puiBytesRead) {
      *puiBytesRead = uiDone;
    }
    return rc;
  }
  RCODE closeStream() override { return TK_OK; }
  TKUINT64 totalSize() override { return m_data.size(); }
  TKUINT64 remainingSize() override { return m_data.size() - m_uiPos; }
  RCODE positionTo(TKUINT64 ui64Position) override {
    if (ui64Position > m_data.size()) {
      return TK_ERR_EOF;
    }
    m_uiPos = ui64Position;
    return TK_OK;
  }
  TKUINT64 getCurrPosition() override { return m_uiPos; }

private:
  std::string m_data;
  TKUINT64 m_uiPos = 0;
  TKUINT m_uiFailAt = 0;
  RCODE m_failRc = TK_OK;
  bool m_bEofWithLast = false;
};

// Builds and frees what the text functions read: the XML object and the
// dense YC arrays. Returns the first failure.
inline RCODE textTablesUp() {
  RCODE rc = f_initXmlObject();
  if (rc == TK_OK && (rc = f_initCharMappingTables()) != TK_OK) {
    f_freeXmlObject();
  }
  return rc;
}

inline void textTablesDown() {
  f_freeCharMappingTables();
  f_freeXmlObject();
}

#endif // TESTS_UMBO_SUPPORT_TEXT_SUPPORT_H
