// Index key comparison, the comparer object and the old-value list.
#include "ambrox/query/ixkey.h"

#include "ambrox/dom/dict.h"
#include "ambrox/dom/nodecache.h"
#include "ambrox/dom/valueforms.h"
#include "ambrox/query/datavector.h"
#include "ambrox/query/indexdb.h"
#include "ambrox/query/keygen.h"

#include <cstring>

// ---------------------------------------------------------------------------
// Old values
// ---------------------------------------------------------------------------

namespace {

// Order of entries: node type, collection, node id, name number.
int compareOldNode(const F_OLD_NODE &entry, TKUINT uiNodeType, TKUINT uiCollection,
                   TKUINT64 ui64NodeId, TKUINT uiNameId) {
  // The first field that differs decides. The sign says where the entry lies relative to the
  // sought node, and the binary search in findNodeInList picks its half by it.
  if (entry.ui32NodeType != uiNodeType) {
    return entry.ui32NodeType < uiNodeType ? -1 : 1;
  }
  if (entry.uiCollection != uiCollection) {
    return entry.uiCollection < uiCollection ? -1 : 1;
  }
  if (entry.ui64NodeId != ui64NodeId) {
    return entry.ui64NodeId < ui64NodeId ? -1 : 1;
  }
  if (entry.uiNameId != uiNameId) {
    return entry.uiNameId < uiNameId ? -1 : 1;
  }
  return 0;
}

} // namespace

// Only the entry array is freed here. The value copies are not heap blocks of their own; saveValue
// takes them from m_pool.
F_OldNodeList::~F_OldNodeList() {
  if (m_pNodeList) {
    f_free(&m_pNodeList);
  }
}

// Binary search over the sorted entries. On a miss the value outputs stay untouched and the insert
// position is where the entry would keep the order. With node ids 3, 7, 9 and 8 sought, other
// fields equal, the middle entry 7 moves the low end to 2, then 9 moves the high end to 2, so the
// position is 2.
bool F_OldNodeList::findNodeInList(TKUINT uiNodeType, TKUINT uiCollection, TKUINT64 ui64NodeId,
                                   TKUINT uiNameId, const void **ppvValue, TKUINT *puiValueLen,
                                   TKUINT *puiInsertPos) {
  TKUINT uiLow = 0;
  TKUINT uiHigh = m_uiNodeCount;
  while (uiLow < uiHigh) {
    // Adding half the distance to the low end cannot overflow, as a sum of both ends could.
    const TKUINT uiMid = uiLow + (uiHigh - uiLow) / 2;
    const int iCmp =
        compareOldNode(m_pNodeList[uiMid], uiNodeType, uiCollection, ui64NodeId, uiNameId);
    if (!iCmp) {
      if (ppvValue) {
        *ppvValue = m_pNodeList[uiMid].pvValue;
      }
      if (puiValueLen) {
        *puiValueLen = m_pNodeList[uiMid].uiValueLen;
      }
      if (puiInsertPos) {
        *puiInsertPos = uiMid;
      }
      return true;
    }
    if (iCmp < 0) {
      uiLow = uiMid + 1;
    } else {
      // The high end is exclusive and stays at this entry, since the sought one may have to go
      // right before it.
      uiHigh = uiMid;
    }
  }
  if (puiInsertPos) {
    *puiInsertPos = uiLow;
  }
  return false;
}

