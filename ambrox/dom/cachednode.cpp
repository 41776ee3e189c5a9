// One version of one node: its memory and the cache's sums, its attribute
// items, its stored form, its place on its database's list, and what commit,
// abort, close and collection deletion do to a database's versions.
#include <string.h>

#include "ambrox/dom/dict.h"
#include "ambrox/dom/documentdb.h"
#include "ambrox/dom/nodecache.h"
#include "ambrox/dom/nodestreams.h"
#include "ambrox/dom/streamread.h"
#include "ambrox/dom/valueforms.h"
#include "ambrox/storage/btpool.h"
#include "ambrox/storage/cryptor.h"

namespace {

// Passed to allocCell as the callback that clears a fresh cell. Code below depends on it: an item
// made in allocAttributes has a null m_pCachedNode until it is placed, and makeItem leaves an
// inline payload as it finds it.
void zeroCell(void *pvAlloc, TKUINT uiSize) {
  memset(pvAlloc, 0, uiSize);
}

// No size is stored for this list: it is worked out again from the count whenever the buffer is
// measured, resized or freed. The count and the buffer must therefore change together. A count of
// 0 gives 0 and means no buffer at all, not an empty one with a header.
inline TKUINT childListSize(TKUINT64 ui64Count) {
  return ui64Count ? static_cast<TKUINT>(ui64Count) * sizeof(F_CHILD_ELM) + NODE_BUF_HDR_SIZE : 0;
}
// Same rule as for the child list, with one pointer for each item. With 8-byte pointers and the
// 16-byte header, 3 items need 3 * 8 + 16 = 40 bytes, and 0 items need no buffer.
inline TKUINT attrListSize(TKUINT uiCount) {
  return uiCount ? uiCount * sizeof(F_AttrItem *) + NODE_BUF_HDR_SIZE : 0;
}

// The node-cache mutex, taken unless the caller holds it.
class CacheLock {
public:
  // m_bLocked records whether this object took the mutex, so the destructor releases only what it
  // acquired. Methods that already hold the mutex pass true to the ones they call, as
  // allocAttribute does with resizeAttrList.
  explicit CacheLock(bool bMutexLocked) : m_bLocked(!bMutexLocked) {
    if (m_bLocked) {
      f_mutexLock(gv_AmbxNodeCacheData.hNodeCacheMutex);
    }
  }
  ~CacheLock() {
    if (m_bLocked) {
      f_mutexUnlock(gv_AmbxNodeCacheData.hNodeCacheMutex);
    }
  }
  CacheLock(const CacheLock &) = delete;
  CacheLock &operator=(const CacheLock &) = delete;

private:
  bool m_bLocked;
};

// Adds a signed change of a version's memory into the cache's sums.
void addToSums(F_CachedNode *pNode, TKINT64 i64Delta) {
  // A negative change is added as its unsigned counterpart, which wraps round to a subtraction:
  // 1000 plus the 64-bit form of -40 gives 960. An old version's bytes are part of both sums, so
  // both move by the same amount.
  F_NodeCacheMgr *pMgr = ambNodeCacheMgr();
  pMgr->m_Usage.ui64ByteCount += static_cast<TKUINT64>(i64Delta);
  if (pNode->isOld()) {
    pMgr->m_Usage.ui64OldVerBytes += static_cast<TKUINT64>(i64Delta);
  }
}

} // namespace

// ---------------------------------------------------------------------------
// F_AttrItem
// ---------------------------------------------------------------------------

void *F_AttrItem::operator new(size_t uiSize) noexcept {
  (void)uiSize;
  // The operator is noexcept, so when it returns null the new expression yields null and runs no
  // constructor. That is why callers test the pointer instead of catching an exception.
  F_NodeCacheMgr *pMgr = ambNodeCacheMgr();
  return pMgr->m_pAttrItemAllocator->allocCell(nullptr, zeroCell);
}

void F_AttrItem::operator delete(void *ptr) noexcept {
  if (ptr) {
    ambNodeCacheMgr()->m_pAttrItemAllocator->freeCell(ptr);
  }
}

// The cost is the cell plus, for a payload too long to sit inline, the true size of its buffer.
// The allocator wants the start of the buffer, hence the step back over the header. What was added
// to the sums for an item must equal what is later taken out, so payload length and pointer have
// to match whenever this is called.
TKUINT F_AttrItem::memSize() {
  F_NodeCacheMgr *pMgr = ambNodeCacheMgr();
  TKUINT uiSize = pMgr->m_pAttrItemAllocator->getCellSize();
  if (m_uiPayloadLen > ATTR_INLINE_PAYLOAD) {
    uiSize += pMgr->m_pBufAllocator->getTrueSize(m_uiPayloadLen + ATTR_BUF_HDR_SIZE,
                                                 m_pucPayload - ATTR_BUF_HDR_SIZE);
  }
  return uiSize;
}

// The cost is taken out while the payload buffer still exists, because memSize asks the allocator
// about it. An item with a null m_pCachedNode was never counted, or is being counted out by its
// node's destructor, and leaves the sums alone.
F_AttrItem::~F_AttrItem() {
  if (m_pCachedNode) {
    const TKUINT uiCost = memSize();
    m_pCachedNode->m_uiTotalAttrSize -= uiCost;
    addToSums(m_pCachedNode, -static_cast<TKINT64>(uiCost));
  }
  if (m_uiPayloadLen > ATTR_INLINE_PAYLOAD) {
    TKBYTE *pucBuf = m_pucPayload - ATTR_BUF_HDR_SIZE;
    ambNodeCacheMgr()->m_pBufAllocator->freeBuf(m_uiPayloadLen + ATTR_BUF_HDR_SIZE, &pucBuf);
  }
}

// The length decides where the payload lives: up to ATTR_INLINE_PAYLOAD in the item, above that in
// a buffer. Moving between the two forms copies nothing, and any change to another inline length
// clears the inline bytes, so the caller must write the value afterwards. When the allocator
// fails, the length, the payload pointer and the sums are not updated.
RCODE F_AttrItem::resizePayloadBuffer(TKUINT uiNewLen, bool bMutexLocked) {
  if (uiNewLen == m_uiPayloadLen) {
    return TK_OK;
  }
  CacheLock lock(bMutexLocked);
  F_NodeCacheMgr *pMgr = ambNodeCacheMgr();
  // The item's cell stays: its cost changes by its buffers' true sizes.
  const TKUINT uiOldBufCost =
      m_uiPayloadLen > ATTR_INLINE_PAYLOAD
          ? pMgr->m_pBufAllocator->getTrueSize(m_uiPayloadLen + ATTR_BUF_HDR_SIZE,
                                               m_pucPayload - ATTR_BUF_HDR_SIZE)
          : 0;
  TKUINT uiNewBufCost = 0;
  if (uiNewLen > ATTR_INLINE_PAYLOAD) {
    F_AttrItem *pThis = this;
    TKBYTE *pucBuf = nullptr;
    bool bHeap = false;
    RCODE rc;
    if (m_uiPayloadLen > ATTR_INLINE_PAYLOAD) {
      pucBuf = m_pucPayload - ATTR_BUF_HDR_SIZE;
      rc = pMgr->m_pBufAllocator->reallocBuf(
          &pMgr->m_attrBufferRelocator, m_uiPayloadLen + ATTR_BUF_HDR_SIZE,
          uiNewLen + ATTR_BUF_HDR_SIZE, &pThis, sizeof(pThis), &pucBuf, &bHeap);
    } else {
      rc = pMgr->m_pBufAllocator->allocBuf(&pMgr->m_attrBufferRelocator,
                                           uiNewLen + ATTR_BUF_HDR_SIZE, &pThis, sizeof(pThis),
                                           &pucBuf, &bHeap);
    }
    if (rc != TK_OK) {
      return rc;
    }
    // m_pucPayload points past the header, at the value itself. Whatever hands the buffer back to
    // the allocator first subtracts ATTR_BUF_HDR_SIZE again.
    m_pucPayload = pucBuf + ATTR_BUF_HDR_SIZE;
    uiNewBufCost = pMgr->m_pBufAllocator->getTrueSize(uiNewLen + ATTR_BUF_HDR_SIZE, pucBuf);
  } else {
    if (m_uiPayloadLen > ATTR_INLINE_PAYLOAD) {
      TKBYTE *pucBuf = m_pucPayload - ATTR_BUF_HDR_SIZE;
      pMgr->m_pBufAllocator->freeBuf(m_uiPayloadLen + ATTR_BUF_HDR_SIZE, &pucBuf);
    }
    memset(m_ucPayload, 0, sizeof(m_ucPayload));
  }
  // Set only here because the code above still needs the old length, both to tell which form the
  // payload had and to give the allocator the old buffer size.
  m_uiPayloadLen = uiNewLen;
  // Signed, since shrinking gives a negative change: a buffer going from a true size of 64 to 32
  // yields -32, which then lowers the node's total and the cache's sums through unsigned
  // wraparound.
  const TKINT64 i64Delta = static_cast<TKINT64>(uiNewBufCost) - static_cast<TKINT64>(uiOldBufCost);
  // An item not yet on a node is left out of the sums. allocAttributes relies on this when it
  // sizes payloads before placing the items.
  if (m_pCachedNode) {
    m_pCachedNode->m_uiTotalAttrSize += static_cast<TKUINT>(i64Delta);
    addToSums(m_pCachedNode, i64Delta);
  }
  return TK_OK;
}

// ---------------------------------------------------------------------------
// F_CachedNode: memory
// ---------------------------------------------------------------------------

void *F_CachedNode::operator new(size_t uiSize) noexcept {
  (void)uiSize;
  F_NodeCacheMgr *pMgr = ambNodeCacheMgr();
  return pMgr->m_pNodeAllocator->allocCell(nullptr, zeroCell);
}

void F_CachedNode::operator delete(void *ptr) noexcept {
  if (ptr) {
    ambNodeCacheMgr()->m_pNodeAllocator->freeCell(ptr);
  }
}

