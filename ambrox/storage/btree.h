// The database B-tree: one object opened on one logical file (a collection
// or an index) for one database handle, used for searches, key stepping and
// value reading, then closed and returned to the pool (btpool.h).
//
// Threading: a tree is used by one thread at a time, like the handle it is
// open for. Trees opened for update (or on a temporary database) share the
// database's work area; only one update transaction runs per database, so
// that area is never used by two trees at once.
//
// Blocks: every block comes from the block cache (F_Database::getBlock) and
// goes back to it before a public operation returns, successful or not;
// between calls a tree holds no cache block, except the rightmost leaf
// while its owner asked to keep it (btKeepAppendLeaf).
//
// Damage: a block image that passed its checksum may still be damaged or
// crafted. Every number the tree reads from an image is checked against the
// block before use (key count, entry offsets and lengths, levels, a child's
// level against its parent's); damage gives TK_ERR_BTREE_ERROR (0xC012),
// which callers treat as file corruption.
//
// Common results: TK_ERR_BTREE_BAD_STATE (0xC509) for a call in the wrong
// state; DB_ERR_NO_TRANS_ACTIVE (0xD120) when the handle has no transaction
// on a database that is not temporary; block read failures of the cache
// (TK_ERR_DATA_ERROR, DB_ERR_OLD_VIEW, DB_ERR_BLOCK_CHECKSUM, TK_ERR_MEM,
// I/O errors) unchanged.
#ifndef AMBROX_STORAGE_BTREE_H
#define AMBROX_STORAGE_BTREE_H

#include "ambrox/storage/block.h"
#include "ambrox/storage/database.h"
#include "ambrox/storage/lfile.h"
#include "umbo/btree/btformat.h"
#include "umbo/btree/btsteps.h"

// Search modes (MATCH_*), update steps (F_ELM_UPD_ACTION), the check's
// report (BTREE_ERR_STRUCT with its BT_CHECK_* codes and messages) and
// IF_DeleteStatus come from the toolkit's B-tree format. Key retrieval's
// SEARCH_* flags share the MATCH_* values but add others: mask them before
// passing them here.

// One level of the search path.
struct F_BTSK {
  TKBYTE *pucBlk;          // image of the cached block, or null
  F_CachedBlock *pSCache;  // holds one use, or null
  const TKBYTE *pucKeyBuf; // search key
  TKUINT uiKeyLen;
  TKUINT uiCurOffset; // entry index
  TKUINT uiLevel;
  TKBYTE *pucOffsetArray; // the block's offset array
  TKUINT32 ui32BlkAddr;
};

// A deferred replacement of a parent entry's key (used by updates).
struct BTREE_REPLACE_STRUCT {
  TKUINT uiParentLevel;
  TKUINT uiParentKeyLen;
  TKUINT32 ui32ParentChildBlkAddr;
  TKUINT uiNewKeyLen;
  TKUINT32 ui32ChildBlkAddr;
  TKUINT uiCounts;
  BTREE_REPLACE_STRUCT *pPrev;
  TKBYTE pucParentKey[BT_MAX_KEY_SIZE];
  TKBYTE pucNewKey[BT_MAX_KEY_SIZE];
};
inline constexpr TKUINT BT_MAX_REPLACE_RECORDS = 8;

class F_BtPool;

class F_Btree : public F_Object, private BtSharedSteps<F_Btree> {
public:
  // A closed object: data flag 1, search depth limit 8, all else 0.
  F_Btree();
  // Closes an open object.
  ~F_Btree() override;

  // ---- Opening and closing ----

  // Opens the object on a logical file for a handle. pCompare (may be null)
  // orders keys; one reference is held while open.
  // 0xC509 already open; 0xD120; TK_ERR_FAILURE (0xC005) the logical file
  // has no root block; TK_ERR_MEM the database's work area could not be
  // made (the object stays closed).
  RCODE btOpen(F_StorageDb *pDb, LFILE *pLFile, bool bCounts, bool bData,
               IF_ResultSetCompare *pCompare = nullptr);
  // Makes a new empty tree (a root leaf with only the end marker) for a
  // logical file, sets the logical file's root address and leaves the
  // object open on it without comparator. The caller writes the logical
  // file's record. 0xC509 already open; DB_ERR_READ_TRANS_UPDATE (0xD116)
  // in a read transaction; 0xD120 without one; the errors of creating a
  // block (also the handle's must-abort status).
  RCODE btCreate(F_StorageDb *pDb, LFILE *pLFile, bool bCounts, bool bData);
  // Forgets the logical file and handle and releases every block and the
  // comparator. Nothing on a closed object.
  void btClose();
  bool isOpen() const { return m_bOpened; }

  // ---- Search and stepping ----

