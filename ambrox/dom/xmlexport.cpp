/*
 * Writes an element and everything below it as XML text in UTF-8 to an output stream. ambExportXML
 * makes one exporter per call, and exportTree walks the nodes without recursion, keeping a chain
 * of F_Element objects for the tags still open. Each element first reads its names and attributes
 * and settles its prefixes, by searching the declarations of the enclosing elements or adding one
 * of its own; only then is its start tag written. All text passes through one output buffer,
 * flushed when full and at the end. Elements must be freed innermost first, because prefixes point
 * into declarations that enclosing elements own.
 */
#include "ambrox/dom/xmlexport.h"

#include "ambrox/dom/documentdb.h"
#include "ambrox/dom/nodeaccess.h"
#include "ambrox/dom/nodecache.h"

#include <cstdio>
#include <cstring>

namespace {

// Passed to getUnicode as the number of characters wanted, so that the buffer size is the only
// limit.
constexpr TKUINT ALL_CHARS = ~static_cast<TKUINT>(0);
// Elements written between looks at the node cache's size.
constexpr TKUINT ELEMENTS_PER_TRIM = 4096;

bool isXmlWhite(TKUINT16 uzChar) {
  return uzChar == 0x20 || uzChar == 0x09 || uzChar == 0x0A || uzChar == 0x0D;
}

// The ASCII characters escaped text writes as references.
bool isEscapedAscii(TKUINT16 uzChar) {
  switch (uzChar) {
  case '<':
  case '>':
  case '&':
  case '\'':
  case '"':
  case '\\':
  case 0x0D:
    return true;
  default:
    return false;
  }
}

// Only A to Z change; other characters come back as they are. Used to accept the xmlns of a
// declaration in either case.
TKUINT16 asciiLower(TKUINT16 uzChar) {
  return (uzChar >= 'A' && uzChar <= 'Z') ? static_cast<TKUINT16>(uzChar + ('a' - 'A')) : uzChar;
}

// The length test comes before memcmp so that empty texts compare equal without their pointers
// being looked at; an empty text may be null.
bool sameText(const TKUINT16 *puz1, TKUINT uiLen1, const TKUINT16 *puz2, TKUINT uiLen2) {
  return uiLen1 == uiLen2 && (uiLen1 == 0 || memcmp(puz1, puz2, uiLen1 * sizeof(TKUINT16)) == 0);
}

TKUINT uniLen(const TKUINT16 *puz) {
  return puz ? f_unilen(puz) : 0;
}

// A small list of prefixes met during a prefix search (the nearer
// declarations that shadow farther ones). Grows on the heap when needed.
class PrefixSet {
public:
  // The set stores the pointers, not copies of the prefixes. The declarations they point into must
  // outlive it, which holds within one findPrefix call. Copying is disabled because m_ppPrefixes
  // may point to the object's own m_inline array.
  PrefixSet() = default;
  ~PrefixSet() {
    if (m_ppPrefixes != m_inline) {
      f_free(&m_ppPrefixes);
    }
  }
  PrefixSet(const PrefixSet &) = delete;
  PrefixSet &operator=(const PrefixSet &) = delete;

  bool has(const TKUINT16 *puzPrefix) const {
    for (TKUINT uiLoop = 0; uiLoop < m_uiCount; uiLoop++) {
      if (f_unicmp(m_ppPrefixes[uiLoop], puzPrefix) == 0) {
        return true;
      }
    }
    return false;
  }
  // Duplicates are not filtered; one merely takes another slot. The array starts with 16 places
  // and doubles when full, so the 17th prefix moves it to a heap array of 32. If that allocation
  // fails, the old array is still in place and intact.
  RCODE add(const TKUINT16 *puzPrefix) {
    if (m_uiCount == m_uiCapacity) {
      const TKUINT uiNewCapacity = m_uiCapacity * 2;
      const TKUINT16 **ppNew = nullptr;
      RCODE rc = f_alloc(uiNewCapacity * sizeof(const TKUINT16 *), &ppNew);
      if (rc != TK_OK) {
        return rc;
      }
      memcpy(ppNew, m_ppPrefixes, m_uiCount * sizeof(const TKUINT16 *));
      // The inline array is part of the object and must never reach f_free.
      if (m_ppPrefixes != m_inline) {
        f_free(&m_ppPrefixes);
      }
      m_ppPrefixes = ppNew;
      m_uiCapacity = uiNewCapacity;
    }
    m_ppPrefixes[m_uiCount++] = puzPrefix;
    return TK_OK;
  }

private:
  const TKUINT16 *m_inline[16] = {};
  const TKUINT16 **m_ppPrefixes = m_inline;
  TKUINT m_uiCount = 0;
  TKUINT m_uiCapacity = 16;
};

} // namespace

// ---------------------------------------------------------------------------
// F_UniText
// ---------------------------------------------------------------------------

void F_UniText::freeText() {
  // Going back to the inline buffer also means going back to its capacity, which leaves out the
  // place of the terminating zero. Keeping the heap capacity would let later appends run past the
  // inline array.
  if (m_puzText != m_uzInline) {
    f_free(&m_puzText);
    m_puzText = m_uzInline;
    m_uiCapacity = sizeof(m_uzInline) / sizeof(TKUINT16) - 1;
  }
  m_uiLen = 0;
  m_puzText[0] = 0;
}

// uiChars does not include the terminating zero; the allocation adds it. The capacity doubles
// unless more is asked for: from 100, a request for 150 gives 200 and one for 500 gives 500. A
// failed allocation leaves the text as it was. Pointers from an earlier get() are stale after
// growth.
RCODE F_UniText::reserve(TKUINT uiChars) {
  if (uiChars <= m_uiCapacity) {
    return TK_OK;
  }
  TKUINT uiNewCapacity = m_uiCapacity * 2;
  if (uiNewCapacity < uiChars) {
    uiNewCapacity = uiChars;
  }
  TKUINT16 *puzNew = nullptr;
  RCODE rc = f_alloc((uiNewCapacity + 1) * sizeof(TKUINT16), &puzNew);
  if (rc != TK_OK) {
    return rc;
  }
  // One more than the length, so that the terminating zero moves along with the text.
  memcpy(puzNew, m_puzText, (m_uiLen + 1) * sizeof(TKUINT16));
  if (m_puzText != m_uzInline) {
    f_free(&m_puzText);
  }
  m_puzText = puzNew;
  m_uiCapacity = uiNewCapacity;
  return TK_OK;
}

// puzText must not point into this same text, whose first character is overwritten before the
// copy. A failure leaves the text empty.
RCODE F_UniText::set(const TKUINT16 *puzText, TKUINT uiChars) {
  m_uiLen = 0;
  m_puzText[0] = 0;
  return append(puzText, uiChars);
}