// The first value saved for a node wins: a later call for the same node returns TK_OK and changes
// nothing. The count and the entries are altered only after the array growth and the value copy
// have succeeded, so a failed call leaves the list's contents as they were.
RCODE F_OldNodeList::saveValue(TKUINT uiNodeType, TKUINT uiCollection, TKUINT64 ui64NodeId,
                               TKUINT uiNameId, const void *pvValue, TKUINT uiValueLen) {
  TKUINT uiPos = 0;
  if (findNodeInList(uiNodeType, uiCollection, ui64NodeId, uiNameId, nullptr, nullptr, &uiPos)) {
    return TK_OK;
  }
  RCODE rc;
  if (m_uiNodeCount == m_uiListSize) {
    // The reallocation works on a local pointer, so the member pointer and its capacity change
    // together and only on success.
    F_OLD_NODE *pNew = m_pNodeList;
    const TKUINT uiNewSize =
        f_grownCapacity(m_uiListSize, m_uiNodeCount + 1, 20, sizeof(F_OLD_NODE));
    if (!uiNewSize) {
      return TK_ERR_MEM;
    }
    if ((rc = f_realloc(sizeof(F_OLD_NODE) * uiNewSize, &pNew)) != TK_OK) {
      return rc;
    }
    m_pNodeList = pNew;
    m_uiListSize = uiNewSize;
  }
  void *pvCopy = nullptr;
  // An empty value still gets an entry, with a null pointer and length zero. A lookup then returns
  // true, which keeps "the value was empty" apart from "nothing was saved".
  if (uiValueLen) {
    if ((rc = m_pool.poolAlloc(uiValueLen, &pvCopy)) != TK_OK) {
      return rc;
    }
    memcpy(pvCopy, pvValue, uiValueLen);
  }
  // Opens a gap at the insert position. With 5 entries and position 2, entries 2 to 4 move to 3 to
  // 5; at position 5 nothing moves.
  memmove(&m_pNodeList[uiPos + 1], &m_pNodeList[uiPos],
          sizeof(F_OLD_NODE) * (m_uiNodeCount - uiPos));
  F_OLD_NODE &entry = m_pNodeList[uiPos];
  entry.ui32NodeType = static_cast<TKUINT32>(uiNodeType);
  entry.uiCollection = uiCollection;
  entry.ui64NodeId = ui64NodeId;
  entry.uiNameId = uiNameId;
  entry.pvValue = pvCopy;
  entry.uiValueLen = uiValueLen;
  m_uiNodeCount++;
  return TK_OK;
}

// The entry array keeps its capacity for the next round. Value pointers handed out by
// findNodeInList must not be used after this, because the copies belong to the pool being reset.
void F_OldNodeList::resetList() {
  m_uiNodeCount = 0;
  m_pool.poolReset(nullptr, true);
}

// ---------------------------------------------------------------------------
// Helpers
// ---------------------------------------------------------------------------

TKINT ixKeyCompareBinary(const void *pvData1, TKUINT uiLen1, const void *pvData2, TKUINT uiLen2,
                         bool bAscending) {
  // Bytes compare as unsigned, and when one value is a prefix of the other the shorter comes
  // first: 01 02 against 01 02 00 gives -1, or 1 when descending. An empty value may come with a
  // null pointer, as memcmp is then skipped.
  const TKUINT uiCommon = uiLen1 < uiLen2 ? uiLen1 : uiLen2;
  int iCmp = uiCommon ? memcmp(pvData1, pvData2, uiCommon) : 0;
  TKINT iResult;
  if (iCmp) {
    iResult = iCmp < 0 ? -1 : 1;
  } else if (uiLen1 != uiLen2) {
    iResult = uiLen1 < uiLen2 ? -1 : 1;
  } else {
    iResult = 0;
  }
  // Descending order flips the length rule along with the byte order.
  return bAscending ? iResult : -iResult;
}

