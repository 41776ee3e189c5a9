// Key collation: KYCollateValue, its text normalising, and
// ambColText2StorageText.
#include "ambrox/query/kycollate.h"

#include "ambrox/dom/valueforms.h"
#include "umbo/text/colkey.h"
#include "umbo/text/text.h"

#include <cstring>

namespace {

inline constexpr TKUINT16 KY_SPACE = 0x20;
inline constexpr TKUINT16 KY_BACKSLASH = 0x5C;
// The unit that introduces a Unicode character in decoded key text.
inline constexpr TKUINT16 KY_UNICODE_ESCAPE = 0xFFFF;

RCODE appendChar(F_DynaBuf *pDynaBuf, TKUINT16 uzChar) {
  TKBYTE ucUTF8[3];
  TKUINT uiLen = sizeof(ucUTF8);
  RCODE rc = f_uni2UTF8(uzChar, ucUTF8, &uiLen);
  return rc == TK_OK ? pDynaBuf->appendData(ucUTF8, uiLen) : rc;
}

// Releases a buffer stream on every exit of the caller.
class StreamHolder {
public:
  ~StreamHolder() {
    if (m_pStream) {
      m_pStream->Release();
    }
  }
  IF_BufferIStream *m_pStream = nullptr;
};

} // namespace

RCODE kyNormaliseText(IF_IStream *pStream, TKUINT uiFlags, TKUINT uiCompareRules,
                      F_DynaBuf *pDynaBuf) {
  TKUINT32 ui32Rules = static_cast<TKUINT32>(uiCompareRules);
  const bool bEscapes = (uiFlags & KY_ESCAPED_TEXT) != 0;
  const bool bTrackRuns =
      (ui32Rules & (COMPARE_COMPRESS_WHITESPACE | COMPARE_IGNORE_TRAILING_SPACE)) != 0;
  // Start of the pending run of spaces in the output, when there is one.
  bool bInRun = false;
  TKUINT uiRunStart = 0;
  RCODE rc;

  for (;;) {
    TKUINT16 uzChar;
    if ((rc = f_readUTF8CharAsUnicode(pStream, &uzChar)) != TK_OK) {
      if (rc != TK_ERR_EOF) {
        return rc;
      }
      break;
    }
    if ((uzChar = f_convertChar(uzChar, ui32Rules)) == 0) {
      continue;
    }
    if (uzChar == KY_SPACE) {
      if (bTrackRuns && !bInRun) {
        bInRun = true;
        uiRunStart = pDynaBuf->getDataLength();
      }
      if ((rc = pDynaBuf->appendData(&uzChar, 1)) != TK_OK) {
        return rc;
      }
      continue;
    }
    // Leading spaces are over at the first character that is kept and is
    // not a space.
    ui32Rules &= ~COMPARE_IGNORE_LEADING_SPACE;
    if (bInRun) {
      if (ui32Rules & COMPARE_COMPRESS_WHITESPACE) {
        pDynaBuf->truncateData(uiRunStart + 1);
      }
      bInRun = false;
    }
    if (uzChar == KY_BACKSLASH && bEscapes) {
      if ((rc = f_readUTF8CharAsUnicode(pStream, &uzChar)) != TK_OK) {
        if (rc != TK_ERR_EOF) {
          return rc;
        }
        break;
      }
    }
    if ((rc = appendChar(pDynaBuf, uzChar)) != TK_OK) {
      return rc;
    }
  }
  if (bInRun) {
    pDynaBuf->truncateData((ui32Rules & COMPARE_IGNORE_TRAILING_SPACE) ? uiRunStart
                                                                       : uiRunStart + 1);
  }
  const TKBYTE ucNul = 0;
  return pDynaBuf->appendData(&ucNul, 1);
}

