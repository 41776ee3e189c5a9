// The node cache: every open database's DOM nodes, decoded, as versions per
// transaction range, for the whole process.
//
// One F_NodeCacheMgr lives in gv_AmbxNodeCacheData (built at engine start-up
// through the cache budget's client, dom/upper_nodecache.cpp, freed at
// shutdown). A node version (F_CachedNode) covers the transactions from
// its low to its high id (high AMB_TRANS_ID_MAX: current); transaction T sees
// the version with low <= T <= high. The versions of one node form a chain,
// newest first; only the newest is on its hash bucket's list. An update
// transaction works on its own copy and closes the version it replaced at
// T - 1; commit keeps the copy, abort frees it and reopens the old one.
//
// Memory: version cells, attribute item cells and every buffer (value,
// child-element list, attribute array, attribute payload) come from three
// slab allocators on the global cache manager's slab manager; the cache's
// usage record counts their slabs, which is the node cache's share of the
// global limit. Each buffer starts with a header whose first word points
// back to its owner (16 bytes for the node's buffers, 8 for attribute
// payloads), so that defragmentation can move any idle cell and fix every
// pointer to it (the six relocators below).
//
// Threading: one process-wide mutex, gv_AmbxNodeCacheData.hNodeCacheMutex,
// guards everything here: the hash table, all lists, the counters, every
// version's links, flags and use count, the allocators (set up without
// locks of their own) and the free list of F_DOMNode objects. A node is read
// from disk with the mutex released; other threads that want it wait on the
// version (VERSION_READING) with their handle's semaphore. A version with a use
// count is never freed (it goes to the purged list) and never moved. Every
// call below states whether its caller holds the mutex.
#ifndef AMBROX_DOM_NODECACHE_H
#define AMBROX_DOM_NODECACHE_H

#include "ambrox/ambrosys.h"
#include "ambrox/dom/documentdb.h"
#include "ambrox/dom/noderecord.h"

class F_Btree;
class F_NodeCacheMgr;
class F_CachedNode;
class F_AttrItem;
class F_DOMNode;
class F_NodePool;
class F_NodeBufferIStream;

// The node cache's process-wide state, this layer's own: made by the cache
// budget's client at the engine's start (startCache the mutex and the
// manager, startPool the pool) and released at its end (stopCache,
// stopPool, which destroys the mutex). Zero until then.
struct AMBX_NODE_CACHE_DATA {
  F_MUTEX hNodeCacheMutex;
  F_NodeCacheMgr *pNodeCacheMgr;
  F_NodePool *pNodePool;
};
extern AMBX_NODE_CACHE_DATA gv_AmbxNodeCacheData;

// The high id of a current version.
inline constexpr TKUINT64 AMB_TRANS_ID_MAX = ~static_cast<TKUINT64>(0);

// The cache flags word of a version: the use count in bits 0-26 and the
// state flags above it. Idle: no use and not being read.
inline constexpr TKUINT VERSION_USE_COUNT_MASK = 0x07FFFFFF;
inline constexpr TKUINT VERSION_LINKED_TO_DB = 0x08000000;
inline constexpr TKUINT VERSION_PURGED = 0x10000000;
inline constexpr TKUINT VERSION_CLOSED_BY_UPDATE = 0x20000000;
inline constexpr TKUINT VERSION_UNCOMMITTED = 0x40000000;
inline constexpr TKUINT VERSION_READING = 0x80000000;
inline constexpr TKUINT VERSION_IDLE_MASK = 0x87FFFFFF;

// The smallest hash table; it never shrinks below it.
inline constexpr TKUINT NODE_CACHE_MIN_BUCKETS = 0x10000;
// Header in front of a node's value buffer, child-element list and
// attribute array, and in front of an attribute's payload buffer.
inline constexpr TKUINT NODE_BUF_HDR_SIZE = 16;
inline constexpr TKUINT ATTR_BUF_HDR_SIZE = 8;
// Attribute payloads up to this size live inside the item.
inline constexpr TKUINT ATTR_INLINE_PAYLOAD = 8;

// ---------------------------------------------------------------------------
// Relocators: called by the allocators' defragmentation (node-cache mutex
// held by whoever started it). canRelocate answers true only for a cell
// whose owning version is idle; relocate fixes every pointer to the cell.
// ---------------------------------------------------------------------------

class F_NodeRelocator : public IF_Relocator {
public:
  void relocate(void *pvOldAlloc, void *pvNewAlloc) override;
  bool canRelocate(void *pvAlloc) override;
  F_NodeCacheMgr *m_pMgr = nullptr;
};
class F_NodeDataRelocator : public IF_Relocator {
public:
  void relocate(void *pvOldAlloc, void *pvNewAlloc) override;
  bool canRelocate(void *pvAlloc) override;
};
class F_NodeListRelocator : public IF_Relocator {
public:
  void relocate(void *pvOldAlloc, void *pvNewAlloc) override;
  bool canRelocate(void *pvAlloc) override;
};
class F_AttrListRelocator : public IF_Relocator {
public:
  void relocate(void *pvOldAlloc, void *pvNewAlloc) override;
  bool canRelocate(void *pvAlloc) override;
};
class F_AttrItemRelocator : public IF_Relocator {
public:
  void relocate(void *pvOldAlloc, void *pvNewAlloc) override;
  bool canRelocate(void *pvAlloc) override;
};
class F_AttrBufferRelocator : public IF_Relocator {
public:
  void relocate(void *pvOldAlloc, void *pvNewAlloc) override;
  bool canRelocate(void *pvAlloc) override;
};

// ---------------------------------------------------------------------------
// F_AttrItem: one attribute of one cached node version, in a cell of the
// manager's attribute item allocator. Created and freed only through its
// node (allocAttribute, freeAttribute, the node's own destruction).
// ---------------------------------------------------------------------------

class F_AttrItem {
public:
  // A cell of the item allocator, zeroed; null when none can be had.
  static void *operator new(size_t uiSize) noexcept;
  static void operator delete(void *ptr) noexcept;
  static void *operator new[](size_t) noexcept = delete;

  F_AttrItem() = default;
  // Frees the payload buffer and takes the item's cost off its node and
  // the cache's sums. Node-cache mutex held.
  ~F_AttrItem();

  // The value bytes: inline up to 8 bytes, else the buffer past its header.
  TKBYTE *getPayload() { return m_uiPayloadLen > ATTR_INLINE_PAYLOAD ? m_pucPayload : m_ucPayload; }
  // The item's memory: its cell plus its payload buffer's true size.
  TKUINT memSize();
  // Resizes the payload (the cost moves with it, see F_CachedNode's sums).
  // Same size: nothing. Inline <-> buffer moves keep no bytes; a buffer
  // reallocated keeps its leading bytes. TK_ERR_MEM keeps the old payload.
  // Takes the node-cache mutex unless bMutexLocked.
  RCODE resizePayloadBuffer(TKUINT uiNewLen, bool bMutexLocked);
  // Sizes the payload for a value of uiValueLen bytes: plain, or with an
  // encryption definition its IV and the value padded to 16 (the IV made
  // by the key object when bGenIV). DB_ERR_BAD_ENCDEF_NUMBER; the key
  // object's status; TK_ERR_MEM.
  RCODE setupAttribute(F_DocumentDb *pDb, TKUINT uiEncDefId, TKUINT uiValueLen, bool bGenIV,
                       bool bMutexLocked);

  F_CachedNode *m_pCachedNode = nullptr;
  union {
    TKBYTE m_ucPayload[ATTR_INLINE_PAYLOAD];
    TKBYTE *m_pucPayload;
  };
  TKUINT m_uiPayloadLen = 0; // IV (encrypted) plus the stored value, padded
  TKUINT m_uiDataType = 0;
  TKUINT m_uiNameId = 0;
  // Mode flags (NODE_READ_ONLY, NODE_CANNOT_DELETE, NODE_MODE_FLAG_4,
  // NODE_NAMESPACE_DECL) and NODE_NUMBER_NEGATIVE / _NON_NEGATIVE.
  TKUINT m_uiFlags = 0;
  TKUINT m_uiPrefixId = 0;
  TKUINT64 m_ui64QuickVal = 0; // the magnitude of the cached number
  TKUINT m_uiEncDefId = 0;
  TKUINT m_uiIVLen = 0;
  TKUINT m_uiDecryptedDataLen = 0; // the clear value's length (encrypted)
};