namespace {

// Steps over one component at pucPos: its word and, unless it is a marker,
// its body. TK_ERR_BTREE_ERROR when the key ends inside either.
RCODE skipComponent(const TKBYTE **ppucPos, const TKBYTE *pucEnd) {
  // The caller's position moves only on success.
  const TKBYTE *pucPos = *ppucPos;
  if (pucEnd - pucPos < 2) {
    return TK_ERR_BTREE_ERROR;
  }
  TKUINT uiLen = ambGetKeyWord(pucPos) & KEY_COMPONENT_LENGTH_MASK;
  pucPos += 2;
  // A marker sits in the length bits but has no body behind it, so it must not be taken as a byte
  // count.
  if (uiLen == KEY_LOW_MARKER || uiLen == KEY_HIGH_MARKER) {
    uiLen = 0;
  }
  // Checked against the bytes left before the pointer moves, so it is never formed beyond the end
  // of the key.
  if (uiLen > static_cast<TKUINT>(pucEnd - pucPos)) {
    return TK_ERR_BTREE_ERROR;
  }
  *ppucPos = pucPos + uiLen;
  return TK_OK;
}

// A SEN of an id tail; a key that ends inside it is damaged.
RCODE decodeTailSEN(const TKBYTE **ppucPos, const TKBYTE *pucEnd, TKUINT64 *pui64Value) {
  return f_decodeSEN64(ppucPos, pucEnd, pui64Value) == TK_OK ? TK_OK : TK_ERR_BTREE_ERROR;
}

// The node id of a cut-short component: the search vector's for a search
// key component, else the key's own from its tail.
RCODE componentNodeId(IXD *pIxd, F_DataVector *pSearchKey, TKUINT uiWord,
                      const TKBYTE *pucComponent, const TKBYTE *pucKeyEnd, TKUINT uiComponent,
                      TKUINT64 *pui64NodeId) {
  // An id of 0, from the vector or for lack of one, is meaningful further on: ixKeyGetUnicode and
  // ixKeyGetBinary then take the value from the search vector instead of from a node.
  if (uiWord & SEARCH_KEY_FLAG) {
    *pui64NodeId = pSearchKey ? pSearchKey->getID(uiComponent) : 0;
    return TK_OK;
  }
  return ixKeyGetNodeId(pIxd, pucComponent, pucKeyEnd, uiComponent, pui64NodeId);
}

// Orders the full values of two equal cut-short components.
RCODE compareFullValues(F_IndexDb *pDb, IXD *pIxd, ICD *pIcd, TKUINT uiComponent,
                        F_DataVector *pSearchKey, F_OldNodeList *pOldNodeList1,
                        F_OldNodeList *pOldNodeList2, TKUINT64 ui64NodeId1, TKUINT64 ui64NodeId2,
                        bool bAscending, TKINT *piCompare) {
  // Each side is fetched with its own old-value list, so one side may see a node as it was before
  // a change while the other sees it as it is now. The ids select the source of each value.
  TKBYTE ucBuf1[64];
  TKBYTE ucBuf2[64];
  F_DynaBuf buf1(ucBuf1, sizeof(ucBuf1));
  F_DynaBuf buf2(ucBuf2, sizeof(ucBuf2));
  const TKUINT uiType = pIcd->icdFlags & ICD_DATA_TYPE_MASK;
  RCODE rc;

  // Text is ordered by the component's compare rules and the index language, not by its bytes.
  if (uiType == TEXT_DATA_TYPE) {
    if ((rc = ixKeyGetUnicode(pDb, pIcd, pIxd->collectionNum, ui64NodeId1, uiComponent,
                              pOldNodeList1, pSearchKey, &buf1)) != TK_OK ||
        (rc = ixKeyGetUnicode(pDb, pIcd, pIxd->collectionNum, ui64NodeId2, uiComponent,
                              pOldNodeList2, pSearchKey, &buf2)) != TK_OK) {
      return rc;
    }
    // A value of fewer than two bytes holds no character.
    const TKUINT uiLen1 = buf1.getDataLength() < 2 ? 0 : buf1.getDataLength();
    const TKUINT uiLen2 = buf2.getDataLength() < 2 ? 0 : buf2.getDataLength();
    TKINT iCmp = 0;
    if ((rc = f_compareUnicodeStrings(
             uiLen1 ? reinterpret_cast<const TKUINT16 *>(buf1.getBufferPtr()) : nullptr, uiLen1,
             false, uiLen2 ? reinterpret_cast<const TKUINT16 *>(buf2.getBufferPtr()) : nullptr,
             uiLen2, false, static_cast<TKUINT32>(pIcd->compareRules), pIxd->language, &iCmp)) !=
        TK_OK) {
      return rc;
    }
    // Reduced to -1, 0 or 1 first, so that negating it for a descending component is well defined.
    iCmp = iCmp < 0 ? -1 : iCmp > 0 ? 1 : 0;
    *piCompare = bAscending ? iCmp : -iCmp;
    return TK_OK;
  }
  if (uiType == BINARY_DATA_TYPE) {
    if ((rc = ixKeyGetBinary(pDb, pIcd, pIxd->collectionNum, ui64NodeId1, uiComponent,
                             pOldNodeList1, pSearchKey, &buf1)) != TK_OK ||
        (rc = ixKeyGetBinary(pDb, pIcd, pIxd->collectionNum, ui64NodeId2, uiComponent,
                             pOldNodeList2, pSearchKey, &buf2)) != TK_OK) {
      return rc;
    }
    *piCompare = ixKeyCompareBinary(buf1.getBufferPtr(), buf1.getDataLength(), buf2.getBufferPtr(),
                                    buf2.getDataLength(), bAscending);
    return TK_OK;
  }
  // Only text and binary components can be settled by their full values; two equal cut-short
  // components of another type end the comparison with an error.
  return TK_ERR_DATA_ERROR;
}

// The saved value of a node in an old-value list, appended to the buffer.
bool appendSavedValue(ICD *pIcd, TKUINT uiCollection, TKUINT64 ui64NodeId,
                      F_OldNodeList *pOldNodeList, F_DynaBuf *pBuffer, RCODE *pRc) {
  // True means the list had the node, and *pRc then holds the result of the append, which may be a
  // failure. On false *pRc is untouched and the caller has to read the stored node. A null list
  // counts as a miss.
  const void *pvValue = nullptr;
  TKUINT uiValueLen = 0;
  const TKUINT uiNodeType = (pIcd->icdFlags & ICD_ATTRIBUTE) ? ATTRIBUTE_NODE : ELEMENT_NODE;
  if (!pOldNodeList ||
      !pOldNodeList->findNodeInList(uiNodeType, uiCollection, ui64NodeId, pIcd->dictNum, &pvValue,
                                    &uiValueLen, nullptr)) {
    return false;
  }
  *pRc = uiValueLen ? pBuffer->appendData(pvValue, uiValueLen) : TK_OK;
  return true;
}

// True when exactly one of the two lists holds a saved value for the node
// of component pIcd: the two sides then see different values of one node.
bool oneSideSaved(IXD *pIxd, ICD *pIcd, TKUINT64 ui64NodeId, F_OldNodeList *pOldNodeList1,
                  F_OldNodeList *pOldNodeList2) {
  // One shared list, or none on either side, cannot make the sides differ, so the lookups are
  // skipped.
  if (pOldNodeList1 == pOldNodeList2) {
    return false;
  }
  const TKUINT uiNodeType = (pIcd->icdFlags & ICD_ATTRIBUTE) ? ATTRIBUTE_NODE : ELEMENT_NODE;
  auto holds = [&](F_OldNodeList *pList) {
    return pList && pList->findNodeInList(uiNodeType, pIxd->collectionNum, ui64NodeId,
                                          pIcd->dictNum, nullptr, nullptr, nullptr);
  };
  return holds(pOldNodeList1) != holds(pOldNodeList2);
}

// The stored value of the component's node: the element ui64NodeId, or its
// attribute of the component's number.
RCODE readNodeValue(F_IndexDb *pDb, ICD *pIcd, TKUINT uiCollection, TKUINT64 ui64NodeId,
                    F_DynaBuf *pStored, TKUINT *puiDataType) {
  if (!pDb) {
    // Nodes are read only through a handle's transaction.
    return TK_ERR_UNSUPPORTED;
  }
  // The pointer starts null and is released after success and failure alike, so a node obtained
  // before a failed read is not leaked.
  F_DOMNode *pNode = nullptr;
  RCODE rc = (pIcd->icdFlags & ICD_ATTRIBUTE)
                 ? pDb->getAttribute(uiCollection, ui64NodeId, pIcd->dictNum, &pNode)
                 : pDb->getNode(uiCollection, ui64NodeId, &pNode);
  if (rc == TK_OK) {
    rc = kyReadStoredValue(pDb, pNode, pStored, puiDataType);
  }
  if (pNode) {
    pNode->Release();
  }
  return rc;
}

} // namespace

