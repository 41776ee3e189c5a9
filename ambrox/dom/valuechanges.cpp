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
#include "ambrox/dom/nodeaccess.h"
#include "ambrox/dom/valueforms.h"
#include "ambrox/dom/valuestreams.h"
#include "ambrox/dom/valuewrites.h"

namespace {

IF_UpperLayers *up() {
  return ambGetUpperLayers();
}

constexpr TKUINT NUMBER_FLAGS = NODE_NUMBER_NEGATIVE | NODE_NUMBER_NON_NEGATIVE;
// The data type of an item whose attribute definition is unknown.
constexpr TKUINT UNKNOWN_DATA_TYPE = 15;

RCODE openChange(F_DOMNode *pNode, F_Db *pDb, AmbDomTrans *pTrans) {
  RCODE rc = pTrans->begin(true);
  if (rc == TK_OK) {
    rc = pNode->syncFromDb(pDb);
  }
  return rc;
}

bool isElementHandle(F_DOMNode *pNode) {
  return !pNode->m_uiAttrNameId && pNode->m_pCachedNode->getNodeType() == ELEMENT_NODE;
}

// The change of an attribute handle's value once its write copy is made:
// the old value's keys out, the item changed by setItem, the new value's
// keys in when the old one had any, the node recorded, then with logging
// back on the one packet of the item.
template <typename SetItem>
RCODE changeAttrItem(F_DOMNode *pAttr, F_Db *pDb, TKUINT uiCollection, AmbRflSuspend *pLogging,
                     SetItem setItem) {
  TKUINT uiIndexed = 0;
  RCODE rc;
  if ((rc = up()->updateIndexKeys(pDb, uiCollection, pAttr, IX_DEL_VALUE, true, &uiIndexed)) !=
          TK_OK ||
      (rc = setItem()) != TK_OK ||
      (uiIndexed && (rc = up()->updateIndexKeys(pDb, uiCollection, pAttr, IX_ADD_VALUE, false,
                                                nullptr)) != TK_OK) ||
      (rc = pDb->updateNode(pAttr->m_pCachedNode, 0)) != TK_OK) {
    return rc;
  }
  pLogging->resume();
  if (pLogging->rfl()) {
    rc = pLogging->rfl()->logAttrSetValue(pDb, pAttr->m_pCachedNode, pAttr->m_uiAttrNameId);
  }
  return rc;
}

// The stored text of UTF-8 bytes with their character count: the count, the
// bytes and a NUL unless the last one is a NUL. Text without characters is
// stored as no bytes at all.
RCODE buildStoredText(const TKBYTE *pucBytes, TKUINT uiBytes, TKUINT uiChars, F_DynaBuf *pBuf) {
  pBuf->truncateData(0);
  if (!pucBytes || !uiBytes || !uiChars) {
    return TK_OK;
  }
  const bool bAddNul = pucBytes[uiBytes - 1] != 0;
  void *pv = nullptr;
  RCODE rc = pBuf->allocSpace(f_getSENByteCount(uiChars) + uiBytes + (bAddNul ? 1 : 0), &pv);
  if (rc != TK_OK) {
    return rc;
  }
  TKBYTE *puc = static_cast<TKBYTE *>(pv);
  f_encodeSEN(uiChars, &puc, static_cast<TKUINT>(0));
  memcpy(puc, pucBytes, uiBytes);
  if (bAddNul) {
    puc[uiBytes] = 0;
  }
  return TK_OK;
}

// UTF-8 bytes (with their NUL when the text ended at one) and character
// count of a caller's text in either form. A null text is no bytes.
RCODE toUTF8(const void *pvValue, TKUINT uiLength, eAmbxTextType eTextType, F_DynaBuf *pBuf,
             const TKBYTE **ppucBytes, TKUINT *puiBytes, TKUINT *puiChars) {
  *ppucBytes = nullptr;
  *puiBytes = 0;
  *puiChars = 0;
  if (!pvValue) {
    return eTextType == TEXT_FORM_UTF8 || eTextType == TEXT_FORM_UTF16 ? TK_OK : TK_ERR_UNSUPPORTED;
  }
  RCODE rc;
  if (eTextType == TEXT_FORM_UTF8) {
    if ((rc = f_getUTF8Length(static_cast<const TKBYTE *>(pvValue), uiLength, puiBytes,
                              puiChars)) != TK_OK) {
      return rc;
    }
    *ppucBytes = static_cast<const TKBYTE *>(pvValue);
    return TK_OK;
  }
  if (eTextType != TEXT_FORM_UTF16) {
    return TK_ERR_UNSUPPORTED;
  }
  const TKUINT16 *puz = static_cast<const TKUINT16 *>(pvValue);
  TKUINT uiLeft = uiLength;
  TKUINT uiChars = 0;
  pBuf->truncateData(0);
  while (*puz && (!uiLength || uiLeft >= 2)) {
    TKBYTE ucChar[3];
    TKUINT uiCharLen = sizeof(ucChar);
    if ((rc = f_uni2UTF8(*puz, ucChar, &uiCharLen)) != TK_OK ||
        (rc = pBuf->appendData(ucChar, uiCharLen)) != TK_OK) {
      return rc;
    }
    uiChars++;
    puz++;
    if (uiLength) {
      uiLeft -= 2;
    }
  }
  const TKBYTE ucNul = 0;
  if ((rc = pBuf->appendData(&ucNul, 1)) != TK_OK) {
    return rc;
  }
  *ppucBytes = pBuf->getBufferPtr();
  *puiBytes = pBuf->getDataLength();
  *puiChars = uiChars;
  return TK_OK;
}

} // namespace

