// Readers of a stored value in memory or behind a stream: as text, as a
// number, as bytes, and line by line.
#include <string.h>

#include "ambrox/dom/streamread.h"
#include "ambrox/dom/valueforms.h"
#include "ambrox/dom/valuestreams.h"

namespace {

// Room for the stored decimal text of any stored number.
constexpr TKUINT NUM_TEXT_WORK_SIZE = 64;

// Hexadecimal accumulation stops before a value that a further digit would
// carry past 2^64 - 1; decimal likewise.
constexpr TKUINT64 MAX_BEFORE_HEX_DIGIT = 0x0FFFFFFFFFFFFFFFULL;
constexpr TKUINT64 MAX_BEFORE_DECIMAL_DIGIT = 0x1999999999999999ULL;

// Bytes a text reader takes from a stream at a time.
constexpr TKUINT TEXT_BLOCK_SIZE = 4096;

// The characters of a stored text, from a buffer or from a stream, in the
// form the caller asked for. A stream is read a block at a time into a
// window of bytes (a buffer is its own window), so that a long text costs
// a stream call per block, not per byte; runs of plain ASCII are taken from
// the window whole. Every character comes out as the byte-at-a-time
// readers of the toolkit give it, with their statuses: the bytes a block
// read delivers come first and the status it returned with them comes
// where the next byte would have been read (a stream is read past the
// text's end only by its owner, who releases it after).
class StoredTextChars {
public:
  StoredTextChars(IF_IStream *pIStream, const TKBYTE *pucBuf, TKUINT uiBufLen,
                  eAmbxTextType eTextType)
      : m_pIStream(pIStream), m_pucCur(pIStream ? m_ucBlock : pucBuf),
        m_pucEnd(pIStream ? m_ucBlock : pucBuf + uiBufLen), m_bUTF16(eTextType == TEXT_FORM_UTF16) {
  }

  // The next character: its 16-bit value (UTF-16) or its UTF-8 bytes in
  // m_ucBytes. *pbEnd at a NUL or the end of the data.
  RCODE next(bool *pbEnd) {
    *pbEnd = false;
    TKBYTE uc0 = 0;
    TKBYTE uc1 = 0;
    TKBYTE uc2 = 0;
    RCODE rc = takeByte(&uc0);
    if (rc != TK_OK || uc0 == 0) {
      *pbEnd = rc == TK_OK || rc == TK_ERR_EOF;
      return *pbEnd ? TK_OK : rc;
    }
    m_ucBytes[0] = uc0;
    if (uc0 < 0x80) {
      m_uzChar = uc0;
      m_uiLen = 1;
      return TK_OK;
    }
    // A stream read as UTF-16 ends the text at the end of its data inside
    // a sequence; read as UTF-8, and in a buffer, that sequence is bad.
    if ((rc = takeByte(&uc1)) != TK_OK) {
      return endInside(rc, pbEnd);
    }
    if ((uc1 & 0xC0) != 0x80) {
      return TK_ERR_BAD_UTF8;
    }
    m_ucBytes[1] = uc1;
    if ((uc0 & 0xE0) == 0xC0) {
      m_uzChar = static_cast<TKUINT16>(((uc0 & 0x1F) << 6) | (uc1 & 0x3F));
      m_uiLen = 2;
      return TK_OK;
    }
    // A buffer refuses a lead byte of no three-byte sequence before it
    // looks further; a stream reads the third byte first.
    if (!m_pIStream && (uc0 & 0xF0) != 0xE0) {
      return TK_ERR_BAD_UTF8;
    }
    if ((rc = takeByte(&uc2)) != TK_OK) {
      return endInside(rc, pbEnd);
    }
    if ((uc0 & 0xF0) != 0xE0 || (uc2 & 0xC0) != 0x80) {
      return TK_ERR_BAD_UTF8;
    }
    m_ucBytes[2] = uc2;
    m_uzChar = static_cast<TKUINT16>(((uc0 & 0x0F) << 12) | ((uc1 & 0x3F) << 6) | (uc2 & 0x3F));
    m_uiLen = 3;
    return TK_OK;
  }

