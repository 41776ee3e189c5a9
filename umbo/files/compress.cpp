// The compressing output stream and the decompressing input stream. The
// format is exported, so every rule here (when codes are added, when the
// dictionary empties, when the stream turns raw) is part of it: the same
// input must give the same bytes.
#include <string.h>

#include "umbo/files/file.h"
#include "umbo/files/streams_imp.h"

namespace {

constexpr TKBYTE COMPRESS_MAGIC_0 = 0x82;
constexpr TKBYTE COMPRESS_MAGIC_1 = 0x34;

constexpr TKUINT16 CODE_END = 256;   // end of stream; also "no code"
constexpr TKUINT16 CODE_RESET = 257; // the dictionary empties
constexpr TKUINT16 CODE_STORED = 258;
constexpr TKUINT16 CODE_FIRST_STRING = 259;
constexpr TKUINT16 CODE_FULL = 0xFFFF; // next-code value of a full dictionary

constexpr TKUINT COMPRESS_BUCKETS = 0x40000;
constexpr TKUINT COMPRESS_POOL_BLOCK = 65536;
constexpr TKUINT COMPRESS_WINDOW = 8192;
constexpr TKUINT64 COMPRESS_STORED_AFTER = 0xA00000;

// The longest string a stream can hold: each dictionary code adds one byte
// to a string that existed before it, so code 65534 can stand for 65277
// bytes.
constexpr TKUINT DECODE_STACK_SIZE = 65536;
constexpr TKUINT DECODE_DICTIONARY_SIZE = 65535;

// Closes a wrapped stream when the wrapper holds its last reference, then
// releases it.
template <typename T> RCODE closeWrappedStream(T **ppStream) {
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

inline TKUINT bucketOf(TKUINT16 ui16Prefix, TKBYTE ucByte) {
  return ((static_cast<TKUINT>(ui16Prefix) << 8) | ucByte) % COMPRESS_BUCKETS;
}

} // namespace

// ---------------------------------------------------------------------------
// F_CompressingOStream
// ---------------------------------------------------------------------------

F_CompressingOStream::F_CompressingOStream()
    : m_pool(COMPRESS_POOL_BLOCK), m_pOStream(nullptr), m_ppBuckets(nullptr), m_uiWindowTaken(0),
      m_uiWindowProduced(0), m_ui64TotalTaken(0), m_ui64TotalProduced(0), m_bStored(false),
      m_ui16CurrCode(CODE_END), m_ui16NextCode(CODE_FIRST_STRING), m_rcFailed(TK_OK) {}

RCODE F_CompressingOStream::openStream(IF_OStream *pOStream) {
  if (m_pOStream || !pOStream) {
    return TK_ERR_ILLEGAL_OP;
  }
  m_pOStream = pOStream;
  m_pOStream->AddRef();
  m_uiWindowTaken = 0;
  m_uiWindowProduced = 0;
  m_ui64TotalTaken = 0;
  m_ui64TotalProduced = 0;
  m_bStored = false;
  m_ui16CurrCode = CODE_END;
  m_ui16NextCode = CODE_FIRST_STRING;
  m_rcFailed = TK_OK;

  RCODE rc = f_calloc(COMPRESS_BUCKETS * sizeof(F_COMPRESS_ENTRY *), &m_ppBuckets);
  if (RC_OK(rc)) {
    const TKBYTE ucMagic[2] = {COMPRESS_MAGIC_0, COMPRESS_MAGIC_1};
    TKUINT uiWritten = 0;
    rc = writeRaw(ucMagic, sizeof(ucMagic), &uiWritten);
  }
  if (RC_BAD(rc)) {
    // Nothing more reaches the destination when the stream is closed.
    m_rcFailed = rc;
    closeStream();
  }
  return rc;
}

RCODE F_CompressingOStream::writeRaw(const TKBYTE *pucData, TKUINT uiLength, TKUINT *puiWritten) {
  TKUINT uiDone = 0;
  RCODE rc = m_pOStream->write(pucData, uiLength, &uiDone);
  *puiWritten += uiDone < uiLength ? uiDone : uiLength;
  if (RC_BAD(rc)) {
    m_rcFailed = rc;
  }
  return rc;
}

RCODE F_CompressingOStream::writeCode(TKUINT16 ui16Code, TKUINT *puiWritten) {
  const TKBYTE ucCode[2] = {static_cast<TKBYTE>(ui16Code & 0xFF),
                            static_cast<TKBYTE>(ui16Code >> 8)};
  return writeRaw(ucCode, sizeof(ucCode), puiWritten);
}

RCODE F_CompressingOStream::addEntry(TKUINT uiBucket, TKBYTE ucByte) {
  F_COMPRESS_ENTRY *pEntry = nullptr;
  RCODE rc = m_pool.poolAlloc(sizeof(F_COMPRESS_ENTRY), &pEntry);
  if (RC_BAD(rc)) {
    m_rcFailed = rc;
    return rc;
  }
  pEntry->ui16Code = m_ui16NextCode++;
  pEntry->ui16PrefixCode = m_ui16CurrCode;
  pEntry->ucByte = ucByte;
  pEntry->pNext = m_ppBuckets[uiBucket];
  m_ppBuckets[uiBucket] = pEntry;
  return TK_OK;
}

void F_CompressingOStream::resetDictionary() {
  m_pool.poolReset(nullptr, false);
  memset(m_ppBuckets, 0, COMPRESS_BUCKETS * sizeof(F_COMPRESS_ENTRY *));
  m_ui16NextCode = CODE_FIRST_STRING;
}

RCODE F_CompressingOStream::write(const void *pvBuffer, TKUINT uiBytesToWrite,
                                  TKUINT *puiBytesWritten) {
  RCODE rc = TK_OK;
  TKUINT uiWritten = 0;
  const TKBYTE *pucData = static_cast<const TKBYTE *>(pvBuffer);

  if (!m_pOStream) {
    rc = TK_ERR_ILLEGAL_OP;
    goto Exit;
  }
  if (RC_BAD(m_rcFailed)) {
    rc = m_rcFailed;
    goto Exit;
  }
  if (!uiBytesToWrite) {
    goto Exit;
  }
  if (m_bStored) {
    rc = writeRaw(pucData, uiBytesToWrite, &uiWritten);
    goto Exit;
  }
  if (m_ui16CurrCode == CODE_END) {
    // The first byte of the stream is only held.
    m_ui16CurrCode = *pucData++;
    uiBytesToWrite--;
  }
  for (; uiBytesToWrite; pucData++, uiBytesToWrite--) {
    const TKBYTE ucByte = *pucData;
    const TKUINT uiBucket = bucketOf(m_ui16CurrCode, ucByte);
    const F_COMPRESS_ENTRY *pEntry = m_ppBuckets[uiBucket];
    while (pEntry && (pEntry->ui16PrefixCode != m_ui16CurrCode || pEntry->ucByte != ucByte)) {
      pEntry = pEntry->pNext;
    }
    if (pEntry) {
      m_ui16CurrCode = pEntry->ui16Code;
    } else {
      if (RC_BAD(rc = writeCode(m_ui16CurrCode, &uiWritten))) {
        goto Exit;
      }
      m_uiWindowProduced += 2;
      m_ui64TotalProduced += 2;
      if (m_ui16NextCode != CODE_FULL && RC_BAD(rc = addEntry(uiBucket, ucByte))) {
        goto Exit;
      }
      m_ui16CurrCode = ucByte;

      if (m_ui64TotalTaken > COMPRESS_STORED_AFTER && m_ui64TotalTaken < m_ui64TotalProduced) {
        // Incompressible: the rest of the stream goes out raw.
        if (RC_BAD(rc = writeCode(CODE_STORED, &uiWritten))) {
          goto Exit;
        }
        m_bStored = true;
        m_ui16CurrCode = CODE_END;
        rc = writeRaw(pucData, uiBytesToWrite, &uiWritten);
        goto Exit;
      }
      if (m_uiWindowTaken >= COMPRESS_WINDOW) {
        const TKUINT uiRatio = m_uiWindowProduced * 100 / m_uiWindowTaken;
        m_uiWindowTaken = 0;
        m_uiWindowProduced = 0;
        if (uiRatio > 100) {
          // The dictionary no longer fits the data: start afresh.
          if (RC_BAD(rc = writeCode(CODE_RESET, &uiWritten))) {
            goto Exit;
          }
          resetDictionary();
        }
        f_yieldCPU();
      }
    }
    m_uiWindowTaken++;
    m_ui64TotalTaken++;
  }

Exit:
  if (puiBytesWritten) {
    *puiBytesWritten = uiWritten;
  }
  return rc;
}

RCODE F_CompressingOStream::closeStream() {
  RCODE rc = TK_OK;
  if (m_pOStream) {
    TKUINT uiWritten = 0;
    if (RC_BAD(m_rcFailed)) {
      rc = m_rcFailed;
    } else if (!m_bStored) {
      if (m_ui16CurrCode != CODE_END) {
        rc = writeCode(m_ui16CurrCode, &uiWritten);
      }
      if (RC_OK(rc)) {
        rc = writeCode(CODE_END, &uiWritten);
      }
    }
    RCODE rcClose = closeWrappedStream(&m_pOStream);
    if (RC_OK(rc)) {
      rc = rcClose;
    }
  }
  if (m_ppBuckets) {
    f_free(&m_ppBuckets);
  }
  m_pool.poolFree();
  m_ui16CurrCode = CODE_END;
  m_ui16NextCode = CODE_FIRST_STRING;
  m_bStored = false;
  m_rcFailed = TK_OK;
  return rc;
}

RCODE AmbOpenCompressingOStream(IF_OStream *pDestination, IF_OStream **ppOStream) {
  F_CompressingOStream *pStream = f_new F_CompressingOStream;
  if (!pStream) {
    return TK_ERR_MEM;
  }
  RCODE rc = pStream->openStream(pDestination);
  if (RC_BAD(rc)) {
    pStream->Release();
    return rc;
  }
  *ppOStream = pStream;
  return TK_OK;
}

// ---------------------------------------------------------------------------
// F_UncompressingIStream
// ---------------------------------------------------------------------------

F_UncompressingIStream::F_UncompressingIStream()
    : m_pIStream(nullptr), m_pui16Prefix(nullptr), m_pucAppend(nullptr), m_pucStack(nullptr),
      m_uiStackFill(0), m_ui16NextCode(CODE_FIRST_STRING), m_ui16PrevCode(CODE_END),
      m_bStored(false), m_bEnded(false), m_rcFailed(TK_OK) {}

// Reads up to uiWanted bytes. The source has ended only when a read brings
// fewer bytes than asked: a buffered source reports its end together with
// bytes it still delivers. Returns TK_ERR_EOF once the source has ended,
// with *puiGot holding what came before.
RCODE F_UncompressingIStream::readSource(TKBYTE *pucBuffer, TKUINT uiWanted, TKUINT *puiGot) {
  TKUINT uiGot = 0;
  while (uiGot < uiWanted) {
    const TKUINT uiAsk = uiWanted - uiGot;
    TKUINT uiRead = 0;
    RCODE rc = m_pIStream->read(pucBuffer ? pucBuffer + uiGot : nullptr, uiAsk, &uiRead);
    if (uiRead > uiAsk) {
      uiRead = uiAsk;
    }
    uiGot += uiRead;
    if ((rc == TK_ERR_EOF && uiRead < uiAsk) || (RC_OK(rc) && !uiRead)) {
      *puiGot = uiGot;
      return TK_ERR_EOF;
    }
    if (RC_BAD(rc) && rc != TK_ERR_EOF) {
      *puiGot = uiGot;
      return rc;
    }
  }
  *puiGot = uiGot;
  return TK_OK;
}

RCODE F_UncompressingIStream::openStream(IF_IStream *pIStream) {
  if (m_pIStream || !pIStream) {
    return TK_ERR_ILLEGAL_OP;
  }
  m_pIStream = pIStream;
  m_pIStream->AddRef();
  m_uiStackFill = 0;
  m_ui16NextCode = CODE_FIRST_STRING;
  m_ui16PrevCode = CODE_END;
  m_bStored = false;
  m_bEnded = false;
  m_rcFailed = TK_OK;

  RCODE rc;
  if (RC_BAD(rc = f_alloc(DECODE_DICTIONARY_SIZE * sizeof(TKUINT16), &m_pui16Prefix)) ||
      RC_BAD(rc = f_alloc(DECODE_DICTIONARY_SIZE, &m_pucAppend)) ||
      RC_BAD(rc = f_alloc(DECODE_STACK_SIZE, &m_pucStack))) {
    return rc;
  }
  TKBYTE ucMagic[2];
  TKUINT uiGot = 0;
  rc = readSource(ucMagic, sizeof(ucMagic), &uiGot);
  if (rc == TK_ERR_EOF ||
      (RC_OK(rc) && (ucMagic[0] != COMPRESS_MAGIC_0 || ucMagic[1] != COMPRESS_MAGIC_1))) {
    rc = TK_ERR_NOT_COMPRESSED;
  }
  return rc;
}

// Pushes the string of a defined code, last byte first, so that its first
// byte is on top. False when the chain leaves the defined codes or does not
// fit the stack; the stack is then as it was.
bool F_UncompressingIStream::pushString(TKUINT16 ui16Code) {
  const TKUINT uiStart = m_uiStackFill;
  while (ui16Code >= CODE_FIRST_STRING) {
    if (ui16Code >= m_ui16NextCode || m_uiStackFill >= DECODE_STACK_SIZE) {
      m_uiStackFill = uiStart;
      return false;
    }
    m_pucStack[m_uiStackFill++] = m_pucAppend[ui16Code];
    ui16Code = m_pui16Prefix[ui16Code];
  }
  if (ui16Code > 0xFF || m_uiStackFill >= DECODE_STACK_SIZE) {
    m_uiStackFill = uiStart;
    return false;
  }
  m_pucStack[m_uiStackFill++] = static_cast<TKBYTE>(ui16Code);
  return true;
}

// Decodes one code other than the control codes: a byte after a reset is
// delivered at once (through *puiDelivered), any other code leaves its
// string on the stack.
RCODE F_UncompressingIStream::decodeCode(TKUINT16 ui16Code, TKBYTE *pucDest, TKUINT *puiDelivered) {
  if (m_ui16PrevCode == CODE_END) {
    // After the start or a reset only a byte can come.
    if (ui16Code > 0xFF) {
      return TK_ERR_BAD_COMPRESSED_CODE;
    }
    if (pucDest) {
      *pucDest = static_cast<TKBYTE>(ui16Code);
    }
    (*puiDelivered)++;
    m_ui16PrevCode = ui16Code;
    return TK_OK;
  }
  if (ui16Code < m_ui16NextCode) {
    if (!pushString(ui16Code)) {
      return TK_ERR_BAD_COMPRESSED_CODE;
    }
  } else if (ui16Code == m_ui16NextCode && m_ui16NextCode != CODE_FULL) {
    // The string being defined: the previous string and its own first byte.
    const TKUINT uiBottom = m_uiStackFill;
    if (m_uiStackFill >= DECODE_STACK_SIZE) {
      return TK_ERR_BAD_COMPRESSED_CODE;
    }
    m_uiStackFill++;
    if (!pushString(m_ui16PrevCode)) {
      m_uiStackFill = uiBottom;
      return TK_ERR_BAD_COMPRESSED_CODE;
    }
    m_pucStack[uiBottom] = m_pucStack[m_uiStackFill - 1];
  } else {
    // A full dictionary defines nothing more, so no code can name the next.
    return TK_ERR_BAD_COMPRESSED_CODE;
  }
  if (m_ui16NextCode != CODE_FULL) {
    m_pui16Prefix[m_ui16NextCode] = m_ui16PrevCode;
    m_pucAppend[m_ui16NextCode] = m_pucStack[m_uiStackFill - 1];
    m_ui16NextCode++;
  }
  m_ui16PrevCode = ui16Code;
  return TK_OK;
}

RCODE F_UncompressingIStream::read(void *pvBuffer, TKUINT uiBytesToRead, TKUINT *puiBytesRead) {
  RCODE rc = TK_OK;
  TKUINT uiDelivered = 0;
  TKBYTE *pucDest = static_cast<TKBYTE *>(pvBuffer);

  if (!m_pIStream) {
    rc = TK_ERR_EOF;
    goto Exit;
  }
  if (RC_BAD(m_rcFailed)) {
    rc = m_rcFailed;
    goto Exit;
  }
  while (uiDelivered < uiBytesToRead) {
    if (m_uiStackFill) {
      const TKBYTE ucByte = m_pucStack[--m_uiStackFill];
      if (pucDest) {
        pucDest[uiDelivered] = ucByte;
      }
      uiDelivered++;
      continue;
    }
    if (m_bEnded) {
      rc = TK_ERR_EOF;
      break;
    }
    if (m_bStored) {
      TKUINT uiGot = 0;
      rc = readSource(pucDest ? pucDest + uiDelivered : nullptr, uiBytesToRead - uiDelivered,
                      &uiGot);
      uiDelivered += uiGot;
      if (rc == TK_ERR_EOF) {
        m_bEnded = true;
      }
      break;
    }

    TKBYTE ucCode[2];
    TKUINT uiGot = 0;
    rc = readSource(ucCode, sizeof(ucCode), &uiGot);
    if (rc == TK_ERR_EOF) {
      if (uiGot) {
        // The source ended inside a code.
        rc = m_rcFailed = TK_ERR_BAD_COMPRESSED_CODE;
      } else {
        m_bEnded = true;
      }
      break;
    }
    if (RC_BAD(rc)) {
      break;
    }
    const TKUINT16 ui16Code = static_cast<TKUINT16>(ucCode[0] | (ucCode[1] << 8));
    if (ui16Code == CODE_END) {
      m_bEnded = true;
      rc = TK_ERR_EOF;
      break;
    }
    if (ui16Code == CODE_RESET) {
      m_ui16NextCode = CODE_FIRST_STRING;
      m_ui16PrevCode = CODE_END;
      continue;
    }
    if (ui16Code == CODE_STORED) {
      m_bStored = true;
      continue;
    }
    if (RC_BAD(rc =
                   decodeCode(ui16Code, pucDest ? pucDest + uiDelivered : nullptr, &uiDelivered))) {
      m_rcFailed = rc;
      break;
    }
  }

Exit:
  if (puiBytesRead) {
    *puiBytesRead = uiDelivered;
  }
  return rc;
}

RCODE F_UncompressingIStream::closeStream() {
  // The source is released, never closed.
  if (m_pIStream) {
    m_pIStream->Release();
    m_pIStream = nullptr;
  }
  if (m_pui16Prefix) {
    f_free(&m_pui16Prefix);
  }
  if (m_pucAppend) {
    f_free(&m_pucAppend);
  }
  if (m_pucStack) {
    f_free(&m_pucStack);
  }
  m_uiStackFill = 0;
  m_bStored = false;
  m_bEnded = false;
  m_rcFailed = TK_OK;
  return TK_OK;
}

RCODE AmbOpenUncompressingIStream(IF_IStream *pSource, IF_IStream **ppIStream) {
  F_UncompressingIStream *pStream = f_new F_UncompressingIStream;
  if (!pStream) {
    return TK_ERR_MEM;
  }
  RCODE rc = pStream->openStream(pSource);
  if (RC_BAD(rc)) {
    pStream->Release();
    return rc;
  }
  *ppIStream = pStream;
  return TK_OK;
}
