// Stored numbers and collation numbers, and stored values read as native
// numbers.
#include "ambrox/dom/valueforms.h"

#include <limits>

namespace {

// Decimal accumulation stops before a value that a further digit would
// carry past 2^64 - 1.
constexpr TKUINT64 MAX_BEFORE_DECIMAL_DIGIT = 0x1999999999999999ULL;

// Magnitude bytes of a number: at least one.
TKUINT magnitudeBytes(TKUINT64 ui64Num) {
  TKUINT uiBytes = 1;
  // Counts up while a higher byte is still set. The limit of 8 is tested first because a shift by
  // 64 would be undefined. 0 gives 1 and 300 gives 2.
  while (uiBytes < 8 && (ui64Num >> (8 * uiBytes))) {
    uiBytes++;
  }
  return uiBytes;
}

// Length of the collation number whose marker is ucMarker, or 0 for a marker
// whose two top bits are not both set.
TKUINT collationMagnitudeLen(TKBYTE ucMarker, bool *pbNegative) {
  // Markers C8 to CF stand for 1 to 8 bytes of a non-negative number, and C7 down to C0 for 1 to 8
  // bytes of a negative one, so C9 and C6 both give 2. *pbNegative is not set when the result is
  // 0.
  if ((ucMarker & 0xC0) != 0xC0) {
    return 0;
  }
  if (ucMarker & 0x08) {
    *pbNegative = false;
    return (ucMarker & 0x0F) - 7;
  }
  *pbNegative = true;
  return 8 - (ucMarker & 0x0F);
}

// The decimal number at the start of a stored text: an optional '-', then
// digits up to the first other character or the end of the value. The
// scan reads the stored bytes in place, so a text of any length is read
// whole.
RCODE storedTextToNumber(const TKBYTE *pucBuf, TKUINT uiBufLen, bool bUnsignedWanted,
                         TKUINT64 *pui64Num, bool *pbNegative) {
  RCODE rc;
  const TKBYTE *pucText = pucBuf;
  TKUINT uiNumChars;
  TKUINT uiSENLen;

  *pui64Num = 0;
  *pbNegative = false;
  if ((rc = ambGetCharCountFromStorageBuf(&pucText, uiBufLen, &uiNumChars, &uiSENLen)) != TK_OK) {
    return rc;
  }
  // Counted from pucBuf because the call above may have moved pucText, while uiBufLen covers the
  // whole stored value.
  const TKBYTE *pucEnd = pucBuf + uiBufLen;
  if (pucText < pucEnd && *pucText == '-') {
    // The sign alone decides, so even "-0" is refused for an unsigned result.
    if (bUnsignedWanted) {
      return DB_ERR_NUMBER_OVERFLOW;
    }
    *pbNegative = true;
    pucText++;
  }
  TKUINT64 ui64Num = 0;
  for (; pucText < pucEnd && *pucText >= '0' && *pucText <= '9'; pucText++) {
    // Tested before the multiplication so that it cannot wrap. At 1844674407370955161 one more
    // digit may still fit: times 10 leaves room for 0 to 5, so 18446744073709551615 is accepted
    // and a final 6 fails the second test.
    if (ui64Num > MAX_BEFORE_DECIMAL_DIGIT) {
      return TK_ERR_NUM_OVERFLOW;
    }
    const TKUINT64 ui64Digit = static_cast<TKUINT64>(*pucText - '0');
    ui64Num *= 10;
    if (ui64Num > std::numeric_limits<TKUINT64>::max() - ui64Digit) {
      return TK_ERR_NUM_OVERFLOW;
    }
    ui64Num += ui64Digit;
  }
  *pui64Num = ui64Num;
  return TK_OK;
}

// Magnitude and sign of a stored text or number value, with the checks that
// the unsigned and signed results share.
RCODE storageToMagnitude(TKUINT uiDataType, TKUINT uiBufLen, const TKBYTE *pucBuf,
                         bool bUnsignedWanted, TKUINT64 *pui64Num, bool *pbNegative) {
  RCODE rc;

  *pui64Num = 0;
  *pbNegative = false;
  // An empty value is 0 for any data type, since this comes before the null and type checks.
  if (!uiBufLen) {
    return TK_OK;
  }
  if (!pucBuf) {
    return DB_ERR_BAD_NUMBER_SOURCE;
  }
  switch (uiDataType) {
  case TEXT_DATA_TYPE:
    return storedTextToNumber(pucBuf, uiBufLen, bUnsignedWanted, pui64Num, pbNegative);
  case NUMBER_DATA_TYPE:
    if ((rc = ambStorageNumberToNumber(pucBuf, uiBufLen, pui64Num, pbNegative)) != TK_OK) {
      return rc;
    }
    if (*pbNegative && bUnsignedWanted) {
      return DB_ERR_NUMBER_OVERFLOW;
    }
    return TK_OK;
  default:
    return TK_ERR_BAD_CHAR;
  }
}

// Magnitude and sign to a signed value of type T.
template <typename T> RCODE magnitudeToSigned(TKUINT64 ui64Num, bool bNegative, T *pValue) {
  // The negative range reaches one further than the positive one. For a 64-bit T a magnitude of
  // 2^63 passes only with the sign, and subtracting it from 0 while still unsigned gives the
  // minimum without signed overflow.
  const TKUINT64 ui64MaxNeg = static_cast<TKUINT64>(std::numeric_limits<T>::max()) + 1;
  if (bNegative) {
    if (ui64Num > ui64MaxNeg) {
      return DB_ERR_NUMBER_OVERFLOW;
    }
    *pValue = static_cast<T>(0 - ui64Num);
    return TK_OK;
  }
  if (ui64Num > static_cast<TKUINT64>(std::numeric_limits<T>::max())) {
    return TK_ERR_NUM_OVERFLOW;
  }
  *pValue = static_cast<T>(ui64Num);
  return TK_OK;
}

} // namespace

