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
// between calls a tree holds no cache block.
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

#include "ambrox/storage/btformat.h"
#include "ambrox/storage/database.h"
#include "ambrox/storage/lfile.h"

// Search modes of btLocateEntry. Key retrieval's SEARCH_* flags share these
// values but add others: mask them before passing them here.
inline constexpr TKUINT MATCH_INCL = 0x10;  // the first key at or after the search key
inline constexpr TKUINT MATCH_EXCL = 0x20;  // the first key after the search key
inline constexpr TKUINT MATCH_EXACT = 0x40; // the key itself (TK_ERR_NOT_FOUND when absent)
inline constexpr TKUINT MATCH_FIRST = 0x100; // the first key; the search key is ignored
inline constexpr TKUINT MATCH_LAST = 0x200;  // the last key; the search key is ignored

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

// The check's result record.
struct BTREE_LEVEL_STATS {
  TKUINT64 ui64KeyCount;         // entries
  TKUINT64 ui64FirstKeyCount;    // entries that start a value
  TKUINT64 ui64BlkCount;         // blocks
  TKUINT64 ui64BytesUsed;        // block size - bytes available, summed
  TKUINT64 ui64DOBlkCount;       // data-only blocks
  TKUINT64 ui64DOBytesUsed;      // their block size - bytes available
};
struct BTREE_ERR_STRUCT {
  TKUINT64 ui64BlkAddr;    // where the finding was made
  TKUINT64 ui64BlockSize;  // B
  TKUINT64 ui64NumBlocks;  // blocks visited
  TKUINT64 ui64AvgFreeSpace; // running average of bytes available
  TKUINT64 ui64NumLevels;
  TKUINT64 ui64NumKeys;
  TKUINT64 ui64FreeSpace; // bytes available summed
  BTREE_LEVEL_STATS LevelStats[BT_MAX_LEVELS]; // the root first
  char szMsg[64];
  TKUINT32 ui32Type; // finding code, 0 = none
};
// Finding codes of BTREE_ERR_STRUCT.
inline constexpr TKUINT32 BT_CHECK_KEY_ORDER = 2;
inline constexpr TKUINT32 BT_CHECK_END_MARKER = 4;
inline constexpr TKUINT32 BT_CHECK_READ_FAILED = 6;
inline constexpr TKUINT32 BT_CHECK_NO_OVERALL_LEN = 7;
inline constexpr TKUINT32 BT_CHECK_DO_BLK_TYPE = 8;
inline constexpr TKUINT32 BT_CHECK_DO_CHAIN_LEN = 9;
inline constexpr TKUINT32 BT_CHECK_COUNTS = 10;
inline constexpr TKUINT32 BT_CHECK_BLOCK_DAMAGE = 11; // numbers in a block lead outside it
inline constexpr TKUINT32 BT_CHECK_DO_ADDR = 999;

class F_BtPool;

class F_Btree : public F_Object {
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
  RCODE btOpen(F_Db *pDb, LFILE *pLFile, bool bCounts, bool bData,
               IF_ResultSetCompare *pCompare = nullptr);
  // Makes a new empty tree (a root leaf with only the end marker) for a
  // logical file, sets the logical file's root address and leaves the
  // object open on it without comparator. The caller writes the logical
  // file's record. 0xC509 already open; DB_ERR_READ_TRANS_UPDATE (0xD116)
  // in a read transaction; 0xD120 without one; the errors of creating a
  // block (also the handle's must-abort status).
  RCODE btCreate(F_Db *pDb, LFILE *pLFile, bool bCounts, bool bData);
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
  // Moves the read offset within the current value. 0xC012 an offset at or
  // past the value's length or a broken piece or chain; 0xC509.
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
  // Every non-leaf entry's key equals its child's last key; 0xC012 if not.
  RCODE checkDownLinks();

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
  // Key order: the comparator's when there is one, else bytes.
  RCODE compareKeys(const TKBYTE *pucKey1, TKUINT uiKeyLen1, const TKBYTE *pucKey2,
                    TKUINT uiKeyLen2, TKINT *piCompare);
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