  // Searches for a key (its length in *puiKeyLen) in a match mode and
  // positions on the entry found. Unless the mode is MATCH_EXACT the found
  // key is copied into pucKey and *puiKeyLen set. *puiPosition (trees with
  // counts) gets the entry's absolute position, *puiDataLen the value's
  // length. A non-zero *pui32BlkAddr (with *puiOffsetIndex) is a hint where
  // the key lies; both get the place found.
  // TK_ERR_NOT_FOUND (0xC006) MATCH_EXACT and no such key; TK_ERR_EOF
  // (0xC002) nothing at or after the key (MATCH_EXCL past the last key,
  // MATCH_INCL on the end marker, an empty tree); TK_ERR_BOF (0xC001) an
  // empty tree for MATCH_LAST; TK_ERR_KEY_TOO_LARGE (0xC508) a search key
  // over 1024 bytes; TK_ERR_BUFFER_OVERFLOW (0xC01C) the found key does not
  // fit the buffer; 0xC509 closed, or a value is being streamed in; 0xD120.
  RCODE btLocateEntry(TKBYTE *pucKey, TKUINT uiKeyBufSize, TKUINT *puiKeyLen, TKUINT uiMatch,
                      TKUINT *puiPosition = nullptr, TKUINT *puiDataLen = nullptr,
                      TKUINT32 *pui32BlkAddr = nullptr, TKUINT *puiOffsetIndex = nullptr);
  // btLocateEntry of one key (MATCH_EXACT), then btGetEntry's first read
  // of its value into pucData (at most uiDataBufSize bytes, *puiDataRead of
  // them) from the leaf the search holds, which is not fetched again. A
  // value kept in data-only blocks is not read (*puiDataRead 0): the
  // caller reads it with btGetEntry. The statuses of the two calls.
  RCODE btLocateAndRead(TKBYTE *pucKey, TKUINT uiKeyLen, TKUINT *puiDataLen, TKUINT32 *pui32BlkAddr,
                        TKUINT *puiOffsetIndex, TKBYTE *pucData, TKUINT uiDataBufSize,
                        TKUINT *puiDataRead);
  // The first key; TK_ERR_EOF for an empty tree.
  RCODE btFirstEntry(TKBYTE *pucKey, TKUINT uiKeyBufSize, TKUINT *puiKeyLen,
                     TKUINT *puiDataLen = nullptr, TKUINT32 *pui32BlkAddr = nullptr,
                     TKUINT *puiOffsetIndex = nullptr);
  // The last key; TK_ERR_EOF for an empty tree.
  RCODE btLastEntry(TKBYTE *pucKey, TKUINT uiKeyBufSize, TKUINT *puiKeyLen,
                    TKUINT *puiDataLen = nullptr, TKUINT32 *pui32BlkAddr = nullptr,
                    TKUINT *puiOffsetIndex = nullptr);
  // The key after / before the current one. pucKey must hold the current key
  // on entry (it finds the place again when the tree changed); on success
  // it holds the new key. TK_ERR_EOF (0xC002) the end marker was reached
  // (the tree stays on it); TK_ERR_BOF (0xC001) nothing before; 0xC509 not
  // positioned; 0xC01C; 0xD120.
  RCODE btNextEntry(TKBYTE *pucKey, TKUINT uiKeyBufSize, TKUINT *puiKeyLen,
                    TKUINT *puiDataLen = nullptr, TKUINT32 *pui32BlkAddr = nullptr,
                    TKUINT *puiOffsetIndex = nullptr);
  RCODE btPrevEntry(TKBYTE *pucKey, TKUINT uiKeyBufSize, TKUINT *puiKeyLen,
                    TKUINT *puiDataLen = nullptr, TKUINT32 *pui32BlkAddr = nullptr,
                    TKUINT *puiOffsetIndex = nullptr);

  // ---- Value reading ----

  // Copies the next part of the current value into pucData (null skips
  // uiDataBufSize bytes); *puiDataLen gets the bytes copied or skipped.
  // TK_ERR_EOF nothing left; 0xC509 not positioned, or the tree changed
  // under a reader that had begun reading; 0xC012 a broken piece or chain.
  RCODE btGetEntry(const TKBYTE *pucKey, TKUINT uiKeyBufSize, TKUINT uiKeyLen, TKBYTE *pucData,
                   TKUINT uiDataBufSize, TKUINT *puiDataLen);
  // Moves the read offset within the current value. TK_ERR_INVALID_PARM
  // (0xC08B) an offset at or past the value's length; 0xC012 a broken piece
  // or chain; 0xC509.
  RCODE btSetReadPosition(const TKBYTE *pucKey, TKUINT uiKeyLen, TKUINT uiPosition);
  // The read offset within the current value; 0xC509.
  RCODE btGetReadPosition(const TKBYTE *pucKey, TKUINT uiKeyLen, TKUINT *puiPosition);
  // Back to offset 0 of the current value; 0xC509 not positioned; the
  // search's result when the tree changed and the key is searched again.
  RCODE btRewind(TKBYTE *pucKey, TKUINT uiKeyBufSize, TKUINT *puiKeyLen);

  // ---- Positions and counts (trees with counts) ----

