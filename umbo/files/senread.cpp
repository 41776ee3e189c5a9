// SEN numbers read from a stream (the numbers themselves: base/sen.cpp).
#include "umbo/base/services.h"
#include "umbo/files/stream.h"

// Reads exactly uiLength bytes (into pucBuf, or skipped when it is null). A
// stream may deliver less than asked without reaching its end; a read that
// delivers nothing and reports no status would never finish, so it counts as
// the end of the data.
static RCODE readFully(IF_IStream *pIStream, TKBYTE *pucBuf, TKUINT uiLength) {
  while (uiLength) {
    TKUINT uiRead = 0;
    RCODE rc = pIStream->read(pucBuf, uiLength, &uiRead);
    if (rc != TK_OK) {
      return rc;
    }
    if (!uiRead || uiRead > uiLength) {
      return TK_ERR_EOF;
    }
    uiLength -= uiRead;
    if (pucBuf) {
      pucBuf += uiRead;
    }
  }
  return TK_OK;
}

RCODE f_readSEN64(IF_IStream *pIStream, TKUINT64 *pui64Value, TKUINT *puiLength) {
  TKBYTE ucBuffer[9] = {};
  RCODE rc = readFully(pIStream, ucBuffer, 1);
  if (rc != TK_OK) {
    return rc;
  }
  TKUINT uiLength = gv_ucSENLengthArray[ucBuffer[0]];
  if (puiLength) {
    *puiLength = uiLength;
  }
  if ((rc = readFully(pIStream, pui64Value ? &ucBuffer[1] : nullptr, uiLength - 1)) != TK_OK) {
    return rc;
  }
  if (pui64Value) {
    const TKBYTE *pucCursor = ucBuffer;
    rc = f_decodeSEN64(&pucCursor, ucBuffer + uiLength, pui64Value);
  }
  return rc;
}

RCODE f_readSEN(IF_IStream *pIStream, TKUINT *puiValue, TKUINT *puiLength) {
  TKUINT64 ui64Value;
  RCODE rc = f_readSEN64(pIStream, puiValue ? &ui64Value : nullptr, puiLength);
  if (!rc && puiValue) {
    *puiValue = static_cast<TKUINT>(ui64Value);
  }
  return rc;
}
