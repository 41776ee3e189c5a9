// The collation input stream and the text comparisons built on it.
#include "umbo/base/services.h"
#include "umbo/files/streams.h"
#include "umbo/text/coll_tables.h"
#include "umbo/text/collation.h"
#include "umbo/text/text.h"

namespace {

inline bool isAsianLang(TKUINT uiLang) {
  return uiLang >= 34 && uiLang <= 38;
}

} // namespace

// ---------------------------------------------------------------------------
// F_CollIStream
// ---------------------------------------------------------------------------

F_CollIStream::~F_CollIStream() {
  closeStream();
}

RCODE F_CollIStream::openStream(IF_PosIStream *pStream, bool b16Bit, TKUINT uiLanguage,
                                TKUINT32 ui32CompareRules, bool bMayHaveWildcards) {
  if (pStream) {
    pStream->AddRef();
  }
  closeStream();
  m_pIStream = pStream;
  m_bUnicodeStream = b16Bit;
  m_uiLanguage = uiLanguage;
  m_ui32CompareRules = ui32CompareRules;
  m_bCaseSensitive = (ui32CompareRules & COMPARE_CASE_INSENSITIVE) == 0;
  m_bMayHaveWildcards = bMayHaveWildcards;
  m_ui64EndOfLeadingSpacesPos = 0;
  m_uNextChar = 0;
  return TK_OK;
}

RCODE F_CollIStream::closeStream() {
  if (m_pIStream) {
    m_pIStream->Release();
    m_pIStream = nullptr;
  }
  return TK_OK;
}

RCODE F_CollIStream::read(void *pvBuffer, TKUINT uiBytesToRead, TKUINT *puiBytesRead) {
  if (!m_pIStream) {
    if (puiBytesRead) {
      *puiBytesRead = 0;
    }
    return TK_ERR_ILLEGAL_OP;
  }
  return m_pIStream->read(pvBuffer, uiBytesToRead, puiBytesRead);
}

TKUINT64 F_CollIStream::totalSize() {
  return m_pIStream ? m_pIStream->totalSize() : 0;
}

TKUINT64 F_CollIStream::remainingSize() {
  return m_pIStream ? m_pIStream->remainingSize() : 0;
}

RCODE F_CollIStream::positionTo(TKUINT64) {
  return TK_ERR_UNSUPPORTED;
}

TKUINT64 F_CollIStream::getCurrPosition() {
  return 0;
}

RCODE F_CollIStream::positionTo(F_CollStreamPos *pPos) {
  if (!m_pIStream) {
    return TK_ERR_ILLEGAL_OP;
  }
  RCODE rc = m_pIStream->positionTo(pPos->ui64Position);
  if (rc == TK_OK) {
    m_uNextChar = pPos->uNextChar;
  }
  return rc;
}

RCODE F_CollIStream::getCurrPosition(F_CollStreamPos *pPos) {
  pPos->ui64Position = m_pIStream ? m_pIStream->getCurrPosition() : 0;
  pPos->uNextChar = m_uNextChar;
  return TK_OK;
}

bool F_CollIStream::dropsLeadingSpaces() const {
  return (m_ui32CompareRules & COMPARE_IGNORE_LEADING_SPACE) != 0;
}

RCODE F_CollIStream::readRawChar(TKUINT16 *puzChar) {
  return f_readCollChar(m_pIStream, m_bUnicodeStream, puzChar);
}

