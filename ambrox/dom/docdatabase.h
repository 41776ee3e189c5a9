// The documents layer's part of a database object (F_Database): the node
// cache's versions of the database, the pending value input and the
// documents the running update transaction changes. Storage holds it as an
// opaque pointer (F_Database::m_pDocDatabase) and never looks inside.
//
// Made by the layers' setupDatabase (storage/dblayers.h, answered by the
// top through ambSetupDocDatabase) before any file of the database is
// touched, and released by their releaseDatabase (ambReleaseDocDatabase)
// when the database object is destroyed. Every database the documents layer
// works on has one.
//
// Threading: the version list is guarded by the node cache's mutex
// (gv_AmbxNodeCacheData.hNodeCacheMutex, dom/nodecache.h); the pending input
// and the changed-document list belong to the update transaction's thread
// (one update transaction at a time).
#ifndef AMBROX_DOM_DOCDATABASE_H
#define AMBROX_DOM_DOCDATABASE_H

#include "ambrox/storage/database.h"

class F_CachedNode;
class F_NodeList;

class F_DocDatabase : public F_Object {
public:
  explicit F_DocDatabase(F_Database *pDatabase) : m_pDatabase(pDatabase) {}
  // Releases the changed-document list. The versions must have been freed
  // (freeNodeCache) and the pending input ended before.
  ~F_DocDatabase() override;

  // The database whose part this is.
  F_Database *m_pDatabase;

  // ---- Node cache ----
  // Every node version linked to the database, guarded by the node cache's
  // mutex: dirty versions first (up to and including the last-dirty
  // marker), then the other versions the running update transaction made or
  // closed, then committed ones.
  F_CachedNode *m_pFirstNode = nullptr;
  F_CachedNode *m_pLastNode = nullptr;
  F_CachedNode *m_pLastDirtyNode = nullptr;
  // Commit: the transaction's versions become committed. Node-cache mutex
  // held.
  void commitNodeCache();
  // Close: frees every version of the database (parked while in use).
  // Node-cache mutex held.
  void freeNodeCache();
  // Abort of transaction ui64TransId + 1: frees the versions it made and
  // reopens those it closed. Takes the node-cache mutex.
  void freeModifiedNodes(F_StorageDb *pDb, TKUINT64 ui64TransId);

  // ---- Pending value input ----
  void *m_pPendingInput = nullptr;
  void *m_pPendingBTree = nullptr;
  // The rest of the record: the data type given when the slot was taken,
  // whether nothing has reached the B-tree yet, the bytes waiting in the
  // pending buffer (the first 2 x block size bytes of the database's B-tree
  // work area), the characters received by text streaming, and the IV area.
  TKUINT m_uiPendingDataType = 0;
  bool m_bPendingFirstWrite = true;
  TKUINT m_uiPendingBufBytes = 0;
  TKUINT m_uiPendingChars = 0;
  TKBYTE m_ucPendingIV[16] = {};
  // The leading bytes of a UTF-8 character that a piece of text ended in
  // the middle of; the next piece completes it.
  TKBYTE m_ucPendingPartial[3] = {};
  TKUINT m_uiPendingPartialLen = 0;
  // The node whose value is being streamed in (an F_CachedNode holding one
  // use) and its B-tree. Releases both and resets the record; nothing when
  // none is pending. Node-cache mutex not held.
  void endPendingInput();
  // Takes the slot for pNode (one more use on it). DB_ERR_INPUT_PENDING
  // while another value is pending; TK_ERR_UNSUPPORTED for an element
  // (its streamed value goes into a data child).
  RCODE startPendingInput(TKUINT uiDataType, F_CachedNode *pNode);
  // The pending buffer (made with the database's B-tree work area when
  // missing: TK_ERR_MEM) and its size.
  RCODE pendingBuffer(TKBYTE **ppucBuf, TKUINT *puiSize);

  // ---- Changed documents ----
  // Documents changed in the running update transaction (node changes fill
  // it; commit finishes each). Made with the object.
  F_NodeList *m_pChangedDocList = nullptr;
};

// The documents layer's part of pDatabase (made by ambSetupDocDatabase).
inline F_DocDatabase *ambDocDatabase(F_Database *pDatabase) {
  return pDatabase->m_pDocDatabase;
}

// Makes the database's part of this layer unless it has one. TK_ERR_MEM.
RCODE ambSetupDocDatabase(F_Database *pDatabase);
// Frees the database's node versions (takes the node cache's mutex) and
// its part of this layer; nothing when it has none. No mutex held.
void ambReleaseDocDatabase(F_Database *pDatabase);

#endif // AMBROX_DOM_DOCDATABASE_H
