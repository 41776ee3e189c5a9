// Multi-file streams: one byte sequence over "<base>", "<base>.00000001",
// "<base>.00000002", ... in one directory, and the scan that finds and
// deletes a stream's files.
#include <ctype.h>
#include <string.h>

#include "umbo/base/log.h"
#include "umbo/files/streams_imp.h"

namespace {

// Spreads one byte sequence over numbered files of bounded size and reads them back as one. The
// writer and the reader each hold a buffered stream on the current file along with its number, and
// rollToNextFile replaces that stream with one on the next number. Neither createStream nor
// openStream opens a data file; that is left to the first transfer that needs one. The reader
// takes the first missing number as the end of the sequence, so createStream makes sure that no
// files of an earlier stream are left, using the same scan that serves removal.
const char *streamDirectory(const char *pszDirectory) {
  return pszDirectory && *pszDirectory ? pszDirectory : ".";
}

// Checks the names before anything is touched: the longest path the stream
// can make (directory, '/', base name and ".%08X") must fit a 256-byte path
// buffer.
RCODE checkStreamNames(const char *pszDirectory, const char *pszBaseName) {
  if (!pszBaseName || !*pszBaseName) {
    return TK_ERR_INVALID_PARM;
  }
  const char *pszDir = streamDirectory(pszDirectory);
  if (f_pathTooLong(pszDir) || f_pathTooLong(pszBaseName)) {
    return TK_ERR_PATH_TOO_LONG;
  }
  // The 9 stands for '.' and eight digits. With a directory of 200 characters the base name may
  // have 45: 200 + 1 + 45 + 9 = 255, and the terminator takes the last byte.
  if (strlen(pszDir) + 1 + strlen(pszBaseName) + 9 >= TK_PATH_BUF_SIZE) {
    return TK_ERR_PATH_TOO_LONG;
  }
  return TK_OK;
}

// The path of file number uiFileNum (0: the base name itself).
RCODE buildFilePath(const char *pszDirectory, const char *pszBaseName, TKUINT uiFileNum,
                    char *pszPath) {
  char szName[TK_PATH_BUF_SIZE];

  if (uiFileNum == 0) {
    f_snprintf(szName, sizeof(szName), "%s", pszBaseName);
  } else {
    // File 10 of base name "log" becomes "log.0000000A".
    f_snprintf(szName, sizeof(szName), "%s.%08X", pszBaseName, (TKUINT32)uiFileNum);
  }
  // Fits because both streams pass their names through checkStreamNames before storing them.
  strcpy(pszPath, pszDirectory);
  return f_pathAppend(pszPath, szName);
}

// Whether a directory entry is one of the stream's files: the base name, or
// the base name, '.' and hexadecimal digits only. Case matters here even
// though the scan's pattern matches without regard to case.
bool isStreamFile(const char *pszName, const char *pszBaseName) {
  // For base name "log" this accepts "log" and "log.0000000A", and rejects "log2", "log." and
  // "log.txt". The number of digits is not checked.
  const size_t baseLen = strlen(pszBaseName);
  if (strncmp(pszName, pszBaseName, baseLen) != 0) {
    return false;
  }
  const char *pszRest = pszName + baseLen;
  if (!*pszRest) {
    return true;
  }
  if (*pszRest != '.' || !pszRest[1]) {
    return false;
  }
  for (pszRest++; *pszRest; pszRest++) {
    if (!isxdigit((unsigned char)*pszRest)) {
      return false;
    }
  }
  return true;
}

} // namespace

// Serves two purposes: without bDelete it stops at the first file of the stream with
// TK_ERR_STREAM_EXISTS, with bDelete it removes each one it finds. In both modes, finding none
// gives TK_OK.
RCODE f_scanMultiFileStream(const char *pszDirectory, const char *pszBaseName, bool bDelete) {
  RCODE rc;
  IF_DirHdl *pDir = nullptr;
  char szPattern[TK_PATH_BUF_SIZE];
  char szPath[TK_PATH_BUF_SIZE];

  if (RC_BAD(rc = checkStreamNames(pszDirectory, pszBaseName))) {
    return rc;
  }
  IF_FileSystem *pFileSystem = f_getFileSysPtr();
  if (!pFileSystem) {
    return TK_ERR_ILLEGAL_OP;
  }
  // The pattern is wider than the stream, as "log*" also matches "log2"; isStreamFile makes the
  // real decision before anything is deleted.
  f_snprintf(szPattern, sizeof(szPattern), "%s*", pszBaseName);
  if (RC_BAD(rc = pFileSystem->openDir(streamDirectory(pszDirectory), szPattern, &pDir))) {
    return rc;
  }
  while (RC_OK(rc = pDir->next())) {
    if (!isStreamFile(pDir->currentItemName(), pszBaseName)) {
      continue;
    }
    if (!bDelete) {
      rc = TK_ERR_STREAM_EXISTS;
      break;
    }
    pDir->currentItemPath(szPath);
    // The first failed deletion ends the scan and is returned; files not reached by then stay.
    if (RC_BAD(rc = pFileSystem->deleteFile(szPath))) {
      break;
    }
  }
  // Reaching the end of the directory is the normal outcome. The codes set by the two breaks pass
  // through unchanged.
  if (rc == TK_ERR_NO_MORE_FILES) {
    rc = TK_OK;
  }
  pDir->Release();
  return rc;
}

