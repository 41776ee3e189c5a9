// DOM value reads: the IF_DOMNode getters of values, numbers, text, bytes,
// the meta value and attribute values, and the value streams behind them.
//
// Which value a handle reads: an attribute handle its item; an element with
// data children its first data child; data, comment, CDATA and annotation
// nodes (and an element without data children) their own. Documents and
// processing instructions have none.
#include <string.h>

#include "ambrox/dom/documentdb.h"
#include "ambrox/dom/nodeaccess.h"
#include "ambrox/dom/nodestreams.h"
#include "ambrox/dom/valueforms.h"
#include "ambrox/dom/valuestreams.h"

namespace {

// Room callers pass for "every character".
constexpr TKUINT ALL_CHARS = ~static_cast<TKUINT>(0);

// The opening of every read but the streams: the read transaction rule,
// then the freshness check.
RCODE openRead(F_DOMNode *pNode, F_DocumentDb *pDb, AmbDomTrans *pTrans) {
  // A failed begin skips the freshness check. Callers pass the result to trans.end either way, so
  // no getter may return early without it.
  RCODE rc = pTrans->begin(false);
  if (rc == TK_OK) {
    rc = pNode->syncFromDb(pDb);
  }
  return rc;
}

// Narrowing of a magnitude and sign to each integer type.
RCODE toUINT64(TKUINT64 ui64Mag, bool bNeg, TKUINT64 *pui64Out) {
  // The sign alone decides, even for a magnitude of 0: the text "-0" arrives as 0 with bNeg set
  // and is refused here.
  if (bNeg) {
    return DB_ERR_NUMBER_OVERFLOW;
  }
  *pui64Out = ui64Mag;
  return TK_OK;
}

// The two failures differ: a negative value gives DB_ERR_NUMBER_OVERFLOW, one that is too large
// gives TK_ERR_NUM_OVERFLOW. 4294967295 passes and 4294967296 does not.
RCODE toUINT32(TKUINT64 ui64Mag, bool bNeg, TKUINT32 *pui32Out) {
  if (bNeg) {
    return DB_ERR_NUMBER_OVERFLOW;
  }
  if (ui64Mag > 0xFFFFFFFFull) {
    return TK_ERR_NUM_OVERFLOW;
  }
  *pui32Out = static_cast<TKUINT32>(ui64Mag);
  return TK_OK;
}

RCODE toINT64(TKUINT64 ui64Mag, bool bNeg, TKINT64 *pi64Out) {
  // The magnitude of the smallest signed value, 2^63, is one more than the largest positive value,
  // so the two signs have different limits.
  const TKUINT64 ui64Min = 0x8000000000000000ull;
  if (bNeg) {
    // A magnitude of exactly 2^63 is allowed but has no positive signed form to negate, so the
    // result is then written as a constant expression. Smaller magnitudes are cast and negated.
    if (ui64Mag > ui64Min) {
      return DB_ERR_NUMBER_OVERFLOW;
    }
    *pi64Out = ui64Mag == ui64Min ? static_cast<TKINT64>(-0x7FFFFFFFFFFFFFFFll - 1)
                                  : -static_cast<TKINT64>(ui64Mag);
    return TK_OK;
  }
  if (ui64Mag > ui64Min - 1) {
    return TK_ERR_NUM_OVERFLOW;
  }
  *pi64Out = static_cast<TKINT64>(ui64Mag);
  return TK_OK;
}

// Follows the limits of toINT64 at 32 bits. The negation is done in 64 bits, so 0x80000000 becomes
// -2147483648 without a special case.
RCODE toINT32(TKUINT64 ui64Mag, bool bNeg, TKINT32 *pi32Out) {
  const TKUINT64 ui64Min = 0x80000000ull;
  if (bNeg) {
    if (ui64Mag > ui64Min) {
      return DB_ERR_NUMBER_OVERFLOW;
    }
    *pi32Out = static_cast<TKINT32>(-static_cast<TKINT64>(ui64Mag));
    return TK_OK;
  }
  if (ui64Mag > ui64Min - 1) {
    return TK_ERR_NUM_OVERFLOW;
  }
  *pi32Out = static_cast<TKINT32>(ui64Mag);
  return TK_OK;
}

// The primary template has no body: only the four widths specialised below can be used. Passed by
// its bare name, narrow takes its T from the type of the caller's out pointer.
template <typename T> RCODE narrow(TKUINT64 ui64Mag, bool bNeg, T *pOut);
template <> RCODE narrow<TKUINT64>(TKUINT64 ui64Mag, bool bNeg, TKUINT64 *pOut) {
  return toUINT64(ui64Mag, bNeg, pOut);
}
template <> RCODE narrow<TKUINT32>(TKUINT64 ui64Mag, bool bNeg, TKUINT32 *pOut) {
  return toUINT32(ui64Mag, bNeg, pOut);
}
template <> RCODE narrow<TKINT64>(TKUINT64 ui64Mag, bool bNeg, TKINT64 *pOut) {
  return toINT64(ui64Mag, bNeg, pOut);
}
template <> RCODE narrow<TKINT32>(TKUINT64 ui64Mag, bool bNeg, TKINT32 *pOut) {
  return toINT32(ui64Mag, bNeg, pOut);
}

// narrowWord tests for the 64-bit size and treats everything else as 32 bits, so a third word size
// must stop the build here.
static_assert(sizeof(TKUINT) == sizeof(TKUINT64) || sizeof(TKUINT) == sizeof(TKUINT32),
              "machine word");

// Both branches are compiled on every platform and the size picks one. On failure *pOut keeps the
// value it had.
RCODE narrowWord(TKUINT64 ui64Mag, bool bNeg, TKUINT *pOut) {
  if (sizeof(TKUINT) == sizeof(TKUINT64)) {
    // A local of the exact fixed-width type is needed because a TKUINT pointer need not convert to
    // a TKUINT64 pointer, even when the sizes match.
    TKUINT64 ui64 = 0;
    RCODE rc = toUINT64(ui64Mag, bNeg, &ui64);
    *pOut = rc == TK_OK ? static_cast<TKUINT>(ui64) : *pOut;
    return rc;
  }
  TKUINT32 ui32 = 0;
  RCODE rc = toUINT32(ui64Mag, bNeg, &ui32);
  *pOut = rc == TK_OK ? static_cast<TKUINT>(ui32) : *pOut;
  return rc;
}

// The signed overload. The type of the out pointer selects it when narrowWord is passed as a
// Narrowing.
RCODE narrowWord(TKUINT64 ui64Mag, bool bNeg, TKINT *pOut) {
  if (sizeof(TKINT) == sizeof(TKINT64)) {
    TKINT64 i64 = 0;
    RCODE rc = toINT64(ui64Mag, bNeg, &i64);
    *pOut = rc == TK_OK ? static_cast<TKINT>(i64) : *pOut;
    return rc;
  }
  TKINT32 i32 = 0;
  RCODE rc = toINT32(ui64Mag, bNeg, &i32);
  *pOut = rc == TK_OK ? static_cast<TKINT>(i32) : *pOut;
  return rc;
}

// Every number getter reads a magnitude and a sign and narrows them to its
// caller's type: narrow for the fixed widths, narrowWord for the machine word
// (which may be either width, and may be a type of its own).
template <typename T> using Narrowing = RCODE (*)(TKUINT64, bool, T *);

// The sign is always asked for, so getNumber64 does not refuse negative values itself and the
// narrowing function decides. *pOut is untouched when the read fails.
template <typename T>
RCODE nodeNumber(F_DOMNode *pNode, IF_Db *pDb, Narrowing<T> pfnNarrow, T *pOut) {
  TKUINT64 ui64 = 0;
  bool bNeg = false;
  RCODE rc = pNode->getNumber64(static_cast<F_DocumentDb *>(pDb), &ui64, &bNeg);
  return rc != TK_OK ? rc : pfnNarrow(ui64, bNeg, pOut);
}

// The empty text is a lone NUL to the stored-value reader; every UTF-8
// getter reports it as 0 characters and 0 bytes.
void emptyUTF8Count(eAmbxTextType eTextType, TKUINT uiChars, TKUINT *puiBytes) {
  // One byte with no characters is the terminator alone. A text "abc" measures 4 bytes, its NUL
  // included, and stays at 4.
  if (eTextType == TEXT_FORM_UTF8 && uiChars == 0 && *puiBytes == 1) {
    *puiBytes = 0;
  }
}

// A stored text value held in memory (its count and UTF-8 bytes) read as
// a whole into a UTF-16 buffer that has room for all of it, without the
// stream and per-character calls of the general reader. It follows the
// general reader's decoding to the letter and stops, returning false, at
// anything that reader would treat otherwise (bad or cut bytes, a count
// that does not match, too little room): the general reader then gives the
// result and the error of the value as before.
bool readWholeUTF16(const TKBYTE *pucData, TKUINT uiLen, TKUINT16 *puzOut, TKUINT uiBufferSize,
                    TKUINT uiMaxChars, TKUINT *puiChars) {
  // Even an empty result needs room for its 16-bit NUL.
  if (uiBufferSize < sizeof(TKUINT16)) {
    return false;
  }
  // A value with no stored bytes has no count either. This is tested before pucData[0] is read, so
  // pucData may be null here.
  if (!uiLen) {
    puzOut[0] = 0;
    *puiChars = 0;
    return true;
  }
  // The first byte tells how long the count is. It must be 1 to 9 bytes long and lie wholly inside
  // the data before it is decoded.
  const TKUINT uiSENLen = f_getSENLength(pucData[0]);
  if (!uiSENLen || uiSENLen > 9 || uiSENLen > uiLen) {
    return false;
  }
  const TKBYTE *pucCur = pucData;
  const TKBYTE *pucEnd = pucData + uiLen;
  TKUINT64 ui64Count = 0;
  // The decoder must use exactly the bytes announced. The room is worked out by division, so a
  // huge count cannot overflow: a 12-byte buffer leaves (12 - 2) / 2 = 5 characters, and a count
  // of 6 goes to the general reader, as does a maximum of 0.
  if (f_decodeSEN64(&pucCur, pucData + uiSENLen, &ui64Count) != TK_OK ||
      pucCur != pucData + uiSENLen || !uiMaxChars || ui64Count > uiMaxChars ||
      ui64Count > (uiBufferSize - sizeof(TKUINT16)) / sizeof(TKUINT16)) {
    return false;
  }
  const TKUINT uiCount = static_cast<TKUINT>(ui64Count);
  // The loop writes straight into the caller's buffer, so a false result may leave it partly
  // filled. The general reader then starts again from the front of the buffer.
  for (TKUINT uiChar = 0; uiChar < uiCount; uiChar++) {
    // The data ran out, or a NUL came, before the promised count was reached.
    if (pucCur >= pucEnd || !pucCur[0]) {
      return false;
    }
    const TKBYTE uc0 = *pucCur++;
    if (uc0 < 0x80) {
      puzOut[uiChar] = uc0;
      continue;
    }
    // Each following byte is checked for presence first and then for the form 10xxxxxx, so nothing
    // is read past pucEnd.
    if (pucCur >= pucEnd || (pucCur[0] & 0xC0) != 0x80) {
      return false;
    }
    const TKBYTE uc1 = *pucCur++;
    // Five bits come from the lead byte and six from the next: C3 A9 gives (3 << 6) | 0x29 = 0xE9.
    if ((uc0 & 0xE0) == 0xC0) {
      puzOut[uiChar] = static_cast<TKUINT16>(((uc0 & 0x1F) << 6) | (uc1 & 0x3F));
      continue;
    }
    // Only three-byte leads are left to accept. Longer sequences, and continuation bytes used as
    // leads, return false, since a character here is one 16-bit unit.
    if (pucCur >= pucEnd || (uc0 & 0xF0) != 0xE0 || (pucCur[0] & 0xC0) != 0x80) {
      return false;
    }
    const TKBYTE uc2 = *pucCur++;
    // Four, six and six bits are joined: E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC.
    puzOut[uiChar] =
        static_cast<TKUINT16>(((uc0 & 0x0F) << 12) | ((uc1 & 0x3F) << 6) | (uc2 & 0x3F));
  }
  // The general reader looks for the end only when more characters than
  // the count may be read, and for an empty text.
  if ((!uiCount || uiMaxChars > uiCount) && pucCur < pucEnd && pucCur[0]) {
    return false;
  }
  // The room check above kept one 16-bit unit free beyond the count for this NUL.
  puzOut[uiCount] = 0;
  *puiChars = uiCount;
  return true;
}

} // namespace

