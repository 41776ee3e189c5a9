// The toolkit B-tree: an ordered store of keys of 1 to 1024 bytes, each
// with an optional value of any length, laid out in fixed-size blocks that
// it gets from a block manager (umbo/btree/blockmgr.h). The block and entry
// format is the one the database B-tree uses (umbo/btree/btformat.h). A tree
// may keep per-child counts for positioning by ordinal; values that do not
// fit a block go into pieces, long or streamed values into chains of
// data-only blocks. No code of the system calls it; the engine library
// exports it, and the B-tree result set (umbo/btree/resultset.h) drives it.
//
// Ownership: AmbAllocBTree hands the caller one reference. The tree holds
// one reference on its block manager from creation to destruction, and one
// on its comparator while open. Between calls the tree holds no block.
//
// Threading: none. One tree serves one thread at a time and locks nothing.
//
// Statuses common to most calls: TK_ERR_BTREE_BAD_STATE (0xC509) for a call
// in the wrong state (closed, read-positioned, streaming a value);
// TK_ERR_BTREE_ERROR (0xC012) when blocks do not hold together (the block
// manager is the caller's and its blocks may be damaged: every number read
// from a block is checked before use); the block manager's own failures
// (F_BlockMgr: TK_ERR_NOT_FOUND for an address it never made, TK_ERR_MEM)
// unchanged.
//
// Damage: the tree has no undo. When an update fails after it changed a
// block of the tree, or a root at level 7 would have to grow
// (TK_ERR_BTREE_FULL, 0xC013: the levels below have split already and keys
// sit in blocks without parent entries), the object marks itself damaged:
// from then on every call but btCheck and btClose answers
// TK_ERR_BTREE_ERROR, so no caller goes on with a tree that has lost keys.
#ifndef UMBO_BTREE_TKBTREE_H
#define UMBO_BTREE_TKBTREE_H

#include "umbo/base/pool.h"
#include "umbo/btree/blockmgr.h"
#include "umbo/btree/btformat.h"
#include "umbo/btree/btsteps.h"
#include "umbo/btree/resultset.h"

class IF_BTree : public F_Object {
public:
  // ---- Slots 5-9: creating, opening, closing, deleting ----

  // Slot 5: a new empty tree (a root leaf holding only the end marker) in
  // a block of the manager, the tree left open on it without comparator.
  // *pui32RootBlkAddr gets the root's address (0 on failure). bCounts:
  // non-leaf blocks keep counts; bData: leaves hold values.
  // 0xC509 already open; TK_ERR_INVALID_PARM (0xC08B) a block size the
  // format cannot hold (below 64 or above 65536); the manager's failures.
  virtual RCODE btCreate(TKUINT16 ui16LogicalFile, TKUINT bCounts, TKUINT bData,
                         TKUINT32 *pui32RootBlkAddr) = 0;
  // Slot 6: opens the object on an existing tree. pCompare (may be null)
  // orders keys; without one keys compare as unsigned bytes, a key sorting
  // just before every longer key that begins with it. The root block is not
  // read. 0xC509 already open; TK_ERR_FAILURE (0xC005) root address 0;
  // TK_ERR_INVALID_PARM an unusable block size; TK_ERR_MEM.
  virtual RCODE btOpen(TKUINT32 ui32RootBlkAddr, TKUINT bCounts, TKUINT bData,
                       IF_ResultSetCompare *pCompare) = 0;
  // Slot 7: releases every block and the comparator and forgets the root.
  // Nothing on a closed object.
  virtual void btClose() = 0;
  // Slot 8: frees every block of the tree, data-only chains included, level
  // by level. pDeleteStatus (may be null) hears progress after every 25th
  // block of a level and may stop the freeing with a status other than 0.
  // The object keeps its root address; the caller closes it. A failure
  // leaves the rest allocated.
  virtual RCODE btDeleteTree(IF_DeleteStatus *pDeleteStatus) = 0;
  // Slot 9: the first block of every level, root first, into pui32BlkChains
  // (room for 8); *puiNumLevels gets the number of levels (left unset when
  // a block cannot be read).
  virtual RCODE btGetBlockChains(TKUINT32 *pui32BlkChains, TKUINT *puiNumLevels) = 0;

  // ---- Slots 10-12: updating ----
  // A value is passed whole (bFirst and bLast) or streamed over several
  // calls: bFirst on the first, bLast on the last, neither in between, the
  // key on every call. A streamed value, and one whose key and data
  // together exceed block size x 8 / 5, goes into a data-only chain. The
  // key buffer size is only recorded. Inserts and replaces are refused
  // while a read position is set (btResetBtree or btRemoveEntry ends it).