RCODE F_CollIStream::read(bool bAllowTwoIntoOne, TKUINT16 *puzChar, bool *pbWildcard,
                          TKUINT16 *pui16Col, TKUINT16 *pui16SubCol, TKBYTE *pucCase) {
  RCODE rc;
  TKUINT16 uzChar = 0;
  bool bWild = false;
  bool bBlankPending = false;
  TKUINT64 ui64AfterBlank = 0;

  if (!m_pIStream) {
    return TK_ERR_ILLEGAL_OP;
  }

  for (;;) {
    TKUINT64 ui64CharPos = m_pIStream->getCurrPosition();
    if (m_uNextChar) {
      uzChar = m_uNextChar;
      m_uNextChar = 0;
    } else if ((rc = readRawChar(&uzChar)) != TK_OK) {
      // A run of blanks at the end counts as one blank unless trailing
      // blanks are dropped.
      if (rc == TK_ERR_EOF && bBlankPending &&
          !(m_ui32CompareRules & COMPARE_IGNORE_TRAILING_SPACE)) {
        uzChar = ' ';
        break;
      }
      return rc;
    }
    if ((uzChar = f_convertChar(uzChar, m_ui32CompareRules)) == 0) {
      continue;
    }
    if (uzChar == ' ') {
      if (m_ui32CompareRules & COMPARE_COMPRESS_WHITESPACE) {
        bBlankPending = true;
        ui64AfterBlank = m_pIStream->getCurrPosition();
        continue;
      }
      if (m_ui32CompareRules & COMPARE_IGNORE_TRAILING_SPACE) {
        if (!bBlankPending) {
          bBlankPending = true;
          ui64AfterBlank = m_pIStream->getCurrPosition();
        }
        continue;
      }
      break;
    }
    if (m_ui32CompareRules & COMPARE_IGNORE_LEADING_SPACE) {
      m_ui64EndOfLeadingSpacesPos = ui64CharPos;
      m_ui32CompareRules &= ~COMPARE_IGNORE_LEADING_SPACE;
    }
    if (bBlankPending) {
      // Deliver the blank now; this character is read again next time.
      if ((rc = m_pIStream->positionTo(ui64AfterBlank)) != TK_OK) {
        return rc;
      }
      uzChar = ' ';
      break;
    }
    if (m_bMayHaveWildcards) {
      if (uzChar == '\\') {
        TKUINT16 uzEscaped;
        if ((rc = readRawChar(&uzEscaped)) == TK_OK) {
          uzChar = uzEscaped;
        } else if (rc != TK_ERR_EOF) {
          return rc;
        }
      } else if (uzChar == '*') {
        bWild = true;
      }
    }
    break;
  }

  if (isAsianLang(m_uiLanguage)) {
    return readAsian(uzChar, bWild, puzChar, pbWildcard, pui16Col, pui16SubCol, pucCase);
  }

  TKUINT16 uzSecond = 0;
  bool bTwoIntoOne = false;
  if (m_uiLanguage != 0) {
    if ((rc = f_ycCheckDoubleCollation(m_pIStream, m_bUnicodeStream, bAllowTwoIntoOne, &uzChar,
                                       &uzSecond, &bTwoIntoOne, m_uiLanguage)) != TK_OK) {
      return rc;
    }
    m_uNextChar = uzSecond;
  }

  TKUINT16 ui16YC = 0;
  TKUINT16 ui16SecondYC = 0;
  if (!f_unicodeToYC(uzChar, &ui16YC)) {
    ui16YC = 0;
  }
  if (uzSecond && !f_unicodeToYC(uzSecond, &ui16SecondYC)) {
    ui16SecondYC = 0;
  }

  TKUINT16 ui16Col = 255;
  if (ui16YC) {
    ui16Col =
        static_cast<TKUINT16>(f_ycGetCollationImp(ui16YC, m_uiLanguage) + (bTwoIntoOne ? 1 : 0));
  }
  if (bTwoIntoOne) {
    m_uNextChar = 0;
  }

  TKUINT16 ui16SubCol = 0;
  if (uzChar > 127) {
    if (!ui16YC) {
      ui16SubCol = uzChar;
    } else {
      ui16SubCol = ambYCGetSubCol(ui16YC, ui16Col, m_uiLanguage);
      if (!m_bCaseSensitive && ui16SubCol == ui16YC) {
        ui16SubCol = ambYCGetSubCol(f_ycUpper(ui16YC), ui16Col, m_uiLanguage);
      }
    }
  }

  TKBYTE ucCase = 0;
  if (m_bCaseSensitive && f_ycIsUpper(ui16YC)) {
    ucCase = bTwoIntoOne ? (f_ycIsUpper(ui16SecondYC) ? 3 : 16) : 1;
  }

  if (puzChar) {
    *puzChar = uzChar;
  }
  if (pbWildcard) {
    *pbWildcard = bWild;
  }
  if (pui16Col) {
    *pui16Col = ui16Col;
  }
  if (pui16SubCol) {
    *pui16SubCol = ui16SubCol;
  }
  if (pucCase) {
    *pucCase = ucCase;
  }
  return TK_OK;
}