// Works from the component's own position, not from the start of the key. It passes this component
// and those after it to reach the id tail, then passes the document id and the ids of earlier
// components. With 3 components and uiComponent 1, it skips components 1 and 2, then the document
// id and the id of component 0, and reads the next id.
RCODE ixKeyGetNodeId(IXD *pIxd, const TKBYTE *pucComponent, const TKBYTE *pucKeyEnd,
                     TKUINT uiComponent, TKUINT64 *pui64NodeId) {
  const TKBYTE *pucPos = pucComponent;
  RCODE rc;
  *pui64NodeId = 0;
  for (TKUINT uiLoop = uiComponent; uiLoop < pIxd->keyIcdCount; uiLoop++) {
    if ((rc = skipComponent(&pucPos, pucKeyEnd)) != TK_OK) {
      return rc;
    }
  }
  // A key with no tail, or one whose tail starts with 0xFF, has no node id to give: the result is
  // 0 with TK_OK.
  if (pucPos >= pucKeyEnd || *pucPos == 0xFF) {
    return TK_OK;
  }
  // The document id, then the ids of the components before this one.
  for (TKUINT uiLoop = 0; uiLoop <= uiComponent; uiLoop++) {
    // The loop runs uiComponent + 1 times, the extra turn being for the document id.
    if ((rc = decodeTailSEN(&pucPos, pucKeyEnd, nullptr)) != TK_OK) {
      return rc;
    }
    // Ending between two ids is allowed and leaves the id at 0; ending inside one is reported as
    // damage by decodeTailSEN.
    if (pucPos >= pucKeyEnd) {
      return TK_OK;
    }
  }
  return decodeTailSEN(&pucPos, pucKeyEnd, pui64NodeId);
}

