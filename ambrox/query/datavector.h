// The data vector (F_DataVector, public interface IF_DataVector in
// ambrox.h) and the byte format of index keys and index entry data that it
// writes and reads.
//
// Key layout, for each key component of the index in key order:
//   - a 16-bit word, little-endian: bits 0-11 the body's length, 0x1000 the
//     caller flag of outputKey (search keys built by the engine), 0x8000 the
//     body stands for a value cut short by the component's limit; 0 means
//     the component is missing;
//   - the body: a presence component's element or attribute number (4
//     bytes, big-endian); a number's collation number; a text's collated
//     key text; a binary value's bytes (cut to the limit).
// Then, for keys built with id flags (every stored key), the id tail of SEN
// numbers: the document id and, with SEARCH_MATCH_IDS, the node id of every
// key, data and context component. The key comparison (ixkey.h) also knows
// the length markers 0xFFE and 0xFFF and the word bits 0x2000 and 0x4000 of
// search-key bounds, which this writer never sets and its reader ignores.
//
// Entry data: per data component, a SEN length and the stored value.
//
// Memory: the first 6 components and 32 value bytes live in the object;
// beyond that the component array grows by 32 components and the value
// buffer to the need plus 512 bytes. Space of the value buffer is reused
// only by a component whose earlier value was at least as long, and given
// back only by reset.
//
// Threading: a vector belongs to one thread.
#ifndef AMBROX_QUERY_DATAVECTOR_H
#define AMBROX_QUERY_DATAVECTOR_H

#include "ambrox/ambrox.h"

struct IXD;
struct ICD;

// Component flags.
inline constexpr TKUINT VECT_SLOT_HAS_DATA = 0x01;
inline constexpr TKUINT VECT_SLOT_HAS_ID = 0x02;
inline constexpr TKUINT VECT_SLOT_RIGHT_TRUNCATED = 0x04;
inline constexpr TKUINT VECT_SLOT_LEFT_TRUNCATED = 0x08;
inline constexpr TKUINT VECT_SLOT_HAS_NAME_ID = 0x10;
inline constexpr TKUINT VECT_SLOT_IS_ATTR = 0x20;
inline constexpr TKUINT VECT_SLOT_IS_DATA = 0x40;

// Key word bits.
inline constexpr TKUINT KEY_COMPONENT_LENGTH_MASK = 0x0FFF;
inline constexpr TKUINT KEY_LOW_MARKER = 0x0FFE;  // lowest possible component
inline constexpr TKUINT KEY_HIGH_MARKER = 0x0FFF; // highest possible component
inline constexpr TKUINT SEARCH_KEY_FLAG = 0x1000; // built from a data vector
inline constexpr TKUINT EXCLUSIVE_GT_FLAG = 0x2000;
inline constexpr TKUINT EXCLUSIVE_LT_FLAG = 0x4000;
inline constexpr TKUINT TRUNCATED_FLAG = 0x8000;

// The largest id tail and the buffers the engine's own callers use.
inline constexpr TKUINT MAX_ID_TAIL_SIZE = 256;
inline constexpr TKUINT MAX_KEY_BUF_SIZE = 1024;
// Data type reported for a component without a value.
inline constexpr TKUINT VECT_NO_DATA_TYPE = 15;
// Inline room of a new vector.
inline constexpr TKUINT VECT_INLINE_COMPONENTS = 6;
inline constexpr TKUINT VECT_INLINE_VALUE_BYTES = 32;

// Writes and reads a key word explicitly little-endian.
inline void ambPutKeyWord(TKBYTE *pucDest, TKUINT uiWord) {
  pucDest[0] = static_cast<TKBYTE>(uiWord);
  pucDest[1] = static_cast<TKBYTE>(uiWord >> 8);
}
inline TKUINT ambGetKeyWord(const TKBYTE *pucSrc) {
  return static_cast<TKUINT>(pucSrc[0]) | (static_cast<TKUINT>(pucSrc[1]) << 8);
}

// One component of a vector.
struct F_VECTOR_ELEMENT {
  TKUINT64 ui64NodeId; // valid with VECT_SLOT_HAS_ID
  TKUINT64 ui64NameId; // valid with VECT_SLOT_HAS_NAME_ID
  TKUINT uiFlags;      // VECT_SLOT_*
  TKUINT uiDataType;   // valid with VECT_SLOT_HAS_DATA
  TKUINT uiDataLength; // bytes of the stored value
  // The value itself up to 8 bytes, else its offset in the value buffer.
  union {
    TKBYTE ucData[8];
    TKUINT uiOffset;
  } value;
};

