// Result-set interfaces that callers implement.
#ifndef UMBO_UMBO_RESULTSET_H
#define UMBO_UMBO_RESULTSET_H

#include "umbo/umbo_base.h"

// Orders two entries (keys) for a result set or a B-tree. Implemented by
// the layers above the toolkit (the engine's index-key comparer, for one);
// a holder keeps one reference while it uses the object. Called on the
// thread of the operation that compares; an implementation shared between
// threads must be safe for that itself.
class IF_ResultSetCompare : public F_Object {
public:
  // *piCompare gets a value below, at or above 0 as entry 1 sorts before,
  // with or after entry 2. A status other than 0 stops the operation that
  // compares and is returned by it.
  virtual RCODE compare(const void *pvData1, TKUINT uiLength1, const void *pvData2,
                        TKUINT uiLength2, TKINT *piCompare) = 0;
};

// ---------------------------------------------------------------------------
// B-tree result sets: entries kept in a toolkit B-tree (umbo/umbo_btree.h)
// in key order, each a key of 1 to 1024 bytes with a value of any length.
// Ownership: AmbAllocBTreeResultSet hands the caller one reference; the set
// owns its tree and block manager and holds one reference on its
// comparator. Threading: one thread at a time; nothing is locked.
// Statuses are the tree's (see IF_BTree) unless said otherwise.
// ---------------------------------------------------------------------------

class IF_BTree;
class IF_BlockMgr;

class IF_BTreeResultSet : public F_Object {
public:
  // Slot 5: adds an entry; a key already present is left as it is and
  // counts as success. The set has no current entry afterwards (as after
  // modifyEntry and deleteEntry). TK_ERR_ILLEGAL_OP an empty key;
  // TK_ERR_KEY_TOO_LARGE a key over 1024 bytes.
  virtual RCODE addEntry(const TKBYTE *pucKey, TKUINT uiKeyLength, const TKBYTE *pucEntry,
                         TKUINT uiEntryLength) = 0;
  // Slot 6: the entry of the key gets a new value (the old one goes).
  // TK_ERR_NOT_FOUND when the key is absent.
  virtual RCODE modifyEntry(const TKBYTE *pucKey, TKUINT uiKeyLength, const TKBYTE *pucEntry,
                            TKUINT uiEntryLength) = 0;
  // Slot 7: the next bytes of the current entry's value (pucKey names the
  // current key). TK_ERR_EOF when none are left; TK_ERR_BTREE_BAD_STATE
  // without a current entry.
  virtual RCODE getCurrent(const TKBYTE *pucKey, TKUINT uiKeyLength, TKBYTE *pucBuffer,
                           TKUINT uiBufferLength, TKUINT *puiReturnLength) = 0;
  // Slots 8-11: the next, previous, first and last entry. Its key is copied
  // into pucKey (uiKeyBufLength bytes) with its length in *puiKeyLength;
  // with a buffer the value's first uiBufferLength bytes are copied and
  // *puiReturnLength gets their number, without one *puiReturnLength gets
  // the value's length. Next and previous step from the current entry.
  // TK_ERR_EOF past the last entry or in an empty set (the set then stands
  // after the last entry, so getPrev gives the last); TK_ERR_BOF before the
  // first; TK_ERR_BUFFER_OVERFLOW the key does not fit pucKey;
  // TK_ERR_BTREE_BAD_STATE next or previous without a current entry.
  virtual RCODE getNext(TKBYTE *pucKey, TKUINT uiKeyBufLength, TKUINT *puiKeyLength,
                        TKBYTE *pucBuffer, TKUINT uiBufferLength, TKUINT *puiReturnLength) = 0;
  virtual RCODE getPrev(TKBYTE *pucKey, TKUINT uiKeyBufLength, TKUINT *puiKeyLength,
                        TKBYTE *pucBuffer, TKUINT uiBufferLength, TKUINT *puiReturnLength) = 0;
  virtual RCODE getFirst(TKBYTE *pucKey, TKUINT uiKeyBufLength, TKUINT *puiKeyLength,
                         TKBYTE *pucBuffer, TKUINT uiBufferLength, TKUINT *puiReturnLength) = 0;
  virtual RCODE getLast(TKBYTE *pucKey, TKUINT uiKeyBufLength, TKUINT *puiKeyLength,
                        TKBYTE *pucBuffer, TKUINT uiBufferLength, TKUINT *puiReturnLength) = 0;
  // Slot 12: makes the entry of the key (its uiKeyLength bytes in pucKey)
  // the current one; *puiKeyLength (may be null) gets the key's length.
  // Value bytes and *puiReturnLength as for getNext. TK_ERR_NOT_FOUND when
  // the key is absent.
  virtual RCODE findEntry(TKBYTE *pucKey, TKUINT uiKeyLength, TKUINT *puiKeyLength,
                          TKBYTE *pucBuffer, TKUINT uiBufferLength, TKUINT *puiReturnLength) = 0;
  // Slot 13: removes the entry of the key. TK_ERR_NOT_FOUND when absent.
  virtual RCODE deleteEntry(const TKBYTE *pucKey, TKUINT uiKeyLength) = 0;
};

