// Fuzz target: text comparison under the compare rules, languages and
// wildcards over arbitrary bytes. Byte 0 picks the compare rules, byte 1
// the language, the wildcard sides and UTF-8 or 16-bit text; the rest is
// split at the first 0xFE byte into the two texts (each cut to 1024 bytes,
// more than any registry name; the work grows with the product of the
// lengths).
#include <cstdint>
#include <cstring>
#include <string>

#include "umbo/umbo.h"

namespace {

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

const TKUINT kLanguages[16] = {0, 3, 5, 6, 7, 13, 14, 16, 19, 21, 23, 29, 30, 31, 33, 2};

RCODE compare(const std::string &s1, bool bWild1, const std::string &s2, bool bWild2, bool b16Bit,
              TKUINT32 ui32Rules, TKUINT uiLang, TKINT *piResult) {
  FuzzIStream in1(s1);
  FuzzIStream in2(s2);
  *piResult = 99;
  RCODE rc = b16Bit
                 ? f_compareUnicodeStreams(&in1, bWild1, &in2, bWild2, ui32Rules, uiLang, piResult)
                 : f_compareUTF8Streams(&in1, bWild1, &in2, bWild2, ui32Rules, uiLang, piResult);
  if (rc == TK_OK && *piResult != -1 && *piResult != 0 && *piResult != 1) {
    __builtin_trap();
  }
  return rc;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Started once for the whole run, as the engine would.
  static bool bReady = umboStartup() == TK_OK;
  if (!bReady || size < 2) {
    return 0;
  }
  TKUINT32 ui32Rules = data[0];
  TKUINT uiLang = kLanguages[data[1] & 0x0F];
  bool bWild1 = (data[1] & 0x10) != 0;
  bool bWild2 = (data[1] & 0x20) != 0;
  bool b16Bit = (data[1] & 0x40) != 0;
  std::string rest(reinterpret_cast<const char *>(data + 2), size - 2);
  size_t uiSplit = rest.find('\xFE');
  std::string s1 = rest.substr(0, uiSplit).substr(0, 1024);
  std::string s2 = uiSplit == std::string::npos ? std::string() : rest.substr(uiSplit + 1);
  s2 = s2.substr(0, 1024);

  TKINT iForward;
  TKINT iBackward;
  RCODE rcForward = compare(s1, bWild1, s2, bWild2, b16Bit, ui32Rules, uiLang, &iForward);
  RCODE rcBackward = compare(s2, bWild2, s1, bWild1, b16Bit, ui32Rules, uiLang, &iBackward);
  // Without wildcards the order is a total order: swapping the texts swaps
  // the sign, and a text equals itself.
  if (!bWild1 && !bWild2 && rcForward == TK_OK && rcBackward == TK_OK && iForward != -iBackward) {
    __builtin_trap();
  }
  TKINT iSelf;
  if (!bWild1 && compare(s1, false, s1, false, b16Bit, ui32Rules, uiLang, &iSelf) == TK_OK &&
      iSelf != 0) {
    __builtin_trap();
  }
  return 0;
}
