// Node record codec: the stored form of a DOM node. Each node is one entry
// of its collection's B-tree; the key is the node id as a collation number
// (valueforms.h), the data is the record:
//   1. the header, compact (1-118 bytes, first byte its length) or fixed
//      (94 bytes, first byte 0xFF);
//   2. the child-element list (header flag NSF_HAVE_CELM_LIST and a
//      non-zero count);
//   3. the attribute list (header flag NSF_HAVE_ATTR_LIST; elements only);
//   4. the initialisation vector of an encrypted value (NSF_ENCRYPTED);
//   5. the value in its stored form, data length bytes (encrypted: padded
//      to a multiple of 16).
// The layout is fixed: every database file holds it.
//
// This codec needs no node cache: it works on the decoded header
// (F_NODE_INFO), on plain child-element entries (F_CHILD_ELM) and on plain
// attribute item records (F_ATTR_ITEM). The node cache's F_CachedNode reads
// and writes its versions through it.
//
// Damaged records: every reader is bounded by the entry's data length and
// refuses what does not fit with TK_ERR_DATA_ERROR, which callers treat as
// file corruption; it never reads past the entry and allocates nothing for
// a count that the bytes left could not hold.
//
// No state, no locks: any thread, on its own streams and buffers.
#ifndef AMBROX_DOM_NODERECORD_H
#define AMBROX_DOM_NODERECORD_H

#include "ambrox/ambrox.h"

// The decoded header. All fields unsigned 64-bit but the node type; 0 in a
// link field means no such node.
struct F_NODE_INFO {
  TKUINT64 ui64NodeId;
  TKUINT64 ui64DocumentId; // the id of the document's root node
  TKUINT64 ui64ParentId;
  TKUINT64 ui64MetaValue; // a caller-defined number kept with the node
  TKUINT64 ui64FirstChildId;
  TKUINT64 ui64LastChildId;
  TKUINT64 ui64PrevSibId;
  TKUINT64 ui64NextSibId;
  TKUINT64 ui64AnnotationId;
  eDomNodeType eNodeType; // 32-bit
  TKUINT64 ui64CollectionId;
  TKUINT64 ui64ChildElmCount; // entries of the child-element list
  TKUINT64 ui64DataLength;    // the stored value's length, without padding
  TKUINT64 ui64DataType;      // eNodeDataType
  TKUINT64 ui64PrefixId;
  TKUINT64 ui64NameId;
  TKUINT64 ui64DataChildCount; // DATA_NODE children of an element
  TKUINT64 ui64EncDefId;       // 0: the value is not encrypted
};
static_assert(sizeof(eDomNodeType) == 4, "the node type is 32-bit");

// Flags of a cached node. The mode flags (read-only, cannot-delete, mode
// flag 4, namespace declaration), the child-element-list flag and the
// attribute mode flags are what the stored form carries.
inline constexpr TKUINT NODE_READ_ONLY = 0x1;
inline constexpr TKUINT NODE_CANNOT_DELETE = 0x2;
inline constexpr TKUINT NODE_MODE_FLAG_4 = 0x4;
inline constexpr TKUINT NODE_VALUE_IN_BTREE = 0x8;
inline constexpr TKUINT NODE_NUMBER_NEGATIVE = 0x10;
inline constexpr TKUINT NODE_NUMBER_NON_NEGATIVE = 0x20;
inline constexpr TKUINT NODE_DIRTY = 0x40;
inline constexpr TKUINT NODE_NEW = 0x80;
inline constexpr TKUINT NODE_HEAP_ALLOC = 0x100;
inline constexpr TKUINT NODE_UNIQUE_CHILD_ELMS = 0x200;
inline constexpr TKUINT NODE_NAMESPACE_DECL = 0x400;
inline constexpr TKUINT NODE_FIXED_HEADER = 0x800;
// The mode flags among them: what callers may add and remove, what an
// attribute handle reports of its item and what node comparison compares.
// The rest is the cache's own state, which a caller's bit would corrupt.
inline constexpr TKUINT NODE_MODE_FLAGS_MASK =
    NODE_READ_ONLY | NODE_CANNOT_DELETE | NODE_MODE_FLAG_4 | NODE_NAMESPACE_DECL;