RCODE F_UniText::setAscii(const char *pszText) {
  const TKUINT uiLen = static_cast<TKUINT>(strlen(pszText));
  RCODE rc = reserve(uiLen);
  if (rc != TK_OK) {
    return rc;
  }
  for (TKUINT uiLoop = 0; uiLoop < uiLen; uiLoop++) {
    // The cast to an unsigned byte keeps a char above 127 from being sign-extended into a 16-bit
    // value of 0xFF80 or more.
    m_puzText[uiLoop] = static_cast<TKBYTE>(pszText[uiLoop]);
  }
  setLength(uiLen);
  return TK_OK;
}

// The source must lie outside this text, since reserve may free the old buffer before the copy. A
// null source is fine with a count of 0, as the empty namespace declaration passes it.
RCODE F_UniText::append(const TKUINT16 *puzText, TKUINT uiChars) {
  RCODE rc = reserve(m_uiLen + uiChars);
  if (rc != TK_OK) {
    return rc;
  }
  if (uiChars) {
    memcpy(m_puzText + m_uiLen, puzText, uiChars * sizeof(TKUINT16));
  }
  setLength(m_uiLen + uiChars);
  return TK_OK;
}

// ---------------------------------------------------------------------------
// Output
// ---------------------------------------------------------------------------

F_XMLExport::~F_XMLExport() {
  // The link is read before Release, which may destroy the object. Only listed objects are reached
  // here, so exportTree puts every element back on the list before it returns. Bytes still in the
  // output buffer are not written here.
  while (m_pFreeElements) {
    F_Element *pElement = m_pFreeElements;
    m_pFreeElements = pElement->m_pNextFree;
    pElement->Release();
  }
  while (m_pFreeAttrs) {
    F_Attribute *pAttr = m_pFreeAttrs;
    m_pFreeAttrs = pAttr->m_pNext;
    pAttr->Release();
  }
  f_free(&m_pucOut);
}

RCODE F_XMLExport::flush() {
  if (!m_uiOutLen) {
    return TK_OK;
  }
  const TKUINT uiLen = m_uiOutLen;
  // The buffer counts as empty even when the write fails. The last flush of exportTree, which runs
  // after a failure too, therefore does not send the same bytes a second time.
  m_uiOutLen = 0;
  return m_pOStream->write(m_pucOut, uiLen, nullptr);
}

// The buffer is allocated at the first byte written. A full buffer is flushed only when more bytes
// arrive: with 10 places left, 25 bytes become a part of 10, a flush and a part of 15. Success
// therefore means that the bytes were accepted, not that the stream has them.
RCODE F_XMLExport::write(const void *pvBytes, TKUINT uiLen) {
  const TKBYTE *puc = static_cast<const TKBYTE *>(pvBytes);
  if (!m_pucOut && uiLen) {
    RCODE rc = f_alloc(OUT_BUFFER_SIZE, &m_pucOut);
    if (rc != TK_OK) {
      return rc;
    }
  }
  while (uiLen) {
    if (m_uiOutLen == OUT_BUFFER_SIZE) {
      RCODE rc = flush();
      if (rc != TK_OK) {
        return rc;
      }
    }
    TKUINT uiPart = OUT_BUFFER_SIZE - m_uiOutLen;
    if (uiPart > uiLen) {
      uiPart = uiLen;
    }
    memcpy(m_pucOut + m_uiOutLen, puc, uiPart);
    m_uiOutLen += uiPart;
    puc += uiPart;
    uiLen -= uiPart;
  }
  return TK_OK;
}

// Tabs go out in parts of at most 16: a depth of 35 makes parts of 16, 16 and 3.
RCODE F_XMLExport::writeTabs(TKUINT uiCount) {
  static const char szTabs[] = "\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t";
  while (uiCount) {
    const TKUINT uiPart = uiCount < 16 ? uiCount : 16;
    RCODE rc = write(szTabs, uiPart);
    if (rc != TK_OK) {
      return rc;
    }
    uiCount -= uiPart;
  }
  return TK_OK;
}

// Writes 16-bit text as UTF-8, up to uiChars or the first zero character. With bEscape, markup
// characters and those above 127 become references; without it they go out as they are, which
// names, comments and CDATA need. bDataValue also protects white space at both ends. uiTabs is the
// number of tabs put after each line feed that is written unescaped.
RCODE exportUniValue(F_XMLExport *pExport, const TKUINT16 *puzChars, TKUINT uiChars, bool bEscape,
                     bool bDataValue, TKUINT uiTabs) {
  if (!puzChars || !uiChars || !puzChars[0]) {
    return TK_OK;
  }
  TKUINT uiLen = 0;
  while (uiLen < uiChars && puzChars[uiLen]) {
    uiLen++;
  }
  // The edge runs of white space of a data value: [0, uiLead) and
  // [uiTrail, uiLen).
  TKUINT uiLead = 0;
  // White space at the edges is written as references, so that a reader that trims values still
  // gets it. For a value of space, a, space, uiLead becomes 1 and uiTrail 2, and the output is
  // &#32;a&#32;. In a value that is all white, uiLead reaches uiLen and each character becomes a
  // reference.
  TKUINT uiTrail = uiLen;
  if (bEscape && bDataValue) {
    while (uiLead < uiLen && isXmlWhite(puzChars[uiLead])) {
      uiLead++;
    }
    while (uiTrail > uiLead && isXmlWhite(puzChars[uiTrail - 1])) {
      uiTrail--;
    }
  }
  // Characters written as they are gather in a run that goes out whole:
  // one copy per run, not one per character.
  TKBYTE ucRun[256];
  TKUINT uiRun = 0;
  RCODE rc = TK_OK;
  for (TKUINT uiPos = 0; uiPos < uiLen && rc == TK_OK; uiPos++) {
    const TKUINT16 uzChar = puzChars[uiPos];
    // The line feed is kept off this short path because tabs may have to follow it.
    if (uzChar < 0x80 && uzChar != 0x0A &&
        !(bEscape && (isEscapedAscii(uzChar) ||
                      ((uiPos < uiLead || uiPos >= uiTrail) && isXmlWhite(uzChar))))) {
      // The common case: a character that goes out as its one byte.
      if (uiRun == sizeof(ucRun)) {
        if ((rc = pExport->put(ucRun, uiRun)) != TK_OK) {
          break;
        }
        uiRun = 0;
      }
      ucRun[uiRun++] = static_cast<TKBYTE>(uzChar);
      continue;
    }
    char szRef[16];
    const char *pszEntity = nullptr;
    if (bEscape) {
      switch (uzChar) {
      case '<':
        pszEntity = "&lt;";
        break;
      case '>':
        pszEntity = "&gt;";
        break;
      case '&':
        pszEntity = "&amp;";
        break;
      case '\'':
        pszEntity = "&apos;";
        break;
      case '"':
        pszEntity = "&quot;";
        break;
      case '\\':
        pszEntity = "&#92;";
        break;
      // A raw carriage return would be turned into a line feed by an XML parser, so it is written
      // as a reference wherever it stands.
      case 0x0D:
        pszEntity = "&#13;";
        break;
      default:
        if (uzChar > 0x7F) {
          // Four hexadecimal digits at most, so the longest reference takes 9 of the 16 bytes with
          // its zero. 0xE9 becomes &#xE9;.
          snprintf(szRef, sizeof(szRef), "&#x%X;", static_cast<unsigned>(uzChar));
          pszEntity = szRef;
        } else if ((uiPos < uiLead || uiPos >= uiTrail) && isXmlWhite(uzChar)) {
          snprintf(szRef, sizeof(szRef), "&#%u;", static_cast<unsigned>(uzChar));
          pszEntity = szRef;
        }
        break;
      }
    }
    if (pszEntity) {
      // The gathered run holds characters that stand before this one, so it must go out ahead of
      // the reference.
      if (uiRun) {
        rc = pExport->put(ucRun, uiRun);
        uiRun = 0;
      }
      if (rc == TK_OK) {
        rc = pExport->writeAscii(pszEntity);
      }
      continue;
    }
    // One character takes up to three bytes. Making room first keeps its bytes together in one
    // run.
    if (uiRun + 3 > sizeof(ucRun)) {
      if ((rc = pExport->put(ucRun, uiRun)) != TK_OK) {
        break;
      }
      uiRun = 0;
    }
    // Only a line feed reaches this branch; the other characters below 0x80 were handled above.
    if (uzChar < 0x80) {
      ucRun[uiRun++] = static_cast<TKBYTE>(uzChar);
    } else if (uzChar < 0x800) {
      // Two bytes carry 5 and 6 bits: 0xE9 becomes C3 A9.
      ucRun[uiRun++] = static_cast<TKBYTE>(0xC0 | (uzChar >> 6));
      ucRun[uiRun++] = static_cast<TKBYTE>(0x80 | (uzChar & 0x3F));
    } else {
      // Three bytes carry 4, 6 and 6 bits: 0x20AC becomes E2 82 AC.
      ucRun[uiRun++] = static_cast<TKBYTE>(0xE0 | (uzChar >> 12));
      ucRun[uiRun++] = static_cast<TKBYTE>(0x80 | ((uzChar >> 6) & 0x3F));
      ucRun[uiRun++] = static_cast<TKBYTE>(0x80 | (uzChar & 0x3F));
    }
    // The run is put out with the line feed as its last byte, and the tabs follow it directly, so
    // that the next line starts at the indentation.
    if (uzChar == 0x0A && uiTabs) {
      if ((rc = pExport->put(ucRun, uiRun)) == TK_OK) {
        rc = pExport->writeTabs(uiTabs);
      }
      uiRun = 0;
    }
  }
  if (rc == TK_OK && uiRun) {
    rc = pExport->put(ucRun, uiRun);
  }
  return rc;
}