class F_DataVector : public IF_DataVector {
public:
  F_DataVector();
  // Frees the component array and value buffer unless they are the inline
  // ones.
  ~F_DataVector() override;
  F_DataVector(const F_DataVector &) = delete;
  F_DataVector &operator=(const F_DataVector &) = delete;

  // ---- IF_DataVector ----
  void setDocumentID(TKUINT64 ui64DocumentID) override { m_ui64DocumentID = ui64DocumentID; }
  RCODE setID(TKUINT uiComponent, TKUINT64 ui64NodeId) override;
  RCODE setNameId(TKUINT uiComponent, TKUINT uiNameId, bool bIsAttr,
                  bool bIsDataComponent) override;
  RCODE setINT(TKUINT uiComponent, TKINT iNum) override;
  RCODE setINT64(TKUINT uiComponent, TKINT64 i64Num) override;
  RCODE setUINT(TKUINT uiComponent, TKUINT uiNum) override;
  RCODE setUINT64(TKUINT uiComponent, TKUINT64 ui64Num) override;
  RCODE setUnicode(TKUINT uiComponent, const TKUINT16 *puzUnicode) override;
  RCODE setUTF8(TKUINT uiComponent, const TKBYTE *pszUTF8, TKUINT uiBytesInBuffer = 0) override;
  RCODE setBinary(TKUINT uiComponent, const void *pvBinary, TKUINT uiBinaryLen) override;
  void setRightTruncated(TKUINT uiComponent) override;
  void setLeftTruncated(TKUINT uiComponent) override;
  void clearRightTruncated(TKUINT uiComponent) override;
  void clearLeftTruncated(TKUINT uiComponent) override;
  bool isRightTruncated(TKUINT uiComponent) override;
  bool isLeftTruncated(TKUINT uiComponent) override;
  TKUINT64 getDocumentID() override { return m_ui64DocumentID; }
  TKUINT64 getID(TKUINT uiComponent) override;
  TKUINT getNameId(TKUINT uiComponent) override;
  bool isAttr(TKUINT uiComponent) override;
  bool isDataComponent(TKUINT uiComponent) override;
  bool isKeyComponent(TKUINT uiComponent) override;
  TKUINT getDataLength(TKUINT uiComponent) override;
  TKUINT getDataType(TKUINT uiComponent) override;
  RCODE getUTF8Ptr(TKUINT uiComponent, const TKBYTE **ppszUTF8, TKUINT *puiBufLen) override;
  RCODE getINT(TKUINT uiComponent, TKINT *piNum) override;
  RCODE getINT64(TKUINT uiComponent, TKINT64 *pi64Num) override;
  RCODE getUINT(TKUINT uiComponent, TKUINT *puiNum) override;
  RCODE getUINT64(TKUINT uiComponent, TKUINT64 *pui64Num) override;
  RCODE getUnicode(TKUINT uiComponent, TKUINT16 **ppuzUnicode) override;
  RCODE getUnicode(TKUINT uiComponent, TKUINT16 *puzUnicode, TKUINT *puiBufLen) override;
  RCODE getUnicode(TKUINT uiComponent, F_DynaBuf *pBuffer) override;
  RCODE getUTF8(TKUINT uiComponent, TKBYTE *pszUTF8, TKUINT *puiBufLen) override;
  RCODE getBinary(TKUINT uiComponent, void *pvBuffer, TKUINT *puiBufferLen) override;
  RCODE outputKey(IF_Db *pDb, TKUINT uiIndexNum, TKUINT uiMatchFlags, TKBYTE *pucKeyBuf,
                  TKUINT uiKeyBufSize, TKUINT *puiKeyLen) override;
  RCODE outputData(IF_Db *pDb, TKUINT uiIndexNum, TKBYTE *pucDataBuf, TKUINT uiDataBufSize,
                   TKUINT *puiDataLen) override;
  RCODE inputKey(IF_Db *pDb, TKUINT uiIndexNum, const TKBYTE *pucKey, TKUINT uiKeyLen) override;
  RCODE inputData(IF_Db *pDb, TKUINT uiIndexNum, const TKBYTE *pucData, TKUINT uiInputLen) override;
  void reset() override;
  const void *getDataPtr(TKUINT uiComponent) override;

  // ---- Engine-internal forms ----