// The Asian languages look one character ahead: a half-width Katakana and
// the voiced or semi-voiced mark after it are one character. The character
// read ahead is held back for the next read unless the collation used it.
RCODE F_CollIStream::readAsian(TKUINT16 uzChar, bool bWild, TKUINT16 *puzChar, bool *pbWildcard,
                               TKUINT16 *pui16Col, TKUINT16 *pui16SubCol, TKBYTE *pucCase) {
  TKUINT16 uzNext = 0;
  RCODE rc = readRawChar(&uzNext);
  if (rc == TK_ERR_EOF) {
    uzNext = 0;
  } else if (rc != TK_OK) {
    return rc;
  }
  m_uNextChar = uzNext;

  TKUINT16 ui16YC = 0;
  TKUINT16 ui16NextYC = 0;
  TKUINT16 ui16Col;
  TKUINT16 ui16SubCol = 0;
  TKBYTE ucCase = 0;
  if (uzNext && !f_unicodeToYC(uzNext, &ui16NextYC)) {
    ui16NextYC = 0;
  }
  if (!f_unicodeToYC(uzChar, &ui16YC)) {
    ui16Col = uzChar > 31 ? uzChar : 0xFFFF;
    ui16SubCol = uzChar < 32 ? uzChar : 0;
  } else if (ambYCAsiaGetCollation(ui16YC, ui16NextYC, 0, &ui16Col, &ui16SubCol, &ucCase,
                                   !m_bCaseSensitive) == 2) {
    m_uNextChar = 0;
  }

  if (puzChar) {
    *puzChar = uzChar;
  }
  if (pbWildcard) {
    *pbWildcard = bWild;
  }
  if (pui16Col) {
    *pui16Col = ui16Col;
  }
  if (pui16SubCol) {
    *pui16SubCol = ui16SubCol;
  }
  if (pucCase) {
    *pucCase = ucCase;
  }
  return TK_OK;
}

// ---------------------------------------------------------------------------
// Comparison
//
// A '*' retries the rest of the comparison at every later position of the
// other text. Done naively, each further '*' multiplies the work, and a text
// of a few dozen stars never finishes. The outcome of a retry loop depends
// only on the state of both streams where it stands (position, held-back
// character and leading-blank rule of each), so it is remembered per state.
// A loop that fails always ends the same way (1 when the '*' is in stream 1
// and stream 2 runs out, -1 the other way round), so every state a loop
// passes shares the loop's outcome. Each loop state is then worked out once:
// per '*' at most one state for each position of the other text, and each
// such state reads only the characters up to the next '*'. The work is thus
// bounded by the product of the lengths. Nesting grows by one level per
// wildcard passed.
// ---------------------------------------------------------------------------

namespace {

struct COLL_CHAR {
  TKUINT16 uzChar;
  bool bWild;
  TKUINT16 ui16Col;
  TKUINT16 ui16SubCol;
  TKBYTE ucCase;
};

// What a remembered result belongs to: the retry loop of a '*' in stream 1
// or in stream 2, from a state.
enum MemoKind : TKBYTE { MEMO_STAR_IN_1 = 1, MEMO_STAR_IN_2 = 2 };

// Positions are kept relative to where the comparison began, in 32 bits:
// a comparison with wildcards over more than 4 GiB could never finish
// anyway.
struct MemoKey {
  TKUINT32 ui32Pos1;
  TKUINT32 ui32Pos2;
  TKUINT16 uNext1;
  TKUINT16 uNext2;
  TKUINT32 ui32Flags; // kind, and the leading-blank rule of each stream