RCODE AmbRemoveMultiFileStream(const char *pszDirectory, const char *pszBaseName) {
  return f_scanMultiFileStream(pszDirectory, pszBaseName, true);
}

// ---------------------------------------------------------------------------
// F_MultiFileOStream
// ---------------------------------------------------------------------------

F_MultiFileOStream::F_MultiFileOStream()
    : m_pOStream(nullptr), m_bOpen(false), m_uiFileNum(TK_MULTI_FILE_NONE), m_ui64MaxFileSize(0),
      m_ui64FileOffset(0) {
  m_szDirectory[0] = 0;
  m_szBaseName[0] = 0;
}

RCODE F_MultiFileOStream::createStream(const char *pszDirectory, const char *pszBaseName,
                                       TKUINT uiMaxFileSize, bool bOverwrite) {
  RCODE rc;

  if (m_bOpen) {
    return TK_ERR_ILLEGAL_OP;
  }
  if (RC_BAD(rc = checkStreamNames(pszDirectory, pszBaseName))) {
    return rc;
  }
  // Old files have to go completely and not just be overwritten. If five were there and the new
  // stream filled two, a reader would run on into the old "<base>.00000002".
  if (RC_BAD(rc = f_scanMultiFileStream(pszDirectory, pszBaseName, false))) {
    if (rc != TK_ERR_STREAM_EXISTS || !bOverwrite) {
      return rc;
    }
    if (RC_BAD(rc = f_scanMultiFileStream(pszDirectory, pszBaseName, true))) {
      return rc;
    }
  }
  strcpy(m_szDirectory, streamDirectory(pszDirectory));
  strcpy(m_szBaseName, pszBaseName);
  // 0 selects the largest size; other values are brought into the range from
  // TK_MULTI_FILE_MIN_SIZE to TK_MULTI_FILE_MAX_SIZE without an error.
  if (!uiMaxFileSize) {
    m_ui64MaxFileSize = TK_MULTI_FILE_MAX_SIZE;
  } else if (uiMaxFileSize < TK_MULTI_FILE_MIN_SIZE) {
    m_ui64MaxFileSize = TK_MULTI_FILE_MIN_SIZE;
  } else if (uiMaxFileSize > TK_MULTI_FILE_MAX_SIZE) {
    m_ui64MaxFileSize = TK_MULTI_FILE_MAX_SIZE;
  } else {
    m_ui64MaxFileSize = uiMaxFileSize;
  }
  // No file is current yet, so the first roll picks number 0, the plain base name.
  m_uiFileNum = TK_MULTI_FILE_NONE;
  m_ui64FileOffset = 0;
  m_bOpen = true;
  return TK_OK;
}

RCODE F_MultiFileOStream::rollToNextFile() {
  RCODE rc;
  char szPath[TK_PATH_BUF_SIZE];
  IF_OStream *pFileStream = nullptr;

  if (m_pOStream) {
    // The finished file is closed before the next is opened, and a failed close stops the roll.
    // The stream is released either way, so m_pOStream never points to a closed one.
    rc = m_pOStream->closeStream();
    m_pOStream->Release();
    m_pOStream = nullptr;
    if (RC_BAD(rc)) {
      return rc;
    }
  }
  TKUINT uiNextNum;
  if (m_uiFileNum == TK_MULTI_FILE_NONE) {
    uiNextNum = 0;
  } else if (m_uiFileNum == TK_MULTI_FILE_LAST) {
    return TK_ERR_TOO_MANY_PIECES;
  } else {
    uiNextNum = m_uiFileNum + 1;
  }
  if (RC_BAD(rc = buildFilePath(m_szDirectory, m_szBaseName, uiNextNum, szPath))) {
    return rc;
  }
  if (RC_BAD(rc = AmbOpenFileOStream(szPath, true, &pFileStream))) {
    return rc;
  }
  rc = AmbOpenBufferedOStream(pFileStream, TK_MULTI_FILE_STREAM_BUF_SIZE, &m_pOStream);
  // The buffered stream holds its own reference; with it gone, closing the
  // buffered stream closes the file.
  pFileStream->Release();
  if (RC_BAD(rc)) {
    return rc;
  }
  // The number moves on only once the new stream is ready. After a failed open, the next write
  // finds no stream and tries the same number again.
  m_uiFileNum = uiNextNum;
  m_ui64FileOffset = 0;
  return TK_OK;
}

