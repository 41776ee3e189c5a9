// The data vector's components and values: growth of the component array
// and the value buffer, the setters and the getters.
#include "ambrox/query/datavector.h"

#include "ambrox/dom/valueforms.h"

#include <cstring>

// Stores one value, node id and name id per component in slots that start in arrays inside the
// object and move to the heap when those run out. A setter first makes the slot exist through
// allocVectorArray, then storeValue puts short values in the slot itself and longer ones in a
// shared value buffer, reached by offset. Getters find the slot, check its flags and convert from
// the storage form. reset rewinds the counts and keeps the memory, so a vector can be refilled for
// key after key without allocating again.
F_DataVector::F_DataVector()
    : m_pVectorElements(m_VectorArray), m_uiVectorSize(VECT_INLINE_COMPONENTS), m_uiNumElements(0),
      m_pucDataBuf(m_ucIntDataBuf), m_uiDataBufLength(VECT_INLINE_VALUE_BYTES),
      m_uiDataBufOffset(0), m_ui64DocumentID(0) {
  memset(m_VectorArray, 0, sizeof(m_VectorArray));
}

// Comparing with the inline arrays tells whether each block came from the heap; the two grow
// independently, so each is tested by itself.
F_DataVector::~F_DataVector() {
  if (m_pVectorElements != m_VectorArray) {
    f_free(&m_pVectorElements);
  }
  if (m_pucDataBuf != m_ucIntDataBuf) {
    f_free(&m_pucDataBuf);
  }
}

// Slots are not cleared here: allocVectorArray zeroes each one as it comes back into use.
// Rewinding the buffer offset lets new long values overwrite old ones, so pointers handed out
// before a reset must not be used after it.
void F_DataVector::reset() {
  m_ui64DocumentID = 0;
  m_uiNumElements = 0;
  m_uiDataBufOffset = 0;
}

// Makes slot uiComponent exist, along with those before it. With 2 slots in use, asking for
// component 5 zeroes slots 2 to 5 and sets the count to 6; the skipped slots have no flags, so
// they carry no id, name or value. A call that grows the array moves it, so slot pointers taken
// earlier become stale.
RCODE F_DataVector::allocVectorArray(TKUINT uiComponent) {
  if (uiComponent < m_uiNumElements) {
    return TK_OK;
  }
  if (uiComponent >= m_uiVectorSize) {
    const TKUINT uiNewSize = uiComponent + 32;
    // The first test catches wrap-around of the addition, the second a byte size that would
    // overflow in the multiplication below.
    if (uiNewSize <= uiComponent ||
        uiNewSize > ~static_cast<TKUINT>(0) / sizeof(F_VECTOR_ELEMENT)) {
      return TK_ERR_MEM;
    }
    F_VECTOR_ELEMENT *pNew = nullptr;
    RCODE rc;
    if (m_pVectorElements == m_VectorArray) {
      if ((rc = f_alloc(sizeof(F_VECTOR_ELEMENT) * uiNewSize, &pNew)) != TK_OK) {
        return rc;
      }
      // Only the slots in use are copied; the rest of the new array stays uninitialised until the
      // memset below reaches it.
      memcpy(pNew, m_VectorArray, sizeof(F_VECTOR_ELEMENT) * m_uiNumElements);
    } else {
      // The reallocation works on a local pointer, so the member and the recorded size change only
      // once it has succeeded.
      pNew = m_pVectorElements;
      if ((rc = f_realloc(sizeof(F_VECTOR_ELEMENT) * uiNewSize, &pNew)) != TK_OK) {
        return rc;
      }
    }
    m_pVectorElements = pNew;
    m_uiVectorSize = uiNewSize;
  }
  // Needed even when the array did not grow, because slots left over from before a reset still
  // hold their old flags and lengths.
  memset(&m_pVectorElements[m_uiNumElements], 0,
         sizeof(F_VECTOR_ELEMENT) * (uiComponent + 1 - m_uiNumElements));
  m_uiNumElements = uiComponent + 1;
  return TK_OK;
}

