// UTF-8 decoding and encoding: buffers and streams. Sequences are 1 to 3
// bytes; the toolkit's text is UCS-2, so 4-byte sequences are refused.
#include "umbo/text/text.h"

namespace {

inline bool isContinuation(TKBYTE uc) {
  return (uc & 0xC0) == 0x80;
}

// Length and value of the sequence at pucBuf, looking at no more than
// uiAvail bytes. Returns 0 for an invalid or cut-off sequence.
TKUINT decodeSequence(const TKBYTE *pucBuf, TKUINT uiAvail, TKUINT16 *puzChar) {
  TKBYTE uc0 = pucBuf[0];
  if (uc0 < 0x80) {
    *puzChar = uc0;
    return 1;
  }
  if (uiAvail < 2 || !isContinuation(pucBuf[1])) {
    return 0;
  }
  if ((uc0 & 0xE0) == 0xC0) {
    *puzChar = static_cast<TKUINT16>(((uc0 & 0x1F) << 6) | (pucBuf[1] & 0x3F));
    return 2;
  }
  if ((uc0 & 0xF0) != 0xE0 || uiAvail < 3 || !isContinuation(pucBuf[2])) {
    return 0;
  }
  *puzChar =
      static_cast<TKUINT16>(((uc0 & 0x0F) << 12) | ((pucBuf[1] & 0x3F) << 6) | (pucBuf[2] & 0x3F));
  return 3;
}

// Bytes that may be looked at from pucBuf: up to the end pointer, or 3.
// Without an end pointer a 0 byte inside the sequence stops the decoder at
// the continuation check, so nothing past a terminating 0 is read.
inline TKUINT availableBytes(const TKBYTE *pucBuf, const TKBYTE *pucEnd) {
  if (!pucEnd) {
    return 3;
  }
  TKUINT uiLeft = static_cast<TKUINT>(pucEnd - pucBuf);
  return uiLeft < 3 ? uiLeft : 3;
}

// Reads exactly one byte from the stream.
inline RCODE readByte(IF_IStream *pStream, TKBYTE *pucByte) {
  TKUINT uiRead = 0;
  RCODE rc = pStream->read(pucByte, 1, &uiRead);
  if (rc == TK_OK && uiRead != 1) {
    // A stream that delivers nothing without saying so has ended.
    rc = TK_ERR_EOF;
  }
  if (rc == TK_ERR_EOF && uiRead == 1) {
    // The byte arrived together with the end of the data.
    rc = TK_OK;
  }
  return rc;
}

} // namespace

RCODE f_getCharFromUTF8Buf(const TKBYTE **ppucBuf, const TKBYTE *pucEnd, TKUINT16 *puzChar) {
  const TKBYTE *pucBuf = *ppucBuf;
  if ((pucEnd && pucBuf >= pucEnd) || *pucBuf == 0) {
    *puzChar = 0;
    return TK_OK;
  }
  TKUINT uiLen = decodeSequence(pucBuf, availableBytes(pucBuf, pucEnd), puzChar);
  if (uiLen == 0) {
    return TK_ERR_BAD_UTF8;
  }
  *ppucBuf = pucBuf + uiLen;
  return TK_OK;
}

RCODE f_nextUCS2Char(const TKBYTE **ppucBuf, const TKBYTE *pucEnd, TKUINT16 *puzChar) {
  return f_getCharFromUTF8Buf(ppucBuf, pucEnd, puzChar);
}

RCODE f_numUCS2Chars(const TKBYTE *pszUTF8, TKUINT *puiNumChars) {
  TKUINT uiCount = 0;
  RCODE rc = TK_OK;
  for (;;) {
    TKUINT16 uzChar;
    if ((rc = f_getCharFromUTF8Buf(&pszUTF8, nullptr, &uzChar)) != TK_OK || uzChar == 0) {
      break;
    }
    uiCount++;
  }
  *puiNumChars = uiCount;
  return rc;
}

RCODE f_uni2UTF8(TKUINT16 uzChar, TKBYTE *pucBuf, TKUINT *puiBufSize) {
  TKUINT uiLen = uzChar < 0x80 ? 1 : uzChar < 0x800 ? 2 : 3;
  if (!pucBuf) {
    *puiBufSize = uiLen;
    return TK_OK;
  }
  if (*puiBufSize < uiLen) {
    return TK_ERR_BUFFER_OVERFLOW;
  }
  switch (uiLen) {
  case 1:
    pucBuf[0] = static_cast<TKBYTE>(uzChar);
    break;
  case 2:
    pucBuf[0] = static_cast<TKBYTE>(0xC0 | (uzChar >> 6));
    pucBuf[1] = static_cast<TKBYTE>(0x80 | (uzChar & 0x3F));
    break;
  default:
    pucBuf[0] = static_cast<TKBYTE>(0xE0 | (uzChar >> 12));
    pucBuf[1] = static_cast<TKBYTE>(0x80 | ((uzChar >> 6) & 0x3F));
    pucBuf[2] = static_cast<TKBYTE>(0x80 | (uzChar & 0x3F));
    break;
  }
  *puiBufSize = uiLen;
  return TK_OK;
}