// CDATA text: a "]]>" inside it would end the section, so the section is
// closed after "]]" and a new one opened before ">".
RCODE F_XMLExport::writeCData(const TKUINT16 *puz, TKUINT uiChars) {
  // The value a]]>b makes two sections, the first holding a]] and the second >b. The loop tests
  // uiPos + 2 < uiChars rather than subtracting from uiChars, which would wrap around for texts
  // shorter than two characters.
  RCODE rc = writeAscii("<![CDATA[");
  TKUINT uiStart = 0;
  for (TKUINT uiPos = 0; rc == TK_OK && uiPos + 2 < uiChars; uiPos++) {
    if (puz[uiPos] == ']' && puz[uiPos + 1] == ']' && puz[uiPos + 2] == '>') {
      if ((rc = exportUniValue(this, puz + uiStart, uiPos + 2 - uiStart, false, false, 0)) ==
          TK_OK) {
        rc = writeAscii("]]><![CDATA[");
      }
      uiStart = uiPos + 2;
    }
  }
  if (rc == TK_OK) {
    rc = exportUniValue(this, puz + uiStart, uiChars - uiStart, false, false, 0);
  }
  if (rc == TK_OK) {
    rc = writeAscii("]]>");
  }
  return rc;
}

// Names repeat a lot in a document, so each is read from the node once and then served from a
// slot. The texts are copied out to the caller, because a slot is overwritten as soon as another
// name falls on it.
RCODE F_XMLExport::getNames(F_DocumentDb *pDb, IF_DOMNode *pNode, bool bAttr, bool bWantURI,
                            F_UniText *pLocalName, F_UniText *pNamespaceURI) {
  TKUINT uiNameId = 0;
  RCODE rc = pNode->getNameId(pDb, &uiNameId);
  if (rc != TK_OK) {
    return rc;
  }
  // Element and attribute names can share a number, so the kind is part of the slot choice and of
  // the comparison. Name 7 uses place 14 as an element and 15 as an attribute, both taken modulo
  // NAME_SLOTS.
  NameSlot &slot = m_nameSlots[(uiNameId * 2 + (bAttr ? 1 : 0)) % NAME_SLOTS];
  if (!slot.bUsed || slot.uiNameId != uiNameId || slot.bAttr != bAttr) {
    TKUINT uiChars = 0;
    // The slot is marked unused until it is filled completely. A failure halfway then leaves no
    // slot that a later call would take for a valid name.
    slot.bUsed = false;
    slot.bHasURI = false;
    // The first call, with a null buffer, asks for the length. get() has to be evaluated after
    // reserve, which may move the buffer; the order of the || operands ensures that. The size
    // passed is in bytes and includes the terminating zero.
    if ((rc = pNode->getLocalName(pDb, static_cast<TKUINT16 *>(nullptr), 0, &uiChars)) != TK_OK ||
        (rc = slot.localName.reserve(uiChars)) != TK_OK ||
        (rc = pNode->getLocalName(pDb, slot.localName.get(), (uiChars + 1) * sizeof(TKUINT16),
                                  &uiChars)) != TK_OK) {
      return rc;
    }
    slot.localName.setLength(uiChars);
    slot.namespaceURI.clear();
    slot.uiNameId = uiNameId;
    slot.bAttr = bAttr;
    slot.bUsed = true;
  }
  if (bWantURI && !slot.bHasURI) {
    // Namespace declarations never ask for it: it is read the first time
    // a name is used for something else.
    TKUINT uiChars = 0;
    if ((rc = pNode->getNamespaceURI(pDb, static_cast<TKUINT16 *>(nullptr), 0, &uiChars)) !=
            TK_OK ||
        (rc = slot.namespaceURI.reserve(uiChars)) != TK_OK ||
        (rc = pNode->getNamespaceURI(pDb, slot.namespaceURI.get(), (uiChars + 1) * sizeof(TKUINT16),
                                     &uiChars)) != TK_OK) {
      return rc;
    }
    slot.namespaceURI.setLength(uiChars);
    slot.bHasURI = true;
  }
  if ((rc = pLocalName->set(slot.localName.get(), slot.localName.length())) != TK_OK) {
    return rc;
  }
  return bWantURI ? pNamespaceURI->set(slot.namespaceURI.get(), slot.namespaceURI.length()) : TK_OK;
}

