// Unicode character properties and lower case, NUL-terminated 16-bit
// strings, numbers as text.
#include <cstring>

#include "umbo/text/text.h"
#include "umbo/text/text_tables.h"

using namespace umbo_tables;

namespace {

// The values match the bits of one nibble in UnicodeProperties, so they can be tested directly on
// what properties() returns.
enum : TKBYTE { PROP_LOWER = 1, PROP_UPPER = 2, PROP_ALPHA = 4, PROP_DIGIT = 8 };

// Two characters share a byte. 'A' (0x41) is odd and takes the low nibble of byte 0x20; 'B' (0x42)
// is even and takes the high nibble of byte 0x21.
inline TKBYTE properties(TKUINT16 uzChar) {
  TKBYTE ucByte = UnicodeProperties[uzChar >> 1];
  return (uzChar & 1) ? (ucByte & 0x0F) : (ucByte >> 4);
}

// Writes the decimal digits of ui64Value and a 0 byte; returns the 0 byte.
char *writeDecimal(TKUINT64 ui64Value, char *pszBuf) {
  // The largest 64-bit value has 20 digits, so 24 are enough.
  char szDigits[24];
  TKUINT uiCount = 0;
  // The test comes last so that 0 still yields one digit.
  do {
    szDigits[uiCount++] = static_cast<char>('0' + ui64Value % 10);
    ui64Value /= 10;
  } while (ui64Value);
  // The digits were collected from the lowest up, so they are copied out backwards.
  while (uiCount) {
    *pszBuf++ = szDigits[--uiCount];
  }
  *pszBuf = 0;
  return pszBuf;
}

char *writeSigned(TKINT64 i64Value, char *pszBuf) {
  if (i64Value < 0) {
    *pszBuf++ = '-';
    // Negate in unsigned arithmetic so the most negative value works too.
    return writeDecimal(0 - static_cast<TKUINT64>(i64Value), pszBuf);
  }
  return writeDecimal(static_cast<TKUINT64>(i64Value), pszBuf);
}

// Returns -1 for anything that is not a hex digit, the terminating 0 included; parseUnsigned
// relies on that to stop.
inline int hexDigit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// The digits after an optional "0x" prefix; the numbers wrap on overflow.
TKUINT64 parseUnsigned(const char *pszStr, bool bAllowHex) {
  TKUINT64 ui64Value = 0;
  // The prefix switches to hex even when bAllowHex is false; the flag only decides whether digits
  // without a prefix are read as hex. "12ab" gives 12 without it and 0x12ab with it.
  if (pszStr[0] == '0' && (pszStr[1] == 'x' || pszStr[1] == 'X')) {
    pszStr += 2;
    bAllowHex = true;
  }
  // Stops at the first character that is no digit, without an error, so an empty string gives 0.
  for (;; pszStr++) {
    int iDigit = bAllowHex                            ? hexDigit(*pszStr)
                 : (*pszStr >= '0' && *pszStr <= '9') ? *pszStr - '0'
                                                      : -1;
    if (iDigit < 0) {
      break;
    }
    ui64Value = ui64Value * (bAllowHex ? 16 : 10) + static_cast<TKUINT64>(iDigit);
  }
  return ui64Value;
}

} // namespace

// Characters outside the four table ranges come back unchanged. The range tests also keep the
// indexes within the tables: the last Georgian index is 0x10C5 - 0x10A0 = 37.
TKUINT16 f_uniToLower(TKUINT16 uzChar) {
  if (uzChar < 0x0600) {
    return basicAlpha[uzChar];
  }
  if (uzChar >= 0x10A0 && uzChar <= 0x10C5) {
    return georgian[uzChar - 0x10A0];
  }
  if (uzChar >= 0x24B6 && uzChar <= 0x24CF) {
    return circledLatin[uzChar - 0x24B6];
  }
  if (uzChar >= 0xFE30 && uzChar <= 0xFFE6) {
    return compat[uzChar - 0xFE30];
  }
  return uzChar;
}

bool f_uniIsUpper(TKUINT16 uzChar) {
  return (properties(uzChar) & PROP_UPPER) != 0;
}

bool f_uniIsLower(TKUINT16 uzChar) {
  return (properties(uzChar) & PROP_LOWER) != 0;
}

bool f_uniIsAlpha(TKUINT16 uzChar) {
  return (properties(uzChar) & PROP_ALPHA) != 0;
}

bool f_uniIsDecimalDigit(TKUINT16 uzChar) {
  return (properties(uzChar) & PROP_DIGIT) != 0;
}

// Goes through the process's XML object, so f_initXmlObject must have succeeded first. The same
// holds for f_convertChar when it is called with COMPARE_WHITESPACE_AS_SPACE.
bool f_isWhitespace(TKUINT16 uzChar) {
  return f_getXmlObjPtr()->isWhitespace(uzChar);
}

bool f_isvowel(TKUINT16 uzChar) {
  switch (f_uniToLower(uzChar)) {
  case 'a':
  case 'e':
  case 'i':
  case 'o':
  case 'u':
  case 'y':
    return true;
  default:
    return false;
  }
}

