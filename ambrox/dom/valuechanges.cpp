// DOM value changes made in one call: numbers, whole text and binary values,
// values already in storage form, clearing, the meta value, attribute values
// of an element, and the conversions between text, numbers and bytes.
//
// Every change runs the update transaction rule and the freshness check,
// makes the write copy, removes the index keys of the old value of a named
// node, changes the value, records the node, adds the keys of the new value
// and writes one log packet, with logging suspended in between. The value
// streamed in pieces is in valuestreaming.cpp.
#include <string.h>

#include "ambrox/dom/dict.h"
#include "ambrox/dom/documentdb.h"
#include "ambrox/dom/nodeaccess.h"
#include "ambrox/dom/valueforms.h"
#include "ambrox/dom/valuepackets.h"
#include "ambrox/dom/valuestreams.h"
#include "ambrox/dom/valuewrites.h"

namespace {

// Either flag says that m_i64QuickVal holds the node's number, and which sign it has. A change of
// value must clear both, or a later comparison would use the old number.
constexpr TKUINT NUMBER_FLAGS = NODE_NUMBER_NEGATIVE | NODE_NUMBER_NON_NEGATIVE;
// The data type of an item whose attribute definition is unknown.
constexpr TKUINT UNKNOWN_DATA_TYPE = 15;

// Begins or joins the update transaction before syncFromDb, so the handle is refreshed to the
// state that the transaction sees. Callers must still call trans.end with the result, also when
// this fails.
RCODE openChange(F_DOMNode *pNode, F_DocumentDb *pDb, AmbDomTrans *pTrans) {
  RCODE rc = pTrans->begin(true);
  if (rc == TK_OK) {
    rc = pNode->syncFromDb(pDb);
  }
  return rc;
}

// Reads m_pCachedNode without a null test, so the handle must have a node. An attribute handle is
// ruled out first by its name id, since its cached node is the element that owns it.
bool isElementHandle(F_DOMNode *pNode) {
  return !pNode->m_uiAttrNameId && pNode->m_pCachedNode->getNodeType() == ELEMENT_NODE;
}

// The change of an attribute handle's value once its write copy is made:
// the old value's keys out (when bKeys), the item changed by setItem, the
// new value's keys in when the old one had any, the node recorded, then
// with logging back on the one packet of the item.
template <typename SetItem>
RCODE changeAttrItem(F_DOMNode *pAttr, F_DocumentDb *pDb, TKUINT uiCollection,
                     AmbRflSuspend *pLogging, bool bKeys, SetItem setItem) {
  // Set by the key removal when the old value had keys. It stays false when bKeys is false, and
  // then no new keys are added either.
  bool bIndexed = false;
  RCODE rc;
  // The order matters: keys are built from the node's present value, so the old ones must go
  // before setItem and the new ones come after it. The chain stops at the first failure, and the
  // callers then mark the transaction for abort.
  if ((bKeys &&
       (rc = pDb->updateIndexKeys(uiCollection, pAttr, IX_DEL_VALUE, true, &bIndexed)) != TK_OK) ||
      (rc = setItem()) != TK_OK ||
      (bIndexed &&
       (rc = pDb->updateIndexKeys(uiCollection, pAttr, IX_ADD_VALUE, false, nullptr)) != TK_OK) ||
      (rc = pDb->updateNode(pAttr->m_pCachedNode, 0)) != TK_OK) {
    return rc;
  }
  // Logging comes back on before the packet, since the steps above were made under suspension and
  // this one packet stands for all of them.
  pLogging->resume();
  if (pLogging->rfl()) {
    rc = ambLogAttrSetValue(pLogging->rfl(), pDb, pAttr->m_pCachedNode, pAttr->m_uiAttrNameId);
  }
  return rc;
}

// Measures a caller's text in either form. A null text is no text.
RCODE measureText(const void *pvValue, TKUINT uiLength, eAmbxTextType eTextType, AmbText *pText) {
  *pText = AmbText();
  // UTF-16 text is only measured here; it keeps its form until ambWriteStoredText encodes it
  // straight into the node's buffer.
  if (eTextType == TEXT_FORM_UTF16) {
    *pText = ambMeasureUTF16(static_cast<const TKUINT16 *>(pvValue), uiLength);
    return TK_OK;
  }
  if (eTextType != TEXT_FORM_UTF8) {
    return TK_ERR_UNSUPPORTED;
  }
  // Leaves the cleared AmbText, which the writers below treat as an empty value.
  if (!pvValue) {
    return TK_OK;
  }
  TKUINT uiBytes = 0;
  TKUINT uiChars = 0;
  RCODE rc = f_getUTF8Length(static_cast<const TKBYTE *>(pvValue), uiLength, &uiBytes, &uiChars);
  if (rc != TK_OK) {
    return rc;
  }
  pText->pucUTF8 = static_cast<const TKBYTE *>(pvValue);
  // Text with no characters gets a byte count of 0 even if a NUL was counted, because uiBytes of 0
  // is the mark of empty text in ambWriteStoredText. Otherwise uiBytes may include a closing NUL.
  pText->uiBytes = uiChars ? uiBytes : 0;
  pText->uiChars = uiChars;
  return TK_OK;
}

// The UTF-8 bytes of UTF-16 text, ending with a NUL.
TKBYTE *encodeUTF16(const TKUINT16 *puz, TKUINT uiChars, TKBYTE *puc) {
  // Every 16-bit unit is encoded by itself in one to three bytes: 0x41 gives 41, 0xE9 gives C3 A9
  // and 0x20AC gives E2 82 AC. The buffer must have room for these and the NUL.
  for (const TKUINT16 *puzEnd = puz + uiChars; puz < puzEnd; puz++) {
    const TKUINT16 uz = *puz;
    if (uz < 0x80) {
      *puc++ = static_cast<TKBYTE>(uz);
    } else if (uz < 0x800) {
      *puc++ = static_cast<TKBYTE>(0xC0 | (uz >> 6));
      *puc++ = static_cast<TKBYTE>(0x80 | (uz & 0x3F));
    } else {
      *puc++ = static_cast<TKBYTE>(0xE0 | (uz >> 12));
      *puc++ = static_cast<TKBYTE>(0x80 | ((uz >> 6) & 0x3F));
      *puc++ = static_cast<TKBYTE>(0x80 | (uz & 0x3F));
    }
  }
  *puc++ = 0;
  // The result points just past the NUL, so subtracting the start of the buffer gives a length
  // that counts the NUL.
  return puc;
}

// Whether an index could name the node: asked of the index machinery
// itself (bAskDict false), or answered from the dictionary, which a change
// made for the import may trust as setAttributeValueUTF8 does. The indexes
// on every document's root (the dictionary's own have one) come in for a
// root and its value alone. A lookup that fails leaves the answer to the
// index machinery, which reports it.
bool keysWanted(F_DocumentDb *pDb, F_DOMNode *pNode, bool bAskDict) {
  // True costs at most a needless question to the index machinery, while a wrong false would leave
  // stale keys behind. That is why each doubtful case below answers true.
  if (!bAskDict) {
    return true;
  }
  F_Dict *pDict = nullptr;
  if (pDb->getDictionary(&pDict) != TK_OK) {
    return true;
  }
  F_AttrElmInfo info;
  if (pNode->m_uiAttrNameId) {
    // firstIcd is set when at least one index component names this attribute.
    return pDict->getAttribute(pDb, pNode->m_uiAttrNameId, &info) != TK_OK || info.firstIcd;
  }
  const F_NODE_INFO &nodeInfo = pNode->m_pCachedNode->m_nodeInfo;
  // With document 100, this holds for the root itself (node 100) and for a node whose parent is
  // 100, such as the root's data node. Other nodes are judged by their own name below.
  if (pDict->getRootIcdList() && (pNode->m_pCachedNode->getNodeId() == nodeInfo.ui64DocumentId ||
                                  nodeInfo.ui64ParentId == nodeInfo.ui64DocumentId)) {
    return true;
  }
  return pDict->getElement(pDb, static_cast<TKUINT>(nodeInfo.ui64NameId), &info) != TK_OK ||
         info.firstIcd;
}

} // namespace

