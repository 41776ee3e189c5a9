// Ini files: reading name=value lines, typed lookups and changes, and
// writing the file back by replacing it whole.
#include <errno.h>
#include <string.h>

#include "umbo/base/log.h"
#include "umbo/base/pool.h"
#include "umbo/base/services.h"
#include "umbo/files/file_imp.h"
#include "umbo/files/file_seam.h"
#include "umbo/runtime/ini.h"

namespace {

// Keeps an ini file in memory as a doubly linked list with one node per accepted line, so that
// comments and order survive a save. read takes the file line by line through readLine and
// parseLine, which appends nodes whose texts are copied into the object's pool. The getParam and
// testParam lookups search the list with findParam, and the setParam forms all end in setValue,
// which swaps a value or appends a node and sets the modified flag. write does nothing without
// that flag; otherwise writeLines puts the list into a temporary file that is renamed over the old
// one.
struct INI_LINE {
  char *pszParamName;  // null on a comment line
  char *pszParamValue; // null without a value
  char *pszComment;    // null without a comment
  INI_LINE *pPrev;
  INI_LINE *pNext;
};

constexpr TKUINT INI_POOL_BLOCK_SIZE = 512;
// Only the starting size: readLine doubles the buffer for longer lines, and read keeps the larger
// buffer for the lines that follow.
constexpr TKUINT INI_READ_BUF_SIZE = 100;

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}
bool isLineEnd(char c) {
  return c == '\r' || c == '\n';
}

// Nodes and their texts come from m_pool and are not freed one by one, while the path is a
// separate heap block. The file handle is open only while read runs.
class F_IniFile : public IF_IniFile {
public:
  F_IniFile()
      : m_pool(INI_POOL_BLOCK_SIZE), m_pFileHdl(nullptr), m_pszFileName(nullptr),
        m_pFirstLine(nullptr), m_pLastLine(nullptr), m_bModified(false), m_ui64CurrPos(0) {}
  ~F_IniFile() override {
    closeFile();
    f_free(&m_pszFileName);
  }

  RCODE read(const char *pszPath) override;
  RCODE write() override;
  bool getParam(const char *pszParamName, TKUINT *puiParamVal) override;
  bool getParam(const char *pszParamName, bool *pbParamVal) override;
  bool getParam(const char *pszParamName, char **ppszParamVal) override;
  RCODE setParam(const char *pszParamName, TKUINT uiParamVal) override;
  RCODE setParam(const char *pszParamName, bool bParamVal) override;
  RCODE setParam(const char *pszParamName, const char *pszParamVal) override;
  bool testParam(const char *pszParamName) override;

private:
  void closeFile();
  RCODE readLine(char **ppszBuf, TKUINT *puiBufSize, TKUINT *puiLineLen, bool *pbEOF);
  RCODE parseLine(const char *pszLine, TKUINT uiLineLen);
  RCODE poolText(const char *pszText, TKUINT uiLen, char **ppszCopy);
  RCODE appendLine(INI_LINE **ppLine);
  INI_LINE *findParam(const char *pszParamName);
  RCODE setValue(const char *pszParamName, const char *pszValue);
  RCODE writeLines(IF_FileHdl *pFileHdl);

  F_Pool m_pool;
  IF_FileHdl *m_pFileHdl;
  char *m_pszFileName;
  INI_LINE *m_pFirstLine;
  INI_LINE *m_pLastLine;
  // Set by setValue alone and cleared only by a completed write; reading a file leaves it as it
  // is.
  bool m_bModified;
  // File offset of the next line to read, moved on by readLine.
  TKUINT64 m_ui64CurrPos;
};

// Does nothing when no file is open, so read can call it both before opening and on its way out.
void F_IniFile::closeFile() {
  if (m_pFileHdl) {
    m_pFileHdl->closeFile();
    m_pFileHdl->Release();
    m_pFileHdl = nullptr;
  }
}