  // The plain ASCII characters (1 to 0x7F) at the front of the window, at
  // most uiMax of them; a stream's window is filled first when it is empty.
  // They stay in the window until taken with skip.
  void asciiRun(TKUINT uiMax, const TKBYTE **ppucRun, TKUINT *puiCount) {
    if (m_pucCur == m_pucEnd && m_pIStream && m_rcAfter == TK_OK) {
      fill();
    }
    const TKBYTE *puc = m_pucCur;
    const TKUINT uiAvail = static_cast<TKUINT>(m_pucEnd - puc);
    const TKUINT uiLimit = uiAvail < uiMax ? uiAvail : uiMax;
    TKUINT uiCount = 0;
    // Eight bytes a step: a byte is plain when its high bit is clear and it
    // is not 0, and a 0 byte (whose borrow may mark the bytes above it)
    // stops the step anyway.
    constexpr TKUINT64 ONES = 0x0101010101010101ULL;
    constexpr TKUINT64 HIGHS = 0x8080808080808080ULL;
    while (uiLimit - uiCount >= 8) {
      TKUINT64 ui64Word;
      memcpy(&ui64Word, puc + uiCount, 8);
      if (((ui64Word - ONES) | ui64Word) & HIGHS) {
        break;
      }
      uiCount += 8;
    }
    while (uiCount < uiLimit && static_cast<TKBYTE>(puc[uiCount] - 1) < 0x7F) {
      uiCount++;
    }
    *ppucRun = puc;
    *puiCount = uiCount;
  }
  void skip(TKUINT uiCount) { m_pucCur += uiCount; }

  // Bytes the character takes in the output.
  TKUINT outputLen() const { return m_bUTF16 ? 2 : m_uiLen; }
  void store(TKBYTE *pucOut) const {
    if (m_bUTF16) {
      memcpy(pucOut, &m_uzChar, 2);
    } else {
      memcpy(pucOut, m_ucBytes, m_uiLen);
    }
  }

private:
  // One byte as a one-byte read would give it: TK_ERR_EOF at the end of
  // the data, or the status a stream returned.
  RCODE takeByte(TKBYTE *pucByte) {
    if (m_pucCur == m_pucEnd) {
      if (!m_pIStream) {
        return TK_ERR_EOF;
      }
      if (m_rcAfter != TK_OK) {
        return m_rcAfter;
      }
      fill();
      if (m_pucCur == m_pucEnd) {
        return m_rcAfter;
      }
    }
    *pucByte = *m_pucCur++;
    return TK_OK;
  }

  // The next block of a stream into the window. A read that delivers
  // nothing without a status has ended the data, as for the toolkit's
  // byte reader.
  void fill() {
    TKUINT uiRead = 0;
    RCODE rc = m_pIStream->read(m_ucBlock, sizeof(m_ucBlock), &uiRead);
    if (uiRead > sizeof(m_ucBlock)) {
      uiRead = sizeof(m_ucBlock);
    }
    m_pucCur = m_ucBlock;
    m_pucEnd = m_ucBlock + uiRead;
    if (rc != TK_OK) {
      m_rcAfter = rc;
    } else if (!uiRead) {
      m_rcAfter = TK_ERR_EOF;
    }
  }

  // The end of the data, or a stream's failure, inside a sequence.
  RCODE endInside(RCODE rc, bool *pbEnd) {
    if (rc != TK_ERR_EOF) {
      return rc;
    }
    if (m_pIStream && m_bUTF16) {
      *pbEnd = true;
      return TK_OK;
    }
    return TK_ERR_BAD_UTF8;
  }