// Makes room for uiLen bytes and hands out the buffer for the caller to fill. A buffer that is
// already large enough is kept, so the room can exceed the value's length.
RCODE ambReserveNodeValue(F_CachedNode *pNode, TKUINT uiLen, TKBYTE **ppucValue) {
  if (pNode->m_uiDataBufSize < uiLen + NODE_BUF_HDR_SIZE) {
    RCODE rc = pNode->resizeDataBuffer(uiLen, false);
    if (rc != TK_OK) {
      return rc;
    }
  }
  *ppucValue = pNode->m_pucData;
  // Length and flags are set before the bytes are written, so the caller must fill all uiLen bytes
  // before anyone reads the node. The cleared flags say that the value is now in memory and not in
  // the B-tree.
  pNode->m_nodeInfo.ui64DataLength = uiLen;
  pNode->m_uiFlags &= ~(NODE_VALUE_IN_BTREE | NODE_FIXED_HEADER);
  return TK_OK;
}

// Copies a value that is already in storage form. The source must not overlap the node's own
// buffer, because memcpy does not allow it. A null source is accepted with length 0, as no copy is
// made then.
RCODE ambStoreNodeValue(F_CachedNode *pNode, const TKBYTE *pucValue, TKUINT uiLen) {
  TKBYTE *pucDest = nullptr;
  RCODE rc = ambReserveNodeValue(pNode, uiLen, &pucDest);
  if (rc == TK_OK && uiLen) {
    memcpy(pucDest, pucValue, uiLen);
  }
  return rc;
}

// Writes the character count, the UTF-8 bytes and a closing NUL. For "abc" that is the count 3,
// then 61 62 63 00. The buffer must hold ambStoredTextLen(text) bytes; empty text has no stored
// bytes at all, not even a count.
void ambWriteStoredText(const AmbText &text, TKBYTE *pucDest) {
  if (!text.uiBytes) {
    return;
  }
  // f_encodeSEN moves pucDest past the count it writes, so the text follows directly.
  f_encodeSEN(text.uiChars, &pucDest, static_cast<TKUINT>(0));
  if (text.puzUTF16) {
    encodeUTF16(text.puzUTF16, text.uiChars, pucDest);
    return;
  }
  memcpy(pucDest, text.pucUTF8, text.uiBytes);
  // A caller's length may or may not have counted the NUL: "abc" measured as 4 bytes already ends
  // with one, measured as 3 bytes it gets one here.
  if (text.pucUTF8[text.uiBytes - 1] != 0) {
    pucDest[text.uiBytes] = 0;
  }
}

// ---------------------------------------------------------------------------
// Whether a value may be set
// ---------------------------------------------------------------------------

RCODE F_DOMNode::canSetValue(F_DocumentDb *pDb, TKUINT uiDataType) {
  const eDomNodeType eType = getNodeType();
  F_CachedNode *pNode = m_pCachedNode;
  // A range test on the enum: the types that can hold a value must stay between ELEMENT_NODE and
  // ATTRIBUTE_NODE in its order.
  if (eType < ELEMENT_NODE || eType > ATTRIBUTE_NODE) {
    return TK_ERR_UNSUPPORTED;
  }
  if (uiDataType == NO_DATA_TYPE) {
    return DB_ERR_BAD_DATA_TYPE;
  }
  // For an attribute handle the read-only mark of the attribute's own item counts, not that of the
  // element holding it. An attribute with no item yet passes.
  if (m_uiAttrNameId) {
    F_AttrItem *pItem = pNode->getAttribute(m_uiAttrNameId, nullptr);
    if (pItem && (pItem->m_uiFlags & NODE_READ_ONLY)) {
      return DB_ERR_READ_ONLY;
    }
  } else if (pNode->m_uiFlags & NODE_READ_ONLY) {
    return DB_ERR_READ_ONLY;
  }
  if ((eType == COMMENT_NODE || eType == CDATA_SECTION_NODE) && uiDataType != TEXT_DATA_TYPE) {
    return TK_ERR_ILLEGAL_OP;
  }
  // A data node linked under a parent keeps its data type: a number cannot be put into a text
  // child. A data node without a parent is not held to this.
  if (eType == DATA_NODE && pNode->m_nodeInfo.ui64ParentId &&
      pNode->m_nodeInfo.ui64DataType != uiDataType) {
    return TK_ERR_ILLEGAL_OP;
  }
  // While a value is being streamed into one node, other nodes are refused. The streaming node
  // itself passes, compared by collection and node id because its cached node may be a different
  // object.
  F_CachedNode *pPending =
      static_cast<F_CachedNode *>(pDb->m_pDatabase->m_pDocDatabase->m_pPendingInput);
  if (pPending && (pPending->getCollection() != pNode->getCollection() ||
                   pPending->getNodeId() != pNode->getNodeId())) {
    return DB_ERR_INPUT_PENDING;
  }
  return TK_OK;
}

// ---------------------------------------------------------------------------
// Numbers
// ---------------------------------------------------------------------------

