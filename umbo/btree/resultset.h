// Result sets: entries collected, sorted by a caller's comparator, and read
// back in order, by position or by key; and the interfaces that callers
// implement for them.
#ifndef UMBO_BTREE_RESULTSET_H
#define UMBO_BTREE_RESULTSET_H

#include "umbo/base/base.h"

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
// Sorted result sets
//
// A result set collects entries, either all of one fixed length or each of
// its own length, sorts them with the comparator given at set-up, drops
// entries equal to one already kept when asked, and then hands them back in
// order. Life cycle:
//   setupResultSet -> addEntry ... -> finalizeResultSet -> reading and
//   positioning, modifyCurrent -> resetResultSet (adding again) or Release.
// Entries first fill an in-memory block (512 KiB for sets from
// AmbAllocResultSet). A full block is sorted and written to a spill file in
// the set's directory; finalizeResultSet merges the sorted blocks pass by
// pass until one run is left. A set whose entries fit one block never
// creates a file, and after finalizing its buffer is exactly as large as its
// entries. Only three block buffers ever exist, however large the set grows.
//
// Spill files are scratch in the machine's own byte order, not a stored
// format: each is a multi-file set (umbo/files/multifile.h), a directory
// named by eight hexadecimal digits and ".frs" in the set's directory. A
// second one exists while merging. Releasing the set deletes them; a process
// that dies leaves them behind, and nothing deletes them at the next start.
//
// Block layout, needed only to size entries against a block: a fixed-length
// entry takes its size; a variable-length entry takes its length rounded up
// to a multiple of 8 plus an 8-byte slot, so an entry of block size - 8
// bytes fits an empty block and one of block size does not.
//
// Order and duplicates: entries are ordered by the comparator only. With
// drop-duplicates, an entry that compares equal to one already kept is
// dropped (which of several equal entries survives is not defined). With
// entries-in-order the caller promises to add them in order: blocks are
// then never sorted and never merged, so drop-duplicates has no effect at
// all in such a set. A set set up without a comparator keeps the order of
// adding in the same way, and findMatch is refused there.
//
// Reading copies an entry into the caller's buffer. A buffer length of 0
// means that the buffer is large enough for any entry; a smaller non-zero
// length copies that many bytes and gives TK_ERR_BUFFER_OVERFLOW (0xC01C).
// The length output (may be null) receives the bytes copied: the entry's
// length, or the buffer's on overflow. A null buffer copies nothing and
// reports the entry's length.
//
// Statuses common to every call: TK_ERR_ILLEGAL_OP (0xC026) for a call in
// the wrong state (before set-up; adding or finalizing after finalizing;
// reading or positioning before it; anything but reset and release after a
// failed finalizing); TK_ERR_MEM (0xC037) when a block or buffer cannot be
// allocated; the multi-file handle's failures (creating, writing, reading a
// spill file) as they come; TK_ERR_FAILURE (0xC005) for a spill block whose
// header does not match on reading back; a non-zero comparator status stops
// the call and is returned.
//
// Ownership: AmbAllocResultSet hands out one reference. The set keeps one
// reference on its comparator for its whole life, and one on the sort
// status object while finalizing.
//
// Threading: a result set belongs to one thread at a time; it has no lock.
// Files are reached through the process's file system: before toolkit
// start-up (umboStartup) AmbAllocResultSet and setupResultSet give
// TK_ERR_ILLEGAL_OP.
// ---------------------------------------------------------------------------

// Progress of finalizeResultSet, implemented by the caller.
class IF_ResultSetSortStatus : public F_Object {
public:
  // Called after each merged run and each output block of a merge pass,
  // with the estimated total units (runs x merge passes; raised when the
  // units done reach it) and the units done. A non-zero status stops the
  // finalizing and is returned by finalizeResultSet.
  virtual RCODE reportSortProgress(TKUINT64 ui64EstTotalUnits, TKUINT64 ui64UnitsDone) = 0;
};

// getPosition's answer when no entry is current, and setPosition's argument
// that forgets the current entry (-1).
inline constexpr TKUINT64 TK_RS_POSITION_NONE = ~(TKUINT64)0;

// Slots 5-20, after the five of IF_Object.
class IF_ResultSet : public F_Object {
public:
  // Prepares the set; call once.
  //   pszDirectory: where spill files go (null or empty: the working
  //     directory). It must leave room for '/', a 12-character spill-file
  //     name, '/' and an 11-character piece name in a 256-byte path, else
  //     TK_ERR_PATH_TOO_LONG (0xC20B).
  //   pCompare: the order (one reference kept), or null (see above).
  //   uiEntrySize: the length of every entry; 0 for variable-length entries.
  //   bDropDuplicates, bEntriesInOrder: see above.
  //   pszInputFileName: null for an empty set; otherwise the set reopens
  //     the spill file "<directory>/<name>.frs" (name without ".frs"), as
  //     resetResultSet(false) keeps it, and adding goes on after its last
  //     entry. A missing one is created empty. Every block header is
  //     checked before its data is read: a header that does not fit the
  //     set (data length above the block size; for fixed entries a count
  //     times the entry size other than the data length; for variable
  //     entries slots that do not fit the data or point outside it), a
  //     block that does not follow the previous one, or a file that ends
  //     inside a block gives TK_ERR_FAILURE. On any failure the file is
  //     closed and left as it was. The set owns the file afterwards: it is
  //     deleted on release unless kept by resetResultSet(false).
  // TK_ERR_INVALID_PARM when the set's block size is 0 or above 0xFFFFFFFF.
  virtual RCODE setupResultSet(const char *pszDirectory, IF_ResultSetCompare *pCompare,
                               TKUINT uiEntrySize, bool bDropDuplicates, bool bEntriesInOrder,
                               const char *pszInputFileName) = 0;