// ---------------------------------------------------------------------------
// Value source and streams
// ---------------------------------------------------------------------------

RCODE F_DOMNode::firstDataChild(F_DocumentDb *pDb, F_DOMNode **ppChild) {
  return ambFirstDataChild(pDb, m_pCachedNode, ppChild);
}

// Finds the cached node that holds the value. When *ppChild comes back set, the caller owns that
// handle and releases it once it has finished with *ppSource, which was reached through it.
RCODE F_DOMNode::valueSource(F_DocumentDb *pDb, F_DOMNode **ppChild, F_CachedNode **ppSource) {
  *ppChild = nullptr;
  *ppSource = m_pCachedNode;
  // For an attribute handle the source stays the cached node itself. The caller must look up the
  // attribute by m_uiAttrNameId, because *ppSource does not say which one is meant.
  if (m_uiAttrNameId) {
    return TK_OK;
  }
  switch (m_pCachedNode->getNodeType()) {
  case DOCUMENT_NODE:
  case PROCESSING_INSTRUCTION_NODE:
  case INVALID_NODE:
    return TK_ERR_UNSUPPORTED;
  case ELEMENT_NODE:
    // The child count decides, not the element's own data length, so an element with data children
    // is read through the first of them only.
    if (m_pCachedNode->m_nodeInfo.ui64DataChildCount) {
      RCODE rc = firstDataChild(pDb, ppChild);
      if (rc != TK_OK) {
        return rc;
      }
      *ppSource = (*ppChild)->m_pCachedNode;
    }
    return TK_OK;
  default:
    return TK_OK;
  }
}

