// Block addresses, file naming and the super file client.
#include "ambrox/storage/fileset.h"

#include <string.h>
#include <strings.h>

// Turns block addresses into file numbers and offsets, and file numbers into paths. setup must
// succeed before paths can be asked for: it stores the control path and a data base path, and
// getFilePath then picks one of them and has ambFileExtension append the file's ending. Data files
// get no letter or r, s, t, while log files get v, w, x, z, so the two groups never share a name
// even when both bases are equal.
TKUINT ambFileExtension(TKUINT uiFileNumber, char *pszExt) {
  const TKUINT uiLow = uiFileNumber & 0x1FF;
  TKUINT uiLen = 0;
  pszExt[uiLen++] = '.';
  pszExt[uiLen++] = f_getBase24DigitChar(static_cast<TKBYTE>(uiLow / 24));
  pszExt[uiLen++] = f_getBase24DigitChar(static_cast<TKBYTE>(uiLow % 24));
  static const char kRangeLetters[8] = {0, 'r', 's', 't', 'v', 'w', 'x', 'z'};
  const char cLetter = kRangeLetters[(uiFileNumber >> 9) & 7];
  if (cLetter) {
    pszExt[uiLen++] = cLetter;
  }
  pszExt[uiLen] = 0;
  return uiLen;
}

void ambGetDbBasePath(char *pszBase, const char *pszDbPath, TKUINT *puiBaseLen) {
  TKUINT uiLen = static_cast<TKUINT>(strlen(pszDbPath));
  // A path that is just ".db" has length 3 and stays whole, so the base never becomes empty here.
  if (uiLen > 3 && strcasecmp(pszDbPath + uiLen - 3, ".db") == 0) {
    uiLen -= 3;
  } else if (uiLen && pszDbPath[uiLen - 1] == '.') {
    uiLen--;
  }
  memmove(pszBase, pszDbPath, uiLen);
  pszBase[uiLen] = 0;
  if (puiBaseLen) {
    *puiBaseLen = uiLen;
  }
}

F_SuperFileClient::F_SuperFileClient()
    : m_pszCFileName(nullptr), m_pszDataFileBaseName(nullptr), m_uiExtOffset(0),
      m_uiDataExtOffset(0), m_uiMaxFileSize(0) {}

F_SuperFileClient::~F_SuperFileClient() {
  if (m_pszCFileName) {
    // The data base name lies in the same allocation, so this one call frees both.
    f_free(&m_pszCFileName);
  }
}

RCODE F_SuperFileClient::setup(const char *pszCFileName, const char *pszDataDir,
                               TKUINT uiMaxFileSize) {
  RCODE rc = 0;
  char szDir[AMB_PATH_BUF_SIZE];
  char szName[AMB_PATH_BUF_SIZE];
  char szDataPath[AMB_PATH_BUF_SIZE];
  const char *pszDataSource = pszCFileName;
  TKUINT uiCLen;
  TKUINT uiCBaseLen;
  TKUINT uiDataBaseLen;
  char *pszBuf = nullptr;

  if (!pszCFileName || !*pszCFileName) {
    return TK_ERR_INVALID_PATH;
  }
  uiCLen = static_cast<TKUINT>(strlen(pszCFileName));
  // A control path that cannot take an extension would overrun the path
  // buffers that every caller of getFilePath passes.
  if (uiCLen + AMB_FILE_EXT_LEN + 1 > AMB_PATH_BUF_SIZE) {
    return TK_ERR_PATH_TOO_LONG;
  }
  if (pszDataDir && *pszDataDir) {
    if (strlen(pszDataDir) >= AMB_PATH_BUF_SIZE) {
      return TK_ERR_PATH_TOO_LONG;
    }
    if (RC_BAD(rc = f_pathReduce(pszCFileName, szDir, szName))) {
      return rc;
    }
    strcpy(szDataPath, pszDataDir);
    if (RC_BAD(rc = f_pathAppend(szDataPath, szName))) {
      return rc;
    }
    pszDataSource = szDataPath;
  }

  const TKUINT uiSourceLen = static_cast<TKUINT>(strlen(pszDataSource));
  // One buffer takes both strings; the base is never longer than its source, so the second part is
  // large enough.
  if (RC_BAD(rc = f_alloc(uiCLen + 1 + uiSourceLen + 1, &pszBuf))) {
    return rc;
  }
  memcpy(pszBuf, pszCFileName, uiCLen + 1);
  char *pszData = pszBuf + uiCLen + 1;
  // The number of characters dropped here is also taken off the control path: with lengths 12 and
  // 20 and a data base of 17, the control base is 12 - 3 = 9.
  ambGetDbBasePath(pszData, pszDataSource, &uiDataBaseLen);
  // Both bases drop the same ending.
  uiCBaseLen = uiCLen - (uiSourceLen - uiDataBaseLen);
  if (uiDataBaseLen + AMB_FILE_EXT_LEN + 1 > AMB_PATH_BUF_SIZE) {
    f_free(&pszBuf);
    return TK_ERR_PATH_TOO_LONG;
  }

  // Nothing can fail from here on, so a failed setup leaves the earlier paths in place.
  if (m_pszCFileName) {
    f_free(&m_pszCFileName);
  }
  m_pszCFileName = pszBuf;
  m_pszDataFileBaseName = pszData;
  m_uiExtOffset = uiCBaseLen;
  m_uiDataExtOffset = uiDataBaseLen;
  m_uiMaxFileSize = uiMaxFileSize;
  return 0;
}

TKUINT F_SuperFileClient::getFileNumber(TKUINT32 ui32BlockAddr) {
  return ambFileNumber(ui32BlockAddr);
}

TKUINT F_SuperFileClient::getFileOffset(TKUINT32 ui32BlockAddr) {
  return ambFileOffset(ui32BlockAddr);
}

// The parts are added, not masked: file 5 at offset 0x403000 gives 0x403005, so the offset must be
// a multiple of 4096 and the file number at most 4095.
TKUINT32 F_SuperFileClient::getBlockAddress(TKUINT uiFileNumber, TKUINT uiFileOffset) {
  return ambBlockAddress(uiFileNumber, uiFileOffset);
}

RCODE F_SuperFileClient::getFilePath(TKUINT uiFileNumber, char *pszPath) {
  if (!m_pszCFileName) {
    *pszPath = 0;
    return TK_ERR_INVALID_PATH;
  }
  // The control file keeps its full name, including the ending that the bases drop.
  if (uiFileNumber == 0) {
    strcpy(pszPath, m_pszCFileName);
    return 0;
  }
  const char *pszBase;
  TKUINT uiBaseLen;
  if (uiFileNumber <= AMB_MAX_DATA_FILE_NUM) {
    pszBase = m_pszDataFileBaseName;
    uiBaseLen = m_uiDataExtOffset;
  } else {
    pszBase = m_pszCFileName;
    uiBaseLen = m_uiExtOffset;
  }
  // No NUL is copied here; ambFileExtension ends the string.
  memcpy(pszPath, pszBase, uiBaseLen);
  ambFileExtension(uiFileNumber, pszPath + uiBaseLen);
  return 0;
}

TKUINT F_SuperFileClient::getMaxFileSize(void) {
  return m_uiMaxFileSize;
}