  // Absolute position of the current key: entries before it in the whole
  // tree. 0xC509 not positioned or no counts; 0xD120.
  RCODE btGetPosition(const TKBYTE *pucKey, TKUINT uiKeyLen, TKUINT *puiPosition);
  // Positions on the entry at an absolute position and returns its key.
  // TK_ERR_EOF the end marker; 0xC012 beyond it; 0xC509 no counts; 0xD120.
  RCODE btPositionTo(TKUINT uiPosition, TKBYTE *pucKey, TKUINT uiKeyBufSize, TKUINT *puiKeyLen);
  // Keys between this tree's position and pOtherTree's (at or after this
  // one), both ends included: *puiKeys exact when *pbEstimated is false,
  // *puiBlocksBetween the blocks between. uiAvgBlkFullness is the assumed
  // fill of a block (callers pass 3/4 of the block size).
  // 0xC509 a tree not positioned; TK_ERR_FAILURE (0xC005) the trees are on
  // different logical files.
  RCODE btComputeCounts(F_Btree *pOtherTree, TKUINT *puiBlocksBetween, TKUINT *puiKeys,
                        bool *pbEstimated, TKUINT uiAvgBlkFullness);

  // What the last positioning or reading saw of the blocks that hold the
  // current value: the largest transaction id in their headers, and
  // whether every one of them was the current version when read.
  TKUINT64 btGetHighTransID() const { return m_ui64HighBlkTransId; }
  bool btBlocksWereCurrent() const { return m_bBlocksCurrent; }

  // ---- Check ----

  // Walks the whole open tree and fills *pErrStruct (always copied). The
  // result is 0, or that of the first finding (0xC012, or a block read's
  // status for findings 6 and 999); 0xD120 without a transaction (no
  // check).
  RCODE btCheck(BTREE_ERR_STRUCT *pErrStruct);
  // Every non-leaf entry's key equals its child's last key, each child lies
  // one level below its parent, and the children of a level's entries are
  // the blocks of the level below in order; 0xC012 if not.
  RCODE checkDownLinks();

  // ==================================================================
  // Write side: insertion, replacement, removal, block moves, deletion.
  // ==================================================================
  // Every call below needs the handle's update transaction, or a temporary
  // database: DB_ERR_READ_TRANS_UPDATE (0xD116) inside a read transaction,
  // DB_ERR_NO_TRANS_ACTIVE (0xD120) without one. Every failure other than
  // the state and argument checks may leave blocks changed: the tree is as
  // the transaction's versions hold it and the caller must abort the
  // transaction (failures of making a block writable or creating one also
  // mark the handle must-abort). Blocks are made writable with logPhysBlk,
  // created with createBlock and freed with blockFree. Common statuses: the
  // block services' (TK_ERR_MEM, TK_ERR_DATA_ERROR, DB_ERR_DB_FULL, read
  // errors); TK_ERR_BTREE_ERROR (0xC012) for a structure that does not
  // hold together (damage). Every call releases its path and blocks before
  // returning.

  // Inserts a new key with its value, whole (bFirst and bLast) or streamed
  // over several calls (bFirst on the first, bLast on the last, neither in
  // between: the key is given on every call). A streamed value, and one
  // whose key + data exceed B x 8 / 5, goes to a data-only chain. On
  // success of the last call *pui32BlkAddr / *puiOffsetIndex (may be null)
  // name the value's first leaf entry.
  // TK_ERR_BTREE_BAD_STATE (0xC509): closed, read-positioned (reopen or
  //   remove an entry first), a streamed replace active, a first call while
  //   a streamed insert is active, or a later call without one.
  // TK_ERR_ILLEGAL_OP (0xC026): empty key. TK_ERR_KEY_TOO_LARGE (0xC508):
  //   key over 1024 bytes (checked before anything is written).
  // TK_ERR_NOT_UNIQUE (0xC03E): the key exists (last call).
  // TK_ERR_BTREE_FULL (0xC013): the root at level 7 would have to grow
  //   (also the handle's must-abort status: the levels below have split).
  // A failed call ends a streamed insert (the caller aborts).
  RCODE btInsertEntry(const TKBYTE *pucKey, TKUINT uiKeyLen, const TKBYTE *pucData,
                      TKUINT uiDataLen, bool bFirst, bool bLast, TKUINT32 *pui32BlkAddr = nullptr,
                      TKUINT *puiOffsetIndex = nullptr);
  // Replaces the value of an existing key, whole or streamed like an
  // insert. With bTruncate the new value replaces the old one; without it
  // the new bytes overwrite the old value from its start and old bytes
  // beyond stay (a new value longer than the old forces truncation). The
  // block address and entry index are a search hint on entry (0: none) and
  // name the value's first leaf entry on success.
  // 0xC509, 0xC026, 0xC508 as for btInsertEntry (replace-in-pieces for
  // insert-in-pieces); TK_ERR_NOT_FOUND (0xC006) the key is absent;
  // 0xC013. A last call always ends the streamed replace, also on failure.
  RCODE btReplaceEntry(const TKBYTE *pucKey, TKUINT uiKeyLen, const TKBYTE *pucData,
                       TKUINT uiDataLen, bool bFirst, bool bLast, bool bTruncate = true,
                       TKUINT32 *pui32BlkAddr = nullptr, TKUINT *puiOffsetIndex = nullptr);
  // Removes a key with every piece of its value and its data-only chain.
  // Ends any read position and streamed update first.
  // TK_ERR_BTREE_BAD_STATE (0xC509) closed; TK_ERR_ILLEGAL_OP (0xC026) an
  // empty key (it would name the end marker); 0xC508; TK_ERR_NOT_FOUND
  // (0xC006) the key is absent.
  RCODE btRemoveEntry(const TKBYTE *pucKey, TKUINT uiKeyLen);