// Nothing is added to m_Usage here, yet the destructor takes out memSize() and one from ui64Count.
// A node must have been counted by whoever made it before it is destroyed.
F_CachedNode::F_CachedNode() {
  m_bLive = true;
}

// This releases memory and leaves the old and heap lists, but does not touch the version chain,
// hash bucket, LRU or database list. freeCache must have unlinked the node from those first. The
// size is measured before anything is freed, while the buffer pointers and the attribute total are
// still valid.
F_CachedNode::~F_CachedNode() {
  F_NodeCacheMgr *pMgr = ambNodeCacheMgr();
  // The items' costs stay in the node's total and leave the sums with the
  // rest of the node's memory, in one step.
  const TKUINT64 ui64Size = memSize();
  for (TKUINT uiLoop = 0; uiLoop < m_uiAttrCount; uiLoop++) {
    F_AttrItem *pItem = m_ppAttrList[uiLoop];
    if (pItem) {
      // Cutting the link keeps ~F_AttrItem from subtracting a cost that is already inside
      // ui64Size, which would count it out twice.
      pItem->m_pCachedNode = nullptr;
      delete pItem;
      m_ppAttrList[uiLoop] = nullptr;
    }
  }
  m_uiTotalAttrSize = 0;
  pMgr->m_Usage.ui64ByteCount -= ui64Size;
  if (isOld()) {
    pMgr->m_Usage.ui64OldVerBytes -= ui64Size;
    pMgr->m_Usage.ui64OldVerCount--;
    pMgr->unlinkFromOldList(this);
  }
  pMgr->m_Usage.ui64Count--;
  if (m_uiFlags & NODE_HEAP_ALLOC) {
    pMgr->unlinkFromHeapList(this);
  }
  IF_BufferAlloc *pBufAlloc = pMgr->m_pBufAllocator;
  if (m_uiDataBufSize) {
    TKBYTE *pucBuf = m_pucData - NODE_BUF_HDR_SIZE;
    pBufAlloc->freeBuf(m_uiDataBufSize, &pucBuf);
  }
  if (m_pChildElms) {
    TKBYTE *pucBuf = reinterpret_cast<TKBYTE *>(m_pChildElms) - NODE_BUF_HDR_SIZE;
    pBufAlloc->freeBuf(childListSize(m_nodeInfo.ui64ChildElmCount), &pucBuf);
  }
  if (m_ppAttrList) {
    TKBYTE *pucBuf = reinterpret_cast<TKBYTE *>(m_ppAttrList) - NODE_BUF_HDR_SIZE;
    pBufAlloc->freeBuf(attrListSize(m_uiAttrCount), &pucBuf);
  }
  m_bLive = false;
  pMgr->checkRehash();
}

// Adds the node's cell, the true sizes of its three buffers and the running total of its attribute
// items, which spares a walk over the items. Each buffer is looked up by its recorded size or
// count, so this must not be called while a pointer and its count disagree.
TKUINT64 F_CachedNode::memSize() {
  F_NodeCacheMgr *pMgr = ambNodeCacheMgr();
  IF_BufferAlloc *pBufAlloc = pMgr->m_pBufAllocator;
  TKUINT64 ui64Size = pMgr->m_pNodeAllocator->getCellSize();
  if (m_uiDataBufSize) {
    ui64Size += pBufAlloc->getTrueSize(m_uiDataBufSize, m_pucData - NODE_BUF_HDR_SIZE);
  }
  if (m_pChildElms) {
    ui64Size +=
        pBufAlloc->getTrueSize(childListSize(m_nodeInfo.ui64ChildElmCount),
                               reinterpret_cast<TKBYTE *>(m_pChildElms) - NODE_BUF_HDR_SIZE);
  }
  if (m_ppAttrList) {
    ui64Size += pBufAlloc->getTrueSize(
        attrListSize(m_uiAttrCount), reinterpret_cast<TKBYTE *>(m_ppAttrList) - NODE_BUF_HDR_SIZE);
  }
  return ui64Size + m_uiTotalAttrSize;
}

// One flag stands for all three buffers, so all three sizes are tested after any resize. If the
// data buffer shrinks below the limit while the attribute array is still above it, the node stays
// on the heap list.
void F_CachedNode::updateHeapState() {
  const TKUINT uiMax = ambNodeCacheMgr()->m_pBufAllocator->getMaxCellSize();
  const bool bHeap = m_uiDataBufSize > uiMax ||
                     childListSize(m_nodeInfo.ui64ChildElmCount) > uiMax ||
                     attrListSize(m_uiAttrCount) > uiMax;
  if (bHeap && !(m_uiFlags & NODE_HEAP_ALLOC)) {
    ambNodeCacheMgr()->linkToHeapList(this);
  } else if (!bHeap && (m_uiFlags & NODE_HEAP_ALLOC)) {
    ambNodeCacheMgr()->unlinkFromHeapList(this);
  }
}

namespace {

// Resizes one of a node's three buffers: *ppucUser points 16 bytes into a
// buffer of uiOldSize bytes (0: none). The header's first word is the
// node. The change of the buffer's true size, which is the change of the
// node's memory size, is added into the cache's sums.
RCODE resizeNodeBuffer(F_CachedNode *pNode, IF_Relocator *pRelocator, TKUINT uiOldSize,
                       TKUINT uiNewSize, TKBYTE **ppucUser) {
  IF_BufferAlloc *pBufAlloc = ambNodeCacheMgr()->m_pBufAllocator;
  TKBYTE *pucBuf = uiOldSize ? *ppucUser - NODE_BUF_HDR_SIZE : nullptr;
  const TKINT64 i64OldTrue = uiOldSize ? pBufAlloc->getTrueSize(uiOldSize, pucBuf) : 0;
  // Growth that still fits the cell the buffer has (a list grown by one
  // entry, mostly) moves nothing and costs nothing more.
  if (uiOldSize && uiNewSize > uiOldSize && uiOldSize <= pBufAlloc->getMaxCellSize() &&
      uiNewSize <= static_cast<TKUINT64>(i64OldTrue)) {
    return TK_OK;
  }
  // The user pointer becomes null together with the buffer, since the destructor, memSize and
  // resetNode decide by a null pointer whether a list has a buffer to measure or free.
  if (!uiNewSize) {
    pBufAlloc->freeBuf(uiOldSize, &pucBuf);
    *ppucUser = nullptr;
    addToSums(pNode, -i64OldTrue);
    return TK_OK;
  }
  bool bHeap = false;
  // The node's address goes along as the buffer's leading word. On failure *ppucUser is not
  // assigned and the sums do not move, so the callers can return with their own size fields
  // unchanged.
  RCODE rc = uiOldSize ? pBufAlloc->reallocBuf(pRelocator, uiOldSize, uiNewSize, &pNode,
                                               sizeof(pNode), &pucBuf, &bHeap)
                       : pBufAlloc->allocBuf(pRelocator, uiNewSize, &pNode, sizeof(pNode), &pucBuf,
                                             &bHeap);
  if (rc == TK_OK) {
    *ppucUser = pucBuf + NODE_BUF_HDR_SIZE;
    addToSums(pNode, static_cast<TKINT64>(pBufAlloc->getTrueSize(uiNewSize, pucBuf)) - i64OldTrue);
  }
  return rc;
}

} // namespace

// m_uiDataBufSize includes the header: a value of 100 bytes is recorded as 116, and 0 means no
// buffer. Only the room changes here; m_nodeInfo.ui64DataLength is the caller's to set.
RCODE F_CachedNode::resizeDataBuffer(TKUINT uiLen, bool bMutexLocked) {
  const TKUINT uiNewSize = uiLen ? uiLen + NODE_BUF_HDR_SIZE : 0;
  if (uiNewSize == m_uiDataBufSize) {
    return TK_OK;
  }
  CacheLock lock(bMutexLocked);
  RCODE rc = resizeNodeBuffer(this, &ambNodeCacheMgr()->m_nodeDataRelocator, m_uiDataBufSize,
                              uiNewSize, &m_pucData);
  if (rc != TK_OK) {
    return rc;
  }
  m_uiDataBufSize = uiNewSize;
  updateHeapState();
  return TK_OK;
}

// New entries are left unset and the caller must fill them, in ascending name order, before
// findChildElm is used. This also sets ui64ChildElmCount, which must always describe the buffer
// because its size is derived from it.
RCODE F_CachedNode::resizeChildElmList(TKUINT uiCount, bool bMutexLocked) {
  const TKUINT uiOldSize = childListSize(m_nodeInfo.ui64ChildElmCount);
  const TKUINT uiNewSize = childListSize(uiCount);
  if (uiNewSize == uiOldSize) {
    return TK_OK;
  }
  CacheLock lock(bMutexLocked);
  TKBYTE *pucUser = reinterpret_cast<TKBYTE *>(m_pChildElms);
  RCODE rc = resizeNodeBuffer(this, &ambNodeCacheMgr()->m_nodeListRelocator, uiOldSize, uiNewSize,
                              &pucUser);
  if (rc != TK_OK) {
    return rc;
  }
  m_pChildElms = reinterpret_cast<F_CHILD_ELM *>(pucUser);
  m_nodeInfo.ui64ChildElmCount = uiCount;
  updateHeapState();
  return TK_OK;
}

// Growing fills the new slots with null; shrinking only cuts the array and deletes no items, so
// callers must have removed or moved those beyond the new count. Null slots may exist only for a
// short time, because getAttribute and the export dereference every slot.
RCODE F_CachedNode::resizeAttrList(TKUINT uiCount, bool bMutexLocked) {
  const TKUINT uiOldSize = attrListSize(m_uiAttrCount);
  const TKUINT uiNewSize = attrListSize(uiCount);
  if (uiNewSize == uiOldSize) {
    return TK_OK;
  }
  CacheLock lock(bMutexLocked);
  TKBYTE *pucUser = reinterpret_cast<TKBYTE *>(m_ppAttrList);
  RCODE rc = resizeNodeBuffer(this, &ambNodeCacheMgr()->m_attrListRelocator, uiOldSize, uiNewSize,
                              &pucUser);
  if (rc != TK_OK) {
    return rc;
  }
  m_ppAttrList = reinterpret_cast<F_AttrItem **>(pucUser);
  for (TKUINT uiLoop = m_uiAttrCount; uiLoop < uiCount; uiLoop++) {
    m_ppAttrList[uiLoop] = nullptr;
  }
  m_uiAttrCount = uiCount;
  updateHeapState();
  return TK_OK;
}

