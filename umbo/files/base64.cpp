// The base64 encoding and decoding input streams.
#include <string.h>

#include "umbo/files/streams_imp.h"

// Indexed by a six-bit value, 0 to 63. The decode table below is its inverse, so the two must
// change together.
const TKBYTE gv_ucBase64EncodeTable[64] = {
    'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M', 'N', 'O', 'P',
    'Q', 'R', 'S', 'T', 'U', 'V', 'W', 'X', 'Y', 'Z', 'a', 'b', 'c', 'd', 'e', 'f',
    'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p', 'q', 'r', 's', 't', 'u', 'v',
    'w', 'x', 'y', 'z', '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', '+', '/'};

// Lies outside the six-bit range, so it cannot be mistaken for a decoded value.
#define B64_BAD 255

// clang-format off
const TKBYTE gv_ucBase64DecodeTable[256] = {
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,  // 0x00
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,  // 0x10
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,  62, 255, 255, 255,  63,  // 0x20
     52,  53,  54,  55,  56,  57,  58,  59,  60,  61, 255, 255, 255,   0, 255, 255,  // 0x30
    255,   0,   1,   2,   3,   4,   5,   6,   7,   8,   9,  10,  11,  12,  13,  14,  // 0x40
     15,  16,  17,  18,  19,  20,  21,  22,  23,  24,  25, 255, 255, 255, 255, 255,  // 0x50
    255,  26,  27,  28,  29,  30,  31,  32,  33,  34,  35,  36,  37,  38,  39,  40,  // 0x60
     41,  42,  43,  44,  45,  46,  47,  48,  49,  50,  51, 255, 255, 255, 255, 255,  // 0x70
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,  // 0x80
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,  // 0x90
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,  // 0xA0
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,  // 0xB0
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,  // 0xC0
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,  // 0xD0
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,  // 0xE0
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,  // 0xF0
};
// clang-format on

namespace {

// Base64 text lines hold 72 characters.
constexpr TKUINT BASE64_LINE_LEN = 72;

// Closes the source when this stream holds the last reference; otherwise other holders go on using
// it and just our reference is dropped. The pointer ends up null even if closing fails, and a null
// stream gives TK_OK, so a second close is harmless.
template <typename T> RCODE closeWrappedIStream(T **ppStream) {
  RCODE rc = TK_OK;
  if (*ppStream) {
    if ((*ppStream)->getRefCount() == 1) {
      rc = (*ppStream)->closeStream();
    }
    (*ppStream)->Release();
    *ppStream = nullptr;
  }
  return rc;
}

bool isBase64Blank(TKBYTE ucChar) {
  return ucChar == '\t' || ucChar == '\n' || ucChar == '\r' || ucChar == ' ';
}

} // namespace

// ---------------------------------------------------------------------------
// F_Base64EncoderIStream
// ---------------------------------------------------------------------------

RCODE F_Base64EncoderIStream::openStream(IF_IStream *pIStream, bool bLineBreaks) {
  // A stream already open must be closed before it can take another source.
  if (m_pIStream || !pIStream) {
    return TK_ERR_ILLEGAL_OP;
  }
  m_pIStream = pIStream;
  // The stream takes its own reference, so the caller still has to release the one it holds.
  m_pIStream->AddRef();
  m_bLineBreaks = bLineBreaks;
  m_bInputExhausted = false;
  m_bPriorLineEnd = false;
  m_uiBase64Count = 0;
  m_uiBufOffset = 0;
  m_uiAvailBytes = 0;
  return TK_OK;
}