  // Moves a block of this tree (B-tree block or data-only block) to the
  // free block at ui32ToAddr and relinks everything that names it: the
  // neighbours, the parent entry, the logical file's root address and
  // header record (a root; lFileWrite), or the leaf entry of a data-only
  // value (a chain's first block). The source block itself is left as it
  // is for the caller. A root move changes only the transaction's own view
  // of the logical file: when the handle's dictionary knows it and is still
  // the one older readers share, the transaction takes its own copy first
  // (the directory's ownCopy) and the tree follows the copy. 0xC509
  // closed, read-positioned or streaming; TK_ERR_INVALID_PARM (0xC08B) the
  // two addresses are one (nothing read); TK_ERR_BTREE_ERROR (0xC012,
  // logged): the source is free or not of this tree, the target is not
  // free, the tree does not lead to the block; TK_ERR_MEM; the clone's
  // failure.
  RCODE btMoveBlock(TKUINT32 ui32FromAddr, TKUINT32 ui32ToAddr);
  // The first block of every level, root first, into pui32BlkChains (room
  // for BT_MAX_LEVELS); *puiNumLevels the number of levels. Read errors.
  RCODE btGetBlockChains(TKUINT32 *pui32BlkChains, TKUINT *puiNumLevels);
  // Frees every block of the tree, data-only chains included; the object
  // stays open on a tree that no longer exists (close it). pDeleteStatus
  // (may be null) hears progress as for btFreeBlockChain and may stop it.
  RCODE btDeleteTree(IF_DeleteStatus *pDeleteStatus);

  // While on, the rightmost leaf a whole insert in ascending key order went
  // to stays held (one use) until the next call, which appends to it with
  // no cache lookup, before-image check or release. Any other call that
  // gives back blocks, a failure, turning it off and btClose let the leaf
  // go. Only for a run of inserts inside one update transaction: the caller
  // turns it off before anything can end the transaction, since a held
  // block would keep its use over the commit or abort.
  void btKeepAppendLeaf(bool bKeep);

  // ---- Entry helpers bound to this tree ----
  TKUINT getEntryKeyLength(const TKBYTE *pucEntry, TKUINT uiBlkType, const TKBYTE **ppucKey) {
    return btEntryKeyLength(pucEntry, uiBlkType, ppucKey);
  }
  TKUINT getEntrySize(const TKBYTE *pucBlk, TKUINT uiIndex, const TKBYTE **ppucEntry) {
    return btGetEntrySize(pucBlk, uiIndex, ppucEntry);
  }
  RCODE buildAndStoreEntry(TKUINT uiBlkType, TKBYTE ucFlags, const void *pvKey, TKUINT uiKeyLen,
                           const void *pvData, TKUINT uiDataLen, TKUINT uiOverallLen,
                           TKUINT32 ui32ChildAddr, TKUINT32 ui32Count, TKBYTE *pucBuf,
                           TKUINT uiBufSize, TKUINT *puiStoredSize) {
    return btBuildEntry(uiBlkType, ucFlags, pvKey, uiKeyLen, pvData, uiDataLen, uiOverallLen,
                        ui32ChildAddr, ui32Count, pucBuf, uiBufSize, puiStoredSize);
  }
  // Counts of a block (see btCountKeys).
  RCODE countKeys(const TKBYTE *pucBlk, TKUINT *puiCount) {
    return btCountKeys(pucBlk, m_uiBlockSize, puiCount);
  }
  // As compareKeys, comparing equal lengths directly without a comparator.
  RCODE compareBlkKeys(const TKBYTE *pucBlockKey, TKUINT uiBlockKeyLen, const TKBYTE *pucTargetKey,
                       TKUINT uiTargetKeyLen, TKINT *piCompare);
  // Room for a new entry in the block at the current search level.
  RCODE calcNewEntrySize(TKUINT uiKeyLen, TKUINT uiDataLen, TKUINT *puiEntrySize, bool *pbHaveRoom,
                         bool *pbDefragBlk);
  // Longest piece of a value that uiSpace holds in the current level's block.
  RCODE calcOptimalDataLength(TKUINT uiKeyLen, TKUINT uiDataLen, TKUINT uiSpace,
                              TKUINT *puiPieceLen);

  // The database work area's size for a block size.
  static TKUINT workAreaSize(TKUINT uiBlockSize);

private:
  friend class F_BtPool;
  friend class BtSharedSteps<F_Btree>;