// Opens the value without a transaction or freshness check of its own: callers run openRead first.
// pStackStream may be null, as the number, text and byte getters pass it.
RCODE F_DOMNode::openValueStream(F_DocumentDb *pDb, F_NodeBufferIStream *pStackStream,
                                 IF_PosIStream **ppIStream, TKUINT *puiDataType,
                                 TKUINT *puiDataLength) {
  // The attribute's name goes to the cached node, which opens the stream over that item;
  // valueSource is not needed.
  if (m_uiAttrNameId) {
    return m_pCachedNode->getIStream(pDb, m_uiAttrNameId, pStackStream, ppIStream, puiDataType,
                                     puiDataLength);
  }
  F_DOMNode *pChild = nullptr;
  F_CachedNode *pSource = nullptr;
  RCODE rc = valueSource(pDb, &pChild, &pSource);
  if (rc == TK_OK) {
    rc = pSource->getIStream(pDb, pStackStream, ppIStream, puiDataType, puiDataLength);
  }
  // The child handle served only to find its cached node, so it is released whether or not the
  // stream was opened.
  if (pChild) {
    pChild->Release();
  }
  return rc;
}

RCODE F_DOMNode::getIStream(F_DocumentDb *pDb, F_NodeBufferIStream *pStackStream,
                            IF_PosIStream **ppIStream, TKUINT *puiDataType, TKUINT *puiDataLength) {
  // The caller reads the stream after this method has returned, so a transaction must already be
  // active. The other getters finish their reading before they end theirs and have no such test.
  if (pDb->m_eTransType == AMBX_NO_TRANS) {
    return DB_ERR_NO_TRANS_ACTIVE;
  }
  AmbDomTrans trans(pDb);
  RCODE rc = openRead(this, pDb, &trans);
  if (rc == TK_OK) {
    rc = openValueStream(pDb, pStackStream, ppIStream, puiDataType, puiDataLength);
  }
  return trans.end(rc);
}

RCODE F_DOMNode::getTextIStream(F_DocumentDb *pDb, F_NodeBufferIStream *pStackStream,
                                IF_PosIStream **ppIStream, TKUINT *puiNumChars) {
  TKUINT uiDataType = 0;
  TKUINT uiLength = 0;
  *puiNumChars = 0;
  // Transaction, freshness and source are handled by getIStream. What remains is to check the type
  // and move the stream past the count, so the caller's first read gives the first text byte.
  RCODE rc = getIStream(pDb, pStackStream, ppIStream, &uiDataType, &uiLength);
  if (rc != TK_OK) {
    return rc;
  }
  // From here on the stream is open, so each failure releases it and clears the pointer, leaving
  // the caller nothing to release.
  if (uiDataType != TEXT_DATA_TYPE) {
    (*ppIStream)->Release();
    *ppIStream = nullptr;
    return DB_ERR_BAD_DATA_TYPE;
  }
  // A value with no bytes has no count to read. The caller still receives the stream, with 0
  // characters.
  if (!(*ppIStream)->remainingSize()) {
    return TK_OK;
  }
  TKUINT uiNumChars = 0;
  // The stream was not empty, so an end inside the count means damaged data rather than an
  // ordinary end.
  if ((rc = f_readSEN((*ppIStream), &uiNumChars, nullptr)) != TK_OK) {
    (*ppIStream)->Release();
    *ppIStream = nullptr;
    return rc == TK_ERR_EOF ? TK_ERR_DATA_ERROR : rc;
  }
  *puiNumChars = uiNumChars;
  return TK_OK;
}

// The public form has no stack stream to offer and passes null.
RCODE F_DOMNode::getIStream(IF_Db *pDb, IF_PosIStream **ppIStream, TKUINT *puiDataType,
                            TKUINT *puiDataLength) {
  return getIStream(static_cast<F_DocumentDb *>(pDb), nullptr, ppIStream, puiDataType,
                    puiDataLength);
}

RCODE F_DOMNode::getTextIStream(IF_Db *pDb, IF_PosIStream **ppIStream, TKUINT *puiNumChars) {
  return getTextIStream(static_cast<F_DocumentDb *>(pDb), nullptr, ppIStream, puiNumChars);
}

// ---------------------------------------------------------------------------
// Lengths, locality, meta value
// ---------------------------------------------------------------------------

RCODE F_DOMNode::getDataLength(IF_Db *pIfDb, TKUINT *puiLength) {
  F_DocumentDb *pDb = static_cast<F_DocumentDb *>(pIfDb);
  AmbDomTrans trans(pDb);
  RCODE rc = openRead(this, pDb, &trans);
  if (rc == TK_OK) {
    // An encrypted item reports the length of its decrypted value. Otherwise the length is the
    // payload less any IV bytes in front of it.
    if (m_uiAttrNameId) {
      F_AttrItem *pItem = m_pCachedNode->getAttribute(m_uiAttrNameId, nullptr);
      if (!pItem) {
        rc = DB_ERR_DOM_NOT_FOUND;
      } else {
        *puiLength = pItem->m_uiEncDefId ? pItem->m_uiDecryptedDataLen
                                         : pItem->m_uiPayloadLen - pItem->m_uiIVLen;
      }
    } else {
      F_CachedNode *pNode = m_pCachedNode;
      *puiLength = static_cast<TKUINT>(pNode->m_nodeInfo.ui64DataLength);
      // The element's own length wins when it is not 0, and only then is the first data child
      // asked. This differs from valueSource, which goes to the child whenever there is one.
      if (!*puiLength && pNode->getNodeType() == ELEMENT_NODE &&
          pNode->m_nodeInfo.ui64DataChildCount) {
        F_DOMNode *pChild = nullptr;
        if ((rc = firstDataChild(pDb, &pChild)) == TK_OK) {
          *puiLength = static_cast<TKUINT>(pChild->m_pCachedNode->m_nodeInfo.ui64DataLength);
          pChild->Release();
        }
      }
    }
  }
  // Every failure, a missing attribute included, is handed to setMustAbortTrans before the
  // transaction helper ends. The other getters here only return their error.
  if (rc != TK_OK) {
    pDb->setMustAbortTrans(rc);
  }
  return trans.end(rc);
}

RCODE F_DOMNode::isDataLocalToNode(IF_Db *pIfDb, bool *pbDataIsLocal) {
  F_DocumentDb *pDb = static_cast<F_DocumentDb *>(pIfDb);
  AmbDomTrans trans(pDb);
  RCODE rc = openRead(this, pDb, &trans);
  // An attribute handle always answers true. An element whose value sits in a data child answers
  // false, and so does a node whose value is empty.
  if (rc == TK_OK) {
    *pbDataIsLocal = m_uiAttrNameId || m_pCachedNode->m_nodeInfo.ui64DataLength != 0;
  }
  return trans.end(rc);
}

RCODE F_DOMNode::getMetaValue(IF_Db *pIfDb, TKUINT64 *pui64Value) {
  F_DocumentDb *pDb = static_cast<F_DocumentDb *>(pIfDb);
  AmbDomTrans trans(pDb);
  RCODE rc = openRead(this, pDb, &trans);
  // The attribute name is not looked at: an attribute handle gives the meta value of the cached
  // node it belongs to.
  if (rc == TK_OK) {
    *pui64Value = m_pCachedNode->m_nodeInfo.ui64MetaValue;
  }
  return trans.end(rc);
}

// ---------------------------------------------------------------------------
// Numbers
// ---------------------------------------------------------------------------

