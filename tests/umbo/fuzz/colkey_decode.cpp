// Fuzz target: both key-text decoders over arbitrary keys. Byte 0 picks the
// language (Asian when bit 7 is set) and byte 1 the output room; the rest
// is the key, copied into a buffer of exactly its length so that any read
// past it is caught. A decoder may only succeed, call the key damaged or
// say the output is too small. With bit 6 of byte 0 set the rest is text
// instead: it is built into a key in a buffer of exactly the size byte 1
// gives, which must then decode.
#include <cstdint>
#include <cstring>
#include <memory>

#include "umbo/umbo.h"

namespace {

const TKUINT kLanguages[8] = {0, 2, 5, 16, 18, 29, 30, 12};

class FuzzIStream : public IF_PosIStream {
public:
  FuzzIStream(const uint8_t *pucData, size_t uiSize) : m_pucData(pucData), m_uiSize(uiSize) {}
  RCODE read(void *pvBuffer, TKUINT uiBytesToRead, TKUINT *puiBytesRead) override {
    size_t uiCount = uiBytesToRead < m_uiSize - m_uiPos ? uiBytesToRead : m_uiSize - m_uiPos;
    if (pvBuffer && uiCount) {
      memcpy(pvBuffer, m_pucData + m_uiPos, uiCount);
    }
    m_uiPos += uiCount;
    if (puiBytesRead) {
      *puiBytesRead = static_cast<TKUINT>(uiCount);
    }
    return uiCount == uiBytesToRead ? TK_OK : TK_ERR_EOF;
  }
  RCODE closeStream() override { return TK_OK; }
  TKUINT64 totalSize() override { return m_uiSize; }
  TKUINT64 remainingSize() override { return m_uiSize - m_uiPos; }
  RCODE positionTo(TKUINT64 ui64Position) override {
    m_uiPos = ui64Position < m_uiSize ? static_cast<size_t>(ui64Position) : m_uiSize;
    return TK_OK;
  }
  TKUINT64 getCurrPosition() override { return m_uiPos; }

private:
  const uint8_t *m_pucData;
  size_t m_uiSize;
  size_t m_uiPos = 0;
};

void buildAndDecode(const uint8_t *data, size_t size, bool bAsian, TKUINT uiLang) {
  TKUINT uiBufSize = 9 + data[1] * 2u;
  std::unique_ptr<TKBYTE[]> key(new TKBYTE[uiBufSize]);
  FuzzIStream in(data + 2, size - 2);
  TKUINT uiLen = uiBufSize;
  bool bTruncated = false;
  bool bCaseInsensitive = (data[0] & 0x20) != 0;
  bool bFirstSub = (data[0] & 0x10) != 0;
  RCODE rc = bAsian ? f_asiaUTF8ToColText(&in, key.get(), &uiLen, bCaseInsensitive, nullptr,
                                          nullptr, 0, bFirstSub, false, &bTruncated)
                    : ambUTF8ToColText(&in, key.get(), &uiLen, bCaseInsensitive, nullptr, nullptr,
                                       uiLang, 0, bFirstSub, false, nullptr, &bTruncated);
  if (rc != TK_OK) {
    return; // bad UTF-8, or a buffer below the minimum
  }
  if (uiLen > uiBufSize) {
    __builtin_trap();
  }
  std::unique_ptr<TKUINT16[]> out(new TKUINT16[1024]);
  TKUINT uiOutLen = 2048;
  TKUINT uiUnconv;
  rc = bAsian
           ? f_asiaColStr2YCStr(key.get(), uiLen, out.get(), &uiOutLen, &uiUnconv, nullptr, nullptr)
           : f_colStr2YCStr(key.get(), uiLen, out.get(), &uiOutLen, uiLang, &uiUnconv, nullptr,
                            nullptr);
  if (rc != TK_OK) {
    __builtin_trap();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Started once for the whole run, as the engine would.
  static bool bReady = umboStartup() == TK_OK;
  if (!bReady || size < 2 || size > 4096) {
    return 0;
  }
  bool bAsian = (data[0] & 0x80) != 0;
  TKUINT uiLang = kLanguages[data[0] & 7];
  if (data[0] & 0x40) {
    buildAndDecode(data, size, bAsian, uiLang);
    return 0;
  }
  TKUINT uiRoom = (data[1] & 0x80) ? 2u * (data[1] & 0x7F) : 8192;
  TKUINT uiKeyLen = static_cast<TKUINT>(size - 2);
  std::unique_ptr<TKBYTE[]> key(new TKBYTE[uiKeyLen ? uiKeyLen : 1]);
  if (uiKeyLen) {
    memcpy(key.get(), data + 2, uiKeyLen);
  }
  std::unique_ptr<TKUINT16[]> out(new TKUINT16[uiRoom / 2 ? uiRoom / 2 : 1]);
  TKUINT uiOutLen = uiRoom;
  TKUINT uiUnconv = 0;
  bool bTruncated = false;
  bool bFirstSub = false;
  RCODE rc = bAsian ? f_asiaColStr2YCStr(key.get(), uiKeyLen, out.get(), &uiOutLen, &uiUnconv,
                                         &bTruncated, &bFirstSub)
                    : f_colStr2YCStr(key.get(), uiKeyLen, out.get(), &uiOutLen, uiLang, &uiUnconv,
                                     &bTruncated, &bFirstSub);
  if (rc != TK_OK && rc != TK_ERR_DATA_ERROR && rc != TK_ERR_BUFFER_OVERFLOW) {
    __builtin_trap();
  }
  if (rc == TK_OK && (uiOutLen + 2 > uiRoom || out[uiOutLen / 2] != 0)) {
    __builtin_trap();
  }
  return 0;
}