class F_BTreeResultSet : public IF_BTreeResultSet {
public:
  // Takes over one reference on each of the three.
  F_BTreeResultSet(IF_BlockMgr *pBlockMgr, IF_BTree *pBTree, IF_ResultSetCompare *pCompare)
      : m_pBlockMgr(pBlockMgr), m_pBTree(pBTree), m_pCompare(pCompare) {}
  F_BTreeResultSet(const F_BTreeResultSet &) = delete;
  F_BTreeResultSet &operator=(const F_BTreeResultSet &) = delete;
  ~F_BTreeResultSet() override;

  RCODE addEntry(const TKBYTE *pucKey, TKUINT uiKeyLength, const TKBYTE *pucEntry,
                 TKUINT uiEntryLength) override;
  RCODE modifyEntry(const TKBYTE *pucKey, TKUINT uiKeyLength, const TKBYTE *pucEntry,
                    TKUINT uiEntryLength) override;
  RCODE getCurrent(const TKBYTE *pucKey, TKUINT uiKeyLength, TKBYTE *pucBuffer,
                   TKUINT uiBufferLength, TKUINT *puiReturnLength) override;
  RCODE getNext(TKBYTE *pucKey, TKUINT uiKeyBufLength, TKUINT *puiKeyLength, TKBYTE *pucBuffer,
                TKUINT uiBufferLength, TKUINT *puiReturnLength) override;
  RCODE getPrev(TKBYTE *pucKey, TKUINT uiKeyBufLength, TKUINT *puiKeyLength, TKBYTE *pucBuffer,
                TKUINT uiBufferLength, TKUINT *puiReturnLength) override;
  RCODE getFirst(TKBYTE *pucKey, TKUINT uiKeyBufLength, TKUINT *puiKeyLength, TKBYTE *pucBuffer,
                 TKUINT uiBufferLength, TKUINT *puiReturnLength) override;
  RCODE getLast(TKBYTE *pucKey, TKUINT uiKeyBufLength, TKUINT *puiKeyLength, TKBYTE *pucBuffer,
                TKUINT uiBufferLength, TKUINT *puiReturnLength) override;
  RCODE findEntry(TKBYTE *pucKey, TKUINT uiKeyLength, TKUINT *puiKeyLength, TKBYTE *pucBuffer,
                  TKUINT uiBufferLength, TKUINT *puiReturnLength) override;
  RCODE deleteEntry(const TKBYTE *pucKey, TKUINT uiKeyLength) override;

private:
  RCODE readValue(RCODE rc, const TKBYTE *pucKey, TKUINT uiKeyLength, TKBYTE *pucBuffer,
                  TKUINT uiBufferLength, TKUINT *puiReturnLength);

  IF_BlockMgr *m_pBlockMgr;
  IF_BTree *m_pBTree;
  IF_ResultSetCompare *m_pCompare;
};

// A new empty B-tree result set ordered by pCompare (null: keys compare as
// unsigned bytes), its tree in an in-memory block manager of 8192-byte
// blocks, with data and without counts. TK_ERR_MEM when it cannot be made.
UMBO_API RCODE AmbAllocBTreeResultSet(IF_ResultSetCompare *pCompare,
                                      IF_BTreeResultSet **ppBTreeResultSet);

#endif // UMBO_UMBO_RESULTSET_H