// ---------------------------------------------------------------------------
// F_CachedNode: one version of one DOM node.
// ---------------------------------------------------------------------------

class F_CachedNode : public F_Object {
public:
  // A cell of the node allocator, zeroed before the constructor runs (so a
  // relocator never takes a half-made cell for an idle version); null when
  // no slab can be had. The array forms give null.
  static void *operator new(size_t uiSize) noexcept;
  static void operator delete(void *ptr) noexcept;
  static void *operator new[](size_t) noexcept { return nullptr; }
  static void operator delete[](void *) noexcept {}

  // Reference count 1, no links, low 0, high current, no database, flags,
  // buffers and header zero. Does not count itself: allocNode does.
  F_CachedNode();
  // Takes the version's memory off the sums (and off the old-version sums
  // when old), counts one version less, leaves the heap list, frees the
  // buffers and attribute items, then applies the hash resize test.
  // Node-cache mutex held.
  ~F_CachedNode() override;

  // ---- Identity and state ----
  TKUINT getCollection() { return static_cast<TKUINT>(m_nodeInfo.ui64CollectionId); }
  TKUINT64 getNodeId() { return m_nodeInfo.ui64NodeId; }
  eDomNodeType getNodeType() { return m_nodeInfo.eNodeType; }
  TKUINT getUseCount() { return m_uiCacheFlags & VERSION_USE_COUNT_MASK; }
  void incrUseCount() { m_uiCacheFlags++; }
  void decrUseCount() { m_uiCacheFlags--; }
  bool isIdle() { return (m_uiCacheFlags & VERSION_IDLE_MASK) == 0; }
  bool readingInProgress() { return (m_uiCacheFlags & VERSION_READING) != 0; }
  bool isPurged() { return (m_uiCacheFlags & VERSION_PURGED) != 0; }
  bool isOld() { return m_ui64HighTransId != AMB_TRANS_ID_MAX; }
  bool nodeIsDirty() { return (m_uiFlags & NODE_DIRTY) != 0; }
  TKUINT getChildElmCount() { return static_cast<TKUINT>(m_nodeInfo.ui64ChildElmCount); }
  // A root: a document, or an element that is its own document.
  bool isRoot() {
    return (getNodeType() == DOCUMENT_NODE || getNodeType() == ELEMENT_NODE) &&
           m_nodeInfo.ui64DocumentId == getNodeId();
  }

  // ---- Memory ----
  // Cell size + true sizes of the three buffers + the attribute bytes.
  TKUINT64 memSize();
  // Resize the value buffer to hold uiLen bytes (0 frees it), the
  // child-element list to uiCount entries and the attribute array to
  // uiCount pointers (0 frees them). The memory size follows into the
  // cache's sums; a buffer beyond the allocator's largest cell puts the
  // version on the heap list with NODE_HEAP_ALLOC. TK_ERR_MEM changes
  // nothing. Take the node-cache mutex unless bMutexLocked.
  RCODE resizeDataBuffer(TKUINT uiLen, bool bMutexLocked);
  RCODE resizeChildElmList(TKUINT uiCount, bool bMutexLocked);
  RCODE resizeAttrList(TKUINT uiCount, bool bMutexLocked);

  // Position of uiNameId in the child-element list (binary search above 4
  // entries, else a scan): true when found; *puiPos the entry's position or
  // where it would be inserted.
  bool findChildElm(TKUINT64 ui64NameId, TKUINT *puiPos);
  // Grows the child-element list by one entry stored at uiPos (the entries
  // from there move up), or removes the entry at uiPos. TK_ERR_MEM changes
  // nothing. Take the node-cache mutex.
  RCODE insertChildElm(TKUINT uiPos, TKUINT64 ui64NameId, TKUINT64 ui64NodeId);
  RCODE removeChildElm(TKUINT uiPos);

  // ---- Attribute items ----
  // The item named uiNameId, or null; *puiPos (optional) its index or the
  // insert position (scan up to 4 items, binary search beyond).
  F_AttrItem *getAttribute(TKUINT uiNameId, TKUINT *puiPos);
  // A new item at uiPos. With pCopyFrom the caller has made room at uiPos
  // and the item copies its fields (a payload above 8 bytes is not copied:
  // the caller sizes its own). Without, the array grows by one and the
  // items from uiPos move up. The data type comes from the attribute's
  // definition (its lookup's status, nothing made). TK_ERR_MEM. Takes the
  // node-cache mutex unless bMutexLocked.
  RCODE allocAttribute(F_DocumentDb *pDb, TKUINT uiNameId, F_AttrItem *pCopyFrom, TKUINT uiPos,
                       F_AttrItem **ppAttrItem, bool bMutexLocked);
  // Removes the item at uiPos and frees it. Takes the mutex.
  RCODE freeAttribute(F_AttrItem *pAttrItem, TKUINT uiPos);
  // uiCount new items at their sorted places, in one hold of the
  // node-cache mutex: item i named pNew[i].uiNameId, with the data type
  // and flags given and a payload of pNew[i].uiPayloadLen bytes, left for
  // the caller to fill; the item is put in pNew[i].pItem. The names are
  // distinct and none is on the node. TK_ERR_MEM changes nothing.
  struct NewItem {
    TKUINT uiNameId;
    TKUINT uiDataType;
    TKUINT uiFlags;
    TKUINT uiPayloadLen;
    F_AttrItem *pItem;
  };
  RCODE allocAttributes(NewItem *pNew, TKUINT uiCount);

  // ---- Attribute values (the update transaction's own version) ----
  // Every set below records the data length, and records any failure as
  // the transaction's must-abort status before returning it.
  // The item uiNameId, made at its sorted place when missing (the
  // definition lookup's status, TK_ERR_MEM).
  RCODE createAttribute(F_DocumentDb *pDb, TKUINT uiNameId, F_AttrItem **ppAttrItem);
  // Sets the item's value from bytes already in storage form (made when
  // missing). No read-only check. TK_ERR_ILLEGAL_OP for an item of unknown
  // data type; the encryption hook's status.
  RCODE setStorageValue(F_DocumentDb *pDb, TKUINT uiNameId, const void *pvValue, TKUINT uiValueLen,
                        TKUINT uiEncDefId);
  // A text item from UTF-8 bytes and their character count: the count's
  // SEN, the bytes and a NUL unless the last byte given is one. No bytes:
  // an empty value. DB_ERR_READ_ONLY for a read-only item;
  // TK_ERR_UNSUPPORTED for an item that is not text.
  RCODE setUTF8(F_DocumentDb *pDb, TKUINT uiNameId, const void *pvValue, TKUINT uiNumBytesInBuffer,
                TKUINT uiNumChars, TKUINT uiEncDefId);
  // A binary item, the bytes as given. DB_ERR_READ_ONLY; TK_ERR_UNSUPPORTED
  // for an item that is not binary.
  RCODE setBinary(F_DocumentDb *pDb, TKUINT uiNameId, const void *pvValue,
                  TKUINT uiNumBytesInBuffer, TKUINT uiEncDefId);
  // A number item (magnitude below 128, unencrypted: one byte), or a text
  // item holding the decimal text; the number is cached. DB_ERR_READ_ONLY;
  // DB_ERR_BAD_DATA_TYPE for a binary item; TK_ERR_ILLEGAL_OP for a
  // negative zero.
  RCODE setNumber64(F_DocumentDb *pDb, TKUINT uiNameId, TKUINT64 ui64Value, bool bNeg,
                    TKUINT uiEncDefId);
  // The item's stored bytes: min(stored length, uiBufferLen) copied and
  // that count in *puiDataLen; without a buffer the stored length. No data
  // type check. DB_ERR_DOM_NOT_FOUND without the item.
  RCODE getBinary(F_DocumentDb *pDb, TKUINT uiNameId, void *pvBuffer, TKUINT uiBufferLen,
                  TKUINT *puiDataLen);
  // The item's value as a number (the cached number first).
  // DB_ERR_DOM_NOT_FOUND without the item; the stored-value reader's
  // statuses.
  RCODE getNumber64(F_DocumentDb *pDb, TKUINT uiNameId, TKUINT64 *pui64Value, bool *pbNeg);
  // A stream over the node's whole stored record, header included; a dirty
  // node is written first. TK_ERR_UNSUPPORTED for an attribute node; the
  // flush's and the stream's statuses.
  RCODE getRawIStream(F_DocumentDb *pDb, IF_PosIStream **ppIStream);
  // The item's mode flags ORed in, cleared, and its prefix id set.
  // DB_ERR_DOM_NOT_FOUND without the item.
  RCODE addModeFlags(TKUINT uiAttrNameId, TKUINT uiFlags);
  RCODE removeModeFlags(TKUINT uiAttrNameId, TKUINT uiFlags);
  RCODE setPrefixId(TKUINT uiAttrNameId, TKUINT uiPrefixId);