// Replaces the contents of pText with the node's value as text. Binary data becomes two lower-case
// hexadecimal digits per byte, the high half first: 0x3F gives 3f.
RCODE F_XMLExport::readValue(F_DocumentDb *pDb, IF_DOMNode *pNode, F_UniText *pText) {
  TKUINT uiDataType = 0;
  RCODE rc = pNode->getDataType(pDb, &uiDataType);
  pText->clear();
  if (rc != TK_OK) {
    return rc;
  }
  if (uiDataType == BINARY_DATA_TYPE) {
    static const char szHex[] = "0123456789abcdef";
    TKBYTE ucInline[64];
    F_DynaBuf bytes(ucInline, sizeof(ucInline));
    if ((rc = pNode->getBinary(pDb, &bytes)) != TK_OK ||
        (rc = pText->reserve(bytes.getDataLength() * 2)) != TK_OK) {
      return rc;
    }
    const TKBYTE *puc = bytes.getBufferPtr();
    TKUINT16 *puzOut = pText->get();
    for (TKUINT uiLoop = 0; uiLoop < bytes.getDataLength(); uiLoop++) {
      *puzOut++ = static_cast<TKBYTE>(szHex[puc[uiLoop] >> 4]);
      *puzOut++ = static_cast<TKBYTE>(szHex[puc[uiLoop] & 0x0F]);
    }
    pText->setLength(bytes.getDataLength() * 2);
    return TK_OK;
  }
  // Most values fit the room the buffer has: one read then, and the
  // length is asked for only when they do not.
  TKUINT uiChars = 0;
  TKUINT uiCapacity = pText->capacity();
  rc = pNode->getUnicode(pDb, pText->get(), (uiCapacity + 1) * sizeof(TKUINT16), 0, ALL_CHARS,
                         &uiChars, nullptr);
  if (rc == TK_OK) {
    pText->setLength(uiChars);
    return TK_OK;
  }
  // The failed read may have left part of a value in the buffer. Only an overflow is worth a
  // second try; other errors go back with an empty text.
  pText->clear();
  if (rc != TK_ERR_BUFFER_OVERFLOW) {
    return rc;
  }
  if ((rc = pNode->getUnicodeChars(pDb, &uiChars)) != TK_OK) {
    return rc;
  }
  if (!uiChars) {
    return TK_OK;
  }
  if ((rc = pText->reserve(uiChars)) != TK_OK) {
    return rc;
  }
  TKUINT uiReturned = 0;
  if ((rc = pNode->getUnicode(pDb, pText->get(), (uiChars + 1) * sizeof(TKUINT16), 0, uiChars,
                              &uiReturned, nullptr)) != TK_OK) {
    return rc;
  }
  pText->setLength(uiReturned);
  return TK_OK;
}

// m_value is shared by all node values of the export, so its contents last only until the next
// value is read. Attribute values have buffers of their own, since several must be kept at once.
RCODE F_XMLExport::writeNodeValue(F_DocumentDb *pDb, IF_DOMNode *pNode, bool bEscape,
                                  bool bDataValue, TKUINT uiTabs) {
  RCODE rc = readValue(pDb, pNode, &m_value);
  if (rc != TK_OK) {
    return rc;
  }
  return exportUniValue(this, m_value.get(), m_value.length(), bEscape, bDataValue, uiTabs);
}

// ---------------------------------------------------------------------------
// Free lists
// ---------------------------------------------------------------------------

RCODE F_XMLExport::allocElement(F_Element **ppElement) {
  F_Element *pElement = m_pFreeElements;
  if (pElement) {
    m_pFreeElements = pElement->m_pNextFree;
  } else if (!(pElement = new F_Element(this))) {
    return TK_ERR_MEM;
  }
  pElement->m_localName.clear();
  pElement->m_namespaceURI.clear();
  pElement->m_puzPrefix = nullptr;
  pElement->m_uiPrefixLen = 0;
  pElement->m_pFirstAttr = nullptr;
  pElement->m_pLastAttr = nullptr;
  pElement->m_pParent = nullptr;
  pElement->m_pDeclScope = nullptr;
  pElement->m_uiNestLevel = 0;
  pElement->m_bTop = false;
  pElement->m_bLineEnd = false;
  pElement->m_pNextFree = nullptr;
  *ppElement = pElement;
  return TK_OK;
}

// Its declarations go back too, so no open element may still hold a prefix taken from them.
// Callers free a descendant before its ancestors for that reason.
void F_XMLExport::freeElement(F_Element *pElement) {
  pElement->releaseAttrs(true);
  pElement->m_pNextFree = m_pFreeElements;
  m_pFreeElements = pElement;
}

RCODE F_XMLExport::allocAttribute(F_Attribute **ppAttr) {
  F_Attribute *pAttr = m_pFreeAttrs;
  if (pAttr) {
    m_pFreeAttrs = pAttr->m_pNext;
  } else if (!(pAttr = new F_Attribute)) {
    return TK_ERR_MEM;
  }
  pAttr->m_bNamespaceDecl = false;
  pAttr->m_bDefaultDecl = false;
  pAttr->m_localName.clear();
  pAttr->m_namespaceURI.clear();
  pAttr->m_value.clear();
  pAttr->m_puzPrefix = nullptr;
  pAttr->m_uiPrefixLen = 0;
  pAttr->m_pElement = nullptr;
  pAttr->m_pNext = nullptr;
  *ppAttr = pAttr;
  return TK_OK;
}

// m_pNext links an attribute both in its element's list and in the free list. Whoever walks the
// element's list must read the link before calling this.
void F_XMLExport::freeAttribute(F_Attribute *pAttr) {
  pAttr->m_pNext = m_pFreeAttrs;
  m_pFreeAttrs = pAttr;
}

// ---------------------------------------------------------------------------
// F_Attribute
// ---------------------------------------------------------------------------

RCODE F_Attribute::setupAttribute(F_DocumentDb *pDb, IF_DOMNode *pAttrNode) {
  RCODE rc;
  F_XMLExport *pExport = m_pElement->m_pExport;
  if ((rc = pAttrNode->isNamespaceDecl(pDb, &m_bNamespaceDecl)) != TK_OK ||
      (rc = pExport->getNames(pDb, pAttrNode, true, !m_bNamespaceDecl, &m_localName,
                              &m_namespaceURI)) != TK_OK) {
    return rc;
  }
  if (m_bNamespaceDecl) {
    const TKUINT16 *puz = m_localName.get();
    const TKUINT uiLen = m_localName.length();
    static const char szXmlns[] = "xmlns";
    bool bXmlns = uiLen >= 5;
    for (TKUINT uiLoop = 0; bXmlns && uiLoop < 5; uiLoop++) {
      bXmlns = asciiLower(puz[uiLoop]) == static_cast<TKUINT16>(szXmlns[uiLoop]);
    }
    // Accepts xmlns alone, or xmlns: with at least one character behind the colon. A name such as
    // xmlnsa fails on its sixth character, and xmlns: fails on its length of 6.
    if (!bXmlns || (uiLen > 5 && (puz[5] != ':' || uiLen == 6))) {
      return DB_ERR_BAD_NAMESPACE_DECL;
    }
    m_bDefaultDecl = uiLen == 5;
  }
  return pExport->readValue(pDb, pAttrNode, &m_value);
}