// Copies uiLen characters and adds the ending 0, since names and values are slices of a line that
// has none. The copy is needed because the read buffer is overwritten by the next line.
RCODE F_IniFile::poolText(const char *pszText, TKUINT uiLen, char **ppszCopy) {
  char *pszCopy = nullptr;
  if (RC_BAD(m_pool.poolAlloc(uiLen + 1, &pszCopy))) {
    return TK_ERR_MEM;
  }
  memcpy(pszCopy, pszText, uiLen);
  pszCopy[uiLen] = 0;
  *ppszCopy = pszCopy;
  return TK_OK;
}

RCODE F_IniFile::appendLine(INI_LINE **ppLine) {
  INI_LINE *pLine = nullptr;
  // The zeroed node has null texts and a null pNext, so the caller sets only the parts that its
  // line has.
  if (RC_BAD(m_pool.poolCalloc(sizeof(INI_LINE), &pLine))) {
    return TK_ERR_MEM;
  }
  pLine->pPrev = m_pLastLine;
  if (m_pLastLine) {
    m_pLastLine->pNext = pLine;
  } else {
    m_pFirstLine = pLine;
  }
  m_pLastLine = pLine;
  *ppLine = pLine;
  return TK_OK;
}

// Reads the next line from the current position into the buffer, which
// grows (doubling) until a line end or the end of the file is in it. The
// position moves past the line and its line end (one character, or two
// when a CR or LF follows the first).
RCODE F_IniFile::readLine(char **ppszBuf, TKUINT *puiBufSize, TKUINT *puiLineLen, bool *pbEOF) {
  // Each call reads afresh from m_ui64CurrPos, so whatever the buffer holds behind the line end is
  // dropped and read again by the next call.
  TKUINT uiFilled = 0;
  TKUINT uiEnd = 0;
  bool bFoundEnd = false;

  *pbEOF = false;
  for (;;) {
    TKUINT uiRead = 0;
    RCODE rc = m_pFileHdl->read(m_ui64CurrPos + uiFilled, *puiBufSize - uiFilled,
                                *ppszBuf + uiFilled, &uiRead);
    if (rc == TK_ERR_FILE_EOF) {
      *pbEOF = true;
    } else if (RC_BAD(rc)) {
      return rc;
    }
    // Only the newly read part is searched; the earlier part is known to hold no line end.
    for (TKUINT uiLoop = uiFilled; uiLoop < uiFilled + uiRead; uiLoop++) {
      if (isLineEnd((*ppszBuf)[uiLoop])) {
        uiEnd = uiLoop;
        bFoundEnd = true;
        break;
      }
    }
    uiFilled += uiRead;
    if (bFoundEnd || *pbEOF || !uiRead) {
      break;
    }
    // No line end yet: make room for the rest of the line.
    TKUINT uiNewSize = *puiBufSize * 2;
    if (RC_BAD(f_realloc(uiNewSize, ppszBuf))) {
      return TK_ERR_MEM;
    }
    *puiBufSize = uiNewSize;
  }

  if (bFoundEnd) {
    TKUINT uiSkip = 1;
    // A CR LF pair cut by the end of the buffer skips only the CR; the LF then gives an empty
    // line, which read drops. Two line feeds in a row are also skipped together, which loses
    // nothing but an empty line.
    if (uiEnd + 1 < uiFilled && isLineEnd((*ppszBuf)[uiEnd + 1])) {
      uiSkip = 2;
    }
    *puiLineLen = uiEnd;
    // With "ab", CR, LF at offset 0, uiEnd is 2 and uiSkip is 2, so the next line starts at 4. End
    // of file is taken back here because more lines may follow in the part already read; the next
    // call finds the real end.
    m_ui64CurrPos += uiEnd + uiSkip;
    *pbEOF = false;
  } else {
    *puiLineLen = uiFilled;
    m_ui64CurrPos += uiFilled;
    *pbEOF = true;
  }
  return TK_OK;
}

