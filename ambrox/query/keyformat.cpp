// The data vector's index forms: writing and reading index keys and index
// entry data (the layouts are in datavector.h).
#include "ambrox/query/datavector.h"

#include "ambrox/dom/dict.h"
#include "ambrox/dom/valueforms.h"
#include "ambrox/query/indexdb.h"
#include "ambrox/query/kycollate.h"

#include <cstring>

namespace {

// The index of the handle's dictionary, offline and suspended ones too. A
// dictionary version is read in a transaction's view: a handle without one
// gets a read transaction for the length of the call.
class IndexLookup {
public:
  // The constructor cannot return a status, so m_rc holds the outcome and callers test it before
  // they use m_pIxd. The cast requires that the handle is an F_IndexDb.
  IndexLookup(IF_Db *ifpDb, TKUINT uiIndexNum) : m_pDb(static_cast<F_IndexDb *>(ifpDb)) {
    if (m_pDb->getTransType() == AMBX_NO_TRANS) {
      if ((m_rc = m_pDb->transBegin(AMBX_READ_TRANS, 255, 0)) != TK_OK) {
        return;
      }
      // Set only once transBegin has succeeded, so the destructor ends a transaction begun here
      // and leaves a caller's own one running.
      m_bOwnTrans = true;
    }
    F_Dict *pDict = nullptr;
    if ((m_rc = m_pDb->getDictionary(&pDict)) == TK_OK) {
      m_rc = pDict->getIndex(uiIndexNum, nullptr, &m_pIxd, true);
    }
  }
  // Aborting is enough to end the read transaction. Because it ends here, m_pIxd is to be used
  // only while this object lives.
  ~IndexLookup() {
    if (m_bOwnTrans) {
      (void)m_pDb->transAbort();
    }
  }
  // A copy would abort the same transaction a second time.
  IndexLookup(const IndexLookup &) = delete;
  IndexLookup &operator=(const IndexLookup &) = delete;