// An attribute without a namespace needs no prefix. The others ask with bElement false, since a
// default declaration does not apply to attributes. The search may add a declaration to the owning
// element, so it has to run before the start tag is written.
RCODE F_Attribute::setPrefix() {
  m_puzPrefix = nullptr;
  m_uiPrefixLen = 0;
  if (m_bNamespaceDecl || !m_namespaceURI.length()) {
    return TK_OK;
  }
  return m_pElement->findPrefix(m_namespaceURI.get(), m_namespaceURI.length(), false, &m_puzPrefix,
                                &m_uiPrefixLen);
}

// The prefix and the name go out unescaped, the value escaped. White space at the ends of the
// value is not turned into references, as bDataValue is false.
RCODE F_Attribute::outputAttr() {
  F_XMLExport *pExport = m_pElement->m_pExport;
  RCODE rc = pExport->writeAscii(" ");
  if (rc == TK_OK && m_uiPrefixLen) {
    if ((rc = exportUniValue(pExport, m_puzPrefix, m_uiPrefixLen, false, false, 0)) == TK_OK) {
      rc = pExport->writeAscii(":");
    }
  }
  if (rc == TK_OK) {
    rc = exportUniValue(pExport, m_localName.get(), m_localName.length(), false, false, 0);
  }
  if (rc == TK_OK) {
    rc = pExport->writeAscii("=\"");
  }
  if (rc == TK_OK) {
    rc = exportUniValue(pExport, m_value.get(), m_value.length(), true, false, 0);
  }
  if (rc == TK_OK) {
    rc = pExport->writeAscii("\"");
  }
  return rc;
}

// ---------------------------------------------------------------------------
// F_Element
// ---------------------------------------------------------------------------

F_Element::~F_Element() {}

// With bDeclarationsToo false, the declarations are relinked in their old order and the rest is
// freed. Each kept one gets a null link first, so the last does not lead on to an attribute that
// is already on the free list.
void F_Element::releaseAttrs(bool bDeclarationsToo) {
  F_Attribute *pKeepFirst = nullptr;
  F_Attribute *pKeepLast = nullptr;
  F_Attribute *pAttr = m_pFirstAttr;
  while (pAttr) {
    F_Attribute *pNext = pAttr->m_pNext;
    if (!bDeclarationsToo && pAttr->m_bNamespaceDecl) {
      pAttr->m_pNext = nullptr;
      if (pKeepLast) {
        pKeepLast->m_pNext = pAttr;
      } else {
        pKeepFirst = pAttr;
      }
      pKeepLast = pAttr;
    } else {
      m_pExport->freeAttribute(pAttr);
    }
    pAttr = pNext;
  }
  m_pFirstAttr = pKeepFirst;
  m_pLastAttr = pKeepLast;
}

RCODE F_Element::allocAttr(F_Attribute **ppAttr) {
  RCODE rc = m_pExport->allocAttribute(ppAttr);
  if (rc == TK_OK) {
    (*ppAttr)->m_pElement = this;
  }
  return rc;
}

// The attribute is linked only after its setup has succeeded, because its place in the list
// depends on the declaration flags and the name that the setup fills in.
RCODE F_Element::saveAttribute(F_DocumentDb *pDb, IF_DOMNode *pAttrNode) {
  F_Attribute *pAttr = nullptr;
  RCODE rc = allocAttr(&pAttr);
  if (rc != TK_OK) {
    return rc;
  }
  if ((rc = pAttr->setupAttribute(pDb, pAttrNode)) != TK_OK) {
    m_pExport->freeAttribute(pAttr);
    return rc;
  }
  linkAttr(pAttr);
  return TK_OK;
}

// Declarations stand first, the default one before the prefixes in prefix
// order, then the other attributes in the node's order. A stored element's
// attributes come in name-number order, which an import of the text gives
// other numbers; with declarations in an order of their own, an exported
// and re-imported tree exports to the same text again, and the prefix
// searches meet the declarations in the same order.
void F_Element::linkAttr(F_Attribute *pAttr) {
  F_Attribute *pPrev = nullptr;
  F_Attribute *pNext = m_pFirstAttr;
  if (pAttr->m_bNamespaceDecl) {
    // The walk passes a default declaration in any case and, when a prefix is being placed, the
    // prefixes up to and including an equal one. With xmlns and xmlns:b in the list, xmlns:a stops
    // at xmlns:b and lands between them.
    while (pNext && pNext->m_bNamespaceDecl &&
           (pNext->m_bDefaultDecl ||
            (!pAttr->m_bDefaultDecl && f_unicmp(pNext->declPrefix(), pAttr->declPrefix()) <= 0))) {
      pPrev = pNext;
      pNext = pNext->m_pNext;
    }
  } else {
    pPrev = m_pLastAttr;
    pNext = nullptr;
  }
  pAttr->m_pNext = pNext;
  if (pPrev) {
    pPrev->m_pNext = pAttr;
  } else {
    m_pFirstAttr = pAttr;
  }
  if (!pNext) {
    m_pLastAttr = pAttr;
  }
}

// The parent must be set before the call. The attributes are all read before any prefix is chosen,
// so that the element's own declarations are found no matter where they stood in the node's order.
RCODE F_Element::setupElement(F_DocumentDb *pDb, IF_DOMNode *pNode) {
  RCODE rc;
  IF_DOMNode *pAttrNode = nullptr;
  if ((rc = m_pExport->getNames(pDb, pNode, false, true, &m_localName, &m_namespaceURI)) != TK_OK) {
    return rc;
  }

  // The nearest enclosing element with declarations: prefix searches skip
  // the others, so a deep tree costs no search along its whole path.
  m_pDeclScope = nullptr;
  if (m_pParent) {
    // Looking at the first attribute is enough, since declarations stand first. This also holds
    // after the parent's start tag, when only its declarations are left.
    m_pDeclScope = m_pParent->m_pFirstAttr && m_pParent->m_pFirstAttr->m_bNamespaceDecl
                       ? m_pParent
                       : m_pParent->m_pDeclScope;
  }

  rc = pNode->getFirstAttribute(pDb, &pAttrNode);
  while (rc == TK_OK) {
    if ((rc = saveAttribute(pDb, pAttrNode)) != TK_OK) {
      break;
    }
    rc = pAttrNode->getNextSibling(pDb, &pAttrNode);
  }
  if (pAttrNode) {
    pAttrNode->Release();
  }
  // Not found is the normal end of the attribute list. Any other result here is a real failure of
  // one of the reads.
  if (rc != DB_ERR_DOM_NOT_FOUND) {
    return rc;
  }
  // The element is served before its attributes. If a prefix has to be generated for it, an
  // attribute of the same namespace then finds that declaration and makes no second one.
  if ((rc = findPrefix(m_namespaceURI.get(), m_namespaceURI.length(), true, &m_puzPrefix,
                       &m_uiPrefixLen)) != TK_OK) {
    return rc;
  }
  // setPrefix may insert a declaration while this loop runs. That happens only for an attribute
  // that is not a declaration, and the new one goes in front of it, so the link to the next
  // attribute stays good and nothing is skipped.
  for (F_Attribute *pAttr = m_pFirstAttr; pAttr; pAttr = pAttr->m_pNext) {
    if ((rc = pAttr->setPrefix()) != TK_OK) {
      return rc;
    }
  }
  return TK_OK;
}