// The value comes from one of three sources, tried in this order: the search vector when the id is
// 0, then the value saved before a change, then the stored node. Whatever the source, the text is
// added behind what the buffer already holds.
RCODE ixKeyGetUnicode(F_IndexDb *pDb, ICD *pIcd, TKUINT uiCollection, TKUINT64 ui64NodeId,
                      TKUINT uiComponent, F_OldNodeList *pOldNodeList, F_DataVector *pSearchKey,
                      F_DynaBuf *pBuffer) {
  RCODE rc = TK_OK;
  if (!ui64NodeId) {
    if (!pSearchKey) {
      return TK_ERR_NOT_FOUND;
    }
    // The vector's reader replaces the buffer's contents: read aside when
    // something is there already.
    if (!pBuffer->getDataLength()) {
      return pSearchKey->getUnicode(uiComponent, pBuffer);
    }
    TKBYTE ucTmp[64];
    F_DynaBuf tmp(ucTmp, sizeof(ucTmp));
    if ((rc = pSearchKey->getUnicode(uiComponent, &tmp)) != TK_OK) {
      return rc;
    }
    return pBuffer->appendData(tmp.getBufferPtr(), tmp.getDataLength());
  }
  // A saved value is appended byte for byte, without the conversion a stored value gets below, so
  // text in the old-value list has to be in Unicode form already.
  if (appendSavedValue(pIcd, uiCollection, ui64NodeId, pOldNodeList, pBuffer, &rc)) {
    return rc;
  }
  TKBYTE ucStored[128];
  F_DynaBuf stored(ucStored, sizeof(ucStored));
  TKUINT uiDataType = 0;
  if ((rc = readNodeValue(pDb, pIcd, uiCollection, ui64NodeId, &stored, &uiDataType)) != TK_OK) {
    return rc;
  }
  TKBYTE ucUni[256];
  F_DynaBuf uni(ucUni, sizeof(ucUni));
  if ((rc = ambStorage2Unicode(uiDataType, stored.getDataLength(), stored.getBufferPtr(), &uni)) !=
      TK_OK) {
    return rc;
  }
  return pBuffer->appendData(uni.getBufferPtr(), uni.getDataLength());
}