  F_IndexDb *m_pDb;
  IXD *m_pIxd = nullptr;
  RCODE m_rc = TK_OK;
  bool m_bOwnTrans = false;
};

// The vector's buffer stream of one key build: made at the first value
// that needs it, opened over each value in turn, released at the end.
class ValueStream {
public:
  ~ValueStream() {
    if (m_pStream) {
      m_pStream->Release();
    }
  }
  // Returns a borrowed pointer: no reference is added for the caller, and the next open() moves
  // the same stream object to another value.
  RCODE open(const void *pvValue, TKUINT uiLength, IF_PosIStream **ppStream) {
    RCODE rc;
    if (!m_pStream && (rc = AmbAllocBufferIStream(&m_pStream)) != TK_OK) {
      return rc;
    }
    // The one stream object serves value after value, so it is closed before it is opened over the
    // next.
    m_pStream->closeStream();
    *ppStream = m_pStream;
    return m_pStream->openStream(static_cast<const char *>(pvValue), uiLength, nullptr);
  }
  void close() {
    if (m_pStream) {
      m_pStream->closeStream();
    }
  }

private:
  IF_BufferIStream *m_pStream = nullptr;
};

// Bodies stay below the length markers, whatever room a caller gives.
inline constexpr TKUINT KY_MAX_BODY = KEY_LOW_MARKER - 1;

// The body of key component uiComponent, which has a value of non-zero
// length, into uiRoom bytes at pucBody.
RCODE componentBody(F_DataVector *pVector, TKUINT uiComponent, ICD *pIcd, ValueStream &stream,
                    TKUINT uiLanguage, TKBYTE *pucBody, TKUINT uiRoom, TKUINT *puiBodyLen,
                    bool *pbTruncated) {
  // The ICD's flags choose the form of the body: the name number for presence, a phonetic code for
  // metaphone, else the collated value. These tests must stay in this order, because a presence or
  // metaphone component also carries a data type in its flags.
  F_VECTOR_ELEMENT *pElement = pVector->getVectorElement(uiComponent);
  const TKUINT uiIcdFlags = pIcd->icdFlags;
  const TKBYTE *pucValue = pVector->valuePtr(pElement);
  TKUINT uiValueLen = pElement->uiDataLength;
  IF_PosIStream *pStream = nullptr;
  RCODE rc;

  *puiBodyLen = 0;
  if (uiIcdFlags & ICD_ON_PRESENCE) {
    if (uiRoom < 4) {
      return TK_ERR_BUFFER_OVERFLOW;
    }
    TKUINT64 ui64Num = 0;
    if ((rc = ambStorage2Number64(pElement->uiDataType, uiValueLen, pucValue, &ui64Num, nullptr)) !=
        TK_OK) {
      return rc;
    }
    // The most significant byte goes first so that bytewise order is numeric order: 300 becomes 00
    // 00 01 2C and sorts after 299, which is 00 00 01 2B.
    pucBody[0] = static_cast<TKBYTE>(ui64Num >> 24);
    pucBody[1] = static_cast<TKBYTE>(ui64Num >> 16);
    pucBody[2] = static_cast<TKBYTE>(ui64Num >> 8);
    pucBody[3] = static_cast<TKBYTE>(ui64Num);
    *puiBodyLen = 4;
    return TK_OK;
  }

  const TKUINT uiIcdType = uiIcdFlags & ICD_DATA_TYPE_MASK;
  if (uiIcdFlags & ICD_ON_METAPHONE) {
    if (uiIcdType != TEXT_DATA_TYPE) {
      return TK_ERR_SYNTAX;
    }
    // The phonetic code of the text's first word, or the number given as
    // a code, collated as a number.
    TKUINT64 ui64Code = 0;
    if (pElement->uiDataType == NUMBER_DATA_TYPE) {
      if ((rc = ambStorage2Number64(pElement->uiDataType, uiValueLen, pucValue, &ui64Code,
                                    nullptr)) != TK_OK) {
        return rc;
      }
    } else if (pElement->uiDataType == TEXT_DATA_TYPE) {
      if ((rc = pVector->getUTF8Ptr(uiComponent, &pucValue, &uiValueLen)) != TK_OK ||
          (rc = stream.open(pucValue, uiValueLen, &pStream)) != TK_OK) {
        return rc;
      }
      TKUINT uiCode = 0;
      rc = f_getNextMetaphone(pStream, &uiCode, nullptr);
      // Closed before the status is looked at, because the same stream is opened again below over
      // the number form of the code.
      stream.close();
      if (rc != TK_OK) {
        // The end of the text before any code means that it holds no word, and a search value
        // without a code cannot form this component. Key generation differs here: it writes an
        // empty component for such a text.
        return rc == TK_ERR_EOF ? TK_ERR_SYNTAX : rc;
      }
      ui64Code = uiCode;
    } else {
      return TK_ERR_SYNTAX;
    }
    TKBYTE ucNum[AMB_MAX_NUM_BUF_SIZE];
    TKUINT uiNumLen = sizeof(ucNum);
    // KYCollateValue reads numbers in their storage form, so the code is converted first and then
    // takes the path of an ordinary number.
    if ((rc = ambNumber64ToStorage(ui64Code, &uiNumLen, ucNum, false, false)) != TK_OK ||
        (rc = stream.open(ucNum, uiNumLen, &pStream)) != TK_OK) {
      return rc;
    }
    TKUINT uiLen = uiRoom;
    rc = KYCollateValue(pucBody, &uiLen, pStream, NUMBER_DATA_TYPE, uiIcdFlags, 0, pIcd->limit,
                        nullptr, nullptr, uiLanguage, false, false, pbTruncated, nullptr);
    stream.close();
    *puiBodyLen = rc == TK_OK ? uiLen : 0;
    return rc;
  }

  if (uiIcdType == TEXT_DATA_TYPE) {
    // For text, pointer and length are both replaced by those of the UTF-8 form. The other types
    // are collated from the bytes the vector stores.
    if ((rc = pVector->getUTF8Ptr(uiComponent, &pucValue, &uiValueLen)) != TK_OK) {
      return rc;
    }
  } else if (uiIcdType == NUMBER_DATA_TYPE && pElement->uiDataType != NUMBER_DATA_TYPE) {
    return DB_ERR_BAD_DATA_TYPE;
  }
  if ((rc = stream.open(pucValue, uiValueLen, &pStream)) != TK_OK) {
    return rc;
  }
  // Only the piece that starts a value is marked as the first substring. A left-truncated element
  // stands for a later piece, and inputKey sets that flag on the way back, so a key read and
  // written again keeps the mark.
  const bool bFirstSubstring =
      (uiIcdFlags & ICD_ON_SUBSTRING) && !(pElement->uiFlags & VECT_SLOT_LEFT_TRUNCATED);
  const bool bDataTruncated = (pElement->uiFlags & VECT_SLOT_RIGHT_TRUNCATED) != 0;
  TKUINT uiLen = uiRoom;
  rc = KYCollateValue(pucBody, &uiLen, pStream, uiIcdType, uiIcdFlags, pIcd->compareRules,
                      pIcd->limit, nullptr, nullptr, uiLanguage, bFirstSubstring, bDataTruncated,
                      pbTruncated, nullptr);
  stream.close();
  *puiBodyLen = rc == TK_OK ? uiLen : 0;
  return rc;
}

} // namespace

