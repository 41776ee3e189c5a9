/*
 * Parses XML text from a byte stream and builds the matching nodes in a document database as it
 * goes, without holding the document as a whole. Bytes pass through getByte into a decoded line
 * buffer that getLine fills, and the parsing methods move m_uiCurrChar along that line until
 * m_bNeedLine asks for another. Open elements sit on a stack of frames, next to stacks of
 * namespaces and kept tag names that shrink again when a frame is popped. Element text, attribute
 * values, comments and binary bytes share one value buffer, so a pending value has to be flushed
 * before new markup is parsed. The functions at the end run one importer over a stream, over a
 * single document or over a dictionary text.
 */
#include "ambrox/dom/xmlimport.h"

#include "ambrox/dom/dict.h"
#include "ambrox/dom/documentdb.h"
#include "ambrox/dom/nametable.h"
#include "ambrox/dom/nodecache.h"
#include "ambrox/dom/valuewrites.h"
#include "umbo/files/file.h"
#include "umbo/files/streams.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// import binds this URI to the xml prefix before it parses a document, so that prefix resolves
// without a declaration in the text.
const TKUINT16 gv_uzXmlNamespaceURI[] = {
    'h', 't', 't', 'p', ':', '/', '/', 'w', 'w', 'w', '.', 'w', '3', '.', 'o', 'r', 'g', '/', 'X',
    'M', 'L', '/', '1', '9', '9', '8', '/', 'n', 'a', 'm', 'e', 's', 'p', 'a', 'c', 'e', 0};

namespace {

// Limit for a name as written, prefix and colon included: the 129th character makes getName fail
// with TK_ERR_BUFFER_OVERFLOW. The local name buffers are two units larger, which leaves room for
// the NUL.
constexpr TKUINT NAME_MAX_CHARS = 128;
// Counted in characters, whereas VALUE_GROWTH counts bytes, because the line buffer holds 16-bit
// units and the value buffer raw bytes.
constexpr TKUINT LINE_GROWTH = 512;
constexpr TKUINT VALUE_GROWTH = 2048;
// One less than the 64 bytes of the conversion buffer in unicodeToNumber64, so that the closing
// NUL fits.
constexpr TKUINT NUMBER_MAX_CHARS = 63;
// Elements made between two writes of the dirty nodes.
constexpr TKUINT ELEMENTS_PER_FLUSH = 4096;
// One read of the stream when reading ahead is allowed.
constexpr TKUINT READ_AHEAD_BYTES = 64 * 1024;
// What peekChar and nextChar give at the end of a line, whether LF, CR or CR LF ended it in the
// stream.
constexpr TKUINT16 CH_LF = 0x0A;
constexpr TKUINT16 CH_TAB = 0x09;
const TKUINT16 uzXmlPrefix[] = {'x', 'm', 'l', 0};

// The character classes the reader asks of nearly every character: ASCII
// from the toolkit's table, the rest from the XML object.
inline bool xmlWhite(TKUINT16 uzChar) {
  // The range test has to come first, since the table is consulted for characters below 0x80 only.
  return uzChar < 0x80 ? (gv_ucXmlAsciiClass[uzChar] & XML_ASCII_WHITESPACE) != 0
                       : gv_pXml->isWhitespace(uzChar);
}

inline bool xmlNameStart(TKUINT16 uzChar) {
  return uzChar < 0x80 ? (gv_ucXmlAsciiClass[uzChar] & XML_ASCII_NAME_START) != 0
                       : gv_pXml->isLetter(uzChar);
}

inline bool xmlNameChar(TKUINT16 uzChar) {
  return uzChar < 0x80 ? (gv_ucXmlAsciiClass[uzChar] & XML_ASCII_NAME) != 0
                       : gv_pXml->isNameChar(uzChar);
}

// Bytes that getLine must look at one by one: line ends, a backslash and a
// NUL always (STOP_ALWAYS), and in UTF-8 the bytes of a multi-byte
// character (STOP_UTF8).
constexpr TKBYTE STOP_ALWAYS = 0x01;
constexpr TKBYTE STOP_UTF8 = 0x02;
// The table is built at compile time and serves both encodings: getLine masks an entry with
// STOP_ALWAYS alone or with STOP_ALWAYS | STOP_UTF8. In byte mode 0xE9 is thus part of a run, in
// UTF-8 it stops one.
struct LineStops {
  TKBYTE auc[256];
  constexpr LineStops() : auc() {
    for (TKUINT uiByte = 0x80; uiByte < 0x100; uiByte++) {
      auc[uiByte] = STOP_UTF8;
    }
    auc[0x00] = STOP_ALWAYS;
    auc[0x0A] = STOP_ALWAYS;
    auc[0x0D] = STOP_ALWAYS;
    // A backslash stops a run even when XML_IMPORT_BACKSLASH is off; getLine then appends it as an
    // ordinary character.
    auc[static_cast<TKBYTE>('\\')] = STOP_ALWAYS;
  }
};
constexpr LineStops gv_lineStops;

bool isHexDigit(TKUINT16 uzChar) {
  return (uzChar >= '0' && uzChar <= '9') || (uzChar >= 'a' && uzChar <= 'f') ||
         (uzChar >= 'A' && uzChar <= 'F');
}

// The caller must have checked the character with isHexDigit or as a decimal digit. The tests rely
// on the ASCII order of digits, capitals and small letters: 'b' is above both '9' and 'F', so it
// gives 0x62 - 0x61 + 10 = 11.
TKBYTE hexValue(TKUINT16 uzChar) {
  if (uzChar <= '9') {
    return static_cast<TKBYTE>(uzChar - '0');
  }
  if (uzChar <= 'F') {
    return static_cast<TKBYTE>(uzChar - 'A' + 10);
  }
  return static_cast<TKBYTE>(uzChar - 'a' + 10);
}

// Changes ASCII capitals only, which is enough for the comparisons with "xml" and "xmlns" made
// here.
TKUINT16 asciiLower(TKUINT16 uzChar) {
  return (uzChar >= 'A' && uzChar <= 'Z') ? static_cast<TKUINT16>(uzChar + ('a' - 'A')) : uzChar;
}

// Whether the name begins with the five letters "xmlns" in any case.
bool startsWithXmlns(const TKUINT16 *puzName, TKUINT uiLen) {
  static const char szXmlns[] = "xmlns";
  if (uiLen < 5) {
    return false;
  }
  for (TKUINT uiLoop = 0; uiLoop < 5; uiLoop++) {
    if (asciiLower(puzName[uiLoop]) != static_cast<TKUINT16>(szXmlns[uiLoop])) {
      return false;
    }
  }
  return true;
}

// Names in this namespace are not defined on the fly during an import; a null URI, meaning no
// namespace, does not count as reserved.
bool isReservedNamespace(const TKUINT16 *puzURI) {
  return puzURI && f_unicmp(puzURI, gv_uzAMBROXNamespace) == 0;
}

// The number a number value's text stands for: a leading '-' marks a
// negative number, the rest goes to f_atou64 (optional "0x", else decimal,
// ending at the first other character). A character above 0x7F ends the
// number as any other non-digit does.
RCODE unicodeToNumber64(const TKUINT16 *puzValue, TKUINT uiLen, TKUINT64 *pui64Num, bool *pbNeg) {
  char szNum[NUMBER_MAX_CHARS + 1];
  // The limit applies to the whole text, even where the number itself would end earlier: 64
  // characters are refused. With a length of 0 the pointer is not read, so it may be null.
  if (uiLen > NUMBER_MAX_CHARS) {
    return TK_ERR_BUFFER_OVERFLOW;
  }
  TKUINT uiOut = 0;
  for (TKUINT uiLoop = 0; uiLoop < uiLen; uiLoop++) {
    // Stopping here keeps the cast below to char lossless.
    if (puzValue[uiLoop] > 0x7F || puzValue[uiLoop] == 0) {
      break;
    }
    szNum[uiOut++] = static_cast<char>(puzValue[uiLoop]);
  }
  // The sign is looked at after the copy, so "-12" gives *pbNeg true and 12, and setNumberValue
  // puts the sign back.
  szNum[uiOut] = 0;
  *pbNeg = szNum[0] == '-';
  *pui64Num = f_atou64(*pbNeg ? szNum + 1 : szNum);
  return TK_OK;
}

} // namespace

// ---------------------------------------------------------------------------
// Life
// ---------------------------------------------------------------------------

F_XMLImport::F_XMLImport() : m_attrPool(1024) {}

// The frames come first because releaseFrames reads the node pointers out of m_pFrames.
F_XMLImport::~F_XMLImport() {
  releaseFrames();
  f_free(&m_pFrames);
  f_free(&m_puzTagNames);
  f_free(&m_puzLine);
  f_free(&m_pucValue);
  f_free(&m_pucRead);
}

// The existence of m_pucRead is what switches getByte from single bytes to blocks. Blocks take
// bytes beyond the current document out of the stream, so use it only when the same importer goes
// on with the same stream. Calling it again does nothing.
RCODE F_XMLImport::readAhead() {
  if (m_pucRead) {
    return TK_OK;
  }
  return f_alloc(READ_AHEAD_BYTES, &m_pucRead);
}

// Makes the value buffer ready, and does nothing when it already is. import calls it too if no
// caller has.
RCODE F_XMLImport::setup() {
  if (m_pucValue) {
    return TK_OK;
  }
  RCODE rc = f_alloc(VALUE_GROWTH, &m_pucValue);
  if (rc == TK_OK) {
    // The size is set only when there is a buffer, so valueReserve does not count on memory that
    // is missing.
    m_uiValueBufSize = VALUE_GROWTH;
  }
  return rc;
}

// Prepares for the next document of what may be the same stream. The stream position, the
// pushed-back bytes and the read-ahead block are left as they are, since the next document
// continues from them.
void F_XMLImport::reset() {
  // The rest of the line a document ended on may hold the next document:
  // anything before its next '<' is skipped, as files written by other
  // tools expect.
  if (!m_bNeedLine) {
    // With "</a> junk <b>" on one line, reading resumes at the '<' of <b>; with nothing but junk
    // left, the line is given up and a new one is read.
    while (m_uiCurrChar < m_uiLineLen && m_puzLine[m_uiCurrChar] != '<') {
      m_uiCurrChar++;
    }
    if (m_uiCurrChar >= m_uiLineLen) {
      m_bNeedLine = true;
    }
  }
  m_ui64LineNum = m_bNeedLine ? 0 : 1;
  m_pStream = nullptr;
  m_pDb = nullptr;
  m_uiFlags = 0;
  m_uiCollection = 0;
  // A document begins in byte mode, until a byte order mark or the encoding in its XML declaration
  // changes that.
  m_eEncoding = AMBX_XML_BYTE_MODE;
  m_stats = {};
  m_bErrorRecorded = false;
  m_bEofIsBoundary = false;
  m_bEofBeforeDocument = false;
  m_uiValueLen = 0;
  m_bTrailingWhite = false;
  // This takes the two base namespaces away as well; import pushes them again.
  popNamespaces(getNamespaceCount());
  releaseFrames();
  // The attribute list lives in the pool, so its head and tail pointers have to be cleared along
  // with it.
  m_attrPool.poolReset(nullptr, false);
  m_pFirstAttr = nullptr;
  m_pLastAttr = nullptr;
  // The kept name ids belong to one database and collection, and the next import may name others.
  m_uiNameHits = 0;
  m_uiNextNameHit = 0;
}

// ---------------------------------------------------------------------------
// Bytes and lines
// ---------------------------------------------------------------------------

RCODE F_XMLImport::getByte(TKBYTE *pucByte) {
  // Pushed-back bytes precede whatever the block or the stream still holds, so they are served
  // first. They were counted in ui64Bytes when first read and are not counted again; only the
  // position moves on.
  if (m_uiPushBack) {
    *pucByte = m_ucPushBack[--m_uiPushBack];
    m_ui64StreamPos++;
    return TK_OK;
  }
  if (m_uiReadPos < m_uiReadLen) {
    *pucByte = m_pucRead[m_uiReadPos++];
    m_ui64StreamPos++;
    m_stats.ui64Bytes++;
    return TK_OK;
  }
  TKUINT uiRead = 0;
  RCODE rc;
  if (m_pucRead) {
    // A stream's read may hand back bytes together with its failure or
    // end: those bytes are taken first, the status comes at the next call.
    if (m_rcReadEnd != TK_OK) {
      // The remembered failure or end is returned on each later call too, so the stream is not
      // read again after it has finished.
      return m_rcReadEnd;
    }
    rc = m_pStream->read(m_pucRead, READ_AHEAD_BYTES, &uiRead);
    m_uiReadPos = 0;
    // A count larger than the block cannot be right and is treated as no bytes at all.
    m_uiReadLen = uiRead <= READ_AHEAD_BYTES ? uiRead : 0;
    if (rc != TK_OK) {
      m_rcReadEnd = rc;
    }
    if (m_uiReadLen) {
      // Goes one level deep at most, because the block now holds at least one byte.
      return getByte(pucByte);
    }
    // A read that succeeds but yields nothing also means the end of the input; without this the
    // caller would loop.
    return rc != TK_OK ? rc : TK_ERR_EOF;
  }
  // Without a block the stream is taken byte by byte, so what follows the last line read stays in
  // the stream for its owner.
  rc = m_pStream->read(pucByte, 1, &uiRead);
  // A byte that was delivered counts, whatever status came with it.
  if (uiRead == 1) {
    m_ui64StreamPos++;
    m_stats.ui64Bytes++;
    return TK_OK;
  }
  return rc != TK_OK ? rc : TK_ERR_EOF;
}

// Last in, first out: several bytes must be given back in reverse order. The deepest use is the
// four bytes takeByteOrderMark may return when they turn out not to be a mark.
void F_XMLImport::ungetByte(TKBYTE ucByte) {
  m_ucPushBack[m_uiPushBack++] = ucByte;
  m_ui64StreamPos--;
}

// Must run after reset, which sets byte mode, and before the first getLine, which would take the
// mark for text. EF BB BF selects UTF-8, the other marks are refused, and anything else is left
// unread.
RCODE F_XMLImport::takeByteOrderMark() {
  struct Mark {
    TKBYTE ucBytes[4];
    TKUINT uiLen;
    bool bUTF8;
  };
  // UTF-32 little-endian begins as UTF-16 little-endian does: both refused.
  static const Mark marks[] = {{{0xEF, 0xBB, 0xBF, 0}, 3, true},
                               {{0xFF, 0xFE, 0, 0}, 2, false},
                               {{0xFE, 0xFF, 0, 0}, 2, false},
                               {{0x00, 0x00, 0xFE, 0xFF}, 4, false}};
  TKBYTE ucRead[4];
  TKUINT uiRead = 0;
  const Mark *pFound = nullptr;
  RCODE rc = TK_OK;
  while (!pFound) {
    // Read on while the bytes so far begin some mark.
    bool bPrefix = false;
    for (const Mark &mark : marks) {
      // With nothing read yet, every mark still fits, so at least one byte is fetched. After a
      // plain '<' none fits and the search ends with one byte to give back.
      if (uiRead <= mark.uiLen && memcmp(ucRead, mark.ucBytes, uiRead) == 0) {
        bPrefix = true;
        if (uiRead == mark.uiLen) {
          pFound = &mark;
        }
      }
    }
    if (pFound || !bPrefix || uiRead == sizeof(ucRead)) {
      break;
    }
    if ((rc = getByte(&ucRead[uiRead])) != TK_OK) {
      break;
    }
    uiRead++;
  }
  // An input that ends inside a possible mark is not an error here: its few bytes go back and are
  // parsed as text.
  if (!pFound || (rc != TK_OK && rc != TK_ERR_EOF)) {
    // No mark: every byte goes back, to be read as it comes.
    while (uiRead) {
      // From the last byte to the first, as the push-back store works last in, first out.
      ungetByte(ucRead[--uiRead]);
    }
    return rc == TK_ERR_EOF ? TK_OK : rc;
  }
  if (!pFound->bUTF8) {
    // Reported on the first line, at its first character: the mark.
    Pos pos;
    pos.ui64Line = 1;
    pos.uiCol = 0;
    // The stream position already lies behind the mark, so its length is taken off again to reach
    // the start.
    pos.ui64LineOffset = m_ui64StreamPos - uiRead;
    pos.ui64LineBytes = uiRead;
    return syntaxError(XML_ERR_ENCODING_NOT_SUPPORTED, &pos);
  }
  m_eEncoding = AMBX_XML_UTF8;
  return TK_OK;
}

// Makes room for uiMore further characters after m_uiLineLen. The buffer may move, so a pointer
// into the line has to be taken again afterwards.
RCODE F_XMLImport::lineReserve(TKUINT uiMore) {
  // The length does not exceed the capacity, so this subtraction cannot wrap, which adding uiMore
  // to the length could.
  if (m_uiLineCapacity - m_uiLineLen >= uiMore) {
    return TK_OK;
  }
  // A line longer than the units a size can count cannot be held.
  const TKUINT uiNewCapacity =
      uiMore <= ~static_cast<TKUINT>(0) - m_uiLineLen
          ? f_grownCapacity(m_uiLineCapacity, m_uiLineLen + uiMore, LINE_GROWTH, sizeof(TKUINT16))
          : 0;
  // A capacity of 0 stands for a size that cannot be represented, and is reported as lack of
  // memory.
  if (!uiNewCapacity) {
    return TK_ERR_MEM;
  }
  RCODE rc = f_realloc(uiNewCapacity * sizeof(TKUINT16), &m_puzLine);
  if (rc != TK_OK) {
    return rc;
  }
  m_uiLineCapacity = uiNewCapacity;
  return TK_OK;
}