  // ---- Stored form (thin wrappers over noderecord.h) ----
  // The node's header: fixed form with bFixedHeader. pucBuf null: length
  // only. See ambNodeHeaderToBuf for the statuses. With pNodeInfo the whole
  // node is counted as its entry stores it: the header, an element's
  // child-element list and attribute list, an encrypted value's IV and
  // padding (the definition from pDb's dictionary; its lookup errors), the
  // overhead and the value by node kind and data type.
  RCODE headerToBuf(bool bFixedHeader, TKBYTE *pucBuf, TKUINT *puiHeaderLen,
                    AMBX_NODE_INFO *pNodeInfo, F_DocumentDb *pDb);
  // Fills this (fresh) version from an entry: header, lists, IV (copied to
  // pucIV when given) and value; a data node whose value does not fit the
  // allocator's largest cell keeps it in the B-tree (NODE_VALUE_IN_BTREE).
  // TK_ERR_DATA_ERROR for a damaged record (end of data included);
  // TK_ERR_FAILURE for an encryption definition whose cipher has no 8- or
  // 16-byte IV; dictionary errors; TK_ERR_MEM. A failure leaves the
  // version half-filled for the caller to free.
  RCODE readNode(F_DocumentDb *pDb, TKUINT uiCollection, TKUINT64 ui64NodeId, IF_IStream *pIStream,
                 TKUINT uiOverallLength, TKBYTE *pucIV);
  // The same from the whole entry in memory (uiEntryLen bytes at pucEntry,
  // not kept).
  RCODE decodeNode(F_DocumentDb *pDb, TKUINT uiCollection, TKUINT64 ui64NodeId,
                   const TKBYTE *pucEntry, TKUINT uiEntryLen, TKBYTE *pucIV);
  // Appends the attribute list to pDynaBuf. TK_ERR_MEM (also the
  // transaction's must-abort status). With pNodeInfo the items, the count
  // (item 15) and the first name id (item 16) are counted; a null pDynaBuf
  // then only counts.
  RCODE exportAttributeList(F_DocumentDb *pDb, F_DynaBuf *pDynaBuf, AMBX_NODE_INFO *pNodeInfo);
  // Reads an attribute list from a stream into new items (the first form),
  // or copies every item of pSourceNode (the second). Failures are also the
  // transaction's must-abort status.
  RCODE importAttributeList(F_DocumentDb *pDb, IF_IStream *pIStream, bool bMutexLocked);
  RCODE importAttributeList(F_DocumentDb *pDb, F_CachedNode *pSourceNode, bool bMutexLocked);

  // ---- Value streams ----
  // A stream on the node's value (the node form) or on an attribute's.
  // pReuse: a node-buffer stream to open (one more reference; it does not
  // pin); null makes one that pins this version until it is destroyed.
  // *puiDataType and *puiDataLength (optional) are the value's, while a
  // B-tree stream's sizes count the whole entry.
  // Node form: TK_ERR_UNSUPPORTED for an attribute node; TK_ERR_ILLEGAL_OP
  // for an element marked as keeping its value in the B-tree; a dirty
  // version whose value is in the B-tree is written first (flushDirtyNode's
  // errors); the stream's and B-tree's errors; TK_ERR_MEM.
  // Attribute form: DB_ERR_DOM_NOT_FOUND without the attribute; decryption
  // errors; TK_ERR_MEM.
  RCODE getIStream(F_DocumentDb *pDb, F_NodeBufferIStream *pReuse, IF_PosIStream **ppIStream,
                   TKUINT *puiDataType, TKUINT *puiDataLength);
  RCODE getIStream(F_DocumentDb *pDb, TKUINT uiAttrNameId, F_NodeBufferIStream *pReuse,
                   IF_PosIStream **ppIStream, TKUINT *puiDataType, TKUINT *puiDataLength);

  // ---- Streamed values (pendinginput.cpp) ----
  // Takes the database's pending-input slot for this node's value of
  // uiDataType: data length 0, value kept in the B-tree behind a fixed
  // header. TK_ERR_UNSUPPORTED for attributes, documents and named comment,
  // CDATA and processing-instruction nodes; TK_ERR_ILLEGAL_OP for a named
  // data node or element whose definition has another data type; the
  // slot's refusals. A failure releases the slot and makes the transaction
  // must-abort.
  RCODE openPendingInput(F_DocumentDb *pDb, TKUINT uiDataType);
  // Writes the pending buffer into the node's B-tree entry (the fixed
  // header first): everything when bLast, else whatever is buffered.
  // TK_ERR_ILLEGAL_OP for an inconsistent slot; TK_ERR_EXISTS when a new
  // node's key is stored already; the dictionary's and the B-tree's
  // errors. Every failure makes the transaction must-abort.
  RCODE flushPendingInput(F_DocumentDb *pDb, bool bLast);

  // ---- Dirty and new ----
  // Marks the version dirty (and new with bNew): head of its database's
  // list, one more dirty node on the handle. Takes the mutex.
  void setNodeDirty(F_DocumentDb *pDb, bool bNew);
  // Clears dirty and new and moves the version right after the last-dirty
  // marker; one dirty node less on the handle. Nothing for a clean one.
  // Takes the mutex unless bMutexLocked.
  void unsetNodeDirtyAndNew(F_DocumentDb *pDb, bool bMutexLocked);

  // ---- Database list, range (node-cache mutex held) ----
  // Fixes the range of a version just read or created (low ui64LowTransId;
  // bMostCurrent: the blocks read were current), puts it on the database's
  // list and merges older versions its range reaches.
  void linkToDatabase(F_Database *pDatabase, F_DocumentDb *pDb, TKUINT64 ui64LowTransId,
                      bool bMostCurrent);
  // Into the head part of the database's list (dirty part when dirty).
  void linkToDatabaseAtHead(F_Database *pDatabase);
  void unlinkFromDatabase();
  // Sets the high id; a move between bounded and current moves the version
  // between the cache's current and old-version sums and list.
  void setTransID(TKUINT64 ui64HighTransId);
  // Takes the version out of the cache: off every list and its chain; with
  // bPutInPurgeList onto the purged list (holders remain), else deleted.
  void freeCache(bool bPutInPurgeList);
  // Deletes a purged version.
  void freePurged();
  // Empties the version for reuse (buffers and items freed, range reset).
  void resetNode();