RCODE ambNumber64ToStorage(TKUINT64 ui64Num, TKUINT *puiBufLen, TKBYTE *pucBuf, bool bNegative,
                           bool bCollation) {
  // The room must cover the largest number whatever the value, so nothing below checks it again.
  // On success *puiBufLen becomes the length written.
  if (*puiBufLen < AMB_MAX_NUM_BUF_SIZE) {
    return TK_ERR_BUFFER_OVERFLOW;
  }
  // A negative zero would give zero a second stored form (80) and a second collation form (C7 FF).
  if (!ui64Num && bNegative) {
    return TK_ERR_ILLEGAL_OP;
  }
  const TKUINT uiMagLen = magnitudeBytes(ui64Num);

  // Big-endian behind a marker, so byte order is number order: more bytes raise the marker of a
  // positive number and lower that of a negative one, and the complement reverses the order within
  // one length. -300 is C6 FE D3, -5 is C7 FA, 5 is C8 05 and 300 is C9 01 2C.
  if (bCollation) {
    const TKBYTE ucFlip = bNegative ? 0xFF : 0x00;
    pucBuf[0] = static_cast<TKBYTE>(bNegative ? 0xC8 - uiMagLen : 0xC7 + uiMagLen);
    for (TKUINT uiLoop = 0; uiLoop < uiMagLen; uiLoop++) {
      pucBuf[1 + uiLoop] = static_cast<TKBYTE>(ui64Num >> (8 * (uiMagLen - 1 - uiLoop))) ^ ucFlip;
    }
    *puiBufLen = uiMagLen + 1;
    return TK_OK;
  }

  for (TKUINT uiLoop = 0; uiLoop < uiMagLen; uiLoop++) {
    pucBuf[uiLoop] = static_cast<TKBYTE>(ui64Num >> (8 * uiLoop));
  }
  TKUINT uiLen = uiMagLen;
  // The sign is the top bit of the last byte. If the magnitude already uses that bit, a byte for
  // the sign alone follows: 200 is C8 00 and -200 is C8 80, while -5 fits in 85.
  if (pucBuf[uiLen - 1] & 0x80) {
    pucBuf[uiLen++] = bNegative ? 0x80 : 0x00;
  } else if (bNegative) {
    pucBuf[uiLen - 1] |= 0x80;
  }
  *puiBufLen = uiLen;
  return TK_OK;
}

RCODE AmbINT2Storage(TKINT iNum, TKUINT *puiBufLen, TKBYTE *pucBuf) {
  if (iNum < 0) {
    // Negated as unsigned, so the smallest TKINT keeps its magnitude; negating iNum itself would
    // overflow.
    return ambNumber64ToStorage(0 - static_cast<TKUINT64>(iNum), puiBufLen, pucBuf, true, false);
  }
  return ambNumber64ToStorage(static_cast<TKUINT64>(iNum), puiBufLen, pucBuf, false, false);
}