  // Slot 10: removes a key with every piece of its value and its data-only
  // chain; ends any read position and streamed update first.
  // TK_ERR_ILLEGAL_OP (0xC026) an empty key (it would name the end marker);
  // TK_ERR_KEY_TOO_LARGE (0xC508) a key over 1024 bytes; TK_ERR_NOT_FOUND
  // (0xC006) the key is absent.
  virtual RCODE btRemoveEntry(const TKBYTE *pucKey, TKUINT uiKeyBufSize, TKUINT uiKeyLen) = 0;
  // Slot 11: inserts a new key. On success of the last call
  // *pui32BlkAddr / *puiOffsetIndex (may be null) name the value's first
  // leaf entry.
  // 0xC509: closed, read-positioned, a streamed replace under way, a first
  //   call while a streamed insert is under way, or a later call without
  //   one. 0xC026: empty key. 0xC508: a key over 1024 bytes, one whose two
  //   length bytes and key do not fit a block after its 32-byte header, or
  //   one whose entry (key + 12 bytes) does not fit an empty block after a
  //   48-byte header (checked before any block is made).
  //   TK_ERR_NOT_UNIQUE (0xC03E): the key exists (last call). 0xC013: a
  //   ninth level. In a tree without data the value is not stored.
  // A failed call ends a streamed insert and frees the chain blocks it had
  // written.
  virtual RCODE btInsertEntry(const TKBYTE *pucKey, TKUINT uiKeyBufSize, TKUINT uiKeyLen,
                              const TKBYTE *pucData, TKUINT uiDataLen, TKUINT bFirst, TKUINT bLast,
                              TKUINT32 *pui32BlkAddr, TKUINT *puiOffsetIndex) = 0;
  // Slot 12: replaces the value of an existing key. With bTruncate the new
  // value replaces the old one; without it the new bytes overwrite the old
  // value from its start and the old bytes beyond stay, with the larger of
  // the two lengths. *pui32BlkAddr / *puiOffsetIndex (may be null) are a
  // search hint on entry and name the first leaf entry on success.
  // 0xC509, 0xC026, 0xC508 as for btInsertEntry (with the roles of insert
  // and replace swapped); TK_ERR_NOT_FOUND the key is absent; 0xC013. A
  // last call ends the streamed replace, whatever its outcome, and so does
  // any failed call.
  virtual RCODE btReplaceEntry(const TKBYTE *pucKey, TKUINT uiKeyBufSize, TKUINT uiKeyLen,
                               const TKBYTE *pucData, TKUINT uiDataLen, TKUINT bFirst, TKUINT bLast,
                               TKUINT bTruncate, TKUINT32 *pui32BlkAddr,
                               TKUINT *puiOffsetIndex) = 0;

  // ---- Slots 13-23: searching, stepping and reading ----

