// The compare rules applied to text, and the growable byte buffer that the
// formatted text goes into.
#include "umbo/text/text.h"

#include <cstring>

// ---------------------------------------------------------------------------
// F_DynaBuf
// ---------------------------------------------------------------------------

F_DynaBuf::~F_DynaBuf() {
  // Only a block that resizeFor obtained is freed; the buffer in use before the first growth is
  // not this object's to release.
  if (m_bAllocatedBuffer) {
    f_free(&m_pucBuffer);
  }
}

// Makes room for uiSize more bytes but leaves m_uiOffset alone; the callers advance it. Growth can
// move the block, so pointers from an earlier allocSpace may no longer hold afterwards.
RCODE F_DynaBuf::resizeFor(TKUINT uiSize) {
  if (uiSize > ~static_cast<TKUINT>(0) - m_uiOffset - 512) {
    return TK_ERR_MEM;
  }
  // Strictly less: a request that would fill the last byte also grows the buffer, as with offset
  // 500 plus 12 in 512 bytes.
  if (m_uiOffset + uiSize < m_uiBufferSize) {
    return TK_OK;
  }
  // Half as much again at least: a buffer filled by small appends (a
  // character, a piece of a stream) is not copied once per 512 bytes.
  const TKUINT uiNewSize = f_grownCapacity(m_uiBufferSize, m_uiOffset + uiSize + 512, 512);
  if (m_bAllocatedBuffer) {
    // f_realloc leaves the old block in place when it fails.
    TKBYTE *pucNew = m_pucBuffer;
    RCODE rc = f_realloc(uiNewSize, &pucNew);
    if (rc != TK_OK) {
      return rc;
    }
    m_pucBuffer = pucNew;
  } else {
    TKBYTE *pucNew = nullptr;
    RCODE rc = f_alloc(uiNewSize, &pucNew);
    if (rc != TK_OK) {
      return rc;
    }
    if (m_uiOffset) {
      memcpy(pucNew, m_pucBuffer, m_uiOffset);
    }
    m_pucBuffer = pucNew;
    m_bAllocatedBuffer = true;
  }
  m_uiBufferSize = uiNewSize;
  return TK_OK;
}

// The space counts as data at once, though nothing is written to it here, so the caller has to
// fill all of it.
RCODE F_DynaBuf::allocSpace(TKUINT uiSize, void **ppvPtr) {
  RCODE rc = resizeFor(uiSize);
  if (rc != TK_OK) {
    return rc;
  }
  *ppvPtr = m_pucBuffer + m_uiOffset;
  m_uiOffset += uiSize;
  return TK_OK;
}

RCODE F_DynaBuf::appendData(const void *pvData, TKUINT uiSize) {
  RCODE rc = resizeFor(uiSize);
  if (rc != TK_OK) {
    return rc;
  }
  if (uiSize == 1) {
    m_pucBuffer[m_uiOffset] = *static_cast<const TKBYTE *>(pvData);
  } else if (uiSize) {
    memcpy(m_pucBuffer + m_uiOffset, pvData, uiSize);
  }
  m_uiOffset += uiSize;
  return TK_OK;
}

// ---------------------------------------------------------------------------
// Compare rules
// ---------------------------------------------------------------------------

TKUINT16 f_convertChar(TKUINT16 uzChar, TKUINT32 ui32CompareRules) {
  // A result of 0 tells the caller to drop the character. A tab with COMPARE_WHITESPACE_AS_SPACE
  // and COMPARE_NO_WHITESPACE gives 0, but with COMPARE_NO_WHITESPACE alone it stays a tab,
  // because it never became a blank.
  bool bBlank = uzChar == ' ' || (uzChar == '_' && (ui32CompareRules & COMPARE_NO_UNDERSCORES)) ||
                ((ui32CompareRules & COMPARE_WHITESPACE_AS_SPACE) && f_isWhitespace(uzChar));
  if (bBlank) {
    return (ui32CompareRules & (COMPARE_NO_WHITESPACE | COMPARE_IGNORE_LEADING_SPACE)) ? 0 : ' ';
  }
  if (uzChar == '-' && (ui32CompareRules & COMPARE_NO_DASHES)) {
    return 0;
  }
  return uzChar;
}

namespace {

RCODE appendChar(F_DynaBuf *pDynaBuf, TKUINT16 uzChar) {
  TKBYTE ucBytes[3];
  TKUINT uiLen = sizeof(ucBytes);
  RCODE rc = f_uni2UTF8(uzChar, ucBytes, &uiLen);
  if (rc != TK_OK) {
    return rc;
  }
  return pDynaBuf->appendData(ucBytes, uiLen);
}

} // namespace

// Blanks are written as they come and cut back with truncateData once the character after the run,
// or the end of the stream, shows how many should stay.
RCODE f_formatUTF8Text(IF_PosIStream *pIStream, bool bAllowEscapes, TKUINT32 ui32CompareRules,
                       F_DynaBuf *pDynaBuf) {
  RCODE rc;
  // Where the current run of blanks began in the output.
  bool bInRun = false;
  TKUINT uiRunStart = 0;

  if (pIStream->remainingSize() == 0) {
    pDynaBuf->truncateData(0);
    return TK_OK;
  }

  for (;;) {
    TKUINT16 uzChar;
    if ((rc = f_readUTF8CharAsUnicode(pIStream, &uzChar)) != TK_OK) {
      if (rc == TK_ERR_EOF) {
        break;
      }
      return rc;
    }
    if ((uzChar = f_convertChar(uzChar, ui32CompareRules)) == 0) {
      continue;
    }
    if (uzChar == ' ') {
      if (!bInRun &&
          (ui32CompareRules & (COMPARE_COMPRESS_WHITESPACE | COMPARE_IGNORE_TRAILING_SPACE))) {
        bInRun = true;
        uiRunStart = pDynaBuf->getDataLength();
      }
    } else {
      // With "a", two blanks and "b", the run starts at 1 and the length is 3; cutting to 2 keeps
      // one blank before the "b".
      if (bInRun && (ui32CompareRules & COMPARE_COMPRESS_WHITESPACE)) {
        pDynaBuf->truncateData(uiRunStart + 1);
      }
      // Only this local copy changes: from here on f_convertChar stops dropping blanks on account
      // of the leading-space rule.
      ui32CompareRules &= ~COMPARE_IGNORE_LEADING_SPACE;
      // The escaped character skips f_convertChar and ends the run, so an escaped blank or dash is
      // kept whatever the rules say.
      if (bAllowEscapes && uzChar == '\\') {
        if ((rc = f_readUTF8CharAsUnicode(pIStream, &uzChar)) != TK_OK) {
          if (rc != TK_ERR_EOF) {
            return rc;
          }
          uzChar = 0;
        }
      }
      bInRun = false;
    }
    if ((rc = appendChar(pDynaBuf, uzChar)) != TK_OK) {
      return rc;
    }
  }

  // A run still open here is trailing: it goes entirely, or shrinks to one blank if only
  // compression was asked for.
  if (bInRun) {
    pDynaBuf->truncateData((ui32CompareRules & COMPARE_IGNORE_TRAILING_SPACE) ? uiRunStart
                                                                              : uiRunStart + 1);
  }
  const TKBYTE ucTerminator = 0;
  return pDynaBuf->appendData(&ucTerminator, 1);
}