// ---------------------------------------------------------------------------
// Interface forms
// ---------------------------------------------------------------------------

RCODE F_DataVector::outputKey(IF_Db *pDb, TKUINT uiIndexNum, TKUINT, TKBYTE *pucKeyBuf,
                              TKUINT uiKeyBufSize, TKUINT *puiKeyLen) {
  // The lookup object stays alive until the inner outputKey has returned, which keeps the index
  // definition inside the transaction it was read in. The tail is written in full: the document id
  // and the node ids.
  IndexLookup index(pDb, uiIndexNum);
  if (index.m_rc != TK_OK) {
    *puiKeyLen = 0;
    return index.m_rc;
  }
  return outputKey(index.m_pIxd, SEARCH_MATCH_IDS | SEARCH_MATCH_DOC_ID, pucKeyBuf, uiKeyBufSize,
                   puiKeyLen, 0);
}

RCODE F_DataVector::outputData(IF_Db *pDb, TKUINT uiIndexNum, TKBYTE *pucDataBuf,
                               TKUINT uiDataBufSize, TKUINT *puiDataLen) {
  IndexLookup index(pDb, uiIndexNum);
  if (index.m_rc != TK_OK) {
    *puiDataLen = 0;
    return index.m_rc;
  }
  return outputData(index.m_pIxd, pucDataBuf, uiDataBufSize, puiDataLen);
}

RCODE F_DataVector::inputKey(IF_Db *pDb, TKUINT uiIndexNum, const TKBYTE *pucKey, TKUINT uiKeyLen) {
  // The status of a failed lookup is returned as it is, and the vector is not touched.
  IndexLookup index(pDb, uiIndexNum);
  return index.m_rc == TK_OK ? inputKey(index.m_pIxd, pucKey, uiKeyLen) : index.m_rc;
}

RCODE F_DataVector::inputData(IF_Db *pDb, TKUINT uiIndexNum, const TKBYTE *pucData,
                              TKUINT uiInputLen) {
  IndexLookup index(pDb, uiIndexNum);
  return index.m_rc == TK_OK ? inputData(index.m_pIxd, pucData, uiInputLen) : index.m_rc;
}

// ---------------------------------------------------------------------------
// Keys
// ---------------------------------------------------------------------------