  // ---- Search internals ----
  RCODE getTreeBlock(TKUINT32 ui32BlkAddr, F_CachedBlock **ppSCache);
  // The block the read position stands on (m_pSCache).
  F_CachedBlock *&currBlk() { return m_pSCache; }
  // A hinted leaf answers a search only when it belongs to this logical
  // file (and, in a collection, is no index block); a leaf found from the
  // root is taken as it is.
  bool hintLeafFits(const TKBYTE *pucBlk) const {
    return btLfNum(pucBlk) == m_pLFile->uiLfNum &&
           (m_pLFile->eLfType != AMB_LF_COLLECTION || !(btTreeFlags(pucBlk) & BT_FLAG_INDEX));
  }
  static bool foundLeafFits(const TKBYTE *) { return true; }
  // A hinted search fills only the path's leaf level: not a path that
  // describes a completed search (one an ordinal is counted along).
  static constexpr bool kHintedPathIsSetUp = false;
  // Positioning by ordinal through a non-leaf entry with no child is
  // damage of its block.
  static constexpr bool kNoChildIsDamage = true;
  // Gives back the path's blocks (and with bCurrToo the current read
  // block) under one hold of the cache mutex.
  void releaseBlocks(bool bResetStack, bool bCurrToo = false);
  void releaseCurrBlock();
  // A locate may start: the tree open and not in a write, a transaction
  // running; ends any read in progress.
  RCODE readyToLocate();
  RCODE stackEntry(F_BTSK *pStack, TKUINT uiIndex, const TKBYTE **ppucEntry);
  RCODE checkState(bool bNeedPositioned);
  RCODE isPositionValid(TKUINT32 ui32BlkAddr, TKUINT64 ui64BlkTransId, bool *pbValid);
  RCODE finishPositioning(F_CachedBlock *pSCache, TKUINT uiIndex, TKBYTE *pucKey,
                          TKUINT uiKeyBufSize, TKUINT *puiKeyLen, TKUINT *puiDataLen,
                          TKUINT32 *pui32BlkAddr, TKUINT *puiOffsetIndex, bool bReturnKey);
  RCODE finishStep(RCODE rc, TKBYTE *pucKey, TKUINT uiKeyBufSize, TKUINT *puiKeyLen,
                   TKUINT *puiDataLen, TKUINT32 *pui32BlkAddr, TKUINT *puiOffsetIndex);
  // Feeds a step of the key stepping from one leaf onto another to the
  // walk of btNextEntry / btPrevEntry calls in direction iDir (1 forward,
  // -1 back); a change of direction, or of blocks by the handle, starts a
  // new walk at the leaf left. TK_ERR_BTREE_ERROR (logged) when the walk
  // has been on the leaf before.
  RCODE stepOnto(TKINT iDir, TKUINT32 ui32FromAddr, TKUINT32 ui32ToAddr);
  // Ends a walk over this tree that did not move forward: logs the walk
  // and the block it stopped at, and gives TK_ERR_BTREE_ERROR.
  RCODE walkStopped(const char *pszWalk, TKUINT32 ui32BlkAddr);
  // The same for the shared walks (btsteps.h), which also give their
  // source place; the database's log names the walk instead.
  RCODE walkStopped(const char *pszWalk, const char *, int, TKUINT32 ui32BlkAddr) {
    return walkStopped(pszWalk, ui32BlkAddr);
  }
  // Logs damage found at a block of this tree (BT_DAMAGE); nothing before
  // the tree is open on a database.
  [[gnu::cold]] void logDamage(const char *pszFile, int iLine, TKUINT32 ui32BlkAddr);
  RCODE rebuildPath();
  TKUINT blkChangeCount();

  // ---- Read-state internals ----
  RCODE setupReadState(F_CachedBlock *pSCache, const TKBYTE *pucEntry);
  RCODE extractEntryData(const TKBYTE *pucKey, TKUINT uiKeyLen, TKBYTE *pucBuffer, TKUINT uiBufSize,
                         TKUINT *puiDataLen);
  RCODE checkContinuedEntry(const TKBYTE *pucKey, TKUINT uiKeyLen, bool *pbLastElement,
                            const TKBYTE *pucEntry, TKUINT uiBlkType);
  RCODE checkReadPosition(const TKBYTE *pucKey, TKUINT uiKeyLen);
  RCODE readCurrBlock();
  RCODE readDataOnlyBlk(TKUINT32 ui32BlkAddr, bool bFirst, TKUINT *puiValueBytes,
                        TKUINT *puiDataOffset);
  void noteValueBlock(F_CachedBlock *pSCache);
  RCODE computeCounts(F_BTSK *pFromStack, F_BTSK *pUntilStack, TKUINT *puiBlkCount,
                      TKUINT *puiKeyCount, bool *pbTotalsEstimated, TKUINT uiAvgBlkFullness);
  RCODE getStoredCounts(F_BTSK *pFromStack, F_BTSK *pUntilStack, TKUINT *puiBlockCount,
                        TKUINT *puiRefCount, bool *pbCountsEstimated, TKUINT uiAvgBlkFullness);
  RCODE blockCounts(F_BTSK *pStack, TKUINT uiFirstOffset, TKUINT uiLastOffset, TKUINT *puiKeyCount,
                    TKUINT *puiElementCount);
  RCODE getCacheBlocks(F_BTSK *pStack1, F_BTSK *pStack2);

  // ---- Check internals ----
  // A finding in a data-only chain names the block where it was found.
  static TKUINT32 chainFindingBlk(TKUINT32, TKUINT32 ui32Blk) { return ui32Blk; }