static_assert(NODE_MODE_FLAGS_MASK == 0x407, "the mode flags are the stored form's");

// Header flag word (15 bits, the same in both header forms; bits marked
// "compact" appear only there).
inline constexpr TKUINT NSF_HAVE_BASE_ID = 0x0001;          // compact
inline constexpr TKUINT NSF_HAVE_META_VALUE = 0x0002;       // compact
inline constexpr TKUINT NSF_HAVE_SIBLINGS = 0x0004;         // compact
inline constexpr TKUINT NSF_HAVE_CHILDREN = 0x0008;         // compact
inline constexpr TKUINT NSF_HAVE_ATTR_LIST = 0x0010;        // an attribute list follows
inline constexpr TKUINT NSF_HAVE_CELM_LIST = 0x0020;        // a child-element list is kept
inline constexpr TKUINT NSF_HAVE_DATA_LEN = 0x0040;         // compact
inline constexpr TKUINT NSF_HAVE_DATA_CHILD_COUNT = 0x0080; // compact
inline constexpr TKUINT NSF_READ_ONLY = 0x0100;             // mode NODE_READ_ONLY
inline constexpr TKUINT NSF_CANNOT_DELETE = 0x0200;         // mode NODE_CANNOT_DELETE
inline constexpr TKUINT NSF_HAVE_PREFIX = 0x0400;           // compact
inline constexpr TKUINT NSF_ENCRYPTED = 0x0800;             // id stored; IV and cipher text follow
inline constexpr TKUINT NSF_NAMESPACE_DECL = 0x1000;        // mode NODE_NAMESPACE_DECL
inline constexpr TKUINT NSF_HAVE_ANNOTATION = 0x2000;       // compact
inline constexpr TKUINT NSF_MODE_FLAG_4 = 0x4000;           // mode NODE_MODE_FLAG_4

// Header sizes: callers reserve these for the writer.
inline constexpr TKUINT NODE_MAX_COMPACT_HEADER_SIZE = 118;
inline constexpr TKUINT NODE_FIXED_HEADER_SIZE = 94;

// One entry of an element's child-element list: a child element's name id
// and node id. The list is sorted by name id.
struct F_CHILD_ELM {
  TKUINT64 ui64NameId;
  TKUINT64 ui64NodeId;
};

// Attribute item flags of the stored form (a SEN number).
inline constexpr TKUINT ASF_LENGTH_MASK = 0x0F;   // payload length below 15, else 15
inline constexpr TKUINT ASF_HAVE_PREFIX = 0x10;   // SEN prefix id follows
inline constexpr TKUINT ASF_READ_ONLY = 0x20;     // mode NODE_READ_ONLY
inline constexpr TKUINT ASF_CANNOT_DELETE = 0x40; // mode NODE_CANNOT_DELETE
inline constexpr TKUINT ASF_ENCRYPTED = 0x80;     // SEN encryption id and clear length follow

// One attribute as the stored form sees it.
struct F_ATTR_ITEM {
  TKUINT uiNameId;
  // Mode flags NODE_READ_ONLY and NODE_CANNOT_DELETE (other mode flags are
  // not stored); the reader adds NODE_NUMBER_NEGATIVE or
  // NODE_NUMBER_NON_NEGATIVE to a plain number item.
  TKUINT uiFlags;
  TKUINT uiDataType; // set by the reader from the lookup; not stored
  TKUINT uiPrefixId;
  TKUINT uiEncDefId;     // 0: not encrypted
  TKUINT uiDecryptedLen; // clear value length of an encrypted payload
  TKUINT uiIVLen;        // IV bytes at the start of an encrypted payload; not stored
  TKUINT64 ui64Number;   // set by the reader for a plain number item
  TKBYTE *pucPayload;    // the stored value (encrypted: IV + padded cipher text)
  TKUINT uiPayloadLen;
};