// Finds room for uiLength bytes, copies pvValue there if given, and records type and length last,
// so running out of memory leaves the component's earlier value in place. With a null pvValue the
// room is only reserved and the caller fills it through ppvPlace. Id, name and truncation flags
// are kept when a value is replaced.
RCODE F_DataVector::storeValue(TKUINT uiComponent, TKUINT uiDataType, const void *pvValue,
                               TKUINT uiLength, void **ppvPlace) {
  RCODE rc = allocVectorArray(uiComponent);
  if (rc != TK_OK) {
    return rc;
  }
  F_VECTOR_ELEMENT *pElement = &m_pVectorElements[uiComponent];
  TKBYTE *pucPlace;
  if (uiLength <= sizeof(pElement->value.ucData)) {
    // The slot's bytes and its buffer offset share one union, so the length alone tells which is
    // in use: up to sizeof(ucData) means inline. Code that reads a value must apply the same test.
    pucPlace = pElement->value.ucData;
  } else if ((pElement->uiFlags & VECT_SLOT_HAS_DATA) && pElement->uiDataLength >= uiLength) {
    // The old value was long too: its place in the buffer is reused.
    pucPlace = m_pucDataBuf + pElement->value.uiOffset;
  } else {
    // Long values start on 8-byte boundaries: with 13 bytes used, 13 + 7 = 20 is masked down to
    // 16. A component whose long value is replaced by a longer one takes new room here, and its
    // old room stays unused until reset.
    TKUINT uiOffset = (m_uiDataBufOffset + 7) & ~static_cast<TKUINT>(7);
    if (uiLength > ~static_cast<TKUINT>(0) - uiOffset - 512) {
      return TK_ERR_MEM;
    }
    // The extra 512 bytes let several further values go in before the next growth. Growing may
    // move the buffer, which the slots survive because they hold offsets, but pointers from
    // getDataPtr or getUTF8Ptr to long values do not.
    if (uiOffset + uiLength > m_uiDataBufLength) {
      const TKUINT uiNewSize = uiOffset + uiLength + 512;
      TKBYTE *pucNew = nullptr;
      if (m_pucDataBuf == m_ucIntDataBuf) {
        if ((rc = f_alloc(uiNewSize, &pucNew)) != TK_OK) {
          return rc;
        }
        memcpy(pucNew, m_ucIntDataBuf, m_uiDataBufOffset);
      } else {
        pucNew = m_pucDataBuf;
        if ((rc = f_realloc(uiNewSize, &pucNew)) != TK_OK) {
          return rc;
        }
      }
      m_pucDataBuf = pucNew;
      m_uiDataBufLength = uiNewSize;
    }
    pElement->value.uiOffset = uiOffset;
    m_uiDataBufOffset = uiOffset + uiLength;
    pucPlace = m_pucDataBuf + uiOffset;
  }
  if (pvValue && uiLength) {
    memmove(pucPlace, pvValue, uiLength);
  }
  if (ppvPlace) {
    *ppvPlace = pucPlace;
  }
  pElement->uiFlags |= VECT_SLOT_HAS_DATA;
  pElement->uiDataLength = uiLength;
  pElement->uiDataType = uiDataType;
  return TK_OK;
}

// ---------------------------------------------------------------------------
// Setters
// ---------------------------------------------------------------------------

RCODE F_DataVector::setID(TKUINT uiComponent, TKUINT64 ui64NodeId) {
  RCODE rc = allocVectorArray(uiComponent);
  if (rc == TK_OK) {
    m_pVectorElements[uiComponent].ui64NodeId = ui64NodeId;
    m_pVectorElements[uiComponent].uiFlags |= VECT_SLOT_HAS_ID;
  }
  return rc;
}