// Counts 16-bit units before the 0; a null pointer counts as an empty string.
TKUINT f_unilen(const TKUINT16 *puzStr) {
  TKUINT uiLen = 0;
  if (puzStr) {
    while (puzStr[uiLen]) {
      uiLen++;
    }
  }
  return uiLen;
}

TKUINT16 *f_unicpy(TKUINT16 *puzDest, const TKUINT16 *puzSrc) {
  TKUINT16 *puzPos = puzDest;
  while ((*puzPos++ = *puzSrc++) != 0) {
  }
  return puzDest;
}

// The result is the difference of the first units that differ, so callers should rely on its sign
// only. A string that is a prefix of the other sorts first.
TKINT f_unicmp(const TKUINT16 *puzStr1, const TKUINT16 *puzStr2) {
  while (*puzStr1 == *puzStr2 && *puzStr1) {
    puzStr1++;
    puzStr2++;
  }
  return static_cast<TKINT>(*puzStr1) - static_cast<TKINT>(*puzStr2);
}

// Folds one unit at a time while comparing, so neither string is copied or changed.
TKINT f_uniicmp(const TKUINT16 *puzStr1, const TKUINT16 *puzStr2) {
  for (;; puzStr1++, puzStr2++) {
    TKUINT16 uz1 = f_uniToLower(*puzStr1);
    TKUINT16 uz2 = f_uniToLower(*puzStr2);
    if (uz1 != uz2 || !uz1) {
      return static_cast<TKINT>(uz1) - static_cast<TKINT>(uz2);
    }
  }
}

// The byte is sign-extended: 0xE9 becomes -23 and cannot equal any unit, so only ASCII characters
// can match.
TKINT f_uninativecmp(const TKUINT16 *puzStr1, const char *pszStr2) {
  for (;; puzStr1++, pszStr2++) {
    TKINT iUnit = *puzStr1;
    TKINT iByte = static_cast<signed char>(*pszStr2);
    if (iUnit != iByte || !iUnit) {
      return iUnit - iByte;
    }
  }
}

// Like f_uninativecmp, but equal after uiCount units; a count of 0 gives 0.
TKINT f_uninativencmp(const TKUINT16 *puzStr1, const char *pszStr2, TKUINT uiCount) {
  for (; uiCount; uiCount--, puzStr1++, pszStr2++) {
    TKINT iUnit = *puzStr1;
    TKINT iByte = static_cast<signed char>(*pszStr2);
    if (iUnit != iByte || !iUnit) {
      return iUnit - iByte;
    }
  }
  return 0;
}

// Returns the address of the terminating 0, not pszBuf, so the next piece of text can be written
// there. The longest result, "65535", needs 6 bytes.
char *f_uwtoa(TKUINT16 ui16Value, char *pszBuf) {
  return writeDecimal(ui16Value, pszBuf);
}

char *f_udtoa(TKUINT uiValue, char *pszBuf) {
  return writeDecimal(uiValue, pszBuf);
}

char *f_ui64toa(TKUINT64 ui64Value, char *pszBuf) {
  return writeDecimal(ui64Value, pszBuf);
}

char *f_wtoa(TKINT16 i16Value, char *pszBuf) {
  return writeSigned(i16Value, pszBuf);
}

char *f_dtoa(TKINT iValue, char *pszBuf) {
  return writeSigned(iValue, pszBuf);
}

// The buffer needs up to 21 bytes: a sign, 19 digits and the 0.
char *f_i64toa(TKINT64 i64Value, char *pszBuf) {
  return writeSigned(i64Value, pszBuf);
}

TKUINT f_atoud(const char *pszStr, bool bAllowHex) {
  return static_cast<TKUINT>(parseUnsigned(pszStr, bAllowHex));
}

TKUINT64 f_atou64(const char *pszStr) {
  return parseUnsigned(pszStr, false);
}

// Takes one optional sign and skips no blanks, so " 5" gives 0. A "0x" prefix after the sign still
// works: "-0x10" gives -16.
TKINT f_atod(const char *pszStr) {
  bool bNegative = false;
  if (*pszStr == '-') {
    bNegative = true;
    pszStr++;
  } else if (*pszStr == '+') {
    pszStr++;
  }
  TKUINT uiValue = f_atoud(pszStr, false);
  // Unsigned negation: the value wraps instead of overflowing a signed word.
  return static_cast<TKINT>(bNegative ? 0 - uiValue : uiValue);
}

TKINT f_atol(const char *pszStr) {
  return f_atod(pszStr);
}

TKINT f_atoi(const char *pszStr) {
  return f_atod(pszStr);
}

// On success the caller owns the copy; on failure *ppszCopy is left untouched.
RCODE f_strdup(const char *pszStr, char **ppszCopy) {
  TKUINT uiLen = strlen(pszStr) + 1;
  char *pszCopy = nullptr;
  RCODE rc = f_alloc(uiLen, &pszCopy);
  if (rc != TK_OK) {
    return rc;
  }
  memcpy(pszCopy, pszStr, uiLen);
  *ppszCopy = pszCopy;
  return TK_OK;
}