// A lower-bound search over entries sorted by name. *puiPos receives the match, or the place where
// the name would have to be inserted. With names 2, 4, 6, 8, 10 and a search for 7, the range
// narrows from 0..5 to 3..5, 3..4 and then 3, so the result is false with position 3.
bool F_CachedNode::findChildElm(TKUINT64 ui64NameId, TKUINT *puiPos) {
  const TKUINT uiCount = getChildElmCount();
  // Lists of up to four entries are scanned in order. Both ways give the same position, including
  // uiCount when the name is greater than all entries or the list is empty.
  if (uiCount <= 4) {
    TKUINT uiLoop = 0;
    for (; uiLoop < uiCount; uiLoop++) {
      if (m_pChildElms[uiLoop].ui64NameId >= ui64NameId) {
        break;
      }
    }
    *puiPos = uiLoop;
    return uiLoop < uiCount && m_pChildElms[uiLoop].ui64NameId == ui64NameId;
  }
  TKUINT uiLow = 0;
  TKUINT uiHigh = uiCount;
  while (uiLow < uiHigh) {
    const TKUINT uiMid = uiLow + (uiHigh - uiLow) / 2;
    if (m_pChildElms[uiMid].ui64NameId < ui64NameId) {
      uiLow = uiMid + 1;
    } else {
      uiHigh = uiMid;
    }
  }
  *puiPos = uiLow;
  return uiLow < uiCount && m_pChildElms[uiLow].ui64NameId == ui64NameId;
}

// ---------------------------------------------------------------------------
// Attribute items
// ---------------------------------------------------------------------------

F_AttrItem *F_CachedNode::getAttribute(TKUINT uiNameId, TKUINT *puiPos) {
  // Works like findChildElm, on items sorted by name id. When nothing is found the result is null,
  // and *puiPos is the slot that keeps the order if the name is then added through allocAttribute.
  TKUINT uiPos = 0;
  F_AttrItem *pFound = nullptr;
  if (m_uiAttrCount <= 4) {
    for (; uiPos < m_uiAttrCount; uiPos++) {
      const TKUINT uiId = m_ppAttrList[uiPos]->m_uiNameId;
      if (uiId == uiNameId) {
        pFound = m_ppAttrList[uiPos];
        break;
      }
      if (uiId > uiNameId) {
        break;
      }
    }
  } else {
    TKUINT uiLow = 0;
    TKUINT uiHigh = m_uiAttrCount;
    while (uiLow < uiHigh) {
      const TKUINT uiMid = uiLow + (uiHigh - uiLow) / 2;
      if (m_ppAttrList[uiMid]->m_uiNameId < uiNameId) {
        uiLow = uiMid + 1;
      } else {
        uiHigh = uiMid;
      }
    }
    uiPos = uiLow;
    if (uiPos < m_uiAttrCount && m_ppAttrList[uiPos]->m_uiNameId == uiNameId) {
      pFound = m_ppAttrList[uiPos];
    }
  }
  if (puiPos) {
    *puiPos = uiPos;
  }
  return pFound;
}

// Has two modes. Without pCopyFrom the array grows by one and the items from uiPos on move up, so
// uiPos must be the sorted place. With pCopyFrom the slot at uiPos must already exist and be free,
// as importAttributeList arranges, and the array keeps its size.
RCODE F_CachedNode::allocAttribute(F_DocumentDb *pDb, TKUINT uiNameId, F_AttrItem *pCopyFrom,
                                   TKUINT uiPos, F_AttrItem **ppAttrItem, bool bMutexLocked) {
  F_Dict *pDict = nullptr;
  F_AttrElmInfo defInfo;
  RCODE rc;
  // The dictionary is asked before the mutex is taken and before anything is allocated, so an
  // unknown name leaves the node as it was.
  if ((rc = pDb->getDictionary(&pDict)) != TK_OK ||
      (rc = pDict->getAttribute(pDb, uiNameId, &defInfo)) != TK_OK) {
    return rc;
  }
  CacheLock lock(bMutexLocked);
  F_AttrItem *pItem = new F_AttrItem;
  if (!pItem) {
    return TK_ERR_MEM;
  }
  if (pCopyFrom) {
    pItem->m_ucPayload[0] = 0;
    memcpy(pItem->m_ucPayload, pCopyFrom->m_ucPayload, sizeof(pItem->m_ucPayload));
    pItem->m_uiPayloadLen = pCopyFrom->m_uiPayloadLen;
    pItem->m_uiFlags = pCopyFrom->m_uiFlags;
    pItem->m_uiPrefixId = pCopyFrom->m_uiPrefixId;
    pItem->m_ui64QuickVal = pCopyFrom->m_ui64QuickVal;
    pItem->m_uiEncDefId = pCopyFrom->m_uiEncDefId;
    pItem->m_uiIVLen = pCopyFrom->m_uiIVLen;
    pItem->m_uiDecryptedDataLen = pCopyFrom->m_uiDecryptedDataLen;
    if (pCopyFrom->m_uiPayloadLen > ATTR_INLINE_PAYLOAD) {
      // The caller gives the copy a payload of its own.
      pItem->m_pucPayload = nullptr;
      // With length 0 the copy neither measures nor frees a buffer that belongs to the source
      // item. The encryption id is held back as well until the payload bytes are there;
      // importAttributeList sets it after copying them.
      pItem->m_uiPayloadLen = 0;
      pItem->m_uiEncDefId = 0;
    }
  } else {
    pItem->m_uiFlags = (defInfo.itemFlags & ITEM_FLAG_NS_DECL) ? NODE_NAMESPACE_DECL : 0;
    if ((rc = resizeAttrList(m_uiAttrCount + 1, true)) != TK_OK) {
      delete pItem;
      return rc;
    }
    // m_uiAttrCount already includes the new slot. Going from 4 to 5 items with uiPos 1, the count
    // moved is 5 - 1 - 1 = 3, the old items 1 to 3.
    memmove(&m_ppAttrList[uiPos + 1], &m_ppAttrList[uiPos],
            (m_uiAttrCount - 1 - uiPos) * sizeof(F_AttrItem *));
  }
  m_ppAttrList[uiPos] = pItem;
  pItem->m_pCachedNode = this;
  pItem->m_uiDataType = defInfo.dataType;
  pItem->m_uiNameId = uiNameId;
  const TKUINT uiCost = pItem->memSize();
  m_uiTotalAttrSize += uiCost;
  addToSums(this, uiCost);
  *ppAttrItem = pItem;
  return TK_OK;
}

RCODE F_CachedNode::allocAttributes(NewItem *pNew, TKUINT uiCount) {
  CacheLock lock(false);
  // Every cell and payload is had before the node changes, so that a
  // shortage leaves it as it was. An item not yet on a node costs nothing
  // in the sums; it is counted whole once it is placed.
  TKUINT uiMade = 0;
  RCODE rc = TK_OK;
  for (; uiMade < uiCount; uiMade++) {
    F_AttrItem *pItem = new F_AttrItem;
    if (!pItem) {
      rc = TK_ERR_MEM;
      break;
    }
    pNew[uiMade].pItem = pItem;
    pItem->m_uiNameId = pNew[uiMade].uiNameId;
    pItem->m_uiDataType = pNew[uiMade].uiDataType;
    pItem->m_uiFlags = pNew[uiMade].uiFlags;
    if ((rc = pItem->resizePayloadBuffer(pNew[uiMade].uiPayloadLen, true)) != TK_OK) {
      delete pItem;
      pNew[uiMade].pItem = nullptr;
      break;
    }
  }
  const TKUINT uiHad = m_uiAttrCount;
  if (rc == TK_OK) {
    rc = resizeAttrList(uiHad + uiCount, true);
  }
  if (rc != TK_OK) {
    while (uiMade) {
      delete pNew[--uiMade].pItem;
      pNew[uiMade].pItem = nullptr;
    }
    return rc;
  }
  TKUINT uiPlaced = uiHad;
  // Insertion from the back into the grown array, where uiPlaced counts the slots in use. With 2
  // and 7 present and 5 to add, 7 moves from slot 1 to slot 2 and 5 lands in slot 1. The empty
  // slots at the end are never read as items, because the search starts at uiPlaced.
  for (TKUINT uiLoop = 0; uiLoop < uiCount; uiLoop++) {
    F_AttrItem *pItem = pNew[uiLoop].pItem;
    TKUINT uiPos = uiPlaced;
    while (uiPos && m_ppAttrList[uiPos - 1]->m_uiNameId > pItem->m_uiNameId) {
      m_ppAttrList[uiPos] = m_ppAttrList[uiPos - 1];
      uiPos--;
    }
    m_ppAttrList[uiPos] = pItem;
    uiPlaced++;
    pItem->m_pCachedNode = this;
    const TKUINT uiCost = pItem->memSize();
    m_uiTotalAttrSize += uiCost;
    addToSums(this, uiCost);
  }
  return TK_OK;
}

// uiPos must be the slot of pAttrItem, and the caller must not hold the mutex, which is taken
// here. The item is deleted only after the array has shrunk, because a failed resize puts it back.
// Removing the last item frees the array.
RCODE F_CachedNode::freeAttribute(F_AttrItem *pAttrItem, TKUINT uiPos) {
  CacheLock lock(false);
  memmove(&m_ppAttrList[uiPos], &m_ppAttrList[uiPos + 1],
          (m_uiAttrCount - 1 - uiPos) * sizeof(F_AttrItem *));
  RCODE rc = resizeAttrList(m_uiAttrCount - 1, true);
  if (rc != TK_OK) {
    // The list keeps its size: the item goes back to its place.
    memmove(&m_ppAttrList[uiPos + 1], &m_ppAttrList[uiPos],
            (m_uiAttrCount - 1 - uiPos) * sizeof(F_AttrItem *));
    m_ppAttrList[uiPos] = pAttrItem;
    return rc;
  }
  delete pAttrItem;
  return TK_OK;
}