RCODE F_DOMNode::getNumber64(F_DocumentDb *pDb, TKUINT64 *pui64Num, bool *pbNeg) {
  AmbDomTrans trans(pDb);
  RCODE rc = openRead(this, pDb, &trans);
  if (rc != TK_OK) {
    return trans.end(rc);
  }
  // The result is gathered in locals and copied out only on success. Sources are tried from the
  // cheapest: the attribute, the number kept in the node, the first data child, then the stored
  // value through a stream.
  TKUINT64 ui64Num = 0;
  bool bNeg = false;
  F_CachedNode *pNode = m_pCachedNode;
  if (m_uiAttrNameId) {
    rc = pNode->getNumber64(pDb, m_uiAttrNameId, &ui64Num, &bNeg);
  } else if (pNode->m_uiFlags & NODE_NUMBER_NON_NEGATIVE) {
    // The flag says that m_i64QuickVal already holds the number, so no stored bytes are decoded.
    ui64Num = static_cast<TKUINT64>(pNode->m_i64QuickVal);
  } else if (pNode->m_uiFlags & NODE_NUMBER_NEGATIVE) {
    // The subtraction is done unsigned, which also holds for the smallest value: -5 is cast to
    // 2^64 - 5 and 0 minus that gives 5, while -2^63 gives 2^63.
    ui64Num = 0 - static_cast<TKUINT64>(pNode->m_i64QuickVal);
    bNeg = true;
  } else if (pNode->getNodeType() == ELEMENT_NODE && pNode->m_nodeInfo.ui64DataChildCount) {
    F_DOMNode *pChild = nullptr;
    if ((rc = firstDataChild(pDb, &pChild)) == TK_OK) {
      // The child runs the whole method again, with its own freshness check, and may answer from
      // its own quick value.
      rc = pChild->getNumber64(pDb, &ui64Num, &bNeg);
      pChild->Release();
    }
  } else {
    IF_PosIStream *pStream = nullptr;
    TKUINT uiDataType = 0;
    if ((rc = openValueStream(pDb, nullptr, &pStream, &uiDataType, nullptr)) == TK_OK) {
      // An empty text leaves the number as it was set above, so it reads as 0 without an error.
      rc = ambReadStorageAsNumber(pStream, uiDataType, &ui64Num, &bNeg);
      pStream->Release();
    }
  }
  if (rc == TK_OK) {
    *pui64Num = ui64Num;
    // A caller that passes no pbNeg cannot learn the sign, so a negative value fails. The
    // magnitude has already been stored in *pui64Num by then.
    if (pbNeg) {
      *pbNeg = bNeg;
    } else if (bNeg) {
      rc = DB_ERR_NUMBER_OVERFLOW;
    }
  }
  return trans.end(rc);
}

// T is taken from pui32Value and picks the matching form of narrow; the other fixed-width getters
// work the same way.
RCODE F_DOMNode::getUINT32(IF_Db *pDb, TKUINT32 *pui32Value) {
  return nodeNumber(this, pDb, narrow, pui32Value);
}

// TKUINT may be a type apart from both fixed widths, for which narrow has no form, so the machine
// word goes through narrowWord.
RCODE F_DOMNode::getUINT(IF_Db *pDb, TKUINT *puiValue) {
  return nodeNumber(this, pDb, narrowWord, puiValue);
}

RCODE F_DOMNode::getUINT64(IF_Db *pDb, TKUINT64 *pui64Value) {
  return nodeNumber(this, pDb, narrow, pui64Value);
}

// The limits are those of the caller's type, not of the stored value: 3000000000 fails here with
// TK_ERR_NUM_OVERFLOW but can be read with getUINT32.
RCODE F_DOMNode::getINT32(IF_Db *pDb, TKINT32 *pi32Value) {
  return nodeNumber(this, pDb, narrow, pi32Value);
}

RCODE F_DOMNode::getINT(IF_Db *pDb, TKINT *piValue) {
  return nodeNumber(this, pDb, narrowWord, piValue);
}

RCODE F_DOMNode::getINT64(IF_Db *pDb, TKINT64 *pi64Value) {
  return nodeNumber(this, pDb, narrow, pi64Value);
}

// ---------------------------------------------------------------------------
// Text
// ---------------------------------------------------------------------------

RCODE F_DOMNode::getText(F_DocumentDb *pDb, eAmbxTextType eTextType, void *pvBuffer,
                         TKUINT uiBufferSize, TKUINT uiCharOffset, TKUINT uiMaxChars,
                         TKUINT *puiChars, TKUINT *puiBytes) {
  // All locals are declared before the first goto, because C++ does not allow a jump past an
  // initialised variable into its scope, and the exit code reads them on every path.
  TKUINT uiChars = 0;
  TKUINT uiBytes = 0;
  AmbDomTrans trans(pDb);
  F_DOMNode *pChild = nullptr;
  F_CachedNode *pSource = nullptr;
  IF_PosIStream *pStream = nullptr;
  TKUINT uiDataType = 0;
  TKUINT uiLength = 0;
  RCODE rc;
  // valueSource is called for attribute handles as well and then gives the cached node, which the
  // UTF-8 shortcut below must not mistake for the value.
  if ((rc = openRead(this, pDb, &trans)) != TK_OK ||
      (rc = valueSource(pDb, &pChild, &pSource)) != TK_OK) {
    goto Exit;
  }
  // A character offset rules this shortcut out, because characters can only be skipped by decoding
  // them.
  if (eTextType == TEXT_FORM_UTF8 && !m_uiAttrNameId &&
      !(pSource->m_uiFlags & NODE_VALUE_IN_BTREE) &&
      pSource->m_nodeInfo.ui64DataType == TEXT_DATA_TYPE && !uiCharOffset) {
    // The stored text is the count and the UTF-8 bytes with their NUL:
    // they are copied as they are when they fit.
    const TKUINT uiLen = static_cast<TKUINT>(pSource->m_nodeInfo.ui64DataLength);
    // An empty value reports 0 characters and 0 bytes, though a NUL is still written when there is
    // room for it.
    if (!uiLen) {
      if (pvBuffer && uiBufferSize) {
        *static_cast<TKBYTE *>(pvBuffer) = 0;
      }
      goto Exit;
    }
    const TKBYTE *pucText = pSource->m_pucData;
    TKUINT uiCount = 0;
    // Decoding moves pucText past the count. For "abc" stored as a one-byte count, three letters
    // and a NUL, uiAfter is 4 and uiCount is 3.
    if (f_decodeSEN(&pucText, pSource->m_pucData + uiLen, &uiCount) == TK_OK &&
        pucText < pSource->m_pucData + uiLen) {
      const TKUINT uiAfter = static_cast<TKUINT>(pSource->m_pucData + uiLen - pucText);
      // A null buffer only measures. When the maximum or the buffer is too small, control falls
      // through to the stream reader, which cuts the text and sets the status.
      if (uiMaxChars >= uiCount && (!pvBuffer || uiBufferSize >= uiAfter)) {
        if (pvBuffer) {
          memcpy(pvBuffer, pucText, uiAfter);
        }
        uiChars = uiCount;
        uiBytes = uiAfter;
        goto Exit;
      }
    }
  }
  // Measuring is left to the general reader, which needs only the stored count for UTF-16: two
  // bytes a character and two for the NUL.
  if (eTextType == TEXT_FORM_UTF16 && pvBuffer && !uiCharOffset) {
    // Text held in memory in the clear: read straight from there.
    const TKBYTE *pucData = nullptr;
    TKUINT uiDataLen = 0;
    bool bInMemory = false;
    if (m_uiAttrNameId) {
      F_AttrItem *pItem = m_pCachedNode->getAttribute(m_uiAttrNameId, nullptr);
      // An encrypted or non-text item leaves bInMemory false and is read through the stream below.
      if (pItem && !pItem->m_uiEncDefId && pItem->m_uiDataType == TEXT_DATA_TYPE) {
        bInMemory = true;
        pucData = pItem->getPayload() + pItem->m_uiIVLen;
        // A payload no longer than its IV counts as empty; a plain subtraction would wrap round to
        // a huge length.
        uiDataLen =
            pItem->m_uiPayloadLen > pItem->m_uiIVLen ? pItem->m_uiPayloadLen - pItem->m_uiIVLen : 0;
      }
    } else if (!(pSource->m_uiFlags & NODE_VALUE_IN_BTREE) &&
               pSource->getNodeType() != ATTRIBUTE_NODE &&
               pSource->m_nodeInfo.ui64DataType == TEXT_DATA_TYPE) {
      bInMemory = true;
      pucData = pSource->m_pucData;
      uiDataLen = static_cast<TKUINT>(pSource->m_nodeInfo.ui64DataLength);
    }
    // A null pointer is accepted with a length of 0, because readWholeUTF16 then writes the NUL
    // without touching the data.
    if (bInMemory && (pucData || !uiDataLen) &&
        readWholeUTF16(pucData, uiDataLen, static_cast<TKUINT16 *>(pvBuffer), uiBufferSize,
                       uiMaxChars, &uiChars)) {
      // The byte count includes the terminator: 3 characters use 8 bytes.
      uiBytes = (uiChars + 1) * sizeof(TKUINT16);
      goto Exit;
    }
  }
  // Everything the shortcuts turned down ends here: offsets, short buffers, B-tree values, other
  // data types, and text the quick decoder refused.
  if ((rc = openValueStream(pDb, nullptr, &pStream, &uiDataType, &uiLength)) == TK_OK) {
    rc = ambReadStorageAsText(pStream, nullptr, uiLength, uiDataType, pvBuffer, uiBufferSize,
                              eTextType, uiMaxChars, uiCharOffset, &uiChars, &uiBytes);
    emptyUTF8Count(eTextType, uiChars, &uiBytes);
  }
// The counts are given out on failure as well, so after TK_ERR_BUFFER_OVERFLOW the caller learns
// how much of the text was stored.
Exit:
  if (pStream) {
    pStream->Release();
  }
  if (pChild) {
    pChild->Release();
  }
  if (puiChars) {
    *puiChars = uiChars;
  }
  if (puiBytes) {
    *puiBytes = uiBytes;
  }
  return trans.end(rc);
}