  // ---- Fields (order as kept by the cache) ----
  F_CachedNode *m_pPrevInGlobal = nullptr; // toward the most recently used end
  F_CachedNode *m_pNextInGlobal = nullptr; // toward the least recently used end
  F_CachedNode *m_pPrevInBucket = nullptr;
  F_CachedNode *m_pNextInBucket = nullptr;
  F_CachedNode *m_pPrevInDatabase = nullptr;
  F_CachedNode *m_pNextInDatabase = nullptr;
  F_CachedNode *m_pOlderVersion = nullptr;
  F_CachedNode *m_pNewerVersion = nullptr;
  F_CachedNode *m_pPrevInHeapList = nullptr;
  F_CachedNode *m_pNextInHeapList = nullptr;
  F_CachedNode *m_pPrevInOldList = nullptr;
  F_CachedNode *m_pNextInOldList = nullptr;
  TKUINT64 m_ui64LowTransId = 0;
  TKUINT64 m_ui64HighTransId = AMB_TRANS_ID_MAX;
  F_NOTIFY_LIST_ITEM *m_pNotifyList = nullptr;
  TKUINT m_uiCacheFlags = 0;
  TKUINT m_uiStreamUseCount = 0;
  F_Database *m_pDatabase = nullptr;
  F_NODE_INFO m_nodeInfo = {};
  TKUINT m_uiFlags = 0;        // NODE_*
  TKBYTE *m_pucData = nullptr; // the value (16 bytes into its buffer)
  TKUINT m_uiDataBufSize = 0;  // the buffer's size: value length + 16, or 0
  F_CHILD_ELM *m_pChildElms = nullptr;
  F_AttrItem **m_ppAttrList = nullptr;
  TKUINT m_uiAttrCount = 0;
  TKUINT m_uiTotalAttrSize = 0; // cells and payload buffers of the items
  TKUINT m_uiOffsetIndex = 0;   // B-tree position hints of the entry
  TKUINT32 m_ui32BlkAddr = 0;
  TKINT64 m_i64QuickVal = 0; // the signed value of a number node
  // Set by the constructor, cleared by the destructor: a zeroed cell that
  // is not (or no longer) a version is never relocated.
  bool m_bLive = false;

private:
  // Computes whether a buffer is on the heap and moves the version on or
  // off the heap list.
  void updateHeapState();
  // readNode and decodeNode: the entry from pIStream, or from pucEntry when
  // that is given.
  RCODE readStoredNode(F_DocumentDb *pDb, TKUINT uiCollection, TKUINT64 ui64NodeId,
                       IF_IStream *pIStream, const TKBYTE *pucEntry, TKUINT uiEntryLen,
                       TKBYTE *pucIV);
  friend class F_NodeCacheMgr;
};

// ---------------------------------------------------------------------------
// F_DOMNode: the handle on one version (or one attribute of it) that the
// cache hands out, and the engine's IF_DOMNode. It derives from IF_DOMNode
// alone, so the two share their address: storage casts IF_DOMNode ** to
// F_DOMNode ** when it forwards a handle's slot.
//
// The slots are documented in ambrox.h: node access, navigation, tree
// edits, the attribute, prefix and flag edits and value reads and changes
// (nodeaccess.cpp, domnav.cpp, treeedits.cpp, attredits.cpp,
// valuereads.cpp, valuechanges.cpp, valuestreaming.cpp).
// ---------------------------------------------------------------------------

class F_DOMNode : public IF_DOMNode {
public:
  F_DOMNode() = default;
  // Drops the version's use under the node-cache mutex.
  ~F_DOMNode() override;

  // At 0 references the object goes back to the manager's free list with
  // its count set back to 1 (deleted when there is no manager).
  TKINT Release() override;
  // Clears the free-list link and attribute id and drops the version's use.
  // Takes the mutex unless bMutexLocked.
  void resetDOMNode(bool bMutexLocked);
  F_CachedNode *getCachedNode() { return m_pCachedNode; }

  // ---- Freshness and write copies (the handle's thread; mutex not held) ----
  // The freshness check every DOM operation makes first: DB_ERR_NODE_DELETED
  // for a handle on no node, or an attribute handle whose element no longer
  // has the attribute; TK_ERR_ILLEGAL_OP for a version of another database.
  // A version the transaction does not see (or a purged one, or one no
  // longer linked to its database) is replaced by _syncFromDb.
  RCODE syncFromDb(F_DocumentDb *pDb);
  // The same, and whether the handle's version was, in the same look, the
  // update transaction's own with no value stream open: within the
  // transaction nothing makes such a version stale or copies it again, so
  // a later write look at it would find the same.
  RCODE syncFromDb(F_DocumentDb *pDb, bool *pbOwnVersion);
  // What syncFromDb reads of the handle's version, in one hold of the
  // cache mutex (the handle is on a node): whether the version is another
  // database's, whether the transaction must be moved onto another
  // version (*pbStale), and whether value streams are open on it.
  void lookAtVersion(F_DocumentDb *pDb, bool *pbOtherDatabase, bool *pbStale, bool *pbStreams);
  // Moves the handle onto the version the transaction sees.
  // TK_ERR_ILLEGAL_OP while value streams are open on the version;
  // DB_ERR_NODE_DELETED when the node (or the attribute) does not exist
  // there; the cache's read errors.
  RCODE _syncFromDb(F_DocumentDb *pDb);
  // Gives the handle the update transaction's own version (made by the
  // cache when the handle's is older). TK_ERR_ILLEGAL_OP while value
  // streams are open on a version that would be changed in place;
  // TK_ERR_MEM.
  RCODE makeWriteCopy(F_DocumentDb *pDb);

  // ---- Attribute, prefix and flag edits (update transaction rule) ----
  // The DOM operation behind createAttribute (see ambrox.h).
  RCODE createAttribute(F_DocumentDb *pDb, TKUINT uiAttrNameId, IF_DOMNode **ppAttrNode);
  // Deletes attribute uiAttrNameId, or with 0 every attribute whatever its
  // mode flags (one log packet per attribute), then records the element
  // with updateNode(uiUpdateFlags). DB_ERR_DELETE_REFUSED for a named
  // read-only or undeletable attribute; TK_ERR_ILLEGAL_OP on a node that is
  // not an element. Failures after the transaction rule make the transaction
  // must-abort.
  RCODE deleteAttributes(F_DocumentDb *pDb, TKUINT uiAttrNameId, TKUINT uiUpdateFlags);
  // setPrefix's one routine: bUnicode names the width of pvPrefix.
  RCODE setPrefix(F_DocumentDb *pDb, bool bUnicode, const void *pvPrefix);
  RCODE setPrefixId(F_DocumentDb *pDb, TKUINT uiPrefixId);
  // ORs (clears) the mode flag bits into (from) the node's flags word, or
  // the attribute's item flags; nothing when every bit is already set
  // (none is set). Every failure, the transaction rule's refusals included,
  // makes the transaction must-abort. Only the mode bits 0x407 are taken:
  // TK_ERR_INVALID_PARM for any other. DB_ERR_DOM_NOT_FOUND for an
  // attribute that is gone; the log's failures.
  RCODE addModeFlags(F_DocumentDb *pDb, TKUINT uiFlags);
  RCODE removeModeFlags(F_DocumentDb *pDb, TKUINT uiFlags);
  // The mode flags as they are: an attribute's item flags masked with
  // 0x407 (0 when the item is gone), a node's whole flags word.
  TKUINT getModeFlags();

