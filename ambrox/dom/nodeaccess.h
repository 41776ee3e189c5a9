// Node access: what every DOM operation shares with the database handle's
// node and document operations (F_DocumentDb's node access block in
// storage/database.h).
//
// - The transaction rule (AmbDomTrans): a handle whose transaction must be
//   aborted returns that status at once; a read runs in the handle's
//   transaction, or in a read transaction begun for it (lock wait 255 s)
//   and aborted before it returns; a change needs an update transaction:
//   in a read transaction it is DB_ERR_READ_TRANS_UPDATE, without one an
//   update transaction is begun for it and committed on success, aborted
//   on failure.
// - Log suspension (AmbRflSuspend): a change raises the roll-forward log's
//   suspend count around its inner steps and lowers it before its one
//   packet; every exit lowers it. A temporary database has no log.
// - The changed-document list (F_NodeList): the dictionary documents the
//   running update transaction changed, which commit finishes one by one.
//
// Threading: a database handle and its DOM handles are used by one thread.
// The changed-document list belongs to the database and is touched only by
// the holder of its write lock.
#ifndef AMBROX_DOM_NODEACCESS_H
#define AMBROX_DOM_NODEACCESS_H

#include "ambrox/dom/documentdb.h"
#include "ambrox/dom/nodecache.h"
#include "ambrox/storage/rfl.h"
#include "umbo/base/walkguard.h"

// Handle flag of a database rebuild's destination: node ids the caller gives
// are honoured.
inline constexpr TKUINT DBF_REBUILD_IDS = 0x2000;

// updateNode flags.
inline constexpr TKUINT UPD_NEW_NODE = 0x1;
inline constexpr TKUINT UPD_NO_DOC_LIST = 0x4;

// getNode and getDocument search modes (the B-tree's).
inline constexpr TKUINT NODE_SEARCH_INCL = 0x10;
inline constexpr TKUINT NODE_SEARCH_EXCL = 0x20;
inline constexpr TKUINT NODE_SEARCH_EXACT = 0x40;
inline constexpr TKUINT NODE_SEARCH_FIRST = 0x100;
inline constexpr TKUINT NODE_SEARCH_LAST = 0x200;

// Puts pNew into an in/out handle pointer, releasing the handle it held
// unless that is pNew itself (a read that refreshed it in place).
template <typename Out, typename New> void ambStoreHandle(Out **ppOut, New *pNew) {
  if (*ppOut && *ppOut != pNew) {
    (*ppOut)->Release();
  }
  *ppOut = pNew;
}

// ---------------------------------------------------------------------------
// Walks along node links
// ---------------------------------------------------------------------------

// One step of a walk along stored node links (siblings, first children,
// parents, the document list) onto node ui64NodeId of a collection: the
// walk's guard sees the node, and links that lead back to a node the walk
// has passed end it with TK_ERR_DATA_ERROR, logged with the walk's name,
// the collection and the node (F_Database::logWalkStopped). TK_OK
// otherwise. A walk that enters each node once feeds every node it enters.
inline RCODE ambNodeWalkStep(F_DocumentDb *pDb, F_WalkGuard<TKUINT64> *pGuard, const char *pszWalk,
                             TKUINT uiCollection, TKUINT64 ui64NodeId) {
  return pGuard->visit(ui64NodeId) ? pDb->getDatabase()->logWalkStopped(
                                         TK_ERR_DATA_ERROR, pszWalk, uiCollection, ui64NodeId, true)
                                   : TK_OK;
}
// The same for the node a handle stands on.
inline RCODE ambNodeWalkStep(F_DocumentDb *pDb, F_WalkGuard<TKUINT64> *pGuard, const char *pszWalk,
                             IF_DOMNode *pNode) {
  F_CachedNode *pCached = static_cast<F_DOMNode *>(pNode)->getCachedNode();
  return ambNodeWalkStep(pDb, pGuard, pszWalk, pCached->getCollection(), pCached->getNodeId());
}

// ---------------------------------------------------------------------------
// Stored links
// ---------------------------------------------------------------------------

// The stored links a navigation step follows from a node.
enum class AmbLink : TKUINT8 {
  FirstChild,
  LastChild,
  ChildElement, // an entry of the child-element list
  PrevSibling,  // of a node below a root
  NextSibling,
  Parent,
  PrevDocument, // a root's sibling links: the collection's document chain
  NextDocument,
  Document, // a node's document id
  Annotation,
};

// What a link read needs of the node the link starts from. Copied, since
// the read may release the handle that holds that node (a walk that passes
// its own handle as the out pointer).
struct AmbLinkFrom {
  TKUINT uiCollection;
  TKUINT64 ui64NodeId;
  TKUINT64 ui64DocumentId;
  TKUINT64 ui64ParentId;

  explicit AmbLinkFrom(F_CachedNode *pNode)
      : uiCollection(pNode->getCollection()), ui64NodeId(pNode->getNodeId()),
        ui64DocumentId(pNode->m_nodeInfo.ui64DocumentId),
        ui64ParentId(pNode->m_nodeInfo.ui64ParentId) {}
};

// Reads node ui64To, which link eLink of node `from` names (not 0), with an
// exact getNode into *ppTo (the handle it held released; left as it was on
// failure). A stored link must lead to a node that stands where the link
// puts it: a child (first, last, child-element list, annotation) has `from`
// as its parent and is of its document; a sibling has the parent of `from`
// and its document; a parent is an element or a document node of the
// document of `from`; the document of a node and the documents before and
// after a root are roots; and each is of a kind that can stand there (no
// document node below a root, an annotation only where the annotation link
// leads, an element in the child-element list). A node that is missing
// from the collection, or that stands elsewhere, is damage: the read
// returns TK_ERR_DATA_ERROR, logged once with the collection, the link,
// the two nodes and what is wrong ("Database (path) is damaged: ..."),
// never DB_ERR_DOM_NOT_FOUND, which says only that a link is 0. Other
// failures of the read pass up as they are.
RCODE ambReadLinked(F_DocumentDb *pDb, const AmbLinkFrom &from, AmbLink eLink, TKUINT64 ui64To,
                    F_DOMNode **ppTo);