// Parses one line (without its line end). TK_ERR_SYNTAX for a line that
// does not follow the syntax; nothing is kept for it.
RCODE F_IniFile::parseLine(const char *pszLine, TKUINT uiLineLen) {
  RCODE rc;
  TKUINT uiPos = 0;
  TKUINT uiNameStart = 0, uiNameLen = 0;
  TKUINT uiValueStart = 0, uiValueLen = 0;
  TKUINT uiCommentStart = 0;
  bool bHasValue = false;
  bool bHasComment = false;
  bool bCommentLine = false;
  INI_LINE *pLine = nullptr;

  while (uiPos < uiLineLen && isBlank(pszLine[uiPos])) {
    uiPos++;
  }
  if (uiPos == uiLineLen) {
    return TK_OK;
  }
  if (pszLine[uiPos] == '#') {
    bCommentLine = true;
    bHasComment = true;
    uiCommentStart = uiPos + 1;
  } else {
    uiNameStart = uiPos;
    while (uiPos < uiLineLen && !isBlank(pszLine[uiPos]) && pszLine[uiPos] != '=' &&
           pszLine[uiPos] != '#') {
      uiPos++;
    }
    uiNameLen = uiPos - uiNameStart;
    // Reached when the line starts with '=', as in "=5".
    if (!uiNameLen) {
      return TK_ERR_SYNTAX;
    }
    while (uiPos < uiLineLen && isBlank(pszLine[uiPos])) {
      uiPos++;
    }
    if (uiPos < uiLineLen && pszLine[uiPos] == '=') {
      uiPos++;
      while (uiPos < uiLineLen && isBlank(pszLine[uiPos])) {
        uiPos++;
      }
      uiValueStart = uiPos;
      while (uiPos < uiLineLen && !isBlank(pszLine[uiPos]) && pszLine[uiPos] != '#') {
        uiPos++;
      }
      uiValueLen = uiPos - uiValueStart;
      // "name=" is accepted but stored like a bare "name", with a null value, and is written back
      // without the '='.
      bHasValue = uiValueLen > 0;
      while (uiPos < uiLineLen && isBlank(pszLine[uiPos])) {
        uiPos++;
      }
    }
    if (uiPos < uiLineLen) {
      // Text after a blank that is not a comment, as the "c" in "a = b c", rejects the whole line.
      if (pszLine[uiPos] != '#') {
        return TK_ERR_SYNTAX;
      }
      bHasComment = true;
      uiCommentStart = uiPos + 1;
    }
  }

  // Every syntax check lies above this point, so a rejected line never reaches the list.
  if (RC_BAD(rc = appendLine(&pLine))) {
    return rc;
  }
  if (!bCommentLine &&
      RC_BAD(rc = poolText(pszLine + uiNameStart, uiNameLen, &pLine->pszParamName))) {
    return rc;
  }
  if (bHasValue &&
      RC_BAD(rc = poolText(pszLine + uiValueStart, uiValueLen, &pLine->pszParamValue))) {
    return rc;
  }
  if (bHasComment && RC_BAD(rc = poolText(pszLine + uiCommentStart, uiLineLen - uiCommentStart,
                                          &pLine->pszComment))) {
    return rc;
  }
  return TK_OK;
}