  bool operator==(const MemoKey &o) const {
    return ui32Pos1 == o.ui32Pos1 && ui32Pos2 == o.ui32Pos2 && uNext1 == o.uNext1 &&
           uNext2 == o.uNext2 && ui32Flags == o.ui32Flags;
  }
  TKUINT64 hash() const {
    TKUINT64 h = (static_cast<TKUINT64>(ui32Pos1) << 32 | ui32Pos2) * 0x9E3779B97F4A7C15ull;
    h ^= (static_cast<TKUINT64>(uNext1) << 40 | static_cast<TKUINT64>(uNext2) << 24 |
          (ui32Flags & 0xFF)) *
         0xC2B2AE3D27D4EB4Full;
    return h ^ (h >> 31);
  }
};

// Open addressing, grown at half load. A slot's flags word holds the key's
// flags in its low byte, a used bit and the result (plus one).
class MemoTable {
public:
  MemoTable() = default;
  ~MemoTable() {
    if (m_pSlots) {
      f_free(&m_pSlots);
    }
  }
  MemoTable(const MemoTable &) = delete;
  MemoTable &operator=(const MemoTable &) = delete;

  bool find(const MemoKey &key, TKINT *piResult) const {
    if (!m_uiSize) {
      return false;
    }
    for (TKUINT ui = key.hash() & (m_uiSize - 1);; ui = (ui + 1) & (m_uiSize - 1)) {
      const MemoKey &slot = m_pSlots[ui];
      if (!(slot.ui32Flags & kUsed)) {
        return false;
      }
      if (sameKey(slot, key)) {
        *piResult = static_cast<TKINT>(slot.ui32Flags >> 16) - 1;
        return true;
      }
    }
  }

  RCODE insert(const MemoKey &key, TKINT iResult) {
    RCODE rc;
    if ((m_uiUsed + 1) * 2 > m_uiSize && (rc = grow()) != TK_OK) {
      return rc;
    }
    MemoKey slot = key;
    slot.ui32Flags = (key.ui32Flags & 0xFF) | kUsed | static_cast<TKUINT32>(iResult + 1) << 16;
    if (place(m_pSlots, m_uiSize, slot)) {
      m_uiUsed++;
    }
    return TK_OK;
  }

private:
  static constexpr TKUINT32 kUsed = 0x100;

  static bool sameKey(const MemoKey &slot, const MemoKey &key) {
    return slot.ui32Pos1 == key.ui32Pos1 && slot.ui32Pos2 == key.ui32Pos2 &&
           slot.uNext1 == key.uNext1 && slot.uNext2 == key.uNext2 &&
           (slot.ui32Flags & 0xFF) == (key.ui32Flags & 0xFF);
  }

  // Returns true when the key was new.
  static bool place(MemoKey *pSlots, TKUINT uiSize, const MemoKey &slot) {
    TKUINT ui = slot.hash() & (uiSize - 1);
    for (; pSlots[ui].ui32Flags & kUsed; ui = (ui + 1) & (uiSize - 1)) {
      if (sameKey(pSlots[ui], slot)) {
        pSlots[ui] = slot;
        return false;
      }
    }
    pSlots[ui] = slot;
    return true;
  }

  RCODE grow() {
    RCODE rc;
    TKUINT uiNewSize = m_uiSize ? m_uiSize * 2 : 256;
    MemoKey *pNew = nullptr;
    if ((rc = f_calloc(uiNewSize * sizeof(MemoKey), &pNew)) != TK_OK) {
      return rc;
    }
    for (TKUINT ui = 0; ui < m_uiSize; ui++) {
      if (m_pSlots[ui].ui32Flags & kUsed) {
        place(pNew, uiNewSize, m_pSlots[ui]);
      }
    }
    if (m_pSlots) {
      f_free(&m_pSlots);
    }
    m_pSlots = pNew;
    m_uiSize = uiNewSize;
    return TK_OK;
  }