  // ---- Value reads (valuereads.cpp) ----
  // The value streams with an optional caller stream to open instead of a
  // pooled one (one more reference on it; it does not pin the version).
  // They begin no transaction: DB_ERR_NO_TRANS_ACTIVE without one. The
  // text stream is left after the character count; DB_ERR_BAD_DATA_TYPE
  // for a value that is not text (no stream, count 0).
  RCODE getIStream(F_DocumentDb *pDb, F_NodeBufferIStream *pStackStream, IF_PosIStream **ppIStream,
                   TKUINT *puiDataType, TKUINT *puiDataLength);
  RCODE getTextIStream(F_DocumentDb *pDb, F_NodeBufferIStream *pStackStream,
                       IF_PosIStream **ppIStream, TKUINT *puiNumChars);
  // The value as a magnitude and sign (pbNeg null: a negative value is
  // DB_ERR_NUMBER_OVERFLOW). The stored-value reader's statuses.
  RCODE getNumber64(F_DocumentDb *pDb, TKUINT64 *pui64Num, bool *pbNeg);
  // With a buffer the stored bytes (in: its size; out: bytes read); without
  // one getDataLength.
  RCODE getData(F_DocumentDb *pDb, TKBYTE *pucBuffer, TKUINT *puiLength);
  // An element's attribute read as a number or as text. TK_ERR_ILLEGAL_OP
  // when the handle's version is not an element; DB_ERR_DOM_NOT_FOUND
  // without the attribute.
  RCODE getAttributeValueNumber(F_DocumentDb *pDb, TKUINT uiAttrNameId, TKUINT64 *pui64Num,
                                bool *pbNeg);
  RCODE getAttributeValueText(F_DocumentDb *pDb, TKUINT uiAttrNameId, eAmbxTextType eTextType,
                              void *pvBuffer, TKUINT uiBufferSize, TKUINT *puiChars,
                              TKUINT *puiBytes);
  // Every text getter of a node value: uiMaxChars characters from
  // uiCharOffset in the text form; no buffer measures.
  RCODE getText(F_DocumentDb *pDb, eAmbxTextType eTextType, void *pvBuffer, TKUINT uiBufferSize,
                TKUINT uiCharOffset, TKUINT uiMaxChars, TKUINT *puiChars, TKUINT *puiBytes);

  // ---- Value changes (valuechanges.cpp, valuestreaming.cpp) ----
  // See the file comments; every change follows the update transaction
  // rule and the freshness check.
  RCODE setNumber64(F_DocumentDb *pDb, TKINT64 i64Value, TKUINT64 ui64Value, TKUINT uiEncDefId);
  RCODE setTextFastPath(F_DocumentDb *pDb, const void *pvValue, TKUINT uiLength,
                        eAmbxTextType eTextType, TKUINT uiEncDefId);
  RCODE setBinaryFastPath(F_DocumentDb *pDb, const void *pvValue, TKUINT uiLength,
                          TKUINT uiEncDefId);
  RCODE setTextStreaming(F_DocumentDb *pDb, const void *pvValue, TKUINT uiLength,
                         eAmbxTextType eTextType, bool bLast, TKUINT uiEncDefId);
  RCODE setBinaryStreaming(F_DocumentDb *pDb, const void *pvValue, TKUINT uiLength, bool bLast,
                           TKUINT uiEncDefId);
  RCODE setStorageValue(F_DocumentDb *pDb, const void *pvValue, TKUINT uiLength, TKUINT uiEncDefId,
                        bool bLast);
  RCODE clearNodeValue(F_DocumentDb *pDb);
  RCODE canSetValue(F_DocumentDb *pDb, TKUINT uiDataType);
  RCODE setMetaValue(F_DocumentDb *pDb, TKUINT64 ui64Value);
  RCODE setAttributeValueNumber(F_DocumentDb *pDb, TKUINT uiAttrNameId, TKINT64 i64Value,
                                TKUINT64 ui64Value, TKUINT uiEncDefId);
  RCODE setAttributeValueText(F_DocumentDb *pDb, TKUINT uiAttrNameId, const TKBYTE *pucValue,
                              TKUINT uiLength, TKUINT uiEncDefId);
  RCODE setAttributeValueBytes(F_DocumentDb *pDb, TKUINT uiAttrNameId, const void *pvValue,
                               TKUINT uiLength, TKUINT uiEncDefId);
  RCODE storeBinaryAsText(F_DocumentDb *pDb, const void *pvValue, TKUINT uiLength,
                          TKUINT uiEncDefId);
  RCODE storeTextAsNumber(F_DocumentDb *pDb, const TKBYTE *pucValue, TKUINT uiLength,
                          TKUINT uiEncDefId);
  RCODE storeTextAsBinary(F_DocumentDb *pDb, const TKBYTE *pucValue, TKUINT uiLength,
                          TKUINT uiEncDefId);
  // ---- Navigation and tree edits, internal forms ----
  // Without transaction rule or freshness check: a document, or an element
  // that is its own document (never an attribute handle).
  bool isRootNode();
  // Without rule: the data type of the version, or of the attribute's item
  // (15, unknown, when the item is gone or there is no version).
  TKUINT getDataType();
  // Read rule: the node id and attribute name id of either kind of handle.
  RCODE getNodeId(F_DocumentDb *pDb, TKUINT64 *pui64NodeId, TKUINT *puiAttrNameId);
  // No rule: whether this node lies below pCandidate (read upward through
  // the parents). A missing ancestor ends the walk with false and 0; other
  // read failures are returned.
  RCODE isDescendantOf(F_DocumentDb *pDb, F_DOMNode *pCandidate, bool *pbDescendant);
  // Freshness check only: detaches this node from its parent, its siblings
  // and, for a root, the collection's document chain; every updateNode gets
  // uiUpdateFlags. TK_ERR_ILLEGAL_OP on an attribute handle;
  // TK_ERR_DATA_ERROR for a broken link. Every failure makes the
  // transaction must-abort.
  RCODE unlinkNode(F_DocumentDb *pDb, TKUINT uiUpdateFlags);
  // Whether this node may take a child of the type: DB_ERR_BAD_CHILD_TYPE,
  // or TK_ERR_UNSUPPORTED for a parent of an unknown type or an annotation.
  RCODE isChildTypeValid(eDomNodeType eChildType);
  // insertBefore, carrying the first-call state of the key updates of the
  // operation that called it.
  RCODE insertChild(F_DocumentDb *pDb, F_DOMNode *pNewChild, F_DOMNode *pRefChild,
                    bool *pbFirstKeyCall);