bool kyCollatePlainText(TKBYTE *pucDest, TKUINT *puiDestLen, const TKBYTE *pucText,
                        TKUINT uiTextLen, TKUINT uiFlags, TKUINT uiCompareRules, TKUINT uiLimit,
                        TKUINT uiLanguage) {
  // The collated key text of the default language, where every such
  // character is its own upper-case form with an empty sub-collation
  // entry: the collation bytes, then either the all-upper mark or the case
  // mark with one bit per character (1 for all but a-z), first bit most
  // significant.
  const TKUINT uiRoom = *puiDestLen;
  if (uiLanguage != 0 || (uiFlags & KY_ESCAPED_TEXT) ||
      (uiCompareRules & ~static_cast<TKUINT>(COMPARE_CASE_INSENSITIVE)) ||
      !gv_pui16USCollationTable || uiRoom < AMB_MIN_COLTEXT_BUF) {
    return false;
  }
  const void *pvNul = memchr(pucText, 0, uiTextLen);
  const TKUINT uiChars =
      pvNul ? static_cast<TKUINT>(static_cast<const TKBYTE *>(pvNul) - pucText) : uiTextLen;
  // The collation stops at its limit, at its usable length (the collation,
  // sub-collation and case bytes) and where the key would not fit: a key
  // short of all three is the whole text.
  const TKUINT uiCaseBytes = (uiChars + 7) / 8;
  const TKUINT uiUsable = uiRoom - 8 < 248 ? uiRoom - 8 : 248;
  const TKUINT uiCharLimit = uiLimit ? uiLimit : KY_DEFAULT_TEXT_LIMIT;
  if (!uiChars || uiChars >= uiCharLimit || uiChars + 2 * uiCaseBytes >= uiUsable ||
      uiChars + 3 + uiCaseBytes > uiRoom) {
    return false;
  }
  // The case bits go after the mark in any case; they stay only when a
  // character is lower case.
  const TKUINT16 *pui16Col = gv_pui16USCollationTable;
  TKBYTE *pucCase = pucDest + uiChars + 1;
  TKUINT uiLower = 0;
  TKUINT uiBits = 0;
  for (TKUINT ui = 0; ui < uiChars; ui++) {
    const TKBYTE uc = pucText[ui];
    if (uc > 0x7E || pui16Col[uc] >= 253) {
      return false;
    }
    pucDest[ui] = static_cast<TKBYTE>(pui16Col[uc]);
    const TKUINT uiIsLower = static_cast<TKUINT>(uc - 'a') <= 'z' - 'a';
    uiLower |= uiIsLower;
    uiBits = (uiBits << 1) | (uiIsLower ^ 1);
    if ((ui & 7) == 7) {
      pucCase[ui / 8] = static_cast<TKBYTE>(uiBits);
      uiBits = 0;
    }
  }
  if (uiChars & 7) {
    pucCase[uiChars / 8] = static_cast<TKBYTE>(uiBits << (8 - (uiChars & 7)));
  }
  if (!uiLower || (uiCompareRules & COMPARE_CASE_INSENSITIVE)) {
    pucDest[uiChars] = 0x06;
    *puiDestLen = uiChars + 1;
  } else {
    pucDest[uiChars] = 0x05;
    *puiDestLen = uiChars + 1 + uiCaseBytes;
  }
  return true;
}