RCODE F_MultiFileOStream::write(const void *pvBuffer, TKUINT uiBytesToWrite,
                                TKUINT *puiBytesWritten) {
  RCODE rc = TK_OK;
  TKUINT uiAccepted = 0;
  const TKBYTE *pucSrc = static_cast<const TKBYTE *>(pvBuffer);

  if (!m_bOpen) {
    rc = TK_ERR_ILLEGAL_OP;
    goto Exit;
  }
  // Runs even for a write of 0 bytes, which therefore creates the base file. A stream closed
  // without any write leaves no file at all.
  if (!m_pOStream && RC_BAD(rc = rollToNextFile())) {
    goto Exit;
  }
  while (uiBytesToWrite) {
    const TKUINT64 ui64Room = m_ui64MaxFileSize - m_ui64FileOffset;
    // The roll waits until there are more bytes to store, so a stream that ends exactly at the
    // limit has no empty file behind it. With a limit of 100 and 90 bytes used, a write of 30
    // stores 10, rolls, and stores 20.
    if (!ui64Room) {
      if (RC_BAD(rc = rollToNextFile())) {
        goto Exit;
      }
      continue;
    }
    const TKUINT uiCount = ui64Room < uiBytesToWrite ? (TKUINT)ui64Room : uiBytesToWrite;
    TKUINT uiWritten = 0;
    rc = m_pOStream->write(pucSrc + uiAccepted, uiCount, &uiWritten);
    // Counted before rc is tested, so that bytes accepted by a failing write still show in the
    // offset and in the caller's count.
    m_ui64FileOffset += uiWritten;
    uiAccepted += uiWritten;
    uiBytesToWrite -= uiWritten;
    if (RC_BAD(rc)) {
      goto Exit;
    }
  }

Exit:
  if (puiBytesWritten) {
    *puiBytesWritten = uiAccepted;
  }
  return rc;
}

RCODE F_MultiFileOStream::closeStream() {
  RCODE rc = TK_OK;

  if (m_pOStream) {
    rc = m_pOStream->closeStream();
    m_pOStream->Release();
    m_pOStream = nullptr;
  }
  // The state is reset even when the close failed, so the object can take a new createStream; the
  // failure is still returned.
  m_bOpen = false;
  m_uiFileNum = TK_MULTI_FILE_NONE;
  m_ui64MaxFileSize = 0;
  m_ui64FileOffset = 0;
  m_szDirectory[0] = 0;
  m_szBaseName[0] = 0;
  return rc;
}

RCODE AmbOpenMultiFileOStream(const char *pszDirectory, const char *pszBaseName,
                              TKUINT uiMaxFileSize, bool bOverwrite, IF_OStream **ppOStream) {
  F_MultiFileOStream *pStream = f_new F_MultiFileOStream;
  if (!pStream) {
    return TK_ERR_MEM;
  }
  RCODE rc = pStream->createStream(pszDirectory, pszBaseName, uiMaxFileSize, bOverwrite);
  if (RC_BAD(rc)) {
    // Dropping the reference disposes of the stream. The caller's pointer is written only on
    // success and keeps its old value otherwise.
    pStream->Release();
    return rc;
  }
  *ppOStream = pStream;
  return TK_OK;
}

// ---------------------------------------------------------------------------
// F_MultiFileIStream
// ---------------------------------------------------------------------------

F_MultiFileIStream::F_MultiFileIStream()
    : m_pIStream(nullptr), m_bOpen(false), m_bEndOfStream(false), m_bCurrentEnded(false),
      m_uiFileNum(TK_MULTI_FILE_NONE), m_ui64FileOffset(0) {
  m_szDirectory[0] = 0;
  m_szBaseName[0] = 0;
}

RCODE F_MultiFileIStream::openStream(const char *pszDirectory, const char *pszBaseName) {
  RCODE rc;

  if (m_bOpen) {
    return TK_ERR_ILLEGAL_OP;
  }
  if (RC_BAD(rc = checkStreamNames(pszDirectory, pszBaseName))) {
    return rc;
  }
  strcpy(m_szDirectory, streamDirectory(pszDirectory));
  strcpy(m_szBaseName, pszBaseName);
  // No file is looked for here: a stream whose base file is missing opens normally and reports
  // TK_ERR_EOF on the first read that asks for bytes.
  m_uiFileNum = TK_MULTI_FILE_NONE;
  m_ui64FileOffset = 0;
  m_bEndOfStream = false;
  m_bCurrentEnded = false;
  m_bOpen = true;
  return TK_OK;
}