  MemoKey *m_pSlots = nullptr;
  TKUINT m_uiSize = 0;
  TKUINT m_uiUsed = 0;
};

// States visited on the way to a result that is not known yet; they all
// share that result.
class PendingKeys {
public:
  PendingKeys() = default;
  ~PendingKeys() {
    if (m_pKeys) {
      f_free(&m_pKeys);
    }
  }
  PendingKeys(const PendingKeys &) = delete;
  PendingKeys &operator=(const PendingKeys &) = delete;

  TKUINT count() const { return m_uiCount; }

  RCODE push(const MemoKey &key) {
    RCODE rc;
    if (m_uiCount == m_uiCapacity) {
      TKUINT uiNewCap = m_uiCapacity ? m_uiCapacity * 2 : 64;
      if ((rc = f_realloc(uiNewCap * sizeof(MemoKey), &m_pKeys)) != TK_OK) {
        return rc;
      }
      m_uiCapacity = uiNewCap;
    }
    m_pKeys[m_uiCount++] = key;
    return TK_OK;
  }

  // Records the result for every key from uiBase up and drops them.
  RCODE settle(TKUINT uiBase, TKINT iResult, MemoTable *pMemo) {
    RCODE rc = TK_OK;
    for (TKUINT ui = uiBase; ui < m_uiCount && rc == TK_OK; ui++) {
      rc = pMemo->insert(m_pKeys[ui], iResult);
    }
    m_uiCount = uiBase;
    return rc;
  }

private:
  MemoKey *m_pKeys = nullptr;
  TKUINT m_uiCount = 0;
  TKUINT m_uiCapacity = 0;
};

// Each wildcard passed nests one retry loop on the stack. Far more than any
// name or search text holds, and still a small part of a thread's stack.
inline constexpr TKUINT kMaxWildcardNesting = 4000;

class NestingGuard {
public:
  explicit NestingGuard(TKUINT *puiNesting) : m_puiNesting(puiNesting) { (*m_puiNesting)++; }
  ~NestingGuard() { (*m_puiNesting)--; }
  NestingGuard(const NestingGuard &) = delete;
  NestingGuard &operator=(const NestingGuard &) = delete;

private:
  TKUINT *m_puiNesting;
};

class CollComparer {
public:
  CollComparer(F_CollIStream *pStream1, F_CollIStream *pStream2, bool bWildcardsPossible)
      : m_pStream1(pStream1), m_pStream2(pStream2), m_bAllowTwoIntoOne(!bWildcardsPossible) {
    F_CollStreamPos pos;
    pStream1->getCurrPosition(&pos);
    m_ui64Start1 = pos.ui64Position;
    pStream2->getCurrPosition(&pos);
    m_ui64Start2 = pos.ui64Position;
  }

  RCODE compare(TKINT *piResult);

private:
  RCODE readChar(F_CollIStream *pStream, COLL_CHAR *pChar) {
    return pStream->read(m_bAllowTwoIntoOne, &pChar->uzChar, &pChar->bWild, &pChar->ui16Col,
                         &pChar->ui16SubCol, &pChar->ucCase);
  }

  RCODE stateKey(MemoKind eKind, MemoKey *pKey) {
    F_CollStreamPos pos1;
    F_CollStreamPos pos2;
    m_pStream1->getCurrPosition(&pos1);
    m_pStream2->getCurrPosition(&pos2);
    TKUINT64 ui64Rel1 = pos1.ui64Position - m_ui64Start1;
    TKUINT64 ui64Rel2 = pos2.ui64Position - m_ui64Start2;
    if (ui64Rel1 > 0xFFFFFFFFu || ui64Rel2 > 0xFFFFFFFFu) {
      return TK_ERR_MEM;
    }
    pKey->ui32Pos1 = static_cast<TKUINT32>(ui64Rel1);
    pKey->ui32Pos2 = static_cast<TKUINT32>(ui64Rel2);
    pKey->uNext1 = pos1.uNextChar;
    pKey->uNext2 = pos2.uNextChar;
    pKey->ui32Flags = static_cast<TKUINT32>(eKind) | (m_pStream1->dropsLeadingSpaces() ? 4u : 0u) |
                      (m_pStream2->dropsLeadingSpaces() ? 8u : 0u);
    return TK_OK;
  }