RCODE F_DataVector::outputKey(IXD *pIxd, TKUINT uiIdMatchFlags, TKBYTE *pucKeyBuf,
                              TKUINT uiKeyBufSize, TKUINT *puiKeyLen, TKUINT uiCallerFlag) {
  TKBYTE ucTail[MAX_ID_TAIL_SIZE];
  TKUINT uiTailLen = 0;
  RCODE rc;

  *puiKeyLen = 0;
  // The tail is encoded aside first, because its length decides how much of the buffer is left for
  // the components in front of it.
  if (uiIdMatchFlags & (SEARCH_MATCH_IDS | SEARCH_MATCH_DOC_ID)) {
    TKBYTE *pucPos = ucTail;
    const TKBYTE *pucEnd = ucTail + sizeof(ucTail);
    if ((rc = f_encodeSEN(m_ui64DocumentID, &pucPos, pucEnd)) != TK_OK) {
      return TK_ERR_BUFFER_OVERFLOW;
    }
    if (uiIdMatchFlags & SEARCH_MATCH_IDS) {
      // One id is written for each key, data and context component, since a reader finds an id by
      // its position in the tail alone.
      const TKUINT uiIds = pIxd->keyIcdCount + pIxd->dataIcdCount + pIxd->contextIcdCount;
      for (TKUINT uiLoop = 0; uiLoop < uiIds; uiLoop++) {
        if ((rc = f_encodeSEN(getID(uiLoop), &pucPos, pucEnd)) != TK_OK) {
          return TK_ERR_BUFFER_OVERFLOW;
        }
      }
    }
    uiTailLen = static_cast<TKUINT>(pucPos - ucTail);
    // Equality fails too: the components need room in front of the tail. The test also keeps the
    // subtraction for uiRoom below from wrapping.
    if (uiTailLen >= uiKeyBufSize) {
      return TK_ERR_BUFFER_OVERFLOW;
    }
  }

  const TKUINT uiRoom = uiKeyBufSize - uiTailLen;
  TKUINT uiPos = 0;
  ValueStream stream;
  TKUINT uiComponent = 0;
  for (ICD *pIcd = pIxd->firstKeyIcd; pIcd; pIcd = pIcd->nextKeyOrContext, uiComponent++) {
    // uiPos never passes uiRoom, as each body is held to the room left, so the unsigned difference
    // cannot wrap.
    if (uiRoom - uiPos < 2) {
      return TK_ERR_BUFFER_OVERFLOW;
    }
    TKBYTE *pucWord = pucKeyBuf + uiPos;
    // The word's two bytes are set aside now and filled after the body, when its length and
    // whether it was cut are known.
    uiPos += 2;
    F_VECTOR_ELEMENT *pElement = valueElement(uiComponent);
    if (!pElement) {
      // A component without a value gets a plain zero word, without uiCallerFlag. A component with
      // a value of length zero also has no body, but its word carries that flag.
      ambPutKeyWord(pucWord, 0);
      continue;
    }
    TKUINT uiBodyLen = 0;
    bool bTruncated = false;
    if (pElement->uiDataLength) {
      TKUINT uiBodyRoom = uiRoom - uiPos;
      if (uiBodyRoom > KY_MAX_BODY) {
        uiBodyRoom = KY_MAX_BODY;
      }
      if ((rc = componentBody(this, uiComponent, pIcd, stream, pIxd->language, pucKeyBuf + uiPos,
                              uiBodyRoom, &uiBodyLen, &bTruncated)) != TK_OK) {
        return rc;
      }
    }
    // Length and flags share one word, which is why the body was held to KY_MAX_BODY above.
    ambPutKeyWord(pucWord, uiBodyLen | (bTruncated ? TRUNCATED_FLAG : 0) | uiCallerFlag);
    uiPos += uiBodyLen;
  }
  if (uiTailLen) {
    memcpy(pucKeyBuf + uiPos, ucTail, uiTailLen);
  }
  *puiKeyLen = uiPos + uiTailLen;
  return TK_OK;
}