  // Slot 13: searches for the key in pucKey (its length in *puiKeyLen) in
  // a match mode (MATCH_*) and sets the read position on the value found.
  // Unless the mode is MATCH_EXACT the found key is copied back into
  // pucKey and *puiKeyLen set. *puiPosition (may be null; trees with
  // counts) gets the ordinal of the entry (within the leaf for a hinted
  // search), *puiDataLen (may be null) the value's length (0 without
  // data). A non-zero *pui32BlkAddr (with *puiOffsetIndex) names a leaf
  // where the key may lie; it is used only when the key lies within that
  // leaf, and never for MATCH_FIRST and MATCH_LAST. Whenever the search
  // reaches a leaf both get that leaf's address and index.
  // TK_ERR_NOT_FOUND (0xC006) MATCH_EXACT and no such key; TK_ERR_EOF
  // (0xC002) the end marker (nothing after the key, an empty tree);
  // TK_ERR_BOF (0xC001) MATCH_LAST in an empty tree; 0xC508 a search key
  // over 1024 bytes; TK_ERR_BUFFER_OVERFLOW (0xC01C) the found key does not
  // fit uiKeyBufSize (the read position is set); 0xC509 closed or
  // streaming.
  virtual RCODE btLocateEntry(TKBYTE *pucKey, TKUINT uiKeyBufSize, TKUINT *puiKeyLen,
                              TKUINT uiMatch, TKUINT *puiPosition, TKUINT *puiDataLen,
                              TKUINT32 *pui32BlkAddr, TKUINT *puiOffsetIndex) = 0;
  // Slot 14: copies the next bytes of the current value into pucData;
  // *puiDataLen gets the number copied. pucKey is the located key, which
  // recognises the value's further pieces. TK_ERR_EOF nothing left; 0xC509
  // no read position, or streaming; 0xC012 a broken piece or chain (the
  // read position is then undefined: locate again).
  virtual RCODE btGetEntry(const TKBYTE *pucKey, TKUINT uiKeyLen, TKBYTE *pucData,
                           TKUINT uiDataBufSize, TKUINT *puiDataLen) = 0;
  // Slots 15-18: the next, previous, first and last key, copied into pucKey
  // with its length; *puiDataLen (may be null) the value's length; the
  // block address and entry index (may be null) get the leaf entry. For
  // first and last a non-zero *pui32BlkAddr on entry is a hint as in
  // btLocateEntry, which first and last never use.
  // TK_ERR_EOF (0xC002) past the last key, or an empty tree (also for
  // btLastEntry); TK_ERR_BOF (0xC001) before the first key; 0xC01C; 0xC509
  // (next and previous need a read position).
  virtual RCODE btNextEntry(TKBYTE *pucKey, TKUINT uiKeyBufSize, TKUINT *puiKeyLen,
                            TKUINT *puiDataLen, TKUINT32 *pui32BlkAddr, TKUINT *puiOffsetIndex) = 0;
  virtual RCODE btPrevEntry(TKBYTE *pucKey, TKUINT uiKeyBufSize, TKUINT *puiKeyLen,
                            TKUINT *puiDataLen, TKUINT32 *pui32BlkAddr, TKUINT *puiOffsetIndex) = 0;
  virtual RCODE btFirstEntry(TKBYTE *pucKey, TKUINT uiKeyBufSize, TKUINT *puiKeyLen,
                             TKUINT *puiDataLen, TKUINT32 *pui32BlkAddr,
                             TKUINT *puiOffsetIndex) = 0;
  virtual RCODE btLastEntry(TKBYTE *pucKey, TKUINT uiKeyBufSize, TKUINT *puiKeyLen,
                            TKUINT *puiDataLen, TKUINT32 *pui32BlkAddr, TKUINT *puiOffsetIndex) = 0;
  // Slot 19: moves the read offset within the current value.
  // TK_ERR_INVALID_PARM (0xC08B) an offset at or past the value's length;
  // 0xC012 a broken piece or chain; 0xC509.
  virtual RCODE btSetReadPosition(const TKBYTE *pucKey, TKUINT uiKeyLen, TKUINT uiPosition) = 0;
  // Slot 20: the read offset within the current value; 0xC509.
  virtual RCODE btGetReadPosition(TKUINT *puiPosition) = 0;
  // Slot 21: sets the read position on the entry at an ordinal (leaf
  // entries from 0, pieces and the end marker included) and copies its
  // key. TK_ERR_EOF the end marker; 0xC012 beyond it; 0xC01C; 0xC509
  // closed, without counts, or streaming.
  virtual RCODE btPositionTo(TKUINT uiPosition, TKBYTE *pucKey, TKUINT uiKeyBufSize,
                             TKUINT *puiKeyLen) = 0;
  // Slot 22: the ordinal of the entry found by the last search or ordinal
  // positioning (stepping moves only the leaf index within a block).
  // 0xC509 closed, no read position or no counts.
  virtual RCODE btGetPosition(TKUINT *puiPosition) = 0;
  // Slot 23: the read offset goes back to 0; 0xC509 without a read
  // position.
  virtual RCODE btRewind() = 0;

  // ---- Slots 24-27: state ----
  virtual bool btHasCounts() = 0;
  virtual bool btHasData() = 0;
  // Slot 26: forgets the path, the read position and any streamed insert
  // or replace under way (chain blocks it had written stay allocated and
  // unlinked).
  virtual void btResetBtree() = 0;
  virtual TKUINT32 getRootBlockId() = 0;
};

class F_ToolkitBtree : public IF_BTree, private BtSharedSteps<F_ToolkitBtree> {
public:
  // One level of the search path.
  struct SearchLevel {
    IF_Block *pBlock; // one reference, or null
    TKBYTE *pucBlk;
    const TKBYTE *pucKeyBuf; // search key
    TKUINT uiKeyBufSize;
    TKUINT uiKeyLen;
    TKUINT uiCurOffset; // entry index
    TKUINT uiLevel;
    TKBYTE *pucOffsetArray;
    TKUINT32 ui32BlkAddr;
  };

