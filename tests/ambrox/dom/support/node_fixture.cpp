/*
 * Encodes node records, writes them straight into the collection's tree and checks the node cache
 * for consistency. A NodeShape passes through encodeRecord to a byte record, which insertNode or
 * replaceNode stores under the key from nodeKey; retrieve then asks the cache manager for the
 * node. setUp comes first, as it makes the writer handle that storeNodes uses and defines the
 * numbers the records name. checkCache stands apart from this path: it walks the cache's lists
 * under the cache mutex and describes the first mismatch it meets.
 */
#include "support/node_fixture.h"

#include <map>
#include <set>
#include <sstream>

#include "ambrox/db/db.h"
#include "ambrox/dom/dict.h"
#include "ambrox/dom/valueforms.h"
#include "ambrox/storage/btpool.h"
#include "support/db_support.h"

namespace node_test {

// The count leaves out the closing NUL: "abc" becomes the count 3, three letters and 0, five bytes
// in all. f_encodeSEN moves puc past the count, so the range from ucSen to puc is the encoded
// number. valueOf takes the same form apart.
std::vector<TKBYTE> storedText(const std::string &text) {
  TKBYTE ucSen[9];
  TKBYTE *puc = ucSen;
  f_encodeSEN(text.size(), &puc, static_cast<TKUINT>(0));
  std::vector<TKBYTE> out(ucSen, puc);
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
  return out;
}

std::vector<TKBYTE> nodeKey(TKUINT64 ui64NodeId) {
  TKBYTE ucKey[9];
  // uiLen goes in as the room in the buffer and comes back as the bytes used. Insert, replace and
  // remove share this key form, so they address the same entry for an id.
  TKUINT uiLen = sizeof(ucKey);
  (void)ambNumber64ToStorage(ui64NodeId, &uiLen, ucKey, false, true);
  return std::vector<TKBYTE>(ucKey, ucKey + uiLen);
}

// Puts the record together in a fixed order: header, child element list, attributes, value. Counts
// and lengths in the header come from the vectors of the shape, so they agree with the parts that
// follow. The result is empty when the header cannot be encoded.
std::vector<TKBYTE> encodeRecord(const NodeShape &shape) {
  F_NODE_INFO info = {};
  info.ui64NodeId = shape.ui64Id;
  // A document id of 0 in the shape stands for a node that is its own document: id 5 with document
  // id 0 is stored as document 5.
  info.ui64DocumentId = shape.ui64DocId ? shape.ui64DocId : shape.ui64Id;
  info.ui64ParentId = shape.ui64ParentId;
  info.ui64FirstChildId = shape.ui64FirstChild;
  info.ui64LastChildId = shape.ui64LastChild;
  info.ui64PrevSibId = shape.ui64PrevSib;
  info.ui64NextSibId = shape.ui64NextSib;
  info.eNodeType = shape.eType;
  info.ui64CollectionId = TEST_COLLECTION;
  info.ui64ChildElmCount = shape.childElms.size();
  info.ui64DataLength = shape.value.size();
  info.ui64DataType = shape.value.empty() ? 0 : shape.uiDataType;
  info.ui64NameId = shape.ui64NameId;
  info.ui64DataChildCount = shape.ui64DataChildCount;
  // The flag follows bChildElmList alone, so a node can carry it with a count of 0; the list
  // itself is then not written.
  const TKUINT uiNodeFlags = shape.bChildElmList ? NODE_UNIQUE_CHILD_ELMS : 0;

  TKBYTE ucHdr[NODE_MAX_COMPACT_HEADER_SIZE];
  TKUINT uiHdrLen = 0;
  if (ambNodeHeaderToBuf(&info, uiNodeFlags, static_cast<TKUINT>(shape.attrs.size()), false, ucHdr,
                         &uiHdrLen, nullptr) != TK_OK) {
    return {};
  }
  TKBYTE ucInitial[64];
  F_DynaBuf buf(ucInitial, sizeof(ucInitial));
  (void)buf.appendData(ucHdr, uiHdrLen);
  if (shape.bChildElmList && !shape.childElms.empty()) {
    (void)ambExportChildElmList(shape.childElms.data(), static_cast<TKUINT>(shape.childElms.size()),
                                shape.ui64Id, &buf);
  }
  if (!shape.attrs.empty()) {
    std::vector<F_ATTR_ITEM> items;
    for (const AttrShape &a : shape.attrs) {
      F_ATTR_ITEM item = {};
      item.uiNameId = a.uiNameId;
      item.uiFlags = a.uiFlags;
      item.uiEncDefId = a.uiEncDefId;
      item.uiDecryptedLen = a.uiDecryptedLen;
      // The item points into the shape's payload instead of copying it, so the shape has to stay
      // unchanged until the export below. The cast only fits the field's type.
      item.pucPayload = const_cast<TKBYTE *>(a.payload.data());
      item.uiPayloadLen = static_cast<TKUINT>(a.payload.size());
      items.push_back(item);
    }
    (void)ambExportAttributeList(items.data(), static_cast<TKUINT>(items.size()), &buf);
  }
  if (!shape.value.empty()) {
    (void)buf.appendData(shape.value.data(), static_cast<TKUINT>(shape.value.size()));
  }
  // The bytes are copied out because buf and its initial storage end with this function.
  return std::vector<TKBYTE>(buf.getBufferPtr(), buf.getBufferPtr() + buf.getDataLength());
}

NodeFixture::~NodeFixture() {
  // This body runs before the members are destroyed, so the handles are released while m_fx still
  // exists.
  for (F_Db *pDb : m_handles) {
    if (pDb->getTransType() != AMBX_NO_TRANS) {
      (void)pDb->transAbort();
    }
    pDb->Release();
  }
  m_handles.clear();
}

RCODE NodeFixture::setUp(const storage_test::StorageOptions &opts) {
  RCODE rc = m_fx.setUp(opts);
  if (rc != TK_OK) {
    return rc;
  }
  if ((m_pWriter = newHandle()) == nullptr) {
    return TK_ERR_MEM;
  }
  // A transaction builds the database's first version; the definitions the
  // stored nodes name go into it before any other handle takes it.
  if ((rc = m_pWriter->transBegin(AMBX_READ_TRANS, 255, 0)) != TK_OK ||
      (rc = m_pWriter->transAbort()) != TK_OK) {
    return rc;
  }
  // The numbers are set directly in this version, with no clone and no commit. Attributes 1 to 99
  // are text, 100 to 149 numbers and 150 to 199 binary, while elements 1 to 199 are text.
  F_Dict *pDict = database()->m_pDictList;
  if (!pDict) {
    return TK_ERR_FAILURE;
  }
  for (TKUINT uiNum = 1; uiNum < 200; uiNum++) {
    const TKUINT uiType =
        uiNum < 100 ? TEXT_DATA_TYPE : (uiNum < 150 ? NUMBER_DATA_TYPE : BINARY_DATA_TYPE);
    if ((rc = pDict->setAttributeItem(uiNum, uiType | ITEM_STATE_ACTIVE)) != TK_OK ||
        (rc = pDict->setElementItem(uiNum, TEXT_DATA_TYPE | ITEM_STATE_ACTIVE)) != TK_OK) {
      return rc;
    }
  }
  return TK_OK;
}

// The fixture keeps the handle and releases it in its destructor, so callers must not release it
// themselves.
F_Db *NodeFixture::newHandle() {
  F_Db *pDb = dict_test::openHandle(m_fx);
  if (pDb) {
    m_handles.push_back(pDb);
  }
  return pDb;
}

// Reserves a tree object from the pool and opens it on the collection, without counts and with
// data. On success the caller has to give it back with btpReturnBtree; if the open fails, it is
// given back here.
RCODE NodeFixture::withTree(F_Db *pDb, F_Btree **ppBTree) {
  F_Dict *pDict = nullptr;
  F_COLLECTION *pCollection = nullptr;
  RCODE rc;
  if ((rc = pDb->getDictionary(&pDict)) != TK_OK ||
      (rc = pDict->getCollection(TEST_COLLECTION, &pCollection)) != TK_OK ||
      (rc = gv_AmbxSysData.pBtPool->btpReserveBtree(ppBTree)) != TK_OK) {
    return rc;
  }
  if ((rc = (*ppBTree)->btOpen(pDb, &pCollection->lfInfo, false, true)) != TK_OK) {
    gv_AmbxSysData.pBtPool->btpReturnBtree(ppBTree);
  }
  return rc;
}

RCODE NodeFixture::insertNode(F_Db *pDb, const NodeShape &shape) {
  return insertEntry(pDb, shape.ui64Id, encodeRecord(shape));
}

// Takes the record as raw bytes, so a test can also store data that encodeRecord would not
// produce. The handle must be in an update transaction.
RCODE NodeFixture::insertEntry(F_Db *pDb, TKUINT64 ui64NodeId, const std::vector<TKBYTE> &data) {
  F_Btree *pBTree = nullptr;
  RCODE rc = withTree(pDb, &pBTree);
  if (rc != TK_OK) {
    return rc;
  }
  const std::vector<TKBYTE> key = nodeKey(ui64NodeId);
  rc = pBTree->btInsertEntry(key.data(), static_cast<TKUINT>(key.size()), data.data(),
                             static_cast<TKUINT>(data.size()), true, true);
  // Returned whether or not the insert worked; rc still holds the insert's result.
  gv_AmbxSysData.pBtPool->btpReturnBtree(&pBTree);
  return rc;
}

// Changes the stored entry only and makes no call to the node cache, unlike an update made through
// a node handle.
RCODE NodeFixture::replaceNode(F_Db *pDb, const NodeShape &shape) {
  F_Btree *pBTree = nullptr;
  RCODE rc = withTree(pDb, &pBTree);
  if (rc != TK_OK) {
    return rc;
  }
  const std::vector<TKBYTE> key = nodeKey(shape.ui64Id);
  const std::vector<TKBYTE> data = encodeRecord(shape);
  rc = pBTree->btReplaceEntry(key.data(), static_cast<TKUINT>(key.size()), data.data(),
                              static_cast<TKUINT>(data.size()), true, true);
  gv_AmbxSysData.pBtPool->btpReturnBtree(&pBTree);
  return rc;
}

RCODE NodeFixture::removeEntry(F_Db *pDb, TKUINT64 ui64NodeId) {
  F_Btree *pBTree = nullptr;
  RCODE rc = withTree(pDb, &pBTree);
  if (rc != TK_OK) {
    return rc;
  }
  const std::vector<TKBYTE> key = nodeKey(ui64NodeId);
  rc = pBTree->btRemoveEntry(key.data(), static_cast<TKUINT>(key.size()));
  gv_AmbxSysData.pBtPool->btpReturnBtree(&pBTree);
  return rc;
}

// Stores the shapes in one update transaction of the writer, so the writer must not have one open.
// The first failed insert aborts it and none of the shapes stay. The links between the shapes are
// written as given, so the caller has to make parent, child and sibling ids agree.
RCODE NodeFixture::storeNodes(const std::vector<NodeShape> &shapes) {
  RCODE rc = m_pWriter->transBegin(AMBX_UPDATE_TRANS, 255, 0);
  if (rc != TK_OK) {
    return rc;
  }
  for (const NodeShape &shape : shapes) {
    if ((rc = insertNode(m_pWriter, shape)) != TK_OK) {
      (void)m_pWriter->transAbort();
      return rc;
    }
  }
  return m_pWriter->transCommit();
}

RCODE NodeFixture::retrieve(F_Db *pDb, TKUINT64 ui64NodeId, F_DOMNode **ppDOMNode) {
  return ambNodeCacheMgr()->retrieveNode(pDb, TEST_COLLECTION, ui64NodeId, ppDOMNode);
}

// Valid for texts whose count takes one byte. For "abc" the data length is 5, so 5 - 2 = 3
// characters are taken from position 1. A missing node, missing data or a length below 2 gives an
// empty string.
std::string valueOf(F_CachedNode *pNode) {
  if (!pNode || !pNode->m_pucData || pNode->m_nodeInfo.ui64DataLength < 2) {
    return "";
  }
  // A stored text: SEN count (short texts: one byte), bytes, NUL.
  return std::string(reinterpret_cast<const char *>(pNode->m_pucData) + 1,
                     static_cast<size_t>(pNode->m_nodeInfo.ui64DataLength) - 2);
}

// Returns an empty string when the lists, counters and chains agree. The mutex is held for the
// whole walk, so no other thread that takes it can change a link between two checks. Later checks
// use the totals and sets gathered by earlier ones, so the order of the sections matters.
std::string checkCache(F_Database *pDatabase) {
  std::ostringstream err;
  F_NodeCacheMgr *pMgr = ambNodeCacheMgr();
  f_mutexLock(gv_AmbxNodeCacheData.hNodeCacheMutex);
  TKUINT64 ui64Bytes = 0;
  TKUINT64 ui64OldBytes = 0;
  TKUINT64 ui64Count = 0;
  TKUINT64 ui64OldCount = 0;
  std::set<F_CachedNode *> inLRU;
  std::set<F_CachedNode *> old;
  std::set<F_CachedNode *> heap;
  // Called for the LRU list and the purged list, because the usage counters cover both.
  auto account = [&](F_CachedNode *p) {
    const TKUINT64 ui64Size = p->memSize();
    ui64Bytes += ui64Size;
    ui64Count++;
    if (p->isOld()) {
      ui64OldBytes += ui64Size;
      ui64OldCount++;
    }
  };
  // LRU list: both directions agree.
  F_CachedNode *pPrev = nullptr;
  // pPrev trails one step behind p, so each back link must equal the entry just visited. After the
  // loop it is the last entry, or null for an empty list, and has to match the stored end.
  for (F_CachedNode *p = pMgr->m_pMRUNode; p; p = p->m_pNextInGlobal) {
    if (p->m_pPrevInGlobal != pPrev) {
      err << "LRU back link broken at node " << p->getNodeId();
      goto Done;
    }
    if (p->isPurged()) {
      err << "purged version on the LRU list";
      goto Done;
    }
    inLRU.insert(p);
    account(p);
    pPrev = p;
  }
  if (pMgr->m_pLRUNode != pPrev) {
    err << "LRU end wrong";
    goto Done;
  }
  pPrev = nullptr;
  // Purged versions add to the totals but not to inLRU, so the hash chain check further down
  // rejects them.
  for (F_CachedNode *p = pMgr->m_pPurgeList; p; p = p->m_pNextInGlobal) {
    if (p->m_pPrevInGlobal != pPrev || !p->isPurged()) {
      err << "purged list broken";
      goto Done;
    }
    account(p);
    pPrev = p;
  }
  if (ui64Bytes != pMgr->m_Usage.ui64ByteCount || ui64Count != pMgr->m_Usage.ui64Count) {
    err << "node-cache bytes " << pMgr->m_Usage.ui64ByteCount << " != sum " << ui64Bytes
        << " or count " << pMgr->m_Usage.ui64Count << " != " << ui64Count;
    goto Done;
  }
  if (ui64OldBytes != pMgr->m_Usage.ui64OldVerBytes ||
      ui64OldCount != pMgr->m_Usage.ui64OldVerCount) {
    err << "old-version bytes " << pMgr->m_Usage.ui64OldVerBytes << " != sum " << ui64OldBytes;
    goto Done;
  }
  pPrev = nullptr;
  for (F_CachedNode *p = pMgr->m_pOldList; p; p = p->m_pNextInOldList) {
    if (p->m_pPrevInOldList != pPrev || !p->isOld()) {
      err << "old-version list broken";
      goto Done;
    }
    old.insert(p);
    pPrev = p;
  }
  // The number of entries on the old list must equal the number of versions counted as old on the
  // two lists above.
  if (old.size() != ui64OldCount) {
    err << "old-version list holds " << old.size() << " of " << ui64OldCount;
    goto Done;
  }
  pPrev = nullptr;
  for (F_CachedNode *p = pMgr->m_pHeapList; p; p = p->m_pNextInHeapList) {
    if (p->m_pPrevInHeapList != pPrev || !(p->m_uiFlags & NODE_HEAP_ALLOC)) {
      err << "heap list broken";
      goto Done;
    }
    heap.insert(p);
    pPrev = p;
  }
  // Buckets hold the newest versions; chains are ordered and disjoint.
  {
    // The braces keep uiChained in a scope of its own, because goto Done may not jump past its
    // initialisation.
    size_t uiChained = 0;
    for (TKUINT uiBucket = 0; uiBucket < pMgr->m_uiNumBuckets; uiBucket++) {
      F_CachedNode *pBPrev = nullptr;
      for (F_CachedNode *p = pMgr->m_ppHashBuckets[uiBucket]; p; p = p->m_pNextInBucket) {
        // A bucket's chain links different nodes, and each stands there with its newest version.
        // The bucket is the id's low bits: with a mask of 0xFF, node 0x1234 belongs in bucket
        // 0x34.
        if (p->m_pPrevInBucket != pBPrev || p->m_pNewerVersion ||
            (static_cast<TKUINT>(p->getNodeId()) & pMgr->m_uiHashMask) != uiBucket) {
          err << "bucket " << uiBucket << " broken";
          goto Done;
        }
        F_CachedNode *pNewer = nullptr;
        // Goes from the newest version to the oldest. Each one must be on the LRU list, point back
        // to the version just visited and carry the same node id.
        for (F_CachedNode *v = p; v; v = v->m_pOlderVersion) {
          uiChained++;
          if (!inLRU.count(v) || v->m_pNewerVersion != pNewer || v->getNodeId() != p->getNodeId()) {
            err << "chain of node " << p->getNodeId() << " broken";
            goto Done;
          }
          // Transaction ranges of one node must not touch: if the newer version starts at 8, an
          // older one of 5 to 7 passes and one of 5 to 8 fails.
          if (v->m_ui64LowTransId > v->m_ui64HighTransId ||
              (pNewer && v->m_ui64HighTransId >= pNewer->m_ui64LowTransId)) {
            err << "ranges of node " << p->getNodeId() << " overlap or are out of order";
            goto Done;
          }
          pNewer = v;
        }
        pBPrev = p;
      }
    }
    // Chained versions were each found on the LRU list, so equal counts mean that no version on
    // that list is missing from the buckets.
    if (uiChained != inLRU.size()) {
      err << uiChained << " versions chained, " << inLRU.size() << " on the LRU list";
      goto Done;
    }
  }
  // The database's list: dirty part up to the marker, then the
  // transaction's versions, then committed ones.
  if (pDatabase) {
    // With no last dirty node the marker counts as already passed, so a dirty version anywhere on
    // the list is an error.
    bool bSeenMarker = pDatabase->m_pDocDatabase->m_pLastDirtyNode == nullptr;
    bool bCommitted = false;
    pPrev = nullptr;
    for (F_CachedNode *p = pDatabase->m_pDocDatabase->m_pFirstNode; p; p = p->m_pNextInDatabase) {
      if (p->m_pPrevInDatabase != pPrev || !(p->m_uiCacheFlags & VERSION_LINKED_TO_DB)) {
        err << "database list broken";
        goto Done;
      }
      const bool bDirty = (p->m_uiFlags & NODE_DIRTY) != 0;
      // Up to and including the marker a version must be dirty, and after it clean. Both values
      // being equal means one of the two rules is broken.
      if (bDirty == bSeenMarker) {
        err << "dirty version outside the dirty part";
        goto Done;
      }
      const bool bUncommitted = (p->m_uiCacheFlags & VERSION_UNCOMMITTED) != 0;
      // Once a committed version has been passed, an uncommitted one may not follow.
      if (bUncommitted && bCommitted) {
        err << "uncommitted version behind a committed one";
        goto Done;
      }
      bCommitted = bCommitted || !bUncommitted;
      // Set after the checks above, so that the marker itself is still judged as part of the dirty
      // section.
      if (p == pDatabase->m_pDocDatabase->m_pLastDirtyNode) {
        bSeenMarker = true;
      }
      pPrev = p;
    }
    // bSeenMarker is still false here if the marker points to a version that is not on the list.
    if (pDatabase->m_pDocDatabase->m_pLastNode != pPrev || !bSeenMarker) {
      err << "database list end or marker wrong";
      goto Done;
    }
  }
// Failed checks jump here and the full walk ends here, so the mutex is released on each path.
Done:
  f_mutexUnlock(gv_AmbxNodeCacheData.hNodeCacheMutex);
  return err.str();
}

} // namespace node_test
