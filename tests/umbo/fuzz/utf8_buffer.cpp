// Fuzz target: the UTF-8 buffer decoders over arbitrary bytes, bounded by an
// end pointer and, on a NUL-terminated copy, without one.
#include <cstdint>
#include <cstring>
#include <vector>

#include "umbo/umbo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const TKBYTE *pucEnd = data + size;

  // Bounded walk with both decoders; every step either advances or stops.
  const TKBYTE *pucPos = data;
  while (pucPos < pucEnd) {
    TKUINT16 uzChar;
    const TKBYTE *pucBefore = pucPos;
    if (f_getCharFromUTF8Buf(&pucPos, pucEnd, &uzChar) != TK_OK || uzChar == 0) {
      break;
    }
    if (pucPos <= pucBefore || pucPos > pucEnd) {
      __builtin_trap();
    }
    TKBYTE ucOut[3];
    TKUINT uiLen = 0;
    const TKBYTE *pucCopy = pucBefore;
    if (f_getUTF8CharFromUTF8Buf(&pucCopy, pucEnd, ucOut, &uiLen) != TK_OK || pucCopy != pucPos ||
        uiLen != static_cast<TKUINT>(pucPos - pucBefore)) {
      __builtin_trap();
    }
    // Re-encoding gives a sequence of the canonical length or shorter
    // (overlong forms are accepted on input).
    TKBYTE ucEnc[3];
    TKUINT uiEnc = sizeof(ucEnc);
    if (f_uni2UTF8(uzChar, ucEnc, &uiEnc) != TK_OK || uiEnc > uiLen) {
      __builtin_trap();
    }
  }

  TKUINT uiBytes;
  TKUINT uiChars;
  if (size) {
    (void)f_getUTF8Length(data, size, &uiBytes, &uiChars);
  }

  // The unbounded forms on a NUL-terminated copy.
  std::vector<TKBYTE> text(data, data + size);
  text.push_back(0);
  (void)f_getUTF8Length(text.data(), 0, &uiBytes, &uiChars);
  (void)f_numUCS2Chars(text.data(), &uiChars);
  return 0;
}