RCODE F_DOMNode::setNumber64(F_DocumentDb *pDb, TKINT64 i64Value, TKUINT64 ui64Value,
                             TKUINT uiEncDefId) {
  // The two arguments stand for one number, and a nonzero i64Value wins. It is split into
  // magnitude and sign: -5 becomes 5 with bNeg true. Subtracting as unsigned also works for the
  // lowest value, -2^63, which has no positive signed counterpart.
  bool bNeg = false;
  TKUINT64 ui64Mag = ui64Value;
  if (i64Value < 0) {
    bNeg = true;
    ui64Mag = 0 - static_cast<TKUINT64>(i64Value);
  } else if (i64Value) {
    ui64Mag = static_cast<TKUINT64>(i64Value);
  }
  AmbDomTrans trans(pDb);
  AmbRflSuspend logging(pDb);
  // Declared before the first goto, since C++ does not let a jump to Exit pass over initialised
  // variables.
  F_CachedNode *pNode = nullptr;
  TKUINT uiCollection = 0;
  bool bIndexed = false;
  // Stays false until the first change is made, so a refused type or a failed conversion leaves
  // the caller's transaction usable.
  bool bMustAbort = false;
  RCODE rc;
  if ((rc = openChange(this, pDb, &trans)) != TK_OK ||
      (rc = canSetValue(pDb, NUMBER_DATA_TYPE)) != TK_OK) {
    return trans.end(rc);
  }
  // The value of an element with data children lives in the children, so the number goes to the
  // first of them. The nested call does its own key updates and logging within the transaction
  // opened here.
  if (isElementHandle(this) && m_pCachedNode->m_nodeInfo.ui64DataChildCount) {
    F_DOMNode *pChild = nullptr;
    if ((rc = firstDataChild(pDb, &pChild)) == TK_OK) {
      rc = pChild->setNumber64(pDb, i64Value, ui64Value, uiEncDefId);
      pChild->Release();
    }
    return trans.end(rc);
  }
  pNode = m_pCachedNode;
  uiCollection = pNode->getCollection();
  logging.suspend();
  // The item is changed inside the owning element's cached node. The lambda reads m_pCachedNode
  // when it runs, after makeWriteCopy, and so works on the write copy.
  if (m_uiAttrNameId) {
    bMustAbort = true;
    if ((rc = makeWriteCopy(pDb)) == TK_OK) {
      rc = changeAttrItem(this, pDb, uiCollection, &logging, true, [&] {
        return m_pCachedNode->setNumber64(pDb, m_uiAttrNameId, ui64Mag, bNeg, uiEncDefId);
      });
    }
    goto Exit;
  }
  {
    TKBYTE ucValue[AMB_MAX_NUM_TEXT_SIZE];
    TKUINT uiLen = 0;
    const TKUINT uiDataType = static_cast<TKUINT>(pNode->m_nodeInfo.ui64DataType);
    if (uiDataType == TEXT_DATA_TYPE) {
      uiLen = ambNumber64ToStorageText(ui64Mag, bNeg, ucValue);
      // Storing the same text again ends here with success, before any key, node or log work. A
      // value held in the B-tree is not in m_pucData, so it is not compared.
      if (!(pNode->m_uiFlags & NODE_VALUE_IN_BTREE) && pNode->m_nodeInfo.ui64DataLength == uiLen &&
          memcmp(pNode->m_pucData, ucValue, uiLen) == 0) {
        goto Exit;
      }
    } else if (uiDataType == NUMBER_DATA_TYPE || uiDataType == NO_DATA_TYPE) {
      // The quick value is signed, so it is turned back into a magnitude before comparing: -5
      // gives 5. Without the matching flag the quick value means nothing and the change goes
      // ahead.
      if (bNeg ? (pNode->m_uiFlags & NODE_NUMBER_NEGATIVE) &&
                     static_cast<TKUINT64>(0 - static_cast<TKUINT64>(pNode->m_i64QuickVal)) ==
                         ui64Mag
               : (pNode->m_uiFlags & NODE_NUMBER_NON_NEGATIVE) &&
                     static_cast<TKUINT64>(pNode->m_i64QuickVal) == ui64Mag) {
        goto Exit;
      }
      // uiLen goes in as the size of the buffer and comes back as the length of the number.
      uiLen = sizeof(ucValue);
      if ((rc = ambNumber64ToStorage(ui64Mag, &uiLen, ucValue, bNeg, false)) != TK_OK) {
        goto Exit;
      }
    } else {
      rc = DB_ERR_BAD_DATA_TYPE;
      goto Exit;
    }
    bMustAbort = true;
    // The old keys are removed while the node still holds the old value. bIndexed remembers
    // whether there were any.
    if ((ambIsNamedValue(this) &&
         (rc = pDb->updateIndexKeys(uiCollection, this, IX_DEL_VALUE, true, &bIndexed)) != TK_OK) ||
        (rc = makeWriteCopy(pDb)) != TK_OK) {
      goto Exit;
    }
    // The handle may point to another cached node after makeWriteCopy, so the pointer is read
    // again. Writing through the old one could change a version that others still read.
    pNode = m_pCachedNode;
    // A number is never less than 9 bytes of room: the buffer is kept for
    // the next one.
    if ((rc = ambStoreNodeValue(pNode, ucValue, uiLen)) != TK_OK) {
      goto Exit;
    }
    // A node without a type becomes a number node with its first number. A text node keeps its
    // type and stores the number as text.
    if (uiDataType == NO_DATA_TYPE) {
      pNode->m_nodeInfo.ui64DataType = NUMBER_DATA_TYPE;
    }
    pNode->m_nodeInfo.ui64EncDefId = uiEncDefId;
    // The old quick value is dropped before updateNode and the new keys, and the new one is set
    // after both have worked, so a failed change leaves no quick value behind.
    pNode->m_uiFlags &= ~NUMBER_FLAGS;
    if ((rc = pDb->updateNode(pNode, 0)) != TK_OK ||
        (bIndexed &&
         (rc = pDb->updateIndexKeys(uiCollection, this, IX_ADD_VALUE, false, nullptr)) != TK_OK)) {
      goto Exit;
    }
    if (bNeg) {
      // Gives the signed form back: magnitude 5 is kept as -5. Magnitudes above 2^63 - 1 without a
      // sign keep their bits and are read back as unsigned under NODE_NUMBER_NON_NEGATIVE.
      pNode->m_i64QuickVal = static_cast<TKINT64>(0 - ui64Mag);
      pNode->m_uiFlags |= NODE_NUMBER_NEGATIVE;
    } else {
      pNode->m_i64QuickVal = static_cast<TKINT64>(ui64Mag);
      pNode->m_uiFlags |= NODE_NUMBER_NON_NEGATIVE;
    }
    logging.resume();
    if (logging.rfl()) {
      // An encrypted value is logged by a node update packet of its own kind, and a plain one by
      // its magnitude and sign.
      rc = uiEncDefId ? ambLogEncryptedNodeUpdate(logging.rfl(), pDb, pNode)
                      : logging.rfl()->logNodeSetNumberValue(pDb, uiCollection, pNode->getNodeId(),
                                                             ui64Mag, bNeg);
    }
  }
Exit:
  if (rc != TK_OK && bMustAbort) {
    pDb->setMustAbortTrans(rc);
  }
  // Reached by the early exits too, where logging is still suspended.
  logging.resume();
  return trans.end(rc);
}

// ---------------------------------------------------------------------------
// Whole text and binary values
// ---------------------------------------------------------------------------

namespace {

// The text change once the transaction rule, the freshness check, the
// pending-input check and an element's data children are dealt with.
RCODE storeText(F_DOMNode *pNode, F_DocumentDb *pDb, const AmbText &text, TKUINT uiEncDefId,
                bool bAskDict) {
  AmbRflSuspend logging(pDb);
  bool bIndexed = false;
  RCODE rc;
  // Checked before anything is touched, so a refusal returns without marking the transaction for
  // abort. Failures after this point go through Exit and do mark it.
  if ((rc = pNode->canSetValue(pDb, TEXT_DATA_TYPE)) != TK_OK) {
    return rc;
  }
  const TKUINT uiCollection = pNode->m_pCachedNode->getCollection();
  logging.suspend();
  if ((rc = pNode->makeWriteCopy(pDb)) != TK_OK) {
    goto Exit;
  }
  // changeAttrItem does the whole of an attribute's change, including the keys and the log packet,
  // so nothing below runs for it.
  if (pNode->m_uiAttrNameId) {
    rc = changeAttrItem(pNode, pDb, uiCollection, &logging, keysWanted(pDb, pNode, bAskDict), [&] {
      return ambSetAttrText(pDb, pNode->m_pCachedNode, pNode->m_uiAttrNameId, text, uiEncDefId);
    });
    goto Exit;
  }
  {
    F_CachedNode *pCached = pNode->m_pCachedNode;
    // The number flags go whatever the new text says. Text that looks like a number gets no quick
    // value here.
    pCached->m_uiFlags &= ~NUMBER_FLAGS;
    // The removal comes before the value is overwritten below. If keysWanted says no, bIndexed
    // stays false and the addition is skipped as well.
    if (ambIsNamedValue(pNode) && keysWanted(pDb, pNode, bAskDict) &&
        (rc = pDb->updateIndexKeys(uiCollection, pNode, IX_DEL_VALUE, true, &bIndexed)) != TK_OK) {
      goto Exit;
    }
    // The definition is looked up just to prove that it exists, so that a node is not stored with
    // an encryption id the dictionary does not know. An id of 0 means no encryption and needs no
    // lookup.
    if (uiEncDefId) {
      F_Dict *pDict = nullptr;
      F_ENCDEF *pEncDef = nullptr;
      if ((rc = pDb->getDictionary(&pDict)) != TK_OK ||
          (rc = pDict->getEncDef(uiEncDefId, &pEncDef)) != TK_OK) {
        goto Exit;
      }
    }
    pCached->m_nodeInfo.ui64EncDefId = uiEncDefId;
    // A comment or CDATA node is made without a data type: the text it
    // takes gives it one, as a streamed value does, so that it reads back.
    const eDomNodeType eType = pCached->getNodeType();
    if (eType == COMMENT_NODE || eType == CDATA_SECTION_NODE) {
      pCached->m_nodeInfo.ui64DataType = TEXT_DATA_TYPE;
    }
    TKBYTE *pucDest = nullptr;
    // The text is encoded directly into the node's buffer, which saves a temporary copy.
    // ambStoredTextLen and ambWriteStoredText must therefore agree on the length.
    if ((rc = ambReserveNodeValue(pCached, ambStoredTextLen(text), &pucDest)) != TK_OK) {
      goto Exit;
    }
    ambWriteStoredText(text, pucDest);
    if ((rc = pDb->updateNode(pCached, 0)) != TK_OK ||
        (bIndexed &&
         (rc = pDb->updateIndexKeys(uiCollection, pNode, IX_ADD_VALUE, false, nullptr)) != TK_OK)) {
      goto Exit;
    }
    logging.resume();
    if (logging.rfl()) {
      rc = ambLogNodeSetValue(logging.rfl(), pDb, RFL_NODE_SET_TEXT_VALUE_PACKET, pCached);
    }
  }
Exit:
  if (rc != TK_OK) {
    pDb->setMustAbortTrans(rc);
  }
  return rc;
}

} // namespace