  // ---- Write-side internals (insertion, replacement, removal) ----
  RCODE checkUpdateTrans();
  void endUpdateCall();
  RCODE checkKey(const TKBYTE *pucKey, TKUINT uiKeyLen);
  RCODE writableStackBlk(F_BTSK *pStack);
  RCODE logBlk(F_CachedBlock **ppSCache);
  RCODE getUpdBlock(TKUINT32 ui32BlkAddr, F_CachedBlock **ppSCache);
  RCODE searchForUpdate(const TKBYTE *pucKey, TKUINT uiKeyLen, TKUINT uiMatch);
  RCODE remove(F_BTSK *pStack, bool bFreeDataOnly);
  RCODE updateCounts(F_BTSK *pStack);
  RCODE updateParentCounts(const TKBYTE *pucChildBlk, F_BTSK *pParent);
  RCODE saveReplaceInfo(const TKBYTE *pucNewKey, TKUINT uiNewKeyLen);
  RCODE restoreReplaceInfo(TKUINT *puiKeyLen, TKUINT32 *pui32ChildAddr, TKUINT *puiCounts);
  void noteStatistic(bool bCombine);

  // ---- Write-side internals (reorganisation) ----
  // Blocks outside the path, as the shared steps hold them (btsteps.h).
  using BlockRef = F_CachedBlock *;
  static TKBYTE *blkImage(F_CachedBlock *pSCache) { return pSCache->getBlockPtr(); }
  static TKUINT32 blkAddr(F_CachedBlock *pSCache) { return pSCache->getBlockAddress(); }
  static bool holdsBlk(F_CachedBlock *pSCache) { return pSCache != nullptr; }
  static bool stackHoldsBlk(const F_BTSK *pStack) { return pStack->pSCache != nullptr; }
  // Any block of the database, as it is.
  RCODE getBlk(TKUINT32 ui32BlkAddr, F_CachedBlock **ppSCache) {
    return m_pDb->getDatabase()->getBlock(m_pDb, m_pLFile, ui32BlkAddr, nullptr, ppSCache);
  }
  RCODE writableBlk(F_CachedBlock **ppSCache) { return logBlk(ppSCache); }
  static void releaseBlk(F_CachedBlock **ppSCache) {
    if (*ppSCache) {
      ScaReleaseCache(*ppSCache, false);
      *ppSCache = nullptr;
    }
  }
  RCODE freeBlk(F_CachedBlock **ppSCache);
  static F_CachedBlock *lendStackBlk(F_BTSK *pStack) {
    F_CachedBlock *pSCache = pStack->pSCache;
    pStack->pSCache = nullptr;
    pStack->pucBlk = nullptr;
    pStack->pucOffsetArray = nullptr;
    return pSCache;
  }
  // The path level goes over to the block held (the ref is consumed),
  // letting go of the one it held.
  static void takeStackBlk(F_BTSK *pStack, F_CachedBlock **ppSCache) {
    if (pStack->pSCache) {
      ScaReleaseCache(pStack->pSCache, false);
    }
    pStack->pSCache = *ppSCache;
    pStack->pucBlk = pStack->pSCache->getBlockPtr();
    pStack->pucOffsetArray = pStack->pucBlk + btArrayStart(pStack->pucBlk);
    pStack->ui32BlkAddr = pStack->pSCache->getBlockAddress();
    *ppSCache = nullptr;
  }
  static void returnStackBlk(F_BTSK *pStack, F_CachedBlock **ppSCache) {
    pStack->pSCache = *ppSCache;
    pStack->pucBlk = pStack->pSCache ? pStack->pSCache->getBlockPtr() : nullptr;
    pStack->pucOffsetArray =
        pStack->pucBlk ? pStack->pucBlk + btArrayStart(pStack->pucBlk) : nullptr;
    *ppSCache = nullptr;
  }
  TKUINT joinBufferSize() const { return m_uiBufferSize; }
  F_CachedBlock *&chainBlock() { return m_pDOSCache; }
  TKUINT32 rootBlkAddr() const { return m_pLFile ? m_pLFile->ui32RootBlkAddr : 0; }
  RCODE defragStack(F_BTSK *pStack);
  RCODE imgInsert(TKBYTE *pucBlk, TKUINT uiIndex, const TKBYTE *pucEntry, TKUINT uiSize);
  // Moves entries 0..uiLast of pucSrc into the empty pucPrev as one copy
  // when that is the same as moving them one by one (*pbDone then).
  RCODE moveFrontToEmpty(TKUINT uiFirst, TKUINT uiLast, TKBYTE *pucSrc, TKBYTE *pucPrev,
                         bool *pbDone);
  RCODE removeRange(TKBYTE *pucBlk, TKUINT uiFirst, TKUINT uiLast, bool bFreeDataOnly);
  RCODE createNewLevel();
  RCODE newClearBlock(F_CachedBlock **ppSCache);
  RCODE newTreeBlock(const TKBYTE *pucLike, F_CachedBlock **ppSCache);
  RCODE moveBtreeBlock(TKUINT32 ui32FromAddr, TKUINT32 ui32ToAddr);
  RCODE moveDOBlock(TKUINT32 ui32FromAddr, TKUINT32 ui32ToAddr);
  RCODE writeRootAddress(TKUINT32 ui32NewRoot);