  // A closed tree on a block manager (one reference held).
  explicit F_ToolkitBtree(IF_BlockMgr *pBlockMgr);
  F_ToolkitBtree(const F_ToolkitBtree &) = delete;
  F_ToolkitBtree &operator=(const F_ToolkitBtree &) = delete;
  ~F_ToolkitBtree() override;

  RCODE btCreate(TKUINT16 ui16LogicalFile, TKUINT bCounts, TKUINT bData,
                 TKUINT32 *pui32RootBlkAddr) override;
  RCODE btOpen(TKUINT32 ui32RootBlkAddr, TKUINT bCounts, TKUINT bData,
               IF_ResultSetCompare *pCompare) override;
  void btClose() override;
  RCODE btDeleteTree(IF_DeleteStatus *pDeleteStatus) override;
  RCODE btGetBlockChains(TKUINT32 *pui32BlkChains, TKUINT *puiNumLevels) override;
  RCODE btRemoveEntry(const TKBYTE *pucKey, TKUINT uiKeyBufSize, TKUINT uiKeyLen) override;
  RCODE btInsertEntry(const TKBYTE *pucKey, TKUINT uiKeyBufSize, TKUINT uiKeyLen,
                      const TKBYTE *pucData, TKUINT uiDataLen, TKUINT bFirst, TKUINT bLast,
                      TKUINT32 *pui32BlkAddr, TKUINT *puiOffsetIndex) override;
  RCODE btReplaceEntry(const TKBYTE *pucKey, TKUINT uiKeyBufSize, TKUINT uiKeyLen,
                       const TKBYTE *pucData, TKUINT uiDataLen, TKUINT bFirst, TKUINT bLast,
                       TKUINT bTruncate, TKUINT32 *pui32BlkAddr, TKUINT *puiOffsetIndex) override;
  RCODE btLocateEntry(TKBYTE *pucKey, TKUINT uiKeyBufSize, TKUINT *puiKeyLen, TKUINT uiMatch,
                      TKUINT *puiPosition, TKUINT *puiDataLen, TKUINT32 *pui32BlkAddr,
                      TKUINT *puiOffsetIndex) override;
  RCODE btGetEntry(const TKBYTE *pucKey, TKUINT uiKeyLen, TKBYTE *pucData, TKUINT uiDataBufSize,
                   TKUINT *puiDataLen) override;
  RCODE btNextEntry(TKBYTE *pucKey, TKUINT uiKeyBufSize, TKUINT *puiKeyLen, TKUINT *puiDataLen,
                    TKUINT32 *pui32BlkAddr, TKUINT *puiOffsetIndex) override;
  RCODE btPrevEntry(TKBYTE *pucKey, TKUINT uiKeyBufSize, TKUINT *puiKeyLen, TKUINT *puiDataLen,
                    TKUINT32 *pui32BlkAddr, TKUINT *puiOffsetIndex) override;
  RCODE btFirstEntry(TKBYTE *pucKey, TKUINT uiKeyBufSize, TKUINT *puiKeyLen, TKUINT *puiDataLen,
                     TKUINT32 *pui32BlkAddr, TKUINT *puiOffsetIndex) override;
  RCODE btLastEntry(TKBYTE *pucKey, TKUINT uiKeyBufSize, TKUINT *puiKeyLen, TKUINT *puiDataLen,
                    TKUINT32 *pui32BlkAddr, TKUINT *puiOffsetIndex) override;
  RCODE btSetReadPosition(const TKBYTE *pucKey, TKUINT uiKeyLen, TKUINT uiPosition) override;
  RCODE btGetReadPosition(TKUINT *puiPosition) override;
  RCODE btPositionTo(TKUINT uiPosition, TKBYTE *pucKey, TKUINT uiKeyBufSize,
                     TKUINT *puiKeyLen) override;
  RCODE btGetPosition(TKUINT *puiPosition) override;
  RCODE btRewind() override;
  bool btHasCounts() override { return m_bCounts; }
  bool btHasData() override { return m_bData; }
  void btResetBtree() override;
  TKUINT32 getRootBlockId() override { return m_ui32RootBlkAddr; }

  // ---- Operations outside the interface ----

