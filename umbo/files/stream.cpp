// File streams, the memory-buffer input stream, the buffering wrappers and
// the stream copy.
#include <string.h>

#include "umbo/files/streams_imp.h"

namespace {

// The process's file system; streams over files need a started toolkit.
IF_FileSystem *streamFileSystem() {
  return f_getFileSysPtr();
}

// Closes a wrapped stream only when this wrapper holds its last reference
// (somebody else may still read or write it), and always drops the
// wrapper's reference.
template <typename T> RCODE closeWrapped(T **ppStream) {
  RCODE rc = TK_OK;
  if (*ppStream) {
    if ((*ppStream)->getRefCount() == 1) {
      rc = (*ppStream)->closeStream();
    }
    (*ppStream)->Release();
    *ppStream = nullptr;
  }
  return rc;
}

} // namespace

// ---------------------------------------------------------------------------
// F_FileIStream
// ---------------------------------------------------------------------------

RCODE F_FileIStream::openStream(const char *pszPath) {
  // Reopening first drops the old file and resets the position to 0, so a stream can be opened
  // again on another path.
  closeStream();
  IF_FileSystem *pFileSystem = streamFileSystem();
  if (!pFileSystem) {
    return TK_ERR_ILLEGAL_OP;
  }
  return pFileSystem->openFile(pszPath, TK_OPEN_READ_ONLY | TK_OPEN_SHARED_USE, &m_pFileHdl);
}

// Works from the stream's own offset and passes it to each file read, so nothing depends on a
// position kept in the file handle. A closed stream fails even for a request of 0 bytes; an open
// one answers such a request with TK_OK.
RCODE F_FileIStream::read(void *pvBuffer, TKUINT uiBytesToRead, TKUINT *puiBytesRead) {
  RCODE rc = TK_OK;
  TKUINT uiBytesRead = 0;

  if (!m_pFileHdl) {
    rc = TK_ERR_READ_FAILED;
  } else if (!pvBuffer) {
    // Skipping: move the position over what the file still holds.
    const TKUINT64 ui64Left = remainingSize();
    // With 10 bytes left, a skip of 16 moves 10 and reports TK_ERR_EOF, while a skip of exactly 10
    // returns TK_OK. An offset already past the end moves nothing, because remainingSize() is then
    // 0.
    uiBytesRead = ui64Left < uiBytesToRead ? (TKUINT)ui64Left : uiBytesToRead;
    m_ui64FileOffset += uiBytesRead;
    if (uiBytesRead < uiBytesToRead) {
      rc = TK_ERR_EOF;
    }
  } else if (uiBytesToRead) {
    rc = m_pFileHdl->read(m_ui64FileOffset, uiBytesToRead, pvBuffer, &uiBytesRead);
    // Advance before looking at the status: bytes that arrive together with the end of the file,
    // or with a failure, count as consumed.
    m_ui64FileOffset += uiBytesRead;
    // Callers of IF_IStream test for TK_ERR_EOF only, so the file layer's own end status is
    // translated here; other failures pass through.
    if (rc == TK_ERR_FILE_EOF) {
      rc = TK_ERR_EOF;
    }
  }
  if (puiBytesRead) {
    *puiBytesRead = uiBytesRead;
  }
  return rc;
}

RCODE F_FileIStream::closeStream() {
  if (m_pFileHdl) {
    m_pFileHdl->closeFile();
    m_pFileHdl->Release();
    m_pFileHdl = nullptr;
  }
  m_ui64FileOffset = 0;
  return TK_OK;
}

// A closed stream and a failed size query both give 0, which makes remainingSize() 0 and a
// skipping read end with TK_ERR_EOF.
TKUINT64 F_FileIStream::totalSize() {
  TKUINT64 ui64Size = 0;
  if (!m_pFileHdl || RC_BAD(m_pFileHdl->size(&ui64Size))) {
    return 0;
  }
  return ui64Size;
}

TKUINT64 F_FileIStream::remainingSize() {
  const TKUINT64 ui64Size = totalSize();
  // The comparison keeps the unsigned subtraction from wrapping, since positionTo() accepts
  // offsets beyond the end of the file.
  return m_ui64FileOffset < ui64Size ? ui64Size - m_ui64FileOffset : 0;
}

RCODE F_FileIStream::positionTo(TKUINT64 ui64Position) {
  m_ui64FileOffset = ui64Position;
  return TK_OK;
}