  IF_IStream *m_pIStream;
  const TKBYTE *m_pucCur;
  const TKBYTE *m_pucEnd;
  bool m_bUTF16;
  // What the stream returned with the last block, due once the window is
  // empty.
  RCODE m_rcAfter = TK_OK;
  TKUINT16 m_uzChar = 0;
  TKBYTE m_ucBytes[3] = {};
  TKUINT m_uiLen = 0;
  TKBYTE m_ucBlock[TEXT_BLOCK_SIZE];
};

// The count at the start of a stored text. *pbEmpty when there is no value
// at all (the stream ends at once, or the buffer is empty).
RCODE readCharCount(IF_IStream *pIStream, const TKBYTE **ppucBuf, TKUINT uiBufLen, bool *pbEmpty,
                    TKUINT64 *pui64NumChars, TKUINT *puiSENLen) {
  RCODE rc;
  TKBYTE ucSEN[9];

  *pbEmpty = false;
  if (pIStream) {
    if ((rc = ambReadFromStream(pIStream, ucSEN, 1, nullptr)) == TK_ERR_EOF) {
      *pbEmpty = true;
      return TK_OK;
    }
    if (rc != TK_OK) {
      return rc;
    }
    const TKUINT uiSENLen = f_getSENLength(ucSEN[0]);
    if ((rc = ambReadFromStream(pIStream, ucSEN + 1, uiSENLen - 1, nullptr)) != TK_OK) {
      return rc == TK_ERR_EOF ? TK_ERR_DATA_ERROR : rc;
    }
    const TKBYTE *pucSEN = ucSEN;
    *puiSENLen = uiSENLen;
    return f_decodeSEN64(&pucSEN, ucSEN + uiSENLen, pui64NumChars);
  }
  if (!uiBufLen) {
    *pbEmpty = true;
    return TK_OK;
  }
  const TKBYTE *pucStart = *ppucBuf;
  if (f_decodeSEN64(ppucBuf, pucStart + uiBufLen, pui64NumChars) != TK_OK) {
    return TK_ERR_DATA_ERROR;
  }
  *puiSENLen = static_cast<TKUINT>(*ppucBuf - pucStart);
  return TK_OK;
}

// True for a byte of the stored text that ends its count of zero: its NUL,
// or the end of the data (a binary value of no bytes gives a count of 0 and
// then nothing).
RCODE checkEmptyTextEnd(IF_IStream *pIStream, const TKBYTE *pucCur, const TKBYTE *pucEnd) {
  TKBYTE ucNext = 0;
  if (pIStream) {
    RCODE rc = ambReadFromStream(pIStream, &ucNext, 1, nullptr);
    if (rc == TK_ERR_EOF) {
      return TK_OK;
    }
    if (rc != TK_OK) {
      return rc;
    }
  } else if (pucCur < pucEnd) {
    ucNext = *pucCur;
  }
  return ucNext ? TK_ERR_DATA_ERROR : TK_OK;
}

} // namespace