RCODE KYCollateValue(TKBYTE *pucDest, TKUINT *puiDestLen, IF_PosIStream *pStream, TKUINT uiDataType,
                     TKUINT uiFlags, TKUINT uiCompareRules, TKUINT uiLimit, TKUINT *puiCollationLen,
                     TKUINT *puiCaseLen, TKUINT uiLanguage, bool bFirstSubstring,
                     bool bDataTruncated, bool *pbDataTruncated, bool *pbOriginalCharsLost) {
  const TKUINT uiRoom = *puiDestLen;
  TKUINT uiWritten = 0;
  RCODE rc = TK_OK;
  StreamHolder normalised;
  TKBYTE ucInline[64];
  F_DynaBuf workBuf(ucInline, sizeof(ucInline));

  if (puiCaseLen) {
    *puiCaseLen = 0;
  }
  if (!uiRoom) {
    *puiDestLen = 0;
    return DB_ERR_KEY_OVERFLOW;
  }

  if (uiDataType == TEXT_DATA_TYPE) {
    const TKUINT64 ui64Start = pStream->getCurrPosition();
    TKUINT16 uzFirst;
    rc = f_readUTF8CharAsUnicode(pStream, &uzFirst);
    RCODE rcPos = pStream->positionTo(ui64Start);
    if (rc == TK_ERR_EOF) {
      // An empty text (the stream's end or a NUL at once) has no key bytes
      // under any rules.
      *puiDestLen = 0;
      return rcPos;
    }
    if (rc != TK_OK || (rc = rcPos) != TK_OK) {
      *puiDestLen = 0;
      return rc;
    }
    IF_PosIStream *pSource = pStream;
    if ((uiFlags & KY_ESCAPED_TEXT) ||
        (uiCompareRules & ~static_cast<TKUINT>(COMPARE_CASE_INSENSITIVE))) {
      if ((rc = kyNormaliseText(pStream, uiFlags, uiCompareRules, &workBuf)) != TK_OK ||
          (rc = AmbAllocBufferIStream(&normalised.m_pStream)) != TK_OK ||
          (rc = normalised.m_pStream->openStream(
               reinterpret_cast<const char *>(workBuf.getBufferPtr()), workBuf.getDataLength(),
               nullptr)) != TK_OK) {
        *puiDestLen = 0;
        return rc;
      }
      pSource = normalised.m_pStream;
    }
    const TKUINT uiCharLimit = uiLimit ? uiLimit : KY_DEFAULT_TEXT_LIMIT;
    const bool bCaseInsensitive = (uiCompareRules & COMPARE_CASE_INSENSITIVE) != 0;
    uiWritten = uiRoom;
    if (kyIsAsianLang(uiLanguage)) {
      rc = f_asiaUTF8ToColText(pSource, pucDest, &uiWritten, bCaseInsensitive, puiCollationLen,
                               puiCaseLen, uiCharLimit, bFirstSubstring, bDataTruncated,
                               pbDataTruncated);
    } else {
      rc = ambUTF8ToColText(pSource, pucDest, &uiWritten, bCaseInsensitive, puiCollationLen,
                            puiCaseLen, uiLanguage, uiCharLimit, bFirstSubstring, bDataTruncated,
                            pbOriginalCharsLost, pbDataTruncated);
    }
    if (rc != TK_OK) {
      uiWritten = 0;
    }
    *puiDestLen = uiWritten;
    return rc;
  }

  const TKUINT64 ui64Remaining = pStream->remainingSize();
  if (!ui64Remaining) {
    *puiDestLen = 0;
    return TK_OK;
  }
  if (uiDataType == NUMBER_DATA_TYPE) {
    TKBYTE ucNum[AMB_MAX_NUM_BUF_SIZE];
    if (ui64Remaining > sizeof(ucNum)) {
      *puiDestLen = 0;
      return TK_ERR_NUM_OVERFLOW;
    }
    TKUINT uiNumLen = static_cast<TKUINT>(ui64Remaining);
    TKUINT uiRead = 0;
    rc = pStream->read(ucNum, uiNumLen, &uiRead);
    if (uiRead == uiNumLen) {
      uiWritten = uiRoom;
      rc = ambStorageNum2CollationNum(ucNum, uiNumLen, pucDest, &uiWritten);
    } else if (rc == TK_OK) {
      rc = TK_ERR_EOF;
    }
    *puiDestLen = rc == TK_OK ? uiWritten : 0;
    return rc;
  }
  if (uiDataType == BINARY_DATA_TYPE) {
    TKUINT uiCopy = ui64Remaining > ~static_cast<TKUINT>(0) ? ~static_cast<TKUINT>(0)
                                                            : static_cast<TKUINT>(ui64Remaining);
    bool bTruncated = bDataTruncated;
    // A value exactly as long as the limit counts as cut: stored keys have
    // always been built so.
    if (uiLimit <= uiCopy) {
      uiCopy = uiLimit;
      bTruncated = true;
    }
    const TKUINT uiBinRoom = uiRoom < KY_MAX_BINARY_KEY ? uiRoom : KY_MAX_BINARY_KEY;
    if (uiCopy > uiBinRoom) {
      uiCopy = uiBinRoom;
      bTruncated = true;
    }
    TKUINT uiRead = 0;
    if (uiCopy) {
      rc = pStream->read(pucDest, uiCopy, &uiRead);
      if (uiRead == uiCopy) {
        rc = TK_OK;
      } else if (rc == TK_OK) {
        rc = TK_ERR_EOF;
      }
    }
    if (rc == TK_OK && bTruncated && pbDataTruncated) {
      *pbDataTruncated = true;
    }
    *puiDestLen = rc == TK_OK ? uiRead : 0;
    return rc;
  }
  *puiDestLen = 0;
  return DB_ERR_TYPE_NOT_INDEXABLE;
}