// ---------------------------------------------------------------------------
// Stored form
// ---------------------------------------------------------------------------

RCODE F_CachedNode::headerToBuf(bool bFixedHeader, TKBYTE *pucBuf, TKUINT *puiHeaderLen,
                                AMBX_NODE_INFO *pNodeInfo, F_DocumentDb *pDb) {
  // Without pNodeInfo this only writes the header. With it, the rest also adds up what the node
  // costs in storage, split into overhead and value, and writes nothing further.
  RCODE rc = ambNodeHeaderToBuf(&m_nodeInfo, m_uiFlags, m_uiAttrCount, bFixedHeader, pucBuf,
                                puiHeaderLen, pNodeInfo);
  if (rc != TK_OK || !pNodeInfo) {
    return rc;
  }
  // The rest of the entry as flushNode writes it; the header counted its
  // own length.
  TKUINT uiTotal = *puiHeaderLen;
  if (getNodeType() == ELEMENT_NODE) {
    TKUINT64 ui64PrevName = 0;
    // Names are measured as differences from the previous one, which stay small because the list
    // is sorted: 10, 12, 20 are counted as 10, 2 and 8. Child node ids are measured relative to
    // this node's id.
    for (TKUINT uiLoop = 0; uiLoop < getChildElmCount(); uiLoop++) {
      ambAddInfoSenLen(&pNodeInfo->childElmNameId, m_pChildElms[uiLoop].ui64NameId - ui64PrevName,
                       &uiTotal);
      ambAddInfoSenLen(&pNodeInfo->childElmNodeId, m_pChildElms[uiLoop].ui64NodeId - getNodeId(),
                       &uiTotal);
      ui64PrevName = m_pChildElms[uiLoop].ui64NameId;
    }
    // A null buffer makes the export add its figures to pNodeInfo and return before it writes
    // anything.
    if (m_uiAttrCount && (rc = exportAttributeList(pDb, nullptr, pNodeInfo)) != TK_OK) {
      return rc;
    }
  }
  const TKUINT64 ui64DataLen = m_nodeInfo.ui64DataLength;
  if (ui64DataLen && m_nodeInfo.ui64EncDefId) {
    F_Dict *pDict = nullptr;
    F_ENCDEF *pEncDef = nullptr;
    if ((rc = pDb->getDictionary(&pDict)) != TK_OK ||
        (rc = pDict->getEncDef(static_cast<TKUINT>(m_nodeInfo.ui64EncDefId), &pEncDef)) != TK_OK) {
      return rc;
    }
    const TKUINT uiIVLen = pEncDef->pCcs ? pEncDef->pCcs->getIVLen() : 0;
    pNodeInfo->encIV.ui64Count++;
    pNodeInfo->encIV.ui64Bytes += uiIVLen;
    uiTotal += uiIVLen;
    // An encrypted value is stored in whole 16-byte blocks. A length of 20 leaves a remainder of 4
    // and adds 12 bytes of padding; a length of 32 adds none.
    if (ui64DataLen % 16) {
      const TKUINT uiPad = static_cast<TKUINT>(16 - ui64DataLen % 16);
      pNodeInfo->encPadding.ui64Count++;
      pNodeInfo->encPadding.ui64Bytes += uiPad;
      uiTotal += uiPad;
    }
  }
  pNodeInfo->totalOverhead.ui64Count++;
  pNodeInfo->totalOverhead.ui64Bytes += uiTotal;
  AMBX_NODE_INFO_ITEM *pKind;
  switch (getNodeType()) {
  case ELEMENT_NODE:
    pKind = &pNodeInfo->elementNode;
    break;
  case DATA_NODE:
    pKind = &pNodeInfo->dataNode;
    break;
  case COMMENT_NODE:
    pKind = &pNodeInfo->commentNode;
    break;
  default:
    pKind = &pNodeInfo->otherNode;
    break;
  }
  pKind->ui64Count++;
  // The entry for the node's kind holds overhead and value together, while totalOverhead above has
  // only the overhead and pValue below only the value.
  pKind->ui64Bytes += uiTotal + ui64DataLen;
  AMBX_NODE_INFO_ITEM *pValue = ambNodeInfoValueItem(pNodeInfo, m_nodeInfo.ui64DataType);
  pValue->ui64Count++;
  pValue->ui64Bytes += ui64DataLen;
  return TK_OK;
}

namespace {

// Fills a cached node from the record reader, and gives it the attribute
// data types from the dictionary. Each name is looked up once: the reader
// asks for the data type just before it hands over the item, so the last
// lookup serves the item's making too. With bBounded the reader's item
// count has been checked against the entry's bytes and the attribute array
// is sized for it at once; otherwise (a list bounded only by its stream) it
// grows with each item.
class NodeSink : public IF_NodeRecordSink, public IF_AttrTypeLookup {
public:
  // Counting starts at the items the node already has, so imported ones are merged among them and
  // a name that is already there is reported as damage.
  NodeSink(F_CachedNode *pNode, F_DocumentDb *pDb, bool bMutexLocked, bool bBounded)
      : m_pNode(pNode), m_pDb(pDb), m_bMutexLocked(bMutexLocked), m_bBounded(bBounded),
        m_uiFilled(pNode->m_uiAttrCount) {}

  RCODE getAttrDataType(TKUINT uiAttrNameId, TKUINT *puiDataType) override {
    RCODE rc;
    if (!m_pDict && (rc = m_pDb->getDictionary(&m_pDict)) != TK_OK) {
      return rc;
    }
    // Cleared first so that a failed lookup cannot leave m_defInfo looking valid for the name that
    // was looked up before.
    m_bLookedUp = false;
    if ((rc = m_pDict->getAttribute(m_pDb, uiAttrNameId, &m_defInfo)) != TK_OK) {
      return rc;
    }
    m_bLookedUp = true;
    m_uiLookedUpName = uiAttrNameId;
    *puiDataType = m_defInfo.dataType;
    return TK_OK;
  }
  RCODE allocChildElmList(TKUINT uiCount, F_CHILD_ELM **ppChildElms) override {
    RCODE rc = m_pNode->resizeChildElmList(uiCount, m_bMutexLocked);
    *ppChildElms = m_pNode->m_pChildElms;
    return rc;
  }
  RCODE beginAttrItems(TKUINT uiCount) override {
    if (!m_bBounded) {
      return TK_OK;
    }
    return m_pNode->resizeAttrList(m_uiFilled + uiCount, m_bMutexLocked);
  }
  // Used when the reader needs room for a payload before it passes the finished item. The item is
  // made and placed now, the reader fills the returned memory, and m_pItem stays set until
  // addAttrItem completes it.
  RCODE allocAttrPayload(F_ATTR_ITEM *pItem) override {
    RCODE rc;
    if ((rc = makeItem(pItem)) != TK_OK) {
      return rc;
    }
    pItem->pucPayload = m_pItem->getPayload();
    return TK_OK;
  }
  RCODE addAttrItem(const F_ATTR_ITEM *pItem) override {
    RCODE rc;
    // m_pItem is null here when no payload room was asked for, so the item is made now.
    if (!m_pItem && (rc = makeItem(pItem)) != TK_OK) {
      return rc;
    }
    // Combined with OR because makeItem may already have set NODE_NAMESPACE_DECL from the
    // dictionary, and the stored flags must not erase it.
    m_pItem->m_uiFlags |= pItem->uiFlags;
    m_pItem->m_uiPrefixId = pItem->uiPrefixId;
    m_pItem->m_uiEncDefId = pItem->uiEncDefId;
    m_pItem->m_uiDecryptedDataLen = pItem->uiDecryptedLen;
    m_pItem->m_ui64QuickVal = pItem->ui64Number;
    // m_pDict is set by this point, since making an item needs a dictionary lookup. The
    // initialization vector is part of the stored payload, so one longer than the whole payload
    // means damaged data.
    if (pItem->uiEncDefId) {
      F_ENCDEF *pEncDef = nullptr;
      if ((rc = m_pDict->getEncDef(pItem->uiEncDefId, &pEncDef)) != TK_OK) {
        return rc;
      }
      m_pItem->m_uiIVLen = pEncDef->pCcs ? pEncDef->pCcs->getIVLen() : 0;
      if (m_pItem->m_uiIVLen > m_pItem->m_uiPayloadLen) {
        return TK_ERR_DATA_ERROR;
      }
    }
    // Ends the current item. If it stayed set, the next attribute would be written over this one.
    m_pItem = nullptr;
    return TK_OK;
  }