// Chooses how a name in the given namespace is written: first the default declaration, for
// elements only, then the nearest usable prefix, and at last a new declaration on this element. A
// null prefix with success means that none is written. The prefix returned points into the
// declaration that binds it and is valid as long as that declaration is.
RCODE F_Element::findPrefix(const TKUINT16 *puzURI, TKUINT uiURILen, bool bElement,
                            const TKUINT16 **ppuzPrefix, TKUINT *puiPrefixLen) {
  RCODE rc;
  PrefixSet shadowed;
  *ppuzPrefix = nullptr;
  *puiPrefixLen = 0;
  if (bElement) {
    // The default namespace in scope is the nearest default declaration.
    // When it is the element's, the element needs no prefix, wherever a
    // prefix declaration of the same namespace stands: the choice does not
    // depend on where declarations were generated, so a re-imported tree
    // exports to the same text.
    for (F_Element *pElement = this; pElement; pElement = pElement->m_pDeclScope) {
      F_Attribute *pAttr = pElement->m_pFirstAttr;
      if (pAttr && pAttr->m_bDefaultDecl) {
        if (sameText(pAttr->m_value.get(), pAttr->m_value.length(), puzURI, uiURILen)) {
          return TK_OK;
        }
        // The nearest default declaration hides those farther out. If it names another namespace,
        // only a prefix can help, even when an outer default would match.
        break;
      }
    }
  }
  // Prefixes are gathered from the inside outwards to see which are hidden. If this element binds
  // x to v and an outer one binds x to u, a search for u meets the outer x but finds it in the
  // set, and goes on.
  for (F_Element *pElement = this; pElement; pElement = pElement->m_pDeclScope) {
    for (F_Attribute *pAttr = pElement->m_pFirstAttr; pAttr; pAttr = pAttr->m_pNext) {
      // Declarations stand first; the default one applies to elements only
      // and was looked at above.
      if (!pAttr->m_bNamespaceDecl) {
        break;
      }
      if (pAttr->m_bDefaultDecl) {
        continue;
      }
      const bool bMatch = sameText(pAttr->m_value.get(), pAttr->m_value.length(), puzURI, uiURILen);
      const TKUINT16 *puzPrefix = pAttr->declPrefix();
      // A prefix bound to no namespace cannot stand for one, nor be used
      // for a name in no namespace; one that a nearer declaration rebinds
      // is not usable.
      if (bMatch && uiURILen && !shadowed.has(puzPrefix)) {
        *ppuzPrefix = puzPrefix;
        *puiPrefixLen = uniLen(puzPrefix);
        return TK_OK;
      }
      if ((rc = shadowed.add(puzPrefix)) != TK_OK) {
        return rc;
      }
    }
  }
  F_Element *pOwner = this;
  F_Attribute *pDecl = nullptr;
  if (!uiURILen) {
    // No namespace: an element states it with xmlns="" unless it has a
    // default declaration of its own.
    for (F_Attribute *pAttr = pOwner->m_pFirstAttr; pAttr; pAttr = pAttr->m_pNext) {
      if (pAttr->m_bDefaultDecl) {
        return TK_OK;
      }
    }
    // Descendants without a namespace find this declaration as their nearest default, unless
    // another comes between, so it is not repeated on each of them.
    return addNamespaceDecl(nullptr, 0, nullptr, 0, &pDecl);
  }
  // There is room for the four letters, the 20 digits a 64-bit number can have and the zero. This
  // array ends with the call, so the prefix handed back is the copy inside the new declaration.
  TKUINT16 uzPrefix[32];
  TKUINT uiPrefixLen = 0;
  if ((rc = genPrefix(uzPrefix, &uiPrefixLen)) != TK_OK ||
      (rc = addNamespaceDecl(uzPrefix, uiPrefixLen, puzURI, uiURILen, &pDecl)) != TK_OK) {
    return rc;
  }
  *ppuzPrefix = pDecl->declPrefix();
  *puiPrefixLen = uiPrefixLen;
  return TK_OK;
}

// Makes prfx and a number, and tries further numbers until no declaration in scope uses the
// prefix. The counter belongs to the exporter and moves on only after a clash, so elements that
// are not nested in each other can use the same generated prefix.
RCODE F_Element::genPrefix(TKUINT16 *puzPrefix, TKUINT *puiLen) {
  for (;;) {
    TKUINT uiLen = 0;
    puzPrefix[uiLen++] = 'p';
    puzPrefix[uiLen++] = 'r';
    puzPrefix[uiLen++] = 'f';
    puzPrefix[uiLen++] = 'x';
    TKUINT uiNum = m_pExport->m_uiPrefixCounter;
    do {
      // The digits come lowest first, so 12 gives prfx21. Different numbers still give different
      // prefixes.
      puzPrefix[uiLen++] = static_cast<TKUINT16>('0' + uiNum % 10);
      uiNum /= 10;
    } while (uiNum);
    puzPrefix[uiLen] = 0;
    bool bUsed = false;
    for (F_Element *pElement = this; pElement && !bUsed; pElement = pElement->m_pDeclScope) {
      for (F_Attribute *pAttr = pElement->m_pFirstAttr; pAttr && !bUsed; pAttr = pAttr->m_pNext) {
        bUsed = pAttr->m_bNamespaceDecl && !pAttr->m_bDefaultDecl &&
                f_unicmp(pAttr->declPrefix(), puzPrefix) == 0;
      }
    }
    if (!bUsed) {
      *puiLen = uiLen;
      return TK_OK;
    }
    m_pExport->m_uiPrefixCounter++;
  }
}

