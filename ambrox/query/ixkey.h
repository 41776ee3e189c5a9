// The order of index keys: ixKeyCompare and its helpers, the comparer
// object that B-trees and result sets of index keys call (IXKeyCompare), and
// the list of values that nodes had before they changed (F_OldNodeList).
//
// Keys compare component by component in the index's key order, each in
// collation order (bytewise on the key bodies), then by their id tails when
// asked. A component cut short by its limit in both keys, with equal bytes,
// is ordered by the full values of the two nodes: from the old-value list
// when it holds the node, from the search vector for node id 0, else read
// from the node. One node on both sides is equal unread, unless only one
// side's list holds it (a value before and after a change).
//
// Damaged keys: every read is bounded by the key's length. A key that ends
// inside a length word, a component body or a SEN of its id tail gives
// TK_ERR_BTREE_ERROR (0xC012); a B-tree stops its search on that status.
//
// Threading: the functions run on the caller's thread inside its
// transaction; a comparer and a list belong to one thread at a time.
#ifndef AMBROX_QUERY_IXKEY_H
#define AMBROX_QUERY_IXKEY_H

#include "ambrox/ambrox.h"
#include "ambrox/query/indexdb.h"

class F_IndexDb;
class F_DataVector;
class F_DOMNode;
struct IXD;
struct ICD;

// ---------------------------------------------------------------------------
// Old values
// ---------------------------------------------------------------------------

// One saved value.
struct F_OLD_NODE {
  TKUINT32 ui32NodeType; // ATTRIBUTE_NODE for an attribute, else ELEMENT_NODE
  TKUINT uiCollection;
  TKUINT64 ui64NodeId;
  TKUINT uiNameId; // the attribute's number for an attribute, else the element's
  void *pvValue;   // in the list's pool
  TKUINT uiValueLen;
};

// The values nodes had before they changed, kept until the key references
// built from them are applied, so that such a reference with a cut-short
// component still compares against the value it was built from. Entries
// are sorted by node type, collection, node id and name number. One list
// belongs to a handle. Reference counted (F_Object).
class F_OldNodeList : public F_Object {
public:
  F_OldNodeList() = default;
  ~F_OldNodeList() override;
  F_OldNodeList(const F_OldNodeList &) = delete;
  F_OldNodeList &operator=(const F_OldNodeList &) = delete;

  // True with the saved value and its length when the list holds the node;
  // otherwise false with the position where it would be inserted (outputs
  // may be null).
  bool findNodeInList(TKUINT uiNodeType, TKUINT uiCollection, TKUINT64 ui64NodeId, TKUINT uiNameId,
                      const void **ppvValue, TKUINT *puiValueLen, TKUINT *puiInsertPos);
  // Saves a value read from a node (bytes for binary values, UTF-16 with a
  // terminating 0 for the others) unless the node is in the list already.
  // The array grows by 20 entries. TK_ERR_MEM (the list is unchanged).
  RCODE saveValue(TKUINT uiNodeType, TKUINT uiCollection, TKUINT64 ui64NodeId, TKUINT uiNameId,
                  const void *pvValue, TKUINT uiValueLen);
  // Saves the node's current value (see saveValue) unless the node is in
  // the list already. The node's read statuses; TK_ERR_MEM.
  RCODE addNodeToList(F_IndexDb *pDb, F_DOMNode *pNode);
  // Empties the list and gives its pool back.
  void resetList();
  TKUINT getNodeCount() const { return m_uiNodeCount; }

private:
  F_OLD_NODE *m_pNodeList = nullptr;
  TKUINT m_uiListSize = 0;
  F_Pool m_pool{512};
  TKUINT m_uiNodeCount = 0;
};

// ---------------------------------------------------------------------------
// Comparison
// ---------------------------------------------------------------------------

// Orders key 1 against key 2 of index pIxd: *piCompare is exactly -1, 0 or
// 1. pSearchKey (may be null) is the vector a search key was built from:
// components whose word carries SEARCH_KEY_FLAG take their node id, and
// cut-short components of node id 0 their full value, from it.
// pOldNodeList1 / pOldNodeList2 (may be null) hold saved values for the
// nodes of key 1 / key 2. With bCompareDocIds or bCompareNodeIds the id
// tails decide between keys with equal components (node ids: the whole
// tails bytewise; else the document ids); a tail that starts with 0xFF
// sorts after every other tail.
// Statuses (*piCompare is then undefined): TK_ERR_BTREE_ERROR for a damaged
// key; TK_ERR_DATA_ERROR for a cut-short component that is neither text nor
// binary; the full-value reads' (TK_ERR_NOT_FOUND for a vector component
// without a value, the node reads' statuses (DB_ERR_DOM_NOT_FOUND among them;
// TK_ERR_UNSUPPORTED when pDb is null),
// TK_ERR_MEM); f_compareUnicodeStrings'.
RCODE ixKeyCompare(F_IndexDb *pDb, IXD *pIxd, F_DataVector *pSearchKey,
                   F_OldNodeList *pOldNodeList1, F_OldNodeList *pOldNodeList2, bool bCompareDocIds,
                   bool bCompareNodeIds, const void *pvKey1, TKUINT uiKeyLen1, const void *pvKey2,
                   TKUINT uiKeyLen2, TKINT *piCompare);