RCODE F_XMLImport::appendLineChar(TKUINT16 uzChar) {
  RCODE rc = lineReserve(1);
  if (rc != TK_OK) {
    return rc;
  }
  m_puzLine[m_uiLineLen++] = uzChar;
  return TK_OK;
}

// Loads the next line without its line end and puts the read position on its first character. A
// last line with no line end is still a line; TK_ERR_EOF comes back only when not one character
// was read. Other failures leave the importer standing in the broken line so that here() can
// report it.
RCODE F_XMLImport::getLine() {
  RCODE rc = TK_OK;
  TKBYTE ucByte = 0;
  m_uiLineLen = 0;
  m_uiCurrChar = 0;
  m_ui64LineOffset = m_ui64StreamPos;
  // Whether a NUL went into the line, which then ends there.
  bool bNul = false;
  // Fixed for the whole line. An encoding declared on this line can therefore take effect no
  // earlier than the next one.
  const TKBYTE ucStops = m_eEncoding == AMBX_XML_UTF8 ? STOP_ALWAYS | STOP_UTF8 : STOP_ALWAYS;
  for (;;) {
    // The block may be used directly only when nothing is pushed back, as those bytes come before
    // it.
    if (!m_uiPushBack && m_uiReadPos < m_uiReadLen) {
      // The bytes of the read-ahead block up to the next one that needs a
      // look of its own go into the line in one step, each as the
      // character it is: copied while the line has room, and only a run
      // longer than that room grows it.
      const TKBYTE *pucFrom = m_pucRead + m_uiReadPos;
      const TKUINT uiAvail = m_uiReadLen - m_uiReadPos;
      const TKUINT uiRoom = m_uiLineCapacity - m_uiLineLen;
      // On the first line the capacity is 0, so nothing fits; the code further down then measures
      // the run and reserves room for it in one step.
      const TKUINT uiFits = uiAvail < uiRoom ? uiAvail : uiRoom;
      TKUINT16 *puzTo = m_puzLine + m_uiLineLen;
      TKUINT uiRun = 0;
      bool bStopped = false;
#if defined(__SSE2__)
      // Sixteen bytes a step: the same stops as the table's, found by
      // comparing all of them at once. Characters past a stop may be
      // written, within the room, but are not part of the line.
      const __m128i vZero = _mm_setzero_si128();
      const __m128i vLf = _mm_set1_epi8(0x0A);
      const __m128i vCr = _mm_set1_epi8(0x0D);
      const __m128i vBackslash = _mm_set1_epi8('\\');
      // The byte mask collects the top bit of each byte, which is set exactly for 0x80 and above.
      // In byte mode these bits are masked away and such bytes stay in the run.
      const int iHighStops = (ucStops & STOP_UTF8) ? 0xFFFF : 0;
      // Both stores below write eight characters each, so a full step of sixteen must lie within
      // the room as well as within the available bytes.
      while (uiRun + 16 <= uiFits) {
        const __m128i vBytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(pucFrom + uiRun));
        const __m128i vStops = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(vBytes, vZero), _mm_cmpeq_epi8(vBytes, vLf)),
            _mm_or_si128(_mm_cmpeq_epi8(vBytes, vCr), _mm_cmpeq_epi8(vBytes, vBackslash)));
        const int iStops = _mm_movemask_epi8(vStops) | (_mm_movemask_epi8(vBytes) & iHighStops);
        // Interleaving with zero widens bytes to 16-bit characters: 0x41 becomes 0x0041. The low
        // eight bytes go first, the high eight after them.
        _mm_storeu_si128(reinterpret_cast<__m128i *>(puzTo + uiRun),
                         _mm_unpacklo_epi8(vBytes, vZero));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(puzTo + uiRun + 8),
                         _mm_unpackhi_epi8(vBytes, vZero));
        if (iStops) {
          // The lowest set bit belongs to the first stop. For "abc" followed by a line feed that
          // is bit 3, so three characters join the run.
          uiRun += static_cast<TKUINT>(__builtin_ctz(static_cast<unsigned>(iStops)));
          bStopped = true;
          break;
        }
        uiRun += 16;
      }
#endif
      // Handles the fewer than sixteen bytes left over, or the whole run where SSE2 is not
      // available.
      for (; !bStopped && uiRun < uiFits; uiRun++) {
        const TKBYTE uc = pucFrom[uiRun];
        if (gv_lineStops.auc[uc] & ucStops) {
          bStopped = true;
          break;
        }
        puzTo[uiRun] = uc;
      }
      // The room ran out before a stop or the end of the block was found. If the very next byte is
      // a stop, uiEnd equals uiRun and the buffer is not enlarged.
      if (!bStopped && uiFits < uiAvail) {
        TKUINT uiEnd = uiRun;
        while (uiEnd < uiAvail && !(gv_lineStops.auc[pucFrom[uiEnd]] & ucStops)) {
          uiEnd++;
        }
        if (uiEnd > uiRun) {
          // m_uiLineLen has not been advanced yet, so the room is asked for the whole run from its
          // start, including the part already copied.
          if ((rc = lineReserve(uiEnd)) != TK_OK) {
            goto Exit;
          }
          puzTo = m_puzLine + m_uiLineLen;
          for (; uiRun < uiEnd; uiRun++) {
            puzTo[uiRun] = pucFrom[uiRun];
          }
        }
      }
      // For "ab" and a line feed uiRun is 2, and the read position, the stream position and the
      // byte count move by 3, while the line grows by 2.
      if (bStopped && pucFrom[uiRun] == 0x0A) {
        // Most lines end so: the line feed is taken with the run, not
        // through another pass and getByte.
        m_uiLineLen += uiRun;
        m_uiReadPos += uiRun + 1;
        m_ui64StreamPos += uiRun + 1;
        m_stats.ui64Bytes += uiRun + 1;
        break;
      }
      // The stop that ended the run, or the refill of an empty block, is dealt with on a later
      // pass: with a run of length 0 that pass falls through to getByte.
      if (uiRun) {
        m_uiLineLen += uiRun;
        m_uiReadPos += uiRun;
        m_ui64StreamPos += uiRun;
        m_stats.ui64Bytes += uiRun;
        continue;
      }
    }
    if ((rc = getByte(&ucByte)) != TK_OK) {
      // An end after some characters closes the line normally; the next call meets the end again
      // and returns it with an empty line.
      if (rc != TK_ERR_EOF || m_uiLineLen == 0) {
        goto Exit;
      }
      rc = TK_OK;
      break;
    }
    if (ucByte == 0x0A) {
      break;
    }
    // A CR ends the line by itself or together with a following LF. In "a", CR, "b" the 'b' is
    // pushed back and opens the next line. An end of input right after the CR is left for the next
    // call to find.
    if (ucByte == 0x0D) {
      TKBYTE ucNext = 0;
      RCODE rcNext = getByte(&ucNext);
      if (rcNext == TK_OK && ucNext != 0x0A) {
        ungetByte(ucNext);
      } else if (rcNext != TK_OK && rcNext != TK_ERR_EOF) {
        rc = rcNext;
        goto Exit;
      }
      break;
    }
    // With XML_IMPORT_BACKSLASH a backslash and 'n' end the line, a backslash and 't' become a
    // tab, and two backslashes become one. Before any other character the backslash stays, and
    // that character is pushed back to be read in the normal way.
    if (ucByte == '\\' && (m_uiFlags & XML_IMPORT_BACKSLASH)) {
      TKBYTE ucNext = 0;
      RCODE rcNext = getByte(&ucNext);
      if (rcNext == TK_OK) {
        if (ucNext == 'n') {
          break;
        }
        if (ucNext == 't') {
          if ((rc = appendLineChar(CH_TAB)) != TK_OK) {
            goto Exit;
          }
          continue;
        }
        if (ucNext != '\\') {
          ungetByte(ucNext);
        }
      } else if (rcNext != TK_ERR_EOF) {
        rc = rcNext;
        goto Exit;
      }
      if ((rc = appendLineChar('\\')) != TK_OK) {
        goto Exit;
      }
      continue;
    }
    TKUINT16 uzChar = ucByte;
    // Decodes sequences of two or three bytes, the ones whose characters fit a single 16-bit unit.
    if (m_eEncoding == AMBX_XML_UTF8 && ucByte >= 0x80) {
      TKUINT uiMore;
      if ((ucByte & 0xE0) == 0xC0) {
        uiMore = 1;
        uzChar = ucByte & 0x1F;
      } else if ((ucByte & 0xF0) == 0xE0) {
        uiMore = 2;
        uzChar = ucByte & 0x0F;
      } else {
        // Reached by a continuation byte without a lead byte and by lead bytes from 0xF0 on, whose
        // characters need more than 16 bits.
        rc = TK_ERR_BAD_UTF8;
        goto Exit;
      }
      while (uiMore--) {
        if ((rc = getByte(&ucByte)) != TK_OK) {
          if (rc == TK_ERR_EOF) {
            // An input that ends within a character is malformed text, not a normal end, so the
            // caller must not see TK_ERR_EOF.
            rc = TK_ERR_BAD_UTF8;
          }
          goto Exit;
        }
        if ((ucByte & 0xC0) != 0x80) {
          rc = TK_ERR_BAD_UTF8;
          goto Exit;
        }
        // Each continuation byte adds six bits: C3 A9 starts with 0x03, and (0x03 << 6) | 0x29
        // gives 0xE9.
        uzChar = static_cast<TKUINT16>((uzChar << 6) | (ucByte & 0x3F));
      }
    }
    if ((rc = appendLineChar(uzChar)) != TK_OK) {
      goto Exit;
    }
    // Reading goes on to the line's end so that the next line starts in the right place; the cut
    // is made afterwards.
    if (!uzChar) {
      bNul = true;
    }
  }
  // A NUL ends the line: what follows it is ignored.
  for (TKUINT uiLoop = 0; bNul && uiLoop < m_uiLineLen; uiLoop++) {
    if (m_puzLine[uiLoop] == 0) {
      m_uiLineLen = uiLoop;
      break;
    }
  }
  // Counted only once the line is complete, hence the separate step for a failed line below.
  m_ui64LineNum++;
  m_stats.ui64Lines++;
  m_bNeedLine = false;
Exit:
  // Records whether the input ended where a document may end, which processProlog marks through
  // m_bEofIsBoundary. ambImportXML uses this to tell a finished stream from a truncated one.
  if (rc == TK_ERR_EOF) {
    m_bEofBeforeDocument = m_bEofIsBoundary;
  } else if (rc != TK_OK) {
    // The failure is reported where it happened: in the line being read,
    // after the characters decoded so far.
    m_ui64LineNum++;
    m_uiCurrChar = m_uiLineLen;
    m_bNeedLine = false;
  }
  return rc;
}

RCODE F_XMLImport::ensureLine() {
  return m_bNeedLine ? getLine() : TK_OK;
}

// Looks at the next character without using it up. The end of a line reads as a line feed, so a
// caller that must tell it from a character of the line also asks atLineEnd.
RCODE F_XMLImport::peekChar(TKUINT16 *puzChar) {
  RCODE rc = ensureLine();
  if (rc != TK_OK) {
    return rc;
  }
  *puzChar = m_uiCurrChar < m_uiLineLen ? m_puzLine[m_uiCurrChar] : CH_LF;
  return TK_OK;
}

// At the end of a line only m_bNeedLine is set. The next line is fetched when something needs it,
// so a document ending at a line's end does not wait for more input.
RCODE F_XMLImport::nextChar(TKUINT16 *puzChar) {
  RCODE rc = peekChar(puzChar);
  if (rc != TK_OK) {
    return rc;
  }
  if (m_uiCurrChar < m_uiLineLen) {
    m_uiCurrChar++;
  } else {
    m_bNeedLine = true;
  }
  return TK_OK;
}

// Compares within the current line and moves nothing; text split over two lines does not match. It
// answers false while a line is still to be read, so callers first load one with skipWhitespace,
// peekChar or ensureLine.
bool F_XMLImport::lineHas(const char *psz) const {
  if (m_bNeedLine) {
    return false;
  }
  TKUINT uiPos = m_uiCurrChar;
  for (; *psz; psz++, uiPos++) {
    if (uiPos >= m_uiLineLen || m_puzLine[uiPos] != static_cast<TKBYTE>(*psz)) {
      return false;
    }
  }
  return true;
}

// The column counts decoded characters from 0, while offset and length count stream bytes.
// ui64LineBytes covers what has been read since the line began, its line end included.
F_XMLImport::Pos F_XMLImport::here() const {
  Pos pos;
  pos.ui64Line = m_ui64LineNum;
  pos.uiCol = m_uiCurrChar;
  pos.ui64LineOffset = m_ui64LineOffset;
  pos.ui64LineBytes = m_ui64StreamPos - m_ui64LineOffset;
  return pos;
}

bool F_XMLImport::isWhite(TKUINT16 uzChar) const {
  return xmlWhite(uzChar);
}

// On success the read position is at a character that is not white space, in a loaded line, so
// lineHas may be used right after. If the input ends first, its status is returned even when white
// space was optional.
RCODE F_XMLImport::skipWhiteRun(bool bRequired, bool *pbSkipped) {
  bool bSkipped = false;
  RCODE rc;
  for (;;) {
    if (m_bNeedLine && (rc = getLine()) != TK_OK) {
      return rc;
    }
    const TKUINT uiStart = m_uiCurrChar;
    while (m_uiCurrChar < m_uiLineLen && xmlWhite(m_puzLine[m_uiCurrChar])) {
      m_uiCurrChar++;
    }
    if (m_uiCurrChar != uiStart) {
      bSkipped = true;
    }
    if (m_uiCurrChar < m_uiLineLen) {
      break;
    }
    // The line's end reads as a line feed, which is white space too.
    m_bNeedLine = true;
    bSkipped = true;
  }
  if (pbSkipped) {
    *pbSkipped = bSkipped;
  }
  // A line break alone satisfies a required white space, as bSkipped is set at each line's end.
  if (bRequired && !bSkipped) {
    return syntaxError(XML_ERR_EXPECTING_WHITESPACE);
  }
  return TK_OK;
}

// On a mismatch the character stays unread, and the error points at it.
RCODE F_XMLImport::expectChar(TKUINT16 uzExpected, eXMLParseError eKind) {
  TKUINT16 uzChar = 0;
  RCODE rc = peekChar(&uzChar);
  if (rc != TK_OK) {
    return rc;
  }
  if (uzChar != uzExpected) {
    return syntaxError(eKind);
  }
  return nextChar(&uzChar);
}

// Records the kind and place of an error and returns rc, so that a caller can report and leave in
// one statement. Without a position the current one is used; pass one when parsing has already
// moved past the culprit.
RCODE F_XMLImport::syntaxError(eXMLParseError eKind, const Pos *pPos, RCODE rc) {
  const Pos pos = pPos ? *pPos : here();
  m_stats.eErrorType = eKind;
  m_stats.ui64ErrLineNum = pos.ui64Line;
  m_stats.ui64ErrLineOffset = pos.uiCol;
  m_stats.ui64ErrLineFilePos = pos.ui64LineOffset;
  m_stats.ui64ErrLineBytes = pos.ui64LineBytes;
  m_bErrorRecorded = true;
  return rc;
}

// ---------------------------------------------------------------------------
// Names, references and literals
// ---------------------------------------------------------------------------

RCODE F_XMLImport::getName(TKUINT *puiLen) {
  TKUINT16 uzChar = 0;
  RCODE rc = peekChar(&uzChar);
  if (rc != TK_OK) {
    return rc;
  }
  // At a line's end the character is a line feed, which cannot start a name, so a missing name is
  // reported here.
  if (!xmlNameStart(uzChar)) {
    return syntaxError(XML_ERR_ILLEGAL_FIRST_NAME_CHAR);
  }
  // A name does not run over a line's end, so no line is read in the loop and the buffer cannot
  // move under this pointer.
  const TKUINT16 *puzLine = m_puzLine;
  const TKUINT uiLineLen = m_uiLineLen;
  TKUINT uiCurr = m_uiCurrChar;
  TKUINT uiLen = 0;
  while (uiCurr < uiLineLen && xmlNameChar(puzLine[uiCurr])) {
    if (uiLen == NAME_MAX_CHARS) {
      // Leaves the read position at the first character too many, which is where import then
      // places the error.
      m_uiCurrChar = uiCurr;
      return TK_ERR_BUFFER_OVERFLOW;
    }
    m_uzName[uiLen++] = puzLine[uiCurr++];
  }
  m_uiCurrChar = uiCurr;
  // m_uzName is overwritten by the next call, including the one processReference makes, so a name
  // needed longer has to be copied.
  m_uzName[uiLen] = 0;
  *puiLen = uiLen;
  return TK_OK;
}