// *ppIStream is set only on success; after a failed open it keeps the value the caller gave it.
RCODE AmbOpenFileIStream(const char *pszPath, IF_PosIStream **ppIStream) {
  F_FileIStream *pStream = f_new F_FileIStream;
  if (!pStream) {
    return TK_ERR_MEM;
  }
  RCODE rc = pStream->openStream(pszPath);
  if (RC_BAD(rc)) {
    pStream->Release();
    return rc;
  }
  *ppIStream = pStream;
  return TK_OK;
}

// ---------------------------------------------------------------------------
// F_FileOStream
// ---------------------------------------------------------------------------

RCODE F_FileOStream::openStream(const char *pszPath, bool bTruncate) {
  RCODE rc;

  // Opening a stream that is already open closes its current file and still fails, unlike
  // F_FileIStream, which switches to the new path.
  if (m_pFileHdl) {
    closeStream();
    return TK_ERR_ILLEGAL_OP;
  }
  IF_FileSystem *pFileSystem = streamFileSystem();
  if (!pFileSystem) {
    return TK_ERR_ILLEGAL_OP;
  }
  if (bTruncate) {
    rc = pFileSystem->deleteFile(pszPath);
    // A missing file is no obstacle to creating it anew; any other deletion failure stops here,
    // before anything is created.
    if (RC_BAD(rc) && rc != TK_ERR_PATH_NOT_FOUND) {
      return rc;
    }
    rc = pFileSystem->createFile(pszPath, TK_OPEN_READ_WRITE, &m_pFileHdl);
  } else {
    rc = pFileSystem->openFile(pszPath, TK_OPEN_READ_WRITE, &m_pFileHdl);
    // Only a missing file leads to creation. Other open failures are returned, so an existing file
    // that cannot be opened is not replaced.
    if (rc == TK_ERR_PATH_NOT_FOUND) {
      rc = pFileSystem->createFile(pszPath, TK_OPEN_READ_WRITE, &m_pFileHdl);
    }
  }
  if (RC_BAD(rc)) {
    return rc;
  }
  // The first write goes to the end of what exists: offset 120 for an existing file of 120 bytes,
  // 0 for one just created. Without a known size the stream must not stay open, as its offset
  // would be meaningless.
  if (RC_BAD(rc = m_pFileHdl->size(&m_ui64WriteOffset))) {
    closeStream();
    return rc;
  }
  return TK_OK;
}

RCODE F_FileOStream::write(const void *pvBuffer, TKUINT uiBytesToWrite, TKUINT *puiBytesWritten) {
  RCODE rc = TK_OK;
  TKUINT uiBytesWritten = 0;

  if (!m_pFileHdl) {
    rc = TK_ERR_ILLEGAL_OP;
  } else if (uiBytesToWrite) {
    rc = m_pFileHdl->write(m_ui64WriteOffset, uiBytesToWrite, pvBuffer, &uiBytesWritten);
    // Advances by what was really written, also on failure, so the offset stays at the end of the
    // bytes the file layer reported.
    m_ui64WriteOffset += uiBytesWritten;
  }
  if (puiBytesWritten) {
    *puiBytesWritten = uiBytesWritten;
  }
  return rc;
}

RCODE F_FileOStream::closeStream() {
  if (m_pFileHdl) {
    m_pFileHdl->closeFile();
    m_pFileHdl->Release();
    m_pFileHdl = nullptr;
  }
  m_ui64WriteOffset = 0;
  return TK_OK;
}

RCODE AmbOpenFileOStream(const char *pszPath, bool bTruncate, IF_OStream **ppOStream) {
  F_FileOStream *pStream = f_new F_FileOStream;
  if (!pStream) {
    return TK_ERR_MEM;
  }
  RCODE rc = pStream->openStream(pszPath, bTruncate);
  if (RC_BAD(rc)) {
    pStream->Release();
    return rc;
  }
  *ppOStream = pStream;
  return TK_OK;
}

// ---------------------------------------------------------------------------
// F_BufferIStream
// ---------------------------------------------------------------------------

RCODE F_BufferIStream::openStream(const char *pucBuffer, TKUINT uiLength,
                                  char **ppucAllocatedBuffer) {
  closeStream();
  // A null buffer with length 0 is not an allocation request: it takes the other branch and gives
  // an open, empty stream.
  if (!pucBuffer && uiLength) {
    TKBYTE *pucNew = nullptr;
    if (RC_BAD(f_alloc(uiLength, &pucNew))) {
      return TK_ERR_MEM;
    }
    m_pucBuffer = pucNew;
    m_bAllocatedBuffer = true;
    if (ppucAllocatedBuffer) {
      *ppucAllocatedBuffer = reinterpret_cast<char *>(pucNew);
    }
  } else {
    // Memory of the caller is only referenced. m_bAllocatedBuffer stays false after closeStream(),
    // so closing will not free it.
    m_pucBuffer = reinterpret_cast<const TKBYTE *>(pucBuffer);
    if (ppucAllocatedBuffer) {
      *ppucAllocatedBuffer = nullptr;
    }
  }
  m_uiBufferLen = m_pucBuffer ? uiLength : 0;
  // The capacity remembers the opened length, so truncateStream() can shorten the stream and later
  // lengthen it again up to this limit. Opened with 100 bytes, lengths of 40, then 80, then 500
  // give 40, 80 and 100.
  m_uiCapacity = m_uiBufferLen;
  m_uiOffset = 0;
  m_bIsOpen = true;
  return TK_OK;
}