RCODE ambReadStorageAsText(IF_IStream *pIStream, const TKBYTE *pucBuf, TKUINT uiBufLen,
                           TKUINT uiDataType, void *pvOutBuf, TKUINT uiOutBufSize,
                           eAmbxTextType eTextType, TKUINT uiMaxCharsToRead, TKUINT uiCharOffset,
                           TKUINT *puiCharsRead, TKUINT *puiBufferBytesUsed) {
  RCODE rc = TK_OK;
  TKBYTE ucWork[NUM_TEXT_WORK_SIZE];
  IF_PosIStream *pBufferStream = nullptr;
  F_BinaryToTextStream *pTextStream = nullptr;
  IF_IStream *pSource = pIStream;
  const TKBYTE *pucSource = pucBuf;
  TKUINT uiValueLen = uiBufLen;
  const TKUINT uiTermLen = eTextType == TEXT_FORM_UTF16 ? 2 : 1;
  TKUINT uiCharsStored = 0;
  TKUINT uiBytesUsed = 0;
  bool bEmpty = false;
  TKUINT64 ui64NumChars = 0;
  TKUINT uiSENLen = 0;
  TKBYTE *pucOut = static_cast<TKBYTE *>(pvOutBuf);

  if (!pSource && !pucSource) {
    uiValueLen = 0;
  }
  switch (uiDataType) {
  case NO_DATA_TYPE:
    bEmpty = true;
    break;
  case TEXT_DATA_TYPE:
    break;
  case NUMBER_DATA_TYPE: {
    // The number becomes its decimal stored text, read from memory.
    TKBYTE ucNum[AMB_MAX_NUM_BUF_SIZE];
    const TKBYTE *pucNum = pucSource;
    TKUINT uiNumLen = uiValueLen;
    if (pSource) {
      rc = ambReadFromStream(pSource, ucNum, sizeof(ucNum), &uiNumLen);
      if (rc != TK_OK && rc != TK_ERR_EOF) {
        goto Exit;
      }
      pucNum = ucNum;
    } else if (uiNumLen > AMB_MAX_NUM_BUF_SIZE) {
      rc = TK_ERR_NUM_OVERFLOW;
      goto Exit;
    }
    uiValueLen = sizeof(ucWork);
    if ((rc = ambStorageNum2StorageText(pucNum, uiNumLen, ucWork, &uiValueLen)) != TK_OK) {
      goto Exit;
    }
    pSource = nullptr;
    pucSource = ucWork;
    break;
  }
  case BINARY_DATA_TYPE:
    if (!pSource) {
      if ((rc = AmbOpenBufferIStream(reinterpret_cast<const char *>(pucSource), uiValueLen,
                                     &pBufferStream)) != TK_OK) {
        goto Exit;
      }
      pSource = pBufferStream;
    }
    if ((pTextStream = f_new F_BinaryToTextStream) == nullptr) {
      rc = TK_ERR_MEM;
      goto Exit;
    }
    if ((rc = pTextStream->openStream(pSource, uiValueLen, &uiValueLen)) != TK_OK) {
      goto Exit;
    }
    pSource = pTextStream;
    break;
  default:
    rc = TK_ERR_BAD_CHAR;
    goto Exit;
  }

  if (!bEmpty && (rc = readCharCount(pSource, &pucSource, uiValueLen, &bEmpty, &ui64NumChars,
                                     &uiSENLen)) != TK_OK) {
    goto Exit;
  }

  if (!pucOut) {
    // Measuring: the size the whole text needs.
    if (bEmpty) {
      uiBytesUsed = uiTermLen;
    } else {
      const TKUINT64 ui64Chars = ui64NumChars > uiCharOffset ? ui64NumChars - uiCharOffset : 0;
      uiCharsStored = static_cast<TKUINT>(ui64Chars);
      if (eTextType == TEXT_FORM_UTF16) {
        uiBytesUsed = static_cast<TKUINT>(2 * ui64Chars + 2);
      } else if (uiValueLen < uiSENLen) {
        rc = TK_ERR_DATA_ERROR;
      } else {
        uiBytesUsed = uiValueLen - uiSENLen;
      }
    }
    goto Exit;
  }

  {
    const TKUINT uiRoom = uiOutBufSize;
    if (uiRoom < uiTermLen) {
      rc = TK_ERR_BUFFER_OVERFLOW;
      goto Exit;
    }
    if (bEmpty) {
      goto Terminate;
    }
    if (!ui64NumChars) {
      // A stream has no buffer to end: no pointer is formed from a null one.
      const TKBYTE *pucEnd = pSource ? nullptr : pucSource + (uiValueLen - uiSENLen);
      if ((rc = checkEmptyTextEnd(pSource, pucSource, pucEnd)) != TK_OK) {
        goto Exit;
      }
      goto Terminate;
    }
    if (!uiMaxCharsToRead) {
      goto Terminate;
    }

    StoredTextChars chars(pSource, pucSource, pSource ? 0 : uiValueLen - uiSENLen, eTextType);
    TKUINT64 ui64CharsRead = 0;
    TKUINT uiToSkip = uiCharOffset;
    TKUINT uiPos = 0;
    TKUINT uiLastPos = 0;
    const TKUINT uiOutLen = eTextType == TEXT_FORM_UTF16 ? 2 : 1;
    for (;;) {
      // Plain ASCII goes as a run, as far as the count, the characters to
      // skip, the room and the maximum allow: what lies past them takes
      // the steps one character at a time below, which fail or end there.
      const TKUINT64 ui64Left = ui64NumChars - ui64CharsRead;
      TKUINT uiMax = ui64Left < ~static_cast<TKUINT>(0) ? static_cast<TKUINT>(ui64Left)
                                                        : ~static_cast<TKUINT>(0);
      if (uiToSkip) {
        uiMax = uiToSkip < uiMax ? uiToSkip : uiMax;
      } else {
        const TKUINT uiFit = (uiRoom - uiPos - uiTermLen) / uiOutLen;
        const TKUINT uiWanted = uiMaxCharsToRead - uiCharsStored;
        uiMax = uiFit < uiMax ? uiFit : uiMax;
        uiMax = uiWanted < uiMax ? uiWanted : uiMax;
      }
      const TKBYTE *pucRun = nullptr;
      TKUINT uiRun = 0;
      chars.asciiRun(uiMax, &pucRun, &uiRun);
      if (uiRun) {
        chars.skip(uiRun);
        ui64CharsRead += uiRun;
        if (uiToSkip) {
          uiToSkip -= uiRun;
          continue;
        }
        if (uiOutLen == 1) {
          memcpy(pucOut + uiPos, pucRun, uiRun);
        } else {
          for (TKUINT uiLoop = 0; uiLoop < uiRun; uiLoop++) {
            const TKUINT16 uzChar = pucRun[uiLoop];
            memcpy(pucOut + uiPos + 2 * uiLoop, &uzChar, 2);
          }
        }
        uiPos += uiRun * uiOutLen;
        uiLastPos = uiPos - uiOutLen;
        uiCharsStored += uiRun;
        if (uiCharsStored == uiMaxCharsToRead) {
          break;
        }
        continue;
      }
      bool bEnd;
      if ((rc = chars.next(&bEnd)) != TK_OK) {
        goto Exit;
      }
      if (bEnd) {
        if (ui64CharsRead != ui64NumChars) {
          rc = TK_ERR_DATA_ERROR;
          goto Exit;
        }
        break;
      }
      if (++ui64CharsRead > ui64NumChars) {
        rc = TK_ERR_DATA_ERROR;
        goto Exit;
      }
      if (uiToSkip) {
        uiToSkip--;
        continue;
      }
      const TKUINT uiCharLen = chars.outputLen();
      // The character and a whole terminator must fit in the bytes left, so
      // an odd last byte of a UTF-16 buffer is never written.
      if (uiPos + uiCharLen >= uiRoom || uiRoom - uiPos - uiCharLen < uiTermLen) {
        // No room for the character and a terminator: the text is cut one
        // character shorter than would fit.
        rc = TK_ERR_BUFFER_OVERFLOW;
        if (!uiCharsStored) {
          goto Exit;
        }
        uiCharsStored--;
        uiPos = uiLastPos;
        memset(pucOut + uiPos, 0, uiTermLen);
        uiBytesUsed = uiPos + uiTermLen;
        goto Exit;
      }
      chars.store(pucOut + uiPos);
      uiLastPos = uiPos;
      uiPos += uiCharLen;
      if (++uiCharsStored == uiMaxCharsToRead) {
        break;
      }
    }
    memset(pucOut + uiPos, 0, uiTermLen);
    uiBytesUsed = uiPos + uiTermLen;
    goto Exit;
  }

Terminate:
  memset(pucOut, 0, uiTermLen);
  uiBytesUsed = uiTermLen;

Exit:
  if (rc == TK_ERR_EOF) {
    rc = TK_ERR_DATA_ERROR;
  }
  if (rc != TK_OK && rc != TK_ERR_BUFFER_OVERFLOW) {
    uiBytesUsed = 0;
  }
  if (pTextStream) {
    pTextStream->Release();
  }
  if (pBufferStream) {
    pBufferStream->Release();
  }
  if (puiCharsRead) {
    *puiCharsRead = uiCharsStored;
  }
  if (puiBufferBytesUsed) {
    *puiBufferBytesUsed = uiBytesUsed;
  }
  return rc;
}