RCODE ambColText2StorageText(const TKBYTE *pucColText, TKUINT uiColLen, TKBYTE *pucDest,
                             TKUINT *puiDestLen, TKUINT uiLanguage, bool *pbDataTruncated,
                             bool *pbFirstSubstring) {
  const TKUINT uiRoom = *puiDestLen;
  TKUINT16 uzStackBuf[165];
  TKUINT16 *puzWork = uzStackBuf;
  TKUINT uiWorkBytes = sizeof(uzStackBuf);
  RCODE rc;

  *puiDestLen = 0;
  if (uiColLen > 150) {
    uiWorkBytes = 2048;
    if ((rc = f_alloc(uiWorkBytes, &puzWork)) != TK_OK) {
      return rc;
    }
  }

  TKUINT uiUnconv = 0;
  if (kyIsAsianLang(uiLanguage)) {
    rc = f_asiaColStr2YCStr(pucColText, uiColLen, puzWork, &uiWorkBytes, &uiUnconv, pbDataTruncated,
                            pbFirstSubstring);
  } else {
    rc = f_colStr2YCStr(pucColText, uiColLen, puzWork, &uiWorkBytes, uiLanguage, &uiUnconv,
                        pbDataTruncated, pbFirstSubstring);
  }

  if (rc == TK_OK) {
    // Count the characters as the walk below writes them: an escape unit
    // and the Unicode character after it are one character; an escape unit
    // that ends the text has nothing after it and is left out.
    const TKUINT uiUnits = uiWorkBytes / 2;
    TKUINT uiNumChars = 0;
    for (TKUINT uiPos = 0; uiPos < uiUnits; uiPos++) {
      if (puzWork[uiPos] == KY_UNICODE_ESCAPE) {
        if (uiPos + 1 == uiUnits) {
          break;
        }
        uiPos++;
      }
      uiNumChars++;
    }
    TKBYTE *pucOut = pucDest;
    const TKBYTE *pucEnd = pucDest + uiRoom;
    if (f_getSENByteCount(uiNumChars) >= uiRoom) {
      rc = TK_ERR_BUFFER_OVERFLOW;
    } else {
      f_encodeSEN(uiNumChars, &pucOut, static_cast<TKUINT>(0));
    }
    for (TKUINT uiPos = 0; rc == TK_OK && uiPos < uiUnits; uiPos++) {
      TKUINT16 uzChar = puzWork[uiPos];
      if (uzChar == KY_UNICODE_ESCAPE) {
        if (uiPos + 1 == uiUnits) {
          break;
        }
        uzChar = puzWork[++uiPos];
      } else if ((rc = f_ycToUnicode(uzChar, &uzChar)) != TK_OK) {
        break;
      }
      if (!uzChar) {
        // Only a damaged key decodes to a 0 character, which stored text
        // cannot hold.
        rc = TK_ERR_DATA_ERROR;
        break;
      }
      TKUINT uiLen = static_cast<TKUINT>(pucEnd - pucOut);
      if ((rc = f_uni2UTF8(uzChar, pucOut, &uiLen)) == TK_OK) {
        pucOut += uiLen;
      }
    }
    if (rc == TK_OK) {
      if (pucOut >= pucEnd) {
        rc = TK_ERR_BUFFER_OVERFLOW;
      } else {
        *pucOut++ = 0;
        *puiDestLen = static_cast<TKUINT>(pucOut - pucDest);
      }
    }
  }
  if (puzWork != uzStackBuf) {
    f_free(&puzWork);
  }
  return rc;
}