void F_BufferIStream::truncateStream(TKUINT64 ui64Length) {
  // Never longer than the memory behind the stream.
  m_uiBufferLen = ui64Length < m_uiCapacity ? (TKUINT)ui64Length : m_uiCapacity;
  // Keeps the offset within the length; read() subtracts the two without a check and would wrap
  // otherwise.
  if (m_uiOffset > m_uiBufferLen) {
    m_uiOffset = m_uiBufferLen;
  }
}

const TKBYTE *F_BufferIStream::getBufferAtCurrentOffset() {
  // At the end of the data this points just past the last byte, so the caller must know how many
  // bytes remain before reading through it.
  return m_pucBuffer ? m_pucBuffer + m_uiOffset : nullptr;
}

// Relies on m_uiOffset never exceeding m_uiBufferLen, which positionTo(), truncateStream() and
// this method maintain. A closed stream has length 0, so any request for bytes gives TK_ERR_EOF.
RCODE F_BufferIStream::read(void *pvBuffer, TKUINT uiBytesToRead, TKUINT *puiBytesRead) {
  const TKUINT uiLeft = m_uiBufferLen - m_uiOffset;
  const TKUINT uiCount = uiBytesToRead < uiLeft ? uiBytesToRead : uiLeft;

  if (uiCount && pvBuffer) {
    memcpy(pvBuffer, m_pucBuffer + m_uiOffset, uiCount);
  }
  m_uiOffset += uiCount;
  if (puiBytesRead) {
    *puiBytesRead = uiCount;
  }
  return uiCount < uiBytesToRead ? TK_ERR_EOF : TK_OK;
}

RCODE F_BufferIStream::closeStream() {
  if (m_bAllocatedBuffer) {
    // The member is const because it may refer to the caller's memory; the cast is reached only
    // for memory that openStream() allocated itself.
    TKBYTE *pucOwned = const_cast<TKBYTE *>(m_pucBuffer);
    f_free(&pucOwned);
    m_bAllocatedBuffer = false;
  }
  m_pucBuffer = nullptr;
  m_uiBufferLen = 0;
  m_uiCapacity = 0;
  m_uiOffset = 0;
  m_bIsOpen = false;
  return TK_OK;
}

RCODE F_BufferIStream::positionTo(TKUINT64 ui64Position) {
  m_uiOffset = ui64Position < m_uiBufferLen ? (TKUINT)ui64Position : m_uiBufferLen;
  return TK_OK;
}

RCODE AmbOpenBufferIStream(const char *pucBuffer, TKUINT uiLength, IF_PosIStream **ppIStream) {
  F_BufferIStream *pStream = f_new F_BufferIStream;
  if (!pStream) {
    return TK_ERR_MEM;
  }
  RCODE rc = pStream->openStream(pucBuffer, uiLength, nullptr);
  if (RC_BAD(rc)) {
    pStream->Release();
    return rc;
  }
  *ppIStream = pStream;
  return TK_OK;
}

RCODE AmbAllocBufferIStream(IF_BufferIStream **ppIStream) {
  F_BufferIStream *pStream = f_new F_BufferIStream;
  if (!pStream) {
    return TK_ERR_MEM;
  }
  *ppIStream = pStream;
  return TK_OK;
}

// ---------------------------------------------------------------------------
// F_BufferedIStream
// ---------------------------------------------------------------------------

RCODE F_BufferedIStream::openStream(IF_IStream *pIStream, TKUINT uiBufferSize) {
  // A second open, or one with bad arguments, also closes whatever the stream was wrapping. The
  // buffer is allocated before the reference is taken, so a failed allocation leaves no reference
  // to give back.
  if (m_pIStream || !pIStream || !uiBufferSize) {
    closeStream();
    return TK_ERR_ILLEGAL_OP;
  }
  if (RC_BAD(f_alloc(uiBufferSize, &m_pucBuffer))) {
    return TK_ERR_MEM;
  }
  m_pIStream = pIStream;
  m_pIStream->AddRef();
  m_uiBufferSize = uiBufferSize;
  m_uiBufferOffset = 0;
  m_uiBytesAvail = 0;
  return TK_OK;
}