RCODE F_IniFile::read(const char *pszPath) {
  RCODE rc;
  char *pszBuf = nullptr;
  TKUINT uiBufSize = INI_READ_BUF_SIZE;
  IF_FileSystem *pFileSystem = f_getFileSysPtr();

  if (!pszPath) {
    return TK_ERR_INVALID_PARM;
  }
  if (!pFileSystem) {
    return TK_ERR_ILLEGAL_OP;
  }
  const TKUINT uiPathLen = strlen(pszPath);
  char *pszCopy = nullptr;
  if (RC_BAD(f_alloc(uiPathLen + 1, &pszCopy))) {
    return TK_ERR_MEM;
  }
  // The path is replaced before the file is opened, so it is kept even when opening fails; after a
  // missing file, setParam and write can then create it.
  memcpy(pszCopy, pszPath, uiPathLen + 1);
  f_free(&m_pszFileName);
  m_pszFileName = pszCopy;

  closeFile();
  if (RC_BAD(rc = pFileSystem->openFile(pszPath, TK_OPEN_READ_ONLY, &m_pFileHdl))) {
    return rc;
  }
  if (RC_BAD(rc = f_alloc(uiBufSize, &pszBuf))) {
    goto Exit;
  }
  // Starts at the head of the file again, since the object may have read another file before.
  m_ui64CurrPos = 0;
  for (;;) {
    TKUINT uiLineLen = 0;
    bool bEOF = false;
    if (RC_BAD(rc = readLine(&pszBuf, &uiBufSize, &uiLineLen, &bEOF))) {
      goto Exit;
    }
    if (uiLineLen) {
      rc = parseLine(pszBuf, uiLineLen);
      if (rc == TK_ERR_SYNTAX) {
        // Cleared so that a bad last line does not become the result of the whole read.
        rc = TK_OK;
      } else if (RC_BAD(rc)) {
        goto Exit;
      }
    }
    if (bEOF) {
      break;
    }
  }

Exit:
  f_free(&pszBuf);
  closeFile();
  return rc;
}

INI_LINE *F_IniFile::findParam(const char *pszParamName) {
  if (!pszParamName) {
    return nullptr;
  }
  for (INI_LINE *pLine = m_pFirstLine; pLine; pLine = pLine->pNext) {
    // Comment lines have a null name and are passed over. Of several lines with one name the first
    // is found, so setValue changes that one and the others are written back unchanged.
    if (pLine->pszParamName && strcmp(pLine->pszParamName, pszParamName) == 0) {
      return pLine;
    }
  }
  return nullptr;
}

bool F_IniFile::getParam(const char *pszParamName, TKUINT *puiParamVal) {
  INI_LINE *pLine = findParam(pszParamName);
  if (!pLine || !pLine->pszParamValue) {
    return false;
  }
  const char *psz = pLine->pszParamValue;
  TKUINT uiValue = 0;
  // "0x1F" gives 1, then 1 * 16 + 15 = 31. A value without a leading digit, such as "abc", gives 0
  // and still returns true.
  if (psz[0] == '0' && (psz[1] == 'x' || psz[1] == 'X')) {
    for (psz += 2;; psz++) {
      TKUINT uiDigit;
      if (*psz >= '0' && *psz <= '9') {
        uiDigit = *psz - '0';
      } else if (*psz >= 'a' && *psz <= 'f') {
        uiDigit = *psz - 'a' + 10;
      } else if (*psz >= 'A' && *psz <= 'F') {
        uiDigit = *psz - 'A' + 10;
      } else {
        break;
      }
      uiValue = (uiValue << 4) | uiDigit;
    }
  } else {
    for (; *psz >= '0' && *psz <= '9'; psz++) {
      uiValue = uiValue * 10 + (TKUINT)(*psz - '0');
    }
  }
  *puiParamVal = uiValue;
  return true;
}

bool F_IniFile::getParam(const char *pszParamName, bool *pbParamVal) {
  INI_LINE *pLine = findParam(pszParamName);
  if (!pLine || !pLine->pszParamValue) {
    return false;
  }
  // A value set in this object keeps the trailing blank of "TRUE ", which a
  // file read back would have dropped.
  const char *psz = pLine->pszParamValue;
  TKUINT uiLen = strlen(psz);
  while (uiLen && psz[uiLen - 1] == ' ') {
    uiLen--;
  }
  const char *apszTrue[] = {"true", "enabled", "on", "1"};
  *pbParamVal = false;
  for (const char *pszTrue : apszTrue) {
    // The lengths must agree, or "10" would match "1" on its first character.
    if (strlen(pszTrue) == uiLen && f_strnicmp(psz, pszTrue, (TKINT)uiLen) == 0) {
      *pbParamVal = true;
    }
  }
  return true;
}