// The first data child of an element whose data child count is not 0 into
// *ppChild (a new handle): its children are read from the first along the
// sibling links (ambReadLinked, the steps past a child without data
// watched by a walk guard). None among them is damage: TK_ERR_DATA_ERROR,
// logged once. The caller runs inside the handle's transaction.
RCODE ambFirstDataChild(F_DocumentDb *pDb, F_CachedNode *pElement, F_DOMNode **ppChild);

// Logs a link of node `from` that leads to no node fit for it (its reason
// in words) and returns TK_ERR_DATA_ERROR. For the checks of callers that
// read the node themselves.
RCODE ambLogBadLink(F_DocumentDb *pDb, const AmbLinkFrom &from, AmbLink eLink, TKUINT64 ui64To,
                    const char *pszWhy);

// ---------------------------------------------------------------------------
// The transaction rule
// ---------------------------------------------------------------------------

class AmbDomTrans {
public:
  explicit AmbDomTrans(F_DocumentDb *pDb) : m_pDb(pDb) {}
  // Ends a transaction begun here whatever happened (abort) when end() was
  // not called.
  ~AmbDomTrans();
  AmbDomTrans(const AmbDomTrans &) = delete;
  AmbDomTrans &operator=(const AmbDomTrans &) = delete;

  // The rule's opening: the abort status, DB_ERR_READ_TRANS_UPDATE, or the
  // begin's failure (DB_ERR_MUST_CLOSE_DB among them).
  RCODE begin(bool bUpdate);
  // Ends a transaction begun here: a read is aborted and rc returned; an
  // update is committed when rc is 0 (the commit's status returned) and
  // aborted otherwise.
  RCODE end(RCODE rc);
  bool startedTrans() const { return m_bStarted; }

private:
  F_DocumentDb *m_pDb;
  bool m_bStarted = false;
  bool m_bUpdate = false;
};

// ---------------------------------------------------------------------------
// Log suspension
// ---------------------------------------------------------------------------

class AmbRflSuspend {
public:
  explicit AmbRflSuspend(F_DocumentDb *pDb) : m_pRfl(pDb->m_pDatabase->m_pRfl) {}
  // Lowers the count as often as this object raised it.
  ~AmbRflSuspend() {
    while (m_uiDepth) {
      resume();
    }
  }
  AmbRflSuspend(const AmbRflSuspend &) = delete;
  AmbRflSuspend &operator=(const AmbRflSuspend &) = delete;

  void suspend() {
    if (m_pRfl) {
      m_pRfl->disableLogging();
    }
    m_uiDepth++;
  }
  void resume() {
    if (m_uiDepth) {
      m_uiDepth--;
      if (m_pRfl) {
        m_pRfl->enableLogging();
      }
    }
  }
  // The database's log, null for a temporary database.
  F_Rfl *rfl() { return m_pRfl; }

private:
  F_Rfl *m_pRfl;
  TKUINT m_uiDepth = 0;
};

// ---------------------------------------------------------------------------
// The changed-document list
// ---------------------------------------------------------------------------

// At most this many documents; the array is made whole on the first add.
inline constexpr TKUINT NODE_LIST_MAX = 255;

struct NODE_LIST_ITEM {
  TKUINT64 ui64Collection;
  TKUINT64 ui64DocumentId;
  TKUINT64 ui64NodeId; // the engine passes 0
};

// Entries sorted by collection, document id and node id, unique. The entry
// added or found last is remembered, so that repeated changes of one
// document cost no search.
class F_NodeList : public F_Object {
public:
  F_NodeList() = default;
  // Frees the array.
  ~F_NodeList() override;

  // Binary search: true with the entry's position, else false with the
  // position it would be inserted at (0 for an empty list).
  bool findNode(TKUINT uiCollection, TKUINT64 ui64DocumentId, TKUINT64 ui64NodeId, TKUINT *puiPos);
  // Adds the entry unless present. DB_ERR_NODE_LIST_FULL when 255 entries
  // are held; TK_ERR_MEM when the array cannot be made.
  RCODE addNode(TKUINT uiCollection, TKUINT64 ui64DocumentId, TKUINT64 ui64NodeId);
  // Removes the entry, if present.
  void removeNode(TKUINT uiCollection, TKUINT64 ui64DocumentId, TKUINT64 ui64NodeId);
  // Removes the entry at uiPos; nothing past the end.
  void removeNode(TKUINT uiPos);
  // Empties the list (the array stays).
  void clearNodes() {
    m_uiCount = 0;
    m_uiLastPos = 0;
    m_lastItem = {};
  }
  TKUINT getCount() { return m_uiCount; }
  // The entry at uiPos (below the count).
  const NODE_LIST_ITEM &item(TKUINT uiPos) { return m_pItems[uiPos]; }

private:
  NODE_LIST_ITEM *m_pItems = nullptr;
  TKUINT m_uiCapacity = 0;
  TKUINT m_uiCount = 0;
  TKUINT m_uiLastPos = 0;
  NODE_LIST_ITEM m_lastItem = {};
};

#endif // AMBROX_DOM_NODEACCESS_H