  // Builds the key of pIxd into pucKeyBuf (uiKeyBufSize bytes) with the id
  // flags SEARCH_MATCH_IDS / SEARCH_MATCH_DOC_ID (0 for none) and OR-s
  // uiCallerFlag into the word of every key component that has a value. The
  // engine's callers pass a 1024-byte buffer and SEARCH_KEY_FLAG.
  // TK_ERR_BUFFER_OVERFLOW: an id tail over 256 bytes or not shorter than
  // the buffer, no room for a word or a presence body, a body that does not
  // fit (the collation's refusal); DB_ERR_KEY_OVERFLOW: no room at all for
  // a body; TK_ERR_SYNTAX: a metaphone component without a text or number
  // value or code, or on a component whose data type is not text;
  // a metaphone component's body is the phonetic code of its text's first
  // word (a number value is taken as the code), collated as a number;
  // DB_ERR_BAD_DATA_TYPE: a text component with a value that is not
  // text, a number component with one that is not a number, a presence
  // component with one that is neither; the collation's statuses; TK_ERR_MEM.
  RCODE outputKey(IXD *pIxd, TKUINT uiIdMatchFlags, TKBYTE *pucKeyBuf, TKUINT uiKeyBufSize,
                  TKUINT *puiKeyLen, TKUINT uiCallerFlag);
  // Entry data of pIxd's data components; see the interface form.
  RCODE outputData(IXD *pIxd, TKBYTE *pucDataBuf, TKUINT uiDataBufSize, TKUINT *puiDataLen);
  // Reads a key of pIxd (see the interface form for the statuses).
  RCODE inputKey(IXD *pIxd, const TKBYTE *pucKey, TKUINT uiKeyLen);
  // Reads entry data of pIxd. A length or value that runs past the data:
  // TK_ERR_DATA_ERROR. A data component of length 0 gets no value.
  RCODE inputData(IXD *pIxd, const TKBYTE *pucData, TKUINT uiInputLen);

  // Stores a value of uiLength bytes (copied from pvValue when it is not
  // null) in the component, making it exist; *ppvPlace (optional) gets the
  // value's place. TK_ERR_MEM; a component made to exist stays.
  RCODE storeValue(TKUINT uiComponent, TKUINT uiDataType, const void *pvValue, TKUINT uiLength,
                   void **ppvPlace = nullptr);
  // Makes component uiComponent exist. TK_ERR_MEM.
  RCODE allocVectorArray(TKUINT uiComponent);

  // The component or null when it does not exist.
  F_VECTOR_ELEMENT *getVectorElement(TKUINT uiComponent) {
    return uiComponent < m_uiNumElements ? &m_pVectorElements[uiComponent] : nullptr;
  }
  // The value's bytes of a component (which has a value).
  const TKBYTE *valuePtr(const F_VECTOR_ELEMENT *pElement) const {
    return pElement->uiDataLength <= sizeof(pElement->value.ucData)
               ? pElement->value.ucData
               : m_pucDataBuf + pElement->value.uiOffset;
  }
  TKUINT getNumElements() const { return m_uiNumElements; }
  TKUINT getElementCapacity() const { return m_uiVectorSize; }
  TKUINT getDataBufSize() const { return m_uiDataBufLength; }
  TKUINT getDataBufOffset() const { return m_uiDataBufOffset; }
  bool usesInlineElements() const { return m_pVectorElements == m_VectorArray; }
  bool usesInlineData() const { return m_pucDataBuf == m_ucIntDataBuf; }

private:
  // The component with a value, or null (and TK_ERR_NOT_FOUND for the
  // getters).
  F_VECTOR_ELEMENT *valueElement(TKUINT uiComponent) {
    F_VECTOR_ELEMENT *pElement = getVectorElement(uiComponent);
    return pElement && (pElement->uiFlags & VECT_SLOT_HAS_DATA) ? pElement : nullptr;
  }
  RCODE storeNumber(TKUINT uiComponent, TKUINT64 ui64Num, bool bNegative);

  F_VECTOR_ELEMENT *m_pVectorElements;
  TKUINT m_uiVectorSize;
  TKUINT m_uiNumElements;
  TKBYTE *m_pucDataBuf;
  TKUINT m_uiDataBufLength;
  TKUINT m_uiDataBufOffset;
  TKUINT64 m_ui64DocumentID;
  F_VECTOR_ELEMENT m_VectorArray[VECT_INLINE_COMPONENTS];
  TKBYTE m_ucIntDataBuf[VECT_INLINE_VALUE_BYTES];
};

#endif // AMBROX_QUERY_DATAVECTOR_H