// Bytewise order of two byte strings (a common prefix puts the shorter
// first), negated unless bAscending: -1, 0 or 1.
TKINT ixKeyCompareBinary(const void *pvData1, TKUINT uiLen1, const void *pvData2, TKUINT uiLen2,
                         bool bAscending);

// The node id of key component uiComponent from the key's id tail, given
// the position of that component's word (pucComponent) and the key's end:
// 0 when the key has no tail or a 0xFF marker, or ends before that id.
// TK_ERR_BTREE_ERROR when the key ends inside a word, a body or a SEN.
RCODE ixKeyGetNodeId(IXD *pIxd, const TKBYTE *pucComponent, const TKBYTE *pucKeyEnd,
                     TKUINT uiComponent, TKUINT64 *pui64NodeId);

// Append the full value of component pIcd (vector component uiComponent)
// of node ui64NodeId in collection uiCollection to pBuffer: as UTF-16
// (ixKeyGetUnicode) or as bytes (ixKeyGetBinary). Node id 0 reads the value
// from pSearchKey; otherwise from pOldNodeList when it holds the node, else
// from the node itself (its element, or its attribute of the component's
// number, in the handle's transaction; TK_ERR_UNSUPPORTED without a handle).
// TK_ERR_NOT_FOUND for a vector component without a value (or no vector);
// the conversions' statuses; TK_ERR_MEM.
RCODE ixKeyGetUnicode(F_IndexDb *pDb, ICD *pIcd, TKUINT uiCollection, TKUINT64 ui64NodeId,
                      TKUINT uiComponent, F_OldNodeList *pOldNodeList, F_DataVector *pSearchKey,
                      F_DynaBuf *pBuffer);
RCODE ixKeyGetBinary(F_IndexDb *pDb, ICD *pIcd, TKUINT uiCollection, TKUINT64 ui64NodeId,
                     TKUINT uiComponent, F_OldNodeList *pOldNodeList, F_DataVector *pSearchKey,
                     F_DynaBuf *pBuffer);

// ---------------------------------------------------------------------------
// The comparer object
// ---------------------------------------------------------------------------

// The comparer of the keys of one index, for a B-tree or a result set. It
// holds the handle and the index definition (neither counted; they outlive
// it), the search vector (not counted; a caller's for the length of one
// call), one old-value list (counted; given for both keys) and the two
// tail flags. compare() calls ixKeyCompare with them.
class IXKeyCompare : public IF_ResultSetCompare {
public:
  IXKeyCompare() = default;
  IXKeyCompare(F_IndexDb *pDb, IXD *pIxd) : m_pDb(pDb), m_pIxd(pIxd) {}
  ~IXKeyCompare() override;
  IXKeyCompare(const IXKeyCompare &) = delete;
  IXKeyCompare &operator=(const IXKeyCompare &) = delete;

  RCODE compare(const void *pvData1, TKUINT uiLength1, const void *pvData2, TKUINT uiLength2,
                TKINT *piCompare) override;

  void setIxInfo(F_IndexDb *pDb, IXD *pIxd) {
    m_pDb = pDb;
    m_pIxd = pIxd;
  }
  void setSearchKey(F_DataVector *pSearchKey) { m_pSearchKey = pSearchKey; }
  // Keeps a reference on the new list (null: none) and drops the old one.
  void setOldNodeList(F_OldNodeList *pOldNodeList);
  void setCompareDocId(bool bCompareDocId) { m_bCompareDocId = bCompareDocId; }
  void setCompareNodeIds(bool bCompareNodeIds) { m_bCompareNodeIds = bCompareNodeIds; }

private:
  F_IndexDb *m_pDb = nullptr;
  IXD *m_pIxd = nullptr;
  F_DataVector *m_pSearchKey = nullptr;
  F_OldNodeList *m_pOldNodeList = nullptr;
  bool m_bCompareDocId = false;
  bool m_bCompareNodeIds = false;
};

#endif // AMBROX_QUERY_IXKEY_H