bool F_IniFile::getParam(const char *pszParamName, char **ppszParamVal) {
  // Hands out the stored pointer, not a copy. A later setParam points the line at a new text and
  // does not write over this one.
  INI_LINE *pLine = findParam(pszParamName);
  *ppszParamVal = pLine ? pLine->pszParamValue : nullptr;
  return *ppszParamVal != nullptr;
}

bool F_IniFile::testParam(const char *pszParamName) {
  return findParam(pszParamName) != nullptr;
}

RCODE F_IniFile::setValue(const char *pszParamName, const char *pszValue) {
  RCODE rc;
  char *pszNewValue = nullptr;

  if (!pszParamName || !*pszParamName || !pszValue) {
    return TK_ERR_INVALID_PARM;
  }
  INI_LINE *pLine = findParam(pszParamName);
  // All that can fail is done before the line changes: the value and, for a new line, its name are
  // copied before appendLine. A failure therefore leaves the old value in place and no half-filled
  // line in the list.
  if (RC_BAD(rc = poolText(pszValue, strlen(pszValue), &pszNewValue))) {
    return rc;
  }
  if (!pLine) {
    char *pszName = nullptr;
    if (RC_BAD(rc = poolText(pszParamName, strlen(pszParamName), &pszName)) ||
        RC_BAD(rc = appendLine(&pLine))) {
      return rc;
    }
    pLine->pszParamName = pszName;
  }
  pLine->pszParamValue = pszNewValue;
  m_bModified = true;
  return TK_OK;
}

RCODE F_IniFile::setParam(const char *pszParamName, TKUINT uiParamVal) {
  char szValue[64];
  // Width and precision of 50 pad with zeros: 80 becomes 48 zeros and "80". The second character
  // is then a zero and never an 'x', so getParam reads the text back as decimal.
  f_snprintf(szValue, sizeof(szValue), "%*.*lu", (TKUINT32)50, (TKUINT32)50, (TKUINT64)uiParamVal);
  return setValue(pszParamName, szValue);
}

RCODE F_IniFile::setParam(const char *pszParamName, bool bParamVal) {
  return setValue(pszParamName, bParamVal ? "TRUE " : "FALSE");
}

RCODE F_IniFile::setParam(const char *pszParamName, const char *pszParamVal) {
  return setValue(pszParamName, pszParamVal);
}

RCODE F_IniFile::writeLines(IF_FileHdl *pFileHdl) {
  RCODE rc = TK_OK;
  TKUINT64 ui64Offset = 0;
  char *pszLineBuf = nullptr;
  TKUINT uiLineBufSize = 0;

  for (INI_LINE *pLine = m_pFirstLine; pLine; pLine = pLine->pNext) {
    const TKUINT uiNameLen = pLine->pszParamName ? strlen(pLine->pszParamName) : 0;
    const TKUINT uiValueLen =
        pLine->pszParamName && pLine->pszParamValue ? strlen(pLine->pszParamValue) : 0;
    const TKUINT uiCommentLen = pLine->pszComment ? strlen(pLine->pszComment) : 0;
    // Room for '=', for " #" and for the line feed. "port=80 # web" needs 4 + 1 + 2 + 2 + 4 + 1 =
    // 14 bytes, exactly what is written; no ending 0 is stored because the length is passed along.
    const TKUINT uiNeeded = uiNameLen + 1 + uiValueLen + 2 + uiCommentLen + 1;

    // One buffer serves all lines and grows only when a longer one comes.
    if (uiNeeded > uiLineBufSize) {
      if (RC_BAD(rc = f_realloc(uiNeeded, &pszLineBuf))) {
        break;
      }
      uiLineBufSize = uiNeeded;
    }
    TKUINT uiLen = 0;
    if (pLine->pszParamName) {
      memcpy(pszLineBuf, pLine->pszParamName, uiNameLen);
      uiLen = uiNameLen;
      if (pLine->pszParamValue) {
        pszLineBuf[uiLen++] = '=';
        memcpy(pszLineBuf + uiLen, pLine->pszParamValue, uiValueLen);
        uiLen += uiValueLen;
      }
      if (pLine->pszComment) {
        pszLineBuf[uiLen++] = ' ';
      }
    }
    if (pLine->pszComment) {
      pszLineBuf[uiLen++] = '#';
      memcpy(pszLineBuf + uiLen, pLine->pszComment, uiCommentLen);
      uiLen += uiCommentLen;
    }
    pszLineBuf[uiLen++] = '\n';

    TKUINT uiWritten = 0;
    rc = pFileHdl->write(ui64Offset, uiLen, pszLineBuf, &uiWritten);
    ui64Offset += uiWritten;
    if (RC_BAD(rc)) {
      break;
    }
  }
  f_free(&pszLineBuf);
  return rc;
}