RCODE F_MultiFileIStream::rollToNextFile() {
  RCODE rc;
  char szPath[TK_PATH_BUF_SIZE];
  IF_PosIStream *pFileStream = nullptr;

  if (m_pIStream) {
    m_pIStream->Release();
    m_pIStream = nullptr;
  }
  TKUINT uiNextNum;
  if (m_uiFileNum == TK_MULTI_FILE_NONE) {
    uiNextNum = 0;
  } else if (m_uiFileNum == TK_MULTI_FILE_LAST) {
    return TK_ERR_TOO_MANY_PIECES;
  } else {
    uiNextNum = m_uiFileNum + 1;
  }
  if (RC_BAD(rc = buildFilePath(m_szDirectory, m_szBaseName, uiNextNum, szPath))) {
    return rc;
  }
  if (RC_BAD(rc = AmbOpenFileIStream(szPath, &pFileStream))) {
    // A missing number is the regular end of the sequence, so a gap hides all files after it.
    // Other failures leave m_uiFileNum alone, and the next read tries the same file again.
    if (rc == TK_ERR_PATH_NOT_FOUND) {
      m_bEndOfStream = true;
      rc = TK_ERR_EOF;
    }
    return rc;
  }
  rc = AmbOpenBufferedIStream(pFileStream, TK_MULTI_FILE_STREAM_BUF_SIZE, &m_pIStream);
  // The buffered stream keeps its own reference, so releasing it later also lets go of the file
  // stream.
  pFileStream->Release();
  if (RC_BAD(rc)) {
    return rc;
  }
  m_uiFileNum = uiNextNum;
  m_ui64FileOffset = 0;
  m_bCurrentEnded = false;
  return TK_OK;
}

RCODE F_MultiFileIStream::read(void *pvBuffer, TKUINT uiBytesToRead, TKUINT *puiBytesRead) {
  RCODE rc = TK_OK;
  TKUINT uiDelivered = 0;
  TKBYTE *pucDest = static_cast<TKBYTE *>(pvBuffer);

  if (!m_bOpen) {
    rc = TK_ERR_ILLEGAL_OP;
    goto Exit;
  }
  // The end is remembered: files added afterwards are not seen until the stream is closed and
  // opened again.
  if (m_bEndOfStream) {
    rc = TK_ERR_EOF;
    goto Exit;
  }
  while (uiBytesToRead) {
    // Rolling only when more bytes are wanted means that a request met exactly by the last file
    // returns TK_OK; the end shows on the next read. If the files run out midway, TK_ERR_EOF comes
    // with the count delivered so far.
    if (!m_pIStream || m_bCurrentEnded) {
      if (RC_BAD(rc = rollToNextFile())) {
        goto Exit;
      }
    }
    TKUINT uiCount = 0;
    const TKUINT uiWant = uiBytesToRead;
    // A null buffer is passed on as null, without adding the offset to it.
    rc = m_pIStream->read(pucDest ? pucDest + uiDelivered : nullptr, uiWant, &uiCount);
    uiDelivered += uiCount;
    uiBytesToRead -= uiCount;
    m_ui64FileOffset += uiCount;
    if (rc == TK_ERR_EOF) {
      // The buffered stream reports the end of its file together with a
      // full delivery while it still holds bytes; the file is done only
      // when a read comes up short.
      if (uiCount < uiWant) {
        m_bCurrentEnded = true;
      }
      // The end of one file is not the end of the stream, so the code is cleared and the loop goes
      // on to the next file for the rest.
      rc = TK_OK;
    } else if (RC_BAD(rc)) {
      goto Exit;
    }
  }

Exit:
  if (puiBytesRead) {
    *puiBytesRead = uiDelivered;
  }
  return rc;
}

RCODE F_MultiFileIStream::closeStream() {
  if (m_pIStream) {
    m_pIStream->Release();
    m_pIStream = nullptr;
  }
  // Clearing the end flags along with the names lets the same object open another stream.
  m_bOpen = false;
  m_bEndOfStream = false;
  m_bCurrentEnded = false;
  m_uiFileNum = TK_MULTI_FILE_NONE;
  m_ui64FileOffset = 0;
  m_szDirectory[0] = 0;
  m_szBaseName[0] = 0;
  return TK_OK;
}

RCODE AmbOpenMultiFileIStream(const char *pszDirectory, const char *pszBaseName,
                              IF_IStream **ppIStream) {
  F_MultiFileIStream *pStream = f_new F_MultiFileIStream;
  if (!pStream) {
    return TK_ERR_MEM;
  }
  RCODE rc = pStream->openStream(pszDirectory, pszBaseName);
  if (RC_BAD(rc)) {
    // As with the writer, a failure releases the new object and leaves the caller's pointer as it
    // was.
    pStream->Release();
    return rc;
  }
  *ppIStream = pStream;
  return TK_OK;
}