  // After the reader: a list that stopped short of its count gives back
  // the slots it did not fill, so that no empty slot stays in the array.
  void finish() {
    if (m_pNode->m_uiAttrCount > m_uiFilled) {
      (void)m_pNode->resizeAttrList(m_uiFilled, m_bMutexLocked);
    }
  }

private:
  // A new item at its sorted place among the items made so far, with room
  // for its payload; a name stored twice is damage.
  RCODE makeItem(const F_ATTR_ITEM *pItem) {
    const TKUINT uiNameId = pItem->uiNameId;
    F_AttrItem **ppList = m_pNode->m_ppAttrList;
    TKUINT uiPos = m_uiFilled;
    // Stored lists are sorted: the item nearly always goes last.
    if (uiPos && ppList[uiPos - 1]->m_uiNameId >= uiNameId) {
      TKUINT uiLow = 0;
      TKUINT uiHigh = m_uiFilled;
      while (uiLow < uiHigh) {
        const TKUINT uiMid = uiLow + (uiHigh - uiLow) / 2;
        if (ppList[uiMid]->m_uiNameId < uiNameId) {
          uiLow = uiMid + 1;
        } else {
          uiHigh = uiMid;
        }
      }
      // uiLow needs no bounds check: the search runs only when the last item's name is not below
      // uiNameId, so it always stops on an existing item.
      if (ppList[uiLow]->m_uiNameId == uiNameId) {
        return TK_ERR_DATA_ERROR;
      }
      uiPos = uiLow;
    }
    RCODE rc;
    // Covers a reader that did not ask for the data type first, or asked for another name. After
    // this m_defInfo belongs to uiNameId.
    if (!m_bLookedUp || m_uiLookedUpName != uiNameId) {
      TKUINT uiDataType;
      if ((rc = getAttrDataType(uiNameId, &uiDataType)) != TK_OK) {
        return rc;
      }
    }
    // With a bounded list, beginAttrItems has made the room and this does nothing. Otherwise the
    // array grows by one slot for each item, so a wrong count in the stream cannot cause a large
    // allocation.
    if (m_uiFilled == m_pNode->m_uiAttrCount &&
        (rc = m_pNode->resizeAttrList(m_uiFilled + 1, m_bMutexLocked)) != TK_OK) {
      return rc;
    }
    // Taken only now because the resize above takes the mutex itself when the caller does not hold
    // it.
    CacheLock lock(m_bMutexLocked);
    F_AttrItem *pNew = new F_AttrItem;
    if (!pNew) {
      return TK_ERR_MEM;
    }
    // A fresh cell is zeroed, so a payload that fits inline needs nothing
    // more; the room is counted with the item below.
    const TKUINT uiPayloadLen = pItem->uiPayloadLen;
    if (uiPayloadLen > ATTR_INLINE_PAYLOAD) {
      F_NodeCacheMgr *pMgr = ambNodeCacheMgr();
      TKBYTE *pucBuf = nullptr;
      bool bHeap = false;
      if ((rc = pMgr->m_pBufAllocator->allocBuf(&pMgr->m_attrBufferRelocator,
                                                uiPayloadLen + ATTR_BUF_HDR_SIZE, &pNew,
                                                sizeof(pNew), &pucBuf, &bHeap)) != TK_OK) {
        delete pNew;
        return rc;
      }
      pNew->m_pucPayload = pucBuf + ATTR_BUF_HDR_SIZE;
    }
    pNew->m_uiPayloadLen = uiPayloadLen;
    pNew->m_uiFlags = (m_defInfo.itemFlags & ITEM_FLAG_NS_DECL) ? NODE_NAMESPACE_DECL : 0;
    pNew->m_uiDataType = m_defInfo.dataType;
    pNew->m_uiNameId = uiNameId;
    pNew->m_pCachedNode = m_pNode;
    // Read again because growing the array may have moved it since ppList was first set.
    ppList = m_pNode->m_ppAttrList;
    memmove(&ppList[uiPos + 1], &ppList[uiPos], (m_uiFilled - uiPos) * sizeof(F_AttrItem *));
    ppList[uiPos] = pNew;
    m_uiFilled++;
    const TKUINT uiCost = pNew->memSize();
    m_pNode->m_uiTotalAttrSize += uiCost;
    addToSums(m_pNode, uiCost);
    m_pItem = pNew;
    return TK_OK;
  }

  F_CachedNode *m_pNode;
  F_DocumentDb *m_pDb;
  bool m_bMutexLocked;
  bool m_bBounded;
  // Items made so far; with bBounded the array beyond them is empty room.
  TKUINT m_uiFilled;
  F_AttrItem *m_pItem = nullptr;
  F_Dict *m_pDict = nullptr;
  F_AttrElmInfo m_defInfo;
  bool m_bLookedUp = false;
  TKUINT m_uiLookedUpName = 0;
};

// 20 becomes 32, 32 stays 32 and 0 stays 0.
TKUINT roundUp16(TKUINT64 ui64Len) {
  return static_cast<TKUINT>((ui64Len + 15) & ~static_cast<TKUINT64>(15));
}

} // namespace

RCODE F_CachedNode::readNode(F_DocumentDb *pDb, TKUINT uiCollection, TKUINT64 ui64NodeId,
                             IF_IStream *pIStream, TKUINT uiOverallLength, TKBYTE *pucIV) {
  return readStoredNode(pDb, uiCollection, ui64NodeId, pIStream, nullptr, uiOverallLength, pucIV);
}

RCODE F_CachedNode::decodeNode(F_DocumentDb *pDb, TKUINT uiCollection, TKUINT64 ui64NodeId,
                               const TKBYTE *pucEntry, TKUINT uiEntryLen, TKBYTE *pucIV) {
  return readStoredNode(pDb, uiCollection, ui64NodeId, nullptr, pucEntry, uiEntryLen, pucIV);
}

// Reads from pucEntry if it is given and from pIStream otherwise. The sink builds both lists
// first; then the header goes into the node, followed by the vector, the value, its decryption and
// the cached number. A failure part way can leave lists or header already set, so the caller must
// not use the node after an error.
RCODE F_CachedNode::readStoredNode(F_DocumentDb *pDb, TKUINT uiCollection, TKUINT64 ui64NodeId,
                                   IF_IStream *pIStream, const TKBYTE *pucEntry, TKUINT uiEntryLen,
                                   TKBYTE *pucIV) {
  F_NODE_INFO nodeInfo;
  TKUINT uiStorageFlags = 0;
  bool bFixed = false;
  TKUINT64 ui64BytesLeft = 0;
  RCODE rc;

  {
    NodeSink sink(this, pDb, false, true);
    rc = pucEntry ? ambDecodeNodeRecord(uiCollection, ui64NodeId, pucEntry, uiEntryLen, &sink,
                                        &sink, &nodeInfo, &uiStorageFlags, &bFixed, &ui64BytesLeft)
                  : ambReadNodeRecord(uiCollection, ui64NodeId, pIStream, uiEntryLen, &sink, &sink,
                                      &nodeInfo, &uiStorageFlags, &bFixed, &ui64BytesLeft);
    // The entry's length is known, so running out of bytes inside it is damage and not a normal
    // end of data.
    if (rc != TK_OK) {
      sink.finish();
      return rc == TK_ERR_EOF ? TK_ERR_DATA_ERROR : rc;
    }
  }
  // A child-element count without the list flag (possible in the fixed
  // form) would leave a count without entries.
  if (nodeInfo.ui64ChildElmCount && !(uiStorageFlags & NSF_HAVE_CELM_LIST)) {
    return TK_ERR_DATA_ERROR;
  }
  // What follows the lists: from the entry's bytes, or from the stream.
  const TKBYTE *pucRest = pucEntry ? pucEntry + (uiEntryLen - ui64BytesLeft) : nullptr;
  // Copies without checking the length in the memory case. Each call must be preceded by a
  // comparison with ui64BytesLeft, as is done for the vector and for the value.
  auto readRest = [&](TKBYTE *pucDest, TKUINT uiLen) -> RCODE {
    if (pucRest) {
      memcpy(pucDest, pucRest, uiLen);
      pucRest += uiLen;
      return TK_OK;
    }
    RCODE rcRead = ambReadFromStream(pIStream, pucDest, uiLen, nullptr);
    return rcRead == TK_ERR_EOF ? TK_ERR_DATA_ERROR : rcRead;
  };

  TKUINT uiFlags = bFixed ? NODE_FIXED_HEADER : 0;
  if (uiStorageFlags & NSF_HAVE_CELM_LIST) {
    uiFlags |= NODE_UNIQUE_CHILD_ELMS;
  }
  if (uiStorageFlags & NSF_READ_ONLY) {
    uiFlags |= NODE_READ_ONLY;
  }
  if (uiStorageFlags & NSF_CANNOT_DELETE) {
    uiFlags |= NODE_CANNOT_DELETE;
  }
  if (uiStorageFlags & NSF_MODE_FLAG_4) {
    uiFlags |= NODE_MODE_FLAG_4;
  }
  if (uiStorageFlags & NSF_NAMESPACE_DECL) {
    uiFlags |= NODE_NAMESPACE_DECL;
  }

  TKUINT64 ui64StoredLen = nodeInfo.ui64DataLength;
  TKBYTE ucIV[16];
  TKUINT uiIVLen = 0;
  if (uiStorageFlags & NSF_ENCRYPTED) {
    F_Dict *pDict = nullptr;
    F_ENCDEF *pEncDef = nullptr;
    if ((rc = pDb->getDictionary(&pDict)) != TK_OK ||
        (rc = pDict->getEncDef(static_cast<TKUINT>(nodeInfo.ui64EncDefId), &pEncDef)) != TK_OK) {
      return rc;
    }
    uiIVLen = pEncDef->pCcs ? pEncDef->pCcs->getIVLen() : 0;
    // Only lengths that fit ucIV are accepted. A definition without pCcs gives 0 and fails here
    // too.
    if (uiIVLen != 8 && uiIVLen != 16) {
      return TK_ERR_FAILURE;
    }
    if (uiIVLen > ui64BytesLeft) {
      return TK_ERR_DATA_ERROR;
    }
    if ((rc = readRest(ucIV, uiIVLen)) != TK_OK) {
      return rc;
    }
    if (pucIV) {
      memcpy(pucIV, ucIV, uiIVLen);
    }
    ui64BytesLeft -= uiIVLen;
    // From here on the stored length includes the padding, while ui64DataLength keeps the real
    // one: a value of 20 bytes is read and decrypted as 32. The check against the remaining bytes
    // has to use the padded length.
    ui64StoredLen = roundUp16(ui64StoredLen);
  }
  if (ui64StoredLen > ui64BytesLeft) {
    return TK_ERR_DATA_ERROR;
  }
  // A value that does not fit the allocator's largest cell stays in the
  // entry, streamed from there when asked for (elements excepted).
  const bool bLoadValue =
      ui64StoredLen &&
      (nodeInfo.eNodeType == ELEMENT_NODE ||
       ui64StoredLen + NODE_BUF_HDR_SIZE <= ambNodeCacheMgr()->m_pBufAllocator->getMaxCellSize());
  // An empty value gets neither a buffer nor this flag, so the flag means that there is a value
  // but it has not been loaded.
  if (ui64StoredLen && !bLoadValue) {
    uiFlags |= NODE_VALUE_IN_BTREE;
  }
  const TKUINT uiStoredLen = static_cast<TKUINT>(ui64StoredLen);
  {
    // Other threads compare this version's id and collection under the
    // mutex while it is being read; the value's room is made in the same
    // hold.
    CacheLock lock(false);
    // The sink has already set the count to match the array it allocated. It is kept across the
    // header copy because the array's size is computed from it when it is freed or resized.
    const TKUINT64 ui64Entries = m_nodeInfo.ui64ChildElmCount;
    m_nodeInfo = nodeInfo;
    m_nodeInfo.ui64ChildElmCount = ui64Entries;
    // The heap-list mark follows the buffers the lists were given.
    m_uiFlags = uiFlags | (m_uiFlags & NODE_HEAP_ALLOC);
    if (bLoadValue && (rc = resizeDataBuffer(uiStoredLen, true)) != TK_OK) {
      return rc;
    }
  }
  if (!bLoadValue) {
    return TK_OK;
  }
  if ((rc = readRest(m_pucData, uiStoredLen)) != TK_OK) {
    return rc;
  }
  if (uiStorageFlags & NSF_ENCRYPTED) {
    // Decrypts in place over the whole padded length. The bytes after ui64DataLength stay in the
    // buffer and are not part of the value.
    if ((rc = ambNodeDecrypt(pDb, static_cast<TKUINT>(m_nodeInfo.ui64EncDefId), ucIV, m_pucData,
                             uiStoredLen, m_pucData, uiStoredLen)) != TK_OK) {
      return rc;
    }
  }
  if (m_nodeInfo.ui64DataType == NUMBER_DATA_TYPE) {
    TKUINT64 ui64Num;
    bool bNeg;
    // The unpadded length is passed, so padding left by decryption is not taken for digits of the
    // number.
    if ((rc = ambStorageNumberToNumber(m_pucData, static_cast<TKUINT>(m_nodeInfo.ui64DataLength),
                                       &ui64Num, &bNeg)) != TK_OK) {
      return rc;
    }
    // Negated in unsigned arithmetic: a magnitude of 2^63 is the smallest
    // signed value, which has no positive counterpart.
    m_i64QuickVal = static_cast<TKINT64>(bNeg ? 0 - ui64Num : ui64Num);
    m_uiFlags &= ~(NODE_NUMBER_NEGATIVE | NODE_NUMBER_NON_NEGATIVE);
    m_uiFlags |= bNeg ? NODE_NUMBER_NEGATIVE : NODE_NUMBER_NON_NEGATIVE;
  }
  return TK_OK;
}