// Reads a name and splits it: "ab:cd" gives prefix "ab" and local part "cd". "xmlns" and "xmlns:p"
// are declarations, flagged as such and returned whole in puzLocal with an empty prefix. Both
// buffers must hold NAME_MAX_CHARS characters and a NUL.
RCODE F_XMLImport::getQualifiedName(TKUINT16 *puzPrefix, TKUINT16 *puzLocal, bool *pbDefaultDecl,
                                    bool *pbPrefixDecl, TKUINT *puiPrefixLen, TKUINT *puiLocalLen) {
  // The usual name, ASCII without a prefix and not a declaration, ends
  // within the line: it goes from the line to its place at once.
  if (!m_bNeedLine && m_uiCurrChar < m_uiLineLen) {
    const TKUINT16 *puzName = m_puzLine + m_uiCurrChar;
    const TKUINT uiAvail = m_uiLineLen - m_uiCurrChar;
    if (puzName[0] < 0x80 && (gv_ucXmlAsciiClass[puzName[0]] & XML_ASCII_NAME_START)) {
      TKUINT uiLen = 1;
      while (uiLen < uiAvail && puzName[uiLen] < 0x80 &&
             (gv_ucXmlAsciiClass[puzName[uiLen]] & XML_ASCII_NCNAME)) {
        uiLen++;
      }
      // What ends it must be the line's end or ASCII that no name has.
      const bool bEnded = uiLen == uiAvail || (puzName[uiLen] < 0x80 && puzName[uiLen] != ':');
      // A name of exactly five letters spelling xmlns needs the declaration handling below, while
      // "xmlnsx" is an ordinary name. A colon, a character above 0x7F or too great a length also
      // sends the name down the long way.
      if (bEnded && uiLen <= NAME_MAX_CHARS && !(uiLen == 5 && startsWithXmlns(puzName, 5))) {
        memcpy(puzLocal, puzName, uiLen * sizeof(TKUINT16));
        puzLocal[uiLen] = 0;
        puzPrefix[0] = 0;
        *pbDefaultDecl = false;
        *pbPrefixDecl = false;
        if (puiPrefixLen) {
          *puiPrefixLen = 0;
        }
        if (puiLocalLen) {
          *puiLocalLen = uiLen;
        }
        m_uiCurrChar += uiLen;
        return TK_OK;
      }
    }
  }
  // Nothing has been consumed by the attempt above, so the name is read again from its start.
  if (puiPrefixLen) {
    *puiPrefixLen = 0;
  }
  if (puiLocalLen) {
    *puiLocalLen = 0;
  }
  const Pos namePos = here();
  TKUINT uiLen = 0;
  RCODE rc = getName(&uiLen);
  if (rc != TK_OK) {
    return rc;
  }
  *pbDefaultDecl = false;
  *pbPrefixDecl = false;
  puzPrefix[0] = 0;
  Pos errPos = namePos;
  if (startsWithXmlns(m_uzName, uiLen) && (uiLen == 5 || m_uzName[5] == ':')) {
    // A namespace declaration keeps its whole name, without a prefix.
    if (uiLen == 5) {
      *pbDefaultDecl = true;
    } else {
      if (uiLen == 6) {
        // In "xmlns:" the declared prefix is missing; the error points just behind the colon, six
        // characters from the start of the name.
        errPos.uiCol += 6;
        return syntaxError(XML_ERR_ILLEGAL_FIRST_NAME_CHAR, &errPos);
      }
      for (TKUINT uiLoop = 6; uiLoop < uiLen; uiLoop++) {
        if (m_uzName[uiLoop] == ':') {
          // In "xmlns:a:b" the second colon is at index 7, and the error column is moved there.
          errPos.uiCol += uiLoop;
          return syntaxError(XML_ERR_ILLEGAL_COLON_IN_NAME, &errPos);
        }
      }
      *pbPrefixDecl = true;
    }
    // The copied length includes the NUL. Users of a prefix declaration find the prefix itself six
    // units in, behind "xmlns:".
    memcpy(puzLocal, m_uzName, (uiLen + 1) * sizeof(TKUINT16));
    if (puiLocalLen) {
      *puiLocalLen = uiLen;
    }
    return TK_OK;
  }
  // uiLen serves as the mark for "no colon", since a colon's index is smaller than that.
  TKUINT uiColon = uiLen;
  for (TKUINT uiLoop = 0; uiLoop < uiLen; uiLoop++) {
    if (m_uzName[uiLoop] == ':') {
      if (uiColon != uiLen) {
        errPos.uiCol += uiLoop;
        return syntaxError(XML_ERR_ILLEGAL_COLON_IN_NAME, &errPos);
      }
      uiColon = uiLoop;
    }
  }
  if (uiColon == uiLen) {
    memcpy(puzLocal, m_uzName, (uiLen + 1) * sizeof(TKUINT16));
    if (puiLocalLen) {
      *puiLocalLen = uiLen;
    }
    return TK_OK;
  }
  // The local part starts a name of its own.
  const TKUINT16 uzFirst = uiColon + 1 < uiLen ? m_uzName[uiColon + 1] : 0;
  // Catches "a:" and "a:1b": name characters after the colon are not enough, the local part must
  // itself begin like a name.
  if (!xmlNameStart(uzFirst)) {
    errPos.uiCol += uiColon + 1;
    return syntaxError(XML_ERR_ILLEGAL_FIRST_NAME_CHAR, &errPos);
  }
  memcpy(puzPrefix, m_uzName, uiColon * sizeof(TKUINT16));
  puzPrefix[uiColon] = 0;
  // For "ab:cd" uiLen is 5 and uiColon 2, so three units are copied: 'c', 'd' and the NUL.
  memcpy(puzLocal, m_uzName + uiColon + 1, (uiLen - uiColon) * sizeof(TKUINT16));
  if (puiPrefixLen) {
    *puiPrefixLen = uiColon;
  }
  if (puiLocalLen) {
    *puiLocalLen = uiLen - uiColon - 1;
  }
  return TK_OK;
}