// Sets a complete text in one call. The slots setUnicode and setUTF8 come here when the piece is
// the last one and no streaming is under way.
RCODE F_DOMNode::setTextFastPath(F_DocumentDb *pDb, const void *pvValue, TKUINT uiLength,
                                 eAmbxTextType eTextType, TKUINT uiEncDefId) {
  AmbDomTrans trans(pDb);
  AmbText text;
  RCODE rc;
  if ((rc = openChange(this, pDb, &trans)) != TK_OK) {
    return trans.end(rc);
  }
  // Stricter than canSetValue, which lets the streaming node itself through: a whole value cannot
  // replace one that is half written.
  if (pDb->m_pDatabase->m_pDocDatabase->m_pPendingInput) {
    return trans.end(DB_ERR_INPUT_PENDING);
  }
  // Measuring comes before any change, so malformed text is refused with the node and its children
  // as they were.
  if ((rc = measureText(pvValue, uiLength, eTextType, &text)) != TK_OK) {
    return trans.end(rc);
  }
  if (isElementHandle(this) && m_pCachedNode->m_nodeInfo.ui64DataChildCount) {
    // With one data child, the child is deleted and the element takes the text. With two or more,
    // the first child takes the text and the others stay as they are.
    const bool bOne = m_pCachedNode->m_nodeInfo.ui64DataChildCount == 1;
    F_DOMNode *pChild = nullptr;
    if ((rc = firstDataChild(pDb, &pChild)) != TK_OK) {
      return trans.end(rc);
    }
    if (!bOne) {
      // The child takes the text as UTF-8.
      const TKBYTE *pucBytes = text.pucUTF8;
      TKUINT uiBytes = text.uiBytes;
      TKBYTE ucConv[64];
      // Short text is converted on the stack. The buffer must outlive the call on the child, which
      // reads from it.
      F_DynaBuf conv(ucConv, sizeof(ucConv));
      if (text.puzUTF16) {
        void *pv = nullptr;
        // At least one byte is asked for, because encodeUTF16 writes a NUL even for empty text.
        if ((rc = conv.allocSpace(text.uiBytes ? text.uiBytes : 1, &pv)) != TK_OK) {
          pChild->Release();
          return trans.end(rc);
        }
        pucBytes = static_cast<const TKBYTE *>(pv);
        uiBytes = static_cast<TKUINT>(
            encodeUTF16(text.puzUTF16, text.uiChars, static_cast<TKBYTE *>(pv)) - pucBytes);
      }
      rc = pChild->setTextFastPath(pDb, pucBytes, uiBytes, TEXT_FORM_UTF8, uiEncDefId);
      pChild->Release();
      return trans.end(rc);
    }
    // The one data child goes; the element holds the value itself.
    rc = pChild->deleteNode(pDb);
    pChild->Release();
    // Deleting the child changed the element, so the handle is refreshed before storeText works on
    // it.
    if (rc != TK_OK || (rc = syncFromDb(pDb)) != TK_OK) {
      return trans.end(rc);
    }
  }
  // False makes keysWanted leave the question to the index machinery on this general path.
  return trans.end(storeText(this, pDb, text, uiEncDefId, false));
}

// The import's shorter way for attributes and for nodes other than elements. Elements go through
// setUnicode because their data children need the handling in setTextFastPath, and so does a call
// made while a value is pending. The null test stands before isElementHandle, which reads the
// cached node.
RCODE ambImportText(F_DocumentDb *pDb, F_DOMNode *pNode, const TKUINT16 *puzValue) {
  if (pDb->m_pDatabase->m_pDocDatabase->m_pPendingInput || !pNode->m_pCachedNode ||
      isElementHandle(pNode)) {
    return pNode->setUnicode(pDb, puzValue, 0, true, 0);
  }
  AmbDomTrans trans(pDb);
  RCODE rc = openChange(pNode, pDb, &trans);
  if (rc != TK_OK) {
    return trans.end(rc);
  }
  // True lets keysWanted answer from the dictionary, so nodes that no index names skip the key
  // work.
  return trans.end(storeText(pNode, pDb, ambMeasureUTF16(puzValue, 0), 0, true));
}

RCODE F_DOMNode::setBinaryFastPath(F_DocumentDb *pDb, const void *pvValue, TKUINT uiLength,
                                   TKUINT uiEncDefId) {
  AmbDomTrans trans(pDb);
  AmbRflSuspend logging(pDb);
  bool bIndexed = false;
  TKUINT uiCollection = 0;
  const TKBYTE *pucValue = static_cast<const TKBYTE *>(pvValue);
  // A null value counts as empty whatever length was passed.
  const TKUINT uiLen = pucValue ? uiLength : 0;
  RCODE rc;
  // Here every failure leads to Exit and marks the transaction for abort, even those found before
  // a change. The number and text paths are milder about early refusals.
  if ((rc = openChange(this, pDb, &trans)) != TK_OK) {
    goto Exit;
  }
  if (pDb->m_pDatabase->m_pDocDatabase->m_pPendingInput) {
    rc = DB_ERR_INPUT_PENDING;
    goto Exit;
  }
  if (isElementHandle(this) && m_pCachedNode->m_nodeInfo.ui64DataChildCount) {
    // The same rule as for text: a single data child is replaced by the element's own value, while
    // with several the first child takes the bytes.
    const bool bOne = m_pCachedNode->m_nodeInfo.ui64DataChildCount == 1;
    F_DOMNode *pChild = nullptr;
    if ((rc = firstDataChild(pDb, &pChild)) != TK_OK) {
      goto Exit;
    }
    if (!bOne) {
      rc = pChild->setBinaryFastPath(pDb, pucValue, uiLen, uiEncDefId);
      pChild->Release();
      goto Exit;
    }
    rc = pChild->deleteNode(pDb);
    pChild->Release();
    if (rc != TK_OK || (rc = syncFromDb(pDb)) != TK_OK) {
      goto Exit;
    }
  }
  uiCollection = m_pCachedNode->getCollection();
  if (m_uiAttrNameId) {
    if ((rc = canSetValue(pDb, BINARY_DATA_TYPE)) != TK_OK) {
      goto Exit;
    }
    logging.suspend();
    if ((rc = makeWriteCopy(pDb)) == TK_OK) {
      rc = changeAttrItem(this, pDb, uiCollection, &logging, true, [&] {
        return m_pCachedNode->setBinary(pDb, m_uiAttrNameId, pucValue, uiLen, uiEncDefId);
      });
    }
    goto Exit;
  }
  // A text node cannot hold raw bytes, so they are stored as base64 text. That route does its own
  // checks, keys and logging, and so it comes before the suspension below.
  if (m_pCachedNode->m_nodeInfo.ui64DataType == TEXT_DATA_TYPE) {
    rc = storeBinaryAsText(pDb, pucValue, uiLen, uiEncDefId);
    goto Exit;
  }
  if ((rc = canSetValue(pDb, BINARY_DATA_TYPE)) != TK_OK) {
    goto Exit;
  }
  logging.suspend();
  if ((rc = makeWriteCopy(pDb)) != TK_OK) {
    goto Exit;
  }
  // The bytes are no number, so a quick value left from before must not be read for them.
  m_pCachedNode->m_uiFlags &= ~NUMBER_FLAGS;
  if ((ambIsNamedValue(this) &&
       (rc = pDb->updateIndexKeys(uiCollection, this, IX_DEL_VALUE, true, &bIndexed)) != TK_OK)) {
    goto Exit;
  }
  m_pCachedNode->m_nodeInfo.ui64EncDefId = uiEncDefId;
  // The node is recorded before the new keys are added, and the log packet waits until both are
  // done.
  if ((rc = ambStoreNodeValue(m_pCachedNode, pucValue, uiLen)) != TK_OK ||
      (rc = pDb->updateNode(m_pCachedNode, 0)) != TK_OK ||
      (bIndexed &&
       (rc = pDb->updateIndexKeys(uiCollection, this, IX_ADD_VALUE, false, nullptr)) != TK_OK)) {
    goto Exit;
  }
  logging.resume();
  if (logging.rfl()) {
    rc = ambLogNodeSetValue(logging.rfl(), pDb, RFL_NODE_SET_BINARY_VALUE_PACKET, m_pCachedNode);
  }
Exit:
  if (rc != TK_OK) {
    pDb->setMustAbortTrans(rc);
  }
  logging.resume();
  return trans.end(rc);
}