// Copies out of the buffer and refills it only once it is used up, looping until the request is
// met or the source ends or fails. Bytes delivered before a failure are still reported through
// puiBytesRead.
RCODE F_BufferedIStream::read(void *pvBuffer, TKUINT uiBytesToRead, TKUINT *puiBytesRead) {
  RCODE rc = TK_OK;
  TKUINT uiDelivered = 0;
  TKBYTE *pucDest = static_cast<TKBYTE *>(pvBuffer);

  if (!m_pIStream) {
    rc = TK_ERR_ILLEGAL_OP;
    goto Exit;
  }
  while (uiBytesToRead) {
    if (m_uiBufferOffset == m_uiBytesAvail) {
      TKUINT uiFilled = 0;
      RCODE rcFill = m_pIStream->read(m_pucBuffer, m_uiBufferSize, &uiFilled);
      m_uiBufferOffset = 0;
      // Caps the count at the buffer size, so that a source reporting more than it was asked for
      // cannot make the copy below run past the buffer.
      m_uiBytesAvail = uiFilled <= m_uiBufferSize ? uiFilled : m_uiBufferSize;
      if (RC_BAD(rcFill) && rcFill != TK_ERR_EOF) {
        // Bytes that came with a real failure are discarded. Offset and count are both 0 now, so
        // the next call asks the source again.
        m_uiBytesAvail = 0;
        rc = rcFill;
        break;
      }
      if (!m_uiBytesAvail) {
        // A source that delivers nothing has ended, whatever it said.
        rc = TK_ERR_EOF;
        break;
      }
      // The status is noted but the loop goes on, as the bytes just received must still be
      // delivered. With a 4-byte buffer over a 6-byte memory stream, a read of 5 refills with 4,
      // then with 2 and TK_ERR_EOF; it returns 5 bytes with that status, and a following read of 1
      // returns the last byte with TK_OK.
      if (rcFill == TK_ERR_EOF) {
        rc = TK_ERR_EOF;
      }
    }
    TKUINT uiCount = m_uiBytesAvail - m_uiBufferOffset;
    if (uiCount > uiBytesToRead) {
      uiCount = uiBytesToRead;
    }
    if (pucDest) {
      memcpy(pucDest + uiDelivered, m_pucBuffer + m_uiBufferOffset, uiCount);
    }
    m_uiBufferOffset += uiCount;
    uiDelivered += uiCount;
    uiBytesToRead -= uiCount;
  }

Exit:
  if (puiBytesRead) {
    *puiBytesRead = uiDelivered;
  }
  return rc;
}

RCODE F_BufferedIStream::positionTo(TKUINT64 ui64Position) {
  if (!m_pIStream) {
    return TK_ERR_ILLEGAL_OP;
  }
  // Moves only within the bytes of the latest refill; the wrapped stream is not repositioned.
  // Before the first read the buffer is empty and every position becomes 0.
  m_uiBufferOffset = ui64Position < m_uiBytesAvail ? (TKUINT)ui64Position : m_uiBytesAvail;
  return TK_OK;
}

RCODE F_BufferedIStream::closeStream() {
  // The status of closing the wrapped stream is kept while the buffer is released and the counters
  // cleared, so a failure there does not leave this stream half closed.
  RCODE rc = closeWrapped(&m_pIStream);
  f_free(&m_pucBuffer);
  m_uiBufferSize = 0;
  m_uiBufferOffset = 0;
  m_uiBytesAvail = 0;
  return rc;
}

RCODE AmbOpenBufferedIStream(IF_IStream *pSource, TKUINT uiBufferSize, IF_IStream **ppIStream) {
  F_BufferedIStream *pStream = f_new F_BufferedIStream;
  if (!pStream) {
    return TK_ERR_MEM;
  }
  RCODE rc = pStream->openStream(pSource, uiBufferSize);
  if (RC_BAD(rc)) {
    pStream->Release();
    return rc;
  }
  *ppIStream = pStream;
  return TK_OK;
}

// ---------------------------------------------------------------------------
// F_BufferedOStream
// ---------------------------------------------------------------------------