// Encodes the next group into m_ucBuffer, overwriting it, so read calls this once the earlier
// characters are used up. TK_OK means at least one character is ready.
RCODE F_Base64EncoderIStream::fillBuffer() {
  TKBYTE ucIn[3];
  TKUINT uiIn = 0;

  m_uiBufOffset = 0;
  m_uiAvailBytes = 0;
  if (m_bInputExhausted) {
    return TK_ERR_EOF;
  }
  // Gather a whole group: a source may deliver fewer bytes than asked
  // without having ended, and a short group in the middle of the text
  // would be padded. The source has ended only when TK_ERR_EOF comes with
  // fewer bytes than asked: a buffered source reports it together with a
  // full delivery while it still holds bytes.
  while (uiIn < 3) {
    const TKUINT uiWant = 3 - uiIn;
    TKUINT uiGot = 0;
    RCODE rc = m_pIStream->read(ucIn + uiIn, uiWant, &uiGot);
    if (uiGot > uiWant) {
      uiGot = uiWant;
    }
    uiIn += uiGot;
    // Success with no bytes also counts as the end; otherwise a source that reports its end this
    // way would keep the loop running forever.
    if ((rc == TK_ERR_EOF && uiGot < uiWant) || (RC_OK(rc) && !uiGot)) {
      m_bInputExhausted = true;
      break;
    }
    if (RC_BAD(rc) && rc != TK_ERR_EOF) {
      return rc;
    }
  }

  // Three bytes are split into four six-bit indexes, with missing bytes taken as zero and their
  // characters replaced by '='. "Man" gives 19, 22, 5, 46, or "TWFu"; "a" alone gives 24 and 16,
  // or "YQ==".
  if (uiIn) {
    const TKBYTE uc0 = ucIn[0];
    const TKBYTE uc1 = uiIn > 1 ? ucIn[1] : 0;
    const TKBYTE uc2 = uiIn > 2 ? ucIn[2] : 0;
    m_ucBuffer[0] = gv_ucBase64EncodeTable[uc0 >> 2];
    m_ucBuffer[1] = gv_ucBase64EncodeTable[((uc0 & 0x03) << 4) | (uc1 >> 4)];
    m_ucBuffer[2] = uiIn > 1 ? gv_ucBase64EncodeTable[((uc1 & 0x0F) << 2) | (uc2 >> 6)] : '=';
    m_ucBuffer[3] = uiIn > 2 ? gv_ucBase64EncodeTable[uc2 & 0x3F] : '=';
    m_uiAvailBytes = 4;
    m_uiBase64Count += 4;
  }
  if (m_bLineBreaks) {
    bool bLineEnd = false;
    // Eighteen groups, or 54 source bytes, fill a line. The uiIn test stops a call that gathered
    // nothing from ending the same line again.
    if (uiIn && m_uiBase64Count % BASE64_LINE_LEN == 0) {
      m_ucBuffer[m_uiAvailBytes++] = '\n';
      bLineEnd = true;
    }
    // The text always ends with a line end of its own, so a text whose
    // length is a multiple of the line length (the empty text included)
    // ends with an extra one, however the source reports its end.
    if (m_bInputExhausted) {
      m_ucBuffer[m_uiAvailBytes++] = '\n';
      bLineEnd = true;
    }
    m_bPriorLineEnd = bLineEnd;
  }
  // Nothing is ready when the source ends on a group boundary and line breaks are off.
  return m_uiAvailBytes ? TK_OK : TK_ERR_EOF;
}

// A null pvBuffer skips characters instead of copying them, and puiBytesRead may be null. When the
// text runs out, TK_ERR_EOF comes with the count delivered so far: asking for 10 characters of
// "YQ==" gives 4 and TK_ERR_EOF, while asking for exactly 4 gives TK_OK and the next read reports
// the end.
RCODE F_Base64EncoderIStream::read(void *pvBuffer, TKUINT uiBytesToRead, TKUINT *puiBytesRead) {
  RCODE rc = TK_OK;
  TKUINT uiDelivered = 0;
  TKBYTE *pucDest = static_cast<TKBYTE *>(pvBuffer);

  if (puiBytesRead) {
    *puiBytesRead = 0;
  }
  if (!m_pIStream) {
    return TK_ERR_EOF;
  }
  while (uiBytesToRead) {
    // Refills when the buffer is drained, so characters left over from a small read are delivered
    // first.
    if (m_uiBufOffset == m_uiAvailBytes && RC_BAD(rc = fillBuffer())) {
      break;
    }
    TKUINT uiCount = m_uiAvailBytes - m_uiBufOffset;
    if (uiCount > uiBytesToRead) {
      uiCount = uiBytesToRead;
    }
    if (pucDest) {
      memcpy(pucDest + uiDelivered, m_ucBuffer + m_uiBufOffset, uiCount);
    }
    m_uiBufOffset += uiCount;
    uiDelivered += uiCount;
    uiBytesToRead -= uiCount;
  }
  if (puiBytesRead) {
    *puiBytesRead = uiDelivered;
  }
  return rc;
}

// Characters not yet read are dropped. Clearing the state and the source pointer lets openStream
// be used again.
RCODE F_Base64EncoderIStream::closeStream() {
  RCODE rc = closeWrappedIStream(&m_pIStream);
  m_bInputExhausted = false;
  m_bPriorLineEnd = false;
  m_uiBase64Count = 0;
  m_uiBufOffset = 0;
  m_uiAvailBytes = 0;
  return rc;
}

// On success the caller owns the new stream's reference. On failure *ppIStream is left untouched,
// and a null source fails with TK_ERR_ILLEGAL_OP from openStream.
RCODE AmbOpenBase64EncoderIStream(IF_IStream *pSource, bool bLineBreaks, IF_IStream **ppIStream) {
  F_Base64EncoderIStream *pStream = f_new F_Base64EncoderIStream;
  if (!pStream) {
    return TK_ERR_MEM;
  }
  RCODE rc = pStream->openStream(pSource, bLineBreaks);
  if (RC_BAD(rc)) {
    pStream->Release();
    return rc;
  }
  *ppIStream = pStream;
  return TK_OK;
}

// ---------------------------------------------------------------------------
// F_Base64DecoderIStream
// ---------------------------------------------------------------------------

RCODE F_Base64DecoderIStream::openStream(IF_IStream *pIStream) {
  if (m_pIStream || !pIStream) {
    return TK_ERR_ILLEGAL_OP;
  }
  m_pIStream = pIStream;
  m_pIStream->AddRef();
  m_bSourceEnded = false;
  m_uiBufOffset = 0;
  m_uiAvailBytes = 0;
  return TK_OK;
}