  // Walks the whole tree and fills *pErrStruct, which is copied in every
  // case: the levels (the root is level 1), blocks, entries, keys, bytes
  // used, data-only blocks, and the first finding with its code and
  // message (BT_CHECK_*). 0, or TK_ERR_BTREE_ERROR with a finding, or a
  // block read's status (findings 6 and 999), or the comparator's failure.
  // Runs also on a damaged object; a closed one has no root and reports
  // nothing (0).
  RCODE btCheck(BTREE_ERR_STRUCT *pErrStruct);
  // Every non-leaf entry's key equals its child's last key, each child lies
  // one level below its parent, and the children of a level's entries are
  // the blocks of the level below in order; TK_ERR_BTREE_ERROR otherwise.
  RCODE checkDownLinks();
  // Gives a block of the tree (B-tree block or data-only block) a new
  // address: the block at ui32ToAddr, which the manager delivers and the
  // caller formatted as BLK_TYPE_FREE, takes its content and everything
  // that named the old address names the new one (neighbours, the parent
  // entry or the root address, the leaf entry of a data-only value). The
  // old block is left as it was. 0xC509 closed, read-positioned or
  // streaming; TK_ERR_INVALID_PARM (0xC08B) the two addresses are one;
  // TK_ERR_BTREE_ERROR (logged) the source is free or of no tree, the
  // target is not free, or the tree does not lead to the block (nothing
  // changes then).
  RCODE btMoveBlock(TKUINT32 ui32FromAddr, TKUINT32 ui32ToAddr);
  // Keys and blocks between two path levels of one level (pUntil not
  // before pFrom), both ends included: the keys (first pieces in a leaf
  // with data, else entries) exactly when *pbTotalsEstimated is false,
  // *puiBlkCount the blocks between them. Without counts the figures are
  // estimated from uiAvgBlkBytesUsed, the bytes a block typically uses. The
  // levels may come from another tree object on the same tree and manager
  // (btGetPathLevel). 0xC509 closed; 0xC012.
  RCODE computeCounts(SearchLevel *pFromStack, SearchLevel *pUntilStack, TKUINT *puiBlkCount,
                      TKUINT *puiKeyCount, bool *pbTotalsEstimated, TKUINT uiAvgBlkBytesUsed);
  // The path level of the last search's current entry (the leaf), or null
  // when no search has left a path.
  SearchLevel *btGetPathLevel() { return m_bStackSetup ? m_pStack : nullptr; }
  // Frees the blocks of one level's chain from ui32FirstBlkAddr, with the
  // data-only chains of the leaf entries in them; stops after uiMaxBlocks
  // chain blocks when that is not 0. *puiBlocksFreed (may be null) gets the
  // chain blocks freed, *pui32StopBlkAddr (may be null) the block where it
  // stopped (0 at the chain's end). pDeleteStatus (may be null) hears,
  // after every 25th chain block, the blocks freed before it plus the
  // data-only blocks freed, and stops the freeing with a status other than
  // 0. Only blocks of the chain are freed: a B-tree block with the tree's
  // logical-file number at the first block's level, a data-only block of
  // type 6; anything else stops with TK_ERR_BTREE_ERROR. A freed block is
  // given type 0 first, so a chain that loops stops at its second visit.
  RCODE btFreeBlockChain(TKUINT32 ui32FirstBlkAddr, TKUINT uiMaxBlocks, TKUINT *puiBlocksFreed,
                         TKUINT32 *pui32StopBlkAddr, IF_DeleteStatus *pDeleteStatus);

private:
  // A pending replacement of a parent entry's key, saved while the path
  // moves away from the block whose last key changed.
  struct ReplaceRecord {
    TKUINT uiParentLevel;
    TKBYTE ucParentKey[BT_MAX_KEY_SIZE];
    TKUINT uiParentKeyLen;
    TKUINT32 ui32ParentChildBlkAddr;
    TKBYTE ucNewKey[BT_MAX_KEY_SIZE];
    TKUINT uiNewKeyLen;
    TKUINT32 ui32ChildBlkAddr;
    TKUINT uiCounts;
    ReplaceRecord *pPrev;
  };
  static_assert(sizeof(ReplaceRecord) == 2104, "a saved-replace record is 2104 bytes");

  // A block held by the tree: one reference on the handle, the buffer and
  // the address it was asked for.
  struct BlkRef {
    IF_Block *pBlock = nullptr;
    TKBYTE *pucBlk = nullptr;
    TKUINT32 ui32Addr = 0;
  };

  friend class TkBtreeTestAccess;
  friend class BtSharedSteps<F_ToolkitBtree>;