  // Looks the state up; when it is not known, notes it as pending.
  RCODE lookUp(MemoKind eKind, bool *pbKnown, TKINT *piResult) {
    RCODE rc;
    MemoKey key;
    *pbKnown = false;
    if ((rc = stateKey(eKind, &key)) != TK_OK) {
      return rc;
    }
    if (m_memo.find(key, piResult)) {
      *pbKnown = true;
      return TK_OK;
    }
    return m_pending.push(key);
  }

  RCODE restOfStream2(TKINT *piResult);
  RCODE starInStream1(TKINT *piResult);
  RCODE starInStream2(TKINT *piResult);

  F_CollIStream *m_pStream1;
  F_CollIStream *m_pStream2;
  bool m_bAllowTwoIntoOne;
  TKUINT64 m_ui64Start1;
  TKUINT64 m_ui64Start2;
  TKUINT m_uiNesting = 0;
  MemoTable m_memo;
  PendingKeys m_pending;
};

RCODE CollComparer::restOfStream2(TKINT *piResult) {
  RCODE rc;
  COLL_CHAR c2;
  for (;;) {
    if ((rc = readChar(m_pStream2, &c2)) == TK_ERR_EOF) {
      *piResult = 0;
      return TK_OK;
    }
    if (rc != TK_OK) {
      return rc;
    }
    if (!c2.bWild) {
      *piResult = -1;
      return TK_OK;
    }
  }
}

RCODE CollComparer::compare(TKINT *piResult) {
  RCODE rc;
  COLL_CHAR c1;
  COLL_CHAR c2;
  F_CollStreamPos pos1;

  for (;;) {
    m_pStream1->getCurrPosition(&pos1);
    if ((rc = readChar(m_pStream1, &c1)) == TK_ERR_EOF) {
      return restOfStream2(piResult);
    }
    if (rc != TK_OK) {
      return rc;
    }
    if (c1.bWild) {
      return starInStream1(piResult);
    }
    if ((rc = readChar(m_pStream2, &c2)) == TK_ERR_EOF) {
      *piResult = 1;
      return TK_OK;
    }
    if (rc != TK_OK) {
      return rc;
    }
    if (c2.bWild) {
      if ((rc = m_pStream1->positionTo(&pos1)) != TK_OK) {
        return rc;
      }
      return starInStream2(piResult);
    }
    if (c1.ui16Col != c2.ui16Col) {
      *piResult = c1.ui16Col < c2.ui16Col ? -1 : 1;
      return TK_OK;
    }
    if (c1.ui16SubCol != c2.ui16SubCol) {
      *piResult = c1.ui16SubCol < c2.ui16SubCol ? -1 : 1;
      return TK_OK;
    }
    if (c1.ucCase != c2.ucCase) {
      *piResult = c1.ucCase < c2.ucCase ? -1 : 1;
      return TK_OK;
    }
  }
}

// Stream 1 stands just after its '*': try the rest of stream 1 against
// stream 2 from here and from each later character of it.
RCODE CollComparer::starInStream1(TKINT *piResult) {
  NestingGuard guard(&m_uiNesting);
  if (m_uiNesting > kMaxWildcardNesting) {
    return TK_ERR_MEM;
  }
  RCODE rc;
  TKINT iResult;
  TKUINT uiBase = m_pending.count();
  F_CollStreamPos pos1;
  F_CollStreamPos pos2;
  COLL_CHAR skipped;

  m_pStream1->getCurrPosition(&pos1);
  for (;;) {
    bool bKnown;
    if ((rc = lookUp(MEMO_STAR_IN_1, &bKnown, &iResult)) != TK_OK) {
      return rc;
    }
    if (bKnown) {
      break;
    }
    m_pStream2->getCurrPosition(&pos2);
    if ((rc = compare(&iResult)) != TK_OK) {
      return rc;
    }
    if (iResult == 0) {
      break;
    }
    if ((rc = m_pStream2->positionTo(&pos2)) != TK_OK) {
      return rc;
    }
    if ((rc = readChar(m_pStream2, &skipped)) == TK_ERR_EOF) {
      iResult = 1;
      break;
    }
    if (rc != TK_OK || (rc = m_pStream1->positionTo(&pos1)) != TK_OK) {
      return rc;
    }
  }
  *piResult = iResult;
  return m_pending.settle(uiBase, iResult, &m_memo);
}

// Stream 2 stands just after its '*' and stream 1 before its character:
// try stream 1 from here and from each later character against the rest
// of stream 2.
RCODE CollComparer::starInStream2(TKINT *piResult) {
  NestingGuard guard(&m_uiNesting);
  if (m_uiNesting > kMaxWildcardNesting) {
    return TK_ERR_MEM;
  }
  RCODE rc;
  TKINT iResult;
  TKUINT uiBase = m_pending.count();
  F_CollStreamPos pos1;
  F_CollStreamPos pos2;
  COLL_CHAR skipped;

  m_pStream2->getCurrPosition(&pos2);
  for (;;) {
    bool bKnown;
    if ((rc = lookUp(MEMO_STAR_IN_2, &bKnown, &iResult)) != TK_OK) {
      return rc;
    }
    if (bKnown) {
      break;
    }
    m_pStream1->getCurrPosition(&pos1);
    if ((rc = compare(&iResult)) != TK_OK) {
      return rc;
    }
    if (iResult == 0) {
      break;
    }
    if ((rc = m_pStream2->positionTo(&pos2)) != TK_OK ||
        (rc = m_pStream1->positionTo(&pos1)) != TK_OK) {
      return rc;
    }
    if ((rc = readChar(m_pStream1, &skipped)) == TK_ERR_EOF) {
      iResult = -1;
      break;
    }
    if (rc != TK_OK) {
      return rc;
    }
  }
  *piResult = iResult;
  return m_pending.settle(uiBase, iResult, &m_memo);
}

RCODE compareStreams(IF_PosIStream *pStream1, bool bStream1Wild, IF_PosIStream *pStream2,
                     bool bStream2Wild, bool b16Bit, TKUINT32 ui32CompareRules, TKUINT uiLanguage,
                     TKINT *piResult) {
  RCODE rc = TK_ERR_MEM;
  F_CollIStream *pColl1 = f_new F_CollIStream;
  F_CollIStream *pColl2 = f_new F_CollIStream;
  if (pColl1 && pColl2) {
    pColl1->openStream(pStream1, b16Bit, uiLanguage, ui32CompareRules, bStream1Wild);
    pColl2->openStream(pStream2, b16Bit, uiLanguage, ui32CompareRules, bStream2Wild);
    rc = f_compareCollStreams(pColl1, pColl2, bStream1Wild || bStream2Wild, uiLanguage, piResult);
  }
  if (pColl1) {
    pColl1->Release();
  }
  if (pColl2) {
    pColl2->Release();
  }
  return rc;
}

} // namespace