// ---------------------------------------------------------------------------
// Values in storage form, clearing, the meta value
// ---------------------------------------------------------------------------

RCODE F_DOMNode::setStorageValue(F_DocumentDb *pDb, const void *pvValue, TKUINT uiLength,
                                 TKUINT uiEncDefId, bool bLast) {
  // Takes bytes already in storage form, whole or in pieces, and does not check or convert them.
  // No log packet is written here; clearNodeValue, for one, suspends logging around the call and
  // writes its own.
  AmbDomTrans trans(pDb);
  F_Database *pDatabase = pDb->m_pDatabase;
  const TKBYTE *pucValue = static_cast<const TKBYTE *>(pvValue);
  const TKUINT uiLen = pucValue ? uiLength : 0;
  bool bIndexed = false;
  TKUINT uiCollection = 0;
  bool bFirst = false;
  bool bMustAbort = false;
  eDomNodeType eType = INVALID_NODE;
  RCODE rc;
  if ((rc = openChange(this, pDb, &trans)) != TK_OK) {
    goto Exit;
  }
  eType = getNodeType();
  // The item must already exist with a known data type, as raw storage bytes do not say what type
  // they have.
  if (m_uiAttrNameId) {
    F_AttrItem *pItem = m_pCachedNode->getAttribute(m_uiAttrNameId, nullptr);
    if (!pItem || pItem->m_uiDataType == UNKNOWN_DATA_TYPE) {
      rc = TK_ERR_ILLEGAL_OP;
      goto Exit;
    }
  }
  // A value in pieces needs a transaction of the caller's. One started here would end with this
  // call, before the next piece arrives.
  if (!bLast && trans.startedTrans()) {
    rc = TK_ERR_ILLEGAL_OP;
    goto Exit;
  }
  bMustAbort = true;
  if ((eType == ELEMENT_NODE || eType == DATA_NODE) && !m_pCachedNode->m_nodeInfo.ui64NameId) {
    rc = TK_ERR_ILLEGAL_OP;
    goto Exit;
  }
  uiCollection = m_pCachedNode->getCollection();
  // With no pending input this call brings the first piece, or the whole value when bLast is set
  // as well. Key removal and the write copy belong to that first call.
  bFirst = pDatabase->m_pDocDatabase->m_pPendingInput == nullptr;
  if (bFirst &&
      ((rc = pDb->updateIndexKeys(uiCollection, this, IX_DEL_VALUE, true, &bIndexed)) != TK_OK ||
       (rc = makeWriteCopy(pDb)) != TK_OK)) {
    goto Exit;
  }
  if (m_uiAttrNameId) {
    // An attribute's item is changed in one go, so its value cannot come in pieces.
    if (!bLast) {
      rc = TK_ERR_ILLEGAL_OP;
      goto Exit;
    }
    rc = m_pCachedNode->setStorageValue(pDb, m_uiAttrNameId, pucValue, uiLen, uiEncDefId);
  } else if (eType == ELEMENT_NODE || eType == DATA_NODE || eType == COMMENT_NODE) {
    F_CachedNode *pNode = m_pCachedNode;
    if (bFirst) {
      pNode->m_nodeInfo.ui64EncDefId = uiEncDefId;
    }
    if (bFirst && bLast) {
      // The buffer is brought to the exact size here, growing or shrinking, unlike in
      // ambReserveNodeValue, which keeps a larger one.
      if (pNode->m_uiDataBufSize != uiLen + NODE_BUF_HDR_SIZE &&
          (rc = pNode->resizeDataBuffer(uiLen, false)) != TK_OK) {
        goto Exit;
      }
      if (uiLen) {
        memcpy(pNode->m_pucData, pucValue, uiLen);
      }
      pNode->m_nodeInfo.ui64DataLength = uiLen;
      // The value now lives in memory: an entry written behind a fixed
      // header before would otherwise stay the one the readers see.
      pNode->m_uiFlags &= ~(NODE_VALUE_IN_BTREE | NODE_FIXED_HEADER | NUMBER_FLAGS);
    } else {
      // Later pieces find the pending input already open and go on filling its buffer.
      if (bFirst && (rc = pNode->openPendingInput(
                         pDb, static_cast<TKUINT>(pNode->m_nodeInfo.ui64DataType))) != TK_OK) {
        goto Exit;
      }
      if (pDatabase->m_pDocDatabase->m_pPendingInput != pNode) {
        rc = DB_ERR_INPUT_PENDING;
        goto Exit;
      }
      TKBYTE *pucBuf = nullptr;
      TKUINT uiBufSize = 0;
      if ((rc = pDatabase->m_pDocDatabase->pendingBuffer(&pucBuf, &uiBufSize)) != TK_OK) {
        goto Exit;
      }
      TKUINT uiLeft = uiLen;
      // With room for 100 bytes, 80 of them used, a piece of 50 puts in 20, flushes, then puts in
      // the other 30. The flush comes just before more bytes are copied, so a buffer filled
      // exactly to the end waits for the next call.
      while (uiLeft) {
        if (pDatabase->m_pDocDatabase->m_uiPendingBufBytes == uiBufSize &&
            (rc = pNode->flushPendingInput(pDb, false)) != TK_OK) {
          goto Exit;
        }
        const TKUINT uiRoom = uiBufSize - pDatabase->m_pDocDatabase->m_uiPendingBufBytes;
        const TKUINT uiCopy = uiLeft < uiRoom ? uiLeft : uiRoom;
        memcpy(pucBuf + pDatabase->m_pDocDatabase->m_uiPendingBufBytes, pucValue, uiCopy);
        pDatabase->m_pDocDatabase->m_uiPendingBufBytes += uiCopy;
        pucValue += uiCopy;
        uiLeft -= uiCopy;
      }
      if (bLast) {
        // If the first write is still to come, a plain flush is made before the closing one. Both
        // must be done before the header is rewritten and the pending input ended.
        if ((pDatabase->m_pDocDatabase->m_bPendingFirstWrite &&
             (rc = pNode->flushPendingInput(pDb, false)) != TK_OK) ||
            (rc = pNode->flushPendingInput(pDb, true)) != TK_OK) {
          goto Exit;
        }
        // The header written first carries no length: it is rewritten now.
        if ((rc = ambRewritePendingHeader(pDb, pNode, nullptr, 0)) != TK_OK) {
          goto Exit;
        }
        pDatabase->m_pDocDatabase->endPendingInput();
      }
    }
  } else {
    rc = TK_ERR_ILLEGAL_OP;
  }
  // The node is recorded once, with the last piece; until then its value is incomplete.
  if (rc == TK_OK && bLast) {
    if ((rc = pDb->updateNode(m_pCachedNode, 0)) == TK_OK && bIndexed) {
      rc = pDb->updateIndexKeys(uiCollection, this, IX_ADD_VALUE, false, nullptr);
    }
  }
Exit:
  if (rc != TK_OK) {
    if (pDatabase->m_pDocDatabase->m_pPendingInput) {
      // A value cut off half-way must never be committed.
      pDatabase->m_pDocDatabase->endPendingInput();
      bMustAbort = true;
    }
    if (bMustAbort) {
      pDb->setMustAbortTrans(rc);
    }
  }
  return trans.end(rc);
}