// Reverses outputKey for a key with a complete id tail; one written without SEARCH_MATCH_IDS ends
// too early and gives TK_ERR_BAD_SEN. Components read before a failure stay in the vector.
RCODE F_DataVector::inputKey(IXD *pIxd, const TKBYTE *pucKey, TKUINT uiKeyLen) {
  const TKBYTE *pucPos = pucKey;
  const TKBYTE *pucEnd = pucKey + uiKeyLen;
  TKBYTE ucWork[MAX_KEY_BUF_SIZE];
  TKUINT uiComponent = 0;
  RCODE rc;

  for (ICD *pIcd = pIxd->firstKeyIcd; pIcd; pIcd = pIcd->nextKeyOrContext, uiComponent++) {
    if (pucEnd - pucPos < 2) {
      return TK_ERR_BTREE_ERROR;
    }
    const TKUINT uiWord = ambGetKeyWord(pucPos);
    pucPos += 2;
    const TKUINT uiLen = uiWord & KEY_COMPONENT_LENGTH_MASK;
    const bool bTruncated = (uiWord & TRUNCATED_FLAG) != 0;
    // The length comes from the key itself, so it is checked against the bytes left before any of
    // the body is read.
    if (uiLen > static_cast<TKUINT>(pucEnd - pucPos)) {
      return TK_ERR_BTREE_ERROR;
    }
    const TKUINT uiIcdFlags = pIcd->icdFlags;
    const bool bRoot = pIcd->dictNum == ELM_ROOT_TAG;
    TKUINT uiNameId = pIcd->dictNum;

    if (!uiLen) {
      if ((uiIcdFlags & ICD_ON_PRESENCE) && bRoot) {
        // A document root of whatever name matches this component, and an empty body does not tell
        // which, so the name number is 0 instead of the tag.
        uiNameId = 0;
      }
    } else if (uiIcdFlags & ICD_ON_PRESENCE) {
      if (uiLen != 4 || bTruncated) {
        return TK_ERR_BTREE_ERROR;
      }
      const TKUINT uiNum = (static_cast<TKUINT>(pucPos[0]) << 24) |
                           (static_cast<TKUINT>(pucPos[1]) << 16) |
                           (static_cast<TKUINT>(pucPos[2]) << 8) | pucPos[3];
      // For a root component the body holds the name of the element that was found. For any other
      // it can only repeat the component's own number, so a different one means a damaged key.
      if (bRoot) {
        uiNameId = uiNum;
      } else if (uiNum != pIcd->dictNum) {
        return TK_ERR_BTREE_ERROR;
      }
      if ((rc = setUINT(uiComponent, uiNum)) != TK_OK) {
        return rc;
      }
    } else {
      const TKUINT uiIcdType = uiIcdFlags & ICD_DATA_TYPE_MASK;
      bool bFirstSubstring = false;
      if ((uiIcdFlags & ICD_ON_METAPHONE) || uiIcdType == NUMBER_DATA_TYPE) {
        if (bTruncated) {
          return TK_ERR_BTREE_ERROR;
        }
        TKUINT uiStorageLen = sizeof(ucWork);
        if ((rc = ambCollationNum2StorageNum(pucPos, uiLen, ucWork, &uiStorageLen)) != TK_OK ||
            (rc = storeValue(uiComponent, NUMBER_DATA_TYPE, ucWork, uiStorageLen)) != TK_OK) {
          return rc;
        }
      } else if (uiIcdType == BINARY_DATA_TYPE) {
        if (uiLen > sizeof(ucWork)) {
          return TK_ERR_BUFFER_OVERFLOW;
        }
        if ((rc = storeValue(uiComponent, BINARY_DATA_TYPE, pucPos, uiLen)) != TK_OK) {
          return rc;
        }
      } else if (uiIcdType == TEXT_DATA_TYPE) {
        TKUINT uiStorageLen = sizeof(ucWork);
        bool bKeyTruncated = false;
        if ((rc = ambColText2StorageText(pucPos, uiLen, ucWork, &uiStorageLen, pIxd->language,
                                         &bKeyTruncated, &bFirstSubstring)) != TK_OK) {
          return rc;
        }
        // The cut is recorded twice, in the word and in the collated text. Both must agree.
        if (bKeyTruncated != bTruncated) {
          return TK_ERR_BTREE_ERROR;
        }
        if ((rc = storeValue(uiComponent, TEXT_DATA_TYPE, ucWork, uiStorageLen)) != TK_OK) {
          return rc;
        }
      } else {
        return TK_ERR_DATA_ERROR;
      }
      if ((uiIcdFlags & ICD_ON_SUBSTRING) && !bFirstSubstring) {
        setLeftTruncated(uiComponent);
      }
      if (bTruncated) {
        setRightTruncated(uiComponent);
      }
    }
    pucPos += uiLen;
    if ((rc = setNameId(uiComponent, uiNameId, (uiIcdFlags & ICD_ATTRIBUTE) != 0, false)) !=
        TK_OK) {
      return rc;
    }
  }

  // The id tail: the document id, then a node id per key, data and context
  // component.
  TKUINT64 ui64Id = 0;
  if (f_decodeSEN64(&pucPos, pucEnd, &ui64Id) != TK_OK) {
    return TK_ERR_BAD_SEN;
  }
  m_ui64DocumentID = ui64Id;
  uiComponent = 0;
  // Component numbers run on through the three lists. With two key, one data and one context
  // component, the keys are 0 and 1, the data component 2 and the context component 3.
  ICD *pLists[3] = {pIxd->firstKeyIcd, pIxd->firstDataIcd, pIxd->firstContextIcd};
  for (TKUINT uiList = 0; uiList < 3; uiList++) {
    for (ICD *pIcd = pLists[uiList]; pIcd;
         pIcd = uiList == 1 ? pIcd->nextData : pIcd->nextKeyOrContext, uiComponent++) {
      // Key components got their names in the loop above. Setting them again from dictNum would
      // replace the real name of a root element with the tag.
      if (uiList && (rc = setNameId(uiComponent, pIcd->dictNum,
                                    (pIcd->icdFlags & ICD_ATTRIBUTE) != 0, true)) != TK_OK) {
        return rc;
      }
      if (f_decodeSEN64(&pucPos, pucEnd, &ui64Id) != TK_OK) {
        return TK_ERR_BAD_SEN;
      }
      // An id of 0 means that the component had no node, so no id is set for it.
      if (ui64Id && (rc = setID(uiComponent, ui64Id)) != TK_OK) {
        return rc;
      }
    }
  }
  return TK_OK;
}