// Where the attribute reader gets an attribute's data type: the dictionary
// (the attribute's definition), or a table in tests. A failure is returned
// by the reader as it is.
class IF_AttrTypeLookup {
public:
  virtual ~IF_AttrTypeLookup() {}
  virtual RCODE getAttrDataType(TKUINT uiAttrNameId, TKUINT *puiDataType) = 0;
};

// What the record reader fills: the node's child-element list and attribute
// items. The counts it is given have been checked against the entry's bytes
// left, so allocating for them is bounded by the record's size. A failure
// stops the reader and is returned as it is.
class IF_NodeRecordSink {
public:
  virtual ~IF_NodeRecordSink() {}
  // Space for the child-element list's uiCount entries (never 0).
  virtual RCODE allocChildElmList(TKUINT uiCount, F_CHILD_ELM **ppChildElms) = 0;
  // Called once before the first attribute item with the item count (never
  // 0).
  virtual RCODE beginAttrItems(TKUINT uiCount) = 0;
  // Called for each item once everything but the payload and the number is
  // known: points pItem->pucPayload at pItem->uiPayloadLen bytes that the
  // sink owns (not called for an empty payload).
  virtual RCODE allocAttrPayload(F_ATTR_ITEM *pItem) = 0;
  // Called when the item is complete.
  virtual RCODE addAttrItem(const F_ATTR_ITEM *pItem) = 0;
};

// ---------------------------------------------------------------------------
// Node statistics (AMBX_NODE_INFO, ambrox.h)
// ---------------------------------------------------------------------------

// Item uiItem (1-36) of a statistics record.
AMBX_NODE_INFO_ITEM *ambNodeInfoItem(AMBX_NODE_INFO *pInfo, TKUINT uiItem);
// The value item (28-31) of a data type; types beyond binary count as no
// data.
AMBX_NODE_INFO_ITEM *ambNodeInfoValueItem(AMBX_NODE_INFO *pInfo, TKUINT64 ui64DataType);
// One stored SEN field: the item's count + 1, its bytes and *puiTotal + the
// value's SEN size.
void ambAddInfoSenLen(AMBX_NODE_INFO_ITEM *pItem, TKUINT64 ui64Value, TKUINT *puiTotal);

// ---------------------------------------------------------------------------
// Header
// ---------------------------------------------------------------------------

// Writes the header of a node: the fixed form when bFixedHeader, else the
// compact form. uiNodeFlags gives the mode flags and NODE_UNIQUE_CHILD_ELMS;
// uiAttrCount is the node's attribute count. The caller reserves
// NODE_FIXED_HEADER_SIZE or NODE_MAX_COMPACT_HEADER_SIZE bytes at pucBuf;
// with a null pucBuf only the length is reported. *puiHeaderLen is the
// length. With pStats every byte written is counted into its item (1-14,
// 19-22): the fixed form's fields at their widths, the compact form's two
// leading bytes and each stored SEN by its size; nothing on failure.
// - Node id 0: TK_ERR_ILLEGAL_OP.
// - A compact header that would exceed 118 bytes (possible only with ids of
//   2^56 and more): TK_ERR_BUFFER_OVERFLOW, nothing written.
// - A fixed header field that does not fit its 32 bits (name id, prefix id,
//   counts, data length, encryption id): TK_ERR_NUM_OVERFLOW, nothing
//   written.
// The encryption id is stored only with a non-zero data length.
RCODE ambNodeHeaderToBuf(const F_NODE_INFO *pNodeInfo, TKUINT uiNodeFlags, TKUINT uiAttrCount,
                         bool bFixedHeader, TKBYTE *pucBuf, TKUINT *puiHeaderLen,
                         AMBX_NODE_INFO *pStats);