  // The number of entries in the set's blocks (after finalizing: the
  // entries left once duplicates were dropped).
  virtual TKUINT64 getTotalEntries(void) = 0;

  // Adds an entry. uiEntryLength is ignored for fixed-length sets. An entry
  // that cannot fit into an empty block gives TK_ERR_FAILURE and changes
  // nothing. Filling a block may sort it and write it to the spill file.
  virtual RCODE addEntry(const void *pvEntry, TKUINT uiEntryLength) = 0;

  // Sorts, merges and drops duplicates; afterwards the set is read. With a
  // status object, it is told the progress (above). The entry count goes to
  // pui64TotalEntries when not null. After a failure the buffers are freed
  // and the spill files deleted: reset or release the set.
  virtual RCODE finalizeResultSet(IF_ResultSetSortStatus *pSortStatus,
                                  TKUINT64 *pui64TotalEntries) = 0;

  // Reading (after finalizing); buffer rules above.
  //   getFirst, getLast: the first (last) entry of the set, wherever the set
  //     stands; an empty set gives TK_ERR_EOF (TK_ERR_BOF).
  //   getNext: the entry after the current one (the first when none is
  //     current); past the last TK_ERR_EOF (0xC002).
  //   getPrev: the entry before the current one (the last when none is
  //     current); before the first TK_ERR_BOF (0xC001).
  //   getCurrent: the current entry; TK_ERR_NOT_FOUND (0xC006) when no
  //     entry was positioned on, TK_ERR_BOF / TK_ERR_EOF when the set stands
  //     before the first or after the last.
  virtual RCODE getFirst(void *pvBuffer, TKUINT uiBufferLength, TKUINT *puiEntryLength) = 0;
  virtual RCODE getNext(void *pvBuffer, TKUINT uiBufferLength, TKUINT *puiEntryLength) = 0;
  virtual RCODE getLast(void *pvBuffer, TKUINT uiBufferLength, TKUINT *puiEntryLength) = 0;
  virtual RCODE getPrev(void *pvBuffer, TKUINT uiBufferLength, TKUINT *puiEntryLength) = 0;
  virtual RCODE getCurrent(void *pvBuffer, TKUINT uiBufferLength, TKUINT *puiEntryLength) = 0;

  // Positions on an entry that the comparator finds equal to the key (the
  // set's entry size is the key's length) and copies it into pvFoundEntry
  // when that is not null: the buffer must hold the whole entry.
  // TK_ERR_NOT_FOUND when there is none (the set then stands on no
  // particular entry); TK_ERR_ILLEGAL_OP without a comparator.
  virtual RCODE findMatch(const void *pvMatchEntry, void *pvFoundEntry) = 0;
  // The same with a key of any length; the found entry's length goes to
  // puiFoundEntryLength when not null.
  virtual RCODE findMatch(const void *pvMatchEntry, TKUINT uiMatchEntryLength, void *pvFoundEntry,
                          TKUINT *puiFoundEntryLength) = 0;

  // Overwrites the current entry in place: the entry size's bytes in a
  // fixed-length set; in a variable-length set uiEntryLength bytes, which
  // become the entry's length and must not exceed its present length
  // (TK_ERR_INVALID_PARM). Keeping the order is the caller's concern. No
  // current entry: as getCurrent.
  virtual RCODE modifyCurrent(const void *pvEntry, TKUINT uiEntryLength) = 0;

  // The position (from 0) of the current entry, or TK_RS_POSITION_NONE.
  virtual TKUINT64 getPosition(void) = 0;

  // Positions on the entry at the position (0 is the first); at or past
  // the entry count TK_ERR_EOF. TK_RS_POSITION_NONE forgets the current
  // entry.
  virtual RCODE setPosition(TKUINT64 ui64Position) = 0;

  // Empties the set for adding again, with the set-up's directory,
  // comparator and flags. The first spill file is deleted unless bDelete is
  // false: then it stays in the directory, closed, and can be reopened by
  // setupResultSet (it is the only ".frs" entry the set leaves there). The
  // merge file is always deleted.
  virtual RCODE resetResultSet(bool bDelete) = 0;

  // Sorts the block being filled and writes it to the spill file (creating
  // that file when needed); the next entry starts a new block. Only while
  // adding.
  virtual RCODE flushToFile(void) = 0;
};

// A new result set with 512 KiB blocks (one reference). TK_ERR_MEM with a
// null output; TK_ERR_ILLEGAL_OP before toolkit start-up.
UMBO_API RCODE AmbAllocResultSet(IF_ResultSet **ppResultSet);

// ---------------------------------------------------------------------------
// B-tree result sets: entries kept in a toolkit B-tree (umbo/btree/tkbtree.h)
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

#endif // UMBO_BTREE_RESULTSET_H