// Decodes one group of four characters at a time and keeps its one to three bytes for later reads.
// Unlike the encoder, it returns TK_OK for a short delivery at the end of the source and
// TK_ERR_EOF on the next read, when nothing is left to deliver.
RCODE F_Base64DecoderIStream::read(void *pvBuffer, TKUINT uiBytesToRead, TKUINT *puiBytesRead) {
  RCODE rc = TK_OK;
  TKUINT uiDelivered = 0;
  TKBYTE *pucDest = static_cast<TKBYTE *>(pvBuffer);

  if (puiBytesRead) {
    *puiBytesRead = 0;
  }
  if (!m_pIStream) {
    return TK_ERR_EOF;
  }
  while (uiBytesToRead) {
    if (m_uiBufOffset == m_uiAvailBytes) {
      TKBYTE ucChars[4];
      TKUINT uiChars = 0;

      m_uiBufOffset = 0;
      m_uiAvailBytes = 0;
      while (uiChars < 4) {
        // The flag persists between calls, so a source that has ended is not read again.
        if (m_bSourceEnded) {
          // Characters of an incomplete last group are dropped.
          rc = uiDelivered ? TK_OK : TK_ERR_EOF;
          goto Exit;
        }
        TKBYTE ucChar;
        TKUINT uiGot = 0;
        RCODE rcRead = m_pIStream->read(&ucChar, 1, &uiGot);
        // Ended only when nothing came (see the encoder).
        if (!uiGot && (rcRead == TK_ERR_EOF || RC_OK(rcRead))) {
          m_bSourceEnded = true;
        } else if (RC_BAD(rcRead) && rcRead != TK_ERR_EOF) {
          rc = rcRead;
          goto Exit;
        }
        // The uiGot test comes first because ucChar is not set when nothing arrived. Blanks are
        // skipped even inside a group, so line breaks may fall anywhere; after the source ends,
        // the next pass leaves through the test above.
        if (!uiGot || isBase64Blank(ucChar)) {
          continue;
        }
        if (gv_ucBase64DecodeTable[ucChar] == B64_BAD) {
          rc = TK_ERR_BAD_BASE64;
          goto Exit;
        }
        ucChars[uiChars++] = ucChar;
      }

      // '=' pads only the end of a group: fourth alone, or third and
      // fourth. Anywhere else it would read as zero bits.
      if (ucChars[0] == '=' || ucChars[1] == '=' || (ucChars[2] == '=' && ucChars[3] != '=')) {
        rc = TK_ERR_BAD_BASE64;
        goto Exit;
      }
      const TKBYTE a = gv_ucBase64DecodeTable[ucChars[0]];
      const TKBYTE b = gv_ucBase64DecodeTable[ucChars[1]];
      const TKBYTE c = gv_ucBase64DecodeTable[ucChars[2]];
      const TKBYTE d = gv_ucBase64DecodeTable[ucChars[3]];
      // For "YQ==" the values 24 and 16 give 96 | 1 = 97, the letter 'a', and the two tests below
      // add nothing. The casts cut off high bits that an earlier byte already carries.
      m_ucBuffer[m_uiAvailBytes++] = (TKBYTE)((a << 2) | (b >> 4));
      if (ucChars[2] != '=') {
        m_ucBuffer[m_uiAvailBytes++] = (TKBYTE)((b << 4) | (c >> 2));
      }
      if (ucChars[3] != '=') {
        m_ucBuffer[m_uiAvailBytes++] = (TKBYTE)((c << 6) | d);
      }
    }
    // A read of one byte from "TWFu" takes 'M' and leaves two bytes in the buffer for the next
    // call.
    TKUINT uiCount = m_uiAvailBytes - m_uiBufOffset;
    if (uiCount > uiBytesToRead) {
      uiCount = uiBytesToRead;
    }
    if (pucDest) {
      memcpy(pucDest + uiDelivered, m_ucBuffer + m_uiBufOffset, uiCount);
    }
    m_uiBufOffset += uiCount;
    uiDelivered += uiCount;
    uiBytesToRead -= uiCount;
  }

// Failures also pass through here, so the caller learns how many good bytes came before the bad
// group or source error.
Exit:
  if (puiBytesRead) {
    *puiBytesRead = uiDelivered;
  }
  return rc;
}

// Clears the end flag as well, without which a newly opened source would look finished.
RCODE F_Base64DecoderIStream::closeStream() {
  RCODE rc = closeWrappedIStream(&m_pIStream);
  m_bSourceEnded = false;
  m_uiBufOffset = 0;
  m_uiAvailBytes = 0;
  return rc;
}

// The caller keeps its own reference to the source and owns the one on the returned stream;
// *ppIStream is set on success alone.
RCODE AmbOpenBase64DecoderIStream(IF_IStream *pSource, IF_IStream **ppIStream) {
  F_Base64DecoderIStream *pStream = f_new F_Base64DecoderIStream;
  if (!pStream) {
    return TK_ERR_MEM;
  }
  RCODE rc = pStream->openStream(pSource);
  if (RC_BAD(rc)) {
    pStream->Release();
    return rc;
  }
  *ppIStream = pStream;
  return TK_OK;
}
