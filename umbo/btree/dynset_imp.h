// The dynamic search set's blocks (internal to the toolkit). The manual of
// the set is umbo/btree/dynset.h.
#ifndef UMBO_BTREE_DYNSET_IMP_H
#define UMBO_BTREE_DYNSET_IMP_H

#include "umbo/btree/dynset.h"
#include "umbo/files/file.h"

enum eDynRSetBlkTypes {
  ACCESS_HASH = 0,
  ACCESS_BTREE_LEAF = 1,
  ACCESS_BTREE_ROOT = 2,
  ACCESS_BTREE_NON_LEAF = 3
};

inline constexpr TKUINT DYNSSET_HASH_BUFFER_SIZE = 8192;
// A B-tree block, also the unit of the temporary file: block n lies at
// offset n x DYNSSET_BLOCK_SIZE.
inline constexpr TKUINT DYNSSET_BLOCK_SIZE = 16384;
inline constexpr TKUINT DYNSSET_BLK_HDR_SIZE = 40;
inline constexpr TKUINT DYNSSET_CHILD_SIZE = 4;
inline constexpr TKUINT DYNSSET_CACHE_SLOTS = 32;
inline constexpr TKUINT DYNSSET_MAX_LEVELS = 4;
inline constexpr TKUINT64 DYNSSET_NO_BLK = ~(TKUINT64)0;
// The temporary file's open flags: read-write, making missing directories.
inline constexpr TKUINT DYNSSET_FILE_FLAGS = TK_OPEN_READ_WRITE | TK_OPEN_MAKE_DIRS;

class F_BtreeRoot;

// The common base of every block. Positions: -1 before the first entry.
class F_FixedBlk : public F_Object {
public:
  F_FixedBlk();

  // Copy the current, first, last or next entry out; TK_ERR_EOF at the
  // block's end (TK_ERR_BOF before the start for getLast of an empty
  // block); getCurrent without a position is TK_ERR_NOT_FOUND.
  virtual RCODE getCurrent(void *pvEntry) = 0;
  virtual RCODE getFirst(void *pvEntry) = 0;
  virtual RCODE getLast(void *pvEntry) = 0;
  virtual RCODE getNext(void *pvEntry) = 0;
  // The block's entries (the root: the tree's).
  virtual TKUINT64 getTotalEntries(void) = 0;
  // Stores the entry where the last search positioned; TK_ERR_FAILURE when
  // the block is full.
  virtual RCODE insert(const void *pvEntry) = 0;
  // Positions on the entry (0, copied out when pvFoundEntry is not null)
  // or on the place where it would go (TK_ERR_NOT_FOUND).
  virtual RCODE search(const void *pvEntry, void *pvFoundEntry) = 0;

  void setCompareFunc(F_DYNSET_COMPARE_FUNC fnCompare, void *pvUserValue) {
    m_fnCompare = fnCompare;
    m_pvUserValue = pvUserValue;
  }
  eDynRSetBlkTypes blkType(void) const { return m_eBlkType; }
  // The block's capacity in entries (the hash block: its slots).
  TKUINT numSlots(void) const { return m_uiNumSlots; }
  bool isDirty(void) const { return m_bDirty; }

protected:
  int compare(const void *pvData1, const void *pvData2) const;

  F_DYNSET_COMPARE_FUNC m_fnCompare;
  void *m_pvUserValue;
  eDynRSetBlkTypes m_eBlkType;
  TKUINT m_uiEntrySize;
  TKUINT m_uiNumSlots;
  TKINT m_iCurPos;
  bool m_bDirty;
  TKBYTE *m_pucBlkBuf;
};

// The first form of a set: 8,192 bytes of slots inside the object. A slot
// of zeros is empty; an all-zero entry is kept as a flag and counts as the
// entry after the last slot when the block is walked.
class F_HashBlk : public F_FixedBlk {
public:
  F_HashBlk();
  void setup(TKUINT uiEntrySize);