// The result borrows the payload and does not copy it: pucPayload points into the item or its
// buffer, and is good only until the item is resized or deleted.
F_ATTR_ITEM ambPlainAttrItem(F_AttrItem *pItem) {
  F_ATTR_ITEM item = {};
  item.uiNameId = pItem->m_uiNameId;
  item.uiFlags = pItem->m_uiFlags;
  item.uiDataType = pItem->m_uiDataType;
  item.uiPrefixId = pItem->m_uiPrefixId;
  item.uiEncDefId = pItem->m_uiEncDefId;
  item.uiDecryptedLen = pItem->m_uiDecryptedDataLen;
  item.uiIVLen = pItem->m_uiIVLen;
  item.ui64Number = pItem->m_ui64QuickVal;
  item.pucPayload = pItem->getPayload();
  item.uiPayloadLen = pItem->m_uiPayloadLen;
  return item;
}

// Works in two passes, first adding up the exact size and then writing into one block of that
// size, so both must use the same flag words and the same base name. The first item has the lowest
// name and serves as the base. pDynaBuf may be null only when pNodeInfo is given. An empty list is
// stored as just its count, 0.
RCODE F_CachedNode::exportAttributeList(F_DocumentDb *pDb, F_DynaBuf *pDynaBuf,
                                        AMBX_NODE_INFO *pNodeInfo) {
  const TKUINT uiCount = m_uiAttrCount;
  const TKUINT uiFirstNameId = uiCount ? m_ppAttrList[0]->m_uiNameId : 0;
  TKUINT uiSize = f_getSENByteCount(uiCount);
  if (uiCount) {
    uiSize += f_getSENByteCount(uiFirstNameId);
  }
  // The flag words of the first items are kept for the write below.
  TKUINT uiKeptFlags[8];
  for (TKUINT uiLoop = 0; uiLoop < uiCount; uiLoop++) {
    F_ATTR_ITEM item = ambPlainAttrItem(m_ppAttrList[uiLoop]);
    ambGetAttrSizeNeeded(&item, uiFirstNameId, pNodeInfo,
                         uiLoop < 8 ? &uiKeptFlags[uiLoop] : nullptr, &uiSize);
  }
  if (pNodeInfo) {
    // These two lengths are already in uiSize, so the running total that ambAddInfoSenLen wants is
    // thrown away.
    TKUINT uiUnused = 0;
    ambAddInfoSenLen(&pNodeInfo->attrCount, uiCount, &uiUnused);
    ambAddInfoSenLen(&pNodeInfo->attrBaseId, uiFirstNameId, &uiUnused);
    if (!pDynaBuf) {
      return TK_OK;
    }
  }
  void *pvOut;
  RCODE rc = pDynaBuf->allocSpace(uiSize, &pvOut);
  if (rc != TK_OK) {
    pDb->setMustAbortTrans(rc);
    return rc;
  }
  TKBYTE *pucOut = static_cast<TKBYTE *>(pvOut);
  f_encodeSEN(uiCount, &pucOut, static_cast<TKUINT>(0));
  if (uiCount) {
    f_encodeSEN(uiFirstNameId, &pucOut, static_cast<TKUINT>(0));
  }
  for (TKUINT uiLoop = 0; uiLoop < uiCount; uiLoop++) {
    F_ATTR_ITEM item = ambPlainAttrItem(m_ppAttrList[uiLoop]);
    TKUINT uiFlags;
    if (uiLoop < 8) {
      uiFlags = uiKeptFlags[uiLoop];
    } else {
      // Items from the ninth on have their flag word worked out again. pNodeInfo is passed as null
      // so that the statistics are not counted twice, and the size goes into a scratch variable
      // because the space has already been allocated.
      TKUINT uiUnused = 0;
      ambGetAttrSizeNeeded(&item, uiFirstNameId, nullptr, &uiFlags, &uiUnused);
    }
    pucOut = ambWriteAttrItem(&item, uiFirstNameId, uiFlags, pucOut);
  }
  return TK_OK;
}

RCODE F_CachedNode::importAttributeList(F_DocumentDb *pDb, IF_IStream *pIStream,
                                        bool bMutexLocked) {
  // With bBounded false the array grows only as items are placed, so there are no unfilled slots
  // to give back if the reader fails.
  NodeSink sink(this, pDb, bMutexLocked, false);
  // The stream bounds the list; no entry length is known here.
  TKUINT64 ui64BytesLeft = ~static_cast<TKUINT64>(0);
  RCODE rc = ambImportAttributeList(pIStream, &sink, &sink, &ui64BytesLeft);
  if (rc == TK_ERR_EOF) {
    rc = TK_ERR_DATA_ERROR;
  }
  pDb->setMustAbortTrans(rc);
  return rc;
}

// Slots are filled from 0 without freeing what they hold, so this node must have no attributes
// yet. The source is sorted, and copying slot by slot keeps that order.
RCODE F_CachedNode::importAttributeList(F_DocumentDb *pDb, F_CachedNode *pSourceNode,
                                        bool bMutexLocked) {
  const TKUINT uiCount = pSourceNode->m_uiAttrCount;
  RCODE rc = resizeAttrList(uiCount, bMutexLocked);
  for (TKUINT uiLoop = 0; rc == TK_OK && uiLoop < uiCount; uiLoop++) {
    F_AttrItem *pSrc = pSourceNode->m_ppAttrList[uiLoop];
    F_AttrItem *pItem = nullptr;
    if ((rc = allocAttribute(pDb, pSrc->m_uiNameId, pSrc, uiLoop, &pItem, bMutexLocked)) != TK_OK) {
      // The list ends with the items made so far.
      (void)resizeAttrList(uiLoop, bMutexLocked);
      break;
    }
    // allocAttribute left such an item with length 0 and no buffer. The resize supplies a buffer
    // and adds its cost to the sums; if it fails, the list is cut after this item, which is
    // already in its slot.
    if (pSrc->m_uiPayloadLen > ATTR_INLINE_PAYLOAD) {
      if ((rc = pItem->resizePayloadBuffer(pSrc->m_uiPayloadLen, bMutexLocked)) != TK_OK) {
        (void)resizeAttrList(uiLoop + 1, bMutexLocked);
        break;
      }
      memcpy(pItem->m_pucPayload, pSrc->m_pucPayload, pSrc->m_uiPayloadLen);
      pItem->m_uiEncDefId = pSrc->m_uiEncDefId;
    }
  }
  pDb->setMustAbortTrans(rc);
  return rc;
}

// ---------------------------------------------------------------------------
// Dirty state and the database's list
// ---------------------------------------------------------------------------

void F_CachedNode::setNodeDirty(F_DocumentDb *pDb, bool bNew) {
  // A node that is already dirty has its place and has been counted, so only the new mark can be
  // added.
  if (m_uiFlags & NODE_DIRTY) {
    if (bNew) {
      m_uiFlags |= NODE_NEW;
    }
    return;
  }
  {
    // The order matters: the node leaves the list under its old state and returns under the new
    // one, because linkToDatabaseAtHead picks the place from NODE_DIRTY. m_pDatabase must be set
    // even if the node is not linked yet, as it is linked to that database here.
    CacheLock lock(false);
    F_Database *pDatabase = m_pDatabase;
    unlinkFromDatabase();
    m_uiFlags |= NODE_DIRTY | (bNew ? NODE_NEW : 0);
    linkToDatabaseAtHead(pDatabase);
  }
  pDb->m_uiDirtyNodeCount++;
}