  // ---- Blocks ----
  RCODE getBlk(TKUINT32 ui32Addr, BlkRef *pRef);
  RCODE getTreeBlock(TKUINT32 ui32Addr, BlkRef *pRef);
  void releaseBlk(BlkRef *pRef);
  RCODE prepBlk(BlkRef *pRef);
  RCODE writableStackBlk(SearchLevel *pStack);
  RCODE createBlk(BlkRef *pRef, bool bTreeChange);
  RCODE freeBlk(BlkRef *pRef);
  RCODE checkUsableBlockSize(TKUINT uiBlockSize);
  void takeStackBlk(SearchLevel *pStack, BlkRef *pRef);

  // ---- Search ----
  RCODE checkOpen();
  // Logs damage found at a block of this tree (BT_DAMAGE) through the
  // process's logger: the block, the tree's logical file (read from its
  // root; 0 when that cannot be read) and the source place.
  [[gnu::cold]] void logDamage(const char *pszFile, int iLine, TKUINT32 ui32BlkAddr);
  void releaseBlocks(bool bResetStack);
  void releaseCurrBlock();
  RCODE stackEntry(SearchLevel *pStack, TKUINT uiIndex, const TKBYTE **ppucEntry);
  // A leaf of the kind the tree was opened for (with data or keys only).
  bool foundLeafFits(const TKBYTE *pucBlk) const {
    return m_bData == (btBlkType(pucBlk) == BLK_TYPE_BT_LEAF_DATA);
  }
  bool hintLeafFits(const TKBYTE *pucBlk) const { return foundLeafFits(pucBlk); }
  // A hinted search that answers leaves a path down to its stop level.
  static constexpr bool kHintedPathIsSetUp = true;
  // Positioning by ordinal through a non-leaf entry with no child ends
  // with the manager's answer for block 0, as a search by key does.
  static constexpr bool kNoChildIsDamage = false;
  // A walk that found a loop (btsteps.h) is damage, logged at its place.
  RCODE walkStopped(const char *, const char *pszPlace, int iLine, TKUINT32 ui32BlkAddr) {
    logDamage(pszPlace, iLine, ui32BlkAddr);
    return TK_ERR_BTREE_ERROR;
  }
  // The block the read position stands on.
  BlkRef &currBlk() { return m_curBlk; }
  // The key stepping here walks the path (stepGuard), never the current
  // block: a step of the current block is no step of that walk.
  RCODE stepOnto(TKINT, TKUINT32, TKUINT32) { return TK_OK; }
  // The guard of the key stepping in direction iDir (1 forward, -1 back);
  // a change of direction starts a new walk.
  F_BtChainGuard *stepGuard(TKINT iDir);
  RCODE finishPositioning(BlkRef *pBlk, TKUINT uiIndex, TKBYTE *pucKey, TKUINT uiKeyBufSize,
                          TKUINT *puiKeyLen, TKUINT *puiDataLen, TKUINT32 *pui32BlkAddr,
                          TKUINT *puiOffsetIndex, bool bReturnKey);
  RCODE finishStep(RCODE rc, TKBYTE *pucKey, TKUINT uiKeyBufSize, TKUINT *puiKeyLen,
                   TKUINT *puiDataLen, TKUINT32 *pui32BlkAddr, TKUINT *puiOffsetIndex);
  // btNextEntry (bNext) and btPrevEntry: one value's first entry to the
  // next one's in that direction, past the further pieces between.
  template <bool bNext>
  RCODE stepEntry(TKBYTE *pucKey, TKUINT uiKeyBufSize, TKUINT *puiKeyLen, TKUINT *puiDataLen,
                  TKUINT32 *pui32BlkAddr, TKUINT *puiOffsetIndex);

  // ---- Reading ----
  RCODE setupReadState(const TKBYTE *pucBlk, const TKBYTE *pucEntry);
  RCODE readDataOnlyBlk(TKUINT32 ui32BlkAddr, bool bFirst, TKUINT *puiValueBytes,
                        TKUINT *puiDataOffset);
  RCODE readCurrBlock();
  RCODE checkContinuedEntry(const TKBYTE *pucKey, TKUINT uiKeyLen, const TKBYTE *pucEntry,
                            TKUINT uiBlkType);
  RCODE extractEntryData(const TKBYTE *pucKey, TKUINT uiKeyLen, TKBYTE *pucBuffer, TKUINT uiBufSize,
                         TKUINT *puiDataLen);
  RCODE blockCounts(const TKBYTE *pucBlk, TKUINT uiFirstOffset, TKUINT uiLastOffset,
                    TKUINT *puiKeyCount);
  RCODE getLevelBlock(const SearchLevel *pStack, TKUINT uiLevel, TKUINT uiRootLevel, BlkRef *pRef);
  RCODE rebuildPath();
  bool pathComplete() const;