RCODE ambStoreNodeValue(F_CachedNode *pNode, const TKBYTE *pucValue, TKUINT uiLen) {
  if (pNode->m_uiDataBufSize < uiLen + NODE_BUF_HDR_SIZE) {
    RCODE rc = pNode->resizeDataBuffer(uiLen, false);
    if (rc != TK_OK) {
      return rc;
    }
  }
  if (uiLen) {
    memcpy(pNode->m_pucData, pucValue, uiLen);
  }
  pNode->m_nodeInfo.ui64DataLength = uiLen;
  pNode->m_uiFlags &= ~(NODE_VALUE_IN_BTREE | NODE_FIXED_HEADER);
  return TK_OK;
}

// ---------------------------------------------------------------------------
// Whether a value may be set
// ---------------------------------------------------------------------------

RCODE F_DOMNode::canSetValue(F_Db *pDb, TKUINT uiDataType) {
  const eDomNodeType eType = getNodeType();
  F_CachedNode *pNode = m_pCachedNode;
  if (eType < ELEMENT_NODE || eType > ATTRIBUTE_NODE) {
    return TK_ERR_UNSUPPORTED;
  }
  if (uiDataType == NO_DATA_TYPE) {
    return DB_ERR_BAD_DATA_TYPE;
  }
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
  if (eType == DATA_NODE && pNode->m_nodeInfo.ui64ParentId &&
      pNode->m_nodeInfo.ui64DataType != uiDataType) {
    return TK_ERR_ILLEGAL_OP;
  }
  F_CachedNode *pPending = static_cast<F_CachedNode *>(pDb->m_pDatabase->m_pPendingInput);
  if (pPending && (pPending->getCollection() != pNode->getCollection() ||
                   pPending->getNodeId() != pNode->getNodeId())) {
    return DB_ERR_INPUT_PENDING;
  }
  return TK_OK;
}

// ---------------------------------------------------------------------------
// Numbers
// ---------------------------------------------------------------------------