// An empty prefix makes a default declaration, and an empty URI with it makes xmlns="". The name
// is complete before linkAttr, which sorts by it. Existing prefix pointers stay valid, because
// linking moves no attribute.
RCODE F_Element::addNamespaceDecl(const TKUINT16 *puzPrefix, TKUINT uiPrefixLen,
                                  const TKUINT16 *puzURI, TKUINT uiURILen, F_Attribute **ppAttr) {
  static const TKUINT16 uzColon[] = {':'};
  F_Attribute *pAttr = nullptr;
  RCODE rc = allocAttr(&pAttr);
  if (rc != TK_OK) {
    return rc;
  }
  pAttr->m_bNamespaceDecl = true;
  pAttr->m_bDefaultDecl = uiPrefixLen == 0;
  if ((rc = pAttr->m_localName.setAscii("xmlns")) != TK_OK ||
      (uiPrefixLen && ((rc = pAttr->m_localName.append(uzColon, 1)) != TK_OK ||
                       (rc = pAttr->m_localName.append(puzPrefix, uiPrefixLen)) != TK_OK)) ||
      (rc = pAttr->m_value.set(puzURI, uiURILen)) != TK_OK) {
    m_pExport->freeAttribute(pAttr);
    return rc;
  }
  linkAttr(pAttr);
  *ppAttr = pAttr;
  return TK_OK;
}

// Writes a start tag, an end tag or an empty-element tag. bEndOrEmpty matters only for a start
// tag, which it closes at once. An end tag uses the prefix found at setup, which is why the
// declarations must outlive the start tag.
RCODE F_Element::outputElem(bool bStartTag, bool bEndOrEmpty, bool bLineEnd) {
  RCODE rc = TK_OK;
  // The line break goes before the tag, with the indentation behind it. The start tag of the top
  // element gets none, so the output does not begin with an empty line.
  if (bLineEnd && (!m_bTop || !bStartTag)) {
    if ((rc = m_pExport->writeAscii("\n")) != TK_OK ||
        (rc = m_pExport->writeTabs(m_uiNestLevel)) != TK_OK) {
      return rc;
    }
  }
  if ((rc = m_pExport->writeAscii(bStartTag ? "<" : "</")) != TK_OK) {
    return rc;
  }
  if (m_uiPrefixLen) {
    if ((rc = exportUniValue(m_pExport, m_puzPrefix, m_uiPrefixLen, false, false, 0)) != TK_OK ||
        (rc = m_pExport->writeAscii(":")) != TK_OK) {
      return rc;
    }
  }
  if ((rc = exportUniValue(m_pExport, m_localName.get(), m_localName.length(), false, false, 0)) !=
      TK_OK) {
    return rc;
  }
  if (bStartTag) {
    for (F_Attribute *pAttr = m_pFirstAttr; pAttr; pAttr = pAttr->m_pNext) {
      if ((rc = pAttr->outputAttr()) != TK_OK) {
        return rc;
      }
    }
    // Declarations stay for the prefix searches of the descendants.
    releaseAttrs(false);
    rc = m_pExport->writeAscii(bEndOrEmpty ? "/>" : ">");
  } else {
    rc = m_pExport->writeAscii(">");
  }
  // With line ends on, the separate end tag of the top element also gets a line end behind it, as
  // no later tag will bring one.
  if (rc == TK_OK && bLineEnd && m_bTop && !bStartTag) {
    rc = m_pExport->writeAscii("\n");
  }
  return rc;
}

// uiLevel takes the export format here, not a depth; exportTree passes m_uiFormat for it. The
// depth comes in uiNestLevel and is used only when the format indents data.
RCODE F_Element::outputLocalData(IF_DOMNode *pNode, F_DocumentDb *pDb, TKUINT uiLevel,
                                 TKUINT uiNestLevel) {
  return m_pExport->writeNodeValue(pDb, pNode, true, true,
                                   uiLevel >= AMBX_EXPORT_INDENT_DATA ? uiNestLevel : 0);
}

// ---------------------------------------------------------------------------
// The walk
// ---------------------------------------------------------------------------

