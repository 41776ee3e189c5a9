// Fuzz target: base64 text from outside, decoded through the decoding
// stream in pieces whose size the first byte picks. Decoding ends with the
// end of the text or TK_ERR_BAD_BASE64, and every whole group of the text
// (blanks left out) gives one to three bytes.
#include "umbo/umbo.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) {
    return 0;
  }
  const TKUINT uiChunk = 1 + data[0] % 64;
  const char *pszText = reinterpret_cast<const char *>(data + 1);
  const TKUINT uiLen = size - 1;

  IF_PosIStream *pSrc = nullptr;
  IF_IStream *pDec = nullptr;
  if (AmbOpenBufferIStream(pszText, uiLen, &pSrc) != TK_OK) {
    return 0;
  }
  if (AmbOpenBase64DecoderIStream(pSrc, &pDec) != TK_OK) {
    pSrc->Release();
    return 0;
  }
  pSrc->Release();

  std::string bytes;
  std::string buf(uiChunk, 0);
  RCODE rc;
  for (;;) {
    TKUINT uiRead = 0;
    rc = pDec->read(&buf[0], uiChunk, &uiRead);
    if (uiRead > uiChunk) {
      abort();
    }
    bytes.append(buf.data(), uiRead);
    if (rc != TK_OK) {
      break;
    }
  }
  pDec->Release();
  if (rc != TK_ERR_EOF) {
    if (rc != TK_ERR_BAD_BASE64) {
      abort();
    }
    return 0;
  }

  // The characters that made whole groups.
  std::string clean;
  for (TKUINT i = 0; i < uiLen; i++) {
    const char c = pszText[i];
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
      clean += c;
    }
  }
  clean.resize(clean.size() / 4 * 4);

  // Every whole group gives one to three bytes.
  const size_t groups = clean.size() / 4;
  if (bytes.size() > groups * 3 || bytes.size() < groups) {
    abort();
  }
  return 0;
}