RCODE F_DataVector::setNameId(TKUINT uiComponent, TKUINT uiNameId, bool bIsAttr,
                              bool bIsDataComponent) {
  RCODE rc = allocVectorArray(uiComponent);
  if (rc != TK_OK) {
    return rc;
  }
  F_VECTOR_ELEMENT *pElement = &m_pVectorElements[uiComponent];
  pElement->ui64NameId = uiNameId;
  // Both kind flags are written either way, set or cleared, so a second call on the same component
  // fully replaces what the first one said.
  pElement->uiFlags |= VECT_SLOT_HAS_NAME_ID;
  pElement->uiFlags =
      bIsAttr ? (pElement->uiFlags | VECT_SLOT_IS_ATTR) : (pElement->uiFlags & ~VECT_SLOT_IS_ATTR);
  pElement->uiFlags = bIsDataComponent ? (pElement->uiFlags | VECT_SLOT_IS_DATA)
                                       : (pElement->uiFlags & ~VECT_SLOT_IS_DATA);
  return TK_OK;
}

RCODE F_DataVector::storeNumber(TKUINT uiComponent, TKUINT64 ui64Num, bool bNegative) {
  TKBYTE ucNum[AMB_MAX_NUM_BUF_SIZE];
  // The length goes in as the room in ucNum and comes out as the bytes used, which storeValue then
  // takes.
  TKUINT uiLen = sizeof(ucNum);
  RCODE rc = ambNumber64ToStorage(ui64Num, &uiLen, ucNum, bNegative, false);
  if (rc != TK_OK) {
    return rc;
  }
  return storeValue(uiComponent, NUMBER_DATA_TYPE, ucNum, uiLen);
}

RCODE F_DataVector::setINT(TKUINT uiComponent, TKINT iNum) {
  return setINT64(uiComponent, static_cast<TKINT64>(iNum));
}

RCODE F_DataVector::setINT64(TKUINT uiComponent, TKINT64 i64Num) {
  if (i64Num < 0) {
    // Negating after the cast to unsigned gives the right magnitude for INT64_MIN too, 2^63, where
    // negating the signed value would overflow. For -5 the cast gives 2^64 - 5, and 0 minus that
    // wraps to 5.
    return storeNumber(uiComponent, 0 - static_cast<TKUINT64>(i64Num), true);
  }
  return storeNumber(uiComponent, static_cast<TKUINT64>(i64Num), false);
}

RCODE F_DataVector::setUINT(TKUINT uiComponent, TKUINT uiNum) {
  return storeNumber(uiComponent, uiNum, false);
}

RCODE F_DataVector::setUINT64(TKUINT uiComponent, TKUINT64 ui64Num) {
  return storeNumber(uiComponent, ui64Num, false);
}

// Converts in two passes: the first, without a buffer, measures the storage form; the second
// writes it straight into the room storeValue reserved, saving a temporary copy. Null or empty
// text becomes a text value of length 0, which still counts as present.
RCODE F_DataVector::setUnicode(TKUINT uiComponent, const TKUINT16 *puzUnicode) {
  if (!puzUnicode || !*puzUnicode) {
    return storeValue(uiComponent, TEXT_DATA_TYPE, nullptr, 0);
  }
  TKUINT uiLen = 0;
  RCODE rc = ambUnicode2Storage(puzUnicode, 0, nullptr, &uiLen, nullptr);
  void *pvPlace = nullptr;
  if (rc != TK_OK ||
      (rc = storeValue(uiComponent, TEXT_DATA_TYPE, nullptr, uiLen, &pvPlace)) != TK_OK) {
    return rc;
  }
  // storeValue has already recorded the type and length, so a failure status here leaves the
  // component marked as set; its bytes are not to be relied on.
  return ambUnicode2Storage(puzUnicode, 0, static_cast<TKBYTE *>(pvPlace), &uiLen, nullptr);
}

// Measures, reserves and converts like setUnicode. A non-null pszUTF8 needs at least one readable
// byte, because its first byte is tested before uiBytesInBuffer is considered.
RCODE F_DataVector::setUTF8(TKUINT uiComponent, const TKBYTE *pszUTF8, TKUINT uiBytesInBuffer) {
  if (!pszUTF8 || !*pszUTF8) {
    return storeValue(uiComponent, TEXT_DATA_TYPE, nullptr, 0);
  }
  TKUINT uiLen = 0;
  RCODE rc = ambUTF8ToStorage(pszUTF8, uiBytesInBuffer, nullptr, &uiLen);
  void *pvPlace = nullptr;
  if (rc != TK_OK ||
      (rc = storeValue(uiComponent, TEXT_DATA_TYPE, nullptr, uiLen, &pvPlace)) != TK_OK) {
    return rc;
  }
  return ambUTF8ToStorage(pszUTF8, uiBytesInBuffer, static_cast<TKBYTE *>(pvPlace), &uiLen);
}

