// Attribute items of a cached node: creating them, sizing their payload,
// setting and reading their values, their mode flags and prefix, and the
// raw stream over a node's stored record.
#include <string.h>

#include "ambrox/dom/dict.h"
#include "ambrox/dom/documentdb.h"
#include "ambrox/dom/nodeaccess.h"
#include "ambrox/dom/nodestreams.h"
#include "ambrox/dom/valueforms.h"
#include "ambrox/dom/valuewrites.h"
#include "ambrox/storage/cryptor.h"

namespace {

// An item data type that no definition gives (a type the reader could not
// name).
constexpr TKUINT UNKNOWN_DATA_TYPE = 15;

// Either flag means that m_ui64QuickVal holds the item's value. The setters clear both before they
// store, so that getNumber64() does not answer from an older number.
constexpr TKUINT NUMBER_FLAGS = NODE_NUMBER_NEGATIVE | NODE_NUMBER_NON_NEGATIVE;

// The encryption definition's key object; DB_ERR_BAD_ENCDEF_NUMBER.
RCODE encDefKey(F_DocumentDb *pDb, TKUINT uiEncDefId, F_Cryptor **ppCcs) {
  F_Dict *pDict = nullptr;
  F_ENCDEF *pEncDef = nullptr;
  RCODE rc;
  if ((rc = pDb->getDictionary(&pDict)) != TK_OK ||
      (rc = pDict->getEncDef(uiEncDefId, &pEncDef)) != TK_OK) {
    return rc;
  }
  *ppCcs = pEncDef->pCcs;
  return TK_OK;
}

} // namespace

// ---------------------------------------------------------------------------
// Payload sizing
// ---------------------------------------------------------------------------

RCODE F_AttrItem::setupAttribute(F_DocumentDb *pDb, TKUINT uiEncDefId, TKUINT uiValueLen,
                                 bool bGenIV, bool bMutexLocked) {
  // Lays the payload out as the IV followed by the value, with no IV for a plain item. Only the
  // buffer, the IV and the item's fields are set up here: the caller copies the value behind the
  // IV, enciphers it and sets m_uiDecryptedDataLen.
  F_Cryptor *pCcs = nullptr;
  TKUINT uiIVLen = 0;
  TKUINT uiPayloadLen = uiValueLen;
  RCODE rc;
  if (uiEncDefId) {
    if ((rc = encDefKey(pDb, uiEncDefId, &pCcs)) != TK_OK) {
      return rc;
    }
    uiIVLen = pCcs->getIVLen();
    // Enciphered data takes whole blocks of 16 bytes. With an IV of 16 bytes, a value of 20 bytes
    // needs 16 + 32 = 48, and one of 16 bytes needs 16 + 16 = 32.
    uiPayloadLen = uiIVLen + ((uiValueLen + 15) & ~static_cast<TKUINT>(15));
  }
  if ((rc = resizePayloadBuffer(uiPayloadLen, bMutexLocked)) != TK_OK) {
    return rc;
  }
  // Set only after the resize has succeeded, so a failure above leaves both fields as they were.
  m_uiIVLen = uiIVLen;
  m_uiEncDefId = uiEncDefId;
  if (bGenIV && uiEncDefId) {
    return pCcs->generateIV(uiIVLen, getPayload());
  }
  return TK_OK;
}

// ---------------------------------------------------------------------------
// Item values
// ---------------------------------------------------------------------------

RCODE F_CachedNode::createAttribute(F_DocumentDb *pDb, TKUINT uiNameId, F_AttrItem **ppAttrItem) {
  TKUINT uiPos = 0;
  if ((*ppAttrItem = getAttribute(uiNameId, &uiPos)) != nullptr) {
    return TK_OK;
  }
  // uiPos comes from the failed lookup and is handed on for the new item, so nothing may change
  // the attribute list between the two calls.
  return allocAttribute(pDb, uiNameId, nullptr, uiPos, ppAttrItem, false);
}