RCODE ambAddNumberChar(TKUINT uiChar, bool bFirst, bool *pbNegative, bool *pbHex,
                       TKUINT64 *pui64Num) {
  const bool bHex = *pbHex;
  TKUINT64 ui64Num = *pui64Num;
  TKUINT uiDigit;
  if (uiChar >= '0' && uiChar <= '9') {
    uiDigit = uiChar - '0';
  } else if (bHex && uiChar >= 'A' && uiChar <= 'F') {
    uiDigit = uiChar - 'A' + 10;
  } else if (bHex && uiChar >= 'a' && uiChar <= 'f') {
    uiDigit = uiChar - 'a' + 10;
  } else if (uiChar == '-' && bFirst) {
    *pbNegative = true;
    return TK_OK;
  } else if ((uiChar == 'x' || uiChar == 'X') && !bHex && !ui64Num) {
    *pbHex = true;
    return TK_OK;
  } else {
    return DB_ERR_BAD_DIGIT;
  }
  if (ui64Num > (bHex ? MAX_BEFORE_HEX_DIGIT : MAX_BEFORE_DECIMAL_DIGIT)) {
    return TK_ERR_NUM_OVERFLOW;
  }
  ui64Num *= bHex ? 16 : 10;
  if (ui64Num > ~static_cast<TKUINT64>(0) - uiDigit) {
    return TK_ERR_NUM_OVERFLOW;
  }
  *pui64Num = ui64Num + uiDigit;
  return TK_OK;
}

