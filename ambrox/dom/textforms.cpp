// Stored text: made from UTF-8, 16-bit and 8-bit text and from stored
// numbers, and read back as UTF-8 or 16-bit text.
#include <string.h>

#include "ambrox/dom/valueforms.h"

namespace {

// Room for the stored decimal text of any stored number: a count byte,
// '-', 20 digits and the NUL.
constexpr TKUINT NUM_TEXT_WORK_SIZE = 64;
// The growable-buffer reader keeps a larger work area of its own.
constexpr TKUINT NUM_TEXT_DYNA_WORK_SIZE = 80;

// UTF-8 bytes of one 16-bit character.
inline TKUINT utf8Len(TKUINT16 uzChar) {
  return uzChar < 0x80 ? 1 : uzChar < 0x800 ? 2 : 3;
}

inline TKBYTE *putUTF8(TKUINT16 uzChar, TKBYTE *pucOut) {
  if (uzChar < 0x80) {
    *pucOut++ = static_cast<TKBYTE>(uzChar);
  } else if (uzChar < 0x800) {
    *pucOut++ = static_cast<TKBYTE>(0xC0 | (uzChar >> 6));
    *pucOut++ = static_cast<TKBYTE>(0x80 | (uzChar & 0x3F));
  } else {
    *pucOut++ = static_cast<TKBYTE>(0xE0 | (uzChar >> 12));
    *pucOut++ = static_cast<TKBYTE>(0x80 | ((uzChar >> 6) & 0x3F));
    *pucOut++ = static_cast<TKBYTE>(0x80 | (uzChar & 0x3F));
  }
  return pucOut;
}

// Writes the stored text of uiNumChars characters that take uiCharBytes
// bytes in UTF-8; writeChars puts those bytes at the cursor it is given.
// Without an output buffer only the size is reported.
template <typename WriteChars>
RCODE writeStoredText(TKUINT uiNumChars, TKUINT uiCharBytes, TKBYTE *pucBuf, TKUINT *puiBufLen,
                      WriteChars writeChars) {
  if (!uiNumChars) {
    *puiBufLen = 0;
    return TK_OK;
  }
  const TKUINT uiSENLen = f_getSENByteCount(uiNumChars);
  const TKUINT uiTotal = uiSENLen + uiCharBytes + 1;
  if (pucBuf) {
    if (*puiBufLen < uiTotal) {
      return TK_ERR_BUFFER_OVERFLOW;
    }
    TKBYTE *pucOut = pucBuf;
    f_encodeSENKnownLength(uiNumChars, uiSENLen, &pucOut);
    pucOut = writeChars(pucOut);
    *pucOut = 0;
  }
  *puiBufLen = uiTotal;
  return TK_OK;
}

// A number value becomes the stored text of its decimal form in pucWork;
// *ppucBuf and *puiBufLen then describe that text. A null value counts as an
// empty one.
RCODE numberToWorkText(TKUINT uiDataType, const TKBYTE **ppucBuf, TKUINT *puiBufLen,
                       TKBYTE *pucWork, TKUINT uiWorkSize) {
  if (!*ppucBuf) {
    *puiBufLen = 0;
  }
  if (uiDataType != NUMBER_DATA_TYPE) {
    return TK_OK;
  }
  TKUINT uiWorkLen = uiWorkSize;
  RCODE rc = ambStorageNum2StorageText(*ppucBuf, *puiBufLen, pucWork, &uiWorkLen);
  if (rc != TK_OK) {
    return rc;
  }
  *ppucBuf = pucWork;
  *puiBufLen = uiWorkLen;
  return TK_OK;
}

} // namespace

RCODE ambGetCharCountFromStorageBuf(const TKBYTE **ppucBuf, TKUINT uiBufLen, TKUINT *puiNumChars,
                                    TKUINT *puiSENLen) {
  if (!uiBufLen) {
    *puiNumChars = 0;
    *puiSENLen = 0;
    return TK_OK;
  }
  const TKBYTE *pucBuf = *ppucBuf;
  const TKUINT uiSENLen = f_getSENLength(*pucBuf);
  if (uiSENLen >= uiBufLen) {
    return TK_ERR_DATA_ERROR;
  }
  TKUINT64 ui64NumChars;
  if (f_decodeSEN64(&pucBuf, *ppucBuf + uiSENLen, &ui64NumChars) != TK_OK) {
    return TK_ERR_DATA_ERROR;
  }
  *ppucBuf = pucBuf;
  *puiNumChars = static_cast<TKUINT>(ui64NumChars);
  *puiSENLen = uiSENLen;
  return TK_OK;
}