// Starts at the '&' and ends behind the ';', which must be on the same line. *pbHaveChar stays
// false for a reference that is well formed but yields no character, which can happen with bInDtd
// only.
RCODE F_XMLImport::processReference(bool bInDtd, TKUINT16 *puzChar, bool *pbHaveChar) {
  const Pos refPos = here();
  *pbHaveChar = false;
  m_uiCurrChar++; // '&'
  if (lineHas("#")) {
    m_uiCurrChar++;
    const bool bHex = lineHas("x");
    if (bHex) {
      m_uiCurrChar++;
    }
    TKUINT uiValue = 0;
    bool bDigits = false;
    for (;;) {
      if (m_uiCurrChar >= m_uiLineLen) {
        return syntaxError(XML_ERR_UNTERMINATED_CHAR_REF);
      }
      const TKUINT16 uzChar = m_puzLine[m_uiCurrChar];
      if (uzChar == ';') {
        break;
      }
      // hexValue serves both bases, because this test has already limited a decimal reference to
      // the digits.
      if (bHex ? !isHexDigit(uzChar) : (uzChar < '0' || uzChar > '9')) {
        return syntaxError(XML_ERR_INVALID_CHAR_REF);
      }
      // Past 0xFFFF the value is refused anyway: stop growing it.
      if (uiValue <= 0xFFFF) {
        // "&#65;" goes 6, then 6 * 10 + 5 = 65; "&#x41;" goes 4, then 4 * 16 + 1 = 65. The largest
        // value reached is 0xFFFF * 16 + 15, which fits easily.
        uiValue = uiValue * (bHex ? 16 : 10) + hexValue(uzChar);
      }
      bDigits = true;
      m_uiCurrChar++;
    }
    // The character must fit one 16-bit unit, and 0 is refused because stored text is ended by a
    // NUL. The error points at the '&', not at the ';'.
    if (!bDigits || uiValue == 0 || uiValue > 0xFFFF) {
      return syntaxError(XML_ERR_INVALID_CHAR_REF, &refPos);
    }
    m_uiCurrChar++; // ';'
    *puzChar = static_cast<TKUINT16>(uiValue);
    *pbHaveChar = true;
    return TK_OK;
  }
  TKUINT uiLen = 0;
  RCODE rc = getName(&uiLen);
  if (rc != TK_OK) {
    return rc;
  }
  if (!lineHas(";")) {
    return syntaxError(XML_ERR_EXPECTING_SEMI);
  }
  m_uiCurrChar++;
  static const struct {
    const char *pszName;
    TKUINT16 uzChar;
  } predefined[] = {{"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"apos", '\''}, {"quot", '"'}};
  for (const auto &entity : predefined) {
    const TKUINT uiEntityLen = static_cast<TKUINT>(strlen(entity.pszName));
    // The lengths are compared first, so "ltx" does not pass for "lt". Case counts: "&LT;" is not
    // predefined.
    bool bSame = uiEntityLen == uiLen;
    for (TKUINT uiLoop = 0; bSame && uiLoop < uiLen; uiLoop++) {
      bSame = m_uzName[uiLoop] == static_cast<TKUINT16>(entity.pszName[uiLoop]);
    }
    if (bSame) {
      *puzChar = entity.uzChar;
      *pbHaveChar = true;
      return TK_OK;
    }
  }
  // Within declarations a reference to some other entity is merely checked for its form.
  if (bInDtd) {
    return TK_OK;
  }
  // Entity declarations are parsed but not kept, so in content and attribute values nothing but
  // the five predefined names can be resolved.
  return syntaxError(XML_ERR_UNSUPPORTED_ENTITY, &refPos, TK_ERR_UNSUPPORTED);
}

// A system literal, or with bPublicId a public-id literal: matching quotes
// on one line.
RCODE F_XMLImport::processLiteral(bool bPublicId) {
  TKUINT16 uzQuote = 0;
  RCODE rc = peekChar(&uzQuote);
  if (rc != TK_OK) {
    return rc;
  }
  // The closing quote must be the same character as the opening one; the other kind of quote may
  // appear inside a system literal.
  if (!gv_pXml->isQuoteChar(uzQuote)) {
    return syntaxError(XML_ERR_EXPECTING_QUOTE);
  }
  m_uiCurrChar++;
  for (;;) {
    if (m_uiCurrChar >= m_uiLineLen) {
      return syntaxError(XML_ERR_QUOTE_BEFORE_EOL);
    }
    const TKUINT16 uzChar = m_puzLine[m_uiCurrChar];
    if (uzChar == uzQuote) {
      m_uiCurrChar++;
      return TK_OK;
    }
    // The closing quote is tested before this, so it ends the literal whether or not isPubidChar
    // accepts it.
    if (bPublicId && !gv_pXml->isPubidChar(uzChar)) {
      return syntaxError(XML_ERR_INVALID_PUBLIC_ID_CHAR);
    }
    m_uiCurrChar++;
  }
}

// A quoted value of a declaration that must end on its line; with
// bCheckReferences the parameter-entity and '&' references inside it are
// checked.
RCODE F_XMLImport::processQuotedLine(bool bCheckReferences) {
  TKUINT16 uzQuote = 0;
  RCODE rc = peekChar(&uzQuote);
  if (rc != TK_OK) {
    return rc;
  }
  if (!gv_pXml->isQuoteChar(uzQuote)) {
    return syntaxError(XML_ERR_EXPECTING_QUOTE);
  }
  m_uiCurrChar++;
  for (;;) {
    if (m_uiCurrChar >= m_uiLineLen) {
      return syntaxError(XML_ERR_QUOTE_BEFORE_EOL);
    }
    const TKUINT16 uzChar = m_puzLine[m_uiCurrChar];
    if (uzChar == uzQuote) {
      m_uiCurrChar++;
      return TK_OK;
    }
    // A parameter-entity reference must have the form %name; and is not expanded.
    if (bCheckReferences && uzChar == '%') {
      m_uiCurrChar++;
      TKUINT uiLen = 0;
      if ((rc = getName(&uiLen)) != TK_OK) {
        return rc;
      }
      if (!lineHas(";")) {
        return syntaxError(XML_ERR_EXPECTING_SEMI);
      }
      m_uiCurrChar++;
    } else if (bCheckReferences && uzChar == '&') {
      TKUINT16 uzRefChar = 0;
      bool bHaveChar = false;
      // The resulting character is dropped: only the form of the reference matters, because the
      // value itself is not stored.
      if ((rc = processReference(true, &uzRefChar, &bHaveChar)) != TK_OK) {
        return rc;
      }
    } else {
      m_uiCurrChar++;
    }
  }
}

// One of the choices between matching quotes, at the read position.
RCODE F_XMLImport::matchQuoted(const char *const *ppszChoices, TKUINT uiChoices,
                               TKUINT *puiMatched) {
  // Having no match is not an error here: *puiMatched is then uiChoices, one past the last index,
  // and nothing is consumed, so the caller can report the error that fits.
  TKUINT16 uzQuote = 0;
  RCODE rc = peekChar(&uzQuote);
  if (rc != TK_OK) {
    return rc;
  }
  *puiMatched = uiChoices;
  if (uzQuote != '"' && uzQuote != '\'') {
    return TK_OK;
  }
  for (TKUINT uiChoice = 0; uiChoice < uiChoices; uiChoice++) {
    const char *psz = ppszChoices[uiChoice];
    const TKUINT uiLen = static_cast<TKUINT>(strlen(psz));
    TKUINT uiPos = m_uiCurrChar + 1;
    // Strictly less, so that the closing quote behind the text also lies within the line. For
    // "1.0" in quotes starting at column 0, uiPos is 1 and the closing quote is at column 4, so
    // the line needs at least 5 characters.
    bool bSame = uiPos + uiLen < m_uiLineLen;
    for (TKUINT uiLoop = 0; bSame && uiLoop < uiLen; uiLoop++) {
      bSame = m_puzLine[uiPos + uiLoop] == static_cast<TKBYTE>(psz[uiLoop]);
    }
    if (bSame && m_puzLine[uiPos + uiLen] == uzQuote) {
      m_uiCurrChar = uiPos + uiLen + 1;
      *puiMatched = uiChoice;
      return TK_OK;
    }
  }
  return TK_OK;
}

// ---------------------------------------------------------------------------
// Prolog and document type declaration
// ---------------------------------------------------------------------------

RCODE F_XMLImport::processProlog() {
  RCODE rc;
  bool bDocType = false;
  // An end of input met between the items of the prolog is the normal end
  // of a stream of documents.
  m_bEofIsBoundary = true;
  if ((rc = skipWhitespace(false)) != TK_OK) {
    return rc;
  }
  m_bEofIsBoundary = false;
  // The XML declaration is looked for once, with nothing but white space before it. Later in the
  // prolog "<?" goes to processPI, which refuses the target xml.
  if (lineHas("<?xml")) {
    if ((rc = processXmlDecl()) != TK_OK) {
      return rc;
    }
  }
  // Ends at the first thing that is not a prolog item, normally the '<' of the root element. A
  // second "<!DOCTYPE" ends the loop too and is then refused by processSTag as a bad element name.
  for (;;) {
    m_bEofIsBoundary = true;
    if ((rc = skipWhitespace(false)) != TK_OK) {
      return rc;
    }
    m_bEofIsBoundary = false;
    if (lineHas("<!--")) {
      // Without a parent node, comments and processing instructions of the prolog are checked and
      // dropped.
      rc = processComment(nullptr);
    } else if (lineHas("<?")) {
      rc = processPI(nullptr);
    } else if (!bDocType && lineHas("<!DOCTYPE")) {
      bDocType = true;
      rc = processDocType();
    } else {
      return TK_OK;
    }
    if (rc != TK_OK) {
      return rc;
    }
  }
}

// Parses version, then optional encoding, then optional standalone, in this fixed order. Only the
// encoding has an effect on the import.
RCODE F_XMLImport::processXmlDecl() {
  static const char *const version[] = {"1.0"};
  static const char *const encoding[] = {"UTF-8", "utf-8", "us-ascii"};
  static const char *const standalone[] = {"yes", "no"};
  RCODE rc;
  TKUINT uiMatched = 0;
  bool bWhite = false;
  skipChars(5);
  if ((rc = skipWhitespace(true)) != TK_OK) {
    return rc;
  }
  if (!lineHas("version")) {
    return syntaxError(XML_ERR_EXPECTING_VERSION);
  }
  skipChars(7);
  if ((rc = skipWhitespace(false)) != TK_OK ||
      (rc = expectChar('=', XML_ERR_EXPECTING_EQ)) != TK_OK ||
      (rc = skipWhitespace(false)) != TK_OK ||
      (rc = matchQuoted(version, 1, &uiMatched)) != TK_OK) {
    return rc;
  }
  // With one choice in the list, 0 means "1.0" was found and 1 means no match.
  if (uiMatched != 0) {
    return syntaxError(XML_ERR_INVALID_VERSION_NUM);
  }
  if ((rc = skipWhitespace(false, &bWhite)) != TK_OK) {
    return rc;
  }
  if (bWhite && lineHas("encoding")) {
    skipChars(8);
    if ((rc = skipWhitespace(false)) != TK_OK ||
        (rc = expectChar('=', XML_ERR_EXPECTING_EQ)) != TK_OK ||
        (rc = skipWhitespace(false)) != TK_OK ||
        (rc = matchQuoted(encoding, 3, &uiMatched)) != TK_OK) {
      return rc;
    }
    // 3 is the number of choices, so it means none of them matched. The comparison is by exact
    // case: "UTF-8" and "utf-8" are listed separately.
    if (uiMatched == 3) {
      return syntaxError(XML_ERR_ENCODING_NOT_SUPPORTED);
    }
    // The current line is decoded already: the new mode applies from the
    // next line on.
    m_eEncoding = uiMatched == 2 ? AMBX_XML_BYTE_MODE : AMBX_XML_UTF8;
    m_stats.eXMLEncoding = m_eEncoding;
    // Sets bWhite afresh, so standalone needs white space of its own before it. Without an
    // encoding the value from behind the version still holds.
    if ((rc = skipWhitespace(false, &bWhite)) != TK_OK) {
      return rc;
    }
  }
  if (bWhite && lineHas("standalone")) {
    skipChars(10);
    if ((rc = skipWhitespace(false)) != TK_OK ||
        (rc = expectChar('=', XML_ERR_EXPECTING_EQ)) != TK_OK ||
        (rc = skipWhitespace(false)) != TK_OK ||
        (rc = matchQuoted(standalone, 2, &uiMatched)) != TK_OK) {
      return rc;
    }
    if (uiMatched == 2) {
      return syntaxError(XML_ERR_EXPECTING_YES_OR_NO);
    }
    if ((rc = skipWhitespace(false)) != TK_OK) {
      return rc;
    }
  }
  if (!lineHas("?>")) {
    return syntaxError(XML_ERR_EXPECTING_QUEST_GT);
  }
  skipChars(2);
  return TK_OK;
}

// SYSTEM and a system literal, or PUBLIC, a public-id literal and a system
// literal (optional with bPublicOnlyAllowed). *pbExternal tells whether
// either keyword was there.
RCODE F_XMLImport::processExternalId(bool bPublicOnlyAllowed, bool *pbExternal) {
  // Finding neither keyword is no error here; the caller looks at *pbExternal and decides whether
  // one was needed.
  RCODE rc;
  *pbExternal = false;
  if (lineHas("SYSTEM")) {
    *pbExternal = true;
    skipChars(6);
    if ((rc = skipWhitespace(true)) != TK_OK) {
      return rc;
    }
    return processLiteral(false);
  }
  if (lineHas("PUBLIC")) {
    *pbExternal = true;
    skipChars(6);
    if ((rc = skipWhitespace(true)) != TK_OK || (rc = processLiteral(true)) != TK_OK) {
      return rc;
    }
    if (bPublicOnlyAllowed) {
      bool bWhite = false;
      TKUINT16 uzChar = 0;
      if ((rc = skipWhitespace(false, &bWhite)) != TK_OK || (rc = peekChar(&uzChar)) != TK_OK) {
        return rc;
      }
      // After a lone public id the white space has been used up already, which does no harm
      // because the callers go on with optional white space.
      if (!bWhite || !gv_pXml->isQuoteChar(uzChar)) {
        return TK_OK;
      }
    } else if ((rc = skipWhitespace(true)) != TK_OK) {
      return rc;
    }
    return processLiteral(false);
  }
  return TK_OK;
}

// Checks a document type declaration from "<!DOCTYPE" to its '>'. Nothing in it reaches the
// database: the name is not compared with the root element, and declared defaults and entities
// have no effect on the content.
RCODE F_XMLImport::processDocType() {
  RCODE rc;
  TKUINT uiLen = 0;
  bool bWhite = false;
  bool bExternal = false;
  TKUINT16 uzChar = 0;
  skipChars(9);
  if ((rc = skipWhitespace(true)) != TK_OK || (rc = getName(&uiLen)) != TK_OK ||
      (rc = skipWhitespace(false, &bWhite)) != TK_OK) {
    return rc;
  }
  // An external id must be set off from the name by white space; without it only '[' or '>' may
  // follow.
  if (bWhite) {
    if ((rc = processExternalId(false, &bExternal)) != TK_OK) {
      return rc;
    }
    if (bExternal && (rc = skipWhitespace(false)) != TK_OK) {
      return rc;
    }
  }
  if ((rc = peekChar(&uzChar)) != TK_OK) {
    return rc;
  }
  if (uzChar == '[') {
    m_uiCurrChar++;
    if ((rc = processMarkupDecls()) != TK_OK || (rc = skipWhitespace(false)) != TK_OK) {
      return rc;
    }
  }
  return expectChar('>', XML_ERR_EXPECTING_GT);
}

// Runs from behind the '[' of the internal subset through its ']'. The methods it calls start at
// their "<!" or "<?" and end behind their closing mark.
RCODE F_XMLImport::processMarkupDecls() {
  RCODE rc;
  TKUINT16 uzChar = 0;
  for (;;) {
    if ((rc = skipWhitespace(false)) != TK_OK || (rc = peekChar(&uzChar)) != TK_OK) {
      return rc;
    }
    if (uzChar == ']') {
      m_uiCurrChar++;
      return TK_OK;
    }
    // A parameter-entity reference between declarations is checked for its form and skipped, not
    // replaced by its text.
    if (uzChar == '%') {
      TKUINT uiLen = 0;
      m_uiCurrChar++;
      if ((rc = getName(&uiLen)) != TK_OK) {
        return rc;
      }
      if (!lineHas(";")) {
        return syntaxError(XML_ERR_EXPECTING_SEMI);
      }
      m_uiCurrChar++;
      continue;
    }
    if (lineHas("<!--")) {
      rc = processComment(nullptr);
    } else if (lineHas("<?")) {
      rc = processPI(nullptr);
    } else if (lineHas("<!ENTITY")) {
      rc = processEntityDecl();
    } else if (lineHas("<!ELEMENT")) {
      rc = processElementDecl();
    } else if (lineHas("<!ATTLIST")) {
      rc = processAttListDecl();
    } else if (lineHas("<!NOTATION")) {
      rc = processNotationDecl();
    } else {
      rc = syntaxError(XML_ERR_INVALID_XML_MARKUP);
    }
    if (rc != TK_OK) {
      return rc;
    }
  }
}

RCODE F_XMLImport::processEntityDecl() {
  RCODE rc;
  TKUINT uiLen = 0;
  TKUINT16 uzChar = 0;
  bool bParameter = false;
  bool bExternal = false;
  skipChars(8);
  if ((rc = skipWhitespace(true)) != TK_OK || (rc = peekChar(&uzChar)) != TK_OK) {
    return rc;
  }
  // The '%' that marks a parameter entity stands alone, with white space on both sides, unlike a
  // reference, where the name follows it directly.
  if (uzChar == '%') {
    bParameter = true;
    m_uiCurrChar++;
    if ((rc = skipWhitespace(true)) != TK_OK) {
      return rc;
    }
  }
  if ((rc = getName(&uiLen)) != TK_OK || (rc = skipWhitespace(true)) != TK_OK ||
      (rc = peekChar(&uzChar)) != TK_OK) {
    return rc;
  }
  // A quoted value makes an internal entity; otherwise SYSTEM or PUBLIC must follow. The value has
  // to end on the line it starts on.
  if (gv_pXml->isQuoteChar(uzChar)) {
    if ((rc = processQuotedLine(true)) != TK_OK) {
      return rc;
    }
  } else {
    if ((rc = processExternalId(false, &bExternal)) != TK_OK) {
      return rc;
    }
    // Neither a quote nor an external id was found, so the error names the quote as the missing
    // item.
    if (!bExternal) {
      return syntaxError(XML_ERR_EXPECTING_QUOTE);
    }
    // A parameter entity cannot have a notation, so NDATA after one is refused at the '>' check
    // below.
    if (!bParameter) {
      // A general external entity may name its notation: NDATA and a name.
      bool bWhite = false;
      if ((rc = skipWhitespace(false, &bWhite)) != TK_OK || (rc = peekChar(&uzChar)) != TK_OK) {
        return rc;
      }
      // The '>' may follow the literal directly, but NDATA needs white space before it.
      if (uzChar != '>') {
        if (!bWhite || !lineHas("NDATA")) {
          return syntaxError(XML_ERR_EXPECTING_NDATA);
        }
        skipChars(5);
        if ((rc = skipWhitespace(true)) != TK_OK || (rc = getName(&uiLen)) != TK_OK) {
          return rc;
        }
      }
    }
  }
  if ((rc = skipWhitespace(false)) != TK_OK) {
    return rc;
  }
  return expectChar('>', XML_ERR_EXPECTING_GT);
}

// The content is EMPTY, ANY or a model in parentheses. It is checked for form only and does not
// restrict the elements imported later.
RCODE F_XMLImport::processElementDecl() {
  RCODE rc;
  TKUINT uiLen = 0;
  TKUINT16 uzChar = 0;
  skipChars(9);
  if ((rc = skipWhitespace(true)) != TK_OK || (rc = getName(&uiLen)) != TK_OK ||
      (rc = skipWhitespace(true)) != TK_OK || (rc = peekChar(&uzChar)) != TK_OK) {
    return rc;
  }
  if (lineHas("EMPTY")) {
    skipChars(5);
  } else if (lineHas("ANY")) {
    skipChars(3);
  } else if (uzChar == '(') {
    if ((rc = processContentModel()) != TK_OK) {
      return rc;
    }
  } else {
    return syntaxError(XML_ERR_EXPECTING_LPAREN);
  }
  if ((rc = skipWhitespace(false)) != TK_OK) {
    return rc;
  }
  return expectChar('>', XML_ERR_EXPECTING_GT);
}

// A content model from its '(': mixed content, or a children group of
// names and nested groups. Nested groups are kept on a heap array, not on
// the thread's stack.
RCODE F_XMLImport::processContentModel() {
  RCODE rc;
  TKUINT uiLen = 0;
  TKUINT16 uzChar = 0;
  m_uiCurrChar++; // '('
  if ((rc = skipWhitespace(false)) != TK_OK || (rc = peekChar(&uzChar)) != TK_OK) {
    return rc;
  }
  if (uzChar == '#') {
    if (!lineHas("#PCDATA")) {
      return syntaxError(XML_ERR_EXPECTING_PCDATA);
    }
    skipChars(7);
    // Once a name is listed the group must end in ")*". "(#PCDATA)" and "(#PCDATA)*" pass,
    // "(#PCDATA|a)" does not.
    bool bNames = false;
    for (;;) {
      if ((rc = skipWhitespace(false)) != TK_OK || (rc = peekChar(&uzChar)) != TK_OK) {
        return rc;
      }
      if (uzChar == '|') {
        m_uiCurrChar++;
        if ((rc = skipWhitespace(false)) != TK_OK || (rc = getName(&uiLen)) != TK_OK) {
          return rc;
        }
        bNames = true;
      } else if (uzChar == ')') {
        m_uiCurrChar++;
        if (lineHas("*")) {
          m_uiCurrChar++;
        } else if (bNames) {
          return syntaxError(XML_ERR_EXPECTING_ASTERISK);
        }
        return TK_OK;
      } else {
        return syntaxError(XML_ERR_BAD_LIST_SEPARATOR);
      }
    }
  }

  // The separator of each open group (0 while none has been seen).
  TKUINT16 *puzSeparators = nullptr;
  // The loop below alternates between expecting an item and expecting a separator or ')'. For
  // "(a,(b|c)*)": a, ',', a second group opens with b, '|', c; its ")*" brings the depth from 2
  // back to 1, and the last ')' to 0, which ends the model.
  TKUINT uiDepth = 0;
  TKUINT uiCapacity = 0;
  bool bExpectItem = true;
  auto pushGroup = [&]() -> RCODE {
    if (uiDepth == uiCapacity) {
      const TKUINT uiNewCapacity = f_grownCapacity(uiCapacity, uiDepth + 1, 64, sizeof(TKUINT16));
      RCODE rcAlloc =
          uiNewCapacity ? f_realloc(uiNewCapacity * sizeof(TKUINT16), &puzSeparators) : TK_ERR_MEM;
      if (rcAlloc != TK_OK) {
        return rcAlloc;
      }
      uiCapacity = uiNewCapacity;
    }
    // A new group starts without a separator, so its first '|' or ',' settles which one it uses.
    puzSeparators[uiDepth++] = 0;
    return TK_OK;
  };
  if ((rc = pushGroup()) != TK_OK) {
    goto Exit;
  }
  for (;;) {
    if ((rc = skipWhitespace(false)) != TK_OK || (rc = peekChar(&uzChar)) != TK_OK) {
      goto Exit;
    }
    if (bExpectItem) {
      if (uzChar == '(') {
        m_uiCurrChar++;
        if ((rc = pushGroup()) != TK_OK) {
          goto Exit;
        }
        continue;
      }
      // A ')' where an item is due means an empty group or a separator with nothing behind it, as
      // in "(a,)".
      if (uzChar == ')') {
        rc = syntaxError(XML_ERR_MISPLACED_RPAREN);
        goto Exit;
      }
      if ((rc = getName(&uiLen)) != TK_OK) {
        goto Exit;
      }
      if (lineHas("*") || lineHas("+") || lineHas("?")) {
        m_uiCurrChar++;
      }
      bExpectItem = false;
      continue;
    }
    if (uzChar == '|' || uzChar == ',') {
      // This reference points into the heap array and is used up before pushGroup can move that
      // array.
      TKUINT16 &uzSeparator = puzSeparators[uiDepth - 1];
      // "(a,b|c)" is refused here, while "(a,(b|c))" is fine because the inner group has an entry
      // of its own.
      if (uzSeparator && uzSeparator != uzChar) {
        rc = syntaxError(XML_ERR_MIXED_CHOICE_AND_SEQ);
        goto Exit;
      }
      uzSeparator = uzChar;
      m_uiCurrChar++;
      bExpectItem = true;
      continue;
    }
    if (uzChar == ')') {
      m_uiCurrChar++;
      if (lineHas("*") || lineHas("+") || lineHas("?")) {
        m_uiCurrChar++;
      }
      // After an inner group closes, bExpectItem is still false, so the closed group counts as an
      // item and a separator or ')' has to follow.
      if (--uiDepth == 0) {
        break;
      }
      continue;
    }
    rc = syntaxError(XML_ERR_BAD_LIST_SEPARATOR);
    goto Exit;
  }
Exit:
  // Both the normal end and the errors pass through here, so the array is released in either case.
  f_free(&puzSeparators);
  return rc;
}

RCODE F_XMLImport::processAttListDecl() {
  RCODE rc;
  TKUINT uiLen = 0;
  TKUINT16 uzChar = 0;
  TKUINT uiDefs = 0;
  skipChars(9);
  if ((rc = skipWhitespace(true)) != TK_OK || (rc = getName(&uiLen)) != TK_OK) {
    return rc;
  }
  for (;;) {
    if ((rc = peekChar(&uzChar)) != TK_OK) {
      return rc;
    }
    // White space must come before each definition, while a '>' may follow directly. Anything else
    // here is reported as a missing '>'.
    if (!isWhite(uzChar)) {
      if (uzChar != '>') {
        return syntaxError(XML_ERR_EXPECTING_GT);
      }
    } else if ((rc = skipWhitespace(false)) != TK_OK || (rc = peekChar(&uzChar)) != TK_OK) {
      return rc;
    }
    if (uzChar == '>') {
      // uiDefs counts complete definitions; a list that names an element but defines no attribute
      // is refused.
      if (!uiDefs) {
        return syntaxError(XML_ERR_MUST_HAVE_ONE_ATT_DEF);
      }
      m_uiCurrChar++;
      return TK_OK;
    }
    // Name, type, default.
    if ((rc = getName(&uiLen)) != TK_OK || (rc = skipWhitespace(true)) != TK_OK ||
        (rc = processAttType()) != TK_OK || (rc = skipWhitespace(true)) != TK_OK) {
      return rc;
    }
    if (lineHas("#REQUIRED")) {
      skipChars(9);
    } else if (lineHas("#IMPLIED")) {
      skipChars(8);
    } else if (lineHas("#FIXED")) {
      skipChars(6);
      if ((rc = skipWhitespace(true)) != TK_OK || (rc = processQuotedLine(true)) != TK_OK) {
        return rc;
      }
    } else {
      // What remains is a plain default value, which must be quoted and end on its line. It is
      // checked but not applied to elements that lack the attribute.
      if ((rc = peekChar(&uzChar)) != TK_OK) {
        return rc;
      }
      if (!gv_pXml->isQuoteChar(uzChar)) {
        return syntaxError(XML_ERR_INVALID_DEFAULT_DECL);
      }
      if ((rc = processQuotedLine(true)) != TK_OK) {
        return rc;
      }
    }
    uiDefs++;
  }
}

// Accepts a type keyword, NOTATION with a list of names, or a bare list of name tokens. Keywords
// are matched by lineHas, which looks at leading text only: trying "ID" first would leave "REFS"
// of "IDREFS" unread.
RCODE F_XMLImport::processAttType() {
  // Longer keywords before their prefixes.
  static const char *const keywords[] = {"CDATA",    "IDREFS", "IDREF",    "ID",
                                         "ENTITIES", "ENTITY", "NMTOKENS", "NMTOKEN"};
  RCODE rc;
  TKUINT16 uzChar = 0;
  for (const char *pszKeyword : keywords) {
    if (lineHas(pszKeyword)) {
      skipChars(strlen(pszKeyword));
      return TK_OK;
    }
  }
  const bool bNotation = lineHas("NOTATION");
  if (bNotation) {
    skipChars(8);
    if ((rc = skipWhitespace(true)) != TK_OK || (rc = peekChar(&uzChar)) != TK_OK) {
      return rc;
    }
    if (uzChar != '(') {
      return syntaxError(XML_ERR_EXPECTING_LPAREN);
    }
  } else {
    if ((rc = peekChar(&uzChar)) != TK_OK) {
      return rc;
    }
    if (uzChar != '(') {
      return syntaxError(XML_ERR_INVALID_ATT_TYPE);
    }
  }
  m_uiCurrChar++;
  for (;;) {
    if ((rc = skipWhitespace(false)) != TK_OK) {
      return rc;
    }
    if (bNotation) {
      // Notations are full names, so each needs a proper first character.
      TKUINT uiLen = 0;
      if ((rc = getName(&uiLen)) != TK_OK) {
        return rc;
      }
    } else {
      // A name token: one or more name characters.
      TKUINT uiChars = 0;
      // A name token may begin with any name character, so "1" or "-a" is accepted here though
      // getName would refuse it.
      while (m_uiCurrChar < m_uiLineLen && gv_pXml->isNameChar(m_puzLine[m_uiCurrChar])) {
        m_uiCurrChar++;
        uiChars++;
      }
      if (!uiChars) {
        return syntaxError(XML_ERR_EMPTY_NAME_TOKEN);
      }
    }
    if ((rc = skipWhitespace(false)) != TK_OK || (rc = peekChar(&uzChar)) != TK_OK) {
      return rc;
    }
    if (uzChar == ')') {
      m_uiCurrChar++;
      return TK_OK;
    }
    if (uzChar != '|') {
      return syntaxError(XML_ERR_BAD_LIST_SEPARATOR);
    }
    m_uiCurrChar++;
  }
}

// A notation may have a public id without a system literal, which is why processExternalId is
// called with true here.
RCODE F_XMLImport::processNotationDecl() {
  RCODE rc;
  TKUINT uiLen = 0;
  bool bExternal = false;
  skipChars(10);
  if ((rc = skipWhitespace(true)) != TK_OK || (rc = getName(&uiLen)) != TK_OK ||
      (rc = skipWhitespace(true)) != TK_OK || (rc = processExternalId(true, &bExternal)) != TK_OK) {
    return rc;
  }
  if (!bExternal) {
    return syntaxError(XML_ERR_EXPECTING_SYSTEM_OR_PUBLIC);
  }
  if ((rc = skipWhitespace(false)) != TK_OK) {
    return rc;
  }
  return expectChar('>', XML_ERR_EXPECTING_GT);
}

// "<!--" up to "-->" on one line; lines in between join with LF. With a
// parent the text becomes its last child, else it is dropped.
RCODE F_XMLImport::processComment(IF_DOMNode *pParent) {
  RCODE rc = TK_OK;
  TKUINT16 uzChar = 0;
  IF_DOMNode *pNode = nullptr;
  // The value buffer is free at this point: processDocument flushes an element's pending text
  // before it handles markup.
  m_uiValueLen = 0;
  skipChars(4);
  for (;;) {
    if ((rc = ensureLine()) != TK_OK) {
      return rc;
    }
    // Tested at each character, before that character is taken, so "<!---->" gives an empty
    // comment.
    if (lineHas("-->")) {
      skipChars(3);
      break;
    }
    if ((rc = nextChar(&uzChar)) != TK_OK) {
      return rc;
    }
    if (pParent) {
      if ((rc = valueReserve(sizeof(TKUINT16))) != TK_OK) {
        return rc;
      }
      memcpy(m_pucValue + m_uiValueLen, &uzChar, sizeof(TKUINT16));
      m_uiValueLen += sizeof(TKUINT16);
    }
  }
  if (!pParent) {
    return TK_OK;
  }
  // The node is made after the closing mark was found, so an unfinished comment leaves no node
  // behind.
  if ((rc = pParent->createNode(m_pDb, COMMENT_NODE, 0, AMBX_LAST_CHILD, &pNode, nullptr)) !=
      TK_OK) {
    return syntaxError(XML_ERR_CREATING_COMMENT_NODE, nullptr, rc);
  }
  // An empty comment still gets its node, just without a value.
  if (m_uiValueLen) {
    if ((rc = valueReserve(sizeof(TKUINT16))) == TK_OK) {
      // setUnicode is given 0 as length and text that ends in a NUL. The NUL is written behind the
      // text and is not counted in m_uiValueLen.
      memset(m_pucValue + m_uiValueLen, 0, sizeof(TKUINT16));
      rc = pNode->setUnicode(m_pDb, reinterpret_cast<const TKUINT16 *>(m_pucValue), 0, true, 0);
    }
  }
  m_uiValueLen = 0;
  pNode->Release();
  return rc;
}

// The section becomes a node of its own, not joined to the text around it. Its characters are
// stored as they are: no references are resolved, and white space is kept even under
// XML_IMPORT_TRIM.
RCODE F_XMLImport::processCDATA(IF_DOMNode *pParent) {
  RCODE rc = TK_OK;
  TKUINT16 uzChar = 0;
  IF_DOMNode *pNode = nullptr;
  m_uiValueLen = 0;
  skipChars(9);
  for (;;) {
    if ((rc = ensureLine()) != TK_OK) {
      return rc;
    }
    // Of "]]]>" the first ']' is taken as text, and the mark is recognised one character later.
    if (lineHas("]]>")) {
      skipChars(3);
      break;
    }
    if ((rc = nextChar(&uzChar)) != TK_OK || (rc = valueReserve(sizeof(TKUINT16))) != TK_OK) {
      return rc;
    }
    memcpy(m_pucValue + m_uiValueLen, &uzChar, sizeof(TKUINT16));
    m_uiValueLen += sizeof(TKUINT16);
  }
  if ((rc = pParent->createNode(m_pDb, CDATA_SECTION_NODE, 0, AMBX_LAST_CHILD, &pNode, nullptr)) !=
      TK_OK) {
    return syntaxError(XML_ERR_CREATING_CDATA_NODE, nullptr, rc);
  }
  // An empty section still leaves a node in the tree, without a value.
  if (m_uiValueLen) {
    if ((rc = valueReserve(sizeof(TKUINT16))) == TK_OK) {
      memset(m_pucValue + m_uiValueLen, 0, sizeof(TKUINT16));
      rc = pNode->setUnicode(m_pDb, reinterpret_cast<const TKUINT16 *>(m_pucValue), 0, true, 0);
    }
  }
  m_uiValueLen = 0;
  pNode->Release();
  return rc;
}

// "<?" target, white space, data up to "?>". With a parent the node takes
// the target as its value, replaced by the data when there is any.
RCODE F_XMLImport::processPI(IF_DOMNode *pParent) {
  RCODE rc = TK_OK;
  TKUINT uiLen = 0;
  TKUINT16 uzChar = 0;
  IF_DOMNode *pNode = nullptr;
  skipChars(2);
  const Pos targetPos = here();
  if ((rc = getName(&uiLen)) != TK_OK) {
    return rc;
  }
  // Applies to a target that merely begins with these letters as well, in any case. The position
  // was saved beforehand because getName has moved past the target.
  if (uiLen >= 3 && asciiLower(m_uzName[0]) == 'x' && asciiLower(m_uzName[1]) == 'm' &&
      asciiLower(m_uzName[2]) == 'l') {
    return syntaxError(XML_ERR_XML_PI_TARGET, &targetPos);
  }
  if (pParent) {
    if ((rc = pParent->createNode(m_pDb, PROCESSING_INSTRUCTION_NODE, 0, AMBX_LAST_CHILD, &pNode,
                                  nullptr)) != TK_OK) {
      return syntaxError(XML_ERR_CREATING_PI_NODE, nullptr, rc);
    }
    // The target is stored at once, since m_uzName does not outlast the next name read.
    if ((rc = pNode->setUnicode(m_pDb, m_uzName, 0, true, 0)) != TK_OK) {
      goto Exit;
    }
  }
  if ((rc = skipWhitespace(true)) != TK_OK) {
    goto Exit;
  }
  m_uiValueLen = 0;
  for (;;) {
    if ((rc = ensureLine()) != TK_OK) {
      goto Exit;
    }
    if (lineHas("?>")) {
      skipChars(2);
      break;
    }
    if ((rc = nextChar(&uzChar)) != TK_OK) {
      goto Exit;
    }
    // Without a node the data is only read past, so the prolog's instructions cost no buffer
    // space.
    if (pNode) {
      if ((rc = valueReserve(sizeof(TKUINT16))) != TK_OK) {
        goto Exit;
      }
      memcpy(m_pucValue + m_uiValueLen, &uzChar, sizeof(TKUINT16));
      m_uiValueLen += sizeof(TKUINT16);
    }
  }
  if (pNode && m_uiValueLen) {
    if ((rc = valueReserve(sizeof(TKUINT16))) != TK_OK) {
      goto Exit;
    }
    memset(m_pucValue + m_uiValueLen, 0, sizeof(TKUINT16));
    rc = pNode->setUnicode(m_pDb, reinterpret_cast<const TKUINT16 *>(m_pucValue), 0, true, 0);
  }
Exit:
  // The failures that jump here may leave half a value in the shared buffer; clearing it keeps
  // that out of whatever is collected next.
  m_uiValueLen = 0;
  if (pNode) {
    pNode->Release();
  }
  return rc;
}

// ---------------------------------------------------------------------------
// Values
// ---------------------------------------------------------------------------

RCODE F_XMLImport::valueReserve(TKUINT uiMore) {
  if (m_uiValueLen + uiMore <= m_uiValueBufSize) {
    return TK_OK;
  }
  // Sizes are in bytes here, so a character asks for two. The first test keeps the sum of length
  // and uiMore from wrapping, and a result of 0 is reported as lack of memory.
  const TKUINT uiNewSize =
      uiMore <= ~static_cast<TKUINT>(0) - m_uiValueLen
          ? f_grownCapacity(m_uiValueBufSize, m_uiValueLen + uiMore, VALUE_GROWTH)
          : 0;
  if (!uiNewSize) {
    return TK_ERR_MEM;
  }
  RCODE rc = f_realloc(uiNewSize, &m_pucValue);
  if (rc == TK_OK) {
    // On failure the old size stays in force, matching the buffer that is still there.
    m_uiValueBufSize = uiNewSize;
  }
  return rc;
}

// Adds one character to the text of the innermost open element, so at least one frame must be
// open. An element of type NO_DATA_TYPE discards its text here.
RCODE F_XMLImport::addValueChar(TKUINT16 uzChar, bool bFromReference) {
  const Frame &frame = m_pFrames[m_uiFrameCount - 1];
  if (frame.uiDataType == NO_DATA_TYPE) {
    return TK_OK;
  }
  if (m_uiFlags & XML_IMPORT_TRIM) {
    // White space written as a reference, such as "&#32;", counts as text and survives trimming at
    // either end.
    if (!bFromReference && isWhite(uzChar)) {
      if (!m_uiValueLen) {
        return TK_OK;
      }
      // Notes the byte offset where the last run of white space begins. For "ab  " that is 4, and
      // flushElementValue cuts the value back to it; a later non-white character clears the note,
      // so inner white space stays.
      if (!m_bTrailingWhite) {
        m_bTrailingWhite = true;
        m_uiTrailingWhite = m_uiValueLen;
      }
    } else {
      m_bTrailingWhite = false;
    }
  }
  RCODE rc = valueReserve(sizeof(TKUINT16));
  if (rc != TK_OK) {
    return rc;
  }
  memcpy(m_pucValue + m_uiValueLen, &uzChar, sizeof(TKUINT16));
  m_uiValueLen += sizeof(TKUINT16);
  return TK_OK;
}

// The batch form of addValueChar for literal characters of one line. On failure *puiDone tells how
// many characters went in, so that the caller can place the error.
RCODE F_XMLImport::addValueRun(const TKUINT16 *puzChars, TKUINT uiCount, TKUINT *puiDone) {
  const Frame &frame = m_pFrames[m_uiFrameCount - 1];
  RCODE rc;
  *puiDone = uiCount;
  if (frame.uiDataType == NO_DATA_TYPE) {
    return TK_OK;
  }
  if (valueReserve(uiCount * sizeof(TKUINT16)) != TK_OK) {
    // Without room for the whole run, it goes as far as single characters
    // would have gone.
    for (TKUINT uiLoop = 0; uiLoop < uiCount; uiLoop++) {
      if ((rc = addValueChar(puzChars[uiLoop], false)) != TK_OK) {
        *puiDone = uiLoop;
        return rc;
      }
    }
    return TK_OK;
  }
  if (!(m_uiFlags & XML_IMPORT_TRIM)) {
    memcpy(m_pucValue + m_uiValueLen, puzChars, uiCount * sizeof(TKUINT16));
    m_uiValueLen += uiCount * sizeof(TKUINT16);
    return TK_OK;
  }
  // What addValueChar does one character after the other: white space
  // before the value's first character is dropped, and the last run of
  // white space is noted so that it can be dropped at the end.
  TKUINT uiFrom = 0;
  // Leading white space is dropped only while the value is empty; later it may lie between two
  // words.
  if (!m_uiValueLen) {
    while (uiFrom < uiCount && xmlWhite(puzChars[uiFrom])) {
      uiFrom++;
    }
  }
  // For " ab " on an empty value uiFrom is 1 and uiWhiteFrom is 3: "ab" goes in as 4 bytes, the
  // trailing run is noted at offset 4, and the last blank follows it.
  TKUINT uiWhiteFrom = uiCount;
  while (uiWhiteFrom > uiFrom && xmlWhite(puzChars[uiWhiteFrom - 1])) {
    uiWhiteFrom--;
  }
  if (uiWhiteFrom > uiFrom) {
    const TKUINT uiBytes = (uiWhiteFrom - uiFrom) * sizeof(TKUINT16);
    memcpy(m_pucValue + m_uiValueLen, puzChars + uiFrom, uiBytes);
    m_uiValueLen += uiBytes;
    m_bTrailingWhite = false;
  }
  if (uiWhiteFrom < uiCount) {
    // If an earlier run already ended in white space and this one is white throughout, the older
    // offset stays, so the whole stretch can be dropped.
    if (!m_bTrailingWhite) {
      m_bTrailingWhite = true;
      m_uiTrailingWhite = m_uiValueLen;
    }
    const TKUINT uiBytes = (uiCount - uiWhiteFrom) * sizeof(TKUINT16);
    memcpy(m_pucValue + m_uiValueLen, puzChars + uiWhiteFrom, uiBytes);
    m_uiValueLen += uiBytes;
  }
  return TK_OK;
}

RCODE F_XMLImport::setNumberValue(IF_DOMNode *pNode, const TKUINT16 *puzValue, TKUINT uiLen) {
  TKUINT64 ui64Num = 0;
  bool bNeg = false;
  RCODE rc = unicodeToNumber64(puzValue, uiLen, &ui64Num, &bNeg);
  if (rc != TK_OK) {
    return rc;
  }
  if (bNeg) {
    // Subtracting from 0 in unsigned arithmetic gives the two's complement pattern: 5 becomes
    // 0xFFFFFFFFFFFFFFFB, which reads as -5. This also reaches the smallest signed value, whose
    // magnitude has no positive signed form.
    return pNode->setINT64(m_pDb, static_cast<TKINT64>(0 - ui64Num), 0);
  }
  return pNode->setUINT64(m_pDb, ui64Num, 0);
}

// Turns the collected content of the innermost element into a data node. It is called before
// markup is handled, so text on either side of a child element ends up in separate nodes, in
// document order.
RCODE F_XMLImport::flushElementValue() {
  const Frame &frame = m_pFrames[m_uiFrameCount - 1];
  RCODE rc = TK_OK;
  IF_DOMNode *pData = nullptr;
  if (m_bTrailingWhite) {
    m_uiValueLen = m_uiTrailingWhite;
    m_bTrailingWhite = false;
  }
  // Nothing left means no node, so under trimming the indentation between elements leaves no trace
  // in the tree.
  if (!m_uiValueLen) {
    return TK_OK;
  }
  if ((rc = frame.pNode->createNode(m_pDb, DATA_NODE, 0, AMBX_LAST_CHILD, &pData, nullptr)) !=
      TK_OK) {
    rc = syntaxError(XML_ERR_CREATING_DATA_NODE, nullptr, rc);
    goto Exit;
  }
  switch (frame.uiDataType) {
  case TEXT_DATA_TYPE:
    if ((rc = valueReserve(sizeof(TKUINT16))) != TK_OK) {
      goto Exit;
    }
    // The room for this NUL was reserved just above; m_uiValueLen stays at the length of the text.
    memset(m_pucValue + m_uiValueLen, 0, sizeof(TKUINT16));
    if ((rc = ambImportText(m_pDb, static_cast<F_DOMNode *>(pData),
                            reinterpret_cast<const TKUINT16 *>(m_pucValue))) == TK_OK) {
      m_stats.ui64Texts++;
    }
    break;
  case NUMBER_DATA_TYPE:
    // The buffer length is in bytes and the number routine counts characters, hence the division.
    rc = setNumberValue(pData, reinterpret_cast<const TKUINT16 *>(m_pucValue),
                        m_uiValueLen / sizeof(TKUINT16));
    break;
  case BINARY_DATA_TYPE:
    // For a binary element the buffer already holds decoded bytes from getBinaryVal, not
    // characters.
    rc = pData->setBinary(m_pDb, m_pucValue, m_uiValueLen, true, 0);
    break;
  default:
    rc = TK_ERR_UNSUPPORTED;
    break;
  }
Exit:
  // Emptied on failure too, so a value is not stored a second time.
  m_uiValueLen = 0;
  if (pData) {
    pData->Release();
  }
  return rc;
}

// Binary element content up to the next '<': pairs of hexadecimal digits,
// each optionally after "0x", each optionally followed by white space and
// a ','.
RCODE F_XMLImport::getBinaryVal() {
  RCODE rc;
  TKUINT16 uzChar = 0;
  for (;;) {
    if ((rc = skipWhitespace(false)) != TK_OK || (rc = peekChar(&uzChar)) != TK_OK) {
      return rc;
    }
    if (uzChar == '<') {
      return TK_OK;
    }
    if (lineHas("0x") || lineHas("0X")) {
      skipChars(2);
      // After one "0x" two digits have to follow, so "0x0x1F" is refused.
      if (lineHas("0x") || lineHas("0X")) {
        return syntaxError(XML_ERR_BAD_BINARY_ELEMENT);
      }
    }
    // Both digits of a pair must stand together on one line.
    if (m_uiCurrChar + 1 >= m_uiLineLen || !isHexDigit(m_puzLine[m_uiCurrChar]) ||
        !isHexDigit(m_puzLine[m_uiCurrChar + 1])) {
      return syntaxError(XML_ERR_BAD_BINARY_ELEMENT);
    }
    // "1F" gives (1 << 4) | 15 = 31. Letters may be of either case.
    const TKBYTE ucByte = static_cast<TKBYTE>((hexValue(m_puzLine[m_uiCurrChar]) << 4) |
                                              hexValue(m_puzLine[m_uiCurrChar + 1]));
    skipChars(2);
    if ((rc = valueReserve(1)) != TK_OK) {
      return rc;
    }
    m_pucValue[m_uiValueLen++] = ucByte;
    if ((rc = skipWhitespace(false)) != TK_OK || (rc = peekChar(&uzChar)) != TK_OK) {
      return rc;
    }
    // A comma between pairs is optional, so "0x1F, 0xA0" and "1FA0" give the same two bytes.
    if (uzChar == ',') {
      m_uiCurrChar++;
    }
  }
}

// A binary attribute value: the same pairs, but any other character ends
// the value quietly. The bytes go to the value buffer.
RCODE F_XMLImport::getBinaryAttrVal(const Attr *pAttr, TKUINT *puiBytes) {
  const TKUINT16 *puz = pAttr->puzValue;
  RCODE rc;
  // The attribute's text lies in the pool, so filling the shared value buffer does not disturb it.
  // The caller resets the length once the bytes are stored.
  m_uiValueLen = 0;
  *puiBytes = 0;
  if (!puz) {
    return TK_OK;
  }
  for (;;) {
    while (*puz && isWhite(*puz)) {
      puz++;
    }
    // Looking one character ahead stays inside the string, because the second test runs only if
    // the first character is '0' and not the closing NUL.
    if (puz[0] == '0' && (puz[1] == 'x' || puz[1] == 'X')) {
      puz += 2;
      if (puz[0] == '0' && (puz[1] == 'x' || puz[1] == 'X')) {
        return syntaxError(XML_ERR_BAD_BINARY_ATTRIBUTE, &pAttr->valuePos);
      }
    }
    // The closing NUL also ends up here, being no hexadecimal digit.
    if (!isHexDigit(puz[0])) {
      break;
    }
    if (!isHexDigit(puz[1])) {
      // Half a pair is an error, unlike a character that starts no pair.
      return syntaxError(XML_ERR_BAD_BINARY_ATTRIBUTE, &pAttr->valuePos);
    }
    if ((rc = valueReserve(1)) != TK_OK) {
      return rc;
    }
    m_pucValue[m_uiValueLen++] = static_cast<TKBYTE>((hexValue(puz[0]) << 4) | hexValue(puz[1]));
    puz += 2;
    while (*puz && isWhite(*puz)) {
      puz++;
    }
    if (*puz == ',') {
      puz++;
    }
  }
  *puiBytes = m_uiValueLen;
  return TK_OK;
}

// ---------------------------------------------------------------------------
// Open elements
// ---------------------------------------------------------------------------

void F_XMLImport::keepTagName(const TKUINT16 *puzLocal, Frame *pFrame) {
  // Keeps the tag's name so that processETag can compare the end tag without a dictionary lookup.
  // This is a shortcut only: if memory runs out the length stays 0 and the end tag is checked the
  // long way.
  const TKUINT uiLen = f_unilen(puzLocal);
  pFrame->uiTagNameAt = m_uiTagNamesLen;
  pFrame->uiTagNameLen = 0;
  if (m_uiTagNamesCapacity - m_uiTagNamesLen < uiLen) {
    // Doubles from 1024 characters; a name that would still not fit sets the capacity to exactly
    // what it needs.
    TKUINT uiNewCapacity = m_uiTagNamesCapacity ? m_uiTagNamesCapacity * 2 : 1024;
    if (uiNewCapacity - m_uiTagNamesLen < uiLen) {
      uiNewCapacity = m_uiTagNamesLen + uiLen;
    }
    if (f_realloc(uiNewCapacity * sizeof(TKUINT16), &m_puzTagNames) != TK_OK) {
      return;
    }
    m_uiTagNamesCapacity = uiNewCapacity;
  }
  memcpy(m_puzTagNames + m_uiTagNamesLen, puzLocal, uiLen * sizeof(TKUINT16));
  m_uiTagNamesLen += uiLen;
  // Set last, so a nonzero length means that the characters are really there.
  pFrame->uiTagNameLen = uiLen;
}

// Copies the frame, and the frame's node reference belongs to the stack from then on. The array
// may move, so references to frames taken earlier must not be used after a push.
RCODE F_XMLImport::pushFrame(const Frame &frame) {
  if (m_uiFrameCount == m_uiFrameCapacity) {
    const TKUINT uiNewCapacity = m_uiFrameCapacity ? m_uiFrameCapacity * 2 : 32;
    RCODE rc = f_realloc(uiNewCapacity * sizeof(Frame), &m_pFrames);
    if (rc != TK_OK) {
      return rc;
    }
    m_uiFrameCapacity = uiNewCapacity;
  }
  m_pFrames[m_uiFrameCount++] = frame;
  return TK_OK;
}

void F_XMLImport::popFrame() {
  // The slot is still readable after the count drops, since nothing is pushed before this method
  // is done.
  Frame &frame = m_pFrames[--m_uiFrameCount];
  // Cuts the kept names back to where this element's name began. This works because elements close
  // in the reverse order of their opening.
  m_uiTagNamesLen = frame.uiTagNameAt;
  // uiNamespaces is the number of declarations this element's own start tag pushed, so the outer
  // ones stay in force.
  popNamespaces(frame.uiNamespaces);
  frame.pNode->Release();
}

// Drops the references of open elements but leaves the namespaces to the caller; reset and import
// pop those themselves.
void F_XMLImport::releaseFrames() {
  while (m_uiFrameCount) {
    m_pFrames[--m_uiFrameCount].pNode->Release();
  }
  m_uiTagNamesLen = 0;
}

// ---------------------------------------------------------------------------
// Start tags and attributes
// ---------------------------------------------------------------------------

RCODE F_XMLImport::processAttributeList(TKUINT *puiNamespaces) {
  // Works in two passes: it first collects the attributes as text in the pool, then pushes the
  // namespace declarations among them. No attribute node is made here. *puiNamespaces counts what
  // was really pushed, so the caller can undo it after a failure.
  RCODE rc;
  TKUINT16 uzChar = 0;
  TKUINT16 uzPrefix[NAME_MAX_CHARS + 2];
  TKUINT16 uzLocal[NAME_MAX_CHARS + 2];
  *puiNamespaces = 0;
  for (;;) {
    if ((rc = skipWhitespace(false)) != TK_OK || (rc = peekChar(&uzChar)) != TK_OK) {
      return rc;
    }
    if (atLineEnd() || !xmlNameChar(uzChar)) {
      break;
    }
    Attr *pAttr = nullptr;
    // The zeroed memory matters: an attribute without a prefix or with an empty value keeps a null
    // pointer, and later code tests for that.
    if ((rc = m_attrPool.poolCalloc(sizeof(Attr), &pAttr)) != TK_OK) {
      return rc;
    }
    pAttr->namePos = here();
    TKUINT uiPrefixLen = 0;
    TKUINT uiLocalLen = 0;
    if ((rc = getQualifiedName(uzPrefix, uzLocal, &pAttr->bDefaultDecl, &pAttr->bPrefixDecl,
                               &uiPrefixLen, &uiLocalLen)) != TK_OK) {
      return rc;
    }
    if (uiPrefixLen) {
      // Names are copied into the pool because the two local buffers are reused for the next
      // attribute.
      if ((rc = m_attrPool.poolAlloc((uiPrefixLen + 1) * sizeof(TKUINT16), &pAttr->puzPrefix)) !=
          TK_OK) {
        return rc;
      }
      memcpy(pAttr->puzPrefix, uzPrefix, (uiPrefixLen + 1) * sizeof(TKUINT16));
    }
    if ((rc = m_attrPool.poolAlloc((uiLocalLen + 1) * sizeof(TKUINT16), &pAttr->puzLocalName)) !=
        TK_OK) {
      return rc;
    }
    memcpy(pAttr->puzLocalName, uzLocal, (uiLocalLen + 1) * sizeof(TKUINT16));

    if ((rc = skipWhitespace(false)) != TK_OK ||
        (rc = expectChar('=', XML_ERR_EXPECTING_EQ)) != TK_OK ||
        (rc = skipWhitespace(false)) != TK_OK) {
      return rc;
    }
    pAttr->valuePos = here();
    TKUINT16 uzQuote = 0;
    if ((rc = peekChar(&uzQuote)) != TK_OK) {
      return rc;
    }
    if (uzQuote != '"' && uzQuote != '\'') {
      return syntaxError(XML_ERR_EXPECTING_QUOTE);
    }
    m_uiCurrChar++;
    m_uiValueLen = 0;
    for (;;) {
      // Unlike the literals of a declaration, an attribute value may run over several lines; each
      // line's end enters it as a line feed.
      if ((rc = peekChar(&uzChar)) != TK_OK) {
        return rc;
      }
      if (uzChar == uzQuote && !atLineEnd()) {
        m_uiCurrChar++;
        break;
      }
      if (uzChar == '&' && !atLineEnd()) {
        bool bHaveChar = false;
        if ((rc = processReference(false, &uzChar, &bHaveChar)) != TK_OK) {
          return rc;
        }
      } else if (!atLineEnd()) {
        // The characters up to the closing quote or a reference, together.
        const TKUINT uiStart = m_uiCurrChar;
        // The first character is known to be neither the quote nor '&', so the scan can begin
        // behind it and at least one character is taken.
        TKUINT uiEnd = uiStart + 1;
        while (uiEnd < m_uiLineLen && m_puzLine[uiEnd] != uzQuote && m_puzLine[uiEnd] != '&') {
          uiEnd++;
        }
        const TKUINT uiBytes = (uiEnd - uiStart) * sizeof(TKUINT16);
        if ((rc = valueReserve(uiBytes)) != TK_OK) {
          // Without room for them all, as far as single characters go.
          while (m_uiCurrChar < uiEnd) {
            m_uiCurrChar++;
            if ((rc = valueReserve(sizeof(TKUINT16))) != TK_OK) {
              return rc;
            }
            // m_uiCurrChar was moved beforehand so that a failure is reported just behind the
            // character that did not fit; hence the - 1.
            memcpy(m_pucValue + m_uiValueLen, m_puzLine + m_uiCurrChar - 1, sizeof(TKUINT16));
            m_uiValueLen += sizeof(TKUINT16);
          }
          continue;
        }
        memcpy(m_pucValue + m_uiValueLen, m_puzLine + uiStart, uiBytes);
        m_uiValueLen += uiBytes;
        m_uiCurrChar = uiEnd;
        continue;
      } else {
        (void)nextChar(&uzChar);
      }
      // Reached by a character from a reference or by a line's end. A quote written as "&quot;"
      // therefore goes into the value and does not close it.
      if ((rc = valueReserve(sizeof(TKUINT16))) != TK_OK) {
        return rc;
      }
      memcpy(m_pucValue + m_uiValueLen, &uzChar, sizeof(TKUINT16));
      m_uiValueLen += sizeof(TKUINT16);
    }
    if (m_uiValueLen) {
      // One character more than the value, for the NUL set below.
      if ((rc = m_attrPool.poolAlloc(m_uiValueLen + sizeof(TKUINT16), &pAttr->puzValue)) != TK_OK) {
        return rc;
      }
      memcpy(pAttr->puzValue, m_pucValue, m_uiValueLen);
      pAttr->puzValue[m_uiValueLen / sizeof(TKUINT16)] = 0;
    }
    m_uiValueLen = 0;
    m_stats.ui64Attributes++;
    if (m_pLastAttr) {
      m_pLastAttr->pNext = pAttr;
    } else {
      m_pFirstAttr = pAttr;
    }
    m_pLastAttr = pAttr;
  }

  // The declarations go on the stack in document order.
  bool bDefaultSeen = false;
  // Done after the whole tag has been read, so a prefix may be used by an attribute that stands
  // before its declaration.
  for (Attr *pAttr = m_pFirstAttr; pAttr; pAttr = pAttr->pNext) {
    if (pAttr->bDefaultDecl) {
      // A second default declaration in one tag is an error; an inner element may well declare its
      // own.
      if (bDefaultSeen) {
        return syntaxError(XML_ERR_MULTIPLE_XMLNS_DECLS, &pAttr->namePos);
      }
      bDefaultSeen = true;
      if ((rc = pushNamespace(nullptr, pAttr->puzValue)) != TK_OK) {
        return rc;
      }
      (*puiNamespaces)++;
    } else if (pAttr->bPrefixDecl) {
      // Skips "xmlns:", which getQualifiedName left in the local name.
      const TKUINT16 *puzPrefix = pAttr->puzLocalName + 6;
      // Looks only at earlier attributes, so the error is reported at the second of two equal
      // declarations.
      for (Attr *pEarlier = m_pFirstAttr; pEarlier != pAttr; pEarlier = pEarlier->pNext) {
        if (pEarlier->bPrefixDecl && f_unicmp(pEarlier->puzLocalName + 6, puzPrefix) == 0) {
          return syntaxError(XML_ERR_MULTIPLE_PREFIX_DECLS, &pAttr->namePos);
        }
      }
      if ((rc = pushNamespace(puzPrefix, pAttr->puzValue)) != TK_OK) {
        return rc;
      }
      (*puiNamespaces)++;
    }
  }
  return TK_OK;
}

namespace {

// Whether a NUL-terminated name (null: empty) fits a buffer of uiCap units
// with its NUL.
bool nameFits(const TKUINT16 *puzName, TKUINT uiCap) {
  // Less than, not equal, leaves one unit for the NUL.
  return !puzName || f_unilen(puzName) < uiCap;
}

// A null source gives an empty string, which is how the name cache keeps "no namespace".
void copyName(TKUINT16 *puzTo, const TKUINT16 *puzFrom) {
  TKUINT uiLen = 0;
  for (; puzFrom && puzFrom[uiLen]; uiLen++) {
    puzTo[uiLen] = puzFrom[uiLen];
  }
  puzTo[uiLen] = 0;
}

// Compares a cached name with one that may be null, treating null as empty. "ab" and "abc" part at
// the NUL against 'c' and so differ.
bool sameName(const TKUINT16 *puzKept, const TKUINT16 *puzName) {
  if (!puzName) {
    return !puzKept[0];
  }
  while (*puzKept && *puzKept == *puzName) {
    puzKept++;
    puzName++;
  }
  return *puzKept == *puzName;
}

} // namespace

// Finds the id of an element or attribute name, first among the names used lately, then in the
// dictionary. TK_ERR_NOT_FOUND is passed on and not remembered, so a definition made afterwards is
// found at the next call.
RCODE F_XMLImport::nameId(TKUINT uiKind, const TKUINT16 *puzNamespace, const TKUINT16 *puzLocal,
                          TKUINT *puiNum) {
  // The name table's lookup begins a read of the dictionary, takes the
  // table and searches it: once for every start tag, end tag and attribute
  // of a file that uses a handful of names.
  for (TKUINT uiLoop = 0; uiLoop < m_uiNameHits; uiLoop++) {
    const NameHit &hit = m_nameHits[uiLoop];
    if (hit.uiKind == uiKind && sameName(hit.uzLocal, puzLocal) &&
        sameName(hit.uzNamespace, puzNamespace)) {
      *puiNum = hit.uiNum;
      return TK_OK;
    }
  }
  const RCODE rc = uiKind == ELM_ELEMENT_TAG
                       ? ambGetElementNameId(m_pDb, true, puzNamespace, puzLocal, puiNum)
                       : ambGetAttributeNameId(m_pDb, true, puzNamespace, puzLocal, puiNum);
  // Ids found while importing into the dictionary collection are not kept; each lookup there asks
  // the name table.
  if (rc != TK_OK || m_uiCollection == AMBX_DICT_COLLECTION) {
    return rc;
  }
  NameHit &hit = m_nameHits[m_uiNextNameHit];
  // A name too long for its slot is simply not cached, and the slot stays free for the next one.
  if (nameFits(puzNamespace, sizeof(hit.uzNamespace) / sizeof(hit.uzNamespace[0])) &&
      nameFits(puzLocal, sizeof(hit.uzLocal) / sizeof(hit.uzLocal[0]))) {
    copyName(hit.uzNamespace, puzNamespace);
    copyName(hit.uzLocal, puzLocal);
    hit.uiKind = uiKind;
    hit.uiNum = *puiNum;
    const TKUINT uiCap = sizeof(m_nameHits) / sizeof(m_nameHits[0]);
    // The slots are filled in a ring, so once the cache is full the oldest entry is overwritten.
    m_uiNextNameHit = (m_uiNextNameHit + 1) % uiCap;
    if (m_uiNameHits < uiCap) {
      m_uiNameHits++;
    }
  }
  return TK_OK;
}

// Makes the element's attribute nodes in the order of the start tag. Plain ones, without a prefix
// and not declarations, gather in runs of up to 16 that addPlainAttributes makes together.
RCODE F_XMLImport::addAttributesToElement(IF_DOMNode *pElement) {
  RCODE rc = TK_OK;
  F_XMLNamespace *pNamespace = nullptr;
  TKUINT uiNum = 0;
  // Plain attributes named and not yet made: everything else an attribute
  // needs (a definition made, the general calls) comes after them, so the
  // changes and their packets keep the order of the start tag.
  constexpr TKUINT PLAIN_RUN = 16;
  const Attr *plainAttrs[PLAIN_RUN];
  AmbImportAttr plainNamed[PLAIN_RUN];
  TKUINT uiPlain = 0;

  // Goes over the declarations first, so that each declared prefix has a definition before an
  // attribute or the element sets it.
  for (Attr *pAttr = m_pFirstAttr; pAttr; pAttr = pAttr->pNext) {
    if (!pAttr->bPrefixDecl) {
      continue;
    }
    if ((rc = ambGetPrefixId(m_pDb, true, pAttr->puzLocalName + 6, &uiNum)) == TK_ERR_NOT_FOUND) {
      // The number is in/out: 0 asks for the next one.
      uiNum = 0;
      rc = m_pDb->createPrefixDef(true, pAttr->puzLocalName + 6, &uiNum);
    }
    if (rc != TK_OK) {
      goto Exit;
    }
  }

  for (Attr *pAttr = m_pFirstAttr; pAttr; pAttr = pAttr->pNext) {
    const bool bPlain = !pAttr->bDefaultDecl && !pAttr->bPrefixDecl && !pAttr->puzPrefix;
    // For an attribute that is not plain the lookup here is skipped. A plain one comes into this
    // branch only when its id is not at hand, and may need a definition first.
    if (!bPlain || nameId(ELM_ATTRIBUTE_TAG, nullptr, pAttr->puzLocalName, &uiNum) != TK_OK) {
      // The plain attributes waiting so far must be made before this one, or the order of the tag
      // would be lost.
      if ((rc = addPlainAttributes(pElement, plainAttrs, plainNamed, uiPlain)) != TK_OK) {
        goto Exit;
      }
      uiPlain = 0;
      const TKUINT16 *puzURI = nullptr;
      if (pAttr->bDefaultDecl) {
        uiNum = ATTR_XMLNS_TAG;
      } else if (pAttr->bPrefixDecl) {
        // Declarations are looked up by their whole name, such as "xmlns:p", in no namespace.
        if ((rc = nameId(ELM_ATTRIBUTE_TAG, nullptr, pAttr->puzLocalName, &uiNum)) ==
            TK_ERR_NOT_FOUND) {
          if (!(m_uiFlags & XML_IMPORT_CREATE_DEFS)) {
            rc = DB_ERR_UNDEFINED_ATTRIBUTE_NAME;
          } else {
            uiNum = 0;
            rc = m_pDb->createElemOrAttrDef(false, true, pAttr->puzLocalName, nullptr,
                                            TEXT_DATA_TYPE, false, &uiNum, nullptr);
          }
        }
        if (rc != TK_OK) {
          goto Exit;
        }
      } else {
        // The default namespace does not apply to attributes.
        if (pAttr->puzPrefix) {
          if (findNamespace(pAttr->puzPrefix, &pNamespace) != TK_OK) {
            // An attribute with an undeclared prefix is reported at its name, though the read
            // position is already past the tag.
            rc = syntaxError(XML_ERR_PREFIX_NOT_DEFINED, &pAttr->namePos);
            goto Exit;
          }
          puzURI = pNamespace->getURI();
        }
        // Repeats a failed plain lookup to get its status: a missing definition is made if the
        // flags allow it, and other failures end the import.
        if ((rc = nameId(ELM_ATTRIBUTE_TAG, puzURI, pAttr->puzLocalName, &uiNum)) ==
            TK_ERR_NOT_FOUND) {
          if (!(m_uiFlags & XML_IMPORT_CREATE_DEFS) || isReservedNamespace(puzURI)) {
            rc = DB_ERR_UNDEFINED_ATTRIBUTE_NAME;
          } else {
            uiNum = 0;
            rc = m_pDb->createElemOrAttrDef(false, true, pAttr->puzLocalName, puzURI,
                                            TEXT_DATA_TYPE, false, &uiNum, nullptr);
          }
        }
        if (rc != TK_OK) {
          goto Exit;
        }
      }
      // A plain attribute that has just been given a definition joins the run after all and is
      // added below.
      if (!bPlain) {
        if ((rc = addAttribute(pElement, pAttr, uiNum)) != TK_OK) {
          goto Exit;
        }
        continue;
      }
    }
    // The run keeps pointers into the attribute pool, which stays untouched until the next start
    // tag is read.
    plainAttrs[uiPlain] = pAttr;
    plainNamed[uiPlain] = {uiNum, pAttr->puzValue};
    if (++uiPlain == PLAIN_RUN) {
      if ((rc = addPlainAttributes(pElement, plainAttrs, plainNamed, uiPlain)) != TK_OK) {
        goto Exit;
      }
      uiPlain = 0;
    }
  }
  // Makes whatever is left of the last run; with nothing left the call returns at once.
  rc = addPlainAttributes(pElement, plainAttrs, plainNamed, uiPlain);
Exit:
  if (pNamespace) {
    pNamespace->Release();
  }
  return rc;
}

RCODE F_XMLImport::addPlainAttributes(IF_DOMNode *pElement, const Attr *const *ppAttrs,
                                      const AmbImportAttr *pNamed, TKUINT uiCount) {
  F_DOMNode *pElm = static_cast<F_DOMNode *>(pElement);
  TKUINT uiAt = 0;
  // The batch call may stop early and reports in uiDone how far it came. If it makes 2 of 5, the
  // third goes through addAttribute and the batch resumes with the last 2. Each failed batch thus
  // still advances by at least one, so the loop ends.
  while (uiAt < uiCount) {
    TKUINT uiDone = 0;
    RCODE rc = ambImportTextAttributes(m_pDb, pElm, pNamed + uiAt, uiCount - uiAt, &uiDone);
    if (rc != TK_OK) {
      return rc;
    }
    uiAt += uiDone;
    if (uiAt < uiCount) {
      if ((rc = addAttribute(pElement, ppAttrs[uiAt], pNamed[uiAt].uiNameId)) != TK_OK) {
        return rc;
      }
      uiAt++;
    }
  }
  return TK_OK;
}

// Makes one attribute by the general calls, converting the text to the data type defined for its
// name.
RCODE F_XMLImport::addAttribute(IF_DOMNode *pElement, const Attr *pAttr, TKUINT uiNum) {
  IF_DOMNode *pAttrNode = nullptr;
  RCODE rc;
  if ((rc = pElement->createAttribute(m_pDb, uiNum, &pAttrNode)) != TK_OK) {
    return rc;
  }
  // Namespace declarations are kept as text whatever type is defined for them, and are marked
  // read-only once their value is in.
  if (pAttr->bDefaultDecl || pAttr->bPrefixDecl) {
    if (pAttr->puzValue) {
      rc = pAttrNode->setUnicode(m_pDb, pAttr->puzValue, 0, true, 0);
    }
    if (rc == TK_OK) {
      rc = static_cast<F_DOMNode *>(pAttrNode)->addModeFlags(m_pDb, AMBX_MODE_READ_ONLY);
    }
    pAttrNode->Release();
    return rc;
  }
  TKUINT uiDataType = 0;
  if ((pAttr->puzPrefix && (rc = pAttrNode->setPrefix(m_pDb, pAttr->puzPrefix)) != TK_OK) ||
      (rc = pAttrNode->getDataType(m_pDb, &uiDataType)) != TK_OK) {
    pAttrNode->Release();
    return rc;
  }
  switch (uiDataType) {
  case TEXT_DATA_TYPE:
    // An empty value has a null pointer, and the node is then left without a value.
    if (pAttr->puzValue) {
      rc = pAttrNode->setUnicode(m_pDb, pAttr->puzValue, 0, true, 0);
    }
    break;
  case NUMBER_DATA_TYPE:
    // A null value is passed with length 0, so the conversion does not touch the pointer.
    rc =
        setNumberValue(pAttrNode, pAttr->puzValue, pAttr->puzValue ? f_unilen(pAttr->puzValue) : 0);
    break;
  case BINARY_DATA_TYPE: {
    TKUINT uiBytes = 0;
    // A binary value with no pairs in it leaves the node without a value and is no error.
    if ((rc = getBinaryAttrVal(pAttr, &uiBytes)) == TK_OK && uiBytes) {
      rc = pAttrNode->setBinary(m_pDb, m_pucValue, uiBytes, true, 0);
    }
    m_uiValueLen = 0;
    break;
  }
  default:
    rc = TK_ERR_UNSUPPORTED;
    break;
  }
  pAttrNode->Release();
  return rc;
}

// Parses a start tag, makes its element and pushes a frame for it. The order is fixed: attributes
// are read before the element's name is resolved, as the tag may declare its own prefix, and the
// element has to exist before its attributes are made. For "/>" the frame is pushed as well, and
// the caller pops it.
RCODE F_XMLImport::processSTag(IF_DOMNode *pParent, eNodeInsertLoc eInsertLoc, bool *pbEmpty) {
  RCODE rc;
  TKUINT16 uzChar = 0;
  TKUINT16 uzPrefix[NAME_MAX_CHARS + 2];
  TKUINT16 uzLocal[NAME_MAX_CHARS + 2];
  bool bDefaultDecl = false;
  bool bPrefixDecl = false;
  F_XMLNamespace *pNamespace = nullptr;
  // Zeroed so that the cleanup can tell whether a node was made and how many namespaces to pop.
  Frame frame = {};
  const TKUINT16 *puzURI = nullptr;

  if ((rc = peekChar(&uzChar)) != TK_OK) {
    return rc;
  }
  if (uzChar != '<') {
    return syntaxError(XML_ERR_EXPECTING_ELEMENT_LT);
  }
  m_uiCurrChar++;
  const Pos namePos = here();
  if ((rc = getQualifiedName(uzPrefix, uzLocal, &bDefaultDecl, &bPrefixDecl)) != TK_OK) {
    return rc;
  }
  // "xmlns" and names beginning with "xmlns:" are reserved for declarations and cannot name an
  // element.
  if (bDefaultDecl || bPrefixDecl) {
    return syntaxError(XML_ERR_XMLNS_IN_ELEMENT_NAME, &namePos);
  }
  // Frees the previous tag's attributes in one go. They are finished with by now, as
  // addAttributesToElement ran before that tag's frame was pushed.
  m_attrPool.poolReset(nullptr, false);
  m_pFirstAttr = nullptr;
  m_pLastAttr = nullptr;
  if ((rc = skipWhitespace(false)) != TK_OK || (rc = peekChar(&uzChar)) != TK_OK) {
    return rc;
  }
  if (uzChar != '>' && uzChar != '/') {
    if ((rc = processAttributeList(&frame.uiNamespaces)) != TK_OK) {
      // The declarations this tag pushed leave with it.
      popNamespaces(frame.uiNamespaces);
      return rc;
    }
  }

  // A name without a prefix takes the default namespace. import pushes an empty one at the bottom,
  // so a document need not declare any.
  if (findNamespace(uzPrefix[0] ? uzPrefix : nullptr, &pNamespace) != TK_OK) {
    rc = syntaxError(XML_ERR_PREFIX_NOT_DEFINED, &namePos);
    goto Exit;
  }
  puzURI = pNamespace->getURI();
  if ((rc = nameId(ELM_ELEMENT_TAG, puzURI, uzLocal, &frame.uiNameId)) == TK_ERR_NOT_FOUND) {
    // A missing element name is defined as text in the name's namespace, provided that the flags
    // allow it and the namespace is not the reserved one.
    if (!(m_uiFlags & XML_IMPORT_CREATE_DEFS) || isReservedNamespace(puzURI)) {
      rc = DB_ERR_UNDEFINED_ELEMENT_NAME;
    } else {
      frame.uiNameId = 0;
      rc = m_pDb->createElemOrAttrDef(true, true, uzLocal, puzURI, TEXT_DATA_TYPE, false,
                                      &frame.uiNameId, nullptr);
    }
  }
  if (rc != TK_OK) {
    goto Exit;
  }
  // In the caller's update transaction every node made stays dirty in the
  // node cache until something writes it, and dirty nodes are never let
  // go: an import of a large file would hold all of them. Written to
  // their blocks now and then, they become clean and the cache's limit
  // holds them as it holds any other work; the transaction's blocks are
  // written (before-images first) when the cache is over its limit, so
  // the import still commits or aborts whole.
  if (++m_uiElementsSinceFlush >= ELEMENTS_PER_FLUSH) {
    m_uiElementsSinceFlush = 0;
    if (m_pDb->getTransType() == AMBX_UPDATE_TRANS && (rc = m_pDb->flushDirtyNodes()) != TK_OK) {
      goto Exit;
    }
  }
  // Without a parent the element becomes the root of a new document in the collection.
  if (!pParent) {
    if ((rc = m_pDb->createUserRoot(m_uiCollection, frame.uiNameId, ELEMENT_NODE,
                                    reinterpret_cast<F_DOMNode **>(&frame.pNode), nullptr)) !=
        TK_OK) {
      rc = syntaxError(XML_ERR_CREATING_ROOT_ELEMENT, &namePos, rc);
      goto Exit;
    }
  } else if ((rc = pParent->createNode(m_pDb, ELEMENT_NODE, frame.uiNameId, eInsertLoc,
                                       &frame.pNode, nullptr)) != TK_OK) {
    rc = syntaxError(XML_ERR_CREATING_ELEMENT_NODE, &namePos, rc);
    goto Exit;
  }
  if ((rc = skipWhitespace(false)) != TK_OK || (rc = peekChar(&uzChar)) != TK_OK) {
    goto Exit;
  }
  if (uzChar == '>') {
    m_uiCurrChar++;
    *pbEmpty = false;
  } else if (lineHas("/>")) {
    skipChars(2);
    *pbEmpty = true;
  } else {
    rc = syntaxError(XML_ERR_EXPECTING_GT);
    goto Exit;
  }
  // Runs once the tag has proved complete, so a tag without its '>' leaves an element but no
  // attributes.
  if ((rc = addAttributesToElement(frame.pNode)) != TK_OK) {
    goto Exit;
  }
  // Placed after the attributes because the prefix may be declared in this very tag, and its
  // definition is made there. The id is kept for the comparison in processETag.
  if (uzPrefix[0]) {
    if ((rc = frame.pNode->setPrefix(m_pDb, uzPrefix)) != TK_OK ||
        (rc = frame.pNode->getPrefixId(m_pDb, &frame.uiPrefixId)) != TK_OK) {
      goto Exit;
    }
  }
  m_stats.ui64Elements++;
  // The type steers how the element's content is gathered and stored: as text, number or binary,
  // or not at all.
  if ((rc = ambGetDataType(m_pDb, ELM_ELEMENT_TAG, frame.uiNameId, &frame.uiDataType)) != TK_OK) {
    goto Exit;
  }
  // Set for a prefixed name too, although nothing is kept for it, because popFrame cuts the kept
  // names back to this point.
  frame.uiTagNameAt = m_uiTagNamesLen;
  if (!uzPrefix[0]) {
    keepTagName(uzLocal, &frame);
  }
  // From here the frame stack owns the node reference and the namespaces; only if the push fails
  // are they given up below.
  if ((rc = pushFrame(frame)) != TK_OK) {
    m_uiTagNamesLen = frame.uiTagNameAt;
  }
Exit:
  if (pNamespace) {
    pNamespace->Release();
  }
  // Undoes what the failed tag holds in the importer. A node already made stays in the database.
  if (rc != TK_OK) {
    popNamespaces(frame.uiNamespaces);
    if (frame.pNode) {
      frame.pNode->Release();
    }
  }
  return rc;
}

// The end tag of the innermost open element, from its "</".
RCODE F_XMLImport::processETag() {
  RCODE rc;
  TKUINT16 uzPrefix[NAME_MAX_CHARS + 2];
  TKUINT16 uzLocal[NAME_MAX_CHARS + 2];
  bool bDefaultDecl = false;
  bool bPrefixDecl = false;
  F_XMLNamespace *pNamespace = nullptr;
  // Nothing is pushed while this reference is in use, so it stays valid. The frame is popped by
  // processDocument afterwards.
  const Frame &frame = m_pFrames[m_uiFrameCount - 1];
  TKUINT uiNum = 0;

  skipChars(2);
  // The start tag's own name, without a prefix, read the same way: the same
  // namespaces are in force, so it is the same element name.
  const TKUINT uiKeptLen = frame.uiTagNameLen;
  // The text must match and also end there: with "a" kept, "</ab>" goes on to the full check. A
  // length of 0 means no name was kept, either because of a prefix or for lack of memory.
  if (uiKeptLen && m_uiLineLen - m_uiCurrChar >= uiKeptLen &&
      memcmp(m_puzLine + m_uiCurrChar, m_puzTagNames + frame.uiTagNameAt,
             uiKeptLen * sizeof(TKUINT16)) == 0 &&
      (m_uiLineLen - m_uiCurrChar == uiKeptLen ||
       !xmlNameChar(m_puzLine[m_uiCurrChar + uiKeptLen]))) {
    skipChars(uiKeptLen);
    if ((rc = skipWhitespace(false)) != TK_OK) {
      return rc;
    }
    return expectChar('>', XML_ERR_EXPECTING_GT);
  }
  const Pos namePos = here();
  if ((rc = getQualifiedName(uzPrefix, uzLocal, &bDefaultDecl, &bPrefixDecl)) != TK_OK) {
    return rc;
  }
  if (bDefaultDecl || bPrefixDecl) {
    return syntaxError(XML_ERR_XMLNS_IN_ELEMENT_NAME, &namePos);
  }
  if (!uzPrefix[0]) {
    // Prefix id 0 stands for an element without a prefix, so "</b>" does not close "<p:b>", even
    // when both names lie in the same namespace.
    if (frame.uiPrefixId != 0) {
      return syntaxError(XML_ERR_ELEMENT_NAME_MISMATCH, &namePos);
    }
  } else {
    if ((rc = ambGetPrefixId(m_pDb, true, uzPrefix, &uiNum)) != TK_OK) {
      return rc;
    }
    if (uiNum != frame.uiPrefixId) {
      return syntaxError(XML_ERR_ELEMENT_NAME_MISMATCH, &namePos);
    }
  }
  if (findNamespace(uzPrefix[0] ? uzPrefix : nullptr, &pNamespace) != TK_OK) {
    return syntaxError(XML_ERR_PREFIX_NOT_DEFINED, &namePos);
  }
  rc = nameId(ELM_ELEMENT_TAG, pNamespace->getURI(), uzLocal, &uiNum);
  pNamespace->Release();
  // A name unknown to the dictionary cannot be the open element's, so it is reported as a
  // mismatch, not as a missing definition.
  if (rc == TK_ERR_NOT_FOUND || (rc == TK_OK && uiNum != frame.uiNameId)) {
    return syntaxError(XML_ERR_ELEMENT_NAME_MISMATCH, &namePos);
  }
  if (rc != TK_OK || (rc = skipWhitespace(false)) != TK_OK ||
      (rc = expectChar('>', XML_ERR_EXPECTING_GT)) != TK_OK) {
    return rc;
  }
  return TK_OK;
}

// ---------------------------------------------------------------------------
// A document
// ---------------------------------------------------------------------------

RCODE F_XMLImport::processDocument(IF_DOMNode *pNodeToLinkTo, eNodeInsertLoc eInsertLoc,
                                   IF_DOMNode **ppNewNode) {
  RCODE rc;
  TKUINT16 uzChar = 0;
  bool bEmpty = false;
  IF_DOMNode *pTop = nullptr;

  if ((rc = processProlog()) != TK_OK ||
      (rc = processSTag(pNodeToLinkTo, eInsertLoc, &bEmpty)) != TK_OK) {
    return rc;
  }
  // The frame's reference goes away with popFrame, so a second one is taken here to hand the root
  // to the caller.
  pTop = m_pFrames[0].pNode;
  pTop->AddRef();
  // A root such as "<a/>" is complete already; the loop below then does not run.
  if (bEmpty) {
    popFrame();
  }
  m_uiValueLen = 0;
  m_bTrailingWhite = false;
  // Runs until the root's end tag has emptied the stack; what follows on that line stays unread
  // for the next document.
  while (m_uiFrameCount) {
    // Taken anew on each turn, because processSTag may push a frame and move the array.
    Frame &frame = m_pFrames[m_uiFrameCount - 1];
    if ((rc = peekChar(&uzChar)) != TK_OK) {
      goto Exit;
    }
    if (uzChar == '<' && !atLineEnd()) {
      // The text gathered so far belongs before the markup, so its node has to be made first.
      if ((rc = flushElementValue()) != TK_OK) {
        goto Exit;
      }
      // The character after the '<' tells the markup apart.
      const TKUINT16 uzNext = m_uiCurrChar + 1 < m_uiLineLen ? m_puzLine[m_uiCurrChar + 1] : 0;
      if (uzNext == '?') {
        rc = processPI(frame.pNode);
      } else if (uzNext == '!' && lineHas("<!--")) {
        rc = processComment(frame.pNode);
      } else if (uzNext == '!' && lineHas("<![CDATA[")) {
        rc = processCDATA(frame.pNode);
      } else if (uzNext == '/') {
        if ((rc = processETag()) == TK_OK) {
          popFrame();
        }
      } else if (uzNext && xmlNameChar(uzNext)) {
        // This test is a rough one; getQualifiedName still refuses a character that cannot start a
        // name.
        if ((rc = processSTag(frame.pNode, AMBX_LAST_CHILD, &bEmpty)) == TK_OK && bEmpty) {
          popFrame();
        }
      } else {
        // Moves past the '<' so that the error points at the character which made the markup
        // invalid.
        m_uiCurrChar++;
        rc = syntaxError(XML_ERR_BAD_CONTENT_MARKUP);
      }
      if (rc != TK_OK) {
        goto Exit;
      }
      continue;
    }
    // Binary content bypasses the text handling: getBinaryVal reads to the next '<', across lines
    // if needed.
    if (frame.uiDataType == BINARY_DATA_TYPE) {
      if ((rc = getBinaryVal()) != TK_OK) {
        goto Exit;
      }
      continue;
    }
    bool bFromReference = false;
    if (uzChar == '&' && !atLineEnd()) {
      bool bHaveChar = false;
      if ((rc = processReference(false, &uzChar, &bHaveChar)) != TK_OK) {
        goto Exit;
      }
      // Tells addValueChar that the character was written as a reference, which protects it from
      // trimming.
      bFromReference = true;
    } else if (!atLineEnd()) {
      // The characters up to the next markup or reference, together.
      const TKUINT uiStart = m_uiCurrChar;
      TKUINT uiEnd = uiStart + 1;
      while (uiEnd < m_uiLineLen && m_puzLine[uiEnd] != '<' && m_puzLine[uiEnd] != '&') {
        uiEnd++;
      }
      TKUINT uiDone = 0;
      rc = addValueRun(m_puzLine + uiStart, uiEnd - uiStart, &uiDone);
      // On failure the position is one behind the character that could not be added, the same
      // place that reading it singly would give.
      m_uiCurrChar = rc == TK_OK ? uiEnd : uiStart + uiDone + 1;
      if (rc != TK_OK) {
        goto Exit;
      }
      continue;
    } else {
      (void)nextChar(&uzChar);
    }
    // Gets characters from references and the line feed at a line's end; other text goes through
    // addValueRun.
    if ((rc = addValueChar(uzChar, bFromReference)) != TK_OK) {
      goto Exit;
    }
  }
  *ppNewNode = pTop;
  // The reference now belongs to the caller, and clearing the pointer keeps the cleanup from
  // releasing it.
  pTop = nullptr;
Exit:
  if (pTop) {
    pTop->Release();
  }
  return rc;
}

RCODE F_XMLImport::import(IF_IStream *pStream, F_DocumentDb *pDb, TKUINT uiCollection,
                          TKUINT uiFlags, IF_DOMNode *pNodeToLinkTo, eNodeInsertLoc eInsertLoc,
                          IF_DOMNode **ppNewNode, AMBX_IMPORT_STATS *pImportStats) {
  RCODE rc;
  IF_DOMNode *pNewNode = nullptr;
  *ppNewNode = nullptr;
  // Called again with the same stream, the importer goes on within the line where the previous
  // document ended. A different stream starts from nothing.
  if (pStream != m_pLineStream) {
    // What is kept of a line, and what was read ahead, belongs to the
    // stream it came from.
    m_bNeedLine = true;
    m_uiPushBack = 0;
    m_bAtInputStart = true;
    m_pLineStream = pStream;
    m_uiReadPos = 0;
    m_uiReadLen = 0;
    m_rcReadEnd = TK_OK;
  }
  // Must follow the check of the stream, because it looks at m_bNeedLine to decide whether a rest
  // of a line is to be used.
  reset();
  m_pStream = pStream;
  m_pDb = pDb;
  m_uiCollection = uiCollection;
  m_uiFlags = uiFlags;
  if (!m_pucValue && (rc = setup()) != TK_OK) {
    goto Exit;
  }
  if (pNodeToLinkTo) {
    TKUINT uiRefCollection = 0;
    if ((rc = pNodeToLinkTo->getCollection(pDb, &uiRefCollection)) != TK_OK) {
      goto Exit;
    }
    // The new document is linked to this node, so both have to be in the same collection.
    if (uiRefCollection != uiCollection) {
      rc = TK_ERR_ILLEGAL_OP;
      goto Exit;
    }
  }
  // The bottom of the namespace stack: no namespace as the default, and the xml prefix. reset has
  // emptied the stack before.
  if ((rc = pushNamespace(nullptr, nullptr)) != TK_OK ||
      (rc = pushNamespace(uzXmlPrefix, gv_uzXmlNamespaceURI)) != TK_OK) {
    goto Exit;
  }
  // A byte order mark is looked for once per stream, not before each document in it.
  if (m_bAtInputStart) {
    m_bAtInputStart = false;
    if ((rc = takeByteOrderMark()) != TK_OK) {
      goto Exit;
    }
  }
  if ((rc = processDocument(pNodeToLinkTo, eInsertLoc, &pNewNode)) != TK_OK) {
    goto Exit;
  }
  m_stats.ui64Documents++;
  // The counts are added up, so one structure can total all documents of a stream. They are added
  // after success only; a failed document contributes just its error details.
  if (pImportStats) {
    pImportStats->ui64Bytes += m_stats.ui64Bytes;
    pImportStats->ui64Attributes += m_stats.ui64Attributes;
    pImportStats->ui64Elements += m_stats.ui64Elements;
    pImportStats->ui64Texts += m_stats.ui64Texts;
    pImportStats->ui64Documents += m_stats.ui64Documents;
  }
  *ppNewNode = pNewNode;
Exit:
  if (rc != TK_OK && pImportStats) {
    const Pos pos = here();
    // Failures without a recorded syntax error, such as a read error, are placed at the current
    // position.
    pImportStats->ui64ErrLineNum = m_bErrorRecorded ? m_stats.ui64ErrLineNum : pos.ui64Line;
    // A recorded column of 0 also falls back to the current column.
    pImportStats->ui64ErrLineOffset =
        m_bErrorRecorded && m_stats.ui64ErrLineOffset ? m_stats.ui64ErrLineOffset : pos.uiCol;
    pImportStats->eErrorType = m_stats.eErrorType;
    pImportStats->ui64ErrLineFilePos =
        m_bErrorRecorded ? m_stats.ui64ErrLineFilePos : pos.ui64LineOffset;
    pImportStats->ui64ErrLineBytes =
        m_bErrorRecorded ? m_stats.ui64ErrLineBytes : pos.ui64LineBytes;
    pImportStats->eXMLEncoding = m_stats.eXMLEncoding;
  }
  if (rc != TK_OK) {
    // Open elements are released; the nodes made so far stay.
    releaseFrames();
    popNamespaces(getNamespaceCount());
  }
  return rc;
}

// ---------------------------------------------------------------------------
// Database entry points
// ---------------------------------------------------------------------------

namespace {

// The interface's documentDone of an imported document, taken in this layer.
RCODE importedDocumentDone(F_DocumentDb *pDb, IF_DOMNode *pDocument) {
  if (!pDocument) {
    return TK_ERR_INVALID_PARM;
  }
  return pDb->documentDone(static_cast<F_DOMNode *>(pDocument));
}

} // namespace

// Imports the documents of a stream one after another until the stream ends. With a reference node
// the first is placed by uiInsertLocation and the others follow it as siblings; without one each
// becomes a document of its own in the collection.
RCODE ambImportXML(F_DocumentDb *pDb, IF_IStream *pIStream, TKUINT uiCollection,
                   IF_DOMNode *pNodeToLinkTo, TKUINT uiInsertLocation,
                   AMBX_IMPORT_STATS *pImportStats) {
  F_XMLImport importer;
  IF_DOMNode *pRefNode = pNodeToLinkTo;
  eNodeInsertLoc eLoc = static_cast<eNodeInsertLoc>(uiInsertLocation);
  if (!pIStream) {
    return TK_ERR_INVALID_PARM;
  }
  // This call reads the stream to its end, so it may read ahead of the
  // document it is in.
  RCODE rc = importer.setup();
  if (rc != TK_OK || (rc = importer.readAhead()) != TK_OK) {
    return rc;
  }
  // Takes a reference of its own, so the loop can release pRefNode in the same way whether it is
  // the caller's node or an imported one.
  if (pRefNode) {
    pRefNode->AddRef();
  }
  for (;;) {
    IF_DOMNode *pNewNode = nullptr;
    if ((rc = importer.import(pIStream, pDb, uiCollection, XML_IMPORT_ALL_FLAGS, pRefNode, eLoc,
                              &pNewNode, pImportStats)) != TK_OK) {
      // Only an input that ends before a document's first element ends the
      // stream normally; one that ends inside a document is truncated.
      if (rc == TK_ERR_EOF && importer.endedBeforeDocument()) {
        rc = TK_OK;
      }
      break;
    }
    // Each document is finished before the next is read, so a later failure finds the earlier ones
    // already completed.
    rc = importedDocumentDone(pDb, pNewNode);
    if (rc != TK_OK) {
      pNewNode->Release();
      break;
    }
    if (pRefNode) {
      // The documents of one stream follow each other as siblings.
      pRefNode->Release();
      // The reference that import returned moves to pRefNode and is released on the next turn or
      // at the end.
      pRefNode = pNewNode;
      eLoc = AMBX_NEXT_SIB;
    } else {
      pNewNode->Release();
    }
  }
  if (pRefNode) {
    pRefNode->Release();
  }
  return rc;
}

// Imports a single document. readAhead is not called, so the stream is read no further than the
// line on which the document ends.
RCODE ambImportDocument(F_DocumentDb *pDb, IF_IStream *pIStream, TKUINT uiCollection,
                        IF_DOMNode **ppDocument, AMBX_IMPORT_STATS *pImportStats) {
  F_XMLImport importer;
  IF_DOMNode *pNewNode = nullptr;
  RCODE rc;
  if (!pIStream) {
    return TK_ERR_INVALID_PARM;
  }
  if ((rc = importer.setup()) != TK_OK ||
      (rc = importer.import(pIStream, pDb, uiCollection, XML_IMPORT_ALL_FLAGS, nullptr,
                            AMBX_LAST_CHILD, &pNewNode, pImportStats)) != TK_OK) {
    return rc;
  }
  if ((rc = importedDocumentDone(pDb, pNewNode)) != TK_OK) {
    pNewNode->Release();
    return rc;
  }
  if (ppDocument) {
    // A node already held in *ppDocument is released and replaced, so the caller must pass a valid
    // node or null there. On failure *ppDocument is left alone.
    if (*ppDocument) {
      (*ppDocument)->Release();
    }
    *ppDocument = pNewNode;
  } else {
    pNewNode->Release();
  }
  return TK_OK;
}

// Imports dictionary definitions from a text or, if that is null or empty, from a file. With
// neither, nothing happens and the result is TK_OK.
RCODE ambImportDictionary(F_DocumentDb *pDb, const char *pszDictPath, const char *pszDictBuf) {
  RCODE rc = TK_OK;
  IF_FileHdl *pFile = nullptr;
  IF_PosIStream *pStream = nullptr;
  char *pszFileText = nullptr;
  const char *pszText = pszDictBuf;
  if ((!pszText || !*pszText) && pszDictPath && *pszDictPath) {
    // The file is read whole and ended with a NUL, as a text is given.
    TKUINT64 ui64Size = 0;
    TKUINT uiRead = 0;
    if ((rc = f_getFileSysPtr()->openFile(pszDictPath, TK_OPEN_READ_ONLY, &pFile)) != TK_OK ||
        (rc = pFile->size(&ui64Size)) != TK_OK) {
      goto Exit;
    }
    // Refuses a size that would leave no room for the closing NUL once 1 is added.
    if (ui64Size >= static_cast<TKUINT>(~static_cast<TKUINT>(0))) {
      rc = TK_ERR_MEM;
      goto Exit;
    }
    if ((rc = f_alloc(static_cast<TKUINT>(ui64Size) + 1, &pszFileText)) != TK_OK) {
      goto Exit;
    }
    // An empty file is not read at all; its text is just the NUL, and the import below is skipped.
    if (ui64Size &&
        (rc = pFile->read(0, static_cast<TKUINT>(ui64Size), pszFileText, &uiRead)) != TK_OK) {
      goto Exit;
    }
    pszFileText[ui64Size] = 0;
    pszText = pszFileText;
  }
  if (pszText && *pszText) {
    F_Dict *pDict = nullptr;
    // The length is taken up to the first NUL, so a NUL within a file ends its text there.
    if ((rc = AmbOpenBufferIStream(pszText, strlen(pszText), &pStream)) != TK_OK ||
        (rc = ambImportXML(pDb, pStream, AMBX_DICT_COLLECTION, nullptr, AMBX_LAST_CHILD,
                           nullptr)) != TK_OK ||
        (rc = pDb->getDictionary(&pDict)) != TK_OK) {
      goto Exit;
    }
    // Sorted once, after the last definition of the text has been imported.
    pDict->getNameTable()->sortTags();
  }
// Failures at different steps meet here, so the stream and the file are released only if they were
// opened.
Exit:
  if (pStream) {
    pStream->Release();
  }
  if (pFile) {
    pFile->Release();
  }
  f_free(&pszFileText);
  return rc;
}