// Reads and checks the header at the stream's position, leaving the stream
// just behind it. ui64EntryLen is the entry's data length. bUnused has no
// effect. The collection and node id are copied into *pNodeInfo; the flag
// word goes to *puiStorageFlags, whether the fixed form was read to
// *pbFixedHeader, and the header's length to *puiHeaderLen, each when
// given.
// - A failure to read the first byte is returned as it is (TK_ERR_EOF
//   included); other stream errors pass through.
// - TK_ERR_DATA_ERROR: a compact length below 6 or above 118, a header
//   longer than the entry, the end of the data or a SEN running past the
//   header, fields that do not end exactly at the flag word, a node type of
//   0 or 8-15, NSF_HAVE_CELM_LIST or a child-element count on a node that is
//   not an element, a child-element count without children, an encryption
//   id without data.
RCODE ambReadNodeInfo(TKUINT uiCollection, TKUINT64 ui64NodeId, IF_IStream *pIStream,
                      TKUINT64 ui64EntryLen, bool bUnused, F_NODE_INFO *pNodeInfo,
                      TKUINT *puiStorageFlags, bool *pbFixedHeader, TKUINT *puiHeaderLen = nullptr);

// The same reading without the checks of the fields' meaning (node type,
// child-element count, encryption id): for the database check, which
// reports those findings itself. Bounds are checked as above.
RCODE ambReadNodeInfoFields(TKUINT uiCollection, TKUINT64 ui64NodeId, IF_IStream *pIStream,
                            TKUINT64 ui64EntryLen, F_NODE_INFO *pNodeInfo, TKUINT *puiStorageFlags,
                            bool *pbFixedHeader);

// ambReadNodeInfoFields over the first uiBufLen bytes of the record in
// pucBuf instead of a stream; the same results, a header that runs past
// uiBufLen TK_ERR_DATA_ERROR as a stream's end would be.
RCODE ambDecodeNodeInfoFields(TKUINT uiCollection, TKUINT64 ui64NodeId, const TKBYTE *pucBuf,
                              TKUINT uiBufLen, TKUINT64 ui64EntryLen, F_NODE_INFO *pNodeInfo,
                              TKUINT *puiStorageFlags, bool *pbFixedHeader);

// The link checks of a decoded node: a document node that is not its own
// document, or a root element (an element that is its own document) with a
// parent: TK_ERR_DATA_ERROR. A document may hold several children (an
// element with comments and processing instructions).
RCODE ambCheckNodeLinks(const F_NODE_INFO *pNodeInfo);

// ---------------------------------------------------------------------------
// Lists
// ---------------------------------------------------------------------------

// TK_ERR_DATA_ERROR when ui64Count entries of at least 2 bytes each cannot
// lie in ui64BytesLeft bytes; callers check every count read from a record
// this way before they allocate for it.
RCODE ambCheckEntryCount(TKUINT64 ui64Count, TKUINT64 ui64BytesLeft);

// Appends the child-element list of node ui64NodeId: per entry the SEN name
// id delta from the previous entry (the first from 0) and the SEN child id
// minus the node id, modulo 2^64. TK_ERR_MEM.
RCODE ambExportChildElmList(const F_CHILD_ELM *pChildElms, TKUINT uiCount, TKUINT64 ui64NodeId,
                            F_DynaBuf *pDynaBuf);

// Reads uiCount entries into pChildElms. *pui64BytesLeft holds the entry's
// bytes left and is reduced by what is read. TK_ERR_DATA_ERROR for a count
// the bytes left cannot hold or a list that runs past them.
RCODE ambReadChildElmList(IF_IStream *pIStream, TKUINT64 ui64NodeId, TKUINT64 ui64Count,
                          TKUINT64 *pui64BytesLeft, F_CHILD_ELM *pChildElms);