RCODE ambUTF8ToStorage(const TKBYTE *pucUTF8, TKUINT uiLen, TKBYTE *pucBuf, TKUINT *puiBufLen) {
  const TKBYTE *pucEnd = uiLen ? pucUTF8 + uiLen : nullptr;
  const TKBYTE *pucCur = pucUTF8;
  TKUINT uiNumChars = 0;

  if (pucUTF8) {
    for (;;) {
      // The end or a NUL ends the text; an overlong NUL sequence does not.
      if ((pucEnd && pucCur >= pucEnd) || *pucCur == 0) {
        break;
      }
      if (*pucCur < 0x80) {
        pucCur++;
        uiNumChars++;
        continue;
      }
      TKUINT16 uzChar;
      if (f_getCharFromUTF8Buf(&pucCur, pucEnd, &uzChar) != TK_OK) {
        return TK_ERR_BAD_UTF8;
      }
      uiNumChars++;
    }
  }
  const TKUINT uiCharBytes = static_cast<TKUINT>(pucCur - pucUTF8);
  return writeStoredText(uiNumChars, uiCharBytes, pucBuf, puiBufLen, [&](TKBYTE *pucOut) {
    memcpy(pucOut, pucUTF8, uiCharBytes);
    return pucOut + uiCharBytes;
  });
}

RCODE ambUnicode2Storage(const TKUINT16 *puzStr, TKUINT uiNumChars, TKBYTE *pucBuf,
                         TKUINT *puiBufLen, TKUINT *puiCharCount) {
  if (uiNumChars) {
    if (!puzStr || puzStr[uiNumChars] != 0) {
      return TK_ERR_INVALID_PARM;
    }
    for (TKUINT uiLoop = 0; uiLoop < uiNumChars; uiLoop++) {
      if (!puzStr[uiLoop]) {
        return TK_ERR_INVALID_PARM;
      }
    }
  } else {
    uiNumChars = f_unilen(puzStr);
  }
  TKUINT uiCharBytes = 0;
  for (TKUINT uiLoop = 0; uiLoop < uiNumChars; uiLoop++) {
    uiCharBytes += utf8Len(puzStr[uiLoop]);
  }
  RCODE rc = writeStoredText(uiNumChars, uiCharBytes, pucBuf, puiBufLen, [&](TKBYTE *pucOut) {
    for (TKUINT uiLoop = 0; uiLoop < uiNumChars; uiLoop++) {
      pucOut = putUTF8(puzStr[uiLoop], pucOut);
    }
    return pucOut;
  });
  if (rc == TK_OK && puiCharCount) {
    *puiCharCount = uiNumChars;
  }
  return rc;
}

RCODE ambNative2Storage(const char *pszStr, TKUINT uiLen, TKBYTE *pucBuf, TKUINT *puiBufLen,
                        TKUINT *puiCharCount) {
  const TKBYTE *pucStr = reinterpret_cast<const TKBYTE *>(pszStr);
  TKUINT uiNumChars;

  if (uiLen) {
    if (!pucStr || pucStr[uiLen] != 0 || memchr(pucStr, 0, uiLen)) {
      return TK_ERR_INVALID_PARM;
    }
    uiNumChars = uiLen;
  } else {
    uiNumChars = pucStr ? static_cast<TKUINT>(strlen(pszStr)) : 0;
  }
  // Bytes above 0x7F are the characters U+0080-U+00FF.
  TKUINT uiCharBytes = uiNumChars;
  for (TKUINT uiLoop = 0; uiLoop < uiNumChars; uiLoop++) {
    uiCharBytes += pucStr[uiLoop] >> 7;
  }
  RCODE rc = writeStoredText(uiNumChars, uiCharBytes, pucBuf, puiBufLen, [&](TKBYTE *pucOut) {
    for (TKUINT uiLoop = 0; uiLoop < uiNumChars; uiLoop++) {
      pucOut = putUTF8(pucStr[uiLoop], pucOut);
    }
    return pucOut;
  });
  if (rc == TK_OK && puiCharCount) {
    *puiCharCount = uiNumChars;
  }
  return rc;
}