// A null buffer makes getText measure, and no characters are copied.
RCODE F_DOMNode::getUnicodeChars(IF_Db *pDb, TKUINT *puiNumChars) {
  return getText(static_cast<F_DocumentDb *>(pDb), TEXT_FORM_UTF16, nullptr, 0, 0, ALL_CHARS,
                 puiNumChars, nullptr);
}

// uiBufferSize and puiBufferBytesUsed count bytes, while the offset and the maximum count
// characters.
RCODE F_DOMNode::getUnicode(IF_Db *pDb, TKUINT16 *puzValueBuffer, TKUINT uiBufferSize,
                            TKUINT uiCharOffset, TKUINT uiMaxCharsRequested,
                            TKUINT *puiCharsReturned, TKUINT *puiBufferBytesUsed) {
  return getText(static_cast<F_DocumentDb *>(pDb), TEXT_FORM_UTF16, puzValueBuffer, uiBufferSize,
                 uiCharOffset, uiMaxCharsRequested, puiCharsReturned, puiBufferBytesUsed);
}

RCODE F_DOMNode::getUnicode(IF_Db *pDb, TKUINT16 **ppuzUnicodeValue) {
  *ppuzUnicodeValue = nullptr;
  TKUINT uiChars = 0;
  RCODE rc = getUnicodeChars(pDb, &uiChars);
  // An empty text gives TK_OK with a null pointer, so callers must test the pointer as well as the
  // status.
  if (rc != TK_OK || !uiChars) {
    return rc;
  }
  // Two bytes a character and a 16-bit NUL: 5 characters take 12 bytes.
  const TKUINT uiSize = 2 * uiChars + 2;
  TKUINT16 *puzValue = nullptr;
  if ((rc = f_alloc(uiSize, &puzValue)) != TK_OK) {
    return rc;
  }
  // The out pointer is set only after this read succeeds; on failure the block is freed here.
  // After success the block belongs to the caller.
  if ((rc = getUnicode(pDb, puzValue, uiSize, 0, uiChars, nullptr, nullptr)) != TK_OK) {
    f_free(&puzValue);
    return rc;
  }
  *ppuzUnicodeValue = puzValue;
  return TK_OK;
}

RCODE F_DOMNode::getUTF8(IF_Db *pDb, TKBYTE *pszValueBuffer, TKUINT uiBufferSize,
                         TKUINT uiCharOffset, TKUINT uiMaxCharsRequested, TKUINT *puiCharsReturned,
                         TKUINT *puiBufferBytesUsed) {
  return getText(static_cast<F_DocumentDb *>(pDb), TEXT_FORM_UTF8, pszValueBuffer, uiBufferSize,
                 uiCharOffset, uiMaxCharsRequested, puiCharsReturned, puiBufferBytesUsed);
}

RCODE F_DOMNode::getUTF8(IF_Db *pDb, TKBYTE **ppszUTF8Value) {
  *ppszUTF8Value = nullptr;
  TKUINT uiBytes = 0;
  RCODE rc = getUTF8(pDb, nullptr, 0, 0, ALL_CHARS, nullptr, &uiBytes);
  // The measured size already includes the NUL, so it is allocated as it is. An empty text
  // measures 0 through emptyUTF8Count and gives a null pointer with TK_OK.
  if (rc != TK_OK || !uiBytes) {
    return rc;
  }
  TKBYTE *pszValue = nullptr;
  if ((rc = f_alloc(uiBytes, &pszValue)) != TK_OK) {
    return rc;
  }
  if ((rc = getUTF8(pDb, pszValue, uiBytes, 0, ALL_CHARS, nullptr, nullptr)) != TK_OK) {
    f_free(&pszValue);
    return rc;
  }
  *ppszUTF8Value = pszValue;
  return TK_OK;
}

// There is no early return for an empty text: uiSize is then 2 and the buffer receives a lone
// 16-bit NUL.
RCODE F_DOMNode::getUnicode(IF_Db *pDb, F_DynaBuf *pDynaBuf) {
  pDynaBuf->truncateData(0);
  TKUINT uiChars = 0;
  RCODE rc = getUnicodeChars(pDb, &uiChars);
  if (rc != TK_OK) {
    return rc;
  }
  const TKUINT uiSize = 2 * uiChars + 2;
  void *pv = nullptr;
  if ((rc = pDynaBuf->allocSpace(uiSize, &pv)) != TK_OK) {
    return rc;
  }
  // The space already counts as data in the buffer, so a failed read truncates it and leaves no
  // half-filled text behind.
  if ((rc = getUnicode(pDb, static_cast<TKUINT16 *>(pv), uiSize, 0, uiChars, nullptr, nullptr)) !=
      TK_OK) {
    pDynaBuf->truncateData(0);
  }
  return rc;
}