  // ---- Search internals ----
  RCODE getTreeBlock(TKUINT32 ui32BlkAddr, F_CachedBlock **ppSCache);
  RCODE loadLevel(TKUINT32 ui32BlkAddr, F_BTSK **ppStack);
  void releaseBlocks(bool bResetStack);
  void releaseCurrBlock();
  RCODE findEntry(const TKBYTE *pucKey, TKUINT uiKeyLen, TKUINT uiMatch, TKUINT *puiPosition,
                  TKUINT32 *pui32BlkAddr, TKUINT *puiOffsetIndex);
  RCODE findInBlock(const TKBYTE *pucKey, TKUINT uiKeyLen, TKUINT uiMatch, TKUINT *puiPosition,
                    TKUINT32 *pui32BlkAddr, TKUINT *puiOffsetIndex);
  RCODE scanBlock(F_BTSK *pStack, TKUINT uiMatch);
  RCODE stackEntry(F_BTSK *pStack, TKUINT uiIndex, const TKBYTE **ppucEntry);
  RCODE stackEntryKey(F_BTSK *pStack, TKUINT uiIndex, const TKBYTE **ppucKey, TKUINT *puiKeyLen);
  RCODE entryEqualsKey(F_BTSK *pStack, TKUINT uiIndex, bool *pbEqual);
  RCODE moveStackToNext(F_CachedBlock *pSCache, bool bReleaseOld = true);
  RCODE moveStackToPrev(F_CachedBlock *pSCache);
  RCODE setReturnKey(const TKBYTE *pucEntry, TKUINT uiBlkType, TKBYTE *pucKey, TKUINT *puiKeyLen,
                     TKUINT uiKeyBufSize);
  RCODE advanceToNextElement(bool bMovePath);
  RCODE backupToPrevElement(bool bMovePath);
  RCODE checkState(bool bNeedPositioned);
  RCODE isPositionValid(TKUINT32 ui32BlkAddr, TKUINT64 ui64BlkTransId, bool *pbValid);
  RCODE finishPositioning(F_CachedBlock *pSCache, TKUINT uiIndex, TKBYTE *pucKey,
                          TKUINT uiKeyBufSize, TKUINT *puiKeyLen, TKUINT *puiDataLen,
                          TKUINT32 *pui32BlkAddr, TKUINT *puiOffsetIndex, bool bReturnKey);
  RCODE finishStep(RCODE rc, TKBYTE *pucKey, TKUINT uiKeyBufSize, TKUINT *puiKeyLen,
                   TKUINT *puiDataLen, TKUINT32 *pui32BlkAddr, TKUINT *puiOffsetIndex);
  RCODE readStartBlock(TKUINT32 ui32BlkAddr, TKUINT uiIndex);
  RCODE rebuildPath();
  TKUINT blkChangeCount();

  // ---- Read-state internals ----
  RCODE setupReadState(F_CachedBlock *pSCache, const TKBYTE *pucEntry);
  RCODE extractEntryData(const TKBYTE *pucKey, TKUINT uiKeyLen, TKBYTE *pucBuffer,
                         TKUINT uiBufSize, TKUINT *puiDataLen);
  RCODE checkContinuedEntry(const TKBYTE *pucKey, TKUINT uiKeyLen, bool *pbLastElement,
                            const TKBYTE *pucEntry, TKUINT uiBlkType);
  RCODE checkReadPosition(const TKBYTE *pucKey, TKUINT uiKeyLen);
  RCODE readCurrBlock();
  RCODE readDataOnlyBlk(TKUINT32 ui32BlkAddr, bool bFirst, TKUINT *puiValueBytes,
                        TKUINT *puiDataOffset);
  void noteValueBlock(F_CachedBlock *pSCache);
  RCODE positionToEntry(TKUINT uiPosition);
  RCODE searchBlock(F_BTSK *pStack, TKUINT *puiPrevCounts, TKUINT uiPosition);
  RCODE computeCounts(F_BTSK *pFromStack, F_BTSK *pUntilStack, TKUINT *puiBlkCount,
                      TKUINT *puiKeyCount, bool *pbTotalsEstimated, TKUINT uiAvgBlkFullness);
  RCODE getStoredCounts(F_BTSK *pFromStack, F_BTSK *pUntilStack, TKUINT *puiBlockCount,
                        TKUINT *puiRefCount, bool *pbCountsEstimated, TKUINT uiAvgBlkFullness);
  RCODE blockCounts(F_BTSK *pStack, TKUINT uiFirstOffset, TKUINT uiLastOffset,
                    TKUINT *puiKeyCount, TKUINT *puiElementCount);
  RCODE countRangeOfKeys(F_BTSK *pStack, TKUINT uiFromOffset, TKUINT uiUntilOffset,
                         TKUINT *puiCount);
  RCODE getCacheBlocks(F_BTSK *pStack1, F_BTSK *pStack2);
  RCODE pathPosition(TKUINT *puiPosition);

  // ---- Check internals ----
  RCODE verifyCounts(BTREE_ERR_STRUCT *pErrStruct);
  RCODE verifyDOBlkChain(TKUINT32 ui32DOAddr, TKUINT uiDataLength,
                         BTREE_ERR_STRUCT *pErrStruct);
  RCODE checkLevel(TKUINT32 ui32FirstBlk, TKUINT uiLevelIndex, BTREE_ERR_STRUCT *pErr,
                   TKUINT32 *pui32NextLevelBlk);
  RCODE checkDownLinksBlk(TKUINT32 ui32BlkAddr, TKUINT uiParentLevel, TKUINT uiDepth);

  // ---- Fields ----
  bool m_bCounts;
  bool m_bData;
  bool m_bSetupForRead;      // read-positioned
  bool m_bSetupForWrite;     // insert in pieces
  bool m_bSetupForReplace;   // replace in pieces
  bool m_bOpened;
  bool m_bDataOnlyBlock;     // the current value lives in data-only blocks
  bool m_bOrigInDOBlocks;    // replace: the old value lived in data-only blocks
  bool m_bFirstRead;         // reading has begun
  bool m_bStackSetup;        // the path describes a completed search
  bool m_bPathAtPosition;    // ... and that search made the current position
  LFILE *m_pLFile;
  F_Db *m_pDb;
  bool m_bTempDb;
  F_BTSK *m_pStack;          // current level
  TKBYTE *m_pucTempBlk;      // entry buffer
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
  F_BTSK m_Stack[BT_MAX_LEVELS];
  F_Btree *m_pNext; // pool link
  IF_ResultSetCompare *m_pCompare;
  // What the blocks of the current value were when read.
  TKUINT64 m_ui64HighBlkTransId;
  bool m_bBlocksCurrent;
};

#endif // AMBROX_STORAGE_BTREE_H