  // ---- IF_DOMNode ----
  RCODE createNode(IF_Db *pDb, eDomNodeType eNodeType, TKUINT uiNameId, eNodeInsertLoc eLocation,
                   IF_DOMNode **ppNewNode, TKUINT64 *pui64NodeId) override;
  RCODE createChildElement(IF_Db *pDb, TKUINT uiChildElementNameId, eNodeInsertLoc eLocation,
                           IF_DOMNode **ppNewChildElementNode, TKUINT64 *pui64NodeId) override;
  RCODE deleteNode(IF_Db *pDb) override;
  RCODE deleteChildren(IF_Db *pDb, TKUINT uiNameId) override;
  RCODE createAttribute(IF_Db *pDb, TKUINT uiAttrNameId, IF_DOMNode **ppAttrNode) override;
  RCODE getFirstAttribute(IF_Db *pDb, IF_DOMNode **ppAttrNode) override;
  RCODE getLastAttribute(IF_Db *pDb, IF_DOMNode **ppAttrNode) override;
  RCODE getAttribute(IF_Db *pDb, TKUINT uiAttrNameId, IF_DOMNode **ppAttrNode) override;
  RCODE deleteAttribute(IF_Db *pDb, TKUINT uiAttrNameId) override;
  RCODE hasAttribute(IF_Db *pDb, TKUINT uiAttrNameId, IF_DOMNode **ppAttrNode) override;
  RCODE hasAttributes(IF_Db *pDb, bool *pbHasAttrs) override;
  RCODE hasNextSibling(IF_Db *pDb, bool *pbHasNextSibling) override;
  RCODE hasPreviousSibling(IF_Db *pDb, bool *pbHasPreviousSibling) override;
  RCODE hasChildren(IF_Db *pDb, bool *pbHasChildren) override;
  RCODE isNamespaceDecl(IF_Db *pDb, bool *pbIsNamespaceDecl) override;
  eDomNodeType getNodeType() override;
  RCODE getNodeId(IF_Db *pDb, TKUINT64 *pui64NodeId) override;
  RCODE getParentId(IF_Db *pDb, TKUINT64 *pui64ParentId) override;
  RCODE getDocumentId(IF_Db *pDb, TKUINT64 *pui64DocumentId) override;
  RCODE getPrevSibId(IF_Db *pDb, TKUINT64 *pui64PrevSibId) override;
  RCODE getNextSibId(IF_Db *pDb, TKUINT64 *pui64NextSibId) override;
  RCODE getFirstChildId(IF_Db *pDb, TKUINT64 *pui64FirstChildId) override;
  RCODE getLastChildId(IF_Db *pDb, TKUINT64 *pui64LastChildId) override;
  RCODE getNameId(IF_Db *pDb, TKUINT *puiNameId) override;
  RCODE getEncDefId(IF_Db *pDb, TKUINT *puiEncDefId) override;
  RCODE getDataType(IF_Db *pDb, TKUINT *puiDataType) override;
  RCODE getDataLength(IF_Db *pDb, TKUINT *puiLength) override;
  RCODE getUINT32(IF_Db *pDb, TKUINT32 *pui32Value) override;
  RCODE getUINT(IF_Db *pDb, TKUINT *puiValue) override;
  RCODE getUINT64(IF_Db *pDb, TKUINT64 *pui64Value) override;
  RCODE getINT32(IF_Db *pDb, TKINT32 *pi32Value) override;
  RCODE getINT(IF_Db *pDb, TKINT *piValue) override;
  RCODE getINT64(IF_Db *pDb, TKINT64 *pi64Value) override;
  RCODE getMetaValue(IF_Db *pDb, TKUINT64 *pui64Value) override;
  RCODE getUnicodeChars(IF_Db *pDb, TKUINT *puiNumChars) override;
  RCODE getUnicode(IF_Db *pDb, TKUINT16 *puzValueBuffer, TKUINT uiBufferSize, TKUINT uiCharOffset,
                   TKUINT uiMaxCharsRequested, TKUINT *puiCharsReturned,
                   TKUINT *puiBufferBytesUsed) override;
  RCODE getUnicode(IF_Db *pDb, TKUINT16 **ppuzUnicodeValue) override;
  RCODE getUnicode(IF_Db *pDb, F_DynaBuf *pDynaBuf) override;
  RCODE getUTF8(IF_Db *pDb, TKBYTE *pszValueBuffer, TKUINT uiBufferSize, TKUINT uiCharOffset,
                TKUINT uiMaxCharsRequested, TKUINT *puiCharsReturned,
                TKUINT *puiBufferBytesUsed) override;
  RCODE getUTF8(IF_Db *pDb, TKBYTE **ppszUTF8Value) override;
  RCODE getUTF8(IF_Db *pDb, F_DynaBuf *pDynaBuf) override;
  RCODE getBinary(IF_Db *pDb, void *pvValue, TKUINT uiByteOffset, TKUINT uiBytesRequested,
                  TKUINT *puiBytesReturned) override;
  RCODE getBinary(IF_Db *pDb, F_DynaBuf *pDynaBuf) override;
  RCODE getAttributeValueUINT32(IF_Db *pDb, TKUINT uiAttrNameId, TKUINT32 *pui32Num) override;
  RCODE getAttributeValueUINT32(IF_Db *pDb, TKUINT uiAttrNameId, TKUINT32 *pui32Num,
                                TKUINT32 ui32NotFoundDefault) override;
  RCODE getAttributeValueUINT(IF_Db *pDb, TKUINT uiAttrNameId, TKUINT *puiNum) override;
  RCODE getAttributeValueUINT(IF_Db *pDb, TKUINT uiAttrNameId, TKUINT *puiNum,
                              TKUINT uiNotFoundDefault) override;
  RCODE getAttributeValueUINT64(IF_Db *pDb, TKUINT uiAttrNameId, TKUINT64 *pui64Num) override;
  RCODE getAttributeValueUINT64(IF_Db *pDb, TKUINT uiAttrNameId, TKUINT64 *pui64Num,
                                TKUINT64 ui64NotFoundDefault) override;
  RCODE getAttributeValueINT(IF_Db *pDb, TKUINT uiAttrNameId, TKINT *piNum) override;
  RCODE getAttributeValueINT(IF_Db *pDb, TKUINT uiAttrNameId, TKINT *piNum,
                             TKINT iNotFoundDefault) override;
  RCODE getAttributeValueINT64(IF_Db *pDb, TKUINT uiAttrNameId, TKINT64 *pi64Num) override;
  RCODE getAttributeValueINT64(IF_Db *pDb, TKUINT uiAttrNameId, TKINT64 *pi64Num,
                               TKINT64 i64NotFoundDefault) override;
  RCODE getAttributeValueUnicode(IF_Db *pDb, TKUINT uiAttrNameId, TKUINT16 *puzValueBuffer,
                                 TKUINT uiBufferSize, TKUINT *puiCharsReturned,
                                 TKUINT *puiBufferBytesUsed) override;
  RCODE getAttributeValueUnicode(IF_Db *pDb, TKUINT uiAttrNameId, TKUINT16 **ppuzValue) override;
  RCODE getAttributeValueUnicode(IF_Db *pDb, TKUINT uiAttrNameId, F_DynaBuf *pDynaBuf) override;
  RCODE getAttributeValueUTF8(IF_Db *pDb, TKUINT uiAttrNameId, TKBYTE *pszValueBuffer,
                              TKUINT uiBufferSize, TKUINT *puiCharsReturned,
                              TKUINT *puiBufferBytesUsed) override;
  RCODE getAttributeValueUTF8(IF_Db *pDb, TKUINT uiAttrNameId, TKBYTE **ppszValue) override;
  RCODE getAttributeValueUTF8(IF_Db *pDb, TKUINT uiAttrNameId, F_DynaBuf *pDynaBuf) override;
  RCODE getAttributeValueBinary(IF_Db *pDb, TKUINT uiAttrNameId, void *pvValue, TKUINT uiBufferSize,
                                TKUINT *puiValueLength) override;
  RCODE getAttributeValueBinary(IF_Db *pDb, TKUINT uiAttrNameId, F_DynaBuf *pDynaBuf) override;
  RCODE setUINT(IF_Db *pDb, TKUINT uiValue, TKUINT uiEncDefId) override;
  RCODE setUINT64(IF_Db *pDb, TKUINT64 ui64Value, TKUINT uiEncDefId) override;
  RCODE setINT(IF_Db *pDb, TKINT iValue, TKUINT uiEncDefId) override;
  RCODE setINT64(IF_Db *pDb, TKINT64 i64Value, TKUINT uiEncDefId) override;
  RCODE setMetaValue(IF_Db *pDb, TKUINT64 ui64Value) override;
  RCODE setUnicode(IF_Db *pDb, const TKUINT16 *puzValue, TKUINT uiValueLength, bool bLast,
                   TKUINT uiEncDefId) override;
  RCODE setUTF8(IF_Db *pDb, const TKBYTE *pszValue, TKUINT uiValueLength, bool bLast,
                TKUINT uiEncDefId) override;
  RCODE setBinary(IF_Db *pDb, const void *pvValue, TKUINT uiValueLength, bool bLast,
                  TKUINT uiEncDefId) override;
  RCODE setAttributeValueUINT(IF_Db *pDb, TKUINT uiAttrNameId, TKUINT uiValue,
                              TKUINT uiEncDefId) override;
  RCODE setAttributeValueUINT64(IF_Db *pDb, TKUINT uiAttrNameId, TKUINT64 ui64Value,
                                TKUINT uiEncDefId) override;
  RCODE setAttributeValueINT(IF_Db *pDb, TKUINT uiAttrNameId, TKINT iValue,
                             TKUINT uiEncDefId) override;
  RCODE setAttributeValueINT64(IF_Db *pDb, TKUINT uiAttrNameId, TKINT64 i64Value,
                               TKUINT uiEncDefId) override;
  RCODE setAttributeValueUnicode(IF_Db *pDb, TKUINT uiAttrNameId, const TKUINT16 *puzValue,
                                 TKUINT uiEncDefId) override;
  RCODE setAttributeValueUTF8(IF_Db *pDb, TKUINT uiAttrNameId, const TKBYTE *pucValue,
                              TKUINT uiLength, TKUINT uiEncDefId) override;
  RCODE setAttributeValueBinary(IF_Db *pDb, TKUINT uiAttrNameId, const void *pvValue,
                                TKUINT uiLength, TKUINT uiEncDefId) override;
  RCODE getDocumentNode(IF_Db *pDb, IF_DOMNode **ppDocument) override;
  RCODE getNextDocument(IF_Db *pDb, IF_DOMNode **ppNextDocument) override;
  RCODE getPreviousDocument(IF_Db *pDb, IF_DOMNode **ppPrevDocument) override;
  RCODE getParentNode(IF_Db *pDb, IF_DOMNode **ppParent) override;
  RCODE getFirstChild(IF_Db *pDb, IF_DOMNode **ppFirstChild) override;
  RCODE getLastChild(IF_Db *pDb, IF_DOMNode **ppLastChild) override;
  RCODE getNextSibling(IF_Db *pDb, IF_DOMNode **ppNextSibling) override;
  RCODE getPreviousSibling(IF_Db *pDb, IF_DOMNode **ppPrevSibling) override;
  RCODE getChild(IF_Db *pDb, eDomNodeType eNodeType, IF_DOMNode **ppChild) override;
  RCODE getChildElement(IF_Db *pDb, TKUINT uiElementNameId, IF_DOMNode **ppChild,
                        TKUINT uiSearchFlags) override;
  RCODE getSiblingElement(IF_Db *pDb, TKUINT uiElementNameId, bool bNext,
                          IF_DOMNode **ppSibling) override;
  RCODE getAncestorElement(IF_Db *pDb, TKUINT uiElementNameId, IF_DOMNode **ppAncestor) override;
  RCODE getDescendantElement(IF_Db *pDb, TKUINT uiElementNameId,
                             IF_DOMNode **ppDescendant) override;
  RCODE insertBefore(IF_Db *pDb, IF_DOMNode *pNewChild, IF_DOMNode *pRefChild) override;
  RCODE getPrefix(IF_Db *pDb, TKUINT16 *puzPrefixBuffer, TKUINT uiBufferSize,
                  TKUINT *puiCharsReturned) override;
  RCODE getPrefix(IF_Db *pDb, char *pszPrefixBuffer, TKUINT uiBufferSize,
                  TKUINT *puiCharsReturned) override;
  RCODE getPrefixId(IF_Db *pDb, TKUINT *puiPrefixId) override;
  RCODE setPrefix(IF_Db *pDb, const TKUINT16 *puzPrefix) override;
  RCODE setPrefix(IF_Db *pDb, const char *pszPrefix) override;
  RCODE setPrefixId(IF_Db *pDb, TKUINT uiPrefixId) override;
  RCODE getNamespaceURI(IF_Db *pDb, TKUINT16 *puzNamespaceURIBuffer, TKUINT uiBufferSize,
                        TKUINT *puiCharsReturned) override;
  RCODE getNamespaceURI(IF_Db *pDb, char *pszNamespaceURIBuffer, TKUINT uiBufferSize,
                        TKUINT *puiCharsReturned) override;
  RCODE getLocalName(IF_Db *pDb, TKUINT16 *puzLocalNameBuffer, TKUINT uiBufferSize,
                     TKUINT *puiCharsReturned) override;
  RCODE getLocalName(IF_Db *pDb, char *pszLocalNameBuffer, TKUINT uiBufferSize,
                     TKUINT *puiCharsReturned) override;
  RCODE getQualifiedName(IF_Db *pDb, TKUINT16 *puzQualifiedNameBuffer, TKUINT uiBufferSize,
                         TKUINT *puiCharsReturned) override;
  RCODE getQualifiedName(IF_Db *pDb, char *pszQualifiedNameBuffer, TKUINT uiBufferSize,
                         TKUINT *puiCharsReturned) override;
  RCODE getCollection(IF_Db *pDb, TKUINT *puiCollection) override;
  RCODE createAnnotation(IF_Db *pDb, IF_DOMNode **ppAnnotation, TKUINT64 *pui64NodeId) override;
  RCODE getAnnotation(IF_Db *pDb, IF_DOMNode **ppAnnotation) override;
  RCODE getAnnotationId(IF_Db *pDb, TKUINT64 *pui64AnnotationId) override;
  RCODE hasAnnotation(IF_Db *pDb, bool *pbHasAnnotation) override;
  RCODE getIStream(IF_Db *pDb, IF_PosIStream **ppIStream, TKUINT *puiDataType,
                   TKUINT *puiDataLength) override;
  RCODE getTextIStream(IF_Db *pDb, IF_PosIStream **ppIStream, TKUINT *puiNumChars) override;
  RCODE compareNode(IF_DOMNode *pNode, IF_Db *pDb1, IF_Db *pDb2, char *pszErrBuff,
                    TKUINT uiErrBuffLen, TKUINT *puiCompareResult) override;
  RCODE isDataLocalToNode(IF_Db *pDb, bool *pbDataIsLocal) override;