RCODE F_DOMNode::setNumber64(F_Db *pDb, TKINT64 i64Value, TKUINT64 ui64Value, TKUINT uiEncDefId) {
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
  F_CachedNode *pNode = nullptr;
  TKUINT uiCollection = 0;
  TKUINT uiIndexed = 0;
  bool bMustAbort = false;
  RCODE rc;
  if ((rc = openChange(this, pDb, &trans)) != TK_OK ||
      (rc = canSetValue(pDb, NUMBER_DATA_TYPE)) != TK_OK) {
    return trans.end(rc);
  }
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
  if (m_uiAttrNameId) {
    bMustAbort = true;
    if ((rc = makeWriteCopy(pDb)) == TK_OK) {
      rc = changeAttrItem(this, pDb, uiCollection, &logging, [&] {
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
      if (!(pNode->m_uiFlags & NODE_VALUE_IN_BTREE) && pNode->m_nodeInfo.ui64DataLength == uiLen &&
          memcmp(pNode->m_pucData, ucValue, uiLen) == 0) {
        goto Exit;
      }
    } else if (uiDataType == NUMBER_DATA_TYPE || uiDataType == NO_DATA_TYPE) {
      if (bNeg ? (pNode->m_uiFlags & NODE_NUMBER_NEGATIVE) &&
                     static_cast<TKUINT64>(0 - static_cast<TKUINT64>(pNode->m_i64QuickVal)) ==
                         ui64Mag
               : (pNode->m_uiFlags & NODE_NUMBER_NON_NEGATIVE) &&
                     static_cast<TKUINT64>(pNode->m_i64QuickVal) == ui64Mag) {
        goto Exit;
      }
      uiLen = sizeof(ucValue);
      if ((rc = ambNumber64ToStorage(ui64Mag, &uiLen, ucValue, bNeg, false)) != TK_OK) {
        goto Exit;
      }
    } else {
      rc = DB_ERR_BAD_DATA_TYPE;
      goto Exit;
    }
    bMustAbort = true;
    if ((ambIsNamedValue(this) && (rc = up()->updateIndexKeys(pDb, uiCollection, this, IX_DEL_VALUE,
                                                              true, &uiIndexed)) != TK_OK) ||
        (rc = makeWriteCopy(pDb)) != TK_OK) {
      goto Exit;
    }
    pNode = m_pCachedNode;
    // A number is never less than 9 bytes of room: the buffer is kept for
    // the next one.
    if ((rc = ambStoreNodeValue(pNode, ucValue, uiLen)) != TK_OK) {
      goto Exit;
    }
    if (uiDataType == NO_DATA_TYPE) {
      pNode->m_nodeInfo.ui64DataType = NUMBER_DATA_TYPE;
    }
    pNode->m_nodeInfo.ui64EncDefId = uiEncDefId;
    pNode->m_uiFlags &= ~NUMBER_FLAGS;
    if ((rc = pDb->updateNode(pNode, 0)) != TK_OK ||
        (uiIndexed && (rc = up()->updateIndexKeys(pDb, uiCollection, this, IX_ADD_VALUE, false,
                                                  nullptr)) != TK_OK)) {
      goto Exit;
    }
    if (bNeg) {
      pNode->m_i64QuickVal = static_cast<TKINT64>(0 - ui64Mag);
      pNode->m_uiFlags |= NODE_NUMBER_NEGATIVE;
    } else {
      pNode->m_i64QuickVal = static_cast<TKINT64>(ui64Mag);
      pNode->m_uiFlags |= NODE_NUMBER_NON_NEGATIVE;
    }
    logging.resume();
    if (logging.rfl()) {
      rc = uiEncDefId ? logging.rfl()->logEncryptedNodeUpdate(pDb, pNode)
                      : logging.rfl()->logNodeSetNumberValue(pDb, uiCollection, pNode->getNodeId(),
                                                             ui64Mag, bNeg);
    }
  }
Exit:
  if (rc != TK_OK && bMustAbort) {
    pDb->setMustAbortTrans(rc);
  }
  logging.resume();
  return trans.end(rc);
}

// ---------------------------------------------------------------------------
// Whole text and binary values
// ---------------------------------------------------------------------------

RCODE F_DOMNode::setTextFastPath(F_Db *pDb, const void *pvValue, TKUINT uiLength,
                                 eAmbxTextType eTextType, TKUINT uiEncDefId) {
  AmbDomTrans trans(pDb);
  AmbRflSuspend logging(pDb);
  TKBYTE ucConv[64];
  F_DynaBuf conv(ucConv, sizeof(ucConv));
  TKBYTE ucStored[64];
  F_DynaBuf stored(ucStored, sizeof(ucStored));
  const TKBYTE *pucBytes = nullptr;
  TKUINT uiBytes = 0;
  TKUINT uiChars = 0;
  TKUINT uiIndexed = 0;
  TKUINT uiCollection = 0;
  bool bMustAbort = false;
  RCODE rc;
  if ((rc = openChange(this, pDb, &trans)) != TK_OK) {
    return trans.end(rc);
  }
  if (pDb->m_pDatabase->m_pPendingInput) {
    return trans.end(DB_ERR_INPUT_PENDING);
  }
  if ((rc = toUTF8(pvValue, uiLength, eTextType, &conv, &pucBytes, &uiBytes, &uiChars)) != TK_OK) {
    return trans.end(rc);
  }
  if (isElementHandle(this) && m_pCachedNode->m_nodeInfo.ui64DataChildCount) {
    const bool bOne = m_pCachedNode->m_nodeInfo.ui64DataChildCount == 1;
    F_DOMNode *pChild = nullptr;
    if ((rc = firstDataChild(pDb, &pChild)) != TK_OK) {
      return trans.end(rc);
    }
    if (!bOne) {
      rc = pChild->setTextFastPath(pDb, pucBytes, uiBytes, TEXT_FORM_UTF8, uiEncDefId);
      pChild->Release();
      return trans.end(rc);
    }
    // The one data child goes; the element holds the value itself.
    rc = pChild->deleteNode(pDb);
    pChild->Release();
    if (rc != TK_OK || (rc = syncFromDb(pDb)) != TK_OK) {
      return trans.end(rc);
    }
  }
  if ((rc = canSetValue(pDb, TEXT_DATA_TYPE)) != TK_OK) {
    return trans.end(rc);
  }
  uiCollection = m_pCachedNode->getCollection();
  logging.suspend();
  bMustAbort = true;
  if ((rc = makeWriteCopy(pDb)) != TK_OK) {
    goto Exit;
  }
  if (m_uiAttrNameId) {
    if (!uiChars) {
      uiBytes = 0;
    }
    rc = changeAttrItem(this, pDb, uiCollection, &logging, [&] {
      return m_pCachedNode->setUTF8(pDb, m_uiAttrNameId, pucBytes, uiBytes, uiChars, uiEncDefId);
    });
    goto Exit;
  }
  m_pCachedNode->m_uiFlags &= ~NUMBER_FLAGS;
  if (ambIsNamedValue(this) && (rc = up()->updateIndexKeys(pDb, uiCollection, this, IX_DEL_VALUE,
                                                           true, &uiIndexed)) != TK_OK) {
    goto Exit;
  }
  if (uiEncDefId) {
    F_Dict *pDict = nullptr;
    F_ENCDEF *pEncDef = nullptr;
    if ((rc = pDb->getDictionary(&pDict)) != TK_OK ||
        (rc = pDict->getEncDef(uiEncDefId, &pEncDef)) != TK_OK) {
      goto Exit;
    }
  }
  m_pCachedNode->m_nodeInfo.ui64EncDefId = uiEncDefId;
  // A comment or CDATA node is made without a data type: the text it takes
  // gives it one, as a streamed value does, so that it reads back.
  if (getNodeType() == COMMENT_NODE || getNodeType() == CDATA_SECTION_NODE) {
    m_pCachedNode->m_nodeInfo.ui64DataType = TEXT_DATA_TYPE;
  }
  if ((rc = buildStoredText(pucBytes, uiBytes, uiChars, &stored)) != TK_OK ||
      (rc = ambStoreNodeValue(m_pCachedNode, stored.getBufferPtr(), stored.getDataLength())) !=
          TK_OK ||
      (rc = pDb->updateNode(m_pCachedNode, 0)) != TK_OK ||
      (uiIndexed && (rc = up()->updateIndexKeys(pDb, uiCollection, this, IX_ADD_VALUE, false,
                                                nullptr)) != TK_OK)) {
    goto Exit;
  }
  logging.resume();
  if (logging.rfl()) {
    rc = logging.rfl()->logNodeSetValue(pDb, RFL_NODE_SET_TEXT_VALUE_PACKET, m_pCachedNode);
  }
Exit:
  if (rc != TK_OK && bMustAbort) {
    pDb->setMustAbortTrans(rc);
  }
  logging.resume();
  return trans.end(rc);
}

RCODE F_DOMNode::setBinaryFastPath(F_Db *pDb, const void *pvValue, TKUINT uiLength,
                                   TKUINT uiEncDefId) {
  AmbDomTrans trans(pDb);
  AmbRflSuspend logging(pDb);
  TKUINT uiIndexed = 0;
  TKUINT uiCollection = 0;
  const TKBYTE *pucValue = static_cast<const TKBYTE *>(pvValue);
  const TKUINT uiLen = pucValue ? uiLength : 0;
  RCODE rc;
  if ((rc = openChange(this, pDb, &trans)) != TK_OK) {
    goto Exit;
  }
  if (pDb->m_pDatabase->m_pPendingInput) {
    rc = DB_ERR_INPUT_PENDING;
    goto Exit;
  }
  if (isElementHandle(this) && m_pCachedNode->m_nodeInfo.ui64DataChildCount) {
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
      rc = changeAttrItem(this, pDb, uiCollection, &logging, [&] {
        return m_pCachedNode->setBinary(pDb, m_uiAttrNameId, pucValue, uiLen, uiEncDefId);
      });
    }
    goto Exit;
  }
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
  m_pCachedNode->m_uiFlags &= ~NUMBER_FLAGS;
  if ((ambIsNamedValue(this) && (rc = up()->updateIndexKeys(pDb, uiCollection, this, IX_DEL_VALUE,
                                                            true, &uiIndexed)) != TK_OK)) {
    goto Exit;
  }
  m_pCachedNode->m_nodeInfo.ui64EncDefId = uiEncDefId;
  if ((rc = ambStoreNodeValue(m_pCachedNode, pucValue, uiLen)) != TK_OK ||
      (rc = pDb->updateNode(m_pCachedNode, 0)) != TK_OK ||
      (uiIndexed && (rc = up()->updateIndexKeys(pDb, uiCollection, this, IX_ADD_VALUE, false,
                                                nullptr)) != TK_OK)) {
    goto Exit;
  }
  logging.resume();
  if (logging.rfl()) {
    rc = logging.rfl()->logNodeSetValue(pDb, RFL_NODE_SET_BINARY_VALUE_PACKET, m_pCachedNode);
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

RCODE F_DOMNode::setStorageValue(F_Db *pDb, const void *pvValue, TKUINT uiLength, TKUINT uiEncDefId,
                                 bool bLast) {
  AmbDomTrans trans(pDb);
  F_Database *pDatabase = pDb->m_pDatabase;
  const TKBYTE *pucValue = static_cast<const TKBYTE *>(pvValue);
  const TKUINT uiLen = pucValue ? uiLength : 0;
  TKUINT uiIndexed = 0;
  TKUINT uiCollection = 0;
  bool bFirst = false;
  bool bMustAbort = false;
  eDomNodeType eType = INVALID_NODE;
  RCODE rc;
  if ((rc = openChange(this, pDb, &trans)) != TK_OK) {
    goto Exit;
  }
  eType = getNodeType();
  if (m_uiAttrNameId) {
    F_AttrItem *pItem = m_pCachedNode->getAttribute(m_uiAttrNameId, nullptr);
    if (!pItem || pItem->m_uiDataType == UNKNOWN_DATA_TYPE) {
      rc = TK_ERR_ILLEGAL_OP;
      goto Exit;
    }
  }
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
  bFirst = pDatabase->m_pPendingInput == nullptr;
  if (bFirst && ((rc = up()->updateIndexKeys(pDb, uiCollection, this, IX_DEL_VALUE, true,
                                             &uiIndexed)) != TK_OK ||
                 (rc = makeWriteCopy(pDb)) != TK_OK)) {
    goto Exit;
  }
  if (m_uiAttrNameId) {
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
      if (bFirst && (rc = pNode->openPendingInput(
                         pDb, static_cast<TKUINT>(pNode->m_nodeInfo.ui64DataType))) != TK_OK) {
        goto Exit;
      }
      if (pDatabase->m_pPendingInput != pNode) {
        rc = DB_ERR_INPUT_PENDING;
        goto Exit;
      }
      TKBYTE *pucBuf = nullptr;
      TKUINT uiBufSize = 0;
      if ((rc = pDatabase->pendingBuffer(&pucBuf, &uiBufSize)) != TK_OK) {
        goto Exit;
      }
      TKUINT uiLeft = uiLen;
      while (uiLeft) {
        if (pDatabase->m_uiPendingBufBytes == uiBufSize &&
            (rc = pNode->flushPendingInput(pDb, false)) != TK_OK) {
          goto Exit;
        }
        const TKUINT uiRoom = uiBufSize - pDatabase->m_uiPendingBufBytes;
        const TKUINT uiCopy = uiLeft < uiRoom ? uiLeft : uiRoom;
        memcpy(pucBuf + pDatabase->m_uiPendingBufBytes, pucValue, uiCopy);
        pDatabase->m_uiPendingBufBytes += uiCopy;
        pucValue += uiCopy;
        uiLeft -= uiCopy;
      }
      if (bLast) {
        if ((pDatabase->m_bPendingFirstWrite &&
             (rc = pNode->flushPendingInput(pDb, false)) != TK_OK) ||
            (rc = pNode->flushPendingInput(pDb, true)) != TK_OK) {
          goto Exit;
        }
        // The header written first carries no length: it is rewritten now.
        if ((rc = ambRewritePendingHeader(pDb, pNode, nullptr, 0)) != TK_OK) {
          goto Exit;
        }
        pDatabase->endPendingInput();
      }
    }
  } else {
    rc = TK_ERR_ILLEGAL_OP;
  }
  if (rc == TK_OK && bLast) {
    if ((rc = pDb->updateNode(m_pCachedNode, 0)) == TK_OK && uiIndexed) {
      rc = up()->updateIndexKeys(pDb, uiCollection, this, IX_ADD_VALUE, false, nullptr);
    }
  }
Exit:
  if (rc != TK_OK) {
    if (pDatabase->m_pPendingInput) {
      // A value cut off half-way must never be committed.
      pDatabase->endPendingInput();
      bMustAbort = true;
    }
    if (bMustAbort) {
      pDb->setMustAbortTrans(rc);
    }
  }
  return trans.end(rc);
}

RCODE F_DOMNode::clearNodeValue(F_Db *pDb) {
  AmbDomTrans trans(pDb);
  AmbRflSuspend logging(pDb);
  RCODE rc;
  if ((rc = trans.begin(true)) != TK_OK) {
    return rc;
  }
  if (pDb->m_pDatabase->m_pPendingInput) {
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
  if (rc != TK_OK) {
    pDb->setMustAbortTrans(rc);
  }
  return trans.end(rc);
}

RCODE F_DOMNode::setMetaValue(F_Db *pDb, TKUINT64 ui64Value) {
  AmbDomTrans trans(pDb);
  AmbRflSuspend logging(pDb);
  RCODE rc;
  if ((rc = openChange(this, pDb, &trans)) != TK_OK) {
    return trans.end(rc);
  }
  if (!isElementHandle(this)) {
    return trans.end(TK_ERR_UNSUPPORTED);
  }
  if (m_pCachedNode->m_nodeInfo.ui64MetaValue == ui64Value) {
    return trans.end(TK_OK);
  }
  logging.suspend();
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

enum AttrValueKind { ATTR_NUMBER, ATTR_TEXT, ATTR_BYTES };

struct AttrValue {
  AttrValueKind eKind;
  TKUINT64 ui64Mag;
  bool bNeg;
  const void *pvValue;
  TKUINT uiLength;
};

} // namespace

// One routine for the three attribute setters of an element handle.
static RCODE setAttrValue(F_DOMNode *pElm, F_Db *pDb, TKUINT uiAttrNameId, const AttrValue &v,
                          TKUINT uiEncDefId) {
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
  logging.suspend();
  if ((rc = pElm->makeWriteCopy(pDb)) != TK_OK) {
    pDb->setMustAbortTrans(rc);
    return trans.end(rc);
  }
  F_CachedNode *pNode = pElm->m_pCachedNode;
  switch (v.eKind) {
  case ATTR_NUMBER:
    rc = pNode->setNumber64(pDb, uiAttrNameId, v.ui64Mag, v.bNeg, uiEncDefId);
    break;
  case ATTR_TEXT: {
    TKUINT uiBytes = 0;
    TKUINT uiChars = 0;
    const TKBYTE *pucText = static_cast<const TKBYTE *>(v.pvValue);
    if ((rc = f_getUTF8Length(pucText, v.uiLength, &uiBytes, &uiChars)) != TK_OK) {
      break;
    }
    rc = pNode->setUTF8(pDb, uiAttrNameId, pucText, uiChars ? uiBytes : 0, uiChars, uiEncDefId);
    break;
  }
  case ATTR_BYTES:
    rc = pNode->setBinary(pDb, uiAttrNameId, v.pvValue, v.uiLength, uiEncDefId);
    break;
  }
  if (rc == TK_OK && (rc = pDb->updateNode(pNode, 0)) == TK_OK) {
    logging.resume();
    if (logging.rfl()) {
      rc = logging.rfl()->logAttrSetValue(pDb, pNode, uiAttrNameId);
    }
  }
  if (rc != TK_OK && rc != TK_ERR_BAD_UTF8) {
    pDb->setMustAbortTrans(rc);
  }
  logging.resume();
  return trans.end(rc);
}

RCODE F_DOMNode::setAttributeValueNumber(F_Db *pDb, TKUINT uiAttrNameId, TKINT64 i64Value,
                                         TKUINT64 ui64Value, TKUINT uiEncDefId) {
  AttrValue v = {ATTR_NUMBER, ui64Value, false, nullptr, 0};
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

RCODE F_DOMNode::setAttributeValueText(F_Db *pDb, TKUINT uiAttrNameId, const TKBYTE *pucValue,
                                       TKUINT uiLength, TKUINT uiEncDefId) {
  AttrValue v = {ATTR_TEXT, 0, false, pucValue, uiLength};
  return setAttrValue(this, pDb, uiAttrNameId, v, uiEncDefId);
}

RCODE F_DOMNode::setAttributeValueBytes(F_Db *pDb, TKUINT uiAttrNameId, const void *pvValue,
                                        TKUINT uiLength, TKUINT uiEncDefId) {
  AttrValue v = {ATTR_BYTES, 0, false, pvValue, pvValue ? uiLength : 0};
  return setAttrValue(this, pDb, uiAttrNameId, v, uiEncDefId);
}

// ---------------------------------------------------------------------------
// Conversions
// ---------------------------------------------------------------------------

RCODE F_DOMNode::storeBinaryAsText(F_Db *pDb, const void *pvValue, TKUINT uiLength,
                                   TKUINT uiEncDefId) {
  IF_PosIStream *pSource = nullptr;
  IF_IStream *pEncoder = nullptr;
  TKBYTE ucText[64];
  F_DynaBuf text(ucText, sizeof(ucText));
  RCODE rc;
  if ((rc = AmbOpenBufferIStream(static_cast<const char *>(pvValue), pvValue ? uiLength : 0,
                                 &pSource)) != TK_OK ||
      (rc = AmbOpenBase64EncoderIStream(pSource, false, &pEncoder)) != TK_OK) {
    goto Exit;
  }
  for (;;) {
    TKBYTE ucPiece[64];
    TKUINT uiRead = 0;
    rc = pEncoder->read(ucPiece, sizeof(ucPiece), &uiRead);
    if (uiRead) {
      RCODE rcAppend = text.appendData(ucPiece, uiRead);
      if (rcAppend != TK_OK) {
        rc = rcAppend;
        goto Exit;
      }
    }
    if (rc == TK_ERR_EOF || (rc == TK_OK && uiRead < sizeof(ucPiece))) {
      rc = TK_OK;
      break;
    }
    if (rc != TK_OK) {
      goto Exit;
    }
  }
  rc = setTextFastPath(pDb, text.getDataLength() ? text.getBufferPtr() : nullptr,
                       text.getDataLength(), TEXT_FORM_UTF8, uiEncDefId);
Exit:
  if (pEncoder) {
    pEncoder->Release();
  }
  if (pSource) {
    pSource->Release();
  }
  return rc;
}

RCODE F_DOMNode::storeTextAsNumber(F_Db *pDb, const TKBYTE *pucValue, TKUINT uiLength,
                                   TKUINT uiEncDefId) {
  F_AsciiIStream chars(pucValue, pucValue && uiLength ? pucValue + uiLength : nullptr,
                       TEXT_FORM_UTF8);
  TKUINT64 ui64Num = 0;
  bool bNeg = false;
  bool bHex = false;
  bool bFirst = true;
  RCODE rc = TK_OK;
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
    if ((rc = ambAddNumberChar(uc, bFirst, &bNeg, &bHex, &ui64Num)) != TK_OK) {
      return rc;
    }
    bFirst = false;
  }
  if (bNeg && ui64Num) {
    if (ui64Num > 0x8000000000000000ull) {
      return DB_ERR_NUMBER_OVERFLOW;
    }
    return setNumber64(pDb, static_cast<TKINT64>(0 - ui64Num), 0, uiEncDefId);
  }
  return setNumber64(pDb, 0, ui64Num, uiEncDefId);
}

RCODE F_DOMNode::storeTextAsBinary(F_Db *pDb, const TKBYTE *pucValue, TKUINT uiLength,
                                   TKUINT uiEncDefId) {
  static const TKBYTE ucEmpty[1] = {0};
  F_AsciiIStream *pChars =
      f_new F_AsciiIStream(pucValue ? pucValue : ucEmpty,
                           pucValue && uiLength ? pucValue + uiLength : nullptr, TEXT_FORM_UTF8);
  IF_IStream *pDecoder = nullptr;
  TKBYTE ucBytes[64];
  F_DynaBuf bytes(ucBytes, sizeof(ucBytes));
  RCODE rc;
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
    if (uiRead) {
      RCODE rcAppend = bytes.appendData(ucPiece, uiRead);
      if (rcAppend != TK_OK) {
        rc = rcAppend;
        goto Exit;
      }
    }
    if (rc == TK_ERR_EOF) {
      rc = TK_OK;
      break;
    }
    if (rc != TK_OK) {
      goto Exit;
    }
  }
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
  return setNumber64(static_cast<F_Db *>(pDb), 0, uiValue, uiEncDefId);
}

RCODE F_DOMNode::setUINT64(IF_Db *pDb, TKUINT64 ui64Value, TKUINT uiEncDefId) {
  return setNumber64(static_cast<F_Db *>(pDb), 0, ui64Value, uiEncDefId);
}

RCODE F_DOMNode::setINT(IF_Db *pDb, TKINT iValue, TKUINT uiEncDefId) {
  return setNumber64(static_cast<F_Db *>(pDb), iValue, 0, uiEncDefId);
}

RCODE F_DOMNode::setINT64(IF_Db *pDb, TKINT64 i64Value, TKUINT uiEncDefId) {
  return setNumber64(static_cast<F_Db *>(pDb), i64Value, 0, uiEncDefId);
}

RCODE F_DOMNode::setMetaValue(IF_Db *pDb, TKUINT64 ui64Value) {
  return setMetaValue(static_cast<F_Db *>(pDb), ui64Value);
}

RCODE F_DOMNode::setUnicode(IF_Db *pIfDb, const TKUINT16 *puzValue, TKUINT uiValueLength,
                            bool bLast, TKUINT uiEncDefId) {
  F_Db *pDb = static_cast<F_Db *>(pIfDb);
  if (bLast && !pDb->m_pDatabase->m_pPendingInput) {
    return setTextFastPath(pDb, puzValue, uiValueLength, TEXT_FORM_UTF16, uiEncDefId);
  }
  return setTextStreaming(pDb, puzValue, uiValueLength, TEXT_FORM_UTF16, bLast, uiEncDefId);
}

RCODE F_DOMNode::setUTF8(IF_Db *pIfDb, const TKBYTE *pszValue, TKUINT uiValueLength, bool bLast,
                         TKUINT uiEncDefId) {
  F_Db *pDb = static_cast<F_Db *>(pIfDb);
  if (bLast && !pDb->m_pDatabase->m_pPendingInput) {
    return setTextFastPath(pDb, pszValue, uiValueLength, TEXT_FORM_UTF8, uiEncDefId);
  }
  return setTextStreaming(pDb, pszValue, uiValueLength, TEXT_FORM_UTF8, bLast, uiEncDefId);
}

RCODE F_DOMNode::setBinary(IF_Db *pIfDb, const void *pvValue, TKUINT uiValueLength, bool bLast,
                           TKUINT uiEncDefId) {
  F_Db *pDb = static_cast<F_Db *>(pIfDb);
  if (bLast && !pDb->m_pDatabase->m_pPendingInput) {
    return setBinaryFastPath(pDb, pvValue, uiValueLength, uiEncDefId);
  }
  return setBinaryStreaming(pDb, pvValue, uiValueLength, bLast, uiEncDefId);
}

RCODE F_DOMNode::setAttributeValueUINT(IF_Db *pDb, TKUINT uiAttrNameId, TKUINT uiValue,
                                       TKUINT uiEncDefId) {
  return setAttributeValueNumber(static_cast<F_Db *>(pDb), uiAttrNameId, 0, uiValue, uiEncDefId);
}

RCODE F_DOMNode::setAttributeValueUINT64(IF_Db *pDb, TKUINT uiAttrNameId, TKUINT64 ui64Value,
                                         TKUINT uiEncDefId) {
  return setAttributeValueNumber(static_cast<F_Db *>(pDb), uiAttrNameId, 0, ui64Value, uiEncDefId);
}

RCODE F_DOMNode::setAttributeValueINT(IF_Db *pDb, TKUINT uiAttrNameId, TKINT iValue,
                                      TKUINT uiEncDefId) {
  return setAttributeValueNumber(static_cast<F_Db *>(pDb), uiAttrNameId, iValue, 0, uiEncDefId);
}

RCODE F_DOMNode::setAttributeValueINT64(IF_Db *pDb, TKUINT uiAttrNameId, TKINT64 i64Value,
                                        TKUINT uiEncDefId) {
  return setAttributeValueNumber(static_cast<F_Db *>(pDb), uiAttrNameId, i64Value, 0, uiEncDefId);
}

RCODE F_DOMNode::setAttributeValueUnicode(IF_Db *pIfDb, TKUINT uiAttrNameId,
                                          const TKUINT16 *puzValue, TKUINT uiEncDefId) {
  F_Db *pDb = static_cast<F_Db *>(pIfDb);
  AmbDomTrans trans(pDb);
  RCODE rc = trans.begin(true);
  if (rc != TK_OK) {
    return rc;
  }
  IF_DOMNode *pAttr = nullptr;
  if ((rc = createAttribute(pDb, uiAttrNameId, &pAttr)) == TK_OK) {
    rc = pAttr->setUnicode(pDb, puzValue, 0, true, uiEncDefId);
    pAttr->Release();
  }
  if (rc != TK_OK) {
    pDb->setMustAbortTrans(rc);
  }
  return trans.end(rc);
}

RCODE F_DOMNode::setAttributeValueUTF8(IF_Db *pDb, TKUINT uiAttrNameId, const TKBYTE *pucValue,
                                       TKUINT uiLength, TKUINT uiEncDefId) {
  return setAttributeValueText(static_cast<F_Db *>(pDb), uiAttrNameId, pucValue, uiLength,
                               uiEncDefId);
}

RCODE F_DOMNode::setAttributeValueBinary(IF_Db *pDb, TKUINT uiAttrNameId, const void *pvValue,
                                         TKUINT uiLength, TKUINT uiEncDefId) {
  return setAttributeValueBytes(static_cast<F_Db *>(pDb), uiAttrNameId, pvValue, uiLength,
                                uiEncDefId);
}