RCODE f_getUTF8CharFromUTF8Buf(const TKBYTE **ppucBuf, const TKBYTE *pucEnd, TKBYTE *pucDest,
                               TKUINT *puiLen) {
  const TKBYTE *pucBuf = *ppucBuf;
  if ((pucEnd && pucBuf >= pucEnd) || *pucBuf == 0) {
    *puiLen = 0;
    return TK_OK;
  }
  TKUINT16 uzChar;
  TKUINT uiLen = decodeSequence(pucBuf, availableBytes(pucBuf, pucEnd), &uzChar);
  if (uiLen == 0) {
    return TK_ERR_BAD_UTF8;
  }
  for (TKUINT ui = 0; ui < uiLen; ui++) {
    pucDest[ui] = pucBuf[ui];
  }
  *puiLen = uiLen;
  *ppucBuf = pucBuf + uiLen;
  return TK_OK;
}

RCODE f_getUTF8Length(const TKBYTE *pszUTF8, TKUINT uiBufLen, TKUINT *puiBytes, TKUINT *puiChars) {
  TKUINT uiChars = 0;
  TKUINT uiBytes = 0;
  if (pszUTF8) {
    const TKBYTE *pucPos = pszUTF8;
    const TKBYTE *pucEnd = uiBufLen ? pszUTF8 + uiBufLen : nullptr;
    for (;;) {
      if (pucEnd && pucPos >= pucEnd) {
        break;
      }
      TKUINT16 uzChar;
      RCODE rc = f_getCharFromUTF8Buf(&pucPos, pucEnd, &uzChar);
      if (rc != TK_OK) {
        return rc;
      }
      if (uzChar == 0) {
        // The terminating 0 counts as a byte.
        pucPos++;
        break;
      }
      uiChars++;
    }
    uiBytes = static_cast<TKUINT>(pucPos - pszUTF8);
  }
  *puiBytes = uiBytes;
  *puiChars = uiChars;
  return TK_OK;
}

RCODE f_readUTF8CharAsUnicode(IF_IStream *pStream, TKUINT16 *puzChar) {
  TKBYTE uc0;
  TKBYTE uc1;
  TKBYTE uc2;
  RCODE rc;

  *puzChar = 0;
  if ((rc = readByte(pStream, &uc0)) != TK_OK) {
    return rc;
  }
  if (uc0 == 0) {
    return TK_ERR_EOF;
  }
  if (uc0 < 0x80) {
    *puzChar = uc0;
    return TK_OK;
  }
  if ((rc = readByte(pStream, &uc1)) != TK_OK) {
    return rc;
  }
  if (!isContinuation(uc1)) {
    return TK_ERR_BAD_UTF8;
  }
  if ((uc0 & 0xE0) == 0xC0) {
    *puzChar = static_cast<TKUINT16>(((uc0 & 0x1F) << 6) | (uc1 & 0x3F));
    return TK_OK;
  }
  if ((rc = readByte(pStream, &uc2)) != TK_OK) {
    return rc;
  }
  if ((uc0 & 0xF0) != 0xE0 || !isContinuation(uc2)) {
    return TK_ERR_BAD_UTF8;
  }
  *puzChar = static_cast<TKUINT16>(((uc0 & 0x0F) << 12) | ((uc1 & 0x3F) << 6) | (uc2 & 0x3F));
  return TK_OK;
}

RCODE f_readUTF8CharAsUTF8(IF_IStream *pStream, TKBYTE *pucBuf, TKUINT *puiLen) {
  TKUINT uiRoom = *puiLen;
  RCODE rc;

  if (uiRoom == 0) {
    return TK_ERR_BUFFER_OVERFLOW;
  }
  if ((rc = readByte(pStream, &pucBuf[0])) != TK_OK) {
    return rc;
  }
  if (pucBuf[0] == 0) {
    return TK_ERR_EOF;
  }
  if (pucBuf[0] < 0x80) {
    *puiLen = 1;
    return TK_OK;
  }
  if (uiRoom < 2) {
    return TK_ERR_BUFFER_OVERFLOW;
  }
  // The end of the stream inside a sequence makes the sequence bad.
  if ((rc = readByte(pStream, &pucBuf[1])) != TK_OK) {
    return rc == TK_ERR_EOF ? TK_ERR_BAD_UTF8 : rc;
  }
  if (!isContinuation(pucBuf[1])) {
    return TK_ERR_BAD_UTF8;
  }
  if ((pucBuf[0] & 0xE0) == 0xC0) {
    *puiLen = 2;
    return TK_OK;
  }
  if (uiRoom < 3) {
    return TK_ERR_BUFFER_OVERFLOW;
  }
  if ((rc = readByte(pStream, &pucBuf[2])) != TK_OK) {
    return rc == TK_ERR_EOF ? TK_ERR_BAD_UTF8 : rc;
  }
  if ((pucBuf[0] & 0xF0) != 0xE0 || !isContinuation(pucBuf[2])) {
    return TK_ERR_BAD_UTF8;
  }
  *puiLen = 3;
  return TK_OK;
}