  F_CachedNode *m_pCachedNode = nullptr; // holds one use of the version
  F_DOMNode *m_pNextInPool = nullptr;    // the free list's link
  TKUINT m_uiAttrNameId = 0;             // non-zero: that attribute

private:
  RCODE addOrRemoveModeFlags(F_DocumentDb *pDb, TKUINT uiFlags, bool bAdd);
  // The first DATA_NODE child of the element (one reference).
  // TK_ERR_DATA_ERROR when there is none.
  RCODE firstDataChild(F_DocumentDb *pDb, F_DOMNode **ppChild);
  // The version whose value a node handle reads (*ppChild holds a data
  // child when it is one). TK_ERR_UNSUPPORTED for documents and processing
  // instructions.
  RCODE valueSource(F_DocumentDb *pDb, F_DOMNode **ppChild, F_CachedNode **ppSource);
  // The value stream of the value source, in the running transaction.
  RCODE openValueStream(F_DocumentDb *pDb, F_NodeBufferIStream *pStackStream,
                        IF_PosIStream **ppIStream, TKUINT *puiDataType, TKUINT *puiDataLength);
  RCODE openAttrRead(F_DocumentDb *pDb, TKUINT uiAttrNameId, F_AttrItem **ppItem);
  RCODE getSibling(IF_Db *pDb, bool bNext, IF_DOMNode **ppSibling);
  RCODE getDocumentSibling(IF_Db *pDb, bool bNext, IF_DOMNode **ppDocument);
  // Link id uiWhich: first child, last child, previous, next sibling.
  RCODE linkId(IF_Db *pDb, TKUINT uiWhich, TKUINT64 *pui64Id);
};

// ---------------------------------------------------------------------------
// F_NodeCacheMgr
// ---------------------------------------------------------------------------

class F_NodeCacheMgr : public F_Object {
public:
  // Empty lists, no table, no allocators.
  F_NodeCacheMgr();
  // Deletes the free DOM objects, frees every version on the LRU list and
  // then every purged one, frees the table and releases the allocators.
  ~F_NodeCacheMgr() override;

  // The hash table (0x10000 buckets, counted into the slab manager's bytes)
  // and the three allocators on the global slab manager. TK_ERR_MEM or the
  // allocators' errors (everything made is undone by the destructor).
  RCODE initCache();