namespace {

// The item to set: the existing one unless it is read-only, else a new one.
RCODE itemToSet(F_CachedNode *pNode, F_DocumentDb *pDb, TKUINT uiNameId, F_AttrItem **ppItem) {
  TKUINT uiPos = 0;
  F_AttrItem *pItem = pNode->getAttribute(uiNameId, &uiPos);
  if (pItem) {
    if (pItem->m_uiFlags & NODE_READ_ONLY) {
      return DB_ERR_READ_ONLY;
    }
    *ppItem = pItem;
    return TK_OK;
  }
  return pNode->allocAttribute(pDb, uiNameId, nullptr, uiPos, ppItem, false);
}

// Sizes the item for uiLen stored bytes, copies them and enciphers them
// when the item is to be encrypted.
RCODE storeItemValue(F_DocumentDb *pDb, F_AttrItem *pItem, const TKBYTE *pucValue, TKUINT uiLen,
                     TKUINT uiEncDefId) {
  RCODE rc;
  if ((rc = pItem->setupAttribute(pDb, uiEncDefId, uiLen, true, false)) != TK_OK) {
    return rc;
  }
  TKBYTE *pucPayload = pItem->getPayload();
  if (uiLen) {
    memcpy(pucPayload + pItem->m_uiIVLen, pucValue, uiLen);
  }
  if (uiEncDefId) {
    TKUINT uiEncLen = 0;
    // Enciphers in place, behind the IV. The room passed is the padded length and uiLen the true
    // one: for a value of 20 bytes, 32 and 20.
    if ((rc = pDb->encryptData(uiEncDefId, pucPayload, pucPayload + pItem->m_uiIVLen,
                               pItem->m_uiPayloadLen - pItem->m_uiIVLen, uiLen, &uiEncLen)) !=
        TK_OK) {
      return rc;
    }
  }
  // Records the length without padding, which getBinary() answers for an encrypted item.
  pItem->m_uiDecryptedDataLen = uiLen;
  return TK_OK;
}

// Every failed item set leaves the transaction to be aborted.
RCODE failedSet(F_DocumentDb *pDb, RCODE rc) {
  // TK_OK passes through unchanged, so a setter can wrap its last step in this call.
  if (rc != TK_OK) {
    pDb->setMustAbortTrans(rc);
  }
  return rc;
}

} // namespace

// Stores bytes that are already in storage form, with no check that they fit the item's type, and
// makes the item if it is absent. It goes through createAttribute() and not itemToSet(), so a
// read-only item is set as well. A null pvValue needs uiValueLen 0.
RCODE F_CachedNode::setStorageValue(F_DocumentDb *pDb, TKUINT uiNameId, const void *pvValue,
                                    TKUINT uiValueLen, TKUINT uiEncDefId) {
  F_AttrItem *pItem = nullptr;
  RCODE rc = createAttribute(pDb, uiNameId, &pItem);
  if (rc == TK_OK) {
    pItem->m_uiFlags &= ~NUMBER_FLAGS;
    rc = pItem->m_uiDataType == UNKNOWN_DATA_TYPE
             ? TK_ERR_ILLEGAL_OP
             : storeItemValue(pDb, pItem, static_cast<const TKBYTE *>(pvValue), uiValueLen,
                              uiEncDefId);
  }
  return failedSet(pDb, rc);
}

RCODE F_CachedNode::setUTF8(F_DocumentDb *pDb, TKUINT uiNameId, const void *pvValue,
                            TKUINT uiNumBytesInBuffer, TKUINT uiNumChars, TKUINT uiEncDefId) {
  AmbText text;
  text.pucUTF8 = static_cast<const TKBYTE *>(pvValue);
  text.uiBytes = text.pucUTF8 ? uiNumBytesInBuffer : 0;
  text.uiChars = uiNumChars;
  return ambSetAttrText(pDb, this, uiNameId, text, uiEncDefId);
}

// Writes the text straight into the item's payload, where storeItemValue() would need it ready in
// a buffer; the order of sizing, writing, enciphering and recording the length is the same.
RCODE ambSetAttrText(F_DocumentDb *pDb, F_CachedNode *pNode, TKUINT uiNameId, const AmbText &text,
                     TKUINT uiEncDefId) {
  F_AttrItem *pItem = nullptr;
  RCODE rc = itemToSet(pNode, pDb, uiNameId, &pItem);
  if (rc != TK_OK) {
    return failedSet(pDb, rc);
  }
  pItem->m_uiFlags &= ~NUMBER_FLAGS;
  if (pItem->m_uiDataType != TEXT_DATA_TYPE) {
    return failedSet(pDb, TK_ERR_UNSUPPORTED);
  }
  const TKUINT uiLen = ambStoredTextLen(text);
  if (!uiLen) {
    return failedSet(pDb, storeItemValue(pDb, pItem, nullptr, 0, uiEncDefId));
  }
  if ((rc = pItem->setupAttribute(pDb, uiEncDefId, uiLen, true, false)) != TK_OK) {
    return failedSet(pDb, rc);
  }
  TKBYTE *pucPayload = pItem->getPayload();
  ambWriteStoredText(text, pucPayload + pItem->m_uiIVLen);
  if (uiEncDefId) {
    TKUINT uiEncLen = 0;
    if ((rc = pDb->encryptData(uiEncDefId, pucPayload, pucPayload + pItem->m_uiIVLen,
                               pItem->m_uiPayloadLen - pItem->m_uiIVLen, uiLen, &uiEncLen)) !=
        TK_OK) {
      return failedSet(pDb, rc);
    }
  }
  pItem->m_uiDecryptedDataLen = uiLen;
  return TK_OK;
}

