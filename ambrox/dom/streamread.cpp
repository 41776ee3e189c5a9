// The shared stream read of the documents layer.
#include "ambrox/dom/streamread.h"

RCODE ambReadFromStream(IF_IStream *pIStream, void *pvBuf, TKUINT uiLen, TKUINT *puiRead) {
  TKBYTE *pucDest = static_cast<TKBYTE *>(pvBuf);
  TKUINT uiTotal = 0;
  RCODE rc = TK_OK;

  // A uiLen of 0 returns TK_OK without touching the stream.
  while (uiTotal < uiLen) {
    const TKUINT uiWant = uiLen - uiTotal;
    TKUINT uiGot = 0;
    rc = pIStream->read(pucDest ? pucDest + uiTotal : nullptr, uiWant, &uiGot);
    // Keeps uiTotal from passing uiLen, which would make the next uiWant wrap.
    if (uiGot > uiWant) {
      uiGot = uiWant;
    }
    uiTotal += uiGot;
    // Checked before rc, so a full delivery overrides any status.
    if (uiGot == uiWant) {
      rc = TK_OK;
      break;
    }
    if (rc == TK_OK && !uiGot) {
      rc = TK_ERR_EOF;
    }
    if (rc != TK_OK) {
      break;
    }
  }
  if (puiRead) {
    *puiRead = uiTotal;
  }
  return rc;
}