// Same order of sources as ixKeyGetUnicode, but the bytes are passed on unconverted from each of
// them.
RCODE ixKeyGetBinary(F_IndexDb *pDb, ICD *pIcd, TKUINT uiCollection, TKUINT64 ui64NodeId,
                     TKUINT uiComponent, F_OldNodeList *pOldNodeList, F_DataVector *pSearchKey,
                     F_DynaBuf *pBuffer) {
  RCODE rc = TK_OK;
  if (!ui64NodeId) {
    F_VECTOR_ELEMENT *pElement = pSearchKey ? pSearchKey->getVectorElement(uiComponent) : nullptr;
    // A slot without data is an error, whereas a slot with data of length zero is a valid empty
    // value that appends nothing.
    if (!pElement || !(pElement->uiFlags & VECT_SLOT_HAS_DATA)) {
      return TK_ERR_NOT_FOUND;
    }
    return pElement->uiDataLength
               ? pBuffer->appendData(pSearchKey->valuePtr(pElement), pElement->uiDataLength)
               : TK_OK;
  }
  if (appendSavedValue(pIcd, uiCollection, ui64NodeId, pOldNodeList, pBuffer, &rc)) {
    return rc;
  }
  TKBYTE ucStored[128];
  F_DynaBuf stored(ucStored, sizeof(ucStored));
  TKUINT uiDataType = 0;
  if ((rc = readNodeValue(pDb, pIcd, uiCollection, ui64NodeId, &stored, &uiDataType)) != TK_OK) {
    return rc;
  }
  return stored.getDataLength() ? pBuffer->appendData(stored.getBufferPtr(), stored.getDataLength())
                                : TK_OK;
}

// ---------------------------------------------------------------------------
// Key comparison
// ---------------------------------------------------------------------------

