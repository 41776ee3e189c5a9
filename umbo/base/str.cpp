// ASCII string helpers, the base-24 digit set and the environment reader.
#include "umbo/base/services.h"

#include <cstdlib>

static inline TKBYTE asciiUpper(TKBYTE ucChar) {
  return (ucChar >= 'a' && ucChar <= 'z') ? static_cast<TKBYTE>(ucChar - 'a' + 'A') : ucChar;
}

// A null string sorts before any other and equals null. Otherwise the first bytes that differ
// after folding to upper case decide: "abc" against "ABD" gives 'C' - 'D' = -1.
TKINT f_stricmp(const char *pszStr1, const char *pszStr2) {
  if (!pszStr1 || !pszStr2) {
    if (pszStr1 == pszStr2) {
      return 0;
    }
    return pszStr1 ? 1 : -1;
  }
  for (;;) {
    TKBYTE uc1 = asciiUpper(static_cast<TKBYTE>(*pszStr1));
    TKBYTE uc2 = asciiUpper(static_cast<TKBYTE>(*pszStr2));
    // Testing one byte for zero is enough, since the two are equal when that test is reached; both
    // strings have then ended and the difference is 0.
    if (uc1 != uc2 || !uc1) {
      return static_cast<TKINT>(uc1) - static_cast<TKINT>(uc2);
    }
    pszStr1++;
    pszStr2++;
  }
}

// The null tests come before the length, so null against a string is unequal even when iLen is 0;
// two strings with iLen of 0 or less are equal.
TKINT f_strnicmp(const char *pszStr1, const char *pszStr2, TKINT iLen) {
  if (!pszStr1 || !pszStr2) {
    if (pszStr1 == pszStr2) {
      return 0;
    }
    return pszStr1 ? 1 : -1;
  }
  for (; iLen > 0; iLen--) {
    TKBYTE uc1 = asciiUpper(static_cast<TKBYTE>(*pszStr1));
    TKBYTE uc2 = asciiUpper(static_cast<TKBYTE>(*pszStr2));
    if (uc1 != uc2 || !uc1) {
      return static_cast<TKINT>(uc1) - static_cast<TKINT>(uc2);
    }
    pszStr1++;
    pszStr2++;
  }
  return 0;
}

char *f_strupr(char *pszStr) {
  for (; *pszStr; pszStr++) {
    *pszStr = static_cast<char>(asciiUpper(static_cast<TKBYTE>(*pszStr)));
  }
  return pszStr;
}

TKINT f_memcmp(const void *pvMem1, const void *pvMem2, TKUINT uiLength) {
  const TKBYTE *puc1 = static_cast<const TKBYTE *>(pvMem1);
  const TKBYTE *puc2 = static_cast<const TKBYTE *>(pvMem2);
  for (TKUINT uiLoop = 0; uiLoop < uiLength; uiLoop++) {
    if (puc1[uiLoop] != puc2[uiLoop]) {
      return puc1[uiLoop] < puc2[uiLoop] ? -1 : 1;
    }
  }
  return 0;
}

// Values 0 to 9 give the digits, 10 gives 'g' and 23 gives 'z'.
char f_getBase24DigitChar(TKBYTE ucValue) {
  // Letters that read like digits (i, l, o, r, u, v) are left out.
  static const char szDigits[] = "0123456789ghjkmnpqstwxyz";
  return ucValue < 24 ? szDigits[ucValue] : '?';
}

void f_getenv(const char *pszKey, char *pszBuffer, TKUINT uiBufferSize, TKUINT *puiValueLen) {
  TKUINT uiValueLen = 0;
  if (uiBufferSize) {
    pszBuffer[0] = 0;
    const char *pszValue = getenv(pszKey);
    if (pszValue) {
      uiValueLen = f_strlen(pszValue);
      // The terminator needs a byte too, so a value of 8 characters needs a buffer of 9. A value
      // that does not fit leaves the buffer empty but still reports its full length, which tells
      // the caller how much room to provide.
      if (uiValueLen < uiBufferSize) {
        f_memcpy(pszBuffer, pszValue, uiValueLen + 1);
      }
    }
  }
  if (puiValueLen) {
    *puiValueLen = uiValueLen;
  }
}