RCODE F_DataVector::setBinary(TKUINT uiComponent, const void *pvBinary, TKUINT uiBinaryLen) {
  // A null pointer is stored as length 0 whatever uiBinaryLen says; otherwise storeValue would
  // reserve that many bytes and leave them unfilled.
  return storeValue(uiComponent, BINARY_DATA_TYPE, pvBinary, pvBinary ? uiBinaryLen : 0);
}

// The mark belongs to the slot and outlives a later setter call on the same component, so code
// that replaces a cut value with a full one must clear it.
void F_DataVector::setRightTruncated(TKUINT uiComponent) {
  if (F_VECTOR_ELEMENT *pElement = valueElement(uiComponent)) {
    pElement->uiFlags |= VECT_SLOT_RIGHT_TRUNCATED;
  }
}

void F_DataVector::setLeftTruncated(TKUINT uiComponent) {
  if (F_VECTOR_ELEMENT *pElement = valueElement(uiComponent)) {
    pElement->uiFlags |= VECT_SLOT_LEFT_TRUNCATED;
  }
}

void F_DataVector::clearRightTruncated(TKUINT uiComponent) {
  if (F_VECTOR_ELEMENT *pElement = valueElement(uiComponent)) {
    pElement->uiFlags &= ~VECT_SLOT_RIGHT_TRUNCATED;
  }
}

void F_DataVector::clearLeftTruncated(TKUINT uiComponent) {
  if (F_VECTOR_ELEMENT *pElement = valueElement(uiComponent)) {
    pElement->uiFlags &= ~VECT_SLOT_LEFT_TRUNCATED;
  }
}

bool F_DataVector::isRightTruncated(TKUINT uiComponent) {
  F_VECTOR_ELEMENT *pElement = valueElement(uiComponent);
  return pElement && (pElement->uiFlags & VECT_SLOT_RIGHT_TRUNCATED);
}

bool F_DataVector::isLeftTruncated(TKUINT uiComponent) {
  F_VECTOR_ELEMENT *pElement = valueElement(uiComponent);
  return pElement && (pElement->uiFlags & VECT_SLOT_LEFT_TRUNCATED);
}

// ---------------------------------------------------------------------------
// Getters
// ---------------------------------------------------------------------------

TKUINT64 F_DataVector::getID(TKUINT uiComponent) {
  F_VECTOR_ELEMENT *pElement = getVectorElement(uiComponent);
  return pElement && (pElement->uiFlags & VECT_SLOT_HAS_ID) ? pElement->ui64NodeId : 0;
}

TKUINT F_DataVector::getNameId(TKUINT uiComponent) {
  F_VECTOR_ELEMENT *pElement = getVectorElement(uiComponent);
  return pElement && (pElement->uiFlags & VECT_SLOT_HAS_NAME_ID)
             ? static_cast<TKUINT>(pElement->ui64NameId)
             : 0;
}

bool F_DataVector::isAttr(TKUINT uiComponent) {
  F_VECTOR_ELEMENT *pElement = getVectorElement(uiComponent);
  return pElement && (pElement->uiFlags & VECT_SLOT_HAS_NAME_ID) &&
         (pElement->uiFlags & VECT_SLOT_IS_ATTR);
}

bool F_DataVector::isDataComponent(TKUINT uiComponent) {
  F_VECTOR_ELEMENT *pElement = getVectorElement(uiComponent);
  return pElement && (pElement->uiFlags & VECT_SLOT_HAS_NAME_ID) &&
         (pElement->uiFlags & VECT_SLOT_IS_DATA);
}

