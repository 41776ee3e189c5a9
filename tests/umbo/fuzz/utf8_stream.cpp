// Fuzz target: the UTF-8 stream readers and rule-driven formatting over
// arbitrary bytes. The first byte picks the compare rules and escapes.
#include <cstdint>
#include <cstring>
#include <string>

#include "umbo/umbo.h"

namespace {

// Byte-at-a-time input over a string, as the readers ask for it.
class FuzzIStream : public IF_PosIStream {
public:
  explicit FuzzIStream(const std::string &data) : m_data(data) {}
  RCODE read(void *pvBuffer, TKUINT uiBytesToRead, TKUINT *puiBytesRead) override {
    TKUINT uiLeft = static_cast<TKUINT>(m_data.size() - m_uiPos);
    TKUINT uiCount = uiBytesToRead < uiLeft ? uiBytesToRead : uiLeft;
    if (pvBuffer && uiCount) {
      memcpy(pvBuffer, m_data.data() + m_uiPos, uiCount);
    }
    m_uiPos += uiCount;
    if (puiBytesRead) {
      *puiBytesRead = uiCount;
    }
    return uiCount == uiBytesToRead ? TK_OK : TK_ERR_EOF;
  }
  RCODE closeStream() override { return TK_OK; }
  TKUINT64 totalSize() override { return m_data.size(); }
  TKUINT64 remainingSize() override { return m_data.size() - m_uiPos; }
  RCODE positionTo(TKUINT64 ui64Position) override {
    m_uiPos = ui64Position < m_data.size() ? static_cast<TKUINT>(ui64Position) : m_data.size();
    return TK_OK;
  }
  TKUINT64 getCurrPosition() override { return m_uiPos; }

private:
  const std::string &m_data;
  TKUINT m_uiPos = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Started once for the whole run, as the engine would.
  static bool bReady = umboStartup() == TK_OK;
  if (!bReady || size == 0) {
    return 0;
  }
  TKUINT32 ui32Rules = data[0];
  std::string text(reinterpret_cast<const char *>(data + 1), size - 1);

  {
    FuzzIStream stream(text);
    TKUINT16 uzChar;
    while (f_readUTF8CharAsUnicode(&stream, &uzChar) == TK_OK) {
    }
  }
  {
    FuzzIStream stream(text);
    TKBYTE ucBuf[3];
    for (;;) {
      TKUINT uiLen = 1 + (ui32Rules % 3);
      if (f_readUTF8CharAsUTF8(&stream, ucBuf, &uiLen) != TK_OK) {
        break;
      }
    }
  }
  {
    FuzzIStream stream(text);
    TKBYTE ucInline[64];
    F_DynaBuf buf(ucInline, sizeof(ucInline));
    if (f_formatUTF8Text(&stream, (ui32Rules & 1) != 0, ui32Rules, &buf) == TK_OK &&
        buf.getDataLength() > text.size() + 1) {
      __builtin_trap();
    }
  }
  return 0;
}