// Clearing is storing zero bytes in storage form. Logging is suspended around that, and one clear
// packet is written, whose name id tells an attribute (nonzero) from the node itself.
RCODE F_DOMNode::clearNodeValue(F_DocumentDb *pDb) {
  AmbDomTrans trans(pDb);
  AmbRflSuspend logging(pDb);
  RCODE rc;
  if ((rc = trans.begin(true)) != TK_OK) {
    return rc;
  }
  if (pDb->m_pDatabase->m_pDocDatabase->m_pPendingInput) {
    rc = DB_ERR_INPUT_PENDING;
  } else if ((rc = syncFromDb(pDb)) == TK_OK) {
    logging.suspend();
    rc = setStorageValue(pDb, nullptr, 0, 0, true);
    logging.resume();
    if (rc == TK_OK && logging.rfl()) {
      rc = logging.rfl()->logNodeClearValue(pDb, m_pCachedNode->getCollection(),
                                            m_pCachedNode->getNodeId(), m_uiAttrNameId);
    }
  }
  // Covers the refusal for pending input as well, so a failed clear stops the whole transaction
  // from being committed.
  if (rc != TK_OK) {
    pDb->setMustAbortTrans(rc);
  }
  return trans.end(rc);
}

RCODE F_DOMNode::setMetaValue(F_DocumentDb *pDb, TKUINT64 ui64Value) {
  AmbDomTrans trans(pDb);
  AmbRflSuspend logging(pDb);
  RCODE rc;
  if ((rc = openChange(this, pDb, &trans)) != TK_OK) {
    return trans.end(rc);
  }
  // The meta value is a field of an element node; attribute handles and other node types are
  // refused.
  if (!isElementHandle(this)) {
    return trans.end(TK_ERR_UNSUPPORTED);
  }
  // An unchanged value ends the call without a write copy or a log packet.
  if (m_pCachedNode->m_nodeInfo.ui64MetaValue == ui64Value) {
    return trans.end(TK_OK);
  }
  logging.suspend();
  // The value is set after makeWriteCopy, through the handle's current node. Index keys are not
  // touched here.
  if ((rc = makeWriteCopy(pDb)) == TK_OK) {
    m_pCachedNode->m_nodeInfo.ui64MetaValue = ui64Value;
    if ((rc = pDb->updateNode(m_pCachedNode, UPD_NO_DOC_LIST)) == TK_OK) {
      logging.resume();
      if (logging.rfl()) {
        rc = logging.rfl()->logNodeSetMetaValue(pDb, m_pCachedNode->getCollection(),
                                                m_pCachedNode->getNodeId(), ui64Value);
      }
    }
  }
  logging.resume();
  return trans.end(rc);
}

// ---------------------------------------------------------------------------
// Attribute values of an element
// ---------------------------------------------------------------------------

namespace {

// Selects which fields of AttrValue hold the value, and which setter setAttrValue calls.
enum AttrValueKind { ATTR_NUMBER, ATTR_TEXT, ATTR_BYTES };

// Carries a value of any of the three kinds to setAttrValue. The bytes behind pvValue stay the
// caller's and must last for the call.
struct AttrValue {
  AttrValueKind eKind;
  // Together with bNeg, used for ATTR_NUMBER: -7 is held as 7 and true.
  TKUINT64 ui64Mag;
  bool bNeg;
  // With uiLength, used for ATTR_TEXT, where it points to UTF-8, and for ATTR_BYTES.
  const void *pvValue;
  TKUINT uiLength;
};

} // namespace

// One routine for the three attribute setters of an element handle.
static RCODE setAttrValue(F_DOMNode *pElm, F_DocumentDb *pDb, TKUINT uiAttrNameId,
                          const AttrValue &v, TKUINT uiEncDefId) {
  AmbDomTrans trans(pDb);
  AmbRflSuspend logging(pDb);
  bool bIndexed = false;
  RCODE rc;
  if ((rc = openChange(pElm, pDb, &trans)) != TK_OK) {
    return trans.end(rc);
  }
  if (!isElementHandle(pElm)) {
    return trans.end(TK_ERR_ILLEGAL_OP);
  }
  // Splits the work in two: an indexed attribute needs its keys kept in step, while one that no
  // index names can be written straight into the element.
  if ((rc = pDb->attrIsInIndexDef(uiAttrNameId, &bIndexed)) != TK_OK) {
    return trans.end(rc);
  }
  if (bIndexed) {
    // Through the attribute handle: its creation and key updates come
    // with it.
    IF_DOMNode *pIfAttr = nullptr;
    if ((rc = pElm->createAttribute(pDb, uiAttrNameId, &pIfAttr)) == TK_OK) {
      F_DOMNode *pAttr = static_cast<F_DOMNode *>(pIfAttr);
      switch (v.eKind) {
      case ATTR_NUMBER:
        // Turns magnitude and sign back into the two arguments of setNumber64: 7 with bNeg becomes
        // -7 and 0. A positive value goes in the unsigned argument, so that numbers above 2^63 - 1
        // survive.
        rc = pAttr->setNumber64(pDb, v.bNeg ? static_cast<TKINT64>(0 - v.ui64Mag) : 0,
                                v.bNeg ? 0 : v.ui64Mag, uiEncDefId);
        break;
      case ATTR_TEXT:
        rc = pAttr->setUTF8(pDb, static_cast<const TKBYTE *>(v.pvValue), v.uiLength, true,
                            uiEncDefId);
        break;
      case ATTR_BYTES:
        rc = pAttr->setBinary(pDb, v.pvValue, v.uiLength, true, uiEncDefId);
        break;
      }
      pAttr->Release();
    }
    return trans.end(rc);
  }
  // The direct way: no attribute handle is made and no key work is done, which holds only because
  // attrIsInIndexDef said no.
  logging.suspend();
  if ((rc = pElm->makeWriteCopy(pDb)) != TK_OK) {
    pDb->setMustAbortTrans(rc);
    return trans.end(rc);
  }
  // Read after makeWriteCopy, so that the change goes into the write copy.
  F_CachedNode *pNode = pElm->m_pCachedNode;
  switch (v.eKind) {
  case ATTR_NUMBER:
    rc = pNode->setNumber64(pDb, uiAttrNameId, v.ui64Mag, v.bNeg, uiEncDefId);
    break;
  case ATTR_TEXT: {
    TKUINT uiBytes = 0;
    TKUINT uiChars = 0;
    const TKBYTE *pucText = static_cast<const TKBYTE *>(v.pvValue);
    // Measured before the item is touched, so bad UTF-8 leaves the old value in place.
    if ((rc = f_getUTF8Length(pucText, v.uiLength, &uiBytes, &uiChars)) != TK_OK) {
      break;
    }
    // Text with no characters is passed with 0 bytes, even if a closing NUL was counted.
    rc = pNode->setUTF8(pDb, uiAttrNameId, pucText, uiChars ? uiBytes : 0, uiChars, uiEncDefId);
    break;
  }
  case ATTR_BYTES:
    rc = pNode->setBinary(pDb, uiAttrNameId, v.pvValue, v.uiLength, uiEncDefId);
    break;
  }
  // The packet is written after the node is recorded, from the item as it now stands in the
  // element.
  if (rc == TK_OK && (rc = pDb->updateNode(pNode, 0)) == TK_OK) {
    logging.resume();
    if (logging.rfl()) {
      rc = ambLogAttrSetValue(logging.rfl(), pDb, pNode, uiAttrNameId);
    }
  }
  // Bad UTF-8 is the caller's input error, found before a change was made, so it does not doom the
  // transaction. Other failures may leave a half-made change.
  if (rc != TK_OK && rc != TK_ERR_BAD_UTF8) {
    pDb->setMustAbortTrans(rc);
  }
  logging.resume();
  return trans.end(rc);
}