  // ---- Write-side internals (long values) ----
  RCODE startDataOnlyChain(F_CachedBlock **ppSCache);
  RCODE newDataOnlyBlock(TKUINT32 ui32PrevAddr, F_CachedBlock **ppSCache);
  // The guard sees every leaf the walk along a value's pieces stands on, so
  // that pieces whose leaves link in a loop end the walk.
  RCODE nextPieceOfValue(const TKBYTE *pucKey, TKUINT uiKeyLen, bool *pbLast,
                         F_BtChainGuard *pGuard);
  RCODE removeDOBlocks(TKUINT32 ui32FirstAddr, TKUINT *puiFreed = nullptr);
  // Stores a whole entry straight into the rightmost leaf when the last
  // insert appended there and the key is past every key of the tree; sets
  // *pbDone only then (nothing changed otherwise).
  RCODE appendAtRightEdge(const TKBYTE *pucKey, TKUINT uiKeyLen, const TKBYTE *pucData,
                          TKUINT uiDataLen, bool *pbDone);
  // Notes the leaf an insert went to when it was an append at the right
  // edge of the tree, for the next insert to try first.
  void noteAppend(const TKBYTE *pucKey, TKUINT uiKeyLen);
  // appendAtRightEdge on the leaf kept since the last insert; sets *pbDone
  // only when the entry went in (nothing changed otherwise).
  RCODE appendToHeldLeaf(const TKBYTE *pucKey, TKUINT uiKeyLen, const TKBYTE *pucData,
                         TKUINT uiDataLen, TKUINT *puiIndex, bool *pbDone);
  // Takes the leaf an append just went to off the path, to be kept after
  // the path is released; null when it cannot be kept.
  F_CachedBlock *takeAppendLeaf();
  void releaseHeldLeaf();
  RCODE outputFirstPiece(const TKBYTE *pucKey, TKUINT uiKeyLen, TKUINT32 *pui32BlkAddr,
                         TKUINT *puiOffsetIndex);

  // ---- Fields ----
  bool m_bCounts;
  bool m_bData;
  bool m_bSetupForRead;    // read-positioned
  bool m_bSetupForWrite;   // insert in pieces
  bool m_bSetupForReplace; // replace in pieces
  bool m_bOpened;
  bool m_bDataOnlyBlock;  // the current value lives in data-only blocks
  bool m_bOrigInDOBlocks; // replace: the old value lived in data-only blocks
  bool m_bFirstRead;      // reading has begun
  bool m_bStackSetup;     // the path describes a completed search
  bool m_bPathAtPosition; // ... and that search made the current position
  LFILE *m_pLFile;
  F_StorageDb *m_pDb;
  bool m_bTempDb;
  F_BTSK *m_pStack;           // current level
  TKBYTE *m_pucTempBlk;       // entry buffer
  TKBYTE *m_pucTempDefragBlk; // copy buffer
  BTREE_REPLACE_STRUCT *m_pReplaceInfo;
  BTREE_REPLACE_STRUCT *m_pReplaceStruct; // record area
  TKUINT m_uiReplaceLevels;
  const TKBYTE *m_pucDataPtr;
  F_CachedBlock *m_pSCache; // current block
  TKBYTE *m_pucBuffer;      // offset-array buffer
  TKUINT m_uiBufferSize;
  TKUINT m_uiBlockSize;
  TKUINT m_uiDefragThreshold;
  TKUINT m_uiOverflowThreshold;
  TKUINT m_uiStackLevels; // levels read
  TKUINT m_uiRootLevel;
  // Read state.
  TKUINT m_uiDataLength;      // piece length
  TKUINT m_uiPrimaryDataLen;  // first piece length
  TKUINT m_uiOADataLength;    // overall length
  TKUINT m_uiDataRemaining;   // left in piece
  TKUINT m_uiOADataRemaining; // left in value
  TKUINT m_uiOffsetAtStart;   // piece start
  TKUINT32 m_ui32PrimaryBlkAddr;
  TKUINT m_uiPrimaryOffset;
  TKUINT32 m_ui32CurBlkAddr;
  TKUINT m_uiCurOffset;
  TKUINT32 m_ui32DOBlkAddr;
  // Validity marks.
  TKUINT64 m_ui64CurrTransID;
  TKUINT m_uiBlkChangeCnt;
  TKUINT64 m_ui64PrimaryBlkTransId;
  TKUINT64 m_ui64LastBlkTransId;
  TKUINT m_uiSearchLevel; // search depth limit
  // The rightmost leaf the last insert appended to, and the transaction it
  // did so in (0: none): where the next of a run of ascending inserts goes.
  TKUINT32 m_ui32AppendLeaf;
  TKUINT64 m_ui64AppendTrans;
  // That leaf, held between inserts while the owner allows it, the appends
  // made to it since it was last made writable the usual way, the handle's
  // count of block changes after the last of them, and the leaf's key count
  // and last key then.
  F_CachedBlock *m_pHeldLeaf = nullptr;
  bool m_bKeepAppendLeaf = false;
  TKUINT m_uiHeldAppends = 0;
  TKUINT m_uiHeldChangeCount = 0;
  TKUINT m_uiHeldKeyCount = 0;
  TKUINT m_uiHeldKeyLen = 0;
  TKBYTE m_ucHeldKey[BT_MAX_KEY_SIZE];
  F_BTSK m_Stack[BT_MAX_LEVELS];
  F_Btree *m_pNext; // pool link
  IF_ResultSetCompare *m_pCompare;
  // What the blocks of the current value were when read.
  TKUINT64 m_ui64HighBlkTransId;
  bool m_bBlocksCurrent;
  // The leaves the btNextEntry / btPrevEntry calls since the last
  // positioning stood on, in one direction (m_iStepDir: 1 forward, -1
  // back, 0 none yet). Each call checks only its own step, so leaves that
  // link in a loop are found only over the whole run of calls. The walk
  // starts over when the handle changed blocks since its last step (the
  // handle's block-change count then, m_uiStepChanges): a block freed
  // behind the walk may come back ahead of it.
  F_BtChainGuard m_stepGuard;
  TKINT m_iStepDir = 0;
  TKUINT m_uiStepChanges = 0;