// Unlike the UTF-16 form, an empty text leaves the buffer with no bytes at all, not even a NUL.
RCODE F_DOMNode::getUTF8(IF_Db *pDb, F_DynaBuf *pDynaBuf) {
  pDynaBuf->truncateData(0);
  TKUINT uiBytes = 0;
  RCODE rc = getUTF8(pDb, nullptr, 0, 0, ALL_CHARS, nullptr, &uiBytes);
  if (rc != TK_OK || !uiBytes) {
    return rc;
  }
  void *pv = nullptr;
  if ((rc = pDynaBuf->allocSpace(uiBytes, &pv)) != TK_OK) {
    return rc;
  }
  if ((rc = getUTF8(pDb, static_cast<TKBYTE *>(pv), uiBytes, 0, ALL_CHARS, nullptr, nullptr)) !=
      TK_OK) {
    pDynaBuf->truncateData(0);
  }
  return rc;
}

// ---------------------------------------------------------------------------
// Bytes
// ---------------------------------------------------------------------------

RCODE F_DOMNode::getBinary(IF_Db *pIfDb, void *pvValue, TKUINT uiByteOffset,
                           TKUINT uiBytesRequested, TKUINT *puiBytesReturned) {
  F_DocumentDb *pDb = static_cast<F_DocumentDb *>(pIfDb);
  AmbDomTrans trans(pDb);
  // For text, three streams are stacked: the stored value, the character stream over it, and the
  // Base64 decoder on top. All start as null so that the exit code can tell which were opened.
  IF_PosIStream *pStream = nullptr;
  F_AsciiStorageStream *pAscii = nullptr;
  IF_IStream *pDecoder = nullptr;
  TKUINT uiDataType = 0;
  TKUINT uiLength = 0;
  TKUINT uiRead = 0;
  RCODE rc;
  if ((rc = openRead(this, pDb, &trans)) != TK_OK ||
      (rc = openValueStream(pDb, nullptr, &pStream, &uiDataType, &uiLength)) != TK_OK) {
    goto Exit;
  }
  // Nothing is read when only the size is wanted. A stored length of 10 with offset 4 gives 6; an
  // offset of 12 gives 0 rather than wrapping.
  if (!pvValue) {
    // A text value reports its stored length, which is never less than
    // the bytes its Base64 text decodes to.
    uiRead = uiLength > uiByteOffset ? uiLength - uiByteOffset : 0;
    goto Exit;
  }
  // Text is taken to be Base64 and comes out decoded. Every other type, numbers included, gives
  // its stored bytes.
  if (uiDataType == TEXT_DATA_TYPE) {
    if ((pAscii = f_new F_AsciiStorageStream) == nullptr) {
      rc = TK_ERR_MEM;
      goto Exit;
    }
    if ((rc = pAscii->openStream(pStream)) != TK_OK ||
        (rc = AmbOpenBase64DecoderIStream(pAscii, &pDecoder)) != TK_OK) {
      goto Exit;
    }
    // The offset is applied to the decoder's output, so it counts decoded bytes, not characters of
    // the Base64 text.
    rc = ambReadStorageAsBinary(pDecoder, pvValue, uiBytesRequested, uiByteOffset, &uiRead);
  } else {
    rc = ambReadStorageAsBinary(pStream, pvValue, uiBytesRequested, uiByteOffset, &uiRead);
  }
  // An offset past the end also arrives here, from the skip, and gives TK_OK with 0 bytes.
  if (rc == TK_ERR_EOF) {
    // A value shorter than the buffer: the bytes it has.
    rc = TK_OK;
  }
// Released from the top of the stack down, since each stream reads from the one below it.
Exit:
  if (pDecoder) {
    pDecoder->Release();
  }
  if (pAscii) {
    pAscii->Release();
  }
  if (pStream) {
    pStream->Release();
  }
  if (puiBytesReturned) {
    *puiBytesReturned = uiRead;
  }
  return trans.end(rc);
}

RCODE F_DOMNode::getBinary(IF_Db *pDb, F_DynaBuf *pDynaBuf) {
  pDynaBuf->truncateData(0);
  TKUINT uiLength = 0;
  // The first call gives an upper bound and the second the true size. Twelve Base64 characters
  // with a one-byte count and a NUL reserve 14 bytes, decode to at most 9, and the buffer is then
  // cut to what was read.
  RCODE rc = getBinary(pDb, nullptr, 0, 0, &uiLength);
  if (rc != TK_OK || !uiLength) {
    return rc;
  }
  void *pv = nullptr;
  if ((rc = pDynaBuf->allocSpace(uiLength, &pv)) != TK_OK) {
    return rc;
  }
  TKUINT uiRead = 0;
  rc = getBinary(pDb, pv, 0, uiLength, &uiRead);
  // Runs on failure too, with 0, so the reserved bytes never pass for a value.
  pDynaBuf->truncateData(rc == TK_OK ? uiRead : 0);
  return rc;
}

RCODE F_DOMNode::getData(F_DocumentDb *pDb, TKBYTE *pucBuffer, TKUINT *puiLength) {
  // *puiLength is the buffer's size on entry and the bytes read on return. With no buffer it is
  // only set, to the value's length.
  if (!pucBuffer) {
    return getDataLength(pDb, puiLength);
  }
  AmbDomTrans trans(pDb);
  IF_PosIStream *pStream = nullptr;
  TKUINT uiRead = 0;
  RCODE rc;
  if ((rc = openRead(this, pDb, &trans)) == TK_OK &&
      (rc = openValueStream(pDb, nullptr, &pStream, nullptr, nullptr)) == TK_OK) {
    // The stored form is copied unchanged: a text comes with its count and its NUL, and Base64 is
    // not decoded.
    rc = ambReadStorageAsBinary(pStream, pucBuffer, *puiLength, 0, &uiRead);
    // A value shorter than the buffer is a normal result; *puiLength tells how much of it was
    // filled.
    if (rc == TK_ERR_EOF) {
      rc = TK_OK;
    }
    pStream->Release();
  }
  *puiLength = uiRead;
  return trans.end(rc);
}

// ---------------------------------------------------------------------------
// Attribute values
// ---------------------------------------------------------------------------

RCODE F_DOMNode::openAttrRead(F_DocumentDb *pDb, TKUINT uiAttrNameId, F_AttrItem **ppItem) {
  // A node that is not an element gets its own error, so the getters with a default report it
  // instead of hiding it as a missing attribute.
  if (m_pCachedNode->getNodeType() != ELEMENT_NODE) {
    return TK_ERR_ILLEGAL_OP;
  }
  *ppItem =
      m_pCachedNode->m_uiAttrCount ? m_pCachedNode->getAttribute(uiAttrNameId, nullptr) : nullptr;
  (void)pDb;
  // withDefault turns exactly this code into the default value. Run openRead first, because the
  // item is looked up in the cached node as it stands.
  return *ppItem ? TK_OK : DB_ERR_DOM_NOT_FOUND;
}

RCODE F_DOMNode::getAttributeValueNumber(F_DocumentDb *pDb, TKUINT uiAttrNameId, TKUINT64 *pui64Num,
                                         bool *pbNeg) {
  AmbDomTrans trans(pDb);
  F_AttrItem *pItem = nullptr;
  RCODE rc;
  // The lookup only proves that the attribute exists, and sets the error if it does not. The
  // number is then read by name, not through pItem.
  if ((rc = openRead(this, pDb, &trans)) == TK_OK &&
      (rc = openAttrRead(pDb, uiAttrNameId, &pItem)) == TK_OK) {
    rc = m_pCachedNode->getNumber64(pDb, uiAttrNameId, pui64Num, pbNeg);
  }
  return trans.end(rc);
}