// Not the plain opposite of isDataComponent: a component that has no name id is neither, and both
// calls return false for it.
bool F_DataVector::isKeyComponent(TKUINT uiComponent) {
  F_VECTOR_ELEMENT *pElement = getVectorElement(uiComponent);
  return pElement && (pElement->uiFlags & VECT_SLOT_HAS_NAME_ID) &&
         !(pElement->uiFlags & VECT_SLOT_IS_DATA);
}

TKUINT F_DataVector::getDataLength(TKUINT uiComponent) {
  F_VECTOR_ELEMENT *pElement = valueElement(uiComponent);
  return pElement ? pElement->uiDataLength : 0;
}

TKUINT F_DataVector::getDataType(TKUINT uiComponent) {
  F_VECTOR_ELEMENT *pElement = valueElement(uiComponent);
  return pElement ? pElement->uiDataType : VECT_NO_DATA_TYPE;
}

// Null means either no value or one of length 0; getDataType tells them apart, giving
// VECT_NO_DATA_TYPE only when there is none. The pointer leads into the vector's own storage, so
// it must be used before the vector is changed.
const void *F_DataVector::getDataPtr(TKUINT uiComponent) {
  F_VECTOR_ELEMENT *pElement = valueElement(uiComponent);
  return pElement && pElement->uiDataLength ? valuePtr(pElement) : nullptr;
}

// Hands out the text in place, without copying. A missing or empty value gives success with a null
// pointer, so callers must test the pointer as well as the status.
RCODE F_DataVector::getUTF8Ptr(TKUINT uiComponent, const TKBYTE **ppszUTF8, TKUINT *puiBufLen) {
  *ppszUTF8 = nullptr;
  if (puiBufLen) {
    *puiBufLen = 0;
  }
  F_VECTOR_ELEMENT *pElement = valueElement(uiComponent);
  if (!pElement || !pElement->uiDataLength) {
    return TK_OK;
  }
  if (pElement->uiDataType != TEXT_DATA_TYPE) {
    return DB_ERR_BAD_DATA_TYPE;
  }
  const TKBYTE *pucValue = valuePtr(pElement);
  TKUINT uiNumChars = 0;
  TKUINT uiSENLen = 0;
  // Stored text begins with its character count. The call moves pucValue past that prefix and
  // reports its size, so a 7-byte value with a 1-byte prefix leaves 6 bytes for the caller.
  RCODE rc =
      ambGetCharCountFromStorageBuf(&pucValue, pElement->uiDataLength, &uiNumChars, &uiSENLen);
  if (rc != TK_OK) {
    return rc;
  }
  *ppszUTF8 = pucValue;
  if (puiBufLen) {
    *puiBufLen = pElement->uiDataLength - uiSENLen;
  }
  return TK_OK;
}

// The conversion takes an unsigned and a signed output; passing null for one picks the other. The
// number getters all work this way, and answer TK_ERR_NOT_FOUND for a component without a value.
RCODE F_DataVector::getINT(TKUINT uiComponent, TKINT *piNum) {
  F_VECTOR_ELEMENT *pElement = valueElement(uiComponent);
  if (!pElement) {
    return TK_ERR_NOT_FOUND;
  }
  return ambStorage2Number(pElement->uiDataType, pElement->uiDataLength, valuePtr(pElement),
                           nullptr, piNum);
}

RCODE F_DataVector::getINT64(TKUINT uiComponent, TKINT64 *pi64Num) {
  F_VECTOR_ELEMENT *pElement = valueElement(uiComponent);
  if (!pElement) {
    return TK_ERR_NOT_FOUND;
  }
  return ambStorage2Number64(pElement->uiDataType, pElement->uiDataLength, valuePtr(pElement),
                             nullptr, pi64Num);
}

RCODE F_DataVector::getUINT(TKUINT uiComponent, TKUINT *puiNum) {
  F_VECTOR_ELEMENT *pElement = valueElement(uiComponent);
  if (!pElement) {
    return TK_ERR_NOT_FOUND;
  }
  return ambStorage2Number(pElement->uiDataType, pElement->uiDataLength, valuePtr(pElement), puiNum,
                           nullptr);
}