  // ---- Write-side state ----
  // Data-only chain being written: first and current block, the current
  // block while held, space left in it, value bytes written.
  TKUINT32 m_ui32DOFirstBlk = 0;
  TKUINT32 m_ui32DOCurBlk = 0;
  F_CachedBlock *m_pDOSCache = nullptr;
  TKUINT m_uiDOSpaceLeft = 0;
  TKUINT m_uiDOTotal = 0;
  // Replace: the old value's overall length.
  TKUINT m_uiOrigOADataLen = 0;
  // Replace without truncation of a value that was not in a chain: the new
  // chain starts as a copy of the old value and is written over.
  bool m_bCopiedOld = false;
  // The key the driver passes up to the parent level.
  TKBYTE m_ucUpdKey[BT_MAX_KEY_SIZE];
};

// Frees the blocks of one level's chain from ui32FirstBlkAddr, and the
// data-only chains of the leaf entries in them; stops after uiMaxBlocks
// chain blocks when that is not 0. *puiBlocksFreed (may be null) gets the
// chain blocks freed, *pui32NextBlkAddr (may be null) the next block of the
// chain (0 when it ended). pDeleteStatus (may be null; with a logical
// file) hears, after every 25th chain block, the blocks freed before it,
// data-only blocks included; a status other than 0 stops the freeing with
// that status. Every block is checked before it is freed: a chain block
// must be a B-tree block of the logical file at the level of the first
// block, a data-only block type 6; otherwise TK_ERR_BTREE_ERROR (0xC012)
// and nothing more is freed (a loop stops at its second visit, since a
// freed block has type 0).
// DB_ERR_READ_TRANS_UPDATE (0xD116) / DB_ERR_NO_TRANS_ACTIVE (0xD120)
// without an update transaction (a temporary database needs one too);
// read and free errors (the caller aborts).
// Frees a data-only chain from its first block, following next addresses;
// *puiFreed (may be null) grows by the blocks freed. A block that is not
// type 6 stops it with TK_ERR_BTREE_ERROR before it is freed. Read and free
// errors. The handle's update transaction is the caller's to check.
// BT_DAMAGE for the tree's helpers outside F_Btree: logs the block, the
// logical file (pLFile may be null) and the source line through pDb's
// database and gives TK_ERR_BTREE_ERROR.
#define BT_DB_DAMAGE(pDb, pLFile, ui32Blk)                                                         \
  btDbDamage((pDb), (pLFile), (ui32Blk), __FILE__, __LINE__)
[[gnu::cold]] RCODE btDbDamage(F_StorageDb *pDb, const LFILE *pLFile, TKUINT32 ui32BlkAddr,
                               const char *pszFile, int iLine);

RCODE btFreeDataOnlyChain(F_StorageDb *pDb, LFILE *pLFile, TKUINT32 ui32FirstAddr,
                          TKUINT *puiFreed);

RCODE btFreeBlockChain(F_StorageDb *pDb, LFILE *pLFile, TKUINT32 ui32FirstBlkAddr,
                       TKUINT uiMaxBlocks, TKUINT *puiBlocksFreed, TKUINT32 *pui32NextBlkAddr,
                       IF_DeleteStatus *pDeleteStatus);

// Moves a data-only block that is not the first of its chain (previous
// address not 0) to the free block at ui32ToAddr: the image is copied and
// the chain's neighbours are pointed at the new address. No tree is
// needed: no leaf entry names such a block. The source is left as it was,
// for the caller. TK_ERR_INVALID_PARM (0xC08B) when the two addresses are
// one; TK_ERR_BTREE_ERROR (0xC012, logged) for a source that is not a
// later block of a chain, a target that is not free, or neighbours that do
// not name the source; DB_ERR_READ_TRANS_UPDATE (0xD116) /
// DB_ERR_NO_TRANS_ACTIVE (0xD120) without an update transaction; read and
// logPhysBlk errors (the caller aborts).
RCODE btMoveDataOnlyBlock(F_StorageDb *pDb, TKUINT32 ui32FromAddr, TKUINT32 ui32ToAddr);

#endif // AMBROX_STORAGE_BTREE_H