  // Points *ppDOMNode (reused when given, else a new one) at the version
  // of the node that the handle's transaction sees, reading it from disk
  // when none is cached. DB_ERR_MUST_CLOSE_DB; read errors
  // (DB_ERR_DOM_NOT_FOUND when the entry does not exist, TK_ERR_DATA_ERROR
  // for a damaged one, the block cache's); TK_ERR_MEM. Mutex not held.
  RCODE retrieveNode(F_DocumentDb *pDb, TKUINT uiCollection, TKUINT64 ui64NodeId,
                     F_DOMNode **ppDOMNode);
  // A new, empty version for the update transaction: id 0 takes the
  // collection's next node id (the caller advances it). TK_ERR_EXISTS when
  // the transaction made that id already; DB_ERR_BAD_COLLECTION;
  // TK_ERR_MEM. Mutex not held.
  RCODE createNode(F_DocumentDb *pDb, TKUINT uiCollection, TKUINT64 ui64NodeId,
                   F_DOMNode **ppDOMNode);
  // Gives the update transaction its own copy of *ppCachedNode (the caller
  // holds one use, which moves to the copy). A failure leaves the old
  // version closed; the transaction must then be aborted. TK_ERR_MEM.
  // Mutex not held.
  RCODE _makeWriteCopy(F_DocumentDb *pDb, F_CachedNode **ppCachedNode);
  // Mutex held. The version of (database, collection, node) that
  // transaction ui64TransId sees, with its newer and older neighbours in the
  // chain (see the design notes). Waits for versions being read.
  // puiNumLooks null: no statistics and no LRU move.
  void findNode(F_DocumentDb *pDb, TKUINT uiCollection, TKUINT64 ui64NodeId, TKUINT64 ui64TransId,
                bool bDontPoisonCache, TKUINT *puiNumLooks, F_CachedNode **ppNode,
                F_CachedNode **ppNewerNode, F_CachedNode **ppOlderNode);
  // A new counted version; a failed hash resize does not fail it.
  // TK_ERR_MEM. Takes the mutex unless bMutexLocked.
  RCODE allocNode(F_CachedNode **ppNode, bool bMutexLocked);
  // Mutex held. Links a new version into the LRU list (most recently used
  // end with bLinkAsMRU) and into its chain between the neighbours.
  void linkIntoNodeCache(F_CachedNode *pNewerNode, F_CachedNode *pOlderNode, F_CachedNode *pNode,
                         bool bLinkAsMRU);
  // Removes a version for the update transaction: one made by it is freed
  // (parked while in use), an older one closed at T - 1. With
  // bDecrementUseCount the caller's use is dropped first. Takes the mutex
  // unless bMutexLocked.
  void removeNode(F_DocumentDb *pDb, F_CachedNode *pNode, bool bDecrementUseCount,
                  bool bMutexLocked);
  // The same for the version the transaction sees; none cached is TK_OK
  // (nothing to remove). Mutex not held.
  RCODE removeNode(F_DocumentDb *pDb, TKUINT uiCollection, TKUINT64 ui64NodeId);
  // Mutex held. A DOM object from the free list or a new one (count 1, no
  // version, attribute id 0). TK_ERR_MEM.
  RCODE allocDOMNode(F_DOMNode **ppDOMNode);
  // Mutex held. Drops the object's version use and pushes it on the free
  // list.
  void insertDOMNode(F_DOMNode *pDOMNode);
  // A DOM object on attribute uiAttrNameId of the element version pNode,
  // holding one use of it (id 0: the attribute is set later). TK_ERR_MEM.
  // Mutex not held.
  RCODE newAttrHandle(F_CachedNode *pNode, TKUINT uiAttrNameId, F_DOMNode **ppAttr);

  // Memory reduction (mutex held): see the design notes.
  void reduceCache();
  // Mutex not held. For a thread that reads or makes many nodes in one
  // go (an import, an export): reduces the cache when it is over its
  // limit, as the cleanup thread would at its next visit (every half
  // second), by which time a fast producer holds several times the limit.
  // The nodes the caller holds stay.
  void reduceIfOverLimit();
  void cleanupOldCache();
  void cleanupPurgedCache();
  // Mutex held. Frees the old versions no reader needs once their count
  // has doubled since the last such walk (at least 1,024): every update
  // leaves old versions behind, and kept until the cache reached its limit
  // they grew the process by about a kilobyte per commit and made each new
  // version take fresh memory. The doubling keeps the walks' cost linear
  // in the versions made, even while a long reader holds them all.
  void cleanupOldVersions();
  // Mutex held. Defragments the three allocators.
  void defragmentMemory();
  // Mutex held. Resizes the table to caGetBestHashTblSize(version count).
  // TK_ERR_MEM (the time is recorded, the old table stays).
  RCODE rehash();
  // Mutex held. Runs the resize when the version count calls for it and
  // no failed resize happened within the back-off; a failure is kept to the
  // back-off and not returned.
  void checkRehash();
  // Mutex held (released while waiting). Waits for the version being read;
  // on success *ppNode holds it with one use given by the reader.
  RCODE waitNotify(F_DocumentDb *pDb, F_CachedNode **ppNode);
  // Mutex held. Hands each waiter rc and, on success, the version with one
  // use each; wakes them.
  void notifyWaiters(F_NOTIFY_LIST_ITEM *pNotify, F_CachedNode *pUseNode, RCODE rc);
  // Mutex not held. Reads the node's entry through the handle's B-tree into
  // pNode; *pui64LowTransId and *pbMostCurrent from the B-tree.
  RCODE readNodeFromDisk(F_DocumentDb *pDb, TKUINT uiCollection, TKUINT64 ui64NodeId,
                         F_CachedNode *pNode, TKUINT64 *pui64LowTransId, bool *pbMostCurrent);

  // Bucket of a node id.
  F_CachedNode **bucket(TKUINT64 ui64NodeId) {
    return &m_ppHashBuckets[static_cast<TKUINT>(ui64NodeId) & m_uiHashMask];
  }
  // LRU list (mutex held).
  void linkToLRU(F_CachedNode *pNode, bool bMRU);
  void unlinkFromLRU(F_CachedNode *pNode);
  // Swaps a version with its neighbour toward the most recently used end.
  void stepUpInLRU(F_CachedNode *pNode);
  void linkToHeapList(F_CachedNode *pNode);
  void unlinkFromHeapList(F_CachedNode *pNode);
  void linkToOldList(F_CachedNode *pNode);
  void unlinkFromOldList(F_CachedNode *pNode);
  void linkToPurgeList(F_CachedNode *pNode);
  void unlinkFromPurgeList(F_CachedNode *pNode);

  // ---- Fields (order as kept by the cache; read by the relocators and
  // tests under the mutex) ----
  F_CachedNode *m_pMRUNode = nullptr;
  F_CachedNode *m_pLRUNode = nullptr;
  F_CachedNode *m_pPurgeList = nullptr; // linked through the LRU links
  F_CachedNode *m_pHeapList = nullptr;
  F_CachedNode *m_pOldList = nullptr;
  AMBX_CACHE_USAGE m_Usage = {}; // node-cache bytes, versions, ...
  F_CachedNode **m_ppHashBuckets = nullptr;
  TKUINT m_uiNumBuckets = 0;
  TKUINT m_uiHashFailTime = 0; // 0: no failed resize
  TKUINT m_uiHashMask = 0;
  TKUINT64 m_ui64IoWaits = 0; // lookups that waited for a read
  IF_FixedAlloc *m_pNodeAllocator = nullptr;
  IF_BufferAlloc *m_pBufAllocator = nullptr;
  IF_FixedAlloc *m_pAttrItemAllocator = nullptr;
  F_NodeRelocator m_nodeRelocator;
  F_NodeDataRelocator m_nodeDataRelocator;
  F_NodeListRelocator m_nodeListRelocator;
  F_AttrListRelocator m_attrListRelocator;
  F_AttrItemRelocator m_attrItemRelocator;
  F_AttrBufferRelocator m_attrBufferRelocator;
  F_DOMNode *m_pFirstDOMNode = nullptr;
  bool m_bReduceInProgress = false;
  // The old-version count at which cleanupOldVersions walks next.
  TKUINT64 m_ui64OldWalkAt = kOldWalkMin;
  static constexpr TKUINT64 kOldWalkMin = 1024;
};

// The engine's one manager.
inline F_NodeCacheMgr *ambNodeCacheMgr() {
  return gv_AmbxNodeCacheData.pNodeCacheMgr;
}

// An attribute item as the stored form's codec (noderecord.h) sees it; the
// payload pointer refers to the item's own bytes.
F_ATTR_ITEM ambPlainAttrItem(F_AttrItem *pItem);

#endif // AMBROX_DOM_NODECACHE_H
