// SEN numbers: the variable-length unsigned integers inside every stored
// node, B-tree entry and log packet. The byte layout is part of the database
// format, so every table here is fixed.
#include "umbo/base/services.h"

// Length of a SEN from its first byte: the count of leading one bits plus 1,
// except that 0xFE and 0xFF carry no value bits of their own.
const TKBYTE gv_ucSENLengthArray[256] = {
    // 0x00-0x7F: one byte
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    // 0x80-0xBF: two bytes
    2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
    2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
    // 0xC0-0xDF: three bytes
    3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3,
    // 0xE0-0xEF: four bytes; 0xF0-0xF7: five; 0xF8-0xFB: six; 0xFC-0xFD: seven;
    // 0xFE: eight; 0xFF: nine
    4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 5, 5, 5, 5, 6, 6, 6, 6, 7, 7, 8, 9};

// First-byte marker of an n-byte SEN, indexed by n (entries 0 and 1 unused:
// a one-byte SEN is its own value).
static const TKBYTE ucSENPrefixArray[10] = {0, 0, 0x80, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE, 0xFF};

// Value bits that the first byte of an n-byte SEN carries.
static const TKBYTE ucSENFirstByteMask[10] = {0, 0x7F, 0x3F, 0x1F, 0x0F, 0x07, 0x03, 0x01, 0, 0};

TKUINT f_getSENLength(TKBYTE ucFirstByte) {
  return gv_ucSENLengthArray[ucFirstByte];
}

TKUINT f_getSENByteCount(TKUINT64 ui64Num) {
  if (ui64Num < 0x80) {
    return 1;
  }
  TKUINT uiBits = 64 - static_cast<TKUINT>(__builtin_clzll(ui64Num));
  TKUINT uiBytes = (uiBits + 6) / 7;
  return uiBytes > 9 ? 9 : uiBytes;
}

TKUINT f_encodeSENKnownLength(TKUINT64 ui64Value, TKUINT uiSENLength, TKBYTE **ppucBuffer) {
  TKBYTE *pucBuf = *ppucBuffer;
  if (uiSENLength < 1) {
    uiSENLength = 1;
  } else if (uiSENLength > 9) {
    uiSENLength = 9;
  }
  TKUINT uiFollowing = uiSENLength - 1;

  // Lengths 8 and 9 keep the whole value in the following bytes; shorter
  // forms put the top bits into the first byte. Bits the length cannot hold
  // are dropped rather than let them spill into the length marker, which
  // would change how every later reader frames the data.
  if (uiSENLength >= 8) {
    *pucBuf = ucSENPrefixArray[uiSENLength];
    if (uiSENLength == 8) {
      ui64Value &= 0x00FFFFFFFFFFFFFFULL;
    }
  } else {
    TKUINT64 ui64Top = uiFollowing ? (ui64Value >> (8 * uiFollowing)) : ui64Value;
    *pucBuf = static_cast<TKBYTE>(ucSENPrefixArray[uiSENLength] |
                                  (ui64Top & ucSENFirstByteMask[uiSENLength]));
  }
  for (TKUINT uiLoop = uiFollowing; uiLoop > 0; uiLoop--) {
    pucBuf[uiLoop] = static_cast<TKBYTE>(ui64Value);
    ui64Value >>= 8;
  }
  *ppucBuffer = pucBuf + uiSENLength;
  return uiSENLength;
}

TKUINT f_encodeSEN(TKUINT64 ui64Value, TKBYTE **ppucBuffer, TKUINT uiSizeWanted) {
  // Ids, lengths and counts mostly take one to three bytes: those forms
  // are written here directly.
  TKBYTE *pucBuf = *ppucBuffer;
  if (ui64Value < 0x80 && uiSizeWanted <= 1) {
    pucBuf[0] = static_cast<TKBYTE>(ui64Value);
    *ppucBuffer = pucBuf + 1;
    return 1;
  }
  if (ui64Value < 0x4000 && uiSizeWanted <= 2) {
    pucBuf[0] = static_cast<TKBYTE>(0x80 | (ui64Value >> 8));
    pucBuf[1] = static_cast<TKBYTE>(ui64Value);
    *ppucBuffer = pucBuf + 2;
    return 2;
  }
  if (ui64Value < 0x200000 && uiSizeWanted <= 3) {
    pucBuf[0] = static_cast<TKBYTE>(0xC0 | (ui64Value >> 16));
    pucBuf[1] = static_cast<TKBYTE>(ui64Value >> 8);
    pucBuf[2] = static_cast<TKBYTE>(ui64Value);
    *ppucBuffer = pucBuf + 3;
    return 3;
  }
  TKUINT uiLength = f_getSENByteCount(ui64Value);
  if (uiSizeWanted > uiLength) {
    uiLength = uiSizeWanted > 9 ? 9 : uiSizeWanted;
  }
  return f_encodeSENKnownLength(ui64Value, uiLength, ppucBuffer);
}

RCODE f_encodeSEN(TKUINT64 ui64Value, TKBYTE **ppucBuffer, const TKBYTE *pucEnd) {
  TKUINT uiLength = f_getSENByteCount(ui64Value);
  if (*ppucBuffer > pucEnd || static_cast<TKUINT>(pucEnd - *ppucBuffer) < uiLength) {
    return TK_ERR_BUFFER_OVERFLOW;
  }
  f_encodeSENKnownLength(ui64Value, uiLength, ppucBuffer);
  return 0;
}

RCODE f_decodeSEN64(const TKBYTE **ppucBuffer, const TKBYTE *pucEnd, TKUINT64 *pui64Value) {
  const TKBYTE *pucBuf = *ppucBuffer;

  // Without even a first byte there is no length to skip by: the cursor
  // stays where it is and the caller stops on the status.
  if (pucBuf >= pucEnd) {
    if (pui64Value) {
      *pui64Value = 0;
    }
    return TK_ERR_BAD_SEN;
  }

  TKUINT uiLength = gv_ucSENLengthArray[*pucBuf];
  if (static_cast<TKUINT>(pucEnd - pucBuf) < uiLength) {
    // The cursor still moves by the announced length; callers must stop on
    // the status, never compare the cursor with the end.
    *ppucBuffer = pucBuf + uiLength;
    if (pui64Value) {
      *pui64Value = 0;
    }
    return TK_ERR_BAD_SEN;
  }

  TKUINT64 ui64Value = *pucBuf & ucSENFirstByteMask[uiLength];
  for (TKUINT uiLoop = 1; uiLoop < uiLength; uiLoop++) {
    ui64Value = (ui64Value << 8) | pucBuf[uiLoop];
  }
  *ppucBuffer = pucBuf + uiLength;
  if (pui64Value) {
    *pui64Value = ui64Value;
  }
  return 0;
}

RCODE f_decodeSEN(const TKBYTE **ppucBuffer, const TKBYTE *pucEnd, TKUINT *puiValue) {
  TKUINT64 ui64Value;
  RCODE rc = f_decodeSEN64(ppucBuffer, pucEnd, &ui64Value);
  if (puiValue) {
    *puiValue = static_cast<TKUINT>(ui64Value);
  }
  return rc;
}
