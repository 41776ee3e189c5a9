// In-memory stand-ins for the toolkit's stream interfaces, for tests of code
// that reads or writes streams. Create them with f_new (they are reference
// counted; drop them with Release).
#ifndef TESTS_UMBO_SUPPORT_MEMORY_STREAM_H
#define TESTS_UMBO_SUPPORT_MEMORY_STREAM_H

#include "umbo/umbo.h"

#include <string>

namespace umbo_test {

// Positionable input over a copy of the given bytes. A read delivers the
// smaller of the request and the bytes left (a null buffer skips them) and
// returns TK_ERR_EOF when fewer bytes than asked were left. Positions beyond
// the end are clamped to it.
class MemoryIStream : public IF_PosIStream {
public:
  explicit MemoryIStream(std::string data) : m_data(std::move(data)) {}

  // Reads deliver at most uiBytes each (0: no limit), returning TK_OK for a
  // short delivery that is not at the end of the data.
  void setMaxChunk(TKUINT uiBytes) { m_uiMaxChunk = uiBytes; }
  // Once the position reaches uiOffset, reads deliver nothing more and
  // return rc.
  void failAt(TKUINT64 uiOffset, RCODE rc) {
    m_uiFailAt = uiOffset;
    m_rcFail = rc;
  }

  RCODE read(void *pvBuffer, TKUINT uiBytesToRead, TKUINT *puiBytesRead) override;
  RCODE closeStream() override;
  TKUINT64 totalSize() override { return m_data.size(); }
  TKUINT64 remainingSize() override { return m_data.size() - m_uiPos; }
  RCODE positionTo(TKUINT64 ui64Position) override;
  TKUINT64 getCurrPosition() override { return m_uiPos; }

  int closeCount() const { return m_iCloses; }

private:
  std::string m_data;
  TKUINT64 m_uiPos = 0;
  TKUINT m_uiMaxChunk = 0;
  TKUINT64 m_uiFailAt = ~static_cast<TKUINT64>(0);
  RCODE m_rcFail = TK_OK;
  int m_iCloses = 0;
};

// Output that collects what is written. Can be told to refuse bytes beyond
// a limit with a given status.
class MemoryOStream : public IF_OStream {
public:
  MemoryOStream() = default;

  // Accepts at most uiBytes in total; a write that would pass the limit
  // takes what fits and returns rc.
  void failAfter(TKUINT64 uiBytes, RCODE rc) {
    m_uiLimit = uiBytes;
    m_rcFail = rc;
  }

  RCODE write(const void *pvBuffer, TKUINT uiBytesToWrite, TKUINT *puiBytesWritten) override;
  RCODE closeStream() override;

  const std::string &data() const { return m_data; }
  int closeCount() const { return m_iCloses; }

private:
  std::string m_data;
  TKUINT64 m_uiLimit = ~static_cast<TKUINT64>(0);
  RCODE m_rcFail = TK_OK;
  int m_iCloses = 0;
};

} // namespace umbo_test

#endif // TESTS_UMBO_SUPPORT_MEMORY_STREAM_H
