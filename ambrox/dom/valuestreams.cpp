// The converting streams over stored values.
#include <string.h>

#include "ambrox/dom/streamread.h"
#include "ambrox/dom/valuestreams.h"

// ---------------------------------------------------------------------------
// F_BinaryToTextStream
// ---------------------------------------------------------------------------

F_BinaryToTextStream::~F_BinaryToTextStream() {
  // The result is dropped here. A caller that must know whether closing the encoder failed calls
  // closeStream itself first; this second call then finds nothing to close.
  closeStream();
}

// The count must be known before any data is read, because it goes out first. It is therefore
// computed from uiBinaryLen alone, and the binary stream has to hold that many bytes for count and
// characters to agree.
RCODE F_BinaryToTextStream::openStream(IF_IStream *pBinaryStream, TKUINT uiBinaryLen,
                                       TKUINT *puiStoredTextLen) {
  closeStream();
  // Each started group of three bytes makes four characters: 4 bytes give 4 * (1 + 1) = 8, and 0
  // bytes give 0.
  const TKUINT uiBase64Len = 4 * (uiBinaryLen / 3 + (uiBinaryLen % 3 ? 1 : 0));
  TKBYTE *pucHeader = m_ucHeader;
  m_uiHeaderLen = f_encodeSEN(uiBase64Len, &pucHeader, static_cast<TKUINT>(0));
  m_uiHeaderPos = 0;
  RCODE rc = AmbOpenBase64EncoderIStream(pBinaryStream, false, &m_pEncoderStream);
  // Clearing the header length matters after a failure: a later read then reports the end at once
  // instead of handing out a count with no characters behind it.
  if (rc != TK_OK) {
    m_pEncoderStream = nullptr;
    m_uiHeaderLen = 0;
    return rc;
  }
  *puiStoredTextLen = m_uiHeaderLen + uiBase64Len + 1;
  return TK_OK;
}

// A null pvBuffer skips bytes: both the header and the encoder part advance as usual, but nothing
// is copied. One call may cross from the header into the encoded characters.
RCODE F_BinaryToTextStream::read(void *pvBuffer, TKUINT uiBytesToRead, TKUINT *puiBytesRead) {
  TKBYTE *pucDest = static_cast<TKBYTE *>(pvBuffer);
  TKUINT uiDelivered = 0;
  RCODE rc = TK_OK;

  if (m_uiHeaderPos < m_uiHeaderLen) {
    TKUINT uiCount = m_uiHeaderLen - m_uiHeaderPos;
    if (uiCount > uiBytesToRead) {
      uiCount = uiBytesToRead;
    }
    if (pucDest) {
      memcpy(pucDest, m_ucHeader + m_uiHeaderPos, uiCount);
    }
    m_uiHeaderPos += uiCount;
    uiDelivered = uiCount;
  }
  if (uiDelivered < uiBytesToRead) {
    // After closeStream, or before any open, the header length is 0 and there is no encoder, so a
    // read that asks for bytes ends here.
    if (!m_pEncoderStream) {
      rc = TK_ERR_EOF;
    } else {
      TKUINT uiRead = 0;
      rc = ambReadFromStream(m_pEncoderStream, pucDest ? pucDest + uiDelivered : nullptr,
                             uiBytesToRead - uiDelivered, &uiRead);
      uiDelivered += uiRead;
    }
  }
  if (puiBytesRead) {
    *puiBytesRead = uiDelivered;
  }
  return rc;
}

RCODE F_BinaryToTextStream::closeStream() {
  RCODE rc = TK_OK;
  if (m_pEncoderStream) {
    rc = m_pEncoderStream->closeStream();
    m_pEncoderStream->Release();
    m_pEncoderStream = nullptr;
  }
  m_uiHeaderLen = 0;
  m_uiHeaderPos = 0;
  return rc;
}

// ---------------------------------------------------------------------------
// F_AsciiStorageStream
// ---------------------------------------------------------------------------

F_AsciiStorageStream::~F_AsciiStorageStream() {
  closeStream();
}

