// Each-word and substring parsing.
#include "ambrox/query/wordparse.h"

namespace {

// Splits a text stream into the pieces that word and substring indexes take as keys.
// ambGetCharacter applies the compare rules and yields one character at a time, with 0 for the
// end; both parsers build a NUL-terminated UTF-8 piece from it. They share no state beyond the
// stream's position and the caller's rules, so repeated calls must pass the same ones.
inline constexpr TKUINT16 BLANK = 0x20;

bool isWordChar(TKUINT16 ui16YC) {
  if (ui16YC < 0x80) {
    return (ui16YC >= 'a' && ui16YC <= 'z') || (ui16YC >= 'A' && ui16YC <= 'Z') ||
           (ui16YC >= '0' && ui16YC <= '9');
  }
  // Above ASCII the high byte decides: 0x0141 is in set 1 and counts as part of a word.
  const TKUINT uiCharSet = ui16YC >> 8;
  return uiCharSet == 1 || uiCharSet == 2 || (uiCharSet >= 8 && uiCharSet <= 11);
}

// Appends one character as UTF-8, keeping a byte for the terminator.
RCODE appendChar(TKUINT16 uzChar, TKBYTE *pucBuf, TKUINT uiBufSize, TKUINT *puiUsed) {
  if (*puiUsed >= uiBufSize) {
    return TK_ERR_BUFFER_OVERFLOW;
  }
  // In goes the room less the terminator's byte, and out comes the number of bytes written.
  TKUINT uiRoom = uiBufSize - *puiUsed - 1;
  RCODE rc = f_uni2UTF8(uzChar, pucBuf + *puiUsed, &uiRoom);
  if (rc != TK_OK) {
    return rc;
  }
  *puiUsed += uiRoom;
  return TK_OK;
}

} // namespace

RCODE ambGetCharacter(IF_PosIStream *pStream, TKUINT *puiCompareRules, TKUINT16 *pui16YC,
                      TKUINT16 *puzChar) {
  bool bBlankPending = false;
  TKUINT64 ui64AfterBlank = 0;
  TKUINT16 uzChar = 0;
  RCODE rc;

  for (;;) {
    if ((rc = f_readUTF8CharAsUnicode(pStream, &uzChar)) != TK_OK) {
      if (rc != TK_ERR_EOF) {
        return rc;
      }
      // Blanks held back at the end of the text come out as one blank, unless trailing blanks are
      // ignored.
      uzChar = (bBlankPending && !(*puiCompareRules & COMPARE_IGNORE_TRAILING_SPACE)) ? BLANK : 0;
      break;
    }
    uzChar = f_convertChar(uzChar, static_cast<TKUINT32>(*puiCompareRules));
    if (!uzChar) {
      continue;
    }
    if (uzChar == BLANK) {
      if (*puiCompareRules & COMPARE_COMPRESS_WHITESPACE) {
        // Moves past each further blank, so the whole run becomes one.
        ui64AfterBlank = pStream->getCurrPosition();
        bBlankPending = true;
        continue;
      }
      if (!(*puiCompareRules & COMPARE_IGNORE_TRAILING_SPACE)) {
        break;
      }
      // Without compression only the first blank's position is kept: once a character follows, the
      // other blanks are read again and returned one by one.
      if (!bBlankPending) {
        ui64AfterBlank = pStream->getCurrPosition();
        bBlankPending = true;
      }
      continue;
    }
    *puiCompareRules &= ~static_cast<TKUINT>(COMPARE_IGNORE_LEADING_SPACE);
    if (bBlankPending) {
      // The character is read again by the next call.
      if ((rc = pStream->positionTo(ui64AfterBlank)) != TK_OK) {
        return rc;
      }
      uzChar = BLANK;
    }
    break;
  }

  if (puzChar) {
    *puzChar = uzChar;
  }
  if (pui16YC) {
    TKUINT16 ui16YC = 0;
    if (uzChar && !f_unicodeToYC(uzChar, &ui16YC)) {
      ui16YC = 0;
    }
    *pui16YC = ui16YC;
  }
  return TK_OK;
}

RCODE KYEachWordParse(IF_PosIStream *pStream, TKUINT *puiCompareRules, TKUINT uiLimit,
                      TKBYTE *pucBuf, TKUINT *puiBufLen) {
  const TKUINT uiBufSize = *puiBufLen;
  TKUINT uiUsed = 0;
  bool bInWord = false;
  RCODE rc;

  *puiBufLen = 0;
  if (!uiLimit) {
    uiLimit = KY_DEFAULT_WORD_LIMIT;
  }
  for (;;) {
    TKUINT16 ui16YC = 0;
    TKUINT16 uzChar = 0;
    if ((rc = ambGetCharacter(pStream, puiCompareRules, &ui16YC, &uzChar)) != TK_OK) {
      return rc;
    }
    if (!uzChar) {
      break;
    }
    const bool bWordChar = ui16YC && isWordChar(ui16YC);
    if (!bInWord) {
      if (!bWordChar) {
        continue;
      }
      bInWord = true;
      uiLimit--;
    } else if (!bWordChar) {
      // The character that ends the word is consumed, which is harmless as it belongs to no word.
      break;
    }
    if ((rc = appendChar(uzChar, pucBuf, uiBufSize, &uiUsed)) != TK_OK) {
      return rc;
    }
    if (!uiLimit) {
      break;
    }
  }
  if (uiUsed) {
    pucBuf[uiUsed++] = 0;
  }
  *puiBufLen = uiUsed;
  return TK_OK;
}

RCODE KYSubstringParse(IF_PosIStream *pStream, TKUINT *puiCompareRules, TKUINT uiLimit,
                       TKBYTE *pucBuf, TKUINT *puiBufLen, TKUINT *puiNumChars) {
  const TKUINT uiBufSize = *puiBufLen;
  // Takes one character more than the limit: a limit of 3 reads up to 4.
  const TKUINT uiMaxChars = (uiLimit ? uiLimit : KY_DEFAULT_WORD_LIMIT) + 1;
  TKUINT64 ui64Restart = pStream->getCurrPosition();
  TKUINT uiUsed = 0;
  TKUINT uiChars = 0;
  RCODE rc;

  *puiBufLen = 0;
  *puiNumChars = 0;
  while (uiChars < uiMaxChars) {
    TKUINT16 uzChar = 0;
    if ((rc = ambGetCharacter(pStream, puiCompareRules, nullptr, &uzChar)) != TK_OK) {
      return rc;
    }
    if (!uzChar) {
      break;
    }
    if ((rc = appendChar(uzChar, pucBuf, uiBufSize, &uiUsed)) != TK_OK) {
      return rc;
    }
    if (++uiChars == 1) {
      // The next call starts at the second character, so with a limit of 2 "abcd" gives "abc" and
      // then "bcd".
      ui64Restart = pStream->getCurrPosition();
    }
  }
  if (uiUsed) {
    pucBuf[uiUsed++] = 0;
  }
  *puiBufLen = uiUsed;
  *puiNumChars = uiChars;
  return pStream->positionTo(ui64Restart);
}