RCODE F_DOMNode::setAttributeValueNumber(F_DocumentDb *pDb, TKUINT uiAttrNameId, TKINT64 i64Value,
                                         TKUINT64 ui64Value, TKUINT uiEncDefId) {
  AttrValue v = {ATTR_NUMBER, ui64Value, false, nullptr, 0};
  // Here a nonzero unsigned value wins, and the signed one counts when the unsigned one is 0. The
  // callers fill one and pass 0 for the other, and 0 in both stores zero.
  if (!ui64Value) {
    if (i64Value < 0) {
      v.bNeg = true;
      v.ui64Mag = 0 - static_cast<TKUINT64>(i64Value);
    } else {
      v.ui64Mag = static_cast<TKUINT64>(i64Value);
    }
  }
  return setAttrValue(this, pDb, uiAttrNameId, v, uiEncDefId);
}

RCODE F_DOMNode::setAttributeValueText(F_DocumentDb *pDb, TKUINT uiAttrNameId,
                                       const TKBYTE *pucValue, TKUINT uiLength, TKUINT uiEncDefId) {
  AttrValue v = {ATTR_TEXT, 0, false, pucValue, uiLength};
  return setAttrValue(this, pDb, uiAttrNameId, v, uiEncDefId);
}

RCODE F_DOMNode::setAttributeValueBytes(F_DocumentDb *pDb, TKUINT uiAttrNameId, const void *pvValue,
                                        TKUINT uiLength, TKUINT uiEncDefId) {
  // A null pointer is taken as an empty value, whatever length came with it.
  AttrValue v = {ATTR_BYTES, 0, false, pvValue, pvValue ? uiLength : 0};
  return setAttrValue(this, pDb, uiAttrNameId, v, uiEncDefId);
}

// ---------------------------------------------------------------------------
// Conversions
// ---------------------------------------------------------------------------

RCODE F_DOMNode::storeBinaryAsText(F_DocumentDb *pDb, const void *pvValue, TKUINT uiLength,
                                   TKUINT uiEncDefId) {
  IF_PosIStream *pSource = nullptr;
  IF_IStream *pEncoder = nullptr;
  TKBYTE ucText[64];
  F_DynaBuf text(ucText, sizeof(ucText));
  RCODE rc;
  // Builds a chain in which the encoder reads from the buffer stream. The source bytes must stay
  // valid until the loop ends, since they are encoded as they are read.
  if ((rc = AmbOpenBufferIStream(static_cast<const char *>(pvValue), pvValue ? uiLength : 0,
                                 &pSource)) != TK_OK ||
      (rc = AmbOpenBase64EncoderIStream(pSource, false, &pEncoder)) != TK_OK) {
    goto Exit;
  }
  for (;;) {
    TKBYTE ucPiece[64];
    TKUINT uiRead = 0;
    rc = pEncoder->read(ucPiece, sizeof(ucPiece), &uiRead);
    // The bytes are taken before rc is looked at, because a read may deliver its last bytes
    // together with the end-of-file code.
    if (uiRead) {
      RCODE rcAppend = text.appendData(ucPiece, uiRead);
      if (rcAppend != TK_OK) {
        rc = rcAppend;
        goto Exit;
      }
    }
    // A short read also counts as the end. With 50 source bytes the 68 characters of base64 come
    // as a full piece of 64 and a short one of 4.
    if (rc == TK_ERR_EOF || (rc == TK_OK && uiRead < sizeof(ucPiece))) {
      rc = TK_OK;
      break;
    }
    if (rc != TK_OK) {
      goto Exit;
    }
  }
  // Empty input goes on as a null text, so the value becomes an empty text. The keys, the node and
  // the log are handled by setTextFastPath.
  rc = setTextFastPath(pDb, text.getDataLength() ? text.getBufferPtr() : nullptr,
                       text.getDataLength(), TEXT_FORM_UTF8, uiEncDefId);
Exit:
  // Either pointer can be null here if its open failed. The encoder is released before the stream
  // it reads from.
  if (pEncoder) {
    pEncoder->Release();
  }
  if (pSource) {
    pSource->Release();
  }
  return rc;
}

RCODE F_DOMNode::storeTextAsNumber(F_DocumentDb *pDb, const TKBYTE *pucValue, TKUINT uiLength,
                                   TKUINT uiEncDefId) {
  // With a length, the stream stops at that byte; with length 0 it gets no end pointer.
  F_AsciiIStream chars(pucValue, pucValue && uiLength ? pucValue + uiLength : nullptr,
                       TEXT_FORM_UTF8);
  TKUINT64 ui64Num = 0;
  bool bNeg = false;
  bool bHex = false;
  bool bFirst = true;
  RCODE rc = TK_OK;
  // Null text skips the loop and stores the number 0.
  while (pucValue) {
    TKBYTE uc = 0;
    TKUINT uiRead = 0;
    rc = chars.read(&uc, 1, &uiRead);
    if (!uiRead) {
      if (rc == TK_ERR_EOF || rc == TK_OK) {
        rc = TK_OK;
        break;
      }
      return rc;
    }
    // Each character updates the running number. bFirst marks the first character, and bNeg and
    // bHex carry what has been seen to the later ones. A bad character returns before anything in
    // the node has changed.
    if ((rc = ambAddNumberChar(uc, bFirst, &bNeg, &bHex, &ui64Num)) != TK_OK) {
      return rc;
    }
    bFirst = false;
  }
  // A minus sign before zero is dropped, so "-0" is stored as plain 0.
  if (bNeg && ui64Num) {
    // The lowest signed number is -2^63: "-9223372036854775808" is accepted, and
    // "-9223372036854775809" overflows. Without a sign the full unsigned range is allowed.
    if (ui64Num > 0x8000000000000000ull) {
      return DB_ERR_NUMBER_OVERFLOW;
    }
    return setNumber64(pDb, static_cast<TKINT64>(0 - ui64Num), 0, uiEncDefId);
  }
  return setNumber64(pDb, 0, ui64Num, uiEncDefId);
}

RCODE F_DOMNode::storeTextAsBinary(F_DocumentDb *pDb, const TKBYTE *pucValue, TKUINT uiLength,
                                   TKUINT uiEncDefId) {
  // Null text is read as an empty string, so that the stream has a valid address to start from.
  static const TKBYTE ucEmpty[1] = {0};
  F_AsciiIStream *pChars =
      f_new F_AsciiIStream(pucValue ? pucValue : ucEmpty,
                           pucValue && uiLength ? pucValue + uiLength : nullptr, TEXT_FORM_UTF8);
  IF_IStream *pDecoder = nullptr;
  TKBYTE ucBytes[64];
  F_DynaBuf bytes(ucBytes, sizeof(ucBytes));
  RCODE rc;
  // Nothing else has been opened yet, so this can return without going through Exit.
  if (!pChars) {
    return TK_ERR_MEM;
  }
  if ((rc = AmbOpenBase64DecoderIStream(pChars, &pDecoder)) != TK_OK) {
    goto Exit;
  }
  for (;;) {
    TKBYTE ucPiece[64];
    TKUINT uiRead = 0;
    rc = pDecoder->read(ucPiece, sizeof(ucPiece), &uiRead);
    // As in the encoder loop, bytes that arrive with an end or error code are appended first. The
    // whole value is decoded before the node is touched, so bad base64 leaves the node as it was.
    if (uiRead) {
      RCODE rcAppend = bytes.appendData(ucPiece, uiRead);
      if (rcAppend != TK_OK) {
        rc = rcAppend;
        goto Exit;
      }
    }
    // The end-of-file code alone ends this loop; a short piece with TK_OK is followed by another
    // read.
    if (rc == TK_ERR_EOF) {
      rc = TK_OK;
      break;
    }
    if (rc != TK_OK) {
      goto Exit;
    }
  }
  // Goes through the slot and not straight to setBinaryFastPath, so the check for pending input
  // decides which path is taken.
  rc = setBinary(pDb, bytes.getBufferPtr(), bytes.getDataLength(), true, uiEncDefId);
Exit:
  if (pDecoder) {
    pDecoder->Release();
  }
  pChars->Release();
  return rc;
}