TKUINT ambNumber64ToStorageText(TKUINT64 ui64Mag, bool bNeg, TKBYTE *pucBuf) {
  char szDigits[24];
  TKUINT uiChars = 0;
  if (bNeg) {
    szDigits[uiChars++] = '-';
  }
  f_ui64toa(ui64Mag, szDigits + uiChars);
  uiChars = static_cast<TKUINT>(strlen(szDigits));
  pucBuf[0] = static_cast<TKBYTE>(uiChars);
  memcpy(pucBuf + 1, szDigits, uiChars + 1);
  return uiChars + 2;
}

RCODE ambStorageNum2StorageText(const TKBYTE *pucNum, TKUINT uiNumLen, TKBYTE *pucBuf,
                                TKUINT *puiBufLen) {
  char szNum[24];
  char *pszDigits = szNum;
  TKUINT64 ui64Num;
  RCODE rc = ambStorage2Number64(NUMBER_DATA_TYPE, uiNumLen, pucNum, &ui64Num, nullptr);

  if (rc == DB_ERR_NUMBER_OVERFLOW) {
    TKINT64 i64Num;
    if ((rc = ambStorage2Number64(NUMBER_DATA_TYPE, uiNumLen, pucNum, nullptr, &i64Num)) != TK_OK) {
      return rc;
    }
    ui64Num = 0 - static_cast<TKUINT64>(i64Num);
    *pszDigits++ = '-';
  } else if (rc != TK_OK) {
    return rc;
  }
  f_ui64toa(ui64Num, pszDigits);
  return ambNative2Storage(szNum, 0, pucBuf, puiBufLen, nullptr);
}

RCODE ambStorage2UTF8(TKUINT uiDataType, TKUINT uiBufLen, const TKBYTE *pucBuf,
                      TKUINT *puiOutBufLen, TKBYTE *pucOutBuf) {
  TKBYTE ucWork[NUM_TEXT_WORK_SIZE];
  RCODE rc;

  if (uiDataType != TEXT_DATA_TYPE && uiDataType != NUMBER_DATA_TYPE) {
    return TK_ERR_BAD_CHAR;
  }
  if ((rc = numberToWorkText(uiDataType, &pucBuf, &uiBufLen, ucWork, sizeof(ucWork))) != TK_OK) {
    return rc;
  }
  if (!uiBufLen) {
    if (pucOutBuf && *puiOutBufLen) {
      pucOutBuf[0] = 0;
    }
    *puiOutBufLen = 0;
    return TK_OK;
  }
  const TKBYTE *pucText = pucBuf;
  TKUINT uiNumChars;
  TKUINT uiSENLen;
  if ((rc = ambGetCharCountFromStorageBuf(&pucText, uiBufLen, &uiNumChars, &uiSENLen)) != TK_OK) {
    return rc;
  }
  // The copy is handed out as NUL-terminated text: a value without its NUL
  // would leave the caller reading past the copy.
  if (pucBuf[uiBufLen - 1] != 0) {
    return TK_ERR_DATA_ERROR;
  }
  const TKUINT uiTextBytes = uiBufLen - uiSENLen;
  if (pucOutBuf && *puiOutBufLen >= uiTextBytes) {
    memcpy(pucOutBuf, pucText, uiTextBytes);
  }
  *puiOutBufLen = uiTextBytes - 1;
  return TK_OK;
}