RCODE F_CachedNode::setBinary(F_DocumentDb *pDb, TKUINT uiNameId, const void *pvValue,
                              TKUINT uiNumBytesInBuffer, TKUINT uiEncDefId) {
  F_AttrItem *pItem = nullptr;
  RCODE rc = itemToSet(this, pDb, uiNameId, &pItem);
  if (rc != TK_OK) {
    return failedSet(pDb, rc);
  }
  pItem->m_uiFlags &= ~NUMBER_FLAGS;
  if (pItem->m_uiDataType != BINARY_DATA_TYPE) {
    return failedSet(pDb, TK_ERR_UNSUPPORTED);
  }
  return failedSet(pDb, storeItemValue(pDb, pItem, static_cast<const TKBYTE *>(pvValue),
                                       pvValue ? uiNumBytesInBuffer : 0, uiEncDefId));
}

RCODE F_CachedNode::setNumber64(F_DocumentDb *pDb, TKUINT uiNameId, TKUINT64 ui64Value, bool bNeg,
                                TKUINT uiEncDefId) {
  F_AttrItem *pItem = nullptr;
  RCODE rc = itemToSet(this, pDb, uiNameId, &pItem);
  if (rc != TK_OK) {
    return failedSet(pDb, rc);
  }
  pItem->m_uiFlags &= ~NUMBER_FLAGS;
  // The number is kept beside its stored form, so getNumber64() needs neither a stream nor
  // decryption. The sign is kept in the flags, apart from the value.
  pItem->m_ui64QuickVal = ui64Value;
  pItem->m_uiFlags |= bNeg ? NODE_NUMBER_NEGATIVE : NODE_NUMBER_NON_NEGATIVE;

  TKBYTE ucBuf[AMB_MAX_NUM_TEXT_SIZE];
  TKUINT uiLen = 0;
  if (pItem->m_uiDataType == TEXT_DATA_TYPE) {
    uiLen = ambNumber64ToStorageText(ui64Value, bNeg, ucBuf);
  } else if (pItem->m_uiDataType == NUMBER_DATA_TYPE) {
    // A short way for small plain numbers: the stored form is the byte itself, so 100 becomes the
    // one byte 0x64. Numbers from 128 up, negative ones and encrypted items go through
    // ambNumber64ToStorage().
    if (!bNeg && ui64Value < 128 && !uiEncDefId) {
      ucBuf[0] = static_cast<TKBYTE>(ui64Value);
      uiLen = 1;
    } else {
      // uiLen goes in as the room in ucBuf and comes out as the length used.
      uiLen = sizeof(ucBuf);
      if ((rc = ambNumber64ToStorage(ui64Value, &uiLen, ucBuf, bNeg, false)) != TK_OK) {
        return failedSet(pDb, rc);
      }
    }
  } else {
    return failedSet(pDb, DB_ERR_BAD_DATA_TYPE);
  }
  return failedSet(pDb, storeItemValue(pDb, pItem, ucBuf, uiLen, uiEncDefId));
}

RCODE F_CachedNode::getBinary(F_DocumentDb *pDb, TKUINT uiNameId, void *pvBuffer,
                              TKUINT uiBufferLen, TKUINT *puiDataLen) {
  F_AttrItem *pItem = getAttribute(uiNameId, nullptr);
  if (!pItem) {
    return DB_ERR_DOM_NOT_FOUND;
  }
  // The lengths are unsigned, so the test keeps a payload shorter than its IV from wrapping round
  // to a huge length.
  const TKUINT uiStoredLen =
      pItem->m_uiPayloadLen > pItem->m_uiIVLen ? pItem->m_uiPayloadLen - pItem->m_uiIVLen : 0;
  // A null buffer asks for the length only. For an encrypted item the stored length would include
  // the padding: a value of 20 bytes is stored as 32, and 20 is answered.
  if (!pvBuffer) {
    *puiDataLen = pItem->m_uiEncDefId ? pItem->m_uiDecryptedDataLen : uiStoredLen;
    return TK_OK;
  }
  if (pItem->m_uiEncDefId) {
    IF_PosIStream *pIStream = nullptr;
    RCODE rc = getIStream(pDb, uiNameId, nullptr, &pIStream, nullptr, nullptr);
    if (rc == TK_OK) {
      rc = ambReadStorageAsBinary(pIStream, pvBuffer, uiBufferLen, 0, puiDataLen);
      pIStream->Release();
    }
    return rc;
  }
  // A short buffer gets the first part and TK_OK: a plain value of 10 bytes read into 4 sets
  // *puiDataLen to 4. The call with a null buffer is how a caller learns the full length.
  const TKUINT uiCopy = uiStoredLen < uiBufferLen ? uiStoredLen : uiBufferLen;
  memcpy(pvBuffer, pItem->getPayload() + pItem->m_uiIVLen, uiCopy);
  *puiDataLen = uiCopy;
  return TK_OK;
}