  RCODE getCurrent(void *pvEntry) override;
  RCODE getFirst(void *pvEntry) override;
  RCODE getLast(void *pvEntry) override;
  RCODE getNext(void *pvEntry) override;
  TKUINT64 getTotalEntries(void) override { return m_uiTotalEntries; }
  RCODE insert(const void *pvEntry) override;
  RCODE search(const void *pvEntry, void *pvFoundEntry) override;

  // The slot a probe for the entry starts at.
  TKUINT startSlot(const void *pvEntry) const;
  bool hasZeroEntry(void) const { return m_bZeroEntry; }

private:
  bool slotEmpty(TKUINT uiSlot) const;

  TKUINT m_uiTotalEntries;
  bool m_bZeroEntry;
  TKBYTE m_ucHashBuffer[DYNSSET_HASH_BUFFER_SIZE];
};

// A 16 KiB block of sorted entries: a 40-byte header (block number,
// previous and next sibling, last child, entry count; 8 bytes each, native
// order), then the entries, each followed in root and non-leaf blocks by
// the u32 number of the child that holds the entries up to and including it.
class F_BtreeBlk : public F_FixedBlk {
public:
  F_BtreeBlk();
  ~F_BtreeBlk() override;

  // Allocates the buffer when needed and makes the block an empty one of
  // the type. TK_ERR_MEM.
  RCODE setup(TKUINT uiEntrySize, eDynRSetBlkTypes eBlkType);

  RCODE getCurrent(void *pvEntry) override;
  RCODE getFirst(void *pvEntry) override;
  RCODE getLast(void *pvEntry) override;
  RCODE getNext(void *pvEntry) override;
  TKUINT64 getTotalEntries(void) override { return entryCount(); }
  RCODE insert(const void *pvEntry) override;
  RCODE search(const void *pvEntry, void *pvFoundEntry) override;

  // Binary search; positions on the entry or its insertion point. The
  // child out is the child of the entry at the position, or the last child
  // past the last entry.
  RCODE searchEntry(const void *pvEntry, TKUINT64 *pui64ChildBlkNum, void *pvFoundEntry);
  // Inserts at the position; TK_ERR_FAILURE when the block is full.
  RCODE insertEntry(const void *pvEntry, TKUINT64 ui64ChildBlkNum);
  // Splits a full block that the entry (with its child) should go into:
  // the first (count + 5) / 2 entries move to a new block placed before
  // this one among the siblings; the last of them is the separator that the
  // parent gets with the new block's number.
  RCODE split(F_BtreeRoot *pRoot, const void *pvEntry, TKUINT64 ui64ChildBlkNum, void *pvSeparator,
              TKUINT64 *pui64NewBlkNum);

  TKUINT64 blkNum(void) const { return hdrGet(0); }
  TKUINT64 prevBlk(void) const { return hdrGet(8); }
  TKUINT64 nextBlk(void) const { return hdrGet(16); }
  TKUINT64 lastChild(void) const { return hdrGet(24); }
  TKUINT64 entryCount(void) const { return hdrGet(32); }
  void setBlkNum(TKUINT64 ui64) { hdrSet(0, ui64); }
  void setPrevBlk(TKUINT64 ui64) { hdrSet(8, ui64); }
  void setNextBlk(TKUINT64 ui64) { hdrSet(16, ui64); }
  void setLastChild(TKUINT64 ui64) { hdrSet(24, ui64); }
  void setEntryCount(TKUINT64 ui64) { hdrSet(32, ui64); }
  bool isFull(void) const { return entryCount() >= m_uiNumSlots; }
  TKBYTE *buffer(void) const { return m_pucBlkBuf; }
  void setDirty(bool bDirty) { m_bDirty = bDirty; }
  void setPosition(TKINT iPos) { m_iCurPos = iPos; }

protected:
  TKBYTE *entryPtr(TKUINT64 ui64Index) const {
    return m_pucBlkBuf + DYNSSET_BLK_HDR_SIZE + ui64Index * (m_uiEntrySize + m_uiChildSize);
  }
  TKUINT64 childAt(TKUINT64 ui64Index) const;
  TKUINT64 hdrGet(TKUINT uiOffset) const;
  void hdrSet(TKUINT uiOffset, TKUINT64 ui64Value);