RCODE f_compareCollStreams(F_CollIStream *pStream1, F_CollIStream *pStream2,
                           bool bWildcardsPossible, TKUINT, TKINT *piResult) {
  CollComparer comparer(pStream1, pStream2, bWildcardsPossible);
  return comparer.compare(piResult);
}

RCODE f_compareUTF8Streams(IF_PosIStream *pStream1, bool bStream1Wild, IF_PosIStream *pStream2,
                           bool bStream2Wild, TKUINT32 ui32CompareRules, TKUINT uiLanguage,
                           TKINT *piResult) {
  return compareStreams(pStream1, bStream1Wild, pStream2, bStream2Wild, false, ui32CompareRules,
                        uiLanguage, piResult);
}

RCODE f_compareUnicodeStreams(IF_PosIStream *pStream1, bool bStream1Wild, IF_PosIStream *pStream2,
                              bool bStream2Wild, TKUINT32 ui32CompareRules, TKUINT uiLanguage,
                              TKINT *piResult) {
  return compareStreams(pStream1, bStream1Wild, pStream2, bStream2Wild, true, ui32CompareRules,
                        uiLanguage, piResult);
}

namespace {

// A null text, or one of no length, is empty.
RCODE compareBuffers(const void *pvText1, TKUINT uiLen1, bool bText1Wild, const void *pvText2,
                     TKUINT uiLen2, bool bText2Wild, bool b16Bit, TKUINT32 ui32CompareRules,
                     TKUINT uiLanguage, TKINT *piResult) {
  RCODE rc;
  IF_PosIStream *pStream1 = nullptr;
  IF_PosIStream *pStream2 = nullptr;
  static const char szEmpty[1] = {0};
  if ((rc = AmbOpenBufferIStream(pvText1 ? static_cast<const char *>(pvText1) : szEmpty,
                                 pvText1 ? uiLen1 : 0, &pStream1)) == TK_OK &&
      (rc = AmbOpenBufferIStream(pvText2 ? static_cast<const char *>(pvText2) : szEmpty,
                                 pvText2 ? uiLen2 : 0, &pStream2)) == TK_OK) {
    rc = compareStreams(pStream1, bText1Wild, pStream2, bText2Wild, b16Bit, ui32CompareRules,
                        uiLanguage, piResult);
  }
  if (pStream1) {
    pStream1->Release();
  }
  if (pStream2) {
    pStream2->Release();
  }
  return rc;
}

} // namespace