RCODE ambStorage2Unicode(TKUINT uiDataType, TKUINT uiBufLen, const TKBYTE *pucBuf,
                         TKUINT *puiOutBufLen, TKUINT16 *puzOutBuf) {
  TKBYTE ucWork[NUM_TEXT_WORK_SIZE];
  RCODE rc;

  if (uiDataType != TEXT_DATA_TYPE && uiDataType != NUMBER_DATA_TYPE) {
    *puiOutBufLen = 0;
    return TK_ERR_BAD_CHAR;
  }
  if ((rc = numberToWorkText(uiDataType, &pucBuf, &uiBufLen, ucWork, sizeof(ucWork))) != TK_OK) {
    return rc;
  }
  const TKBYTE *pucText = pucBuf;
  const TKBYTE *pucEnd = pucBuf + uiBufLen;
  TKUINT uiNumChars = 0;
  TKUINT uiSENLen = 0;
  if (uiBufLen &&
      (rc = ambGetCharCountFromStorageBuf(&pucText, uiBufLen, &uiNumChars, &uiSENLen)) != TK_OK) {
    return rc;
  }
  if (!puzOutBuf) {
    *puiOutBufLen = 2 * uiNumChars;
    return TK_OK;
  }
  const TKUINT uiRoom = *puiOutBufLen / 2;
  if (!uiNumChars) {
    if (uiBufLen && (uiBufLen != uiSENLen + 1 || *pucText != 0)) {
      return TK_ERR_DATA_ERROR;
    }
    *puiOutBufLen = 0;
    if (!uiRoom) {
      return TK_ERR_BUFFER_OVERFLOW;
    }
    puzOutBuf[0] = 0;
    return TK_OK;
  }

  TKUINT uiKept = 0;
  TKUINT uiDecoded = 0;
  for (;;) {
    if (pucText >= pucEnd || *pucText == 0) {
      if (uiDecoded != uiNumChars) {
        return TK_ERR_DATA_ERROR;
      }
      if (uiKept < uiRoom) {
        puzOutBuf[uiKept] = 0;
        *puiOutBufLen = 2 * uiKept;
        return TK_OK;
      }
      break;
    }
    TKUINT16 uzChar;
    if (f_getCharFromUTF8Buf(&pucText, pucEnd, &uzChar) != TK_OK) {
      return TK_ERR_BAD_UTF8;
    }
    uiDecoded++;
    if (uiKept == uiRoom) {
      break;
    }
    puzOutBuf[uiKept++] = uzChar;
  }
  // The text does not fit with its terminator: the last character kept
  // gives way to it.
  if (uiKept) {
    puzOutBuf[--uiKept] = 0;
  }
  *puiOutBufLen = 2 * uiKept;
  return TK_ERR_BUFFER_OVERFLOW;
}

RCODE ambStorage2Unicode(TKUINT uiDataType, TKUINT uiBufLen, const TKBYTE *pucBuf,
                         F_DynaBuf *pDynaBuf) {
  TKBYTE ucWork[NUM_TEXT_DYNA_WORK_SIZE];
  RCODE rc;

  pDynaBuf->truncateData(0);
  if (uiDataType != TEXT_DATA_TYPE && uiDataType != NUMBER_DATA_TYPE) {
    return TK_ERR_BAD_CHAR;
  }
  if ((rc = numberToWorkText(uiDataType, &pucBuf, &uiBufLen, ucWork, sizeof(ucWork))) != TK_OK) {
    return rc;
  }
  const TKBYTE *pucText = pucBuf;
  const TKBYTE *pucEnd = pucBuf + uiBufLen;
  TKUINT uiNumChars = 0;
  TKUINT uiSENLen = 0;
  if (uiBufLen &&
      (rc = ambGetCharCountFromStorageBuf(&pucText, uiBufLen, &uiNumChars, &uiSENLen)) != TK_OK) {
    return rc;
  }
  // The buffer is sized from the count, so the count must be one that the
  // value's bytes can hold before anything is allocated for it.
  if (uiBufLen && uiNumChars > uiBufLen - uiSENLen - 1) {
    return TK_ERR_DATA_ERROR;
  }
  void *pvChars;
  if ((rc = pDynaBuf->allocSpace(2 * (uiNumChars + 1), &pvChars)) != TK_OK) {
    return rc;
  }
  // The growable buffer may start on byte-aligned storage of its creator.
  TKBYTE *pucOut = static_cast<TKBYTE *>(pvChars);
  for (TKUINT uiLoop = 0; uiLoop < uiNumChars; uiLoop++) {
    TKUINT16 uzChar;
    if (pucText >= pucEnd || *pucText == 0) {
      rc = TK_ERR_DATA_ERROR;
      break;
    }
    if (f_getCharFromUTF8Buf(&pucText, pucEnd, &uzChar) != TK_OK) {
      rc = TK_ERR_BAD_UTF8;
      break;
    }
    memcpy(pucOut + 2 * uiLoop, &uzChar, 2);
  }
  if (rc == TK_OK && pucText < pucEnd && *pucText != 0) {
    // More characters than the count.
    rc = TK_ERR_DATA_ERROR;
  }
  if (rc != TK_OK) {
    pDynaBuf->truncateData(0);
    return rc;
  }
  memset(pucOut + 2 * uiNumChars, 0, 2);
  return TK_OK;
}