  // ---- Check ----
  // A finding in a data-only chain names the chain by its first block.
  static TKUINT32 chainFindingBlk(TKUINT32 ui32First, TKUINT32) { return ui32First; }

  // ---- Updates ----
  RCODE beginUpdate();
  void markTreeUpdate();
  void noteFailure(RCODE rc);
  void endUpdate();
  RCODE checkKey(const TKBYTE *pucKey, TKUINT uiKeyLen, bool bStored);
  RCODE searchForUpdate(const TKBYTE *pucKey, TKUINT uiKeyLen, TKUINT uiMatch);
  RCODE outputFirstPiece(const TKBYTE *pucKey, TKUINT uiKeyLen, TKUINT32 *pui32BlkAddr,
                         TKUINT *puiOffsetIndex);
  RCODE remove(SearchLevel *pStack, bool bFreeDataOnly);
  RCODE updateCounts(SearchLevel *pStack);
  RCODE saveReplaceInfo(const TKBYTE *pucNewKey, TKUINT uiNewKeyLen);
  RCODE restoreReplaceInfo(TKUINT *puiKeyLen, TKUINT32 *pui32ChildAddr, TKUINT *puiCounts);

  // ---- Reorganisation ----
  // Blocks outside the path, as the shared steps hold them (btsteps.h).
  using BlockRef = BlkRef;
  static TKBYTE *blkImage(const BlkRef &ref) { return ref.pucBlk; }
  static TKUINT32 blkAddr(const BlkRef &ref) { return ref.ui32Addr; }
  static bool holdsBlk(const BlkRef &ref) { return ref.pBlock != nullptr; }
  static bool stackHoldsBlk(const SearchLevel *pStack) { return pStack->pBlock != nullptr; }
  RCODE getUpdBlock(TKUINT32 ui32Addr, BlkRef *pRef) { return getTreeBlock(ui32Addr, pRef); }
  RCODE writableBlk(BlkRef *pRef) { return prepBlk(pRef); }
  TKUINT joinBufferSize() const { return 2 * m_uiBlockSize; }
  BlkRef &chainBlock() { return m_doBlk; }
  TKUINT32 rootBlkAddr() const { return m_ui32RootBlkAddr; }
  // The database tree's shortcuts and bookkeeping, which this one lacks:
  // runs move entry by entry, and no statistics are kept.
  RCODE moveFrontToEmpty(TKUINT, TKUINT, TKBYTE *, TKBYTE *, bool *pbDone) {
    *pbDone = false;
    return TK_OK;
  }
  void noteStatistic(bool) {}
  RCODE defragStack(SearchLevel *pStack);
  static BlkRef lendStackBlk(SearchLevel *pStack);
  static void returnStackBlk(SearchLevel *pStack, BlkRef *pRef);
  RCODE newTreeBlock(const TKBYTE *pucLike, BlkRef *pRef);
  RCODE createNewLevel();

  // ---- Long values ----
  RCODE newDataOnlyBlock(TKUINT32 ui32PrevAddr, BlkRef *pRef);
  RCODE startDataOnlyChain();
  RCODE nextPieceOfValue(const TKBYTE *pucKey, TKUINT uiKeyLen, bool *pbLast,
                         F_BtChainGuard *pGuard);
  RCODE removeDOBlocks(TKUINT32 ui32FirstAddr, TKUINT *puiFreed = nullptr);
  void dropUnlinkedChain();

  // ---- Block moves ----
  RCODE moveBtreeBlock(TKUINT32 ui32FromAddr, TKUINT32 ui32ToAddr);
  RCODE moveDOBlock(TKUINT32 ui32FromAddr, TKUINT32 ui32ToAddr);
  RCODE getFreeTarget(TKUINT32 ui32To, BlkRef *pRef);
  RCODE relinkNeighbour(TKUINT32 ui32Neighbour, bool bItsNext, TKUINT32 ui32From, TKUINT32 ui32To);
  RCODE treeLfNum(TKUINT *puiLfNum);
  RCODE freeLevelChain(TKUINT uiLfNum, TKUINT32 ui32FirstBlkAddr, TKUINT uiMaxBlocks,
                       TKUINT *puiBlocksFreed, TKUINT32 *pui32StopBlkAddr,
                       IF_DeleteStatus *pDeleteStatus);