  TKUINT m_uiChildSize;
};

class F_BtreeLeaf : public F_BtreeBlk {
public:
  // Makes this full in-memory leaf the first tree: two leaves under the
  // root, then every entry of this leaf inserted into the tree.
  RCODE splitIntoRoot(F_BtreeRoot *pRoot);
};

class F_BtreeNonLeaf : public F_BtreeBlk {};

class F_BtreeRoot : public F_BtreeNonLeaf {
public:
  F_BtreeRoot();
  // Releases the cached blocks and closes and deletes the temporary file.
  ~F_BtreeRoot() override;

  // An empty root of one level; the temporary file will go to the
  // directory. TK_ERR_MEM.
  RCODE setup(TKUINT uiEntrySize, const char *pszDirectory);

  // Tree search: the root, then one block per level down to a leaf,
  // remembered as the search path for insert.
  RCODE search(const void *pvEntry, void *pvFoundEntry) override;
  // Tree insertion at the place of the last search, splitting blocks up to
  // the root and the root itself. TK_ERR_BTREE_FULL, before any change,
  // when that would need a fifth level.
  RCODE insert(const void *pvEntry) override;
  TKUINT64 getTotalEntries(void) override { return m_ui64TotalEntries; }

  // Blocks through the cache, each with one reference for the caller. A new
  // block is empty and dirty, and takes the next number.
  RCODE newBlock(eDynRSetBlkTypes eBlkType, F_BtreeBlk **ppBlk);
  RCODE readBlock(TKUINT64 ui64BlkNum, eDynRSetBlkTypes eBlkType, F_BtreeBlk **ppBlk);

  // Makes this root the top of a two-level tree over the two leaves, with
  // the separator's copy as its one entry (the first tree).
  void startTree(const void *pvSeparator, TKUINT64 ui64LeftBlk, TKUINT64 ui64RightBlk);

  TKUINT levels(void) const { return m_uiLevels; }
  // The temporary file's path, empty until the file exists.
  const char *filePath(void) const { return m_pFileHdl ? m_szFilePath : ""; }
  // Blocks evicted from the cache so far (written or not).
  TKUINT64 evictions(void) const { return m_ui64Evictions; }

private:
  struct CacheSlot {
    TKUINT64 ui64BlkNum;
    TKUINT64 ui64LastUse;
    F_BtreeBlk *pBlk;
  };

  RCODE getBlock(TKUINT64 ui64BlkNum, eDynRSetBlkTypes eBlkType, bool bNew, F_BtreeBlk **ppBlk);
  RCODE writeBlock(F_BtreeBlk *pBlk);
  RCODE writeOne(F_BtreeBlk *pBlk);
  RCODE splitRoot(const void *pvSeparator, TKUINT64 ui64ChildBlkNum);
  void clearPath(void);

  TKUINT m_uiLevels;
  TKUINT64 m_ui64NextBlkNum;
  TKUINT64 m_ui64HighestWritten; // DYNSSET_NO_BLK before the first write
  TKUINT64 m_ui64TotalEntries;
  IF_FileHdl *m_pFileHdl;
  char m_szFilePath[256];
  TKUINT64 m_ui64UseCounter;
  TKUINT64 m_ui64Evictions;
  CacheSlot m_cache[DYNSSET_CACHE_SLOTS];
  F_BtreeBlk *m_pPath[DYNSSET_MAX_LEVELS];
};

#endif // UMBO_BTREE_DYNSET_IMP_H
