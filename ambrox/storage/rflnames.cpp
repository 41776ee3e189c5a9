// Log file names and header images: pure functions, no engine state, so
// that tools and fuzz targets can use them alone.
#include "ambrox/storage/rfl.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

// Shifting puts the least significant byte first whatever the host's byte order: 0x12345678 is
// stored as 78 56 34 12.
void putLE32(TKBYTE *puc, TKUINT32 ui32) {
  puc[0] = static_cast<TKBYTE>(ui32);
  puc[1] = static_cast<TKBYTE>(ui32 >> 8);
  puc[2] = static_cast<TKBYTE>(ui32 >> 16);
  puc[3] = static_cast<TKBYTE>(ui32 >> 24);
}

// Each byte is widened before its shift, so a top byte of 0x80 or more is not shifted into the
// sign bit of an int.
TKUINT32 getLE32(const TKBYTE *puc) {
  return static_cast<TKUINT32>(puc[0]) | (static_cast<TKUINT32>(puc[1]) << 8) |
         (static_cast<TKUINT32>(puc[2]) << 16) | (static_cast<TKUINT32>(puc[3]) << 24);
}

} // namespace

// On entry the size counts room for the terminator; on return it holds the name's length without
// it. File 26 gives "0000001a.log".
void rflGetBaseFileName(TKUINT uiFileNum, char *pszBaseName, TKUINT *puiNameBufSize,
                        bool *pbTruncated) {
  char szName[RFL_BASE_NAME_LEN + 1];
  snprintf(szName, sizeof(szName), "%08x.log", static_cast<unsigned>(uiFileNum));
  bool bTruncated = false;
  if (*puiNameBufSize > RFL_BASE_NAME_LEN) {
    memcpy(pszBaseName, szName, RFL_BASE_NAME_LEN + 1);
    *puiNameBufSize = RFL_BASE_NAME_LEN;
  } else {
    bTruncated = true;
    // With a size of 0 nothing is written, not even a terminator, so only the truncation flag
    // tells the caller.
    if (*puiNameBufSize) {
      // A size of 5 keeps "0000" plus the terminator and reports 4.
      const TKUINT uiFit = *puiNameBufSize - 1;
      memcpy(pszBaseName, szName, uiFit);
      pszBaseName[uiFit] = 0;
      *puiNameBufSize = uiFit;
    }
  }
  if (pbTruncated) {
    *pbTruncated = bTruncated;
  }
}

// Reverses rflGetBaseFileName, but also accepts a leading path and upper-case letters. The output
// is written only on success.
bool rflGetFileNum(const char *pszRflFileName, TKUINT *puiFileNum) {
  const char *pszName = strrchr(pszRflFileName, '/');
  pszName = pszName ? pszName + 1 : pszRflFileName;
  TKUINT uiNum = 0;
  TKUINT uiDigits = 0;
  for (; *pszName && *pszName != '.'; pszName++, uiDigits++) {
    const int c = static_cast<unsigned char>(*pszName);
    // Refusing a ninth digit keeps the number within 32 bits.
    if (uiDigits >= 8 || !isxdigit(c)) {
      return false;
    }
    uiNum = (uiNum << 4) + static_cast<TKUINT>(isdigit(c) ? c - '0' : (tolower(c) - 'a' + 10));
  }
  // pszName now stands on the dot or at the end, so a missing extension and a longer one such as
  // ".log.bak" both fail.
  if (uiDigits != 8 || strcasecmp(pszName, ".log") != 0) {
    return false;
  }
  *puiFileNum = uiNum;
  return true;
}

// ---------------------------------------------------------------------------
// Header images
// ---------------------------------------------------------------------------

void rflBuildHeader(TKBYTE *pucHdr, TKUINT uiFileNum, TKUINT uiEof, const TKBYTE *pucDbSerialNum,
                    const TKBYTE *pucSerialNum, const TKBYTE *pucNextSerialNum,
                    bool bKeepSignature) {
  // Clearing the whole header first gives bytes that no field covers a fixed value.
  memset(pucHdr, 0, RFL_HDR_SIZE);
  memcpy(pucHdr + RFL_NAME_POS, RFL_NAME, 4);
  memcpy(pucHdr + RFL_VERSION_POS, RFL_VERSION, 4);
  putLE32(pucHdr + RFL_FILE_NUMBER_POS, static_cast<TKUINT32>(uiFileNum));
  putLE32(pucHdr + RFL_EOF_POS, static_cast<TKUINT32>(uiEof));
  memcpy(pucHdr + RFL_DB_SERIAL_NUM_POS, pucDbSerialNum, AMB_SERIAL_NUM_SIZE);
  memcpy(pucHdr + RFL_SERIAL_NUM_POS, pucSerialNum, AMB_SERIAL_NUM_SIZE);
  memcpy(pucHdr + RFL_NEXT_FILE_SERIAL_NUM_POS, pucNextSerialNum, AMB_SERIAL_NUM_SIZE);
  memcpy(pucHdr + RFL_KEEP_SIGNATURE_POS,
         bKeepSignature ? RFL_KEEP_SIGNATURE : RFL_NOKEEP_SIGNATURE, 16);
}

// Name and version come first, so the later fields are compared only in an image of this format. A
// null expected serial number skips that one check.
RCODE rflVerifyHeaderImage(const TKBYTE *pucHdr, TKUINT uiFileNum, const TKBYTE *pucDbSerialNum,
                           const TKBYTE *pucExpectedSerialNum) {
  if (memcmp(pucHdr + RFL_NAME_POS, RFL_NAME, 4) != 0 ||
      memcmp(pucHdr + RFL_VERSION_POS, RFL_VERSION, 4) != 0) {
    return DB_ERR_NOT_RFL_FILE;
  }
  if (memcmp(pucHdr + RFL_DB_SERIAL_NUM_POS, pucDbSerialNum, AMB_SERIAL_NUM_SIZE) != 0) {
    return DB_ERR_RFL_DB_SERIAL_MISMATCH;
  }
  if (pucExpectedSerialNum &&
      memcmp(pucHdr + RFL_SERIAL_NUM_POS, pucExpectedSerialNum, AMB_SERIAL_NUM_SIZE) != 0) {
    return DB_ERR_RFL_SERIAL_MISMATCH;
  }
  if (getLE32(pucHdr + RFL_FILE_NUMBER_POS) != static_cast<TKUINT32>(uiFileNum)) {
    return DB_ERR_RFL_FILE_NUMBER_MISMATCH;
  }
  return TK_OK;
}