RCODE f_compareUTF8Strings(const TKBYTE *pucText1, TKUINT uiLen1, bool bText1Wild,
                           const TKBYTE *pucText2, TKUINT uiLen2, bool bText2Wild,
                           TKUINT32 ui32CompareRules, TKUINT uiLanguage, TKINT *piResult) {
  return compareBuffers(pucText1, uiLen1, bText1Wild, pucText2, uiLen2, bText2Wild, false,
                        ui32CompareRules, uiLanguage, piResult);
}

RCODE f_compareUnicodeStrings(const TKUINT16 *puzText1, TKUINT uiLen1, bool bText1Wild,
                              const TKUINT16 *puzText2, TKUINT uiLen2, bool bText2Wild,
                              TKUINT32 ui32CompareRules, TKUINT uiLanguage, TKINT *piResult) {
  return compareBuffers(puzText1, uiLen1, bText1Wild, puzText2, uiLen2, bText2Wild, true,
                        ui32CompareRules, uiLanguage, piResult);
}

RCODE f_utf8IsSubStr(const TKBYTE *pszText, const TKBYTE *pszPattern, TKUINT32 ui32CompareRules,
                     TKUINT uiLanguage, bool *pbIsSubStr) {
  RCODE rc;
  TKBYTE *pszWild = nullptr;
  TKUINT uiTextLen = pszText ? f_strlen(reinterpret_cast<const char *>(pszText)) : 0;
  TKUINT uiPatternLen = pszPattern ? f_strlen(reinterpret_cast<const char *>(pszPattern)) : 0;
  TKINT iResult = 1;

  *pbIsSubStr = false;
  if ((rc = f_alloc(uiPatternLen + 3, &pszWild)) != TK_OK) {
    return rc;
  }
  pszWild[0] = '*';
  if (uiPatternLen) {
    __builtin_memcpy(pszWild + 1, pszPattern, uiPatternLen);
  }
  pszWild[uiPatternLen + 1] = '*';
  pszWild[uiPatternLen + 2] = 0;
  if ((rc = f_compareUTF8Strings(pszText, uiTextLen, false, pszWild, uiPatternLen + 2, true,
                                 ui32CompareRules, uiLanguage, &iResult)) == TK_OK) {
    *pbIsSubStr = iResult == 0;
  }
  f_free(&pszWild);
  return rc;
}