RCODE F_BufferedOStream::openStream(IF_OStream *pOStream, TKUINT uiBufferSize) {
  // Unlike the input wrapper, a refused open leaves a stream that is already open as it was, with
  // its pending bytes.
  if (!pOStream || m_pOStream || !uiBufferSize) {
    return TK_ERR_ILLEGAL_OP;
  }
  if (RC_BAD(f_alloc(uiBufferSize, &m_pucBuffer))) {
    return TK_ERR_MEM;
  }
  m_pOStream = pOStream;
  m_pOStream->AddRef();
  m_uiBufferSize = uiBufferSize;
  m_uiBufferOffset = 0;
  return TK_OK;
}

RCODE F_BufferedOStream::write(const void *pvBuffer, TKUINT uiBytesToWrite,
                               TKUINT *puiBytesWritten) {
  RCODE rc = TK_OK;
  TKUINT uiAccepted = 0;
  const TKBYTE *pucSrc = static_cast<const TKBYTE *>(pvBuffer);

  if (!m_pOStream) {
    rc = TK_ERR_ILLEGAL_OP;
    goto Exit;
  }
  while (uiBytesToWrite) {
    // Fills the free part of the buffer first. With a 4-byte buffer that is empty, a write of 10
    // sends two pieces of 4 and leaves 2 bytes waiting for a later write or the close.
    TKUINT uiCount = m_uiBufferSize - m_uiBufferOffset;
    if (uiCount > uiBytesToWrite) {
      uiCount = uiBytesToWrite;
    }
    memcpy(m_pucBuffer + m_uiBufferOffset, pucSrc + uiAccepted, uiCount);
    m_uiBufferOffset += uiCount;
    uiAccepted += uiCount;
    uiBytesToWrite -= uiCount;
    if (m_uiBufferOffset == m_uiBufferSize) {
      // The offset goes back to 0 only after success. After a failure the buffer stays full, so
      // the next non-empty write copies nothing at first and tries the same piece again, as does
      // closeStream().
      if (RC_BAD(rc = m_pOStream->write(m_pucBuffer, m_uiBufferSize, nullptr))) {
        goto Exit;
      }
      m_uiBufferOffset = 0;
    }
  }

Exit:
  // Counts bytes taken into the buffer, which may not have reached the destination yet.
  if (puiBytesWritten) {
    *puiBytesWritten = uiAccepted;
  }
  return rc;
}

RCODE F_BufferedOStream::closeStream() {
  RCODE rc = TK_OK;

  if (m_pOStream) {
    // The remainder has to go out before the destination is closed or released; this is the last
    // moment the stream can reach it.
    if (m_uiBufferOffset) {
      rc = m_pOStream->write(m_pucBuffer, m_uiBufferOffset, nullptr);
      m_uiBufferOffset = 0;
    }
    if (RC_OK(rc)) {
      rc = closeWrapped(&m_pOStream);
    } else {
      // After a failed write-out the reference is dropped without an explicit close, and the
      // write's status is the one returned.
      m_pOStream->Release();
      m_pOStream = nullptr;
    }
  }
  f_free(&m_pucBuffer);
  m_uiBufferSize = 0;
  m_uiBufferOffset = 0;
  return rc;
}

RCODE AmbOpenBufferedOStream(IF_OStream *pDestination, TKUINT uiBufferSize,
                             IF_OStream **ppOStream) {
  F_BufferedOStream *pStream = f_new F_BufferedOStream;
  if (!pStream) {
    return TK_ERR_MEM;
  }
  RCODE rc = pStream->openStream(pDestination, uiBufferSize);
  if (RC_BAD(rc)) {
    pStream->Release();
    return rc;
  }
  *ppOStream = pStream;
  return TK_OK;
}

// ---------------------------------------------------------------------------
// Copying
// ---------------------------------------------------------------------------

RCODE AmbWriteToOStream(IF_IStream *pIStream, IF_OStream *pOStream) {
  TKBYTE ucBuffer[512];

  for (;;) {
    TKUINT uiBytesRead = 0;
    RCODE rc = pIStream->read(ucBuffer, sizeof(ucBuffer), &uiBytesRead);
    if (RC_BAD(rc) && rc != TK_ERR_EOF) {
      return rc;
    }
    // Write before testing for the end, since the last bytes may arrive together with TK_ERR_EOF:
    // a memory stream of 1300 bytes gives 512, 512, then 276 with that status.
    if (uiBytesRead) {
      RCODE rcWrite = pOStream->write(ucBuffer, uiBytesRead, nullptr);
      if (RC_BAD(rcWrite)) {
        return rcWrite;
      }
    }
    // An empty read ends the copy even with TK_OK; otherwise a source that keeps delivering
    // nothing would loop forever.
    if (rc == TK_ERR_EOF || !uiBytesRead) {
      return TK_OK;
    }
  }
}
