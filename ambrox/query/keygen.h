// Index key generation: the key references a node change brings to every
// index with a component for the node (F_IndexDb::updateIndexKeys and the build
// steps behind it, ambrox/query/keygen.cpp).
//
// Each DOM change calls updateIndexKeys before and after the change with
// an IxActionTag:
//   - IX_DEL_VALUE (before a value changes, a node is deleted or moved):
//     the keys built with the node are deleted;
//   - IX_ADD_VALUE (after a value changed, a node was created or
//     inserted): the keys built with the node are added; when the
//     update's deletes saved old values, the queued references are applied
//     first (keysCommit), while the saved values still match them;
//   - IX_DEL_NODE (after a node was taken out of its parent): the keys with
//     it are deleted and, unless an element sibling has its name, the keys
//     in which its component is missing are added;
//   - IX_ADD_NODE (after an element was put under a parent): the reverse;
//   - IX_NEW_ATTR (an attribute created): IX_ADD_NODE for components with
//     context (a parent or a sibling component), IX_ADD_VALUE for other key
//     and data components.
// Components without context are left to the value actions; context-only
// components to the node actions.
//
// How a node meets an index: from the node's component the walk climbs
// through the parent components (each ancestor node must carry its
// component's name; the root component 0xFFFFFDFF stands for a document's
// root whatever its name) to the index's top component, then descends from
// there collecting, for every component, the nodes that can supply it (a
// placeholder stands for the component being missing under one parent).
// On the levels the climb passed through only the nodes of that path are
// followed for their name. Keys are the combinations of entries whose
// parents agree; a required key component without a node gives no key.
// Elements match element components among a node's children, attributes
// match attribute components among its attributes.
//
// Key layout: see ambrox/query/datavector.h; the id tail holds the document
// id, then the node ids of every key, data and context component in that
// order (0 for a missing one). A key whose tail does not fit gives
// DB_ERR_KEY_OVERFLOW (0xD195). Data part: per data component the SEN
// length and the stored value.
//
// Memory: walk records, lists and anchors come from the handle's
// temporary pool, reset to a mark after every component; no walk recurses
// on the C++ stack per document level. Node handles taken are released
// before return.
//
// Statuses: the dictionary's, the node reads', the collation's and the
// pools'; TK_ERR_UNSUPPORTED (0xC05F) for an action outside 0-4; the
// statuses of keysCommit when the start of an update, or an add after
// saved values, applies the table. A missing
// node (DB_ERR_DOM_NOT_FOUND) while navigating means there is none;
// sibling links that lead back to a child passed (a damaged document) end
// the look with TK_ERR_DATA_ERROR, logged.
//
// Threading: the thread of the handle's update transaction.
#ifndef AMBROX_QUERY_KEYGEN_H
#define AMBROX_QUERY_KEYGEN_H

#include "ambrox/ambrox.h"
#include "ambrox/query/indexdb.h"

class F_IndexDb;
class F_DOMNode;
struct IXD;
struct ICD;

// One entry of a component's list: a node that supplies the component (one
// reference) or, without a node, a placeholder for the component missing
// under the node ui64ParentId.
struct CdlEntry {
  F_DOMNode *pNode;
  TKUINT64 ui64ParentId; // element: its parent; attribute: its element
  bool bChanged;         // the changed node or below it
  CdlEntry *pNext;
};

// The list of one component (indexed by the component's position).
struct CdlHdrTag {
  CdlEntry *pCdlList;
  CdlEntry *pCurrent; // while keys are built; null: missing
};

// One instance of an index found while a whole document is walked
// (F_IndexDb::indexDocument): the lists of the nodes that supply each component
// under it, built once the walk leaves the instance. Entries come from the
// context's own pool and go back to its free list when a sibling instance
// below is finished (F_IndexDb::removeCdls). Contexts of one walk form a doubly
// linked list; kyFreeIxContext unlinks one, releases its entries' nodes
// and frees it.
struct IxContextTag {
  F_Pool pool{512};
  CdlHdrTag *pCdlTbl;  // one head per component (by position), from pool
  CdlEntry *pFreeList; // recycled entries
  IxContextTag *pNext;
  IxContextTag *pPrev;
  // The component of the node the context was opened at; null when it was
  // opened at the parent of several top-level components' instances.
  ICD *pAnchorIcd;
};

// Unlinks the context from the list at *ppContexts, releases the nodes of
// its entries and frees it.
void kyFreeIxContext(IXD *pIxd, IxContextTag *pContext, IxContextTag **ppContexts);

// The words of an each-word component are cut out in a buffer this large.
inline constexpr TKUINT KY_WORD_BUF_SIZE = 1032;

// Writes the id tail for the current entries at pucPos, at most uiRoom
// bytes (never more than 256); *puiTailLen its length. DB_ERR_KEY_OVERFLOW
// when an id does not fit.
RCODE kyAddIDsToKey(TKUINT64 ui64DocId, IXD *pIxd, CdlHdrTag *pCdlTbl, TKBYTE *pucPos,
                    TKUINT uiRoom, TKUINT *puiTailLen);

// *pbRepeating: an element with the node's name shares its parent.
RCODE kySeeIfRepeatingSibs(F_IndexDb *pDb, F_DOMNode *pNode, bool *pbRepeating);

// The node's stored value (an attribute handle: the attribute's) into pBuf,
// which is emptied first, with its data type. The node cache's statuses;
// TK_ERR_DATA_ERROR when the value ends early; TK_ERR_MEM.
RCODE kyReadStoredValue(F_IndexDb *pDb, F_DOMNode *pNode, F_DynaBuf *pBuf, TKUINT *puiDataType);

// Releases the node of every entry of the index's lists and empties them.
void kyReleaseCdls(IXD *pIxd, CdlHdrTag *pCdlTbl);

#endif // AMBROX_QUERY_KEYGEN_H