RCODE F_IniFile::write() {
  RCODE rc;
  char szDir[TK_PATH_BUF_SIZE];
  char szTempPath[TK_PATH_BUF_SIZE];
  IF_FileHdl *pTempHdl = nullptr;
  IF_FileSystem *pFileSystem = f_getFileSysPtr();
  struct stat64 st;

  // Tested before the path, so an unchanged object returns TK_OK even when nothing was read.
  if (!m_bModified) {
    return TK_OK;
  }
  if (!m_pszFileName) {
    return TK_ERR_ILLEGAL_OP;
  }
  if (!pFileSystem) {
    return TK_ERR_ILLEGAL_OP;
  }
  // Checked before the path is split into the fixed-size buffers.
  if (f_pathTooLong(m_pszFileName)) {
    return TK_ERR_PATH_TOO_LONG;
  }
  if (RC_BAD(rc = f_pathReduce(m_pszFileName, szDir, nullptr))) {
    return rc;
  }

  // The new text goes to a file of its own beside the old one, which it
  // replaces only once it is complete and on disk: a crash or a failed
  // write never leaves a cut-off settings file behind.
  strcpy(szTempPath, szDir);
  // szTempPath goes in as the directory and afterwards names the new file. Using the old file's
  // directory keeps both on one file system, which rename requires.
  if (RC_BAD(rc =
                 pFileSystem->createUniqueFile(szTempPath, "tmp", TK_OPEN_READ_WRITE, &pTempHdl))) {
    return rc;
  }
  if (RC_OK(rc = writeLines(pTempHdl))) {
    // Flushed before the rename, so that the old file is not given up for text that has not
    // reached the disk.
    rc = pTempHdl->flush();
  }
  pTempHdl->closeFile();
  pTempHdl->Release();
  if (RC_OK(rc)) {
    // Keep the old file's permissions; a new file would otherwise be
    // private to its owner.
    if (gv_fileSysCalls.stat(m_pszFileName, &st) == 0) {
      gv_fileSysCalls.chmod(szTempPath, st.st_mode & 07777);
    }
    // A plain rename: replacing the old file is the point.
    if (gv_fileSysCalls.rename(szTempPath, m_pszFileName) != 0) {
      rc = f_mapPlatformError(errno, TK_ERR_RENAME_ERROR);
    }
  }
  if (RC_BAD(rc)) {
    // Removes the temporary file after a failed write, flush or rename. The modified flag stays
    // set, so a later write tries again.
    pFileSystem->deleteFile(szTempPath);
    return rc;
  }
  m_bModified = false;
  return TK_OK;
}

} // namespace

// The caller's pointer is set only on success and holds the one reference to the new object.
RCODE AmbAllocIniFile(IF_IniFile **ppIniFile) {
  F_IniFile *pIniFile = f_new F_IniFile;
  if (!pIniFile) {
    return TK_ERR_MEM;
  }
  *ppIniFile = pIniFile;
  return TK_OK;
}