// ---------------------------------------------------------------------------
// The IF_DOMNode slots
// ---------------------------------------------------------------------------

RCODE F_DOMNode::setUINT(IF_Db *pDb, TKUINT uiValue, TKUINT uiEncDefId) {
  // Unsigned values use the second number argument, with 0 as the first, so setNumber64 takes them
  // as non-negative.
  return setNumber64(static_cast<F_DocumentDb *>(pDb), 0, uiValue, uiEncDefId);
}

RCODE F_DOMNode::setUINT64(IF_Db *pDb, TKUINT64 ui64Value, TKUINT uiEncDefId) {
  return setNumber64(static_cast<F_DocumentDb *>(pDb), 0, ui64Value, uiEncDefId);
}

RCODE F_DOMNode::setINT(IF_Db *pDb, TKINT iValue, TKUINT uiEncDefId) {
  // Signed values use the first argument. A value of 0 falls through to the unsigned 0, which is
  // the same number.
  return setNumber64(static_cast<F_DocumentDb *>(pDb), iValue, 0, uiEncDefId);
}

RCODE F_DOMNode::setINT64(IF_Db *pDb, TKINT64 i64Value, TKUINT uiEncDefId) {
  return setNumber64(static_cast<F_DocumentDb *>(pDb), i64Value, 0, uiEncDefId);
}

RCODE F_DOMNode::setMetaValue(IF_Db *pDb, TKUINT64 ui64Value) {
  // The cast selects the overload that takes an F_DocumentDb. Without it this slot would call
  // itself without end.
  return setMetaValue(static_cast<F_DocumentDb *>(pDb), ui64Value);
}

RCODE F_DOMNode::setUnicode(IF_Db *pIfDb, const TKUINT16 *puzValue, TKUINT uiValueLength,
                            bool bLast, TKUINT uiEncDefId) {
  F_DocumentDb *pDb = static_cast<F_DocumentDb *>(pIfDb);
  // A value that comes whole, with nothing pending, takes the short path. The last piece of a
  // streamed value also has bLast set, and the pending test sends it to the streaming path that
  // began it.
  if (bLast && !pDb->m_pDatabase->m_pDocDatabase->m_pPendingInput) {
    return setTextFastPath(pDb, puzValue, uiValueLength, TEXT_FORM_UTF16, uiEncDefId);
  }
  return setTextStreaming(pDb, puzValue, uiValueLength, TEXT_FORM_UTF16, bLast, uiEncDefId);
}

RCODE F_DOMNode::setUTF8(IF_Db *pIfDb, const TKBYTE *pszValue, TKUINT uiValueLength, bool bLast,
                         TKUINT uiEncDefId) {
  F_DocumentDb *pDb = static_cast<F_DocumentDb *>(pIfDb);
  if (bLast && !pDb->m_pDatabase->m_pDocDatabase->m_pPendingInput) {
    return setTextFastPath(pDb, pszValue, uiValueLength, TEXT_FORM_UTF8, uiEncDefId);
  }
  return setTextStreaming(pDb, pszValue, uiValueLength, TEXT_FORM_UTF8, bLast, uiEncDefId);
}

RCODE F_DOMNode::setBinary(IF_Db *pIfDb, const void *pvValue, TKUINT uiValueLength, bool bLast,
                           TKUINT uiEncDefId) {
  F_DocumentDb *pDb = static_cast<F_DocumentDb *>(pIfDb);
  // The same choice as for text: a first piece that is not the last, or any piece while input is
  // pending, is streamed.
  if (bLast && !pDb->m_pDatabase->m_pDocDatabase->m_pPendingInput) {
    return setBinaryFastPath(pDb, pvValue, uiValueLength, uiEncDefId);
  }
  return setBinaryStreaming(pDb, pvValue, uiValueLength, bLast, uiEncDefId);
}

RCODE F_DOMNode::setAttributeValueUINT(IF_Db *pDb, TKUINT uiAttrNameId, TKUINT uiValue,
                                       TKUINT uiEncDefId) {
  // The unsigned value is passed with a signed 0, as setAttributeValueNumber expects one of the
  // two to be 0.
  return setAttributeValueNumber(static_cast<F_DocumentDb *>(pDb), uiAttrNameId, 0, uiValue,
                                 uiEncDefId);
}

RCODE F_DOMNode::setAttributeValueUINT64(IF_Db *pDb, TKUINT uiAttrNameId, TKUINT64 ui64Value,
                                         TKUINT uiEncDefId) {
  return setAttributeValueNumber(static_cast<F_DocumentDb *>(pDb), uiAttrNameId, 0, ui64Value,
                                 uiEncDefId);
}

RCODE F_DOMNode::setAttributeValueINT(IF_Db *pDb, TKUINT uiAttrNameId, TKINT iValue,
                                      TKUINT uiEncDefId) {
  return setAttributeValueNumber(static_cast<F_DocumentDb *>(pDb), uiAttrNameId, iValue, 0,
                                 uiEncDefId);
}

RCODE F_DOMNode::setAttributeValueINT64(IF_Db *pDb, TKUINT uiAttrNameId, TKINT64 i64Value,
                                        TKUINT uiEncDefId) {
  return setAttributeValueNumber(static_cast<F_DocumentDb *>(pDb), uiAttrNameId, i64Value, 0,
                                 uiEncDefId);
}

RCODE F_DOMNode::setAttributeValueUnicode(IF_Db *pIfDb, TKUINT uiAttrNameId,
                                          const TKUINT16 *puzValue, TKUINT uiEncDefId) {
  F_DocumentDb *pDb = static_cast<F_DocumentDb *>(pIfDb);
  // One transaction spans creating the attribute and setting its value. UTF-16 goes through the
  // attribute handle because the text kind of AttrValue is UTF-8.
  AmbDomTrans trans(pDb);
  RCODE rc = trans.begin(true);
  if (rc != TK_OK) {
    return rc;
  }
  IF_DOMNode *pAttr = nullptr;
  if ((rc = createAttribute(pDb, uiAttrNameId, &pAttr)) == TK_OK) {
    // The attribute handle belongs to this call and is released whether or not the value was set.
    rc = pAttr->setUnicode(pDb, puzValue, 0, true, uiEncDefId);
    pAttr->Release();
  }
  // The attribute may have been created before its value failed, so the transaction must not be
  // committed with it.
  if (rc != TK_OK) {
    pDb->setMustAbortTrans(rc);
  }
  return trans.end(rc);
}

RCODE F_DOMNode::setAttributeValueUTF8(IF_Db *pDb, TKUINT uiAttrNameId, const TKBYTE *pucValue,
                                       TKUINT uiLength, TKUINT uiEncDefId) {
  // Unlike the Unicode slot, this takes a length and can write straight into the element when no
  // index names the attribute.
  return setAttributeValueText(static_cast<F_DocumentDb *>(pDb), uiAttrNameId, pucValue, uiLength,
                               uiEncDefId);
}

RCODE F_DOMNode::setAttributeValueBinary(IF_Db *pDb, TKUINT uiAttrNameId, const void *pvValue,
                                         TKUINT uiLength, TKUINT uiEncDefId) {
  return setAttributeValueBytes(static_cast<F_DocumentDb *>(pDb), uiAttrNameId, pvValue, uiLength,
                                uiEncDefId);
}