RCODE ambReadStorageAsNumber(IF_IStream *pIStream, TKUINT uiDataType, TKUINT64 *pui64Number,
                             bool *pbNegative) {
  RCODE rc;

  if (uiDataType == NUMBER_DATA_TYPE) {
    TKBYTE ucNum[AMB_MAX_NUM_BUF_SIZE];
    TKUINT uiNumLen = 0;
    rc = ambReadFromStream(pIStream, ucNum, sizeof(ucNum), &uiNumLen);
    if (rc != TK_OK && rc != TK_ERR_EOF) {
      return rc;
    }
    return ambStorageNumberToNumber(ucNum, uiNumLen, pui64Number, pbNegative);
  }
  if (uiDataType != TEXT_DATA_TYPE) {
    return DB_ERR_BAD_DIGIT;
  }

  bool bEmpty;
  TKUINT64 ui64NumChars;
  TKUINT uiSENLen;
  if ((rc = readCharCount(pIStream, nullptr, 0, &bEmpty, &ui64NumChars, &uiSENLen)) != TK_OK ||
      bEmpty) {
    return rc;
  }
  TKUINT64 ui64Num = 0;
  bool bNegative = false;
  bool bHex = false;
  bool bFirst = true;
  for (;; bFirst = false) {
    TKUINT16 uzChar;
    if ((rc = f_readUTF8CharAsUnicode(pIStream, &uzChar)) != TK_OK) {
      if (rc != TK_ERR_EOF) {
        return rc;
      }
      break;
    }
    if ((rc = ambAddNumberChar(uzChar, bFirst, &bNegative, &bHex, &ui64Num)) != TK_OK) {
      return rc;
    }
  }
  *pui64Number = ui64Num;
  *pbNegative = bNegative;
  return TK_OK;
}

RCODE ambReadStorageAsBinary(IF_IStream *pIStream, void *pvBuffer, TKUINT uiBufferSize,
                             TKUINT uiByteOffset, TKUINT *puiBytesRead) {
  RCODE rc;
  TKUINT uiRead = 0;

  if (puiBytesRead) {
    *puiBytesRead = 0;
  }
  if (uiByteOffset && (rc = ambReadFromStream(pIStream, nullptr, uiByteOffset, nullptr)) != TK_OK) {
    return rc;
  }
  rc = ambReadFromStream(pIStream, pvBuffer, uiBufferSize, &uiRead);
  if (puiBytesRead) {
    *puiBytesRead = uiRead;
  }
  return rc;
}

RCODE ambReadLine(IF_IStream *pIStream, char *pszBuffer, TKUINT *puiLength) {
  const TKUINT uiSize = *puiLength;
  TKUINT uiLen = 0;

  *puiLength = 0;
  for (;;) {
    char cByte;
    TKUINT uiGot = 0;
    RCODE rc = pIStream->read(&cByte, 1, &uiGot);
    if (!uiGot) {
      // The file's end ends the line; any other end or error fails it.
      if (rc == TK_ERR_FILE_EOF || rc == TK_OK) {
        break;
      }
      return rc;
    }
    if (cByte == '\r' || cByte == '\n') {
      if (uiLen) {
        break;
      }
      continue;
    }
    if (uiLen + 1 >= uiSize) {
      return DB_ERR_BUFFER_OVERFLOW;
    }
    pszBuffer[uiLen++] = cByte;
  }
  if (uiSize) {
    pszBuffer[uiLen] = 0;
  }
  *puiLength = uiLen;
  return TK_OK;
}