  // ---- Fields ----
  IF_BlockMgr *m_pBlockMgr;
  F_Pool m_pool;
  bool m_bCounts;
  bool m_bData;
  bool m_bSetupForRead;    // a read position is set up
  bool m_bSetupForWrite;   // a streamed insert is under way
  bool m_bSetupForReplace; // a streamed replace is under way
  bool m_bOpened;
  bool m_bDataOnlyBlock;  // the current value lives in data-only blocks
  bool m_bOrigInDOBlocks; // replace: the old value lived in data-only blocks
  bool m_bStackSetup;     // the path describes a completed search
  bool m_bDamaged;        // an update failed after changing the tree
  SearchLevel *m_pStack;  // current level
  ReplaceRecord *m_pReplaceInfo;
  ReplaceRecord *m_pReplaceStruct; // 8 records from the pool
  TKUINT m_uiReplaceLevels;
  BlkRef m_curBlk; // the current data block, held within one call
  const TKBYTE *m_pucDataPtr;
  TKUINT m_uiBlockSize;
  TKUINT m_uiDefragThreshold;
  TKUINT m_uiOverflowThreshold;
  TKUINT m_uiStackLevels;
  TKUINT m_uiRootLevel;
  // Read state.
  TKUINT m_uiDataLength;      // piece length
  TKUINT m_uiPrimaryDataLen;  // first piece length
  TKUINT m_uiOADataLength;    // overall length
  TKUINT m_uiDataRemaining;   // left in the piece
  TKUINT m_uiOADataRemaining; // left in the value
  TKUINT m_uiPrimaryOffset;   // index of the first piece's entry
  TKUINT m_uiCurOffset;       // index of the current piece's entry
  TKUINT m_uiOffsetAtStart;   // offset of the current piece in the value
  TKUINT m_uiSearchLevel;     // search stop level
  TKUINT32 m_ui32RootBlkAddr;
  TKUINT32 m_ui32PrimaryBlkAddr; // block of the first piece
  TKUINT32 m_ui32DOBlkAddr;      // first data-only block
  TKUINT32 m_ui32CurBlkAddr;     // current block
  SearchLevel m_Stack[BT_MAX_LEVELS];
  IF_ResultSetCompare *m_pCompare;
  // The leaves the btNextEntry / btPrevEntry calls since the last
  // positioning stood on, in one direction (m_iStepDir: 1 forward, -1
  // back, 0 none yet). Each call watches only its own steps, so leaves
  // that link in a loop are found only over the whole run of calls.
  F_BtChainGuard m_stepGuard;
  TKINT m_iStepDir = 0;

  // ---- Update state ----
  // Scratch from the pool for one update call: an entry image, a block
  // copy and a buffer of two blocks for joined pieces.
  void *m_pvPoolMark = nullptr;
  TKBYTE *m_pucTempBlk = nullptr;
  TKBYTE *m_pucTempDefragBlk = nullptr;
  TKBYTE *m_pucBuffer = nullptr;
  // Block changes counted since the object was made; an update that fails
  // after the count moved past its mark has damaged the tree.
  TKUINT m_uiTreeChanges = 0;
  TKUINT m_uiChangeMark = 0;
  bool m_bChangeMarked = false;
  // The data-only chain being written: first and current block, the
  // current block while held, space left in it, value bytes written.
  TKUINT32 m_ui32DOFirstBlk = 0;
  TKUINT32 m_ui32DOCurBlk = 0;
  BlkRef m_doBlk;
  TKUINT m_uiDOSpaceLeft = 0;
  TKUINT m_uiDOTotal = 0;
  bool m_bDOChainLinked = false; // the chain being written is the tree's
  // Replace: the old value's overall length; whether the new chain started
  // as a copy of an old value kept in the leaf.
  TKUINT m_uiOrigOADataLen = 0;
  bool m_bCopiedOld = false;
  // The key the driver passes up to the parent level.
  TKBYTE m_ucUpdKey[BT_MAX_KEY_SIZE];
};

// A new closed F_ToolkitBtree on a block manager, with one reference for the
// caller. TK_ERR_MEM when it cannot be made.
UMBO_API RCODE AmbAllocBTree(IF_BlockMgr *pBlockMgr, IF_BTree **ppBTree);

#endif // UMBO_BTREE_TKBTREE_H
