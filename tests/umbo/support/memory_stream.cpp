/*
 * Serves reads from, and collects writes into, a string held by the stream. Both directions clamp
 * the request to what is available or allowed, move that many bytes, report the count even on
 * failure, and then choose the status. Closing only counts the calls.
 */
#include "memory_stream.h"

#include <cstring>

namespace umbo_test {

RCODE MemoryIStream::read(void *pvBuffer, TKUINT uiBytesToRead, TKUINT *puiBytesRead) {
  TKUINT64 uiEnd = m_data.size();
  bool bFailing = m_uiFailAt < uiEnd;
  if (bFailing) {
    uiEnd = m_uiFailAt;
  }
  TKUINT64 uiLeft = uiEnd > m_uiPos ? uiEnd - m_uiPos : 0;
  TKUINT64 uiCount = uiBytesToRead < uiLeft ? uiBytesToRead : uiLeft;
  // With 10 bytes left, a request for 8 under a chunk limit of 3 delivers 3 with TK_OK; without a
  // limit, a request for 12 delivers 10 with TK_ERR_EOF.
  bool bChunked = m_uiMaxChunk && uiCount > m_uiMaxChunk;
  if (bChunked) {
    uiCount = m_uiMaxChunk;
  }
  if (pvBuffer && uiCount) {
    std::memcpy(pvBuffer, m_data.data() + m_uiPos, uiCount);
  }
  m_uiPos += uiCount;
  if (puiBytesRead) {
    *puiBytesRead = static_cast<TKUINT>(uiCount);
  }
  if (bChunked || uiCount == uiBytesToRead) {
    return TK_OK;
  }
  return bFailing ? m_rcFail : TK_ERR_EOF;
}

RCODE MemoryIStream::closeStream() {
  ++m_iCloses;
  return TK_OK;
}

RCODE MemoryIStream::positionTo(TKUINT64 ui64Position) {
  m_uiPos = ui64Position < m_data.size() ? ui64Position : m_data.size();
  return TK_OK;
}

RCODE MemoryOStream::write(const void *pvBuffer, TKUINT uiBytesToWrite, TKUINT *puiBytesWritten) {
  // A limit below the size already stored gives no room; plain unsigned subtraction would wrap to
  // a huge value.
  TKUINT64 uiRoom = m_uiLimit > m_data.size() ? m_uiLimit - m_data.size() : 0;
  TKUINT64 uiCount = uiBytesToWrite < uiRoom ? uiBytesToWrite : uiRoom;
  m_data.append(static_cast<const char *>(pvBuffer), uiCount);
  if (puiBytesWritten) {
    *puiBytesWritten = static_cast<TKUINT>(uiCount);
  }
  return uiCount == uiBytesToWrite ? TK_OK : m_rcFail;
}

RCODE MemoryOStream::closeStream() {
  ++m_iCloses;
  return TK_OK;
}

} // namespace umbo_test