RCODE AmbUINT2Storage(TKUINT uiNum, TKUINT *puiBufLen, TKBYTE *pucBuf) {
  return ambNumber64ToStorage(uiNum, puiBufLen, pucBuf, false, false);
}

RCODE ambStorageNumberToNumber(const TKBYTE *pucBuf, TKUINT uiBufLen, TKUINT64 *pui64Num,
                               bool *pbNegative) {
  *pui64Num = 0;
  *pbNegative = false;
  if (!uiBufLen) {
    return TK_OK;
  }
  const TKBYTE ucLast = pucBuf[uiBufLen - 1];
  // At the full size the last byte may hold only the sign, because the bytes before it already
  // fill the 64 bits.
  if (uiBufLen > AMB_MAX_NUM_BUF_SIZE || (uiBufLen == AMB_MAX_NUM_BUF_SIZE && (ucLast & 0x7F))) {
    return TK_ERR_NUM_OVERFLOW;
  }
  TKUINT64 ui64Num = 0;
  if (uiBufLen < AMB_MAX_NUM_BUF_SIZE) {
    ui64Num = ucLast & 0x7F;
  }
  // Runs from the high byte to the low one: 2C 81 starts with 01 from the last byte, takes in 2C
  // to make 012C, and yields 300 with the sign set.
  for (TKUINT uiLoop = uiBufLen - 1; uiLoop > 0; uiLoop--) {
    ui64Num = (ui64Num << 8) | pucBuf[uiLoop - 1];
  }
  *pui64Num = ui64Num;
  *pbNegative = (ucLast & 0x80) != 0;
  return TK_OK;
}

RCODE ambStorageNum2CollationNum(const TKBYTE *pucStorage, TKUINT uiStorageLen, TKBYTE *pucColl,
                                 TKUINT *puiCollLen) {
  if (!pucStorage || !uiStorageLen) {
    return TK_ERR_INVALID_PARM;
  }
  // The stored form must decode: a longer one would give a magnitude of
  // more than 8 bytes, which no marker can describe.
  TKUINT64 ui64Unused;
  bool bNegative;
  RCODE rc = ambStorageNumberToNumber(pucStorage, uiStorageLen, &ui64Unused, &bNegative);
  if (rc != TK_OK) {
    return rc;
  }
  const TKBYTE ucLast = pucStorage[uiStorageLen - 1];
  // A last byte with nothing but the sign is not part of the magnitude and is dropped, so C8 80
  // (-200) has length 1 and becomes C7 37. A single byte is kept even when it is 0, because a
  // marker needs at least one magnitude byte.
  const bool bTopInLast = (ucLast & 0x7F) || uiStorageLen == 1;
  const TKUINT uiMagLen = bTopInLast ? uiStorageLen : uiStorageLen - 1;
  if (*puiCollLen <= uiMagLen + 1) {
    return TK_ERR_BUFFER_OVERFLOW;
  }
  const TKBYTE ucFlip = bNegative ? 0xFF : 0x00;
  TKBYTE *pucOut = pucColl;
  *pucOut++ = static_cast<TKBYTE>(bNegative ? 0xC8 - uiMagLen : 0xC7 + uiMagLen);
  TKUINT uiPos = uiStorageLen - 1;
  if (bTopInLast) {
    *pucOut++ = static_cast<TKBYTE>((ucLast & 0x7F) ^ ucFlip);
  }
  while (uiPos > 0) {
    *pucOut++ = pucStorage[--uiPos] ^ ucFlip;
  }
  *puiCollLen = uiMagLen + 1;
  return TK_OK;
}