// ---------------------------------------------------------------------------
// Entry data
// ---------------------------------------------------------------------------

RCODE F_DataVector::outputData(IXD *pIxd, TKBYTE *pucDataBuf, TKUINT uiDataBufSize,
                               TKUINT *puiDataLen) {
  TKUINT uiPos = 0;
  TKUINT uiCounted = 0;
  // Data components are numbered after the key components, as in the id tail.
  TKUINT uiComponent = pIxd->keyIcdCount;
  *puiDataLen = 0;
  for (ICD *pIcd = pIxd->firstDataIcd; pIcd; pIcd = pIcd->nextData, uiComponent++) {
    F_VECTOR_ELEMENT *pElement = valueElement(uiComponent);
    const TKUINT uiLen = pElement ? pElement->uiDataLength : 0;
    const TKUINT uiSENLen = f_getSENByteCount(uiLen);
    // The length word is tested first, so that the second subtraction cannot wrap. On overflow the
    // length reported covers the components before this one that count.
    if (uiDataBufSize - uiPos < uiSENLen || uiDataBufSize - uiPos - uiSENLen < uiLen) {
      *puiDataLen = uiCounted;
      return TK_ERR_BUFFER_OVERFLOW;
    }
    TKBYTE *pucOut = pucDataBuf + uiPos;
    f_encodeSEN(uiLen, &pucOut, static_cast<TKUINT>(0));
    if (uiLen) {
      memcpy(pucOut, valuePtr(pElement), uiLen);
    }
    uiPos += uiSENLen + uiLen;
    // Empty components at the end are written but not counted.
    if (uiLen) {
      // For values of 3, 0 and 0 bytes with one-byte length words, 6 bytes are written and 4 are
      // counted. An empty component between two filled ones does count, because the reader needs
      // its place.
      uiCounted = uiPos;
    }
  }
  *puiDataLen = uiCounted;
  return TK_OK;
}

// Reads what outputData wrote. Names are set for all data components, also for those past the end
// of the data, which outputData did not count; these get no value here.
RCODE F_DataVector::inputData(IXD *pIxd, const TKBYTE *pucData, TKUINT uiInputLen) {
  const TKBYTE *pucPos = pucData;
  const TKBYTE *pucEnd = pucData + uiInputLen;
  TKUINT uiComponent = pIxd->keyIcdCount;
  RCODE rc;
  for (ICD *pIcd = pIxd->firstDataIcd; pIcd; pIcd = pIcd->nextData, uiComponent++) {
    if ((rc = setNameId(uiComponent, pIcd->dictNum, (pIcd->icdFlags & ICD_ATTRIBUTE) != 0, true)) !=
        TK_OK) {
      return rc;
    }
    if (pucPos >= pucEnd) {
      continue;
    }
    TKUINT64 ui64Len = 0;
    // The length is compared as a 64-bit number before it is narrowed, so a huge one cannot shrink
    // into range.
    if (f_decodeSEN64(&pucPos, pucEnd, &ui64Len) != TK_OK ||
        ui64Len > static_cast<TKUINT64>(pucEnd - pucPos)) {
      return TK_ERR_DATA_ERROR;
    }
    const TKUINT uiLen = static_cast<TKUINT>(ui64Len);
    // Length 0 stores nothing, so a value that was empty and one that was missing read back alike.
    if (uiLen && (rc = storeValue(uiComponent, pIcd->icdFlags & ICD_DATA_TYPE_MASK, pucPos,
                                  uiLen)) != TK_OK) {
      return rc;
    }
    pucPos += uiLen;
  }
  return TK_OK;
}