RCODE F_CachedNode::getNumber64(F_DocumentDb *pDb, TKUINT uiNameId, TKUINT64 *pui64Value,
                                bool *pbNeg) {
  F_AttrItem *pItem = getAttribute(uiNameId, nullptr);
  if (!pItem) {
    return DB_ERR_DOM_NOT_FOUND;
  }
  // Answers without the stored bytes if setNumber64() left its value here. Otherwise the number is
  // read through a stream on each call, and the result is not kept.
  if (pItem->m_uiFlags & NUMBER_FLAGS) {
    *pui64Value = pItem->m_ui64QuickVal;
    *pbNeg = (pItem->m_uiFlags & NODE_NUMBER_NEGATIVE) != 0;
    return TK_OK;
  }
  IF_PosIStream *pIStream = nullptr;
  RCODE rc = getIStream(pDb, uiNameId, nullptr, &pIStream, nullptr, nullptr);
  if (rc == TK_OK) {
    rc = ambReadStorageAsNumber(pIStream, pItem->m_uiDataType, pui64Value, pbNeg);
    pIStream->Release();
  }
  return rc;
}

// ---------------------------------------------------------------------------
// Mode flags and prefixes of items
// ---------------------------------------------------------------------------

RCODE F_CachedNode::addModeFlags(TKUINT uiAttrNameId, TKUINT uiFlags) {
  // The item is changed where it stands, with no write copy, updateNode() or packet.
  // F_DOMNode::addOrRemoveModeFlags() does these around the call and checks the flags against the
  // mask. The same split holds for removeModeFlags() and, under F_DOMNode::setPrefixId(), for
  // setPrefixId().
  F_AttrItem *pItem = getAttribute(uiAttrNameId, nullptr);
  if (!pItem) {
    return DB_ERR_DOM_NOT_FOUND;
  }
  pItem->m_uiFlags |= uiFlags;
  return TK_OK;
}

RCODE F_CachedNode::removeModeFlags(TKUINT uiAttrNameId, TKUINT uiFlags) {
  F_AttrItem *pItem = getAttribute(uiAttrNameId, nullptr);
  if (!pItem) {
    return DB_ERR_DOM_NOT_FOUND;
  }
  pItem->m_uiFlags &= ~uiFlags;
  return TK_OK;
}

RCODE F_CachedNode::setPrefixId(TKUINT uiAttrNameId, TKUINT uiPrefixId) {
  F_AttrItem *pItem = getAttribute(uiAttrNameId, nullptr);
  if (!pItem) {
    return DB_ERR_DOM_NOT_FOUND;
  }
  pItem->m_uiPrefixId = uiPrefixId;
  return TK_OK;
}

// ---------------------------------------------------------------------------
// The raw record
// ---------------------------------------------------------------------------

RCODE F_CachedNode::getRawIStream(F_DocumentDb *pDb, IF_PosIStream **ppIStream) {
  if (getNodeType() == ATTRIBUTE_NODE) {
    return TK_ERR_UNSUPPORTED;
  }
  // The stream reads the stored record, not the cached node, so changes still held in the node
  // must be written first. The block address and offset index are read only after the flush, as
  // they have to name the record as written.
  RCODE rc = pDb->flushDirtyNode(this);
  if (rc != TK_OK) {
    return rc;
  }
  F_BTreeIStream *pStream = nullptr;
  if ((rc = gv_AmbxNodeCacheData.pNodePool->allocBTreeIStream(&pStream)) != TK_OK) {
    return rc;
  }
  if ((rc = pStream->openStream(pDb, getCollection(), getNodeId(), m_ui32BlkAddr,
                                m_uiOffsetIndex)) != TK_OK) {
    // Until it is open the stream belongs to this method; *ppIStream is set only on success.
    pStream->Release();
    return rc;
  }
  *ppIStream = pStream;
  return TK_OK;
}