RCODE ambCollationNum2StorageNum(const TKBYTE *pucColl, TKUINT uiCollLen, TKBYTE *pucStorage,
                                 TKUINT *puiStorageLen) {
  if (!pucColl || !uiCollLen) {
    return TK_ERR_INVALID_PARM;
  }
  bool bNegative = false;
  const TKUINT uiMagLen = collationMagnitudeLen(pucColl[0], &bNegative);
  // The input must be exactly one number; ambCollation2Number is the reader that accepts further
  // bytes behind it.
  if (!uiMagLen || uiCollLen != uiMagLen + 1) {
    return TK_ERR_DATA_ERROR;
  }
  // Asks for one byte more than the magnitude, whether or not the sign turns out to need it.
  if (*puiStorageLen <= uiMagLen) {
    return TK_ERR_BUFFER_OVERFLOW;
  }
  const TKBYTE ucFlip = bNegative ? 0xFF : 0x00;
  for (TKUINT uiLoop = 0; uiLoop < uiMagLen; uiLoop++) {
    pucStorage[uiLoop] = pucColl[uiMagLen - uiLoop] ^ ucFlip;
  }
  TKUINT uiLen = uiMagLen;
  // The sign rule of ambNumber64ToStorage, so both give the same bytes: C6 FE D3 turns into 2C 01
  // and then 2C 81.
  if (pucStorage[uiLen - 1] & 0x80) {
    pucStorage[uiLen++] = bNegative ? 0x80 : 0x00;
  } else if (bNegative) {
    pucStorage[uiLen - 1] |= 0x80;
  }
  *puiStorageLen = uiLen;
  return TK_OK;
}

RCODE ambCollation2Number(TKUINT uiBytesAvail, const TKBYTE *pucBuf, TKUINT64 *pui64Num,
                          bool *pbNegative, TKUINT *puiBytesUsed) {
  *pui64Num = 0;
  // Empty input counts as 0, but *pbNegative and *puiBytesUsed keep the caller's values.
  if (!uiBytesAvail) {
    return TK_OK;
  }
  if (!pucBuf) {
    return DB_ERR_BAD_NUMBER_SOURCE;
  }
  bool bNegative = false;
  const TKUINT uiMagLen = collationMagnitudeLen(pucBuf[0], &bNegative);
  // uiBytesAvail is at least 1 here, so the subtraction cannot wrap.
  if (!uiMagLen || uiMagLen > uiBytesAvail - 1) {
    return TK_ERR_DATA_ERROR;
  }
  const TKBYTE ucFlip = bNegative ? 0xFF : 0x00;
  TKUINT64 ui64Num = 0;
  for (TKUINT uiLoop = 1; uiLoop <= uiMagLen; uiLoop++) {
    ui64Num = (ui64Num << 8) | static_cast<TKBYTE>(pucBuf[uiLoop] ^ ucFlip);
  }
  *pui64Num = ui64Num;
  if (pbNegative) {
    *pbNegative = bNegative;
  }
  if (puiBytesUsed) {
    *puiBytesUsed = uiMagLen + 1;
  }
  return TK_OK;
}

RCODE ambStorage2Number64(TKUINT uiDataType, TKUINT uiBufLen, const TKBYTE *pucBuf,
                          TKUINT64 *pui64Number, TKINT64 *pi64Number) {
  TKUINT64 ui64Num;
  bool bNegative;
  // A non-null pui64Number selects the unsigned result and makes a negative value an error;
  // otherwise pi64Number must be given.
  RCODE rc = storageToMagnitude(uiDataType, uiBufLen, pucBuf, pui64Number != nullptr, &ui64Num,
                                &bNegative);
  if (rc != TK_OK) {
    return rc;
  }
  if (pui64Number) {
    *pui64Number = ui64Num;
    return TK_OK;
  }
  return magnitudeToSigned(ui64Num, bNegative, pi64Number);
}

RCODE ambStorage2Number(TKUINT uiDataType, TKUINT uiBufLen, const TKBYTE *pucBuf, TKUINT *puiNumber,
                        TKINT *piNumber) {
  TKUINT64 ui64Num;
  bool bNegative;
  RCODE rc =
      storageToMagnitude(uiDataType, uiBufLen, pucBuf, puiNumber != nullptr, &ui64Num, &bNegative);
  if (rc != TK_OK) {
    return rc;
  }
  if (puiNumber) {
    // Matters only where TKUINT is narrower than 64 bits: a larger magnitude is refused there, not
    // cut.
    if (ui64Num > std::numeric_limits<TKUINT>::max()) {
      return TK_ERR_NUM_OVERFLOW;
    }
    *puiNumber = static_cast<TKUINT>(ui64Num);
    return TK_OK;
  }
  return magnitudeToSigned(ui64Num, bNegative, piNumber);
}