void F_CachedNode::unsetNodeDirtyAndNew(F_DocumentDb *pDb, bool bMutexLocked) {
  if (!(m_uiFlags & NODE_DIRTY)) {
    return;
  }
  CacheLock lock(bMutexLocked);
  F_Database *pDatabase = m_pDatabase;
  // Noted before unlinking clears the flag, so that a node that was on no list is not put on one.
  // A linked node goes back right after the remaining dirty ones.
  const bool bLinked = (m_uiCacheFlags & VERSION_LINKED_TO_DB) != 0;
  unlinkFromDatabase();
  if (pDb->m_uiDirtyNodeCount) {
    pDb->m_uiDirtyNodeCount--;
  }
  m_uiFlags &= ~(NODE_DIRTY | NODE_NEW);
  if (bLinked) {
    linkToDatabaseAtHead(pDatabase);
  }
}

void F_CachedNode::linkToDatabaseAtHead(F_Database *pDatabase) {
  // Dirty nodes form the front of the list and m_pLastDirtyNode marks their end, null if there are
  // none. With D1, D2, C1 and D2 as marker, a dirty node goes before D1 and a clean one between D2
  // and C1.
  F_CachedNode *pMarker = pDatabase->m_pDocDatabase->m_pLastDirtyNode;
  if (!pMarker || (m_uiFlags & NODE_DIRTY)) {
    m_pPrevInDatabase = nullptr;
    m_pNextInDatabase = pDatabase->m_pDocDatabase->m_pFirstNode;
    if (pDatabase->m_pDocDatabase->m_pFirstNode) {
      pDatabase->m_pDocDatabase->m_pFirstNode->m_pPrevInDatabase = this;
    } else {
      pDatabase->m_pDocDatabase->m_pLastNode = this;
    }
    pDatabase->m_pDocDatabase->m_pFirstNode = this;
    // Only the first dirty node sets the marker. Later ones are put in front of it, so it remains
    // the last.
    if (!pMarker && (m_uiFlags & NODE_DIRTY)) {
      pDatabase->m_pDocDatabase->m_pLastDirtyNode = this;
    }
  } else {
    m_pPrevInDatabase = pMarker;
    m_pNextInDatabase = pMarker->m_pNextInDatabase;
    if (m_pNextInDatabase) {
      m_pNextInDatabase->m_pPrevInDatabase = this;
    } else {
      pDatabase->m_pDocDatabase->m_pLastNode = this;
    }
    pMarker->m_pNextInDatabase = this;
  }
  m_pDatabase = pDatabase;
  m_uiCacheFlags |= VERSION_LINKED_TO_DB;
}

// Does nothing for a node that is not linked. If the node is the dirty marker, the marker moves to
// the one before it, which is also dirty, or becomes null. m_pDatabase is left set, and the
// dirty-state methods link the node back through it.
void F_CachedNode::unlinkFromDatabase() {
  if (!(m_uiCacheFlags & VERSION_LINKED_TO_DB)) {
    return;
  }
  F_Database *pDatabase = m_pDatabase;
  if (pDatabase->m_pDocDatabase->m_pLastDirtyNode == this) {
    pDatabase->m_pDocDatabase->m_pLastDirtyNode = m_pPrevInDatabase;
  }
  if (m_pPrevInDatabase) {
    m_pPrevInDatabase->m_pNextInDatabase = m_pNextInDatabase;
  } else {
    pDatabase->m_pDocDatabase->m_pFirstNode = m_pNextInDatabase;
  }
  if (m_pNextInDatabase) {
    m_pNextInDatabase->m_pPrevInDatabase = m_pPrevInDatabase;
  } else {
    pDatabase->m_pDocDatabase->m_pLastNode = m_pPrevInDatabase;
  }
  m_pPrevInDatabase = m_pNextInDatabase = nullptr;
  m_uiCacheFlags &= ~VERSION_LINKED_TO_DB;
}

namespace {

// Does not look at the dirty marker, so it is only for clean nodes; a dirty one at the tail would
// break the rule that they come first.
void linkToDatabaseTail(F_CachedNode *pNode, F_Database *pDatabase) {
  pNode->m_pNextInDatabase = nullptr;
  pNode->m_pPrevInDatabase = pDatabase->m_pDocDatabase->m_pLastNode;
  if (pDatabase->m_pDocDatabase->m_pLastNode) {
    pDatabase->m_pDocDatabase->m_pLastNode->m_pNextInDatabase = pNode;
  } else {
    pDatabase->m_pDocDatabase->m_pFirstNode = pNode;
  }
  pDatabase->m_pDocDatabase->m_pLastNode = pNode;
  pNode->m_pDatabase = pDatabase;
  pNode->m_uiCacheFlags |= VERSION_LINKED_TO_DB;
}

} // namespace

// Gives a version its range of transactions and its place on the list. The caller must have put it
// into the version chain already, since both neighbours are consulted, and must hold the mutex,
// which is not taken here.
void F_CachedNode::linkToDatabase(F_Database *pDatabase, F_DocumentDb *pDb, TKUINT64 ui64LowTransId,
                                  bool bMostCurrent) {
  m_ui64LowTransId = ui64LowTransId;
  bool bAtHead = false;
  if (pDb->m_eTransType == AMBX_UPDATE_TRANS) {
    setTransID(AMB_TRANS_ID_MAX);
    // A version whose low id is the running update's own was made by it. It goes to the front,
    // where commitNodeCache and freeModifiedNodes look for uncommitted versions.
    if (ui64LowTransId == pDb->m_ui64CurrTransID) {
      m_uiCacheFlags |= VERSION_UNCOMMITTED;
      linkToDatabaseAtHead(pDatabase);
      bAtHead = true;
    }
  } else if (!bMostCurrent) {
    // A reader that did not get the most current version knows only that this one is valid up to
    // its own transaction, so the range ends there.
    setTransID(pDb->m_ui64CurrTransID);
  } else if (m_pNewerVersion && !m_pNewerVersion->readingInProgress()) {
    // The range ends just before the newer version begins: if that one starts at 50, this one ends
    // at 49. A newer version still being read is skipped, as its low id has not been set by this
    // method yet.
    setTransID(m_pNewerVersion->m_ui64LowTransId - 1);
  } else {
    setTransID(AMB_TRANS_ID_MAX);
  }
  if (!bAtHead) {
    m_uiCacheFlags &= ~VERSION_UNCOMMITTED;
    linkToDatabaseTail(this, pDatabase);
  }
  // Older versions whose range this one's low falls in are the same stored
  // node: this version takes their place.
  F_CachedNode *pOlder;
  // If this version starts at 40 and the older one covers 30 to 60, this one now starts at 30 and
  // the older one is dropped. freeCache takes it out of the chain, so the next turn sees the one
  // behind it; a version in use is parked, not deleted.
  while ((pOlder = m_pOlderVersion) != nullptr && !pOlder->readingInProgress() &&
         pOlder->m_ui64LowTransId <= m_ui64LowTransId &&
         m_ui64LowTransId <= pOlder->m_ui64HighTransId) {
    m_ui64LowTransId = pOlder->m_ui64LowTransId;
    pOlder->freeCache(pOlder->getUseCount() != 0);
  }
}

// Changes the end of the range and keeps the old-version bytes, count and list in step with it.
// AMB_TRANS_ID_MAX means current, anything else old. Writing m_ui64HighTransId directly on a
// counted node would leave those sums wrong. Changing one old id to another only replaces the
// number.
void F_CachedNode::setTransID(TKUINT64 ui64HighTransId) {
  F_NodeCacheMgr *pMgr = ambNodeCacheMgr();
  const bool bWasOld = isOld();
  const bool bWillBeOld = ui64HighTransId != AMB_TRANS_ID_MAX;
  if (!bWasOld && bWillBeOld) {
    pMgr->m_Usage.ui64OldVerBytes += memSize();
    pMgr->m_Usage.ui64OldVerCount++;
    m_ui64HighTransId = ui64HighTransId;
    pMgr->linkToOldList(this);
    return;
  }
  if (bWasOld && !bWillBeOld) {
    pMgr->m_Usage.ui64OldVerBytes -= memSize();
    pMgr->m_Usage.ui64OldVerCount--;
    pMgr->unlinkFromOldList(this);
  }
  m_ui64HighTransId = ui64HighTransId;
}

// Takes the version out of the LRU, the database list, the version chain and its hash bucket, then
// deletes or parks it. Pass true while someone still uses the node; freePurged finishes the job
// later. It takes no mutex itself, so the caller must hold it.
void F_CachedNode::freeCache(bool bPutInPurgeList) {
  F_NodeCacheMgr *pMgr = ambNodeCacheMgr();
  pMgr->unlinkFromLRU(this);
  unlinkFromDatabase();
  // Only the newest version of a node stands in the hash bucket, so one with a newer version just
  // leaves the chain.
  if (m_pNewerVersion) {
    m_pNewerVersion->m_pOlderVersion = m_pOlderVersion;
    if (m_pOlderVersion) {
      m_pOlderVersion->m_pNewerVersion = m_pNewerVersion;
    }
  } else {
    // The newest leaves its bucket; the next older takes its place.
    F_CachedNode *pOlder = m_pOlderVersion;
    F_CachedNode *pReplace = pOlder ? pOlder : m_pNextInBucket;
    if (pOlder) {
      pOlder->m_pNewerVersion = nullptr;
      pOlder->m_pPrevInBucket = m_pPrevInBucket;
      pOlder->m_pNextInBucket = m_pNextInBucket;
      if (m_pNextInBucket) {
        m_pNextInBucket->m_pPrevInBucket = pOlder;
      }
    } else if (m_pNextInBucket) {
      m_pNextInBucket->m_pPrevInBucket = m_pPrevInBucket;
    }
    // The bucket's head is replaced only if it is this node, so a version that was never put into
    // a bucket does not disturb the one computed from its id.
    if (m_pPrevInBucket) {
      m_pPrevInBucket->m_pNextInBucket = pReplace;
    } else if (pMgr->m_ppHashBuckets && *pMgr->bucket(getNodeId()) == this) {
      *pMgr->bucket(getNodeId()) = pReplace;
    }
    m_pPrevInBucket = m_pNextInBucket = nullptr;
  }
  m_pNewerVersion = m_pOlderVersion = nullptr;
  if (bPutInPurgeList) {
    // Its holders read the node flags without the cache mutex, so a parked
    // version's flags word is written only when it really changes: a
    // committed version is never dirty, and one whose buffers came from the
    // heap stays on the heap list (its flag set) until it is freed, when the
    // destructor takes it off.
    pMgr->linkToPurgeList(this);
    if (m_uiFlags & (NODE_DIRTY | NODE_NEW)) {
      m_uiFlags &= ~(NODE_DIRTY | NODE_NEW);
    }
    m_uiCacheFlags |= VERSION_PURGED;
  } else {
    delete this;
  }
}

