// What the whole-value changes (valuechanges.cpp), the values streamed in
// pieces (valuestreaming.cpp), the attribute items (attritems.cpp) and the
// import's attribute and text writes share when they write a value. Callers
// hold the update transaction and have made the node's write copy.
#ifndef AMBROX_DOM_VALUEWRITES_H
#define AMBROX_DOM_VALUEWRITES_H

#include "ambrox/dom/documentdb.h"
#include "ambrox/dom/nodeaccess.h"

// Index keys are made only for attributes and named nodes.
inline bool ambIsNamedValue(F_DOMNode *pNode) {
  return pNode->m_uiAttrNameId || pNode->m_pCachedNode->m_nodeInfo.ui64NameId;
}

// Stores uiLen bytes as the node's value in its own buffer (grown when it
// is too small, never shrunk); the value is no longer in the B-tree.
RCODE ambStoreNodeValue(F_CachedNode *pNode, const TKBYTE *pucValue, TKUINT uiLen);
// As ambStoreNodeValue, but the caller writes the uiLen bytes at *ppucValue.
RCODE ambReserveNodeValue(F_CachedNode *pNode, TKUINT uiLen, TKBYTE **ppucValue);

// ---------------------------------------------------------------------------
// Text on its way to storage
// ---------------------------------------------------------------------------

// A caller's text measured once, so that its stored form (character count,
// UTF-8 bytes, NUL) is sized first and then written straight into place.
// Either UTF-8 bytes as given (a NUL that ends them counted in uiBytes), or
// UTF-16 units that are encoded on the way (uiBytes then counts the UTF-8
// bytes they make plus the NUL written after them). uiBytes is 0 for text
// without characters, which is stored as no bytes at all.
struct AmbText {
  const TKBYTE *pucUTF8 = nullptr;
  const TKUINT16 *puzUTF16 = nullptr;
  TKUINT uiBytes = 0;
  TKUINT uiChars = 0;
};

// Measures UTF-16 text that ends at a NUL or, with uiLength, after
// uiLength bytes (an odd last byte is not read). Null is no text.
inline AmbText ambMeasureUTF16(const TKUINT16 *puzValue, TKUINT uiLength) {
  AmbText text;
  text.puzUTF16 = puzValue;
  if (!puzValue) {
    return text;
  }
  const TKUINT uiMaxUnits = uiLength ? uiLength / 2 : ~static_cast<TKUINT>(0);
  TKUINT uiBytes = 0;
  TKUINT uiChars = 0;
  for (; uiChars < uiMaxUnits; uiChars++) {
    const TKUINT16 uz = puzValue[uiChars];
    if (!uz) {
      break;
    }
    uiBytes += uz < 0x80 ? 1 : uz < 0x800 ? 2 : 3;
  }
  text.uiChars = uiChars;
  text.uiBytes = uiChars ? uiBytes + 1 : 0;
  return text;
}

// The stored length of the text: its count, its bytes and a NUL unless its
// bytes end with one.
inline TKUINT ambStoredTextLen(const AmbText &text) {
  if (!text.uiBytes) {
    return 0;
  }
  const bool bAddNul = text.pucUTF8 && text.pucUTF8[text.uiBytes - 1] != 0;
  return f_getSENByteCount(text.uiChars) + text.uiBytes + (bAddNul ? 1 : 0);
}

// Writes the ambStoredTextLen bytes of the stored form at pucDest.
void ambWriteStoredText(const AmbText &text, TKBYTE *pucDest);

// The text value of the node's attribute item uiNameId (made when it is
// missing), as F_CachedNode::setUTF8 stores it: DB_ERR_READ_ONLY for a
// read-only item, TK_ERR_UNSUPPORTED unless the item holds text. Every
// failure makes the transaction must-abort.
RCODE ambSetAttrText(F_DocumentDb *pDb, F_CachedNode *pNode, TKUINT uiNameId, const AmbText &text,
                     TKUINT uiEncDefId);

// Rewrites the first bytes of the pending value's B-tree entry: the node's
// fixed header with the final length, followed by uiExtraLen (at most 5)
// bytes of pucExtra (a streamed text's padded count), keeping the value
// bytes behind them. TK_ERR_ILLEGAL_OP when no value is pending.
RCODE ambRewritePendingHeader(F_DocumentDb *pDb, F_CachedNode *pNode, const TKBYTE *pucExtra,
                              TKUINT uiExtraLen);

// ---------------------------------------------------------------------------
// The import's writes
// ---------------------------------------------------------------------------
// Both change the database exactly as the general calls named below do and
// log the same packets in the same order; they differ only in asking the
// dictionary, not the index machinery, whether an index could name the
// node (as setAttributeValueUTF8 does), and in doing the work once.

// setUnicode(pDb, puzValue, 0, true, 0) on pNode.
RCODE ambImportText(F_DocumentDb *pDb, F_DOMNode *pNode, const TKUINT16 *puzValue);

// One attribute for ambImportTextAttributes: its name and its value (may
// be null).
struct AmbImportAttr {
  TKUINT uiNameId;
  const TKUINT16 *puzValue;
};

// For each attribute in turn, createAttribute(pDb, uiNameId) on the element
// pElm, then, when puzValue is not null, setUnicode(pDb, puzValue, 0, true,
// 0) on the attribute; the attributes are made a step at a time, each
// step's packets logged after its items are made. *puiDone is how many
// were made: the attribute after them (when *puiDone < uiCount) is
// anything but a new text attribute that no index can name, of an element
// of a collection other than the dictionary's, or either call would fail
// on it before changing anything. The caller makes that one with the
// general calls, which give the same outcome, and passes the rest again.
RCODE ambImportTextAttributes(F_DocumentDb *pDb, F_DOMNode *pElm, const AmbImportAttr *pAttrs,
                              TKUINT uiCount, TKUINT *puiDone);

// The same for one attribute: *pbDone false when it is left to the
// general calls.
inline RCODE ambImportTextAttribute(F_DocumentDb *pDb, F_DOMNode *pElm, TKUINT uiNameId,
                                    const TKUINT16 *puzValue, bool *pbDone) {
  const AmbImportAttr attr = {uiNameId, puzValue};
  TKUINT uiDone = 0;
  const RCODE rc = ambImportTextAttributes(pDb, pElm, &attr, 1, &uiDone);
  *pbDone = uiDone != 0;
  return rc;
}

#endif