RCODE F_DOMNode::getAttributeValueText(F_DocumentDb *pDb, TKUINT uiAttrNameId,
                                       eAmbxTextType eTextType, void *pvBuffer, TKUINT uiBufferSize,
                                       TKUINT *puiChars, TKUINT *puiBytes) {
  AmbDomTrans trans(pDb);
  F_AttrItem *pItem = nullptr;
  IF_PosIStream *pStream = nullptr;
  TKUINT uiChars = 0;
  TKUINT uiBytes = 0;
  TKUINT uiDataType = 0;
  TKUINT uiLength = 0;
  RCODE rc;
  // pItem is valid only when both steps succeed; the shortcut below reads it without a test.
  if ((rc = openRead(this, pDb, &trans)) != TK_OK ||
      (rc = openAttrRead(pDb, uiAttrNameId, &pItem)) != TK_OK) {
    goto Exit;
  }
  // Only clear text can be copied as stored. Encrypted items, other types and UTF-16 requests go
  // through the stream.
  if (eTextType == TEXT_FORM_UTF8 && !pItem->m_uiEncDefId &&
      pItem->m_uiDataType == TEXT_DATA_TYPE) {
    const TKUINT uiLen = pItem->m_uiPayloadLen;
    if (!uiLen) {
      // A NUL even for the empty text: callers print the buffer.
      if (pvBuffer && uiBufferSize) {
        *static_cast<TKBYTE *>(pvBuffer) = 0;
      }
      goto Exit;
    }
    const TKBYTE *pucPayload = pItem->getPayload();
    const TKBYTE *pucText = pucPayload;
    TKUINT uiCount = 0;
    // The payload from pucText on is the UTF-8 text with its NUL, ready to copy in one piece.
    if (f_decodeSEN(&pucText, pucPayload + uiLen, &uiCount) == TK_OK &&
        pucText < pucPayload + uiLen) {
      const TKUINT uiAfter = static_cast<TKUINT>(pucPayload + uiLen - pucText);
      // Measuring is not answered here, unlike in getText: a null or too small buffer goes on to
      // the general reader, which measures or cuts the text.
      if (pvBuffer && uiBufferSize >= uiAfter) {
        memcpy(pvBuffer, pucText, uiAfter);
        uiChars = uiCount;
        uiBytes = uiAfter;
        goto Exit;
      }
    }
  }
  if ((rc = m_pCachedNode->getIStream(pDb, uiAttrNameId, nullptr, &pStream, &uiDataType,
                                      &uiLength)) == TK_OK) {
    rc = ambReadStorageAsText(pStream, nullptr, uiLength, uiDataType, pvBuffer, uiBufferSize,
                              eTextType, ALL_CHARS, 0, &uiChars, &uiBytes);
    emptyUTF8Count(eTextType, uiChars, &uiBytes);
  }
// pItem is not released, and the counts are written even after an error, as in getText.
Exit:
  if (pStream) {
    pStream->Release();
  }
  if (puiChars) {
    *puiChars = uiChars;
  }
  if (puiBytes) {
    *puiBytes = uiBytes;
  }
  return trans.end(rc);
}

namespace {

// The attribute counterpart of nodeNumber, with the same rule: the sign is fetched and left to
// pfnNarrow to judge.
template <typename T>
RCODE attrNumber(F_DOMNode *pNode, IF_Db *pDb, TKUINT uiAttrNameId, Narrowing<T> pfnNarrow,
                 T *pOut) {
  TKUINT64 ui64 = 0;
  bool bNeg = false;
  RCODE rc =
      pNode->getAttributeValueNumber(static_cast<F_DocumentDb *>(pDb), uiAttrNameId, &ui64, &bNeg);
  return rc != TK_OK ? rc : pfnNarrow(ui64, bNeg, pOut);
}

// The default forms: only a missing attribute takes the default.
template <typename T> RCODE withDefault(RCODE rc, T *pOut, T defaultValue) {
  // Any other error is passed on: an attribute holding 70000000000 read as UINT32 still fails with
  // TK_ERR_NUM_OVERFLOW even though a default was given.
  if (rc == DB_ERR_DOM_NOT_FOUND) {
    *pOut = defaultValue;
    return TK_OK;
  }
  return rc;
}

} // namespace

RCODE F_DOMNode::getAttributeValueUINT32(IF_Db *pDb, TKUINT uiAttrNameId, TKUINT32 *pui32Num) {
  return attrNumber(this, pDb, uiAttrNameId, narrow, pui32Num);
}

// The plain getter runs first and its status goes to withDefault, so a value that was found is
// already in *pui32Num and is left alone. The other default forms are built the same way.
RCODE F_DOMNode::getAttributeValueUINT32(IF_Db *pDb, TKUINT uiAttrNameId, TKUINT32 *pui32Num,
                                         TKUINT32 ui32NotFoundDefault) {
  return withDefault(getAttributeValueUINT32(pDb, uiAttrNameId, pui32Num), pui32Num,
                     ui32NotFoundDefault);
}

RCODE F_DOMNode::getAttributeValueUINT(IF_Db *pDb, TKUINT uiAttrNameId, TKUINT *puiNum) {
  return attrNumber(this, pDb, uiAttrNameId, narrowWord, puiNum);
}

RCODE F_DOMNode::getAttributeValueUINT(IF_Db *pDb, TKUINT uiAttrNameId, TKUINT *puiNum,
                                       TKUINT uiNotFoundDefault) {
  return withDefault(getAttributeValueUINT(pDb, uiAttrNameId, puiNum), puiNum, uiNotFoundDefault);
}

RCODE F_DOMNode::getAttributeValueUINT64(IF_Db *pDb, TKUINT uiAttrNameId, TKUINT64 *pui64Num) {
  return attrNumber(this, pDb, uiAttrNameId, narrow, pui64Num);
}

RCODE F_DOMNode::getAttributeValueUINT64(IF_Db *pDb, TKUINT uiAttrNameId, TKUINT64 *pui64Num,
                                         TKUINT64 ui64NotFoundDefault) {
  return withDefault(getAttributeValueUINT64(pDb, uiAttrNameId, pui64Num), pui64Num,
                     ui64NotFoundDefault);
}

RCODE F_DOMNode::getAttributeValueINT(IF_Db *pDb, TKUINT uiAttrNameId, TKINT *piNum) {
  return attrNumber(this, pDb, uiAttrNameId, narrowWord, piNum);
}

// The default needs no narrowing: it already has the caller's type, and a negative one is stored
// as it is.
RCODE F_DOMNode::getAttributeValueINT(IF_Db *pDb, TKUINT uiAttrNameId, TKINT *piNum,
                                      TKINT iNotFoundDefault) {
  return withDefault(getAttributeValueINT(pDb, uiAttrNameId, piNum), piNum, iNotFoundDefault);
}

RCODE F_DOMNode::getAttributeValueINT64(IF_Db *pDb, TKUINT uiAttrNameId, TKINT64 *pi64Num) {
  return attrNumber(this, pDb, uiAttrNameId, narrow, pi64Num);
}

RCODE F_DOMNode::getAttributeValueINT64(IF_Db *pDb, TKUINT uiAttrNameId, TKINT64 *pi64Num,
                                        TKINT64 i64NotFoundDefault) {
  return withDefault(getAttributeValueINT64(pDb, uiAttrNameId, pi64Num), pi64Num,
                     i64NotFoundDefault);
}