// The reference is taken before the first read, so each failure path can go through closeStream to
// give it back.
RCODE F_AsciiStorageStream::openStream(IF_IStream *pIStream) {
  closeStream();
  if (!pIStream) {
    return TK_ERR_ILLEGAL_OP;
  }
  m_pIStream = pIStream;
  m_pIStream->AddRef();

  TKBYTE ucFirst;
  RCODE rc = ambReadFromStream(m_pIStream, &ucFirst, 1, nullptr);
  // The ended flag makes read report the end without asking the inner stream again.
  if (rc == TK_ERR_EOF) {
    m_bEnded = true;
    return TK_OK;
  }
  if (rc == TK_OK) {
    // The first byte tells how long the count is. The rest is skipped through a null buffer, since
    // the count's value is not used.
    rc = ambReadFromStream(m_pIStream, nullptr, f_getSENLength(ucFirst) - 1, nullptr);
    if (rc == TK_ERR_EOF) {
      rc = TK_ERR_DATA_ERROR;
    }
  }
  if (rc != TK_OK) {
    closeStream();
  }
  return rc;
}

RCODE F_AsciiStorageStream::read(void *pvBuffer, TKUINT uiBytesToRead, TKUINT *puiBytesRead) {
  TKBYTE *pucDest = static_cast<TKBYTE *>(pvBuffer);
  TKUINT uiDelivered = 0;
  RCODE rc = TK_OK;

  while (uiDelivered < uiBytesToRead) {
    if (m_bEnded || !m_pIStream) {
      rc = TK_ERR_EOF;
      break;
    }
    TKUINT16 uzChar;
    if ((rc = f_readUTF8CharAsUnicode(m_pIStream, &uzChar)) != TK_OK) {
      if (rc == TK_ERR_EOF) {
        m_bEnded = true;
      }
      break;
    }
    // The characters delivered before the bad one stay in the buffer and are counted in
    // *puiBytesRead.
    if (uzChar > 127) {
      rc = TK_ERR_BAD_CHAR;
      break;
    }
    if (pucDest) {
      pucDest[uiDelivered] = static_cast<TKBYTE>(uzChar);
    }
    uiDelivered++;
  }
  if (puiBytesRead) {
    *puiBytesRead = uiDelivered;
  }
  return rc;
}

RCODE F_AsciiStorageStream::closeStream() {
  RCODE rc = TK_OK;
  if (m_pIStream) {
    // The inner stream is closed only when this object holds its last reference. Another holder
    // could still be reading it, so otherwise just the reference is dropped.
    if (m_pIStream->getRefCount() == 1) {
      rc = m_pIStream->closeStream();
    }
    m_pIStream->Release();
    m_pIStream = nullptr;
  }
  m_bEnded = false;
  return rc;
}

// ---------------------------------------------------------------------------
// F_AsciiIStream
// ---------------------------------------------------------------------------

RCODE F_AsciiIStream::read(void *pvBuffer, TKUINT uiBytesToRead, TKUINT *puiBytesRead) {
  TKBYTE *pucDest = static_cast<TKBYTE *>(pvBuffer);
  TKUINT uiDelivered = 0;
  RCODE rc = TK_OK;

  while (uiDelivered < uiBytesToRead) {
    TKUINT16 uzChar = 0;
    if (m_pucCurr) {
      if (m_eTextType == TEXT_FORM_UTF16) {
        // memcpy is used because the text need not be aligned for 16-bit access. A single byte
        // left before the end pointer is not read; uzChar stays 0 and the text ends there.
        if (!m_pucEnd || m_pucEnd - m_pucCurr >= 2) {
          memcpy(&uzChar, m_pucCurr, 2);
          // The zero character is not stepped over, so each later read meets it again and reports
          // the end again.
          if (uzChar) {
            m_pucCurr += 2;
          }
        }
      } else if ((rc = f_getCharFromUTF8Buf(&m_pucCurr, m_pucEnd, &uzChar)) != TK_OK) {
        break;
      }
    }
    if (!uzChar) {
      rc = TK_ERR_EOF;
      break;
    }
    if (uzChar > 127) {
      rc = TK_ERR_BAD_CHAR;
      break;
    }
    if (pucDest) {
      pucDest[uiDelivered] = static_cast<TKBYTE>(uzChar);
    }
    uiDelivered++;
    // Counts characters, not source bytes, and also those skipped with a null buffer. The zero
    // character and a rejected one are not counted.
    m_uiNumCharsRead++;
  }
  if (puiBytesRead) {
    *puiBytesRead = uiDelivered;
  }
  return rc;
}