RCODE F_XMLExport::exportTree(F_DocumentDb *pDb, IF_DOMNode *pStartNode) {
  enum { LAST_ELEMENT, LAST_DATA, LAST_COMMENT, LAST_CDATA } eLast = LAST_ELEMENT;
  RCODE rc = TK_OK;
  IF_DOMNode *pNode = pStartNode;
  IF_DOMNode *pNext = nullptr;
  F_Element *pCurr = nullptr; // innermost element whose end tag is not written
  TKUINT uiLevel = 0;
  TKUINT uiElements = 0;
  const bool bIndent = m_uiFormat >= AMBX_EXPORT_INDENT;
  // Serves as a yes or no in spite of its type; the number of tabs comes from uiLevel.
  const TKUINT uiDataTabs = m_uiFormat >= AMBX_EXPORT_INDENT_DATA;

  if (pStartNode->getNodeType() != ELEMENT_NODE) {
    return TK_ERR_ILLEGAL_OP;
  }
  // Each node is entered once, through its parent's first-child link or its
  // previous sibling's next link: links that lead back to a node written
  // would write it again for ever.
  F_WalkGuard<TKUINT64> entered;
  auto enter = [&](IF_DOMNode *pTo) { return ambNodeWalkStep(pDb, &entered, "the export", pTo); };
  // Balances the Release at the exit, so the caller's own reference is left alone. The type check
  // above returns before this point and has nothing to release.
  pNode->AddRef();
  for (;;) {
    const eDomNodeType eType = pNode->getNodeType();
    bool bClimb = false; // the node in hand is an element whose subtree is written
    if (eType == ELEMENT_NODE) {
      F_Element *pElement = nullptr;
      bool bLocal = false;
      // The nodes read so far are clean and may go: read faster than the
      // cleanup thread trims, they held several times the cache's limit.
      if (++uiElements % ELEMENTS_PER_TRIM == 0) {
        gv_AmbxNodeCacheData.pNodeCacheMgr->reduceIfOverLimit();
      }
      if ((rc = allocElement(&pElement)) != TK_OK) {
        goto Exit;
      }
      pElement->m_pParent = pCurr;
      pElement->m_bTop = pCurr == nullptr;
      pElement->m_uiNestLevel = bIndent ? uiLevel : 0;
      // After text no line break is put before the tag, because it would become part of the mixed
      // content.
      pElement->m_bLineEnd = m_uiFormat >= AMBX_EXPORT_NEW_LINE && eLast != LAST_DATA;
      // The element joins the open chain before its setup, so that a failure there still frees it
      // at the exit.
      pCurr = pElement;
      if ((rc = pElement->setupElement(pDb, pNode)) != TK_OK ||
          (rc = pNode->isDataLocalToNode(pDb, &bLocal)) != TK_OK) {
        goto Exit;
      }
      // A value kept in the element itself comes before the children, so the start tag has to go
      // out now.
      if (bLocal) {
        if ((rc = pElement->outputElem(true, false, pElement->m_bLineEnd)) != TK_OK ||
            (rc = pElement->outputLocalData(pNode, pDb, m_uiFormat, uiLevel)) != TK_OK) {
          goto Exit;
        }
      }
      rc = pNode->getFirstChild(pDb, &pNext);
      if (rc == TK_OK) {
        // Without local data the start tag was held back until a child turned up, since a
        // childless element gets a different tag.
        if ((rc = enter(pNext)) != TK_OK ||
            (!bLocal && (rc = pElement->outputElem(true, false, pElement->m_bLineEnd)) != TK_OK)) {
          goto Exit;
        }
        uiLevel++;
        eLast = LAST_ELEMENT;
        pNode->Release();
        pNode = pNext;
        pNext = nullptr;
        continue;
      }
      if (rc != DB_ERR_DOM_NOT_FOUND) {
        goto Exit;
      }
      // With no child, an element with local data already has its start tag and gets an end tag.
      // Any other is written as one empty-element tag.
      if ((rc = pElement->outputElem(!bLocal, !bLocal, pElement->m_bLineEnd)) != TK_OK) {
        goto Exit;
      }
      // Both values are read before the element goes back to the free list, where the next
      // allocElement would reset them.
      const bool bTop = pElement->m_bTop;
      pCurr = pElement->m_pParent;
      freeElement(pElement);
      if (bTop) {
        rc = TK_OK;
        goto Exit;
      }
      bClimb = true;
    } else {
      switch (eType) {
      case DATA_NODE:
        if ((rc = writeNodeValue(pDb, pNode, true, true, uiDataTabs ? uiLevel : 0)) != TK_OK) {
          goto Exit;
        }
        eLast = LAST_DATA;
        break;
      case COMMENT_NODE:
        // A comment gets a line of its own only when data is indented as well, and not right after
        // text, whose content the break would change.
        if (uiDataTabs && eLast != LAST_DATA) {
          if ((rc = writeAscii("\n")) != TK_OK || (rc = writeTabs(uiLevel)) != TK_OK) {
            goto Exit;
          }
        }
        if ((rc = writeAscii("<!--")) != TK_OK ||
            (rc = writeNodeValue(pDb, pNode, false, false, uiDataTabs ? uiLevel : 0)) != TK_OK ||
            (rc = writeAscii("-->")) != TK_OK) {
          goto Exit;
        }
        eLast = LAST_COMMENT;
        break;
      case CDATA_SECTION_NODE:
        // A CDATA value goes through m_value like other values, but without escapes or tabs, as
        // references are not recognised inside a section.
        if ((rc = readValue(pDb, pNode, &m_value)) != TK_OK ||
            (rc = writeCData(m_value.get(), m_value.length())) != TK_OK) {
          goto Exit;
        }
        eLast = LAST_CDATA;
        break;
      default:
        // Processing instructions and annotations are not written.
        break;
      }
      rc = pNode->getNextSibling(pDb, &pNext);
      if (rc == TK_OK) {
        if ((rc = enter(pNext)) != TK_OK) {
          goto Exit;
        }
        pNode->Release();
        pNode = pNext;
        pNext = nullptr;
        continue;
      }
      if (rc != DB_ERR_DOM_NOT_FOUND) {
        goto Exit;
      }
      // The parent's end tag follows the last child without a line end.
      if ((rc = pNode->getParentNode(pDb, &pNext)) != TK_OK) {
        // The walk came down from an element, so a child without a parent means damaged links and
        // not an ordinary end.
        rc = rc == DB_ERR_DOM_NOT_FOUND ? TK_ERR_DATA_ERROR : rc;
        goto Exit;
      }
      pNode->Release();
      pNode = pNext;
      pNext = nullptr;
      if (pNode->getNodeType() != ELEMENT_NODE || !pCurr) {
        rc = TK_ERR_DATA_ERROR;
        goto Exit;
      }
      // This end tag belongs to the parent just fetched. Its level is left right after, which
      // pairs with the increment made when its first child was entered.
      if ((rc = pCurr->outputElem(false, false, false)) != TK_OK) {
        goto Exit;
      }
      if (uiLevel) {
        uiLevel--;
      }
      F_Element *pDone = pCurr;
      const bool bTop = pDone->m_bTop;
      pCurr = pDone->m_pParent;
      freeElement(pDone);
      if (bTop) {
        rc = TK_OK;
        goto Exit;
      }
      bClimb = true;
    }

    // Climbing from an element whose subtree is complete.
    while (bClimb) {
      rc = pNode->getNextSibling(pDb, &pNext);
      if (rc == TK_OK) {
        if ((rc = enter(pNext)) != TK_OK) {
          goto Exit;
        }
        pNode->Release();
        pNode = pNext;
        pNext = nullptr;
        eLast = LAST_ELEMENT;
        break;
      }
      if (rc != DB_ERR_DOM_NOT_FOUND) {
        goto Exit;
      }
      if (uiLevel) {
        uiLevel--;
      }
      if (!pCurr) {
        rc = TK_ERR_DATA_ERROR;
        goto Exit;
      }
      // The last child was an element, so the end tag goes on a line of its own in formats with
      // line ends.
      if ((rc = pCurr->outputElem(false, false, m_uiFormat >= AMBX_EXPORT_NEW_LINE)) != TK_OK) {
        goto Exit;
      }
      if ((rc = pNode->getParentNode(pDb, &pNext)) != TK_OK) {
        rc = rc == DB_ERR_DOM_NOT_FOUND ? TK_ERR_DATA_ERROR : rc;
        goto Exit;
      }
      pNode->Release();
      pNode = pNext;
      pNext = nullptr;
      F_Element *pDone = pCurr;
      const bool bTop = pDone->m_bTop;
      pCurr = pDone->m_pParent;
      freeElement(pDone);
      // The top element is closed, and its following siblings are not part of the export.
      if (bTop) {
        rc = TK_OK;
        goto Exit;
      }
    }
  }
// Success and failure both end here. After a failure the open elements are still chained and are
// freed from the inside outwards; after success the chain is empty.
Exit:
  while (pCurr) {
    F_Element *pDone = pCurr;
    pCurr = pDone->m_pParent;
    freeElement(pDone);
  }
  // Set only when a step failed after the next node was fetched and before it became the node in
  // hand.
  if (pNext) {
    pNext->Release();
  }
  pNode->Release();
  // What was written stays written, also after a failure.
  RCODE rcFlush = flush();
  // The first error wins; the result of the flush counts only when the walk itself succeeded.
  return rc != TK_OK ? rc : rcFlush;
}

// The null checks come before anything is written. The exporter lives for this one call, so cached
// names and generated prefix numbers do not carry over to another export. The output stream is not
// closed.
RCODE ambExportXML(F_DocumentDb *pDb, IF_DOMNode *pStartNode, IF_OStream *pOStream,
                   TKUINT uiFormat) {
  if (!pStartNode || !pOStream) {
    return TK_ERR_INVALID_PARM;
  }
  F_XMLExport exporter(pOStream, uiFormat);
  return exporter.exportTree(pDb, pStartNode);
}