// Sizes are in bytes although the buffer holds 16-bit units: 3 characters and their NUL need 8.
// There is no offset or maximum, so the text is read from its start.
RCODE F_DOMNode::getAttributeValueUnicode(IF_Db *pDb, TKUINT uiAttrNameId, TKUINT16 *puzValueBuffer,
                                          TKUINT uiBufferSize, TKUINT *puiCharsReturned,
                                          TKUINT *puiBufferBytesUsed) {
  return getAttributeValueText(static_cast<F_DocumentDb *>(pDb), uiAttrNameId, TEXT_FORM_UTF16,
                               puzValueBuffer, uiBufferSize, puiCharsReturned, puiBufferBytesUsed);
}

RCODE F_DOMNode::getAttributeValueUTF8(IF_Db *pDb, TKUINT uiAttrNameId, TKBYTE *pszValueBuffer,
                                       TKUINT uiBufferSize, TKUINT *puiCharsReturned,
                                       TKUINT *puiBufferBytesUsed) {
  return getAttributeValueText(static_cast<F_DocumentDb *>(pDb), uiAttrNameId, TEXT_FORM_UTF8,
                               pszValueBuffer, uiBufferSize, puiCharsReturned, puiBufferBytesUsed);
}

RCODE F_DOMNode::getAttributeValueUnicode(IF_Db *pDb, TKUINT uiAttrNameId, TKUINT16 **ppuzValue) {
  *ppuzValue = nullptr;
  TKUINT uiBytes = 0;
  RCODE rc = getAttributeValueUnicode(pDb, uiAttrNameId, nullptr, 0, nullptr, &uiBytes);
  // An empty attribute still measures 2 bytes in UTF-16, so the caller gets an allocated empty
  // string, where the node form of getUnicode gives a null pointer.
  if (rc != TK_OK || !uiBytes) {
    return rc;
  }
  TKUINT16 *puzValue = nullptr;
  if ((rc = f_alloc(uiBytes, &puzValue)) != TK_OK) {
    return rc;
  }
  // uiBytes is both the size allocated and the size offered, with the NUL included. On failure the
  // block is freed and *ppuzValue stays null.
  if ((rc = getAttributeValueUnicode(pDb, uiAttrNameId, puzValue, uiBytes, nullptr, nullptr)) !=
      TK_OK) {
    f_free(&puzValue);
    return rc;
  }
  *ppuzValue = puzValue;
  return TK_OK;
}

RCODE F_DOMNode::getAttributeValueUTF8(IF_Db *pDb, TKUINT uiAttrNameId, TKBYTE **ppszValue) {
  *ppszValue = nullptr;
  TKUINT uiBytes = 0;
  RCODE rc = getAttributeValueUTF8(pDb, uiAttrNameId, nullptr, 0, nullptr, &uiBytes);
  // In UTF-8 an empty attribute measures 0 bytes, so the pointer stays null and the status is
  // TK_OK.
  if (rc != TK_OK || !uiBytes) {
    return rc;
  }
  TKBYTE *pszValue = nullptr;
  if ((rc = f_alloc(uiBytes, &pszValue)) != TK_OK) {
    return rc;
  }
  if ((rc = getAttributeValueUTF8(pDb, uiAttrNameId, pszValue, uiBytes, nullptr, nullptr)) !=
      TK_OK) {
    f_free(&pszValue);
    return rc;
  }
  *ppszValue = pszValue;
  return TK_OK;
}

RCODE F_DOMNode::getAttributeValueUnicode(IF_Db *pDb, TKUINT uiAttrNameId, F_DynaBuf *pDynaBuf) {
  pDynaBuf->truncateData(0);
  TKUINT uiBytes = 0;
  RCODE rc = getAttributeValueUnicode(pDb, uiAttrNameId, nullptr, 0, nullptr, &uiBytes);
  // No test for a size of 0 is made: a successful UTF-16 measurement is never less than the 2
  // bytes of its NUL.
  if (rc != TK_OK) {
    return rc;
  }
  void *pv = nullptr;
  if ((rc = pDynaBuf->allocSpace(uiBytes, &pv)) != TK_OK) {
    return rc;
  }
  if ((rc = getAttributeValueUnicode(pDb, uiAttrNameId, static_cast<TKUINT16 *>(pv), uiBytes,
                                     nullptr, nullptr)) != TK_OK) {
    pDynaBuf->truncateData(0);
  }
  return rc;
}

RCODE F_DOMNode::getAttributeValueUTF8(IF_Db *pDb, TKUINT uiAttrNameId, F_DynaBuf *pDynaBuf) {
  pDynaBuf->truncateData(0);
  TKUINT uiBytes = 0;
  RCODE rc = getAttributeValueUTF8(pDb, uiAttrNameId, nullptr, 0, nullptr, &uiBytes);
  // An empty attribute leaves the buffer truncated to nothing, without the NUL that the UTF-16
  // form would store.
  if (rc != TK_OK || !uiBytes) {
    return rc;
  }
  void *pv = nullptr;
  if ((rc = pDynaBuf->allocSpace(uiBytes, &pv)) != TK_OK) {
    return rc;
  }
  if ((rc = getAttributeValueUTF8(pDb, uiAttrNameId, static_cast<TKBYTE *>(pv), uiBytes, nullptr,
                                  nullptr)) != TK_OK) {
    pDynaBuf->truncateData(0);
  }
  return rc;
}

RCODE F_DOMNode::getAttributeValueBinary(IF_Db *pIfDb, TKUINT uiAttrNameId, void *pvValue,
                                         TKUINT uiBufferSize, TKUINT *puiValueLength) {
  F_DocumentDb *pDb = static_cast<F_DocumentDb *>(pIfDb);
  AmbDomTrans trans(pDb);
  F_AttrItem *pItem = nullptr;
  RCODE rc;
  if ((rc = openRead(this, pDb, &trans)) == TK_OK &&
      (rc = openAttrRead(pDb, uiAttrNameId, &pItem)) == TK_OK) {
    // The cached node does the reading, also when pvValue is null to ask for the length. The
    // lookup before it makes a missing attribute fail with DB_ERR_DOM_NOT_FOUND.
    rc = m_pCachedNode->getBinary(pDb, uiAttrNameId, pvValue, uiBufferSize, puiValueLength);
  }
  return trans.end(rc);
}

RCODE F_DOMNode::getAttributeValueBinary(IF_Db *pDb, TKUINT uiAttrNameId, F_DynaBuf *pDynaBuf) {
  pDynaBuf->truncateData(0);
  TKUINT uiLength = 0;
  RCODE rc = getAttributeValueBinary(pDb, uiAttrNameId, nullptr, 0, &uiLength);
  if (rc != TK_OK || !uiLength) {
    return rc;
  }
  void *pv = nullptr;
  if ((rc = pDynaBuf->allocSpace(uiLength, &pv)) != TK_OK) {
    return rc;
  }
  TKUINT uiRead = 0;
  // The length is taken again from the read itself, and the buffer is cut to it, or to 0 on
  // failure.
  rc = getAttributeValueBinary(pDb, uiAttrNameId, pv, uiLength, &uiRead);
  pDynaBuf->truncateData(rc == TK_OK ? uiRead : 0);
  return rc;
}