RCODE F_DataVector::getUINT64(TKUINT uiComponent, TKUINT64 *pui64Num) {
  F_VECTOR_ELEMENT *pElement = valueElement(uiComponent);
  if (!pElement) {
    return TK_ERR_NOT_FOUND;
  }
  return ambStorage2Number64(pElement->uiDataType, pElement->uiDataLength, valuePtr(pElement),
                             pui64Num, nullptr);
}

// Measures first, then allocates and converts. The caller owns the buffer and releases it with
// f_free. An empty text succeeds with a null pointer and no allocation.
RCODE F_DataVector::getUnicode(TKUINT uiComponent, TKUINT16 **ppuzUnicode) {
  *ppuzUnicode = nullptr;
  TKUINT uiLen = 0;
  RCODE rc = getUnicode(uiComponent, static_cast<TKUINT16 *>(nullptr), &uiLen);
  if (rc != TK_OK || !uiLen) {
    return rc;
  }
  TKUINT16 *puzText = nullptr;
  // The measured length is in bytes and leaves out the terminator, hence two more for one 16-bit
  // zero.
  TKUINT uiBufLen = uiLen + 2;
  if ((rc = f_alloc(uiBufLen, &puzText)) != TK_OK) {
    return rc;
  }
  if ((rc = getUnicode(uiComponent, puzText, &uiBufLen)) != TK_OK) {
    f_free(&puzText);
    return rc;
  }
  *ppuzUnicode = puzText;
  return TK_OK;
}

// puiBufLen is the room on entry and the length on return; with a null buffer only the length is
// worked out, which the allocating form above relies on.
RCODE F_DataVector::getUnicode(TKUINT uiComponent, TKUINT16 *puzUnicode, TKUINT *puiBufLen) {
  F_VECTOR_ELEMENT *pElement = valueElement(uiComponent);
  if (!pElement) {
    return TK_ERR_NOT_FOUND;
  }
  return ambStorage2Unicode(pElement->uiDataType, pElement->uiDataLength, valuePtr(pElement),
                            puiBufLen, puzUnicode);
}

RCODE F_DataVector::getUnicode(TKUINT uiComponent, F_DynaBuf *pBuffer) {
  F_VECTOR_ELEMENT *pElement = valueElement(uiComponent);
  if (!pElement) {
    return TK_ERR_NOT_FOUND;
  }
  return ambStorage2Unicode(pElement->uiDataType, pElement->uiDataLength, valuePtr(pElement),
                            pBuffer);
}

RCODE F_DataVector::getUTF8(TKUINT uiComponent, TKBYTE *pszUTF8, TKUINT *puiBufLen) {
  F_VECTOR_ELEMENT *pElement = valueElement(uiComponent);
  if (!pElement) {
    return TK_ERR_NOT_FOUND;
  }
  return ambStorage2UTF8(pElement->uiDataType, pElement->uiDataLength, valuePtr(pElement),
                         puiBufLen, pszUTF8);
}

RCODE F_DataVector::getBinary(TKUINT uiComponent, void *pvBuffer, TKUINT *puiBufferLen) {
  F_VECTOR_ELEMENT *pElement = valueElement(uiComponent);
  if (!pElement) {
    *puiBufferLen = 0;
    return TK_ERR_NOT_FOUND;
  }
  // A null buffer asks for the full length only.
  if (!pvBuffer) {
    *puiBufferLen = pElement->uiDataLength;
    return TK_OK;
  }
  // A short buffer is not an error: a 10-byte value read into 4 bytes copies 4, reports 4 and
  // returns TK_OK. A caller that must notice the cut has to ask for the length first.
  const TKUINT uiCopy =
      pElement->uiDataLength < *puiBufferLen ? pElement->uiDataLength : *puiBufferLen;
  if (uiCopy) {
    memcpy(pvBuffer, valuePtr(pElement), uiCopy);
  }
  *puiBufferLen = uiCopy;
  return TK_OK;
}