// The second half of freeCache for a parked version, once nobody uses it. The other links are
// already gone, so only the purge list remains to be left before the destructor counts the memory
// out.
void F_CachedNode::freePurged() {
  ambNodeCacheMgr()->unlinkFromPurgeList(this);
  m_uiCacheFlags &= ~VERSION_PURGED;
  delete this;
}

// Empties a node so that its cell can be used again; ui64Count stays because the node does. The
// flags for the database list and the pointer to it are simply cleared, so the node must already
// be off that list.
void F_CachedNode::resetNode() {
  F_NodeCacheMgr *pMgr = ambNodeCacheMgr();
  // Here the items keep their link to the node, unlike in the destructor, so each takes its own
  // cost out of the sums and the total. The size measured next covers only the cell and the three
  // buffers.
  for (TKUINT uiLoop = 0; uiLoop < m_uiAttrCount; uiLoop++) {
    delete m_ppAttrList[uiLoop];
    m_ppAttrList[uiLoop] = nullptr;
  }
  const TKUINT64 ui64Size = memSize();
  pMgr->m_Usage.ui64ByteCount -= ui64Size;
  if (isOld()) {
    pMgr->m_Usage.ui64OldVerBytes -= ui64Size;
    pMgr->m_Usage.ui64OldVerCount--;
    pMgr->unlinkFromOldList(this);
  }
  // This and the old-list step above must come before the fields are cleared, since the flag and
  // the high id tell which lists the node is on.
  if (m_uiFlags & NODE_HEAP_ALLOC) {
    pMgr->unlinkFromHeapList(this);
  }
  IF_BufferAlloc *pBufAlloc = pMgr->m_pBufAllocator;
  if (m_uiDataBufSize) {
    TKBYTE *pucBuf = m_pucData - NODE_BUF_HDR_SIZE;
    pBufAlloc->freeBuf(m_uiDataBufSize, &pucBuf);
  }
  if (m_pChildElms) {
    TKBYTE *pucBuf = reinterpret_cast<TKBYTE *>(m_pChildElms) - NODE_BUF_HDR_SIZE;
    pBufAlloc->freeBuf(childListSize(m_nodeInfo.ui64ChildElmCount), &pucBuf);
  }
  if (m_ppAttrList) {
    TKBYTE *pucBuf = reinterpret_cast<TKBYTE *>(m_ppAttrList) - NODE_BUF_HDR_SIZE;
    pBufAlloc->freeBuf(attrListSize(m_uiAttrCount), &pucBuf);
  }
  m_pucData = nullptr;
  m_uiDataBufSize = 0;
  m_pChildElms = nullptr;
  m_ppAttrList = nullptr;
  m_uiAttrCount = 0;
  m_uiTotalAttrSize = 0;
  m_ui64LowTransId = 0;
  m_ui64HighTransId = AMB_TRANS_ID_MAX;
  m_uiCacheFlags = 0;
  m_pDatabase = nullptr;
  m_uiFlags = 0;
  m_uiOffsetIndex = 0;
  m_ui32BlkAddr = 0;
  m_i64QuickVal = 0;
  memset(&m_nodeInfo, 0, sizeof(m_nodeInfo));
  // With all buffers gone this is just the cell, which was subtracted above with the rest but is
  // still in use.
  pMgr->m_Usage.ui64ByteCount += memSize();
}

// ---------------------------------------------------------------------------
// Commit, abort, close, collection deletion
// ---------------------------------------------------------------------------

void F_DocDatabase::commitNodeCache() {
  // Stops at the first committed version and so relies on the uncommitted ones standing together
  // at the front. Only marks are cleared: a version closed by the transaction keeps its high id
  // and stays old. The list order does not change.
  for (F_CachedNode *pNode = m_pFirstNode; pNode && (pNode->m_uiCacheFlags & VERSION_UNCOMMITTED);
       pNode = pNode->m_pNextInDatabase) {
    pNode->m_uiCacheFlags &= ~(VERSION_UNCOMMITTED | VERSION_CLOSED_BY_UPDATE);
  }
}

void F_DocDatabase::freeModifiedNodes(F_StorageDb *pDb, TKUINT64 ui64OlderTransId) {
  CacheLock lock(false);
  F_CachedNode *pNode;
  // Always works on the head. Each turn either frees it or moves it to the tail without its mark,
  // so the loop comes to an end.
  while ((pNode = m_pFirstNode) != nullptr && (pNode->m_uiCacheFlags & VERSION_UNCOMMITTED)) {
    if (pNode->m_uiCacheFlags & VERSION_CLOSED_BY_UPDATE) {
      // Closed by the transaction: current again, at the tail.
      pNode->setTransID(AMB_TRANS_ID_MAX);
      pNode->m_uiCacheFlags &= ~(VERSION_UNCOMMITTED | VERSION_CLOSED_BY_UPDATE);
      pNode->unlinkFromDatabase();
      linkToDatabaseTail(pNode, m_pDatabase);
      continue;
    }
    // Fetched first because freeCache may delete the node and in any case clears its chain
    // pointers.
    F_CachedNode *pOlder = pNode->m_pOlderVersion;
    // Must come before freeCache, which clears the dirty flags without lowering the transaction's
    // count of dirty nodes.
    pNode->unsetNodeDirtyAndNew(ambDocumentDb(pDb), true);
    pNode->freeCache(pNode->getUseCount() != 0);
    // The version that the aborted one had replaced becomes current again. With ui64OlderTransId
    // 79, an older version ending at 79 is reopened, while one ending at 60 had been replaced
    // earlier and stays old.
    if (pOlder && pOlder->m_ui64HighTransId == ui64OlderTransId) {
      pOlder->setTransID(AMB_TRANS_ID_MAX);
    }
  }
}

// The caller must hold the mutex, which is released and taken again after every 100 versions. The
// head is read afresh each turn because a saved neighbour could be gone by then. Versions in use
// or still being read are parked and no longer belong to the database's list.
void F_DocDatabase::freeNodeCache() {
  TKUINT uiCount = 0;
  F_CachedNode *pNode;
  while ((pNode = m_pFirstNode) != nullptr) {
    pNode->freeCache(pNode->getUseCount() != 0 || pNode->readingInProgress());
    if (++uiCount % 100 == 0) {
      // Others may use the cache between batches; nothing links new
      // versions to a database being closed.
      f_mutexUnlock(gv_AmbxNodeCacheData.hNodeCacheMutex);
      f_yieldCPU();
      f_mutexLock(gv_AmbxNodeCacheData.hNodeCacheMutex);
    }
  }
}

// For a deletion by transaction 80, a version from 60 ends at 79, so older readers can still use
// it, and one from 80 is dropped. Versions that are already old keep their range.
void F_DocumentDb::removeCollectionNodes(TKUINT uiCollection, TKUINT64 ui64TransId) {
  CacheLock lock(false);
  F_CachedNode *pNode = m_pDatabase->m_pDocDatabase->m_pFirstNode;
  while (pNode) {
    // Saved first because the node may be deleted or moved towards the front. A moved one that
    // comes up again is old by then and is passed over.
    F_CachedNode *pNext = pNode->m_pNextInDatabase;
    if (pNode->getCollection() == uiCollection && !pNode->isOld()) {
      if (pNode->m_ui64LowTransId >= ui64TransId) {
        pNode->freeCache(pNode->getUseCount() != 0);
      } else {
        pNode->setTransID(ui64TransId - 1);
        // Both marks go together: the first puts it among what commit and abort handle, the second
        // tells freeModifiedNodes to make it current again instead of freeing it.
        pNode->m_uiCacheFlags |= VERSION_UNCOMMITTED | VERSION_CLOSED_BY_UPDATE;
        pNode->unlinkFromDatabase();
        pNode->linkToDatabaseAtHead(m_pDatabase);
      }
    }
    pNode = pNext;
  }
}

// One tree object is kept for each F_DocumentDb and reopened on the wanted collection, so a call
// redirects the tree returned by the one before. The caller gets a reference of its own and must
// release it. If opening fails, the object is kept for the next call.
RCODE F_DocumentDb::getCachedBTree(TKUINT uiCollection, F_Btree **ppBTree) {
  F_Dict *pDict = nullptr;
  F_COLLECTION *pCollection = nullptr;
  RCODE rc;
  if ((rc = getDictionary(&pDict)) != TK_OK ||
      (rc = pDict->getCollection(uiCollection, &pCollection)) != TK_OK) {
    return rc;
  }
  if (m_pCachedBTree) {
    m_pCachedBTree->btClose();
  } else if ((rc = gv_AmbxSysData.pBtPool->btpReserveBtree(&m_pCachedBTree)) != TK_OK) {
    return rc;
  }
  if ((rc = m_pCachedBTree->btOpen(this, &pCollection->lfInfo, false, true)) != TK_OK) {
    return rc;
  }
  m_pCachedBTree->AddRef();
  *ppBTree = m_pCachedBTree;
  return TK_OK;
}
