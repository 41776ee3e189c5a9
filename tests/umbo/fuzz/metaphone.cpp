// Fuzz target: arbitrary bytes as a stream of words for the phonetic coder.
// Every word ends in a status; a coded word gives numbers of at most four
// 4-bit digits, and a failure leaves both codes 0.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "umbo/umbo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Started once for the whole run, as the engine would.
  static bool bReady = umboStartup() == TK_OK;
  if (!bReady) {
    return 0;
  }
  // An exact-size copy, so a read past the end shows.
  char *pszCopy = static_cast<char *>(malloc(size ? size : 1));
  if (size) {
    memcpy(pszCopy, data, size);
  }
  IF_PosIStream *pStream = nullptr;
  if (AmbOpenBufferIStream(pszCopy, static_cast<TKUINT>(size), &pStream) != TK_OK) {
    free(pszCopy);
    return 0;
  }
  for (;;) {
    const TKUINT64 ui64Before = pStream->getCurrPosition();
    TKUINT uiPrimary = 0xDEAD0;
    TKUINT uiAlternate = 0xDEAD0;
    RCODE rc = f_getNextMetaphone(pStream, &uiPrimary, &uiAlternate);
    if (rc != TK_OK) {
      if (uiPrimary || uiAlternate) {
        abort();
      }
      break;
    }
    if (uiPrimary > 0xFFFF || uiAlternate > 0xFFFF || pStream->getCurrPosition() == ui64Before) {
      abort();
    }
  }
  pStream->Release();
  free(pszCopy);
  return 0;
}