RCODE ixKeyCompare(F_IndexDb *pDb, IXD *pIxd, F_DataVector *pSearchKey,
                   F_OldNodeList *pOldNodeList1, F_OldNodeList *pOldNodeList2, bool bCompareDocIds,
                   bool bCompareNodeIds, const void *pvKey1, TKUINT uiKeyLen1, const void *pvKey2,
                   TKUINT uiKeyLen2, TKINT *piCompare) {
  // Walks both keys in step, one component at a time, and the first difference decides. The id
  // tails are reached only when all components are equal. The keys must belong to the index
  // described by pIxd, since its component list steers the walk. *piCompare is to be used only
  // when TK_OK is returned.
  const TKBYTE *pucKey1 = static_cast<const TKBYTE *>(pvKey1);
  const TKBYTE *pucKey2 = static_cast<const TKBYTE *>(pvKey2);
  const TKBYTE *pucEnd1 = pucKey1 + uiKeyLen1;
  const TKBYTE *pucEnd2 = pucKey2 + uiKeyLen2;
  RCODE rc;

  *piCompare = 0;
  TKUINT uiComponent = 0;
  for (ICD *pIcd = pIxd->firstKeyIcd; pIcd; pIcd = pIcd->nextKeyOrContext, uiComponent++) {
    // A key that ends between components orders before one that goes on.
    if (pucKey1 >= pucEnd1 || pucKey2 >= pucEnd2) {
      *piCompare = pucKey1 < pucEnd1 ? 1 : pucKey2 < pucEnd2 ? -1 : 0;
      return TK_OK;
    }
    if (pucEnd1 - pucKey1 < 2 || pucEnd2 - pucKey2 < 2) {
      return TK_ERR_BTREE_ERROR;
    }
    // The word in front of each body holds the length or a marker in its masked bits, and flags in
    // the others.
    const TKUINT uiWord1 = ambGetKeyWord(pucKey1);
    const TKUINT uiWord2 = ambGetKeyWord(pucKey2);
    const TKUINT uiLen1 = uiWord1 & KEY_COMPONENT_LENGTH_MASK;
    const TKUINT uiLen2 = uiWord2 & KEY_COMPONENT_LENGTH_MASK;
    const bool bMarker1 = uiLen1 == KEY_LOW_MARKER || uiLen1 == KEY_HIGH_MARKER;
    const bool bMarker2 = uiLen2 == KEY_LOW_MARKER || uiLen2 == KEY_HIGH_MARKER;
    const TKUINT uiBytes1 = bMarker1 ? 0 : uiLen1;
    const TKUINT uiBytes2 = bMarker2 ? 0 : uiLen2;
    // Both bodies must lie inside their keys before memcmp reads them.
    if (uiBytes1 > static_cast<TKUINT>(pucEnd1 - pucKey1 - 2) ||
        uiBytes2 > static_cast<TKUINT>(pucEnd2 - pucKey2 - 2)) {
      return TK_ERR_BTREE_ERROR;
    }
    const TKBYTE *pucBody1 = pucKey1 + 2;
    const TKBYTE *pucBody2 = pucKey2 + 2;
    const bool bAscending = !(pIcd->icdFlags & ICD_SORT_DESCENDING);
    // The component's direction is folded into these two values. Results that follow the direction
    // use them; the marker bounds below use plain 1 and -1.
    const TKINT iLess = bAscending ? -1 : 1;
    const TKINT iGreater = -iLess;
    TKINT iResult = 0;

    // Bounds of search keys; they ignore the component's direction.
    if (uiLen1 == KEY_HIGH_MARKER) {
      iResult = uiLen2 == KEY_HIGH_MARKER ? 0 : 1;
    } else if (uiLen2 == KEY_HIGH_MARKER) {
      iResult = -1;
    } else if (uiLen1 == KEY_LOW_MARKER) {
      iResult = uiLen2 == KEY_LOW_MARKER ? 0 : -1;
    } else if (uiLen2 == KEY_LOW_MARKER) {
      iResult = 1;
    } else if (!uiLen1 || !uiLen2) {
      // Two empty components are equal here and go on to the exclusive flags below.
      if (uiLen1 || uiLen2) {
        // The missing-high setting is applied before the direction. In an ascending component with
        // the flag set, an empty value gives 1 and sorts last; in a descending one it gives -1 and
        // sorts first.
        const bool bMissingHigh = (pIcd->icdFlags & ICD_SORT_MISSING_HIGH) != 0;
        if (!uiLen1) {
          iResult = bMissingHigh ? iGreater : iLess;
        } else {
          iResult = bMissingHigh ? iLess : iGreater;
        }
      }
    } else {
      const TKUINT uiCommon = uiLen1 < uiLen2 ? uiLen1 : uiLen2;
      const int iCmp = memcmp(pucBody1, pucBody2, uiCommon);
      if (iCmp) {
        iResult = iCmp < 0 ? iLess : iGreater;
      } else if (uiLen1 != uiLen2) {
        // A prefix orders first: "ab" comes before "abc" in an ascending component.
        iResult = uiLen1 < uiLen2 ? iLess : iGreater;
      } else {
        const bool bCut1 = (uiWord1 & TRUNCATED_FLAG) != 0;
        const bool bCut2 = (uiWord2 & TRUNCATED_FLAG) != 0;
        // The bytes are equal, but the cut-short side stands for a value that goes on beyond them,
        // so it counts as the greater.
        if (bCut1 != bCut2) {
          iResult = bCut1 ? iGreater : iLess;
        } else if (bCut1) {
          TKUINT64 ui64NodeId1 = 0;
          TKUINT64 ui64NodeId2 = 0;
          // Both sides are cut short, so the bytes in the keys cannot settle the order. The node
          // ids tell whether the full values have to be fetched, which can mean reading nodes and
          // can fail.
          if ((rc = componentNodeId(pIxd, pSearchKey, uiWord1, pucKey1, pucEnd1, uiComponent,
                                    &ui64NodeId1)) != TK_OK ||
              (rc = componentNodeId(pIxd, pSearchKey, uiWord2, pucKey2, pucEnd2, uiComponent,
                                    &ui64NodeId2)) != TK_OK) {
            return rc;
          }
          // The same node means the same value, unless one side reads the
          // value it had before a change and the other its present one.
          if ((ui64NodeId1 != ui64NodeId2 ||
               oneSideSaved(pIxd, pIcd, ui64NodeId1, pOldNodeList1, pOldNodeList2)) &&
              (rc = compareFullValues(pDb, pIxd, pIcd, uiComponent, pSearchKey, pOldNodeList1,
                                      pOldNodeList2, ui64NodeId1, ui64NodeId2, bAscending,
                                      &iResult)) != TK_OK) {
            return rc;
          }
        }
      }
    }
    // These flags break a tie so that a bound falls beside all entries of equal value. In an
    // ascending component, a search key for 5 with EXCLUSIVE_GT_FLAG gives 1 against an entry with
    // 5 and still orders before 6. Two sides with the same flag stay equal and the walk goes on.
    if (!iResult) {
      // Search-key bounds just below or above an equal component.
      if (uiWord1 & EXCLUSIVE_LT_FLAG) {
        iResult = (uiWord2 & EXCLUSIVE_LT_FLAG) ? 0 : iLess;
      } else if (uiWord1 & EXCLUSIVE_GT_FLAG) {
        iResult = (uiWord2 & EXCLUSIVE_GT_FLAG) ? 0 : iGreater;
      } else if (uiWord2 & EXCLUSIVE_LT_FLAG) {
        iResult = iGreater;
      } else if (uiWord2 & EXCLUSIVE_GT_FLAG) {
        iResult = iLess;
      }
    }
    // Later components count only when this one is fully equal, flags included.
    if (iResult) {
      *piCompare = iResult;
      return TK_OK;
    }
    // A marker has a body size of 0 here, so only its word is passed.
    pucKey1 = pucBody1 + uiBytes1;
    pucKey2 = pucBody2 + uiBytes2;
  }

  // The id tails.
  if (!bCompareDocIds && !bCompareNodeIds) {
    return TK_OK;
  }
  // A key without an id tail orders before one that has it.
  if (pucKey1 >= pucEnd1 || pucKey2 >= pucEnd2) {
    *piCompare = pucKey1 < pucEnd1 ? 1 : pucKey2 < pucEnd2 ? -1 : 0;
    return TK_OK;
  }
  // A tail starting with 0xFF orders after any other tail. When both start with it they are equal,
  // whatever follows.
  if (*pucKey1 == 0xFF || *pucKey2 == 0xFF) {
    *piCompare = *pucKey1 == *pucKey2 ? 0 : *pucKey1 == 0xFF ? 1 : -1;
    return TK_OK;
  }
  // The whole tail is compared as bytes and always ascending, whatever the components' directions.
  // As the tail begins with the document id, this setting covers the document too, even when
  // bCompareDocIds is false.
  if (bCompareNodeIds) {
    *piCompare = ixKeyCompareBinary(pucKey1, static_cast<TKUINT>(pucEnd1 - pucKey1), pucKey2,
                                    static_cast<TKUINT>(pucEnd2 - pucKey2), true);
    return TK_OK;
  }
  TKUINT64 ui64DocId1 = 0;
  TKUINT64 ui64DocId2 = 0;
  // Only the document id is decoded; the ids behind it are ignored, so equal components from the
  // same document compare as equal.
  if ((rc = decodeTailSEN(&pucKey1, pucEnd1, &ui64DocId1)) != TK_OK ||
      (rc = decodeTailSEN(&pucKey2, pucEnd2, &ui64DocId2)) != TK_OK) {
    return rc;
  }
  *piCompare = ui64DocId1 < ui64DocId2 ? -1 : ui64DocId1 > ui64DocId2 ? 1 : 0;
  return TK_OK;
}

// ---------------------------------------------------------------------------
// The comparer object
// ---------------------------------------------------------------------------

IXKeyCompare::~IXKeyCompare() {
  // Gives back the reference taken in setOldNodeList.
  if (m_pOldNodeList) {
    m_pOldNodeList->Release();
  }
}

// The new list gains its reference before the old one loses its own. Setting the list already held
// therefore cannot drop its last reference in between. Passing null just clears the list.
void IXKeyCompare::setOldNodeList(F_OldNodeList *pOldNodeList) {
  if (pOldNodeList) {
    pOldNodeList->AddRef();
  }
  if (m_pOldNodeList) {
    m_pOldNodeList->Release();
  }
  m_pOldNodeList = pOldNodeList;
}

RCODE IXKeyCompare::compare(const void *pvData1, TKUINT uiLength1, const void *pvData2,
                            TKUINT uiLength2, TKINT *piCompare) {
  // The same old-value list serves both sides, so two cut-short components with the same node id
  // are equal without a read of their values.
  return ixKeyCompare(m_pDb, m_pIxd, m_pSearchKey, m_pOldNodeList, m_pOldNodeList, m_bCompareDocId,
                      m_bCompareNodeIds, pvData1, uiLength1, pvData2, uiLength2, piCompare);
}