// The item flags and stored size of one attribute item in a list whose
// first item is named uiFirstNameId: the size is added to *puiSizeNeeded,
// the flags go to *puiFlags when given. With pStats the item is counted:
// each stored field by its SEN size into its item (4, 17, 5, 18; encrypted:
// 21, 22), the IV length into 25 and the payload beyond IV and clear value
// into 26; the sum of those (the overhead) into 27, overhead plus clear
// length into 32 and the clear length into the data type's item (28-31).
void ambGetAttrSizeNeeded(const F_ATTR_ITEM *pItem, TKUINT uiFirstNameId, AMBX_NODE_INFO *pStats,
                          TKUINT *puiFlags, TKUINT *puiSizeNeeded);

// Writes one item with the flags ambGetAttrSizeNeeded gave; returns the
// cursor behind it. The caller supplies the room the size pass counted.
TKBYTE *ambWriteAttrItem(const F_ATTR_ITEM *pItem, TKUINT uiFirstNameId, TKUINT uiFlags,
                         TKBYTE *pucCursor);

// Appends the attribute list of uiCount items, sorted by name id: SEN count,
// SEN first name id, then each item. The buffer grows once. TK_ERR_MEM.
RCODE ambExportAttributeList(const F_ATTR_ITEM *pItems, TKUINT uiCount, F_DynaBuf *pDynaBuf);

// Reads an attribute list into pSink; each item's data type comes from
// pLookup. A plain number item's value is decoded into ui64Number with its
// sign flag (a bad stored number: TK_ERR_NUM_OVERFLOW). *pui64BytesLeft as
// for ambReadChildElmList. TK_ERR_DATA_ERROR for a count the bytes left
// cannot hold, a payload longer than the bytes left, or a list that runs
// past them; lookup and sink failures pass through.
RCODE ambImportAttributeList(IF_IStream *pIStream, IF_AttrTypeLookup *pLookup,
                             IF_NodeRecordSink *pSink, TKUINT64 *pui64BytesLeft);

// ---------------------------------------------------------------------------
// Record
// ---------------------------------------------------------------------------

// Reads a record up to its initialisation vector or value: the header
// (ambReadNodeInfo), the link checks, the child-element list and the
// attribute list into pSink. *pui64BytesLeft is what the entry holds behind
// the lists. Besides the errors of the parts: TK_ERR_DATA_ERROR for an
// attribute list on a node that is not an element and for a data length
// larger than the bytes left; the end of the data inside the record is
// TK_ERR_DATA_ERROR too (an entry without a single byte gives the stream's
// status, as ambReadNodeInfo does).
RCODE ambReadNodeRecord(TKUINT uiCollection, TKUINT64 ui64NodeId, IF_IStream *pIStream,
                        TKUINT64 ui64EntryLen, IF_AttrTypeLookup *pLookup, IF_NodeRecordSink *pSink,
                        F_NODE_INFO *pNodeInfo, TKUINT *puiStorageFlags, bool *pbFixedHeader,
                        TKUINT64 *pui64BytesLeft);

// ambReadNodeRecord over the whole entry in memory, uiEntryLen bytes at
// pucEntry, without a stream: the same results and the same sink calls
// (payloads are copied into what allocAttrPayload gives). The value, when
// there is one, starts *pui64BytesLeft bytes before the entry's end. An
// empty entry is TK_ERR_EOF, as the stream reader's first byte would be;
// nothing is read outside the entry.
RCODE ambDecodeNodeRecord(TKUINT uiCollection, TKUINT64 ui64NodeId, const TKBYTE *pucEntry,
                          TKUINT uiEntryLen, IF_AttrTypeLookup *pLookup, IF_NodeRecordSink *pSink,
                          F_NODE_INFO *pNodeInfo, TKUINT *puiStorageFlags, bool *pbFixedHeader,
                          TKUINT64 *pui64BytesLeft);

#endif // AMBROX_DOM_NODERECORD_H
